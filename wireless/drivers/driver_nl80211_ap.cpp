// The nl80211 back end as an access point: beaconing (START_AP, SET_BEACON, SET_BSS,
// STOP_AP), the radio settings an AP makes (SET_WIPHY), the kernel's station entries
// (NEW/SET/DEL/GET_STATION), client polls, the address filter and management frames
// sent by the AP.
#include "wireless/core/cipher_text.h"
#include "wireless/core/wpabuf.h"
#include "wireless/drivers/driver_nl80211_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <netlink/attr.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <sys/socket.h>

namespace {

// Returns true for a null buffer, so callers can chain optional IE attributes with || and treat
// only a failed put as an error; a present buffer is sent whole, with its length taken from the
// buffer.
bool put_buf(nl_msg *msg, int attr, const wpa_buf *buf) {
    return buf == nullptr || nla_put(msg, attr, static_cast<int>(wpa_buf_len(buf)), wpa_buf_head(buf)) == 0;
}

// The BSS settings that follow a successful START_AP or SET_BEACON; each only when set.
void set_bss(nl80211_iface *bss, int cts, int preamble, int slot, int ht_opmode, int isolate,
             const int *basic_rates) {
    // Each argument below zero means leave that setting alone, and its attribute is omitted. A
    // message that fails to build is freed here; once it reaches send_and_recv_msgs this function
    // no longer touches it.
    nl_msg *msg = nl80211_cmd_msg(bss, 0, NL80211_CMD_SET_BSS);
    if (msg == nullptr) return;
    bool ok =
        (cts < 0 || nla_put_u8(msg, NL80211_ATTR_BSS_CTS_PROT, static_cast<uint8_t>(cts)) == 0) &&
        (preamble < 0 ||
         nla_put_u8(msg, NL80211_ATTR_BSS_SHORT_PREAMBLE, static_cast<uint8_t>(preamble)) == 0) &&
        (slot < 0 || nla_put_u8(msg, NL80211_ATTR_BSS_SHORT_SLOT_TIME, static_cast<uint8_t>(slot)) == 0) &&
        (ht_opmode < 0 ||
         nla_put_u16(msg, NL80211_ATTR_BSS_HT_OPMODE, static_cast<uint16_t>(ht_opmode)) == 0) &&
        (isolate < 0 || nla_put_u8(msg, NL80211_ATTR_AP_ISOLATE, static_cast<uint8_t>(isolate)) == 0);
    if (ok && basic_rates) {
        uint8_t rates[32];
        int n = 0;
        // basic_rates is a list ended by a negative value. At most 32 entries fit and any beyond
        // that are dropped. Each rate is divided by 5 with integer division, so 110 becomes 22 and
        // 55 becomes 11.
        for (int i = 0; basic_rates[i] >= 0 && n < 32; i++)
            rates[n++] = static_cast<uint8_t>(basic_rates[i] / 5);
        ok = nla_put(msg, NL80211_ATTR_BSS_BASIC_RATES, n, rates) == 0;
    }
    if (!ok) {
        nlmsg_free(msg);
        return;
    }
    // SET_BSS failures are ignored, so nl80211_set_ap still reports success once the beacon
    // command itself was accepted.
    send_and_recv_msgs(bss->drv, msg, nullptr, nullptr); // the result does not matter
}

int put_ciphers(nl_msg *msg, unsigned int pairwise, unsigned int group) {
    // The order in which the suites are offered.
    static const unsigned int order[] = {WPA_CIPHER_CCMP_256, WPA_CIPHER_GCMP_256, WPA_CIPHER_CCMP,
                                         WPA_CIPHER_GCMP,     WPA_CIPHER_TKIP,     WPA_CIPHER_WEP104,
                                         WPA_CIPHER_WEP40};
    // Seven slots match the seven entries of order, so every pairwise bit the table knows can be
    // stored without overflow.
    uint32_t suites[7];
    int n = 0;
    // Suites are written in the table's order, not in bit order: with CCMP_256 and TKIP both set
    // the list is CCMP_256 then TKIP. An empty pairwise mask leaves the attribute out.
    for (unsigned int c : order)
        if (pairwise & c) suites[n++] = nl80211_cipher_to_suite(c);
    if (n &&
        nla_put(msg, NL80211_ATTR_CIPHER_SUITES_PAIRWISE, n * static_cast<int>(sizeof(uint32_t)), suites) < 0)
        return -1;
    // A group cipher that nl80211_cipher_to_suite maps to 0 is left out rather than sent as zero.
    const uint32_t g = nl80211_cipher_to_suite(group);
    if (g && nla_put_u32(msg, NL80211_ATTR_CIPHER_SUITE_GROUP, g) < 0) return -1;
    return 0;
}

int put_ap_attrs(nl80211_drv *drv, nl_msg *msg, const wpa_driver_ap_params *p) {
    // Head, tail and SSID are always sent, with lengths from the params; beacon interval and DTIM
    // period go only when positive, the probe response only when present.
    if (nla_put(msg, NL80211_ATTR_BEACON_HEAD, static_cast<int>(p->head_len), p->head) < 0 ||
        nla_put(msg, NL80211_ATTR_BEACON_TAIL, static_cast<int>(p->tail_len), p->tail) < 0)
        return -1;
    if (p->beacon_int > 0 &&
        nla_put_u32(msg, NL80211_ATTR_BEACON_INTERVAL, static_cast<uint32_t>(p->beacon_int)) < 0)
        return -1;
    if (p->dtim_period > 0 &&
        nla_put_u32(msg, NL80211_ATTR_DTIM_PERIOD, static_cast<uint32_t>(p->dtim_period)) < 0)
        return -1;
    if (nla_put(msg, NL80211_ATTR_SSID, static_cast<int>(p->ssid_len), p->ssid) < 0) return -1;
    if (p->proberesp &&
        nla_put(msg, NL80211_ATTR_PROBE_RESP, static_cast<int>(p->proberesp_len), p->proberesp) < 0)
        return -1;
    // The table is indexed by hide_ssid: 0 means not hidden, 1 a zero-length SSID and 2 an SSID of
    // zeros. The range check below rejects any other value with -1 before the lookup, keeping the
    // index inside the table.
    static const uint32_t hidden[] = {NL80211_HIDDEN_SSID_NOT_IN_USE, NL80211_HIDDEN_SSID_ZERO_LEN,
                                      NL80211_HIDDEN_SSID_ZERO_CONTENTS};
    if (p->hide_ssid < 0 || p->hide_ssid > 2) return -1;
    if (nla_put_u32(msg, NL80211_ATTR_HIDDEN_SSID, hidden[p->hide_ssid]) < 0) return -1;
    if (p->privacy && nla_put_flag(msg, NL80211_ATTR_PRIVACY) < 0) return -1;
    // When both open and shared-key authentication are allowed, no AUTH_TYPE is sent. Otherwise
    // shared key is chosen if its bit is set, and open system in every other case, including a
    // mask with neither bit.
    const int both = WPA_AUTH_ALG_OPEN | WPA_AUTH_ALG_SHARED;
    if ((p->auth_algs & both) != both) {
        const uint32_t type =
            (p->auth_algs & WPA_AUTH_ALG_SHARED) ? NL80211_AUTHTYPE_SHARED_KEY : NL80211_AUTHTYPE_OPEN_SYSTEM;
        if (nla_put_u32(msg, NL80211_ATTR_AUTH_TYPE, type) < 0) return -1;
    }
    // The WPA and RSN bits map to version 1 and version 2 flags. Both may be set together, and
    // with neither the attribute is omitted.
    uint32_t ver = 0;
    if (p->wpa_version & WPA_PROTO_WPA) ver |= NL80211_WPA_VERSION_1;
    if (p->wpa_version & WPA_PROTO_RSN) ver |= NL80211_WPA_VERSION_2;
    if (ver && nla_put_u32(msg, NL80211_ATTR_WPA_VERSIONS, ver) < 0) return -1;
    // Two slots cover the two key management bits tested below; other key management bits add no
    // AKM suite here.
    uint32_t akm[2];
    int nakm = 0;
    if (p->key_mgmt_suites & WPA_KEY_MGMT_IEEE8021X) akm[nakm++] = 0x000FAC01;
    if (p->key_mgmt_suites & WPA_KEY_MGMT_PSK) akm[nakm++] = 0x000FAC02;
    if (nakm && nla_put(msg, NL80211_ATTR_AKM_SUITES, nakm * static_cast<int>(sizeof(uint32_t)), akm) < 0)
        return -1;
    const unsigned int wep = WPA_CIPHER_WEP40 | WPA_CIPHER_WEP104;
    // For 802.1X without WPA, with no pairwise cipher, NONE, or any WEP cipher, the kernel is
    // given the control port ethertype 0x888e and told that those frames go unencrypted.
    if ((p->key_mgmt_suites & WPA_KEY_MGMT_IEEE8021X_NO_WPA) &&
        (p->pairwise_ciphers == 0 || p->pairwise_ciphers == WPA_CIPHER_NONE || (p->pairwise_ciphers & wep))) {
        if (nla_put_u16(msg, NL80211_ATTR_CONTROL_PORT_ETHERTYPE, 0x888e) < 0 ||
            nla_put_flag(msg, NL80211_ATTR_CONTROL_PORT_NO_ENCRYPT) < 0)
            return -1;
    }
    if (put_ciphers(msg, p->pairwise_ciphers, p->group_cipher) < 0) return -1;
    // SMPS is sent only when an HT operation mode is given. smps_mode 0 maps to static, 4 to
    // dynamic, and any other value to off.
    if (p->ht_opmode != -1) {
        uint32_t smps = NL80211_SMPS_OFF;
        if (p->smps_mode == 0)
            smps = NL80211_SMPS_STATIC;
        else if (p->smps_mode == 4)
            smps = NL80211_SMPS_DYNAMIC;
        if (nla_put_u8(msg, NL80211_ATTR_SMPS_MODE, static_cast<uint8_t>(smps)) < 0) return -1;
    }
    // Each IE buffer is optional; put_buf skips a null one, and only a failed put aborts the
    // message.
    if (!put_buf(msg, NL80211_ATTR_IE, p->beacon_ies) ||
        !put_buf(msg, NL80211_ATTR_IE_PROBE_RESP, p->proberesp_ies) ||
        !put_buf(msg, NL80211_ATTR_IE_ASSOC_RESP, p->assocresp_ies))
        return -1;
    // The inactivity timeout is sent only when the driver advertises its own inactivity timer, and
    // it is cut to 16 bits.
    if ((drv->capa.flags & WPA_DRIVER_FLAGS_INACTIVITY_TIMER) &&
        nla_put_u16(msg, NL80211_ATTR_INACTIVITY_TIMEOUT, static_cast<uint16_t>(p->ap_max_inactivity)) < 0)
        return -1;
    // The CT window is sent only when it is positive and the driver has marked it as supported; it
    // is cut to 8 bits.
    if (p->p2p_go_ctwindow > 0 && drv->p2p_go_ctwindow_supported &&
        nla_put_u8(msg, NL80211_ATTR_P2P_CTWINDOW, static_cast<uint8_t>(p->p2p_go_ctwindow)) < 0)
        return -1;
    if (p->pbss && nla_put_flag(msg, NL80211_ATTR_PBSS) < 0) return -1;
    return 0;
}

// A null frequency counts as the same, so no channel change is attempted for it.
bool same_freq(const wpa_freq_params *f, int freq) {
    return f == nullptr || f->freq == freq;
}

} // namespace

