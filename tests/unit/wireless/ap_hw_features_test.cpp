// The radio's modes as the AP reads them from a driver table: which channels it may use,
// which mode and channel the configuration gets, and the rate sets with the Supported
// and Extended Supported Rates elements of each mode, written from the 802.11 encoding
// (500 kbit/s units, bit 7 for basic rates, membership selectors 0xFF / 0xFE).
#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_hw_features.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/common/ieee802_11_common.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// One reported channel or mode as the fake driver returns it.
struct Chan {
    int chan;
    int freq;
    int flag;
};
struct Mode {
    int mode;
    std::vector<Chan> chans;
    std::vector<int> rates;
};
// Read on each feature query, so a test may replace it before calling ap_get_hw_features.
std::vector<Mode> radio; // what the fake driver reports
int token;

// Builds a fresh calloc'd copy of radio on every call, and each rates array gets one zeroed slot
// past num_rates. The count is written before the empty check, so an empty radio reports 0 modes
// and null.
hw_mode_info *get_hw_feature_data(void *, uint16_t *num, uint16_t *flags) {
    *flags = 0;
    *num = static_cast<uint16_t>(radio.size());
    if (radio.empty()) return nullptr;
    auto *modes = static_cast<hw_mode_info *>(calloc(radio.size(), sizeof(hw_mode_info)));
    for (size_t i = 0; i < radio.size(); i++) {
        modes[i].mode = radio[i].mode;
        modes[i].num_channels = static_cast<int>(radio[i].chans.size());
        modes[i].channels =
            static_cast<hw_channel_info *>(calloc(radio[i].chans.size(), sizeof(hw_channel_info)));
        for (size_t c = 0; c < radio[i].chans.size(); c++) {
            modes[i].channels[c].chan = static_cast<short>(radio[i].chans[c].chan);
            modes[i].channels[c].freq = radio[i].chans[c].freq;
            modes[i].channels[c].flag = radio[i].chans[c].flag;
        }
        modes[i].num_rates = static_cast<int>(radio[i].rates.size());
        modes[i].rates = static_cast<int *>(calloc(radio[i].rates.size() + 1, sizeof(int)));
        for (size_t r = 0; r < radio[i].rates.size(); r++)
            modes[i].rates[r] = radio[i].rates[r];
    }
    return modes;
}

// Only the feature query is set; the other entries stay null.
wpa_driver_ops make_ops() {
    wpa_driver_ops o{};
    o.name = "modes";
    o.get_hw_feature_data = get_hw_feature_data;
    return o;
}
const wpa_driver_ops ops = make_ops();

// Rates in 100 kbit/s: 10 is 1 Mbit/s, 55 is 5.5 and 540 is 54. rate_byte divides by 5 to get the
// 500 kbit/s encoding.
const std::vector<int> b_rates = {10, 20, 55, 110};
const std::vector<int> g_rates = {10, 20, 55, 110, 60, 90, 120, 180, 240, 360, 480, 540};
const std::vector<int> a_rates = {60, 90, 120, 180, 240, 360, 480, 540};

// Frequency is 2407 + 5 × ch, so 1 gives 2412 and 13 gives 2472; no_ir_chan marks that one channel
// NO_IR, and 0 marks none.
std::vector<Chan> band24(int no_ir_chan = 0) {
    std::vector<Chan> c;
    for (int ch = 1; ch <= 13; ch++)
        c.push_back({ch, 2407 + 5 * ch, ch == no_ir_chan ? AP_CHAN_NO_IR : 0});
    return c;
}
// 36-48 are plain, 52-64 radar and no-IR, 100 and 104 radar only; frequencies are 5000 + 5 × ch.
std::vector<Chan> band5() {
    std::vector<Chan> c;
    for (int ch : {36, 40, 44, 48})
        c.push_back({ch, 5000 + 5 * ch, 0});
    for (int ch : {52, 56, 60, 64})
        c.push_back({ch, 5000 + 5 * ch, AP_CHAN_RADAR | AP_CHAN_NO_IR});
    for (int ch : {100, 104})
        c.push_back({ch, 5000 + 5 * ch, AP_CHAN_RADAR});
    return c;
}

