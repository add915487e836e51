// WPS on the station without radio: the control words that start, replace and cancel a
// run, the rules by which scanned APs are taken for a run, push-button overlap, the run
// timeout, and the credential hook that turns a received credential into a network
// block. The APs are scripted scan results of a test back end.
#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/bss.h"
#include "wireless/core/cipher_text.h"
#include "wireless/core/config.h"
#include "wireless/core/connect.h"
#include "wireless/core/eloop.h"
#include "wireless/core/scan.h"
#include "wireless/core/supplicant.h"
#include "wireless/core/wps_credential.h"
#include "wireless/core/wps_station.h"
#include "wireless/wps/wps.h"

#include "driver_fake.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace driver_fake;

const uint8_t OwnAddr[6] = {0x02, 0x00, 0x00, 0x00, 0x01, 0x00};
const uint8_t OtherAddr[6] = {0x02, 0x00, 0x00, 0x00, 0x09, 0x09};

std::vector<ScanEntry> scripted;

int t_get_capa(void *, wpa_driver_capa *capa) {
    *capa = wpa_driver_capa{};
    capa->max_scan_ssids = 4;
    capa->key_mgmt = 0x30F;
    capa->enc = WPA_DRIVER_CAPA_ENC_TKIP | WPA_DRIVER_CAPA_ENC_CCMP;
    return 0;
}
// What each scan asked for: its frequencies (empty: all) and its extra elements.
struct ScanAsked {
    std::vector<int> freqs;
    Bytes ies;
};
std::vector<ScanAsked> scans;

int t_scan(void *, wpa_driver_scan_params *p) {
    ScanAsked a;
    for (const int *f = p->freqs; f && *f; f++)
        a.freqs.push_back(*f);
    if (p->extra_ies) a.ies.assign(p->extra_ies, p->extra_ies + p->extra_ies_len);
    scans.push_back(a);
    return 0;
}
wpa_scan_results *t_results(void *) {
    return scan_results(scripted);
}
const uint8_t *t_mac(void *) {
    return OwnAddr;
}

const wpa_driver_ops twps = [] {
    wpa_driver_ops o = ops("twps", "scripted WPS APs");
    o.get_capa = t_get_capa;
    o.scan = t_scan;
    o.get_scan_results = t_results;
    o.get_mac_addr = t_mac;
    return o;
}();
const wpa_driver_ops *const drivers[] = {&twps, nullptr};

Bytes attr(uint16_t type, const Bytes &value) {
    Bytes out = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0,
                 static_cast<uint8_t>(value.size())};
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

enum class Sel { None, Pbc, PinAny, PinOwn, PinOther };

// An AP's WPS element: the registrar it selects and the UUID it names.
Bytes wps_ie(Sel sel, uint8_t uuid = 0x11) {
    Bytes ext = {0x00, 0x37, 0x2a, 0x00, 0x01, 0x20};
    Bytes body = cat({attr(0x104a, {0x10}), attr(0x1044, {0x02})});
    if (sel != Sel::None) {
        body = cat({body, attr(0x1041, {0x01}),
                    attr(0x1012, {0x00, static_cast<uint8_t>(sel == Sel::Pbc ? 4 : 0)})});
        Bytes mac;
        if (sel == Sel::PinAny) mac = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        if (sel == Sel::PinOwn) mac.assign(OwnAddr, OwnAddr + 6);
        if (sel == Sel::PinOther) mac.assign(OtherAddr, OtherAddr + 6);
        if (!mac.empty()) {
            ext.push_back(0x01);
            ext.push_back(6);
            ext.insert(ext.end(), mac.begin(), mac.end());
        }
    }
    body = cat({body, attr(0x1047, Bytes(16, uuid)), attr(0x1049, ext)});
    return ie(221, cat({{0x00, 0x50, 0xf2, 0x04}, body}));
}

ScanEntry ap(uint8_t last, const Bytes &wps, const std::string &ssid = "lab") {
    ScanEntry e;
    const uint8_t b[6] = {0x02, 0x00, 0x00, 0x00, 0xaa, last};
    memcpy(e.bssid, b, 6);
    e.caps = 0x0011;
    e.ies = cat({ie(0, Bytes(ssid.begin(), ssid.end())), ie(1, {0x82, 0x84, 0x8b, 0x96}), wps});
    return e;
}

