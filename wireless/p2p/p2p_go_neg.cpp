// Group-owner negotiation: the request, response and confirmation exchange that decides
// which device owns the group, on which channel and with which WPS method; the transmit
// status of its frames, the waits and retries of the state timeouts, and the end of group
// formation reported by the glue. Its channel choices are in p2p_go_neg_chan.cpp.
#include "wireless/core/eloop.h"
#include "wireless/core/os.h"
#include "wireless/core/wpabuf.h"
#include "wireless/p2p/p2p_group.h"
#include "wireless/p2p/p2p_i.h"
#include "wireless/p2p/p2p_peer.h"
#include "wireless/p2p/p2p_rx.h"
#include "wireless/wps/wps_defs.h"

#include <cstring>

namespace {

#define MACSTR "%02x:%02x:%02x:%02x:%02x:%02x"
#define MAC_ARGS(a) (a)[0], (a)[1], (a)[2], (a)[3], (a)[4], (a)[5]

// Upper bound on peer->connect_reqs. The listen timeouts give up on the negotiation after 120
// requests without an answer.
constexpr int MaxGoNegRequests = 120;
// Seconds to wait, after the peer answered "information currently unavailable", for its own
// request before wait_peer_timeout fails the negotiation.
constexpr unsigned int WaitPeerReadySec = 120;
// A Confirm that was not acknowledged goes out again at most twice, so three transmissions in all,
// before it is assumed received.
constexpr int MaxConfirmResends = 2;
// Room for the P2P attributes of one negotiation frame: the largest channel list (15
// classes of 20 channels) and Device Info (32-byte name, 5 secondary types) included.
constexpr size_t AttrRoom = 800;
// Room after the P2P elements: the preferred-channel-list element and the WPS element.
constexpr size_t TailRoom = 2 + 4 + 2 * P2P_MAX_PREF_FREQS + 2 + 255;

// Who owns the group, as kept in the peer's GO state.
enum : int { GoUnknown = 0, GoLocal = 1, GoRemote = 2 };

const p2p_hooks &hooks(const p2p_module *p2p) {
    return p2p->cfg->hooks;
}

void *ctx(const p2p_module *p2p) {
    return p2p->cfg->cb_ctx;
}

// The hook is optional; without it nothing is reported.
void call_action_tx_done(p2p_module *p2p) {
    if (hooks(p2p).action_tx_done != nullptr) hooks(p2p).action_tx_done(ctx(p2p));
}

bool addr_eq(const uint8_t *a, const uint8_t *b) {
    return memcmp(a, b, 6) == 0;
}

// A failing random source yields 0. The random part of a retry delay then drops to nothing instead
// of failing the retry.
uint32_t random_u32() {
    uint32_t r = 0;
    if (os_get_random(reinterpret_cast<unsigned char *>(&r), sizeof(r)) != 0) return 0;
    return r;
}

// Frees a parsed message on every return path. It is constructed only after p2p_parse succeeded,
// so a failed parse never reaches it.
struct MsgGuard {
    p2p_message *msg;
    ~MsgGuard() { p2p_parse_free(msg); }
};

// The device capability sent in negotiation frames: client discoverability is announced
// only by a group's clients.
uint8_t frame_dev_capab(const p2p_module *p2p) {
    // Every other device capability bit is kept.
    return p2p->dev_capab & static_cast<uint8_t>(~P2P_DEV_CAPAB_CLIENT_DISCOVERABILITY);
}

// The group capability of a group this device would own with the peer.
uint8_t neg_group_capab(const p2p_module *p2p, const p2p_peer *peer) {
    // Persistent reconnect is offered only together with persistent group. Cross connection and
    // intra-BSS distribution follow the module's settings.
    uint8_t capab = 0;
    if (peer->flags & P2P_DEV_PREFER_PERSISTENT_GROUP) {
        capab |= P2P_GROUP_CAPAB_PERSISTENT_GROUP;
        if (peer->flags & P2P_DEV_PREFER_PERSISTENT_RECONN) capab |= P2P_GROUP_CAPAB_PERSISTENT_RECONN;
    }
    if (p2p->cross_connect) capab |= P2P_GROUP_CAPAB_CROSS_CONN;
    if (p2p->cfg->p2p_intra_bss) capab |= P2P_GROUP_CAPAB_INTRA_BSS_DIST;
    return capab;
}

// The peer's device password ID must name the method this device was authorised for:
// P2P_SC_SUCCESS, or the status to answer with.
// A response names the P2PS default PIN in its own words.
uint8_t check_pw_id(p2p_module *p2p, const p2p_peer *peer, const p2p_message &msg, bool response = false) {
    // A frame without the attribute is looked up as ID 0, like any other value.
    const uint16_t id = msg.dev_password_id_present ? msg.dev_password_id : 0;
    int method;
    // The mapping mirrors p2p_method_pw_id. The peer saying it used a user-specified PIN means
    // this device displays it, and a registrar-specified PIN means this device enters the peer's.
    switch (id) {
    case DEV_PW_USER_SPECIFIED:
        p2p_dbg(p2p, "Peer entered PIN on Keypad");
        method = P2P_WPS_PIN_DISPLAY;
        break;
    case DEV_PW_PUSHBUTTON:
        p2p_dbg(p2p, "Peer using pushbutton");
        method = P2P_WPS_PBC;
        break;
    case DEV_PW_REGISTRAR_SPECIFIED:
        p2p_dbg(p2p, "PIN from peer Display");
        method = P2P_WPS_PIN_KEYPAD;
        break;
    case DEV_PW_P2PS_DEFAULT:
        p2p_dbg(p2p, response ? "Peer using P2PS default pin" : "Peer using P2PS pin");
        method = P2P_WPS_P2PS;
        break;
    default:
        // NFC applies only when an out-of-band password ID was set for the peer and the frame
        // names exactly that ID.
        if (peer->oob_pw_id != 0 && id == peer->oob_pw_id) {
            p2p_dbg(p2p, "Peer using NFC");
            method = P2P_WPS_NFC;
            break;
        }
        p2p_dbg(p2p, "Unsupported Device Password ID %d", id);
        return P2P_SC_FAIL_INCOMPATIBLE_PROV_METHOD;
    }
    // The method derived from the frame must equal the one authorised for the peer. A pushbutton
    // request against a peer authorised for PIN display, for example, is answered with
    // incompatible provisioning method.
    if (peer->wps_method != method) {
        p2p_dbg(p2p, "We have wps_method=%s -> incompatible", p2p_wps_method_text(peer->wps_method));
        return P2P_SC_FAIL_INCOMPATIBLE_PROV_METHOD;
    }
    return P2P_SC_SUCCESS;
}

// A pending P2PS provisioning lets a negotiation with its default password ID in even
// before the glue authorised the peer.
bool p2ps_pw_id_pending(const p2p_module *p2p, const p2p_message &msg) {
    // With such a provisioning pending, a peer that the glue has not yet authorised may still
    // negotiate.
    return p2p->p2ps_prov != nullptr && (p2p->p2ps_prov->method & P2P_WPS_CONFIG_P2PS) &&
           msg.dev_password_id_present && msg.dev_password_id == DEV_PW_P2PS_DEFAULT;
}

// Owner decision: 1 this device, 0 the peer, -1 both insist (intent 15 on both sides).
int decide_owner(unsigned int own_intent, unsigned int peer_intent, unsigned int tie_breaker) {
    // Worked examples: own 7, peer 7 with tie-breaker 1 gives 0, so the peer owns the group. Own
    // 7, peer 7 with tie-breaker 0 gives 1. Own 15, peer 15 gives -1. Own 3, peer 10 gives 0.
    if (own_intent == peer_intent) {
        if (own_intent == 15) return -1;
        return tie_breaker ? 0 : 1;
    }
    return own_intent > peer_intent ? 1 : 0;
}

void set_persistent(p2p_peer *peer, int persistent_group) {
    // Both flags are cleared first, so 0 leaves neither set, 1 sets persistent group only, and 2
    // also sets persistent reconnect.
    peer->flags &= ~(P2P_DEV_PREFER_PERSISTENT_GROUP | P2P_DEV_PREFER_PERSISTENT_RECONN);
    if (persistent_group) {
        peer->flags |= P2P_DEV_PREFER_PERSISTENT_GROUP;
        if (persistent_group == 2) peer->flags |= P2P_DEV_PREFER_PERSISTENT_RECONN;
    }
}

int freq_of(uint8_t op_class, uint8_t channel) {
    return p2p_channel_to_freq(op_class, channel);
}

// A negotiation frame: the public action header, the attributes as P2P elements, and
// room for what follows them.
wpa_buf *frame_from_attrs(const p2p_module *p2p, uint8_t subtype, uint8_t dialog_token, const wpa_buf *attrs,
                          int vendor_slot) {
    // The buffer holds the header, the attributes packed into P2P elements, the preferred-channel
    // and WPS room, and the vendor elements configured for this frame type, so the later additions
    // fit.
    wpa_buf *buf = wpa_buf_alloc(8 + p2p_ies_room(attrs) + TailRoom + p2p_vendor_elems_len(p2p, vendor_slot));
    if (buf == nullptr) return nullptr;
    p2p_buf_add_pub_action_hdr(buf, subtype, dialog_token);
    p2p_buf_add_p2p_ies(buf, attrs);
    return buf;
}

// The channels a group owned by this device may use with the peer.
void go_channels(const p2p_module *p2p, const p2p_peer *peer, p2p_channels *res) {
    // Only a group this device will own also drops the frequencies on which it must not be group
    // owner.
    p2p_channels_intersect(&p2p->channels, &peer->channels, res);
    p2p_channels_remove_freqs(res, &p2p->no_go_freq);
}

wpa_buf *build_go_neg_request(p2p_module *p2p, p2p_peer *peer) {
    const p2p_module_config *cfg = p2p->cfg;
    p2p_dbg(p2p, "Building GO Negotiation Request");
    // The attributes are collected in a buffer of their own and then packed into P2P elements by
    // frame_from_attrs.
    wpa_buf *attrs = wpa_buf_alloc(AttrRoom);
    if (attrs == nullptr) return nullptr;
    p2p_buf_add_capability(attrs, frame_dev_capab(p2p), neg_group_capab(p2p, peer));
    // The intent byte carries the intent in its upper seven bits and the tie-breaker in bit 0. For
    // example, intent 7 with tie-breaker 1 is sent as 15.
    p2p_buf_add_go_intent(attrs, static_cast<uint8_t>(p2p->go_intent << 1 | (peer->tie_breaker & 1)));
    p2p_buf_add_config_timeout(attrs, p2p->go_timeout, p2p->client_timeout);
    p2p_buf_add_listen_channel(attrs, cfg->country, cfg->reg_class, cfg->channel);
    // Extended listen timing is sent only when an interval is configured.
    if (p2p->ext_listen_interval)
        p2p_buf_add_ext_listen_timing(attrs, static_cast<uint16_t>(p2p->ext_listen_period),
                                      static_cast<uint16_t>(p2p->ext_listen_interval));
    p2p_buf_add_intended_addr(attrs, p2p->intended_addr);
    // The request offers this device's whole channel list, since no owner is decided yet. The
    // peer's answer narrows it.
    p2p_buf_add_channel_list(attrs, cfg->country, &p2p->channels);
    p2p_buf_add_device_info(attrs, p2p, peer->wps_method);
    p2p_buf_add_operating_channel(attrs, cfg->country, p2p->op_reg_class, p2p->op_channel);
    wpa_buf *buf =
        frame_from_attrs(p2p, P2P_GO_NEG_REQ, peer->dialog_token, attrs, VENDOR_ELEM_P2P_GO_NEG_REQ);
    wpa_buf_free(attrs);
    if (buf == nullptr) return nullptr;
    if (p2p->num_pref_freq > 0) p2p_buf_add_pref_channel_list(buf, p2p->pref_freq_list, p2p->num_pref_freq);
    // The WPS element carries the password ID derived from the method authorised for the peer.
    if (p2p_build_wps_ie(p2p, buf, p2p_method_pw_id(peer), false) < 0) {
        p2p_dbg(p2p, "Failed to build WPS IE for GO Negotiation Request");
        wpa_buf_free(buf);
        return nullptr;
    }
    p2p_buf_add_vendor_elems(p2p, buf, VENDOR_ELEM_P2P_GO_NEG_REQ);
    return buf;
}

// role: who owns the group when the status is success (GoLocal or GoRemote), else
// GoUnknown; peer may be none for a request that named no usable device.
wpa_buf *build_go_neg_response(p2p_module *p2p, const p2p_peer *peer, uint8_t dialog_token, uint8_t status,
                               uint8_t tie_breaker, int role) {
    const p2p_module_config *cfg = p2p->cfg;
    p2p_dbg(p2p, "Building GO Negotiation Response");
    wpa_buf *attrs = wpa_buf_alloc(AttrRoom);
    if (attrs == nullptr) return nullptr;
    p2p_buf_add_status(attrs, status);
    // Group capability is announced only when this device will own the group; otherwise it is 0.
    p2p_buf_add_capability(attrs, frame_dev_capab(p2p), role == GoLocal ? neg_group_capab(p2p, peer) : 0);
    p2p_buf_add_go_intent(attrs, static_cast<uint8_t>(p2p->go_intent << 1 | tie_breaker));
    p2p_buf_add_config_timeout(attrs, p2p->go_timeout, p2p->client_timeout);
    // When the peer will own the group and this device has no preferred frequencies, the Operating
    // Channel attribute is left out.
    if (role == GoRemote && p2p->num_pref_freq == 0)
        p2p_dbg(p2p, "Omit Operating Channel attribute");
    else
        p2p_buf_add_operating_channel(attrs, cfg->country, p2p->op_reg_class, p2p->op_channel);
    p2p_buf_add_intended_addr(attrs, p2p->intended_addr);
    // As owner the list is narrowed to the channels usable with this peer. In every other case,
    // failures included, the full own list goes out.
    if (role == GoLocal) {
        p2p_channels res;
        go_channels(p2p, peer, &res);
        p2p_buf_add_channel_list(attrs, cfg->country, &res);
    } else {
        p2p_buf_add_channel_list(attrs, cfg->country, &p2p->channels);
    }
    // peer may be null here. The method then becomes -1, and p2p_method_pw_id below returns
    // DEV_PW_DEFAULT for a null peer.
    p2p_buf_add_device_info(attrs, p2p, peer != nullptr ? peer->wps_method : -1);
    // Group ID is this device's address followed by the SSID, sent only when this device owns the
    // group.
    if (role == GoLocal) p2p_buf_add_group_id(attrs, cfg->dev_addr, p2p->ssid, p2p->ssid_len);
    wpa_buf *buf = frame_from_attrs(p2p, P2P_GO_NEG_RESP, dialog_token, attrs, VENDOR_ELEM_P2P_GO_NEG_RESP);
    wpa_buf_free(attrs);
    if (buf == nullptr) return nullptr;
    if (p2p_build_wps_ie(p2p, buf, p2p_method_pw_id(peer), false) < 0) {
        p2p_dbg(p2p, "Failed to build WPS IE for GO Negotiation Response");
        wpa_buf_free(buf);
        return nullptr;
    }
    p2p_buf_add_vendor_elems(p2p, buf, VENDOR_ELEM_P2P_GO_NEG_RESP);
    return buf;
}

// resp_chan: the Operating Channel attribute of the response, or none.
wpa_buf *build_go_neg_confirm(p2p_module *p2p, const p2p_peer *peer, uint8_t status, int role,
                              const uint8_t *resp_chan) {
    const p2p_module_config *cfg = p2p->cfg;
    p2p_dbg(p2p, "Building GO Negotiation Confirm");
    wpa_buf *attrs = wpa_buf_alloc(AttrRoom);
    if (attrs == nullptr) return nullptr;
    p2p_buf_add_status(attrs, status);
    p2p_buf_add_capability(attrs, frame_dev_capab(p2p), role == GoLocal ? neg_group_capab(p2p, peer) : 0);
    // When the peer owns the group, its response's Operating Channel attribute is echoed. Its
    // first three bytes are the country, byte 3 the operating class and byte 4 the channel.
    if (role == GoLocal || resp_chan == nullptr)
        p2p_buf_add_operating_channel(attrs, cfg->country, p2p->op_reg_class, p2p->op_channel);
    else
        p2p_buf_add_operating_channel(attrs, reinterpret_cast<const char *>(resp_chan), resp_chan[3],
                                      resp_chan[4]);
    // A successful confirm lists the agreed channels; a failing one lists this device's whole set.
    if (status == P2P_SC_SUCCESS) {
        p2p_channels res;
        if (role == GoLocal)
            go_channels(p2p, peer, &res);
        else
            p2p_channels_intersect(&p2p->channels, &peer->channels, &res);
        p2p_buf_add_channel_list(attrs, cfg->country, &res);
    } else {
        p2p_buf_add_channel_list(attrs, cfg->country, &p2p->channels);
    }
    if (role == GoLocal) p2p_buf_add_group_id(attrs, cfg->dev_addr, p2p->ssid, p2p->ssid_len);
    wpa_buf *buf =
        frame_from_attrs(p2p, P2P_GO_NEG_CONF, peer->dialog_token, attrs, VENDOR_ELEM_P2P_GO_NEG_CONF);
    wpa_buf_free(attrs);
    if (buf != nullptr) p2p_buf_add_vendor_elems(p2p, buf, VENDOR_ELEM_P2P_GO_NEG_CONF);
    return buf;
}

// Fires WaitPeerReadySec after the peer reported it was not ready. The negotiation ends with
// status -1.
void wait_peer_timeout(void *eloop_ctx, void *) {
    p2p_module *p2p = static_cast<p2p_module *>(eloop_ctx);
    p2p_dbg(p2p, "Timeout on waiting peer to become ready for GO Negotiation");
    p2p_go_neg_failed(p2p, -1);
}

// The negotiation peer was seen probing: ask it again at once.
void go_neg_start(void *eloop_ctx, void *) {
    // Scheduled with zero delay by p2p_go_neg_peer_seen. It does nothing when the negotiation
    // ended in between.
    p2p_module *p2p = static_cast<p2p_module *>(eloop_ctx);
    if (p2p->go_neg_peer == nullptr) return;
    // A pending listen is dropped and the driver told to stop listening, so the request can go out
    // now.
    if (p2p->pending_listen_freq) {
        p2p_dbg(p2p, "Clear pending_listen_freq for p2p_go_neg_start");
        p2p->pending_listen_freq = 0;
    }
    if (hooks(p2p).stop_listen != nullptr) hooks(p2p).stop_listen(ctx(p2p));
    p2p->go_neg_peer->status = P2P_SC_SUCCESS;
    // A timeout set earlier must not end this attempt before it had its chance.
    p2p_set_timeout(p2p, 0, 500000);
    p2p_send_go_neg_request(p2p, p2p->go_neg_peer);
}

// The checks and the decision on a received request: the status to answer with. *reply
// is cleared when no answer goes out; *devp and *gop name the peer and who owns the
// group.
uint8_t process_go_neg_request(p2p_module *p2p, const uint8_t *sa, const p2p_message &msg, int rx_freq,
                               p2p_peer **devp, int *gop, bool *reply) {
    // Missing Capability, GO Intent or Configuration Timeout is only logged at this point. A
    // missing intent is refused further down, after the readiness checks.
    if (msg.capability == nullptr)
        p2p_dbg(p2p, "Mandatory Capability attribute missing from GO Negotiation Request");
    if (msg.go_intent == nullptr)
        p2p_dbg(p2p, "Mandatory GO Intent attribute missing from GO Negotiation Request");
    if (msg.config_timeout == nullptr)
        p2p_dbg(p2p, "Mandatory Configuration Timeout attribute missing from GO Negotiation Request");
    if (msg.listen_channel == nullptr) {
        p2p_dbg(p2p, "No Listen Channel attribute received");
        return P2P_SC_FAIL_INVALID_PARAMS;
    }
    if (msg.operating_channel == nullptr) {
        p2p_dbg(p2p, "No Operating Channel attribute received");
        return P2P_SC_FAIL_INVALID_PARAMS;
    }
    if (msg.channel_list == nullptr) {
        p2p_dbg(p2p, "No Channel List attribute received");
        return P2P_SC_FAIL_INVALID_PARAMS;
    }
    if (msg.intended_addr == nullptr) {
        p2p_dbg(p2p, "No Intended P2P Interface Address attribute received");
        return P2P_SC_FAIL_INVALID_PARAMS;
    }
    if (msg.p2p_device_info == nullptr || msg.p2p_device_addr == nullptr) {
        p2p_dbg(p2p, "No P2P Device Info attribute received");
        return P2P_SC_FAIL_INVALID_PARAMS;
    }
    // The P2P Device Address attribute must match the frame's sender.
    if (!addr_eq(msg.p2p_device_addr, sa)) {
        p2p_dbg(p2p, "Unexpected GO Negotiation Request SA=" MACSTR " != dev_addr=" MACSTR, MAC_ARGS(sa),
                MAC_ARGS(msg.p2p_device_addr));
        return P2P_SC_FAIL_INVALID_PARAMS;
    }
    if (msg.status != nullptr && *msg.status != P2P_SC_SUCCESS) {
        p2p_dbg(p2p, "Unexpected Status attribute (%d) in GO Negotiation Request", *msg.status);
        // Only a rejection by the user, from the peer of our own running negotiation, ends that
        // negotiation without an answer. Any other status value is answered with invalid
        // parameters.
        if (p2p->go_neg_peer != nullptr && addr_eq(p2p->go_neg_peer->info.p2p_device_addr, sa) &&
            *msg.status == P2P_SC_FAIL_REJECTED_BY_USER) {
            // The peer's user refused our negotiation.
            call_action_tx_done(p2p);
            p2p_go_neg_failed(p2p, P2P_SC_FAIL_REJECTED_BY_USER);
            *reply = false;
            return P2P_SC_FAIL_REJECTED_BY_USER;
        }
        return P2P_SC_FAIL_INVALID_PARAMS;
    }

    // An unknown sender, one seen only in probe requests, or one not yet reported gets its entry
    // built from this request. A known peer without listen or operating frequency is updated, its
    // listen frequency taken from bytes 3 and 4 of the Listen Channel attribute.
    p2p_peer *dev = p2p_peer_get(p2p, sa);
    if (dev == nullptr || (dev->flags & P2P_DEV_PROBE_REQ_ONLY) || !(dev->flags & P2P_DEV_REPORTED)) {
        p2p_peer_from_go_neg_request(p2p, sa, &msg);
        dev = p2p_peer_get(p2p, sa);
    } else if (dev->listen_freq <= 0 && dev->oper_freq <= 0) {
        p2p_dbg(p2p, "Update peer " MACSTR " based on GO Neg Req since listen/oper freq not known",
                MAC_ARGS(sa));
        p2p_peer_update_info(p2p, dev, 0, &msg, false);
        const int lfreq = freq_of(msg.listen_channel[3], msg.listen_channel[4]);
        if (lfreq > 0) dev->listen_freq = lfreq;
    }
    *devp = dev;
    // Without a peer entry the response is built with a null peer.
    if (dev == nullptr) return P2P_SC_FAIL_INFO_CURRENTLY_UNAVAILABLE;
    // The awaited peer has started its own negotiation, so the wait for it ends.
    if (dev == p2p->go_neg_peer) eloop_cancel_timeout(wait_peer_timeout, p2p, nullptr);

    if (dev->flags & P2P_DEV_USER_REJECTED) {
        p2p_dbg(p2p, "User has rejected this peer");
        return P2P_SC_FAIL_REJECTED_BY_USER;
    }
    // The glue is told of the request with the peer's intent (byte shifted right by one), and the
    // peer hears "information currently unavailable". It can ask again once this device is
    // authorised.
    if (dev->wps_method == P2P_WPS_NOT_READY && !p2ps_pw_id_pending(p2p, msg)) {
        p2p_dbg(p2p, "Not ready for GO negotiation with " MACSTR, MAC_ARGS(sa));
        if (hooks(p2p).go_neg_request != nullptr)
            hooks(p2p).go_neg_request(ctx(p2p), sa, msg.dev_password_id,
                                      msg.go_intent != nullptr ? static_cast<uint8_t>(*msg.go_intent >> 1)
                                                               : 0);
        return P2P_SC_FAIL_INFO_CURRENTLY_UNAVAILABLE;
    }
    // A negotiation started by the peer restores the configured channels unless the authorisation
    // forced a frequency.
    if (p2p->go_neg_peer == nullptr) {
        p2p_dbg(p2p, "Starting GO Negotiation with previously authorized peer");
        if (!(dev->flags & P2P_DEV_FORCE_FREQ)) {
            p2p_dbg(p2p, "Use default channel settings");
            p2p->op_reg_class = p2p->cfg->op_reg_class;
            p2p->op_channel = p2p->cfg->op_channel;
            p2p->channels = p2p->cfg->channels;
        } else {
            p2p_dbg(p2p, "Use previously configured forced channel settings");
        }
    } else if (p2p->go_neg_peer != dev) {
        p2p_dbg(p2p, "Already in Group Formation with another peer");
        return P2P_SC_FAIL_UNABLE_TO_ACCOMMODATE;
    }
    // The peer is known to be ready now.
    dev->flags &= ~P2P_DEV_NOT_YET_READY;

    if (msg.go_intent == nullptr) {
        p2p_dbg(p2p, "No GO Intent attribute received");
        return P2P_SC_FAIL_INVALID_PARAMS;
    }
    // Examples: byte 31 gives intent 15 with tie-breaker 1. Byte 33 gives intent 16 and is
    // refused.
    const unsigned int peer_intent = *msg.go_intent >> 1;
    if (peer_intent > 15) {
        p2p_dbg(p2p, "Invalid GO Intent value (%u) received", peer_intent);
        return P2P_SC_FAIL_INVALID_PARAMS;
    }

    // Crossing requests: when both sent one, the device with the higher address answers
    // and the other waits for that answer.
    if (dev->go_neg_req_sent && memcmp(sa, p2p->cfg->dev_addr, 6) > 0) {
        p2p_dbg(p2p, "Do not reply since peer has higher address and GO Neg Request already sent");
        *reply = false;
        // Returning before the caller stores dev->status leaves the peer's entry as it was, and
        // the request already sent carries on the negotiation.
        return P2P_SC_SUCCESS;
    }
    // The peer said it would wait for this device to start a negotiation. The request already out
    // serves that purpose, so no answer is sent.
    if (dev->go_neg_req_sent && (dev->flags & P2P_DEV_PEER_WAITING_RESPONSE)) {
        p2p_dbg(p2p, "Do not reply since peer is waiting for us to start a new GO Negotiation and GO Neg "
                     "Request already sent");
        *reply = false;
        return P2P_SC_SUCCESS;
    }

    // Bit 0 of the requester's intent byte breaks ties. When it is set, the requester owns the
    // group on equal intents.
    const int go = decide_owner(p2p->go_intent, peer_intent, *msg.go_intent & 1);
    if (go < 0) {
        p2p_dbg(p2p, "Incompatible GO Intent");
        return P2P_SC_FAIL_BOTH_GO_INTENT_15;
    }
    // p2p_peer_channels records the peer's channel list and fails when nothing is shared with this
    // device.
    if (p2p_peer_channels(p2p, dev, msg.channel_list, msg.channel_list_len) < 0) {
        p2p_dbg(p2p, "No common channels found");
        return P2P_SC_FAIL_NO_COMMON_CHANNELS;
    }
    uint8_t status = check_pw_id(p2p, dev, msg);
    if (status != P2P_SC_SUCCESS) return status;
    // Only a device that will own the group checks the operating channel it will use with this
    // peer.
    if (go) {
        p2p_go_neg_check_channel(p2p, dev, &status);
        if (status != P2P_SC_SUCCESS) return status;
    }
    dev->go_state = go ? GoLocal : GoRemote;
    // An operating channel that maps to no frequency leaves the peer's operating frequency at 0.
    const int oper_freq = freq_of(msg.operating_channel[3], msg.operating_channel[4]);
    dev->oper_freq = oper_freq > 0 ? oper_freq : 0;
    p2p_dbg(p2p, "Peer operating channel preference: %d MHz", oper_freq);
    p2p_check_pref_freqs(p2p, go, dev, &msg);
    if (msg.config_timeout != nullptr) {
        dev->go_timeout = msg.config_timeout[0];
        dev->client_timeout = msg.config_timeout[1];
    }
    p2p_dbg(p2p, "GO Negotiation with " MACSTR, MAC_ARGS(sa));
    // A running find or listen stops on the frequency where the request arrived.
    if (p2p->state != P2P_IDLE) p2p_stop_find_for_freq(p2p, rx_freq);
    p2p_set_state(p2p, P2P_GO_NEG);
    p2p_clear_timeout(p2p);
    // The response must echo the request's dialog token.
    dev->dialog_token = msg.dialog_token;
    memcpy(dev->intended_addr, msg.intended_addr, 6);
    // The sender becomes the negotiation peer that the response, confirmation and timeouts refer
    // to.
    p2p->go_neg_peer = dev;
    eloop_cancel_timeout(wait_peer_timeout, p2p, nullptr);
    *gop = go;
    return P2P_SC_SUCCESS;
}

// The checks and the decision on a response to this device's request: the status of the
// confirmation.
uint8_t process_go_neg_response(p2p_module *p2p, p2p_peer *dev, const p2p_message &msg, int *gop) {
    if (msg.capability == nullptr)
        p2p_dbg(p2p, "Mandatory Capability attribute missing from GO Negotiation Response");
    if (msg.p2p_device_info == nullptr)
        p2p_dbg(p2p, "Mandatory P2P Device Info attribute missing from GO Negotiation Response");
    if (msg.intended_addr == nullptr) {
        p2p_dbg(p2p, "No Intended P2P Interface Address attribute received");
        return P2P_SC_FAIL_INVALID_PARAMS;
    }
    if (msg.go_intent == nullptr) {
        p2p_dbg(p2p, "No GO Intent attribute received");
        return P2P_SC_FAIL_INVALID_PARAMS;
    }
    const unsigned int peer_intent = *msg.go_intent >> 1;
    if (peer_intent > 15) {
        p2p_dbg(p2p, "Invalid GO Intent value (%u) received", peer_intent);
        return P2P_SC_FAIL_INVALID_PARAMS;
    }
    const int go = decide_owner(p2p->go_intent, peer_intent, *msg.go_intent & 1);
    if (go < 0) {
        p2p_dbg(p2p, "Incompatible GO Intent");
        return P2P_SC_FAIL_INCOMPATIBLE_PARAMS;
    }
    *gop = go;
    // When the peer owns the group, its Group ID gives the SSID: the bytes after the 6-byte device
    // address.
    if (!go) {
        if (msg.group_id == nullptr) {
            p2p_dbg(p2p, "Mandatory P2P Group ID attribute missing from GO Negotiation Response");
            return P2P_SC_FAIL_INVALID_PARAMS;
        }
        p2p->ssid_len = msg.group_id_len - 6;
        memcpy(p2p->ssid, msg.group_id + 6, p2p->ssid_len);
    }
    if (msg.config_timeout != nullptr) {
        dev->go_timeout = msg.config_timeout[0];
        dev->client_timeout = msg.config_timeout[1];
    } else {
        p2p_dbg(p2p, "Mandatory Configuration Timeout attribute missing from GO Negotiation Response");
    }
    // The stored P2P attributes of the peer are replaced by a copy of those in this response.
    wpa_buf_free(dev->info.p2p_attrs);
    dev->info.p2p_attrs = msg.p2p_attributes != nullptr ? wpa_buf_dup(msg.p2p_attributes) : nullptr;
    // The Operating Channel is required only from a peer that will own the group.
    if (!go && msg.operating_channel == nullptr) {
        p2p_dbg(p2p, "No Operating Channel attribute received");
        return P2P_SC_FAIL_INVALID_PARAMS;
    }
    if (msg.channel_list == nullptr) {
        p2p_dbg(p2p, "No Channel List attribute received");
        return P2P_SC_FAIL_INVALID_PARAMS;
    }
    if (p2p_peer_channels(p2p, dev, msg.channel_list, msg.channel_list_len) < 0) {
        p2p_dbg(p2p, "No common channels found");
        return P2P_SC_FAIL_NO_COMMON_CHANNELS;
    }
    if (msg.operating_channel != nullptr) {
        const int freq = freq_of(msg.operating_channel[3], msg.operating_channel[4]);
        dev->oper_freq = freq > 0 ? freq : 0;
        p2p_dbg(p2p, "Peer operating channel preference: %d MHz", freq);
    } else {
        dev->oper_freq = 0;
    }
    // The response flag changes only the logged text for the P2PS default PIN.
    uint8_t status = check_pw_id(p2p, dev, msg, true);
    if (status != P2P_SC_SUCCESS) return status;
    // Preferred frequencies are weighed here only when this device owns the group, unlike in a
    // received request.
    if (go) {
        p2p_go_neg_check_channel(p2p, dev, &status);
        if (status != P2P_SC_SUCCESS) return status;
        p2p_check_pref_freqs(p2p, go, dev, &msg);
    }
    // With this status the confirmation is sent, and p2p_go_neg_tx_status finishes the negotiation
    // on its TX status.
    p2p_set_state(p2p, P2P_GO_NEG);
    p2p_clear_timeout(p2p);
    p2p_dbg(p2p, "GO Negotiation with " MACSTR, MAC_ARGS(dev->info.p2p_device_addr));
    memcpy(dev->intended_addr, msg.intended_addr, 6);
    return P2P_SC_SUCCESS;
}

} // namespace

