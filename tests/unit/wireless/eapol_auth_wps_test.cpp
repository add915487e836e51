// WPS through the access point's 802.1X port: a station's EAP peer with the real
// enrollee run sends EAPOL frames to the port, whose EAP server runs EAP-WSC against the
// access point's registrar wired to the BSS hooks. The station gets the AP's network by
// PIN and by push button; the registrar's lines reach the monitors; wrong AP PIN proofs
// lock the setup; new settings from an outside registrar are checked before they change
// anything.
#include "eapol_auth_fixture.h"

#include "wps/wps_registrar_fixture.h"

#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_eap_user.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/ap/ap_wps.h"
#include "wireless/core/config.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/eap/eap.h"
#include "wireless/eap/eap_i.h"
#include "wireless/eap/eap_methods.h"
#include "wireless/eap/eap_wsc_run.h"
#include "wireless/wps/wps_eap_binding.h"

#include <algorithm>
#include <memory>

namespace {

using namespace wps_registrar_test;

// Points at the running fixture's line list only between SetUp and TearDown. While it is null,
// on_msg drops lines, so messages logged outside a test are not captured.
std::vector<std::string> *g_lines;
// Registered as the message callback. It copies exactly len bytes of each line, so the text need
// not be terminated at len.
void on_msg(void *, int, wpa_msg_type, const char *txt, size_t len) {
    if (g_lines != nullptr) g_lines->emplace_back(txt, len);
}

// The access point's WPS context with its registrar, every hook going to the BSS glue.
struct ApWps : Device {
    // Set in the constructor. It stays nullptr if creation fails, and SetUp asserts against that
    // before any test uses it.
    wps_registrar_state *reg = nullptr;
    explicit ApWps(ap_bss *bss) : Device(true, kApMac, 0x11, "qmr-ap") {
        wps.wps_state = WPS_STATE_CONFIGURED;
        wps.ap_setup_locked = 2;
        memcpy(wps.ssid, "qmr-net", 7);
        wps.ssid_len = 7;
        wps.auth_types = wps.ap_auth_type = WPS_AUTH_WPA2PSK;
        wps.encr_types = wps.encr_types_rsn = wps.ap_encr_type = WPS_ENCR_AES;
        // The key is stored without a terminating byte. network_key_len carries its length, and
        // the destructor frees the buffer.
        wps.network_key = static_cast<uint8_t *>(malloc(strlen(kNetworkKey)));
        memcpy(wps.network_key, kNetworkKey, strlen(kNetworkKey));
        wps.network_key_len = strlen(kNetworkKey);
        // The event and credential callbacks get the BSS as context, so registrar events land in
        // the same ap_wps_* glue that some tests call directly.
        wps.event_cb = ap_wps_on_event;
        wps.cred_cb = ap_wps_on_credential;
        wps.cb_ctx = bss;
        wps_registrar_config cfg{};
        cfg.cb_ctx = bss;
        cfg.new_psk_cb = ap_wps_on_new_psk;
        // Frees both buffers it is handed and reports success, so IE updates are accepted and
        // discarded without leaking.
        cfg.set_ie_cb = [](void *, wpa_buf *beacon, wpa_buf *probe) {
            wpa_buf_free(beacon);
            wpa_buf_free(probe);
            return 0;
        };
        cfg.pin_needed_cb = ap_wps_on_pin_needed;
        cfg.reg_success_cb = ap_wps_on_reg_success;
        cfg.enrollee_seen_cb = ap_wps_on_enrollee_seen;
        reg = wps_registrar_create(&wps, &cfg);
        // Also stored in the context, so code that reaches the context through bss.wps or conf.wps
        // finds the registrar.
        wps.registrar = reg;
        // The registrar reads its time from fakeClock, so it does not depend on the wall clock.
        if (reg != nullptr) reg->now = fakeClock;
    }
    // The registrar goes first, before the key it was created against is freed.
    ~ApWps() {
        wps_registrar_destroy(reg);
        free(wps.network_key);
    }
};

// Drives a real station EAP peer against the 802.1X port. The host_ops hooks receive this fixture
// as their context and serve the peer's state from the fields below.
struct WpsPort : Dot1xPort {
    ap_bss bss{};
    ap_bss_config bconf{};
    std::vector<std::string> lines;
    // The station's EAP peer.
    wpa_config *wconf = nullptr;
    wpa_network *net = nullptr;
    eap_peer_sm *peer = nullptr;
    // Indexed directly by eapol_bool_var values. Every value the peer reads or sets must fall
    // below 10.
    bool vars[10] = {};
    // One store behind both int hooks, whatever variable is asked for. Only idleWhile is modelled.
    unsigned int idleWhile = 0;
    // The last port frame handed to the peer, which h_req returns. It is owned here and freed on
    // each new delivery and in TearDown.
    wpa_buf *peer_req = nullptr;
    // Index into sent of the first frame the peer has not yet seen, so each port frame reaches the
    // peer once.
    size_t delivered = 0;
    Station sta;               // outlives the peer, whose method holds a run of the station's context
    std::unique_ptr<ApWps> ap; // outlives the port, whose EAP session holds a run of its registrar

