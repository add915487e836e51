// The time client's reply check, time-zone texts and clock set (on the simulated
// platform, never the host's clock), and the ARP-ping packet check.
#include "net/arpping.h"
#include "net/dhcp_client.h"
#include "net/ntp.h"
#include "net/ntp_network.h"

#include "../core/param_guard.h"
#include "core/platform.h"
#include "core/ptable.h"
#include "core/sysroot.h"
#include "net/netif.h"
#include "param_catalogue.h"
#include "sim/devfile.h"
#include "sim/sim_platform.h"
#include "sim/standins.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A server's reply (version 4, server mode, stratum 2) with the transmit time given;
// with a request, its transmit time comes back as the originate time.
Bytes reply(uint32_t transmitSeconds, size_t length = NtpMessageSize, const uint8_t *request = nullptr) {
    // Bytes 24 to 39 and 48 onward stay zero, and each field is written only when the length
    // reaches it, so short replies such as 47 bytes can still be built.
    Bytes r(length, 0);
    // The first byte packs leap, version and mode as leap << 6 | version << 3 | mode, the layout
    // the header lambda below uses: 0x24 is 0 << 6 | 4 << 3 | 4.
    if (length > 0) r[0] = 0x24;
    if (length > 1) r[1] = 2;
    // Copying the request's transmit time (bytes 40 to 47) into the originate field (bytes 24 to
    // 31) is what ties a reply to one request.
    if (request && length >= 32) std::memcpy(&r[24], request + 40, 8);
    // Only the seconds are written, most significant byte first; the fraction at 44 to 47 stays
    // zero, so a taken reply gives tv_usec 0.
    if (length >= 44)
        for (int i = 0; i < 4; ++i)
            r[40 + i] = static_cast<uint8_t>(transmitSeconds >> (24 - 8 * i));
    return r;
}

TEST(Ntp, RequestsCarryARandomTransmitTime) {
    uint8_t a[NtpMessageSize], b[NtpMessageSize];
    buildNtpRequest(a);
    buildNtpRequest(b);
    // A request is all zeros up to byte 40 except the header byte and byte 2.
    EXPECT_EQ(a[0], 0x0B);
    EXPECT_EQ(a[2], 4);
    for (size_t i = 0; i < 40; ++i)
        EXPECT_EQ(a[i], i == 0 ? 0x0B : i == 2 ? 4 : 0) << i;
    // The transmit field is the request's only mark; it must be non-zero and different between two
    // requests, or a forged reply could match it.
    EXPECT_NE(Bytes(a + 40, a + 48), Bytes(8, 0));
    EXPECT_NE(Bytes(a + 40, a + 48), Bytes(b + 40, b + 48)) << "each request its own mark";
}

