// The supplicant runs an access point from a network block in mode 2: the control
// commands that add and select the block start AP operation in the back end
// ("apfake", which records the driver calls), the AP reports "AP-ENABLED " and the
// interface completes; removing the block ends AP operation with the disconnection line
// of the AP's own address. Driver-reported associations reach the AP's station table.
#include "wireless/ap/ap_iface.h"
#include "wireless/ap/ap_supplicant.h"
#include "wireless/ap/ap_wps.h"
#include "wireless/core/eloop.h"
#include "wireless/core/scan.h"
#include "wireless/core/supplicant.h"
#include "wireless/eap/eapol_supp_sm.h"

#include "driver_fake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace driver_fake;

const uint8_t radio_addr[6] = {0x02, 0x00, 0x00, 0x00, 0x0a, 0x01};

struct ApRadio {
    std::vector<std::string> calls;
    wpa_driver_associate_params assoc{};
    int assoc_result = 0;
    int deinit_ap = 0;
    std::vector<ScanEntry> results; // what every scan finds
} radio;

int f_get_capa(void *, wpa_driver_capa *capa) {
    *capa = wpa_driver_capa{};
    capa->flags = WPA_DRIVER_FLAGS_AP;
    capa->max_scan_ssids = 4;
    return 0;
}
const uint8_t *f_mac(void *) {
    return radio_addr;
}
int f_scan(void *, wpa_driver_scan_params *) {
    radio.calls.push_back("scan");
    return 0;
}
wpa_scan_results *f_results(void *) {
    return scan_results(radio.results);
}
int f_associate(void *, wpa_driver_associate_params *p) {
    radio.assoc = *p;
    radio.calls.push_back("associate mode=" + std::to_string(p->mode) +
                          " freq=" + std::to_string(p->freq.freq));
    return radio.assoc_result;
}
int f_set_freq(void *, wpa_freq_params *f) {
    radio.calls.push_back("set_freq " + std::to_string(f->freq));
    return 0;
}
int f_txq(void *, int q, int, int, int, int) {
    radio.calls.push_back("txq " + std::to_string(q));
    return 0;
}
int f_commit(void *) {
    radio.calls.push_back("commit");
    return 0;
}
int f_deinit_ap(void *) {
    radio.calls.push_back("deinit_ap");
    radio.deinit_ap++;
    return 0;
}
int f_sta_set_flags(void *, const uint8_t *, unsigned int total, unsigned int flags_or, unsigned int) {
    radio.calls.push_back("sta_flags " + std::to_string(total) + " " + std::to_string(flags_or));
    return 0;
}
int f_sta_disassoc(void *, const uint8_t *, const uint8_t *, int reason) {
    radio.calls.push_back("disassoc " + std::to_string(reason));
    return 0;
}
int f_sta_remove(void *, const uint8_t *) {
    radio.calls.push_back("sta_remove");
    return 0;
}
int f_supp_port(void *, int authorized) {
    radio.calls.push_back("supp_port " + std::to_string(authorized));
    return 0;
}

const wpa_driver_ops apfake = [] {
    wpa_driver_ops o = ops("apfake", "recording access point");
    o.get_capa = f_get_capa;
    o.get_mac_addr = f_mac;
    o.scan = f_scan;
    o.get_scan_results = f_results;
    o.associate = f_associate;
    o.set_freq = f_set_freq;
    o.set_tx_queue_params = f_txq;
    o.commit = f_commit;
    o.deinit_ap = f_deinit_ap;
    o.sta_set_flags = f_sta_set_flags;
    o.sta_disassoc = f_sta_disassoc;
    o.sta_remove = f_sta_remove;
    o.set_supp_port = f_supp_port;
    return o;
}();
const wpa_driver_ops *const drivers[] = {&apfake, nullptr};

