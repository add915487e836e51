// Frames of the P2P module: the dispatch of received public action and P2P action frames
// by their subtype, the TX status of its own frames, and probe requests answered while
// listening. The protocol behind each dispatched subtype lives in its own file.
#include "wireless/p2p/p2p_rx.h"

#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/eloop.h"
#include "wireless/core/wpabuf.h"
#include "wireless/p2p/p2p_group.h"
#include "wireless/p2p/p2p_peer.h"
#include "wireless/p2p/p2p_sd.h"

#include <cstring>

namespace {

// Expands to the six bytes of an address for the six %02x fields of a log format, so the argument
// must point to at least six readable bytes.
#define MAC_ARGS(a) (a)[0], (a)[1], (a)[2], (a)[3], (a)[4], (a)[5]

constexpr uint8_t WLAN_ACTION_PUBLIC = 4;
constexpr uint8_t WLAN_ACTION_VENDOR_SPECIFIC = 127;
constexpr uint8_t WLAN_PA_VENDOR_SPECIFIC = 9;
const uint8_t p2p_oui_type[4] = {0x50, 0x6f, 0x9a, 0x09};
const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

bool is_broadcast(const uint8_t *a) {
    // A null address counts as broadcast, so callers can pass an absent DA or BSSID straight in
    // and have it treated as a wildcard.
    return a == nullptr || memcmp(a, broadcast, 6) == 0;
}

// Indexed by the P2P public action subtype, and used only in the default branch of rx_public_p2p
// after the range check there.
const char *const public_subtypes[] = {"GO Negotiation Request",
                                       "GO Negotiation Response",
                                       "GO Negotiation Confirmation",
                                       "Invitation Request",
                                       "Invitation Response",
                                       "Device Discoverability Request",
                                       "Device Discoverability Response",
                                       "Provision Discovery Request",
                                       "Provision Discovery Response"};

// data starts at the P2P subtype byte; the vendor header has already been removed by
// p2p_rx_action. Each handler gets the bytes after the subtype.
void rx_public_p2p(p2p_module *p2p, const uint8_t *sa, const uint8_t *data, size_t len, int freq) {
    p2p_dbg(p2p, "RX P2P Public Action from %02x:%02x:%02x:%02x:%02x:%02x", MAC_ARGS(sa));
    // Checked before data[0] is read, so an empty body is dropped without being logged.
    if (len < 1) return;
    const uint8_t subtype = data[0];
    // Subtypes above P2P_PROV_DISC_RESP are dropped here, which also keeps the later
    // public_subtypes[subtype] lookup within the subtypes this function accepts.
    if (subtype > P2P_PROV_DISC_RESP) {
        p2p_dbg(p2p, "Unsupported P2P Public Action frame type %d", subtype);
        return;
    }
    // Dispatched before the shared body pointer is set up. A negative or zero frequency becomes 0
    // because this handler takes an unsigned frequency.
    if (subtype == P2P_DEV_DISC_REQ) {
        // A searcher asks this group owner to wake one of its clients.
        p2p_dev_disc_request_received(p2p, sa, data + 1, len - 1,
                                      freq > 0 ? static_cast<unsigned int>(freq) : 0);
        return;
    }
    const uint8_t *body = data + 1;
    const size_t body_len = len - 1;
    switch (subtype) {
    case P2P_GO_NEG_REQ:
        p2p_rx_go_neg_request(p2p, sa, body, body_len, freq);
        break;
    case P2P_GO_NEG_RESP:
        p2p_rx_go_neg_response(p2p, sa, body, body_len, freq);
        break;
    case P2P_GO_NEG_CONF:
        p2p_rx_go_neg_confirm(p2p, sa, body, body_len);
        break;
    case P2P_INVITATION_REQ:
        p2p_process_invitation_request(p2p, sa, body, body_len, freq);
        break;
    case P2P_INVITATION_RESP:
        p2p_process_invitation_response(p2p, sa, body, body_len);
        break;
    case P2P_PROV_DISC_REQ:
        p2p_process_prov_disc_request(p2p, sa, body, body_len, freq);
        break;
    case P2P_PROV_DISC_RESP:
        p2p_process_prov_disc_response(p2p, sa, body, body_len);
        break;
    case P2P_DEV_DISC_RESP:
        p2p_dev_disc_response_received(p2p, sa, body, body_len);
        break;
    default:
        p2p_dbg(p2p, "Received %s - not handled here", public_subtypes[subtype]);
        break;
    }
}

// Same layout as rx_public_p2p, but the subtype byte follows the vendor OUI type directly. Only
// the presence request handler receives the destination address.
void rx_p2p_action(p2p_module *p2p, const uint8_t *da, const uint8_t *sa, const uint8_t *data, size_t len,
                   int freq) {
    p2p_dbg(p2p, "RX P2P Action from %02x:%02x:%02x:%02x:%02x:%02x", MAC_ARGS(sa));
    if (len < 1) return;
    switch (data[0]) {
    // Type 0 is only logged; nothing acts on a received Notice of Absence here.
    case 0:
        p2p_dbg(p2p, "Received P2P Action - Notice of Absence");
        break;
    case 1:
        p2p_process_presence_request(p2p, da, sa, data + 1, len - 1, freq);
        break;
    case 2:
        p2p_process_presence_response(p2p, sa, data + 1, len - 1);
        break;
    case 3:
        // As with device discoverability, a frequency that is not positive is passed as 0.
        p2p_go_disc_request_received(p2p, sa, freq > 0 ? static_cast<unsigned int>(freq) : 0);
        break;
    default:
        p2p_dbg(p2p, "Received P2P Action - unknown type %u", data[0]);
        break;
    }
}

// Walks the elements and looks only at those with ID 1 or 50. Each rate byte is masked with 0x7f
// before comparison. For example, rates 0x82, 0x84 mask to 2 and 4, which gives true; adding 0x0c
// gives 12, which gives false.
bool only_11b_rates(const uint8_t *ies, size_t len) {
    const uint8_t *pos = ies, *end = ies + len;
    bool any = false;
    // Runs only while a whole two-byte header and its body fit, so a truncated last element ends
    // the walk silently instead of reading past end.
    while (end - pos >= 2 && pos[1] <= end - pos - 2) {
        if (pos[0] == 1 || pos[0] == 50) {
            for (uint8_t i = 0; i < pos[1]; i++) {
                const uint8_t rate = pos[2 + i] & 0x7f;
                any = true;
                if (rate != 2 && rate != 4 && rate != 11 && rate != 22) return false;
            }
        }
        pos += 2 + pos[1];
    }
    // False when no rate element was seen at all, so a request without rates is not treated as
    // restricted.
    return any;
}

// Runs the checks from cheapest to most specific and returns the first failing verdict. The
// verdict type matters to p2p_rx_probe_request: MALFORMED, NOT_P2P and NOT_LISTEN suppress the
// peer-seen callbacks, while NOT_PROCESSED does not.
int reply_decision(p2p_module *p2p, const uint8_t *addr, const uint8_t *dst, const uint8_t *bssid,
                   const uint8_t *ie, size_t ie_len, unsigned int rx_freq) {
    // The elements first; the P2P and WPS attributes inside them only once the frame is
    // known to be a P2P probe for this device.
    ieee80211_elems elems;
    if (ieee802_11_parse_elems(ie, ie_len, &elems) < 0) {
        p2p_dbg(p2p, "Could not parse Probe Request frame - ignore it");
        return P2P_PREQ_MALFORMED;
    }
    // The concatenated P2P element is built only to test that one exists, and it is freed right
    // away.
    wpa_buf *p2p_ie = ieee802_11_vendor_ie_concat(ie, ie_len, P2P_IE_VENDOR_OUI_TYPE);
    if (p2p_ie == nullptr) {
        p2p_dbg(p2p, "Not a P2P probe - ignore it");
        return P2P_PREQ_NOT_P2P;
    }
    wpa_buf_free(p2p_ie);
    // An absent or broadcast destination passes; any other destination must equal the device
    // address.
    if (dst != nullptr && !is_broadcast(dst) && memcmp(dst, p2p->cfg->dev_addr, 6) != 0) {
        p2p_dbg(p2p, "Probe Req DA %02x:%02x:%02x:%02x:%02x:%02x not ours - ignore it", MAC_ARGS(dst));
        return P2P_PREQ_NOT_PROCESSED;
    }
    if (bssid != nullptr && !is_broadcast(bssid)) {
        p2p_dbg(p2p, "Probe Req BSSID %02x:%02x:%02x:%02x:%02x:%02x not wildcard - ignore it",
                MAC_ARGS(bssid));
        return P2P_PREQ_NOT_PROCESSED;
    }
    // The SSID must be exactly the seven bytes "DIRECT-", so a request that names a longer group
    // SSID starting with that prefix is ignored.
    if (elems.ssid == nullptr || elems.ssid_len != 7 || memcmp(elems.ssid, "DIRECT-", 7) != 0) {
        p2p_dbg(p2p, "Probe Req not using P2P Wildcard SSID - ignore it");
        return P2P_PREQ_NOT_PROCESSED;
    }
    // Reported as NOT_P2P rather than NOT_PROCESSED, so such a sender does not advance a pending
    // negotiation or invitation.
    if (only_11b_rates(ie, ie_len)) {
        p2p_dbg(p2p, "Probe Req with 11b rates only supported - ignore it");
        return P2P_PREQ_NOT_P2P;
    }
    p2p_message msg;
    memset(&msg, 0, sizeof(msg));
    // msg is zeroed first so that attributes absent from the frame stay null for the checks below.
    if (p2p_parse_ies(ie, ie_len, &msg) != 0) {
        p2p_dbg(p2p, "Could not parse P2P attributes in Probe Req - ignore it");
        return P2P_PREQ_NOT_P2P;
    }
    // Frees the parsed attributes on every return that follows a successful parse, including the
    // early returns below.
    struct Free {
        p2p_message *m;
        ~Free() { p2p_parse_free(m); }
    } guard{&msg};
    const uint8_t *hashes = nullptr;
    size_t hash_count = 0;
    if (msg.service_hash != nullptr && msg.service_hash_count > 0) {
        // A P2PS seeker: answered for a matching advertisement even outside the listen
        // state, unless a listen about to start on another channel would miss the answer.
        p2p_dbg(p2p,
                "in_listen=%d drv_in_listen=%d when received P2PS Probe Request at %u MHz; own Listen "
                "channel %u, pending listen freq %u MHz",
                p2p->in_listen, p2p->drv_in_listen, rx_freq, p2p->cfg->channel, p2p->pending_listen_freq);
        // All four conditions must hold to refuse. If rx_freq or pending_listen_freq is 0, or
        // either listen flag is set, the seeker is still answered. Example: with no listen active,
        // pending 2437 and rx 2412, the result is NOT_LISTEN.
        if (!p2p->in_listen && !p2p->drv_in_listen && p2p->pending_listen_freq && rx_freq &&
            rx_freq != p2p->pending_listen_freq) {
            p2p_dbg(p2p,
                    "Do not reply to Probe Request frame that was received on %u MHz while waiting to start "
                    "Listen state on %u MHz",
                    rx_freq, p2p->pending_listen_freq);
            return P2P_PREQ_NOT_LISTEN;
        }
        if (!p2p_asp_match_hashes(p2p, msg.service_hash, msg.service_hash_count)) {
            p2p_dbg(p2p, "No Service Hash match found");
            return P2P_PREQ_NOT_PROCESSED;
        }
        hashes = msg.service_hash;
        hash_count = msg.service_hash_count;
    } else {
        p2p_dbg(p2p, "No P2PS Hash in Probe Request");
        // Without service hashes, both the module's and the driver's listen flags must be set;
        // either one alone is not enough.
        if (!p2p->in_listen || !p2p->drv_in_listen) {
            p2p_dbg(p2p, "Not in Listen state (in_listen=%d drv_in_listen=%d) - ignore Probe Request",
                    p2p->in_listen, p2p->drv_in_listen);
            return P2P_PREQ_NOT_LISTEN;
        }
    }
    // A Device ID attribute, when present, must name this device. When it is absent, the request
    // matches any device.
    if (msg.device_id != nullptr && memcmp(msg.device_id, p2p->cfg->dev_addr, 6) != 0) {
        p2p_dbg(p2p, "Probe Req requested Device ID %02x:%02x:%02x:%02x:%02x:%02x did not match - ignore it",
                MAC_ARGS(msg.device_id));
        return P2P_PREQ_NOT_PROCESSED;
    }
    if (!p2p_match_requested_dev_type(p2p, msg.wps_attributes)) {
        p2p_dbg(p2p, "Probe Req requestred Device Type did not match - ignore it");
        return P2P_PREQ_NOT_PROCESSED;
    }
    // A missing hook still counts as NOT_PROCESSED, so the peer-seen callbacks run even though
    // this device sends no reply.
    if (p2p->cfg->hooks.send_probe_response == nullptr) {
        p2p_dbg(p2p, "Probe Resp generated elsewhere - do not generate additional response");
        return P2P_PREQ_NOT_PROCESSED;
    }
    p2p_dbg(p2p, "Reply to P2P Probe Request in Listen state");
    wpa_buf *ies = p2p_probe_response_ies(p2p, hashes, hash_count);
    if (ies == nullptr) return P2P_PREQ_NOT_PROCESSED;
    // The 200 spare bytes cover the 58 fixed bytes that p2p_build_probe_response requires beyond
    // the elements.
    wpa_buf *buf = wpa_buf_alloc(200 + wpa_buf_len(ies));
    if (buf == nullptr || p2p_build_probe_response(p2p, buf, ies, addr, rx_freq) < 0) {
        wpa_buf_free(ies);
        wpa_buf_free(buf);
        return P2P_PREQ_NOT_PROCESSED;
    }
    wpa_buf_free(ies);
    // buf is freed as soon as the hook returns, so the hook must not keep the pointer.
    p2p->cfg->hooks.send_probe_response(p2p->cfg->cb_ctx, buf, rx_freq);
    wpa_buf_free(buf);
    return P2P_PREQ_PROCESSED;
}

} // namespace

