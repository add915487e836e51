// Service discovery in the supplicant on a scripted back end: the control words that queue
// queries and keep the local services, a peer's request reported and answered from the
// registry (or left to a client that answers with P2P_SERV_DISC_RESP), the events of
// answers with their ASP services, and P2P_FLUSH.
#include "driver_fake.h"

#include "wireless/core/eloop.h"
#include "wireless/core/gas.h"
#include "wireless/core/wpabuf.h"
#include "wireless/p2p/p2p_glue_sd.h"
#include "wireless/p2p/p2p_peer.h"
#include "wireless/p2p/p2p_sd.h"
#include "wireless/p2p/p2p_sd_services.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace driver_fake;

// One action frame the scripted driver was asked to transmit, kept with its channel frequency and
// destination so tests can check where each answer went.
struct Sent {
    unsigned int freq;
    uint8_t dst[6];
    Bytes body;
};
// Filled only by send_action and shared by every test; SetUp empties it so each test sees just its
// own frames.
std::vector<Sent> sent;

// Zeroes the whole struct first so that only the P2P flag and the remain-on-channel limit are
// reported; the limit equals the 1000 duration that listen() reports back.
int get_capa(void *, wpa_driver_capa *capa) {
    *capa = wpa_driver_capa{};
    capa->flags = WPA_DRIVER_FLAGS_P2P_CAPABLE;
    capa->max_remain_on_chan = 1000;
    return 0;
}
// Accepts every remain-on-channel request without acting on it; listen() raises the matching
// driver event itself.
int roc(void *, unsigned int, unsigned int) {
    return 0;
}
int cancel_roc(void *) {
    return 0;
}
int probe_req_report(void *, int) {
    return 0;
}
// Copies the frame into a Bytes vector and the six destination bytes, so the record stays valid
// after the caller's buffers go away; it always reports success.
int send_action(void *, unsigned int freq, unsigned int, const uint8_t *dst, const uint8_t *, const uint8_t *,
                const uint8_t *data, size_t len, int) {
    Sent s{freq, {}, Bytes(data, data + len)};
    memcpy(s.dst, dst, 6);
    sent.push_back(s);
    return 0;
}

// Built once by an immediately called lambda from the driver_fake base table, replacing only the
// hooks that P2P needs.
const wpa_driver_ops sd_fake = [] {
    wpa_driver_ops o = ops("sdfake", "P2P-capable scripted radio");
    o.get_capa = get_capa;
    o.get_radio_name = radio_name;
    o.remain_on_channel = roc;
    o.cancel_remain_on_channel = cancel_roc;
    o.probe_req_report = probe_req_report;
    o.send_action = send_action;
    return o;
}();
// Null-terminated list handed to start() in SetUp.
const wpa_driver_ops *const drivers[] = {&sd_fake, nullptr};

// The same peer appears in the expected replies and events as 02:00:00:00:cc:01.
const uint8_t peer[6] = {0x02, 0, 0, 0, 0xcc, 1};

// Reads two hex digits at a time and drops a trailing odd digit, so hex("0b0") yields the single
// byte 0x0b.
Bytes hex(const std::string &h) {
    Bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return b;
}

// Two lowercase digits per byte, so results compare directly with the lowercase literals in the
// tests.
std::string hex_of(const Bytes &b) {
    std::string s;
    char t[3];
    for (uint8_t c : b) {
        snprintf(t, sizeof(t), "%02x", c);
        s += t;
    }
    return s;
}

// Hex of the text's bytes; for example, h("ab") is "6162".
std::string h(const std::string &text) {
    return hex_of(Bytes(text.begin(), text.end()));
}

// Writes the 16-bit length little-endian as four hex digits. For the 51-character gateway type
// plus its 3 header bytes, le16(54) gives "3600".
std::string le16(size_t n) {
    char t[5];
    snprintf(t, sizeof(t), "%02x%02x", static_cast<unsigned>(n & 0xff), static_cast<unsigned>(n >> 8));
    return t;
}

