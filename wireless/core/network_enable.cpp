// Enabling, disabling, selecting and removing networks, temporary disabling and the
// back-off after failed connections.
#include "wireless/core/network_enable.h"

#include "wireless/core/association.h"
#include "wireless/core/bss.h"
#include "wireless/core/config.h"
#include "wireless/core/connection_state.h"
#include "wireless/core/eloop.h"
#include "wireless/core/radio_work.h"
#include "wireless/core/scan.h"
#include "wireless/core/sched_scan.h"
#include "wireless/core/supplicant_hooks.h"
#include "wireless/core/text.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/eap/eapol_supp_sm.h"
#include "wireless/rsn/wpa.h"
#include "wireless/rsn/wpa_common.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// A network counts as temporarily disabled whenever either half of disabled_until is non-zero; {0,
// 0} means no deadline, and supplicant_reenable_network writes exactly that.
bool temp_disable_set(const wpa_network *ssid) {
    return ssid->disabled_until.sec != 0 || ssid->disabled_until.usec != 0;
}

// A stopped scheduled scan gives way to a scan at once.
void sched_scan_to_scan(wpa_iface *iface) {
    // With no scheduled scan running nothing changes; otherwise the scheduled scan is cancelled
    // and a scan with zero delay (0 s, 0 µs) is requested so the changed set of enabled networks
    // is searched at once.
    if (!iface->sched_scanning) return;
    supplicant_cancel_sched_scan(iface);
    supplicant_req_scan(iface, 0, 0);
}

// No interface field may keep pointing at a block that is about to go.
void forget_network(wpa_iface *iface, wpa_network *ssid) {
    // Callers run this before the network block is freed, so none of these pointers can be
    // followed into freed memory afterwards.
    if (iface->next_ssid == ssid) iface->next_ssid = nullptr;
    if (iface->last_ssid == ssid) iface->last_ssid = nullptr;
    if (iface->connect_without_scan == ssid) iface->connect_without_scan = nullptr;
    if (iface->prev_ssid == ssid) iface->prev_ssid = nullptr;
    if (iface->prev_sched_ssid == ssid) iface->prev_sched_ssid = nullptr;
    // The scan rotation restarts from the wildcard marker rather than null.
    if (iface->prev_scan_ssid == ssid) iface->prev_scan_ssid = WILDCARD_SSID_SCAN;
}

// The current network leaves: its settings leave the RSN and EAPOL supplicants and the
// interface deauthenticates, which the supplicant itself asked for.
void leave_current(wpa_iface *iface) {
    // The network's settings are taken out of the RSN and EAPOL supplicants before the
    // deauthentication, so neither is left holding the block that is about to go.
    if (rsn_supplicant *sm = supplicant_rsn_sm(iface)) wpa_sm_set_network_config(sm, nullptr);
    if (iface->eapol) eapol_supp_apply_config(iface->eapol, nullptr, nullptr);
    // The flag marks the coming disconnect as requested here; supp_connection_failed clears it and
    // returns early, without blacklisting the AP. It is set only once authentication has at least
    // begun.
    if (iface->wpa_state >= WPA_AUTHENTICATING) iface->own_disconnect_req = 1;
    supplicant_deauthenticate(iface, 3);
}

// Only the value 1 is switched to enabled; 0 and any other value, such as 2, are left as they are.
// Re-enabling with clear_failures 1 drops any back-off deadline and resets auth_failures.
// reassociate is set only when no network is current and the user has not disconnected;
// supplicant_enable_network checks it next.
void enable_one(wpa_iface *iface, wpa_network *ssid) {
    if (ssid->disabled != 1) return;
    ssid->disabled = 0;
    supplicant_reenable_network(iface, ssid, 1);
    if (iface->current_ssid == nullptr && !iface->disconnected) iface->reassociate = 1;
}

} // namespace

// ------------------------------------------------------------------ usable networks