// The BSSID parameter is unnamed and unused. Only the public and vendor-specific categories are
// handled; any other category is ignored.
void p2p_rx_action(p2p_module *p2p, const uint8_t *da, const uint8_t *sa, const uint8_t *, uint8_t category,
                   const uint8_t *data, size_t len, int freq) {
    if (data == nullptr) return;
    if (category == WLAN_ACTION_PUBLIC) {
        if (len < 1) return;
        if (data[0] == WLAN_PA_VENDOR_SPECIFIC) {
            // A public vendor-specific frame needs the action byte plus the four-byte OUI type, so
            // the P2P subtype starts at data + 5.
            if (len < 5 || memcmp(data + 1, p2p_oui_type, 4) != 0) return;
            rx_public_p2p(p2p, sa, data + 5, len - 5, freq);
            return;
        }
        // GAS initial and comeback requests and responses carry service discovery.
        if (data[0] >= 10 && data[0] <= 13) p2p_sd_rx_gas(p2p, sa, data, len, freq);
        return;
    }
    if (category == WLAN_ACTION_VENDOR_SPECIFIC) {
        // In the vendor-specific category there is no action byte, so the OUI type sits at
        // data[0..3] and the subtype follows at data + 4.
        if (len < 4 || memcmp(data, p2p_oui_type, 4) != 0) return;
        rx_p2p_action(p2p, da, sa, data + 4, len - 4, freq);
    }
}

