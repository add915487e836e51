// The supplicant's group owner: the autonomous start, the operating frequency, the
// temporary network block that turns into the AP, the report once the AP runs, and the
// group object that the AP carries.
#include "wireless/p2p/p2p_go.h"
#include "wireless/p2p/p2p_group_iface.h"

#include "wireless/ap/ap_beacon.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/ap/ap_supplicant.h"
#include "wireless/core/config.h"
#include "wireless/core/connect.h"
#include "wireless/core/eloop.h"
#include "wireless/core/os.h"
#include "wireless/core/radio_work.h"
#include "wireless/core/scan.h"
#include "wireless/core/sched_scan.h"
#include "wireless/core/supplicant.h"
#include "wireless/core/text.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/core/wpabuf.h"
#include "wireless/core/wps_station.h"
#include "wireless/p2p/p2p_conn.h"
#include "wireless/p2p/p2p_go_store.h"
#include "wireless/p2p/p2p_group.h"
#include "wireless/p2p/p2p_i.h"
#include "wireless/p2p/p2p_p2ps.h"
#include "wireless/p2p/p2p_running.h"
#include "wireless/p2p/p2p_rx.h"
#include "wireless/p2p/p2p_supplicant.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr int MaxSharedFreqs = 16;

p2p_module *module_of(const wpa_iface *iface) {
    return static_cast<p2p_module *>(iface->global->p2p);
}

wpa_iface *p2pdev_of(wpa_iface *iface) {
    return iface->p2pdev ? iface->p2pdev : iface;
}

bool radar_freq(int freq) {
    return (freq >= 5260 && freq <= 5320) || (freq >= 5500 && freq <= 5700);
}

// A frequency a group owner may use: in the module's channel lists, or a radar channel
// whose detection the driver does itself.
bool go_freq_allowed(wpa_iface *iface, int freq) {
    if (freq <= 0) return false;
    if (p2p_supported_freq_go(module_of(iface), static_cast<unsigned int>(freq))) return true;
    return (iface->drv_flags & WPA_DRIVER_FLAGS_DFS_OFFLOAD) && radar_freq(freq);
}

// "Valid" of the frequency choice: not disallowed, inside the channel restriction when
// there is one, and usable by a group owner.
bool valid_go_freq(wpa_iface *iface, int freq, const p2p_channels *channels) {
    if (freq <= 0 || supp_p2p_freq_disallowed(iface->global, static_cast<unsigned int>(freq))) return false;
    if (channels != nullptr && !p2p_channels_includes_freq(channels, static_cast<unsigned int>(freq)))
        return false;
    return p2p_supported_freq_go(module_of(iface), static_cast<unsigned int>(freq)) != 0;
}

// Usable for P2P at all (the 5 and 60 GHz steps of the random fallback).
bool valid_p2p_freq(wpa_iface *iface, int freq, const p2p_channels *channels) {
    if (freq <= 0 || supp_p2p_freq_disallowed(iface->global, static_cast<unsigned int>(freq))) return false;
    if (channels != nullptr && !p2p_channels_includes_freq(channels, static_cast<unsigned int>(freq)))
        return false;
    return p2p_supported_freq(module_of(iface), static_cast<unsigned int>(freq)) != 0;
}

int random_u32(uint32_t *r) {
    return os_get_random(reinterpret_cast<unsigned char *>(r), sizeof(*r));
}

// The random fallback of the frequency choice; 0 when nothing fits.
int random_go_freq(wpa_iface *iface, const p2p_channels *channels) {
    uint32_t r = 0;
    if (random_u32(&r) != 0) return 0;
    for (uint32_t j = 0; j < 3; j++) {
        const int f = 2412 + 25 * static_cast<int>((r + j) % 3);
        if (valid_go_freq(iface, f, channels)) return f;
    }
    for (int f = 2412; f <= 2462; f += 5) {
        if (f == 2412 || f == 2437 || f == 2462) continue;
        if (valid_go_freq(iface, f, channels)) return f;
    }
    for (int f = 5180; f <= 5240; f += 20)
        if (valid_p2p_freq(iface, f, channels)) return f;
    for (int f = 5745; f <= 5805; f += 20)
        if (valid_p2p_freq(iface, f, channels)) return f;
    if (valid_p2p_freq(iface, 60480, channels)) return 60480;
    for (int f = 58320; f <= 64800; f += 2160)
        if (valid_p2p_freq(iface, f, channels)) return f;
    return 0;
}

