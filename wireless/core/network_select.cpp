// Network selection after a scan, the roaming and connect decisions, the blacklist and
// the fast associate.
#include "wireless/core/network_select.h"

#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/bss.h"
#include "wireless/core/config.h"
#include "wireless/core/eapol_glue.h"
#include "wireless/core/eloop.h"
#include "wireless/core/network_enable.h"
#include "wireless/core/scan.h"
#include "wireless/core/sched_scan.h"
#include "wireless/core/supplicant_hooks.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/rsn/pmksa_cache.h"
#include "wireless/rsn/wpa_common.h"

#include <climits>
#include <cstdlib>
#include <cstring>

// MACSTR formats six bytes as colon-separated hex, and MAC2STR spreads an address into the six
// matching arguments.
#define MACSTR "%02x:%02x:%02x:%02x:%02x:%02x"
#define MAC2STR(a) (a)[0], (a)[1], (a)[2], (a)[3], (a)[4], (a)[5]

namespace {

// Key managements that need a WPA or RSN element.
constexpr int WpaKeyMgmts = WPA_KEY_MGMT_IEEE8021X | WPA_KEY_MGMT_PSK | WPA_KEY_MGMT_FT_IEEE8021X |
                            WPA_KEY_MGMT_FT_PSK | WPA_KEY_MGMT_IEEE8021X_SHA256 | WPA_KEY_MGMT_PSK_SHA256 |
                            WPA_KEY_MGMT_SAE | WPA_KEY_MGMT_FT_SAE | WPA_KEY_MGMT_CCKM |
                            WPA_KEY_MGMT_IEEE8021X_SUITE_B | WPA_KEY_MGMT_IEEE8021X_SUITE_B_192;

// The privacy bit of the BSS capability field; privacy_fits compares the network's need for
// encryption against it.
constexpr uint16_t CapPrivacy = 0x0010;
// An RSN capability bit; element_fits turns down any RSN element that sets it.
constexpr uint16_t RsnCapMfpRequired = 0x0040;

bool same_addr(const uint8_t *a, const uint8_t *b) {
    return memcmp(a, b, 6) == 0;
}

// True when any WEP key slot holds a key, whatever its length.
bool static_wep(const wpa_network *s) {
    for (const wpa_text &k : s->wep_key)
        if (k.len) return true;
    return false;
}

// A linear search of the configuration, used to check that next_ssid still names a live block.
bool in_config(wpa_iface *iface, const wpa_network *ssid) {
    for (wpa_network *s = iface->conf->ssid; s; s = s->next)
        if (s == ssid) return true;
    return false;
}

// A masked compare of each byte. The mask ff:ff:ff:00:00:00 matches any address that shares the
// entry's first three bytes. An empty list matches nothing.
bool addr_list_match(const wpa_addr_list &list, const uint8_t *addr) {
    for (size_t i = 0; i < list.count; i++) {
        const wpa_addr_mask &e = list.entries[i];
        bool match = true;
        for (int b = 0; b < 6 && match; b++)
            match = ((addr[b] ^ e.addr[b]) & e.mask[b]) == 0;
        if (match) return true;
    }
    return false;
}

bool disallowed(wpa_iface *iface, const wpa_bss *bss) {
    // The BSSID list is a flat array of 6-byte addresses; entry i starts at byte 6·i.
    for (size_t i = 0; iface->disallow_aps_bssid && i < iface->disallow_aps_bssid_count; i++)
        if (same_addr(iface->disallow_aps_bssid + 6 * i, bss->bssid)) return true;
    for (size_t i = 0; iface->disallow_aps_ssid && i < iface->disallow_aps_ssid_count; i++) {
        const wpa_ssid_value &v = iface->disallow_aps_ssid[i];
        // SSIDs must match in both length and bytes.
        if (v.ssid_len == bss->ssid_len && memcmp(v.ssid, bss->ssid, v.ssid_len) == 0) return true;
    }
    return false;
}

// Whether a WPA or RSN element offers what the network allows.
bool element_fits(const wpa_network *s, const uint8_t *ie, bool rsn) {
    wpa_ie_info info{};
    // The element's whole length is its 2-byte header plus its length byte. An element that fails
    // to decode fits nothing.
    if (wpa_decode_security_ie(ie, 2u + ie[1], &info) != 0) return false;
    // A WEP group cipher is accepted for networks with static WEP keys or 802.1X without WPA.
    bool wep_group_ok = static_wep(s) || (s->key_mgmt & WPA_KEY_MGMT_IEEE8021X_NO_WPA);
    // Each test needs at least one bit shared between what the AP offers and what the network
    // allows.
    if (!(info.proto & static_cast<uint32_t>(s->proto))) return false;
    if (!(info.pairwise_cipher & static_cast<uint32_t>(s->pairwise_cipher))) return false;
    if (!(info.group_cipher & static_cast<uint32_t>(s->group_cipher)) &&
        !(wep_group_ok && (info.group_cipher & (WPA_CIPHER_WEP40 | WPA_CIPHER_WEP104))))
        return false;
    if (!(info.key_mgmt & static_cast<uint32_t>(s->key_mgmt))) return false;
    if (rsn && (info.capabilities & RsnCapMfpRequired)) return false;
    return true;
}

bool security_fits(wpa_iface *iface, wpa_network *s, wpa_bss *bss, const uint8_t *wpa_ie,
                   const uint8_t *rsn_ie, const uint8_t *osen_ie) {
    // A WPS network is judged only by the WPS match, whatever elements the BSS carries.
    if (s->key_mgmt & WPA_KEY_MGMT_WPS) return supp_wps_ssid_bss_match(iface, s, bss) > 0;
    bool fits = false;
    // The RSN element is tried first, and the WPA element is tried only when RSN does not fit.
    if ((s->proto & WPA_PROTO_RSN) && rsn_ie) fits = element_fits(s, rsn_ie, true);
    if (!fits && (s->proto & WPA_PROTO_WPA) && wpa_ie) fits = element_fits(s, wpa_ie, false);
    // Failing both elements rejects the BSS only when the network's key management needs one;
    // others go on to privacy_fits.
    if (!fits && (s->key_mgmt & WpaKeyMgmts)) return false;
    if ((s->key_mgmt & WPA_KEY_MGMT_OSEN) && osen_ie == nullptr) return false;
    return true;
}

// Rejects static-WEP networks that lack WPA key management at a BSS that offers WPA or RSN. A BSS
// without such elements must allow plain, 802.1X-without-WPA or WPS key management. Otherwise the
// network's need for encryption must equal the BSS privacy bit; an open network without WEP keys
// is turned down by an AP that sets it.
bool privacy_fits(const wpa_network *s, const wpa_bss *bss, bool has_wpa) {
    bool wep = static_wep(s);
    if (has_wpa && !(s->key_mgmt & WpaKeyMgmts) && wep) return false;
    if (!has_wpa && !(s->key_mgmt & (WPA_KEY_MGMT_NONE | WPA_KEY_MGMT_IEEE8021X_NO_WPA | WPA_KEY_MGMT_WPS)))
        return false;
    // WPS and mixed-cell networks accept the BSS whatever its privacy bit.
    if ((s->key_mgmt & WPA_KEY_MGMT_WPS) || s->mixed_cell) return true;
    bool need = wep || ((s->key_mgmt & WPA_KEY_MGMT_IEEE8021X_NO_WPA) && (s->eapol_flags & 0x3)) ||
                (s->key_mgmt & (WpaKeyMgmts | WPA_KEY_MGMT_OSEN));
    return need == ((bss->caps & CapPrivacy) != 0);
}

// At frequencies from 45001 up, only bit 0x2 of the capability field is required; below that, the
// low two bits must equal 0x1. Mesh networks skip both checks. A pbss value of 0 rejects a PBSS, 1
// requires one, and any other value accepts either.
bool type_fits(const wpa_network *s, const wpa_bss *bss) {
    bool dmg = bss->freq >= 45001;
    if (s->mode != SUPP_MODE_MESH) {
        if (!dmg && (bss->caps & 0x3) != 0x1) return false;
        if (dmg && !(bss->caps & 0x2)) return false;
    }
    bool pbss = dmg && (bss->caps & 0x3) == 0x2;
    if (s->pbss == 0 && pbss) return false;
    if (s->pbss == 1 && !pbss) return false;
    return true;
}

// Every basic rate of the BSS must be one the radio's mode for its channel can do.
bool rates_fit(wpa_iface *iface, const wpa_bss *bss) {
    // A driver that reports no modes at all gives nothing to check against.
    if (iface->hw_modes == nullptr || iface->num_hw_modes == 0) return true;
    const hw_mode_info *mode = nullptr;
    for (unsigned int m = 0; m < iface->num_hw_modes; m++) {
        const hw_mode_info *cand = &iface->hw_modes[m];
        bool has = false;
        for (int c = 0; c < cand->num_channels && !has; c++)
            has = cand->channels[c].freq == bss->freq;
        if (!has) continue;
        // The first mode that lists the BSS channel is used, unless a later HW_MODE_IEEE80211G
        // mode also lists it.
        if (mode == nullptr || cand->mode == HW_MODE_IEEE80211G) mode = cand;
    }
    // No mode lists the BSS frequency, so the BSS is rejected.
    if (mode == nullptr) return false;
    // Both rate elements, IDs 1 and 50, are checked.
    for (uint8_t id : {uint8_t(1), uint8_t(50)}) {
        const uint8_t *ie = wpa_bss_get_ie(bss, id);
        for (int i = 0; ie && i < ie[1]; i++) {
            uint8_t r = ie[2 + i];
            // Only bytes with the top bit set are checked; the others are skipped.
            if (!(r & 0x80)) continue;
            // mode->rates holds five times the element's units: byte 0x8c gives v = 12, which must
            // match 60.
            int v = r & 0x7f;
            // The values 127 and 126 are membership selectors rather than rates; they require HT
            // or VHT capability in the mode.
            if (v == 127) {
                if (!mode->ht_capab) return false;
                continue;
            }
            if (v == 126) {
                if (!mode->vht_capab) return false;
                continue;
            }
            bool ok = false;
            for (int k = 0; k < mode->num_rates && !ok; k++)
                ok = mode->rates[k] == v * 5;
            if (!ok) return false;
        }
    }
    return true;
}

// The list ends at a zero entry; a null list holds nothing.
bool freq_listed(const int *list, int freq) {
    for (const int *f = list; f && *f; f++)
        if (*f == freq) return true;
    return false;
}

} // namespace