namespace {

// Only logs. Nothing is logged when the BSSID or the elements are missing or fail to parse, and
// the minor reason is 0 when the frame has none.
void disconnect_notif(p2p_module *p2p, const char *what, const uint8_t *bssid, uint16_t reason_code,
                      const uint8_t *ie, size_t ie_len) {
    if (bssid == nullptr || ie == nullptr) return;
    p2p_message msg;
    memset(&msg, 0, sizeof(msg));
    if (p2p_parse_ies(ie, ie_len, &msg) != 0) return;
    const unsigned int minor = msg.minor_reason_code != nullptr ? *msg.minor_reason_code : 0;
    p2p_parse_free(&msg);
    p2p_dbg(p2p, "%s notification BSSID %02x:%02x:%02x:%02x:%02x:%02x reason_code=%u minor_reason_code=%u",
            what, MAC_ARGS(bssid), reason_code, minor);
}

} // namespace

void p2p_deauth_notif(p2p_module *p2p, const uint8_t *bssid, uint16_t reason_code, const uint8_t *ie,
                      size_t ie_len) {
    disconnect_notif(p2p, "Deauthentication", bssid, reason_code, ie, ie_len);
}

void p2p_disassoc_notif(p2p_module *p2p, const uint8_t *bssid, uint16_t reason_code, const uint8_t *ie,
                        size_t ie_len) {
    disconnect_notif(p2p, "Disassociation", bssid, reason_code, ie, ie_len);
}