// The configured operating channel as a frequency (0 when none or not a P2P class).
int configured_oper_freq(const wpa_config *conf) {
    const int cls = conf->p2p_oper_reg_class, chan = conf->p2p_oper_channel;
    if (cls == 81 && chan >= 1 && chan <= 11) return 2407 + 5 * chan;
    if (((cls >= 115 && cls <= 117) || (cls >= 124 && cls <= 127)) && chan > 0) return 5000 + 5 * chan;
    return 0;
}

supp_p2p_go *go_state(wpa_iface *iface) {
    if (iface->p2p_go == nullptr) iface->p2p_go = static_cast<supp_p2p_go *>(calloc(1, sizeof(supp_p2p_go)));
    return iface->p2p_go;
}

void idle_timeout(void *eloop_ctx, void *) {
    auto *iface = static_cast<wpa_iface *>(eloop_ctx);
    const wpa_network *ssid = iface->current_ssid;
    // With no idle time configured only a client group ends (its owner went away).
    if (p2pdev_of(iface)->conf->p2p_group_idle == 0 && ssid != nullptr && ssid->mode != SUPP_MODE_INFRA)
        return;
    supp_p2p_group_delete(iface, P2P_GROUP_REMOVAL_IDLE_TIMEOUT);
}

// The group idle timeout of a group owner: "p2p_group_idle" seconds after the last member
// left; none when that is 0.
void set_idle_timeout(wpa_iface *iface, bool empty) {
    eloop_cancel_timeout(idle_timeout, iface, nullptr);
    if (empty) supp_p2p_set_idle_timeout(iface);
}

// The owner reports its group: once it runs and, after a formation, once its client
// enrolled.
void go_started(wpa_iface *iface, supp_p2p_go *st, wpa_network *ssid) {
    supp_p2p_group_started_event(iface, 1, ssid, ssid->frequency, iface->global->p2p_dev_addr,
                                 ssid->p2p_persistent_group, "");
    st->group_started_reported = 1;
    memcpy(st->go_dev_addr, iface->global->p2p_dev_addr, 6);
    set_idle_timeout(iface, p2p_group_member_count(st->group) == 0);
    supp_p2p_go_waits_for_client(iface);
    supp_p2p_enable_cross_connect(iface);
}

void go_configured(void *ctx, void *data) {
    auto *iface = static_cast<wpa_iface *>(ctx);
    auto *params = static_cast<p2p_group_params *>(data);
    iface->ap_configured_cb = nullptr;
    iface->ap_configured_cb_ctx = nullptr;
    iface->ap_configured_cb_data = nullptr;
    supp_p2p_go *st = iface->p2p_go;
    wpa_network *ssid = iface->current_ssid;
    if (st == nullptr || ssid == nullptr || params == nullptr) return;
    memset(st->go_freqs, 0, sizeof(st->go_freqs));
    for (size_t i = 0; i + 1 < P2P_MAX_GROUP_FREQS && params->freq_list[i]; i++)
        st->go_freqs[i] = params->freq_list[i];
    // A group in formation first lets its negotiated peer enrol; an autonomous owner is
    // complete now.
    if (ssid->mode != SUPP_MODE_P2P_GO) {
        supp_p2p_formation_go_configured(iface, params);
        return;
    }
    if (iface->global->p2p_group_formation == iface) iface->global->p2p_group_formation = nullptr;
    go_started(iface, st, ssid);
    supp_p2p_p2ps_go_configured(iface);
    supp_p2p_persistent_go_started(iface, ssid);
}

// The group's new P2P elements go to the AP's BSS, and a running AP beacons them.
void ie_update(void *ctx, wpa_buf *beacon_ies, wpa_buf *proberesp_ies) {
    auto *iface = static_cast<wpa_iface *>(ctx);
    ap_interface *ap = iface->ap_iface;
    if (ap == nullptr || ap->num_bss == 0) {
        wpa_buf_free(beacon_ies);
        wpa_buf_free(proberesp_ies);
        return;
    }
    ap_bss *bss = ap->bss[0];
    // The group hands no beacon element when only its probe-response elements changed
    // (a new client, say): the beacon keeps the one it has. Taking the null for "none"
    // would strip the P2P element from the owner's beacons.
    if (beacon_ies != nullptr) {
        wpa_buf_free(bss->p2p_beacon_ie);
        bss->p2p_beacon_ie = beacon_ies;
    }
    wpa_buf_free(bss->p2p_probe_resp_ie);
    bss->p2p_probe_resp_ie = proberesp_ies;
    if (ap->state == AP_IFACE_ENABLED) ap_set_beacon(bss);
}

