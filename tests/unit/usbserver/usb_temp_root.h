// A fresh child process with a sandbox root of its own, for the USB tests that need a
// product with USB ports or the simulated kernel: the process reads its root and its
// product description once, so such checks run in a child that gets the root from its
// environment.
#pragma once

#include "core/sysroot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

// A sandbox root below /tmp describing product 294 with eight USB ports; removed with
// everything in it.
struct UsbTempRoot {
    std::string path;
    UsbTempRoot() {
        namespace fs = std::filesystem;
        char tmpl[] = "/tmp/qmr-w8-XXXXXX";
        path = mkdtemp(tmpl);
        fs::create_directories(path + "/proc");
        fs::create_directories(path + "/dev");
        fs::create_directories(path + "/run");
        fs::create_directories(path + "/sys/module/usbcore/parameters");
        std::ofstream(path + "/sys/module/usbcore/parameters/usbfs_memory_mb") << "16\n";
        std::ofstream(path + "/proc/product_params") << "hw_project=294\nhw_major=2\nusb_ports_phy=8\n";
    }
    ~UsbTempRoot() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// Runs body (returning the child's exit code, 0 when it passed) in a child process whose
// sandbox root is a fresh UsbTempRoot, and expects it to exit with 0.
template <typename Body> void runInSandboxChild(Body body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const bool child = std::getenv("QMR_ROOT") != nullptr;
    std::optional<UsbTempRoot> root; // made by the parent only
    if (!child) {
        root.emplace();
        setenv("QMR_ROOT", root->path.c_str(), 1);
    }
    EXPECT_EXIT(
        {
            if (sysRoot().empty()) std::_Exit(2);
            std::_Exit(body());
        },
        ::testing::ExitedWithCode(0), "");
    if (!child) unsetenv("QMR_ROOT");
}
