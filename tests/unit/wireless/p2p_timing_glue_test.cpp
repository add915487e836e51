// The P2P commands about when the device is there, on a scripted back end: a client's
// presence request to its group owner with the answer it reports, extended listen timing,
// listen offload (which no back end offers), the owner's wake-up that keeps a client on
// its channel, the module hooks that ask the supplicant, and the operator's vendor
// elements handed to the module.
#include "driver_fake.h"

#include "wireless/core/config.h"
#include "wireless/core/eloop.h"
#include "wireless/core/os.h"
#include "wireless/core/wpabuf.h"
#include "wireless/p2p/p2p_i.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace driver_fake;

const uint8_t OwnAddr[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const uint8_t GoAddr[6] = {0x02, 0x00, 0x00, 0x00, 0x0a, 0x01};

struct Action {
    unsigned int freq;
    Bytes dst, frame;
};
std::vector<Action> actions;
std::vector<std::pair<unsigned int, unsigned int>> rocs;

int get_capa(void *, wpa_driver_capa *capa) {
    *capa = wpa_driver_capa{};
    capa->flags = WPA_DRIVER_FLAGS_P2P_CAPABLE | WPA_DRIVER_FLAGS_OFFCHANNEL_TX;
    capa->max_remain_on_chan = 1000;
    return 0;
}
const uint8_t *mac_addr(void *) {
    return OwnAddr;
}
int send_action(void *, unsigned int freq, unsigned int, const uint8_t *dst, const uint8_t *, const uint8_t *,
                const uint8_t *data, size_t len, int) {
    actions.push_back({freq, Bytes(dst, dst + 6), Bytes(data, data + len)});
    return 0;
}
int roc(void *, unsigned int freq, unsigned int duration) {
    rocs.push_back({freq, duration});
    return 0;
}
int ok_op(void *) {
    return 0;
}
int probe_req_report(void *, int) {
    return 0;
}

const wpa_driver_ops fake = [] {
    wpa_driver_ops o = ops("p2ptiming", "P2P radio without listen offload");
    o.get_capa = get_capa;
    o.get_mac_addr = mac_addr;
    o.get_radio_name = radio_name;
    o.send_action = send_action;
    o.remain_on_channel = roc;
    o.cancel_remain_on_channel = ok_op;
    o.probe_req_report = probe_req_report;
    return o;
}();
const wpa_driver_ops *const drivers[] = {&fake, nullptr};

// A P2P action frame as the air brings it to the interface: management header, category
// 127, OUI 50-6F-9A, type 9, then the subtype and what follows.
Bytes p2p_action_frame(const uint8_t *sa, const Bytes &body) {
    Bytes f = {0xd0, 0, 0, 0};
    f.insert(f.end(), OwnAddr, OwnAddr + 6);
    f.insert(f.end(), sa, sa + 6);
    f.insert(f.end(), sa, sa + 6);
    f.insert(f.end(), {0, 0, 127, 0x50, 0x6f, 0x9a, 0x09});
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

// A Presence Response: subtype 2, the token, a P2P element with Status and an empty NoA.
Bytes presence_response(uint8_t status) {
    return {2, 1, 221, 13, 0x50, 0x6f, 0x9a, 0x09, 0, 1, 0, status, 12, 2, 0, 0, 0};
}

struct P2pTiming : Supplicant {
    void SetUp() override {
        actions.clear();
        rocs.clear();
        events.clear();
        start(drivers);
        iface = add_iface("p2p0", "p2ptiming");
        ASSERT_NE(iface, nullptr);
        ASSERT_NE(global->p2p, nullptr);
    }
    p2p_module *p2p() const { return static_cast<p2p_module *>(global->p2p); }
    const p2p_hooks &hooks() const { return p2p()->cfg->hooks; }
    // The interface runs a P2P client group with the owner GoAddr on 2437 MHz.
    void be_client(int p2p_group = 1, wpa_states state = WPA_COMPLETED) {
        const std::string id = cmd("ADD_NETWORK");
        wpa_network *ssid = wpa_config_get_network(iface->conf, atoi(id.c_str()));
        ASSERT_NE(ssid, nullptr);
        ssid->p2p_group = p2p_group;
        iface->current_ssid = ssid;
        iface->wpa_state = state;
        memcpy(iface->bssid, GoAddr, 6);
        iface->assoc_freq = 2437;
    }
    void hear(const Bytes &frame, int freq = 2437) {
        wpa_event_data ev{};
        ev.rx_mgmt.frame = frame.data();
        ev.rx_mgmt.frame_len = frame.size();
        ev.rx_mgmt.freq = freq;
        supplicant_event(iface, EVENT_RX_MGMT, &ev);
    }
};

} // namespace

TEST_F(P2pTiming, PresenceRequestGoesToTheOwnerAndItsAnswerIsReportedOnce) {
    be_client();
    EXPECT_EQ(cmd("P2P_PRESENCE_REQ 10000 100000"), "OK\n");
    run(0);
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].freq, 2437u);
    EXPECT_EQ(actions[0].dst, Bytes(GoAddr, GoAddr + 6));
    // Subtype 1, dialog token 1, a P2P element with one NoA descriptor: count 1 (preferred),
    // 10000 us absent every 100000 us.
    const Bytes expected = {127, 0x50, 0x6f, 0x9a, 0x09, 1, 1, 221,  22,   0x50, 0x6f, 0x9a, 0x09, 12, 15, 0,
                            0,   0,    1,    0x10, 0x27, 0, 0, 0xa0, 0x86, 1,    0,    0,    0,    0,  0};
    EXPECT_EQ(actions[0].frame, expected);

    // An answer from another device is nobody's; the owner's is reported, once.
    const uint8_t other[6] = {0x02, 0, 0, 0, 0x0b, 0x01};
    hear(p2p_action_frame(other, presence_response(0)));
    EXPECT_TRUE(matching("<3>P2P-PRESENCE-RESPONSE").empty());
    hear(p2p_action_frame(GoAddr, presence_response(5)));
    EXPECT_EQ(matching("<3>P2P-PRESENCE-RESPONSE"),
              std::vector<std::string>{"<3>P2P-PRESENCE-RESPONSE src=02:00:00:00:0a:01 status=5 noa=0000"});
    hear(p2p_action_frame(GoAddr, presence_response(0)));
    EXPECT_EQ(matching("<3>P2P-PRESENCE-RESPONSE").size(), 1u);
}