struct ApSupplicant : Supplicant {
    void SetUp() override {
        radio = ApRadio{};
        ASSERT_NO_FATAL_FAILURE(start(drivers));
        iface = add_iface("wlan0", "apfake");
        ASSERT_NE(iface, nullptr);
        run(0);
        events.clear();
        radio.calls.clear();
    }
    // ADD_NETWORK and the block of an open AP; the network id.
    std::string add_open_ap() {
        std::string id = cmd("ADD_NETWORK");
        id.erase(id.find_last_not_of('\n') + 1);
        EXPECT_EQ(cmd("SET_NETWORK " + id + " ssid \"qmr-ap\""), "OK\n");
        EXPECT_EQ(cmd("SET_NETWORK " + id + " mode 2"), "OK\n");
        EXPECT_EQ(cmd("SET_NETWORK " + id + " key_mgmt NONE"), "OK\n");
        return id;
    }
    // ADD_NETWORK and an open station network for the SSID; the network id.
    std::string add_station(const std::string &ssid) {
        std::string id = cmd("ADD_NETWORK");
        id.erase(id.find_last_not_of('\n') + 1);
        EXPECT_EQ(cmd("SET_NETWORK " + id + " ssid \"" + ssid + "\""), "OK\n");
        EXPECT_EQ(cmd("SET_NETWORK " + id + " key_mgmt NONE"), "OK\n");
        return id;
    }
    // The selection reaches the AP once the scan it asked for ends.
    void settle() {
        run(0);
        if (iface->ap_iface == nullptr) finish_scan();
        run(0);
    }
    bool called(const std::string &c) const {
        return std::find(radio.calls.begin(), radio.calls.end(), c) != radio.calls.end();
    }
};

TEST_F(ApSupplicant, SelectedModeTwoNetworkStartsAnOpenAp) {
    const std::string id = add_open_ap();
    EXPECT_EQ(cmd("SELECT_NETWORK " + id), "OK\n");
    settle();
    ASSERT_NE(iface->ap_iface, nullptr);
    // Without a frequency the AP starts on 2462 MHz and the block keeps that value.
    EXPECT_TRUE(called("associate mode=2 freq=2462"));
    EXPECT_EQ(cmd("GET_NETWORK " + id + " frequency"), "2462");
    EXPECT_EQ(radio.assoc.key_mgmt_suite, static_cast<unsigned int>(WPA_KEY_MGMT_NONE));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(radio.assoc.ssid), radio.assoc.ssid_len), "qmr-ap");
    EXPECT_TRUE(called("set_freq 2462"));
    EXPECT_TRUE(called("commit"));
    EXPECT_EQ(matching("<3>AP-ENABLED ").size(), 1u);
    EXPECT_EQ(iface->ap_iface->state, AP_IFACE_ENABLED);
    EXPECT_EQ(iface->wpa_state, WPA_COMPLETED);
    EXPECT_EQ(memcmp(iface->bssid, radio_addr, 6), 0);
    EXPECT_EQ(iface->assoc_freq, 2462);
}

// The station side's port state reaches the driver only while no AP runs: with the AP up,
// the port belongs to the AP's stations.
TEST_F(ApSupplicant, StationPortStateReachesTheDriverOnlyWithoutAnAp) {
    eapol_supp_set_port_enabled(iface->eapol, true);
    eapol_supp_set_port_control(iface->eapol, EAPOL_ForceAuthorized);
    EXPECT_TRUE(called("supp_port 1"));
    eapol_supp_set_port_control(iface->eapol, EAPOL_ForceUnauthorized);
    EXPECT_TRUE(called("supp_port 0"));
    const std::string id = add_open_ap();
    EXPECT_EQ(cmd("SELECT_NETWORK " + id), "OK\n");
    settle();
    ASSERT_NE(iface->ap_iface, nullptr);
    radio.calls.clear();
    eapol_supp_set_port_enabled(iface->eapol, true);
    eapol_supp_set_port_control(iface->eapol, EAPOL_ForceAuthorized);
    eapol_supp_set_port_control(iface->eapol, EAPOL_ForceUnauthorized);
    EXPECT_FALSE(called("supp_port 1"));
    EXPECT_FALSE(called("supp_port 0"));
}

