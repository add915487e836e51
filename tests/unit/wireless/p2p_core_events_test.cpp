// What the supplicant does for P2P around its own core: the P2P lines of the status
// replies, the driver events that change the P2P channel lists (regulatory news, channel
// switches, frequencies to avoid) or its state (best channels, listen offload, a disabled
// interface), FLUSH, and the probe-request reports of a connected P2P client. The radio
// is a scripted P2P-capable back end ("p2pradio") that can also run a group owner.
#include "wireless/core/config.h"
#include "wireless/core/ctrl_iface.h"
#include "wireless/core/eloop.h"
#include "wireless/core/radio_work.h"
#include "wireless/core/supplicant.h"
#include "wireless/core/text.h"
#include "wireless/core/wps_station.h"
#include "wireless/p2p/p2p_channel.h"
#include "wireless/p2p/p2p_glue_i.h"
#include "wireless/p2p/p2p_go.h"
#include "wireless/p2p/p2p_go_store.h"
#include "wireless/p2p/p2p_i.h"
#include "wireless/p2p/p2p_sd_services.h"

#include "driver_fake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace driver_fake;

// The radio's own MAC address. The P2P device address and the interface address in the STATUS
// replies both show it as 02:00:00:00:01:00.
const uint8_t Wlan0Addr[6] = {0x02, 0x00, 0x00, 0x00, 0x01, 0x00};

// State shared by the scripted driver callbacks and the tests. SetUp resets it at the start of
// each test, because it is a single global object.
struct P2pRadio {
    // Ordered log of driver requests, such as "scan", "roc", "probe-report-on" or "mlme 50". The
    // calls() helper and the tests count entries in it.
    std::vector<std::string> calls;
    // r_hw reads this list on every call. A change takes effect only when the supplicant fetches
    // the hardware data again, which happens when the P2P channel lists are rebuilt.
    std::vector<int> disabled; // channels the regulatory rules switched off (MHz)
} radio;

int r_get_capa(void *, wpa_driver_capa *capa) {
    *capa = wpa_driver_capa{};
    // Both P2P and AP capability are advertised, so the interface can run P2P discovery and also
    // host a group owner's AP.
    capa->flags = WPA_DRIVER_FLAGS_P2P_CAPABLE | WPA_DRIVER_FLAGS_AP;
    capa->max_scan_ssids = 4;
    capa->max_remain_on_chan = 1000;
    return 0;
}
const uint8_t *r_mac(void *) {
    return Wlan0Addr;
}
hw_mode_info *r_hw(void *, uint16_t *num, uint16_t *) {
    // Builds two modes, 2.4 GHz (G) and 5 GHz (A), with calloc/malloc on every call, and hands the
    // buffers to the caller.
    auto *modes = static_cast<hw_mode_info *>(calloc(2, sizeof(hw_mode_info)));
    const std::vector<int> g = {2412, 2417, 2422, 2427, 2432, 2437, 2442, 2447, 2452, 2457, 2462};
    const std::vector<int> a = {5180, 5200, 5220, 5240};
    modes[0].mode = HW_MODE_IEEE80211G;
    modes[1].mode = HW_MODE_IEEE80211A;
    for (int m = 0; m < 2; m++) {
        const std::vector<int> &freqs = m == 0 ? g : a;
        modes[m].num_channels = static_cast<int>(freqs.size());
        modes[m].channels = static_cast<hw_channel_info *>(calloc(freqs.size(), sizeof(hw_channel_info)));
        // The OFDM rates, which a group owner needs.
        const int rates[] = {60, 90, 120, 180, 240, 360, 480, 540};
        modes[m].num_rates = 8;
        modes[m].rates = static_cast<int *>(malloc(sizeof(rates)));
        memcpy(modes[m].rates, rates, sizeof(rates));
        for (size_t i = 0; i < freqs.size(); i++) {
            hw_channel_info &c = modes[m].channels[i];
            c.freq = freqs[i];
            // Channel numbers are derived from frequency: 2437 gives (2437-2407)/5 = 6, and 5200
            // gives (5200-5000)/5 = 40.
            c.chan = static_cast<short>(m == 0 ? (freqs[i] - 2407) / 5 : (freqs[i] - 5000) / 5);
            c.max_tx_power = 20;
            // A frequency listed in radio.disabled gets the disabled flag. 5200 therefore drops
            // out of the P2P lists after a regulatory rebuild.
            if (std::find(radio.disabled.begin(), radio.disabled.end(), freqs[i]) != radio.disabled.end())
                c.flag |= 0x1; // disabled
        }
    }
    *num = 2;
    return modes;
}
int r_scan(void *, wpa_driver_scan_params *) {
    radio.calls.push_back("scan");
    return 0;
}
wpa_scan_results *r_results(void *) {
    // Scans always come back empty, so nothing is ever found by scanning. This is why start_group
    // may need finish_scan.
    return scan_results({});
}
int r_probe_req_report(void *, int report) {
    // Logs each on/off request separately, so tests can tell a repeated "on" from a single one and
    // count the "off" requests.
    radio.calls.push_back(report ? "probe-report-on" : "probe-report-off");
    return 0;
}
int r_roc(void *, unsigned int, unsigned int) {
    radio.calls.push_back("roc");
    return 0;
}
int r_cancel_roc(void *) {
    radio.calls.push_back("cancel-roc");
    return 0;
}
int r_associate(void *, wpa_driver_associate_params *p) {
    // Logs the association mode, which separates AP-mode starts from station connects in the log.
    radio.calls.push_back("associate mode=" + std::to_string(p->mode));
    return 0;
}
int r_ok(void *) {
    return 0;
}
int r_set_freq(void *, wpa_freq_params *) {
    return 0;
}
int r_txq(void *, int, int, int, int, int) {
    return 0;
}
int r_sta_set_flags(void *, const uint8_t *, unsigned int, unsigned int, unsigned int) {
    return 0;
}
int r_sta_disassoc(void *, const uint8_t *, const uint8_t *, int) {
    return 0;
}
int r_sta_remove(void *, const uint8_t *) {
    return 0;
}
// Management frames the AP sends: "mlme" and the frame control's first byte in hex.
int r_send_mlme(void *, const uint8_t *data, size_t len, int, unsigned int, const uint16_t *, size_t) {
    char fc[8];
    snprintf(fc, sizeof(fc), "%02x", len > 0 ? data[0] : 0);
    radio.calls.push_back(std::string("mlme ") + fc);
    return 0;
}

