/*
 * Keeps each interface's cache of BSS entries built from driver scan results. Every entry sits on
 * two doubly linked lists of the interface: the update list, where an entry moves to the tail
 * whenever a scan result refreshes it, so the head is the least recently refreshed entry, and the
 * id list, kept in creation order. A scan pass calls wpa_bss_update_start, then
 * wpa_bss_update_scan_res for each result, then wpa_bss_update_end, which counts misses for
 * entries the pass did not refresh and drops those that reach the configured count. Every removal
 * outside teardown goes through wpa_bss_remove, which also clears the entry from last_scan_res and
 * current_bss. Stored elements hold the probe-response block followed by the beacon block.
 */
#include "wireless/core/bss.h"

#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/association.h"
#include "wireless/core/config.h"
#include "wireless/core/network_select.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/core/wpabuf.h"
#include "wireless/core/wps_station.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Starting capacity of last_scan_res; each growth doubles it.
constexpr unsigned int LastScanInitial = 32;
// Growth stops once doubling would reach this size: from 32 the capacity runs 64, 128 and so on up
// to 1 << 29, after which further entries of a pass are not recorded.
constexpr unsigned int LastScanLimit = 1u << 30;

// Appends to the update list's tail; on an empty list the entry also becomes the head. The tail is
// always the most recently refreshed entry.
void link_tail(wpa_iface *iface, wpa_bss *bss) {
    bss->next = nullptr;
    bss->prev = iface->bss_last;
    if (iface->bss_last)
        iface->bss_last->next = bss;
    else
        iface->bss_first = bss;
    iface->bss_last = bss;
}

// Each assignment picks the neighbour's link or, at an end, the interface's head or tail pointer,
// so removing the only entry leaves both null; the entry's own links are cleared afterwards.
void unlink_update(wpa_iface *iface, wpa_bss *bss) {
    (bss->prev ? bss->prev->next : iface->bss_first) = bss->next;
    (bss->next ? bss->next->prev : iface->bss_last) = bss->prev;
    bss->prev = bss->next = nullptr;
}

// Same as link_tail for the id list, which only ever grows at its tail, so it stays in creation
// order.
void link_id_tail(wpa_iface *iface, wpa_bss *bss) {
    bss->id_next = nullptr;
    bss->id_prev = iface->bss_id_last;
    if (iface->bss_id_last)
        iface->bss_id_last->id_next = bss;
    else
        iface->bss_id_first = bss;
    iface->bss_id_last = bss;
}

// Id-list counterpart of unlink_update.
void unlink_id(wpa_iface *iface, wpa_bss *bss) {
    (bss->id_prev ? bss->id_prev->id_next : iface->bss_id_first) = bss->id_next;
    (bss->id_next ? bss->id_next->id_prev : iface->bss_id_last) = bss->id_prev;
    bss->id_prev = bss->id_next = nullptr;
}

// Copies the result's measured values; the entry's links, id, SSID and elements are left alone.
void copy_values(wpa_bss *bss, const wpa_scan_res *res, const os_reltime *fetch_time) {
    bss->flags = res->flags;
    memcpy(bss->bssid, res->bssid, 6);
    bss->freq = res->freq;
    bss->beacon_int = res->beacon_int;
    bss->caps = res->caps;
    bss->qual = res->qual;
    bss->noise = res->noise;
    bss->level = res->level;
    bss->tsf = res->tsf;
    bss->est_throughput = res->est_throughput;
    bss->snr = res->snr;
    // last_update is the reception time, not the fetch time: fetched at 100.000 s with an age of
    // 1500 ms it becomes 98.500 s.
    bss->last_update = *fetch_time;
    os_reltime_sub_ms(&bss->last_update, res->age);
}

// The beacon block starts right after the ie_len bytes of the probe-response block, so both blocks
// are searched.
bool res_has_p2p(const wpa_scan_res *res) {
    const uint8_t *ies = wpa_scan_res_ies(res);
    return wpa_ies_find_vendor(ies, res->ie_len, P2P_IE_VENDOR_TYPE) ||
           wpa_ies_find_vendor(ies + res->ie_len, res->beacon_ie_len, P2P_IE_VENDOR_TYPE);
}

