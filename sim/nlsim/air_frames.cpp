// The air between simulated interfaces: a frame sent on a channel reaches every
// interface of another radio that listens there (an AP interface beaconing on it, a
// station joined or scanning on it), and goes to the capture. Beacons of AP interfaces
// reach scanning stations; scans send probe requests to AP interfaces; a station's
// authentication and association with an AP interface are frames both ways, which the
// AP's software answers with FRAME.
#include "sim/nlsim/sim.h"
#include "sim/nlsim/sim_internal.h"
#include "sim/nlsim/util.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/nl80211.h>

namespace nlsim {

bool Sim::hears(const Iface &i, uint32_t freq) const {
    if (offChannelHears(i, freq)) return true;
    if (isApType(i.type)) return i.apSide.beaconing && i.apSide.freq == freq;
    // A started P2P device hears the channels of its scan, as a station does.
    const bool p2pDev = i.type == NL80211_IFTYPE_P2P_DEVICE && i.off.p2pStarted;
    if (!isStationType(i.type) && !p2pDev) return false;
    if (i.link != Link::Idle && i.freq == freq) return true;
    if (i.scanning && radios[i.radio].scanDwellMs) return scanChannelNow(i) == freq;
    return i.scanning && contains(i.scanFreqs, freq);
}

bool Sim::radioTunedTo(uint32_t radio, uint32_t freq) const {
    for (const auto &x : ifaces) {
        if (x.radio != radio) continue;
        if (isApType(x.type) && x.apSide.beaconing && x.apSide.freq == freq) return true;
        if (isStationType(x.type) && x.link == Link::Associated && x.freq == freq) return true;
    }
    return false;
}

// Sends a frame on a channel; true when it was individually addressed and its
// addressee heard it (the ACK of a real radio).
bool Sim::airSend(const Iface *from, const std::vector<uint8_t> &f, uint32_t freq) {
    if (f.size() < 10 || freq == 0) return false;
    if (links_.airFrame) links_.airFrame(f, freq);
    const bool group = f[4] & 1;
    const bool mgmt = (f[0] & 0x0C) == 0 && f.size() >= 24;
    uint8_t da[6];
    std::memcpy(da, &f[4], 6);
    bool acked = false;
    std::string heard; // the interfaces that took it, for the action-frame log
    uint64_t now = links_.nowMs();
    for (size_t k = 0; k < ifaces.size(); k++) {
        Iface &i = ifaces[k];
        if (from && (i.radio == from->radio)) continue; // a radio does not hear itself
        bool toMe = std::memcmp(da, i.mac, 6) == 0;
        // A radio tuned to a channel for one of its interfaces (a group interface's AP,
        // say) takes the frames addressed to its other interfaces there too.
        if (!hears(i, freq) && !(toMe && radioTunedTo(i.radio, freq))) continue;
        if (!toMe && !group) continue;
        acked = acked || toMe;
        heard += (heard.empty() ? "" : ",") + i.name;
        if (isApType(i.type)) {
            if (f.size() >= 16)
                if (ApStation *s = apStation(i, &f[10])) s->lastMs = now;
            if (mgmt) deliverFrame(i, f, freq, AirSignalMbm / 100);
        } else if (mgmt) {
            staHeard(i, f, freq);
        }
        toMonitors(i, f, AirSignalMbm / 100);
    }
    if (from) acked = staHears(f, freq) || acked;
    acked = p2pHears(f, freq) || acked;
    logAction(f, freq, heard, acked && !group);
    return acked && !group;
}

// A beacon or probe response a scanning station heard: an entry per BSSID, channel and
// SSID, as the kernel keeps them (a hidden AP's beacon and its answer to a directed
// probe are two).
void Sim::storeBss(Iface &i, const uint8_t *f, size_t len, uint32_t freq, bool beacon) {
    if (len < 36) return;
    const uint8_t *ies = f + 36;
    size_t n = len - 36;
    size_t sl = 0;
    const uint8_t *s = findElement(ies, n, 0, sl);
    std::string ssid = s ? std::string(reinterpret_cast<const char *>(s), sl) : std::string();
    Bss *entry = nullptr;
    for (auto &b : i.bss)
        if (std::memcmp(b.bssid, f + 16, 6) == 0 && b.freq == freq && b.ssid == ssid) entry = &b;
    bool fresh = entry == nullptr;
    if (fresh) {
        i.bss.push_back(Bss{});
        entry = &i.bss.back();
    }
    std::memcpy(entry->bssid, f + 16, 6);
    entry->ssid = ssid;
    entry->freq = freq;
    if (beacon || fresh) entry->beaconIes.assign(ies, ies + n);
    if (!beacon || fresh) entry->ies.assign(ies, ies + n);
    uint64_t tsf = 0;
    for (int b = 7; b >= 0; b--)
        tsf = tsf << 8 | f[24 + b];
    entry->tsf = tsf;
    entry->beaconInterval = static_cast<uint16_t>(f[32] | f[33] << 8);
    entry->capability = static_cast<uint16_t>(f[34] | f[35] << 8);
    entry->signal = AirSignalMbm;
    entry->seenMs = links_.nowMs();
}

void Sim::staHeard(Iface &i, const std::vector<uint8_t> &f, uint32_t freq) {
    uint8_t sub = f[0] & 0xFC;
    const uint8_t *sa = &f[10], *bssid = &f[16];
    bool fromOurs = i.link != Link::Idle && std::memcmp(sa, i.bssid, 6) == 0;
    if (sub == 0x80 || sub == 0x50) {
        if (i.scanning && contains(i.scanFreqs, freq)) storeBss(i, f.data(), f.size(), freq, sub == 0x80);
        return;
    }
    if (sub == 0xB0 && fromOurs && i.link == Link::Authenticating && f.size() >= 30) {
        uint16_t status = static_cast<uint16_t>(f[28] | f[29] << 8);
        i.tries = 0;
        if (i.viaConnect) {
            if (status == 0) {
                i.link = Link::Associating;
                i.due = links_.nowMs();
                return;
            }
            i.link = Link::Idle;
            Builder e = msg(NL80211_CMD_CONNECT, nullptr, 0);
            putIfaceIds(e, i);
            e.put(NL80211_ATTR_MAC, i.bssid, 6);
            e.u16(NL80211_ATTR_STATUS_CODE, status);
            event(GroupMlme, e);
            return;
        }
        i.link = status == 0 ? Link::Authenticated : Link::Idle;
        mlmeEvent(i, NL80211_CMD_AUTHENTICATE, f);
        return;
    }
    if ((sub == 0x10 || sub == 0x30) && fromOurs && i.link == Link::Associating && f.size() >= 30) {
        uint16_t status = static_cast<uint16_t>(f[26] | f[27] << 8);
        i.respIe.assign(f.begin() + 30, f.end());
        if (!i.viaConnect) mlmeEvent(i, NL80211_CMD_ASSOCIATE, f);
        if (status == 0) {
            linkUp(i, nullptr);
            return;
        }
        i.link = Link::Idle;
        Builder e = msg(NL80211_CMD_CONNECT, nullptr, 0);
        putIfaceIds(e, i);
        e.put(NL80211_ATTR_MAC, i.bssid, 6);
        e.u16(NL80211_ATTR_STATUS_CODE, status);
        if (!i.reqIe.empty()) e.put(NL80211_ATTR_REQ_IE, i.reqIe.data(), i.reqIe.size());
        if (!i.respIe.empty()) e.put(NL80211_ATTR_RESP_IE, i.respIe.data(), i.respIe.size());
        event(GroupMlme, e);
        return;
    }
    if ((sub == 0xC0 || sub == 0xA0) && i.link != Link::Idle && std::memcmp(bssid, i.bssid, 6) == 0 &&
        f.size() >= 26) {
        mlmeEvent(i, sub == 0xA0 ? NL80211_CMD_DISASSOCIATE : NL80211_CMD_DEAUTHENTICATE, f);
        linkDown(i, static_cast<uint16_t>(f[24] | f[25] << 8), true, false, sub);
        return;
    }
    deliverFrame(i, f, freq, AirSignalMbm / 100);
}

// At the end of a scan the station has heard the beacons of the AP interfaces on its
// channels (one each).
void Sim::scanBeacons(Iface &i) {
    if (radios[i.radio].scanDwellMs) {
        // Visiting in turn: each channel's beacons came at its visit; the last ones now.
        scanVisits(i, ~0ULL);
        return;
    }
    for (uint32_t freq : i.scanFreqs)
        beaconsOn(i, freq);
}

// The beacons of the AP interfaces on one channel, as a scanning station hears them.
void Sim::beaconsOn(Iface &i, uint32_t freq) {
    Radio &rad = radios[i.radio];
    uint64_t now = links_.nowMs();
    for (size_t k = 0; k < ifaces.size(); k++) {
        Iface &a = ifaces[k];
        if (a.radio == i.radio || !isApType(a.type) || !a.apSide.beaconing) continue;
        if (a.apSide.freq != freq || !channel(rad, a.apSide.freq)) continue;
        std::vector<uint8_t> b = a.apSide.head;
        b.insert(b.end(), a.apSide.tail.begin(), a.apSide.tail.end());
        uint64_t tsf = (now - a.apSide.startedMs) * 1000;
        for (int n = 0; n < 8; n++)
            b[24 + n] = static_cast<uint8_t>(tsf >> (8 * n));
        airSend(&a, b, a.apSide.freq);
    }
}

// An active scan sends a probe request for each SSID on each channel it may transmit
// on: SSID, rates (OFDM only when the scan says no CCK), then the scan's own elements.
void Sim::scanProbes(Iface &i, const Attrs &a) {
    const Attr *ie = a.get(NL80211_ATTR_IE);
    const bool noCck = a.has(NL80211_ATTR_TX_NO_CCK_RATE);
    if (radios[i.radio].scanDwellMs) {
        // Visiting in turn: the probes go out on each channel at its visit.
        i.off.visited = 0;
        i.off.probeIe.assign(ie ? ie->data : nullptr, ie ? ie->data + ie->len : nullptr);
        i.off.probeNoCck = noCck;
        scanVisits(i, links_.nowMs());
        return;
    }
    for (uint32_t freq : i.scanFreqs)
        probesOn(i, freq, ie ? ie->data : nullptr, ie ? ie->len : 0, noCck);
}

// The probe requests of a scan on one channel, one per SSID, when anybody there takes them.
void Sim::probesOn(Iface &i, uint32_t freq, const uint8_t *ie, size_t ieLen, bool noCck) {
    if (i.scanSsids.empty()) return;
    Radio &rad = radios[i.radio];
    // Only channels where an interface of another radio listens for probe requests (an
    // AP interface, or one that registered for them, a P2P device in its listen state):
    // the others would hear nobody, and the capture stays readable.
    auto takesProbes = [](const Iface &x) {
        if (isApType(x.type)) return true;
        for (const auto &reg : x.regs)
            if (reg.frameType == 0x40 && reg.iftype == x.type) return true;
        return false;
    };
    {
        Channel *ch = channel(rad, freq);
        if (!ch || ch->noIr || ch->regNoIr || ch->radar || ch->regRadar) return;
        bool anyone = false;
        for (const auto &x : ifaces)
            if (x.radio != i.radio && takesProbes(x) && hears(x, freq)) anyone = true;
        for (const auto &d : p2ps)
            if (d.freq == freq) anyone = true;
        if (!anyone) return;
        static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        for (const auto &ssid : i.scanSsids) {
            std::vector<uint8_t> f = mgmtFrame(0x40, bcast, i.mac, bcast);
            f.push_back(0);
            f.push_back(static_cast<uint8_t>(ssid.size()));
            f.insert(f.end(), ssid.begin(), ssid.end());
            static const uint8_t r24[] = {1, 8, 0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24};
            static const uint8_t r5[] = {1, 8, 0x8c, 0x12, 0x98, 0x24, 0xb0, 0x48, 0x60, 0x6c};
            if (freq < 5000 && !noCck)
                f.insert(f.end(), std::begin(r24), std::end(r24));
            else
                f.insert(f.end(), std::begin(r5), std::end(r5));
            if (ie) f.insert(f.end(), ie, ie + ieLen);
            airSend(&i, f, freq);
        }
    }
}

// One step of a station's authentication or association with an AP interface: the
// request goes out again until the AP's software answered or the tries are used up.
void Sim::stepLinkAir(Iface &i, Iface &ap) {
    uint64_t now = links_.nowMs();
    bool authenticating = i.link == Link::Authenticating;
    if (i.tries >= Tries) {
        i.link = Link::Idle;
        if (i.viaConnect) {
            Builder e = msg(NL80211_CMD_CONNECT, nullptr, 0);
            putIfaceIds(e, i);
            e.put(NL80211_ATTR_MAC, i.bssid, 6);
            e.u16(NL80211_ATTR_STATUS_CODE, 1);
            e.flag(NL80211_ATTR_TIMED_OUT);
            event(GroupMlme, e);
        } else {
            timedOut(i, authenticating ? NL80211_CMD_AUTHENTICATE : NL80211_CMD_ASSOCIATE);
        }
        return;
    }
    i.tries++;
    i.due = now + RetryMs;
    std::vector<uint8_t> f;
    if (authenticating) {
        f = mgmtFrame(0xB0, ap.mac, i.mac, ap.mac);
        put16(f, i.authAlg);
        put16(f, 1);
        put16(f, 0);
    } else {
        size_t body = 0;
        f = assocRequest(i, ap.mac, ap.apSide.freq, body);
    }
    airSend(&i, f, i.freq);
}

} // namespace nlsim
