// Provision discovery: agreeing with a peer which WPS configuration method a connection
// will use, and for P2P services (P2PS) the service session, the connection capability
// and the channels, possibly deferred until the user of the advertising device decides.
// Requests are public action subtype 7, responses subtype 8; both carry after their P2P
// attributes a WPS element that holds only the Config Methods.
#include "wireless/core/text.h"
#include "wireless/core/wpabuf.h"
#include "wireless/p2p/p2p_group.h"
#include "wireless/p2p/p2p_i.h"
#include "wireless/p2p/p2p_peer.h"
#include "wireless/p2p/p2p_rx.h"
#include "wireless/wps/wps_defs.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Expands to the six bytes of an address, for the "%02x:...:%02x" formats.
#define MAC_ARGS(a) (a)[0], (a)[1], (a)[2], (a)[3], (a)[4], (a)[5]

// The retries a user-initiated request gets. p2p_pd_retry_step spends one per timeout.
constexpr int MaxUserPdRetries = 120;

// P2P status codes of provision discovery.
enum : uint8_t {
    StatusSuccess = 0,
    StatusInfoUnavailable = 1, // deferred: the advertiser's user decides later
    StatusIncompatible = 2,
    StatusInvalidParams = 4,
    StatusUnableToAccommodate = 5,
    StatusNoCommonChannels = 7,
    StatusSuccessDeferred = 12, // the follow-on of a deferred provisioning
};

// Device password ids of the P2PS results, read as a peer's frame would carry them: 1 this
// device shows the PIN the peer types, 5 this device types the PIN the peer shows.
enum : int { PwUserSpecified = 1, PwRegistrarSpecified = 5, PwP2psDefault = 8 };

// The glue's callbacks. Each of them may be null, and every use checks first.
const p2p_hooks &hooks(const p2p_module *p2p) {
    return p2p->cfg->hooks;
}

void *ctx(const p2p_module *p2p) {
    return p2p->cfg->cb_ctx;
}

bool addr_eq(const uint8_t *a, const uint8_t *b) {
    return memcmp(a, b, 6) == 0;
}

// Reads a little-endian 32-bit value, e.g. bytes 01 00 00 00 give 1. Advertisement and session ids
// arrive in this order.
uint32_t get_le32(const uint8_t *a) {
    return static_cast<uint32_t>(a[0]) | static_cast<uint32_t>(a[1]) << 8 |
           static_cast<uint32_t>(a[2]) << 16 | static_cast<uint32_t>(a[3]) << 24;
}

// Frees the joined buffers of a parsed message on every return path after a successful p2p_parse.
struct MsgGuard {
    p2p_message *msg;
    ~MsgGuard() { p2p_parse_free(msg); }
};

void call_action_tx_done(p2p_module *p2p) {
    if (hooks(p2p).action_tx_done != nullptr) hooks(p2p).action_tx_done(ctx(p2p));
}

// The glue is told that the exchange no longer needs the channel, when it waits for that.
void wait_done(p2p_module *p2p) {
    // The flag is cleared before the call, so a second call does nothing and the glue hears once
    // per wait.
    if (!p2p->wait_done_pending) return;
    p2p->wait_done_pending = 0;
    call_action_tx_done(p2p);
}

// After the TX status of a frame the after-scan work sent, that work goes on.
void after_action(p2p_module *p2p) {
    if (p2p->after_scan_tx_in_progress) p2p_after_scan_tx_done(p2p);
}

// The connection capability seen from the other side: client and group owner swap.
uint8_t swap_conncap(uint8_t c) {
    // For example, a peer offering to be a client means this device would be group owner. NEW and
    // combined values stay as they are.
    if (c == P2PS_SETUP_CLIENT) return P2PS_SETUP_GROUP_OWNER;
    if (c == P2PS_SETUP_GROUP_OWNER) return P2PS_SETUP_CLIENT;
    return c;
}

// The channels offered to the peer: the list prepared for this exchange, else all of ours.
const p2p_channels *offered_channels(const p2p_module *p2p) {
    // A list with no regulatory classes counts as not prepared.
    return p2p->channels.reg_classes > 0 ? &p2p->channels : &p2p->cfg->channels;
}

void add_operating_channel(const p2p_module *p2p, wpa_buf *attrs) {
    // Both class and channel must be nonzero for the exchange's own choice to be used. Otherwise
    // the configured operating channel is offered.
    if (p2p->op_reg_class != 0 && p2p->op_channel != 0)
        p2p_buf_add_operating_channel(attrs, p2p->cfg->country, p2p->op_reg_class, p2p->op_channel);
    else
        p2p_buf_add_operating_channel(attrs, p2p->cfg->country, p2p->cfg->op_reg_class, p2p->cfg->op_channel);
}

// The methods a P2PS request asks of the peer. A follow-on asks the peer for the
// counterpart of the method agreed before; a first request for the method named, else the
// P2PS PIN, display or keypad in the order the peer offers them.
uint16_t p2ps_requested_methods(const p2ps_provision *prov, const p2p_peer *peer) {
    // For example, a deferred exchange that agreed DISPLAY makes the follow-on ask for KEYPAD, and
    // the reverse. Any other method asks for the P2PS PIN.
    if (prov->status == StatusSuccessDeferred) {
        if (prov->method == P2P_WPS_CONFIG_DISPLAY) return P2P_WPS_CONFIG_KEYPAD;
        if (prov->method == P2P_WPS_CONFIG_KEYPAD) return P2P_WPS_CONFIG_DISPLAY;
        return P2P_WPS_CONFIG_P2PS;
    }
    // A method that the record names wins over the peer's offer.
    if (prov->method != 0) return prov->method;
    if (peer->info.config_methods & P2P_WPS_CONFIG_P2PS) return P2P_WPS_CONFIG_P2PS;
    if (peer->info.config_methods & P2P_WPS_CONFIG_DISPLAY) return P2P_WPS_CONFIG_DISPLAY;
    return P2P_WPS_CONFIG_KEYPAD;
}

// The first value of a capability priority list that a peer's feature-capability mask
// holds; 0 when none.
uint8_t choose_cpt(const uint8_t *priority, uint8_t remote) {
    // The order is this device's priorities, not the peer's. For example, priorities {2, 1}
    // against a remote mask of 3 give 2.
    for (size_t i = 0; i < P2PS_MAX_CPT && priority[i] != 0; i++)
        if (remote & priority[i]) return priority[i];
    return 0;
}

// A frame: the public action header, the P2P attributes in as many P2P elements as they
// need (none when attrs is null), the WPS element with the configuration methods, and the
// operator's vendor elements for requests or responses.
wpa_buf *assemble_frame(const p2p_module *p2p, uint8_t subtype, uint8_t dialog_token, const wpa_buf *attrs,
                        uint16_t methods) {
    // Chooses which set of operator vendor elements is appended, by frame direction.
    const int vendor = subtype == P2P_PROV_DISC_REQ ? VENDOR_ELEM_P2P_PD_REQ : VENDOR_ELEM_P2P_PD_RESP;
    // The room is 8 bytes of action header, the P2P elements, 12 bytes for the WPS element (6
    // bytes of header and 6 for the Config Methods attribute), and the vendor elements.
    const size_t room = 8 + (attrs != nullptr ? p2p_p2p_elements_len(wpa_buf_len(attrs)) : 0) + 12 +
                        p2p_vendor_elems_len(p2p, vendor);
    wpa_buf *buf = wpa_buf_alloc(room);
    if (buf == nullptr) return nullptr;
    p2p_buf_add_pub_action_hdr(buf, subtype, dialog_token);
    // Nothing is written here for a null attrs, e.g. a plain success answer.
    if (attrs != nullptr) p2p_buf_add_p2p_elements(buf, wpa_buf_head(attrs), wpa_buf_len(attrs));
    static const uint8_t wps_hdr[] = {221, 10, 0x00, 0x50, 0xf2, 0x04};
    wpa_buf_put_data(buf, wps_hdr, sizeof(wps_hdr));
    wpa_buf_put_be16(buf, ATTR_CONFIG_METHODS);
    wpa_buf_put_be16(buf, 2);
    wpa_buf_put_be16(buf, methods);
    p2p_buf_add_vendor_elems(p2p, buf, vendor);
    return buf;
}

// The group this device offers to own: the group it runs or has stored (go_info), else a
// new group with a fresh SSID; with the interface address its clients will meet.
void add_new_group_info(p2p_module *p2p, p2p_peer *peer, wpa_buf *attrs) {
    uint8_t intended[6] = {};
    uint8_t ssid[32];
    size_t ssid_len = 0;
    int group_iface = 0;
    unsigned int freq = 0;
    // Nonzero when the glue reports a group. Then ssid, its length, group_iface and freq are taken
    // from the hook's outputs.
    const int found = hooks(p2p).go_info != nullptr &&
                      hooks(p2p).go_info(ctx(p2p), intended, ssid, &ssid_len, &group_iface, &freq);
    const uint8_t *own = p2p->cfg->dev_addr;
    if (found) {
        // A length from the glue is capped to the 32-byte array.
        if (ssid_len > sizeof(ssid)) ssid_len = sizeof(ssid);
        if (freq > 0 && p2p->p2ps_prov != nullptr) {
            // The group runs there already: its channel is the one to offer.
            p2p->p2ps_prov->force_freq = freq;
            // A forced frequency replaces any preference, so the channel preparation and the later
            // report use the running group's frequency.
            p2p->p2ps_prov->pref_freq = 0;
            if (peer != nullptr) p2p_prepare_channel(p2p, peer, freq, 0, 0);
        }
        p2p_buf_add_group_id(attrs, own, ssid, ssid_len);
        // A group on its own interface gives p2p->intended_addr; otherwise the address from
        // go_info is used.
        p2p_buf_add_intended_addr(attrs, group_iface ? p2p->intended_addr : intended);
        return;
    }
    // The fresh SSID is made once and kept, so repeated requests and answers offer the same new
    // group.
    if (!p2p->ssid_set) {
        // When no SSID can be made, neither Group ID nor intended address is added.
        if (p2p_make_group_ssid(p2p, p2p->ssid, &p2p->ssid_len) != 0) return;
        p2p->ssid_set = 1;
    }
    p2p_buf_add_group_id(attrs, own, p2p->ssid, p2p->ssid_len);
    // With no group found, group_iface is still 0, so the device address serves as the intended
    // address.
    p2p_buf_add_intended_addr(attrs, group_iface ? p2p->intended_addr : own);
}

