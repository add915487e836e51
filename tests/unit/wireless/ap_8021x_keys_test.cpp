// The AP's 802.1X authenticator with the WPA authenticator and keys, its state machines
// fed directly: a successful EAP run (a one-round test method, the user found through the
// port's user lookup) leaves a PMKSA entry; a station that names it skips EAP, until it
// sends EAPOL-Start; the WPA authenticator reads and sets the port's variables; EAPOL
// transmit reports reach the WPA authenticator; dynamic WEP's broadcast key, its
// rekeying and the keys each station gets.
#include "ap_one_bss.h"
#include "eap_one_round_method.h"
#include "wireless/ap/ap_auth_hooks.h"
#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/ap/ap_mgmt.h"
#include "wireless/ap/ap_sta_info.h"
#include "wireless/ap/ap_wpa_glue.h"
#include "wireless/ap/eapol_auth_frame.h"
#include "wireless/ap/eapol_auth_sm.h"
#include "wireless/ap/pmksa_auth.h"
#include "wireless/ap/wpa_auth.h"
#include "wireless/core/eloop.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/core/wpabuf.h"
#include "wireless/crypto/random_pool.h"
#include "wireless/eap/eap_server.h"
#include "wireless/rsn/wpa_common.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct SetKey {
    int alg;
    Bytes addr;
    int idx;
    int set_tx;
    size_t len;
};
struct Recorder {
    std::vector<Bytes> eapol;
    std::vector<int> deauths;
    std::vector<SetKey> keys;
    std::vector<std::string> log;
    int set_key_result = 0;
};
Recorder *rec = nullptr;
int token;
const uint8_t own[6] = {0x02, 0, 0, 0, 0x01, 0x00};
const uint8_t sta_addr[6] = {0x02, 0, 0, 0, 0xbb, 0x01};

int send_eapol(void *, const uint8_t *, const uint8_t *data, size_t len, int, const uint8_t *, uint32_t) {
    rec->eapol.emplace_back(data, data + len);
    return 0;
}
int sta_deauth(void *, const uint8_t *, const uint8_t *, int reason) {
    rec->deauths.push_back(reason);
    return 0;
}
int set_key(void *, const char *, wpa_alg alg, const uint8_t *addr, int idx, int set_tx, const uint8_t *,
            size_t, const uint8_t *, size_t key_len) {
    rec->keys.push_back({alg, addr ? Bytes(addr, addr + 6) : Bytes{}, idx, set_tx, key_len});
    return alg == WPA_ALG_NONE ? 0 : rec->set_key_result;
}
wpa_driver_ops make_ops() {
    wpa_driver_ops o{};
    o.name = "recorder";
    o.ap_send_eapol = send_eapol;
    o.sta_deauth = sta_deauth;
    o.set_key = set_key;
    return o;
}
const wpa_driver_ops recorder_ops = make_ops();

void ap_logger(void *, const uint8_t *, unsigned int, int, const char *txt, size_t len) {
    rec->log.emplace_back(txt, len);
}

// The one user of these tests: any identity, the one-round method.
int one_round_user(void *, const uint8_t *, size_t, int, eap_user *user) {
    user->methods[0].vendor = 0;
    user->methods[0].method = 4;
    return 0;
}

Bytes eap_response(uint8_t id, uint8_t type, const Bytes &data) {
    const size_t eap_len = 5 + data.size();
    Bytes f = {2, 0, 0, static_cast<uint8_t>(eap_len), 2, id, 0, static_cast<uint8_t>(eap_len), type};
    f.insert(f.end(), data.begin(), data.end());
    return f;
}
const Bytes kEapolStart = {2, 1, 0, 0};

// The RSN element of a WPA2-Enterprise station, with a PMKID when given.
Bytes rsn_ie(const uint8_t *pmkid = nullptr) {
    Bytes ie = {48,   20,   1, 0, 0x00, 0x0f, 0xac, 4,    1, 0, 0x00,
                0x0f, 0xac, 4, 1, 0,    0x00, 0x0f, 0xac, 1, 0, 0};
    if (pmkid) {
        ie.insert(ie.end(), {1, 0});
        ie.insert(ie.end(), pmkid, pmkid + 16);
        ie[1] = static_cast<uint8_t>(ie.size() - 2);
    }
    return ie;
}

