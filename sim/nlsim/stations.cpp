// Scripted stations: independent peers for an AP interface, driven by control words.
// Each sits on one channel, sends the management frames it is told to (probe requests
// of its own making too) and tells in the news each frame it hears. `idle` moves an AP's
// station back in time, as if it had been silent for a while.
#include "sim/nlsim/sim.h"
#include "sim/nlsim/sim_internal.h"
#include "sim/nlsim/util.h"

#include <cerrno>
#include <cstring>
#include <linux/nl80211.h>
#include <string>

namespace nlsim {

namespace {
constexpr size_t MaxStas = 64;
} // namespace

// Frames on the air reach the scripted stations on their channel: each one addressed to
// a station (or to all) goes into the news; an association response with status 0 from
// an AP makes the station joined, a deauthentication or disassociation from it (to the
// station or to all) ends that.
bool Sim::staHears(const std::vector<uint8_t> &f, uint32_t freq) {
    if (f.size() < 24) return false;
    bool group = f[4] & 1, acked = false;
    for (auto &t : stas) {
        if (t.freq != freq) continue;
        bool toMe = std::memcmp(&f[4], t.mac, 6) == 0;
        if (!toMe && !group) continue;
        acked = acked || toMe;
        uint8_t sub = f[0] & 0xFC;
        bool mgmt = (f[0] & 0x0C) == 0;
        if (mgmt && toMe && (sub == 0x10 || sub == 0x30) && f.size() >= 28 && f[26] == 0 && f[27] == 0) {
            t.joined = true;
            std::memcpy(t.bssid, &f[16], 6);
        }
        // A group-addressed one from its AP sends every station of that BSS away.
        if (mgmt && (sub == 0xC0 || sub == 0xA0) && std::memcmp(t.bssid, &f[16], 6) == 0) t.joined = false;
        news_.add("sta-heard sta=" + t.name + " mac=" + macText(t.mac) + " freq=" + std::to_string(freq) +
                  " frame=" + hexText(f.data(), f.size()));
    }
    return acked;
}

// sta add NAME mac=MAC freq=MHZ [netns=NS tap=NAME] | del NAME | frame NAME HEX |
// probe NAME [ssid=S] [ies=HEX] | key NAME pairwise CIPHER HEX | group CIPHER INDEX HEX | clear
std::string Sim::staCommand(const std::vector<std::string> &w, std::string &out) {
    if (w.size() < 3) return "usage: sta add|del|frame|probe NAME ...";
    const std::string &op = w[1], &name = w[2];
    if (name.empty() || name.size() > 32) return "bad station name";
    ScriptedSta *t = nullptr;
    for (auto &x : stas)
        if (x.name == name) t = &x;
    if (op == "add") {
        if (t) return "station " + name + " exists";
        if (stas.size() >= MaxStas) return "too many stations";
        ScriptedSta n;
        n.name = name;
        bool f1, f2;
        std::string m = option(w, 3, "mac", f1), fq = option(w, 3, "freq", f2);
        long long freq;
        if (!f1 || !parseMac(m, n.mac) || (n.mac[0] & 1)) return "mac= (an individual address) is required";
        if (!f2 || !number(fq, 2400, 6000, freq) || !freqChan(static_cast<uint32_t>(freq)))
            return "freq= (MHz) is required";
        n.freq = static_cast<uint32_t>(freq);
        bool f3, f4;
        n.netns = option(w, 3, "netns", f3);
        n.tap = option(w, 3, "tap", f4);
        if (w.size() != (f3 || f4 ? 7u : 5u) || f3 != f4)
            return "usage: sta add NAME mac=MAC freq=MHZ [netns=NS tap=NAME]";
        for (const auto &x : stas)
            if (std::memcmp(x.mac, n.mac, 6) == 0) return "address in use";
        if (f3) {
            if (n.tap.empty() || n.tap.size() > 15 || n.netns.empty() || n.netns.size() > 64 ||
                n.netns.find('/') != std::string::npos)
                return "bad tap= or netns=";
            // Its TAP in the test namespace, made as a scripted AP's is (address = its own).
            Ap shape;
            shape.netns = n.netns;
            shape.tap = n.tap;
            std::memcpy(shape.bssid, n.mac, 6);
            int fd = links_.apTap ? links_.apTap(shape) : -EOPNOTSUPP;
            if (fd < 0) return "cannot create " + n.tap + " in " + n.netns + ": " + std::strerror(-fd);
            n.tapFd = fd;
        }
        stas.push_back(n);
        return "";
    }
    if (!t) return "no station " + name;
    if (op == "del") {
        if (t->tapFd >= 0 && links_.destroy) links_.destroy(t->tapFd);
        stas.erase(stas.begin() + (t - stas.data()));
        return "";
    }
    if (op == "key") return airKeyWords(w, "sta", t->ptk, t->gtk);
    std::vector<uint8_t> f;
    if (op == "frame") {
        if (w.size() != 4 || !parseHex(w[3], f) || f.size() < 24 || f.size() > 2304)
            return "usage: sta frame NAME HEX (24 to 2304 bytes)";
        if ((f[0] & 0x0C) != 0) return "frame: management frames only";
        std::memcpy(&f[10], t->mac, 6); // it sends with its own address
    } else if (op == "probe") {
        bool found;
        std::string ssid = option(w, 3, "ssid", found);
        std::vector<uint8_t> ies;
        std::string hex = option(w, 3, "ies", found);
        if (ssid.size() > 32 || (found && (!parseHex(hex, ies) || ies.size() > 2048)))
            return "usage: sta probe NAME [ssid=S] [ies=HEX]";
        for (size_t k = 3; k < w.size(); k++)
            if (w[k].rfind("ssid=", 0) != 0 && w[k].rfind("ies=", 0) != 0) return "unknown word " + w[k];
        static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        f = mgmtFrame(0x40, bcast, t->mac, bcast);
        f.push_back(0);
        f.push_back(static_cast<uint8_t>(ssid.size()));
        f.insert(f.end(), ssid.begin(), ssid.end());
        const uint8_t rates[] = {1, 8, 0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24};
        f.insert(f.end(), std::begin(rates), std::end(rates));
        f.insert(f.end(), ies.begin(), ies.end());
    } else {
        return "unknown sta operation " + op;
    }
    uint32_t freq = t->freq;
    std::string who = t->name;
    news_.add("sta-sent sta=" + who + " freq=" + std::to_string(freq) +
              " frame=" + hexText(f.data(), f.size()));
    bool acked = airSend(nullptr, f, freq);
    out = std::string("ack=") + (acked ? "1" : "0") + "\n";
    return "";
}

// Whether an Ethernet frame crosses between an AP interface and a scripted station joined
// with it: EAPOL always; anything else with the AP's entry for the station authorised and
// the keys of both sides equal (the station's as derived, the AP's as installed: the same
// bytes), or neither side keyed. Group frames need the AP's group key at the index of the
// station's.
bool Sim::staPasses(Iface &ap, const ScriptedSta &t, const uint8_t *p, size_t len, bool toStation) {
    if (len < 14) return false;
    if ((p[12] << 8 | p[13]) == 0x888E) return true;
    ApStation *e = apStation(ap, t.mac);
    if (!e || !(e->flags & (1u << NL80211_STA_FLAG_AUTHORIZED))) return false;
    const Key *pair = nullptr;
    for (const auto &k : ap.keys)
        if (k.pairwise && std::memcmp(k.mac, t.mac, 6) == 0) pair = &k;
    auto same = [](const Key &k, const AirKey &a) { return k.cipher == a.cipher && k.data == a.data; };
    if (toStation && (p[0] & 1)) {
        bool any = false;
        for (const auto &k : ap.keys) {
            if (k.pairwise) continue;
            any = true;
            if (t.gtk.cipher && k.idx == t.gtk.idx && same(k, t.gtk)) return true;
        }
        return !any && !pair && !t.ptk.cipher;
    }
    if (!pair && !t.ptk.cipher) return true;
    return pair && same(*pair, t.ptk);
}

void Sim::toStas(Iface &ap, const uint8_t *p, size_t len) {
    for (auto &t : stas) {
        if (!t.joined || t.tapFd < 0 || t.freq != ap.apSide.freq || std::memcmp(t.bssid, ap.mac, 6) != 0)
            continue;
        if (!(p[0] & 1) && std::memcmp(p, t.mac, 6) != 0) continue;
        if (!staPasses(ap, t, p, len, true)) continue;
        if (ApStation *e = apStation(ap, t.mac)) {
            e->txBytes += len;
            e->txPackets++;
        }
        if (writeFrame) writeFrame(t.tapFd, p, len);
    }
}

// A frame from a scripted station's TAP: to the AP interface it joined.
void Sim::fromSta(int fd, const uint8_t *p, size_t len) {
    for (auto &t : stas) {
        if (t.tapFd != fd) continue;
        Iface *ap = t.joined ? apIface(t.bssid, t.freq) : nullptr;
        if (!ap || ap->tapFd < 0) return;
        if (!apStation(*ap, t.mac)) apUnexpected(*ap, t.mac); // data from a station it does not know
        if (!staPasses(*ap, t, p, len, false)) return;
        if (ApStation *e = apStation(*ap, t.mac)) {
            e->rxBytes += len;
            e->rxPackets++;
            e->lastMs = links_.nowMs();
        }
        if (writeFrame) writeFrame(ap->tapFd, p, len);
        return;
    }
}

// idle IFACE MAC SECONDS: the AP interface last heard that station so long ago.
std::string Sim::idleCommand(const std::vector<std::string> &w) {
    uint8_t mac[6];
    long long sec;
    if (w.size() != 4 || !parseMac(w[2], mac) || !number(w[3], 0, 86400, sec))
        return "usage: idle IFACE MAC SECONDS";
    for (auto &i : ifaces) {
        if (i.name != w[1]) continue;
        if (!isApType(i.type)) return w[1] + " is no AP interface";
        ApStation *s = apStation(i, mac);
        if (!s) return "no station " + w[2] + " at " + w[1];
        uint64_t now = links_.nowMs(), back = static_cast<uint64_t>(sec) * 1000;
        s->lastMs = now > back ? now - back : 0;
        return "";
    }
    return "no interface " + w[1];
}

} // namespace nlsim