// ------------------------------------------------------------------ blacklist

wpa_blacklist *wpa_blacklist_get(wpa_iface *iface, const uint8_t *bssid) {
    // A linear search by BSSID; a null interface or address finds nothing.
    if (iface == nullptr || bssid == nullptr) return nullptr;
    for (wpa_blacklist *e = iface->blacklist; e; e = e->next)
        if (same_addr(e->bssid, bssid)) return e;
    return nullptr;
}

// Returns the new count: 1 for a new entry (pushed at the head), or -1 for null input or a failed
// allocation. An existing count saturates at INT_MAX.
int wpa_blacklist_add(wpa_iface *iface, const uint8_t *bssid) {
    if (iface == nullptr || bssid == nullptr) return -1;
    if (wpa_blacklist *e = wpa_blacklist_get(iface, bssid)) {
        if (e->count < INT_MAX) e->count++;
        return e->count;
    }
    auto *e = static_cast<wpa_blacklist *>(calloc(1, sizeof(wpa_blacklist)));
    if (e == nullptr) return -1;
    memcpy(e->bssid, bssid, 6);
    e->count = 1;
    e->next = iface->blacklist;
    iface->blacklist = e;
    return 1;
}

// Unlinks and frees the entry for the address. Returns 0 when found, and -1 when nothing was
// removed.
int wpa_blacklist_del(wpa_iface *iface, const uint8_t *bssid) {
    if (iface == nullptr || bssid == nullptr) return -1;
    for (wpa_blacklist **p = &iface->blacklist; *p; p = &(*p)->next) {
        if (!same_addr((*p)->bssid, bssid)) continue;
        wpa_blacklist *e = *p;
        *p = e->next;
        free(e);
        return 0;
    }
    return -1;
}