struct Wps : Supplicant {
    void SetUp() override {
        scripted.clear();
        scans.clear();
        ASSERT_NO_FATAL_FAILURE(start(drivers));
        iface = add_iface("wlan0", "twps");
        ASSERT_NE(iface, nullptr);
        eloop_run_due(0, 0);
        events.clear();
    }
    void load(std::vector<ScanEntry> aps) {
        scripted = std::move(aps);
        ASSERT_EQ(supplicant_update_scan_results(iface), 0);
    }
    wpa_bss *bss(uint8_t last) {
        const uint8_t b[6] = {0x02, 0x00, 0x00, 0x00, 0xaa, last};
        return wpa_bss_get_bssid_latest(iface, b);
    }
    // The networks of the interface with WPS key management.
    std::vector<wpa_network *> wps_blocks() {
        std::vector<wpa_network *> out;
        for (wpa_network *s = iface->conf->ssid; s; s = s->next)
            if (s->key_mgmt & WPA_KEY_MGMT_WPS) out.push_back(s);
        return out;
    }
    std::string field(wpa_network *s, const char *name) {
        return cmd("GET_NETWORK " + std::to_string(s->id) + " " + name);
    }
};

TEST_F(Wps, RunCommandsAddOneTemporaryBlockAndCancelRemovesIt) {
    struct Case {
        const char *cmd;
        const char *reply; // null: eight digits with a valid checksum
        const char *phase1;
        const char *identity;
    } cases[] = {
        {"WPS_PBC", "OK\n", "\"pbc=1\"", "\"WFA-SimpleConfig-Enrollee-1-0\""},
        {"WPS_PBC any", "OK\n", "\"pbc=1\"", "\"WFA-SimpleConfig-Enrollee-1-0\""},
        {"WPS_PBC 02:00:00:00:aa:01", "OK\n", "\"pbc=1\"", "\"WFA-SimpleConfig-Enrollee-1-0\""},
        {"WPS_PIN any 12345670", "12345670", "\"pin=12345670 dev_pw_id=0\"",
         "\"WFA-SimpleConfig-Enrollee-1-0\""},
        {"WPS_PIN 02:00:00:00:aa:01 4492", "4492", "\"pin=4492 dev_pw_id=0\"",
         "\"WFA-SimpleConfig-Enrollee-1-0\""},
        {"WPS_PIN any", nullptr, nullptr, "\"WFA-SimpleConfig-Enrollee-1-0\""},
        {"WPS_REG 02:00:00:00:aa:01 12345670", "OK\n", "\"pin=12345670\"",
         "\"WFA-SimpleConfig-Registrar-1-0\""},
        {"WPS_REG 02:00:00:00:aa:01 12345670 6c6162 WPA2PSK CCMP 3132333435363738", "OK\n",
         "\"pin=12345670 new_ssid=6c6162 new_auth=WPA2PSK new_encr=CCMP new_key=3132333435363738\"",
         "\"WFA-SimpleConfig-Registrar-1-0\""},
    };
    ASSERT_EQ(cmd("ADD_NETWORK"), "0\n"); // the user's own block
    wpa_config_get_network(iface->conf, 0)->disabled = 0;
    for (const Case &c : cases) {
        const std::string reply = cmd(c.cmd);
        if (c.reply != nullptr) {
            EXPECT_EQ(reply, c.reply) << c.cmd;
        } else {
            ASSERT_EQ(reply.size(), 8u) << c.cmd;
            EXPECT_EQ(cmd("WPS_CHECK_PIN " + reply), reply) << c.cmd;
        }
        // A start replaces the block of the run before.
        std::vector<wpa_network *> blocks = wps_blocks();
        ASSERT_EQ(blocks.size(), 1u) << c.cmd;
        wpa_network *s = blocks[0];
        EXPECT_TRUE(s->temporary) << c.cmd;
        EXPECT_EQ(s->disabled, 0) << c.cmd;
        EXPECT_EQ(field(s, "key_mgmt"), "WPS") << c.cmd;
        EXPECT_EQ(field(s, "eap"), "WSC") << c.cmd;
        EXPECT_EQ(field(s, "identity"), c.identity) << c.cmd;
        const std::string phase1 = c.phase1 ? c.phase1 : "\"pin=" + reply + " dev_pw_id=0\"";
        EXPECT_EQ(field(s, "phase1"), phase1) << c.cmd;
        EXPECT_EQ(s->bssid_set, strstr(c.cmd, "02:00") != nullptr) << c.cmd;
        // The user's block waits for the end of the run.
        EXPECT_EQ(wpa_config_get_network(iface->conf, 0)->disabled, 1) << c.cmd;
    }
    EXPECT_EQ(cmd("WPS_CANCEL"), "OK\n");
    EXPECT_TRUE(wps_blocks().empty());
    EXPECT_EQ(wpa_config_get_network(iface->conf, 0)->disabled, 0);
}

