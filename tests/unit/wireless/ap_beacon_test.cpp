// The AP's beacon and probe response against a driver table that records what set_ap
// and send_mlme get: the elements of head and tail in their order, the rates, the hidden
// SSID modes, the RSN element and privacy of WPA2-PSK, the parameters of set_ap, and
// which probe requests are answered and how; the BSS-load element, its timer and the
// channel surveys behind it.
#include "wireless/ap/ap_beacon.h"
#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_csa.h"
#include "wireless/ap/ap_events.h"
#include "wireless/ap/ap_hw_features.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/ap/wpa_auth.h"
#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/eloop.h"
#include "wireless/core/wpabuf.h"
#include "wireless/rsn/wpa_common.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// One frame handed to send_mlme: its bytes, the noack flag and the offsets of the channel-switch
// count bytes inside the frame.
struct Sent {
    Bytes frame;
    int noack;
    std::vector<uint16_t> csa_offs;
};

// Each set_ap call appends one entry to params, heads, tails, ssids and the three extra-element
// vectors, so index i of every vector belongs to the same call; tests that clear only some vectors
// read just those at index 0.
struct Recorder {
    std::vector<wpa_driver_ap_params> params;
    std::vector<Bytes> heads, tails, ssids;
    // A null buffer from set_ap is stored as an empty vector, so absent and empty extra elements
    // compare alike.
    std::vector<Bytes> beacon_ies, proberesp_ies, assocresp_ies; // the extra elements
    std::vector<Sent> mlme;
};
// Driver callbacks get only drv_priv, not the fixture, so they reach the recorder through this
// global; SetUp points it at the fixture's Recorder and TearDown clears it, and the callbacks
// dereference it unchecked.
Recorder *rec = nullptr;
// Only its address is used, as drv_priv; no callback reads it.
int token;

// Both addresses have the locally administered bit set in the first octet; own is the AP's BSSID
// and peer the probing station.
const uint8_t own[6] = {0x02, 0x00, 0x00, 0x00, 0x01, 0x00};
const uint8_t peer[6] = {0x02, 0x00, 0x00, 0x00, 0x02, 0x00};
const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Copies head, tail and SSID bytes out at call time so the tests can check them after
// ap_set_beacon returns, without relying on the buffers behind p; the params struct itself is
// copied shallowly and only its scalar fields and the freq pointer's non-null-ness are read.
int set_ap(void *, wpa_driver_ap_params *p) {
    rec->params.push_back(*p);
    rec->heads.emplace_back(p->head, p->head + p->head_len);
    rec->tails.emplace_back(p->tail, p->tail + p->tail_len);
    rec->ssids.emplace_back(p->ssid, p->ssid + p->ssid_len);
    auto bytes = [](const wpa_buf *b) {
        return b ? Bytes(wpa_buf_head(b), wpa_buf_head(b) + wpa_buf_len(b)) : Bytes{};
    };
    rec->beacon_ies.push_back(bytes(p->beacon_ies));
    rec->proberesp_ies.push_back(bytes(p->proberesp_ies));
    rec->assocresp_ies.push_back(bytes(p->assocresp_ies));
    return 0;
}
// Records every management frame the AP sends; the unsigned int argument is ignored.
int send_mlme(void *, const uint8_t *data, size_t len, int noack, unsigned int, const uint16_t *offs,
              size_t n_offs) {
    rec->mlme.push_back({Bytes(data, data + len), noack, std::vector<uint16_t>(offs, offs + n_offs)});
    return 0;
}
// Value-initialised, so every operation other than set_ap and send_mlme stays null.
wpa_driver_ops make_ops() {
    wpa_driver_ops o{};
    o.name = "recorder";
    o.set_ap = set_ap;
    o.send_mlme = send_mlme;
    return o;
}
// Built once at static initialisation; the CSA and survey tables below start from the same
// make_ops.
const wpa_driver_ops recorder_ops = make_ops();

// The element ids of a run of elements, in order.
std::vector<int> element_ids(const Bytes &b, size_t from) {
    // Walks id/length pairs: from an offset i the next element starts at i + 2 + length, e.g. {0,
    // 3, 'l', 'a', 'b', 1, ...} yields 0 and then jumps to offset 5; it stops when fewer than two
    // bytes remain.
    std::vector<int> ids;
    for (size_t i = from; i + 2 <= b.size(); i += 2 + b[i + 1])
        ids.push_back(b[i]);
    return ids;
}
// One element's body (empty vector and a failure when absent).
Bytes element(const Bytes &b, size_t from, int id) {
    // Returns the first element with the id, so with two 221 elements only the earlier one is
    // reachable through it.
    for (size_t i = from; i + 2 <= b.size(); i += 2 + b[i + 1])
        if (b[i] == id)
            return Bytes(b.begin() + static_cast<long>(i) + 2,
                         b.begin() + static_cast<long>(i) + 2 + b[i + 1]);
    // Reports a non-fatal failure, so the caller's comparison also fails against the empty body
    // and the test goes on.
    ADD_FAILURE() << "no element " << id;
    return {};
}

// Element parsing of beacons and probe responses starts at 36; the capability field is bytes 34
// and 35, read little-endian by the tests.
constexpr size_t FIXED = 24 + 12; // header, timestamp, interval, capability

// A single-BSS 802.11g AP on channel 11 (2462 MHz), SSID "lab", WMM off, beacon interval 100 TU,
// whose driver is the recorder.
struct ApBeacon : ::testing::Test {
    Recorder r;
    ap_interface *iface = nullptr;
    ap_config *conf = nullptr;
    ap_bss *bss = nullptr;
    hw_mode_info mode{};
    // Rates in units of 100 kb/s; on air they are halved into 500 kb/s units, e.g. 55 becomes 11
    // (0x0b) and 540 becomes 108 (0x6c), with 0x80 marking a basic rate.
    int rates[12] = {10, 20, 55, 110, 60, 90, 120, 180, 240, 360, 480, 540};