void idle_update(void *ctx, int idle) {
    auto *iface = static_cast<wpa_iface *>(ctx);
    if (idle && supp_p2p_formation_group_idle(iface)) return;
    if (iface->p2p_go == nullptr || !iface->p2p_go->group_started_reported) return;
    set_idle_timeout(iface, idle != 0);
}

// The network block of the interface's group: the current one, else the first enabled
// group block that is no stored persistent group.
wpa_network *group_network(wpa_iface *iface) {
    if (iface->current_ssid && iface->current_ssid->p2p_group) return iface->current_ssid;
    for (wpa_network *s = iface->conf->ssid; s; s = s->next)
        if (s->p2p_group && s->disabled == 0) return s;
    return nullptr;
}

const char *removal_text(int reason) {
    switch (reason) {
    case P2P_GROUP_REMOVAL_FORMATION_FAILED:
        return " reason=FORMATION_FAILED";
    case P2P_GROUP_REMOVAL_REQUESTED:
        return " reason=REQUESTED";
    case P2P_GROUP_REMOVAL_IDLE_TIMEOUT:
        return " reason=IDLE";
    case P2P_GROUP_REMOVAL_UNAVAILABLE:
        return " reason=UNAVAILABLE";
    case P2P_GROUP_REMOVAL_GO_ENDING_SESSION:
        return " reason=GO_ENDING_SESSION";
    case P2P_GROUP_REMOVAL_PSK_FAILURE:
        return " reason=PSK_FAILURE";
    case P2P_GROUP_REMOVAL_FREQ_CONFLICT:
        return " reason=FREQ_CONFLICT";
    default:
        return "";
    }
}

} // namespace

void supp_p2p_set_idle_timeout(wpa_iface *iface) {
    eloop_cancel_timeout(idle_timeout, iface, nullptr);
    const wpa_network *ssid = iface->current_ssid;
    if (ssid == nullptr || !ssid->p2p_group) return;
    const supp_p2p_conn *conn = iface->p2p_conn;
    if (conn != nullptr && (conn->in_provisioning || conn->waiting_for_connection)) return;
    int idle = p2pdev_of(iface)->conf->p2p_group_idle;
    if (ssid->mode == SUPP_MODE_INFRA) {
        // A client gives a vanished owner at most 10 s.
        if (idle == 0 || idle > 10) idle = 10;
    } else if (idle <= 0) {
        return;
    }
    eloop_register_timeout(static_cast<unsigned int>(idle), 0, idle_timeout, iface, nullptr);
}

void supp_p2p_cancel_idle_timeout(wpa_iface *iface) {
    eloop_cancel_timeout(idle_timeout, iface, nullptr);
}

void supp_p2p_rearm_idle_timeout(wpa_iface *iface) {
    if (!eloop_is_timeout_registered(idle_timeout, iface, nullptr)) supp_p2p_set_idle_timeout(iface);
}

int supp_p2p_resolve_go_freq(wpa_iface *iface, int freq) {
    p2p_module *p2p = module_of(iface);
    if (freq == 0) return 0; // no driver preference list: no preference
    if (freq == 2 || freq == 5) {
        const int best = freq == 2 ? p2p->best_freq_24 : p2p->best_freq_5;
        if (best > 0 && p2p_supported_freq_go(p2p, static_cast<unsigned int>(best))) return best;
        uint32_t r = 0;
        if (random_u32(&r) != 0) return -1;
        const int f = freq == 2 ? 2412 + 25 * static_cast<int>(r % 3) : 5180 + 20 * static_cast<int>(r % 4);
        if (freq == 2 ? go_freq_allowed(iface, f)
                      : p2p_supported_freq_go(p2p, static_cast<unsigned int>(f)) != 0)
            return f;
        return -1;
    }
    if (freq > 0 && go_freq_allowed(iface, freq)) return freq;
    return -1;
}