// Each test gets a fresh supplicant with only the scripted driver and the interface p2p0, and
// stops early if the interface or the P2P module is missing.
struct P2pSdGlue : Supplicant {
    void SetUp() override {
        sent.clear();
        events.clear();
        start(drivers);
        iface = add_iface("p2p0", "sdfake");
        ASSERT_NE(iface, nullptr);
        ASSERT_NE(global->p2p, nullptr);
    }
    p2p_module *p2p() const { return static_cast<p2p_module *>(global->p2p); }
    // request() delivers frames on this frequency, and the answers and reported events are
    // expected on it.
    unsigned int listen_freq() const {
        return static_cast<unsigned int>(p2p_channel_to_freq(p2p()->cfg->reg_class, p2p()->cfg->channel));
    }
    // Listens, so that answers go out at once on the listen channel.
    void listen() {
        ASSERT_EQ(cmd("P2P_LISTEN 5"), "OK\n");
        run(0);
        // Stands in for the driver confirming that it is on the listen channel; the run(0) before
        // it gives the listen request queued work a turn.
        wpa_event_data ev{};
        ev.remain_on_channel.freq = listen_freq();
        ev.remain_on_channel.duration = 1000;
        supplicant_event(iface, EVENT_REMAIN_ON_CHANNEL, &ev);
        run(0);
    }
    // A GAS initial request of the peer with the query TLVs.
    void request(uint8_t token, const Bytes &tlvs) {
        // Management header: frame control 0xd0 for an action frame and a zero duration, then our
        // own address as destination, the peer as source, our own address again, and a zero
        // sequence field.
        Bytes f = {0xd0, 0, 0, 0};
        f.insert(f.end(), iface->own_addr, iface->own_addr + 6);
        f.insert(f.end(), peer, peer + 6);
        f.insert(f.end(), iface->own_addr, iface->own_addr + 6);
        // Public action category 4, GAS initial request 10, the dialog token, and element 108 with
        // its two bytes. The later 7, 0 shows up as the 7 in the reported P2P-SERV-DISC-REQ.
        f.insert(f.end(), {0, 0, 4, 10, token, 108, 2, 0, 0});
        // elen counts the six fixed bytes after it (50 6f 9a, 09, 7, 0) plus the TLVs, and qlen
        // adds the four bytes of the dddd id and elen itself. For the five-byte list "0500020110",
        // elen is 11 and qlen is 15.
        const size_t elen = tlvs.size() + 6, qlen = elen + 4;
        f.insert(f.end(),
                 {static_cast<uint8_t>(qlen), static_cast<uint8_t>(qlen >> 8), 0xdd, 0xdd,
                  static_cast<uint8_t>(elen), static_cast<uint8_t>(elen >> 8), 0x50, 0x6f, 0x9a, 0x09, 7, 0});
        f.insert(f.end(), tlvs.begin(), tlvs.end());
        wpa_event_data ev{};
        ev.rx_mgmt.frame = f.data();
        ev.rx_mgmt.frame_len = f.size();
        ev.rx_mgmt.freq = static_cast<int>(listen_freq());
        supplicant_event(iface, EVENT_RX_MGMT, &ev);
        run(0);
    }
    // The TLVs of the initial responses sent so far.
    std::vector<Bytes> answers() const {
        std::vector<Bytes> out;
        for (const Sent &s : sent) {
            gas_frame g;
            if (gas_parse(s.body.data(), s.body.size(), &g) != 0 || g.action != WLAN_PA_GAS_INITIAL_RESP)
                continue;
            out.push_back(g.payload_len >= 10 ? Bytes(g.payload + 10, g.payload + g.payload_len) : Bytes{});
        }
        return out;
    }
    // Returns the TLVs of the query at the head of the queue, or nothing when the queue is empty.
    Bytes query_tlvs() const {
        const p2p_sd_query *q = p2p()->sd_queries;
        return q ? Bytes(wpa_buf_head(q->tlvs), wpa_buf_head(q->tlvs) + wpa_buf_len(q->tlvs)) : Bytes{};
    }
};

