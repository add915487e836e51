// The neighbour database of a BSS, its own neighbour report (bytes built here from the
// 802.11 Neighbor Report element layout) and the answers to neighbour report requests
// that a recorded driver sends; and the EAP users of a BSS.
#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_eap_user.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/ap/ap_neighbor.h"
#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/wpabuf.h"
#include "wireless/eap/eap_server.h"
#include "wireless/eap/eap_server_i.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// One frame sent through send_action: its frequency, destination and body.
struct Action {
    unsigned int freq;
    Bytes dst, body;
};
// SetUp points this at the fixture's actions vector. send_action appends through it because the
// driver table holds a plain function pointer.
std::vector<Action> *sent = nullptr;
int token;

int send_action(void *, unsigned int freq, unsigned int, const uint8_t *dst, const uint8_t *, const uint8_t *,
                const uint8_t *data, size_t len, int) {
    sent->push_back({freq, Bytes(dst, dst + 6), Bytes(data, data + len)});
    return 0;
}
wpa_driver_ops make_ops() {
    wpa_driver_ops o{};
    o.name = "recorder";
    o.send_action = send_action;
    return o;
}
const wpa_driver_ops ops = make_ops();

// own is the BSS's address, other a neighbouring AP, and sta the station sending requests.
const uint8_t own[6] = {0x02, 0, 0, 0, 1, 0};
const uint8_t other[6] = {0x02, 0, 0, 0, 7, 0};
const uint8_t sta[6] = {0x02, 0, 0, 0, 2, 0};

wpa_buf *buf(const Bytes &b) {
    return wpa_buf_alloc_copy(b.data(), b.size());
}
// Maps a null buffer to an empty vector, so tests can compare a missing report like any other.
Bytes bytes(const wpa_buf *b) {
    return b ? Bytes(wpa_buf_head(b), wpa_buf_head(b) + wpa_buf_len(b)) : Bytes{};
}

struct ApNeighbour : ::testing::Test {
    std::vector<Action> actions;
    ap_interface *iface = nullptr;
    ap_config *conf = nullptr;
    ap_bss *bss = nullptr;

    // Builds the interface by hand, without driver set-up: one 802.11g BSS on channel 6 at 2437
    // MHz, with WMM off, the send-only driver table, and own as its address.
    void SetUp() override {
        sent = &actions;
        conf = apd_config_new_default();
        conf->hw_mode = HW_MODE_IEEE80211G;
        conf->channel = 6;
        memcpy(conf->bss[0]->ssid.ssid, "lab", 3);
        conf->bss[0]->ssid.ssid_len = 3;
        conf->bss[0]->wmm_enabled = 0;
        iface = ap_iface_alloc(nullptr);
        iface->conf = conf;
        iface->num_bss = 1;
        iface->freq = 2437;
        iface->bss = static_cast<ap_bss **>(calloc(1, sizeof(ap_bss *)));
        bss = iface->bss[0] = ap_bss_alloc(iface, conf, conf->bss[0]);
        bss->driver = &ops;
        bss->drv_priv = &token;
        memcpy(bss->own_addr, own, 6);
    }
    void TearDown() override {
        ap_iface_free(iface);
        sent = nullptr;
    }
    void set(const uint8_t *bssid, const std::string &ssid, const Bytes &nr, const Bytes *lci = nullptr,
             const Bytes *civic = nullptr) {
        // The copies are freed right after storing, yet tests later read the stored reports, so
        // the entry keeps its own data.
        wpa_buf *n = buf(nr), *l = lci ? buf(*lci) : nullptr, *c = civic ? buf(*civic) : nullptr;
        ASSERT_EQ(ap_neighbour_set(bss, bssid, reinterpret_cast<const uint8_t *>(ssid.data()), ssid.size(), n,
                                   l, c),
                  0);
        wpa_buf_free(n);
        wpa_buf_free(l);
        wpa_buf_free(c);
    }
    // A neighbour report request (category 5, action 4) with the given elements.
    void request(uint8_t dialog, const Bytes &elems) {
        // A 24-byte header: frame control 0xD0 (an action frame), duration, the addresses own, sta
        // and own as receiver, sender and BSSID, then sequence control. Category, action and
        // dialog follow.
        Bytes f = {0xD0, 0, 0, 0};
        f.insert(f.end(), own, own + 6);
        f.insert(f.end(), sta, sta + 6);
        f.insert(f.end(), own, own + 6);
        f.insert(f.end(), {0, 0, 5, 4, dialog});
        f.insert(f.end(), elems.begin(), elems.end());
        ap_handle_radio_measurement(bss, f.data(), f.size());
    }
    ap_neighbour_entry *get(const uint8_t *bssid, const std::string &ssid) {
        return ap_neighbour_get(bss, bssid, reinterpret_cast<const uint8_t *>(ssid.data()), ssid.size());
    }
};

