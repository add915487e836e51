// The Host values a state-changing request is taken for: the appliance's addresses in
// every form a browser writes them, its names, and nothing that merely resembles them.

#include "web/own_host.h"

#include <gtest/gtest.h>

namespace {

TEST(OwnHost, AddressesAndNamesOfTheApplianceAreItsOwnAndOthersAreNot) {
    // Addresses match only in the form a Host header carries them: IPv6 in brackets, hex in either
    // case, optionally with a percent-encoded zone or a port; a bare IPv6 address or a bracketed
    // IPv4 one is refused.
    std::vector<InetAddress> addresses = {InetAddress::fromText("198.18.0.1"),
                                          InetAddress::fromText("fe80::1234:5678"),
                                          InetAddress::fromText("2001:db8::7")};
    // Plain names match case-insensitively and may end in a dot, but never with ".local"; the
    // empty entry must not make an empty or dot-only Host count as own.
    std::vector<std::string> names = {"QMR-0287A1", "printroom", ""};
    // Only this name takes ".local", optionally with a dash and a short number ("-2" is taken,
    // "-x", "-" and "-1234567" are not).
    const std::string mdns = "QMR-0287A1";
    struct Case {
        const char *host;
        bool own;
    } cases[] = {
        {"198.18.0.1", true},
        {"198.18.0.1:8080", true},
        {"[fe80::1234:5678]", true},
        {"[fe80::1234:5678]:443", true},
        {"[fe80::1234:5678%25eth0]", true},
        {"[2001:DB8::7]", true},
        {"qmr-0287a1", true},
        {"QMR-0287A1:80", true},
        {"printroom", true},
        {"PrintRoom.", true},
        {"qmr-0287a1.local", true},
        {"qmr-0287a1-2.local:80", true},
        {"qmr-0287a1.local.", true},
        {"evil.example", false},
        {"evil.example:80", false},
        {"198.18.0.2", false},
        {"198.18.0.1.evil.example", false},
        {"[198.18.0.1]", false},
        {"fe80::1234:5678", false},
        {"[fe80::1234:5678", false},
        {"[fe80::1234:5678]x", false},
        {"[::1]", false},
        {"qmr-0287a1.evil.example", false},
        {"printroom.local", false},
        {"qmr-0287a1-.local", false},
        {"qmr-0287a1-x.local", false},
        {"qmr-0287a1-1234567.local", false},
        {"xqmr-0287a1.local", false},
        {".local", false},
        {"local", false},
        {"", false},
        {":80", false},
        {"[]", false},
    };
    // Each failure prints the Host value that was judged wrongly.
    for (const Case &c : cases)
        EXPECT_EQ(hostIsOneOf(c.host, addresses, names, mdns), c.own) << c.host;
}

} // namespace