// An out-of-band ID always wins. Otherwise the method maps to the ID the peer expects; for
// example, PIN display here is registrar-specified for the peer.
uint16_t p2p_method_pw_id(const p2p_peer *peer) {
    if (peer == nullptr) return DEV_PW_DEFAULT;
    if (peer->oob_pw_id != 0) return peer->oob_pw_id;
    switch (peer->wps_method) {
    case P2P_WPS_PIN_DISPLAY:
        return DEV_PW_REGISTRAR_SPECIFIED;
    case P2P_WPS_PIN_KEYPAD:
        return DEV_PW_USER_SPECIFIED;
    case P2P_WPS_PBC:
        return DEV_PW_PUSHBUTTON;
    case P2P_WPS_NFC:
        return DEV_PW_NFC_CONNECTION_HANDOVER;
    case P2P_WPS_P2PS:
        return DEV_PW_P2PS_DEFAULT;
    default:
        return DEV_PW_DEFAULT;
    }
}

int p2p_connect(p2p_module *p2p, const uint8_t *peer_addr, int wps_method, int go_intent,
                const uint8_t *own_interface_addr, unsigned int force_freq, int persistent_group,
                const uint8_t *force_ssid, size_t force_ssid_len, int pd_before_go_neg,
                unsigned int pref_freq, uint16_t oob_pw_id) {
    // Without an own interface address, an all-zero intended address is used and logged.
    static const uint8_t zero[6] = {};
    const uint8_t *ifaddr = own_interface_addr != nullptr ? own_interface_addr : zero;
    p2p_dbg(p2p,
            "Request to start group negotiation - peer=" MACSTR
            "  GO Intent=%d  Intended Interface Address=" MACSTR
            " wps_method=%d persistent_group=%d pd_before_go_neg=%d oob_pw_id=%u",
            MAC_ARGS(peer_addr), go_intent, MAC_ARGS(ifaddr), wps_method, persistent_group, pd_before_go_neg,
            oob_pw_id);
    p2p_peer *peer = p2p_peer_get(p2p, peer_addr);
    if (peer == nullptr || (peer->flags & P2P_DEV_PROBE_REQ_ONLY)) {
        p2p_dbg(p2p, "Cannot connect to unknown P2P Device " MACSTR, MAC_ARGS(peer_addr));
        return -1;
    }
    // The intent must lie in 0..15 and a forced SSID must fit the module's buffer.
    if (go_intent < 0 || go_intent > 15 || force_ssid_len > sizeof(p2p->ssid)) return -1;
    if (p2p_prepare_channel(p2p, peer, force_freq, pref_freq, go_intent == 15) < 0) return -1;
    // A peer seen only as a group client can be reached only through client discoverability. That
    // needs its capability bit and a known operating frequency, which is where its group runs.
    if (peer->flags & P2P_DEV_GROUP_CLIENT_ONLY) {
        if (!(peer->info.dev_capab & P2P_DEV_CAPAB_CLIENT_DISCOVERABILITY)) {
            p2p_dbg(p2p, "Cannot connect to P2P Device " MACSTR " that is in a group and is not discoverable",
                    MAC_ARGS(peer_addr));
            return -1;
        }
        if (peer->oper_freq <= 0) {
            p2p_dbg(p2p, "Cannot connect to P2P Device " MACSTR " with incomplete information",
                    MAC_ARGS(peer_addr));
            return -1;
        }
    }

    // A previous forced SSID never carries over into this negotiation.
    p2p->ssid_set = 0;
    if (force_ssid != nullptr) {
        // Re-invoking a persistent group keeps its SSID.
        memcpy(p2p->ssid, force_ssid, force_ssid_len);
        p2p->ssid_len = force_ssid_len;
        p2p->ssid_set = 1;
    }
    const uint32_t neg_flags = P2P_DEV_NOT_YET_READY | P2P_DEV_USER_REJECTED | P2P_DEV_WAIT_GO_NEG_RESPONSE |
                               P2P_DEV_WAIT_GO_NEG_CONFIRM;
    // With provision discovery first, the dialog token and tie-breaker stay as they are.
    if (pd_before_go_neg) {
        peer->flags &= ~neg_flags;
        peer->flags |= P2P_DEV_PD_BEFORE_GO_NEG;
    } else {
        peer->flags &= ~(neg_flags | P2P_DEV_PD_BEFORE_GO_NEG);
        // A new dialog token and the next tie-breaker bit for every new negotiation.
        peer->dialog_token = peer->dialog_token >= 255 ? 1 : static_cast<uint8_t>(peer->dialog_token + 1);
        peer->tie_breaker = p2p->next_tie_breaker;
        // The tie-breaker alternates between 0 and 1 with each new negotiation.
        p2p->next_tie_breaker = !p2p->next_tie_breaker;
    }
    // A new attempt starts its request count and owner decision afresh.
    peer->connect_reqs = 0;
    peer->go_neg_req_sent = 0;
    peer->go_state = GoUnknown;
    set_persistent(peer, persistent_group);
    p2p->go_intent = static_cast<uint8_t>(go_intent);
    memcpy(p2p->intended_addr, ifaddr, 6);

    // A running find stops, and a frame that waited for a scan is dropped, before the negotiation
    // takes over.
    if (p2p->state != P2P_IDLE) p2p_stop_find(p2p);
    if (p2p->after_scan_tx != nullptr) {
        p2p_dbg(p2p, "Dropped previous pending Action frame TX that was waiting for p2p_scan completion");
        p2p_clear_after_scan_tx(p2p);
    }
    peer->wps_method = wps_method;
    peer->oob_pw_id = oob_pw_id;
    peer->status = P2P_SC_SUCCESS;

    // While a P2P scan runs, the request is postponed. The peer's address is kept for when the
    // scan completes; 0 is returned as if sent.
    if (p2p->p2p_scan_running) {
        p2p_dbg(p2p, "p2p_scan running - delay connect send");
        p2p->start_after_scan = P2P_AFTER_SCAN_CONNECT;
        memcpy(p2p->after_scan_peer, peer_addr, 6);
        return 0;
    }
    return p2p_send_go_neg_request(p2p, peer);
}

