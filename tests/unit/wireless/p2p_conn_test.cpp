// P2P connections inside the supplicant on a scripted back end: the event lines of the
// module's provision-discovery and negotiation hooks, the group-formation timeout at
// each stage (after the negotiation, after WPS success and failure), a group owner that
// cannot start, a join whose owner never answers, and P2P_CANCEL of a forming group.
#include "driver_fake.h"

#include "wireless/core/eloop.h"
#include "wireless/core/network_select.h"
#include "wireless/core/radio_work.h"
#include "wireless/core/wps_station.h"
#include "wireless/p2p/p2p_conn.h"
#include "wireless/p2p/p2p_glue.h"
#include "wireless/p2p/p2p_group.h"
#include "wireless/p2p/p2p_i.h"
#include "wireless/rsn/wpa_common.h"
#include "wireless/wps/wps.h"
#include "wireless/wps/wps_attr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace driver_fake;

struct Scan {
    std::vector<std::string> ssids;
    std::vector<int> freqs;
    Bytes ies;
    bool p2p_probe;
};
std::vector<Scan> scans;
uint64_t capa_flags = 0;
int associate_result = 0;

int get_capa(void *, wpa_driver_capa *capa) {
    *capa = wpa_driver_capa{};
    capa->flags = capa_flags;
    capa->max_remain_on_chan = 1000;
    return 0;
}
int scan(void *, wpa_driver_scan_params *p) {
    Scan s{};
    for (size_t i = 0; i < p->num_ssids; i++)
        s.ssids.emplace_back(reinterpret_cast<const char *>(p->ssids[i].ssid), p->ssids[i].ssid_len);
    for (const int *f = p->freqs; f != nullptr && *f; f++)
        s.freqs.push_back(*f);
    if (p->extra_ies != nullptr) s.ies.assign(p->extra_ies, p->extra_ies + p->extra_ies_len);
    s.p2p_probe = p->p2p_probe;
    scans.push_back(s);
    return 0;
}
wpa_scan_results *no_results(void *) {
    return scan_results({});
}
int associate(void *, wpa_driver_associate_params *) {
    return associate_result;
}
int roc(void *, unsigned int, unsigned int) {
    return 0;
}
int cancel_roc(void *) {
    return 0;
}
int probe_req_report(void *, int) {
    return 0;
}

std::vector<unsigned int> oper_freqs; // what the driver was told to expect
int set_prob_oper_freq(void *, unsigned int freq) {
    oper_freqs.push_back(freq);
    return 0;
}
// Group interfaces, for a radio that runs its groups on interfaces of their own.
int if_add(void *, wpa_driver_if_type, const char *, const uint8_t *, void *, void **, char *, uint8_t *addr,
           const char *, int, int) {
    static const uint8_t made[6] = {0x02, 0, 0, 0, 0x01, 0x20};
    memcpy(addr, made, 6);
    return 0;
}
int if_remove(void *, wpa_driver_if_type, const char *) {
    return 0;
}

const wpa_driver_ops p2p_fake = [] {
    wpa_driver_ops o = ops("p2pconn", "P2P-capable scripted radio");
    o.get_capa = get_capa;
    o.get_radio_name = radio_name;
    o.scan = scan;
    o.get_scan_results = no_results;
    o.associate = associate;
    o.remain_on_channel = roc;
    o.cancel_remain_on_channel = cancel_roc;
    o.probe_req_report = probe_req_report;
    o.set_prob_oper_freq = set_prob_oper_freq;
    o.if_add = if_add;
    o.if_remove = if_remove;
    return o;
}();
const wpa_driver_ops *const drivers[] = {&p2p_fake, nullptr};

const uint8_t PeerDev[6] = {0x02, 0, 0, 0, 0xcc, 0x01};
const uint8_t PeerIface[6] = {0x02, 0, 0, 0, 0xcc, 0x02};

bool contains(const Bytes &b, const Bytes &what) {
    return std::search(b.begin(), b.end(), what.begin(), what.end()) != b.end();
}

