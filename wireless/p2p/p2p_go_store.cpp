// The kept passphrase of the appliance's soft AP: one line of 8 to 63 printable ASCII
// characters in "/etc/wifi_go_passphrase", readable by the daemon only.
#include "wireless/p2p/p2p_go_store.h"

#include "core/sysroot.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

std::string &file_override() {
    static std::string path;
    return path;
}

std::string store_path() {
    return file_override().empty() ? sysPath("/etc/wifi_go_passphrase") : file_override();
}

bool acceptable(const char *text, size_t len) {
    if (len < 8 || len > 63) return false;
    for (size_t i = 0; i < len; i++)
        if (text[i] < 0x20 || text[i] > 0x7e) return false;
    return true;
}

// The kept passphrase, or an empty text when there is none or the file holds no valid one.
std::string read_kept() {
    const int fd = open(store_path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buf[80];
    ssize_t n;
    do {
        n = read(fd, buf, sizeof(buf));
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0) return {};
    size_t len = static_cast<size_t>(n);
    while (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == '\r'))
        len--;
    if (!acceptable(buf, len)) return {};
    return std::string(buf, len);
}

// Written under a temporary name and renamed, so that a crash never leaves half a line.
bool write_kept(const char *text) {
    const std::string path = store_path();
    const std::string tmp = path + ".new";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::string line = std::string(text) + "\n";
    bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (ok && rename(tmp.c_str(), path.c_str()) == 0) return true;
    unlink(tmp.c_str());
    return false;
}

} // namespace

int supp_p2p_go_keep_passphrase(char *passphrase, size_t size) {
    const std::string kept = read_kept();
    if (!kept.empty() && kept.size() < size) {
        memcpy(passphrase, kept.c_str(), kept.size() + 1);
        return 0;
    }
    return write_kept(passphrase) ? 0 : -1;
}

void supp_p2p_set_go_passphrase_file(const std::string &path) {
    file_override() = path;
}
