// Radio-measurement action frames the AP receives: measurement reports that answer a
// pending request, and neighbour report requests answered from the neighbour database.
#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_drv_ops.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/ap/ap_neighbor.h"
#include "wireless/core/wpabuf.h"

#include <cstring>

namespace {

// Length of the management frame header; the action body starts right after it.
constexpr size_t HDR = 24;
constexpr uint8_t WLAN_ACTION_RADIO_MEASUREMENT = 5;
constexpr uint8_t RRM_MEASUREMENT_REPORT = 1;
constexpr uint8_t RRM_NEIGHBOR_REPORT_REQUEST = 4;
constexpr uint8_t RRM_NEIGHBOR_REPORT_RESPONSE = 5;
constexpr uint8_t EID_SSID = 0;
constexpr uint8_t EID_MEASURE_REQUEST = 38;
constexpr uint8_t EID_MEASURE_REPORT = 39;
constexpr uint8_t EID_NEIGHBOR_REPORT = 52;
constexpr uint8_t MEASURE_TYPE_LCI = 8;
constexpr uint8_t MEASURE_TYPE_LOCATION_CIVIC = 11;
constexpr uint8_t MEASURE_TYPE_FTM_RANGE = 16;
constexpr uint8_t LCI_MAX_AGE_SUBELEM = 4;
constexpr uint8_t RRM_PENDING_LCI = 0x1, RRM_PENDING_RANGE = 0x2;
// Three bytes of category, action and dialog token, followed by room for up to 2304 bytes of
// neighbour report elements.
constexpr size_t RESPONSE_MAX = 3 + 2304;

// Bit 1 of the first radio-measurement capability byte turns neighbour reports on; while it is
// off, requests get no answer.
bool neighbour_reports_on(const ap_bss *bss) {
    return (bss->conf->radio_measurements[0] & 0x02) != 0;
}

// Walks the elements of [pos, end): fn(id, body, len) for each whole one.
template <typename Fn> void for_each_element(const uint8_t *pos, const uint8_t *end, Fn fn) {
    // A truncated element ends the walk, so fn never reads past end and any trailing bytes are
    // ignored. For example, with 3 bytes left and a length byte of 4, the loop stops.
    while (end - pos >= 2 && static_cast<size_t>(end - pos - 2) >= pos[1]) {
        fn(pos[0], pos + 2, pos[1]);
        pos += 2 + pos[1];
    }
}

// A pending bit is cleared only when the report's type matches and its token equals the token of
// the request that was sent. A report with another token leaves the bit pending.
void handle_report(ap_bss *bss, const uint8_t *pos, const uint8_t *end) {
    for_each_element(pos, end, [bss](uint8_t id, const uint8_t *body, size_t len) {
        // Token, mode, type and at least two bytes of the report itself.
        if (id != EID_MEASURE_REPORT || len < 5) return;
        if (body[2] == MEASURE_TYPE_LCI && (bss->rrm_pending & RRM_PENDING_LCI) &&
            body[0] == bss->rrm_lci_token)
            bss->rrm_pending &= static_cast<uint8_t>(~RRM_PENDING_LCI);
        if (body[2] == MEASURE_TYPE_FTM_RANGE && (bss->rrm_pending & RRM_PENDING_RANGE) &&
            body[0] == bss->rrm_range_token)
            bss->rrm_pending &= static_cast<uint8_t>(~RRM_PENDING_RANGE);
    });
}

// Age of the stored LCI in tenths of a second; false when beyond 65535 s.
bool lci_age(const ap_neighbour_entry *e, uint32_t *tenths) {
    os_reltime now, diff;
    os_get_reltime(&now);
    os_reltime_sub(&now, &e->lci_date, &diff);
    // An age that is negative, or beyond 65535 s, counts as unknown; the LCI is then sent only
    // when any age is allowed. For example, 12 s and 340000 µs give 123 tenths.
    if (diff.sec < 0 || diff.sec > 0xffff) return false;
    *tenths = static_cast<uint32_t>(diff.sec * 10 + diff.usec / 100000);
    return true;
}

// Only entries whose stored SSID equals the requested one byte for byte are included.
void send_neighbour_report(ap_bss *bss, const uint8_t *addr, uint8_t dialog_token, const uint8_t *ssid,
                           size_t ssid_len, int lci_token, uint16_t lci_max_age, int civic_token) {
    wpa_buf *buf = wpa_buf_alloc(RESPONSE_MAX);
    if (buf == nullptr) return;
    wpa_buf_put_u8(buf, WLAN_ACTION_RADIO_MEASUREMENT);
    wpa_buf_put_u8(buf, RRM_NEIGHBOR_REPORT_RESPONSE);
    wpa_buf_put_u8(buf, dialog_token);
    for (auto *e = static_cast<ap_neighbour_entry *>(bss->nr_db); e; e = e->next) {
        if (e->ssid_len != ssid_len || memcmp(e->ssid, ssid, ssid_len) != 0) continue;
        bool send_lci = false;
        // lci_max_age stays 0 unless the request carried a max-age sub-element, so an LCI request
        // without one gets no LCI. A value of 0xffff sends the LCI whatever its age; any other
        // value is compared with the age in tenths.
        if (lci_token >= 0 && lci_max_age != 0 && e->lci) {
            uint32_t age = 0;
            send_lci = lci_max_age == 0xffff || (lci_age(e, &age) && age < lci_max_age);
        }
        const bool send_civic = civic_token >= 0 && e->civic;
        size_t len = wpa_buf_len(e->nr);
        if (send_lci) len += 2 + wpa_buf_len(e->lci);
        if (send_civic) len += 2 + wpa_buf_len(e->civic);
        // The element length field is one byte, so an entry longer than 255 is skipped. Later,
        // smaller entries can still be sent.
        if (len > 255) continue;
        // Once the buffer is full the walk stops, and every remaining entry is left out.
        if (wpa_buf_tailroom(buf) < 2 + len) break;
        wpa_buf_put_u8(buf, EID_NEIGHBOR_REPORT);
        wpa_buf_put_u8(buf, static_cast<uint8_t>(len));
        wpa_buf_put_buf(buf, e->nr);
        // Each measurement report starts with the request's token in place of the stored one.
        const auto put_report = [buf](const wpa_buf *rep, int token) {
            wpa_buf_put_u8(buf, EID_MEASURE_REPORT);
            wpa_buf_put_u8(buf, static_cast<uint8_t>(wpa_buf_len(rep)));
            uint8_t *p = static_cast<uint8_t *>(wpa_buf_put(buf, wpa_buf_len(rep)));
            memcpy(p, wpa_buf_head(rep), wpa_buf_len(rep));
            // An empty stored report gets no token written into it.
            if (wpa_buf_len(rep) > 0) p[0] = static_cast<uint8_t>(token);
        };
        if (send_lci) put_report(e->lci, lci_token);
        if (send_civic) put_report(e->civic, civic_token);
    }
    // The response is sent even when no entry matched, so the station receives a report with no
    // neighbours.
    apd_drv_send_action(bss, static_cast<unsigned int>(bss->iface->freq), 0, addr, wpa_buf_head(buf),
                        wpa_buf_len(buf));
    wpa_buf_free(buf);
}

void handle_neighbour_request(ap_bss *bss, const uint8_t *sa, const uint8_t *body, const uint8_t *end) {
    if (!neighbour_reports_on(bss)) return;
    // body[2] is readable because the caller required at least three bytes after the header.
    const uint8_t dialog_token = body[2];
    // The default is the BSS's own SSID. An SSID element of 1 to 32 bytes overrides it and the
    // last such element wins; an empty SSID element is ignored.
    const uint8_t *ssid = bss->conf->ssid.ssid;
    size_t ssid_len = bss->conf->ssid.ssid_len;
    int lci_token = -1, civic_token = -1;
    uint16_t lci_max_age = 0;
    for_each_element(body + 3, end, [&](uint8_t id, const uint8_t *el, size_t len) {
        if (id == EID_SSID && len >= 1 && len <= 32) {
            ssid = el;
            ssid_len = len;
        }
        if (id != EID_MEASURE_REQUEST || len < 3) return;
        if (el[2] == MEASURE_TYPE_LCI) {
            lci_token = el[0];
            // Sub-elements after token, mode, type and the location subject.
            if (len >= 8) {
                // The sub-elements start at el + 4, after token, mode, type and the location
                // subject byte.
                for_each_element(el + 4, el + len, [&](uint8_t sid, const uint8_t *sb, size_t slen) {
                    if (sid == LCI_MAX_AGE_SUBELEM && slen == 2)
                        lci_max_age = static_cast<uint16_t>(sb[0] | sb[1] << 8);
                });
            }
        } else if (el[2] == MEASURE_TYPE_LOCATION_CIVIC) {
            civic_token = el[0];
        }
    });
    send_neighbour_report(bss, sa, dialog_token, ssid, ssid_len, lci_token, lci_max_age, civic_token);
}

} // namespace

void ap_rrm_clear(ap_bss *bss) {
    ap_neighbour_free_all(bss);
    // Once the pending bits are cleared, later measurement reports no longer match any request.
    bss->rrm_pending = 0;
}

void ap_handle_radio_measurement(ap_bss *bss, const uint8_t *frame, size_t len) {
    // Header, category, action and dialog token at least.
    if (frame == nullptr || len < HDR + 3) return;
    const uint8_t *body = frame + HDR, *end = frame + len;
    if (body[0] != WLAN_ACTION_RADIO_MEASUREMENT) return;
    switch (body[1]) {
    case RRM_MEASUREMENT_REPORT:
        handle_report(bss, body + 3, end);
        break;
    case RRM_NEIGHBOR_REPORT_REQUEST:
        // frame + 10 is the header's second address field, which holds the sender the response
        // goes to.
        handle_neighbour_request(bss, frame + 10, body, end);
        break;
    default:
        break;
    }
}
