// The find/search/listen cycle in simulated time: a test air answers the module's scan and
// listen hooks on the event loop's clock, so whole finds, listen-only and extended listen
// run in milliseconds of real time.
#include "p2p_test_util.h"

#include "wireless/core/eloop.h"
#include "wireless/core/wpabuf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One scan the module asked the air for, with the type and frequency exactly as start_scan
// received them. A frequency of 0 is what the cases expect for full and plain social scans.
struct Scan {
    int type;
    int freq;
};

// One listen the module asked for, in MHz and ms as start_listen received them. listen_start and
// listen_end report the newest entry back to the module.
struct Listen {
    unsigned int freq;
    unsigned int ms;
};

// The air around one module: scans finish after 100 ms, a listen starts at once and ends
// after the duration asked for, frames are recorded.
struct TestAir {
    p2p_module *p2p = nullptr;
    std::vector<Scan> scans;
    std::vector<Listen> listens;
    std::vector<std::string> debug;
    std::vector<unsigned int> tx_freqs;
    // Nonzero makes start_scan return -1 without recording the scan, as a driver that refuses
    // would.
    int refuse_scan = 0;
    int stop_listens = 0;
    int finds_stopped = 0;
    // When false, scans and listens are only recorded. No scan-done or listen events are
    // scheduled, so the module stays waiting after its first request.
    bool answer = true; // the air reports scan and listen events

    static TestAir *of(void *ctx) { return static_cast<TestAir *>(ctx); }

    static void scan_done(void *eloop_ctx, void *) { p2p_scan_done(of(eloop_ctx)->p2p); }
    // Reports listens.back(), so this relies on no second start_listen arriving before this
    // zero-delay timeout fires; otherwise the newer listen would be reported.
    static void listen_start(void *eloop_ctx, void *) {
        TestAir *air = of(eloop_ctx);
        p2p_listen_started(air->p2p, air->listens.back().freq, air->listens.back().ms);
    }
    static void listen_end(void *eloop_ctx, void *) {
        TestAir *air = of(eloop_ctx);
        p2p_listen_ended(air->p2p, air->listens.back().freq);
    }

    // p2p_scan_requested marks the scan as in flight before start_scan returns. scan_done follows
    // 100000 µs, that is 100 ms, later on the simulated clock.
    static int start_scan(void *ctx, int type, int freq, unsigned int, const uint8_t *, const uint8_t *,
                          uint16_t) {
        TestAir *air = of(ctx);
        if (air->refuse_scan) return -1;
        air->scans.push_back({type, freq});
        if (air->answer) {
            p2p_scan_requested(air->p2p, 0);
            eloop_register_timeout(0, 100000, scan_done, air, nullptr);
        }
        return 0;
    }
    // A listen with no IEs is refused, so the module must hand over its probe response IEs. The
    // start is a zero-delay timeout, so p2p_listen_started arrives only after this hook has
    // returned.
    static int start_listen(void *ctx, unsigned int freq, unsigned int duration, const wpa_buf *ies) {
        TestAir *air = of(ctx);
        if (ies == nullptr || wpa_buf_len(ies) == 0) return -1;
        air->listens.push_back({freq, duration});
        if (air->answer) {
            eloop_register_timeout(0, 0, listen_start, air, nullptr);
            // The duration is split into seconds and microseconds, e.g. 307 ms becomes 0 s and
            // 307000 µs, and 1500 ms becomes 1 s and 500000 µs.
            eloop_register_timeout(duration / 1000, (duration % 1000) * 1000, listen_end, air, nullptr);
        }
        return 0;
    }
    // Cancelling listen_end means a stopped listen never reports its end, and stop_listens counts
    // how often the module stopped one.
    static void stop_listen(void *ctx) {
        TestAir *air = of(ctx);
        air->stop_listens++;
        eloop_cancel_timeout(listen_end, air, nullptr);
    }
    static int tx_action(void *ctx, unsigned int freq, const uint8_t *, const uint8_t *, const uint8_t *,
                         const uint8_t *, size_t, unsigned int) {
        of(ctx)->tx_freqs.push_back(freq);
        return 0;
    }
    static void find_stopped(void *ctx) { of(ctx)->finds_stopped++; }
    static void debug_text(void *ctx, int, const char *text) { of(ctx)->debug.push_back(text); }