// A measurement report answers a pending LCI request only with a body of five bytes or
// more (token, mode, type and the report).
TEST_F(ApNeighbour, ShortMeasurementReportLeavesThePendingRequest) {
    for (const size_t body : {3u, 4u, 5u}) {
        bss->rrm_pending = 0x1; // an LCI request
        bss->rrm_lci_token = 7;
        Bytes f = {0xD0, 0, 0, 0};
        f.insert(f.end(), own, own + 6);
        f.insert(f.end(), sta, sta + 6);
        f.insert(f.end(), own, own + 6);
        // Category 5, action 1 and dialog 1, then a measurement report element (id 39). Its length
        // is body, and its first three bytes are token 7, mode 0 and type 8.
        f.insert(f.end(), {0, 0, 5, 1, 1, 39, static_cast<uint8_t>(body), 7, 0, 8});
        // Pads the report to the declared length; for example, body 5 adds two zero bytes.
        f.resize(f.size() + body - 3, 0);
        ap_handle_radio_measurement(bss, f.data(), f.size());
        EXPECT_EQ(bss->rrm_pending == 0, body >= 5) << body;
    }
}

TEST_F(ApNeighbour, EntriesAreKeptByBssidAndSsid) {
    set(other, "lab", {1, 2, 3});
    set(other, "lab", {4, 5, 6}); // replaces
    set(other, "guest", {7});
    ASSERT_NE(get(other, "lab"), nullptr);
    EXPECT_EQ(bytes(get(other, "lab")->nr), (Bytes{4, 5, 6}));
    EXPECT_EQ(bytes(get(other, "guest")->nr), (Bytes{7}));
    // A null SSID matches any entry with that BSSID.
    EXPECT_NE(ap_neighbour_get(bss, other, nullptr, 0), nullptr);
    EXPECT_EQ(get(own, "lab"), nullptr);
    EXPECT_EQ(ap_neighbour_remove(bss, other, reinterpret_cast<const uint8_t *>("lab"), 3), 0);
    // The second removal fails because the entry is already gone.
    EXPECT_EQ(ap_neighbour_remove(bss, other, reinterpret_cast<const uint8_t *>("lab"), 3), -1);
    EXPECT_EQ(get(other, "lab"), nullptr);
    // Without a report the entry goes away.
    EXPECT_EQ(ap_neighbour_set(bss, other, reinterpret_cast<const uint8_t *>("guest"), 5, nullptr, nullptr,
                               nullptr),
              -1);
    EXPECT_EQ(get(other, "guest"), nullptr);
    // An SSID longer than 32 bytes is refused.
    const std::string long_ssid(33, 'x');
    wpa_buf *n = buf({1});
    EXPECT_EQ(ap_neighbour_set(bss, other, reinterpret_cast<const uint8_t *>(long_ssid.data()), 33, n,
                               nullptr, nullptr),
              -1);
    wpa_buf_free(n);
}

// Neighbor Report element body: BSSID, BSSID Information (LE32), Operating Class,
// Channel Number, PHY Type, then a Wide Bandwidth Channel subelement (id 6, length 3).
Bytes report_layout(uint32_t info, uint8_t op_class, uint8_t chan, uint8_t phy, uint8_t width, uint8_t seg0,
                    uint8_t seg1) {
    Bytes b(own, own + 6);
    // Appends info little-endian; for example, 0x8f gives the bytes 8f 00 00 00 after the BSSID.
    for (int i = 0; i < 4; i++)
        b.push_back(static_cast<uint8_t>(info >> (8 * i)));
    b.insert(b.end(), {op_class, chan, phy, 6, 3, width, seg0, seg1});
    return b;
}

