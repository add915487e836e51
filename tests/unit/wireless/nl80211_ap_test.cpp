// The nl80211 back end as an access point, against the stand-in kernel behind its socket
// seam: the attributes of START_AP / SET_BEACON and the SET_BSS that follows, the radio
// settings, the station entries, client polls, the address filter, management frames,
// the end of beaconing, virtual interfaces, the monitor interface's packet socket, and what
// the kernel sees of an AP's bring-up.
#include "nl80211_fake.h"
#include "wireless/ap/ap_beacon.h"
#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/core/cipher_text.h"
#include "wireless/core/eloop.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/core/wpabuf.h"
#include "wireless/drivers/driver_nl80211.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <map>
#include <netlink/attr.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <ostream>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace nlfake;

namespace {

// Both addresses have 0x02 in the first byte, the locally administered bit, and are unicast; own
// is the AP's address, used below as source and BSSID, and sta is the client.
const uint8_t own[6] = {0x02, 0x00, 0x00, 0x00, 0x01, 0x00};
const uint8_t sta[6] = {0x02, 0x5a, 0x00, 0x00, 0x00, 0x01};

using Bytes = std::vector<uint8_t>;

// The attributes nested in one attribute's payload.
std::map<int, Bytes> nested(const Bytes &payload) {
    // Keyed by attribute type, so when a type repeats in the payload the last occurrence wins; a
    // payload too short for one header gives an empty map.
    std::map<int, Bytes> out;
    const auto *a = reinterpret_cast<const nlattr *>(payload.data());
    int rem = static_cast<int>(payload.size());
    // nla_ok stops at the first attribute whose length runs past the remaining bytes, so a
    // truncated payload yields only its whole attributes.
    for (; nla_ok(a, rem); a = nla_next(a, &rem)) {
        const auto *p = static_cast<const uint8_t *>(nla_data(a));
        out[nla_type(a)] = Bytes(p, p + nla_len(a));
    }
    return out;
}

// Copies at most four bytes into a zeroed value, so a shorter payload leaves the remaining bytes
// zero instead of reading past the vector.
uint32_t u32_of(const Bytes &b) {
    uint32_t v = 0;
    memcpy(&v, b.data(), std::min(b.size(), sizeof(v)));
    return v;
}
uint16_t u16_of(const Bytes &b) {
    uint16_t v = 0;
    memcpy(&v, b.data(), std::min(b.size(), sizeof(v)));
    return v;
}

class Nl80211Ap : public ::testing::Test {
protected:
    Kernel k;
    void *global = nullptr;
    void *priv = nullptr;
    int token = 0;
    const wpa_driver_ops &ops() { return wpa_driver_nl80211_ops; }

    void SetUp() override {
        eloop_init();
        k.install();
        // A radio that polls clients and reports data TX status needs no monitor interface.
        k.radio.probe_client_tx_status = true;
        observe();
    }
    void TearDown() override {
        // The interface is torn down before the global state it was created under, in the reverse
        // order of start_ap_mode.
        if (priv) ops().deinit(priv);
        if (global) ops().global_deinit(global);
        supplicant_event_set_observer(nullptr);
        eloop_destroy();
    }
    // The radio up as an access point on 2412 MHz, as the supplicant asks for it.
    void start_ap_mode() {
        global = ops().global_init(&token);
        ASSERT_NE(global, nullptr);
        priv = ops().init2(&token, "wlan0", global);
        ASSERT_NE(priv, nullptr);
        // Mode 2 in the associate parameters is what puts the interface into AP mode; the
        // assertion after the call checks the resulting nlmode.
        wpa_driver_associate_params p{};
        p.mode = 2;
        p.ssid = reinterpret_cast<const uint8_t *>("qmr-ap");
        p.ssid_len = 6;
        p.freq.freq = 2412;
        ASSERT_EQ(ops().associate(priv, &p), 0);
        ASSERT_TRUE(nl80211_is_ap(bss()->drv->nlmode));
        // Clearing here means each test's counts and last() lookups see only the messages its own
        // calls send, not the mode change of the bring-up.
        k.clear();
    }
    nl80211_iface *bss() { return static_cast<nl80211_iface *>(priv); }