int supp_temp_disabled(wpa_iface *iface, wpa_network *ssid) {
    // Returns the seconds still to wait, or 0 when the network may be used now. An expired
    // deadline is cleared here as a side effect, with clear_failures 0, so auth_failures keeps
    // growing and the next back-off is longer.
    if (!temp_disable_set(ssid)) return 0;
    os_reltime now;
    os_get_reltime(&now);
    if (!os_reltime_before(&now, &ssid->disabled_until)) {
        supplicant_reenable_network(iface, ssid, 0);
        return 0;
    }
    os_reltime left;
    os_reltime_sub(&ssid->disabled_until, &now, &left);
    // A partial second rounds up, because 0 means usable: 0.3 s left gives 1, and 4.2 s left gives
    // 5.
    int64_t secs = left.sec + (left.usec ? 1 : 0);
    // The 64-bit second count is clamped so it fits the int return value.
    return secs > INT_MAX ? INT_MAX : static_cast<int>(secs);
}

// The 128-bit WEP bit of the driver's cipher set (only the wireless-extensions back end
// sets it).
constexpr uint32_t DriverEncWep128 = 0x10;

// Returns 1 when the network cannot be used: a P2P management interface, a null or disabled block,
// a WEP key of bad length or of a size the driver lacks, or a PSK-style network with no key. WEP
// keys may only be 5, 13 or 16 bytes long.
int supp_network_disabled(wpa_iface *iface, wpa_network *ssid) {
    if (iface->p2p_mgmt || ssid == nullptr || ssid->disabled) return 1;
    for (int i = 0; i < 4; i++) {
        size_t len = ssid->wep_key[i].len;
        if (len == 0) continue;
        if (len != 5 && len != 13 && len != 16) return 1;
        // If the driver's capabilities are unknown, the key is accepted here and only its length
        // is checked.
        if (!iface->drv_capa_known) continue;
        uint32_t enc = iface->drv_capa.enc;
        if (len == 5 && !(enc & WPA_DRIVER_CAPA_ENC_WEP40)) return 1;
        if (len == 13 && !(enc & WPA_DRIVER_CAPA_ENC_WEP104)) return 1;
        if (len == 16 && !(enc & DriverEncWep128)) return 1;
    }
    if (ssid->key_mgmt & WPA_KEY_MGMT_MASK_PSK_LIKE) {
        // A passphrase counts only when the network has no SSID; a network with an SSID needs
        // psk_set. A memory-only PSK also counts, because supplicant_pick_network asks for the key
        // once the network is selected.
        bool have = ssid->psk_set ||
                    (ssid->passphrase && (ssid->ssid.data == nullptr || ssid->ssid.len == 0)) ||
                    ssid->mem_only_psk;
        if (!have) return 1;
    }
    return 0;
}

// Counts the usable networks, plus one when credentials and auto interworking are both set.
// wpa_scan_res_match uses this count to decide how strict the blacklist is.
int supplicant_enabled_networks(wpa_iface *iface) {
    if (iface->p2p_mgmt) return 0;
    int count = 0;
    for (wpa_network *s = iface->conf->ssid; s; s = s->next)
        if (!supp_network_disabled(iface, s)) count++;
    if (iface->conf->cred && iface->conf->interworking && iface->conf->auto_interworking) count++;
    return count;
}

// ------------------------------------------------------------------ the set of networks

wpa_network *supplicant_add_network(wpa_iface *iface) {
    // Returns null when the configuration cannot add a block. Observers are notified before
    // defaults are applied. The new network starts disabled, so it is never selected until someone
    // enables it.
    wpa_network *ssid = wpa_config_add_network(iface->conf);
    if (ssid == nullptr) return nullptr;
    supp_notify_network_added(iface, ssid);
    wpa_config_set_network_defaults(ssid);
    ssid->disabled = 1;
    return ssid;
}

// Returns -1 for an unknown id, -2 when the configuration cannot remove the block, and 0 on
// success. Every interface reference to the block is dropped before the block is freed.
int supplicant_remove_network(wpa_iface *iface, int id) {
    wpa_network *ssid = wpa_config_get_network(iface->conf, id);
    if (ssid == nullptr) return -1;
    supp_notify_network_removed(iface, ssid);
    forget_network(iface, ssid);
    bool current = ssid == iface->current_ssid;
    // The cached EAPOL session is dropped when the removed network is the current one, or when no
    // network is current.
    if (current || iface->current_ssid == nullptr) eapol_supp_invalidate_cached_session(iface->eapol);
    if (current) {
        leave_current(iface);
        // However the deauthentication went, the connection must not outlive its block.
        if (iface->current_ssid == ssid) supplicant_clear_connection(iface);
    }
    if (iface->bgscan_ssid == ssid) supp_bgscan_deinit(iface);
    // The state is read now, because the block is gone after the removal on the next line.
    bool was_enabled = ssid->disabled == 0;
    if (wpa_config_remove_network(iface->conf, id) < 0) return -2;
    // Only removing an enabled network changes what a scan should look for, so only then is a
    // scheduled scan switched to an immediate scan.
    if (was_enabled) sched_scan_to_scan(iface);
    return 0;
}

