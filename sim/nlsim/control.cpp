// The control words of `simctl air`: the scripted access points, injected events, and
// the state report.
#include "sim/nlsim/sim.h"
#include "sim/nlsim/sim_internal.h"
#include "sim/nlsim/util.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/nl80211.h>

namespace nlsim {

namespace {

// Splits control words the way sim.sock does: blanks separate, double quotes hold them.
std::vector<std::string> controlWords(const std::string &line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            i++;
        if (i >= line.size()) break;
        std::string word;
        // A quote groups blanks only when it opens the word, so `"ssid=a b"` gives one word but
        // `ssid="a b"` gives two, `ssid="a` and `b"`. An unclosed quote runs to the end of the
        // line, and `""` yields an empty word.
        if (line[i] == '"') {
            i++;
            while (i < line.size() && line[i] != '"')
                word += line[i++];
            if (i < line.size()) i++;
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t')
                word += line[i++];
        }
        out.push_back(word);
    }
    return out;
}

// Selects how putValue parses the text after the '=' and which Builder call stores it.
enum Kind { KU8, KU16, KU32, KU64, KMac, KHex, KFlag, KStr };
struct AttrName {
    const char *name;
    uint16_t id;
    Kind kind;
};
// Turns a bare attribute name into a table entry: A(MAC, KMac) becomes {"MAC", NL80211_ATTR_MAC,
// KMac}. Event words therefore name attributes without the NL80211_ATTR_ prefix, matched
// case-sensitively.
#define A(x, k)                                                                                              \
    { #x, NL80211_ATTR_##x, k }
// Searched linearly by eventCommand. A name missing here can still be sent through the
// "@NUMBER=HEX" form.
const AttrName attrNames[] = {
    A(WIPHY, KU32),
    A(IFINDEX, KU32),
    A(WDEV, KU64),
    A(MAC, KMac),
    A(FRAME, KHex),
    A(REASON_CODE, KU16),
    A(STATUS_CODE, KU16),
    A(TIMED_OUT, KFlag),
    A(WIPHY_FREQ, KU32),
    A(REG_INITIATOR, KU8),
    A(REG_TYPE, KU8),
    A(REG_ALPHA2, KStr),
    A(COOKIE, KU64),
    A(ACK, KFlag),
    A(DISCONNECTED_BY_AP, KFlag),
    A(REQ_IE, KHex),
    A(RESP_IE, KHex),
    A(IE, KHex),
    A(KEY_TYPE, KU32),
    A(KEY_IDX, KU8),
    A(KEY_SEQ, KHex),
    A(DURATION, KU32),
    A(CQM, KHex),
    A(CHANNEL_WIDTH, KU32),
    A(CENTER_FREQ1, KU32),
    A(CENTER_FREQ2, KU32),
    A(WIPHY_CHANNEL_TYPE, KU32),
    A(RADAR_EVENT, KU32),
    A(SSID, KStr),
    A(RX_SIGNAL_DBM, KU32),
    A(STA_WME, KHex),
    A(REKEY_DATA, KHex),
    A(PMKSA_CANDIDATE, KHex),
    A(TDLS_OPERATION, KU8),
    A(CONN_FAILED_REASON, KU32),
    A(IE_RIC, KHex),
    A(SCAN_SSIDS, KHex),
    A(SCAN_FREQUENCIES, KHex),
    A(IFTYPE, KU32),
    A(IFNAME, KStr),
};
#undef A

// Returns false when the text does not parse or is out of range, and then adds nothing to the
// message.
bool putValue(Builder &b, uint16_t id, Kind kind, const std::string &v) {
    long long n = 0;
    std::vector<uint8_t> bytes;
    uint8_t mac[6];
    switch (kind) {
    case KU8:
        // Negative input is allowed and wraps when cast, so REG_TYPE=-1 stores the byte 0xff.
        if (!number(v, -128, 255, n)) return false;
        b.u8(id, static_cast<uint8_t>(n));
        return true;
    case KU16:
        if (!number(v, 0, 0xffff, n)) return false;
        b.u16(id, static_cast<uint16_t>(n));
        return true;
    case KU32:
        // Signed or unsigned input both fit: RX_SIGNAL_DBM=-50 is stored as 0xffffffce.
        if (!number(v, -2147483648LL, 0xffffffffLL, n)) return false;
        b.u32(id, static_cast<uint32_t>(n));
        return true;
    case KU64:
        // Capped at the largest long long, since number parses into one; the upper half of the u64
        // range cannot be written in decimal.
        if (!number(v, 0, 0x7fffffffffffffffLL, n)) return false;
        b.u64(id, static_cast<uint64_t>(n));
        return true;
    case KMac:
        if (!parseMac(v, mac)) return false;
        b.put(id, mac, 6);
        return true;
    case KHex:
        if (!parseHex(v, bytes)) return false;
        b.put(id, bytes.data(), bytes.size());
        return true;
    case KFlag:
        // A flag carries no payload, so any value after '=' is ignored.
        b.flag(id);
        return true;
    case KStr:
        b.str(id, v);
        return true;
    }
    // Reached only for a Kind outside the enum.
    return false;
}

} // namespace

std::string Sim::apCommand(const std::vector<std::string> &w, std::string &out) {
    (void)out;
    if (w.size() < 3) return "usage: ap add|set|del|deauth|disassoc|frame|key|michael NAME ...";
    const std::string &op = w[1];
    const std::string &name = w[2];
    if (name.empty() || name.size() > 32) return "bad AP name";
    // Key and michael words are not KEY=VALUE pairs, so they go to airApCommand before the key
    // check below.
    if (op == "key" || op == "michael") {
        Ap *ap = apByName(name);
        return ap ? airApCommand(w, *ap) : "no AP " + name;
    }
    static const char *const keys[] = {"bssid",       "ssid",         "freq",      "signal", "ies", "presp",
                                       "auth-status", "assoc-status", "silent",    "netns",  "tap", "reason",
                                       "hidden",      "capa",         "assoc-ies", "uapsd"};
    // Every word after the name must be a known KEY=VALUE, whatever the operation. For "frame" the
    // loop stops at the first word, which is hex, not a pair.
    for (size_t k = 3; k < w.size(); k++) {
        size_t eq = w[k].find('=');
        if (op == "frame" && k == 3) break;
        if (eq == std::string::npos) return "expected KEY=VALUE: " + w[k];
        bool ok = false;
        for (const char *key : keys)
            if (w[k].compare(0, eq, key) == 0 && std::strlen(key) == eq) ok = true;
        if (!ok) return "unknown key " + w[k].substr(0, eq);
    }
    // Add starts from a default Ap in fresh; set starts from the stored one. All changes go into
    // the copy next and are written back only after every check passes, so a failed set leaves the
    // AP untouched.
    if (op == "add" || op == "set") {
        Ap *ap = apByName(name);
        Ap fresh;
        if (op == "add") {
            if (ap) return "AP " + name + " exists";
            if (aps.size() >= 64) return "too many APs";
            fresh.name = name;
            fresh.bornMs = links_.nowMs();
            // For add, ap points at the local fresh, which is not yet in aps. The BSSID check
            // below therefore compares against every stored AP.
            ap = &fresh;
        } else if (!ap) {
            return "no AP " + name;
        }
        Ap next = *ap;
        bool f;
        std::string v = option(w, 3, "bssid", f);
        if (f && !parseMac(v, next.bssid)) return "bad bssid";
        if (op == "add" && !f) return "bssid= is required";
        v = option(w, 3, "ssid", f);
        if (f) {
            if (v.size() > 32) return "SSID longer than 32 bytes";
            next.ssid = v;
        } else if (op == "add") {
            return "ssid= is required";
        }
        long long n;
        v = option(w, 3, "freq", f);
        if (f) {
            // The frequency must be within 2400..6000 and also map to a channel through freqChan.
            if (!number(v, 2400, 6000, n) || !freqChan(static_cast<uint32_t>(n))) return "bad freq";
            next.freq = static_cast<uint32_t>(n);
        } else if (op == "add") {
            return "freq= is required";
        }
        v = option(w, 3, "signal", f);
        if (f) {
            // Given in mBm; the frame paths divide by 100 for dBm, so -4500 becomes -45.
            if (!number(v, -10000, 0, n)) return "bad signal (mBm)";
            next.signal = static_cast<int32_t>(n);
        }
        v = option(w, 3, "ies", f);
        if (f && (!parseHex(v, next.ies) || next.ies.size() > 2200)) return "bad ies";
        v = option(w, 3, "presp", f);
        if (f) {
            if (!parseHex(v, next.presp) || next.presp.size() > 2200) return "bad presp";
            next.hasPresp = true;
        }
        v = option(w, 3, "assoc-ies", f);
        if (f && (!parseHex(v, next.assocIes) || next.assocIes.size() > 2200)) return "bad assoc-ies";
        v = option(w, 3, "uapsd", f);
        if (f) {
            // Allowed values are -1 or a 4-bit mask from 0 to 15.
            if (!number(v, -1, 15, n)) return "bad uapsd (-1 or a mask of 4 bits)";
            next.uapsd = static_cast<int>(n);
        }
        v = option(w, 3, "auth-status", f);
        if (f) {
            std::string why = airAuthStatus(v, next);
            if (!why.empty()) return why;
        }
        v = option(w, 3, "assoc-status", f);
        if (f) {
            if (!number(v, 0, 0xffff, n)) return "bad assoc-status";
            next.assocStatus = static_cast<uint16_t>(n);
        }
        v = option(w, 3, "silent", f);
        if (f) {
            if (v != "0" && v != "1") return "silent=0|1";
            next.silent = v == "1";
        }
        v = option(w, 3, "capa", f);
        if (f) {
            // "auto" is kept as -1, outside the 0..0xffff range of explicit values.
            if (v == "auto")
                next.capability = -1;
            else if (!number(v, 0, 0xffff, n))
                return "capa=auto|NUMBER";
            else
                next.capability = static_cast<int32_t>(n);
        }
        v = option(w, 3, "hidden", f);
        if (f) {
            if (v != "0" && v != "1" && v != "2") return "hidden=0|1|2";
            // The single digit is turned into its value: "2" becomes 2.
            next.hidden = static_cast<uint8_t>(v[0] - '0');
        }
        std::string netns = option(w, 3, "netns", f);
        bool hasNetns = f;
        std::string tap = option(w, 3, "tap", f);
        bool hasTap = f;
        // A tap is created only once, on add. Set may not give netns or tap at all.
        if (op == "set" && (hasNetns || hasTap)) return "netns= and tap= are given with ap add";
        if (hasTap != hasNetns) return "tap= and netns= go together";
        for (auto &other : aps)
            if (&other != ap && std::memcmp(other.bssid, next.bssid, 6) == 0) return "BSSID in use";
        if (hasTap) {
            // The interface name is limited to 15 bytes, and the namespace name must not contain
            // '/'.
            if (tap.empty() || tap.size() > 15 || netns.empty() || netns.size() > 64 ||
                netns.find('/') != std::string::npos)
                return "bad tap= or netns=";
            next.tap = tap;
            next.netns = netns;
            // The hook returns a descriptor or a negative errno; without a hook the result is
            // -EOPNOTSUPP. The sign is flipped for strerror.
            int fd = links_.apTap ? links_.apTap(next) : -EOPNOTSUPP;
            if (fd < 0) return "cannot create " + tap + " in " + netns + ": " + std::strerror(-fd);
            next.tapFd = fd;
        }
        *ap = next;
        // The earlier write through ap filled fresh, so the pushed copy holds all the parsed
        // settings.
        if (op == "add") aps.push_back(fresh);
        return "";
    }
    Ap *ap = apByName(name);
    if (!ap) return "no AP " + name;
    if (op == "del") {
        // The AP's tap, if any, is handed to the destroy hook before the entry goes.
        if (ap->tapFd >= 0 && links_.destroy) links_.destroy(ap->tapFd);
        // ap points into aps, so its index is its distance from the vector's start.
        aps.erase(aps.begin() + (ap - aps.data()));
        return "";
    }
    if (op == "deauth" || op == "disassoc") {
        bool f;
        // The default reasons are 3 for deauth and 8 for disassoc. The subtype byte passed on is
        // 0xC0 for deauth and 0xA0 for disassoc.
        long long reason = op == "deauth" ? 3 : 8;
        std::string v = option(w, 3, "reason", f);
        if (f && !number(v, 1, 0xffff, reason)) return "bad reason";
        bool sent = false;
        // Every non-idle interface whose BSSID matches this AP loses its link, not just the first
        // one.
        for (auto &i : ifaces)
            if (i.link != Link::Idle && std::memcmp(i.bssid, ap->bssid, 6) == 0) {
                linkDown(i, static_cast<uint16_t>(reason), true, true, op == "deauth" ? 0xC0 : 0xA0);
                sent = true;
            }
        return sent ? "" : "no station of " + name + " is joined";
    }
    if (op == "frame") {
        if (w.size() != 4) return "usage: ap frame NAME HEX";
        std::vector<uint8_t> f;
        // The frame needs 24 bytes for the management header and may not exceed the 2304-byte
        // frame body limit.
        if (!parseHex(w[3], f) || f.size() < 24 || f.size() > 2304) return "frame: 24 to 2304 bytes of hex";
        // Frame-control bits 2-3 hold the type; zero means a management frame.
        if ((f[0] & 0x0C) != 0) return "frame: management frames only";
        if (links_.airFrame) links_.airFrame(f, ap->freq);
        bool heard = false;
        for (auto &i : ifaces) {
            if (i.type == NL80211_IFTYPE_MONITOR) continue;
            // Address 1 sits at offset 4. An interface hears the frame when address 1 is its MAC
            // or has the group bit set (broadcast or multicast).
            bool toUs = std::memcmp(&f[4], i.mac, 6) == 0 || (f[4] & 1);
            if (!toUs) continue;
            uint8_t sub = f[0] & 0xFC;
            // A deauth or disassoc whose address 3 (offset 16) is the joined BSSID ends the link
            // instead of being delivered. The reason is little-endian at offsets 24-25, so bytes
            // 03 00 give reason 3.
            if ((sub == 0xC0 || sub == 0xA0) && i.link != Link::Idle &&
                std::memcmp(i.bssid, &f[16], 6) == 0 && f.size() >= 26) {
                mlmeEvent(i, sub == 0xA0 ? NL80211_CMD_DISASSOCIATE : NL80211_CMD_DEAUTHENTICATE, f);
                linkDown(i, static_cast<uint16_t>(f[24] | f[25] << 8), true, false, sub);
            } else {
                deliverFrame(i, f, ap->freq, ap->signal / 100);
            }
            // Monitors get a copy once for each interface that heard the frame.
            toMonitors(i, f, ap->signal / 100);
            heard = true;
        }
        return heard ? "" : "no interface hears that address";
    }
    return "unknown ap operation " + op;
}

std::string Sim::eventCommand(const std::vector<std::string> &w, bool raw) {
    // GROUP is matched exactly against groupNames. When several names match, the last index wins.
    if (w.size() < 3) return raw ? "usage: raw GROUP HEX" : "usage: event GROUP CMD [ATTR=VALUE...]";
    int group = -1;
    for (int g = 0; g < GroupCount; g++)
        if (w[1] == groupNames[g]) group = g;
    if (group < 0) return "unknown group " + w[1];
    if (raw) {
        // The generic header and attributes as given, behind a netlink header of ours.
        std::vector<uint8_t> body;
        // Raw hex supplies the generic header and attributes, limited to 4096 bytes.
        if (w.size() != 3 || !parseHex(w[2], body) || body.size() > 4096) return "bad hex";
        Builder b(familyId, 0, 0, 0);
        b.raw(body.data(), body.size());
        event(static_cast<Group>(group), b);
        return "";
    }
    int cmd = commandByName(w[2]);
    if (cmd < 0) return "unknown command " + w[2];
    Builder b = msg(static_cast<uint8_t>(cmd), nullptr, 0);
    // A first pass over the words. "bare" suppresses the default identifiers, and any WIPHY=,
    // IFINDEX= or WDEV= counts as the caller's own.
    bool bare = false, own = false;
    for (size_t k = 3; k < w.size(); k++) {
        if (w[k] == "bare") bare = true;
        if (w[k].rfind("WIPHY=", 0) == 0 || w[k].rfind("IFINDEX=", 0) == 0 || w[k].rfind("WDEV=", 0) == 0)
            own = true;
    }
    // Otherwise the first interface's identifiers go first. With no interfaces, the event carries
    // none.
    if (!bare && !own && !ifaces.empty()) {
        putIfaceIds(b, ifaces[0]);
    }
    for (size_t k = 3; k < w.size(); k++) {
        if (w[k] == "bare") continue;
        size_t eq = w[k].find('=');
        std::string key = w[k].substr(0, eq);
        // A word without '=' yields an empty value, which only flag attributes accept.
        std::string value = eq == std::string::npos ? "" : w[k].substr(eq + 1);
        const AttrName *an = nullptr;
        for (const auto &x : attrNames)
            if (key == x.name) an = &x;
        if (an) {
            if ((eq == std::string::npos && an->kind != KFlag) || !putValue(b, an->id, an->kind, value))
                return "bad value for " + key;
            continue;
        }
        // "@NUMBER=HEX": any attribute as raw bytes.
        long long id;
        // "@NUMBER=HEX" writes attribute NUMBER (1 to 0x3fff) as raw bytes, so "@42=0102" adds
        // attribute 42 holding 01 02.
        if (key.size() > 1 && key[0] == '@' && number(key.substr(1), 1, 0x3fff, id)) {
            if (!putValue(b, static_cast<uint16_t>(id), KHex, value)) return "bad hex for " + key;
            continue;
        }
        return "unknown attribute " + key;
    }
    // The size is checked after every attribute is added; an oversized event is not sent.
    if (b.size() > 8192) return "event too long";
    event(static_cast<Group>(group), b);
    return "";
}

std::string Sim::state() {
    std::string s = "port " + std::to_string(port) + "\ncountry " + country + "\n";
    char line[256];
    for (auto &r : radios) {
        std::snprintf(line, sizeof line,
                      "radio %s index=%u split=%d scan-events=%d scan-ms=%llu generation=%u\n",
                      r.name.c_str(), r.index, r.split, r.scanEvents,
                      static_cast<unsigned long long>(r.scanMs), r.generation);
        s += line;
    }
    // Indexed by the Link value, so this list must follow the enum's order.
    static const char *const linkNames[] = {"idle", "authenticating", "authenticated", "associating",
                                            "associated"};
    for (auto &i : ifaces) {
        std::snprintf(line, sizeof line,
                      "iface %s ifindex=%u type=%u mac=%s link=%s bssid=%s freq=%u authorized=%d scanning=%d "
                      "registrations=%zu keys=%zu bss=%zu\n",
                      i.name.c_str(), i.ifindex, i.type, macText(i.mac).c_str(),
                      linkNames[static_cast<int>(i.link)], macText(i.bssid).c_str(), i.freq, i.authorized,
                      i.scanning, i.regs.size(), i.keys.size(), i.bss.size());
        s += line;
        // AP-type interfaces add their own AP lines from apState.
        if (isApType(i.type)) s += apState(i);
        for (auto &g : i.regs)
            s += "registration " + i.name + " port=" + std::to_string(g.port) +
                 " type=" + std::to_string(g.frameType) +
                 " match=" + hexText(g.match.data(), g.match.size()) + "\n";
    }
    for (auto &t : stas) {
        std::snprintf(line, sizeof line, "sta %s mac=%s freq=%u joined=%d bssid=%s\n", t.name.c_str(),
                      macText(t.mac).c_str(), t.freq, t.joined, macText(t.bssid).c_str());
        s += line;
    }
    for (auto &a : aps) {
        std::snprintf(line, sizeof line, "ap %s bssid=%s freq=%u signal=%d silent=%d tap=%s\n",
                      a.name.c_str(), macText(a.bssid).c_str(), a.freq, a.signal, a.silent, a.tap.c_str());
        s += line;
    }
    return s;
}

std::string Sim::control(const std::string &line) {
    // Longer lines are refused before they are split into words.
    if (line.size() > 16384) return "ERR line too long\n";
    // Cleared at the start of every command, before dispatch.
    p2pWatchAsked_.clear();
    auto w = controlWords(line);
    if (w.empty()) return "ERR empty command\n";
    std::string out, err;
    const std::string &c = w[0];
    if (c == "ap") {
        err = apCommand(w, out);
    } else if (c == "errno") {
        // The count n defaults to 1. An errno of 0 removes the injection for that command; any
        // other value replaces it with {errno, count}.
        long long e, n = 1;
        int cmd = w.size() >= 3 ? commandByName(w[1]) : -1;
        if (w.size() < 3 || w.size() > 4 || cmd < 0 || !number(w[2], 0, 4095, e) ||
            (w.size() == 4 && !number(w[3], 1, 1000000, n)))
            err = "usage: errno CMD ERRNO [N]";
        else if (e == 0)
            injected_.erase(static_cast<uint32_t>(cmd));
        else
            injected_[static_cast<uint32_t>(cmd)] = {static_cast<int>(e), static_cast<int>(n)};
    } else if (c == "event") {
        err = eventCommand(w, false);
    } else if (c == "raw") {
        err = eventCommand(w, true);
    } else if (c == "set") {
        Radio *rad = nullptr;
        for (auto &r : radios)
            if (w.size() >= 2 && r.name == w[1]) rad = &r;
        if (!rad || w.size() < 3) {
            err = "usage: set PHY scan-events=0|1 scan-ms=N bss-expire-ms=N noise=DBM busy=PERCENT";
        } else {
            // Stops at the first bad setting. Settings earlier on the line stay applied, so "set
            // phy0 scan-ms=5 bogus" still sets scan-ms.
            for (size_t k = 2; k < w.size() && err.empty(); k++) {
                long long ms;
                // Only the exact words scan-events=0 and scan-events=1 are accepted; the last
                // character picks the value.
                if (w[k] == "scan-events=0" || w[k] == "scan-events=1")
                    rad->scanEvents = w[k].back() == '1';
                else if (w[k].rfind("scan-ms=", 0) == 0 && number(w[k].substr(8), 1, 600000, ms))
                    rad->scanMs = static_cast<uint64_t>(ms);
                else if (w[k].rfind("bss-expire-ms=", 0) == 0 && number(w[k].substr(14), 1, 3600000, ms))
                    rad->bssExpireMs = static_cast<uint64_t>(ms);
                else if (!scanSetting(*rad, w[k]) && !rocSetting(*rad, w[k]))
                    err = "unknown setting " + w[k];
            }
        }
    } else if (c == "sta") {
        err = staCommand(w, out);
    } else if (c == "p2p") {
        err = p2pCommand(w, out);
    } else if (c == "idle") {
        err = idleCommand(w);
    } else if (c == "radar") {
        err = radarCommand(w);
    } else if (c == "news" || c == "keys") {
        err = airControl(w, out);
    } else if (c == "state") {
        out = state();
    } else if (c == "private" || c == "private-cmd") {
        err = privateCommand(w, out);
    } else if (scanControl(w, out, err)) {
    } else if (rocControl(w, out, err)) {
    } else if (c == "help") {
        out =
            "ap add NAME bssid= ssid= freq= [signal= ies= presp= assoc-ies= uapsd= auth-status= "
            "assoc-status= silent= "
            "hidden= capa= netns= "
            "tap=]\n"
            "ap set NAME KEY=VALUE...\nap del NAME\nap deauth|disassoc NAME [reason=]\nap frame NAME HEX\n"
            "ap key NAME pairwise CIPHER HEX | group CIPHER INDEX HEX | clear\nap michael NAME [group] "
            "[index=N]\n"
            "sta add NAME mac= freq= [netns= tap=]\nsta del NAME\nsta frame NAME HEX\nsta probe NAME [ssid=] "
            "[ies=]\nsta key NAME pairwise CIPHER HEX | group CIPHER INDEX HEX | clear\n"
            "p2p add NAME mac= [freq=] [ies=]\np2p set NAME [freq=] [ies=] [answer=0|1]\np2p del NAME\n"
            "p2p frame NAME HEX [freq=]\np2p probe NAME freq= [ies=]\np2p watch NAME\n"
            "idle IFACE MAC SECONDS\n"
            "news [since=N|clear]\nkeys [since=N|clear]\nframes [since=N|clear]\nprivate [since=N|clear]\n"
            "private-cmd IFNAME HEX\n"
            "errno CMD ERRNO [N]\nevent GROUP CMD [ATTR=VALUE...] [bare]\nraw GROUP HEX\n"
            "set PHY scan-events=0|1 scan-ms=N bss-expire-ms=N noise=DBM busy=PERCENT\nscans "
            "[clear]\nstate\n";
    } else {
        err = "unknown command (try help)";
    }
    // Multicasts queued while the command ran are sent only now, after its work. The queue is
    // cleared even when no multicast hook is set.
    for (auto &m : after_)
        if (links_.multicast) links_.multicast(m.first, m.second);
    after_.clear();
    // Any output comes first, then "OK" or "ERR reason" as the last line; "state" returns the
    // report followed by "OK".
    return out + (err.empty() ? "OK\n" : "ERR " + err + "\n");
}

} // namespace nlsim
