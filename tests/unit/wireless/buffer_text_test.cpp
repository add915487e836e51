// Byte buffers, event-line emitters and the text utilities of the supplicant.
#include "wireless/core/text.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/core/wpabuf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds the string from wpa_buf_head and wpa_buf_len rather than from a terminator, so zero bytes
// inside a buffer stay part of the compared value.
std::string bytes(const wpa_buf *b) {
    return std::string(reinterpret_cast<const char *>(wpa_buf_head(b)), wpa_buf_len(b));
}

// Traces the growth arithmetic: a 4-byte buffer holding 2 bytes can take 2 more in place, while
// holding 4 it must grow by 3 to a size of 7, and the bytes handed out by the next wpa_buf_put are
// expected to read as zero.
TEST(WpaBuf, ResizeConcatZeropadAndHex) {
    wpa_buf *b = wpa_buf_alloc(4);
    wpa_buf_put_data(b, "ab", 2);
    wpa_buf *same = b;
    ASSERT_EQ(wpa_buf_resize(&b, 2), 0);
    EXPECT_EQ(b, same); // room was left: nothing moves
    wpa_buf_put_data(b, "cd", 2);
    ASSERT_EQ(wpa_buf_resize(&b, 3), 0);
    EXPECT_EQ(b->size, 7u);
    uint8_t *tail = static_cast<uint8_t *>(wpa_buf_put(b, 3));
    EXPECT_EQ(tail[0] | tail[1] | tail[2], 0);

    wpa_buf *three = wpa_buf_alloc_copy("xyz", 3);
    // With a null first buffer, wpa_buf_concat yields the second buffer's bytes, so concat can
    // start a chain from nothing.
    wpa_buf *c = wpa_buf_concat(nullptr, three);
    EXPECT_EQ(bytes(c), "xyz");
    // The result is reassigned to c because the joined buffer comes back as the return value; the
    // second buffer is not freed here.
    c = wpa_buf_concat(c, wpa_buf_alloc_copy("!", 1));
    EXPECT_EQ(bytes(c), "xyz!");
    // A null second argument returns the first buffer pointer itself, not a copy.
    EXPECT_EQ(wpa_buf_concat(c, nullptr), c);

    // Padding to 4 puts the two zero bytes in front of the data, so the value keeps its place at
    // the end, as with a big-endian number.
    wpa_buf *z = wpa_buf_zeropad(wpa_buf_alloc_copy("\x01\x02", 2), 4);
    EXPECT_EQ(bytes(z), std::string("\0\0\x01\x02", 4));

    // An odd digit count ("abc") or a non-hex character ("0g") yields null rather than a partial
    // buffer.
    EXPECT_EQ(wpa_buf_parse_hex("abc"), nullptr);
    EXPECT_EQ(wpa_buf_parse_hex("0g"), nullptr);
    // Upper- and lower-case digits are both accepted: "1B" becomes 0x1b.
    wpa_buf *h = wpa_buf_parse_hex("0a1B");
    EXPECT_EQ(bytes(h), "\x0a\x1b");

    wpa_buf_free(b);
    wpa_buf_free(c);
    wpa_buf_clear_free(z);
    wpa_buf_free(h);
}

// Asking for 3 bytes from a 2-byte buffer must end the process with a message containing
// "overflow" instead of writing past the end.
TEST(WpaBufDeath, PutPastCapacityStops) {
    wpa_buf *b = wpa_buf_alloc(2);
    EXPECT_DEATH(wpa_buf_put(b, 3), "overflow");
    // The death statement runs in a child process, so the parent still owns b and releases it.
    wpa_buf_free(b);
}

// Global, because the callback gets no usable context pointer; each test that uses it clears it
// first.
std::vector<std::string> lines;
// Records each event as "level/type:text", taking exactly len bytes of txt.
void collect(void *, int level, wpa_msg_type type, const char *txt, size_t len) {
    lines.push_back(std::to_string(level) + "/" + std::to_string(type) + ":" + std::string(txt, len));
}

