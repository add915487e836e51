// nlsim's channel moves of an AP interface: the checks of CHANNEL_SWITCH against the
// announcing beacon, the move after count beacon intervals with its notifications, the
// stations that follow the AP to the new channel; and radar detection: the availability
// check of RADAR_DETECT, radar on the air and the end of non-occupancy.
#include "sim/nlsim/sim.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <tuple>

namespace {

// Two radios, each able to be a station or an AP; only phy0 has channel-switch. Its interface gets
// ifindex 7, the one of phy1 gets 8.
const char TwoRadios[] = "radio phy0\niftypes station ap\nchannel-switch\nradio phy1\niftypes station ap\n";

// Drives one simulator through the Links callbacks: unicast answers and multicast events are kept
// as raw datagrams, and the clock is now, which only run moves.
struct Air {
    uint64_t now = 1000;
    std::vector<std::vector<uint8_t>> answers, events;
    std::unique_ptr<nlsim::Sim> sim;
    // Each created interface takes the next index, so creation order decides ifindex.
    uint32_t nextIndex = 7;
    bool up = false; // interfaces change type only while down

    explicit Air(const std::string &conf = TwoRadios) {
        nlsim::Links l;
        l.unicast = [this](uint32_t, const std::vector<uint8_t> &m) { answers.push_back(m); };
        l.multicast = [this](uint32_t, const std::vector<uint8_t> &m) { events.push_back(m); };
        // No real device behind the interface: fd -1.
        l.create = [this](const std::string &, const uint8_t *, bool, int &fd, uint32_t &ifindex) {
            fd = -1;
            ifindex = nextIndex++;
            return 0;
        };
        l.isUp = [this](const std::string &) { return up; };
        l.nowMs = [this] { return now; };
        sim = std::make_unique<nlsim::Sim>(l);
        // configure and start return an empty string on success.
        EXPECT_EQ(sim->configure(conf), "");
        EXPECT_EQ(sim->start(), "");
    }

    // Sends one request asking for an ACK from port 900 and returns the error field of the last
    // NLMSG_ERROR answer: 0 for an ack, a negative errno for a refusal, 1 if no such answer came.
    int send(uint8_t cmd, const std::function<void(nlsim::Builder &)> &attrs) {
        nlsim::Builder b(sim->familyId, NLM_F_REQUEST | NLM_F_ACK, 42, 900);
        b.genl(cmd);
        attrs(b);
        auto bytes = b.bytes();
        // Cleared first so only this request's answers are scanned; events are kept across
        // requests.
        answers.clear();
        sim->receive(900, bytes.data(), bytes.size());
        // From the back, so the last error answer wins.
        for (auto it = answers.rbegin(); it != answers.rend(); ++it) {
            nlmsghdr h;
            std::memcpy(&h, it->data(), sizeof h);
            if (h.nlmsg_type == NLMSG_ERROR) {
                int32_t e;
                // The error code is the first field after the header.
                std::memcpy(&e, it->data() + sizeof h, 4);
                return e;
            }
        }
        return 1;
    }

    // Moves the clock in 10 ms steps and ticks after each, so timers fire at 10 ms resolution; a
    // span not a multiple of 10 overshoots to the next step.
    void run(uint64_t ms) {
        const uint64_t end = now + ms;
        while (now < end) {
            now += 10;
            sim->tick();
        }
    }

    // (ifindex, frequency, radar event) of every RADAR_DETECT event so far.
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> radarEvents() {
        std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> out;
        for (auto &m : events) {
            auto reqs = nlsim::parseDatagram(m.data(), m.size());
            // Only the first message of each datagram is checked.
            if (reqs.empty() || reqs[0].cmd != NL80211_CMD_RADAR_DETECT) continue;
            const nlsim::Attr *i = reqs[0].attrs.get(NL80211_ATTR_IFINDEX);
            const nlsim::Attr *f = reqs[0].attrs.get(NL80211_ATTR_WIPHY_FREQ);
            const nlsim::Attr *e = reqs[0].attrs.get(NL80211_ATTR_RADAR_EVENT);
            // A missing attribute reads as 0, or 99 for the event; NOP_FINISHED is expected with
            // ifindex 0.
            out.emplace_back(i ? i->u32() : 0, f ? f->u32() : 0, e ? e->u32() : 99);
        }
        return out;
    }

