// The client cap's places as new connections ask for them: a newcomer whose task cannot
// start takes no one's place, one whose task starts makes room as before; an address
// with all of its share makes room among its own places; between newcomers that came as
// far, the one that has had its place longest makes room, but a newcomer whose first
// bytes are still on their way outlasts those that repeat a question.
#include "core/address.h"
#include "core/sysinfo.h"
#include "core/task.h"
#include "core/tcp.h"
#include "core/ticks.h"
#include "usbserver/usb_device.h"
#include "usbserver/usb_server.h"
#include "usbserver/usb_wire.h"

#include "tests/unit/core/kill_at_start.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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

// The tick clock stands still while the test lives, moved on only by advance: what the
// cap sees of each place's age does not depend on how fast the machine runs the test.
// At the end it waits until the real clock has caught up, so that no clock goes back.
class FrozenClock {
public:
    FrozenClock() : start_(sysTicks()), since_(std::chrono::steady_clock::now()) {
        ticks_ = start_;
        setTickSource([] { return ticks_.load(); });
    }
    ~FrozenClock() {
        std::this_thread::sleep_until(since_ + std::chrono::milliseconds(10 * (ticks_.load() - start_ + 1)));
        setTickSource(nullptr);
    }
    void advance(int64_t ticks) { ticks_ += ticks; }

private:
    static inline std::atomic<int64_t> ticks_{0};
    const int64_t start_;
    const std::chrono::steady_clock::time_point since_;
};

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

TEST(UsbPlaces, AnAddressWithAllOfItsShareMakesRoomAmongItsOwnPlaces) {
    // An address counts an IPv4 client also by its IPv4-mapped address, an IPv6 client by
    // its /64, and a link-local one by its own address (every host on the link shares
    // fe80::/64). The first address takes all of its share; a connection from the same
    // address takes the place of one of them, one from another address a free place.
    struct Case {
        const char *first, *second;
        bool same;
    } cases[] = {
        {"198.19.11.1", "::ffff:198.19.11.1", true},
        {"198.19.11.1", "198.19.11.2", false},
        {"2001:db8:0:1::1", "2001:db8:0:1:ffff::9", true},
        {"2001:db8:0:1::1", "2001:db8:0:2::1", false},
        {"fe80::10", "fe80::10", true},
        {"fe80::10", "fe80::20", false},
    };
    const int ports = std::max(std::min(static_cast<int>(productParams().usbPorts), UsbMaxPorts), 1);
    for (const Case &k : cases) {
        const int tasks = countTasks(), threads = runningTaskThreads();
        std::vector<Peer> share;
        for (int i = 0; i < ports + 1; i++) {
            Peer p = newClient(InetAddress::fromText(k.first));
            ASSERT_NE(p.task, nullptr);
            ASSERT_TRUE(usbAdmitClient(p.task)) << k.first;
            share.push_back(p);
        }
        ASSERT_EQ(shutDownCount(share), 0) << k.first;
        Peer next = newClient(InetAddress::fromText(k.second));
        ASSERT_NE(next.task, nullptr);
        EXPECT_TRUE(usbAdmitClient(next.task)) << k.second;
        EXPECT_EQ(shutDownCount(share), k.same ? 1 : 0) << k.first << " and " << k.second;
        share.push_back(next);
        endAll(share, tasks, threads);
    }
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

// A newcomer that has sent nothing yet, among places of fresh addresses that each ask one
// question and ask it again, some of them taken after it. While its first bytes may still
// be on their way, the next connection takes the place of one that repeated its question,
// younger or not; once that time is over, it makes room as the one taken first.
class FirstBytesTime : public ::testing::TestWithParam<bool> {};

TEST_P(FirstBytesTime, ANewcomerAwaitingItsFirstBytesOutlastsPlacesThatRepeatAQuestion) {
    const bool timeOver = GetParam();
    const int tasks = countTasks(), threads = runningTaskThreads();
    const int ports = std::max(std::min(static_cast<int>(productParams().usbPorts), UsbMaxPorts), 1);
    const int cap = 2 * ports + 1;
    FrozenClock clock;
    std::vector<Peer> all;
    uint8_t host = timeOver ? 100 : 1;
    // A tick between connections: each place has its own age.
    auto floodConnection = [&] {
        clock.advance(1);
        Peer p = newClient(InetAddress::fromOctets(198, 19, 9, host++));
        EXPECT_NE(p.task, nullptr);
        EXPECT_TRUE(p.task != nullptr && usbAdmitClient(p.task));
        EXPECT_TRUE(askInfo(p.end) && askInfo(p.end));
        all.push_back(p);
        return p;
    };
    std::vector<Peer> older, younger;
    for (int i = 0; i < cap; i++)
        older.push_back(floodConnection());
    clock.advance(1);
    Peer newcomer = newClient(InetAddress::fromOctets(198, 19, 10, timeOver ? 2 : 1));
    ASSERT_NE(newcomer.task, nullptr);
    ASSERT_TRUE(usbAdmitClient(newcomer.task));
    all.push_back(newcomer);
    // The older places make room for the younger ones, which take every place but the
    // newcomer's.
    for (int i = 0; i < cap - 1; i++)
        younger.push_back(floodConnection());
    ASSERT_EQ(shutDownCount(older), cap);
    ASSERT_EQ(shutDownCount(younger), 0);
    ASSERT_FALSE(shutDown(newcomer.end));

    if (timeOver) clock.advance(UsbFirstBytesTicks);
    floodConnection();
    if (timeOver) {
        EXPECT_TRUE(shutDown(newcomer.end)) << "a silence past the first bytes' time keeps its place";
        EXPECT_EQ(shutDownCount(younger), 0);
    } else {
        EXPECT_FALSE(shutDown(newcomer.end)) << "the newcomer lost its place";
        EXPECT_EQ(shutDownCount(younger), 1);
        EXPECT_TRUE(shutDown(younger[0].end)) << "the place taken first of those that repeat makes room";
    }
    endAll(all, tasks, threads);
}

// A stop's kill that lands between the making of a client's task and its start (the task
// takes its place meanwhile) waits for the start, and then finds a task with a thread,
// which it only signals, instead of deleting the task the listener is about to start.
TEST(UsbPlaces, AKillBetweenTheMakingAndTheStartOfAClientTaskWaitsForTheStart) {
    const int tasks = countTasks(), threads = runningTaskThreads();
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    auto *connection = new TcpConnection(nullptr, nullptr, -1);
    connection->socket = pair[0];
    {
        KillAtStart kill("UsbSrvdPrcs");
        ASSERT_TRUE(usbStartClient(connection));
        EXPECT_TRUE(askInfo(pair[1])) << "the client's task serves it";
        kill.join();
        EXPECT_EQ(kill.kills(), 1);
        EXPECT_EQ(kill.waited(), 1);
    }
    endAll({Peer{nullptr, pair[1]}}, tasks, threads);
    usbJoinClientThreads();
}

INSTANTIATE_TEST_SUITE_P(UsbPlaces, FirstBytesTime, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &row) {
                             return row.param ? "TimeOver" : "OnTheirWay";
                         });

} // namespace