bool logged(const std::string &line) {
    return std::find(rec->log.begin(), rec->log.end(), line) != rec->log.end();
}

struct Ap8021xKeys : ::testing::Test {
    Recorder r;
    ap_interface *iface = nullptr;
    ap_bss *bss = nullptr;

    void SetUp() override {
        rec = &r;
        eloop_init();
        for (int i = 0; i < 10 && !random_pool_is_ready(); i++)
            random_pool_mark_ready();
        apd_logger_register_cb(ap_logger);
        ASSERT_EQ(eap_server_register_methods(), 0);
        ASSERT_EQ(one_round_method::register_one_round(), 0);
        ap_config *conf = apd_config_new_default();
        conf->hw_mode = HW_MODE_IEEE80211G;
        conf->channel = 6;
        ap_bss_config *c = conf->bss[0];
        memcpy(c->ssid.ssid, "lab", 3);
        c->ssid.ssid_len = 3;
        c->eap_server = 1;
        c->wps_state = 0;
        iface = ap_one_bss_iface(conf, &recorder_ops, &token);
        bss = iface->bss[0];
        memcpy(bss->own_addr, own, 6);
    }
    void TearDown() override {
        ap_station_free_all(bss);
        ap_ieee802_1x_deinit(bss);
        ap_wpa_auth_deinit(bss);
        ap_iface_free(iface);
        eap_server_methods_release_all();
        apd_logger_register_cb(nullptr);
        eloop_destroy();
        rec = nullptr;
    }
    // WPA2-Enterprise (CCMP), the port's users from the test method.
    void enterprise() {
        ap_bss_config *c = bss->conf;
        c->ieee802_1x = 1;
        c->wpa = WPA_PROTO_RSN;
        c->wpa_key_mgmt = WPA_KEY_MGMT_IEEE8021X;
        c->rsn_pairwise = WPA_CIPHER_CCMP;
        c->wpa_group = WPA_CIPHER_CCMP;
        ASSERT_EQ(ap_ieee802_1x_init(bss), 0);
        static_cast<eapol_auth_context *>(bss->eapol_auth)->cb.get_eap_user = one_round_user;
        ASSERT_EQ(ap_wpa_auth_init(bss), 0);
        ASSERT_EQ(ap_wpa_auth_init_keys(bss), 0);
    }
    pmksa_auth_cache *cache() { return wpa_auth_pmksa(static_cast<wpa_auth_context *>(bss->wpa_auth)); }
    // An associated station with its WPA state and the element of its request checked.
    ap_station *associated(const Bytes &ie) {
        ap_station *sta = ap_station_add(bss, sta_addr);
        sta->flags |= AP_STA_AUTH | AP_STA_ASSOC;
        EXPECT_EQ(ap_wpa_auth_sta_init(bss, sta), 0);
        EXPECT_EQ(ap_wpa_validate_element(bss, sta, ie.data(), ie.size()), 0);
        ap_8021x_new_station(bss, sta);
        ap_8021x_set_port_enabled(bss, sta, 1);
        eloop_run_due(0, 0);
        return sta;
    }
    void rx(const Bytes &f) {
        ap_8021x_rx_eapol(bss, sta_addr, f.data(), f.size());
        eloop_run_due(0, 0);
    }
    // The EAP code and type of the last EAP packet sent (type 0 when it has none; code -1
    // when none was sent).
    std::pair<int, int> last_eap() const {
        for (auto f = r.eapol.rbegin(); f != r.eapol.rend(); ++f)
            if (f->size() > 4 && (*f)[1] == EAPOL_TYPE_EAP_PACKET)
                return {(*f)[4], f->size() > 8 ? (*f)[8] : 0};
        return {-1, 0};
    }
    // The EAP identifier of the last request.
    uint8_t last_id() const {
        for (auto f = r.eapol.rbegin(); f != r.eapol.rend(); ++f)
            if (f->size() > 5 && (*f)[1] == EAPOL_TYPE_EAP_PACKET) return (*f)[5];
        return 0;
    }
    // Runs the one-round method to its end: identity, then the method's byte.
    void authenticate(const std::string &identity, uint8_t answer) {
        ASSERT_EQ(last_eap(), std::make_pair(1, 1)) << "Request/Identity";
        rx(eap_response(last_id(), 1, Bytes(identity.begin(), identity.end())));
        ASSERT_EQ(last_eap(), std::make_pair(1, 4)) << "the test method's request";
        rx(eap_response(last_id(), 4, {answer}));
    }
    std::string mib(ap_station *sta) {
        char buf[4096];
        const int n = ap_8021x_mib_text(bss, sta, buf, sizeof(buf));
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }
};