    // eloop_init runs before p2p_module_create so the module can register timeouts from the start.
    // The module keeps this object's address as cb_ctx, so a TestAir must stay where it was built.
    explicit TestAir(p2p_module_config cfg = p2p_test_config()) {
        eloop_init();
        cfg.cb_ctx = this;
        cfg.hooks.start_scan = start_scan;
        cfg.hooks.start_listen = start_listen;
        cfg.hooks.stop_listen = stop_listen;
        cfg.hooks.tx_action = tx_action;
        cfg.hooks.find_stopped = find_stopped;
        cfg.hooks.debug_text = debug_text;
        p2p = p2p_module_create(&cfg);
    }
    // The module goes first, then the air's own timeouts, which carry this pointer, are cancelled
    // before the event loop itself is destroyed.
    ~TestAir() {
        p2p_module_destroy(p2p);
        eloop_cancel_timeout(scan_done, this, nullptr);
        eloop_cancel_timeout(listen_start, this, nullptr);
        eloop_cancel_timeout(listen_end, this, nullptr);
        eloop_destroy();
    }

    // Lets simulated time pass in 10 ms steps, running what falls due.
    void run(unsigned int ms) {
        // Runs whatever is already due, such as a zero-delay listen_start, so run(0) only flushes
        // pending work without advancing time.
        eloop_run_due(0, 0);
        // Time moves in 10 ms steps, so a 102 ms listen that started at 0 ends at the 110 ms step.
        // run(150) takes 15 steps.
        for (unsigned int t = 0; t < ms; t += 10) {
            os_reltime_add_test_offset(0, 10000);
            eloop_run_due(0, 0);
        }
    }

    // Matches a whole debug line exactly, not a substring.
    bool said(const std::string &line) const {
        for (const std::string &d : debug)
            if (d == line) return true;
        return false;
    }
};

// With answer off, only the first scan is issued, so each case sees how the find type and the
// optional frequency pick it. With the social-only type, the 2437 given is ignored.
TEST(P2pFind, FirstScanFollowsFindType) {
    struct Case {
        int type;
        int freq;
        int scan_type;
        int scan_freq;
    } cases[] = {
        {P2P_FIND_START_WITH_FULL, 0, P2P_SCAN_FULL, 0},
        {P2P_FIND_START_WITH_FULL, 2437, P2P_SCAN_SPECIFIC, 2437},
        {P2P_FIND_ONLY_SOCIAL, 0, P2P_SCAN_SOCIAL, 0},
        {P2P_FIND_ONLY_SOCIAL, 2437, P2P_SCAN_SOCIAL, 0},
        {P2P_FIND_PROGRESSIVE, 0, P2P_SCAN_FULL, 0},
    };
    for (const Case &c : cases) {
        TestAir air;
        air.answer = false;
        ASSERT_EQ(p2p_start_find(air.p2p, 0, c.type, 0, nullptr, nullptr, 0, 0, nullptr, c.freq), 0);
        ASSERT_EQ(air.scans.size(), 1u);
        EXPECT_EQ(air.scans[0].type, c.scan_type) << c.type << " " << c.freq;
        EXPECT_EQ(air.scans[0].freq, c.scan_freq);
        EXPECT_EQ(p2p_module_state(air.p2p), P2P_SEARCH);
    }
    TestAir air;
    // Find type 3 is refused outright.
    EXPECT_EQ(p2p_start_find(air.p2p, 0, 3, 0, nullptr, nullptr, 0, 0, nullptr, 0), -1);
}

