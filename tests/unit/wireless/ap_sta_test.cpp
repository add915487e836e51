// The AP's station table, its timers and its management frames against a driver table
// that records every call: inactivity polling and removal, the table's limit, the Michael
// MIC countermeasures, the flag texts of the station listing, and frames that find no
// room (AIDs) or no use (action categories).
#include "wireless/ap/ap_auth_hooks.h"
#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_events.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/ap/ap_mgmt.h"
#include "wireless/ap/ap_sta_info.h"
#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/eloop.h"
#include "wireless/core/os.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/core/wpabuf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Holds what the recording driver and message callback saw: each driver call as text with its
// numbers, each emitted message text and the bytes of each sent frame; inactive is the idle time
// get_inact_sec reports.
struct Recorder {
    std::vector<std::string> calls;
    std::vector<std::string> events;
    std::vector<std::vector<uint8_t>> frames;
    int inactive = 0;
};
// The callbacks ignore their context pointer, so they reach the running test's Recorder through
// this pointer, set first in SetUp and cleared last in TearDown.
Recorder *rec = nullptr;
// Only its address is used, as the BSS's drv_priv and msg_ctx; its value is never read.
int token;
const uint8_t own[6] = {0x02, 0, 0, 0, 0x01, 0x00};

int sta_deauth(void *, const uint8_t *, const uint8_t *, int reason) {
    rec->calls.push_back("deauth " + std::to_string(reason));
    return 0;
}
int sta_disassoc(void *, const uint8_t *, const uint8_t *, int reason) {
    rec->calls.push_back("disassoc " + std::to_string(reason));
    return 0;
}
int sta_remove(void *, const uint8_t *) {
    rec->calls.push_back("remove");
    return 0;
}
int sta_add(void *, wpa_driver_sta_add_params *p) {
    rec->calls.push_back("add " + std::to_string(p->aid));
    return 0;
}
void poll_client(void *, const uint8_t *, const uint8_t *, int) {
    rec->calls.push_back("poll");
}
// Returns idle seconds as set by the test; the tests also use -1 and -2 to drive the AP's other
// inactivity cases.
int get_inact_sec(void *, const uint8_t *) {
    return rec->inactive;
}
int set_countermeasures(void *, int on) {
    rec->calls.push_back("countermeasures " + std::to_string(on));
    return 0;
}
// Copies each frame so tests can read it by offset: frame control at 0, address 1 at 4, address 2
// at 10, body from 24.
int send_mlme(void *, const uint8_t *data, size_t len, int, unsigned int, const uint16_t *, size_t) {
    rec->frames.emplace_back(data, data + len);
    return 0;
}

int set_noa(void *, uint8_t count, int start, int duration) {
    rec->calls.push_back("noa " + std::to_string(count) + " " + std::to_string(start) + " " +
                         std::to_string(duration));
    return 0;
}

// Value-initialised, so every callback not assigned below stays null.
wpa_driver_ops make_ops() {
    wpa_driver_ops o{};
    o.name = "recorder";
    o.sta_deauth = sta_deauth;
    o.sta_disassoc = sta_disassoc;
    o.sta_remove = sta_remove;
    o.sta_add = sta_add;
    o.poll_client = poll_client;
    o.get_inact_sec = get_inact_sec;
    o.set_countermeasures = set_countermeasures;
    o.send_mlme = send_mlme;
    o.set_noa = set_noa;
    return o;
}
const wpa_driver_ops recorder_ops = make_ops();

// Keeps each message text whole, so emitted() compares complete lines such as "AP-STA-DISCONNECTED
// 02:00:00:00:bb:01".
void collect(void *, int, wpa_msg_type, const char *txt, size_t len) {
    rec->events.emplace_back(txt, len);
}

