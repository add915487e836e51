// The access-point side of an interface as the kernel keeps it: START_AP with its beacon,
// SSID, hidden mode, intervals and channel; SET_BEACON, STOP_AP and SET_BSS; SET_WIPHY
// with the channel, TX queue parameters, RTS and fragmentation thresholds. A beaconing
// interface has carrier; it stops when its interface goes down or changes type.
#include "sim/nlsim/sim.h"
#include "sim/nlsim/sim_internal.h"
#include "sim/nlsim/util.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/nl80211.h>

namespace nlsim {

bool isApType(uint32_t type) {
    return type == NL80211_IFTYPE_AP || type == NL80211_IFTYPE_P2P_GO;
}

bool isStationType(uint32_t type) {
    return type == NL80211_IFTYPE_STATION || type == NL80211_IFTYPE_P2P_CLIENT;
}

bool wellFormed(const uint8_t *p, size_t n) {
    size_t k = 0;
    while (k + 2 <= n) {
        k += 2u + p[k + 1];
        if (k > n) return false;
    }
    return k == n;
}

const uint8_t *findElement(const uint8_t *p, size_t n, uint8_t id, size_t &len) {
    for (size_t k = 0; k + 2 <= n && k + 2 + p[k + 1] <= n; k += 2u + p[k + 1])
        if (p[k] == id) {
            len = p[k + 1];
            return p + k + 2;
        }
    return nullptr;
}

// 0 when an AP may beacon on the frequency: the radio has the channel, it is enabled,
// it needs no listening first (no-IR), and a radar channel passed its availability
// check; -EINVAL otherwise.
int Sim::apChannel(Radio &rad, uint32_t freq) const {
    const Channel *ch = nullptr;
    for (const auto &b : rad.bands)
        for (const auto &c : b.channels)
            if (c.freq == freq) ch = &c;
    if (!ch || ch->disabled || ch->regDisabled) return -EINVAL;
    // A radar channel once its availability check passed; otherwise it needs one first.
    if (ch->radar || ch->regRadar) return ch->dfsState == NL80211_DFS_AVAILABLE ? 0 : -EINVAL;
    if (ch->noIr || ch->regNoIr) return -EINVAL;
    return 0;
}

Iface *Sim::apIface(const uint8_t *bssid, uint32_t freq) {
    for (auto &i : ifaces)
        if (isApType(i.type) && i.apSide.beaconing && std::memcmp(i.mac, bssid, 6) == 0 &&
            (freq == 0 || i.apSide.freq == freq))
            return &i;
    return nullptr;
}

void Sim::apStop(Iface &i, bool announce) {
    ApSide &a = i.apSide;
    if (!a.beaconing) return;
    // The stations go with the BSS, each with its event, as the kernel flushes them.
    while (!a.stations.empty())
        apStationGone(i, a.stations.back().mac);
    a.beaconing = false;
    a.unexpectedPort = 0;
    a.head.clear();
    a.tail.clear();
    if (i.tapFd >= 0 && links_.carrier) links_.carrier(i.tapFd, false);
    if (links_.trace) links_.trace("ap " + i.name + " stopped");
    if (!announce) return;
    // Stopped by something other than STOP_AP (the interface went down): the AP's
    // software hears it.
    Builder e = msg(NL80211_CMD_STOP_AP, nullptr, 0);
    putIfaceIds(e, i);
    event(GroupMlme, e);
}

void Sim::tickAp(Iface &i, uint64_t now) {
    (void)now;
    if (i.apSide.beaconing && links_.isUp && !links_.isUp(i.name)) apStop(i, true);
}

int Sim::cmdAp(const Request &r, uint8_t cmd) {
    int err;
    Iface *i = ifaceOf(r.attrs, err);
    if (!i) return err;
    Radio &rad = radios[i->radio];
    const Attrs &a = r.attrs;
    if (!contains(rad.commands, NL80211_CMD_START_AP)) return -EOPNOTSUPP;
    if (!isApType(i->type)) return -EOPNOTSUPP;
    ApSide &ap = i->apSide;
    if (cmd == NL80211_CMD_STOP_AP) {
        if (cacAbort(*i)) return 0; // an AP still checking its channel stops that
        if (!ap.beaconing) return -ENOENT;
        apStop(*i, false);
        return 0;
    }
    if (cmd == NL80211_CMD_SET_BSS) {
        if (!ap.beaconing) return -ENOENT;
        auto u8 = [&](uint16_t t, int &v) {
            if (const Attr *x = a.get(t)) v = x->u8();
        };
        u8(NL80211_ATTR_BSS_CTS_PROT, ap.cts);
        u8(NL80211_ATTR_BSS_SHORT_PREAMBLE, ap.shortPreamble);
        u8(NL80211_ATTR_BSS_SHORT_SLOT_TIME, ap.shortSlot);
        u8(NL80211_ATTR_AP_ISOLATE, ap.isolate);
        if (const Attr *x = a.get(NL80211_ATTR_BSS_HT_OPMODE)) ap.htOpmode = x->u16();
        if (const Attr *x = a.get(NL80211_ATTR_BSS_BASIC_RATES))
            ap.basicRates.assign(x->data, x->data + x->len);
        return 0;
    }
    if (links_.isUp && !links_.isUp(i->name)) return -ENETDOWN;
    if (cmd == NL80211_CMD_START_AP && ap.beaconing) return -EALREADY;
    if (cmd == NL80211_CMD_SET_BEACON && !ap.beaconing) return -EINVAL;

    // The beacon: a head that is a beacon frame (header, timestamp, interval, capability,
    // then elements) and a tail of elements; both framed exactly.
    ApSide next = ap;
    const Attr *head = a.get(NL80211_ATTR_BEACON_HEAD);
    const Attr *tail = a.get(NL80211_ATTR_BEACON_TAIL);
    if (cmd == NL80211_CMD_START_AP && !head) return -EINVAL;
    if (head) {
        if (head->len < 36 || (head->data[0] & 0xFC) != 0x80 || !wellFormed(head->data + 36, head->len - 36))
            return -EINVAL;
        next.head.assign(head->data, head->data + head->len);
    }
    if (tail) {
        if (!wellFormed(tail->data, tail->len)) return -EINVAL;
        next.tail.assign(tail->data, tail->data + tail->len);
    } else if (cmd == NL80211_CMD_START_AP) {
        next.tail.clear();
    }
    auto bytes = [&](uint16_t t, std::vector<uint8_t> &v) -> bool {
        const Attr *x = a.get(t);
        if (!x) return true;
        if (t != NL80211_ATTR_PROBE_RESP && !wellFormed(x->data, x->len)) return false;
        v.assign(x->data, x->data + x->len);
        return true;
    };
    if (!bytes(NL80211_ATTR_IE, next.ies) || !bytes(NL80211_ATTR_IE_PROBE_RESP, next.probeIes) ||
        !bytes(NL80211_ATTR_IE_ASSOC_RESP, next.assocIes) || !bytes(NL80211_ATTR_PROBE_RESP, next.probeResp))
        return -EINVAL;
    if (cmd == NL80211_CMD_SET_BEACON) {
        ap = next;
        return 0;
    }

    // START_AP: intervals, SSID, hidden mode and the channel.
    const Attr *interval = a.get(NL80211_ATTR_BEACON_INTERVAL);
    const Attr *dtim = a.get(NL80211_ATTR_DTIM_PERIOD);
    if (!interval || !dtim || interval->len != 4 || dtim->len != 4) return -EINVAL;
    if (interval->u32() < 10 || interval->u32() > 10000 || dtim->u32() < 1 || dtim->u32() > 255)
        return -EINVAL;
    next.interval = interval->u32();
    next.dtim = dtim->u32();
    next.ssid.clear();
    if (const Attr *ssid = a.get(NL80211_ATTR_SSID)) {
        next.ssid.assign(reinterpret_cast<const char *>(ssid->data), ssid->len);
    } else {
        size_t n = 0;
        const uint8_t *s = findElement(next.head.data() + 36, next.head.size() - 36, 0, n);
        if (s) next.ssid.assign(reinterpret_cast<const char *>(s), n);
    }
    next.hidden = NL80211_HIDDEN_SSID_NOT_IN_USE;
    if (const Attr *h = a.get(NL80211_ATTR_HIDDEN_SSID)) {
        if (h->u32() > NL80211_HIDDEN_SSID_ZERO_CONTENTS) return -EINVAL;
        next.hidden = h->u32();
    }
    // A hidden SSID still needs its real one, for the probes that name it.
    if (next.hidden != NL80211_HIDDEN_SSID_NOT_IN_USE &&
        next.ssid.find_first_not_of('\0') == std::string::npos)
        return -EINVAL;
    next.privacy = a.has(NL80211_ATTR_PRIVACY);
    uint32_t freq = next.freq;
    if (const Attr *f = a.get(NL80211_ATTR_WIPHY_FREQ)) freq = f->u32();
    if (freq == 0) return -EINVAL; // no channel given and none set before
    if (int e = apChannel(rad, freq)) return e;
    next.width = NL80211_CHAN_WIDTH_20_NOHT;
    if (const Attr *w = a.get(NL80211_ATTR_CHANNEL_WIDTH)) {
        if (w->u32() > NL80211_CHAN_WIDTH_160) return -EINVAL;
        next.width = w->u32();
    }
    // One channel per radio: another beaconing interface of the radio holds it.
    for (const auto &o : ifaces)
        if (&o != i && o.radio == i->radio && o.apSide.beaconing && o.apSide.freq != freq) return -EBUSY;
    next.freq = freq;
    next.beaconing = true;
    next.startedMs = links_.nowMs();
    next.stations.clear();
    ap = next;
    if (i->tapFd >= 0 && links_.carrier) links_.carrier(i->tapFd, true);
    if (links_.trace) links_.trace("ap " + i->name + " beaconing on " + std::to_string(freq));
    return 0;
}

int Sim::cmdWiphy(const Request &r) {
    int err;
    Iface *i = nullptr;
    Radio *rad = radioOf(r.attrs, &i, err);
    if (!rad) return err;
    if (!i && (r.attrs.has(NL80211_ATTR_IFINDEX) || r.attrs.has(NL80211_ATTR_WDEV)))
        i = ifaceOf(r.attrs, err);
    const Attrs &a = r.attrs;
    // Everything is checked before anything changes, as the kernel does.
    const Attr *freq = a.get(NL80211_ATTR_WIPHY_FREQ);
    if (freq) {
        // The channel of an AP interface (or of a monitor); beaconing it stays.
        if (!i || !(isApType(i->type) || i->type == NL80211_IFTYPE_MONITOR)) return -EOPNOTSUPP;
        if (!channel(*rad, freq->u32())) return -EINVAL;
        if (isApType(i->type)) {
            if (int e = apChannel(*rad, freq->u32())) return e;
            if (i->apSide.beaconing && i->apSide.freq != freq->u32()) return -EBUSY;
        }
    }
    TxQueue txq[4];
    bool anyTxq = false;
    if (const Attr *q = a.get(NL80211_ATTR_WIPHY_TXQ_PARAMS)) {
        if (!i || !isApType(i->type)) return -EINVAL;
        if (links_.isUp && !links_.isUp(i->name)) return -ENETDOWN;
        Attrs list;
        if (!list.parse(q->data, q->len)) return -EINVAL;
        for (const auto &e : list.list) {
            Attrs t;
            if (!t.parse(e.data, e.len)) return -EINVAL;
            const Attr *ac = t.get(NL80211_TXQ_ATTR_AC), *txop = t.get(NL80211_TXQ_ATTR_TXOP);
            const Attr *cwMin = t.get(NL80211_TXQ_ATTR_CWMIN), *cwMax = t.get(NL80211_TXQ_ATTR_CWMAX);
            const Attr *aifs = t.get(NL80211_TXQ_ATTR_AIFS);
            if (!ac || !txop || !cwMin || !cwMax || !aifs || ac->len != 1 || txop->len != 2 ||
                cwMin->len != 2 || cwMax->len != 2 || aifs->len != 1 || ac->u8() >= 4)
                return -EINVAL;
            TxQueue &x = txq[ac->u8()];
            x.set = true;
            x.txop = txop->u16();
            x.cwMin = cwMin->u16();
            x.cwMax = cwMax->u16();
            x.aifs = aifs->u8();
            anyTxq = true;
        }
    }
    const Attr *rts = a.get(NL80211_ATTR_WIPHY_RTS_THRESHOLD);
    const Attr *frag = a.get(NL80211_ATTR_WIPHY_FRAG_THRESHOLD);
    const Attr *rs = a.get(NL80211_ATTR_WIPHY_RETRY_SHORT), *rl = a.get(NL80211_ATTR_WIPHY_RETRY_LONG);
    // Fragments shorter than 256 bytes are refused; the threshold is kept even.
    if (frag && frag->u32() < 256) return -EINVAL;
    if ((rs && rs->u8() == 0) || (rl && rl->u8() == 0)) return -EINVAL;
    if (freq) {
        if (isApType(i->type)) i->apSide.freq = freq->u32();
    }
    if (anyTxq)
        for (int k = 0; k < 4; k++)
            if (txq[k].set) i->apSide.txq[k] = txq[k];
    if (rts) rad->rts = rts->u32();
    if (frag) rad->frag = frag->u32() == 0xffffffffu ? frag->u32() : frag->u32() & ~1u;
    if (rs) rad->retryShort = rs->u8();
    if (rl) rad->retryLong = rl->u8();
    return 0;
}

std::string Sim::apState(const Iface &i) const {
    const ApSide &a = i.apSide;
    char line[512];
    std::string txq;
    for (int k = 0; k < 4; k++)
        if (a.txq[k].set)
            txq += (txq.empty() ? "" : ",") + std::to_string(k) + ":" + std::to_string(a.txq[k].aifs) + "/" +
                   std::to_string(a.txq[k].cwMin) + "/" + std::to_string(a.txq[k].cwMax) + "/" +
                   std::to_string(a.txq[k].txop);
    const Radio &rad = radios[i.radio];
    std::snprintf(line, sizeof line,
                  "ap-iface %s beaconing=%d freq=%u ssid=%s hidden=%u interval=%u dtim=%u privacy=%d "
                  "stations=%zu cts=%d preamble=%d slot=%d isolate=%d ht-opmode=%d basic-rates=%s txq=%s "
                  "rts=%u frag=%u\n",
                  i.name.c_str(), a.beaconing, a.freq,
                  hexText(reinterpret_cast<const uint8_t *>(a.ssid.data()), a.ssid.size()).c_str(), a.hidden,
                  a.interval, a.dtim, a.privacy, a.stations.size(), a.cts, a.shortPreamble, a.shortSlot,
                  a.isolate, a.htOpmode, hexText(a.basicRates.data(), a.basicRates.size()).c_str(),
                  txq.c_str(), rad.rts, rad.frag);
    std::string s = line;
    uint64_t now = links_.nowMs();
    for (const auto &st : a.stations) {
        std::string vlan = "-";
        for (const auto &v : ifaces)
            if (st.vlan != 0 && v.ifindex == st.vlan) vlan = v.name;
        std::snprintf(line, sizeof line, "ap-station %s %s aid=%u flags=0x%x inactive-ms=%llu vlan=%s\n",
                      i.name.c_str(), macText(st.mac).c_str(), st.aid, st.flags,
                      static_cast<unsigned long long>(now > st.lastMs ? now - st.lastMs : 0), vlan.c_str());
        s += line;
    }
    return s;
}

} // namespace nlsim
