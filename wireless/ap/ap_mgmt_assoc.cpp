// (Re)association requests on the access point: the checks of the request's elements,
// the association identifier, the station's entry in the driver and the response.
#include "wireless/ap/ap_auth_hooks.h"
#include "wireless/ap/ap_beacon.h"
#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_drv_ops.h"
#include "wireless/ap/ap_ext_capab.h"
#include "wireless/ap/ap_hw_features.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/ap/ap_mgmt.h"
#include "wireless/ap/ap_mgmt_internal.h"
#include "wireless/ap/ap_sta_info.h"
#include "wireless/ap/ap_wmm.h"
#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/cipher_text.h"
#include "wireless/core/wpabuf.h"
#include "wireless/wps/wps_attr.h"

#include <cstdlib>
#include <cstring>

namespace {

// Fixed size of the response buffer; `append` drops any element that would not fit in the bytes
// left after what was already written.
constexpr size_t RespBufSize = 1068;
constexpr uint32_t P2pOuiType = 0x506f9a09;
constexpr uint32_t WpsOuiType = 0x0050f204;
// Highest AID `assign_aid` hands out; `bss->sta_aid` is read as a bitmap of 32 AIDs per word up to
// this value.
constexpr int MaxAid = 2007;

enum : uint16_t {
    StatusSuccess = 0,
    StatusUnspecified = 1,
    StatusApUnableToHandleNewSta = 17,
    StatusInvalidIe = 40,
    StatusGroupCipherNotValid = 41,
    StatusPairwiseCipherNotValid = 42,
    StatusAkmpNotValid = 43,
    StatusListenIntervalTooLarge = 51,
    StatusInvalidPmkid = 54,
};

// The SSID as text for the log: unprintable bytes as '_'.
void ssid_text(const uint8_t *ssid, size_t len, char *out) {
    // Writes len + 1 bytes to out, so out needs room for the terminator; the caller passes at most
    // 32 bytes into a 33-byte buffer.
    for (size_t i = 0; i < len; i++)
        out[i] = ssid[i] >= 0x20 && ssid[i] < 0x7f ? static_cast<char>(ssid[i]) : '_';
    out[len] = '\0';
}

// Maps the result of `ap_wpa_validate_element` to a status code: 0 succeeds, 2, 3, 4, 6 and 9 get
// their own codes, and any other value, for example 5, becomes `StatusInvalidIe`.
uint16_t wpa_result_status(int res) {
    switch (res) {
    case 0:
        return StatusSuccess;
    case 2:
        return StatusGroupCipherNotValid;
    case 3:
        return StatusPairwiseCipherNotValid;
    case 4:
        return StatusAkmpNotValid;
    case 6:
        return StatusUnspecified;
    case 9:
        return StatusInvalidPmkid;
    default:
        return StatusInvalidIe;
    }
}

uint16_t check_security(ap_bss *bss, ap_station *sta, const ieee80211_elems &elems) {
    const ap_bss_config *c = bss->conf;
    const uint8_t *wpa_ie = nullptr;
    size_t wpa_ie_len = 0;
    // The element pointers point at the body, so stepping back 2 bytes and adding 2 to the length
    // hands the validator the whole element with its id and length. RSN is tried before WPA when
    // the BSS allows both.
    if ((c->wpa & WPA_PROTO_RSN) && elems.rsn_ie) {
        wpa_ie = elems.rsn_ie - 2;
        wpa_ie_len = elems.rsn_ie_len + 2u;
    } else if ((c->wpa & WPA_PROTO_WPA) && elems.wpa_ie) {
        wpa_ie = elems.wpa_ie - 2;
        wpa_ie_len = elems.wpa_ie_len + 2u;
    }
    // Cleared on every request, so a station that drops WPS on reassociation loses the WPS flags
    // from its last request.
    sta->flags &= ~(AP_STA_WPS | AP_STA_WPS2 | AP_STA_MAYBE_WPS);
    if (c->wps_state) {
        if (elems.wps_ie) {
            sta->flags |= AP_STA_WPS;
            // Reads `sta->wps_ie`, which `check_assoc_ies` sets before calling here; calling this
            // first would test the previous request's element.
            if (sta->wps_ie && wps_ie_has_version2(sta->wps_ie)) sta->flags |= AP_STA_WPS2;
            // With a WPS element the WPA/RSN element is ignored, so the station takes the no-WPA
            // path below even on a WPA BSS.
            wpa_ie = nullptr;
        } else if (wpa_ie == nullptr) {
            sta->flags |= AP_STA_MAYBE_WPS;
        }
    } else if (c->wpa && wpa_ie == nullptr) {
        apd_log(bss, sta->addr, APD_MODULE_IEEE80211, APD_LEVEL_INFO, "No WPA/RSN IE in association request");
        return StatusInvalidIe;
    }
    if (c->wpa && wpa_ie != nullptr) {
        if (ap_wpa_auth_sta_init(bss, sta) < 0) return StatusUnspecified;
        return wpa_result_status(ap_wpa_validate_element(bss, sta, wpa_ie, wpa_ie_len));
    }
    ap_wpa_auth_sta_no_wpa(bss, sta);
    return StatusSuccess;
}

// Parses the request's elements and fills the station's WMM, rates, P2P, WPS, security and RRM
// state in that order. It returns the first failing status; fields set before a failure stay set.
uint16_t check_assoc_ies(ap_bss *bss, ap_station *sta, const uint8_t *ies, size_t ies_len) {
    const ap_bss_config *c = bss->conf;
    ieee80211_elems elems{};
    if (ieee802_11_parse_elems(ies, ies_len, &elems) < 0) {
        apd_log(bss, sta->addr, APD_MODULE_IEEE80211, APD_LEVEL_INFO,
                "Station sent an invalid association request");
        return StatusUnspecified;
    }
    if (elems.ssid == nullptr) return StatusUnspecified;
    // The SSID must match the BSS's byte for byte and in length. The log copy is cut to 32 bytes
    // to fit text.
    if (elems.ssid_len != c->ssid.ssid_len || memcmp(elems.ssid, c->ssid.ssid, elems.ssid_len) != 0) {
        char text[33];
        ssid_text(elems.ssid, elems.ssid_len > 32 ? 32 : elems.ssid_len, text);
        apd_log(bss, sta->addr, APD_MODULE_IEEE80211, APD_LEVEL_INFO,
                "Station tried to associate with unknown SSID '%s'", text);
        return StatusUnspecified;
    }

    // WMM state is reset first so a reassociation without a WMM element does not keep the old QoS
    // info.
    sta->flags &= ~AP_STA_WMM;
    sta->qosinfo = 0;
    if (c->wmm_enabled > 0 && elems.wmm) {
        if (!ap_eid_wmm_valid(bss, elems.wmm, elems.wmm_len)) {
            apd_log(bss, sta->addr, APD_MODULE_WPA, APD_LEVEL_DEBUG,
                    "invalid WMM element in association request");
            return StatusUnspecified;
        }
        sta->flags |= AP_STA_WMM;
        // Byte 6 of the WMM element body is taken as the QoS info, read only after
        // `ap_eid_wmm_valid` accepted the element.
        sta->qosinfo = elems.wmm[6];
    }
    if (elems.ext_capab) sta->ecsa_supported = ap_sta_ext_capab_ecsa(elems.ext_capab, elems.ext_capab_len);

    if (elems.supp_rates == nullptr) {
        apd_log(bss, sta->addr, APD_MODULE_IEEE80211, APD_LEVEL_DEBUG,
                "No supported rates element in AssocReq");
        return StatusUnspecified;
    }
    // Supported and extended rates are stored back to back. For example, 8 + 4 bytes fill the
    // first 12 bytes of `sta->supported_rates`, and a total larger than that array rejects the
    // request.
    const size_t nrates = elems.supp_rates_len + static_cast<size_t>(elems.ext_supp_rates_len);
    if (nrates > sizeof(sta->supported_rates)) {
        apd_log(bss, sta->addr, APD_MODULE_IEEE80211, APD_LEVEL_DEBUG,
                "Invalid supported rates element length %d+%d", elems.supp_rates_len,
                elems.ext_supp_rates_len);
        return StatusUnspecified;
    }
    memcpy(sta->supported_rates, elems.supp_rates, elems.supp_rates_len);
    if (elems.ext_supp_rates)
        memcpy(sta->supported_rates + elems.supp_rates_len, elems.ext_supp_rates, elems.ext_supp_rates_len);
    sta->supported_rates_len = static_cast<int>(nrates);

    // The previous request's buffers are freed before replacing them. The P2P buffer joins every
    // vendor element with the P2P OUI type, and the P2P device address is re-read from it, or
    // zeroed when there is none.
    wpa_buf_free(sta->p2p_ie);
    sta->p2p_ie = elems.p2p ? ieee802_11_vendor_ie_concat(ies, ies_len, P2pOuiType) : nullptr;
    ap_sta_take_p2p_dev_addr(sta);
    wpa_buf_free(sta->wps_ie);
    sta->wps_ie =
        c->wps_state && elems.wps_ie ? ieee802_11_vendor_ie_concat(ies, ies_len, WpsOuiType) : nullptr;

    // Runs after the WPS buffer is set because `check_security` reads `sta->wps_ie`.
    const uint16_t status = check_security(bss, sta, elems);
    if (status != StatusSuccess) return status;

    if (bss->p2p_group) ap_p2p_member_joined(bss, sta);
    ap_copy_sta_supp_op_classes(sta, elems.supp_op_classes, elems.supp_op_classes_len);
    memset(sta->rrm_enabled_capa, 0, sizeof(sta->rrm_enabled_capa));
    // RRM capabilities are kept only with capability bit 0x1000 and an element of at least 5
    // bytes; otherwise they stay zero.
    if ((sta->capability & 0x1000) && elems.rrm_enabled && elems.rrm_enabled_len > 4)
        memcpy(sta->rrm_enabled_capa, elems.rrm_enabled, 5);
    return StatusSuccess;
}

// A station that already has an AID keeps it. Otherwise the lowest free AID is taken: AID n is bit
// (n-1)%32 of word (n-1)/32, so AID 33 is bit 0 of word 1.
uint16_t assign_aid(ap_bss *bss, ap_station *sta) {
    if (sta->aid > 0) return StatusSuccess;
    for (int aid = 1; aid <= MaxAid; aid++) {
        uint32_t &word = bss->sta_aid[(aid - 1) / 32];
        const uint32_t bit = 1u << ((aid - 1) % 32);
        if (!(word & bit)) {
            word |= bit;
            sta->aid = static_cast<uint16_t>(aid);
            return StatusSuccess;
        }
    }
    apd_log(bss, sta->addr, APD_MODULE_IEEE80211, APD_LEVEL_DEBUG, "No room for more AIDs");
    // Every AID from 1 to `MaxAid` is in use.
    return StatusApUnableToHandleNewSta;
}

// Counts the capabilities the station lacks; true when the beacons must be rebuilt.
bool count_capabilities(ap_bss *bss, ap_station *sta) {
    // Each `capab_counted` bit makes sure a station adds to an interface counter once. Beacons
    // need rebuilding only when a counter goes from 0 to 1, and for slot time and preamble only in
    // G mode.
    ap_interface *iface = bss->iface;
    const bool g = iface->current_mode && iface->current_mode->mode == HW_MODE_IEEE80211G;
    bool update = false;
    if (g) {
        bool erp = false;
        // With the basic-rate bit 0x80 masked off, a rate above 22 makes the station ERP. For
        // example, rates 0x82, 0x84, 0x8b, 0x96 mask to 2, 4, 11, 22, so the station is marked
        // `NONERP`.
        for (int i = 0; i < sta->supported_rates_len; i++)
            if ((sta->supported_rates[i] & 0x7f) > 22) erp = true;
        if (!erp) {
            sta->flags |= AP_STA_NONERP;
            if (!(sta->capab_counted & AP_STA_COUNTED_NONERP)) {
                sta->capab_counted |= AP_STA_COUNTED_NONERP;
                if (++iface->num_sta_non_erp == 1) update = true;
            }
        }
    }
    if (!(sta->capability & 0x0400) && !(sta->capab_counted & AP_STA_COUNTED_NO_SHORT_SLOT)) {
        sta->capab_counted |= AP_STA_COUNTED_NO_SHORT_SLOT;
        if (++iface->num_sta_no_short_slot_time == 1 && g) update = true;
    }
    if (!(sta->capability & 0x0020) && !(sta->capab_counted & AP_STA_COUNTED_NO_SHORT_PREAMBLE)) {
        sta->capab_counted |= AP_STA_COUNTED_NO_SHORT_PREAMBLE;
        if (++iface->num_sta_no_short_preamble == 1 && g) update = true;
    }
    if (sta->capability & 0x0020)
        sta->flags |= AP_STA_SHORT_PREAMBLE;
    else
        sta->flags &= ~AP_STA_SHORT_PREAMBLE;
    return update;
}

uint16_t add_to_driver(ap_bss *bss, ap_station *sta) {
    // A station not added while unassociated may have a stale driver entry, so it is removed
    // before adding. One added unassociated is updated in place instead (`p.set`).
    if (!sta->added_unassoc) apd_drv_sta_remove(bss, sta->addr);
    wpa_driver_sta_add_params p{};
    p.addr = sta->addr;
    p.aid = sta->aid;
    p.capability = sta->capability;
    p.supp_rates = sta->supported_rates;
    p.supp_rates_len = static_cast<size_t>(sta->supported_rates_len);
    p.listen_interval = sta->listen_interval;
    // The driver gets the associated flag now, before the response's transmit status sets
    // `AP_STA_ASSOC` in the station itself.
    p.flags = apd_sta_flags_to_drv(sta->flags | AP_STA_ASSOC);
    p.qosinfo = sta->qosinfo;
    p.support_p2p_ps = sta->p2p_ie != nullptr;
    p.set = sta->added_unassoc;
    if (apd_drv_sta_add(bss, &p) < 0) {
        apd_log(bss, sta->addr, APD_MODULE_IEEE80211, APD_LEVEL_NOTICE, "Could not %s STA to kernel driver",
                sta->added_unassoc ? "set" : "add");
        // After a failed update, the unassociated entry is removed so the driver keeps no half-set
        // station.
        if (sta->added_unassoc) {
            apd_drv_sta_remove(bss, sta->addr);
            sta->added_unassoc = 0;
        }
        return StatusApUnableToHandleNewSta;
    }
    sta->added_unassoc = 0;
    return StatusSuccess;
}

// Takes ownership of elem: it is freed whether or not it fitted, and an element longer than the
// bytes left is dropped without error.
uint8_t *append(uint8_t *pos, const uint8_t *end, wpa_buf *elem) {
    if (elem == nullptr) return pos;
    const size_t n = wpa_buf_len(elem);
    if (n <= static_cast<size_t>(end - pos)) {
        memcpy(pos, wpa_buf_head(elem), n);
        pos += n;
    }
    wpa_buf_free(elem);
    return pos;
}

int send_assoc_resp(ap_bss *bss, ap_station *sta, int reassoc, uint16_t status) {
    auto *buf = static_cast<uint8_t *>(calloc(1, RespBufSize));
    if (buf == nullptr) return -1;
    const uint8_t *end = buf + RespBufSize;
    // Frame control 0x0010 or 0x0030 is the (re)association response subtype shifted into place.
    // Destination is the station, and source and BSSID are the BSS.
    ap_mgmt_header(buf, reassoc ? 0x0030 : 0x0010, sta->addr, bss->own_addr, bss->own_addr);
    ap_put_le16(buf + 24, ap_own_capab_info(bss));
    ap_put_le16(buf + 26, status);
    // The top two bits are set over the AID, so AID 5 is sent as 0xC005. Body elements start right
    // after it, at offset 30.
    ap_put_le16(buf + 28, static_cast<uint16_t>(sta->aid | 0xC000));
    // The writers below stay far inside the buffer: rates, extended capabilities and the
    // WMM parameter element take a few hundred bytes at most.
    uint8_t *pos = buf + 30;
    pos = ap_eid_supp_rates(bss, pos);
    pos = ap_eid_ext_supp_rates(bss, pos);
    pos = ap_eid_ext_capab(bss, pos);
    if (sta->flags & AP_STA_WMM) pos = ap_eid_wmm(bss, pos);
    if ((sta->flags & AP_STA_WPS) || ((sta->flags & AP_STA_MAYBE_WPS) && bss->conf->wpa))
        pos = append(pos, end, ap_wps_assoc_resp_elem(bss));
    if (sta->p2p_ie != nullptr) {
        // The P2P element gets 0 on success, 3 when the AP could not take the station (status 17)
        // and 4 for any other failure.
        const int p2p_status = status == StatusSuccess ? 0 : status == StatusApUnableToHandleNewSta ? 3 : 4;
        pos = append(pos, end, ap_p2p_assoc_resp_elem(bss, p2p_status));
    }
    // The configured extra elements are duplicated because `append` frees what it is given.
    if (bss->conf->assocresp_elements) pos = append(pos, end, wpa_buf_dup(bss->conf->assocresp_elements));
    const int ret = apd_drv_send_mlme(bss, buf, static_cast<size_t>(pos - buf), 0);
    free(buf);
    return ret;
}

} // namespace

