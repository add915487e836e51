// Scanning, the BSS table, radio works and their control commands, driven through a test
// back end ("tscan") whose scans and results the tests script, with the event loop's
// timeouts run without waiting.
#include "wireless/ap/ap_supplicant.h"
#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/association.h"
#include "wireless/core/bgscan.h"
#include "wireless/core/bss.h"
#include "wireless/core/config.h"
#include "wireless/core/connect.h"
#include "wireless/core/ctrl_iface.h"
#include "wireless/core/ctrl_scan.h"
#include "wireless/core/eloop.h"
#include "wireless/core/radio_work.h"
#include "wireless/core/scan.h"
#include "wireless/core/sched_scan.h"
#include "wireless/core/supplicant.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/core/wpabuf.h"
#include "wireless/p2p/p2p_group_iface.h"
#include "wireless/rsn/pmksa_cache.h"
#include "wireless/rsn/wpa.h"

#include "driver_fake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace driver_fake;

// ------------------------------------------------------------------ element builders

Bytes ssid_ie(const std::string &s) {
    // The string's bytes go into the element verbatim with no terminator, so embedded zero bytes
    // stay, as the three-zero SSID in the listing test relies on.
    return ie(0, Bytes(s.begin(), s.end()));
}

// RSN: CCMP group, the given pairwise suites, PSK, capabilities.
Bytes rsn_ie(std::initializer_list<uint8_t> pairwise = {4}, uint16_t caps = 0) {
    // Header bytes first, then the pairwise count as two little-endian bytes whose high byte is
    // fixed at zero; rsn_ie({2, 4}) writes a count of 2 followed by two 4-byte selectors.
    Bytes b{1, 0, 0x00, 0x0f, 0xac, 4, static_cast<uint8_t>(pairwise.size()), 0};
    // Each pairwise value becomes the last byte of its own 4-byte selector.
    for (uint8_t p : pairwise)
        b.insert(b.end(), {0x00, 0x0f, 0xac, p});
    // One AKM selector, then the capabilities low byte first: caps 0x0001 gives 0x01, 0x00, which
    // the listing test expects to show as "-preauth".
    b.insert(b.end(),
             {1, 0, 0x00, 0x0f, 0xac, 2, static_cast<uint8_t>(caps), static_cast<uint8_t>(caps >> 8)});
    // Wrapped as element 48, the id that wpa_bss_get_ie(held, 48) looks up in the growth test.
    return ie(48, b);
}

// A fixed vendor-specific body; the listing test expects it to be reported as [WPA-PSK-TKIP].
Bytes wpa_ie() {
    return ie(221, {0x00, 0x50, 0xf2, 1,    1, 0, 0x00, 0x50, 0xf2, 2,    1,
                    0,    0x00, 0x50, 0xf2, 2, 1, 0,    0x00, 0x50, 0xf2, 2});
}

// A fixed vendor-specific body; with the SSID "DIRECT-" alone the table test expects the entry to
// stay out, while "DIRECT-ab-group" with the same element is kept.
Bytes p2p_ie() {
    return ie(221, {0x50, 0x6f, 0x9a, 0x09, 0x02, 0x02, 0x00, 0x25, 0x00});
}

// The given bytes become the element body unchanged; the ranking tests tell the results apart only
// by which rate bytes they carry.
Bytes rates_ie(std::initializer_list<uint8_t> rates) {
    return ie(1, Bytes(rates));
}

// ------------------------------------------------------------------ the test back end

using Ap = ScanEntry;

// The BSSID is 02:00:00:00:00 followed by `last`, so tests read the AP back from bssid[5] or from
// the address text ending in that byte. Two APs with the same `last` share a BSSID, which the
// table test uses to get two entries for one address.
Ap make_ap(uint8_t last, const std::string &ssid, int level = -50, int freq = 2412, Bytes extra = {}) {
    Ap ap;
    const uint8_t b[6] = {0x02, 0x00, 0x00, 0x00, 0x00, last};
    memcpy(ap.bssid, b, 6);
    ap.level = level;
    ap.freq = freq;
    // The SSID element always comes first and the extra elements follow it; the BSS reply test
    // relies on the raw "ie=" text starting with the SSID element.
    ap.ies = cat({ssid_ie(ssid), extra});
    return ap;
}

// What a scan asked for, as bits for the tables below.
constexpr unsigned int ONLY_NEW = 0x2, RANDOM_ADDR = 0x8;

// One record per scan trigger the back end receives. An empty string in `ssids` is the wildcard
// SSID, and an empty `freqs` means the request named no channels, which the tests read as every
// channel.
struct ScanCall {
    std::vector<std::string> ssids;
    std::vector<int> freqs;
    unsigned int flags;
    Bytes extra_ies;
    bool has_mac;
};

// The one scripted radio all back-end callbacks share; Scan::SetUp replaces it with a fresh value
// before each fixture test, so counters and scripts never carry over between those tests.
struct FakeRadio {
    // Returned as is by each trigger, so a negative value such as -16 makes every scan trigger
    // fail until reset to 0.
    int scan_ret = 0;
    std::vector<ScanCall> scans;
    // Read anew on every result fetch, so tests change the APs between fetches to model what each
    // scan saw.
    std::vector<Ap> aps;
    bool results_fail = false;
    int aborts = 0;
    int sched_ret = 0;
    // Overwritten at each scheduled-scan start, so after several starts it holds the plans of the
    // latest one.
    std::vector<sched_scan_plan> plans;
    std::vector<std::string> sched_ssids;
    std::vector<int> sched_freqs;
    int sched_starts = 0, sched_stops = 0;
    // Copied out whole by t_get_capa, except that `flags` below replaces capa.flags.
    wpa_driver_capa capa{};
    uint64_t flags = 0;
    // Put into every successful signal poll as the current signal, overriding whatever `poll`
    // holds there.
    int signal = -70;
    wpa_signal_info poll{}; // what signal_poll reports besides the signal
    bool poll_fails = false;
    int monitor_threshold = 0;
    // When false the channel table callback returns null before counting a read.
    bool hw = true;
    // Counts only reads that built a table, so the regulatory test can check one read per change.
    int hw_reads = 0;
    std::vector<int> hw_disabled; // frequencies the regulatory rules switched off
    int suspends = 0, resumes = 0;
    bool sta_data_fails = false;
    wpa_driver_sta_data sta_data{};
    std::vector<std::string> sta_data_asked; // the addresses read_sta_data was asked for
    std::map<int, Bytes> type_capa;          // extended capabilities per interface type
} radio;

// Copies the scripted capabilities and then overrides capa->flags with radio.flags, so tests can
// set the flag word without touching the rest.
int t_get_capa(void *, wpa_driver_capa *capa) {
    *capa = radio.capa;
    capa->flags = radio.flags;
    return 0;
}
// Records the request for later inspection and answers with the scripted return value; the scan
// never reaches any air.
int t_scan(void *, wpa_driver_scan_params *p) {
    ScanCall c{};
    // SSIDs are not NUL-terminated, so each is built from its pointer and explicit length.
    for (size_t i = 0; i < p->num_ssids; i++)
        c.ssids.emplace_back(reinterpret_cast<const char *>(p->ssids[i].ssid), p->ssids[i].ssid_len);
    // The list is zero-terminated and may be null; a null list leaves `freqs` empty.
    for (const int *f = p->freqs; f && *f; f++)
        c.freqs.push_back(*f);
    c.flags = (p->only_new_results ? ONLY_NEW : 0u) | (p->mac_addr_rand ? RANDOM_ADDR : 0u);
    // Extra elements are copied only when a pointer was passed; with none the record keeps an
    // empty byte list.
    if (p->extra_ies) c.extra_ies.assign(p->extra_ies, p->extra_ies + p->extra_ies_len);
    c.has_mac = p->mac_addr != nullptr;
    radio.scans.push_back(c);
    return radio.scan_ret;
}
// Each fetch builds a new result set from radio.aps; with results_fail set the fetch yields null
// as a failing driver would.
wpa_scan_results *t_results(void *) {
    if (radio.results_fail) return nullptr;
    return scan_results(radio.aps);
}
int t_abort(void *) {
    radio.aborts++;
    return 0;
}
// Counts the start and replaces the recorded plans, SSIDs and frequencies, clearing the old lists
// first so they describe only this latest start.
int t_sched_scan(void *, wpa_driver_scan_params *p) {
    radio.sched_starts++;
    radio.plans.assign(p->sched_scan_plans, p->sched_scan_plans + p->sched_scan_plans_num);
    radio.sched_ssids.clear();
    radio.sched_freqs.clear();
    for (const int *f = p->freqs; f && *f; f++)
        radio.sched_freqs.push_back(*f);
    for (size_t i = 0; i < p->num_ssids; i++)
        radio.sched_ssids.emplace_back(reinterpret_cast<const char *>(p->ssids[i].ssid),
                                       p->ssids[i].ssid_len);
    return radio.sched_ret;
}
// Only counts; the test must deliver EVENT_SCHED_SCAN_STOPPED itself where the supplicant waits
// for that event.
int t_stop_sched(void *) {
    radio.sched_stops++;
    return 0;
}
// A failing poll returns -1 before writing anything; otherwise the scripted poll record is copied
// and then the current signal replaced by radio.signal.
int t_signal_poll(void *, wpa_signal_info *si) {
    if (radio.poll_fails) return -1;
    *si = radio.poll;
    si->current_signal = radio.signal;
    return 0;
}
void t_suspend(void *) {
    radio.suspends++;
}
void t_resume(void *) {
    radio.resumes++;
}
// Keeps only the threshold and ignores the hysteresis argument; the background-scan test expects
// -65 when the monitor is set and 0 after disconnecting.
int t_signal_monitor(void *, int threshold, int) {
    radio.monitor_threshold = threshold;
    return 0;
}
// The address is recorded before any check, so sta_data_asked grows even on calls that fail.
int t_read_sta_data(void *, wpa_driver_sta_data *data, const uint8_t *addr) {
    char text[18];
    snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", addr[0], addr[1], addr[2], addr[3], addr[4],
             addr[5]);
    radio.sta_data_asked.push_back(text);
    // Without a link (no BSSID) there is no station to read, as in the kernel.
    static const uint8_t zero[6] = {};
    // An all-zero address is treated like a scripted failure, so PKTCNT_POLL with no BSSID set
    // fails.
    if (radio.sta_data_fails || memcmp(addr, zero, 6) == 0) return -1;
    *data = radio.sta_data;
    return 0;
}
// The element pointer refers into the map's byte vector, so it stays usable only while
// radio.type_capa is not reassigned; no mask is returned, and an unknown interface type gets -1.
int t_ext_capab(void *, int type, const uint8_t **capa, const uint8_t **mask, unsigned int *len) {
    auto it = radio.type_capa.find(type);
    if (it == radio.type_capa.end()) return -1;
    *capa = it->second.data();
    *mask = nullptr;
    *len = static_cast<unsigned int>(it->second.size());
    return 0;
}
// Builds a fresh two-mode table on each call: mode G with three channels and mode A with three
// channels. The second count pointer is not written.
hw_mode_info *t_hw(void *, uint16_t *num, uint16_t *) {
    if (!radio.hw) return nullptr;
    radio.hw_reads++;
    auto *modes = static_cast<hw_mode_info *>(calloc(2, sizeof(hw_mode_info)));
    modes[0].mode = HW_MODE_IEEE80211G;
    modes[0].num_channels = 3;
    modes[0].channels = static_cast<hw_channel_info *>(calloc(3, sizeof(hw_channel_info)));
    const int g[3] = {2412, 2437, 2462};
    for (int i = 0; i < 3; i++) {
        // i * 5 + 1 gives channels 1, 6 and 11, the list GET_CAPABILITY channels expects for mode
        // G.
        modes[0].channels[i].chan = static_cast<short>(i * 5 + 1);
        modes[0].channels[i].freq = g[i];
    }
    modes[1].mode = HW_MODE_IEEE80211A;
    modes[1].num_channels = 3;
    modes[1].channels = static_cast<hw_channel_info *>(calloc(3, sizeof(hw_channel_info)));
    const int a[3] = {5180, 5200, 5260};
    for (int i = 0; i < 3; i++) {
        // 36 + i * 4 gives 36 and 40; the third adds 8 more, 36 + 8 + 8 = 52, the channel at 5260
        // MHz.
        modes[1].channels[i].chan = static_cast<short>(36 + i * 4 + (i == 2 ? 8 : 0));
        modes[1].channels[i].freq = a[i];
    }
    // The third A channel is disabled in every table, which is why scans over 5000-6000 MHz name
    // only 5180 and 5200 and the channel list shows "36 40".
    modes[1].channels[2].flag = 0x1; // disabled
    // Any frequency in hw_disabled gets the same disabled flag in whichever mode holds it; the
    // regulatory test uses this to switch off 5200.
    for (int m = 0; m < 2; m++)
        for (int c = 0; c < 3; c++)
            if (std::find(radio.hw_disabled.begin(), radio.hw_disabled.end(), modes[m].channels[c].freq) !=
                radio.hw_disabled.end())
                modes[m].channels[c].flag |= 0x1;
    *num = 2;
    return modes;
}

// The table starts from the shared ops(...) base and fills in this back end's callbacks; the
// lambda runs once at static initialisation.
const wpa_driver_ops tscan = [] {
    wpa_driver_ops o = ops("tscan", "scripted scans");
    o.get_capa = t_get_capa;
    o.get_radio_name = radio_name;
    o.scan = t_scan;
    o.get_scan_results = t_results;
    o.abort_scan = t_abort;
    o.sched_scan = t_sched_scan;
    o.stop_sched_scan = t_stop_sched;
    o.signal_poll = t_signal_poll;
    o.signal_monitor = t_signal_monitor;
    o.suspend = t_suspend;
    o.resume = t_resume;
    o.get_hw_feature_data = t_hw;
    o.read_sta_data = t_read_sta_data;
    o.get_ext_capab = t_ext_capab;
    return o;
}();
// The driver list handed to start() is null-terminated, with tscan as its only entry.
const wpa_driver_ops *const drivers[] = {&tscan, nullptr};

