// "P2P_SET": each field reaches the module or the supplicant's settings, and values that
// do not read whole, are out of range or name no field are refused without a change.
#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/config.h"
#include "wireless/core/ctrl_scan.h"
#include "wireless/core/supplicant.h"
#include "wireless/p2p/p2p_channel.h"
#include "wireless/p2p/p2p_ctrl_set.h"
#include "wireless/p2p/p2p_supplicant.h"

#include "p2p_test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Sets up one P2P-capable interface with an 802.11g mode of channels 1 to 13, then creates the
// module through supp_p2p_module_init; set() drives ctrl_p2p_set and turns its result into "OK",
// "FAIL" or the reply text.
struct Device {
    // mode.channels points into this vector, so it must outlive iface and must not grow after
    // construction.
    std::vector<hw_channel_info> ch24;
    hw_mode_info mode{};
    wpa_config conf{};
    wpa_global global{};
    wpa_iface iface{};

    Device() {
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
        // A passphrase length of 8 is the lowest the module accepts (see
        // CreationRefusesBadLimits).
        conf.p2p_passphrase_len = 8;
        // A failure here is only recorded, so every test asserts module() is non-null before use.
        EXPECT_EQ(supp_p2p_module_init(&global, &iface), 0);
    }
    ~Device() {
        supp_p2p_global_teardown(&iface);
        // Frees the range array that a "disallow_freq" set leaves in the global settings.
        free(global.p2p_disallow_freq.range);
    }
    p2p_module *module() { return static_cast<p2p_module *>(global.p2p); }
    std::string set(const char *args) {
        std::string text = args;
        // ctrl_p2p_set takes a writable, NUL-terminated buffer, so the text is copied instead of
        // passing args.
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        char reply[64];
        const int n = ctrl_p2p_set(&iface, buf.data(), reply, sizeof(reply));
        if (n == CTRL_REPLY_OK) return "OK";
        if (n < 0) return "FAIL";
        return std::string(reply, static_cast<size_t>(n));
    }
};

} // namespace