    // Recovers the fixture from the context pointer given to eap_peer_sm_create or to the port's
    // callbacks.
    static WpsPort *me(void *c) { return static_cast<WpsPort *>(c); }
    static eap_peer_config *h_config(void *c) { return me(c)->net; }
    static bool h_get_bool(void *c, eapol_bool_var v) { return me(c)->vars[v]; }
    static void h_set_bool(void *c, eapol_bool_var v, bool b) { me(c)->vars[v] = b; }
    static unsigned int h_get_int(void *c, eapol_int_var) { return me(c)->idleWhile; }
    static void h_set_int(void *c, eapol_int_var, unsigned int v) { me(c)->idleWhile = v; }
    static wpa_buf *h_req(void *c) { return me(c)->peer_req; }
    // Only the config, bool, int and request hooks are provided. The remaining entries are left
    // null.
    static inline const eap_peer_host_ops host_ops = {h_config, h_get_bool, h_set_bool, h_get_int, h_set_int,
                                                      h_req,    nullptr,    nullptr,    nullptr,   nullptr,
                                                      nullptr,  nullptr,    nullptr};
    // Answers the port's EAP user lookups from this fixture's BSS.
    static int ap_user(void *c, const uint8_t *id, size_t len, int phase2, eap_user *user) {
        return ap_get_eap_user(&me(c)->bss, id, len, phase2, user);
    }

    void SetUp() override {
        Dot1xPort::SetUp();
        random_pool_init(nullptr);
        fakeNow = {1000, 0};
        // Lines are captured only once g_lines points at this fixture. TearDown clears it after
        // unregistering the callback.
        g_lines = &lines;
        wpa_msg_register_cb(on_msg);
        bss.conf = &bconf;
        bconf.wps_state = 2;
        bconf.ap_setup_locked = 2;
        bconf.eap_server = 1;
        // Matches the 1400 the peer is given below, so both sides fragment WSC messages at the
        // same size.
        conf.fragment_size = 1400;
        cb.get_eap_user = ap_user;
        wps_bind_eap_wsc();
        ASSERT_EQ(eap_server_register_methods(), 0);
        // Clears any peer methods left registered, so that registration starts from an empty list
        // and returns 0.
        eap_peer_methods_unregister_all();
        ASSERT_EQ(eap_peer_register_methods(), 0);
        wconf = wpa_config_alloc_empty("/var/wifi", nullptr);
        net = wpa_config_add_network(wconf);
        wpa_config_set_network_defaults(net);
        set("identity", "\"WFA-SimpleConfig-Enrollee-1-0\"");
        set("fragment_size", "1400");
        // Created after bss.conf is set, since the registrar's callbacks receive &bss. bss.wps and
        // conf.wps then share one WPS context between the AP glue and the port's EAP server.
        ap = std::make_unique<ApWps>(&bss);
        ASSERT_NE(ap->reg, nullptr);
        bss.wps = &ap->wps;
        conf.wps = &ap->wps;
    }
    void TearDown() override {
        // Release order matters. The port and peer go before the config they read and long before
        // ap.reset, and the callback is unregistered before g_lines is cleared.
        eapol_auth_port_free(port);
        port = nullptr;
        eap_peer_sm_destroy(peer);
        peer = nullptr;
        wpa_buf_free(peer_req);
        peer_req = nullptr;
        wpa_config_free(wconf);
        wconf = nullptr;
        eap_peer_methods_unregister_all();
        eap_wsc_bind_run(nullptr);
        free(bconf.ap_pin);
        bconf.ap_pin = nullptr;
        // Walks the PSK list that a new-settings credential may have installed. It saves next
        // before deleting each entry.
        ap_psk_entry *e = bconf.ssid.wpa_psk;
        while (e != nullptr) {
            ap_psk_entry *n = e->next;
            delete e;
            e = n;
        }
        bconf.ssid.wpa_psk = nullptr;
        free(bconf.ssid.wpa_passphrase);
        bconf.ssid.wpa_passphrase = nullptr;
        ap.reset();
        wpa_msg_register_cb(nullptr);
        g_lines = nullptr;
        Dot1xPort::TearDown();
    }
    void set(const char *field, const char *value) {
        // The field name is streamed into the failure message, so a rejected setting is
        // identified.
        ASSERT_GE(wpa_config_set_network_field(net, field, value, 0), 0) << field;
    }

