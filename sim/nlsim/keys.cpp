// Keys and the station: installing, reading and deleting keys, the station the
// interface is associated with, and the data frames between the TAPs.
#include "sim/nlsim/sim.h"
#include "sim/nlsim/sim_internal.h"
#include "sim/nlsim/util.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/nl80211.h>

namespace nlsim {

// Serves NEW_KEY, DEL_KEY, SET_KEY and GET_KEY on the interface the request names and returns 0 or
// a negative errno; only GET_KEY appends a reply to out, and any other command gives -EOPNOTSUPP.
int Sim::cmdKey(const Request &r, uint8_t cmd, std::vector<Builder> &out, uint32_t port) {
    int err;
    Iface *i = ifaceOf(r.attrs, err);
    if (!i) return err;
    // isUp is optional; when it is set, a down interface refuses every key command before any
    // attribute is checked.
    if (links_.isUp && !links_.isUp(i->name)) return -ENETDOWN;
    // Key fields come at the top level or nested in NL80211_ATTR_KEY.
    Attrs nest;
    const Attr *data = r.attrs.get(NL80211_ATTR_KEY_DATA);
    const Attr *cipher = r.attrs.get(NL80211_ATTR_KEY_CIPHER);
    const Attr *idx = r.attrs.get(NL80211_ATTR_KEY_IDX);
    const Attr *seq = r.attrs.get(NL80211_ATTR_KEY_SEQ);
    // A present NL80211_ATTR_KEY nest replaces all four top-level fields, so a field the nest
    // lacks becomes null even if it was given at the top level.
    if (const Attr *k = r.attrs.get(NL80211_ATTR_KEY)) {
        if (!nest.parse(k->data, k->len)) return -EINVAL;
        data = nest.get(NL80211_KEY_DATA);
        cipher = nest.get(NL80211_KEY_CIPHER);
        idx = nest.get(NL80211_KEY_IDX);
        seq = nest.get(NL80211_KEY_SEQ);
    }
    const Attr *mac = r.attrs.get(NL80211_ATTR_MAC);
    if ((mac && mac->len != 6) || (idx && idx->len != 1) || (cipher && cipher->len != 4)) return -EINVAL;
    int index = idx ? idx->u8() : 0;
    // A missing index means 0, and the valid range is 0 to 5; for example, index 6 gives -EINVAL.
    if (index > 5) return -EINVAL;
    // A key is pairwise when a MAC is given, unless an explicit key type overrides that; a MAC
    // with a group type still gives a group key.
    bool pairwise = mac != nullptr;
    if (const Attr *t = r.attrs.get(NL80211_ATTR_KEY_TYPE)) {
        if (t->len != 4 || t->u32() > NL80211_KEYTYPE_PEERKEY) return -EINVAL;
        pairwise = t->u32() == NL80211_KEYTYPE_PAIRWISE;
    }
    // Keys match on index and kind; group keys ignore the MAC, while pairwise keys must also match
    // it, so a pairwise lookup without a MAC finds nothing.
    auto find = [&]() -> Key * {
        for (auto &k : i->keys)
            if (k.idx == index && k.pairwise == pairwise &&
                (!pairwise || (mac && std::memcmp(k.mac, mac->data, 6) == 0)))
                return &k;
        return nullptr;
    };
    // An AP's keys: group keys while it runs, pairwise keys for stations of its table.
    bool ap = isApType(i->type);
    // AP-type interfaces always count as linked; a station counts only while associated.
    bool connected = ap || i->link == Link::Associated;
    switch (cmd) {
    case NL80211_CMD_NEW_KEY: {
        if (!data || !cipher) return -EINVAL;
        // The cipher must be one the radio lists, and the key data must be exactly keyLength bytes
        // for that cipher.
        if (!contains(radios[i->radio].ciphers, cipher->u32())) return -EINVAL;
        if (data->len != keyLength(cipher->u32())) return -EINVAL;
        if (seq && seq->len > 6) return -EINVAL;
        if (pairwise && !mac) return -EINVAL;
        // Static WEP keys are set before there is a link; every other key needs one.
        if (!connected && !(isWep(cipher->u32()) && !mac)) return -ENOLINK;
        // A station takes pairwise keys only for its current BSSID; an AP takes them only for
        // stations in its table.
        if (pairwise && !ap && std::memcmp(mac->data, i->bssid, 6) != 0) return -ENOENT;
        if (pairwise && ap && !apStation(*i, mac->data)) return -ENOENT;
        Key k;
        k.cipher = cipher->u32();
        k.data.assign(data->data, data->data + data->len);
        if (seq) k.seq.assign(seq->data, seq->data + seq->len);
        k.idx = index;
        k.pairwise = pairwise;
        if (mac) std::memcpy(k.mac, mac->data, 6);
        // A key with the same index, kind and MAC is overwritten in place, so the list never holds
        // duplicates.
        if (Key *old = find())
            *old = k;
        else
            i->keys.push_back(k);
        return 0;
    }
    case NL80211_CMD_DEL_KEY: {
        Key *k = find();
        if (!k) return -ENOENT;
        // The pointer from find is turned into an iterator by its offset into the vector.
        i->keys.erase(i->keys.begin() + (k - i->keys.data()));
        return 0;
    }
    case NL80211_CMD_SET_KEY: {
        // Only checks that some key of either kind has this index; no key is changed.
        if (!idx) return -EINVAL;
        bool any = false;
        for (auto &k : i->keys)
            if (k.idx == index) any = true;
        return any ? 0 : -ENOENT;
    }
    case NL80211_CMD_GET_KEY: {
        Key *k = find();
        if (!k) return -ENOENT;
        Builder b = msg(NL80211_CMD_NEW_KEY, &r, port);
        b.u32(NL80211_ATTR_IFINDEX, i->ifindex);
        b.u8(NL80211_ATTR_KEY_IDX, static_cast<uint8_t>(index));
        // The MAC is echoed from the request, not read from the stored key.
        if (mac) b.put(NL80211_ATTR_MAC, mac->data, 6);
        // The sequence is always sent as 6 bytes, zero-padded; for example, a stored 2-byte
        // sequence is followed by 4 zero bytes.
        uint8_t s[6] = {};
        if (!k->seq.empty()) std::memcpy(s, k->seq.data(), std::min<size_t>(6, k->seq.size()));
        b.put(NL80211_ATTR_KEY_SEQ, s, 6);
        b.u32(NL80211_ATTR_KEY_CIPHER, k->cipher);
        // The index, sequence and cipher are repeated inside a KEY nest; the key data itself is
        // never returned.
        size_t n = b.nest(NL80211_ATTR_KEY);
        b.u8(NL80211_KEY_IDX, static_cast<uint8_t>(index));
        b.put(NL80211_KEY_SEQ, s, 6);
        b.u32(NL80211_KEY_CIPHER, k->cipher);
        b.end(n);
        out.push_back(std::move(b));
        return 0;
    }
    default:
        return -EOPNOTSUPP;
    }
}

// AP-type interfaces are passed to cmdApStation; a station interface has one possible peer, the AP
// at its bssid.
int Sim::cmdStation(const Request &r, uint32_t port, uint8_t cmd, std::vector<Builder> &out, bool dump) {
    int err;
    Iface *i = ifaceOf(r.attrs, err);
    if (!i) return err;
    if (isApType(i->type)) return cmdApStation(*i, r, port, cmd, out, dump);
    const Attr *mac = r.attrs.get(NL80211_ATTR_MAC);
    bool up = i->link == Link::Associated;
    auto station = [&](uint16_t flags) {
        Builder b = msg(NL80211_CMD_NEW_STATION, &r, port, flags);
        b.u32(NL80211_ATTR_IFINDEX, i->ifindex);
        b.put(NL80211_ATTR_MAC, i->bssid, 6);
        b.u32(NL80211_ATTR_GENERATION, radios[i->radio].generation);
        Ap *ap = apByBssid(i->bssid);
        // The signal comes from the scripted AP, or is AirSignalMbm for an AP interface of another
        // radio on this bssid and frequency, or else -9000 mBm; dividing by 100 gives dBm, so
        // -6500 becomes -65, sent as a two's-complement byte.
        int32_t mbm = ap ? ap->signal : apIface(i->bssid, i->freq) ? AirSignalMbm : -9000;
        int8_t dbm = static_cast<int8_t>(mbm / 100);
        uint64_t now = links_.nowMs();
        size_t n = b.nest(NL80211_ATTR_STA_INFO);
        // Inactive time is fixed at 10, and both bitrates are fixed at 540, in units of 100
        // kbit/s, which is 54 Mbit/s.
        b.u32(NL80211_STA_INFO_INACTIVE_TIME, 10);
        // The 32-bit counters are truncated; the 64-bit attributes carry the full values.
        b.u32(NL80211_STA_INFO_RX_BYTES, static_cast<uint32_t>(i->rxBytes));
        b.u32(NL80211_STA_INFO_TX_BYTES, static_cast<uint32_t>(i->txBytes));
        b.u64(NL80211_STA_INFO_RX_BYTES64, i->rxBytes);
        b.u64(NL80211_STA_INFO_TX_BYTES64, i->txBytes);
        b.u32(NL80211_STA_INFO_RX_PACKETS, static_cast<uint32_t>(i->rxPackets));
        b.u32(NL80211_STA_INFO_TX_PACKETS, static_cast<uint32_t>(i->txPackets));
        b.u32(NL80211_STA_INFO_TX_FAILED, static_cast<uint32_t>(i->txFailed));
        b.u8(NL80211_STA_INFO_SIGNAL, static_cast<uint8_t>(dbm));
        b.u8(NL80211_STA_INFO_SIGNAL_AVG, static_cast<uint8_t>(dbm));
        b.u8(NL80211_STA_INFO_BEACON_SIGNAL_AVG, static_cast<uint8_t>(dbm));
        size_t tx = b.nest(NL80211_STA_INFO_TX_BITRATE);
        b.u16(NL80211_RATE_INFO_BITRATE, 540);
        b.u32(NL80211_RATE_INFO_BITRATE32, 540);
        b.end(tx);
        size_t rx = b.nest(NL80211_STA_INFO_RX_BITRATE);
        b.u16(NL80211_RATE_INFO_BITRATE, 540);
        b.u32(NL80211_RATE_INFO_BITRATE32, 540);
        b.end(rx);
        b.u32(NL80211_STA_INFO_CONNECTED_TIME, static_cast<uint32_t>((now - i->connectedMs) / 1000));
        // Only the AUTHORIZED bit is reported in the mask.
        nl80211_sta_flag_update f{};
        f.mask = 1u << NL80211_STA_FLAG_AUTHORIZED;
        f.set = i->authorized ? f.mask : 0;
        b.put(NL80211_STA_INFO_STA_FLAGS, &f, sizeof f);
        b.end(n);
        return b;
    };
    if (cmd == NL80211_CMD_GET_STATION) {
        // A dump returns one NLM_F_MULTI entry while associated and otherwise succeeds with no
        // entries.
        if (dump) {
            if (up) out.push_back(station(NLM_F_MULTI));
            return 0;
        }
        if (!mac || mac->len != 6) return -EINVAL;
        if (!up || std::memcmp(mac->data, i->bssid, 6) != 0) return -ENOENT;
        out.push_back(station(0));
        return 0;
    }
    // SET_STATION: a station interface may only open or close the port of its AP.
    if (!mac || mac->len != 6) return -EINVAL;
    const Attr *f = r.attrs.get(NL80211_ATTR_STA_FLAGS2);
    if (!f || f->len != sizeof(nl80211_sta_flag_update)) return -EINVAL;
    nl80211_sta_flag_update upd;
    std::memcpy(&upd, f->data, sizeof upd);
    // The mask must be exactly the AUTHORIZED bit, with no set bits outside it; for example, mask
    // AUTHORIZED with set 0 closes the port.
    if (upd.mask != (1u << NL80211_STA_FLAG_AUTHORIZED) || (upd.set & ~upd.mask)) return -EINVAL;
    if (!up || std::memcmp(mac->data, i->bssid, 6) != 0) return -ENOENT;
    i->authorized = upd.set != 0;
    return 0;
}

// Frames read from a TAP are handled by the first interface owning that descriptor, chosen by its
// type; station frames are dropped unless the station is associated.
void Sim::fromIface(int fd, const uint8_t *p, size_t len) {
    for (auto &i : ifaces) {
        if (i.tapFd != fd) continue;
        if (i.type == NL80211_IFTYPE_MONITOR) {
            fromMonitor(i, p, len);
            return;
        }
        if (isApType(i.type)) {
            fromApIface(i, p, len);
            return;
        }
        if (i.link != Link::Associated) return;
        Ap *ap = apByBssid(i.bssid);
        if (!ap) {
            // Joined with an AP interface of another radio: to its TAP.
            Iface *a = apIface(i.bssid, i.freq);
            if (!a || a->tapFd < 0) return;
            // The AP-side counters are updated only if the station is in the AP's table once the
            // filter has passed.
            if (!apStation(*a, i.mac)) apUnexpected(*a, i.mac); // data from a station it does not know
            if (!apPasses(*a, i, p, len, false)) return;
            if (ApStation *e = apStation(*a, i.mac)) {
                e->rxBytes += len;
                e->rxPackets++;
                e->lastMs = links_.nowMs();
            }
            // The station's transmit counters count only frames that passed apPasses.
            i.txBytes += len;
            i.txPackets++;
            if (writeFrame) writeFrame(a->tapFd, p, len);
            return;
        }
        // A silent AP acknowledges nothing: the frame counts as a failed transmission.
        if (ap && ap->silent) i.txFailed++;
        if (!ap || ap->silent || ap->tapFd < 0 || !airPasses(i, *ap, p, len, false)) return;
        i.txBytes += len;
        i.txPackets++;
        if (writeFrame) writeFrame(ap->tapFd, p, len);
        return;
    }
}

void Sim::fromAp(int fd, const uint8_t *p, size_t len) {
    Ap *ap = nullptr;
    // There is no break, so when several APs share the descriptor, the last one matched is used.
    for (auto &a : aps)
        if (a.tapFd == fd) ap = &a;
    // A silent AP sends nothing; otherwise each associated interface on its bssid that has a TAP
    // gets its own airPasses check in the receiving direction.
    if (!ap || ap->silent) return;
    for (auto &i : ifaces) {
        if (i.link != Link::Associated || std::memcmp(i.bssid, ap->bssid, 6) != 0 || i.tapFd < 0) continue;
        if (!airPasses(i, *ap, p, len, true)) continue;
        i.rxBytes += len;
        i.rxPackets++;
        if (writeFrame) writeFrame(i.tapFd, p, len);
    }
}

} // namespace nlsim
