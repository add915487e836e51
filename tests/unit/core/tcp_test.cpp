/*
 * Exercises TCP, datagram, multicast, packet and TLS connections on the loopback interface, and
 * the listener slots that keep clients queued in the kernel across configuration changes. The
 * TcpTest fixture saves and restores the ipv6 and tcp_maxseg parameters around each test. It makes
 * one listener on the fake lo interface on first use, and acceptOne pairs a raw client socket with
 * a connection accepted from that listener. TlsTest adds a key pair generated once for the suite
 * and a session maker installed before each listener is made. ListenSlotTest gathers the
 * connections a slot hands over through its take callback and counts retired listeners through
 * retire. Helpers supply free ports, repeatable byte patterns and stream draining.
 */
#include "core/tcp.h"

#include "conn_fixture.h"
#include "core/buffer.h"
#include "core/listener.h"
#include "core/ptable.h"
#include "core/tcp_internal.h"
#include "core/tls.h"
#include "core/tls_internal.h"
#include "param_catalogue.h"
#include "test_keypair.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <linux/if_packet.h>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <optional>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace conntest;

namespace {

// A client socket connected to the port on the loopback address of the family.
int connectTo(uint16_t port, bool ipv6 = false) {
    // A failed socket call leaves fd at -1, which skips the connect and is returned as is. A
    // refused connect closes the socket first, so callers only test for a negative result and hold
    // no descriptor after a failure.
    int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    InetAddress to = InetAddress::fromText(ipv6 ? "::1" : "127.0.0.1");
    to.setPort(port);
    if (fd >= 0 && ::connect(fd, to.sockAddr(), to.sockLen()) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Fills n bytes from a linear congruential sequence started at seed, keeping bits 16 to 23 of each
// new state. The same size and seed give the same bytes on both ends of a transfer without sharing
// the string, and n of 0 gives an empty string. Callers seed with the size or a small constant, so
// different cases carry different data.
std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        s[i] = static_cast<char>(seed >> 16);
    }
    return s;
}

// Reads from fd until the end of the stream (or an error).
std::string drain(int fd) {
    std::string out;
    char block[8192];
    for (;;) {
        // Both 0 (the peer's orderly end) and -1 end the loop, so a reset connection returns
        // whatever arrived before it; callers compare contents to tell the two apart.
        ssize_t n = ::recv(fd, block, sizeof block, 0);
        if (n <= 0) return out;
        out.append(block, static_cast<size_t>(n));
    }
}

// CPU time of the calling thread only, in milliseconds, so time spent blocked in poll or asleep
// does not count; 2 s and 300000000 ns give 2300.
int64_t threadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A port that is free at the moment (listen refuses port 0).
uint16_t freePort(int family = AF_INET) {
    // Binding to port 0 lets the kernel pick a port. getsockname reads it back, and the socket is
    // closed before the number is returned, so the caller's listen can bind it again.
    int fd = ::socket(family, SOCK_STREAM, 0);
    InetAddress any;
    any.reset(family == AF_INET6);
    ::bind(fd, any.sockAddr(), any.sockLen());
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    InetAddress a;
    a.setSockAddr(reinterpret_cast<sockaddr *>(&ss), len);
    ::close(fd);
    return a.port();
}

// The TCP tests work on the loopback interface, with "ipv6" off unless they say so.
class TcpTest : public ::testing::Test {
protected:
    // ptable() runs first so that p_ipv6 and p_tcp_maxseg exist before they are read. Their values
    // are saved because the parameters are shared across tests, and TearDown puts them back.
    void SetUp() override {
        ptable();
        savedIpv6_ = p_ipv6->value();
        savedMaxseg_ = p_tcp_maxseg->value();
        // IPv4 by default: a test that wants IPv6 sets it itself before its first listen, since
        // the listener's family follows the setting in force when it is made.
        p_ipv6->set(0);
    }
    void TearDown() override {
        p_ipv6->set(savedIpv6_);
        p_tcp_maxseg->set(savedMaxseg_);
    }

    // A listener on lo and one accepted client; the client's raw socket in clientFd.
    std::unique_ptr<TcpConnection> acceptOne(int &clientFd, bool ipv6Client = false) {
        // The listener is made on the first call and kept in listener_, so later calls in one test
        // connect new clients to the same port, with the settings in force at that first call. If
        // it cannot be made, or the client cannot connect, clientFd is -1 and nullptr comes back.
        if (!listener_) listener_.reset(TcpConnection::listen(nullptr, freePort(), asInterface(lo), 0));
        clientFd = listener_ ? connectTo(listener_->local.port(), ipv6Client) : -1;
        if (clientFd < 0) return nullptr;
        // accept(false) takes the queued client without TLS; the caller owns the result through
        // the unique_ptr.
        return std::unique_ptr<TcpConnection>(listener_->accept(false));
    }

    // hooks is declared after lo, so by C++ member order it is built after lo and destroyed before
    // it.
    FakeInterface lo;
    InterfaceHooksGuard hooks{&lo};
    // Kept across acceptOne calls in one test. TlsTest sets it in its own SetUp, and tests reach
    // its port through local.
    std::unique_ptr<TcpConnection> listener_;
    int savedIpv6_ = 0;
    int savedMaxseg_ = 0;
};

// Whether the server side of a client's connection is still there: what the client
// sends arrives at the accepted connection, and the client was not reset.
bool carries(int clientFd, TcpConnection &server) {
    // MSG_NOSIGNAL makes a send on a reset socket fail with an error instead of raising SIGPIPE,
    // so a dropped client gives false rather than ending the process. The server side then has 100
    // ms to produce all 4 bytes.
    if (::send(clientFd, "ping", 4, MSG_NOSIGNAL) != 4) return false;
    char got[4] = {};
    return server.read(got, 4, 100) == 4 && std::string(got, 4) == "ping";
}

// The listener slots of the servers, on lo: what the kernel queued on a listener is
// never lost when the configuration changes.
class ListenSlotTest : public TcpTest {
protected:
    // The queued clients are closed before the base TearDown restores the parameters; connections
    // still in taken are released with the fixture.
    void TearDown() override {
        for (int fd : clients)
            ::close(fd);
        TcpTest::TearDown();
    }

    // Index 0, the same index acceptOne passes to listen, on the fake lo interface.
    ListenSpec spec(uint16_t port) { return TcpConnection::listenSpec(port, asInterface(lo), 0); }
    // Each client finishes its connect against the listener's backlog and stays queued, since
    // nothing accepts it. A failed ASSERT here leaves only this helper, so the calling test goes
    // on with fewer clients.
    void queueClients(uint16_t port, int n) {
        for (int i = 0; i < n; i++) {
            int fd = connectTo(port);
            ASSERT_GE(fd, 0);
            clients.push_back(fd);
        }
    }

    // A new client of the port is accepted by the listener, and what it sends arrives.
    void expectServes(TcpConnection *listener, uint16_t port) {
        // A failed ASSERT returns from this helper only; the test records the failure and carries
        // on.
        ASSERT_NE(listener, nullptr);
        int fd = connectTo(port);
        ASSERT_GE(fd, 0);
        std::unique_ptr<TcpConnection> c(listener->accept(false));
        ASSERT_NE(c, nullptr);
        EXPECT_TRUE(carries(fd, *c));
        ::close(fd);
    }
    // Clearing taken destroys the handed-over server connections after their clients are closed,
    // so the next case of a loop starts with neither left over.
    void closeClients() {
        for (int fd : clients)
            ::close(fd);
        clients.clear();
        taken.clear();
    }

    // Client descriptors opened by queueClients and closed by closeClients or TearDown.
    std::vector<int> clients;
    // Owns each connection a slot hands over through take, kept in the order they were handed
    // over; tests compare that order with clients.
    std::vector<std::unique_ptr<TcpConnection>> taken;
    ListenSlot::Take take = [this](TcpConnection *c) { taken.emplace_back(c); };
    // retire only counts the listeners a slot gives up. The pointer is ignored, so this fixture
    // never owns a retired listener.
    int retired = 0;
    ListenSlot::Retire retire = [this](TcpConnection *) { retired++; };
};

} // namespace

TEST_F(TcpTest, ListenRefusesBadArgumentsAndFollowsTheIpv6Setting) {
    // Port 0, a negative port and a missing interface each make listen return nullptr.
    EXPECT_EQ(TcpConnection::listen(nullptr, 0, asInterface(lo), 0), nullptr);
    EXPECT_EQ(TcpConnection::listen(nullptr, -80, asInterface(lo), 0), nullptr);
    EXPECT_EQ(TcpConnection::listen(nullptr, freePort(), nullptr, 0), nullptr);

    struct Case {
        bool ipv6;
        uint32_t family;
        int maxseg;
    } cases[] = {{false, Connection::FamilyIpv4, 0}, {true, Connection::FamilyIpv6, 1000}};
    for (const Case &k : cases) {
        p_ipv6->set(k.ipv6 ? 1 : 0);
        p_tcp_maxseg->set(k.maxseg);
        std::unique_ptr<TcpConnection> l(TcpConnection::listen(nullptr, freePort(), asInterface(lo), 0));
        ASSERT_NE(l, nullptr) << k.ipv6;
        EXPECT_EQ(l->family, k.family);
        EXPECT_EQ(l->state, Connection::StateListening);
        EXPECT_EQ(l->vlan, -1);
        // The listening socket must be non-blocking, so an accept with nothing queued returns
        // rather than hanging.
        EXPECT_FALSE(isFdBlocking(l->socket));
        EXPECT_EQ(l->bytesSent + l->bytesReceived, 0u);
        EXPECT_EQ(l->tls, nullptr);
        // SO_BINDTODEVICE reads back the name of the device the socket is tied to, which must be
        // lo, the fake interface's name.
        char device[IFNAMSIZ] = {};
        socklen_t len = sizeof device;
        ::getsockopt(l->socket, SOL_SOCKET, SO_BINDTODEVICE, device, &len);
        EXPECT_STREQ(device, "lo");
        if (k.maxseg > 0) {
            EXPECT_EQ(l->get_maxseg(), k.maxseg);
        }
        // A client of the family gets through.
        int fd = connectTo(l->local.port(), k.ipv6);
        ASSERT_GE(fd, 0);
        std::unique_ptr<TcpConnection> c(l->accept(false));
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->state, Connection::StateConnected);
        ::close(fd);
    }
}

