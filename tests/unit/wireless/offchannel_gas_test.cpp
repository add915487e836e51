// The off-channel sender against a recording driver: the direct path with the driver's
// off-channel transmission, the remain-on-channel path without it, the current channel,
// the TX-status match; and the GAS builders and parser against frames laid out by hand
// from the IEEE 802.11 GAS frame formats.
#include "wireless/core/eloop.h"
#include "wireless/core/gas.h"
#include "wireless/core/offchannel.h"
#include "wireless/core/supplicant.h"
#include "wireless/core/wpabuf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Call {
    std::string op;
    unsigned int freq;
    unsigned int ms;
};

std::vector<Call> calls;
int roc_result = 0;

int send_action(void *, unsigned int freq, unsigned int wait, const uint8_t *, const uint8_t *,
                const uint8_t *, const uint8_t *, size_t, int) {
    calls.push_back({"send", freq, wait});
    return 0;
}
int remain_on_channel(void *, unsigned int freq, unsigned int duration) {
    calls.push_back({"roc", freq, duration});
    return roc_result;
}
int cancel_remain_on_channel(void *) {
    calls.push_back({"cancel-roc", 0, 0});
    return 0;
}
void cancel_wait(void *) {
    calls.push_back({"cancel-wait", 0, 0});
}

struct Result {
    int count = 0;
    int result = -1;
    unsigned int freq = 0;
} tx;

void tx_cb(wpa_iface *, unsigned int freq, const uint8_t *, const uint8_t *, const uint8_t *, const uint8_t *,
           size_t, int result) {
    tx.count++;
    tx.result = result;
    tx.freq = freq;
}

const uint8_t own[6] = {0x02, 0, 0, 0, 0x01, 0x00};
const uint8_t peer[6] = {0x02, 0, 0, 0, 0x01, 0x10};
const uint8_t body[] = {4, 9, 0x50, 0x6f, 0x9a, 0x09, 7, 1};

struct OffchannelTest : ::testing::Test {
    wpa_driver_ops ops{};
    wpa_iface iface{};

    void SetUp() override {
        eloop_init();
        calls.clear();
        roc_result = 0;
        tx = Result{};
        ops.send_action = send_action;
        ops.remain_on_channel = remain_on_channel;
        ops.cancel_remain_on_channel = cancel_remain_on_channel;
        ops.send_action_cancel_wait = cancel_wait;
        iface.driver = &ops;
        iface.max_remain_on_chan = 3000;
        memcpy(iface.own_addr, own, 6);
    }
    void TearDown() override {
        offchannel_deinit(&iface);
        eloop_destroy();
    }
    int send(unsigned int freq, unsigned int wait, const uint8_t *frame = body, size_t len = sizeof(body)) {
        return offchannel_send_action(&iface, freq, peer, own, peer, frame, len, wait, tx_cb, 1);
    }
    void tx_status(const uint8_t *frame, size_t len, bool ack) {
        Bytes f(24, 0);
        f[0] = 0xd0;
        memcpy(&f[4], peer, 6);
        f.insert(f.end(), frame, frame + len);
        offchannel_send_action_tx_status(&iface, peer, f.data(), f.size(), ack ? 0 : 1);
    }
};

TEST_F(OffchannelTest, RadioWithOffchannelTxSendsDirectlyWithTheWait) {
    iface.drv_flags = WPA_DRIVER_FLAGS_OFFCHANNEL_TX;
    ASSERT_EQ(send(2437, 200), 0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, "send");
    EXPECT_EQ(calls[0].freq, 2437u);
    EXPECT_EQ(calls[0].ms, 200u);
    tx_status(body, sizeof(body), true);
    EXPECT_EQ(tx.count, 1);
    EXPECT_EQ(tx.result, 0);
    // Ending the operation cancels the driver's wait, not a remain-on-channel.
    offchannel_send_action_done(&iface);
    EXPECT_EQ(calls.back().op, "cancel-wait");
}

