// The control word "DRIVER <text>": a test hook that hands any text to the chip driver's
// private command. It works only on the simulated platform and fails on the appliance's
// own.
#include "driver_fake.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace driver_fake;

std::vector<std::string> driver_got;

int driver_cmd(void *, const char *cmd, char *, size_t) {
    driver_got.emplace_back(cmd);
    return 0;
}

const wpa_driver_ops textfake = [] {
    wpa_driver_ops o = ops("textfake", "radio with private commands");
    o.get_radio_name = radio_name;
    o.driver_cmd = driver_cmd;
    return o;
}();
const wpa_driver_ops *const drivers[] = {&textfake, nullptr};

struct DriverWord : Supplicant {
    std::string platform;
    void SetUp() override {
        if (const char *p = getenv("QMR_PLATFORM")) platform = p;
        driver_got.clear();
        start(drivers);
        iface = add_iface("wlan0", "textfake");
        ASSERT_NE(iface, nullptr);
    }
    void TearDown() override {
        Supplicant::TearDown();
        if (platform.empty())
            unsetenv("QMR_PLATFORM");
        else
            setenv("QMR_PLATFORM", platform.c_str(), 1);
    }
};

TEST_F(DriverWord, TextReachesTheDriverOnlyOnTheSimulatedPlatform) {
    unsetenv("QMR_PLATFORM");
    EXPECT_EQ(cmd("DRIVER P2P_SET_PS 1 0 10"), "FAIL\n");
    setenv("QMR_PLATFORM", "linux", 1);
    EXPECT_EQ(cmd("DRIVER P2P_SET_PS 1 0 10"), "FAIL\n");
    EXPECT_TRUE(driver_got.empty());
    setenv("QMR_PLATFORM", "sim", 1);
    EXPECT_EQ(cmd("DRIVER P2P_SET_PS 1 0 10"), "OK\n");
    EXPECT_EQ(driver_got, std::vector<std::string>{"P2P_SET_PS 1 0 10"});
}

} // namespace