// Prepares the same state as p2p_connect without sending anything. A later request from this peer
// then passes the readiness check in process_go_neg_request. Dialog token and tie-breaker are left
// unchanged, and a peer seen only in probe requests is accepted.
int p2p_authorize(p2p_module *p2p, const uint8_t *peer_addr, int wps_method, int go_intent,
                  const uint8_t *own_interface_addr, unsigned int force_freq, int persistent_group,
                  const uint8_t *force_ssid, size_t force_ssid_len, unsigned int pref_freq,
                  uint16_t oob_pw_id) {
    static const uint8_t zero[6] = {};
    const uint8_t *ifaddr = own_interface_addr != nullptr ? own_interface_addr : zero;
    p2p_dbg(p2p,
            "Request to authorize group negotiation - peer=" MACSTR
            "  GO Intent=%d  Intended Interface Address=" MACSTR
            " wps_method=%d  persistent_group=%d oob_pw_id=%u",
            MAC_ARGS(peer_addr), go_intent, MAC_ARGS(ifaddr), wps_method, persistent_group, oob_pw_id);
    p2p_peer *peer = p2p_peer_get(p2p, peer_addr);
    if (peer == nullptr) {
        p2p_dbg(p2p, "Cannot authorize unknown P2P Device " MACSTR, MAC_ARGS(peer_addr));
        return -1;
    }
    if (go_intent < 0 || go_intent > 15 || force_ssid_len > sizeof(p2p->ssid)) return -1;
    if (p2p_prepare_channel(p2p, peer, force_freq, pref_freq, go_intent == 15) < 0) return -1;
    p2p->ssid_set = 0;
    if (force_ssid != nullptr) {
        memcpy(p2p->ssid, force_ssid, force_ssid_len);
        p2p->ssid_len = force_ssid_len;
        p2p->ssid_set = 1;
    }
    peer->flags &= ~(P2P_DEV_NOT_YET_READY | P2P_DEV_USER_REJECTED);
    peer->go_neg_req_sent = 0;
    peer->go_state = GoUnknown;
    set_persistent(peer, persistent_group);
    p2p->go_intent = static_cast<uint8_t>(go_intent);
    memcpy(p2p->intended_addr, ifaddr, 6);
    peer->wps_method = wps_method;
    peer->oob_pw_id = oob_pw_id;
    peer->status = P2P_SC_SUCCESS;
    return 0;
}

