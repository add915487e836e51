// The channel of an IBSS: the network's frequency or that of an IBSS of its SSID heard in
// the last scan, and the HT40 and VHT widths the radio's channels, its flags and the
// ciphers allow, on a scripted back end ("tibss") with 2.4 and 5 GHz channels.
#include "wireless/core/ibss_freq.h"

#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/cipher_text.h"
#include "wireless/core/config.h"
#include "wireless/core/supplicant.h"

#include "driver_fake.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace driver_fake;

// Flag bits for the scripted 5 GHz channels. Ht40Plus and Ht40Minus mark the side on which a
// channel may take its 40 MHz partner.
constexpr int Disabled = 0x1, Radar = 0x8, Ht40Plus = 0x10, Ht40Minus = 0x20;

// One global script read by every driver hook. SetUp resets it, and tests change it before each
// setup call.
struct Radio {
    uint64_t flags = WPA_DRIVER_FLAGS_HT_IBSS | WPA_DRIVER_FLAGS_VHT_IBSS;
    uint32_t vht_caps = 0xc | 0x8; // 160 and 80+80 MHz
    std::vector<ScanEntry> results;
    std::vector<std::pair<int, int>> a_channels; // channel, flags
} radio;

// Only the flags are reported, and every other capability is zeroed.
int t_capa(void *, wpa_driver_capa *capa) {
    *capa = {};
    capa->flags = radio.flags;
    return 0;
}

wpa_scan_results *t_results(void *) {
    return scan_results(radio.results);
}

// Builds two modes on each call: fixed 2.4 GHz channels 1, 6 and 11, and the scripted 5 GHz list.
// freq is base + 5 × channel, so 6 gives 2407 + 30 = 2437 and 36 gives 5000 + 180 = 5180.
hw_mode_info *t_hw(void *, uint16_t *num, uint16_t *) {
    auto *modes = static_cast<hw_mode_info *>(calloc(2, sizeof(hw_mode_info)));
    auto fill = [](hw_mode_info &m, int mode, const std::vector<std::pair<int, int>> &chans, int base) {
        m.mode = mode;
        m.num_channels = static_cast<int>(chans.size());
        m.channels = static_cast<hw_channel_info *>(calloc(chans.size(), sizeof(hw_channel_info)));
        for (size_t i = 0; i < chans.size(); i++) {
            m.channels[i].chan = static_cast<short>(chans[i].first);
            m.channels[i].freq = base + 5 * chans[i].first;
            m.channels[i].flag = chans[i].second;
        }
        m.num_rates = 1;
        m.rates = static_cast<int *>(calloc(1, sizeof(int)));
        m.rates[0] = 60;
    };
    fill(modes[0], HW_MODE_IEEE80211G, {{1, 0}, {6, 0}, {11, 0}}, 2407);
    fill(modes[1], HW_MODE_IEEE80211A, radio.a_channels, 5000);
    // VHT capabilities are set only on the 5 GHz mode.
    modes[1].vht_capab = radio.vht_caps;
    *num = 2;
    return modes;
}

// Starts from the fake driver's default ops and replaces three hooks, once, at static
// initialization.
const wpa_driver_ops tibss = [] {
    wpa_driver_ops o = ops("tibss", "scripted IBSS radio");
    o.get_capa = t_capa;
    o.get_scan_results = t_results;
    o.get_hw_feature_data = t_hw;
    return o;
}();
// Null-terminated list handed to start().
const wpa_driver_ops *const drivers[] = {&tibss, nullptr};

// 36-48 with their HT40 sides, 52-64 with radar (60 off), 100-112.
std::vector<std::pair<int, int>> standard_channels() {
    return {{36, Ht40Plus},         {40, Ht40Minus},         {44, Ht40Plus},         {48, Ht40Minus},
            {52, Radar | Ht40Plus}, {56, Radar | Ht40Minus}, {60, Radar | Disabled}, {64, Radar | Ht40Minus},
            {100, Ht40Plus},        {104, Ht40Minus},        {108, Ht40Plus},        {112, Ht40Minus}};
}

