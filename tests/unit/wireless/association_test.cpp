// The association road on a scripted back end ("tassoc"): station management with its
// fall-back and timers, the association elements, suite choice, the early EAPOL frame,
// the connection's completion and TKIP countermeasures. Timeouts run without waiting;
// the connection clock is a fake one.
#include "wireless/ap/ap_supplicant.h"
#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/association.h"
#include "wireless/core/bss.h"
#include "wireless/core/config.h"
#include "wireless/core/connection_state.h"
#include "wireless/core/ctrl_iface.h"
#include "wireless/core/eapol_glue.h"
#include "wireless/core/eloop.h"
#include "wireless/core/l2_packet.h"
#include "wireless/core/network_enable.h"
#include "wireless/core/radio_work.h"
#include "wireless/core/scan.h"
#include "wireless/core/supplicant.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/core/wpabuf.h"
#include "wireless/eap/eap_methods.h"
#include "wireless/eap/eapol_supp_sm.h"
#include "wireless/eap/ms_funcs.h"
#include "wireless/rsn/pmksa_cache.h"
#include "wireless/rsn/wpa.h"

#include "driver_fake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace driver_fake;

// RSN: the group suite, the pairwise suites and the AKMs (00-0F-AC types).
Bytes rsn_ie(uint8_t group, std::initializer_list<uint8_t> pairwise, std::initializer_list<uint8_t> akms) {
    Bytes b{1, 0, 0x00, 0x0f, 0xac, group, static_cast<uint8_t>(pairwise.size()), 0};
    for (uint8_t p : pairwise)
        b.insert(b.end(), {0x00, 0x0f, 0xac, p});
    b.insert(b.end(), {static_cast<uint8_t>(akms.size()), 0});
    for (uint8_t a : akms)
        b.insert(b.end(), {0x00, 0x0f, 0xac, a});
    b.insert(b.end(), {0, 0});
    return ie(48, b);
}

// WPA (00-50-F2 types).
Bytes wpa_ie(uint8_t group, std::initializer_list<uint8_t> pairwise, std::initializer_list<uint8_t> akms) {
    Bytes b{0x00, 0x50, 0xf2, 1, 1, 0, 0x00, 0x50, 0xf2, group, static_cast<uint8_t>(pairwise.size()), 0};
    for (uint8_t p : pairwise)
        b.insert(b.end(), {0x00, 0x50, 0xf2, p});
    b.insert(b.end(), {static_cast<uint8_t>(akms.size()), 0});
    for (uint8_t a : akms)
        b.insert(b.end(), {0x00, 0x50, 0xf2, a});
    return ie(221, b);
}

const uint8_t AP1[6] = {0x02, 0, 0, 0, 0, 0x01};
const uint8_t AP2[6] = {0x02, 0, 0, 0, 0, 0x02};

struct Ap {
    uint8_t bssid[6];
    int freq;
    Bytes ies;
    uint16_t caps;
};

struct AuthCall {
    uint8_t bssid[6];
    int auth_alg;
};
struct AssocCall {
    uint8_t bssid[6];
    std::string ssid;
    Bytes ies;
    bool has_prev;
    uint8_t prev[6];
    int key_mgmt, pairwise, group;
    std::string passphrase; // handed to a driver that runs the 4-way handshake
    bool has_psk;
    int pbss;
    int req_key_mgmt_offload;
};

struct FakeDriver {
    uint64_t flags = WPA_DRIVER_FLAGS_SME;
    int auth_ret = 0, assoc_ret = 0;
    std::vector<AuthCall> auths;
    std::vector<AssocCall> assocs;
    std::vector<int> deauth_reasons;
    std::vector<int> countermeasures;
    std::vector<int> ports;
    std::vector<Ap> aps;
    uint8_t bssid[6] = {};
    std::string ssid; // what get_ssid reports
    int ssid_ret = 0;
    Bytes ext_capa;
    int bssid_ret = 0;              // what get_bssid returns
    std::map<int, Bytes> type_capa; // extended capabilities per interface type
    std::vector<std::string> calls; // keys set and associations, in order
    Bytes pmk;                      // the last PMK handed over
    int polls = 0;
    std::vector<bool> mac_addrs; // addresses set: true a random one, false the permanent one
} drv;

int d_capa(void *, wpa_driver_capa *capa) {
    *capa = {};
    capa->flags = drv.flags;
    capa->enc = WPA_DRIVER_CAPA_ENC_WEP40 | WPA_DRIVER_CAPA_ENC_WEP104 | WPA_DRIVER_CAPA_ENC_TKIP |
                WPA_DRIVER_CAPA_ENC_CCMP;
    capa->max_scan_ssids = 4;
    if (!drv.ext_capa.empty()) {
        capa->extended_capa = drv.ext_capa.data();
        capa->extended_capa_len = static_cast<unsigned int>(drv.ext_capa.size());
    }
    return 0;
}
int d_scan(void *, wpa_driver_scan_params *) {
    return 0;
}
wpa_scan_results *d_results(void *) {
    std::vector<ScanEntry> entries;
    for (const Ap &ap : drv.aps) {
        ScanEntry e;
        memcpy(e.bssid, ap.bssid, 6);
        e.freq = ap.freq;
        e.level = -40;
        e.noise = 0;
        e.caps = ap.caps;
        e.ies = ap.ies;
        entries.push_back(e);
    }
    return scan_results(entries);
}
int d_auth(void *, wpa_driver_auth_params *p) {
    AuthCall c{};
    memcpy(c.bssid, p->bssid, 6);
    c.auth_alg = p->auth_alg;
    drv.auths.push_back(c);
    return drv.auth_ret;
}
int d_assoc(void *, wpa_driver_associate_params *p) {
    AssocCall c{};
    if (p->bssid) memcpy(c.bssid, p->bssid, 6);
    if (p->ssid) c.ssid.assign(reinterpret_cast<const char *>(p->ssid), p->ssid_len);
    if (p->wpa_ie) c.ies.assign(p->wpa_ie, p->wpa_ie + p->wpa_ie_len);
    c.has_prev = p->prev_bssid != nullptr;
    if (p->prev_bssid) memcpy(c.prev, p->prev_bssid, 6);
    c.key_mgmt = static_cast<int>(p->key_mgmt_suite);
    c.pairwise = static_cast<int>(p->pairwise_suite);
    c.group = static_cast<int>(p->group_suite);
    if (p->passphrase) c.passphrase = p->passphrase;
    c.has_psk = p->psk != nullptr;
    c.pbss = p->pbss;
    c.req_key_mgmt_offload = p->req_key_mgmt_offload;
    drv.assocs.push_back(c);
    drv.calls.push_back("assoc");
    if (drv.assoc_ret == 0 && p->bssid) memcpy(drv.bssid, p->bssid, 6);
    return drv.assoc_ret;
}
int d_deauth(void *, const uint8_t *, int reason) {
    drv.deauth_reasons.push_back(reason);
    return 0;
}
int d_get_bssid(void *, uint8_t *bssid) {
    memcpy(bssid, drv.bssid, 6);
    return drv.bssid_ret;
}
int d_get_ssid(void *, uint8_t *ssid) {
    if (drv.ssid_ret < 0) return drv.ssid_ret;
    memcpy(ssid, drv.ssid.data(), drv.ssid.size());
    return static_cast<int>(drv.ssid.size());
}
int d_set_key(void *, const char *, wpa_alg alg, const uint8_t *, int idx, int, const uint8_t *, size_t,
              const uint8_t *key, size_t key_len) {
    if (alg != WPA_ALG_NONE) drv.calls.push_back("key " + std::to_string(alg) + "/" + std::to_string(idx));
    if (alg == WPA_ALG_PMK) drv.pmk.assign(key, key + key_len);
    return 0;
}
int d_countermeasures(void *, int enabled) {
    drv.countermeasures.push_back(enabled);
    return 0;
}
int d_ext_capab(void *, int type, const uint8_t **capa, const uint8_t **mask, unsigned int *len) {
    auto it = drv.type_capa.find(type);
    if (it == drv.type_capa.end()) return -1;
    *capa = it->second.data();
    *mask = nullptr;
    *len = static_cast<unsigned int>(it->second.size());
    return 0;
}
void d_poll(void *) {
    drv.polls++;
}
int d_set_mac_addr(void *, const uint8_t *addr) {
    drv.mac_addrs.push_back(addr != nullptr);
    return 0;
}
int d_port(void *, int authorized) {
    drv.ports.push_back(authorized);
    return 0;
}

const wpa_driver_ops tassoc = [] {
    wpa_driver_ops o = ops("tassoc", "scripted association");
    o.get_capa = d_capa;
    o.get_radio_name = radio_name;
    o.scan = d_scan;
    o.get_scan_results = d_results;
    o.authenticate = d_auth;
    o.associate = d_assoc;
    o.deauthenticate = d_deauth;
    o.get_bssid = d_get_bssid;
    o.get_ssid = d_get_ssid;
    o.set_key = d_set_key;
    o.set_countermeasures = d_countermeasures;
    o.set_supp_port = d_port;
    o.get_ext_capab = d_ext_capab;
    o.poll = d_poll;
    o.set_mac_addr = d_set_mac_addr;
    return o;
}();
const wpa_driver_ops *const drivers[] = {&tassoc, nullptr};

os_reltime fake_now{1000, 0};
int fake_clock(os_reltime *t) {
    *t = fake_now;
    return 0;
}
void advance_ms(int64_t ms) {
    fake_now.usec += ms * 1000;
    fake_now.sec += fake_now.usec / 1000000;
    fake_now.usec %= 1000000;
}

