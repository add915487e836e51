// Off-channel operation: REMAIN_ON_CHANNEL with its cookie, start and end events and
// early cancel; the channel rules of FRAME (the current channel, a remain-on-channel,
// off-channel permission, the wait after it) and FRAME_WAIT_CANCEL; P2P devices started
// and stopped; and the log of every action frame on the air with who heard it.
//
// An interface is, at each moment, on its operating channel (an AP beaconing, a station
// joined), on a remain-on-channel or off-channel-wait frequency, on the channels of its
// scan, or nowhere; it hears frames only there.
#include "sim/nlsim/sim.h"
#include "sim/nlsim/sim_internal.h"
#include "sim/nlsim/util.h"

#include <cerrno>
#include <cstring>
#include <linux/nl80211.h>

namespace nlsim {

namespace {

uint32_t currentChannel(const Iface &i) {
    if (isApType(i.type)) return i.apSide.beaconing ? i.apSide.freq : 0;
    return i.link != Link::Idle ? i.freq : 0;
}

} // namespace

bool Sim::offChannelHears(const Iface &i, uint32_t freq) const {
    if (i.type == NL80211_IFTYPE_P2P_DEVICE && !i.off.p2pStarted) return false;
    const uint64_t now = links_.nowMs();
    if (i.off.rocCookie && i.off.rocFreq == freq && now < i.off.rocEnd) return true;
    return i.off.waitFreq == freq && now < i.off.waitEnd;
}

int Sim::cmdRoc(const Request &r, uint32_t port, uint8_t cmd, std::vector<Builder> &out) {
    int err;
    Iface *i = ifaceOf(r.attrs, err);
    if (!i) return err;
    Radio &rad = radios[i->radio];
    const bool p2pDev = i->type == NL80211_IFTYPE_P2P_DEVICE;
    if (cmd == NL80211_CMD_START_P2P_DEVICE || cmd == NL80211_CMD_STOP_P2P_DEVICE) {
        if (!p2pDev) return -EOPNOTSUPP;
        const bool start = cmd == NL80211_CMD_START_P2P_DEVICE;
        if (start && i->off.p2pStarted) return -EBUSY;
        if (!start) {
            if (i->off.rocCookie) {
                Builder e = msg(NL80211_CMD_CANCEL_REMAIN_ON_CHANNEL, nullptr, 0);
                putIfaceIds(e, *i);
                e.u32(NL80211_ATTR_WIPHY_FREQ, i->off.rocFreq);
                e.u32(NL80211_ATTR_DURATION, i->off.rocMs);
                e.u64(NL80211_ATTR_COOKIE, i->off.rocCookie);
                after_.emplace_back(groupIds[GroupMlme], e.bytes());
            }
            // A stopped P2P device ends its scan as a network interface that goes down.
            if (i->scanning) finishScan(*i, true);
            i->off = OffChannel{};
        }
        i->off.p2pStarted = start;
        traceLine(std::string(start ? "p2p-device-start " : "p2p-device-stop ") + i->name);
        return 0;
    }
    const Attr *ck = r.attrs.get(NL80211_ATTR_COOKIE);
    if (cmd == NL80211_CMD_CANCEL_REMAIN_ON_CHANNEL || cmd == NL80211_CMD_FRAME_WAIT_CANCEL) {
        if (!ck) return -EINVAL;
        const uint64_t cookie = ck->u64();
        if (cmd == NL80211_CMD_FRAME_WAIT_CANCEL) {
            if (cookie == 0 || i->off.waitCookie != cookie) {
                traceLine("wait-cancel " + i->name + " cookie=" + std::to_string(cookie) + " err=-2");
                return -ENOENT;
            }
            i->off.waitCookie = 0;
            i->off.waitFreq = 0;
            i->off.waitEnd = 0;
            traceLine("wait-cancel " + i->name + " cookie=" + std::to_string(cookie));
            return 0;
        }
        if (cookie == 0 || i->off.rocCookie != cookie) {
            traceLine("roc-cancel " + i->name + " cookie=" + std::to_string(cookie) + " err=-2");
            return -ENOENT;
        }
        Builder e = msg(NL80211_CMD_CANCEL_REMAIN_ON_CHANNEL, nullptr, 0);
        putIfaceIds(e, *i);
        e.u32(NL80211_ATTR_WIPHY_FREQ, i->off.rocFreq);
        e.u32(NL80211_ATTR_DURATION, i->off.rocMs);
        e.u64(NL80211_ATTR_COOKIE, cookie);
        after_.emplace_back(groupIds[GroupMlme], e.bytes());
        traceLine("roc-cancel " + i->name + " cookie=" + std::to_string(cookie));
        i->off.rocCookie = 0;
        i->off.rocFreq = 0;
        return 0;
    }
    // REMAIN_ON_CHANNEL
    if (p2pDev ? !i->off.p2pStarted : (links_.isUp && !links_.isUp(i->name))) return -ENETDOWN;
    const Attr *fa = r.attrs.get(NL80211_ATTR_WIPHY_FREQ);
    const Attr *du = r.attrs.get(NL80211_ATTR_DURATION);
    if (!fa || !du) return -EINVAL;
    const uint32_t freq = fa->u32(), ms = du->u32();
    Channel *ch = channel(rad, freq);
    if (!ch || ch->disabled || ch->regDisabled) return -EINVAL;
    if (ms == 0 || ms > rad.maxRocMs) return -EINVAL;
    if (i->off.rocCookie) return -EBUSY; // one remain-on-channel per interface at a time
    const uint64_t cookie = cookie_++;
    i->off.rocCookie = cookie;
    i->off.rocFreq = freq;
    i->off.rocMs = ms;
    i->off.rocEnd = links_.nowMs() + ms;
    Builder b = msg(NL80211_CMD_REMAIN_ON_CHANNEL, &r, port);
    b.u64(NL80211_ATTR_COOKIE, cookie);
    out.push_back(std::move(b));
    Builder e = msg(NL80211_CMD_REMAIN_ON_CHANNEL, nullptr, 0);
    putIfaceIds(e, *i);
    e.u32(NL80211_ATTR_WIPHY_FREQ, freq);
    e.u32(NL80211_ATTR_WIPHY_CHANNEL_TYPE, NL80211_CHAN_NO_HT);
    e.u32(NL80211_ATTR_DURATION, ms);
    e.u64(NL80211_ATTR_COOKIE, cookie);
    after_.emplace_back(groupIds[GroupMlme], e.bytes());
    traceLine("roc-start " + i->name + " freq=" + std::to_string(freq) + " duration=" + std::to_string(ms) +
              " cookie=" + std::to_string(cookie));
    return 0;
}

// Where a FRAME may go: its channel is the current one, the remain-on-channel or wait
// frequency, or another one with off-channel permission, after which the interface waits
// there for the given time. 0 or a negative errno.
int Sim::frameChannel(Iface &i, const Attrs &a, uint32_t freq, uint64_t cookie) {
    Radio &rad = radios[i.radio];
    if (i.type == NL80211_IFTYPE_P2P_DEVICE && !i.off.p2pStarted) return -ENETDOWN;
    const Attr *du = a.get(NL80211_ATTR_DURATION);
    const uint32_t wait = du ? du->u32() : 0;
    if (wait > rad.maxRocMs) return -EINVAL;
    const bool offOk = a.has(NL80211_ATTR_OFFCHANNEL_TX_OK);
    if (offOk && !rad.offchanTx) return -EINVAL;
    const uint64_t now = links_.nowMs();
    const bool onRoc = i.off.rocCookie && i.off.rocFreq == freq && now < i.off.rocEnd;
    const bool onWait = i.off.waitFreq == freq && now < i.off.waitEnd;
    const bool offChannel = freq != currentChannel(i) && !onRoc && !onWait;
    if (offChannel && !offOk) {
        traceLine("frame " + i.name + " freq=" + std::to_string(freq) + " off-channel refused err=-16");
        return -EBUSY;
    }
    std::string flags;
    if (a.has(NL80211_ATTR_TX_NO_CCK_RATE)) flags += " no-cck";
    if (a.has(NL80211_ATTR_DONT_WAIT_FOR_ACK)) flags += " no-ack";
    if (offChannel || (wait > 0 && !onRoc)) {
        // The radio stays on the frame's channel for the wait (a response may come).
        i.off.waitFreq = freq;
        i.off.waitEnd = now + wait;
        i.off.waitCookie = wait > 0 ? cookie : 0;
        flags += " off-channel";
    }
    traceLine("frame " + i.name + " freq=" + std::to_string(freq) + " wait=" + std::to_string(wait) +
              " cookie=" + std::to_string(cookie) + flags);
    return 0;
}

uint32_t Sim::scanChannelNow(const Iface &i) const {
    const uint32_t dwell = radios[i.radio].scanDwellMs;
    if (!i.scanning || dwell == 0 || i.scanFreqs.empty()) return 0;
    const uint64_t now = links_.nowMs();
    const uint64_t at = now > i.scan.startMs ? (now - i.scan.startMs) / dwell : 0;
    return i.scanFreqs[at < i.scanFreqs.size() ? at : i.scanFreqs.size() - 1];
}

// The visits of a scan that goes from channel to channel: on entering one it sends its
// probe requests there and hears the beacons there. Visits that a late tick skipped are
// made up in order, so none is lost; `until` ~0 makes every remaining one.
void Sim::scanVisits(Iface &i, uint64_t until) {
    const uint32_t dwell = radios[i.radio].scanDwellMs;
    if (!i.scanning || dwell == 0) return;
    const uint64_t now = links_.nowMs();
    size_t due = i.scanFreqs.size();
    if (until != ~0ULL) {
        const uint64_t at = now > i.scan.startMs ? (now - i.scan.startMs) / dwell : 0;
        due = at + 1 < due ? static_cast<size_t>(at + 1) : due;
    }
    const uint32_t idx = i.ifindex;
    const uint64_t wdev = i.wdev;
    while (i.off.visited < due) {
        const uint32_t freq = i.scanFreqs[i.off.visited++];
        traceLine("scan-visit " + i.name + " freq=" + std::to_string(freq));
        std::vector<uint8_t> ie = i.off.probeIe;
        probesOn(i, freq, ie.data(), ie.size(), i.off.probeNoCck);
        beaconsOn(i, freq);
        // Frames sent may make others act; find the interface again.
        Iface *again = nullptr;
        for (auto &x : ifaces)
            if (x.ifindex == idx && x.wdev == wdev) again = &x;
        if (again == nullptr || !again->scanning) return;
    }
}

void Sim::tickRoc(Iface &i, uint64_t now, uint64_t &next) {
    auto want = [&](uint64_t t) {
        if (t && (next == 0 || t < next)) next = t;
    };
    if (i.scanning && radios[i.radio].scanDwellMs) {
        scanVisits(i, now);
        if (i.off.visited < i.scanFreqs.size())
            want(i.scan.startMs + i.off.visited * radios[i.radio].scanDwellMs);
    }
    if (i.off.rocCookie && now >= i.off.rocEnd) {
        Builder e = msg(NL80211_CMD_CANCEL_REMAIN_ON_CHANNEL, nullptr, 0);
        putIfaceIds(e, i);
        e.u32(NL80211_ATTR_WIPHY_FREQ, i.off.rocFreq);
        e.u32(NL80211_ATTR_DURATION, i.off.rocMs);
        e.u64(NL80211_ATTR_COOKIE, i.off.rocCookie);
        event(GroupMlme, e);
        traceLine("roc-end " + i.name + " cookie=" + std::to_string(i.off.rocCookie));
        i.off.rocCookie = 0;
        i.off.rocFreq = 0;
    }
    if (i.off.rocCookie) want(i.off.rocEnd);
    if (i.off.waitFreq && now >= i.off.waitEnd) {
        i.off.waitFreq = 0;
        i.off.waitCookie = 0;
        i.off.waitEnd = 0;
    }
    if (i.off.waitFreq) want(i.off.waitEnd);
}

void Sim::putCombinations(Builder &b, const Radio &r) {
    // A radio that detects radar says so in its combinations (the widths it checks); one
    // without combinations of its own gets a single AP for that.
    std::vector<IfaceCombination> combs = r.combinations;
    if (combs.empty() && r.radarDetect) combs.push_back(IfaceCombination{{{{NL80211_IFTYPE_AP}, 1}}, 1, 1});
    if (combs.empty()) return;
    size_t all = b.nest(NL80211_ATTR_INTERFACE_COMBINATIONS);
    for (size_t k = 0; k < combs.size(); k++) {
        const IfaceCombination &c = combs[k];
        size_t one = b.nest(static_cast<uint16_t>(k + 1));
        size_t limits = b.nest(NL80211_IFACE_COMB_LIMITS);
        for (size_t l = 0; l < c.limits.size(); l++) {
            size_t lim = b.nest(static_cast<uint16_t>(l + 1));
            b.u32(NL80211_IFACE_LIMIT_MAX, c.limits[l].second);
            size_t types = b.nest(NL80211_IFACE_LIMIT_TYPES);
            for (uint32_t t : c.limits[l].first)
                b.flag(static_cast<uint16_t>(t));
            b.end(types);
            b.end(lim);
        }
        b.end(limits);
        b.u32(NL80211_IFACE_COMB_MAXNUM, c.maxNum);
        b.u32(NL80211_IFACE_COMB_NUM_CHANNELS, c.channels);
        if (r.radarDetect)
            b.u32(NL80211_IFACE_COMB_RADAR_DETECT_WIDTHS,
                  (1u << NL80211_CHAN_WIDTH_20_NOHT) | (1u << NL80211_CHAN_WIDTH_20));
        b.end(one);
    }
    b.end(all);
}

// Radio options: max-roc MS (the remain-on-channel and wait limit), offchannel 0|1, and
// combination MAXNUM CHANNELS TYPE[,TYPE...]:MAX... (an interface combination, such as
// a station beside a P2P client or GO and a P2P device).
bool Sim::rocConfigure(Radio &r, const std::vector<std::string> &w, std::string &why) {
    long long v;
    if (w[0] == "scan-dwell") {
        if (w.size() != 2 || !number(w[1], 0, 10000, v))
            why = "scan-dwell MS";
        else
            r.scanDwellMs = static_cast<uint32_t>(v);
        return true;
    }
    if (w[0] == "combination") {
        static const std::pair<const char *, uint32_t> names[] = {
            {"station", NL80211_IFTYPE_STATION},       {"ap", NL80211_IFTYPE_AP},
            {"p2p-client", NL80211_IFTYPE_P2P_CLIENT}, {"p2p-go", NL80211_IFTYPE_P2P_GO},
            {"p2p-device", NL80211_IFTYPE_P2P_DEVICE}, {"adhoc", NL80211_IFTYPE_ADHOC},
            {"mesh", NL80211_IFTYPE_MESH_POINT}};
        IfaceCombination c;
        long long maxNum, chans;
        why = "combination MAXNUM CHANNELS TYPE[,TYPE...]:MAX...";
        if (w.size() < 4 || w.size() > 12 || !number(w[1], 1, 16, maxNum) || !number(w[2], 1, 4, chans))
            return true;
        c.maxNum = static_cast<uint32_t>(maxNum);
        c.channels = static_cast<uint32_t>(chans);
        for (size_t k = 3; k < w.size(); k++) {
            const size_t colon = w[k].rfind(':');
            long long max;
            if (colon == std::string::npos || !number(w[k].substr(colon + 1), 1, 16, max)) return true;
            std::vector<uint32_t> types;
            size_t from = 0;
            while (from <= colon) {
                size_t comma = w[k].find(',', from);
                if (comma == std::string::npos || comma > colon) comma = colon;
                const std::string name = w[k].substr(from, comma - from);
                bool known = false;
                for (const auto &n : names)
                    if (name == n.first) {
                        types.push_back(n.second);
                        known = true;
                    }
                if (!known) {
                    why = "unknown interface type " + name;
                    return true;
                }
                from = comma + 1;
            }
            c.limits.emplace_back(types, static_cast<uint32_t>(max));
        }
        if (r.combinations.size() >= 8) {
            why = "at most 8 combinations";
            return true;
        }
        r.combinations.push_back(c);
        why.clear();
        return true;
    }
    if (w[0] == "max-roc") {
        if (w.size() != 2 || !number(w[1], 1, 60000, v))
            why = "max-roc MS";
        else
            r.maxRocMs = static_cast<uint32_t>(v);
        return true;
    }
    if (w[0] == "offchannel") {
        if (w.size() != 2 || (w[1] != "0" && w[1] != "1"))
            why = "offchannel 0|1";
        else
            r.offchanTx = w[1] == "1";
        return true;
    }
    return false;
}

// `set PHY scan-dwell-ms=N`: how long a scan stays on each of its channels (0: on all at once).
bool Sim::rocSetting(Radio &r, const std::string &word) {
    long long ms;
    if (word.rfind("scan-dwell-ms=", 0) != 0 || !number(word.substr(14), 0, 10000, ms)) return false;
    r.scanDwellMs = static_cast<uint32_t>(ms);
    return true;
}

void Sim::logAction(const std::vector<uint8_t> &f, uint32_t freq, const std::string &heard, bool acked) {
    if (f.size() < 24 || (f[0] & 0xFC) != 0xD0) return;
    frames_.add("action freq=" + std::to_string(freq) + " sa=" + macText(&f[10]) + " da=" + macText(&f[4]) +
                " heard=" + (heard.empty() ? "-" : heard) + " ack=" + (acked ? "1" : "0") +
                " frame=" + hexText(f.data(), f.size()));
}

bool Sim::rocControl(const std::vector<std::string> &w, std::string &out, std::string &err) {
    if (w[0] != "frames") return false;
    long long from = 1;
    if (w.size() == 2 && w[1] == "clear") {
        frames_.clear();
        return true;
    }
    if (w.size() == 2 && w[1].rfind("since=", 0) == 0 &&
        number(w[1].substr(6), 0, 0x7fffffffffffffffLL, from)) {
    } else if (w.size() != 1) {
        err = "usage: frames [since=N|clear]";
        return true;
    }
    out = frames_.since(static_cast<uint64_t>(from));
    return true;
}

} // namespace nlsim
