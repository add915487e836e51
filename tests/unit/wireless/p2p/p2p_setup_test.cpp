// Set-up of the P2P module in the supplicant: the channel lists from hardware modes or
// the fixed lists, the channel checks by bandwidth, the listen and operating channels
// from the configuration, and creation on the first P2P-capable interface only.
#include "p2p_test_util.h"

#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/supplicant.h"
#include "wireless/p2p/p2p_supplicant.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr int HT40_BOTH = 0x40 | 0x10 | 0x20;

// Test radio for the P2P set-up: 2.4 GHz channels 1 to 13 (channel c at 2407 + 5c MHz, so 1 is
// 2412 and 13 is 2472) and optional 5 GHz channels, wired to one interface and global. attach must
// run after the last add5, because the modes keep pointers into the vectors' storage and a later
// push_back may move it.
struct Radio {
    std::vector<hw_channel_info> ch24, ch5;
    hw_mode_info modes[2]{};
    wpa_config conf{};
    wpa_global global{};
    wpa_iface iface{};

    Radio() {
        for (short c = 1; c <= 13; c++)
            ch24.push_back({c, 2407 + 5 * c, 0, 20, 0});
        // Starts as an empty list; the destructor frees its range, which stays null unless a test
        // parses a list into it.
        global.p2p_disallow_freq = freq_range_list{};
        iface.global = &global;
        iface.conf = &conf;
        iface.drv_flags = WPA_DRIVER_FLAGS_P2P_CAPABLE;
        const uint8_t addr[6] = {2, 0, 0, 0, 1, 0};
        memcpy(iface.own_addr, addr, 6);
        conf.p2p_passphrase_len = 8;
    }
    ~Radio() {
        // Some tests tear the module down themselves and leave global.p2p null, so teardown runs
        // only when a module is still there.
        if (global.p2p) supp_p2p_global_teardown(&iface);
        free(global.p2p_disallow_freq.range);
    }
    // 5 GHz channels with their flags; every channel gets the 80 MHz position bits of its
    // segment and HT40 both ways.
    void add5(std::initializer_list<short> chans, int flags = 0) {
        for (short c : chans) {
            // Position of the channel in its four-channel segment: 36 gives 0, 48 gives 3 (flag
            // 0x800 << 3), and 52 starts again at 0.
            int pos80 = ((c - 36) / 4) % 4;
            // Frequency 5000 + 5c, so channel 36 is 5180 MHz.
            ch5.push_back({c, 5000 + 5 * c, flags | HT40_BOTH | (0x800 << pos80), 20, 0});
        }
    }
    void attach() {
        modes[0] = hw_mode_info{};
        modes[0].mode = HW_MODE_IEEE80211G;
        modes[0].num_channels = static_cast<int>(ch24.size());
        modes[0].channels = ch24.data();
        modes[1] = hw_mode_info{};
        modes[1].mode = HW_MODE_IEEE80211A;
        modes[1].num_channels = static_cast<int>(ch5.size());
        modes[1].channels = ch5.data();
        iface.hw_modes = modes;
        // With no 5 GHz channels only the 2.4 GHz mode is offered, not an empty second mode.
        iface.num_hw_modes = ch5.empty() ? 1 : 2;
    }
};

// Channels of the first operating class with that number, or an empty vector when the class is
// absent, so a missing class compares equal to {}.
std::vector<int> class_channels(const p2p_channels &c, int cls) {
    for (size_t i = 0; i < c.reg_classes; i++)
        if (c.reg_class[i].reg_class == cls)
            return std::vector<int>(c.reg_class[i].channel, c.reg_class[i].channel + c.reg_class[i].channels);
    return {};
}