// The scheduled scan and the cached EAPOL session are dropped once, up front, and the current
// connection is left before any block is freed.
void supplicant_remove_all_networks(wpa_iface *iface) {
    if (iface->sched_scanning) supplicant_cancel_sched_scan(iface);
    eapol_supp_invalidate_cached_session(iface->eapol);
    if (wpa_network *current = iface->current_ssid) {
        leave_current(iface);
        if (iface->current_ssid == current) supplicant_clear_connection(iface);
    }
    // The head of the list is removed each time; breaking on failure keeps the loop from retrying
    // the same head forever.
    while (wpa_network *s = iface->conf->ssid) {
        supp_notify_network_removed(iface, s);
        forget_network(iface, s);
        if (iface->bgscan_ssid == s) supp_bgscan_deinit(iface);
        if (wpa_config_remove_network(iface->conf, s->id) < 0) break;
    }
}

// A null ssid disables every network except those whose disabled value is 2. In that case the
// interface deauthenticates whenever some network is current, even one with the value 2.
void supplicant_disable_network(wpa_iface *iface, wpa_network *ssid) {
    if (ssid == nullptr) {
        if (iface->sched_scanning) supplicant_cancel_sched_scan(iface);
        for (wpa_network *s = iface->conf->ssid; s; s = s->next)
            if (s->disabled != 2) s->disabled = 1;
        if (iface->current_ssid) supplicant_deauthenticate(iface, 3);
        return;
    }
    // A network whose disabled value is 2 is left untouched, and it is not deauthenticated even
    // when it is current.
    if (ssid->disabled == 2) return;
    if (ssid == iface->current_ssid) supplicant_deauthenticate(iface, 3);
    // A scan is redirected only when the value really changed; disabling a network that is already
    // disabled does nothing more.
    bool changed = ssid->disabled != 1;
    ssid->disabled = 1;
    if (changed) sched_scan_to_scan(iface);
}

// A null ssid enables every network that is set to 1. Association is then attempted only if
// enable_one set reassociate, the user has not disconnected, and the interface is idle (no current
// network, or disconnected, or scanning).
void supplicant_enable_network(wpa_iface *iface, wpa_network *ssid) {
    if (ssid == nullptr) {
        for (wpa_network *s = iface->conf->ssid; s; s = s->next)
            enable_one(iface, s);
    } else {
        enable_one(iface, ssid);
    }
    bool idle = iface->current_ssid == nullptr || iface->wpa_state == WPA_DISCONNECTED ||
                iface->wpa_state == WPA_SCANNING;
    if (!iface->reassociate || iface->disconnected || !idle) return;
    if (iface->sched_scanning) supplicant_cancel_sched_scan(iface);
    // A return of 1 means supplicant_fast_associate chose a network from results under five
    // seconds old, so no new scan is needed.
    if (supplicant_fast_associate(iface) == 1) return;
    iface->scan_req = NORMAL_SCAN_REQ;
    supplicant_req_scan(iface, 0, 0);
}