// An accepted form must reply a bare hex handle equal to that of the queued query, and an all-zero
// address queues the query for all peers. Each case is cancelled at once and a second cancel
// fails, so the queue is empty again before the next case.
TEST_F(P2pSdGlue, QueryWordsQueueTheirTlvsAndCancel) {
    const std::string name300(300, 'n');
    const std::string igd = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
    // In the asp ff case, the length 0x0f is 15: protocol, transaction and name-length bytes (3),
    // "a.b" (3), the information-length byte (1), and the unquoted text say 'hi' (8).
    struct Case {
        std::string args;
        bool for_all;
        std::string tlvs; // hex; empty: the word fails
    } cases[] = {
        {"00:00:00:00:00:00 02000001", true, "02000001"},
        {"02:00:00:00:cc:01 0400010300aabb", false, "0400010300aabb"},
        {"02:00:00:00:cc:01 upnp 10 " + igd, false, le16(igd.size() + 3) + "020110" + h(igd)},
        {"00:00:00:00:00:00 asp 1 org.wi-fi.wfds.send*", true,
         "18000b0114" + h("org.wi-fi.wfds.send*") + "00"},
        {"00:00:00:00:00:00 asp ff a.b 'say \\'hi\\''", true, "0f000bff03" + h("a.b") + "08" + h("say 'hi'")},
        {"02:00:00:00:cc:01", false, ""},
        {"02:00:00:00:cc:0102000001", false, ""},
        {"02:00:00:00:cc:zz 02000001", false, ""},
        {"00:00:00:00:00:00 0200001", false, ""},
        {"00:00:00:00:00:00 02x00001", false, ""},
        {"00:00:00:00:00:00 upnp 1 x", false, ""},
        {"00:00:00:00:00:00 upnp 10", false, ""},
        {"00:00:00:00:00:00 asp 100 name", false, ""},
        {"00:00:00:00:00:00 asp 1", false, ""},
        {"00:00:00:00:00:00 asp 1  name", false, ""},
        {"00:00:00:00:00:00 asp 1 name 'end\\", false, ""},
        {"00:00:00:00:00:00 asp 1 " + name300, false, ""},
        {"00:00:00:00:00:00 asp 1 name " + name300, false, ""},
    };
    // The failing forms include a missing or glued TLV string, a bad address, an odd digit count,
    // a double space, an unterminated quote, and a 300-character name or information, whose
    // lengths the expected TLVs carry in one byte.
    for (const Case &c : cases) {
        const std::string reply = cmd("P2P_SERV_DISC_REQ " + c.args);
        if (c.tlvs.empty()) {
            EXPECT_EQ(reply, "FAIL\n") << c.args;
            continue;
        }
        ASSERT_NE(reply, "FAIL\n") << c.args;
        EXPECT_EQ(reply.find('\n'), std::string::npos);
        ASSERT_NE(p2p()->sd_queries, nullptr);
        EXPECT_EQ(p2p()->sd_queries->handle, std::stoull(reply, nullptr, 16)) << c.args;
        EXPECT_EQ(p2p()->sd_queries->for_all_peers, c.for_all ? 1 : 0) << c.args;
        EXPECT_EQ(hex_of(query_tlvs()), c.tlvs) << c.args;
        EXPECT_EQ(cmd("P2P_SERV_DISC_CANCEL_REQ " + reply), "OK\n");
        EXPECT_EQ(cmd("P2P_SERV_DISC_CANCEL_REQ " + reply), "FAIL\n");
        EXPECT_EQ(p2p()->sd_queries, nullptr);
    }
    // Refused handles are empty, non-hex, 17 digits long, negative, or followed by a second word.
    for (const char *bad : {"", "x", "12345678901234567", "-1", "1 2"})
        EXPECT_EQ(cmd(std::string("P2P_SERV_DISC_CANCEL_REQ ") + bad), "FAIL\n") << bad;
}