int nl80211_set_ap(void *priv, wpa_driver_ap_params *params) {
    auto *bss = static_cast<nl80211_iface *>(priv);
    nl80211_drv *drv = bss->drv;
    // START_AP is used the first time, or when reenable asks for a fresh start. Later calls with
    // beacon_set already on update the beacon through SET_BEACON with the same attribute set.
    const bool start = params->reenable || !bss->beacon_set;
    nl_msg *msg = nl80211_cmd_msg(bss, 0, start ? NL80211_CMD_START_AP : NL80211_CMD_SET_BEACON);
    if (msg == nullptr) return -ENOBUFS;
    if (put_ap_attrs(drv, msg, params) < 0) {
        nlmsg_free(msg);
        return -ENOBUFS;
    }
    const int ret = send_and_recv_msgs(drv, msg, nullptr, nullptr);
    // On failure, beacon_set and freq are left untouched, so a failed first start is tried again
    // as START_AP on the next call.
    if (ret < 0) return ret;
    // The BSS settings are sent only after the beacon command has succeeded.
    bss->beacon_set = 1;
    set_bss(bss, params->cts_protect, params->preamble, params->short_slot_time, params->ht_opmode,
            params->isolate, params->basic_rates);
    // On an update, a different frequency is applied with SET_CHANNEL and stored in bss->freq only
    // if the kernel accepts it; a failure here does not change the return value. On a start, the
    // given frequency is only recorded.
    if (!start && params->freq && !same_freq(params->freq, bss->freq)) {
        nl_msg *ch = nl80211_cmd_msg(bss, 0, NL80211_CMD_SET_CHANNEL);
        if (ch && nl80211_put_freq_params(ch, params->freq) == 0) {
            if (send_and_recv_msgs(drv, ch, nullptr, nullptr) == 0) bss->freq = params->freq->freq;
        } else if (ch) {
            nlmsg_free(ch);
        }
    } else if (start && params->freq) {
        bss->freq = params->freq->freq;
    }
    return 0;
}

