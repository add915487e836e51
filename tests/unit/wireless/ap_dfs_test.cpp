// The AP's DFS channel bookkeeping on a 5 GHz channel list: the choice of a new channel
// after radar (per width, per DFS state, within an allowed list, drawn by the random
// value) and the states set for a reported channel group.
#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_dfs.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/common/ieee802_11_common.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

namespace {

// The value fixed_random hands out; candidates() and the tests set it before each draw.
uint32_t random_value;
// When true, fixed_random fails, which makes ap_dfs_pick_channel return null.
bool random_fails;

int fixed_random(unsigned char *buf, size_t len) {
    if (random_fails) return -1;
    std::memcpy(buf, &random_value, len < 4 ? len : 4);
    return 0;
}

constexpr int Radar = AP_CHAN_RADAR;
constexpr int Usable = AP_CHAN_RADAR | AP_CHAN_DFS_USABLE;
constexpr int Available = AP_CHAN_RADAR | AP_CHAN_DFS_AVAILABLE;
constexpr int Unavailable = AP_CHAN_RADAR | AP_CHAN_DFS_UNAVAILABLE;

// An interface with no BSS and no driver; only its configuration and channel list are used.
struct ApDfs : ::testing::Test {
    ap_interface *iface = nullptr;
    ap_config *conf = nullptr;
    std::vector<hw_channel_info> chans;
    hw_mode_info mode{};

