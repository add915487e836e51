/*
 * Unit tests, using GoogleTest, for the text helpers: base64 encoding with line breaks, a lenient
 * and a strict base64 decoder, HTML escaping, percent-encoding of blanks, random alphanumeric text
 * and TANs, chunked DES-crypt password hashing and matching, case-folding comparison, and hex and
 * unaligned-word conversion. The encode and decode helpers give the coder a buffer larger than the
 * declared size, filled with a sentinel byte, so every call through them also checks the
 * terminator and that nothing lands past the size. Expected base64 comes from the allBytesLines
 * table of the bytes 0 to 255. Only NewTanReplacesThePlaceholderOrFillsTheBuffer depends on order:
 * it needs currentTan to still hold its placeholder, so no earlier test in the process may call
 * newTan.
 */
#include "core/utils_text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Reference encodings below come from the coreutils base64 tool.
std::string encode(const std::string &in, size_t size, int startColumn = 0) {
    // Eight spare bytes of '#' after the declared size catch any overrun.
    std::vector<char> out(size + 8, '#');
    size_t n = base64Encode(in.data(), in.size(), out.data(), size, startColumn);
    // The encoder must end its text with a terminator inside the size, so encode("abcdef", 1)
    // expects only the terminator at out[0].
    EXPECT_EQ(out[n], '\0');
    for (size_t i = size; i < out.size(); ++i)
        EXPECT_EQ(out[i], '#') << "written past the output size at " << i;
    return std::string(out.data(), n);
}

std::string decode(const char *text, size_t size) {
    // 0xA5 is nonzero, so the zero terminator the decoder must write is told apart from untouched
    // bytes.
    std::vector<uint8_t> out(size + 8, 0xA5);
    size_t n = base64Decode(text, out.data(), size);
    // The decoder keeps one byte for the terminator, so n must stay below size; with size 0 the
    // bound of 1 allows only n == 0 and no write.
    EXPECT_LT(n, size == 0 ? 1 : size);
    if (size > 0) {
        EXPECT_EQ(out[n], 0) << "output not terminated";
    }
    for (size_t i = size; i < out.size(); ++i)
        EXPECT_EQ(out[i], 0xA5) << "written past the output size at " << i;
    return std::string(reinterpret_cast<char *>(out.data()), n);
}

// Bytes 0 to 255 in order; their base64 with 80-character lines is allBytesLines.
std::string allBytes() {
    std::string s;
    for (int i = 0; i < 256; ++i)
        s += static_cast<char>(i);
    return s;
}

// `base64 -w 80` of the bytes 0..255.
const char *const allBytesLines[] = {
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7",
    "PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3",
    "eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq+wsbKz",
    "tLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v",
    "8PHy8/T19vf4+fr7/P3+/w==",
};

} // namespace

TEST(Base64Encode, GroupsAndPadding) {
    struct Case {
        std::string in;
        const char *out;
    } cases[] = {
        {"abc", "YWJj"},
        {"ab", "YWI="},
        {"a", "YQ=="},
        {"", ""},
        {"Hello, World!", "SGVsbG8sIFdvcmxkIQ=="},
        {std::string("\x00\xff\xfe\x80", 4), "AP/+gA=="},
    };
    // 64 bytes hold every expected text here plus its terminator; the last case builds its input
    // with an explicit length because a literal would stop at the leading zero byte.
    for (const auto &c : cases)
        EXPECT_EQ(encode(c.in, 64), c.out) << c.in;
}

TEST(Base64Encode, BreaksLinesAfterEightyCharactersAndAfterTheLastFullLine) {
    std::string expected;
    for (const char *line : allBytesLines)
        expected += std::string(line) + (std::strlen(line) == 80 ? "\r\n" : "");
    EXPECT_EQ(encode(allBytes(), 512), expected);

    // 60 bytes fill exactly one line, which still gets its line break.
    std::string sixty = allBytes().substr(0, 60);
    // 60 bytes are 20 groups, exactly 80 characters.
    EXPECT_EQ(encode(sixty, 128), std::string(allBytesLines[0]) + "\r\n");

    // A padded group that completes the line keeps both its padding and the break.
    std::string out = encode(std::string(59, 'x'), 128);
    // 59 bytes give 19 full groups and one two-byte group with a single '=', 80 characters, and
    // CRLF makes 82.
    ASSERT_EQ(out.size(), 82u);
    EXPECT_EQ(out.substr(79), "=\r\n");
}

