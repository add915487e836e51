// Invitation: asking a peer into a running or persistent group, and answering such a
// request. The decisions (accept, which group, which role) are the glue's, through the
// invitation hooks; the module carries the frames, the channels and the retries.
#include "wireless/core/eloop.h"
#include "wireless/core/wpabuf.h"
#include "wireless/p2p/p2p_i.h"
#include "wireless/p2p/p2p_peer.h"

#include <cstring>

namespace {

// Formats a 6-byte address as six two-digit lowercase hex pairs joined by colons; MAC_ARGS
// supplies the six bytes as the matching arguments.
#define MACSTR "%02x:%02x:%02x:%02x:%02x:%02x"
#define MAC_ARGS(a) (a)[0], (a)[1], (a)[2], (a)[3], (a)[4], (a)[5]

// The number of Invitation Requests to one peer after which p2p_timeout_invite_listen stops
// resending and reports -1 to invitation_result. p2p_invite resets the peer's count to 0, and
// p2p_invite_send counts each attempt, including one whose send fails.
constexpr unsigned int MaxInvitationRequests = 100;
// Room for the attributes of an invitation frame: the largest channel list and Device
// Info included.
constexpr size_t AttrRoom = 800;
// Room after the P2P elements: the WPS element.
constexpr size_t TailRoom = 2 + 255;

// The glue's hook table from the module config. Every hook in this file is checked for null before
// it is called.
const p2p_hooks &hooks(const p2p_module *p2p) {
    return p2p->cfg->hooks;
}

// The opaque context given back as the first argument of each hook.
void *ctx(const p2p_module *p2p) {
    return p2p->cfg->cb_ctx;
}

// Tells the glue that the current action-frame exchange is over; nothing happens without the hook.
// Received responses that are ignored (unknown peer, another peer, stale dialog token) do not call
// it.
void call_action_tx_done(p2p_module *p2p) {
    if (hooks(p2p).action_tx_done != nullptr) hooks(p2p).action_tx_done(ctx(p2p));
}

// Frees the parsed message on every return once p2p_parse has succeeded. It is only constructed
// after a successful parse, so a failed parse is never freed here.
struct MsgGuard {
    p2p_message *msg;
    ~MsgGuard() { p2p_parse_free(msg); }
};

// Builds only the header and the P2P elements from attrs; the caller appends the vendor elements
// and the WPS element into the reserved room, and keeps ownership of attrs.
wpa_buf *frame_from_attrs(const p2p_module *p2p, uint8_t subtype, uint8_t dialog_token, const wpa_buf *attrs,
                          int vendor_slot) {
    // The room is the 8-byte public action header, the P2P elements that attrs need, 257 bytes for
    // a WPS element, and the vendor elements of the slot.
    wpa_buf *buf = wpa_buf_alloc(8 + p2p_ies_room(attrs) + TailRoom + p2p_vendor_elems_len(p2p, vendor_slot));
    if (buf == nullptr) return nullptr;
    p2p_buf_add_pub_action_hdr(buf, subtype, dialog_token);
    p2p_buf_add_p2p_ies(buf, attrs);
    return buf;
}

// Null on any allocation failure or when the WPS element cannot be built. Each call consumes a new
// dialog token on the peer, so a resent request carries a new token.
wpa_buf *build_invitation_request(p2p_module *p2p, p2p_peer *peer, const uint8_t *go_dev_addr,
                                  int dev_pw_id) {
    const p2p_module_config *cfg = p2p->cfg;
    wpa_buf *attrs = wpa_buf_alloc(AttrRoom);
    if (attrs == nullptr) return nullptr;
    // The token wraps from 255 back to 1 and so skips 0: 254 becomes 255, and 255 becomes 1.
    // p2p_process_invitation_response compares an answer's token with this value after a retry.
    peer->dialog_token = peer->dialog_token >= 255 ? 1 : static_cast<uint8_t>(peer->dialog_token + 1);
    // Only a persistent group that this device does not already run as GO announces the GO and
    // client configuration timeouts; every other invitation sends 0 and 0.
    if (p2p->inv_persistent && p2p->inv_role != P2P_INVITE_ROLE_ACTIVE_GO)
        p2p_buf_add_config_timeout(attrs, p2p->go_timeout, p2p->client_timeout);
    else
        p2p_buf_add_config_timeout(attrs, 0, 0);
    // Bit 0 of Invitation Flags asks the peer to invoke a persistent group.
    p2p_buf_add_invitation_flags(attrs, p2p->inv_persistent ? 0x01 : 0x00);
    // The Operating Channel is left out only when inviting as client with P2P_DEV_NO_PREF_CHAN.
    // p2p_invite sets that flag for a persistent-group client invitation that has neither a forced
    // nor a preferred frequency.
    if (p2p->inv_role != P2P_INVITE_ROLE_CLIENT || !(peer->flags & P2P_DEV_NO_PREF_CHAN))
        p2p_buf_add_operating_channel(attrs, cfg->country, p2p->op_reg_class, p2p->op_channel);
    if (p2p->inv_bssid_set) p2p_buf_add_group_bssid(attrs, p2p->inv_bssid);
    p2p_buf_add_channel_list(attrs, cfg->country, &p2p->channels);
    // Group ID owner: the explicit GO device address when given; else the peer when this device
    // joins as client (the peer is the GO); else this device.
    const uint8_t *group_owner = go_dev_addr != nullptr                    ? go_dev_addr
                                 : p2p->inv_role == P2P_INVITE_ROLE_CLIENT ? peer->info.p2p_device_addr
                                                                           : cfg->dev_addr;
    p2p_buf_add_group_id(attrs, group_owner, p2p->inv_ssid, p2p->inv_ssid_len);
    p2p_buf_add_device_info(attrs, p2p, peer->wps_method);
    wpa_buf *buf =
        frame_from_attrs(p2p, P2P_INVITATION_REQ, peer->dialog_token, attrs, VENDOR_ELEM_P2P_INV_REQ);
    wpa_buf_free(attrs);
    if (buf == nullptr) return nullptr;
    p2p_buf_add_vendor_elems(p2p, buf, VENDOR_ELEM_P2P_INV_REQ);
    // The WPS element is added only for dev_pw_id >= 0, and failing to add it drops the whole
    // frame.
    if (dev_pw_id >= 0 && p2p_build_wps_ie(p2p, buf, dev_pw_id, false) < 0) {
        wpa_buf_free(buf);
        return nullptr;
    }
    return buf;
}

// reg_class 0: no operating channel chosen; channels none: no channel list.
wpa_buf *build_invitation_response(p2p_module *p2p, uint8_t dialog_token, uint8_t status,
                                   const uint8_t *group_bssid, uint8_t reg_class, uint8_t channel,
                                   const p2p_channels *channels) {
    // Status comes first. The configuration timeout is always 0 in an answer; the other attributes
    // are present only as their arguments allow.
    const p2p_module_config *cfg = p2p->cfg;
    wpa_buf *attrs = wpa_buf_alloc(AttrRoom);
    if (attrs == nullptr) return nullptr;
    p2p_buf_add_status(attrs, status);
    p2p_buf_add_config_timeout(attrs, 0, 0);
    if (reg_class != 0 && channel != 0)
        p2p_buf_add_operating_channel(attrs, cfg->country, reg_class, channel);
    if (group_bssid != nullptr) p2p_buf_add_group_bssid(attrs, group_bssid);
    if (channels != nullptr) p2p_buf_add_channel_list(attrs, cfg->country, channels);
    wpa_buf *buf = frame_from_attrs(p2p, P2P_INVITATION_RESP, dialog_token, attrs, VENDOR_ELEM_P2P_INV_RESP);
    wpa_buf_free(attrs);
    if (buf != nullptr) p2p_buf_add_vendor_elems(p2p, buf, VENDOR_ELEM_P2P_INV_RESP);
    return buf;
}

// The zero-delay timer started by p2p_invite_peer_seen. It does nothing when the invitation has
// ended meanwhile; otherwise it drops a pending listen frequency and stops the driver listen, so
// the request goes out now with the stored GO address and password ID.
void invite_start(void *eloop_ctx, void *) {
    p2p_module *p2p = static_cast<p2p_module *>(eloop_ctx);
    if (p2p->invite_peer == nullptr) return;
    if (p2p->pending_listen_freq) {
        p2p_dbg(p2p, "Clear pending_listen_freq for p2p_invite_start");
        p2p->pending_listen_freq = 0;
    }
    if (hooks(p2p).stop_listen != nullptr) hooks(p2p).stop_listen(ctx(p2p));
    p2p_invite_send(p2p, p2p->invite_peer, p2p->inv_go_dev_addr_set ? p2p->inv_go_dev_addr : nullptr,
                    p2p->invite_dev_pw_id);
}

// The answer to a received request, with what it carries.
struct InvitationAnswer {
    // Stays success unless a check or the decision hook sets a failure code.
    uint8_t status = P2P_SC_SUCCESS;
    // Class or channel 0 means build_invitation_response leaves out the Operating Channel.
    uint8_t reg_class = 0;
    uint8_t channel = 0;
    // The frequency later passed to invitation_received.
    int op_freq = 0;
    // Set by the decision hook; nonzero when this device will own the group.
    int go = 0;
    // Filled by the decision hook; it is sent only when go is set, the status is success and the
    // address is not all zeros.
    uint8_t group_bssid[6] = {};
    // Own GO and client channels intersected with the peer's, narrowed to the GO channels alone
    // when go is set.
    p2p_channels intersection{};
    // Set only when channel selection finishes with a success status, so a refusal never lists
    // channels.
    bool with_channels = false;
};

// The checks, the glue's decision and the channel choice on a received request.
void process_invitation_request(p2p_module *p2p, const uint8_t *sa, const uint8_t *data, size_t len,
                                int rx_freq, const p2p_message &msg, InvitationAnswer *ans) {
    const p2p_module_config *cfg = p2p->cfg;
    // A peer that is unknown, or known only from probe requests, is first turned into a full peer
    // entry from this request's own elements.
    p2p_peer *dev = p2p_peer_get(p2p, sa);
    if (dev == nullptr || (dev->flags & P2P_DEV_PROBE_REQ_ONLY)) {
        p2p_dbg(p2p, "Invitation Request from unknown peer " MACSTR, MAC_ARGS(sa));
        // The request's elements follow its dialog token.
        if (p2p_peer_from_scan(p2p, sa, rx_freq, nullptr, 0, data + 1, len - 1, 0) < 0) {
            p2p_dbg(p2p, "Invitation Request add device failed " MACSTR, MAC_ARGS(sa));
            ans->status = P2P_SC_FAIL_INFO_CURRENTLY_UNAVAILABLE;
            return;
        }
        // Looked up again because the entry has just been added or updated.
        dev = p2p_peer_get(p2p, sa);
        if (dev == nullptr) {
            p2p_dbg(p2p, "Reject Invitation Request from unknown peer " MACSTR, MAC_ARGS(sa));
            ans->status = P2P_SC_FAIL_INFO_CURRENTLY_UNAVAILABLE;
            return;
        }
    }
    // Group ID and Channel List are required; without them the answer is status 4.
    if (msg.group_id == nullptr || msg.channel_list == nullptr) {
        p2p_dbg(p2p, "Mandatory attribute missing in Invitation Request from " MACSTR, MAC_ARGS(sa));
        ans->status = P2P_SC_FAIL_INVALID_PARAMS;
        return;
    }
    // When the Invitation Flags attribute is missing, the request counts as persistent.
    int persistent = 1;
    if (msg.invitation_flags != nullptr)
        persistent = *msg.invitation_flags & 0x01;
    else
        p2p_dbg(p2p, "Mandatory Invitation Flags attribute missing from Invitation Request");

    p2p_channels all;
    // The role is not known yet, so the peer's list is checked against the union of the own GO
    // channels and client channels.
    p2p_channels_union(&cfg->channels, &cfg->cli_channels, &all);
    if (p2p_peer_channels_check(p2p, &all, dev, msg.channel_list, msg.channel_list_len) < 0) {
        p2p_dbg(p2p, "No common channels found");
        ans->status = P2P_SC_FAIL_NO_COMMON_CHANNELS;
        return;
    }
    p2p_channels_dump(p2p, "own channels", &cfg->channels);
    p2p_channels_dump(p2p, "own client channels", &cfg->cli_channels);
    p2p_channels_dump(p2p, "peer channels", &dev->channels);
    p2p_channels_intersect(&all, &dev->channels, &ans->intersection);
    p2p_channels_dump(p2p, "intersection", &ans->intersection);

    int op_freq = 0;
    if (hooks(p2p).invitation_decision != nullptr) {
        // The Group ID is a 6-byte GO device address followed by the SSID, so the SSID starts at
        // offset 6 with length group_id_len - 6. A request without a password ID passes -1.
        // Without the hook the status is 1, but channel selection still runs with go 0.
        ans->status = hooks(p2p).invitation_decision(
            ctx(p2p), sa, msg.group_bssid, msg.group_id, msg.group_id + 6, msg.group_id_len - 6, &ans->go,
            ans->group_bssid, &op_freq, persistent, &ans->intersection,
            msg.dev_password_id_present ? msg.dev_password_id : -1);
    } else {
        ans->status = P2P_SC_FAIL_INFO_CURRENTLY_UNAVAILABLE;
    }

    // As GO, only channels this device may own a group on count, so the intersection is rebuilt
    // from cfg->channels; an empty result gives status 7.
    if (ans->go) {
        p2p_channels_intersect(&cfg->channels, &dev->channels, &ans->intersection);
        p2p_channels_dump(p2p, "intersection(GO)", &ans->intersection);
        if (ans->intersection.reg_classes == 0) {
            p2p_dbg(p2p, "No common channels found (GO)");
            ans->status = P2P_SC_FAIL_NO_COMMON_CHANNELS;
            return;
        }
    }

    uint8_t reg_class, channel;
    // A frequency forced by the hook must map to a class and channel that lie in the intersection;
    // otherwise the answer is status 7. This path skips the own-default and peer-preference steps.
    if (op_freq > 0) {
        p2p_dbg(p2p, "Invitation processing forced frequency %d MHz", op_freq);
        if (p2p_freq_to_channel(static_cast<unsigned int>(op_freq), &reg_class, &channel) < 0) {
            p2p_dbg(p2p, "Unknown forced freq %d MHz from invitation_process()", op_freq);
            ans->status = P2P_SC_FAIL_NO_COMMON_CHANNELS;
            return;
        }
        if (!p2p_channels_includes(&ans->intersection, reg_class, channel)) {
            p2p_dbg(p2p, "forced freq %d MHz not in the supported channels intersection", op_freq);
            ans->status = P2P_SC_FAIL_NO_COMMON_CHANNELS;
            return;
        }
        ans->reg_class = reg_class;
        ans->channel = channel;
        ans->op_freq = op_freq;
        ans->with_channels = ans->status == P2P_SC_SUCCESS;
        return;
    }

    p2p_dbg(p2p, "No forced channel from invitation processing - figure out best one to use");
    // The own configuration is the starting point; a usable peer preference wins.
    p2p->op_reg_class = cfg->op_reg_class;
    p2p->op_channel = cfg->op_channel;
    p2p_dbg(p2p, "Own default op_class %d channel %d", p2p->op_reg_class, p2p->op_channel);
    if (msg.operating_channel != nullptr) {
        const uint8_t *oc = msg.operating_channel;
        // Bytes 3 and 4 of the Operating Channel attribute hold the class and channel after the
        // three-byte country string. The peer's choice is used only when it maps to a frequency
        // and lies in the intersection.
        const int req_freq = p2p_channel_to_freq(oc[3], oc[4]);
        p2p_dbg(p2p, "Peer operating channel preference: %d MHz", req_freq);
        if (req_freq > 0 && p2p_channels_includes(&ans->intersection, oc[3], oc[4])) {
            p2p->op_reg_class = oc[3];
            p2p->op_channel = oc[4];
            p2p_dbg(p2p, "Use peer preference op_class %d channel %d", p2p->op_reg_class, p2p->op_channel);
        } else {
            p2p_dbg(p2p, "Cannot use peer channel preference");
        }
    }
    // As GO, a channel outside the intersection is reselected once; if it is still outside, the
    // answer is status 7. A client keeps the choice unchecked here.
    if (ans->go && !p2p_channels_includes(&ans->intersection, p2p->op_reg_class, p2p->op_channel)) {
        p2p_dbg(p2p,
                "Initially selected channel (op_class %d channel %d) not in channel intersection - try to "
                "reselect",
                p2p->op_reg_class, p2p->op_channel);
        p2p_reselect_channel(p2p, &ans->intersection);
        p2p_dbg(p2p, "Re-selection result: op_class %d channel %d", p2p->op_reg_class, p2p->op_channel);
        if (!p2p_channels_includes(&ans->intersection, p2p->op_reg_class, p2p->op_channel)) {
            p2p_dbg(p2p, "Peer does not support selected operating channel (reg_class=%u channel=%u)",
                    p2p->op_reg_class, p2p->op_channel);
            ans->status = P2P_SC_FAIL_NO_COMMON_CHANNELS;
            return;
        }
    } else if (ans->go && !(dev->flags & P2P_DEV_PREFER_PERSISTENT_RECONN) && !cfg->cfg_op_channel) {
        p2p_dbg(
            p2p,
            "Try to reselect channel selection with peer information received; previously selected op_class "
            "%u channel %u",
            p2p->op_reg_class, p2p->op_channel);
        p2p_reselect_channel(p2p, &ans->intersection);
    }
    // The frequency below is read from op_reg_class and op_channel only after this step.
    p2p_check_pref_freqs(p2p, ans->go, dev, &msg);
    // A class and channel that map to no frequency give status 7.
    op_freq = p2p_channel_to_freq(p2p->op_reg_class, p2p->op_channel);
    if (op_freq < 0) {
        p2p_dbg(p2p, "Unknown operational channel (country=%c%c reg_class=%u channel=%u)", cfg->country[0],
                cfg->country[1], p2p->op_reg_class, p2p->op_channel);
        ans->status = P2P_SC_FAIL_NO_COMMON_CHANNELS;
        return;
    }
    p2p_dbg(p2p, "Selected operating channel - %d MHz", op_freq);
    ans->op_freq = op_freq;
    // A refusal names the channel chosen too; only an acceptance lists the channels.
    ans->reg_class = p2p->op_reg_class;
    ans->channel = p2p->op_channel;
    ans->with_channels = ans->status == P2P_SC_SUCCESS;
}

} // namespace