int nl80211_set_acl(void *priv, wpa_driver_acl_params *params) {
    auto *bss = static_cast<nl80211_iface *>(priv);
    nl80211_drv *drv = bss->drv;
    // A driver reporting max_acl_mac_addrs of 0 has no address filter. A list longer than the
    // limit is refused before any message is built.
    if (drv->capa.max_acl_mac_addrs == 0 || params->num_mac_acl > drv->capa.max_acl_mac_addrs)
        return -EOPNOTSUPP;
    nl_msg *msg = nl80211_cmd_msg(bss, 0, NL80211_CMD_SET_MAC_ACL);
    if (msg == nullptr) return -ENOMEM;
    // A nonzero acl_policy denies every address not in the list; zero accepts every address not in
    // it.
    const uint32_t policy =
        params->acl_policy ? NL80211_ACL_POLICY_DENY_UNLESS_LISTED : NL80211_ACL_POLICY_ACCEPT_UNLESS_LISTED;
    nlattr *list = nullptr;
    bool ok = nla_put_u32(msg, NL80211_ATTR_ACL_POLICY, policy) == 0 &&
              (list = nla_nest_start(msg, NL80211_ATTR_MAC_ADDRS)) != nullptr;
    // Entries are nested under 1-based attribute numbers, each carrying a 6-byte MAC. An empty
    // list still sends the policy with an empty nest.
    for (unsigned int i = 0; ok && i < params->num_mac_acl; i++)
        ok = nla_put(msg, static_cast<int>(i + 1), 6, params->mac_acl[i]) == 0;
    if (!ok) {
        nlmsg_free(msg);
        return -ENOMEM;
    }
    // The nest is closed only after all entries are added, so its length covers every one of them.
    nla_nest_end(msg, list);
    return send_and_recv_msgs(drv, msg, nullptr, nullptr);
}

// ---- Stations ------------------------------------------------------------------------

