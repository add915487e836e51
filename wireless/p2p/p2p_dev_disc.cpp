// Client discoverability, the side of the device that looks for a client of another group:
// a client may sleep between beacons, so a searcher asks its group owner to wake it
// (Device Discoverability Request) and goes on with its negotiation once the owner says
// it did. And the side of that client: its owner's GO Discoverability Request keeps it
// awake for 100 TU on the group's channel.
#include "wireless/core/wpabuf.h"
#include "wireless/p2p/p2p_i.h"
#include "wireless/p2p/p2p_peer.h"

#include <cstring>

namespace {

#define MAC_ARGS(a) (a)[0], (a)[1], (a)[2], (a)[3], (a)[4], (a)[5]

// How long the searcher waits on the channel for the owner's answer.
unsigned int request_wait(const p2p_module *p2p) {
    const unsigned int max_listen = p2p->cfg->max_listen;
    return max_listen > 0 && max_listen < 1000 ? max_listen : 1000;
}

} // namespace

int p2p_dev_disc_request_send(p2p_module *p2p, p2p_peer *peer) {
    p2p_peer *go = p2p_peer_get(p2p, peer->member_in_go_dev);
    if (go == nullptr || peer->oper_freq <= 0) {
        p2p_dbg(p2p, "Could not find peer entry for GO and frequency to send Device Discoverability Request");
        return -1;
    }
    go->dialog_token++;
    if (go->dialog_token == 0) go->dialog_token = 1;
    wpa_buf *req = wpa_buf_alloc(8 + 6 + 9 + 3 + 6 + go->oper_ssid_len);
    if (req == nullptr) return -1;
    p2p_buf_add_pub_action_hdr(req, P2P_DEV_DISC_REQ, go->dialog_token);
    uint8_t *len = p2p_buf_add_ie_hdr(req);
    p2p_buf_add_device_id(req, peer->info.p2p_device_addr);
    p2p_buf_add_group_id(req, go->info.p2p_device_addr, go->oper_ssid, go->oper_ssid_len);
    p2p_buf_update_ie_hdr(req, len);

    p2p_dbg(p2p,
            "Sending Device Discoverability Request to GO %02x:%02x:%02x:%02x:%02x:%02x for client "
            "%02x:%02x:%02x:%02x:%02x:%02x",
            MAC_ARGS(go->info.p2p_device_addr), MAC_ARGS(peer->info.p2p_device_addr));
    memcpy(p2p->pending_client_disc_go, go->info.p2p_device_addr, 6);
    p2p->pending_client_disc_go_set = 1;
    memcpy(p2p->pending_client_disc_addr, peer->info.p2p_device_addr, 6);
    p2p->pending_action_state = P2P_PENDING_DEV_DISC_REQUEST;
    const uint8_t *go_addr = go->info.p2p_device_addr;
    const int res =
        p2p_send_action(p2p, static_cast<unsigned int>(peer->oper_freq), go_addr, p2p->cfg->dev_addr, go_addr,
                        wpa_buf_head(req), wpa_buf_len(req), request_wait(p2p));
    wpa_buf_free(req);
    if (res < 0) {
        p2p_dbg(p2p, "Failed to send Action frame");
        p2p->pending_action_state = P2P_NO_PENDING_ACTION;
        p2p->pending_client_disc_go_set = 0;
        return -1;
    }
    return 0;
}

void p2p_dev_disc_request_tx_done(p2p_module *p2p, int success) {
    p2p->pending_action_state = P2P_NO_PENDING_ACTION;
    if (success) {
        p2p_dbg(p2p, "GO acknowledged Device Discoverability Request - wait for response");
        return;
    }
    // The owner did not hear it: the negotiation goes on by itself shortly.
    p2p_dbg(p2p, "GO did not acknowledge Device Discoverability Request");
    p2p_set_state(p2p, P2P_CONNECT);
    p2p_set_timeout(p2p, 0, 100000);
}

void p2p_dev_disc_response_received(p2p_module *p2p, const uint8_t *sa, const uint8_t *data, size_t len) {
    p2p_dbg(p2p, "Received Device Discoverability Response from %02x:%02x:%02x:%02x:%02x:%02x", MAC_ARGS(sa));
    p2p_peer *go = p2p->pending_client_disc_go_set ? p2p_peer_get(p2p, p2p->pending_client_disc_go) : nullptr;
    if (go == nullptr || memcmp(sa, go->info.p2p_device_addr, 6) != 0) {
        p2p_dbg(p2p, "Ignore unexpected Device Discoverability Response");
        return;
    }
    p2p_message msg;
    if (p2p_parse(data, len, &msg) != 0) return;
    if (msg.status == nullptr) {
        p2p_parse_free(&msg);
        return;
    }
    if (msg.dialog_token != go->dialog_token) {
        p2p_dbg(p2p, "Ignore Device Discoverability Response with unexpected dialog token %u (expected %u)",
                msg.dialog_token, go->dialog_token);
        p2p_parse_free(&msg);
        return;
    }
    const uint8_t status = msg.status[0];
    p2p_parse_free(&msg);
    p2p_dbg(p2p, "Device Discoverability Response status %u", status);
    // Answered: a repeated response changes nothing more.
    p2p->pending_client_disc_go_set = 0;

    const p2p_peer *target = p2p->go_neg_peer;
    if (target == nullptr || memcmp(p2p->pending_client_disc_addr, target->info.p2p_device_addr, 6) != 0 ||
        memcmp(target->member_in_go_dev, go->info.p2p_device_addr, 6) != 0) {
        p2p_dbg(p2p, "No pending operation with the client discoverability peer anymore");
        return;
    }
    if (status == 0) {
        p2p_dbg(p2p, "Client discoverability request succeeded");
        if (p2p->state == P2P_CONNECT) {
            // The client is awake now: the next request goes out from the timeout at once,
            // without the short listen in between.
            p2p_set_state(p2p, P2P_CONNECT_LISTEN);
            if (p2p->cfg->hooks.action_tx_done != nullptr) p2p->cfg->hooks.action_tx_done(p2p->cfg->cb_ctx);
        }
        p2p_set_timeout(p2p, 0, 0);
    } else {
        p2p_dbg(p2p, "Client discoverability request failed");
        p2p_set_timeout(p2p, 0, 500000);
    }
}

void p2p_go_disc_request_received(p2p_module *p2p, const uint8_t *, unsigned int freq) {
    p2p_dbg(p2p, "Received GO Discoverability Request - remain awake for 100 TU");
    if (freq == 0) return;
    wpa_buf *ies = p2p_build_probe_resp_ies(p2p);
    if (ies == nullptr) return;
    // 100 TU on the group's channel, where the searcher will look for this device.
    constexpr unsigned int Tu = 100;
    p2p->pending_client_disc_freq = freq;
    if (p2p->cfg->hooks.start_listen == nullptr ||
        p2p->cfg->hooks.start_listen(p2p->cfg->cb_ctx, freq, 1024 * Tu / 1000, ies) < 0) {
        p2p_dbg(p2p, "Failed to start listen mode for client discoverability");
        p2p->pending_client_disc_freq = 0;
    }
    wpa_buf_free(ies);
}