    // A minimal beacon head and tail: the driver passes them through unchanged, which the first
    // test checks byte for byte.
    Bytes head = {0x80, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    Bytes tail = {0x2d, 0x01, 0x00};
    wpa_freq_params freq{};
    // Each call resets freq to 2412, and p.freq points at the fixture member, so a test can move
    // the channel by writing freq.freq between set_ap calls.
    wpa_driver_ap_params ap_params() {
        wpa_driver_ap_params p{};
        p.head = head.data();
        p.head_len = head.size();
        p.tail = tail.data();
        p.tail_len = tail.size();
        p.beacon_int = 100;
        p.dtim_period = 2;
        p.ssid = reinterpret_cast<const uint8_t *>("qmr-ap");
        p.ssid_len = 6;
        p.auth_algs = WPA_AUTH_ALG_OPEN;
        // -1 marks each of these BSS settings as unset; the first test shows an unset setting
        // never reaches SET_BSS, while a value of 0 does.
        p.cts_protect = p.preamble = p.short_slot_time = p.ht_opmode = p.isolate = -1;
        freq.freq = 2412;
        p.freq = &freq;
        return p;
    }
};

TEST_F(Nl80211Ap, OpenApStartsWithStartApAndItsAttributes) {
    start_ap_mode();
    wpa_driver_ap_params p = ap_params();
    // Rates are in 100 kbit/s units and end at -1; SET_BSS carries them in 500 kbit/s units:
    // 10/5=2, 20/5=4, 55/5=11, 110/5=22.
    static const int basic[] = {10, 20, 55, 110, -1};
    p.basic_rates = basic;
    p.isolate = 0;
    ASSERT_EQ(ops().set_ap(priv, &p), 0);
    const Sent *s = k.last(NL80211_CMD_START_AP);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(*s->attr(NL80211_ATTR_BEACON_HEAD), head);
    EXPECT_EQ(*s->attr(NL80211_ATTR_BEACON_TAIL), tail);
    EXPECT_EQ(s->u32(NL80211_ATTR_BEACON_INTERVAL), 100u);
    EXPECT_EQ(s->u32(NL80211_ATTR_DTIM_PERIOD), 2u);
    EXPECT_EQ(*s->attr(NL80211_ATTR_SSID), (Bytes{'q', 'm', 'r', '-', 'a', 'p'}));
    EXPECT_EQ(s->u32(NL80211_ATTR_HIDDEN_SSID), static_cast<uint32_t>(NL80211_HIDDEN_SSID_NOT_IN_USE));
    EXPECT_EQ(s->u32(NL80211_ATTR_AUTH_TYPE), static_cast<uint32_t>(NL80211_AUTHTYPE_OPEN_SYSTEM));
    // An open AP with no WPA settings must send none of the security, SMPS, PBSS or inactivity
    // attributes; each absent type is printed if it shows up.
    for (int absent : {NL80211_ATTR_PRIVACY, NL80211_ATTR_WPA_VERSIONS, NL80211_ATTR_AKM_SUITES,
                       NL80211_ATTR_CIPHER_SUITES_PAIRWISE, NL80211_ATTR_CIPHER_SUITE_GROUP,
                       NL80211_ATTR_CONTROL_PORT_ETHERTYPE, NL80211_ATTR_SMPS_MODE, NL80211_ATTR_PBSS,
                       NL80211_ATTR_INACTIVITY_TIMEOUT})
        EXPECT_FALSE(s->has(absent)) << absent;
    EXPECT_TRUE(bss()->beacon_set);
    EXPECT_EQ(bss()->freq, 2412);
    // The BSS settings follow: only those set, basic rates in 500 kbit/s.
    const Sent *b = k.last(NL80211_CMD_SET_BSS);
    ASSERT_NE(b, nullptr);
    EXPECT_GT(b - s, 0);
    EXPECT_FALSE(b->has(NL80211_ATTR_BSS_CTS_PROT));
    EXPECT_FALSE(b->has(NL80211_ATTR_BSS_HT_OPMODE));
    // isolate was set to 0, not left at -1, so it is sent even though it is zero.
    EXPECT_EQ(b->u8(NL80211_ATTR_AP_ISOLATE), 0);
    EXPECT_EQ(*b->attr(NL80211_ATTR_BSS_BASIC_RATES), (Bytes{2, 4, 11, 22}));
}

TEST_F(Nl80211Ap, SecuritySuitesAreSentInTheirOrder) {
    start_ap_mode();
    wpa_driver_ap_params p = ap_params();
    p.privacy = 1;
    // With both open and shared key authentication allowed, no single AUTH_TYPE is sent, which the
    // check below expects.
    p.auth_algs = WPA_AUTH_ALG_OPEN | WPA_AUTH_ALG_SHARED;
    p.wpa_version = WPA_PROTO_WPA | WPA_PROTO_RSN;
    p.key_mgmt_suites = WPA_KEY_MGMT_PSK | WPA_KEY_MGMT_IEEE8021X;
    p.pairwise_ciphers = WPA_CIPHER_TKIP | WPA_CIPHER_CCMP;
    p.group_cipher = WPA_CIPHER_TKIP;
    // hide_ssid 2 is expected to map to the zero-contents form of a hidden SSID, not the
    // zero-length one.
    p.hide_ssid = 2;
    p.ht_opmode = 0;
    p.smps_mode = 4;
    ASSERT_EQ(ops().set_ap(priv, &p), 0);
    const Sent *s = k.last(NL80211_CMD_START_AP);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->has(NL80211_ATTR_PRIVACY));
    EXPECT_FALSE(s->has(NL80211_ATTR_AUTH_TYPE));
    EXPECT_EQ(s->u32(NL80211_ATTR_HIDDEN_SSID), static_cast<uint32_t>(NL80211_HIDDEN_SSID_ZERO_CONTENTS));
    // Both WPA and RSN were requested, so the two version bits give 3.
    EXPECT_EQ(s->u32(NL80211_ATTR_WPA_VERSIONS), 3u);
    const Bytes &akm = *s->attr(NL80211_ATTR_AKM_SUITES);
    ASSERT_EQ(akm.size(), 8u);
    // The AKM list comes out as 802.1X (suite 1) before PSK (suite 2), whatever order the flags
    // were given in, each as a four-byte suite selector.
    EXPECT_EQ(u32_of(Bytes(akm.begin(), akm.begin() + 4)), 0x000FAC01u);
    EXPECT_EQ(u32_of(Bytes(akm.begin() + 4, akm.end())), 0x000FAC02u);
    const Bytes &pw = *s->attr(NL80211_ATTR_CIPHER_SUITES_PAIRWISE);
    ASSERT_EQ(pw.size(), 8u);
    // Pairwise ciphers also follow the driver's fixed order rather than the flag order: CCMP
    // (suite 4) and then TKIP (suite 2).
    EXPECT_EQ(u32_of(Bytes(pw.begin(), pw.begin() + 4)), 0x000FAC04u); // CCMP before TKIP
    EXPECT_EQ(u32_of(Bytes(pw.begin() + 4, pw.end())), 0x000FAC02u);
    EXPECT_EQ(s->u32(NL80211_ATTR_CIPHER_SUITE_GROUP), 0x000FAC02u);
    // smps_mode 4 is expected to arrive as dynamic SMPS in a single byte.
    EXPECT_EQ(s->u8(NL80211_ATTR_SMPS_MODE), static_cast<uint8_t>(NL80211_SMPS_DYNAMIC));
}

TEST_F(Nl80211Ap, Ieee8021xWithoutWpaOpensTheControlPort) {
    start_ap_mode();
    wpa_driver_ap_params p = ap_params();
    // 802.1X without WPA, here with WEP104, must still let EAPOL frames through the control port
    // before any keys exist.
    p.key_mgmt_suites = WPA_KEY_MGMT_IEEE8021X_NO_WPA;
    p.pairwise_ciphers = WPA_CIPHER_WEP104;
    ASSERT_EQ(ops().set_ap(priv, &p), 0);
    const Sent *s = k.last(NL80211_CMD_START_AP);
    // 0x888e is the EAPOL ethertype; CONTROL_PORT_NO_ENCRYPT lets those frames go out unencrypted.
    EXPECT_EQ(s->u16(NL80211_ATTR_CONTROL_PORT_ETHERTYPE), 0x888e);
    EXPECT_TRUE(s->has(NL80211_ATTR_CONTROL_PORT_NO_ENCRYPT));
}

TEST_F(Nl80211Ap, RunningApUpdatesWithSetBeaconAndMovesChannelOnlyOnChange) {
    start_ap_mode();
    wpa_driver_ap_params p = ap_params();
    ASSERT_EQ(ops().set_ap(priv, &p), 0);
    k.clear();
    // A second set_ap with the same parameters finds the beacon already set and sends an update
    // instead of starting again, and keeps the channel since the frequency did not change.
    ASSERT_EQ(ops().set_ap(priv, &p), 0);
    EXPECT_EQ(k.count(NL80211_CMD_START_AP), 0u);
    EXPECT_EQ(k.count(NL80211_CMD_SET_BEACON), 1u);
    EXPECT_EQ(k.count(NL80211_CMD_SET_CHANNEL), 0u);
    // Only a change of frequency in the parameters adds SET_CHANNEL, and the interface's
    // remembered frequency follows it.
    freq.freq = 2437;
    ASSERT_EQ(ops().set_ap(priv, &p), 0);
    const Sent *ch = k.last(NL80211_CMD_SET_CHANNEL);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(ch->u32(NL80211_ATTR_WIPHY_FREQ), 2437u);
    EXPECT_EQ(bss()->freq, 2437);
    // The re-enable flag starts beaconing afresh.
    p.reenable = 1;
    ASSERT_EQ(ops().set_ap(priv, &p), 0);
    // reenable sends START_AP again although the beacon was already set.
    EXPECT_EQ(k.count(NL80211_CMD_START_AP), 1u);
}

TEST_F(Nl80211Ap, KernelRefusalLeavesBeaconUnsetAndSendsNoBssSettings) {
    start_ap_mode();
    k.errors[NL80211_CMD_START_AP].push_back(-EBUSY);
    wpa_driver_ap_params p = ap_params();
    EXPECT_EQ(ops().set_ap(priv, &p), -EBUSY);
    EXPECT_FALSE(bss()->beacon_set);
    // SET_BSS comes only after a successful START_AP, so a refused start sends none.
    EXPECT_EQ(k.count(NL80211_CMD_SET_BSS), 0u);
}

TEST_F(Nl80211Ap, RadioSettingsGoOutAsSetWiphy) {
    start_ap_mode();
    struct Case {
        const char *what;
        int (*call)(void *);
        int attr;
        uint32_t want;
    } cases[] = {
        {"rts 2347 off", [](void *p) { return wpa_driver_nl80211_ops.set_rts(p, 2347); },
         NL80211_ATTR_WIPHY_RTS_THRESHOLD, 0xffffffffu},
        {"rts 2346 kept", [](void *p) { return wpa_driver_nl80211_ops.set_rts(p, 2346); },
         NL80211_ATTR_WIPHY_RTS_THRESHOLD, 2346},
        {"frag 2346 off", [](void *p) { return wpa_driver_nl80211_ops.set_frag(p, 2346); },
         NL80211_ATTR_WIPHY_FRAG_THRESHOLD, 0xffffffffu},
        {"frag 2345 kept", [](void *p) { return wpa_driver_nl80211_ops.set_frag(p, 2345); },
         NL80211_ATTR_WIPHY_FRAG_THRESHOLD, 2345},
    };
    // 2347 for RTS and 2346 for fragmentation are sent as 0xffffffff, which turns the threshold
    // off; one below either limit is sent as given.
    for (const Case &c : cases) {
        k.clear();
        ASSERT_EQ(c.call(priv), 0) << c.what;
        const Sent *s = k.last(NL80211_CMD_SET_WIPHY);
        ASSERT_NE(s, nullptr) << c.what;
        EXPECT_EQ(s->u32(c.attr), c.want) << c.what;
    }
    k.clear();
    wpa_freq_params f{};
    f.freq = 2462;
    ASSERT_EQ(ops().set_freq(priv, &f), 0);
    // set_freq goes out as SET_WIPHY with the frequency and updates bss()->freq to match.
    EXPECT_EQ(k.last(NL80211_CMD_SET_WIPHY)->u32(NL80211_ATTR_WIPHY_FREQ), 2462u);
    EXPECT_EQ(bss()->freq, 2462);
}

TEST_F(Nl80211Ap, TxQueueBurstBecomesTxopInUnitsOf32us) {
    start_ap_mode();
    // Arguments are queue 1, AIFS 1, CWmin 7, CWmax 15 and burst 30.
    ASSERT_EQ(ops().set_tx_queue_params(priv, 1, 1, 7, 15, 30), 0);
    const Sent *s = k.last(NL80211_CMD_SET_WIPHY);
    ASSERT_NE(s, nullptr);
    // The queue parameters nest twice: the outer list holds one entry per queue, here at index 1,
    // and that entry holds the per-queue attributes.
    auto outer = nested(*s->attr(NL80211_ATTR_WIPHY_TXQ_PARAMS));
    ASSERT_EQ(outer.count(1), 1u);
    auto q = nested(outer[1]);
    EXPECT_EQ(q[NL80211_TXQ_ATTR_AC][0], 1);
    // 94 matches a burst of 30 tenths of a millisecond, 3000 µs, in 32 µs units: 3000/32 = 93.75,
    // rounded to 94.
    EXPECT_EQ(u16_of(q[NL80211_TXQ_ATTR_TXOP]), 94);
    EXPECT_EQ(u16_of(q[NL80211_TXQ_ATTR_CWMIN]), 7);
    EXPECT_EQ(u16_of(q[NL80211_TXQ_ATTR_CWMAX]), 15);
    EXPECT_EQ(q[NL80211_TXQ_ATTR_AIFS][0], 1);
    // Queue index 4 is past the four queues and is refused with -1.
    EXPECT_EQ(ops().set_tx_queue_params(priv, 4, 1, 7, 15, 30), -1);
}

TEST_F(Nl80211Ap, NewStationCarriesItsEntryAndFlags) {
    start_ap_mode();
    // Rate bytes with the high bit set are basic rates; they are passed to the kernel unchanged.
    const uint8_t rates[4] = {0x82, 0x84, 0x8b, 0x96};
    wpa_driver_sta_add_params p{};
    p.addr = sta;
    p.aid = 0;
    p.capability = 0x0401;
    p.supp_rates = rates;
    p.supp_rates_len = sizeof(rates);
    p.listen_interval = 10;
    p.flags = WPA_STA_WMM | WPA_STA_SHORT_PREAMBLE;
    p.qosinfo = 0x6f; // queues 0xf, max SP 3
    ASSERT_EQ(ops().sta_add(priv, &p), 0);
    const Sent *s = k.last(NL80211_CMD_NEW_STATION);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(*s->attr(NL80211_ATTR_MAC), Bytes(sta, sta + 6));
    EXPECT_EQ(s->u16(NL80211_ATTR_STA_AID), 1); // 0 becomes 1
    EXPECT_EQ(s->u16(NL80211_ATTR_STA_LISTEN_INTERVAL), 10);
    EXPECT_EQ(s->u16(NL80211_ATTR_STA_CAPABILITY), 0x0401);
    EXPECT_EQ(*s->attr(NL80211_ATTR_STA_SUPPORTED_RATES), Bytes(rates, rates + 4));
    // The station entry carries the P2P power-save support attribute in this case as well.
    EXPECT_TRUE(s->has(NL80211_ATTR_STA_SUPPORT_P2P_PS));
    nl80211_sta_flag_update upd{};
    memcpy(&upd, s->attr(NL80211_ATTR_STA_FLAGS2)->data(), sizeof(upd));
    const uint32_t want = (1u << NL80211_STA_FLAG_WME) | (1u << NL80211_STA_FLAG_SHORT_PREAMBLE);
    EXPECT_EQ(upd.set, want);
    EXPECT_EQ(upd.mask, want); // no full client state: authenticated/associated left out
    auto wme = nested(*s->attr(NL80211_ATTR_STA_WME));
    // From qosinfo 0x6f the low four bits give the U-APSD queues 0xf, and bits 5 and 6 give the
    // max service period: (0x6f >> 5) & 3 = 3.
    EXPECT_EQ(wme[NL80211_STA_WME_UAPSD_QUEUES][0], 0xf);
    EXPECT_EQ(wme[NL80211_STA_WME_MAX_SP][0], 3);

    // An update goes out as SET_STATION without AID; an existing entry counts as success.
    k.clear();
    // set turns sta_add into an update of an existing entry, which sends no AID and no rates.
    p.set = 1;
    k.errors[NL80211_CMD_SET_STATION].push_back(-EEXIST);
    EXPECT_EQ(ops().sta_add(priv, &p), 0);
    const Sent *u = k.last(NL80211_CMD_SET_STATION);
    ASSERT_NE(u, nullptr);
    EXPECT_FALSE(u->has(NL80211_ATTR_STA_AID));
    EXPECT_FALSE(u->has(NL80211_ATTR_STA_SUPPORTED_RATES));
    // A TDLS peer needs TDLS support.
    p.flags |= WPA_STA_TDLS_PEER;
    EXPECT_EQ(ops().sta_add(priv, &p), -EOPNOTSUPP);
}

// The AP software adds an associating station with its authenticated and associated
// flags; a radio without full client state takes neither, so neither may be set outside
// the mask (the kernel ignores such bits, a strict peer refuses the request).
TEST_F(Nl80211Ap, NewStationSetsNoFlagOutsideItsMask) {
    start_ap_mode();
    const uint8_t rates[1] = {0x82};
    wpa_driver_sta_add_params p{};
    p.addr = sta;
    p.aid = 3;
    p.supp_rates = rates;
    p.supp_rates_len = sizeof(rates);
    p.listen_interval = 10;
    // Only AUTHORIZED is expected to survive, in both set and mask; AUTHENTICATED and ASSOCIATED
    // are dropped from both.
    p.flags = WPA_STA_AUTHENTICATED | WPA_STA_ASSOCIATED | WPA_STA_AUTHORIZED;
    ASSERT_EQ(ops().sta_add(priv, &p), 0);
    const Sent *s = k.last(NL80211_CMD_NEW_STATION);
    ASSERT_NE(s, nullptr);
    nl80211_sta_flag_update upd{};
    memcpy(&upd, s->attr(NL80211_ATTR_STA_FLAGS2)->data(), sizeof(upd));
    EXPECT_EQ(upd.mask, 1u << NL80211_STA_FLAG_AUTHORIZED);
    EXPECT_EQ(upd.set, 1u << NL80211_STA_FLAG_AUTHORIZED);
}

TEST_F(Nl80211Ap, StationFlagsUpdateCarriesLegacyAndMaskedFlags) {
    start_ap_mode();
    // Arguments after the address are the full flag set, the flags to set and the flags to keep;
    // ~0u keeps everything.
    ASSERT_EQ(ops().sta_set_flags(priv, sta, WPA_STA_AUTHORIZED | WPA_STA_WMM, WPA_STA_AUTHORIZED, ~0u), 0);
    const Sent *s = k.last(NL80211_CMD_SET_STATION);
    ASSERT_NE(s, nullptr);
    // The legacy STA_FLAGS nest lists one attribute per flag the kernel should set; MFP was not
    // asked for and must not appear.
    auto legacy = nested(*s->attr(NL80211_ATTR_STA_FLAGS));
    EXPECT_EQ(legacy.count(NL80211_STA_FLAG_AUTHORIZED), 1u);
    EXPECT_EQ(legacy.count(NL80211_STA_FLAG_WME), 1u);
    EXPECT_EQ(legacy.count(NL80211_STA_FLAG_MFP), 0u);
    nl80211_sta_flag_update upd{};
    memcpy(&upd, s->attr(NL80211_ATTR_STA_FLAGS2)->data(), sizeof(upd));
    // FLAGS2, unlike the legacy nest, carries only AUTHORIZED here, not WME.
    EXPECT_EQ(upd.set, 1u << NL80211_STA_FLAG_AUTHORIZED);
    EXPECT_EQ(upd.mask, 1u << NL80211_STA_FLAG_AUTHORIZED);
    k.clear();
    // Clearing AUTHORIZED: the keep mask lacks it, so the mask names it while set stays 0.
    ASSERT_EQ(ops().sta_set_flags(priv, sta, 0, 0, ~static_cast<unsigned int>(WPA_STA_AUTHORIZED)), 0);
    memcpy(&upd, k.last(NL80211_CMD_SET_STATION)->attr(NL80211_ATTR_STA_FLAGS2)->data(), sizeof(upd));
    EXPECT_EQ(upd.set, 0u);
    EXPECT_EQ(upd.mask, 1u << NL80211_STA_FLAG_AUTHORIZED);
}

TEST_F(Nl80211Ap, RemovingAnUnknownStationSucceedsAndFlushNamesNoStation) {
    start_ap_mode();
    // A station the kernel does not know (-ENOENT) counts as removed.
    k.errors[NL80211_CMD_DEL_STATION].push_back(-ENOENT);
    EXPECT_EQ(ops().sta_remove(priv, sta), 0);
    EXPECT_EQ(*k.last(NL80211_CMD_DEL_STATION)->attr(NL80211_ATTR_MAC), Bytes(sta, sta + 6));
    k.clear();
    // flush is a DEL_STATION with no MAC, which removes every station at once.
    EXPECT_EQ(ops().flush(priv), 0);
    ASSERT_NE(k.last(NL80211_CMD_DEL_STATION), nullptr);
    EXPECT_FALSE(k.last(NL80211_CMD_DEL_STATION)->has(NL80211_ATTR_MAC));
}

TEST_F(Nl80211Ap, DeauthenticationByKernelSmeOrByFrame) {
    // With the kernel's own AP SME, deauthentication and disassociation are DEL_STATION requests
    // carrying the management subtype and reason, not frames built here.
    k.radio.device_ap_sme = true;
    start_ap_mode();
    ASSERT_EQ(ops().sta_deauth(priv, own, sta, 3), 0);
    const Sent *d = k.last(NL80211_CMD_DEL_STATION);
    ASSERT_NE(d, nullptr);
    // Subtype 12 is deauthentication and subtype 10 disassociation in 802.11 numbering.
    EXPECT_EQ(d->u8(NL80211_ATTR_MGMT_SUBTYPE), 12);
    EXPECT_EQ(d->u16(NL80211_ATTR_REASON_CODE), 3);
    ASSERT_EQ(ops().sta_disassoc(priv, own, sta, 8), 0);
    EXPECT_EQ(k.last(NL80211_CMD_DEL_STATION)->u8(NL80211_ATTR_MGMT_SUBTYPE), 10);
}

TEST_F(Nl80211Ap, DeauthenticationFrameWithoutKernelSme) {
    start_ap_mode();
    // Without kernel SME the driver builds the deauthentication frame itself and sends it with
    // NL80211_CMD_FRAME on the AP's channel.
    ASSERT_EQ(ops().sta_deauth(priv, own, sta, 3), 0);
    const Sent *f = k.last(NL80211_CMD_FRAME);
    ASSERT_NE(f, nullptr);
    const Bytes &frame = *f->attr(NL80211_ATTR_FRAME);
    // 26 bytes are the 24-byte management header and the 2-byte reason; 0xc0 is the
    // deauthentication frame-control byte, and the three addresses are destination, source and
    // BSSID.
    ASSERT_EQ(frame.size(), 26u);
    EXPECT_EQ(frame[0], 0xc0);
    EXPECT_EQ(Bytes(frame.begin() + 4, frame.begin() + 10), Bytes(sta, sta + 6));
    EXPECT_EQ(Bytes(frame.begin() + 10, frame.begin() + 16), Bytes(own, own + 6));
    EXPECT_EQ(Bytes(frame.begin() + 16, frame.begin() + 22), Bytes(own, own + 6));
    EXPECT_EQ(frame[24], 3);
    EXPECT_EQ(f->u32(NL80211_ATTR_WIPHY_FREQ), 2412u);
}

TEST_F(Nl80211Ap, StationCountersAndInactivityFromGetStation) {
    start_ap_mode();
    k.respond = [](Kernel &kk, const Sent &s) {
        if (s.cmd != NL80211_CMD_GET_STATION) return false;
        Reply r(NL80211_CMD_NEW_STATION);
        nlattr *info = nla_nest_start(r.msg, NL80211_ATTR_STA_INFO);
        nla_put_u32(r.msg, NL80211_STA_INFO_INACTIVE_TIME, 4500);
        nla_put_u32(r.msg, NL80211_STA_INFO_RX_BYTES, 1000);
        nla_put_u32(r.msg, NL80211_STA_INFO_TX_BYTES, 2000);
        // The 64-bit byte counters are also present, and the read must prefer them over the 32-bit
        // 1000 and 2000, marking bytes_64bit.
        nla_put_u64(r.msg, NL80211_STA_INFO_RX_BYTES64, 1ULL << 33);
        nla_put_u64(r.msg, NL80211_STA_INFO_TX_BYTES64, 1ULL << 34);
        nla_put_u32(r.msg, NL80211_STA_INFO_RX_PACKETS, 7);
        nla_put_u32(r.msg, NL80211_STA_INFO_TX_PACKETS, 8);
        nla_put_u32(r.msg, NL80211_STA_INFO_TX_FAILED, 2);
        nla_nest_end(r.msg, info);
        kk.push(s.fd, r.bytes());
        kk.push_ack(s.fd, s, 0);
        return true;
    };
    wpa_driver_sta_data d{};
    ASSERT_EQ(ops().read_sta_data(priv, &d, sta), 0);
    EXPECT_EQ(d.inactive_msec, 4500u);
    EXPECT_EQ(d.rx_bytes, 1ULL << 33);
    EXPECT_EQ(d.tx_bytes, 1ULL << 34);
    EXPECT_TRUE(d.bytes_64bit);
    EXPECT_EQ(d.rx_packets, 7u);
    EXPECT_EQ(d.tx_packets, 8u);
    EXPECT_EQ(d.tx_retry_failed, 2u);
    // 4500 ms of inactivity becomes whole seconds by integer division: 4500/1000 = 4.
    EXPECT_EQ(ops().get_inact_sec(priv, sta), 4);
    k.respond = nullptr;
    k.errors[NL80211_CMD_GET_STATION].push_back(-ENOENT);
    EXPECT_EQ(ops().get_inact_sec(priv, sta), -ENOENT);
    EXPECT_EQ(ops().get_inact_sec(priv, sta), -1); // answered without the inactivity time
}

TEST_F(Nl80211Ap, ClientPollByProbeClientOrNullFrame) {
    start_ap_mode();
    // Without the probe-client command, polling falls back to sending a null data frame to the
    // station.
    bss()->drv->poll_command_supported = 0;
    ops().poll_client(priv, own, sta, 1);
    const Sent *f = k.last(NL80211_CMD_FRAME);
    ASSERT_NE(f, nullptr);
    const Bytes &frame = *f->attr(NL80211_ATTR_FRAME);
    ASSERT_EQ(frame.size(), 26u);
    // QoS was asked for (last argument 1): 0xc8 is a QoS Null frame-control byte, 0x02 in the
    // second byte marks From DS, and the 2-byte QoS control makes 26 bytes.
    EXPECT_EQ(frame[0], 0xc8);
    EXPECT_EQ(frame[1], 0x02);
    // With the command available, PROBE_CLIENT names the station and no frame is built here.
    bss()->drv->poll_command_supported = 1;
    k.clear();
    ops().poll_client(priv, own, sta, 0);
    const Sent *p = k.last(NL80211_CMD_PROBE_CLIENT);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p->attr(NL80211_ATTR_MAC), Bytes(sta, sta + 6));
    EXPECT_EQ(k.count(NL80211_CMD_FRAME), 0u);
}

