// Scanning through wireless extensions: the scan request, its time-out, and the walk of
// the scan-result event stream into scan results. The stream comes from the driver and
// is walked with bounds at every step: an event never reaches past the stream, a
// length field never past its event.
#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/bss.h"
#include "wireless/core/eloop.h"
#include "wireless/core/scan.h"
#include "wireless/drivers/driver_wext.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// SIOCGIWSCAN starts with this buffer. On E2BIG the size doubles up to MaxBuffer, for at most
// MaxTries requests: 4096, 8192, 16384, 32768, 65535.
constexpr size_t FirstBuffer = 4096;
constexpr size_t MaxBuffer = 65535;
constexpr int MaxTries = 5;

// One BSS while its events are read.
struct scan_entry {
    // Fixed fields copied into the final result; finish_entry places the elements right after it.
    wpa_scan_res res;
    // The SSID from SIOCGIWESSID. It is used only when the elements carry no SSID element.
    uint8_t ssid[IW_ESSID_MAX_SIZE];
    size_t ssid_len;
    int max_rate; // 500 kbit/s units
    // Elements from IWEVGENIE and from wpa_ie=/rsn_ie= custom events, in arrival order.
    std::vector<uint8_t> ies;
};

// State of one parse. cur is the open entry, created with new and owned here until finish_entry.
// max_level is the driver's limit used by on_qual. ok turns false on allocation failure, which
// ends the walk and discards the results.
struct scan_walk {
    wpa_scan_results *results;
    scan_entry *cur;
    int max_level;
    bool ok;
};

// Value of one hex digit in either case, or -1 for anything else.
int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Appends the bytes of an even number of hex digits; false on anything else.
bool hex_append(const char *p, size_t n, std::vector<uint8_t> &out) {
    if (n % 2) return false;
    for (size_t i = 0; i < n; i += 2) {
        int a = hexval(p[i]), b = hexval(p[i + 1]);
        if (a < 0 || b < 0) return false;
        out.push_back(static_cast<uint8_t>(a << 4 | b));
    }
    return true;
}

// Walks id/length pairs. An id counts only when its length byte is present too: in
// {0x30,2,x,y,0x01}, the final 0x01 has no length byte and is not found.
bool has_element(const std::vector<uint8_t> &ies, uint8_t id) {
    size_t pos = 0;
    while (pos + 2 <= ies.size()) {
        if (ies[pos] == id) return true;
        pos += 2 + ies[pos + 1];
    }
    return false;
}

// The finished BSS joins the results, with an SSID element and a rates element made up
// from its other events when its elements lack them.
void finish_entry(scan_walk &w) {
    scan_entry *e = w.cur;
    if (e == nullptr) return;
    w.cur = nullptr;
    std::vector<uint8_t> ies;
    if (!has_element(e->ies, 0)) {
        ies.push_back(0);
        ies.push_back(static_cast<uint8_t>(e->ssid_len));
        ies.insert(ies.end(), e->ssid, e->ssid + e->ssid_len);
    }
    if (!has_element(e->ies, 1) && !has_element(e->ies, 50) && e->max_rate) {
        ies.push_back(1);
        ies.push_back(1);
        ies.push_back(static_cast<uint8_t>(e->max_rate > 255 ? 255 : e->max_rate));
    }
    ies.insert(ies.end(), e->ies.begin(), e->ies.end());
    auto *r = static_cast<wpa_scan_res *>(malloc(sizeof(wpa_scan_res) + ies.size()));
    // The array grows only after r exists. On failure the old array stays in results, so
    // wpa_scan_results_free still releases it.
    auto **list = r ? static_cast<wpa_scan_res **>(
                          realloc(w.results->res, sizeof(wpa_scan_res *) * (w.results->num + 1)))
                    : nullptr;
    if (list == nullptr) {
        free(r);
        w.ok = false;
        delete e;
        return;
    }
    *r = e->res;
    r->ie_len = ies.size();
    r->beacon_ie_len = 0;
    if (!ies.empty()) memcpy(r + 1, ies.data(), ies.size());
    w.results->res = list;
    w.results->res[w.results->num++] = r;
    delete e;
}

