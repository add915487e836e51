// P2P discovery inside the supplicant on a scripted back end: listening through
// remain-on-channel as a radio work, and action frames that go out on the listen channel
// at once or wait for the radio as a "p2p-send-action" work.
#include "driver_fake.h"

#include "wireless/core/eloop.h"
#include "wireless/core/radio_work.h"
#include "wireless/p2p/p2p_i.h"
#include "wireless/p2p/p2p_peer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace driver_fake;

struct Op {
    std::string what;
    unsigned int freq;
    unsigned int ms;
};
std::vector<Op> ops_seen;
uint64_t capa_flags = 0;

int get_capa(void *, wpa_driver_capa *capa) {
    *capa = wpa_driver_capa{};
    capa->flags = capa_flags;
    capa->max_remain_on_chan = 1000;
    return 0;
}
int roc(void *, unsigned int freq, unsigned int duration) {
    ops_seen.push_back({"roc", freq, duration});
    return 0;
}
int cancel_roc(void *) {
    ops_seen.push_back({"cancel-roc", 0, 0});
    return 0;
}
int probe_req_report(void *, int report) {
    ops_seen.push_back({report ? "probe-report-on" : "probe-report-off", 0, 0});
    return 0;
}
int send_action(void *, unsigned int freq, unsigned int wait, const uint8_t *, const uint8_t *,
                const uint8_t *, const uint8_t *, size_t, int) {
    ops_seen.push_back({"send", freq, wait});
    return 0;
}

int scan(void *, wpa_driver_scan_params *) {
    ops_seen.push_back({"scan", 0, 0});
    return 0;
}
// The P2P device the radio heard: a probe response with Capability and Device Info.
std::vector<ScanEntry> heard;
wpa_scan_results *results(void *) {
    return scan_results(heard);
}

const wpa_driver_ops p2p_fake = [] {
    wpa_driver_ops o = ops("p2pfake", "P2P-capable scripted radio");
    o.get_capa = get_capa;
    o.get_radio_name = radio_name;
    o.remain_on_channel = roc;
    o.cancel_remain_on_channel = cancel_roc;
    o.probe_req_report = probe_req_report;
    o.send_action = send_action;
    o.scan = scan;
    o.get_scan_results = results;
    return o;
}();
const wpa_driver_ops *const drivers[] = {&p2p_fake, nullptr};

struct P2pGlue : Supplicant {
    void SetUp() override {
        ops_seen.clear();
        heard.clear();
        capa_flags = WPA_DRIVER_FLAGS_P2P_CAPABLE;
        start(drivers);
        iface = add_iface("p2p0", "p2pfake");
        ASSERT_NE(iface, nullptr);
        ASSERT_NE(global->p2p, nullptr);
    }
    p2p_module *p2p() const { return static_cast<p2p_module *>(global->p2p); }
    unsigned int listen_freq() const {
        return static_cast<unsigned int>(p2p_channel_to_freq(p2p()->cfg->reg_class, p2p()->cfg->channel));
    }
    int tx(unsigned int freq) {
        static const uint8_t peer[6] = {0x02, 0, 0, 0, 0xcc, 1};
        static const uint8_t frame[] = {4, 9, 0x50, 0x6f, 0x9a, 0x09, 7, 1};
        const p2p_hooks &h = p2p()->cfg->hooks;
        return h.tx_action(iface, freq, peer, iface->own_addr, peer, frame, sizeof(frame), 200);
    }
    size_t count(const std::string &what) const {
        size_t n = 0;
        for (const Op &o : ops_seen)
            if (o.what == what) n++;
        return n;
    }
};

TEST_F(P2pGlue, ListenRemainsOnChannelInStepsOfTheDriverLimit) {
    EXPECT_EQ(cmd("P2P_LISTEN 5"), "OK\n");
    run(0);
    ASSERT_EQ(count("roc"), 1u);
    EXPECT_EQ(ops_seen.back().freq, listen_freq());
    EXPECT_EQ(ops_seen.back().ms, 1000u);
    EXPECT_EQ(count("probe-report-on"), 1u);
    EXPECT_NE(radio_work_pending(iface, "p2p-listen"), nullptr);
    // The step ends: the long listen goes on with the next step.
    wpa_event_data ev{};
    ev.remain_on_channel.freq = listen_freq();
    ev.remain_on_channel.duration = 1000;
    supplicant_event(iface, EVENT_REMAIN_ON_CHANNEL, &ev);
    supplicant_event(iface, EVENT_CANCEL_REMAIN_ON_CHANNEL, &ev);
    run(0);
    EXPECT_EQ(count("roc"), 2u);
    // A find ends the long listen.
    EXPECT_EQ(cmd("P2P_STOP_FIND"), "OK\n");
    run(0);
    EXPECT_EQ(radio_work_pending(iface, "p2p-listen"), nullptr);
}