size_t count_prefix(const std::string &prefix) {
    return matching(prefix).size();
}

struct Assoc : Supplicant {
    void SetUp() override {
        drv = FakeDriver{};
        drv.aps.push_back({{0x02, 0, 0, 0, 0, 0x01}, 2412, ie(0, Bytes{'l', 'a', 'b'}), 0x0001});
        fake_now = {1000, 0};
        supplicant_conn_clock = fake_clock;
        ASSERT_NO_FATAL_FAILURE(start(drivers));
        iface = add_iface("wlan0", "tassoc");
        ASSERT_NE(iface, nullptr);
        run(0);
        events.clear();
    }
    void TearDown() override {
        Supplicant::TearDown();
        supplicant_conn_clock = os_get_reltime;
        supplicant_eapol_tx = l2_packet_send;
    }
    // Deauthenticates and forgets what the back end was asked so far.
    void leave_and_forget() {
        supplicant_deauthenticate(iface, 3);
        supplicant_cancel_scan(iface);
        run(0);
        drv.auths.clear();
        drv.mac_addrs.clear();
    }
    wpa_network *network(std::initializer_list<std::pair<const char *, const char *>> fields) {
        int id = std::stoi(cmd("ADD_NETWORK"));
        wpa_network *ssid = wpa_config_get_network(iface->conf, id);
        EXPECT_EQ(wpa_config_set_network_field(ssid, "ssid", "\"lab\"", 0), 0);
        for (auto &f : fields) {
            EXPECT_GE(wpa_config_set_network_field(ssid, f.first, f.second, 0), 0) << f.first;
            if (strcmp(f.first, "psk") == 0) wpa_config_update_psk(ssid);
        }
        ssid->disabled = 0;
        return ssid;
    }
    wpa_bss *bss(const uint8_t *bssid) {
        supplicant_update_scan_results(iface);
        return wpa_bss_get_bssid(iface, bssid);
    }
    void auth_reply(const uint8_t *peer, uint16_t alg, uint16_t status) {
        wpa_event_data d{};
        memcpy(d.auth.peer, peer, 6);
        d.auth.auth_type = alg;
        d.auth.auth_transaction = 2;
        d.auth.status_code = status;
        supplicant_event(iface, EVENT_AUTH, &d);
        run(0);
    }
    // Ends the connection and the networks of one case of a table: no reconnection scan
    // is left to hold up the next case's association.
    void leave_case() {
        supplicant_deauthenticate(iface, 3);
        supplicant_cancel_scan(iface);
        run(0);
        ASSERT_EQ(cmd("REMOVE_NETWORK all"), "OK\n");
    }
    // Authentication and association through station management, up to the association
    // event.
    void join(wpa_network *ssid, const uint8_t *bssid) {
        supplicant_associate(iface, bss(bssid), ssid);
        run(0);
        ASSERT_FALSE(drv.auths.empty());
        auth_reply(bssid, 0, 0);
        ASSERT_FALSE(drv.assocs.empty());
        supplicant_event(iface, EVENT_ASSOC, nullptr);
        run(0);
    }
};

// ------------------------------------------------------------------ station management

TEST_F(Assoc, OpenNetworkCompletesWithOneConnectedLineAndAnAuthorisedPort) {
    wpa_network *ssid = network({{"key_mgmt", "NONE"}});
    join(ssid, AP1);
    EXPECT_EQ(iface->wpa_state, WPA_COMPLETED);
    EXPECT_EQ(
        count_prefix("<3>CTRL-EVENT-CONNECTED - Connection to 02:00:00:00:00:01 completed [id=0 id_str=]"),
        1u);
    EXPECT_EQ(
        count_prefix("<3>SME: Trying to authenticate with 02:00:00:00:00:01 (SSID='lab' freq=2412 MHz)"), 1u);
    ASSERT_FALSE(drv.ports.empty());
    EXPECT_EQ(drv.ports.back(), 1);
    // Going back to COMPLETED (as after a group rekey) says nothing new.
    supplicant_set_state(iface, WPA_GROUP_HANDSHAKE);
    supplicant_set_state(iface, WPA_COMPLETED);
    EXPECT_EQ(count_prefix("<3>CTRL-EVENT-CONNECTED"), 1u);
}

// An attempt without a BSS is no attempt; a BSS that leaves the table while its attempt
// waits for the radio is reported when the attempt's turn comes.
TEST_F(Assoc, AttemptWhoseBssIsGoneSaysSoWhenItsTurnComes) {
    wpa_network *ssid = network({{"key_mgmt", "NONE"}});
    const std::string gone = "<5>SME: No scan result available for the network";
    sme_authenticate(iface, nullptr, ssid);
    run(0);
    EXPECT_EQ(count_prefix(gone), 0u);
    EXPECT_TRUE(drv.auths.empty());

    sme_authenticate(iface, bss(AP1), ssid); // the work starts from the event loop
    wpa_bss_flush(iface);
    run(0);
    EXPECT_EQ(count_prefix(gone), 1u);
    EXPECT_TRUE(drv.auths.empty());
    EXPECT_EQ(iface->connect_work, nullptr);
}

TEST_F(Assoc, AlgorithmNotSupportedFallsBackOpenSharedLeap) {
    struct Case {
        const char *auth_alg; // configured, or null
        uint16_t status;
        std::vector<int> tried; // algorithm sets the driver sees, in order
        bool ends_disconnected;
    } cases[] = {
        {nullptr, 13, {WPA_AUTH_ALG_OPEN, WPA_AUTH_ALG_SHARED, WPA_AUTH_ALG_LEAP}, true},
        {nullptr, 1, {WPA_AUTH_ALG_OPEN}, true}, // another status ends at once
        {"LEAP", 13, {WPA_AUTH_ALG_LEAP}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.auth_alg ? c.auth_alg : "default");
        drv.auths.clear();
        wpa_network *ssid = c.auth_alg ? network({{"key_mgmt", "NONE"}, {"auth_alg", c.auth_alg}})
                                       : network({{"key_mgmt", "NONE"}});
        supplicant_associate(iface, bss(AP1), ssid);
        run(0);
        // The AP rejects every algorithm it is offered.
        for (size_t i = 0; i < 5 && drv.auths.size() == i + 1; i++) {
            const int alg = drv.auths.back().auth_alg;
            const uint16_t number = alg == WPA_AUTH_ALG_OPEN ? 0 : alg == WPA_AUTH_ALG_SHARED ? 1 : 128;
            auth_reply(AP1, number, c.status);
        }
        std::vector<int> tried;
        for (const AuthCall &a : drv.auths)
            tried.push_back(a.auth_alg);
        EXPECT_EQ(tried, c.tried);
        EXPECT_EQ(iface->wpa_state == WPA_DISCONNECTED, c.ends_disconnected);
        EXPECT_GE(count_prefix("<3>CTRL-EVENT-AUTH-REJECT 02:00:00:00:00:01 auth_type="), 1u);
        EXPECT_TRUE(drv.assocs.empty());
        supplicant_deauthenticate(iface, 3);
        run(1);
    }
}

TEST_F(Assoc, SilentApTimesOutAfterFiveSecondsInEachStep) {
    wpa_network *ssid = network({{"key_mgmt", "NONE"}});
    for (bool answer_auth : {false, true}) {
        SCOPED_TRACE(answer_auth ? "association" : "authentication");
        drv.deauth_reasons.clear();
        events.clear();
        supplicant_associate(iface, bss(AP1), ssid);
        run(0);
        // A reply from another peer is not the AP's.
        auth_reply(AP2, 0, 0);
        EXPECT_EQ(iface->wpa_state, WPA_AUTHENTICATING);
        if (answer_auth) {
            auth_reply(AP1, 0, 0);
            EXPECT_EQ(iface->wpa_state, WPA_ASSOCIATING);
        }
        run(4.9);
        EXPECT_TRUE(drv.deauth_reasons.empty());
        run(0.2);
        EXPECT_EQ(
            count_prefix(answer_auth ? "<2>SME: Association timeout" : "<2>SME: Authentication timeout"), 1u);
        EXPECT_EQ(drv.deauth_reasons, std::vector<int>{3});
        EXPECT_EQ(iface->wpa_state, WPA_DISCONNECTED);
        EXPECT_TRUE(is_zero_ether_addr(iface->pending_bssid));
    }
}

TEST_F(Assoc, RoamReassociatesNamingThePreviousApUntilTheConnectionIsLost) {
    drv.aps.push_back({{0x02, 0, 0, 0, 0, 0x02}, 2437, ie(0, Bytes{'l', 'a', 'b'}), 0x0001});
    wpa_network *ssid = network({{"key_mgmt", "NONE"}});
    join(ssid, AP1);
    ASSERT_EQ(iface->wpa_state, WPA_COMPLETED);
    EXPECT_FALSE(drv.assocs.back().has_prev);

    // A roam while connected: the association request names AP1.
    join(ssid, AP2);
    ASSERT_EQ(drv.assocs.size(), 2u);
    ASSERT_TRUE(drv.assocs.back().has_prev);
    EXPECT_EQ(memcmp(drv.assocs.back().prev, AP1, 6), 0);
    EXPECT_EQ(iface->wpa_state, WPA_COMPLETED);

    // The AP drops us: the next association is a fresh one.
    wpa_event_data d{};
    d.deauth_info.addr = AP2;
    d.deauth_info.reason_code = 3;
    supplicant_event(iface, EVENT_DEAUTH, &d);
    EXPECT_EQ(count_prefix("<3>CTRL-EVENT-DISCONNECTED bssid=02:00:00:00:00:02 reason=3"), 1u);
    EXPECT_EQ(count_prefix("<3>CTRL-EVENT-DISCONNECTED bssid=02:00:00:00:00:02 reason=3 locally_generated=1"),
              0u);
    run(1);
    join(ssid, AP1);
    EXPECT_FALSE(drv.assocs.back().has_prev);
}