// The P2PS attributes of a request. A record without a status, or with 12, is a first
// request (or the follow-on that accepts): it offers groups and channels; a record with
// another status only reports that status.
void add_p2ps_request_attrs(p2p_module *p2p, p2p_peer *peer, wpa_buf *attrs) {
    p2ps_provision *prov = p2p->p2ps_prov;
    // A status of -1 means the record has none yet, as new_record and the callers set it. 12 is
    // the follow-on that accepts.
    const bool first = prov->status < 0 || prov->status == StatusSuccessDeferred;
    const uint8_t conncap = prov->conncap;
    // Group owner or NEW capability offers a group of this device, which adds Group ID and
    // intended address.
    if (first && (conncap & (P2PS_SETUP_GROUP_OWNER | P2PS_SETUP_NEW))) add_new_group_info(p2p, peer, attrs);
    // A record with a status reports it. One without stores the methods this request asks for,
    // which p2ps_follow_on later compares with.
    if (prov->status >= 0)
        p2p_buf_add_status(attrs, static_cast<uint8_t>(prov->status));
    else
        prov->method = peer->req_config_methods;

    int shared = 0;
    uint8_t go_dev_addr[6] = {};
    uint8_t ssid[32];
    size_t ssid_len = 0;
    uint8_t intended[6] = {};
    // persistent_group returns nonzero for a stored group with the peer, and then fills the
    // owner's address, the SSID and an intended address.
    if (first) {
        if (hooks(p2p).persistent_group != nullptr)
            shared = hooks(p2p).persistent_group(ctx(p2p), peer->info.p2p_device_addr, nullptr, 0,
                                                 go_dev_addr, ssid, &ssid_len, intended);
        if (ssid_len > sizeof(ssid)) ssid_len = sizeof(ssid);
        // A channel list goes with a shared group or with client or NEW capability, where the peer
        // may start the group.
        if (shared || (conncap & (P2PS_SETUP_CLIENT | P2PS_SETUP_NEW)))
            p2p_buf_add_channel_list(attrs, p2p->cfg->country, offered_channels(p2p));
        // An operating channel goes with a group this device would run, or with a shared group
        // whose intended address is set.
        if ((shared && !is_zero_ether_addr(intended)) ||
            (conncap & (P2PS_SETUP_GROUP_OWNER | P2PS_SETUP_NEW)))
            add_operating_channel(p2p, attrs);
    }
    // Session info goes only in a first request, never in a follow-on or a refusal.
    if (prov->status < 0 && prov->info[0] != '\0') p2p_buf_add_session_info(attrs, prov->info);
    if (first) p2p_buf_add_connection_capability(attrs, conncap);
    p2p_buf_add_advertisement_id(attrs, &prov->adv_id, prov->adv_mac);
    if (first) {
        // Configuration timeouts go with a shared group and with the capabilities where both roles
        // are still open.
        if (shared || conncap == P2PS_SETUP_NEW || conncap == (P2PS_SETUP_GROUP_OWNER | P2PS_SETUP_NEW) ||
            conncap == (P2PS_SETUP_GROUP_OWNER | P2PS_SETUP_CLIENT))
            p2p_buf_add_config_timeout(attrs, p2p->go_timeout, p2p->client_timeout);
        p2p_buf_add_listen_channel(attrs, p2p->cfg->country, p2p->cfg->reg_class, p2p->cfg->channel);
    }
    p2p_buf_add_session_id(attrs, &prov->session_id, prov->session_mac);
    // The Feature Capability body is 2 bytes: the chosen CPT mask, then 0.
    const uint8_t fcap[2] = {prov->cpt_mask, 0};
    p2p_buf_add_feature_capability(attrs, sizeof(fcap), fcap);
    if (shared) {
        p2p_buf_add_persistent_group_info(attrs, go_dev_addr, ssid, ssid_len);
        // The stored intended address is sent only when this device will not own the group.
        if ((conncap == P2PS_SETUP_NONE || conncap == P2PS_SETUP_CLIENT) && !is_zero_ether_addr(intended))
            p2p_buf_add_intended_addr(attrs, intended);
    }
}

// Builds a request frame for the peer. The attribute buffer has 1000 bytes, plus 45 and the
// session info's length for a P2PS record.
wpa_buf *build_request(p2p_module *p2p, p2p_peer *peer, int join) {
    const p2ps_provision *prov = p2p->p2ps_prov;
    wpa_buf *attrs = wpa_buf_alloc(1000 + (prov != nullptr ? 45 + strlen(prov->info) : 0));
    if (attrs == nullptr) return nullptr;
    uint8_t group_capab = 0;
    if (prov != nullptr) {
        // Group capabilities are offered only with a P2PS record, and a plain request sends 0.
        group_capab = P2P_GROUP_CAPAB_PERSISTENT_GROUP | P2P_GROUP_CAPAB_PERSISTENT_RECONN;
        if (p2p->cfg->p2p_intra_bss) group_capab |= P2P_GROUP_CAPAB_INTRA_BSS_DIST;
        if (p2p->cross_connect) group_capab |= P2P_GROUP_CAPAB_CROSS_CONN;
    }
    // The client-discoverability bit is always masked off in requests.
    p2p_buf_add_capability(
        attrs, p2p->dev_capab & static_cast<uint8_t>(~P2P_DEV_CAPAB_CLIENT_DISCOVERABILITY), group_capab);
    p2p_buf_add_device_info(attrs, p2p, -1);
    if (prov != nullptr)
        add_p2ps_request_attrs(p2p, peer, attrs);
    else if (join)
        p2p_buf_add_group_id(attrs, peer->info.p2p_device_addr, peer->oper_ssid, peer->oper_ssid_len);
    wpa_buf *frame =
        assemble_frame(p2p, P2P_PROV_DISC_REQ, peer->dialog_token, attrs, peer->req_config_methods);
    wpa_buf_free(attrs);
    return frame;
}

// Forwards the full P2PS result to p2ps_pd_completed, and does nothing when that hook is unset.
void report_p2ps(p2p_module *p2p, int status, const uint8_t *dev, const uint8_t *adv_mac,
                 const uint8_t *ses_mac, const uint8_t *grp_mac, uint32_t adv_id, uint32_t ses_id,
                 uint8_t conncap, int passwd_id, const uint8_t *persist_ssid, size_t persist_ssid_len,
                 int response_done, int prov_start, const char *session_info, const uint8_t *fcap,
                 size_t fcap_len, unsigned int freq, const uint8_t *group_ssid, size_t group_ssid_len) {
    if (hooks(p2p).p2ps_pd_completed == nullptr) return;
    hooks(p2p).p2ps_pd_completed(ctx(p2p), status, dev, adv_mac, ses_mac, grp_mac, adv_id, ses_id, conncap,
                                 passwd_id, persist_ssid, persist_ssid_len, response_done, prov_start,
                                 session_info, fcap, fcap_len, freq, group_ssid, group_ssid_len);
}

// A Session Information attribute as text for the user: quotes and backslashes escaped,
// and control characters (a peer's text ends up inside one event line) replaced by "_";
// null without one. The caller frees it.
char *escaped_session_info(const p2p_message &msg) {
    // An absent or empty Session Information attribute gives null.
    if (msg.session_info == nullptr || msg.session_info_len == 0) return nullptr;
    const size_t len = msg.session_info_len;
    char *text = static_cast<char *>(malloc(len + 1));
    // The escaped text can double in the worst case, with a backslash before every byte, hence 2 *
    // len + 1.
    char *out = static_cast<char *>(malloc(2 * len + 1));
    if (text == nullptr || out == nullptr) {
        free(text);
        free(out);
        return nullptr;
    }
    for (size_t i = 0; i < len; i++) {
        const uint8_t c = msg.session_info[i];
        // A newline or DEL becomes '_' before escaping, so the text cannot end an event line
        // early.
        text[i] = c < 0x20 || c == 0x7f ? '_' : static_cast<char>(c);
    }
    text[len] = '\0';
    const size_t n = escape_quote_backslash(text, len, out, 2 * len + 1);
    out[n] = '\0';
    free(text);
    return out;
}

// ---- requests received ----

// What the processing of one received request decided.
struct pd_answer {
    // Defaults to Incompatible, which is the answer when the peer cannot be found or added.
    uint8_t status = StatusIncompatible;
    bool send = true;  // a follow-on that reports a failure gets no answer
    int passwd_id = 0; // of a P2PS result
    bool auto_accept = false;
};