    // (ifindex, frequency) of every CH_SWITCH_NOTIFY so far.
    std::vector<std::pair<uint32_t, uint32_t>> notifies() {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (auto &m : events) {
            auto reqs = nlsim::parseDatagram(m.data(), m.size());
            if (reqs.empty() || reqs[0].cmd != NL80211_CMD_CH_SWITCH_NOTIFY) continue;
            const nlsim::Attr *i = reqs[0].attrs.get(NL80211_ATTR_IFINDEX);
            const nlsim::Attr *f = reqs[0].attrs.get(NL80211_ATTR_WIPHY_FREQ);
            out.emplace_back(i ? i->u32() : 0, f ? f->u32() : 0);
        }
        return out;
    }
};

// A beacon head: header, timestamp, interval, capability and an SSID element.
std::vector<uint8_t> beaconHead() {
    const uint8_t ssid[] = {0, 3, 'l', 'a', 'b'};
    std::vector<uint8_t> h(36 + sizeof ssid, 0);
    h[0] = 0x80;
    std::memset(&h[4], 0xff, 6);
    h[10] = 2, h[14] = 1; // 02:00:00:00:01:00
    h[16] = 2, h[20] = 1;
    // The beacon interval field: 100 TU of 1.024 ms each, so 102.4 ms per beacon, which the timing
    // of the switch tests builds on.
    h[32] = 100;
    std::memcpy(&h[36], ssid, sizeof ssid);
    return h;
}

// The tail during a switch to channel 11 with the count 3: the channel switch element
// (count at 4) and the extended one (count at 10).
std::vector<uint8_t> csaTail(uint8_t count) {
    return {37, 3, 1, 11, count, 60, 4, 1, 81, 11, count};
}

// An AP on phy0's interface beaconing on 2437 MHz: the type is set while down, then the interface
// comes up and START_AP is sent.
struct AirWithAp : Air {
    AirWithAp() {
        EXPECT_EQ(send(NL80211_CMD_SET_INTERFACE,
                       [](nlsim::Builder &b) {
                           b.u32(NL80211_ATTR_IFINDEX, 7);
                           b.u32(NL80211_ATTR_IFTYPE, NL80211_IFTYPE_AP);
                       }),
                  0);
        up = true;
        const auto head = beaconHead();
        EXPECT_EQ(send(NL80211_CMD_START_AP,
                       [&](nlsim::Builder &b) {
                           b.u32(NL80211_ATTR_IFINDEX, 7);
                           b.put(NL80211_ATTR_BEACON_HEAD, head.data(), head.size());
                           b.u32(NL80211_ATTR_BEACON_INTERVAL, 100);
                           b.u32(NL80211_ATTR_DTIM_PERIOD, 1);
                           b.u32(NL80211_ATTR_WIPHY_FREQ, 2437);
                       }),
                  0);
    }