// Resetting the method to not ready makes later requests from this peer be answered with
// "information currently unavailable". A frame to it still waiting for a scan is dropped.
int p2p_unauthorize(p2p_module *p2p, const uint8_t *addr) {
    p2p_dbg(p2p, "Unauthorizing " MACSTR, MAC_ARGS(addr));
    p2p_peer *peer = p2p_peer_get(p2p, addr);
    if (peer == nullptr) {
        p2p_dbg(p2p, "Peer " MACSTR " unknown", MAC_ARGS(addr));
        return -1;
    }
    if (p2p->go_neg_peer == peer) {
        eloop_cancel_timeout(wait_peer_timeout, p2p, nullptr);
        p2p->go_neg_peer = nullptr;
    }
    peer->wps_method = P2P_WPS_NOT_READY;
    peer->oob_pw_id = 0;
    peer->flags &= ~(P2P_DEV_WAIT_GO_NEG_RESPONSE | P2P_DEV_WAIT_GO_NEG_CONFIRM);
    if (p2p->after_scan_tx != nullptr && addr_eq(p2p->after_scan_tx->dst, addr)) {
        p2p_dbg(p2p, "Unauthorize pending GO Neg peer " MACSTR, MAC_ARGS(addr));
        p2p_clear_after_scan_tx(p2p);
    }
    return 0;
}