// The operations table is built once at static initialisation. It starts from driver_fake's ops()
// and overrides only the callbacks this radio scripts.
const wpa_driver_ops p2pradio = [] {
    wpa_driver_ops o = ops("p2pradio", "P2P-capable scripted radio");
    o.get_capa = r_get_capa;
    o.get_mac_addr = r_mac;
    o.get_radio_name = radio_name;
    o.get_hw_feature_data = r_hw;
    o.scan = r_scan;
    o.get_scan_results = r_results;
    o.probe_req_report = r_probe_req_report;
    o.remain_on_channel = r_roc;
    o.cancel_remain_on_channel = r_cancel_roc;
    o.associate = r_associate;
    o.set_freq = r_set_freq;
    o.set_tx_queue_params = r_txq;
    o.commit = r_ok;
    o.deinit_ap = r_ok;
    o.sta_set_flags = r_sta_set_flags;
    o.sta_disassoc = r_sta_disassoc;
    o.sta_remove = r_sta_remove;
    o.send_mlme = r_send_mlme;
    return o;
}();
// A null-terminated list that is handed to start().
const wpa_driver_ops *const drivers[] = {&p2pradio, nullptr};

// Runs a command through the global control interface. The text is copied into a mutable string
// first, because the processor takes a char pointer. A null reply becomes "FAIL\n", and a non-null
// reply is freed after it is copied.
std::string global_command(wpa_global *global, const char *text) {
    std::string cmd = text;
    size_t len = 0;
    char *reply = wpa_ctrl_iface_global_process(global, cmd.data(), &len);
    if (reply == nullptr) return "FAIL\n";
    std::string out(reply, len);
    free(reply);
    return out;
}

struct P2pCore : Supplicant {
    std::string passphrase_file;