// Bonjour adds are never checked for duplicates, so each one raises the indicator. Repeating a
// upnp add succeeds without raising it, and no step that replies FAIL moves it. At the end,
// P2P_SERVICE_FLUSH has emptied both lists.
TEST_F(P2pSdGlue, ServiceWordsKeepTheRegistryAndRaiseTheUpdateIndicator) {
    struct Step {
        std::string cmd;
        std::string reply;
        int raised; // by how much the update indicator moves
    } steps[] = {
        {"P2P_SERVICE_ADD bonjour 045f697070c00c000c01 036c6162c027", "OK\n", 1},
        {"P2P_SERVICE_ADD bonjour 045f697070c00c000c01 036c6162c027", "OK\n", 1}, // no duplicate check
        {"P2P_SERVICE_ADD upnp 10 uuid:1::upnp:rootdevice", "OK\n", 1},
        {"P2P_SERVICE_ADD upnp 10 uuid:1::upnp:rootdevice", "OK\n", 0}, // there already
        {"P2P_SERVICE_ADD upnp 1 uuid:2::urn:schemas-upnp-org:service:Print:1", "OK\n", 1},
        {"P2P_SERVICE_DEL bonjour 045f697070c00c000c01", "OK\n", 1},
        {"P2P_SERVICE_DEL upnp 1 uuid:2::urn:schemas-upnp-org:service:Print:1", "OK\n", 1},
        {"P2P_SERVICE_DEL upnp 1 uuid:2::urn:schemas-upnp-org:service:Print:1", "FAIL\n", 0},
        {"P2P_SERVICE_DEL bonjour 0000", "FAIL\n", 0},
        {"P2P_SERVICE_UPDATE", "OK\n", 1},
        // Malformed forms change nothing.
        {"P2P_SERVICE_ADD bonjour 045f69 036c6162c02", "FAIL\n", 0},
        {"P2P_SERVICE_ADD bonjour 045f6970", "FAIL\n", 0},
        {"P2P_SERVICE_ADD bonjour  036c", "FAIL\n", 0},
        {"P2P_SERVICE_ADD upnp 10", "FAIL\n", 0},
        {"P2P_SERVICE_ADD upnp 10 ", "FAIL\n", 0},
        {"P2P_SERVICE_ADD upnp 100 x", "FAIL\n", 0},
        {"P2P_SERVICE_ADD upnp xy x", "FAIL\n", 0},
        {"P2P_SERVICE_ADD dns 1 2", "FAIL\n", 0},
        {"P2P_SERVICE_ADD bonjour", "FAIL\n", 0},
        {"P2P_SERVICE_DEL upnp 10", "FAIL\n", 0},
        {"P2P_SERVICE_REP upnp 10 x", "FAIL\n", 0},
        {"P2P_SERV_DISC_EXTERNAL 2", "FAIL\n", 0},
        {"P2P_SERV_DISC_EXTERNAL ", "FAIL\n", 0},
        {"P2P_SERVICE_FLUSH", "OK\n", 1},
    };
    for (const Step &s : steps) {
        const uint16_t before = p2p_sd_update_indic(p2p());
        EXPECT_EQ(cmd(s.cmd), s.reply) << s.cmd;
        // Both values are promoted to int before subtracting, so a step that moves the indicator
        // once shows 1.
        EXPECT_EQ(p2p_sd_update_indic(p2p()) - before, s.raised) << s.cmd;
    }
    EXPECT_EQ(global->p2p_services->bonjour, nullptr);
    EXPECT_EQ(global->p2p_services->upnp, nullptr);
}

