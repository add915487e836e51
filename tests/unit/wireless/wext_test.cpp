// The wireless-extensions back end above a scripted driver: event streams laid out by hand
// from the published interface (not by nlsim), the scan-result fetch with its growing
// buffer, the wireless events, and the requests of association.
#include "wireless/drivers/driver_wext.h"

#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/bss.h"
#include "wireless/core/eloop.h"
#include "wireless/core/scan.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// ---- streams built by hand ---------------------------------------------------------------

void ev(std::vector<uint8_t> &s, uint16_t cmd, const std::vector<uint8_t> &body) {
    // Lays out one event as a little-endian 16-bit total length that counts this 4-byte header,
    // then a 16-bit command, then the body; a 6-byte body gives length 10, written 0x0a, 0x00.
    uint16_t len = static_cast<uint16_t>(4 + body.size());
    s.push_back(static_cast<uint8_t>(len & 0xff));
    s.push_back(static_cast<uint8_t>(len >> 8));
    s.push_back(static_cast<uint8_t>(cmd & 0xff));
    s.push_back(static_cast<uint8_t>(cmd >> 8));
    s.insert(s.end(), body.begin(), body.end());
}

// A pointer event: length, flags, then the bytes.
void point(std::vector<uint8_t> &s, uint16_t cmd, const std::vector<uint8_t> &data, uint16_t flags = 0) {
    // The body is the data length and the flags, each 16-bit little-endian, then the data; the
    // SSID "lab" with flags 1 becomes 3,0,1,0,'l','a','b', an 11-byte event.
    std::vector<uint8_t> body = {static_cast<uint8_t>(data.size() & 0xff),
                                 static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(flags & 0xff),
                                 static_cast<uint8_t>(flags >> 8)};
    body.insert(body.end(), data.begin(), data.end());
    ev(s, cmd, body);
}

void text(std::vector<uint8_t> &s, uint16_t cmd, const std::string &t) {
    // The string's bytes go in without a terminating NUL, so the length field counts only the
    // visible characters.
    point(s, cmd, std::vector<uint8_t>(t.begin(), t.end()));
}

void ap(std::vector<uint8_t> &s, uint16_t cmd, const std::vector<uint8_t> &mac) {
    // The address record starts with the two bytes 1,0, then the six MAC bytes, and is zero-padded
    // to 16 bytes.
    std::vector<uint8_t> sa = {1, 0};
    sa.insert(sa.end(), mac.begin(), mac.end());
    sa.resize(16);
    ev(s, cmd, sa);
}

// The mantissa and exponent are copied in host byte order into an 8-byte body whose last two bytes
// stay zero.
void freq(std::vector<uint8_t> &s, int32_t m, int16_t e) {
    std::vector<uint8_t> b(8);
    memcpy(b.data(), &m, 4);
    memcpy(b.data() + 4, &e, 2);
    ev(s, SIOCGIWFREQ, b);
}

// Copies the r->ie_len element bytes that wpa_scan_res_ies points at, so results compare by value.
std::vector<uint8_t> ies_of(const wpa_scan_res *r) {
    const uint8_t *p = wpa_scan_res_ies(r);
    return std::vector<uint8_t>(p, p + r->ie_len);
}

// The two addresses differ only in their last byte, so each check tells which BSS a result came
// from.
const std::vector<uint8_t> A = {0x02, 0, 0, 0, 0xaa, 1}, B = {0x02, 0, 0, 0, 0xaa, 2};

