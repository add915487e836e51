// A second instance of the supplicant, for the system tests: the peer station on the
// second radio of a two-radio sandbox. It runs in the daemon's network namespace with a
// sandbox root of its own (QMR_ROOT: its control socket is <root>/var/wifi/IFNAME) and
// nlsim's netlink port (QMR_NL80211_PORT). The control command TERMINATE ends it.
//
// When its standard input is a pipe, the line "clock +N" moves the supplicant's relative
// clock N seconds (1 to 3600) ahead, so that a test sees ageing (peers, BSS entries) run
// out without waiting for it.
//
// With QMR_NLSIM_SOCK naming nlsim's control socket, the driver's private commands (the
// elements an AP hands its driver, for one) go to nlsim as the simulated platform sends
// them, so that the peer can run an access point or P2P group owner too; everything else
// is the real platform's.
#include "core/platform.h"
#include "wireless/core/eloop.h"
#include "wireless/core/os.h"
#include "wireless/core/supplicant.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// One "private-cmd IFNAME HEX" line to nlsim; its "rc=" and "buf=" answer lines.
int nlsim_private_command(const char *path, const char *ifname, void *buf, size_t size) {
    sockaddr_un addr{};
    if (size == 0 || size > 4096 || strlen(path) >= sizeof(addr.sun_path)) {
        errno = EINVAL;
        return -1;
    }
    static const char digits[] = "0123456789abcdef";
    std::string line = std::string("private-cmd ") + ifname + " ";
    const auto *p = static_cast<const uint8_t *>(buf);
    for (size_t i = 0; i < size; i++) {
        line += digits[p[i] >> 4];
        line += digits[p[i] & 15];
    }
    line += '\n';
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path, strlen(path) + 1);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string got;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
        send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
        char chunk[4096];
        while (got.size() < (1u << 16) && got.find("OK\n") == std::string::npos &&
               got.find("ERR") == std::string::npos) {
            const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
            if (n <= 0) break;
            got.append(chunk, static_cast<size_t>(n));
        }
    }
    close(fd);
    const size_t rc_at = got.find("rc=");
    const size_t buf_at = got.find("buf=");
    if (rc_at == std::string::npos || buf_at == std::string::npos) {
        errno = EIO;
        return -1;
    }
    const long rc = strtol(got.c_str() + rc_at + 3, nullptr, 10);
    const size_t end = got.find('\n', buf_at);
    const std::string hex =
        got.substr(buf_at + 4, end == std::string::npos ? std::string::npos : end - buf_at - 4);
    if (rc < 0) {
        errno = static_cast<int>(-rc);
        return -1;
    }
    if (hex.size() != 2 * size) {
        errno = EIO;
        return -1;
    }
    auto *out = static_cast<uint8_t *>(buf);
    for (size_t i = 0; i < size; i++) {
        const int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            errno = EIO;
            return -1;
        }
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return 0;
}

// The real platform, but private driver commands go to nlsim.
class PeerPlatform : public Platform {
public:
    explicit PeerPlatform(const char *sock) : sock_(sock), real_(linuxPlatform()) {}
    const char *name() const override { return "peer"; }
    int start() override { return real_.start(); }
    void stop() override { real_.stop(); }
    int open(const char *path, int flags, mode_t mode) override { return real_.open(path, flags, mode); }
    int close(int fd) override { return real_.close(fd); }
    int ioctl(int fd, unsigned long request, void *arg) override { return real_.ioctl(fd, request, arg); }
    ssize_t read(int fd, void *buf, size_t n) override { return real_.read(fd, buf, n); }
    ssize_t write(int fd, const void *buf, size_t n) override { return real_.write(fd, buf, n); }
    off_t lseek(int fd, off_t offset, int whence) override { return real_.lseek(fd, offset, whence); }
    void *mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) override {
        return real_.mmap(addr, length, prot, flags, fd, offset);
    }
    int munmap(void *addr, size_t length) override { return real_.munmap(addr, length); }
    int mount(const char *source, const char *target, const char *fstype, unsigned long flags,
              const void *data) override {
        return real_.mount(source, target, fstype, flags, data);
    }
    int umount2(const char *target, int flags) override { return real_.umount2(target, flags); }
    void sync() override { real_.sync(); }
    int setTimeOfDay(const struct timeval *tv) override { return real_.setTimeOfDay(tv); }
    int wallClock(struct timeval *tv) override { return real_.wallClock(tv); }
    int vlanAdd(const char *ifname, int vlanId) override { return real_.vlanAdd(ifname, vlanId); }
    int vlanDel(const char *vlanIfname) override { return real_.vlanDel(vlanIfname); }
    int phyRead(const char *ifname, int phyAddress, int reg, int *value) override {
        return real_.phyRead(ifname, phyAddress, reg, value);
    }
    int ueventOpen() override { return real_.ueventOpen(); }
    int mknodChar(const char *path, mode_t mode, dev_t device) override {
        return real_.mknodChar(path, mode, device);
    }
    int wifiPrivateCommand(const char *ifname, void *buf, size_t size) override {
        return nlsim_private_command(sock_, ifname, buf, size);
    }
    int wirelessExtension(int sock, unsigned long request, void *iwr, bool withData) override {
        return real_.wirelessExtension(sock, request, iwr, withData);
    }
    const char *wifiDriverName() override { return real_.wifiDriverName(); }
    uint32_t nl80211Port() override { return real_.nl80211Port(); }

private:
    const char *sock_;
    Platform &real_;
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
    if (const char *sock = getenv("QMR_NLSIM_SOCK"); sock != nullptr && *sock != '\0') {
        static PeerPlatform peer(sock);
        setPlatform(peer);
    }
    struct stat st;
    if (fstat(STDIN_FILENO, &st) == 0 && S_ISFIFO(st.st_mode))
        supplicant_set_external_sock(STDIN_FILENO, on_stdin, nullptr);
    // The start text's first byte chooses the nl80211 back end, the rest is the interface.
    const std::string start = std::string("n") + argv[1];
    return supplicant_start(start.c_str()) == 0 ? 0 : 1;
}