struct P2pConn : Supplicant {
    void SetUp() override {
        scans.clear();
        oper_freqs.clear();
        capa_flags = WPA_DRIVER_FLAGS_P2P_CAPABLE;
        associate_result = 0;
        start(drivers);
        iface = add_iface("p2p0", "p2pconn");
        ASSERT_NE(iface, nullptr);
        ASSERT_NE(global->p2p, nullptr);
        run(0);
        events.clear();
    }
    const p2p_hooks &hooks() const { return static_cast<p2p_module *>(global->p2p)->cfg->hooks; }
    size_t seen(const std::string &text) const {
        size_t n = 0;
        for (const std::string &e : events)
            if (e.find(text) != std::string::npos) n++;
        return n;
    }
    p2p_group_params result(int go, int wps_method) const {
        p2p_group_params r{};
        r.role_go = go;
        r.freq = 2437;
        memcpy(r.ssid, "DIRECT-xy", 9);
        r.ssid_len = 9;
        strcpy(r.passphrase, "12345678");
        memcpy(r.peer_device_addr, PeerDev, 6);
        memcpy(r.peer_interface_addr, PeerIface, 6);
        r.wps_method = wps_method;
        r.peer_config_timeout = 50; // 500 ms
        return r;
    }
    wpa_network *wps_block() const {
        for (wpa_network *s = iface->conf->ssid; s; s = s->next)
            if (s->key_mgmt & WPA_KEY_MGMT_WPS) return s;
        return nullptr;
    }
    // A client formation after a push-button negotiation.
    void client_negotiated() {
        const p2p_group_params r = result(0, 3);
        hooks().go_neg_completed(iface, &r);
        run(0);
    }
};

TEST_F(P2pConn, ProvisionDiscoveryHooksReportTheMethodAndPeer) {
    static const uint8_t type[8] = {0x00, 0x01, 0x00, 0x50, 0xf2, 0x04, 0x00, 0x01};
    const std::string peer = "02:00:00:00:cc:01";
    const std::string params = " p2p_dev_addr=02:00:00:00:cc:01 pri_dev_type=1-0050F204-1 name='tv' "
                               "config_methods=0x188 dev_capab=0x25 group_capab=0x0";
    // The peer asks us to show a PIN: a fresh eight-digit one, with the peer's details.
    hooks().pd_request(iface, PeerDev, 0x0008, PeerDev, type, "tv", 0x188, 0x25, 0, nullptr, 0);
    const std::vector<std::string> show = matching("<3>P2P-PROV-DISC-SHOW-PIN ");
    ASSERT_EQ(show.size(), 1u);
    const std::string line = show[0];
    const std::string head = "<3>P2P-PROV-DISC-SHOW-PIN " + peer + " ";
    ASSERT_EQ(line.compare(0, head.size(), head), 0) << line;
    const std::string pin = line.substr(head.size(), 8);
    EXPECT_EQ(pin.find_first_not_of("0123456789"), std::string::npos) << line;
    EXPECT_EQ(line.substr(head.size() + 8), params);

    const struct {
        uint16_t methods;
        std::string line;
    } requests[] = {
        {0x0100, "<3>P2P-PROV-DISC-ENTER-PIN " + peer + params},
        {0x0080, "<3>P2P-PROV-DISC-PBC-REQ " + peer + params},
    };
    for (const auto &r : requests) {
        events.clear();
        hooks().pd_request(iface, PeerDev, r.methods, PeerDev, type, "tv", 0x188, 0x25, 0, nullptr, 0);
        EXPECT_EQ(matching("<3>P2P-PROV-DISC-"), std::vector<std::string>{r.line});
    }

    // Answers to our requests; a peer known to run a group is marked.
    events.clear();
    hooks().pd_response(iface, PeerDev, 0x0008);
    hooks().pd_response(iface, PeerDev, 0x0080);
    EXPECT_EQ(matching("<3>P2P-PROV-DISC-"), (std::vector<std::string>{"<3>P2P-PROV-DISC-ENTER-PIN " + peer,
                                                                       "<3>P2P-PROV-DISC-PBC-RESP " + peer}));
    events.clear();
    supp_p2p_conn_of(iface, true)->pd_peer_go = 2;
    hooks().pd_response(iface, PeerDev, 0x0100);
    ASSERT_EQ(matching("<3>P2P-PROV-DISC-SHOW-PIN ").size(), 1u);
    EXPECT_NE(matching("<3>P2P-PROV-DISC-SHOW-PIN ")[0].find(" peer_go=1"), std::string::npos);

    events.clear();
    hooks().pd_failure(iface, PeerDev, 2, 0, 0, nullptr);
    hooks().pd_failure(iface, PeerDev, 4, 0x1234, 1, "wait");
    EXPECT_EQ(matching("<3>P2P-PROV-DISC-FAILURE "),
              (std::vector<std::string>{"<3>P2P-PROV-DISC-FAILURE p2p_dev_addr=" + peer + " status=2",
                                        "<3>P2P-PROV-DISC-FAILURE p2p_dev_addr=" + peer +
                                            " status=4 adv_id=1234 deferred_session_resp='wait'"}));

    events.clear();
    hooks().go_neg_request(iface, PeerDev, 4, 7);
    EXPECT_EQ(matching("<3>P2P-GO-NEG-REQUEST "),
              std::vector<std::string>{"<3>P2P-GO-NEG-REQUEST " + peer + " dev_passwd_id=4 go_intent=7"});
}

