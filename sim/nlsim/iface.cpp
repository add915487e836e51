// The interfaces on the radios: their attributes, and creating, changing, deleting and
// dumping them.
#include "sim/nlsim/sim.h"
#include "sim/nlsim/sim_internal.h"
#include "sim/nlsim/util.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <map>

namespace nlsim {

namespace {

// Monitor and AP VLAN interfaces are software interfaces: no combination counts them.
bool softwareType(uint32_t type) {
    return type == NL80211_IFTYPE_MONITOR || type == NL80211_IFTYPE_AP_VLAN;
}

} // namespace

// Counts the requested interface plus every other non-software interface already on the radio,
// leaving out `replaced` (the one being retyped), and accepts when any one combination holds them
// all. Example: a station exists and an AP is asked for, so count is {AP:1, STATION:1} and total
// 2; a combination with maxNum 2 and limits {AP} max 1 and {STATION} max 1 fits.
bool Sim::combinationAllows(const Radio &rad, uint32_t type, const Iface *replaced) const {
    // A radio that announces no combinations is not held to any here; one that does runs
    // only what one of them allows, as its driver refuses anything beyond.
    if (rad.combinations.empty() || softwareType(type)) return true;
    // The requested type starts at one, standing for the interface about to exist.
    std::map<uint32_t, uint32_t> count{{type, 1}};
    uint32_t total = 1;
    for (const auto &x : ifaces) {
        if (x.radio != rad.index || &x == replaced || softwareType(x.type)) continue;
        count[x.type]++;
        total++;
    }
    // A lone interface is always accepted, even when no combination names its type.
    if (total == 1) return true;
    for (const auto &c : rad.combinations) {
        if (total > c.maxNum) continue;
        bool fits = true;
        // Each counted type must be named by at least one limit, and every limit naming it must
        // hold the sum over all the types it lists. Example: a limit {STATION, P2P_CLIENT} max 1
        // with one of each gives inLimit 2, so that combination fails.
        for (const auto &[t, n] : count) {
            bool listed = false;
            for (const auto &l : c.limits) {
                if (!contains(l.first, t)) continue;
                listed = true;
                // Every limit that names the type bounds the interfaces of all its types.
                uint32_t inLimit = 0;
                for (const auto &[u, m] : count)
                    if (contains(l.first, u)) inLimit += m;
                if (inLimit > l.second) fits = false;
            }
            if (!listed) fits = false;
        }
        if (fits) return true;
    }
    return false;
}

// Channel attributes go out only for an associated link or a beaconing AP, and the associated case
// is checked first, so a station's channel wins over AP state.
void Sim::putIface(Builder &b, Iface &i) {
    if (i.type != NL80211_IFTYPE_P2P_DEVICE) { // a P2P device has no network interface
        b.u32(NL80211_ATTR_IFINDEX, i.ifindex);
        b.str(NL80211_ATTR_IFNAME, i.name);
    }
    b.u32(NL80211_ATTR_WIPHY, i.radio);
    b.u64(NL80211_ATTR_WDEV, i.wdev);
    b.put(NL80211_ATTR_MAC, i.mac, 6);
    b.u32(NL80211_ATTR_GENERATION, radios[i.radio].generation);
    b.u32(NL80211_ATTR_IFTYPE, i.type);
    b.u8(NL80211_ATTR_4ADDR, i.use4addr ? 1 : 0);
    if (i.link == Link::Associated) {
        b.u32(NL80211_ATTR_WIPHY_FREQ, i.freq);
        b.u32(NL80211_ATTR_WIPHY_CHANNEL_TYPE, NL80211_CHAN_NO_HT);
        b.u32(NL80211_ATTR_CHANNEL_WIDTH, NL80211_CHAN_WIDTH_20_NOHT);
        b.u32(NL80211_ATTR_CENTER_FREQ1, i.freq);
        b.put(NL80211_ATTR_SSID, i.ssid.data(), i.ssid.size());
    } else if (isApType(i.type) && i.apSide.beaconing) {
        b.u32(NL80211_ATTR_WIPHY_FREQ, i.apSide.freq);
        b.u32(NL80211_ATTR_WIPHY_CHANNEL_TYPE, NL80211_CHAN_NO_HT);
        b.u32(NL80211_ATTR_CHANNEL_WIDTH, i.apSide.width);
        b.u32(NL80211_ATTR_CENTER_FREQ1, i.apSide.freq);
        b.put(NL80211_ATTR_SSID, i.apSide.ssid.data(), i.apSide.ssid.size());
    }
}

int Sim::cmdInterface(const Request &r, uint32_t port, uint8_t cmd, std::vector<Builder> &out, bool dump) {
    int err = 0;
    if (cmd == NL80211_CMD_GET_INTERFACE) {
        // A dump sends one multipart message per interface, filtered by radio when WIPHY is given.
        if (dump) {
            const Attr *wp = r.attrs.get(NL80211_ATTR_WIPHY);
            for (auto &i : ifaces) {
                if (wp && wp->u32() != i.radio) continue;
                Builder b = msg(NL80211_CMD_NEW_INTERFACE, &r, port, NLM_F_MULTI);
                putIface(b, i);
                out.push_back(std::move(b));
            }
            return 0;
        }
        Iface *i = ifaceOf(r.attrs, err);
        if (!i) return err;
        Builder b = msg(NL80211_CMD_NEW_INTERFACE, &r, port);
        putIface(b, *i);
        out.push_back(std::move(b));
        return 0;
    }
    if (cmd == NL80211_CMD_NEW_INTERFACE) {
        Iface *parent = nullptr;
        Radio *rad = radioOf(r.attrs, &parent, err);
        if (!rad) return err;
        const Attr *name = r.attrs.get(NL80211_ATTR_IFNAME);
        const Attr *type = r.attrs.get(NL80211_ATTR_IFTYPE);
        if (!name || !type || type->len != 4) return -EINVAL;
        std::string n = name->str();
        if (n.empty() || n.size() > 15 || n.find('/') != std::string::npos) return -EINVAL;
        if (!contains(rad->iftypes, type->u32())) return -EOPNOTSUPP;
        for (auto &i : ifaces)
            if (i.name == n) return -ENFILE;
        Iface i;
        i.name = n;
        i.radio = rad->index;
        i.type = type->u32();
        if (const Attr *four = r.attrs.get(NL80211_ATTR_4ADDR)) {
            // Four-address frames: a station of a WDS link or an AP VLAN serving one.
            if (four->u8() && i.type != NL80211_IFTYPE_AP_VLAN && i.type != NL80211_IFTYPE_STATION)
                return -EOPNOTSUPP;
            i.use4addr = four->u8() != 0;
        }
        // The low 32 bits of a wdev are one above the highest in use on this radio, so a number is
        // not handed out again while a later interface still holds it; the radio index sits in the
        // high 32 bits.
        uint64_t count = 1;
        for (auto &x : ifaces)
            if (x.radio == rad->index) count = std::max(count, (x.wdev & 0xffffffffu) + 1);
        i.wdev = (static_cast<uint64_t>(rad->index) << 32) | count;
        std::memcpy(i.mac, rad->addr, 6);
        // The default address is the radio's with its last byte raised by count-1: a radio ending
        // 0x10 gives its third interface 0x12 (the byte wraps past 0xff).
        i.mac[5] = static_cast<uint8_t>(i.mac[5] + count - 1);
        const Attr *mac = r.attrs.get(NL80211_ATTR_MAC);
        if (mac) {
            if (mac->len != 6) return -EINVAL;
            std::memcpy(i.mac, mac->data, 6);
        }
        // Checked before the network link is created, so a refused combination leaves nothing
        // behind.
        if (!combinationAllows(*rad, i.type, nullptr)) return -EBUSY;
        if (i.type == NL80211_IFTYPE_P2P_DEVICE) {
            // A wireless device without a network interface: one per radio, found by WDEV.
            for (auto &x : ifaces)
                if (x.radio == rad->index && x.type == NL80211_IFTYPE_P2P_DEVICE) return -EBUSY;
        } else {
            if (!links_.create) return -EOPNOTSUPP;
            // create fills tapFd and ifindex; EEXIST is reported as ENFILE, the same error as a
            // duplicate name.
            err = links_.create(n, i.mac, i.type == NL80211_IFTYPE_MONITOR, i.tapFd, i.ifindex);
            if (err < 0) return err == -EEXIST ? -ENFILE : err;
        }
        // The owner's identity is also recorded in known_, so a later socket reusing this port can
        // be told apart from this one.
        if (r.attrs.has(NL80211_ATTR_SOCKET_OWNER)) {
            i.ownerPort = port;
            i.ownerIdent = links_.identity ? links_.identity(port) : 0;
            known_[port] = i.ownerIdent;
        }
        ifaces.push_back(i);
        Builder b = msg(NL80211_CMD_NEW_INTERFACE, &r, port);
        putIface(b, ifaces.back());
        out.push_back(std::move(b));
        Builder e = msg(NL80211_CMD_NEW_INTERFACE, nullptr, 0);
        putIface(e, ifaces.back());
        event(GroupConfig, e);
        return 0;
    }
    Iface *i = ifaceOf(r.attrs, err);
    if (!i) return err;
    // The event is built before teardown so it describes the interface as it stood, and before
    // erase leaves `i` dangling.
    if (cmd == NL80211_CMD_DEL_INTERFACE) {
        Builder e = msg(NL80211_CMD_DEL_INTERFACE, nullptr, 0);
        putIface(e, *i);
        if (i->link != Link::Idle) linkDown(*i, 3, false, true, 0xC0);
        apStop(*i, true);
        schedStop(*i, true);
        // An AP VLAN takes the stations moved to it along, as the kernel flushes them.
        if (i->type == NL80211_IFTYPE_AP_VLAN) {
            for (auto &ap : ifaces) {
                if (!isApType(ap.type) || ap.radio != i->radio) continue;
                // Addresses are gathered first, so no station is removed while the stations list
                // is being walked.
                std::vector<std::array<uint8_t, 6>> moved;
                for (const auto &st : ap.apSide.stations)
                    if (st.vlan == i->ifindex) {
                        std::array<uint8_t, 6> m;
                        std::memcpy(m.data(), st.mac, 6);
                        moved.push_back(m);
                    }
                for (const auto &m : moved)
                    apStationGone(ap, m.data());
            }
        }
        if (i->tapFd >= 0 && links_.destroy) links_.destroy(i->tapFd);
        // `i` points into ifaces, so its offset from data() is its index.
        ifaces.erase(ifaces.begin() + (i - ifaces.data()));
        event(GroupConfig, e);
        return 0;
    }
    // SET_INTERFACE
    const Attr *type = r.attrs.get(NL80211_ATTR_IFTYPE);
    // With no new type there is nothing to change, and the request succeeds.
    if (!type) return 0;
    if (type->len != 4) return -EINVAL;
    uint32_t t = type->u32();
    if (t == i->type) return 0;
    if (!contains(radios[i->radio].iftypes, t)) return -EOPNOTSUPP;
    // A P2P device is made and removed as one, never changed into or out of.
    if (t == NL80211_IFTYPE_P2P_DEVICE || i->type == NL80211_IFTYPE_P2P_DEVICE) return -EOPNOTSUPP;
    if (!combinationAllows(radios[i->radio], t, i)) return -EBUSY;
    // A type change is refused while the network interface is up.
    if (links_.isUp && links_.isUp(i->name)) return -EBUSY;
    // Association, scan and AP are all ended before the type changes; AP state is kept only when
    // the new type is also an AP type.
    if (i->link != Link::Idle) linkDown(*i, 3, false, true, 0xC0);
    if (i->scanning) finishScan(*i, true);
    apStop(*i, true);
    if (!isApType(t)) i->apSide = ApSide{};
    i->type = t;
    // Sent after the type is set, so the event carries the new type.
    Builder e = msg(NL80211_CMD_SET_INTERFACE, nullptr, 0);
    putIface(e, *i);
    event(GroupConfig, e);
    return 0;
}

} // namespace nlsim