// Each test gets a started supplicant with one interface "wlan0" on the tscan back end and an
// empty event list.
struct Scan : Supplicant {
    void SetUp() override {
        // Reset before start() so the driver's capability query already sees this test's radio.
        radio = FakeRadio{};
        // Four SSIDs per scan is what lets three named SSIDs plus the wildcard share one scan in
        // the rotation test.
        radio.capa.max_scan_ssids = 4;
        ASSERT_NO_FATAL_FAILURE(start(drivers));
        iface = add("wlan0");
        ASSERT_NE(iface, nullptr);
        // Timeouts due at once run here and their events are then cleared, so each test sees only
        // the events it causes.
        run(0);
        events.clear();
    }
    wpa_iface *add(const char *name) { return add_iface(name, "tscan"); }
    // ADD_NETWORK replies with the new id as text, hence stoi. The network is enabled last, after
    // SSID and key management are set; EXPECT rather than ASSERT lets a test carry on and report
    // every failed step.
    int add_network(const std::string &ssid, bool scan_ssid = false) {
        int id = std::stoi(cmd("ADD_NETWORK"));
        EXPECT_EQ(cmd("SET_NETWORK " + std::to_string(id) + " ssid \"" + ssid + "\""), "OK\n");
        EXPECT_EQ(cmd("SET_NETWORK " + std::to_string(id) + " key_mgmt NONE"), "OK\n");
        if (scan_ssid) {
            EXPECT_EQ(cmd("SET_NETWORK " + std::to_string(id) + " scan_ssid 1"), "OK\n");
        }
        EXPECT_EQ(cmd("SET_NETWORK " + std::to_string(id) + " disabled 0"), "OK\n");
        return id;
    }
};

// ------------------------------------------------------------------ radio works

std::vector<std::string> started;
// Records "start:" or "deinit:" with the work type; it never marks a work done, so each started
// work stays running until the test ends or removes it.
void note_work(radio_work *work, int deinit) {
    started.push_back(std::string(deinit ? "deinit:" : "start:") + work->type);
}

// Without simultaneous off-channel support only one work runs at a time; the third work is added
// with the next flag set, so it goes to the head and starts before the two queued earlier.
TEST_F(Scan, RadioWorksStartOneAtATimeWithoutOffChannelSupport) {
    started.clear();
    ASSERT_EQ(radio_add_work(iface, 0, "connect", 0, note_work, nullptr), 0);
    ASSERT_EQ(radio_add_work(iface, 0, "scan", 0, note_work, nullptr), 0);
    ASSERT_EQ(radio_add_work(iface, 0, "gas-query", 1, note_work, nullptr), 0); // next: to the head
    run(0);
    ASSERT_EQ(started, (std::vector<std::string>{"start:gas-query"}));
    // The work at the head of the radio's list is the running one here; ending it lets the next
    // queued work start on the following run(0).
    radio_work_done(iface->radio->works);
    run(0);
    EXPECT_EQ(started.back(), "start:connect");
    radio_work_done(iface->radio->works);
    run(0);
    EXPECT_EQ(started.back(), "start:scan");
    EXPECT_EQ(started.size(), 3u);
    // Removing every work runs the deinit callback of the one still running and leaves the radio's
    // list empty.
    radio_remove_works(iface, nullptr, 1);
    EXPECT_EQ(started.back(), "deinit:scan");
    EXPECT_EQ(iface->radio->works, nullptr);
}

// With simultaneous off-channel support a second work may run beside the first when the type and
// frequency rules allow; the scans name both bands, and the gas query is tied to 2412.
TEST_F(Scan, OffChannelSimultaneousRunsDifferentBandsAndTypesTogether) {
    iface->drv_flags |= DRIVER_FLAG_OFFCHANNEL_SIMULTANEOUS;
    started.clear();
    wpa_driver_scan_params both{};
    static const int freqs[] = {2412, 5180, 0};
    both.freqs = freqs;
    ASSERT_EQ(radio_add_work(iface, 0, "scan", 0, note_work, &both), 0);
    ASSERT_EQ(radio_add_work(iface, 0, "scan", 0, note_work, &both), 0);
    ASSERT_EQ(radio_add_work(iface, 2412, "gas-query", 0, note_work, nullptr), 0);
    run(0);
    // The second scan is of the running type; the query on one band may run beside it.
    EXPECT_EQ(started, (std::vector<std::string>{"start:scan", "start:gas-query"}));
    // Two works active: the first scan and the gas query, while the second scan waits.
    EXPECT_EQ(iface->radio->num_active_works, 2u);

    // A connect never runs beside anything, and nothing passes it in the queue.
    radio_remove_works(iface, nullptr, 0);
    started.clear();
    // A P2P scan first, then a connect, then a gas query: the connect may not run beside the scan,
    // and the query queued after it must wait as well, so only the scan starts.
    ASSERT_EQ(radio_add_work(iface, 0, "p2p-scan", 0, note_work, &both), 0);
    ASSERT_EQ(radio_add_work(iface, 0, "connect", 0, note_work, nullptr), 0);
    ASSERT_EQ(radio_add_work(iface, 2412, "gas-query", 0, note_work, nullptr), 0);
    run(0);
    EXPECT_EQ(started, (std::vector<std::string>{"start:p2p-scan"}));
}

// A SCAN command queues a scan work that sets the interface's scan_work once it starts; removing
// the work must clear that pointer and the scanning flag, or the interface would refer to a freed
// work.
TEST_F(Scan, EndingAWorkClearsEveryInterfaceReference) {
    started.clear();
    ASSERT_EQ(cmd("SCAN"), "OK\n");
    run(0);
    ASSERT_NE(iface->scan_work, nullptr);
    radio_remove_works(iface, "scan", 0);
    EXPECT_EQ(iface->scan_work, nullptr);
    EXPECT_EQ(iface->scanning, 0);
}

// ------------------------------------------------------------------ scan requests

TEST_F(Scan, EarlierRequestWinsAndOnlyOneScanRuns) {
    add_network("net");
    // Both orders of a delayed and an immediate request are tried; run(0) fires only timeouts due
    // at once, so one scan in each round means the zero-delay request won both times.
    for (auto order : {std::pair{5, 0}, std::pair{0, 5}}) {
        radio.scans.clear();
        // The pending request is cancelled at both ends of each round, so the second order starts
        // from the same state as the first.
        supplicant_cancel_scan(iface);
        supplicant_req_scan(iface, order.first, 0);
        supplicant_req_scan(iface, order.second, 0);
        run(0);
        EXPECT_EQ(radio.scans.size(), 1u);
        finish_scan();
        supplicant_cancel_scan(iface);
    }
}

// The request is set for 4 s; after the interval drops to 2 s, run(2) already shows a scan, which
// would not happen if the request still waited the full 4 s.
TEST_F(Scan, ScanIntervalChangeBringsAPendingRequestForward) {
    add_network("net");
    supplicant_cancel_scan(iface);
    supplicant_req_scan(iface, 4, 0);
    supplicant_update_scan_int(iface, 2);
    run(2);
    EXPECT_EQ(radio.scans.size(), 1u);
}

TEST_F(Scan, NamedSsidsRotateWithTheWildcard) {
    for (const char *n : {"one", "two", "three"})
        add_network(n, true);
    // Enabling starts a connection attempt only for networks that were disabled.
    cmd("DISABLE_NETWORK all");
    cmd("ENABLE_NETWORK all");
    run(0);
    ASSERT_EQ(radio.scans.size(), 1u);
    // Three named SSIDs and the wildcard fit the limit of four set in SetUp.
    EXPECT_EQ(radio.scans[0].ssids, (std::vector<std::string>{"one", "two", "three", ""}));
    finish_scan();

    // With room for one SSID the scans alternate between a named SSID and the wildcard.
    iface->drv_capa.max_scan_ssids = 1;
    // Removing networks 2 and 1 leaves only "one" with scan_ssid, so the alternation has one named
    // SSID to use.
    cmd("REMOVE_NETWORK 2");
    cmd("REMOVE_NETWORK 1");
    std::vector<std::string> seen;
    for (int i = 0; i < 4; i++) {
        radio.scans.clear();
        // Each round moves time on by 6 s, enough here for the next periodic scan; exactly one
        // scan per round is required.
        run(6);
        ASSERT_EQ(radio.scans.size(), 1u);
        seen.push_back(radio.scans[0].ssids.at(0));
        finish_scan();
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"one", "", "one", ""}));
}

TEST_F(Scan, FrequenciesAreTheUnionOfTheNetworksLists) {
    int a = add_network("a"), b = add_network("b");
    // Network a asks for 2412 and 2437, network b for 2437 and 5180; the shared 2437 appears once
    // in the result.
    cmd("SET_NETWORK " + std::to_string(a) + " scan_freq 2412 2437");
    cmd("SET_NETWORK " + std::to_string(b) + " scan_freq 2437 5180");
    supplicant_cancel_scan(iface);
    // The request kind is set so the supplicant builds the scan from the networks' lists.
    iface->scan_req = NORMAL_SCAN_REQ;
    supplicant_req_scan(iface, 0, 0);
    run(0);
    ASSERT_EQ(radio.scans.size(), 1u);
    std::vector<int> freqs = radio.scans[0].freqs;
    // The order of the frequency list is not part of the rule, so it is sorted before the
    // comparison.
    std::sort(freqs.begin(), freqs.end());
    EXPECT_EQ(freqs, (std::vector<int>{2412, 2437, 5180}));
    finish_scan();

    // One network without a list means every channel.
    add_network("c");
    radio.scans.clear();
    supplicant_cancel_scan(iface);
    supplicant_req_scan(iface, 0, 0);
    run(0);
    ASSERT_EQ(radio.scans.size(), 1u);
    EXPECT_TRUE(radio.scans[0].freqs.empty());
}

TEST_F(Scan, UsableNetworks) {
    // The capabilities are marked known and hold only the two WEP key sizes, so networks needing a
    // longer WEP key count as disabled.
    iface->drv_capa_known = 1;
    iface->drv_capa.enc = WPA_DRIVER_CAPA_ENC_WEP40 | WPA_DRIVER_CAPA_ENC_WEP104;
    struct Case {
        std::vector<std::pair<const char *, const char *>> fields;
        int disabled;
    } cases[] = {
        {{{"key_mgmt", "NONE"}}, 0},
        {{{"key_mgmt", "NONE"}, {"wep_key0", "\"abcde\""}}, 0},
        {{{"key_mgmt", "NONE"}, {"wep_key0", "\"abcdefghijklm\""}}, 0},
        {{{"key_mgmt", "NONE"}, {"wep_key0", "\"abcdefghijklmnop\""}}, 1}, // no 128-bit WEP
        {{{"key_mgmt", "WPA-PSK"}}, 1},                                    // no key material
        {{{"key_mgmt", "WPA-PSK"}, {"psk", "\"passphrase\""}}, 0},
    };
    for (const Case &c : cases) {
        // Each case gets a fresh network "n" that add_network has already enabled; the fields
        // below then change it directly.
        wpa_network *ssid = wpa_config_get_network(iface->conf, add_network("n"));
        ASSERT_NE(ssid, nullptr);
        for (auto &f : c.fields) {
            ASSERT_GE(wpa_config_set_network_field(ssid, f.first, f.second, 0), 0) << f.first;
            // The passphrase is set as text, so the PSK is derived from it right away; that is
            // what separates the two WPA-PSK cases.
            if (strcmp(f.first, "psk") == 0) wpa_config_update_psk(ssid);
        }
        EXPECT_EQ(supp_network_disabled(iface, ssid), c.disabled) << c.fields.back().second;
    }
    // Four of the six networks are usable: the six cases less the two expected disabled.
    EXPECT_EQ(supplicant_enabled_networks(iface), 4);
    wpa_network *first = iface->conf->ssid;
    // disabled_until is set to now plus 20 s, so the network counts as temporarily disabled.
    os_get_reltime(&first->disabled_until);
    first->disabled_until.sec += 20;
    EXPECT_GT(supp_temp_disabled(iface, first), 0);
    // Moving it back 40 s puts the time 20 s in the past; the check then reports it not disabled
    // and resets the field to zero.
    first->disabled_until.sec -= 40;
    EXPECT_EQ(supp_temp_disabled(iface, first), 0);
    EXPECT_EQ(first->disabled_until.sec, 0);
}

// A scan for a connection on a radio whose every channel is taken stays on those channels,
// but only for a station connection: a P2P group network alone keeps the full scan.
TEST_F(Scan, ScanForAConnectionStaysOnTheRadiosChannelsOnlyForAStationNetwork) {
    // The second interface runs an AP network on 2437, and the first may use only one channel at a
    // time, so that channel is the only one it can use.
    wpa_iface *second = add("wlan1");
    ASSERT_NE(second, nullptr);
    wpa_network *ap = wpa_config_add_network(second->conf);
    ASSERT_NE(ap, nullptr);
    wpa_config_set_network_defaults(ap);
    ap->mode = SUPP_MODE_AP;
    ap->frequency = 2437;
    second->current_ssid = ap;
    second->assoc_freq = 2437;
    iface->num_multichan_concurrent = 1;

    struct Case {
        bool p2p_group;
        std::vector<int> freqs;
    } cases[] = {{true, {}}, {false, {2437}}};
    for (const Case &c : cases) {
        int id = add_network("n");
        wpa_config_get_network(iface->conf, id)->p2p_group = c.p2p_group;
        supplicant_cancel_scan(iface);
        radio.scans.clear();
        // Set again in each round right before the request is made.
        iface->scan_for_connection = 1;
        iface->scan_req = NORMAL_SCAN_REQ;
        supplicant_req_scan(iface, 0, 0);
        run(0);
        ASSERT_EQ(radio.scans.size(), 1u) << c.p2p_group;
        EXPECT_EQ(radio.scans[0].freqs, c.freqs) << c.p2p_group;
        finish_scan();
        cmd("REMOVE_NETWORK " + std::to_string(id));
    }
    // The second interface stops referring to the AP network added above.
    second->current_ssid = nullptr;
}

