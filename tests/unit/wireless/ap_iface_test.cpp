/*
 * Drives the AP interface code against a driver table whose callbacks each append one text line to
 * a shared Recorder, so tests can compare the exact order of driver calls and the message texts
 * emitted. The fixture builds a one-BSS 802.11g interface on channel 6 for each test and points
 * the global rec at its own Recorder before any callback can run. Callbacks reach test state only
 * through that pointer, because the table holds plain function pointers that cannot capture. Tests
 * that need a fresh interface partway through call TearDown, reset the Recorder and call SetUp
 * again. Several tests swap bss->driver for a copy with one extra callback.
 */
#include "ap_one_bss.h"
// Bring-up and tear-down of an AP interface against a driver table that records every
// call: the order of the driver settings, "AP-ENABLED " and the set-up-complete hook,
// "AP-DISABLED " on failure and on tear-down, the country wait, and the station lookups.
#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_drv_ops.h"
#include "wireless/ap/ap_events.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/eloop.h"
#include "wireless/core/wpa_msg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Shared by the fixture and the driver callbacks. calls holds one line per driver call, in order,
// and events holds each message text. The remaining fields steer what the callbacks answer.
struct Recorder {
    std::vector<std::string> calls;
    std::vector<std::string> events;
    // set_freq stores the whole parameter block here, so tests can check both freq and channel
    // after set-up.
    wpa_freq_params freq{};
    // Nonzero makes set_freq return -1, and fail_commit does the same for commit. Tests set these
    // after SetUp and before ap_iface_setup, so the chosen step fails.
    int fail_set_freq = 0;
    int fail_commit = 0;
    // The code that get_country reports. The memcpy copies all three bytes, including the
    // terminating NUL.
    char country[3] = "DE";
    int setup_complete = 0;
    int restart_result = 0; // what the owner's restart hook answers
    // When false, restart_hook returns its result without handing a driver context back to the
    // BSS.
    bool restart_gives_context = true;
};
// Set by SetUp and cleared by TearDown. Every callback dereferences it, so no callback may run
// outside a test.
Recorder *rec = nullptr;

// Only its address is used, as a non-null driver or message context.
int token;

int set_freq(void *, wpa_freq_params *f) {
    rec->freq = *f;
    rec->calls.push_back("set_freq " + std::to_string(f->freq));
    return rec->fail_set_freq ? -1 : 0;
}
int set_txq(void *, int q, int aifs, int cwmin, int cwmax, int burst) {
    char b[64];
    snprintf(b, sizeof(b), "txq %d %d %d %d %d", q, aifs, cwmin, cwmax, burst);
    rec->calls.push_back(b);
    return 0;
}
int commit(void *) {
    rec->calls.push_back("commit");
    return rec->fail_commit ? -1 : 0;
}
int flush(void *) {
    rec->calls.push_back("flush");
    return 0;
}
// Records only the first address byte, so a broadcast deauth shows as "deauth 255 <reason>".
int sta_deauth(void *, const uint8_t *, const uint8_t *addr, int reason) {
    rec->calls.push_back("deauth " + std::to_string(addr[0]) + " " + std::to_string(reason));
    return 0;
}
int sta_disassoc(void *, const uint8_t *, const uint8_t *, int reason) {
    rec->calls.push_back("disassoc " + std::to_string(reason));
    return 0;
}
int set_privacy(void *, int on) {
    rec->calls.push_back("privacy " + std::to_string(on));
    return 0;
}
int set_rts(void *, int v) {
    rec->calls.push_back("rts " + std::to_string(v));
    return 0;
}
int set_country(void *, const char *c) {
    rec->calls.push_back(std::string("country ") + c);
    return 0;
}
int get_country(void *, char *alpha2) {
    memcpy(alpha2, rec->country, 3);
    return 0;
}
int deinit_ap(void *) {
    rec->calls.push_back("deinit_ap");
    return 0;
}

