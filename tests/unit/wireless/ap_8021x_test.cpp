/*
 * Drives the AP's 802.1X authenticator through its ap_8021x_* entry points, with a driver table
 * whose callbacks append to a Recorder reached through the global rec pointer. Each test builds a
 * one-BSS interface in SetUp, calls start() to bring up WPS and then 802.1X, moves a station from
 * authenticated() to confirm(), and feeds frames through rx(). Time only moves when a test calls
 * eloop_run_due or shifts the relative clock, so every timer-driven step (retransmissions, delayed
 * deauthentication, PIN expiry) happens at a point the test chooses. Assertions read the recorded
 * EAPOL frames, deauthentication reasons, neighbour removals and wpa_msg events.
 */
#include "ap_one_bss.h"
// The AP's 802.1X authenticator as the station handling drives it, against a driver
// table that records the EAPOL frames and deauthentications: when a WPS enrollee is
// asked for its identity, an EAPOL frame that overtakes the association's confirmation,
// stations of a PSK network, the end of a failed exchange; the WPS element in the AP's
// frames and the AP PIN's lifetime.
#include "wireless/ap/ap_auth_hooks.h"
#include "wireless/ap/ap_beacon.h"
#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/ap/ap_sta_info.h"
#include "wireless/ap/ap_wps.h"
#include "wireless/ap/eapol_auth_sm.h"
#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/eloop.h"
#include "wireless/core/os.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/core/wpabuf.h"
#include "wireless/eap/eap_server.h"
#include "wireless/eap/eap_server_i.h"
#include "wireless/eap/eap_wsc_run.h"
#include "wireless/rsn/wpa_common.h"
#include "wireless/wps/wps_eap_binding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Everything the driver callbacks and the message callback observed; a fresh one comes with each
// test's fixture.
struct Recorder {
    std::vector<std::vector<uint8_t>> eapol;
    std::vector<int> deauths;
    std::vector<std::string> neighbours_removed;
    std::vector<std::string> events;
};
// The driver and message callbacks ignore their context pointers, so this global is their only
// route to the fixture's Recorder; SetUp points it at the fixture and TearDown clears it.
Recorder *rec = nullptr;
// Only its address is used, as the driver context passed to ap_one_bss_iface.
int token;
const uint8_t own[6] = {0x02, 0, 0, 0, 0x01, 0x00};
const uint8_t sta_addr[6] = {0x02, 0, 0, 0, 0xbb, 0x01};

// Keeps a copy of each EAPOL frame the AP transmits; returning 0 reports the send as successful.
int send_eapol(void *, const uint8_t *, const uint8_t *data, size_t len, int, const uint8_t *, uint32_t) {
    rec->eapol.emplace_back(data, data + len);
    return 0;
}
// Only the reason code is kept, which is what the deauthentication tests compare.
int sta_deauth(void *, const uint8_t *, const uint8_t *, int reason) {
    rec->deauths.push_back(reason);
    return 0;
}
int sta_remove(void *, const uint8_t *) {
    return 0;
}
// Answers as the nl80211 back end does: it keeps no bridge neighbour table.
int br_delete_ip_neigh(void *, uint8_t version, const uint8_t *ip) {
    rec->neighbours_removed.push_back(std::to_string(version) + " " + std::to_string(ip[0]) + "." +
                                      std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
                                      std::to_string(ip[3]));
    return -1;
}
// Management frames are accepted and discarded.
int send_mlme(void *, const uint8_t *, size_t, int, unsigned int, const uint16_t *, size_t) {
    return 0;
}

// Value-initialising the table leaves every operation not set here null.
wpa_driver_ops make_ops() {
    wpa_driver_ops o{};
    o.name = "recorder";
    o.ap_send_eapol = send_eapol;
    o.sta_deauth = sta_deauth;
    o.sta_remove = sta_remove;
    o.send_mlme = send_mlme;
    o.br_delete_ip_neigh = br_delete_ip_neigh;
    return o;
}
const wpa_driver_ops recorder_ops = make_ops();

// Keeps only the event text; level and type are ignored.
void collect(void *, int, wpa_msg_type, const char *txt, size_t len) {
    rec->events.emplace_back(txt, len);
}

// EAPOL version 2, type 1 (EAPOL-Start), zero body length.
const std::vector<uint8_t> kEapolStart = {2, 1, 0, 0};