bool bss_has_p2p(const wpa_bss *bss) {
    return wpa_bss_get_vendor_ie(bss, P2P_IE_VENDOR_TYPE) ||
           wpa_bss_get_vendor_ie_beacon(bss, P2P_IE_VENDOR_TYPE);
}

// Only configured networks with a non-empty SSID count; a network without an SSID matches no
// entry.
bool known_ssid(wpa_iface *iface, const wpa_bss *bss) {
    for (wpa_network *s = iface->conf->ssid; s; s = s->next)
        if (s->ssid.data && s->ssid.len && s->ssid.len == bss->ssid_len &&
            memcmp(s->ssid.data, bss->ssid, bss->ssid_len) == 0)
            return true;
    return false;
}

// Interfaces flagged p2p_mgmt send no events; others report the entry id and BSSID, e.g.
// "CTRL-EVENT-BSS-ADDED 5 02:00:00:00:00:01".
void emit(wpa_iface *iface, const char *what, const wpa_bss *bss) {
    if (iface->p2p_mgmt) return;
    const uint8_t *b = bss->bssid;
    wpa_msg_iface_ctrl(iface, MSG_INFO, "CTRL-EVENT-BSS-%s %u %02x:%02x:%02x:%02x:%02x:%02x", what, bss->id,
                       b[0], b[1], b[2], b[3], b[4], b[5]);
}

// Walks from the update list's head, so the least recently refreshed removable entry goes first;
// returns whether one was removed.
bool remove_oldest_unknown(wpa_iface *iface) {
    for (wpa_bss *bss = iface->bss_first; bss; bss = bss->next) {
        // An AP that a WPS network could run with stays as well.
        if (wpa_bss_in_use(iface, bss) || known_ssid(iface, bss) || supp_wps_bss_keep(iface, bss)) continue;
        wpa_bss_remove(iface, bss, "wpa_bss_remove_oldest_unknown");
        return true;
    }
    return false;
}

// Fallback when every entry is in use, configured or kept for WPS: the oldest entry not in use
// goes regardless of its SSID.
bool remove_oldest(wpa_iface *iface) {
    for (wpa_bss *bss = iface->bss_first; bss; bss = bss->next) {
        if (wpa_bss_in_use(iface, bss)) continue;
        wpa_bss_remove(iface, bss, "wpa_bss_remove_oldest");
        return true;
    }
    return false;
}

// Records the entry once per pass; a duplicate is skipped. When the array is full it doubles; a
// refused size or a failed realloc leaves the array as it was and the entry unrecorded.
void add_last_scan(wpa_iface *iface, wpa_bss *bss) {
    for (unsigned int i = 0; i < iface->last_scan_res_used; i++)
        if (iface->last_scan_res[i] == bss) return;
    if (iface->last_scan_res_used == iface->last_scan_res_size) {
        unsigned int size = iface->last_scan_res_size ? iface->last_scan_res_size * 2 : LastScanInitial;
        if (size >= LastScanLimit) return;
        auto *n = static_cast<wpa_bss **>(realloc(iface->last_scan_res, size * sizeof(wpa_bss *)));
        if (n == nullptr) return;
        iface->last_scan_res = n;
        iface->last_scan_res_size = size;
    }
    iface->last_scan_res[iface->last_scan_res_used++] = bss;
}