// Only the answer of a working server to the request sent sets the clock: 48 bytes, or
// 48 with an authenticator after them.
TEST(Ntp, OnlyTheServersAnswerToTheRequestIsTaken) {
    uint8_t request[NtpMessageSize];
    buildNtpRequest(request);
    // Minus the 2208988800-second offset between the NTP and Unix epochs, this is the 1704067200
    // checked below.
    const uint32_t ts2024 = 3913056000u;
    auto header = [](unsigned leap, unsigned version, unsigned mode) {
        return [=](Bytes &r) { r[0] = static_cast<uint8_t>(leap << 6 | version << 3 | mode); };
    };
    auto stratum = [](uint8_t s) { return [=](Bytes &r) { r[1] = s; }; };
    struct Case {
        const char *what;
        std::function<void(Bytes &)> change;
        bool taken;
    } cases[] = {
        {"a server's answer", [](Bytes &) {}, true},
        {"47 bytes", [](Bytes &r) { r.resize(47); }, false},
        {"49 bytes", [](Bytes &r) { r.push_back(0); }, false},
        {"a key id and an MD5 digest after it (68 bytes)", [](Bytes &r) { r.resize(68, 0xa5); }, true},
        {"a key id and a SHA-1 digest after it (72 bytes)", [](Bytes &r) { r.resize(72, 0xa5); }, true},
        {"a key id alone after it (52 bytes)", [](Bytes &r) { r.resize(52); }, true},
        {"70 bytes", [](Bytes &r) { r.resize(70); }, false},
        {"76 bytes", [](Bytes &r) { r.resize(76); }, false},
        {"a whole datagram's room", [](Bytes &r) { r.resize(4000); }, false},
        {"empty", [](Bytes &r) { r.clear(); }, false},
        {"version 1", header(0, 1, 4), true},
        {"version 3", header(0, 3, 4), true},
        {"version 0", header(0, 0, 4), false},
        {"version 5", header(0, 5, 4), false},
        {"version 7", header(0, 7, 4), false},
        {"client mode", header(0, 4, 3), false},
        {"symmetric active", header(0, 4, 1), false},
        {"broadcast", header(0, 4, 5), false},
        {"mode 0", header(0, 4, 0), false},
        {"control mode", header(0, 4, 6), false},
        {"leap second announced", header(1, 4, 4), true},
        {"leap second taken away", header(2, 4, 4), true},
        {"clock not synchronised", header(3, 4, 4), false},
        {"stratum 1", stratum(1), true},
        {"stratum 15", stratum(15), true},
        {"kiss-o'-death, stratum 0", stratum(0), false},
        {"stratum 16", stratum(16), false},
        {"stratum 255", stratum(255), false},
        {"no transmit time", [](Bytes &r) { std::memset(&r[40], 0, 8); }, false},
        {"no originate time", [](Bytes &r) { std::memset(&r[24], 0, 8); }, false},
        {"another request's originate", [](Bytes &r) { r[31] ^= 1; }, false},
        {"originate in the receive time only",
         [](Bytes &r) {
             // The request's mark is moved from the originate field into the receive field, so a
             // reply that echoes it in the wrong place is refused.
             std::memcpy(&r[32], &r[24], 8);
             std::memset(&r[24], 0, 8);
         },
         false},
    };
    for (const Case &c : cases) {
        Bytes r = reply(ts2024, NtpMessageSize, request);
        c.change(r);
        // The preset 7 and 7 show that a taken reply overwrites both fields.
        timeval t{7, 7};
        EXPECT_EQ(parseNtpReply(r.data(), r.size(), request, t), c.taken) << c.what;
        if (c.taken) {
            EXPECT_EQ(t.tv_sec, 1704067200) << c.what;
            EXPECT_EQ(t.tv_usec, 0) << c.what;
        }
    }
    // After 2036 the seconds wrap: small values belong to the next era.
    timeval t{};
    Bytes next = reply(16, NtpMessageSize, request);
    ASSERT_TRUE(parseNtpReply(next.data(), next.size(), request, t));
    // A transmit time of 16 is read as 16 seconds into the next 2^32-second era, not as a time
    // near the NTP epoch.
    EXPECT_EQ(t.tv_sec, static_cast<time_t>((int64_t{1} << 32) + 16 - NtpUnixOffset));
}

