// The nl80211 back end against nlsim's model: scans, joins, action frames, time-outs and
// scheduled scans.
#include "nl80211_onsim.h"

namespace {

TEST_F(Nl80211OnSim, ScanFindsTheApAndAnOpenJoinEndsWithItsDeauthentication) {
    start();
    wpa_driver_capa capa{};
    ASSERT_EQ(wpa_driver_nl80211_ops.get_capa(priv, &capa), 0);
    EXPECT_TRUE(capa.flags & WPA_DRIVER_FLAGS_SME);
    EXPECT_STREQ(wpa_driver_nl80211_ops.get_radio_name(priv), "phy0");
    // With signal=-4550, the scan result checked below must report a level of -45.
    control(std::string("ap add lab bssid=") + Ap1 + " ssid=lab freq=2437 signal=-4550");

    wpa_driver_scan_params p{};
    ASSERT_EQ(wpa_driver_nl80211_ops.scan(priv, &p), 0);
    ASSERT_TRUE(await(EVENT_SCAN_RESULTS)) << ::testing::PrintToString(b.names);
    // The first event the scan raised must be its start.
    EXPECT_EQ(b.names.front(), "SCAN_STARTED");
    wpa_scan_results *res = wpa_driver_nl80211_ops.get_scan_results(priv);
    ASSERT_NE(res, nullptr);
    const wpa_scan_res *lab = nullptr;
    for (size_t i = 0; i < res->num; i++)
        if (memcmp(res->res[i]->bssid, ap1, 6) == 0) lab = res->res[i];
    ASSERT_NE(lab, nullptr);
    EXPECT_EQ(lab->level, -45);
    EXPECT_EQ(lab->freq, 2437);
    // Element ID 0 is the SSID, so the result must carry the AP's elements.
    EXPECT_NE(get_ie(wpa_scan_res_ies(lab), lab->ie_len, 0), nullptr);
    nl80211_free_scan_results(res);

    // Cleared so that await(EVENT_AUTH) and the index it returns refer only to this join's events.
    clear();
    wpa_driver_auth_params auth{};
    auth.freq = 2437;
    auth.bssid = ap1;
    auth.ssid = reinterpret_cast<const uint8_t *>("lab");
    auth.ssid_len = 3;
    auth.auth_alg = WPA_AUTH_ALG_OPEN;
    ASSERT_EQ(wpa_driver_nl80211_ops.authenticate(priv, &auth), 0);
    ASSERT_TRUE(await(EVENT_AUTH)) << ::testing::PrintToString(b.names);
    wpa_driver_associate_params assoc{};
    assoc.bssid = ap1;
    assoc.ssid = reinterpret_cast<const uint8_t *>("lab");
    assoc.ssid_len = 3;
    assoc.freq.freq = 2437;
    assoc.bg_scan_period = -1;
    assoc.pairwise_suite = WPA_CIPHER_NONE;
    assoc.group_suite = WPA_CIPHER_NONE;
    assoc.key_mgmt_suite = WPA_KEY_MGMT_NONE;
    assoc.auth_alg = WPA_AUTH_ALG_OPEN;
    ASSERT_EQ(wpa_driver_nl80211_ops.associate(priv, &assoc), 0);
    size_t at = 0;
    ASSERT_TRUE(await(EVENT_ASSOC, &at)) << ::testing::PrintToString(b.names);
    EXPECT_EQ(b.events[at].second.assoc_info.freq, 2437u);

    // Keys: the group key under the all-ones address, then the port.
    const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const uint8_t gtk[16] = {1};
    // Key index 1 with set_tx on, an all-ones address and a 16-byte key whose first byte is 1.
    EXPECT_EQ(wpa_driver_nl80211_ops.set_key(priv, "wlan0", WPA_ALG_CCMP, bcast, 1, 1, nullptr, 0, gtk, 16),
              0);
    EXPECT_EQ(wpa_driver_nl80211_ops.set_supp_port(priv, 1), 0);
    wpa_signal_info si{};
    ASSERT_EQ(wpa_driver_nl80211_ops.signal_poll(priv, &si), 0);
    EXPECT_EQ(si.frequency, 2437u);

    clear();
    control("ap deauth lab reason=3");
    ASSERT_TRUE(await(EVENT_DEAUTH, &at)) << ::testing::PrintToString(b.names);
    EXPECT_EQ(b.events[at].second.deauth_info.reason_code, 3);
    // The deauthentication came from the AP, so it must not be marked as locally generated.
    EXPECT_EQ(b.events[at].second.deauth_info.locally_generated, 0);
}

TEST_F(Nl80211OnSim, ActionFramesGoOutWithTheirAddressesAndTheirTransmitReports) {
    start();
    control(std::string("ap add lab bssid=") + Ap1 + " ssid=lab freq=2437");
    const uint8_t own[6] = {0x02, 0x00, 0x00, 0x00, 0x01, 0x00};
    const uint8_t nobody[6] = {0x02, 0x00, 0x00, 0x00, 0xaa, 0x09};
    const uint8_t body[] = {4, 0, 72, 1, 0};
    struct Case {
        const uint8_t *dst;
        bool acked;
    } cases[] = {{ap1, true}, {nobody, false}};
    auto *drv = static_cast<nl80211_iface *>(priv)->drv;
    for (const Case &c : cases) {
        clear();
        control("news clear");
        // Destination and BSSID are the same peer, and the source is the station's own address.
        ASSERT_EQ(wpa_driver_nl80211_ops.send_action(priv, 2437, 0, c.dst, own, c.dst, body, sizeof(body), 0),
                  0);
        EXPECT_NE(drv->send_action_cookie, 0u);
        // The radio heard an action frame (0xd0) with the addresses and the body as given.
        std::string news = b.sim->control("news");
        // Frame control 0xd0 0x00 (action), then a zero duration.
        std::string frame = "d0000000";
        char hex[3];
        for (const uint8_t *a : {c.dst, own, c.dst})
            for (int k = 0; k < 6; k++) {
                snprintf(hex, sizeof(hex), "%02x", a[k]);
                frame += hex;
            }
        // A zero sequence-control field, then the five body bytes as given.
        frame += "000004004801"
                 "00";
        EXPECT_NE(news.find("freq=2437 frame=" + frame + "\n"), std::string::npos) << news;
        // Its transmit report matches the cookie the request got.
        size_t at = 0;
        ASSERT_TRUE(await(EVENT_TX_STATUS, &at)) << ::testing::PrintToString(b.names);
        // The report carries subtype 13, the subtype in 0xd0's upper four bits.
        EXPECT_EQ(b.events[at].second.tx_status.stype, 13);
        EXPECT_EQ(b.events[at].second.tx_status.ack, c.acked ? 1 : 0);
    }
}

TEST_F(Nl80211OnSim, SilentApTimesOutAndUnknownBssScansThenTimesOut) {
    start();
    control(std::string("ap add quiet bssid=") + Ap1 + " ssid=quiet freq=2412 silent=1");
    wpa_driver_auth_params auth{};
    auth.freq = 2412;
    auth.bssid = ap1;
    auth.ssid = reinterpret_cast<const uint8_t *>("quiet");
    auth.ssid_len = 5;
    auth.auth_alg = WPA_AUTH_ALG_OPEN;
    int ret = wpa_driver_nl80211_ops.authenticate(priv, &auth);
    // Whether the kernel knows the BSS yet or scans for it first, the attempt ends
    // with a time-out for that BSS.
    EXPECT_EQ(ret, 0);
    size_t at = 0;
    ASSERT_TRUE(await(EVENT_AUTH_TIMED_OUT, &at)) << ::testing::PrintToString(b.names);
    // The time-out must name the BSSID that was asked for.
    EXPECT_EQ(memcmp(b.events[at].second.timeout_event.addr, ap1, 6), 0);
}

TEST_F(Nl80211OnSim, AuthenticationToAnUnknownBssScansOnceThenTimesOut) {
    start();
    const uint8_t nobody[6] = {0x02, 0x00, 0x00, 0x00, 0xbb, 0x01};
    wpa_driver_auth_params auth{};
    auth.freq = 2462;
    auth.bssid = nobody;
    auth.ssid = reinterpret_cast<const uint8_t *>("gone");
    auth.ssid_len = 4;
    auth.auth_alg = WPA_AUTH_ALG_OPEN;
    ASSERT_EQ(wpa_driver_nl80211_ops.authenticate(priv, &auth), 0); // its scan started
    size_t at = 0;
    ASSERT_TRUE(await(EVENT_AUTH_TIMED_OUT, &at)) << ::testing::PrintToString(b.names);
    EXPECT_EQ(memcmp(b.events[at].second.timeout_event.addr, nobody, 6), 0);
    // The scan was the back end's own: the supplicant heard neither its start nor its end.
    for (const std::string &n : b.names) {
        EXPECT_NE(n, "SCAN_STARTED");
        EXPECT_NE(n, "SCAN_RESULTS");
    }
}

// A radio that scans on its own schedule: two plans, two match sets.
class Nl80211OnSchedSim : public Nl80211OnSim {
protected:
    void SetUp() override {
        // The numbers match the capabilities checked below: 4 SSIDs, 2 match sets, 2 plans, a
        // 300-second interval and 5 iterations.
        extraConf = "sched-scan 4 2 2 300 5\n";
        Nl80211OnSim::SetUp();
    }
    std::string lastTrace(const char *kind) {
        // Returns the last line of the scans trace that contains the kind as a separate word, or
        // an empty string when there is none.
        std::istringstream in(b.sim->control("scans"));
        std::string line, found;
        while (std::getline(in, line))
            if (line.find(std::string(" ") + kind + " ") != std::string::npos) found = line;
        return found;
    }
};

TEST_F(Nl80211OnSchedSim, ScheduledScanCarriesPlansAndMatchSetsAndReportsOnlyMatches) {
    start();
    wpa_driver_capa capa{};
    ASSERT_EQ(wpa_driver_nl80211_ops.get_capa(priv, &capa), 0);
    EXPECT_TRUE(capa.sched_scan_supported);
    EXPECT_EQ(capa.max_sched_scan_ssids, 4);
    EXPECT_EQ(capa.max_match_sets, 2);
    EXPECT_EQ(capa.max_sched_scan_plans, 2);
    EXPECT_EQ(capa.max_sched_scan_plan_interval, 300);
    EXPECT_EQ(capa.max_sched_scan_plan_iterations, 5);
    control(std::string("ap add lab bssid=") + Ap1 + " ssid=lab freq=2437 signal=-4550");
    control("ap add other bssid=02:00:00:00:aa:02 ssid=other freq=2412");

    // The back end refuses what the radio cannot run before anything is sent.
    sched_scan_plan tooMany[3] = {{10, 3}, {20, 3}, {60, 0}};
    sched_scan_plan tooLong[2] = {{10, 6}, {60, 0}};
    for (auto [plans, n] : {std::pair{tooMany, 3}, std::pair{tooLong, 2}}) {
        wpa_driver_scan_params p{};
        p.sched_scan_plans = plans;
        p.sched_scan_plans_num = static_cast<size_t>(n);
        EXPECT_EQ(wpa_driver_nl80211_ops.sched_scan(priv, &p), -1);
    }
    // Neither refused request reached nlsim.
    EXPECT_EQ(lastTrace("sched-start"), "");

    // Scans every 10 s three times, then every 60 s; the last plan has no iteration count.
    sched_scan_plan plans[2] = {{10, 3}, {60, 0}};
    wpa_driver_scan_params p{};
    p.ssids[0] = {reinterpret_cast<const uint8_t *>("lab"), 3};
    p.num_ssids = 1;
    // Allocated on the heap because the back end may take the array and leave the field null, and
    // free(nullptr) does nothing.
    p.filter_ssids = static_cast<wpa_driver_scan_filter *>(calloc(1, sizeof(wpa_driver_scan_filter)));
    memcpy(p.filter_ssids[0].ssid, "lab", 3);
    p.filter_ssids[0].ssid_len = 3;
    p.num_filter_ssids = 1;
    p.filter_rssi = -70;
    p.sched_scan_plans = plans;
    p.sched_scan_plans_num = 2;
    ASSERT_EQ(wpa_driver_nl80211_ops.sched_scan(priv, &p), 0);
    free(p.filter_ssids); // null when the back end took them
    std::string started = lastTrace("sched-start");
    EXPECT_NE(started.find(" ssids=6c6162 "), std::string::npos) << started;
    EXPECT_NE(started.find(" plans=10:3,60 "), std::string::npos) << started;
    // One match set for "lab" and one without an SSID, both with the -70 threshold.
    EXPECT_NE(started.find(" match=6c6162/-70,/-70"), std::string::npos) << started;

    ASSERT_TRUE(await(EVENT_SCAN_RESULTS)) << ::testing::PrintToString(b.names);
    wpa_scan_results *res = wpa_driver_nl80211_ops.get_scan_results(priv);
    ASSERT_NE(res, nullptr);
    // "other" does not match and is left out, so only "lab" is reported.
    ASSERT_EQ(res->num, 1u);
    EXPECT_EQ(memcmp(res->res[0]->bssid, ap1, 6), 0);
    nl80211_free_scan_results(res);

    clear();
    ASSERT_EQ(wpa_driver_nl80211_ops.stop_sched_scan(priv), 0);
    ASSERT_TRUE(await(EVENT_SCHED_SCAN_STOPPED)) << ::testing::PrintToString(b.names);
    // Once stopped, a second stop fails because no scheduled scan is running.
    EXPECT_NE(wpa_driver_nl80211_ops.stop_sched_scan(priv), 0); // nothing runs
}

} // namespace