// With no networks, a normal request scans nothing and sets the state INACTIVE; a manual SCAN
// afterwards still reaches the driver.
TEST_F(Scan, NoUsableNetworkGoesInactiveButAManualScanStillRuns) {
    supplicant_cancel_scan(iface);
    iface->scan_req = NORMAL_SCAN_REQ;
    supplicant_req_scan(iface, 0, 0);
    run(0);
    EXPECT_EQ(iface->wpa_state, WPA_INACTIVE);
    EXPECT_TRUE(radio.scans.empty());
    EXPECT_EQ(cmd("SCAN"), "OK\n");
    run(0);
    EXPECT_EQ(radio.scans.size(), 1u);
}

TEST_F(Scan, ManualScanReportsItsWayAndIdsInRankingOrder) {
    // One open AP at -40, one RSN AP at -80, and one open AP at -42 on 5180.
    radio.aps = {make_ap(1, "open-loud", -40), make_ap(2, "wpa2-quiet", -80, 2412, rsn_ie()),
                 make_ap(3, "open-5g", -42, 5180)};
    // With use_id=1 the reply is the new scan's id instead of OK.
    EXPECT_EQ(cmd("SCAN use_id=1"), "1\n");
    run(0);
    ASSERT_EQ(radio.scans.size(), 1u);
    // A second SCAN while the first is on the air is refused as busy.
    EXPECT_EQ(cmd("SCAN"), "FAIL-BUSY\n");
    finish_scan();
    EXPECT_EQ(matching("<3>CTRL-EVENT-SCAN-STARTED"),
              (std::vector<std::string>{"<3>CTRL-EVENT-SCAN-STARTED id=1"}));
    // Security first; the two open ones are close in signal: equal throughput, so 5 GHz.
    EXPECT_EQ(matching("<3>CTRL-EVENT-BSS-ADDED"),
              (std::vector<std::string>{"<3>CTRL-EVENT-BSS-ADDED 0 02:00:00:00:00:02",
                                        "<3>CTRL-EVENT-BSS-ADDED 1 02:00:00:00:00:03",
                                        "<3>CTRL-EVENT-BSS-ADDED 2 02:00:00:00:00:01"}));
    EXPECT_EQ(matching("<3>CTRL-EVENT-SCAN-RESULTS"),
              (std::vector<std::string>{"<3>CTRL-EVENT-SCAN-RESULTS id=1"}));
    // The next scan gets id 2.
    EXPECT_EQ(cmd("SCAN use_id=1"), "2\n");
}