TEST_F(TcpTest, ListenOnAnIpVlanNeedsItsParameters) {
    // The second argument of find is the length of the name text: 10 for ipvlan_on_ and
    // ipvlan_id_, 12 for ipvlan_addr_. Index 2 is the one the listen calls below pass.
    Param *on = ptable().find("ipvlan_on_", 10, 2);
    auto *id = dynamic_cast<IntParam *>(ptable().find("ipvlan_id_", 10, 2));
    Param *addr = ptable().find("ipvlan_addr_", 12, 2);
    ASSERT_TRUE(on && id && addr);
    struct Case {
        const char *what;
        bool on;
        const char *address;
        bool ipv6;
    } cases[] = {
        {"VLAN off", false, "127.0.0.1", false},
        {"IPv4 VLAN without its sub-interface lo.5", true, "127.0.0.1", false},
        {"IPv6 VLAN while IPv6 is off", true, "::1", false},
        {"an index beyond the parameters", true, "127.0.0.1", false},
    };
    for (const Case &k : cases) {
        // The cases fail for different reasons. VLAN 2 is off in the first. There is no lo.5
        // device in the second. In the third the address is IPv6 while p_ipv6 is 0. In the last
        // the index has no parameters.
        on->setText(k.on ? "on" : "off", -1);
        id->set(5);
        addr->setText(k.address, -1);
        p_ipv6->set(k.ipv6 ? 1 : 0);
        // Only the case whose text says beyond passes index 99; the others use 2, so each of them
        // fails because of its parameters and not because of the index.
        int index = std::strstr(k.what, "beyond") ? 99 : 2;
        EXPECT_EQ(TcpConnection::listen(nullptr, freePort(), asInterface(lo), index), nullptr) << k.what;
    }
    // Later tests share these parameters, among them the description test that expects IP VLAN 2
    // to be off, so they are put back here.
    on->setText("off", -1);
    addr->setText("192.168.0.0", -1);
}