    // The beacon after the switch goes outside the nest; the announcing beacon goes inside CSA_IES
    // with its tail and the 16-bit offsets of the count bytes in that tail. An empty tail or
    // offsets list leaves that attribute out, so refusals of a missing one can be tested.
    int channelSwitch(uint32_t count, uint32_t freq, const std::vector<uint8_t> &tail,
                      const std::vector<uint16_t> &offsets, uint32_t ifindex = 7) {
        const auto head = beaconHead();
        return send(NL80211_CMD_CHANNEL_SWITCH, [&](nlsim::Builder &b) {
            b.u32(NL80211_ATTR_IFINDEX, ifindex);
            b.u32(NL80211_ATTR_CH_SWITCH_COUNT, count);
            b.u32(NL80211_ATTR_WIPHY_FREQ, freq);
            b.flag(NL80211_ATTR_CH_SWITCH_BLOCK_TX);
            b.put(NL80211_ATTR_BEACON_HEAD, head.data(), head.size());
            size_t n = b.nest(NL80211_ATTR_CSA_IES);
            b.put(NL80211_ATTR_BEACON_HEAD, head.data(), head.size());
            if (!tail.empty()) b.put(NL80211_ATTR_BEACON_TAIL, tail.data(), tail.size());
            if (!offsets.empty()) b.put(NL80211_ATTR_CSA_C_OFF_BEACON, offsets.data(), offsets.size() * 2);
            b.end(n);
        });
    }
};

// Each case gets a fresh AP; after a refusal, a second of air time brings no notification and the
// AP stays on 2437.
TEST(NlsimChannelSwitch, RefusesAnnouncementsThatDoNotMatchTheRequest) {
    struct Case {
        const char *what;
        uint32_t count, freq;
        std::vector<uint8_t> tail;
        std::vector<uint16_t> offsets;
        int err;
    } cases[] = {
        {"count byte differs from the count", 3, 2462, csaTail(2), {4, 10}, -EINVAL},
        {"offset past the tail", 3, 2462, csaTail(3), {40}, -EINVAL},
        {"no offsets", 3, 2462, csaTail(3), {}, -EINVAL},
        {"three offsets for a radio with two", 3, 2462, csaTail(3), {4, 10, 4}, -EINVAL},
        {"no tail during the switch", 3, 2462, {}, {4}, -EINVAL},
        {"a channel the radio lacks", 3, 2484, csaTail(3), {4, 10}, -EINVAL},
        {"a radar channel", 3, 5260, csaTail(3), {4, 10}, -EINVAL},
    };
    for (const auto &c : cases) {
        AirWithAp air;
        EXPECT_EQ(air.channelSwitch(c.count, c.freq, c.tail, c.offsets), c.err) << c.what;
        air.run(1000);
        EXPECT_TRUE(air.notifies().empty()) << c.what;
        EXPECT_EQ(air.sim->ifaces[0].apSide.freq, 2437u) << c.what;
    }
}

TEST(NlsimChannelSwitch, RadioWithoutTheCommandRefusesIt) {
    // Without the channel-switch line the radio refuses the command with -EOPNOTSUPP, even for a
    // request that carries no beacons and would otherwise be malformed.
    Air air("radio phy0\niftypes station ap\n");
    EXPECT_EQ(air.send(NL80211_CMD_CHANNEL_SWITCH,
                       [](nlsim::Builder &b) {
                           b.u32(NL80211_ATTR_IFINDEX, 7);
                           b.u32(NL80211_ATTR_CH_SWITCH_COUNT, 1);
                           b.u32(NL80211_ATTR_WIPHY_FREQ, 2462);
                       }),
              -EOPNOTSUPP);
}

TEST(NlsimChannelSwitch, MovesAfterCountBeaconsAndTakesItsStationsAlong) {
    AirWithAp air;
    // A station interface of the second radio associated with the AP, and a scripted
    // station joined to it; a scripted station of another AP stays where it is.
    nlsim::Iface &sta = air.sim->ifaces[1];
    // Set by hand as if phy1's station had associated with the AP: the AP's MAC as bssid, on the
    // AP's channel.
    sta.link = nlsim::Link::Associated;
    std::memcpy(sta.bssid, air.sim->ifaces[0].mac, 6);
    sta.freq = 2437;
    ASSERT_EQ(air.sim->control("sta add peer mac=02:00:00:00:bb:01 freq=2437"), "OK\n");
    ASSERT_EQ(air.sim->control("sta add other mac=02:00:00:00:bb:02 freq=2437"), "OK\n");
    // Only peer gets the AP's bssid; other does not, so it must stay behind.
    air.sim->stas[0].joined = true;
    std::memcpy(air.sim->stas[0].bssid, air.sim->ifaces[0].mac, 6);

    ASSERT_EQ(air.channelSwitch(3, 2462, csaTail(3), {4, 10}), 0);
    // The scripted stations on the channel heard the first announcing beacon.
    const std::string news = air.sim->control("news");
    std::string tail;
    // The tail in hex, the form in which news prints frames.
    for (uint8_t b : csaTail(3)) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", b);
        tail += hex;
    }
    for (const char *name : {"peer", "other"}) {
        const size_t at = news.find(std::string("sta-heard sta=") + name + " ");
        ASSERT_NE(at, std::string::npos) << news;
        const std::string line = news.substr(at, news.find('\n', at) - at);
        // frame=80 is the frame starting with beaconHead's type byte 0x80.
        EXPECT_NE(line.find(" frame=80"), std::string::npos) << line;
        // The heard beacon must end with the announcing tail.
        EXPECT_EQ(line.compare(line.size() - tail.size(), tail.size(), tail), 0) << line;
    }
    // While the first switch runs a second one is refused.
    EXPECT_EQ(air.channelSwitch(3, 2412, csaTail(3), {4, 10}), -EBUSY);
    EXPECT_EQ(air.sim->ifaces[0].apSide.tail, csaTail(3)); // the announcing beacon is on air
    air.run(250);                                          // 3 x 102.4 ms not yet over
    EXPECT_TRUE(air.notifies().empty());
    EXPECT_EQ(air.sim->ifaces[0].apSide.freq, 2437u);
    // 350 ms in all passes the 307.2 ms of three intervals, so the move has happened.
    air.run(100);
    EXPECT_EQ(air.sim->ifaces[0].apSide.freq, 2462u);
    EXPECT_TRUE(air.sim->ifaces[0].apSide.tail.empty()); // the beacon after the switch has no tail
    // One notification for the AP (7) and one for phy1's station (8) that followed it, both on the
    // new frequency.
    EXPECT_EQ(air.notifies(), (std::vector<std::pair<uint32_t, uint32_t>>{{7, 2462}, {8, 2462}}));
    EXPECT_EQ(sta.freq, 2462u);
    EXPECT_EQ(sta.link, nlsim::Link::Associated);
    EXPECT_EQ(air.sim->stas[0].freq, 2462u);
    // other was not joined to this AP and stays on 2437.
    EXPECT_EQ(air.sim->stas[1].freq, 2437u);
    // The station keeps its link on the new channel: the AP is heard there.
    air.run(3000);
    EXPECT_EQ(sta.link, nlsim::Link::Associated);
    // And another switch may follow.
    EXPECT_EQ(air.channelSwitch(1, 2412, csaTail(1), {4}), 0);
}