// Returns -1 on bad arguments, an unknown peer or no usable channel; otherwise it returns what
// p2p_invite_send returns. The fields stored here are what every later resend reuses.
int p2p_invite(p2p_module *p2p, const uint8_t *peer_addr, int role, const uint8_t *bssid, const uint8_t *ssid,
               size_t ssid_len, unsigned int force_freq, const uint8_t *go_dev_addr, int persistent_group,
               unsigned int pref_freq, int dev_pw_id) {
    p2p_dbg(p2p, "Request to invite peer " MACSTR " role=%d persistent=%d force_freq=%u", MAC_ARGS(peer_addr),
            role, persistent_group, force_freq);
    if (bssid != nullptr) p2p_dbg(p2p, "Invitation for BSSID " MACSTR, MAC_ARGS(bssid));
    if (go_dev_addr != nullptr)
        p2p_dbg(p2p, "Invitation for GO Device Address " MACSTR, MAC_ARGS(go_dev_addr));
    if (dev_pw_id >= 0) p2p_dbg(p2p, "Invitation to use Device Password ID %d", dev_pw_id);
    // Refused: a role outside GO..CLIENT, an SSID longer than inv_ssid, or a nonzero length
    // without SSID bytes.
    if (role < P2P_INVITE_ROLE_GO || role > P2P_INVITE_ROLE_CLIENT || ssid_len > sizeof(p2p->inv_ssid) ||
        (ssid == nullptr && ssid_len > 0))
        return -1;
    p2p->invite_dev_pw_id = dev_pw_id;
    // A persistent group this device will own may be refused for its channel: one more
    // try on a social channel then.
    p2p->retry_invite_req = role == P2P_INVITE_ROLE_GO && persistent_group && !force_freq;
    // No retry has been sent yet for this invitation.
    p2p->retry_invite_req_sent = 0;

    p2p_peer *dev = p2p_peer_get(p2p, peer_addr);
    // The peer must be known with a listen or operating frequency.
    if (dev == nullptr || (dev->listen_freq <= 0 && dev->oper_freq <= 0)) {
        p2p_dbg(p2p, "Cannot invite unknown P2P Device " MACSTR, MAC_ARGS(peer_addr));
        return -1;
    }
    // Every role except client chooses the channel as the would-be GO.
    if (p2p_prepare_channel(p2p, dev, force_freq, pref_freq, role != P2P_INVITE_ROLE_CLIENT) < 0) return -1;
    if (persistent_group && role == P2P_INVITE_ROLE_CLIENT && !force_freq && !pref_freq)
        dev->flags |= P2P_DEV_NO_PREF_CHAN;
    else
        dev->flags &= ~P2P_DEV_NO_PREF_CHAN;
    // Only a debug note: the invitation goes ahead anyway.
    if ((dev->flags & P2P_DEV_GROUP_CLIENT_ONLY) &&
        !(dev->info.dev_capab & P2P_DEV_CAPAB_CLIENT_DISCOVERABILITY))
        p2p_dbg(p2p, "Cannot invite a P2P Device " MACSTR " that is in a group and is not discoverable",
                MAC_ARGS(peer_addr));
    // Each new invitation starts its retry count from 0.
    dev->invitation_reqs = 0;

    // A running find is stopped before the invitation takes over the state.
    if (p2p->state != P2P_IDLE) p2p_stop_find(p2p);
    p2p->inv_role = role;
    p2p->inv_bssid_set = bssid != nullptr;
    if (bssid != nullptr) memcpy(p2p->inv_bssid, bssid, 6);
    // The SSID bytes are copied only when there are some; the length is always stored, so an empty
    // SSID gives length 0.
    if (ssid_len > 0) memcpy(p2p->inv_ssid, ssid, ssid_len);
    p2p->inv_ssid_len = ssid_len;
    p2p->inv_persistent = persistent_group;
    p2p->inv_go_dev_addr_set = go_dev_addr != nullptr;
    if (go_dev_addr != nullptr) memcpy(p2p->inv_go_dev_addr, go_dev_addr, 6);
    return p2p_invite_send(p2p, dev, go_dev_addr, dev_pw_id);
}