TEST_F(ApSupplicant, RemovingTheNetworkStopsTheAp) {
    const std::string id = add_open_ap();
    EXPECT_EQ(cmd("ENABLE_NETWORK " + id), "OK\n");
    settle();
    ASSERT_NE(iface->ap_iface, nullptr);
    events.clear();
    radio.calls.clear();
    EXPECT_EQ(cmd("REMOVE_NETWORK " + id), "OK\n");
    run(0);
    EXPECT_EQ(iface->ap_iface, nullptr);
    EXPECT_EQ(radio.deinit_ap, 1);
    EXPECT_EQ(matching("<3>AP-DISABLED ").size(), 1u);
    const auto lines =
        matching("<3>CTRL-EVENT-DISCONNECTED bssid=02:00:00:00:0a:01 reason=3 locally_generated=1");
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_EQ(iface->current_ssid, nullptr);
    EXPECT_NE(iface->wpa_state, WPA_COMPLETED);
}

TEST_F(ApSupplicant, DriverRefusalLeavesNoAp) {
    radio.assoc_result = -1;
    const std::string id = add_open_ap();
    EXPECT_EQ(cmd("SELECT_NETWORK " + id), "OK\n");
    settle();
    EXPECT_EQ(iface->ap_iface, nullptr);
    EXPECT_EQ(matching("<3>Failed to start AP functionality").size(), 1u);
    EXPECT_TRUE(matching("<3>AP-ENABLED ").empty());
    EXPECT_NE(iface->wpa_state, WPA_COMPLETED);
}

TEST_F(ApSupplicant, StopWithoutApEmitsNothing) {
    supp_ap_stop(iface);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(radio.deinit_ap, 0);
}

TEST_F(ApSupplicant, DriverReportedAssociationJoinsTheOpenBss) {
    const std::string id = add_open_ap();
    EXPECT_EQ(cmd("SELECT_NETWORK " + id), "OK\n");
    settle();
    ASSERT_NE(iface->ap_iface, nullptr);
    radio.calls.clear();
    const uint8_t sta[6] = {0x02, 0x5a, 0, 0, 0, 0x07};
    wpa_event_data ev{};
    ev.assoc_info.addr = sta;
    supplicant_event(iface, EVENT_ASSOC, &ev);
    ap_bss *bss = iface->ap_iface->bss[0];
    ap_station *s = ap_station_find(bss, sta);
    ASSERT_NE(s, nullptr);
    // Open BSS: authenticated, associated and authorised at once.
    EXPECT_EQ(s->flags & (AP_STA_AUTH | AP_STA_ASSOC | AP_STA_AUTHORIZED),
              static_cast<uint32_t>(AP_STA_AUTH | AP_STA_ASSOC | AP_STA_AUTHORIZED));
    EXPECT_EQ(bss->num_sta, 1);
    // The station leaves again.
    wpa_event_data dis{};
    dis.disassoc_info.addr = sta;
    supplicant_event(iface, EVENT_DISASSOC, &dis);
    EXPECT_EQ(ap_station_find(bss, sta), nullptr);
    EXPECT_EQ(bss->num_sta, 0);
    EXPECT_NE(iface->ap_iface, nullptr); // the AP itself keeps running
    EXPECT_EQ(iface->wpa_state, WPA_COMPLETED);
}