TEST_F(Wps, MalformedRunCommandsFailAndStartNothing) {
    const char *cases[] = {
        "WPS_PBC 02:00:00:00:aa:0g",
        "WPS_PBC p2p_dev_addr=xyz",
        "WPS_PIN 02:00:00:00:aa any",
        "WPS_PIN any 1234567",
        "WPS_PIN any 1234567x",
        "WPS_PIN any 12\"45670",
        "WPS_PIN any 12345670 dev_pw_id=1",
        "WPS_REG 02:00:00:00:aa:01",
        "WPS_REG 02:00:00:00:aa:01 123",
        "WPS_REG 02:00:00:00:aa:01 12345670 6c6162",
        "WPS_REG 02:00:00:00:aa:01 12345670 6c616 WPA2PSK CCMP 3132",
        "WPS_REG 02:00:00:00:aa:01 12345670 6c6162 WPA3 CCMP 3132",
        "WPS_REG 02:00:00:00:aa:01 12345670 6c6162 WPA2PSK CCMP\" 3132",
        "WPS_REG 02:00:00:00:aa:01 12345670 6c6162 WPA2PSK CCMP 31zz",
        "WPS_REG 02:00:00:00:aa:01 12345670 6c6162 WPA2PSK CCMP 3132 extra",
    };
    for (const char *c : cases) {
        EXPECT_EQ(cmd(c), "FAIL\n") << c;
        EXPECT_TRUE(wps_blocks().empty()) << c;
    }
    // A long new key that does not fit the run's settings whole is refused too.
    EXPECT_EQ(cmd("WPS_REG 02:00:00:00:aa:01 12345670 " + std::string(64, 'a') + " WPA2PSK CCMP " +
                  std::string(128, 'b')),
              "FAIL\n");
    EXPECT_TRUE(wps_blocks().empty());
}

TEST_F(Wps, ApsAreTakenForARunByWhatTheirRegistrarSelects) {
    struct Row {
        const char *start;
        Sel sel;
        bool wps; // the AP has a WPS element at all
        unsigned int scans;
        int acceptable;
        int wildcard;
    } rows[] = {
        {"WPS_PBC", Sel::Pbc, true, 0, 1, 1},
        {"WPS_PBC", Sel::PinAny, true, 0, 0, 0},
        {"WPS_PBC", Sel::None, true, 0, 0, 0},
        {"WPS_PBC", Sel::None, false, 0, 0, 0},
        {"WPS_PBC 02:00:00:00:aa:01", Sel::None, true, 0, 0, 1}, // named: any SSID, still needs the button
        {"WPS_PIN any 12345670", Sel::PinAny, true, 0, 1, 1},
        {"WPS_PIN any 12345670", Sel::PinOwn, true, 0, 1, 1},
        {"WPS_PIN any 12345670", Sel::PinOther, true, 0, 0, 0},
        {"WPS_PIN any 12345670", Sel::PinOther, true, 3, 0, 1}, // only after 4 s as well
        {"WPS_PIN any 12345670", Sel::Pbc, true, 0, 0, 0},
        {"WPS_PIN any 12345670", Sel::PinAny, false, 0, 0, 0},
        {"WPS_REG 02:00:00:00:aa:01 12345670", Sel::None, true, 0, 1, 1},
        {"WPS_REG 02:00:00:00:aa:01 12345670", Sel::None, false, 0, -1, 1},
    };
    for (const Row &r : rows) {
        ASSERT_NE(cmd(r.start), "FAIL\n") << r.start;
        load({ap(1, r.wps ? wps_ie(r.sel) : Bytes{})});
        iface->scan_run_count = r.scans;
        std::vector<wpa_network *> blocks = wps_blocks();
        ASSERT_EQ(blocks.size(), 1u);
        ASSERT_NE(bss(1), nullptr);
        EXPECT_EQ(supp_wps_bss_acceptable(iface, blocks[0], bss(1)), r.acceptable)
            << r.start << " sel " << static_cast<int>(r.sel) << " scans " << r.scans;
        EXPECT_EQ(supp_wps_wildcard_ssid_allowed(iface, blocks[0], bss(1)), r.wildcard)
            << r.start << " sel " << static_cast<int>(r.sel) << " scans " << r.scans;
    }
    // A network of the user's is no WPS network.
    ASSERT_EQ(cmd("ADD_NETWORK"), "1\n");
    EXPECT_EQ(supp_wps_bss_acceptable(iface, wpa_config_get_network(iface->conf, 1), bss(1)), -1);
}