namespace {

// Converts the driver-neutral station flags into the nl80211 layout, where each flag is 1 shifted
// by its nl80211 number. Bits without a mapping here are dropped.
uint32_t sta_flags_nl(uint32_t flags) {
    uint32_t f = 0;
    if (flags & WPA_STA_AUTHORIZED) f |= 1u << NL80211_STA_FLAG_AUTHORIZED;
    if (flags & WPA_STA_SHORT_PREAMBLE) f |= 1u << NL80211_STA_FLAG_SHORT_PREAMBLE;
    if (flags & WPA_STA_WMM) f |= 1u << NL80211_STA_FLAG_WME;
    if (flags & WPA_STA_MFP) f |= 1u << NL80211_STA_FLAG_MFP;
    if (flags & WPA_STA_AUTHENTICATED) f |= 1u << NL80211_STA_FLAG_AUTHENTICATED;
    if (flags & WPA_STA_TDLS_PEER) f |= 1u << NL80211_STA_FLAG_TDLS_PEER;
    if (flags & WPA_STA_ASSOCIATED) f |= 1u << NL80211_STA_FLAG_ASSOCIATED;
    return f;
}

// Works like put_buf for raw pointers: a null pointer skips the attribute, and len is used as
// given.
bool put_opt(nl_msg *msg, int attr, const uint8_t *p, size_t len) {
    return p == nullptr || nla_put(msg, attr, static_cast<int>(len), p) == 0;
}

int put_sta(nl80211_drv *drv, nl_msg *msg, const wpa_driver_sta_add_params *p) {
    const bool tdls = p->flags & WPA_STA_TDLS_PEER;
    const bool full_state = drv->capa.flags & WPA_DRIVER_FLAGS_FULL_AP_CLIENT_STATE;
    const bool assoc = p->flags & WPA_STA_ASSOCIATED;
    if (nla_put(msg, NL80211_ATTR_MAC, 6, p->addr) < 0) return -1;
    // Capabilities and rates go with a new station, a TDLS peer, or an association update on a
    // driver that keeps full client state. A plain flag update leaves them out. HT and VHT
    // capabilities use fixed lengths of 26 and 12 bytes.
    if (!p->set || tdls || (full_state && assoc)) {
        if (!put_opt(msg, NL80211_ATTR_STA_SUPPORTED_RATES, p->supp_rates, p->supp_rates_len) ||
            nla_put_u16(msg, NL80211_ATTR_STA_CAPABILITY, p->capability) < 0 ||
            !put_opt(msg, NL80211_ATTR_HT_CAPABILITY, p->ht_capabilities, 26) ||
            !put_opt(msg, NL80211_ATTR_VHT_CAPABILITY, p->vht_capabilities, 12) ||
            !put_opt(msg, NL80211_ATTR_STA_EXT_CAPABILITY, p->ext_capab, p->ext_capab_len))
            return -1;
        // P2P power-save support is reported only while the interface is in an AP mode.
        if (nl80211_is_ap(drv->nlmode) &&
            nla_put_u8(msg, NL80211_ATTR_STA_SUPPORT_P2P_PS,
                       p->support_p2p_ps ? NL80211_P2P_PS_SUPPORTED : NL80211_P2P_PS_UNSUPPORTED) < 0)
            return -1;
    }
    // A new station gets an AID, with 0 replaced by 1, plus the listen interval. An update sends
    // PEER_AID for a TDLS peer with a known AID, or AID and listen interval for a full-state
    // association, and nothing in any other case.
    if (!p->set) {
        if (nla_put_u16(msg, NL80211_ATTR_STA_AID, p->aid ? p->aid : 1) < 0 ||
            nla_put_u16(msg, NL80211_ATTR_STA_LISTEN_INTERVAL, p->listen_interval) < 0)
            return -1;
    } else if (tdls && p->aid) {
        if (nla_put_u16(msg, NL80211_ATTR_PEER_AID, p->aid) < 0) return -1;
    } else if (full_state && assoc) {
        if (nla_put_u16(msg, NL80211_ATTR_STA_AID, p->aid) < 0 ||
            nla_put_u16(msg, NL80211_ATTR_STA_LISTEN_INTERVAL, p->listen_interval) < 0)
            return -1;
    }
    if (p->vht_opmode_enabled && nla_put_u8(msg, NL80211_ATTR_OPMODE_NOTIF, p->vht_opmode) < 0) return -1;
    if (!put_opt(msg, NL80211_ATTR_STA_SUPPORTED_CHANNELS, p->supp_channels, p->supp_channels_len) ||
        !put_opt(msg, NL80211_ATTR_STA_SUPPORTED_OPER_CLASSES, p->supp_oper_classes,
                 p->supp_oper_classes_len))
        return -1;
    // set holds the flags wanted; mask holds the flags to touch, which are those being set plus
    // those named in flags_mask.
    nl80211_sta_flag_update upd{};
    upd.set = sta_flags_nl(p->flags);
    upd.mask = upd.set | sta_flags_nl(p->flags_mask);
    const uint32_t auth_assoc = (1u << NL80211_STA_FLAG_AUTHENTICATED) | (1u << NL80211_STA_FLAG_ASSOCIATED);
    // Outside mesh, a driver without full client state never gets the authenticated and associated
    // flags. With full state, a new non-TDLS station has any of the two that is not set added to
    // the mask, so the kernel clears it. For example, a new station with only AUTHENTICATED
    // carries ASSOCIATED in its mask but not in set.
    if (drv->nlmode != NL80211_IFTYPE_MESH_POINT) {
        if (!full_state)
            upd.mask &= ~auth_assoc;
        else if (!p->set && !tdls)
            upd.mask |= auth_assoc & ~upd.set;
    }
    // Only flags inside the mask change; the kernel drops the others, so send none.
    upd.set &= upd.mask;
    if (nla_put(msg, NL80211_ATTR_STA_FLAGS2, sizeof(upd), &upd) < 0) return -1;
    // The WME nest splits qosinfo: the low four bits are the U-APSD queues and bits 5 and 6 the
    // max service period, so 0x6f gives queues 0xf and max SP 3.
    if (p->flags & WPA_STA_WMM) {
        nlattr *wme = nla_nest_start(msg, NL80211_ATTR_STA_WME);
        if (wme == nullptr || nla_put_u8(msg, NL80211_STA_WME_UAPSD_QUEUES, p->qosinfo & 0xf) < 0 ||
            nla_put_u8(msg, NL80211_STA_WME_MAX_SP, (p->qosinfo >> 5) & 3) < 0)
            return -1;
        nla_nest_end(msg, wme);
    }
    return 0;
}

struct sta_data_arg {
    wpa_driver_sta_data *data;
};

int sta_data_handler(nlmsghdr *nlh, void *arg) {
    // arg is the record that get_station passes to send_and_recv_msgs.
    auto *data = static_cast<wpa_driver_sta_data *>(arg);
    nlattr *tb[NL80211_ATTR_MAX + 1];
    // A reply without station info is skipped and leaves the record as it was.
    if (nl80211_parse(nlh, tb) < 0 || tb[NL80211_ATTR_STA_INFO] == nullptr) return NL_SKIP;
    nlattr *si[NL80211_STA_INFO_MAX + 1];
    if (nla_parse_nested(si, NL80211_STA_INFO_MAX, tb[NL80211_ATTR_STA_INFO], nullptr) < 0) return NL_SKIP;
    if (si[NL80211_STA_INFO_INACTIVE_TIME])
        data->inactive_msec = nla_u32_or(si[NL80211_STA_INFO_INACTIVE_TIME], 0);
    if (si[NL80211_STA_INFO_RX_BYTES]) data->rx_bytes = nla_u32_or(si[NL80211_STA_INFO_RX_BYTES], 0);
    if (si[NL80211_STA_INFO_TX_BYTES]) data->tx_bytes = nla_u32_or(si[NL80211_STA_INFO_TX_BYTES], 0);
    // The 64-bit byte counters replace the 32-bit ones only when both are present, and bytes_64bit
    // then marks them. If only one is present, the 32-bit values stay.
    if (si[NL80211_STA_INFO_RX_BYTES64] && si[NL80211_STA_INFO_TX_BYTES64]) {
        data->rx_bytes = nla_u64_or(si[NL80211_STA_INFO_RX_BYTES64], 0);
        data->tx_bytes = nla_u64_or(si[NL80211_STA_INFO_TX_BYTES64], 0);
        data->bytes_64bit = 1;
    }
    if (si[NL80211_STA_INFO_RX_PACKETS]) data->rx_packets = nla_u32_or(si[NL80211_STA_INFO_RX_PACKETS], 0);
    if (si[NL80211_STA_INFO_TX_PACKETS]) data->tx_packets = nla_u32_or(si[NL80211_STA_INFO_TX_PACKETS], 0);
    if (si[NL80211_STA_INFO_TX_FAILED]) data->tx_retry_failed = nla_u32_or(si[NL80211_STA_INFO_TX_FAILED], 0);
    // NL_SKIP is returned on every path; only the record is filled.
    return NL_SKIP;
}

// Sends a command that names one station, or, with a null addr, carries no MAC attribute at all.
// It serves delete, flush, probe and STOP_AP.
int station_cmd(nl80211_iface *bss, uint8_t cmd, const uint8_t *addr) {
    nl_msg *msg = nl80211_cmd_msg(bss, 0, cmd);
    if (msg == nullptr) return -ENOBUFS;
    if (addr && nla_put(msg, NL80211_ATTR_MAC, 6, addr) < 0) {
        nlmsg_free(msg);
        return -ENOBUFS;
    }
    return send_and_recv_msgs(bss->drv, msg, nullptr, nullptr);
}

int deauth_or_disassoc(void *priv, const uint8_t *own_addr, const uint8_t *addr, int reason, bool deauth) {
    auto *bss = static_cast<nl80211_iface *>(priv);
    nl80211_drv *drv = bss->drv;
    // Mesh interfaces are refused with -1.
    if (drv->nlmode == NL80211_IFTYPE_MESH_POINT) return -1;
    // With the AP SME in the device, the kernel is asked to delete the station and is given the
    // subtype (12 for deauthentication, 10 for disassociation) and the reason code. Otherwise the
    // frame is built here and sent as a management frame.
    if (drv->device_ap_sme) {
        nl_msg *msg = nl80211_cmd_msg(bss, 0, NL80211_CMD_DEL_STATION);
        if (msg == nullptr) return -ENOBUFS;
        if (nla_put(msg, NL80211_ATTR_MAC, 6, addr) < 0 ||
            nla_put_u8(msg, NL80211_ATTR_MGMT_SUBTYPE, deauth ? 12 : 10) < 0 ||
            nla_put_u16(msg, NL80211_ATTR_REASON_CODE, static_cast<uint16_t>(reason)) < 0) {
            nlmsg_free(msg);
            return -ENOBUFS;
        }
        return send_and_recv_msgs(drv, msg, nullptr, nullptr);
    }
    // The 26-byte frame is a 24-byte header, with the station as destination and own_addr as
    // source and BSSID, followed by the reason code in little-endian order: reason 3 gives the
    // bytes 0x03, 0x00.
    uint8_t frame[26] = {};
    frame[0] = deauth ? 0xc0 : 0xa0;
    memcpy(frame + 4, addr, 6);
    memcpy(frame + 10, own_addr, 6);
    memcpy(frame + 16, own_addr, 6);
    frame[24] = static_cast<uint8_t>(reason & 0xff);
    frame[25] = static_cast<uint8_t>(reason >> 8);
    return nl80211_send_mlme(priv, frame, sizeof(frame), 0, 0, nullptr, 0);
}

} // namespace

