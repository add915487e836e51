// The access point's configuration: the defaults of a new record, PSK derivation and
// lookup, the consistency check, the access-list decision, and the configuration the
// supplicant builds from a network block.
#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_supplicant.h"
#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/cipher_text.h"
#include "wireless/core/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Lets std::unique_ptr release a configuration through apd_config_release instead of delete, so
// each test's record is freed when its ConfigPtr goes out of scope or is reset.
struct ConfigDeleter {
    void operator()(ap_config *c) const { apd_config_release(c); }
};
using ConfigPtr = std::unique_ptr<ap_config, ConfigDeleter>;

// Each call gives a fresh default record; tests that need a clean start call it again rather than
// undoing earlier changes.
ConfigPtr new_config() {
    return ConfigPtr(apd_config_new_default());
}

TEST(ApConfig, NewConfigurationCarriesTheDefaults) {
    ConfigPtr conf = new_config();
    ASSERT_NE(conf, nullptr);
    // The default record holds exactly one BSS, so bss[0] is valid here and in every test below.
    ASSERT_EQ(conf->num_bss, 1u);
    const ap_bss_config *bss = conf->bss[0];
    EXPECT_EQ(conf->beacon_int, 100);
    EXPECT_EQ(conf->rts_threshold, -1);
    EXPECT_EQ(conf->fragm_threshold, -1);
    EXPECT_EQ(conf->local_pwr_constraint, -1);
    EXPECT_EQ(conf->ht_capab, 0x000c);
    EXPECT_EQ(conf->ap_table_max_size, 255);
    EXPECT_EQ(conf->ap_table_expiration_time, 60);
    EXPECT_EQ(conf->track_sta_max_age, 180);
    EXPECT_EQ(bss->dtim_period, 2);
    EXPECT_EQ(bss->max_num_sta, 2007);
    EXPECT_EQ(bss->ap_max_inactivity, 300);
    EXPECT_EQ(bss->wpa_group_rekey, 600);
    EXPECT_EQ(bss->wpa_gmk_rekey, 86400);
    EXPECT_EQ(bss->eap_reauth_period, 3600);
    EXPECT_EQ(bss->auth_algs, 3);
    EXPECT_EQ(bss->wmm_enabled, -1);
    EXPECT_EQ(bss->max_listen_interval, 65535);
    EXPECT_EQ(bss->broadcast_key_idx_min, 1);
    EXPECT_EQ(bss->broadcast_key_idx_max, 2);
    // Voice, video, best effort, background queues; best effort .. voice WMM categories.
    const int txq[4][4] = {{1, 3, 7, 15}, {1, 7, 15, 30}, {3, 15, 63, 0}, {7, 15, 1023, 0}};
    // Each txq row reads AIFS, CWmin, CWmax, burst and each wmm row reads CWmin, CWmax, AIFS, TXOP
    // limit, the order the loop below checks them in.
    const int wmm[4][4] = {{4, 10, 3, 0}, {4, 10, 7, 0}, {3, 4, 2, 94}, {2, 3, 2, 47}};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(conf->tx_queue[i].aifs, txq[i][0]) << i;
        EXPECT_EQ(conf->tx_queue[i].cwmin, txq[i][1]) << i;
        EXPECT_EQ(conf->tx_queue[i].cwmax, txq[i][2]) << i;
        EXPECT_EQ(conf->tx_queue[i].burst, txq[i][3]) << i;
        EXPECT_EQ(conf->wmm_ac_params[i].cwmin, wmm[i][0]) << i;
        EXPECT_EQ(conf->wmm_ac_params[i].cwmax, wmm[i][1]) << i;
        EXPECT_EQ(conf->wmm_ac_params[i].aifs, wmm[i][2]) << i;
        EXPECT_EQ(conf->wmm_ac_params[i].txop_limit, wmm[i][3]) << i;
    }
    // The untouched defaults must pass the consistency check; CheckRefusesInconsistentSettings
    // starts from this passing record and changes one setting per case.
    EXPECT_EQ(ap_config_check(conf.get(), 1), 0);
}