TEST_F(Assoc, LocallyGeneratedDeauthenticationSaysSo) {
    wpa_network *ssid = network({{"key_mgmt", "NONE"}});
    join(ssid, AP1);
    supplicant_deauthenticate(iface, 3);
    EXPECT_EQ(count_prefix("<3>CTRL-EVENT-DISCONNECTED bssid=02:00:00:00:00:01 reason=3 locally_generated=1"),
              1u);
    EXPECT_EQ(drv.deauth_reasons, std::vector<int>{3});
    EXPECT_EQ(iface->wpa_state, WPA_DISCONNECTED);
    EXPECT_EQ(iface->current_ssid, nullptr);
}

TEST_F(Assoc, ApDeauthenticationRetriesTheSameApOrScansByReason) {
    wpa_network *ssid = network({{"key_mgmt", "NONE"}});
    struct Case {
        uint16_t reason;
        int locally_generated;
        const char *disallow; // "SET disallow_aps" value while connected
        bool retry_at_once;
    } cases[] = {{4, 0, "", true},
                 {3, 0, "", false},
                 {4, 1, "", false},
                 {4, 0, "bssid 02:00:00:00:00:01", false},
                 {4, 0, "ssid 6c6162", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.reason) + " " + c.disallow);
        // Set before the connection: joining directly does not consult the lists.
        ASSERT_EQ(cmd(std::string("SET disallow_aps ") + c.disallow), "OK\n");
        join(ssid, AP1);
        ASSERT_EQ(iface->wpa_state, WPA_COMPLETED);
        ASSERT_EQ(iface->wpa_state, WPA_COMPLETED);
        supplicant_cancel_scan(iface);
        const size_t auths = drv.auths.size();
        wpa_event_data d{};
        d.deauth_info.addr = AP1;
        d.deauth_info.reason_code = c.reason;
        d.deauth_info.locally_generated = c.locally_generated;
        supplicant_event(iface, EVENT_DEAUTH, &d);
        run(0);
        // Without a scan: the same AP again at once; otherwise a scan first.
        EXPECT_EQ(drv.auths.size() > auths, c.retry_at_once);
        if (c.retry_at_once) {
            EXPECT_EQ(memcmp(drv.auths.back().bssid, AP1, 6), 0);
        }
        EXPECT_TRUE(supplicant_scan_pending(iface) || c.retry_at_once);
        // A local reason 4 (the AP went silent) also drops the AP from the table.
        EXPECT_EQ(wpa_bss_get_bssid(iface, AP1) == nullptr, c.reason == 4 && c.locally_generated == 1);
        supplicant_deauthenticate(iface, 3);
        ASSERT_EQ(cmd("SET disallow_aps "), "OK\n");
        run(1);
    }
}

TEST_F(Assoc, WpsRunReconnectsEvenWithAutomaticReconnectionDisabled) {
    for (const char *km : {"NONE", "WPS"}) {
        SCOPED_TRACE(km);
        wpa_network *ssid = network({{"key_mgmt", km}});
        ASSERT_EQ(cmd("STA_AUTOCONNECT 0"), "OK\n");
        supplicant_associate(iface, bss(AP1), ssid);
        run(0);
        auth_reply(AP1, 0, 0);
        supplicant_event(iface, EVENT_ASSOC, nullptr);
        run(0);
        supplicant_cancel_scan(iface);
        wpa_event_data d{};
        d.deauth_info.addr = AP1;
        d.deauth_info.reason_code = 3;
        supplicant_event(iface, EVENT_DEAUTH, &d);
        const bool wps = strcmp(km, "WPS") == 0;
        EXPECT_EQ(iface->disconnected, wps ? 0 : 1);
        EXPECT_EQ(supplicant_scan_pending(iface), wps);
        iface->disconnected = 0;
        supplicant_cancel_scan(iface);
        radio_remove_works(iface, nullptr, 0);
        ASSERT_EQ(cmd("STA_AUTOCONNECT 1"), "OK\n");
    }
}

TEST_F(Assoc, AssociationEventEndsTheReenableWaitAndReportsTheSubnetEvenWhenTheBssidIsUnreadable) {
    wpa_network *ssid = network({{"key_mgmt", "NONE"}});
    supplicant_associate(iface, bss(AP1), ssid);
    run(0);
    auth_reply(AP1, 0, 0);
    eloop_register_timeout(30, 0, supplicant_network_reenable_timer, iface, nullptr);
    drv.bssid_ret = -1;
    wpa_event_data d{};
    d.assoc_info.subnet_status = 2;
    supplicant_event(iface, EVENT_ASSOC, &d);
    EXPECT_FALSE(eloop_is_timeout_registered(supplicant_network_reenable_timer, iface, nullptr));
    EXPECT_EQ(drv.deauth_reasons, std::vector<int>{3});
    EXPECT_EQ(count_prefix("<3>CTRL-EVENT-SUBNET-STATUS-UPDATE status=2"), 1u);
}

TEST_F(Assoc, DisabledInterfaceIgnoresAssociationEvents) {
    wpa_network *ssid = network({{"key_mgmt", "NONE"}});
    supplicant_associate(iface, bss(AP1), ssid);
    run(0);
    supplicant_event(iface, EVENT_INTERFACE_DISABLED, nullptr);
    EXPECT_EQ(iface->wpa_state, WPA_INTERFACE_DISABLED);
    supplicant_event(iface, EVENT_ASSOC, nullptr);
    EXPECT_EQ(iface->wpa_state, WPA_INTERFACE_DISABLED);
    EXPECT_EQ(count_prefix("<3>CTRL-EVENT-CONNECTED"), 0u);
    supplicant_event(iface, EVENT_INTERFACE_ENABLED, nullptr);
    EXPECT_EQ(iface->wpa_state, WPA_DISCONNECTED);
}

// The EAPOL socket step of an interface coming back: refused while refusals last (no
// descriptor left at that moment), then the fixture's step; the tries are counted.
int eapol_refusals = 0, eapol_opens = 0;
int eapol_refused_first(wpa_iface *w, const uint8_t *drv_addr) {
    ++eapol_opens;
    if (eapol_refusals > 0) {
        --eapol_refusals;
        return -1;
    }
    return eapol_without_socket(w, drv_addr);
}

// An interface enabled again, or added again, whose EAPOL socket is refused could neither
// send nor receive a handshake: it stays disabled and tries again after 1 s, then 2 s and
// 4 s, until the socket opens. Going down (or away) again ends the tries.
TEST_F(Assoc, AnInterfaceBackWhoseEapolSocketIsRefusedStaysDisabledAndTriesAgain) {
    struct Case {
        const char *what;
        void (*down)(wpa_iface *);
        void (*back)(wpa_iface *);
    } cases[] = {
        {"enabled again", [](wpa_iface *w) { supplicant_event(w, EVENT_INTERFACE_DISABLED, nullptr); },
         [](wpa_iface *w) { supplicant_event(w, EVENT_INTERFACE_ENABLED, nullptr); }},
        {"added again", [](wpa_iface *w) { interface_status(w, true); },
         [](wpa_iface *w) { interface_status(w, false); }},
    };
    supplicant_eapol_open = eapol_refused_first;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.down(iface);
        ASSERT_EQ(iface->wpa_state, WPA_INTERFACE_DISABLED);
        events.clear();
        eapol_opens = 0;
        eapol_refusals = 3;
        c.back(iface);
        int tries = 1;
        for (double wait : {1.0, 2.0, 4.0}) {
            EXPECT_EQ(iface->wpa_state, WPA_INTERFACE_DISABLED);
            run(wait - 0.01);
            EXPECT_EQ(eapol_opens, tries) << "before " << wait << " s";
            run(0.02);
            EXPECT_EQ(eapol_opens, ++tries) << "after " << wait << " s";
        }
        EXPECT_NE(iface->wpa_state, WPA_INTERFACE_DISABLED);
        EXPECT_EQ(matching("<3>The interface is back without its EAPOL socket: trying again in ").size(), 3u);

        // Down again while a try waits: none follows.
        c.down(iface);
        eapol_opens = 0;
        eapol_refusals = 1;
        c.back(iface);
        c.down(iface);
        run(60);
        EXPECT_EQ(eapol_opens, 1);
        EXPECT_EQ(iface->wpa_state, WPA_INTERFACE_DISABLED);
        c.back(iface);
        EXPECT_NE(iface->wpa_state, WPA_INTERFACE_DISABLED);
    }
}

// A new address at an association (a random one, or the permanent one back) opens the
// EAPOL socket again with it. A refused socket fails that association, and the next one
// sets the address and opens the socket again: it never goes ahead without one.
TEST_F(Assoc, AnEapolSocketRefusedAtAnAddressChangeIsOpenedAtTheNextAssociation) {
    supplicant_eapol_open = eapol_refused_first;
    wpa_network *random = network({{"key_mgmt", "NONE"}, {"mac_addr", "1"}});
    wpa_network *permanent = network({{"key_mgmt", "NONE"}, {"mac_addr", "0"}});
    struct Case {
        const char *what;
        wpa_network *before, *ssid;
        bool random;
    } cases[] = {{"random address", nullptr, random, true}, {"permanent address back", random, permanent, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.before != nullptr) {
            supplicant_associate(iface, bss(AP1), c.before);
            run(0);
            ASSERT_EQ(drv.auths.size(), 1u);
            leave_and_forget();
        }
        eapol_opens = 0;
        eapol_refusals = 1;
        supplicant_associate(iface, bss(AP1), c.ssid);
        run(0);
        EXPECT_EQ(eapol_opens, 1);
        EXPECT_TRUE(drv.auths.empty());
        supplicant_associate(iface, bss(AP1), c.ssid);
        run(0);
        EXPECT_EQ(eapol_opens, 2);
        EXPECT_EQ(drv.mac_addrs, std::vector<bool>(2, c.random));
        EXPECT_EQ(drv.auths.size(), 1u);
        leave_and_forget();
    }
}