ScanEntry ibss_entry(int freq, const char *ssid) {
    ScanEntry e{};
    const uint8_t bssid[6] = {0x02, 0, 0, 0, 0xcc, 0x01};
    std::copy(bssid, bssid + 6, e.bssid);
    e.freq = freq;
    // Capability 0x0002 is the 802.11 IBSS bit, and element 0 is the SSID. Only the SSID and
    // frequency matter to the lookup.
    e.caps = 0x0002;
    e.ies = ie(0, Bytes(ssid, ssid + std::string(ssid).size()));
    return e;
}

struct IbssFreq : Supplicant {
    void SetUp() override {
        // The radio is global, so each test starts from the default flags and the standard
        // channels.
        radio = Radio{};
        radio.a_channels = standard_channels();
    }
    // The set-up for a network on freq: a fresh interface on the radio as the test left it,
    // the last scan's results taken in first.
    wpa_freq_params setup(int freq, const std::string &extra = "", int pairwise = WPA_CIPHER_CCMP,
                          int group = WPA_CIPHER_CCMP) {
        // Each call starts a fresh interface. Tests call TearDown before calling setup again.
        start(drivers);
        iface = add_iface("wlan0", "tibss");
        EXPECT_NE(iface, nullptr);
        if (iface == nullptr) return {};
        // The scan results are taken in before the network exists, so the frequency code sees
        // them.
        finish_scan();
        wpa_network *ssid = wpa_config_add_network(iface->conf);
        wpa_config_set_network_defaults(ssid);
        EXPECT_EQ(wpa_config_set_network_field(ssid, "ssid", "\"lab\"", 0), 0);
        EXPECT_EQ(wpa_config_set_network_field(ssid, "mode", "1", 0), 0);
        EXPECT_EQ(wpa_config_set_network_field(ssid, "frequency", std::to_string(freq).c_str(), 0), 0);
        // extra holds space-separated field=value words, each set on the network. For example,
        // "max_oper_chwidth=2" sets max_oper_chwidth to 2, and an empty string sets nothing.
        size_t pos = 0;
        while (pos < extra.size()) {
            size_t end = extra.find(' ', pos);
            if (end == std::string::npos) end = extra.size();
            std::string word = extra.substr(pos, end - pos);
            size_t eq = word.find('=');
            EXPECT_GE(wpa_config_set_network_field(ssid, word.substr(0, eq).c_str(),
                                                   word.substr(eq + 1).c_str(), 0),
                      0);
            pos = end + 1;
        }
        // The ciphers are set on the interface, where the TKIP and WEP cases show they turn HT
        // off.
        iface->pairwise_cipher = pairwise;
        iface->group_cipher = group;
        wpa_freq_params f{};
        supp_setup_ibss_freq(iface, ssid, &f);
        return f;
    }
};

struct Expect {
    const char *what;
    int freq, ht, offset, vht, bandwidth, centre1, centre2;
};

void check(const Expect &e, const wpa_freq_params &f) {
    EXPECT_EQ(f.freq, e.freq) << e.what;
    EXPECT_EQ(f.ht_enabled, e.ht) << e.what;
    EXPECT_EQ(f.sec_channel_offset, e.offset) << e.what;
    EXPECT_EQ(f.vht_enabled, e.vht) << e.what;
    EXPECT_EQ(f.bandwidth, e.bandwidth) << e.what;
    EXPECT_EQ(f.center_freq1, e.centre1) << e.what;
    EXPECT_EQ(f.center_freq2, e.centre2) << e.what;
}

