// The client cap's places as new connections ask for them: a newcomer whose task cannot
// start takes no one's place, one whose task starts makes room as before.
#include "core/sysinfo.h"
#include "core/task.h"
#include "core/tcp.h"
#include "usbserver/usb_device.h"
#include "usbserver/usb_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

int noThread(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) {
    return EAGAIN;
}

// A client task on one end of a socket pair; the test keeps the other end. Every such
// connection comes from the same (unnamed) address.
struct Peer {
    UsbSrvdPrcs *task;
    int end;
};

Peer newClient() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {nullptr, -1};
    auto *connection = new TcpConnection(nullptr, nullptr, -1);
    connection->socket = pair[0];
    return {new UsbSrvdPrcs(connection), pair[1]};
}

// Whether the server's side has shut the connection down (its place was taken).
bool shutDown(int end) {
    char byte;
    return ::recv(end, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

long shutDownCount(const std::vector<Peer> &peers) {
    return std::count_if(peers.begin(), peers.end(), [](const Peer &p) { return shutDown(p.end); });
}

TEST(UsbPlaces, ANewcomerWhoseTaskCannotStartTakesNoPlace) {
    const int tasks = countTasks(), threads = runningTaskThreads();
    const int ports = std::max(std::min(static_cast<int>(productParams().usbPorts), UsbMaxPorts), 1);
    // All the places one address may have: the next connection from it makes room.
    std::vector<Peer> established;
    for (int i = 0; i < ports + 1; i++) {
        Peer p = newClient();
        ASSERT_NE(p.task, nullptr);
        ASSERT_TRUE(usbAdmitClient(p.task));
        established.push_back(p);
    }
    ASSERT_EQ(shutDownCount(established), 0);

    // Its thread cannot be made: refused, and the place chosen to make room is kept.
    Peer refused = newClient();
    task_testing::threadCreate = noThread;
    const bool admitted = usbAdmitClient(refused.task);
    task_testing::threadCreate = pthread_create;
    EXPECT_FALSE(admitted);
    delete refused.task;
    EXPECT_TRUE(shutDown(refused.end)) << "its connection is closed";
    ::close(refused.end);
    EXPECT_EQ(shutDownCount(established), 0) << "an established client lost its place";

    // A newcomer whose task starts makes room: one place of its address goes.
    Peer newcomer = newClient();
    EXPECT_TRUE(usbAdmitClient(newcomer.task));
    EXPECT_EQ(shutDownCount(established), 1);

    established.push_back(newcomer);
    for (const Peer &p : established)
        ::close(p.end);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((countTasks() > tasks || runningTaskThreads() > threads) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(countTasks(), tasks) << "every client task ends";
    // Their threads are joined once they have returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    usbReapClients();
}

} // namespace
