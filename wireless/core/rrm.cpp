// Radio measurement towards the associated AP. Neighbor reports are asked for on command
// and answered within a second; the AP's own requests for the station's location (LCI)
// and for a link measurement are answered at once. Every frame goes to the AP on the
// association's channel with the driver's action-frame operation.
#include "wireless/core/rrm.h"

#include "wireless/core/bss.h"
#include "wireless/core/ctrl_scan.h"
#include "wireless/core/driver.h"
#include "wireless/core/eloop.h"
#include "wireless/core/supplicant.h"
#include "wireless/core/text.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/core/wpabuf.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint8_t CategoryRadioMeasurement = 5;
constexpr uint8_t ActionRadioMeasurementReport = 1, ActionLinkMeasurementReport = 3,
                  ActionNeighborReportRequest = 4;
constexpr uint8_t EidSsid = 0, EidTpcReport = 35, EidMeasureRequest = 38, EidMeasureReport = 39,
                  EidRrmEnabledCapabilities = 70;
constexpr uint8_t MeasureTypeLci = 8, MeasureTypeLocationCivic = 11;
constexpr uint8_t LciSubelemMaxAge = 4;
constexpr uint16_t CapabilityRadioMeasurement = 0x1000;
constexpr unsigned int RrmFlagLinkMeasurement = 0x8;

// Sends on the association's frequency with a wait time of 0, using the interface's own address as
// source and its BSSID as the BSSID field. It returns -1 when there is no driver or no
// action-frame operation. The request path turns any negative result into -ECANCELED, while both
// report handlers ignore it.
int send_action(wpa_iface *iface, const uint8_t *dst, const std::vector<uint8_t> &body) {
    if (iface->driver == nullptr || iface->driver->send_action == nullptr) return -1;
    return iface->driver->send_action(iface->drv_priv, static_cast<unsigned int>(iface->assoc_freq), 0, dst,
                                      iface->own_addr, iface->bssid, body.data(), body.size(), 0);
}

// Runs one second after a neighbor report request went out without an answer. The pending callback
// is cleared before it is called with null, so the callback may start a new request at once
// instead of getting -EBUSY.
void neighbor_rep_timeout(void *eloop_ctx, void *) {
    auto *iface = static_cast<wpa_iface *>(eloop_ctx);
    supp_rrm_state &rrm = iface->rrm;
    if (rrm.notify_neighbor_rep == nullptr) return;
    supp_neighbor_rep_cb cb = rrm.notify_neighbor_rep;
    rrm.notify_neighbor_rep = nullptr;
    cb(rrm.neighbor_rep_cb_ctx, nullptr);
}

// Measurement requests from the AP are answered only once the association is complete and it uses
// radio measurement.
bool measuring(const wpa_iface *iface) {
    return iface->wpa_state == WPA_COMPLETED && iface->rrm.rrm_used;
}

// RCPI of a received signal: 255 unknown, 0 below -110 dBm, half-dB steps up to 220.
uint8_t rcpi_of(int signal_dbm) {
    // Worked example: -70 dBm gives 2*(−70+110) = 80, and -111 dBm gives 0. A signal of 0 is read
    // as "no value" and reported as 255; any positive value is capped at 220, the value the
    // formula reaches at 0 dBm.
    if (signal_dbm == 0) return 255;
    if (signal_dbm < -110) return 0;
    if (signal_dbm > 0) return 220;
    return static_cast<uint8_t>(2 * (signal_dbm + 110));
}

// Adapts the core's control-interface handler to the callback type; ctx is the interface that
// ctrl_neighbor_rep_request passes as cb_ctx.
void ctrl_neighbor_rep_cb(void *ctx, const wpa_buf *neighbors) {
    wpa_ctrl_iface_neighbor_rep_cb(static_cast<wpa_iface *>(ctx), neighbors);
}

} // namespace

// The timeout is cancelled first so it cannot fire later. A pending requester is then told "no
// answer" with null, as the timeout would, and the token starts again at 1.
void supp_rrm_reset(wpa_iface *iface) {
    supp_rrm_state &rrm = iface->rrm;
    rrm.rrm_used = 0;
    eloop_cancel_timeout(neighbor_rep_timeout, iface, nullptr);
    if (rrm.notify_neighbor_rep) {
        supp_neighbor_rep_cb cb = rrm.notify_neighbor_rep;
        rrm.notify_neighbor_rep = nullptr;
        cb(rrm.neighbor_rep_cb_ctx, nullptr);
    }
    rrm.next_neighbor_rep_token = 1;
}

// Unlike the reset, a pending callback is dropped without being called, and rrm_used and the token
// are left as they are.
void supp_rrm_deinit(wpa_iface *iface) {
    eloop_cancel_timeout(neighbor_rep_timeout, iface, nullptr);
    iface->rrm.notify_neighbor_rep = nullptr;
}

