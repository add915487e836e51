// Re-starting a stored persistent group: as owner with the stored credentials and no
// WPS provisioning, or as client through a temporary network block with the stored key
// that connects to the owner.
#include "wireless/p2p/p2p_conn.h"
#include "wireless/p2p/p2p_group_iface.h"
#include "wireless/p2p/p2p_persistent_i.h"

#include "wireless/ap/ap_supplicant.h"
#include "wireless/core/bss.h"
#include "wireless/core/cipher_text.h"
#include "wireless/core/config.h"
#include "wireless/core/connect.h"
#include "wireless/core/supplicant.h"
#include "wireless/p2p/p2p.h"
#include "wireless/p2p/p2p_go.h"
#include "wireless/p2p/p2p_group.h"
#include "wireless/p2p/p2p_running.h"

#include <cstdlib>
#include <cstring>

namespace {

// Seconds an invited client has to reach the owner.
constexpr unsigned int ClientConnectWait = 10;
// A scan result of the owner that is younger than this tells its frequency.
constexpr int64_t FreshBssSeconds = 5;

// A P2P group block other than a stored entry on the interface: one group per interface.
bool runs_group(const wpa_iface *w) {
    for (const wpa_network *s = w->conf->ssid; s; s = s->next)
        if (s->p2p_group && s->disabled == 0) return true;
    return w->current_ssid != nullptr && w->current_ssid->p2p_group;
}

int start_go(wpa_iface *group, wpa_network *entry, int freq, int neg_freq, int vht_center_freq2, int ht40,
             int vht, int max_oper_chwidth, const p2p_channels *channels, int reinvoke_timeout) {
    if (freq > 0) {
        freq = supp_p2p_resolve_go_freq(group, freq);
        if (freq < 0) return -1;
    } else {
        freq = supp_p2p_resolve_go_freq(group, neg_freq);
        if (freq < 0 || (freq > 0 && !supp_p2p_freq_allowed_by(channels, freq))) freq = 0;
    }
    p2p_group_params params;
    if (supp_p2p_init_go_params(group, &params, freq, vht_center_freq2, ht40, vht, max_oper_chwidth,
                                channels) < 0)
        return -1;
    params.persistent_group = 1;
    if (entry->psk_set) {
        memcpy(params.psk, entry->psk, 32);
        params.psk_set = 1;
    }
    if (entry->passphrase != nullptr) {
        const size_t len = strlen(entry->passphrase);
        if (len > P2P_MAX_PASSPHRASE) return -1;
        memcpy(params.passphrase, entry->passphrase, len + 1);
    }
    memcpy(params.ssid, entry->ssid.data, entry->ssid.len);
    params.ssid_len = entry->ssid.len;
    if (channels != nullptr) p2p_channels_to_freqs(channels, params.freq_list, P2P_MAX_GROUP_FREQS - 1);
    if (supp_p2p_conn *conn = supp_p2p_conn_of(group, true)) {
        conn->formation_finished = 0;
        conn->formation_reported = 0;
    }
    const int ret = supp_p2p_start_go(group, &params, 0);
    explicit_bzero(params.psk, sizeof(params.psk));
    explicit_bzero(params.passphrase, sizeof(params.passphrase));
    // The AP takes the wait for the first client over once it runs.
    if (group->p2p_go != nullptr) group->p2p_go->reinvoke_timeout = ret == 0 ? reinvoke_timeout : 0;
    return ret;
}

// The owner's frequency for the client: the negotiated one, else that of a recent scan
// result of the owner; 0 when neither lies in the restriction.
int client_freq(wpa_iface *group, const wpa_network *entry, int neg_freq, const p2p_channels *channels) {
    if (neg_freq > 0 && supp_p2p_freq_allowed_by(channels, neg_freq)) return neg_freq;
    const wpa_bss *bss = wpa_bss_get_p2p_dev_addr(group, entry->bssid);
    if (bss == nullptr) return 0;
    os_reltime now, age;
    os_get_reltime(&now);
    os_reltime_sub(&now, &bss->last_update, &age);
    if (age.sec < FreshBssSeconds && supp_p2p_freq_allowed_by(channels, bss->freq)) return bss->freq;
    return 0;
}

int start_client(wpa_iface *dev, wpa_iface *group, wpa_network *entry, int neg_freq,
                 const p2p_channels *channels, int invited) {
    supp_p2p_conn *conn = supp_p2p_conn_of(group, true);
    supp_p2p_persist *st = supp_p2p_persist_of(group->global, true);
    if (conn == nullptr || st == nullptr) return -1;
    const int freq = client_freq(group, entry, neg_freq, channels);
    // Handshake failures of an earlier connection say nothing about this one.
    if (supp_p2p_run *run = supp_p2p_run_of(group, false)) run->last_4way_fail = nullptr;
    if (group->ap_iface != nullptr) supp_ap_stop(group);

    wpa_network *ssid = supplicant_add_network(group);
    if (ssid == nullptr) return -1;
    ssid->temporary = 1;
    ssid->p2p_group = 1;
    ssid->mode = SUPP_MODE_INFRA;
    ssid->pbss = entry->pbss;
    ssid->proto = WPA_PROTO_RSN;
    ssid->key_mgmt = WPA_KEY_MGMT_PSK;
    ssid->pairwise_cipher = ssid->group_cipher = entry->pbss == 1 ? WPA_CIPHER_GCMP : WPA_CIPHER_CCMP;
    ssid->auth_alg = WPA_AUTH_ALG_OPEN;
    ssid->ssid.data = static_cast<uint8_t *>(malloc(entry->ssid.len));
    if (ssid->ssid.data == nullptr) {
        supplicant_remove_network(group, ssid->id);
        return -1;
    }
    memcpy(ssid->ssid.data, entry->ssid.data, entry->ssid.len);
    ssid->ssid.len = entry->ssid.len;
    if (entry->psk_set) {
        memcpy(ssid->psk, entry->psk, 32);
        ssid->psk_set = 1;
    }
    if (entry->passphrase != nullptr && (ssid->passphrase = strdup(entry->passphrase)) == nullptr) {
        supplicant_remove_network(group, ssid->id);
        return -1;
    }
    if (!ssid->psk_set && ssid->passphrase != nullptr) wpa_config_update_psk(ssid);

    if (invited) os_get_reltime(&conn->client_start);
    conn->waiting_for_connection = 1;
    conn->in_provisioning = 1;
    conn->formation_finished = 0;
    conn->formation_reported = 0;
    memset(conn->go_dev_addr, 0, 6);
    st->invite_go_freq = freq;
    group->global->p2p_group_formation = group;
    supp_p2p_set_formation_timeout(dev, ClientConnectWait, 0);
    supplicant_select_network(group, ssid);
    return 0;
}

} // namespace