int nl80211_sta_add(void *priv, wpa_driver_sta_add_params *params) {
    auto *bss = static_cast<nl80211_iface *>(priv);
    nl80211_drv *drv = bss->drv;
    // A TDLS peer is refused when the driver lacks TDLS support, before any message is built.
    if ((params->flags & WPA_STA_TDLS_PEER) && !(drv->capa.flags & WPA_DRIVER_FLAGS_TDLS_SUPPORT))
        return -EOPNOTSUPP;
    nl_msg *msg = nl80211_cmd_msg(bss, 0, params->set ? NL80211_CMD_SET_STATION : NL80211_CMD_NEW_STATION);
    if (msg == nullptr) return -ENOBUFS;
    if (put_sta(drv, msg, params) < 0) {
        nlmsg_free(msg);
        return -ENOBUFS;
    }
    const int ret = send_and_recv_msgs(drv, msg, nullptr, nullptr);
    // A station the kernel already has counts as added, so repeating an add succeeds.
    return ret == -EEXIST ? 0 : ret;
}

int nl80211_sta_set_flags(void *priv, const uint8_t *addr, unsigned int total_flags, unsigned int flags_or,
                          unsigned int flags_and) {
    auto *bss = static_cast<nl80211_iface *>(priv);
    nl_msg *msg = nl80211_cmd_msg(bss, 0, NL80211_CMD_SET_STATION);
    if (msg == nullptr) return -ENOBUFS;
    // Two encodings go in one message: the legacy nest lists every flag in total_flags, while
    // STA_FLAGS2 carries only the change.
    bool ok = nla_put(msg, NL80211_ATTR_MAC, 6, addr) == 0;
    // The legacy flag list for kernels that read only it.
    nlattr *legacy = ok ? nla_nest_start(msg, NL80211_ATTR_STA_FLAGS) : nullptr;
    ok = legacy != nullptr;
    if (ok && (total_flags & WPA_STA_AUTHORIZED)) ok = nla_put_flag(msg, NL80211_STA_FLAG_AUTHORIZED) == 0;
    if (ok && (total_flags & WPA_STA_WMM)) ok = nla_put_flag(msg, NL80211_STA_FLAG_WME) == 0;
    if (ok && (total_flags & WPA_STA_SHORT_PREAMBLE))
        ok = nla_put_flag(msg, NL80211_STA_FLAG_SHORT_PREAMBLE) == 0;
    if (ok && (total_flags & WPA_STA_MFP)) ok = nla_put_flag(msg, NL80211_STA_FLAG_MFP) == 0;
    if (ok && (total_flags & WPA_STA_TDLS_PEER)) ok = nla_put_flag(msg, NL80211_STA_FLAG_TDLS_PEER) == 0;
    if (ok) nla_nest_end(msg, legacy);
    nl80211_sta_flag_update upd{};
    // The mask covers bits being set by flags_or and bits cleared by flags_and; set holds
    // flags_or. With flags_or AUTHORIZED and flags_and all ones, only AUTHORIZED is in the mask.
    upd.mask = sta_flags_nl(flags_or | ~flags_and);
    upd.set = sta_flags_nl(flags_or);
    if (!ok || nla_put(msg, NL80211_ATTR_STA_FLAGS2, sizeof(upd), &upd) < 0) {
        nlmsg_free(msg);
        return -ENOBUFS;
    }
    return send_and_recv_msgs(bss->drv, msg, nullptr, nullptr);
}

