// The AP's channel switch request text: what "CHAN_SWITCH" takes and what it refuses.
#include "wireless/ap/ap_csa.h"

#include <gtest/gtest.h>

namespace {

TEST(ApChanSwitchText, ReadsCountFrequencyAndOptions) {
    struct Case {
        const char *text;
        // One row per text: expected count, frequency, both centre frequencies, bandwidth,
        // secondary offset, the ht and vht flags and block_tx; options the text omits must read 0.
        int count, freq, cf1, cf2, bw, offset, ht, vht, block;
    } cases[] = {
        {"5 2437", 5, 2437, 0, 0, 0, 0, 0, 0, 0},
        {"0 2412 blocktx", 0, 2412, 0, 0, 0, 0, 0, 0, 1},
        {"10 5180 center_freq1=5210 bandwidth=80 sec_channel_offset=1 ht vht", 10, 5180, 5210, 0, 80, 1, 1, 1,
         0},
        {"3 5745 sec_channel_offset=-1 ht", 3, 5745, 0, 0, 0, -1, 1, 0, 0},
        {"1 5180 center_freq1=5210 center_freq2=5530 bandwidth=80 vht", 1, 5180, 5210, 5530, 80, 0, 0, 1, 0},
    };
    for (const auto &c : cases) {
        // Zero-initialised, so the zeros in a row also check that options absent from the text end
        // up 0.
        csa_settings s{};
        ASSERT_EQ(ap_chan_switch_parse(c.text, &s), 0) << c.text;
        EXPECT_EQ(s.cs_count, c.count) << c.text;
        EXPECT_EQ(s.freq_params.freq, c.freq) << c.text;
        EXPECT_EQ(s.freq_params.center_freq1, c.cf1) << c.text;
        EXPECT_EQ(s.freq_params.center_freq2, c.cf2) << c.text;
        EXPECT_EQ(s.freq_params.bandwidth, c.bw) << c.text;
        EXPECT_EQ(s.freq_params.sec_channel_offset, c.offset) << c.text;
        EXPECT_EQ(s.freq_params.ht_enabled, c.ht) << c.text;
        EXPECT_EQ(s.freq_params.vht_enabled, c.vht) << c.text;
        // "blocktx" is a bare word, with no value, that sets block_tx to 1.
        EXPECT_EQ(s.block_tx, c.block) << c.text;
    }
}

TEST(ApChanSwitchText, RefusesMissingOrOutOfRangeValues) {
    // Every entry must give -1: the count must fit 0..255, the frequency must be positive, and
    // each option value must be a whole number in range with nothing glued after it.
    const char *const bad[] = {
        "",                                   // nothing
        "5",                                  // no frequency
        "5 0",                                // frequency 0
        "x 2437",                             // count not a number
        "-1 2437",                            // negative count
        "256 2437",                           // count beyond 8 bits
        "5 2437x",                            // junk glued to the frequency
        "5 -2437",                            // negative frequency
        "5 2437 sec_channel_offset=2",        // offset beyond +1
        "5 2437 bandwidth=abc",               // width not a number
        "5 2437 center_freq1=99999999999999", // centre frequency overflows
    };
    for (const char *text : bad) {
        csa_settings s{};
        EXPECT_EQ(ap_chan_switch_parse(text, &s), -1) << text;
    }
    csa_settings s{};
    // A null text is refused with -1 as well.
    EXPECT_EQ(ap_chan_switch_parse(nullptr, &s), -1);
}

} // namespace