    void SetUp() override {
        // Clears the log and any disabled channels left over from the previous test.
        radio = P2pRadio{};
        // mkdtemp rewrites the template in place. The group owner passphrase file lives inside
        // this directory, and TearDown removes both.
        char dir[] = "/tmp/qmr-p2pcore-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        passphrase_file = std::string(dir) + "/go_passphrase";
        // Points the passphrase file at the temporary path before start(), and TearDown resets it
        // to the empty path.
        supp_p2p_set_go_passphrase_file(passphrase_file);
        ASSERT_NO_FATAL_FAILURE(start(drivers));
        iface = add_iface("wlan0", "p2pradio");
        ASSERT_NE(iface, nullptr);
        ASSERT_NE(global->p2p, nullptr);
        // Lets the startup work finish, then drops its events and driver calls, so that each test
        // sees only what it causes itself.
        run(0);
        events.clear();
        radio.calls.clear();
    }
    void TearDown() override {
        // The base TearDown runs first. After it, the file is unlinked and the directory, found by
        // cutting the path at its last '/', is removed.
        Supplicant::TearDown();
        unlink(passphrase_file.c_str());
        rmdir(passphrase_file.substr(0, passphrase_file.rfind('/')).c_str());
        supp_p2p_set_go_passphrase_file("");
    }
    p2p_module *p2p() const { return static_cast<p2p_module *>(global->p2p); }
    // Asks P2P's current channel lists, not the driver, whether the frequency is usable. It
    // therefore sees changes only after a rebuild.
    bool p2p_freq(int freq) const { return p2p_supported_freq(p2p(), static_cast<unsigned int>(freq)) != 0; }
    size_t calls(const std::string &what) const {
        return static_cast<size_t>(std::count(radio.calls.begin(), radio.calls.end(), what));
    }
    // A group owner on w: its AP runs once the start is through.
    void start_group(wpa_iface *w) {
        // 2437 is channel 6, which the G mode of r_hw offers.
        ASSERT_EQ(cmd("P2P_GROUP_ADD freq=2437", w), "OK\n");
        run(0);
        // If the AP did not come up after the first run, the pending scan is finished by hand.
        // Such a scan would otherwise never report, because r_results is empty.
        if (w->ap_iface == nullptr) finish_scan(w);
        run(0);
        ASSERT_NE(w->ap_iface, nullptr)
            << ::testing::PrintToString(events) << ::testing::PrintToString(radio.calls);
    }
    // Disallowed frequencies set behind P2P's back: only a rebuild of its lists sees them.
    void disallow_quietly(const char *ranges) {
        // Frees and resets the old range list before parsing the new one. The parsed ranges only
        // reach P2P when some event rebuilds its channel lists.
        free(global->p2p_disallow_freq.range);
        global->p2p_disallow_freq = freq_range_list{};
        ASSERT_EQ(freq_range_list_parse(&global->p2p_disallow_freq, ranges), 0);
    }
};

// ------------------------------------------------------------------ status replies

TEST_F(P2pCore, StatusRepliesTellTheP2pDeviceAddressAndState) {
    // The per-interface STATUS reply carries p2p_device_address immediately before address.
    const std::string status = cmd("STATUS");
    EXPECT_NE(status.find("\np2p_device_address=02:00:00:00:01:00\naddress=02:00:00:00:01:00\n"),
              std::string::npos)
        << status;
    // The global STATUS reply starts with the P2P device address and state, followed by each
    // interface's name and address.
    EXPECT_EQ(
        global_command(global, "STATUS"),
        "p2p_device_address=02:00:00:00:01:00\np2p_state=IDLE\nifname=wlan0\naddress=02:00:00:00:01:00\n");
    ASSERT_EQ(cmd("P2P_FIND"), "OK\n");
    run(0);
    // The offset of 37 is the length of the first line: "p2p_device_address=" is 19 characters,
    // plus 17 for the MAC, plus a newline.
    EXPECT_EQ(global_command(global, "STATUS").find("p2p_state=SEARCH\nifname=wlan0\n"), 37u);
    ASSERT_EQ(cmd("P2P_SET disabled 1"), "OK\n");
    // With P2P disabled, both the device address line and the offset of 37 disappear.
    EXPECT_EQ(global_command(global, "STATUS"),
              "p2p_state=DISABLED\nifname=wlan0\naddress=02:00:00:00:01:00\n");
}

// ------------------------------------------------------------------ channel lists

TEST_F(P2pCore, RegulatoryNewsAndChannelSwitchesRebuildTheP2pChannelLists) {
    ASSERT_TRUE(p2p_freq(5200));
    radio.disabled = {5200};
    wpa_event_data reg{};
    // The initiator value 2 and type value 2 appear in the event as init=DRIVER and type=WORLD.
    reg.channel_list_changed.initiator = 2;
    reg.channel_list_changed.type = 2;
    supplicant_event(iface, EVENT_CHANNEL_LIST_CHANGED, &reg);
    EXPECT_EQ(matching("<3>CTRL-EVENT-REGDOM-CHANGE init=DRIVER type=WORLD").size(), 1u);
    // The event rebuilt the lists from a fresh r_hw call, which now flags 5200 as disabled.
    EXPECT_FALSE(p2p_freq(5200));
    EXPECT_TRUE(p2p_freq(5180));

    // A channel switch of the interface's own network.
    const std::string id = cmd("ADD_NETWORK").substr(0, 1);
    // Makes the switched network the interface's own, which is the case this part of the test
    // exercises.
    iface->current_ssid = wpa_config_get_network(iface->conf, std::stoi(id));
    ASSERT_NO_FATAL_FAILURE(disallow_quietly("5180"));
    // The quiet disallow of 5180 has not reached P2P yet.
    ASSERT_TRUE(p2p_freq(5180));
    wpa_event_data cs{};
    cs.ch_switch.freq = 2437;
    // A width value of 1 is reported as "ch_width=20 MHz".
    cs.ch_switch.ch_width = 1;
    supplicant_event(iface, EVENT_CH_SWITCH, &cs);
    EXPECT_EQ(
        matching(
            "<3>CTRL-EVENT-CHANNEL-SWITCH freq=2437 ht_enabled=0 ch_offset=0 ch_width=20 MHz cf1=0 cf2=0")
            .size(),
        1u);
    // The channel switch rebuilt the lists, which picked up the disallowed 5180.
    EXPECT_FALSE(p2p_freq(5180));
    // Cleared again before TearDown.
    iface->current_ssid = nullptr;
}

