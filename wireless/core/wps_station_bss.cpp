// Which scanned APs a WPS run may take, push-button overlap detection, the list of APs
// seen with WPS elements during a run and the report of WPS APs after each scan; the WPS
// element of probe requests, and the BSS entries a full table keeps for a run.
#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/bss.h"
#include "wireless/core/cipher_text.h"
#include "wireless/core/config.h"
#include "wireless/core/connect.h"
#include "wireless/core/os.h"
#include "wireless/core/scan.h"
#include "wireless/core/supplicant.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/core/wpabuf.h"
#include "wireless/core/wps_station.h"
#include "wireless/wps/wps.h"
#include "wireless/wps/wps_attr.h"
#include "wireless/wps/wps_defs.h"

#include <cstdlib>
#include <cstring>

namespace {

// Seconds a PIN run must have been going before an AP whose WPS element does not name this station
// becomes acceptable; it applies only together with more than two scan runs.
constexpr int64_t kPinAnyApAfterSec = 4;

enum class RunKind { None, PushButton, Pin, Registrar };

// A plain substring search over the phase1 bytes, which need no terminator: "x pbc=1 y" matches,
// and any phase1 shorter than five bytes never does.
bool phase1_has_pbc(const wpa_network *ssid) {
    const wpa_text &p = ssid->phase1;
    static const char word[] = "pbc=1";
    if (p.data == nullptr || p.len < sizeof(word) - 1) return false;
    for (size_t i = 0; i + sizeof(word) - 1 <= p.len; i++)
        if (memcmp(p.data + i, word, sizeof(word) - 1) == 0) return true;
    return false;
}

// The identity must equal the whole string exactly, comparing length first, so a longer identity
// that only starts with it does not count.
bool identity_is_registrar(const wpa_network *ssid) {
    static const char id[] = "WFA-SimpleConfig-Registrar-1-0";
    return ssid->identity.len == sizeof(id) - 1 && memcmp(ssid->identity.data, id, sizeof(id) - 1) == 0;
}

// Push button is tested before the registrar identity, so a block with both is treated as push
// button; any other WPS block is a PIN run.
RunKind run_kind(const wpa_network *ssid) {
    if (!(ssid->key_mgmt & WPA_KEY_MGMT_WPS)) return RunKind::None;
    if (phase1_has_pbc(ssid)) return RunKind::PushButton;
    if (identity_is_registrar(ssid)) return RunKind::Registrar;
    return RunKind::Pin;
}

// The joined WPS elements of a BSS (the caller frees them), or null.
wpa_buf *bss_wps(const wpa_bss *bss) {
    return wpa_bss_get_vendor_ie_multi(bss, WPS_IE_VENDOR_TYPE);
}

// Only the whole-second fields are subtracted, so the result can differ from the real elapsed time
// by up to one second.
int64_t seconds_since(const os_reltime &t) {
    os_reltime now;
    os_get_reltime(&now);
    return now.sec - t.sec;
}

} // namespace

// For a PIN run, an AP that names us is taken at once; any other AP with a WPS element needs
// scan_run_count of at least 3 and more than kPinAnyApAfterSec seconds, so at exactly 4 seconds it
// is still refused. A registrar run without a WPS element reports -1, the same as a non-WPS
// network.
int supp_wps_bss_acceptable(wpa_iface *iface, wpa_network *ssid, wpa_bss *bss) {
    const RunKind kind = run_kind(ssid);
    if (kind == RunKind::None) return -1;
    wpa_buf *ie = bss_wps(bss);
    int result;
    if (kind == RunKind::PushButton) {
        result = ie != nullptr && wps_ie_is_pbc_active(ie) ? 1 : 0;
    } else if (kind == RunKind::Pin) {
        if (ie == nullptr)
            result = 0;
        else if (wps_ie_authorizes_addr(ie, iface->own_addr, 1))
            result = 1;
        else // an AP that does not name us yet: only once the run has looked around a while
            result =
                iface->scan_run_count > 2 && seconds_since(iface->wps_pin_start_time) > kPinAnyApAfterSec;
    } else {
        result = ie != nullptr ? 1 : -1;
    }
    wpa_buf_free(ie);
    return result;
}

// Returns 0 when the current AP carries no WPS element at all, so only an AP that advertises WPS
// without naming us counts.
int supp_wps_pin_ap_leaves_us_out(wpa_iface *iface) {
    const wpa_network *ssid = iface->current_ssid;
    if (ssid == nullptr || iface->current_bss == nullptr || run_kind(ssid) != RunKind::Pin) return 0;
    wpa_buf *ie = bss_wps(iface->current_bss);
    const int result = ie != nullptr && !wps_ie_authorizes_addr(ie, iface->own_addr, 1);
    wpa_buf_free(ie);
    return result;
}

