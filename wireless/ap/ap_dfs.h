// Channels that need radar detection (DFS) on the access point: the group of 20 MHz
// channels the configuration occupies, the DFS state of each radar channel, and the
// choice of a new channel after radar.
#pragma once

#include "wireless/ap/ap_hw_features.h"

#include <cstddef>
#include <cstdint>

struct ap_interface;
struct hw_channel_info;

// DFS states of radar channels in the channel flags (AP_CHAN_RADAR set).
constexpr int AP_CHAN_DFS_USABLE = 0x100;
constexpr int AP_CHAN_DFS_UNAVAILABLE = 0x200;
constexpr int AP_CHAN_DFS_AVAILABLE = 0x300;
constexpr int AP_CHAN_DFS_MASK = 0x300;

// The random source of the channel choice (the operating system's by default).
extern int (*ap_dfs_random)(unsigned char *buf, size_t len);

// A new channel for the interface's configured width among the channels of its current
// mode (802.11a only): whole groups of enabled channels, none of them a radar channel
// marked unavailable, and with available_only every radar channel available; only
// channels in allowed (count entries) when a list is given. The candidate is drawn
// uniformly with ap_dfs_random. Null when there is none or the random source fails;
// otherwise the secondary offset and the VHT centre segments for it.
hw_channel_info *ap_dfs_pick_channel(ap_interface *iface, bool available_only, const int *allowed,
                                     size_t count, int *secondary, int *seg0, int *seg1);
// The 20 MHz channels a reported group covers: the lowest frequency and the count, from
// the frequency, the nl80211 channel width code and the first centre frequency.
void ap_dfs_reported_range(int freq, int width, int cf1, int *start, int *count);
// Sets the DFS state (AP_CHAN_DFS_*) of the radar channels of a reported group.
void ap_dfs_set_state(ap_interface *iface, int freq, int width, int cf1, int state);

struct ap_config;

// The number of 20 MHz channels the configuration occupies: 1, 2, 4 or 8.
int ap_dfs_group_size(const ap_config *conf);
// The index in the current mode of the first channel of the configured group, and in
// second that of the second group of an 80+80 configuration (else -1); -1 when a group
// does not begin at a channel of the mode.
int ap_dfs_group_start(ap_interface *iface, int *second);
// The number of radar channels in the configured group when the AP must check for radar
// there (802.11h on, 802.11a): 0 none, -1 when the group is not in the mode.
int ap_dfs_required(ap_interface *iface);

// The driver's radar news (nl80211 width codes; offsets -1, 0, +1). Each emits its event
// line; 0, or 1 when the AP found no channel to go to, or a negative value.
int ap_dfs_cac_finished(ap_interface *iface, int success, int freq, int ht, int offset, int width, int cf1,
                        int cf2);
int ap_dfs_radar_detected(ap_interface *iface, int freq, int ht, int offset, int width, int cf1, int cf2);
int ap_dfs_nop_finished(ap_interface *iface, int freq, int ht, int offset, int width, int cf1, int cf2);
int ap_dfs_cac_started(ap_interface *iface, int freq, int offset, int width, int cf1, int cf2);
// One of the driver's DFS events (EVENT_DFS_*) to the step above that takes it.
union wpa_event_data;
void ap_dfs_event(ap_interface *iface, int event, const wpa_event_data *data);
