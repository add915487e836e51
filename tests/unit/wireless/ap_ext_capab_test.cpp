// The Extended Capabilities element of the AP (bit positions as 802.11 numbers them:
// bit 2 extended channel switching, bits 70/71 FTM responder/initiator), a station's
// Supported Operating Classes element, and the IPv4 texts of the AP configuration.
#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_ext_capab.h"
#include "wireless/ap/ap_iface.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// An extended capabilities body with the given bit numbers set.
Bytes bits(std::initializer_list<int> set, size_t len) {
    // Bit n lands in byte n / 8 at position n % 8, so bits({70}, 9) sets 0x40 in byte 8; every n
    // must be below 8 × len.
    Bytes b(len, 0);
    for (int n : set)
        b[static_cast<size_t>(n / 8)] |= static_cast<uint8_t>(1 << (n % 8));
    return b;
}

// One BSS set up by hand with its own slot array, so ap_eid_ext_capab has a BSS to read the FTM
// roles from and an interface for the driver fields.
struct ApExtCapab : ::testing::Test {
    ap_interface *iface = nullptr;
    ap_config *conf = nullptr;
    ap_bss *bss = nullptr;
    void SetUp() override {
        conf = apd_config_new_default();
        iface = ap_iface_alloc(nullptr);
        iface->conf = conf;
        iface->num_bss = 1;
        iface->bss = static_cast<ap_bss **>(calloc(1, sizeof(ap_bss *)));
        bss = iface->bss[0] = ap_bss_alloc(iface, conf, conf->bss[0]);
    }
    void TearDown() override { ap_iface_free(iface); }
    Bytes element() {
        uint8_t buf[64];
        // ap_eid_ext_capab returns the end of what it wrote, so an empty vector means no element;
        // 64 bytes hold the largest case, 2 + 20.
        return Bytes(buf, ap_eid_ext_capab(bss, buf));
    }
};

TEST_F(ApExtCapab, ElementFromTheRolesAndTheDriversBits) {
    struct Case {
        const char *what;
        int ftm_responder, ftm_initiator;
        uint32_t drv_flags;
        Bytes drv_value, drv_mask;
        Bytes want; // body; empty: no element
    };
    // FTM bits 70 and 71 lie in byte 8, so their bodies are 9 bytes. The driver's mask 0x04 over a
    // zero byte 0 clears bit 2 from channel switching, which leaves only bit 8 from value byte 1,
    // a 2-byte body. The value {0x01, 0, 0, 0} shrinks to 1 byte.
    const Case cases[] = {
        {"nothing to announce", 0, 0, 0, {}, {}, {}},
        {"channel switching alone needs a driver length", 0, 0, WPA_DRIVER_FLAGS_AP_CSA, {}, {}, {}},
        {"FTM responder", 1, 0, 0, {}, {}, bits({70}, 9)},
        {"FTM initiator with channel switching", 0, 1, WPA_DRIVER_FLAGS_AP_CSA, {}, {}, bits({2, 71}, 9)},
        {"driver bits", 0, 0, 0, {0x00, 0x00, 0x08}, {0x00, 0x00, 0x08}, bits({19}, 3)},
        {"driver's trailing zero bytes are dropped",
         0,
         0,
         0,
         {0x01, 0x00, 0x00, 0x00},
         {0x01, 0, 0, 0},
         bits({0}, 1)},
        {"driver mask clears a bit of its own",
         0,
         0,
         WPA_DRIVER_FLAGS_AP_CSA,
         {0x00, 0x01},
         {0x04, 0x01},
         bits({8}, 2)},
        {"driver value beside FTM", 1, 0, 0, {0x00, 0x00, 0x00, 0x80}, {0, 0, 0, 0x80}, bits({31, 70}, 9)},
        {"every byte the driver has", 0, 0, 0, bits({8 * 19 + 5}, 20), bits({8 * 19 + 5}, 20),
         bits({8 * 19 + 5}, 20)},
    };
    for (const Case &c : cases) {
        conf->bss[0]->ftm_responder = c.ftm_responder;
        conf->bss[0]->ftm_initiator = c.ftm_initiator;
        iface->drv_flags = c.drv_flags;
        // The driver fields point into this case's vectors, valid only for this pass.
        iface->extended_capa = c.drv_value.empty() ? nullptr : c.drv_value.data();
        iface->extended_capa_mask = c.drv_mask.empty() ? nullptr : c.drv_mask.data();
        iface->extended_capa_len = static_cast<unsigned int>(c.drv_value.size());
        Bytes want;
        if (!c.want.empty()) {
            // Element ID 127 and the body length come before the body.
            want = {127, static_cast<uint8_t>(c.want.size())};
            want.insert(want.end(), c.want.begin(), c.want.end());
        }
        EXPECT_EQ(element(), want) << c.what;
    }
    // Cleared so the interface keeps no pointer into the case vectors after the loop.
    iface->extended_capa = iface->extended_capa_mask = nullptr;
}

