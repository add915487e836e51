// The nl80211 back end's pass-through and housekeeping operations against nlsim's model:
// vendor commands, channel surveys, wake-on-WLAN, the raw frame road, station VLANs and
// WDS interfaces, the end of a P2P client, the resume after a suspend, and the bridge
// and proxy-ARP knobs.
#include "nl80211_onsim.h"

#include "wireless/core/wpabuf.h"

#include <sched.h>
#include <sys/wait.h>

namespace {

class Nl80211OpsOnSim : public Nl80211OnSim {
protected:
    // The types a P2P or WDS test needs beside station and AP, socket TX status (so that
    // the AP side needs no monitor interface), the vendor commands and the wake-on-WLAN
    // triggers of the radio.
    void SetUp() override {
        extraConf = "iftypes station ap ap-vlan monitor p2p-client p2p-go\n"
                    "features 1\n"
                    "vendor-cmd 001374 1 cafe\n"
                    "vendor-cmd 001374 2\n"
                    "wowlan disconnect magic-pkt\n";
        Nl80211OnSim::SetUp();
    }
    nl80211_iface *bss() { return static_cast<nl80211_iface *>(priv); }
    std::string apStation(const std::string &mac) {
        std::istringstream in(b.sim->control("state"));
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("ap-station wlan0 " + mac, 0) == 0) return line;
        return "";
    }
    const nlsim::Iface *simIface(const std::string &name) {
        for (const auto &i : b.sim->ifaces)
            if (i.name == name) return &i;
        return nullptr;
    }
    // Joins the scripted AP "lab" on 2437 MHz, as the first scan test does.
    void join() {
        control(std::string("ap add lab bssid=") + Ap1 + " ssid=lab freq=2437");
        wpa_driver_auth_params auth{};
        auth.freq = 2437;
        auth.bssid = ap1;
        auth.ssid = reinterpret_cast<const uint8_t *>("lab");
        auth.ssid_len = 3;
        auth.auth_alg = WPA_AUTH_ALG_OPEN;
        ASSERT_EQ(wpa_driver_nl80211_ops.authenticate(priv, &auth), 0);
        ASSERT_TRUE(await(EVENT_AUTH));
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
        ASSERT_TRUE(await(EVENT_ASSOC));
    }
};

// The default radio: no vendor commands, no wake-on-WLAN.
class Nl80211PlainOnSim : public Nl80211OnSim {};

// The records of the last survey event, copied while they lived.
std::vector<freq_survey> surveyed;
unsigned int surveyed_filter = 0;
int surveys = 0;
void survey_observer(void *, wpa_event_type type, const wpa_event_data *data) {
    if (type != EVENT_SURVEY || data == nullptr) return;
    surveys++;
    surveyed_filter = data->survey_results.freq_filter;
    surveyed.assign(data->survey_results.list, data->survey_results.list + data->survey_results.count);
}

TEST_F(Nl80211OpsOnSim, VendorCommandsAnswerWhatTheRadioOffersAndRefuseTheRest) {
    start();
    struct Case {
        const char *what;
        unsigned int oui, sub;
        std::vector<uint8_t> data;
        size_t room;
        int ret;
        std::vector<uint8_t> answer;
        const char *trace;
    };
    const Case cases[] = {
        {"a fixed answer", 0x001374, 1, {1, 2}, 64, 0, {0xca, 0xfe}, "oui=001374 subcmd=1 rc=0 data=0102"},
        {"the request's data back",
         0x001374,
         2,
         {0xab, 0xcd, 0xef},
         64,
         0,
         {0xab, 0xcd, 0xef},
         "oui=001374 subcmd=2 rc=0 data=abcdef"},
        {"an answer that does not fit is left out", 0x001374, 1, {}, 1, 0, {}, "subcmd=1 rc=0 data="},
        {"an unknown sub-command",
         0x001374,
         9,
         {1},
         64,
         -EOPNOTSUPP,
         {},
         "oui=001374 subcmd=9 rc=-95 data=01"},
        {"an unknown vendor", 0x00a0c6, 1, {}, 64, -EOPNOTSUPP, {}, "oui=00a0c6 subcmd=1 rc=-95 data="},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        control("private clear");
        wpa_buf *buf = wpa_buf_alloc(c.room);
        ASSERT_NE(buf, nullptr);
        EXPECT_EQ(wpa_driver_nl80211_ops.vendor_cmd(
                      priv, c.oui, c.sub, c.data.empty() ? nullptr : c.data.data(), c.data.size(), buf),
                  c.ret);
        EXPECT_EQ(std::vector<uint8_t>(wpa_buf_head(buf), wpa_buf_head(buf) + wpa_buf_len(buf)), c.answer);
        wpa_buf_free(buf);
        const std::string trace = b.sim->control("private");
        EXPECT_NE(trace.find("vendor if=wlan0 "), std::string::npos) << trace;
        EXPECT_NE(trace.find(c.trace), std::string::npos) << trace;
    }
}