// EAPOL header (version 2, type 0, 16-bit length), then EAP Response code 2, the id, the 16-bit
// EAP length and type 1 (Identity). Only the low length bytes are filled, so identities stay under
// 251 characters; for example "ab" gives eap_len 7 and the frame 2,0,0,7,2,id,0,7,1,'a','b'.
std::vector<uint8_t> identity_response(uint8_t id, const std::string &identity) {
    const size_t eap_len = 5 + identity.size();
    std::vector<uint8_t> f = {2, 0, 0, static_cast<uint8_t>(eap_len), 2, id, 0, static_cast<uint8_t>(eap_len),
                              1};
    f.insert(f.end(), identity.begin(), identity.end());
    return f;
}

// Walks id/length/body elements, stepping 2 plus each length, and matches a vendor element (0xdd)
// whose body starts with OUI 00:50:f2 and type 4. The i + 6 bound keeps the four compared bytes
// inside the buffer.
bool has_wps_element(const uint8_t *p, size_t len) {
    static const uint8_t wps[] = {0xdd, 0, 0x00, 0x50, 0xf2, 0x04};
    for (size_t i = 0; i + 6 <= len; i += 2u + p[i + 1])
        if (p[i] == 0xdd && memcmp(p + i + 2, wps + 2, 4) == 0) return true;
    return false;
}

struct Ap8021x : ::testing::Test {
    Recorder r;
    ap_interface *iface = nullptr;
    ap_config *conf = nullptr;
    ap_bss *bss = nullptr;

    void SetUp() override {
        rec = &r;
        eloop_init();
        wpa_msg_register_cb(collect);
        wps_bind_eap_wsc();
        ASSERT_EQ(eap_server_register_methods(), 0);
        conf = apd_config_new_default();
        conf->hw_mode = HW_MODE_IEEE80211G;
        conf->channel = 6;
        ap_bss_config *c = conf->bss[0];
        memcpy(c->ssid.ssid, "lab", 3);
        c->ssid.ssid_len = 3;
        c->wps_state = 2;
        c->ap_setup_locked = 2;
        c->eap_server = 1;
        iface = ap_one_bss_iface(conf, &recorder_ops, &token);
        bss = iface->bss[0];
        memcpy(bss->own_addr, own, 6);
    }
    // The PSK settings must be written before the init calls, which build their state from the
    // configuration.
    void start(bool wpa_psk = false) {
        if (wpa_psk) {
            bss->conf->wpa = WPA_PROTO_RSN;
            bss->conf->wpa_key_mgmt = WPA_KEY_MGMT_PSK;
            bss->conf->rsn_pairwise = WPA_CIPHER_CCMP;
        }
        ASSERT_EQ(ap_wps_init(bss), 0);
        ASSERT_EQ(ap_ieee802_1x_init(bss), 0);
    }
    // Stations go first because they hold ports of the 802.1X authenticator, which is torn down
    // before WPS and the interface.
    void TearDown() override {
        ap_station_free_all(bss);
        ap_ieee802_1x_deinit(bss);
        ap_wps_deinit(bss);
        ap_iface_deinit(iface);
        ap_iface_free(iface);
        eap_wsc_bind_run(nullptr);
        eap_server_methods_release_all();
        wpa_msg_register_cb(nullptr);
        eloop_destroy();
        rec = nullptr;
    }
    // Only authenticated, not associated, so tests can deliver EAPOL frames before the association
    // is confirmed.
    ap_station *authenticated() {
        ap_station *sta = ap_station_add(bss, sta_addr);
        sta->flags |= AP_STA_AUTH;
        return sta;
    }
    // The association is confirmed, as the AP's management code does it.
    void confirm(ap_station *sta, uint32_t flags) {
        // Running the timers that are already due lets the port's state machines take the steps
        // queued by enabling the port before the test looks.
        sta->flags |= AP_STA_ASSOC | flags;
        ap_8021x_new_station(bss, sta);
        ap_8021x_set_port_enabled(bss, sta, 1);
        eloop_run_due(0, 0);
    }
    void rx(const std::vector<uint8_t> &f) {
        ap_8021x_rx_eapol(bss, sta_addr, f.data(), f.size());
        eloop_run_due(0, 0);
    }
    // EAP-Request/Identity frames sent so far.
    size_t identity_requests() const {
        // EAPOL type 0 (EAP packet), EAP code 1 (Request) at byte 4 and type 1 (Identity) at byte
        // 8; the size check guarantees byte 8 exists.
        return static_cast<size_t>(std::count_if(r.eapol.begin(), r.eapol.end(), [](const auto &f) {
            return f.size() >= 9 && f[1] == 0 && f[4] == 1 && f[8] == 1;
        }));
    }
};