int supp_p2p_init_go_params(wpa_iface *iface, p2p_group_params *params, int freq, int vht_center_freq2,
                            int ht40, int vht, int max_oper_chwidth, const p2p_channels *restriction) {
    p2p_module *p2p = module_of(iface);
    memset(params, 0, sizeof(*params));
    params->role_go = 1;
    params->ht40 = ht40;
    params->vht = vht;
    params->max_oper_chwidth = max_oper_chwidth;
    params->vht_center_freq2 = vht_center_freq2;

    wpa_used_freq_data shared[MaxSharedFreqs];
    int num = wpa_get_shared_radio_freqs_data(iface, shared, MaxSharedFreqs);
    if (num < 0) num = 0;
    const int channels =
        iface->num_multichan_concurrent > 0 ? static_cast<int>(iface->num_multichan_concurrent) : 1;
    const int unused = channels > num ? channels - num : 0;

    if (freq > 0) {
        bool in_use = false;
        for (int i = 0; i < num; i++)
            if (shared[i].freq == freq) in_use = true;
        if (!valid_go_freq(iface, freq, restriction) || (!in_use && unused == 0)) return -1;
        params->freq = freq;
        return 0;
    }
    if (num > 0 && (!iface->conf->p2p_ignore_shared_freq || unused == 0)) {
        int best = -1;
        for (int i = 0; i < num; i++) {
            if (!valid_go_freq(iface, shared[i].freq, restriction)) continue;
            if (best < 0) best = i;
            if (shared[i].flags & 1) {
                best = i;
                break;
            }
            if (shared[i].flags & 2) best = i;
        }
        if (best >= 0) {
            params->freq = shared[best].freq;
            return 0;
        }
    }
    if (unused == 0) return -1;

    const int oper = configured_oper_freq(iface->conf);
    if (oper > 0 && valid_go_freq(iface, oper, restriction)) {
        params->freq = oper;
        return 0;
    }
    if (oper == 0) {
        for (int f : {p2p->best_freq_overall, p2p->best_freq_24, p2p->best_freq_5}) {
            if (valid_go_freq(iface, f, restriction)) {
                params->freq = f;
                return 0;
            }
        }
    }
    int pref = static_cast<int>(p2p_get_pref_freq(p2p, nullptr));
    if (pref <= 0) pref = p2p_channel_to_freq(p2p->cfg->op_reg_class, p2p->cfg->op_channel);
    if (valid_go_freq(iface, pref, restriction)) {
        params->freq = pref;
        return 0;
    }
    if (iface->p2p_go != nullptr) {
        for (int f : iface->p2p_go->go_freqs) {
            if (f == 0) break;
            if (valid_go_freq(iface, f, restriction)) {
                params->freq = f;
                return 0;
            }
        }
    }
    const int f = random_go_freq(iface, restriction);
    if (f <= 0) return -1;
    params->freq = f;
    return 0;
}

int supp_p2p_start_autonomous_go(wpa_iface *iface, int persistent, int freq, int vht_center_freq2, int ht40,
                                 int vht, int max_oper_chwidth) {
    p2p_module *p2p = module_of(iface);
    if (p2p == nullptr || iface->conf->p2p_disabled) return -1;
    // One group per interface: a second start on the interface itself would take the AP
    // from the running group and leave its block behind.
    wpa_iface *group_iface = iface->p2p_mgmt ? iface->parent : iface;
    if (group_iface == nullptr) return -1;
    if (!supp_p2p_use_group_iface(iface) && group_network(group_iface) != nullptr) return -1;
    // A client PSK learnt by a group that never got stored belongs to no group now.
    supp_p2p_drop_pending_client_psk(iface->global);
    // Whatever P2P was doing (find, a long listen, an action frame, a join scan) gives way
    // to the group, which needs the radio on its channel.
    supp_p2p_cancel_ops(iface);
    freq = supp_p2p_resolve_go_freq(iface, freq);
    if (freq < 0) return -1;
    p2p_group_params params;
    if (supp_p2p_init_go_params(iface, &params, freq, vht_center_freq2, ht40, vht, max_oper_chwidth) < 0)
        return -1;
    if (params.freq != 0 && !go_freq_allowed(iface, params.freq)) return -1;
    if (p2p_go_params(p2p, &params) < 0) return -1;
    // The appliance's own access point keeps its first passphrase: its users keep theirs.
    if (supp_p2p_go_keep_passphrase(params.passphrase, sizeof(params.passphrase)) < 0) return -1;
    params.persistent_group = persistent;
    group_iface = supp_p2p_get_group_iface(iface, 1);
    if (group_iface == nullptr) return -1;
    if (supp_p2p_start_go(group_iface, &params, 0) < 0) {
        supp_p2p_abandon_group_iface(group_iface);
        return -1;
    }
    return 0;
}

