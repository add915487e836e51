// Small element helpers of the access point's frames: the Extended Capabilities element
// of beacons, probe responses and association responses, a station's Supported
// Operating Classes (checked and kept with the station), and the IPv4 texts of the AP
// configuration.
#pragma once

#include <cstddef>
#include <cstdint>

struct ap_bss;
struct ap_station;

// Writes element 127 at eid when any capability bit is set (room: 2 + 16 bytes) and
// returns the position after what it wrote.
uint8_t *ap_eid_ext_capab(const ap_bss *bss, uint8_t *eid);

// 1 when a station's Extended Capabilities element body announces extended channel
// switching (bit 2 of its first byte).
int ap_sta_ext_capab_ecsa(const uint8_t *body, size_t len);

// A station's Supported Operating Classes element body: the current class, then the list
// of classes up to the 130 delimiter of the extension sequence (or its end), then the
// rest as the extension and duple sequences.
struct ap_supp_op_classes {
    uint8_t current;
    const uint8_t *classes; // into the body
    size_t num_classes;
    const uint8_t *extension; // after the 130 delimiter, or null
    size_t extension_len;
};
// 0 with the fields filled, or -1 when the body is empty or lists no class.
int ap_parse_supp_op_classes(const uint8_t *body, size_t len, ap_supp_op_classes *out);
// 1 when the station named the operating class among its supported ones.
int ap_sta_supports_op_class(const ap_station *sta, uint8_t op_class);

// With a body: replaces the station's stored copy (a length byte and the body; the body
// must be a valid element as above, else the old copy stays and -1 is returned). Without
// a body nothing changes. 0 on success.
int ap_copy_sta_supp_op_classes(ap_station *sta, const uint8_t *body, size_t len);
// Frees the station's copy.
void ap_free_sta_supp_op_classes(ap_station *sta);

// An IPv4 address as the AP configuration keeps it: family 2 and the address in network
// byte order.
struct ap_ip_addr {
    int af;
    uint32_t v4;
};
// Parses a dotted IPv4 text (what inet_aton accepts): 0, or -1 for anything else.
int ip_address_from_text(const char *txt, ap_ip_addr *addr);