TEST_F(P2pCore, FrequenciesToAvoidAreReportedAndLeaveTheP2pChannelLists) {
    // An empty vector is passed as a null range with num 0.
    auto avoid = [&](std::vector<freq_range> ranges) {
        wpa_event_data ev{};
        ev.avoid_freqs.range = ranges.empty() ? nullptr : ranges.data();
        ev.avoid_freqs.num = static_cast<unsigned int>(ranges.size());
        supplicant_event(iface, EVENT_AVOID_FREQUENCIES, &ev);
    };
    avoid({{2412, 2412}, {5220, 5240}});
    // A single-frequency range such as 2412-2412 is printed as "2412".
    EXPECT_EQ(matching("<3>CTRL-EVENT-AVOID-FREQ ranges=2412,5220-5240").size(), 1u);
    EXPECT_FALSE(p2p_freq(2412));
    EXPECT_FALSE(p2p_freq(5240));
    EXPECT_TRUE(p2p_freq(2437));
    // The same list again changes nothing, so the lists are not rebuilt.
    ASSERT_NO_FATAL_FAILURE(disallow_quietly("2437"));
    avoid({{2412, 2412}, {5220, 5240}});
    // The event is reported a second time, yet 2437 stays usable. The identical list therefore
    // skipped the rebuild that would have applied the quiet disallow.
    EXPECT_EQ(matching("<3>CTRL-EVENT-AVOID-FREQ ranges=2412,5220-5240").size(), 2u);
    EXPECT_TRUE(p2p_freq(2437));
    // An empty list gives the channels back.
    avoid({});
    EXPECT_EQ(matching("<3>CTRL-EVENT-AVOID-FREQ ranges=").size(), 3u);
    // matching keeps events in order, so back() is the newest report, which carries no ranges.
    EXPECT_EQ(matching("<3>CTRL-EVENT-AVOID-FREQ ranges=").back(), "<3>CTRL-EVENT-AVOID-FREQ ranges=");
    EXPECT_TRUE(p2p_freq(2412));
    EXPECT_TRUE(p2p_freq(5240));
    // This rebuild restores 2412 and 5240 but now applies the quiet disallow, so 2437 is gone.
    EXPECT_FALSE(p2p_freq(2437));
}

// ------------------------------------------------------------------ other events

TEST_F(P2pCore, BestChannelsAreKeptAndGivenToP2p) {
    wpa_event_data ev{};
    ev.best_chan.freq_24 = 2437;
    ev.best_chan.freq_5 = 5180;
    ev.best_chan.freq_overall = 5180;
    supplicant_event(iface, EVENT_BEST_CHANNEL, &ev);
    // The driver's values are stored in the fixed order 2.4 GHz, 5 GHz, overall, and are copied
    // unchanged into the P2P module.
    EXPECT_EQ(iface->best_freqs[0], 2437);
    EXPECT_EQ(iface->best_freqs[1], 5180);
    EXPECT_EQ(iface->best_freqs[2], 5180);
    EXPECT_EQ(p2p()->best_freq_24, 2437);
    EXPECT_EQ(p2p()->best_freq_5, 5180);
    EXPECT_EQ(p2p()->best_freq_overall, 5180);
}

TEST_F(P2pCore, TheEndOfAListenOffloadIsReported) {
    supp_p2p_disc *d = supp_p2p_disc_of(iface, true);
    ASSERT_NE(d, nullptr);
    // Set by hand so that the stop event finds a running listen offload to end. The check at 307
    // shows the event clears it.
    d->lo_started = 1;
    wpa_event_data ev{};
    ev.p2p_lo_stop.reason_code = 2;
    supplicant_event(iface, EVENT_P2P_LO_STOP, &ev);
    EXPECT_EQ(matching("<3>P2P-LISTEN-OFFLOAD-STOPPED P2P-LISTEN-OFFLOAD-STOP-REASON reason=2").size(), 1u);
    EXPECT_EQ(d->lo_started, 0);
}

TEST_F(P2pCore, ADisabledInterfaceStopsTheP2pSearchThatScansThroughIt) {
    ASSERT_EQ(cmd("P2P_FIND"), "OK\n");
    run(0);
    // P2P_FIND led to exactly one driver scan.
    ASSERT_EQ(calls("scan"), 1u);
    ASSERT_EQ(p2p_module_state(p2p()), P2P_SEARCH);
    supplicant_event(iface, EVENT_INTERFACE_DISABLED, nullptr);
    EXPECT_EQ(p2p_module_state(p2p()), P2P_IDLE);
    EXPECT_EQ(matching("<3>P2P-FIND-STOPPED").size(), 1u);
    // No queued P2P scan work is left behind.
    EXPECT_EQ(radio_work_pending(iface, "p2p-scan"), nullptr);
    EXPECT_EQ(iface->wpa_state, WPA_INTERFACE_DISABLED);
}

