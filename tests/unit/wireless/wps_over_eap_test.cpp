// The WPS code's own enrollee and registrar carried by EAP-WSC end to end: a station's
// EAP peer with the real run against an access point's EAP server whose WPS context has
// a registrar. The station receives the access point's network as its credential, at
// every fragment size, and a wrong PIN ends the exchange without one.
#include "wsc_exchange_harness.h"

#include "wps/wps_registrar_fixture.h"

#include "wireless/wps/wps_eap_binding.h"

namespace {

using namespace wps_registrar_test;

struct WpsOverEap : WscExchange {
    void SetUp() override {
        WscExchange::SetUp();
        // The real run instead of the scripted one.
        wps_bind_eap_wsc();
    }
};

TEST_F(WpsOverEap, StationEnrolleeGetsTheAccessPointsNetworkAtEveryFragmentSize) {
    for (int frag : {1400, 300, 100}) {
        SCOPED_TRACE(frag);
        AccessPoint ap;
        Station sta;
        ASSERT_NE(ap.reg, nullptr);
        ASSERT_EQ(wps_registrar_add_pin_entry(ap.reg, nullptr, nullptr,
                                              reinterpret_cast<const uint8_t *>(kPin), 8, 0),
                  0);
        set("fragment_size", std::to_string(frag).c_str());
        conf.fragment_size = frag;
        conf.wps = &ap.wps;
        begin(&sta.wps);
        run_out();

        ASSERT_EQ(sta.creds.size(), 1u);
        const wps_credential_record &cred = sta.creds[0];
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(cred.ssid), cred.ssid_len), "qmr-net");
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(cred.key), cred.key_len), kNetworkKey);
        EXPECT_EQ(cred.auth_type, WPS_AUTH_WPA2PSK);
        EXPECT_EQ(cred.encr_type, WPS_ENCR_AES);
        EXPECT_NE(sta.find(WPS_EV_SUCCESS), nullptr);
        EXPECT_NE(ap.find(WPS_EV_SUCCESS), nullptr);
        EXPECT_EQ(ap.successes.size(), 1u);
        // The exchange of WPS always ends in EAP-Failure, on both sides.
        EXPECT_EQ(sm->state, EAP_SRV_FAILURE);
        EXPECT_EQ(peer_sm->state, EAP_FAILURE);
        if (frag < 1400) {
            bool fragmented = false;
            for (const auto &m : sent)
                fragmented |= !wsc(m).empty() && (wsc(m)[1] & 0x01) != 0;
            EXPECT_TRUE(fragmented);
        }
        TearDown();
        SetUp();
    }
}

TEST_F(WpsOverEap, PushButtonStationGetsTheNetwork) {
    AccessPoint ap;
    Station sta;
    ASSERT_EQ(wps_registrar_button_pushed(ap.reg, nullptr), 0);
    set("phase1", "\"pbc=1\"");
    conf.wps = &ap.wps;
    begin(&sta.wps);
    run_out();
    ASSERT_EQ(sta.creds.size(), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(sta.creds[0].ssid), sta.creds[0].ssid_len),
              "qmr-net");
    // The sessions end before the contexts whose runs they hold.
    close_both();
}

TEST_F(WpsOverEap, WrongPinEndsWithoutACredentialAndWithTheFailureEvent) {
    AccessPoint ap;
    Station sta;
    ASSERT_EQ(wps_registrar_add_pin_entry(ap.reg, nullptr, nullptr,
                                          reinterpret_cast<const uint8_t *>("87654325"), 8, 0),
              0);
    conf.wps = &ap.wps;
    begin(&sta.wps);
    run_out();
    EXPECT_TRUE(sta.creds.empty());
    const Event *fail = sta.find(WPS_EV_FAIL);
    ASSERT_NE(fail, nullptr);
    EXPECT_EQ(fail->data.fail.msg, WPS_M4);
    EXPECT_EQ(fail->data.fail.config_error, WPS_CFG_DEV_PASSWORD_AUTH_FAILURE);
    EXPECT_EQ(sm->state, EAP_SRV_FAILURE);
    EXPECT_EQ(peer_sm->state, EAP_FAILURE);
    close_both();
}

} // namespace