    // rec is set before anything else so that every driver call during the test lands in this
    // fixture's recorder.
    void SetUp() override {
        rec = &r;
        conf = apd_config_new_default();
        conf->hw_mode = HW_MODE_IEEE80211G;
        conf->channel = 11;
        conf->beacon_int = 100;
        memcpy(conf->bss[0]->ssid.ssid, "lab", 3);
        conf->bss[0]->ssid.ssid_len = 3;
        conf->bss[0]->ssid.ssid_set = 1;
        conf->bss[0]->wmm_enabled = 0;
        iface = ap_iface_alloc(nullptr);
        iface->conf = conf;
        iface->num_bss = 1;
        iface->bss = static_cast<ap_bss **>(calloc(1, sizeof(ap_bss *)));
        // The BSS is both stored in the interface's one slot and kept in the fixture for the
        // tests.
        bss = iface->bss[0] = ap_bss_alloc(iface, conf, conf->bss[0]);
        // Every driver call of this BSS goes to the recorder table unless a test swaps in another
        // table.
        bss->driver = &recorder_ops;
        bss->drv_priv = &token;
        memcpy(bss->own_addr, own, 6);
        mode.mode = HW_MODE_IEEE80211G;
        mode.num_rates = 12;
        mode.rates = rates;
        iface->current_mode = &mode;
        iface->freq = 2462;
        // Fills the interface's supported and basic rate lists from mode and the configuration;
        // the tests then read them back out of the beacon and the set_ap parameters.
        ASSERT_EQ(ap_prepare_rates(iface, &mode), 0);
    }
    // The authenticator is torn down first, while the BSS it hangs on still exists; tests that
    // never initialised WPA also pass through it.
    void TearDown() override {
        ap_wpa_auth_deinit(bss);
        // current_mode points at the fixture's own mode, so it is detached before the interface is
        // freed.
        iface->current_mode = nullptr;
        ap_iface_free(iface);
        rec = nullptr;
    }
    // WPA2-PSK with CCMP as pairwise and group cipher; the authenticator must be initialised
    // before ap_set_beacon so that its RSN element is there to go into the tail.
    void wpa2_psk() {
        ap_bss_config *b = conf->bss[0];
        b->wpa = WPA_PROTO_RSN;
        b->wpa_key_mgmt = WPA_KEY_MGMT_PSK;
        b->rsn_pairwise = WPA_CIPHER_CCMP;
        b->wpa_group = WPA_CIPHER_CCMP;
        ASSERT_EQ(ap_wpa_auth_init(bss), 0);
    }
    // A probe request from the peer: SSID, rates and the given further elements.
    Bytes probe(const uint8_t *da, const std::string &ssid, const Bytes &extra = {}) {
        // Frame control 0x40 is a probe request, followed by a zero duration; the three addresses
        // that follow are DA, SA (the peer) and a wildcard BSSID.
        Bytes f = {0x40, 0x00, 0x00, 0x00};
        f.insert(f.end(), da, da + 6);
        f.insert(f.end(), peer, peer + 6);
        f.insert(f.end(), broadcast, broadcast + 6);
        // Two zero bytes of sequence control, then the SSID element header: id 0 and the SSID's
        // length, zero for a wildcard.
        f.insert(f.end(), {0, 0, 0, static_cast<uint8_t>(ssid.size())});
        f.insert(f.end(), ssid.begin(), ssid.end());
        // Supported Rates element with 1, 2, 5.5 and 11 Mb/s, all marked as non-basic.
        f.insert(f.end(), {1, 4, 0x02, 0x04, 0x0b, 0x16});
        f.insert(f.end(), extra.begin(), extra.end());
        return f;
    }
};

// The default open AP: the beacon head holds header, fixed fields, SSID, rates and DS parameter
// set; the tail holds ERP and the rates beyond the eighth.
TEST_F(ApBeacon, OpenBeaconCarriesItsElementsInOrderWithRatesAndNoPrivacy) {
    ASSERT_EQ(ap_set_beacon(bss), 0);
    ASSERT_EQ(r.params.size(), 1u);
    const Bytes &head = r.heads[0], &tail = r.tails[0];
    ASSERT_GE(head.size(), FIXED);
    // 0x80 is a beacon frame with a zero duration; DA is broadcast, SA and BSSID are the AP's
    // address.
    EXPECT_EQ(Bytes(head.begin(), head.begin() + 4), (Bytes{0x80, 0, 0, 0}));
    EXPECT_EQ(Bytes(head.begin() + 4, head.begin() + 10), Bytes(broadcast, broadcast + 6));
    EXPECT_EQ(Bytes(head.begin() + 10, head.begin() + 16), Bytes(own, own + 6));
    EXPECT_EQ(Bytes(head.begin() + 16, head.begin() + 22), Bytes(own, own + 6));
    // The timestamp goes out as eight zero bytes.
    EXPECT_EQ(Bytes(head.begin() + 24, head.begin() + 32), Bytes(8, 0));
    EXPECT_EQ(head[32] | head[33] << 8, 100);
    // 0x0001 is ESS and 0x0400 is short slot time; 0x0010 (privacy) is clear.
    EXPECT_EQ(head[34] | head[35] << 8, 0x0401); // ESS and short slot time, no privacy
    EXPECT_EQ(element_ids(head, FIXED), (std::vector<int>{0, 1, 3}));
    EXPECT_EQ(element(head, FIXED, 0), (Bytes{'l', 'a', 'b'}));
    // Of the twelve rates only the first eight fit here; 1, 2, 5.5 and 11 Mb/s carry 0x80 as the
    // default basic rates, e.g. 10 → 2 | 0x80 = 0x82.
    EXPECT_EQ(element(head, FIXED, 1), (Bytes{0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24}));
    EXPECT_EQ(element(head, FIXED, 3), (Bytes{11}));
    // ERP (42) and Extended Supported Rates (50) carrying the four rates that did not fit into the
    // head.
    EXPECT_EQ(element_ids(tail, 0), (std::vector<int>{42, 50}));
    EXPECT_EQ(element(tail, 0, 42), (Bytes{0x04})); // long preamble configured
    EXPECT_EQ(element(tail, 0, 50), (Bytes{0x30, 0x48, 0x60, 0x6c}));

    const wpa_driver_ap_params &p = r.params[0];
    EXPECT_EQ(r.ssids[0], (Bytes{'l', 'a', 'b'}));
    EXPECT_EQ(p.hide_ssid, 0);
    EXPECT_EQ(p.privacy, 0);
    EXPECT_EQ(p.wpa_version, 0u);
    EXPECT_EQ(p.beacon_int, 100);
    EXPECT_EQ(p.cts_protect, 0);
    EXPECT_EQ(p.short_slot_time, 1);
    // -1 here goes with an AP configured without HT.
    EXPECT_EQ(p.ht_opmode, -1);
    ASSERT_NE(p.freq, nullptr);
    // The basic rate list ends with -1 after four entries: 1, 2, 5.5 and 11 Mb/s.
    EXPECT_EQ(p.basic_rates[0], 10);
    EXPECT_EQ(p.basic_rates[4], -1);
    EXPECT_TRUE(bss->beacon_set_done);
}

// Mode 0 sends the real SSID, mode 1 an SSID element of length zero, mode 2 zeros of the same
// length; a directly built probe response always names the SSID.
TEST_F(ApBeacon, HiddenSsidModesHideOnlyTheBeaconsSsid) {
    struct Case {
        int mode;
        Bytes beacon_ssid;
    } cases[] = {{0, {'l', 'a', 'b'}}, {1, {}}, {2, {0, 0, 0}}};
    // params and heads are cleared so that index 0 is this iteration's beacon; the other recorder
    // vectors keep growing and are not read.
    for (const Case &c : cases) {
        conf->bss[0]->ignore_broadcast_ssid = c.mode;
        r.params.clear();
        r.heads.clear();
        ASSERT_EQ(ap_set_beacon(bss), 0);
        EXPECT_EQ(element(r.heads[0], FIXED, 0), c.beacon_ssid) << c.mode;
        EXPECT_EQ(r.params[0].hide_ssid, c.mode);
        // Built directly rather than through a probe request, so it does not depend on the
        // request-matching rules tested further below.
        wpa_buf *resp = ap_build_probe_response(bss, peer, 0);
        ASSERT_NE(resp, nullptr);
        const Bytes pr(wpa_buf_head(resp), wpa_buf_head(resp) + wpa_buf_len(resp));
        wpa_buf_free(resp);
        EXPECT_EQ(element(pr, FIXED, 0), (Bytes{'l', 'a', 'b'})) << c.mode;
    }
}