// Stores the result's elements; a block that cannot grow keeps the old elements and lengths.
void store_ies(wpa_bss *bss, const wpa_scan_res *res) {
    size_t len = res->ie_len + res->beacon_ie_len;
    // The block only grows: a smaller result reuses the larger block, e.g. 200 new bytes are
    // copied into an old 300-byte block. A zero length still asks for one byte so ies stays
    // non-null.
    if (len > bss->ie_len + bss->beacon_ie_len || bss->ies == nullptr) {
        auto *n = static_cast<uint8_t *>(realloc(bss->ies, len ? len : 1));
        if (n == nullptr) return;
        bss->ies = n;
    }
    memcpy(bss->ies, wpa_scan_res_ies(res), len);
    bss->ie_len = res->ie_len;
    bss->beacon_ie_len = res->beacon_ie_len;
}

// Succeeds and sets wildcard on the first SSID entry that is null or empty, since such an entry
// covers every SSID; at most SCAN_MAX_SSIDS entries are looked at.
bool ssid_list_has(const wpa_scan_info *info, const wpa_bss *bss, bool *wildcard) {
    *wildcard = false;
    for (size_t i = 0; i < info->num_ssids && i < SCAN_MAX_SSIDS; i++) {
        const wpa_driver_scan_ssid &s = info->ssids[i];
        if (s.ssid == nullptr || s.ssid_len == 0) {
            *wildcard = true;
            return true;
        }
        if (s.ssid_len == bss->ssid_len && memcmp(s.ssid, bss->ssid, s.ssid_len) == 0) return true;
    }
    return false;
}

// Whether the entry lies outside what the scan covered: then missing it says nothing.
bool outside_scan(const wpa_scan_info *info, const wpa_bss *bss) {
    // Without scan info the entry counts as covered. A frequency list, when given, must hold the
    // entry's frequency; an SSID list, when given, must hold its SSID or a wildcard.
    if (info == nullptr) return false;
    if (info->freqs && info->num_freqs) {
        bool found = false;
        for (size_t i = 0; i < info->num_freqs; i++)
            if (info->freqs[i] == bss->freq) found = true;
        if (!found) return true;
    }
    if (info->num_ssids) {
        bool wildcard;
        if (!ssid_list_has(info, bss, &wildcard)) return true;
    }
    return false;
}

} // namespace

// Walks elements as a 2-byte header (id, length) followed by length bytes. An element whose stated
// length runs past len ends the search with null, as does a null block. Example: in 00 03 x y z 01
// ..., looking for id 1 steps pos from 0 to 5.
const uint8_t *wpa_ies_find(const uint8_t *ies, size_t len, uint8_t id) {
    size_t pos = 0;
    while (ies && pos + 2 <= len) {
        size_t elen = ies[pos + 1];
        if (pos + 2 + elen > len) return nullptr;
        if (ies[pos] == id) return ies + pos;
        pos += 2 + elen;
    }
    return nullptr;
}

const uint8_t *wpa_ies_find_vendor(const uint8_t *ies, size_t len, uint32_t vendor_type) {
    size_t pos = 0;
    while (ies && pos + 2 <= len) {
        size_t elen = ies[pos + 1];
        if (pos + 2 + elen > len) return nullptr;
        // A matching vendor element has id 221 and a body of at least 4 bytes whose first 4, read
        // big-endian, equal vendor_type; shorter bodies never match.
        if (ies[pos] == 221 && elen >= 4 && wpa_get_be32(ies + pos + 2) == vendor_type) return ies + pos;
        pos += 2 + elen;
    }
    return nullptr;
}

// Joins the bodies of all matching vendor elements, less their 4-byte type header, into one buffer
// in element order. The first pass sums the sizes and the second copies; both stop at the same
// truncated element. Example: matching elements of length 10 and 6 give 6 + 2 = 8 bytes.
wpa_buf *wpa_ies_vendor_multi(const uint8_t *ies, size_t len, uint32_t vendor_type) {
    size_t total = 0, pos = 0;
    while (ies && pos + 2 <= len) {
        size_t elen = ies[pos + 1];
        if (pos + 2 + elen > len) break;
        if (ies[pos] == 221 && elen >= 4 && wpa_get_be32(ies + pos + 2) == vendor_type) total += elen - 4;
        pos += 2 + elen;
    }
    if (total == 0) {
        // Elements of the type with empty bodies still count as present.
        if (wpa_ies_find_vendor(ies, len, vendor_type) == nullptr) return nullptr;
    }
    // Reached with total 0 only when a matching element exists, which also means ies is non-null
    // for the second pass.
    wpa_buf *buf = wpa_buf_alloc(total);
    if (buf == nullptr) return nullptr;
    pos = 0;
    while (pos + 2 <= len) {
        size_t elen = ies[pos + 1];
        if (pos + 2 + elen > len) break;
        if (ies[pos] == 221 && elen >= 4 && wpa_get_be32(ies + pos + 2) == vendor_type)
            wpa_buf_put_data(buf, ies + pos + 6, elen - 4);
        pos += 2 + elen;
    }
    return buf;
}