TEST_F(OffchannelTest, RadioWithoutOffchannelTxRemainsOnChannelFirst) {
    ASSERT_EQ(send(2412, 5000), 0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, "roc");
    EXPECT_EQ(calls[0].freq, 2412u);
    EXPECT_EQ(calls[0].ms, 3000u); // the driver's limit is below the wait
    // Nothing goes out until the driver is on the channel; then without a wait.
    offchannel_remain_on_channel_cb(&iface, 2412, 3000);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].op, "send");
    EXPECT_EQ(calls[1].freq, 2412u);
    EXPECT_EQ(calls[1].ms, 0u);
    // A second frame for the same channel goes out from the current channel.
    ASSERT_EQ(send(2412, 0), 0);
    eloop_run_due(0, 0);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].op, "send");
    offchannel_send_action_done(&iface);
    EXPECT_EQ(calls.back().op, "cancel-roc");
    // A wait of 0 asks for 20 ms on another channel.
    ASSERT_EQ(send(2462, 0), 0);
    EXPECT_EQ(calls.back().op, "roc");
    EXPECT_EQ(calls.back().ms, 20u);
}

TEST_F(OffchannelTest, CurrentChannelIsServedFromATimeoutWithoutRemainOnChannel) {
    iface.assoc_freq = 2437;
    ASSERT_EQ(send(2437, 100), 0);
    EXPECT_TRUE(calls.empty());
    eloop_run_due(0, 0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, "send");
}

TEST_F(OffchannelTest, StatusOfAnotherFrameLeavesThePendingOneAndRefusedRemainFails) {
    ASSERT_EQ(send(2412, 100), 0);
    const uint8_t other[] = {4, 9, 0x50, 0x6f, 0x9a, 0x09, 8, 1};
    tx_status(other, sizeof(other), true);
    EXPECT_EQ(tx.count, 0);
    ASSERT_NE(offchannel_pending_action_tx(&iface), nullptr);
    tx_status(body, sizeof(body), false);
    EXPECT_EQ(tx.count, 1);
    EXPECT_EQ(tx.result, 1);
    EXPECT_EQ(offchannel_pending_action_tx(&iface), nullptr);
    roc_result = -1;
    EXPECT_EQ(send(2462, 100), -1);
}

TEST_F(OffchannelTest, SecondSendWhileWaitingForTheChannelReplacesTheFrame) {
    ASSERT_EQ(send(2412, 100), 0);
    const uint8_t second[] = {4, 9, 0x50, 0x6f, 0x9a, 0x09, 8, 2};
    ASSERT_EQ(send(2412, 100, second, sizeof(second)), 0);
    EXPECT_EQ(calls.size(), 1u); // still the one remain-on-channel
    const wpa_buf *p = offchannel_pending_action_tx(&iface);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Bytes(wpa_buf_head(p), wpa_buf_head(p) + wpa_buf_len(p)),
              Bytes(second, second + sizeof(second)));
}

// ---- GAS

Bytes bytes(const wpa_buf *b) {
    return Bytes(wpa_buf_head(b), wpa_buf_head(b) + wpa_buf_len(b));
}

TEST(Gas, BuildersLayOutTheStandardFrames) {
    // Initial request: category, action 10, token, Advertisement Protocol {108, 2, 0, 0}, length.
    wpa_buf *req = gas_anqp_build_initial_req(0x21, 10);
    const uint8_t payload[] = {0xdd, 0x05, 0x50, 0x6f, 0x9a, 0x09, 0x01};
    wpa_buf_put_data(req, payload, sizeof(payload));
    gas_anqp_set_len(req);
    const Bytes want_req = {4, 10, 0x21, 108, 2, 0, 0, 7, 0, 0xdd, 0x05, 0x50, 0x6f, 0x9a, 0x09, 0x01};
    EXPECT_EQ(bytes(req), want_req);
    wpa_buf_free(req);

    // Initial response of 20 bytes: the response length 7 sits at bytes 11 and 12.
    wpa_buf *resp = gas_anqp_build_initial_resp(0x21, 0, 0, 7);
    const uint8_t seven[7] = {1, 2, 3, 4, 5, 6, 7};
    wpa_buf_put_data(resp, seven, sizeof(seven));
    gas_anqp_set_len(resp);
    ASSERT_EQ(wpa_buf_len(resp), 20u);
    EXPECT_EQ(wpa_buf_head(resp)[11], 7);
    EXPECT_EQ(wpa_buf_head(resp)[12], 0);
    EXPECT_EQ(wpa_buf_head(resp)[7], 108);
    EXPECT_EQ(wpa_buf_head(resp)[9], 0x7f);
    wpa_buf_free(resp);

    // Comeback response: status, fragment id with the more bit, delay, element, length.
    wpa_buf *cb = gas_anqp_build_comeback_resp(3, 0, 2, 1, 0x0102, 4);
    uint8_t *elen = gas_anqp_add_element(cb, 0xdddd);
    wpa_buf_put_u8(cb, 9);
    gas_anqp_set_element_len(cb, elen);
    gas_anqp_set_len(cb);
    const Bytes want_cb = {4, 13, 3, 0, 0, 0x82, 0x02, 0x01, 108, 2, 0x7f, 0, 5, 0, 0xdd, 0xdd, 1, 0, 9};
    EXPECT_EQ(bytes(cb), want_cb);
    gas_frame g;
    ASSERT_EQ(gas_parse(wpa_buf_head(cb), wpa_buf_len(cb), &g), 0);
    EXPECT_EQ(g.frag_id, 2);
    EXPECT_EQ(g.more_frags, 1);
    EXPECT_EQ(g.comeback_delay, 0x0102);
    EXPECT_EQ(g.payload_len, 5u);
    wpa_buf_free(cb);

    wpa_buf *creq = gas_build_comeback_req(9);
    EXPECT_EQ(bytes(creq), (Bytes{4, 12, 9}));
    wpa_buf_free(creq);
}