// The frame goes to the peer's listen frequency, else its operating one, else the frequency of an
// out-of-band negotiation. For example, listen 0 and operating 2437 send on 2437. It returns -1
// only when no frequency or frame results.
int p2p_invite_send(p2p_module *p2p, p2p_peer *peer, const uint8_t *go_dev_addr, int dev_pw_id) {
    int freq = peer->listen_freq > 0 ? peer->listen_freq : peer->oper_freq;
    if (freq <= 0) freq = peer->oob_go_neg_freq;
    if (freq <= 0) {
        p2p_dbg(p2p, "No Listen/Operating frequency known for the peer " MACSTR " to send Invitation Request",
                MAC_ARGS(peer->info.p2p_device_addr));
        return -1;
    }
    wpa_buf *req = build_invitation_request(p2p, peer, go_dev_addr, dev_pw_id);
    if (req == nullptr) return -1;
    // When the module is busy, its listen ends unless it already runs on this frequency.
    if (p2p->state != P2P_IDLE) p2p_stop_listen_for_freq(p2p, freq);
    p2p_dbg(p2p, "Sending Invitation Request");
    p2p_set_state(p2p, P2P_INVITE);
    // The TX status of this frame is handled as that of an Invitation Request, which leads to
    // p2p_invitation_request_tx_done.
    p2p->pending_action_state = P2P_PENDING_INVITATION_REQUEST;
    p2p->invite_peer = peer;
    // Counted before the send, so failed sends also use up the limit of 100.
    peer->invitation_reqs++;
    // Until its acknowledgement, a probe request from the peer brings the next try forward.
    peer->flags |= P2P_DEV_WAIT_INV_REQ_ACK;
    const uint8_t *addr = peer->info.p2p_device_addr;
    // The device address is used as both source and BSSID, with a wait time of 500 for the answer.
    if (p2p_send_action(p2p, static_cast<unsigned int>(freq), addr, p2p->cfg->dev_addr, addr,
                        wpa_buf_head(req), wpa_buf_len(req), 500) < 0) {
        p2p_dbg(p2p, "Failed to send Action frame");
        // Without a frame in the air, probe requests from the peer must not start another try.
        peer->flags &= ~P2P_DEV_WAIT_INV_REQ_ACK;
        // The INVITE state timeout runs at once and goes on with the next attempt.
        p2p_set_timeout(p2p, 0, 0);
    }
    wpa_buf_free(req);
    // A failed send still returns 0; the INVITE state timeout then takes care of the next attempt.
    return 0;
}