TEST_F(P2pCore, ADisabledGroupOwnerInterfaceEndsItsGroup) {
    ASSERT_NO_FATAL_FAILURE(start_group(iface));
    events.clear();
    supplicant_event(iface, EVENT_INTERFACE_DISABLED, nullptr);
    run(0);
    // Disabling the interface removes the group with reason REQUESTED.
    EXPECT_EQ(matching("<3>P2P-GROUP-REMOVED wlan0 GO reason=REQUESTED").size(), 1u);
    EXPECT_EQ(iface->ap_iface, nullptr);
    EXPECT_EQ(iface->current_ssid, nullptr);
    EXPECT_EQ(iface->wpa_state, WPA_INTERFACE_DISABLED);
    // Enabled again it does not find a group it no longer has.
    supplicant_event(iface, EVENT_INTERFACE_ENABLED, nullptr);
    // When the interface is enabled again, it goes to DISCONNECTED rather than back into a group.
    EXPECT_EQ(iface->wpa_state, WPA_DISCONNECTED);
}

// ------------------------------------------------------------------ group removal

TEST_F(P2pCore, DisconnectingTheGroupRemovesItAsRequested) {
    // A null interface and an interface without a group both give -1. After the group is removed,
    // the call gives -1 again at 348.
    EXPECT_EQ(supp_p2p_disconnect_group(nullptr), -1);
    EXPECT_EQ(supp_p2p_disconnect_group(iface), -1); // no group yet
    ASSERT_NO_FATAL_FAILURE(start_group(iface));
    events.clear();
    EXPECT_EQ(supp_p2p_disconnect_group(iface), 0);
    run(0);
    EXPECT_EQ(matching("<3>P2P-GROUP-REMOVED wlan0 GO reason=REQUESTED"),
              std::vector<std::string>{"<3>P2P-GROUP-REMOVED wlan0 GO reason=REQUESTED"});
    EXPECT_EQ(iface->ap_iface, nullptr);
    EXPECT_EQ(supp_p2p_disconnect_group(iface), -1);
}

TEST_F(P2pCore, TerminatingRemovesTheGroupsBeforeTheLoopEnds) {
    ASSERT_NO_FATAL_FAILURE(start_group(iface));
    events.clear();
    supplicant_request_terminate(global);
    // Removed at once, while the interface and its event loop are still there.
    EXPECT_TRUE(eloop_terminated());
    EXPECT_EQ(matching("<3>P2P-GROUP-REMOVED wlan0 GO reason=REQUESTED").size(), 1u);
    EXPECT_EQ(iface->ap_iface, nullptr);
    EXPECT_EQ(iface->current_ssid, nullptr);
    // No terminating event has been emitted at this point.
    EXPECT_TRUE(matching("<3>CTRL-EVENT-TERMINATING").empty());
}

// ------------------------------------------------------------------ FLUSH

TEST_F(P2pCore, FlushEndsTheGroupsAndResetsP2p) {
    ASSERT_NO_FATAL_FAILURE(start_group(iface));
    // Registers a UPnP service so FLUSH has a service list to clear.
    ASSERT_EQ(cmd("P2P_SERVICE_ADD upnp 10 uuid:5566d33e-9774-09ab-4822-333456785632::urn:schemas-upnp-org:"
                  "service:ContentDirectory:2"),
              "OK\n");
    ASSERT_NE(global->p2p_services, nullptr);
    ASSERT_NE(global->p2p_services->upnp, nullptr);
    ASSERT_EQ(cmd("P2P_SET per_sta_psk 1"), "OK\n");
    ASSERT_EQ(cmd("P2P_SET disable_ip_addr_req 1"), "OK\n");
    // P2P is disabled before FLUSH so the test can show FLUSH enabling it again.
    ASSERT_EQ(cmd("P2P_SET disabled 1"), "OK\n");
    events.clear();
    EXPECT_EQ(cmd("FLUSH"), "OK\n");
    run(0);
    EXPECT_EQ(matching("<3>P2P-GROUP-REMOVED wlan0 GO reason=REQUESTED").size(), 1u);
    EXPECT_EQ(iface->ap_iface, nullptr);
    EXPECT_TRUE(global->p2p_services == nullptr || global->p2p_services->upnp == nullptr);
    EXPECT_EQ(global->p2p_per_sta_psk, 0);
    EXPECT_EQ(iface->p2p_disable_ip_addr_req, 0);
    EXPECT_EQ(iface->conf->p2p_disabled, 0);
    // The offset of 37 shows that the device address line has returned, meaning P2P is enabled and
    // idle.
    EXPECT_EQ(global_command(global, "STATUS").find("p2p_state=IDLE\n"), 37u);
    // P2P works again.
    EXPECT_EQ(cmd("P2P_FIND"), "OK\n");
}