    void SetUp() override {
        conf = apd_config_new_default();
        iface = ap_iface_alloc(nullptr);
        iface->conf = conf;
        ap_dfs_random = fixed_random;
        random_value = 0;
        random_fails = false;
    }
    void TearDown() override {
        iface->current_mode = nullptr;
        ap_iface_free(iface);
        // Restores the real random source for later tests.
        ap_dfs_random = os_get_random;
    }
    // Channels 36-64 and 100-112; those of the map get its flags.
    void channels(const std::map<int, int> &flags, int hw_mode = HW_MODE_IEEE80211A) {
        chans.clear();
        for (int ch : {36, 40, 44, 48, 52, 56, 60, 64, 100, 104, 108, 112}) {
            hw_channel_info c{};
            c.chan = static_cast<short>(ch);
            // For example 36 gives 5180 and 104 gives 5520.
            c.freq = 5000 + 5 * ch;
            auto it = flags.find(ch);
            // Unmapped channels: 52 and above are radar and Usable, below 52 they carry no flag.
            c.flag = it != flags.end() ? it->second : (ch >= 52 ? Usable : 0);
            chans.push_back(c);
        }
        mode.mode = hw_mode;
        mode.num_channels = static_cast<int>(chans.size());
        mode.channels = chans.data();
        // mode.channels is taken after the list is built, since push_back may move the storage.
        iface->current_mode = &mode;
    }
    // These four fields set the group width, e.g. (1, 1, 0, 0) is 40 MHz with the secondary
    // channel above.
    void width(int ht, int sec, int vht, int chwidth) {
        conf->ieee80211n = ht;
        conf->secondary_channel = sec;
        conf->ieee80211ac = vht;
        conf->vht_oper_chwidth = chwidth;
    }
    // Every channel the draw can give, by trying each random value up to the count.
    std::vector<int> candidates(bool available_only, const std::vector<int> &allowed = {}) {
        std::vector<int> out;
        for (uint32_t r = 0; r < 32; r++) {
            random_value = r;
            int sec, s0, s1;
            hw_channel_info *c =
                ap_dfs_pick_channel(iface, available_only, allowed.empty() ? nullptr : allowed.data(),
                                    allowed.size(), &sec, &s0, &s1);
            if (c == nullptr) return out;
            if (!out.empty() && c->chan == out.front()) break; // the draw wrapped around
            out.push_back(c->chan);
        }
        return out;
    }
};

TEST_F(ApDfs, NewChannelCandidatesPerWidthStateAndList) {
    struct Case {
        const char *what;
        int ht, sec, vht, chwidth;
        std::map<int, int> flags;
        bool available_only;
        std::vector<int> allowed;
        std::vector<int> want;
    } cases[] = {
        {"20 MHz: every enabled channel not unavailable",
         0,
         0,
         0,
         0,
         {{56, Unavailable}, {44, AP_CHAN_DISABLED}},
         false,
         {},
         {36, 40, 48, 52, 60, 64, 100, 104, 108, 112}},
        {"20 MHz, available only: radar channels must have passed the check",
         0,
         0,
         0,
         0,
         {{52, Available}, {104, Available}},
         true,
         {},
         {36, 40, 44, 48, 52, 104}},
        {"40 MHz: groups from their first channel, whole and usable",
         1,
         1,
         0,
         0,
         {{64, Unavailable}},
         false,
         {},
         {36, 44, 52, 100, 108}},
        {"80 MHz: 36 and 52 and 100 begin groups; 52's has a disabled channel",
         1,
         1,
         1,
         VHT_CHANWIDTH_80MHZ,
         {{60, Radar | AP_CHAN_DISABLED}},
         false,
         {},
         {36, 100}},
        {"160 MHz: 36 only (100's group runs past the list)",
         1,
         1,
         1,
         VHT_CHANWIDTH_160MHZ,
         {},
         false,
         {},
         {36}},
        {"allowed list", 0, 0, 0, 0, {}, false, {40, 100, 149}, {40, 100}},
        {"nothing left", 1, 1, 1, VHT_CHANWIDTH_160MHZ, {{36, AP_CHAN_DISABLED}}, false, {}, {}},
    };
    // At 40 MHz the groups are 36-40, 44-48, 52-56, 60-64, 100-104 and 108-112, and 60's drops out
    // because 64 is unavailable. At 80 MHz 52-64 drops for the disabled 60, and at 160 MHz 100's
    // group would need 100-128. 149 is not in the channel list, so the allowed list leaves only 40
    // and 100.
    for (const auto &c : cases) {
        width(c.ht, c.sec, c.vht, c.chwidth);
        channels(c.flags);
        EXPECT_EQ(candidates(c.available_only, c.allowed), c.want) << c.what;
    }
}

TEST_F(ApDfs, RandomValueModuloTheCountPicksTheCandidate) {
    // Four 40 MHz groups (36, 44, 52, 60) and a random value of 6: the third, 52.
    width(1, 1, 0, 0);
    // Disabling 100 and 112 breaks the groups 100-104 and 108-112; 6 mod 4 = 2 indexes the third
    // remaining group.
    channels({{100, AP_CHAN_DISABLED}, {112, AP_CHAN_DISABLED}});
    random_value = 6;
    // The -9 starting values show that all three outputs are written.
    int sec = -9, s0 = -9, s1 = -9;
    hw_channel_info *c = ap_dfs_pick_channel(iface, false, nullptr, 0, &sec, &s0, &s1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->chan, 52);
    // sec follows the configured secondary channel.
    EXPECT_EQ(sec, 1);
    EXPECT_EQ(s0, 0); // no VHT: no centre segments
    EXPECT_EQ(s1, 0);
    random_fails = true;
    // A failing random source gives no channel even though candidates exist.
    EXPECT_EQ(ap_dfs_pick_channel(iface, false, nullptr, 0, &sec, &s0, &s1), nullptr);
}

TEST_F(ApDfs, CentreSegmentsOfTheNewChannel) {
    struct Case {
        int ht, sec, vht, chwidth, seg0;
    } cases[] = {
        {1, 1, 1, VHT_CHANWIDTH_80MHZ, 42},   // 36 + 6
        {1, 1, 1, VHT_CHANWIDTH_160MHZ, 50},  // 36 + 14
        {1, 1, 1, VHT_CHANWIDTH_USE_HT, 38},  // 36 + 2 with the secondary channel
        {1, 0, 1, VHT_CHANWIDTH_USE_HT, 36},  // the channel itself
        {1, 1, 1, VHT_CHANWIDTH_80P80MHZ, 0}, // left to the second segment's owner
    };
    for (const auto &c : cases) {
        width(c.ht, c.sec, c.vht, c.chwidth);
        channels({});
        // Value 0 gives 36, the start of the first group, at every width.
        random_value = 0;
        int sec, s0, s1;
        hw_channel_info *ch = ap_dfs_pick_channel(iface, false, nullptr, 0, &sec, &s0, &s1);
        ASSERT_NE(ch, nullptr) << c.chwidth;
        EXPECT_EQ(ch->chan, 36);
        EXPECT_EQ(s0, c.seg0) << c.chwidth << " sec " << c.sec;
        // The second segment stays 0 in every case, 80+80 included.
        EXPECT_EQ(s1, 0);
    }
}

TEST_F(ApDfs, OnlyThe5GHzModeHasDfsChannels) {
    channels({}, HW_MODE_IEEE80211G);
    int sec, s0, s1;
    // The same A-band list yields no candidate once the mode is 2.4 GHz.
    EXPECT_EQ(ap_dfs_pick_channel(iface, false, nullptr, 0, &sec, &s0, &s1), nullptr);
    // Setting the state is ignored as well: chans[4] is channel 52 and keeps its Usable flag.
    ap_dfs_set_state(iface, 5260, 1, 5260, AP_CHAN_DFS_UNAVAILABLE);
    EXPECT_EQ(chans[4].flag, Usable);
}

TEST_F(ApDfs, ReportedGroupSetsTheStateOfItsRadarChannelsOnly) {
    struct Case {
        const char *what;
        int freq, width, cf1;
        std::vector<int> changed;
    } cases[] = {
        {"20 MHz", 5280, 1, 5280, {56}},
        {"20 MHz by centre when the frequency is missing", 0, 0, 5300, {60}},
        {"40 MHz", 5260, 2, 5270, {52, 56}},
        {"80 MHz", 5260, 3, 5290, {52, 56, 60, 64}},
        {"160 MHz over non-radar channels", 5180, 5, 5250, {52, 56, 60, 64}},
        {"another width: the one channel", 5500, 4, 5530, {100}},
    };
    // Each case starts from a fresh list so only its own report is seen.
    for (const auto &c : cases) {
        channels({});
        // The group follows width and cf1. 40 MHz at cf1 5270 is 52-56, and 80 MHz at 5290 is
        // 52-64. 160 MHz at 5250 spans 36-64, where only 52-64 carry radar. With freq 0 the centre
        // 5300 gives 60.
        ap_dfs_set_state(iface, c.freq, c.width, c.cf1, AP_CHAN_DFS_UNAVAILABLE);
        std::vector<int> changed;
        for (const auto &ch : chans)
            if ((ch.flag & AP_CHAN_DFS_MASK) == AP_CHAN_DFS_UNAVAILABLE) changed.push_back(ch.chan);
        EXPECT_EQ(changed, c.changed) << c.what;
        // Bits outside the DFS mask stay as built: the radar bit on 52 and above, nothing below.
        for (const auto &ch : chans)
            EXPECT_EQ(ch.flag & ~AP_CHAN_DFS_MASK, ch.chan >= 52 ? Radar : 0) << c.what << " " << ch.chan;
    }
}

} // namespace
