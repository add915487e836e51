// Two clients open one free device at the same moment, each on its own thread as their
// client tasks would: one ends up holding it, the other is told it went, and no usbfs
// file or epoll record is left behind. The device status names the holder from its open
// until it has given the device up.
#include "core/ptable.h"
#include "core/tcp.h"
#include "usbserver/usb_access.h"
#include "usbserver/usb_device.h"
#include "usbserver/usb_protocol.h"
#include "usbserver/usb_server.h"
#include "usbserver/usb_wire.h"

#include "usb_fake_platform.h"

#include "usb_client_end.h"
#include "usb_temp_root.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace usbwire;

// A device file is an event descriptor, which an epoll set takes as it takes a usbfs file.
class EventPlatform : public FakeUsbPlatform {
public:
    int open(const char *path, int, mode_t) override {
        std::lock_guard<std::mutex> g(lock);
        opens.push_back(path);
        int fd = ::eventfd(0, EFD_CLOEXEC);
        if (fd >= 0) openFds.insert(fd);
        return fd;
    }
};

// Opens of device files meet: an open waits (a while at most) until a second one comes,
// so that two clients that both went for a free device are inside their opens together.
class MeetingPlatform : public EventPlatform {
public:
    int open(const char *path, int flags, mode_t mode) override {
        {
            std::unique_lock<std::mutex> guard(meetMutex);
            arrived++;
            meet.notify_all();
            meet.wait_for(guard, std::chrono::milliseconds(500), [this] { return arrived >= 2; });
        }
        return EventPlatform::open(path, flags, mode);
    }
    std::mutex meetMutex;
    std::condition_variable meet;
    int arrived = 0;
};

// One client: its task object on one end of a socket pair, the test on the other.
struct Peer {
    Peer() {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        auto *connection = new TcpConnection(nullptr, nullptr, -1);
        connection->socket = fds[0];
        connection->state = Connection::StateConnected;
        task = std::make_unique<UsbSrvdPrcs>(connection);
        task->record = UsbSrvClient::create(task->epollFd, task.get(), connection, -1, 0);
    }
    ~Peer() {
        task.reset();
        ::close(fds[1]);
    }
    int fds[2] = {-1, -1};
    std::unique_ptr<UsbSrvdPrcs> task;
};

// Entry 1 on port 2 present, in a table of two entries, for the test's lifetime.
struct PresentEntry {
    static constexpr int entry = 1, port = 2;
    PresentEntry() {
        ptable();
        usbDeviceCount = 2;
        e.init(UsbEntryPresent);
        e.port = port;
        e.busNumber = 1;
        e.deviceNumber = 9;
    }
    ~PresentEntry() {
        e.clear();
        usbDeviceCount = savedCount;
    }
    const int savedCount = usbDeviceCount.load();
    UsbDevice &e = usbDeviceTable[entry];
};

} // namespace

