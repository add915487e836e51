// The P2P discovery state of one interface, shared by the glue's files.
#pragma once

#include <cstddef>
#include <cstdint>

struct p2p_module;
struct radio_work;
struct wpa_buf;
struct wpa_iface;

struct supp_p2p_disc {
    radio_work *listen_work;
    radio_work *send_action_work;
    unsigned int pending_listen_freq; // asked of the driver, not yet started
    unsigned int pending_listen_duration;
    unsigned int off_channel_freq; // the driver said it remains here
    unsigned int pending_long_listen_ms;
    // A listen step of the long listen ended while an action frame was still out: the
    // next step waits for that frame's TX status.
    bool long_listen_waits_for_tx;
    bool probe_req_reporting;
    bool cli_probe_reporting; // reports asked for a connected P2P client ("p2p_cli_probe")
    int lo_started;
    // A P2P Presence Request went to the group owner; its answer is reported once.
    int presence_req_sent;
};

supp_p2p_disc *supp_p2p_disc_of(wpa_iface *iface, bool make);
void supp_p2p_end_send_action(wpa_iface *iface);
// A P2P scan still running delivers its results to nobody: its work ends and the module
// only learns that the scan is done.
void supp_p2p_drop_scan_results(wpa_iface *iface);
// Ends a long listen ("P2P_LISTEN" beyond the driver's longest stay): its remaining time
// and its end timer.
void supp_p2p_long_listen_teardown(wpa_iface *iface);

// Room for what supp_p2p_put_probe_wps_ie appends: the device data (a probe request's WPS
// attributes fit in 500 bytes, in up to three elements) and ten requested device types.
constexpr size_t SUPP_P2P_PROBE_WPS_ROOM = 500 + 6 * 3 + 6 + 12 * 10;
// The WPS element(s) of a P2P probe request (a find's or a join's), appended to ies: the
// device data and configuration methods of the interface's WPS context with the password
// id and the requested device types (at most ten, as many as readers keep); without a
// WPS context, the module's short element and the types in an element of their own. -1
// when it does not fit.
int supp_p2p_put_probe_wps_ie(wpa_iface *iface, p2p_module *p2p, wpa_buf *ies, uint16_t pw_id,
                              unsigned int num_req_dev_types, const uint8_t *req_dev_types);

// Hooks of presence (p2p_glue_presence.cpp): the Notice of Absence of the group run on the
// interface with that address, and the owner's answer to a presence request.
int supp_p2p_hook_group_noa(void *ctx, const uint8_t *interface_addr, uint8_t *buf, size_t len);
void supp_p2p_hook_presence_response(void *ctx, const uint8_t *src, uint8_t status, const uint8_t *noa,
                                     size_t noa_len);