TEST_F(P2pConn, FailedNegotiationReportsItsStatusAndFormsNoGroup) {
    p2p_group_params r = result(1, 3);
    r.status = 9;
    hooks().go_neg_completed(iface, &r);
    run(0);
    EXPECT_EQ(matching("<3>P2P-GO-NEG-FAILURE "), std::vector<std::string>{"<3>P2P-GO-NEG-FAILURE status=9"});
    EXPECT_EQ(global->p2p_group_formation, nullptr);
    EXPECT_EQ(iface->conf->ssid, nullptr);
}

TEST_F(P2pConn, NegotiatedClientTellsTheDriverTheGroupsOperatingFrequency) {
    p2p_group_params failed = result(0, 3);
    failed.status = 7;
    hooks().go_neg_completed(iface, &failed);
    run(0);
    EXPECT_TRUE(oper_freqs.empty());
    client_negotiated();
    EXPECT_EQ(oper_freqs, std::vector<unsigned int>{2437});
}

TEST_F(P2pConn, ClientFormationTimesOutAfterTheNegotiatedWaitThenAfterWpsSuccess) {
    client_negotiated();
    EXPECT_EQ(
        matching("<3>P2P-GO-NEG-SUCCESS "),
        std::vector<std::string>{"<3>P2P-GO-NEG-SUCCESS role=client freq=2437 ht40=0 "
                                 "peer_dev=02:00:00:00:cc:01 peer_iface=02:00:00:00:cc:02 wps_method=PBC"});
    EXPECT_EQ(global->p2p_group_formation, iface);
    // The enrollment: push button towards the owner's interface, named by its group.
    wpa_network *block = wps_block();
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(block->p2p_group && block->bssid_set);
    EXPECT_EQ(memcmp(block->bssid, PeerIface, 6), 0);
    ASSERT_EQ(block->ssid.len, 9u);
    EXPECT_EQ(memcmp(block->ssid.data, "DIRECT-xy", 9), 0);

    // 15 s plus the peer's 500 ms before the formation fails; WPS success re-arms 10 s.
    run(15.4);
    EXPECT_EQ(seen("P2P-GROUP-FORMATION-FAILURE"), 0u);
    iface->current_ssid = block; // associated with the owner, enrolled
    supp_p2p_on_wps_success(iface, PeerIface, 0);
    EXPECT_EQ(seen("<3>P2P-GROUP-FORMATION-SUCCESS "), 1u);
    run(9.9);
    EXPECT_EQ(seen("P2P-GROUP-FORMATION-FAILURE"), 0u);
    run(0.2);
    // Enrolled but never associated: the group goes.
    EXPECT_EQ(seen("<3>P2P-GROUP-FORMATION-FAILURE "), 1u);
    EXPECT_EQ(matching("<3>P2P-GROUP-REMOVED "),
              std::vector<std::string>{"<3>P2P-GROUP-REMOVED p2p0 client reason=FORMATION_FAILED"});
    EXPECT_EQ(global->p2p_group_formation, nullptr);
    EXPECT_EQ(wps_block(), nullptr);
    // Nothing of the formation is left for a later WPS run to pick up.
    supp_p2p_on_wps_success(iface, PeerIface, 0);
    EXPECT_EQ(seen("P2P-GROUP-FORMATION-SUCCESS"), 1u);
}