// On an IP VLAN the listener binds to the VLAN's sub-interface and, for IPv4, to the
// VLAN's address. The sub-interface is a veth end named like a VLAN device, made in a
// network namespace of a child process.
TEST(TcpDeathTest, ListenOnAnIpVlanBindsItsSubInterface) {
    // unshare and the ip commands need root; without it the test is skipped rather than failed.
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    // The threadsafe style runs the statement in a freshly started copy of the test binary, so the
    // namespace and the parameter values stay in that child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In the child, unshare gives a network namespace of its own, where a veth pair tst0 and
    // tst0.5 is made and both addresses go on tst0.5. The fake interface is named tst0 and VLAN id
    // 5 is set, matching the tst0.5 name. The IPv4 listener must carry VLAN 5, the VLAN's address
    // and device tst0.5. The IPv6 address gives an IPv6 listener while p_ipv6 is 1, and none once
    // it is 0. ok collects every check, and _Exit reports it as the exit code without running
    // destructors.
    EXPECT_EXIT(
        {
            bool ok = ::unshare(CLONE_NEWNET) == 0 &&
                      std::system("ip link add tst0 type veth peer name tst0.5 && ip link set tst0 up && "
                                  "ip link set tst0.5 up && ip addr add 198.18.5.1/24 dev tst0.5 && "
                                  "ip -6 addr add fd00:5::1/64 dev tst0.5 nodad") == 0;
            ptable();
            FakeInterface tst;
            tst.name = "tst0";
            InterfaceHooksGuard hooks(&tst);
            ptable().find("ipvlan_on_", 10, 2)->setText("on", -1);
            dynamic_cast<IntParam *>(ptable().find("ipvlan_id_", 10, 2))->set(5);
            ptable().find("ipvlan_addr_", 12, 2)->setText("198.18.5.1", -1);
            p_ipv6->set(1);
            std::unique_ptr<TcpConnection> v4(TcpConnection::listen(nullptr, 8080, asInterface(tst), 2));
            char device[IFNAMSIZ] = {};
            socklen_t len = sizeof device;
            ok = ok && v4 && v4->family == Connection::FamilyIpv4 && v4->vlan == 5 &&
                 std::strcmp(v4->local.toText(), "198.18.5.1") == 0 &&
                 ::getsockopt(v4->socket, SOL_SOCKET, SO_BINDTODEVICE, device, &len) == 0 &&
                 std::strcmp(device, "tst0.5") == 0;
            ptable().find("ipvlan_addr_", 12, 2)->setText("fd00:5::1", -1);
            std::unique_ptr<TcpConnection> v6(TcpConnection::listen(nullptr, 8081, asInterface(tst), 2));
            ok = ok && v6 && v6->family == Connection::FamilyIpv6;
            p_ipv6->set(0);
            std::unique_ptr<TcpConnection> off(TcpConnection::listen(nullptr, 8082, asInterface(tst), 2));
            ok = ok && off == nullptr;
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(TcpTest, ReadsReportDataNothingTimeOutsAndClosedPeers) {
    int client = -1;
    std::unique_ptr<TcpConnection> c = acceptOne(client);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->peer.toText(), "127.0.0.1");

    Buffer b;
    // A limit of 0 checks once without waiting. With nothing queued the result is 0, not a
    // time-out, and no memory is allocated for the buffer.
    EXPECT_EQ(c->readBuffer(b, 0), 0) << "nothing there, no waiting";
    EXPECT_EQ(b.base, nullptr);
    // A 3 ms limit with nothing arriving gives TcpReadTimedOut, records ErrorTimeout on the
    // connection and frees what the read allocated.
    EXPECT_EQ(c->readBuffer(b, 3), TcpReadTimedOut);
    EXPECT_EQ(c->error, Connection::ErrorTimeout);
    EXPECT_EQ(b.base, nullptr) << "released on failure";

    ASSERT_EQ(::send(client, "hello", 5, 0), 5);
    // The empty Buffer is allocated by the read and sized to the 5 bytes that arrived. The same 5
    // bytes are counted in bytesReceived.
    ASSERT_EQ(c->readBuffer(b, 100), 5);
    EXPECT_EQ(std::string(b.cursor, 5), "hello");
    EXPECT_EQ(b.size, 5) << "grown to what arrived";
    EXPECT_EQ(c->bytesReceived, 5u);

    // Borrowed memory limits the read; the rest stays for the next one.
    ASSERT_EQ(::send(client, "0123456789", 10, 0), 10);
    // Waits until the 10 bytes are readable, so the 4-byte read below does not race the send.
    ASSERT_TRUE(eventually([&] { return c->wait4read(0, nullptr, true); }));
    char mem[4];
    // The read stops at the 4 bytes of the caller's memory, and the other 6 stay queued in the
    // socket.
    EXPECT_EQ(c->read(mem, sizeof mem, 100), 4);
    EXPECT_EQ(std::string(mem, 4), "0123");
    char rest[32];
    // A Buffer over the caller's 32 bytes: the read fills it in place with the 6 bytes left from
    // the previous send.
    Buffer borrowed(rest, sizeof rest);
    EXPECT_EQ(c->readBuffer(borrowed, 100), 6);
    EXPECT_EQ(std::string(borrowed.cursor, 6), "456789");
    // A length of 0 returns 0 without reading, although a limit is given.
    EXPECT_EQ(c->read(mem, 0, 100), 0) << "no room, no read";

    // Arbitrary bytes in many pieces arrive whole.
    const std::string garbage = pattern(200000, 7);
    // Piece sizes are 1 + off % 9000, so they vary with the offset: off 0 sends 1 byte, off 1
    // sends 2, off 3 sends 4, off 7 sends 8, and later pieces reach up to 9000. A failed send ends
    // the writer, and the reader's ASSERT then reports the missing data.
    std::thread writer([&] {
        size_t off = 0;
        while (off < garbage.size()) {
            size_t n = std::min<size_t>(garbage.size() - off, 1 + off % 9000);
            ssize_t w = ::send(client, garbage.data() + off, n, 0);
            if (w <= 0) break;
            off += static_cast<size_t>(w);
        }
    });
    std::string got;
    // readBuffer reuses b across calls and returns what each call got; a call that waits 500 ms
    // and gets nothing fails the test.
    while (got.size() < garbage.size()) {
        int n = c->readBuffer(b, 500);
        ASSERT_GT(n, 0);
        got.append(b.cursor, static_cast<size_t>(n));
    }
    writer.join();
    EXPECT_EQ(got, garbage);

    ::close(client);
    // After the client closes, the read reports TcpPeerClosed and releases the buffer, as on a
    // time-out.
    EXPECT_EQ(c->readBuffer(b, 100), TcpPeerClosed);
    EXPECT_EQ(b.base, nullptr);
}

TEST_F(TcpTest, WritesOnAFullSocket) {
    int client = -1;
    std::unique_ptr<TcpConnection> c = acceptOne(client);
    ASSERT_NE(c, nullptr);
    // Shrinking both socket buffers to 4096 bytes lets the kernel hold far less than the 1 MiB
    // pattern, so the write reaches a full socket while nobody reads.
    int small = 4096;
    ::setsockopt(c->socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string big = pattern(1 << 20, 3);

    // With the last argument true, a full socket ends the call with the count written so far
    // rather than an error.
    int first = c->writeAll(big.data(), static_cast<int>(big.size()), 100, true);
    EXPECT_GT(first, 0);
    EXPECT_LT(first, static_cast<int>(big.size())) << "stopped where the socket was full";
    // With the socket still full, that mode returns 0. With false and a 5 ms limit, the same write
    // reports TcpWriteTimedOut instead.
    EXPECT_EQ(c->writeAll(big.data(), 100, 100, true), 0) << "nothing fits any more";
    EXPECT_EQ(c->writeAll(big.data(), 100, 5, false), TcpWriteTimedOut);
    // bytesSent counts only what the socket took in the first, partial write; the failed calls add
    // nothing.
    EXPECT_EQ(c->bytesSent, static_cast<uint64_t>(first));

    // A write watch sees each wait for the peer and may cut it short: a peer that
    // takes nothing is given up once the watch leaves no time, without a wait at all
    // when it leaves none from the start.
    struct Watch : WriteWatch {
        // allow is the number of ticks waitLimit grants; asked and told count the calls to
        // waitLimit and to waited.
        int64_t allow = 0;
        int asked = 0, told = 0;
        // Each wait is offered as WriteStallTicks and cut to allow; the EXPECT checks that every
        // offer is that constant.
        int64_t waitLimit(int64_t ticks) override {
            asked++;
            EXPECT_EQ(ticks, WriteStallTicks);
            return allow;
        }
        void waited(int64_t) override { told++; }
    } watch;
    c->writeWatch = &watch;
    // Limit 0 means no time-out, so only the watch ends these calls. Allowing 0 ticks gives up
    // without waiting: asked once, told never. Allowing 5 waits once, reports it through waited,
    // then gives up.
    EXPECT_EQ(c->writeAll(big.data(), 100, 0, false), TcpWriteTimedOut);
    EXPECT_EQ(watch.asked, 1);
    EXPECT_EQ(watch.told, 0);
    watch.allow = 5;
    EXPECT_EQ(c->writeAll(big.data(), 100, 0, false), TcpWriteTimedOut);
    EXPECT_EQ(watch.asked, 2);
    EXPECT_EQ(watch.told, 1);
    c->writeWatch = nullptr;
    // Timed-out writes leave bytesSent where the partial write put it.
    EXPECT_EQ(c->bytesSent, static_cast<uint64_t>(first));

    // No time-out: the write waits for the reader in poll, without spinning.
    const std::string rest = big.substr(0, 100000);
    std::string received;
    // The reader starts draining only after 1 s, so the write below must wait at least that long
    // for room.
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        received = drain(client);
    });
    // Thread CPU time, not wall time. A write that waits in poll for the reader uses little CPU,
    // while a loop that retries at once would burn most of the second; 400 ms leaves room for the
    // copying itself.
    const int64_t cpuBefore = threadCpuMs();
    EXPECT_EQ(c->writeAll(rest.data(), static_cast<int>(rest.size()), 0, false),
              static_cast<int>(rest.size()));
    const int64_t cpuUsed = threadCpuMs() - cpuBefore;
    EXPECT_LT(cpuUsed, 400) << "a write that waits for the peer does not spin";
    ::shutdown(c->socket, SHUT_WR);
    // The write side was shut down first, so drain sees the end of the stream after the last byte
    // and the reader thread returns.
    reader.join();
    // Both writes went through the same stream, so the client receives the earlier partial write
    // first and then the 100000 bytes: first plus rest in all.
    EXPECT_EQ(received.size(), static_cast<size_t>(first) + rest.size());
    EXPECT_EQ(received.substr(static_cast<size_t>(first)), rest);

    // A peer that is gone: the write fails hard.
    ::close(client);
    // After the client closes, the first writes can still land in the local send buffer. The loop
    // keeps writing, up to 50 times, until one fails once the peer's reset has come back.
    int result = 0;
    for (int i = 0; i < 50 && result >= 0; i++)
        result = c->writeAll(big.data(), 65536, 100, false);
    EXPECT_EQ(result, TcpHardError);
    EXPECT_EQ(c->error, Connection::ErrorHard);
}

TEST_F(TcpTest, WritevAndSendFile) {
    int client = -1;
    std::unique_ptr<TcpConnection> c = acceptOne(client);
    ASSERT_NE(c, nullptr);
    // Two pieces of 3 and 5 bytes go out in one call and add 8 to bytesSent.
    char a[] = "abc", b[] = "defgh";
    iovec iov[2] = {{a, 3}, {b, 5}};
    EXPECT_EQ(c->writev(iov, 2), 8);
    EXPECT_EQ(c->bytesSent, 8u);
    char got[16] = {};
    // MSG_WAITALL waits for all 8 bytes even if they arrive in parts.
    ASSERT_EQ(::recv(client, got, 8, MSG_WAITALL), 8);
    EXPECT_STREQ(got, "abcdefgh");
    ::close(client);

    TempDir dir;
    // Each size, an empty file among them, gets its own connection from the shared listener. The
    // reader drains at the same time, so sendFile is not held up by a full socket, and the
    // shutdown ends the stream so drain returns.
    for (size_t size : {size_t{0}, size_t{100}, size_t{7300}, size_t{7301}, size_t{50000}}) {
        std::unique_ptr<TcpConnection> s = acceptOne(client);
        ASSERT_NE(s, nullptr);
        const std::string content = pattern(size, static_cast<unsigned>(size));
        // The ofstream is a temporary, so it is flushed and closed at the end of this statement,
        // before the file is opened for reading.
        std::ofstream(dir.file("f")) << content;
        int fd = ::open(dir.file("f").c_str(), O_RDONLY);
        std::string received;
        std::thread reader([&] { received = drain(client); });
        EXPECT_TRUE(s->sendFile(fd)) << size;
        ::shutdown(s->socket, SHUT_WR);
        reader.join();
        EXPECT_EQ(received, content) << size;
        ::close(fd);
        ::close(client);
    }

    // A pipe delivers in pieces: its short reads are not its end.
    std::unique_ptr<TcpConnection> s = acceptOne(client);
    ASSERT_NE(s, nullptr);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // The pipe gets three 5-byte pieces 30 ms apart, so sendFile sees short reads. Only the end of
    // file, after the producer closes the write end, may end the copy.
    std::thread producer([&] {
        for (int i = 0; i < 3; i++) {
            ::write(pipeFds[1], "piece", 5);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        ::close(pipeFds[1]);
    });
    std::string received;
    std::thread reader([&] { received = drain(client); });
    EXPECT_TRUE(s->sendFile(pipeFds[0]));
    ::shutdown(s->socket, SHUT_WR);
    producer.join();
    reader.join();
    EXPECT_EQ(received, "piecepiecepiece");
    ::close(pipeFds[0]);
    ::close(client);
    // -1 is no descriptor, so reading it fails and sendFile returns false.
    EXPECT_FALSE(s->sendFile(-1)) << "a read error";
}

TEST_F(TcpTest, ClientRecordsDispatchReadAndDescribeThePeer) {
    int client = -1;
    std::unique_ptr<TcpConnection> c = acceptOne(client);
    ASSERT_NE(c, nullptr);

    // Without a record nothing happens.
    char mem[32];
    // A null record is accepted by each entry point. recv, and sendv with nothing to send, report
    // 0. send, and sendv with vectors, report -1.
    EXPECT_EQ(UsbSrvClient::recv(nullptr, mem, 4, 100), 0);
    EXPECT_EQ(UsbSrvClient::send(nullptr, mem, 4, 100), -1);
    EXPECT_EQ(UsbSrvClient::sendv(nullptr, nullptr, 0), 0);
    EXPECT_EQ(UsbSrvClient::sendv(nullptr, nullptr, 1), -1);
    EXPECT_FALSE(UsbSrvClient::isTls(nullptr));
    EXPECT_EQ(UsbSrvClient::wantRead(nullptr), 0);
    EXPECT_EQ(UsbSrvClient::dispatch(nullptr, EPOLLIN), -3);
    char text[32];
    EXPECT_STREQ(UsbSrvClient::peerText(nullptr, text, sizeof text), "--");

    struct Seen {
        std::atomic<int> calls{0};
        std::atomic<uint32_t> events{0};
        std::atomic<bool> removed{false};
        std::atomic<int> recvResult{0}, closedResult{0};
        std::string data;
    } seen;
    // The callback given to setCallback captures nothing, so it reaches seen through this static
    // pointer; the atomics carry what the callback stores back to the test's checks.
    static Seen *current;
    current = &seen;
    ASSERT_TRUE(runInTask([&](FnTask &self) {
        // Registered in the task's epoll set with descriptor -1, so it uses the connection's
        // socket, with user value 17. A new record names itself as owner.
        UsbSrvClient *r = UsbSrvClient::create(self.epollFd, &self, c.get(), -1, 17);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->descriptor, c->socket);
        EXPECT_EQ(r->owner, r);
        EXPECT_EQ(r->userValue, 17);
        EXPECT_EQ(r->ownerTask, &self);
        // The callback asks for 16 bytes with a 1000 ms limit while only 10 have arrived, so recv
        // waits for the 6 sent 50 ms later and returns one 16-byte record. Returning -2 ends the
        // client.
        UsbSrvClient::setCallback(r, [](UsbSrvClient *rec, uint32_t events) {
            current->calls++;
            current->events = events;
            char buf[16];
            current->recvResult = UsbSrvClient::recv(rec, buf, 16, 1000);
            current->data.assign(buf, 16);
            return -2; // done with this client
        });
        // Before wantRead arms the registration, a 50 ms wait reports nothing; wantRead then sets
        // the mask to EPOLLIN and EPOLLHUP.
        EXPECT_EQ(self.epollWait(50), 0) << "unarmed: nothing reported";
        EXPECT_EQ(UsbSrvClient::wantRead(r), 0);
        EXPECT_EQ(r->eventMask, static_cast<uint32_t>(EPOLLIN | EPOLLHUP));
        ::send(client, "0123456789", 10, 0);
        std::thread late([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ::send(client, "abcdef", 6, 0);
        });
        // The late sender starts before this wait and is joined after it, so its 6 bytes come
        // while the callback is inside recv.
        int rc = self.epollWait(1000);
        late.join();
        // A failed callback (the record already took its descriptor out of the set).
        EXPECT_LT(rc, 0);
        // lastEvents keeps the events that were dispatched, here with EPOLLIN set.
        EXPECT_EQ(r->lastEvents & EPOLLIN, static_cast<uint32_t>(EPOLLIN));
        // The descriptor left the task's set: arming it again finds nothing.
        EXPECT_NE(UsbSrvClient::wantWrite(r), 0);
        // A voided record ignores its events.
        r->owner = nullptr;
        EXPECT_EQ(UsbSrvClient::dispatch(r, EPOLLIN), -3);
        r->owner = r;
        delete r; // its registration is gone already
    }));
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.recvResult, 16) << "10 and 6 bytes make one record";
    EXPECT_EQ(seen.data, "0123456789abcdef");

    // A record in a plain epoll set; the peer's text and address; a closed peer.
    int ep = ::epoll_create1(0);
    // A record in a plain epoll set has no task, so ownerTask stays null.
    UsbSrvClient *r = UsbSrvClient::create(ep, nullptr, c.get(), -1, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->ownerTask, nullptr);
    char expected[32];
    // The expected port is the client's own, read in network order from the connection's peer
    // address.
    std::snprintf(expected, sizeof expected, "127.000.000.001:%d",
                  ntohs(reinterpret_cast<sockaddr_in *>(c->peer.sockAddr())->sin_port));
    EXPECT_STREQ(UsbSrvClient::peerText(r, text, sizeof text), expected);
    // peerText writes each octet as three digits, then a colon and the port. The loopback address
    // alone takes 15 characters and the colon one more, so 16 bytes leave no room for the port and
    // the terminator, and the result is "--".
    EXPECT_STREQ(UsbSrvClient::peerText(r, text, 16), "--") << "needs more than 16 bytes";
    EXPECT_EQ(UsbSrvClient::send(r, "xy", 2, 100), 2);
    EXPECT_EQ(::recv(client, mem, 2, 0), 2);
    ::close(client);
    // The closed peer shows through the record as TcpPeerClosed, just as it does through the
    // connection.
    EXPECT_EQ(UsbSrvClient::recv(r, mem, 4, 1000), TcpPeerClosed);
    // destroy frees the record and clears the caller's pointer; the second call shows that a
    // cleared pointer is accepted.
    UsbSrvClient::destroy(&r);
    EXPECT_EQ(r, nullptr);
    UsbSrvClient::destroy(&r);
    ::close(ep);

    // A descriptor that is no socket can be registered too; a bad one cannot.
    int ep2 = ::epoll_create1(0);
    int pfd[2];
    ASSERT_EQ(::pipe(pfd), 0);
    // With no connection, the pipe's read end is registered directly. With neither a connection
    // nor a descriptor, create returns nullptr.
    UsbSrvClient *plain = UsbSrvClient::create(ep2, nullptr, nullptr, pfd[0], 3);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->descriptor, pfd[0]);
    EXPECT_EQ(UsbSrvClient::create(ep2, nullptr, nullptr, -1, 3), nullptr);
    UsbSrvClient::destroy(&plain);
    ::close(pfd[0]);
    ::close(pfd[1]);
    ::close(ep2);
}