TEST(WextScanStream, EventsMakeOneResultPerBssWithMadeUpSsidAndRatesElements) {
    std::vector<uint8_t> s;
    ap(s, SIOCGIWAP, A);
    // The parse expects the later frequency to win: 2437 with exponent 6 is 2437 MHz, checked
    // below.
    freq(s, 6, 0);    // channel 6
    freq(s, 2437, 6); // then MHz, replacing it
    // Mode 3 is expected to set capability bit 0x1 and mode 1, further down, bit 0x2.
    ev(s, SIOCGIWMODE, {3, 0, 0, 0});
    point(s, SIOCGIWESSID, {'l', 'a', 'b'}, 1);
    // Flags 0x0800 are expected to add privacy, 0x10 in caps; the second BSS's flags 0x8000 add
    // nothing.
    point(s, SIOCGIWENCODE, {}, 0x0800); // enabled, no key shown
    // The signal bytes are signed values stored as unsigned, -40 as 216 and -95 as 161; with
    // IW_QUAL_DBM they come back as dBm and set WPA_SCAN_LEVEL_DBM.
    ev(s, IWEVQUAL, {50, static_cast<uint8_t>(-40 + 256), static_cast<uint8_t>(-95 + 256), IW_QUAL_DBM});
    // Two 8-byte rate slots, each holding a 4-byte bit rate at its start: 11 Mb/s and 54 Mb/s.
    std::vector<uint8_t> rates(16, 0);
    int32_t r1 = 11000000, r2 = 54000000;
    memcpy(rates.data(), &r1, 4);
    memcpy(rates.data() + 8, &r2, 4);
    ev(s, SIOCGIWRATE, rates);
    // The hex after "rsn_ie=" is appended as raw element bytes, the last four in the expected
    // elements; the tsf text below gives 0x102.
    text(s, IWEVCUSTOM, "rsn_ie=30020100"); // 4 bytes of an element
    text(s, IWEVCUSTOM, "tsf=0000000000000102");
    // A second address event closes the first result and opens another.
    ap(s, SIOCGIWAP, B);
    freq(s, 14, 0);
    ev(s, SIOCGIWMODE, {1, 0, 0, 0});
    // Raw elements that already carry an SSID and a rates element, so none are made up for this
    // BSS.
    point(s, IWEVGENIE, {0, 2, 'x', 'y', 1, 1, 0x82});
    point(s, SIOCGIWENCODE, {}, 0x8000);

    wpa_scan_results *res = wext_parse_scan_stream(s.data(), s.size(), 22, 0);
    ASSERT_NE(res, nullptr);
    ASSERT_EQ(res->num, 2u);
    const wpa_scan_res *a = res->res[0], *b = res->res[1];
    EXPECT_EQ(memcmp(a->bssid, A.data(), 6), 0);
    EXPECT_EQ(a->freq, 2437);
    EXPECT_EQ(a->caps, 0x1 | 0x10);
    EXPECT_EQ(a->level, -40);
    EXPECT_EQ(a->noise, -95);
    EXPECT_EQ(a->qual, 50);
    EXPECT_TRUE(a->flags & WPA_SCAN_LEVEL_DBM);
    EXPECT_EQ(a->tsf, 0x102u);
    // The SSID comes from the ESSID event; the rates element holds the single byte 108, that is
    // 54,000,000 divided by the 500 kb/s unit, then the RSN bytes follow.
    EXPECT_EQ(ies_of(a), (std::vector<uint8_t>{0, 3, 'l', 'a', 'b', 1, 1, 108, 0x30, 0x02, 0x01, 0x00}));
    // Channel 14 is expected to map to 2484 MHz.
    EXPECT_EQ(b->freq, 2484);
    EXPECT_EQ(b->caps, 0x2);
    // Its own SSID and rates elements: nothing made up.
    EXPECT_EQ(ies_of(b), (std::vector<uint8_t>{0, 2, 'x', 'y', 1, 1, 0x82}));
    wpa_scan_results_free(res);
}