// A plain request must offer display, pushbutton or keypad, and any Group ID it names must be a
// group of this device. Otherwise the status is Incompatible.
uint8_t plain_request_status(p2p_module *p2p, const p2p_message &msg) {
    const uint16_t methods = msg.wps_config_methods;
    if (!(methods & (P2P_WPS_CONFIG_DISPLAY | P2P_WPS_CONFIG_PUSHBUTTON | P2P_WPS_CONFIG_KEYPAD))) {
        p2p_dbg(p2p, "Unsupported Config Methods in Provision Discovery Request");
        return StatusIncompatible;
    }
    if (msg.group_id != nullptr) {
        bool known = false;
        for (int i = 0; i < p2p->num_groups && !known; i++)
            known = p2p_group_is_group_id_match(p2p->groups[i], msg.group_id, msg.group_id_len);
        if (!known) {
            p2p_dbg(p2p, "PD request for unknown P2P Group ID - reject");
            return StatusIncompatible;
        }
    }
    return StatusSuccess;
}

// The attributes a P2PS request must carry beside the common ones, by the connection
// capability the seeker offers and the persistent group it names.
enum : unsigned int {
    NeedGroupId = 0x01,
    NeedIntendedAddr = 0x02,
    NeedOperChannel = 0x04,
    NeedChannelList = 0x08,
    NeedListenChannel = 0x10,
    NeedConfigTimeout = 0x20,
};

// Returns the Need bits a request with this capability must satisfy. For a client with a
// persistent group owned by the sender (persistent_dev equal to sa), intended address and
// operating channel are also required.
unsigned int p2ps_needed_attrs(uint8_t conncap, const p2p_message &msg, const uint8_t *sa) {
    const bool persistent = msg.persistent_dev != nullptr;
    switch (conncap) {
    case P2PS_SETUP_CLIENT:
        if (!persistent) return NeedChannelList | NeedConfigTimeout;
        if (!addr_eq(msg.persistent_dev, sa)) return NeedChannelList | NeedListenChannel | NeedConfigTimeout;
        return NeedIntendedAddr | NeedOperChannel | NeedChannelList | NeedListenChannel | NeedConfigTimeout;
    case P2PS_SETUP_NEW:
        return NeedGroupId | NeedIntendedAddr | NeedOperChannel | NeedChannelList | NeedListenChannel |
               NeedConfigTimeout;
    case P2PS_SETUP_GROUP_OWNER:
        if (!persistent) return NeedGroupId | NeedIntendedAddr | NeedOperChannel;
        return NeedGroupId | NeedIntendedAddr | NeedOperChannel | NeedChannelList | NeedListenChannel;
    default: // 5 and 6
        return NeedGroupId | NeedIntendedAddr | NeedOperChannel | NeedChannelList | NeedListenChannel;
    }
}

// Returns Success, or Invalid Params or Incompatible. On success, every attribute that
// p2ps_first_request and p2ps_follow_on dereference is present.
uint8_t p2ps_request_check(p2p_module *p2p, const p2p_message &msg, const uint8_t *sa) {
    const struct {
        const void *attr;
        const char *name;
    } common[] = {
        {msg.session_id, "session_id"},
        {msg.session_mac, "session_mac"},
        {msg.adv_mac, "adv_mac"},
        {msg.capability, "capability"},
        {msg.p2p_device_info, "p2p_device_info"},
        {msg.feature_cap, "feature_cap"},
    };
    for (const auto &c : common) {
        if (c.attr != nullptr) continue;
        p2p_dbg(p2p, "Not P2PS PD Request. Missing %s", c.name);
        return StatusInvalidParams;
    }
    // p2ps_first_request and p2ps_follow_on read feature_cap[0], and the body must hold at least 2
    // bytes.
    if (msg.feature_cap_len < 2) {
        p2p_dbg(p2p, "P2PS: Invalid feature capability len");
        return StatusInvalidParams;
    }
    // A request carrying another status than 12 only reports a refusal. It needs none of the group
    // attributes or methods checked below.
    const bool offers = msg.status == nullptr || *msg.status == StatusSuccessDeferred;
    if (!offers) return StatusSuccess;
    if (msg.conn_cap == nullptr) {
        p2p_dbg(p2p, "Not P2PS PD Request. Missing %s", "conn_cap");
        return StatusInvalidParams;
    }
    const uint8_t conncap = *msg.conn_cap;
    // Only these five capability values pass, and p2ps_needed_attrs's default case serves 5 and 6.
    if (conncap != 1 && conncap != 2 && conncap != 4 && conncap != 5 && conncap != 6) {
        p2p_dbg(p2p, "Invalid P2PS PD connection capability");
        return StatusInvalidParams;
    }
    const struct {
        unsigned int bit;
        const void *attr;
        const char *name;
    } more[] = {
        {NeedGroupId, msg.group_id, "group_id"},
        {NeedIntendedAddr, msg.intended_addr, "intended_addr"},
        {NeedOperChannel, msg.operating_channel, "operating_channel"},
        {NeedChannelList, msg.channel_list, "channel_list"},
        {NeedListenChannel, msg.listen_channel, "listen_channel"},
        {NeedConfigTimeout, msg.config_timeout, "config_timeout"},
    };
    const unsigned int needed = p2ps_needed_attrs(conncap, msg, sa);
    for (const auto &m : more) {
        if (!(needed & m.bit) || m.attr != nullptr) continue;
        p2p_dbg(p2p, "Not P2PS PD Request. Missing %s", m.name);
        return StatusInvalidParams;
    }
    // A P2PS request must offer display, keypad or the P2PS method, and pushbutton alone is
    // Incompatible.
    if (!(msg.wps_config_methods & (P2P_WPS_CONFIG_DISPLAY | P2P_WPS_CONFIG_KEYPAD | P2P_WPS_CONFIG_P2PS))) {
        p2p_dbg(p2p, "Unsupported Config Methods in Provision Discovery Request");
        return StatusIncompatible;
    }
    return StatusSuccess;
}

// The record of a provisioning that a seeker's first request opened here.
p2ps_provision *new_record(const p2p_message &msg, const uint8_t *own) {
    // Session info is capped at P2PS_MAX_SESSION_INFO bytes, and the rest is dropped.
    size_t info_len = msg.session_info != nullptr ? msg.session_info_len : 0;
    if (info_len > P2PS_MAX_SESSION_INFO) info_len = P2PS_MAX_SESSION_INFO;
    // One block holds the record and its NUL-terminated info text, so p2ps_prov_free's single free
    // releases both.
    auto *prov = static_cast<p2ps_provision *>(calloc(1, sizeof(p2ps_provision) + info_len + 1));
    if (prov == nullptr) return nullptr;
    if (info_len > 0) memcpy(prov->info, msg.session_info, info_len);
    prov->info[info_len] = '\0';
    // -1 means no status yet, until p2ps_first_request sets the outcome.
    prov->status = -1;
    prov->adv_id = get_le32(msg.adv_id);
    prov->session_id = get_le32(msg.session_id);
    memcpy(prov->session_mac, msg.session_mac, 6);
    // The advertisement address is this device's own, which p2ps_first_request compares with the
    // request before calling here.
    memcpy(prov->adv_mac, own, 6);
    return prov;
}

// A seeker's first request for one of this device's advertisements.
uint8_t p2ps_first_request(p2p_module *p2p, p2p_peer *peer, const p2p_message &msg, pd_answer *ans) {
    const uint8_t *own = p2p->cfg->dev_addr;
    if (!addr_eq(msg.adv_mac, own)) {
        p2p_dbg(p2p, "P2PS PD adv mac does not match the local one");
        return StatusIncompatible;
    }
    const uint32_t adv_id = get_le32(msg.adv_id);
    const p2ps_advertisement *adv = p2p_asp_find(p2p, adv_id);
    if (adv == nullptr) {
        p2p_dbg(p2p, "P2PS PD invalid adv_id=0x%X", adv_id);
        return StatusIncompatible;
    }
    p2p_dbg(p2p, "adv_id: 0x%X, p2ps_adv: %p", adv_id, static_cast<const void *>(adv));

    unsigned int force_freq = 0, pref_freq = 0;
    const uint8_t remote = *msg.conn_cap;
    uint8_t conncap = P2PS_SETUP_NONE;
    // Without the hook conncap stays NONE, and the request is refused as Incompatible below.
    if (hooks(p2p).p2ps_group_capability != nullptr)
        conncap =
            hooks(p2p).p2ps_group_capability(ctx(p2p), remote, adv->auto_accept, &force_freq, &pref_freq);
    p2p_dbg(p2p, "Conncap: local:%d remote:%d result:%d", adv->auto_accept, remote, conncap);
    // The channels are prepared with the hook's frequencies whatever the outcome.
    p2p_prepare_channel(p2p, peer, force_freq, pref_freq, 0);

    const uint8_t cpt = choose_cpt(adv->cpt_priority, msg.feature_cap[0]);
    p2p_dbg(p2p, "cpt: service:0x%x remote:0x%x result:0x%x", adv->cpt_mask, msg.feature_cap[0], cpt);

    const uint16_t methods = msg.wps_config_methods;
    uint8_t status = StatusSuccess;
    // The checks run in order, and the first failure decides the status. A CPT mismatch is
    // reported even when the methods also differ.
    if (cpt == 0) {
        p2p_dbg(p2p, "Incompatible P2PS feature capability CPT bitmask");
        status = StatusIncompatible;
    } else if (!(adv->config_methods & methods)) {
        p2p_dbg(p2p, "Unsupported config methods in Provision Discovery Request (own=0x%x peer=0x%x)",
                adv->config_methods, methods);
        status = StatusIncompatible;
    } else if (adv->state == 0) {
        p2p_dbg(p2p, "P2PS state unavailable");
        status = StatusUnableToAccommodate;
    } else if (conncap == P2PS_SETUP_NONE) {
        p2p_dbg(p2p, "Conncap resolution failed");
        status = StatusIncompatible;
    }
    ans->auto_accept = adv->auto_accept != 0;
    // A keypad request clears auto-accept, so the answer defers to the user of this device.
    if (methods & P2P_WPS_CONFIG_KEYPAD) {
        p2p_dbg(p2p, "Keypad - always defer");
        ans->auto_accept = false;
    }
    // Channels are checked only for an auto-accepted success. When the peer's list has nothing in
    // common with ours, the answer defers instead of failing.
    if (status == StatusSuccess && ans->auto_accept && msg.channel_list != nullptr &&
        p2p_peer_channels(p2p, peer, msg.channel_list, msg.channel_list_len) < 0) {
        p2p_dbg(p2p, "No common channels - force deferred flow");
        ans->auto_accept = false;
    }

    // The record is made even for a refusal, so report_request_result can report it and free it.
    p2ps_provision *prov = new_record(msg, own);
    if (prov == nullptr) return StatusUnableToAccommodate;
    prov->method = methods;
    prov->conncap = conncap;
    // role keeps the advertisement's auto_accept value.
    prov->role = adv->auto_accept;
    prov->cpt_mask = cpt;
    // The priority list shrinks to the chosen value, with the rest 0 from calloc.
    prov->cpt_priority[0] = cpt;
    prov->force_freq = force_freq;
    prov->pref_freq = pref_freq;
    // Without auto-accept the user decides: the answer defers, and the decision comes
    // back in a follow-on request of this device.
    if (status == StatusSuccess && !ans->auto_accept) status = StatusInfoUnavailable;
    // The status stored is 1 for a deferral, so the user's later decision goes out as a follow-on
    // of this device.
    prov->status = status;
    // Any earlier record is dropped, so one P2PS exchange is open at a time.
    p2ps_prov_free(p2p);
    p2p->p2ps_prov = prov;
    return status;
}

