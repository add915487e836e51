// Configuration files with any bytes: the reader must stay inside its line buffers,
// either take the whole file or leave a configuration handed to it exactly as it was,
// and free everything it made.
#include "wireless/core/config.h"
#include "wireless/core/config_file.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static int fd = memfd_create("qmr-conf", 0);
    if (fd < 0) abort();
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) abort();
    const std::string path = "/proc/self/fd/" + std::to_string(fd);

    wpa_config *fresh = wpa_config_read(path.c_str(), nullptr);
    wpa_config_free(fresh);

    wpa_config *held = wpa_config_alloc_empty(nullptr, nullptr);
    if (held == nullptr) abort();
    wpa_network *kept = wpa_config_add_network(held);
    wpa_config_set_network_defaults(kept);
    wpa_config *result = wpa_config_read(path.c_str(), held);
    if (result == nullptr && (held->ssid != kept || kept->next != nullptr || held->cred != nullptr)) abort();
    if (result != nullptr && result != held) abort();
    wpa_config_free(held);
    return 0;
}