TEST_F(P2pCore, FlushCancelsARunningWpsRun) {
    ASSERT_EQ(cmd("WPS_PBC"), "OK\n");
    EXPECT_EQ(cmd("FLUSH"), "OK\n");
    // Runs past the WPS timeout: FLUSH left no run that could time out.
    run(supp_wps_run_timeout() + 2);
    EXPECT_TRUE(matching("<3>WPS-TIMEOUT").empty());
    // The network that WPS_PBC added is gone from the configuration.
    EXPECT_EQ(iface->conf->ssid, nullptr);
}

// ------------------------------------------------------------------ probe requests

TEST_F(P2pCore, AConnectedP2pClientAsksForProbeRequestsWhenConfigured) {
    const std::string id = cmd("ADD_NETWORK").substr(0, 1);
    wpa_network *group = wpa_config_get_network(iface->conf, std::stoi(id));
    group->p2p_group = 1;
    iface->current_ssid = group;
    // Without the setting nothing is asked.
    supplicant_set_state(iface, WPA_COMPLETED);
    // Goes through a whole connect and disconnect with p2p_cli_probe unset. No driver request
    // results.
    supplicant_set_state(iface, WPA_DISCONNECTED);
    EXPECT_TRUE(radio.calls.empty());
    ASSERT_EQ(cmd("SET p2p_cli_probe 1"), "OK\n");
    // Set again because the disconnect above may have cleared it.
    iface->current_ssid = group;
    supplicant_set_state(iface, WPA_COMPLETED);
    supplicant_set_state(iface, WPA_COMPLETED); // a rekey: asked once only
    EXPECT_EQ(radio.calls, std::vector<std::string>{"probe-report-on"});
    // Leaving the group ends them, also when the connection was cleared first.
    iface->current_ssid = nullptr;
    supplicant_set_state(iface, WPA_DISCONNECTED);
    // The "off" request is sent even though current_ssid was already null when the state changed.
    EXPECT_EQ(radio.calls, (std::vector<std::string>{"probe-report-on", "probe-report-off"}));

    // A listen that ends keeps the reports of the client; the client's end keeps those of
    // a listen.
    iface->current_ssid = group;
    supplicant_set_state(iface, WPA_COMPLETED);
    ASSERT_EQ(cmd("P2P_LISTEN 5"), "OK\n");
    run(0);
    // The listen used exactly one remain-on-channel request.
    ASSERT_EQ(calls("roc"), 1u);
    ASSERT_EQ(cmd("P2P_STOP_FIND"), "OK\n");
    run(0);
    // The count is still the single "off" from before, so stopping the listen sent none.
    EXPECT_EQ(calls("probe-report-off"), 1u);
    supplicant_set_state(iface, WPA_DISCONNECTED);
    // Only the client's disconnect adds the second "off".
    EXPECT_EQ(calls("probe-report-off"), 2u);
    iface->current_ssid = nullptr;
}

// The elements of a probe request from a P2P device: the P2P wildcard SSID, OFDM rates,
// and a P2P element with Capability and Device Info (push button, a printer named name).
std::vector<uint8_t> p2p_probe_elements(const uint8_t *addr, const std::string &name) {
    // The Device Info body is the device address, 14 fixed bytes, one length byte and the name.
    // For "printer" that is 6 + 14 + 1 + 7 = 28 bytes.
    std::vector<uint8_t> info(addr, addr + 6);
    const uint8_t rest[] = {0x00, 0x80, 0x00, 0x03, 0x00, 0x50, 0xf2,
                            0x04, 0x00, 0x01, 0x00, 0x10, 0x11, 0x00};
    info.insert(info.end(), rest, rest + sizeof(rest));
    // The name length is stored in one byte, so names must stay under 256 characters.
    info.push_back(static_cast<uint8_t>(name.size()));
    info.insert(info.end(), name.begin(), name.end());
    // The attribute length is taken from info.size() as a single byte.
    std::vector<uint8_t> attrs = {2, 2, 0, 0x25, 0x00, 13, static_cast<uint8_t>(info.size()), 0};
    attrs.insert(attrs.end(), info.begin(), info.end());
    std::vector<uint8_t> p2p_ie = {0x50, 0x6f, 0x9a, 0x09};
    p2p_ie.insert(p2p_ie.end(), attrs.begin(), attrs.end());
    return cat(
        {ie(0, {'D', 'I', 'R', 'E', 'C', 'T', '-'}), ie(1, {0x0c, 0x12, 0x18, 0x24}), ie(221, p2p_ie)});
}