// The network tried last keeps its address at its next association only while its
// EAPOL socket is open and the address is the kind it asks for. When another network's
// try changed the address and met a refused socket, or the socket was refused as it
// stood, the next try of the previous network takes the address step again, and with it
// the socket: it never associates without one, nor on the other network's address.
TEST_F(Assoc, ThePreviousNetworkAfterARefusedEapolSocketTakesTheAddressStepAgain) {
    supplicant_eapol_open = eapol_refused_first;
    wpa_network *permanent = network({{"key_mgmt", "NONE"}, {"mac_addr", "0"}});
    wpa_network *random = network({{"key_mgmt", "NONE"}, {"mac_addr", "1"}});
    wpa_network *keep_oui = network({{"key_mgmt", "NONE"}, {"mac_addr", "2"}});
    struct Case {
        const char *what;
        wpa_network *previous, *other; // other: null when the socket is refused as it stands
        std::vector<bool> addresses;   // set at the try of the other and the previous again
    } cases[] = {
        {"permanent, then a random address refused", permanent, random, {true, false}},
        {"random, then another random address refused", random, keep_oui, {true, true}},
        {"permanent, its own socket refused", permanent, nullptr, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        supplicant_associate(iface, bss(AP1), c.previous);
        run(0);
        ASSERT_EQ(drv.auths.size(), 1u);
        ASSERT_EQ(iface->prev_ssid, c.previous);
        leave_and_forget();

        eapol_opens = 0;
        eapol_refusals = 1;
        if (c.other != nullptr) {
            supplicant_associate(iface, bss(AP1), c.other);
            run(0);
            EXPECT_TRUE(drv.auths.empty());
        } else {
            EXPECT_LT(supplicant_update_mac_addr(iface), 0);
        }
        ASSERT_EQ(eapol_opens, 1);

        supplicant_associate(iface, bss(AP1), c.previous);
        run(0);
        EXPECT_EQ(eapol_opens, 2) << "the socket opened again";
        EXPECT_EQ(drv.mac_addrs, c.addresses);
        EXPECT_EQ(drv.auths.size(), 1u);
        EXPECT_EQ(iface->mac_addr_changed != 0, c.previous == random);
        leave_and_forget();

        // Its socket open and its address as it wants: the next try keeps both.
        eapol_opens = 0;
        supplicant_associate(iface, bss(AP1), c.previous);
        run(0);
        EXPECT_EQ(eapol_opens, 0);
        EXPECT_TRUE(drv.mac_addrs.empty());
        EXPECT_EQ(drv.auths.size(), 1u);
        leave_and_forget();
        // Back to the permanent address for the next case.
        supplicant_associate(iface, bss(AP1), permanent);
        run(0);
        leave_and_forget();
    }

    // The socket open, but a random address taken in between (as a scan with random
    // addresses takes one): the network of the permanent address gets it back.
    ASSERT_EQ(iface->prev_ssid, permanent);
    eapol_opens = 0;
    ASSERT_EQ(supp_update_random_addr(iface, 1), 0);
    drv.mac_addrs.clear();
    supplicant_associate(iface, bss(AP1), permanent);
    run(0);
    EXPECT_EQ(drv.mac_addrs, std::vector<bool>{false});
    EXPECT_EQ(eapol_opens, 2);
    EXPECT_EQ(drv.auths.size(), 1u);
}

// ------------------------------------------------------------------ connect work without SME

TEST_F(Assoc, UnansweredAssociationTimesOutAfterTenSecondsAndScansASecondLater) {
    drv.flags = 0;
    iface->drv_flags = 0;
    wpa_network *ssid = network({{"key_mgmt", "NONE"}});
    supplicant_associate(iface, bss(AP1), ssid);
    run(0);
    ASSERT_EQ(drv.assocs.size(), 1u);
    EXPECT_EQ(iface->wpa_state, WPA_ASSOCIATING);
    run(9.9);
    EXPECT_EQ(count_prefix("<3>Authentication with"), 0u);
    run(0.2);
    EXPECT_EQ(count_prefix("<3>Authentication with 02:00:00:00:00:01 timed out."), 1u);
    EXPECT_EQ(drv.deauth_reasons, std::vector<int>{3});
    EXPECT_TRUE(supplicant_scan_pending(iface));
}

TEST_F(Assoc, DriverRefusalWithSaneErrorCodesDisconnectsAtOnce) {
    drv.flags = WPA_DRIVER_FLAGS_SANE_ERROR_CODES;
    iface->drv_flags = drv.flags;
    drv.assoc_ret = -1;
    wpa_network *ssid = network({{"key_mgmt", "NONE"}});
    supplicant_associate(iface, bss(AP1), ssid);
    run(0);
    EXPECT_EQ(count_prefix("<3>Association request to the driver failed"), 1u);
    EXPECT_EQ(iface->wpa_state, WPA_DISCONNECTED);
    EXPECT_EQ(iface->connect_work, nullptr);
}

// ------------------------------------------------------------------ suites and elements

TEST_F(Assoc, SuitesFollowTheApAndTheNetwork) {
    struct Case {
        const char *name;
        Bytes ies;
        const char *proto; // network's proto
        const char *pairwise;
        int want_proto; // 0: no suite can be chosen
        int want_pairwise, want_group;
        uint8_t first_id;
    } cases[] = {
        {"rsn-ccmp", rsn_ie(4, {4}, {2}), "RSN WPA", "CCMP TKIP", WPA_PROTO_RSN, WPA_CIPHER_CCMP,
         WPA_CIPHER_CCMP, 48},
        {"mixed prefers rsn", cat({wpa_ie(2, {2}, {2}), rsn_ie(2, {4, 2}, {2})}), "RSN WPA", "CCMP TKIP",
         WPA_PROTO_RSN, WPA_CIPHER_CCMP, WPA_CIPHER_TKIP, 48},
        {"wpa only network", cat({wpa_ie(2, {2}, {2}), rsn_ie(2, {4, 2}, {2})}), "WPA", "CCMP TKIP",
         WPA_PROTO_WPA, WPA_CIPHER_TKIP, WPA_CIPHER_TKIP, 221},
        {"rsn ap, wpa network", rsn_ie(4, {4}, {2}), "WPA", "CCMP TKIP", 0, 0, 0, 0},
        {"no common pairwise", rsn_ie(4, {4}, {2}), "RSN", "TKIP", 0, 0, 0, 0},
        {"802.1X only ap", rsn_ie(4, {4}, {1}), "RSN", "CCMP", 0, 0, 0, 0},
        {"truncated rsn", ie(48, {1, 0, 0x00, 0x0f}), "RSN WPA", "CCMP TKIP", 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        drv.aps[0].ies = cat({ie(0, Bytes{'l', 'a', 'b'}), c.ies});
        wpa_network *ssid = network({{"key_mgmt", "WPA-PSK"},
                                     {"psk", "\"passphrase\""},
                                     {"proto", c.proto},
                                     {"pairwise", c.pairwise}});
        uint8_t buf[SUPP_ASSOC_IE_MAX];
        size_t len = sizeof(buf);
        const int r = supplicant_set_suites(iface, bss(AP1), ssid, buf, &len);
        if (c.want_proto == 0) {
            EXPECT_EQ(r, -1);
            continue;
        }
        ASSERT_EQ(r, 0);
        EXPECT_EQ(iface->wpa_proto, c.want_proto);
        EXPECT_EQ(iface->pairwise_cipher, c.want_pairwise);
        EXPECT_EQ(iface->group_cipher, c.want_group);
        EXPECT_EQ(iface->key_mgmt, WPA_KEY_MGMT_PSK);
        ASSERT_GE(len, 2u);
        EXPECT_EQ(buf[0], c.first_id);
        EXPECT_EQ(len, buf[1] + 2u);
    }
}

// A group owner that ran on the interface read its own capabilities into the interface's
// record; a later association, through the SME or the driver, carries those of its own
// interface type instead.
TEST_F(Assoc, AssociationAfterAGroupOwnerCarriesTheStationsExtendedCapabilities) {
    drv.type_capa = {{WPA_IF_STATION, {0x04}},
                     {WPA_IF_P2P_CLIENT, {0x00, 0x00, 0x08}},
                     {WPA_IF_P2P_GO, {0x01, 0x00, 0x00, 0x80}}};
    drv.aps[0].ies = cat({ie(0, Bytes{'l', 'a', 'b'}), ie(127, {0x04})});
    struct Case {
        uint64_t flags;
        bool p2p_group;
        Bytes want;
    } cases[] = {
        {WPA_DRIVER_FLAGS_SME, false, {127, 1, 0x04}},
        {0, false, {127, 1, 0x04}},
        {WPA_DRIVER_FLAGS_SME, true, {127, 3, 0x00, 0x00, 0x08}},
        {0, true, {127, 3, 0x00, 0x00, 0x08}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.flags) + (c.p2p_group ? " group" : " station"));
        iface->drv_flags = c.flags;
        supp_ap_get_ext_capa(iface, WPA_IF_P2P_GO);
        ASSERT_EQ(iface->drv_capa.extended_capa_len, 4u);
        wpa_network *ssid = network({{"key_mgmt", "NONE"}});
        ssid->p2p_group = c.p2p_group;
        drv.assocs.clear();
        supplicant_associate(iface, bss(AP1), ssid);
        run(0);
        if (c.flags & WPA_DRIVER_FLAGS_SME) auth_reply(AP1, 0, 0);
        ASSERT_EQ(drv.assocs.size(), 1u);
        const Bytes &got = drv.assocs[0].ies;
        Bytes ext;
        for (size_t i = 0; i + 2 <= got.size() && i + 2 + got[i + 1] <= got.size(); i += 2 + got[i + 1])
            if (got[i] == 127) ext.assign(got.begin() + i, got.begin() + i + 2 + got[i + 1]);
        EXPECT_EQ(ext, c.want);
        // Disconnected again, with nothing left queued on the radio for the next case.
        supplicant_deauthenticate(iface, 3);
        supplicant_cancel_scan(iface);
        radio_remove_works(iface, nullptr, 0);
    }
}

// Through the driver: static WEP keys go in before the request and again after it when the
// driver asks for that; the WPA-None group key is in place before the driver joins; a DMG
// BSS of the PBSS type is joined as one.
TEST_F(Assoc, DriverAssociationSetsKeysAroundTheRequestAndFlagsPbss) {
    const std::string wep = "key " + std::to_string(WPA_ALG_WEP) + "/0";
    const std::string ccmp = "key " + std::to_string(WPA_ALG_CCMP) + "/0";
    struct Case {
        const char *name;
        uint64_t flags;
        std::vector<std::pair<const char *, const char *>> fields;
        int freq;
        uint16_t caps;
        bool with_bss;
        std::vector<std::string> calls;
        int pbss;
    } cases[] = {
        {"wep, again after",
         WPA_DRIVER_FLAGS_SET_KEYS_AFTER_ASSOC,
         {{"key_mgmt", "NONE"}, {"wep_key0", "\"abcde\""}},
         2412,
         0x0011,
         true,
         {wep, "assoc", wep},
         0},
        {"wep, again on the event only",
         WPA_DRIVER_FLAGS_SET_KEYS_AFTER_ASSOC_DONE,
         {{"key_mgmt", "NONE"}, {"wep_key0", "\"abcde\""}},
         2412,
         0x0011,
         true,
         {wep, "assoc"},
         0},
        {"wpa-none",
         0,
         {{"mode", "1"},
          {"key_mgmt", "WPA-NONE"},
          {"proto", "WPA"},
          {"pairwise", "NONE"},
          {"group", "CCMP"},
          {"psk", "\"passphrase\""}},
         2412,
         0x0012,
         false,
         {ccmp, "assoc", ccmp},
         0},
        {"pbss", 0, {{"key_mgmt", "NONE"}}, 58320, 0x0002, true, {"assoc"}, 1},
        {"dmg, not pbss", 0, {{"key_mgmt", "NONE"}}, 58320, 0x0001, true, {"assoc"}, 0},
        {"pbss bits below 45 GHz", 0, {{"key_mgmt", "NONE"}}, 2412, 0x0002, true, {"assoc"}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        iface->drv_flags = c.flags;
        drv.aps[0].freq = c.freq;
        drv.aps[0].caps = c.caps;
        wpa_network *ssid = network({});
        for (const auto &f : c.fields) {
            ASSERT_GE(wpa_config_set_network_field(ssid, f.first, f.second, 0), 0) << f.first;
            if (strcmp(f.first, "psk") == 0) wpa_config_update_psk(ssid);
        }
        drv.calls.clear();
        drv.assocs.clear();
        supplicant_associate(iface, c.with_bss ? bss(AP1) : nullptr, ssid);
        run(0);
        ASSERT_EQ(drv.assocs.size(), 1u);
        EXPECT_EQ(drv.calls, c.calls);
        EXPECT_EQ(drv.assocs[0].pbss, c.pbss);
        supplicant_deauthenticate(iface, 3);
        supplicant_cancel_scan(iface);
        radio_remove_works(iface, nullptr, 0);
        wpa_bss_flush(iface);
    }
}

TEST_F(Assoc, ElementsEnterTheBufferOnlyWhenTheyFit) {
    // The driver's extended capabilities make an 8-byte element, inserted behind the RSN one.
    drv.ext_capa = {0x04, 0, 0, 0, 0, 0};
    iface->drv_capa.extended_capa = drv.ext_capa.data();
    iface->drv_capa.extended_capa_len = 6;
    drv.aps[0].ies = cat({ie(0, Bytes{'l', 'a', 'b'}), rsn_ie(4, {4}, {2}), ie(127, {0x04})});
    wpa_network *ssid = network({{"key_mgmt", "WPA-PSK"}, {"psk", "\"passphrase\""}});
    const size_t rsn_len = 22, ext_len = 3;
    for (size_t vendor_body : {size_t(200 - rsn_len - ext_len - 2), size_t(200 - rsn_len - ext_len - 1)}) {
        SCOPED_TRACE(vendor_body);
        Bytes vendor = ie(221, Bytes(vendor_body, 0x11));
        vendor[2] = 0x00; // an OUI that is not WPA's
        wpa_buf_free(iface->vendor_elem[13]);
        iface->vendor_elem[13] = wpa_buf_alloc_copy(vendor.data(), vendor.size());
        drv.assocs.clear();
        supplicant_associate(iface, bss(AP1), ssid);
        run(0);
        auth_reply(AP1, 0, 0);
        ASSERT_EQ(drv.assocs.size(), 1u);
        const Bytes &got = drv.assocs[0].ies;
        ASSERT_LE(got.size(), SUPP_ASSOC_IE_MAX);
        ASSERT_GE(got.size(), rsn_len + ext_len);
        EXPECT_EQ(got[0], 48);
        EXPECT_EQ(got[rsn_len], 127);
        const bool fits = rsn_len + ext_len + vendor.size() <= SUPP_ASSOC_IE_MAX;
        EXPECT_EQ(got.size(), rsn_len + ext_len + (fits ? vendor.size() : 0));
        supplicant_deauthenticate(iface, 3);
        run(1);
    }

    // Insertion into a full buffer leaves it as it was.
    uint8_t buf[SUPP_ASSOC_IE_MAX];
    size_t len = sizeof(buf) - 2;
    memset(buf, 0xdd, sizeof(buf));
    const uint8_t el[3] = {127, 1, 4};
    EXPECT_EQ(supp_ies_insert(buf, &len, sizeof(buf), 0, el, sizeof(el)), -1);
    EXPECT_EQ(len, sizeof(buf) - 2);
    EXPECT_EQ(buf[0], 0xdd);
    EXPECT_EQ(supp_ies_append(buf, &len, sizeof(buf), el, 2), 0);
    EXPECT_EQ(len, sizeof(buf));
    EXPECT_EQ(supp_ies_append(buf, &len, sizeof(buf), el, 1), -1);
}

TEST_F(Assoc, AssociationInformationWithoutRequestElementsKeepsTheSentElement) {
    drv.aps[0].ies = cat({ie(0, Bytes{'l', 'a', 'b'}), rsn_ie(4, {4}, {2})});
    wpa_network *ssid = network({{"key_mgmt", "WPA-PSK"}, {"psk", "\"passphrase\""}});
    supplicant_associate(iface, bss(AP1), ssid);
    run(0);
    auth_reply(AP1, 0, 0);
    ASSERT_EQ(drv.assocs.size(), 1u);
    // The back end saw only the response.
    const uint8_t resp[] = {1, 1, 0x82};
    wpa_event_data d{};
    d.assoc_info.resp_ies = resp;
    d.assoc_info.resp_ies_len = sizeof(resp);
    d.assoc_info.freq = 2412;
    supplicant_event(iface, EVENT_ASSOC, &d);
    ASSERT_NE(iface->wpa->assoc_wpa_ie, nullptr);
    EXPECT_EQ(Bytes(iface->wpa->assoc_wpa_ie, iface->wpa->assoc_wpa_ie + iface->wpa->assoc_wpa_ie_len),
              drv.assocs[0].ies);
    // Request elements without a security element clear it.
    const uint8_t req[] = {0, 3, 'l', 'a', 'b'};
    d.assoc_info.req_ies = req;
    d.assoc_info.req_ies_len = sizeof(req);
    supplicant_event_associnfo(iface, &d);
    EXPECT_EQ(iface->wpa->assoc_wpa_ie, nullptr);
}

// ------------------------------------------------------------------ early EAPOL frame

TEST_F(Assoc, EarlyEapolFrameIsDeliveredOnlyWhenRecentAndFromTheNewAp) {
    struct Case {
        int age_ms;
        const uint8_t *src;
        unsigned int delivered;
    } cases[] = {{99, AP1, 1}, {101, AP1, 0}, {0, AP2, 0}};
    const uint8_t frame[8] = {2, 3, 0, 4, 1, 2, 3, 4};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.age_ms);
        wpa_network *ssid = network({{"key_mgmt", "NONE"}});
        supplicant_associate(iface, bss(AP1), ssid);
        run(0);
        auth_reply(AP1, 0, 0);
        ASSERT_EQ(iface->wpa_state, WPA_ASSOCIATING);
        supplicant_rx_eapol(iface, c.src, frame, sizeof(frame));
        EXPECT_NE(iface->pending_eapol_rx, nullptr); // kept for the association event
        advance_ms(c.age_ms);
        supplicant_event(iface, EVENT_ASSOC, nullptr);
        EXPECT_EQ(iface->eapol_received, c.delivered);
        EXPECT_EQ(iface->pending_eapol_rx, nullptr);
        supplicant_deauthenticate(iface, 3);
        run(1);
    }
}

