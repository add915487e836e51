// The client cap's places as new connections ask for them: a newcomer whose task cannot
// start takes no one's place, one whose task starts makes room as before; between
// newcomers that came as far, the one that has had its place longest makes room.
#include "core/address.h"
#include "core/sysinfo.h"
#include "core/task.h"
#include "core/tcp.h"
#include "usbserver/usb_device.h"
#include "usbserver/usb_server.h"
#include "usbserver/usb_wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace usbwire;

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

Peer newClient(const InetAddress &from = InetAddress()) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {nullptr, -1};
    auto *connection = new TcpConnection(nullptr, nullptr, -1);
    connection->socket = pair[0];
    connection->peer = from;
    return {new UsbSrvdPrcs(connection), pair[1]};
}

// Sends the server-information request on the client's end and reads its reply (false
// when the reply does not come whole within a few seconds).
bool askInfo(int end) {
    uint8_t request[16] = {};
    putBe32(request + 4, CmdInfo);
    if (::send(end, request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request))
        return false;
    const timeval wait{5, 0};
    ::setsockopt(end, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    uint8_t reply[24 + 8];
    size_t got = 0;
    while (got < sizeof reply) {
        const ssize_t n = ::recv(end, reply + got, sizeof reply - got, 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return getBe32(reply + 4) == 0x1000 + CmdInfo;
}

// Closes the test's ends and waits until the tasks of the test have ended.
void endAll(const std::vector<Peer> &peers, int tasks, int threads) {
    for (const Peer &p : peers)
        ::close(p.end);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((countTasks() > tasks || runningTaskThreads() > threads) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(countTasks(), tasks) << "every client task ends";
    // Their threads are joined once they have returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    usbReapClients();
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
    endAll(established, tasks, threads);
}

TEST(UsbPlaces, ANewcomerWhoseFirstRequestIsOnItsWayOutlastsOlderPlacesThatRepeatAQuestion) {
    const int tasks = countTasks(), threads = runningTaskThreads();
    const int ports = std::max(std::min(static_cast<int>(productParams().usbPorts), UsbMaxPorts), 1);
    std::vector<Peer> all;
    // The address of a client that connected once a few seconds ago: what is left of that
    // use is no sign of a flood.
    const InetAddress client = InetAddress::fromOctets(198, 19, 7, 1);
    Peer before = newClient(client);
    ASSERT_NE(before.task, nullptr);
    ASSERT_TRUE(usbAdmitClient(before.task));
    ::close(before.end);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));

    // Every place taken by fresh addresses whose connections ask one question and ask it
    // again, as a flood does.
    std::vector<Peer> flood;
    for (int i = 0; i < 2 * ports + 1; i++) {
        Peer p = newClient(InetAddress::fromOctets(198, 19, 8, static_cast<uint8_t>(i + 1)));
        ASSERT_NE(p.task, nullptr);
        ASSERT_TRUE(usbAdmitClient(p.task));
        ASSERT_TRUE(askInfo(p.end) && askInfo(p.end));
        flood.push_back(p);
        all.push_back(p);
    }
    ASSERT_EQ(shutDownCount(flood), 0);

    // The client connects again; its first request has not come yet when the flood's next
    // connection, which asks its question at once, needs a place.
    Peer newcomer = newClient(client);
    ASSERT_TRUE(usbAdmitClient(newcomer.task));
    all.push_back(newcomer);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    Peer next = newClient(InetAddress::fromOctets(198, 19, 8, 200));
    uint8_t request[16] = {};
    putBe32(request + 4, CmdInfo);
    ASSERT_EQ(::send(next.end, request, sizeof request, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof request));
    ASSERT_TRUE(usbAdmitClient(next.task));
    all.push_back(next);

    EXPECT_FALSE(shutDown(newcomer.end)) << "the newcomer lost its place";
    // The newcomer took the place of the flood's oldest, the next one that of the second.
    EXPECT_EQ(shutDownCount(flood), 2);
    EXPECT_TRUE(shutDown(flood[0].end) && shutDown(flood[1].end)) << "the places taken first make room";
    endAll(all, tasks, threads);
}

} // namespace