TEST_F(ApSupplicant, DriverReportedAssociationKeepsTheStationsOperatingClasses) {
    const std::string id = add_open_ap();
    EXPECT_EQ(cmd("SELECT_NETWORK " + id), "OK\n");
    settle();
    ASSERT_NE(iface->ap_iface, nullptr);
    const uint8_t sta[6] = {0x02, 0x5a, 0, 0, 0, 0x08};
    // Each request: SSID, rates, then its Supported Operating Classes element (59) if any.
    struct Case {
        const char *what;
        std::vector<uint8_t> classes; // element body, empty: no element
        std::vector<uint8_t> stored;  // length byte and body
    };
    const Case cases[] = {
        {"first association", {81, 81, 83, 84}, {4, 81, 81, 83, 84}},
        {"reassociation without the element keeps them", {}, {4, 81, 81, 83, 84}},
        {"a new element replaces them", {115, 115, 118}, {3, 115, 115, 118}},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> ies = {0, 2, 'a', 'p', 1, 4, 0x82, 0x84, 0x8b, 0x96};
        if (!c.classes.empty()) {
            ies.push_back(59);
            ies.push_back(static_cast<uint8_t>(c.classes.size()));
            ies.insert(ies.end(), c.classes.begin(), c.classes.end());
        }
        wpa_event_data ev{};
        ev.assoc_info.addr = sta;
        ev.assoc_info.req_ies = ies.data();
        ev.assoc_info.req_ies_len = ies.size();
        supplicant_event(iface, EVENT_ASSOC, &ev);
        ap_station *s = ap_station_find(iface->ap_iface->bss[0], sta);
        ASSERT_NE(s, nullptr) << c.what;
        ASSERT_NE(s->supp_op_classes, nullptr) << c.what;
        EXPECT_EQ(std::vector<uint8_t>(s->supp_op_classes, s->supp_op_classes + 1 + s->supp_op_classes[0]),
                  c.stored)
            << c.what;
    }
}

TEST_F(ApSupplicant, ConnectFailureCodesReportRejections) {
    const std::string id = add_open_ap();
    EXPECT_EQ(cmd("SELECT_NETWORK " + id), "OK\n");
    settle();
    ASSERT_NE(iface->ap_iface, nullptr);
    struct Case {
        int code;
        const char *line;
    } cases[] = {{0, "<3>AP-REJECTED-MAX-STA 02:5a:00:00:00:07"},
                 {1, "<3>AP-REJECTED-BLOCKED-STA 02:5a:00:00:00:07"},
                 {2, nullptr}};
    for (const Case &c : cases) {
        events.clear();
        wpa_event_data ev{};
        const uint8_t sta[6] = {0x02, 0x5a, 0, 0, 0, 0x07};
        memcpy(ev.connect_failed_reason.addr, sta, 6);
        ev.connect_failed_reason.code = c.code;
        supplicant_event(iface, EVENT_CONNECT_FAILED_REASON, &ev);
        if (c.line)
            EXPECT_EQ(matching(c.line).size(), 1u) << c.code;
        else
            EXPECT_TRUE(matching("<3>AP-REJECTED").empty());
    }
}

// STATUS of an interface that runs an AP shows the AP's suites, not the station's: WPA2
// and WPA-only blocks, and an open AP without security lines.
TEST_F(ApSupplicant, StatusShowsTheSuitesOfTheRunningAp) {
    struct Case {
        const char *what;
        std::vector<std::string> settings; // SET_NETWORK field and value
        const char *lines;                 // the security lines, null: none
    } cases[] = {
        {"WPA2-PSK",
         {"key_mgmt WPA-PSK", "proto RSN", "pairwise CCMP", "psk \"secret phrase\""},
         "pairwise_cipher=CCMP\ngroup_cipher=CCMP\nkey_mgmt=WPA2-PSK\n"},
        {"WPA-PSK with TKIP only",
         {"key_mgmt WPA-PSK", "proto WPA", "pairwise TKIP", "psk \"secret phrase\""},
         "pairwise_cipher=TKIP\ngroup_cipher=TKIP\nkey_mgmt=WPA-PSK\n"},
        {"open", {"key_mgmt NONE"}, nullptr},
    };
    for (const Case &c : cases) {
        const std::string id = add_open_ap();
        for (const std::string &f : c.settings)
            EXPECT_EQ(cmd("SET_NETWORK " + id + " " + f), "OK\n") << c.what << ": " << f;
        EXPECT_EQ(cmd("SELECT_NETWORK " + id), "OK\n");
        settle();
        ASSERT_NE(iface->ap_iface, nullptr) << c.what;
        const std::string status = cmd("STATUS");
        EXPECT_EQ(status.find("mode=AP\n"), status.find("ssid=qmr-ap\nid=" + id + "\n") + 16 + id.size())
            << c.what << "\n"
            << status;
        if (c.lines != nullptr)
            EXPECT_NE(status.find(std::string("mode=AP\n") + c.lines + "wpa_state=COMPLETED\n"),
                      std::string::npos)
                << c.what << "\n"
                << status;
        else
            EXPECT_EQ(status.find("pairwise_cipher="), std::string::npos) << c.what << "\n" << status;
        EXPECT_EQ(cmd("REMOVE_NETWORK " + id), "OK\n");
        run(0);
        ASSERT_EQ(iface->ap_iface, nullptr) << c.what;
    }
}