wpa_driver_ops make_ops() {
    wpa_driver_ops o{};
    o.name = "recorder";
    o.set_freq = set_freq;
    o.set_tx_queue_params = set_txq;
    o.commit = commit;
    o.flush = flush;
    o.sta_deauth = sta_deauth;
    o.sta_disassoc = sta_disassoc;
    o.set_privacy = set_privacy;
    o.set_rts = set_rts;
    o.set_country = set_country;
    o.get_country = get_country;
    o.deinit_ap = deinit_ap;
    // A captureless lambda, so it converts to the plain function pointer the table needs. It
    // records the last address byte, the aid, the value, and the bridge or "-". When a name buffer
    // is given it writes "wds<aid>" within 16 bytes; for example, aid 5 gives "wds5".
    o.set_wds_sta = [](void *, const uint8_t *addr, int aid, int val, const char *bridge, char *name) {
        rec->calls.push_back("wds " + std::to_string(addr[5]) + " " + std::to_string(aid) + " " +
                             std::to_string(val) + " " + (bridge ? bridge : "-"));
        if (name) snprintf(name, 16, "wds%d", aid);
        return 0;
    };
    return o;
}
// Built once during static initialisation. Tests that need another callback copy this table rather
// than change it.
const wpa_driver_ops recorder_ops = make_ops();

// Builds each event from txt and len, so the text need not be NUL-terminated and a trailing blank
// is kept.
void collect(void *, int, wpa_msg_type, const char *txt, size_t len) {
    rec->events.emplace_back(txt, len);
}

struct ApIface : ::testing::Test {
    Recorder r;
    ap_interface *iface = nullptr;
    ap_config *conf = nullptr;

    // rec must be set before anything below can reach a callback. The message callback is
    // registered before the interface exists, so no message from its creation is missed.
    void SetUp() override {
        rec = &r;
        eloop_init();
        wpa_msg_register_cb(collect);
        conf = apd_config_new_default();
        conf->hw_mode = HW_MODE_IEEE80211G;
        conf->channel = 6;
        memcpy(conf->bss[0]->ssid.ssid, "lab", 3);
        conf->bss[0]->ssid.ssid_len = 3;
        conf->bss[0]->ssid.ssid_set = 1;
        iface = ap_one_bss_iface(conf, &recorder_ops, &token);
        // Counts set-up-complete notifications. A later successful enable on the same interface
        // raises the count to 2.
        iface->bss[0]->setup_complete_cb = [](void *) { rec->setup_complete++; };
    }
    // Undoes SetUp in reverse order. The message callback is removed before the event loop is
    // destroyed.
    void TearDown() override {
        ap_iface_deinit(iface);
        ap_iface_free(iface);
        wpa_msg_register_cb(nullptr);
        eloop_destroy();
        rec = nullptr;
    }
    // Matches whole texts exactly, so "AP-ENABLED " with its trailing blank is not the same as
    // "AP-ENABLED".
    size_t count(const std::string &event) const {
        size_t n = 0;
        for (const std::string &e : r.events)
            n += e == event;
        return n;
    }
};

TEST_F(ApIface, SetupSetsChannelQueuesCommitsAndReportsEnabled) {
    ASSERT_EQ(ap_iface_setup(iface), 0);
    EXPECT_EQ(iface->state, AP_IFACE_ENABLED);
    EXPECT_EQ(count("AP-ENABLED "), 1u);
    EXPECT_EQ(r.setup_complete, 1);
    // Channel 6 in the 2.4 GHz band maps to 2407 + 5 × 6 = 2437 MHz.
    EXPECT_EQ(r.freq.freq, 2437);
    EXPECT_EQ(r.freq.channel, 6);
    // The full call sequence in order: the frequency first, then the station flush and the
    // broadcast deauth, privacy off, the four transmit queues, and commit last.
    const std::vector<std::string> want = {
        "set_freq 2437",   "flush",           "deauth 255 2",      "privacy 0", "txq 0 1 3 7 15",
        "txq 1 1 7 15 30", "txq 2 3 15 63 0", "txq 3 7 15 1023 0", "commit"};
    EXPECT_EQ(r.calls, want);
}

TEST_F(ApIface, RtsThresholdIsSetOnlyWhenConfigured) {
    conf->rts_threshold = 500;
    ASSERT_EQ(ap_iface_setup(iface), 0);
    EXPECT_NE(std::find(r.calls.begin(), r.calls.end(), "rts 500"), r.calls.end());
}

TEST_F(ApIface, DriverFailuresDisableTheInterface) {
    // Pass 0 fails set_freq and pass 1 fails commit. r is reset after TearDown and before SetUp,
    // because SetUp points rec at r. Each pass therefore counts events only from its own fresh
    // interface.
    for (int which = 0; which < 2; which++) {
        SCOPED_TRACE(which);
        TearDown();
        r = Recorder();
        SetUp();
        (which == 0 ? r.fail_set_freq : r.fail_commit) = 1;
        EXPECT_EQ(ap_iface_setup(iface), -1);
        EXPECT_EQ(iface->state, AP_IFACE_DISABLED);
        EXPECT_EQ(count("AP-DISABLED "), 1u);
        EXPECT_EQ(count("AP-ENABLED "), 0u);
        EXPECT_EQ(r.setup_complete, 0);
    }
}