TEST_F(Wps, PinRunTakesAnApThatDoesNotNameUsOnlyAfterLookingAround) {
    ASSERT_NE(cmd("WPS_PIN any 12345670"), "FAIL\n");
    load({ap(1, wps_ie(Sel::PinOther))});
    wpa_network *s = wps_blocks().at(0);
    iface->scan_run_count = 3;
    EXPECT_EQ(supp_wps_bss_acceptable(iface, s, bss(1)), 0);
    iface->wps_pin_start_time.sec -= 5;
    EXPECT_EQ(supp_wps_bss_acceptable(iface, s, bss(1)), 1);
    iface->scan_run_count = 2;
    EXPECT_EQ(supp_wps_bss_acceptable(iface, s, bss(1)), 0);
}

TEST_F(Wps, TwoPressedButtonsOfDifferentRegistrarsAreAnOverlap) {
    struct Row {
        const char *what;
        std::vector<ScanEntry> aps;
        int overlap;
    } rows[] = {
        {"one registrar", {ap(1, wps_ie(Sel::Pbc, 0x11))}, 0},
        {"two registrars", {ap(1, wps_ie(Sel::Pbc, 0x11)), ap(2, wps_ie(Sel::Pbc, 0x22))}, 1},
        {"one registrar on two BSSes", {ap(1, wps_ie(Sel::Pbc, 0x11)), ap(2, wps_ie(Sel::Pbc, 0x11))}, 0},
        {"the other waits for a PIN", {ap(1, wps_ie(Sel::Pbc, 0x11)), ap(2, wps_ie(Sel::PinAny, 0x22))}, 0},
    };
    for (const Row &r : rows) {
        ASSERT_EQ(cmd("WPS_PBC"), "OK\n");
        scripted = r.aps;
        wpa_scan_results *res = scan_results(scripted);
        ASSERT_EQ(supplicant_update_scan_results(iface), 0);
        supp_wps_refresh_ap_list(iface, res);
        wpa_scan_results_free(res);
        events.clear();
        EXPECT_EQ(supp_wps_detect_pbc_overlap(iface, bss(1), wps_blocks().at(0)), r.overlap) << r.what;
        EXPECT_EQ(matching("<3>WPS: PBC overlap detected: 02:00:00:00:aa:01 and 02:00:00:00:aa:02").size(),
                  static_cast<size_t>(r.overlap))
            << r.what;
    }
    // The connect step refuses the run: the event, and the run is cancelled.
    events.clear();
    EXPECT_EQ(supplicant_connect(iface, bss(1), wps_blocks().at(0)), 0); // last row: no overlap
    ASSERT_EQ(cmd("WPS_PBC"), "OK\n");
    scripted = {ap(1, wps_ie(Sel::Pbc, 0x11)), ap(2, wps_ie(Sel::Pbc, 0x22))};
    wpa_scan_results *res = scan_results(scripted);
    ASSERT_EQ(supplicant_update_scan_results(iface), 0);
    supp_wps_refresh_ap_list(iface, res);
    wpa_scan_results_free(res);
    events.clear();
    EXPECT_EQ(supplicant_connect(iface, bss(1), wps_blocks().at(0)), -1);
    EXPECT_EQ(matching("<3>WPS-OVERLAP-DETECTED PBC session overlap").size(), 1u);
    EXPECT_TRUE(wps_blocks().empty());
}

TEST_F(Wps, ARunWithoutRegistrarTimesOutAndLeavesNoBlock) {
    ASSERT_EQ(cmd("WPS_PBC"), "OK\n");
    run(supp_wps_run_timeout() - 1);
    EXPECT_TRUE(matching("<3>WPS-TIMEOUT").empty());
    EXPECT_EQ(wps_blocks().size(), 1u);
    run(2);
    EXPECT_EQ(matching("<3>WPS-TIMEOUT Requested operation timed out").size(), 1u);
    EXPECT_TRUE(wps_blocks().empty());
}