// An entry is in use when it is current_bss, or when its BSSID equals the interface's BSSID or
// pending BSSID and, if a current BSS exists, its SSID equals that one's. An all-zero BSSID counts
// only as current_bss.
bool wpa_bss_in_use(wpa_iface *iface, const wpa_bss *bss) {
    if (bss == iface->current_bss) return true;
    if (is_zero_ether_addr(bss->bssid)) return false;
    if (memcmp(bss->bssid, iface->bssid, 6) != 0 && memcmp(bss->bssid, iface->pending_bssid, 6) != 0)
        return false;
    const wpa_bss *cur = iface->current_bss;
    return cur == nullptr ||
           (cur->ssid_len == bss->ssid_len && memcmp(cur->ssid, bss->ssid, bss->ssid_len) == 0);
}

// Without a filter every BSSID passes; otherwise bssid_filter holds bssid_filter_count packed
// 6-byte addresses.
bool wpa_bssid_filter_allows(const wpa_iface *iface, const uint8_t *bssid) {
    if (iface->bssid_filter == nullptr) return true;
    for (size_t i = 0; i < iface->bssid_filter_count; i++)
        if (memcmp(iface->bssid_filter + 6 * i, bssid, 6) == 0) return true;
    return false;
}

// Always succeeds; bss_next_id is not touched, so ids keep counting.
int wpa_bss_init(wpa_iface *iface) {
    iface->bss_first = iface->bss_last = nullptr;
    iface->bss_id_first = iface->bss_id_last = nullptr;
    iface->num_bss = 0;
    return 0;
}

void wpa_bss_deinit(wpa_iface *iface) {
    // Teardown: the entries in use go as well.
    iface->current_bss = nullptr;
    // Frees entries directly instead of through wpa_bss_remove, so teardown sends no REMOVED
    // events and no connect-work notice.
    while (iface->bss_first) {
        wpa_bss *bss = iface->bss_first;
        unlink_update(iface, bss);
        unlink_id(iface, bss);
        free(bss->ies);
        free(bss);
    }
    iface->bss_id_first = iface->bss_id_last = nullptr;
    iface->num_bss = 0;
    // The last-scan array is freed here, not just emptied as at the start of a pass.
    free(iface->last_scan_res);
    iface->last_scan_res = nullptr;
    iface->last_scan_res_used = iface->last_scan_res_size = 0;
}

// The new pass index marks which entries this pass refreshes; the last-scan array keeps its
// storage but is emptied.
void wpa_bss_update_start(wpa_iface *iface) {
    iface->bss_update_idx++;
    iface->last_scan_res_used = 0;
}