TEST(Base64Encode, StartColumnShortensOnlyTheFirstLine) {
    std::string out = encode(allBytes().substr(0, 120), 256, 10);
    // 72 characters (18 groups) are the first that exceed 80 - 10 - 1.
    ASSERT_GE(out.size(), 74u);
    EXPECT_EQ(out.substr(72, 2), "\r\n");
    // With start column 10 the first break follows the 18th group at offset 72, while 17 groups
    // (68 characters) stay within 69.
    EXPECT_EQ(out.find("\r\n"), 72u);
    // Later lines are full 80 characters, so the second CRLF starts 80 characters after the first
    // break ends at 74.
    EXPECT_EQ(out.find("\r\n", 74), 74u + 80u);
    // 120 bytes are 40 groups or 160 characters, and two breaks add 4.
    EXPECT_EQ(out.size(), 160u + 4u);
}

TEST(Base64Encode, CutsAtAGroupBoundaryWhenTheOutputIsFull) {
    // Size 9 holds 8 characters and the terminator; with 8 the second group no longer fits beside
    // the terminator, and with 4 not even the first, so groups are dropped whole rather than cut.
    EXPECT_EQ(encode("abcdef", 9), "YWJjZGVm");
    EXPECT_EQ(encode("abcdef", 8), "YWJj");
    EXPECT_EQ(encode("abcdef", 4), "");
    EXPECT_EQ(encode("abcdef", 1), "");
    // No room for the line break after a full line: the line stays without it.
    std::string sixty = allBytes().substr(0, 60);
    // 80 characters, CRLF and the terminator need 83 bytes; with 82 the break is left out and the
    // line still returned.
    EXPECT_EQ(encode(sixty, 82), allBytesLines[0]);
    EXPECT_EQ(encode(sixty, 83), std::string(allBytesLines[0]) + "\r\n");

    char untouched = '#';
    // With size 0 the encoder returns 0 and writes nothing, not even a terminator.
    EXPECT_EQ(base64Encode("abc", 3, &untouched, 0, 0), 0u);
    EXPECT_EQ(untouched, '#');
}

TEST(Base64Encode, LinesOfAnyLengthAndEndOrOneLine) {
    std::vector<char> out(512, '#');
    // Lines of 72 characters ended by a line feed: only full lines get one.
    size_t n = base64EncodeLines(allBytes().data(), 60, out.data(), out.size(), 72, 72, "\n");
    // The arguments after the output size are the first line's length, the later lines' length and
    // the line ending; 80 characters split into 72, a line feed, and the remaining 8, which get no
    // ending as they are not a full line.
    EXPECT_EQ(std::string(out.data(), n), std::string(allBytesLines[0], 72) + "\n" + (allBytesLines[0] + 72));
    // The first line ends after the group that reaches its length, whatever that length.
    for (long first : {-5L, 0L, 1L, 4L}) {
        // Every first length from -5 to 4 ends the first line after the group "YWJj"; the second
        // line has only 4 of its 8 characters, so no ending follows it.
        n = base64EncodeLines("abcdef", 6, out.data(), out.size(), first, 8, "\n");
        EXPECT_EQ(std::string(out.data(), n), "YWJj\nZGVm") << first;
    }
    // One line for protocol fields, however long.
    n = base64EncodeLine(allBytes().data(), 256, out.data(), out.size());
    std::string line;
    for (const char *l : allBytesLines)
        line += l;
    EXPECT_EQ(std::string(out.data(), n), line);
    // Line lengths of 0 give the same single line, so the return value is 344.
    EXPECT_EQ(base64EncodeLines(allBytes().data(), 256, out.data(), out.size(), 0, 0, "\r\n"), line.size());
}