struct ApHw : ::testing::Test {
    ap_interface *iface = nullptr;
    ap_config *conf = nullptr;
    ap_bss *bss = nullptr;

    void SetUp() override {
        // The B mode has only channel 14 at 2484 MHz and G marks 13 no-IR; the cases below rely on
        // both.
        radio = {{HW_MODE_IEEE80211B, {{14, 2484, 0}}, b_rates},
                 {HW_MODE_IEEE80211G, band24(13), g_rates},
                 {HW_MODE_IEEE80211A, band5(), a_rates}};
        conf = apd_config_new_default();
        iface = ap_iface_alloc(nullptr);
        iface->conf = conf;
        iface->num_bss = 1;
        iface->bss = static_cast<ap_bss **>(calloc(1, sizeof(ap_bss *)));
        bss = iface->bss[0] = ap_bss_alloc(iface, conf, conf->bss[0]);
        // The fake driver is reached through the BSS.
        bss->driver = &ops;
        bss->drv_priv = &token;
    }
    void TearDown() override { ap_iface_free(iface); }

    Bytes supp_rates() {
        // 2 + 255 holds the largest element: ID, length and a body of up to 255 bytes.
        uint8_t buf[2 + 255];
        return Bytes(buf, ap_eid_supp_rates(bss, buf));
    }
    Bytes ext_supp_rates() {
        uint8_t buf[2 + 255];
        return Bytes(buf, ap_eid_ext_supp_rates(bss, buf));
    }
};

TEST_F(ApHw, ConfiguredChannelIsCheckedAgainstTheRadiosModes) {
    struct Case {
        const char *what;
        int hw_mode, channel, secondary, ieee80211h;
        uint32_t drv_flags;
        int result;
        int mode_after; // current mode's band, -1 none
    };
    const Case cases[] = {
        {"2.4 GHz channel of the radio", HW_MODE_IEEE80211G, 6, 0, 0, 0, 0, HW_MODE_IEEE80211G},
        {"channel 0", HW_MODE_IEEE80211G, 0, 0, 0, 0, -3, HW_MODE_IEEE80211G},
        {"channel the mode lacks", HW_MODE_IEEE80211G, 36, 0, 0, 0, -3, HW_MODE_IEEE80211G},
        {"channel without initiating radiation", HW_MODE_IEEE80211G, 13, 0, 0, 0, -3, HW_MODE_IEEE80211G},
        {"secondary channel above exists", HW_MODE_IEEE80211G, 6, 1, 0, 0, 0, HW_MODE_IEEE80211G},
        {"secondary channel above is missing", HW_MODE_IEEE80211G, 11, 1, 0, 0, -3, HW_MODE_IEEE80211G},
        {"secondary channel below exists", HW_MODE_IEEE80211G, 9, -1, 0, 0, 0, HW_MODE_IEEE80211G},
        {"secondary channel 13 has no radiation", HW_MODE_IEEE80211G, 9, 1, 0, 0, -3, HW_MODE_IEEE80211G},
        {"5 GHz channel without radar", HW_MODE_IEEE80211A, 36, 0, 0, 0, 0, HW_MODE_IEEE80211A},
        {"radar channel without 802.11h", HW_MODE_IEEE80211A, 100, 0, 0, WPA_DRIVER_FLAGS_RADAR, -3,
         HW_MODE_IEEE80211A},
        {"radar channel with 802.11h, radio without radar", HW_MODE_IEEE80211A, 100, 0, 1, 0, -3,
         HW_MODE_IEEE80211A},
        {"radar channel with 802.11h and a radar radio", HW_MODE_IEEE80211A, 100, 0, 1,
         WPA_DRIVER_FLAGS_RADAR, 0, HW_MODE_IEEE80211A},
        {"radar channel the driver checks itself", HW_MODE_IEEE80211A, 100, 0, 0,
         WPA_DRIVER_FLAGS_DFS_OFFLOAD, 0, HW_MODE_IEEE80211A},
        {"offloaded radar channel without radiation", HW_MODE_IEEE80211A, 52, 0, 0,
         WPA_DRIVER_FLAGS_DFS_OFFLOAD, -3, HW_MODE_IEEE80211A},
        {"mode the radio lacks", HW_MODE_IEEE80211AD, 1, 0, 0, 0, -2, -1},
    };
    // -3 rejects the channel and -2 finds no mode. A secondary channel above 6 needs 10, which is
    // present. Above 11 it needs 15, which is absent. Below 9 it needs 5, and above 9 it needs 13,
    // which is no-IR. A radar channel passes with 802.11h and the RADAR flag or with DFS offload,
    // but offload does not lift no-IR on 52.
    for (const Case &c : cases) {
        conf->hw_mode = c.hw_mode;
        conf->channel = c.channel;
        conf->secondary_channel = c.secondary;
        conf->ieee80211h = c.ieee80211h;
        iface->drv_flags = c.drv_flags;
        ASSERT_EQ(ap_get_hw_features(iface), 0) << c.what;
        EXPECT_EQ(ap_select_hw_mode(iface), c.result) << c.what;
        // In the rejected-channel cases the configured band is still the current mode; only the
        // missing mode leaves none.
        EXPECT_EQ(iface->current_mode ? iface->current_mode->mode : -1, c.mode_after) << c.what;
    }
}