// WPA2-PSK sets privacy in the capability field and appends the RSN element after ERP and the
// extended rates.
TEST_F(ApBeacon, Wpa2PskAnnouncesRsnAndPrivacy) {
    wpa2_psk();
    ASSERT_EQ(ap_set_beacon(bss), 0);
    const Bytes &head = r.heads[0];
    // 0x0411 adds privacy (0x0010) to ESS and short slot time.
    EXPECT_EQ(head[34] | head[35] << 8, 0x0411);
    EXPECT_EQ(element_ids(r.tails[0], 0), (std::vector<int>{42, 50, 48}));
    // RSN body: version 1, group suite 00-0f-ac:4 (CCMP), one pairwise suite CCMP, one AKM suite
    // 00-0f-ac:2 (PSK), capabilities zero.
    EXPECT_EQ(element(r.tails[0], 0, 48),
              (Bytes{1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, 2, 0, 0}));
    EXPECT_EQ(r.params[0].privacy, 1);
    EXPECT_EQ(r.params[0].wpa_version, static_cast<unsigned>(WPA_PROTO_RSN));
    EXPECT_EQ(r.params[0].pairwise_ciphers, static_cast<unsigned>(WPA_CIPHER_CCMP));
}

// With both protocols the RSN element (48) comes before the WPA vendor element (221), and both are
// the authenticator's own bytes.
TEST_F(ApBeacon, WpaAndRsnTogetherAnnounceTheAuthenticatorsElementsRsnFirst) {
    ap_bss_config *b = conf->bss[0];
    b->wpa = WPA_PROTO_RSN | WPA_PROTO_WPA;
    b->wpa_key_mgmt = WPA_KEY_MGMT_PSK;
    b->wpa_pairwise = WPA_CIPHER_TKIP;
    b->rsn_pairwise = WPA_CIPHER_CCMP;
    b->wpa_group = WPA_CIPHER_TKIP;
    ASSERT_EQ(ap_wpa_auth_init(bss), 0);
    // The authenticator's element bytes are taken before the beacon is set, so the probe response
    // can be checked against exactly what the authenticator holds.
    size_t own_len = 0;
    const uint8_t *own_ie =
        wpa_auth_get_own_elements(static_cast<wpa_auth_context *>(bss->wpa_auth), &own_len);
    ASSERT_NE(own_ie, nullptr);
    const Bytes own_elements(own_ie, own_ie + own_len);

    ASSERT_EQ(ap_set_beacon(bss), 0);
    EXPECT_EQ(element_ids(r.tails[0], 0), (std::vector<int>{42, 50, 48, 221}));
    EXPECT_EQ(element(r.tails[0], 0, 48),
              (Bytes{1, 0, 0x00, 0x0f, 0xac, 2, 1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, 2, 0, 0}));
    // WPA vendor element: OUI 00-50-f2 type 1, version 1, group TKIP (00-50-f2:2), one pairwise
    // TKIP, one AKM PSK (00-50-f2:2); the RSN element above has TKIP as group and CCMP as
    // pairwise.
    EXPECT_EQ(element(r.tails[0], 0, 221), (Bytes{0x00, 0x50, 0xf2, 1,    1, 0, 0x00, 0x50, 0xf2, 2,    1,
                                                  0,    0x00, 0x50, 0xf2, 2, 1, 0,    0x00, 0x50, 0xf2, 2}));
    // The probe response carries the very bytes that message 3/4 repeats.
    wpa_buf *resp = ap_build_probe_response(bss, peer, 0);
    ASSERT_NE(resp, nullptr);
    const Bytes pr(wpa_buf_head(resp), wpa_buf_head(resp) + wpa_buf_len(resp));
    wpa_buf_free(resp);
    // std::search requires the authenticator's bytes as one contiguous run, not merely both
    // elements somewhere in the frame.
    EXPECT_NE(std::search(pr.begin(), pr.end(), own_elements.begin(), own_elements.end()), pr.end());
}

// The WMM parameter element follows ERP and the extended rates, and the configured vendor elements
// come last of all, byte for byte.
TEST_F(ApBeacon, WmmAndVendorElementsCloseTheTail) {
    conf->bss[0]->wmm_enabled = 1;
    conf->bss[0]->vendor_elements = wpa_buf_parse_hex("dd0400112233");
    ASSERT_EQ(ap_set_beacon(bss), 0);
    EXPECT_EQ(element_ids(r.tails[0], 0), (std::vector<int>{42, 50, 221, 221}));
    const Bytes wmm = element(r.tails[0], 0, 221);
    // The element found is the first 221, the WMM one: OUI 00-50-f2, type 2, subtype 1, version 1,
    // then QoS info, a reserved byte and four 4-byte AC records starting at offset 8.
    ASSERT_EQ(wmm.size(), 24u);
    EXPECT_EQ(Bytes(wmm.begin(), wmm.begin() + 6), (Bytes{0x00, 0x50, 0xf2, 2, 1, 1}));
    // Bits 5 and 6 of each record's ACI/AIFSN byte hold the ACI, so the records are expected in
    // ACI order 0 to 3.
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(wmm[8 + 4 * i] >> 5, i); // ACI of each access category
    // The vendor element parsed from hex ends the tail unchanged.
    EXPECT_EQ(Bytes(r.tails[0].end() - 6, r.tails[0].end()), (Bytes{0xdd, 4, 0x00, 0x11, 0x22, 0x33}));
}