TEST_F(Ap8021xKeys, WpaAuthenticatorReadsAndSetsThePortThroughItsHooks) {
    enterprise();
    ap_station *sta = associated(rsn_ie());
    authenticate("alice", 1);
    EXPECT_EQ(last_eap().first, 3) << "EAP-Success";
    eapol_auth_port *port = sta->eapol_sm;
    ASSERT_NE(port, nullptr);
    wpa_auth_hooks hooks;
    ap_wpa_fill_hooks(bss, &hooks);
    EXPECT_EQ(hooks.get_eapol(hooks.ctx, sta_addr, WPA_EAPOL_keyRun), 1);
    EXPECT_EQ(hooks.get_eapol(hooks.ctx, sta_addr, WPA_EAPOL_keyAvailable), 1);
    EXPECT_EQ(hooks.get_eapol(hooks.ctx, sta_addr, WPA_EAPOL_keyDone), -1);
    const uint8_t nobody[6] = {0x02, 0, 0, 0, 0xbb, 0x09};
    EXPECT_EQ(hooks.get_eapol(hooks.ctx, nobody, WPA_EAPOL_keyRun), -1);
    uint8_t msk[64];
    size_t len = 40; // cut to the caller's room
    ASSERT_EQ(hooks.get_msk(hooks.ctx, sta_addr, msk, &len), 0);
    EXPECT_EQ(len, 40u);
    EXPECT_EQ(Bytes(msk, msk + 40), Bytes(40, 0x5a));
    EXPECT_EQ(hooks.get_msk(hooks.ctx, nobody, msk, &len), -1);
    hooks.set_eapol(hooks.ctx, sta_addr, WPA_EAPOL_keyRun, 0);
    EXPECT_FALSE(port->keyRun);
    hooks.set_eapol(hooks.ctx, sta_addr, WPA_EAPOL_keyAvailable, 0);
    EXPECT_FALSE(port->eap_if->eapKeyAvailable);
    hooks.set_eapol(hooks.ctx, sta_addr, WPA_EAPOL_keyDone, 1);
    EXPECT_TRUE(port->keyDone);
    const unsigned tx = port->c.dot1xAuthEapolFramesTx;
    hooks.set_eapol(hooks.ctx, sta_addr, WPA_EAPOL_inc_EapolFramesTx, 1);
    EXPECT_EQ(port->c.dot1xAuthEapolFramesTx, tx + 1);
    hooks.set_eapol(hooks.ctx, sta_addr, WPA_EAPOL_portEnabled, 0);
    eloop_run_due(0, 0);
    EXPECT_EQ(port->auth_pae_state, AUTH_PAE_INITIALIZE);
}