TEST_F(Ap8021x, WpsEnrolleeIsAskedForItsIdentityAtOnceOrAfterEapolStartByItsVersion) {
    struct Case {
        const char *what;
        uint32_t flags;
        size_t at_association;
    };
    // Either version gets exactly one more request from the EAPOL-Start; they differ only in
    // whether one comes at association.
    const Case cases[] = {
        {"a WPS 2.0 enrollee", AP_STA_WPS | AP_STA_WPS2, 1},
        {"a WPS 1.0 enrollee waits with its EAPOL-Start", AP_STA_WPS, 0},
    };
    start();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        r.eapol.clear();
        ap_station *sta = authenticated();
        confirm(sta, c.flags);
        EXPECT_EQ(identity_requests(), c.at_association);
        rx(kEapolStart);
        EXPECT_EQ(identity_requests(), c.at_association + 1);
        // Freed so the next case can add a station with the same address.
        ap_station_free(bss, sta);
    }
}

TEST_F(Ap8021x, EapolFrameBeforeTheAssociationIsConfirmedIsHandledOnceItIs) {
    start();
    ap_station *sta = authenticated();
    rx(kEapolStart); // the station is faster than the AP's confirmation
    // Nothing is sent and no port exists yet; the frame is held on the station.
    EXPECT_TRUE(r.eapol.empty());
    EXPECT_EQ(sta->eapol_sm, nullptr);
    confirm(sta, AP_STA_WPS); // WPS 1.0: only the kept EAPOL-Start makes the AP ask
    EXPECT_EQ(identity_requests(), 1u);
}

TEST_F(Ap8021x, EapolFrameKeptTooLongBeforeTheAssociationIsDropped) {
    start();
    ap_station *sta = authenticated();
    rx(kEapolStart);
    // Moves the relative clock 250 ms on while the frame is held; at confirmation it is discarded
    // instead of processed.
    os_reltime_add_test_offset(0, 250000);
    confirm(sta, AP_STA_WPS);
    EXPECT_EQ(identity_requests(), 0u);
    EXPECT_EQ(sta->pending_eapol, nullptr);
}

TEST_F(Ap8021x, StationOfAPskNetworkGetsNoPortAndItsEapolStartIsIgnored) {
    start(true);
    ap_station *sta = authenticated();
    confirm(sta, 0);
    rx(kEapolStart);
    EXPECT_EQ(sta->eapol_sm, nullptr);
    EXPECT_TRUE(r.eapol.empty());
}

TEST_F(Ap8021x, EapolLogoffEndsTheSessionAtTheUsersRequest) {
    start();
    ap_station *sta = authenticated();
    confirm(sta, AP_STA_WPS);
    rx(kEapolStart);
    ASSERT_NE(sta->eapol_sm, nullptr);
    // EAPOL-Logoff: version 2, type 2, empty body.
    rx({2, 2, 0, 0});
    EXPECT_EQ(sta->eapol_sm->c.dot1xAuthEapolLogoffFramesRx, 1u);
    EXPECT_EQ(sta->acct_terminate_cause, 1) << "user request";
}

// A station with an address from the group owner's pool leaves no neighbour entry in the
// bridge: its removal from the driver and its free each ask to remove it (the driver's
// refusal changes nothing else).
TEST_F(Ap8021x, StationWithAnAddressHasItsBridgeNeighbourEntryRemoved) {
    start();
    ap_station *sta = authenticated();
    confirm(sta, 0);
    const uint8_t ip[4] = {192, 168, 49, 12};
    // The address bytes are copied as they are, in network order.
    memcpy(&sta->ipaddr, ip, 4);
    ap_station_remove_in_driver(bss, sta);
    EXPECT_EQ(r.neighbours_removed, std::vector<std::string>{"4 192.168.49.12"});
    ap_station_free(bss, sta);
    EXPECT_EQ(r.neighbours_removed, (std::vector<std::string>{"4 192.168.49.12", "4 192.168.49.12"}));
    EXPECT_EQ(ap_station_find(bss, sta_addr), nullptr);
    // Without an address nothing is asked.
    r.neighbours_removed.clear();
    ap_station *other = authenticated();
    confirm(other, 0);
    ap_station_remove_in_driver(bss, other);
    ap_station_free(bss, other);
    EXPECT_TRUE(r.neighbours_removed.empty());
}