TEST_F(TcpTest, ClientRecordKeepsAPartReadAcrossAConfigurationChange) {
    int client = -1;
    std::unique_ptr<TcpConnection> c = acceptOne(client);
    ASSERT_NE(c, nullptr);
    // task is published only after the record exists, so the peer thread sends nothing before the
    // task can read.
    std::atomic<Task *> task{nullptr};
    std::atomic<int> result{1};
    std::atomic<bool> peerDone{false};
    std::string data;
    std::thread peer([&] {
        // Done's destructor raises peerDone however the thread's lambda ends, including through a
        // failed ASSERT that returns early, so the task's last wait is released.
        struct Done {
            std::atomic<bool> &flag;
            ~Done() { flag = true; }
        } done{peerDone};
        ASSERT_TRUE(eventually([&] { return task.load() != nullptr; }));
        ::send(client, "0123456789", 10, 0);
        // The task took the first part and waits for the rest when the message comes.
        int queued = -1;
        // FIONREAD at 0 on the server socket shows the task has taken the first 10 bytes, so the
        // message comes while recv waits for the other 6.
        ASSERT_TRUE(eventually([&] { return ::ioctl(c->socket, FIONREAD, &queued) == 0 && queued == 0; }));
        // The 6 bytes go out only once the task's pipe is empty, that is once the message has been
        // taken, so the configuration change falls in the middle of the 16-byte read.
        task.load()->post(configChangedMsg);
        ASSERT_TRUE(eventually(
            [&] { return ::ioctl(task.load()->pipeRead, FIONREAD, &queued) == 0 && queued == 0; }));
        ::send(client, "abcdef", 6, 0);
    });
    ASSERT_TRUE(runInTask([&](FnTask &self) {
        c->owner = &self; // its waits take this task's messages
        UsbSrvClient *r = UsbSrvClient::create(self.epollFd, &self, c.get(), -1, 0);
        ASSERT_NE(r, nullptr);
        task = &self;
        char buf[16];
        // One recv of 16 bytes spans the message; it must return all 16 with the first 10 in
        // front.
        result = UsbSrvClient::recv(r, buf, 16, 5000);
        data.assign(buf, 16);
        UsbSrvClient::destroy(&r);
        // The peer thread still looks at this task's pipe.
        eventually([&] { return peerDone.load(); });
    }));
    peer.join();
    EXPECT_EQ(result, 16) << "the first 10 bytes must not be dropped";
    EXPECT_EQ(data, "0123456789abcdef");
    ::close(client);
}

TEST_F(TcpTest, PeerAddressGivesIpv4ForMappedClients) {
    // IPv6 is on before the first acceptOne, so the fixture's listener is IPv6 and takes IPv4
    // clients as well, which appear to it as mapped addresses.
    p_ipv6->set(1);
    struct Case {
        bool ipv6Client;
        int capacity;
        int expected;
        int family;
    } cases[] = {
        {false, 28, 16, AF_INET}, {false, 16, 16, AF_INET}, {false, 8, 0, 0},
        {true, 28, 28, AF_INET6}, {true, 16, 0, 0},
    };
    // 28 and 16 are the sizes of sockaddr_in6 and sockaddr_in on Linux. An IPv4 client comes back
    // as a 16-byte sockaddr_in whenever 16 or more bytes are offered, and gives 0 for 8. An IPv6
    // client needs all 28 and gives 0 for 16.
    for (const Case &k : cases) {
        int client = -1;
        std::unique_ptr<TcpConnection> c = acceptOne(client, k.ipv6Client);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(listener_->family, Connection::FamilyIpv6);
        int ep = ::epoll_create1(0);
        // Each case has its own epoll set and record, both released at the end of the iteration.
        UsbSrvClient *r = UsbSrvClient::create(ep, nullptr, c.get(), -1, 0);
        sockaddr_storage out{};
        EXPECT_EQ(UsbSrvClient::peerAddress(r, reinterpret_cast<sockaddr *>(&out), k.capacity), k.expected);
        if (k.expected > 0) {
            EXPECT_EQ(out.ss_family, k.family);
        }
        // The IPv4 cases check the address as well, which must be the plain loopback address and
        // not its mapped form.
        if (k.family == AF_INET) {
            auto *v4 = reinterpret_cast<sockaddr_in *>(&out);
            EXPECT_EQ(v4->sin_addr.s_addr, htonl(INADDR_LOOPBACK));
        }
        UsbSrvClient::destroy(&r);
        ::close(ep);
        ::close(client);
    }
}

