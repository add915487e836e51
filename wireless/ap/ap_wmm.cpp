// The WMM Parameter element, the WMM Information element check and the admission of
// traffic streams (ADDTS) on the access point.
#include "wireless/ap/ap_wmm.h"

#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_drv_ops.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/driver.h"

#include <cstring>

namespace {

constexpr uint8_t WMM_OUI[3] = {0x00, 0x50, 0xF2};
constexpr uint8_t WMM_OUI_TYPE = 2;
constexpr uint8_t WMM_SUBTYPE_INFO = 0;
constexpr uint8_t WMM_SUBTYPE_PARAM = 1;
constexpr uint8_t WMM_VERSION = 1;
constexpr uint8_t WMM_ACTION_ADDTS_REQ = 0;
constexpr uint8_t WMM_ACTION_ADDTS_RESP = 1;
constexpr uint8_t WMM_STATUS_ADMISSION_ACCEPTED = 0;
constexpr uint8_t WMM_STATUS_INVALID_PARAMETERS = 1;

// Offsets of the TSPEC fields within the whole element (id and length included).
constexpr size_t TS_NOMINAL_MSDU = 11;
constexpr size_t TS_MEAN_DATA_RATE = 39;
constexpr size_t TS_MIN_PHY_RATE = 55;
constexpr size_t TS_SURPLUS_BW = 59;
constexpr size_t TS_MEDIUM_TIME = 61;

uint16_t get_le16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t get_le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void put_le16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

} // namespace

// Writes a vendor element with id 221 and length 24, 26 bytes in all, so the caller needs that
// much room at eid. With WMM off it returns eid unchanged, so callers can chain it without
// checking.
uint8_t *ap_eid_wmm(const ap_bss *bss, uint8_t *eid) {
    if (bss->conf->wmm_enabled <= 0) return eid;
    uint8_t *pos = eid;
    *pos++ = 221;
    *pos++ = 24;
    memcpy(pos, WMM_OUI, 3);
    pos += 3;
    *pos++ = WMM_OUI_TYPE;
    *pos++ = WMM_SUBTYPE_PARAM;
    *pos++ = WMM_VERSION;
    // QoS info byte: the low four bits are the parameter set count, so a count of 17 is announced
    // as 1. The top bit (U-APSD) is set only when both the configuration asks for it and the
    // driver reports AP U-APSD support.
    uint8_t qos = static_cast<uint8_t>(bss->iconf->wmm_param_count & 0x0F);
    if (bss->conf->wmm_uapsd && (bss->iface->drv_flags & WPA_DRIVER_FLAGS_AP_UAPSD)) qos |= 0x80;
    *pos++ = qos;
    *pos++ = 0; // reserved
    // One record per access category, in the order of their index (BE, BK, VI, VO).
    for (int i = 0; i < 4; i++) {
        // Each record is four bytes. The first packs AIFSN into bits 0-3, ACM into bit 4 and the
        // category index into bits 5-6, so i=2 with aifs 2 and no ACM gives 0x42. The second packs
        // cwmin low and cwmax high, so cwmin 2 and cwmax 3 give 0x32.
        const ap_wmm_ac_params &ac = bss->iconf->wmm_ac_params[i];
        *pos++ =
            static_cast<uint8_t>((ac.aifs & 0x0F) | (ac.admission_control_mandatory ? 0x10 : 0) | (i << 5));
        *pos++ = static_cast<uint8_t>((ac.cwmin & 0x0F) | (ac.cwmax & 0x0F) << 4);
        // The TXOP limit is kept only in its low 16 bits and is written little-endian.
        put_le16(pos, static_cast<uint16_t>(ac.txop_limit));
        pos += 2;
    }
    // pos is now eid + 26: 2 header bytes, 3 OUI bytes, type, subtype and version, QoS info, the
    // reserved byte and 4 records of 4 bytes.
    return pos;
}

// The check needs at least 7 bytes so that body[6], the QoS info, can be read. A null body gives
// 0, and the BSS is not consulted.
int ap_eid_wmm_valid(const ap_bss *, const uint8_t *body, size_t len) {
    if (body == nullptr || len < 7) return 0;
    if (memcmp(body, WMM_OUI, 3) != 0 || body[3] != WMM_OUI_TYPE) return 0;
    return body[4] == WMM_SUBTYPE_INFO && body[5] == WMM_VERSION ? 1 : 0;
}