// A probe response of the AP to the scripted station 02:00:00:00:bb:01 whose body ends
// in the two announcements of csaTail (count bytes at 36 + 4 and 36 + 10).
std::vector<uint8_t> announcingProbeResponse(uint8_t count) {
    // beaconHead turned into a probe response (type byte 0x50) addressed to peer, its SSID element
    // dropped and the tail appended, which puts the count bytes at 40 and 46.
    std::vector<uint8_t> f = beaconHead();
    f[0] = 0x50;
    const uint8_t peer[6] = {2, 0, 0, 0, 0xbb, 1};
    std::memcpy(&f[4], peer, 6);
    f.resize(36);
    const auto tail = csaTail(count);
    f.insert(f.end(), tail.begin(), tail.end());
    return f;
}

TEST(NlsimChannelSwitch, FramesDuringASwitchGetTheCountOfTheMomentAtTheirOffsets) {
    AirWithAp air;
    ASSERT_EQ(air.sim->control("sta add peer mac=02:00:00:00:bb:01 freq=2437"), "OK\n");
    // A FRAME request from the AP; its offsets go as CSA_C_OFFSETS_TX, 16 bits each.
    auto sendFrame = [&](const std::vector<uint8_t> &frame, const std::vector<uint16_t> &offsets) {
        return air.send(NL80211_CMD_FRAME, [&](nlsim::Builder &b) {
            b.u32(NL80211_ATTR_IFINDEX, 7);
            b.put(NL80211_ATTR_FRAME, frame.data(), frame.size());
            if (!offsets.empty()) b.put(NL80211_ATTR_CSA_C_OFFSETS_TX, offsets.data(), offsets.size() * 2);
        });
    };
    // The last frame the station heard, as bytes.
    auto lastHeard = [&] {
        const std::string news = air.sim->control("news");
        const size_t at = news.rfind(" frame=");
        std::vector<uint8_t> out;
        // Reads hex pairs after the last " frame=" up to the line end, so the frame must be the
        // last field of its line.
        for (size_t k = at + 7; k + 1 < news.size() && news[k] != '\n'; k += 2)
            out.push_back(static_cast<uint8_t>(std::stoi(news.substr(k, 2), nullptr, 16)));
        return out;
    };
    // Its count bytes say 20, so any other value at 40 or 46 comes from the simulator.
    const std::vector<uint8_t> frame = announcingProbeResponse(20);
    const std::vector<uint16_t> counts = {40, 46};
    // Offsets outside the frame, or more than the radio counts, are refused.
    EXPECT_EQ(sendFrame(frame, {static_cast<uint16_t>(frame.size())}), -EINVAL);
    EXPECT_EQ(sendFrame(frame, {40, 46, 40}), -EINVAL);
    // Without a switch running the frame goes out as it is.
    EXPECT_GE(sendFrame(frame, counts), 0);
    EXPECT_EQ(lastHeard(), frame);

    // 20 beacon intervals of 102.4 ms; after one second 11 are still to go.
    ASSERT_EQ(air.channelSwitch(20, 2462, csaTail(20), {4, 10}), 0);
    air.run(1000);
    EXPECT_GE(sendFrame(frame, counts), 0);
    std::vector<uint8_t> heard = lastHeard();
    ASSERT_EQ(heard.size(), frame.size());
    // 1000 / 102.4 = 9.77, so 9 intervals have passed and 20 - 9 = 11 remain.
    EXPECT_EQ(heard[40], 11);
    EXPECT_EQ(heard[46], 11);
    // With the original counts put back the whole frame can be compared.
    heard[40] = heard[46] = 20;
    EXPECT_EQ(heard, frame); // nothing else changed
    // A frame without offsets is left alone.
    EXPECT_GE(sendFrame(frame, {}), 0);
    EXPECT_EQ(lastHeard(), frame);
}

