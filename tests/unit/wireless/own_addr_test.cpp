// The own address of an interface: from its EAPOL socket, or from the driver where the
// driver gives the interface its address (P2P groups on interfaces of their own), the
// EAPOL socket being opened all the same.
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

TEST(OwnAddr, ADedicatedGroupInterfaceDriverGivesTheAddressAndTheEapolSocketStays) {
    ASSERT_EQ(eloop_init(), 0);
    for (const bool dedicated : {false, true}) {
        wpa_driver_ops ops{};
        ops.get_mac_addr = driver_addr;
        wpa_config conf{};
        wpa_global global{};
        wpa_iface iface{};
        iface.driver = &ops;
        iface.conf = &conf;
        iface.global = &global;
        snprintf(iface.ifname, sizeof(iface.ifname), "lo");
        if (dedicated) iface.drv_flags = WPA_DRIVER_FLAGS_P2P_DEDICATED_INTERFACE;
        ASSERT_EQ(supplicant_update_mac_addr(&iface), 0) << dedicated;
        EXPECT_NE(iface.l2, nullptr) << dedicated; // the EAPOL frames still arrive
        EXPECT_EQ(memcmp(iface.own_addr, DriverAddr, 6) == 0, dedicated);
        l2_packet_deinit(iface.l2);
    }
    eloop_destroy();
}

} // namespace