TEST(ApStaExtCapab, ExtendedChannelSwitchingOfAStation) {
    const Bytes with = bits({2}, 1), without = bits({0, 1, 3, 7, 9}, 2);
    // Bit 2 of the station's first byte decides; the other set has every tested bit but 2.
    EXPECT_EQ(ap_sta_ext_capab_ecsa(with.data(), with.size()), 1);
    EXPECT_EQ(ap_sta_ext_capab_ecsa(without.data(), without.size()), 0);
    // A zero length or a null body reads as no support.
    EXPECT_EQ(ap_sta_ext_capab_ecsa(with.data(), 0), 0);
    EXPECT_EQ(ap_sta_ext_capab_ecsa(nullptr, 1), 0);
}

TEST(ApSuppOpClasses, ParsingAStationsElement) {
    struct Case {
        const char *what;
        Bytes body;
        int result;
        uint8_t current;
        Bytes classes;
        size_t extension_len;
    };
    const Case cases[] = {
        {"current class only", {81}, 0, 81, {}, 0},
        {"current and list", {81, 81, 83, 84, 115}, 0, 81, {81, 83, 84, 115}, 0},
        {"list then extension sequence", {115, 115, 118, 130, 128, 0, 128, 1}, 0, 115, {115, 118}, 5},
        {"list then duple sequence", {81, 81, 0, 81, 6}, 0, 81, {81}, 3},
        {"empty", {}, -1, 0, {}, 0},
    };
    for (const Case &c : cases) {
        ap_supp_op_classes out{};
        // The first byte is the current class and the following ones the list. A 130 or a 0 byte
        // ends the list and starts the extension, whose length counts from that byte on: {130,
        // 128, 0, 128, 1} is 5 and {0, 81, 6} is 3.
        ASSERT_EQ(ap_parse_supp_op_classes(c.body.data(), c.body.size(), &out), c.result) << c.what;
        if (c.result < 0) continue;
        EXPECT_EQ(out.current, c.current) << c.what;
        EXPECT_EQ(Bytes(out.classes, out.classes + out.num_classes), c.classes) << c.what;
        EXPECT_EQ(out.extension_len, c.extension_len) << c.what;
    }
    // A null body fails even with a nonzero length.
    EXPECT_EQ(ap_parse_supp_op_classes(nullptr, 3, nullptr), -1);
}

TEST(ApSuppOpClasses, ALaterAssociationReplacesTheCopyAndOneWithoutKeepsIt) {
    ap_station sta{};
    const Bytes first = {81, 81, 83}, second = {115, 115};
    EXPECT_EQ(ap_copy_sta_supp_op_classes(&sta, first.data(), first.size()), 0);
    ASSERT_NE(sta.supp_op_classes, nullptr);
    // The copy is a length byte followed by the body: 3, 81, 81, 83.
    EXPECT_EQ(Bytes(sta.supp_op_classes, sta.supp_op_classes + 4), (Bytes{3, 81, 81, 83}));
    EXPECT_EQ(ap_sta_supports_op_class(&sta, 83), 1);
    EXPECT_EQ(ap_sta_supports_op_class(&sta, 115), 0);
    // A later element replaces the copy, now 2, 115, 115.
    EXPECT_EQ(ap_copy_sta_supp_op_classes(&sta, second.data(), second.size()), 0);
    EXPECT_EQ(Bytes(sta.supp_op_classes, sta.supp_op_classes + 3), (Bytes{2, 115, 115}));
    // No element, or an empty one: the stored copy stays.
    EXPECT_EQ(ap_copy_sta_supp_op_classes(&sta, nullptr, 0), 0);
    EXPECT_EQ(ap_copy_sta_supp_op_classes(&sta, second.data(), 0), -1);
    EXPECT_EQ(Bytes(sta.supp_op_classes, sta.supp_op_classes + 3), (Bytes{2, 115, 115}));
    ap_free_sta_supp_op_classes(&sta);
    // Freeing leaves the pointer null.
    EXPECT_EQ(sta.supp_op_classes, nullptr);
}

TEST(ApIpAddress, TextsTheConfigurationAccepts) {
    struct Case {
        const char *text;
        int result;
        const char *dotted;
    };
    const Case cases[] = {
        {"192.168.49.1", 0, "192.168.49.1"}, {"10.1", 0, "10.0.0.1"},      {"127.1.2", 0, "127.1.0.2"},
        {"0x0a000001", 0, "10.0.0.1"},       {"gateway.lan", -1, nullptr}, {"", -1, nullptr},
        {"1.2.3.4.5", -1, nullptr},          {"256.1.1.1", -1, nullptr},   {"fe80::1", -1, nullptr},
    };
    for (const Case &c : cases) {
        ap_ip_addr a{};
        EXPECT_EQ(ip_address_from_text(c.text, &a), c.result) << c.text;
        if (c.result < 0) continue;
        EXPECT_EQ(a.af, 2) << c.text;
        char txt[INET_ADDRSTRLEN];
        in_addr in{};
        // v4 goes straight into s_addr, so it is kept in network byte order.
        in.s_addr = a.v4;
        EXPECT_STREQ(inet_ntop(AF_INET, &in, txt, sizeof(txt)), c.dotted) << c.text;
    }
}

} // namespace
