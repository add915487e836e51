// The frequencies a P2P connection may use: a requested one must be in the channel lists
// and get a channel of the radio (shared with another user, or a free one); without one,
// a frequency another user of the radio holds becomes the preference while a channel is
// free and the only choice otherwise.
#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/config.h"
#include "wireless/core/supplicant.h"
#include "wireless/p2p/p2p_conn.h"
#include "wireless/p2p/p2p_supplicant.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Radio {
    std::vector<hw_channel_info> ch24;
    hw_mode_info mode{};
    wpa_config conf{};
    wpa_global global{};
    wpa_iface iface{};
    wpa_network running{};

    Radio() {
        for (short c = 1; c <= 13; c++)
            ch24.push_back({c, 2407 + 5 * c, 0, 20, 0});
        mode.mode = HW_MODE_IEEE80211G;
        mode.num_channels = static_cast<int>(ch24.size());
        mode.channels = ch24.data();
        iface.hw_modes = &mode;
        iface.num_hw_modes = 1;
        iface.global = &global;
        iface.conf = &conf;
        iface.drv_flags = WPA_DRIVER_FLAGS_P2P_CAPABLE;
        const uint8_t addr[6] = {2, 0, 0, 0, 1, 0};
        memcpy(iface.own_addr, addr, 6);
        conf.p2p_passphrase_len = 8;
        EXPECT_EQ(supp_p2p_module_init(&global, &iface), 0);
    }
    ~Radio() {
        supp_p2p_global_teardown(&iface);
        free(global.p2p_disallow_freq.range);
    }
    // The interface already runs an AP on the frequency; the radio has that many channels.
    void running_ap(int freq, unsigned int channels) {
        running.mode = SUPP_MODE_AP;
        running.frequency = freq;
        iface.current_ssid = &running;
        iface.assoc_freq = freq;
        iface.num_multichan_concurrent = channels;
    }
};

struct Case {
    const char *what;
    int shared_freq;       // 0: the radio is unused
    unsigned int channels; // concurrent channels of the radio
    int freq;              // requested
    int pref_in;           // a preference given beforehand
    int result, force, pref;
};

TEST(P2pSetupFreqs, RequestedAndSharedFrequenciesDecideForcedAndPreferred) {
    const Case cases[] = {
        {"free radio, requested channel", 0, 1, 2437, 0, 0, 2437, 0},
        {"not in the channel lists", 0, 1, 5180, 0, -3, 0, 0},
        {"no such channel", 0, 1, 2484, 0, -3, 0, 0},
        {"requested where the radio already is", 2412, 1, 2412, 0, 0, 2412, 0},
        {"requested elsewhere, no channel left", 2412, 1, 2437, 0, -2, 0, 0},
        {"requested elsewhere, a channel left", 2412, 2, 2437, 0, 0, 2437, 0},
        {"no request, nothing shared", 0, 1, 0, 0, 0, 0, 0},
        {"no request, shared with a channel left", 2412, 2, 0, 0, 0, 0, 2412},
        {"no request, shared and no channel left", 2412, 1, 0, 0, 0, 2412, 0},
        {"no request, a preference given, shared", 2412, 2, 0, 2437, 0, 2412, 2437},
    };
    for (const Case &c : cases) {
        Radio r;
        ASSERT_NE(r.global.p2p, nullptr);
        if (c.shared_freq) r.running_ap(c.shared_freq, c.channels);
        int force = -1, pref = c.pref_in;
        unsigned int list[8];
        unsigned int num = 99;
        EXPECT_EQ(supp_p2p_setup_freqs(&r.iface, c.freq, &force, &pref, 0, list, &num), c.result) << c.what;
        if (c.result != 0) continue;
        EXPECT_EQ(force, c.force) << c.what;
        EXPECT_EQ(pref, c.pref) << c.what;
        EXPECT_EQ(num, 0u) << c.what; // no back end offers a preferred list
    }
}

TEST(P2pSetupFreqs, RadarChannelIsAcceptedOnlyWhenTheDriverChecksForRadar) {
    Radio r;
    int force = 0, pref = 0;
    EXPECT_EQ(supp_p2p_setup_freqs(&r.iface, 5260, &force, &pref, 1, nullptr, nullptr), -3);
    r.iface.drv_flags |= WPA_DRIVER_FLAGS_DFS_OFFLOAD;
    EXPECT_EQ(supp_p2p_setup_freqs(&r.iface, 5260, &force, &pref, 1, nullptr, nullptr), 0);
    EXPECT_EQ(force, 5260);
}

} // namespace