// Looser than supp_wps_bss_acceptable: the PIN fallback needs only more than two scan runs, with
// no time check. The last branch applies to every kind, including non-WPS and registrar blocks,
// and accepts a block pinned to this BSSID.
int supp_wps_wildcard_ssid_allowed(wpa_iface *iface, wpa_network *ssid, wpa_bss *bss) {
    const RunKind kind = run_kind(ssid);
    wpa_buf *ie = bss_wps(bss);
    int result = 0;
    if (kind == RunKind::PushButton && ie != nullptr && wps_ie_is_pbc_active(ie))
        result = 1;
    else if (kind == RunKind::Pin &&
             ((ie != nullptr && wps_ie_authorizes_addr(ie, iface->own_addr, 1)) || iface->scan_run_count > 2))
        result = 1;
    else if (ssid->bssid_set && memcmp(ssid->bssid, bss->bssid, 6) == 0)
        result = 1;
    wpa_buf_free(ie);
    return result;
}

// Relies on the AP list that supp_wps_refresh_ap_list keeps. Any other BSSID with push button
// active is an overlap unless it shares this BSS's UUID; when this BSS has no UUID, every other
// push-button AP counts. The first one found is logged and ends the search.
int supp_wps_detect_pbc_overlap(wpa_iface *iface, wpa_bss *bss, wpa_network *ssid) {
    if (ssid == nullptr || bss == nullptr || run_kind(ssid) != RunKind::PushButton) return 0;
    uint8_t uuid[16];
    bool has_uuid = false;
    if (wpa_buf *ie = bss_wps(bss)) {
        if (const uint8_t *u = wps_ie_get_uuid_e(ie)) {
            memcpy(uuid, u, 16);
            has_uuid = true;
        }
        wpa_buf_free(ie);
    }
    for (size_t i = 0; i < iface->num_wps_ap; i++) {
        const wps_ap_entry &ap = iface->wps_ap[i];
        if (!ap.pbc_active || memcmp(ap.bssid, bss->bssid, 6) == 0) continue;
        if (has_uuid && memcmp(ap.uuid, uuid, 16) == 0) continue; // the same registrar on another BSS
        const uint8_t *a = bss->bssid, *b = ap.bssid;
        wpa_msg_iface(iface, MSG_INFO,
                      "WPS: PBC overlap detected: %02x:%02x:%02x:%02x:%02x:%02x and "
                      "%02x:%02x:%02x:%02x:%02x:%02x",
                      a[0], a[1], a[2], a[3], a[4], a[5], b[0], b[1], b[2], b[3], b[4], b[5]);
        return 1;
    }
    return 0;
}

void supp_wps_free_ap_list(wpa_iface *iface) {
    free(iface->wps_ap);
    iface->wps_ap = nullptr;
    iface->num_wps_ap = 0;
}

// For each scan result with a WPS element, an existing entry for that BSSID is updated, and a new
// one is appended by growing the array one slot at a time. Type, push button and UUID are
// rewritten on every scan, while tries and last_attempt_sec survive for known APs and start at
// zero for new ones.
void supp_wps_refresh_ap_list(wpa_iface *iface, wpa_scan_results *res) {
    if (res == nullptr) return;
    for (size_t i = 0; i < res->num; i++) {
        const wpa_scan_res *r = res->res[i];
        wpa_buf *ie = wpa_scan_res_get_vendor_ie_multi(r, WPS_IE_VENDOR_TYPE);
        if (ie == nullptr) continue;
        const int auth = wps_ie_authorizes_addr(ie, iface->own_addr, 1);
        const int type = auth == 2 ? 2 : auth == 1 ? 1 : 0;
        const int pbc = wps_ie_is_pbc_active(ie);
        const uint8_t *uuid = wps_ie_get_uuid_e(ie);
        wps_ap_entry *ap = nullptr;
        for (size_t j = 0; j < iface->num_wps_ap; j++)
            if (memcmp(iface->wps_ap[j].bssid, r->bssid, 6) == 0) ap = &iface->wps_ap[j];
        if (ap != nullptr) {
            // An AP that now selects us gets another chance.
            if (ap->type != type && type > 0) wpa_blacklist_del(iface, r->bssid);
        } else {
            auto *grown = static_cast<wps_ap_entry *>(
                realloc(iface->wps_ap, (iface->num_wps_ap + 1) * sizeof(wps_ap_entry)));
            // On allocation failure the remaining results are skipped, but the entries already in
            // the list stay valid.
            if (grown == nullptr) {
                wpa_buf_free(ie);
                return;
            }
            iface->wps_ap = grown;
            ap = &grown[iface->num_wps_ap++];
            memset(ap, 0, sizeof(*ap));
            memcpy(ap->bssid, r->bssid, 6);
        }
        ap->type = type;
        ap->pbc_active = pbc;
        if (uuid != nullptr)
            memcpy(ap->uuid, uuid, 16);
        else
            memset(ap->uuid, 0, 16);
        wpa_buf_free(ie);
    }
}