TEST(Gas, ParserRefusesShortForeignAndOverlongFrames) {
    const Bytes cases[] = {
        {},
        {4, 10},
        {5, 10, 1},                                 // not public action
        {4, 9, 1},                                  // not GAS
        {4, 11, 1, 0, 0},                           // response cut in its fixed part
        {4, 10, 1, 108, 9, 0, 0},                   // element longer than the frame
        {4, 10, 1, 108, 2, 0, 0, 5, 0, 1, 2},       // query longer than the frame
        {4, 13, 1, 0, 0, 0, 0, 0, 108, 2, 0x7f, 0}, // length field cut
    };
    for (const Bytes &c : cases) {
        gas_frame g;
        EXPECT_EQ(gas_parse(c.data(), c.size(), &g), -1) << c.size();
    }
    // Set-len leaves frames of other kinds and short frames alone.
    wpa_buf *b = gas_build_comeback_req(1);
    gas_anqp_set_len(b);
    EXPECT_EQ(bytes(b), (Bytes{4, 12, 1}));
    wpa_buf_free(b);
}

} // namespace

namespace {

TEST(GasQuery, ResponseOfTheWrongProtectionFromTheConnectedApIsDropped) {
    wpa_iface iface{};
    const uint8_t ap[6] = {0x02, 0, 0, 0, 0xaa, 1};
    const uint8_t other[6] = {0x02, 0, 0, 0, 0xaa, 2};
    memcpy(iface.bssid, ap, 6);
    iface.wpa_state = WPA_COMPLETED;
    const uint8_t resp[] = {11, 1, 0, 0, 0, 0, 108, 2, 0x7f, 0, 0, 0};
    const uint8_t req[] = {10, 1, 108, 2, 0, 0, 0, 0};
    struct Case {
        const uint8_t *sa;
        uint8_t category;
        const uint8_t *body;
        size_t len;
        int state;
        int result;
    };
    // Without management-frame protection: a protected response from the AP is dropped.
    const Case cases[] = {
        {ap, 9, resp, sizeof(resp), WPA_COMPLETED, 0},     {ap, 4, resp, sizeof(resp), WPA_COMPLETED, -1},
        {other, 9, resp, sizeof(resp), WPA_COMPLETED, -1}, {ap, 9, resp, sizeof(resp), WPA_ASSOCIATED, -1},
        {ap, 9, req, sizeof(req), WPA_COMPLETED, -1},      {ap, 9, resp, 3, WPA_COMPLETED, -1},
        {ap, 127, resp, sizeof(resp), WPA_COMPLETED, -1},
    };
    for (const Case &c : cases) {
        iface.wpa_state = c.state;
        EXPECT_EQ(gas_query_rx(&iface, c.sa, c.category, c.body, c.len), c.result)
            << int(c.category) << " " << c.len << " " << c.state;
    }
}

} // namespace