TEST_F(ApHw, Channel14Runs80211bWithoutHtOrVht) {
    conf->hw_mode = HW_MODE_IEEE80211G;
    conf->channel = 14;
    conf->ieee80211n = 1;
    conf->ieee80211ac = 1;
    ASSERT_EQ(ap_get_hw_features(iface), 0);
    // Only the B mode lists channel 14, so selection moves the configuration to 802.11b and clears
    // 802.11n and ac.
    EXPECT_EQ(ap_select_hw_mode(iface), 0);
    ASSERT_NE(iface->current_mode, nullptr);
    EXPECT_EQ(iface->current_mode->mode, HW_MODE_IEEE80211B);
    EXPECT_EQ(conf->hw_mode, HW_MODE_IEEE80211B);
    EXPECT_EQ(conf->ieee80211n, 0);
    EXPECT_EQ(conf->ieee80211ac, 0);
}

TEST_F(ApHw, ARadioWithoutModesGivesNoFeatures) {
    radio.clear();
    // An empty radio fails and leaves no features; so does a BSS with no driver.
    EXPECT_EQ(ap_get_hw_features(iface), -1);
    EXPECT_EQ(iface->hw_features, nullptr);
    bss->driver = nullptr;
    EXPECT_EQ(ap_get_hw_features(iface), -1);
}

TEST_F(ApHw, ModeNamesAsTheLogShowsThem) {
    EXPECT_STREQ(ap_hw_mode_txt(HW_MODE_IEEE80211B), "IEEE 802.11b");
    EXPECT_STREQ(ap_hw_mode_txt(HW_MODE_IEEE80211G), "IEEE 802.11g");
    EXPECT_STREQ(ap_hw_mode_txt(HW_MODE_IEEE80211A), "IEEE 802.11a");
    EXPECT_STREQ(ap_hw_mode_txt(HW_MODE_IEEE80211AD), "IEEE 802.11ad");
    // A value that names no mode gives "UNKNOWN".
    EXPECT_STREQ(ap_hw_mode_txt(7), "UNKNOWN");
}

// The 802.11 rate byte: the rate in 500 kbit/s, bit 7 when it is a basic rate.
uint8_t rate_byte(int rate_100k, bool basic) {
    // For example 55 gives 11 = 0x0b, or 0x8b as a basic rate; 110 as a basic rate gives 22 | 0x80
    // = 0x96.
    return static_cast<uint8_t>(rate_100k / 5 | (basic ? 0x80 : 0));
}