// A 10 s find timeout. After 9 s the find must still be searching, and by 10.5 s it must have
// stopped itself.
TEST(P2pFind, CycleAlternatesScanAndListenUntilFindTimeout) {
    TestAir air;
    ASSERT_EQ(p2p_start_find(air.p2p, 10, P2P_FIND_ONLY_SOCIAL, 0, nullptr, nullptr, 0, 0, nullptr, 0), 0);
    air.run(9000);
    EXPECT_EQ(p2p_module_state(air.p2p), P2P_SEARCH);
    // Scan 100 ms, listen 100 to 300 TU: at least 9 s / 0.43 s cycles, at most 9 s / 0.2 s.
    EXPECT_GE(air.scans.size(), 20u);
    EXPECT_LE(air.scans.size(), 46u);
    for (const Scan &s : air.scans)
        EXPECT_EQ(s.type, P2P_SCAN_SOCIAL);
    for (const Listen &l : air.listens) {
        EXPECT_EQ(l.freq, 2437u);
        EXPECT_TRUE(l.ms == 102 || l.ms == 204 || l.ms == 307) << l.ms;
    }
    // The final scan may not yet be followed by its listen, hence scans minus one.
    EXPECT_GE(air.listens.size(), air.scans.size() - 1);
    air.run(1500);
    EXPECT_TRUE(air.said("Find timeout -> stop"));
    EXPECT_EQ(p2p_module_state(air.p2p), P2P_IDLE);
    EXPECT_EQ(air.finds_stopped, 1);
    const size_t scans = air.scans.size();
    air.run(2000);
    // Once stopped, no timer restarts the cycle; 2 s more brings no new scan.
    EXPECT_EQ(air.scans.size(), scans);
}

// scans[0] is the initial full scan, so the checks start at index 1. Where the added channel is
// itself social (2412 and 2437), want holds 0 and a plain social scan is expected.
TEST(P2pFind, ProgressiveFindAddsOneChannelPerScan) {
    TestAir air;
    ASSERT_EQ(p2p_start_find(air.p2p, 0, P2P_FIND_PROGRESSIVE, 0, nullptr, nullptr, 0, 0, nullptr, 0), 0);
    air.run(6000);
    p2p_stop_find(air.p2p);
    ASSERT_GE(air.scans.size(), 8u);
    // After the full scan: channels 1, 2, 3, ... of class 81; social ones give plain social scans.
    const int want[] = {0, 2417, 2422, 2427, 2432, 0, 2442, 2447};
    for (size_t i = 0; i < 8; i++) {
        EXPECT_EQ(air.scans[i + 1].freq, want[i]) << i;
        EXPECT_EQ(air.scans[i + 1].type, want[i] ? P2P_SCAN_SOCIAL_PLUS_ONE : P2P_SCAN_SOCIAL);
    }
}

// Intervals are in units of 100 TU and 1 TU is 1024 µs. min=max=3 gives 300 TU = 307.2 ms, asked
// as 307. An interval of 1 gives 102 ms. A cap of 150 TU gives 153.6, asked as 153. A cap of -1
// leaves the interval alone.
TEST(P2pFind, ListenDurationFollowsIntervalCapAndDriverLimit) {
    struct Case {
        int min, max, cap;
        unsigned int max_listen;
        unsigned int ms;
    } cases[] = {
        {3, 3, -1, 0, 307},
        {1, 1, -1, 0, 102},
        {3, 3, 150, 0, 153},
        {3, 3, -1, 150, 149}, // 300 TU above 150 ms: 146 TU, asked for as 149 ms
    };
    // Each case builds its own air because max_listen is fixed when the module is created. 150 ms
    // covers the 100 ms scan and the start of the first listen.
    for (const Case &c : cases) {
        p2p_module_config cfg = p2p_test_config();
        cfg.max_listen = c.max_listen;
        TestAir air(cfg);
        ASSERT_EQ(p2p_configure_disc_interval(air.p2p, c.min, c.max, c.cap), 0);
        ASSERT_EQ(p2p_start_find(air.p2p, 0, P2P_FIND_ONLY_SOCIAL, 0, nullptr, nullptr, 0, 0, nullptr, 0), 0);
        air.run(150);
        ASSERT_EQ(air.listens.size(), 1u);
        EXPECT_EQ(air.listens[0].ms, c.ms) << c.min << " " << c.cap << " " << c.max_listen;
    }
}

