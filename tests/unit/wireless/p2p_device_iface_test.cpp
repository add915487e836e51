// The dedicated P2P device interface on a back end that announces a P2P device: made with
// the radio's interface as "p2p-dev-" and its name, running P2P with the device's own
// address, gone with its parent's network interface and back with it, and never left
// half made.
#include "driver_fake.h"

#include "wireless/core/association.h"
#include "wireless/core/config.h"
#include "wireless/core/supplicant.h"
#include "wireless/p2p/p2p_attr.h"
#include "wireless/p2p/p2p_conn.h"
#include "wireless/p2p/p2p_go.h"
#include "wireless/p2p/p2p_group.h"
#include "wireless/p2p/p2p_i.h"
#include "wireless/p2p/p2p_running.h"
#include "wireless/rsn/wpa.h"
#include "wireless/wps/wps.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using driver_fake::Supplicant;

// The back end: what it was asked, in order, and whether the P2P device may start.
std::vector<std::string> calls;
bool device_starts = true;
uint64_t capa_flags = 0;
std::map<std::string, int> tokens;
const uint8_t dev_addr[6] = {0x02, 0x00, 0x00, 0x00, 0x01, 0x01};

void *dedi_init(void *, const char *ifname) {
    const std::string name = ifname;
    if (name.rfind("p2p-dev-", 0) == 0 && !device_starts) return nullptr;
    calls.push_back("init " + name);
    return &tokens[name];
}
void dedi_deinit(void *priv) {
    for (auto &t : tokens)
        if (&t.second == priv) calls.push_back("deinit " + t.first);
}
int dedi_get_capa(void *, wpa_driver_capa *capa) {
    *capa = {};
    capa->flags = capa_flags;
    return 0;
}
const uint8_t *dedi_get_mac_addr(void *priv) {
    for (auto &t : tokens)
        if (&t.second == priv && t.first.rfind("p2p-dev-", 0) == 0) return dev_addr;
    return nullptr;
}
int dedi_if_add(void *, wpa_driver_if_type type, const char *ifname, const uint8_t *, void *, void **, char *,
                uint8_t *addr, const char *, int, int) {
    calls.push_back(std::string("add ") + (type == WPA_IF_P2P_DEVICE ? "p2p-device " : "other ") + ifname);
    if (addr) memcpy(addr, dev_addr, 6);
    return 0;
}
int dedi_if_remove(void *, wpa_driver_if_type type, const char *ifname) {
    calls.push_back(std::string("remove ") + (type == WPA_IF_P2P_DEVICE ? "p2p-device " : "other ") + ifname);
    return 0;
}

const wpa_driver_ops dedi = [] {
    wpa_driver_ops o = driver_fake::ops("dedi", "a radio with a dedicated P2P device");
    o.init = dedi_init;
    o.deinit = dedi_deinit;
    o.get_capa = dedi_get_capa;
    o.get_mac_addr = dedi_get_mac_addr;
    o.get_radio_name = driver_fake::radio_name;
    o.if_add = dedi_if_add;
    o.if_remove = dedi_if_remove;
    return o;
}();
const wpa_driver_ops *const drivers[] = {&dedi, nullptr};