TEST_F(P2pConn, EnrollmentSelectsAPersonalBssOnlyForA60GHzGroup) {
    // A station run takes either kind of BSS.
    EXPECT_EQ(cmd("WPS_PBC"), "OK\n");
    ASSERT_NE(wps_block(), nullptr);
    EXPECT_EQ(wps_block()->pbss, 2);
    EXPECT_EQ(cmd("WPS_CANCEL"), "OK\n");
    const struct {
        int freq;
        int pbss;
    } cases[] = {{2437, 0}, {5180, 0}, {58320, 1}, {60480, 1}};
    for (const auto &c : cases) {
        p2p_group_params r = result(0, 3);
        r.freq = c.freq;
        hooks().go_neg_completed(iface, &r);
        run(0);
        ASSERT_NE(wps_block(), nullptr) << c.freq;
        EXPECT_EQ(wps_block()->pbss, c.pbss) << c.freq;
        EXPECT_EQ(cmd("P2P_CANCEL"), "OK\n");
        run(0);
    }
}

TEST_F(P2pConn, WpsFailureEndsTheFormationWithinFiftyMilliseconds) {
    client_negotiated();
    supp_p2p_on_wps_failure(iface);
    run(0.04);
    EXPECT_EQ(seen("P2P-GROUP-FORMATION-FAILURE"), 0u);
    run(0.02);
    EXPECT_EQ(seen("<3>P2P-GROUP-FORMATION-FAILURE "), 1u);

    // A second formation: the end of the failed EAPOL exchange ends it at once.
    events.clear();
    client_negotiated();
    supp_p2p_on_wps_failure(iface);
    EXPECT_EQ(supp_p2p_handle_wps_eapol_end(iface), 1);
    run(0);
    EXPECT_EQ(seen("<3>P2P-GROUP-FORMATION-FAILURE "), 1u);
    EXPECT_EQ(supp_p2p_handle_wps_eapol_end(iface), 0);
}

TEST_F(P2pConn, PushButtonOverlapDuringFormationFailsTheFormation) {
    client_negotiated();
    supp_wps_pbc_overlap_failure(iface);
    EXPECT_EQ(seen("P2P-GROUP-FORMATION-FAILURE"), 0u); // from the loop, not inside selection
    run(0);
    EXPECT_EQ(seen("<3>P2P-GROUP-FORMATION-FAILURE "), 1u);
    EXPECT_EQ(seen("P2P-GROUP-REMOVED p2p0 client reason=FORMATION_FAILED"), 1u);
    // Outside a formation the plain WPS handling applies.
    EXPECT_EQ(supp_p2p_pbc_overlap(iface), 0);
}

TEST_F(P2pConn, GroupOwnerThatCannotStartEndsTheFormationAtOnce) {
    capa_flags |= WPA_DRIVER_FLAGS_AP;
    wpa_drv_get_capa(iface, &iface->drv_capa);
    iface->drv_flags |= WPA_DRIVER_FLAGS_AP;
    associate_result = -1;
    const p2p_group_params r = result(1, 3);
    hooks().go_neg_completed(iface, &r);
    EXPECT_EQ(seen("<3>P2P-GO-NEG-SUCCESS role=GO "), 1u);
    run(0);
    run(0);
    EXPECT_EQ(seen("<3>P2P-GROUP-FORMATION-FAILURE "), 1u);
    EXPECT_EQ(global->p2p_group_formation, nullptr);
}

