#include "ap_one_bss.h"
// The WPA authenticator in the access point, against a driver table that records: the
// station's element at association and the reason codes of a refusal, message 1/4 going
// out through the driver once the station associated, EAPOL frames the authenticator
// must not take, and the authorisation that opens a station in the table and the driver.
#include "wireless/ap/ap_auth_hooks.h"
#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/ap/ap_sta_info.h"
#include "wireless/ap/ap_wpa_glue.h"
#include "wireless/ap/wpa_auth.h"
#include "wireless/ap/wpa_auth_i.h"
#include "wireless/core/eloop.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/crypto/random_pool.h"
#include "wireless/eap/eap_server.h"
#include "wireless/eap/eap_server_i.h"
#include "wireless/rsn/wpa.h"
#include "wireless/rsn/wpa_common.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Recorder {
    std::vector<std::string> calls, events;
    std::vector<Bytes> eapol;
    bool refuse_keys = false;
};
Recorder *rec = nullptr;
int token;
const uint8_t own[6] = {0x02, 0, 0, 0, 0x01, 0x00};
const uint8_t sta_addr[6] = {0x02, 0, 0, 0, 0xbb, 0x01};

int send_eapol(void *, const uint8_t *addr, const uint8_t *data, size_t len, int encrypt, const uint8_t *,
               uint32_t) {
    if (memcmp(addr, sta_addr, 6) != 0) return 0;
    rec->eapol.emplace_back(data, data + len);
    if (len > 1 && data[1] == 0) rec->calls.push_back("eap encrypt=" + std::to_string(encrypt));
    return 0;
}
int set_key(void *, const char *, wpa_alg alg, const uint8_t *addr, int idx, int, const uint8_t *, size_t,
            const uint8_t *, size_t len) {
    rec->calls.push_back("key alg=" + std::to_string(alg) + " idx=" + std::to_string(idx) +
                         " len=" + std::to_string(len) + (addr ? " addr" : ""));
    return rec->refuse_keys ? -22 : 0;
}
int sta_set_flags(void *, const uint8_t *, unsigned int total, unsigned int flags_or, unsigned int) {
    rec->calls.push_back("flags total=" + std::to_string(total) + " or=" + std::to_string(flags_or));
    return 0;
}
int send_ether(void *, const uint8_t *dst, const uint8_t *src, uint16_t proto, const uint8_t *data,
               size_t len) {
    char text[64];
    snprintf(text, sizeof(text), "ether dst=%02x src=%02x proto=%04x len=%zu", dst[5], src[5], proto, len);
    rec->calls.push_back(text);
    rec->eapol.emplace_back(data, data + len);
    return 0;
}
wpa_driver_ops make_ops() {
    wpa_driver_ops o{};
    o.name = "recorder";
    o.ap_send_eapol = send_eapol;
    o.send_ether = send_ether;
    o.set_key = set_key;
    o.sta_set_flags = sta_set_flags;
    return o;
}
const wpa_driver_ops recorder_ops = make_ops();
void collect(void *, int, wpa_msg_type, const char *txt, size_t len) {
    rec->events.emplace_back(txt, len);
}

// RSN elements: version 1, group, one pairwise suite and one AKM (00-0F-AC types).
Bytes rsn(uint8_t group, uint8_t pairwise, uint8_t akm) {
    return {48,   20,   1,        0, 0, 0x0f, 0xac, group, 1,   0, 0,
            0x0f, 0xac, pairwise, 1, 0, 0,    0x0f, 0xac,  akm, 0, 0};
}

struct ApWpa : ::testing::Test {
    Recorder r;
    ap_interface *iface = nullptr;
    ap_config *conf = nullptr;
    ap_bss *bss = nullptr;