    // The station associates and sends EAPOL-Start; frames go back and forth until
    // neither side has anything to say, seconds passing while one side waits.
    void enroll(void *station_wps) {
        eap_peer_tls_config tc{};
        tc.wps = station_wps;
        // The station's WPS context reaches the peer's WSC method through the TLS config's wps
        // pointer.
        peer = eap_peer_sm_create(this, &host_ops, nullptr, &tc);
        ASSERT_NE(peer, nullptr);
        // With portEnabled and eapRestart set, the first run brings the peer to its starting state
        // before any request arrives.
        vars[EAPOL_portEnabled] = true;
        vars[EAPOL_eapRestart] = true;
        eap_peer_run(peer);
        // The port waits for EAPOL-Start after association, so nothing may have been sent yet.
        associate(EAPOL_PORT_WAIT_START);
        ASSERT_TRUE(sent.empty());
        rx(eapol(EAPOL_TYPE_START));
        // At most 400 rounds. A round that moves no frame advances one second so that waits on
        // either side can expire. The loop stops as soon as the port reports a finished session.
        for (int round = 0; round < 400 && !finished_run(); round++) {
            if (!pump()) seconds(1);
        }
    }
    bool finished_run() const { return !finished.empty(); }
    // Hands the port's new frames to the peer and its answers back; false when idle.
    bool pump() {
        bool moved = false;
        while (delivered < sent.size()) {
            const Frame f = sent[delivered++];
            moved = true;
            wpa_buf_free(peer_req);
            peer_req = wpa_buf_alloc_copy(f.data(), f.size());
            // The first byte is the EAP code. Success and failure raise the matching flag, and
            // eapReq is raised for every frame so the peer takes it in.
            if (f[0] == EAP_CODE_SUCCESS)
                vars[EAPOL_eapSuccess] = true;
            else if (f[0] == EAP_CODE_FAILURE)
                vars[EAPOL_eapFail] = true;
            vars[EAPOL_eapReq] = true;
            eap_peer_run(peer);
            // The peer answers only by setting eapResp. The flag is cleared so a later run is not
            // mistaken for a new answer. Feeding the answer to the port may append frames to sent,
            // which the same while loop then delivers.
            if (vars[EAPOL_eapResp]) {
                vars[EAPOL_eapResp] = false;
                wpa_buf *resp = eap_peer_take_response(peer);
                if (resp != nullptr) {
                    Frame body(wpa_buf_head(resp), wpa_buf_head(resp) + wpa_buf_len(resp));
                    wpa_buf_free(resp);
                    rx(eapol(EAPOL_TYPE_EAP_PACKET, body));
                }
            }
        }
        // True when at least one frame was delivered during this call.
        return moved;
    }
    void expect_network(const Station &sta) {
        // Exactly one credential must arrive. A second one would mean the exchange ran twice.
        ASSERT_EQ(sta.creds.size(), 1u);
        const wps_credential_record &c = sta.creds[0];
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(c.ssid), c.ssid_len), "qmr-net");
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(c.key), c.key_len), kNetworkKey);
        EXPECT_EQ(c.auth_type, WPS_AUTH_WPA2PSK);
        EXPECT_TRUE(has_line("WPS-REG-SUCCESS 02:00:00:00:0a:01 55555555-5555-5555-5555-555555555555"));
        EXPECT_TRUE(has_line("WPS-SUCCESS "));
        // EAP-WSC always ends in EAP-Failure: the port is held and never opened.
        EXPECT_EQ(finished, (std::vector<int>{0}));
        EXPECT_EQ(port->auth_pae_state, AUTH_PAE_HELD);
        EXPECT_EQ(std::count(authorized.begin(), authorized.end(), 1), 0);
    }
    bool has_line(const std::string &prefix) const {
        // rfind(prefix, 0) == 0 tests whether a line starts with prefix, so "WPS-SUCCESS " matches
        // whatever text follows it.
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string &l) { return l.rfind(prefix, 0) == 0; });
    }
};