// IEEE 802.11 passphrase-to-PSK vector: "password" with SSID "IEEE".
TEST(ApConfig, PassphraseYieldsOneGroupPskFromPbkdf2) {
    ConfigPtr conf = new_config();
    ap_bss_config *bss = conf->bss[0];
    // The SSID is a length-counted byte array, not a C string, so only the four bytes are copied
    // and ssid_len says how many count.
    memcpy(bss->ssid.ssid, "IEEE", 4);
    bss->ssid.ssid_len = 4;
    bss->ssid.wpa_passphrase = strdup("password");
    // Only the passphrase is set; derivation must build the 32-byte PSK from it together with the
    // SSID bytes.
    ASSERT_EQ(ap_config_derive_psk(bss), 0);
    ASSERT_NE(bss->ssid.wpa_psk, nullptr);
    // One passphrase gives a single list entry, flagged as group so it serves any station rather
    // than one address.
    EXPECT_EQ(bss->ssid.wpa_psk->next, nullptr);
    EXPECT_TRUE(bss->ssid.wpa_psk->group);
    const uint8_t want[32] = {0xf4, 0x2c, 0x6f, 0xc5, 0x2d, 0xf0, 0xeb, 0xef, 0x9e, 0xbb, 0x4b,
                              0x90, 0xb3, 0x8a, 0x5f, 0x90, 0x2e, 0x83, 0xfe, 0x1b, 0x13, 0x5a,
                              0x70, 0xe2, 0x3a, 0xed, 0x76, 0x2e, 0x97, 0x10, 0xa1, 0x2e};
    // The expected bytes are the vector for "password" and "IEEE"; changing either the SSID length
    // or a passphrase byte changes the result.
    EXPECT_EQ(memcmp(bss->ssid.wpa_psk->psk, want, 32), 0);
    // A second derivation adds nothing.
    ASSERT_EQ(ap_config_derive_psk(bss), 0);
    // Running derivation again must not append a second group entry, so the list still ends after
    // one node.
    EXPECT_EQ(bss->ssid.wpa_psk->next, nullptr);
}

TEST(ApConfig, PskLookupReturnsTheStationsOwnEntryOrTheGroupEntry) {
    ConfigPtr conf = new_config();
    ap_bss_config *bss = conf->bss[0];
    // sta1 and sta2 get entries of their own; sta3 has none, so it can only match the group entry.
    const uint8_t sta1[6] = {2, 0, 0, 0, 0, 1}, sta2[6] = {2, 0, 0, 0, 0, 2}, sta3[6] = {2, 0, 0, 0, 0, 3};
    ap_psk_entry *e[3];
    for (int i = 0; i < 3; i++) {
        // calloc zeroes every field, so e[2]->next is null and ends the list, and group stays 0
        // unless set below.
        e[i] = static_cast<ap_psk_entry *>(calloc(1, sizeof(ap_psk_entry)));
        // psk[0] of 1, 2 and 3 tells the entries apart, though the checks compare pointers.
        e[i]->psk[0] = static_cast<uint8_t>(i + 1);
    }
    memcpy(e[0]->addr, sta1, 6);
    memcpy(e[1]->addr, sta2, 6);
    e[2]->group = 1;
    e[0]->next = e[1];
    e[1]->next = e[2];
    // List order is sta1's entry, sta2's entry, then the group entry; lookups walk from this head.
    bss->ssid.wpa_psk = e[0];

    // The last argument is the previous match; null starts at the head, and sta3 matches neither
    // station entry, so the group entry comes back.
    const uint8_t *p = ap_config_get_psk(bss, sta3, nullptr, nullptr);
    EXPECT_EQ(p, e[2]->psk);
    // Passing the previous match resumes after it; past the group entry nothing is left, so the
    // result is null.
    EXPECT_EQ(ap_config_get_psk(bss, sta3, nullptr, p), nullptr);
    // sta2's own entry comes first, and a continued lookup then still yields the group entry, so a
    // station can be tried with both keys in turn.
    p = ap_config_get_psk(bss, sta2, nullptr, nullptr);
    EXPECT_EQ(p, e[1]->psk);
    EXPECT_EQ(ap_config_get_psk(bss, sta2, nullptr, p), e[2]->psk);
}