TEST_F(IbssFreq, WidensToWhatTheChannelsAndTheRadioAllow) {
    // The 80 MHz block 36–48 spans 5170–5250, centre 5210. For 160 MHz from 5180, channels 36–64
    // span 5170–5330, centre 5250.
    check({"VHT 80 on the block 36-48", 5180, 1, 1, 1, 80, 5210, 0}, setup(5180));
    TearDown();
    check({"160 MHz from 5180", 5180, 1, 1, 1, 160, 5250, 0}, setup(5180, "max_oper_chwidth=2"));
    TearDown();
    // The second 80 MHz segment is the block 100–112, spanning 5490–5570 with centre 5530.
    check({"80+80: the block 52 lies 16 channels on, 100 is next", 5180, 1, 1, 1, 80, 5210, 5530},
          setup(5180, "max_oper_chwidth=3"));
    TearDown();
    // Channel 40 is Ht40Minus, so its secondary lies below (offset -1). Since 160 MHz is refused
    // from here, the result falls back to 80.
    check({"160 MHz only from 5180 or 5520", 5200, 1, -1, 1, 80, 5210, 0}, setup(5200, "max_oper_chwidth=2"));
    TearDown();
    // 5320 is channel 64, which may only pair downward with 60, and 60 is disabled.
    check({"secondary below 64 is off: HT20; no VHT", 5320, 1, 0, 0, 20, 5320, 0}, setup(5320));
    TearDown();
    check({"2.4 GHz: HT20", 2437, 1, 0, 0, 20, 2437, 0}, setup(2437));
}

TEST_F(IbssFreq, RadioFlagsAndCiphersHoldHtBack) {
    radio.flags = WPA_DRIVER_FLAGS_HT_IBSS;
    check({"no VHT in IBSS: HT40+", 5180, 1, 1, 0, 40, 5190, 0}, setup(5180));
    TearDown();
    radio.flags = 0;
    check({"no HT in IBSS", 5180, 0, 0, 0, 0, 0, 0}, setup(5180));
    TearDown();
    radio = Radio{};
    radio.a_channels = standard_channels();
    check({"TKIP", 5180, 0, 0, 0, 0, 0, 0}, setup(5180, "", WPA_CIPHER_TKIP, WPA_CIPHER_TKIP));
    TearDown();
    check({"WEP", 5180, 0, 0, 0, 0, 0, 0}, setup(5180, "", WPA_CIPHER_NONE, WPA_CIPHER_WEP104));
    TearDown();
    // Without Ht40Plus, channel 36 has no allowed partner and stays at 20 MHz.
    radio.a_channels[0].second = 0; // 36 may not pair upwards
    check({"no HT40+ allowance on 36: HT20", 5180, 1, 0, 0, 20, 5180, 0}, setup(5180));
}

TEST_F(IbssFreq, AnIbssOfTheSsidLendsItsChannelUnlessTheFrequencyIsFixed) {
    radio.flags = WPA_DRIVER_FLAGS_HT_IBSS;
    // Only the "lab" entry matches. At 5240, channel 48 is Ht40Minus, so the secondary is 44 and
    // the centre is 5230.
    radio.results = {ibss_entry(5220, "other"), ibss_entry(5240, "lab")};
    check({"joined on 48, secondary below", 5240, 1, -1, 0, 40, 5230, 0}, setup(5180));
    TearDown();
    check({"fixed_freq keeps 36", 5180, 1, 1, 0, 40, 5190, 0}, setup(5180, "fixed_freq=1"));
}

TEST_F(IbssFreq, ANeighbourOnTheSecondaryChannelOfANewIbssBecomesItsPrimary) {
    radio.flags = WPA_DRIVER_FLAGS_HT_IBSS;
    // The neighbour sits on 5200, the secondary of 36's HT40+ pair. The primary moves to 5200 with
    // its secondary below, and the centre stays at 5190.
    radio.results = {ibss_entry(5200, "other")};
    check({"40 MHz coexistence: swap", 5200, 1, -1, 0, 40, 5190, 0}, setup(5180));
}

} // namespace
