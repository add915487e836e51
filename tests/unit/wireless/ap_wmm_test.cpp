// WMM on the access point: the Parameter element compared with the WMM layout built
// here from the Wi-Fi Alliance's field list, the Information element check, the
// admission decision on TSPECs and the ADDTS exchange with a recorded driver, the
// wmm_ac_* configuration names, and the overlapping-BSS list with its protection flag.
#include "wireless/ap/ap_beacon.h"
#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/ap/ap_sta_info.h"
#include "wireless/ap/ap_wmm.h"
#include "wireless/ap/ap_wmm_aplist.h"
#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/config.h"
#include "wireless/core/eloop.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Driver callbacks get only the opaque drv_priv pointer, so they record into whichever Recorder
// the global rec points at; SetUp points it at the fixture's own instance and TearDown resets it
// to null.
struct Recorder {
    // Every management frame the AP handed to send_mlme, in order of sending.
    std::vector<Bytes> mlme;
    // The tail part of each beacon handed to set_ap, where the protection test looks for the ERP
    // element.
    std::vector<Bytes> tails;
};
Recorder *rec = nullptr;
// Only its address is used, as the drv_priv given to the BSS; no callback reads it.
int token;

// Copies the whole frame and reports success; addresses, flags and the remaining arguments are
// ignored.
int send_mlme(void *, const uint8_t *data, size_t len, int, unsigned int, const uint16_t *, size_t) {
    rec->mlme.emplace_back(data, data + len);
    return 0;
}
int set_ap(void *, wpa_driver_ap_params *p) {
    rec->tails.emplace_back(p->tail, p->tail + p->tail_len);
    return 0;
}
// The value-initialised table leaves every driver op other than these two null.
wpa_driver_ops make_ops() {
    wpa_driver_ops o{};
    o.name = "recorder";
    o.send_mlme = send_mlme;
    o.set_ap = set_ap;
    return o;
}
const wpa_driver_ops ops = make_ops();

const uint8_t own[6] = {0x02, 0, 0, 0, 1, 0};
const uint8_t sta_addr[6] = {0x02, 0, 0, 0, 2, 0};

