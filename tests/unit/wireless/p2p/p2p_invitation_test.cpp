// Invitation between two modules back to back (p2p_pair.h): the request and its answer
// with the glue's decision, requests that lack attributes, the resend on a social channel
// after "no common channels", lost acknowledgements and the retry limit.
#include "p2p_pair.h"

#include <gtest/gtest.h>

namespace {

using namespace p2p_pair;

// The SSID both sides use: sent in a's invitations and placed after b's address in the Group ID
// built below.
const Bytes Ssid = {'D', 'I', 'R', 'E', 'C', 'T', '-', 'p', 'g'};

// Invites the other side of the pair by its address; pw_id defaults to -1, which the accepted case
// expects the receiving glue to see unchanged.
int invite(Side &s, int role, int persistent, const uint8_t *bssid = nullptr, int pw_id = -1) {
    return p2p_invite(s.p2p, s.other->addr.data(), role, bssid, Ssid.data(), Ssid.size(), 0, nullptr,
                      persistent, 0, pw_id);
}

// An invitation request from b to a, built here: Group ID with b as owner, the given
// optional attributes, Device Info.
Bytes request_from_b(const Pair &p, bool flags, bool with_channels, uint8_t flags_value = 0) {
    // Built by hand so each case can leave out the Invitation Flags or the Channel List
    // independently.
    Bytes attrs = attr(P2P_ATTR_CONFIGURATION_TIMEOUT, {0, 0});
    if (flags) put(attrs, attr(P2P_ATTR_INVITATION_FLAGS, {flags_value}));
    // The operating channel is a country string ("XX" plus 4), an operating class and a channel:
    // class 81, channel 6.
    put(attrs, attr(P2P_ATTR_OPERATING_CHANNEL, {'X', 'X', 4, 81, 6}));
    // Leaving the list out is the case answered with invalid parameters before a's glue is asked.
    if (with_channels) put(attrs, attr(P2P_ATTR_CHANNEL_LIST, channel_list("XX\x04", {{81, {1, 6, 11}}})));
    // b's own address as group owner, so a's glue should see b as the owner's device address.
    Bytes gid = p.b.addr;
    put(gid, Ssid);
    put(attrs, attr(P2P_ATTR_GROUP_ID, gid));
    put(attrs, attr(P2P_ATTR_DEVICE_INFO, dev_info(p.b.addr, "peer")));
    // Dialog token 0x42; the response must echo it.
    return public_action(P2P_INVITATION_REQ, 0x42, attrs);
}

// The first byte goes in as its own argument and the rest as the body; b's address stands as both
// source and BSSID, on 2437 MHz.
void deliver_to_a(Pair &p, const Bytes &f) {
    p2p_rx_action(p.a.p2p, p.a.addr.data(), p.b.addr.data(), p.b.addr.data(), f[0], f.data() + 1,
                  f.size() - 1, 2437);
}

TEST(P2pInvitation, AcceptedInvitationReachesBothGlues) {
    Pair p;
    p.meet();
    const uint8_t bssid[6] = {0x06, 0, 0, 0, 0, 1};
    ASSERT_EQ(invite(p.a, P2P_INVITE_ROLE_ACTIVE_GO, 0, bssid), 0);
    EXPECT_EQ(p.a.state(), P2P_INVITE);
    p.run(100);
    const Frame *req = p.a.last(P2P_INVITATION_REQ);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->freq, 2437u);
    // Flags byte 0 because the invitation was not persistent.
    EXPECT_EQ(req->d.at(P2P_ATTR_INVITATION_FLAGS), Bytes{0});
    EXPECT_EQ(req->d.at(P2P_ATTR_GROUP_BSSID), Bytes(bssid, bssid + 6));
    Bytes gid = p.a.addr;
    put(gid, Ssid);
    EXPECT_EQ(req->d.at(P2P_ATTR_GROUP_ID), gid);
    EXPECT_EQ(req->d.at(P2P_ATTR_CONFIGURATION_TIMEOUT), (Bytes{0, 0}));
    EXPECT_FALSE(req->d.wps);
    // b's glue decided and heard of the invitation once its answer went out.
    ASSERT_EQ(p.b.decisions.size(), 1u);
    EXPECT_EQ(p.b.decisions[0].sa, p.a.addr);
    EXPECT_EQ(p.b.decisions[0].bssid, Bytes(bssid, bssid + 6));
    EXPECT_EQ(p.b.decisions[0].ssid, Ssid);
    EXPECT_EQ(p.b.decisions[0].persistent, 0);
    EXPECT_EQ(p.b.decisions[0].dev_pw_id, -1);
    const Frame *resp = p.b.last(P2P_INVITATION_RESP);
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(resp->d.dialog_token, req->d.dialog_token);
    EXPECT_EQ(resp->d.at(P2P_ATTR_STATUS), Bytes{0});
    EXPECT_TRUE(resp->d.has(P2P_ATTR_CHANNEL_LIST));
    EXPECT_TRUE(resp->d.has(P2P_ATTR_OPERATING_CHANNEL));
    // Only an owner adds a Group BSSID, and here a owns the group.
    EXPECT_FALSE(resp->d.has(P2P_ATTR_GROUP_BSSID)); // b is not the owner
    ASSERT_EQ(p.b.received.size(), 1u);
    EXPECT_EQ(p.b.received[0].status, 0);
    EXPECT_EQ(p.b.received[0].go_dev_addr, p.a.addr);
    EXPECT_EQ(p.b.received[0].ssid, Ssid);
    EXPECT_EQ(p.b.received[0].bssid, Bytes(bssid, bssid + 6));
    EXPECT_GT(p.b.received[0].freq, 0);
    ASSERT_EQ(p.a.inv_results.size(), 1u);
    EXPECT_EQ(p.a.inv_results[0].status, 0);
    EXPECT_EQ(p.a.inv_results[0].sa, p.b.addr);
    EXPECT_GT(p.a.inv_results[0].channels.reg_classes, 0u);
    EXPECT_EQ(p.a.state(), P2P_IDLE);
}