// The advertiser's follow-on request after its user accepted (status 12): this device,
// the seeker, checks it against its own record.
uint8_t p2ps_follow_on(p2p_module *p2p, p2p_peer *peer, const p2p_message &msg) {
    // Advertisement id and address must match the record this device's own request made.
    p2ps_provision *prov = p2p->p2ps_prov;
    if (prov == nullptr || prov->adv_id != get_le32(msg.adv_id) || !addr_eq(prov->adv_mac, msg.adv_mac)) {
        p2p_dbg(p2p, "P2PS Follow-on PD with mismatch Advertisement ID/MAC");
        return StatusIncompatible;
    }
    if (prov->session_id != get_le32(msg.session_id) || !addr_eq(prov->session_mac, msg.session_mac)) {
        p2p_dbg(p2p, "P2PS Follow-on PD with mismatch Session ID/MAC");
        return StatusIncompatible;
    }
    const uint8_t cpt = choose_cpt(prov->cpt_priority, msg.feature_cap[0]);
    p2p_dbg(p2p, "cpt: local:0x%x remote:0x%x result:0x%x", prov->cpt_mask, msg.feature_cap[0], cpt);
    // A recorded DISPLAY is looked for as KEYPAD in the peer's methods, and the reverse. Other
    // methods, such as the P2PS PIN, are looked for as they stand.
    uint16_t seen = prov->method;
    if (seen == P2P_WPS_CONFIG_DISPLAY)
        seen = P2P_WPS_CONFIG_KEYPAD;
    else if (seen == P2P_WPS_CONFIG_KEYPAD)
        seen = P2P_WPS_CONFIG_DISPLAY;
    // The peer states its own role, so a peer saying CLIENT makes this device group owner.
    const uint8_t conncap = swap_conncap(*msg.conn_cap);
    uint8_t status = StatusSuccess;
    if (!(seen & msg.wps_config_methods)) {
        p2p_dbg(p2p, "Unsupported Config Methods in Provision Discovery Request");
        status = StatusIncompatible;
    } else if (cpt == 0) {
        p2p_dbg(p2p, "Incompatible P2PS feature capability CPT bitmask");
        status = StatusIncompatible;
    } else if (msg.channel_list != nullptr &&
               p2p_peer_channels(p2p, peer, msg.channel_list, msg.channel_list_len) < 0) {
        p2p_dbg(p2p, "No common channels in Follow-On Provision Discovery Request");
        status = StatusNoCommonChannels;
    } else if (conncap == P2PS_SETUP_GROUP_OWNER) {
        // When this device will own the group, the group-owner channel check may change the
        // status.
        p2p_go_neg_check_channel(p2p, peer, &status);
    }
    prov->status = status;
    prov->conncap = conncap;
    // A zero CPT leaves the record's priorities as they were.
    if (cpt != 0) {
        prov->cpt_mask = cpt;
        prov->cpt_priority[0] = cpt;
        prov->cpt_priority[1] = 0;
    }
    return status;
}

// The answer to a request. With the record of this exchange, a P2PS answer carries the
// session and, on success, what the group needs; another P2PS answer or a refusal carries
// only its status.
wpa_buf *build_response(p2p_module *p2p, const uint8_t *peer_addr, const p2p_message &msg, uint8_t status,
                        uint16_t methods) {
    const p2ps_provision *prov = p2p->p2ps_prov;
    const bool p2ps = msg.adv_id != nullptr;
    const uint32_t adv_id = p2ps ? get_le32(msg.adv_id) : 0;
    // A plain success answer carries no P2P attributes, only the echoed Config Methods. Every
    // other answer builds attributes.
    if (!(p2ps && prov != nullptr && prov->adv_id == adv_id) && status == StatusSuccess && !p2ps)
        return assemble_frame(p2p, P2P_PROV_DISC_RESP, msg.dialog_token, nullptr, methods);

    wpa_buf *attrs = wpa_buf_alloc(1000);
    if (attrs == nullptr) return nullptr;
    // Only an answer about the current record's advertisement carries the session and group
    // attributes.
    if (p2ps && prov != nullptr && prov->adv_id == adv_id) {
        const bool success = status == StatusSuccess || status == StatusSuccessDeferred;
        uint8_t group_capab = 0, conncap = 0;
        if (success) {
            group_capab = P2P_GROUP_CAPAB_PERSISTENT_GROUP | P2P_GROUP_CAPAB_PERSISTENT_RECONN;
            if (p2p->cfg->p2p_intra_bss) group_capab |= P2P_GROUP_CAPAB_INTRA_BSS_DIST;
            if (p2p->cross_connect) group_capab |= P2P_GROUP_CAPAB_CROSS_CONN;
            // conncap stays 0 on failure, which skips the group, channel, capability and timeout
            // attributes below.
            conncap = prov->conncap;
        }
        p2p_buf_add_status(attrs, status);
        p2p_buf_add_capability(
            attrs, p2p->dev_capab & static_cast<uint8_t>(~P2P_DEV_CAPAB_CLIENT_DISCOVERABILITY), group_capab);
        p2p_buf_add_device_info(attrs, p2p, -1);
        int persist = 0;
        // A persistent group named by the requester is looked up. When found, it replaces both the
        // new group and the Connection Capability attribute.
        if (success && msg.persistent_ssid != nullptr && hooks(p2p).persistent_group != nullptr) {
            uint8_t ssid[32], go_dev_addr[6] = {}, intended[6] = {};
            size_t ssid_len = 0;
            persist =
                hooks(p2p).persistent_group(ctx(p2p), peer_addr, msg.persistent_ssid, msg.persistent_ssid_len,
                                            go_dev_addr, ssid, &ssid_len, intended);
            if (persist) {
                if (ssid_len > sizeof(ssid)) ssid_len = sizeof(ssid);
                p2p_buf_add_persistent_group_info(attrs, go_dev_addr, ssid, ssid_len);
                if (!is_zero_ether_addr(intended)) p2p_buf_add_intended_addr(attrs, intended);
            }
        }
        // peer may be null here, and add_new_group_info then skips the channel preparation.
        p2p_peer *peer = p2p_peer_get(p2p, peer_addr);
        if (!persist && (conncap & P2PS_SETUP_GROUP_OWNER)) add_new_group_info(p2p, peer, attrs);
        if (persist || (conncap & P2PS_SETUP_GROUP_OWNER)) add_operating_channel(p2p, attrs);
        if (persist || (conncap & (P2PS_SETUP_CLIENT | P2PS_SETUP_GROUP_OWNER)))
            p2p_buf_add_channel_list(attrs, p2p->cfg->country, offered_channels(p2p));
        if (!persist && conncap) p2p_buf_add_connection_capability(attrs, conncap);
        p2p_buf_add_advertisement_id(attrs, &prov->adv_id, prov->adv_mac);
        if (persist || (conncap & (P2PS_SETUP_CLIENT | P2PS_SETUP_GROUP_OWNER)))
            p2p_buf_add_config_timeout(attrs, p2p->go_timeout, p2p->client_timeout);
        p2p_buf_add_session_id(attrs, &prov->session_id, prov->session_mac);
        const uint8_t fcap[2] = {prov->cpt_mask, 0};
        p2p_buf_add_feature_capability(attrs, sizeof(fcap), fcap);
    } else {
        p2p_buf_add_status(attrs, status);
        // A refusal of a P2PS request without the record echoes the advertisement id and address
        // the request carried.
        if (p2ps && msg.adv_mac != nullptr) p2p_buf_add_advertisement_id(attrs, &adv_id, msg.adv_mac);
    }
    wpa_buf *frame = assemble_frame(p2p, P2P_PROV_DISC_RESP, msg.dialog_token, attrs, methods);
    wpa_buf_free(attrs);
    return frame;
}

