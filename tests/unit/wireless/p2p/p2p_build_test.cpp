// The builders read back through the parser: every attribute the module writes parses to
// the values it was given, Device Info picks its config methods, and the preferred
// channel list says the length of what it holds.
#include "p2p_test_util.h"

#include "wireless/core/wpabuf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Owns a module built from cfg for the length of one test and destroys it on scope exit; creation
// can fail and leave p2p null, so each test asserts it is non-null before using it.
struct Module {
    p2p_module *p2p;
    explicit Module(const p2p_module_config &cfg) : p2p(p2p_module_create(&cfg)) {}
    ~Module() { p2p_module_destroy(p2p); }
};

// A 2000-byte buffer, room enough for every attribute EveryAttributeReadsBack writes into its two
// elements.
struct Buf {
    wpa_buf *b = wpa_buf_alloc(2000);
    ~Buf() { wpa_buf_free(b); }
};

// Zeroes msg first so attributes the buffer lacks read back as zero or null, then returns the
// parser's own result, where 0 means success; after a success the caller must call p2p_parse_free.
int parse(const Buf &buf, p2p_message *msg) {
    memset(msg, 0, sizeof(*msg));
    return p2p_parse_ies(wpa_buf_head(buf.b), wpa_buf_len(buf.b), msg);
}

