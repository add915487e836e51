// The registrar's selection: push-button overlap from Probe Requests, the walk-time
// timers, cancelling, runs completed on another BSS, the authorized MACs and the Beacon
// and Probe Response elements that announce it all.
#include "wps_registrar_fixture.h"

namespace {

using namespace wps_registrar_test;

TEST_F(WpsRegistrar, CancelEndsTheSelectionAndDropsTheWildcardPin) {
    AccessPoint ap;
    EXPECT_EQ(0, wps_registrar_cancel(ap.reg));
    ASSERT_EQ(0, wps_registrar_add_pin_entry(ap.reg, nullptr, nullptr,
                                             reinterpret_cast<const uint8_t *>(kPin), 8, 0));
    EXPECT_EQ(1, wps_registrar_cancel(ap.reg));
    EXPECT_EQ(0, ap.pinCount());
    EXPECT_FALSE(ap.reg->selected_registrar);
    EXPECT_EQ(0, wps_registrar_cancel(ap.reg));
}

TEST_F(WpsRegistrar, TwoEnrolleesPushingWithinTheWalkTimeAreAnOverlap) {
    AccessPoint ap;
    Station a(kStaMac, 0x55), b(kSta2Mac, 0x66);
    probe(ap, a);
    probe(ap, a); // the same enrollee probing again counts once
    ASSERT_EQ(0, wps_registrar_button_pushed(ap.reg, nullptr));
    ASSERT_EQ(1, wps_registrar_cancel(ap.reg));
    ap.events.clear();

    fakeNow.sec += 100;
    probe(ap, b);
    EXPECT_EQ((std::vector<int>{WPS_EV_PBC_OVERLAP}), ap.eventTypes());
    EXPECT_EQ(-2, wps_registrar_button_pushed(ap.reg, nullptr));
    EXPECT_FALSE(ap.reg->pbc);

    // Past the walk time of the first enrollee's session, only one enrollee is left.
    fakeNow.sec += 21;
    EXPECT_EQ(0, wps_registrar_button_pushed(ap.reg, nullptr));
}

TEST_F(WpsRegistrar, PushButtonRunDuringAnOverlapGetsM2DWithError12) {
    AccessPoint ap;
    Station a(kStaMac, 0x55), b(kSta2Mac, 0x66);
    ASSERT_EQ(0, wps_registrar_button_pushed(ap.reg, nullptr));
    probe(ap, a);
    probe(ap, b);
    ap.events.clear();
    WpsRun run;
    start(run, a, ap, nullptr, true);
    exchange(run);
    const std::vector<std::string> want = {"E:M1", "R:M2D", "E:WSC_ACK"};
    EXPECT_EQ(want, run.transcript);
    EXPECT_EQ((std::vector<int>{WPS_EV_PBC_OVERLAP, WPS_EV_FAIL}), ap.eventTypes());
    EXPECT_EQ(WPS_M1, ap.events[1].data.fail.msg);
    EXPECT_EQ(WPS_CFG_MULTIPLE_PBC_DETECTED, ap.events[1].data.fail.config_error);
    ASSERT_EQ(1u, a.events.size());
    EXPECT_EQ(WPS_CFG_MULTIPLE_PBC_DETECTED, a.events[0].data.m2d.config_error);
    EXPECT_TRUE(a.creds.empty());
}

TEST_F(WpsRegistrar, PushButtonTimesOutAfterTheWalkTime) {
    AccessPoint ap;
    ASSERT_EQ(0, wps_registrar_button_pushed(ap.reg, nullptr));
    eloop_run_due(119, 0);
    EXPECT_TRUE(ap.reg->pbc);
    eloop_run_due(2, 0);
    EXPECT_FALSE(ap.reg->pbc);
    EXPECT_FALSE(ap.reg->selected_registrar);
    EXPECT_EQ((std::vector<int>{WPS_EV_PBC_ACTIVE, WPS_EV_PBC_TIMEOUT}), ap.eventTypes());
}

TEST_F(WpsRegistrar, BeaconAnnouncesAPinForTwoMinutesWhileThePinOutlivesIt) {
    AccessPoint ap;
    Station sta;
    {
        wps_attribute_table t;
        WpsBuf b = bufOf(ap.beaconPayload());
        ASSERT_EQ(0, wps_parse_attributes(b.get(), &t));
        EXPECT_EQ(nullptr, t.selected_registrar);
        EXPECT_EQ(nullptr, t.ap_setup_locked); // 2 is not announced as locked
    }
    ASSERT_EQ(0, wps_registrar_add_pin_entry(ap.reg, nullptr, nullptr,
                                             reinterpret_cast<const uint8_t *>(kPin), 8, 0));
    {
        wps_attribute_table t;
        WpsBuf b = bufOf(ap.beaconPayload());
        ASSERT_EQ(0, wps_parse_attributes(b.get(), &t));
        ASSERT_NE(nullptr, t.selected_registrar);
        EXPECT_EQ(1, *t.selected_registrar);
        ASSERT_NE(nullptr, t.dev_password_id);
        EXPECT_EQ("0000", hexOf(t.dev_password_id, 2));
        ASSERT_EQ(6u, t.authorized_macs_len);
        EXPECT_EQ("ffffffffffff", hexOf(t.authorized_macs, 6));
    }
    eloop_run_due(121, 0);
    {
        wps_attribute_table t;
        WpsBuf b = bufOf(ap.beaconPayload());
        ASSERT_EQ(0, wps_parse_attributes(b.get(), &t));
        EXPECT_EQ(nullptr, t.selected_registrar);
        EXPECT_EQ(0u, t.authorized_macs_len);
    }
    WpsRun run;
    start(run, sta, ap, kPin, false);
    exchange(run);
    EXPECT_EQ(WPS_DONE, run.registrarRes);
}

TEST_F(WpsRegistrar, ProbeResponseAnnouncesThePressedPushButton) {
    AccessPoint ap;
    ap.reg->cb.set_sel_reg_cb = [](void *ctx, int sel, uint16_t id, uint16_t methods) {
        char line[32];
        snprintf(line, sizeof(line), "%d %u %04x", sel, id, methods);
        static_cast<AccessPoint *>(ctx)->selections.push_back(line);
    };
    ASSERT_EQ(0, wps_registrar_button_pushed(ap.reg, nullptr));
    const Bytes &ie = ap.probeResps.back();
    WpsBuf payload(wps_ie_reassemble(ie.data(), ie.size()));
    ASSERT_NE(nullptr, payload);
    wps_attribute_table t;
    ASSERT_EQ(0, wps_parse_attributes(payload.get(), &t));
    ASSERT_NE(nullptr, t.selected_registrar);
    EXPECT_EQ("0004", hexOf(t.dev_password_id, 2));
    // The access point's own methods without the push button, which is then named as
    // virtual since the access point has one.
    EXPECT_EQ("2388", hexOf(t.sel_reg_config_methods, 2));
    EXPECT_EQ("2108", hexOf(t.config_methods, 2));
    ASSERT_NE(nullptr, t.response_type);
    EXPECT_EQ(WPS_RESP_AP, *t.response_type);
    EXPECT_EQ(hexOf(Bytes(16, 0x11)), hexOf(t.uuid_e, 16));
    EXPECT_EQ((std::vector<std::string>{"1 4 2388"}), ap.selections);
}

TEST_F(WpsRegistrar, RunCompletedOnAnotherBssEndsThePushButtonHere) {
    AccessPoint ap;
    Station sta;
    ASSERT_EQ(0, wps_registrar_button_pushed(ap.reg, nullptr));
    probe(ap, sta);
    wps_registrar_complete_elsewhere(ap.reg, sta.wps.uuid, reinterpret_cast<const uint8_t *>("00000000"), 8);
    EXPECT_FALSE(ap.reg->pbc);
    EXPECT_EQ(nullptr, ap.reg->pbc_sessions);
    EXPECT_EQ((std::vector<int>{WPS_EV_PBC_ACTIVE, WPS_EV_PBC_DISABLE}), ap.eventTypes());
    // Its probes are ignored for a while here too.
    probe(ap, sta);
    EXPECT_EQ(nullptr, ap.reg->pbc_sessions);

    // A PIN run elsewhere takes the wildcard PIN it used.
    ASSERT_EQ(0, wps_registrar_add_pin_entry(ap.reg, nullptr, nullptr,
                                             reinterpret_cast<const uint8_t *>(kPin), 8, 0));
    wps_registrar_complete_elsewhere(ap.reg, sta.wps.uuid, reinterpret_cast<const uint8_t *>("11111111"), 8);
    EXPECT_EQ(1, ap.pinCount());
    EXPECT_FALSE(ap.reg->selected_registrar);
    wps_registrar_complete_elsewhere(ap.reg, sta.wps.uuid, reinterpret_cast<const uint8_t *>(kPin), 8);
    EXPECT_EQ(0, ap.pinCount());
}

TEST_F(WpsRegistrar, AuthorizedMacsKeepTheNewestFirstAndLoseAnyEntry) {
    AccessPoint ap;
    for (uint8_t i = 1; i <= 6; i++) {
        const Bytes mac = {2, 0, 0, 0, 0, i};
        ASSERT_EQ(0, wps_registrar_add_pin_entry(ap.reg, mac.data(), nullptr,
                                                 reinterpret_cast<const uint8_t *>(kPin), 8, 0));
    }
    EXPECT_EQ("020000000006", hexOf(ap.reg->authorized_macs[0], 6));
    EXPECT_EQ("020000000002", hexOf(ap.reg->authorized_macs[4], 6));
    // A push-button press adds the broadcast address, and its end removes it again from
    // the middle of the list.
    ASSERT_EQ(0, wps_registrar_button_pushed(ap.reg, nullptr));
    EXPECT_EQ("ffffffffffff", hexOf(ap.reg->authorized_macs[0], 6));
    ASSERT_EQ(1, wps_registrar_cancel(ap.reg));
    EXPECT_EQ("020000000006", hexOf(ap.reg->authorized_macs[0], 6));
    EXPECT_EQ("000000000000", hexOf(ap.reg->authorized_macs[4], 6));
}

TEST_F(WpsRegistrar, ProbeRequestsFromEverNewAddressesStayBounded) {
    AccessPoint ap;
    Station sta;
    for (int i = 0; i < 1000; i++) {
        const Bytes mac = {2, 0, 0, 1, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        WpsBuf p = bufOf(pbcProbe(sta));
        wps_registrar_probe_req_rx(ap.reg, mac.data(), p.get(), 0);
    }
    size_t n = 0;
    for (const wps_pbc_session *s = ap.reg->pbc_sessions; s != nullptr; s = s->next)
        n++;
    EXPECT_EQ(WPS_PBC_MAX_SESSIONS, n);
}

// A station registrar that would give our access point new settings: the access point
// shows its settings in M7 but, locked against reconfiguration from the start, refuses M8.

} // namespace