TEST_F(ApIface, TeardownReportsDisabledWithOneTrailingBlank) {
    ASSERT_EQ(ap_iface_setup(iface), 0);
    // Cleared so that only the calls made during tear-down are searched.
    r.calls.clear();
    ap_iface_deinit(iface);
    EXPECT_EQ(iface->state, AP_IFACE_DISABLED);
    EXPECT_EQ(count("AP-DISABLED "), 1u);
    // Stations flushed with reason 3 (leaving), privacy off.
    EXPECT_NE(std::find(r.calls.begin(), r.calls.end(), "deauth 255 3"), r.calls.end());
    EXPECT_NE(std::find(r.calls.begin(), r.calls.end(), "privacy 0"), r.calls.end());
}

TEST_F(ApIface, SameCountryCompletesAtOnceOtherCountryWaits) {
    // "DE" matches the code get_country reports, so set-up completes at once and reports enabled.
    memcpy(conf->country, "DE ", 3);
    ASSERT_EQ(ap_iface_setup(iface), 0);
    EXPECT_EQ(count("AP-ENABLED "), 1u);

    TearDown();
    r = Recorder();
    SetUp();
    // With a different code, set_country is the first driver call. The interface then waits in the
    // country-update state and does not report enabled.
    memcpy(conf->country, "FR ", 3);
    ASSERT_EQ(ap_iface_setup(iface), 0);
    EXPECT_EQ(iface->state, AP_IFACE_COUNTRY_UPDATE);
    EXPECT_EQ(count("AP-ENABLED "), 0u);
    EXPECT_EQ(r.calls.front(), "country FR");
}

TEST_F(ApIface, StationHashUsesTheLastAddressByte) {
    ap_bss *bss = iface->bss[0];
    // Builds a zeroed station by hand and links it into both the station list and the hash bucket
    // chosen by the last address byte. Each new station becomes the head of its list and of its
    // bucket.
    auto add = [&](const uint8_t *a) {
        auto *s = static_cast<ap_station *>(calloc(1, sizeof(ap_station)));
        memcpy(s->addr, a, 6);
        s->next = bss->sta_list;
        bss->sta_list = s;
        s->hnext = bss->sta_hash[a[5]];
        bss->sta_hash[a[5]] = s;
        bss->num_sta++;
        return s;
    };
    // a1 and a2 differ only in byte 4, so both land in bucket 0xff. a3 falls into bucket 0xfe,
    // which stays empty.
    const uint8_t a1[6] = {2, 0, 0, 0, 1, 0xff}, a2[6] = {2, 0, 0, 0, 2, 0xff}, a3[6] = {2, 0, 0, 0, 3, 0xfe};
    ap_station *s1 = add(a1), *s2 = add(a2);
    // s2 was added last, so it heads bucket 255 with s1 behind it. Finding s1 shows that the
    // lookup walks the chain and compares whole addresses.
    EXPECT_EQ(bss->sta_hash[255], s2);
    EXPECT_EQ(ap_station_find(bss, a1), s1);
    EXPECT_EQ(ap_station_find(bss, a2), s2);
    EXPECT_EQ(ap_station_find(bss, a3), nullptr);
}

// A public action frame to a station that is not associated goes out with the wildcard
// BSSID; to an associated station with the own address.
uint8_t last_bssid[6];
// Keeps only the BSSID the frame was sent with; the other arguments are ignored.
int send_action(void *, unsigned int, unsigned int, const uint8_t *, const uint8_t *, const uint8_t *bssid,
                const uint8_t *, size_t, int) {
    memcpy(last_bssid, bssid, 6);
    return 0;
}

TEST_F(ApIface, PublicActionToUnassociatedStationUsesWildcardBssid) {
    // A copy of the recorder table with send_action added. bss->driver is pointed back at
    // recorder_ops at the end, because o is a local.
    wpa_driver_ops o = recorder_ops;
    o.send_action = send_action;
    ap_bss *bss = iface->bss[0];
    bss->driver = &o;
    const uint8_t own[6] = {2, 0, 0, 0, 9, 9};
    memcpy(bss->own_addr, own, 6);
    const uint8_t sta[6] = {2, 0, 0, 0, 0, 1};
    const uint8_t body[3] = {4, 9, 0};
    // The body starting with 4 is expected to go out with the wildcard BSSID. The body starting
    // with 127 is expected to use the own address.
    apd_drv_send_action(bss, 2437, 0, sta, body, sizeof(body));
    const uint8_t wildcard[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(memcmp(last_bssid, wildcard, 6), 0);
    const uint8_t vendor[3] = {127, 0, 0};
    apd_drv_send_action(bss, 2437, 0, sta, vendor, sizeof(vendor));
    EXPECT_EQ(memcmp(last_bssid, own, 6), 0);
    bss->driver = &recorder_ops;
}

} // namespace