void supp_wps_count_ap_attempt(wpa_iface *iface, const uint8_t *bssid) {
    // after_wps is cleared on every call, even when no AP iteration is running or no BSSID is
    // given.
    iface->after_wps = 0;
    if (!iface->wps_ap_iter || bssid == nullptr) return;
    for (size_t i = 0; i < iface->num_wps_ap; i++) {
        wps_ap_entry &ap = iface->wps_ap[i];
        if (memcmp(ap.bssid, bssid, 6) != 0) continue;
        ap.tries++;
        os_reltime now;
        os_get_reltime(&now);
        ap.last_attempt_sec = now.sec;
    }
}

void supp_wps_report_available_aps(wpa_iface *iface) {
    // Each WPS BSS falls into the first category it matches, and one event line names the best
    // category present, in the order push button, authorised, PIN, plain; nothing is sent when no
    // BSS has a WPS element.
    if (iface->disconnected || iface->wpa_state >= WPA_ASSOCIATED) return;
    int pbc = 0, auth = 0, pin = 0, plain = 0;
    for (wpa_bss *bss = iface->bss_id_first; bss; bss = bss->id_next) {
        wpa_buf *ie = bss_wps(bss);
        if (ie == nullptr) continue;
        if (wps_ie_is_pbc_active(ie))
            pbc++;
        else if (wps_ie_authorizes_addr(ie, iface->own_addr, 0))
            auth++;
        else if (wps_ie_is_pin_active(ie))
            pin++;
        else
            plain++;
        wpa_buf_free(ie);
    }
    if (pbc)
        wpa_msg_iface_ctrl(iface, MSG_INFO, "WPS-AP-AVAILABLE-PBC ");
    else if (auth)
        wpa_msg_iface_ctrl(iface, MSG_INFO, "WPS-AP-AVAILABLE-AUTH ");
    else if (pin)
        wpa_msg_iface_ctrl(iface, MSG_INFO, "WPS-AP-AVAILABLE-PIN ");
    else if (plain)
        wpa_msg_iface_ctrl(iface, MSG_INFO, "WPS-AP-AVAILABLE ");
}

wpa_buf *supp_wps_probe_request_ie(wpa_iface *iface, int p2p_enabled) {
    if (iface->wps == nullptr) return nullptr;
    // The request type of the first enabled WPS network; a push-button network anywhere
    // makes it a push-button request.
    bool wps = false, pbc = false;
    // The request type used when no enabled WPS network exists, which is the P2P-only case.
    uint8_t req_type = WPS_REQ_ENROLLEE_INFO;
    for (const wpa_network *s = iface->conf->ssid; s; s = s->next) {
        if (s->disabled || !(s->key_mgmt & WPA_KEY_MGMT_WPS)) continue;
        // Only the first enabled WPS network sets the request type, while every enabled WPS
        // network can switch the request to push button.
        if (!wps) req_type = static_cast<uint8_t>(supp_wps_request_type_of_network(s));
        wps = true;
        if (phase1_has_pbc(s)) pbc = true;
    }
    // Without a WPS network a P2P device still describes itself in its probes.
    if (!wps && !p2p_enabled) return nullptr;
    return wps_make_probe_request_ie(pbc ? DEV_PW_PUSHBUTTON : DEV_PW_DEFAULT, &iface->wps->dev,
                                     iface->wps->uuid, req_type, 0, nullptr);
}

int supp_wps_bss_keep(wpa_iface *iface, const wpa_bss *bss) {
    bool wps_network = false;
    // Disabled blocks count here too, because run_kind does not look at the disabled flag.
    for (const wpa_network *s = iface->conf->ssid; s && !wps_network; s = s->next)
        wps_network = run_kind(s) != RunKind::None;
    // The single-element lookup is a cheap test before the WPS elements are joined.
    if (!wps_network || wpa_bss_get_vendor_ie(bss, WPS_IE_VENDOR_TYPE) == nullptr) return 0;
    wpa_buf *ie = bss_wps(bss);
    if (ie == nullptr) return 0;
    const bool pbc = wps_ie_is_pbc_active(ie) != 0;
    const bool auth = wps_ie_authorizes_addr(ie, iface->own_addr, 1) != 0;
    wpa_buf_free(ie);
    if (!pbc && !auth) return 0;
    // Kept only for a WPS network that could take it: any SSID or this one, and the
    // method the AP offers.
    for (const wpa_network *s = iface->conf->ssid; s; s = s->next) {
        const RunKind kind = run_kind(s);
        if (kind == RunKind::None) continue;
        // A block with an empty SSID matches any AP; otherwise both length and bytes must be
        // equal.
        if (s->ssid.len != 0 &&
            (s->ssid.len != bss->ssid_len || memcmp(s->ssid.data, bss->ssid, bss->ssid_len) != 0))
            continue;
        // A push-button AP is kept only for a push-button block, and an AP that only authorises us
        // is kept for PIN or registrar blocks. For example, a PIN block with an empty SSID keeps
        // an authorising AP, but it does not keep an AP that offers only push button.
        if (pbc ? kind == RunKind::PushButton : kind != RunKind::PushButton) return 1;
    }
    return 0;
}
