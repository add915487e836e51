// The task "Supplicant": runs the in-process supplicant on its own thread for one
// interface, from start to an orderly end.
#pragma once

#include "core/task.h"

#include <cstdint>

struct wpa_global;

class SupplicantTask : public Task {
public:
    static constexpr uint32_t StackSize = 0x20000;

    // driverByte 0: the wired 802.1X back end, anything else the wireless one.
    SupplicantTask(uint8_t driverByte, const char *ifname);

    void run() override;

    // The start text: the driver byte followed by the interface name (at most 31
    // characters) and a terminator.
    char startText[33];

private:
    static void pipeReadable(int fd, wpa_global *global, void *ctx);
};

// Starts the supplicant's task; false when a supplicant runs, or ran until its end (it is
// not started again), or when the task could not start. A start that failed, whether its
// task could not be made or the supplicant itself could not start, leaves nothing behind,
// and a later call tries again: the Wi-Fi manager makes it while it waits for the control
// socket.
bool start_supplicant(uint8_t driverByte, const char *ifname);
