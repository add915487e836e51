// A second instance of the supplicant, for the system tests: the peer station on the
// second radio of a two-radio sandbox. It runs in the daemon's network namespace with a
// sandbox root of its own (QMR_ROOT: its control socket is <root>/var/wifi/IFNAME) and
// nlsim's netlink port (QMR_NL80211_PORT). The control command TERMINATE ends it.
//
// With QMR_PLATFORM=sim its private driver commands (a group owner's WPS and P2P
// elements among them) go to nlsim's control socket under its root, as the daemon's do on
// the simulated platform; everything else is the real system's.
//
// When its standard input is a pipe, the line "clock +N" moves the supplicant's relative
// clock N seconds (1 to 3600) ahead, so that a test sees ageing (peers, BSS entries) run
// out without waiting for it.
#include "core/platform.h"
#include "sim/sim_platform.h"
#include "sim/standins.h"
#include "wireless/core/eloop.h"
#include "wireless/core/os.h"
#include "wireless/core/supplicant.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The real system with nlsim as the radio's driver for private commands.
class PeerRadio : public Platform {
public:
    const char *name() const override { return "peer"; }
    int start() override { return 0; }
    void stop() override {}
    int open(const char *path, int flags, mode_t mode) override { return real().open(path, flags, mode); }
    int close(int fd) override { return real().close(fd); }
    int ioctl(int fd, unsigned long request, void *arg) override { return real().ioctl(fd, request, arg); }
    ssize_t read(int fd, void *buf, size_t n) override { return real().read(fd, buf, n); }
    ssize_t write(int fd, const void *buf, size_t n) override { return real().write(fd, buf, n); }
    void *mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) override {
        return real().mmap(addr, length, prot, flags, fd, offset);
    }
    int munmap(void *addr, size_t length) override { return real().munmap(addr, length); }
    int mount(const char *source, const char *target, const char *fstype, unsigned long flags,
              const void *data) override {
        return real().mount(source, target, fstype, flags, data);
    }
    int umount2(const char *target, int flags) override { return real().umount2(target, flags); }
    int setTimeOfDay(const struct timeval *) override { return 0; } // never the host's clock
    int wifiPrivateCommand(const char *ifname, void *buf, size_t size) override {
        return sim::nlsimPrivateCommand(ifname, buf, size);
    }

private:
    static Platform &real() { return linuxPlatform(); }
};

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
    static PeerRadio radio;
    if (simPlatformWanted()) {
        sim::nlsimAdopt(radio.nl80211Port());
        setPlatform(radio);
    }
    struct stat st;
    if (fstat(STDIN_FILENO, &st) == 0 && S_ISFIFO(st.st_mode))
        supplicant_set_external_sock(STDIN_FILENO, on_stdin, nullptr);
    // The start text's first byte chooses the nl80211 back end, the rest is the interface.
    const std::string start = std::string("n") + argv[1];
    return supplicant_start(start.c_str()) == 0 ? 0 : 1;
}