TEST_F(P2pSdGlue, PeerRequestIsReportedAndAnsweredHereOrByAClient) {
    ASSERT_EQ(cmd("P2P_SERVICE_ADD upnp 10 uuid:1::upnp:rootdevice"), "OK\n");
    listen();
    const std::string mac = "02:00:00:00:cc:01";
    // Token 5 asks version 0x10 for ssdp:all, and the TLV length 0x0b covers protocol,
    // transaction, version and the 8 text bytes.
    request(5, hex("0b00020110" + h("ssdp:all")));
    // The event carries the listen frequency, the peer, token 5, update indicator 7 from
    // request(), and the TLVs as received.
    const std::string req = "<3>P2P-SERV-DISC-REQ " + std::to_string(listen_freq()) + " " + mac +
                            " 5 7 0b00020110" + h("ssdp:all");
    EXPECT_EQ(matching("<3>P2P-SERV-DISC-REQ "), std::vector<std::string>{req});
    const std::string text = "uuid:1::upnp:rootdevice";
    std::vector<Bytes> got = answers();
    ASSERT_EQ(got.size(), 1u);
    // Length 0x1b is 27: protocol 02, transaction 01, status 00, version 10, and the 23 characters
    // of the registered text.
    EXPECT_EQ(hex_of(got[0]), "1b0002010010" + h(text));
    EXPECT_EQ(memcmp(sent.back().dst, peer, 6), 0);
    EXPECT_EQ(sent.back().freq, listen_freq());

    // A malformed TLV list gets no answer at all.
    request(6, hex("0500020110"));
    // That TLV claims five bytes but only three follow, so the answer count stays at one.
    EXPECT_EQ(answers().size(), 1u);

    // Answered by a client: only the event; the client's answer goes out as it is.
    EXPECT_EQ(cmd("P2P_SERV_DISC_EXTERNAL 1"), "OK\n");
    request(7, hex("0300020110"));
    EXPECT_EQ(answers().size(), 1u);
    // Tokens 5, 6 and 7 each raised an event, the malformed request included.
    EXPECT_EQ(matching("<3>P2P-SERV-DISC-REQ ").size(), 3u);
    EXPECT_EQ(cmd("P2P_SERV_DISC_RESP " + std::to_string(listen_freq()) + " " + mac + " 7 0300020102"),
              "OK\n");
    run(0);
    got = answers();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(hex_of(got[1]), "0300020102");
    // Refused: frequency 0, a token of 256, an odd digit count, no TLVs, a non-numeric frequency,
    // and a five-byte address.
    for (const char *bad :
         {"0 02:00:00:00:cc:01 7 0300020102", "2437 02:00:00:00:cc:01 256 03", "2437 02:00:00:00:cc:01 7 030",
          "2437 02:00:00:00:cc:01 7", "x 02:00:00:00:cc:01 7 03", "2437 02:00:00:00:cc 7 03"})
        EXPECT_EQ(cmd(std::string("P2P_SERV_DISC_RESP ") + bad), "FAIL\n") << bad;
    // Back to local answering, so the next request is answered from the registry again.
    EXPECT_EQ(cmd("P2P_SERV_DISC_EXTERNAL 0"), "OK\n");
    request(8, hex("0300020110"));
    EXPECT_EQ(answers().size(), 3u);
}

TEST_F(P2pSdGlue, AspQueryIsAnsweredFromTheAdvertisements) {
    const std::string name = "org.wi-fi.wfds.send.rx";
    ASSERT_EQ(cmd("P2P_SERVICE_ADD asp 1 1234 1 1108 " + name + " svc_info='files'"), "OK\n");
    listen();
    // An ASP request for the name (transaction id 3, no information).
    const size_t body = 1 + 1 + 1 + name.size() + 1;
    char len[8];
    snprintf(len, sizeof(len), "%02zx00", body);
    char name_len[4];
    snprintf(name_len, sizeof(name_len), "%02zx", name.size());
    request(9, hex(std::string(len) + "0b03" + name_len + h(name) + "00"));
    std::vector<Bytes> got = answers();
    ASSERT_EQ(got.size(), 1u);
    const std::string answer = hex_of(got[0]);
    // Protocol 11, transaction 3, status 0, then the advertisement with its id and name.
    EXPECT_EQ(answer.substr(4, 6), "0b0300") << answer;
    // The advertisement id given as 1234 appears as the bytes 34 12 00 00, so the word reads it as
    // hex.
    EXPECT_NE(answer.find("34120000"), std::string::npos) << answer;
    EXPECT_NE(answer.find(h(name)), std::string::npos) << answer;
    EXPECT_NE(answer.find(h("files")), std::string::npos) << answer;
}