class P2pDeviceIface : public Supplicant {
protected:
    void SetUp() override {
        calls.clear();
        tokens.clear();
        device_starts = true;
        capa_flags = WPA_DRIVER_FLAGS_DEDICATED_P2P_DEVICE | WPA_DRIVER_FLAGS_P2P_CAPABLE;
        start(drivers);
    }
    // wlan0 with its P2P device, which starts a join of the owner 02:00:00:00:cc:01 that
    // its request allows to fall back (the owner was seen, though not since the join
    // began): the client group runs on the parent.
    void join_on_the_parent(wpa_iface **dev) {
        iface = add_iface("wlan0", "dedi");
        ASSERT_NE(iface, nullptr);
        *dev = supplicant_get_iface(global, "p2p-dev-wlan0");
        ASSERT_NE(*dev, nullptr);
        supp_p2p_conn *c = supp_p2p_conn_of(*dev, true);
        ASSERT_NE(c, nullptr);
        const uint8_t go[6] = {0x02, 0x00, 0x00, 0x00, 0xcc, 0x01};
        memcpy(c->join_dev_addr, go, 6);
        memcpy(c->join_iface_addr, go, 6);
        memcpy(c->peer_dev_addr, go, 6);
        c->wps_method = SUPP_P2P_WPS_PBC;
        c->go_intent = 7;
        c->persistent_id = -1;
        c->flags = SUPP_P2P_JOIN | SUPP_P2P_FALLBACK_ALLOWED;
        const uint8_t ssid[] = {'D', 'I', 'R', 'E', 'C', 'T', '-', 'x', 'y'};
        ASSERT_EQ(supp_p2p_join_start(*dev, ssid, sizeof(ssid)), 0);
    }
    // The group forming on the parent scans eight times without seeing its owner: it must
    // not fall back to a negotiation with an earlier join's address.
    void owner_never_seen_without_fall_back() {
        for (int i = 0; i < 8; i++) {
            EXPECT_EQ(supp_p2p_handle_go_not_found(iface), 0) << i;
            supp_p2p_provisioning_scan(iface);
        }
        EXPECT_TRUE(driver_fake::matching("<3>P2P-FALLBACK-TO-GO-NEG").empty())
            << ::testing::PrintToString(driver_fake::events);
    }
    int count(const std::string &call) {
        int n = 0;
        for (const auto &c : calls)
            n += c == call;
        return n;
    }
};

TEST_F(P2pDeviceIface, RadioInterfaceBringsItsP2pDeviceInterfaceThatRunsP2p) {
    iface = add_iface("wlan0", "dedi");
    ASSERT_NE(iface, nullptr);
    wpa_iface *dev = supplicant_get_iface(global, "p2p-dev-wlan0");
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(calls,
              (std::vector<std::string>{"init wlan0", "add p2p-device p2p-dev-wlan0", "init p2p-dev-wlan0"}));
    EXPECT_TRUE(dev->p2p_mgmt);
    EXPECT_EQ(dev->parent, iface);
    EXPECT_EQ(dev->p2pdev, dev);
    EXPECT_EQ(iface->p2pdev, iface);
    // P2P runs on the device, with the device's own address.
    EXPECT_EQ(global->p2p_init_iface, dev);
    EXPECT_EQ(memcmp(dev->own_addr, dev_addr, 6), 0);
    EXPECT_EQ(memcmp(global->p2p_dev_addr, dev_addr, 6), 0);
    EXPECT_EQ(cmd("STATUS", dev).find("address=02:00:00:00:01:01\n") != std::string::npos, true);
}

TEST_F(P2pDeviceIface, IpAddressRequestOfAClientGroupOnTheParentFollowsTheP2pDevicesSetting) {
    iface = add_iface("wlan0", "dedi");
    ASSERT_NE(iface, nullptr);
    wpa_iface *dev = supplicant_get_iface(global, "p2p-dev-wlan0");
    ASSERT_NE(dev, nullptr);
    ASSERT_NE(iface->wpa, nullptr);
    // A client group of the P2P device on the parent, with an owner that hands out
    // addresses.
    wpa_network *group = wpa_config_add_network(iface->conf);
    ASSERT_NE(group, nullptr);
    group->p2p_group = 1;
    iface->p2pdev = dev;
    supp_p2p_run_of(iface, true)->ap_group_capab = P2P_GROUP_CAPAB_IP_ADDR_ALLOCATION;
    for (const char *value : {"1", "0"}) {
        ASSERT_EQ(cmd(std::string("P2P_SET disable_ip_addr_req ") + value, dev), "OK\n");
        supplicant_rsn_supp_set_config(iface, group);
        EXPECT_EQ(iface->wpa->net.p2p, value[0] == '0' ? 1 : 0) << value;
    }
    supplicant_rsn_supp_set_config(iface, nullptr);
    iface->p2pdev = iface;
}

