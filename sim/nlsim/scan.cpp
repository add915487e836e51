// Scanning as the kernel does it: the one-shot trigger, its results and the BSS entries
// it leaves; beyond it a trace of every scan request with its attributes, the flush that
// keeps only a scan's own entries, scheduled scans with plans and match sets, the
// link-quality monitor (CQM) of an associated station, and the configuration and
// control words for them.
#include "sim/nlsim/sim.h"
#include "sim/nlsim/sim_internal.h"
#include "sim/nlsim/util.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <sstream>

namespace nlsim {

namespace {

constexpr size_t TraceKeep = 256;  // trace lines kept, the oldest dropped first
constexpr uint64_t BeaconMs = 100; // the link-quality monitor looks at each beacon

std::string joinFreqs(const std::vector<uint32_t> &f) {
    std::string s;
    for (size_t k = 0; k < f.size(); k++)
        s += (k ? "," : "") + std::to_string(f[k]);
    return s;
}

// SSIDs in hex, the wildcard (empty) as "*".
std::string joinSsids(const std::vector<std::string> &ssids) {
    std::string s;
    for (size_t k = 0; k < ssids.size(); k++) {
        const std::string &x = ssids[k];
        s += (k ? "," : "") +
             (x.empty() ? std::string("*") : hexText(reinterpret_cast<const uint8_t *>(x.data()), x.size()));
    }
    return s;
}

std::string flagWords(uint32_t flags, bool passive) {
    std::string s;
    auto add = [&](const char *w) { s += (s.empty() ? "" : ",") + std::string(w); };
    if (passive) add("passive");
    if (flags & NL80211_SCAN_FLAG_LOW_PRIORITY) add("low-priority");
    if (flags & NL80211_SCAN_FLAG_FLUSH) add("flush");
    if (flags & NL80211_SCAN_FLAG_AP) add("ap");
    if (flags & NL80211_SCAN_FLAG_RANDOM_ADDR) add("random-addr");
    return s;
}

// The attributes every scan request may carry, as trace words.
std::string requestWords(const Attrs &a, const std::vector<std::string> &ssids,
                         const std::vector<uint32_t> &freqs, uint32_t flags) {
    std::string s =
        " freqs=" + (a.has(NL80211_ATTR_SCAN_FREQUENCIES) ? joinFreqs(freqs) : std::string("all"));
    s += " ssids=" + joinSsids(ssids);
    s += " flags=" + flagWords(flags, ssids.empty());
    const Attr *ie = a.get(NL80211_ATTR_IE);
    s += " ie=" + (ie ? hexText(ie->data, ie->len) : std::string());
    if (flags & NL80211_SCAN_FLAG_RANDOM_ADDR) {
        const Attr *mac = a.get(NL80211_ATTR_MAC);
        const Attr *mask = a.get(NL80211_ATTR_MAC_MASK);
        if (mac && mac->len == 6) s += " mac=" + macText(mac->data);
        if (mask && mask->len == 6) s += " mask=" + macText(mask->data);
    }
    return s;
}

} // namespace

void Sim::traceLine(const std::string &line) {
    scanTrace_.push_back(std::to_string(++scanTraceSeq_) + " " + line);
    if (scanTrace_.size() > TraceKeep) scanTrace_.erase(scanTrace_.begin());
    if (links_.trace) links_.trace(line);
}

// ---- one-shot scans ----

void Sim::scanStarted(Iface &i, const Request &r, uint32_t port) {
    // The flags are taken only when the attribute is exactly 4 bytes; for a one-shot trigger,
    // cmdScan has already refused other lengths. startMs is the mark that scanEnded compares entry
    // ages against.
    const Attr *f = r.attrs.get(NL80211_ATTR_SCAN_FLAGS);
    i.scan.flags = f && f->len == 4 ? f->u32() : 0;
    i.scan.startMs = links_.nowMs();
    traceLine("trigger " + i.name + " port=" + std::to_string(port) + " sta=" + macText(i.mac) +
              requestWords(r.attrs, i.scanSsids, i.scanFreqs, i.scan.flags));
}

// A completed flush scan leaves in the dump only what it heard itself (and the entry
// of the current association, which the kernel holds).
void Sim::scanEnded(Iface &i) {
    // Only a scan that asked for a flush prunes the list; any other scan leaves older entries to
    // expire through GET_SCAN.
    if (!(i.scan.flags & NL80211_SCAN_FLAG_FLUSH)) return;
    uint64_t start = i.scan.startMs;
    i.bss.erase(std::remove_if(i.bss.begin(), i.bss.end(),
                               [&](const Bss &s) {
                                   // Any link state other than Idle protects the entry whose BSSID
                                   // equals the interface's, whatever its channel.
                                   bool current =
                                       i.link != Link::Idle && std::memcmp(s.bssid, i.bssid, 6) == 0;
                                   // Entries refreshed by finishScan carry seenMs equal to the end
                                   // time, which is not below start. Example: a scan starts at
                                   // 1000 and ends at 1300; an entry last seen at 900 is dropped
                                   // and one written at 1300 stays.
                                   return !current && s.seenMs < start;
                               }),
                i.bss.end());
}

// ---- scheduled scans ----

int Sim::cmdSched(const Request &r, uint32_t port, uint8_t cmd) {
    int err;
    Iface *i = ifaceOf(r.attrs, err);
    if (!i) return err;
    Radio &rad = radios[i->radio];
    // Support is judged by the radio's command list, which the sched-scan configuration word fills
    // in.
    if (!contains(rad.commands, NL80211_CMD_START_SCHED_SCAN)) return -EOPNOTSUPP;
    SchedScan &s = i->scan.sched;
    // A stop is handled before the type and up checks, so a running scheduled scan can be stopped
    // on an interface that is down.
    if (cmd == NL80211_CMD_STOP_SCHED_SCAN) {
        if (!s.running) return -ENOENT;
        schedStop(*i, true);
        return 0;
    }
    if (i->type == NL80211_IFTYPE_MONITOR) return -EOPNOTSUPP;
    if (!ifaceUp(*i)) return -ENETDOWN;
    // Only one scheduled scan may run per interface; a second start fails until a stop.
    if (s.running) return -EINPROGRESS;

    SchedScan next;
    // The limit here is the radio's scheduled-scan SSID count, not the one-shot limit. The SSIDs
    // and frequencies go straight into the new state.
    if (int e = scanTargets(r.attrs, rad, rad.sched.ssids, next.ssids, next.freqs)) return e;
    uint32_t flags = 0;
    // Unlike a one-shot trigger, random addressing is checked against the scheduled-scan feature
    // bit.
    if (const Attr *f = r.attrs.get(NL80211_ATTR_SCAN_FLAGS)) {
        if (f->len != 4) return -EINVAL;
        flags = f->u32();
        if ((flags & NL80211_SCAN_FLAG_LOW_PRIORITY) && !(rad.features & NL80211_FEATURE_LOW_PRIORITY_SCAN))
            return -EOPNOTSUPP;
        if ((flags & NL80211_SCAN_FLAG_RANDOM_ADDR) &&
            !(rad.features & NL80211_FEATURE_SCHED_SCAN_RANDOM_MAC_ADDR))
            return -EOPNOTSUPP;
    }
    // Match sets: those with an SSID count against the limit; one with only an RSSI is the
    // threshold for every BSS (and for sets that name none).
    std::string matchWords;
    if (const Attr *a = r.attrs.get(NL80211_ATTR_SCHED_SCAN_MATCH)) {
        Attrs sets;
        if (!sets.parse(a->data, a->len)) return -EINVAL;
        for (const auto &e : sets.list) {
            Attrs m;
            if (!m.parse(e.data, e.len)) return -EINVAL;
            MatchSet ms;
            if (const Attr *ssid = m.get(NL80211_SCHED_SCAN_MATCH_ATTR_SSID)) {
                // An SSID longer than 32 bytes is refused.
                if (ssid->len > 32) return -EINVAL;
                ms.ssid.assign(reinterpret_cast<const char *>(ssid->data), ssid->len);
                ms.hasSsid = true;
            }
            if (const Attr *rssi = m.get(NL80211_SCHED_SCAN_MATCH_ATTR_RSSI)) {
                if (rssi->len != 4) return -EINVAL;
                // The 4-byte RSSI is read as a signed dBm value.
                ms.rssi = static_cast<int32_t>(rssi->u32());
                ms.hasRssi = true;
            }
            // A set with an SSID keeps its own RSSI, if any, for that SSID alone. The trace word
            // is the SSID in hex, followed by "/RSSI" when the set has one.
            if (ms.hasSsid) {
                next.match.push_back(ms);
                matchWords += (matchWords.empty() ? "" : ",") +
                              hexText(reinterpret_cast<const uint8_t *>(ms.ssid.data()), ms.ssid.size()) +
                              (ms.hasRssi ? "/" + std::to_string(ms.rssi) : "");
            } else if (ms.hasRssi) {
                // An RSSI-only set becomes the global minimum; a later one overwrites an earlier
                // one. A set with neither an SSID nor an RSSI is ignored.
                next.minRssi = ms.rssi;
                next.hasMinRssi = true;
                matchWords += (matchWords.empty() ? "" : ",") + std::string("/") + std::to_string(ms.rssi);
            }
        }
        // Example: two SSID sets plus one RSSI-only set count as 2. A lone RSSI-only set counts as
        // 1, so a radio with zero match sets refuses it.
        size_t count = next.match.empty() && next.hasMinRssi ? 1 : next.match.size();
        if (count > rad.sched.matchSets) return -EINVAL;
    }
    // Plans: one interval (ms) or a list of plans, never both; intervals above the radio's
    // maximum are cut to it; only the last plan runs without end, and it must.
    const Attr *interval = r.attrs.get(NL80211_ATTR_SCHED_SCAN_INTERVAL);
    const Attr *plans = r.attrs.get(NL80211_ATTR_SCHED_SCAN_PLANS);
    // A radio interval of 0 means no cap, so the maximum 32-bit value stands in as the limit.
    uint32_t maxInterval = rad.sched.interval ? rad.sched.interval : 0xffffffffu;
    // Exactly one of the two must be present; both, or neither, is EINVAL.
    if ((interval != nullptr) == (plans != nullptr)) return -EINVAL;
    if (interval) {
        if (interval->len != 4) return -EINVAL;
        // Milliseconds are rounded up to whole seconds, so 1500 ms becomes 2 s and 1 ms becomes 1
        // s. The 64-bit sum keeps 0xffffffff from wrapping, and 0 ms gives 0 s and is refused.
        uint32_t sec = static_cast<uint32_t>((static_cast<uint64_t>(interval->u32()) + 999) / 1000);
        if (sec == 0) return -EINVAL;
        // Iterations of 0 mark a plan that runs without end.
        next.plans.push_back({std::min(sec, maxInterval), 0});
    } else {
        Attrs list;
        if (!list.parse(plans->data, plans->len) || list.list.empty()) return -EINVAL;
        // A radio that announces no plan count still takes a single plan.
        if (list.list.size() > std::max<uint32_t>(rad.sched.plans, 1)) return -EINVAL;
        for (size_t k = 0; k < list.list.size(); k++) {
            Attrs p;
            if (!p.parse(list.list[k].data, list.list[k].len)) return -EINVAL;
            const Attr *iv = p.get(NL80211_SCHED_SCAN_PLAN_INTERVAL);
            const Attr *it = p.get(NL80211_SCHED_SCAN_PLAN_ITERATIONS);
            // Plan intervals are already in seconds; schedCycle multiplies them by 1000. A zero
            // interval is refused, and larger ones are cut to the radio's maximum.
            if (!iv || iv->len != 4 || iv->u32() == 0) return -EINVAL;
            SchedPlan plan{std::min(iv->u32(), maxInterval), 0};
            bool last = k + 1 == list.list.size();
            // The last plan must not carry iterations. Every earlier plan needs between 1 and the
            // radio's iteration limit.
            if (last) {
                if (it) return -EINVAL;
            } else {
                if (!it || it->len != 4 || it->u32() == 0 || it->u32() > rad.sched.iterations) return -EINVAL;
                plan.iterations = it->u32();
            }
            next.plans.push_back(plan);
        }
    }

    uint64_t now = links_.nowMs();
    next.running = true;
    // With a socket owner, the requesting port and its identity are recorded, and the pair is
    // entered in known_.
    if (r.attrs.has(NL80211_ATTR_SOCKET_OWNER)) {
        next.port = port;
        next.ident = links_.identity ? links_.identity(port) : 0;
        known_[port] = next.ident;
    }
    // The first cycle is due one scan time after the start, not one interval later.
    next.due = now + rad.scanMs; // the first cycle runs at once
    next.flags = flags;
    // The whole state is replaced by the newly built one, so nothing from an earlier scheduled
    // scan carries over.
    s = next;
    std::string planWords;
    // Example: plans (10 s, 3 runs) then (60 s) trace as "10:3,60".
    for (size_t k = 0; k < s.plans.size(); k++)
        planWords += (k ? "," : "") + std::to_string(s.plans[k].interval) +
                     (s.plans[k].iterations ? ":" + std::to_string(s.plans[k].iterations) : "");
    traceLine("sched-start " + i->name + " port=" + std::to_string(port) +
              requestWords(r.attrs, s.ssids, s.freqs, flags) + " plans=" + planWords +
              " match=" + matchWords);
    // START_SCHED_SCAN goes to the scan group only after the request has fully passed validation.
    Builder e = msg(NL80211_CMD_START_SCHED_SCAN, nullptr, 0);
    putIfaceIds(e, *i);
    event(GroupScan, e);
    return 0;
}

// announce false clears the state silently. With true, SCHED_SCAN_STOPPED is sent, which is how
// both cmdSched and tickScan call it.
void Sim::schedStop(Iface &i, bool announce) {
    if (!i.scan.sched.running) return;
    i.scan.sched = SchedScan{};
    traceLine("sched-stop " + i.name);
    if (!announce) return;
    Builder e = msg(NL80211_CMD_SCHED_SCAN_STOPPED, nullptr, 0);
    putIfaceIds(e, i);
    event(GroupScan, e);
}

// One cycle of a scheduled scan: the radio hears the air as a one-shot scan does (its
// flush included), but keeps only what the match sets let through, and tells its
// clients only when something matched.
void Sim::schedCycle(Iface &i, uint64_t now) {
    Radio &rad = radios[i.radio];
    SchedScan &s = i.scan.sched;
    auto matches = [&](const Bss &b) {
        // Signal is held in mBm; dividing by 100 truncates toward zero, so -6550 becomes -65 dBm.
        int32_t dbm = b.signal / 100;
        // When SSID sets exist, a BSS passes only through a set with its exact SSID. That set's
        // own RSSI applies; otherwise the global minimum applies when one is set.
        if (!s.match.empty()) {
            for (const auto &m : s.match) {
                if (m.ssid != b.ssid) continue;
                if (m.hasRssi ? dbm >= m.rssi : (!s.hasMinRssi || dbm >= s.minRssi)) return true;
            }
            return false;
        }
        return !s.hasMinRssi || dbm >= s.minRssi;
    };
    // finishScan reads the one-shot scan fields from the interface. They are saved here and
    // restored below, so the last one-shot request is left as it was. tickScan only calls this
    // when no one-shot scan is in progress.
    std::vector<Bss> before = i.bss;
    std::vector<std::string> ssids = i.scanSsids;
    std::vector<uint32_t> freqs = i.scanFreqs;
    uint32_t flags = i.scan.flags;
    uint64_t start = i.scan.startMs;
    bool events = rad.scanEvents;
    i.scanSsids = s.ssids;
    i.scanFreqs = s.freqs;
    i.scan.flags = s.flags;
    // Setting the start one scan time back lets a flush cycle drop entries not heard during this
    // cycle. The check keeps the subtraction from wrapping early in the clock.
    i.scan.startMs = now > rad.scanMs ? now - rad.scanMs : 0;
    // Turning off events stops finishScan from sending NEW_SCAN_RESULTS. This cycle reports
    // through SCHED_SCAN_RESULTS instead.
    rad.scanEvents = false;
    finishScan(i, false);
    rad.scanEvents = events;
    i.scanSsids = ssids;
    i.scanFreqs = freqs;
    i.scan.flags = flags;
    i.scan.startMs = start;

    bool matched = false;
    // The walk goes backward so that erasing index k does not shift the entries still to be
    // visited.
    for (size_t k = i.bss.size(); k-- > 0;) {
        Bss &b = i.bss[k];
        if (b.seenMs < now) continue; // not heard in this cycle
        if (matches(b)) {
            matched = true;
            continue;
        }
        // A heard entry that failed the match sets reverts to its copy from before the cycle,
        // matched on BSSID, channel and SSID. If no such copy exists, it is removed.
        auto old = std::find_if(before.begin(), before.end(), [&](const Bss &o) {
            return std::memcmp(o.bssid, b.bssid, 6) == 0 && o.freq == b.freq && o.ssid == b.ssid;
        });
        if (old != before.end())
            b = *old;
        else
            i.bss.erase(i.bss.begin() + static_cast<long>(k));
    }
    // The plan index is captured before any advance, so the trace names the plan that just ran.
    size_t plan = s.plan;
    if (matched) {
        Builder e = msg(NL80211_CMD_SCHED_SCAN_RESULTS, nullptr, 0);
        putIfaceIds(e, i);
        event(GroupScan, e);
    }
    s.ran++;
    // The scan moves to the next plan only when the current one is finite, has run its iterations,
    // and is not the last. Example: with (10 s ×3) then (60 s), the wait after the third cycle is
    // 60 s.
    if (s.plans[s.plan].iterations && s.ran >= s.plans[s.plan].iterations && s.plan + 1 < s.plans.size()) {
        s.plan++;
        s.ran = 0;
    }
    // Plan intervals are seconds; the due time is in milliseconds.
    s.due = now + static_cast<uint64_t>(s.plans[s.plan].interval) * 1000;
    traceLine("sched-cycle " + i.name + " plan=" + std::to_string(plan) +
              " matched=" + (matched ? "1" : "0") + " next=" + std::to_string(s.plans[s.plan].interval));
}

// ---- link quality ----

int Sim::cmdCqm(const Request &r) {
    int err;
    Iface *i = ifaceOf(r.attrs, err);
    if (!i) return err;
    // Only station and P2P client interfaces take a link-quality threshold.
    if (i->type != NL80211_IFTYPE_STATION && i->type != NL80211_IFTYPE_P2P_CLIENT) return -EOPNOTSUPP;
    const Attr *a = r.attrs.get(NL80211_ATTR_CQM);
    Attrs cqm;
    if (!a || !cqm.parse(a->data, a->len)) return -EINVAL;
    const Attr *thold = cqm.get(NL80211_ATTR_CQM_RSSI_THOLD);
    const Attr *hyst = cqm.get(NL80211_ATTR_CQM_RSSI_HYST);
    if (!thold) return -EINVAL;
    // A list of thresholds needs a radio that announces it; this one takes one.
    if (thold->len == 0 || thold->len % 4) return -EINVAL;
    if (thold->len > 4) return -EOPNOTSUPP;
    if (hyst && hyst->len != 4) return -EINVAL;
    // The threshold is read as signed dBm. A threshold of 0 is accepted but makes tickScan skip
    // checking altogether.
    i->scan.cqm.threshold = static_cast<int32_t>(thold->u32());
    i->scan.cqm.hysteresis = hyst ? hyst->u32() : 0;
    // Clearing last makes the next beacon report regardless of the hysteresis.
    i->scan.cqm.last = 0;
    traceLine("cqm " + i->name + " threshold=" + std::to_string(i->scan.cqm.threshold) +
              " hysteresis=" + std::to_string(i->scan.cqm.hysteresis));
    return 0;
}

// At each beacon of the associated AP: an event when its level is below the threshold
// and has fallen by more than the hysteresis since the last event, or above it and has
// risen so; the first beacon after a new threshold or a new association always tells.
void Sim::cqmCheck(Iface &i) {
    Cqm &c = i.scan.cqm;
    Ap *ap = apByBssid(i.bssid);
    // With no matching AP, or a silent one, no beacon is heard, so neither an event nor a change
    // to last happens.
    if (!ap || ap->silent) return;
    int32_t level = ap->signal / 100;
    // The hysteresis is capped at 1000 so that last ± hyst stays well within int32.
    int32_t hyst = static_cast<int32_t>(std::min<uint32_t>(c.hysteresis, 1000));
    uint32_t kind;
    // Example: threshold -70, hysteresis 5, last -72. A level of -75 is not below -77, so nothing
    // is sent; -78 gives a LOW event. A level equal to the threshold never reports.
    if (level < c.threshold && (c.last == 0 || level < c.last - hyst))
        kind = NL80211_CQM_RSSI_THRESHOLD_EVENT_LOW;
    else if (level > c.threshold && (c.last == 0 || level > c.last + hyst))
        kind = NL80211_CQM_RSSI_THRESHOLD_EVENT_HIGH;
    else
        return;
    // The reported level becomes the reference for the next hysteresis comparison.
    c.last = level;
    Builder e = msg(NL80211_CMD_NOTIFY_CQM, nullptr, 0);
    putIfaceIds(e, i);
    e.put(NL80211_ATTR_MAC, i.bssid, 6);
    size_t n = e.nest(NL80211_ATTR_CQM);
    e.u32(NL80211_ATTR_CQM_RSSI_THRESHOLD_EVENT, kind);
    e.s32(NL80211_ATTR_CQM_RSSI_LEVEL, level);
    e.end(n);
    event(GroupMlme, e);
    traceLine("cqm-event " + i.name + (kind == NL80211_CQM_RSSI_THRESHOLD_EVENT_LOW ? " low" : " high") +
              " level=" + std::to_string(level));
}

void Sim::tickScan(Iface &i, uint64_t now, uint64_t &next) {
    // next collects the earliest nonzero wake time over all callers; zero means none wanted yet.
    auto want = [&](uint64_t t) {
        if (t && (next == 0 || t < next)) next = t;
    };
    SchedScan &s = i.scan.sched;
    if (s.running) {
        // The kernel ends a scheduled scan when its interface goes down.
        if (!ifaceUp(i)) {
            schedStop(i, true);
        } else if (now >= s.due) {
            // One scan at a time: a cycle waits for a one-shot scan on the air.
            if (i.scanning)
                s.due = i.scanDue + radios[i.radio].scanMs;
            else
                schedCycle(i, now);
        }
        // The wake time is registered only if schedStop above did not end the scan.
        if (s.running) want(s.due);
    }
    if (i.link != Link::Associated) {
        // Clearing last outside association makes the first beacon after a new association report.
        i.scan.cqm.last = 0;
    } else if (i.scan.cqm.threshold != 0) {
        cqmCheck(i);
        // While a threshold is set, the check runs again one beacon interval (100 ms) later.
        want(now + BeaconMs);
    }
}

// ---- configuration and control ----

void Sim::putSchedLimits(Builder &b, const Radio &r) {
    b.u8(NL80211_ATTR_MAX_NUM_SCHED_SCAN_SSIDS, r.sched.ssids);
    // The 2048-byte IE limit matches the one that scanTargets enforces.
    b.u16(NL80211_ATTR_MAX_SCHED_SCAN_IE_LEN, 2048);
    b.u8(NL80211_ATTR_MAX_MATCH_SETS, r.sched.matchSets);
    // The plan limits are announced only once plans have been configured.
    if (r.sched.plans) {
        b.u32(NL80211_ATTR_MAX_NUM_SCHED_SCAN_PLANS, r.sched.plans);
        b.u32(NL80211_ATTR_MAX_SCAN_PLAN_INTERVAL, r.sched.interval);
        b.u32(NL80211_ATTR_MAX_SCAN_PLAN_ITERATIONS, r.sched.iterations);
    }
}

// The return value is true when the word belongs here, even if its arguments are bad, in which
// case why holds the usage. It is false only for words that are not this function's.
bool Sim::scanConfigure(Radio &r, const std::vector<std::string> &w, std::string &why) {
    const std::string &k = w[0];
    if (k == "sched-scan") {
        // sched-scan SSIDS MATCH-SETS PLANS INTERVAL ITERATIONS: the radio scans on its own
        // schedule within these limits (and lists the command for it, as the kernel does).
        long long v[5];
        // Upper bounds in argument order. The minimum is 1 for SSIDS, PLANS and INTERVAL, and 0
        // for MATCH-SETS and ITERATIONS.
        static const long long hi[5] = {255, 255, 64, 86400, 10000};
        bool ok = w.size() == 6;
        for (size_t n = 0; ok && n < 5; n++)
            ok = number(w[n + 1], n == 0 || n == 2 || n == 3 ? 1 : 0, hi[n], v[n], 10);
        if (!ok) {
            why = "sched-scan SSIDS MATCH-SETS PLANS INTERVAL ITERATIONS";
            return true;
        }
        r.sched.ssids = static_cast<uint8_t>(v[0]);
        r.sched.matchSets = static_cast<uint8_t>(v[1]);
        r.sched.plans = static_cast<uint32_t>(v[2]);
        r.sched.interval = static_cast<uint32_t>(v[3]);
        r.sched.iterations = static_cast<uint32_t>(v[4]);
        // The command is added once, so repeating the configuration does not duplicate it.
        if (!contains(r.commands, NL80211_CMD_START_SCHED_SCAN))
            r.commands.push_back(NL80211_CMD_START_SCHED_SCAN);
        return true;
    }
    if (k == "noise" || k == "busy") {
        // noise DBM [CHANNELS...]: the noise the survey reports; busy PERCENT [CHANNELS...]:
        // the share of its time on a channel that an interface finds the medium busy. On
        // every channel, or on the channel ranges given.
        const bool noise = k == "noise";
        long long v;
        // Noise must lie in -127..0 dBm, and busy in 0..100 percent.
        if (w.size() < 2 || !(noise ? number(w[1], -127, 0, v, 10) : number(w[1], 0, 100, v, 10))) {
            why = noise ? "noise DBM [FIRST-LAST...]" : "busy PERCENT [FIRST-LAST...]";
            return true;
        }
        std::vector<std::pair<long long, long long>> ranges;
        for (size_t n = 2; n < w.size(); n++) {
            long long a, b;
            // A range is "FIRST-LAST" or a single channel, such as "6". Channels lie in 1..200,
            // and LAST may not be below FIRST.
            size_t dash = w[n].find('-');
            std::string from = w[n].substr(0, dash);
            std::string to = dash == std::string::npos ? from : w[n].substr(dash + 1);
            if (!number(from, 1, 200, a, 10) || !number(to, a, 200, b, 10)) {
                why = "bad channel range " + w[n];
                return true;
            }
            ranges.emplace_back(a, b);
        }
        for (auto &band : r.bands)
            for (auto &ch : band.channels) {
                // The channel number comes from the frequency: 2484 is 14, 2412 is 1, and 5180 is
                // 36.
                long long c = ch.freq == 2484  ? 14
                              : ch.freq < 3000 ? (ch.freq - 2407) / 5
                                               : (ch.freq - 5000) / 5;
                // With no ranges given, every channel of every band is set.
                bool in = ranges.empty();
                for (const auto &x : ranges)
                    in = in || (c >= x.first && c <= x.second);
                if (!in) continue;
                if (noise)
                    ch.noise = static_cast<int8_t>(v);
                else
                    ch.busyPct = static_cast<uint8_t>(v);
            }
        return true;
    }
    return false;
}

// These are single-word forms, such as "noise=-90" or "busy=30", that set every channel. A bad
// number leaves the word unclaimed (false).
bool Sim::scanSetting(Radio &r, const std::string &word) {
    long long v;
    if (word.rfind("noise=", 0) == 0 && number(word.substr(6), -127, 0, v, 10)) {
        for (auto &band : r.bands)
            for (auto &ch : band.channels)
                ch.noise = static_cast<int8_t>(v);
        return true;
    }
    if (word.rfind("busy=", 0) == 0 && number(word.substr(5), 0, 100, v, 10)) {
        for (auto &band : r.bands)
            for (auto &ch : band.channels)
                ch.busyPct = static_cast<uint8_t>(v);
        return true;
    }
    return false;
}

// "scans" prints the kept trace lines with their sequence numbers, and "scans clear" empties them.
// The counter keeps running, so numbering continues after a clear.
bool Sim::scanControl(const std::vector<std::string> &w, std::string &out, std::string &err) {
    if (w[0] != "scans") return false;
    if (w.size() == 2 && w[1] == "clear") {
        scanTrace_.clear();
    } else if (w.size() == 1) {
        for (const auto &line : scanTrace_)
            out += line + "\n";
    } else {
        err = "usage: scans [clear]";
    }
    return true;
}

// ---- the one-shot scan ----

void Sim::putBss(Builder &b, Iface &i, Bss &s) {
    uint64_t now = links_.nowMs();
    b.u32(NL80211_ATTR_GENERATION, radios[i.radio].generation);
    if (i.ifindex != 0) b.u32(NL80211_ATTR_IFINDEX, i.ifindex); // a P2P device has none
    b.u64(NL80211_ATTR_WDEV, i.wdev);
    size_t n = b.nest(NL80211_ATTR_BSS);
    b.put(NL80211_BSS_BSSID, s.bssid, 6);
    b.u32(NL80211_BSS_FREQUENCY, s.freq);
    b.u64(NL80211_BSS_TSF, s.tsf);
    // The beacon TSF and the BSS TSF report the same value.
    b.u64(NL80211_BSS_BEACON_TSF, s.tsf);
    b.u16(NL80211_BSS_BEACON_INTERVAL, s.beaconInterval);
    b.u16(NL80211_BSS_CAPABILITY, s.capability);
    b.put(NL80211_BSS_INFORMATION_ELEMENTS, s.ies.data(), s.ies.size());
    b.put(NL80211_BSS_BEACON_IES, s.beaconIes.data(), s.beaconIes.size());
    b.s32(NL80211_BSS_SIGNAL_MBM, s.signal);
    // The age is clamped at 0 when seenMs is not in the past.
    b.u32(NL80211_BSS_SEEN_MS_AGO, static_cast<uint32_t>(now > s.seenMs ? now - s.seenMs : 0));
    // Only the entry matching the interface's BSSID and channel carries a status. Authenticating
    // gives none, Associated gives ASSOCIATED, and other non-idle states give AUTHENTICATED.
    if (i.link != Link::Idle && std::memcmp(i.bssid, s.bssid, 6) == 0 && i.freq == s.freq) {
        bool assoc = i.link == Link::Associated || i.link == Link::Associating;
        if (i.link != Link::Authenticating)
            b.u32(NL80211_BSS_STATUS, assoc && i.link == Link::Associated ? NL80211_BSS_STATUS_ASSOCIATED
                                                                          : NL80211_BSS_STATUS_AUTHENTICATED);
    }
    b.end(n);
}

// ssids and freqs are filled from the request, and the result is 0 or a negative errno. The lists
// are appended to, not cleared.
int Sim::scanTargets(const Attrs &a, Radio &rad, size_t maxSsids, std::vector<std::string> &ssids,
                     std::vector<uint32_t> &freqs) {
    if (const Attr *s = a.get(NL80211_ATTR_SCAN_SSIDS)) {
        Attrs nest;
        if (!nest.parse(s->data, s->len)) return -EINVAL;
        for (const auto &x : nest.list) {
            if (x.len > 32) return -EINVAL;
            ssids.emplace_back(reinterpret_cast<const char *>(x.data), x.len);
        }
        // The SSID count is checked after all SSIDs have been parsed, against the limit passed in.
        if (ssids.size() > maxSsids) return -EINVAL;
    }
    if (const Attr *f = a.get(NL80211_ATTR_SCAN_FREQUENCIES)) {
        Attrs nest;
        if (!nest.parse(f->data, f->len)) return -EINVAL;
        for (const auto &x : nest.list) {
            if (x.len != 4) return -EINVAL;
            // A frequency the radio lacks is refused; a disabled channel is left out.
            Channel *ch = channel(rad, x.u32());
            if (!ch) return -EINVAL;
            if (ch->disabled || ch->regDisabled) continue;
            // Duplicate frequencies are kept once.
            if (!contains(freqs, x.u32())) freqs.push_back(x.u32());
        }
        // A list whose channels are all disabled leaves nothing to scan and is refused.
        if (freqs.empty()) return -EINVAL;
    } else {
        // Without a frequency list, every enabled channel of the radio is scanned.
        for (auto &band : rad.bands)
            for (auto &ch : band.channels)
                if (!ch.disabled && !ch.regDisabled) freqs.push_back(ch.freq);
    }
    if (const Attr *ie = a.get(NL80211_ATTR_IE))
        if (ie->len > 2048) return -EINVAL;
    return 0;
}

int Sim::cmdScan(const Request &r, uint32_t port, uint8_t cmd, std::vector<Builder> &out, bool dump) {
    (void)dump;
    int err;
    Iface *i = ifaceOf(r.attrs, err);
    if (!i) return err;
    Radio &rad = radios[i->radio];
    uint64_t now = links_.nowMs();
    // Expired entries are removed first. Each remaining entry is then sent as its own multipart
    // NEW_SCAN_RESULTS message.
    if (cmd == NL80211_CMD_GET_SCAN) {
        // Entries not seen for long have expired, except the one we are joined with.
        i->bss.erase(std::remove_if(i->bss.begin(), i->bss.end(),
                                    [&](const Bss &s) {
                                        bool current =
                                            i->link != Link::Idle && std::memcmp(s.bssid, i->bssid, 6) == 0;
                                        // Example: with an expiry of 30000 ms, an entry seen at
                                        // 1000 is removed once now passes 31000.
                                        return !current && now > s.seenMs + rad.bssExpireMs;
                                    }),
                     i->bss.end());
        for (auto &s : i->bss) {
            Builder b = msg(NL80211_CMD_NEW_SCAN_RESULTS, &r, port, NLM_F_MULTI);
            putBss(b, *i, s);
            out.push_back(std::move(b));
        }
        return 0;
    }
    if (cmd == NL80211_CMD_GET_SURVEY) {
        // The channel the interface operates on (joined, or beaconing) and since when: its
        // entry also tells the time spent there and how much of it the medium was busy,
        // counted in whole tenths of a second so that the busy share is exact.
        uint32_t inUse = 0;
        uint64_t since = 0;
        if (i->link == Link::Associated) {
            inUse = i->freq;
            since = i->connectedMs;
        } else if (isApType(i->type) && i->apSide.beaconing) {
            inUse = i->apSide.freq;
            since = i->apSide.startedMs;
        }
        const uint64_t now = links_.nowMs ? links_.nowMs() : 0;
        // Example: since 1000 and now 3456 give 24 tenths, so TIME is 2400 ms and, at 30% busy,
        // TIME_BUSY is 720 ms.
        const uint64_t tenths = now > since ? (now - since) / 100 : 0;
        for (auto &band : rad.bands)
            for (auto &ch : band.channels) {
                if (ch.disabled || ch.regDisabled) continue;
                Builder b = msg(NL80211_CMD_NEW_SURVEY_RESULTS, &r, port, NLM_F_MULTI);
                if (i->ifindex != 0) b.u32(NL80211_ATTR_IFINDEX, i->ifindex);
                size_t n = b.nest(NL80211_ATTR_SURVEY_INFO);
                b.u32(NL80211_SURVEY_INFO_FREQUENCY, ch.freq);
                // The signed noise value is sent as its 8-bit pattern.
                b.u8(NL80211_SURVEY_INFO_NOISE, static_cast<uint8_t>(ch.noise));
                if (inUse == ch.freq) {
                    b.flag(NL80211_SURVEY_INFO_IN_USE);
                    b.u64(NL80211_SURVEY_INFO_TIME, tenths * 100);
                    b.u64(NL80211_SURVEY_INFO_TIME_BUSY, tenths * ch.busyPct);
                }
                b.end(n);
                out.push_back(std::move(b));
            }
        return 0;
    }
    if (cmd == NL80211_CMD_ABORT_SCAN) {
        // Only a running scan can be aborted; finishScan then skips the results and sends
        // SCAN_ABORTED when events are on.
        if (!i->scanning) return -ENOENT;
        finishScan(*i, true);
        return 0;
    }
    // TRIGGER_SCAN
    if (i->type == NL80211_IFTYPE_MONITOR) return -EOPNOTSUPP;
    // A P2P device scans once it was started.
    if (!ifaceUp(*i)) return -ENETDOWN;
    // A second trigger during a scan is refused rather than queued.
    if (i->scanning) return -EBUSY;
    if (i->link == Link::Idle) airOwnAddr(*i);
    std::vector<std::string> ssids;
    std::vector<uint32_t> freqs;
    if (int e = scanTargets(r.attrs, rad, rad.maxScanSsids, ssids, freqs)) return e;
    if (const Attr *f = r.attrs.get(NL80211_ATTR_SCAN_FLAGS)) {
        if (f->len != 4) return -EINVAL;
        // Flags the radio does not offer are refused, as by the kernel.
        if ((f->u32() & NL80211_SCAN_FLAG_LOW_PRIORITY) &&
            !(rad.features & NL80211_FEATURE_LOW_PRIORITY_SCAN))
            return -EOPNOTSUPP;
        if ((f->u32() & NL80211_SCAN_FLAG_RANDOM_ADDR) &&
            !(rad.features & NL80211_FEATURE_SCAN_RANDOM_MAC_ADDR))
            return -EOPNOTSUPP;
    }
    // The targets are stored before scanStarted, because its trace reads them from the interface.
    i->scanning = true;
    i->scanSsids = ssids;
    i->scanFreqs = freqs;
    scanStarted(*i, r, port);
    // With a per-channel dwell, the duration scales with the channel count: a 50 ms dwell over 4
    // channels is 200 ms. Otherwise it is the radio's fixed scan time.
    i->scanDue = now + (rad.scanDwellMs ? rad.scanDwellMs * i->scanFreqs.size() : rad.scanMs);
    scanProbes(*i, r.attrs);
    // The owner port is reset on every trigger and set only when this request claims ownership.
    i->scanPort = 0;
    if (r.attrs.has(NL80211_ATTR_SOCKET_OWNER)) {
        i->scanPort = port;
        i->scanIdent = links_.identity ? links_.identity(port) : 0;
        known_[port] = i->scanIdent;
    }
    // The TRIGGER_SCAN event lists the SSIDs and frequencies, each nested under its index as the
    // attribute type.
    if (rad.scanEvents) {
        Builder e = msg(NL80211_CMD_TRIGGER_SCAN, nullptr, 0);
        putIfaceIds(e, *i);
        size_t s = e.nest(NL80211_ATTR_SCAN_SSIDS);
        for (size_t k = 0; k < ssids.size(); k++)
            e.put(static_cast<uint16_t>(k), ssids[k].data(), ssids[k].size());
        e.end(s);
        size_t f = e.nest(NL80211_ATTR_SCAN_FREQUENCIES);
        for (size_t k = 0; k < freqs.size(); k++)
            e.u32(static_cast<uint16_t>(k), freqs[k]);
        e.end(f);
        event(GroupScan, e);
    }
    return 0;
}

void Sim::finishScan(Iface &i, bool aborted) {
    Radio &rad = radios[i.radio];
    uint64_t now = links_.nowMs();
    if (!aborted) scanBeacons(i);
    i.scanning = false;
    if (!aborted) {
        for (auto &ap : aps) {
            // Only APs that are not silent and sit on a scanned channel are heard.
            if (ap.silent || !contains(i.scanFreqs, ap.freq)) continue;
            Channel *ch = channel(rad, ap.freq);
            if (!ch) continue;
            // Probes go out only where we may transmit, and only when SSIDs were asked; a
            // hidden AP answers only a probe that names its SSID.
            bool probed = false;
            // Probes are counted only when SSIDs were requested and the channel allows
            // transmitting. A wildcard reaches only non-hidden APs, while a named SSID reaches a
            // hidden one too.
            if (!i.scanSsids.empty() && !(ch->noIr || ch->regNoIr || ch->radar || ch->regRadar))
                for (const auto &s : i.scanSsids)
                    if ((s.empty() && ap.hidden == 0) || s == ap.ssid) probed = true;
            Ap beacon = ap;
            // Hidden mode 1 beacons an empty SSID; mode 2 beacons zero bytes of the real SSID's
            // length.
            if (ap.hidden == 1) beacon.ssid.clear();
            if (ap.hidden == 2) beacon.ssid.assign(ap.ssid.size(), '\0');
            Ap presp = ap;
            // When the AP has its own probe response elements, the answer carries them instead of
            // the beacon's.
            if (ap.hasPresp) presp.ies = ap.presp;
            // One entry per BSSID, channel and SSID: a hidden AP's beacon and its answer to a
            // directed probe are two.
            auto store = [&](const std::string &ssid, const Ap &heard) {
                // Entries are keyed by BSSID, channel and SSID; a matching entry is overwritten in
                // place, otherwise a new one is appended.
                Bss *entry = nullptr;
                for (auto &s : i.bss)
                    if (std::memcmp(s.bssid, ap.bssid, 6) == 0 && s.freq == ap.freq && s.ssid == ssid)
                        entry = &s;
                if (!entry) {
                    i.bss.push_back(Bss{});
                    entry = &i.bss.back();
                }
                std::memcpy(entry->bssid, ap.bssid, 6);
                entry->ssid = ssid;
                entry->freq = ap.freq;
                entry->beaconIes = beaconIes(beacon);
                entry->ies = beaconIes(heard);
                entry->signal = ap.signal;
                // The TSF counts microseconds since the AP came up.
                entry->tsf = (now - ap.bornMs) * 1000;
                entry->seenMs = now;
                // A negative configured capability means it is derived from the AP's elements.
                entry->capability =
                    ap.capability >= 0 ? static_cast<uint16_t>(ap.capability) : capabilityOf(ap.ies);
                entry->beaconInterval = 100;
            };
            // A visible AP yields one entry, holding its probe answer if probed and its beacon
            // otherwise. A hidden AP yields a blank-SSID beacon entry, plus a real-SSID entry when
            // probed.
            if (ap.hidden == 0) {
                store(ap.ssid, probed ? presp : beacon);
            } else {
                store(beacon.ssid, beacon);
                if (probed) store(ap.ssid, presp);
            }
        }
    }
    // The flush runs after storing, so entries written in this scan carry seenMs = now and
    // survive.
    if (!aborted) scanEnded(i);
    // With events off, no completion message is sent; schedCycle relies on this to keep its cycles
    // silent.
    if (!rad.scanEvents) return;
    Builder e = msg(aborted ? NL80211_CMD_SCAN_ABORTED : NL80211_CMD_NEW_SCAN_RESULTS, nullptr, 0);
    putIfaceIds(e, i);
    size_t s = e.nest(NL80211_ATTR_SCAN_SSIDS);
    for (size_t k = 0; k < i.scanSsids.size(); k++)
        e.put(static_cast<uint16_t>(k), i.scanSsids[k].data(), i.scanSsids[k].size());
    e.end(s);
    size_t f = e.nest(NL80211_ATTR_SCAN_FREQUENCIES);
    for (size_t k = 0; k < i.scanFreqs.size(); k++)
        e.u32(static_cast<uint16_t>(k), i.scanFreqs[k]);
    e.end(f);
    event(GroupScan, e);
}

} // namespace nlsim