void send_response(p2p_module *p2p, const uint8_t *sa, const p2p_message &msg, uint8_t status,
                   uint16_t methods, int rx_freq) {
    wpa_buf *resp = build_response(p2p, sa, msg, status, methods);
    if (resp == nullptr) return;
    int freq = rx_freq;
    // Without a receive frequency, the answer goes out on the configured listen channel.
    if (freq <= 0) freq = p2p_channel_to_freq(p2p->cfg->reg_class, p2p->cfg->channel);
    if (freq <= 0) {
        p2p_dbg(p2p, "Unknown regulatory class/channel");
        wpa_buf_free(resp);
        return;
    }
    p2p_dbg(p2p, "Sending Provision Discovery Response");
    // Set before sending, so the TX status of this frame is handled as a response's.
    p2p->pending_action_state = P2P_PENDING_PD_RESPONSE;
    const uint8_t *own = p2p->cfg->dev_addr;
    if (p2p_send_action(p2p, static_cast<unsigned int>(freq), sa, own, own, wpa_buf_head(resp),
                        wpa_buf_len(resp), 50) < 0) {
        p2p_dbg(p2p, "Failed to send Action frame");
        // On a send failure nothing is left pending.
        p2p->pending_action_state = P2P_NO_PENDING_ACTION;
    }
    wpa_buf_free(resp);
}

// The P2PS result of a request this device answered (or, for a follow-on that reports
// the advertiser's refusal, did not answer).
void report_request_result(p2p_module *p2p, const uint8_t *sa, const p2p_message &msg, const pd_answer &ans,
                           int rx_freq) {
    // The caller checked the advertisement id, the session id and the advertisement address for
    // presence.
    const uint32_t adv_id = get_le32(msg.adv_id);
    const uint32_t ses_id = get_le32(msg.session_id);
    p2ps_provision *prov = p2p->p2ps_prov;
    // A record of another session is neither reported nor freed here.
    if (prov != nullptr && (prov->adv_id != adv_id || prov->session_id != ses_id)) prov = nullptr;
    if (!ans.send) {
        // The advertiser's user refused what this device sought.
        if (prov == nullptr) return;
        // msg.status is present, since send is false only for a request with a status.
        report_p2ps(p2p, *msg.status, sa, prov->adv_mac, prov->session_mac, nullptr, adv_id, ses_id, 0,
                    ans.passwd_id, nullptr, 0, 0, 0, nullptr, nullptr, 0, 0, nullptr, 0);
        p2ps_prov_free(p2p);
        return;
    }
    if (ans.status == StatusInfoUnavailable && prov != nullptr) {
        // The user of this device decides: the provisioning starts.
        char *info = escaped_session_info(msg);
        // A deferral reports Success with prov_start 1 and the escaped session info. The record
        // stays for the user's decision and the follow-on.
        const uint8_t fcap[2] = {prov->cpt_mask, 0};
        report_p2ps(p2p, StatusSuccess, sa, prov->adv_mac, prov->session_mac, nullptr, adv_id, ses_id,
                    prov->conncap, ans.passwd_id, nullptr, 0, 0, 1, info, fcap, sizeof(fcap), 0, nullptr, 0);
        free(info);
        return;
    }
    if (ans.status == StatusSuccess && prov != nullptr) {
        const uint8_t fcap[2] = {prov->cpt_mask, 0};
        // The frequency is the forced one, else the preferred one, else the one the request
        // arrived on.
        unsigned int freq = prov->force_freq ? prov->force_freq : prov->pref_freq;
        if (freq == 0 && rx_freq > 0) freq = static_cast<unsigned int>(rx_freq);
        const uint8_t *gssid = msg.group_id != nullptr ? msg.group_id + 6 : nullptr;
        // The parse rule keeps group_id_len at 6 or more, so the SSID is 0 to 32 bytes.
        const size_t gssid_len = msg.group_id != nullptr ? msg.group_id_len - 6 : 0;
        report_p2ps(p2p, StatusSuccess, sa, prov->adv_mac, prov->session_mac, msg.intended_addr, adv_id,
                    ses_id, prov->conncap, ans.passwd_id, msg.persistent_ssid, msg.persistent_ssid_len, 0, 0,
                    nullptr, fcap, sizeof(fcap), freq, gssid, gssid_len);
        p2ps_prov_free(p2p);
        return;
    }
    if (ans.status != StatusSuccess) {
        // Failures are reported with the request's own addresses, and a matching record is freed.
        report_p2ps(p2p, ans.status, sa, msg.adv_mac, msg.session_mac, nullptr, adv_id, ses_id, 0,
                    ans.passwd_id, nullptr, 0, 0, 0, nullptr, nullptr, 0, 0, nullptr, 0);
        if (prov != nullptr) p2ps_prov_free(p2p);
    }
}

// The configuration method agreed with a peer whose request was accepted: what the peer
// will do.
uint16_t agreed_method(uint16_t requested) {
    // For example, a peer asking DISPLAY will type a PIN, which gives KEYPAD. Combined bits give
    // 0.
    switch (requested) {
    case P2P_WPS_CONFIG_DISPLAY:
        return P2P_WPS_CONFIG_KEYPAD;
    case P2P_WPS_CONFIG_KEYPAD:
        return P2P_WPS_CONFIG_DISPLAY;
    case P2P_WPS_CONFIG_PUSHBUTTON:
        return P2P_WPS_CONFIG_PUSHBUTTON;
    case P2P_WPS_CONFIG_P2PS:
        return P2P_WPS_CONFIG_P2PS;
    default:
        return 0;
    }
}

// ---- responses received ----

bool p2ps_response_valid(p2p_module *p2p, const p2p_message &msg) {
    // Called only while a record exists. Any false return makes the caller drop the response
    // before anything changes.
    const p2ps_provision *prov = p2p->p2ps_prov;
    const struct {
        const void *attr;
        const char *name;
    } required[] = {
        {msg.status, "status"},
        {msg.adv_id, "adv_id"},
        {msg.adv_mac, "adv_mac"},
        {msg.capability, "capability"},
        {msg.p2p_device_info, "p2p_device_info"},
        {msg.session_id, "session_id"},
        {msg.session_mac, "session_mac"},
        {msg.feature_cap, "feature_cap"},
    };
    for (const auto &r : required) {
        if (r.attr != nullptr) continue;
        p2p_dbg(p2p, "P2PS PD Response missing %s", r.name);
        return false;
    }
    if (get_le32(msg.session_id) != prov->session_id) {
        p2p_dbg(p2p, "Ignore PD Response with unexpected Session ID");
        return false;
    }
    if (!addr_eq(msg.session_mac, prov->session_mac)) {
        p2p_dbg(p2p, "Ignore PD Response with unexpected Session MAC");
        return false;
    }
    if (get_le32(msg.adv_id) != prov->adv_id) {
        p2p_dbg(p2p, "Ignore PD Response with unexpected Advertisement ID");
        return false;
    }
    if (!addr_eq(msg.adv_mac, prov->adv_mac)) {
        p2p_dbg(p2p, "Ignore PD Response with unexpected Advertisement MAC");
        return false;
    }
    // A Listen Channel in a response marks it as malformed.
    if (msg.listen_channel != nullptr) {
        p2p_dbg(p2p, "Ignore malformed PD Response - unexpected Listen Channel");
        return false;
    }
    const uint8_t status = *msg.status;
    const bool success = status == StatusSuccess || status == StatusSuccessDeferred;
    if (!success && msg.persistent_dev != nullptr) {
        p2p_dbg(p2p,
                "Ignore malformed PD Response - persistent group is present, but the status isn't success");
        return false;
    }
    // A successful answer carries exactly one of Connection Capability and a persistent group.
    if (success && (msg.conn_cap != nullptr) == (msg.persistent_dev != nullptr)) {
        p2p_dbg(p2p, "Ignore malformed PD Response - either conn_cap or persistent group should be present");
        return false;
    }
    const uint8_t conncap = msg.conn_cap != nullptr ? *msg.conn_cap : 0;
    // A persistent group, or a client or group owner role, also needs a channel list and
    // configuration timeouts.
    if (msg.persistent_dev != nullptr || conncap == P2PS_SETUP_CLIENT || conncap == P2PS_SETUP_GROUP_OWNER) {
        if (msg.channel_list == nullptr) {
            p2p_dbg(p2p, "P2PS PD Response missing channel_list");
            return false;
        }
        if (msg.config_timeout == nullptr) {
            p2p_dbg(p2p, "P2PS PD Response missing config_timeout");
            return false;
        }
    }
    if (conncap == P2PS_SETUP_GROUP_OWNER) {
        const struct {
            const void *attr;
            const char *name;
        } go[] = {{msg.group_id, "group_id"},
                  {msg.intended_addr, "intended_addr"},
                  {msg.operating_channel, "operating_channel"}};
        for (const auto &g : go) {
            if (g.attr != nullptr) continue;
            p2p_dbg(p2p, "P2PS PD Response missing %s", g.name);
            return false;
        }
    }
    return true;
}

