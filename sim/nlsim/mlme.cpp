// The station's MLME: authentication, association, connection, disconnection and the
// link's loss, stepped by the timers as an access point would answer.
#include "sim/nlsim/sim.h"
#include "sim/nlsim/sim_internal.h"
#include "sim/nlsim/util.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/nl80211.h>

namespace nlsim {

// Sends one MLME event carrying a management frame to the MLME group. A negative uapsd leaves out
// the WME nest, so only associations that succeeded report the agreed U-APSD queues.
void Sim::mlmeEvent(Iface &i, uint8_t cmd, const std::vector<uint8_t> &frame, int uapsd) {
    Builder e = msg(cmd, nullptr, 0);
    putIfaceIds(e, i);
    e.put(NL80211_ATTR_FRAME, frame.data(), frame.size());
    if (uapsd >= 0) {
        // A WMM association: the U-APSD queues agreed, as the kernel reports them.
        size_t wme = e.nest(NL80211_ATTR_STA_WME);
        e.u8(NL80211_STA_WME_UAPSD_QUEUES, static_cast<uint8_t>(uapsd));
        e.end(wme);
    }
    event(GroupMlme, e);
}

// Reports that an AUTHENTICATE or ASSOCIATE step got no answer. It names the BSS the interface was
// trying to reach, taken from i.bssid.
void Sim::timedOut(Iface &i, uint8_t cmd) {
    Builder e = msg(cmd, nullptr, 0);
    putIfaceIds(e, i);
    e.flag(NL80211_ATTR_TIMED_OUT);
    e.put(NL80211_ATTR_MAC, i.bssid, 6);
    event(GroupMlme, e);
}

namespace {
// Fills a CONNECT result: status 0 means success, and any other status means failure. Request and
// response elements go in only when non-empty, so a refusal before association carries the request
// elements alone, because respIe was cleared when the connect was requested.
void connectResult(Builder &e, const Iface &i, uint16_t status, bool timedOut) {
    putIfaceIds(e, i);
    e.put(NL80211_ATTR_MAC, i.bssid, 6);
    e.u16(NL80211_ATTR_STATUS_CODE, status);
    if (timedOut) e.flag(NL80211_ATTR_TIMED_OUT);
    if (!i.reqIe.empty()) e.put(NL80211_ATTR_REQ_IE, i.reqIe.data(), i.reqIe.size());
    if (!i.respIe.empty()) e.put(NL80211_ATTR_RESP_IE, i.respIe.data(), i.respIe.size());
}
} // namespace

// Moves the interface to Associated. It resets the traffic counters and the time the link was
// lost. Then it emits the CONNECT success event and calls the link-change hook after it.
void Sim::linkUp(Iface &i, Ap *scripted) {
    i.link = Link::Associated;
    i.connectedMs = links_.nowMs();
    i.lostSince = 0;
    // With no control port the link is authorized at once. With a control port it starts
    // unauthorized.
    i.authorized = !i.controlPort;
    i.rxBytes = i.txBytes = i.rxPackets = i.txPackets = i.txFailed = 0;
    bool known = scripted == nullptr; // an AP interface's entry came from its beacon
    for (auto &s : i.bss)
        if (scripted && std::memcmp(s.bssid, scripted->bssid, 6) == 0 && s.freq == scripted->freq)
            known = true;
    // A scripted AP that the station never scanned gets a BSS entry built from its beacon. This
    // way the connected BSS is always in the interface's list.
    if (!known) {
        Ap &ap = *scripted;
        Bss s;
        std::memcpy(s.bssid, ap.bssid, 6);
        s.ssid = ap.ssid;
        s.freq = ap.freq;
        s.beaconIes = s.ies = beaconIes(ap);
        s.signal = ap.signal;
        s.seenMs = links_.nowMs();
        // The TSF is in microseconds since the AP was created. For example, an AP born at 1000 ms
        // and seen at 3500 ms gives 2,500,000.
        s.tsf = (s.seenMs - ap.bornMs) * 1000;
        s.capability = capabilityOf(ap.ies);
        i.bss.push_back(s);
    }
    if (i.tapFd >= 0 && links_.carrier) links_.carrier(i.tapFd, true);
    Builder e = msg(NL80211_CMD_CONNECT, nullptr, 0);
    connectResult(e, i, 0, false);
    event(GroupMlme, e);
    if (links_.linkChanged) links_.linkChanged(i);
}

// Tears a link down in either direction. wasUp and lost are read before airLinkDown and the state
// reset below change them.
void Sim::linkDown(Iface &i, uint16_t reason, bool byAp, bool frameEvent, uint8_t subtype) {
    bool wasUp = i.link == Link::Associated;
    bool lost = i.air.lost;
    airLinkDown(i, reason, byAp, subtype);
    if (!byAp && !lost) {
        // The station's own deauthentication or disassociation reaches an AP interface.
        if (apIface(i.bssid, i.freq)) {
            std::vector<uint8_t> f = mgmtFrame(subtype, i.bssid, i.mac, i.bssid);
            put16(f, reason);
            airSend(&i, f, i.freq);
        }
    }
    // byAp chooses the frame's direction. If true, it is addressed to the station from the BSSID;
    // otherwise it goes from the station to the BSSID. Subtype 0xA0 is reported as DISASSOCIATE
    // and anything else as DEAUTHENTICATE.
    if (frameEvent) {
        std::vector<uint8_t> f =
            byAp ? mgmtFrame(subtype, i.mac, i.bssid, i.bssid) : mgmtFrame(subtype, i.bssid, i.mac, i.bssid);
        put16(f, reason);
        mlmeEvent(i, subtype == 0xA0 ? NL80211_CMD_DISASSOCIATE : NL80211_CMD_DEAUTHENTICATE, f);
    }
    i.link = Link::Idle;
    i.authorized = false;
    i.lostSince = 0;
    // Keeps only group WEP keys. Every pairwise key and every non-WEP group key is dropped, so a
    // new connection starts without them.
    i.keys.erase(std::remove_if(i.keys.begin(), i.keys.end(),
                                [](const Key &k) { return k.pairwise || !isWep(k.cipher); }),
                 i.keys.end());
    if (wasUp && i.tapFd >= 0 && links_.carrier) links_.carrier(i.tapFd, false);
    // Only a connection that stood ends with DISCONNECT; an authentication alone
    // ends with its frame.
    if (!wasUp) return;
    Builder e = msg(NL80211_CMD_DISCONNECT, nullptr, 0);
    putIfaceIds(e, i);
    e.u16(NL80211_ATTR_REASON_CODE, reason);
    if (byAp) e.flag(NL80211_ATTR_DISCONNECTED_BY_AP);
    event(GroupMlme, e);
    if (links_.linkChanged) links_.linkChanged(i);
}

// Runs one timer step for an interface waiting on an authentication, association or connect. An
// interface whose BSSID names no scripted AP but matches an AP interface on the same frequency is
// handled by stepLinkAir instead.
void Sim::stepLink(Iface &i) {
    uint64_t now = links_.nowMs();
    Ap *ap = apByBssid(i.bssid);
    if (!ap)
        if (Iface *a = apIface(i.bssid, i.freq)) {
            stepLinkAir(i, *a);
            return;
        }
    // The AP is heard only if it exists, is not silent and is on the frequency the station uses.
    // In every other case the retry path below is taken.
    bool hears = ap && !ap->silent && ap->freq == i.freq;
    if (i.viaConnect) {
        // The kernel's own SME: authentication and association in one go.
        if (!hears) {
            // The first Tries unanswered steps reschedule RetryMs later, and the next one gives
            // up. That makes Tries+1 unheard steps before the CONNECT timeout with status 1.
            if (++i.tries <= Tries) {
                i.due = now + RetryMs;
                return;
            }
            i.link = Link::Idle;
            Builder e = msg(NL80211_CMD_CONNECT, nullptr, 0);
            connectResult(e, i, 1, true);
            event(GroupMlme, e);
            return;
        }
        uint16_t auth = authStatusFor(*ap, i.authAlg);
        // If the AP refuses the chosen algorithm with status 13 and the kernel was left to choose,
        // shared key (algorithm 1) is tried before giving up.
        if (auth == 13 && i.air.anyAlg) auth = authStatusFor(*ap, 1);
        // An authentication failure takes precedence over the AP's association status. Only after
        // a successful authentication does the association count as heard.
        uint16_t status = auth ? auth : ap->assocStatus;
        if (!auth) airAssocHeard(i, *ap);
        if (status) {
            i.link = Link::Idle;
            Builder e = msg(NL80211_CMD_CONNECT, nullptr, 0);
            connectResult(e, i, status, false);
            event(GroupMlme, e);
            return;
        }
        // The response elements are this fixed prefix followed by the AP's own association
        // elements. The same elements are built in the separate-association path below.
        i.respIe = {1, 8, 0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24};
        i.respIe.insert(i.respIe.end(), ap->assocIes.begin(), ap->assocIes.end());
        linkUp(i, ap);
        return;
    }
    if (!hears) {
        if (++i.tries <= Tries) {
            i.due = now + RetryMs;
            return;
        }
        // The command reported as timed out follows the step that was pending: AUTHENTICATE while
        // authenticating, ASSOCIATE otherwise.
        uint8_t cmd = i.link == Link::Authenticating ? NL80211_CMD_AUTHENTICATE : NL80211_CMD_ASSOCIATE;
        i.link = Link::Idle;
        timedOut(i, cmd);
        return;
    }
    if (i.link == Link::Authenticating) {
        airAuthHeard(i, *ap);
        // Builds the AP's authentication reply to the station. Its body holds the algorithm,
        // transaction sequence 2 and the status, and it is passed to the air hook before the MLME
        // event.
        std::vector<uint8_t> f = mgmtFrame(0xB0, i.mac, ap->bssid, ap->bssid);
        uint16_t status = authStatusFor(*ap, i.authAlg);
        put16(f, i.authAlg);
        put16(f, 2);
        put16(f, status);
        if (links_.airFrame) links_.airFrame(f, i.freq);
        // Only status 0 leaves the station Authenticated, ready for ASSOCIATE. Any refusal returns
        // it to Idle.
        i.link = status == 0 ? Link::Authenticated : Link::Idle;
        mlmeEvent(i, NL80211_CMD_AUTHENTICATE, f);
        return;
    }
    // Associating
    airAssocHeard(i, *ap);
    // Builds a reassociation response when the station asked to reassociate, otherwise an
    // association response. Its fields are capability, status and an association ID, which is 0 on
    // refusal, followed by the elements.
    std::vector<uint8_t> f = mgmtFrame(i.air.reassoc ? 0x30 : 0x10, i.mac, ap->bssid, ap->bssid);
    put16(f, capabilityOf(ap->ies));
    put16(f, ap->assocStatus);
    put16(f, ap->assocStatus ? 0 : 0xC001);
    std::vector<uint8_t> resp = {1, 8, 0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24};
    resp.insert(resp.end(), ap->assocIes.begin(), ap->assocIes.end());
    f.insert(f.end(), resp.begin(), resp.end());
    i.respIe = resp;
    if (links_.airFrame) links_.airFrame(f, i.freq);
    mlmeEvent(i, NL80211_CMD_ASSOCIATE, f, ap->assocStatus == 0 ? ap->uapsd : -1);
    // A refusal still sends the ASSOCIATE frame event above, and then a failed CONNECT carrying
    // the AP's status.
    if (ap->assocStatus == 0) {
        linkUp(i, ap);
    } else {
        i.link = Link::Idle;
        Builder e = msg(NL80211_CMD_CONNECT, nullptr, 0);
        connectResult(e, i, ap->assocStatus, false);
        event(GroupMlme, e);
    }
}

// Handles the station MLME commands. Each request only checks its input and sets the interface's
// state and deadline, and stepLink produces the frames and events when the deadline comes.
int Sim::cmdMlme(const Request &r, uint32_t port, uint8_t cmd, std::vector<Builder> &out) {
    (void)port;
    (void)out;
    int err;
    Iface *i = ifaceOf(r.attrs, err);
    if (!i) return err;
    Radio &rad = radios[i->radio];
    const Attrs &a = r.attrs;
    uint64_t now = links_.nowMs();
    const Attr *mac = a.get(NL80211_ATTR_MAC);
    const Attr *freq = a.get(NL80211_ATTR_WIPHY_FREQ);
    const Attr *ssid = a.get(NL80211_ATTR_SSID);
    // Attribute sizes are checked before the interface's state is looked at. An SSID must be 1 to
    // 32 bytes, and request elements may be at most 2048 bytes.
    if ((mac && mac->len != 6) || (freq && freq->len != 4) || (ssid && (ssid->len == 0 || ssid->len > 32)))
        return -EINVAL;
    if (const Attr *ie = a.get(NL80211_ATTR_IE))
        if (ie->len > 2048) return -EINVAL;
    bool station = i->type == NL80211_IFTYPE_STATION || i->type == NL80211_IFTYPE_P2P_CLIENT;
    // As in the kernel, these need a running interface before anything else is looked at.
    if (links_.isUp && !links_.isUp(i->name)) return -ENETDOWN;
    if (i->link == Link::Idle) airOwnAddr(*i);
    switch (cmd) {
    case NL80211_CMD_AUTHENTICATE: {
        if (!contains(rad.commands, cmd)) return -EOPNOTSUPP;
        const Attr *at = a.get(NL80211_ATTR_AUTH_TYPE);
        if (!mac || !freq || !ssid || !at || at->len != 4) return -EINVAL;
        if (at->u32() > NL80211_AUTHTYPE_MAX) return -EINVAL;
        if (!station) return -EOPNOTSUPP;
        // A repeated AUTHENTICATE to the BSS already in progress or joined is refused. A different
        // BSSID is accepted and replaces the current attempt.
        if (i->link != Link::Idle && std::memcmp(i->bssid, mac->data, 6) == 0) return -EALREADY;
        bool known = false;
        for (auto &s : i->bss)
            if (std::memcmp(s.bssid, mac->data, 6) == 0 && s.freq == freq->u32()) known = true;
        // Authentication is allowed only to a BSS in the scan list that matches both BSSID and
        // frequency.
        if (!known) return -ENOENT;
        // Leaving an association deauthenticates from it (reason 1, unspecified); a mere
        // authentication elsewhere is dropped without a word.
        if (i->link == Link::Associated) linkDown(*i, 1, false, true, 0xC0);
        i->link = Link::Authenticating;
        i->viaConnect = false;
        std::memcpy(i->bssid, mac->data, 6);
        i->freq = freq->u32();
        i->ssid.assign(reinterpret_cast<const char *>(ssid->data), ssid->len);
        static const uint16_t algorithms[] = {0, 1, 2, 0x80, 3}; // open, shared, FT, network EAP, SAE
        // Auth types past the table fall back to open. For example, type 4 maps to 3, and type 1
        // maps to 1.
        i->authAlg = at->u32() < 5 ? algorithms[at->u32()] : 0;
        i->tries = 0;
        // The AP's answer is due one ReplyMs later, when stepLink runs.
        i->due = now + ReplyMs;
        return 0;
    }
    case NL80211_CMD_ASSOCIATE: {
        if (!contains(rad.commands, cmd)) return -EOPNOTSUPP;
        if (!mac || !freq || !ssid) return -EINVAL;
        // Association needs a finished authentication with the same BSSID.
        if (i->link != Link::Authenticated || std::memcmp(i->bssid, mac->data, 6) != 0) return -ENOLINK;
        const Attr *ie = a.get(NL80211_ATTR_IE);
        // With no IE attribute, both pointers are null, so reqIe becomes empty.
        i->reqIe.assign(ie ? ie->data : nullptr, ie ? ie->data + ie->len : nullptr);
        i->controlPort = a.has(NL80211_ATTR_CONTROL_PORT);
        airNoteAssoc(*i, a);
        i->link = Link::Associating;
        i->tries = 0;
        i->due = now + ReplyMs;
        return 0;
    }
    case NL80211_CMD_CONNECT: {
        if (!contains(rad.commands, cmd)) return -EOPNOTSUPP;
        if (!ssid) return -EINVAL;
        if (const Attr *at = a.get(NL80211_ATTR_AUTH_TYPE))
            if (at->len != 4 || at->u32() > NL80211_AUTHTYPE_MAX) return -EINVAL;
        if (!station) return -EOPNOTSUPP;
        if (i->link != Link::Idle) return -EALREADY;
        std::string want(reinterpret_cast<const char *>(ssid->data), ssid->len);
        const Ap *best = nullptr;
        // Picks the strongest matching scripted AP on a usable channel. On equal signal the first
        // one found stays, since the comparison is strict.
        for (auto &ap : aps) {
            if (ap.ssid != want || ap.silent) continue;
            if (mac && std::memcmp(ap.bssid, mac->data, 6) != 0) continue;
            if (freq && ap.freq != freq->u32()) continue;
            Channel *ch = channel(rad, ap.freq);
            if (!ch || ch->disabled || ch->regDisabled) continue;
            if (!best || ap.signal > best->signal) best = &ap;
        }
        // Without a scripted AP, an AP interface of another radio that beacons the SSID.
        const Iface *air = nullptr;
        if (!best)
            for (const auto &x : ifaces) {
                if (x.radio == i->radio || !isApType(x.type) || !x.apSide.beaconing || x.apSide.ssid != want)
                    continue;
                if (mac && std::memcmp(x.mac, mac->data, 6) != 0) continue;
                if (freq && x.apSide.freq != freq->u32()) continue;
                Channel *ch = channel(rad, x.apSide.freq);
                if (!ch || ch->disabled || ch->regDisabled) continue;
                air = &x;
                break;
            }
        i->viaConnect = true;
        // An AP interface is stepped from Authenticating. A scripted AP, or no candidate at all,
        // starts at Associating; the retries then end in a timed-out CONNECT.
        i->link = air ? Link::Authenticating : Link::Associating;
        i->ssid = want;
        // The BSSID and frequency come from the chosen AP if there is one, then from the AP
        // interface. Failing both, they come from the request's own MAC and frequency, or zero
        // when those are absent.
        std::memset(i->bssid, 0, 6);
        if (mac) std::memcpy(i->bssid, mac->data, 6);
        i->freq = freq ? freq->u32() : 0;
        if (best) {
            std::memcpy(i->bssid, best->bssid, 6);
            i->freq = best->freq;
        } else if (air) {
            std::memcpy(i->bssid, air->mac, 6);
            i->freq = air->apSide.freq;
        }
        const Attr *ie = a.get(NL80211_ATTR_IE);
        i->reqIe.assign(ie ? ie->data : nullptr, ie ? ie->data + ie->len : nullptr);
        i->respIe.clear();
        i->controlPort = a.has(NL80211_ATTR_CONTROL_PORT);
        airNoteAssoc(*i, a);
        const Attr *at = a.get(NL80211_ATTR_AUTH_TYPE);
        // Only shared key maps to algorithm 1. Every other auth type given to CONNECT is stepped
        // as open.
        i->authAlg = at && at->u32() == NL80211_AUTHTYPE_SHARED_KEY ? 1 : 0;
        i->air.anyAlg = !at; // the kernel chooses: open, then shared key

        i->tries = 0;
        i->due = now + ReplyMs;
        return 0;
    }
    case NL80211_CMD_DEAUTHENTICATE:
    case NL80211_CMD_DISASSOCIATE: {
        const Attr *reason = a.get(NL80211_ATTR_REASON_CODE);
        if (!mac || !reason || reason->len != 2) return -EINVAL;
        if (reason->u16() == 0) return -EINVAL;
        // A request counts as ours only while a link is in progress or up and the MAC matches the
        // current BSSID.
        bool ours = i->link != Link::Idle && std::memcmp(i->bssid, mac->data, 6) == 0;
        // A local state change for a BSS we are not joined with has nothing to undo.
        if (!ours && cmd == NL80211_CMD_DEAUTHENTICATE && a.has(NL80211_ATTR_LOCAL_STATE_CHANGE)) return 0;
        if (!ours) return -ENOTCONN;
        // Disassociation needs a standing association. Deauthentication also ends an
        // authentication that was only pending or finished.
        if (cmd == NL80211_CMD_DISASSOCIATE && i->link != Link::Associated) return -ENOTCONN;
        linkDown(*i, reason->u16(), false, true, cmd == NL80211_CMD_DISASSOCIATE ? 0xA0 : 0xC0);
        return 0;
    }
    case NL80211_CMD_DISCONNECT: {
        const Attr *reason = a.get(NL80211_ATTR_REASON_CODE);
        if (reason && (reason->len != 2 || reason->u16() == 0)) return -EINVAL;
        if (i->link == Link::Idle) return -ENOTCONN;
        // With no reason given, reason 3 is reported.
        linkDown(*i, reason ? reason->u16() : 3, false, true, 0xC0);
        return 0;
    }
    default:
        return -EOPNOTSUPP;
    }
}

} // namespace nlsim

