// The user name and auth flag read from an SNMPv3 message before the library takes it:
// messages as managers send them, in short and long length forms, and everything that
// is no such message, cut at every length.
#include "snmp/snmp_internal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes tlv(uint8_t tag, const Bytes &body, bool longForm = false) {
    Bytes out{tag};
    if (longForm || body.size() > 127) {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(body.size() >> 8));
        out.push_back(static_cast<uint8_t>(body.size()));
    } else {
        out.push_back(static_cast<uint8_t>(body.size()));
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes text(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

struct Message {
    uint8_t version = 3;
    uint8_t flags = 0x05; // authenticated, reportable
    uint8_t model = 3;
    std::string user = "Admin";
    bool longForm = false;
};

Bytes encode(const Message &m) {
    Bytes global = tlv(0x30, cat({tlv(0x02, {0x12, 0x34, 0x56, 0x78}), tlv(0x02, {0x00, 0xff, 0xe3}),
                                  tlv(0x04, {m.flags}), tlv(0x02, {m.model})}));
    Bytes usm = tlv(
        0x30,
        cat({tlv(0x04, text("KVX123456789")), tlv(0x02, {0x01}), tlv(0x02, {0x00, 0x80, 0x00, 0x00, 0x01}),
             tlv(0x04, text(m.user), m.longForm), tlv(0x04, Bytes(12, 0)), tlv(0x04, {})}),
        m.longForm);
    Bytes scoped = tlv(0x30, cat({tlv(0x04, {}), tlv(0x04, {}), tlv(0xa0, {})}));
    return tlv(0x30, cat({tlv(0x02, {m.version}), global, tlv(0x04, usm, m.longForm), scoped}), m.longForm);
}

TEST(UsmHeader, TheUserAndAuthFlagOfAnSnmpv3MessageAreRead) {
    struct Case {
        Message message;
        bool read;
        std::string user;
        bool authenticated;
    } cases[] = {
        {{}, true, "Admin", true},
        {{.flags = 0x04}, true, "Admin", false},
        {{.flags = 0x07}, true, "Admin", true},
        {{.user = ""}, true, "", true},
        {{.user = std::string(32, 'u')}, true, std::string(32, 'u'), true},
        {{.longForm = true}, true, "Admin", true},
        {{.user = std::string(33, 'u')}, false, "", false},
        {{.version = 1}, false, "", false},
        {{.model = 1}, false, "", false},
    };
    for (const Case &c : cases) {
        Bytes b = encode(c.message);
        std::string user = "unset";
        bool authenticated = false;
        EXPECT_EQ(usmMessageUser(b.data(), b.size(), user, authenticated), c.read) << c.message.user;
        if (!c.read) continue;
        EXPECT_EQ(user, c.user);
        EXPECT_EQ(authenticated, c.authenticated);
    }
}

TEST(UsmHeader, CutOrBrokenMessagesAreNoMessages) {
    Bytes whole = encode({});
    std::string user;
    bool authenticated = false;
    // Cut anywhere inside the security parameters (the scoped data is not read).
    size_t userEnd = 0;
    for (size_t i = 0; i + 5 <= whole.size(); i++)
        if (std::string(whole.begin() + i, whole.begin() + i + 5) == "Admin") userEnd = i + 5;
    ASSERT_GT(userEnd, 0u);
    for (size_t n = 0; n < userEnd; n++)
        EXPECT_FALSE(usmMessageUser(whole.data(), n, user, authenticated)) << n;
    // Lengths that claim more than there is, or a length of more than four bytes.
    Bytes longer = whole;
    longer[1] = static_cast<uint8_t>(longer[1] + 1);
    EXPECT_FALSE(usmMessageUser(longer.data(), longer.size(), user, authenticated));
    Bytes huge = {0x30, 0x85, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x01, 0x03};
    EXPECT_FALSE(usmMessageUser(huge.data(), huge.size(), user, authenticated));
    Bytes community = tlv(0x30, cat({tlv(0x02, {0x01}), tlv(0x04, text("velmor")), tlv(0xa0, {})}));
    EXPECT_FALSE(usmMessageUser(community.data(), community.size(), user, authenticated));
    EXPECT_FALSE(usmMessageUser(nullptr, 10, user, authenticated));
}

} // namespace