TEST_F(Ap8021x, FailedExchangeEndsInEapFailureAndSendsTheStationAwayWithReason23) {
    start();
    ap_station *sta = authenticated();
    confirm(sta, AP_STA_WPS | AP_STA_WPS2);
    ASSERT_EQ(identity_requests(), 1u);
    // Byte 5 is the EAP identifier of the Identity request; the response must carry the same one.
    const uint8_t id = r.eapol.back()[5];
    rx(identity_response(id, "not-a-wps-identity"));
    ASSERT_FALSE(r.eapol.empty());
    EXPECT_EQ(r.eapol.back()[4], 4) << "EAP-Failure";
    EXPECT_TRUE(r.deauths.empty()) << "the failure leaves before the station goes";
    // The deauthentication waits on a 20 ms timer, so the EAP-Failure is sent first.
    eloop_run_due(0, 20000);
    EXPECT_EQ(r.deauths, std::vector<int>{23});
}

TEST_F(Ap8021x, StationThatLeavesTheLastRetransmissionUnansweredIsSentAwayWithReason2) {
    start();
    ap_station *sta = authenticated();
    confirm(sta, AP_STA_WPS | AP_STA_WPS2);
    ASSERT_EQ(identity_requests(), 1u);
    // 3, 6, 12, 20, 20 and 20 seconds between the tries.
    for (int s = 0; s < 100 && r.deauths.empty(); s++)
        eloop_run_due(1, 0);
    EXPECT_EQ(identity_requests(), 6u);
    EXPECT_EQ(r.deauths, std::vector<int>{2});
}

TEST_F(Ap8021x, EnrolleeProbeReachesTheRegistrarOnlyForThisNetwork) {
    struct Case {
        const char *what;
        std::string ssid;
        bool seen;
    };
    const Case cases[] = {
        {"this network", "lab", true},
        {"the wildcard", "", true},
        {"another network", "other", false},
    };
    start();
    // WPS registered exactly one probe request handler, invoked directly below.
    ASSERT_EQ(bss->num_probereq_cb, 1u);
    // Version, Request Type, Config Methods, UUID-E, Primary Device Type, Device
    // Password ID: what an enrollee's probe request carries.
    std::vector<uint8_t> wps = {0x10, 0x4a, 0, 1, 0x10, 0x10, 0x3a, 0,    1, 1,
                                0x10, 0x08, 0, 2, 0x22, 0x88, 0x10, 0x47, 0, 16};
    for (int i = 0; i < 16; i++)
        wps.push_back(static_cast<uint8_t>(i));
    const uint8_t dev_type[] = {0x10, 0x54, 0, 8, 0, 1, 0, 0x50, 0xf2, 4, 0, 1, 0x10, 0x12, 0, 2, 0, 0};
    wps.insert(wps.end(), dev_type, dev_type + sizeof(dev_type));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        r.events.clear();
        // SSID element (id 0) with the case's SSID, empty for the wildcard, then a vendor element
        // whose length covers the OUI, the type and the attributes.
        std::vector<uint8_t> ies = {0, static_cast<uint8_t>(c.ssid.size())};
        ies.insert(ies.end(), c.ssid.begin(), c.ssid.end());
        ies.insert(ies.end(), {0xdd, static_cast<uint8_t>(4 + wps.size()), 0x00, 0x50, 0xf2, 0x04});
        ies.insert(ies.end(), wps.begin(), wps.end());
        bss->probereq_cb[0].cb(bss->probereq_cb[0].ctx, sta_addr, own, own, ies.data(), ies.size(), -40);
        const bool seen = std::any_of(r.events.begin(), r.events.end(), [](const std::string &e) {
            // rfind from position 0 is a prefix test: the address and UUID must lead the event
            // text.
            return e.rfind("WPS-ENROLLEE-SEEN 02:00:00:00:bb:01 00010203-0405-0607-0809-0a0b0c0d0e0f ", 0) ==
                   0;
        });
        EXPECT_EQ(seen, c.seen);
    }
}

