// The layer-2 socket pair of a bridged interface, in a network namespace of its own with
// veth pairs: a frame that reaches both sockets is delivered once, other ethertypes never
// reach the second socket, a long frame arrives cut to 2300 bytes, and no frame that the
// sockets' bindings and filter refuse slips in while they are being set up.
#include "wireless/core/eloop.h"
#include "wireless/core/l2_packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Rx {
    std::vector<size_t> lengths;
} rx;

void on_frame(void *, const uint8_t *, const uint8_t *, size_t len) {
    rx.lengths.push_back(len);
}

// Whether a socket of this process still holds a frame for the loop to read.
bool frames_waiting() {
    std::vector<pollfd> fds;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(d)) {
            struct stat st;
            const int fd = atoi(e->d_name);
            if (e->d_name[0] != '.' && fd != dirfd(d) && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode))
                fds.push_back({fd, POLLIN, 0});
        }
        closedir(d);
    }
    return !fds.empty() && poll(fds.data(), fds.size(), 0) > 0;
}

// Ends a batch once its frames are read: on a loaded machine the timer may expire before
// the loop had its turn, and the loop reads one frame per socket per round.
void stop(void *, void *) {
    if (frames_waiting()) {
        eloop_register_timeout(0, 50000, stop, nullptr, nullptr);
        return;
    }
    eloop_terminate();
}

// Sends raw Ethernet frames out of an interface.
bool send_frames(const char *ifname, const std::vector<std::vector<uint8_t>> &frames) {
    int s = socket(AF_PACKET, SOCK_RAW, 0);
    if (s < 0) return false;
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_ifindex = static_cast<int>(if_nametoindex(ifname));
    ll.sll_halen = 6;
    bool ok = true;
    for (const auto &f : frames)
        ok = ok && sendto(s, f.data(), f.size(), 0, reinterpret_cast<sockaddr *>(&ll), sizeof(ll)) ==
                       static_cast<ssize_t>(f.size());
    close(s);
    return ok;
}

std::vector<uint8_t> frame(uint16_t ethertype, size_t body, uint8_t tag) {
    std::vector<uint8_t> f(14 + body, tag);
    const uint8_t dst[6] = {0x01, 0x80, 0xc2, 0, 0, 0x03}, src[6] = {0x02, 0, 0, 0, 0x0b, 0x01};
    memcpy(f.data(), dst, 6);
    memcpy(f.data() + 6, src, 6);
    f[12] = static_cast<uint8_t>(ethertype >> 8);
    f[13] = static_cast<uint8_t>(ethertype);
    return f;
}

// In the child: a namespace with two veth pairs, l2a/l2b (the wireless side) and l2c/l2d
// (the bridge); the main socket on l2c, the second one on l2a. The first frames are sent
// into l2a, the second ones into l2c, each batch handled before the next. The exit status
// is the number of deliveries, plus 50 when one came cut to 2300 bytes; 100 and more on
// failure.
int run_child(const std::vector<std::vector<uint8_t>> &wireless,
              const std::vector<std::vector<uint8_t>> &bridge) {
    if (unshare(CLONE_NEWNET) != 0) return 101;
    if (system("ip link add l2a mtu 4000 type veth peer name l2b mtu 4000 && "
               "ip link add l2c mtu 4000 type veth peer name l2d mtu 4000 && "
               "for i in l2a l2b l2c l2d; do ip link set $i up || exit 1; done") != 0)
        return 102;
    eloop_init();
    l2_packet_data *l2 = l2_packet_init_bridge("l2c", "l2a", nullptr, 0x888e, on_frame, nullptr, 1);
    if (l2 == nullptr) return 103;
    for (auto batch : {std::make_pair("l2b", &wireless), std::make_pair("l2d", &bridge)}) {
        if (!send_frames(batch.first, *batch.second)) return 104;
        eloop_register_timeout(0, 300000, stop, nullptr, nullptr);
        eloop_run();
    }
    l2_packet_deinit(l2);
    eloop_destroy();
    bool cut = false;
    for (size_t len : rx.lengths)
        if (len == 2300) cut = true;
    return static_cast<int>(rx.lengths.size()) + (cut ? 50 : 0);
}

// In the child: while another process floods IPv4 frames into the wireless side and EAPOL
// frames into an interface of neither socket, the pair is opened, its frames read and closed
// again, many times over. The exit status is the number of deliveries (at most 99); 100
// and more on failure.
int run_setup_child() {
    if (unshare(CLONE_NEWNET) != 0) return 101;
    if (system("for p in a:b c:d e:f; do ip link add l2${p%:*} type veth peer name l2${p#*:} || exit 1; done && "
               "for i in l2a l2b l2c l2d l2e l2f; do ip link set $i up || exit 1; done") != 0)
        return 102;
    const pid_t flooder = fork();
    if (flooder < 0) return 105;
    if (flooder == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const auto ipv4 = frame(0x0800, 60, 6), eapol = frame(0x888e, 60, 7);
        for (;;) {
            send_frames("l2b", {ipv4});
            send_frames("l2f", {eapol});
        }
    }
    eloop_init();
    int status = 0;
    for (int i = 0; i < 300 && status == 0; i++) {
        l2_packet_data *l2 = l2_packet_init_bridge("l2c", "l2a", nullptr, 0x888e, on_frame, nullptr, 1);
        if (l2 == nullptr) status = 103;
        eloop_register_timeout(0, 1000, stop, nullptr, nullptr);
        eloop_run();
        l2_packet_deinit(l2);
    }
    kill(flooder, SIGKILL);
    waitpid(flooder, nullptr, 0);
    eloop_destroy();
    return status != 0 ? status : static_cast<int>(std::min<size_t>(rx.lengths.size(), 99));
}

int in_child(const std::function<int()> &child) {
    pid_t pid = fork();
    if (pid == 0) _exit(child());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

int in_child(const std::vector<std::vector<uint8_t>> &wireless,
             const std::vector<std::vector<uint8_t>> &bridge) {
    return in_child([&] { return run_child(wireless, bridge); });
}

TEST(L2Packet, BridgePairDeliversAFrameThatReachesBothSocketsOnce) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and packet sockets";
    const auto a = frame(0x888e, 60, 1), b = frame(0x888e, 60, 2), c = frame(0x888e, 60, 3);
    // Two frames on the wireless side, then the same two and a new one on the bridge: the
    // copies are dropped, the new one is delivered.
    EXPECT_EQ(in_child({a, b}, {a, b, c}), 3);
    // Another ethertype never passes the second socket's filter.
    EXPECT_EQ(in_child({frame(0x0800, 60, 4), a}, {}), 1);
    // A frame longer than 2300 bytes arrives cut.
    EXPECT_EQ(in_child({}, {frame(0x888e, 3000, 5)}), 51);
}

TEST(L2Packet, BridgePairTakesNoRefusedFrameWhileItIsSetUp) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and packet sockets";
    EXPECT_EQ(in_child(run_setup_child), 0);
}

} // namespace