wps_credential_record credential(const char *ssid, uint16_t auth, uint16_t encr, const char *key) {
    wps_credential_record r{};
    r.ssid_len = static_cast<uint32_t>(strlen(ssid));
    memcpy(r.ssid, ssid, r.ssid_len);
    r.auth_type = auth;
    r.encr_type = encr;
    r.key_len = static_cast<uint32_t>(strlen(key));
    memcpy(r.key, key, r.key_len);
    r.key_idx = 1;
    memcpy(r.mac_addr, OwnAddr, 6);
    return r;
}

TEST_F(Wps, CredentialsBecomeNetworkBlocks) {
    struct Row {
        const char *what;
        uint16_t auth, encr;
        const char *key;
        int result;
        int key_mgmt; // 0: no block
        int proto;
        int pairwise;
    } rows[] = {
        {"WPA2-PSK AES", 0x0020, 0x0008, "passphrase", 0, WPA_KEY_MGMT_PSK, WPA_PROTO_RSN, WPA_CIPHER_CCMP},
        {"WPA-PSK TKIP", 0x0002, 0x0004, "passphrase", 0, WPA_KEY_MGMT_PSK, WPA_PROTO_WPA, WPA_CIPHER_TKIP},
        {"both PSK kinds", 0x0022, 0x0008, "passphrase", 0, WPA_KEY_MGMT_PSK, WPA_PROTO_RSN, WPA_CIPHER_CCMP},
        {"open", 0x0001, 0x0001, "", 0, WPA_KEY_MGMT_NONE, 0, WPA_CIPHER_CCMP | WPA_CIPHER_TKIP},
        {"key too short", 0x0020, 0x0008, "1234567", -1, 0, 0, 0},
        {"shared WEP", 0x0004, 0x0002, "abcde", 0, 0, 0, 0},
        {"WPA2-Enterprise", 0x0010, 0x0008, "", 0, 0, 0, 0},
    };
    for (const Row &r : rows) {
        cmd("REMOVE_NETWORK all");
        const wps_credential_record rec = credential("lab", r.auth, r.encr, r.key);
        events.clear();
        EXPECT_EQ(supp_wps_on_credential_received(iface, &rec, nullptr, 0), r.result) << r.what;
        EXPECT_EQ(matching("<3>WPS-CRED-RECEIVED ").size(), 1u) << r.what;
        // The Wi-Fi manager's copy holds the credential as received.
        wps_credential_record copy{};
        ASSERT_EQ(supp_wps_copy_received_credential(&copy), 0);
        EXPECT_EQ(memcmp(&copy, &rec, sizeof(copy)), 0) << r.what;
        wpa_network *s = iface->conf->ssid;
        if (r.key_mgmt == 0) {
            EXPECT_EQ(s, nullptr) << r.what;
            continue;
        }
        ASSERT_NE(s, nullptr) << r.what;
        EXPECT_EQ(s->next, nullptr) << r.what;
        EXPECT_EQ(field(s, "ssid"), "\"lab\"") << r.what;
        EXPECT_EQ(s->key_mgmt, r.key_mgmt) << r.what;
        EXPECT_EQ(s->proto, r.proto) << r.what;
        EXPECT_EQ(s->pairwise_cipher, r.pairwise) << r.what;
        EXPECT_EQ(s->disabled, 0) << r.what;
        if (r.key_mgmt == WPA_KEY_MGMT_PSK) {
            EXPECT_STREQ(s->passphrase, r.key) << r.what;
            EXPECT_TRUE(s->psk_set) << r.what;
        }
    }
}

TEST_F(Wps, TheTwoCredentialsOfAMixedModeApMergeIntoOneBlock) {
    ASSERT_EQ(cmd("WPS_PBC"), "OK\n"); // both arrive in one run
    const wps_credential_record wpa = credential("lab", 0x0002, 0x0004, "passphrase");
    const wps_credential_record rsn = credential("lab", 0x0020, 0x0008, "passphrase");
    ASSERT_EQ(supp_wps_on_credential_received(iface, &wpa, nullptr, 0), 0);
    ASSERT_EQ(supp_wps_on_credential_received(iface, &rsn, nullptr, 0), 0);
    // Both group ciphers are the defaults, so the second takes the first's place.
    std::vector<wpa_network *> psk;
    for (wpa_network *n = iface->conf->ssid; n; n = n->next)
        if (n->key_mgmt == WPA_KEY_MGMT_PSK) psk.push_back(n);
    ASSERT_EQ(psk.size(), 1u);
    wpa_network *s = psk[0];
    EXPECT_EQ(s->proto, WPA_PROTO_WPA | WPA_PROTO_RSN);
    EXPECT_EQ(s->pairwise_cipher, WPA_CIPHER_TKIP | WPA_CIPHER_CCMP);
    // Another passphrase is another network.
    const wps_credential_record other = credential("lab", 0x0002, 0x0004, "other phrase");
    ASSERT_EQ(supp_wps_on_credential_received(iface, &other, nullptr, 0), 0);
    size_t blocks = 0;
    for (wpa_network *n = iface->conf->ssid; n; n = n->next)
        blocks += n->key_mgmt == WPA_KEY_MGMT_PSK;
    EXPECT_EQ(blocks, 2u);
}