// A non-null ssid becomes the only enabled network; a null ssid enables every network. In both
// cases networks whose disabled value is 2 are skipped. A switch away from a current network
// deauthenticates first, and the next scan then waits 0.1 s.
void supplicant_select_network(wpa_iface *iface, wpa_network *ssid) {
    bool deauthenticated = false;
    if (ssid && ssid != iface->current_ssid) {
        // The disconnect is marked as requested here, so supp_connection_failed ignores it.
        if (iface->wpa_state >= WPA_AUTHENTICATING) iface->own_disconnect_req = 1;
        if (iface->current_ssid) {
            supplicant_deauthenticate(iface, 3);
            deauthenticated = true;
        }
        // The chosen network starts again with no deadline and a zero failure count.
        supplicant_reenable_network(iface, ssid, 1);
    }
    for (wpa_network *s = iface->conf->ssid; s; s = s->next) {
        if (s->disabled == 2) continue;
        int was = s->disabled;
        s->disabled = ssid == nullptr || s == ssid ? 0 : 1;
        // Networks going from disabled to enabled lose their back-off deadline but keep their
        // failure counts.
        if (was && !s->disabled) supplicant_reenable_network(iface, s, 0);
    }
    // Already authenticating or connected to the chosen network: nothing more is needed.
    if (ssid && ssid == iface->current_ssid && iface->wpa_state >= WPA_AUTHENTICATING) return;

    if (ssid) {
        iface->current_ssid = ssid;
        iface->next_ssid = ssid;
        iface->last_ssid = ssid;
        if (iface->eapol) eapol_supp_apply_config(iface->eapol, nullptr, nullptr);
        // A mesh network is started without scanning first.
        if (ssid->mode == SUPP_MODE_MESH) iface->connect_without_scan = ssid;
        // A channel list left by supp_connection_failed is dropped, so the next scan covers all
        // channels.
        free(iface->next_scan_freqs);
        iface->next_scan_freqs = nullptr;
    } else {
        iface->connect_without_scan = nullptr;
    }

    iface->disconnected = 0;
    iface->reassociate = 1;
    // Fast association is tried only when no network is waiting to connect without a scan.
    if (iface->connect_without_scan == nullptr && supplicant_fast_associate(iface) == 1) return;
    iface->scan_req = NORMAL_SCAN_REQ;
    iface->normal_scans = 0;
    if (iface->sched_scanning) supplicant_cancel_sched_scan(iface);
    // The scan waits 100000 µs after a deauthentication done here, and starts at once otherwise.
    supplicant_req_scan(iface, 0, deauthenticated ? 100000 : 0);
}

// The scan and blacklist counters are reset, so the back-off in supp_connection_failed starts
// again from its shortest delays.
void supplicant_reconnect(wpa_iface *iface) {
    iface->normal_scans = 0;
    iface->extra_blacklist_count = 0;
    iface->scan_req = NORMAL_SCAN_REQ;
    iface->disconnected = 0;
    iface->reassociate = 1;
    if (supplicant_fast_associate(iface) == 1)
        iface->reattach = 0;
    else
        supplicant_req_scan(iface, 0, 0);
}

// Setting disconnected makes supp_connection_failed, supplicant_enable_network and the re-enable
// timer return early. Scans and the pending re-enable timer are cancelled so none of them brings
// the link back.
void supplicant_disconnect(wpa_iface *iface) {
    iface->disconnected = 1;
    if (iface->eapol) eapol_supp_note_pmksa_attempt(iface->eapol, false);
    iface->reassociate = 0;
    if (iface->sched_scanning) supplicant_cancel_sched_scan(iface);
    supplicant_cancel_scan(iface);
    supplicant_deauthenticate(iface, 3);
    eloop_cancel_timeout(supplicant_network_reenable_timer, iface, nullptr);
}

// ------------------------------------------------------------------ temporary disable

int supp_temp_disable_base(unsigned int n) {
    // Seconds of back-off for the nth failure: 1 gives 10, 2 gives 20, 3 gives 30, 4–5 give 60,
    // 6–10 give 90, 11–50 give 120, and more than that give 300. n = 0 also gives 10.
    if (n <= 1) return 10;
    if (n == 2) return 20;
    if (n == 3) return 30;
    if (n <= 5) return 60;
    if (n <= 10) return 90;
    if (n <= 50) return 120;
    return 300;
}