uint16_t get16(const uint8_t *p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

int32_t get32(const uint8_t *p) {
    int32_t v;
    memcpy(&v, p, 4);
    return v;
}

// A frequency is m × 10^ex Hz. For ex 1..6, dividing by 10^(6-ex) gives MHz: m 2412000, ex 3 gives
// div 1000 and 2412. For ex 0, small values are channel numbers and apply only if no frequency is
// set yet, so channel 6 gives 2437. Other exponents are ignored.
void on_freq(scan_entry *e, const uint8_t *d, size_t n) {
    if (n < 6) return;
    int32_t m = get32(d);
    int16_t ex = static_cast<int16_t>(get16(d + 4));
    if (ex >= 1 && ex <= 6) {
        int64_t div = 1;
        for (int k = 0; k < 6 - ex; k++)
            div *= 10;
        e->res.freq = static_cast<int>(m / div);
    } else if (ex == 0 && e->res.freq == 0) {
        // A channel number, or a frequency in Hz.
        if (m >= 1 && m <= 13)
            e->res.freq = 2407 + 5 * m;
        else if (m == 14)
            e->res.freq = 2484;
        else
            e->res.freq = m / 1000000;
    }
}

// The quality fields arrive as raw bytes. When they are in dBm, or the level exceeds max_level,
// values of 64 and above are taken as negative: level 200 becomes -56.
void on_qual(scan_walk &w, scan_entry *e, const uint8_t *d, size_t n) {
    if (n < 4) return;
    iw_quality q;
    memcpy(&q, d, 4);
    e->res.qual = q.qual;
    e->res.level = q.level;
    e->res.noise = q.noise;
    if (q.updated & IW_QUAL_QUAL_INVALID) e->res.flags |= WPA_SCAN_QUAL_INVALID;
    if (q.updated & IW_QUAL_LEVEL_INVALID) e->res.flags |= WPA_SCAN_LEVEL_INVALID;
    if (q.updated & IW_QUAL_NOISE_INVALID) e->res.flags |= WPA_SCAN_NOISE_INVALID;
    if (q.updated & IW_QUAL_DBM) e->res.flags |= WPA_SCAN_LEVEL_DBM;
    if ((q.updated & IW_QUAL_DBM) || (q.level && q.level > w.max_level)) {
        if (q.level >= 64) e->res.level -= 256;
        if (q.noise >= 64) e->res.noise -= 256;
    }
}

// A tsf= event must have exactly 16 hex digits, read big-endian: "tsf=0000000000000100" adds 256.
// tsf starts at zero in a new entry.
void on_custom(scan_entry *e, const uint8_t *d, size_t n) {
    const char *t = reinterpret_cast<const char *>(d);
    if (n > 7 && (memcmp(t, "wpa_ie=", 7) == 0 || memcmp(t, "rsn_ie=", 7) == 0)) {
        if (n % 2 == 0) return; // the prefix and whole bytes make an odd length
        std::vector<uint8_t> bytes;
        if (hex_append(t + 7, n - 7, bytes)) e->ies.insert(e->ies.end(), bytes.begin(), bytes.end());
    } else if (n == 20 && memcmp(t, "tsf=", 4) == 0) {
        std::vector<uint8_t> bytes;
        if (!hex_append(t + 4, 16, bytes)) return;
        uint64_t v = 0;
        for (uint8_t b : bytes)
            v = v << 8 | b;
        e->res.tsf += v;
    }
}

// One event of the stream: its number and the bytes after the 4-byte header.
void on_event(scan_walk &w, uint16_t cmd, const uint8_t *d, size_t n, int we_version) {
    // These four commands carry a length-and-flags payload; all others are read straight from d.
    bool point = cmd == SIOCGIWESSID || cmd == SIOCGIWENCODE || cmd == IWEVCUSTOM || cmd == IWEVGENIE;
    const uint8_t *data = d;
    size_t data_len = 0;
    uint16_t flags = 0;
    if (point) {
        // Length and flags, then the bytes (with a pointer field before them in old versions).
        size_t head = we_version > 18 ? IW_EV_POINT_PK_LEN - IW_EV_LCP_PK_LEN : sizeof(iw_point);
        size_t at = we_version > 18 ? 0 : sizeof(void *);
        // Point events too short for their header, or longer than their bytes, are dropped without
        // closing the open entry.
        if (n < head) return;
        data_len = get16(d + at);
        flags = get16(d + at + 2);
        data = d + head;
        if (data_len > n - head) return;
    }
    // Each SIOCGIWAP closes the previous entry. One too short for an address opens none, so events
    // up to the next valid address are ignored.
    if (cmd == SIOCGIWAP) {
        finish_entry(w);
        if (n < sizeof(iw_sockaddr)) return;
        w.cur = new scan_entry{};
        memcpy(w.cur->res.bssid, d + 2, 6);
        return;
    }
    scan_entry *e = w.cur;
    if (e == nullptr) return; // events before the first BSS belong to none
    switch (cmd) {
    case SIOCGIWMODE: {
        if (n < 4) return;
        uint32_t mode = static_cast<uint32_t>(get32(d));
        if (mode == IW_MODE_ADHOC)
            e->res.caps |= 0x2;
        else if (mode == IW_MODE_MASTER || mode == IW_MODE_INFRA)
            e->res.caps |= 0x1;
        break;
    }
    case SIOCGIWESSID:
        // Nonzero flags mark the SSID as present; an empty or overlong SSID keeps the earlier
        // value.
        if (flags && data_len >= 1 && data_len <= IW_ESSID_MAX_SIZE) {
            memcpy(e->ssid, data, data_len);
            e->ssid_len = data_len;
        }
        break;
    case SIOCGIWFREQ:
        on_freq(e, d, n);
        break;
    case SIOCGIWENCODE:
        if (!(flags & IW_ENCODE_DISABLED)) e->res.caps |= 0x10;
        break;
    case SIOCGIWRATE:
        // One or more rate records of 8 bytes: the value in bit/s first.
        for (size_t pos = 0; pos + 8 <= n; pos += 8) {
            // Each record holds bit/s, so 54000000 gives 108 in 500 kbit/s units.
            int32_t rate = get32(d + pos) / 500000;
            if (rate > e->max_rate) e->max_rate = rate;
        }
        break;
    case IWEVQUAL:
        on_qual(w, e, d, n);
        break;
    case IWEVCUSTOM:
        on_custom(e, data, data_len);
        break;
    case IWEVGENIE:
        e->ies.insert(e->ies.end(), data, data + data_len);
        break;
    default:
        break;
    }
}

} // namespace