TEST_F(P2pDeviceIface, P2pDeviceInterfaceGoesWithItsParentsNetworkInterfaceAndComesBackWithIt) {
    iface = add_iface("wlan0", "dedi");
    ASSERT_NE(supplicant_get_iface(global, "p2p-dev-wlan0"), nullptr);
    calls.clear();
    driver_fake::interface_status(iface, true);
    EXPECT_EQ(supplicant_get_iface(global, "p2p-dev-wlan0"), nullptr);
    EXPECT_EQ(global->p2p_init_iface, nullptr);
    EXPECT_EQ(global->p2p, nullptr);
    EXPECT_EQ(calls, std::vector<std::string>{"deinit p2p-dev-wlan0"});
    EXPECT_EQ(iface->wpa_state, WPA_INTERFACE_DISABLED);

    // News of another interface's name changes nothing.
    calls.clear();
    wpa_event_data other{};
    snprintf(other.interface_status.ifname, sizeof(other.interface_status.ifname), "%s", "wlan9");
    other.interface_status.ievent = decltype(other.interface_status)::EVENT_INTERFACE_ADDED;
    supplicant_event(iface, EVENT_INTERFACE_STATUS, &other);
    EXPECT_TRUE(calls.empty());

    driver_fake::interface_status(iface, false);
    wpa_iface *dev = supplicant_get_iface(global, "p2p-dev-wlan0");
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(global->p2p_init_iface, dev);
    EXPECT_EQ(calls, (std::vector<std::string>{"add p2p-device p2p-dev-wlan0", "init p2p-dev-wlan0"}));
    // Back once only: a second "added" finds it there.
    driver_fake::interface_status(iface, false);
    EXPECT_EQ(count("add p2p-device p2p-dev-wlan0"), 1);
}

TEST_F(P2pDeviceIface, P2pDeviceThatCannotBeRunIsRemovedAgain) {
    device_starts = false;
    iface = add_iface("wlan0", "dedi");
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(supplicant_get_iface(global, "p2p-dev-wlan0"), nullptr);
    EXPECT_EQ(calls, (std::vector<std::string>{"init wlan0", "add p2p-device p2p-dev-wlan0",
                                               "remove p2p-device p2p-dev-wlan0"}));
    EXPECT_EQ(global->p2p, nullptr);
}

TEST_F(P2pDeviceIface, P2pDeviceInterfaceWithoutP2pMakesNoFurtherOne) {
    // A radio that announces the device but no P2P: the device interface comes, P2P stays
    // off there, and it does not make a device interface of its own.
    capa_flags = WPA_DRIVER_FLAGS_DEDICATED_P2P_DEVICE;
    iface = add_iface("wlan0", "dedi");
    ASSERT_NE(iface, nullptr);
    ASSERT_NE(supplicant_get_iface(global, "p2p-dev-wlan0"), nullptr);
    EXPECT_EQ(global->p2p, nullptr);
    EXPECT_EQ(count("add p2p-device p2p-dev-p2p-dev-wlan0"), 0);
    EXPECT_EQ(count("add p2p-device p2p-dev-wlan0"), 1);
}

TEST_F(P2pDeviceIface, ParentNameTooLongForTheDeviceNameMakesNone) {
    const std::string name(92, 'w'); // "p2p-dev-" and 92 characters need 101 bytes
    iface = add_iface(name.c_str(), "dedi");
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(calls, std::vector<std::string>{"init " + name});
}