TEST_F(P2pConn, JoinWithoutAnOwnerScansElevenTimesASecondApartThenFails) {
    EXPECT_EQ(cmd("P2P_CONNECT 02:00:00:00:cc:01 pbc join"), "OK\n");
    for (int i = 0; i < 15 && seen("P2P-GROUP-FORMATION-FAILURE") == 0; i++) {
        finish_scan();
        run(1);
    }
    EXPECT_EQ(scans.size(), 11u);
    EXPECT_EQ(seen("<3>P2P-GROUP-FORMATION-FAILURE "), 1u);
    // Each join scan probes for P2P groups with the WPS and P2P elements, without CCK.
    for (const Scan &s : scans) {
        EXPECT_EQ(s.ssids, std::vector<std::string>{"DIRECT-"});
        EXPECT_TRUE(s.p2p_probe);
        EXPECT_TRUE(contains(s.ies, {0x00, 0x50, 0xf2, 0x04}));
        EXPECT_TRUE(contains(s.ies, {0x50, 0x6f, 0x9a, 0x09}));
    }
    // Nothing is left to cancel.
    EXPECT_EQ(cmd("P2P_CANCEL"), "FAIL\n");
}

// The join's probe requests describe this device in their WPS element as its other
// probes do: request type, configuration methods, UUID-E, device type and name, and the
// default password ID.
TEST_F(P2pConn, JoinScanWpsElementCarriesTheDeviceData) {
    ASSERT_NE(iface->wps, nullptr);
    EXPECT_EQ(cmd("P2P_CONNECT 02:00:00:00:cc:01 pbc join"), "OK\n");
    ASSERT_FALSE(scans.empty());
    const Bytes &ies = scans[0].ies;
    // The WPS element's attributes (its vendor header taken off).
    Bytes body;
    for (size_t i = 0; i + 2 <= ies.size() && i + 2 + ies[i + 1] <= ies.size(); i += 2 + ies[i + 1])
        if (ies[i] == 221 && ies[i + 1] >= 4 &&
            Bytes(ies.begin() + i + 2, ies.begin() + i + 6) == Bytes{0x00, 0x50, 0xf2, 0x04})
            body.insert(body.end(), ies.begin() + i + 6, ies.begin() + i + 2 + ies[i + 1]);
    wps_attribute_table attr;
    ASSERT_EQ(wps_parse_attributes_raw(body.data(), body.size(), &attr), 0);
    ASSERT_NE(attr.request_type, nullptr);
    EXPECT_EQ(*attr.request_type, WPS_REQ_ENROLLEE_INFO);
    ASSERT_NE(attr.config_methods, nullptr);
    EXPECT_EQ(attr.config_methods[0] << 8 | attr.config_methods[1], iface->wps->dev.config_methods);
    ASSERT_NE(attr.uuid_e, nullptr);
    EXPECT_EQ(memcmp(attr.uuid_e, iface->wps->uuid, 16), 0);
    EXPECT_NE(attr.primary_dev_type, nullptr);
    EXPECT_NE(attr.dev_name, nullptr);
    ASSERT_NE(attr.dev_password_id, nullptr);
    EXPECT_EQ(attr.dev_password_id[0] << 8 | attr.dev_password_id[1], DEV_PW_DEFAULT);
    EXPECT_EQ(cmd("P2P_CANCEL"), "OK\n");
}

TEST_F(P2pConn, StopFindEndsAJoinsScans) {
    EXPECT_EQ(cmd("P2P_CONNECT 02:00:00:00:cc:01 pbc join"), "OK\n");
    finish_scan();
    ASSERT_EQ(scans.size(), 1u);
    EXPECT_EQ(cmd("P2P_STOP_FIND"), "OK\n");
    run(3);
    EXPECT_EQ(scans.size(), 1u);
    EXPECT_EQ(seen("P2P-GROUP-FORMATION-FAILURE"), 0u);
}