// Each tail is a hand-made event header and body that disagree with each other or with the
// stream's end, placed after a good BSS.
TEST(WextScanStream, CutAndLyingEventsEndTheWalkWithoutReadingPastIt) {
    std::vector<uint8_t> good;
    ap(good, SIOCGIWAP, A);
    point(good, SIOCGIWESSID, {'l', 'a', 'b'}, 1);
    struct Case {
        const char *what;
        std::vector<uint8_t> tail;
    };
    std::vector<Case> cases = {
        {"event longer than the stream", {0xff, 0x00, 0x1b, 0x8b, 1, 2}},
        {"event shorter than its header", {0x03, 0x00, 0x1b, 0x8b}},
        {"pointer length past its event", {0x0a, 0x00, 0x1b, 0x8b, 0x20, 0x00, 0x01, 0x00, 'a', 'b'}},
        {"custom text of odd hex", {0x0e, 0x00, 0x02, 0x8c, 0x06, 0, 0, 0, 'w', 'p', 'a', '_', 'i', 'e'}},
        {"address event too short", {0x06, 0x00, 0x15, 0x8b, 1, 0}},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> s = good;
        s.insert(s.end(), c.tail.begin(), c.tail.end());
        std::vector<uint8_t> exact(s); // exact size: a read past the end shows
        wpa_scan_results *res = wext_parse_scan_stream(exact.data(), exact.size(), 22, 0);
        ASSERT_NE(res, nullptr) << c.what;
        // The walk stops at the bad event, yet the BSS read before it survives with only its SSID
        // element.
        ASSERT_GE(res->num, 1u) << c.what;
        EXPECT_EQ(ies_of(res->res[0]), (std::vector<uint8_t>{0, 3, 'l', 'a', 'b'})) << c.what;
        wpa_scan_results_free(res);
    }
}

// ---- a scripted driver -------------------------------------------------------------------

struct Call {
    // Request number, data length and flags, the parameter value, and for set requests the bytes
    // sent.
    unsigned int cmd;
    uint16_t length;
    uint16_t flags;
    int32_t value;
    std::vector<uint8_t> data;
};
// Global so the free functions below can record into it; SetUp clears it before each test.
std::vector<Call> calls;
size_t scan_needs = 0;  // SIOCGIWSCAN: E2BIG below this buffer size
int auth_alg_errno = 0; // SIOCSIWAUTH of the authentication algorithm
// The bytes the fake copies out when a scan buffer is large enough.
std::vector<uint8_t> scan_data;

// Returns the same number that SetUp puts in drv->ioctl_sock.
int fake_open() {
    return 100;
}
void fake_close(int) {}
// Records every call before answering it. value is read from the start of the request union, so
// for SIOCSIWFREQ it holds the frequency's mantissa.
int fake_ioctl(int, unsigned int cmd, iwreq *iwr) {
    Call c{cmd, 0, 0, iwr->u.param.value, {}};
    if (wext_request_has_data(cmd)) {
        c.length = iwr->u.data.length;
        c.flags = iwr->u.data.flags;
        // Only even-numbered requests, the set requests, have their data copied, because only
        // those carry bytes from the caller.
        if ((cmd & 1) == 0 && iwr->u.data.pointer)
            c.data.assign(static_cast<uint8_t *>(iwr->u.data.pointer),
                          static_cast<uint8_t *>(iwr->u.data.pointer) + iwr->u.data.length);
    } else if (cmd == SIOCSIWAUTH) {
        c.flags = iwr->u.param.flags;
    }
    calls.push_back(c);
    switch (cmd) {
    case SIOCGIWSCAN:
        // A buffer below scan_needs fails with E2BIG, so the driver has to retry with a larger
        // one.
        if (iwr->u.data.length < scan_needs) {
            errno = E2BIG;
            return -1;
        }
        memcpy(iwr->u.data.pointer, scan_data.data(), scan_data.size());
        iwr->u.data.length = static_cast<uint16_t>(scan_data.size());
        return 0;
    case SIOCSIWAUTH:
        // Only the authentication-algorithm index fails; the other SIOCSIWAUTH settings still
        // succeed.
        if ((iwr->u.param.flags & IW_AUTH_INDEX) == IW_AUTH_80211_AUTH_ALG && auth_alg_errno) {
            errno = auth_alg_errno;
            return -1;
        }
        return 0;
    case SIOCGIWMODE:
        iwr->u.mode = IW_MODE_INFRA;
        return 0;
    default:
        return 0;
    }
}
// Installed by wext_io_set in SetUp, so every request the driver makes reaches fake_ioctl.
const wext_io_ops fake_io = {fake_open, fake_close, fake_ioctl};

std::vector<wpa_event_type> events;
// Keeps only the event type; the data is ignored.
void observe(void *, wpa_event_type e, const wpa_event_data *) {
    events.push_back(e);
}