TEST(ApConfig, CheckRefusesInconsistentSettings) {
    // Each case names one change made to a fresh default record, so a failure points at the single
    // setting that made the check refuse.
    struct Case {
        const char *what;
        void (*change)(ap_config *);
    } cases[] = {
        {"WMM CWmax below CWmin",
         [](ap_config *c) { c->wmm_ac_params[2].cwmax = 3, c->wmm_ac_params[2].cwmin = 4; }},
        {"queue CWmax below CWmin", [](ap_config *c) { c->tx_queue[0].cwmax = 1; }},
        {"802.11d without country", [](ap_config *c) { c->ieee80211d = 1; }},
        {"802.11h without 802.11d", [](ap_config *c) { c->ieee80211h = 1; }},
        {"WPA-PSK without key", [](ap_config *c) { c->bss[0]->wpa = 2; }},
        {"802.1X without EAP server", [](ap_config *c) { c->bss[0]->ieee802_1x = 1; }},
    };
    // A new record per case keeps one case's change from leaking into the next.
    for (const Case &k : cases) {
        ConfigPtr conf = new_config();
        k.change(conf.get());
        EXPECT_EQ(ap_config_check(conf.get(), 1), -1) << k.what;
    }
}

TEST(ApConfig, AccessListDecision) {
    ConfigPtr conf = new_config();
    ap_bss_config *bss = conf->bss[0];
    // Each entry pairs an address with a VLAN id, here 5 for ...:01 and 0 for ...:09; the static
    // arrays are copied into malloc'd buffers rather than handed to the record.
    static ap_mac_acl_entry accept[2] = {{{2, 0, 0, 0, 0, 1}, 5}, {{2, 0, 0, 0, 0, 9}, 0}};
    static ap_mac_acl_entry deny[1] = {{{2, 0, 0, 0, 0, 4}, 0}};
    bss->accept_mac = static_cast<ap_mac_acl_entry *>(malloc(sizeof(accept)));
    memcpy(bss->accept_mac, accept, sizeof(accept));
    bss->num_accept_mac = 2;
    bss->deny_mac = static_cast<ap_mac_acl_entry *>(malloc(sizeof(deny)));
    memcpy(bss->deny_mac, deny, sizeof(deny));
    bss->num_deny_mac = 1;
    const uint8_t listed[6] = {2, 0, 0, 0, 0, 1}, denied[6] = {2, 0, 0, 0, 0, 4},
                  other[6] = {2, 0, 0, 0, 0, 7};
    int vlan = 0;
    // Under the default macaddr_acl an address on the accept list is accepted and its VLAN id is
    // written through vlan.
    EXPECT_EQ(ap_config_check_acl(bss, listed, &vlan), AP_ACL_ACCEPT);
    EXPECT_EQ(vlan, 5);
    EXPECT_EQ(ap_config_check_acl(bss, denied, &vlan), AP_ACL_REJECT);
    // Under the default policy an address on neither list is accepted; only the deny list rejects.
    EXPECT_EQ(ap_config_check_acl(bss, other, &vlan), AP_ACL_ACCEPT);
    bss->macaddr_acl = AP_DENY_UNLESS_ACCEPTED;
    // With AP_DENY_UNLESS_ACCEPTED the same unlisted address is rejected, since only the accept
    // list admits stations.
    EXPECT_EQ(ap_config_check_acl(bss, other, &vlan), AP_ACL_REJECT);
    bss->macaddr_acl = 2;
    // With policy value 2 the unlisted address is neither accepted nor rejected but left as
    // AP_ACL_PENDING.
    EXPECT_EQ(ap_config_check_acl(bss, other, &vlan), AP_ACL_PENDING);
}

// ---------------------------------------------------------------- from a network block

struct FromNetwork : ::testing::Test {
    // net is added to wconf, and TearDown frees no more than wconf and conf.
    wpa_config *wconf = nullptr;
    wpa_network *net = nullptr;
    // Value-initialised, so every field but conf and ifname starts zero or null, including global,
    // which only PerStationPskFollowsThePeerToPeerSetting sets.
    wpa_iface iface{};
    ConfigPtr conf;

    // Each test starts from a network block with SSID qmr-ap, mode 2 and 2412 MHz, then adds its
    // own fields before build(); the quoted ssid value is stored as the six bytes without quotes.
    void SetUp() override {
        wconf = wpa_config_alloc_empty(nullptr, nullptr);
        ASSERT_NE(wconf, nullptr);
        net = wpa_config_add_network(wconf);
        ASSERT_NE(net, nullptr);
        wpa_config_set_network_defaults(net);
        set("ssid", "\"qmr-ap\"");
        set("mode", "2");
        set("frequency", "2412");
        iface.conf = wconf;
        // build() copies this name into bss->iface, as the open-network test checks.
        strcpy(iface.ifname, "wlan0");
        conf = new_config();
    }
    void TearDown() override {
        // The built configuration is released before the supplicant configuration it was read
        // from.
        conf.reset();
        wpa_config_free(wconf);
    }
    void set(const char *name, const char *value) {
        // ASSERT_GE in this helper returns only from set, so a refused field is reported as a
        // failure while the calling test keeps running.
        ASSERT_GE(wpa_config_set_network_field(net, name, value, 0), 0) << name;
    }
    // Fills conf from net through iface; 0 on success, -1 when the frequency maps to no channel,
    // as UnknownFrequencyFails shows.
    int build() { return supp_ap_config_from_network(&iface, net, conf.get()); }
};

