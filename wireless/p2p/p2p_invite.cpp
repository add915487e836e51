// Invitation in the supplicant: asking a peer to re-form a stored persistent group or to
// join a running one, and the module hooks that decide on a received invitation, report
// it ("P2P-INVITATION-RECEIVED", "P2P-INVITATION-ACCEPTED") and act on the answer to our
// own ("P2P-INVITATION-RESULT").
#include "wireless/p2p/p2p_conn.h"
#include "wireless/p2p/p2p_persistent_i.h"

#include "wireless/core/bss.h"
#include "wireless/core/config.h"
#include "wireless/core/radio_work.h"
#include "wireless/core/supplicant.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/p2p/p2p.h"
#include "wireless/p2p/p2p_glue.h"
#include "wireless/p2p/p2p_group_iface.h"
#include "wireless/p2p/p2p_supplicant.h"

#include <cstring>

namespace {

constexpr int MaxSharedFreqs = 16;
// The pause between an accepted invitation's answer and the start of the group, so that
// the answer is on the air before the radio changes its role.
constexpr int64_t StartPauseUs = 50000;

#define ADDR_FMT "%02x:%02x:%02x:%02x:%02x:%02x"
#define ADDR_ARG(a) (a)[0], (a)[1], (a)[2], (a)[3], (a)[4], (a)[5]

bool addr_set(const uint8_t *a) {
    return a != nullptr && !is_zero_ether_addr(a);
}

bool addr_equal(const uint8_t *a, const uint8_t *b) {
    return memcmp(a, b, 6) == 0;
}

// Frequencies the radio uses now: the most preferred one that P2P may use (0 none), and
// the number of concurrent channels still free.
int preferred_shared_freq(wpa_iface *iface, int *unused) {
    wpa_used_freq_data shared[MaxSharedFreqs];
    int num = wpa_get_shared_radio_freqs_data(iface, shared, MaxSharedFreqs);
    if (num < 0) num = 0;
    const int channels =
        iface->num_multichan_concurrent > 0 ? static_cast<int>(iface->num_multichan_concurrent) : 1;
    *unused = channels > num ? channels - num : 0;
    p2p_module *p2p = supp_p2p_module_of(iface);
    int best = 0;
    for (int i = 0; i < num; i++) {
        const auto f = static_cast<unsigned int>(shared[i].freq);
        if (shared[i].freq <= 0 || supp_p2p_freq_disallowed(iface->global, f) || !p2p_supported_freq(p2p, f))
            continue;
        if (best == 0) best = shared[i].freq;
        if (shared[i].flags & 1) return shared[i].freq;
        if (shared[i].flags & 2) best = shared[i].freq;
    }
    return best;
}

bool p2p_ready(wpa_iface *iface) {
    return supp_p2p_module_of(iface) != nullptr && !iface->conf->p2p_disabled;
}

// The authorised join peer of the P2P device interface (the one whose invitation we expect).
uint8_t *auth_join_of(wpa_iface *dev) {
    supp_p2p_conn *conn = supp_p2p_conn_of(dev, false);
    return conn != nullptr && addr_set(conn->auth_join) ? conn->auth_join : nullptr;
}

uint8_t hook_invitation_decision(void *ctx, const uint8_t *sa, const uint8_t *bssid,
                                 const uint8_t *go_dev_addr, const uint8_t *ssid, size_t ssid_len, int *go,
                                 uint8_t *group_bssid, int *force_freq, int persistent_group,
                                 const p2p_channels *channels, int) {
    auto *dev = static_cast<wpa_iface *>(ctx);
    *go = 0;
    uint8_t *auth = auth_join_of(dev);
    if (persistent_group) {
        int running_go = 0;
        if (wpa_iface *w = supp_p2p_running_group(dev->global, ssid, ssid_len, &running_go)) {
            // The group runs already: the peer only has to come back to it.
            *go = running_go;
            if (running_go) memcpy(group_bssid, w->own_addr, 6);
        } else {
            if (auth != nullptr && addr_equal(sa, auth))
                memset(auth, 0, 6); // the invitation we asked for
            else if (!dev->conf->persistent_reconnect)
                return SUPP_P2P_SC_INFO_UNAVAILABLE;
            wpa_network *s = nullptr;
            for (s = dev->conf->ssid; s; s = s->next)
                if (s->disabled == 2 && go_dev_addr != nullptr && addr_equal(s->bssid, go_dev_addr) &&
                    supp_p2p_ssid_equal(s, ssid, ssid_len))
                    break;
            if (s == nullptr) return SUPP_P2P_SC_UNKNOWN_GROUP;
            if (s->mode == SUPP_MODE_P2P_GO) {
                *go = 1;
                // The group runs on a group interface made now, whose address the peer
                // learns, or else on the interface itself, which must be free for it.
                if (!supp_p2p_use_group_iface(dev) && supp_p2p_group_iface_of(dev)->wpa_state > WPA_SCANNING)
                    return SUPP_P2P_SC_UNABLE_TO_ACCOMMODATE;
                if (supp_p2p_intended_go_addr(dev, group_bssid) < 0) return SUPP_P2P_SC_UNABLE_TO_ACCOMMODATE;
            }
        }
    } else if (auth == nullptr || !(addr_equal(sa, auth) || (bssid != nullptr && addr_equal(bssid, auth)))) {
        return SUPP_P2P_SC_INFO_UNAVAILABLE;
    }

    // The group shares the radio: a frequency already in use is preferred, and forced
    // when no other channel is free.
    p2p_module *p2p = supp_p2p_module_of(dev);
    p2p_set_own_freq_preference(p2p, 0);
    int unused = 0;
    const int best = preferred_shared_freq(dev, &unused);
    const bool multichan = dev->num_multichan_concurrent > 1;
    if (best > 0) {
        p2p_set_own_freq_preference(p2p, best);
        if (!multichan || unused < 1) *force_freq = best;
    }
    if (*force_freq > 0 && multichan && unused > 0 &&
        (!*go || !supp_p2p_freq_allowed_by(channels, *force_freq)))
        *force_freq = 0;
    return SUPP_P2P_SC_SUCCESS;
}

// A persistent entry with that SSID.
wpa_network *entry_with_ssid(wpa_iface *dev, const uint8_t *ssid, size_t ssid_len) {
    if (ssid == nullptr) return nullptr;
    for (wpa_network *s = dev->conf->ssid; s; s = s->next)
        if (s->disabled == 2 && supp_p2p_ssid_equal(s, ssid, ssid_len)) return s;
    return nullptr;
}

void hook_invitation_received(void *ctx, const uint8_t *sa, const uint8_t *bssid, const uint8_t *ssid,
                              size_t ssid_len, const uint8_t *go_dev_addr, uint8_t status, int op_freq) {
    auto *dev = static_cast<wpa_iface *>(ctx);
    static const uint8_t zero[6] = {};
    const uint8_t *go = go_dev_addr != nullptr ? go_dev_addr : zero;
    if (wpa_network *s = entry_with_ssid(dev, ssid, ssid_len)) {
        const bool entry_go = s->mode == SUPP_MODE_P2P_GO;
        if (status == SUPP_P2P_SC_SUCCESS) {
            if (entry_go)
                wpa_msg_global(dev, MSG_INFO, "P2P-INVITATION-ACCEPTED sa=" ADDR_FMT " persistent=%d freq=%d",
                               ADDR_ARG(sa), s->id, op_freq);
            else
                wpa_msg_global(dev, MSG_INFO, "P2P-INVITATION-ACCEPTED sa=" ADDR_FMT " persistent=%d",
                               ADDR_ARG(sa), s->id);
            supp_p2p_start_persistent_group(dev, s, entry_go, 0, op_freq, 0, 0, 0, 0, nullptr,
                                            entry_go ? SUPP_P2P_REINVOKE_GO_WAIT : 0, 1);
        } else if (status == SUPP_P2P_SC_INFO_UNAVAILABLE) {
            if (entry_go && op_freq > 0)
                wpa_msg_global(dev, MSG_INFO, "P2P-INVITATION-RECEIVED sa=" ADDR_FMT " persistent=%d freq=%d",
                               ADDR_ARG(sa), s->id, op_freq);
            else
                wpa_msg_global(dev, MSG_INFO, "P2P-INVITATION-RECEIVED sa=" ADDR_FMT " persistent=%d",
                               ADDR_ARG(sa), s->id);
        }
        return;
    }
    if (status == SUPP_P2P_SC_SUCCESS && addr_set(bssid)) {
        wpa_msg_global(dev, MSG_INFO,
                       "P2P-INVITATION-ACCEPTED sa=" ADDR_FMT " go_dev_addr=" ADDR_FMT " bssid=" ADDR_FMT
                       " unknown-network",
                       ADDR_ARG(sa), ADDR_ARG(go), ADDR_ARG(bssid));
        // Into a running group: join its owner as for "P2P_CONNECT ... join".
        supp_p2p_conn *conn = supp_p2p_conn_of(dev, true);
        if (conn == nullptr) return;
        memcpy(conn->join_iface_addr, bssid, 6);
        memcpy(conn->join_dev_addr, go, 6);
        supp_p2p_halt_find(dev);
        conn->join_scan_count = 0;
        supp_p2p_join_scan(dev, op_freq, ssid, ssid != nullptr ? ssid_len : 0);
    } else if (status == SUPP_P2P_SC_INFO_UNAVAILABLE) {
        if (addr_set(bssid))
            wpa_msg_global(dev, MSG_INFO,
                           "P2P-INVITATION-RECEIVED sa=" ADDR_FMT " go_dev_addr=" ADDR_FMT " bssid=" ADDR_FMT
                           " unknown-network",
                           ADDR_ARG(sa), ADDR_ARG(go), ADDR_ARG(bssid));
        else
            wpa_msg_global(dev, MSG_INFO,
                           "P2P-INVITATION-RECEIVED sa=" ADDR_FMT " go_dev_addr=" ADDR_FMT " unknown-network",
                           ADDR_ARG(sa), ADDR_ARG(go));
    }
}

void hook_invitation_result(void *ctx, int status, const uint8_t *bssid, const p2p_channels *channels,
                            const uint8_t *peer, int neg_freq, int peer_oper_freq) {
    auto *dev = static_cast<wpa_iface *>(ctx);
    if (bssid != nullptr)
        wpa_msg_global(dev, MSG_INFO, "P2P-INVITATION-RESULT status=%d " ADDR_FMT, status, ADDR_ARG(bssid));
    else
        wpa_msg_global(dev, MSG_INFO, "P2P-INVITATION-RESULT status=%d ", status);
    supp_p2p_persist *st = supp_p2p_persist_of(dev->global, false);
    const int id = st != nullptr ? st->invite_id : -1;
    if (id < 0) {
        // An invitation into a running group.
        wpa_iface *group = dev->global->p2p_invite_group;
        const wpa_network *ssid = group != nullptr ? group->current_ssid : nullptr;
        if (ssid == nullptr || !supp_p2p_is_go_mode(ssid->mode)) return;
        if (status == SUPP_P2P_SC_UNKNOWN_GROUP && ssid->p2p_persistent_group)
            supp_p2p_remove_persistent_peer(
                dev, supp_p2p_stored_go_entry(dev, ssid->ssid.data, ssid->ssid.len), peer);
        else if (status == SUPP_P2P_SC_SUCCESS)
            supp_p2p_go_waits_for_client(group); // the owner expects the invited client now
        return;
    }
    st->invite_id = -1;
    wpa_network *entry = wpa_config_get_network(dev->conf, id);
    if (entry == nullptr || entry->disabled != 2) return;
    if (status != SUPP_P2P_SC_SUCCESS) {
        // The peer does not know the group any more: it leaves an owner entry's client
        // list, and a client entry of ours whose owner it is goes, since that group can
        // never be re-formed (its every re-invocation would be answered the same way).
        if (status == SUPP_P2P_SC_UNKNOWN_GROUP) supp_p2p_remove_persistent_peer(dev, entry, peer);
        // No group follows on the interface made for it.
        supp_p2p_remove_pending_group_iface(dev);
        return;
    }
    os_sleep(0, StartPauseUs);
    const bool go = entry->mode == SUPP_MODE_P2P_GO;
    int freq = 0;
    if (go && supp_p2p_freq_allowed_by(channels, neg_freq))
        freq = neg_freq;
    else if (!go && supp_p2p_freq_allowed_by(channels, peer_oper_freq))
        freq = peer_oper_freq;
    supp_p2p_start_persistent_group(dev, entry, go, st->invite_freq, freq, st->invite_vht_center_freq2,
                                    st->invite_ht40, st->invite_vht, st->invite_max_oper_chwidth, channels,
                                    go ? SUPP_P2P_REINVOKE_GO_WAIT : 0, 1);
}

// The request values of an invitation, kept for the start of the group it re-forms.
void keep_request(supp_p2p_persist *st, int freq, int vht_center_freq2, int ht40, int vht,
                  int max_oper_chwidth) {
    st->invite_freq = freq;
    st->invite_vht_center_freq2 = vht_center_freq2;
    st->invite_ht40 = ht40;
    st->invite_vht = vht;
    st->invite_max_oper_chwidth = max_oper_chwidth;
}

} // namespace