TEST_F(Nl80211OpsOnSim, SurveyReportsEveryChannelAndTheBusyShareOfTheOneInUse) {
    start();
    join();
    control("set phy0 busy=40");
    b.now += 2000; // two seconds on the channel
    supplicant_event_set_observer(survey_observer);
    surveys = 0;

    // One frequency: one record, with the time on the channel and the busy part of it.
    ASSERT_EQ(wpa_driver_nl80211_ops.get_survey(priv, 2437), 0);
    ASSERT_EQ(surveys, 1);
    EXPECT_EQ(surveyed_filter, 2437u);
    ASSERT_EQ(surveyed.size(), 1u);
    const freq_survey &in_use = surveyed[0];
    EXPECT_EQ(in_use.freq, 2437u);
    EXPECT_EQ(in_use.ifidx, static_cast<uint32_t>(bss()->ifindex));
    EXPECT_EQ(in_use.filled & (SURVEY_HAS_NF | SURVEY_HAS_CHAN_TIME | SURVEY_HAS_CHAN_TIME_BUSY),
              SURVEY_HAS_NF | SURVEY_HAS_CHAN_TIME | SURVEY_HAS_CHAN_TIME_BUSY);
    EXPECT_EQ(in_use.nf, -95);
    EXPECT_GE(in_use.channel_time, 2000u);
    EXPECT_EQ(in_use.channel_time_busy * 100, in_use.channel_time * 40);

    // All channels: every enabled one once; only the channel in use has times.
    ASSERT_EQ(wpa_driver_nl80211_ops.get_survey(priv, 0), 0);
    ASSERT_EQ(surveys, 2);
    EXPECT_EQ(surveyed_filter, 0u);
    size_t channels = 0;
    for (const auto &band : b.sim->radios[0].bands)
        for (const auto &ch : band.channels)
            if (!ch.disabled && !ch.regDisabled) channels++;
    EXPECT_EQ(surveyed.size(), channels);
    for (const freq_survey &s : surveyed)
        EXPECT_EQ((s.filled & SURVEY_HAS_CHAN_TIME) != 0, s.freq == 2437u) << s.freq;

    // A frequency the radio does not have: an empty survey, still reported.
    ASSERT_EQ(wpa_driver_nl80211_ops.get_survey(priv, 2000), 0);
    EXPECT_EQ(surveys, 3);
    EXPECT_TRUE(surveyed.empty());
}