TEST_F(Scan, ManualScanParametersReachTheDriver) {
    // The range 5000-6000 keeps the A-mode channels that are enabled; the SSID is given as hex,
    // and only_new is passed through as a flag.
    EXPECT_EQ(cmd("SCAN freq=5000-6000 passive=1 only_new=1 ssid 616263"), "OK\n");
    run(0);
    ASSERT_EQ(radio.scans.size(), 1u);
    EXPECT_EQ(radio.scans[0].freqs, (std::vector<int>{5180, 5200})); // 5260 is disabled
    EXPECT_EQ(radio.scans[0].ssids, (std::vector<std::string>{"abc"}));
    EXPECT_TRUE(radio.scans[0].flags & ONLY_NEW);
    finish_scan();

    struct Case {
        const char *cmd;
        const char *reply;
    } cases[] = {
        {"SCAN freq=3000-4000", "FAIL\n"},
        {"SCAN ssid 61626", "FAIL\n"},
        {"SCAN scan_id=1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17", "FAIL\n"},
        {"SCAN passive=x", "FAIL\n"},
        {"SCAN ssid", "FAIL\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(cmd(c.cmd), c.reply) << c.cmd;
}

TEST_F(Scan, FailedTriggerReportsAndRetriesOnlyWhenItShould) {
    // Every trigger fails with -16 until this is reset.
    radio.scan_ret = -16;
    EXPECT_EQ(cmd("SCAN"), "OK\n");
    run(0);
    EXPECT_EQ(matching("<3>CTRL-EVENT-SCAN-FAILED"),
              (std::vector<std::string>{"<3>CTRL-EVENT-SCAN-FAILED ret=-16"}));
    // Two seconds later still only one trigger: the failed manual scan was not tried again.
    run(2);
    EXPECT_EQ(radio.scans.size(), 1u); // a manual scan is not retried

    events.clear();
    add_network("net");
    // A normal request with a network configured fails too, and its event says a retry will
    // follow.
    supplicant_req_scan(iface, 0, 0);
    run(0);
    EXPECT_EQ(matching("<3>CTRL-EVENT-SCAN-FAILED"),
              (std::vector<std::string>{"<3>CTRL-EVENT-SCAN-FAILED ret=-16 retry=1"}));
    radio.scan_ret = 0;
    run(1);
    // Three triggers in all: the manual one, the failed normal one and its retry, which succeeds
    // once scan_ret is 0.
    EXPECT_EQ(radio.scans.size(), 3u);
}

TEST_F(Scan, AbsentNetworkIsReportedPerIntervalAndMovesToScheduledScans) {
    radio.capa.sched_scan_supported = 1;
    radio.capa.max_sched_scan_ssids = 16;
    radio.capa.max_match_sets = 16;
    // The interface read the driver capabilities when it was added, so the new scheduled-scan
    // support is copied in by hand.
    iface->drv_capa = radio.capa;
    add_network("absent");
    // Disabling and then enabling starts a connection attempt, which only a network that was
    // disabled gets.
    cmd("DISABLE_NETWORK 0");
    cmd("ENABLE_NETWORK 0");
    for (int i = 0; i < 3; i++) {
        // Each round advances 5 s, expects exactly one new trigger and then ends that scan.
        run(5);
        ASSERT_EQ(radio.scans.size(), static_cast<size_t>(i + 1));
        finish_scan();
    }
    EXPECT_EQ(matching("<3>CTRL-EVENT-NETWORK-NOT-FOUND").size(), 2u);
    // The third scan that found nothing hands over to the driver's scheduled scan.
    EXPECT_EQ(radio.sched_starts, 1);
    EXPECT_EQ(iface->sched_scanning, 1);
    ASSERT_EQ(radio.plans.size(), 1u);
    // One plan with a 10 s interval and no channel list: the scheduled scan covers every channel.
    EXPECT_EQ(radio.plans[0].interval, 10u);
    EXPECT_TRUE(radio.sched_freqs.empty());
    // The band restriction reaches the scheduled scan as well.
    ASSERT_EQ(cmd("SET setband 5G"), "OK\n");
    supplicant_cancel_sched_scan(iface);
    // The back end only counts the stop, so the test delivers the driver's stopped event before
    // asking for a new scheduled scan.
    supplicant_event(iface, EVENT_SCHED_SCAN_STOPPED, nullptr);
    const int starts = radio.sched_starts;
    supplicant_req_sched_scan(iface);
    EXPECT_EQ(radio.sched_starts, starts + 1);
    // With the 5 GHz setting the scheduled scan names only the enabled A-mode channels.
    EXPECT_EQ(radio.sched_freqs, (std::vector<int>{5180, 5200}));
}

TEST_F(Scan, ForeignScanHoldsOurWorkUntilItsResults) {
    radio.aps = {make_ap(7, "foreign")};
    // A scan start the supplicant did not request is still reported, with nothing after the event
    // name.
    supplicant_event(iface, EVENT_SCAN_STARTED, nullptr); // not requested by us
    EXPECT_EQ(matching("<3>CTRL-EVENT-SCAN-STARTED"),
              (std::vector<std::string>{"<3>CTRL-EVENT-SCAN-STARTED "}));
    EXPECT_EQ(cmd("SCAN"), "OK\n");
    run(0);
    // Our SCAN is accepted but nothing reaches the driver while the foreign scan is running.
    EXPECT_TRUE(radio.scans.empty());
    wpa_event_data data{};
    // The results are marked as those of an external scan; they still fill this interface's table
    // with the one AP.
    data.scan_info.external_scan = 1;
    data.scan_info.nl_scan_event = 1;
    supplicant_event(iface, EVENT_SCAN_RESULTS, &data);
    EXPECT_EQ(iface->num_bss, 1u);
    run(0);
    // Once the foreign scan's results are in, our queued scan is triggered.
    EXPECT_EQ(radio.scans.size(), 1u);
}

TEST_F(Scan, EventsForUnknownContextsOnlyReachTheObserver) {
    static int seen;
    seen = 0;
    // A captureless lambda converts to the plain function pointer the observer hook takes; `seen`
    // is static so the lambda can reach it.
    supplicant_event_set_observer([](void *, wpa_event_type, const wpa_event_data *) { seen++; });
    radio.aps = {make_ap(1, "x")};
    // An address the supplicant never handed out as an interface.
    int not_an_interface[2] = {0, 0};
    wpa_event_data data{};
    supplicant_event(not_an_interface, EVENT_SCAN_RESULTS, &data);
    supplicant_event(not_an_interface, EVENT_SCAN_STARTED, nullptr);
    supplicant_event(nullptr, EVENT_SCAN_RESULTS, &data);
    supplicant_event_set_observer(nullptr);
    // All three events reached the observer, but none changed the table or produced a control
    // line.
    EXPECT_EQ(seen, 3);
    EXPECT_EQ(iface->num_bss, 0u);
    EXPECT_TRUE(events.empty());
}

TEST_F(Scan, OtherInterfacesOfTheRadioSeeTheResults) {
    wpa_iface *second = add("wlan1");
    ASSERT_NE(second, nullptr);
    // Both interfaces share one radio record, so one scan's results reach both tables.
    ASSERT_EQ(second->radio, iface->radio);
    radio.aps = {make_ap(1, "shared")};
    EXPECT_EQ(cmd("SCAN"), "OK\n");
    run(0);
    finish_scan();
    EXPECT_EQ(iface->num_bss, 1u);
    EXPECT_EQ(second->num_bss, 1u);
}

// ------------------------------------------------------------------ BSS table

TEST_F(Scan, TableKeepsOneEntryPerBssidAndSsid) {
    Bytes s32(32, 'x'), s33(33, 'y');
    // Kept: the empty SSID, the 32-byte SSID, the P2P group, and two SSIDs under one BSSID; left
    // out: the 33-byte SSID and the bare "DIRECT-" P2P entry.
    radio.aps = {make_ap(1, ""),
                 make_ap(2, std::string(s32.begin(), s32.end())),
                 make_ap(3, std::string(s33.begin(), s33.end())),
                 make_ap(4, "DIRECT-", -50, 2412, p2p_ie()),
                 make_ap(5, "DIRECT-ab-group", -50, 2412, p2p_ie()),
                 make_ap(6, "one"),
                 make_ap(6, "two")};
    Ap no_ssid = make_ap(8, "");
    // An AP with no elements at all, so no SSID element; it stays out of the table too.
    no_ssid.ies.clear();
    radio.aps.push_back(no_ssid);
    ASSERT_EQ(supplicant_update_scan_results(iface), 0);
    EXPECT_EQ(iface->num_bss, 5u); // 33-byte SSID, P2P device and missing SSID stay out
    EXPECT_EQ(matching("<3>CTRL-EVENT-BSS-ADDED").size(), 5u);

    events.clear();
    // Index 5 is the AP "one" on BSSID ...:06; only its level changes, which the next fetch treats
    // as an update, not an addition.
    radio.aps[5].level = -60;
    ASSERT_EQ(supplicant_update_scan_results(iface), 0);
    EXPECT_TRUE(matching("<3>CTRL-EVENT-BSS-").empty()); // a refresh reports nothing
    uint8_t b6[6] = {2, 0, 0, 0, 0, 6};
    // Looking up by address alone finds one of the two entries under that BSSID; wpa_bss_get with
    // each SSID finds both.
    wpa_bss *latest = wpa_bss_get_bssid(iface, b6);
    ASSERT_NE(latest, nullptr);
    EXPECT_NE(wpa_bss_get(iface, b6, reinterpret_cast<const uint8_t *>("one"), 3), nullptr);
    EXPECT_NE(wpa_bss_get(iface, b6, reinterpret_cast<const uint8_t *>("two"), 3), nullptr);
}

TEST_F(Scan, EntriesNeverMoveWhenTheirElementsGrow) {
    radio.aps = {make_ap(1, "grow")};
    ASSERT_EQ(supplicant_update_scan_results(iface), 0);
    wpa_bss *held = iface->bss_first;
    // The three steps leave the SSID element, the RSN element and a 200-byte vendor element, far
    // larger than the first element list.
    radio.aps[0].ies = cat({ssid_ie("grow"), rsn_ie(), Bytes(200, 0xdd)});
    radio.aps[0].ies.resize(radio.aps[0].ies.size() - 200);
    radio.aps[0].ies = cat({radio.aps[0].ies, ie(221, Bytes(200, 0x11))});
    ASSERT_EQ(supplicant_update_scan_results(iface), 0);
    // The same entry object is kept after the larger update, so pointers held to it stay valid.
    EXPECT_EQ(iface->bss_first, held);
    EXPECT_EQ(held->ie_len, radio.aps[0].ies.size());
    EXPECT_NE(wpa_bss_get_ie(held, 48), nullptr);
}

TEST_F(Scan, MissedFullScansExpireEntriesRestrictedScansDoNot) {
    radio.aps = {make_ap(1, "stays"), make_ap(2, "goes")};
    ASSERT_EQ(supplicant_update_scan_results(iface), 0);
    radio.aps.pop_back();
    // A restricted scan covers only 5180, while both entries are on 2412.
    static const int other[] = {5180};
    wpa_scan_info restricted{};
    restricted.freqs = other;
    restricted.num_freqs = 1;
    // Three fetches after restricted scans do not count as missed for entries outside their
    // channels, so both entries stay.
    for (int i = 0; i < 3; i++)
        wpa_scan_results_free(supplicant_get_scan_results(iface, &restricted, 1));
    EXPECT_EQ(iface->num_bss, 2u);
    // The first full scan without "goes" keeps it; the second removes it and reports BSS-REMOVED
    // with its id 1.
    wpa_scan_results_free(supplicant_get_scan_results(iface, nullptr, 1));
    EXPECT_EQ(iface->num_bss, 2u);
    wpa_scan_results_free(supplicant_get_scan_results(iface, nullptr, 1));
    EXPECT_EQ(iface->num_bss, 1u);
    EXPECT_EQ(matching("<3>CTRL-EVENT-BSS-REMOVED"),
              (std::vector<std::string>{"<3>CTRL-EVENT-BSS-REMOVED 1 02:00:00:00:00:02"}));
}

TEST_F(Scan, FullTableEvictsUnknownThenOldestAndGrowsWhenAllAreInUse) {
    // A table of three entries, with one SSID configured so its entry counts as known.
    iface->conf->bss_max_count = 3;
    add_network("known");
    radio.aps = {make_ap(1, "known"), make_ap(2, "unknown-a"), make_ap(3, "unknown-b")};
    for (const Ap &ap : radio.aps) {
        std::vector<Ap> one{ap};
        // std::vector::swap exchanges buffers without invalidating the range-for's iterators, so
        // the loop keeps walking the three APs while each fetch sees only one of them.
        std::swap(radio.aps, one);
        supplicant_update_scan_results(iface);
        std::swap(radio.aps, one);
    }
    // A fourth AP with the table full: the oldest entry whose SSID is not configured, ...:02, is
    // evicted, and the known ...:01 stays.
    radio.aps = {make_ap(4, "new")};
    supplicant_update_scan_results(iface);
    EXPECT_EQ(iface->num_bss, 3u);
    uint8_t b2[6] = {2, 0, 0, 0, 0, 2}, b1[6] = {2, 0, 0, 0, 0, 1};
    EXPECT_EQ(wpa_bss_get_bssid(iface, b2), nullptr); // oldest unknown
    EXPECT_NE(wpa_bss_get_bssid(iface, b1), nullptr); // known SSID kept

    // Every entry in use: the limit grows instead of refusing the entry.
    for (wpa_bss *b = iface->bss_first; b; b = b->next)
        if (b->next == nullptr) iface->current_bss = b;
    // The associated BSSID and the pending BSSID mark ...:01 and ...:03 as in use.
    memcpy(iface->bssid, b1, 6);
    uint8_t b3[6] = {2, 0, 0, 0, 0, 3};
    memcpy(iface->pending_bssid, b3, 6);
    iface->current_bss = nullptr;
    // With no networks left, no entry is protected by a known SSID; only the two in use are.
    cmd("REMOVE_NETWORK all");
    radio.aps = {make_ap(5, "newer")};
    supplicant_update_scan_results(iface);
    radio.aps = {make_ap(6, "newest")};
    supplicant_update_scan_results(iface);
    EXPECT_EQ(iface->num_bss, 3u);
    // Now b1 and b3 are in use: b4 and then b5 went.
    EXPECT_NE(wpa_bss_get_bssid(iface, b1), nullptr);
    EXPECT_NE(wpa_bss_get_bssid(iface, b3), nullptr);
}

TEST_F(Scan, FlushesKeepTheCurrentBssAndAgeLooksAtEveryEntry) {
    radio.aps = {make_ap(1, "young"), make_ap(2, "old"), make_ap(3, "current")};
    // The age is in milliseconds, so this entry was seen 60 s before the fetch.
    radio.aps[1].age = 60000; // seen a minute before the fetch
    ASSERT_EQ(supplicant_update_scan_results(iface), 0);
    // The old entry was updated after a young one: update order is not time order.
    iface->current_bss = wpa_bss_get_bssid(iface, radio.aps[2].bssid);
    // A 30 s flush removes only the old entry, even though it sits between two young ones in
    // update order.
    wpa_bss_flush_by_age(iface, 30);
    EXPECT_EQ(iface->num_bss, 2u);
    EXPECT_EQ(wpa_bss_get_bssid(iface, radio.aps[1].bssid), nullptr);
    // Flushing everything with age 0 leaves only the current entry and marks the driver's scan
    // cache for clearing.
    EXPECT_EQ(cmd("BSS_FLUSH 0"), "OK\n");
    EXPECT_EQ(iface->num_bss, 1u);
    EXPECT_EQ(iface->bss_first, iface->current_bss);
    EXPECT_EQ(iface->clear_driver_scan_cache, 1);
    // A non-numeric age is refused.
    EXPECT_EQ(cmd("BSS_FLUSH x"), "FAIL\n");
}

TEST_F(Scan, TeardownReportsTheEntriesNotInUse) {
    wpa_iface *second = add("wlan1");
    ASSERT_NE(second, nullptr);
    radio.aps = {make_ap(1, "a"), make_ap(2, "b")};
    ASSERT_EQ(supplicant_update_scan_results(second), 0);
    // The first entry, ...:01, is in use when the interface is removed.
    second->current_bss = second->bss_first;
    events.clear();
    ASSERT_EQ(supplicant_remove_iface(global, second, 1), 0);
    // Only the entry not in use, id 1 at ...:02, is reported as removed, and the terminating line
    // comes last.
    EXPECT_EQ(matching("<3>CTRL-EVENT-BSS-REMOVED"),
              (std::vector<std::string>{"<3>CTRL-EVENT-BSS-REMOVED 1 02:00:00:00:00:02"}));
    EXPECT_EQ(events.back(), "<3>CTRL-EVENT-TERMINATING ");
}

TEST_F(Scan, BssidFilterKeepsOtherResultsOut) {
    radio.aps = {make_ap(1, "in"), make_ap(2, "out")};
    EXPECT_EQ(cmd("SET bssid_filter 02:00:00:00:00:01"), "OK\n");
    // A malformed address is refused; the earlier filter stays in effect, as the single entry
    // after the fetch shows.
    EXPECT_EQ(cmd("SET bssid_filter 02:00:00:00:00:0"), "FAIL\n");
    ASSERT_EQ(supplicant_update_scan_results(iface), 0);
    EXPECT_EQ(iface->num_bss, 1u);
    EXPECT_EQ(wpa_bss_get_bssid(iface, radio.aps[1].bssid), nullptr);
}

// ------------------------------------------------------------------ forgetting networks

size_t pmksa_lines(wpa_iface *w) {
    // The text holds a header line and one line per cached entry, so newlines less one gives the
    // count: a header plus three entries is four newlines, 3.
    char buf[2048];
    const int n = wpa_sm_pmksa_text(w->wpa, buf, sizeof(buf));
    const std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) - 1; // less the header
}

// Each entry's PMK is 32 bytes all equal to `last`, and its AP address is 02:00:00:00:00:<last>.
// The network pointer ties the entry to a network; null ties it to none.
void add_pmksa(wpa_iface *w, uint8_t last, wpa_network *ssid) {
    const uint8_t aa[6] = {2, 0, 0, 0, 0, last};
    const Bytes pmk(32, last);
    // ASSERT in a void helper ends only the helper, not the test that called it.
    ASSERT_NE(pmksa_cache_insert(w->wpa->pmksa, pmk.data(), pmk.size(), nullptr, nullptr, 0, aa, w->own_addr,
                                 ssid, WPA_KEY_MGMT_IEEE8021X),
              nullptr);
}

TEST_F(Scan, RemovedNetworkTakesItsCachedKeysWithIt) {
    ASSERT_NE(iface->wpa, nullptr);
    const int a = add_network("a"), b = add_network("b");
    // One entry for network a and two for b, three in all.
    add_pmksa(iface, 1, wpa_config_get_network(iface->conf, a));
    add_pmksa(iface, 2, wpa_config_get_network(iface->conf, b));
    add_pmksa(iface, 3, wpa_config_get_network(iface->conf, b));
    ASSERT_EQ(pmksa_lines(iface), 3u);
    // Removing b takes its two entries, leaving a's one; removing every network takes that one
    // too.
    EXPECT_EQ(cmd("REMOVE_NETWORK " + std::to_string(b)), "OK\n");
    EXPECT_EQ(pmksa_lines(iface), 1u);
    EXPECT_EQ(cmd("REMOVE_NETWORK all"), "OK\n");
    EXPECT_EQ(pmksa_lines(iface), 0u);
}

TEST_F(Scan, FlushReturnsTheInterfaceToACleanState) {
    ASSERT_NE(iface->wpa, nullptr);
    // Keys cached for a network that FLUSH removes, and for none at all.
    add_pmksa(iface, 1, wpa_config_get_network(iface->conf, add_network("a")));
    add_pmksa(iface, 2, nullptr);
    // RSN values set away from the defaults that FLUSH is expected to restore: 43200, 70 and 60.
    wpa_sm_configure_param(iface->wpa, RSNA_PMK_LIFETIME, 600);
    wpa_sm_configure_param(iface->wpa, RSNA_PMK_REAUTH_THRESHOLD, 20);
    wpa_sm_configure_param(iface->wpa, RSNA_SA_TIMEOUT, 5);
    // A table of entries, filters, a queued work of our own and a scan on the air.
    radio.aps = {make_ap(1, "one"), make_ap(2, "two")};
    ASSERT_EQ(supplicant_update_scan_results(iface), 0);
    ASSERT_EQ(iface->num_bss, 2u);
    EXPECT_EQ(cmd("SET bssid_filter 02:00:00:00:00:01"), "OK\n");
    EXPECT_EQ(cmd("SET disallow_aps bssid 02:00:00:00:00:02 ssid 6f6e65"), "OK\n");
    EXPECT_EQ(cmd("SCAN"), "OK\n");
    run(0);
    ASSERT_NE(iface->scan_work, nullptr);
    started.clear();
    // A connect work queued behind the running scan; FLUSH must end it through its deinit
    // callback.
    ASSERT_EQ(radio_add_work(iface, 0, "connect", 0, note_work, nullptr), 0);
    // TKIP countermeasures running, with the timer that would end them in 60 s.
    iface->countermeasures = 1;
    // A registered timer lets the test check that FLUSH cancels it and does not just clear the
    // flag.
    eloop_register_timeout(60, 0, supplicant_countermeasures_stop, iface, nullptr);

    EXPECT_EQ(cmd("FLUSH"), "OK\n");
    EXPECT_EQ(supplicant_tkip_countermeasures(iface), 0);
    EXPECT_FALSE(eloop_is_timeout_registered(supplicant_countermeasures_stop, iface, nullptr));
    // The running scan was aborted once at the driver.
    EXPECT_EQ(radio.aborts, 1);
    EXPECT_EQ(pmksa_lines(iface), 0u);
    EXPECT_EQ(iface->wpa->dot11RSNAConfigPMKLifetime, 43200u);
    EXPECT_EQ(iface->wpa->dot11RSNAConfigPMKReauthThreshold, 70u);
    EXPECT_EQ(iface->wpa->dot11RSNAConfigSATimeout, 60u);
    EXPECT_EQ(iface->num_bss, 0u);
    EXPECT_EQ(iface->bssid_filter, nullptr);
    EXPECT_EQ(iface->disallow_aps_bssid, nullptr);
    EXPECT_EQ(iface->disallow_aps_ssid, nullptr);
    EXPECT_EQ(iface->radio->works, nullptr);
    EXPECT_EQ(std::count(started.begin(), started.end(), "deinit:connect"), 1);
    // What the filter hid is seen again.
    ASSERT_EQ(supplicant_update_scan_results(iface), 0);
    EXPECT_EQ(iface->num_bss, 2u);
}

// ------------------------------------------------------------------ ranking

TEST(Ranking, ThroughputEstimates) {
    struct Case {
        Bytes ies;
        int level;
        int capa;
        unsigned int expect;
    } cases[] = {
        // Legacy rates up to 54 Mbit/s at SNR 10: capped to 24 Mbit/s... as 48 half-units.
        {rates_ie({0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6c}), -85, 0, 24000},
        {rates_ie({0x82, 0x6c}), -50, 0, 54000},
        // VHT with an 80-MHz operation element at SNR 25.
        {cat({rates_ie({0x6c}), ie(45, Bytes(26)), ie(61, {36, 0x01, 0, 0, 0, 0}), ie(191, Bytes(12)),
              ie(192, {1, 42, 0, 0, 0})}),
         -70, 3, 390001},
        // HT20 only when the interface can do HT.
        {cat({rates_ie({0x6c}), ie(45, Bytes(26))}), -70, 1, 65000},
        {cat({rates_ie({0x6c}), ie(45, Bytes(26))}), -70, 0, 54000},
    };
    for (const Case &c : cases) {
        Ap ap = make_ap(1, "x", c.level);
        ap.ies = c.ies;
        // Noise is fixed for every case and the level is marked as dBm, so the SNR follows the
        // level alone.
        ap.noise = -95;
        ap.flags = WPA_SCAN_LEVEL_DBM;
        wpa_scan_res *r = scan_res(ap);
        // A zeroed interface record with only the channel-width capability set for the case.
        wpa_iface fake{};
        fake.max_chwidth_capa = c.capa;
        scan_est_throughput(&fake, r);
        EXPECT_EQ(r->est_throughput, c.expect) << "level " << c.level << " capa " << c.capa;
        // The test frees each result itself with free once the estimate has been checked.
        free(r);
    }
}

TEST(Ranking, ExamplesOfTheComparison) {
    wpa_iface fake{};
    // Builds one result per AP, estimates throughput, sorts with the supplicant's comparator and
    // returns the last BSSID byte of each result in ranked order.
    auto ranked = [&fake](std::vector<Ap> aps) {
        std::vector<wpa_scan_res *> rs;
        for (const Ap &ap : aps) {
            rs.push_back(scan_res(ap));
            scan_est_throughput(&fake, rs.back());
        }
        wpa_scan_sort(rs.data(), rs.size(), wpa_scan_result_compar);
        std::vector<int> order;
        for (wpa_scan_res *r : rs) {
            order.push_back(r->bssid[5]);
            free(r);
        }
        return order;
    };
    // The two rate elements differ only in which rate byte they carry, so they give different
    // throughput estimates.
    Bytes fast = rates_ie({0x6c}), slow = rates_ie({0x16});
    // Close signals: throughput, then 5 GHz, then the stronger.
    EXPECT_EQ(ranked({make_ap(1, "a", -50, 2412, slow), make_ap(2, "b", -52, 2412, fast)}),
              (std::vector<int>{2, 1}));
    EXPECT_EQ(ranked({make_ap(1, "a", -50, 2412, fast), make_ap(2, "b", -52, 5180, fast)}),
              (std::vector<int>{2, 1}));
    EXPECT_EQ(ranked({make_ap(1, "a", -52, 2412, fast), make_ap(2, "b", -50, 2412, fast)}),
              (std::vector<int>{2, 1}));
    // Security before signal; privacy before none.
    EXPECT_EQ(ranked({make_ap(1, "open", -40), make_ap(2, "wpa2", -80, 2412, rsn_ie())}),
              (std::vector<int>{2, 1}));
    Ap wep = make_ap(2, "wep", -80);
    // This capability bit marks the AP as using privacy, so it ranks above the open AP despite -80
    // against -40.
    wep.caps |= 0x0010;
    EXPECT_EQ(ranked({make_ap(1, "open", -40), wep}), (std::vector<int>{2, 1}));
    // Far apart: the stronger signal wins over throughput (SNR 20 against 35, capped 30).
    EXPECT_EQ(ranked({make_ap(1, "a", -75, 2412, fast), make_ap(2, "b", -60, 2412, slow)}),
              (std::vector<int>{2, 1}));
    // Both SNRs above the cap count as close: throughput decides.
    EXPECT_EQ(ranked({make_ap(1, "a", -40, 2412, slow), make_ap(2, "b", -60, 2412, fast)}),
              (std::vector<int>{2, 1}));
}

TEST(Ranking, IntransitiveSetsGiveEachResultOnceDeterministically) {
    // Levels 4 dB apart chain: a~b and b~c compare by throughput, a and c by signal.
    Bytes fast = rates_ie({0x6c}), mid = rates_ie({0x30}), slow = rates_ie({0x16});
    // Levels 4 dB apart from -58 down to -74, mixing fast, mid and slow rates so that close pairs
    // compare by throughput while the ends compare by signal.
    std::vector<Ap> aps = {make_ap(1, "a", -62, 2412, slow), make_ap(2, "b", -66, 2412, mid),
                           make_ap(3, "c", -70, 2412, fast), make_ap(4, "d", -74, 2412, slow),
                           make_ap(5, "e", -58, 2412, fast)};
    for (Ap &ap : aps)
        ap.noise = -85; // SNRs below the cap
    std::vector<int> idx = {0, 1, 2, 3, 4};
    wpa_iface fake{};
    do {
        std::vector<wpa_scan_res *> rs;
        for (int i : idx) {
            rs.push_back(scan_res(aps[static_cast<size_t>(i)]));
            scan_est_throughput(&fake, rs.back());
        }
        // A copy of the pointers in the same starting order, so two sorts of identical input can
        // be compared.
        std::vector<wpa_scan_res *> again = rs;
        wpa_scan_sort(rs.data(), rs.size(), wpa_scan_result_compar);
        wpa_scan_sort(again.data(), again.size(), wpa_scan_result_compar);
        // Equal pointer vectors mean the sort gave the same order twice for this input order.
        EXPECT_EQ(rs, again);
        std::vector<int> ids;
        for (wpa_scan_res *r : rs)
            ids.push_back(r->bssid[5]);
        std::sort(ids.begin(), ids.end());
        // Sorting the ids shows each result came out exactly once, with none lost or repeated.
        EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4, 5}));
        for (wpa_scan_res *r : rs)
            free(r);
    } while (std::next_permutation(idx.begin(), idx.end()));
}