TEST_F(ApBeacon, ExtraElementsForTheDriverCarryExtendedCapabilitiesAndTheWpsElements) {
    // A driver with one byte of extended capabilities that can switch channels: extended
    // channel switching in the extended capabilities.
    static const uint8_t drv_capa[1] = {0x00}, drv_mask[1] = {0x00};
    // One byte of driver extended capabilities, all zero, with a zero mask.
    iface->extended_capa = drv_capa;
    iface->extended_capa_mask = drv_mask;
    iface->extended_capa_len = 1;
    // Driver channel-switch support makes the AP set extended channel switching, bit 2 of the
    // first byte, which shows up as the body 0x04 of element 127.
    iface->drv_flags = WPA_DRIVER_FLAGS_AP_CSA;
    conf->bss[0]->vendor_elements = wpa_buf_parse_hex("dd0400112233");
    conf->bss[0]->assocresp_elements = wpa_buf_parse_hex("dd0400445566");
    ASSERT_EQ(ap_set_beacon(bss), 0);
    EXPECT_EQ(r.beacon_ies[0], (Bytes{0xdd, 4, 0x00, 0x11, 0x22, 0x33}));
    EXPECT_EQ(r.proberesp_ies[0], (Bytes{0xdd, 4, 0x00, 0x11, 0x22, 0x33}));
    // Association responses get Extended Capabilities first and then the configured assocresp
    // elements; beacons and probe responses get only the vendor elements.
    EXPECT_EQ(r.assocresp_ies[0], (Bytes{127, 1, 0x04, 0xdd, 4, 0x00, 0x44, 0x55, 0x66}));

    // With WPS: the registrar's Beacon and Probe Response elements, and the WPS element
    // of association responses (Response Type 3, an AP).
    int wps_context;
    // A local int serves only as a non-null WPS pointer; it is reset right after the call so no
    // pointer to it outlives the test body.
    bss->wps = &wps_context;
    // The two WPS buffers differ only in their last byte, so the checks below can tell which one
    // went into which frame.
    bss->wps_beacon_ie = wpa_buf_parse_hex("dd090050f204104a000110");
    bss->wps_probe_resp_ie = wpa_buf_parse_hex("dd090050f204104a000120");
    ASSERT_EQ(ap_set_beacon(bss), 0);
    bss->wps = nullptr;
    // With WPS the registrar's element precedes the vendor element in the beacon extras and, with
    // its own bytes, in the probe response extras.
    EXPECT_EQ(r.beacon_ies[1], (Bytes{0xdd, 9, 0x00, 0x50, 0xf2, 0x04, 0x10, 0x4a, 0x00, 0x01, 0x10, 0xdd, 4,
                                      0x00, 0x11, 0x22, 0x33}));
    EXPECT_EQ(r.proberesp_ies[1], (Bytes{0xdd, 9, 0x00, 0x50, 0xf2, 0x04, 0x10, 0x4a, 0x00, 0x01, 0x20, 0xdd,
                                         4, 0x00, 0x11, 0x22, 0x33}));
    // The association response extras are Extended Capabilities (3 bytes), a WPS element the AP
    // builds itself, and the 6-byte configured element.
    const Bytes &assoc = r.assocresp_ies[1];
    ASSERT_GT(assoc.size(), 9u);
    EXPECT_EQ(Bytes(assoc.begin(), assoc.begin() + 3), (Bytes{127, 1, 0x04}));
    // The length byte follows from the total: 3 + (2 + L) + 6 = size, so L = size − 11; the body
    // opens with the WPS OUI 00-50-f2-04.
    EXPECT_EQ(Bytes(assoc.begin() + 3, assoc.begin() + 9),
              (Bytes{0xdd, static_cast<uint8_t>(assoc.size() - 11), 0x00, 0x50, 0xf2, 0x04}));
    // WPS attribute 0x103b (Response Type) of length 1 with value 3, found anywhere inside the
    // association response extras.
    const Bytes response_type = {0x10, 0x3b, 0x00, 0x01, 0x03};
    EXPECT_NE(std::search(assoc.begin(), assoc.end(), response_type.begin(), response_type.end()),
              assoc.end());
    EXPECT_EQ(Bytes(assoc.end() - 6, assoc.end()), (Bytes{0xdd, 4, 0x00, 0x44, 0x55, 0x66}));
    // The test made these buffers, so it frees them and clears the fields itself.
    wpa_buf_free(bss->wps_beacon_ie);
    wpa_buf_free(bss->wps_probe_resp_ie);
    bss->wps_beacon_ie = bss->wps_probe_resp_ie = nullptr;
}

// With csa_in_progress set, ap_set_beacon returns -1 without calling set_ap.
TEST_F(ApBeacon, DuringAChannelSwitchNothingGoesToTheDriver) {
    bss->csa_in_progress = 1;
    EXPECT_EQ(ap_set_beacon(bss), -1);
    EXPECT_TRUE(r.params.empty());
}

// The return value counts the responses sent and must match the frames recorded; noack is 1 only
// when a wildcard SSID came to the broadcast address.
TEST_F(ApBeacon, ProbeRequestsAreAnsweredByTheirSsidChannelAndHiddenMode) {
    struct Case {
        const char *what;
        int hidden;
        const uint8_t *da;
        std::string ssid;
        Bytes extra;
        int answered;
        int noack;
    } cases[] = {
        {"broadcast wildcard", 0, broadcast, "", {}, 1, 1},
        {"directed exact", 0, own, "lab", {}, 1, 0},
        {"broadcast exact", 0, broadcast, "lab", {}, 1, 0},
        {"other SSID", 0, broadcast, "other", {}, 0, 0},
        {"other channel", 0, broadcast, "", {3, 1, 6}, 0, 0},
        {"own channel", 0, broadcast, "", {3, 1, 11}, 1, 1},
        {"hidden wildcard", 2, broadcast, "", {}, 0, 0},
        {"hidden exact", 2, broadcast, "lab", {}, 1, 0},
        {"list with own SSID", 0, broadcast, "x", {84, 5, 0, 3, 'l', 'a', 'b'}, 1, 0},
    };
    // Each case sets its own hidden mode and clears the sent frames, so nothing carries over from
    // the previous case.
    for (const Case &c : cases) {
        conf->bss[0]->ignore_broadcast_ssid = c.hidden;
        r.mlme.clear();
        const Bytes f = probe(c.da, c.ssid, c.extra);
        // The last argument, -40, is passed the same in every case.
        EXPECT_EQ(ap_handle_probe_request(bss, f.data(), f.size(), -40), c.answered) << c.what;
        // ASSERT stops the test here so that an unexpected number of frames is never indexed.
        ASSERT_EQ(r.mlme.size(), static_cast<size_t>(c.answered)) << c.what;
        if (!c.answered) continue;
        const Bytes &resp = r.mlme[0].frame;
        // A broadcast wildcard request is answered without asking for an ACK; an exact SSID, even
        // to the broadcast address, is answered with one.
        EXPECT_EQ(r.mlme[0].noack, c.noack) << c.what;
        EXPECT_EQ(resp[0], 0x50) << c.what;
        EXPECT_EQ(Bytes(resp.begin() + 4, resp.begin() + 10), Bytes(peer, peer + 6)) << c.what;
        EXPECT_EQ(element(resp, FIXED, 0), (Bytes{'l', 'a', 'b'})) << c.what;
        EXPECT_EQ(element_ids(resp, FIXED), (std::vector<int>{0, 1, 3, 42, 50})) << c.what;
    }
    // Twenty bytes are shorter than the 24-byte management header and get the return value 0.
    const Bytes runt(20, 0);
    EXPECT_EQ(ap_handle_probe_request(bss, runt.data(), runt.size(), -40), 0);
}

// Configured lists replace the mode's rates: 1, 2, 6 and 12 Mb/s supported, 6 Mb/s basic; both
// lists end with -1.
TEST_F(ApBeacon, RatesFollowTheConfiguredSupportedAndBasicLists) {
    static const int supported[] = {10, 20, 60, 120, -1};
    static const int basic[] = {60, -1};
    conf->supported_rates = static_cast<int *>(malloc(sizeof(supported)));
    memcpy(conf->supported_rates, supported, sizeof(supported));
    conf->basic_rates = static_cast<int *>(malloc(sizeof(basic)));
    memcpy(conf->basic_rates, basic, sizeof(basic));
    ASSERT_EQ(ap_prepare_rates(iface, &mode), 0);
    ASSERT_EQ(ap_set_beacon(bss), 0);
    // 10 → 0x02, 20 → 0x04, 60 → 12 | 0x80 = 0x8c (basic), 120 → 0x18; four rates fit into one
    // element, so no element 50 follows.
    EXPECT_EQ(element(r.heads[0], FIXED, 1), (Bytes{0x02, 0x04, 0x8c, 0x18}));
    EXPECT_EQ(element_ids(r.tails[0], 0), (std::vector<int>{42}));
    // No basic rate among the supported ones: the rates cannot be used.
    static const int none[] = {540, -1};
    memcpy(conf->basic_rates, none, sizeof(none));
    // The replacement list has the same size as the allocation it is copied into; a basic rate
    // missing from the supported ones makes ap_prepare_rates fail.
    EXPECT_EQ(ap_prepare_rates(iface, &mode), -1);
}

// ---- Radar channels: Country, Power Constraint, Spectrum Management ----------------