void p2p_tx_status(p2p_module *p2p, unsigned int freq, const uint8_t *dst, const uint8_t *src,
                   const uint8_t *bssid, int result) {
    // The pending state is read and cleared before dispatch, so a handler that sends another frame
    // can set a new pending state without it being wiped afterwards.
    const int action = p2p->pending_action_state;
    p2p_dbg(p2p,
            "Action frame TX callback (state=%d freq=%u dst=%02x:%02x:%02x:%02x:%02x:%02x "
            "src=%02x:%02x:%02x:%02x:%02x:%02x bssid=%02x:%02x:%02x:%02x:%02x:%02x result=%d p2p_state=%s)",
            action, freq, MAC_ARGS(dst), MAC_ARGS(src), MAC_ARGS(bssid), result, p2p_state_name(p2p->state));
    p2p->pending_action_state = P2P_NO_PENDING_ACTION;
    // Most handlers take this yes/no value; negotiation and provision discovery get the raw result
    // so they can tell different failures apart.
    const int success = result == P2P_SEND_ACTION_SUCCESS;
    switch (action) {
    case P2P_NO_PENDING_ACTION:
        // With nothing pending, a TX status still ends an outstanding wait and lets any after-scan
        // transmission finish.
        if (p2p->wait_done_pending) {
            p2p->wait_done_pending = 0;
            if (p2p->cfg->hooks.action_tx_done != nullptr) p2p->cfg->hooks.action_tx_done(p2p->cfg->cb_ctx);
        }
        if (p2p->after_scan_tx_in_progress) p2p_after_scan_tx_done(p2p);
        break;
    case P2P_PENDING_GO_NEG_REQUEST:
    case P2P_PENDING_GO_NEG_RESPONSE:
    case P2P_PENDING_GO_NEG_RESPONSE_FAILURE:
    case P2P_PENDING_GO_NEG_CONFIRM:
        p2p_go_neg_tx_status(p2p, action, dst, result);
        break;
    case P2P_PENDING_SD:
        p2p_sd_query_tx_status(p2p, success);
        break;
    case P2P_PENDING_PD:
    case P2P_PENDING_PD_RESPONSE:
        p2p_pd_tx_status(p2p, action, result);
        break;
    case P2P_PENDING_INVITATION_REQUEST:
        p2p_invitation_request_tx_done(p2p, success);
        break;
    case P2P_PENDING_INVITATION_RESPONSE:
        p2p_invitation_response_tx_done(p2p, success);
        break;
    case P2P_PENDING_DEV_DISC_REQUEST:
        p2p_dev_disc_request_tx_done(p2p, success);
        break;
    case P2P_PENDING_DEV_DISC_RESPONSE:
        p2p_dev_disc_response_tx_done(p2p, success);
        break;
    case P2P_PENDING_GO_DISC_REQ:
        // The searcher's answer follows the fate of the wake-up sent to the client.
        p2p_go_disc_request_tx_done(p2p, success);
        break;
    default:
        break;
    }
}