// The elements of a WPS enrollee's probe request for any SSID: version, request type,
// config methods, UUID-E, primary device type, password id (push button), device name.
std::vector<uint8_t> wps_probe_elements() {
    std::vector<uint8_t> wps = {0x00, 0x50, 0xf2, 0x04, 0x10, 0x4a, 0x00, 0x01, 0x10, 0x10, 0x3a, 0x00,
                                0x01, 0x00, 0x10, 0x08, 0x00, 0x02, 0x00, 0x80, 0x10, 0x47, 0x00, 0x10};
    // Fills the 16-byte UUID-E with the distinct bytes 0xa0 to 0xaf.
    for (int i = 0; i < 16; i++)
        wps.push_back(static_cast<uint8_t>(0xa0 + i));
    const uint8_t rest[] = {0x10, 0x54, 0x00, 0x08, 0x00, 0x03, 0x00, 0x50, 0xf2, 0x04, 0x00, 0x01,
                            0x10, 0x12, 0x00, 0x02, 0x00, 0x04, 0x10, 0x11, 0x00, 0x02, 'p',  'r'};
    wps.insert(wps.end(), rest, rest + sizeof(rest));
    // The empty SSID element makes this a probe for any SSID.
    return cat({ie(0, {}), ie(1, {0x0c, 0x12, 0x18, 0x24}), ie(221, wps)});
}

void report_probe(wpa_iface *w, const uint8_t *sa, const std::vector<uint8_t> &elems) {
    wpa_event_data ev{};
    ev.rx_probe_req.sa = sa;
    // Points into elems, which must outlive the synchronous event call.
    ev.rx_probe_req.ie = elems.data();
    ev.rx_probe_req.ie_len = elems.size();
    // A fixed signal strength of -40 is reported for every probe.
    ev.rx_probe_req.ssi_signal = -40;
    supplicant_event(w, EVENT_RX_PROBE_REQ, &ev);
}