class WextDriver : public ::testing::Test {
protected:
    // The globals are shared by all tests and reset here. drv comes from calloc, so fields not set
    // below start at zero.
    void SetUp() override {
        eloop_init();
        wext_io_set(&fake_io);
        supplicant_event_set_observer(observe);
        calls.clear();
        events.clear();
        scan_needs = 0;
        auth_alg_errno = 0;
        scan_data.clear();
        drv = static_cast<wext_drv *>(calloc(1, sizeof(wext_drv)));
        strcpy(drv->ifname, "wlan0");
        drv->ioctl_sock = 100;
        drv->we_version_compiled = 22;
        drv->ifindex = 7;
        drv->ifindex2 = -1;
    }
    void TearDown() override {
        // The scan timeout is registered with drv as its context, so it is cancelled before drv is
        // freed. The association elements that events may have stored are released with it.
        eloop_cancel_timeout(wext_scan_timeout, drv, ELOOP_ALL_CTX);
        free(drv->assoc_req_ies);
        free(drv->assoc_resp_ies);
        free(drv);
        supplicant_event_set_observer(nullptr);
        wext_io_set(nullptr);
        eloop_destroy();
    }
    // The buffer lengths offered to SIOCGIWSCAN, in call order.
    std::vector<size_t> scan_buffers() const {
        std::vector<size_t> out;
        for (const auto &c : calls)
            if (c.cmd == SIOCGIWSCAN) out.push_back(c.length);
        return out;
    }
    wext_drv *drv = nullptr;
};

TEST_F(WextDriver, ScanResultsBufferDoublesOnE2bigAndGivesUpAfterFiveTries) {
    ap(scan_data, SIOCGIWAP, A);
    point(scan_data, SIOCGIWESSID, {'l', 'a', 'b'}, 1);
    // With 10000 needed, 4096 and 8192 fail and 16384 fits, giving three calls.
    scan_needs = 10000;
    wpa_scan_results *res = wext_get_scan_results(drv);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->num, 1u);
    wpa_scan_results_free(res);
    EXPECT_EQ(scan_buffers(), (std::vector<size_t>{4096, 8192, 16384}));

    calls.clear();
    // Doubling gives 4096, 8192, 16384 and 32768, then 65536, which is capped at 65535, the
    // largest 16-bit length; that fifth try still fails and the fetch returns null.
    scan_needs = 70000; // never fits
    EXPECT_EQ(wext_get_scan_results(drv), nullptr);
    EXPECT_EQ(scan_buffers(), (std::vector<size_t>{4096, 8192, 16384, 32768, 65535}));
}