TEST(Base64, RoundTripsTextsLongerThanOneBlockCallOfOpenSsl) {
    // Above a million groups the coder works in pieces; the seams must not show.
    std::string bytes(3 * (1 << 20) + 5, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7 + i / 251);
    // n/3*4+8 = 4194316 characters leave room for the 4194312 produced and a terminator.
    std::string text(bytes.size() / 3 * 4 + 8, '\0');
    text.resize(base64EncodeLine(bytes.data(), bytes.size(), text.data(), text.size()));
    ASSERT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
    std::vector<uint8_t> back(bytes.size() + 1);
    // The spare output byte takes the terminator, so all bytes are returned.
    EXPECT_EQ(base64Decode(text.c_str(), back.data(), back.size()), bytes.size());
    EXPECT_EQ(std::memcmp(back.data(), bytes.data(), bytes.size()), 0);
    // base64DecodePadded takes an explicit length and returns a signed count, -1 for refused
    // input.
    EXPECT_EQ(base64DecodePadded(text.data(), text.size(), back.data()), static_cast<long>(bytes.size()));
    EXPECT_EQ(std::memcmp(back.data(), bytes.data(), bytes.size()), 0);
}

// Accepted input is whole four-character groups with padding only at the end of the last one and
// at most two '='; empty input, partial groups, misplaced padding, blanks, line breaks and bytes
// outside the standard alphabet all give -1.
TEST(Base64DecodePadded, TakesOnlyWholePaddedGroups) {
    struct Case {
        const char *in;
        const char *out; // null: refused
    } cases[] = {
        {"QQ==", "A"},      {"QUI=", "AB"},      {"QUJD", "ABC"},    {"QUJDQQ==", "ABCA"},
        {"", nullptr},      {"QUJ", nullptr},    {"QUJDQ", nullptr}, {"Q===", nullptr},
        {"====", nullptr},  {"QQ=A", nullptr},   {"Q=QQ", nullptr},  {"QQ==QUJD", nullptr},
        {"QU JD", nullptr}, {"QUJD\n", nullptr}, {"QU\rJ", nullptr}, {"QUJ\xff", nullptr},
        {"-_QQ", nullptr}, // the URL-safe alphabet is another one
    };
    for (const auto &c : cases) {
        // 16 bytes exceed the longest accepted output, four bytes.
        uint8_t out[16];
        long n = base64DecodePadded(c.in, std::strlen(c.in), out);
        if (c.out == nullptr) {
            EXPECT_EQ(n, -1) << c.in;
        } else {
            ASSERT_GE(n, 0) << c.in;
            EXPECT_EQ(std::string(reinterpret_cast<char *>(out), static_cast<size_t>(n)), c.out) << c.in;
        }
    }
}

TEST(Base64Decode, DecodesUntilTheFirstCharacterOutsideTheAlphabet) {
    struct Case {
        const char *in;
        std::string out;
    } cases[] = {
        {"YWJj\r\nmore", "abc"},
        {"SGVsbG8sIFdvcmxkIQ==", "Hello, World!"},
        {"AP/+gA==", std::string("\x00\xff\xfe\x80", 4)},
        {"YQ", "a"},   // unpadded tail
        {"YWI", "ab"}, // unpadded tail
        {"Y", ""},     // six bits make no byte
        {"YWJj=YWJj", "abc"},
        {"!!!!", ""},
        {"", ""},
        {"YW\xc3\xa4Jj", "a"}, // a non-ASCII byte ends it
        {"YW Jj", "a"},        // a blank ends it
        {"YWJj\nYWJj", "abc"}, // so does a line break
        {"YQ==YWJj", "a"},
        {"-_8", ""}, // the URL-safe alphabet is another one
    };
    // This decoder stops quietly at the first byte outside the alphabet, '=' included, and keeps
    // what it decoded; an unpadded tail of two or three characters still gives one or two bytes, a
    // lone character none.
    for (const auto &c : cases)
        EXPECT_EQ(decode(c.in, 64), c.out) << c.in;
    // A null text decodes to empty output.
    EXPECT_EQ(decode(nullptr, 8), "");
}

