// Radio measurement (802.11k) towards the associated AP: neighbor report requests and
// their answers, LCI reports to the AP's measurement requests, link measurement reports.
#pragma once

#include <cstddef>
#include <cstdint>

struct wpa_iface;
struct wpa_buf;

// The answer to a neighbor report request: the report body without its dialog token, or
// null when none came within a second (the callback does not keep the buffer).
using supp_neighbor_rep_cb = void (*)(void *ctx, const wpa_buf *neighbors);

// Radio-measurement state of an interface.
struct supp_rrm_state {
    int rrm_used; // the current association uses radio measurement
    supp_neighbor_rep_cb notify_neighbor_rep;
    void *neighbor_rep_cb_ctx;
    uint8_t next_neighbor_rep_token;
};

void supp_rrm_reset(wpa_iface *iface);
// The interface goes away: a pending request is dropped without its callback.
void supp_rrm_deinit(wpa_iface *iface);
// 0 or a negative errno: -107 not connected, -95 no radio measurement with this AP, -22
// no callback, -16 a request is pending, -12 no memory, -125 the driver refused the frame.
int supp_rrm_send_neighbor_rep_request(wpa_iface *iface, const uint8_t *ssid, size_t ssid_len, int lci,
                                       int civic, supp_neighbor_rep_cb cb, void *cb_ctx);
// Received radio-measurement action frames: the body after the category and action bytes.
void supp_rrm_process_neighbor_rep(wpa_iface *iface, const uint8_t *report, size_t len);
void supp_rrm_handle_radio_measurement_request(wpa_iface *iface, const uint8_t *src, const uint8_t *body,
                                               size_t len);
void supp_rrm_handle_link_measurement_request(wpa_iface *iface, const uint8_t *src, const uint8_t *body,
                                              size_t len, int signal_dbm);

// NEIGHBOR_REP_REQUEST [ssid=SSID] [lci] [civic]: the reply length, CTRL_REPLY_OK or -1.
int ctrl_neighbor_rep_request(wpa_iface *iface, char *args, char *reply, size_t size);