int nl80211_sta_remove(void *priv, const uint8_t *addr) {
    const int ret = station_cmd(static_cast<nl80211_iface *>(priv), NL80211_CMD_DEL_STATION, addr);
    // Removing a station the kernel does not know is treated as success.
    return ret == -ENOENT ? 0 : ret;
}

int nl80211_flush(void *priv) {
    // Sends DEL_STATION without any MAC attribute.
    return station_cmd(static_cast<nl80211_iface *>(priv), NL80211_CMD_DEL_STATION, nullptr);
}

int nl80211_sta_deauth(void *priv, const uint8_t *own_addr, const uint8_t *addr, int reason) {
    return deauth_or_disassoc(priv, own_addr, addr, reason, true);
}

int nl80211_sta_disassoc(void *priv, const uint8_t *own_addr, const uint8_t *addr, int reason) {
    return deauth_or_disassoc(priv, own_addr, addr, reason, false);
}

namespace {

// GET_STATION into the record; fields the answer lacks keep their values.
int get_station(void *priv, wpa_driver_sta_data *data, const uint8_t *addr) {
    auto *bss = static_cast<nl80211_iface *>(priv);
    nl_msg *msg = nl80211_cmd_msg(bss, 0, NL80211_CMD_GET_STATION);
    if (msg == nullptr) return -ENOBUFS;
    if (nla_put(msg, NL80211_ATTR_MAC, 6, addr) < 0) {
        nlmsg_free(msg);
        return -ENOBUFS;
    }
    return send_and_recv_msgs(bss->drv, msg, sta_data_handler, data);
}

} // namespace

int nl80211_set_sta_vlan(void *priv, const uint8_t *addr, const char *ifname, int) {
    auto *bss = static_cast<nl80211_iface *>(priv);
    if (addr == nullptr || ifname == nullptr) return -1;
    const unsigned int ifindex = nl80211_io()->if_index(ifname);
    if (ifindex == 0) return -ENODEV; // not an interface: nothing to move the station to
    nl_msg *msg = nl80211_cmd_msg(bss, 0, NL80211_CMD_SET_STATION);
    if (msg == nullptr) return -ENOBUFS;
    if (nla_put(msg, NL80211_ATTR_MAC, 6, addr) < 0 || nla_put_u32(msg, NL80211_ATTR_STA_VLAN, ifindex) < 0) {
        nlmsg_free(msg);
        return -ENOBUFS;
    }
    return send_and_recv_msgs(bss->drv, msg, nullptr, nullptr);
}

int nl80211_read_sta_data(void *priv, wpa_driver_sta_data *data, const uint8_t *addr) {
    *data = wpa_driver_sta_data{};
    return get_station(priv, data, addr);
}

int nl80211_get_inact_sec(void *priv, const uint8_t *addr) {
    wpa_driver_sta_data data{};
    // An unknown-station answer marks itself so that the caller can tell it apart.
    data.inactive_msec = static_cast<unsigned long>(-1);
    const int ret = get_station(priv, &data, addr);
    if (ret == -ENOENT) return -ENOENT;
    // Any other error, or a reply without an inactive time that leaves the sentinel in place,
    // gives -1.
    if (ret < 0 || data.inactive_msec == static_cast<unsigned long>(-1)) return -1;
    // Milliseconds are cut to whole seconds: 2500 ms gives 2.
    return static_cast<int>(data.inactive_msec / 1000);
}

void nl80211_poll_client(void *priv, const uint8_t *own_addr, const uint8_t *addr, int qos) {
    auto *bss = static_cast<nl80211_iface *>(priv);
    // With kernel probe support, PROBE_CLIENT is sent and its result is dropped; otherwise a null
    // data frame is built and sent as a management frame.
    if (bss->drv->poll_command_supported) {
        station_cmd(bss, NL80211_CMD_PROBE_CLIENT, addr);
        return;
    }
    uint8_t frame[26] = {};
    frame[0] = qos ? 0xc8 : 0x48; // (QoS) null data
    frame[1] = 0x02;              // from the distribution system
    memcpy(frame + 4, addr, 6);
    memcpy(frame + 10, own_addr, 6);
    memcpy(frame + 16, own_addr, 6);
    // A plain null frame sends only the 24-byte header; the QoS variant adds the two QoS control
    // bytes, left at zero.
    nl80211_send_mlme(priv, frame, qos ? 26 : 24, 0, 0, nullptr, 0);
}

// ---- Radio settings ------------------------------------------------------------------

int nl80211_set_freq(void *priv, wpa_freq_params *freq) {
    auto *bss = static_cast<nl80211_iface *>(priv);
    nl_msg *msg = nl80211_cmd_msg(bss, 0, NL80211_CMD_SET_WIPHY);
    if (msg == nullptr) return -ENOBUFS;
    if (nl80211_put_freq_params(msg, freq) < 0) {
        nlmsg_free(msg);
        return -ENOBUFS;
    }
    const int ret = send_and_recv_msgs(bss->drv, msg, nullptr, nullptr);
    // bss->freq changes only when the kernel has accepted the new frequency.
    if (ret == 0) bss->freq = freq->freq;
    return ret;
}

namespace {

// Sends one SET_WIPHY with a single u32 attribute; the RTS and fragmentation setters share it.
int wiphy_u32(nl80211_iface *bss, int attr, uint32_t value) {
    nl_msg *msg = nl80211_cmd_msg(bss, 0, NL80211_CMD_SET_WIPHY);
    if (msg == nullptr) return -ENOBUFS;
    if (nla_put_u32(msg, attr, value) < 0) {
        nlmsg_free(msg);
        return -ENOBUFS;
    }
    return send_and_recv_msgs(bss->drv, msg, nullptr, nullptr);
}

} // namespace