int p2p_send_go_neg_request(p2p_module *p2p, p2p_peer *peer) {
    const uint8_t *addr = peer->info.p2p_device_addr;
    // The PD-before-negotiation mapping is the mirror of the method: when this device displays a
    // PIN, it offers keypad entry to the peer. Methods without a mapping fail the send.
    if (peer->flags & P2P_DEV_PD_BEFORE_GO_NEG) {
        // Some peers only accept a negotiation after a provision discovery.
        p2p_dbg(p2p, "Use PD-before-GO-Neg workaround for " MACSTR, MAC_ARGS(addr));
        uint16_t method;
        switch (peer->wps_method) {
        case P2P_WPS_PIN_DISPLAY:
            method = P2P_WPS_CONFIG_KEYPAD;
            break;
        case P2P_WPS_PIN_KEYPAD:
            method = P2P_WPS_CONFIG_DISPLAY;
            break;
        case P2P_WPS_PBC:
            method = P2P_WPS_CONFIG_PUSHBUTTON;
            break;
        case P2P_WPS_P2PS:
            method = P2P_WPS_CONFIG_P2PS;
            break;
        default:
            return -1;
        }
        return p2p_prov_disc_request(p2p, addr, nullptr, method, 0, 0, 1);
    }
    // Worked example: without an out-of-band frequency, a peer with listen 2412 and operating 5180
    // is asked on 2412. With neither known the send fails.
    int freq = peer->oob_go_neg_freq > 0 ? peer->oob_go_neg_freq
               : peer->listen_freq > 0   ? peer->listen_freq
                                         : peer->oper_freq;
    if (freq <= 0) {
        p2p_dbg(p2p,
                "No Listen/Operating frequency known for the peer " MACSTR " to send GO Negotiation Request",
                MAC_ARGS(addr));
        return -1;
    }
    wpa_buf *req = build_go_neg_request(p2p, peer);
    if (req == nullptr) return -1;
    p2p_dbg(p2p, "Sending GO Negotiation Request");
    // State and pending action are set before the send, so a TX status reported from inside it is
    // matched to this request.
    p2p_set_state(p2p, P2P_CONNECT);
    p2p->pending_action_state = P2P_PENDING_GO_NEG_REQUEST;
    p2p->go_neg_peer = peer;
    eloop_cancel_timeout(wait_peer_timeout, p2p, nullptr);
    peer->flags |= P2P_DEV_WAIT_GO_NEG_RESPONSE;
    peer->connect_reqs++;
    // Counted before the frame leaves so that a TX status reported from inside the send
    // finds it.
    peer->go_neg_req_sent++;
    // A failed send still returns 0; the next state timeout tries again.
    if (p2p_send_action(p2p, static_cast<unsigned int>(freq), addr, p2p->cfg->dev_addr, addr,
                        wpa_buf_head(req), wpa_buf_len(req), 500) < 0) {
        p2p_dbg(p2p, "Failed to send Action frame");
        peer->go_neg_req_sent--;
        // The state timeout goes on with the next attempt.
        p2p_set_timeout(p2p, 0, 0);
    }
    wpa_buf_free(req);
    return 0;
}

