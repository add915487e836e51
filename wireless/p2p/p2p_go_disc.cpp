// Client discoverability, the owner's side: a searching device asks this group owner to
// wake one of its clients (Device Discoverability Request); the owner sends the client a
// GO Discoverability Request and answers the searcher once that frame's fate is known.
#include "wireless/core/wpabuf.h"
#include "wireless/p2p/p2p_group.h"
#include "wireless/p2p/p2p_i.h"

#include <cstring>

namespace {

// Status values placed in the Device Discoverability Response.
constexpr uint8_t StatusSuccess = 0;
constexpr uint8_t StatusInvalidParams = 4;
constexpr uint8_t StatusUnableToAccommodate = 5;

} // namespace

// A frame that cannot be parsed gets no answer at all. Every other path answers or schedules an
// answer exactly once.
void p2p_dev_disc_request_received(p2p_module *p2p, const uint8_t *sa, const uint8_t *data, size_t len,
                                   unsigned int freq) {
    p2p_message msg;
    if (p2p_parse(data, len, &msg) != 0) return;
    const uint8_t token = msg.dialog_token;
    // Token 0 also means "nothing pending" in p2p_go_disc_request_tx_done, so a zero token could
    // never be remembered and answered later.
    if (token == 0) {
        p2p_dbg(p2p, "Invalid Dialog Token 0 (must be nonzero) in Device Discoverability Request");
        p2p_dev_disc_response_send(p2p, token, sa, freq, StatusInvalidParams);
        p2p_parse_free(&msg);
        return;
    }
    if (msg.device_id == nullptr) {
        p2p_dbg(p2p, "P2P Device ID attribute missing from Device Discoverability Request");
        p2p_dev_disc_response_send(p2p, token, sa, freq, StatusInvalidParams);
        p2p_parse_free(&msg);
        return;
    }
    // The first group whose owner accepts the target schedules the wake-up. Only one searcher is
    // remembered; a later scheduled request replaces the stored token, address and frequency.
    for (int i = 0; i < p2p->num_groups; i++) {
        if (p2p_group_go_discover(p2p->groups[i], msg.device_id, sa, freq) == 0) {
            p2p_dbg(p2p, "Scheduled GO Discoverability Request for the target device");
            p2p->pending_dev_disc_token = token;
            memcpy(p2p->pending_dev_disc_addr, sa, 6);
            p2p->pending_dev_disc_freq = freq;
            p2p_parse_free(&msg);
            return;
        }
    }
    p2p_dbg(p2p, "Requested client was not found in any group or did not support client discoverability");
    // No group holds the client, or it cannot be made discoverable, so the searcher is told at
    // once instead of waiting.
    p2p_dev_disc_response_send(p2p, token, sa, freq, StatusUnableToAccommodate);
    p2p_parse_free(&msg);
}

void p2p_dev_disc_response_send(p2p_module *p2p, uint8_t dialog_token, const uint8_t *dst, unsigned int freq,
                                uint8_t status) {
    wpa_buf *buf = wpa_buf_alloc(32);
    if (buf == nullptr) return;
    p2p_buf_add_pub_action_hdr(buf, P2P_DEV_DISC_RESP, dialog_token);
    uint8_t *len = p2p_buf_add_ie_hdr(buf);
    p2p_buf_add_status(buf, status);
    p2p_buf_update_ie_hdr(buf, len);
    p2p_dbg(p2p,
            "Sending Device Discoverability Response to %02x:%02x:%02x:%02x:%02x:%02x (status %u freq %d)",
            dst[0], dst[1], dst[2], dst[3], dst[4], dst[5], status, freq);
    // The pending state is set before sending so that a TX status reported during the send is
    // matched. It is cleared again when the send fails and no status will follow.
    p2p->pending_action_state = P2P_PENDING_DEV_DISC_RESPONSE;
    const uint8_t *own = p2p->cfg->dev_addr;
    if (p2p_send_action(p2p, freq, dst, own, own, wpa_buf_head(buf), wpa_buf_len(buf), 200) < 0) {
        p2p_dbg(p2p, "Failed to send Action frame");
        p2p->pending_action_state = P2P_NO_PENDING_ACTION;
    }
    wpa_buf_free(buf);
}

// Runs on the TX status of the GO Discoverability Request to the client. An acknowledged frame
// answers the searcher with success; anything else answers with unable to accommodate.
void p2p_go_disc_request_tx_done(p2p_module *p2p, int success) {
    p2p->pending_action_state = P2P_NO_PENDING_ACTION;
    if (p2p->pending_dev_disc_token == 0) {
        p2p_dbg(p2p, "No pending Device Discoverability Request");
        return;
    }
    // The searcher learns whether the client heard the wake-up.
    const uint8_t token = p2p->pending_dev_disc_token;
    // The token is cleared before the response is sent, so a second status report finds nothing
    // pending and sends no duplicate answer.
    p2p->pending_dev_disc_token = 0;
    p2p_dev_disc_response_send(p2p, token, p2p->pending_dev_disc_addr, p2p->pending_dev_disc_freq,
                               success ? StatusSuccess : StatusUnableToAccommodate);
}

// The outcome of the response is not acted on; only the pending state ends.
void p2p_dev_disc_response_tx_done(p2p_module *p2p, int) {
    p2p->pending_action_state = P2P_NO_PENDING_ACTION;
}