TEST(EventLines, CtrlVariantsNeedACallbackAndLevelsHaveNames) {
    lines.clear();
    // With no callback registered, the ctrl variant has nowhere to deliver, so "lost" must not
    // show up in lines.
    wpa_msg_register_cb(nullptr);
    wpa_msg_iface_ctrl(nullptr, MSG_INFO, "lost");
    wpa_msg_register_cb(collect);
    // The expected list gives the mapping: MSG_INFO is 3, MSG_WARNING 4 and MSG_ERROR 5, and the
    // iface, global and iface_only variants report types 0, 1 and 2.
    wpa_msg_iface(nullptr, MSG_INFO, "A %d", 1);
    wpa_msg_global(nullptr, MSG_ERROR, "B");
    wpa_msg_iface_only(nullptr, MSG_WARNING, "C");
    // Unregistered before the checks so later tests do not append to lines.
    wpa_msg_register_cb(nullptr);
    EXPECT_EQ(lines, (std::vector<std::string>{"3/0:A 1", "5/1:B", "4/2:C"}));
    // Level names map to the same numbers as the MSG_ constants: "warning" gives 4, an unknown
    // name -1.
    EXPECT_EQ(debug_level_from_str("warning"), 4);
    EXPECT_EQ(debug_level_from_str("LOUD"), -1);
    // Numbers outside the named levels print as "?", while 0 is the lowest named level.
    EXPECT_STREQ(debug_level_str(6), "?");
    EXPECT_STREQ(debug_level_str(0), "EXCESSIVE");
}

