// The station table of an AP interface as the AP's software keeps it in the kernel:
// NEW_STATION, SET_STATION, DEL_STATION and GET_STATION (and its dump) with flags, AID,
// inactive time and counters; PROBE_CLIENT; and the data frames between the AP's TAP and
// the TAPs of its stations, which pass only with an authorised entry and equal keys
// (EAPOL always).
#include "sim/nlsim/sim.h"
#include "sim/nlsim/sim_internal.h"
#include "sim/nlsim/util.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/nl80211.h>

namespace nlsim {

namespace {

constexpr uint32_t KnownFlags = (1u << NL80211_STA_FLAG_AUTHORIZED) |
                                (1u << NL80211_STA_FLAG_SHORT_PREAMBLE) | (1u << NL80211_STA_FLAG_WME) |
                                (1u << NL80211_STA_FLAG_MFP) | (1u << NL80211_STA_FLAG_AUTHENTICATED) |
                                (1u << NL80211_STA_FLAG_ASSOCIATED);

// The flag change a request asks for: NL80211_ATTR_STA_FLAGS2 (mask and set) or the
// legacy nest of flags (each present one set, all of them in the mask). False when
// malformed or naming flags an AP's station cannot have.
bool flagChange(const Attrs &a, uint32_t &mask, uint32_t &set) {
    mask = set = 0;
    if (const Attr *f = a.get(NL80211_ATTR_STA_FLAGS2)) {
        nl80211_sta_flag_update u;
        if (f->len != sizeof u) return false;
        std::memcpy(&u, f->data, sizeof u);
        mask = u.mask;
        set = u.set;
    } else if (const Attr *f = a.get(NL80211_ATTR_STA_FLAGS)) {
        Attrs nest;
        if (!nest.parse(f->data, f->len)) return false;
        // The old form changes what an AP's station may have changed; other flags in it
        // are ignored, as by the kernel.
        mask = (1u << NL80211_STA_FLAG_AUTHORIZED) | (1u << NL80211_STA_FLAG_SHORT_PREAMBLE) |
               (1u << NL80211_STA_FLAG_WME) | (1u << NL80211_STA_FLAG_MFP);
        for (const auto &x : nest.list) {
            if (x.type == 0 || x.type > NL80211_STA_FLAG_MAX) return false;
            set |= 1u << x.type;
        }
        set &= mask;
    }
    return (set & ~mask) == 0 && (mask & ~KnownFlags) == 0;
}

} // namespace

ApStation *Sim::apStation(Iface &ap, const uint8_t *mac) {
    for (auto &s : ap.apSide.stations)
        if (std::memcmp(s.mac, mac, 6) == 0) return &s;
    return nullptr;
}

// A station leaves the table: its pairwise keys go with it, and listeners hear DEL_STATION.
void Sim::apStationGone(Iface &ap, const uint8_t *mac) {
    auto &list = ap.apSide.stations;
    uint8_t addr[6];
    std::memcpy(addr, mac, 6); // mac may point into the entry that goes
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const ApStation &s) { return std::memcmp(s.mac, addr, 6) == 0; }),
               list.end());
    ap.keys.erase(
        std::remove_if(ap.keys.begin(), ap.keys.end(),
                       [&](const Key &k) { return k.pairwise && std::memcmp(k.mac, addr, 6) == 0; }),
        ap.keys.end());
    Builder e = msg(NL80211_CMD_DEL_STATION, nullptr, 0);
    putIfaceIds(e, ap);
    e.put(NL80211_ATTR_MAC, addr, 6);
    e.u32(NL80211_ATTR_GENERATION, radios[ap.radio].generation);
    event(GroupMlme, e);
}