// Frees every entry and adds the highest count to extra_blacklist_count, saturating, so the
// failure back-off survives the wipe. For counts 2 and 5 with an extra of 3, the extra becomes 8.
void wpa_blacklist_clear(wpa_iface *iface) {
    int max = 0;
    for (wpa_blacklist *e = iface->blacklist, *next; e; e = next) {
        next = e->next;
        if (e->count > max) max = e->count;
        free(e);
    }
    iface->blacklist = nullptr;
    if (iface->extra_blacklist_count > INT_MAX - max)
        iface->extra_blacklist_count = INT_MAX;
    else
        iface->extra_blacklist_count += max;
}

// Interface teardown: the selection state goes with the interface.
void supp_blacklist_clear(wpa_iface *iface) {
    wpa_blacklist_clear(iface);
    // The re-enable timer carries the interface as its context, so it is cancelled along with the
    // list.
    eloop_cancel_timeout(supplicant_network_reenable_timer, iface, nullptr);
}

// ------------------------------------------------------------------ matching

wpa_network *wpa_scan_res_match(wpa_iface *iface, int, wpa_bss *bss, wpa_network *group,
                                int only_first_ssid) {
    // Checks the BSS itself first, then each network of the group along its pnext chain (or only
    // the first), and returns the first one that accepts the BSS.
    wpa_blacklist *e = wpa_blacklist_get(iface, bss->bssid);
    // With a single usable network, one recorded failure already blocks the AP; with more
    // networks, one failure is tolerated.
    int limit = supplicant_enabled_networks(iface) == 1 ? 0 : 1;
    if (e && e->count > limit) return nullptr;
    // A BSS with an empty SSID, or one on the disallow lists, matches nothing.
    if (bss->ssid_len == 0 || disallowed(iface, bss)) return nullptr;

    const uint8_t *wpa_ie = wpa_bss_get_vendor_ie(bss, WPA_IE_VENDOR_TYPE);
    const uint8_t *rsn_ie = wpa_bss_get_ie(bss, WLAN_EID_RSN);
    const uint8_t *osen_ie = wpa_bss_get_vendor_ie(bss, OSEN_IE_VENDOR_TYPE);
    bool secured = wpa_ie || rsn_ie;

    for (wpa_network *s = group; s; s = only_first_ssid ? nullptr : s->pnext) {
        if (supp_network_disabled(iface, s) || supp_temp_disabled(iface, s) > 0) continue;
        bool wps = s->key_mgmt & WPA_KEY_MGMT_WPS;
        bool has_ssid = s->ssid.data && s->ssid.len;
        // A WPS network never picks an AP that has any blacklist entry.
        if (wps && e) continue;

        // SSIDs are compared when the BSS is secured or the network names an SSID, unless an
        // SSID-less WPS network accepts this BSS as a wildcard.
        bool check_ssid = secured || has_ssid;
        if (wps && !has_ssid && supp_wps_ssid_wildcard_ok(iface, s, bss)) check_ssid = false;
        if (s->bssid_set && !same_addr(s->bssid, bss->bssid)) continue;
        // A network that pins a BSSID but names no SSID matches by BSSID alone.
        bool by_bssid = s->bssid_set && !has_ssid;
        if (check_ssid && !by_bssid &&
            (bss->ssid_len != s->ssid.len ||
             (s->ssid.len && memcmp(bss->ssid, s->ssid.data, s->ssid.len) != 0)))
            continue;

        if (addr_list_match(s->bssid_blacklist, bss->bssid)) continue;
        // A non-empty whitelist admits only the addresses on it.
        if (s->bssid_whitelist.count && !addr_list_match(s->bssid_whitelist, bss->bssid)) continue;

        if (!security_fits(iface, s, bss, wpa_ie, rsn_ie, osen_ie)) continue;
        // An OSEN element counts as a secured BSS for the privacy check.
        if (!privacy_fits(s, bss, secured || osen_ie)) continue;
        if (!type_fits(s, bss)) continue;
        // An empty or missing frequency list allows every channel.
        if (s->freq_list && s->freq_list[0] && !freq_listed(s->freq_list, bss->freq)) continue;
        if (!rates_fit(iface, bss)) continue;

        // A P2P group network needs a P2P element in either the probe response or the beacon.
        if (s->p2p_group && !wpa_bss_get_vendor_ie(bss, P2P_IE_VENDOR_TYPE) &&
            !wpa_bss_get_vendor_ie_beacon(bss, P2P_IE_VENDOR_TYPE))
            continue;
        // A GO device address of all zeros sets no constraint.
        if (!is_zero_ether_addr(s->go_p2p_dev_addr) &&
            !supp_p2p_group_dev_addr_match(bss, s->go_p2p_dev_addr))
            continue;
        return s;
    }
    return nullptr;
}