TEST_F(ApNeighbour, OwnReportFollowsTheBssSettings) {
    struct Case {
        const char *what;
        uint8_t rm0;
        int wmm, uapsd;
        uint32_t drv_flags;
        int ht, secondary;
        Bytes want; // empty: no report stored
    };
    const Case cases[] = {
        {"neighbour reports off", 0x00, 0, 0, 0, 0, 0, {}},
        {"plain 802.11g", 0x02, 0, 0, 0, 0, 0, report_layout(0x8f, 81, 6, 6, 0, 0, 0)},
        {"WMM with U-APSD the radio offers", 0x02, 1, 1, WPA_DRIVER_FLAGS_AP_UAPSD, 0, 0,
         report_layout(0x8f | 0x20 | 0x40, 81, 6, 6, 0, 0, 0)},
        {"WMM, U-APSD the radio lacks", 0x02, 1, 1, 0, 0, 0, report_layout(0x8f | 0x20, 81, 6, 6, 0, 0, 0)},
        {"HT 40 MHz above", 0x02, 0, 0, 0, 1, 1, report_layout(0x8f | 0x900, 83, 6, 7, 1, 0, 0)},
    };
    for (const Case &c : cases) {
        ap_rrm_clear(bss);
        // 0x02 is the setting these tests use to turn neighbour reports on. With 0x00, no own
        // report is stored.
        conf->bss[0]->radio_measurements[0] = c.rm0;
        conf->bss[0]->wmm_enabled = c.wmm;
        conf->bss[0]->wmm_uapsd = c.uapsd;
        iface->drv_flags = c.drv_flags;
        // HT with secondary channel 1 is the "40 MHz above" case. It is expected with operating
        // class 83, PHY type 7 and width 1, where the other cases expect 81 and 6.
        conf->ieee80211n = c.ht;
        conf->secondary_channel = c.secondary;
        ASSERT_EQ(ap_neighbour_set_own_report(bss), 0) << c.what;
        ap_neighbour_entry *e = get(own, "lab");
        if (c.want.empty()) {
            EXPECT_EQ(e, nullptr) << c.what;
            continue;
        }
        ASSERT_NE(e, nullptr) << c.what;
        EXPECT_EQ(bytes(e->nr), c.want) << c.what;
    }
}

// The neighbour report elements (id 52) of a response body after category, action and
// dialog token: each element's body.
std::vector<Bytes> reports(const Bytes &body) {
    std::vector<Bytes> out;
    // Starts after the three header bytes and steps by 2 plus each element's length. For example,
    // body {5,5,9,52,1,0xAA} yields one report, {0xAA}.
    for (size_t i = 3; i + 2 <= body.size(); i += 2 + body[i + 1]) {
        EXPECT_EQ(body[i], 52);
        out.emplace_back(body.begin() + static_cast<long>(i) + 2,
                         body.begin() + static_cast<long>(i) + 2 + body[i + 1]);
    }
    return out;
}

TEST_F(ApNeighbour, RequestsAreAnsweredOnlyWithTheCapability) {
    ASSERT_EQ(ap_neighbour_set_own_report(bss), 0);
    // Radio measurements are still off here, so the request gets no answer.
    request(9, {});
    EXPECT_TRUE(actions.empty());
    conf->bss[0]->radio_measurements[0] = 0x02;
    ASSERT_EQ(ap_neighbour_set_own_report(bss), 0);
    set(other, "lab", {0xAA});
    set(other, "guest", {0xBB});
    request(9, {});
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].freq, 2437u);
    EXPECT_EQ(actions[0].dst, Bytes(sta, sta + 6));
    const Bytes &b = actions[0].body;
    ASSERT_GE(b.size(), 3u);
    // Category 5 and action 5, echoing the request's dialog token 9.
    EXPECT_EQ((Bytes{b[0], b[1], b[2]}), (Bytes{5, 5, 9}));
    // The BSS's own SSID: the other AP's "lab" entry and the own report, not "guest".
    const std::vector<Bytes> r = reports(b);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], (Bytes{0xAA}));
    EXPECT_EQ(Bytes(r[1].begin(), r[1].begin() + 6), Bytes(own, own + 6));
    // A request naming an SSID gets that SSID's entries.
    actions.clear();
    // An SSID element (id 0, length 5) naming "guest".
    request(10, {0, 5, 'g', 'u', 'e', 's', 't'});
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(reports(actions[0].body), (std::vector<Bytes>{{0xBB}}));
}

// A Measurement Request element for LCI (token, mode 0, type 8, subject 1) with a
// maximum-age subelement, and one for civic location (type 11).
Bytes lci_request(uint8_t tok, uint16_t max_age) {
    // Element 38 with length 8: token, mode, type 8 and subject, then subelement 4 of length 2
    // holding max_age little-endian. For example, 100 becomes 0x64 0x00.
    return {38, 8, tok, 0, 8, 1, 4, 2, static_cast<uint8_t>(max_age), static_cast<uint8_t>(max_age >> 8)};
}
Bytes civic_request(uint8_t tok) {
    // The same header with type 11 plus one zero byte, five bytes in all.
    return {38, 5, tok, 0, 11, 1, 0};
}