// Without an invitation in progress, the status is ignored.
void p2p_invitation_request_tx_done(p2p_module *p2p, int success) {
    p2p_dbg(p2p, "Invitation Request TX callback: success=%d", success);
    if (p2p->invite_peer == nullptr) {
        p2p_dbg(p2p, "No pending Invite");
        return;
    }
    // After an acknowledgement, probe requests from the peer no longer bring the next try forward.
    if (success) p2p->invite_peer->flags &= ~P2P_DEV_WAIT_INV_REQ_ACK;
    // Wait for the answer, or listen so that the peer can be found on its channel.
    p2p_set_state(p2p, P2P_INVITE);
    // The state timeout is longer after an acknowledged request (500000) than after an
    // unacknowledged one (100000).
    p2p_set_timeout(p2p, 0, success ? 500000 : 100000);
}

void p2p_process_invitation_request(p2p_module *p2p, const uint8_t *sa, const uint8_t *data, size_t len,
                                    int rx_freq) {
    p2p_dbg(p2p, "Received Invitation Request from " MACSTR " (freq=%d)", MAC_ARGS(sa), rx_freq);
    p2p_message msg;
    // A request that cannot be parsed gets no answer at all.
    if (p2p_parse(data, len, &msg) != 0) return;
    MsgGuard guard{&msg};

    InvitationAnswer ans;
    process_invitation_request(p2p, sa, data, len, rx_freq, msg, &ans);
    // The group BSSID is sent only when this device owns the group, has accepted, and the hook
    // gave an address that is not all zeros.
    const bool with_bssid = ans.go && ans.status == P2P_SC_SUCCESS && !is_zero_ether_addr(ans.group_bssid);
    wpa_buf *resp = build_invitation_response(p2p, msg.dialog_token, ans.status,
                                              with_bssid ? ans.group_bssid : nullptr, ans.reg_class,
                                              ans.channel, ans.with_channels ? &ans.intersection : nullptr);
    if (resp == nullptr) return;
    // The answer goes out on the frequency the request came in on, else on the configured listen
    // channel's frequency.
    const int freq = rx_freq > 0 ? rx_freq : p2p_channel_to_freq(p2p->cfg->reg_class, p2p->cfg->channel);
    if (freq < 0) {
        p2p_dbg(p2p, "Unknown regulatory class/channel");
        wpa_buf_free(resp);
        return;
    }
    // What the glue hears once the answer's TX status is in.
    memcpy(p2p->inv_sa, sa, 6);
    // The stored BSSID, SSID and GO address are the request's, not the answer's.
    p2p->inv_group_bssid_set = msg.group_bssid != nullptr;
    if (msg.group_bssid != nullptr) memcpy(p2p->inv_group_bssid, msg.group_bssid, 6);
    if (msg.group_id != nullptr) {
        // The Group ID is a 6-byte GO device address followed by the SSID.
        p2p->inv_answer_ssid_len = msg.group_id_len - 6;
        memcpy(p2p->inv_answer_ssid, msg.group_id + 6, p2p->inv_answer_ssid_len);
        memcpy(p2p->inv_answer_go_dev_addr, msg.group_id, 6);
    } else {
        p2p->inv_answer_ssid_len = 0;
        memset(p2p->inv_answer_go_dev_addr, 0, 6);
    }
    p2p->inv_status = ans.status;
    p2p->inv_op_freq = ans.op_freq;
    // The answer's TX status is then handled by p2p_invitation_response_tx_done.
    p2p->pending_action_state = P2P_PENDING_INVITATION_RESPONSE;
    // The wait time is only 50, because no further frame is expected in reply.
    if (p2p_send_action(p2p, static_cast<unsigned int>(freq), sa, p2p->cfg->dev_addr, p2p->cfg->dev_addr,
                        wpa_buf_head(resp), wpa_buf_len(resp), 50) < 0)
        p2p_dbg(p2p, "Failed to send Action frame");
    wpa_buf_free(resp);
}