// ------------------------------------------------------------------ listings

// SCAN_RESULTS follows the table's update order; "BSS <address>" takes the entry with that
// BSSID that was added last.
TEST_F(Scan, ScanResultsInUpdateOrderAndBssByAddressTakesTheLatestEntry) {
    // Both APs enter the table, ...:01 first.
    radio.aps = {make_ap(1, "one", -40), make_ap(2, "two", -80)};
    ASSERT_EQ(supplicant_update_scan_results(iface), 0);
    // A second fetch updates only "one", which moves it behind "two" in update order, so
    // SCAN_RESULTS lists "two" first.
    radio.aps = {make_ap(1, "one", -40)};
    ASSERT_EQ(supplicant_update_scan_results(iface), 0);
    std::string list = cmd("SCAN_RESULTS");
    size_t one = list.find("\tone\n"), two = list.find("\ttwo\n");
    ASSERT_NE(one, std::string::npos);
    ASSERT_NE(two, std::string::npos);
    EXPECT_LT(two, one);

    // The same BSSID seen with two SSIDs gives two entries; "BSS <address>" is expected to return
    // the later one, "y".
    radio.aps = {make_ap(3, "x")};
    ASSERT_EQ(supplicant_update_scan_results(iface), 0);
    radio.aps = {make_ap(3, "y")};
    ASSERT_EQ(supplicant_update_scan_results(iface), 0);
    EXPECT_NE(cmd("BSS 02:00:00:00:00:03 MASK=0x1000").find("ssid=y\n"), std::string::npos);
}

TEST_F(Scan, ScanResultsAndBssListings) {
    Ap ibss = make_ap(5, "adhoc");
    // The capability word marks this AP as IBSS, which the listing shows as [IBSS] instead of
    // [ESS].
    ibss.caps = 0x0002;
    Ap wep = make_ap(2, "wep");
    wep.caps = 0x0011;
    // The vendor element and an RSN element with pairwise {2, 4} and caps 0x0001 together give
    // both WPA and WPA2 flags, with -preauth on the second.
    Ap mixed = make_ap(4, "mixed", -50, 2412, cat({wpa_ie(), rsn_ie({2, 4}, 0x0001)}));
    radio.aps = {make_ap(1, "open", -60, 2437),
                 wep,
                 make_ap(3, "wpa2", -50, 5180, rsn_ie()),
                 mixed,
                 ibss,
                 make_ap(6, "bad-rsn", -50, 2412, ie(48, {1, 0, 0x00})),
                 make_ap(7, "DIRECT-", -50, 2412, p2p_ie()),
                 make_ap(8, "DIRECT-xy", -50, 2412, p2p_ie()),
                 make_ap(9, std::string("\0\0\0", 3))};
    ASSERT_EQ(supplicant_update_scan_results(iface), 0);
    std::string list = cmd("SCAN_RESULTS");
    // The first 48 characters are exactly the header line, newline included.
    EXPECT_EQ(list.substr(0, 48), "bssid / frequency / signal level / flags / ssid\n");
    for (const char *line :
         {"02:00:00:00:00:01\t2437\t-60\t[ESS]\topen\n", "02:00:00:00:00:02\t2412\t-50\t[WEP][ESS]\twep\n",
          "02:00:00:00:00:03\t5180\t-50\t[WPA2-PSK-CCMP][ESS]\twpa2\n",
          "02:00:00:00:00:04\t2412\t-50\t[WPA-PSK-TKIP][WPA2-PSK-CCMP+TKIP-preauth][ESS]\tmixed\n",
          "02:00:00:00:00:05\t2412\t-50\t[IBSS]\tadhoc\n", "\t[WPA2-?][ESS]\tbad-rsn\n",
          "02:00:00:00:00:08\t2412\t-50\t[ESS][P2P]\tDIRECT-xy\n",
          "02:00:00:00:00:09\t2412\t-50\t[ESS]\t\\x00\\x00\\x00\n"})
        EXPECT_NE(list.find(line), std::string::npos) << line;
    // The bare "DIRECT-" P2P entry never entered the table, so no line ends with it.
    EXPECT_EQ(list.find("\tDIRECT-\n"), std::string::npos);
    // Lines follow the ids; the ids follow the ranking (security first).
    EXPECT_LT(list.find("\twpa2\n"), list.find("\topen\n"));

    uint8_t b3[6] = {2, 0, 0, 0, 0, 3};
    wpa_bss *wpa2 = wpa_bss_get_bssid(iface, b3);
    ASSERT_NE(wpa2, nullptr);
    std::string id = std::to_string(wpa2->id);
    std::string one = cmd("BSS 02:00:00:00:00:03");
    // Everything before tsf= is compared exactly; noise is -95 and level -50.
    EXPECT_EQ(one.substr(0, one.find("tsf=")), "id=" + id +
                                                   "\nbssid=02:00:00:00:00:03\nfreq=5180\nbeacon_int=0\n"
                                                   "capabilities=0x0001\nqual=0\nnoise=-95\nlevel=-50\n");
    // The SNR shown is level minus noise, -50 - (-95) = 45.
    EXPECT_NE(one.find("flags=[WPA2-PSK-CCMP][ESS]\nssid=wpa2\nsnr=45\n"), std::string::npos);
    // The raw elements start with the SSID element make_ap put first: id 0, length 4, then the
    // SSID bytes.
    EXPECT_NE(one.find("ie=0004777061"), std::string::npos);
    auto ssid_of = [](const wpa_bss *b) {
        return "ssid=" + std::string(wpa_ssid_txt(b->ssid, b->ssid_len)) + "\n";
    };
    // The id list's ends are read from the table so the FIRST and LAST replies can be checked
    // without knowing the ranking.
    const wpa_bss *first = iface->bss_id_first, *last = iface->bss_id_last;
    EXPECT_EQ(cmd("BSS ID-" + id + " MASK=0x1000"), "ssid=wpa2\n");
    EXPECT_EQ(cmd("BSS 02:00:00:00:00:03 MASK=0x1000"), "ssid=wpa2\n");
    EXPECT_EQ(cmd("BSS FIRST MASK=0x1000"), ssid_of(first));
    EXPECT_EQ(cmd("BSS LAST MASK=0x1000"), ssid_of(last));
    // NEXT-0 gives the entry after id 0, here id 1.
    EXPECT_EQ(cmd("BSS NEXT-0 MASK=0x1"), "id=1\n");
    EXPECT_EQ(cmd("BSS 2 MASK=0x1"), "id=2\n");
    EXPECT_EQ(cmd("BSS 2 02:00:00:00:00:05 MASK=0x1"), "id=2\n"); // the form of a BSS-ADDED event
    // Unknown ids, including one too large for any integer type, give an empty reply, not FAIL.
    EXPECT_EQ(cmd("BSS ID-999"), "");
    EXPECT_EQ(cmd("BSS ID-99999999999999999999"), "");
    // Eight entries are kept, ids 0 to 7, so RANGE=6- covers the last two.
    EXPECT_EQ(cmd("BSS RANGE=6- MASK=0x21000"), ssid_of(last->id_prev) + "====\n" + ssid_of(last) + "####\n");
    // RANGE=-1 runs from the first id to 1.
    EXPECT_EQ(cmd("BSS RANGE=-1 MASK=0x20001"), "id=0\n====\nid=1\n====\n");
    EXPECT_EQ(cmd("BSS RANGE=3 MASK=0x1"), "");
    std::string all = cmd("BSS RANGE=ALL MASK=0x21000");
    // RANGE=ALL puts one "####" mark, at the end of the reply.
    EXPECT_EQ(std::count(all.begin(), all.end(), '#'), 4);
    EXPECT_EQ(all.substr(all.size() - 5), "####\n");
}

TEST_F(Scan, BssReplyPrintsTheP2pAttributesOfAnEntry) {
    // Capability, then Device Info: address, methods 0x0188, type 1-0050F204-1, no
    // secondary types, the name "dev" with a tab in it.
    const Bytes info{0x0d, 0x19, 0x00, 2, 0, 0, 0,    0,    7, 0x01, 0x88, 0,    1,   0x00,
                     0x50, 0xf2, 0x04, 0, 1, 0, 0x10, 0x11, 0, 4,    'd',  '\t', 'e', 'v'};
    // The P2P body as in p2p_ie but with the group capability 0x08, followed by the Device Info
    // attribute above.
    Bytes body{0x50, 0x6f, 0x9a, 0x09, 0x02, 0x02, 0x00, 0x25, 0x08};
    body.insert(body.end(), info.begin(), info.end());
    radio.aps = {make_ap(7, "DIRECT-ab", -50, 2412, ie(221, body)), make_ap(1, "open")};
    ASSERT_EQ(supplicant_update_scan_results(iface), 0);
    // The tab in the device name is printed as an underscore, and the device address comes from
    // Device Info.
    EXPECT_EQ(cmd("BSS 02:00:00:00:00:07 MASK=0x4000"), "p2p_dev_capab=0x25\np2p_group_capab=0x8\n"
                                                        "p2p_primary_device_type=1-0050F204-1\n"
                                                        "p2p_device_name=d_ev\n"
                                                        "p2p_device_addr=02:00:00:00:00:07\n"
                                                        "p2p_config_methods=0x188\n");
    // An entry without P2P elements gives nothing for this mask.
    EXPECT_EQ(cmd("BSS 02:00:00:00:00:01 MASK=0x4000"), "");
    std::string all = cmd("BSS 02:00:00:00:00:07");
    EXPECT_NE(all.find("ssid=DIRECT-ab\np2p_dev_capab=0x25\n"), std::string::npos) << all;
}