namespace {

// Associations the driver reports on a WPA BSS without a security element: a possible
// WPS enrollee while WPS is on, else ignored (the station record stays).
TEST_F(ApIface, AssociationWithoutSecurityElementDependsOnWps) {
    ASSERT_EQ(ap_iface_setup(iface), 0);
    ap_bss *bss = iface->bss[0];
    // wpa 2 makes this a WPA BSS, so an association without a security element is the case under
    // test. wps_state 2 turns WPS on.
    bss->conf->wpa = 2;
    const uint8_t sta[6] = {2, 0, 0, 0, 0, 7};
    bss->conf->wps_state = 2;
    // A null pointer with length 0 stands for the missing security element.
    EXPECT_EQ(apd_handle_driver_assoc(bss, sta, nullptr, 0, 0), 0);
    ap_station *s = ap_station_find(bss, sta);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->flags & AP_STA_MAYBE_WPS);
    EXPECT_TRUE(s->flags & AP_STA_ASSOC);
    EXPECT_FALSE(s->flags & AP_STA_AUTHORIZED); // the WPA machine decides

    // Without WPS the station would sit associated behind a closed port while it
    // believes it is connected: it is disassociated (invalid element) and forgotten.
    const uint8_t other[6] = {2, 0, 0, 0, 0, 8};
    bss->conf->wps_state = 0;
    r.calls.clear();
    EXPECT_EQ(apd_handle_driver_assoc(bss, other, nullptr, 0, 0), -1);
    EXPECT_EQ(ap_station_find(bss, other), nullptr);
    EXPECT_NE(std::find(r.calls.begin(), r.calls.end(), "disassoc 13"), r.calls.end());
    // Only the first station's record remains.
    EXPECT_EQ(bss->num_sta, 1);
}

TEST_F(ApIface, DeniedStationIsDisassociatedAndFreed) {
    ASSERT_EQ(ap_iface_setup(iface), 0);
    ap_bss *bss = iface->bss[0];
    // No address is on an accept list in this configuration, so the association is denied with
    // reason 1 and the record is freed.
    bss->conf->macaddr_acl = AP_DENY_UNLESS_ACCEPTED;
    const uint8_t sta[6] = {2, 0, 0, 0, 0, 7};
    r.calls.clear();
    EXPECT_EQ(apd_handle_driver_assoc(bss, sta, nullptr, 0, 0), -1);
    EXPECT_EQ(ap_station_find(bss, sta), nullptr);
    EXPECT_EQ(bss->num_sta, 0);
    EXPECT_NE(std::find(r.calls.begin(), r.calls.end(), "disassoc 1"), r.calls.end());
}

TEST_F(ApIface, LowAckDisassociatesOnlyWhenConfigured) {
    ASSERT_EQ(ap_iface_setup(iface), 0);
    ap_bss *bss = iface->bss[0];
    const uint8_t sta[6] = {2, 0, 0, 0, 0, 7};
    ASSERT_EQ(apd_handle_driver_assoc(bss, sta, nullptr, 0, 0), 0);
    r.calls.clear();
    // With disassoc_low_ack left unset, the low-ack event causes no driver call.
    apd_handle_low_ack(bss, sta);
    EXPECT_TRUE(r.calls.empty());
    bss->conf->disassoc_low_ack = 1;
    apd_handle_low_ack(bss, sta);
    EXPECT_NE(std::find(r.calls.begin(), r.calls.end(), "disassoc 34"), r.calls.end());
    // The station record survives the disassociation; only its associated flag is cleared.
    EXPECT_FALSE(ap_station_find(bss, sta)->flags & AP_STA_ASSOC);
}

