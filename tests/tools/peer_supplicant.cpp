// A second instance of the supplicant, for the system tests: the peer station on the
// second radio of a two-radio sandbox. It runs in the daemon's network namespace with a
// sandbox root of its own (QMR_ROOT: its control socket is <root>/var/wifi/IFNAME) and
// nlsim's netlink port (QMR_NL80211_PORT). The control command TERMINATE ends it.
//
// When its standard input is a pipe, the line "clock +N" moves the supplicant's relative
// clock N seconds (1 to 3600) ahead, so that a test sees ageing (peers, BSS entries) run
// out without waiting for it.
#include "wireless/core/eloop.h"
#include "wireless/core/os.h"
#include "wireless/core/supplicant.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void on_stdin(int fd, wpa_global *, void *) {
    char buf[64];
    const ssize_t n = read(fd, buf, sizeof(buf) - 1);
    if (n <= 0) {
        eloop_unregister_read_sock(fd); // the test closed its end
        return;
    }
    buf[n] = '\0';
    long seconds = 0;
    if (std::sscanf(buf, "clock +%ld", &seconds) == 1 && seconds >= 1 && seconds <= 3600)
        os_reltime_add_test_offset(seconds, 0);
    else
        std::fprintf(stderr, "peer_supplicant: ignored input line\n");
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2 || std::strlen(argv[1]) == 0 || std::strlen(argv[1]) > 15) {
        std::fprintf(stderr, "usage: peer_supplicant IFNAME (with QMR_ROOT and QMR_NL80211_PORT set)\n");
        return 2;
    }
    struct stat st;
    if (fstat(STDIN_FILENO, &st) == 0 && S_ISFIFO(st.st_mode))
        supplicant_set_external_sock(STDIN_FILENO, on_stdin, nullptr);
    // The start text's first byte chooses the nl80211 back end, the rest is the interface.
    const std::string start = std::string("n") + argv[1];
    return supplicant_start(start.c_str()) == 0 ? 0 : 1;
}