TEST_F(Nl80211Ap, ManagementFrameWithKernelSmeKeepsItsCookie) {
    k.radio.device_ap_sme = true;
    start_ap_mode();
    // The AP's own frequency is 2412; send_mlme with freq 0 is expected to use it.
    bss()->freq = 2412;
    k.respond = [](Kernel &kk, const Sent &s) {
        if (s.cmd != NL80211_CMD_FRAME) return false;
        Reply r(NL80211_CMD_FRAME);
        r.u64(NL80211_ATTR_COOKIE, 0x1234);
        kk.push(s.fd, r.bytes());
        kk.push_ack(s.fd, s, 0);
        return true;
    };
    Bytes frame = mgmt_frame(0xd, sta, own, own, {4, 9});
    ASSERT_EQ(ops().send_mlme(priv, frame.data(), frame.size(), 0, 0, nullptr, 0), 0);
    const Sent *f = k.last(NL80211_CMD_FRAME);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->u32(NL80211_ATTR_WIPHY_FREQ), 2412u);
    EXPECT_FALSE(f->has(NL80211_ATTR_DURATION));
    // The cookie from the kernel's reply is kept both as the last cookie and as the newest entry
    // of the cookie list.
    EXPECT_EQ(bss()->drv->send_action_cookie, 0x1234u);
    EXPECT_EQ(bss()->drv->send_action_cookies[bss()->drv->num_send_action_cookies - 1], 0x1234u);
    // On another channel a management frame asks for no wait of its own.
    ASSERT_EQ(ops().send_mlme(priv, frame.data(), frame.size(), 0, 2437, nullptr, 0), 0);
    EXPECT_FALSE(k.last(NL80211_CMD_FRAME)->has(NL80211_ATTR_DURATION));
}