TEST(P2pFind, ZeroIntervalSkipsFindListenButNotConnectListen) {
    TestAir air;
    ASSERT_EQ(p2p_configure_disc_interval(air.p2p, 0, 0, -1), 0);
    ASSERT_EQ(p2p_start_find(air.p2p, 0, P2P_FIND_ONLY_SOCIAL, 0, nullptr, nullptr, 0, 0, nullptr, 0), 0);
    air.run(350);
    // An interval of 0 drops the listen phase entirely, so the find runs back-to-back scans: at
    // least three in 350 ms.
    EXPECT_TRUE(air.said("Skip listen state since duration was 0 TU"));
    EXPECT_TRUE(air.listens.empty());
    EXPECT_GE(air.scans.size(), 3u);
    p2p_stop_find(air.p2p);

    // A connect listen lasts at least 100 TU.
    p2p_set_state(air.p2p, P2P_CONNECT);
    // A zero timeout fires at the next run, and in the connect state that starts the connect
    // listen. That listen is 102 ms, i.e. 100 TU, even with the interval at 0.
    p2p_set_timeout(air.p2p, 0, 0);
    air.run(0);
    ASSERT_EQ(air.listens.size(), 1u);
    EXPECT_EQ(air.listens[0].ms, 102u);
    EXPECT_EQ(p2p_module_state(air.p2p), P2P_CONNECT_LISTEN);
}

// A refused scan is tolerated only while an earlier scan is still pending; the pending results
// then carry the find into its listen.
TEST(P2pFind, RefusedScanWhileAnotherRunsKeepsTheFind) {
    TestAir air;
    ASSERT_EQ(p2p_start_find(air.p2p, 0, P2P_FIND_ONLY_SOCIAL, 0, nullptr, nullptr, 0, 0, nullptr, 0), 0);
    air.refuse_scan = 1;
    // The first p2p_scan still runs: a new find keeps going and waits for its results.
    EXPECT_EQ(p2p_start_find(air.p2p, 0, P2P_FIND_ONLY_SOCIAL, 0, nullptr, nullptr, 0, 0, nullptr, 0), 0);
    EXPECT_TRUE(air.said("Failed to start p2p_scan - another p2p_scan was already running"));
    EXPECT_EQ(p2p_module_state(air.p2p), P2P_SEARCH);
    air.run(150);
    EXPECT_EQ(air.listens.size(), 1u);
    // With no scan running a refused scan ends the find.
    p2p_stop_find(air.p2p);
    // Lets the earlier scan's timers run out so that no scan is in flight for the next start.
    air.run(500);
    EXPECT_EQ(p2p_start_find(air.p2p, 0, P2P_FIND_ONLY_SOCIAL, 0, nullptr, nullptr, 0, 0, nullptr, 0), -1);
    EXPECT_EQ(p2p_module_state(air.p2p), P2P_IDLE);
}

