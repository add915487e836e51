// P2P discovery inside the supplicant: the module's hooks that reach the radio (scans,
// listen through remain-on-channel, action frames through the off-channel sender, probe
// responses) as radio works "p2p-scan", "p2p-listen" and "p2p-send-action", the driver
// events that feed the module, and the commands that start and stop discovery.
#pragma once

#include "wireless/core/driver.h"

#include <cstddef>
#include <cstdint>

struct p2p_module_config;
struct wpa_buf;
struct wpa_global;
struct wpa_iface;

// Fills the discovery hooks of a module configuration being made.
void supp_p2p_disc_set_hooks(p2p_module_config *cfg);
// The interface goes: its P2P radio works, timers and listen state go with it.
void supp_p2p_disc_teardown(wpa_iface *iface);

// Driver events.
void supp_p2p_remain_on_channel_started(wpa_iface *iface, unsigned int freq, unsigned int duration);
void supp_p2p_remain_on_channel_ended(wpa_iface *iface, unsigned int freq);
// The off-channel action frame that was out got its TX status: a long listen that waited
// for it goes on.
void supp_p2p_action_tx_finished(wpa_iface *iface);
// A received management frame on the station side: probe requests and the P2P action
// frames; true when P2P took it (the AP code must not answer a probe P2P answered).
bool supp_p2p_rx_mgmt(wpa_iface *iface, const union wpa_event_data *data);
// Room a probe request's P2P element needs at most.
constexpr size_t P2P_SCAN_IE_ROOM = 260;
// The P2P element of the supplicant's own probe requests, for the bands of freqs (null:
// the radio's), appended to ies when P2P runs and the buffer has the room.
void supp_p2p_append_scan_ie(wpa_iface *iface, wpa_buf *ies, const int *freqs);
// The driver's best channels (2.4 GHz, 5 GHz, overall) for the module's channel choice.
void supp_p2p_record_best_channels(wpa_iface *iface, int freq_24, int freq_5, int freq_overall);

// The connection state of the interface changed: a P2P client group that completed asks
// the driver for probe-request reports when "p2p_cli_probe" is set; any other state
// switches them off again.
void supp_p2p_cli_probe_state(wpa_iface *iface, int state);
// The interface was disabled and its radio works go: a P2P search that scans through it
// stops.
void supp_p2p_iface_disabled(wpa_iface *iface);

// What P2P is doing with the radio, as seen from the interface: 2 a search, 1 any other
// operation (a negotiation, invitation or listen, a group forming on another interface, a
// new group owner waiting for its first client), 0 none or P2P off.
int supp_p2p_in_progress(wpa_iface *iface);

// Other driver events for P2P (best channels, listen offload end, ...).
void supp_p2p_event(wpa_iface *iface, wpa_event_type event, union wpa_event_data *data);

// Commands: 0, or -1.
int supp_p2p_start_find(wpa_iface *iface, unsigned int timeout, int type, unsigned int num_req_dev_types,
                        const uint8_t *req_dev_types, const uint8_t *dev_id, unsigned int search_delay,
                        uint8_t seek_count, const char **seek_string, int freq);
void supp_p2p_halt_find(wpa_iface *iface);
int supp_p2p_start_long_listen(wpa_iface *iface, unsigned int seconds);
unsigned int supp_p2p_find_search_delay(wpa_iface *iface);
// Extended listen timing in ms (0 and 0: off).
int supp_p2p_set_extended_listen(wpa_iface *iface, unsigned int period, unsigned int interval);
// A client interface asks its group owner for presence (durations and intervals in
// microseconds; a pair of zeros is left out).
int supp_p2p_send_presence_request(wpa_iface *iface, uint32_t duration1, uint32_t interval1,
                                   uint32_t duration2, uint32_t interval2);
// Listen offload to the driver: 0 when already running, -1 when the driver cannot take it
// (no back end of this build can). Stopping: 0 when none runs.
int supp_p2p_start_listen_offload(wpa_iface *iface, unsigned int freq, unsigned int period,
                                  unsigned int interval, unsigned int count);
int supp_p2p_stop_listen_offload(wpa_iface *iface);

// Control words (reply length, CTRL_REPLY_OK, or -1).
int supp_p2p_ctrl_find(wpa_iface *iface, char *args, char *reply, size_t size);
int supp_p2p_ctrl_stop_find(wpa_iface *iface, char *args, char *reply, size_t size);
int supp_p2p_ctrl_listen(wpa_iface *iface, char *args, char *reply, size_t size);
int supp_p2p_ctrl_peer(wpa_iface *iface, char *args, char *reply, size_t size);
int ctrl_p2p_presence_req(wpa_iface *iface, char *args, char *reply, size_t size);
int ctrl_p2p_ext_listen(wpa_iface *iface, char *args, char *reply, size_t size);
int ctrl_p2p_lo_start(wpa_iface *iface, char *args, char *reply, size_t size);
int ctrl_p2p_lo_stop(wpa_iface *iface, char *args, char *reply, size_t size);