TEST(Datagram, OneDatagramPerReadAndCutOnesRefused) {
    // Connections with no owner, no interface and index -1. rx binds port 0 so the kernel picks
    // its port, and tx then sends to that port.
    Connection rx(nullptr, nullptr, -1), tx(nullptr, nullptr, -1);
    ASSERT_TRUE(rx.open(AF_INET, SOCK_DGRAM, 0));
    ASSERT_TRUE(rx.bindUdp(0, false, false, true));
    ASSERT_TRUE(tx.open(AF_INET, SOCK_DGRAM, 0));
    ASSERT_TRUE(tx.bind(0, true, 0));
    tx.peer = InetAddress::fromText("127.0.0.1");
    tx.peer.setPort(rx.local.port());

    Buffer b;
    // With nothing sent, 3 ms give -1, and the buffer is left without memory.
    EXPECT_EQ(rx.recv(b, 3), -1) << "time-out";
    EXPECT_EQ(b.base, nullptr);

    struct Case {
        size_t size;
        int expected;
    } cases[] = {{1, 1}, {100, 100}, {3999, 3999}, {4000, -1}, {9000, -1}};
    // Each case sends one datagram of its size. Up to 3999 bytes come back whole in a 4000-byte
    // buffer, while 4000 and 9000 give -1 and the buffer is released, so a datagram that fills the
    // buffer is taken as cut.
    for (const Case &k : cases) {
        const std::string d = pattern(k.size, static_cast<unsigned>(k.size));
        ASSERT_EQ(tx.send(d.data(), static_cast<int>(d.size()), true), static_cast<int>(d.size()));
        int n = rx.recv(b, 100);
        EXPECT_EQ(n, k.expected) << k.size;
        if (n > 0) {
            EXPECT_EQ(std::string(b.cursor, static_cast<size_t>(n)), d);
            EXPECT_EQ(b.size, 4000);
            // recv records the datagram's source as the peer, which is the port tx is bound to.
            EXPECT_EQ(rx.peer.port(), tx.local.port()) << "the sender became the peer";
        } else {
            EXPECT_EQ(b.base, nullptr) << "released";
        }
    }

    // Borrowed storage is swapped for an owned buffer; the buffer is reused.
    char mine[16];
    // The 16-byte borrowed buffer is swapped for an owned one, and the next recv uses that same
    // block again instead of allocating.
    Buffer borrowed(mine, sizeof mine);
    tx.send("x", 1, false);
    EXPECT_EQ(rx.recv(borrowed, 100), 1);
    EXPECT_EQ(borrowed.owned, 1);
    char *block = borrowed.base;
    tx.send("yz", 2, false);
    EXPECT_EQ(rx.recv(borrowed, 100), 2);
    EXPECT_EQ(borrowed.base, block);

    // Sending to nowhere reports the error.
    Connection bad(nullptr, nullptr, -1);
    // bad was never opened, so there is no socket and send returns a negative error.
    EXPECT_LT(bad.send("x", 1, false), 0);
}

TEST(Multicast, JoinsOnTheInterfaceAndLeavesWithTheSocket) {
    FakeInterface lo;
    InterfaceHooksGuard hooks(&lo);
    // Reads /proc/net/igmp. A line with a colon that does not start with a tab names a device,
    // taken as the two characters after its first tab; the tab-led lines under it list that
    // device's groups. The group is matched in the hex form the file uses.
    auto igmpHasGroup = [] {
        std::ifstream in("/proc/net/igmp");
        std::string line, device;
        while (std::getline(in, line)) {
            if (line.find(':') != std::string::npos && line[0] != '\t')
                device = line.substr(line.find('\t') + 1, 2);
            if (device == "lo" && line.find("030201EF") != std::string::npos) return true;
        }
        return false;
    };

    Connection none(nullptr, nullptr, -1);
    ASSERT_TRUE(none.open(AF_INET, SOCK_DGRAM, 0));
    // Without an interface to join on, the join fails.
    EXPECT_FALSE(none.joinMulticast(0, InetAddress::fromText("239.1.2.3"), false)) << "no interface";

    {
        lo.addressFailures = 2; // the address comes with the third query
        Connection m(nullptr, asInterface(lo), -1);
        ASSERT_TRUE(m.open(AF_INET, SOCK_DGRAM, 0));
        // joinMulticast keeps asking the interface for its address until it gets one, here at the
        // third query.
        ASSERT_TRUE(m.joinMulticast(0, InetAddress::fromText("239.1.2.3"), false));
        EXPECT_EQ(lo.addressQueries, 3);
        // After the join, the local address is the group itself.
        EXPECT_STREQ(m.local.toText(), "239.1.2.3");
        EXPECT_TRUE(igmpHasGroup());
        EXPECT_TRUE(m.setMulticastLoopOff());
        // Both options are read as single bytes, with len 1 for each.
        unsigned char loop = 1, ttl = 0;
        socklen_t len = 1;
        ::getsockopt(m.socket, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, &len);
        ::getsockopt(m.socket, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &len);
        // loop is 0 after setMulticastLoopOff, and the TTL the socket holds is 1.
        EXPECT_EQ(loop, 0);
        EXPECT_EQ(ttl, 1);
    }
    EXPECT_FALSE(igmpHasGroup()) << "the membership ends with the socket";

    // Broadcast: bound to the any-address, no membership.
    Connection bc(nullptr, asInterface(lo), -1);
    ASSERT_TRUE(bc.open(AF_INET, SOCK_DGRAM, 0));
    // These bindUdp arguments bind the any-address and set SO_DONTROUTE, with no group joined.
    ASSERT_TRUE(bc.bindUdp(0, true, true, false));
    EXPECT_STREQ(bc.local.toText(), "0.0.0.0");
    int dontRoute = 0;
    socklen_t len = sizeof dontRoute;
    ::getsockopt(bc.socket, SOL_SOCKET, SO_DONTROUTE, &dontRoute, &len);
    EXPECT_EQ(dontRoute, 1);
}

// An interface still without an address is asked 21 times, about 10 s in all.
TEST(Multicast, GivesUpWhenTheInterfaceNeverGetsAnAddress) {
    InterfaceHooksGuard hooks;
    FakeInterface silent;
    silent.ipv4 = "0.0.0.0";
    Connection never(nullptr, asInterface(silent), -1);
    ASSERT_TRUE(never.open(AF_INET, SOCK_DGRAM, 0));
    EXPECT_FALSE(never.joinMulticast(0, InetAddress::fromText("239.1.2.4"), false));
    EXPECT_EQ(silent.addressQueries, 21);
}

TEST(Multicast, Ipv6GroupOnTheInterface) {
    FakeInterface lo;
    InterfaceHooksGuard hooks(&lo);
    Connection m(nullptr, asInterface(lo), -1);
    ASSERT_TRUE(m.open(AF_INET6, SOCK_DGRAM, 0));
    if (m.family != Connection::FamilyIpv6) GTEST_SKIP() << "no IPv6 here";
    ASSERT_TRUE(m.joinMulticast(0, InetAddress::fromText("ff02::1:3"), false));
    std::ifstream in("/proc/net/igmp6");
    std::stringstream all;
    all << in.rdbuf();
    // /proc/net/igmp6 lists each group as 32 hex digits without colons, and the expected text is
    // the group in that form.
    EXPECT_NE(all.str().find("ff020000000000000000000000010003"), std::string::npos);
    EXPECT_TRUE(m.setMulticastLoopOff());
}

TEST(PacketSocket, SendsAndReceivesFramesOnTheInterface) {
    FakeInterface lo;
    InterfaceHooksGuard hooks(&lo);
    Connection tx(nullptr, asInterface(lo), -1), rx(nullptr, asInterface(lo), -1);
    // ifIndex is the kernel index of the interface the fake names, and 0 for a connection without
    // an interface.
    EXPECT_EQ(tx.ifIndex(), static_cast<int>(if_nametoindex("lo")));
    Connection noIface(nullptr, nullptr, -1);
    EXPECT_EQ(noIface.ifIndex(), 0);
    if (!tx.open(AF_PACKET, SOCK_DGRAM, htons(0x0800))) GTEST_SKIP() << "packet sockets need CAP_NET_RAW";
    ASSERT_TRUE(rx.open(AF_PACKET, SOCK_DGRAM, htons(0x0800)));
    const uint8_t mac[6] = {0, 0, 0, 0, 0, 0};
    // Both ends bind to lo by its index.
    ASSERT_TRUE(tx.bindPacket(tx.ifIndex(), mac));
    ASSERT_TRUE(rx.bindPacket(rx.ifIndex(), mac));

    // An IPv4 header the stack drops (bad checksum), carrying a marker.
    std::string frame(20, '\0');
    frame[0] = 0x45;
    frame[2] = 0;
    frame[3] = 40;
    frame[8] = 1;
    frame[9] = static_cast<char>(253); // experimental protocol
    // The marker after the header lets the receiver pick this frame out of anything else that
    // passes over lo.
    frame += "qmr-packet-marker-01";
    ASSERT_EQ(tx.sendPacket(frame.data(), static_cast<int>(frame.size()), false),
              static_cast<int>(frame.size()));
    Buffer b;
    bool found = false;
    // At most 200 frames are read, stopping at the marker or at the first read that gets nothing
    // within 100 ms.
    for (int i = 0; i < 200 && !found; i++) {
        int n = rx.recvPacket(b, 100);
        if (n <= 0) break;
        found =
            std::string(b.cursor, static_cast<size_t>(n)).find("qmr-packet-marker-01") != std::string::npos;
    }
    EXPECT_TRUE(found);
    Connection closed(nullptr, nullptr, -1);
    // A connection without a socket reports -4 from sendPacket.
    EXPECT_EQ(closed.sendPacket("x", 1, true), -4);
}

