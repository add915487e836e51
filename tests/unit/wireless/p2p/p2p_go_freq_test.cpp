// The group owner's operating frequency: a requested frequency resolved against the
// module's channel lists (2.4 GHz only here) and the driver's radar offload, then the
// choice among the radio's frequencies in use, the configured operating channel and the
// module's own.
#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/config.h"
#include "wireless/core/supplicant.h"
#include "wireless/p2p/p2p_go.h"
#include "wireless/p2p/p2p_group.h"
#include "wireless/p2p/p2p_supplicant.h"

#include "p2p_test_util.h"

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

    explicit Radio(int oper_channel = 0) {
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
        if (oper_channel) {
            conf.p2p_oper_reg_class = 81;
            conf.p2p_oper_channel = oper_channel;
        }
        EXPECT_EQ(supp_p2p_module_init(&global, &iface), 0);
    }
    ~Radio() {
        supp_p2p_global_teardown(&iface);
        free(global.p2p_disallow_freq.range);
    }
    int choose(int freq) {
        p2p_group_params params;
        if (supp_p2p_init_go_params(&iface, &params, freq, 0, 0, 0, 0) < 0) return -1;
        EXPECT_EQ(params.role_go, 1);
        return params.freq;
    }
    // The interface already runs an AP on the frequency.
    void running_ap(int freq) {
        running.mode = SUPP_MODE_AP;
        running.frequency = freq;
        iface.current_ssid = &running;
        iface.assoc_freq = freq;
    }
};

bool social(int f) {
    return f == 2412 || f == 2437 || f == 2462;
}

} // namespace

TEST(P2pGoFreq, RequestedFrequenciesResolveAgainstTheChannelLists) {
    Radio r;
    ASSERT_NE(r.global.p2p, nullptr);
    struct Case {
        int requested, expected;
        uint64_t extra_flags;
    } cases[] = {
        {0, 0, 0},                                  // no preference
        {2437, 2437, 0},                            // a listed channel
        {2484, -1, 0},                              // not in the lists
        {5180, -1, 0},                              // no 5 GHz here
        {5, -1, 0},                                 // "any 5 GHz": none usable
        {-3, -1, 0},                                // nonsense
        {5260, -1, 0},                              // radar channel, no offload
        {5260, 5260, WPA_DRIVER_FLAGS_DFS_OFFLOAD}, // the driver detects radar itself
        {5180, -1, WPA_DRIVER_FLAGS_DFS_OFFLOAD},   // offload covers radar channels only
    };
    for (const Case &c : cases) {
        r.iface.drv_flags = WPA_DRIVER_FLAGS_P2P_CAPABLE | c.extra_flags;
        EXPECT_EQ(supp_p2p_resolve_go_freq(&r.iface, c.requested), c.expected) << c.requested;
    }
    r.iface.drv_flags = WPA_DRIVER_FLAGS_P2P_CAPABLE;
    for (int i = 0; i < 10; i++)
        EXPECT_TRUE(social(supp_p2p_resolve_go_freq(&r.iface, 2))); // "any 2.4 GHz": a social channel
}

TEST(P2pGoFreq, ConfiguredChannelThenTheModulesOwnAndFrequenciesInUseFirst) {
    {
        Radio r(11);
        EXPECT_EQ(r.choose(0), 2462);
        EXPECT_EQ(r.choose(2412), 2412);
        EXPECT_EQ(r.choose(2484), -1);
    }
    {
        // Without a configured channel: the module's operating channel.
        Radio r;
        const p2p_module_config *cfg = p2p_get_config(static_cast<p2p_module *>(r.global.p2p));
        EXPECT_EQ(r.choose(0), 2407 + 5 * cfg->op_channel);
    }
    {
        // One channel and it is in use: the group joins it, another one is refused.
        Radio r(11);
        r.running_ap(2437);
        EXPECT_EQ(r.choose(0), 2437);
        EXPECT_EQ(r.choose(2437), 2437);
        EXPECT_EQ(r.choose(2412), -1);
        // A second concurrent channel makes room for the other frequency.
        r.iface.num_multichan_concurrent = 2;
        EXPECT_EQ(r.choose(2412), 2412);
        // ... but the frequency in use stays first unless it is to be ignored.
        EXPECT_EQ(r.choose(0), 2437);
        r.conf.p2p_ignore_shared_freq = 1;
        EXPECT_EQ(r.choose(0), 2462);
        r.iface.current_ssid = nullptr;
    }
}