// ------------------------------------------------------------------ EAPOL-Start and a cached PMKSA

// The EAPOL frames the EAPOL supplicant sent, and their packet types.
std::vector<Bytes> eapol_tx;
std::vector<int> eapol_tx_types;
int record_eapol_tx(l2_packet_data *, const uint8_t *, uint16_t, const uint8_t *buf, size_t len) {
    eapol_tx.emplace_back(buf, buf + len);
    if (len >= 2) eapol_tx_types.push_back(buf[1]);
    return static_cast<int>(len);
}

// Back at an AP with a cached PMKSA the AP starts the 4-way handshake itself: the station
// does not ask it to run EAP with an EAPOL-Start, unless the network wants workarounds.
TEST_F(Assoc, NoEapolStartWhileACachedPmksaIsInUseUnlessTheNetworkWantsWorkarounds) {
    drv.aps = {
        {{0x02, 0, 0, 0, 0, 0x01}, 2412, cat({ie(0, Bytes{'l', 'a', 'b'}), rsn_ie(4, {4}, {1})}), 0x0011}};
    supplicant_eapol_tx = record_eapol_tx;
    struct Case {
        const char *eap_workaround; // null: the default
        bool cached;
        bool start_sent;
    } cases[] = {
        {"0", true, false},
        {"0", false, true},
        {nullptr, true, true},
        {"1", true, true},
    };
    const uint8_t pmk[32] = {1, 2, 3};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.eap_workaround ? c.eap_workaround : "default") +
                     (c.cached ? " cached" : ""));
        wpa_network *ssid = network({{"key_mgmt", "WPA-EAP"},
                                     {"proto", "RSN"},
                                     {"eap", "MD5"},
                                     {"identity", "\"alice\""},
                                     {"password", "\"pw\""}});
        if (c.eap_workaround) {
            ASSERT_EQ(wpa_config_set_network_field(ssid, "eap_workaround", c.eap_workaround, 0), 0);
        }
        if (c.cached) {
            ASSERT_NE(pmksa_cache_insert(iface->wpa->pmksa, pmk, sizeof(pmk), nullptr, nullptr, 0, AP1,
                                         iface->own_addr, ssid, WPA_KEY_MGMT_IEEE8021X),
                      nullptr);
        }
        join(ssid, AP1);
        ASSERT_EQ(iface->wpa_state, WPA_ASSOCIATED);
        ASSERT_EQ(wpa_sm_get_current_pmksa(iface->wpa) != nullptr, c.cached);
        // The first EAPOL-Start is due 2 s after the association (the port timer ticks
        // once a second).
        eapol_tx_types.clear();
        for (int i = 0; i < 3; i++)
            run(1);
        EXPECT_EQ(std::count(eapol_tx_types.begin(), eapol_tx_types.end(), 1) > 0, c.start_sent);
        leave_case();
    }
}