namespace nlsim {

// ADD_TX_TS and DEL_TX_TS: a traffic stream the station set up with its AP, recorded in
// the news; only radios that announce WMM admission control take them.
int Sim::cmdTxTs(const Request &r, uint8_t cmd) {
    int err;
    Iface *i = ifaceOf(r.attrs, err);
    if (i == nullptr) return err;
    if (!(radios[i->radio].features & NL80211_FEATURE_SUPPORTS_WMM_ADMISSION)) return -EOPNOTSUPP;
    const Attr *tsid = r.attrs.get(NL80211_ATTR_TSID), *mac = r.attrs.get(NL80211_ATTR_MAC);
    const Attr *up = r.attrs.get(NL80211_ATTR_USER_PRIO), *admitted = r.attrs.get(NL80211_ATTR_ADMITTED_TIME);
    if (tsid == nullptr || tsid->len != 1 || mac == nullptr || mac->len != 6) return -EINVAL;
    // TSIDs run from 0 to 7.
    if (tsid->u8() >= 8) return -EINVAL;
    // A traffic stream needs an association with the BSSID it names.
    if (i->link != Link::Associated || std::memcmp(mac->data, i->bssid, 6) != 0) return -ENOLINK;
    // For example: "tx-ts add if=wlan0 tsid=3 addr=…", followed by up= and admitted= for an add.
    std::string line = std::string(cmd == NL80211_CMD_ADD_TX_TS ? "tx-ts add" : "tx-ts del") +
                       " if=" + i->name + " tsid=" + std::to_string(tsid->u8()) +
                       " addr=" + macText(mac->data);
    if (cmd == NL80211_CMD_ADD_TX_TS) {
        // Only ADD needs the user priority (0 to 7) and the admitted time. DEL ignores both.
        if (up == nullptr || up->len != 1 || up->u8() >= 8 || admitted == nullptr || admitted->len != 2)
            return -EINVAL;
        line += " up=" + std::to_string(up->u8()) + " admitted=" + std::to_string(admitted->u16());
    }
    news_.add(line);
    return 0;
}

} // namespace nlsim