TEST_F(Wps, CredentialsForOutsideProcessingCarryTheAttributeAndChangeNoBlock) {
    ASSERT_EQ(cmd("SET wps_cred_processing 1"), "OK\n");
    const wps_credential_record rec = credential("lab", 0x0020, 0x0008, "passphrase");
    const uint8_t raw[] = {0x10, 0x0e, 0x00, 0x02, 0xab, 0xcd};
    EXPECT_EQ(supp_wps_on_credential_received(iface, &rec, raw, sizeof(raw)), 0);
    EXPECT_EQ(matching("<3>WPS-CRED-RECEIVED 100e0002abcd").size(), 1u);
    EXPECT_EQ(iface->conf->ssid, nullptr);
}

} // namespace

namespace {

// RSN with CCMP and PSK.
Bytes rsn_psk() {
    return ie(48, {1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, 2, 0, 0});
}

TEST_F(Wps, TheEndOfASuccessfulExchangeReconnectsWithTheCredential) {
    ASSERT_EQ(cmd("WPS_PBC"), "OK\n");
    load({ap(1, cat({rsn_psk(), wps_ie(Sel::Pbc)}))});
    // As when associated for the run: the run's block is current, the exchange succeeded
    // and the credential came in.
    wpa_network *block = wps_blocks().at(0);
    iface->current_ssid = block;
    iface->key_mgmt = WPA_KEY_MGMT_WPS;
    iface->wps_success = 1;
    const wps_credential_record rec = credential("lab", 0x0020, 0x0008, "passphrase");
    ASSERT_EQ(supp_wps_on_credential_received(iface, &rec, nullptr, 0), 0);
    EXPECT_EQ(iface->current_ssid, block); // the run's own block took the credential
    EXPECT_EQ(block->key_mgmt, WPA_KEY_MGMT_PSK);
    EXPECT_FALSE(block->temporary);
    events.clear();
    EXPECT_EQ(supp_wps_handle_eapol_end(iface), 1);
    EXPECT_TRUE(matching("<3>WPS-FAIL").empty());
    run(0.05);
    // The block is used for a new connection to the AP that gave it.
    EXPECT_FALSE(matching("<3>SME: Trying to authenticate with 02:00:00:00:aa:01").empty() &&
                 matching("<3>Trying to associate with 02:00:00:00:aa:01").empty())
        << ::testing::PrintToString(events);
}

TEST_F(Wps, TheEndOfAFailedPinExchangeBlacklistsTheAp) {
    ASSERT_EQ(cmd("WPS_PIN any 12345670"), "12345670");
    load({ap(1, wps_ie(Sel::PinAny))});
    iface->current_ssid = wps_blocks().at(0);
    iface->key_mgmt = WPA_KEY_MGMT_WPS;
    const uint8_t b[6] = {0x02, 0x00, 0x00, 0x00, 0xaa, 1};
    memcpy(iface->bssid, b, 6);
    EXPECT_EQ(wpa_blacklist_get(iface, b), nullptr);
    EXPECT_EQ(supp_wps_handle_eapol_end(iface), 1);
    EXPECT_NE(wpa_blacklist_get(iface, b), nullptr);
}

} // namespace

namespace {

TEST_F(Wps, TheBssReplyShowsTheApsWpsAttributes) {
    load({ap(1, wps_ie(Sel::Pbc)), ap(2, Bytes{})});
    EXPECT_EQ(cmd("BSS 02:00:00:00:aa:01 MASK=0x2000"),
              "wps_state=configured\nwps_selected_registrar=1\nwps_device_password_id=4\n");
    EXPECT_EQ(cmd("BSS 02:00:00:00:aa:02 MASK=0x2000"), "");
}

} // namespace