// A successful P2PS answer to this device's request: the channels are checked, the result
// reported and the record freed. The status reported (7 when the channels do not fit).
int p2ps_response_complete(p2p_module *p2p, p2p_peer *peer, const p2p_message &msg, int status,
                           int passwd_id) {
    p2ps_provision *prov = p2p->p2ps_prov;
    int result = status;
    // Without a channel list, the channels are not checked here.
    if (msg.channel_list != nullptr) {
        if (p2p_peer_channels(p2p, peer, msg.channel_list, msg.channel_list_len) < 0) {
            p2p_dbg(p2p, "P2PS PD Response - no common channels");
            result = StatusNoCommonChannels;
        } else if (msg.operating_channel != nullptr) {
            // Bytes 3 and 4 of the body are class and channel, after the 3-byte country.
            const uint8_t cls = msg.operating_channel[3], chan = msg.operating_channel[4];
            const int freq = p2p_channel_to_freq(cls, chan);
            // The channel must be in both this device's channels and the peer's. Otherwise the
            // result becomes No Common Channels.
            if (freq > 0 && p2p_channels_includes(&p2p->cfg->channels, cls, chan) &&
                p2p_channels_includes(&peer->channels, cls, chan)) {
                peer->oper_freq = freq;
            } else {
                p2p_dbg(p2p, "P2PS PD Response - invalid operating channel");
                result = StatusNoCommonChannels;
            }
        }
    }
    const uint8_t conncap = msg.conn_cap != nullptr ? swap_conncap(*msg.conn_cap) : 0;
    // Only when the channel checks left the status alone and the peer will be a client.
    if (result == status && msg.conn_cap != nullptr && *msg.conn_cap == P2PS_SETUP_CLIENT) {
        // The peer will be a client: this device owns the group and needs its channel.
        uint8_t st = StatusSuccess;
        p2p_go_neg_check_channel(p2p, peer, &st);
        if (st != StatusSuccess) {
            p2p_dbg(p2p, "P2PS PD channel selection failed");
            result = st;
        }
    }
    // The group's address is the intended address, else the first 6 bytes of the Group ID.
    const uint8_t *grp_mac = msg.intended_addr != nullptr ? msg.intended_addr : msg.group_id;
    const uint8_t *gssid = msg.group_id != nullptr ? msg.group_id + 6 : nullptr;
    const size_t gssid_len = msg.group_id != nullptr ? msg.group_id_len - 6 : 0;
    // The frequency is the peer's operating one, else forced, else preferred.
    unsigned int freq = peer->oper_freq > 0 ? static_cast<unsigned int>(peer->oper_freq) : 0;
    if (freq == 0) freq = prov->force_freq ? prov->force_freq : prov->pref_freq;
    report_p2ps(p2p, result, peer->info.p2p_device_addr, prov->adv_mac, prov->session_mac, grp_mac,
                prov->adv_id, prov->session_id, conncap, passwd_id, msg.persistent_ssid,
                msg.persistent_ssid_len, 1, 0, nullptr, msg.feature_cap, msg.feature_cap_len, freq, gssid,
                gssid_len);
    // The record is freed, so the caller must not use p2ps_prov after this returns.
    p2ps_prov_free(p2p);
    return result;
}

} // namespace

// Takes ownership of p2ps_prov. An unknown peer frees it and returns -1. A busy module keeps the
// request for later and returns 0. Otherwise it returns the send's result.
int p2p_prov_disc_request(p2p_module *p2p, const uint8_t *peer_addr, p2ps_provision *p2ps_prov,
                          uint16_t config_methods, int join, int force_freq, int user_initiated_pd) {
    p2p_peer *peer = p2p_peer_get(p2p, peer_addr);
    // The peer may also be addressed by its interface address.
    if (peer == nullptr) peer = p2p_peer_get_by_iface(p2p, peer_addr);
    if (peer == nullptr || (peer->flags & P2P_DEV_PROBE_REQ_ONLY)) {
        p2p_dbg(p2p, "Provision Discovery Request destination %02x:%02x:%02x:%02x:%02x:%02x not yet known",
                MAC_ARGS(peer_addr));
        free(p2ps_prov);
        return -1;
    }
    const uint8_t *dev = peer->info.p2p_device_addr;
    p2p_dbg(p2p, "Provision Discovery Request with %02x:%02x:%02x:%02x:%02x:%02x (config methods 0x%x)",
            MAC_ARGS(dev), config_methods);
    if (config_methods == 0 && p2ps_prov == nullptr) return -1;
    // A follow-on keeps the method agreed in the deferred exchange.
    if (p2ps_prov != nullptr && p2ps_prov->status == StatusSuccessDeferred && p2p->p2ps_prov != nullptr)
        p2ps_prov->method = p2p->p2ps_prov->method;

    // The result of an earlier exchange is cleared.
    peer->prov_result = 0;
    // Any earlier record is freed before the new one is stored.
    p2ps_prov_free(p2p);
    p2p->p2ps_prov = p2ps_prov;
    // A P2PS request names its methods from the record, so that a request postponed here
    // is found by the find's walk like any other.
    peer->req_config_methods =
        p2ps_prov != nullptr ? p2ps_requested_methods(p2ps_prov, peer) : config_methods;
    // The join flag stays with the peer, so retries and the find send the same kind of request.
    if (join)
        peer->flags |= P2P_DEV_PD_FOR_JOIN;
    else
        peer->flags &= ~P2P_DEV_PD_FOR_JOIN;

    // While busy, the stored methods let p2p_pd_find_operation send the request later.
    if (p2p->state != P2P_IDLE && p2p->state != P2P_SEARCH && p2p->state != P2P_LISTEN_ONLY) {
        p2p_dbg(p2p,
                "Busy with other operations; postpone Provision Discovery Request with "
                "%02x:%02x:%02x:%02x:%02x:%02x (config methods 0x%x)",
                MAC_ARGS(dev), config_methods);
        return 0;
    }
    p2p->user_initiated_pd = user_initiated_pd;
    p2p->pd_force_freq = force_freq;
    if (user_initiated_pd) p2p->pd_retries = MaxUserPdRetries;
    // Each new request advances the token, skipping 0, so 255 wraps to 1.
    peer->dialog_token++;
    if (peer->dialog_token == 0) peer->dialog_token = 1;
    return p2p_send_prov_disc_request(p2p, peer, join, force_freq);
}

int p2p_send_prov_disc_request(p2p_module *p2p, p2p_peer *peer, int join, int force_freq) {
    const uint8_t *dev = peer->info.p2p_device_addr;
    // The frequency is the forced one, else the peer's listen frequency, else its operating one.
    int freq = force_freq > 0 ? force_freq : peer->listen_freq > 0 ? peer->listen_freq : peer->oper_freq;
    if (freq <= 0) {
        p2p_dbg(p2p,
                "No Listen/Operating frequency known for the peer %02x:%02x:%02x:%02x:%02x:%02x to send "
                "Provision Discovery Request",
                MAC_ARGS(dev));
        return -1;
    }
    // A device that is only a group client needs client discoverability, but P2PS requests are
    // sent regardless.
    if ((peer->flags & P2P_DEV_GROUP_CLIENT_ONLY) &&
        !(peer->info.dev_capab & P2P_DEV_CAPAB_CLIENT_DISCOVERABILITY) && p2p->p2ps_prov == nullptr) {
        p2p_dbg(p2p,
                "Cannot use PD with P2P Device %02x:%02x:%02x:%02x:%02x:%02x that is in a group and is not "
                "discoverable",
                MAC_ARGS(dev));
        return -1;
    }
    if (p2ps_provision *prov = p2p->p2ps_prov) {
        // The methods are recomputed on each send, since the record's status and method can change
        // between tries.
        peer->req_config_methods = p2ps_requested_methods(prov, peer);
        p2p_dbg(p2p,
                "Building PD Request based on P2PS config method 0x%x status %d --> req_config_methods 0x%x",
                prov->method, prov->status, peer->req_config_methods);
        if (p2p_prepare_channel(p2p, peer, prov->force_freq, prov->pref_freq, 0) < 0) return -1;
    }
    wpa_buf *req = build_request(p2p, peer, join);
    if (req == nullptr) return -1;
    if (p2p->state != P2P_IDLE) p2p_stop_listen_for_freq(p2p, freq);
    p2p->pending_action_state = P2P_PENDING_PD;
    // Remembered for retries, for matching the response and for p2p_reset_pending_pd.
    memcpy(p2p->pending_pd_devaddr, dev, 6);
    if (p2p_send_action(p2p, static_cast<unsigned int>(freq), dev, p2p->cfg->dev_addr, dev, wpa_buf_head(req),
                        wpa_buf_len(req), 200) < 0) {
        p2p_dbg(p2p, "Failed to send Action frame");
        p2p->pending_action_state = P2P_NO_PENDING_ACTION;
        memset(p2p->pending_pd_devaddr, 0, 6);
        wpa_buf_free(req);
        return -1;
    }
    wpa_buf_free(req);
    return 0;
}

// Ends the pending request. The peer's stored methods are cleared unless it is a join request, so
// the find will not resend it. All retry state returns to zero.
void p2p_reset_pending_pd(p2p_module *p2p) {
    if (!is_zero_ether_addr(p2p->pending_pd_devaddr)) {
        p2p_peer *peer = p2p_peer_get(p2p, p2p->pending_pd_devaddr);
        if (peer != nullptr && !(peer->flags & P2P_DEV_PD_FOR_JOIN)) peer->req_config_methods = 0;
    }
    p2p->user_initiated_pd = 0;
    memset(p2p->pending_pd_devaddr, 0, 6);
    p2p->pd_retries = 0;
    p2p->pd_force_freq = 0;
}

// Callers holding the old record pointer must not use it after this call.
void p2ps_prov_free(p2p_module *p2p) {
    free(p2p->p2ps_prov);
    p2p->p2ps_prov = nullptr;
}