using RadarEvents = std::vector<std::tuple<uint32_t, uint32_t, uint32_t>>;

struct RadarAir : Air {
    // One radio with dfs: a 500 ms availability check and a 1000 ms non-occupancy period, and no
    // channel-switch.
    RadarAir() : Air("radio phy0\niftypes station ap\ndfs cac-ms=500 nop-ms=1000\n") {
        EXPECT_EQ(send(NL80211_CMD_SET_INTERFACE,
                       [](nlsim::Builder &b) {
                           b.u32(NL80211_ATTR_IFINDEX, 7);
                           b.u32(NL80211_ATTR_IFTYPE, NL80211_IFTYPE_AP);
                       }),
                  0);
        up = true;
    }
    // Starts an availability check on freq at 20 MHz without HT.
    int radarDetect(uint32_t freq) {
        return send(NL80211_CMD_RADAR_DETECT, [&](nlsim::Builder &b) {
            b.u32(NL80211_ATTR_IFINDEX, 7);
            b.u32(NL80211_ATTR_WIPHY_FREQ, freq);
            b.u32(NL80211_ATTR_CHANNEL_WIDTH, NL80211_CHAN_WIDTH_20_NOHT);
        });
    }
    int startAp(uint32_t freq) {
        const auto head = beaconHead();
        return send(NL80211_CMD_START_AP, [&](nlsim::Builder &b) {
            b.u32(NL80211_ATTR_IFINDEX, 7);
            b.put(NL80211_ATTR_BEACON_HEAD, head.data(), head.size());
            b.u32(NL80211_ATTR_BEACON_INTERVAL, 100);
            b.u32(NL80211_ATTR_DTIM_PERIOD, 1);
            b.u32(NL80211_ATTR_WIPHY_FREQ, freq);
        });
    }
    // The DFS state of freq in any band of phy0, or 99 if the radio lacks it.
    uint32_t state(uint32_t freq) {
        for (auto &b : sim->radios[0].bands)
            for (auto &c : b.channels)
                if (c.freq == freq) return c.dfsState;
        return 99;
    }
};

