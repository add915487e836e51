// The overlapping-BSS list: other access points heard in beacons, newest first, with a
// hash of the BSSID's last byte; the overlapping-legacy-BSS flag follows from it.
#include "wireless/ap/ap_wmm_aplist.h"

#include "wireless/ap/ap_beacon.h"
#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/common/ieee802_11_common.h"

#include <cstdlib>
#include <cstring>

namespace {

// Elements start after the 24-byte header, the 8-byte timestamp, the 2-byte beacon interval and
// the 2-byte capability field.
constexpr size_t BEACON_FIXED = 24 + 12; // header, timestamp, interval, capability

// Takes e out of the age list only, moving newest or oldest when e is at an end. The hash chain is
// left alone, so remove_entry unchains it separately.
void unlink_entry(ap_list *l, ap_list_entry *e) {
    if (e->prev)
        e->prev->next = e->next;
    else
        l->newest = e->next;
    if (e->next)
        e->next->prev = e->prev;
    else
        l->oldest = e->prev;
    e->prev = e->next = nullptr;
}

// On an empty list e becomes both newest and oldest.
void push_newest(ap_list *l, ap_list_entry *e) {
    e->prev = nullptr;
    e->next = l->newest;
    if (l->newest) l->newest->prev = e;
    l->newest = e;
    if (l->oldest == nullptr) l->oldest = e;
}

// e must be in l. It leaves both the age list and its hash bucket, the count drops and e is freed.
void remove_entry(ap_list *l, ap_list_entry *e) {
    unlink_entry(l, e);
    // Walking by pointer-to-pointer unchains a bucket head and an inner entry the same way.
    for (ap_list_entry **p = &l->hash[e->addr[5]]; *p; p = &(*p)->hnext) {
        if (*p == e) {
            *p = e->hnext;
            break;
        }
    }
    l->count--;
    free(e);
}

// An 802.11g AP sees a legacy BSS on its own channel: one that announces non-ERP
// stations, or one that offers no OFDM rate and nothing above 11 Mbit/s.
bool is_olbc(const ap_interface *iface, const ap_list_entry *e) {
    if (iface->current_mode == nullptr || iface->current_mode->mode != HW_MODE_IEEE80211G) return false;
    if (e->channel != iface->conf->channel) return false;
    // ERP bit 0 means the other BSS has non-ERP stations.
    if (e->erp != -1 && (e->erp & 0x01)) return true;
    for (size_t i = 0; i < e->num_rates; i++) {
        // Rates are in 500 kbit/s units with bit 7 as the basic-rate flag. 12 and 18 are 6 and 9
        // Mbit/s OFDM, and 23 or more exceeds 11 Mbit/s. So a rate set of 2, 4, 11, 22 is legacy.
        const int r = e->supported_rates[i] & 0x7f;
        if (r == 12 || r == 18 || r >= 23) return false;
    }
    return true;
}

// Gives 0 for a frequency the helper cannot place.
int freq_to_chan(int freq) {
    uint8_t op_class = 0, chan = 0;
    if (ieee80211_freq_to_channel_ext(static_cast<unsigned int>(freq), 0, 0, &op_class, &chan) ==
        HW_MODE_UNKNOWN)
        return 0;
    return chan;
}

} // namespace

// Looks only in the bucket of addr[5]. With no list allocated yet it finds nothing.
ap_list_entry *ap_list_get(ap_interface *iface, const uint8_t *addr) {
    if (iface->aplist == nullptr) return nullptr;
    for (ap_list_entry *e = iface->aplist->hash[addr[5]]; e; e = e->hnext)
        if (memcmp(e->addr, addr, 6) == 0) return e;
    return nullptr;
}

void ap_list_process_beacon(ap_interface *iface, const uint8_t *frame, size_t len, int freq) {
    // A maximum table size of 0 or less turns the list off. The list itself is allocated at the
    // first beacon that parses.
    if (iface->conf->ap_table_max_size <= 0 || frame == nullptr || len < BEACON_FIXED) return;
    ieee80211_elems elems{};
    if (ieee802_11_parse_elems(frame + BEACON_FIXED, len - BEACON_FIXED, &elems) < 0) return;
    if (iface->aplist == nullptr) {
        iface->aplist = static_cast<ap_list *>(calloc(1, sizeof(ap_list)));
        if (iface->aplist == nullptr) return;
    }
    ap_list *l = iface->aplist;
    // The BSSID is address 3, at offset 16.
    const uint8_t *bssid = frame + 16;
    ap_list_entry *e = ap_list_get(iface, bssid);
    if (e == nullptr) {
        e = static_cast<ap_list_entry *>(calloc(1, sizeof(ap_list_entry)));
        if (e == nullptr) return;
        memcpy(e->addr, bssid, 6);
        push_newest(l, e);
        e->hnext = l->hash[bssid[5]];
        l->hash[bssid[5]] = e;
        l->count++;
        // The maximum is at least 1 here, so the evicted oldest entry is never the one just added.
        if (l->count > iface->conf->ap_table_max_size) remove_entry(l, l->oldest);
    } else if (e != l->newest) {
        // Moving every heard entry to the front keeps the list ordered by last_seen, which
        // ap_list_expire relies on.
        unlink_entry(l, e);
        push_newest(l, e);
    }

    // Supported and extended rates are concatenated, and anything past 32 bytes is dropped.
    size_t n = 0;
    const auto add_rates = [&](const uint8_t *r, size_t rlen) {
        for (size_t i = 0; r && i < rlen && n < sizeof(e->supported_rates); i++)
            e->supported_rates[n++] = r[i];
    };
    add_rates(elems.supp_rates, elems.supp_rates_len);
    add_rates(elems.ext_supp_rates, elems.ext_supp_rates_len);
    e->num_rates = n;
    e->erp = elems.erp_info ? elems.erp_info[0] : -1;
    // The channel comes from DS parameters, else the HT operation primary channel, else the
    // frequency (0 when unknown).
    if (elems.ds_params)
        e->channel = elems.ds_params[0];
    else if (elems.ht_operation)
        e->channel = elems.ht_operation[0];
    else
        e->channel = freq_to_chan(freq);
    e->ht = elems.ht_capabilities != nullptr;
    os_get_reltime(&e->last_seen);

    // This only raises the flag. Clearing it is left to ap_list_expire, and the beacons are
    // rebuilt only on a change.
    if (!iface->olbc && is_olbc(iface, e)) {
        iface->olbc = 1;
        ap_update_beacons(iface);
    }
}

void ap_list_expire(ap_interface *iface) {
    ap_list *l = iface->aplist;
    if (l == nullptr) return;
    os_reltime limit;
    os_get_reltime(&limit);
    limit.sec -= iface->conf->ap_table_expiration_time;
    // Because the list is ordered by last_seen, expiry stops at the first entry young enough to
    // keep.
    while (l->oldest && os_reltime_before(&l->oldest->last_seen, &limit))
        remove_entry(l, l->oldest);
    if (!iface->olbc) return;
    // The flag is cleared and the beacons rebuilt only when no remaining entry is still an
    // overlapping legacy BSS.
    for (ap_list_entry *e = l->newest; e; e = e->next)
        if (is_olbc(iface, e)) return;
    iface->olbc = 0;
    ap_update_beacons(iface);
}

// Frees every entry and then the list, leaving iface->aplist null so a later beacon starts a new
// one.
void ap_list_deinit(ap_interface *iface) {
    ap_list *l = iface->aplist;
    if (l == nullptr) return;
    while (l->oldest)
        remove_entry(l, l->oldest);
    free(l);
    iface->aplist = nullptr;
}
