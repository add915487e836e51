// The nl80211 back end's dedicated P2P device against nlsim's model: made beside the
// radio's interface, started and run by its wdev id (scans, remain-on-channel, events),
// reported disabled on a blocked radio and started again on the unblock, stopped and
// deleted with the interface that ran it, or deleted on request while no interface took
// it.
#include "nl80211_onsim.h"

#include <utility>

namespace {

// Which context every event went to.
std::vector<std::pair<void *, wpa_event_type>> routed;

void routing_observer(void *ctx, wpa_event_type type, const wpa_event_data *data) {
    routed.emplace_back(ctx, type);
    observer(ctx, type, data);
}

class Nl80211P2pDeviceOnSim : public Nl80211OnSim {
protected:
    int devToken = 0;
    void *dev = nullptr;

    void SetUp() override {
        extraConf = "iftypes station p2p-client p2p-go p2p-device\nmax-roc 3000\n";
        Nl80211OnSim::SetUp();
        routed.clear();
        supplicant_event_set_observer(routing_observer);
    }
    void TearDown() override {
        if (dev) wpa_driver_nl80211_ops.deinit(dev);
        Nl80211OnSim::TearDown();
    }
    const nlsim::Iface *simDevice() {
        for (const auto &i : b.sim->ifaces)
            if (i.type == NL80211_IFTYPE_P2P_DEVICE) return &i;
        return nullptr;
    }
    int addDevice(uint8_t *addr) {
        return wpa_driver_nl80211_ops.if_add(priv, WPA_IF_P2P_DEVICE, "p2p-dev-wlan0", nullptr, nullptr,
                                             nullptr, nullptr, addr, nullptr, 0, 0);
    }
    // The context the first event of that type went to (null when none came).
    void *routedTo(wpa_event_type type) {
        for (const auto &r : routed)
            if (r.second == type) return r.first;
        return nullptr;
    }
};

TEST_F(Nl80211P2pDeviceOnSim, DeviceRunsByItsWdevAndGoesWithItsInterface) {
    start();
    uint8_t addr[6] = {};
    ASSERT_EQ(addDevice(addr), 0);
    const nlsim::Iface *made = simDevice();
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(memcmp(addr, made->mac, 6), 0);
    EXPECT_FALSE(made->off.p2pStarted);

    // The interface that runs it takes the device by its wdev id and starts it.
    dev = wpa_driver_nl80211_ops.init2(&devToken, "p2p-dev-wlan0", global);
    ASSERT_NE(dev, nullptr);
    ASSERT_NE(simDevice(), nullptr);
    EXPECT_TRUE(simDevice()->off.p2pStarted);
    const uint8_t *own = wpa_driver_nl80211_ops.get_mac_addr(dev);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(memcmp(own, addr, 6), 0);
    EXPECT_EQ(wpa_driver_nl80211_ops.get_mac_addr(priv), nullptr); // a netdev's address is its own
    EXPECT_STREQ(wpa_driver_nl80211_ops.get_radio_name(dev), "phy0");
    EXPECT_EQ(static_cast<nl80211_iface *>(dev)->drv->nlmode, NL80211_IFTYPE_P2P_DEVICE);
    EXPECT_FALSE(simDevice()->regs.empty()); // the P2P action frames reach it
    EXPECT_EQ(wpa_driver_nl80211_ops.set_operstate(dev, 1), 0);

    // Its scan and its remain-on-channel are its own: their news come to its context.
    wpa_driver_scan_params p{};
    ASSERT_EQ(wpa_driver_nl80211_ops.scan(dev, &p), 0);
    ASSERT_TRUE(await(EVENT_SCAN_RESULTS)) << ::testing::PrintToString(b.names);
    EXPECT_EQ(routedTo(EVENT_SCAN_RESULTS), &devToken);
    ASSERT_EQ(wpa_driver_nl80211_ops.remain_on_channel(dev, 2437, 200), 0);
    ASSERT_TRUE(await(EVENT_REMAIN_ON_CHANNEL)) << ::testing::PrintToString(b.names);
    EXPECT_EQ(routedTo(EVENT_REMAIN_ON_CHANNEL), &devToken);

    // News of no particular interface go to the radio's network interface, not to the
    // device that was made after it.
    routed.clear();
    clear();
    ASSERT_EQ(wpa_driver_nl80211_ops.set_country(priv, "DE"), 0);
    ASSERT_TRUE(await(EVENT_CHANNEL_LIST_CHANGED)) << ::testing::PrintToString(b.names);
    EXPECT_EQ(routedTo(EVENT_CHANNEL_LIST_CHANGED), &token);

    wpa_driver_nl80211_ops.deinit(dev);
    dev = nullptr;
    EXPECT_EQ(simDevice(), nullptr);
    // The radio's interface runs on without it.
    clear();
    ASSERT_EQ(wpa_driver_nl80211_ops.scan(priv, &p), 0);
    ASSERT_TRUE(await(EVENT_SCAN_RESULTS)) << ::testing::PrintToString(b.names);
}

TEST_F(Nl80211P2pDeviceOnSim, DeviceNoInterfaceTookIsDeletedOnRequestOnce) {
    start();
    uint8_t addr[6] = {};
    ASSERT_EQ(addDevice(addr), 0);
    ASSERT_NE(simDevice(), nullptr);
    // One P2P device per radio.
    EXPECT_EQ(addDevice(addr), -1);
    EXPECT_EQ(wpa_driver_nl80211_ops.if_remove(priv, WPA_IF_P2P_DEVICE, "p2p-dev-wlan0"), 0);
    EXPECT_EQ(simDevice(), nullptr);
    EXPECT_EQ(wpa_driver_nl80211_ops.if_remove(priv, WPA_IF_P2P_DEVICE, "p2p-dev-wlan0"), -1);
    // A later device is made afresh and taken by its own interface.
    ASSERT_EQ(addDevice(addr), 0);
    dev = wpa_driver_nl80211_ops.init2(&devToken, "p2p-dev-wlan0", global);
    ASSERT_NE(dev, nullptr);
    EXPECT_TRUE(simDevice()->off.p2pStarted);
}

TEST_F(Nl80211P2pDeviceOnSim, BlockedRadioIsReportedForTheDeviceWhichStartsAgainWhenUnblocked) {
    start();
    uint8_t addr[6] = {};
    ASSERT_EQ(addDevice(addr), 0);
    dev = wpa_driver_nl80211_ops.init2(&devToken, "p2p-dev-wlan0", global);
    ASSERT_NE(dev, nullptr);
    nl80211_drv *drv = static_cast<nl80211_iface *>(dev)->drv;
    // A network interface learns of the block from its link; the device is told here.
    nl80211_rfkill_blocked(drv);
    EXPECT_EQ(routedTo(EVENT_INTERFACE_DISABLED), &devToken);
    // The kernel stops the devices of a blocked radio; the unblock starts it again.
    nl_msg *stop = nl80211_cmd_msg(static_cast<nl80211_iface *>(dev), 0, NL80211_CMD_STOP_P2P_DEVICE);
    ASSERT_EQ(send_and_recv_msgs(drv, stop, nullptr, nullptr), 0);
    ASSERT_FALSE(simDevice()->off.p2pStarted);
    nl80211_rfkill_unblocked(drv);
    EXPECT_TRUE(simDevice()->off.p2pStarted);
    EXPECT_EQ(routedTo(EVENT_INTERFACE_ENABLED), &devToken);
    // The radio's network interface is not reported for by the watcher.
    routed.clear();
    nl80211_rfkill_blocked(static_cast<nl80211_iface *>(priv)->drv);
    EXPECT_EQ(routedTo(EVENT_INTERFACE_DISABLED), nullptr);
}

TEST_F(Nl80211P2pDeviceOnSim, InterfaceWithoutNetdevOrDeviceIsRefused) {
    start();
    // No network interface of that name and no P2P device waiting for it.
    EXPECT_EQ(wpa_driver_nl80211_ops.init2(&devToken, "p2p-dev-wlan0", global), nullptr);
}

} // namespace