void ap_sta_take_p2p_dev_addr(ap_station *sta) {
    // Zeroed first, so a station without a P2P element, or with no usable Device Info attribute,
    // ends with an all-zero address.
    memset(sta->p2p_dev_addr, 0, 6);
    if (sta->p2p_ie == nullptr) return;
    const uint8_t *p = wpa_buf_head(sta->p2p_ie);
    size_t left = wpa_buf_len(sta->p2p_ie);
    // Example: an attribute with id 2 and length 2 is skipped as 5 bytes. A following id 13 with
    // length 17 gives its first 6 data bytes. An attribute whose length runs past the buffer ends
    // the walk.
    while (left >= 3) {
        const size_t alen = ap_le16(p + 1);
        if (alen > left - 3) return;
        if (p[0] == 13 && alen >= 6) {
            memcpy(sta->p2p_dev_addr, p + 3, 6);
            return;
        }
        p += 3 + alen;
        left -= 3 + alen;
    }
}

void ap_handle_assoc(ap_bss *bss, const uint8_t *buf, size_t len, int reassoc) {
    const uint8_t *sa = buf + 10;
    const uint16_t capab = ap_le16(buf + 24);
    const uint16_t listen = ap_le16(buf + 26);
    // The source address is the second address of the header. A reassociation request carries a
    // 6-byte current AP address after the capability and listen interval, so its elements start at
    // 34 rather than 28. len is expected to cover these fixed fields.
    const size_t ies_at = reassoc ? 34 : 28;
    const uint8_t *ies = buf + ies_at;
    const size_t ies_len = len - ies_at;
    const uint8_t stype = reassoc ? AP_STYPE_REASSOC_REQ : AP_STYPE_ASSOC_REQ;

    ap_station *sta = ap_station_find(bss, sa);
    // Without prior authentication, no response is sent; the station gets a deauthentication with
    // the class 2 reason instead.
    if (sta == nullptr || !(sta->flags & AP_STA_AUTH)) {
        apd_log(bss, sa, APD_MODULE_IEEE80211, APD_LEVEL_INFO,
                "Station tried to associate before authentication (aid=%d flags=0x%x)", sta ? sta->aid : -1,
                sta ? sta->flags : 0);
        ap_send_reason_frame(bss, 0x00c0, sa, AP_REASON_CLASS2_FRAME_FROM_NONAUTH_STA);
        return;
    }
    // A retransmission of the station's last request of this subtype is dropped so the response is
    // not sent twice.
    if (ap_mgmt_repeated(bss, sta, buf, stype, "association")) return;

    uint16_t status = StatusSuccess;
    // During TKIP countermeasures every request is refused with status 14 before any element is
    // checked.
    if (bss->tkip_countermeasures) {
        status = 14;
    } else if (listen > bss->conf->max_listen_interval) {
        apd_log(bss, sa, APD_MODULE_IEEE80211, APD_LEVEL_DEBUG, "Too large Listen Interval (%d)", listen);
        status = StatusListenIntervalTooLarge;
    } else {
        // Stored before the element checks because `check_assoc_ies` reads the capability for the
        // RRM test.
        sta->capability = capab;
        status = check_assoc_ies(bss, sta, ies, ies_len);
    }
    // An AID is taken only after the elements pass, so refused requests do not use up AIDs.
    if (status == StatusSuccess) status = assign_aid(bss, sta);

    bool in_driver = false;
    if (status == StatusSuccess) {
        sta->capability = capab;
        sta->listen_interval = listen;
        // Beacons are rebuilt only while the interface is enabled, though the counters change
        // either way.
        if (count_capabilities(bss, sta) && bss->iface->state == AP_IFACE_ENABLED) ap_set_beacons(bss->iface);
        apd_log(bss, sa, APD_MODULE_IEEE80211, APD_LEVEL_DEBUG, "association OK (aid %d)", sta->aid);
        // `AP_STA_ASSOC_REQ_OK` is set before the driver add so the station counts as associating
        // from here on; it is cleared if the add fails.
        sta->flags |= AP_STA_ASSOC_REQ_OK;
        status = add_to_driver(bss, sta);
        in_driver = status == StatusSuccess;
        if (!in_driver) sta->flags &= ~AP_STA_ASSOC_REQ_OK;
    }

    // A response is sent for every outcome, with the failure status when one was found.
    const int sent = send_assoc_resp(bss, sta, reassoc, status);
    // Cleans up the driver in two cases: an entry added here whose response could not be sent, or
    // a station added while unassociated whose request failed.
    if ((in_driver && sent < 0) || (status != StatusSuccess && sta->added_unassoc)) {
        apd_drv_sta_remove(bss, sta->addr);
        sta->added_unassoc = 0;
        if (in_driver) sta->flags &= ~AP_STA_ASSOC_REQ_OK;
    }
}