// A 5 GHz radio under a regulatory domain: 36-48 at 23 dBm, 52-64 at 20 dBm with radar
// detection, 100 disabled, 104 at 20 dBm; the AP on channel 52 with 802.11d and 802.11h.
struct ApBeacon5 : ApBeacon {
    // Ten 5 GHz channels and the eight OFDM rates that replace the fixture's 2.4 GHz ones.
    hw_channel_info chans[10]{};
    int ofdm[8] = {60, 90, 120, 180, 240, 360, 480, 540};
    void SetUp() override {
        ApBeacon::SetUp();
        // Frequencies follow 5000 + 5 × channel, e.g. channel 52 gives 5260 MHz, which is set as
        // the interface frequency below.
        const int numbers[] = {36, 40, 44, 48, 52, 56, 60, 64, 100, 104};
        for (int i = 0; i < 10; i++) {
            chans[i].chan = static_cast<short>(numbers[i]);
            chans[i].freq = 5000 + 5 * numbers[i];
            chans[i].max_tx_power = numbers[i] < 52 ? 23 : 20;
            if (numbers[i] >= 52 && numbers[i] <= 64) chans[i].flag = AP_CHAN_RADAR;
        }
        // Index 8 is channel 100; overwriting its flag disables it, which splits the 20 dBm
        // channels into two runs in the Country element.
        chans[8].flag = AP_CHAN_DISABLED;
        mode.mode = HW_MODE_IEEE80211A;
        mode.channels = chans;
        mode.num_channels = 10;
        mode.rates = ofdm;
        mode.num_rates = 8;
        conf->hw_mode = HW_MODE_IEEE80211A;
        conf->channel = 52;
        conf->ieee80211d = 1;
        conf->ieee80211h = 1;
        // The third country byte is a space.
        memcpy(conf->country, "DE ", 3);
        iface->freq = 5260;
        // Rates are prepared again because mode now holds the OFDM rates.
        ASSERT_EQ(ap_prepare_rates(iface, &mode), 0);
    }
    // A probe response built directly, outside the probe-request path, as raw bytes.
    Bytes probe_response() {
        wpa_buf *resp = ap_build_probe_response(bss, peer, 0);
        EXPECT_NE(resp, nullptr);
        const Bytes pr(wpa_buf_head(resp), wpa_buf_head(resp) + wpa_buf_len(resp));
        wpa_buf_free(resp);
        return pr;
    }
};

// On a radar channel with 802.11h the AP sets spectrum management in its capabilities and sends a
// Power Constraint; Country comes first in the tail.
TEST_F(ApBeacon5, RadarChannelAnnouncesCountryPowerConstraintAndSpectrumManagement) {
    // The country's runs: 36-48 at 23 dBm, 52-64 at 20 dBm, 104 alone (100 is disabled),
    // padded to an even length.
    const Bytes country = {'D', 'E', ' ', 36, 4, 23, 52, 4, 20, 104, 1, 20};
    // The 5 GHz tail carries no ERP or extended rates: the eight OFDM rates fit into the head.
    ASSERT_EQ(ap_set_beacon(bss), 0);
    const Bytes &head = r.heads[0];
    // 0x0100 is spectrum management; short slot time (0x0400) does not appear at 5 GHz.
    EXPECT_EQ(head[34] | head[35] << 8, 0x0101); // ESS and spectrum management
    EXPECT_EQ(element_ids(r.tails[0], 0), (std::vector<int>{7, 32}));
    EXPECT_EQ(element(r.tails[0], 0, 7), country);
    // No constraint is configured, so the DFS default of 3 dB goes out on radar channel 52.
    EXPECT_EQ(element(r.tails[0], 0, 32), Bytes{3});
    const Bytes pr = probe_response();
    // The probe response carries the same capability field and Country body as the beacon.
    EXPECT_EQ(pr[34] | pr[35] << 8, 0x0101);
    EXPECT_EQ(element_ids(pr, FIXED), (std::vector<int>{0, 1, 3, 7, 32}));
    EXPECT_EQ(element(pr, FIXED, 7), country);

    struct Case {
        const char *what;
        int channel, h, constraint, offload;
        uint16_t capab;
        std::vector<int> ids;
        int power;
    } cases[] = {
        {"no radar on the channel: no constraint to announce", 36, 1, -1, 0, 0x0001, {7}, 0},
        {"a configured constraint on a channel without radar", 36, 1, 6, 0, 0x0001, {7, 32}, 6},
        {"a configured constraint wins over the DFS default", 52, 1, 6, 0, 0x0101, {7, 32}, 6},
        {"the driver runs DFS itself", 52, 1, -1, 1, 0x0101, {7}, 0},
        {"without 802.11h", 52, 0, -1, 0, 0x0001, {7}, 0},
    };
    // Spectrum management follows a radar channel with 802.11h even when the driver offloads DFS;
    // the default constraint appears only without offload and without a configured value, and a
    // configured value always appears.
    for (const Case &c : cases) {
        conf->channel = c.channel;
        conf->ieee80211h = c.h;
        // -1 means no configured constraint.
        conf->local_pwr_constraint = c.constraint;
        iface->drv_flags = c.offload ? static_cast<uint32_t>(WPA_DRIVER_FLAGS_DFS_OFFLOAD) : 0u;
        r.heads.clear();
        r.tails.clear();
        // heads and tails are cleared so that index 0 is this case's beacon.
        ASSERT_EQ(ap_set_beacon(bss), 0) << c.what;
        EXPECT_EQ(r.heads[0][34] | r.heads[0][35] << 8, c.capab) << c.what;
        EXPECT_EQ(element_ids(r.tails[0], 0), c.ids) << c.what;
        // Cases whose power is 0 expect no Power Constraint, and their id lists check that.
        if (c.power) {
            EXPECT_EQ(element(r.tails[0], 0, 32), Bytes{static_cast<uint8_t>(c.power)}) << c.what;
        }
    }

    // Without 802.11d no country is announced.
    conf->ieee80211d = 0;
    // Left over from the loop's last case: channel 52, no constraint, no DFS offload.
    conf->ieee80211h = 0;
    r.tails.clear();
    ASSERT_EQ(ap_set_beacon(bss), 0);
    EXPECT_EQ(element_ids(r.tails[0], 0), std::vector<int>{});
}

// Equal power over a contiguous run collapses into one triplet of first channel, count and power;
// a list too long for one element is dropped instead of being cut.
TEST_F(ApBeacon5, CountryOfEqualPowerChannelsIsOneTripletAndNeverOverflows) {
    for (auto &ch : chans)
        ch.max_tx_power = 17, ch.flag = 0;
    // Only the first four channels, 36 to 48, all at 17 dBm without flags.
    mode.num_channels = 4; // 36, 40, 44, 48
    ASSERT_EQ(ap_set_beacon(bss), 0);
    // Three country bytes and the one triplet 36, 4, 17.
    EXPECT_EQ(element(r.tails[0], 0, 7), (Bytes{'D', 'E', ' ', 36, 4, 17}));

    // A radio of 100 channels that all differ in power: more runs than one element holds.
    std::vector<hw_channel_info> many(100);
    // Channels 1, 5, …, 397 with powers 0 to 99: no two neighbours share a power, so 100 triplets
    // would need 3 + 300 bytes, beyond the 255-byte element body.
    for (int i = 0; i < 100; i++) {
        many[static_cast<size_t>(i)].chan = static_cast<short>(1 + 4 * i);
        many[static_cast<size_t>(i)].max_tx_power = static_cast<uint8_t>(i);
    }
    // mode now points at a local vector, so the fixture's channels are restored before the test
    // returns.
    mode.channels = many.data();
    mode.num_channels = 100;
    conf->ieee80211h = 0;
    r.tails.clear();
    // With 802.11h off and the Country element dropped, the 5 GHz tail is empty.
    ASSERT_EQ(ap_set_beacon(bss), 0);
    EXPECT_EQ(element_ids(r.tails[0], 0), std::vector<int>{});
    mode.channels = chans;
    mode.num_channels = 10;
}