int nl80211_set_rts(void *priv, int rts) {
    // Values outside 0..2346 become 0xffffffff, so both 2347 and -1 are sent as that value.
    const uint32_t v = rts >= 0 && rts < 2347 ? static_cast<uint32_t>(rts) : 0xffffffffu;
    return wiphy_u32(static_cast<nl80211_iface *>(priv), NL80211_ATTR_WIPHY_RTS_THRESHOLD, v);
}

int nl80211_set_frag(void *priv, int frag) {
    // frag 0..2345 is passed through as given; any other value becomes all ones.
    const uint32_t v = frag >= 0 && frag < 2346 ? static_cast<uint32_t>(frag) : 0xffffffffu;
    return wiphy_u32(static_cast<nl80211_iface *>(priv), NL80211_ATTR_WIPHY_FRAG_THRESHOLD, v);
}

int nl80211_set_tx_queue_params(void *priv, int queue, int aifs, int cw_min, int cw_max, int burst_time) {
    // Only queues 0 to 3 are accepted; any other queue fails with -1 before a message is built.
    if (queue < 0 || queue > 3) return -1;
    auto *bss = static_cast<nl80211_iface *>(priv);
    nl_msg *msg = nl80211_cmd_msg(bss, 0, NL80211_CMD_SET_WIPHY);
    if (msg == nullptr) return -1;
    nlattr *txq = nla_nest_start(msg, NL80211_ATTR_WIPHY_TXQ_PARAMS);
    // The single queue's settings go in an inner nest numbered 1 inside TXQ_PARAMS.
    nlattr *params = txq ? nla_nest_start(msg, 1) : nullptr;
    // The burst time comes in units of 100 us, the kernel takes the TXOP in 32 us.
    const uint16_t txop = static_cast<uint16_t>((burst_time * 100 + 16) / 32);
    if (params == nullptr || nla_put_u8(msg, NL80211_TXQ_ATTR_AC, static_cast<uint8_t>(queue)) < 0 ||
        nla_put_u16(msg, NL80211_TXQ_ATTR_TXOP, txop) < 0 ||
        nla_put_u16(msg, NL80211_TXQ_ATTR_CWMIN, static_cast<uint16_t>(cw_min)) < 0 ||
        nla_put_u16(msg, NL80211_TXQ_ATTR_CWMAX, static_cast<uint16_t>(cw_max)) < 0 ||
        nla_put_u8(msg, NL80211_TXQ_ATTR_AIFS, static_cast<uint8_t>(aifs)) < 0) {
        nlmsg_free(msg);
        return -1;
    }
    nla_nest_end(msg, params);
    nla_nest_end(msg, txq);
    // Every failure, including the kernel's own error code, becomes -1.
    return send_and_recv_msgs(bss->drv, msg, nullptr, nullptr) == 0 ? 0 : -1;
}

// ---- Management frames and the end of beaconing ------------------------------------

int nl80211_send_mlme(void *priv, const uint8_t *data, size_t data_len, int noack, unsigned int freq,
                      const uint16_t *csa_offs, size_t csa_offs_len) {
    // Sends with no wait and no leave to go off channel.
    return nl80211_send_mlme_wait(static_cast<nl80211_iface *>(priv), data, data_len, noack, freq, csa_offs,
                                  csa_offs_len, 0, 0);
}

int nl80211_send_mlme_wait(nl80211_iface *bss, const uint8_t *data, size_t data_len, int noack,
                           unsigned int freq, const uint16_t *csa_offs, size_t csa_offs_len,
                           unsigned int wait, int offchanok) {
    nl80211_drv *drv = bss->drv;
    // Frames shorter than the 24-byte header are refused.
    if (data_len < 24) return -1;
    // The frame control field is read little-endian. Type bits 2 and 3 at zero mean management,
    // and bits 4 to 7 give the subtype: 5 for probe response, 0xb for authentication.
    const uint16_t fc = static_cast<uint16_t>(data[0] | (data[1] << 8));
    const bool mgmt = (fc & 0x000c) == 0;
    const unsigned int stype = (fc >> 4) & 0xf;
    if (mgmt && stype == 5 && // probe response from a station-side interface
        (drv->nlmode == NL80211_IFTYPE_STATION || drv->nlmode == NL80211_IFTYPE_P2P_CLIENT ||
         drv->nlmode == NL80211_IFTYPE_P2P_DEVICE)) {
        // Without a given frequency, drv->last_mgmt_freq is used for the probe response.
        const unsigned int f = freq ? freq : static_cast<unsigned int>(drv->last_mgmt_freq);
        return nl80211_send_frame_cmd(bss, f, 0, data, data_len, nullptr, 0, 1, 1);
    }
    if (drv->device_ap_sme && nl80211_is_ap(drv->nlmode)) {
        // With the device AP SME, a freq of 0 means the BSS frequency. A frame on that channel
        // does not wait, and a frame that expects an acknowledgement leaves its cookie in
        // send_action_cookie, replacing any older one.
        if (freq == 0) freq = static_cast<unsigned int>(bss->freq);
        if (freq == static_cast<unsigned int>(bss->freq)) wait = 0;
        uint64_t cookie = 0;
        const int ret = nl80211_send_frame_cmd(bss, freq, wait, data, data_len, &cookie, 0, noack, offchanok,
                                               csa_offs, csa_offs_len);
        if (ret == 0 && !noack) drv->send_action_cookie = cookie;
        return ret;
    }
    // Every other case takes the raw path. Encryption is requested only for the authentication
    // frame matched below; all other frames go unencrypted.
    int encrypt = 0;
    if (mgmt && stype == 0xb && data_len >= 28) { // authentication
        const uint16_t alg = static_cast<uint16_t>(data[24] | (data[25] << 8));
        const uint16_t trans = static_cast<uint16_t>(data[26] | (data[27] << 8));
        if (alg == 1 && trans == 3) encrypt = 1; // shared key, third frame
    }
    return nl80211_send_frame_raw(bss, data, data_len, encrypt, noack, freq, csa_offs, csa_offs_len, wait,
                                  offchanok);
}