void wpa_bss_update_scan_res(wpa_iface *iface, wpa_scan_res *res, const os_reltime *fetch_time) {
    // With ignore_old_scan_res, a result whose reception time (fetch time less its age) precedes
    // scan_trigger_time is dropped.
    if (iface->conf->ignore_old_scan_res) {
        os_reltime update = *fetch_time;
        os_reltime_sub_ms(&update, res->age);
        if (os_reltime_before(&update, &iface->scan_trigger_time)) return;
    }
    const uint8_t *ies = wpa_scan_res_ies(res);
    // A result needs an SSID element (id 0) of at most 32 bytes, or it is ignored.
    const uint8_t *ssid = wpa_ies_find(ies, res->ie_len, 0);
    if (ssid == nullptr || ssid[1] > 32) return;
    // A mesh ID element (id 114) of at most 32 bytes takes the SSID's place as the entry's SSID.
    const uint8_t *mesh = wpa_ies_find(ies, res->ie_len, 114);
    if (mesh && mesh[1] <= 32) ssid = mesh;
    bool p2p = res_has_p2p(res);
    // A P2P result whose SSID is exactly the 7 bytes "DIRECT-" is dropped; longer SSIDs starting
    // that way pass.
    if (p2p && ssid[1] == 7 && memcmp(ssid + 2, "DIRECT-", 7) == 0) return;
    // A P2P group interface looks for its group owner only.
    if (!p2p && iface->p2p_group_interface) return;

    // Entries are keyed by BSSID and SSID together, so one BSSID seen with two SSIDs gives two
    // entries.
    wpa_bss *bss = wpa_bss_get(iface, res->bssid, ssid + 2, ssid[1]);
    if (bss) {
        bss->last_update_idx = iface->bss_update_idx;
        // A refresh resets the miss count that wpa_bss_update_end builds up.
        bss->scan_miss_count = 0;
        copy_values(bss, res, fetch_time);
        // A beacon without the P2P element must not overwrite a peer's elements.
        if (!(bss_has_p2p(bss) && !p2p)) store_ies(bss, res);
        // Moving to the tail keeps the update list in refresh order, which the eviction helpers
        // and wpa_bss_get_bssid walk by.
        unlink_update(iface, bss);
        link_tail(iface, bss);
    } else {
        bss = static_cast<wpa_bss *>(calloc(1, sizeof(wpa_bss)));
        if (bss == nullptr) return;
        size_t len = res->ie_len + res->beacon_ie_len;
        // On any allocation failure nothing is linked or counted and the result is ignored.
        bss->ies = static_cast<uint8_t *>(malloc(len ? len : 1));
        if (bss->ies == nullptr) {
            free(bss);
            return;
        }
        memcpy(bss->ies, ies, len);
        bss->ie_len = res->ie_len;
        bss->beacon_ie_len = res->beacon_ie_len;
        // Ids rise with each new entry and are not reused while the interface lives.
        bss->id = iface->bss_next_id++;
        bss->last_update_idx = iface->bss_update_idx;
        copy_values(bss, res, fetch_time);
        memcpy(bss->ssid, ssid + 2, ssid[1]);
        bss->ssid_len = ssid[1];

        wpa_config *conf = iface->conf;
        // Eviction runs before the new entry is linked, so the new entry is never the one removed.
        // If nothing can be removed the limit is raised to fit: with bss_max_count 200, 200
        // entries and all in use, it becomes 201.
        if (iface->num_bss + 1 > static_cast<unsigned int>(conf->bss_max_count)) {
            if (!remove_oldest_unknown(iface) && !remove_oldest(iface))
                conf->bss_max_count = static_cast<int>(iface->num_bss + 1);
        }
        link_tail(iface, bss);
        link_id_tail(iface, bss);
        iface->num_bss++;
        emit(iface, "ADDED", bss);
    }
    // Refreshed and new entries both join this pass's last-scan list.
    add_last_scan(iface, bss);
}

void wpa_bss_update_end(wpa_iface *iface, const wpa_scan_info *info, int new_scan) {
    // The scan time is recorded on every call, even when no aging follows.
    os_get_reltime(&iface->last_scan);
    // A call that is not a new scan, or an aborted scan, ages nothing.
    if (!new_scan || (info && info->aborted)) return;
    for (wpa_bss *bss = iface->bss_first, *next; bss; bss = next) {
        next = bss->next;
        // Entries in use or outside what the scan covered keep their miss count unchanged.
        if (wpa_bss_in_use(iface, bss) || outside_scan(info, bss)) continue;
        // With bss_expiration_scan_count 2, an entry missing from two covering scans in a row is
        // removed; a refresh in between resets the count.
        if (bss->last_update_idx < iface->bss_update_idx) {
            bss->scan_miss_count++;
            if (bss->scan_miss_count >= static_cast<unsigned int>(iface->conf->bss_expiration_scan_count))
                wpa_bss_remove(iface, bss, "no match in scan");
        }
    }
}