int supp_p2p_start_go(wpa_iface *iface, const p2p_group_params *params, int group_formation) {
    supp_p2p_go *st = go_state(iface);
    if (st == nullptr) return -1;
    if (st->go_params == nullptr) {
        st->go_params = static_cast<p2p_group_params *>(malloc(sizeof(p2p_group_params)));
        if (st->go_params == nullptr) return -1;
    }
    memcpy(st->go_params, params, sizeof(*params));

    wpa_network *ssid = supplicant_add_network(iface);
    if (ssid == nullptr) return -1;
    st->group_started_reported = 0;
    memset(st->go_dev_addr, 0, 6);
    ssid->temporary = 1;
    ssid->p2p_group = 1;
    ssid->mode = group_formation ? SUPP_MODE_P2P_GROUP_FORMATION : SUPP_MODE_P2P_GO;
    ssid->p2p_persistent_group = params->persistent_group ? 1 : 0;
    ssid->frequency = params->freq;
    ssid->max_oper_chwidth = params->max_oper_chwidth;
    ssid->ssid.data = static_cast<uint8_t *>(malloc(params->ssid_len ? params->ssid_len : 1));
    if (ssid->ssid.data == nullptr) {
        supplicant_remove_network(iface, ssid->id);
        return -1;
    }
    memcpy(ssid->ssid.data, params->ssid, params->ssid_len);
    ssid->ssid.len = params->ssid_len;
    const bool dmg = params->freq > 56160;
    const char *cipher = dmg ? "GCMP" : "CCMP";
    if (dmg) ssid->pbss = 1;
    if (wpa_config_set_network_field(ssid, "proto", "RSN", 0) < 0 ||
        wpa_config_set_network_field(ssid, "key_mgmt", "WPA-PSK", 0) < 0 ||
        wpa_config_set_network_field(ssid, "pairwise", cipher, 0) < 0 ||
        wpa_config_set_network_field(ssid, "group", cipher, 0) < 0 ||
        wpa_config_set_network_field(ssid, "auth_alg", "OPEN", 0) < 0) {
        supplicant_remove_network(iface, ssid->id);
        return -1;
    }
    if (params->passphrase[0] != '\0') {
        ssid->passphrase = strdup(params->passphrase);
        if (ssid->passphrase == nullptr) {
            wpa_msg_iface(iface, MSG_ERROR, "P2P: Failed to copy passphrase for GO");
            supplicant_remove_network(iface, ssid->id);
            return -1;
        }
    }
    if (params->psk_set) {
        memcpy(ssid->psk, params->psk, 32);
        ssid->psk_set = 1;
    } else if (ssid->passphrase != nullptr) {
        wpa_config_update_psk(ssid);
    }
    ssid->ap_max_inactivity = p2pdev_of(iface)->conf->p2p_go_max_inactivity;
    ssid->disabled = 0;

    iface->ap_configured_cb = go_configured;
    iface->ap_configured_cb_ctx = iface;
    iface->ap_configured_cb_data = st->go_params;
    iface->connect_without_scan = ssid;
    iface->reassociate = 1;
    iface->disconnected = 0;
    supplicant_req_scan(iface, 0, 0);
    return 0;
}