// ------------------------------------------------------------------ authentication timeout

// An AP's WPS element with a selected PIN registrar that authorises the given addresses
// (none: every address, as a WPS 2.0 AP without the list does not).
Bytes wps_pin_ie(std::initializer_list<const uint8_t *> authorized) {
    const auto attr = [](uint16_t type, const Bytes &value) {
        return cat({Bytes{static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0,
                          static_cast<uint8_t>(value.size())},
                    value});
    };
    Bytes ext = {0x00, 0x37, 0x2a, 0x00, 0x01, 0x20};
    if (authorized.size() != 0) {
        ext.push_back(0x01);
        ext.push_back(static_cast<uint8_t>(6 * authorized.size()));
        for (const uint8_t *a : authorized)
            ext.insert(ext.end(), a, a + 6);
    }
    return ie(221, cat({Bytes{0x00, 0x50, 0xf2, 0x04}, attr(0x104a, {0x10}), attr(0x1041, {0x01}),
                        attr(0x1012, {0x00, 0x00}), attr(0x1049, ext)}));
}

// The first EAPOL frame of a WPS PIN run gives an AP that does not name this station 10 s
// (the run moves on to the next AP), an AP that does the 70 s of an EAP run.
TEST_F(Assoc, WpsPinRunWaitsLongOnlyAtAnApThatAuthorisesThisStation) {
    const uint8_t other[6] = {0x02, 0, 0, 0, 0x0b, 0x0b};
    struct Case {
        const char *name;
        Bytes wps; // the AP's WPS element
        const char *phase1;
        bool short_wait;
    } cases[] = {
        {"names us", wps_pin_ie({other, iface->own_addr}), "\"pin=12345670\"", false},
        {"names another", wps_pin_ie({other}), "\"pin=12345670\"", true},
        {"no WPS element", Bytes{}, "\"pin=12345670\"", false},
        {"push button", wps_pin_ie({other}), "\"pbc=1\"", false},
    };
    const uint8_t identity_request[] = {2, 0, 0, 5, 1, 1, 0, 5, 1};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        drv.aps = {{{0x02, 0, 0, 0, 0, 0x01}, 2412, cat({ie(0, Bytes{'l', 'a', 'b'}), c.wps}), 0x0011}};
        wpa_network *ssid = network({{"key_mgmt", "WPS"},
                                     {"eap", "WSC"},
                                     {"identity", "\"WFA-SimpleConfig-Enrollee-1-0\""},
                                     {"phase1", c.phase1}});
        join(ssid, AP1);
        ASSERT_EQ(iface->wpa_state, WPA_ASSOCIATED);
        supplicant_rx_eapol(iface, AP1, identity_request, sizeof(identity_request));
        run(11);
        EXPECT_EQ(count_prefix("<3>Authentication with 02:00:00:00:00:01 timed out."),
                  c.short_wait ? 1u : 0u);
        leave_case();
    }
}

// A frame that the EAPOL supplicant does not take (an EAPOL-Key frame, or any frame of a
// PSK network) polls the driver before the key handshake sees it; an EAP packet does not.
TEST_F(Assoc, EapolFrameLeftToTheKeyHandshakePollsTheDriver) {
    drv.aps = {
        {{0x02, 0, 0, 0, 0, 0x01}, 2412, cat({ie(0, Bytes{'l', 'a', 'b'}), rsn_ie(4, {4}, {1, 2})}), 0x0011}};
    Bytes key_frame = {2, 3, 0, 95, 2, 0x00, 0x8a};
    key_frame.resize(4 + 95);
    const Bytes eap_frame = {2, 0, 0, 5, 1, 1, 0, 5, 1};
    struct Case {
        const char *key_mgmt;
        const Bytes *frame;
        int polls;
    } cases[] = {
        {"WPA-PSK", &key_frame, 1},
        {"WPA-EAP", &key_frame, 1},
        {"WPA-EAP", &eap_frame, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key_mgmt) + (c.frame == &eap_frame ? " EAP" : " key"));
        wpa_network *ssid =
            network({{"key_mgmt", c.key_mgmt}, {"proto", "RSN"}, {"psk", "\"12345678\""}, {"eap", "MD5"}});
        join(ssid, AP1);
        ASSERT_EQ(iface->wpa_state, WPA_ASSOCIATED);
        drv.polls = 0;
        supplicant_rx_eapol(iface, AP1, c.frame->data(), c.frame->size());
        EXPECT_EQ(drv.polls, c.polls);
        leave_case();
    }
}

// ------------------------------------------------------------------ EAP key material

// The MSK and EMSK of an 802.1X success are shown to tests on the simulated platform only,
// and only while the connection lasts.
TEST_F(Assoc, EapKeysAreKeptOnlyOnTheSimulatedPlatformAndOnlyWhileConnected) {
    for (bool sim : {false, true}) {
        SCOPED_TRACE(sim ? "sim" : "linux");
        if (sim)
            setenv("QMR_PLATFORM", "sim", 1);
        else
            unsetenv("QMR_PLATFORM");
        wpa_network *ssid = network({{"key_mgmt", "IEEE8021X"},
                                     {"eapol_flags", "0"},
                                     {"eap", "MD5"},
                                     {"identity", "\"alice\""},
                                     {"password", "\"pw\""}});
        join(ssid, AP1);
        events.clear();
        const uint8_t identity[] = {2, 0, 0, 5, 1, 1, 0, 5, 1};
        supplicant_rx_eapol(iface, AP1, identity, sizeof(identity));
        run(0);
        uint8_t challenge[4 + 22] = {2, 0, 0, 22, 1, 2, 0, 22, 4, 16};
        memset(challenge + 10, 0x5a, 16);
        supplicant_rx_eapol(iface, AP1, challenge, sizeof(challenge));
        run(0);
        const uint8_t success[] = {2, 0, 0, 4, 3, 2, 0, 4};
        supplicant_rx_eapol(iface, AP1, success, sizeof(success));
        run(0);
        ASSERT_EQ(count_prefix("<3>CTRL-EVENT-EAP-SUCCESS"), 1u);

        std::string msk, emsk, sid;
        EXPECT_EQ(supplicant_last_eap_keys("wlan0", &msk, &emsk, &sid), sim);
        supplicant_deauthenticate(iface, 3);
        run(1);
        EXPECT_FALSE(supplicant_last_eap_keys("wlan0", &msk, &emsk, &sid)) << "kept after the disconnection";
        cmd("REMOVE_NETWORK all");
    }
    unsetenv("QMR_PLATFORM");
}

// ------------------------------------------------------------------ Michael MIC failures

