// P2P presence: a client tells its group owner when it would like the owner to be present
// (P2P Presence Request with the preferred and the acceptable absence schedule), and the
// owner answers with a status and the Notice of Absence it advertises now.
#include "wireless/core/wpabuf.h"
#include "wireless/p2p/p2p_group.h"
#include "wireless/p2p/p2p_i.h"
#include "wireless/p2p/p2p_rx.h"

#include <cstring>

namespace {

// Expands to the six bytes of an address, in order, for the six %02x fields of a debug format.
#define MAC_ARGS(a) (a)[0], (a)[1], (a)[2], (a)[3], (a)[4], (a)[5]

constexpr uint8_t SubtypePresenceReq = 1;
constexpr uint8_t SubtypePresenceResp = 2;
// Answered when a request fails to parse or carries no Notice of Absence attribute.
constexpr uint8_t StatusInvalidParams = 4;
// Size of the buffer the group's current Notice of Absence is copied into; a longer one from the
// hook is not sent.
constexpr size_t MaxNoa = 50;

// Linear search of the module's groups by interface address; groups that report no address are
// skipped. A null result makes the caller ignore the request without answering.
p2p_go_group *group_of(p2p_module *p2p, const uint8_t *iface_addr) {
    for (int i = 0; i < p2p->num_groups; i++) {
        const uint8_t *a = p2p_group_iface_addr(p2p->groups[i]);
        if (a != nullptr && memcmp(a, iface_addr, 6) == 0) return p2p->groups[i];
    }
    return nullptr;
}

// Builds and sends one Presence Response: action header, then a P2P IE holding the status and a
// Notice of Absence. When noa_len is zero an empty Notice of Absence is written, so the attribute
// is present either way. An allocation failure sends nothing and reports nothing.
void send_presence_response(p2p_module *p2p, const uint8_t *da, const uint8_t *sa, uint8_t dialog_token,
                            uint8_t status, const uint8_t *noa, size_t noa_len, int rx_freq) {
    wpa_buf *resp = wpa_buf_alloc(7 + 6 + 4 + 3 + 2 + noa_len);
    if (resp == nullptr) return;
    p2p_buf_add_action_hdr(resp, SubtypePresenceResp, dialog_token);
    uint8_t *len = p2p_buf_add_ie_hdr(resp);
    p2p_buf_add_status(resp, status);
    // The schedule bytes arrive already encoded, so they are copied whole behind an attribute id
    // and a 16-bit little-endian length.
    if (noa_len > 0) {
        wpa_buf_put_u8(resp, P2P_ATTR_NOTICE_OF_ABSENCE);
        uint8_t *alen = static_cast<uint8_t *>(wpa_buf_put(resp, 2));
        p2p_put_le16(alen, static_cast<uint16_t>(noa_len));
        wpa_buf_put_data(resp, noa, noa_len);
    } else {
        p2p_buf_add_noa(resp, 0, 0, 0, nullptr, nullptr);
    }
    p2p_buf_update_ie_hdr(resp, len);
    p2p->pending_action_state = P2P_NO_PENDING_ACTION;
    // The answer goes to the requester (sa), from our group interface (da), which is also the
    // BSSID; a frequency of 0 is passed when the request's frequency is unknown. A send failure is
    // only logged, and the buffer is freed either way.
    if (p2p_send_action(p2p, rx_freq > 0 ? static_cast<unsigned int>(rx_freq) : 0, sa, da, da,
                        wpa_buf_head(resp), wpa_buf_len(resp), 200) < 0)
        p2p_dbg(p2p, "Failed to send Action frame");
    wpa_buf_free(resp);
}

} // namespace