// Notifies connect work first, then removes the entry from last_scan_res keeping the others'
// order, clears current_bss if it pointed here and unlinks both lists; the event reads the id and
// BSSID, so it comes before the frees.
void wpa_bss_remove(wpa_iface *iface, wpa_bss *bss, const char *) {
    supp_connect_work_bss_removed(iface, bss);
    for (unsigned int i = 0; i < iface->last_scan_res_used; i++) {
        if (iface->last_scan_res[i] != bss) continue;
        memmove(&iface->last_scan_res[i], &iface->last_scan_res[i + 1],
                (iface->last_scan_res_used - i - 1) * sizeof(wpa_bss *));
        iface->last_scan_res_used--;
        break;
    }
    if (iface->current_bss == bss) iface->current_bss = nullptr;
    unlink_update(iface, bss);
    unlink_id(iface, bss);
    iface->num_bss--;
    emit(iface, "REMOVED", bss);
    free(bss->ies);
    free(bss);
}

void wpa_bss_flush_by_age(wpa_iface *iface, int age) {
    // A negative age removes nothing. With age 180 at now = 1000 s, entries not in use and last
    // updated before 820 s are removed.
    if (age < 0) return;
    os_reltime now, limit;
    os_get_reltime(&now);
    limit = now;
    limit.sec -= age;
    // Update order is not time order (the update time subtracts each result's own age), so
    // every entry is checked.
    for (wpa_bss *bss = iface->bss_first, *next; bss; bss = next) {
        next = bss->next;
        if (wpa_bss_in_use(iface, bss)) continue;
        if (os_reltime_before(&bss->last_update, &limit)) wpa_bss_remove(iface, bss, "wpa_bss_flush_by_age");
    }
}

void wpa_bss_flush(wpa_iface *iface) {
    // Also asks for the driver's scan cache to be cleared; entries in use stay.
    iface->clear_driver_scan_cache = 1;
    for (wpa_bss *bss = iface->bss_first, *next; bss; bss = next) {
        next = bss->next;
        if (!wpa_bss_in_use(iface, bss)) wpa_bss_remove(iface, bss, "wpa_bss_flush");
    }
}

wpa_bss *wpa_bss_get(wpa_iface *iface, const uint8_t *bssid, const uint8_t *ssid, size_t ssid_len) {
    // A BSSID refused by the filter is never found, even when cached.
    if (!wpa_bssid_filter_allows(iface, bssid)) return nullptr;
    for (wpa_bss *bss = iface->bss_first; bss; bss = bss->next)
        if (memcmp(bss->bssid, bssid, 6) == 0 && bss->ssid_len == ssid_len &&
            memcmp(bss->ssid, ssid, ssid_len) == 0)
            return bss;
    return nullptr;
}

wpa_bss *wpa_bss_get_bssid(wpa_iface *iface, const uint8_t *bssid) {
    if (!wpa_bssid_filter_allows(iface, bssid)) return nullptr;
    // Walks from the tail, so the most recently refreshed entry with that BSSID wins; the SSID is
    // ignored.
    for (wpa_bss *bss = iface->bss_last; bss; bss = bss->prev)
        if (memcmp(bss->bssid, bssid, 6) == 0) return bss;
    return nullptr;
}