TEST(NlsimRadar, CheckMakesTheChannelAvailableRadarTakesItAwayForTheNonOccupancyPeriod) {
    RadarAir air;
    // A radar channel needs its check before an AP beacons there.
    EXPECT_EQ(air.startAp(5260), -EINVAL);
    ASSERT_EQ(air.radarDetect(5260), 0);
    EXPECT_EQ(air.radarDetect(5260), -EBUSY); // one check at a time
    // 400 ms is short of 500: no event yet, and the AP is still refused.
    air.run(400);
    EXPECT_TRUE(air.radarEvents().empty());
    EXPECT_EQ(air.startAp(5260), -EINVAL);
    // 600 ms in all passes 500: the check finishes and the channel becomes available.
    air.run(200);
    EXPECT_EQ(air.radarEvents(), (RadarEvents{{7, 5260, NL80211_RADAR_CAC_FINISHED}}));
    EXPECT_EQ(air.state(5260), uint32_t{NL80211_DFS_AVAILABLE});
    ASSERT_EQ(air.startAp(5260), 0);

    // Radar while it beacons there: the interface hears it, the channel is unavailable
    // until the non-occupancy period ends.
    air.events.clear();
    // Radar injected on phy0 at the AP's frequency; events were cleared just before, so only what
    // follows it counts.
    ASSERT_EQ(air.sim->control("radar phy0 freq=5260"), "OK\n");
    EXPECT_EQ(air.radarEvents(), (RadarEvents{{7, 5260, NL80211_RADAR_DETECTED}}));
    EXPECT_EQ(air.state(5260), uint32_t{NL80211_DFS_UNAVAILABLE});
    air.events.clear();
    // 900 ms is short of the 1000 ms period; the next 200 ms pass it, and the channel goes back to
    // usable, not available, so it needs a new check.
    air.run(900);
    EXPECT_TRUE(air.radarEvents().empty());
    air.run(200);
    EXPECT_EQ(air.radarEvents(), (RadarEvents{{0, 5260, NL80211_RADAR_NOP_FINISHED}}));
    EXPECT_EQ(air.state(5260), uint32_t{NL80211_DFS_USABLE});
}

TEST(NlsimRadar, RadarDuringTheCheckEndsItAndBadRequestsAreRefused) {
    RadarAir air;
    EXPECT_EQ(air.radarDetect(2437), -EINVAL); // not a radar channel
    EXPECT_EQ(air.radarDetect(5000), -EINVAL); // no such channel
    ASSERT_EQ(air.radarDetect(5280), 0);
    // Radar 100 ms into the 500 ms check.
    air.run(100);
    ASSERT_EQ(air.sim->control("radar phy0 freq=5280"), "OK\n");
    // 1000 ms after the radar reach the end of the 1000 ms period.
    air.run(1000);
    // Radar, then the end of non-occupancy; never a finished check.
    EXPECT_EQ(air.radarEvents(),
              (RadarEvents{{7, 5280, NL80211_RADAR_DETECTED}, {0, 5280, NL80211_RADAR_NOP_FINISHED}}));
    EXPECT_EQ(air.radarDetect(5280), 0); // usable again: a new check may start
    // No frequency, a radio that does not exist, a channel without radar and a frequency that is
    // not a number: each is refused.
    for (const char *bad :
         {"radar phy0", "radar phy9 freq=5260", "radar phy0 freq=2437", "radar phy0 freq=x"})
        EXPECT_NE(air.sim->control(bad), "OK\n") << bad;
}