TEST(Base64Decode, RoundTripsTheEncoderLineByLine) {
    std::string bytes;
    // Each table line is whole groups, so the lines decode independently; a full line gives 60
    // bytes.
    for (const char *line : allBytesLines)
        bytes += decode(line, 128);
    EXPECT_EQ(bytes, allBytes());
}

TEST(Base64Decode, NeverWritesPastTheOutput) {
    // Every output size around the group boundaries, each ending in its end mark.
    for (size_t size = 0; size <= 8; ++size) {
        // The decoder fills the output byte by byte: size 5 keeps "abcd" and the terminator,
        // cutting the second group, and size 0 writes nothing.
        std::string out = decode("YWJjZGVm", size);
        EXPECT_EQ(out, std::string("abcdef").substr(0, size == 0 ? 0 : size - 1)) << size;
    }
}

TEST(HtmlEscape, ReplacesMarkupCharactersAndKeepsNumericReferences) {
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"a&b <c>", "a&amp;b&nbsp;&lt;c&gt;"},
        {"&#169; 2026", "&#169;&nbsp;2026"},
        {"say \"it's\"", "say&nbsp;&quot;it&apos;s&quot;"},
        {"&", "&amp;"},
        {"", ""},
    };
    char out[128];
    for (const auto &c : cases) {
        // Markup characters and blanks become entities, while an '&' that begins a numeric
        // reference such as "&#169;" is copied as is; the return value excludes the terminator.
        size_t n = htmlEscape(c.in, out, sizeof out);
        EXPECT_STREQ(out, c.out) << c.in;
        EXPECT_EQ(n, std::strlen(c.out));
    }
    // A null input yields an empty string and 0.
    EXPECT_EQ(htmlEscape(nullptr, out, sizeof out), 0u);
    EXPECT_STREQ(out, "");
}

TEST(HtmlEscape, StopsBeforeTheLastEightBytesWithoutCuttingAnEntity) {
    struct Case {
        const char *in;
        size_t size;
        const char *out;
    } cases[] = {
        {"aaaaaaaaaa", 10, "aa"}, {"a<<", 10, "a&lt;"}, // "a" (1) and "&lt;" (5) are each begun below 2
        {"<<<", 9, "&lt;"},       {"  x", 14, "&nbsp;"}, {"abc", 8, ""},
    };
    for (const auto &c : cases) {
        std::vector<char> out(c.size + 4, '#');
        // As the cases show, an item is written only if it begins below size minus 8: with size 10
        // the limit is 2, so "a" at 0 and "&lt;" at 1 are written, ending at 5; with size 8
        // nothing begins.
        size_t n = htmlEscape(c.in, out.data(), c.size);
        EXPECT_STREQ(out.data(), c.out) << c.in << " in " << c.size;
        EXPECT_EQ(n, std::strlen(c.out));
        for (size_t i = c.size; i < out.size(); ++i)
            EXPECT_EQ(out[i], '#');
    }
}

TEST(EncodeSpaces, WritesBlanksAsPercentTwentyWithinTheSize) {
    struct Case {
        const char *in;
        size_t size;
        const char *out;
    } cases[] = {
        {"my dir/a b", 64, "my%20dir/a%20b"},
        {"plain", 64, "plain"},
        {"a b", 6, "a%20"},
        {"ab cd", 7, "ab%20"},
        {"abc", 4, ""},
        {nullptr, 8, ""},
    };
    for (const auto &c : cases) {
        std::vector<char> out(c.size + 4, '#');
        // Per the cases, an item is written only if it begins below size minus 4: for "a b" in 6
        // the limit is 2, so "a" at 0 and "%20" at 1 are written and "b" at 4 is not; "abc" in 4
        // yields nothing.
        size_t n = encodeSpaces(c.in, out.data(), c.size);
        EXPECT_STREQ(out.data(), c.out) << (c.in ? c.in : "(null)");
        EXPECT_EQ(n, std::strlen(c.out));
        for (size_t i = c.size; i < out.size(); ++i)
            EXPECT_EQ(out[i], '#');
    }
}

