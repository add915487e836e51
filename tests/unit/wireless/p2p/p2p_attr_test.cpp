// P2P elements on hand-built bytes: the attribute walk and its limits, Device Info and
// Group Info, attributes split over elements, the text form and the builders read back.
#include "wireless/core/wpabuf.h"
#include "wireless/p2p/p2p_i.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Lays out one attribute: the id, a 16-bit length stored low byte first, then the body; a 333-byte
// body gets the length bytes 0x4d, 0x01.
Bytes attr(uint8_t id, const Bytes &body) {
    Bytes b{id, static_cast<uint8_t>(body.size()), static_cast<uint8_t>(body.size() >> 8)};
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// Wraps attributes in a vendor element (id 221) whose one-byte length also counts the four prefix
// bytes after it, so each caller keeps the attributes of one element at 251 bytes or fewer.
Bytes p2p_ie(const Bytes &attrs) {
    Bytes b{221, static_cast<uint8_t>(attrs.size() + 4), 0x50, 0x6f, 0x9a, 0x09};
    b.insert(b.end(), attrs.begin(), attrs.end());
    return b;
}

// Concatenates the parts in order; it is used both for attribute streams and for whole element
// lists.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A Device Info body: address, methods, type, no secondary types, a name attribute.
Bytes device_info(const std::string &name, uint16_t name_type = 0x1011, uint8_t sec = 0) {
    // Fixed part: device address 02:00:00:00:00:09, config methods 0x0188 high byte first, primary
    // type 0-1/0050F204/0-1 (printed as 1-0050F204-1), then the count of secondary types that
    // follow as 8 bytes each.
    Bytes b{2, 0, 0, 0, 0, 9, 0x01, 0x88, 0, 1, 0x00, 0x50, 0xf2, 0x04, 0, 1, sec};
    for (uint8_t i = 0; i < sec; i++)
        b.insert(b.end(), {0, 7, 0x00, 0x50, 0xf2, 0x04, 0, 1});
    // The name attribute header has its type and 2-byte length high byte first, unlike P2P
    // attribute headers; the length's high byte is always 0 here, so names stay under 256 bytes.
    b.insert(b.end(), {static_cast<uint8_t>(name_type >> 8), static_cast<uint8_t>(name_type), 0,
                       static_cast<uint8_t>(name.size())});
    b.insert(b.end(), name.begin(), name.end());
    return b;
}

// Body of 29 bytes: device address ending in n, interface address ending in n, capability 0x05,
// config methods 0x0080, the same primary type, no secondary types, and the one-letter name "c";
// the leading length byte makes each descriptor 30 bytes.
Bytes client_desc(uint8_t n) {
    Bytes body{2, 0, 0,    0,    1,    n,    2, 0, 0, 0,    2,    n, 0x05, 0x00, 0x80,
               0, 1, 0x00, 0x50, 0xf2, 0x04, 0, 1, 0, 0x10, 0x11, 0, 1,    'c'};
    Bytes b{static_cast<uint8_t>(body.size())};
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// Descriptors back to back with no separator, so 49 clients take 1470 bytes.
Bytes group_info(int clients) {
    Bytes b;
    for (int i = 0; i < clients; i++) {
        Bytes d = client_desc(static_cast<uint8_t>(i));
        b.insert(b.end(), d.begin(), d.end());
    }
    return b;
}

// Zeroing first means every pointer field the parser does not fill stays null, which the tests
// check and which p2p_parse_free is then handed even after a failed parse.
int parse_ies(const Bytes &ies, p2p_message *msg) {
    memset(msg, 0, sizeof(*msg));
    return p2p_parse_ies(ies.data(), ies.size(), msg);
}

struct ParseCase {
    const char *what;
    Bytes ies;
    int result;
};

TEST(P2pParse, AttributeWalkAcceptsAndRefusesByLength) {
    const ParseCase cases[] = {
        {"capability", p2p_ie(attr(P2P_ATTR_CAPABILITY, {0x25, 0x00})), 0},
        {"attribute length past the end", p2p_ie(Bytes{P2P_ATTR_CAPABILITY, 5, 0, 0x25, 0}), -1},
        {"two bytes left for a header", p2p_ie(Bytes{P2P_ATTR_CAPABILITY, 0}), -1},
        {"listen channel of length 0 ignored", p2p_ie(attr(P2P_ATTR_LISTEN_CHANNEL, {})), 0},
        {"listen channel of length 3", p2p_ie(attr(P2P_ATTR_LISTEN_CHANNEL, {'X', 'X', 4})), -1},
        {"operating channel of length 0 ignored", p2p_ie(attr(P2P_ATTR_OPERATING_CHANNEL, {})), 0},
        {"short status", p2p_ie(attr(P2P_ATTR_STATUS, {})), -1},
        {"short device id", p2p_ie(attr(P2P_ATTR_DEVICE_ID, {1, 2, 3, 4, 5})), -1},
        {"group id of 39 bytes", p2p_ie(attr(P2P_ATTR_GROUP_ID, Bytes(39, 'a'))), -1},
        {"group id of 38 bytes", p2p_ie(attr(P2P_ATTR_GROUP_ID, Bytes(38, 'a'))), 0},
        {"persistent group of 39 bytes", p2p_ie(attr(P2P_ATTR_PERSISTENT_GROUP, Bytes(39, 'a'))), -1},
        {"unknown attribute skipped", p2p_ie(attr(200, {1, 2, 3})), 0},
        {"device info", p2p_ie(attr(P2P_ATTR_DEVICE_INFO, device_info("dev"))), 0},
        {"device info with a wrong name type", p2p_ie(attr(P2P_ATTR_DEVICE_INFO, device_info("dev", 0x1012))),
         -1},
        {"device info with a 33-byte name",
         p2p_ie(attr(P2P_ATTR_DEVICE_INFO, device_info(std::string(33, 'n')))), -1},
        {"device info whose secondary types do not fit",
         p2p_ie(attr(P2P_ATTR_DEVICE_INFO, Bytes{2, 0, 0, 0, 0, 9, 0, 0, 0, 1, 0, 0x50, 0xf2, 4, 0, 1, 3})),
         -1},
        {"short advertisement id", p2p_ie(attr(P2P_ATTR_ADVERTISEMENT_ID, Bytes(9, 0))), -1},
        {"a broken element list", Bytes{221, 10, 0x50, 0x6f}, -1},
    };
    // Each case gets its own message and frees it whether the parse passed or failed.
    for (const ParseCase &c : cases) {
        p2p_message msg;
        EXPECT_EQ(parse_ies(c.ies, &msg), c.result) << c.what;
        p2p_parse_free(&msg);
    }
}

// The attribute stream is cut after 9 bytes: the 5-byte capability plus the first 4 bytes of the
// Device Info attribute, so its header and body straddle two elements.
TEST(P2pParse, AttributesSplitOverTwoElementsAreOneStream) {
    const Bytes whole =
        cat({attr(P2P_ATTR_CAPABILITY, {0x25, 0x08}), attr(P2P_ATTR_DEVICE_INFO, device_info("split"))});
    const Bytes first(whole.begin(), whole.begin() + 9);
    const Bytes second(whole.begin() + 9, whole.end());
    p2p_message msg;
    // The two-byte element {0, 0} between them is an empty SSID element; the parser skips it for
    // the P2P stream yet records it, which is why msg.ssid is set and its length byte is 0.
    const Bytes ies = cat({p2p_ie(first), Bytes{0, 0}, p2p_ie(second)});
    ASSERT_EQ(parse_ies(ies, &msg), 0);
    ASSERT_NE(msg.capability, nullptr);
    EXPECT_EQ(msg.capability[1], 0x08);
    EXPECT_STREQ(msg.device_name, "split");
    EXPECT_EQ(msg.config_methods, 0x0188);
    ASSERT_NE(msg.ssid, nullptr);
    EXPECT_EQ(msg.ssid[0], 0);
    p2p_parse_free(&msg);
}

TEST(P2pParse, DeviceNameControlCharactersBecomeUnderscores) {
    p2p_message msg;
    // The literal is split because "\x1fc" would read as a single hex escape; tab and 0x1f each
    // become one underscore.
    ASSERT_EQ(parse_ies(p2p_ie(attr(P2P_ATTR_DEVICE_INFO, device_info("a\tb\x1f"
                                                                      "c"))),
                        &msg),
              0);
    EXPECT_STREQ(msg.device_name, "a_b_c");
    p2p_parse_free(&msg);
}

TEST(P2pParse, LongChannelListKeepsItsWholeLength) {
    // Country and 15 classes of 20 channels: 333 bytes, over two elements.
    Bytes list{'X', 'X', 4};
    for (uint8_t c = 0; c < 15; c++) {
        list.insert(list.end(), {static_cast<uint8_t>(100 + c), 20});
        for (uint8_t ch = 1; ch <= 20; ch++)
            list.push_back(ch);
    }
    const Bytes a = attr(P2P_ATTR_CHANNEL_LIST, list);
    // Cutting at 200 leaves 136 bytes for the second element; both fit the one-byte element
    // length, and the parsed length must still be the full 333.
    const Bytes ies =
        cat({p2p_ie(Bytes(a.begin(), a.begin() + 200)), p2p_ie(Bytes(a.begin() + 200, a.end()))});
    p2p_message msg;
    ASSERT_EQ(parse_ies(ies, &msg), 0);
    EXPECT_EQ(msg.channel_list_len, 333);
    p2p_parse_free(&msg);
}

TEST(P2pParse, LaterAttributeReplacesEarlier) {
    p2p_message msg;
    // Both status attributes are valid, so the message keeps a pointer to the last one seen.
    ASSERT_EQ(parse_ies(p2p_ie(cat({attr(P2P_ATTR_STATUS, {1}), attr(P2P_ATTR_STATUS, {7})})), &msg), 0);
    ASSERT_NE(msg.status, nullptr);
    EXPECT_EQ(*msg.status, 7);
    p2p_parse_free(&msg);
}

TEST(P2pParse, ActionFrameBodyStartsWithDialogToken) {
    p2p_message msg;
    const Bytes body = cat({Bytes{42}, p2p_ie(attr(P2P_ATTR_GROUP_OWNER_INTENT, {0x0f}))});
    // p2p_parse takes an action body whose first byte is the dialog token, here 42, and the
    // elements after it; an empty body is refused.
    ASSERT_EQ(p2p_parse(body.data(), body.size(), &msg), 0);
    EXPECT_EQ(msg.dialog_token, 42);
    ASSERT_NE(msg.go_intent, nullptr);
    EXPECT_EQ(*msg.go_intent, 0x0f);
    p2p_parse_free(&msg);
    EXPECT_EQ(p2p_parse(body.data(), 0, &msg), -1);
}

TEST(P2pParse, WpsElementFieldsComeBeforeDeviceInfo) {
    // WPS Device Name "wpsname", Config Methods 0x0080, Device Password ID 4.
    const Bytes wps_attrs{0x10, 0x11, 0, 7,    'w',  'p',  's',  'n', 'a', 'm', 'e', 0x10,
                          0x08, 0,    2, 0x00, 0x80, 0x10, 0x12, 0,   2,   0,   4};
    Bytes wps{221, static_cast<uint8_t>(wps_attrs.size() + 4), 0x00, 0x50, 0xf2, 0x04};
    wps.insert(wps.end(), wps_attrs.begin(), wps_attrs.end());
    p2p_message msg;
    ASSERT_EQ(parse_ies(wps, &msg), 0);
    EXPECT_STREQ(msg.device_name, "wpsname");
    EXPECT_EQ(msg.wps_config_methods, 0x0080);
    EXPECT_TRUE(msg.dev_password_id_present);
    EXPECT_EQ(msg.dev_password_id, 4);
    p2p_parse_free(&msg);
    // With a P2P Device Info after the WPS element, its name replaces the WPS one.
    ASSERT_EQ(parse_ies(cat({wps, p2p_ie(attr(P2P_ATTR_DEVICE_INFO, device_info("p2pname")))}), &msg), 0);
    EXPECT_STREQ(msg.device_name, "p2pname");
    p2p_parse_free(&msg);
}

TEST(P2pGroupInfo, FortyNineClientsAcceptedFiftyRefused) {
    p2p_group_info info;
    // 49 descriptors are accepted and the last one lands in client[48]; a 50th makes the parse
    // fail.
    const Bytes ok = group_info(49);
    EXPECT_EQ(p2p_group_info_parse(ok.data(), ok.size(), &info), 0);
    EXPECT_EQ(info.num_clients, 49u);
    EXPECT_STREQ(info.client[48].dev_name, "c");
    const Bytes too_many = group_info(50);
    EXPECT_EQ(p2p_group_info_parse(too_many.data(), too_many.size(), &info), -1);
}

TEST(P2pGroupInfo, DescriptorLengthMustFitAndHoldTheName) {
    p2p_group_info info;
    Bytes d = client_desc(1);
    d[0] = 23; // below the minimum
    EXPECT_EQ(p2p_group_info_parse(d.data(), d.size(), &info), -1);
    d = client_desc(1);
    // A length of 30 claims one byte more than the 29 that follow the length byte.
    d[0] = static_cast<uint8_t>(d.size()); // one past the data
    EXPECT_EQ(p2p_group_info_parse(d.data(), d.size(), &info), -1);
    d = client_desc(1);
    // This is the low byte of the name length, raised from 1 to 9 so the name runs past the
    // 29-byte descriptor.
    d[d.size() - 2] = 9; // name length past the descriptor
    EXPECT_EQ(p2p_group_info_parse(d.data(), d.size(), &info), -1);
}

TEST(P2pText, AttributesPrintAsBssLines) {
    const Bytes attrs =
        cat({attr(P2P_ATTR_CAPABILITY, {0x25, 0x09}), attr(P2P_ATTR_DEVICE_INFO, device_info("dev\tx")),
             attr(P2P_ATTR_GROUP_INFO, client_desc(3))});
    wpa_buf view;
    // The view points at a bare attribute stream, not an element, so no vendor prefix is skipped.
    wpa_buf_set(&view, attrs.data(), attrs.size());
    char text[1024];
    // The result is the number of characters written, matched against strlen of the text.
    const int n = p2p_attr_text(&view, text, text + sizeof(text));
    EXPECT_EQ(std::string(text), "p2p_dev_capab=0x25\np2p_group_capab=0x9\n"
                                 "p2p_primary_device_type=1-0050F204-1\n"
                                 "p2p_device_name=dev_x\n"
                                 "p2p_device_addr=02:00:00:00:00:09\n"
                                 "p2p_config_methods=0x188\n"
                                 "p2p_group_client: dev=02:00:00:00:01:03 iface=02:00:00:00:02:03"
                                 " dev_capab=0x5 config_methods=0x80 dev_type=1-0050F204-1 dev_name='c'\n");
    EXPECT_EQ(n, static_cast<int>(strlen(text)));
    // A short buffer keeps whole pieces only.
    char small[40];
    // The first line is 19 characters and the second 20, so 39 plus the terminator fill the 40
    // bytes exactly and the Device Info line is left out whole.
    const int m = p2p_attr_text(&view, small, small + sizeof(small));
    EXPECT_EQ(std::string(small), "p2p_dev_capab=0x25\np2p_group_capab=0x9\n");
    EXPECT_EQ(m, static_cast<int>(strlen(small)));
    // A capability claiming 9 body bytes with none present makes the whole text form fail with -1.
    const Bytes bad{P2P_ATTR_CAPABILITY, 9, 0};
    wpa_buf_set(&view, bad.data(), bad.size());
    EXPECT_EQ(p2p_attr_text(&view, text, text + sizeof(text)), -1);
}

TEST(P2pText, WpsMethodNames) {
    const std::pair<int, const char *> names[] = {{0, "not-ready"}, {1, "Display"}, {2, "Keypad"},
                                                  {3, "PBC"},       {4, "NFC"},     {5, "P2PS"},
                                                  {6, "??"},        {-1, "??"}};
    for (const auto &[m, name] : names)
        EXPECT_STREQ(p2p_wps_method_text(m), name) << m;
}

TEST(P2pQueries, CrossConnectGroupCapabilityAndDeviceAddress) {
    struct Case {
        Bytes attrs;
        bool forbidden;
        uint8_t group_capab;
        int addr_last; // -1: none
    } cases[] = {
        {attr(P2P_ATTR_MANAGEABILITY, {0x01}), true, 0, -1},
        {attr(P2P_ATTR_MANAGEABILITY, {0x03}), false, 0, -1},
        {attr(P2P_ATTR_CAPABILITY, {0x00, 0x1b}), false, 0x1b, -1},
        {attr(P2P_ATTR_DEVICE_ID, {2, 0, 0, 0, 0, 7}), false, 0, 7},
        {cat({attr(P2P_ATTR_DEVICE_ID, {2, 0, 0, 0, 0, 7}), attr(P2P_ATTR_DEVICE_INFO, device_info("d"))}),
         false, 0, 9},
        {Bytes{P2P_ATTR_MANAGEABILITY, 4, 0, 1}, false, 0, -1},
    };
    for (const Case &c : cases) {
        wpa_buf view;
        wpa_buf_set(&view, c.attrs.data(), c.attrs.size());
        EXPECT_EQ(p2p_ie_cross_connect_forbidden(&view), c.forbidden);
        EXPECT_EQ(p2p_ie_group_capability(&view), c.group_capab);
        uint8_t addr[6];
        // The returned pointer is read for the address, so its last byte identifies which
        // attribute supplied it.
        const uint8_t *found = p2p_ie_find_device_addr(&view, addr);
        if (c.addr_last < 0) {
            EXPECT_EQ(found, nullptr);
        } else {
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found[5], c.addr_last);
        }
    }
}

} // namespace
