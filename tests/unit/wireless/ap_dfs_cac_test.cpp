/*
 * Drives the AP's DFS entry points against a single-BSS interface. Its driver table records each
 * availability-check request and its message callback stores every event text. The tests then
 * check return codes, interface state, channel DFS states and those texts. The global rec points
 * at the fixture's Recorder from SetUp to TearDown, because the driver and message callbacks are
 * plain functions with no other way to reach the test. random_value feeds fixed_random, which is
 * installed as ap_dfs_random, so every channel draw is fixed. channels() must run after the
 * interface exists, since it points iface->current_mode at the fixture's own list, and TearDown
 * detaches that list before the interface is released.
 */
#include "ap_one_bss.h"
// Radar detection steps of the AP on a 5 GHz channel list (36-64, 100-112; 52 on need
// radar detection) against a driver table that records the availability checks it is
// asked for: the channel group and whether it needs a check, the check at start-up, and
// the driver's news (check ended, radar, non-occupancy over).
#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_dfs.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/eloop.h"
#include "wireless/core/wpa_msg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Everything the fake driver and the message callback have seen in one test; a nonzero fail_cac
// makes every check request return -1.
struct Recorder {
    std::vector<int> cac_freqs;
    std::vector<std::string> events;
    int fail_cac = 0;
};
// Valid only between SetUp and TearDown; both callbacks dereference it without a check.
Recorder *rec = nullptr;
// Only its address is used, as the driver's private data.
int token;

// Records each requested check frequency in call order, so a test can check both how many checks
// started and where, e.g. {5260, 5280} after a move from 52 to 56.
int start_dfs_cac(void *, wpa_freq_params *f) {
    rec->cac_freqs.push_back(f->freq);
    return rec->fail_cac ? -1 : 0;
}
// These return 0 without effect, so the setup's frequency, commit and flush calls succeed.
int ok_priv(void *) {
    return 0;
}
int ok_freq(void *, wpa_freq_params *) {
    return 0;
}

// Entries not set here stay null from the value-initialisation of o.
wpa_driver_ops make_ops() {
    wpa_driver_ops o{};
    o.name = "recorder";
    o.start_dfs_cac = start_dfs_cac;
    o.set_freq = ok_freq;
    o.commit = ok_priv;
    o.flush = ok_priv;
    return o;
}
const wpa_driver_ops ops = make_ops();

// Keeps only the text, built from txt and len so it need not end in a null byte; the level and
// type are ignored.
void collect(void *, int, wpa_msg_type, const char *txt, size_t len) {
    rec->events.emplace_back(txt, len);
}

uint32_t random_value;
// Copies at most 4 bytes of random_value in host byte order; bytes past the fourth of a longer
// request are left as the caller had them.
int fixed_random(unsigned char *buf, size_t len) {
    std::memcpy(buf, &random_value, len < 4 ? len : 4);
    return 0;
}

// A radar channel in each of the three DFS states the tests use.
constexpr int Usable = AP_CHAN_RADAR | AP_CHAN_DFS_USABLE;
constexpr int Available = AP_CHAN_RADAR | AP_CHAN_DFS_AVAILABLE;
constexpr int Unavailable = AP_CHAN_RADAR | AP_CHAN_DFS_UNAVAILABLE;

struct ApDfsCac : ::testing::Test {
    Recorder r;
    ap_interface *iface = nullptr;
    ap_config *conf = nullptr;
    std::vector<hw_channel_info> chans;
    hw_mode_info mode{};