TEST(RandomText, UsesEveryLetterAndDigitAndNothingElse) {
    std::vector<char> out(62 * 200 + 1, '#');
    // randomAlnum fills exactly the given count, adds no terminator, and reports success as a
    // bool.
    ASSERT_TRUE(randomAlnum(out.data(), out.size() - 1));
    EXPECT_EQ(out.back(), '#') << "the output is not terminated";
    std::set<char> seen(out.begin(), out.end() - 1);
    // 12400 unbiased draws miss one of 62 characters with a chance far below 1e-40.
    std::string expected = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    // std::set keeps its characters sorted, so the joined string must equal all 62 in ASCII order.
    EXPECT_EQ(std::string(seen.begin(), seen.end()), expected);
}

TEST(RandomText, NewTanReplacesThePlaceholderOrFillsTheBuffer) {
    // The placeholder is still there only if no earlier test in the process called newTan.
    EXPECT_STREQ(currentTan, "NoTAN");
    ASSERT_TRUE(newTan());
    EXPECT_EQ(std::strlen(currentTan), 16u);
    for (int i = 0; i < 16; ++i)
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(currentTan[i]))) << currentTan;

    char buf[20];
    std::memset(buf, '#', sizeof buf);
    std::string before = currentTan;
    ASSERT_TRUE(newTan(buf));
    // A given buffer receives 16 characters and a terminator; buf[17] shows nothing more is
    // written.
    EXPECT_EQ(buf[16], '\0');
    EXPECT_EQ(buf[17], '#');
    EXPECT_EQ(currentTan, before) << "a given buffer leaves the current TAN alone";
    // With 62^16 possible TANs, two equal draws are practically impossible.
    EXPECT_NE(std::string(buf), before);
}

// Hashed forms computed with Python's crypt module (traditional DES, salt "qz"),
// chunk by chunk.
struct HashVector {
    const char *password;
    const char *hashed;
};
// Each hashed form is the two-character salt followed by 11 characters per started 8-byte chunk:
// 13 characters up to 8 bytes, 24 for 9 to 16, 46 for 32; the first chunk of "abcdefghi" hashes
// like "abcdefgh" alone.
const HashVector hashVectors[] = {
    {"a", "qzIIDTwBMCtlc"},
    {"secret", "qzHJvnexM7NAc"},
    {"abcdefgh", "qzuqrNMJFyAqc"},
    {"abcdefghi", "qzuqrNMJFyAqcQHKj3Lm.zxg"},
    {"pass word!", "qzuZkp0UeFXo6q4h87hH3uKU"},
    {"0123456789abcdefghijklmnopqrstuv", "qz2REhylyfzawk/f9ZHllOr.vFmRZogvS9sfrsANvKHbOA"},
};

TEST(PasswordHash, MatchesDesCryptPerChunk) {
    for (const auto &v : hashVectors) {
        // The caller owns the returned heap string and releases it with std::free.
        char *h = passwordHash(v.password, static_cast<int>(std::strlen(v.password)));
        ASSERT_NE(h, nullptr) << v.password;
        EXPECT_STREQ(h, v.hashed);
        std::free(h);
    }
    // Only the given length takes part, even when the text goes on.
    char out[PasswordHashMaxLength + 1];
    // passwordHashInto writes into a caller buffer of PasswordHashMaxLength + 1 bytes and returns
    // whether it succeeded.
    ASSERT_TRUE(passwordHashInto("abcdefghiXYZ", 9, out));
    EXPECT_STREQ(out, "qzuqrNMJFyAqcQHKj3Lm.zxg");
}

TEST(PasswordHash, RejectsEmptyAndOverLongPasswords) {
    std::string p33(33, 'x');
    // Lengths 1 to 32 are accepted; 33, 0 and negative lengths give null.
    EXPECT_EQ(passwordHash(p33.c_str(), 33), nullptr);
    EXPECT_EQ(passwordHash("abc", 0), nullptr);
    EXPECT_EQ(passwordHash("abc", -1), nullptr);
    char out[PasswordHashMaxLength + 1];
    EXPECT_FALSE(passwordHashInto(p33.c_str(), 33, out));
    // After a refusal the buffer still holds the salt.
    EXPECT_STREQ(out, "qz");
    char *nine = passwordHash("123456789", 9);
    ASSERT_NE(nine, nullptr);
    EXPECT_EQ(std::strlen(nine), 2u + 22u);
    std::free(nine);
}

