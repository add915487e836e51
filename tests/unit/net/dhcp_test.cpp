// The DHCP/BOOTP client without a network: the broadcast frame and its checksums, the
// bounded option walk, and the states driven through a network stand-in that records
// what the client sends and answers with replies made from the last request.
#include "net/dhcp_client.h"
#include "net/dhcp_network.h"
#include "net/dhcp_packet.h"
#include "net/netif.h"

#include "../core/param_guard.h"
#include "core/ptable.h"
#include "fake_kernel.h"
#include "param_catalogue.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace nettest;
using Bytes = std::vector<uint8_t>;

namespace {

// Returns the address in network byte order, the order a message carries it, so the result can be
// copied straight into a reply or compared with kernel.ipv4 entries.
uint32_t v4(const char *text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// Reads a big-endian 16-bit field. For example, the bytes 0x02 0x40 give 576.
uint16_t be16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// A reply to the request: BOOTREPLY with its xid and chaddr, the cookie, yiaddr and
// the options as given (code, length, value... without the end option).
Bytes replyTo(const Bytes &request, uint32_t yiaddr, const Bytes &options) {
    // The fixed part, up to where the options begin, starts as zeros; the fields a reply needs are
    // filled in below.
    Bytes r(BootpOptionsOffset, 0);
    // op 2 is BOOTREPLY; htype 1 and hlen 6 describe an Ethernet hardware address.
    r[0] = 2;
    r[1] = 1;
    r[2] = 6;
    // The xid and chaddr are copied from the request so that the client's matching accepts the
    // reply. A test that flips a bit of the request's xid first gets a reply the client must drop.
    std::memcpy(&r[BootpXid], &request[BootpXid], 4);
    std::memcpy(&r[BootpChaddr], &request[BootpChaddr], 16);
    std::memcpy(&r[BootpYiaddr], &yiaddr, 4);
    // The DHCP magic cookie; without it the options field would not be read as DHCP options.
    const uint8_t cookie[4] = {99, 130, 83, 99};
    std::memcpy(&r[BootpCookie], cookie, 4);
    r.insert(r.end(), options.begin(), options.end());
    // The end option is appended here, so callers never include it in their option bytes.
    r.push_back(255);
    return r;
}

Bytes address(uint8_t code, const char *text) {
    uint32_t a = v4(text);
    const auto *b = reinterpret_cast<const uint8_t *>(&a);
    return {code, 4, b[0], b[1], b[2], b[3]};
}

// The four bytes of an address as an option carries them.
Bytes value(const char *text) {
    Bytes a = address(0, text);
    return Bytes(a.begin() + 2, a.end());
}

// A 32-bit count of seconds in big-endian order. For example, seconds(51, 7200) gives {51, 4, 0,
// 0, 0x1c, 0x20}.
Bytes seconds(uint8_t code, uint32_t s) {
    return {code,
            4,
            static_cast<uint8_t>(s >> 24),
            static_cast<uint8_t>(s >> 16),
            static_cast<uint8_t>(s >> 8),
            static_cast<uint8_t>(s)};
}

// Joins the parts in the order given; tests use it to lay options out in a chosen order.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Option 53, the DHCP message type. A reply without it counts as a plain BOOTP reply.
Bytes type(uint8_t t) {
    return {53, 1, t};
}

// Records what the client sends. It answers each receive call with the next queued function,
// applied to the message sent last. Because of that, replies carry the current xid and chaddr
// without the test knowing them.
class FakeNetwork : public DhcpNetwork {
public:
    using Answer = std::function<Bytes(const Bytes &lastSent)>;
    std::vector<Bytes> frames;                        // broadcasts, 576 bytes each
    std::vector<std::pair<Bytes, uint32_t>> unicasts; // message and server
    // Ticks are hundredths of a second: the tests expect T1 of 3600 s as 3600 * 100.
    std::vector<int64_t> waits;                       // ticks of receive and waitTask
    std::deque<Answer> answers;                       // one per receive; none: time-out
    // Zero makes interfaceAddress fail. Tests set it before a renewal so the client can find its
    // own address.
    uint32_t ownAddress = 0;
    int opened = 0;

    // Returns the message of whichever send came last. For a broadcast, the 28 bytes of IP and UDP
    // header are stripped so only the BOOTP message remains.
    Bytes lastSent() const {
        if (!unicasts.empty() && (frames.empty() || unicastLast_)) return unicasts.back().first;
        return Bytes(frames.back().begin() + 28, frames.back().end());
    }

    // Every broadcast succeeds and is kept whole, headers included.
    bool sendBroadcast(NetInterface &, const uint8_t *frame, size_t length) override {
        frames.emplace_back(frame, frame + length);
        unicastLast_ = false;
        return true;
    }
    // Counts opens; receiveOpen reports open after the first one.
    bool openReceive(Task &, NetInterface &) override {
        ++opened;
        return true;
    }
    bool receiveOpen() const override { return opened > 0; }
    void closeReceive() override {}
    bool sendUnicast(const uint8_t *message, size_t length, uint32_t server) override {
        unicasts.push_back({Bytes(message, message + length), server});
        unicastLast_ = true;
        return true;
    }
    // An empty answer queue returns -1, which the client sees as a time-out. Otherwise the front
    // answer is built from the last sent message, copied up to the buffer size, and removed from
    // the queue. The callback argument is ignored.
    int receive(Task &, uint8_t *buffer, size_t size, int64_t ticks, bool (*)(Task &)) override {
        waits.push_back(ticks);
        if (answers.empty()) return -1;
        Bytes r = answers.front()(lastSent());
        answers.pop_front();
        size_t n = std::min(size, r.size());
        std::memcpy(buffer, r.data(), n);
        return static_cast<int>(n);
    }
    // Records the wait and returns false every time.
    bool waitTask(Task &, int64_t ticks) override {
        waits.push_back(ticks);
        return false;
    }
    bool interfaceAddress(NetInterface &, InetAddress &a) override {
        if (ownAddress == 0) return false;
        a = InetAddress::fromIpv4(ownAddress);
        return true;
    }

private:
    // Set by each send so lastSent can tell whether the unicast or the broadcast came last.
    bool unicastLast_ = false;
};

// Option code -> value bytes of a sent message.
std::map<int, Bytes> optionsOf(const Bytes &m) {
    // Walks from the options offset until the end option or the end of the message. A code that
    // appears twice keeps its later value, since the map entry is overwritten.
    std::map<int, Bytes> out;
    for (size_t at = BootpOptionsOffset; at < m.size() && m[at] != 255;) {
        uint8_t code = m[at], n = m[at + 1];
        out[code] = Bytes(m.begin() + at + 2, m.begin() + at + 2 + n);
        at += 2 + n;
    }
    return out;
}

// Option codes of a sent message, in the order they stand.
std::vector<int> optionCodes(const Bytes &m) {
    // Same walk as optionsOf, but it keeps order and repeats; tests use it to check where each
    // option stands.
    std::vector<int> out;
    for (size_t at = BootpOptionsOffset; at < m.size() && m[at] != 255; at += 2 + m[at + 1])
        out.push_back(m[at]);
    return out;
}

class DhcpClientTest : public ::testing::Test {
protected:
    // Each test gets fresh parameter files in a directory named after the process id, so runs in
    // separate processes do not share state.
    void SetUp() override {
        ptable();
        dir_ = std::filesystem::temp_directory_path() / ("qmr-dhcp-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        ptable().setPaths((dir_ / "params.dat").string(), (dir_ / "slot1").string());
        // Starts from a ZeroConf link-local address with no remembered DHCP address, gateway or
        // DNS, mail or NTP servers. Anything a test finds set afterwards came from the client.
        guard.set(p_ip_addr, "169.254.3.4");
        guard.set(p_ip_setby, "zconf");
        guard.set(p_ip_dhcp_addr, "0.0.0.0");
        guard.set(p_ip_pfxlen, "16");
        guard.set(p_ip_router, "0.0.0.0");
        guard.set(p_sys_name, "");
        for (Param *p : {static_cast<Param *>(p_dns_primary), static_cast<Param *>(p_dns_secondary),
                         static_cast<Param *>(p_dns_domain), static_cast<Param *>(p_ntp_server),
                         static_cast<Param *>(p_smtp_srv), static_cast<Param *>(p_pop3_srv)})
            guard.set(p, "");
        iface.setName("eth0");
        // Goes through the installed FakeKernel, whose socket call succeeds unless refusedSockets
        // is set.
        ASSERT_TRUE(iface.openSocket());
        // The kernel reports the same address as p_ip_addr, matching the parameters above.
        kernel.ipv4["eth0"] = v4("169.254.3.4");
        // These lease globals are reset so that a lease from an earlier test cannot change how
        // this one starts.
        dhcpOfferedAddress = 0;
        dhcpServerId = 0;
        // The fixture keeps a raw pointer to the network to queue answers and inspect what was
        // sent.
        client = std::make_unique<BootpClient>(iface, network = new FakeNetwork());
    }
    void TearDown() override {
        // The client is released before the parameters are saved and the paths cleared, and only
        // then is the directory removed.
        client.reset();
        ptable().saveIfChanged();
        ptable().setPaths("", "");
        std::filesystem::remove_all(dir_);
    }

    // Runs steps until the state is one of the given ones (at most 20 steps).
    void stepUntil(std::initializer_list<int> states) {
        // The state is checked before each step, so no step runs if the client is already in one
        // of the states. After 20 steps without reaching one, the test fails and prints the state.
        for (int i = 0; i < 20; ++i) {
            for (int s : states)
                if (client->state() == s) return;
            client->step();
        }
        FAIL() << "state " << client->state();
    }

    // An offer and an ack of 198.18.0.50 from server 198.18.0.2 with the options.
    void serve(const Bytes &ackOptions) {
        network->answers.push_back([](const Bytes &req) {
            return replyTo(req, v4("198.18.0.50"), cat({type(DhcpOffer), address(54, "198.18.0.2")}));
        });
        network->answers.push_back([ackOptions](const Bytes &req) {
            return replyTo(req, v4("198.18.0.50"),
                           cat({type(DhcpAck), address(54, "198.18.0.2"), ackOptions}));
        });
    }

    // Fields are destroyed in reverse order: client first, then network and iface, then fakes,
    // which puts the real kernel and platform back, and guard last.
    ParamGuard guard;
    Fakes fakes;
    FakeKernel &kernel = fakes.kernel;
    NetInterface iface;
    FakeNetwork *network = nullptr;
    std::unique_ptr<BootpClient> client;
    std::filesystem::path dir_;
};

// Builds a DISCOVER and checks the frame field by field, then checks both checksums by summing
// over them.
TEST(DhcpPacket, BroadcastFrameCarriesValidHeadersAndChecksums) {
    BootpPacket p;
    const uint8_t mac[6] = {0x00, 0xc0, 0xeb, 0x01, 0x02, 0x03};
    p.reset(mac);
    p.beginMessage(htonl(0x12345678));
    BootpOptions o(p);
    o.addByte(53, DhcpDiscover);
    o.finish();
    uint8_t frame[BootpFrameSize];
    buildBootpFrame(p, frame);

    // 0x45 is IPv4 with a five-word, 20-byte header. Byte 8 is the TTL (64) and byte 9 the
    // protocol, 17 for UDP.
    EXPECT_EQ(frame[0], 0x45);
    EXPECT_EQ(be16(frame + 2), 576);
    EXPECT_EQ(frame[8], 64);
    EXPECT_EQ(frame[9], 17);
    // From the client port 68 to the server port 67. The UDP length is 556, which is the 576-byte
    // frame less the 20-byte IP header.
    EXPECT_EQ(be16(frame + 20), 68);
    EXPECT_EQ(be16(frame + 22), 67);
    EXPECT_EQ(be16(frame + 24), 556);
    const uint8_t all[4] = {255, 255, 255, 255}, none[4] = {};
    EXPECT_EQ(std::memcmp(frame + 12, none, 4), 0);
    EXPECT_EQ(std::memcmp(frame + 16, all, 4), 0);
    // A header with its checksum sums to zero; so does the UDP part with its pseudo
    // header (addresses, protocol and UDP length).
    EXPECT_EQ(inetChecksum(frame, 20), 0);
    Bytes pseudo(frame + 12, frame + 20);
    // Pseudo-header: the two addresses (8 bytes), a zero byte, protocol 17 and the UDP length
    // 0x022c (556). It is followed by the UDP header and payload.
    pseudo.insert(pseudo.end(), {0, 17, 0x02, 0x2c});
    pseudo.insert(pseudo.end(), frame + 20, frame + BootpFrameSize);
    EXPECT_EQ(inetChecksum(pseudo.data(), pseudo.size()), 0);
    EXPECT_EQ(std::memcmp(frame + 28, p.bytes, BootpSize), 0);
    // The broadcast flag asks the server to broadcast its reply to a client that has no address
    // yet.
    EXPECT_EQ(be16(frame + 28 + BootpFlags), 0x8000);

    // The checksum of an odd-length buffer at an odd address.
    uint8_t odd[6] = {0, 0x45, 0x00, 0x01, 0xf2, 0x03};
    // The five bytes form the words 0x4500, 0x01f2 and 0x0300, the last byte padded with zero.
    // Their sum is 0x49f2, so the expected checksum is 0xb60d.
    EXPECT_EQ(inetChecksum(odd + 1, 5), static_cast<uint16_t>(~(0x4500 + 0x01f2 + 0x0300) & 0xffff));
}

TEST(DhcpPacket, OptionsAreReadWithinTheMessageOnly) {
    // A zero request gives replies with xid 0 and a zero chaddr. The cut argument shortens the
    // buffer handed to the parser.
    Bytes req(BootpSize, 0);
    auto parse = [&](const Bytes &options, size_t cut = 0) {
        Bytes m = replyTo(req, v4("10.0.0.9"), options);
        DhcpReply r;
        EXPECT_TRUE(parseBootpReply(m.data(), m.size() - cut, r));
        return r;
    };
    DhcpReply r = parse(cat({address(1, "255.255.240.0"), address(6, "10.0.0.1"), Bytes(100, 0)}));
    EXPECT_EQ(r.prefix, 20);
    EXPECT_EQ(r.dns1, v4("10.0.0.1"));
    EXPECT_EQ(r.dns2, 0u);

    Bytes longName = {12, 100};
    longName.insert(longName.end(), 100, 'h');
    // A 100-byte host name comes back cut to 63 characters.
    EXPECT_EQ(std::strlen(parse(longName).hostName), 63u);

    // 58 after 51 replaces lease/2; 58 before 51 stays.
    r = parse(cat({seconds(51, 7200), seconds(58, 100)}));
    EXPECT_EQ(r.renew, 100u);
    // Rebind defaults to 7/8 of 7200, which is 6300.
    EXPECT_EQ(r.rebind, 6300u);
    r = parse(cat({seconds(58, 100), seconds(51, 7200)}));
    EXPECT_EQ(r.renew, 100u);
    r = parse(seconds(51, 0xffffffff));
    // A lease of 0xffffffff (infinite) is reported as a lease of 0 with no renewal time.
    EXPECT_EQ(r.lease, 0u);
    EXPECT_EQ(r.renew, 0u);
    r = parse(cat({seconds(51, 0xfffffffe), seconds(59, 0xfffffffe)}));
    // Values just below infinity are capped at DhcpMaxLease and DhcpMaxRenewal.
    EXPECT_EQ(r.lease, DhcpMaxLease);
    EXPECT_EQ(r.rebind, DhcpMaxRenewal);

    Bytes m = replyTo(req, 0, cat({address(3, "10.0.0.1")}));
    // Without option 53 the message type is 0.
    EXPECT_EQ(bootpMessageType(m.data(), m.size()), 0);
    DhcpReply shortOne;
    // 239 bytes is one short of the 240 that the BOOTP fields and cookie take, so the reply is
    // refused.
    EXPECT_FALSE(parseBootpReply(m.data(), 239, shortOne));
}

// Option overload (RFC 2131 4.1): option 52 in the options field makes the file field
// (1), the sname field (2) or both (3) carry options, read in that order after the
// options field. An option that runs past its field, even the last one, makes the whole
// reply malformed: it is dropped, not taken with the options before the fault.
TEST(DhcpPacket, OverloadedFieldsCarryOptionsAndAMalformedOneRefusesTheReply) {
    const Bytes req(BootpSize, 0);
    // A zero MAC with xid 0 matches the zero request, so bootpReplyMatches turns only on whether
    // the options are well formed.
    const uint8_t mac[6] = {};
    auto text = [](uint8_t code, const std::string &t) {
        Bytes b = {code, static_cast<uint8_t>(t.size())};
        b.insert(b.end(), t.begin(), t.end());
        return b;
    };
    const Bytes end = {255};
    // The pad fills the file field up to its last two bytes, which get option 3 with length 4. Its
    // value would start where the cookie is.
    Bytes fileTail(BootpCookie - BootpFile - 2, 0); // pad, then an option whose value would pass the field
    fileTail.insert(fileTail.end(), {3, 4});
    // The pad fills sname up to its last byte, which holds code 12 with no room for a length.
    Bytes snameTail(BootpFile - BootpSname - 1, 0); // pad, then a code without its length
    snameTail.push_back(12);
    struct Case {
        const char *name;
        Bytes options, file, sname;
        bool taken;
        const char *router;
        const char *host;
        uint32_t renew;
    } cases[] = {
        {"options in file",
         {52, 1, 1},
         cat({address(3, "10.0.0.1"), text(12, "file"), end}),
         {},
         true,
         "10.0.0.1",
         "file",
         0},
        {"options in sname", {52, 1, 2}, {}, cat({address(3, "10.0.0.2"), end}), true, "10.0.0.2", "", 0},
        {"both, file before sname",
         {52, 1, 3},
         cat({text(12, "file"), seconds(58, 100), end}),
         cat({text(12, "sname"), seconds(51, 7200), end}),
         true,
         "0.0.0.0",
         "sname",
         100},
        {"no overload: file is a file name",
         {},
         cat({address(3, "10.0.0.1"), end}),
         {},
         true,
         "0.0.0.0",
         "",
         0},
        {"no overload: a malformed file is not read", {}, fileTail, {}, true, "0.0.0.0", "", 0},
        {"the last option runs past the options",
         cat({address(3, "10.0.0.1"), {6, 200, 1, 2}}),
         {},
         {},
         false,
         "0.0.0.0",
         "",
         0},
        {"the last option runs past the file",
         cat({address(3, "10.0.0.1"), {52, 1, 1}}),
         fileTail,
         {},
         false,
         "0.0.0.0",
         "",
         0},
        {"a code without its length ends the sname",
         {52, 1, 3},
         cat({address(3, "10.0.0.1"), end}),
         snameTail,
         false,
         "0.0.0.0",
         "",
         0},
    };
    // Each case's options follow the message type, so a taken reply is always an offer. The file
    // and sname bytes are copied into their fixed fields.
    for (const Case &c : cases) {
        Bytes m = replyTo(req, v4("10.0.0.9"), cat({type(DhcpOffer), c.options}));
        std::copy(c.file.begin(), c.file.end(), m.begin() + BootpFile);
        std::copy(c.sname.begin(), c.sname.end(), m.begin() + BootpSname);
        DhcpReply r;
        EXPECT_EQ(parseBootpReply(m.data(), m.size(), r), c.taken) << c.name;
        EXPECT_EQ(bootpReplyMatches(m.data(), m.size(), mac, 0), c.taken) << c.name;
        EXPECT_EQ(bootpMessageType(m.data(), m.size()), c.taken ? DhcpOffer : 0) << c.name;
        EXPECT_EQ(r.messageType, c.taken ? DhcpOffer : 0) << c.name;
        EXPECT_EQ(r.router, v4(c.router)) << c.name;
        EXPECT_STREQ(r.hostName, c.host) << c.name;
        EXPECT_EQ(r.renew, c.renew) << c.name;
    }
    // Cut inside the last option's value.
    Bytes m = replyTo(req, 0, cat({type(DhcpOffer), address(3, "10.0.0.1")}));
    DhcpReply r;
    EXPECT_FALSE(parseBootpReply(m.data(), m.size() - 3, r));
    EXPECT_FALSE(bootpReplyMatches(m.data(), m.size() - 3, mac, 0));
}

// Traced rows: a renew beyond the lease becomes lease/2 (50) and a rebind beyond it becomes 7/8
// (87, rounded down). A renew of 90 above a rebind of 80 also becomes 50. Zero means not given. A
// lease of 0 leaves both untouched. With only a rebind of 40, the default renew of 50 is lowered
// to 40.
TEST(DhcpPacket, ServerTimesAreBoundedToRenewalRebindingLease) {
    struct Case {
        uint32_t lease, renew, rebind, wantRenew, wantRebind;
    } cases[] = {
        {7200, 3600, 6300, 3600, 6300},
        {100, 200, 300, 50, 87},
        {100, 90, 80, 50, 80},
        {100, 0, 0, 50, 87},
        {0, 10, 20, 10, 20},
        {100, 0, 40, 40, 40},
    };
    for (const Case &c : cases) {
        uint32_t renew = c.renew, rebind = c.rebind;
        boundLeaseTimes(c.lease, renew, rebind);
        EXPECT_EQ(renew, c.wantRenew) << c.lease << " " << c.renew << " " << c.rebind;
        EXPECT_EQ(rebind, c.wantRebind) << c.lease << " " << c.renew << " " << c.rebind;
    }
}

TEST_F(DhcpClientTest, DiscoverOfferRequestAckPutsTheLeaseIntoEffect) {
    // A system name makes the client send option 12 as the name followed by a NUL byte.
    p_sys_name->setText("qmr-t", -1);
    EXPECT_EQ(p_sys_name->getText(), "qmr-t");
    serve(cat({address(1, "255.255.255.0"),
               address(3, "198.18.0.2"),
               address(6, "198.18.0.2"),
               {15, 8, 'l', 'a', 'b', '.', 't', 'e', 's', 't'},
               address(42, "198.18.0.3"),
               seconds(51, 7200)}));
    stepUntil({BootpClient::Bound});

    ASSERT_EQ(network->frames.size(), 2u);
    Bytes discover(network->frames[0].begin() + 28, network->frames[0].end());
    Bytes request(network->frames[1].begin() + 28, network->frames[1].end());
    auto d = optionsOf(discover), r = optionsOf(request);
    EXPECT_EQ(d[53], Bytes{DhcpDiscover});
    // The parameter request list asks for the mask (1), the router (3) and the host name (12).
    EXPECT_EQ(d[55], (Bytes{1, 3, 12}));
    EXPECT_EQ(d[12], (Bytes{'q', 'm', 'r', '-', 't', 0}));
    // Client identifier: hardware type 1 followed by the FakeKernel's MAC.
    EXPECT_EQ(d[61], (Bytes{1, 0x00, 0xc0, 0xeb, 0x01, 0x02, 0x03}));
    EXPECT_EQ(r[53], Bytes{DhcpRequest});
    EXPECT_EQ(r[50], value("198.18.0.50"));
    EXPECT_EQ(r[54].size(), 4u);
    // The request starts a new transaction, so its xid differs from the discover's.
    EXPECT_NE(std::memcmp(&discover[BootpXid], &request[BootpXid], 4), 0);

    char text[64];
    p_ip_addr->toText(text, sizeof text, false);
    EXPECT_STREQ(text, "198.18.0.50");
    EXPECT_TRUE(p_ip_setby->equals("dhcp"));
    p_ip_dhcp_addr->toText(text, sizeof text, false);
    EXPECT_STREQ(text, "198.18.0.50");
    EXPECT_EQ(p_ip_pfxlen->value(), 24);
    p_ip_router->toText(text, sizeof text, false);
    EXPECT_STREQ(text, "198.18.0.2");
    EXPECT_EQ(p_dns_domain->getText(), "lab.test");
    EXPECT_EQ(p_ntp_server->getText(), "198.18.0.3");
    EXPECT_EQ(kernel.ipv4["eth0"], v4("198.18.0.50"));
    EXPECT_NE(dhcpLeaseStart.load(), 0);

    // Bound until T1 (3600 s); then a unicast renewal with the address as ciaddr.
    network->ownAddress = v4("198.18.0.50");
    client->step();
    // T1 is 7200 / 2 = 3600 s. The renewal is unicast to the server identifier, with ciaddr set
    // and no broadcast flag.
    EXPECT_EQ(network->waits.back(), 3600 * 100);
    EXPECT_EQ(client->state(), BootpClient::Renewing);
    ASSERT_EQ(network->unicasts.size(), 1u);
    EXPECT_EQ(network->unicasts[0].second, v4("198.18.0.2"));
    const Bytes &renewal = network->unicasts[0].first;
    EXPECT_EQ(std::memcmp(&renewal[BootpCiaddr], &kernel.ipv4["eth0"], 4), 0);
    EXPECT_EQ(be16(&renewal[BootpFlags]), 0);

    // No answer until T2: a broadcast; none until the lease ends: ZeroConf.
    client->step();
    // The wait runs from T1 to T2 (2700 s), and rebinding sends the third broadcast frame. The
    // next wait runs from T2 to the end of the lease (900 s).
    EXPECT_EQ(network->waits.back(), (6300 - 3600) * 100);
    EXPECT_EQ(client->state(), BootpClient::Rebinding);
    EXPECT_EQ(network->frames.size(), 3u);
    client->step();
    EXPECT_EQ(network->waits.back(), (7200 - 6300) * 100);
    // Once the lease ends, the client goes back to ZeroConf and clears the remembered DHCP
    // address.
    EXPECT_EQ(client->state(), BootpClient::Init);
    EXPECT_TRUE(p_ip_setby->equals("zconf"));
    EXPECT_TRUE(p_ip_addr->isLinkLocal4());
    EXPECT_FALSE(p_ip_dhcp_addr->hasValue());
}

TEST_F(DhcpClientTest, RepliesThatDoNotFitTheStateAreDropped) {
    // A plain BOOTP reply (no message type) and one with another xid are not offers.
    network->answers.push_back([](const Bytes &req) { return replyTo(req, v4("198.18.0.50"), {}); });
    // Takes the request by value so its xid can be changed before the reply copies it.
    network->answers.push_back([](Bytes req) {
        req[BootpXid] ^= 1;
        return replyTo(req, v4("198.18.0.50"), type(DhcpOffer));
    });
    stepUntil({BootpClient::Stopped});
    // The discover is sent only once.
    EXPECT_EQ(network->frames.size(), 1u);
    EXPECT_TRUE(p_ip_setby->equals("zconf"));
    // Three waits are recorded, but only two replies were queued.
    EXPECT_EQ(network->waits.size(), 3u);
}

TEST_F(DhcpClientTest, RepliesWithMalformedOptionsAreRefusedAndTheNextIsTaken) {
    // An offer of .60 and an ack naming another router, each with a last option that
    // runs past the message, come before the good ones.
    const Bytes pastTheEnd = {6, 200, 1, 2};
    // The malformed offer is of .60. The request below asks for .50, which shows the offer was
    // refused and the next one taken.
    network->answers.push_back([pastTheEnd](const Bytes &req) {
        return replyTo(req, v4("198.18.0.60"), cat({type(DhcpOffer), address(54, "198.18.0.2"), pastTheEnd}));
    });
    network->answers.push_back([](const Bytes &req) {
        return replyTo(req, v4("198.18.0.50"), cat({type(DhcpOffer), address(54, "198.18.0.2")}));
    });
    // The malformed ack names router .99; the router ending up as .2 shows it was dropped.
    network->answers.push_back([pastTheEnd](const Bytes &req) {
        return replyTo(
            req, v4("198.18.0.50"),
            cat({type(DhcpAck), address(54, "198.18.0.2"), address(3, "198.18.0.99"), pastTheEnd}));
    });
    network->answers.push_back([](const Bytes &req) {
        return replyTo(
            req, v4("198.18.0.50"),
            cat({type(DhcpAck), address(54, "198.18.0.2"), address(3, "198.18.0.2"), seconds(51, 7200)}));
    });
    stepUntil({BootpClient::Bound});
    // Dropping replies does not resend: there is one discover and one request.
    ASSERT_EQ(network->frames.size(), 2u);
    Bytes request(network->frames[1].begin() + 28, network->frames[1].end());
    EXPECT_EQ(optionsOf(request)[50], value("198.18.0.50"));
    char text[64];
    p_ip_addr->toText(text, sizeof text, false);
    EXPECT_STREQ(text, "198.18.0.50");
    p_ip_router->toText(text, sizeof text, false);
    EXPECT_STREQ(text, "198.18.0.2");
}

TEST_F(DhcpClientTest, RememberedAddressIsConfirmedFirstAndANakFallsBackOnlyForADhcpAddress) {
    for (const char *source : {"dhcp", "pfile"}) {
        // Set again on each pass, since the first pass can change them.
        p_ip_dhcp_addr->setText("198.18.0.60", -1);
        p_ip_addr->setText("198.18.0.60", -1);
        p_ip_setby->setText(source, -1);
        // A remembered address makes the client start in InitReboot, confirming the address before
        // it discovers.
        ASSERT_TRUE(client->prepare());
        EXPECT_EQ(client->state(), BootpClient::InitReboot);
        network->answers.push_back([](const Bytes &req) { return replyTo(req, 0, type(DhcpNak)); });
        client->step();
        auto r = optionsOf(Bytes(network->frames.back().begin() + 28, network->frames.back().end()));
        EXPECT_EQ(r[50], value("198.18.0.60"));
        client->step();
        EXPECT_EQ(client->state(), BootpClient::Init);
        // After a NAK, only an address that DHCP set falls back to link-local; a pfile address
        // stays.
        EXPECT_EQ(p_ip_addr->isLinkLocal4(), std::strcmp(source, "dhcp") == 0) << source;
    }
}

TEST_F(DhcpClientTest, OptionsStandInTheirOrderWithARememberedAddress) {
    // Request: type, parameter list, requested address, host name, client identifier.
    // Discover: type, parameter list, host name, requested address, client identifier.
    p_ip_dhcp_addr->setText("198.18.0.60", -1);
    p_ip_addr->setText("198.18.0.60", -1);
    p_ip_setby->setText("pfile", -1);
    ASSERT_TRUE(client->prepare());
    // The NAK ends InitReboot; the first step sends the request being checked.
    network->answers.push_back([](const Bytes &req) { return replyTo(req, 0, type(DhcpNak)); });
    client->step();
    const auto sent = [&] {
        return Bytes(network->frames.back().begin() + 28, network->frames.back().end());
    };
    EXPECT_EQ(optionCodes(sent()), (std::vector<int>{53, 55, 50, 12, 61}));
    client->step();
    ASSERT_EQ(client->state(), BootpClient::Init);
    // With the pfile source the remembered address survives the NAK, so the discover also carries
    // option 50.
    ASSERT_TRUE(p_ip_dhcp_addr->hasValue());
    client->step();
    EXPECT_EQ(optionsOf(sent())[53], Bytes{DhcpDiscover});
    EXPECT_EQ(optionCodes(sent()), (std::vector<int>{53, 55, 12, 50, 61}));
}

TEST_F(DhcpClientTest, InfiniteLeaseStaysBoundWhenARenewalGoesUnanswered) {
    // An infinite lease.
    serve(seconds(51, 0xffffffff));
    stepUntil({BootpClient::Bound});
    client->step(); // the bound wait ends (as by a configuration change): renewal
    // The bound wait is the largest 32-bit count: with no expiry there is nothing to time.
    EXPECT_EQ(network->waits.back(), 0xFFFFFFFFLL);
    client->step();
    client->step();
    // Two unanswered steps leave an infinite lease in effect.
    EXPECT_EQ(client->state(), BootpClient::Bound);
    EXPECT_TRUE(p_ip_setby->equals("dhcp"));
}

TEST_F(DhcpClientTest, ALeaseOfOneSecondRenewsAtOnceAndRunsOutWithoutAnswer) {
    // Half a second and seven eighths of it are 0 in whole seconds: no "infinite" wait.
    serve(seconds(51, 1));
    stepUntil({BootpClient::Bound});
    network->ownAddress = v4("198.18.0.50");
    client->step();
    // T1 is 0 s, so the wait is 0, not the value that meant an endless wait above.
    EXPECT_EQ(network->waits.back(), 0);
    EXPECT_EQ(client->state(), BootpClient::Renewing);
    // The renewal times out, then the lease runs out, and the client falls back to ZeroConf.
    client->step();
    client->step();
    EXPECT_EQ(client->state(), BootpClient::Init);
    EXPECT_TRUE(p_ip_setby->equals("zconf"));
}

TEST_F(DhcpClientTest, PlainBootpReplyWhileRebindingFallsBackToZeroconf) {
    serve(seconds(51, 600));
    stepUntil({BootpClient::Bound});
    network->ownAddress = v4("198.18.0.50");
    client->step(); // T1: renewal, unanswered
    client->step(); // T2: rebinding
    ASSERT_EQ(client->state(), BootpClient::Rebinding);
    // During rebinding, a reply without a DHCP message type makes the client give up on DHCP.
    network->answers.push_back([](const Bytes &req) { return replyTo(req, v4("198.18.0.50"), {}); });
    client->step();
    EXPECT_EQ(client->state(), BootpClient::Stopped);
    EXPECT_TRUE(p_ip_setby->equals("zconf"));
    EXPECT_TRUE(p_ip_addr->isLinkLocal4());
}

TEST_F(DhcpClientTest, NewDiscoveryMessageRestartsAtInit) {
    serve(seconds(51, 600));
    stepUntil({BootpClient::Bound});
    // Only MsgNewDiscovery is returned of the two bits posted, and the client restarts at Init.
    TaskMsg m{0, MsgNewDiscovery | MsgAddressChanged, 0, 0};
    EXPECT_EQ(client->onMessage(m), static_cast<uint32_t>(MsgNewDiscovery));
    EXPECT_EQ(client->state(), BootpClient::Init);
}

} // namespace