TEST_F(Scan, BssByP2pDeviceAddressFindsTheLatestEntryNamingIt) {
    // A group owner's probe response names its device in Device Info; a beacon only
    // carries Device ID. Both name 02:00:00:00:00:aa here.
    const Bytes info{0x0d, 0x15, 0x00, 2,    0,    0, 0, 0, 0xaa, 0x01, 0x88, 0,
                     1,    0x00, 0x50, 0xf2, 0x04, 0, 1, 0, 0x10, 0x11, 0,    0};
    Bytes by_info{0x50, 0x6f, 0x9a, 0x09, 0x02, 0x02, 0x00, 0x25, 0x08};
    by_info.insert(by_info.end(), info.begin(), info.end());
    const Bytes by_id{0x50, 0x6f, 0x9a, 0x09, 0x02, 0x02, 0x00, 0x25, 0x08,
                      0x03, 0x06, 0x00, 2,    0,    0,    0,    0,    0xaa};
    Ap go = make_ap(7, "DIRECT-ab", -50, 2412, ie(221, by_info));
    Ap beacon_only = make_ap(8, "DIRECT-cd");
    // The beacon elements carry Device ID while the probe response elements carry only the SSID.
    beacon_only.beacon_ies = cat({ssid_ie("DIRECT-cd"), ie(221, by_id)});
    radio.aps = {go, make_ap(1, "open")};
    ASSERT_EQ(supplicant_update_scan_results(iface), 0);
    EXPECT_EQ(cmd("BSS p2p_dev_addr=02:00:00:00:00:aa MASK=0x1000"), "ssid=DIRECT-ab\n");
    // The BSSID ...:07 is the group's own address, not the device it names, so that lookup finds
    // nothing.
    EXPECT_EQ(cmd("BSS p2p_dev_addr=02:00:00:00:00:07 MASK=0x1000"), "");
    EXPECT_EQ(cmd("BSS p2p_dev_addr=02:00:00:00:00:01 MASK=0x1000"), "");
    // An address that does not parse gives an empty reply.
    EXPECT_EQ(cmd("BSS p2p_dev_addr=garbage MASK=0x1000"), "");

    // A later batch refreshes the other group only: it is now the latest naming the device.
    radio.aps = {beacon_only};
    ASSERT_EQ(supplicant_update_scan_results(iface), 0);
    EXPECT_EQ(cmd("BSS p2p_dev_addr=02:00:00:00:00:aa MASK=0x1000"), "ssid=DIRECT-cd\n");
    // Refreshing the first group again makes it the latest once more.
    radio.aps = {go};
    ASSERT_EQ(supplicant_update_scan_results(iface), 0);
    EXPECT_EQ(cmd("BSS p2p_dev_addr=02:00:00:00:00:aa MASK=0x1000"), "ssid=DIRECT-ab\n");
}

TEST_F(Scan, AnEntryThatDoesNotFitIsLeftOutWhole) {
    Ap huge = make_ap(1, "huge");
    // Nine 252-byte vendor elements plus the SSID element make 2274 bytes, twice that as hex in an
    // ie= line.
    for (int i = 0; i < 9; i++)
        huge.ies = cat({huge.ies, ie(221, Bytes(250, 0x42))});
    radio.aps = {huge};
    ASSERT_EQ(supplicant_update_scan_results(iface), 0);
    // The full reply is expected to be empty, not cut short, while the SSID-only reply still fits.
    EXPECT_EQ(cmd("BSS 02:00:00:00:00:01"), "");
    EXPECT_EQ(cmd("BSS 02:00:00:00:00:01 MASK=0x1000"), "ssid=huge\n");
}

// ------------------------------------------------------------------ commands

TEST_F(Scan, SettingsAndDriverReplies) {
    struct Case {
        const char *cmd;
        const char *reply;
    } cases[] = {
        {"SET uapsd 1,0,1,0", "OK\n"},
        {"SET uapsd 1,0,1", "FAIL\n"},
        {"SET uapsd disable", "OK\n"},
        {"SET setband 5G", "OK\n"},
        {"SET setband 6G", "FAIL\n"},
        {"SET EAPOL::heldPeriod 5", "OK\n"},
        {"SET dot11RSNAConfigPMKLifetime 5", "OK\n"},
        {"SET dot11RSNAConfigPMKLifetime 0", "FAIL\n"},
        {"SET dot11RSNAConfigPMKReauthThreshold 101", "FAIL\n"},
        {"SET dot11RSNAConfigPMKReauthThreshold 0", "FAIL\n"},
        {"SET dot11RSNAConfigPMKReauthThreshold 50", "OK\n"},
        {"SET dot11RSNAConfigSATimeout 0", "FAIL\n"},
        {"SET dot11RSNAConfigSATimeout x", "FAIL\n"},
        {"SET dot11RSNAConfigSATimeout 30", "OK\n"},
        {"SET disallow_aps bssid 02:00:00:00:00:01 ssid 6162", "OK\n"},
        {"SET disallow_aps ssid 616", "FAIL\n"},
        {"SET lci 0102", "OK\n"},
        {"SET lci 010", "FAIL\n"},
        {"SET blob b 00ff", "OK\n"},
        {"SET no_such_key 1", "FAIL\n"},
        {"SET sched_scan_plans 10:3 60", "OK\n"},
        {"SET sched_scan_plans 10:0 60", "FAIL\n"},
        {"SET bss_max_count 7", "OK\n"},
        {"SET nokey", "FAIL\n"},
        {"VENDOR_ELEM_ADD 15 dd00", "FAIL\n"},
        {"VENDOR_ELEM_ADD 14 dd0", "FAIL\n"},
        {"VENDOR_ELEM_ADD 14 dd050011223344", "OK\n"},
        {"VENDOR_ELEM_ADD 14 dd05", "FAIL\n"},
        {"VENDOR_ELEM_GET 14", "dd050011223344"},
        {"VENDOR_ELEM_REMOVE 14 dd0500112233ff", "FAIL\n"},
        {"SIGNAL_POLL", "RSSI=-70\nLINKSPEED=0\nNOISE=0\nFREQUENCY=0\nWIDTH=20 MHz (no HT)\n"},
        {"PKTCNT_POLL", "FAIL\n"},
        {"NEIGHBOR_REP_REQUEST", "FAIL\n"},
        {"GET_CAPABILITY eap", "MD5 TLS MSCHAPV2 PEAP TTLS GTC OTP LEAP FAST WSC"},
        {"GET_CAPABILITY pairwise strict", ""},
        {"GET_CAPABILITY pairwise junk", "FAIL\n"},
        {"GET_CAPABILITY channels", "Mode[G] Channels: 1 6 11\nMode[A] Channels: 36 40\n"},
        {"GET_CAPABILITY nonsense", "FAIL\n"},
        {"MAC_RAND_SCAN scan enable=1", "FAIL\n"}, // the driver cannot randomise
        {"DRIVER_FLAGS", "0000000000000000:\n"},
        {"INTERFACES", "wlan0\n"},
        {"INTERFACES ctrl", "wlan0 ctrl_iface=N/A\n"},
        {"ABORT_SCAN", "OK\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(cmd(c.cmd), c.reply) << c.cmd;
    // Refused settings left the last accepted RSN values in place: 5, 50 and 30.
    EXPECT_EQ(iface->wpa->dot11RSNAConfigPMKLifetime, 5u);
    EXPECT_EQ(iface->wpa->dot11RSNAConfigPMKReauthThreshold, 50u);
    EXPECT_EQ(iface->wpa->dot11RSNAConfigSATimeout, 30u);
    // The RSN parameters that were accepted show in the MIB.
    std::string mib = cmd("MIB");
    EXPECT_NE(mib.find("dot11RSNAConfigPMKLifetime=5\n"), std::string::npos) << mib;
    EXPECT_NE(mib.find("dot11RSNAConfigPMKReauthThreshold=50\n"), std::string::npos) << mib;
    EXPECT_NE(mib.find("dot11RSNAConfigSATimeout=30\n"), std::string::npos) << mib;
    EXPECT_EQ(iface->sta_uapsd, 0x5);
    EXPECT_EQ(iface->setband, 1);
    EXPECT_EQ(iface->conf->bss_max_count, 7);
    ASSERT_EQ(iface->sched_scan_plans_num, 2u);

    // The band and the probe-request elements reach the next scan.
    ASSERT_EQ(cmd("SCAN"), "OK\n");
    run(0);
    ASSERT_EQ(radio.scans.size(), 1u);
    // The 5G band limits the scan to the two enabled A-mode channels, and the vendor element added
    // for frame 14 goes out with the probe requests.
    EXPECT_EQ(radio.scans[0].freqs, (std::vector<int>{5180, 5200}));
    EXPECT_EQ(radio.scans[0].extra_ies, (Bytes{0xdd, 0x05, 0x00, 0x11, 0x22, 0x33, 0x44}));
}

TEST_F(Scan, SignalPollReportsTheDriversViewOfTheLink) {
    radio.signal = -61;
    // The link speed is reported in Mbit/s: 72200 divided by 1000 is 72.
    radio.poll.current_txrate = 72200;
    radio.poll.current_noise = -92;
    radio.poll.frequency = 5180;
    // Width 3 is reported as "80 MHz"; both center frequencies and the average signal are
    // non-zero, so their lines appear.
    radio.poll.chanwidth = 3;
    radio.poll.center_frq1 = 5210;
    radio.poll.center_frq2 = 5530;
    radio.poll.avg_signal = -63;
    EXPECT_EQ(cmd("SIGNAL_POLL"), "RSSI=-61\nLINKSPEED=72\nNOISE=-92\nFREQUENCY=5180\nWIDTH=80 MHz\n"
                                  "CENTER_FRQ1=5210\nCENTER_FRQ2=5530\nAVG_RSSI=-63\n");
    // An unknown width adds no line; zero center2 and average signal are left out, and the beacon
    // average appears instead.
    radio.poll.chanwidth = 6; // unknown: no width line
    radio.poll.center_frq2 = 0;
    radio.poll.avg_signal = 0;
    radio.poll.avg_beacon_signal = -66;
    EXPECT_EQ(cmd("SIGNAL_POLL"), "RSSI=-61\nLINKSPEED=72\nNOISE=-92\nFREQUENCY=5180\nAVG_BEACON_RSSI=-66\n");
    radio.poll_fails = true;
    EXPECT_EQ(cmd("SIGNAL_POLL"), "FAIL\n");
}

TEST_F(Scan, SuspendAndResumeReachEveryDriverAndADisconnectedInterfaceScans) {
    // A second interface on the same back end, so suspend and resume must reach two drivers.
    wpa_iface *second = add("wlan1");
    ASSERT_NE(second, nullptr);
    run(0);
    add_network("home");
    run(10);
    // The interface is disconnected, so it should scan after resume but not on suspend.
    supplicant_set_state(iface, WPA_DISCONNECTED);
    radio.scans.clear();
    EXPECT_EQ(cmd("SUSPEND"), "OK\n");
    EXPECT_EQ(radio.suspends, 2);
    EXPECT_TRUE(radio.scans.empty());
    EXPECT_EQ(cmd("RESUME"), "OK\n");
    EXPECT_EQ(radio.resumes, 2);
    // No scan in the first 0.05 s after RESUME; one by 0.06 s later.
    run(0.05);
    EXPECT_TRUE(radio.scans.empty());
    run(0.06);
    EXPECT_FALSE(radio.scans.empty());
}

TEST_F(Scan, ExtendedCapabilitiesElement) {
    uint8_t buf[32];
    // With no capability bits known, no element is written and the length is 0.
    EXPECT_EQ(wpa_build_ext_capab(iface, buf, sizeof(buf)), 0); // no bits
    static const uint8_t capa[] = {0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40};
    static const uint8_t mask[] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    iface->drv_capa.extended_capa = capa;
    iface->drv_capa.extended_capa_mask = mask;
    iface->drv_capa.extended_capa_len = sizeof(capa);
    // Eight capability bytes give element 127 with length 8, ten bytes in all.
    ASSERT_EQ(wpa_build_ext_capab(iface, buf, sizeof(buf)), 10);
    EXPECT_EQ(Bytes(buf, buf + 10), (Bytes{127, 8, 0x04, 0, 0, 0, 0, 0, 0, 0x40}));
    iface->conf->ftm_initiator = 1;
    // Enabling the FTM initiator adds a ninth byte holding 0x80, so the element grows to 11 bytes.
    ASSERT_EQ(wpa_build_ext_capab(iface, buf, sizeof(buf)), 11);
    EXPECT_EQ(buf[10], 0x80);
    // Ten bytes can no longer hold the 11-byte element, so the build fails with -1.
    EXPECT_EQ(wpa_build_ext_capab(iface, buf, 10), -1);
    // The element leads the probe-request elements.
    ASSERT_EQ(cmd("SCAN"), "OK\n");
    run(0);
    ASSERT_EQ(radio.scans.size(), 1u);
    // The probe-request elements start with this element, length 9 after the FTM bit.
    EXPECT_EQ(Bytes(radio.scans[0].extra_ies.begin(), radio.scans[0].extra_ies.begin() + 2), (Bytes{127, 9}));
    // The capability pointers are cleared again so the interface no longer uses the test's arrays.
    iface->drv_capa.extended_capa = nullptr;
    iface->drv_capa.extended_capa_mask = nullptr;
    iface->drv_capa.extended_capa_len = 0;
}

// With ap_scan 0 the driver selects and nothing is scanned: a SCAN is served at once and
// leaves no manual kind behind, so a later plain request on an interface without enabled
// networks still makes it INACTIVE.
TEST_F(Scan, AScanServedWithoutScanningLeavesTheNextRequestPlain) {
    // With ap_scan 0 the driver selects the network, so nothing is scanned.
    ASSERT_EQ(cmd("AP_SCAN 0"), "OK\n");
    supplicant_set_state(iface, WPA_DISCONNECTED);
    ASSERT_EQ(cmd("SCAN"), "OK\n");
    run(0);
    EXPECT_TRUE(radio.scans.empty());
    EXPECT_EQ(iface->wpa_state, WPA_DISCONNECTED);
    // The next plain request still sets INACTIVE because there are no enabled networks.
    supplicant_req_scan(iface, 0, 0);
    run(0);
    EXPECT_EQ(iface->wpa_state, WPA_INACTIVE);
}

// An access point or group owner that ran on the interface read its own capabilities into
// the interface's record; the probe requests that follow describe the station, or the P2P
// client on a client group interface, not the owner.
TEST_F(Scan, ProbeRequestsAfterAGroupOwnerCarryTheScannersExtendedCapabilities) {
    // Each interface type gets its own capability bytes, so the element in the probe request shows
    // which type's bytes were used.
    radio.type_capa = {{WPA_IF_STATION, {0x04}},
                       {WPA_IF_P2P_CLIENT, {0x00, 0x00, 0x08}},
                       {WPA_IF_AP_BSS, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10}},
                       {WPA_IF_P2P_GO, {0x01, 0x00, 0x00, 0x80}}};
    struct Case {
        int owner_type;
        int group_role;
        Bytes want;
    } cases[] = {
        {WPA_IF_P2P_GO, SUPP_P2P_NOT_GROUP_IFACE, {127, 1, 0x04}},
        {WPA_IF_AP_BSS, SUPP_P2P_NOT_GROUP_IFACE, {127, 1, 0x04}},
        {WPA_IF_P2P_GO, SUPP_P2P_GROUP_IFACE_CLIENT, {127, 3, 0x00, 0x00, 0x08}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.owner_type) + " then role " + std::to_string(c.group_role));
        // The owner's capabilities are read into the interface's record first, before each scan.
        supp_ap_get_ext_capa(iface, c.owner_type);
        iface->p2p_group_interface = c.group_role;
        radio.scans.clear();
        ASSERT_EQ(cmd("SCAN"), "OK\n");
        run(0);
        ASSERT_EQ(radio.scans.size(), 1u);
        const Bytes &got = radio.scans[0].extra_ies;
        ASSERT_GE(got.size(), 2u);
        // The element's own length byte says how much to compare: two header bytes plus got[1].
        ASSERT_LE(2u + got[1], got.size());
        EXPECT_EQ(Bytes(got.begin(), got.begin() + 2 + got[1]), c.want);
        finish_scan();
    }
    // The interface goes back to its ordinary, non-group role.
    iface->p2p_group_interface = SUPP_P2P_NOT_GROUP_IFACE;
}

