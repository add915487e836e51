// Shared pieces of the AP's management-frame handling.
#pragma once

#include <cstddef>
#include <cstdint>

struct ap_bss;

#define AP_MAC_FMT "%02x:%02x:%02x:%02x:%02x:%02x"
#define AP_MAC_ARG(a) (a)[0], (a)[1], (a)[2], (a)[3], (a)[4], (a)[5]

// Frame control values and subtypes of management frames.
enum : uint16_t {
    AP_FC_RETRY = 0x0800,
    AP_FC_PROTECTED = 0x4000,
};
enum : uint8_t {
    AP_STYPE_ASSOC_REQ = 0,
    AP_STYPE_ASSOC_RESP = 1,
    AP_STYPE_REASSOC_REQ = 2,
    AP_STYPE_REASSOC_RESP = 3,
    AP_STYPE_PROBE_REQ = 4,
    AP_STYPE_BEACON = 8,
    AP_STYPE_DISASSOC = 10,
    AP_STYPE_AUTH = 11,
    AP_STYPE_DEAUTH = 12,
    AP_STYPE_ACTION = 13,
};

inline uint16_t ap_le16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline void ap_put_le16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// The 24-byte header of a frame from the BSS: destination, source = own address, BSSID.
void ap_mgmt_header(uint8_t *buf, uint16_t fc, const uint8_t *da, const uint8_t *own, const uint8_t *bssid);
// A deauthentication or disassociation frame (fc 0xC0 or 0xA0) with the reason to the
// address, sent through the driver.
int ap_send_reason_frame(ap_bss *bss, uint16_t fc, const uint8_t *da, uint16_t reason);
// True (and an AP log line) when the frame repeats the station's last one of this
// subtype; otherwise its sequence control and subtype are stored.
struct ap_station;
bool ap_mgmt_repeated(ap_bss *bss, ap_station *sta, const uint8_t *buf, uint8_t stype, const char *what);

void ap_handle_assoc(ap_bss *bss, const uint8_t *buf, size_t len, int reassoc);