    void SetUp() override {
        rec = &r;
        eloop_init();
        wpa_msg_register_cb(collect);
        // Replaced before any check runs; TearDown puts os_get_random back so later tests see the
        // real source.
        ap_dfs_random = fixed_random;
        random_value = 0;
        conf = apd_config_new_default();
        conf->hw_mode = HW_MODE_IEEE80211A;
        // Channel 52 is 5260 MHz by 5000 + 5 × 52, the frequency set at the end of SetUp.
        conf->channel = 52;
        // With 802.11h on, radar channels need detection; the first test's case with it off
        // expects no requirement.
        conf->ieee80211h = 1;
        memcpy(conf->bss[0]->ssid.ssid, "lab", 3);
        conf->bss[0]->ssid.ssid_len = 3;
        conf->bss[0]->ssid.ssid_set = 1;
        iface = ap_one_bss_iface(conf, &ops, &token);
        // The list goes in after ap_one_bss_iface because channels() writes into the interface.
        channels({});
        iface->freq = 5260;
    }
    void TearDown() override {
        // current_mode points at the fixture's mode member, so it is detached before the interface
        // is deinitialised and freed.
        iface->current_mode = nullptr;
        ap_iface_deinit(iface);
        ap_iface_free(iface);
        ap_dfs_random = os_get_random;
        wpa_msg_register_cb(nullptr);
        eloop_destroy();
        rec = nullptr;
    }
    // Channels 36-64 and 100-112 with a 60 s check on radar channels; those of the map
    // get its flags.
    void channels(const std::map<int, int> &flags, int hw_mode = HW_MODE_IEEE80211A) {
        // push_back may move the vector's storage, which is why mode.channels is taken only after
        // the list is complete.
        chans.clear();
        for (int ch : {36, 40, 44, 48, 52, 56, 60, 64, 100, 104, 108, 112}) {
            hw_channel_info c{};
            c.chan = static_cast<short>(ch);
            // For example 36 gives 5180, 52 gives 5260 and 100 gives 5500.
            c.freq = 5000 + 5 * ch;
            auto it = flags.find(ch);
            // Without an entry in the map, 52 and above are radar channels still needing a check
            // (Usable) and lower ones carry no flag.
            c.flag = it != flags.end() ? it->second : (ch >= 52 ? Usable : 0);
            // 60000 ms shows up as cac_time=60s in the DFS-CAC-START text.
            c.dfs_cac_ms = ch >= 52 ? 60000 : 0;
            chans.push_back(c);
        }
        // Static so mode.rates stays valid after this call returns.
        static int rates[] = {60, 90, 120, 180, 240, 360, 480, 540};
        mode.rates = rates;
        mode.num_rates = 8;
        mode.mode = hw_mode;
        mode.num_channels = static_cast<int>(chans.size());
        mode.channels = chans.data();
        iface->current_mode = &mode;
    }
    // The DFS-state bits of a channel's flag, or -1 for a channel not in the list.
    int state(int ch) const {
        for (const auto &c : chans)
            if (c.chan == ch) return c.flag & AP_CHAN_DFS_MASK;
        return -1;
    }
    // Counts events that begin with prefix (rfind at position 0 is a starts-with test); a trailing
    // space in the prefix keeps a longer event name sharing the same stem from matching.
    size_t count(const std::string &prefix) const {
        size_t n = 0;
        for (const auto &e : r.events)
            n += e.rfind(prefix, 0) == 0;
        return n;
    }
};