TEST_F(Scan, ExternalRadioWorksQueueAndTimeOut) {
    // Each add replies with the new work's id with no newline; the first work starts at once.
    EXPECT_EQ(cmd("RADIO_WORK add first"), "1");
    EXPECT_EQ(cmd("RADIO_WORK add second freq=2412 timeout=30"), "2");
    run(0);
    EXPECT_EQ(matching("<3>EXT-RADIO-WORK-START"), (std::vector<std::string>{"<3>EXT-RADIO-WORK-START 1"}));
    std::string show = cmd("RADIO_WORK show");
    // The show line begins with the type, the interface, frequency 0 and the start flag of the
    // running work.
    EXPECT_EQ(show.compare(0, 21, "ext:first@wlan0:0:1:0"), 0) << show;
    EXPECT_NE(show.find("ext:second@wlan0:2412:0:"), std::string::npos);
    ASSERT_EQ(cmd("SCAN"), "OK\n");
    run(0);
    // Our scan waits behind both external works.
    EXPECT_TRUE(radio.scans.empty()); // waits behind the external works
    // Within 10 s the first work, which set no timeout, times out and the second one starts.
    run(10);
    EXPECT_EQ(matching("<3>EXT-RADIO-WORK-TIMEOUT"),
              (std::vector<std::string>{"<3>EXT-RADIO-WORK-TIMEOUT 1"}));
    EXPECT_EQ(matching("<3>EXT-RADIO-WORK-START").back(), "<3>EXT-RADIO-WORK-START 2");
    EXPECT_EQ(cmd("RADIO_WORK done 2"), "OK\n");
    // A work that is already done cannot be ended a second time.
    EXPECT_EQ(cmd("RADIO_WORK done 2"), "FAIL\n");
    run(0);
    EXPECT_EQ(radio.scans.size(), 1u);
    // A name of 100 characters is refused.
    EXPECT_EQ(cmd("RADIO_WORK add " + std::string(100, 'n')), "FAIL\n");
}

TEST_F(Scan, ScheduledScanAndPnoRules) {
    radio.capa.sched_scan_supported = 1;
    radio.capa.max_sched_scan_ssids = 16;
    radio.capa.max_match_sets = 16;
    // The driver can probe only one SSID per scan, fewer than the two networks need.
    radio.capa.max_scan_ssids = 1;
    iface->drv_capa = radio.capa;
    add_network("a", true);
    add_network("b", true);
    // The driver cannot probe both SSIDs per scan: scheduled scanning is fine at once.
    EXPECT_EQ(supplicant_req_sched_scan(iface), 0);
    // Both SSIDs go into the scheduled scan's list.
    EXPECT_EQ(radio.sched_ssids, (std::vector<std::string>{"a", "b"}));
    supplicant_cancel_sched_scan(iface);
    // Cancelling only asks the driver to stop; sched_scanning drops to 0 once the stopped event is
    // delivered.
    supplicant_event(iface, EVENT_SCHED_SCAN_STOPPED, nullptr);
    EXPECT_EQ(iface->sched_scanning, 0);

    // A usable WPS network forbids scheduled scanning.
    int wps = std::stoi(cmd("ADD_NETWORK"));
    cmd("SET_NETWORK " + std::to_string(wps) + " key_mgmt WPS");
    cmd("SET_NETWORK " + std::to_string(wps) + " disabled 0");
    // With the WPS network enabled the request is refused with -1.
    EXPECT_EQ(supplicant_req_sched_scan(iface), -1);
    cmd("REMOVE_NETWORK " + std::to_string(wps));

    // PNO: refused while connected, started on request otherwise, with its frequencies.
    iface->wpa_state = WPA_COMPLETED;
    // While connected, PNO is refused with -11 and the SET command fails.
    EXPECT_EQ(supp_start_pno(iface), -11);
    EXPECT_EQ(cmd("SET pno 1"), "FAIL\n");
    iface->wpa_state = WPA_DISCONNECTED;
    // Disconnected, PNO starts with a frequency range given.
    EXPECT_EQ(cmd("SET pno 1 freq=2400-2500"), "OK\n");
    EXPECT_EQ(iface->pno, 1);
    EXPECT_EQ(cmd("SET pno 0"), "OK\n");
    EXPECT_EQ(iface->pno, 0);
    // A non-numeric value is refused.
    EXPECT_EQ(cmd("SET pno x"), "FAIL\n");
}