TEST_F(Nl80211OpsOnSim, WakeOnWlanTakesOnlyTheTriggersTheRadioOffers) {
    start();
    wpa_driver_capa capa{};
    ASSERT_EQ(wpa_driver_nl80211_ops.get_capa(priv, &capa), 0);
    EXPECT_EQ(capa.wowlan.disconnect, 1);
    EXPECT_EQ(capa.wowlan.magic_pkt, 1);
    EXPECT_EQ(capa.wowlan.any, 0);
    EXPECT_EQ(capa.wowlan.four_way_handshake, 0);

    wowlan_triggers offered{};
    offered.disconnect = offered.magic_pkt = 1;
    EXPECT_EQ(wpa_driver_nl80211_ops.set_wowlan(priv, &offered), 0);
    EXPECT_EQ(b.sim->radios[0].wowlanSet,
              (1u << NL80211_WOWLAN_TRIG_DISCONNECT) | (1u << NL80211_WOWLAN_TRIG_MAGIC_PKT));
    wowlan_triggers other{};
    other.any = 1;
    EXPECT_EQ(wpa_driver_nl80211_ops.set_wowlan(priv, &other), -EINVAL);
    EXPECT_EQ(b.sim->radios[0].wowlanSet,
              (1u << NL80211_WOWLAN_TRIG_DISCONNECT) | (1u << NL80211_WOWLAN_TRIG_MAGIC_PKT));
    const std::string trace = b.sim->control("scans");
    EXPECT_NE(trace.find("wowlan phy0 triggers=disconnect,magic-pkt rc=0"), std::string::npos) << trace;
    EXPECT_NE(trace.find("wowlan phy0 triggers=any rc=-22"), std::string::npos) << trace;
}

TEST_F(Nl80211PlainOnSim, WakeOnWlanIsRefusedByARadioWithoutIt) {
    start();
    wpa_driver_capa capa{};
    ASSERT_EQ(wpa_driver_nl80211_ops.get_capa(priv, &capa), 0);
    EXPECT_EQ(capa.wowlan.disconnect, 0);
    wowlan_triggers t{};
    t.disconnect = 1;
    EXPECT_EQ(wpa_driver_nl80211_ops.set_wowlan(priv, &t), -EOPNOTSUPP);
}

TEST_F(Nl80211OpsOnSim, RawFramesGoOnTheAirAndTheirActionFramesWaitForTheirStatus) {
    start();
    join();
    const uint8_t own[6] = {0x02, 0x00, 0x00, 0x00, 0x01, 0x00};
    std::vector<uint8_t> frame = {0xd0, 0x00, 0x00, 0x00};
    frame.insert(frame.end(), ap1, ap1 + 6);
    frame.insert(frame.end(), own, own + 6);
    frame.insert(frame.end(), ap1, ap1 + 6);
    frame.insert(frame.end(), {0x00, 0x00, 0x04, 0x00, 0x48, 0x01, 0x00});
    for (int encrypt : {0, 1}) {
        SCOPED_TRACE(encrypt);
        clear();
        control("news clear");
        bss()->drv->send_action_cookie = 0;
        ASSERT_EQ(wpa_driver_nl80211_ops.send_frame(priv, frame.data(), frame.size(), encrypt), 0);
        EXPECT_NE(bss()->drv->send_action_cookie, 0u);
        EXPECT_NE(
            b.sim->control("news").find("freq=2437 frame=" + nlsim::hexText(frame.data(), frame.size())),
            std::string::npos);
        size_t at = 0;
        ASSERT_TRUE(await(EVENT_TX_STATUS, &at)) << ::testing::PrintToString(b.names);
        EXPECT_EQ(b.events[at].second.tx_status.ack, 1);
    }
    // Shorter than a header: not sent.
    EXPECT_EQ(wpa_driver_nl80211_ops.send_frame(priv, frame.data(), 23, 0), -1);
}