TEST_F(WextDriver, WirelessEventsBecomeSupplicantEvents) {
    struct Case {
        const char *what;
        std::vector<uint8_t> stream;
        std::vector<wpa_event_type> want;
    };
    // Builds a stream with a filler lambda so each case can be written inline.
    auto stream = [](auto fill) {
        std::vector<uint8_t> s;
        fill(s);
        return s;
    };
    std::vector<Case> cases = {
        {"zero BSSID",
         stream([](auto &s) {
             ap(s, SIOCGIWAP, {0, 0, 0, 0, 0, 0});
         }),
         {EVENT_DISASSOC}},
        {"BSSID 44:44:44:44:44:44",
         stream([](auto &s) {
             ap(s, SIOCGIWAP, {0x44, 0x44, 0x44, 0x44, 0x44, 0x44});
         }),
         {EVENT_DISASSOC}},
        {"association with stored elements",
         stream([](auto &s) {
             // Elements stored before the association event produce EVENT_ASSOCINFO ahead of
             // EVENT_ASSOC.
             point(s, IWEVASSOCREQIE, {0, 1, 'x'});
             ap(s, SIOCGIWAP, A);
         }),
         {EVENT_ASSOCINFO, EVENT_ASSOC}},
        {"association without elements", stream([](auto &s) { ap(s, SIOCGIWAP, A); }), {EVENT_ASSOC}},
        {"end of a scan", stream([](auto &s) { point(s, SIOCGIWSCAN, {}); }), {EVENT_SCAN_RESULTS}},
        {"Michael MIC failure text",
         stream([](auto &s) {
             text(s, IWEVCUSTOM, "MLME-MICHAELMICFAILURE.indication(keyid=0 unicast addr=x)");
         }),
         {EVENT_MICHAEL_MIC_FAILURE}},
        {"association information text",
         stream([](auto &s) { text(s, IWEVCUSTOM, "ASSOCINFO(ReqIEs=000178 RespIEs=0101"); }),
         {EVENT_ASSOCINFO}},
        {"association information of odd hex",
         stream([](auto &s) { text(s, IWEVCUSTOM, "ASSOCINFO(ReqIEs=000"); }),
         {}},
        {"Michael MIC failure record",
         stream([](auto &s) { point(s, IWEVMICHAELMICFAILURE, std::vector<uint8_t>(28)); }),
         {EVENT_MICHAEL_MIC_FAILURE}},
        {"short Michael MIC failure record",
         stream([](auto &s) { point(s, IWEVMICHAELMICFAILURE, std::vector<uint8_t>(27)); }),
         {}},
        {"PMKSA candidate",
         stream([](auto &s) { point(s, IWEVPMKIDCAND, std::vector<uint8_t>(24)); }),
         {EVENT_PMKID_CANDIDATE}},
        {"cut event", stream([](auto &s) { s = {0x20, 0x00, 0x15, 0x8b, 1, 0}; }), {}},
    };
    for (const auto &c : cases) {
        events.clear();
        std::vector<uint8_t> exact(c.stream);
        // Each stream is copied to its exact size, so a read past its end is caught.
        wext_event_wireless(drv, exact.data(), exact.size());
        EXPECT_EQ(events, c.want) << c.what;
    }
}

// The value each requested algorithm is expected to go out as: none gives 1, LEAP alone gives 5
// like open plus LEAP, and shared plus LEAP gives 6.
TEST_F(WextDriver, AuthenticationAlgorithmsAreOpenOrSharedPlusLeap) {
    const wpa_driver_ops &ops = wpa_driver_wext_ops;
    struct Case {
        int auth_alg;
        int32_t value;
    } cases[] = {
        {0, 1},
        {WPA_AUTH_ALG_OPEN, 1},
        {WPA_AUTH_ALG_SHARED, 2},
        {WPA_AUTH_ALG_OPEN | WPA_AUTH_ALG_SHARED, 3},
        {WPA_AUTH_ALG_LEAP, 5},
        {WPA_AUTH_ALG_OPEN | WPA_AUTH_ALG_LEAP, 5},
        {WPA_AUTH_ALG_SHARED | WPA_AUTH_ALG_LEAP, 6},
    };
    for (const Case &c : cases) {
        calls.clear();
        uint8_t ssid[] = {'l', 'a', 'b'};
        wpa_driver_associate_params p{};
        p.ssid = ssid;
        p.ssid_len = 3;
        p.bssid = A.data();
        p.auth_alg = c.auth_alg;
        p.pairwise_suite = p.group_suite = WPA_CIPHER_NONE;
        p.key_mgmt_suite = WPA_KEY_MGMT_NONE;
        p.freq.freq = 2437;
        EXPECT_EQ(ops.associate(drv, &p), 0);
        // Starts at -1 so a missing call fails the check; when there are several matches, the last
        // one counts.
        int32_t sent = -1;
        for (const auto &call : calls)
            if (call.cmd == SIOCSIWAUTH && (call.flags & IW_AUTH_INDEX) == IW_AUTH_80211_AUTH_ALG)
                sent = call.value;
        EXPECT_EQ(sent, c.value) << c.auth_alg;
    }
}