// Builds a 24-byte management header: frame control little-endian (0x00b0 gives b0 00), zero
// duration, address 1 and BSSID set to own, address 2 set to sa, zero sequence control, then the
// body.
std::vector<uint8_t> frame(uint16_t fc, const uint8_t *sa, std::vector<uint8_t> body) {
    std::vector<uint8_t> f = {static_cast<uint8_t>(fc), static_cast<uint8_t>(fc >> 8), 0, 0};
    f.insert(f.end(), own, own + 6);
    f.insert(f.end(), sa, sa + 6);
    f.insert(f.end(), own, own + 6);
    f.push_back(0);
    f.push_back(0);
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

struct ApSta : ::testing::Test {
    Recorder r;
    ap_interface *iface = nullptr;
    ap_config *conf = nullptr;
    ap_bss *bss = nullptr;
    const uint8_t sta_addr[6] = {0x02, 0, 0, 0, 0xbb, 0x01};

    // Builds one BSS on channel 6 with SSID "lab" and points its driver at the recorder;
    // eloop_init comes before any station is added, so station timers have a loop to join.
    void SetUp() override {
        rec = &r;
        eloop_init();
        wpa_msg_register_cb(collect);
        conf = apd_config_new_default();
        conf->hw_mode = HW_MODE_IEEE80211G;
        conf->channel = 6;
        memcpy(conf->bss[0]->ssid.ssid, "lab", 3);
        conf->bss[0]->ssid.ssid_len = 3;
        iface = ap_iface_alloc(nullptr);
        iface->conf = conf;
        iface->num_bss = 1;
        iface->bss = static_cast<ap_bss **>(calloc(1, sizeof(ap_bss *)));
        bss = iface->bss[0] = ap_bss_alloc(iface, conf, conf->bss[0]);
        bss->driver = &recorder_ops;
        bss->drv_priv = &token;
        bss->msg_ctx = &token;
        // Frames from frame() are addressed to this value, and replies carry it as their source,
        // as the bounce test checks.
        memcpy(bss->own_addr, own, 6);
    }
    // The interface goes before the message callback and the event loop, so anything its teardown
    // emits or cancels still finds both.
    void TearDown() override {
        ap_iface_deinit(iface);
        ap_iface_free(iface);
        wpa_msg_register_cb(nullptr);
        eloop_destroy();
        rec = nullptr;
    }
    // A station associated and authorised, as after a join; its timer at the limit.
    ap_station *joined() {
        ap_station *sta = ap_station_add(bss, sta_addr);
        sta->flags |= AP_STA_AUTH | AP_STA_ASSOC;
        ap_station_set_authorized(bss, sta, 1);
        // Clears what the join itself produced, so tests see only the effects of their own steps.
        r.calls.clear();
        r.events.clear();
        return sta;
    }
    bool called(const std::string &c) const {
        return std::find(r.calls.begin(), r.calls.end(), c) != r.calls.end();
    }
    bool emitted(const std::string &e) const {
        return std::find(r.events.begin(), r.events.end(), e) != r.events.end();
    }
    // Every received frame claims 2437 MHz, the channel-6 frequency set in SetUp, at -40 signal.
    void rx(const std::vector<uint8_t> &f) {
        ap_frame_info fi{2437, -40};
        ap_handle_mgmt(bss, f.data(), f.size(), &fi);
    }
};

TEST_F(ApSta, FlagTextsComeInTheirOrderEachClosed) {
    char buf[128];
    // AP_STA_ASSOC_REQ_OK is included but has no text in want, so it must produce nothing.
    const uint32_t flags = AP_STA_NONERP | AP_STA_WPS2 | AP_STA_PENDING_POLL | AP_STA_AUTHORIZED |
                           AP_STA_ASSOC | AP_STA_AUTH | AP_STA_ASSOC_REQ_OK;
    const std::string want = "[AUTH][ASSOC][AUTHORIZED][PENDING_POLL][NonERP][WPS2]";
    // The result is the count of characters written; here 52.
    EXPECT_EQ(ap_station_flags_text(flags, buf, sizeof(buf)), static_cast<int>(want.size()));
    EXPECT_EQ(std::string(buf), want);
    // A 20-byte buffer cannot hold the text, so the call fails with -1.
    EXPECT_EQ(ap_station_flags_text(flags, buf, 20), -1);
    EXPECT_EQ(ap_station_flags_text(0, buf, sizeof(buf)), 0);
}

TEST_F(ApSta, SilentStationIsPolledThenDisassociatedThenRemoved) {
    ap_station *sta = joined();
    // The driver reports 400 s idle; after the 300 s timer the AP polls instead of dropping the
    // station.
    r.inactive = 400;
    eloop_run_due(300, 0);
    EXPECT_TRUE(called("poll"));
    EXPECT_TRUE(sta->flags & AP_STA_PENDING_POLL);
    EXPECT_FALSE(called("disassoc 4"));
    // Three seconds without an answer: disassociation with reason 4, but the record stays.
    eloop_run_due(3, 0); // the poll went unanswered
    EXPECT_TRUE(called("disassoc 4"));
    EXPECT_TRUE(emitted("AP-STA-DISCONNECTED 02:00:00:00:bb:01"));
    EXPECT_NE(ap_station_find(bss, sta_addr), nullptr);
    // One second more: deauthentication with reason 2, and the record is freed.
    eloop_run_due(1, 0);
    EXPECT_TRUE(called("deauth 2"));
    EXPECT_EQ(ap_station_find(bss, sta_addr), nullptr);
    EXPECT_EQ(bss->num_sta, 0);
}

TEST_F(ApSta, AnsweredPollKeepsTheStation) {
    ap_station *sta = joined();
    r.inactive = 400;
    eloop_run_due(300, 0);
    ASSERT_TRUE(called("poll"));
    ap_handle_client_poll_ok(iface, sta_addr);
    EXPECT_TRUE(emitted("AP-STA-POLL-OK 02:00:00:00:bb:01"));
    EXPECT_FALSE(sta->flags & AP_STA_PENDING_POLL);
    eloop_run_due(3, 0);
    EXPECT_FALSE(called("disassoc 4"));
    // Back to NULLFUNC, so the next timer run polls again instead of disassociating.
    EXPECT_EQ(sta->timeout_next, AP_STA_NULLFUNC);
}

TEST_F(ApSta, DriverThatCannotTellInactivityNeverRemovesAStation) {
    joined();
    // -1 means the driver cannot tell; ten runs of 320 s, 3200 s in all, still bring no poll or
    // removal.
    r.inactive = -1;
    for (int i = 0; i < 10; i++)
        eloop_run_due(320, 0);
    EXPECT_FALSE(called("poll"));
    EXPECT_FALSE(called("disassoc 4"));
    EXPECT_NE(ap_station_find(bss, sta_addr), nullptr);
}

TEST_F(ApSta, StationTheDriverLostIsDisassociatedAtOnceAndRemovedASecondLater) {
    joined();
    // -2 means the driver no longer knows the station: disassociated at once without a poll, gone
    // a second later.
    r.inactive = -2;
    eloop_run_due(300, 0);
    EXPECT_TRUE(called("disassoc 4"));
    EXPECT_FALSE(called("poll"));
    eloop_run_due(1, 0);
    EXPECT_EQ(ap_station_find(bss, sta_addr), nullptr);
}

// A full table makes room by dropping its oldest unassociated record (deauthenticated when
// it was authenticated); once only associated stations are left, the next is refused.
TEST_F(ApSta, FullTableDropsItsOldestUnassociatedRecordAndRefusesOnlyWhenAllAreAssociated) {
    // The steps below assume the table limit is the default.
    ASSERT_EQ(conf->bss[0]->max_num_sta, AP_DEFAULT_MAX_STA);
    // Spreads the index over the last two bytes, e.g. 5000 = 0x1388 gives 02:00:00:01:13:88; byte
    // 3 set to 1 keeps these apart from sta_addr.
    auto addr = [](int i, uint8_t *a) {
        const uint8_t v[6] = {0x02, 0, 0, 0x01, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        memcpy(a, v, 6);
    };
    // Records 3 (authenticated) and 7 (authenticating) are not associated; the rest are.
    uint8_t a[6];
    for (int i = 0; i < AP_DEFAULT_MAX_STA; i++) {
        addr(i, a);
        ap_station *sta = ap_station_add(bss, a);
        ASSERT_NE(sta, nullptr) << i;
        if (i == 3)
            sta->flags |= AP_STA_AUTH;
        else if (i != 7)
            sta->flags |= AP_STA_AUTH | AP_STA_ASSOC;
    }
    struct Step {
        int new_station;
        bool added;
        int dropped; // -1: none
        std::vector<std::string> driver_calls;
    };
    // Record 3 is the oldest unassociated, so it goes first and, being authenticated, is
    // deauthenticated before removal; record 7 was never authenticated and is only removed; after
    // that all are associated and 5002 is refused.
    const Step steps[] = {
        {5000, true, 3, {"deauth 2", "remove"}},
        {5001, true, 7, {"remove"}},
        {5002, false, -1, {}},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.new_station);
        r.calls.clear();
        addr(s.new_station, a);
        ap_station *sta = ap_station_add(bss, a);
        EXPECT_EQ(sta != nullptr, s.added);
        // New stations are marked associated so the next step cannot drop them.
        if (sta != nullptr) sta->flags |= AP_STA_AUTH | AP_STA_ASSOC;
        // Each step ends with the table at its limit: one in, one out, or nothing.
        EXPECT_EQ(bss->num_sta, AP_DEFAULT_MAX_STA);
        if (s.dropped >= 0) {
            addr(s.dropped, a);
            EXPECT_EQ(ap_station_find(bss, a), nullptr);
        }
        EXPECT_EQ(r.calls, s.driver_calls);
    }
    // Associated records survive, including the first and last added.
    for (int i : {0, 1, 2, 4, 6, AP_DEFAULT_MAX_STA - 1}) {
        addr(i, a);
        EXPECT_NE(ap_station_find(bss, a), nullptr) << i;
    }
}

// An authentication alone holds a record only a few seconds; a station that associates in
// time stays for the inactivity limit.
TEST_F(ApSta, StationThatDoesNotAssociateInTimeIsDeauthenticatedAndFreed) {
    const uint8_t late[6] = {0x02, 0, 0, 0, 0xbb, 0x02};
    // Open System authentication body: algorithm 0, transaction 1, status 0.
    rx(frame(0x00b0, late, {0, 0, 1, 0, 0, 0}));
    rx(frame(0x00b0, sta_addr, {0, 0, 1, 0, 0, 0}));
    // Association request body: capability, listen interval, the SSID element "lab" and a rates
    // element.
    rx(frame(0x0000, sta_addr, {0x21, 0x04, 10, 0, 0, 3, 'l', 'a', 'b', 1, 4, 0x82, 0x84, 0x8b, 0x96}));
    // Two authentication responses and one association response.
    ASSERT_EQ(r.frames.size(), 3u);
    ASSERT_EQ(r.frames[2][0], 0x10);
    // Association response status at bytes 26-27, after the capability field; 0 is success.
    ASSERT_EQ(r.frames[2][26] | r.frames[2][27] << 8, 0);
    // Only this transmit-status report marks the station associated.
    ap_handle_tx_status(bss, r.frames[2].data(), r.frames[2].size(), 1, 1);
    ASSERT_TRUE(ap_station_find(bss, sta_addr)->flags & AP_STA_ASSOC);
    ASSERT_TRUE(ap_station_find(bss, late)->flags & AP_STA_AUTH);
    r.calls.clear();

    // One second short of the limit the authenticated-only station is still there; at the limit it
    // is deauthenticated and freed.
    eloop_run_due(AP_MAX_UNASSOCIATED - 1, 0);
    EXPECT_NE(ap_station_find(bss, late), nullptr);
    eloop_run_due(1, 0);
    EXPECT_EQ(ap_station_find(bss, late), nullptr);
    EXPECT_TRUE(called("deauth 2"));
    // Only the associated station is left in the table.
    EXPECT_EQ(bss->num_sta, 1);

    r.calls.clear();
    // Up to one second before the inactivity limit, counted from the start, the associated station
    // sees no driver call.
    eloop_run_due(bss->conf->ap_max_inactivity - AP_MAX_UNASSOCIATED - 1, 0);
    ap_station *sta = ap_station_find(bss, sta_addr);
    ASSERT_NE(sta, nullptr);
    EXPECT_TRUE(sta->flags & AP_STA_ASSOC);
    EXPECT_EQ(sta->timeout_next, AP_STA_NULLFUNC);
    EXPECT_TRUE(r.calls.empty());
}

TEST_F(ApSta, TwoMichaelMicFailuresWithinAMinuteStartCountermeasures) {
    // A first failure 61 s ago is outside the 60 s window; one 59 s ago is inside it.
    for (int apart : {61, 59}) {
        SCOPED_TRACE(apart);
        joined();
        os_reltime now;
        os_get_reltime(&now);
        // Fakes an earlier failure apart seconds back, so the call below is the second.
        bss->michael_mic_failures = 1;
        bss->michael_mic_failure.sec = now.sec - apart;
        bss->michael_mic_failure.usec = now.usec;
        const int started = apd_michael_mic_failure(bss, nullptr, 0);
        EXPECT_EQ(started, apart < 60 ? 1 : 0);
        EXPECT_EQ(bss->tkip_countermeasures, apart < 60 ? 1 : 0);
        // Reason 14 is the MIC-failure deauthentication; the station is also removed.
        EXPECT_EQ(called("deauth 14"), apart < 60);
        EXPECT_EQ(ap_station_find(bss, sta_addr) == nullptr, apart < 60);
    }
    // While they last, an authentication is refused (status 14); they end a minute later.
    r.frames.clear();
    rx(frame(0x00b0, sta_addr, {0, 0, 1, 0, 0, 0}));
    ASSERT_EQ(r.frames.size(), 1u);
    // Authentication response status sits at byte 28, after algorithm and transaction.
    EXPECT_EQ(r.frames[0][28], 14);
    // Sixty seconds later the countermeasures end and the driver is told 0.
    eloop_run_due(60, 0);
    EXPECT_EQ(bss->tkip_countermeasures, 0);
    EXPECT_TRUE(called("countermeasures 0"));
}

TEST_F(ApSta, AuthorisingAnAuthorisedStationEmitsNothing) {
    ap_station *sta = joined();
    // Already authorised: no second event.
    ap_station_set_authorized(bss, sta, 1);
    EXPECT_TRUE(r.events.empty());
    // Only the first of two deauthorisations emits the disconnection.
    ap_station_set_authorized(bss, sta, 0);
    ap_station_set_authorized(bss, sta, 0);
    EXPECT_EQ(r.events, std::vector<std::string>{"AP-STA-DISCONNECTED 02:00:00:00:bb:01"});
}

TEST_F(ApSta, ActionFrameOfUnknownCategoryIsBouncedOnce) {
    joined();
    // Category 0x42 is unknown; the reply returns it with bit 7 set, 0x42 | 0x80 = 0xc2.
    rx(frame(0x00d0, sta_addr, {0x42, 0x07}));
    ASSERT_EQ(r.frames.size(), 1u);
    const std::vector<uint8_t> &b = r.frames[0];
    EXPECT_EQ(b[24], 0xc2);
    // The bounce goes back to the station (address 1) from the BSS (address 2).
    EXPECT_TRUE(std::equal(sta_addr, sta_addr + 6, b.begin() + 4));
    EXPECT_TRUE(std::equal(own, own + 6, b.begin() + 10));
    // A frame that already has bit 7 set is not bounced again.
    rx(frame(0x00d0, sta_addr, {0xc2, 0x07}));
    EXPECT_EQ(r.frames.size(), 1u);
}

TEST_F(ApSta, AssociationFindsNoFreeAidAndGetsStatus17) {
    // Marks every AID as used, so no association can be given one.
    for (uint32_t &w : bss->sta_aid)
        w = ~0u;
    rx(frame(0x00b0, sta_addr, {0, 0, 1, 0, 0, 0}));
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.frames[0][28], 0); // authenticated
    rx(frame(0x0000, sta_addr, {0x21, 0x04, 10, 0, 0, 3, 'l', 'a', 'b', 1, 4, 0x82, 0x84, 0x8b, 0x96}));
    ASSERT_EQ(r.frames.size(), 2u);
    const std::vector<uint8_t> &resp = r.frames[1];
    EXPECT_EQ(resp[0], 0x10);
    // Status 17 refuses the association; the station is never added to the driver.
    EXPECT_EQ(resp[26] | resp[27] << 8, 17);
    EXPECT_FALSE(called("add 0"));
}

} // namespace