int Sim::cmdApStation(Iface &i, const Request &r, uint32_t port, uint8_t cmd, std::vector<Builder> &out,
                      bool dump) {
    const Attrs &a = r.attrs;
    const Attr *mac = a.get(NL80211_ATTR_MAC);
    uint64_t now = links_.nowMs();
    auto put = [&](Builder &b, const ApStation &s) {
        b.u32(NL80211_ATTR_IFINDEX, i.ifindex);
        b.put(NL80211_ATTR_MAC, s.mac, 6);
        b.u32(NL80211_ATTR_GENERATION, radios[i.radio].generation);
        b.u16(NL80211_ATTR_STA_AID, s.aid);
        size_t n = b.nest(NL80211_ATTR_STA_INFO);
        b.u32(NL80211_STA_INFO_INACTIVE_TIME, static_cast<uint32_t>(now > s.lastMs ? now - s.lastMs : 0));
        b.u32(NL80211_STA_INFO_RX_BYTES, static_cast<uint32_t>(s.rxBytes));
        b.u32(NL80211_STA_INFO_TX_BYTES, static_cast<uint32_t>(s.txBytes));
        b.u64(NL80211_STA_INFO_RX_BYTES64, s.rxBytes);
        b.u64(NL80211_STA_INFO_TX_BYTES64, s.txBytes);
        b.u32(NL80211_STA_INFO_RX_PACKETS, static_cast<uint32_t>(s.rxPackets));
        b.u32(NL80211_STA_INFO_TX_PACKETS, static_cast<uint32_t>(s.txPackets));
        b.u32(NL80211_STA_INFO_TX_FAILED, 0);
        b.u8(NL80211_STA_INFO_SIGNAL, static_cast<uint8_t>(AirSignalMbm / 100));
        b.u32(NL80211_STA_INFO_CONNECTED_TIME, static_cast<uint32_t>((now - s.addedMs) / 1000));
        nl80211_sta_flag_update f{};
        f.mask = KnownFlags;
        f.set = s.flags;
        b.put(NL80211_STA_INFO_STA_FLAGS, &f, sizeof f);
        b.end(n);
    };
    if (cmd == NL80211_CMD_GET_STATION) {
        if (dump) {
            for (const auto &s : i.apSide.stations) {
                Builder b = msg(NL80211_CMD_NEW_STATION, &r, port, NLM_F_MULTI);
                put(b, s);
                out.push_back(std::move(b));
            }
            return 0;
        }
        if (!mac) return -EINVAL;
        ApStation *s = apStation(i, mac->data);
        if (!s) return -ENOENT;
        Builder b = msg(NL80211_CMD_NEW_STATION, &r, port);
        put(b, *s);
        out.push_back(std::move(b));
        return 0;
    }
    if (cmd == NL80211_CMD_DEL_STATION) {
        const Attr *sub = a.get(NL80211_ATTR_MGMT_SUBTYPE);
        const Attr *reason = a.get(NL80211_ATTR_REASON_CODE);
        if (sub && sub->u8() != 10 && sub->u8() != 12) return -EINVAL;
        if (reason && reason->u16() == 0) return -EINVAL;
        std::vector<ApStation> gone;
        for (const auto &s : i.apSide.stations)
            if (!mac || std::memcmp(s.mac, mac->data, 6) == 0) gone.push_back(s);
        if (mac && gone.empty()) return -ENOENT;
        for (const auto &s : gone) {
            // With a subtype the kernel tells the station itself (an AP whose radio
            // does its own MLME); without one the AP's software sent its frame before.
            if (sub && i.apSide.beaconing) {
                std::vector<uint8_t> f = mgmtFrame(sub->u8() == 10 ? 0xA0 : 0xC0, s.mac, i.mac, i.mac);
                put16(f, reason ? reason->u16() : 2);
                airSend(&i, f, i.apSide.freq);
            }
            apStationGone(i, s.mac);
        }
        return 0;
    }
    if (!mac) return -EINVAL;
    uint32_t mask, set;
    if (!flagChange(a, mask, set)) return -EINVAL;
    // Only a radio that keeps the full state of an AP's clients lets the AP's software set
    // authenticated and associated; others put a new station in that state themselves.
    constexpr uint32_t AuthAssoc =
        (1u << NL80211_STA_FLAG_AUTHENTICATED) | (1u << NL80211_STA_FLAG_ASSOCIATED);
    bool fullState = radios[i.radio].features & NL80211_FEATURE_FULL_AP_CLIENT_STATE;
    if ((mask & AuthAssoc) && !fullState) return -EINVAL;
    const Attr *aid = a.get(NL80211_ATTR_STA_AID);
    if (aid && (aid->u16() == 0 || aid->u16() > 2007)) return -EINVAL;
    const Attr *rates = a.get(NL80211_ATTR_STA_SUPPORTED_RATES);
    const Attr *listen = a.get(NL80211_ATTR_STA_LISTEN_INTERVAL);
    const Attr *capa = a.get(NL80211_ATTR_STA_CAPABILITY);
    if (rates && (rates->len == 0 || rates->len > 32)) return -EINVAL;
    // STA_VLAN moves the station to an AP VLAN interface of the radio, or back to the AP
    // interface itself; the interface must be up.
    Iface *vlanIface = nullptr;
    if (const Attr *vlan = a.get(NL80211_ATTR_STA_VLAN)) {
        vlanIface = byIndex(vlan->u32());
        if (!vlanIface || vlanIface->radio != i.radio ||
            (vlanIface->type != NL80211_IFTYPE_AP_VLAN && vlanIface != &i))
            return -EINVAL;
        if (links_.isUp && !links_.isUp(vlanIface->name)) return -ENETDOWN;
    }
    ApStation *s = apStation(i, mac->data);
    if (cmd == NL80211_CMD_NEW_STATION) {
        if (!aid || !rates || !listen) return -EINVAL;
        if (std::memcmp(mac->data, i.mac, 6) == 0 || (mac->data[0] & 1)) return -EINVAL;
        if (s) return -EEXIST;
        if (i.apSide.stations.size() >= 2007) return -ENOSPC;
        ApStation n;
        std::memcpy(n.mac, mac->data, 6);
        n.addedMs = n.lastMs = now;
        if (!fullState) n.flags = AuthAssoc;
        i.apSide.stations.push_back(n);
        s = &i.apSide.stations.back();
    } else if (!s) {
        return -ENOENT;
    }
    if (aid) s->aid = aid->u16();
    if (rates) s->rates.assign(rates->data, rates->data + rates->len);
    if (listen) s->listenInterval = listen->u16();
    if (capa) s->capability = capa->u16();
    if (vlanIface) s->vlan = vlanIface == &i ? 0 : vlanIface->ifindex;
    s->flags = (s->flags & ~mask) | set;
    if (cmd == NL80211_CMD_NEW_STATION) {
        Builder e = msg(NL80211_CMD_NEW_STATION, nullptr, 0);
        putIfaceIds(e, i);
        e.put(NL80211_ATTR_MAC, s->mac, 6);
        e.u32(NL80211_ATTR_GENERATION, radios[i.radio].generation);
        event(GroupMlme, e);
    }
    return 0;
}