TEST(P2pSet, FieldsReachTheModuleAndTheSettings) {
    Device d;
    ASSERT_NE(d.module(), nullptr);
    p2p_module *p2p = d.module();

    // Given only a channel, the class defaults to 81 and the channel is marked as forced.
    EXPECT_EQ(d.set("listen_channel 11"), "OK");
    EXPECT_EQ(p2p->cfg->reg_class, 81);
    EXPECT_EQ(p2p->cfg->channel, 11);
    EXPECT_EQ(p2p->cfg->channel_forced, 1);
    EXPECT_EQ(d.set("listen_channel 1 81"), "OK");
    EXPECT_EQ(p2p->cfg->channel, 1);

    EXPECT_EQ(d.set("ssid_postfix -lab"), "OK");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(p2p->cfg->ssid_postfix), p2p->cfg->ssid_postfix_len),
              "-lab");

    EXPECT_EQ(d.set("discoverability 0"), "OK");
    EXPECT_FALSE(p2p->dev_capab & P2P_DEV_CAPAB_CLIENT_DISCOVERABILITY);
    EXPECT_EQ(d.set("discoverability 1"), "OK");
    EXPECT_TRUE(p2p->dev_capab & P2P_DEV_CAPAB_CLIENT_DISCOVERABILITY);
    EXPECT_EQ(d.set("managed 1"), "OK");
    EXPECT_TRUE(p2p->dev_capab & P2P_DEV_CAPAB_INFRA_MANAGED);

    EXPECT_EQ(d.set("disc_int 2 4 250"), "OK");
    EXPECT_EQ(p2p->min_disc_int, 2);
    EXPECT_EQ(p2p->max_disc_int, 4);
    EXPECT_EQ(p2p->max_disc_tu, 250);
    // With no third value, max_disc_tu goes back to -1.
    EXPECT_EQ(d.set("disc_int 1 3"), "OK");
    EXPECT_EQ(p2p->max_disc_tu, -1);

    EXPECT_EQ(d.set("peer_filter 02:00:00:00:cc:01"), "OK");
    EXPECT_EQ(p2p->peer_filter[5], 0x01);

    EXPECT_EQ(d.set("conc_pref p2p"), "OK");
    EXPECT_EQ(d.global.conc_pref, 2);
    EXPECT_EQ(d.set("conc_pref sta"), "OK");
    EXPECT_EQ(d.global.conc_pref, 1);

    EXPECT_EQ(d.set("cross_connect 1"), "OK");
    EXPECT_EQ(d.global.p2p_cross_connect, 1);
    EXPECT_EQ(p2p->cross_connect, 1);

    EXPECT_EQ(d.set("go_apsd 1"), "OK");
    EXPECT_EQ(d.iface.set_ap_uapsd, 1);
    EXPECT_EQ(d.iface.ap_uapsd, 1);
    EXPECT_EQ(d.set("go_apsd disable"), "OK");
    EXPECT_EQ(d.iface.set_ap_uapsd, 0);
    // The four flags become bits 0 to 3 in order: 1,0,1,0 gives 1 + 4 = 5.
    EXPECT_EQ(d.set("client_apsd 1,0,1,0"), "OK");
    EXPECT_EQ(d.iface.set_uapsd, 1);
    EXPECT_EQ(d.iface.sta_uapsd, 5);

    EXPECT_EQ(d.set("per_sta_psk 1"), "OK");
    EXPECT_EQ(d.global.p2p_per_sta_psk, 1);
    EXPECT_EQ(d.set("disable_ip_addr_req 1"), "OK");
    EXPECT_EQ(d.iface.p2p_disable_ip_addr_req, 1);
    EXPECT_EQ(d.set("force_long_sd 1"), "OK");

    // A disallowed frequency leaves the channel lists.
    EXPECT_TRUE(p2p_supported_freq(p2p, 2437));
    EXPECT_EQ(d.set("disallow_freq 2437,2462"), "OK");
    EXPECT_FALSE(p2p_supported_freq(p2p, 2437));
    EXPECT_FALSE(p2p_supported_freq(p2p, 2462));
    EXPECT_TRUE(p2p_supported_freq(p2p, 2412));
    EXPECT_EQ(d.set("disallow_freq 2412-2417"), "OK"); // the list is replaced
    // Replacing the list lets 2437 back in.
    EXPECT_TRUE(p2p_supported_freq(p2p, 2437));
    EXPECT_FALSE(p2p_supported_freq(p2p, 2417));

    // P2P switched off refuses the other fields until it is on again.
    EXPECT_EQ(d.set("disabled 1"), "OK");
    EXPECT_EQ(d.conf.p2p_disabled, 1);
    // While P2P is disabled other fields fail, and "disabled 0" restores them.
    EXPECT_EQ(d.set("managed 0"), "FAIL");
    EXPECT_EQ(d.set("disabled 0"), "OK");
    EXPECT_EQ(d.set("managed 0"), "OK");
}

TEST(P2pSet, BadValuesAreRefusedAndChangeNothing) {
    Device d;
    ASSERT_NE(d.module(), nullptr);
    p2p_module *p2p = d.module();
    // Saved so the check after all refusals can show the channel is unchanged.
    const uint8_t channel = p2p->cfg->channel;
    const char *bad[] = {
        "listen_channel",
        "listen_channel x",
        "listen_channel 6 x",
        "listen_channel 6x",
        "listen_channel 300",
        "listen_channel 6 81 1",
        "disc_int 3",
        "disc_int 4 2",
        "disc_int 1 3 x",
        "disc_int -1 3",
        "discoverability",
        "discoverability 1x",
        "managed yes",
        "conc_pref",
        "conc_pref both",
        "peer_filter 02:00:00:00:cc",
        "peer_filter nonsense",
        "cross_connect on",
        "go_apsd enable",
        "client_apsd 1,0,1",
        "client_apsd 1,0,1,0,1",
        "per_sta_psk",
        "noa 1,0,50",
        "noa 0,0,50",
        "ps 1",
        "unknown_field 1",
        "ssid_postfix 012345678901234567890123",
        "disabled x",
        "",
    };
    for (const char *args : bad)
        EXPECT_EQ(d.set(args), "FAIL") << args;
    // None of the refused texts changed anything: the channel, conc_pref 0, min_disc_int 1 and
    // set_uapsd 0 remain as they started.
    EXPECT_EQ(p2p->cfg->channel, channel);
    EXPECT_EQ(d.global.conc_pref, 0);
    EXPECT_EQ(p2p->min_disc_int, 1);
    EXPECT_EQ(d.iface.set_uapsd, 0);
}