// ---- Channel switch announcements ---------------------------------------------------

// What the driver's switch_channel got: the counts at the counter offsets, the tails.
struct Switched {
    // Copies of what switch_channel received: the tails during and after the switch, the optional
    // probe response template and the count-byte offsets.
    Bytes during_tail, after_tail, during_probe;
    uint16_t beacon_offs[2], presp_offs[2];
};
// Global because switch_channel, like the other callbacks, has no fixture pointer; each test
// clears it before switching.
std::vector<Switched> switched;
// Copies the buffers while they are valid during the call and always returns success.
int switch_channel(void *, csa_settings *s) {
    Switched w{};
    w.during_tail.assign(s->beacon_csa.tail, s->beacon_csa.tail + s->beacon_csa.tail_len);
    w.after_tail.assign(s->beacon_after.tail, s->beacon_after.tail + s->beacon_after.tail_len);
    // The probe response template is copied only when one was built, i.e. when the driver answers
    // probes itself.
    if (s->beacon_csa.probe_resp)
        w.during_probe.assign(s->beacon_csa.probe_resp,
                              s->beacon_csa.probe_resp + s->beacon_csa.probe_resp_len);
    memcpy(w.beacon_offs, s->counter_offset_beacon, sizeof(w.beacon_offs));
    memcpy(w.presp_offs, s->counter_offset_presp, sizeof(w.presp_offs));
    switched.push_back(w);
    return 0;
}
// The recorder table plus switch_channel, so set_ap and send_mlme are still recorded during a
// switch.
wpa_driver_ops make_csa_ops() {
    wpa_driver_ops o = make_ops();
    o.switch_channel = switch_channel;
    return o;
}
const wpa_driver_ops csa_ops = make_csa_ops();

// A WPA2-PSK AP with driver channel switching; probe responses are answered by the AP itself, so
// the counts there are reported through send_mlme.
TEST_F(ApBeacon, ChannelSwitchAnnouncementsSitInTheirPlacesWithTheirCountOffsets) {
    wpa2_psk();
    bss->driver = &csa_ops;
    iface->drv_flags = WPA_DRIVER_FLAGS_AP_CSA;
    switched.clear();
    // Before the switch: the current operating class (81, channel 11) is announced.
    ASSERT_EQ(ap_set_beacon(bss), 0);
    // With AP_CSA the tail gains Supported Operating Classes (59) after the RSN element.
    EXPECT_EQ(element_ids(r.tails[0], 0), (std::vector<int>{42, 50, 48, 59}));
    EXPECT_EQ(element(r.tails[0], 0, 59), (Bytes{81, 0}));

    // The settings string gives count 7, frequency 2437 MHz (channel 6) and block tx.
    csa_settings s{};
    ASSERT_EQ(ap_chan_switch_parse("7 2437 blocktx", &s), 0);
    // switch_channel is called once, synchronously, within ap_switch_channel.
    ASSERT_EQ(ap_switch_channel(bss, &s), 0);
    ASSERT_EQ(switched.size(), 1u);
    const Switched &w = switched[0];
    // The announcing tail: CSA before ERP, ECSA after the RSN element and before the
    // operating classes; the driver gets the offsets of both count bytes.
    EXPECT_EQ(element_ids(w.during_tail, 0), (std::vector<int>{37, 42, 50, 48, 60, 59}));
    // CSA body: mode 1 (block tx), new channel 6, count 7.
    EXPECT_EQ(element(w.during_tail, 0, 37), (Bytes{1, 6, 7}));
    // ECSA body: mode 1, operating class 81, channel 6, count 7.
    EXPECT_EQ(element(w.during_tail, 0, 60), (Bytes{1, 81, 6, 7}));
    // Each offset points at a count byte: CSA has id, length, mode, channel, count, so its id is 4
    // bytes before; ECSA has one more byte, the class, so 5.
    ASSERT_LT(w.beacon_offs[1], w.during_tail.size());
    EXPECT_EQ(w.during_tail[w.beacon_offs[0] - 4], 37);
    EXPECT_EQ(w.during_tail[w.beacon_offs[0]], 7);
    EXPECT_EQ(w.during_tail[w.beacon_offs[1] - 5], 60);
    EXPECT_EQ(w.during_tail[w.beacon_offs[1]], 7);
    // Without probe response offload no template is built and both probe offsets stay zero.
    EXPECT_TRUE(w.during_probe.empty()); // the driver does not answer probe requests
    EXPECT_EQ(w.presp_offs[0] | w.presp_offs[1], 0);
    // After the switch the beacon announces nothing.
    EXPECT_EQ(element_ids(w.after_tail, 0), (std::vector<int>{42, 50, 48, 59}));

    // Probe responses during the switch announce it too, and tell the driver where the
    // counts are.
    r.mlme.clear();
    // A broadcast request naming "lab", answered while the switch is still in progress.
    const Bytes f = probe(broadcast, "lab");
    ASSERT_EQ(ap_handle_probe_request(bss, f.data(), f.size(), -40), 1);
    ASSERT_EQ(r.mlme.size(), 1u);
    const Sent &resp = r.mlme[0];
    // The same CSA and ECSA placement as in the announcing beacon tail, now after the head
    // elements.
    EXPECT_EQ(element_ids(resp.frame, FIXED), (std::vector<int>{0, 1, 3, 37, 42, 50, 48, 60, 59}));
    // send_mlme gets two offsets, one per count byte, in the same order as for the beacon.
    ASSERT_EQ(resp.csa_offs.size(), 2u);
    EXPECT_EQ(resp.frame[resp.csa_offs[0] - 4], 37);
    EXPECT_EQ(resp.frame[resp.csa_offs[0]], 7);
    EXPECT_EQ(resp.frame[resp.csa_offs[1] - 5], 60);
    EXPECT_EQ(resp.frame[resp.csa_offs[1]], 7);

    // The driver's report ends the switch: no more announcements, no offsets.
    ap_channel_switched(bss, 2437, 0, 0, 1, 2437, 0);
    // ap_channel_switched ends the switch and sets a plain beacon again, whose tail is the last
    // one recorded.
    EXPECT_FALSE(bss->csa_in_progress);
    EXPECT_EQ(element_ids(r.tails.back(), 0), (std::vector<int>{42, 50, 48, 59}));
    // Channel 6 is still in operating class 81.
    EXPECT_EQ(element(r.tails.back(), 0, 59), (Bytes{81, 0}));
    r.mlme.clear();
    ASSERT_EQ(ap_handle_probe_request(bss, f.data(), f.size(), -40), 1);
    // Without a switch in progress the response lacks 37 and 60 and send_mlme gets no offsets.
    EXPECT_EQ(element_ids(r.mlme[0].frame, FIXED), (std::vector<int>{0, 1, 3, 42, 50, 48, 59}));
    EXPECT_TRUE(r.mlme[0].csa_offs.empty());
}