TEST_F(Nl80211Ap, ActionFrameFromTheApKeepsItsWaitAndMayLeaveTheChannel) {
    const uint8_t body[3] = {4, 9, 1};
    // Each case gives whether the kernel runs the AP SME, the target frequency, and whether a wait
    // duration is expected.
    const struct {
        bool kernel_sme;
        unsigned int freq;
        bool waits;
    } cases[] = {{true, 2437, true}, {true, 2412, false}, {false, 2437, true}, {false, 2412, false}};
    start_ap_mode();
    bss()->freq = 2412;
    // Off-channel TX support is what allows OFFCHANNEL_TX_OK on every case; the next test shows it
    // absent without this flag.
    bss()->drv->capa.flags |= WPA_DRIVER_FLAGS_OFFCHANNEL_TX;
    for (const auto &c : cases) {
        bss()->drv->device_ap_sme = c.kernel_sme;
        k.clear();
        ASSERT_EQ(ops().send_action(priv, c.freq, 200, sta, own, own, body, sizeof(body), 0), 0);
        const Sent *f = k.last(NL80211_CMD_FRAME);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->u32(NL80211_ATTR_WIPHY_FREQ), c.freq);
        // The answer is awaited only away from the AP's own channel.
        EXPECT_EQ(f->has(NL80211_ATTR_DURATION), c.waits) << c.kernel_sme << " " << c.freq;
        if (c.waits) {
            EXPECT_EQ(f->u32(NL80211_ATTR_DURATION), 200u);
        }
        EXPECT_TRUE(f->has(NL80211_ATTR_OFFCHANNEL_TX_OK)) << c.kernel_sme << " " << c.freq;
    }
}