// PROBE_CLIENT: a null-data frame to the station; its ACK (the station still listens on
// the AP's channel) comes back as a PROBE_CLIENT event with the request's cookie.
int Sim::cmdProbeClient(const Request &r, uint32_t port, std::vector<Builder> &out) {
    int err;
    Iface *i = ifaceOf(r.attrs, err);
    if (!i) return err;
    if (!contains(radios[i->radio].commands, NL80211_CMD_PROBE_CLIENT) || !isApType(i->type))
        return -EOPNOTSUPP;
    if (links_.isUp && !links_.isUp(i->name)) return -ENETDOWN;
    const Attr *mac = r.attrs.get(NL80211_ATTR_MAC);
    if (!mac) return -EINVAL;
    ApStation *s = apStation(*i, mac->data);
    if (!s || !i->apSide.beaconing) return -ENOENT;
    std::vector<uint8_t> f = mgmtFrame(0x0248, s->mac, i->mac, i->mac); // null data, from the AP
    bool acked = airSend(i, f, i->apSide.freq);
    if (acked) s->lastMs = links_.nowMs();
    uint64_t cookie = cookie_++;
    Builder b = msg(NL80211_CMD_PROBE_CLIENT, &r, port);
    b.u64(NL80211_ATTR_COOKIE, cookie);
    out.push_back(std::move(b));
    Builder e = msg(NL80211_CMD_PROBE_CLIENT, nullptr, 0);
    putIfaceIds(e, *i);
    e.put(NL80211_ATTR_MAC, mac->data, 6);
    e.u64(NL80211_ATTR_COOKIE, cookie);
    if (acked) e.flag(NL80211_ATTR_ACK);
    after_.emplace_back(groupIds[GroupMlme], e.bytes());
    return 0;
}