TEST_F(ApDfsCac, GroupAndWhetherItNeedsRadarDetection) {
    struct Case {
        const char *what;
        int channel, ht, sec, vht, chwidth, seg0, ieee80211h, hw_mode;
        int start_chan, size, required;
    } cases[] = {
        {"20 MHz on a radar channel", 52, 0, 0, 0, 0, 0, 1, HW_MODE_IEEE80211A, 52, 1, 1},
        {"20 MHz on a channel without radar", 36, 0, 0, 0, 0, 0, 1, HW_MODE_IEEE80211A, 36, 1, 0},
        {"40 MHz below: the group begins 4 lower", 52, 1, -1, 0, 0, 0, 1, HW_MODE_IEEE80211A, 48, 2, 1},
        {"40 MHz above", 48, 1, 1, 0, 0, 0, 1, HW_MODE_IEEE80211A, 48, 2, 1},
        {"80 MHz from segment 0", 36, 1, 1, 1, VHT_CHANWIDTH_80MHZ, 58, 1, HW_MODE_IEEE80211A, 52, 4, 4},
        {"160 MHz from segment 0", 36, 1, 1, 1, VHT_CHANWIDTH_160MHZ, 50, 1, HW_MODE_IEEE80211A, 36, 8, 4},
        {"802.11h off: no detection", 52, 0, 0, 0, 0, 0, 0, HW_MODE_IEEE80211A, 52, 1, 0},
        {"a start outside the list", 68, 0, 0, 0, 0, 0, 1, HW_MODE_IEEE80211A, -1, 1, -1},
    };
    // Every case rebuilds the list and resets the width fields, so no case depends on the one
    // before.
    for (const auto &c : cases) {
        conf->channel = c.channel;
        conf->ieee80211n = c.ht;
        conf->secondary_channel = c.sec;
        conf->ieee80211ac = c.vht;
        conf->vht_oper_chwidth = c.chwidth;
        conf->vht_oper_centr_freq_seg0_idx = c.seg0;
        conf->ieee80211h = c.ieee80211h;
        channels({}, c.hw_mode);
        int second = 0;
        // Returns an index into chans, negative when the start channel is missing; second is
        // expected back as -1 in every case.
        const int start = ap_dfs_group_start(iface, &second);
        EXPECT_EQ(start < 0 ? -1 : chans[static_cast<size_t>(start)].chan, c.start_chan) << c.what;
        EXPECT_EQ(second, -1) << c.what;
        EXPECT_EQ(ap_dfs_group_size(conf), c.size) << c.what;
        // required counts the radar channels of the group. 80 MHz from segment 0 of 58 starts at
        // 58 − 6 = 52 and covers 52-64, all radar, so 4. 160 MHz from 50 starts at 50 − 14 = 36
        // and covers 36-64, of which 52-64 are radar, again 4. It is 0 with 802.11h off and -1
        // when the start is not found.
        EXPECT_EQ(ap_dfs_required(iface), c.required) << c.what;
    }
}

TEST_F(ApDfsCac, UsableRadarChannelStartsTheCheckAndWaits) {
    // 0 means the start waits for a check; exactly one request goes to the driver, for 5260.
    EXPECT_EQ(ap_dfs_check(iface), 0);
    EXPECT_EQ(iface->state, AP_IFACE_DFS);
    EXPECT_EQ(iface->cac_started, 1);
    EXPECT_EQ(r.cac_freqs, std::vector<int>{5260});
    ASSERT_EQ(count("DFS-CAC-START "), 1u);
    EXPECT_EQ(r.events.back(),
              "DFS-CAC-START freq=5260 chan=52 sec_chan=0, width=0, seg0=0, seg1=0, cac_time=60s");

    // A driver that refuses the check fails the start-up.
    r = Recorder();
    r.fail_cac = 1;
    // The driver's -1 makes the check fail.
    EXPECT_EQ(ap_dfs_check(iface), -1);
}

// A driver that checks the channel itself: the BSS is set up while its check runs, and
// the check's end enables the interface without setting the BSS up again.
TEST_F(ApDfsCac, OffloadedCheckSetsTheBssUpFirstAndItsEndEnablesIt) {
    // With the offload flag set, setup completion starts the BSS instead of asking the driver for
    // a check.
    iface->drv_flags = WPA_DRIVER_FLAGS_DFS_OFFLOAD;
    EXPECT_EQ(ap_iface_setup_complete(iface, 0), 0);
    EXPECT_TRUE(r.cac_freqs.empty()) << "the driver starts its own check";
    EXPECT_EQ(iface->bss[0]->started, 1);
    EXPECT_EQ(count("AP-ENABLED"), 0u);
    // The driver's own check start and end; the end, reported with success 1, is what brings
    // AP-ENABLED.
    ap_dfs_cac_started(iface, 5260, 0, 1, 5260, 0);
    ap_dfs_cac_finished(iface, 1, 5260, 0, 0, 1, 5260, 0);
    EXPECT_EQ(count("AP-ENABLED"), 1u);
    EXPECT_EQ(count("AP-DISABLED"), 0u);
    EXPECT_EQ(iface->state, AP_IFACE_ENABLED);
    EXPECT_EQ(iface->cac_started, 0);
}

