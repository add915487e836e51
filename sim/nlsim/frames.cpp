// Management frames: those the scripted access points send (beacons and replies), the
// frames a station registers for and sends, and the monitor interfaces that see the air.
#include "sim/nlsim/sim.h"
#include "sim/nlsim/sim_internal.h"
#include "sim/nlsim/util.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/nl80211.h>

namespace nlsim {

std::vector<uint8_t> Sim::beaconIes(const Ap &ap) const {
    // The SSID element made at its full size: GCC 12 warns (-Warray-bounds, a known false
    // positive) on an insert into a vector whose two-byte size it knows.
    std::vector<uint8_t> e(2 + ap.ssid.size());
    e[0] = 0;
    e[1] = static_cast<uint8_t>(ap.ssid.size());
    std::copy(ap.ssid.begin(), ap.ssid.end(), e.begin() + 2);
    if (ap.freq < 5000) {
        const uint8_t rates[] = {1, 8, 0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24};
        e.insert(e.end(), std::begin(rates), std::end(rates));
        e.push_back(3);
        e.push_back(1);
        e.push_back(static_cast<uint8_t>(freqChan(ap.freq)));
        const uint8_t ext[] = {50, 4, 0x30, 0x48, 0x60, 0x6c};
        e.insert(e.end(), std::begin(ext), std::end(ext));
    } else {
        const uint8_t rates[] = {1, 8, 0x8c, 0x12, 0x98, 0x24, 0xb0, 0x48, 0x60, 0x6c};
        e.insert(e.end(), std::begin(rates), std::end(rates));
        e.push_back(3);
        e.push_back(1);
        e.push_back(static_cast<uint8_t>(freqChan(ap.freq)));
    }
    e.insert(e.end(), ap.ies.begin(), ap.ies.end());
    return e;
}

std::vector<uint8_t> Sim::mgmtFrame(uint16_t fc, const uint8_t *da, const uint8_t *sa,
                                    const uint8_t *bssid) const {
    std::vector<uint8_t> f(24, 0);
    f[0] = static_cast<uint8_t>(fc & 0xff);
    f[1] = static_cast<uint8_t>(fc >> 8);
    f[2] = 0x3a; // duration 314 us
    f[3] = 0x01;
    std::memcpy(&f[4], da, 6);
    std::memcpy(&f[10], sa, 6);
    std::memcpy(&f[16], bssid, 6);
    return f;
}

void put16(std::vector<uint8_t> &f, uint16_t v) {
    f.push_back(static_cast<uint8_t>(v & 0xff));
    f.push_back(static_cast<uint8_t>(v >> 8));
}
uint16_t capabilityOf(const std::vector<uint8_t> &ies) {
    uint16_t cap = 0x0001 | 0x0400; // ESS, short slot time
    // An RSN element or a WPA one (vendor 00:50:f2 type 1): privacy.
    for (size_t k = 0; k + 2 <= ies.size() && k + 2 + ies[k + 1] <= ies.size(); k += 2 + ies[k + 1]) {
        const uint8_t *e = &ies[k];
        if (e[0] == 48 ||
            (e[0] == 221 && e[1] >= 4 && e[2] == 0x00 && e[3] == 0x50 && e[4] == 0xf2 && e[5] == 1))
            cap |= 0x0010;
    }
    return cap;
}

namespace {
bool prefixOverlap(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    size_t n = std::min(a.size(), b.size());
    // An empty match overlaps everything (and an empty vector may have no storage).
    return n == 0 || std::memcmp(a.data(), b.data(), n) == 0;
}
} // namespace

int Sim::cmdFrame(const Request &r, uint32_t port, uint8_t cmd, std::vector<Builder> &out) {
    int err;
    Iface *i = ifaceOf(r.attrs, err);
    if (!i) return err;
    if (cmd == NL80211_CMD_REGISTER_FRAME) {
        uint16_t type = 0xD0;
        if (const Attr *t = r.attrs.get(NL80211_ATTR_FRAME_TYPE)) {
            if (t->len != 2) return -EINVAL;
            type = t->u16();
        }
        const Attr *m = r.attrs.get(NL80211_ATTR_FRAME_MATCH);
        if (!m || m->len > 255) return -EINVAL;
        if ((type & 0x0C) != 0 || (type & 0xFF03) != 0) return -EINVAL; // management subtypes only
        Registration reg;
        reg.port = port;
        reg.frameType = type;
        reg.match.assign(m->data, m->data + m->len);
        reg.iftype = i->type;
        uint64_t ident = links_.identity ? links_.identity(port) : 0;
        auto k = known_.find(port);
        const uint64_t wdev = i->wdev;
        if (k != known_.end() && k->second != ident) forget(port, k->second); // a new socket on an old port
        auto overlaps = [&]() {
            for (const auto &x : i->regs)
                if (x.frameType == type && x.iftype == i->type && prefixOverlap(x.match, reg.match))
                    return true;
            return false;
        };
        // The kernel drops a socket's registrations when the socket closes; a client that
        // closed one and registers again at once must not meet its own ghost.
        i = byWdev(wdev);
        if (i && overlaps()) {
            reapSockets();
            i = byWdev(wdev); // forgetting a socket may have taken interfaces away
        }
        if (!i) return -ENODEV;
        if (overlaps()) return -EALREADY;
        reg.ident = ident;
        known_[port] = ident;
        i->regs.push_back(reg);
        return 0;
    }
    // FRAME
    // A P2P device has no network interface: it is started instead (frameChannel).
    if (i->type != NL80211_IFTYPE_P2P_DEVICE && links_.isUp && !links_.isUp(i->name)) return -ENETDOWN;
    const Attr *fr = r.attrs.get(NL80211_ATTR_FRAME);
    if (!fr || fr->len < 24 || fr->len > 2304) return -EINVAL;
    const Attr *freq = r.attrs.get(NL80211_ATTR_WIPHY_FREQ);
    if (freq && (freq->len != 4 || !channel(radios[i->radio], freq->u32()))) return -EINVAL;
    uint32_t f = freq ? freq->u32() : isApType(i->type) ? i->apSide.freq : i->freq;
    // Count bytes of channel switch announcements in the frame: each offset inside it, no
    // more of them than the radio counts down.
    std::vector<uint16_t> countAt;
    if (const Attr *offs = r.attrs.get(NL80211_ATTR_CSA_C_OFFSETS_TX)) {
        const size_t most = radios[i->radio].maxCsaCounters;
        if (offs->len == 0 || offs->len % 2 != 0 || (most && offs->len / 2 > most)) return -EINVAL;
        for (size_t k = 0; k < offs->len / 2; k++) {
            uint16_t o;
            std::memcpy(&o, offs->data + 2 * k, 2);
            if (o >= fr->len) return -EINVAL;
            countAt.push_back(o);
        }
    }
    const bool noAck = r.attrs.has(NL80211_ATTR_DONT_WAIT_FOR_ACK);
    const uint64_t cookie = noAck ? 0 : cookie_++;
    if (int e = frameChannel(*i, r.attrs, f, cookie); e < 0) return e;
    std::vector<uint8_t> frame(fr->data, fr->data + fr->len);
    // During a switch of the AP the count bytes get the beacons still to go, as the
    // kernel writes them.
    if (isApType(i->type) && i->apSide.csa.active && !countAt.empty()) {
        const uint64_t now = links_.nowMs(), due = i->apSide.csa.dueMs;
        const uint64_t tuMs = uint64_t{i->apSide.interval} * 1024;
        const uint64_t left = due > now ? ((due - now) * 1000 + tuMs - 1) / tuMs : 0;
        const auto count = static_cast<uint8_t>(std::min<uint64_t>(left, i->apSide.csa.count));
        for (uint16_t o : countAt)
            frame[o] = count;
    }
    airFrameSent(*i, frame.data(), frame.size(), f);
    Ap *ap = apByBssid(fr->data + 4);
    bool acked = ap && !ap->silent && ap->freq == f;
    // Into the air between the simulated radios: the addressee's ACK when it listens there.
    const uint64_t wdev = i->wdev;
    acked = airSend(i, frame, f) || acked;
    i = byWdev(wdev);
    if (!i) return -ENODEV;
    if (noAck) return 0;
    Builder b = msg(NL80211_CMD_FRAME, &r, port);
    b.u64(NL80211_ATTR_COOKIE, cookie);
    out.push_back(std::move(b));
    Builder e = msg(NL80211_CMD_FRAME_TX_STATUS, nullptr, 0);
    putIfaceIds(e, *i);
    e.put(NL80211_ATTR_FRAME, fr->data, fr->len);
    e.u64(NL80211_ATTR_COOKIE, cookie);
    if (acked) e.flag(NL80211_ATTR_ACK);
    after_.emplace_back(groupIds[GroupMlme], e.bytes());
    return 0;
}

void Sim::deliverFrame(Iface &i, const std::vector<uint8_t> &frame, uint32_t freq, int32_t signalDbm) {
    if (frame.size() < 24) return;
    uint16_t type = frame[0] & 0xFC;
    std::vector<uint8_t> body(frame.begin() + 24, frame.end());
    for (const auto &reg : i.regs) {
        if (reg.iftype != i.type || reg.frameType != type) continue;
        if (body.size() < reg.match.size() || !std::equal(reg.match.begin(), reg.match.end(), body.begin()))
            continue;
        Builder e = msg(NL80211_CMD_FRAME, nullptr, 0);
        putIfaceIds(e, i);
        e.u32(NL80211_ATTR_WIPHY_FREQ, freq);
        e.s32(NL80211_ATTR_RX_SIGNAL_DBM, signalDbm);
        e.put(NL80211_ATTR_FRAME, frame.data(), frame.size());
        eventTo(reg.port, e);
        return; // the first matching registration takes it
    }
}

// A frame heard on a radio also reaches its monitor interfaces, behind a radiotap
// header: flags, rate, antenna signal and RX flags (an RX frame, no FCS).
void Sim::toMonitors(const Iface &i, const std::vector<uint8_t> &frame, int32_t signalDbm) {
    if (!writeFrame) return;
    for (const auto &m : ifaces) {
        if (m.radio != i.radio || m.type != NL80211_IFTYPE_MONITOR || m.tapFd < 0) continue;
        std::vector<uint8_t> out = {0, 0, 14, 0, 0x26, 0x40, 0, 0, 0, 12, static_cast<uint8_t>(signalDbm),
                                    0, 0, 0};
        out.insert(out.end(), frame.begin(), frame.end());
        writeFrame(m.tapFd, out.data(), out.size());
    }
}

// A frame sent on a monitor interface (radiotap, then 802.11) goes into the air; its
// transmit report comes back on the monitor: radiotap with TX flags and no RX flags,
// failed (0x0001) when no AP of that address hears it.
void Sim::fromMonitor(Iface &mon, const uint8_t *p, size_t len) {
    if (len < 8 || p[0] != 0) return;
    size_t rt = static_cast<size_t>(p[2] | p[3] << 8);
    if (rt < 8 || rt > len || len - rt < 10) return;
    const uint8_t *f = p + rt;
    size_t n = len - rt;
    Ap *ap = n >= 10 ? apByBssid(f + 4) : nullptr;
    bool acked = ap && !ap->silent;
    // The AP software's frames on its radio's monitor go out on its AP's channel.
    for (auto &a : ifaces)
        if (a.radio == mon.radio && isApType(a.type) && a.apSide.beaconing) {
            acked = airSend(&a, std::vector<uint8_t>(f, f + n), a.apSide.freq) || acked;
            break;
        }
    if (links_.trace) links_.trace("monitor " + mon.name + " sent " + std::to_string(n) + " bytes");
    if (!writeFrame || mon.tapFd < 0) return;
    std::vector<uint8_t> out = {0, 0, 12, 0, 0x02, 0x80, 0, 0, 0, 0, static_cast<uint8_t>(acked ? 0 : 1), 0};
    out.insert(out.end(), f, f + n);
    writeFrame(mon.tapFd, out.data(), out.size());
}

} // namespace nlsim
