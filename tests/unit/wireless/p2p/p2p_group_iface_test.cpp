// Group interfaces: when a radio's groups run on an interface of their own, and the names
// asked of the driver for them ("p2p-<interface>-<n>", "p2p-<n>" past 15 characters, the
// radio's interface for its dedicated P2P device interface).
#include "wireless/core/config.h"
#include "wireless/core/driver.h"
#include "wireless/core/supplicant.h"
#include "wireless/p2p/p2p_group_iface.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> asked; // names the driver was asked for, "+" added, "-" removed
bool refuse = false;

int fake_if_add(void *, wpa_driver_if_type type, const char *ifname, const uint8_t *, void *, void **, char *,
                uint8_t *if_addr, const char *, int, int) {
    if (refuse) return -1;
    asked.push_back("+" + std::to_string(type) + " " + ifname);
    const uint8_t addr[6] = {2, 0, 0, 0, 1, 1};
    memcpy(if_addr, addr, 6);
    return 0;
}

int fake_if_remove(void *, wpa_driver_if_type type, const char *ifname) {
    asked.push_back("-" + std::to_string(type) + " " + ifname);
    return 0;
}

struct Host {
    wpa_driver_ops ops{};
    wpa_config conf{};
    wpa_global global{};
    wpa_iface iface{};

    explicit Host(const char *name) {
        asked.clear();
        refuse = false;
        ops.if_add = fake_if_add;
        ops.if_remove = fake_if_remove;
        iface.driver = &ops;
        iface.global = &global;
        iface.conf = &conf;
        iface.parent = &iface;
        snprintf(iface.ifname, sizeof(iface.ifname), "%s", name);
        global.ifaces = &iface;
    }
};

TEST(P2pGroupIface, DecidedByTheDriverFlagsTheSettingAndWhatElseUsesAConcurrentRadio) {
    struct Case {
        uint64_t flags;
        int no_group_iface;
        bool second_iface;
        int state;
        int want;
    } cases[] = {
        {WPA_DRIVER_FLAGS_P2P_CAPABLE, 0, true, WPA_COMPLETED, 0},
        {WPA_DRIVER_FLAGS_P2P_DEDICATED_INTERFACE, 0, false, WPA_DISCONNECTED, 1},
        {WPA_DRIVER_FLAGS_P2P_MGMT_AND_NON_P2P, 0, false, WPA_DISCONNECTED, 1},
        {WPA_DRIVER_FLAGS_P2P_MGMT_AND_NON_P2P, 1, true, WPA_COMPLETED, 0},
        {WPA_DRIVER_FLAGS_P2P_CONCURRENT, 0, false, WPA_SCANNING, 0},
        {WPA_DRIVER_FLAGS_P2P_CONCURRENT, 0, false, WPA_AUTHENTICATING, 1},
        {WPA_DRIVER_FLAGS_P2P_CONCURRENT, 0, true, WPA_DISCONNECTED, 1},
    };
    for (const Case &c : cases) {
        Host h("wlan0");
        wpa_iface other{};
        if (c.second_iface) h.iface.next = &other;
        h.iface.drv_flags = c.flags;
        h.conf.p2p_no_group_iface = c.no_group_iface;
        h.iface.wpa_state = c.state;
        EXPECT_EQ(supp_p2p_use_group_iface(&h.iface), c.want) << std::hex << c.flags << " " << c.state;
    }
}

TEST(P2pGroupIface, NamesCountUpAndFallBackPastFifteenCharacters) {
    Host h("wlan0");
    ASSERT_EQ(supp_p2p_add_group_iface(&h.iface, WPA_IF_P2P_GO), 0);
    EXPECT_STREQ(h.iface.pending_group_ifname, "p2p-wlan0-0");
    // A pending interface is kept, whatever is asked next.
    ASSERT_EQ(supp_p2p_add_group_iface(&h.iface, WPA_IF_P2P_CLIENT), 0);
    supp_p2p_remove_pending_group_iface(&h.iface);
    EXPECT_EQ(h.iface.pending_group_ifname[0], '\0');
    ASSERT_EQ(supp_p2p_add_group_iface(&h.iface, WPA_IF_P2P_GROUP), 0);
    EXPECT_EQ(asked, (std::vector<std::string>{"+3 p2p-wlan0-0", "-3 p2p-wlan0-0", "+5 p2p-wlan0-1"}));
    supp_p2p_remove_pending_group_iface(&h.iface);

    Host longer("wlan-upstairs");
    ASSERT_EQ(supp_p2p_add_group_iface(&longer.iface, WPA_IF_P2P_GO), 0);
    EXPECT_STREQ(longer.iface.pending_group_ifname, "p2p-0");
    supp_p2p_remove_pending_group_iface(&longer.iface);

    Host dev("p2p-dev-wlan1");
    ASSERT_EQ(supp_p2p_add_group_iface(&dev.iface, WPA_IF_P2P_CLIENT), 0);
    EXPECT_STREQ(dev.iface.pending_group_ifname, "p2p-wlan1-0");
    supp_p2p_remove_pending_group_iface(&dev.iface);

    // A refusal leaves nothing pending, and the counter moved on.
    Host refused("wlan0");
    refuse = true;
    EXPECT_EQ(supp_p2p_add_group_iface(&refused.iface, WPA_IF_P2P_GO), -1);
    EXPECT_EQ(refused.iface.pending_group_ifname[0], '\0');
    EXPECT_EQ(refused.iface.p2p_group_idx, 1);
}

TEST(P2pGroupIface, NamesThatAnInterfaceOfTheProcessUsesOrHoldsAreSkipped) {
    // The driver deletes an interface whose name it is asked for again: the name a group
    // of the radio's P2P device interface runs on (or waits for), or the short name a
    // second radio with a long name came to, must not be asked for.
    struct Case {
        const char *ifname;
        const char *running; // an interface of the process
        const char *pending; // a name another interface holds for its group
        const char *want;
    } cases[] = {
        {"wlan0", "p2p-wlan0-0", "", "p2p-wlan0-1"},
        {"wlan0", "p2p-wlan0-0", "p2p-wlan0-1", "p2p-wlan0-2"},
        {"wlan0", "p2p-wlan1-0", "p2p-wlan0-0", "p2p-wlan0-1"},
        {"wlan-upstairs", "p2p-0", "p2p-1", "p2p-2"},
        {"wlan0", "wlan1", "", "p2p-wlan0-0"},
    };
    for (const Case &c : cases) {
        Host h(c.ifname);
        wpa_iface other{};
        snprintf(other.ifname, sizeof(other.ifname), "%s", c.running);
        snprintf(other.pending_group_ifname, sizeof(other.pending_group_ifname), "%s", c.pending);
        h.iface.next = &other;
        ASSERT_EQ(supp_p2p_add_group_iface(&h.iface, WPA_IF_P2P_GO), 0) << c.want;
        EXPECT_STREQ(h.iface.pending_group_ifname, c.want);
        EXPECT_EQ(asked, std::vector<std::string>{std::string("+3 ") + c.want});
        supp_p2p_remove_pending_group_iface(&h.iface);
    }
}

} // namespace