// Each case leaves AP mode its own way 100 ms into the check; within the next second the check
// reports aborted and the channel is usable again.
TEST(NlsimRadar, StoppingOrLeavingApModeAbortsTheCheck) {
    struct Case {
        const char *what;
        std::function<void(RadarAir &)> leave;
    } cases[] = {
        {"STOP_AP",
         [](RadarAir &a) {
             EXPECT_EQ(a.send(NL80211_CMD_STOP_AP, [](nlsim::Builder &b) { b.u32(NL80211_ATTR_IFINDEX, 7); }),
                       0);
         }},
        {"interface down", [](RadarAir &a) { a.up = false; }},
        {"back to a station", [](RadarAir &a) { a.sim->ifaces[0].type = NL80211_IFTYPE_STATION; }},
    };
    for (const auto &c : cases) {
        RadarAir air;
        ASSERT_EQ(air.radarDetect(5260), 0) << c.what;
        air.run(100);
        c.leave(air);
        air.run(1000);
        EXPECT_EQ(air.radarEvents(), (RadarEvents{{7, 5260, NL80211_RADAR_CAC_ABORTED}})) << c.what;
        EXPECT_EQ(air.state(5260), uint32_t{NL80211_DFS_USABLE}) << c.what;
        // A new check may start at once.
        air.up = true;
        air.sim->ifaces[0].type = NL80211_IFTYPE_AP;
        EXPECT_EQ(air.radarDetect(5260), 0) << c.what;
    }
}

// The combinations in the GET_WIPHY answer carry radar-detect widths, 20 MHz without HT among
// them, exactly when dfs is configured; dfs without a combination line still reports one
// combination.
TEST(NlsimRadar, RadioThatDetectsRadarSaysSoInItsCombinations) {
    struct Case {
        const char *conf;
        size_t combinations;
        bool radar;
    } cases[] = {
        {"radio phy0\niftypes station ap\ndfs\n", 1, true},
        {"radio phy0\niftypes station ap\ncombination 2 1 station:1 ap:1\ncombination 1 1 ap:1\ndfs "
         "cac-ms=500\n",
         2, true},
        {"radio phy0\niftypes station ap\ncombination 2 1 station:1 ap:1\n", 1, false},
        {"radio phy0\niftypes station ap\n", 0, false},
    };
    for (const auto &c : cases) {
        Air air(c.conf);
        air.send(NL80211_CMD_GET_WIPHY, [](nlsim::Builder &b) { b.u32(NL80211_ATTR_WIPHY, 0); });
        size_t combinations = 0, with_radar = 0;
        for (auto &m : air.answers)
            for (auto &r : nlsim::parseDatagram(m.data(), m.size())) {
                const nlsim::Attr *all = r.attrs.get(NL80211_ATTR_INTERFACE_COMBINATIONS);
                nlsim::Attrs list;
                // Answers without combinations are skipped.
                if (all == nullptr || !list.parse(all->data, all->len)) continue;
                for (const auto &one : list.list) {
                    nlsim::Attrs comb;
                    ASSERT_TRUE(comb.parse(one.data, one.len)) << c.conf;
                    combinations++;
                    const nlsim::Attr *w = comb.get(NL80211_IFACE_COMB_RADAR_DETECT_WIDTHS);
                    if (w == nullptr) continue;
                    with_radar++;
                    EXPECT_TRUE(w->u32() & (1u << NL80211_CHAN_WIDTH_20_NOHT)) << c.conf;
                }
            }
        EXPECT_EQ(combinations, c.combinations) << c.conf;
        // Either every reported combination has radar widths or none has.
        EXPECT_EQ(with_radar, c.radar ? c.combinations : 0) << c.conf;
    }
}

} // namespace