TEST_F(Nl80211Ap, ActionFrameFromTheApGoesOutAsItsManagementFrame) {
    start_ap_mode();
    const uint8_t body[3] = {4, 9, 1};
    // Without the off-channel capability flag, an action frame on the AP's own channel carries no
    // OFFCHANNEL_TX_OK.
    ASSERT_EQ(ops().send_action(priv, 2412, 0, sta, own, own, body, sizeof(body), 0), 0);
    const Sent *f = k.last(NL80211_CMD_FRAME);
    ASSERT_NE(f, nullptr);
    const Bytes &frame = *f->attr(NL80211_ATTR_FRAME);
    // 27 bytes are the 24-byte header and the 3-byte body; 0xd0 is the action frame-control byte.
    ASSERT_EQ(frame.size(), 27u);
    EXPECT_EQ(frame[0], 0xd0);
    EXPECT_EQ(Bytes(frame.begin() + 24, frame.end()), Bytes(body, body + 3));
    EXPECT_FALSE(f->has(NL80211_ATTR_OFFCHANNEL_TX_OK));
}

TEST_F(Nl80211Ap, AddressFilterNeedsDriverSupport) {
    start_ap_mode();
    const uint8_t list[2][6] = {{2, 0, 0, 0, 0, 1}, {2, 0, 0, 0, 0, 2}};
    wpa_driver_acl_params p{};
    p.acl_policy = 1;
    p.num_mac_acl = 2;
    p.mac_acl = list;
    EXPECT_EQ(ops().set_acl(priv, &p), -EOPNOTSUPP);
    bss()->drv->capa.max_acl_mac_addrs = 1;
    // A capacity of 1 is still below the two addresses in the list, so it is refused too.
    EXPECT_EQ(ops().set_acl(priv, &p), -EOPNOTSUPP);
    bss()->drv->capa.max_acl_mac_addrs = 8;
    ASSERT_EQ(ops().set_acl(priv, &p), 0);
    const Sent *s = k.last(NL80211_CMD_SET_MAC_ACL);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->u32(NL80211_ATTR_ACL_POLICY), static_cast<uint32_t>(NL80211_ACL_POLICY_DENY_UNLESS_LISTED));
    auto addrs = nested(*s->attr(NL80211_ATTR_MAC_ADDRS));
    // Addresses are nested with indexes counting from 1, in list order.
    EXPECT_EQ(addrs[1], Bytes(list[0], list[0] + 6));
    EXPECT_EQ(addrs[2], Bytes(list[1], list[1] + 6));
}