// The glue hears of the invitation whether or not the peer acknowledged the answer, with the
// values stored when the answer was sent.
void p2p_invitation_response_tx_done(p2p_module *p2p, int success) {
    p2p_dbg(p2p, "Invitation Response TX callback: success=%d", success);
    call_action_tx_done(p2p);
    if (!success)
        p2p_dbg(p2p, "Assume Invitation Response was actually received by the peer even though Ack was not "
                     "reported");
    if (hooks(p2p).invitation_received != nullptr)
        hooks(p2p).invitation_received(ctx(p2p), p2p->inv_sa,
                                       p2p->inv_group_bssid_set ? p2p->inv_group_bssid : nullptr,
                                       p2p->inv_answer_ssid, p2p->inv_answer_ssid_len,
                                       p2p->inv_answer_go_dev_addr, p2p->inv_status, p2p->inv_op_freq);
    // A refused invitation leaves the module free for a frame deferred behind the scan.
    if (p2p->inv_status != P2P_SC_SUCCESS && p2p->after_scan_tx_in_progress) p2p_after_scan_tx_done(p2p);
}

void p2p_process_invitation_response(p2p_module *p2p, const uint8_t *sa, const uint8_t *data, size_t len) {
    p2p_dbg(p2p, "Received Invitation Response from " MACSTR, MAC_ARGS(sa));
    // Only an answer from the peer currently being invited is processed.
    p2p_peer *dev = p2p_peer_get(p2p, sa);
    if (dev == nullptr) {
        p2p_dbg(p2p, "Ignore Invitation Response from unknown peer " MACSTR, MAC_ARGS(sa));
        return;
    }
    if (dev != p2p->invite_peer) {
        p2p_dbg(p2p, "Ignore unexpected Invitation Response from peer " MACSTR, MAC_ARGS(sa));
        return;
    }
    p2p_message msg;
    // An unparsable answer ends the exchange for the glue but keeps invite_peer and the state, so
    // the state timeout continues.
    if (p2p_parse(data, len, &msg) != 0) {
        call_action_tx_done(p2p);
        return;
    }
    MsgGuard guard{&msg};
    if (msg.status == nullptr) {
        p2p_dbg(p2p, "Mandatory Status attribute missing in Invitation Response from " MACSTR, MAC_ARGS(sa));
        call_action_tx_done(p2p);
        return;
    }
    const uint8_t status = *msg.status;
    // After the resend, a late copy of the first refusal is not the answer to it.
    if (status == P2P_SC_FAIL_NO_COMMON_CHANNELS && p2p->retry_invite_req_sent &&
        msg.dialog_token != dev->dialog_token) {
        // The stale answer is dropped without ending the exchange.
        p2p_dbg(p2p, "Unexpected Dialog Token %u (expected %u)", msg.dialog_token, dev->dialog_token);
        return;
    }
    // Only one retry is made: it needs retry_invite_req (GO, persistent, no forced frequency) and
    // a random social channel from the own list. The flag is cleared at once, and the resend
    // carries the new operating channel and a new dialog token.
    if (status == P2P_SC_FAIL_NO_COMMON_CHANNELS && p2p->retry_invite_req &&
        p2p_channel_random_social(&p2p->cfg->channels, &p2p->op_reg_class, &p2p->op_channel) == 0) {
        p2p->retry_invite_req = 0;
        call_action_tx_done(p2p);
        if (hooks(p2p).stop_listen != nullptr) hooks(p2p).stop_listen(ctx(p2p));
        p2p_set_state(p2p, P2P_INVITE);
        p2p_dbg(p2p, "Resend Invitation Request setting op_class %u channel %u as operating channel",
                p2p->op_reg_class, p2p->op_channel);
        p2p->retry_invite_req_sent = 1;
        p2p_invite_send(p2p, dev, p2p->inv_go_dev_addr_set ? p2p->inv_go_dev_addr : nullptr,
                        p2p->invite_dev_pw_id);
        return;
    }
    // Every other status ends the exchange and rules out a later retry.
    call_action_tx_done(p2p);
    p2p->retry_invite_req = 0;

    p2p_channels intersection;
    // The reported channels are the own list when the peer sent none or when its list fails the
    // check on a refusal; only a valid list gives the intersection.
    const p2p_channels *channels = &p2p->channels;
    if (msg.channel_list == nullptr) {
        if (status == P2P_SC_SUCCESS)
            p2p_dbg(p2p, "Mandatory Channel List attribute missing in Invitation Response from " MACSTR,
                    MAC_ARGS(sa));
    } else if (p2p_peer_channels_check(p2p, &p2p->channels, dev, msg.channel_list, msg.channel_list_len) <
               0) {
        p2p_dbg(p2p, "No common channels found");
        // An accepted invitation needs a channel both can use; a refusal is reported
        // whatever channels came with it.
        if (status == P2P_SC_SUCCESS) return;
    } else {
        p2p_channels_intersect(&p2p->channels, &dev->channels, &intersection);
        channels = &intersection;
    }

    // The peer's operating frequency is 0 when it is absent or unknown. The own frequency is read
    // after the preferred-frequency step and is 0 when it maps to nothing.
    if (hooks(p2p).invitation_result != nullptr) {
        int peer_oper_freq = 0;
        if (msg.operating_channel != nullptr) {
            peer_oper_freq = p2p_channel_to_freq(msg.operating_channel[3], msg.operating_channel[4]);
            if (peer_oper_freq < 0) peer_oper_freq = 0;
        }
        p2p_check_pref_freqs(p2p, 0, dev, &msg);
        int freq = p2p_channel_to_freq(p2p->op_reg_class, p2p->op_channel);
        if (freq < 0) freq = 0;
        hooks(p2p).invitation_result(ctx(p2p), status, msg.group_bssid, channels, sa, freq, peer_oper_freq);
    }
    // The invitation is over: its timeout is cleared and the module goes idle.
    p2p_clear_timeout(p2p);
    p2p_set_state(p2p, P2P_IDLE);
    p2p->invite_peer = nullptr;
}