// Only the current network, and never a WPS one, is charged. The counter saturates at INT_MAX.
void supp_auth_failed(wpa_iface *iface, const char *reason) {
    wpa_network *ssid = iface->current_ssid;
    if (ssid == nullptr || ssid->key_mgmt == WPA_KEY_MGMT_WPS) return;
    if (ssid->auth_failures < INT_MAX) ssid->auth_failures++;
    unsigned int n = static_cast<unsigned int>(ssid->auth_failures);
    // A group being provisioned counts its failures elsewhere.
    if (ssid->p2p_group && iface->global && iface->global->p2p_group_formation == iface) return;

    int duration = supp_temp_disable_base(n);
    // From the second failure on, 802.1X networks get a random extra of 0 to 10·n−1 seconds; for n
    // = 3 the wait is 30 plus 0–29 s.
    if (n >= 2 && (static_cast<uint32_t>(ssid->key_mgmt) & WPA_KEY_MGMT_MASK_8021X))
        duration += static_cast<int>(os_random() % (10ul * n));
    os_reltime now, until;
    os_get_reltime(&now);
    // The addition saturates, so a large duration cannot wrap the deadline.
    os_reltime_add_sat(&now, duration, 0, &until);
    // A deadline that is already later is kept, so a new failure never shortens a running
    // back-off.
    if (!os_reltime_before(&ssid->disabled_until, &until)) return;
    ssid->disabled_until = until;
    wpa_msg_iface(iface, MSG_INFO,
                  "CTRL-EVENT-SSID-TEMP-DISABLED id=%d ssid=\"%s\" auth_failures=%u duration=%d reason=%s",
                  ssid->id, wpa_ssid_txt(ssid->ssid.data, ssid->ssid.len), n, duration, reason ? reason : "");
}

// A null ssid does nothing. The re-enable event is reported only when a deadline was set.
// clear_failures chooses whether the next back-off starts again from 10 s.
void supplicant_reenable_network(wpa_iface *iface, wpa_network *ssid, int clear_failures) {
    if (ssid == nullptr) return;
    if (temp_disable_set(ssid))
        wpa_msg_iface(iface, MSG_INFO, "CTRL-EVENT-SSID-REENABLED id=%d ssid=\"%s\"", ssid->id,
                      wpa_ssid_txt(ssid->ssid.data, ssid->ssid.len));
    ssid->disabled_until = {0, 0};
    if (clear_failures) ssid->auth_failures = 0;
}

// supp_select_network_from_last_scan registers this timer for the time until the first temporarily
// disabled network returns. It acts only while the interface is scanning and not
// user-disconnected, and tries recent results before asking for a scan.
void supplicant_network_reenable_timer(void *eloop_ctx, void *) {
    auto *iface = static_cast<wpa_iface *>(eloop_ctx);
    if (iface->disconnected || iface->wpa_state != WPA_SCANNING) return;
    if (supplicant_fast_associate(iface) == 1) return;
    if (iface->sched_scanning) supplicant_cancel_sched_scan(iface);
    supplicant_req_scan(iface, 0, 0);
}

// ------------------------------------------------------------------ connection failure

int supp_conn_failed_delay_ms(int total) {
    // Delay before the next scan, in ms, by total failures: 1 gives 100, 2 gives 500, 3 gives
    // 1000, 4 gives 5000, and 0 or 5 and more give 10000.
    switch (total) {
    case 1:
        return 100;
    case 2:
        return 500;
    case 3:
        return 1000;
    case 4:
        return 5000;
    default:
        return 10000;
    }
}