TEST_F(ApNeighbour, LciAndCivicReportsFollowTheRequest) {
    conf->bss[0]->radio_measurements[0] = 0x02;
    // Each stored report starts with 0x01. In an answer, that byte is replaced by the request's
    // token; for example, token 7 gives 39 5 7 00 08 11 22.
    const Bytes lci = {0x01, 0x00, 0x08, 0x11, 0x22}, civic = {0x01, 0x00, 0x0B, 0x33};
    set(other, "lab", {0xAA}, &lci, &civic);
    struct Case {
        const char *what;
        Bytes elems;
        Bytes want; // the neighbour report element body
    };
    const Case cases[] = {
        {"no measurement asked", {}, {0xAA}},
        {"LCI of any age", lci_request(7, 0xffff), {0xAA, 39, 5, 7, 0x00, 0x08, 0x11, 0x22}},
        {"LCI of age 0", lci_request(7, 0), {0xAA}},
        {"LCI younger than 10 s", lci_request(7, 100), {0xAA, 39, 5, 7, 0x00, 0x08, 0x11, 0x22}},
        {"civic location", civic_request(3), {0xAA, 39, 4, 3, 0x00, 0x0B, 0x33}},
    };
    for (const Case &c : cases) {
        actions.clear();
        request(1, c.elems);
        ASSERT_EQ(actions.size(), 1u) << c.what;
        EXPECT_EQ(reports(actions[0].body), (std::vector<Bytes>{c.want})) << c.what;
    }
    // The stored reports keep their own first byte.
    EXPECT_EQ(bytes(get(other, "lab")->lci), lci);
}

TEST_F(ApNeighbour, FramesTooShortOrGarbledAreIgnored) {
    conf->bss[0]->radio_measurements[0] = 0x02;
    ASSERT_EQ(ap_neighbour_set_own_report(bss), 0);
    // The first frame is 26 zero bytes. The second carries category 4 instead of 5 after its
    // 24-byte header.
    const Bytes frames[] = {
        Bytes(26, 0),
        {0xD0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6, 0, 0, 4, 4, 1}, // category 4
    };
    for (const Bytes &f : frames)
        ap_handle_radio_measurement(bss, f.data(), f.size());
    EXPECT_TRUE(actions.empty());
    // An element running past the frame ends the walk; the request is still answered.
    request(2, {38, 200, 1, 0, 8});
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(reports(actions[0].body).size(), 1u);
}

} // namespace

namespace {

// The EAP users of a BSS: the two WPS identities when WPS is on, nothing else.
TEST_F(ApNeighbour, EapUsersAreTheWpsIdentities) {
    // The server methods are registered only if WSC is absent, and released at the end only in
    // that case. State left by other tests is therefore kept.
    const bool registered = eap_server_method_find(0x372a, 1) != nullptr;
    if (!registered) {
        ASSERT_EQ(eap_server_register_methods(), 0);
    }
    int vendor = 0;
    const unsigned int wsc = eap_server_method_type_by_name("WSC", &vendor);
    EXPECT_EQ(vendor, 0x372a);
    EXPECT_EQ(wsc, 1u);
    struct Case {
        const char *what;
        int wps_state;
        const char *ap_pin;
        const char *identity;
        int result;
        const char *password; // null: none
    };
    const Case cases[] = {
        {"enrollee", 2, "12345670", AP_WSC_ID_ENROLLEE, 0, nullptr},
        {"registrar with the AP PIN", 2, "12345670", AP_WSC_ID_REGISTRAR, 0, "12345670"},
        {"registrar without a PIN", 1, nullptr, AP_WSC_ID_REGISTRAR, 0, ""},
        {"registrar with WPS off", 0, "12345670", AP_WSC_ID_REGISTRAR, -1, nullptr},
        {"enrollee name cut short", 2, nullptr, "WFA-SimpleConfig-Enrollee-1-", -1, nullptr},
        {"anyone else", 2, nullptr, "alice", -1, nullptr},
    };
    for (const Case &c : cases) {
        conf->bss[0]->wps_state = c.wps_state;
        free(conf->bss[0]->ap_pin);
        // Replaces the AP PIN for each case, freeing the previous one.
        conf->bss[0]->ap_pin = c.ap_pin ? strdup(c.ap_pin) : nullptr;
        // Zeroed for each case; its password is freed at the end of every pass, whatever the
        // result.
        eap_user user{};
        EXPECT_EQ(
            ap_get_eap_user(bss, reinterpret_cast<const uint8_t *>(c.identity), strlen(c.identity), 0, &user),
            c.result)
            << c.what;
        if (c.result == 0) {
            EXPECT_EQ(user.methods[0].vendor, vendor) << c.what;
            EXPECT_EQ(user.methods[0].method, wsc) << c.what;
            // The method list ends after WSC, so the second entry is all zero.
            EXPECT_EQ(user.methods[1].vendor, 0) << c.what;
            EXPECT_EQ(user.methods[1].method, 0u) << c.what;
            if (c.password == nullptr) {
                EXPECT_EQ(user.password, nullptr) << c.what;
            } else {
                ASSERT_NE(user.password, nullptr) << c.what;
                EXPECT_EQ(std::string(reinterpret_cast<char *>(user.password), user.password_len), c.password)
                    << c.what;
            }
        }
        free(user.password);
    }
    if (!registered) eap_server_methods_release_all();
}

} // namespace