void p2p_rx_go_neg_request(p2p_module *p2p, const uint8_t *sa, const uint8_t *data, size_t len, int rx_freq) {
    p2p_dbg(p2p, "Received GO Negotiation Request from " MACSTR "(freq=%d)", MAC_ARGS(sa), rx_freq);
    p2p_message msg;
    if (p2p_parse(data, len, &msg) != 0) return;
    MsgGuard guard{&msg};

    p2p_peer *dev = nullptr;
    int go = 0;
    bool reply = true;
    const uint8_t status = process_go_neg_request(p2p, sa, msg, rx_freq, &dev, &go, &reply);
    // No answer at all, not even a failure status.
    if (!reply) return;
    // The status is kept for the TX status of a failing response, which ends the negotiation or
    // marks the peer as waiting.
    if (dev != nullptr) dev->status = status;

    // The response carries the opposite tie-breaker bit, so both ends reach the same owner. A
    // request bit of 1 makes this side pick the peer, and the answer bit of 0 makes the peer pick
    // itself.
    const uint8_t tie_breaker = msg.go_intent != nullptr ? !(*msg.go_intent & 1) : 0;
    const int role = status == P2P_SC_SUCCESS ? (go ? GoLocal : GoRemote) : GoUnknown;
    wpa_buf *resp = build_go_neg_response(p2p, dev, msg.dialog_token, status, tie_breaker, role);
    if (resp == nullptr) return;
    // Without a known receive frequency, the answer goes out on this device's configured listen
    // channel.
    const int freq = rx_freq > 0 ? rx_freq : freq_of(p2p->cfg->reg_class, p2p->cfg->channel);
    if (freq < 0) {
        p2p_dbg(p2p, "Unknown regulatory class/channel");
        wpa_buf_free(resp);
        return;
    }
    p2p_dbg(p2p, "Sending GO Negotiation Response");
    // A successful answer is followed by a wait for the peer's Confirm.
    if (status == P2P_SC_SUCCESS) {
        p2p->pending_action_state = P2P_PENDING_GO_NEG_RESPONSE;
        dev->flags |= P2P_DEV_WAIT_GO_NEG_CONFIRM;
        // The peer with the lower address waits for this answer; a response to our own
        // request that still crosses it is ignored.
        if (memcmp(sa, p2p->cfg->dev_addr, 6) < 0) dev->flags &= ~P2P_DEV_WAIT_GO_NEG_RESPONSE;
    } else {
        p2p->pending_action_state = P2P_PENDING_GO_NEG_RESPONSE_FAILURE;
    }
    if (p2p_send_action(p2p, static_cast<unsigned int>(freq), sa, p2p->cfg->dev_addr, p2p->cfg->dev_addr,
                        wpa_buf_head(resp), wpa_buf_len(resp), 100) < 0)
        p2p_dbg(p2p, "Failed to send Action frame");
    wpa_buf_free(resp);
}

// Only the current negotiation peer, with a method authorised, is answered. Responses from others
// are dropped before parsing.
void p2p_rx_go_neg_response(p2p_module *p2p, const uint8_t *sa, const uint8_t *data, size_t len,
                            int rx_freq) {
    p2p_dbg(p2p, "Received GO Negotiation Response from " MACSTR " (freq=%d)", MAC_ARGS(sa), rx_freq);
    p2p_peer *dev = p2p_peer_get(p2p, sa);
    if (dev == nullptr || dev->wps_method == P2P_WPS_NOT_READY || dev != p2p->go_neg_peer) {
        p2p_dbg(p2p, "Not ready for GO negotiation with " MACSTR, MAC_ARGS(sa));
        return;
    }
    p2p_message msg;
    if (p2p_parse(data, len, &msg) != 0) return;
    MsgGuard guard{&msg};
    // The waiting flag is cleared before the token check. A response with a wrong token still ends
    // the wait, and later responses are ignored.
    if (!(dev->flags & P2P_DEV_WAIT_GO_NEG_RESPONSE)) {
        p2p_dbg(p2p, "Was not expecting GO Negotiation Response - ignore");
        return;
    }
    dev->flags &= ~P2P_DEV_WAIT_GO_NEG_RESPONSE;
    if (msg.dialog_token != dev->dialog_token) {
        p2p_dbg(p2p, "Unexpected Dialog Token %u (expected %u)", msg.dialog_token, dev->dialog_token);
        return;
    }

    uint8_t status;
    int go = 0;
    if (msg.status == nullptr) {
        p2p_dbg(p2p, "No Status attribute received");
        status = P2P_SC_FAIL_INVALID_PARAMS;
    } else if (*msg.status != P2P_SC_SUCCESS) {
        p2p_dbg(p2p, "GO Negotiation rejected: status %d", *msg.status);
        // The request count goes back to 0 after any rejection, so crossing-request checks no
        // longer see a request of ours.
        dev->go_neg_req_sent = 0;
        if (*msg.status == P2P_SC_FAIL_INFO_CURRENTLY_UNAVAILABLE) {
            // The peer's user has not decided yet: listen and wait for its own request.
            p2p_dbg(p2p, "Wait for the peer to become ready for GO Negotiation");
            dev->flags |= P2P_DEV_NOT_YET_READY;
            eloop_cancel_timeout(wait_peer_timeout, p2p, nullptr);
            // Any earlier wait is replaced by a fresh 120-second wait.
            eloop_register_timeout(WaitPeerReadySec, 0, wait_peer_timeout, p2p, nullptr);
            // Listening for the peer's connect goes on when this device was already in
            // connect-listen; otherwise it waits idle.
            if (p2p->state == P2P_CONNECT_LISTEN)
                p2p_set_state(p2p, P2P_WAIT_PEER_CONNECT);
            else
                p2p_set_state(p2p, P2P_WAIT_PEER_IDLE);
            p2p_set_timeout(p2p, 0, 0);
        } else {
            p2p_dbg(p2p, "Stop GO Negotiation attempt");
            p2p_go_neg_failed(p2p, *msg.status);
        }
        call_action_tx_done(p2p);
        return;
    } else {
        status = process_go_neg_response(p2p, dev, msg, &go);
    }

    const int role = status == P2P_SC_SUCCESS ? (go ? GoLocal : GoRemote) : GoUnknown;
    // A confirm goes out even with a failure status so the peer learns the outcome. It is kept in
    // the peer entry for resends.
    wpa_buf *conf = build_go_neg_confirm(p2p, dev, status, role, msg.operating_channel);
    wpa_buf_free(dev->go_neg_conf);
    dev->go_neg_conf = conf;
    // Without a confirm frame the negotiation cannot go on and is failed.
    if (conf == nullptr) {
        p2p_go_neg_failed(p2p, -1);
        return;
    }
    p2p_dbg(p2p, "Sending GO Negotiation Confirm");
    if (status == P2P_SC_SUCCESS) {
        p2p->pending_action_state = P2P_PENDING_GO_NEG_CONFIRM;
        dev->go_state = role;
    } else {
        p2p->pending_action_state = P2P_NO_PENDING_ACTION;
    }
    // The confirm goes on the response's receive frequency, else the peer's listen frequency; a
    // non-positive value is stored as 0.
    const int freq = rx_freq > 0 ? rx_freq : dev->listen_freq;
    dev->go_neg_conf_freq = freq > 0 ? static_cast<unsigned int>(freq) : 0;
    // Resends of this confirm start counting from 0.
    dev->go_neg_conf_sent = 0;
    if (p2p_send_action(p2p, dev->go_neg_conf_freq, sa, p2p->cfg->dev_addr, sa, wpa_buf_head(conf),
                        wpa_buf_len(conf), 50) < 0) {
        p2p_dbg(p2p, "Failed to send Action frame");
        p2p_go_neg_failed(p2p, -1);
        call_action_tx_done(p2p);
        return;
    }
    // With a failure status the confirm is sent first, then the negotiation ends.
    if (status != P2P_SC_SUCCESS) {
        p2p_dbg(p2p, "GO Negotiation failed");
        p2p_go_neg_failed(p2p, status);
    }
}