TEST(PasswordMatches, ComparesEveryChunkAndTheLength) {
    const char *h8 = "qzuqrNMJFyAqc";
    const char *h9 = "qzuqrNMJFyAqcQHKj3Lm.zxg";
    struct Case {
        const char *password;
        int len;
        const char *hashed;
        bool match;
    } cases[] = {
        {"secret", -1, "qzHJvnexM7NAc", true},
        {"secret", 6, "qzHJvnexM7NAc", true},
        {"secreT", -1, "qzHJvnexM7NAc", false},
        {"secret!", 6, "qzHJvnexM7NAc", true},
        {"abcdefghi", -1, h9, true},
        {"abcdefghX", -1, h9, false},
        {"abcdefgh", -1, h9, false},                        // the hashed form has another chunk
        {"abcdefghi", -1, h8, false},                       // the password has another chunk
        {"abcdefghi", 9, "qzuqrNMJFyAqcQHKj3Lm.zx", false}, // cut hashed form
        {"", -1, "", true},
        {nullptr, -1, nullptr, true},
        {"abc", 0, "", true},
        {"abc", -1, "", false},
        {"abc", -1, nullptr, false},
        {"", -1, h8, false},
        {nullptr, 5, h8, false},
        {"a", -1, "q", false},
    };
    // A length of -1 means the whole string; a match needs every chunk equal and the same chunk
    // count, so a cut hashed form fails. A null password or hash counts as empty: both empty
    // match, only one empty does not.
    for (const auto &c : cases)
        EXPECT_EQ(passwordMatches(c.password, c.len, c.hashed), c.match)
            << (c.password ? c.password : "(null)") << " / " << (c.hashed ? c.hashed : "(null)");
    // Every reference vector must also match its own hash.
    for (const auto &v : hashVectors)
        EXPECT_TRUE(passwordMatches(v.password, -1, v.hashed)) << v.password;
}

TEST(StrCaseCmpN, FoldsCaseAndTreatsPrefixesByLength) {
    struct Case {
        const char *a;
        const char *b;
        int n;
        int result;
    } cases[] = {
        {"Admin", "admin", -1, 0},    {"ab", "abc", 3, 0},   {"ab", "abc", -1, -1}, {"abcd", "ab", -1, 2},
        {"abc", "abd", 3, 'C' - 'D'}, {"abd", "ab", 3, 'D'}, {"abX", "ABy", 2, 0},  {"GET", "get", 3, 0},
        {nullptr, "a", 1, -1},        {"a", nullptr, 1, -1}, {"a", "a", 129, -1},   {"a", "a", 128, 0},
    };
    // Characters compare case-folded, and a mismatch returns the difference of the upper-case
    // forms, such as 'C' - 'D'. With n = -1 a prefix gives the length difference, -1 for
    // "ab"/"abc" and 2 for "abcd"/"ab". A null string or n above 128 gives -1.
    for (const auto &c : cases)
        EXPECT_EQ(strCaseCmpN(c.a, c.b, c.n), c.result)
            << (c.a ? c.a : "(null)") << " / " << (c.b ? c.b : "(null)") << " / " << c.n;
}

TEST(Conversions, HexByteAndUnalignedWord) {
    // hexByte joins a high and a low hex digit, each in either case.
    EXPECT_EQ(hexByte('f', 'F'), 255);
    EXPECT_EQ(hexByte('A', '0'), 0xA0);
    EXPECT_EQ(hexByte('0', '9'), 9);
    EXPECT_EQ(hexByte('7', 'e'), 0x7E);

    // The word starts one byte in, between two 0xEE guards, so a read shifted by a byte would pick
    // up 0xEE.
    const uint8_t bytes[] = {0xEE, 0x01, 0x02, 0x03, 0x04, 0xEE};
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // readU32 uses the machine's byte order, so the expected value depends on it.
    EXPECT_EQ(readU32(bytes + 1), 0x04030201u);
#else
    EXPECT_EQ(readU32(bytes + 1), 0x01020304u);
#endif
}
