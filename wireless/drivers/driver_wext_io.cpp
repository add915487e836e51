// Every system call of the wireless-extensions back end that reaches the radio: the
// ioctl socket and the requests on it. The requests go through the platform, which
// makes the ioctl on the board and hands it to the radio's stand-in on the simulated
// platform. Unit tests put their own table in place.
#include "core/platform.h"
#include "wireless/drivers/driver_wext.h"

#include <sys/socket.h>
#include <unistd.h>

bool wext_request_has_data(unsigned int cmd) {
    switch (cmd) {
    case SIOCGIWRANGE:
    case SIOCGIWSTATS:
    case SIOCSIWMLME:
    case SIOCSIWSCAN:
    case SIOCGIWSCAN:
    case SIOCSIWESSID:
    case SIOCGIWESSID:
    case SIOCSIWENCODE:
    case SIOCGIWENCODE:
    case SIOCSIWGENIE:
    case SIOCGIWGENIE:
    case SIOCSIWENCODEEXT:
    case SIOCGIWENCODEEXT:
    case SIOCSIWPMKSA:
        return true;
    default:
        return false;
    }
}

namespace {

int open_sock() {
    return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

void close_sock(int sock) {
    if (sock >= 0) close(sock);
}

int request(int sock, unsigned int cmd, iwreq *iwr) {
    return platform().wirelessExtension(sock, cmd, iwr, wext_request_has_data(cmd));
}

const wext_io_ops real_io = {open_sock, close_sock, request};
const wext_io_ops *current = &real_io;

} // namespace

const wext_io_ops *wext_io() {
    return current;
}

void wext_io_set(const wext_io_ops *ops) {
    current = ops ? ops : &real_io;
}