TEST_F(P2pGlue, ListenAskedAgainBeforeTheDriverBeganReplacesTheFirst) {
    EXPECT_EQ(cmd("P2P_LISTEN 5"), "OK\n");
    run(0);
    ASSERT_EQ(count("roc"), 1u);
    // The driver has not said it is on the channel yet.
    EXPECT_EQ(cmd("P2P_LISTEN 5"), "OK\n");
    run(0);
    EXPECT_EQ(count("cancel-roc"), 1u);
    EXPECT_EQ(count("roc"), 2u);
    EXPECT_EQ(ops_seen.back().what, "roc");
    EXPECT_NE(radio_work_pending(iface, "p2p-listen"), nullptr);
}

TEST_F(P2pGlue, StopFindEndsAnActionWaitingForItsChannel) {
    ASSERT_EQ(tx(5180), 0);
    run(0);
    ASSERT_EQ(count("roc"), 1u);
    ASSERT_NE(radio_work_pending(iface, "p2p-send-action"), nullptr);
    EXPECT_EQ(cmd("P2P_STOP_FIND"), "OK\n");
    run(0);
    EXPECT_EQ(radio_work_pending(iface, "p2p-send-action"), nullptr);
    // The driver reaches the channel late: the frame stays unsent.
    wpa_event_data ev{};
    ev.remain_on_channel.freq = 5180;
    ev.remain_on_channel.duration = 200;
    supplicant_event(iface, EVENT_REMAIN_ON_CHANNEL, &ev);
    run(0);
    EXPECT_EQ(count("send"), 0u);
}

TEST_F(P2pGlue, ActionOnTheListenChannelGoesOutAtOnceOthersWaitForTheRadio) {
    EXPECT_EQ(cmd("P2P_LISTEN 5"), "OK\n");
    run(0);
    wpa_event_data ev{};
    ev.remain_on_channel.freq = listen_freq();
    ev.remain_on_channel.duration = 1000;
    supplicant_event(iface, EVENT_REMAIN_ON_CHANNEL, &ev);
    run(0);
    // On the channel the radio is on: sent without a new radio work.
    ASSERT_EQ(tx(listen_freq()), 0);
    run(0);
    ASSERT_EQ(count("send"), 1u);
    EXPECT_EQ(ops_seen.back().freq, listen_freq());
    EXPECT_EQ(radio_work_pending(iface, "p2p-send-action"), nullptr);
    // Another channel: a radio work behind the listen; a second one is refused meanwhile.
    ASSERT_EQ(tx(5180), 0);
    run(0);
    EXPECT_NE(radio_work_pending(iface, "p2p-send-action"), nullptr);
    EXPECT_EQ(tx(2462 == listen_freq() ? 2412 : 2462), -1);
    EXPECT_EQ(count("send"), 1u);
}