// A probe request frame to everybody from sa, as the driver hands it over.
void receive_probe(wpa_iface *w, const uint8_t *sa, const std::vector<uint8_t> &elems) {
    // Builds a 24-byte management header. It has 4 leading bytes, a broadcast destination, sa, six
    // 0xff bytes and 2 zero bytes, and the elements follow it.
    std::vector<uint8_t> frame = {0x40, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    frame.insert(frame.end(), sa, sa + 6);
    frame.insert(frame.end(), 6, 0xff);
    frame.push_back(0);
    frame.push_back(0);
    frame.insert(frame.end(), elems.begin(), elems.end());
    wpa_event_data ev{};
    ev.rx_mgmt.frame = frame.data();
    ev.rx_mgmt.frame_len = frame.size();
    // 2437 is the frequency start_group uses for the group.
    ev.rx_mgmt.freq = 2437;
    ev.rx_mgmt.ssi_signal = -40;
    supplicant_event(w, EVENT_RX_MGMT, &ev);
}

TEST_F(P2pCore, ReportedProbeRequestsGoToTheApWhileOneRunsElseToP2p) {
    const uint8_t printer[6] = {0x02, 0, 0, 0, 0xcc, 0x01};
    const uint8_t camera[6] = {0x02, 0, 0, 0, 0xcc, 0x02};
    const uint8_t enrollee[6] = {0x02, 0, 0, 0, 0xcc, 0x03};
    // No AP: P2P learns of the device; nobody takes the WPS enrollee's probe.
    report_probe(iface, printer, p2p_probe_elements(printer, "printer"));
    report_probe(iface, enrollee, wps_probe_elements());
    // Without an AP, the report reaches P2P's peer table.
    EXPECT_NE(cmd("P2P_PEER 02:00:00:00:cc:01").find("device_name=printer\n"), std::string::npos);
    EXPECT_TRUE(matching("<3>WPS-ENROLLEE-SEEN").empty());

    // With the group owner's AP running its handlers take the report: the registrar sees
    // the enrollee, and P2P, through the owner, the device.
    ASSERT_NO_FATAL_FAILURE(start_group(iface));
    events.clear();
    // The camera is unknown until its probe is reported.
    ASSERT_EQ(cmd("P2P_PEER 02:00:00:00:cc:02"), "FAIL\n");
    report_probe(iface, camera, p2p_probe_elements(camera, "camera"));
    report_probe(iface, enrollee, wps_probe_elements());
    EXPECT_NE(cmd("P2P_PEER 02:00:00:00:cc:02").find("device_name=camera\n"), std::string::npos);
    EXPECT_EQ(matching("<3>WPS-ENROLLEE-SEEN 02:00:00:00:cc:03 ").size(), 1u)
        << ::testing::PrintToString(events);

    // A report without a source is dropped.
    wpa_event_data bare{};
    // A zeroed event has no source address and a null event has no data. The test only requires
    // that both are handled without a crash.
    supplicant_event(iface, EVENT_RX_PROBE_REQ, &bare);
    supplicant_event(iface, EVENT_RX_PROBE_REQ, nullptr);
}

TEST_F(P2pCore, PeerTextsFromTheAirAreEscapedInThePeerReply) {
    // A device's name and WPS texts are anyone's to choose: a newline in its manufacturer
    // must not forge a line of the reply, nor a quote end a field.
    const uint8_t peer[6] = {0x02, 0, 0, 0, 0xcc, 0x05};
    // The name carries a single quote, a double quote and a trailing backslash, each of which must
    // come back escaped.
    std::vector<uint8_t> elems = p2p_probe_elements(peer, "pr'in\"ter\\");
    // The manufacturer text begins with a newline, so an unescaped reply would contain a line of
    // its own that starts "config_methods=0xffff".
    const std::string maker = "\nconfig_methods=0xffff";
    // A second vendor element. Its last byte is maker's length, so maker must stay under 256
    // characters.
    std::vector<uint8_t> wps = {0x00,
                                0x50,
                                0xf2,
                                0x04,
                                0x10,
                                0x4a,
                                0x00,
                                0x01,
                                0x10,
                                0x10,
                                0x21,
                                0x00,
                                static_cast<uint8_t>(maker.size())};
    wps.insert(wps.end(), maker.begin(), maker.end());
    elems = cat({elems, ie(221, wps)});
    report_probe(iface, peer, elems);
    const std::string reply = cmd("P2P_PEER 02:00:00:00:cc:05");
    EXPECT_NE(reply.find("\ndevice_name=pr\\'in\\\"ter\\\\\n"), std::string::npos) << reply;
    // The newline comes back as the four characters \x0a, which keeps the field on its line.
    EXPECT_NE(reply.find("\nmanufacturer=\\x0aconfig_methods=0xffff\n"), std::string::npos) << reply;
    // No line of the reply starts with the forged field.
    EXPECT_EQ(reply.find("\nconfig_methods=0xffff"), std::string::npos) << reply;
}

TEST_F(P2pCore, GroupOwnersProbeRequestsReachP2pAndItsAnswerSilencesTheAp) {
    ASSERT_NO_FATAL_FAILURE(start_group(iface));
    const uint8_t printer[6] = {0x02, 0, 0, 0, 0xcc, 0x01};
    const uint8_t camera[6] = {0x02, 0, 0, 0, 0xcc, 0x02};
    // P2P does not answer: the peer table learns of the device, the AP answers.
    radio.calls.clear();
    receive_probe(iface, printer, p2p_probe_elements(printer, "printer"));
    EXPECT_NE(cmd("P2P_PEER 02:00:00:00:cc:01").find("device_name=printer\n"), std::string::npos);
    // Exactly one probe response went out, from the AP.
    EXPECT_EQ(calls("mlme 50"), 1u) << ::testing::PrintToString(radio.calls);
    // P2P answers (its responses are offloaded to the driver): the AP stays silent.
    supp_p2p_disc *d = supp_p2p_disc_of(iface, true);
    ASSERT_NE(d, nullptr);
    // Marks a listen offload as running. With this mark the AP sends no response, and it is
    // cleared at 560 before the next step.
    d->lo_started = 1;
    radio.calls.clear();
    receive_probe(iface, camera, p2p_probe_elements(camera, "camera"));
    EXPECT_NE(cmd("P2P_PEER 02:00:00:00:cc:02").find("device_name=camera\n"), std::string::npos);
    EXPECT_EQ(calls("mlme 50"), 0u) << ::testing::PrintToString(radio.calls);
    d->lo_started = 0;
    // With P2P off the AP alone sees probe requests.
    ASSERT_EQ(cmd("P2P_SET disabled 1"), "OK\n");
    radio.calls.clear();
    const uint8_t phone[6] = {0x02, 0, 0, 0, 0xcc, 0x04};
    receive_probe(iface, phone, p2p_probe_elements(phone, "phone"));
    // With P2P disabled, the AP again answers the probe alone.
    EXPECT_EQ(calls("mlme 50"), 1u);
}

TEST_F(P2pCore, RemovingTheInterfaceEndsItsProbeRequestReports) {
    ASSERT_EQ(cmd("SET p2p_cli_probe 1"), "OK\n");
    const std::string id = cmd("ADD_NETWORK").substr(0, 1);
    wpa_network *group = wpa_config_get_network(iface->conf, std::stoi(id));
    group->p2p_group = 1;
    iface->current_ssid = group;
    supplicant_set_state(iface, WPA_COMPLETED);
    // The connected P2P client sent exactly one "on" request.
    ASSERT_EQ(calls("probe-report-on"), 1u);
    ASSERT_EQ(supplicant_remove_iface(global, iface, 0), 0);
    // Cleared because the interface has been removed.
    iface = nullptr;
    // Removing the interface sent exactly one "off" request.
    EXPECT_EQ(calls("probe-report-off"), 1u);
}

} // namespace
