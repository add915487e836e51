// The BSS's neighbour database: neighbour reports by BSSID and SSID with their optional
// LCI and civic-location reports, and the AP's own report recorded at set-up; and the
// radio-measurement action frames (neighbour report requests) answered from it.
#pragma once

#include "wireless/core/os.h"

#include <cstddef>
#include <cstdint>

struct ap_bss;
struct wpa_buf;

struct ap_neighbour_entry {
    ap_neighbour_entry *next;
    uint8_t bssid[6];
    uint8_t ssid[32];
    size_t ssid_len;
    wpa_buf *nr;    // neighbour report body
    wpa_buf *lci;   // or null
    wpa_buf *civic; // or null
    os_reltime lci_date;
};

// Replaces or creates the entry of that BSSID and SSID with copies of the buffers (report
// required): 0, or -1 with the entry removed.
int ap_neighbour_set(ap_bss *bss, const uint8_t *bssid, const uint8_t *ssid, size_t ssid_len,
                     const wpa_buf *nr, const wpa_buf *lci, const wpa_buf *civic);
// The entry of the BSSID (and SSID when one is given), or null.
ap_neighbour_entry *ap_neighbour_get(ap_bss *bss, const uint8_t *bssid, const uint8_t *ssid, size_t ssid_len);
// 0, or -1 when there is no such entry.
int ap_neighbour_remove(ap_bss *bss, const uint8_t *bssid, const uint8_t *ssid, size_t ssid_len);
void ap_neighbour_free_all(ap_bss *bss);
// Records the BSS's own neighbour report when its radio-measurement capabilities offer
// neighbour reports: 0, or -1 when it could not be stored.
int ap_neighbour_set_own_report(ap_bss *bss);

// Frees the database and clears the pending measurement requests.
void ap_rrm_clear(ap_bss *bss);
// A radio-measurement action frame (a whole management frame, category 5) from a station.
void ap_handle_radio_measurement(ap_bss *bss, const uint8_t *frame, size_t len);