TEST_F(P2pConn, CancelOfAFormingClientGroupFailsTheFormationAndRemovesTheGroup) {
    client_negotiated();
    EXPECT_EQ(cmd("P2P_CANCEL"), "OK\n");
    EXPECT_EQ(seen("<3>P2P-GROUP-FORMATION-FAILURE "), 1u);
    EXPECT_EQ(seen("P2P-GROUP-REMOVED p2p0 client reason=FORMATION_FAILED"), 1u);
    EXPECT_EQ(global->p2p_group_formation, nullptr);
    run(20);
    EXPECT_EQ(seen("P2P-GROUP-FORMATION-FAILURE"), 1u);
}

TEST_F(P2pConn, CancelLeavesAGroupOwnerThatIsComingUpOnItsGroupInterface) {
    // The autonomous owner's group interface is the one of the group being formed until
    // its AP runs; it provisions nothing, so there is no formation to cancel.
    iface->drv_flags |= WPA_DRIVER_FLAGS_P2P_MGMT_AND_NON_P2P;
    ASSERT_EQ(cmd("P2P_GROUP_ADD freq=2437"), "OK\n");
    wpa_iface *group = supplicant_get_iface(global, "p2p-p2p0-0");
    ASSERT_NE(group, nullptr);
    ASSERT_EQ(global->p2p_group_formation, group);
    EXPECT_EQ(cmd("P2P_CANCEL"), "FAIL\n");
    EXPECT_EQ(seen("P2P-GROUP-REMOVED"), 0u);
    EXPECT_EQ(global->p2p_group_formation, group);
    ASSERT_NE(group->conf->ssid, nullptr);
    EXPECT_TRUE(group->conf->ssid->p2p_group);
    // Asked for by name, it goes.
    EXPECT_EQ(cmd("P2P_GROUP_REMOVE p2p-p2p0-0"), "OK\n");
    EXPECT_EQ(seen("P2P-GROUP-REMOVED p2p-p2p0-0 GO reason=REQUESTED"), 1u);
    run(0);
    EXPECT_EQ(supplicant_get_iface(global, "p2p-p2p0-0"), nullptr);
}

TEST_F(P2pConn, RemovingTheFormingBlockEndsTheFormationAtOnce) {
    client_negotiated();
    EXPECT_EQ(cmd("REMOVE_NETWORK all"), "OK\n");
    run(0);
    EXPECT_EQ(seen("<3>P2P-GROUP-FORMATION-FAILURE "), 1u);
    EXPECT_EQ(global->p2p_group_formation, nullptr);
}

TEST_F(P2pConn, OnlyTheOwnersDeauthenticationWithReasonThreeEndsAClientGroup) {
    const struct {
        uint16_t reason;
        int local;
        bool removed;
    } cases[] = {{3, 0, true}, {3, 1, false}, {2, 0, false}};
    for (const auto &c : cases) {
        events.clear();
        client_negotiated();
        // Enrolled and joined with the credential: a client group block is current.
        wpa_network *block = wps_block();
        ASSERT_NE(block, nullptr);
        block->key_mgmt = WPA_KEY_MGMT_PSK;
        iface->current_ssid = block;
        wpa_event_data ev{};
        ev.deauth_info.addr = PeerIface;
        ev.deauth_info.reason_code = c.reason;
        ev.deauth_info.locally_generated = c.local;
        supplicant_event(iface, EVENT_DEAUTH, &ev);
        run(0);
        EXPECT_EQ(seen("P2P-GROUP-REMOVED p2p0 client reason=GO_ENDING_SESSION"), c.removed ? 1u : 0u)
            << c.reason << " " << c.local;
        EXPECT_EQ(cmd("P2P_GROUP_REMOVE p2p0"), c.removed ? "FAIL\n" : "OK\n");
    }
}