TEST_F(ApDfsCac, NoCheckOutsideRadarChannelsOrOnAnAvailableOne) {
    struct Case {
        const char *what;
        int channel, hw_mode;
        std::map<int, int> flags;
    } cases[] = {
        {"a channel without radar", 36, HW_MODE_IEEE80211A, {}},
        {"a radar channel already available", 52, HW_MODE_IEEE80211A, {{52, Available}}},
        {"a 2.4 GHz mode", 6, HW_MODE_IEEE80211G, {}},
    };
    for (const auto &c : cases) {
        conf->channel = c.channel;
        channels(c.flags, c.hw_mode);
        // The first list entry is rewritten to channel 6 at 2437 MHz so the configured channel
        // exists in the list.
        if (c.hw_mode == HW_MODE_IEEE80211G) {
            chans.front().chan = 6;
            chans.front().freq = 2437;
        }
        EXPECT_EQ(ap_dfs_check(iface), 1) << c.what;
        // The recorder is not reset between cases, so this also shows that no earlier case asked
        // for a check.
        EXPECT_TRUE(r.cac_freqs.empty()) << c.what;
        EXPECT_EQ(iface->cac_started, 0) << c.what;
    }
}

TEST_F(ApDfsCac, UnavailableChannelIsLeftForAnotherOrTheStartWaits) {
    // 52 unavailable: the first candidate (36, no radar) needs no check.
    channels({{52, Unavailable}});
    random_value = 0;
    // random_value 0 takes the first candidate, 36 (5180 MHz); the return of 1 means the start
    // need not wait.
    EXPECT_EQ(ap_dfs_check(iface), 1);
    EXPECT_EQ(conf->channel, 36);
    EXPECT_EQ(iface->freq, 5180);

    // 52 unavailable and every other channel disabled: the start waits in state DFS.
    std::map<int, int> flags;
    for (int ch : {36, 40, 44, 48, 56, 60, 64, 100, 104, 108, 112})
        flags[ch] = AP_CHAN_DISABLED;
    flags[52] = Unavailable;
    conf->channel = 52;
    channels(flags);
    // No candidate is left, so no check is requested and the interface stays in state DFS.
    EXPECT_EQ(ap_dfs_check(iface), 0);
    EXPECT_EQ(iface->state, AP_IFACE_DFS);
    EXPECT_TRUE(r.cac_freqs.empty());
}

TEST_F(ApDfsCac, RadarOutsideTheOperatingGroupChangesOnlyThatChannel) {
    channels({{52, Available}});
    iface->state = AP_IFACE_ENABLED;
    // The report's arguments appear in this order in the event text: freq, ht_enabled,
    // chan_offset, chan_width, cf1, cf2. 5300 is channel 60, outside the 20 MHz group of 52.
    EXPECT_EQ(ap_dfs_radar_detected(iface, 5300, 1, 0, 1, 5300, 0), 0);
    EXPECT_EQ(state(60), AP_CHAN_DFS_UNAVAILABLE);
    EXPECT_EQ(state(52), AP_CHAN_DFS_AVAILABLE);
    EXPECT_EQ(count("DFS-RADAR-DETECTED freq=5300 ht_enabled=1 chan_offset=0 chan_width=1 cf1=5300 cf2=0"),
              1u);
    EXPECT_EQ(count("DFS-NEW-CHANNEL"), 0u);
    EXPECT_EQ(iface->state, AP_IFACE_ENABLED);
}