// All of 36 to 64 are offered, yet classes 128 and 115 hold only 36 to 48; 40 MHz splits them into
// 116 (36, 44) and 117 (40, 48). With no no-IR channel and p2p_add_cli_chan unset, the client-only
// list stays empty.
TEST(P2pSetup, EightyMhzOnlyOutsideTheUnusedSegments) {
    Radio r;
    r.add5({36, 40, 44, 48, 52, 56, 60, 64});
    r.attach();
    p2p_channels chan, cli;
    ASSERT_EQ(supp_p2p_setup_channels(&r.iface, &chan, &cli), 0);
    EXPECT_EQ(class_channels(chan, 128), (std::vector<int>{36, 40, 44, 48}));
    EXPECT_EQ(class_channels(chan, 115), (std::vector<int>{36, 40, 44, 48}));
    EXPECT_EQ(class_channels(chan, 116), (std::vector<int>{36, 44}));
    EXPECT_EQ(class_channels(chan, 117), (std::vector<int>{40, 48}));
    EXPECT_EQ(class_channels(chan, 81), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
    EXPECT_EQ(cli.reg_classes, 0u);
}

TEST(P2pSetup, ChannelVerdictsByFlagsAndBandwidth) {
    Radio r;
    r.add5({36, 40, 44, 48});
    r.add5({149}, 0x2); // no initiating radiation
    r.add5({52}, 0x8);  // radar
    r.attach();
    const hw_mode_info *m5 = &r.modes[1];
    EXPECT_EQ(supp_p2p_verify_channel(&r.iface, m5, 36, SUPP_P2P_BW20), SUPP_P2P_ALLOWED);
    EXPECT_EQ(supp_p2p_verify_channel(&r.iface, m5, 149, SUPP_P2P_BW20), SUPP_P2P_NO_IR);
    EXPECT_EQ(supp_p2p_verify_channel(&r.iface, m5, 52, SUPP_P2P_BW20), SUPP_P2P_NOT_ALLOWED);
    EXPECT_EQ(supp_p2p_verify_channel(&r.iface, m5, 100, SUPP_P2P_BW20), SUPP_P2P_NOT_ALLOWED);
    EXPECT_EQ(supp_p2p_verify_channel(&r.iface, m5, 48, SUPP_P2P_BW40PLUS), SUPP_P2P_NOT_ALLOWED); // 52 radar
    EXPECT_EQ(supp_p2p_verify_channel(&r.iface, m5, 40, SUPP_P2P_BW40MINUS), SUPP_P2P_ALLOWED);
    // 160 MHz from 36 needs channels up to 64, which this radio lacks.
    EXPECT_EQ(supp_p2p_verify_channel(&r.iface, m5, 36, SUPP_P2P_BW160), SUPP_P2P_NOT_ALLOWED);
    // The client-only list takes the no-IR channels when asked to.
    r.conf.p2p_add_cli_chan = 1;
    p2p_channels chan, cli;
    ASSERT_EQ(supp_p2p_setup_channels(&r.iface, &chan, &cli), 0);
    // Class 124 is the only place 149 shows up, and only in the client list.
    EXPECT_EQ(class_channels(cli, 124), (std::vector<int>{149}));
    EXPECT_TRUE(class_channels(chan, 124).empty());
}

TEST(P2pSetup, FixedListsWithoutHardwareModesLeaveOutDisallowedFrequencies) {
    Radio r;
    // Without attach there are no hardware modes, so the fixed lists are used; 5780 to 5790 covers
    // channel 157 (5785 MHz), which drops out of class 124.
    ASSERT_EQ(freq_range_list_parse(&r.global.p2p_disallow_freq, "5780-5790"), 0);
    p2p_channels chan, cli;
    ASSERT_EQ(supp_p2p_setup_channels(&r.iface, &chan, &cli), 0);
    EXPECT_EQ(class_channels(chan, 81), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(class_channels(chan, 115), (std::vector<int>{36, 40, 44, 48}));
    EXPECT_EQ(class_channels(chan, 124), (std::vector<int>{149, 153, 161}));
    EXPECT_EQ(r.global.p2p_24ghz_social_channels, 1);
}

TEST(P2pSetup, ModuleOnTheFirstCapableInterfaceOnly) {
    Radio r;
    r.attach();
    r.conf.p2p_listen_reg_class = 81;
    r.conf.p2p_listen_channel = 11;
    char name[] = "qmr";
    r.conf.device_name = name;
    ASSERT_EQ(supp_p2p_module_init(&r.global, &r.iface), 0);
    ASSERT_NE(r.global.p2p, nullptr);
    EXPECT_EQ(r.global.p2p_init_iface, &r.iface);
    const p2p_module_config *cfg = p2p_get_config(static_cast<p2p_module *>(r.global.p2p));
    EXPECT_EQ(cfg->reg_class, 81);
    EXPECT_EQ(cfg->channel, 11);
    // Class and channel both configured, so the listen channel counts as forced.
    EXPECT_EQ(cfg->channel_forced, 1);
    EXPECT_EQ(cfg->op_reg_class, 81);
    // The operating channel is picked among the social channels 1, 6 and 11.
    EXPECT_TRUE(cfg->op_channel == 1 || cfg->op_channel == 6 || cfg->op_channel == 11);
    EXPECT_EQ(std::string(cfg->country, 3), std::string("XX\x04", 3));
    EXPECT_STREQ(cfg->dev_name, "qmr");
    EXPECT_EQ(cfg->max_peers, 100u);

    // A second interface does not make another module.
    wpa_iface second = r.iface;
    void *first = r.global.p2p;
    ASSERT_EQ(supp_p2p_module_init(&r.global, &second), 0);
    EXPECT_EQ(r.global.p2p, first);
    // Only the owner tears the module down.
    supp_p2p_global_teardown(&second);
    EXPECT_EQ(r.global.p2p, first);
    supp_p2p_global_teardown(&r.iface);
    EXPECT_EQ(r.global.p2p, nullptr);

    // Disabled, or a driver without P2P: no module, no failure.
    r.conf.p2p_disabled = 1;
    EXPECT_EQ(supp_p2p_module_init(&r.global, &r.iface), 0);
    EXPECT_EQ(r.global.p2p, nullptr);
    r.conf.p2p_disabled = 0;
    r.iface.drv_flags = 0;
    EXPECT_EQ(supp_p2p_module_init(&r.global, &r.iface), 0);
    EXPECT_EQ(r.global.p2p, nullptr);
}

TEST(P2pSetup, ListenChannelAloneIsNotTakenAsConfigured) {
    Radio r;
    r.attach();
    ASSERT_EQ(supp_p2p_module_init(&r.global, &r.iface), 0);
    p2p_module *p2p = static_cast<p2p_module *>(r.global.p2p);
    ASSERT_NE(p2p, nullptr);
    // A channel with no class is not applied: the module keeps class 81 with a social channel and
    // stays unforced.
    r.conf.p2p_listen_channel = 6; // without a class
    r.conf.changed_parameters = CFG_CHANGED_P2P_LISTEN_CHANNEL;
    supp_p2p_apply_config_changes(&r.iface);
    // The pointer stays live: the later apply at 746 shows up through it.
    const p2p_module_config *cfg = p2p_get_config(p2p);
    EXPECT_EQ(cfg->reg_class, 81);
    EXPECT_TRUE(cfg->channel == 1 || cfg->channel == 6 || cfg->channel == 11);
    EXPECT_EQ(cfg->channel_forced, 0);
    char name[] = "renamed";
    r.conf.device_name = name;
    r.conf.changed_parameters = CFG_CHANGED_DEVICE_NAME | CFG_CHANGED_P2P_PASSPHRASE_LEN;
    // Length 70 is refused while the name change in the same call still goes through.
    r.conf.p2p_passphrase_len = 70; // refused, the old length stays
    supp_p2p_apply_config_changes(&r.iface);
    EXPECT_STREQ(cfg->dev_name, "renamed");
    EXPECT_EQ(cfg->passphrase_len, 8u);
}

TEST(P2pSetup, NoSocialChannelMeansNoModuleButNoFailure) {
    Radio r;
    for (auto &c : r.ch24)
        c.flag = 0x1; // all disabled
    r.add5({36, 40});
    r.attach();
    EXPECT_EQ(supp_p2p_module_init(&r.global, &r.iface), 0);
    EXPECT_EQ(r.global.p2p, nullptr);
    // A configured listen channel, but no social channel to operate on: failure.
    r.conf.p2p_listen_reg_class = 115;
    r.conf.p2p_listen_channel = 36;
    // Once a listen class and channel are configured, the same missing social channel turns into a
    // -1 failure.
    EXPECT_EQ(supp_p2p_module_init(&r.global, &r.iface), -1);
    EXPECT_EQ(r.global.p2p, nullptr);
}

} // namespace