TEST_F(WextDriver, AssociationWithoutTheAuthAlgParameterUsesTheOldEncodeCall) {
    const wpa_driver_ops &ops = wpa_driver_wext_ops;
    // The refused algorithm setting is expected to send the driver to SIOCSIWENCODE, with
    // IW_ENCODE_RESTRICTED for shared-key authentication.
    auth_alg_errno = EOPNOTSUPP;
    uint8_t ssid[] = {'l', 'a', 'b'};
    wpa_driver_associate_params p{};
    p.ssid = ssid;
    p.ssid_len = 3;
    p.bssid = A.data();
    p.auth_alg = WPA_AUTH_ALG_SHARED;
    p.drop_unencrypted = 1;
    p.pairwise_suite = p.group_suite = WPA_CIPHER_WEP104;
    p.key_mgmt_suite = WPA_KEY_MGMT_NONE;
    p.freq.freq = 2437;
    EXPECT_EQ(ops.associate(drv, &p), 0);
    std::vector<unsigned int> order;
    uint16_t encode_flags = 0;
    for (const auto &c : calls) {
        if (c.cmd == SIOCSIWENCODE) encode_flags = c.flags;
        // SIOCSIWAUTH calls are left out, so only the order of the other requests is compared.
        if (c.cmd != SIOCSIWAUTH) order.push_back(c.cmd);
    }
    EXPECT_EQ(encode_flags, IW_ENCODE_RESTRICTED);
    EXPECT_EQ(order, (std::vector<unsigned int>{SIOCSIWMODE, SIOCSIWENCODE, SIOCSIWGENIE, SIOCSIWFREQ,
                                                SIOCSIWESSID, SIOCSIWAP}));
    // Frequency as mantissa and exponent; the SSID with its exact length.
    for (const auto &c : calls) {
        if (c.cmd == SIOCSIWFREQ) {
            // A mantissa of 2437 × 100000 = 243,700,000.
            EXPECT_EQ(c.value, 2437 * 100000);
        }
        if (c.cmd == SIOCSIWESSID) {
            EXPECT_EQ(c.data, std::vector<uint8_t>(ssid, ssid + 3));
        }
    }
}

TEST_F(WextDriver, KeysGoInTheExtendedRecord) {
    const wpa_driver_ops &ops = wpa_driver_wext_ops;
    uint8_t key[16] = {1, 2, 3}, seq[6] = {9, 8, 7, 6, 5, 4};
    uint8_t long_seq[9] = {};
    // A 9-byte sequence counter is refused before any request is made.
    EXPECT_EQ(ops.set_key(drv, "wlan0", WPA_ALG_CCMP, nullptr, 1, 0, long_seq, 9, key, 16), -1);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(ops.set_key(drv, "wlan0", WPA_ALG_CCMP, nullptr, 1, 0, seq, 6, key, 16), 0);
    EXPECT_EQ(ops.set_key(drv, "wlan0", WPA_ALG_CCMP, A.data(), 0, 1, nullptr, 0, key, 16), 0);
    ASSERT_EQ(calls.size(), 2u);
    iw_encode_ext g, p;
    // The records are copied out with memcpy because the recorded bytes need not be aligned for
    // iw_encode_ext.
    memcpy(&g, calls[0].data.data(), sizeof(g));
    memcpy(&p, calls[1].data.data(), sizeof(p));
    // Key index 1 goes out as 2 in the flags, next to IW_ENCODE_TEMP.
    EXPECT_EQ(calls[0].flags, (2 | IW_ENCODE_TEMP));
    EXPECT_EQ(g.ext_flags, (IW_ENCODE_EXT_GROUP_KEY | IW_ENCODE_EXT_RX_SEQ_VALID));
    EXPECT_EQ(memcmp(g.rx_seq, seq, 6), 0);
    EXPECT_EQ(g.alg, IW_ENCODE_ALG_CCMP);
    EXPECT_EQ(g.key_len, 16);
    // The key bytes follow the fixed record directly, so the data length is the record's size plus
    // 16.
    EXPECT_EQ(calls[0].data.size(), sizeof(iw_encode_ext) + 16);
    // The pairwise key, given with a peer address and the transmit flag, carries only
    // IW_ENCODE_EXT_SET_TX_KEY.
    EXPECT_EQ(p.ext_flags, IW_ENCODE_EXT_SET_TX_KEY);
    EXPECT_EQ(memcmp(p.addr.data, A.data(), 6), 0);
}

} // namespace