// TLS: sessions from a certificate made for the tests, through the session seam.
namespace {

// These live for the whole TlsTest suite: certDir holds the generated key and certificate, and
// emptyDir stays empty.
TempDir *certDir = nullptr;
TempDir *emptyDir = nullptr;

// Installed as the session maker in SetUp, so new sessions are made with default settings from
// certDir.
SSL *testSession(bool server) {
    return tlsNewSessionWith(server, TlsSettings{}, certDir->path());
}
// Swapped in to show that, with a directory holding no certificate, accept(true) takes no client.
SSL *noCertificate(bool server) {
    return tlsNewSessionWith(server, TlsSettings{}, emptyDir->path());
}

// A plain OpenSSL client on a blocking socket: handshake, send, read the answer.
struct RawTlsClient {
    // The context keeps OpenSSL's default of no peer verification, so the handshake accepts the
    // self-signed test certificate.
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL *ssl = nullptr;
    int fd = -1;
    // connectTo gives a blocking socket, so SSL_connect runs the whole handshake in this call; 1
    // means it completed.
    bool handshake(uint16_t port) {
        fd = connectTo(port);
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        return SSL_connect(ssl) == 1;
    }
    // A descriptor given through SSL_set_fd is not closed by SSL_free, so fd is closed here after
    // the session and the context are freed.
    ~RawTlsClient() {
        if (ssl) SSL_free(ssl);
        SSL_CTX_free(ctx);
        if (fd >= 0) ::close(fd);
    }
};

class TlsTest : public TcpTest {
protected:
    // The key pair is made once for the suite, 2048 bits with subject name TestDevice. Its outcome
    // is checked in each SetUp, so a failure shows in every test.
    static void SetUpTestSuite() {
        std::signal(SIGPIPE, SIG_IGN); // as the daemon does: a gone peer is an error result
        certDir = new TempDir;
        emptyDir = new TempDir;
        generated = makeTestKeyPair("TestDevice", 2048, certDir->file("cert_pkey.pem"),
                                    certDir->file("cert_srv.pem"));
    }
    static void TearDownTestSuite() {
        // The maker is cleared before the directories it reads from are deleted.
        setTlsSessionMaker(nullptr);
        delete certDir;
        delete emptyDir;
    }
    void SetUp() override {
        TcpTest::SetUp();
        ASSERT_TRUE(generated);
        setTlsSessionMaker(&testSession);
        // Each test gets a fresh listener on a new free port, made after the maker is installed.
        listener_.reset(TcpConnection::listen(nullptr, freePort(), asInterface(lo), 0));
        ASSERT_NE(listener_, nullptr);
    }
    static inline bool generated = false;
};

} // namespace

// The listener only accepts: a client that never starts its handshake holds up nobody,
// and each connection's task runs its own handshake.
TEST_F(TlsTest, HandshakesRunOnTheConnectionsOwnTask) {
    const uint16_t port = listener_->local.port();
    int silent = connectTo(port);
    ASSERT_GE(silent, 0);
    // accept(true) returns at once for a client that has sent nothing, with the handshake left
    // pending on the connection.
    std::unique_ptr<TcpConnection> idle(listener_->accept(true));
    ASSERT_NE(idle, nullptr) << "accepted at once, without a handshake";
    EXPECT_TRUE(idle->handshakePending());
    EXPECT_TRUE(UsbSrvClient::isTls(nullptr) == false);

    std::string answer;
    // The client thread's last SSL_read waits for the server's close notification, so the thread
    // ends only after the task deletes active.
    std::thread clientThread([&] {
        RawTlsClient client;
        if (!client.handshake(port)) return;
        SSL_write(client.ssl, "ping", 4);
        char buf[16] = {};
        int n = SSL_read(client.ssl, buf, sizeof buf);
        if (n > 0) answer.assign(buf, static_cast<size_t>(n));
        // Wait for the server's close notification.
        SSL_read(client.ssl, buf, sizeof buf);
    });
    // This accept also returns without a handshake; finishAccept then runs it inside the task that
    // owns the connection.
    TcpConnection *active = listener_->accept(true);
    ASSERT_NE(active, nullptr);
    ASSERT_TRUE(runInTask([&](FnTask &self) {
        active->owner = &self;
        EXPECT_TRUE(active->finishAccept());
        EXPECT_FALSE(active->handshakePending());
        // The socket stays non-blocking once the handshake is done.
        EXPECT_FALSE(isFdBlocking(active->socket));
        Buffer b;
        EXPECT_EQ(active->readBuffer(b, 500), 4);
        EXPECT_EQ(std::string(b.cursor, 4), "ping");
        EXPECT_EQ(active->writeAll("pong", 4, 500, false), 4);
        char desc[256];
        EXPECT_TRUE(active->cipherDescription(desc, sizeof desc));
        EXPECT_FALSE(active->cipherDescription(desc, 8)) << "too small for the description";
        char subject[128] = "x";
        // subject starts as "x", so an empty result shows that peerSubject wrote an empty string.
        EXPECT_STREQ(active->peerSubject(subject, sizeof subject), "") << "the client sent no certificate";
        delete active;
    }));
    clientThread.join();
    EXPECT_EQ(answer, "pong");
    idle.reset(); // dropped without any wait
    ::close(silent);
}

TEST_F(TlsTest, AClientThatIsNoTlsClientIsRefused) {
    int client = connectTo(listener_->local.port());
    ASSERT_GE(client, 0);
    std::unique_ptr<TcpConnection> c(listener_->accept(true));
    ASSERT_NE(c, nullptr);
    const char request[] = "GET / HTTP/1.0\r\n\r\n";
    ::send(client, request, sizeof request - 1, 0);
    Buffer b;
    // The first read runs the pending handshake, which fails on the HTTP bytes. The session is
    // then dropped and the connection marked with ErrorHard.
    EXPECT_EQ(c->readBuffer(b, 500), TcpHardError) << "the handshake runs first and fails";
    EXPECT_EQ(c->tls, nullptr);
    EXPECT_EQ(c->error, Connection::ErrorHard);
    EXPECT_EQ(c->writeAll("plain", 5, 100, false), TcpHardError) << "never plain bytes instead";
    // drain sees no bytes before the end of the stream, so neither the failed handshake nor the
    // refused write sent anything to the client.
    EXPECT_EQ(drain(client), "") << "the client got nothing but the end of the stream";
    ::close(client);

    // Without any certificate no TLS client is taken.
    setTlsSessionMaker(&noCertificate);
    // With the empty directory no session can be made, so accept(true) returns nullptr for this
    // client.
    client = connectTo(listener_->local.port());
    EXPECT_EQ(listener_->accept(true), nullptr);
    ::close(client);
}

TEST_F(TlsTest, ClientSessionsCarryLargeTransfersBothWays) {
    const std::string up = pattern(300000, 11), down = pattern(500000, 12);
    std::string gotUp;
    int client = -1;
    TcpConnection *server = nullptr;
    // The server thread accepts with TLS, runs the handshake in its first readBuffer and reads all
    // 300000 bytes. It then sends 500000 bytes with no time-out while the test thread reads them.
    std::thread serverThread([&] {
        server = listener_->accept(true);
        if (server == nullptr) return;
        Buffer b;
        while (gotUp.size() < up.size()) {
            int n = server->readBuffer(b, 1000);
            if (n <= 0) return;
            gotUp.append(b.cursor, static_cast<size_t>(n));
        }
        server->writeAll(down.data(), static_cast<int>(down.size()), 0, false);
    });
    (void)client;
    TcpConnection c(nullptr, asInterface(lo), -1);
    ASSERT_TRUE(c.open(AF_INET, SOCK_STREAM, 0));
    c.peer = InetAddress::fromText("127.0.0.1");
    c.peer.setPort(listener_->local.port());
    // connect with true runs the TLS handshake as well. It succeeds against the self-signed server
    // and leaves lastTlsResult at 1.
    ASSERT_TRUE(c.connect(500, true));
    ASSERT_NE(c.tls, nullptr);
    EXPECT_EQ(c.lastTlsResult, 1);
    char subject[128];
    // peerSubject gives the subject of the server's certificate, which carries the name the key
    // pair was made with.
    EXPECT_NE(std::string(c.peerSubject(subject, sizeof subject)).find("CN=TestDevice"), std::string::npos);
    EXPECT_EQ(c.writeAll(up.data(), static_cast<int>(up.size()), 500, false), static_cast<int>(up.size()));
    std::string gotDown;
    Buffer b;
    while (gotDown.size() < down.size()) {
        int n = c.readBuffer(b, 1000);
        ASSERT_GT(n, 0);
        gotDown.append(b.cursor, static_cast<size_t>(n));
    }
    serverThread.join();
    EXPECT_EQ(gotUp, up);
    EXPECT_EQ(gotDown, down);
    // Both counters count application bytes, not the TLS records that carried them.
    EXPECT_EQ(c.bytesSent, up.size());
    EXPECT_EQ(c.bytesReceived, down.size());
    iovec iov[2] = {{const_cast<char *>("ab"), 2}, {const_cast<char *>("cde"), 3}};
    // The server no longer reads, but the 5 bytes fit in the socket and writev reports all of
    // them.
    EXPECT_EQ(c.writev(iov, 2), 5);
    delete server; // sends its close notification
    // The server's close notification makes the next read report TcpPeerClosed rather than an
    // error.
    EXPECT_EQ(c.readBuffer(b, 500), TcpPeerClosed);
}

