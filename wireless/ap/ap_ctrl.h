// Control-interface commands of a running access point that send stations away or work
// on the authenticator PMKSA caches.
#pragma once

#include <cstddef>
#include <cstdint>

struct wpa_iface;

// "ADDR [reason=N] [test=0|1] [tx=0|1]" of "DEAUTHENTICATE " and "DISASSOCIATE ".
struct ap_remove_request {
    uint8_t addr[6];
    int reason; // default 2
    int test;   // -1: no test frame
    int tx;     // 0: remove from the driver without a frame
};

// Reads the request: 0, or -1 for an address that does not parse, text glued to it, or
// an option value that is not a number in its range.
int ap_remove_parse(const char *text, ap_remove_request *req);
// "DEAUTHENTICATE " / "DISASSOCIATE ": 0, or -1 without an AP or for a bad request. A
// known station is marked deauthenticated (disassociated) with the reason; an unknown
// group address (first byte ff) frees every station.
int supp_ap_deauth_command(wpa_iface *iface, const char *text);
int supp_ap_disassoc_command(wpa_iface *iface, const char *text);
// "PMKSA": "---- AP ----\n" and each BSS's authenticator PMKSA list; the length written
// (0 when the header does not fit), -1 without an AP.
int supp_ap_pmksa_list_text(wpa_iface *iface, char *buf, size_t size);
// "PMKSA_FLUSH": empties every BSS's cache; -1 without an AP.
int supp_ap_pmksa_flush(wpa_iface *iface);