TEST_F(ApIface, DisableReportsDisabledAndEnableCannotRestartTheDriver) {
    ASSERT_EQ(ap_iface_setup(iface), 0);
    r.events.clear();
    EXPECT_EQ(ap_iface_disable(iface), 0);
    EXPECT_EQ(iface->state, AP_IFACE_DISABLED);
    EXPECT_EQ(count("AP-DISABLED "), 1u);
    // The first disable dropped the driver context, so a second disable fails. Enable also fails,
    // because no restart hook is set.
    EXPECT_EQ(ap_iface_disable(iface), -1); // no driver context left
    EXPECT_EQ(ap_iface_enable(iface), -1);
}

// The owner's restart: the radio back in AP operation, the driver context handed back.
int restart_hook(void *ctx) {
    // Recovers the interface from the ctx registered with the hook. It records "restart" so tests
    // can check that this is the first call of enable.
    auto *iface = static_cast<ap_interface *>(ctx);
    rec->calls.push_back("restart");
    if (rec->restart_gives_context) iface->bss[0]->drv_priv = &token;
    return rec->restart_result;
}

TEST_F(ApIface, DisabledInterfaceComesBackOnItsNewChannelThroughTheOwner) {
    ASSERT_EQ(ap_iface_setup(iface), 0);
    // Without this hook, enable has no way to get a driver context back.
    iface->driver_restart_cb = restart_hook;
    iface->driver_restart_cb_ctx = iface;
    r.calls.clear();
    ASSERT_EQ(ap_iface_disable(iface), 0);
    // Nothing may keep beaconing on the channel that was left.
    EXPECT_NE(std::find(r.calls.begin(), r.calls.end(), "deinit_ap"), r.calls.end());
    // Disable drops the BSS's driver context; only the restart hook puts one back.
    EXPECT_EQ(iface->bss[0]->drv_priv, nullptr);

    // Channel 11 gives 2407 + 5 × 11 = 2462 MHz, which is checked below.
    conf->channel = 11; // the channel the interface moved to
    r.events.clear();
    r.calls.clear();
    ASSERT_EQ(ap_iface_enable(iface), 0);
    EXPECT_EQ(r.calls.front(), "restart");
    EXPECT_EQ(iface->state, AP_IFACE_ENABLED);
    EXPECT_EQ(count("AP-ENABLED "), 1u);
    // The count is 2: once from the first set-up and once from this enable.
    EXPECT_EQ(r.setup_complete, 2);
    EXPECT_EQ(r.freq.freq, 2462);
    EXPECT_TRUE(iface->bss[0]->started);
    EXPECT_EQ(ap_iface_enable(iface), -1); // already running
}

TEST_F(ApIface, FailedEnableLeavesTheInterfaceDisabledAndTheDriverStopped) {
    struct Case {
        const char *what;
        int restart_result;
        bool gives_context;
        int fail_commit;
        bool driver_started;
    };
    // Only the third case gets as far as starting the driver. Only that case is therefore expected
    // to report AP-DISABLED and call deinit_ap when set-up then fails.
    const Case cases[] = {
        {"restart refused", -1, false, 0, false},
        {"restart without a driver context", 0, false, 0, false},
        {"set-up fails after the restart", 0, true, 1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Every pass reuses the same interface. It can set up again only because the end of the
        // previous pass restored drv_priv.
        ASSERT_EQ(ap_iface_setup(iface), 0);
        iface->driver_restart_cb = restart_hook;
        iface->driver_restart_cb_ctx = iface;
        ASSERT_EQ(ap_iface_disable(iface), 0);
        // Set after disable, so the disable itself runs without the failure settings.
        r.restart_result = c.restart_result;
        r.restart_gives_context = c.gives_context;
        r.fail_commit = c.fail_commit;
        r.events.clear();
        r.calls.clear();
        EXPECT_EQ(ap_iface_enable(iface), -1);
        EXPECT_EQ(iface->state, AP_IFACE_DISABLED);
        EXPECT_EQ(count("AP-ENABLED "), 0u);
        EXPECT_EQ(count("AP-DISABLED "), c.driver_started ? 1u : 0u);
        EXPECT_EQ(std::find(r.calls.begin(), r.calls.end(), "deinit_ap") != r.calls.end(), c.driver_started);
        EXPECT_FALSE(iface->bss[0]->started);
        // Ready for the next case: a running interface again.
        iface->bss[0]->drv_priv = &token;
        r.fail_commit = 0;
    }
}

TEST_F(ApIface, WdsStationInterfaceGoesIntoTheBssBridgeWhenThereIsOne) {
    ap_bss *bss = iface->bss[0];
    const uint8_t sta[6] = {0x02, 0, 0, 0, 0xbb, 0x07};
    char name[16] = {};
    // No bridge is configured yet, so the call is recorded with "-", and the driver fills name
    // with "wds5".
    EXPECT_EQ(apd_drv_set_wds_sta(bss, name, sta, 5, 1), 0);
    EXPECT_STREQ(name, "wds5");
    snprintf(bss->conf->bridge, sizeof(bss->conf->bridge), "br-lan");
    // A null name buffer is passed through, so the recorder writes no name.
    EXPECT_EQ(apd_drv_set_wds_sta(bss, nullptr, sta, 5, 0), 0);
    EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), "wds 7 5 1 -"), 1);
    EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), "wds 7 5 0 br-lan"), 1);
    const wpa_driver_ops *ops = bss->driver;
    wpa_driver_ops without = *ops;
    without.set_wds_sta = nullptr;
    bss->driver = &without;
    // Without the driver callback the call fails with -1. The original table is put back
    // afterwards.
    EXPECT_EQ(apd_drv_set_wds_sta(bss, name, sta, 5, 1), -1);
    bss->driver = ops;
}

