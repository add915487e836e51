// The Extended Capabilities element the AP announces, a station's Supported Operating
// Classes, and the IPv4 texts of the configuration.
#include "wireless/ap/ap_ext_capab.h"

#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/core/driver.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>

namespace {

// The buffer is sized to the largest body an element's one-byte length can carry, and drv_len is
// capped to it, so a driver capability array of any length is cut at 255 bytes.
constexpr size_t EXT_CAPAB_MAX = 255; // an element's body
// ap_parse_supp_op_classes ends the list of classes at the first byte equal to either delimiter.
constexpr uint8_t OP_CLASS_EXT_DELIMITER = 130;
constexpr uint8_t OP_CLASS_DUPLE_DELIMITER = 0;

} // namespace

// Extended channel switching when the driver can switch channels as AP, the
// fine-timing-measurement roles, then the driver's own bits under its mask; trailing
// zero bytes are dropped, and with nothing left no element is written.
uint8_t *ap_eid_ext_capab(const ap_bss *bss, uint8_t *eid) {
    const ap_interface *iface = bss->iface;
    uint8_t capab[EXT_CAPAB_MAX] = {};
    // The fine-timing-measurement bits sit in byte 8, so either role needs at least 9 body bytes.
    size_t len = bss->conf->ftm_responder || bss->conf->ftm_initiator ? 9 : 0;
    size_t drv_len = 0;
    // The driver's bits count only when both its capability and mask arrays are present.
    if (iface->extended_capa && iface->extended_capa_mask)
        drv_len = iface->extended_capa_len < EXT_CAPAB_MAX ? iface->extended_capa_len : EXT_CAPAB_MAX;
    if (drv_len > len) len = drv_len;
    if (len == 0) return eid;
    // Each masked driver position is cleared first, then the driver's value is ORed in, so the
    // driver can override the AP's own bits. For example, capab[0] = 0x04 with mask 0x04 and
    // driver byte 0x00 gives 0x00.
    if (iface->drv_flags & WPA_DRIVER_FLAGS_AP_CSA) capab[0] |= 0x04;
    if (bss->conf->ftm_responder) capab[8] |= 0x40;
    if (bss->conf->ftm_initiator) capab[8] |= 0x80;
    for (size_t i = 0; i < drv_len; i++) {
        capab[i] &= static_cast<uint8_t>(~iface->extended_capa_mask[i]);
        capab[i] |= iface->extended_capa[i];
    }
    // Trailing zero bytes are dropped. With only the FTM responder role, len stays 9 because
    // capab[8] is 0x40. If the driver cleared every bit, len reaches 0 and nothing is written.
    while (len > 0 && capab[len - 1] == 0)
        len--;
    if (len == 0) return eid;
    eid[0] = 127;
    eid[1] = static_cast<uint8_t>(len);
    memcpy(eid + 2, capab, len);
    return eid + 2 + len;
}

int ap_sta_ext_capab_ecsa(const uint8_t *body, size_t len) {
    return body != nullptr && len >= 1 && (body[0] & 0x04) ? 1 : 0;
}

// With body {81, 81, 83, 130, 80, 81} and len 6: current is 81, i stops at 3, so the classes are
// 81 and 83 (num_classes 2) and the extension is the 3 bytes from 130 on. A body of one byte gives
// num_classes 0.
int ap_parse_supp_op_classes(const uint8_t *body, size_t len, ap_supp_op_classes *out) {
    if (body == nullptr || len == 0 || len > 255 || out == nullptr) return -1;
    *out = {};
    out->current = body[0];
    out->classes = body + 1;
    size_t i = 1;
    while (i < len && body[i] != OP_CLASS_EXT_DELIMITER && body[i] != OP_CLASS_DUPLE_DELIMITER)
        i++;
    out->num_classes = i - 1;
    if (i < len) {
        out->extension = body + i;
        out->extension_len = len - i;
    }
    return 0;
}

int ap_sta_supports_op_class(const ap_station *sta, uint8_t op_class) {
    if (sta->supp_op_classes == nullptr) return 0;
    ap_supp_op_classes c;
    // The stored copy is a length byte followed by the body, as ap_copy_sta_supp_op_classes writes
    // it.
    if (ap_parse_supp_op_classes(sta->supp_op_classes + 1, sta->supp_op_classes[0], &c) < 0) return 0;
    if (c.current == op_class) return 1;
    return memchr(c.classes, op_class, c.num_classes) != nullptr ? 1 : 0;
}

int ap_copy_sta_supp_op_classes(ap_station *sta, const uint8_t *body, size_t len) {
    if (body == nullptr) return 0;
    ap_supp_op_classes c;
    // The body is validated before anything is allocated, so a bad body leaves the old copy in
    // place. The parser also caps len at 255, so it fits the length byte.
    if (ap_parse_supp_op_classes(body, len, &c) < 0) return -1;
    auto *copy = static_cast<uint8_t *>(malloc(1 + len));
    if (copy == nullptr) return -1;
    copy[0] = static_cast<uint8_t>(len);
    memcpy(copy + 1, body, len);
    // The old copy is freed only after the new one is built.
    free(sta->supp_op_classes);
    sta->supp_op_classes = copy;
    return 0;
}

void ap_free_sta_supp_op_classes(ap_station *sta) {
    free(sta->supp_op_classes);
    sta->supp_op_classes = nullptr;
}

int ip_address_from_text(const char *txt, ap_ip_addr *addr) {
    in_addr a{};
    // On any failure addr is left untouched. s_addr is already in network byte order.
    if (txt == nullptr || addr == nullptr || inet_aton(txt, &a) == 0) return -1;
    addr->af = AF_INET;
    addr->v4 = a.s_addr;
    return 0;
}