TEST_F(Nl80211OpsOnSim, WdsStationGetsItsOwnFourAddressInterfaceAndLosesItAgain) {
    start();
    ASSERT_EQ(nl80211_set_mode(bss(), NL80211_IFTYPE_AP), 0);
    const uint8_t sta[6] = {0x02, 0x00, 0x00, 0x00, 0xbb, 0x01};
    const uint8_t rates[] = {0x82, 0x84};
    wpa_driver_sta_add_params p{};
    p.addr = sta;
    p.aid = 3;
    p.supp_rates = rates;
    p.supp_rates_len = sizeof(rates);
    p.listen_interval = 10;
    ASSERT_EQ(wpa_driver_nl80211_ops.sta_add(priv, &p), 0);
    EXPECT_NE(apStation("02:00:00:00:bb:01").find(" vlan=-"), std::string::npos);

    char name[IFNAMSIZ] = {};
    ASSERT_EQ(wpa_driver_nl80211_ops.set_wds_sta(priv, sta, 3, 1, nullptr, name), 0);
    EXPECT_STREQ(name, "wlan0.sta3");
    const nlsim::Iface *wds = simIface("wlan0.sta3");
    ASSERT_NE(wds, nullptr);
    EXPECT_EQ(wds->type, static_cast<uint32_t>(NL80211_IFTYPE_AP_VLAN));
    EXPECT_TRUE(wds->use4addr);
    EXPECT_TRUE(b.up["wlan0.sta3"]);
    EXPECT_NE(apStation("02:00:00:00:bb:01").find(" vlan=wlan0.sta3"), std::string::npos);
    // Asking again keeps the interface and the station on it.
    ASSERT_EQ(wpa_driver_nl80211_ops.set_wds_sta(priv, sta, 3, 1, nullptr, nullptr), 0);
    EXPECT_NE(apStation("02:00:00:00:bb:01").find(" vlan=wlan0.sta3"), std::string::npos);

    ASSERT_EQ(wpa_driver_nl80211_ops.set_wds_sta(priv, sta, 3, 0, nullptr, nullptr), 0);
    EXPECT_EQ(simIface("wlan0.sta3"), nullptr);
    EXPECT_NE(apStation("02:00:00:00:bb:01").find(" vlan=-"), std::string::npos);

    // The plain VLAN move: to an interface that does not exist it fails at once.
    EXPECT_EQ(wpa_driver_nl80211_ops.set_sta_vlan(priv, sta, "nothere0", 0), -ENODEV);
}

TEST_F(Nl80211OpsOnSim, WdsInterfaceNameThatDoesNotFitIsRefusedNotCut) {
    start();
    ASSERT_EQ(nl80211_set_mode(bss(), NL80211_IFTYPE_AP), 0);
    const uint8_t sta[6] = {0x02, 0x00, 0x00, 0x00, 0xbb, 0x01};
    // "wlan0.sta" and a four-digit AID fit; a longer interface name with it would not, and
    // a cut name could be another station's interface.
    char name[IFNAMSIZ] = "untouched";
    char saved[sizeof(bss()->ifname)];
    memcpy(saved, bss()->ifname, sizeof(saved));
    snprintf(bss()->ifname, sizeof(bss()->ifname), "%s", "wlanlong0");
    EXPECT_EQ(wpa_driver_nl80211_ops.set_wds_sta(priv, sta, 2007, 1, nullptr, name), -1);
    memcpy(bss()->ifname, saved, sizeof(saved));
    EXPECT_STREQ(name, "untouched");
    for (const auto &i : b.sim->ifaces)
        EXPECT_EQ(i.type, static_cast<uint32_t>(NL80211_IFTYPE_AP)) << i.name;
}

TEST_F(Nl80211OpsOnSim, P2pClientReturnsToStationAndComesBackUpWithout11bRates) {
    start();
    EXPECT_EQ(wpa_driver_nl80211_ops.deinit_p2p_cli(priv), -1); // a station already
    ASSERT_EQ(nl80211_set_mode(bss(), NL80211_IFTYPE_P2P_CLIENT), 0);
    EXPECT_EQ(simIface("wlan0")->type, static_cast<uint32_t>(NL80211_IFTYPE_P2P_CLIENT));

    // A resume brings the interface up and keeps 802.11b rates off a P2P group.
    b.up["wlan0"] = false;
    bss()->drv->disabled_11b_rates = 0;
    wpa_driver_nl80211_ops.resume(priv);
    EXPECT_TRUE(b.up["wlan0"]);
    EXPECT_EQ(bss()->drv->disabled_11b_rates, 1u);

    ASSERT_EQ(wpa_driver_nl80211_ops.deinit_p2p_cli(priv), 0);
    EXPECT_EQ(simIface("wlan0")->type, static_cast<uint32_t>(NL80211_IFTYPE_STATION));
    EXPECT_EQ(bss()->drv->nlmode, NL80211_IFTYPE_STATION);
}

