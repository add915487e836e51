// The access point's 802.1X port with the integrated EAP server: the Identity request
// on enabling (or on EAPOL-Start for stations that must ask first), success opening the
// port, failure holding it, EAPOL-Start and EAPOL-Logoff at every stage, the
// re-authentication timer, the server's time-out, and malformed frames refused.
#include "eap_one_round_method.h"
#include "eapol_auth_fixture.h"

#include "wireless/common/eap_common.h"
#include "wireless/core/wpabuf.h"

#include <openssl/hmac.h>

#include <algorithm>

namespace {

using namespace one_round_method;

struct Dot1x : Dot1xPort {
    void SetUp() override {
        Dot1xPort::SetUp();
        ASSERT_EQ(eap_server_register_identity(), 0);
        ASSERT_EQ(register_one_round(), 0);
        // alice has one method entry, vendor 0 type 4, and an empty password, so on_user sets no
        // password.
        users["alice"] = {{{0, 4}}, ""};
    }
    // Identity and the method's round; the answer byte decides the outcome.
    void authenticate(uint8_t answer) {
        ASSERT_FALSE(sent.empty());
        ASSERT_EQ(last()[4], 1);
        EXPECT_EQ(rx(identity(last_id(), "alice")), EAPOL_RX_HANDLED);
        ASSERT_EQ(last()[0], EAP_CODE_REQUEST);
        ASSERT_EQ(last()[4], 4);
        EXPECT_EQ(rx(eapol(EAPOL_TYPE_EAP_PACKET, eap_response(last_id(), 4, {answer}))), EAPOL_RX_HANDLED);
    }
};

TEST_F(Dot1x, SuccessfulMethodAuthorizesThePortAndReportsSuccess) {
    associate();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(last()[0], EAP_CODE_REQUEST);
    EXPECT_EQ(last()[4], 1);
    EXPECT_EQ(port->c.dot1xAuthEapolReqIdFramesTx, 1u);
    authenticate(1);
    // The EAP Success is four bytes long. Its identifier is read from the packet itself, so only
    // the code and the length are checked here.
    EXPECT_EQ(last(), (Frame{EAP_CODE_SUCCESS, last_id(), 0, 4}));
    EXPECT_EQ(port->auth_pae_state, AUTH_PAE_AUTHENTICATED);
    EXPECT_EQ(port->authPortStatus, PORT_AUTHORIZED);
    EXPECT_EQ(authorized.back(), 1);
    EXPECT_EQ(finished, (std::vector<int>{1}));
    EXPECT_TRUE(has_log("authenticated - EAP type: 4 (ONE)"));
    size_t key_len = 0;
    EXPECT_NE(eapol_auth_port_key(port, &key_len), nullptr);
    EXPECT_EQ(key_len, 64u);
    EXPECT_EQ(port->c.dot1xAuthEapolRespIdFramesRx, 1u);
    // Two responses were received: the Identity answer and the method's round.
    EXPECT_EQ(port->c.dot1xAuthEapolRespFramesRx, 2u);
    EXPECT_EQ(port->c.backendAuthSuccesses, 1u);
    // The state-changed event tells the WPA authenticator to look again.
    EXPECT_FALSE(eapol_events.empty());
    EXPECT_EQ(eapol_events.back(), 0);
}

TEST_F(Dot1x, FailedMethodOrUnknownIdentityHoldsThePortUnauthorized) {
    // mallory has no user entry, so on_user returns -1 and the identity is refused.
    for (const std::string who : {"alice", "mallory"}) {
        SCOPED_TRACE(who);
        associate();
        if (who == "alice") {
            authenticate(9);
        } else {
            rx(identity(last_id(), who));
        }
        EXPECT_EQ(last()[0], EAP_CODE_FAILURE);
        EXPECT_EQ(port->auth_pae_state, AUTH_PAE_HELD);
        EXPECT_EQ(port->authPortStatus, PORT_UNAUTHORIZED);
        EXPECT_EQ(finished, (std::vector<int>{0}));
        EXPECT_EQ(port->c.backendAuthFails, 1u);
        // After a failure, the port stays quiet for 60 seconds.
        EXPECT_EQ(port->quietWhile, 60);
        EXPECT_TRUE(has_log("authentication failed - EAP type:"));
        // After the quiet period the port starts over: a new Identity request for the
        // known station; the server still knows the unknown one's identity and refuses
        // it again.
        const size_t before = sent.size();
        // After 59 seconds nothing is sent. The 60th second ends the quiet period.
        seconds(59);
        EXPECT_EQ(sent.size(), before);
        seconds(1);
        ASSERT_GT(sent.size(), before);
        if (who == "alice")
            EXPECT_EQ(sent[before], (Frame{EAP_CODE_REQUEST, sent[before][1], 0, 5, 1}));
        else
            EXPECT_EQ(finished, (std::vector<int>{0, 0}));
        // TearDown frees the port and context, and associate creates them again. SetUp does not
        // clear the recorded vectors, so they are cleared by hand.
        TearDown();
        SetUp();
        sent.clear();
        finished.clear();
        logs.clear();
    }
}

TEST_F(Dot1x, StationThatMustAskFirstGetsNoRequestUntilEapolStart) {
    // With this flag, enabling the port sends nothing until the station sends EAPOL-Start.
    associate(EAPOL_PORT_WAIT_START);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(rx(eapol(EAPOL_TYPE_START)), EAPOL_RX_HANDLED);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(last()[4], 1);
    EXPECT_EQ(port->c.dot1xAuthEapolStartFramesRx, 1u);
    EXPECT_TRUE(has_log("received EAPOL-Start from STA"));
    authenticate(1);
    EXPECT_EQ(port->auth_pae_state, AUTH_PAE_AUTHENTICATED);
}

TEST_F(Dot1x, EapolStartWhileAuthenticatedRestartsAndTwiceWhileAuthenticatingDisconnects) {
    associate();
    authenticate(1);
    ASSERT_EQ(port->auth_pae_state, AUTH_PAE_AUTHENTICATED);
    rx(eapol(EAPOL_TYPE_START));
    EXPECT_EQ(port->c.authAuthEapStartsWhileAuthenticated, 1u);
    EXPECT_EQ(port->auth_pae_state, AUTH_PAE_AUTHENTICATING);
    EXPECT_EQ(last()[4], 1);
    // The Start while authenticated counts as one entry into CONNECTING.
    EXPECT_EQ(port->reAuthCount, 1u);

    // Two more starts in the middle: CONNECTING is entered a third time, beyond reAuthMax.
    rx(eapol(EAPOL_TYPE_START));
    EXPECT_EQ(port->reAuthCount, 2u);
    EXPECT_EQ(port->auth_pae_state, AUTH_PAE_AUTHENTICATING);
    // This is cleared so that only the report from the third Start is checked.
    finished.clear();
    rx(eapol(EAPOL_TYPE_START));
    EXPECT_EQ(port->c.authAuthEapStartsWhileAuthenticating, 2u);
    EXPECT_EQ(finished, (std::vector<int>{0}));
    EXPECT_EQ(port->authPortStatus, PORT_UNAUTHORIZED);
}

TEST_F(Dot1x, LogoffUnauthorizesAtEveryStage) {
    // -1: log off before the method's round
    for (int answer : {-1, 1}) {
        SCOPED_TRACE(answer);
        associate();
        // An answer of -1 logs off right after the Identity request. An answer of 1 logs off after
        // a completed success.
        if (answer >= 0) authenticate(static_cast<uint8_t>(answer));
        finished.clear();
        EXPECT_EQ(rx(eapol(EAPOL_TYPE_LOGOFF)), EAPOL_RX_HANDLED);
        EXPECT_TRUE(has_log("received EAPOL-Logoff from STA"));
        EXPECT_EQ(port->c.dot1xAuthEapolLogoffFramesRx, 1u);
        EXPECT_EQ(port->authPortStatus, PORT_UNAUTHORIZED);
        EXPECT_EQ(finished, (std::vector<int>{0}));
        if (answer < 0)
            EXPECT_EQ(port->c.authAuthEapLogoffWhileAuthenticating, 1u);
        else
            EXPECT_EQ(port->c.authAuthEapLogoffWhileAuthenticated, 1u);
        // The port asks again for the identity.
        EXPECT_EQ(last()[4], 1);
        TearDown();
        SetUp();
        sent.clear();
        logs.clear();
    }
}

TEST_F(Dot1x, ReauthenticationTimerRestartsTheAuthenticatedPort) {
    conf.eap_reauth_period = 5;
    associate();
    authenticate(1);
    ASSERT_EQ(port->auth_pae_state, AUTH_PAE_AUTHENTICATED);
    const size_t before = sent.size();
    // With a period of 5, four seconds are not enough. Two more seconds pass the period and send a
    // new Identity request.
    seconds(4);
    EXPECT_EQ(sent.size(), before);
    seconds(2);
    ASSERT_GT(sent.size(), before);
    EXPECT_EQ(sent[before][4], 1);
    EXPECT_EQ(port->c.authAuthReauthsWhileAuthenticated, 1u);
    // An event of type 1 must appear among those reported.
    EXPECT_NE(std::find(eapol_events.begin(), eapol_events.end(), 1), eapol_events.end());
    // The port stays open while the station proves itself again.
    EXPECT_EQ(port->authPortStatus, PORT_AUTHORIZED);
    authenticate(1);
    EXPECT_EQ(port->auth_pae_state, AUTH_PAE_AUTHENTICATED);
    // Each of the two completed authentications reports success once.
    EXPECT_EQ(finished, (std::vector<int>{1, 1}));
}

TEST_F(Dot1x, WithoutReauthenticationPeriodTheAuthenticatedPortStays) {
    associate();
    authenticate(1);
    const size_t before = sent.size();
    // Without a period, not even an hour of time triggers re-authentication.
    seconds(3700);
    EXPECT_EQ(sent.size(), before);
    EXPECT_EQ(port->auth_pae_state, AUTH_PAE_AUTHENTICATED);
}

TEST_F(Dot1x, UnansweredRequestsEndInTheServersTimeoutAndAnAbort) {
    associate();
    int s = 0;
    // The loop advances one second at a time for at most 300 seconds, stopping at the first abort
    // that follows the server's time-out. s counts the seconds that passed.
    for (; s < 300 && aborts_on_timeout == 0; s++)
        seconds(1);
    EXPECT_EQ(aborts_on_timeout, 1);
    EXPECT_GT(s, 10); // the server backs off between retransmissions
    ASSERT_GT(sent.size(), 2u);
    // The retransmissions repeat the request byte for byte, identifier included.
    EXPECT_EQ(sent[1], sent[0]); // the same Identity request retransmitted
    EXPECT_EQ(sent[2], sent[0]);
    EXPECT_EQ(port->c.authAuthTimeoutsWhileAuthenticating, 1u);
}

TEST_F(Dot1x, MalformedFramesAreRefusedWithoutTouchingThePort) {
    associate();
    const uint8_t id = last_id();
    const Frame ok = identity(id, "alice");
    struct Case {
        const char *name;
        Frame frame;
        eapol_rx_result want;
    };
    Frame past_end = ok;
    // Byte 3 is the low byte of the EAPOL body length.
    past_end[3] = static_cast<uint8_t>(past_end[3] + 1); // body one byte longer than the frame
    Frame eap_long = ok;
    // Byte 7 is the low byte of the EAP length: the EAPOL header is 4 bytes, then come the code
    // and identifier.
    eap_long[7] = static_cast<uint8_t>(eap_long[7] + 1); // EAP length past the body
    Frame eap_short = ok;
    // 3 is below the 4-byte EAP header.
    eap_short[7] = 3; // EAP length below its header
    const Case cases[] = {
        {"empty", {}, EAPOL_RX_IGNORED},
        {"three bytes", {2, 0, 0}, EAPOL_RX_IGNORED},
        {"body past the frame", past_end, EAPOL_RX_LENGTH_ERROR},
        {"huge body length", {2, 0, 0xff, 0xff, 2, id, 0, 5, 1}, EAPOL_RX_LENGTH_ERROR},
        {"EAP length past the body", eap_long, EAPOL_RX_MALFORMED},
        {"EAP length below the header", eap_short, EAPOL_RX_MALFORMED},
        {"EAP header cut", eapol(EAPOL_TYPE_EAP_PACKET, {2, id, 0}), EAPOL_RX_MALFORMED},
        {"response without type", eapol(EAPOL_TYPE_EAP_PACKET, {2, id, 0, 4}), EAPOL_RX_IGNORED},
        {"request from the station", eapol(EAPOL_TYPE_EAP_PACKET, {1, id, 0, 5, 1}), EAPOL_RX_IGNORED},
        {"success from the station", eapol(EAPOL_TYPE_EAP_PACKET, {3, id, 0, 4}), EAPOL_RX_IGNORED},
        {"unknown packet type", eapol(9), EAPOL_RX_INVALID},
        {"RC4 key from the station", eapol(EAPOL_TYPE_KEY, {1, 0, 13}), EAPOL_RX_IGNORED},
    };
    const size_t sent_before = sent.size();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rx(c.frame), c.want);
        // Not one of these frames may move the PAE or mark an EAP packet as received.
        EXPECT_EQ(port->auth_pae_state, AUTH_PAE_AUTHENTICATING);
        EXPECT_FALSE(port->eapolEap);
    }
    EXPECT_EQ(sent.size(), sent_before);
    // The two length errors come from the body running past the frame and from the huge body
    // length. The one invalid frame is the unknown type 9.
    EXPECT_EQ(port->c.dot1xAuthEapLengthErrorFramesRx, 2u);
    EXPECT_EQ(port->c.dot1xAuthInvalidEapolFramesRx, 1u);
    EXPECT_EQ(port->c.dot1xAuthEapolRespFramesRx, 0u);
    // The port still takes the real answer, padding after the EAP packet dropped.
    Frame padded = ok;
    padded.insert(padded.end(), {0, 0, 0});
    // The body grows by 3 while the EAP length stays the same, so the port must cut the packet at
    // the EAP length.
    padded[3] = static_cast<uint8_t>(padded[3] + 3);
    EXPECT_EQ(rx(padded), EAPOL_RX_HANDLED);
    // The answer is taken, and the method's request of type 4 follows.
    EXPECT_EQ(last()[4], 4);
}