TEST_F(P2pTiming, PresenceRequestTakesNoneTwoOrFourNumbersOnAClientOnly) {
    const struct Case {
        const char *command;
        const char *reply;
    } on_client[] = {
        {"P2P_PRESENCE_REQ", "OK\n"},
        {"P2P_PRESENCE_REQ ", "OK\n"},
        {"P2P_PRESENCE_REQ 1 2", "OK\n"},
        {"P2P_PRESENCE_REQ 1 2 3 4", "OK\n"},
        {"P2P_PRESENCE_REQ 4294967295 0", "OK\n"},
        {"P2P_PRESENCE_REQ 1", "FAIL\n"},
        {"P2P_PRESENCE_REQ 1 2 3", "FAIL\n"},
        {"P2P_PRESENCE_REQ 1 2 3 4 5", "FAIL\n"},
        {"P2P_PRESENCE_REQ -1 2", "FAIL\n"},
        {"P2P_PRESENCE_REQ 1 2x", "FAIL\n"},
        {"P2P_PRESENCE_REQ 4294967296 0", "FAIL\n"},
        {"P2P_PRESENCE_REQ 99999999999999999999999 0", "FAIL\n"},
        {"P2P_PRESENCE_REQ a b", "FAIL\n"},
    };
    be_client();
    for (const Case &c : on_client)
        EXPECT_EQ(cmd(c.command), c.reply) << c.command;
    // Not associated, or associated with a network that is no P2P group.
    be_client(1, WPA_ASSOCIATING);
    EXPECT_EQ(cmd("P2P_PRESENCE_REQ"), "FAIL\n");
    be_client(0);
    EXPECT_EQ(cmd("P2P_PRESENCE_REQ"), "FAIL\n");
    iface->current_ssid = nullptr;
    EXPECT_EQ(cmd("P2P_PRESENCE_REQ 1 2"), "FAIL\n");
}