// Writes v as two little-endian bytes; bits above 16 are dropped.
void le16(Bytes &b, unsigned v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void le32(Bytes &b, uint32_t v) {
    for (int i = 0; i < 4; i++)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A one-BSS 802.11g interface on channel 6 with WMM enabled, built by hand around the recording
// driver table.
struct ApWmm : ::testing::Test {
    Recorder r;
    ap_interface *iface = nullptr;
    ap_config *conf = nullptr;
    ap_bss *bss = nullptr;
    hw_mode_info mode{};
    // Units of 100 kbit/s: 10 is 1 Mbit/s, 55 is 5.5 Mbit/s and 540 is 54 Mbit/s.
    int rates[12] = {10, 20, 55, 110, 60, 90, 120, 180, 240, 360, 480, 540};

    void SetUp() override {
        eloop_init();
        rec = &r;
        conf = apd_config_new_default();
        conf->hw_mode = HW_MODE_IEEE80211G;
        conf->channel = 6;
        conf->bss[0]->wmm_enabled = 1;
        iface = ap_iface_alloc(nullptr);
        iface->conf = conf;
        iface->num_bss = 1;
        // A one-slot array that holds the single BSS pointer.
        iface->bss = static_cast<ap_bss **>(calloc(1, sizeof(ap_bss *)));
        bss = iface->bss[0] = ap_bss_alloc(iface, conf, conf->bss[0]);
        bss->driver = &ops;
        bss->drv_priv = &token;
        memcpy(bss->own_addr, own, 6);
        mode.mode = HW_MODE_IEEE80211G;
        mode.num_rates = 12;
        mode.rates = rates;
        iface->current_mode = &mode;
        // If rate preparation fails, the ASSERT stops the test before it runs on a half-built
        // interface.
        ASSERT_EQ(ap_prepare_rates(iface, &mode), 0);
    }
    void TearDown() override {
        ap_station_free_all(bss);
        eloop_destroy();
        // mode and its rates belong to the fixture rather than the heap, so the interface is left
        // without a pointer to them before it is freed.
        iface->current_mode = nullptr;
        ap_iface_free(iface);
        rec = nullptr;
    }
    Bytes wmm() {
        uint8_t buf[64];
        // ap_eid_wmm returns the end of what it wrote, so the vector is empty when no element was
        // written.
        return Bytes(buf, ap_eid_wmm(bss, buf));
    }
};

// The WMM Parameter element as the Wi-Fi Alliance WMM standard lays it out: vendor element with
// OUI 00:50:F2, type 2, subtype 1, version 1, QoS Info, reserved, then four AC
// parameter records {ACI/AIFSN, ECWmin/ECWmax, TXOP limit (LE16)} for BE, BK, VI, VO.
Bytes wmm_param_layout(uint8_t qos_info, const ap_wmm_ac_params ac[4]) {
    Bytes body = {0x00, 0x50, 0xF2, 0x02, 0x01, 0x01, qos_info, 0x00};
    for (int aci = 0; aci < 4; aci++) {
        // AIFSN goes in bits 0-3, the ACM flag in bit 4 and the ACI in bits 5-6; for example, VI
        // with AIFSN 2 and ACM 1 gives 2 | 0x10 | 0x40 = 0x52.
        const uint8_t aci_aifsn =
            static_cast<uint8_t>(ac[aci].aifs | (ac[aci].admission_control_mandatory << 4) | (aci << 5));
        body.push_back(aci_aifsn);
        // ECWmin goes in the low nibble and ECWmax in the high one: BE's 4 and 10 give 0xA4.
        body.push_back(static_cast<uint8_t>(ac[aci].cwmin | ac[aci].cwmax << 4));
        le16(body, static_cast<unsigned>(ac[aci].txop_limit));
    }
    // The body is 8 header bytes plus four 4-byte records, 24 in all, so the whole element is 26
    // bytes.
    Bytes e = {0xDD, static_cast<uint8_t>(body.size())};
    e.insert(e.end(), body.begin(), body.end());
    return e;
}

TEST_F(ApWmm, ParameterElementFollowsTheWmmLayout) {
    struct Case {
        const char *what;
        int wmm_enabled, uapsd, count;
        uint32_t drv_flags;
        int vi_acm;
        uint8_t qos_info;
    };
    // U-APSD sets 0x80 only when it is both configured and offered by the driver flag; a count of
    // 0x13 shows as 0x03; the last case combines them as 0x80 | 5 = 0x85.
    const Case cases[] = {
        {"defaults", 1, 0, 0, 0, 0, 0x00},
        {"U-APSD on a radio that offers it", 1, 1, 0, WPA_DRIVER_FLAGS_AP_UAPSD, 0, 0x80},
        {"U-APSD on a radio without it", 1, 1, 0, 0, 0, 0x00},
        {"parameter-set count in the low bits", 1, 0, 0x13, 0, 0, 0x03},
        {"admission control on video", 1, 1, 5, WPA_DRIVER_FLAGS_AP_UAPSD, 1, 0x85},
    };
    // Settings carry over from one case to the next, so each case writes every field any case
    // varies.
    for (const Case &c : cases) {
        conf->bss[0]->wmm_enabled = c.wmm_enabled;
        conf->bss[0]->wmm_uapsd = c.uapsd;
        conf->wmm_param_count = c.count;
        conf->wmm_ac_params[2].admission_control_mandatory = c.vi_acm;
        iface->drv_flags = c.drv_flags;
        const Bytes got = wmm();
        EXPECT_EQ(got.size(), AP_WMM_PARAM_ELEM_LEN) << c.what;
        // The expectation is built from the same conf->wmm_ac_params, so this checks the layout
        // only; the next test checks the values.
        EXPECT_EQ(got, wmm_param_layout(c.qos_info, conf->wmm_ac_params)) << c.what;
    }
    conf->bss[0]->wmm_enabled = 0;
    EXPECT_TRUE(wmm().empty());
}

// Tracing VI: 0x42 is ACI 2 << 5 | AIFSN 2, 0x43 is ECWmax 4 << 4 | ECWmin 3, and 94, 0 is its
// TXOP limit.
TEST_F(ApWmm, DefaultParametersAreTheWmmDefaults) {
    // AIFSN 3/7/2/2, ECWmin 4/4/3/2, ECWmax 10/10/4/3, TXOP 0/0/94/47 for BE/BK/VI/VO.
    const Bytes want = {0xDD, 24,   0x00, 0x50, 0xF2, 2,    1,    1,  0, 0,    0x03, 0xA4, 0,
                        0,    0x27, 0xA4, 0,    0,    0x42, 0x43, 94, 0, 0x62, 0x32, 47,   0};
    EXPECT_EQ(wmm(), want);
}

TEST_F(ApWmm, InformationElementOfAStation) {
    struct Case {
        const char *what;
        Bytes body;
        int valid;
    };
    // Each body starts at the OUI, without element ID or length; only the 7-byte one with subtype
    // 0 and version 1 is accepted.
    const Case cases[] = {
        {"information element", {0x00, 0x50, 0xF2, 2, 0, 1, 0x0F}, 1},
        {"parameter element", {0x00, 0x50, 0xF2, 2, 1, 1, 0x0F}, 0},
        {"version 2", {0x00, 0x50, 0xF2, 2, 0, 2, 0x0F}, 0},
        {"six bytes", {0x00, 0x50, 0xF2, 2, 0, 1}, 0},
        {"other OUI", {0x00, 0x50, 0xF3, 2, 0, 1, 0x0F}, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ap_eid_wmm_valid(bss, c.body.data(), c.body.size()), c.valid) << c.what;
}

// A WMM TSPEC element (63 bytes) with the fields admission control reads.
Bytes tspec(unsigned nominal, uint32_t mean_rate, uint32_t min_phy, unsigned surplus) {
    // ID, length 61, OUI, type 2, subtype 2 and version 1 take 8 bytes, so TS info fills bytes
    // 8-10 and the nominal size starts at 11.
    Bytes e = {0xDD, 61, 0x00, 0x50, 0xF2, 2, 2, 1};
    e.insert(e.end(), {0x00, 0x00, 0x00}); // TS info
    le16(e, nominal);                      // 11
    le16(e, nominal);                      // maximum MSDU size
    for (int i = 0; i < 6; i++)            // service intervals, inactivity, suspension, start, min rate
        le32(e, 0);
    le32(e, mean_rate); // 39
    le32(e, 0);         // peak data rate
    le32(e, 0);         // maximum burst size
    le32(e, 0);         // delay bound
    le32(e, min_phy);   // 55
    le16(e, surplus);   // 59
    le16(e, 0);         // medium time, 61
    return e;
}

TEST(ApWmmTspec, AdmissionDecisionAndMediumTime) {
    struct Case {
        const char *what;
        unsigned nominal;
        uint32_t mean, min_phy;
        unsigned surplus;
        int status;
        unsigned medium;
    };
    // Surplus is fixed point with 8192 meaning 1.0, and medium time counts 32 us units, hence the
    // shift by 18 = 13 + 5. The packet rate is rounded up: 1,000,000 / 12,000 bits is 83.3, giving
    // 84.
    const Case cases[] = {
        // 84 packets/s of 2,050 us with 1.5 surplus: (12288 * 84 * 2050) >> 18.
        {"worked example", 1500, 1000000, 6000000, 12288, 0, 8071},
        {"fixed-size bit counts in the packet rate only", 0x8000 | 1500, 1000000, 6000000, 12288, 0,
         (12288ull * 4 * 2050) >> 18},
        {"surplus of exactly 1.0", 1500, 1000000, 6000000, 8192, 1, 0},
        {"nominal size 0", 0, 1000000, 6000000, 12288, 1, 0},
        {"minimum PHY rate below 1 Mbit/s", 1500, 1000000, 999999, 12288, 1, 0},
        {"time beyond 16 bits is announced as the largest", 1500, 400000000, 1000000, 0xFFFF, 0, 0xFFFF},
    };
    for (const Case &c : cases) {
        Bytes t = tspec(c.nominal, c.mean, c.min_phy, c.surplus);
        ASSERT_EQ(t.size(), AP_WMM_TSPEC_ELEM_LEN);
        EXPECT_EQ(ap_wmm_process_tspec(t.data()), c.status) << c.what;
        // Refused TSPECs keep a medium time of 0; the last case saturates at 0xFFFF instead of
        // wrapping.
        EXPECT_EQ(t[61] | t[62] << 8, static_cast<int>(c.medium)) << c.what;
    }
}

// Frame control 0xD0, duration, DA (own), SA (the station), BSSID (own) and sequence control make
// 24 bytes; category, action code, dialog token and status follow, so elements start at byte 28.
Bytes addts(uint8_t action, uint8_t token_, const Bytes &elems) {
    Bytes f = {0xD0, 0, 0, 0};
    f.insert(f.end(), own, own + 6);
    f.insert(f.end(), sta_addr, sta_addr + 6);
    f.insert(f.end(), own, own + 6);
    f.insert(f.end(), {0, 0, AP_WLAN_ACTION_WMM, action, token_, 0});
    f.insert(f.end(), elems.begin(), elems.end());
    return f;
}

TEST_F(ApWmm, AddtsRequestOfAnAssociatedWmmStationIsAnswered) {
    ap_station *sta = ap_station_add(bss, sta_addr);
    ASSERT_NE(sta, nullptr);
    sta->flags = AP_STA_ASSOC | AP_STA_WMM;
    const Bytes t = tspec(1500, 1000000, 6000000, 12288);
    const Bytes req = addts(0, 0x2A, t);
    // The station must be both associated and using WMM, or no answer is sent, as the next test
    // shows.
    apd_wmm_action(bss, req.data(), req.size());
    ASSERT_EQ(r.mlme.size(), 1u);
    const Bytes &resp = r.mlme[0];
    ASSERT_EQ(resp.size(), AP_WMM_ADDTS_RESP_LEN);
    EXPECT_EQ(resp[0], 0xD0);
    // The response swaps the addresses: addr1 is the station, while addr2 and addr3 are the AP.
    EXPECT_EQ(Bytes(resp.begin() + 4, resp.begin() + 10), Bytes(sta_addr, sta_addr + 6));
    EXPECT_EQ(Bytes(resp.begin() + 10, resp.begin() + 16), Bytes(own, own + 6));
    EXPECT_EQ(Bytes(resp.begin() + 16, resp.begin() + 22), Bytes(own, own + 6));
    EXPECT_EQ(resp[24], AP_WLAN_ACTION_WMM);
    EXPECT_EQ(resp[25], 1); // ADDTS response
    EXPECT_EQ(resp[26], 0x2A);
    EXPECT_EQ(resp[27], 0); // admitted
    // The TSPEC is echoed back unchanged except for the medium time written into bytes 61-62.
    Bytes want = t;
    want[61] = 8071 & 0xFF;
    want[62] = 8071 >> 8;
    EXPECT_EQ(Bytes(resp.begin() + 28, resp.end()), want);

    // Refused parameters are answered with status 1.
    const Bytes bad = addts(0, 7, tspec(1500, 1000000, 6000000, 8192));
    // A surplus of exactly 1.0 is refused, yet the station still gets a response with status 1 and
    // the same layout.
    apd_wmm_action(bss, bad.data(), bad.size());
    ASSERT_EQ(r.mlme.size(), 2u);
    EXPECT_EQ(r.mlme[1][27], 1);
}

TEST_F(ApWmm, WmmActionsThatGetNoAnswer) {
    ap_station *sta = ap_station_add(bss, sta_addr);
    ASSERT_NE(sta, nullptr);
    const Bytes t = tspec(1500, 1000000, 6000000, 12288);
    // Dropping the last byte and setting the length to 60 keeps the element well formed but not 63
    // bytes long.
    Bytes short_tspec(t.begin(), t.end() - 1);
    short_tspec[1] = 60;
    const Bytes whole = addts(0, 1, t);
    // These 27 bytes stop just before the status byte.
    const Bytes cut(whole.begin(), whole.begin() + 27);
    struct Case {
        const char *what;
        uint32_t flags;
        Bytes frame;
    };
    const Case cases[] = {
        {"station not using WMM", AP_STA_ASSOC, addts(0, 1, t)},
        {"station not associated", AP_STA_WMM, addts(0, 1, t)},
        {"action other than ADDTS request", AP_STA_ASSOC | AP_STA_WMM, addts(2, 1, t)},
        {"no TSPEC", AP_STA_ASSOC | AP_STA_WMM, addts(0, 1, {})},
        {"TSPEC of the wrong length", AP_STA_ASSOC | AP_STA_WMM, addts(0, 1, short_tspec)},
        {"elements that do not parse", AP_STA_ASSOC | AP_STA_WMM, addts(0, 1, {0xDD, 70, 0x00})},
        {"frame shorter than 28 bytes", AP_STA_ASSOC | AP_STA_WMM, cut},
    };
    // Flags are reset for each case, and mlme is cleared so that a stray answer fails only its own
    // case.
    for (const Case &c : cases) {
        sta->flags = c.flags;
        apd_wmm_action(bss, c.frame.data(), c.frame.size());
        EXPECT_TRUE(r.mlme.empty()) << c.what;
        r.mlme.clear();
    }
}

TEST(ApWmmConfig, WmmAcNamesReachTheApParameters) {
    wpa_config *conf = wpa_config_alloc_empty("/var/wifi", nullptr);
    ASSERT_NE(conf, nullptr);
    struct Case {
        const char *line;
        int result;
    };
    // The cases show the accepted ranges: aifs 1-255, cwmax below 16, acm 0 or 1, txop_limit
    // 0-65535. An unknown AC or field, trailing text, an empty value or a missing '=' gives -1.
    const Case cases[] = {
        {"wmm_ac_vi_aifs=5", 0},    {"wmm_ac_bk_cwmin=2", 0},        {"wmm_ac_vo_txop_limit=65535", 0},
        {"wmm_ac_be_acm=1", 0},     {"wmm_ac_vi_aifs=0", -1},        {"wmm_ac_vi_aifs=256", -1},
        {"wmm_ac_bk_cwmax=16", -1}, {"wmm_ac_be_acm=2", -1},         {"wmm_ac_xx_aifs=3", -1},
        {"wmm_ac_vi_aifs=3x", -1},  {"wmm_ac_vi_aifs=", -1},         {"wmm_ac_vi_aifs", -1},
        {"wmm_ac_vi_burst=1", -1},  {"wmm_ac_vo_txop_limit=-1", -1},
    };
    for (const Case &c : cases) {
        // The parser is handed a writable copy of the line.
        std::string line = c.line;
        EXPECT_EQ(wpa_config_process_global(conf, line.data(), 0), c.result) << c.line;
    }
    // The accepted values landed, the refused ones changed nothing.
    EXPECT_EQ(conf->wmm_ac_params[2].aifs, 5);
    EXPECT_EQ(conf->wmm_ac_params[1].cwmin, 2);
    // 10 is BK's default ECWmax, left unchanged by the refused value 16.
    EXPECT_EQ(conf->wmm_ac_params[1].cwmax, 10);
    EXPECT_EQ(conf->wmm_ac_params[3].txop_limit, 65535);
    EXPECT_EQ(conf->wmm_ac_params[0].admission_control_mandatory, 1);
    wpa_config_free(conf);
}

// ---- The overlapping-BSS list ----------------------------------------------------------

// A beacon from bssid on a channel with the given rates and optional ERP byte.
Bytes beacon(uint8_t last, int channel, const Bytes &rates, int erp = -1) {
    // Frame control 0x80 (beacon), duration and a broadcast DA; SA and BSSID are both
    // 02:00:00:00:09:last.
    Bytes f = {0x80, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const Bytes bssid = {0x02, 0, 0, 0, 9, last};
    f.insert(f.end(), bssid.begin(), bssid.end());
    f.insert(f.end(), bssid.begin(), bssid.end());
    f.insert(f.end(), {0, 0});
    f.insert(f.end(), 8, 0);
    // After the 8-byte timestamp: beacon interval 100 (little-endian) and capability 0x0001,
    // followed by an SSID element "xy".
    f.insert(f.end(), {100, 0, 0x01, 0x00});
    f.insert(f.end(), {0, 2, 'x', 'y'});
    f.push_back(1);
    f.push_back(static_cast<uint8_t>(rates.size()));
    f.insert(f.end(), rates.begin(), rates.end());
    // The DS Parameter Set carries the channel that the list stores.
    f.insert(f.end(), {3, 1, static_cast<uint8_t>(channel)});
    if (erp >= 0) f.insert(f.end(), {42, 1, static_cast<uint8_t>(erp)});
    return f;
}
// In 500 kbit/s units with the 0x80 basic-rate bit: 1, 2, 5.5 and 11 Mbit/s; g_rates adds 6, 9, 12
// and 18.
const Bytes b_only = {0x82, 0x84, 0x8b, 0x96};
const Bytes g_rates = {0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24};

TEST_F(ApWmm, ApListKeepsTheMostRecentlyHeardUpToItsSize) {
    conf->ap_table_max_size = 2;
    const uint8_t a[6] = {0x02, 0, 0, 0, 9, 1}, b[6] = {0x02, 0, 0, 0, 9, 2}, c[6] = {0x02, 0, 0, 0, 9, 3};
    for (uint8_t n : {1, 2, 1, 3}) {
        const Bytes f = beacon(n, 11, g_rates);
        // 2462 MHz is channel 11, the same channel the DS element gives.
        ap_list_process_beacon(iface, f.data(), f.size(), 2462);
    }
    // The second was heard least recently when the third arrived.
    EXPECT_NE(ap_list_get(iface, a), nullptr);
    EXPECT_EQ(ap_list_get(iface, b), nullptr);
    EXPECT_NE(ap_list_get(iface, c), nullptr);
    ASSERT_NE(iface->aplist, nullptr);
    EXPECT_EQ(iface->aplist->count, 2);
    EXPECT_EQ(memcmp(iface->aplist->newest->addr, c, 6), 0);
    EXPECT_EQ(ap_list_get(iface, c)->channel, 11);
    EXPECT_EQ(ap_list_get(iface, c)->erp, -1);

    // A list of size 0 keeps nothing.
    ap_list_deinit(iface);
    conf->ap_table_max_size = 0;
    const Bytes f = beacon(1, 11, g_rates);
    ap_list_process_beacon(iface, f.data(), f.size(), 2462);
    EXPECT_EQ(ap_list_get(iface, a), nullptr);
}

TEST_F(ApWmm, OverlappingLegacyBssTurnsProtectionOnUntilItExpires) {
    // Marks the BSS as running with a beacon already installed, the state in which the test
    // expects a flag change to send a new beacon through set_ap.
    bss->started = 1;
    bss->beacon_set_done = 1;
    struct Case {
        const char *what;
        int channel;
        Bytes rates;
        int erp;
        int olbc;
    };
    const Case cases[] = {
        {"802.11g neighbour", 6, g_rates, 0, 0},
        {"802.11b neighbour on another channel", 1, b_only, -1, 0},
        {"802.11g neighbour announcing non-ERP stations", 6, g_rates, 1, 1},
        {"802.11b-only neighbour on the channel", 6, b_only, -1, 1},
    };
    uint8_t n = 1;
    for (const Case &c : cases) {
        // Each case starts from an empty list and a cleared flag, and n++ gives each beacon its
        // own BSSID, so the cases stay independent.
        ap_list_deinit(iface);
        iface->olbc = 0;
        r.tails.clear();
        const Bytes f = beacon(n++, c.channel, c.rates, c.erp);
        // 2437 MHz is channel 6, the AP's own, so the channel-1 beacon is heard off-channel.
        ap_list_process_beacon(iface, f.data(), f.size(), 2437);
        EXPECT_EQ(iface->olbc, c.olbc) << c.what;
        // The beacon was rebuilt with ERP "use protection" when the flag came on.
        EXPECT_EQ(r.tails.size(), c.olbc ? 1u : 0u) << c.what;
        if (c.olbc && !r.tails.empty()) {
            const Bytes &t = r.tails[0];
            ASSERT_GE(t.size(), 3u);
            EXPECT_EQ(t[0], 42);
            // t[0] is ERP's ID 42, t[1] its length and t[2] its flags; bit 0x02 is Use_Protection.
            EXPECT_EQ(t[2] & 0x02, 0x02) << c.what;
        }
    }
    // Not heard for longer than the expiry time: the next run clears the flag.
    ASSERT_EQ(iface->olbc, 1);
    r.tails.clear();
    ap_list_expire(iface);
    // An entry just heard survives expiry, so the flag stays on.
    EXPECT_EQ(iface->olbc, 1);
    // Only the last case's entry is in the list; aging it by one second past the expiry time makes
    // the next run drop it.
    iface->aplist->oldest->last_seen.sec -= conf->ap_table_expiration_time + 1;
    ap_list_expire(iface);
    EXPECT_EQ(iface->olbc, 0);
    EXPECT_EQ(iface->aplist->count, 0);
    // Clearing the flag rebuilds the beacon once more.
    EXPECT_EQ(r.tails.size(), 1u);
}

} // namespace