TEST_F(Nl80211OpsOnSim, NoticeOfAbsenceIsNothingNl80211Reports) {
    start();
    uint8_t buf[32];
    EXPECT_EQ(wpa_driver_nl80211_ops.get_noa(priv, buf, sizeof(buf)), 0);
}

// The knobs are files under /proc and /sys of the interface's network namespace: a child
// in a namespace of its own gives them a veth pair, so nothing of the host is touched.
TEST(Nl80211Knobs, DataFrameFiltersAndBridgeKnobsWriteTheInterfacesFiles) {
    if (geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (unshare(CLONE_NEWNET) != 0) _exit(10);
        if (system("ip link add kv0 type veth peer name kv1 >/dev/null 2>&1") != 0) _exit(11);
        nl80211_drv drv{};
        nl80211_iface bss{};
        bss.drv = &drv;
        snprintf(bss.ifname, sizeof(bss.ifname), "kv0");
        auto read = [](const char *path) {
            std::ifstream f(path);
            int v = -1;
            f >> v;
            return v;
        };
        const char *const arp = "/proc/sys/net/ipv4/conf/kv0/drop_gratuitous_arp";
        const char *const na = "/proc/sys/net/ipv6/conf/kv0/drop_unsolicited_na";
        const char *const l2v4 = "/proc/sys/net/ipv4/conf/kv0/drop_unicast_in_l2_multicast";
        const char *const l2v6 = "/proc/sys/net/ipv6/conf/kv0/drop_unicast_in_l2_multicast";
        if (wpa_driver_nl80211_ops.configure_data_frame_filters(&bss, 0x1 | 0x4) != 0) _exit(12);
        if (read(arp) != 1 || read(na) != 0 || read(l2v4) != 1 || read(l2v6) != 1) _exit(13);
        if (wpa_driver_nl80211_ops.configure_data_frame_filters(&bss, 0x2) != 0) _exit(14);
        if (read(arp) != 0 || read(na) != 1 || read(l2v4) != 0 || read(l2v6) != 0) _exit(15);
        // Not in a bridge: no bridge knob to set, no port attribute to write.
        if (wpa_driver_nl80211_ops.br_set_net_param(&bss, 1, 1) != -1) _exit(16);
        if (wpa_driver_nl80211_ops.br_port_set_attr(&bss, 1, 1) != -1) _exit(17);
        if (wpa_driver_nl80211_ops.br_port_set_attr(&bss, 7, 1) != -22) _exit(18);
        // An interface that is not there: the first file fails.
        snprintf(bss.ifname, sizeof(bss.ifname), "gone0");
        if (wpa_driver_nl80211_ops.configure_data_frame_filters(&bss, 0x1) != -1) _exit(19);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "step " << WEXITSTATUS(status) << " failed";
}

} // namespace

// A radio that inserts the four measurement elements in its probes and announces the
// radio-measurement extended feature.
class Nl80211RrmOnSim : public Nl80211OnSim {
protected:
    void SetUp() override {
        extraConf = "features 7864320\n" // DS parameter set, TPC, quiet, TX power insertion
                    "ext-features 02\n"; // radio measurement
        Nl80211OnSim::SetUp();
    }
};

TEST_F(Nl80211RrmOnSim, RadioMeasurementFeaturesGiveEveryRrmFlag) {
    start();
    wpa_driver_capa capa{};
    ASSERT_EQ(wpa_driver_nl80211_ops.get_capa(priv, &capa), 0);
    EXPECT_EQ(capa.rrm_flags, 0x1fu);
}

TEST_F(Nl80211PlainOnSim, RadioWithoutMeasurementFeaturesHasNoRrmFlags) {
    start();
    wpa_driver_capa capa{};
    ASSERT_EQ(wpa_driver_nl80211_ops.get_capa(priv, &capa), 0);
    EXPECT_EQ(capa.rrm_flags, 0u);
}