// Of two frames queued during a scan, only the second goes out, and only once the scan ends at 100
// ms. The find then stays paused until p2p_after_scan_tx_done.
TEST(P2pFind, ActionFrameDuringScanWaitsForResultsAndLastOneWins) {
    TestAir air;
    ASSERT_EQ(p2p_start_find(air.p2p, 0, P2P_FIND_ONLY_SOCIAL, 0, nullptr, nullptr, 0, 0, nullptr, 0), 0);
    const uint8_t a[6] = {2, 0, 0, 0, 0, 9};
    const uint8_t frame[3] = {4, 9, 0};
    ASSERT_EQ(p2p_send_action(air.p2p, 2412, a, a, a, frame, sizeof(frame), 50), 0);
    ASSERT_EQ(p2p_send_action(air.p2p, 2462, a, a, a, frame, sizeof(frame), 50), 0);
    EXPECT_TRUE(air.tx_freqs.empty());
    EXPECT_TRUE(air.said("Dropped previous pending Action frame TX"));
    air.run(120);
    ASSERT_EQ(air.tx_freqs.size(), 1u);
    EXPECT_EQ(air.tx_freqs[0], 2462u);
    // The find goes on once the frame's status is in.
    EXPECT_TRUE(air.listens.empty());
    p2p_after_scan_tx_done(air.p2p);
    EXPECT_EQ(air.listens.size(), 1u);
    // Without a scan running a frame goes out at once.
    p2p_stop_find(air.p2p);
    ASSERT_EQ(p2p_send_action(air.p2p, 2437, a, a, a, frame, sizeof(frame), 50), 0);
    EXPECT_EQ(air.tx_freqs.back(), 2437u);
}

// Changing the listen channel mid-find is deferred. The running find keeps listening on 2437, and
// the new channel 11 of class 81 (2462) applies once the module is idle.
TEST(P2pFind, ListenChannelChangeWaitsForIdle) {
    TestAir air;
    ASSERT_EQ(p2p_start_find(air.p2p, 0, P2P_FIND_ONLY_SOCIAL, 0, nullptr, nullptr, 0, 0, nullptr, 0), 0);
    ASSERT_EQ(p2p_configure_listen_channel(air.p2p, 81, 11, 1), 0);
    EXPECT_TRUE(air.said("Defer setting listen channel"));
    air.run(150);
    ASSERT_EQ(air.listens.size(), 1u);
    EXPECT_EQ(air.listens[0].freq, 2437u);
    p2p_stop_find(air.p2p);
    EXPECT_TRUE(air.said("Apply change in listen channel"));
    ASSERT_EQ(p2p_listen(air.p2p, 500), 0);
    EXPECT_EQ(air.listens.back().freq, 2462u);
    // A configured channel is not replaced by an optimised one.
    EXPECT_EQ(p2p_configure_listen_channel(air.p2p, 81, 1, 0), -1);
    // Channel 99 is not accepted in operating class 81.
    EXPECT_EQ(p2p_configure_listen_channel(air.p2p, 81, 99, 1), -1);
}

// A listen-only period holds the module in P2P_LISTEN_ONLY. A second request is refused until
// p2p_listen_started has come, which run(0) delivers.
TEST(P2pFind, ListenOnlyEndsAfterItsDuration) {
    TestAir air;
    ASSERT_EQ(p2p_listen(air.p2p, 500), 0);
    EXPECT_EQ(p2p_module_state(air.p2p), P2P_LISTEN_ONLY);
    EXPECT_EQ(p2p_listen(air.p2p, 500), -1); // not confirmed by the driver yet
    air.run(0);
    EXPECT_EQ(p2p_operation_in_progress(air.p2p), 1);
    p2p_stop_listen_only(air.p2p);
    EXPECT_EQ(p2p_module_state(air.p2p), P2P_IDLE);
    EXPECT_EQ(p2p_operation_in_progress(air.p2p), 0);
}