TEST_F(Scan, RandomAddressSettingsReachTheScan) {
    // Random scan addresses are supported for scans only, so the sched variant is refused.
    iface->drv_capa.mac_addr_rand_scan_supported = 1;
    struct Case {
        const char *cmd;
        const char *reply;
    } cases[] = {
        {"MAC_RAND_SCAN scan enable=1 addr=02:00:00:00:00:00 mask=ff:00:00:00:00:00", "OK\n"},
        {"MAC_RAND_SCAN sched enable=1", "FAIL\n"}, // not supported
        {"MAC_RAND_SCAN scan enable=2", "FAIL\n"},
        {"MAC_RAND_SCAN scan", "FAIL\n"},                                 // enable missing
        {"MAC_RAND_SCAN scan enable=1 addr=02:00:00:00:00:00", "FAIL\n"}, // no mask
        {"MAC_RAND_SCAN scan enable=1 addr=03:00:00:00:00:00 mask=ff:00:00:00:00:00", "FAIL\n"}, // multicast
        {"MAC_RAND_SCAN scan enable=1 bogus=1", "FAIL\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(cmd(c.cmd), c.reply) << c.cmd;
    ASSERT_EQ(cmd("SCAN"), "OK\n");
    run(0);
    ASSERT_EQ(radio.scans.size(), 1u);
    // The accepted setting reaches the scan: the random flag is set and an address was passed.
    EXPECT_TRUE(radio.scans[0].flags & RANDOM_ADDR);
    EXPECT_TRUE(radio.scans[0].has_mac);
    finish_scan();
    // "all" turns the setting off for every kind, and the next scan carries no random flag.
    EXPECT_EQ(cmd("MAC_RAND_SCAN all enable=0"), "OK\n");
    ASSERT_EQ(cmd("SCAN"), "OK\n");
    run(0);
    ASSERT_EQ(radio.scans.size(), 2u);
    EXPECT_FALSE(radio.scans[1].flags & RANDOM_ADDR);
}

TEST(SchedScanPlans, ParserTable) {
    struct Case {
        const char *text;
        unsigned int max_plans;
        int ret;
        std::vector<std::pair<unsigned int, unsigned int>> plans;
    } cases[] = {
        {"10:3 60", 0, 0, {{10, 3}, {60, 0}}},
        {"10:0 60", 0, -1, {}},
        {"10:3", 0, -1, {}},
        {"60 10:3", 0, -1, {}},
        {"0", 0, -1, {}},
        {"5:2 10:2 60", 2, 0, {{5, 2}, {60, 0}}},
        {"", 0, 0, {}},
        {"  30  ", 0, 0, {{30, 0}}},
        {"10:x 60", 0, -1, {}},
        {"99999999999 60", 0, -1, {}},
        {"7200", 0, 0, {{3600, 0}}},
    };
    for (const Case &c : cases) {
        sched_scan_plan *plans = nullptr;
        size_t num = 0;
        // Arguments after the text: the plan count limit (0 in most cases), 3600 as the cap on a
        // plan's interval, and 100, which the cases never reach.
        EXPECT_EQ(sched_scan_plans_parse(c.text, c.max_plans, 3600, 100, &plans, &num), c.ret) << c.text;
        std::vector<std::pair<unsigned int, unsigned int>> got;
        for (size_t i = 0; i < num; i++)
            got.emplace_back(plans[i].interval, plans[i].iterations);
        EXPECT_EQ(got, c.plans) << c.text;
        // The parser's array is freed with free, including when it is null.
        free(plans);
    }
}

TEST(Bgscan, ParameterTable) {
    struct Case {
        const char *text;
        int ret;
        bgscan_simple_params p;
    } cases[] = {
        {"30:-65:300", 0, {30, -65, 300}}, {"30:-65", -1, {}},     {"", 0, {30, 0, 30}},
        {"0:-70:0", 0, {30, -70, 30}},     {"15", 0, {15, 0, 30}}, {"x", -1, {}},
        {"30:-65:300:9", -1, {}},
    };
    for (const Case &c : cases) {
        bgscan_simple_params p{};
        EXPECT_EQ(bgscan_simple_parse(c.text, &p), c.ret) << c.text;
        if (c.ret == 0) {
            EXPECT_EQ(p.short_interval, c.p.short_interval) << c.text;
            EXPECT_EQ(p.signal_threshold, c.p.signal_threshold) << c.text;
            EXPECT_EQ(p.long_interval, c.p.long_interval) << c.text;
        }
    }
}

TEST_F(Scan, BackgroundScanFollowsTheSignal) {
    int id = add_network("home");
    // The network is enabled without a connection attempt, so the test sets the current network
    // and state itself.
    cmd("ENABLE_NETWORK " + std::to_string(id) + " no-connect");
    wpa_network *ssid = wpa_config_get_network(iface->conf, id);
    // The short interval is 30 s, the threshold -65 and the long interval 300 s.
    ASSERT_EQ(wpa_config_set_network_field(ssid, "bgscan", "\"simple:30:-65:300\"", 0), 0);
    iface->current_ssid = ssid;
    radio.signal = -70;
    // Reaching COMPLETED starts the background scan, which sets the driver's signal monitor to
    // -65.
    supplicant_set_state(iface, WPA_COMPLETED);
    ASSERT_NE(iface->bgscan, nullptr);
    EXPECT_EQ(radio.monitor_threshold, -65);
    // The SIGNAL_MONITOR command is expected to fail while the background scan is active.
    EXPECT_EQ(cmd("SIGNAL_MONITOR THRESHOLD=-60"), "FAIL\n");
    radio.scans.clear();
    // The signal of -70 is below the threshold, so the short interval applies: one scan by 30 s,
    // for the network's SSID.
    run(30);
    ASSERT_EQ(radio.scans.size(), 1u);
    EXPECT_EQ(radio.scans[0].ssids, (std::vector<std::string>{"home"}));

    // Leaving COMPLETED ends the background scan and resets the monitor threshold to 0.
    supplicant_set_state(iface, WPA_DISCONNECTED);
    EXPECT_EQ(iface->bgscan, nullptr);
    EXPECT_EQ(radio.monitor_threshold, 0);

    // A strong signal starts with the long interval.
    radio.signal = -60;
    // The scan work left from the first part is removed before connecting again.
    radio_remove_works(iface, "scan", 0);
    supplicant_set_state(iface, WPA_COMPLETED);
    radio.scans.clear();
    // At -60 the signal is above the threshold, so the 300 s interval applies and no scan falls
    // within 31 s.
    run(31);
    EXPECT_TRUE(radio.scans.empty());
    // The interface is put back to disconnected with no current network.
    iface->current_ssid = nullptr;
    supplicant_set_state(iface, WPA_DISCONNECTED);
}

// Disallowing the AP in use ends the connection as our own decision: the line says so and
// the AP is not blacklisted as a failed one.
TEST_F(Scan, DisallowingTheCurrentApDisconnectsLocallyWithoutBlacklistingIt) {
    const int id = add_network("home");
    radio.aps = {make_ap(1, "home"), make_ap(2, "other")};
    ASSERT_EQ(supplicant_update_scan_results(iface), 0);
    const uint8_t ap[6] = {2, 0, 0, 0, 0, 1};
    iface->current_ssid = wpa_config_get_network(iface->conf, id);
    memcpy(iface->bssid, ap, 6);
    iface->current_bss = wpa_bss_get_bssid(iface, ap);
    supplicant_set_state(iface, WPA_COMPLETED);
    events.clear();

    // Disallowing the associated BSSID ends the link at once, with reason 3 and marked as locally
    // generated.
    EXPECT_EQ(cmd("SET disallow_aps bssid 02:00:00:00:00:01"), "OK\n");
    EXPECT_EQ(matching("<3>CTRL-EVENT-DISCONNECTED"),
              (std::vector<std::string>{
                  "<3>CTRL-EVENT-DISCONNECTED bssid=02:00:00:00:00:01 reason=3 locally_generated=1"}));
    EXPECT_EQ(iface->wpa_state, WPA_DISCONNECTED);
    EXPECT_EQ(iface->current_ssid, nullptr);
    // The AP is not blacklisted and the disconnect is not recorded as one the user asked for.
    EXPECT_EQ(wpa_blacklist_get(iface, ap), nullptr);
    EXPECT_EQ(iface->own_disconnect_req, 0);
}

int stale_handler_calls = 0;
// A one-shot results handler that only counts its calls.
void stale_handler(wpa_iface *, wpa_scan_results *) {
    stale_handler_calls++;
}

// Results that arrive while the interface is down end what waited for them: a one-shot
// handler does not take a later scan's results, and the radio is free for new works.
TEST_F(Scan, ResultsOnADisabledInterfaceEndWhatWaitedForThem) {
    stale_handler_calls = 0;
    // State as if our own manual scan and an external scan were both running when the interface
    // goes down.
    iface->scan_res_handler = stale_handler;
    iface->own_scan_running = 1;
    iface->scan_req_running = MANUAL_SCAN_REQ;
    iface->radio->flags |= RADIO_EXTERNAL_SCAN_RUNNING;
    supplicant_event(iface, EVENT_INTERFACE_DISABLED, nullptr);
    ASSERT_EQ(iface->wpa_state, WPA_INTERFACE_DISABLED);
    // Results arriving while the interface is disabled, with no event data.
    supplicant_event(iface, EVENT_SCAN_RESULTS, nullptr);
    EXPECT_EQ(iface->scan_res_handler, nullptr);
    EXPECT_EQ(iface->own_scan_running, 0);
    // The request kind returns to normal and the external scan flag is cleared, so the radio can
    // take new works.
    EXPECT_EQ(iface->scan_req_running, NORMAL_SCAN_REQ);
    EXPECT_EQ(iface->radio->flags & RADIO_EXTERNAL_SCAN_RUNNING, 0u);
    supplicant_event(iface, EVENT_INTERFACE_ENABLED, nullptr);
    // After re-enabling, results for a scan of our own must not reach the cleared handler.
    iface->own_scan_requested = 1;
    supplicant_event(iface, EVENT_SCAN_RESULTS, nullptr);
    EXPECT_EQ(stale_handler_calls, 0);
}

TEST_F(Scan, NeighborReportWalkStopsAtTruncatedElements) {
    // Element 52 of 19 bytes: the BSSID 02:00:00:00:00:09, four info bytes read little-endian as
    // 0x44332211, then op class, channel, PHY type and one 4-byte subelement.
    Bytes nr = {52, 19, 2, 0, 0, 0, 0, 9, 0x11, 0x22, 0x33, 0x44, 81, 6, 7, 39, 4, 1, 0, 8, 0xab};
    // This element claims 40 bytes but only 16 follow, so the walk stops before it.
    Bytes truncated = {52, 40, 2, 0, 0, 0, 0, 8, 0, 0, 0, 0, 81, 6, 7, 0, 0, 0};
    wpa_buf *buf = wpa_buf_alloc_copy(cat({nr, truncated}).data(), nr.size() + truncated.size());
    wpa_ctrl_iface_neighbor_rep_cb(iface, buf);
    wpa_buf_free(buf);
    // Only the complete first element yields an event line.
    EXPECT_EQ(
        matching("<3>RRM-NEIGHBOR-REP-RECEIVED"),
        (std::vector<std::string>{"<3>RRM-NEIGHBOR-REP-RECEIVED bssid=02:00:00:00:00:09 info=0x44332211 "
                                  "op_class=81 chan=6 phy_type=7 lci=ab"}));
    // A null report is taken as a failed request.
    wpa_ctrl_iface_neighbor_rep_cb(iface, nullptr);
    EXPECT_EQ(matching("<3>RRM-NEIGHBOR-REP-REQUEST-FAILED").size(), 1u);
}

TEST_F(Scan, StatusLines) {
    // The WPS UUID, which the Wi-Fi manager shows, is made from the own address.
    EXPECT_EQ(
        cmd("STATUS"),
        "wpa_state=DISCONNECTED\naddress=00:00:00:00:00:00\nuuid=427974ee-cf6c-5278-8c94-995e2261d1dc\n");
    int id = add_network("home");
    iface->current_ssid = wpa_config_get_network(iface->conf, id);
    iface->assoc_freq = 2437;
    uint8_t b[6] = {2, 0, 0, 0, 0, 1};
    memcpy(iface->bssid, b, 6);
    iface->wpa_state = WPA_COMPLETED;
    // The suites the RSN supplicant negotiated follow the network lines.
    ASSERT_NE(iface->wpa, nullptr);
    // The negotiated suites are set directly in the RSN state machine; STATUS-VERBOSE names them
    // after the network lines.
    wpa_sm_configure_param(iface->wpa, WPA_PARAM_PROTO, WPA_PROTO_RSN);
    wpa_sm_configure_param(iface->wpa, WPA_PARAM_PAIRWISE, WPA_CIPHER_CCMP);
    wpa_sm_configure_param(iface->wpa, WPA_PARAM_GROUP, WPA_CIPHER_TKIP);
    wpa_sm_configure_param(iface->wpa, WPA_PARAM_KEY_MGMT, WPA_KEY_MGMT_IEEE8021X);
    EXPECT_EQ(cmd("STATUS-VERBOSE"),
              "bssid=02:00:00:00:00:01\nfreq=2437\nssid=home\nid=0\nmode=station\n"
              "pairwise_cipher=CCMP\ngroup_cipher=TKIP\nkey_mgmt=WPA2/IEEE 802.1X/EAP\n"
              "wpa_state=COMPLETED\naddress=00:00:00:00:00:00\nuuid=427974ee-cf6c-5278-8c94-995e2261d1dc\n");
    // The back end has no driver status, so this fails.
    EXPECT_EQ(cmd("STATUS-DRIVER"), "FAIL\n");
    // The EAPOL supplicant's lines follow for every 802.1X key management in use.
    for (int km : {WPA_KEY_MGMT_IEEE8021X, WPA_KEY_MGMT_IEEE8021X_NO_WPA, WPA_KEY_MGMT_FT_IEEE8021X,
                   WPA_KEY_MGMT_IEEE8021X_SHA256, WPA_KEY_MGMT_IEEE8021X_SUITE_B,
                   WPA_KEY_MGMT_IEEE8021X_SUITE_B_192, WPA_KEY_MGMT_PSK}) {
        // The EAPOL state lines appear for each 802.1X key management and not for PSK.
        iface->key_mgmt = km;
        EXPECT_EQ(cmd("STATUS").find("Supplicant PAE state=") != std::string::npos, km != WPA_KEY_MGMT_PSK)
            << km;
    }
    // The interface goes back to no key management, no network and disconnected.
    iface->key_mgmt = 0;
    iface->current_ssid = nullptr;
    iface->wpa_state = WPA_DISCONNECTED;
}

// PKTCNT_POLL: the driver's counters of the link to the current BSSID; FAIL when the
// driver cannot tell (here: no link, a refusal) or has no such operation.
TEST_F(Scan, PacketCountersComeFromTheDriversStationData) {
    uint8_t b[6] = {2, 0, 0, 0, 0, 9};
    memcpy(iface->bssid, b, 6);
    // TXGOOD comes from tx_packets, TXBAD from tx_retry_failed and RXGOOD from rx_packets;
    // rx_bytes is set but not printed.
    radio.sta_data.tx_packets = 1234;
    radio.sta_data.tx_retry_failed = 5;
    radio.sta_data.rx_packets = 4321;
    radio.sta_data.rx_bytes = 99999;
    EXPECT_EQ(cmd("PKTCNT_POLL"), "TXGOOD=1234\nTXBAD=5\nRXGOOD=4321\n");
    // The driver was asked about the current BSSID.
    EXPECT_EQ(radio.sta_data_asked.back(), "02:00:00:00:00:09");
    radio.sta_data_fails = true;
    EXPECT_EQ(cmd("PKTCNT_POLL"), "FAIL\n");
    const wpa_driver_ops *drv = iface->driver;
    // A copy of the driver table without the station-data operation, used so the command has
    // nothing to call.
    wpa_driver_ops without = *drv;
    without.read_sta_data = nullptr;
    iface->driver = &without;
    radio.sta_data_fails = false;
    EXPECT_EQ(cmd("PKTCNT_POLL"), "FAIL\n");
    // The real table is restored, since the copy is a local that goes out of scope when the test
    // ends.
    iface->driver = drv;
    memset(iface->bssid, 0, 6);
}

// New regulatory rules: the line on the interface, the channels read again, and a running
// PNO scan or scheduled scan started over with them.
TEST_F(Scan, ChannelListChangeRereadsTheChannelsAndRestartsScheduledScans) {
    radio.capa.sched_scan_supported = 1;
    radio.capa.max_sched_scan_ssids = 16;
    radio.capa.max_match_sets = 16;
    radio.capa.max_scan_ssids = 1; // both SSIDs do not fit one scan: scheduled scans are used
    iface->drv_capa = radio.capa;
    add_network("a", true);
    add_network("b", true);
    // Delivers a channel-list change with initiator 1, type 1 and country "DE", then runs due
    // timeouts; the line reads "init=USER type=COUNTRY alpha2=DE".
    auto regdom = [&] {
        wpa_event_data ev{};
        ev.channel_list_changed.initiator = 1;
        ev.channel_list_changed.type = 1;
        // Three bytes copy the two letters and the terminating zero.
        memcpy(ev.channel_list_changed.alpha2, "DE", 3);
        supplicant_event(iface, EVENT_CHANNEL_LIST_CHANGED, &ev);
        run(0);
    };
    EXPECT_NE(cmd("GET_CAPABILITY freq").find(" 40 = 5200 MHz\n"), std::string::npos);
    const int reads = radio.hw_reads;
    // The next table read marks 5200 disabled, so it vanishes from the frequency list.
    radio.hw_disabled = {5200};
    regdom();
    EXPECT_EQ(matching("<3>CTRL-EVENT-REGDOM-CHANGE init=USER type=COUNTRY alpha2=DE").size(), 1u);
    // Each change reads the channel table once more.
    EXPECT_EQ(radio.hw_reads, reads + 1);
    EXPECT_EQ(cmd("GET_CAPABILITY freq").find(" 40 = 5200 MHz\n"), std::string::npos);
    EXPECT_NE(cmd("GET_CAPABILITY freq").find(" 36 = 5180 MHz\n"), std::string::npos);

    // PNO: stopped, and started again once the driver says it stopped.
    ASSERT_EQ(cmd("SET pno 1"), "OK\n");
    ASSERT_EQ(iface->pno, 1);
    int starts = radio.sched_starts, stops = radio.sched_stops;
    regdom();
    EXPECT_EQ(radio.sched_stops, stops + 1);
    // The restart waits for the driver's stopped event, which the back end does not send itself.
    supplicant_event(iface, EVENT_SCHED_SCAN_STOPPED, nullptr);
    run(0);
    EXPECT_EQ(radio.sched_starts, starts + 1);
    EXPECT_EQ(iface->pno, 1);
    // Turning PNO off stops its scan; the stopped event is delivered by hand again.
    ASSERT_EQ(cmd("SET pno 0"), "OK\n");
    supplicant_event(iface, EVENT_SCHED_SCAN_STOPPED, nullptr);
    run(0);

    // A plain scheduled scan: stopped, and started again once the driver says it stopped.
    iface->wpa_state = WPA_DISCONNECTED;
    ASSERT_EQ(supplicant_req_sched_scan(iface), 0);
    ASSERT_EQ(iface->sched_scanning, 1);
    starts = radio.sched_starts;
    stops = radio.sched_stops;
    regdom();
    EXPECT_EQ(radio.sched_stops, stops + 1);
    supplicant_event(iface, EVENT_SCHED_SCAN_STOPPED, nullptr);
    run(0);
    EXPECT_EQ(radio.sched_starts, starts + 1);
    EXPECT_EQ(iface->sched_scanning, 1);
    // The scheduled scan is stopped and its stopped event delivered, leaving sched_scanning at 0.
    supplicant_cancel_sched_scan(iface);
    supplicant_event(iface, EVENT_SCHED_SCAN_STOPPED, nullptr);
}

} // namespace