TEST_F(Nl80211Ap, StopApEndsBeaconingAndDeinitReturnsToStation) {
    start_ap_mode();
    wpa_driver_ap_params p = ap_params();
    ASSERT_EQ(ops().set_ap(priv, &p), 0);
    k.clear();
    // stop_ap clears beacon_set, so the next set_ap must start beaconing with START_AP instead of
    // updating.
    ASSERT_EQ(ops().stop_ap(priv), 0);
    EXPECT_EQ(k.count(NL80211_CMD_STOP_AP), 1u);
    EXPECT_FALSE(bss()->beacon_set);
    ASSERT_EQ(ops().set_ap(priv, &p), 0);
    EXPECT_EQ(k.count(NL80211_CMD_START_AP), 1u); // beaconing starts afresh
    k.clear();
    // deinit_ap stops beaconing and changes the interface type back to station.
    ASSERT_EQ(ops().deinit_ap(priv), 0);
    EXPECT_EQ(k.count(NL80211_CMD_STOP_AP), 1u);
    EXPECT_EQ(k.last(NL80211_CMD_SET_INTERFACE)->u32(NL80211_ATTR_IFTYPE),
              static_cast<uint32_t>(NL80211_IFTYPE_STATION));
    EXPECT_EQ(ops().stop_ap(priv), -1); // no longer an access point
    EXPECT_EQ(ops().deinit_ap(priv), -1);
}

TEST_F(Nl80211Ap, ApModeSubscribesToTheAccessPointsFrames) {
    // Repeats the SetUp setting so this test needs no monitor interface, and builds the interface
    // by hand so the REGISTER_FRAME messages of the mode change stay in the record.
    k.radio.probe_client_tx_status = true;
    global = ops().global_init(&token);
    ASSERT_NE(global, nullptr);
    priv = ops().init2(&token, "wlan0", global);
    ASSERT_NE(priv, nullptr);
    k.clear();
    wpa_driver_associate_params p{};
    p.mode = 2;
    p.freq.freq = 2412;
    ASSERT_EQ(ops().associate(priv, &p), 0);
    std::vector<uint16_t> types;
    for (const Sent *s : k.of(NL80211_CMD_REGISTER_FRAME))
        types.push_back(s->u16(NL80211_ATTR_FRAME_TYPE));
    // Frame-control values of authentication, association request, reassociation request,
    // disassociation, deauthentication, probe request and action frames; each must have a
    // REGISTER_FRAME.
    for (uint16_t t : {0x00b0, 0x0000, 0x0020, 0x00a0, 0x00c0, 0x0040, 0x00d0})
        EXPECT_NE(std::find(types.begin(), types.end(), t), types.end()) << std::hex << t;
    EXPECT_EQ(k.last(NL80211_CMD_SET_WIPHY)->u32(NL80211_ATTR_WIPHY_FREQ), 2412u);
}

} // namespace

namespace {

// ---- Virtual interfaces --------------------------------------------------------------

TEST_F(Nl80211Ap, AddedApBssGetsItsInterfaceAndFrameSubscriptions) {
    start_ap_mode();
    k.index["wlan0_1"] = 9;
    const uint8_t want[6] = {0x02, 0x00, 0x00, 0x00, 0x01, 0x01};
    void *child = nullptr;
    uint8_t got[6] = {};
    int ctx = 0;
    // The 10th argument is 0 and the last is 1; got receives the address the new interface ends up
    // with.
    ASSERT_EQ(ops().if_add(priv, WPA_IF_AP_BSS, "wlan0_1", want, &ctx, &child, nullptr, got, nullptr, 0, 1),
              0);
    const Sent *n = k.last(NL80211_CMD_NEW_INTERFACE);
    ASSERT_NE(n, nullptr);
    const Bytes &name = *n->attr(NL80211_ATTR_IFNAME);
    EXPECT_STREQ(reinterpret_cast<const char *>(name.data()), "wlan0_1");
    EXPECT_EQ(n->u32(NL80211_ATTR_IFTYPE), static_cast<uint32_t>(NL80211_IFTYPE_AP));
    // SOCKET_OWNER ties the new interface's lifetime to the driver's netlink socket.
    EXPECT_TRUE(n->has(NL80211_ATTR_SOCKET_OWNER));
    EXPECT_EQ(memcmp(got, want, 6), 0);
    ASSERT_NE(child, nullptr);
    ASSERT_NE(child, priv);
    auto *c = static_cast<nl80211_iface *>(child);
    EXPECT_EQ(c->ifindex, 9);
    EXPECT_EQ(c->ctx, &ctx);
    bool subscribed = false;
    for (const Sent *s : k.of(NL80211_CMD_REGISTER_FRAME))
        subscribed |= s->fd == c->nl_mgmt;
    EXPECT_TRUE(subscribed);
    k.clear();
    ASSERT_EQ(ops().if_remove(child, WPA_IF_AP_BSS, "wlan0_1"), 0);
    ASSERT_NE(k.last(NL80211_CMD_DEL_INTERFACE), nullptr);
    // Removing the child unlinks it from the main interface's list of BSSes.
    EXPECT_EQ(bss()->next, nullptr);
}

TEST_F(Nl80211Ap, GroupOwnerInterfaceWithTheMainAddressGetsALocalOne) {
    k.radio.addr[0] = 0x00; // a universal address on the radio
    start_ap_mode();
    k.index["p2p-wlan0-0"] = 10;
    uint8_t got[6] = {};
    void *child = nullptr;
    ASSERT_EQ(ops().if_add(priv, WPA_IF_P2P_GO, "p2p-wlan0-0", nullptr, nullptr, &child, nullptr, got,
                           nullptr, 0, 0),
              0);
    // The radio's first byte went from 0x00 to 0x02, setting the locally administered bit, and the
    // other five bytes stayed.
    const uint8_t want[6] = {0x02, 0x00, 0x00, 0x00, 0x01, 0x00};
    EXPECT_EQ(memcmp(got, want, 6), 0);
    EXPECT_EQ(memcmp(k.radio.addr, want, 6), 0); // set on the new interface
}

TEST_F(Nl80211Ap, TakenNameIsReplacedUnlessTheExistingOneMayBeUsed) {
    start_ap_mode();
    k.index["wlan0_1"] = 9;
    // -ENFILE on NEW_INTERFACE reports the name as taken.
    k.errors[NL80211_CMD_NEW_INTERFACE].push_back(-ENFILE);
    void *child = nullptr;
    const uint8_t a[6] = {0x02, 0, 0, 0, 1, 1};
    ASSERT_EQ(
        ops().if_add(priv, WPA_IF_AP_VLAN, "wlan0_1", a, nullptr, &child, nullptr, nullptr, nullptr, 0, 0),
        0);
    // With the 10th argument 0 the existing interface is deleted and creation retried, giving one
    // DEL_INTERFACE and two NEW_INTERFACE.
    EXPECT_EQ(k.count(NL80211_CMD_DEL_INTERFACE), 1u);
    EXPECT_EQ(k.count(NL80211_CMD_NEW_INTERFACE), 2u);
    k.clear();
    k.errors[NL80211_CMD_NEW_INTERFACE].push_back(-ENFILE);
    // With the 10th argument 1 the existing interface is used as it is, so nothing is deleted or
    // retried.
    ASSERT_EQ(
        ops().if_add(priv, WPA_IF_AP_VLAN, "wlan0_1", a, nullptr, &child, nullptr, nullptr, nullptr, 1, 0),
        0);
    EXPECT_EQ(k.count(NL80211_CMD_DEL_INTERFACE), 0u);
    EXPECT_EQ(k.count(NL80211_CMD_NEW_INTERFACE), 1u);
}

} // namespace