TEST_F(TlsTest, VerificationRefusesTheSelfSignedServer) {
    std::thread serverThread([&] {
        // The server's handshake result is not checked; the thread only lets the client's
        // handshake reach the certificate check.
        std::unique_ptr<TcpConnection> s(listener_->accept(true));
        if (s) s->finishAccept();
    });
    TcpConnection c(nullptr, asInterface(lo), -1);
    ASSERT_TRUE(c.open(AF_INET, SOCK_STREAM, 0));
    c.peer = InetAddress::fromText("127.0.0.1");
    c.peer.setPort(listener_->local.port());
    // connect with false makes only the TCP connection; tlsConnect(true) then runs the handshake
    // with verification.
    ASSERT_TRUE(c.connect(500, false));
    EXPECT_EQ(c.tlsConnect(true), nullptr);
    // lastTlsResult holds the certificate verification error, here a self-signed certificate at
    // depth zero, and no session is kept.
    EXPECT_EQ(c.lastTlsResult, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
    EXPECT_EQ(c.tls, nullptr);
    serverThread.join();

    // A server that answers with garbage ends the handshake at once.
    Connection rawServer(nullptr, nullptr, -1);
    ASSERT_TRUE(rawServer.open(AF_INET, SOCK_STREAM, 0));
    ASSERT_TRUE(rawServer.bind(0, true, 0));
    ASSERT_TRUE(rawServer.startListening(2));
    std::thread garbage([&] {
        // The raw server answers the client's hello with 300 bytes of pattern and keeps the socket
        // open for 200 ms, so the failure comes from the bytes and not from a close.
        int fd = ::accept(rawServer.socket, nullptr, nullptr);
        const std::string junk = pattern(300, 5);
        ::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::close(fd);
    });
    TcpConnection g(nullptr, nullptr, -1);
    ASSERT_TRUE(g.open(AF_INET, SOCK_STREAM, 0));
    g.peer = InetAddress::fromText("127.0.0.1");
    g.peer.setPort(rawServer.local.port());
    EXPECT_FALSE(g.connect(500, true));
    garbage.join();
}

// Neither side waits for ever for a silent peer: both handshakes end at their limit.
TEST_F(TlsTest, SilentPeersAreGivenUpAtTheHandshakeLimit) {
    // This client connects and stays silent, so the server's handshake has nothing to work on.
    int silentClient = connectTo(listener_->local.port());
    std::unique_ptr<TcpConnection> s(listener_->accept(true));
    ASSERT_NE(s, nullptr);
    Connection rawServer(nullptr, nullptr, -1);
    ASSERT_TRUE(rawServer.open(AF_INET, SOCK_STREAM, 0));
    ASSERT_TRUE(rawServer.bind(0, true, 0));
    // rawServer listens but never accepts. The kernel still completes the TCP connect from its
    // backlog, so the client's hello goes unanswered.
    ASSERT_TRUE(rawServer.startListening(2));

    std::atomic<int> serverSide{-1};
    // finishAccept on the silent client runs in its own thread, next to the client handshake
    // below, so both limits run out at the same time.
    std::thread serverThread([&] { serverSide = s->finishAccept() ? 1 : 0; });
    TcpConnection c(nullptr, nullptr, -1);
    ASSERT_TRUE(c.open(AF_INET, SOCK_STREAM, 0));
    c.peer = InetAddress::fromText("127.0.0.1");
    c.peer.setPort(rawServer.local.port());
    EXPECT_FALSE(c.connect(500, true)) << "the server took the connection but never answered";
    EXPECT_EQ(c.tls, nullptr);
    serverThread.join();
    EXPECT_EQ(serverSide, 0);
    // After the failed handshake the accepted connection has closed its socket.
    EXPECT_EQ(s->socket, -1);
    ::close(silentClient);
}

// A peer that stops half-way through a record has made no progress: the read ends at
// the caller's time (at once without a wait), and the record read on later is whole.
TEST_F(TlsTest, AStalledRecordEndsAReadAtItsTime) {
    RawTlsClient client;
    // The client's handshake runs in a thread because it blocks until finishAccept on the server
    // side answers it.
    std::thread handshake([&] { client.handshake(listener_->local.port()); });
    std::unique_ptr<TcpConnection> s(listener_->accept(true));
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->finishAccept());
    handshake.join();
    // The client's record goes to memory first, so that it can be sent in two parts.
    BIO *memory = BIO_new(BIO_s_mem());
    // SSL_set0_wbio passes the memory BIO to the session, which frees it with the client. The
    // handshake is over, so only the application record is written there.
    SSL_set0_wbio(client.ssl, memory);
    ASSERT_EQ(SSL_write(client.ssl, "hello", 5), 5);
    char *bytes = nullptr;
    const long length = BIO_get_mem_data(memory, &bytes);
    // More than 3 bytes lets the record be split after its third byte.
    ASSERT_GT(length, 3);
    const std::string record(bytes, static_cast<size_t>(length));

    std::atomic<bool> stalledReadsDone{false};
    // The rest of the record is sent once the two stalled reads are done, or after at most 300
    // sleeps of 10 ms.
    std::thread peer([&] {
        ::send(client.fd, record.data(), 3, MSG_NOSIGNAL);
        // The rest comes when the stalled reads are over, or late in any case.
        for (int i = 0; i < 300 && !stalledReadsDone; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::send(client.fd, record.data() + 3, record.size() - 3, MSG_NOSIGNAL);
    });
    // Waits until the first 3 bytes are readable, so the reads below see part of a record rather
    // than nothing.
    ASSERT_TRUE(eventually([&] { return s->wait4read(0, nullptr, true); }));
    char got[16] = {};
    // The part already read must be kept across both reads, since the 500 ms read later returns
    // all 5 bytes once the rest arrives.
    const int noWait = s->read(got, sizeof got, 0);
    const int withinTime = s->read(got, sizeof got, 20);
    stalledReadsDone = true;
    EXPECT_EQ(noWait, 0) << "part of a record is nothing read yet";
    EXPECT_EQ(withinTime, TcpReadTimedOut);
    EXPECT_EQ(s->read(got, sizeof got, 500), 5);
    EXPECT_EQ(std::string(got, 5), "hello");
    peer.join();
}

TEST_F(ListenSlotTest, AListenerWhoseSettingsStayIsKeptWithTheClientsQueuedOnIt) {
    const uint16_t port = freePort();
    ListenSlot slot;
    // The first update makes the listener and reports that change with true.
    ASSERT_TRUE(slot.update(nullptr, spec(port), false, take, retire));
    ASSERT_NE(slot.get(), nullptr);
    TcpConnection *first = slot.get();
    const int socket = slot.socket();
    queueClients(port, 3);

    // A change elsewhere in the configuration: the same description again.
    EXPECT_FALSE(slot.update(nullptr, spec(port), false, take, retire));
    // The identical description is no change: update returns false, retires nothing, hands nothing
    // over, and keeps the same object and socket with the 3 clients queued on it.
    EXPECT_EQ(slot.get(), first);
    EXPECT_EQ(slot.socket(), socket);
    EXPECT_EQ(retired, 0);
    EXPECT_TRUE(taken.empty());
    for (int fd : clients) {
        // acceptPending takes the clients queued on the kept socket, one for each call.
        std::unique_ptr<TcpConnection> c(slot.get()->acceptPending(false));
        ASSERT_NE(c, nullptr);
        EXPECT_TRUE(carries(fd, *c));
    }
}

// Whatever makes the listener anew, the clients the kernel had queued on the old socket
// are handed over, none is reset, and the new listener takes new clients.
TEST_F(ListenSlotTest, AListenerMadeAgainHandsOverTheClientsQueuedOnTheOldOne) {
    struct Case {
        const char *what;
        int newPort; // 0: the same port
        int maxseg;
        bool none;
    } cases[] = {
        {"the segment size, on the same port", 0, 1200, false},
        {"another port", 1, 0, false},
        {"no listener any more", 0, 0, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // Each case starts from segment size 0 on a fresh port. The counters are reset after the
        // clients are queued, so only the change itself is counted.
        p_tcp_maxseg->set(0);
        const uint16_t port = freePort();
        ListenSlot slot;
        ASSERT_TRUE(slot.update(nullptr, spec(port), false, take, retire));
        queueClients(port, 3);
        taken.clear();
        retired = 0;

        p_tcp_maxseg->set(k.maxseg);
        const uint16_t next = k.newPort ? freePort() : port;
        // A default ListenSpec describes no listener at all.
        const ListenSpec wanted = k.none ? ListenSpec() : spec(next);
        // Each of these changes gives a new listener or none. The old one is retired exactly once,
        // and each of the 3 queued clients is handed to take in the order it connected.
        EXPECT_TRUE(slot.update(nullptr, wanted, false, take, retire));
        EXPECT_EQ(retired, 1);
        ASSERT_EQ(taken.size(), clients.size());
        for (size_t i = 0; i < clients.size(); i++)
            EXPECT_TRUE(carries(clients[i], *taken[i])) << i;
        if (k.none) {
            EXPECT_EQ(slot.get(), nullptr);
        } else {
            ASSERT_NE(slot.get(), nullptr);
            if (k.maxseg > 0) {
                // The new segment size shows on the new listener's socket.
                EXPECT_EQ(slot.get()->get_maxseg(), k.maxseg);
            }
            expectServes(slot.get(), next);
        }
        // The clients and the handed-over connections are released before the next case makes its
        // slot.
        closeClients();
    }
}

// A listening socket of another program on the port; its descriptor.
static int holdPort(uint16_t port) {
    // SO_REUSEADDR lets this socket bind while connections of the freed port still linger. It
    // binds the any-address and listens with backlog 1, so the slot's own listen on the port
    // fails. On failure the socket is closed and -1 returned.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The socket's inode number: unlike the connection's address or its descriptor, which
// the allocator and the kernel hand out again at once, a new socket never has the number
// of the one just closed.
static ino_t socketInode(const TcpConnection *c) {
    // 0 stands for no connection or a failed fstat, which is why the test asserts that the first
    // number is not 0 before comparing.
    struct stat st{};
    return c != nullptr && ::fstat(c->socket, &st) == 0 ? st.st_ino : 0;
}

TEST_F(ListenSlotTest, ForceMakesAnUnchangedListenerAgainAndAFailedOneIsTriedAgain) {
    const uint16_t port = freePort();
    ListenSlot slot;
    ASSERT_TRUE(slot.update(nullptr, spec(port), false, take, retire));
    const ino_t first = socketInode(slot.get());
    ASSERT_NE(first, 0u);
    queueClients(port, 1);
    // The sixth argument forces a new listener although the description is unchanged. The new
    // socket has a different inode, and the one queued client is handed over.
    EXPECT_TRUE(slot.update(nullptr, spec(port), false, take, retire, true));
    ASSERT_NE(slot.get(), nullptr);
    EXPECT_NE(socketInode(slot.get()), first);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_TRUE(carries(clients[0], *taken[0]));

    // Another socket holds the port: no listener, and the same description is tried
    // again at the next update, which succeeds once the port is free.
    slot.close();
    int holder = holdPort(port);
    ASSERT_GE(holder, 0);
    // The result of the failed update is not checked; what matters is that the slot has no
    // listener.
    slot.update(nullptr, spec(port), false, take, retire);
    EXPECT_EQ(slot.get(), nullptr);
    ::close(holder);
    // The description is the same as in the failed update, yet this update reports a change and
    // makes the listener, since the failed make did not count as done.
    EXPECT_TRUE(slot.update(nullptr, spec(port), false, take, retire));
    EXPECT_NE(slot.get(), nullptr);
}

// Two listeners of one server trade ports in one update, in either order of the slots:
// the server's pass over its slots (each updated, then each missing one made again)
// leaves both listening on their new ports, takes every client queued on the old ones,
// and tells nothing, since nothing stayed unmade.
TEST_F(ListenSlotTest, TwoSlotsTradingPortsInOneUpdateBothGetTheirListener) {
    struct Case {
        const char *what;
        int first, second; // the new ports of the two slots: 0 and 1 theirs, 2 a new one
    } cases[] = {
        {"the two ports swapped", 1, 0},
        {"the first onto the second's, the second onto a new one", 1, 2},
        {"the second onto the first's, the first onto a new one", 2, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // freePort can give the same number twice, so each later port is drawn again until it
        // differs from the ones before it.
        uint16_t ports[3] = {freePort(), 0, 0};
        do
            ports[1] = freePort();
        while (ports[1] == ports[0]);
        do
            ports[2] = freePort();
        while (ports[2] == ports[0] || ports[2] == ports[1]);
        ListenSlot slots[2];
        // Each slot starts on its own port with 2 clients queued, 4 in all.
        for (int i = 0; i < 2; i++) {
            ASSERT_TRUE(slots[i].update(nullptr, spec(ports[i]), false, take, retire));
            queueClients(ports[i], 2);
        }
        taken.clear();

        // to[i] indexes ports. In the swap case slot 0 moves to ports[1] while slot 1 still
        // listens there; that make can fail, and then the retry pass after both updates gives slot
        // 0 its listener.
        const int to[2] = {k.first, k.second};
        for (int i = 0; i < 2; i++)
            slots[i].update(nullptr, spec(ports[to[i]]), false, take, retire);
        // retry makes any listener that is still missing after both updates.
        for (ListenSlot &slot : slots)
            slot.retry(nullptr);

        ASSERT_EQ(taken.size(), clients.size());
        for (size_t i = 0; i < clients.size(); i++)
            EXPECT_TRUE(carries(clients[i], *taken[i])) << i;
        for (int i = 0; i < 2; i++) {
            SCOPED_TRACE(i);
            ASSERT_NE(slots[i].get(), nullptr);
            EXPECT_FALSE(slots[i].missing());
            EXPECT_EQ(slots[i].report("test server"), ListenSlot::Told::Nothing);
            expectServes(slots[i].get(), ports[to[i]]);
        }
        closeClients();
    }
}

// A port that another program holds: the old listener, no longer wanted, closes; the
// failure is told once, however often it is tried again; the listener is made by the
// first try after the holder has gone, and that is told once. A failure on another port
// is told anew; a listener no longer wanted ends it without a word.
TEST_F(ListenSlotTest, APortHeldByAnotherProgramIsToldOnceAndTriedAgainUntilMade) {
    const uint16_t first = freePort();
    uint16_t held = freePort();
    // held must differ from first, so that the holder can take a port the slot does not listen on
    // yet.
    while (held == first)
        held = freePort();
    ListenSlot slot;
    ASSERT_TRUE(slot.update(nullptr, spec(first), false, take, retire));
    EXPECT_EQ(slot.report("test server"), ListenSlot::Told::Nothing);
    int holder = holdPort(held);
    ASSERT_GE(holder, 0);

    // Moving to the held port is a change: the old listener is retired, and the slot stays without
    // one.
    EXPECT_TRUE(slot.update(nullptr, spec(held), false, take, retire));
    EXPECT_EQ(retired, 1);
    EXPECT_TRUE(slot.missing());
    // The failure is told on the first report only. Neither the failed retry nor an update with
    // the same description tells it again.
    EXPECT_EQ(slot.report("test server"), ListenSlot::Told::CannotListen);
    EXPECT_EQ(slot.report("test server"), ListenSlot::Told::Nothing);
    EXPECT_FALSE(slot.retry(nullptr));
    slot.update(nullptr, spec(held), false, take, retire);
    EXPECT_TRUE(slot.missing());
    EXPECT_EQ(slot.report("test server"), ListenSlot::Told::Nothing);

    ::close(holder);
    // With the holder gone, retry makes the listener and returns true, and the next report says
    // Listening.
    EXPECT_TRUE(slot.retry(nullptr));
    ASSERT_NE(slot.get(), nullptr);
    EXPECT_EQ(slot.report("test server"), ListenSlot::Told::Listening);
    EXPECT_EQ(slot.report("test server"), ListenSlot::Told::Nothing);
    EXPECT_FALSE(slot.retry(nullptr)) << "nothing to make";

    // Another port held: told anew; then not wanted any more: nothing to tell.
    uint16_t other = freePort();
    while (other == held)
        other = freePort();
    holder = holdPort(other);
    ASSERT_GE(holder, 0);
    // A different held port is a new failure, so it is told again.
    slot.update(nullptr, spec(other), false, take, retire);
    EXPECT_EQ(slot.report("test server"), ListenSlot::Told::CannotListen);
    // Giving up the listener clears the missing state, so there is nothing left to tell.
    slot.update(nullptr, ListenSpec(), false, take, retire);
    EXPECT_FALSE(slot.missing());
    EXPECT_EQ(slot.report("test server"), ListenSlot::Told::Nothing);
    ::close(holder);

    // The server's clock of tries: due an interval after a pass that left one missing.
    ListenRetry tries;
    // msLeft is -1 while no try is scheduled.
    const auto now = ListenRetry::Clock::now();
    EXPECT_EQ(tries.msLeft(now), -1);
    // after(true, ...) schedules the next try one Interval later, 2000 ms. It is due from that
    // moment on, not 1 ms before, and msLeft is 0 once that moment has passed.
    tries.after(true, now);
    EXPECT_EQ(tries.msLeft(now), 2000);
    EXPECT_FALSE(tries.due(now + std::chrono::milliseconds(1999)));
    EXPECT_TRUE(tries.due(now + ListenRetry::Interval));
    EXPECT_EQ(tries.msLeft(now + std::chrono::seconds(5)), 0);
    // after(false, ...) clears the schedule: nothing is due however late, and msLeft is back to
    // -1.
    tries.after(false, now);
    EXPECT_FALSE(tries.due(now + std::chrono::seconds(5)));
    EXPECT_EQ(tries.msLeft(now), -1);
}

// What the description is made from: every setting the socket is made from shows in it.
TEST_F(ListenSlotTest, TheDescriptionFollowsWhatTheSocketIsMadeFrom) {
    // listenSpec reads the parameters when it is called, so base keeps the values of its own time
    // while each later spec(8080) picks up the changed ones.
    const ListenSpec base = spec(8080);
    ASSERT_TRUE(base.wanted());
    EXPECT_TRUE(base.sameAs(spec(8080)));
    EXPECT_GT(base.deviceIndex, 0u) << "lo has an index";
    EXPECT_FALSE(base.sameAs(spec(8081)));
    p_tcp_maxseg->set(1000);
    EXPECT_FALSE(base.sameAs(spec(8080)));
    p_tcp_maxseg->set(0);
    p_ipv6->set(1);
    EXPECT_FALSE(base.sameAs(spec(8080)));
    p_ipv6->set(0);
    // An interface name the system does not know gives device index 0 and a description unlike the
    // one for lo.
    FakeInterface other;
    other.name = "qmr-none0";
    const ListenSpec absent = TcpConnection::listenSpec(8080, asInterface(other), 0);
    EXPECT_FALSE(base.sameAs(absent));
    EXPECT_EQ(absent.deviceIndex, 0u);
    // Port 0 describes no listener. Neither does IP VLAN index 2 while its ipvlan_on_ is off,
    // which the IP VLAN test sets back before it ends.
    EXPECT_FALSE(TcpConnection::listenSpec(0, asInterface(lo), 0).wanted());
    EXPECT_FALSE(TcpConnection::listenSpec(8080, asInterface(lo), 2).wanted()) << "IP VLAN 2 is off";
}
