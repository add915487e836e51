// The simulated platform's wireless-extensions requests: instead of an ioctl, each one
// goes to nlsim's socket <root>/run/nlsim-wext.sock (a sequenced-packet socket, one
// connection per request) with the interface name, the request number, the request's
// data and, for a pointer record, the bytes it points to; the answer brings the errno,
// the data as the stand-in left it and the bytes for the caller's buffer.
//
// Request: "WEXT", request number (u32), interface name (16), data (16), with-data
// flag (u32), byte count (u32), then the bytes. Answer: errno (i32, 0 for success), byte
// count (u32), data (16), then the bytes.
#include "core/sysroot.h"
#include "sim/standins.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace sim {
namespace {

constexpr size_t HeadLen = 48;
constexpr size_t AnswerHeadLen = 24;
constexpr size_t MaxData = 65535;
// In the data of a pointer request: the pointer, then its length and flags.
constexpr size_t PointerLen = sizeof(void *);

int fail(int err) {
    errno = err;
    return -1;
}

} // namespace

int wextRequest(unsigned long request, void *iwr, bool withData) {
    if (nlsimPort() == 0) return fail(ENODEV); // no simulated radio: no wireless device
    auto *rec = static_cast<uint8_t *>(iwr);
    uint8_t *u = rec + 16;
    void *pointer = nullptr;
    uint16_t length = 0;
    if (withData) {
        std::memcpy(&pointer, u, PointerLen);
        std::memcpy(&length, u + PointerLen, 2);
        if (pointer == nullptr && length != 0) return fail(EFAULT);
    }
    bool set = (request & 1) == 0;
    size_t out = withData && set ? length : 0;
    std::vector<uint8_t> msg(HeadLen + out);
    std::memcpy(msg.data(), "WEXT", 4);
    auto req32 = static_cast<uint32_t>(request);
    std::memcpy(&msg[4], &req32, 4);
    std::memcpy(&msg[8], rec, 16);
    std::memcpy(&msg[24], u, 16);
    if (withData) std::memset(&msg[24], 0, PointerLen); // our address means nothing there
    uint32_t flag = withData ? 1 : 0, count = static_cast<uint32_t>(out);
    std::memcpy(&msg[40], &flag, 4);
    std::memcpy(&msg[44], &count, 4);
    if (out) std::memcpy(&msg[HeadLen], pointer, out);

    std::string path = sysPath("/run/nlsim-wext.sock");
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) return fail(ENAMETOOLONG);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // nlsim answers at once; a stand-in that does not must not hang the supplicant.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 ||
        ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size())) {
        ::close(fd);
        return fail(ENODEV);
    }
    std::vector<uint8_t> answer(AnswerHeadLen + MaxData);
    ssize_t n;
    do {
        n = ::recv(fd, answer.data(), answer.size(), 0);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n < static_cast<ssize_t>(AnswerHeadLen)) return fail(EIO);
    int32_t err;
    uint32_t got;
    std::memcpy(&err, answer.data(), 4);
    std::memcpy(&got, &answer[4], 4);
    if (got > static_cast<size_t>(n) - AnswerHeadLen || err < 0) return fail(EIO);
    // The data comes back as the stand-in left it; a pointer record keeps our pointer.
    std::memcpy(u, &answer[8], 16);
    if (withData) {
        std::memcpy(u, &pointer, PointerLen);
        if (got > length) return fail(EIO); // never more than the caller's buffer
        if (got) std::memcpy(pointer, &answer[AnswerHeadLen], got);
    }
    if (err) return fail(err);
    return 0;
}

// The radio configuration's "driver NAME" line, when it has one.
const char *nlsimDriverName() {
    static const std::string name = [] {
        std::string found;
        std::ifstream in(sysPath("/run/nlsim.conf"));
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line.substr(0, line.find('#')));
            std::string key, value;
            if (words >> key >> value && key == "driver") found = value;
        }
        return found;
    }();
    return name.empty() ? nullptr : name.c_str();
}

} // namespace sim