wpa_bss *supplicant_select_bss(wpa_iface *iface, wpa_network *group, wpa_network **selected_ssid,
                               int only_first_ssid) {
    *selected_ssid = nullptr;
    // Returns the first BSS, in last_scan_res order, that some network of the group accepts, and
    // sets *selected_ssid to that network; otherwise null.
    if (iface->last_scan_res == nullptr) return nullptr;
    for (unsigned int i = 0; i < iface->last_scan_res_used; i++) {
        wpa_bss *bss = iface->last_scan_res[i];
        if (bss == nullptr) continue;
        wpa_network *s = wpa_scan_res_match(iface, static_cast<int>(i), bss, group, only_first_ssid);
        if (s) {
            *selected_ssid = s;
            return bss;
        }
    }
    return nullptr;
}

wpa_bss *supplicant_pick_network(wpa_iface *iface, wpa_network **selected_ssid) {
    if (selected_ssid) *selected_ssid = nullptr;
    if (iface->last_scan_res == nullptr || iface->last_scan_res_used == 0) return nullptr;

    wpa_network *next = iface->next_ssid;
    // A next_ssid no longer in the configuration is ignored. It is cleared in every case, so it
    // steers only one pick.
    if (next && !in_config(iface, next)) next = nullptr;
    iface->next_ssid = nullptr;

    wpa_bss *bss = nullptr;
    wpa_network *ssid = nullptr;
    bool retried_without_blacklist = false;
    for (;;) {
        // Priority groups are tried in index order. Within the group whose priority matches
        // next_ssid, that network alone is tried first.
        for (size_t prio = 0; bss == nullptr && prio < iface->conf->num_prio; prio++) {
            wpa_network *group = iface->conf->pssid[prio];
            if (next && next->priority == group->priority) bss = supplicant_select_bss(iface, next, &ssid, 1);
            if (bss == nullptr) bss = supplicant_select_bss(iface, group, &ssid, 0);
        }
        // Nothing but blacklisted APs: forget the blacklist and take the best anyway. The
        // list is forgotten only when that finds an AP: a list that blocks nothing joinable
        // (say, the other APs of a WPS PIN run are not acceptable yet) still keeps a failed
        // AP out of the next selection.
        if (bss == nullptr && iface->blacklist && !supplicant_tkip_countermeasures(iface) &&
            !retried_without_blacklist) {
            // The list is detached only for this trial selection and then put back, so a trial
            // that finds nothing changes nothing.
            wpa_blacklist *kept = iface->blacklist;
            iface->blacklist = nullptr;
            retried_without_blacklist = true;
            for (size_t prio = 0; bss == nullptr && prio < iface->conf->num_prio; prio++)
                bss = supplicant_select_bss(iface, iface->conf->pssid[prio], &ssid, 0);
            iface->blacklist = kept;
            if (bss == nullptr) break;
            // Clearing moves the highest count into extra_blacklist_count. The selection then runs
            // once more without the list, and the retry flag keeps it from running a third time.
            wpa_blacklist_clear(iface);
            iface->blacklist_cleared++;
            bss = nullptr;
            continue;
        }
        break;
    }
    if (bss == nullptr) return nullptr;
    // A memory-only PSK network with no key yet: the key is requested over the control interface
    // and nothing is selected this time.
    if (ssid->mem_only_psk && !ssid->psk_set && ssid->passphrase == nullptr) {
        supp_send_ctrl_req(iface, ssid, "PSK_PASSPHRASE", "PSK or passphrase");
        return nullptr;
    }
    if (selected_ssid) *selected_ssid = ssid;
    return bss;
}