TEST(Ntp, TimeZoneTexts) {
    struct Case {
        const char *value, *description, *tz;
    } cases[] = {
        {"CET/CEST (EU)", "UTC+1:00 EU", "CET-1CEST,M3.5.0,M10.5.0"},
        {"GMT", "UTC+0:00", "GMT0"},
        {"BRT/BRST (Brazil)", "UTC-3:00 Brazil", "BRT3BRST,J309,J56"},
        {"IST", "UTC+5:30", "IST-5:30"},
        {"NST/NDT (StJohns)", "UTC-3:30 StJohns", "NST3:30NDT,M3.2.0,M11.1.0"},
        {"LHST (Lord Howe Island)", "UTC+10:30 Lord Howe Island", "LHST-10:30LHST,M10.5.0,M3.5.0"},
        {"MSK/MSD (Russia)", "UTC+3:00 Russia", "MSK-3"},
        {"CT", "UTC+8:00", "<+08>-8"},
        {"C3T/CT (US)", "UTC-3:30 US", "<C3T>3:30<-0230>,M3.2.0,M11.1.0"},
        {"", "", "<+00>0"},
    };
    for (const Case &c : cases) {
        char tz[128];
        // The return value is the length of the text written, not of the full zone.
        int n = buildTimeZone(c.value, c.description, tz, sizeof tz);
        EXPECT_STREQ(tz, c.tz) << c.value;
        EXPECT_EQ(n, static_cast<int>(std::strlen(c.tz)));
    }
    char small[6];
    // With a 6-byte buffer the text is cut at a whole part: "CET-1" and a count of 5, not a count
    // for the full text.
    EXPECT_EQ(buildTimeZone("CET/CEST (EU)", "UTC+1:00 EU", small, sizeof small), 5);
    EXPECT_STREQ(small, "CET-1");
}