    void SetUp() override {
        rec = &r;
        eloop_init();
        // The first station's group keys wait for a ready pool, whichever test runs first.
        for (int i = 0; i < 10 && !random_pool_is_ready(); i++)
            random_pool_mark_ready();
        wpa_msg_register_cb(collect);
        conf = apd_config_new_default();
        ap_bss_config *b = conf->bss[0];
        memcpy(b->ssid.ssid, "lab", 3);
        b->ssid.ssid_len = 3;
        b->wpa = WPA_PROTO_RSN;
        b->wpa_key_mgmt = WPA_KEY_MGMT_PSK;
        b->rsn_pairwise = b->wpa_pairwise = b->wpa_group = WPA_CIPHER_CCMP;
        b->wmm_enabled = 0;
        auto *e = static_cast<ap_psk_entry *>(calloc(1, sizeof(ap_psk_entry)));
        ASSERT_NE(e, nullptr);
        e->group = 1;
        memset(e->psk, 0x5a, sizeof(e->psk));
        b->ssid.wpa_psk = e;
        iface = ap_one_bss_iface(conf, &recorder_ops, &token);
        bss = iface->bss[0];
        memcpy(bss->own_addr, own, 6);
        ASSERT_EQ(ap_wpa_auth_init(bss), 0);
        ASSERT_EQ(ap_wpa_auth_init_keys(bss), 0);
    }
    void TearDown() override {
        ap_station_free_all(bss);
        ap_wpa_auth_deinit(bss);
        ap_iface_free(iface);
        wpa_msg_register_cb(nullptr);
        eloop_destroy();
        rec = nullptr;
    }
    ap_station *associated() {
        ap_station *sta = ap_station_add(bss, sta_addr);
        if (sta != nullptr) sta->flags |= AP_STA_AUTH | AP_STA_ASSOC;
        return sta;
    }
};

TEST_F(ApWpa, TheStationsElementIsCheckedWithTheReasonCodesOfARefusal) {
    const Bytes wpa_element = {0xdd, 0x16, 0, 0x50, 0xf2, 1, 1, 0, 0, 0x50, 0xf2, 4,
                               1,    0,    0, 0x50, 0xf2, 4, 1, 0, 0, 0x50, 0xf2, 2};
    struct Case {
        const char *what;
        Bytes element;
        int reason;
    } cases[] = {
        {"matching RSN element", rsn(4, 4, 2), 0},
        {"other group cipher", rsn(2, 4, 2), 18},
        {"only a pairwise cipher the AP does not offer", rsn(4, 2, 2), 19},
        {"IEEE 802.1X key management", rsn(4, 4, 1), 20},
        {"WPA element on an RSN-only BSS", wpa_element, 13},
        {"element cut short", Bytes{48, 3, 1, 0, 0}, 13},
    };
    for (const Case &c : cases) {
        ap_station *sta = associated();
        ASSERT_NE(sta, nullptr);
        EXPECT_EQ(ap_wpa_check_element(bss, sta, c.element.data(), c.element.size()), c.reason) << c.what;
        EXPECT_NE(sta->wpa_sm, nullptr) << c.what;
        ap_station_free(bss, sta);
    }
}