// ------------------------------------------------------------------ decisions

int supplicant_need_to_roam(wpa_iface *iface, wpa_bss *selected, wpa_network *ssid) {
    // Returns 1 to move to the selected BSS. It never does so when ap_scan is 2 or the driver
    // selects the BSS.
    if (iface->conf->ap_scan == 2 || (iface->drv_flags & WPA_DRIVER_FLAGS_BSS_SELECTION)) return 0;
    // The current BSS is looked up by BSSID and SSID, then by BSSID alone. If it is still unknown,
    // the roam goes ahead.
    wpa_bss *cur = wpa_bss_get(iface, iface->bssid, ssid->ssid.data, ssid->ssid.len);
    if (cur == nullptr) cur = wpa_bss_get_bssid_latest(iface, iface->bssid);
    if (cur == nullptr) return 1;
    if (cur == selected) return 0;
    // The current entry is older than the selected one, so the roam goes ahead.
    if (cur->last_update_idx < selected->last_update_idx) return 1;
    if (ssid->bssid_set && same_addr(ssid->bssid, selected->bssid)) return 1;
    // An estimated throughput more than 5000 higher wins outright.
    if (selected->est_throughput > cur->est_throughput &&
        selected->est_throughput - cur->est_throughput > 5000)
        return 1;

    bool to_5ghz = selected->freq > 4000 && cur->freq < 4000;
    int cur_level = cur->level, sel_level = selected->level;
    int min_diff;
    if (cur_level < 0) {
        // Example for the same band: current -72 and selected -69 give min_diff 4 against a gap of
        // 3, so no roam. When the move is from 2.4 to 5 GHz, min_diff drops to 2 and a gap of 2
        // roams.
        if (cur_level > sel_level + (to_5ghz ? 2 : 0)) return 0;
        if (cur_level < -85) {
            if (to_5ghz) return 1;
            min_diff = 1;
        } else if (cur_level < -80) {
            if (to_5ghz) return 1;
            min_diff = 2;
        } else {
            min_diff = cur_level < -75 ? 3 : cur_level < -70 ? 4 : 5;
            if (to_5ghz) min_diff -= 2;
        }
    } else {
        // Non-negative levels use a fixed margin of 2, and a move to 5 GHz always roams.
        if (to_5ghz) return 1;
        min_diff = 2;
    }
    return abs(cur_level - sel_level) >= min_diff ? 1 : 0;
}

