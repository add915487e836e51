// The stand-in platform: the daemon's device, mount and clock calls land here when it
// runs with QMR_PLATFORM=sim.
#pragma once

#include "core/platform.h"

Platform &simPlatform();

#include <cstdint>
#include <string>
#include <vector>

namespace sim {
// The Wi-Fi driver's private commands the daemon sent, in order: interface name and the
// command buffer as it was handed over.
struct WifiCommand {
    std::string ifname;
    std::vector<uint8_t> bytes;
};
int wifiCommandRecord(const char *ifname, const void *buf, size_t size); // 0
std::vector<WifiCommand> wifiCommands();
void wifiCommandsClear();
// Hands a private driver command to the running nlsim and copies its answer into buf:
// 0, or -1 with errno (the driver's error; EIO when nlsim did not answer).
int nlsimPrivateCommand(const char *ifname, void *buf, size_t size);
} // namespace sim