TEST_F(ApWpa, AnAssociatedStationGetsMessageOneAndOnlyItsEapolKeyFramesReachTheAuthenticator) {
    ap_station *sta = associated();
    ASSERT_NE(sta, nullptr);
    const Bytes element = rsn(4, 4, 2);
    ASSERT_EQ(ap_wpa_check_element(bss, sta, element.data(), element.size()), 0);
    ap_wpa_auth_sta_event(bss, sta, AP_WPA_ASSOC);
    ap_wpa_auth_sta_start(bss, sta);
    ASSERT_EQ(r.eapol.size(), 1u);
    wpa_eapol_key_view key;
    ASSERT_EQ(wpa_auth_parse_eapol_key(r.eapol[0].data(), r.eapol[0].size(), 16, &key), 0);
    EXPECT_EQ(key.type, 2);
    EXPECT_EQ(key.key_info, WPA_KEY_INFO_KEY_TYPE | WPA_KEY_INFO_ACK | 2);
    EXPECT_EQ(wpa_auth_station_ptk_state(sta->wpa_sm), WPA_PTK_PTKSTART);

    // A message 2/4 with a wrong MIC from a stranger, an EAPOL packet of another type and
    // a frame cut short change nothing; the same 2/4 from the station is taken (and, its
    // MIC being wrong, tells of a PSK mismatch).
    Bytes msg2(r.eapol[0].begin(), r.eapol[0].begin() + 99);
    msg2[5] = (WPA_KEY_INFO_KEY_TYPE | WPA_KEY_INFO_MIC | 2) >> 8;
    msg2[6] = static_cast<uint8_t>(WPA_KEY_INFO_KEY_TYPE | WPA_KEY_INFO_MIC | 2);
    msg2[97] = 0;
    msg2[98] = static_cast<uint8_t>(element.size()); // key data: the station's element
    msg2.insert(msg2.end(), element.begin(), element.end());
    msg2[2] = static_cast<uint8_t>((msg2.size() - 4) >> 8);
    msg2[3] = static_cast<uint8_t>(msg2.size() - 4);
    const uint8_t stranger[6] = {0x02, 0, 0, 0, 0xbb, 0x09};
    ap_wpa_rx_eapol(bss, stranger, msg2.data(), msg2.size());
    Bytes other_type(msg2);
    other_type[1] = 0; // EAP packet
    ap_wpa_rx_eapol(bss, sta_addr, other_type.data(), other_type.size());
    ap_wpa_rx_eapol(bss, sta_addr, msg2.data(), 3);
    EXPECT_TRUE(r.events.empty());
    ap_wpa_rx_eapol(bss, sta_addr, msg2.data(), msg2.size());
    EXPECT_NE(std::find(r.events.begin(), r.events.end(), "AP-STA-POSSIBLE-PSK-MISMATCH 02:00:00:00:bb:01"),
              r.events.end());
}

TEST_F(ApWpa, TheAuthenticatorsAuthorisationOpensTheStationInTheTableAndTheDriver) {
    ap_station *sta = associated();
    ASSERT_NE(sta, nullptr);
    wpa_auth_hooks hooks;
    ap_wpa_fill_hooks(bss, &hooks);
    r.calls.clear();
    hooks.set_eapol(hooks.ctx, sta_addr, WPA_EAPOL_authorized, 1);
    EXPECT_TRUE(sta->flags & AP_STA_AUTHORIZED);
    EXPECT_NE(std::find(r.calls.begin(), r.calls.end(), "flags total=97 or=1"), r.calls.end());
    EXPECT_NE(std::find(r.events.begin(), r.events.end(), "AP-STA-CONNECTED 02:00:00:00:bb:01"),
              r.events.end());
    hooks.set_eapol(hooks.ctx, sta_addr, WPA_EAPOL_authorized, 0);
    EXPECT_FALSE(sta->flags & AP_STA_AUTHORIZED);
    EXPECT_NE(std::find(r.events.begin(), r.events.end(), "AP-STA-DISCONNECTED 02:00:00:00:bb:01"),
              r.events.end());
}

// The authenticator's Ethernet frames leave through the driver when it sends them itself:
// from the BSS's own address, with the authenticator's ethertype.
TEST_F(ApWpa, EthernetFramesOfTheAuthenticatorGoThroughTheDriver) {
    wpa_auth_hooks hooks;
    ap_wpa_fill_hooks(bss, &hooks);
    r.calls.clear();
    const Bytes payload = {1, 2, 3, 4, 5};
    EXPECT_EQ(hooks.send_ether(hooks.ctx, sta_addr, 0x88c7, payload.data(), payload.size()), 0);
    EXPECT_EQ(r.calls, std::vector<std::string>{"ether dst=01 src=00 proto=88c7 len=5"});
    ASSERT_FALSE(r.eapol.empty());
    EXPECT_EQ(r.eapol.back(), payload);
}

