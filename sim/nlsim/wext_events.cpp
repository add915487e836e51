// What the wireless-extensions personality reports: the scan-result event stream of an
// interface's entries, and the wireless events the model's nl80211 events become for
// a radio configured with "driver wext" (the end of a scan, an association with its
// request and response elements, a link's end, a Michael MIC failure).
#include "sim/nlsim/sim_internal.h"
#include "sim/nlsim/wext.h"

#include <cstdio>
#include <cstring>
#include <linux/netlink.h>
#include <linux/nl80211.h>

namespace nlsim {

namespace {

// These request numbers are also used as event numbers in the streams.
constexpr uint16_t GetAp = 0x8B15, GetScan = 0x8B19;

// The address record is 16 bytes: family 1, then the address. A null mac leaves zeros, which is
// the event for a lost or failed association.
void putAddr(std::vector<uint8_t> &s, uint16_t cmd, const uint8_t *mac) {
    uint8_t sa[16] = {};
    sa[0] = 1; // ARPHRD_ETHER
    if (mac) std::memcpy(sa + 2, mac, 6);
    wePut(s, cmd, sa, sizeof sa);
}

// The mantissa and exponent are written under the GetFreq number.
void putFreq(std::vector<uint8_t> &s, int32_t m, int16_t e) {
    uint8_t f[8] = {};
    std::memcpy(f, &m, 4);
    std::memcpy(f + 4, &e, 2);
    wePut(s, 0x8B05, f, sizeof f);
}

} // namespace

std::vector<uint8_t> Wext::scanStream(const Iface &i) const {
    std::vector<uint8_t> s;
    // Each entry starts with its address event, followed by channel, frequency, quality,
    // encryption, SSID, mode, rates, elements and TSF.
    for (const Bss &b : i.bss) {
        putAddr(s, GetAp, b.bssid);
        int chan = freqChan(b.freq);
        // This is emitted only when freqChan gives a nonzero channel.
        if (chan) putFreq(s, chan, 0);
        // The frequency in MHz with exponent 6 is in Hz, e.g. 2412 e6.
        putFreq(s, static_cast<int32_t>(b.freq), 6);
        // Signal in dBm (stored as a byte, 256 added), noise unknown.
        int level = b.signal / 100;
        int qual = level < -110 ? 0 : level > -40 ? 70 : level + 110;
        uint8_t q[4] = {static_cast<uint8_t>(qual), static_cast<uint8_t>(level + 256), 0, 0x08 | 0x03 | 0x40};
        wePut(s, WeEvQual, q, sizeof q);
        bool privacy = (b.capability & 0x10) != 0;
        // The privacy capability bit chooses the flags. No key bytes are sent.
        wePutPoint(s, 0x8B2B, nullptr, 0, privacy ? 0x0800 : 0x8000);
        wePutPoint(s, 0x8B1B, b.ssid.data(), b.ssid.size(), 1);
        uint32_t mode = (b.capability & 0x2) ? 1 : 3; // ad hoc, master
        wePut(s, 0x8B07, &mode, 4);
        // The rates of the supported-rates elements, in bit/s.
        std::vector<uint8_t> rates;
        for (uint8_t id : {1, 50}) {
            size_t n;
            if (const uint8_t *r = findElement(b.ies.data(), b.ies.size(), id, n))
                rates.insert(rates.end(), r, r + n);
        }
        if (!rates.empty()) {
            std::vector<uint8_t> v;
            for (uint8_t r : rates) {
                // Rates come in units of 500 kbit/s in the low 7 bits, so 0x82 gives 2·500000 =
                // 1000000 bit/s.
                int32_t bps = (r & 0x7f) * 500000;
                uint8_t param[8] = {};
                std::memcpy(param, &bps, 4);
                v.insert(v.end(), param, param + 8);
            }
            wePut(s, 0x8B21, v.data(), v.size());
        }
        if (!b.ies.empty()) wePutPoint(s, WeEvGenie, b.ies.data(), b.ies.size(), 0);
        char text[64];
        // The TSF is written as 16 hex digits.
        int n = std::snprintf(text, sizeof text, "tsf=%016llx", static_cast<unsigned long long>(b.tsf));
        wePutPoint(s, WeEvCustom, text, static_cast<size_t>(n), 0);
    }
    return s;
}

void Wext::event(const std::vector<uint8_t> &msg) {
    for (const Request &r : parseDatagram(msg.data(), msg.size())) {
        // Only model messages with parsed attributes and a 4-byte ifindex of an interface on a
        // "driver wext" radio are turned into events.
        if (r.type != sim_.familyId || !r.attrsOk) continue;
        const Attr *idx = r.attrs.get(NL80211_ATTR_IFINDEX);
        if (!idx || idx->len != 4) continue;
        const Iface *iface = nullptr;
        for (const auto &i : sim_.ifaces)
            if (i.ifindex == idx->u32()) iface = &i;
        if (!iface || !wextRadio(*iface)) continue;
        std::vector<std::vector<uint8_t>> events;
        // Each event gets its own stream, and each stream is sent separately in order.
        auto one = [&]() -> std::vector<uint8_t> & { return events.emplace_back(); };
        switch (r.cmd) {
        case NL80211_CMD_NEW_SCAN_RESULTS:
            wePutPoint(one(), GetScan, nullptr, 0, 0);
            break;
        case NL80211_CMD_CONNECT: {
            const Attr *status = r.attrs.get(NL80211_ATTR_STATUS_CODE);
            const Attr *mac = r.attrs.get(NL80211_ATTR_MAC);
            // On success, the request and response elements come first, then the AP's address. A
            // failed connect gives the zero address.
            if (status && status->u16() == 0 && mac && mac->len == 6) {
                if (const Attr *ie = r.attrs.get(NL80211_ATTR_REQ_IE))
                    wePutPoint(one(), WeEvAssocReqIe, ie->data, ie->len, 0);
                if (const Attr *ie = r.attrs.get(NL80211_ATTR_RESP_IE))
                    wePutPoint(one(), WeEvAssocRespIe, ie->data, ie->len, 0);
                putAddr(one(), GetAp, mac->data);
            } else {
                putAddr(one(), GetAp, nullptr);
            }
            break;
        }
        case NL80211_CMD_DISCONNECT:
            putAddr(one(), GetAp, nullptr);
            break;
        case NL80211_CMD_MICHAEL_MIC_FAILURE: {
            uint8_t m[28] = {};
            const Attr *type = r.attrs.get(NL80211_ATTR_KEY_TYPE);
            const Attr *key = r.attrs.get(NL80211_ATTR_KEY_IDX);
            const Attr *mac = r.attrs.get(NL80211_ATTR_MAC);
            bool group = type && type->len == 4 && type->u32() == NL80211_KEYTYPE_GROUP;
            // The key index is the low 2 bits, plus 0x04 for a group key or 0x08 for a pairwise
            // key.
            uint32_t flags = (key ? key->u8() & 3 : 0) | (group ? 0x04u : 0x08u);
            std::memcpy(m, &flags, 4);
            // An address record follows the flags, with family 1 at byte 4 and the address at byte
            // 6, the same layout putAddr uses.
            m[4] = 1;
            if (mac && mac->len == 6) std::memcpy(m + 6, mac->data, 6);
            wePutPoint(one(), WeEvMichael, m, sizeof m, 0);
            break;
        }
        default:
            break;
        }
        for (const auto &e : events)
            if (send_) send_(*iface, e);
    }
}

} // namespace nlsim