p2p_go_group *supp_p2p_make_group_for_ap(wpa_iface *iface, wpa_network *ssid) {
    p2p_module *p2p = module_of(iface);
    if (p2p == nullptr || iface->conf->p2p_disabled || !ssid->p2p_group) return nullptr;
    supp_p2p_go *st = go_state(iface);
    if (st == nullptr) return nullptr;
    auto *cfg = static_cast<p2p_go_group_config *>(calloc(1, sizeof(p2p_go_group_config)));
    if (cfg == nullptr) return nullptr;
    const wpa_config *conf = iface->conf;
    if (ssid->p2p_persistent_group) cfg->persistent_group = conf->persistent_reconnect ? 2 : 1;
    memcpy(cfg->interface_addr, iface->own_addr, 6);
    const unsigned int drv_max = iface->drv_capa.max_stations;
    const unsigned int conf_max = conf->max_num_sta > 0 ? static_cast<unsigned int>(conf->max_num_sta) : 1;
    cfg->max_clients = drv_max && drv_max < conf_max ? drv_max : conf_max;
    const size_t len = ssid->ssid.len > 32 ? 32 : ssid->ssid.len;
    memcpy(cfg->ssid, ssid->ssid.data, len);
    cfg->ssid_len = len;
    cfg->freq = ssid->frequency;
    cfg->cb_ctx = iface;
    cfg->ie_update = ie_update;
    cfg->idle_update = idle_update;
    static const uint8_t zero[4] = {};
    cfg->ip_addr_alloc = memcmp(p2pdev_of(iface)->conf->ip_addr_start, zero, 4) != 0;
    p2p_go_group *group = p2p_go_group_new(p2p, cfg);
    if (group == nullptr) {
        free(cfg);
        return nullptr;
    }
    if (ssid->mode == SUPP_MODE_P2P_GO) p2p_group_formation_done(group);
    st->group = group;
    return group;
}

int supp_p2p_go_rx_public_action(void *ctx, const uint8_t *frame, size_t len, int freq) {
    auto *iface = static_cast<wpa_iface *>(ctx);
    p2p_module *p2p = module_of(iface);
    if (p2p == nullptr || frame == nullptr || len < 25 || iface->conf->p2p_disabled) return 0;
    p2p_rx_action(p2p, frame + 4, frame + 10, frame + 16, frame[24], frame + 25, len - 25, freq);
    return 0;
}

void supp_p2p_detach_group_from_ap(wpa_iface *iface) {
    supp_p2p_go *st = iface->p2p_go;
    if (st == nullptr || st->group == nullptr) return;
    p2p_go_group_free(st->group);
    st->group = nullptr;
    if (iface->ap_iface != nullptr)
        for (size_t i = 0; i < iface->ap_iface->num_bss; i++)
            iface->ap_iface->bss[i]->p2p_group = nullptr;
}

void supp_p2p_go_iface_gone(wpa_iface *iface) {
    eloop_cancel_timeout(idle_timeout, iface, nullptr);
}

int supp_p2p_group_delete(wpa_iface *iface, int reason) {
    wpa_network *ssid = group_network(iface);
    const bool separate = iface->p2p_group_interface != SUPP_P2P_NOT_GROUP_IFACE;
    if (ssid == nullptr && !separate) return -1;
    // A group interface on its way out has been reported already.
    if (separate && supp_p2p_group_iface_removal_pending(iface)) return 1;
    const bool go =
        iface->p2p_group_interface == SUPP_P2P_GROUP_IFACE_GO ||
        (ssid != nullptr && (ssid->mode == SUPP_MODE_P2P_GO || ssid->mode == SUPP_MODE_P2P_GROUP_FORMATION));
    if (!go) {
        // A client leaves its owner before the group goes.
        iface->disconnected = 1;
        iface->reassociate = 0;
        if (iface->wpa_state >= WPA_AUTHENTICATING) {
            iface->own_disconnect_req = 1;
            supplicant_deauthenticate(iface, 3);
        }
    }
    // A client whose PSK kept failing goes for that reason, whatever ended it first.
    if (!go && supp_p2p_cancel_psk_failure_removal(iface)) reason = P2P_GROUP_REMOVAL_PSK_FAILURE;
    supp_p2p_cross_connect_group_removed(iface);
    if (reason != P2P_GROUP_REMOVAL_SILENT)
        wpa_msg_global_ctrl(p2pdev_of(iface), MSG_INFO, "P2P-GROUP-REMOVED %s %s%s", iface->ifname,
                            go ? "GO" : "client", removal_text(reason));
    eloop_cancel_timeout(idle_timeout, iface, nullptr);
    supp_p2p_formation_group_removed(iface);
    if (iface->global->p2p_group_formation == iface) iface->global->p2p_group_formation = nullptr;
    if (!separate) iface->p2pdev = iface;
    if (iface->ap_configured_cb == go_configured) {
        iface->ap_configured_cb = nullptr;
        iface->ap_configured_cb_ctx = nullptr;
        iface->ap_configured_cb_data = nullptr;
    }
    if (supp_p2p_go *st = iface->p2p_go) {
        free(st->go_params);
        st->go_params = nullptr;
        memset(st->go_freqs, 0, sizeof(st->go_freqs));
        st->group_started_reported = 0;
        memset(st->go_dev_addr, 0, 6);
        st->reinvoke_timeout = 0;
    }
    // Removing the current block stops the AP it runs; a client's enrollment goes with
    // its group.
    if (ssid != nullptr) supplicant_remove_network(iface, ssid->id);
    if (!go) {
        supp_wps_clear(iface);
        supplicant_cancel_sched_scan(iface);
    }
    iface->disconnected = 1;
    if (separate) {
        // The group interface goes with its group, once the code that ended the group has
        // returned; its AP stops now.
        if (iface->ap_iface != nullptr) supp_ap_stop(iface);
        supp_p2p_schedule_group_iface_removal(iface);
        return 1;
    }
    // The owner's AP stops; a client's interface goes back to station mode.
    if (iface->ap_iface != nullptr)
        supp_ap_stop(iface);
    else if (iface->driver != nullptr && iface->driver->deinit_p2p_cli != nullptr)
        iface->driver->deinit_p2p_cli(iface->drv_priv);
    return 0;
}