TEST_F(ApDfsCac, RadarDuringTheCheckWithoutAnotherChannelKeepsWaiting) {
    std::map<int, int> flags;
    for (int ch : {36, 40, 44, 48, 56, 60, 64, 100, 104, 108, 112})
        flags[ch] = AP_CHAN_DISABLED;
    channels(flags);
    ASSERT_EQ(ap_dfs_check(iface), 0);
    // Returns 1 because the radar hit the channel under check and no other channel remains, so the
    // check is dropped and the interface keeps waiting.
    EXPECT_EQ(ap_dfs_radar_detected(iface, 5260, 1, 0, 1, 5260, 0), 1);
    EXPECT_EQ(iface->cac_started, 0);
    EXPECT_EQ(iface->state, AP_IFACE_DFS);
    EXPECT_EQ(state(52), AP_CHAN_DFS_UNAVAILABLE);
    EXPECT_EQ(count("DFS-NEW-CHANNEL"), 0u);
}

TEST_F(ApDfsCac, RadarDuringTheCheckMovesTheCheckToAnotherChannel) {
    // Only 56 and 60 left besides 52: the draw of 0 gives 56, which needs its own check.
    std::map<int, int> flags;
    for (int ch : {36, 40, 44, 48, 64, 100, 104, 108, 112})
        flags[ch] = AP_CHAN_DISABLED;
    channels(flags);
    ASSERT_EQ(ap_dfs_check(iface), 0);
    EXPECT_EQ(ap_dfs_radar_detected(iface, 5260, 1, 0, 1, 5260, 0), 0);
    EXPECT_EQ(count("DFS-NEW-CHANNEL freq=5280 chan=56 sec_chan=0"), 1u);
    EXPECT_EQ(conf->channel, 56);
    // Both requests are kept in order: the first from start-up, the second after the move.
    EXPECT_EQ(r.cac_freqs, (std::vector<int>{5260, 5280}));
    EXPECT_EQ(iface->cac_started, 1);
}

TEST_F(ApDfsCac, CheckEndAndNonOccupancyEndSetTheChannelStates) {
    ASSERT_EQ(ap_dfs_check(iface), 0);
    // An aborted check changes nothing.
    EXPECT_EQ(ap_dfs_cac_finished(iface, 0, 5260, 1, 0, 1, 5260, 0), 0);
    EXPECT_EQ(state(52), AP_CHAN_DFS_USABLE);
    EXPECT_EQ(iface->state, AP_IFACE_DFS);
    // A finished one makes the channel available and completes the start.
    ap_dfs_cac_finished(iface, 1, 5260, 1, 0, 1, 5260, 0);
    EXPECT_EQ(
        count("DFS-CAC-COMPLETED success=1 freq=5260 ht_enabled=1 chan_offset=0 chan_width=1 cf1=5260 cf2=0"),
        1u);
    // The cac_finished arguments follow the same order as the text: success, freq, ht_enabled,
    // chan_offset, chan_width, cf1, cf2.
    EXPECT_EQ(state(52), AP_CHAN_DFS_AVAILABLE);
    EXPECT_EQ(iface->cac_started, 0);
    EXPECT_EQ(count("AP-ENABLED "), 1u);

    // After radar elsewhere the non-occupancy end makes that channel usable again.
    ap_dfs_set_state(iface, 5300, 1, 5300, AP_CHAN_DFS_UNAVAILABLE);
    ap_dfs_nop_finished(iface, 5300, 1, 0, 1, 5300, 0);
    // The channel goes from unavailable back to usable, not available, so it needs a new check
    // before use.
    EXPECT_EQ(state(60), AP_CHAN_DFS_USABLE);
    EXPECT_EQ(count("DFS-NOP-FINISHED freq=5300 "), 1u);
}

} // namespace