TEST(P2pInvitation, PeerWithoutAnyFrequencyIsNotInvited) {
    Pair p;
    // Unknown altogether.
    EXPECT_EQ(invite(p.a, P2P_INVITE_ROLE_GO, 1), -1);
    // Known, but neither its listen nor its operating frequency.
    ASSERT_NE(p2p_peer_add(p.a.p2p, p.b.addr.data()), nullptr);
    // Adding the peer by address alone gives it no listen or operating frequency, so p2p_invite
    // still fails, logs, and sends nothing.
    EXPECT_EQ(invite(p.a, P2P_INVITE_ROLE_GO, 1), -1);
    EXPECT_TRUE(p.a.said("Cannot invite unknown P2P Device 02:00:00:00:00:02"));
    EXPECT_TRUE(p.a.sent.empty());
    EXPECT_EQ(p.a.state(), P2P_IDLE);
}

TEST(P2pInvitation, RequestAttributesDecidePersistenceAndStatus) {
    struct Case {
        const char *what;
        bool flags;
        uint8_t flags_value;
        bool channel_list;
        uint8_t status;
        int persistent; // seen by the glue; -1: the glue is not asked
    } cases[] = {
        {"persistent flag", true, 1, true, P2P_SC_SUCCESS, 1},
        {"flag clear", true, 0, true, P2P_SC_SUCCESS, 0},
        {"no flags attribute", false, 0, true, P2P_SC_SUCCESS, 1},
        {"no channel list", true, 1, false, P2P_SC_FAIL_INVALID_PARAMS, -1},
        {"refused by the glue", true, 1, true, P2P_SC_FAIL_UNKNOWN_GROUP, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Pair p;
        p.meet();
        // Only the refusal case changes a's answer; every other case leaves the glue accepting.
        if (c.status == P2P_SC_FAIL_UNKNOWN_GROUP) p.a.inv_answer = P2P_SC_FAIL_UNKNOWN_GROUP;
        deliver_to_a(p, request_from_b(p, c.flags, c.channel_list, c.flags_value));
        const Frame *resp = p.a.last(P2P_INVITATION_RESP);
        ASSERT_NE(resp, nullptr);
        EXPECT_EQ(resp->d.dialog_token, 0x42);
        EXPECT_EQ(resp->d.at(P2P_ATTR_STATUS), Bytes{c.status});
        // The Channel List goes only into a success; the Operating Channel goes into any answer
        // the glue was asked about.
        EXPECT_EQ(resp->d.has(P2P_ATTR_CHANNEL_LIST), c.status == P2P_SC_SUCCESS);
        // The operating channel, once one was chosen, also in a refusal.
        EXPECT_EQ(resp->d.has(P2P_ATTR_OPERATING_CHANNEL), c.persistent >= 0);
        if (c.persistent < 0) {
            EXPECT_TRUE(p.a.decisions.empty());
        } else {
            ASSERT_EQ(p.a.decisions.size(), 1u);
            EXPECT_EQ(p.a.decisions[0].persistent, c.persistent);
            EXPECT_EQ(p.a.decisions[0].go_dev_addr, p.b.addr);
        }
    }
}

TEST(P2pInvitation, NoCommonChannelGetsOneResendOnASocialChannel) {
    // a runs 5 GHz first; b's glue refuses for lack of a common channel both times.
    p2p_module_config ca = Pair::config_for(1);
    // Appends a 5 GHz class to a's channels, whose first request then uses class 115 channel 36,
    // as checked below.
    p2p_reg_class &rc = ca.channels.reg_class[ca.channels.reg_classes++];
    rc = {115, {36, 40, 44, 48}, 4};
    Pair p(ca);
    p.meet();
    p.b.inv_answer = P2P_SC_FAIL_NO_COMMON_CHANNELS;
    ASSERT_EQ(invite(p.a, P2P_INVITE_ROLE_GO, 1), 0);
    p.run(300);
    // One refusal for lack of a common channel brings exactly one resend on class 81, channel 1, 6
    // or 11; the second refusal ends the invitation.
    ASSERT_EQ(p.a.count(P2P_INVITATION_REQ), 2u);
    EXPECT_EQ(p.a.sent[0].d.at(P2P_ATTR_OPERATING_CHANNEL), (Bytes{'X', 'X', 4, 115, 36}));
    const Bytes &second = p.a.last(P2P_INVITATION_REQ)->d.at(P2P_ATTR_OPERATING_CHANNEL);
    EXPECT_EQ(second[3], 81);
    EXPECT_TRUE(second[4] == 1 || second[4] == 6 || second[4] == 11) << int(second[4]);
    // Each request has its own dialog token.
    EXPECT_NE(p.a.sent[0].d.dialog_token, p.a.last(P2P_INVITATION_REQ)->d.dialog_token);
    ASSERT_EQ(p.a.inv_results.size(), 1u);
    EXPECT_EQ(p.a.inv_results[0].status, P2P_SC_FAIL_NO_COMMON_CHANNELS);
    EXPECT_EQ(p.a.state(), P2P_IDLE);
    // Running much longer shows no third request follows.
    p.run(2000);
    EXPECT_EQ(p.a.count(P2P_INVITATION_REQ), 2u);
}

TEST(P2pInvitation, AnswerWithLostAcknowledgementStillReachesTheGlue) {
    Pair p;
    p.meet();
    // Only b's Invitation Response is reported unacknowledged; every other frame counts as sent.
    p.b.tx_result = [](const Frame &f) {
        return f.d.subtype == P2P_INVITATION_RESP ? P2P_SEND_ACTION_NO_ACK : P2P_SEND_ACTION_SUCCESS;
    };
    p.b.heard = [](const Frame &) { return true; };
    ASSERT_EQ(invite(p.a, P2P_INVITE_ROLE_GO, 1), 0);
    p.run(100);
    // b logs that it assumes the response arrived and tells its glue anyway, so the glue hears
    // once with status 0.
    EXPECT_TRUE(p.b.said(
        "Assume Invitation Response was actually received by the peer even though Ack was not reported"));
    ASSERT_EQ(p.b.received.size(), 1u);
    EXPECT_EQ(p.b.received[0].status, 0);
    EXPECT_EQ(p.b.received[0].sa, p.a.addr);
    ASSERT_EQ(p.a.inv_results.size(), 1u);
    EXPECT_EQ(p.a.inv_results[0].status, 0);
}

TEST(P2pInvitation, UnansweredInvitationEndsAfterOneHundredRequests) {
    struct Case {
        int role;
        bool listens; // between requests: listen, or stay on the group's channel
    } cases[] = {{P2P_INVITE_ROLE_GO, true}, {P2P_INVITE_ROLE_ACTIVE_GO, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.role);
        Pair p;
        p.meet();
        p.a.mute = true;
        // Listen count before inviting, to tell whether a listened between requests.
        const size_t listens = p.a.listens.size();
        ASSERT_EQ(invite(p.a, c.role, 1), 0);
        p.run(60000);
        // With a muted, no answer comes, and a stops after exactly 100 requests, reporting status
        // -1.
        EXPECT_EQ(p.a.count(P2P_INVITATION_REQ), 100u);
        EXPECT_TRUE(p.a.said("Invitation Request retry limit reached"));
        ASSERT_EQ(p.a.inv_results.size(), 1u);
        EXPECT_EQ(p.a.inv_results[0].status, -1);
        EXPECT_EQ(p.a.inv_results[0].sa, p.b.addr);
        EXPECT_EQ(p.a.state(), P2P_IDLE);
        // As plain owner a listens between requests; as active owner it stays on its operating
        // channel and logs so.
        EXPECT_EQ(p.a.listens.size() > listens, c.listens);
        if (!c.listens) {
            EXPECT_TRUE(p.a.said("Inviting in active GO role - wait on operating channel"));
        }
    }
}

TEST(P2pInvitation, GarbledOrForeignResponsesAreIgnored) {
    Pair p;
    p.meet();
    p.a.mute = true;
    ASSERT_EQ(invite(p.a, P2P_INVITE_ROLE_GO, 1), 0);
    // Without Status, from an unknown device, and truncated: none ends the invitation.
    const Bytes no_status =
        public_action(P2P_INVITATION_RESP, 1, attr(P2P_ATTR_CONFIGURATION_TIMEOUT, {0, 0}));
    // Lacking Status, this response leaves the invitation running.
    deliver_to_a(p, no_status);
    const Bytes ok = public_action(P2P_INVITATION_RESP, 1, attr(P2P_ATTR_STATUS, {0}));
    const uint8_t stranger[6] = {2, 0, 0, 0, 0, 9};
    // Well-formed, but from a device a never invited, so ignored.
    p2p_rx_action(p.a.p2p, p.a.addr.data(), stranger, stranger, ok[0], ok.data() + 1, ok.size() - 1, 2437);
    // Dropping the last two bytes breaks the attribute stream.
    const Bytes cut(ok.begin(), ok.end() - 2);
    deliver_to_a(p, cut);
    EXPECT_TRUE(p.a.inv_results.empty());
    EXPECT_EQ(p.a.state(), P2P_INVITE);
    // A valid answer without a Channel List: the own channels are reported.
    deliver_to_a(p, ok);
    ASSERT_EQ(p.a.inv_results.size(), 1u);
    EXPECT_EQ(p.a.inv_results[0].status, 0);
    EXPECT_GT(p.a.inv_results[0].channels.reg_classes, 0u);
}

} // namespace