// A station that associated with a P2P element is listed with its P2P attributes; one
// without gets no P2P lines.
TEST_F(ApSupplicant, StationListingShowsTheP2pElementOfAClient) {
    const std::string id = add_open_ap();
    EXPECT_EQ(cmd("SELECT_NETWORK " + id), "OK\n");
    settle();
    ASSERT_NE(iface->ap_iface, nullptr);
    // Capability (device 0x25, group 0), Device Info: address, methods 0x0188, type
    // 1-0050F204-1, no secondary types, the name "laptop".
    const std::vector<uint8_t> p2p = {221,  0x27, 0x50, 0x6f, 0x9a, 0x09, 0x02, 0x02, 0x00, 0x25, 0x00,
                                      0x0d, 0x1b, 0x00, 0x02, 0x00, 0x00, 0x00, 0xcc, 0x01, 0x01, 0x88,
                                      0x00, 0x01, 0x00, 0x50, 0xf2, 0x04, 0x00, 0x01, 0x00, 0x10, 0x11,
                                      0x00, 0x06, 'l',  'a',  'p',  't',  'o',  'p'};
    const uint8_t client[6] = {0x02, 0x5a, 0, 0, 0, 0x01}, legacy[6] = {0x02, 0x5a, 0, 0, 0, 0x02};
    for (const uint8_t *sta : {client, legacy}) {
        std::vector<uint8_t> ies = {0, 6, 'q', 'm', 'r', '-', 'a', 'p', 1, 4, 0x82, 0x84, 0x8b, 0x96};
        if (sta == client) ies.insert(ies.end(), p2p.begin(), p2p.end());
        wpa_event_data ev{};
        ev.assoc_info.addr = sta;
        ev.assoc_info.req_ies = ies.data();
        ev.assoc_info.req_ies_len = ies.size();
        supplicant_event(iface, EVENT_ASSOC, &ev);
    }
    const std::string text = cmd("STA 02:5a:00:00:00:01");
    EXPECT_NE(
        text.find("\np2p_dev_capab=0x25\np2p_group_capab=0x0\np2p_primary_device_type=1-0050F204-1\n"
                  "p2p_device_name=laptop\np2p_device_addr=02:00:00:00:cc:01\np2p_config_methods=0x188\n"),
        std::string::npos)
        << text;
    const std::string other = cmd("STA 02:5a:00:00:00:02");
    EXPECT_EQ(other.rfind("02:5a:00:00:00:02\n", 0), 0u) << other;
    EXPECT_EQ(other.find("p2p_"), std::string::npos) << other;
}

// An interface that comes back while its AP runs is complete at once; without an AP it
// goes disconnected and scans.
TEST_F(ApSupplicant, AnEnabledInterfaceWithItsApRunningIsComplete) {
    const std::string id = add_open_ap();
    EXPECT_EQ(cmd("SELECT_NETWORK " + id), "OK\n");
    settle();
    ASSERT_NE(iface->ap_iface, nullptr);
    iface->wpa_state = WPA_INTERFACE_DISABLED;
    radio.calls.clear();
    supplicant_event(iface, EVENT_INTERFACE_ENABLED, nullptr);
    run(0);
    EXPECT_EQ(iface->wpa_state, WPA_COMPLETED);
    EXPECT_FALSE(called("scan"));
}