TEST_F(WpsPort, EnrolleeGetsTheApNetworkByPin) {
    ASSERT_EQ(ap_wps_add_pin(&bss, "any", kPin, 0), 0);
    set("phase1", "\"pin=12345670\"");
    enroll(&sta.wps);
    expect_network(sta);
}

TEST_F(WpsPort, EnrolleeGetsTheApNetworkByPushButton) {
    // The button is pushed before the station enrolls, and the active line shows the registrar
    // entered push-button mode.
    ASSERT_EQ(ap_wps_button_pushed(&bss, nullptr), 0);
    EXPECT_TRUE(has_line("WPS-PBC-ACTIVE "));
    set("phase1", "\"pbc=1\"");
    enroll(&sta.wps);
    expect_network(sta);
}

TEST_F(WpsPort, WrongPinEndsWithoutCredentialAndAFailLine) {
    // The registrar holds a PIN other than the station's, so the PIN proof fails and no credential
    // is sent. The port still finishes exactly once.
    ASSERT_EQ(ap_wps_add_pin(&bss, "any", "87654325", 0), 0);
    set("phase1", "\"pin=12345670\"");
    enroll(&sta.wps);
    EXPECT_TRUE(sta.creds.empty());
    EXPECT_TRUE(has_line("WPS-FAIL msg=8 config_error=18"));
    EXPECT_FALSE(has_line("WPS-REG-SUCCESS"));
    EXPECT_EQ(finished, (std::vector<int>{0}));
}

// Hands a push-button probe request straight to the registrar, bypassing the port.
void probe_from(ApWps &ap, const Station &sta) {
    WpsBuf p = bufOf(pbcProbe(sta));
    wps_registrar_probe_req_rx(ap.reg, sta.wps.dev.mac_addr, p.get(), 0);
}

TEST_F(WpsPort, EnrolleeProbingIsSeenAndTwoPushingEnrolleesAreAnOverlap) {
    Station a(kStaMac, 0x55), b(kSta2Mac, 0x66);
    probe_from(*ap, a);
    EXPECT_TRUE(has_line("WPS-ENROLLEE-SEEN 02:00:00:00:0a:01 55555555-5555-5555-5555-555555555555 "));
    probe_from(*ap, b);
    EXPECT_TRUE(has_line("WPS-OVERLAP-DETECTED "));
    // After an overlap is seen, pushing the button is refused with -2.
    EXPECT_EQ(ap_wps_button_pushed(&bss, nullptr), -2);
}

TEST_F(WpsPort, ThirdWrongApPinProofLocksTheSetup) {
    // With no AP PIN set, failures are not counted, as the end of this test shows.
    bconf.ap_pin = strdup("12345670");
    wps_event_data d{};
    // A failing proof of our own registrar's enrollee does not count.
    d.pwd_auth_fail.enrollee = 0;
    ap_wps_on_event(&bss, WPS_EV_PWD_AUTH_FAIL, &d);
    EXPECT_EQ(bss.ap_pin_failures, 0);
    // The next two failures count 1 and 2, leaving the setup unlocked.
    d.pwd_auth_fail.enrollee = 1;
    ap_wps_on_event(&bss, WPS_EV_PWD_AUTH_FAIL, &d);
    ap_wps_on_event(&bss, WPS_EV_PWD_AUTH_FAIL, &d);
    EXPECT_FALSE(has_line("WPS-AP-SETUP-LOCKED"));
    EXPECT_EQ(ap->wps.ap_setup_locked, 2);
    // The third counted failure locks the setup: one locked line appears, and ap_setup_locked goes
    // from 2 to 1.
    ap_wps_on_event(&bss, WPS_EV_PWD_AUTH_FAIL, &d);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "WPS-AP-SETUP-LOCKED "), 1);
    EXPECT_EQ(ap->wps.ap_setup_locked, 1);
    // A fourth counted failure logs the locked line again.
    ap_wps_on_event(&bss, WPS_EV_PWD_AUTH_FAIL, &d);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "WPS-AP-SETUP-LOCKED "), 2);
    // Without an AP PIN nothing is counted.
    ap_wps_ap_pin_disable(&bss);
    EXPECT_EQ(bconf.ap_pin, nullptr);
    const int failures = bss.ap_pin_failures;
    ap_wps_on_event(&bss, WPS_EV_PWD_AUTH_FAIL, &d);
    EXPECT_EQ(bss.ap_pin_failures, failures);
}