TEST(P2pBuild, EveryAttributeReadsBack) {
    p2p_module_config cfg = p2p_test_config();
    Module m(cfg);
    ASSERT_NE(m.p2p, nullptr);
    Buf buf;
    // The two addresses differ only in their last byte, so each memcmp below shows which one a
    // field holds.
    const uint8_t a1[6] = {2, 0, 0, 0, 0, 0x11}, a2[6] = {2, 0, 0, 0, 0, 0x22};
    // The returned pointer marks the element's length byte. p2p_buf_update_ie_hdr fills it in once
    // the element's attributes are written, so each header call is paired with an update before
    // the next element starts.
    uint8_t *len = p2p_buf_add_ie_hdr(buf.b);
    p2p_buf_add_status(buf.b, 3);
    p2p_buf_add_capability(buf.b, 0x25, 0x0b);
    p2p_buf_add_device_id(buf.b, a1);
    p2p_buf_add_go_intent(buf.b, 7 << 1 | 1);
    p2p_buf_add_config_timeout(buf.b, 100, 20);
    // Three country bytes come first, so in the parsed body the operating class sits at index 3
    // (81) and the channel at index 4 (6).
    p2p_buf_add_listen_channel(buf.b, "XX\x04", 81, 6);
    p2p_buf_add_group_bssid(buf.b, a2);
    p2p_buf_add_ext_listen_timing(buf.b, 100, 1000);
    p2p_buf_add_intended_addr(buf.b, a2);
    const p2p_channels chans = p2p_test_social_channels();
    p2p_buf_add_channel_list(buf.b, "XX\x04", &chans);
    const p2p_noa_desc d{255, 40000, 100000, 0x12345678};
    p2p_buf_add_noa(buf.b, 1, 1, 10, &d, nullptr);
    p2p_buf_add_operating_channel(buf.b, "XX\x04", 81, 11);
    p2p_buf_add_invitation_flags(buf.b, 1);
    p2p_buf_add_group_id(buf.b, a1, reinterpret_cast<const uint8_t *>("DIRECT-ab"), 9);
    p2p_buf_update_ie_hdr(buf.b, len);

    // The rest in a second element, as a long frame would have it.
    len = p2p_buf_add_ie_hdr(buf.b);
    p2p_buf_add_device_info(buf.b, m.p2p, -1);
    const uint8_t hashes[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // Twelve bytes make two 6-byte hashes, matching the count of 2.
    p2p_buf_add_service_hash(buf.b, hashes, 2);
    p2p_buf_add_session_info(buf.b, "info");
    p2p_buf_add_connection_capability(buf.b, 2);
    const uint32_t id = 0x01020304;
    p2p_buf_add_advertisement_id(buf.b, &id, a1);
    p2p_buf_add_session_id(buf.b, &id, a2);
    p2p_buf_add_advertisement_id(buf.b, nullptr, a1); // skipped
    const uint8_t feat[2] = {1, 0};
    p2p_buf_add_feature_capability(buf.b, 2, feat);
    p2p_buf_add_persistent_group_info(buf.b, a2, reinterpret_cast<const uint8_t *>("DIRECT-cd"), 9);
    p2p_buf_add_p2p_interface(buf.b, a1);
    p2p_buf_update_ie_hdr(buf.b, len);

    p2p_message msg;
    // The attributes sit in two P2P elements, and every field below comes from one parse, so the
    // parser gathers attributes from both elements into one message.
    ASSERT_EQ(parse(buf, &msg), 0);
    EXPECT_EQ(*msg.status, 3);
    EXPECT_EQ(msg.capability[0], 0x25);
    EXPECT_EQ(msg.capability[1], 0x0b);
    EXPECT_EQ(memcmp(msg.device_id, a1, 6), 0);
    EXPECT_EQ(*msg.go_intent, 15);
    EXPECT_EQ(msg.config_timeout[0], 100);
    EXPECT_EQ(msg.listen_channel[3], 81);
    EXPECT_EQ(msg.listen_channel[4], 6);
    EXPECT_EQ(memcmp(msg.group_bssid, a2, 6), 0);
    // Extended listen timing holds two little-endian 16-bit values, the period first and then the
    // interval.
    EXPECT_EQ(p2p_get_le16(msg.ext_listen_timing), 100);
    EXPECT_EQ(p2p_get_le16(msg.ext_listen_timing + 2), 1000);
    // Three country bytes, then the class and count bytes, then the channels; the expectation
    // assumes the social list is one class with 11 channels.
    EXPECT_EQ(msg.channel_list_len, 3 + 2 + 11);
    EXPECT_EQ(msg.noa_len, 15u);
    EXPECT_EQ(msg.noa[1], 0x80 | 10);
    EXPECT_EQ(msg.operating_channel[4], 11);
    EXPECT_EQ(*msg.invitation_flags, 1);
    EXPECT_EQ(msg.group_id_len, 15u);
    EXPECT_STREQ(msg.device_name, "qmr-p2p");
    EXPECT_EQ(msg.config_methods, 0x1188);
    EXPECT_EQ(msg.service_hash_count, 2);
    EXPECT_EQ(msg.session_info_len, 4);
    EXPECT_EQ(*msg.conn_cap, 2);
    EXPECT_EQ(msg.adv_id[0], 0x04);
    EXPECT_EQ(memcmp(msg.adv_mac, a1, 6), 0);
    EXPECT_EQ(memcmp(msg.session_mac, a2, 6), 0);
    EXPECT_EQ(msg.feature_cap_len, 2);
    EXPECT_EQ(msg.persistent_ssid_len, 9);
    p2p_parse_free(&msg);
}

// Each row gives the configured methods and the peer's WPS method, and the methods the Device Info
// attribute must then carry. Both 0 and 0xffff fall back to 0x1188, a peer method overrides the
// configuration, NFC sends 0, and NOT_READY keeps the configured value.
TEST(P2pBuild, DeviceInfoConfigMethods) {
    struct Case {
        uint16_t configured;
        int peer_method;
        uint16_t sent;
    } cases[] = {
        {0, -1, 0x1188},
        {0xffff, -1, 0x1188},
        {0x0080, -1, 0x0080},
        {0x0008, P2P_WPS_PBC, 0x0080},
        {0x0008, P2P_WPS_P2PS, 0x1000},
        {0x0080, P2P_WPS_PIN_DISPLAY, 0x0108},
        {0x0080, P2P_WPS_PIN_KEYPAD, 0x0108},
        {0x0080, P2P_WPS_NFC, 0},
        {0x0080, P2P_WPS_NOT_READY, 0x0080},
    };
    // Each case gets a new module, so no configured value carries over between rows.
    for (const Case &c : cases) {
        p2p_module_config cfg = p2p_test_config();
        cfg.config_methods = c.configured;
        Module m(cfg);
        Buf buf;
        uint8_t *len = p2p_buf_add_ie_hdr(buf.b);
        p2p_buf_add_device_info(buf.b, m.p2p, c.peer_method);
        p2p_buf_update_ie_hdr(buf.b, len);
        p2p_message msg;
        ASSERT_EQ(parse(buf, &msg), 0);
        // Both inputs are streamed so a failure names its row.
        EXPECT_EQ(msg.config_methods, c.sent) << c.configured << " " << c.peer_method;
        p2p_parse_free(&msg);
    }
}

TEST(P2pBuild, LongDeviceNameIsCutSoTheFrameStillParses) {
    p2p_module_config cfg = p2p_test_config();
    const std::string name(40, 'n');
    cfg.dev_name = const_cast<char *>(name.c_str());
    Module m(cfg);
    Buf buf;
    uint8_t *len = p2p_buf_add_ie_hdr(buf.b);
    p2p_buf_add_device_info(buf.b, m.p2p, -1);
    p2p_buf_update_ie_hdr(buf.b, len);
    p2p_message msg;
    ASSERT_EQ(parse(buf, &msg), 0);
    // The 40-character name comes back as its first 32 characters, and parsing still succeeds.
    EXPECT_EQ(std::string(msg.device_name), name.substr(0, 32));
    p2p_parse_free(&msg);
}

TEST(P2pBuild, PreferredChannelListLengthCountsWrittenPairsOnly) {
    Buf buf;
    const unsigned int freqs[] = {2412, 1234, 5180};
    p2p_buf_add_pref_channel_list(buf.b, freqs, 3);
    const uint8_t *b = wpa_buf_head(buf.b);
    // Of the three frequencies, 1234 maps to no channel and is skipped. The buffer then holds a
    // 2-byte header, 4 bytes before the pairs, and two class/channel pairs: 2412 gives 81/1 and
    // 5180 gives 115/36.
    ASSERT_EQ(wpa_buf_len(buf.b), 2u + 4 + 4);
    EXPECT_EQ(b[1], 8); // 4 + 2 pairs, not 2 x 3 + 4
    EXPECT_EQ(b[6], 81);
    EXPECT_EQ(b[7], 1);
    EXPECT_EQ(b[8], 115);
    EXPECT_EQ(b[9], 36);
    p2p_message msg;
    ASSERT_EQ(parse(buf, &msg), 0);
    // Two written pairs of 2 bytes each make 4.
    EXPECT_EQ(msg.pref_freq_list_len, 4u);
    p2p_parse_free(&msg);
    Buf empty;
    // A count of zero writes nothing at all, not even a header.
    p2p_buf_add_pref_channel_list(empty.b, freqs, 0);
    EXPECT_EQ(wpa_buf_len(empty.b), 0u);
}

TEST(P2pBuild, WpsElementCarriesDeviceDataAndBlankForEmptyText) {
    p2p_module_config cfg = p2p_test_config();
    // The configured methods and the single 8-byte secondary type must come back unchanged from
    // the WPS element.
    cfg.config_methods = 0x0188;
    cfg.num_sec_dev_types = 1;
    const uint8_t sec[8] = {0, 3, 0x00, 0x50, 0xf2, 0x04, 0, 5};
    memcpy(cfg.sec_dev_type[0], sec, 8);
    Module m(cfg);
    Buf buf;
    // Password id 4 and true for all attributes. The model name is expected as the single blank '
    // ', and the manufacturer as the test config's 3 bytes.
    ASSERT_EQ(p2p_build_wps_ie(m.p2p, buf.b, 4, true), 0);
    p2p_message msg;
    ASSERT_EQ(parse(buf, &msg), 0);
    EXPECT_STREQ(msg.device_name, "qmr-p2p");
    EXPECT_EQ(msg.wps_config_methods, 0x0188);
    EXPECT_TRUE(msg.dev_password_id_present);
    EXPECT_EQ(msg.dev_password_id, 4);
    ASSERT_EQ(msg.model_name_len, 1u);
    EXPECT_EQ(msg.model_name[0], ' ');
    EXPECT_EQ(msg.manufacturer_len, 3u);
    EXPECT_EQ(msg.wps_sec_dev_type_list_len, 8u);
    p2p_parse_free(&msg);

    // Without all attributes and password: version and the vendor extension only.
    Buf small;
    // With -1 and false, no password id or device name is written, so the zeroed message keeps
    // device_name empty.
    ASSERT_EQ(p2p_build_wps_ie(m.p2p, small.b, -1, false), 0);
    ASSERT_EQ(parse(small, &msg), 0);
    EXPECT_FALSE(msg.dev_password_id_present);
    EXPECT_EQ(msg.device_name[0], '\0');
    p2p_parse_free(&msg);

    // Short of room: -1 instead of writing past the buffer.
    wpa_buf *tiny = wpa_buf_alloc(20);
    // A 20-byte buffer cannot hold the full element, so the build must return -1.
    EXPECT_EQ(p2p_build_wps_ie(m.p2p, tiny, 4, true), -1);
    wpa_buf_free(tiny);
}

// Each attribute costs 3 header bytes (id plus a little-endian 16-bit length), and an element
// holds 251 attribute bytes after its 4-byte prefix. For example, 100 and 300 give 103 + 148 = 251
// in the first element, since the long body starts in the space left, and the other 155 bytes go
// into the second. An empty stream still yields one element with no attribute bytes.
TEST(P2pBuild, AttributesLongerThanOneElementGoIntoSeveral) {
    // Sizes of attribute bodies, and the element sizes (attribute bytes) they must give:
    // whole attributes stay in one element while they fit; a body beyond an element's room
    // is continued in the next one.
    struct Case {
        std::vector<size_t> bodies;
        std::vector<size_t> elements;
    } cases[] = {
        {{}, {0}},
        {{10, 20}, {13 + 23}},
        {{200, 100}, {203, 103}}, // the second does not fit beside the first
        {{248}, {251}},           // exactly one element
        {{300}, {251, 52}},       // longer than an element: cut
        {{100, 300}, {103 + 148, 155}},
    };
    for (const Case &c : cases) {
        wpa_buf *attrs = wpa_buf_alloc(2000);
        for (size_t n : c.bodies) {
            wpa_buf_put_u8(attrs, P2P_ATTR_GROUP_INFO);
            wpa_buf_put_u8(attrs, static_cast<uint8_t>(n));
            wpa_buf_put_u8(attrs, static_cast<uint8_t>(n >> 8));
            for (size_t i = 0; i < n; i++)
                wpa_buf_put_u8(attrs, static_cast<uint8_t>(i));
        }
        Buf out;
        // The size predicted before building must equal what p2p_buf_add_p2p_ies then writes.
        const size_t room = p2p_ies_room(attrs);
        p2p_buf_add_p2p_ies(out.b, attrs);
        EXPECT_EQ(wpa_buf_len(out.b), room);
        // Walk the elements: each a P2P element, their bodies joined give the stream.
        std::vector<size_t> got;
        std::string joined;
        const uint8_t *pos = wpa_buf_head(out.b), *end = pos + wpa_buf_len(out.b);
        while (pos < end) {
            // Each element must have id 221 and a length that covers at least the 4-byte prefix
            // compared below.
            ASSERT_EQ(pos[0], 221);
            ASSERT_GE(pos[1], 4);
            // The element must end inside the buffer, so a bad length fails the test instead of
            // reading past end.
            ASSERT_LE(pos + 2 + pos[1], end);
            EXPECT_EQ(memcmp(pos + 2, "\x50\x6f\x9a\x09", 4), 0);
            got.push_back(pos[1] - 4u);
            joined.append(reinterpret_cast<const char *>(pos + 6), pos[1] - 4u);
            pos += 2 + pos[1];
        }
        EXPECT_EQ(got, c.elements);
        // The bodies joined in order must equal the input exactly, so splitting neither drops nor
        // reorders a byte.
        EXPECT_EQ(joined,
                  std::string(reinterpret_cast<const char *>(wpa_buf_head(attrs)), wpa_buf_len(attrs)));
        wpa_buf_free(attrs);
    }
}

// Zero peers is refused, and the passphrase length must lie in 8..63: 7 and 64 fail and 63
// succeeds. Between those calls only passphrase_len changes in cfg.
TEST(P2pModule, CreationRefusesBadLimits) {
    p2p_module_config cfg = p2p_test_config();
    cfg.max_peers = 0;
    EXPECT_EQ(p2p_module_create(&cfg), nullptr);
    cfg = p2p_test_config();
    cfg.passphrase_len = 7;
    EXPECT_EQ(p2p_module_create(&cfg), nullptr);
    cfg.passphrase_len = 64;
    EXPECT_EQ(p2p_module_create(&cfg), nullptr);
    cfg.passphrase_len = 63;
    p2p_module *p2p = p2p_module_create(&cfg);
    ASSERT_NE(p2p, nullptr);
    // The strings are the module's own copies.
    EXPECT_NE(p2p_get_config(p2p)->dev_name, cfg.dev_name);
    EXPECT_STREQ(p2p_get_config(p2p)->dev_name, "qmr-p2p");
    p2p_module_destroy(p2p);
}

} // namespace