// hwaddr_parse accepts only the colon form and returns 0, while hwaddr_compact_parse returns the
// characters consumed: 17 for colon or dash form, 14 for dotted, 12 for bare hex, and -1 when no
// form matches.
TEST(TextUtils, AddressParsers) {
    uint8_t a[6], m[6];
    struct Case {
        const char *text;
        int parse;
        int compact;
    } cases[] = {
        {"00:11:22:33:44:55", 0, 17},
        {"00:11:22:33:44:5", -1, -1},
        {"0011.2233.4455", -1, 14},
        {"00-11-22-33-44-55", -1, 17},
        {"001122334455", -1, 12},
        {"zz:11:22:33:44:55", -1, -1},
        {"", -1, -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(hwaddr_parse(c.text, a), c.parse) << c.text;
        EXPECT_EQ(hwaddr_compact_parse(c.text, a), c.compact) << c.text;
    }
    // Text after the address is ignored, and with no "/mask" part the mask comes back all ones,
    // e.g. m[5] is 0xff.
    EXPECT_EQ(hwaddr_masked_parse("02:00:00:00:00:01 x", a, m, 0), 0);
    EXPECT_EQ(m[5], 0xff);
    // The last argument decides whether a "/mask" suffix is allowed: 0 refuses it, 1 stores it so
    // that m[3] is 0.
    EXPECT_EQ(hwaddr_masked_parse("02:00:00:00:00:01/ff:ff:ff:00:00:00", a, m, 0), -1);
    EXPECT_EQ(hwaddr_masked_parse("02:00:00:00:00:01/ff:ff:ff:00:00:00", a, m, 1), 0);
    EXPECT_EQ(m[3], 0);
    char buf[64];
    // Address, slash and mask take 17 + 1 + 17 = 35 characters.
    EXPECT_EQ(hwaddr_mask_txt(buf, sizeof(buf), a, m), 35);
    EXPECT_STREQ(buf, "02:00:00:00:00:01/ff:ff:ff:00:00:00");
    // A 17-byte buffer cannot hold 35 characters and a terminator, so the call fails instead of
    // truncating.
    EXPECT_EQ(hwaddr_mask_txt(buf, 17, a, m), -1);
}

TEST(TextUtils, EscapesAndQuotedStrings) {
    char txt[64];
    const uint8_t in[] = {0x09, 'A', 0x00, '"', '\\'};
    // Tab becomes \t, zero \x00, and the quote and backslash are each escaped, giving 11
    // characters from 5 bytes.
    printf_encode(txt, sizeof(txt), in, sizeof(in));
    EXPECT_STREQ(txt, "\\tA\\x00\\\"\\\\");
    // After "\t" only 4 of the 6 bytes remain, so even the plain 'A' is not written.
    printf_encode(txt, 6, in, sizeof(in)); // stops while fewer than 5 bytes remain
    EXPECT_STREQ(txt, "\\t");

    // Text from the air: both quotes and the backslash escaped, every other byte outside
    // the printable range as \xNN; the worst case of 64 bytes fits whole, more is cut at a
    // whole character.
    const uint8_t air[] = {'a', '\n', '\'', '"', '\\', 0x7f, 0xc3, 0x00};
    // Only the printable ASCII range passes through: 0x7f and 0xc3 count as outside it, and the
    // zero byte is escaped because the length, not a terminator, bounds the input.
    EXPECT_STREQ(air_text_escape(air, sizeof(air)).t, "a\\x0a\\'\\\"\\\\\\x7f\\xc3\\x00");
    // A null pointer gives an empty string rather than a failure.
    EXPECT_STREQ(air_text_escape(static_cast<const char *>(nullptr)).t, "");
    const std::string worst(64, '\n');
    // Each line feed becomes the four characters \x0a, so 64 of them need 256 characters, all
    // kept.
    EXPECT_EQ(strlen(air_text_escape(worst.c_str()).t), 4 * 64u);
    const std::string longer = std::string(255, 'x') + "\\";
    // The 255 letters fit, but the escaped backslash would need two more characters, so it is
    // dropped whole rather than left as a lone backslash.
    EXPECT_EQ(std::string(air_text_escape(longer.c_str()).t), std::string(255, 'x'));

    uint8_t out[16];
    // A single hex digit after \x is enough: "\x4" gives the byte 4.
    EXPECT_EQ(printf_decode(out, sizeof(out), "\\x4"), 1u);
    EXPECT_EQ(out[0], 4);
    // \101 is octal for 'A', an unknown escape such as \q keeps its letter, and \e gives the
    // escape byte 033.
    EXPECT_EQ(printf_decode(out, sizeof(out), "\\101\\q\\e"), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 3), "Aq\033");
    EXPECT_EQ(printf_decode(out, 2, "abcdef"), 2u); // bounded, no terminator room

    size_t len = 0;
    // Bare text is read as hex, so "abc" is refused, as is a quoted value with no closing quote.
    EXPECT_EQ(wpa_config_parse_string("abc", &len), nullptr);
    EXPECT_EQ(wpa_config_parse_string("\"open", &len), nullptr);
    // P"..." takes printf-style escapes, so \101 yields the single byte 'A' and len is 1.
    char *s = wpa_config_parse_string("P\"\\101\"", &len);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(s[0], 'A');
    free(s);
    // Only the first and last quotes delimit the value; the quote between them is kept.
    s = wpa_config_parse_string("\"a\"b\"", &len);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "a\"b");
    free(s);
    s = wpa_config_parse_string("6869", &len);
    EXPECT_STREQ(s, "hi");
    free(s);

    wpa_ssid_value ssid;
    // Text after the closing quote is ignored; the SSID is the quoted part only.
    EXPECT_EQ(parse_ssid_text("\"net one\" rest", &ssid), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(ssid.ssid), ssid.ssid_len), "net one");
    // An empty SSID is refused, and so is one of 34 characters, past the 32-byte limit.
    EXPECT_EQ(parse_ssid_text("\"\"", &ssid), -1);
    EXPECT_EQ(parse_ssid_text("\"0123456789012345678901234567890123\"", &ssid), -1);

    char u[8];
    // The surrounding single quotes are removed and \' becomes ', giving 3 characters.
    EXPECT_EQ(utf8_unescape("'a\\'b'", 0, u, sizeof(u)), 3u);
    EXPECT_STREQ(u, "a'b");
    // A trailing backslash with nothing to escape makes the whole call return 0.
    EXPECT_EQ(utf8_unescape("ab\\", 0, u, sizeof(u)), 0u);
    // "a'b" grows to 4 characters; a 4-byte output leaves no room for the terminator, so the call
    // returns 0 instead of a cut result.
    EXPECT_EQ(escape_quote_backslash("a'b", 3, u, sizeof(u)), 4u);
    EXPECT_STREQ(u, "a\\'b");
    EXPECT_EQ(escape_quote_backslash("a'b", 3, u, 4), 0u);
}