// Checks run in this order: association, radio-measurement use with this AP, callback present, no
// request pending, SSID length. The first check that fails decides the errno returned.
int supp_rrm_send_neighbor_rep_request(wpa_iface *iface, const uint8_t *ssid, size_t ssid_len, int lci,
                                       int civic, supp_neighbor_rep_cb cb, void *cb_ctx) {
    supp_rrm_state &rrm = iface->rrm;
    if (iface->wpa_state != WPA_COMPLETED || iface->current_ssid == nullptr) return -ENOTCONN;
    if (!rrm.rrm_used || iface->current_bss == nullptr) return -EOPNOTSUPP;
    const uint8_t *caps = wpa_bss_get_ie(iface->current_bss, EidRrmEnabledCapabilities);
    // caps[1] is the element's length byte, so requiring at least 1 keeps caps[2], the first
    // capability octet, inside the element. Bit 0x02 of that octet and the BSS capability bit must
    // both be set.
    if (caps == nullptr || caps[1] < 1 || !(iface->current_bss->caps & CapabilityRadioMeasurement) ||
        !(caps[2] & 0x02))
        return -EOPNOTSUPP;
    if (cb == nullptr) return -EINVAL;
    if (rrm.notify_neighbor_rep != nullptr) return -EBUSY;
    // The SSID length must fit the element's length byte and the 32-octet limit.
    if (ssid_len > 32) return -EINVAL;

    // The dialog token is the current value of next_neighbor_rep_token; the increment further down
    // makes the next request use a new one.
    std::vector<uint8_t> body = {CategoryRadioMeasurement, ActionNeighborReportRequest,
                                 rrm.next_neighbor_rep_token};
    // A null ssid leaves the SSID element out; a non-null ssid with length 0 sends an element of
    // length 0.
    if (ssid != nullptr) {
        body.push_back(EidSsid);
        body.push_back(static_cast<uint8_t>(ssid_len));
        body.insert(body.end(), ssid, ssid + ssid_len);
    }
    if (lci) // LCI of the station, any age
        body.insert(body.end(),
                    {EidMeasureRequest, 8, 1, 0, MeasureTypeLci, 1, LciSubelemMaxAge, 2, 0xff, 0xff});
    if (civic) // civic location of the station, civic type 0, no service interval
        body.insert(body.end(), {EidMeasureRequest, 8, 2, 0, MeasureTypeLocationCivic, 1, 0, 0, 0, 0});
    // The token advances even if sending then fails. It is a uint8_t, so after 255 it wraps to 0.
    // The report check compares against (uint8_t)(next - 1), which still yields 255 when next has
    // wrapped to 0.
    rrm.next_neighbor_rep_token++;
    // On failure, no callback or timeout is registered, so nothing will ever be notified for this
    // request.
    if (send_action(iface, iface->bssid, body) < 0) return -ECANCELED;
    rrm.notify_neighbor_rep = cb;
    rrm.neighbor_rep_cb_ctx = cb_ctx;
    // The callback is stored only after the frame was accepted, and the answer is awaited for one
    // second.
    eloop_register_timeout(1, 0, neighbor_rep_timeout, iface, nullptr);
    return 0;
}

void supp_rrm_process_neighbor_rep(wpa_iface *iface, const uint8_t *report, size_t len) {
    supp_rrm_state &rrm = iface->rrm;
    if (len == 0 || rrm.notify_neighbor_rep == nullptr) return;
    // A report that is empty, unrequested, or carries another token is ignored, and the request
    // stays pending until its timeout.
    if (report[0] != static_cast<uint8_t>(rrm.next_neighbor_rep_token - 1)) return; // not our request's
    eloop_cancel_timeout(neighbor_rep_timeout, iface, nullptr);
    wpa_buf *neighbors = wpa_buf_alloc_copy(report + 1, len - 1);
    supp_neighbor_rep_cb cb = rrm.notify_neighbor_rep;
    // The callback is cleared before it is called so it may issue a new request. The buffer lives
    // only for the duration of the call.
    rrm.notify_neighbor_rep = nullptr;
    if (neighbors != nullptr) cb(rrm.neighbor_rep_cb_ctx, neighbors);
    wpa_buf_free(neighbors);
}