TEST_F(P2pDeviceIface, JoinOnTheParentFallsBackToNegotiationWhenItsOwnerIsNeverFound) {
    wpa_iface *dev = nullptr;
    ASSERT_NO_FATAL_FAILURE(join_on_the_parent(&dev));
    // The client group runs on the parent; its scans while provisioning never find the
    // owner.
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(supp_p2p_handle_go_not_found(iface), 0) << i;
        supp_p2p_provisioning_scan(iface);
    }
    driver_fake::events.clear();
    EXPECT_NE(supp_p2p_handle_go_not_found(iface), 0);
    EXPECT_EQ(driver_fake::matching("<3>P2P-FALLBACK-TO-GO-NEG reason=GO-not-found").size(), 1u)
        << ::testing::PrintToString(driver_fake::events);
}

// The join's fall-back permission on the parent's connection state does not outlive its
// group; a client group that a later negotiation forms there must fail when its owner is
// never seen, not fall back to a negotiation with the join's old address.
TEST_F(P2pDeviceIface, NegotiatedClientGroupOnTheParentDoesNotTakeAnEarlierJoinsFallBack) {
    wpa_iface *dev = nullptr;
    ASSERT_NO_FATAL_FAILURE(join_on_the_parent(&dev));
    ASSERT_EQ(supp_p2p_group_delete(iface, P2P_GROUP_REMOVAL_REQUESTED), 0);

    // A negotiation with another device makes this side a client on the parent.
    p2p_group_params res{};
    res.freq = 2437;
    const uint8_t go[6] = {0x02, 0x00, 0x00, 0x00, 0xdd, 0x02};
    memcpy(res.peer_device_addr, go, 6);
    memcpy(res.peer_interface_addr, go, 6);
    res.wps_method = SUPP_P2P_WPS_PBC;
    memcpy(res.ssid, "DIRECT-zz", 9);
    res.ssid_len = 9;
    driver_fake::events.clear();
    supp_p2p_go_neg_completed(dev, &res);
    ASSERT_EQ(global->p2p_group_formation, iface);
    owner_never_seen_without_fall_back();
}

// The same for a stored group this device re-starts as client on the parent after
// "P2P_GROUP_REMOVE" ended the join there.
TEST_F(P2pDeviceIface, PersistentClientGroupOnTheParentDoesNotTakeAnEarlierJoinsFallBack) {
    wpa_iface *dev = nullptr;
    ASSERT_NO_FATAL_FAILURE(join_on_the_parent(&dev));
    ASSERT_EQ(cmd("P2P_GROUP_REMOVE wlan0", dev), "OK\n");

    // A group of another owner, stored with this device as its client.
    std::string id = cmd("ADD_NETWORK", dev);
    id.erase(id.find_last_not_of('\n') + 1);
    for (const char *set : {" ssid \"DIRECT-pc\"", " psk \"persistent-pass\"", " mode 0",
                            " bssid 02:00:00:00:ee:03", " disabled 2"})
        ASSERT_EQ(cmd("SET_NETWORK " + id + set, dev), "OK\n") << set;
    driver_fake::events.clear();
    ASSERT_EQ(cmd("P2P_GROUP_ADD persistent=" + id, dev), "OK\n");
    ASSERT_EQ(global->p2p_group_formation, iface);
    owner_never_seen_without_fall_back();
}

TEST_F(P2pDeviceIface, RadioWithoutDedicatedDeviceRunsP2pOnItsOwnInterface) {
    capa_flags = WPA_DRIVER_FLAGS_P2P_CAPABLE;
    iface = add_iface("wlan0", "dedi");
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(calls, std::vector<std::string>{"init wlan0"});
    EXPECT_EQ(global->p2p_init_iface, iface);
    // Without "uuid" configured, P2P announces the UUID the interface's WPS runs with.
    ASSERT_NE(iface->wps, nullptr);
    const auto *p2p = static_cast<const p2p_module *>(global->p2p);
    EXPECT_EQ(memcmp(p2p->cfg->uuid, iface->wps->uuid, 16), 0);
    const uint8_t zero[16] = {};
    EXPECT_NE(memcmp(p2p->cfg->uuid, zero, 16), 0);
}

} // namespace