void supp_p2p_group_started_event(wpa_iface *iface, int go, const wpa_network *ssid, int freq,
                                  const uint8_t *go_dev_addr, int persistent, const char *extra) {
    char psk_text[2 * 32 + 6] = "";
    if ((ssid->passphrase == nullptr || ssid->passphrase[0] == '\0') && ssid->psk_set) {
        strcpy(psk_text, " psk=");
        for (int i = 0; i < 32; i++)
            snprintf(psk_text + 5 + 2 * i, 3, "%02x", ssid->psk[i]);
    }
    const bool pass = ssid->passphrase != nullptr && ssid->passphrase[0] != '\0';
    static const uint8_t zero[6] = {};
    const uint8_t *a = go_dev_addr != nullptr ? go_dev_addr : zero;
    wpa_msg_global_ctrl(p2pdev_of(iface), MSG_INFO,
                        "P2P-GROUP-STARTED %s %s ssid=\"%s\" freq=%d%s%s%s%s%s "
                        "go_dev_addr=%02x:%02x:%02x:%02x:%02x:%02x%s%s",
                        iface->ifname, go ? "GO" : "client", wpa_ssid_txt(ssid->ssid.data, ssid->ssid.len),
                        freq, psk_text, pass ? " passphrase=\"" : "", pass ? ssid->passphrase : "",
                        pass ? "\"" : "", "", a[0], a[1], a[2], a[3], a[4], a[5],
                        persistent ? " [PERSISTENT]" : "", extra != nullptr ? extra : "");
}

void supp_p2p_go_formed(wpa_iface *iface) {
    supp_p2p_go *st = iface->p2p_go;
    wpa_network *ssid = iface->current_ssid;
    if (st == nullptr || ssid == nullptr || st->group_started_reported) return;
    go_started(iface, st, ssid);
}

int supp_p2p_remove_group_by_name(wpa_iface *iface, const char *name) {
    wpa_global *global = iface->global;
    if (strcmp(name, "*") == 0) {
        for (wpa_iface *w = global->ifaces; w; w = w->next)
            if (group_network(w) != nullptr || w->p2p_group_interface != SUPP_P2P_NOT_GROUP_IFACE)
                supp_p2p_group_delete(w, P2P_GROUP_REMOVAL_REQUESTED);
        return 0;
    }
    // A group interface removed from its own control socket goes only after the command's
    // reply: its removal waits for a zero-delay timeout anyway.
    for (wpa_iface *w = global->ifaces; w; w = w->next)
        if (strcmp(w->ifname, name) == 0)
            return supp_p2p_group_delete(w, P2P_GROUP_REMOVAL_REQUESTED) < 0 ? -1 : 0;
    return -1;
}