TEST_F(ApHw, RateSetsAndTheirElementsPerMode) {
    struct Case {
        const char *what;
        int mode;
        std::vector<int> radio_rates;
        int ht, require_ht, vht, require_vht;
        std::vector<int> basic; // expected basic rates
        Bytes supp, ext;        // expected element bodies (ext empty: no element)
    };
    // Encodes in the given order, marking each rate also found in basic.
    const auto enc = [](const std::vector<int> &rates, const std::vector<int> &basic) {
        Bytes b;
        for (int r : rates) {
            bool is_basic = false;
            for (int x : basic)
                is_basic = is_basic || x == r;
            b.push_back(rate_byte(r, is_basic));
        }
        return b;
    };
    const std::vector<int> bb = {10, 20}, gb = {10, 20, 55, 110}, ab = {60, 120, 240};
    // The Supported Rates element takes 8 rates, so the G set's first 8 go there and the last 4 go
    // to the extended element.
    const std::vector<int> g8(g_rates.begin(), g_rates.begin() + 8), g4(g_rates.begin() + 8, g_rates.end());
    const Bytes ht_sel = {0xFF}, vht_sel = {0xFE};
    const auto cat = [](Bytes a, const Bytes &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Basic rates are 1 and 2 Mbit/s for B, all four B rates for G, and 6, 12 and 24 Mbit/s for A.
    // A required HT adds 0xFF after the rates. A's 8 rates fill the first element, so the selector
    // alone forms an extended element, while B's 4 rates leave room for both selectors. Selectors
    // appear only when the feature is both on and required.
    const Case cases[] = {
        {"802.11b", HW_MODE_IEEE80211B, b_rates, 0, 0, 0, 0, bb, enc(b_rates, bb), {}},
        {"802.11g spills into the extended element", HW_MODE_IEEE80211G, g_rates, 0, 0, 0, 0, gb, enc(g8, gb),
         enc(g4, gb)},
        {"802.11a", HW_MODE_IEEE80211A, a_rates, 0, 0, 0, 0, ab, enc(a_rates, ab), {}},
        {"HT without requirement has no selector",
         HW_MODE_IEEE80211A,
         a_rates,
         1,
         0,
         0,
         0,
         ab,
         enc(a_rates, ab),
         {}},
        {"required HT on a full element", HW_MODE_IEEE80211A, a_rates, 1, 1, 0, 0, ab, enc(a_rates, ab),
         ht_sel},
        {"required HT and VHT fit the first element",
         HW_MODE_IEEE80211B,
         b_rates,
         1,
         1,
         1,
         1,
         bb,
         cat(cat(enc(b_rates, bb), ht_sel), vht_sel),
         {}},
        {"required HT and VHT after extended rates", HW_MODE_IEEE80211G, g_rates, 1, 1, 1, 1, gb, enc(g8, gb),
         cat(cat(enc(g4, gb), ht_sel), vht_sel)},
        {"VHT required without VHT on", HW_MODE_IEEE80211B, b_rates, 0, 0, 0, 1, bb, enc(b_rates, bb), {}},
    };
    for (const Case &c : cases) {
        // A one-mode radio per case over the 2.4 GHz channels, with the case's rates.
        radio = {{c.mode, band24(), c.radio_rates}};
        conf->hw_mode = c.mode;
        conf->ieee80211n = c.ht;
        conf->require_ht = c.require_ht;
        conf->ieee80211ac = c.vht;
        conf->require_vht = c.require_vht;
        ASSERT_EQ(ap_get_hw_features(iface), 0);
        // The mode is set directly rather than through ap_select_hw_mode.
        iface->current_mode = &iface->hw_features[0];
        ASSERT_EQ(ap_prepare_rates(iface, iface->current_mode), 0) << c.what;
        std::vector<int> basic;
        // basic_rates ends at the first negative entry.
        for (int i = 0; iface->basic_rates[i] >= 0; i++)
            basic.push_back(iface->basic_rates[i]);
        EXPECT_EQ(basic, c.basic) << c.what;
        // ID 1 for Supported Rates; the extended element below uses 50.
        Bytes want = {1, static_cast<uint8_t>(c.supp.size())};
        want.insert(want.end(), c.supp.begin(), c.supp.end());
        EXPECT_EQ(supp_rates(), want) << c.what;
        Bytes want_ext;
        if (!c.ext.empty()) {
            want_ext = {50, static_cast<uint8_t>(c.ext.size())};
            want_ext.insert(want_ext.end(), c.ext.begin(), c.ext.end());
        }
        EXPECT_EQ(ext_supp_rates(), want_ext) << c.what;
    }
}

TEST_F(ApHw, RatesWithoutABasicRateServeOnlyARequiredHtBss) {
    radio = {{HW_MODE_IEEE80211A, band5(), a_rates}};
    ASSERT_EQ(ap_get_hw_features(iface), 0);
    hw_mode_info *mode = &iface->hw_features[0];
    // The configured list ends at -1; 540 is 54 Mbit/s, none of A's basic rates.
    static const int only_54[] = {540, -1};
    conf->supported_rates = static_cast<int *>(malloc(sizeof(only_54)));
    memcpy(conf->supported_rates, only_54, sizeof(only_54));
    // With no basic rate left the preparation fails unless HT is required.
    EXPECT_EQ(ap_prepare_rates(iface, mode), -1);
    conf->ieee80211n = 1;
    conf->require_ht = 1;
    EXPECT_EQ(ap_prepare_rates(iface, mode), 0);
    // 802.11ad has no rate set at all.
    hw_mode_info ad{};
    ad.mode = HW_MODE_IEEE80211AD;
    // 802.11ad succeeds with no rate set and no rate elements.
    EXPECT_EQ(ap_prepare_rates(iface, &ad), 0);
    EXPECT_EQ(iface->current_rates, nullptr);
    EXPECT_TRUE(supp_rates().empty());
    EXPECT_TRUE(ext_supp_rates().empty());
}

TEST(ApStaRates, AStationKeepsAtMost32RateBytes) {
    struct Case {
        const char *what;
        int supp, ext; // element lengths, -1 absent
        int status;
        int non_erp;
    };
    const Case cases[] = {
        {"no supported rates element", -1, 4, 1, 0},
        {"8 + 24 bytes fit", 8, 24, 0, 0},
        {"8 + 25 bytes do not", 8, 25, 1, 0},
        {"only 802.11b rates", 4, -1, 0, 1},
    };
    for (const Case &c : cases) {
        // The four B rates 1, 2, 5.5 and 11 Mbit/s, each marked basic.
        const uint8_t b_only[4] = {0x82, 0x84, 0x8b, 0x96};
        // 0x0c is 6 Mbit/s and 0x6c 54 Mbit/s, both non-B rates; an absent element gives an empty
        // vector.
        std::vector<uint8_t> supp(c.supp > 0 ? static_cast<size_t>(c.supp) : 0, 0x0c);
        std::vector<uint8_t> ext(c.ext > 0 ? static_cast<size_t>(c.ext) : 0, 0x6c);
        if (c.supp == 4) supp.assign(b_only, b_only + 4);
        ieee80211_elems elems{};
        if (c.supp >= 0) {
            elems.supp_rates = supp.data();
            elems.supp_rates_len = static_cast<uint8_t>(c.supp);
        }
        if (c.ext >= 0) {
            elems.ext_supp_rates = ext.data();
            elems.ext_supp_rates_len = static_cast<uint8_t>(c.ext);
        }
        ap_station sta{};
        // Status 1 comes from a missing Supported Rates element or more than 32 bytes in all: 8 +
        // 24 = 32 passes and 8 + 25 = 33 fails.
        EXPECT_EQ(ap_copy_sta_supp_rates(&sta, &elems), c.status) << c.what;
        if (c.status == 0) {
            EXPECT_EQ(sta.supported_rates_len, c.supp + (c.ext > 0 ? c.ext : 0)) << c.what;
            // Only the all-B set counts as non-ERP.
            EXPECT_EQ(ap_sta_rates_non_erp(&sta), c.non_erp) << c.what;
        }
    }
}

} // namespace