void p2p_invite_peer_seen(p2p_module *p2p, const uint8_t *addr) {
    const p2p_peer *peer = p2p->invite_peer;
    // This applies only while inviting and still waiting for the acknowledgement, and only for a
    // probe request from that very peer.
    if ((p2p->state != P2P_INVITE && p2p->state != P2P_INVITE_LISTEN) || peer == nullptr ||
        !(peer->flags & P2P_DEV_WAIT_INV_REQ_ACK) || memcmp(addr, peer->info.p2p_device_addr, 6) != 0)
        return;
    p2p_dbg(p2p, "Found Invite peer - try to start Invite from timeout");
    // Cancelling first means a burst of probe requests leads to a single resend.
    eloop_cancel_timeout(invite_start, p2p, nullptr);
    eloop_register_timeout(0, 0, invite_start, p2p, nullptr);
}

void p2p_timeout_invite_listen(p2p_module *p2p) {
    p2p_peer *peer = p2p->invite_peer;
    // The next Invitation Request goes out until the peer has had 100.
    if (peer != nullptr && peer->invitation_reqs < MaxInvitationRequests) {
        p2p_set_state(p2p, P2P_INVITE);
        p2p_invite_send(p2p, peer, p2p->inv_go_dev_addr_set ? p2p->inv_go_dev_addr : nullptr,
                        p2p->invite_dev_pw_id);
        return;
    }
    if (peer != nullptr) {
        p2p_dbg(p2p, "Invitation Request retry limit reached");
        // At the limit the glue is told status -1 with no BSSID and no channels, and the
        // invitation is dropped.
        if (hooks(p2p).invitation_result != nullptr)
            hooks(p2p).invitation_result(ctx(p2p), -1, nullptr, nullptr, peer->info.p2p_device_addr, 0, 0);
        p2p->invite_peer = nullptr;
    }
    // Without a resend the module always ends idle, with or without an invite peer.
    p2p_set_state(p2p, P2P_IDLE);
}

void p2p_invite_cancel_timers(p2p_module *p2p) {
    // Only the zero-delay resend timer belongs to the invitation; the state timeout is not
    // cancelled here.
    eloop_cancel_timeout(invite_start, p2p, nullptr);
}