int supplicant_connect(wpa_iface *iface, wpa_bss *bss, wpa_network *ssid) {
    // A push-button overlap is the only case that returns -1.
    if (supp_wps_scan_pbc_overlap(iface, bss, ssid)) {
        wpa_msg_iface(iface, MSG_INFO, "WPS-OVERLAP-DETECTED PBC session overlap");
        supp_wps_pbc_overlap_failure(iface);
        return -1;
    }
    wpa_msg_iface(iface, MSG_DEBUG,
                  "Considering connect request: reassociate: %d  selected: " MACSTR "  bssid: " MACSTR
                  "  pending: " MACSTR "  wpa_state: %s  ssid=%p  current_ssid=%p",
                  iface->reassociate, MAC2STR(bss->bssid), MAC2STR(iface->bssid),
                  MAC2STR(iface->pending_bssid), supplicant_state_txt(iface->wpa_state),
                  static_cast<void *>(ssid), static_cast<void *>(iface->current_ssid));
    // Without reassociate, nothing happens when the BSS is already the current one, or while an
    // attempt is running to the same pending BSSID, or to the same network when no pending BSSID
    // is set.
    if (!iface->reassociate) {
        if (same_addr(bss->bssid, iface->bssid)) return 0;
        if (iface->wpa_state == WPA_AUTHENTICATING || iface->wpa_state == WPA_ASSOCIATING) {
            bool pending = !is_zero_ether_addr(iface->pending_bssid);
            if (pending && same_addr(bss->bssid, iface->pending_bssid)) return 0;
            if (!pending && ssid == iface->current_ssid) return 0;
        }
    }
    wpa_msg_iface(iface, MSG_DEBUG, "Request association with " MACSTR, MAC2STR(bss->bssid));
    supplicant_associate(iface, bss, ssid);
    return 0;
}

namespace {

// When every enabled network is temporarily disabled: the seconds until the first of
// them comes back, else -1.
int all_temp_disabled(wpa_iface *iface) {
    // Returns -1 as soon as one usable network is not waiting, and also when no network is usable.
    // Expired deadlines are cleared along the way by supp_temp_disabled.
    int shortest = -1;
    for (wpa_network *s = iface->conf->ssid; s; s = s->next) {
        if (supp_network_disabled(iface, s)) continue;
        int left = supp_temp_disabled(iface, s);
        if (left <= 0) return -1;
        if (shortest < 0 || left < shortest) shortest = left;
    }
    return shortest;
}

} // namespace