// Rejects a nominal size of 0 and a minimum PHY rate below 1 Mbit/s, because either would make a
// divisor 0. Worked example: nominal 1500, mean rate 1,000,000, minimum PHY rate 6,000,000 and
// surplus 12288 (1.5). Then pps = ceil(125000/1500) = 84 and duration = 12000/6 + 50 = 2050. The
// medium time is 12288*84*2050 >> 18 = 8071.
int ap_wmm_process_tspec(uint8_t *tspec) {
    const uint16_t nominal = get_le16(tspec + TS_NOMINAL_MSDU);
    const uint32_t mean_rate = get_le32(tspec + TS_MEAN_DATA_RATE);
    const uint32_t min_phy = get_le32(tspec + TS_MIN_PHY_RATE);
    const uint16_t surplus = get_le16(tspec + TS_SURPLUS_BW);
    // The surplus allowance is a 3.13 fixed-point factor that must exceed 1.0.
    if (nominal == 0 || min_phy < 1000000 || surplus <= 8192) return WMM_STATUS_INVALID_PARAMETERS;
    const uint64_t pps = ((mean_rate / 8) + nominal - 1) / nominal;
    // The transmit time in microseconds uses the nominal size without bit 15, at the whole-Mbit/s
    // part of the minimum PHY rate, plus 50.
    const uint64_t duration_us = static_cast<uint64_t>(nominal & 0x7FFF) * 8 / (min_phy / 1000000) + 50;
    // 64-bit: the product exceeds 32 bits for large TSPECs; a time that does not fit the
    // 16-bit field is announced as its largest value rather than wrapped.
    const uint64_t medium = (static_cast<uint64_t>(surplus) * pps * duration_us) >> 18;
    put_le16(tspec + TS_MEDIUM_TIME, static_cast<uint16_t>(medium > 0xFFFF ? 0xFFFF : medium));
    // On rejection nothing is written, so the element keeps its medium time exactly as the station
    // sent it.
    return WMM_STATUS_ADMISSION_ACCEPTED;
}

// Frame layout is a 24-byte header, then category, action, dialog token and status, then the
// elements. The sender is address 2, at offset 10. Frames from unknown stations, and from stations
// not both associated and WMM-capable, are dropped before any parsing.
void apd_wmm_action(ap_bss *bss, const uint8_t *frame, size_t len) {
    constexpr size_t HDR = 24;
    if (frame == nullptr || len < HDR + 4) return;
    const uint8_t *sa = frame + 10;
    const ap_station *sta = ap_station_find(bss, sa);
    if (sta == nullptr || (sta->flags & (AP_STA_ASSOC | AP_STA_WMM)) != (AP_STA_ASSOC | AP_STA_WMM)) return;
    ieee80211_elems elems{};
    if (ieee802_11_parse_elems(frame + HDR + 4, len - HDR - 4, &elems) < 0) return;
    // Only a TSPEC body of exactly 61 bytes goes on, so the 63-byte copy below can never read past
    // it.
    if (elems.wmm_tspec == nullptr || elems.wmm_tspec_len != AP_WMM_TSPEC_ELEM_LEN - 2) return;
    if (frame[HDR + 1] != WMM_ACTION_ADDTS_REQ) return;
    uint8_t tspec[AP_WMM_TSPEC_ELEM_LEN];
    // The element is rebuilt with its id and length because the TSPEC field offsets count those
    // two bytes.
    tspec[0] = 221;
    tspec[1] = static_cast<uint8_t>(AP_WMM_TSPEC_ELEM_LEN - 2);
    memcpy(tspec + 2, elems.wmm_tspec, AP_WMM_TSPEC_ELEM_LEN - 2);
    const int status = ap_wmm_process_tspec(tspec);

    // The response is 24 + 4 + 63 = 91 bytes and starts zeroed, so duration and sequence are 0.
    // Address 1 is the station, and addresses 2 and 3 are the BSS's own address.
    uint8_t resp[AP_WMM_ADDTS_RESP_LEN] = {};
    resp[0] = 0xD0; // action frame
    memcpy(resp + 4, sa, 6);
    memcpy(resp + 10, bss->own_addr, 6);
    memcpy(resp + 16, bss->own_addr, 6);
    resp[HDR] = AP_WLAN_ACTION_WMM;
    resp[HDR + 1] = WMM_ACTION_ADDTS_RESP;
    resp[HDR + 2] = frame[HDR + 2]; // dialog token
    resp[HDR + 3] = static_cast<uint8_t>(status);
    memcpy(resp + HDR + 4, tspec, sizeof(tspec));
    // A response is sent for either status. It carries the TSPEC with the computed medium time
    // when the stream is admitted.
    apd_drv_send_mlme(bss, resp, sizeof(resp), 0);
}