void p2p_rx_go_neg_confirm(p2p_module *p2p, const uint8_t *sa, const uint8_t *data, size_t len) {
    p2p_dbg(p2p, "Received GO Negotiation Confirm from " MACSTR, MAC_ARGS(sa));
    p2p_peer *dev = p2p_peer_get(p2p, sa);
    if (dev == nullptr || dev->wps_method == P2P_WPS_NOT_READY || dev != p2p->go_neg_peer) {
        p2p_dbg(p2p, "Not ready for GO negotiation with " MACSTR, MAC_ARGS(sa));
        return;
    }
    // The confirm shows the response arrived, so its TX status is no longer waited for.
    if (p2p->pending_action_state == P2P_PENDING_GO_NEG_RESPONSE) {
        p2p_dbg(p2p, "Stopped waiting for TX status on GO Negotiation Response since we already received "
                     "Confirmation");
        p2p->pending_action_state = P2P_NO_PENDING_ACTION;
    }
    p2p_message msg;
    if (p2p_parse(data, len, &msg) != 0) return;
    MsgGuard guard{&msg};
    // A confirm that was not expected is dropped, and the glue is told no action frame is pending.
    if (!(dev->flags & P2P_DEV_WAIT_GO_NEG_CONFIRM)) {
        p2p_dbg(p2p, "Was not expecting GO Negotiation Confirm - ignore");
        call_action_tx_done(p2p);
        return;
    }
    dev->flags &= ~P2P_DEV_WAIT_GO_NEG_CONFIRM;
    if (msg.dialog_token != dev->dialog_token) {
        p2p_dbg(p2p, "Unexpected Dialog Token %u (expected %u)", msg.dialog_token, dev->dialog_token);
        return;
    }
    if (msg.status == nullptr) {
        p2p_dbg(p2p, "No Status attribute received");
        return;
    }
    if (*msg.status != P2P_SC_SUCCESS) {
        p2p_dbg(p2p, "GO Negotiation rejected: status %d", *msg.status);
        p2p_go_neg_failed(p2p, *msg.status);
        return;
    }
    // When the peer owns the group, the SSID comes from its Group ID. A missing one fails the
    // negotiation with an empty SSID.
    if (dev->go_state == GoRemote) {
        if (msg.group_id == nullptr) {
            p2p_dbg(p2p, "Mandatory P2P Group ID attribute missing from GO Negotiation Confirmation");
            p2p->ssid_len = 0;
            p2p_go_neg_failed(p2p, P2P_SC_FAIL_INVALID_PARAMS);
            return;
        }
        p2p->ssid_len = msg.group_id_len - 6;
        memcpy(p2p->ssid, msg.group_id + 6, p2p->ssid_len);
    }
    // A missing Operating Channel is only logged. When the peer owns the group, a valid one
    // updates the frequency the client will join.
    if (msg.operating_channel == nullptr) {
        p2p_dbg(p2p, "Mandatory Operating Channel attribute missing from GO Negotiation Confirmation");
    } else if (dev->go_state == GoRemote) {
        const int freq = freq_of(msg.operating_channel[3], msg.operating_channel[4]);
        if (freq > 0 && freq != dev->oper_freq) {
            p2p_dbg(p2p, "Updated peer (GO) operating channel preference from %d MHz to %d MHz",
                    dev->oper_freq, freq);
            dev->oper_freq = freq;
        }
    }
    if (dev->go_state == GoUnknown) {
        p2p_dbg(p2p, "Unexpected GO Neg state - do not know which end becomes GO");
        return;
    }
    // Give the peer a moment on this channel before the group starts.
    p2p_dbg(p2p, "20 ms wait on current channel before starting group");
    // Blocks the event loop for 20 ms.
    os_sleep(0, 20000);
    p2p_go_neg_complete(p2p, dev);
}

void p2p_go_neg_tx_status(p2p_module *p2p, int pending_action, const uint8_t *dst, int result) {
    const int success = result == P2P_SEND_ACTION_SUCCESS;
    switch (pending_action) {
    case P2P_PENDING_GO_NEG_REQUEST: {
        p2p_dbg(p2p, "GO Negotiation Request TX callback: success=%d", success);
        p2p_peer *dev = p2p->go_neg_peer;
        if (dev == nullptr) {
            p2p_dbg(p2p, "No pending GO Negotiation");
            return;
        }
        // An unacknowledged request no longer counts as sent for the crossing-request checks.
        if (!success && dev->go_neg_req_sent > 0) dev->go_neg_req_sent--;
        // The request goes to the peer's group owner as a device discoverability request instead
        // of waiting for another round.
        if (!success && (dev->flags & P2P_DEV_GROUP_CLIENT_ONLY) &&
            !is_zero_ether_addr(dev->member_in_go_iface)) {
            // A client of another group sleeps between its owner's beacons: its owner is
            // asked to wake it.
            p2p_dbg(p2p,
                    "Peer %02x:%02x:%02x:%02x:%02x:%02x did not acknowledge request - try to use device "
                    "discoverability through its GO",
                    MAC_ARGS(dev->info.p2p_device_addr));
            if (hooks(p2p).action_tx_done != nullptr) hooks(p2p).action_tx_done(ctx(p2p));
            p2p_dev_disc_request_send(p2p, dev);
            return;
        }
        // A peer rejected by the user ends the attempt once the frame was delivered.
        if (success && (dev->flags & P2P_DEV_USER_REJECTED)) {
            p2p_set_state(p2p, P2P_IDLE);
            return;
        }
        // Wait for the response, or listen so that the peer can find this device.
        p2p_set_state(p2p, P2P_CONNECT);
        // 500 ms to wait for a response when the request was acknowledged, 100 ms otherwise. A
        // waiting peer gets 100 to 199 ms.
        unsigned int timeout = success ? 500000 : 100000;
        if (dev->flags & P2P_DEV_PEER_WAITING_RESPONSE) {
            // The peer waits for this request and will not listen for long, acknowledged
            // or not: the request goes again soon, and a random part keeps the two
            // devices from missing each other in lockstep.
            timeout = 100000 + random_u32() % 100000;
        }
        p2p_set_timeout(p2p, 0, timeout);
        break;
    }
    case P2P_PENDING_GO_NEG_RESPONSE:
        p2p_dbg(p2p, "GO Negotiation Response TX callback: success=%d", success);
        // A negotiation that already completed ignores the late TX status.
        if (p2p->go_neg_peer == nullptr && p2p->state == P2P_PROVISIONING) {
            p2p_dbg(p2p, "Ignore TX callback event - GO Negotiation is not running anymore");
            return;
        }
        p2p_set_state(p2p, P2P_CONNECT);
        p2p_set_timeout(p2p, 0, 500000);
        break;
    case P2P_PENDING_GO_NEG_RESPONSE_FAILURE: {
        p2p_dbg(p2p, "GO Negotiation Response (failure) TX callback: success=%d", success);
        // A failed negotiation ends; the peer's waiting and the find go on below.
        if (p2p->go_neg_peer != nullptr && p2p->go_neg_peer->status != P2P_SC_SUCCESS)
            p2p_go_neg_failed(p2p, p2p->go_neg_peer->status);
        p2p_peer *dev = dst != nullptr ? p2p_peer_get(p2p, dst) : nullptr;
        // After an acknowledged "unavailable" answer, the peer is marked as waiting for this
        // device to send a request. p2p_timeout_connect then sends requests without listening in
        // between.
        if (success && dev != nullptr && dev->status == P2P_SC_FAIL_INFO_CURRENTLY_UNAVAILABLE)
            dev->flags |= P2P_DEV_PEER_WAITING_RESPONSE;
        if (p2p->state == P2P_SEARCH || p2p->state == P2P_SD_DURING_FIND) p2p_continue_find(p2p);
        break;
    }
    case P2P_PENDING_GO_NEG_CONFIRM: {
        p2p_dbg(p2p, "GO Negotiation Confirm TX callback: result=%d", result);
        // A send that failed outright ends the negotiation.
        if (result == P2P_SEND_ACTION_FAILED) {
            call_action_tx_done(p2p);
            p2p_go_neg_failed(p2p, -1);
            return;
        }
        p2p_peer *dev = p2p->go_neg_peer;
        // The confirm is resent on the same frequency while resends remain. Once they are used up,
        // or a resend fails, completion goes ahead anyway.
        if (result == P2P_SEND_ACTION_NO_ACK) {
            if (dev != nullptr && dev->go_neg_conf != nullptr && dev->go_neg_conf_sent < MaxConfirmResends) {
                dev->go_neg_conf_sent++;
                p2p_dbg(p2p, "GO Negotiation Confirm retry %d", dev->go_neg_conf_sent);
                p2p->pending_action_state = P2P_PENDING_GO_NEG_CONFIRM;
                const uint8_t *addr = dev->info.p2p_device_addr;
                if (p2p_send_action(p2p, dev->go_neg_conf_freq, addr, p2p->cfg->dev_addr, addr,
                                    wpa_buf_head(dev->go_neg_conf), wpa_buf_len(dev->go_neg_conf), 0) >= 0)
                    return;
                p2p_dbg(p2p, "Failed to re-send Action frame");
                p2p->pending_action_state = P2P_NO_PENDING_ACTION;
            }
            // The peer may well have received it and lost only its acknowledgement.
            p2p_dbg(p2p, "Assume GO Negotiation Confirm TX was actually received by the peer even though Ack "
                         "was not reported");
        }
        // A missing negotiation peer ends here without completing.
        call_action_tx_done(p2p);
        if (dev == nullptr) return;
        p2p_go_neg_complete(p2p, dev);
        break;
    }
    default:
        break;
    }
}

