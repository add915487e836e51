// The registrar of an access point against the project's own enrollee, in memory: push
// button and PIN runs end to end, the credential handed out, the PIN list after wrong
// PINs and timeouts, M2D, and a station registrar refused by an access point that is
// locked against reconfiguration.
#include "wps_registrar_fixture.h"

namespace {

using namespace wps_registrar_test;

TEST_F(WpsRegistrar, PinRunHandsTheEnrolleeTheConfiguredNetwork) {
    AccessPoint ap;
    Station sta;
    ASSERT_NE(nullptr, ap.reg);
    ASSERT_EQ(0, wps_registrar_add_pin_entry(ap.reg, nullptr, nullptr,
                                             reinterpret_cast<const uint8_t *>(kPin), 8, 0));
    WpsRun run;
    start(run, sta, ap, kPin, false);
    exchange(run);
    EXPECT_EQ(kFullRun, run.transcript);
    EXPECT_EQ(WPS_DONE, run.registrarRes);
    expectConfiguredCredential(sta);
    EXPECT_EQ((std::vector<int>{WPS_EV_SUCCESS}), ap.eventTypes());
    EXPECT_EQ((std::vector<int>{WPS_EV_SUCCESS}), sta.eventTypes());
    ASSERT_EQ(1u, ap.successes.size());
    EXPECT_EQ(Bytes(16, 0x55), ap.successes[0]);
    // The wildcard PIN served this enrollee and is gone.
    EXPECT_EQ(0, ap.pinCount());
    EXPECT_FALSE(ap.reg->selected_registrar);
    // The enrollee joined the device list.
    char text[400];
    ASSERT_GT(wps_registrar_device_text(ap.reg, kStaMac.data(), text, sizeof(text)), 0);
    EXPECT_NE(nullptr, strstr(text, "wpsUuid=55555555-5555-5555-5555-555555555555\n"));
    EXPECT_NE(nullptr, strstr(text, "wpsDeviceName=qmr-sta\n"));
    EXPECT_EQ(0, wps_registrar_device_text(ap.reg, kSta2Mac.data(), text, sizeof(text)));
}

TEST_F(WpsRegistrar, PushButtonRunHandsTheEnrolleeTheConfiguredNetwork) {
    AccessPoint ap;
    Station sta;
    ASSERT_EQ(0, wps_registrar_button_pushed(ap.reg, nullptr));
    probe(ap, sta);
    WpsRun run;
    start(run, sta, ap, nullptr, true);
    exchange(run);
    EXPECT_EQ(kFullRun, run.transcript);
    EXPECT_EQ(WPS_DONE, run.registrarRes);
    expectConfiguredCredential(sta);
    EXPECT_EQ((std::vector<int>{WPS_EV_PBC_ACTIVE, WPS_EV_PBC_DISABLE, WPS_EV_SUCCESS}), ap.eventTypes());
    EXPECT_FALSE(ap.reg->pbc);
    EXPECT_EQ(nullptr, ap.reg->pbc_sessions);
    // The enrollee that just completed keeps probing with its button: no new session
    // for 5 seconds, so a second press finds no overlap with it.
    probe(ap, sta);
    EXPECT_EQ(nullptr, ap.reg->pbc_sessions);
    fakeNow.sec += 6;
    probe(ap, sta);
    EXPECT_NE(nullptr, ap.reg->pbc_sessions);
}

// Enrollees that cannot show a passphrase, and one known to want the raw PSK, get the
// access point's PSK as 64 hex digits; others get the network key.
TEST_F(WpsRegistrar, EnrolleesThatWantTheRawPskGetItInHex) {
    struct Case {
        uint16_t methods;
        const char *maker;
        const char *model;
        bool hex;
    };
    const Case cases[] = {
        {0x0280, "qmr maker", "qmr model", true},      {0x2388, "Apple Inc.", "AirPort", true},
        {0x2388, "Apple Inc.", "AirPort Extr", false}, {0x2388, "Apple", "AirPort", false},
        {0x2388, "qmr maker", "qmr model", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.maker);
        AccessPoint ap;
        memset(ap.wps.psk, 0xab, 32);
        ap.wps.psk_set = 1;
        Station sta;
        sta.wps.config_methods = c.methods;
        snprintf(sta.maker, sizeof(sta.maker), "%s", c.maker);
        snprintf(sta.model, sizeof(sta.model), "%s", c.model);
        ASSERT_EQ(0, wps_registrar_button_pushed(ap.reg, nullptr));
        WpsRun run;
        start(run, sta, ap, nullptr, true);
        exchange(run);
        ASSERT_EQ(1u, sta.creds.size());
        EXPECT_EQ(c.hex ? hexOf(Bytes(32, 0xab)) : std::string(kNetworkKey),
                  std::string(reinterpret_cast<const char *>(sta.creds[0].key), sta.creds[0].key_len));
    }
}

TEST_F(WpsRegistrar, ForcedPerEnrolleePskIsFreshAndReachesTheOwner) {
    AccessPoint ap(true);
    Station sta;
    ASSERT_EQ(0, wps_registrar_add_pin_entry(ap.reg, nullptr, sta.wps.uuid,
                                             reinterpret_cast<const uint8_t *>(kPin), 8, 0));
    WpsRun run;
    start(run, sta, ap, kPin, false);
    exchange(run);
    ASSERT_EQ(1u, sta.creds.size());
    ASSERT_EQ(1u, ap.newPsks.size());
    EXPECT_EQ(hexOf(ap.newPsks[0]),
              std::string(reinterpret_cast<const char *>(sta.creds[0].key), sta.creds[0].key_len));
}

// A wrong PIN: the enrollee finds the registrar's proof of the half it got wrong, and
// the registrar learns it from the WSC_NACK. A PIN whose first half was never revealed
// stays usable; once M6 revealed it, it is burnt.
TEST_F(WpsRegistrar, WrongPinFailsAtTheMessageOfTheWrongHalfAndTheRevealedPinIsBurnt) {
    struct Case {
        const char *enrolleePin;
        const char *failedAt; // the registrar's message the enrollee refused
        int msg;
        bool pinKept;
    };
    const Case cases[] = {
        {"99995670", "E:WSC_NACK", WPS_M4, true},
        {"12349999", "E:WSC_NACK", WPS_M6, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.enrolleePin);
        AccessPoint ap;
        Station sta;
        ASSERT_EQ(0, wps_registrar_add_pin_entry(ap.reg, nullptr, sta.wps.uuid,
                                                 reinterpret_cast<const uint8_t *>(kPin), 8, 0));
        WpsRun run;
        start(run, sta, ap, c.enrolleePin, false);
        exchange(run);
        EXPECT_EQ(c.failedAt, run.transcript.back());
        EXPECT_EQ(WPS_FAILURE, run.registrarRes);
        const Event *fail = ap.find(WPS_EV_FAIL);
        ASSERT_NE(nullptr, fail);
        EXPECT_EQ(c.msg, fail->data.fail.msg);
        EXPECT_EQ(WPS_CFG_DEV_PASSWORD_AUTH_FAILURE, fail->data.fail.config_error);
        run.endRegistrar();
        EXPECT_EQ(c.pinKept ? 1 : 0, ap.pinCount());
        if (c.pinKept) {
            EXPECT_FALSE(ap.reg->pins->flags & PIN_LOCKED);
            // The right PIN still works.
            Station again;
            WpsRun second;
            start(second, again, ap, kPin, false);
            exchange(second);
            EXPECT_EQ(WPS_DONE, second.registrarRes);
        }
    }
}

// An enrollee that does not check the registrar's proofs (played here by giving it the
// registrar's PSKs after M3) reveals its wrong first half in M5: the registrar answers
// with WSC_NACK and configuration error 18.
TEST_F(WpsRegistrar, RegistrarRefusesTheEnrolleesWrongProofInM5) {
    AccessPoint ap;
    Station sta;
    ASSERT_EQ(0, wps_registrar_add_pin_entry(ap.reg, nullptr, sta.wps.uuid,
                                             reinterpret_cast<const uint8_t *>(kPin), 8, 0));
    WpsRun run;
    start(run, sta, ap, "99995670", false);
    exchange(run, [](WpsRun &r, const std::string &sent) {
        if (sent != "R:M4") return;
        memcpy(r.enrollee->psk1, r.registrar->psk1, WPS_PSK_LEN);
        memcpy(r.enrollee->psk2, r.registrar->psk2, WPS_PSK_LEN);
    });
    const std::vector<std::string> want = {"E:M1", "R:M2", "E:M3", "R:M4", "E:M5", "R:WSC_NACK"};
    EXPECT_EQ(want, run.transcript);
    EXPECT_EQ((std::vector<int>{WPS_EV_PWD_AUTH_FAIL, WPS_EV_FAIL}), ap.eventTypes());
    EXPECT_EQ(0, ap.events[0].data.pwd_auth_fail.enrollee);
    EXPECT_EQ(1, ap.events[0].data.pwd_auth_fail.part);
    EXPECT_EQ(WPS_M5, ap.events[1].data.fail.msg);
    EXPECT_EQ(WPS_CFG_DEV_PASSWORD_AUTH_FAILURE, ap.events[1].data.fail.config_error);
    const Event *fail = sta.find(WPS_EV_FAIL);
    ASSERT_NE(nullptr, fail);
    EXPECT_EQ(WPS_M5, fail->data.fail.msg);
    EXPECT_EQ(WPS_CFG_DEV_PASSWORD_AUTH_FAILURE, fail->data.fail.config_error);
}

TEST_F(WpsRegistrar, WithoutAPinTheEnrolleeGetsM2D) {
    AccessPoint ap;
    Station sta;
    WpsRun run;
    start(run, sta, ap, kPin, false);
    exchange(run);
    const std::vector<std::string> want = {"E:M1", "R:M2D", "E:WSC_ACK"};
    EXPECT_EQ(want, run.transcript);
    EXPECT_EQ(WPS_FAILURE, run.registrarRes);
    EXPECT_EQ(1, ap.pinNeeded);
    EXPECT_EQ((std::vector<int>{WPS_EV_M2D}), sta.eventTypes());
    // An access point whose setup is locked (against reconfiguration, as ours always is)
    // names the lock as the reason.
    EXPECT_EQ(WPS_CFG_SETUP_LOCKED, sta.events[0].data.m2d.config_error);
}

TEST_F(WpsRegistrar, PinWithATimeoutExpires) {
    AccessPoint ap;
    Station sta;
    ASSERT_EQ(0, wps_registrar_add_pin_entry(ap.reg, nullptr, sta.wps.uuid,
                                             reinterpret_cast<const uint8_t *>(kPin), 8, 30));
    fakeNow.sec += 31;
    WpsRun run;
    start(run, sta, ap, kPin, false);
    exchange(run);
    EXPECT_EQ("R:M2D", run.transcript.at(1));
    EXPECT_EQ(1, ap.pinNeeded);
    EXPECT_EQ(0, ap.pinCount());
}

TEST_F(WpsRegistrar, PinWithATimeoutServesBeforeItExpires) {
    AccessPoint ap;
    Station sta;
    ASSERT_EQ(0, wps_registrar_add_pin_entry(ap.reg, nullptr, sta.wps.uuid,
                                             reinterpret_cast<const uint8_t *>(kPin), 8, 30));
    fakeNow.sec += 29;
    WpsRun run;
    start(run, sta, ap, kPin, false);
    exchange(run);
    EXPECT_EQ(WPS_DONE, run.registrarRes);
}

// Password IDs 3 to 15 other than 4 (with the button), 5 and 8 are not ours to serve;
// IDs from 16 on are vendor PINs that the registrar answers as a default PIN.
TEST_F(WpsRegistrar, PasswordIdDecidesBetweenM2AndM2D) {
    struct Case {
        uint16_t id;
        const char *answer;
        const char *answeredId; // Device Password ID of the M2
        int pinsLeft;
    };
    const Case cases[] = {
        {DEV_PW_NFC_CONNECTION_HANDOVER, "M2D", nullptr, 1},
        {DEV_PW_PUSHBUTTON, "M2D", nullptr, 1}, // the button is not pressed
        {DEV_PW_USER_SPECIFIED, "M2", "0001", 1},
        {16, "M2", "0000", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        AccessPoint ap;
        Station sta;
        ASSERT_EQ(0, wps_registrar_add_pin_entry(ap.reg, nullptr, nullptr,
                                                 reinterpret_cast<const uint8_t *>(kPin), 8, 0));
        WpsRun run;
        wps_session_config ecfg{};
        ecfg.wps = &sta.wps;
        ecfg.pin = reinterpret_cast<const uint8_t *>(kPin);
        ecfg.pin_len = 8;
        ecfg.dev_pw_id = c.id;
        run.enrollee = wps_session_create(&ecfg);
        wps_session_config rcfg{};
        rcfg.wps = &ap.wps;
        rcfg.registrar = 1;
        run.registrar = wps_session_create(&rcfg);
        wsc_op_code op;
        WpsBuf m1(wps_session_next_msg(run.enrollee, &op));
        ASSERT_EQ(WPS_CONTINUE, wps_session_handle_msg(run.registrar, op, m1.get()));
        WpsBuf answer(wps_session_next_msg(run.registrar, &op));
        ASSERT_NE(nullptr, answer);
        EXPECT_EQ(c.answer, nameOf(answer.get()));
        if (c.answeredId != nullptr) {
            wps_attribute_table t;
            ASSERT_EQ(0, wps_parse_attributes(answer.get(), &t));
            ASSERT_NE(nullptr, t.dev_password_id);
            EXPECT_EQ(c.answeredId, hexOf(t.dev_password_id, 2));
        }
        EXPECT_EQ(c.pinsLeft, ap.pinCount());
    }
}

TEST_F(WpsRegistrar, StationRegistrarIsRefusedByAnAccessPointLockedAgainstReconfiguration) {
    AccessPoint ap; // the enrollee here, with its AP PIN
    Device sta(false, kStaMac, 0x55, "qmr-reg");
    wps_registrar_config cfg{};
    sta.wps.registrar = wps_registrar_create(&sta.wps, &cfg);
    ASSERT_NE(nullptr, sta.wps.registrar);
    ASSERT_EQ(0, wps_registrar_add_pin_entry(sta.wps.registrar, nullptr, ap.wps.uuid,
                                             reinterpret_cast<const uint8_t *>(kPin), 8, 0));

    wps_credential_record settings{};
    memcpy(settings.ssid, "other", 5);
    settings.ssid_len = 5;
    settings.auth_type = WPS_AUTH_WPA2PSK;
    settings.encr_type = WPS_ENCR_AES;
    memcpy(settings.key, "new passphrase", 14);
    settings.key_len = 14;

    WpsRun run;
    wps_session_config ecfg{};
    ecfg.wps = &ap.wps;
    ecfg.pin = reinterpret_cast<const uint8_t *>(kPin);
    ecfg.pin_len = 8;
    ecfg.peer_addr = kStaMac.data();
    run.enrollee = wps_session_create(&ecfg);
    wps_session_config rcfg{};
    rcfg.wps = &sta.wps;
    rcfg.registrar = 1;
    rcfg.new_ap_settings = &settings;
    rcfg.peer_addr = kApMac.data();
    run.registrar = wps_session_create(&rcfg);
    exchange(run);
    const std::vector<std::string> want = {"E:M1", "R:M2", "E:M3", "R:M4",      "E:M5",
                                           "R:M6", "E:M7", "R:M8", "E:WSC_NACK"};
    EXPECT_EQ(want, run.transcript);
    EXPECT_EQ(WPS_FAILURE, run.registrarRes);
    const Event *fail = sta.find(WPS_EV_FAIL);
    ASSERT_NE(nullptr, fail);
    EXPECT_EQ(WPS_M8, fail->data.fail.msg);
    EXPECT_EQ(WPS_CFG_SETUP_LOCKED, fail->data.fail.config_error);
    EXPECT_TRUE(ap.creds.empty());
    EXPECT_TRUE(sta.creds.empty());
    run.endRegistrar();
    wps_registrar_destroy(sta.wps.registrar);
}

// A station registrar that only reads a mixed-mode AP's settings hands them on narrowed
// to one type each, as a run that set them would: WPA2-PSK and AES.
TEST_F(WpsRegistrar, StationRegistrarReadingAMixedModeApGetsOneTypeEach) {
    AccessPoint ap; // the enrollee here, with its AP PIN
    ap.wps.ap_auth_type = WPS_AUTH_WPAPSK | WPS_AUTH_WPA2PSK;
    ap.wps.ap_encr_type = WPS_ENCR_TKIP | WPS_ENCR_AES;
    Device sta(false, kStaMac, 0x55, "qmr-reg");
    wps_registrar_config cfg{};
    sta.wps.registrar = wps_registrar_create(&sta.wps, &cfg);
    ASSERT_NE(nullptr, sta.wps.registrar);
    ASSERT_EQ(0, wps_registrar_add_pin_entry(sta.wps.registrar, nullptr, ap.wps.uuid,
                                             reinterpret_cast<const uint8_t *>(kPin), 8, 0));
    WpsRun run;
    wps_session_config ecfg{};
    ecfg.wps = &ap.wps;
    ecfg.pin = reinterpret_cast<const uint8_t *>(kPin);
    ecfg.pin_len = 8;
    ecfg.peer_addr = kStaMac.data();
    run.enrollee = wps_session_create(&ecfg);
    wps_session_config rcfg{};
    rcfg.wps = &sta.wps;
    rcfg.registrar = 1;
    rcfg.peer_addr = kApMac.data();
    run.registrar = wps_session_create(&rcfg);
    exchange(run);
    ASSERT_EQ(1u, sta.creds.size());
    EXPECT_EQ(WPS_AUTH_WPA2PSK, sta.creds[0].auth_type);
    EXPECT_EQ(WPS_ENCR_AES, sta.creds[0].encr_type);
    EXPECT_EQ(std::string(kNetworkKey),
              std::string(reinterpret_cast<const char *>(sta.creds[0].key), sta.creds[0].key_len));
    run.endRegistrar();
    wps_registrar_destroy(sta.wps.registrar);
}

} // namespace