TEST_F(ApSta, NoticeOfAbsenceRestsWhileAStationWithoutP2pIsAssociated) {
    // With no stations the timing (count 255, start 100, duration 50) goes to the driver at once.
    EXPECT_EQ(apd_p2p_set_noa(bss, 255, 100, 50), 0);
    EXPECT_EQ(r.calls, (std::vector<std::string>{"noa 255 100 50"}));
    r.calls.clear();
    // A P2P client knows the absences: nothing changes.
    const uint8_t p2p_addr[6] = {0x02, 0, 0, 0, 0xbb, 0x09};
    ap_station *p2p = ap_station_add(bss, p2p_addr);
    // Gives this station a P2P element, so its association keeps the absences running.
    p2p->p2p_ie = wpa_buf_alloc_copy("\x02\x02\x00\x00\x00", 5);
    ap_new_assoc_station(bss, p2p, 0);
    EXPECT_FALSE(called("noa 0 0 0"));
    // The first station without P2P stops them, a second one changes nothing more.
    ap_station *legacy = joined();
    ap_new_assoc_station(bss, legacy, 0);
    EXPECT_TRUE(called("noa 0 0 0"));
    const uint8_t other_addr[6] = {0x02, 0, 0, 0, 0xbb, 0x02};
    ap_station *other = ap_station_add(bss, other_addr);
    r.calls.clear();
    ap_new_assoc_station(bss, other, 0);
    EXPECT_FALSE(called("noa 0 0 0"));
    // New timing while they rest is kept for later, not sent.
    EXPECT_EQ(apd_p2p_set_noa(bss, 255, 200, 30), 0);
    EXPECT_FALSE(called("noa 255 200 30"));
    // The last of them leaving brings the absences back with the kept timing.
    ap_station_free(bss, other);
    EXPECT_FALSE(called("noa 255 200 30"));
    // The last such station leaves: the kept timing is sent.
    ap_station_free(bss, legacy);
    EXPECT_TRUE(called("noa 255 200 30"));
    // Cleared: no absences return after the next one.
    EXPECT_EQ(apd_p2p_set_noa(bss, 0, 0, 0), 0);
    ap_station *again = joined();
    ap_new_assoc_station(bss, again, 0);
    ap_station_free(bss, again);
    EXPECT_FALSE(called("noa 255 200 30"));
}