TEST_F(P2pSdGlue, AnswersAreReportedWithTheirAspServicesEscaped) {
    // Shadows the text helper h for the rest of this test, which is why the names below are
    // written out in hex.
    const p2p_hooks &h = p2p()->cfg->hooks;
    const Bytes small = hex("0300010102");
    // Calls the response hook directly with no radio exchange; a short answer is printed in hex
    // after the peer and the third argument.
    h.sd_response(iface, peer, 3, small.data(), small.size());
    EXPECT_EQ(matching("<3>P2P-SERV-DISC-RESP "),
              std::vector<std::string>{"<3>P2P-SERV-DISC-RESP 02:00:00:00:cc:01 3 0300010102"});
    events.clear();
    // A 1501-byte answer is reported by its size instead of its bytes.
    const Bytes big(1501, 0);
    h.sd_response(iface, peer, 4, big.data(), big.size());
    EXPECT_EQ(
        matching("<3>P2P-SERV-DISC-RESP "),
        std::vector<std::string>{"<3>P2P-SERV-DISC-RESP 02:00:00:00:cc:01 4 <long response: 1501 bytes>"});
    events.clear();
    // Two services in one ASP answer: one with information, one whose name and
    // information carry a line feed and quotes.
    const Bytes entries = hex("02000000"
                              "1000"
                              "04"
                              "61736466"
                              "01"
                              "0300"
                              "616263"
                              "03000000"
                              "0108"
                              "03"
                              "610a62"
                              "00"
                              "0400"
                              "27785c0d");
    // The length covers the four bytes 11, 9, 0, 2 plus the entries. Then come protocol 11,
    // transaction 9, status 0 and a count of two services.
    Bytes asp = {static_cast<uint8_t>(entries.size() + 4), 0, 11, 9, 0, 2};
    asp.insert(asp.end(), entries.begin(), entries.end());
    h.sd_response(iface, peer, 5, asp.data(), asp.size());
    // In the second entry, the name's line feed becomes \x0a. The information is quoted, its quote
    // and backslash are escaped, and its carriage return is written as \x0d.
    EXPECT_EQ(matching("<3>P2P-SERV-ASP-RESP "),
              (std::vector<std::string>{
                  "<3>P2P-SERV-ASP-RESP 02:00:00:00:cc:01 9 2 1 1000 asdf 'abc'",
                  "<3>P2P-SERV-ASP-RESP 02:00:00:00:cc:01 9 3 0 108 a\\x0ab '\\'x\\\\\\x0d'"}));
    events.clear();
    // An entry without information has no last field.
    const Bytes bare = hex("0f000b0100"
                           "01"
                           "07000000"
                           "1000"
                           "01"
                           "78"
                           "02"
                           "0000");
    h.sd_response(iface, peer, 6, bare.data(), bare.size());
    EXPECT_EQ(matching("<3>P2P-SERV-ASP-RESP "),
              std::vector<std::string>{"<3>P2P-SERV-ASP-RESP 02:00:00:00:cc:01 1 7 2 1000 x"});
}

// A broadcast query, the forced-long flag, a known peer and a running find are set up for
// P2P_FLUSH to clear, and a local service shows that the registry is left alone.
TEST_F(P2pSdGlue, FlushStopsFindAndDropsQueriesPeersAndTheForcedLongAnswer) {
    ASSERT_NE(cmd("P2P_SERV_DISC_REQ 00:00:00:00:00:00 02000001"), "FAIL\n");
    ASSERT_EQ(supp_p2p_sd_set_force_long(iface, 1), 0);
    ASSERT_EQ(cmd("P2P_SERVICE_ADD upnp 10 uuid:1::upnp:rootdevice"), "OK\n");
    ASSERT_NE(p2p_peer_add(p2p(), peer), nullptr);
    ASSERT_EQ(cmd("P2P_FIND"), "OK\n");
    EXPECT_EQ(cmd("P2P_FLUSH"), "OK\n");
    EXPECT_EQ(p2p()->sd_queries, nullptr);
    EXPECT_EQ(p2p()->peers, nullptr);
    EXPECT_EQ(p2p_module_state(p2p()), P2P_IDLE);
    EXPECT_EQ(global->p2p_services->force_long_sd, 0);
    // The local services stay.
    EXPECT_NE(global->p2p_services->upnp, nullptr);
}

} // namespace