// Unlike the wireless-event walk, an event here needs at least one byte past its header. An empty
// stream yields an empty list. Allocation failure yields null. The caller owns the result and
// frees it with wpa_scan_results_free.
wpa_scan_results *wext_parse_scan_stream(const uint8_t *data, size_t len, int we_version, int max_level) {
    auto *results = static_cast<wpa_scan_results *>(calloc(1, sizeof(wpa_scan_results)));
    if (results == nullptr) return nullptr;
    scan_walk w{results, nullptr, max_level, true};
    size_t pos = 0;
    while (w.ok && len - pos >= IW_EV_LCP_PK_LEN + 1) {
        uint16_t ev_len = get16(data + pos);
        uint16_t cmd = get16(data + pos + 2);
        if (ev_len <= IW_EV_LCP_PK_LEN || ev_len > len - pos) break;
        on_event(w, cmd, data + pos + IW_EV_LCP_PK_LEN, ev_len - IW_EV_LCP_PK_LEN, we_version);
        pos += ev_len;
    }
    finish_entry(w);
    if (!w.ok) {
        wpa_scan_results_free(results);
        return nullptr;
    }
    return results;
}

void wext_scan_timeout(void *eloop_ctx, void *timeout_ctx) {
    (void)eloop_ctx;
    supplicant_event(timeout_ctx, EVENT_SCAN_RESULTS, nullptr);
}

// Only the first SSID is used, and one longer than IW_ESSID_MAX_SIZE is refused before any
// request. Without an SSID, the request carries no data.
int wext_scan(void *priv, wpa_driver_scan_params *params) {
    auto *drv = static_cast<wext_drv *>(priv);
    const uint8_t *ssid = params->num_ssids ? params->ssids[0].ssid : nullptr;
    size_t ssid_len = params->num_ssids ? params->ssids[0].ssid_len : 0;
    if (ssid_len > IW_ESSID_MAX_SIZE) return -1;
    iwreq iwr{};
    wext_put_name(iwr, drv);
    iw_scan_req req{};
    if (ssid && ssid_len) {
        req.essid_len = static_cast<uint8_t>(ssid_len);
        req.bssid.family = 1; // ARPHRD_ETHER
        memset(req.bssid.data, 0xff, 6);
        memcpy(req.essid, ssid, ssid_len);
        iwr.u.data.pointer = &req;
        iwr.u.data.length = sizeof(req);
        iwr.u.data.flags = IW_SCAN_THIS_ESSID;
    }
    int ret = wext_ioctl(drv, SIOCSIWSCAN, &iwr) < 0 ? -1 : 0;
    // Drivers that say when a scan ends get longer before the results are read anyway.
    int timeout = drv->scan_complete_events ? 30 : 10;
    // The timer is set even when the request failed, so EVENT_SCAN_RESULTS always follows a call
    // that got this far.
    eloop_cancel_timeout(wext_scan_timeout, drv, drv->ctx);
    eloop_register_timeout(timeout, 0, wext_scan_timeout, drv, drv->ctx);
    return ret;
}

wpa_scan_results *wext_get_scan_results(void *priv) {
    auto *drv = static_cast<wext_drv *>(priv);
    size_t size = FirstBuffer;
    for (int tries = 0; tries < MaxTries; tries++) {
        auto *buf = static_cast<uint8_t *>(malloc(size));
        if (buf == nullptr) return nullptr;
        iwreq iwr{};
        wext_put_name(iwr, drv);
        iwr.u.data.pointer = buf;
        iwr.u.data.length = static_cast<uint16_t>(size);
        if (wext_ioctl(drv, SIOCGIWSCAN, &iwr) == 0) {
            // The driver writes back the stream length. A value above the buffer is treated as
            // failure instead of being parsed.
            size_t got = iwr.u.data.length;
            wpa_scan_results *res =
                got > size ? nullptr
                           : wext_parse_scan_stream(buf, got, drv->we_version_compiled, drv->max_level);
            free(buf);
            return res;
        }
        int err = errno;
        free(buf);
        // Only E2BIG leads to a larger buffer; any other error ends the attempt.
        if (err != E2BIG) return nullptr;
        size = size * 2 > MaxBuffer ? MaxBuffer : size * 2;
    }
    return nullptr;
}