// Picks by last_update, which can differ from list order since last_update subtracts each result's
// age.
wpa_bss *wpa_bss_get_bssid_latest(wpa_iface *iface, const uint8_t *bssid) {
    if (!wpa_bssid_filter_allows(iface, bssid)) return nullptr;
    wpa_bss *found = nullptr;
    for (wpa_bss *bss = iface->bss_first; bss; bss = bss->next)
        if (memcmp(bss->bssid, bssid, 6) == 0 &&
            (found == nullptr || os_reltime_before(&found->last_update, &bss->last_update)))
            found = bss;
    return found;
}

// The most recently updated entry whose P2P element names the device address (Device Info,
// else Device ID; the probe-response elements, else the beacon's).
wpa_bss *wpa_bss_get_p2p_dev_addr(wpa_iface *iface, const uint8_t *dev_addr) {
    for (wpa_bss *bss = iface->bss_last; bss; bss = bss->prev)
        if (supp_p2p_group_dev_addr_match(bss, dev_addr)) return bss;
    return nullptr;
}

wpa_bss *wpa_bss_get_id(wpa_iface *iface, unsigned int id) {
    // Walks the id list, which is in creation order.
    for (wpa_bss *bss = iface->bss_id_first; bss; bss = bss->id_next)
        if (bss->id == id) return bss;
    return nullptr;
}

wpa_bss *wpa_bss_get_id_range(wpa_iface *iface, unsigned int first, unsigned int last) {
    // Ids rise along the id list, so this finds the entry with the lowest id in [first, last], or
    // null.
    for (wpa_bss *bss = iface->bss_id_first; bss; bss = bss->id_next)
        if (bss->id >= first && bss->id <= last) return bss;
    return nullptr;
}

const uint8_t *wpa_bss_get_ie(const wpa_bss *bss, uint8_t ie) {
    // Only the probe-response block is searched; the beacon variants search the block after it.
    return wpa_ies_find(bss->ies, bss->ie_len, ie);
}

const uint8_t *wpa_bss_get_vendor_ie(const wpa_bss *bss, uint32_t vendor_type) {
    return wpa_ies_find_vendor(bss->ies, bss->ie_len, vendor_type);
}

const uint8_t *wpa_bss_get_vendor_ie_beacon(const wpa_bss *bss, uint32_t vendor_type) {
    // The beacon block begins ie_len bytes in; a null block stays null, so the search returns
    // null.
    return wpa_ies_find_vendor(bss->ies ? bss->ies + bss->ie_len : nullptr, bss->beacon_ie_len, vendor_type);
}

wpa_buf *wpa_bss_get_vendor_ie_multi(const wpa_bss *bss, uint32_t vendor_type) {
    return wpa_ies_vendor_multi(bss->ies, bss->ie_len, vendor_type);
}

wpa_buf *wpa_bss_get_vendor_ie_multi_beacon(const wpa_bss *bss, uint32_t vendor_type) {
    return wpa_ies_vendor_multi(bss->ies ? bss->ies + bss->ie_len : nullptr, bss->beacon_ie_len, vendor_type);
}

int supplicant_set_bss_expiration_age(wpa_iface *iface, unsigned int age) {
    // Accepts 10 to INT_MAX seconds; the INT_MAX bound keeps the cast to int exact.
    if (age < 10 || age > INT_MAX) {
        wpa_msg_iface(iface, MSG_ERROR, "Invalid bss expiration age %u", age);
        return -1;
    }
    wpa_msg_iface(iface, MSG_DEBUG, "Setting bss expiration age: %d sec", static_cast<int>(age));
    iface->conf->bss_expiration_age = static_cast<int>(age);
    return 0;
}

int supplicant_set_bss_expiration_count(wpa_iface *iface, unsigned int count) {
    // Accepts 1 to INT_MAX; with 1, an entry goes after a single covering scan that misses it.
    if (count == 0 || count > INT_MAX) {
        wpa_msg_iface(iface, MSG_ERROR, "Invalid bss expiration count %u", count);
        return -1;
    }
    wpa_msg_iface(iface, MSG_DEBUG, "Setting bss expiration scan count: %u", count);
    iface->conf->bss_expiration_scan_count = static_cast<int>(count);
    return 0;
}