// UNEXPECTED_FRAME: the socket that asks hears of data from stations the AP does not know
// (one socket per AP interface; it goes with the socket or the BSS).
int Sim::cmdUnexpected(const Request &r, uint32_t port) {
    int err;
    Iface *i = ifaceOf(r.attrs, err);
    if (!i) return err;
    if (!isApType(i->type)) return -EINVAL;
    uint64_t ident = links_.identity ? links_.identity(port) : 0;
    ApSide &a = i->apSide;
    if (a.unexpectedPort && (a.unexpectedPort != port || a.unexpectedIdent != ident)) {
        uint32_t idx = i->ifindex;
        reapSockets(); // the one that asked before may have gone
        i = byIndex(idx);
        if (!i) return -ENODEV;
        if (i->apSide.unexpectedPort) return -EBUSY;
    }
    i->apSide.unexpectedPort = port;
    i->apSide.unexpectedIdent = ident;
    known_[port] = ident;
    return 0;
}

void Sim::apUnexpected(Iface &ap, const uint8_t *mac) {
    if (!ap.apSide.unexpectedPort) return;
    Builder e = msg(NL80211_CMD_UNEXPECTED_FRAME, nullptr, 0);
    e.u32(NL80211_ATTR_IFINDEX, ap.ifindex);
    e.put(NL80211_ATTR_MAC, mac, 6);
    eventTo(ap.apSide.unexpectedPort, e);
}

namespace {
const Key *pairKey(const Iface &i, const uint8_t *peer) {
    for (const auto &k : i.keys)
        if (k.pairwise && std::memcmp(k.mac, peer, 6) == 0) return &k;
    return nullptr;
}
} // namespace

// Whether an Ethernet frame crosses between an AP interface and one of its stations.
// EAPOL always does; anything else needs the AP's entry for the station authorised, the
// station's port open, and the keys of both sides equal: pairwise for unicast frames and
// everything the station sends, a group key of the AP at an index where the station has
// the same for group frames to the station. With no keys on either side frames pass.
bool Sim::apPasses(const Iface &ap, const Iface &sta, const uint8_t *p, size_t len, bool toStation) const {
    if (len < 14) return false;
    uint16_t type = static_cast<uint16_t>(p[12] << 8 | p[13]);
    if (type == 0x888E) return true;
    const ApStation *entry = nullptr;
    for (const auto &s : ap.apSide.stations)
        if (std::memcmp(s.mac, sta.mac, 6) == 0) entry = &s;
    if (!entry || !(entry->flags & (1u << NL80211_STA_FLAG_AUTHORIZED))) return false;
    if (sta.controlPort && !sta.authorized) return false;
    const Key *apPair = pairKey(ap, sta.mac);
    const Key *staPair = pairKey(sta, ap.mac);
    if (toStation && (p[0] & 1)) {
        bool any = false;
        for (const auto &g : ap.keys) {
            if (g.pairwise) continue;
            any = true;
            for (const auto &k : sta.keys)
                if (!k.pairwise && k.idx == g.idx && keysMatch(g.cipher, g.data, k.cipher, k.data))
                    return true;
        }
        return !any && !apPair && !staPair;
    }
    if (!apPair && !staPair) return true;
    return apPair && staPair && keysMatch(apPair->cipher, apPair->data, staPair->cipher, staPair->data);
}

// A frame the AP's software wrote to its TAP: to the station it names, or to every
// station of the BSS for a group address.
void Sim::fromApIface(Iface &ap, const uint8_t *p, size_t len) {
    if (!ap.apSide.beaconing || len < 14) return;
    for (auto &s : ifaces) {
        if (&s == &ap || s.link != Link::Associated || s.tapFd < 0 || std::memcmp(s.bssid, ap.mac, 6) != 0 ||
            s.freq != ap.apSide.freq)
            continue;
        if (!(p[0] & 1) && std::memcmp(p, s.mac, 6) != 0) continue;
        if (!apPasses(ap, s, p, len, true)) continue;
        if (ApStation *e = apStation(ap, s.mac)) {
            e->txBytes += len;
            e->txPackets++;
        }
        s.rxBytes += len;
        s.rxPackets++;
        if (writeFrame) writeFrame(s.tapFd, p, len);
    }
    toStas(ap, p, len);
}

} // namespace nlsim