TEST(Ntp, EveryZoneOfTheCatalogueGivesATimeZoneTheCLibraryTakes) {
    ptable();
    const char *saved = std::getenv("TZ");
    std::string savedTz = saved ? saved : "";
    int zones = 0;
    for (int i = 0; i < p_ntp_tzone->optionCount(); ++i) {
        const P3Option &o = p_ntp_tzone->options()[i];
        // Entries named "optgroup" group the options in the catalogue and are not zones, so they
        // are neither built nor counted.
        if (std::strcmp(o.keyword, "optgroup") == 0) continue;
        ++zones;
        char tz[128];
        buildTimeZone(o.keyword, o.code, tz, sizeof tz);
        setenv("TZ", tz, 1);
        tzset();
        // A TZ the library refuses reads as UTC without an offset; every zone here but
        // the UTC+0 ones has an offset.
        if (std::strstr(o.code, "+0:00") == nullptr) {
            // After tzset, timezone holds the standard offset in seconds west of UTC, so it can
            // only be zero for a refused TZ or a UTC+0 zone.
            EXPECT_NE(timezone, 0) << o.keyword << " " << tz;
        }
        EXPECT_STRNE(tzname[0], "UTC") << o.keyword << " " << tz;
    }
    EXPECT_EQ(zones, 188);
    // The caller's TZ is put back, or removed if there was none, and tzset is called again so
    // later tests see the host's zone.
    if (saved)
        setenv("TZ", savedTz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// Other threads convert times while the zone changes: the C library reads "TZ" without
// our lock, so a change only overwrites the variable and never moves the environment.
TEST(Ntp, ChangingTheTimeZoneNeverMovesTheEnvironment) {
    ptable();
    ParamGuard guard({p_ntp_tzone});
    const char *saved = std::getenv("TZ");
    std::string savedTz = saved ? saved : "";
    // prepareEnvironment is called before the environ pointer is captured, so the pointer can be
    // compared after each zone change.
    prepareEnvironment();
    char **before = environ;
    int changes = 0;
    for (int i = 0; i < p_ntp_tzone->optionCount() && changes < 3; ++i) {
        const P3Option &o = p_ntp_tzone->options()[i];
        if (std::strcmp(o.keyword, "optgroup") == 0) continue;
        // A change goes through the parameter and applyTimeZone, the path the appliance takes.
        // Three zones are enough to see the environment stay in place.
        ASSERT_TRUE(p_ntp_tzone->setText(o.keyword, -1)) << o.keyword;
        applyTimeZone();
        char tz[128];
        buildTimeZone(o.keyword, o.code, tz, sizeof tz);
        EXPECT_STREQ(std::getenv("TZ"), tz) << o.keyword;
        EXPECT_EQ(environ, before) << o.keyword;
        ++changes;
    }
    EXPECT_EQ(changes, 3);
    if (saved)
        setenv("TZ", savedTz.c_str(), 1);
    else
        setenv("TZ", SystemTimeZone, 1);
    tzset();
}

// Answers every exchange with the given datagram; as a server does, with the request's
// transmit time as its originate time unless echo is off.
class FakeNtp : public NtpNetwork {
public:
    explicit FakeNtp(Bytes answer, bool echo = true) : answer_(std::move(answer)), echo_(echo) {}
    int exchange(Task &, NetInterface *, const InetAddress &server, const uint8_t *request, size_t length,
                 uint8_t *out, size_t size, int64_t) override {
        servers.push_back(server.toText());
        requests.emplace_back(request, request + length);
        Bytes answer = answer_;
        // The echo is skipped for answers too short to hold an originate field and for requests of
        // any length other than a full message.
        if (echo_ && answer.size() >= 32 && length == NtpMessageSize)
            std::memcpy(&answer[24], request + 40, 8);
        // The copy is cut to the caller's buffer, but the full answer length is returned, as a
        // datagram receive would report it.
        std::memcpy(out, answer.data(), std::min(size, answer.size()));
        return static_cast<int>(answer.size());
    }
    std::vector<std::string> servers;
    std::vector<Bytes> requests;

private:
    Bytes answer_;
    bool echo_;
};

class NtpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        ptable();
        // The directory name includes the process id, so test runs at the same time do not share
        // parameter files.
        dir_ = std::filesystem::temp_directory_path() / ("qmr-ntp-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        ptable().setPaths((dir_ / "params.dat").string(), (dir_ / "slot1").string());
        guard.set(p_ntp, "on");
        guard.set(p_ntp_server, "198.18.0.2");
        // p_ntp_done starts off, so a test can see that only a taken reply turns it on.
        guard.set(p_ntp_done, "off");
        // The simulated platform records the clock set; the RTC goes to a fake device.
        setPlatform(simPlatform());
        // The RTC path is given a fake device and a /dev/null descriptor, so setting the clock
        // never reaches a real RTC.
        sim::registerDevicePath(sysPath("/dev/rtc0"), [](const std::string &, int, int &fd) {
            fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            return std::make_unique<sim::DeviceFile>();
        });
    }
    // The steps reverse SetUp: the device path goes first, then the Linux platform and the
    // parameter paths come back, then the directory is removed.
    void TearDown() override {
        sim::unregisterDevicePath(sysPath("/dev/rtc0"));
        setPlatform(linuxPlatform());
        ptable().setPaths("", "");
        std::filesystem::remove_all(dir_);
    }
    ParamGuard guard;
    NetInterface iface;
    std::filesystem::path dir_;
};

TEST_F(NtpClientTest, SyncSetsTheAppliancesClockAndNtpDone) {
    auto *net = new FakeNtp(reply(3913056000u));
    NtpClient client(iface, net);
    dhcpLeaseStart = 0;
    EXPECT_TRUE(client.sync());
    ASSERT_EQ(net->servers.size(), 1u);
    EXPECT_EQ(net->servers[0], "198.18.0.2");
    EXPECT_EQ(ntpServerAddress().port(), 123);
    timeval now{};
    // The simulated wall clock moves on from the time that was set, so it is checked against a
    // 60-second window, not for equality.
    ASSERT_EQ(platform().wallClock(&now), 0);
    EXPECT_GE(now.tv_sec, 1704067200);
    EXPECT_LT(now.tv_sec, 1704067200 + 60);
    EXPECT_TRUE(p_ntp_done->isOn());
    // A clock set must not touch the DHCP lease start when it is zero.
    EXPECT_EQ(dhcpLeaseStart.load(), 0);

    // Off, or without a server: nothing is asked.
    p_ntp->setText("off", -1);
    EXPECT_FALSE(client.sync());
    p_ntp->setText("on", -1);
    p_ntp_server->setText("", -1);
    EXPECT_FALSE(client.sync());
    // Neither refused sync reached the network: the fake still holds only the first exchange.
    EXPECT_EQ(net->servers.size(), 1u);
}

TEST_F(NtpClientTest, AReplyOfAnotherLengthOrToNoRequestLeavesTheClockAlone) {
    struct Case {
        const char *what;
        Bytes answer;
        bool echo;
    } cases[] = {
        {"47 bytes", reply(3913056000u, 47), true},
        // Anyone who can send from the server's address, without the request's mark.
        {"no originate time", reply(3913056000u), false},
        {"stratum 0",
         [] {
             Bytes r = reply(3913056000u);
             r[1] = 0;
             return r;
         }(),
         true},
    };
    for (const Case &c : cases) {
        timeval before{};
        platform().wallClock(&before);
        NtpClient client(iface, new FakeNtp(c.answer, c.echo));
        EXPECT_FALSE(client.sync()) << c.what;
        timeval after{};
        platform().wallClock(&after);
        // A difference under 5 seconds shows that the clock was not moved.
        EXPECT_LT(after.tv_sec - before.tv_sec, 5) << c.what;
        EXPECT_FALSE(p_ntp_done->isOn()) << c.what;
    }
}

Bytes ping(const char *destination, uint8_t protocol = 1, uint8_t icmpType = 8, size_t length = 64) {
    Bytes p(length, 0);
    // 0x45 is an IPv4 header of five 32-bit words, so the ICMP type lands at byte 20.
    p[0] = 0x45;
    // Protocol 1 is ICMP and 6 is TCP. ICMP type 8 is an echo request and 0 an echo reply.
    p[9] = protocol;
    inet_pton(AF_INET, destination, &p[16]);
    if (length > 20) p[20] = icmpType;
    return p;
}

TEST(ArpPing, OnlyAnEchoRequestToAUsableAddressQualifies) {
    struct Case {
        Bytes packet;
        const char *taken; // null: refused
    } cases[] = {
        {ping("10.1.2.3"), "10.1.2.3"},    {ping("192.168.1.50"), "192.168.1.50"},
        {ping("192.168.1.255"), nullptr},  {ping("239.1.1.1"), nullptr},
        {ping("169.254.9.9"), nullptr},    {ping("127.0.0.5"), nullptr},
        {ping("0.1.2.3"), nullptr},        {ping("10.1.2.3", 6), nullptr},
        {ping("10.1.2.3", 1, 0), nullptr}, {ping("10.1.2.3", 1, 8, 28), nullptr},
    };
    for (const Case &c : cases) {
        uint32_t got = arpPingTarget(c.packet.data(), c.packet.size());
        if (c.taken == nullptr) {
            EXPECT_EQ(got, 0u);
            continue;
        }
        in_addr want{};
        inet_pton(AF_INET, c.taken, &want);
        EXPECT_EQ(got, want.s_addr) << c.taken;
    }
    // With IPv4 options the ICMP header starts later.
    Bytes withOptions = ping("10.1.2.3", 1, 0);
    // 0x46 gives a 24-byte header, so byte 20 (an echo reply type) becomes option space and the
    // echo request type at byte 24 is the one read.
    withOptions[0] = 0x46;
    withOptions[24] = 8;
    EXPECT_NE(arpPingTarget(withOptions.data(), withOptions.size()), 0u);

    struct Prefix {
        const char *address;
        int prefix;
    } prefixes[] = {
        {"10.1.2.3", 8}, {"127.255.0.1", 8}, {"172.16.5.5", 16}, {"191.0.0.1", 16}, {"192.168.1.50", 24}};
    for (const Prefix &p : prefixes) {
        in_addr a{};
        inet_pton(AF_INET, p.address, &a);
        EXPECT_EQ(classPrefix(a.s_addr), p.prefix) << p.address;
    }
}

} // namespace
