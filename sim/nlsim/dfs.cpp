// Radar detection as the kernel runs it for an AP interface. Every radar channel has a
// DFS state (usable, unavailable, available) the wiphy dump shows. RADAR_DETECT starts the
// channel availability check on a usable radar channel; after the radio's CAC time the
// channel is available and RADAR_DETECT with CAC_FINISHED tells the AP's software, which
// may then beacon there; STOP_AP, the interface going down or changing type ends a check
// early with CAC_ABORTED. `radar PHY freq=MHZ` is radar on the air: the channel becomes
// unavailable for the non-occupancy period (a running check there ends), RADAR_DETECTED
// goes out, and NOP_FINISHED when the period is over.
#include "sim/nlsim/sim.h"
#include "sim/nlsim/sim_internal.h"
#include "sim/nlsim/util.h"

#include <cerrno>
#include <linux/nl80211.h>

namespace nlsim {

bool Sim::dfsConfigure(Radio &r, const std::vector<std::string> &w, std::string &why) {
    if (w[0] != "dfs") return false;
    // dfs [cac-ms=N] [nop-ms=N]: the radio detects radar (its interface combinations say
    // so), with these check and non-occupancy times for its radar channels.
    r.radarDetect = true;
    for (size_t k = 1; k < w.size(); k++) {
        long long v;
        if (w[k].rfind("cac-ms=", 0) == 0 && number(w[k].substr(7), 1, 600000, v))
            r.cacMs = static_cast<uint32_t>(v);
        else if (w[k].rfind("nop-ms=", 0) == 0 && number(w[k].substr(7), 1, 86400000, v))
            r.nopMs = static_cast<uint32_t>(v);
        else
            why = "dfs [cac-ms=N] [nop-ms=N]";
    }
    return true;
}

void Sim::radarEvent(Iface *i, Radio &rad, uint32_t freq, uint32_t width, uint32_t what) {
    Builder e = msg(NL80211_CMD_RADAR_DETECT, nullptr, 0);
    if (i) {
        putIfaceIds(e, *i);
    } else {
        e.u32(NL80211_ATTR_WIPHY, rad.index);
    }
    e.u32(NL80211_ATTR_WIPHY_FREQ, freq);
    e.u32(NL80211_ATTR_WIPHY_CHANNEL_TYPE,
          width == NL80211_CHAN_WIDTH_20_NOHT ? NL80211_CHAN_NO_HT : NL80211_CHAN_HT20);
    e.u32(NL80211_ATTR_CHANNEL_WIDTH, width);
    e.u32(NL80211_ATTR_CENTER_FREQ1, freq);
    e.u32(NL80211_ATTR_RADAR_EVENT, what);
    event(GroupMlme, e);
}

int Sim::cmdRadarDetect(const Request &r) {
    int err;
    Iface *i = ifaceOf(r.attrs, err);
    if (!i) return err;
    Radio &rad = radios[i->radio];
    if (!isApType(i->type)) return -EOPNOTSUPP;
    if (i->apSide.beaconing) return -EBUSY;
    if (i->cac.active) return -EBUSY;
    const Attr *freq = r.attrs.get(NL80211_ATTR_WIPHY_FREQ);
    if (!freq || freq->len != 4) return -EINVAL;
    Channel *ch = channel(rad, freq->u32());
    if (!ch || ch->disabled || ch->regDisabled) return -EINVAL;
    // Only a radar channel still to be checked.
    if (!(ch->radar || ch->regRadar) || ch->dfsState != NL80211_DFS_USABLE) return -EINVAL;
    uint32_t width = NL80211_CHAN_WIDTH_20_NOHT;
    if (const Attr *w = r.attrs.get(NL80211_ATTR_CHANNEL_WIDTH)) {
        if (w->len != 4 || w->u32() > NL80211_CHAN_WIDTH_20) return -EINVAL; // one channel
        width = w->u32();
    }
    i->cac.active = true;
    i->cac.freq = freq->u32();
    i->cac.width = width;
    i->cac.dueMs = links_.nowMs() + rad.cacMs;
    if (links_.trace) links_.trace("cac " + i->name + " on " + std::to_string(i->cac.freq));
    return 0;
}

std::string Sim::radarCommand(const std::vector<std::string> &w) {
    // radar PHY freq=MHZ
    if (w.size() != 3 || w[2].rfind("freq=", 0) != 0) return "usage: radar PHY freq=MHZ";
    Radio *rad = nullptr;
    for (auto &r : radios)
        if (r.name == w[1]) rad = &r;
    if (!rad) return "no radio " + w[1];
    long long f;
    if (!number(w[2].substr(5), 1, 100000, f)) return "bad frequency";
    Channel *ch = channel(*rad, static_cast<uint32_t>(f));
    if (!ch || !(ch->radar || ch->regRadar)) return "not a radar channel";
    const uint64_t now = links_.nowMs();
    ch->dfsState = NL80211_DFS_UNAVAILABLE;
    ch->dfsSince = now;
    ch->nopUntil = now + rad->nopMs;
    // The interface that checks or beacons there hears it; else the radio reports it.
    Iface *on = nullptr;
    for (auto &i : ifaces)
        if (i.radio == rad->index &&
            ((i.cac.active && i.cac.freq == ch->freq) || (i.apSide.beaconing && i.apSide.freq == ch->freq)))
            on = &i;
    uint32_t width = NL80211_CHAN_WIDTH_20_NOHT;
    if (on && on->cac.active) {
        width = on->cac.width;
        on->cac = CacRun{};
    } else if (on) {
        width = on->apSide.width;
    }
    radarEvent(on, *rad, ch->freq, width, NL80211_RADAR_DETECTED);
    return "";
}

bool Sim::cacAbort(Iface &i) {
    if (!i.cac.active) return false;
    const CacRun run = i.cac;
    i.cac = CacRun{};
    if (links_.trace) links_.trace("cac " + i.name + " aborted");
    radarEvent(&i, radios[i.radio], run.freq, run.width, NL80211_RADAR_CAC_ABORTED);
    return true;
}

void Sim::tickDfs(uint64_t now, uint64_t &next) {
    auto want = [&](uint64_t t) {
        if (t && (next == 0 || t < next)) next = t;
    };
    for (auto &i : ifaces) {
        if (!i.cac.active) continue;
        // A check ends early when its interface stops being an AP or goes down.
        if (!isApType(i.type) || (links_.isUp && !links_.isUp(i.name))) {
            cacAbort(i);
            continue;
        }
        if (now < i.cac.dueMs) {
            want(i.cac.dueMs);
            continue;
        }
        const CacRun done = i.cac;
        i.cac = CacRun{};
        Radio &rad = radios[i.radio];
        if (Channel *ch = channel(rad, done.freq)) {
            ch->dfsState = NL80211_DFS_AVAILABLE;
            ch->dfsSince = now;
        }
        radarEvent(&i, rad, done.freq, done.width, NL80211_RADAR_CAC_FINISHED);
    }
    for (auto &rad : radios)
        for (auto &b : rad.bands)
            for (auto &ch : b.channels) {
                if (ch.dfsState != NL80211_DFS_UNAVAILABLE || ch.nopUntil == 0) continue;
                if (now < ch.nopUntil) {
                    want(ch.nopUntil);
                    continue;
                }
                ch.dfsState = NL80211_DFS_USABLE;
                ch.dfsSince = now;
                ch.nopUntil = 0;
                radarEvent(nullptr, rad, ch.freq, NL80211_CHAN_WIDTH_20_NOHT, NL80211_RADAR_NOP_FINISHED);
            }
}

} // namespace nlsim
