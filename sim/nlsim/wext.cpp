// The wireless-extension requests: each is checked against its bounds, then answered
// from the personality's per-interface settings or turned into nl80211 requests to the
// model, as the kernel's compatibility layer does for a cfg80211 driver.
#include "sim/nlsim/wext.h"

#include "sim/nlsim/sim_internal.h"

#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/nl80211.h>

namespace nlsim {

namespace {

// Each request starts with a 48-byte header: "WEXT" at 0, the request number at 4, the interface
// name (16 bytes) at 8, the 16-byte argument field at 24, the data flag at 40 and the data count
// at 44. The data follows the header.
constexpr size_t HeadLen = 48;
// Each answer starts with a 24-byte header: the positive errno at 0, the data length at 4, then
// the 16-byte argument field. The data follows.
constexpr size_t AnswerHeadLen = 24;
// This limits a request's data, and also the scan stream that GetScan will return.
constexpr size_t MaxData = 65535;
constexpr size_t RangeLen = 588; // the range record
constexpr size_t PtrLen = 8;     // the pointer field of a pointer record

// Offsets into the range record.
constexpr size_t RangeMaxQual = 44;
constexpr size_t RangeVersion = 280;
constexpr size_t RangeEncCapa = 564;

// memcpy reads from any alignment. Values are read and written in host byte order.
uint16_t rd16(const uint8_t *p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
uint32_t rd32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
void wr16(uint8_t *p, uint16_t v) {
    std::memcpy(p, &v, 2);
}
void wr32(uint8_t *p, uint32_t v) {
    std::memcpy(p, &v, 4);
}

// Maps a cipher value from the authentication parameters to a suite selector. Any other value
// gives 0, and connect() then sends no attribute.
uint32_t suiteOf(int32_t cipher) {
    switch (cipher) {
    case 2:
        return 0x000FAC01; // WEP-40
    case 0x10:
        return 0x000FAC05; // WEP-104
    case 4:
        return 0x000FAC02; // TKIP
    case 8:
        return 0x000FAC04; // CCMP
    default:
        return 0;
    }
}

// The broadcast address also counts as "no address". So SetAp with ff:ff:ff:ff:ff:ff clears the
// BSSID, and key() treats such a key as a group key.
bool isZero(const uint8_t *mac) {
    static const uint8_t zero[6] = {};
    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    return std::memcmp(mac, zero, 6) == 0 || std::memcmp(mac, bcast, 6) == 0;
}

// Set requests have even numbers and get requests odd ones, e.g. WeSetFreq 0x8B04 and WeGetFreq
// 0x8B05.
bool isSet(uint16_t cmd) {
    return (cmd & 1) == 0;
}

// Requests whose data is a pointer record with bytes.
bool hasData(uint16_t cmd) {
    // request() refuses any request whose data flag disagrees with this list.
    switch (cmd) {
    case WeGetRange:
    case WeGetStats:
    case WeSetMlme:
    case WeSetScan:
    case WeGetScan:
    case WeSetEssid:
    case WeGetEssid:
    case WeSetEncode:
    case WeGetEncode:
    case WeSetGenie:
    case WeSetEncodeExt:
    case WeSetPmksa:
        return true;
    default:
        return false;
    }
}

} // namespace

// The length field counts the 4-byte header. A 16-byte address record is therefore written with
// length 20.
void wePut(std::vector<uint8_t> &s, uint16_t cmd, const void *data, size_t n) {
    size_t at = s.size();
    s.resize(at + 4 + n);
    wr16(&s[at], static_cast<uint16_t>(4 + n));
    wr16(&s[at + 2], cmd);
    if (n) std::memcpy(&s[at + 4], data, n);
}

// The header is 8 bytes: total length, request number, data length and flags. An SSID of 3 bytes
// gives lengths 11 and 3.
void wePutPoint(std::vector<uint8_t> &s, uint16_t cmd, const void *data, size_t n, uint16_t flags) {
    size_t at = s.size();
    s.resize(at + 8 + n);
    wr16(&s[at], static_cast<uint16_t>(8 + n));
    wr16(&s[at + 2], cmd);
    wr16(&s[at + 4], static_cast<uint16_t>(n));
    wr16(&s[at + 6], flags);
    if (n) std::memcpy(&s[at + 8], data, n);
}

// A radio index outside the model's radios gives false instead of indexing past the vector.
bool Wext::wextRadio(const Iface &i) const {
    return i.radio < sim_.radios.size() && sim_.radios[i.radio].wext;
}

// This collects what the model sends to WextPort while model() is running. model() clears it
// before and after each request.
void Wext::answer(const std::vector<uint8_t> &msg) {
    answers_.push_back(msg);
}

// One nl80211 request to the model under the personality's port: its errno (0 or negative).
int Wext::model(uint8_t cmd, Iface &i, const std::function<void(Builder &)> &attrs) {
    // NLM_F_ACK makes the model answer with an NLMSG_ERROR message whose first 4 bytes hold the
    // errno.
    Builder b(sim_.familyId, NLM_F_REQUEST | NLM_F_ACK, 1, WextPort);
    b.genl(cmd);
    b.u32(NL80211_ATTR_IFINDEX, i.ifindex);
    if (attrs) attrs(b);
    // This drops stale messages, so only replies to this request are read.
    answers_.clear();
    const auto &bytes = b.bytes();
    sim_.receive(WextPort, bytes.data(), bytes.size());
    // The result stays -EIO when no error message has reached answers_ by the time receive()
    // returns.
    int err = -EIO;
    // If several error messages arrive, the last one wins. An acknowledgement carrying 0 yields
    // success.
    for (const auto &m : answers_)
        for (const Request &r : parseDatagram(m.data(), m.size()))
            if (r.type == NLMSG_ERROR && r.len >= NLMSG_HDRLEN + 4) {
                int32_t v;
                std::memcpy(&v, r.raw + NLMSG_HDRLEN, 4);
                err = v;
            }
    answers_.clear();
    return err;
}

// An SSID is reachable if a non-silent AP carries it or a beaconing AP-type interface on a
// different radio does. The station's own radio does not count.
bool Wext::known(const Iface &i, const std::string &ssid) const {
    for (const auto &ap : sim_.aps)
        if (ap.ssid == ssid && !ap.silent) return true;
    for (const auto &x : sim_.ifaces)
        if (x.radio != i.radio && isApType(x.type) && x.apSide.beaconing && x.apSide.ssid == ssid)
            return true;
    return false;
}

// Joins the network of the settings: the kernel's SME with what the requests before set.
void Wext::connect(Iface &i, State &st) {
    // Without a reachable network this returns no error and sends nothing. A later SetEssid or
    // SetAp tries again.
    if (!st.ssidSet || st.ssid.empty() || !known(i, st.ssid)) return; // the driver keeps looking
    // If the link already has the wanted SSID, and either no BSSID was asked for or it matches,
    // nothing is sent. Otherwise the old link is dropped with reason 3 before connecting.
    if (i.link != Link::Idle) {
        bool same = i.ssid == st.ssid && (isZero(st.bssid) || std::memcmp(i.bssid, st.bssid, 6) == 0);
        if (same) return;
        leave(i, 3);
    }
    model(NL80211_CMD_CONNECT, i, [&](Builder &b) {
        b.put(NL80211_ATTR_SSID, st.ssid.data(), st.ssid.size());
        if (!isZero(st.bssid)) b.put(NL80211_ATTR_MAC, st.bssid, 6);
        if (st.freq) b.u32(NL80211_ATTR_WIPHY_FREQ, st.freq);
        if (!st.genie.empty()) b.put(NL80211_ATTR_IE, st.genie.data(), st.genie.size());
        // Parameter 6 defaults to 1, which selects open system, and 2 selects shared key. Any
        // other value sends no auth type.
        int32_t algs = st.auth.count(6) ? st.auth[6] : 1;
        if (algs == 1) b.u32(NL80211_ATTR_AUTH_TYPE, NL80211_AUTHTYPE_OPEN_SYSTEM);
        if (algs == 2) b.u32(NL80211_ATTR_AUTH_TYPE, NL80211_AUTHTYPE_SHARED_KEY);
        int32_t version = st.auth.count(0) ? st.auth[0] : 1;
        // Bits 2 and 4 of parameter 0 become nl80211 WPA versions 1 and 2. For example, 6 gives 3.
        // The default of 1 sends nothing.
        if (version & 6) b.u32(NL80211_ATTR_WPA_VERSIONS, (version & 2 ? 1 : 0) | (version & 4 ? 2 : 0));
        if (uint32_t s = suiteOf(st.auth.count(1) ? st.auth[1] : 0))
            b.u32(NL80211_ATTR_CIPHER_SUITES_PAIRWISE, s);
        if (uint32_t s = suiteOf(st.auth.count(2) ? st.auth[2] : 0))
            b.u32(NL80211_ATTR_CIPHER_SUITE_GROUP, s);
        // Only the values 2 and 1 of parameter 3 select an AKM suite. Any other value sends none.
        int32_t mgmt = st.auth.count(3) ? st.auth[3] : 0;
        if (mgmt == 2) b.u32(NL80211_ATTR_AKM_SUITES, 0x000FAC02);
        if (mgmt == 1) b.u32(NL80211_ATTR_AKM_SUITES, 0x000FAC01);
        if (st.auth.count(10) && st.auth[10]) b.flag(NL80211_ATTR_PRIVACY);
    });
}

// On an idle link nothing is sent, so callers may call this whatever the link state.
void Wext::leave(Iface &i, uint16_t reason) {
    if (i.link == Link::Idle) return;
    model(NL80211_CMD_DISCONNECT, i, [&](Builder &b) { b.u16(NL80211_ATTR_REASON_CODE, reason); });
}

// SIOCSIWENCODEEXT: the extended key record.
int Wext::key(Iface &i, State &st, uint16_t flags, const uint8_t *p, size_t n) {
    (void)st;
    // The record has flags at 0, the sequence at 12 (6 bytes used), an address record whose bytes
    // start at 22, the algorithm at 36, the key length at 38 and the key at 40.
    if (n < 40) return -EINVAL;
    uint32_t ext = rd32(p);
    uint16_t alg = rd16(p + 36), keyLen = rd16(p + 38);
    // Since n is at least 40 here, n - 40 cannot wrap.
    if (keyLen > n - 40) return -EINVAL;
    // The low byte of flags is a 1-based index, and 0 means index 0. For example, 2 gives index 1,
    // and anything above 4 is refused.
    int idx = (flags & 0xff) ? (flags & 0xff) - 1 : 0;
    if (idx > 3) return -EINVAL;
    const uint8_t *mac = p + 22; // the address record's bytes
    bool group = (ext & 0x4) != 0 || isZero(mac);
    const uint8_t *keyData = p + 40;
    // Algorithm 4 is accepted only with 32 bytes and sends nothing to the model.
    if (alg == 4) return keyLen == 32 ? 0 : -EINVAL; // a PMK for a driver's own handshake
    // Algorithm 0, or flag 0x8000, deletes the key. A key that does not exist (-ENOENT) counts as
    // success.
    if (alg == 0 || (flags & 0x8000)) {
        int err = model(NL80211_CMD_DEL_KEY, i, [&](Builder &b) {
            b.u8(NL80211_ATTR_KEY_IDX, static_cast<uint8_t>(idx));
            if (!group) b.put(NL80211_ATTR_MAC, mac, 6);
        });
        return err == -ENOENT ? 0 : err;
    }
    // A 5-byte key with algorithm 1 becomes WEP-40, and any other length becomes WEP-104.
    // Algorithms other than 1-3 are refused.
    uint32_t cipher = alg == 1   ? (keyLen == 5 ? 0x000FAC01 : 0x000FAC05)
                      : alg == 2 ? 0x000FAC02
                      : alg == 3 ? 0x000FAC04
                                 : 0;
    if (cipher == 0) return -EINVAL;
    int err = model(NL80211_CMD_NEW_KEY, i, [&](Builder &b) {
        b.put(NL80211_ATTR_KEY_DATA, keyData, keyLen);
        b.u32(NL80211_ATTR_KEY_CIPHER, cipher);
        b.u8(NL80211_ATTR_KEY_IDX, static_cast<uint8_t>(idx));
        if (ext & 0x2) b.put(NL80211_ATTR_KEY_SEQ, p + 12, 6);
        if (!group) b.put(NL80211_ATTR_MAC, mac, 6);
    });
    // A group WEP key with ext bit 0x8 is also made the default key. An error from either step is
    // returned.
    if (err == 0 && group && (ext & 0x8) && alg == 1)
        err = model(NL80211_CMD_SET_KEY, i, [&](Builder &b) {
            b.u8(NL80211_ATTR_KEY_IDX, static_cast<uint8_t>(idx));
            b.flag(NL80211_ATTR_KEY_DEFAULT);
        });
    return err;
}

// SIOCSIWENCODE: static WEP keys and the default key of the old call.
int Wext::oldKey(Iface &i, uint16_t flags, const uint8_t *p, size_t n) {
    int idx = (flags & 0xff) ? (flags & 0xff) - 1 : 0;
    if (idx > 3) return -EINVAL;
    // With no key bytes, flag 0x8000 does nothing. Otherwise the indexed key is made the default,
    // and a missing key is ignored.
    if (n == 0) {
        if (flags & 0x8000) return 0; // encryption off
        int err = model(NL80211_CMD_SET_KEY, i, [&](Builder &b) {
            b.u8(NL80211_ATTR_KEY_IDX, static_cast<uint8_t>(idx));
            b.flag(NL80211_ATTR_KEY_DEFAULT);
        });
        return err == -ENOENT ? 0 : err;
    }
    if (n != 5 && n != 13) return -EINVAL;
    return model(NL80211_CMD_NEW_KEY, i, [&](Builder &b) {
        b.put(NL80211_ATTR_KEY_DATA, p, n);
        b.u32(NL80211_ATTR_KEY_CIPHER, n == 5 ? 0x000FAC01 : 0x000FAC05);
        b.u8(NL80211_ATTR_KEY_IDX, static_cast<uint8_t>(idx));
    });
}

// capacity is the caller's buffer size for get requests and 0 for set requests, as request()
// passes them.
void Wext::handle(uint16_t cmd, Iface &i, State &st, const uint8_t *in, size_t inLen, uint16_t capacity,
                  Answer &a) {
    // The needed length goes into the pointer record even when it is too large. The caller then
    // gets E2BIG, no data, and the size it would need.
    auto give = [&](const void *p, size_t n) {
        wr16(a.u + PtrLen, static_cast<uint16_t>(n));
        if (n > capacity) {
            a.err = E2BIG;
            return;
        }
        a.data.assign(static_cast<const uint8_t *>(p), static_cast<const uint8_t *>(p) + n);
    };
    // Stores a positive errno whichever sign it is given.
    auto fail = [&](int err) { a.err = err < 0 ? -err : err; };
    switch (cmd) {
    // The 16-byte field is zeroed first, so the text ends with NUL bytes.
    case WeName:
        std::memset(a.u, 0, 16);
        std::memcpy(a.u, "IEEE 802.11", 11);
        return;
    case WeGetRange: {
        std::vector<uint8_t> r(RangeLen, 0);
        r[RangeMaxQual] = 70;    // quality
        r[RangeMaxQual + 1] = 0; // level: dBm values, no maximum
        r[RangeMaxQual + 3] = 0x08;
        r[RangeVersion] = WeVersion;
        r[RangeVersion + 1] = WeVersion;
        wr32(&r[RangeEncCapa], 0x1 | 0x2 | 0x4 | 0x8); // WPA, WPA2, TKIP, CCMP
        give(r.data(), r.size());
        return;
    }
    // Only modes 1 and 2 are taken. Changing the mode while linked drops the link.
    case WeSetMode: {
        uint32_t mode = rd32(a.u);
        if (mode != 1 && mode != 2) return fail(EINVAL);
        if (mode != st.mode && i.link != Link::Idle) leave(i, 3);
        st.mode = mode;
        return;
    }
    case WeGetMode:
        wr32(a.u, st.mode);
        return;
    case WeSetFreq: {
        int32_t m = static_cast<int32_t>(rd32(a.u));
        int16_t e = static_cast<int16_t>(rd16(a.u + 4));
        // With exponent 0, values 1-14 are channels: 6 gives 2407+30 = 2437 MHz, and 14 gives
        // 2484.
        if (e == 0 && m >= 1 && m <= 14) {
            st.freq = m == 14 ? 2484 : 2407 + 5 * static_cast<uint32_t>(m);
        } else if (e >= 0 && e <= 9) {
            int64_t hz = m;
            for (int k = 0; k < e; k++)
                hz *= 10;
            if (hz < 0 || hz / 1000000 > 100000) return fail(EINVAL);
            st.freq = static_cast<uint32_t>(hz / 1000000);
        } else {
            return fail(EINVAL);
        }
        return;
    }
    case WeGetFreq: {
        // The frequency is answered as f·100000 with exponent 1, i.e. in Hz. 2437 becomes
        // 243700000 e1. The link's frequency is used only when associated.
        uint32_t f = i.link == Link::Associated ? i.freq : st.freq;
        wr32(a.u, f * 100000);
        wr16(a.u + 4, 1);
        return;
    }
    case WeSetAp: {
        if (rd16(a.u) != 1) return fail(EINVAL); // ARPHRD_ETHER
        const uint8_t *mac = a.u + 2;
        // A zero or broadcast address clears the wanted BSSID and drops the link. Any other
        // address is stored, then a connect is tried.
        if (isZero(mac)) {
            std::memset(st.bssid, 0, 6);
            leave(i, 3);
            return;
        }
        std::memcpy(st.bssid, mac, 6);
        connect(i, st);
        return;
    }
    case WeGetAp: {
        std::memset(a.u, 0, 16);
        wr16(a.u, 1);
        // Unless associated, the address bytes stay zero.
        if (i.link == Link::Associated) std::memcpy(a.u + 2, i.bssid, 6);
        return;
    }
    case WeSetEssid: {
        // The flags of the pointer record are at u+10. Zero flags or an empty SSID clear the
        // setting and drop the link.
        uint16_t flags = rd16(a.u + PtrLen + 2);
        if (inLen > 32) return fail(E2BIG);
        if (!flags || inLen == 0) {
            st.ssid.clear();
            st.ssidSet = false;
            leave(i, 3);
            return;
        }
        st.ssid.assign(reinterpret_cast<const char *>(in), inLen);
        st.ssidSet = true;
        connect(i, st);
        return;
    }
    case WeGetEssid: {
        // While linked, the current SSID is answered, otherwise the configured one. The flags are
        // 1 only when it is non-empty.
        const std::string &s = i.link != Link::Idle ? i.ssid : st.ssid;
        wr16(a.u + PtrLen + 2, s.empty() ? 0 : 1);
        give(s.data(), s.size());
        return;
    }
    // The elements are only stored. The next connect() sends them as NL80211_ATTR_IE.
    case WeSetGenie:
        if (inLen > 2048) return fail(E2BIG);
        st.genie.assign(in, in + inLen);
        return;
    case WeSetAuth: {
        // The parameter index is the low 12 bits of the flags word at u+6.
        int idx = rd16(a.u + 6) & 0x0fff;
        // The parameters of the published interface, 0-12.
        if (idx > 12) return fail(EOPNOTSUPP);
        // The value is stored unchecked. connect() reads it later.
        st.auth[idx] = static_cast<int32_t>(rd32(a.u));
        return;
    }
    case WeGetAuth: {
        int idx = rd16(a.u + 6) & 0x0fff;
        if (idx > 12) return fail(EOPNOTSUPP);
        // A parameter never set reads as 0.
        wr32(a.u, static_cast<uint32_t>(st.auth.count(idx) ? st.auth[idx] : 0));
        return;
    }
    case WeSetEncodeExt:
        if (int err = key(i, st, rd16(a.u + PtrLen + 2), in, inLen)) fail(err);
        return;
    case WeSetEncode:
        if (int err = oldKey(i, rd16(a.u + PtrLen + 2), in, inLen)) fail(err);
        return;
    case WeSetPmksa: {
        // The data holds a command word and then a 32-byte entry. 1 appends (duplicates are kept),
        // 2 erases every equal entry, 3 empties the list. Nothing reaches the model.
        if (inLen < 36) return fail(EINVAL);
        uint32_t c = rd32(in);
        std::vector<uint8_t> entry(in + 4, in + 36);
        if (c == 1) {
            st.pmksa.push_back(entry);
        } else if (c == 2) {
            std::erase(st.pmksa, entry);
        } else if (c == 3) {
            st.pmksa.clear();
        } else {
            return fail(EINVAL);
        }
        return;
    }
    case WeSetMlme: {
        // Command 0 deauthenticates and 1 disassociates. On an idle link this succeeds without a
        // request. Reason 0 becomes 3, and -ENOTCONN is not reported.
        if (inLen < 20) return fail(EINVAL);
        uint16_t c = rd16(in), reason = rd16(in + 2);
        if (c > 1) return fail(EOPNOTSUPP);
        if (i.link == Link::Idle) return;
        if (reason == 0) reason = 3;
        int err = model(c == 0 ? NL80211_CMD_DEAUTHENTICATE : NL80211_CMD_DISASSOCIATE, i, [&](Builder &b) {
            b.put(NL80211_ATTR_MAC, i.bssid, 6);
            b.u16(NL80211_ATTR_REASON_CODE, reason);
        });
        if (err && err != -ENOTCONN) fail(err);
        return;
    }
    case WeSetScan: {
        uint16_t flags = rd16(a.u + PtrLen + 2);
        std::string ssid;
        // An SSID is read only with flag 0x2 and at least 52 bytes: its length at byte 1, its
        // bytes at 20. Otherwise the scan carries a zero-length SSID, i.e. a wildcard scan.
        if ((flags & 0x2) && inLen >= 52) {
            uint8_t len = in[1];
            if (len > 32) return fail(EINVAL);
            ssid.assign(reinterpret_cast<const char *>(in + 20), len);
        }
        int err = model(NL80211_CMD_TRIGGER_SCAN, i, [&](Builder &b) {
            size_t s = b.nest(NL80211_ATTR_SCAN_SSIDS);
            b.put(1, ssid.data(), ssid.size());
            b.end(s);
        });
        if (err) fail(err);
        return;
    }
    case WeGetScan: {
        if (i.scanning) return fail(EAGAIN); // the results come with the end of the scan
        std::vector<uint8_t> s = scanStream(i);
        // A stream larger than MaxData is replaced by an empty one, so the answer has no entries
        // rather than E2BIG.
        if (s.size() > MaxData) s.resize(0);
        give(s.data(), s.size());
        return;
    }
    case WeGetStats: {
        uint8_t stats[32] = {};
        int level = -100;
        // The level is the matching AP's signal in mBm divided by 100, or AirSignalMbm for a
        // beaconing interface. It stays -100 when not associated or when nothing matches.
        if (i.link == Link::Associated) {
            for (const auto &ap : sim_.aps)
                if (std::memcmp(ap.bssid, i.bssid, 6) == 0) level = ap.signal / 100;
            for (const auto &x : sim_.ifaces)
                if (isApType(x.type) && x.apSide.beaconing && std::memcmp(x.mac, i.bssid, 6) == 0)
                    level = AirSignalMbm / 100;
        }
        // Quality is level+110 clamped to 0-70. For example, -60 dBm gives 50.
        int qual = level < -110 ? 0 : level > -40 ? 70 : level + 110;
        stats[2] = static_cast<uint8_t>(qual);
        // The level is stored as a byte with 256 added: -60 becomes 196. Noise is always -95.
        stats[3] = static_cast<uint8_t>(level + 256);
        stats[4] = static_cast<uint8_t>(-95 + 256);
        stats[5] = 0x08 | 0x07; // dBm, all updated
        give(stats, sizeof stats);
        return;
    }
    case WeGetRate:
        wr32(a.u, i.link == Link::Associated ? 54000000u : 0u);
        return;
    default:
        return fail(EOPNOTSUPP);
    }
}

// Checks run in order: header and magic, count, interface name, request range, data flag, set
// length, station type. Each failure answers with an errno and no data.
std::vector<uint8_t> Wext::request(const uint8_t *p, size_t len) {
    Answer a;
    auto finish = [&]() {
        uint8_t head[AnswerHeadLen];
        wr32(&head[0], static_cast<uint32_t>(a.err));
        wr32(&head[4], static_cast<uint32_t>(a.data.size()));
        std::memcpy(&head[8], a.u, 16);
        std::vector<uint8_t> out(head, head + AnswerHeadLen);
        out.insert(out.end(), a.data.begin(), a.data.end());
        return out;
    };
    if (len < HeadLen || std::memcmp(p, "WEXT", 4) != 0) {
        a.err = EINVAL;
        return finish();
    }
    uint32_t cmd32 = rd32(p + 4);
    // 17 bytes guarantee a terminating NUL even for a 16-byte name.
    char name[17] = {};
    std::memcpy(name, p + 8, 16);
    std::memcpy(a.u, p + 24, 16);
    uint32_t withData = rd32(p + 40), count = rd32(p + 44);
    // The count must equal the bytes after the header exactly.
    if (count != len - HeadLen || count > MaxData) {
        a.err = EINVAL;
        return finish();
    }
    Iface *iface = nullptr;
    for (auto &i : sim_.ifaces)
        if (i.name == name) iface = &i;
    if (!iface) {
        a.err = ENODEV;
        return finish();
    }
    if (cmd32 < 0x8B00 || cmd32 > 0x8BFF) {
        a.err = EOPNOTSUPP;
        return finish();
    }
    auto cmd = static_cast<uint16_t>(cmd32);
    if (hasData(cmd) != (withData != 0)) {
        // The caller's idea of the request's data does not match the request.
        a.err = EINVAL;
        return finish();
    }
    // For a set request this is the pointer record's data length, which must match count. For a
    // get request it is the caller's capacity.
    uint16_t length = rd16(a.u + PtrLen);
    if (withData && isSet(cmd) && length != count) {
        a.err = EINVAL;
        return finish();
    }
    const uint8_t *in = p + HeadLen;
    // Only station interfaces are answered.
    if (iface->type != NL80211_IFTYPE_STATION) {
        a.err = EOPNOTSUPP;
        return finish();
    }
    // Settings are kept per interface name and created with defaults on first use: mode 2, no
    // SSID.
    State &st = states_[iface->name];
    handle(cmd, *iface, st, in, count, isSet(cmd) ? 0 : length, a);
    return finish();
}

} // namespace nlsim