int p2p_rx_probe_request(p2p_module *p2p, const uint8_t *addr, const uint8_t *dst, const uint8_t *bssid,
                         const uint8_t *ie, size_t ie_len, unsigned int rx_freq, int p2p_lo_started) {
    // The peer table is updated from every request first, including requests whose response is
    // offloaded or that are later rejected.
    p2p_peer_from_probe_request(p2p, addr, ie, ie_len);
    if (p2p_lo_started) {
        p2p_dbg(p2p, "Probe Response is offloaded, do not reply Probe Request");
        return P2P_PREQ_PROCESSED;
    }
    const int res = reply_decision(p2p, addr, dst, bssid, ie, ie_len, rx_freq);
    // Only a request that reached the P2P-specific checks counts as the peer being present.
    // Malformed, non-P2P and not-listening cases do not wake pending exchanges.
    if (res == P2P_PREQ_NOT_PROCESSED || res == P2P_PREQ_PROCESSED) {
        // A negotiation or invitation waiting for this peer goes on now that it is here.
        p2p_go_neg_peer_seen(p2p, addr);
        p2p_invite_peer_seen(p2p, addr);
    }
    return res;
}

int p2p_build_probe_response(p2p_module *p2p, wpa_buf *buf, const wpa_buf *ies, const uint8_t *addr,
                             unsigned int freq) {
    uint8_t op_class, channel;
    // A positive freq sets the DS channel from that frequency; otherwise the configured listen
    // channel is used. op_class is not used further.
    if (freq > 0) {
        if (p2p_freq_to_channel(freq, &op_class, &channel) < 0) {
            p2p_err(p2p, "Failed to convert freq to channel");
            return -1;
        }
    } else {
        channel = p2p->cfg->channel;
    }
    // 58 is the sum of the fixed parts written below: 24 header + 12 fixed fields + 9 SSID + 10
    // rates + 3 DS. If this check fails, nothing is written to buf.
    if (wpa_buf_tailroom(buf) < 58 + (ies != nullptr ? wpa_buf_len(ies) : 0)) return -1;
    uint8_t *hdr = static_cast<uint8_t *>(wpa_buf_put(buf, 24));
    memset(hdr, 0, 24);
    hdr[0] = 0x50; // management, probe response
    // With no requester address, the response goes to broadcast. The source and BSSID are both set
    // to the device address.
    memcpy(hdr + 4, addr != nullptr ? addr : broadcast, 6);
    memcpy(hdr + 10, p2p->cfg->dev_addr, 6);
    memcpy(hdr + 16, p2p->cfg->dev_addr, 6);
    uint8_t *fixed = static_cast<uint8_t *>(wpa_buf_put(buf, 12));
    memset(fixed, 0, 8); // timestamp
    // Beacon interval 100, little-endian, after the eight zero timestamp bytes.
    p2p_put_le16(fixed + 8, 100);
    p2p_put_le16(fixed + 10, 0x0430); // short slot time, short preamble... as P2P devices announce
    static const uint8_t ssid[] = {0, 7, 'D', 'I', 'R', 'E', 'C', 'T', '-'};
    wpa_buf_put_data(buf, ssid, sizeof(ssid));
    static const uint8_t rates[] = {1, 8, 0x8c, 0x12, 0x98, 0x24, 0xb0, 0x48, 0x60, 0x6c};
    wpa_buf_put_data(buf, rates, sizeof(rates));
    // The DS parameter element carries the single channel byte chosen above.
    const uint8_t ds[] = {3, 1, channel};
    wpa_buf_put_data(buf, ds, sizeof(ds));
    if (ies != nullptr) wpa_buf_put_buf(buf, ies);
    return 0;
}