void p2p_pd_retry_step(p2p_module *p2p) {
    p2p->pending_action_state = P2P_NO_PENDING_ACTION;
    // Only a request the user asked for is tried again; the find retries its own.
    if (!p2p->user_initiated_pd) return;
    // Each timeout spends one retry, so 120 retries give up at the 121st timeout.
    p2p_dbg(p2p, "User initiated Provision Discovery Request timeout");
    p2p_peer *peer = p2p_peer_get(p2p, p2p->pending_pd_devaddr);
    if (p2p->pd_retries > 0) {
        p2p->pd_retries--;
        // When the response already cleared the methods, there is nothing to resend.
        if (peer == nullptr || peer->req_config_methods == 0) return;
        p2p_dbg(
            p2p,
            "Send pending Provision Discovery Request to %02x:%02x:%02x:%02x:%02x:%02x (config methods 0x%x)",
            MAC_ARGS(peer->info.p2p_device_addr), peer->req_config_methods);
        p2p_send_prov_disc_request(p2p, peer, (peer->flags & P2P_DEV_PD_FOR_JOIN) != 0, p2p->pd_force_freq);
        return;
    }
    // The failure kind given to pd_failure is 3 for a join request, else 1.
    const int for_join = peer != nullptr && peer->req_config_methods && (peer->flags & P2P_DEV_PD_FOR_JOIN);
    const p2ps_provision *prov = p2p->p2ps_prov;
    const bool p2ps = prov != nullptr;
    const uint32_t adv_id = p2ps ? prov->adv_id : 0;
    // The session information of a P2PS request goes with the failure.
    const std::string session = p2ps ? prov->info : "";
    uint8_t addr[6];
    // Copied because p2p_reset_pending_pd zeroes pending_pd_devaddr.
    memcpy(addr, p2p->pending_pd_devaddr, 6);
    // The exchange is over before the glue hears of it, so that it may start another.
    p2p_reset_pending_pd(p2p);
    p2ps_prov_free(p2p);
    if (hooks(p2p).pd_failure != nullptr)
        hooks(p2p).pd_failure(ctx(p2p), addr, for_join ? 3 : 1, adv_id, 0, p2ps ? session.c_str() : nullptr);
}

// Called while a find visits peers. Returns 1 when it sent a stored request, and 0 when there was
// none, it was a join, or the send failed.
int p2p_pd_find_operation(p2p_module *p2p, p2p_peer *peer) {
    if (peer->req_config_methods == 0 || (peer->flags & P2P_DEV_PD_FOR_JOIN)) return 0;
    p2p_dbg(p2p,
            "Send pending Provision Discovery Request to %02x:%02x:%02x:%02x:%02x:%02x (config methods 0x%x)",
            MAC_ARGS(peer->info.p2p_device_addr), peer->req_config_methods);
    return p2p_send_prov_disc_request(p2p, peer, 0, 0) == 0 ? 1 : 0;
}

// pending_action tells which frame this TX status belongs to.
void p2p_pd_tx_status(p2p_module *p2p, int pending_action, int result) {
    const int success = result == P2P_SEND_ACTION_SUCCESS;
    if (pending_action == P2P_PENDING_PD_RESPONSE) {
        p2p_dbg(p2p, "Provision Discovery Response TX callback: success=%d", success);
        wait_done(p2p);
        // A group start returning 1 or more has taken over, so the after-scan work is not resumed.
        if (!success || hooks(p2p).p2ps_group_start == nullptr ||
            hooks(p2p).p2ps_group_start(ctx(p2p), nullptr, 0, nullptr, 0) < 1) {
            after_action(p2p);
            return;
        }
        p2p_dbg(p2p,
                "Post-Provision Discovery operations started - do not try to continue other P2P operations");
        return;
    }

    p2p_dbg(p2p, "Provision Discovery Request TX callback: success=%d", success);
    if (!success) {
        if (p2p->user_initiated_pd && (p2p->state == P2P_SEARCH || p2p->state == P2P_LISTEN_ONLY)) {
            // The retry step runs from the timeout, which keeps this from a busy loop.
            p2p->pending_action_state = P2P_PENDING_PD;
            p2p_set_timeout(p2p, 0, 50000);
        } else if (p2p->state != P2P_IDLE) {
            // A failed request the find sent lets the find go on.
            p2p_continue_find(p2p);
        } else if (p2p->user_initiated_pd) {
            p2p->pending_action_state = P2P_PENDING_PD;
            // An idle module retries a user's request after 300 ms.
            p2p_set_timeout(p2p, 0, 300000);
        }
        return;
    }

    // The advertiser's follow-on that reports a refusal expects no answer: its ACK ends
    // the exchange.
    p2ps_provision *prov = p2p->p2ps_prov;
    // A record of the advertiser side with a status other than 12 is a refusal follow-on.
    if (prov != nullptr && !prov->pd_seeker && prov->status != StatusSuccessDeferred) {
        p2p_dbg(p2p, "P2PS PD completion on Follow-on PD Request ACK");
        wait_done(p2p);
        report_p2ps(p2p, prov->status, p2p->pending_pd_devaddr, prov->adv_mac, prov->session_mac, nullptr,
                    prov->adv_id, prov->session_id, 0, -1, nullptr, 0, 0, 0, nullptr, nullptr, 0, 0, nullptr,
                    0);
        if (p2p->user_initiated_pd) p2p_reset_pending_pd(p2p);
        p2ps_prov_free(p2p);
        after_action(p2p);
        return;
    }
    // A user's request stays pending so the timeout can retry it. 200 ms is left for the response.
    p2p->pending_action_state = p2p->user_initiated_pd ? P2P_PENDING_PD : P2P_NO_PENDING_ACTION;
    // This state lets the response handler resume the find afterwards.
    if (p2p->state == P2P_SEARCH) p2p_set_state(p2p, P2P_PD_DURING_FIND);
    p2p_set_timeout(p2p, 0, 200000);
}

// Answers one request, updates the peer's flags and result, and reports to the glue.
void p2p_process_prov_disc_request(p2p_module *p2p, const uint8_t *sa, const uint8_t *data, size_t len,
                                   int rx_freq) {
    p2p_message msg;
    if (p2p_parse(data, len, &msg) != 0) return;
    MsgGuard guard{&msg};
    const uint16_t methods = msg.wps_config_methods;
    p2p_dbg(
        p2p,
        "Received Provision Discovery Request from %02x:%02x:%02x:%02x:%02x:%02x with config methods 0x%x "
        "(freq=%d)",
        MAC_ARGS(sa), methods, rx_freq);

    pd_answer ans;
    p2p_peer *peer = p2p_peer_get(p2p, sa);
    if (peer == nullptr || (peer->flags & P2P_DEV_PROBE_REQ_ONLY)) {
        p2p_dbg(p2p, "Provision Discovery Request from unknown peer %02x:%02x:%02x:%02x:%02x:%02x",
                MAC_ARGS(sa));
        // data + 1 skips the dialog token, so the elements are read as a scan's.
        if (p2p_peer_from_scan(p2p, sa, rx_freq, nullptr, 0, data + 1, len - 1, 0) < 0) {
            p2p_dbg(p2p, "Provision Discovery Request add device failed %02x:%02x:%02x:%02x:%02x:%02x",
                    MAC_ARGS(sa));
            peer = nullptr;
        } else {
            peer = p2p_peer_get(p2p, sa);
            if (peer == nullptr)
                p2p_dbg(p2p, "Provision Discovery device not found %02x:%02x:%02x:%02x:%02x:%02x",
                        MAC_ARGS(sa));
        }
    }

    const bool p2ps = msg.adv_id != nullptr;
    // A P2PS follow-on that carries another status than 12 reports the advertiser's
    // refusal and expects no answer.
    if (p2ps && msg.status != nullptr && *msg.status != StatusSuccessDeferred) ans.send = false;
    bool valid = false;
    if (peer != nullptr) {
        // An unknown peer keeps the Incompatible default, and is still answered when an answer is
        // due.
        ans.status = p2ps ? p2ps_request_check(p2p, msg, sa) : plain_request_status(p2p, msg);
        valid = ans.status == StatusSuccess;
    }
    if (valid) {
        // Flags of an earlier exchange are cleared before the new method sets one.
        peer->flags &= ~(P2P_DEV_PD_PEER_DISPLAY | P2P_DEV_PD_PEER_KEYPAD | P2P_DEV_PD_PEER_P2PS);
        const uint8_t *dev = peer->info.p2p_device_addr;
        // Only the first bit found counts: DISPLAY, then KEYPAD, then P2PS.
        if (methods & P2P_WPS_CONFIG_DISPLAY) {
            p2p_dbg(p2p, "Peer %02x:%02x:%02x:%02x:%02x:%02x requested us to show a PIN on display",
                    MAC_ARGS(dev));
            peer->flags |= P2P_DEV_PD_PEER_KEYPAD;
            ans.passwd_id = PwUserSpecified;
        } else if (methods & P2P_WPS_CONFIG_KEYPAD) {
            p2p_dbg(p2p, "Peer %02x:%02x:%02x:%02x:%02x:%02x requested us to write its PIN using keypad",
                    MAC_ARGS(dev));
            peer->flags |= P2P_DEV_PD_PEER_DISPLAY;
            ans.passwd_id = PwRegistrarSpecified;
        } else if (methods & P2P_WPS_CONFIG_P2PS) {
            p2p_dbg(p2p, "Peer %02x:%02x:%02x:%02x:%02x:%02x requesting P2PS PIN", MAC_ARGS(dev));
            peer->flags |= P2P_DEV_PD_PEER_P2PS;
            ans.passwd_id = PwP2psDefault;
        }
        if (hooks(p2p).remove_stale_group != nullptr)
            hooks(p2p).remove_stale_group(ctx(p2p), dev, msg.persistent_dev, msg.persistent_ssid,
                                          msg.persistent_ssid_len);
        // A refusal follow-on skips both, and its result is reported without an answer.
        if (p2ps && ans.send) {
            if (msg.status == nullptr)
                ans.status = p2ps_first_request(p2p, peer, msg, &ans);
            else
                ans.status = p2ps_follow_on(p2p, peer, msg);
        }
    }

    if (ans.send) {
        // A refusal echoes methods 0, which the requester reads as a mismatch with what it asked.
        const bool accepted = ans.status == StatusSuccess || ans.status == StatusInfoUnavailable;
        send_response(p2p, sa, msg, ans.status, accepted ? methods : 0, rx_freq);
    }

    // prov_result is set only on Success, not on a deferral.
    if (peer != nullptr && ans.send && ans.status == StatusSuccess) {
        peer->prov_result = agreed_method(methods);
        if (msg.intended_addr != nullptr) memcpy(peer->intended_addr, msg.intended_addr, 6);
    }
    if (!p2ps) {
        // Success implies a known peer, since an unknown one keeps the Incompatible default.
        if (ans.status == StatusSuccess && hooks(p2p).pd_request != nullptr)
            hooks(p2p).pd_request(ctx(p2p), sa, methods, peer->info.p2p_device_addr, peer->info.pri_dev_type,
                                  peer->info.device_name, peer->info.config_methods, peer->info.dev_capab,
                                  peer->info.group_capab, msg.group_id, msg.group_id_len);
        return;
    }
    // Without the attributes that name the session there is nothing to report on.
    if (peer != nullptr && (valid || ans.status != StatusInvalidParams) && msg.session_id != nullptr &&
        msg.adv_mac != nullptr)
        report_request_result(p2p, sa, msg, ans, rx_freq);
}