void supp_rrm_handle_radio_measurement_request(wpa_iface *iface, const uint8_t *src, const uint8_t *body,
                                               size_t len) {
    // Only body[0], the dialog token, is read before the element walk. The measurement requests
    // start at offset 3.
    if (!measuring(iface) || len <= 2) return;
    const uint8_t token = body[0];
    std::vector<uint8_t> reports;
    // The dialog token and two bytes of repetitions, then the measurement requests.
    size_t pos = 3;
    while (pos + 2 <= len) {
        const uint8_t id = body[pos], elen = body[pos + 1];
        // An element running past the end of the frame ends the walk; elements that are not
        // measurement requests are skipped.
        if (pos + 2 + elen > len) break;
        const uint8_t *e = body + pos + 2;
        pos += 2 + elen;
        if (id != EidMeasureRequest) continue;
        // A measurement request of 2 bytes or less stops the whole walk, not just this element.
        if (elen <= 2) break;
        // Token, mode, type; LCI requests then name the location subject.
        if (e[2] != MeasureTypeLci || elen < 4 || e[3] != 1 || iface->lci == nullptr) continue;
        // With no max-age subelement, max_age stays 0, so only an LCI younger than 100 ms passes
        // the age check.
        unsigned int max_age = 0; // in 100 ms; 0xffff: any
        for (size_t s = 4; s + 2 <= elen;) {
            const uint8_t sid = e[s], slen = e[s + 1];
            if (s + 2 + slen > elen) break;
            if (sid == LciSubelemMaxAge && slen == 2)
                max_age = static_cast<unsigned int>(e[s + 2] | e[s + 3] << 8);
            s += 2 + slen;
        }
        if (max_age != 0xffff) {
            os_reltime now, age;
            os_get_reltime(&now);
            os_reltime_sub(&now, &iface->lci_time, &age);
            // Age is counted in tenths of a second. Example: max_age 50 with an LCI 4.95 s old
            // gives 49 and is sent; at 5.1 s it gives 51 and is skipped.
            if (age.sec * 10 + age.usec / 100000 > static_cast<int64_t>(max_age)) continue;
        }
        const size_t lci_len = wpa_buf_len(iface->lci);
        // An LCI is skipped if it is empty, too long for a length byte, or would push the
        // collected reports past 1400 bytes.
        if (lci_len == 0 || lci_len > 255 || reports.size() + 2 + lci_len > 1400) continue;
        reports.push_back(EidMeasureReport);
        reports.push_back(static_cast<uint8_t>(lci_len));
        const uint8_t *lci = wpa_buf_head(iface->lci);
        reports.push_back(e[0]); // the request's measurement token in place of the placeholder
        // The stored LCI's first byte is a placeholder. It is replaced by the request's
        // measurement token, so the report's length stays lci_len.
        reports.insert(reports.end(), lci + 1, lci + lci_len);
    }
    // If no request produced a report, nothing at all is sent back.
    if (reports.empty()) return;
    std::vector<uint8_t> frame = {CategoryRadioMeasurement, ActionRadioMeasurementReport, token};
    frame.insert(frame.end(), reports.begin(), reports.end());
    send_action(iface, src, frame);
}

void supp_rrm_handle_link_measurement_request(wpa_iface *iface, const uint8_t *src, const uint8_t *body,
                                              size_t len, int signal_dbm) {
    // Requires the driver's link-measurement flag. Only body[0], the dialog token, is read.
    if (!measuring(iface) || !(iface->drv_capa.rrm_flags & RrmFlagLinkMeasurement) || len <= 2) return;
    // Dialog token, TPC report (no power, no margin), receive and transmit antennas, RCPI,
    // RSNI (unknown).
    const std::vector<uint8_t> frame = {CategoryRadioMeasurement,
                                        ActionLinkMeasurementReport,
                                        body[0],
                                        EidTpcReport,
                                        2,
                                        0,
                                        0,
                                        0,
                                        0,
                                        rcpi_of(signal_dbm),
                                        255};
    send_action(iface, src, frame);
}

int ctrl_neighbor_rep_request(wpa_iface *iface, char *args, char *, size_t) {
    std::string rest = args;
    std::vector<uint8_t> ssid;
    bool have_ssid = false;
    int lci = 0, civic = 0;
    size_t pos = 0;
    // The arguments must begin with exactly " ssid=" to carry an SSID. Every later word needs
    // exactly one leading blank: a double blank yields an empty word and returns -1.
    if (rest.compare(0, 6, " ssid=") == 0) {
        // A quoted text may hold blanks; a hex SSID ends at the next blank.
        size_t start = 6, end;
        if (rest.size() > start && rest[start] == '"') {
            end = rest.find('"', start + 1);
            if (end == std::string::npos) return -1;
            end++;
        } else {
            end = rest.find(' ', start);
            if (end == std::string::npos) end = rest.size();
        }
        size_t n = 0;
        char *value = wpa_config_parse_string(rest.substr(start, end - start).c_str(), &n);
        // This repeats the 32-octet limit that the send path would otherwise report as -EINVAL.
        if (value == nullptr || n > 32) {
            free(value);
            return -1;
        }
        ssid.assign(value, value + n);
        free(value);
        have_ssid = true;
        pos = end;
    }
    while (pos < rest.size()) {
        if (rest[pos] != ' ') return -1;
        size_t end = rest.find(' ', pos + 1);
        if (end == std::string::npos) end = rest.size();
        const std::string word = rest.substr(pos + 1, end - pos - 1);
        if (word == "lci")
            lci = 1;
        else if (word == "civic")
            civic = 1;
        else
            return -1;
        pos = end;
    }
    // Empty arguments send a request with no SSID, LCI or civic part. Every error from sending
    // collapses to -1.
    return supp_rrm_send_neighbor_rep_request(iface, have_ssid ? ssid.data() : nullptr, ssid.size(), lci,
                                              civic, ctrl_neighbor_rep_cb, iface) == 0
               ? CTRL_REPLY_OK
               : -1;
}