// With probe response offload the driver receives an announcing probe response template and the
// offsets of its counts.
TEST_F(ApBeacon, DriverAnsweringProbesGetsTheAnnouncingTemplateWithItsCountOffsets) {
    bss->driver = &csa_ops;
    // No WPA here, so the template lacks an RSN element.
    iface->drv_flags = WPA_DRIVER_FLAGS_AP_CSA | WPA_DRIVER_FLAGS_PROBE_RESP_OFFLOAD;
    switched.clear();
    csa_settings s{};
    // Count 3, 2412 MHz (channel 1), no block tx, so the ECSA mode byte is 0.
    ASSERT_EQ(ap_chan_switch_parse("3 2412", &s), 0);
    ASSERT_EQ(ap_switch_channel(bss, &s), 0);
    ASSERT_EQ(switched.size(), 1u);
    const Switched &w = switched[0];
    ASSERT_FALSE(w.during_probe.empty());
    // 0x50 is a probe response frame.
    EXPECT_EQ(w.during_probe[0], 0x50);
    EXPECT_EQ(element_ids(w.during_probe, FIXED), (std::vector<int>{0, 1, 3, 37, 42, 50, 60, 59}));
    ASSERT_LT(w.presp_offs[1], w.during_probe.size());
    EXPECT_EQ(w.during_probe[w.presp_offs[0] - 4], 37);
    // Count bytes sit 4 (CSA) and 5 (ECSA) bytes after their element ids, as in the beacon.
    EXPECT_EQ(w.during_probe[w.presp_offs[0]], 3);
    EXPECT_EQ(w.during_probe[w.presp_offs[1] - 5], 60);
    EXPECT_EQ(w.during_probe[w.presp_offs[1]], 3);
    // Mode 0, class 81, channel 1, count 3.
    EXPECT_EQ(element(w.during_probe, FIXED, 60), (Bytes{0, 81, 1, 3}));
}

// ---- BSS load ----------------------------------------------------------------------

// The surveys the driver reports, one per request, in turn; what it was asked.
struct Surveys {
    // Answers are handed out one per request, front first; asked logs every requested frequency.
    std::vector<freq_survey> answers;
    std::vector<unsigned int> asked;
    // A negative result makes every request fail with that value before any answer is used.
    int result = 0;
    // The BSS that receives the survey events; set by the fixture after the BSS exists.
    ap_bss *bss = nullptr;
} surveys;
// Delivers the answer synchronously as an EVENT_SURVEY to the BSS before returning 0, so the
// survey is processed inside the driver call.
int get_survey(void *, unsigned int freq) {
    surveys.asked.push_back(freq);
    if (surveys.result < 0) return surveys.result;
    // With no answer left the request fails with -1.
    if (surveys.answers.empty()) return -1;
    freq_survey s = surveys.answers.front();
    surveys.answers.erase(surveys.answers.begin());
    // A one-entry result list filtered to the requested frequency; the entry may report another
    // frequency, which the tests use.
    wpa_event_data data{};
    data.survey_results.freq_filter = freq;
    data.survey_results.list = &s;
    data.survey_results.count = 1;
    apd_driver_event(surveys.bss, EVENT_SURVEY, &data);
    return 0;
}
wpa_driver_ops make_survey_ops() {
    wpa_driver_ops o = make_ops();
    o.get_survey = get_survey;
    return o;
}
const wpa_driver_ops survey_ops = make_survey_ops();

// A survey carrying only channel time and busy time.
freq_survey timed(unsigned int freq, uint64_t time, uint64_t busy) {
    freq_survey s{};
    s.freq = freq;
    s.filled = SURVEY_HAS_CHAN_TIME | SURVEY_HAS_CHAN_TIME_BUSY;
    s.channel_time = time;
    s.channel_time_busy = busy;
    return s;
}

// Channels 1 to 11 of the 2.4 GHz mode, channel 3 disabled.
struct ApBssLoad : ApBeacon {
    // Eleven 2.4 GHz channels; the BSS stays on channel 11 at 2462 MHz.
    hw_channel_info chans[11]{};
    void SetUp() override {
        ApBeacon::SetUp();
        for (int i = 0; i < 11; i++) {
            chans[i].chan = static_cast<short>(i + 1);
            // 2412 + 5 × i MHz, so channel 3 is 2422 MHz.
            chans[i].freq = 2412 + 5 * i;
        }
        // Disabled channel 3 lets the tests check that surveys of disabled channels are ignored.
        chans[2].flag = AP_CHAN_DISABLED;
        mode.channels = chans;
        mode.num_channels = 11;
        // The event loop is set up after the base fixture and torn down after the base TearDown.
        eloop_init();
        // The global survey state is reset for each test and bound to this fixture's BSS.
        surveys = Surveys{};
        surveys.bss = bss;
        bss->driver = &survey_ops;
    }
    void TearDown() override {
        ApBeacon::TearDown();
        eloop_destroy();
    }
    // The BSS Load element of the last beacon's tail.
    Bytes last_load() { return element(r.tails.back(), 0, 11); }
};

// Radio-measurement capability adds element 70; a BSS Load element appears only once an update
// period is configured.
TEST_F(ApBssLoad, ElementSitsInItsPlaceInBeaconsAndProbeResponsesOnlyWithAPeriod) {
    // Any non-zero first byte of the capabilities is enough to add element 70.
    conf->bss[0]->radio_measurements[0] = 0x02;
    ASSERT_EQ(ap_set_beacon(bss), 0);
    EXPECT_EQ(element_ids(r.tails.back(), 0), (std::vector<int>{42, 50, 70}));

    // A period, 3 stations and a channel utilisation of 77 taken from the interface without any
    // survey.
    conf->bss[0]->bss_load_update_period = 50;
    bss->num_sta = 3;
    iface->channel_utilization = 77;
    ASSERT_EQ(ap_set_beacon(bss), 0);
    // After the radio-measurement capabilities in the beacon ...
    EXPECT_EQ(element_ids(r.tails.back(), 0), (std::vector<int>{42, 50, 70, 11}));
    // Station count 3 as two little-endian bytes, utilisation 77, then two zero bytes of admission
    // capacity.
    EXPECT_EQ(last_load(), (Bytes{3, 0, 77, 0, 0}));
    // ... before them in a probe response.
    wpa_buf *resp = ap_build_probe_response(bss, peer, 0);
    // In the probe response BSS Load precedes element 70, the reverse of the beacon.
    ASSERT_NE(resp, nullptr);
    const Bytes pr(wpa_buf_head(resp), wpa_buf_head(resp) + wpa_buf_len(resp));
    wpa_buf_free(resp);
    const std::vector<int> ids = element_ids(pr, FIXED);
    const auto load = std::find(ids.begin(), ids.end(), 11), rm = std::find(ids.begin(), ids.end(), 70);
    ASSERT_NE(load, ids.end());
    ASSERT_NE(rm, ids.end());
    EXPECT_LT(load, rm);
    EXPECT_EQ(element(pr, FIXED, 11), (Bytes{3, 0, 77, 0, 0}));
}

