// The request text of the AP's "DEAUTHENTICATE " and "DISASSOCIATE " commands: the
// station address and the reason, test and tx options, and what is refused.
#include "wireless/ap/ap_ctrl.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(ApRemoveRequest, ReadsAddressAndOptions) {
    struct Case {
        const char *text;
        uint8_t addr0, addr5;
        int reason, test, tx;
    } cases[] = {
        {"02:00:00:00:bb:01", 0x02, 0x01, 2, -1, 1},
        {"ff:ff:ff:ff:ff:ff reason=7", 0xff, 0xff, 7, -1, 1},
        {"02:00:00:00:bb:01 tx=0 reason=1", 0x02, 0x01, 1, -1, 0},
        {"02:00:00:00:bb:01 test=1", 0x02, 0x01, 2, 1, 1},
        {"02:00:00:00:bb:01 reason=65535 tx=1", 0x02, 0x01, 65535, -1, 1},
        {"02:00:00:00:bb:01 noreason=5", 0x02, 0x01, 2, -1, 1}, // not the reason option
    };
    for (const auto &c : cases) {
        ap_remove_request req{};
        ASSERT_EQ(ap_remove_parse(c.text, &req), 0) << c.text;
        EXPECT_EQ(req.addr[0], c.addr0) << c.text;
        EXPECT_EQ(req.addr[5], c.addr5) << c.text;
        EXPECT_EQ(req.reason, c.reason) << c.text;
        EXPECT_EQ(req.test, c.test) << c.text;
        EXPECT_EQ(req.tx, c.tx) << c.text;
    }
}

TEST(ApRemoveRequest, RefusesBadAddressesAndValues) {
    const char *const bad[] = {
        "",                                         // nothing
        "02:00:00:00:bb",                           // short address
        "02:00:00:00:bb:zz",                        // not hex
        "02:00:00:00:bb:01x",                       // text glued to the address
        "02:00:00:00:bb:01 reason=",                // no value
        "02:00:00:00:bb:01 reason=x",               // not a number
        "02:00:00:00:bb:01 reason=65536",           // beyond 16 bits
        "02:00:00:00:bb:01 reason=-1",              // negative
        "02:00:00:00:bb:01 reason=3x",              // junk after the value
        "02:00:00:00:bb:01 tx=2",                   // flag beyond 1
        "02:00:00:00:bb:01 test=99999999999999999", // overflow
    };
    for (const char *text : bad) {
        ap_remove_request req{};
        EXPECT_EQ(ap_remove_parse(text, &req), -1) << text;
    }
    ap_remove_request req{};
    EXPECT_EQ(ap_remove_parse(nullptr, &req), -1);
}

} // namespace