TEST_F(FromNetwork, OpenNetworkGivesAnOpenBssOnItsChannel) {
    set("key_mgmt", "NONE");
    ASSERT_EQ(build(), 0);
    const ap_bss_config *bss = conf->bss[0];
    EXPECT_STREQ(bss->iface, "wlan0");
    EXPECT_EQ(bss->ssid.ssid_len, 6u);
    EXPECT_EQ(memcmp(bss->ssid.ssid, "qmr-ap", 6), 0);
    EXPECT_TRUE(bss->ssid.ssid_set);
    EXPECT_EQ(conf->hw_mode, HW_MODE_IEEE80211G);
    // 2412 MHz maps to channel 1 in 802.11g mode.
    EXPECT_EQ(conf->channel, 1);
    EXPECT_EQ(bss->wpa, 0);
    EXPECT_EQ(bss->ssid.security_policy, AP_SEC_PLAINTEXT);
    // An open network with a broadcast SSID gets wps_state 2;
    // HiddenOpenNetworkKeepsWpsUnconfigured shows 0 once the SSID is hidden.
    EXPECT_EQ(bss->wps_state, 2);
    // The built BSS allows 128 stations in place of the default 2007.
    EXPECT_EQ(bss->max_num_sta, 128);
    EXPECT_EQ(bss->p2p, 0);
    EXPECT_EQ(ap_config_check(conf.get(), 1), 0);
}

// The supplicant's WMM parameters replace the AP defaults: TXOP 93 for video and 46 for
// voice instead of 94 and 47.
TEST_F(FromNetwork, SupplicantWmmParametersReplaceTheApDefaults) {
    set("key_mgmt", "NONE");
    ASSERT_EQ(build(), 0);
    // Indices 2 and 3 are video and voice, per the defaults' table comment.
    EXPECT_EQ(conf->wmm_ac_params[2].txop_limit, 93);
    EXPECT_EQ(conf->wmm_ac_params[3].txop_limit, 46);
    // These AIFS values equal the defaults, so only the TXOP limits show that the supplicant's
    // parameters were applied.
    EXPECT_EQ(conf->wmm_ac_params[0].aifs, 3);
    EXPECT_EQ(conf->wmm_ac_params[1].aifs, 7);
}

TEST_F(FromNetwork, Wpa2PskGetsCcmpGroupAndLongRekeyAndWps) {
    set("key_mgmt", "WPA-PSK");
    set("proto", "RSN");
    set("pairwise", "CCMP");
    set("psk", "\"secret-passphrase\"");
    ASSERT_EQ(build(), 0);
    const ap_bss_config *bss = conf->bss[0];
    EXPECT_EQ(bss->wpa, WPA_PROTO_RSN);
    EXPECT_EQ(bss->wpa_key_mgmt, WPA_KEY_MGMT_PSK);
    EXPECT_EQ(bss->rsn_pairwise, WPA_CIPHER_CCMP);
    // The group cipher follows the single pairwise cipher, CCMP, and that choice lifts the group
    // rekey from the default 600 to 86400 seconds.
    EXPECT_EQ(bss->wpa_group, WPA_CIPHER_CCMP);
    EXPECT_EQ(bss->wpa_group_rekey, 86400);
    EXPECT_EQ(bss->ssid.security_policy, AP_SEC_WPA_PSK);
    ASSERT_NE(bss->ssid.wpa_passphrase, nullptr);
    // The passphrase is stored with its quotes stripped, rather than a PSK derived from it.
    EXPECT_STREQ(bss->ssid.wpa_passphrase, "secret-passphrase");
    EXPECT_EQ(bss->wps_state, 2);
    EXPECT_EQ(ap_config_check(conf.get(), 1), 0);
}