size_t p2p_scan_ie_buf_len(p2p_module *p2p) {
    // Callers size the scan element buffer with this: 100 bytes for the P2P element plus the
    // configured vendor elements.
    return 100 + p2p_vendor_elems_len(p2p, VENDOR_ELEM_PROBE_REQ_P2P);
}

void p2p_scan_ie(p2p_module *p2p, wpa_buf *ies, const uint8_t *dev_id, unsigned int bands) {
    p2p_buf_add_vendor_elems(p2p, ies, VENDOR_ELEM_PROBE_REQ_P2P);
    // Keeps a pointer to the length byte so that p2p_buf_update_ie_hdr can fill it in once all
    // attributes are written.
    uint8_t *len = p2p_buf_add_ie_hdr(ies);
    // Client discoverability is always cleared in probe requests. Service discovery is added only
    // while a P2PS seek with at least one hash is active.
    uint8_t dev_capab = p2p->dev_capab & static_cast<uint8_t>(~P2P_DEV_CAPAB_CLIENT_DISCOVERABILITY);
    if (p2p->p2ps_seek && p2p->p2ps_seek_count) dev_capab |= P2P_DEV_CAPAB_SERVICE_DISCOVERY;
    p2p_buf_add_capability(ies, dev_capab, 0);
    if (dev_id != nullptr) p2p_buf_add_device_id(ies, dev_id);
    if (p2p->cfg->reg_class && p2p->cfg->channel)
        p2p_buf_add_listen_channel(ies, p2p->cfg->country, p2p->cfg->reg_class, p2p->cfg->channel);
    if (p2p->ext_listen_interval)
        p2p_buf_add_ext_listen_timing(ies, static_cast<uint16_t>(p2p->ext_listen_period),
                                      static_cast<uint16_t>(p2p->ext_listen_interval));
    // Device info is included only when bit 0x4 of bands is set.
    if (bands & 0x4) p2p_buf_add_device_info(ies, p2p, -1);
    if (p2p->p2ps_seek && p2p->p2ps_seek_count)
        p2p_buf_add_service_hash(ies, p2p->p2ps_seek_hash, p2p->p2ps_seek_count);
    p2p_buf_update_ie_hdr(ies, len);
}