TEST_F(Assoc, SecondMichaelMicFailureWithinSixtySecondsStartsCountermeasures) {
    struct Case {
        int64_t first_at_s; // of the fake monotonic clock
        int64_t gap_s;      // to the second failure, or -1 for none
        bool countermeasures;
    } cases[] = {
        {30, -1, false}, // a first failure early in the clock's life is still the first
        {1000, 30, true},
        {1000, 61, false},
    };
    wpa_network *ssid = network({{"key_mgmt", "NONE"}});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.gap_s);
        iface->mic_failure_seen = 0;
        drv.countermeasures.clear();
        drv.deauth_reasons.clear();
        events.clear();
        join(ssid, AP1);
        ASSERT_EQ(iface->wpa_state, WPA_COMPLETED);
        fake_now = {c.first_at_s, 0};
        wpa_event_data d{};
        d.michael_mic_failure.unicast = 1;
        supplicant_event(iface, EVENT_MICHAEL_MIC_FAILURE, &d);
        if (c.gap_s >= 0) {
            fake_now.sec += c.gap_s;
            supplicant_event(iface, EVENT_MICHAEL_MIC_FAILURE, &d);
        }
        EXPECT_EQ(iface->countermeasures != 0, c.countermeasures);
        EXPECT_EQ(count_prefix("<4>TKIP countermeasures started"), c.countermeasures ? 1u : 0u);
        if (c.countermeasures) {
            EXPECT_EQ(drv.countermeasures, std::vector<int>{1});
            EXPECT_EQ(drv.deauth_reasons, std::vector<int>{14});
            // EAPOL frames are dropped while they last.
            supplicant_rx_eapol(iface, AP1, reinterpret_cast<const uint8_t *>("\x02\x03\x00\x00"), 4);
            run(59);
            EXPECT_EQ(count_prefix("<3>WPA: TKIP countermeasures stopped"), 0u);
            run(1.1);
            EXPECT_EQ(count_prefix("<3>WPA: TKIP countermeasures stopped"), 1u);
            EXPECT_EQ(drv.countermeasures, (std::vector<int>{1, 0}));
        } else {
            EXPECT_TRUE(drv.deauth_reasons.empty());
            supplicant_deauthenticate(iface, 3);
        }
        run(1);
    }
}

} // namespace

// ------------------------------------------------------------------ the driver picks the BSS