// Hands the agreed role, frequency, SSID, passphrase and channels to the glue. go_neg_peer stays
// set until WPS success or group formation failure is reported.
void p2p_go_neg_complete(p2p_module *p2p, p2p_peer *peer) {
    const int go = peer->go_state == GoLocal;
    p2p_dbg(p2p, "GO Negotiation with " MACSTR " completed (%s will be GO)",
            MAC_ARGS(peer->info.p2p_device_addr), go ? "local end" : "peer");
    p2p_group_params res;
    memset(&res, 0, sizeof(res));
    res.status = P2P_SC_SUCCESS;
    res.role_go = go;
    memcpy(res.peer_device_addr, peer->info.p2p_device_addr, 6);
    memcpy(res.peer_interface_addr, peer->intended_addr, 6);
    res.wps_method = peer->wps_method;
    if (peer->flags & P2P_DEV_PREFER_PERSISTENT_GROUP)
        res.persistent_group = (peer->flags & P2P_DEV_PREFER_PERSISTENT_RECONN) ? 2 : 1;
    p2p_channels channels;
    if (go) {
        // An owner uses its own operating channel; a client uses the frequency the peer announced.
        res.freq = freq_of(p2p->op_reg_class, p2p->op_channel);
        memcpy(res.ssid, p2p->ssid, p2p->ssid_len);
        res.ssid_len = p2p->ssid_len;
        unsigned int len = p2p->cfg->passphrase_len;
        // A configured length outside 8..P2P_MAX_PASSPHRASE falls back to 8. An unset 0 or a 5,
        // for example, gives 8 characters.
        if (len < 8 || len > P2P_MAX_PASSPHRASE) len = 8;
        if (p2p_random_text(res.passphrase, len) < 0) {
            // No group without an unguessable passphrase.
            p2p_go_neg_failed(p2p, -1);
            return;
        }
        go_channels(p2p, peer, &channels);
    } else {
        res.freq = peer->oper_freq;
        memcpy(res.ssid, p2p->ssid, p2p->ssid_len);
        res.ssid_len = p2p->ssid_len;
        p2p_channels_intersect(&p2p->channels, &peer->channels, &channels);
    }
    p2p_channels_dump(p2p, "shared channels", &channels);
    // At most P2P_MAX_GROUP_FREQS frequencies of the shared channels are passed on.
    p2p_channels_to_freqs(&channels, res.freq_list, P2P_MAX_GROUP_FREQS);
    // The owner reports the peer's client timeout, and the client reports the peer's owner
    // timeout.
    res.peer_config_timeout = go ? peer->client_timeout : peer->go_timeout;

    // Negotiation state is reset before the hook runs, so the glue may start a new negotiation
    // from inside it.
    p2p_clear_timeout(p2p);
    p2p->ssid_set = 0;
    peer->go_neg_req_sent = 0;
    peer->wps_method = P2P_WPS_NOT_READY;
    peer->oob_pw_id = 0;
    wpa_buf_free(peer->go_neg_conf);
    peer->go_neg_conf = nullptr;
    p2p_set_state(p2p, P2P_PROVISIONING);
    if (hooks(p2p).go_neg_completed != nullptr) hooks(p2p).go_neg_completed(ctx(p2p), &res);
    // The passphrase is key material: the glue has taken its copy.
    explicit_bzero(res.passphrase, sizeof(res.passphrase));
}

// Status -1 marks a failure on this device's side rather than a status from the peer. Without a
// negotiation peer nothing is reported.
void p2p_go_neg_failed(p2p_module *p2p, int status) {
    p2p_peer *peer = p2p->go_neg_peer;
    if (peer == nullptr) return;
    eloop_cancel_timeout(wait_peer_timeout, p2p, nullptr);
    if (p2p->state != P2P_SEARCH) {
        // Search has been continued asynchronously; only other states end here.
        p2p_clear_timeout(p2p);
        p2p_set_state(p2p, P2P_IDLE);
    }
    peer->flags &= ~P2P_DEV_PEER_WAITING_RESPONSE;
    peer->wps_method = P2P_WPS_NOT_READY;
    peer->go_state = GoUnknown;
    wpa_buf_free(peer->go_neg_conf);
    peer->go_neg_conf = nullptr;
    p2p->go_neg_peer = nullptr;

    // The failure result carries only the status and the peer's addresses.
    p2p_group_params res;
    memset(&res, 0, sizeof(res));
    res.status = status;
    memcpy(res.peer_device_addr, peer->info.p2p_device_addr, 6);
    memcpy(res.peer_interface_addr, peer->intended_addr, 6);
    if (hooks(p2p).go_neg_completed != nullptr) hooks(p2p).go_neg_completed(ctx(p2p), &res);
}

// Only the awaited peer, while this device connects or listens for it, triggers a new request.
// Nothing is triggered once a Confirm is awaited.
void p2p_go_neg_peer_seen(p2p_module *p2p, const uint8_t *addr) {
    const p2p_peer *peer = p2p->go_neg_peer;
    if ((p2p->state != P2P_CONNECT && p2p->state != P2P_CONNECT_LISTEN) || peer == nullptr ||
        !addr_eq(addr, peer->info.p2p_device_addr) || (peer->flags & P2P_DEV_WAIT_GO_NEG_CONFIRM))
        return;
    p2p_dbg(p2p, "Found GO Negotiation peer - try to start GO negotiation from timeout");
    eloop_cancel_timeout(go_neg_start, p2p, nullptr);
    // The request goes out from a zero-delay timeout rather than from inside the caller; an
    // earlier scheduling is replaced.
    eloop_register_timeout(0, 0, go_neg_start, p2p, nullptr);
}

// State timeout after a request. The pending action frame is released before deciding what comes
// next.
void p2p_timeout_connect(p2p_module *p2p) {
    call_action_tx_done(p2p);
    p2p_peer *peer = p2p->go_neg_peer;
    if (peer != nullptr && (peer->flags & P2P_DEV_WAIT_GO_NEG_CONFIRM)) {
        p2p_dbg(p2p, "Wait for GO Negotiation Confirm timed out - assume GO Negotiation failed");
        p2p_go_neg_failed(p2p, -1);
        return;
    }
    // A peer that waits for this device is asked again at once, up to MaxGoNegRequests.
    if (peer != nullptr && (peer->flags & P2P_DEV_PEER_WAITING_RESPONSE) &&
        peer->connect_reqs < MaxGoNegRequests) {
        p2p_dbg(p2p, "Peer expected to wait our response - skip listen");
        p2p_send_go_neg_request(p2p, peer);
        return;
    }
    // With an out-of-band channel, 30 ms pass in connect-listen without listening before the next
    // request.
    if (peer != nullptr && peer->oob_go_neg_freq > 0) {
        p2p_dbg(p2p, "Skip connect-listen since GO Neg channel known (OOB)");
        p2p_set_state(p2p, P2P_CONNECT_LISTEN);
        p2p_set_timeout(p2p, 0, 30000);
        return;
    }
    p2p_set_state(p2p, P2P_CONNECT_LISTEN);
    p2p_listen_in_find(p2p, 0);
}

void p2p_timeout_connect_listen(p2p_module *p2p) {
    p2p_peer *peer = p2p->go_neg_peer;
    if (peer == nullptr) {
        p2p_set_state(p2p, P2P_IDLE);
        return;
    }
    // Returns without a new timeout while the driver still listens.
    if (p2p->drv_in_listen) {
        p2p_dbg(p2p, "Driver is still in Listen state; wait for it to complete");
        return;
    }
    if (peer->connect_reqs >= MaxGoNegRequests) {
        p2p_dbg(p2p, "Timeout on sending GO Negotiation Request without getting response");
        p2p_go_neg_failed(p2p, -1);
        return;
    }
    p2p_set_state(p2p, P2P_CONNECT);
    p2p_send_go_neg_request(p2p, peer);
}

// A listen between requests ended: 1 when the next request went out.
int p2p_go_neg_listen_ended(p2p_module *p2p) {
    p2p_peer *peer = p2p->go_neg_peer;
    if (peer->connect_reqs >= MaxGoNegRequests) {
        p2p_dbg(p2p, "Timeout on sending GO Negotiation Request without getting response");
        p2p_go_neg_failed(p2p, -1);
        return 0;
    }
    p2p_set_state(p2p, P2P_CONNECT);
    p2p_send_go_neg_request(p2p, peer);
    return 1;
}

// Only WPS success from the peer's intended interface address ends group formation; success for
// other addresses is ignored.
void p2p_wps_success_notify(p2p_module *p2p, const uint8_t *mac_addr) {
    p2p_peer *peer = p2p->go_neg_peer;
    if (peer == nullptr) {
        p2p_dbg(p2p, "No pending Group Formation - ignore WPS registration success notification");
        return;
    }
    if (!addr_eq(mac_addr, peer->intended_addr)) {
        p2p_dbg(p2p,
                "Ignore WPS registration success notification for " MACSTR " (GO Negotiation peer " MACSTR
                ")",
                MAC_ARGS(mac_addr), MAC_ARGS(peer->intended_addr));
        return;
    }
    p2p_dbg(p2p, "Group Formation completed successfully with " MACSTR, MAC_ARGS(peer->intended_addr));
    p2p->go_neg_peer = nullptr;
    p2p_clear_timeout(p2p);
    p2p_set_state(p2p, P2P_IDLE);
}

// Failure of group formation releases the negotiation peer kept after p2p_go_neg_complete.
void p2p_group_formation_failed_notify(p2p_module *p2p) {
    p2p_peer *peer = p2p->go_neg_peer;
    if (peer == nullptr) {
        p2p_dbg(p2p, "No pending Group Formation - ignore group formation failure notification");
        return;
    }
    p2p_dbg(p2p, "Group Formation failed with " MACSTR, MAC_ARGS(peer->intended_addr));
    p2p->go_neg_peer = nullptr;
    p2p_clear_timeout(p2p);
    p2p_set_state(p2p, P2P_IDLE);
}

// Cancels both timers registered with this module as their context.
void p2p_go_neg_cancel_timers(p2p_module *p2p) {
    eloop_cancel_timeout(wait_peer_timeout, p2p, nullptr);
    eloop_cancel_timeout(go_neg_start, p2p, nullptr);
}