TEST(TextUtils, HexOutputIsBounded) {
    char buf[8];
    const uint8_t data[] = {0xde, 0xad, 0xbe, 0xef, 0x01};
    memset(buf, 'X', sizeof(buf));
    // With size 0 nothing is written, not even a terminator, and 0 is returned.
    EXPECT_EQ(wpa_snprintf_hex(buf, 0, data, 5), 0);
    EXPECT_EQ(buf[0], 'X'); // size 0 writes nothing
    // Five bytes need 10 hex digits, but an 8-byte buffer holds only 3 whole bytes (6 digits) plus
    // the terminator, and the return counts the 6 written.
    EXPECT_EQ(wpa_snprintf_hex(buf, sizeof(buf), data, 5), 6);
    EXPECT_STREQ(buf, "deadbe");
    // Returns the 7 characters actually stored, not the 10 that were asked for.
    EXPECT_EQ(wpa_scnprintf(buf, sizeof(buf), "%s", "0123456789"), 7);
    EXPECT_EQ(wpa_scnprintf(buf, 0, "%s", "x"), 0);
    char small[16];
    // Returns the full source length, 20, while copying only 15 characters and a terminator.
    EXPECT_EQ(os_strlcpy(small, "01234567890123456789", sizeof(small)), 20u);
    EXPECT_STREQ(small, "012345678901234");
}

TEST(TextUtils, Base64) {
    struct Case {
        const char *text;
        const char *decoded; // null: refused
    } cases[] = {
        {"QQ==", "A"},
        {"QUI=", "AB"},
        {"QUJD", "ABC"},
        {"Q U\nJ D", "ABC"},
        {"QUJ", nullptr},
        {"", nullptr},
        {"Q===", nullptr},
        {"QQ==QUJD", "A"},
        // Only the alphabet and "=" count, every other byte is skipped.
        {"QU\xff\x80J-D_\r\n", "ABC"},
        {"QQ=\n=", "A"},
        {" \r\n", nullptr},
        // Padding stands only at the end of a group.
        {"Q=QQ", nullptr},
        {"QQ=A", nullptr},
        {"====", nullptr},
        // What follows the first padded group is not decoded, but still counts.
        {"QQ==QUJ", nullptr},
    };
    for (const Case &c : cases) {
        size_t len = 0;
        // len is filled only on success; a refused input must return null, and free(nullptr) below
        // is harmless.
        unsigned char *out = base64_decode(c.text, strlen(c.text), &len);
        if (c.decoded == nullptr) {
            EXPECT_EQ(out, nullptr) << c.text;
        } else {
            ASSERT_NE(out, nullptr) << c.text;
            EXPECT_EQ(std::string(reinterpret_cast<char *>(out), len), c.decoded) << c.text;
        }
        free(out);
    }
    // 60 bytes encode to 80 characters, which need a line break after character 72 and a final
    // line feed.
    std::string long_in(60, 'x');
    size_t len = 0;
    unsigned char *enc = base64_encode(long_in.data(), long_in.size(), &len);
    std::string e(reinterpret_cast<char *>(enc), len);
    EXPECT_EQ(e.find('\n'), 72u);
    EXPECT_EQ(e.back(), '\n');
    // Decoding the encoded text gives back the input, since line feeds are skipped by the decoder.
    unsigned char *dec = base64_decode(e.c_str(), e.size(), &len);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(dec), len), long_in);
    free(enc);
    free(dec);

    // Every line ends in a line feed, the last one too, and a full last line only once.
    struct Encoding {
        std::string in;
        const char *text;
    } encodings[] = {
        {"", ""},
        {"A", "QQ==\n"},
        {std::string(54, '\0'), "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n"},
        {std::string(55, '\0'),
         "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\nAA==\n"},
    };
    for (const Encoding &c : encodings) {
        unsigned char *text = base64_encode(c.in.data(), c.in.size(), &len);
        ASSERT_NE(text, nullptr) << c.in.size();
        EXPECT_EQ(std::string(reinterpret_cast<char *>(text), len), c.text) << c.in.size();
        // The encoder also leaves a terminator just past the reported length.
        EXPECT_EQ(text[len], '\0');
        free(text);
    }
}