TEST_F(P2pTiming, ExtendedListenTimingIsSetAndCleared) {
    const struct Case {
        const char *command;
        const char *reply;
        unsigned int period, interval;
    } cases[] = {
        {"P2P_EXT_LISTEN 100 1000", "OK\n", 100, 1000},
        {"P2P_EXT_LISTEN 500 400", "FAIL\n", 100, 1000},   // interval below the period
        {"P2P_EXT_LISTEN 0 400", "FAIL\n", 100, 1000},     // only one of them zero
        {"P2P_EXT_LISTEN 100 70000", "FAIL\n", 100, 1000}, // beyond 65535
        {"P2P_EXT_LISTEN 100", "FAIL\n", 100, 1000},
        {"P2P_EXT_LISTEN 100 200 300", "FAIL\n", 100, 1000},
        {"P2P_EXT_LISTEN x y", "FAIL\n", 100, 1000},
        {"P2P_EXT_LISTEN", "OK\n", 0, 0},
        {"P2P_EXT_LISTEN 50 5000", "OK\n", 50, 5000},
        {"P2P_EXT_LISTEN 0 0", "OK\n", 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(cmd(c.command), c.reply) << c.command;
        EXPECT_EQ(p2p()->ext_listen_period, c.period) << c.command;
        EXPECT_EQ(p2p()->ext_listen_interval, c.interval) << c.command;
    }
    // With P2P switched off, nothing is set.
    EXPECT_EQ(cmd("P2P_SET disabled 1"), "OK\n");
    EXPECT_EQ(cmd("P2P_EXT_LISTEN 100 1000"), "FAIL\n");
}

TEST_F(P2pTiming, ListenOffloadIsRefusedWithoutABackEndForIt) {
    for (const char *c : {"P2P_LO_START 2412 100 200 5", "P2P_LO_START 2412 100 200", "P2P_LO_START x 1 2 3",
                          "P2P_LO_START 2412 100 200 5 6"})
        EXPECT_EQ(cmd(c), "FAIL\n") << c;
    // Nothing runs, so stopping is done at once.
    EXPECT_EQ(cmd("P2P_LO_STOP"), "OK\n");
    // The driver's report that its offload stopped.
    wpa_event_data ev{};
    ev.p2p_lo_stop.reason_code = 2;
    supplicant_event(iface, EVENT_P2P_LO_STOP, &ev);
    EXPECT_EQ(
        matching("<3>P2P-LISTEN-OFFLOAD-STOPPED"),
        std::vector<std::string>{"<3>P2P-LISTEN-OFFLOAD-STOPPED P2P-LISTEN-OFFLOAD-STOP-REASON reason=2"});
}

TEST_F(P2pTiming, OwnersWakeUpKeepsTheClientOnItsChannel) {
    be_client();
    hear(p2p_action_frame(GoAddr, {3, 0}), 2437);
    run(0);
    ASSERT_EQ(rocs.size(), 1u);
    EXPECT_EQ(rocs[0], std::make_pair(2437u, 102u));
}

TEST_F(P2pTiming, OperationIsPendingWhileAnotherInterfaceFormsAGroupOrAnOwnerWaits) {
    ASSERT_NE(hooks().operation_pending, nullptr);
    EXPECT_EQ(hooks().operation_pending(iface), 0);
    wpa_iface other{};
    global->p2p_group_formation = &other;
    EXPECT_EQ(hooks().operation_pending(iface), 1);
    global->p2p_group_formation = iface; // its own formation is no other's
    EXPECT_EQ(hooks().operation_pending(iface), 0);
    global->p2p_group_formation = nullptr;

    // An owner waiting for its first client: pending for 10 s from the start of the wait.
    os_get_reltime(&global->p2p_go_wait_client);
    EXPECT_EQ(hooks().operation_pending(iface), 1);
    os_reltime_add_test_offset(9, 0);
    EXPECT_EQ(hooks().operation_pending(iface), 1);
    os_reltime_add_test_offset(2, 0);
    EXPECT_EQ(hooks().operation_pending(iface), 0);
    EXPECT_EQ(global->p2p_go_wait_client.sec, 0);
    EXPECT_EQ(hooks().operation_pending(iface), 0);

    // With P2P off nothing is pending.
    global->p2p_group_formation = &other;
    EXPECT_EQ(cmd("P2P_SET disabled 1"), "OK\n");
    EXPECT_EQ(hooks().operation_pending(iface), 0);
    global->p2p_group_formation = nullptr;
}

TEST_F(P2pTiming, NoticeOfAbsenceAndPreferredFrequenciesOfTheBackEnd) {
    uint8_t buf[50];
    // This back end reports no absence; an address of no interface has none to read.
    EXPECT_EQ(hooks().group_noa(iface, OwnAddr, buf, sizeof(buf)), 0);
    EXPECT_EQ(hooks().group_noa(iface, GoAddr, buf, sizeof(buf)), -1);
    unsigned int list[100], n = 100;
    EXPECT_EQ(hooks().preferred_freqs(iface, 1, &n, list), -1);
}

TEST_F(P2pTiming, VendorElementsOfTheP2pSlotsReachTheModule) {
    EXPECT_EQ(p2p()->vendor_elem, iface->vendor_elem);
    EXPECT_EQ(cmd("VENDOR_ELEM_ADD 1 dd0500112233ee"), "OK\n");
    wpa_buf *ies = p2p_build_probe_resp_ies(p2p());
    const Bytes b(wpa_buf_head(ies), wpa_buf_head(ies) + wpa_buf_len(ies));
    wpa_buf_free(ies);
    const Bytes elem = {0xdd, 5, 0x00, 0x11, 0x22, 0x33, 0xee};
    EXPECT_NE(std::search(b.begin(), b.end(), elem.begin(), elem.end()), b.end());
    EXPECT_EQ(cmd("VENDOR_ELEM_REMOVE 1 *"), "OK\n");
    ies = p2p_build_probe_resp_ies(p2p());
    const Bytes c(wpa_buf_head(ies), wpa_buf_head(ies) + wpa_buf_len(ies));
    wpa_buf_free(ies);
    EXPECT_EQ(std::search(c.begin(), c.end(), elem.begin(), elem.end()), c.end());
    EXPECT_EQ(p2p_vendor_elems_len(p2p(), VENDOR_ELEM_PROBE_RESP_P2P), 0u);
}