int supp_p2p_start_persistent_group(wpa_iface *iface, wpa_network *entry, int go, int freq, int neg_freq,
                                    int vht_center_freq2, int ht40, int vht, int max_oper_chwidth,
                                    const p2p_channels *channels, int reinvoke_timeout, int invited) {
    (void)go; // the entry's own role decides
    if (entry == nullptr || entry->disabled != 2 || entry->ssid.data == nullptr || entry->ssid.len == 0 ||
        entry->ssid.len > 32)
        return -1;
    wpa_iface *dev = supp_p2p_dev_of(iface);
    if (supp_p2p_module_of(dev) == nullptr || dev->conf->p2p_disabled) return -1;
    const int entry_go = entry->mode == SUPP_MODE_P2P_GO ? 1 : 0;

    int running_go = 0;
    if (wpa_iface *w = supp_p2p_running_group(dev->global, entry->ssid.data, entry->ssid.len, &running_go);
        w != nullptr && running_go == entry_go) {
        // Already running. A client still waiting for its owner gives a repeated
        // invitation (its answer may have been lost) the full wait again.
        if (!entry_go && dev->global->p2p_group_formation == w)
            supp_p2p_set_formation_timeout(dev, ClientConnectWait, 0);
        return 0;
    }
    // One group per interface: a second would take the radio from the first and leave
    // its block behind.
    const bool separate = supp_p2p_use_group_iface(dev) != 0;
    if (!separate && runs_group(supp_p2p_group_iface_of(dev))) return -1;

    supp_p2p_drop_pending_client_psk(dev->global);
    supp_p2p_cancel_ops(dev);
    if (supp_p2p_conn *conn = supp_p2p_conn_of(dev, false)) conn->flags &= ~SUPP_P2P_FALLBACK_ALLOWED;
    // The interface that runs the group (the main one for the dedicated P2P device)
    // reports to the device interface from now on.
    wpa_iface *group = supp_p2p_get_group_iface(dev, entry_go);
    if (group == nullptr) return -1;
    const int ret = entry_go ? start_go(group, entry, freq, neg_freq, vht_center_freq2, ht40, vht,
                                        max_oper_chwidth, channels, reinvoke_timeout)
                             : start_client(dev, group, entry, neg_freq, channels, invited);
    if (ret < 0) supp_p2p_abandon_group_iface(group);
    return ret;
}
