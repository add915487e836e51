// The own address of an interface: from its EAPOL socket, or from the driver where the
// driver gives the interface its address (P2P groups on interfaces of their own), the
// EAPOL socket being opened all the same; only a dedicated P2P device has none.
#include "wireless/core/config.h"
#include "wireless/core/connection_state.h"
#include "wireless/core/driver.h"
#include "wireless/core/eloop.h"
#include "wireless/core/l2_packet.h"
#include "wireless/core/supplicant.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

const uint8_t DriverAddr[6] = {0x02, 0x00, 0x00, 0x00, 0x42, 0x07};

const uint8_t *driver_addr(void *) {
    return DriverAddr;
}

// An interface on the network device name, on a driver that tells an address.
struct Iface {
    wpa_driver_ops ops{};
    wpa_config conf{};
    wpa_global global{};
    wpa_iface iface{};
    Iface(const char *name, uint64_t drv_flags, int p2p_mgmt = 0) {
        ops.get_mac_addr = driver_addr;
        iface.driver = &ops;
        iface.conf = &conf;
        iface.global = &global;
        iface.drv_flags = drv_flags;
        iface.p2p_mgmt = p2p_mgmt;
        snprintf(iface.ifname, sizeof(iface.ifname), "%s", name);
    }
    ~Iface() { l2_packet_deinit(iface.l2); }
    bool driver_addr_taken() const { return memcmp(iface.own_addr, DriverAddr, 6) == 0; }
};

TEST(OwnAddr, ADedicatedGroupInterfaceDriverGivesTheAddressAndTheEapolSocketStays) {
    ASSERT_EQ(eloop_init(), 0);
    for (const bool dedicated : {false, true}) {
        Iface w("lo", dedicated ? WPA_DRIVER_FLAGS_P2P_DEDICATED_INTERFACE : 0);
        ASSERT_EQ(supplicant_update_mac_addr(&w.iface), 0) << dedicated;
        EXPECT_NE(w.iface.l2, nullptr) << dedicated; // the EAPOL frames still arrive
        EXPECT_EQ(w.driver_addr_taken(), dedicated);
    }
    eloop_destroy();
}

// Without an EAPOL socket (no such network device here, or no descriptor left) an
// interface has no address, whatever the driver says; a dedicated P2P device needs none.
TEST(OwnAddr, OnlyADedicatedP2pDeviceDoesWithoutAnEapolSocket) {
    ASSERT_EQ(eloop_init(), 0);
    struct Case {
        const char *what;
        uint64_t flags;
        int p2p_mgmt, result;
    } cases[] = {
        {"station", 0, 0, -1},
        {"P2P groups on interfaces of their own", WPA_DRIVER_FLAGS_P2P_DEDICATED_INTERFACE, 0, -1},
        {"dedicated P2P device", WPA_DRIVER_FLAGS_DEDICATED_P2P_DEVICE, 1, 0},
    };
    for (const Case &c : cases) {
        Iface w("qmr-none0", c.flags, c.p2p_mgmt);
        EXPECT_EQ(supplicant_update_mac_addr(&w.iface), c.result) << c.what;
        EXPECT_EQ(w.iface.l2, nullptr) << c.what;
        EXPECT_EQ(w.driver_addr_taken(), c.result == 0) << c.what;
    }
    eloop_destroy();
}

} // namespace