void supp_p2p_persistent_set_hooks(p2p_module_config *cfg) {
    p2p_hooks &h = cfg->hooks;
    h.invitation_decision = hook_invitation_decision;
    h.invitation_received = hook_invitation_received;
    h.invitation_result = hook_invitation_result;
    h.persistent_group = supp_p2p_hook_persistent_group;
    h.go_info = supp_p2p_hook_go_info;
    h.remove_stale_group = supp_p2p_hook_remove_stale_group;
}

int supp_p2p_invite_persistent(wpa_iface *iface, const uint8_t *peer_addr, wpa_network *entry, int freq,
                               int vht_center_freq2, int ht40, int vht, int max_oper_chwidth, int pref_freq) {
    wpa_iface *dev = supp_p2p_dev_of(iface);
    p2p_module *p2p = supp_p2p_module_of(dev);
    supp_p2p_persist *st = supp_p2p_persist_of(dev->global, true);
    supp_p2p_conn *conn = supp_p2p_conn_of(dev, true);
    if (!p2p_ready(dev) || st == nullptr || conn == nullptr || entry == nullptr || entry->disabled != 2 ||
        entry->ssid.data == nullptr)
        return -1;
    dev->global->p2p_invite_group = nullptr;
    // The peer's answering invitation (it may invite us at the same time) is expected.
    if (peer_addr != nullptr)
        memcpy(conn->auth_join, peer_addr, 6);
    else
        memset(conn->auth_join, 0, 6);
    keep_request(st, freq, vht_center_freq2, ht40, vht, max_oper_chwidth);

    int role;
    uint8_t go_addr[6];
    const uint8_t *bssid = nullptr;
    bool made_group_iface = false;
    if (entry->mode == SUPP_MODE_P2P_GO) {
        if (peer_addr == nullptr) return -1;
        role = P2P_INVITE_ROLE_GO;
        // The group will run with this address: that of its group interface, made now.
        made_group_iface = dev->pending_group_ifname[0] == '\0';
        if (supp_p2p_intended_go_addr(dev, go_addr) < 0) return -1;
        made_group_iface = made_group_iface && dev->pending_group_ifname[0] != '\0';
        bssid = go_addr;
    } else {
        role = P2P_INVITE_ROLE_CLIENT;
        peer_addr = entry->bssid;
    }
    st->invite_id = entry->id;

    int force_freq = 0, pref = pref_freq;
    unsigned int pref_list[P2P_MAX_PREF_FREQS];
    unsigned int num_pref = P2P_MAX_PREF_FREQS;
    const int res =
        supp_p2p_setup_freqs(dev, freq, &force_freq, &pref, role == P2P_INVITE_ROLE_GO, pref_list, &num_pref);
    if (res != 0) {
        if (made_group_iface) supp_p2p_remove_pending_group_iface(dev);
        return res;
    }
    p2p_set_own_pref_freq_list(p2p, pref_list, num_pref);
    int unused = 0;
    preferred_shared_freq(dev, &unused);
    if (dev->conf->p2p_ignore_shared_freq && pref_freq == 0 && pref > 0 &&
        dev->num_multichan_concurrent > 1 && unused > 0)
        pref = 0; // a free channel of its own is wanted
    supp_p2p_cancel_ops(dev);
    const int sent = p2p_invite(p2p, peer_addr, role, bssid, entry->ssid.data, entry->ssid.len,
                                static_cast<unsigned int>(force_freq > 0 ? force_freq : 0), nullptr, 1,
                                static_cast<unsigned int>(pref > 0 ? pref : 0), -1);
    if (sent < 0 && made_group_iface) supp_p2p_remove_pending_group_iface(dev);
    return sent;
}