// The raw road of a frame: on the given frequency, else the IBSS's or the interface's;
// injected on the monitor interface when the radio is driven through one, else by
// NL80211_CMD_FRAME (which cannot ask for encryption). An action frame that waits for
// its acknowledgement becomes the pending send.
int nl80211_send_frame_raw(nl80211_iface *bss, const uint8_t *data, size_t data_len, int encrypt, int noack,
                           unsigned int freq, const uint16_t *csa_offs, size_t csa_offs_len,
                           unsigned int wait, int offchanok) {
    nl80211_drv *drv = bss->drv;
    if (data == nullptr || data_len < 24) return -1;
    const uint16_t fc = static_cast<uint16_t>(data[0] | (data[1] << 8));
    // A freq of 0 picks assoc_freq in IBSS mode and bss->freq otherwise.
    if (freq == 0)
        freq = static_cast<unsigned int>(drv->nlmode == NL80211_IFTYPE_ADHOC ? drv->assoc_freq : bss->freq);
    // The monitor path receives neither the frequency nor the wait time nor the CSA offsets.
    if (drv->use_monitor) return nl80211_monitor_send(drv, data, data_len, encrypt, noack);
    // Only a frame that leaves the interface's channel waits there for its answer.
    if (freq == static_cast<unsigned int>(bss->freq)) wait = 0;
    uint64_t cookie = 0;
    const int ret = nl80211_send_frame_cmd(bss, freq, wait, data, data_len, &cookie, 0, noack, offchanok,
                                           csa_offs, csa_offs_len);
    // Only action frames update send_action_cookie; the cookie of any other frame is dropped.
    const bool action = (fc & 0x000c) == 0 && ((fc >> 4) & 0xf) == 0xd;
    if (ret == 0 && action && !noack) drv->send_action_cookie = cookie;
    return ret;
}

int nl80211_send_frame(void *priv, const uint8_t *data, size_t data_len, int encrypt) {
    // Sends with acknowledgement expected, on the interface's own frequency, with no wait.
    return nl80211_send_frame_raw(static_cast<nl80211_iface *>(priv), data, data_len, encrypt, 0, 0, nullptr,
                                  0);
}

int nl80211_stop_ap(void *priv) {
    auto *bss = static_cast<nl80211_iface *>(priv);
    // STOP_AP is sent only in AP modes. beacon_set is cleared even when the kernel fails, so the
    // next nl80211_set_ap starts over with START_AP.
    if (!nl80211_is_ap(bss->drv->nlmode)) return -1;
    const int ret = station_cmd(bss, NL80211_CMD_STOP_AP, nullptr);
    bss->beacon_set = 0;
    return ret;
}

int nl80211_deinit_ap(void *priv) {
    auto *bss = static_cast<nl80211_iface *>(priv);
    nl80211_drv *drv = bss->drv;
    if (!nl80211_is_ap(drv->nlmode)) return -1;
    // The result of STOP_AP is ignored here; the return value is that of the mode change, or 0 for
    // a dynamic group-owner interface.
    station_cmd(bss, NL80211_CMD_STOP_AP, nullptr);
    bss->beacon_set = 0;
    // A group-owner interface made for the group keeps its type; any other returns to
    // station operation.
    if (drv->nlmode == NL80211_IFTYPE_P2P_GO && bss->if_dynamic) return 0;
    return nl80211_set_mode(bss, NL80211_IFTYPE_STATION);
}

// An EAPOL frame to one of the AP's stations: a data frame the kernel builds from the
// Ethernet payload on the EAPOL TX socket, or, when the radio is driven through the
// monitor interface, an 802.11 data frame of our own making.
int nl80211_ap_send_eapol(void *priv, const uint8_t *addr, const uint8_t *data, size_t data_len, int encrypt,
                          const uint8_t *own_addr, uint32_t flags) {
    auto *bss = static_cast<nl80211_iface *>(priv);
    // A null payload is accepted only when its length is 0.
    if (bss == nullptr || addr == nullptr || (data == nullptr && data_len > 0)) return -1;
    nl80211_drv *drv = bss->drv;
    // The socket path is used unless the radio is driven through the monitor interface without the
    // device SME.
    if (!drv->use_monitor || drv->device_ap_sme) {
        if (nl80211_eapol_tx_open(drv) < 0) return -1;
        sockaddr_ll ll{};
        ll.sll_family = AF_PACKET;
        // The ethertype is in network order and the destination is the station's 6-byte MAC on
        // this interface. sendto's byte count is not compared with data_len; only a negative
        // result fails.
        ll.sll_protocol = htons(0x888e);
        ll.sll_ifindex = bss->ifindex;
        ll.sll_halen = 6;
        memcpy(ll.sll_addr, addr, 6);
        return sendto(drv->eapol_tx_sock, data, data_len, 0, reinterpret_cast<sockaddr *>(&ll), sizeof(ll)) <
                       0
                   ? -1
                   : 0;
    }
    // These 8 bytes sit between the 802.11 header and the EAPOL payload.
    static const uint8_t snap[8] = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8e};
    const bool qos = (flags & WPA_STA_WMM) != 0;
    // The header is 24 bytes, or 26 with QoS control, so a 100-byte payload with WMM needs a
    // buffer of 26 + 8 + 100 = 134 bytes.
    const size_t hdr = 24 + (qos ? 2 : 0);
    auto *frame = static_cast<uint8_t *>(calloc(1, hdr + sizeof(snap) + data_len));
    if (frame == nullptr) return -1;
    frame[0] = qos ? 0x88 : 0x08;
    frame[1] = encrypt ? 0x42 : 0x02; // from the DS, protected when encrypted
    memcpy(frame + 4, addr, 6);
    // A null own_addr falls back to the interface address, which is then used as both source and
    // BSSID.
    const uint8_t *own = own_addr ? own_addr : bss->addr;
    memcpy(frame + 10, own, 6);
    memcpy(frame + 16, own, 6);
    if (qos) frame[24] = 7;
    memcpy(frame + hdr, snap, sizeof(snap));
    if (data_len) memcpy(frame + hdr + sizeof(snap), data, data_len);
    const int ret = nl80211_monitor_send(drv, frame, hdr + sizeof(snap) + data_len, encrypt, 0);
    // The buffer is freed after the send, whatever its result.
    free(frame);
    return ret;
}