// On a BSS that offers both 802.1X and PSK, what a station chose decides: a PSK station
// gets no 802.1X port; an 802.1X station that holds a pairwise key gets its EAP frames
// encrypted, and its EAPOL-Start begins a new EAP run without taking that key away.
TEST_F(ApWpa, EightOTwoOneXFollowsTheKeyManagementTheStationChose) {
    ap_bss_config *c = bss->conf;
    c->ieee802_1x = 1;
    c->eap_server = 1;
    c->wpa_key_mgmt = WPA_KEY_MGMT_PSK | WPA_KEY_MGMT_IEEE8021X;
    ap_wpa_auth_deinit(bss);
    ASSERT_EQ(ap_wpa_auth_init(bss), 0);
    ASSERT_EQ(ap_wpa_auth_init_keys(bss), 0);
    // The EAP methods: without them every EAP run fails at once, and the station is sent
    // away 10 ms later, key and all.
    ASSERT_EQ(eap_server_register_methods(), 0);
    ASSERT_EQ(ap_ieee802_1x_init(bss), 0);
    ap_station *sta = associated();
    ASSERT_NE(sta, nullptr);
    ASSERT_EQ(ap_wpa_check_element(bss, sta, rsn(4, 4, 2).data(), rsn(4, 4, 2).size()), 0);
    ap_8021x_new_station(bss, sta);
    EXPECT_EQ(sta->eapol_sm, nullptr) << "a PSK station has no port";
    const Bytes start = {2, 1, 0, 0};
    ap_8021x_rx_eapol(bss, sta_addr, start.data(), start.size());
    eloop_run_due(0, 0);
    EXPECT_EQ(sta->eapol_sm, nullptr) << "nor does its EAPOL-Start make one";

    ASSERT_EQ(ap_wpa_check_element(bss, sta, rsn(4, 4, 1).data(), rsn(4, 4, 1).size()), 0);
    ap_wpa_auth_sta_start(bss, sta);
    eloop_run_due(0, 0);
    sta->wpa_sm->pairwise_set = 1; // as after an earlier 4-way handshake
    r.calls.clear();
    ap_8021x_new_station(bss, sta);
    eloop_run_due(0, 0);
    ASSERT_NE(sta->eapol_sm, nullptr);
    EXPECT_NE(std::find(r.calls.begin(), r.calls.end(), "eap encrypt=1"), r.calls.end())
        << ::testing::PrintToString(r.calls);
    EXPECT_EQ(std::find(r.calls.begin(), r.calls.end(), "eap encrypt=0"), r.calls.end());
    r.calls.clear();
    ap_8021x_rx_eapol(bss, sta_addr, start.data(), start.size());
    // Also what the next 20 ms bring: no disconnection waits either.
    eloop_run_due(0, 20000);
    for (const std::string &call : r.calls)
        EXPECT_NE(call.rfind("key alg=0", 0), 0u) << "the pairwise key stays: " << call;
    ap_station_free_all(bss);
    ap_ieee802_1x_deinit(bss);
    eap_server_methods_release_all();
}

// A group key the driver refuses fails the BSS's set-up instead of leaving an AP that
// announces WPA but can take no WPA station.
TEST_F(ApWpa, AGroupKeyTheDriverRefusesFailsTheSetUp) {
    ap_wpa_auth_deinit(bss);
    r.refuse_keys = true;
    ASSERT_EQ(ap_wpa_auth_init(bss), 0);
    EXPECT_EQ(ap_wpa_auth_init_keys(bss), -1);
    ap_station *sta = associated();
    ASSERT_NE(sta, nullptr);
    const Bytes element = rsn(4, 4, 2);
    EXPECT_NE(ap_wpa_check_element(bss, sta, element.data(), element.size()), 0);
}

} // namespace