TEST(UsbOpen, TwoClientsOpeningOneFreeDeviceAtOnceLeaveOneHolder) {
    MeetingPlatform platform;
    PresentEntry present;
    const int entry = PresentEntry::entry, port = PresentEntry::port;
    UsbDevice &e = present.e;
    {
        Peer a, b;
        for (Peer *p : {&a, &b}) {
            uint8_t open[RequestSize + 34] = {};
            putBe32(open + 4, CmdOpen);
            putBe32(open + 8, 7);
            putBe32(open + 12, 34);
            open[RequestSize] = entry;
            open[RequestSize + 1] = port;
            ASSERT_EQ(::send(p->fds[1], open, sizeof open, 0), static_cast<ssize_t>(sizeof open));
        }
        // Each client's thread runs its request, then the work others leave for it (a
        // device taken from it), as its task's loop does.
        std::atomic<int> dispatched{0};
        std::atomic<bool> stop{false};
        auto serve = [&](Peer *p) {
            EXPECT_EQ(usbDispatchRequest(*p->task), 0);
            dispatched++;
            while (!stop) {
                p->task->doWork(false);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        };
        std::thread ta(serve, &a), tb(serve, &b);
        for (int k = 0; k < 2000 && dispatched < 2; k++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop = true;
        ta.join();
        tb.join();

        ASSERT_EQ(e.state.load(), UsbEntryOpened);
        EXPECT_EQ(e.opener, nullptr);
        Peer *holder = e.owner == a.task->record ? &a : &b;
        Peer *other = holder == &a ? &b : &a;
        ASSERT_EQ(e.owner, holder->task->record);
        EXPECT_EQ(holder->task->owned, std::vector<int>{entry});
        EXPECT_TRUE(other->task->owned.empty()) << "both clients think they hold the device";
        {
            std::lock_guard<std::mutex> guard(platform.lock);
            EXPECT_EQ(platform.openFds.size(), 1u) << "a usbfs file outlived its open";
            EXPECT_EQ(platform.openFds.count(e.fd), 1u);
        }
        // The holder was told the device is its own; the other was refused, or told so and
        // then that the device went.
        std::vector<uint8_t> mine = drain(holder->fds[1]);
        ASSERT_EQ(mine.size(), ReplySize);
        EXPECT_EQ(be32(mine, 16), StatusDone);
        std::vector<uint8_t> theirs = drain(other->fds[1]);
        ASSERT_GE(theirs.size(), ReplySize);
        EXPECT_EQ(be32(theirs, 4), ReplyBase + CmdOpen);
        if (be32(theirs, 16) == StatusDone) {
            ASSERT_EQ(theirs.size(), ReplySize + MessageSize + 2);
            EXPECT_EQ(be32(theirs, ReplySize + 4), static_cast<uint32_t>(MsgDeviceRemoved));
            EXPECT_EQ(theirs[ReplySize + MessageSize], entry);
        } else {
            EXPECT_EQ(theirs.size(), ReplySize);
        }
        holder->task->releaseAll();
        other->task->releaseAll();
        std::lock_guard<std::mutex> guard(platform.lock);
        EXPECT_TRUE(platform.openFds.empty());
    }
}

namespace {

// A client holds the device (opened as "alice" from 198.18.2.2) while another reads its
// status: the payloads of the status once opened, once the release has run the
// deactivation (the owner parameter says "Available" from then on) but not yet given the
// device up, and once given up.
std::vector<std::vector<uint8_t>> statusesWhileTheHolderGivesUp() {
    EventPlatform platform;
    PresentEntry present;
    const int entry = PresentEntry::entry, port = PresentEntry::port;
    UsbDevice &e = present.e;
    std::vector<std::vector<uint8_t>> seen;
    {
        Peer holder, asker;
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_port = htons(40000);
        from.sin_addr.s_addr = htonl(0xC6120202); // 198.18.2.2
        holder.task->connection->peer.setSockAddr(reinterpret_cast<sockaddr *>(&from), sizeof from);
        uint8_t open[RequestSize + 34] = {};
        putBe32(open + 4, CmdOpen);
        putBe32(open + 12, 34);
        open[RequestSize] = entry;
        open[RequestSize + 1] = port;
        std::memcpy(open + RequestSize + 2, "alice", 5);
        EXPECT_EQ(::send(holder.fds[1], open, sizeof open, 0), static_cast<ssize_t>(sizeof open));
        EXPECT_EQ(usbDispatchRequest(*holder.task), 0);
        EXPECT_EQ(e.state.load(), UsbEntryOpened);
        drain(holder.fds[1]);

        // The status another client reads: its payload after the reply header.
        auto status = [&] {
            uint8_t ask[RequestSize + 2] = {};
            putBe32(ask + 4, CmdStatus);
            putBe32(ask + 12, 2);
            ask[RequestSize] = entry;
            ask[RequestSize + 1] = port;
            EXPECT_EQ(::send(asker.fds[1], ask, sizeof ask, 0), static_cast<ssize_t>(sizeof ask));
            EXPECT_EQ(usbDispatchRequest(*asker.task), 0);
            std::vector<uint8_t> got = drain(asker.fds[1]);
            EXPECT_GE(got.size(), ReplySize);
            return std::vector<uint8_t>(got.begin() + static_cast<long>(std::min(got.size(), ReplySize)),
                                        got.end());
        };
        seen.push_back(status());
        usbDeviceDeactivated(e);
        seen.push_back(status());
        holder.task->releaseAll();
        seen.push_back(status());
    }
    return seen;
}

} // namespace

// The holder is named from its open until it has given the device up, a release under way
// included. The activation that names it runs only on a product with USB ports, which the
// process reads once: the checks run in a child with a sandbox root describing one.
TEST(UsbOpenDeathTest, TheStatusNamesTheHolderUntilItHasGivenTheDeviceUp) {
    runInSandboxChild([] {
        const std::vector<uint8_t> held = {0,  0, 0, 1,   3,   4,   0,   0,   0,  198,
                                           18, 2, 2, 'a', 'l', 'i', 'c', 'e', ' '};
        const struct {
            const char *moment;
            std::vector<uint8_t> payload;
        } rows[] = {{"opened", held}, {"deactivated, not yet given up", held}, {"given up", {0, 0, 0, 0}}};
        const std::vector<std::vector<uint8_t>> seen = statusesWhileTheHolderGivesUp();
        int failed = ::testing::Test::HasFailure() ? 1 : 0;
        for (size_t i = 0; i < std::size(rows); i++) {
            if (i < seen.size() && seen[i] == rows[i].payload) continue;
            std::fprintf(stderr, "%s: status %s\n", rows[i].moment,
                         i < seen.size() ? ::testing::PrintToString(seen[i]).c_str() : "missing");
            failed = 1;
        }
        return failed;
    });
}