// Handles the answer to this device's request, and reports the outcome through hooks.
void p2p_process_prov_disc_response(p2p_module *p2p, const uint8_t *sa, const uint8_t *data, size_t len) {
    p2p_message msg;
    if (p2p_parse(data, len, &msg) != 0) return;
    MsgGuard guard{&msg};
    // With a record, an answer failing p2ps_response_valid is dropped before any state changes.
    if (p2p->p2ps_prov != nullptr && !p2ps_response_valid(p2p, msg)) return;

    const uint16_t methods = msg.wps_config_methods;
    p2p_dbg(
        p2p,
        "Received Provision Discovery Response from %02x:%02x:%02x:%02x:%02x:%02x with config methods 0x%x",
        MAC_ARGS(sa), methods);
    p2p_peer *peer = p2p_peer_get(p2p, sa);
    if (peer == nullptr || peer->req_config_methods == 0) {
        p2p_dbg(
            p2p,
            "Ignore Provision Discovery Response from %02x:%02x:%02x:%02x:%02x:%02x with no pending request",
            MAC_ARGS(sa));
        return;
    }
    // An answer to an earlier request carries an earlier token and is ignored.
    if (peer->dialog_token != msg.dialog_token) {
        p2p_dbg(p2p, "Ignore Provision Discovery Response with unexpected Dialog Token %u (expected %u)",
                msg.dialog_token, peer->dialog_token);
        return;
    }

    const uint16_t requested = peer->req_config_methods;
    // The answer ends the request: a user's request to this peer is not retried further.
    if (p2p->user_initiated_pd && addr_eq(p2p->pending_pd_devaddr, sa)) p2p_reset_pending_pd(p2p);
    // A request sent by the find is also no longer pending.
    if (p2p->pending_action_state == P2P_PENDING_PD) {
        memset(p2p->pending_pd_devaddr, 0, 6);
        p2p->pending_action_state = P2P_NO_PENDING_ACTION;
    }
    // Read before any record is freed below.
    const int seeker = p2p->p2ps_prov != nullptr ? p2p->p2ps_prov->pd_seeker : 0;
    // Without a Status attribute, as in a plain answer, the status counts as Success.
    const int status = msg.status != nullptr ? *msg.status : static_cast<int>(StatusSuccess);
    const uint32_t adv_id = msg.adv_id != nullptr ? get_le32(msg.adv_id) : 0;
    uint16_t report_methods = methods;
    int result = status;
    int passwd_id = 0;
    // Methods other than those asked mean a rejection: pd_failure gets kind 2, and the record is
    // dropped.
    if (methods != requested) {
        p2p_dbg(p2p,
                "Peer rejected our Provision Discovery Request (received config_methods 0x%x expected 0x%x",
                methods, requested);
        if (hooks(p2p).pd_failure != nullptr) hooks(p2p).pd_failure(ctx(p2p), sa, 2, adv_id, 0, nullptr);
        p2ps_prov_free(p2p);
        report_methods = 0;
    } else {
        const uint8_t *dev = peer->info.p2p_device_addr;
        peer->flags &= ~(P2P_DEV_PD_PEER_DISPLAY | P2P_DEV_PD_PEER_KEYPAD | P2P_DEV_PD_PEER_P2PS);
        // From this device's view, asking DISPLAY means the peer shows the PIN and this device
        // types it, which is password id 5.
        if (requested & P2P_WPS_CONFIG_DISPLAY) {
            p2p_dbg(p2p, "Peer %02x:%02x:%02x:%02x:%02x:%02x accepted to show a PIN on display",
                    MAC_ARGS(dev));
            peer->flags |= P2P_DEV_PD_PEER_DISPLAY;
            passwd_id = PwRegistrarSpecified;
        } else if (requested & P2P_WPS_CONFIG_KEYPAD) {
            p2p_dbg(p2p, "Peer %02x:%02x:%02x:%02x:%02x:%02x accepted to write our PIN using keypad",
                    MAC_ARGS(dev));
            peer->flags |= P2P_DEV_PD_PEER_KEYPAD;
            passwd_id = PwUserSpecified;
        } else if (requested & P2P_WPS_CONFIG_P2PS) {
            p2p_dbg(p2p, "Peer %02x:%02x:%02x:%02x:%02x:%02x accepted P2PS PIN", MAC_ARGS(dev));
            peer->flags |= P2P_DEV_PD_PEER_P2PS;
            passwd_id = PwP2psDefault;
        }
        if ((status == StatusSuccess || status == StatusSuccessDeferred) && p2p->p2ps_prov != nullptr)
            result = p2ps_response_complete(p2p, peer, msg, status, passwd_id);
        // The switch reads the peer's status, not the result of the channel checks.
        switch (status) {
        case StatusSuccess:
            peer->prov_result = methods;
            if (msg.intended_addr != nullptr) memcpy(peer->intended_addr, msg.intended_addr, 6);
            break;
        // A deferral: the advertiser's user decides. pd_failure gets kind 4, with the escaped
        // session info.
        case StatusInfoUnavailable: {
            if (hooks(p2p).remove_stale_group != nullptr)
                hooks(p2p).remove_stale_group(ctx(p2p), dev, nullptr, nullptr, 0);
            peer->prov_result = methods;
            if (msg.intended_addr != nullptr) memcpy(peer->intended_addr, msg.intended_addr, 6);
            char *info = escaped_session_info(msg);
            if (hooks(p2p).pd_failure != nullptr) hooks(p2p).pd_failure(ctx(p2p), sa, 4, adv_id, 1, info);
            free(info);
            break;
        }
        default:
            // Any other status is a refusal. A record still present is reported with response_done
            // 1 and freed.
            if (p2p->p2ps_prov != nullptr && status != StatusSuccessDeferred) {
                p2ps_provision *prov = p2p->p2ps_prov;
                report_p2ps(p2p, status, sa, prov->adv_mac, prov->session_mac, nullptr, prov->adv_id,
                            prov->session_id, 0, passwd_id, nullptr, 0, 1, 0, nullptr, nullptr, 0, 0, nullptr,
                            0);
                p2ps_prov_free(p2p);
            }
            p2p_dbg(p2p, "Peer rejected our Provision Discovery Request");
            if (hooks(p2p).pd_failure != nullptr) hooks(p2p).pd_failure(ctx(p2p), sa, 2, adv_id, 0, nullptr);
            break;
        }
    }

    // Clearing the methods stops further retries and resends, and makes a duplicate answer be
    // ignored.
    peer->req_config_methods = 0;
    call_action_tx_done(p2p);
    if (peer->flags & P2P_DEV_PD_BEFORE_GO_NEG) {
        p2p_dbg(p2p, "Start GO Neg after the PD-before-GO-Neg workaround with %02x:%02x:%02x:%02x:%02x:%02x",
                MAC_ARGS(peer->info.p2p_device_addr));
        peer->flags &= ~P2P_DEV_PD_BEFORE_GO_NEG;
        p2p_send_go_neg_request(p2p, peer);
        return;
    }
    // Plain successes are reported. So is a P2PS seeker that agreed the registrar-specified PIN,
    // or got a deferral with the user-specified one.
    if (hooks(p2p).pd_response != nullptr &&
        ((result == StatusSuccess && msg.adv_id == nullptr) ||
         (seeker && result == StatusSuccess && passwd_id == PwRegistrarSpecified) ||
         (seeker && result == StatusInfoUnavailable && passwd_id == PwUserSpecified)))
        hooks(p2p).pd_response(ctx(p2p), sa, report_methods);
    // The find paused for this exchange resumes now.
    if (p2p->state == P2P_PD_DURING_FIND) {
        p2p_clear_timeout(p2p);
        p2p_continue_find(p2p);
    }
}