// The address the driver was asked to give an added BSS interface.
uint8_t added_addr[6];
// Records the address requested for the new BSS and hands back a driver context, so set-up of the
// second BSS can continue.
int if_add(void *, wpa_driver_if_type, const char *, const uint8_t *addr, void *, void **drv_priv, char *,
           uint8_t *, const char *, int, int) {
    memcpy(added_addr, addr, 6);
    *drv_priv = &token;
    return 0;
}

// A second BSS without a configured BSSID counts up from the first BSS's address and
// takes the first address that no BSS owns and none is configured with.
TEST_F(ApIface, SecondBssWithoutConfiguredBssidTakesTheNextFreeAddress) {
    struct Case {
        const char *what;
        uint8_t first[6];
        uint8_t configured_first[6]; // the first BSS's configured BSSID (zero: none)
        uint8_t want[6];
    };
    const Case cases[] = {
        {"the next address", {2, 0, 0, 0, 1, 0x10}, {}, {2, 0, 0, 0, 1, 0x11}},
        {"the count carries", {2, 0, 0, 0, 1, 0xff}, {}, {2, 0, 0, 0, 2, 0x00}},
        {"a configured BSSID is skipped",
         {2, 0, 0, 0, 1, 0x10},
         {2, 0, 0, 0, 1, 0x11},
         {2, 0, 0, 0, 1, 0x12}},
    };
    // Static because the fixture's TearDown runs after the test body returns, and the interface
    // still points at this table then. A local would already be destroyed at that point.
    static const wpa_driver_ops ops = [] {
        wpa_driver_ops o = recorder_ops;
        o.if_add = if_add;
        return o;
    }();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        r = Recorder();
        SetUp();
        // The second BSS config is built by hand from defaults with its own SSID. It is appended
        // to conf->bss, and the interface gets a matching second BSS.
        auto *second = static_cast<ap_bss_config *>(calloc(1, sizeof(ap_bss_config)));
        ap_bss_config_defaults(second);
        memcpy(second->ssid.ssid, "lab2", 4);
        second->ssid.ssid_len = 4;
        second->ssid.ssid_set = 1;
        conf->bss = static_cast<ap_bss_config **>(realloc(conf->bss, 2 * sizeof(ap_bss_config *)));
        conf->bss[1] = second;
        conf->num_bss = 2;
        // The first BSS's configured BSSID for this case, which the address search must skip.
        memcpy(conf->bss[0]->bssid, c.configured_first, 6);
        iface->bss = static_cast<ap_bss **>(realloc(iface->bss, 2 * sizeof(ap_bss *)));
        iface->bss[1] = ap_bss_alloc(iface, conf, second);
        iface->bss[1]->msg_ctx = &token;
        iface->num_bss = 2;
        iface->bss[0]->driver = &ops;
        // The address the search counts up from. For example, 02:00:00:00:01:ff plus one carries
        // into byte 4, giving 02:00:00:00:02:00.
        memcpy(iface->bss[0]->own_addr, c.first, 6);

        ASSERT_EQ(ap_iface_setup(iface), 0);
        // The interface reports enabled once, covering both BSSes.
        EXPECT_EQ(count("AP-ENABLED "), 1u);
        EXPECT_EQ(memcmp(iface->bss[1]->own_addr, c.want, 6), 0);
        EXPECT_EQ(memcmp(added_addr, c.want, 6), 0);
        // The first BSS keeps the address it started with.
        EXPECT_EQ(memcmp(iface->bss[0]->own_addr, c.first, 6), 0);
    }
}

} // namespace