TEST(P2pFind, ExtendedListenRepeatsWhileIdle) {
    TestAir air;
    // The pairs are (period, interval) in ms. The refused cases are a period above its interval, a
    // zero period with a nonzero interval, and 70000/70000.
    EXPECT_EQ(p2p_set_ext_listen(air.p2p, 500, 400), -1);
    EXPECT_EQ(p2p_set_ext_listen(air.p2p, 0, 100), -1);
    EXPECT_EQ(p2p_set_ext_listen(air.p2p, 70000, 70000), -1);
    ASSERT_EQ(p2p_set_ext_listen(air.p2p, 100, 1000), 0);
    // A 100 ms listen every 1000 ms yields three listens in 3.2 s, and the module is idle between
    // them. Setting 0,0 turns this off, so 2 s more adds none.
    air.run(3200);
    EXPECT_EQ(air.listens.size(), 3u);
    for (const Listen &l : air.listens)
        EXPECT_EQ(l.ms, 100u);
    EXPECT_TRUE(air.said("Extended Listen Timing - Listen State completed"));
    EXPECT_EQ(p2p_module_state(air.p2p), P2P_IDLE);
    ASSERT_EQ(p2p_set_ext_listen(air.p2p, 0, 0), 0);
    air.run(2000);
    EXPECT_EQ(air.listens.size(), 3u);
}

// A stop that names the frequency of the running listen keeps that listen going for an expected
// response. Naming any other frequency stops it through the stop_listen hook.
TEST(P2pFind, StopKeepsTheListenOnTheChannelOfAnExpectedResponse) {
    TestAir air;
    ASSERT_EQ(p2p_start_find(air.p2p, 0, P2P_FIND_ONLY_SOCIAL, 0, nullptr, nullptr, 0, 0, nullptr, 0), 0);
    air.run(110); // scan done, listen on 2437 started
    ASSERT_EQ(air.listens.size(), 1u);
    const int stops = air.stop_listens;
    p2p_stop_find_for_freq(air.p2p, 2437);
    EXPECT_TRUE(air.said("Skip stop_listen since we are on correct channel for response"));
    EXPECT_EQ(air.stop_listens, stops);
    EXPECT_EQ(p2p_module_state(air.p2p), P2P_IDLE);
    // On another frequency the listen is stopped.
    ASSERT_EQ(p2p_start_find(air.p2p, 0, P2P_FIND_ONLY_SOCIAL, 0, nullptr, nullptr, 0, 0, nullptr, 0), 0);
    air.run(110);
    const int before = air.stop_listens;
    p2p_stop_find_for_freq(air.p2p, 2412);
    EXPECT_EQ(air.stop_listens, before + 1);
}

// Uses the module without a TestAir so no air timers exist. After the module is destroyed with
// extended listen and a scan marked as requested, 40 simulated seconds later eloop_run_due must
// return 0.
TEST(P2pFind, DestroyedModuleLeavesNoTimerBehind) {
    // Extended listen, a find with its timeout and a running scan, then the module goes.
    eloop_init();
    p2p_module_config cfg = p2p_test_config();
    p2p_module *p2p = p2p_module_create(&cfg);
    ASSERT_NE(p2p, nullptr);
    ASSERT_EQ(p2p_set_ext_listen(p2p, 100, 1000), 0);
    p2p_scan_requested(p2p, 0);
    p2p_module_destroy(p2p);
    os_reltime_add_test_offset(40, 0);
    EXPECT_EQ(eloop_run_due(0, 0), 0);
    eloop_destroy();
}

TEST(P2pFind, StateNames) {
    EXPECT_STREQ(p2p_state_name(P2P_IDLE), "IDLE");
    EXPECT_STREQ(p2p_state_name(P2P_INVITE_LISTEN), "INVITE_LISTEN");
    // A state with no name prints as "?".
    EXPECT_STREQ(p2p_state_name(13), "?");
    TestAir air;
    // The state setter takes 13 as it is, logs the transition with "?", and counts it as an
    // operation in progress, unlike P2P_PROVISIONING.
    p2p_set_state(air.p2p, 13);
    EXPECT_TRUE(air.said("State IDLE -> ?"));
    EXPECT_EQ(p2p_operation_in_progress(air.p2p), 1);
    p2p_set_state(air.p2p, P2P_PROVISIONING);
    EXPECT_EQ(p2p_operation_in_progress(air.p2p), 0);
}

} // namespace