// Returns -1 only when the frame buffer cannot be allocated; a failed send is logged and still
// returns 0. The dialog token is always 1.
int p2p_send_presence_request(p2p_module *p2p, const uint8_t *go_interface_addr,
                              const uint8_t *own_interface_addr, unsigned int freq, uint32_t duration1,
                              uint32_t interval1, uint32_t duration2, uint32_t interval2) {
    p2p_dbg(p2p,
            "Send Presence Request to GO %02x:%02x:%02x:%02x:%02x:%02x (own interface "
            "%02x:%02x:%02x:%02x:%02x:%02x) freq=%u dur1=%u int1=%u dur2=%u int2=%u",
            MAC_ARGS(go_interface_addr), MAC_ARGS(own_interface_addr), freq, duration1, interval1, duration2,
            interval2);
    // Count field 1: the schedule the client prefers; 2: the one it can accept.
    const p2p_noa_desc preferred = {1, duration1, interval1, 0};
    const p2p_noa_desc acceptable = {2, duration2, interval2, 0};
    // A descriptor whose duration and interval are both zero is left out: duration1=0,
    // interval1=0, duration2=100, interval2=200 sends only the acceptable schedule.
    const p2p_noa_desc *d1 = duration1 || interval1 ? &preferred : nullptr;
    const p2p_noa_desc *d2 = duration2 || interval2 ? &acceptable : nullptr;
    wpa_buf *req = wpa_buf_alloc(7 + 6 + 3 + 2 + 2 * 13);
    if (req == nullptr) return -1;
    p2p_buf_add_action_hdr(req, SubtypePresenceReq, 1);
    uint8_t *len = p2p_buf_add_ie_hdr(req);
    p2p_buf_add_noa(req, 0, 0, 0, d1, d2);
    p2p_buf_update_ie_hdr(req, len);
    p2p->pending_action_state = P2P_NO_PENDING_ACTION;
    // Addressed to the owner's interface address, which also serves as BSSID, from our own
    // interface address.
    if (p2p_send_action(p2p, freq, go_interface_addr, own_interface_addr, go_interface_addr,
                        wpa_buf_head(req), wpa_buf_len(req), 200) < 0)
        p2p_dbg(p2p, "Failed to send Action frame");
    wpa_buf_free(req);
    return 0;
}

void p2p_process_presence_request(p2p_module *p2p, const uint8_t *da, const uint8_t *sa, const uint8_t *data,
                                  size_t len, int rx_freq) {
    p2p_dbg(p2p, "Received P2P Action - P2P Presence Request");
    // The request's destination must be the interface address of one of our groups.
    p2p_go_group *group = da != nullptr ? group_of(p2p, da) : nullptr;
    if (group == nullptr) {
        static const uint8_t none[6] = {};
        p2p_dbg(p2p, "Ignore P2P Presence Request for unknown group %02x:%02x:%02x:%02x:%02x:%02x",
                MAC_ARGS(da != nullptr ? da : none));
        return;
    }
    p2p_message msg;
    uint8_t status;
    // The first byte is taken as the dialog token until parsing succeeds, so even a malformed
    // request is answered with a matching token.
    uint8_t dialog_token = len > 0 ? data[0] : 0;
    if (p2p_parse(data, len, &msg) != 0) {
        p2p_dbg(p2p, "Failed to parse P2P Presence Request");
        status = StatusInvalidParams;
    } else {
        dialog_token = msg.dialog_token;
        if (msg.noa == nullptr) {
            p2p_dbg(p2p, "No NoA attribute in P2P Presence Request");
            status = StatusInvalidParams;
        } else {
            // The group decides the status from the requester and its raw absence descriptors.
            status = p2p_group_presence_request(group, sa, msg.noa, msg.noa_len);
        }
        p2p_parse_free(&msg);
    }
    // The answer carries the absence schedule the group advertises now, if any.
    uint8_t noa[MaxNoa];
    int noa_len = 0;
    const p2p_hooks &h = p2p->cfg->hooks;
    if (h.group_noa != nullptr) noa_len = h.group_noa(p2p->cfg->cb_ctx, da, noa, sizeof(noa));
    // A negative length, or one larger than the buffer, sends an empty schedule instead.
    if (noa_len < 0 || static_cast<size_t>(noa_len) > sizeof(noa)) noa_len = 0;
    send_presence_response(p2p, da, sa, dialog_token, status, noa, static_cast<size_t>(noa_len), rx_freq);
}

// Takes the requester's side of the exchange: the answer is used only when it carries both a
// Status and a Notice of Absence attribute, and the parsed message is freed on every path after a
// successful parse.
void p2p_process_presence_response(p2p_module *p2p, const uint8_t *sa, const uint8_t *data, size_t len) {
    p2p_dbg(p2p, "Received P2P Action - P2P Presence Response");
    p2p_message msg;
    if (p2p_parse(data, len, &msg) != 0) {
        p2p_dbg(p2p, "Failed to parse P2P Presence Response");
        return;
    }
    if (msg.status == nullptr || msg.noa == nullptr) {
        p2p_dbg(p2p, "No Status or NoA attribute in P2P Presence Response");
        p2p_parse_free(&msg);
        return;
    }
    const uint8_t status = msg.status[0];
    // The hook receives the first status byte and the owner's raw schedule; status 0 means
    // accepted.
    if (p2p->cfg->hooks.presence_response != nullptr)
        p2p->cfg->hooks.presence_response(p2p->cfg->cb_ctx, sa, status, msg.noa, msg.noa_len);
    if (status != 0)
        p2p_dbg(p2p, "P2P Presence Request was rejected: status %u", status);
    else
        p2p_dbg(p2p, "P2P Presence Request was accepted");
    p2p_parse_free(&msg);
}