TEST_F(Ap8021xKeys, EapSuccessLeavesAPmksaThatLetsTheStationSkipEapUntilItSendsEapolStart) {
    enterprise();
    ap_station *sta = associated(rsn_ie());
    ap_wpa_auth_sta_start(bss, sta); // waits for the 802.1X key run
    eloop_run_due(0, 0);
    authenticate("alice", 1);
    EXPECT_EQ(last_eap().first, 3) << "EAP-Success";
    eloop_run_due(0, 0);
    eapol_auth_port *port = sta->eapol_sm;
    ASSERT_NE(port, nullptr);
    // The WPA machine took the session key as its PMK and began the 4-way handshake.
    EXPECT_EQ(r.eapol.back()[1], EAPOL_TYPE_KEY) << "message 1/4";
    EXPECT_FALSE(port->keyRun);
    EXPECT_EQ(port->auth_pae_state, AUTH_PAE_AUTHENTICATING) << "the key handshake is still to come";
    EXPECT_EQ(pmksa_auth_count(cache()), 0u);

    // The handshake done: the port is valid and authenticated, and the PMKSA entry is there.
    ap_8021x_notify_port_valid(sta, 1);
    eloop_run_due(0, 0);
    EXPECT_EQ(port->auth_pae_state, AUTH_PAE_AUTHENTICATED);
    EXPECT_TRUE(logged("Added PMKSA cache entry (IEEE 802.1X)"));
    ASSERT_EQ(pmksa_auth_count(cache()), 1u);
    pmksa_auth_entry *entry = pmksa_auth_get(cache(), sta_addr, nullptr);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(Bytes(entry->pmk, entry->pmk + entry->pmk_len), Bytes(32, 0x5a));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(entry->identity), entry->identity_len), "alice");
    EXPECT_EQ(entry->eap_type_authsrv, 4);
    uint8_t pmkid[16];
    memcpy(pmkid, entry->pmkid, 16);

    // The station comes back naming the PMKID: no EAP, the port starts authenticating
    // with what the entry knew, and the handshake uses the cached PMK.
    ap_station_free(bss, sta);
    r.eapol.clear();
    r.log.clear();
    sta = associated(rsn_ie(pmkid));
    ap_wpa_auth_sta_start(bss, sta);
    eloop_run_due(0, 0);
    port = sta->eapol_sm;
    ASSERT_NE(port, nullptr);
    EXPECT_TRUE(logged("PMK from PMKSA cache - skip IEEE 802.1X/EAP"));
    EXPECT_TRUE(std::none_of(r.eapol.begin(), r.eapol.end(), [](const Bytes &f) { return f[1] == 0; }))
        << "no EAP packet";
    ASSERT_FALSE(r.eapol.empty());
    EXPECT_EQ(r.eapol.back()[1], EAPOL_TYPE_KEY) << "message 1/4 at once";
    EXPECT_EQ(port->auth_pae_state, AUTH_PAE_AUTHENTICATING);
    EXPECT_TRUE(port->flags & EAPOL_PORT_PMKSA_CACHE);
    ap_8021x_notify_port_valid(sta, 1);
    eloop_run_due(0, 0);
    EXPECT_EQ(port->auth_pae_state, AUTH_PAE_AUTHENTICATED);
    EXPECT_TRUE(logged("authenticated - EAP type: 4 (ONE) (PMKSA cache)"));
    const std::string text = mib(sta);
    EXPECT_NE(text.find("\ndot1xAuthPaeState=5\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\ndot1xAuthSessionUserName=alice\n"), std::string::npos) << text;
    EXPECT_EQ(pmksa_auth_count(cache()), 1u) << "no new entry without new key material";

    // An EAPOL-Start: the station wants EAP after all, the cached PMKSA is not used.
    ASSERT_NE(wpa_auth_station_pmksa(sta->wpa_sm), nullptr);
    r.eapol.clear();
    rx(kEapolStart);
    EXPECT_TRUE(logged("cached PMKSA available - ignore it since STA sent EAPOL-Start"));
    EXPECT_EQ(wpa_auth_station_pmksa(sta->wpa_sm), nullptr);
    ASSERT_FALSE(r.eapol.empty());
    EXPECT_EQ(last_eap(), std::make_pair(1, 1)) << "a new Request/Identity";
    EXPECT_TRUE(r.deauths.empty());
}