int p2p_ies_extract_device_addr(const uint8_t *ies, size_t ies_len, uint8_t *dev_addr) {
    p2p_message msg;
    memset(&msg, 0, sizeof(msg));
    if (p2p_parse_ies(ies, ies_len, &msg) != 0) return -1;
    // The P2P Device Address attribute takes priority over Device ID. The result is -1 when
    // parsing fails or neither attribute is present.
    const uint8_t *a = msg.p2p_device_addr != nullptr ? msg.p2p_device_addr : msg.device_id;
    int res = -1;
    if (a != nullptr) {
        memcpy(dev_addr, a, 6);
        res = 0;
    }
    p2p_parse_free(&msg);
    return res;
}

// Returns the number of bytes copied into buf, 0 when no element is needed, and -1 when allocation
// fails or the element does not fit in len.
int p2p_assoc_req_ie(p2p_module *p2p, const uint8_t *bssid, uint8_t *buf, size_t len, int p2p_group,
                     const wpa_buf *bss_p2p_ie) {
    wpa_buf *ie = wpa_buf_alloc(200 + p2p_vendor_elems_len(p2p, VENDOR_ELEM_P2P_ASSOC_REQ));
    if (ie == nullptr) return -1;
    if (p2p_group) {
        p2p_buf_add_vendor_elems(p2p, ie, VENDOR_ELEM_P2P_ASSOC_REQ);
        uint8_t *ie_len = p2p_buf_add_ie_hdr(ie);
        p2p_buf_add_capability(ie, p2p->dev_capab, 0);
        if (p2p->ext_listen_interval)
            p2p_buf_add_ext_listen_timing(ie, static_cast<uint16_t>(p2p->ext_listen_period),
                                          static_cast<uint16_t>(p2p->ext_listen_interval));
        p2p_buf_add_device_info(ie, p2p, -1);
        p2p_buf_update_ie_hdr(ie, ie_len);
    } else {
        // An infrastructure AP hears of P2P only when it manages P2P devices.
        p2p_message msg;
        memset(&msg, 0, sizeof(msg));
        // The BSS element is parsed only when one is given, and freed only when parsing succeeded.
        const bool parsed = bss_p2p_ie != nullptr && p2p_parse_p2p_ie(bss_p2p_ie, &msg) == 0;
        // Only the presence of the manageability attribute decides whether the element is sent.
        // The device-management bit affects the log message alone.
        const bool managed = parsed && msg.manageability != nullptr;
        if (managed)
            p2p_dbg(p2p, "BSS P2P manageability %s",
                    (msg.manageability[0] & P2P_MAN_DEVICE_MANAGEMENT) ? "enabled" : "disabled");
        if (parsed) p2p_parse_free(&msg);
        if (!managed) {
            wpa_buf_free(ie);
            return 0;
        }
        uint8_t group_capab = 0;
        const uint8_t both = P2P_DEV_CAPAB_INFRA_MANAGED | P2P_DEV_CAPAB_CONCURRENT_OPER;
        // The group owner bit is set when any group runs. Cross connection is advertised only when
        // both the infra-managed and concurrent capabilities are set and cross connect is enabled.
        if (p2p->num_groups > 0) {
            group_capab |= P2P_GROUP_CAPAB_GROUP_OWNER;
            if ((p2p->dev_capab & both) == both && p2p->cross_connect)
                group_capab |= P2P_GROUP_CAPAB_CROSS_CONN;
        }
        uint8_t *ie_len = p2p_buf_add_ie_hdr(ie);
        p2p_buf_add_capability(ie, p2p->dev_capab, group_capab);
        if ((p2p->dev_capab & both) == both) p2p_buf_add_p2p_interface(ie, p2p->cfg->dev_addr);
        p2p_buf_update_ie_hdr(ie, ie_len);
    }
    (void)bssid;
    const size_t n = wpa_buf_len(ie);
    // An element longer than the caller's space is not truncated: nothing is copied and the result
    // is -1.
    if (n > len) {
        wpa_buf_free(ie);
        return -1;
    }
    memcpy(buf, wpa_buf_head(ie), n);
    wpa_buf_free(ie);
    return static_cast<int>(n);
}
