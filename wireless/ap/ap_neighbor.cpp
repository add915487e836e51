// The neighbour database of a BSS and its own neighbour report.
#include "wireless/ap/ap_neighbor.h"

#include "wireless/ap/ap_beacon.h"
#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/driver.h"
#include "wireless/core/wpabuf.h"

#include <cstdlib>
#include <cstring>

namespace {

// Treats `bss->nr_db` as the list head by reference, so assigning through it updates the BSS
// itself.
ap_neighbour_entry *&head(ap_bss *bss) {
    return reinterpret_cast<ap_neighbour_entry *&>(bss->nr_db);
}

void free_entry(ap_neighbour_entry *e) {
    wpa_buf_free(e->nr);
    wpa_buf_free(e->lci);
    wpa_buf_free(e->civic);
    free(e);
}

bool same(const ap_neighbour_entry *e, const uint8_t *bssid, const uint8_t *ssid, size_t ssid_len) {
    if (memcmp(e->bssid, bssid, 6) != 0) return false;
    // A null SSID matches any entry with that BSSID; otherwise length and bytes must both match.
    return ssid == nullptr || (e->ssid_len == ssid_len && memcmp(e->ssid, ssid, ssid_len) == 0);
}

} // namespace

ap_neighbour_entry *ap_neighbour_get(ap_bss *bss, const uint8_t *bssid, const uint8_t *ssid,
                                     size_t ssid_len) {
    for (ap_neighbour_entry *e = head(bss); e; e = e->next)
        if (same(e, bssid, ssid, ssid_len)) return e;
    return nullptr;
}

int ap_neighbour_remove(ap_bss *bss, const uint8_t *bssid, const uint8_t *ssid, size_t ssid_len) {
    // Walking pointers to links lets the head and inner entries be unlinked the same way. Only the
    // first match is removed.
    for (ap_neighbour_entry **p = &head(bss); *p; p = &(*p)->next) {
        if (same(*p, bssid, ssid, ssid_len)) {
            ap_neighbour_entry *e = *p;
            *p = e->next;
            free_entry(e);
            return 0;
        }
    }
    return -1;
}

void ap_neighbour_free_all(ap_bss *bss) {
    while (ap_neighbour_entry *e = head(bss)) {
        head(bss) = e->next;
        free_entry(e);
    }
}

int ap_neighbour_set(ap_bss *bss, const uint8_t *bssid, const uint8_t *ssid, size_t ssid_len,
                     const wpa_buf *nr, const wpa_buf *lci, const wpa_buf *civic) {
    // An SSID is required here even though lookups accept none, and it may be at most 32 bytes.
    if (bssid == nullptr || ssid == nullptr || ssid_len > 32) return -1;
    ap_neighbour_entry *e = ap_neighbour_get(bss, bssid, ssid, ssid_len);
    if (e == nullptr) {
        e = static_cast<ap_neighbour_entry *>(calloc(1, sizeof(ap_neighbour_entry)));
        if (e == nullptr) return -1;
        memcpy(e->bssid, bssid, 6);
        memcpy(e->ssid, ssid, ssid_len);
        e->ssid_len = ssid_len;
        // New entries go to the front, so `ap_neighbour_get` finds the newest first.
        e->next = head(bss);
        head(bss) = e;
    } else {
        wpa_buf_free(e->nr);
        wpa_buf_free(e->lci);
        wpa_buf_free(e->civic);
        // An existing entry loses its old buffers. LCI and civic not passed this time stay empty,
        // and the LCI date changes only when an LCI is given.
        e->nr = e->lci = e->civic = nullptr;
    }
    e->nr = nr ? wpa_buf_dup(nr) : nullptr;
    if (lci) {
        e->lci = wpa_buf_dup(lci);
        os_get_reltime(&e->lci_date);
    }
    if (civic) e->civic = wpa_buf_dup(civic);
    // A missing report or a failed copy removes the whole entry, even one that existed before the
    // call. Passing nr as null therefore always returns -1.
    if (e->nr == nullptr || (lci && e->lci == nullptr) || (civic && e->civic == nullptr)) {
        ap_neighbour_remove(bss, bssid, ssid, ssid_len);
        return -1;
    }
    return 0;
}