TEST_F(Ap8021xKeys, WpsEnrolleeReassociatingAfterAPmksaJoinRunsEap) {
    // WPA2-Enterprise with WPS: a station joined with EAP, came back naming its PMKID, and
    // then reassociates with a WPS element (its record and WPA state survive). The PMKSA
    // its WPA state still names is the earlier association's: the enrollee gets EAP.
    enterprise();
    bss->conf->wps_state = 2;
    ap_station *sta = associated(rsn_ie());
    ap_wpa_auth_sta_start(bss, sta);
    eloop_run_due(0, 0);
    authenticate("alice", 1);
    eloop_run_due(0, 0);
    ap_8021x_notify_port_valid(sta, 1);
    eloop_run_due(0, 0);
    pmksa_auth_entry *entry = pmksa_auth_get(cache(), sta_addr, nullptr);
    ASSERT_NE(entry, nullptr);
    uint8_t pmkid[16];
    memcpy(pmkid, entry->pmkid, 16);
    ap_station_free(bss, sta);
    sta = associated(rsn_ie(pmkid));
    ASSERT_NE(wpa_auth_station_pmksa(sta->wpa_sm), nullptr);
    ASSERT_TRUE(sta->eapol_sm->flags & EAPOL_PORT_PMKSA_CACHE);
    ap_8021x_notify_port_valid(sta, 1);
    eloop_run_due(0, 0);
    ASSERT_EQ(sta->eapol_sm->auth_pae_state, AUTH_PAE_AUTHENTICATED);

    r.eapol.clear();
    r.log.clear();
    sta->flags |= AP_STA_WPS | AP_STA_WPS2;
    ap_8021x_new_station(bss, sta);
    eloop_run_due(0, 0);
    EXPECT_FALSE(logged("PMK from PMKSA cache - skip IEEE 802.1X/EAP"));
    EXPECT_EQ(wpa_auth_station_pmksa(sta->wpa_sm), nullptr);
    ASSERT_NE(sta->eapol_sm, nullptr);
    EXPECT_FALSE(sta->eapol_sm->flags & EAPOL_PORT_PMKSA_CACHE);
    EXPECT_EQ(last_eap(), std::make_pair(1, 1)) << "Request/Identity";
    EXPECT_EQ(pmksa_auth_count(cache()), 1u) << "the entry stays for the station's next join";
}

TEST_F(Ap8021xKeys, FailedOrKeylessRunsLeaveNoPmksa) {
    enterprise();
    ap_station *sta = associated(rsn_ie());
    authenticate("mallory", 0);
    EXPECT_EQ(last_eap().first, 4) << "EAP-Failure";
    ap_8021x_notify_port_valid(sta, 1);
    eloop_run_due(0, 0);
    EXPECT_EQ(pmksa_auth_count(cache()), 0u);
    EXPECT_FALSE(logged("Added PMKSA cache entry (IEEE 802.1X)"));
}

// ---- Transmit reports ----

struct Ap8021xTxStatus : Ap8021xKeys {
    // WPA2-PSK with a driver that reports EAPOL transmit status: message 1/4 waits 100 ms
    // for its status, 1 s once it was acknowledged.
    ap_station *psk_station() {
        ap_bss_config *c = bss->conf;
        c->wpa = WPA_PROTO_RSN;
        c->wpa_key_mgmt = WPA_KEY_MGMT_PSK;
        c->rsn_pairwise = WPA_CIPHER_CCMP;
        c->wpa_group = WPA_CIPHER_CCMP;
        if (c->ssid.wpa_passphrase == nullptr) c->ssid.wpa_passphrase = strdup("secret passphrase");
        EXPECT_EQ(ap_config_derive_psk(c), 0);
        iface->drv_flags |= WPA_DRIVER_FLAGS_EAPOL_TX_STATUS;
        EXPECT_EQ(ap_ieee802_1x_init(bss), 0);
        EXPECT_EQ(ap_wpa_auth_init(bss), 0);
        EXPECT_EQ(ap_wpa_auth_init_keys(bss), 0);
        ap_station *sta = ap_station_add(bss, sta_addr);
        sta->flags |= AP_STA_AUTH | AP_STA_ASSOC;
        Bytes ie = rsn_ie();
        ie[19] = 2; // PSK
        EXPECT_EQ(ap_wpa_auth_sta_init(bss, sta), 0);
        EXPECT_EQ(ap_wpa_validate_element(bss, sta, ie.data(), ie.size()), 0);
        ap_wpa_auth_sta_start(bss, sta);
        eloop_run_due(0, 0);
        return sta;
    }
    size_t key_frames() const {
        return static_cast<size_t>(std::count_if(r.eapol.begin(), r.eapol.end(),
                                                 [](const Bytes &f) { return f.size() > 4 && f[1] == 3; }));
    }
};

