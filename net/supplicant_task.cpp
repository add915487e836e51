#include "net/supplicant_task.h"

#include "core/sysinfo.h"
#include "net/netif.h"
#include "param_catalogue.h"
#include "wireless/core/supplicant.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {
std::atomic<bool> supplicantStarted{false};
// The wired port was cycled for a supplicant whose start then failed: the next start, a few
// seconds later, finds it cycled already. A start that keeps failing thus takes the port
// down once, not at every try.
std::atomic<bool> portCycled{false};
} // namespace

SupplicantTask::SupplicantTask(uint8_t driverByte, const char *ifname) : Task("Supplicant") {
    memset(startText, 0, sizeof(startText));
    startText[0] = static_cast<char>(driverByte);
    size_t len = strnlen(ifname, sizeof(startText) - 2);
    memcpy(startText + 1, ifname, len);
}

// The task's pipe is served by the supplicant's event loop: an exit request becomes a
// terminate request, so the supplicant tears down in order before the thread ends.
void SupplicantTask::pipeReadable(int, wpa_global *global, void *ctx) {
    auto *self = static_cast<SupplicantTask *>(ctx);
    TaskMsg msg;
    int taken = self->takeMessage(msg);
    if (taken == 0) return;
    if (taken < 0 || (msg.flags & MsgExit)) {
        supplicant_request_terminate(global);
        return;
    }
    self->onMessage(msg);
}

void SupplicantTask::run() {
    if (isWifiProduct(productParams().productId) && p_wifi->isOn())
        wait(50);
    else if (!portCycled.exchange(true))
        wiredInterface().restart();
    supplicant_set_external_sock(pipeRead, pipeReadable, this);
    const int result = supplicant_start(startText);
    supplicant_set_external_sock(-1, nullptr, nullptr);
    // A supplicant that could not start (no control socket, no driver, ...) has undone
    // all it made; only now, after the last step that touches the supplicant's state, may
    // the manager start the next one, so two never overlap. One that ran until it was told
    // to end (its TERMINATE command, the daemon's stop) stays ended.
    if (result < 0) {
        supplicantStarted = false;
    } else {
        portCycled = false;
    }
}

bool start_supplicant(uint8_t driverByte, const char *ifname) {
    bool expected = false;
    if (!supplicantStarted.compare_exchange_strong(expected, true)) return false;
    // A task whose thread could not be made leaves nothing behind and may be started
    // again; one whose start fails later clears the flag at the end of its run.
    if (startNewTask<SupplicantTask>(SupplicantTask::StackSize, driverByte, ifname) < 0) {
        supplicantStarted = false;
        return false;
    }
    return true;
}