// Builds a credential from the given fields, with every other field zeroed.
wps_credential_record settings(const std::string &ssid, uint16_t auth, uint16_t encr,
                               const std::string &key) {
    wps_credential_record c{};
    memcpy(c.ssid, ssid.data(), ssid.size());
    c.ssid_len = static_cast<uint32_t>(ssid.size());
    c.auth_type = auth;
    c.encr_type = encr;
    memcpy(c.key, key.data(), key.size());
    c.key_len = static_cast<uint32_t>(key.size());
    return c;
}

TEST_F(WpsPort, BadNewSettingsChangeNothing) {
    bconf.ssid.wpa_passphrase = strdup("old passphrase");
    memcpy(bconf.ssid.ssid, "qmr-net", 7);
    bconf.ssid.ssid_len = 7;
    struct Case {
        const char *name;
        std::string key;
    };
    // Both keys are invalid for WPA-PSK. A 64-character key must be all hex, and a passphrase
    // needs 8 to 63 characters, so 63 'a's plus a 'g' and the 5-character "short" are each
    // rejected.
    const Case cases[] = {
        {"64 characters that are not hex", std::string(63, 'a') + "g"},
        {"key too short for a PSK", "short"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const wps_credential_record cred = settings("evil-net", WPS_AUTH_WPA2PSK, WPS_ENCR_AES, c.key);
        // Rejection returns -1, and every AP and BSS field checked after it keeps its old value.
        EXPECT_EQ(ap_wps_on_credential(&bss, &cred, nullptr, 0), -1);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(ap->wps.ssid), ap->wps.ssid_len), "qmr-net");
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(ap->wps.network_key), ap->wps.network_key_len),
                  kNetworkKey);
        EXPECT_EQ(bconf.ssid.wpa_psk, nullptr);
        EXPECT_STREQ(bconf.ssid.wpa_passphrase, "old passphrase");
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(bconf.ssid.ssid), bconf.ssid.ssid_len),
                  "qmr-net");
        EXPECT_EQ(bconf.wps_state, 2);
        EXPECT_FALSE(has_line("WPS-NEW-AP-SETTINGS"));
    }
}

TEST_F(WpsPort, GoodNewSettingsReplaceNetworkAndKeys) {
    bconf.ssid.wpa_passphrase = strdup("old passphrase");
    // Sixty-four hex digits in mixed case are taken as a raw 32-byte PSK. The first pair "00"
    // gives psk[0] 0x00, and the last pair "FF" gives psk[31] 0xff.
    const std::string hex = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
    wps_credential_record cred =
        settings("new-net", WPS_AUTH_WPAPSK | WPS_AUTH_WPA2PSK, WPS_ENCR_TKIP | WPS_ENCR_AES, hex);
    ASSERT_EQ(ap_wps_on_credential(&bss, &cred, nullptr, 0), 0);
    EXPECT_TRUE(has_line("WPS-NEW-AP-SETTINGS "));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(ap->wps.ssid), ap->wps.ssid_len), "new-net");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(bconf.ssid.ssid), bconf.ssid.ssid_len), "new-net");
    EXPECT_EQ(bconf.wpa, WPA_PROTO_WPA | WPA_PROTO_RSN);
    EXPECT_EQ(bconf.wpa_key_mgmt, WPA_KEY_MGMT_PSK);
    EXPECT_EQ(bconf.wpa_pairwise, WPA_CIPHER_CCMP | WPA_CIPHER_TKIP);
    EXPECT_EQ(bconf.rsn_pairwise, WPA_CIPHER_CCMP | WPA_CIPHER_TKIP);
    ASSERT_NE(bconf.ssid.wpa_psk, nullptr);
    EXPECT_EQ(bconf.ssid.wpa_psk->psk[0], 0x00);
    EXPECT_EQ(bconf.ssid.wpa_psk->psk[31], 0xff);
    // A hex key replaces the old passphrase, which is freed and cleared.
    EXPECT_EQ(bconf.ssid.wpa_passphrase, nullptr);

    // A 12-character key is a passphrase and replaces the PSK list. WPA2 with AES alone narrows
    // the settings to RSN and CCMP.
    cred = settings("new-net", WPS_AUTH_WPA2PSK, WPS_ENCR_AES, "a passphrase");
    ASSERT_EQ(ap_wps_on_credential(&bss, &cred, nullptr, 0), 0);
    EXPECT_STREQ(bconf.ssid.wpa_passphrase, "a passphrase");
    EXPECT_EQ(bconf.ssid.wpa_psk, nullptr);
    EXPECT_EQ(bconf.wpa, WPA_PROTO_RSN);
    EXPECT_EQ(bconf.rsn_pairwise, WPA_CIPHER_CCMP);
}

} // namespace