TEST_F(Ap8021x, StationListingShowsThePortOfAnEnrollingStation) {
    start();
    ap_station *sta = authenticated();
    char buf[4096];
    // Before confirmation the station has no port, so nothing is written.
    EXPECT_EQ(ap_station_security_text(bss, sta, buf, sizeof(buf)), 0) << "no port yet";
    confirm(sta, AP_STA_WPS | AP_STA_WPS2);
    const int n = ap_station_security_text(bss, sta, buf, sizeof(buf));
    ASSERT_GT(n, 0);
    const std::string text(buf, static_cast<size_t>(n));
    EXPECT_NE(text.find("dot1xPaePortNumber="), std::string::npos) << text;
    EXPECT_NE(text.find("\ndot1xAuthPaeState=4\n"), std::string::npos) << "AUTHENTICATING: " << text;
    EXPECT_NE(text.find("\ndot1xAuthEapolReqIdFramesTx=1\n"), std::string::npos) << text;
    // A buffer too small for the first block gets nothing, and is still terminated.
    EXPECT_EQ(ap_station_security_text(bss, sta, buf, 8), 0);
    EXPECT_EQ(buf[0], '\0');
}

TEST_F(Ap8021x, WpsElementIsInBeaconProbeResponseAndAssociationResponse) {
    start();
    wpa_buf *head = nullptr, *tail = nullptr;
    // The WPS element is expected in the tail part of the beacon.
    ASSERT_EQ(ap_build_beacon(bss, &head, &tail), 0);
    EXPECT_TRUE(has_wps_element(wpa_buf_head(tail), wpa_buf_len(tail)));
    wpa_buf_free(head);
    wpa_buf_free(tail);
    wpa_buf *probe = ap_build_probe_response(bss, sta_addr, 0);
    ASSERT_NE(probe, nullptr);
    // Skips the 24-byte management header and the 12 bytes of timestamp, beacon interval and
    // capability.
    EXPECT_TRUE(has_wps_element(wpa_buf_head(probe) + 36, wpa_buf_len(probe) - 36));
    wpa_buf_free(probe);
    wpa_buf *assoc = ap_wps_assoc_resp_elem(bss);
    ASSERT_NE(assoc, nullptr);
    EXPECT_TRUE(has_wps_element(wpa_buf_head(assoc), wpa_buf_len(assoc)));
    wpa_buf_free(assoc);
}

TEST_F(Ap8021x, ApPinIsAtMostEightCharactersAndIsForgottenWhenItsTimeIsUp) {
    start();
    // Nine characters are refused and no PIN is set.
    EXPECT_EQ(ap_wps_ap_pin_set(bss, "123456789", 0), -1);
    EXPECT_EQ(ap_wps_ap_pin_get(bss), nullptr);
    ASSERT_EQ(ap_wps_ap_pin_set(bss, "12345670", 5), 0);
    EXPECT_STREQ(ap_wps_ap_pin_get(bss), "12345670");
    // At 4 of its 5 seconds the PIN is still set; the fifth second clears it and emits the event.
    eloop_run_due(4, 0);
    EXPECT_STREQ(ap_wps_ap_pin_get(bss), "12345670");
    eloop_run_due(1, 0);
    EXPECT_EQ(ap_wps_ap_pin_get(bss), nullptr);
    EXPECT_NE(std::find(r.events.begin(), r.events.end(), "WPS-AP-PIN-DISABLED "), r.events.end());

    char pin[16];
    // A timeout of 0 sets no expiry, as the hour-long run below shows.
    ASSERT_EQ(ap_wps_ap_pin_generate(bss, 0, pin, sizeof(pin)), 0);
    EXPECT_EQ(strlen(pin), 8u);
    EXPECT_STREQ(ap_wps_ap_pin_get(bss), pin);
    eloop_run_due(3600, 0);
    EXPECT_STREQ(ap_wps_ap_pin_get(bss), pin) << "no timeout: kept";
}

} // namespace