// An 18-byte report: BSSID, BSSID information, operating class, channel, PHY type and a
// wide-bandwidth channel sub-element.
int ap_neighbour_set_own_report(ap_bss *bss) {
    // Without bit 0x02 in the first radio measurement byte no own report is built, and 0 is
    // returned.
    if (!(bss->conf->radio_measurements[0] & 0x02)) return 0;
    const ap_config *conf = bss->iconf;
    const ap_interface *iface = bss->iface;
    const int ht = conf->ieee80211n ? 1 : 0, vht = conf->ieee80211ac ? 1 : 0;
    uint32_t info = 0x8f; // reachable, security, key scope, radio measurement
    const uint16_t capab = ap_own_capab_info(bss);
    if (capab & 0x0100) info |= 0x10;
    if (bss->conf->wmm_enabled > 0) {
        info |= 0x20;
        if (bss->conf->wmm_uapsd && (iface->drv_flags & WPA_DRIVER_FLAGS_AP_UAPSD)) info |= 0x40;
    }
    // HT adds 0x900, and VHT with HT adds 0x1900.
    if (ht) info |= vht ? 0x1900 : 0x900;
    uint8_t width = 0, seg0 = 0, seg1 = 0;
    // Width code is 2, 3 or 4 for VHT 80, 160 and 80+80 MHz, 1 with a secondary channel, else 0.
    // The segment indices are taken from the VHT fields even with HT only.
    if (ht || vht) {
        if (vht && conf->vht_oper_chwidth == VHT_CHANWIDTH_80MHZ)
            width = 2;
        else if (vht && conf->vht_oper_chwidth == VHT_CHANWIDTH_160MHZ)
            width = 3;
        else if (vht && conf->vht_oper_chwidth == VHT_CHANWIDTH_80P80MHZ)
            width = 4;
        else if (conf->secondary_channel)
            width = 1;
        seg0 = static_cast<uint8_t>(conf->vht_oper_centr_freq_seg0_idx);
        seg1 = static_cast<uint8_t>(conf->vht_oper_centr_freq_seg1_idx);
    }
    uint8_t op_class = 0, channel = 0;
    ieee80211_freq_to_channel_ext(static_cast<unsigned int>(iface->freq), conf->secondary_channel,
                                  vht ? conf->vht_oper_chwidth : 0, &op_class, &channel);
    wpa_buf *nr = wpa_buf_alloc(18);
    if (nr == nullptr) return -1;
    wpa_buf_put_data(nr, bss->own_addr, 6);
    // The 4-byte information field goes out low byte first, so 0x19af is written as af 19 00 00.
    for (int i = 0; i < 4; i++)
        wpa_buf_put_u8(nr, static_cast<uint8_t>(info >> (8 * i)));
    wpa_buf_put_u8(nr, op_class);
    wpa_buf_put_u8(nr, channel);
    wpa_buf_put_u8(nr, static_cast<uint8_t>(ieee80211_get_phy_type(iface->freq, ht, vht)));
    // Header bytes 6 and 3 precede the width and the two segment indices, making 6+4+1+1+1+5 = 18
    // bytes in all.
    const uint8_t wide[5] = {6, 3, width, seg0, seg1};
    wpa_buf_put_data(nr, wide, sizeof(wide));
    const int ret = ap_neighbour_set(bss, bss->own_addr, bss->conf->ssid.ssid, bss->conf->ssid.ssid_len, nr,
                                     conf->lci, conf->civic);
    // `ap_neighbour_set` keeps its own copy, so the local buffer is freed either way.
    wpa_buf_free(nr);
    return ret;
}