TEST_F(Dot1x, WpaKeyFramesAreLeftToTheWpaAuthenticator) {
    associate();
    // Descriptor types 2 and 254 in a 95-byte body are passed on to the WPA authenticator.
    Frame body(95, 0);
    body[0] = 2;
    EXPECT_EQ(rx(eapol(EAPOL_TYPE_KEY, body)), EAPOL_RX_WPA_KEY);
    body[0] = 254;
    EXPECT_EQ(rx(eapol(EAPOL_TYPE_KEY, body)), EAPOL_RX_WPA_KEY);
    // Cut to 43 bytes, the same key frame is ignored instead of passed on.
    body.resize(43);
    EXPECT_EQ(rx(eapol(EAPOL_TYPE_KEY, body)), EAPOL_RX_IGNORED);
}

TEST_F(Dot1x, ForcedPortControlSendsCannedResults) {
    associate();
    const uint8_t id = last_id();
    port->portControl = PORT_FORCE_AUTHORIZED;
    eapol_auth_port_run(port);
    EXPECT_EQ(port->auth_pae_state, AUTH_PAE_FORCE_AUTH);
    // Each canned packet moves the identifier on by one: Success takes id + 1, and the Failure
    // below takes id + 2.
    EXPECT_EQ(last(), (Frame{EAP_CODE_SUCCESS, static_cast<uint8_t>(id + 1), 0, 4}));
    EXPECT_EQ(authorized.back(), 1);
    port->portControl = PORT_FORCE_UNAUTHORIZED;
    eapol_auth_port_run(port);
    EXPECT_EQ(port->auth_pae_state, AUTH_PAE_FORCE_UNAUTH);
    EXPECT_EQ(last(), (Frame{EAP_CODE_FAILURE, static_cast<uint8_t>(id + 2), 0, 4}));
    EXPECT_EQ(authorized.back(), 0);
}