void supp_connection_failed(wpa_iface *iface, const uint8_t *bssid) {
    // The connect work and the auth timeout are released first, so this happens on every path,
    // including the early returns.
    supp_connect_work_done(iface);
    supplicant_cancel_auth_timeout(iface);
    if (iface->own_disconnect_req) {
        iface->own_disconnect_req = 0;
        return;
    }
    if (iface->disconnected) return;

    // The return value is the AP's failure count after this failure, or -1 when it could not be
    // recorded.
    int count = wpa_blacklist_add(iface, bssid);
    if (count < 0) count = 0; // not blacklisted: nothing to count
    // Only on this AP's first failure are the channels of the network's other APs gathered.
    if (count == 1 && iface->current_bss) {
        // Another AP of the same network may do better: the next scan covers only their
        // channels, and this one is passed over once more meanwhile.
        const wpa_bss *cur = iface->current_bss;
        int *freqs = nullptr;
        size_t n = 0;
        // Gathers at most 10 distinct channels of other APs with the same SSID that are not
        // blacklisted; n counts only channels not yet in the list.
        for (wpa_bss *b = iface->bss_first; b && n < 10; b = b->next) {
            if (memcmp(b->bssid, bssid, 6) == 0 || b->ssid_len != cur->ssid_len ||
                memcmp(b->ssid, cur->ssid, cur->ssid_len) != 0 || wpa_blacklist_get(iface, b->bssid))
                continue;
            size_t before = freqs ? int_array_len(freqs) : 0;
            if (int_array_add_unique(&freqs, b->freq) < 0) break;
            if (int_array_len(freqs) > before) n++;
        }
        if (freqs && freqs[0]) {
            // The second add raises this AP's count to 2, which is above the limit in
            // wpa_scan_res_match (0 or 1), so the next selection skips it. The local count stays 1
            // for the delay.
            wpa_blacklist_add(iface, bssid);
            free(iface->next_scan_freqs);
            iface->next_scan_freqs = freqs;
        } else {
            free(freqs);
        }
    }

    // Failures lost when wpa_blacklist_clear wiped the list are added back through
    // extra_blacklist_count, saturating at INT_MAX, so the back-off keeps growing.
    int total = count;
    if (iface->extra_blacklist_count > INT_MAX - total)
        total = INT_MAX;
    else
        total += iface->extra_blacklist_count;
    // Past three failures the current network is also temporarily disabled through
    // supp_auth_failed.
    if (total > 3 && iface->current_ssid) supp_auth_failed(iface, "CONN_FAILED");
    int ms = supp_conn_failed_delay_ms(total);
    // The delay is split into seconds and microseconds: 500 ms gives 0 s and 500000 µs, and 5000
    // ms gives 5 s and 0 µs.
    supplicant_req_scan(iface, ms / 1000, (ms % 1000) * 1000);
}

// ------------------------------------------------------------------ driver's current network

wpa_network *supplicant_get_ssid(wpa_iface *iface) {
    // Finds the first usable configured network that matches the SSID and BSSID the driver
    // reports. Returns null when either cannot be read or when nothing matches.
    uint8_t ssid[32];
    uint8_t bssid[6];
    int len = iface->driver && iface->driver->get_ssid ? iface->driver->get_ssid(iface->drv_priv, ssid) : -1;
    if (len < 0) {
        wpa_msg_iface(iface, MSG_WARNING, "Could not read SSID from driver");
        return nullptr;
    }
    // The length is capped to the 32-byte buffer before it is compared.
    if (len > 32) len = 32;
    if (iface->driver->get_bssid == nullptr || iface->driver->get_bssid(iface->drv_priv, bssid) < 0) {
        wpa_msg_iface(iface, MSG_WARNING, "Could not read BSSID from driver");
        return nullptr;
    }
    bool wired = iface->conf->ap_scan == 0 && (iface->drv_flags & WPA_DRIVER_FLAGS_WIRED);
    for (wpa_network *s = iface->conf->ssid; s; s = s->next) {
        if (supp_network_disabled(iface, s)) continue;
        // bssid_ok is true for networks that pin no BSSID.
        bool bssid_ok = !s->bssid_set || memcmp(bssid, s->bssid, 6) == 0;
        bool has_ssid = s->ssid.data && s->ssid.len;
        // A wired port reports no SSID: any network matches there, with or without one.
        if (wired && bssid_ok) return s;
        if (has_ssid) {
            bool same =
                s->ssid.len == static_cast<size_t>(len) && memcmp(ssid, s->ssid.data, s->ssid.len) == 0;
            if (same && bssid_ok) return s;
            continue;
        }
        // A network without an SSID matches when its pinned BSSID does; a WPS network without an
        // SSID matches any BSSID that passes the check.
        if (s->bssid_set && bssid_ok) return s;
        if ((s->key_mgmt & WPA_KEY_MGMT_WPS) && bssid_ok) return s;
    }
    return nullptr;
}

// The WPA family's suites without a BSS, else the non-WPA policy; the RSN supplicant takes
// the network's settings.
void supplicant_apply_driver_network(wpa_iface *iface, wpa_network *ssid) {
    if (supp_key_mgmt_wpa_any(ssid->key_mgmt)) {
        uint8_t ie[80];
        // ie_len carries the buffer size in and the element length back out.
        size_t ie_len = sizeof(ie);
        supplicant_set_suites(iface, nullptr, ssid, ie, &ie_len);
    } else {
        supplicant_set_non_wpa_policy(iface, ssid);
    }
    // The RSN supplicant takes the network's settings only after the suites or the non-WPA policy
    // have been set.
    supplicant_rsn_supp_set_config(iface, ssid);
}