TEST_F(P2pConn, DeauthenticationAndDisassociationWithAP2pElementReachTheModule) {
    // A P2P element with a Minor Reason Code attribute (1: disconnected by the owner's
    // cross-connection policy), behind a vendor element of another OUI.
    const Bytes ies = {221, 4, 0x00, 0x11, 0x22, 0x01, 221, 8, 0x50, 0x6f, 0x9a, 0x09, 1, 1, 0, 1};
    const Bytes other = {221, 4, 0x00, 0x11, 0x22, 0x01};
    struct {
        wpa_event_type event;
        const Bytes *ies;
        const char *line;
    } cases[] = {
        {EVENT_DEAUTH, &ies,
         "Deauthentication notification BSSID 02:00:00:00:cc:02 reason_code=7 minor_reason_code=1"},
        {EVENT_DISASSOC, &ies,
         "Disassociation notification BSSID 02:00:00:00:cc:02 reason_code=7 minor_reason_code=1"},
        {EVENT_DEAUTH, &other, nullptr},
        {EVENT_DISASSOC, &other, nullptr},
    };
    for (const auto &c : cases) {
        events.clear();
        wpa_event_data ev{};
        auto &info = c.event == EVENT_DEAUTH ? ev.deauth_info : ev.disassoc_info;
        info.addr = PeerIface;
        info.reason_code = 7;
        info.ie = c.ies->data();
        info.ie_len = c.ies->size();
        supplicant_event(iface, c.event, &ev);
        run(0);
        const auto lines = matching("<2>P2P: D");
        if (c.line == nullptr)
            EXPECT_TRUE(lines.empty()) << c.event;
        else
            EXPECT_EQ(lines, std::vector<std::string>{std::string("<2>P2P: ") + c.line}) << c.event;
    }
}

TEST_F(P2pConn, UnavailableInterfaceRemovesItsGroup) {
    client_negotiated();
    supplicant_event(iface, EVENT_INTERFACE_UNAVAILABLE, nullptr);
    EXPECT_EQ(matching("<3>P2P-GROUP-REMOVED "),
              std::vector<std::string>{"<3>P2P-GROUP-REMOVED p2p0 client reason=UNAVAILABLE"});
    // Nothing is left to fail later.
    run(20);
    EXPECT_EQ(seen("P2P-GROUP-FORMATION-FAILURE"), 0u);
}

TEST_F(P2pConn, NewGroupOwnerHoldsTheRadioForItsFirstClientTenSeconds) {
    EXPECT_EQ(hooks().operation_pending(iface), 0);
    supp_p2p_go_waits_for_client(iface);
    EXPECT_EQ(hooks().operation_pending(iface), 1);
    os_reltime_add_test_offset(9, 0);
    EXPECT_EQ(hooks().operation_pending(iface), 1);
    os_reltime_add_test_offset(2, 0);
    EXPECT_EQ(hooks().operation_pending(iface), 0);
    EXPECT_EQ(hooks().operation_pending(iface), 0);
}