int supp_p2p_invite_to_group(wpa_iface *iface, const char *ifname, const uint8_t *peer_addr,
                             const uint8_t *go_dev_addr) {
    wpa_iface *dev = supp_p2p_dev_of(iface);
    wpa_global *global = dev->global;
    supp_p2p_persist *st = supp_p2p_persist_of(global, true);
    if (st == nullptr || ifname == nullptr || peer_addr == nullptr) return -1;
    keep_request(st, 0, 0, 0, 0, 0);
    wpa_iface *group = supplicant_get_iface(global, ifname);
    const wpa_network *ssid = group != nullptr ? group->current_ssid : nullptr;
    if (ssid == nullptr || !ssid->p2p_group || ssid->ssid.data == nullptr) return -1;
    global->p2p_invite_group = group;
    const int persistent = ssid->p2p_persistent_group &&
                           supp_p2p_find_persistent_network(dev, peer_addr, ssid->ssid.data, ssid->ssid.len);

    int role, freq;
    const uint8_t *bssid;
    if (supp_p2p_is_go_mode(ssid->mode)) {
        role = P2P_INVITE_ROLE_ACTIVE_GO;
        bssid = group->own_addr;
        if (go_dev_addr == nullptr) go_dev_addr = global->p2p_dev_addr;
        freq = ssid->frequency;
    } else {
        if (group->wpa_state < WPA_ASSOCIATED) return -1;
        role = P2P_INVITE_ROLE_CLIENT;
        bssid = group->bssid;
        if (go_dev_addr == nullptr) {
            const supp_p2p_conn *gc = supp_p2p_conn_of(group, false);
            if (gc != nullptr && addr_set(gc->go_dev_addr)) go_dev_addr = gc->go_dev_addr;
        }
        freq = group->current_bss != nullptr ? group->current_bss->freq : group->assoc_freq;
    }
    st->invite_id = -1;
    p2p_module *p2p = supp_p2p_module_of(dev);
    if (!p2p_ready(dev)) return -1;

    int force_freq = 0, pref = 0;
    unsigned int pref_list[P2P_MAX_PREF_FREQS];
    unsigned int num_pref = P2P_MAX_PREF_FREQS;
    const int res = supp_p2p_setup_freqs(dev, freq, &force_freq, &pref, role == P2P_INVITE_ROLE_ACTIVE_GO,
                                         pref_list, &num_pref);
    if (res != 0) return res;
    p2p_set_own_freq_preference(p2p, force_freq);
    return p2p_invite(p2p, peer_addr, role, bssid, ssid->ssid.data, ssid->ssid.len,
                      static_cast<unsigned int>(force_freq > 0 ? force_freq : 0), go_dev_addr, persistent,
                      static_cast<unsigned int>(pref > 0 ? pref : 0), -1);
}