namespace {

// ---- The monitor interface -----------------------------------------------------------

// A radio that neither polls clients nor reports data TX status shows its AP the
// management frames through a monitor interface. Its packet socket is real: bound to the
// loopback interface, which stands in for the monitor interface, with the filter the
// kernel takes unless the case makes its attachment fail.
struct MonitorCase {
    // Used as the test's name suffix through the instantiation's name generator.
    const char *what;
    int attach; // the attachment's result, 0 for the kernel's own
};
// Gives gtest a readable parameter name instead of a byte dump.
void PrintTo(const MonitorCase &c, std::ostream *os) {
    *os << c.what;
}

// The fixture is unchanged; only the parameter is added.
class Nl80211ApMonitor : public Nl80211Ap, public ::testing::WithParamInterface<MonitorCase> {};

TEST_P(Nl80211ApMonitor, SocketTakesFramesOnlyThroughItsFilter) {
    // Opening an AF_PACKET socket needs privilege, so the test is skipped, not failed, without
    // root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a packet socket";
    const MonitorCase &c = GetParam();
    const unsigned int lo = if_nametoindex("lo");
    ASSERT_NE(lo, 0u);
    k.radio.probe_client_tx_status = false;
    // The monitor interface the driver creates resolves to loopback, so the packet socket binds to
    // a real interface.
    k.index["mon.wlan0"] = lo;
    if (c.attach != 0) k.filter_results.push_back(c.attach);
    global = ops().global_init(&token);
    ASSERT_NE(global, nullptr);
    priv = ops().init2(&token, "wlan0", global);
    ASSERT_NE(priv, nullptr);
    nl80211_drv *drv = bss()->drv;
    // With probe_client_tx_status off, init2 has already chosen to use a monitor interface.
    ASSERT_TRUE(drv->use_monitor);
    k.clear();
    wpa_driver_associate_params p{};
    p.mode = 2;
    p.freq.freq = 2412;
    const int ret = ops().associate(priv, &p);
    const Sent *n = k.last(NL80211_CMD_NEW_INTERFACE);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->u32(NL80211_ATTR_IFTYPE), static_cast<uint32_t>(NL80211_IFTYPE_MONITOR));
    ASSERT_EQ(k.filter_fds.size(), 1u);
    const int fd = k.filter_fds[0];
    if (c.attach == 0) {
        ASSERT_EQ(ret, 0);
        EXPECT_EQ(drv->monitor_sock, fd);
        EXPECT_EQ(drv->monitor_ifidx, static_cast<int>(lo));
        // The kernel holds the filter (its length in instructions is what it reports), on a
        // socket bound to the monitor interface for every protocol.
        socklen_t len = 0;
        // Passing a null buffer asks only for the filter length, and a positive length shows the
        // filter is attached in the kernel.
        ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_GET_FILTER, nullptr, &len), 0);
        EXPECT_GT(len, 0u);
        sockaddr_ll ll{};
        len = sizeof(ll);
        ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&ll), &len), 0);
        EXPECT_EQ(ll.sll_ifindex, static_cast<int>(lo));
        // ETH_P_ALL is compared in network byte order, as sockaddr_ll stores it.
        EXPECT_EQ(ll.sll_protocol, htons(ETH_P_ALL));
        return;
    }
    // A socket without its filter would take every frame of the interface: the set-up
    // fails, the socket is closed and the monitor interface deleted again.
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(drv->monitor_sock, -1);
    EXPECT_EQ(drv->monitor_ifidx, -1);
    errno = 0;
    // F_GETFD failing with EBADF shows the descriptor was closed, not only forgotten.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    const Sent *d = k.last(NL80211_CMD_DEL_INTERFACE);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->u32(NL80211_ATTR_IFINDEX), lo);
}

// One instantiation per attach result; the lambda names each test after its case.
INSTANTIATE_TEST_SUITE_P(Attach, Nl80211ApMonitor,
                         ::testing::Values(MonitorCase{"attached", 0}, MonitorCase{"refused", -EINVAL},
                                           MonitorCase{"no_memory", -ENOMEM}),
                         [](const ::testing::TestParamInfo<MonitorCase> &i) { return i.param.what; });

} // namespace

// ---- The AP's bring-up on this back end ----------------------------------------------