TEST_F(Ap8021xTxStatus, AcknowledgedFirstMessageWaitsLongerThanAnUnacknowledgedOne) {
    struct Case {
        const char *what;
        bool data_frame; // reported as an 802.11 data frame rather than as the EAPOL frame
        int ack;
        size_t frames_after_300ms;
    } cases[] = {
        {"EAPOL status, acknowledged: no retry yet", false, 1, 1},
        {"EAPOL status, not acknowledged: retried", false, 0, 2},
        {"data-frame status, acknowledged: no retry yet", true, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        r.eapol.clear();
        ap_station *sta = psk_station();
        ASSERT_EQ(key_frames(), 1u);
        const Bytes msg1 = r.eapol.back();
        if (c.data_frame) {
            // QoS data from the AP: 26-byte header, then the 802.2 header and the frame.
            Bytes f = {0x88, 0x02, 0, 0};
            f.insert(f.end(), sta_addr, sta_addr + 6);
            f.insert(f.end(), own, own + 6);
            f.insert(f.end(), own, own + 6);
            f.insert(f.end(), {0, 0, 7, 0, 0xaa, 0xaa, 3, 0, 0, 0, 0x88, 0x8e});
            f.insert(f.end(), msg1.begin(), msg1.end());
            ap_handle_data_tx_status(iface, sta_addr, f.data(), f.size(), c.ack);
        } else {
            ap_handle_eapol_tx_status(iface, sta_addr, msg1.data(), msg1.size(), c.ack);
        }
        eloop_run_due(0, 300000);
        EXPECT_EQ(key_frames(), c.frames_after_300ms);
        ap_station_free(bss, sta);
        ap_wpa_auth_deinit(bss);
        ap_ieee802_1x_deinit(bss);
    }
}

TEST_F(Ap8021xTxStatus, UnacknowledgedRc4KeyFrameIsLoggedWithItsIndex) {
    ap_station *sta = ap_station_add(bss, sta_addr);
    sta->flags |= AP_STA_AUTH | AP_STA_ASSOC;
    Bytes frame(EAPOL_HDR_LEN + EAPOL_WEP_KEY_HDR_LEN + 13, 0);
    frame[0] = 2;
    frame[1] = EAPOL_TYPE_KEY;
    frame[EAPOL_HDR_LEN] = 1; // RC4
    struct Case {
        uint8_t index;
        int ack;
        size_t len;
        const char *line; // null: nothing logged
    } cases[] = {
        {0x81, 0, frame.size(), "did not Ack EAPOL-Key frame (unicast index=1)"},
        {0x02, 0, frame.size(), "did not Ack EAPOL-Key frame (broadcast index=2)"},
        {0x02, 1, frame.size(), nullptr},
        {0x02, 0, EAPOL_HDR_LEN + EAPOL_WEP_KEY_HDR_LEN - 1, nullptr}, // too short to be one
    };
    for (const Case &c : cases) {
        r.log.clear();
        frame[EAPOL_HDR_LEN + 27] = c.index;
        ap_handle_eapol_tx_status(iface, sta_addr, frame.data(), c.len, c.ack);
        if (c.line)
            EXPECT_EQ(r.log, std::vector<std::string>{c.line});
        else
            EXPECT_TRUE(r.log.empty()) << r.log.front();
    }
    // Garbage and frames that are not EAPOL come to nothing.
    r.log.clear();
    const Bytes junk = {0x08, 0x02, 0, 0, 1, 2, 3};
    ap_handle_data_tx_status(iface, sta_addr, junk.data(), junk.size(), 0);
    ap_handle_eapol_tx_status(iface, sta_addr, junk.data(), 2, 0);
    EXPECT_TRUE(r.log.empty());
}

// ---- Dynamic WEP ----

struct Ap8021xWep : Ap8021xKeys {
    void dynamic_wep(size_t individual) {
        ap_bss_config *c = bss->conf;
        c->ieee802_1x = 1;
        c->ssid.dyn_wep_key_len = 13;
        c->ssid.individual_wep_key_len = individual;
        c->wep_rekeying_period = 300;
        ASSERT_EQ(ap_ieee802_1x_init(bss), 0);
        static_cast<eapol_auth_context *>(bss->eapol_auth)->cb.get_eap_user = one_round_user;
    }
    eapol_auth_context *ctx() { return static_cast<eapol_auth_context *>(bss->eapol_auth); }
    // The broadcast transmit keys installed, as (index).
    std::vector<int> broadcast_keys() const {
        std::vector<int> out;
        for (const SetKey &k : r.keys)
            if (k.alg == WPA_ALG_WEP && k.addr == Bytes(6, 0xff)) out.push_back(k.idx);
        return out;
    }
    // The RC4 key frames sent, as (index byte, key length).
    std::vector<std::pair<int, size_t>> rc4_keys() const {
        std::vector<std::pair<int, size_t>> out;
        for (const Bytes &f : r.eapol)
            if (f.size() >= EAPOL_HDR_LEN + EAPOL_WEP_KEY_HDR_LEN && f[1] == EAPOL_TYPE_KEY && f[4] == 1)
                out.emplace_back(f[EAPOL_HDR_LEN + 27], f.size() - EAPOL_HDR_LEN - EAPOL_WEP_KEY_HDR_LEN);
        return out;
    }
};

TEST_F(Ap8021xWep, BroadcastKeyIndexCyclesAndEveryRekeyReachesTheStations) {
    dynamic_wep(13);
    // The four default keys cleared, then the first broadcast key at index 2 (index 0 is
    // the individual keys', the count starts at 1).
    ASSERT_GE(r.keys.size(), 5u);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(r.keys[static_cast<size_t>(i)].alg, WPA_ALG_NONE);
    EXPECT_EQ(broadcast_keys(), std::vector<int>{2});
    ASSERT_NE(ctx()->default_wep_key, nullptr);

    ap_station *sta = ap_station_add(bss, sta_addr);
    sta->flags |= AP_STA_AUTH | AP_STA_ASSOC;
    ap_8021x_new_station(bss, sta);
    ap_8021x_set_port_enabled(bss, sta, 1);
    eloop_run_due(0, 0);
    authenticate("bob", 1);
    // After the EAP-Success: the broadcast key (index 2) and an individual key (index 0,
    // unicast), the latter installed for the station.
    EXPECT_EQ(rc4_keys(), (std::vector<std::pair<int, size_t>>{{0x02, 13}, {0x80, 13}}));
    EXPECT_EQ(r.keys.back().addr, Bytes(sta_addr, sta_addr + 6));
    EXPECT_EQ(r.keys.back().idx, 0);

    // Each period a new broadcast key: 3, then back to 1; each goes to the station.
    r.eapol.clear();
    eloop_run_due(300, 0);
    eloop_run_due(300, 0);
    EXPECT_EQ(broadcast_keys(), (std::vector<int>{2, 3, 1}));
    std::vector<int> sent;
    for (const auto &k : rc4_keys())
        if (!(k.first & 0x80)) sent.push_back(k.first);
    EXPECT_EQ(sent, (std::vector<int>{3, 1}));
}

TEST_F(Ap8021xWep, WithoutIndividualKeysTheIndexWrapsToZero) {
    dynamic_wep(0);
    EXPECT_EQ(broadcast_keys(), std::vector<int>{1});
    for (int i = 0; i < 3; i++)
        eloop_run_due(300, 0);
    EXPECT_EQ(broadcast_keys(), (std::vector<int>{1, 2, 3, 0}));
}

TEST_F(Ap8021xWep, KeyTheDriverRefusesIsDroppedAndTheNextPeriodTriesAgain) {
    r.set_key_result = -1;
    bss->conf->ieee802_1x = 1;
    bss->conf->ssid.dyn_wep_key_len = 13;
    bss->conf->wep_rekeying_period = 300;
    // Without its first broadcast key the authenticator does not start.
    EXPECT_EQ(ap_ieee802_1x_init(bss), -1);
    EXPECT_TRUE(logged("failed to configure a new broadcast key"));
    EXPECT_EQ(bss->eapol_auth, nullptr);
    EXPECT_EQ(eloop_run_due(3600, 0), 0) << "no timer left behind";

    r.set_key_result = 0;
    dynamic_wep(0);
    r.set_key_result = -1;
    r.log.clear();
    eloop_run_due(300, 0);
    EXPECT_TRUE(logged("failed to configure a new broadcast key"));
    EXPECT_EQ(ctx()->default_wep_key, nullptr);
    r.set_key_result = 0;
    eloop_run_due(300, 0);
    EXPECT_NE(ctx()->default_wep_key, nullptr);
}

} // namespace