// A long listen and an action frame on its channel: the frame's TX status during a listen
// step starts nothing; a step that ends while the frame is still out holds the long listen
// until that frame's TX status (a status of another frame does not count).
TEST_F(P2pGlue, LongListenHeldByAFrameStillOutResumesOnItsTxStatus) {
    static const uint8_t peer[6] = {0x02, 0, 0, 0, 0xcc, 1};
    static const uint8_t frame[] = {4, 9, 0x50, 0x6f, 0x9a, 0x09, 7, 1};
    auto tx_status = [&](uint8_t last) {
        Bytes sent(24, 0);
        sent.insert(sent.end(), frame, frame + sizeof(frame));
        sent.back() = last;
        wpa_event_data ev{};
        ev.tx_status.type = 0;
        ev.tx_status.stype = 13;
        ev.tx_status.dst = peer;
        ev.tx_status.data = sent.data();
        ev.tx_status.data_len = sent.size();
        ev.tx_status.ack = 1;
        supplicant_event(iface, EVENT_TX_STATUS, &ev);
        run(0);
    };
    wpa_event_data roc_ev{};
    roc_ev.remain_on_channel.freq = listen_freq();
    roc_ev.remain_on_channel.duration = 1000;

    EXPECT_EQ(cmd("P2P_LISTEN 5"), "OK\n");
    run(0);
    supplicant_event(iface, EVENT_REMAIN_ON_CHANNEL, &roc_ev);
    run(0);
    ASSERT_EQ(count("roc"), 1u);
    ASSERT_EQ(tx(listen_freq()), 0);
    run(0);
    ASSERT_EQ(count("send"), 1u);
    tx_status(frame[sizeof(frame) - 1]);
    EXPECT_EQ(count("roc"), 1u) << "the listen step still runs";

    ASSERT_EQ(tx(listen_freq()), 0);
    run(0);
    ASSERT_EQ(count("send"), 2u);
    supplicant_event(iface, EVENT_CANCEL_REMAIN_ON_CHANNEL, &roc_ev);
    run(0);
    EXPECT_EQ(count("roc"), 1u) << "the frame still out holds the next step";
    tx_status(0xee);
    EXPECT_EQ(count("roc"), 1u) << "another frame's status";
    tx_status(frame[sizeof(frame) - 1]);
    ASSERT_EQ(count("roc"), 2u);
    EXPECT_EQ(ops_seen.back().what, "roc");
    EXPECT_EQ(ops_seen.back().freq, listen_freq());
    EXPECT_EQ(ops_seen.back().ms, 1000u);
    EXPECT_NE(radio_work_pending(iface, "p2p-listen"), nullptr);
}

// A P2P device answering on channel 1: SSID "DIRECT-", then a P2P element with Capability
// and Device Info (push button, a computer, the name "peer").
ScanEntry p2p_device() {
    ScanEntry e;
    const uint8_t addr[6] = {0x02, 0, 0, 0, 0xcc, 9};
    memcpy(e.bssid, addr, 6);
    Bytes attrs = {2, 2, 0, 0x25, 0x00, 13, 25, 0};
    attrs.insert(attrs.end(), addr, addr + 6);
    for (uint8_t b :
         {0x00, 0x80, 0x00, 0x01, 0x00, 0x50, 0xf2, 0x04, 0x00, 0x01, 0x00, 0x10, 0x11, 0x00, 0x04})
        attrs.push_back(b);
    for (char c : std::string("peer"))
        attrs.push_back(static_cast<uint8_t>(c));
    Bytes p2p = {0x50, 0x6f, 0x9a, 0x09};
    p2p.insert(p2p.end(), attrs.begin(), attrs.end());
    e.ies = cat({ie(0, {'D', 'I', 'R', 'E', 'C', 'T', '-'}), ie(221, p2p)});
    return e;
}

TEST_F(P2pGlue, DisabledP2pNeitherScansNorTakesScanResults) {
    static const uint8_t peer[6] = {0x02, 0, 0, 0, 0xcc, 9};
    heard.push_back(p2p_device());
    // A find running when P2P is switched off: the results of its scan reach nobody.
    EXPECT_EQ(cmd("P2P_FIND type=social"), "OK\n");
    run(0);
    ASSERT_EQ(count("scan"), 1u);
    iface->conf->p2p_disabled = 1;
    finish_scan();
    EXPECT_EQ(p2p_peer_get(p2p(), peer), nullptr);
    EXPECT_EQ(radio_work_pending(iface, "p2p-scan"), nullptr);
    // A new find is refused, and so is the module's next scan.
    EXPECT_EQ(cmd("P2P_FIND type=social"), "FAIL\n");
    const p2p_hooks &h = p2p()->cfg->hooks;
    EXPECT_EQ(h.start_scan(iface, P2P_SCAN_SOCIAL, 0, 0, nullptr, nullptr, 0), -1);
    run(0);
    EXPECT_EQ(count("scan"), 1u);
    // Switched on again, the same results make the device known.
    iface->conf->p2p_disabled = 0;
    EXPECT_EQ(cmd("P2P_STOP_FIND"), "OK\n");
    EXPECT_EQ(cmd("P2P_FIND type=social"), "OK\n");
    run(0);
    ASSERT_EQ(count("scan"), 2u);
    finish_scan();
    EXPECT_NE(p2p_peer_get(p2p(), peer), nullptr);
}

} // namespace