// Each period the timer surveys the BSS's frequency and sets a new beacon whose utilisation is
// busy time over channel time since the previous survey, scaled to 255.
TEST_F(ApBssLoad, TimerSurveysTheChannelEachPeriodAndTheBeaconCarriesTheUtilisation) {
    // 2 × 100 TU × 1024 µs = 204,800 µs, exactly what each step advances the loop.
    conf->bss[0]->bss_load_update_period = 2; // two beacon intervals: 204.8 ms
    // The timer is started before the first beacon; started marks the BSS as running.
    EXPECT_EQ(ap_bss_load_start(bss), 0);
    bss->started = 1;
    ASSERT_EQ(ap_set_beacon(bss), 0);
    struct Step {
        const char *what;
        freq_survey answer;
        int utilisation;
    } steps[] = {
        {"40 % busy since the start", timed(2462, 1000, 400), 102},
        {"10 % of the next second", timed(2462, 2000, 500), 25},
        {"counters that start again only become the reference", timed(2462, 500, 100), 25},
        {"all of the time busy", timed(2462, 1500, 1100), 255},
        {"a busy time that went back changes nothing", timed(2462, 2500, 900), 255},
        {"the next growth counts from there", timed(2462, 3500, 1100), 51},
        {"a survey without the busy time changes nothing",
         [] {
             freq_survey s = timed(2462, 4500, 2000);
             s.filled = SURVEY_HAS_CHAN_TIME;
             return s;
         }(),
         51},
        {"another channel's survey changes nothing", timed(2437, 9000, 9000), 51},
        {"a disabled channel's survey changes nothing", timed(2422, 9000, 9000), 51},
    };
    // Worked values: 400/1000 × 255 = 102; then (500 − 400)/(2000 − 1000) × 255 = 25.5 → 25; then
    // (1100 − 100)/(1500 − 500) = 1 → 255; then (1100 − 900)/(3500 − 2500) × 255 = 51.
    for (const Step &st : steps) {
        SCOPED_TRACE(st.what);
        // Beacons are counted before the step so that exactly one new set_ap call per period can
        // be checked.
        const size_t beacons = r.params.size();
        surveys.answers = {st.answer};
        surveys.asked.clear();
        // One timeout runs per period.
        EXPECT_EQ(eloop_run_due(0, 204800), 1);
        // The request always names the BSS's own 2462 MHz, whichever frequency the answer then
        // reports.
        EXPECT_EQ(surveys.asked, std::vector<unsigned int>{2462});
        // A beacon is set every period, even when the utilisation does not change.
        ASSERT_EQ(r.params.size(), beacons + 1);
        EXPECT_EQ(last_load()[2], st.utilisation);
    }

    // A failed survey skips the beacon of that period, not the next periods.
    const size_t beacons = r.params.size();
    // Every request now fails before any answer is used.
    surveys.result = -5;
    EXPECT_EQ(eloop_run_due(0, 204800), 1);
    EXPECT_EQ(r.params.size(), beacons);
    surveys.result = 0;
    // After the failed period the timer still fires and a successful survey sets a beacon again.
    surveys.answers = {timed(2462, 5500, 3000)};
    EXPECT_EQ(eloop_run_due(0, 204800), 1);
    EXPECT_EQ(r.params.size(), beacons + 1);

    // Before its beacon is up the BSS asks nothing, and goes on waiting.
    bss->beacon_set_done = 0;
    // With beacon_set_done cleared the timeout still runs but requests no survey.
    surveys.asked.clear();
    EXPECT_EQ(eloop_run_due(0, 204800), 1);
    EXPECT_TRUE(surveys.asked.empty());

    // Once stopped, nothing runs even after ten seconds.
    ap_bss_load_stop(bss);
    EXPECT_EQ(eloop_run_due(10, 0), 0);
}

TEST_F(ApBssLoad, TimerNeedsAPeriodAndABeaconInterval) {
    // The update period is still 0 in a fresh fixture.
    EXPECT_EQ(ap_bss_load_start(bss), -1); // period 0
    conf->bss[0]->bss_load_update_period = 10;
    // A zero beacon interval is refused even with a period.
    conf->beacon_int = 0;
    EXPECT_EQ(ap_bss_load_start(bss), -1);
    // The two failed starts left no timeout behind.
    EXPECT_EQ(eloop_run_due(60, 0), 0);
    // 1500 TU: whole thousands of TU count as 1.024 s each, the rest in microseconds per
    // TU (1 s and 512,000 us): not due after 1.4 s, due after 1.6 s.
    conf->beacon_int = 150;
    // Once started, the first due time is one period after the start.
    EXPECT_EQ(ap_bss_load_start(bss), 0);
    // The second call advances the loop a further 0.2 s, to 1.6 s in all.
    EXPECT_EQ(eloop_run_due(1, 400000), 0);
    EXPECT_EQ(eloop_run_due(0, 200000), 1);
}

// Survey results are kept per enabled channel of the current mode, with a count of kept records
// and the lowest noise floor per channel and overall.
TEST_F(ApBssLoad, FullSurveyKeepsRecordsOfEnabledChannelsAndTheLowestNoiseFloors) {
    // A record that carries only a noise floor.
    auto rec_of = [](unsigned int freq, int nf) {
        freq_survey s{};
        s.freq = freq;
        s.filled = SURVEY_HAS_NF;
        s.nf = static_cast<int8_t>(nf);
        return s;
    };
    // Five records: 2412 twice (-90, -93), disabled 2422, 2437, and 5180 outside the mode.
    std::vector<freq_survey> all = {rec_of(2412, -90), rec_of(2422, -99), rec_of(2437, -88),
                                    rec_of(5180, -99), rec_of(2412, -93)};
    // Freq filter 0 is passed, and all five records are offered.
    apd_handle_survey_results(iface, 0, all.data(), all.size());
    // Channel 3 is disabled and 5180 MHz is not a channel of the mode: both left out.
    EXPECT_EQ(iface->chans_surveyed, 3);
    // -99 came only from the two ignored records, so the lowest kept floor is -93.
    EXPECT_EQ(iface->lowest_nf, -93);
    ASSERT_EQ(iface->num_chan_surveys, 2u);
    // Channels keep their order of first appearance: 2412 first, then 2437.
    const ap_chan_survey &one = iface->chan_surveys[0];
    EXPECT_EQ(one.freq, 2412);
    EXPECT_EQ(one.count, 2u);
    EXPECT_EQ(one.min_nf, -93);
    EXPECT_EQ(iface->chan_surveys[1].min_nf, -88);
    // A channel keeps its latest records only.
    for (int i = 0; i < 20; i++) {
        // Noise floors cycle -80, -81, -82, all above the -88 already recorded.
        freq_survey s = rec_of(2437, -80 - i % 3);
        apd_handle_survey_results(iface, 0, &s, 1);
    }
    // The record count stops at AP_CHAN_SURVEY_KEEP, and the newest record sits last.
    EXPECT_EQ(iface->chan_surveys[1].count, AP_CHAN_SURVEY_KEEP);
    // The newest record has i = 19, and 19 % 3 = 1, so -81.
    EXPECT_EQ(iface->chan_surveys[1].records[AP_CHAN_SURVEY_KEEP - 1].nf, -80 - 19 % 3);
    // The minimum stays -88 even when the record that brought it is no longer among those kept.
    EXPECT_EQ(iface->chan_surveys[1].min_nf, -88);
    // An empty survey changes nothing.
    apd_handle_survey_results(iface, 0, nullptr, 0);
    // 3 + 20 = 23: every accepted record counts, including evicted ones, and the empty survey adds
    // nothing.
    EXPECT_EQ(iface->chans_surveyed, 23);
}

} // namespace