TEST_F(FromNetwork, TkipOnlyWpaGetsNoWps) {
    set("key_mgmt", "WPA-PSK");
    set("proto", "WPA");
    set("pairwise", "TKIP");
    set("psk", "\"secret-passphrase\"");
    ASSERT_EQ(build(), 0);
    // TKIP-only WPA leaves WPS off, a TKIP group and the default 600-second rekey.
    EXPECT_EQ(conf->bss[0]->wps_state, 0);
    EXPECT_EQ(conf->bss[0]->wpa_group, WPA_CIPHER_TKIP);
    EXPECT_EQ(conf->bss[0]->wpa_group_rekey, 600);
}

// The network block's group rekey interval holds over the default and over the longer
// interval a CCMP group gets; without it the defaults stay.
TEST_F(FromNetwork, NetworkGroupRekeyIntervalHoldsOverTheDefaults) {
    // Each row gives proto, pairwise cipher, an optional group_rekey field value and the interval
    // expected in the built BSS.
    struct Case {
        const char *proto, *pairwise, *group_rekey;
        int expected;
    } cases[] = {
        {"RSN", "CCMP", "30", 30},
        {"WPA", "TKIP", "45", 45},
        {"RSN", "CCMP", nullptr, 86400},
        {"WPA", "TKIP", nullptr, 600},
    };
    for (const Case &c : cases) {
        // TearDown then SetUp rebuilds the fixture so each row starts from a fresh network block
        // and configuration; gtest runs the final TearDown itself.
        TearDown();
        SetUp();
        set("key_mgmt", "WPA-PSK");
        set("proto", c.proto);
        set("pairwise", c.pairwise);
        set("psk", "\"secret-passphrase\"");
        // A null group_rekey leaves the field unset, so the last two rows show the CCMP 86400 and
        // TKIP 600 defaults.
        if (c.group_rekey) set("group_rekey", c.group_rekey);
        ASSERT_EQ(build(), 0) << c.proto;
        EXPECT_EQ(conf->bss[0]->wpa_group_rekey, c.expected)
            << c.proto << " " << (c.group_rekey ? c.group_rekey : "-");
    }
}

TEST_F(FromNetwork, HiddenOpenNetworkKeepsWpsUnconfigured) {
    set("key_mgmt", "NONE");
    set("ignore_broadcast_ssid", "1");
    ASSERT_EQ(build(), 0);
    // Hiding the SSID keeps wps_state at 0 even for an open network.
    EXPECT_EQ(conf->bss[0]->wps_state, 0);
    EXPECT_EQ(conf->bss[0]->ignore_broadcast_ssid, 1);
}

TEST_F(FromNetwork, NetworkValuesOverrideBeaconAndDtim) {
    set("key_mgmt", "NONE");
    set("beacon_int", "200");
    set("dtim_period", "3");
    set("frequency", "5180");
    ASSERT_EQ(build(), 0);
    EXPECT_EQ(conf->beacon_int, 200);
    EXPECT_EQ(conf->bss[0]->dtim_period, 3);
    // 5180 MHz selects 802.11a mode and channel 36.
    EXPECT_EQ(conf->hw_mode, HW_MODE_IEEE80211A);
    EXPECT_EQ(conf->channel, 36);
}

// "P2P_SET per_sta_psk" gives every enrollee of the registrar a PSK of its own.
TEST_F(FromNetwork, PerStationPskFollowsThePeerToPeerSetting) {
    set("key_mgmt", "WPA-PSK");
    set("psk", "\"qmr-secret\"");
    // iface.global is null until here; build() reads p2p_per_sta_psk through it, and with that
    // zero wpa_psk_per_enrollee stays 0.
    wpa_global global{};
    iface.global = &global;
    ASSERT_EQ(build(), 0);
    EXPECT_EQ(conf->bss[0]->wpa_psk_per_enrollee, 0);
    global.p2p_per_sta_psk = 1;
    // A fresh record, so the second build does not start from values the first one wrote.
    conf = new_config();
    ASSERT_EQ(build(), 0);
    EXPECT_EQ(conf->bss[0]->wpa_psk_per_enrollee, 1);
    // Cleared before global leaves scope, so iface holds no dangling pointer when TearDown runs.
    iface.global = nullptr;
}

TEST_F(FromNetwork, UnknownFrequencyFails) {
    set("key_mgmt", "NONE");
    // Written straight into the network block, bypassing field parsing; 1000 MHz maps to no band
    // or channel, so build() returns -1.
    net->frequency = 1000;
    EXPECT_EQ(build(), -1);
}

} // namespace
