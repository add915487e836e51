// P2P channel lists: intersection, union and filtering, membership, selection of social
// and operating channels, frequency lists and the random SSID characters.
#include "p2p_test_util.h"

#include "wireless/core/text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <vector>

namespace {

// Builds a list with the classes and channels in the order given; nothing checks them against the
// array limits, so callers keep within them.
p2p_channels list(std::initializer_list<std::pair<uint8_t, std::vector<uint8_t>>> classes) {
    p2p_channels c{};
    for (const auto &[cls, chans] : classes) {
        p2p_reg_class &rc = c.reg_class[c.reg_classes++];
        rc.reg_class = cls;
        for (uint8_t ch : chans)
            rc.channel[rc.channels++] = ch;
    }
    return c;
}

// The address of a list that lives until the end of the full expression.
const p2p_channels *ptr(const p2p_channels &c) {
    return &c;
}

// Turns a list into nested vectors, order kept, so EXPECT_EQ can compare whole lists and print
// them.
std::vector<std::pair<int, std::vector<int>>> dump(const p2p_channels &c) {
    std::vector<std::pair<int, std::vector<int>>> out;
    for (size_t i = 0; i < c.reg_classes; i++)
        out.push_back(
            {c.reg_class[i].reg_class,
             std::vector<int>(c.reg_class[i].channel, c.reg_class[i].channel + c.reg_class[i].channels)});
    return out;
}

TEST(P2pChannels, IntersectKeepsCommonChannelsInFirstListOrder) {
    p2p_channels res;
    const p2p_channels a = list({{81, {1, 6, 11}}, {115, {36, 40}}});
    // Class 115 exists only in the first list and is dropped. Channel 13 exists only in the
    // second. The common 6 and 11 come back in the first list's order, not as 11, 6.
    p2p_channels_intersect(&a, ptr(list({{81, {13, 11, 6}}})), &res);
    EXPECT_EQ(dump(res), (std::vector<std::pair<int, std::vector<int>>>{{81, {6, 11}}}));
    const p2p_channels b = list({{81, {1, 6, 11}}});
    // With no class in common the result holds zero classes.
    p2p_channels_intersect(&b, ptr(list({{115, {36}}})), &res);
    EXPECT_EQ(res.reg_classes, 0u);
}

TEST(P2pChannels, UnionAddsMissingChannelsAndClassesWithinLimits) {
    p2p_channels res = list({{81, {1, 6}}});
    // Channel 11 is added after 1 and 6 in class 81, and the new class 115 is added at the end.
    p2p_channels_union_inplace(&res, ptr(list({{81, {6, 11}}, {115, {36}}})));
    EXPECT_EQ(dump(res), (std::vector<std::pair<int, std::vector<int>>>{{81, {1, 6, 11}}, {115, {36}}}));

    // A list already holding P2P_MAX_REG_CLASSES classes (100, 101, ...), each with channel 1. A
    // union with class 81 has no room for it, so the result must equal the full list unchanged.
    p2p_channels full{};
    for (uint8_t i = 0; i < P2P_MAX_REG_CLASSES; i++) {
        full.reg_class[i].reg_class = static_cast<uint8_t>(100 + i);
        full.reg_class[i].channel[0] = 1;
        full.reg_class[i].channels = 1;
    }
    full.reg_classes = P2P_MAX_REG_CLASSES;
    p2p_channels u;
    p2p_channels_union(&full, ptr(list({{81, {1}}})), &u);
    EXPECT_EQ(dump(u), dump(full));
}

TEST(P2pChannels, RemoveFrequencyRangesDropsEmptyClasses) {
    freq_range_list ranges{};
    // The range "2412-2412" covers channel 1 alone; class 81 is left empty and is removed
    // entirely, not kept with zero channels.
    ASSERT_EQ(freq_range_list_parse(&ranges, "2412-2412"), 0);
    p2p_channels c = list({{81, {1}}, {115, {36, 40}}});
    p2p_channels_remove_freqs(&c, &ranges);
    EXPECT_EQ(dump(c), (std::vector<std::pair<int, std::vector<int>>>{{115, {36, 40}}}));
    // The parser replaces (and frees) the list it is given.
    ASSERT_EQ(freq_range_list_parse(&ranges, "5190-5210"), 0);
    // The range 5190-5210 covers 5200 (channel 40) but not 5180 (channel 36).
    p2p_channels_remove_freqs(&c, &ranges);
    EXPECT_EQ(dump(c), (std::vector<std::pair<int, std::vector<int>>>{{115, {36}}}));
    free(ranges.range);
    // A null range list removes nothing.
    p2p_channels_remove_freqs(&c, nullptr);
    EXPECT_EQ(c.reg_classes, 1u);
}

TEST(P2pChannels, MembershipAndFrequencies) {
    const p2p_channels c = list({{81, {1, 6}}, {115, {36}}, {124, {149}}});
    EXPECT_EQ(p2p_channels_includes(&c, 81, 6), 1);
    EXPECT_EQ(p2p_channels_includes(&c, 81, 11), 0);
    EXPECT_EQ(p2p_channels_includes_freq(&c, 5180), 1);
    EXPECT_EQ(p2p_channels_includes_freq(&c, 5200), 0);
    int freqs[10];
    // The four channels give 2412, 2437, 5180 and 5745, and a 0 follows the last one.
    EXPECT_EQ(p2p_channels_to_freqs(&c, freqs, 10), 4u);
    EXPECT_EQ(freqs[0], 2412);
    EXPECT_EQ(freqs[3], 5745);
    EXPECT_EQ(freqs[4], 0);
    // Given room for 3, only 2 are written, and the third slot takes the terminating 0; room for 0
    // writes nothing.
    EXPECT_EQ(p2p_channels_to_freqs(&c, freqs, 3), 2u);
    EXPECT_EQ(freqs[2], 0);
    EXPECT_EQ(p2p_channels_to_freqs(&c, freqs, 0), 0u);
    uint8_t cls = 0, ch = 0;
    EXPECT_EQ(p2p_freq_to_channel(2437, &cls, &ch), 0);
    EXPECT_EQ(cls, 81);
    EXPECT_EQ(ch, 6);
    EXPECT_EQ(p2p_freq_to_channel(1000, &cls, &ch), -1);
    EXPECT_EQ(p2p_channel_to_freq(81, 11), 2462);
    // Channel 99 does not exist in class 81, so the result is negative.
    EXPECT_LT(p2p_channel_to_freq(81, 99), 0);
}

TEST(P2pChannels, RandomSocialChannelOnlyFromTheList) {
    uint8_t cls = 0, ch = 0;
    // The draw is random, so it is repeated 20 times to show no other channel is ever chosen.
    for (int i = 0; i < 20; i++) {
        ASSERT_EQ(p2p_channel_random_social(ptr(list({{81, {6}}})), &cls, &ch), 0);
        EXPECT_EQ(cls, 81);
        EXPECT_EQ(ch, 6);
        // 115/36 is never picked, so only 180/2 counts as social here.
        ASSERT_EQ(p2p_channel_random_social(ptr(list({{115, {36}}, {180, {2}}})), &cls, &ch), 0);
        EXPECT_EQ(cls, 180);
        EXPECT_EQ(ch, 2);
    }
    // Neither 2 nor 3 in class 81 is social, so -1.
    EXPECT_EQ(p2p_channel_random_social(ptr(list({{81, {2, 3}}})), &cls, &ch), -1);
}

TEST(P2pChannels, ChannelSelectTakesWantedClassesInOrder) {
    // Class 81 has no channels, so it can never be chosen.
    const p2p_channels c = list({{81, {}}, {115, {44}}, {124, {149}}});
    uint8_t cls = 0, ch = 0;
    // A zero-terminated list of wanted classes, tried in order: 124 is first, so 124/149 wins over
    // 115/44.
    const int wanted[] = {124, 115, 0};
    ASSERT_EQ(p2p_channel_select(&c, wanted, &cls, &ch), 0);
    EXPECT_EQ(cls, 124);
    EXPECT_EQ(ch, 149);
    ASSERT_EQ(p2p_channel_select(&c, nullptr, &cls, &ch), 0);
    EXPECT_EQ(cls, 115);
    const int none[] = {81, 0};
    // The only wanted class is the empty 81, so nothing matches.
    EXPECT_EQ(p2p_channel_select(&c, none, &cls, &ch), -1);
}

TEST(P2pChannels, PreferredFrequencyAndSupportedFrequencies) {
    p2p_module_config cfg = p2p_test_config();
    cfg.cli_channels = list({{115, {36}}});
    const p2p_pref_chan pref[] = {{115, 36}, {81, 11}, {81, 6}};
    cfg.pref_chan = const_cast<p2p_pref_chan *>(pref);
    cfg.num_pref_chan = 3;
    p2p_module *p2p = p2p_module_create(&cfg);
    ASSERT_NE(p2p, nullptr);
    // 115/36 comes first in the preference list but is set only in cli_channels, and 5180 is
    // reported unsupported below. The result is 2462 (81/11).
    EXPECT_EQ(p2p_get_pref_freq(p2p, nullptr), 2462u);
    const p2p_channels only6 = list({{81, {6}}});
    // Limited to 81/6, the answer is 2437 even though 81/11 is preferred first.
    EXPECT_EQ(p2p_get_pref_freq(p2p, &only6), 2437u);
    EXPECT_EQ(p2p_supported_freq(p2p, 2437), 1);
    EXPECT_EQ(p2p_supported_freq(p2p, 5180), 0);
    EXPECT_EQ(p2p_supported_freq_cli(p2p, 5180), 1);
    freq_range_list nogo{};
    ASSERT_EQ(freq_range_list_parse(&nogo, "2437"), 0);
    // A no-go frequency removes 2437 from the frequencies allowed when acting as GO; 2412 stays.
    ASSERT_EQ(p2p_set_no_go_freq(p2p, &nogo), 0);
    free(nogo.range);
    EXPECT_EQ(p2p_supported_freq_go(p2p, 2437), 0);
    EXPECT_EQ(p2p_supported_freq_go(p2p, 2412), 1);
    p2p_module_destroy(p2p);
}

TEST(P2pChannels, RandomTextIsLettersAndDigits) {
    char buf[200];
    // All 200 bytes are checked, not just up to a terminator, so p2p_random must fill every byte
    // with a letter or digit.
    ASSERT_EQ(p2p_random(buf, sizeof(buf)), 0);
    for (char c : buf)
        EXPECT_TRUE(isalnum(static_cast<unsigned char>(c))) << static_cast<int>(c);
}

} // namespace
