// Channel switch of an AP interface as the kernel runs it: CHANNEL_SWITCH names the new
// channel, the count and the beacons during and after the switch; the count bytes at
// the given offsets of the announcing beacon must hold the count. After count beacon
// intervals the interface beacons on the new channel, CH_SWITCH_NOTIFY tells the AP's
// software, and the stations joined to it (interfaces of other radios and scripted
// stations) follow it there, each station interface with its own notification. The
// scripted stations on the channel hear the first announcing beacon (in the news).
#include "sim/nlsim/sim.h"
#include "sim/nlsim/sim_internal.h"
#include "sim/nlsim/util.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/nl80211.h>

namespace nlsim {

namespace {

bool wellFormedIes(const uint8_t *p, size_t n) {
    size_t k = 0;
    while (k + 2 <= n) {
        k += 2u + p[k + 1];
        if (k > n) return false;
    }
    return k == n;
}

// The beacon parts of one level (top level: after the switch; CSA_IES: during it).
bool readBeacon(const Attrs &a, CsaBeacon &b) {
    auto bytes = [&](uint16_t t, std::vector<uint8_t> &v, bool elements) {
        const Attr *x = a.get(t);
        if (!x) return true;
        if (elements && !wellFormedIes(x->data, x->len)) return false;
        v.assign(x->data, x->data + x->len);
        return true;
    };
    if (const Attr *h = a.get(NL80211_ATTR_BEACON_HEAD))
        if (h->len < 36 || (h->data[0] & 0xFC) != 0x80 || !wellFormedIes(h->data + 36, h->len - 36))
            return false;
    b.hasHead = a.has(NL80211_ATTR_BEACON_HEAD);
    b.hasTail = a.has(NL80211_ATTR_BEACON_TAIL);
    const Attr *h = a.get(NL80211_ATTR_BEACON_HEAD);
    if (h) b.head.assign(h->data, h->data + h->len);
    return bytes(NL80211_ATTR_BEACON_TAIL, b.tail, true) && bytes(NL80211_ATTR_IE, b.ies, true) &&
           bytes(NL80211_ATTR_IE_PROBE_RESP, b.probeIes, true) &&
           bytes(NL80211_ATTR_IE_ASSOC_RESP, b.assocIes, true) &&
           bytes(NL80211_ATTR_PROBE_RESP, b.probeResp, false);
}

// Offsets as 16-bit values, one or two of them, each on a count byte of the data.
bool offsetsHold(const Attr *off, const std::vector<uint8_t> &data, uint32_t count, size_t most) {
    if (!off || off->len == 0 || off->len % 2 != 0 || off->len / 2 > most) return false;
    for (size_t k = 0; k < off->len / 2; k++) {
        uint16_t o;
        std::memcpy(&o, off->data + 2 * k, 2);
        if (o >= data.size() || data[o] != count) return false;
    }
    return true;
}

// The beacon takes the parts given; after the switch a tail not given is empty, so the
// announcement does not outlive the switch.
void apply(ApSide &ap, const CsaBeacon &b, bool after) {
    if (b.hasHead) ap.head = b.head;
    if (b.hasTail || after) ap.tail = b.tail;
    if (!b.ies.empty()) ap.ies = b.ies;
    if (!b.probeIes.empty()) ap.probeIes = b.probeIes;
    if (!b.assocIes.empty()) ap.assocIes = b.assocIes;
    if (!b.probeResp.empty()) ap.probeResp = b.probeResp;
}

} // namespace

bool Sim::csaConfigure(Radio &r, const std::vector<std::string> &w, std::string &why) {
    if (w[0] != "channel-switch") return false;
    // channel-switch [COUNTERS]: the radio lists CHANNEL_SWITCH and takes that many count
    // offsets per beacon (default 2).
    long long v = 2;
    if (w.size() > 2 || (w.size() == 2 && !number(w[1], 1, 2, v))) {
        why = "channel-switch [1|2]";
        return true;
    }
    r.maxCsaCounters = static_cast<uint8_t>(v);
    if (!contains(r.commands, NL80211_CMD_CHANNEL_SWITCH)) r.commands.push_back(NL80211_CMD_CHANNEL_SWITCH);
    return true;
}

int Sim::cmdChannelSwitch(const Request &r) {
    int err;
    Iface *i = ifaceOf(r.attrs, err);
    if (!i) return err;
    Radio &rad = radios[i->radio];
    const Attrs &a = r.attrs;
    if (!contains(rad.commands, NL80211_CMD_CHANNEL_SWITCH) || rad.maxCsaCounters == 0) return -EOPNOTSUPP;
    if (!isApType(i->type)) return -EOPNOTSUPP;
    ApSide &ap = i->apSide;
    if (!ap.beaconing) return -ENOTCONN;
    if (ap.csa.active) return -EBUSY;
    const Attr *count = a.get(NL80211_ATTR_CH_SWITCH_COUNT);
    const Attr *freq = a.get(NL80211_ATTR_WIPHY_FREQ);
    const Attr *ies = a.get(NL80211_ATTR_CSA_IES);
    if (!count || count->len != 4 || count->u32() > 255 || !freq || !ies) return -EINVAL;
    if (!channel(rad, freq->u32())) return -EINVAL;
    if (int e = apChannel(rad, freq->u32())) return e;
    uint32_t width = NL80211_CHAN_WIDTH_20_NOHT;
    if (const Attr *w = a.get(NL80211_ATTR_CHANNEL_WIDTH)) {
        if (w->u32() > NL80211_CHAN_WIDTH_160) return -EINVAL;
        width = w->u32();
    }
    CsaPending next;
    Attrs during;
    if (!during.parse(ies->data, ies->len) || !readBeacon(during, next.during) || !readBeacon(a, next.after))
        return -EINVAL;
    if (!next.during.hasTail) return -EINVAL;
    // The count bytes the kernel counts down: in the announcing beacon's tail, and in its
    // probe-response template when there is one.
    if (!offsetsHold(during.get(NL80211_ATTR_CSA_C_OFF_BEACON), next.during.tail, count->u32(),
                     rad.maxCsaCounters))
        return -EINVAL;
    if (const Attr *po = during.get(NL80211_ATTR_CSA_C_OFF_PRESP))
        if (!offsetsHold(po, next.during.probeResp, count->u32(), rad.maxCsaCounters)) return -EINVAL;
    next.active = true;
    next.freq = freq->u32();
    next.width = width;
    next.count = count->u32();
    next.blockTx = a.has(NL80211_ATTR_CH_SWITCH_BLOCK_TX);
    next.dueMs = links_.nowMs() + (uint64_t{next.count} * ap.interval * 1024 + 999) / 1000;
    apply(ap, next.during, false);
    ap.csa = next;
    // The scripted stations on the channel hear the first beacon that announces the move.
    std::vector<uint8_t> beacon = ap.head;
    beacon.insert(beacon.end(), ap.tail.begin(), ap.tail.end());
    staHears(beacon, ap.freq);
    if (links_.trace)
        links_.trace("ap " + i->name + " switching to " + std::to_string(next.freq) + " in " +
                     std::to_string(next.count));
    return 0;
}

void Sim::chSwitchNotify(Iface &i, uint32_t freq, uint32_t width) {
    Builder e = msg(NL80211_CMD_CH_SWITCH_NOTIFY, nullptr, 0);
    putIfaceIds(e, i);
    e.u32(NL80211_ATTR_WIPHY_FREQ, freq);
    e.u32(NL80211_ATTR_WIPHY_CHANNEL_TYPE,
          width == NL80211_CHAN_WIDTH_20_NOHT ? NL80211_CHAN_NO_HT : NL80211_CHAN_HT20);
    e.u32(NL80211_ATTR_CHANNEL_WIDTH, width);
    e.u32(NL80211_ATTR_CENTER_FREQ1, freq);
    event(GroupMlme, e);
}

void Sim::tickCsa(Iface &i, uint64_t now, uint64_t &next) {
    ApSide &ap = i.apSide;
    if (!ap.csa.active) return;
    if (!ap.beaconing) {
        ap.csa = CsaPending{};
        return;
    }
    if (now < ap.csa.dueMs) {
        if (next == 0 || ap.csa.dueMs < next) next = ap.csa.dueMs;
        return;
    }
    const CsaPending done = ap.csa;
    ap.csa = CsaPending{};
    const uint32_t old = ap.freq;
    ap.freq = done.freq;
    ap.width = done.width;
    apply(ap, done.after, true);
    if (links_.trace) links_.trace("ap " + i.name + " switched to " + std::to_string(done.freq));
    chSwitchNotify(i, done.freq, done.width);
    // Its stations heard the announcement and move with it.
    for (auto &s : ifaces)
        if (isStationType(s.type) && s.link == Link::Associated && s.freq == old &&
            std::memcmp(s.bssid, i.mac, 6) == 0) {
            s.freq = done.freq;
            s.lostSince = 0;
            chSwitchNotify(s, done.freq, done.width);
        }
    for (auto &t : stas)
        if (t.joined && t.freq == old && std::memcmp(t.bssid, i.mac, 6) == 0) t.freq = done.freq;
}

} // namespace nlsim
