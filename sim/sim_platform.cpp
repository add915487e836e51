#include "sim/sim_platform.h"

#include "core/sysroot.h"
#include "sim/control.h"
#include "sim/devfile.h"
#include "sim/slot.h"
#include "sim/standins.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace sim {

namespace {
std::mutex wifiCommandLock;
std::vector<WifiCommand> wifiCommandList;
} // namespace

int wifiCommandRecord(const char *ifname, const void *buf, size_t size) {
    std::lock_guard<std::mutex> lock(wifiCommandLock);
    const auto *p = static_cast<const uint8_t *>(buf);
    wifiCommandList.push_back({ifname ? ifname : "", std::vector<uint8_t>(p, p + size)});
    return 0;
}

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

// The command buffer goes to nlsim as hex; it answers "rc=N" (0 or a negative errno)
// and "buf=HEX", the buffer as its driver left it, which is copied back (never more than
// the caller's size).
int nlsimPrivateCommand(const char *ifname, void *buf, size_t size) {
    if (ifname == nullptr || buf == nullptr || size == 0 || size > 4096) {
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
    std::string out;
    if (!nlsimRequest(line, out).empty()) {
        errno = EIO;
        return -1;
    }
    long rc = 1;
    std::string answer;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        if (nl == std::string::npos) nl = out.size();
        std::string text = out.substr(pos, nl - pos);
        pos = nl + 1;
        if (text.compare(0, 3, "rc=") == 0) {
            char *end = nullptr;
            rc = std::strtol(text.c_str() + 3, &end, 10);
            if (end == text.c_str() + 3 || *end != '\0') rc = 1;
        } else if (text.compare(0, 4, "buf=") == 0) {
            answer = text.substr(4);
        }
    }
    if (rc > 0 || rc < -4095 || answer.size() != 2 * size) {
        errno = EIO;
        return -1;
    }
    if (rc < 0) {
        errno = static_cast<int>(-rc);
        return -1;
    }
    auto *q = static_cast<uint8_t *>(buf);
    for (size_t i = 0; i < size; i++) {
        int hi = hexDigit(answer[2 * i]), lo = hexDigit(answer[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            errno = EIO;
            return -1;
        }
        q[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return 0;
}

std::vector<WifiCommand> wifiCommands() {
    std::lock_guard<std::mutex> lock(wifiCommandLock);
    return wifiCommandList;
}

void wifiCommandsClear() {
    std::lock_guard<std::mutex> lock(wifiCommandLock);
    wifiCommandList.clear();
}

} // namespace sim

namespace {

// Device files are served by the stand-ins registered with sim/devfile.h (the plain
// files of the sandbox root otherwise), the storage slot's vfat mount is the card of
// sim/slot.h, and a clock set is recorded but never applied to the host.
class SimPlatform : public Platform {
public:
    const char *name() const override { return "sim"; }

    int start() override {
        std::string run = sysPath("/run");
        ::mkdir(run.c_str(), 0755);
        // The stand-ins come first: the control socket appears only once every one of
        // them is up, so a command sent as soon as the socket exists (the radio's "air",
        // a plug) never finds its stand-in still starting.
        if (sim::startStandIns() != 0) {
            sim::stopStandIns();
            return -1;
        }
        // A failed start gives back what it started: the daemon then returns from main,
        // and a stand-in's thread still running would end it in std::terminate.
        if (sim::startControl(run + "/sim.sock") != 0) {
            sim::stopStandIns();
            return -1;
        }
        return 0;
    }

    void stop() override {
        sim::stopStandIns();
        sim::stopControl();
    }

    int open(const char *path, int flags, mode_t mode) override { return sim::devOpen(path, flags, mode); }
    int close(int fd) override { return sim::devClose(fd); }
    int ioctl(int fd, unsigned long request, void *arg) override { return sim::devIoctl(fd, request, arg); }
    ssize_t read(int fd, void *buf, size_t n) override { return sim::devRead(fd, buf, n); }
    ssize_t write(int fd, const void *buf, size_t n) override { return sim::devWrite(fd, buf, n); }
    off_t lseek(int fd, off_t offset, int whence) override { return sim::devLseek(fd, offset, whence); }
    void *mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) override {
        return sim::devMmap(addr, length, prot, flags, fd, offset);
    }
    int munmap(void *addr, size_t length) override { return sim::devMunmap(addr, length); }
    int mount(const char *source, const char *target, const char *fstype, unsigned long flags,
              const void *) override {
        // The sandbox's /sys is the stand-ins' sysfs already: mounting sysfs there is
        // a success without effect. A vfat is the storage slot's card; anything else
        // fails as on a board without it.
        if (fstype != nullptr && std::strcmp(fstype, "sysfs") == 0) return 0;
        if (fstype != nullptr && std::strcmp(fstype, "vfat") == 0)
            return sim::slotMount(source, target, flags);
        errno = ENODEV;
        return -1;
    }
    int umount2(const char *target, int flags) override { return sim::slotUmount2(target, flags); }
    void sync() override { sim::slotSync(); }
    int setTimeOfDay(const struct timeval *tv) override {
        if (tv == nullptr) {
            errno = EFAULT;
            return -1;
        }
        return sim::clockSet(tv);
    }
    int wallClock(struct timeval *tv) override { return sim::clockRead(tv); }

    int vlanAdd(const char *ifname, int vlanId) override { return sim::netVlanAdd(ifname, vlanId); }
    int vlanDel(const char *vlanIfname) override { return sim::netVlanDel(vlanIfname); }
    int phyRead(const char *ifname, int phyAddress, int reg, int *value) override {
        return sim::netPhyRead(ifname, phyAddress, reg, value);
    }
    int ueventOpen() override { return sim::usbUeventOpen(); }
    // A private driver command goes to nlsim, the simulated chip's driver, when the
    // sandbox simulates a radio; without one it is recorded and accepted.
    int wifiPrivateCommand(const char *ifname, void *buf, size_t size) override {
        sim::wifiCommandRecord(ifname, buf, size);
        if (sim::nlsimPort() == 0) return 0;
        return sim::nlsimPrivateCommand(ifname, buf, size);
    }
    // The nl80211 family is nlsim's when the sandbox simulates a radio.
    uint32_t nl80211Port() override { return sim::nlsimPort(); }
    // Wireless extensions are nlsim's too: the request goes to its socket, not the kernel.
    int wirelessExtension(int, unsigned long request, void *iwr, bool withData) override {
        return sim::wextRequest(request, iwr, withData);
    }
    const char *wifiDriverName() override { return sim::nlsimPort() ? sim::nlsimDriverName() : nullptr; }
    // Device nodes of the sandbox are plain files: the stand-ins serve their paths.
    int mknodChar(const char *path, mode_t mode, dev_t) override {
        int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0777);
        if (fd < 0) return -1;
        int rc = ::fchmod(fd, mode & 0777);
        int saved = errno;
        ::close(fd);
        errno = saved;
        return rc;
    }
};

} // namespace

Platform &simPlatform() {
    static SimPlatform instance;
    return instance;
}