namespace {

// Global because wpa_msg callbacks take no user data; the test clears it before use and
// unregisters the callback at its end.
std::vector<std::string> ap_lines;
// Keeps each message's text with its exact length, trailing space included, as the AP-ENABLED and
// AP-DISABLED counts expect.
void ap_collect(void *, int, wpa_msg_type, const char *txt, size_t len) {
    ap_lines.emplace_back(txt, len);
}

// What the kernel sees when an open AP comes up on channel 11 and goes down again: the
// type change with the AP subscriptions, the channel, the station flush and broadcast
// deauthentication, the cleared keys, the four queues; at the end STOP_AP and the return
// to station type.
TEST_F(Nl80211Ap, OpenApBringUpAndTearDownOnTheKernel) {
    start_ap_mode();
    ap_lines.clear();
    wpa_msg_register_cb(ap_collect);
    // A default configuration, then 802.11g on channel 11 with the SSID set by hand.
    ap_config *conf = apd_config_new_default();
    ASSERT_NE(conf, nullptr);
    conf->hw_mode = 1; // 802.11g
    conf->channel = 11;
    ap_bss_config *bc = conf->bss[0];
    memcpy(bc->ssid.ssid, "qmr-ap", 6);
    bc->ssid.ssid_len = 6;
    bc->ssid.ssid_set = 1;
    ap_config_set_security(bc, 1);
    ap_interface *ap = ap_iface_alloc(nullptr);
    ap->conf = conf;
    ap->num_bss = 1;
    // The BSS array is allocated here and left to ap_iface_free to release.
    ap->bss = static_cast<ap_bss **>(calloc(1, sizeof(ap_bss *)));
    ap->bss[0] = ap_bss_alloc(ap, conf, bc);
    ap->bss[0]->driver = &ops();
    ap->bss[0]->drv_priv = priv;
    ap->bss[0]->msg_ctx = &token;
    memcpy(ap->bss[0]->own_addr, own, 6);
    k.clear();

    ASSERT_EQ(ap_iface_setup(ap), 0);
    EXPECT_EQ(ap->state, AP_IFACE_ENABLED);
    EXPECT_EQ(std::count(ap_lines.begin(), ap_lines.end(), "AP-ENABLED "), 1);
    std::vector<const Sent *> wiphy = k.of(NL80211_CMD_SET_WIPHY);
    ASSERT_EQ(wiphy.size(), 5u); // channel, then the four queues
    // Channel 11 is 2407 + 5 × 11 = 2462 MHz; this SET_WIPHY comes before the four queue settings.
    EXPECT_EQ(wiphy[0]->u32(NL80211_ATTR_WIPHY_FREQ), 2462u);
    for (int q = 0; q < 4; q++)
        EXPECT_TRUE(wiphy[1 + q]->has(NL80211_ATTR_WIPHY_TXQ_PARAMS)) << q;
    const Sent *flush = k.last(NL80211_CMD_DEL_STATION);
    ASSERT_NE(flush, nullptr);
    EXPECT_FALSE(flush->has(NL80211_ATTR_MAC));
    const Sent *deauth = k.last(NL80211_CMD_FRAME);
    ASSERT_NE(deauth, nullptr);
    const Bytes &frame = *deauth->attr(NL80211_ATTR_FRAME);
    ASSERT_EQ(frame.size(), 26u);
    EXPECT_EQ(frame[0], 0xc0);
    EXPECT_EQ(Bytes(frame.begin() + 4, frame.begin() + 10), Bytes(6, 0xff));
    // A broadcast deauthentication with reason 2 tells any station left from before to leave.
    EXPECT_EQ(frame[24], 2);
    // One DEL_KEY for each of the four key indexes.
    EXPECT_EQ(k.count(NL80211_CMD_DEL_KEY), 4u);

    // Beaconing starts with START_AP: the beacon of an open 802.11g AP on channel 11.
    const Sent *start = k.last(NL80211_CMD_START_AP);
    ASSERT_NE(start, nullptr);
    // START_AP goes out after the broadcast deauthentication.
    EXPECT_GT(start - deauth, 0);
    const Bytes &head = *start->attr(NL80211_ATTR_BEACON_HEAD);
    // 36 is the 24-byte header, 8-byte timestamp, 2-byte interval and 2-byte capability; the
    // variable elements follow.
    ASSERT_GE(head.size(), 36u + 5 + 10 + 3);
    EXPECT_EQ(Bytes(head.begin(), head.begin() + 4), (Bytes{0x80, 0, 0, 0}));
    EXPECT_EQ(Bytes(head.begin() + 10, head.begin() + 16), Bytes(own, own + 6));
    EXPECT_EQ(u16_of(Bytes(head.begin() + 34, head.begin() + 36)), 0x0401); // ESS, short slot, no privacy
    // The SSID element, the supported-rates element with 1, 2, 5.5 and 11 Mbit/s marked basic, and
    // the DS parameter element with channel 11.
    EXPECT_EQ(Bytes(head.begin() + 36, head.end()),
              (Bytes{0,    6,    'q',  'm',  'r',  '-',  'a',  'p', 1, 8, 0x82,
                     0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24, 3,   1, 11}));
    // The tail holds the ERP element and the extended supported rates, the 802.11g rates above 11
    // Mbit/s.
    EXPECT_EQ(*start->attr(NL80211_ATTR_BEACON_TAIL), (Bytes{42, 1, 4, 50, 4, 0x30, 0x48, 0x60, 0x6c}));
    EXPECT_EQ(*start->attr(NL80211_ATTR_SSID), (Bytes{'q', 'm', 'r', '-', 'a', 'p'}));
    EXPECT_EQ(start->u32(NL80211_ATTR_HIDDEN_SSID), static_cast<uint32_t>(NL80211_HIDDEN_SSID_NOT_IN_USE));
    EXPECT_EQ(start->u32(NL80211_ATTR_BEACON_INTERVAL), 100u);
    for (int absent : {NL80211_ATTR_PRIVACY, NL80211_ATTR_WPA_VERSIONS, NL80211_ATTR_AKM_SUITES,
                       NL80211_ATTR_CIPHER_SUITES_PAIRWISE})
        EXPECT_FALSE(start->has(absent)) << absent;
    const Sent *bss_set = k.last(NL80211_CMD_SET_BSS);
    ASSERT_NE(bss_set, nullptr);
    EXPECT_EQ(*bss_set->attr(NL80211_ATTR_BSS_BASIC_RATES), (Bytes{2, 4, 11, 22}));
    EXPECT_EQ(bss_set->u8(NL80211_ATTR_BSS_SHORT_SLOT_TIME), 1);
    // A later beacon of the running AP is an update: SET_BEACON, here with a hidden SSID.
    k.clear();
    // Hiding the SSID changes the beacon, and because beaconing is running ap_set_beacon must send
    // an update.
    bc->ignore_broadcast_ssid = 1;
    ASSERT_EQ(ap_set_beacon(ap->bss[0]), 0);
    EXPECT_EQ(k.count(NL80211_CMD_START_AP), 0u);
    const Sent *update = k.last(NL80211_CMD_SET_BEACON);
    ASSERT_NE(update, nullptr);
    // The SSID element shrinks to id 0 and length 0, and the kernel is told the zero-length form
    // of a hidden SSID.
    EXPECT_EQ(Bytes(update->attr(NL80211_ATTR_BEACON_HEAD)->begin() + 36,
                    update->attr(NL80211_ATTR_BEACON_HEAD)->begin() + 38),
              (Bytes{0, 0}));
    EXPECT_EQ(update->u32(NL80211_ATTR_HIDDEN_SSID), static_cast<uint32_t>(NL80211_HIDDEN_SSID_ZERO_LEN));

    k.clear();
    // Deinit sends STOP_AP; the deinit_ap call after the free still succeeds, sending no second
    // STOP_AP, and turns the interface back into a station.
    ap_iface_deinit(ap);
    ap_iface_free(ap);
    ASSERT_EQ(ops().deinit_ap(priv), 0);
    EXPECT_EQ(std::count(ap_lines.begin(), ap_lines.end(), "AP-DISABLED "), 1);
    EXPECT_EQ(k.count(NL80211_CMD_STOP_AP), 1u);
    EXPECT_EQ(k.last(NL80211_CMD_SET_INTERFACE)->u32(NL80211_ATTR_IFTYPE),
              static_cast<uint32_t>(NL80211_IFTYPE_STATION));
    // Unregisters the collector so later tests do not write into ap_lines.
    wpa_msg_register_cb(nullptr);
}

} // namespace