TEST_F(Dot1x, GoneStationStopsTheMachinesAfterThePae) {
    associate();
    // sta_entry_alive now reports the station as gone.
    alive = false;
    const size_t before = sent.size();
    rx(identity(last_id(), "alice"));
    EXPECT_EQ(sent.size(), before);
    EXPECT_TRUE(port->eapolEap); // taken, but the backend does not run for a gone station
}

} // namespace

namespace {

TEST_F(Dot1x, MibTextShowsStatesCountersAndStopsAtTheFirstBlockThatDoesNotFit) {
    associate();
    authenticate(1);
    eapol_mib_info info{};
    info.aid = 3;
    info.key_mgmt_8021x = 1;
    info.session_time = 12;
    char buf[4096];
    // info supplies the port number and session time, which the port itself does not hold.
    const int n = eapol_auth_port_mib_text(port, &info, buf, sizeof(buf));
    ASSERT_GT(n, 0);
    const std::string text(buf, static_cast<size_t>(n));
    for (const char *line :
         {"dot1xPaePortNumber=3\n", "dot1xPaePortProtocolVersion=2\n", "dot1xAuthPaeState=5\n",
          "dot1xAuthBackendAuthState=6\n", "dot1xAuthAuthControlledPortStatus=1\n",
          "dot1xAuthQuietPeriod=60\n", "dot1xAuthServerTimeout=30\n", "dot1xAuthReAuthEnabled=FALSE\n",
          "dot1xAuthEapolRespIdFramesRx=1\n", "dot1xAuthLastEapolFrameSource=02:00:00:00:0a:01\n",
          "dot1xAuthBackendAuthSuccesses=1\n", "dot1xAuthSessionAuthenticMethod=1\n",
          "dot1xAuthSessionUserName=alice\n", "last_eap_type_as=4 (ONE)\nlast_eap_type_sta=4 (ONE)\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    // No line for authMultiSessionId may appear.
    EXPECT_EQ(text.find("authMultiSessionId"), std::string::npos);

    // A buffer that holds only the first block gets exactly that block.
    const size_t first = text.find("dot1xAuthPaeState=");
    // The buffer ends 10 bytes into the block that starts with the PAE state. That block cannot
    // fit, so the output must stop just before it.
    std::vector<char> small(first + 10);
    const int m = eapol_auth_port_mib_text(port, &info, small.data(), small.size());
    EXPECT_EQ(std::string(small.data(), static_cast<size_t>(m)), text.substr(0, first));
    // Five bytes hold no whole block: the result is 0 and the buffer starts with a NUL.
    EXPECT_EQ(eapol_auth_port_mib_text(port, &info, small.data(), 5), 0);
    EXPECT_EQ(small[0], '\0');
}

} // namespace

namespace {

// RC4 as its published description gives it, for checking the key frames independently.
Frame rc4(const Frame &key, Frame data) {
    // The key schedule permutes S under the key, which repeats by modulo, so any non-empty key
    // length works. XOR with the keystream then both encrypts and decrypts.
    uint8_t S[256];
    for (int i = 0; i < 256; i++)
        S[i] = static_cast<uint8_t>(i);
    for (int i = 0, j = 0; i < 256; i++) {
        j = (j + S[i] + key[static_cast<size_t>(i) % key.size()]) & 0xff;
        std::swap(S[i], S[j]);
    }
    int i = 0, j = 0;
    for (uint8_t &b : data) {
        i = (i + 1) & 0xff;
        j = (j + S[i]) & 0xff;
        std::swap(S[i], S[j]);
        b ^= S[(S[i] + S[j]) & 0xff];
    }
    return data;
}

// Checks one whole RC4 EAPOL-Key frame against the EAP key material; the plain key.
Frame open_wep_frame(Frame frame, const Frame &eap_key, uint8_t *index) {
    // The frame layout is: a 4-byte EAPOL header, descriptor 1, a two-byte key length, the replay
    // counter at 7..14, the IV at 15..30, the index at 31, the signature at 32..47, then the
    // encrypted key.
    EXPECT_GE(frame.size(), 48u);
    EXPECT_EQ(frame[1], EAPOL_TYPE_KEY);
    EXPECT_EQ(static_cast<size_t>(frame[2] << 8 | frame[3]), frame.size() - 4);
    EXPECT_EQ(frame[4], 1);
    const size_t key_len = static_cast<size_t>(frame[5] << 8 | frame[6]);
    EXPECT_EQ(frame.size(), 48 + key_len);
    *index = frame[31];
    // The signature is computed over the whole frame with its own field zeroed, so the received
    // signature is saved first.
    Frame sig(frame.begin() + 32, frame.begin() + 48);
    std::fill(frame.begin() + 32, frame.begin() + 48, 0);
    uint8_t mac[16];
    unsigned mac_len = 0;
    // The signing key is the second half of the EAP key, bytes 32..63.
    HMAC(EVP_md5(), eap_key.data() + 32, 32, frame.data(), frame.size(), mac, &mac_len);
    EXPECT_EQ(sig, Frame(mac, mac + 16));
    Frame rc4_key(frame.begin() + 15, frame.begin() + 31); // the IV
    // The RC4 key is the IV followed by the first 32 bytes of the EAP key.
    rc4_key.insert(rc4_key.end(), eap_key.begin(), eap_key.begin() + 32);
    return rc4(rc4_key, Frame(frame.begin() + 48, frame.end()));
}

TEST_F(Dot1x, WepKeyFramesAreEncryptedAndSignedWithTheEapKey) {
    Frame eap_key(64);
    for (size_t i = 0; i < eap_key.size(); i++)
        eap_key[i] = static_cast<uint8_t>(i * 7 + 1);
    const Frame wep = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    eapol_wep_key_params k{};
    k.eapol_version = 2;
    k.eap_key = eap_key.data();
    k.eap_key_len = eap_key.size();
    k.key = wep.data();
    k.key_len = wep.size();
    k.replay_counter = 0x0102030405060708ULL;
    for (int i = 0; i < 16; i++)
        k.iv[i] = static_cast<uint8_t>(0xa0 + i);
    struct Case {
        int index;
        bool unicast, workaround;
        uint8_t want;
    };
    for (const Case &c :
         {Case{1, false, false, 0x01}, Case{0, true, false, 0x80}, Case{2, false, true, 0x82}}) {
        k.index = c.index;
        k.unicast = c.unicast;
        k.index_workaround = c.workaround;
        uint8_t buf[128];
        const int n = eapol_wep_key_frame(&k, buf, sizeof(buf));
        // The frame is a 4-byte header, 44 bytes of key descriptor, and the 13-byte key.
        ASSERT_EQ(n, 4 + 44 + 13);
        const Frame f(buf, buf + n);
        // The replay counter is written big-endian.
        EXPECT_EQ(Frame(f.begin() + 7, f.begin() + 15), (Frame{1, 2, 3, 4, 5, 6, 7, 8}));
        uint8_t index = 0;
        EXPECT_EQ(open_wep_frame(f, eap_key, &index), wep);
        EXPECT_EQ(index, c.want);
        EXPECT_NE(Frame(f.begin() + 48, f.end()), wep); // not sent in the clear
    }
    // Short key material, an empty or oversized key and a short buffer are refused.
    uint8_t buf[128];
    // 63 bytes is one less than the 64 the frame needs.
    k.eap_key_len = 63;
    EXPECT_EQ(eapol_wep_key_frame(&k, buf, sizeof(buf)), -1);
    k.eap_key_len = 64;
    k.key_len = 0;
    EXPECT_EQ(eapol_wep_key_frame(&k, buf, sizeof(buf)), -1);
    // 33 bytes is above the longest key accepted.
    k.key_len = 33;
    EXPECT_EQ(eapol_wep_key_frame(&k, buf, sizeof(buf)), -1);
    k.key_len = wep.size();
    // The buffer is 60 bytes, one short of the 61-byte frame.
    EXPECT_EQ(eapol_wep_key_frame(&k, buf, 60), -1);
}

TEST_F(Dot1x, AuthenticatedPortSendsWepKeysUnderItsEapKey) {
    associate();
    const Frame wep(13, 0x33);
    EXPECT_EQ(eapol_auth_port_tx_wep_key(port, wep.data(), wep.size(), 0, true), -1); // no EAP key yet
    authenticate(1);
    ASSERT_EQ(eapol_auth_port_tx_wep_key(port, wep.data(), wep.size(), 0, true), 0);
    ASSERT_EQ(key_frames.size(), 1u);
    Frame whole = key_frames[0];
    // key_frames stores only the EAPOL body, so the header is added back here: version 2, the
    // type, and a one-byte length, since the body is under 256 bytes.
    whole.insert(whole.begin(), {2, EAPOL_TYPE_KEY, 0, static_cast<uint8_t>(key_frames[0].size())});
    uint8_t index = 0;
    // The test expects the one-round method's key material to be 64 bytes of 0x5a.
    EXPECT_EQ(open_wep_frame(whole, Frame(64, 0x5a), &index), wep);
    EXPECT_EQ(index, 0x80);
}

} // namespace