TEST(TextUtils, ListsArraysTokensAndBits) {
    freq_range_list l{nullptr, 0};
    // A list may mix single frequencies and ranges; writing it back gives the same text.
    ASSERT_EQ(freq_range_list_parse(&l, "2412,5180-5240"), 0);
    char *s = freq_range_list_str(&l);
    EXPECT_STREQ(s, "2412,5180-5240");
    free(s);
    // 5200 lies inside 5180-5240, while 2417 matches neither the single 2412 nor the range.
    EXPECT_TRUE(freq_range_list_includes(&l, 5200));
    EXPECT_FALSE(freq_range_list_includes(&l, 2417));
    free(l.range);

    // The int arrays are zero-terminated, so the fourth zero from calloc ends {3, 1, 3}.
    int *a = static_cast<int *>(calloc(4, sizeof(int)));
    a[0] = 3;
    a[1] = 1;
    a[2] = 3;
    // Sorting and dropping duplicates turns {3, 1, 3, 0} into {1, 3, 0}.
    int_array_sort_unique(a);
    EXPECT_EQ(a[0], 1);
    EXPECT_EQ(a[1], 3);
    EXPECT_EQ(a[2], 0);
    // Takes the array by address because an append may reallocate it; 3 is already present, so
    // only 7 is added and the length becomes 3.
    int_array_add_unique(&a, 3);
    int_array_add_unique(&a, 7);
    EXPECT_EQ(int_array_len(a), 3u);
    free(a);

    char text[] = "  one,two  three";
    char *ctx = nullptr;
    std::vector<std::string> tokens;
    // cstr_token writes into text and keeps its place in ctx, skipping runs of separators, so
    // leading blanks and ", " yield no empty tokens.
    for (char *t; (t = cstr_token(text, " ,", &ctx)) != nullptr;)
        tokens.push_back(t);
    EXPECT_EQ(tokens, (std::vector<std::string>{"one", "two", "three"}));

    bitfield *bf = bitfield_alloc(10);
    for (int i = 0; i < 10; i++)
        bitfield_set(bf, i);
    bitfield_set(bf, 99); // outside: ignored
    // -1 means no bit among the 10 is clear.
    EXPECT_EQ(bitfield_get_first_zero(bf), -1);
    bitfield_clear(bf, 4);
    EXPECT_EQ(bitfield_get_first_zero(bf), 4);
    bitfield_free(bf);

    uint8_t ctr[3] = {0x00, 0xff, 0xff};
    // The carry runs from the last byte toward the first: 00 ff ff becomes 01 00 00.
    inc_byte_array(ctr, 3);
    EXPECT_EQ(ctr[0], 1);
    EXPECT_EQ(ctr[2], 0);
}

} // namespace
