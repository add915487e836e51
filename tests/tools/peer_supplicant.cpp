// A second instance of the supplicant, for the system tests: the peer station on the
// second radio of a two-radio sandbox. It runs in the daemon's network namespace with a
// sandbox root of its own (QMR_ROOT: its control socket is <root>/var/wifi/IFNAME) and
// nlsim's netlink port (QMR_NL80211_PORT). The control command TERMINATE ends it.
#include "wireless/core/supplicant.h"

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char **argv) {
    if (argc != 2 || std::strlen(argv[1]) == 0 || std::strlen(argv[1]) > 15) {
        std::fprintf(stderr, "usage: peer_supplicant IFNAME (with QMR_ROOT and QMR_NL80211_PORT set)\n");
        return 2;
    }
    // The start text's first byte chooses the nl80211 back end, the rest is the interface.
    const std::string start = std::string("n") + argv[1];
    return supplicant_start(start.c_str()) == 0 ? 0 : 1;
}