TEST_F(P2pConn, FormingClientLooksForItsOwnerByGroupNameOnTheGroupsChannelsFirst) {
    p2p_group_params r = result(0, 3);
    const int list[] = {2412, 2437, 2462, 0};
    memcpy(r.freq_list, list, sizeof(list));
    hooks().go_neg_completed(iface, &r);
    run(0);
    // The owner never shows: each scan's results are empty, and the formation waits.
    for (int i = 0; i < 30 && scans.size() < 9; i++) {
        supp_p2p_set_formation_timeout(iface, 100, 0);
        finish_scan();
        run(1);
    }
    ASSERT_GE(scans.size(), 9u);
    for (size_t i = 0; i < scans.size(); i++) {
        const Scan &s = scans[i];
        EXPECT_EQ(s.ssids, std::vector<std::string>{"DIRECT-xy"}) << i;
        EXPECT_TRUE(s.p2p_probe) << i;
        // The group's frequency four times, its channel list three times, then anywhere.
        const std::vector<int> want = i < 4   ? std::vector<int>{2437}
                                      : i < 7 ? std::vector<int>{2412, 2437, 2462}
                                              : std::vector<int>{};
        EXPECT_EQ(s.freqs, want) << i;
    }

    // Once the group is gone the station scans as before.
    finish_scan();
    EXPECT_EQ(cmd("P2P_GROUP_REMOVE p2p0"), "OK\n");
    scans.clear();
    EXPECT_EQ(cmd("SCAN"), "OK\n");
    run(0);
    ASSERT_EQ(scans.size(), 1u);
    EXPECT_FALSE(scans[0].p2p_probe);
    EXPECT_EQ(scans[0].ssids, std::vector<std::string>{""});
    EXPECT_TRUE(scans[0].freqs.empty());
}

TEST_F(P2pConn, StationScansWaitWhileP2pHoldsTheRadioButNotForASearch) {
    EXPECT_EQ(cmd("ADD_NETWORK"), "0\n");
    EXPECT_EQ(cmd("SET_NETWORK 0 ssid \"home\""), "OK\n");
    EXPECT_EQ(cmd("SET_NETWORK 0 key_mgmt NONE"), "OK\n");
    // A new group owner keeps the radio for its first client for ten seconds.
    supp_p2p_go_waits_for_client(iface);
    EXPECT_EQ(cmd("ENABLE_NETWORK 0"), "OK\n");
    EXPECT_EQ(cmd("SCAN"), "OK\n");
    run(1);
    run(5);
    EXPECT_TRUE(scans.empty());
    os_reltime_add_test_offset(11, 0);
    run(5);
    EXPECT_EQ(scans.size(), 1u);
    finish_scan();

    // A search does not hold them: the request queues behind the search's radio work, and
    // the search's scan keeps its results (a scan-only request would take them and is
    // refused while that scan runs).
    EXPECT_EQ(cmd("P2P_FIND"), "OK\n");
    run(0);
    ASSERT_EQ(supp_p2p_in_progress(iface), 2);
    EXPECT_EQ(cmd("SCAN TYPE=ONLY"), "FAIL-BUSY\n");
    EXPECT_EQ(cmd("SCAN"), "OK\n");
    finish_scan(); // the search's scan; it listens next
    run(1);
    ASSERT_EQ(supp_p2p_in_progress(iface), 2);
    EXPECT_TRUE(radio_work_pending(iface, "scan"));
    scans.clear();
    EXPECT_EQ(cmd("P2P_STOP_FIND"), "OK\n");
    run(0);
    ASSERT_EQ(scans.size(), 1u);
    EXPECT_FALSE(scans[0].p2p_probe);
}

TEST_F(P2pConn, CommandsRefuseBadArgumentsWithTheirReplies) {
    EXPECT_EQ(cmd("P2P_CONNECT 02:00:00:00:cc:01 1234567"), "FAIL-INVALID-PIN\n");
    EXPECT_EQ(cmd("P2P_CONNECT 02:00:00:00:cc:01 pbc freq=5500"), "FAIL-CHANNEL-UNSUPPORTED\n");
    EXPECT_EQ(cmd("P2P_CONNECT 02:00:00:00:cc:01 pbc go_intent=16"), "FAIL\n");
    EXPECT_EQ(cmd("P2P_CONNECT 02:00:00:00:cc:01 pbc persistent=0"), "FAIL\n");
    EXPECT_EQ(cmd("P2P_PROV_DISC 02:00:00:00:cc:01 label"), "FAIL\n");
    EXPECT_EQ(cmd("P2P_REJECT 02:00:00:00:cc:0"), "FAIL\n");
    EXPECT_EQ(cmd("P2P_UNAUTHORIZE nonsense"), "FAIL\n");
    EXPECT_EQ(cmd("P2P_CANCEL"), "FAIL\n");
}

} // namespace