namespace {

TEST_F(Wps, ConfigurationChangesReachTheRunsDeviceData) {
    ASSERT_EQ(cmd("SET device_name first"), "OK\n");
    ASSERT_EQ(cmd("SET device_name qmr-ap"), "OK\n");
    ASSERT_EQ(cmd("SET device_type 1-0050F204-1"), "OK\n");
    ASSERT_EQ(cmd("SET config_methods label display push_button"), "OK\n");
    ASSERT_NE(iface->wps, nullptr);
    const wps_device_data &dev = iface->wps->dev;
    ASSERT_NE(dev.device_name, nullptr);
    EXPECT_STREQ(dev.device_name, "qmr-ap");
    EXPECT_EQ(dev.device_name, iface->conf->device_name); // never the text a SET replaced
    EXPECT_EQ(dev.pri_dev_type[1], 1);
    EXPECT_EQ(dev.pri_dev_type[5], 0x04);
    // Label and Display together: Label goes; the virtual bits are added.
    EXPECT_EQ(iface->wps->config_methods, 0x0008 | 0x2008 | 0x0080 | 0x0280);
}

} // namespace

namespace {

// The attributes of the WPS element among the elements (type -> value); empty without one.
std::map<uint16_t, Bytes> wps_attrs(const Bytes &ies) {
    std::map<uint16_t, Bytes> out;
    Bytes body;
    for (size_t i = 0; i + 2 <= ies.size() && i + 2 + ies[i + 1] <= ies.size(); i += 2 + ies[i + 1])
        if (ies[i] == 221 && ies[i + 1] >= 4 &&
            Bytes(ies.begin() + i + 2, ies.begin() + i + 6) == Bytes{0, 0x50, 0xf2, 4})
            body.insert(body.end(), ies.begin() + i + 6, ies.begin() + i + 2 + ies[i + 1]);
    for (size_t i = 0; i + 4 <= body.size();) {
        const uint16_t type = static_cast<uint16_t>(body[i] << 8 | body[i + 1]);
        const size_t len = static_cast<size_t>(body[i + 2] << 8 | body[i + 3]);
        if (i + 4 + len > body.size()) break;
        out[type] = Bytes(body.begin() + i + 4, body.begin() + i + 4 + len);
        i += 4 + len;
    }
    return out;
}

// Probe requests describe the run: its device password (push button or a PIN) and the
// role of the device; without a run they carry no WPS element.
TEST_F(Wps, ProbeRequestsCarryTheWpsElementOfTheRun) {
    struct Case {
        const char *cmd;
        Bytes password_id; // empty: no WPS element
        Bytes request_type;
    } cases[] = {
        {"WPS_PBC", {0x00, 0x04}, {0x01}},
        {"WPS_PIN any 12345670", {0x00, 0x00}, {0x01}},
        {"WPS_REG 02:00:00:00:aa:01 12345670", {0x00, 0x00}, {0x02}},
        {"WPS_CANCEL", {}, {}},
    };
    // An ordinary network, which is what scans after the run look for.
    const std::string id = cmd("ADD_NETWORK").substr(0, 1);
    ASSERT_EQ(cmd("SET_NETWORK " + id + " ssid \"home\""), "OK\n");
    ASSERT_EQ(cmd("SET_NETWORK " + id + " key_mgmt NONE"), "OK\n");
    ASSERT_EQ(cmd("ENABLE_NETWORK " + id + " no-connect"), "OK\n");
    for (const Case &c : cases) {
        ASSERT_NE(cmd(c.cmd), "FAIL\n") << c.cmd;
        scans.clear();
        supplicant_req_scan(iface, 0, 0);
        run(0);
        ASSERT_FALSE(scans.empty()) << c.cmd;
        const auto attrs = wps_attrs(scans.back().ies);
        if (c.password_id.empty()) {
            EXPECT_TRUE(attrs.empty()) << c.cmd;
        } else {
            EXPECT_EQ(attrs.at(0x1012), c.password_id) << c.cmd;
            EXPECT_EQ(attrs.at(0x103a), c.request_type) << c.cmd;
            EXPECT_EQ(attrs.at(0x1047), Bytes(iface->wps->uuid, iface->wps->uuid + 16)) << c.cmd;
        }
        finish_scan();
    }
}

// After a credential the next five scans look on the channel of the run only; the sixth
// looks everywhere again, so that a network that moved is still found.
TEST_F(Wps, ScansAfterACredentialStayOnTheChannelOfTheRunForAWhile) {
    iface->assoc_freq = 2437;
    const wps_credential_record rec = credential("lab", 0x0020, 0x0008, "passphrase");
    ASSERT_EQ(supp_wps_on_credential_received(iface, &rec, nullptr, 0), 0);
    iface->assoc_freq = 0;
    for (int i = 0; i < 6; i++) {
        scans.clear();
        supplicant_req_scan(iface, 0, 0);
        run(0);
        ASSERT_EQ(scans.size(), 1u) << i;
        EXPECT_EQ(scans[0].freqs, i < 5 ? std::vector<int>{2437} : std::vector<int>{}) << i;
        finish_scan();
    }
}

// While a run searches, APs with a WPS element rank first, a selected registrar before
// the others, whatever their signal; without a run security and signal decide.
TEST_F(Wps, ASearchRanksTheApsThatCanTakePartFirst) {
    ScanEntry strong = ap(1, Bytes{}), idle = ap(2, wps_ie(Sel::None)), pbc = ap(3, wps_ie(Sel::Pbc));
    strong.level = -30;
    idle.level = -40;
    pbc.level = -80;
    auto order = [&] {
        std::vector<int> out;
        for (unsigned int i = 0; i < iface->last_scan_res_used; i++)
            out.push_back(iface->last_scan_res[i]->bssid[5]);
        return out;
    };
    load({strong, idle, pbc});
    EXPECT_EQ(order(), (std::vector<int>{1, 2, 3}));
    ASSERT_EQ(cmd("WPS_PBC"), "OK\n");
    load({strong, idle, pbc});
    EXPECT_EQ(order(), (std::vector<int>{3, 2, 1}));
}

// A full table keeps the APs a WPS network could run with: a pressed button for a
// push-button network, our address named for a PIN network; others go oldest first.
TEST_F(Wps, AFullTableKeepsTheApsOfARun) {
    ASSERT_EQ(cmd("SET bss_max_count 3"), "OK\n");
    ASSERT_EQ(cmd("WPS_PBC"), "OK\n");
    const ScanEntry pbc = ap(1, wps_ie(Sel::Pbc), "one"), pin = ap(2, wps_ie(Sel::PinOwn), "two"),
                    plain = ap(3, wps_ie(Sel::None), "three");
    load({pbc});
    load({pin});
    load({plain});
    // Full: the next one takes the place of the oldest that no run wants (the PIN AP: the
    // run is a push-button one), and the push-button AP stays.
    load({ap(4, Bytes{}, "four")});
    EXPECT_NE(bss(1), nullptr);
    EXPECT_EQ(bss(2), nullptr);
    EXPECT_NE(bss(3), nullptr);
    EXPECT_NE(bss(4), nullptr);
    // A PIN run keeps the AP that names us instead.
    ASSERT_EQ(cmd("WPS_PIN any 12345670"), "12345670");
    load({pin});
    load({ap(5, Bytes{}, "five")});
    EXPECT_NE(bss(2), nullptr);
    EXPECT_EQ(bss(1), nullptr);
}

// SCAN_RESULTS and BSS flags say what the AP's registrar offers: a pressed button, our
// address named, a PIN, or nothing selected.
TEST_F(Wps, ScanResultsFlagWhatTheRegistrarOffers) {
    load({ap(1, wps_ie(Sel::Pbc)), ap(2, wps_ie(Sel::PinOwn)), ap(3, wps_ie(Sel::PinOther)),
          ap(4, wps_ie(Sel::None)), ap(5, Bytes{})});
    const std::string list = cmd("SCAN_RESULTS");
    for (const char *line : {"02:00:00:00:aa:01\t2412\t-50\t[WPS-PBC][WEP][ESS]\tlab\n",
                             "02:00:00:00:aa:02\t2412\t-50\t[WPS-AUTH][WEP][ESS]\tlab\n",
                             "02:00:00:00:aa:03\t2412\t-50\t[WPS-PIN][WEP][ESS]\tlab\n",
                             "02:00:00:00:aa:04\t2412\t-50\t[WPS][WEP][ESS]\tlab\n",
                             "02:00:00:00:aa:05\t2412\t-50\t[WEP][ESS]\tlab\n"})
        EXPECT_NE(list.find(line), std::string::npos) << line << list;
    EXPECT_EQ(cmd("BSS 02:00:00:00:aa:02 MASK=0x800"), "flags=[WPS-AUTH][WEP][ESS]\n");
}

} // namespace