// Returns 1 when association was started, 0 when nothing was done, -1 when the connect failed, and
// 2 when the P2P join fallback took over.
int supp_select_network_from_last_scan(wpa_iface *iface, int new_scan, int) {
    // While the interface runs an access point, scan results choose nothing: starting
    // the network again, or joining a BSS from the results, would end the AP and throw
    // out every station joined with it.
    if (iface->ap_iface != nullptr) return 0;
    int wait = all_temp_disabled(iface);
    if (wait > 0) {
        // Cancelling first keeps a single re-enable timer pending, and it is set for the shortest
        // wait.
        eloop_cancel_timeout(supplicant_network_reenable_timer, iface, nullptr);
        eloop_register_timeout(wait, 0, supplicant_network_reenable_timer, iface, nullptr);
        return 0;
    }
    if (iface->p2p_mgmt) return 0;

    wpa_network *ssid = nullptr;
    wpa_bss *selected = supplicant_pick_network(iface, &ssid);
    if (selected) {
        // When connected to another network without reassociate, the link is dropped (marked as
        // requested here) and then the new BSS is joined.
        if (iface->current_ssid && iface->current_ssid != ssid && iface->wpa_state >= WPA_ASSOCIATED &&
            !iface->reassociate) {
            iface->own_disconnect_req = 1;
            supplicant_deauthenticate(iface, 3);
        } else {
            // On the same network, with no roam needed, the interface stays where it is; only a
            // new scan feeds pre-authentication.
            if (ssid == iface->current_ssid && !supplicant_need_to_roam(iface, selected, ssid)) {
                if (new_scan) supplicant_rsn_preauth_scan_results(iface);
                return 0;
            }
            if (iface->current_ssid && ssid != iface->current_ssid &&
                iface->wpa_state >= WPA_AUTHENTICATING) {
                iface->own_disconnect_req = 1;
                supplicant_deauthenticate(iface, 3);
            }
        }
        if (supplicant_connect(iface, selected, ssid) < 0) return -1;
        if (new_scan) supplicant_rsn_preauth_scan_results(iface);
        return 1;
    }

    // Nothing to join: a network of our own (IBSS, AP, mesh) starts without a BSS.
    for (size_t prio = 0; prio < iface->conf->num_prio; prio++) {
        for (wpa_network *s = iface->conf->pssid[prio]; s; s = s->pnext) {
            if (supp_network_disabled(iface, s)) continue;
            // The first usable network, in priority order, in IBSS, AP or mesh mode is started
            // with no BSS.
            if (s->mode == SUPP_MODE_IBSS || s->mode == SUPP_MODE_AP || s->mode == SUPP_MODE_MESH) {
                supplicant_associate(iface, nullptr, s);
                return 1;
            }
        }
    }

    // Fast association (new_scan 0) never schedules scans.
    if (!new_scan) return 0;
    if (supp_p2p_scan_res_join_fallback(iface)) return 2;
    if (iface->global && iface->global->p2p_group_formation == iface) {
        // Group formation rescans after 0.25 s, and a pending channel list or WPS search after 0.5
        // s. Otherwise a scheduled scan is started; if that fails, a normal scan follows after
        // scan_interval seconds and the network is reported as not found.
        supplicant_req_new_scan(iface, 0, 250000);
    } else if (iface->next_scan_freq_count > 0 || supp_wps_searching(iface)) {
        supplicant_req_new_scan(iface, 0, 500000);
    } else if (supp_sched_scan_start_if_possible(iface) != 0) {
        supplicant_req_new_scan(iface, iface->scan_interval, 0);
        wpa_msg_iface_ctrl(iface, MSG_INFO, "CTRL-EVENT-NETWORK-NOT-FOUND ");
    }
    return 0;
}

int supplicant_fast_associate(wpa_iface *iface) {
    // Returns -1 when there are no results or they are older than 5 s; exactly 5.000000 s still
    // counts. For example, results 5.2 s old give -1. Otherwise selection runs without asking for
    // new scans.
    if (iface->last_scan_res == nullptr) return -1;
    os_reltime now, age;
    os_get_reltime(&now);
    os_reltime_sub(&now, &iface->last_scan, &age);
    if (age.sec < 5 || (age.sec == 5 && age.usec == 0))
        return supp_select_network_from_last_scan(iface, 0, 1);
    return -1;
}

void supplicant_rsn_preauth_scan_results(wpa_iface *iface) {
    rsn_supplicant *sm = supplicant_rsn_sm(iface);
    // Each BSS that carries both an SSID element (ID 0) and an RSN element is offered as a
    // pre-authentication candidate, but only when the begin call returns 0.
    if (sm == nullptr || rsn_preauth_begin_scan_results(sm) != 0) return;
    for (wpa_bss *bss = iface->bss_first; bss; bss = bss->next) {
        const uint8_t *ssid_ie = wpa_bss_get_ie(bss, 0);
        const uint8_t *rsn_ie = wpa_bss_get_ie(bss, WLAN_EID_RSN);
        if (ssid_ie && rsn_ie) rsn_preauth_check_bss(sm, bss->bssid, ssid_ie, rsn_ie);
    }
}