// The scan that a station network started is still running when the AP's network is
// selected, so the request comes back a second later; the results of that scan start the
// AP. The returning request was a station's and goes with the start: no scan follows
// beside the AP, and the radio is free for a SCAN at once.
TEST_F(ApSupplicant, AnApStartedFromScanResultsLeavesNoRepeatedScanRequest) {
    const std::string sta = add_station("absent");
    EXPECT_EQ(cmd("SELECT_NETWORK " + sta), "OK\n");
    run(0);
    ASSERT_TRUE(called("scan"));
    const std::string id = add_open_ap();
    EXPECT_EQ(cmd("SELECT_NETWORK " + id), "OK\n");
    run(0);
    EXPECT_TRUE(supplicant_scan_pending(iface));
    finish_scan();
    ASSERT_NE(iface->ap_iface, nullptr);
    radio.calls.clear();
    EXPECT_FALSE(supplicant_scan_pending(iface));
    run(5);
    EXPECT_FALSE(called("scan"));
    EXPECT_EQ(cmd("SCAN"), "OK\n");
    run(0);
    EXPECT_TRUE(called("scan"));
}

// A SCAN answered OK just before the AP starts is still carried out and reported: the
// caller waits for its results.
TEST_F(ApSupplicant, AScanAskedForBeforeTheApStartsIsStillReported) {
    ScanEntry other{};
    const uint8_t other_bssid[6] = {0x02, 0x00, 0x00, 0x00, 0x0b, 0x01};
    memcpy(other.bssid, other_bssid, 6);
    other.ies = ie(0, {'o', 't', 'h', 'e', 'r'});
    radio.results = {other};
    const std::string sta = add_station("absent");
    EXPECT_EQ(cmd("SELECT_NETWORK " + sta), "OK\n");
    run(0);
    finish_scan();
    const std::string id = add_open_ap();
    EXPECT_EQ(cmd("SCAN"), "OK\n");
    // The results are fresh, so the selection starts the AP at once, before the scan.
    EXPECT_EQ(cmd("SELECT_NETWORK " + id), "OK\n");
    ASSERT_NE(iface->ap_iface, nullptr);
    radio.calls.clear();
    events.clear();
    run(0);
    EXPECT_TRUE(called("scan"));
    finish_scan();
    EXPECT_EQ(matching("<3>CTRL-EVENT-SCAN-RESULTS ").size(), 1u);
    EXPECT_NE(iface->ap_iface, nullptr);
}

// Outside registrars that fail to prove the AP PIN (the AP, as enrollee, reports the
// failure): the third in a row forgets the AP PIN; a new AP PIN starts the count again.
TEST_F(ApSupplicant, ThirdFailedApPinProofForgetsTheApPin) {
    const std::string id = add_open_ap();
    EXPECT_EQ(cmd("SELECT_NETWORK " + id), "OK\n");
    settle();
    ASSERT_NE(iface->ap_iface, nullptr);
    ap_bss *bss = iface->ap_iface->bss[0];
    ASSERT_NE(bss->wps, nullptr); // an open AP runs WPS
    wps_event_data failed{};
    failed.pwd_auth_fail.enrollee = 1;
    wps_event_data own_registrar{};
    own_registrar.pwd_auth_fail.enrollee = 0;

    EXPECT_EQ(cmd("WPS_AP_PIN set 12345670 0"), "12345670");
    for (int i = 0; i < 2; i++)
        ap_wps_on_event(bss, WPS_EV_PWD_AUTH_FAIL, &failed);
    // An enrollee that failed our own registrar does not count.
    ap_wps_on_event(bss, WPS_EV_PWD_AUTH_FAIL, &own_registrar);
    EXPECT_EQ(cmd("WPS_AP_PIN get"), "12345670");
    ap_wps_on_event(bss, WPS_EV_PWD_AUTH_FAIL, &failed);
    EXPECT_EQ(cmd("WPS_AP_PIN get"), "FAIL\n");

    // A new AP PIN: two more failures keep it.
    EXPECT_EQ(cmd("WPS_AP_PIN set 87654325 0"), "87654325");
    for (int i = 0; i < 2; i++)
        ap_wps_on_event(bss, WPS_EV_PWD_AUTH_FAIL, &failed);
    EXPECT_EQ(cmd("WPS_AP_PIN get"), "87654325");
    ap_wps_on_event(bss, WPS_EV_PWD_AUTH_FAIL, &failed);
    EXPECT_EQ(cmd("WPS_AP_PIN get"), "FAIL\n");
}

} // namespace