TEST_F(Assoc, ApScanTwoTriesTheNetworksInOrderWithoutScanning) {
    iface->drv_flags &= ~static_cast<uint64_t>(WPA_DRIVER_FLAGS_SME); // connect by SSID
    wpa_network *off = network({{"key_mgmt", "NONE"}});
    network({{"key_mgmt", "NONE"}, {"ssid", "\"a\""}});
    network({{"key_mgmt", "NONE"}, {"ssid", "\"b\""}});
    off->disabled = 1;
    ASSERT_EQ(cmd("AP_SCAN 2"), "OK\n");
    // Each attempt is rejected; the next search takes the next network, and after the
    // last one it starts over.
    std::vector<std::string> tried;
    for (int i = 0; i < 3; i++) {
        supplicant_req_scan(iface, 0, 0);
        run(0);
        ASSERT_EQ(drv.assocs.size(), static_cast<size_t>(i + 1));
        tried.push_back(drv.assocs.back().ssid);
        EXPECT_EQ(memcmp(drv.assocs.back().bssid, "\0\0\0\0\0\0", 6), 0);
        wpa_event_data d{};
        d.assoc_reject.status_code = 1;
        supplicant_event(iface, EVENT_ASSOC_REJECT, &d);
        run(0);
    }
    EXPECT_EQ(tried, (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_EQ(count_prefix("<3>Trying to associate with SSID 'a'"), 2u);
    EXPECT_EQ(count_prefix("<3>CTRL-EVENT-SCAN-STARTED"), 0u);
}

TEST_F(Assoc, RoamOfADriverThatSelectsTheBssTakesTheNewApsSecurityElements) {
    iface->drv_flags &= ~static_cast<uint64_t>(WPA_DRIVER_FLAGS_SME);
    iface->drv_flags |= WPA_DRIVER_FLAGS_BSS_SELECTION;
    const Bytes rsn1 = rsn_ie(4, {4}, {2});
    const Bytes rsn2 = rsn_ie(2, {4, 2}, {2});
    const Bytes wpa2 = wpa_ie(2, {2}, {2});
    drv.aps = {{{0x02, 0, 0, 0, 0, 0x01}, 2412, cat({ie(0, Bytes{'l', 'a', 'b'}), rsn1}), 0x0011},
               {{0x02, 0, 0, 0, 0, 0x02}, 2437, cat({ie(0, Bytes{'l', 'a', 'b'}), wpa2, rsn2}), 0x0011}};
    wpa_network *ssid = network({{"key_mgmt", "WPA-PSK"}, {"proto", "WPA RSN"}, {"psk", "\"12345678\""}});
    const auto held = [](uint8_t *ie, size_t len) { return Bytes(ie, ie + len); };
    supplicant_associate(iface, bss(AP1), ssid);
    run(0);
    ASSERT_EQ(drv.assocs.size(), 1u);
    memcpy(drv.bssid, AP1, 6);
    supplicant_event(iface, EVENT_ASSOC, nullptr);
    run(0);
    EXPECT_EQ(held(iface->wpa->ap_rsn_ie, iface->wpa->ap_rsn_ie_len), rsn1);
    EXPECT_EQ(iface->wpa->ap_wpa_ie_len, 0u);
    // The driver moves on to AP2 by itself: the handshake checks AP2's elements.
    memcpy(drv.bssid, AP2, 6);
    supplicant_event(iface, EVENT_ASSOC, nullptr);
    run(0);
    EXPECT_EQ(memcmp(iface->bssid, AP2, 6), 0);
    EXPECT_EQ(held(iface->wpa->ap_rsn_ie, iface->wpa->ap_rsn_ie_len), rsn2);
    EXPECT_EQ(held(iface->wpa->ap_wpa_ie, iface->wpa->ap_wpa_ie_len), wpa2);
    EXPECT_EQ(count_prefix("<4>WPA/RSN IEs not updated"), 0u);
    // An AP the table does not know, after an association without a BSS: nothing to
    // take the elements from.
    supplicant_deauthenticate(iface, 3);
    run(0);
    supplicant_associate(iface, nullptr, ssid);
    run(0);
    iface->current_bss = nullptr;
    const uint8_t stranger[6] = {0x02, 0, 0, 0, 0, 0x09};
    memcpy(drv.bssid, stranger, 6);
    supplicant_event(iface, EVENT_ASSOC, nullptr);
    run(0);
    EXPECT_EQ(count_prefix("<4>WPA/RSN IEs not updated"), 1u) << ::testing::PrintToString(events);
}

TEST_F(Assoc, DriverThatRunsTheFourWayHandshakeCompletesPskAtOnce) {
    iface->drv_flags = WPA_DRIVER_FLAGS_4WAY_HANDSHAKE; // associations through the driver
    drv.aps = {
        {{0x02, 0, 0, 0, 0, 0x01}, 2412, cat({ie(0, Bytes{'l', 'a', 'b'}), rsn_ie(4, {4}, {2, 1})}), 0x0011}};
    struct Case {
        const char *key_mgmt;
        bool completes;   // connected with the association
        bool port_valid;  // the EAPOL port counts as valid
        bool gets_secret; // the driver got the passphrase and PSK
    } cases[] = {
        {"WPA-PSK", true, true, true},
        {"WPA-EAP", false, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key_mgmt);
        events.clear();
        wpa_network *ssid = network({{"key_mgmt", c.key_mgmt}, {"psk", "\"12345678\""}, {"eap", "TTLS"}});
        supplicant_associate(iface, bss(AP1), ssid);
        run(0);
        ASSERT_FALSE(drv.assocs.empty());
        EXPECT_EQ(drv.assocs.back().passphrase, c.gets_secret ? "12345678" : "");
        EXPECT_EQ(drv.assocs.back().has_psk, c.gets_secret);
        memcpy(drv.bssid, AP1, 6);
        supplicant_event(iface, EVENT_ASSOC, nullptr);
        EXPECT_EQ(iface->wpa_state == WPA_COMPLETED, c.completes);
        eapol_supp_view view{};
        eapol_supp_get_view(iface->eapol, &view);
        EXPECT_EQ(view.portValid, c.port_valid);
        // No authentication timeout is left to end the completed connection, and an
        // EAPOL-Key frame of the driver's own handshake arms none either.
        const uint8_t key_frame[] = {2, 3, 0, 0};
        supplicant_rx_eapol(iface, AP1, key_frame, sizeof(key_frame));
        run(11);
        EXPECT_EQ(iface->wpa_state == WPA_COMPLETED, c.completes);
        EXPECT_EQ(count_prefix("<3>Authentication with"), 0u);
        supplicant_deauthenticate(iface, 3);
        run(0);
        ASSERT_EQ(cmd("REMOVE_NETWORK all"), "OK\n");
    }
}

namespace {

// The AP's side of an EAP conversation with the station (user "User", password
// "clientPass"), one EAPOL frame at a time; each answer is the last frame sent.
struct EapAp {
    wpa_iface *iface;
    const std::string pass = "clientPass";
    const uint8_t *pw() const { return reinterpret_cast<const uint8_t *>(pass.data()); }
    // An EAP packet (code, id, type and payload; no type for 0) inside an EAPOL frame.
    void send(uint8_t code, uint8_t id, int type, const Bytes &payload) {
        Bytes eap{code, id, 0, 0};
        if (type >= 0) eap.push_back(static_cast<uint8_t>(type));
        eap.insert(eap.end(), payload.begin(), payload.end());
        eap[2] = static_cast<uint8_t>(eap.size() >> 8);
        eap[3] = static_cast<uint8_t>(eap.size());
        Bytes frame{2, 0, eap[2], eap[3]};
        frame.insert(frame.end(), eap.begin(), eap.end());
        supplicant_rx_eapol(iface, AP1, frame.data(), frame.size());
        Supplicant::run(0);
    }
    // The EAP packet of the station's last frame.
    Bytes answer() const {
        return eapol_tx.empty() || eapol_tx.back().size() < 4
                   ? Bytes{}
                   : Bytes(eapol_tx.back().begin() + 4, eapol_tx.back().end());
    }
    // MSCHAPv2 to success: a 64-byte MSK.
    void mschapv2() {
        send(1, 1, EAP_TYPE_IDENTITY, {});
        const Bytes auth_chal(16, 0x5b);
        Bytes chal{1, 0x42, 0, 4 + 1 + 16 + 3, 16};
        chal.insert(chal.end(), auth_chal.begin(), auth_chal.end());
        chal.insert(chal.end(), {'s', 'r', 'v'});
        send(1, 2, EAP_TYPE_MSCHAPV2, chal);
        const Bytes resp = answer();
        ASSERT_GE(resp.size(), 58u);
        uint8_t auth[20];
        const uint8_t user[] = {'U', 's', 'e', 'r'};
        generate_authenticator_response(pw(), pass.size(), resp.data() + 10, auth_chal.data(), user, 4,
                                        resp.data() + 34, auth);
        std::string ok = "S=";
        char hex[3];
        for (uint8_t b : auth) {
            snprintf(hex, sizeof(hex), "%02X", b);
            ok += hex;
        }
        ok += " M=ok";
        Bytes success{3, 0x42, 0, static_cast<uint8_t>(4 + ok.size())};
        success.insert(success.end(), ok.begin(), ok.end());
        send(1, 3, EAP_TYPE_MSCHAPV2, success);
        send(3, 3, -1, {});
    }
    // LEAP to success: a 16-byte key.
    void leap() {
        send(1, 1, EAP_TYPE_IDENTITY, {});
        send(1, 2, EAP_TYPE_LEAP, {1, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8});
        send(3, 2, -1, {});
        // The station challenges the AP in turn.
        const Bytes own = answer();
        ASSERT_GE(own.size(), 16u);
        uint8_t hash[16], hash_hash[16], resp[24];
        nt_password_hash(pw(), pass.size(), hash);
        hash_nt_password_hash(hash, hash_hash);
        challenge_response(own.data() + 8, hash_hash, resp);
        Bytes payload{1, 0, 24};
        payload.insert(payload.end(), resp, resp + 24);
        send(2, own[1], EAP_TYPE_LEAP, payload);
    }
};

} // namespace

// A driver that runs the 4-way handshake gets the PMK of an 802.1X success (32 bytes of
// the keying material, or 16 when there are no more) and the connection completes; a
// driver that leaves the handshake to the supplicant gets no PMK and waits for it.
TEST_F(Assoc, EapSuccessHandsThePmkToADriverThatRunsTheFourWayHandshake) {
    drv.aps = {
        {{0x02, 0, 0, 0, 0, 0x01}, 2412, cat({ie(0, Bytes{'l', 'a', 'b'}), rsn_ie(4, {4}, {1})}), 0x0011}};
    supplicant_eapol_tx = record_eapol_tx;
    struct Case {
        const char *method;
        bool offload;
        size_t pmk_len; // 0: none handed over
    } cases[] = {
        {"MSCHAPV2", true, 32},
        {"LEAP", true, 16},
        {"MSCHAPV2", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.method) + (c.offload ? " offload" : ""));
        events.clear();
        drv.pmk.clear();
        wpa_network *ssid = network({{"key_mgmt", "WPA-EAP"},
                                     {"proto", "RSN"},
                                     {"eap", c.method},
                                     {"identity", "\"User\""},
                                     {"password", "\"clientPass\""}});
        if (c.offload) {
            iface->drv_flags = WPA_DRIVER_FLAGS_4WAY_HANDSHAKE;
            supplicant_associate(iface, bss(AP1), ssid);
            run(0);
            ASSERT_FALSE(drv.assocs.empty());
            memcpy(drv.bssid, AP1, 6);
            supplicant_event(iface, EVENT_ASSOC, nullptr);
            run(0);
        } else {
            iface->drv_flags = WPA_DRIVER_FLAGS_SME;
            join(ssid, AP1);
        }
        ASSERT_EQ(iface->wpa_state, WPA_ASSOCIATED) << ::testing::PrintToString(events);
        EapAp ap{iface};
        if (strcmp(c.method, "LEAP") == 0)
            ap.leap();
        else
            ap.mschapv2();
        ASSERT_EQ(count_prefix("<3>CTRL-EVENT-EAP-SUCCESS"), 1u);
        EXPECT_EQ(drv.pmk.size(), c.pmk_len);
        if (c.pmk_len) {
            Bytes key(c.pmk_len);
            ASSERT_EQ(eapol_supp_get_key(iface->eapol, key.data(), key.size()), 0);
            EXPECT_EQ(drv.pmk, key);
        }
        EXPECT_EQ(iface->wpa_state == WPA_COMPLETED, c.pmk_len != 0);
        // The authentication timeout is gone with the completion.
        run(75);
        EXPECT_EQ(count_prefix("<3>Authentication with"), c.pmk_len ? 0u : 1u);
        leave_case();
    }
}

// With key-management offload configured, an 802.1X association asks the driver to take
// the key management over as far as proactive key caching goes, and a PSK association
// hands the PSK over; without it, neither.
TEST_F(Assoc, KeyManagementOffloadIsAskedForAsConfigured) {
    iface->drv_flags = 0; // associations through the driver, which runs no handshake itself
    drv.aps = {
        {{0x02, 0, 0, 0, 0, 0x01}, 2412, cat({ie(0, Bytes{'l', 'a', 'b'}), rsn_ie(4, {4}, {2, 1})}), 0x0011}};
    struct Case {
        int key_mgmt_offload;
        const char *key_mgmt;
        const char *okc;
        bool gets_psk;
        int request;
    } cases[] = {
        {1, "WPA-PSK", "0", true, 0},  {0, "WPA-PSK", "0", false, 0}, {1, "WPA-EAP", "1", false, 1},
        {1, "WPA-EAP", "0", false, 0}, {0, "WPA-EAP", "1", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key_mgmt) + " offload=" + std::to_string(c.key_mgmt_offload) +
                     " okc=" + c.okc);
        iface->conf->key_mgmt_offload = c.key_mgmt_offload;
        wpa_network *ssid = network({{"key_mgmt", c.key_mgmt},
                                     {"proto", "RSN"},
                                     {"psk", "\"12345678\""},
                                     {"eap", "TTLS"},
                                     {"proactive_key_caching", c.okc}});
        supplicant_associate(iface, bss(AP1), ssid);
        run(0);
        ASSERT_FALSE(drv.assocs.empty());
        EXPECT_EQ(drv.assocs.back().has_psk, c.gets_psk);
        EXPECT_EQ(drv.assocs.back().passphrase, ""); // only for a driver that runs the handshake
        EXPECT_EQ(drv.assocs.back().req_key_mgmt_offload, c.request);
        leave_case();
    }
}

TEST_F(Assoc, DriverChosenSsidSelectsTheNetworkOrEndsTheAssociation) {
    iface->drv_flags &= ~static_cast<uint64_t>(WPA_DRIVER_FLAGS_SME);
    struct Case {
        const char *reported; // null: the SSID cannot be read
        bool stays;
        const char *event;
    } cases[] = {
        {"lab", true, nullptr},
        {"lab2", true, "<2>Driver-initiated BSS selection changed the SSID to lab2"},
        {"elsewhere", false, "<3>No network configuration found for the current AP"},
        {nullptr, false, "<3>Failed to read SSID from driver"},
    };
    wpa_network *lab = network({{"key_mgmt", "NONE"}});
    wpa_network *lab2 = network({{"key_mgmt", "NONE"}, {"ssid", "\"lab2\""}});
    ASSERT_EQ(cmd("AP_SCAN 2"), "OK\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reported ? c.reported : "unreadable");
        events.clear();
        drv.deauth_reasons.clear();
        supplicant_associate(iface, nullptr, lab);
        run(0);
        ASSERT_FALSE(drv.assocs.empty());
        memcpy(drv.bssid, AP2, 6);
        drv.ssid = c.reported ? c.reported : "";
        drv.ssid_ret = c.reported ? 0 : -1;
        supplicant_event(iface, EVENT_ASSOC, nullptr);
        run(0);
        if (c.stays) {
            EXPECT_EQ(iface->wpa_state, WPA_COMPLETED);
            EXPECT_EQ(iface->current_ssid, strcmp(c.reported, "lab") == 0 ? lab : lab2);
            EXPECT_EQ(memcmp(iface->bssid, AP2, 6), 0);
            EXPECT_TRUE(drv.deauth_reasons.empty());
        } else {
            EXPECT_NE(iface->wpa_state, WPA_COMPLETED);
            EXPECT_EQ(drv.deauth_reasons, std::vector<int>{3});
            EXPECT_EQ(count_prefix("<3>CTRL-EVENT-CONNECTED"), 0u);
        }
        if (c.event) {
            EXPECT_EQ(count_prefix(c.event), 1u);
        }
        supplicant_deauthenticate(iface, 3);
        run(0);
        memset(drv.bssid, 0, 6);
    }
}
