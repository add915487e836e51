// Moving a running access point to another channel: the "CHAN_SWITCH" control command,
// the beacons that announce the move, and the driver's report that the move is done;
// and "STOP_AP", which ends beaconing.
#pragma once

#include "wireless/core/driver.h"

struct ap_bss;
struct wpa_iface;

// Reads "COUNT FREQ [center_freq1=N] [center_freq2=N] [bandwidth=N]
// [sec_channel_offset=N] [ht] [vht] [blocktx]" into the settings: 0, or -1 for a
// missing count, a frequency of 0 or a value out of range.
int ap_chan_switch_parse(const char *text, csa_settings *settings);
// Starts the switch on the BSS: 0, or a negative value when the driver cannot switch,
// the AP has no channel yet, another switch runs, or the new channel is not usable.
int ap_switch_channel(ap_bss *bss, csa_settings *settings);
// The driver moved the BSS: the radio settings follow, and a switch we asked for ends
// with "AP-CSA-FINISHED".
void ap_channel_switched(ap_bss *bss, int freq, int ht, int offset, int width, int cf1, int cf2);
// "CHAN_SWITCH " on an interface that runs an AP: 0 or -1.
int supp_ap_channel_switch_command(wpa_iface *iface, const char *text);
// "STOP_AP" on an interface that runs an AP: beaconing stops (0), -1 without an AP or
// when the driver fails.
int supp_ap_stop_ap_command(wpa_iface *iface);
