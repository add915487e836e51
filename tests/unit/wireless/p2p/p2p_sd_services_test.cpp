// The answers of the local service registry to service-discovery requests: each protocol
// type with each status, several TLVs in one request, malformed requests, the bounded
// answer buffer, the DNS name form of Bonjour keys, the registry's add and delete rules,
// and the walk over the ASP services of an answer.
#include "wireless/core/wpabuf.h"
#include "wireless/p2p/p2p_sd.h"
#include "wireless/p2p/p2p_sd_services.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes str(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A request TLV, and a response TLV with its status.
Bytes req(uint8_t proto, uint8_t id, const Bytes &data = {}) {
    const size_t len = data.size() + 2;
    return Bytes{static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8), proto, id} + data;
}
Bytes resp(uint8_t proto, uint8_t id, uint8_t status, const Bytes &data = {}) {
    const size_t len = data.size() + 3;
    return Bytes{static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8), proto, id, status} + data;
}

wpa_buf *buf(const Bytes &b) {
    return wpa_buf_alloc_copy(b.data(), b.size());
}

// "_afpovertcp" with a pointer to "_tcp.local" in the fixed packet, PTR, version 1.
const Bytes afp_key = Bytes{0x0b} + str("_afpovertcp") + Bytes{0xc0, 0x0c, 0x00, 0x0c, 0x01};
const Bytes afp_value = Bytes{0x07} + str("Example") + Bytes{0xc0, 0x27};
// The same name written out in full.
const Bytes afp_key_long = Bytes{0x0b} + str("_afpovertcp") + Bytes{0x04} + str("_tcp") + Bytes{0x05} +
                           str("local") + Bytes{0, 0, 0x0c, 1};
const Bytes ipp_key = Bytes{0x04} + str("_ipp") + Bytes{0xc0, 0x0c, 0x00, 0x0c, 0x01};
const Bytes ipp_value = Bytes{0x03} + str("lab") + Bytes{0xc0, 0x27};

const std::string upnp1 = "uuid:6859dede-8574-59ab-9332-123456789012::upnp:rootdevice";
const std::string upnp2 =
    "uuid:5566d33e-9774-09ab-4822-333456785632::urn:schemas-upnp-org:service:ContentDirectory:2";
const std::string upnp3 =
    "uuid:1122de4e-8574-59ab-9322-333456789044::urn:schemas-upnp-org:device:MediaServer:2";

const p2p_srv_asp asp[] = {
    {0x11, "org.wi-fi.wfds.send.rx", 1, 0x1108, "files"},
    {0x22, "org.wi-fi.wfds.play.rx", 0, 0x1000, nullptr},
    {0x33, "com.example.print", 1, 0x0108, "color duplex"},
};

Bytes asp_query(const std::string &name, const std::string &info = "") {
    return Bytes{static_cast<uint8_t>(name.size())} + str(name) + Bytes{static_cast<uint8_t>(info.size())} +
           str(info);
}

Bytes asp_entry(const p2p_srv_asp &a) {
    const std::string info = a.info != nullptr ? a.info : "";
    const std::string name = a.name;
    return Bytes{static_cast<uint8_t>(a.adv_id),
                 static_cast<uint8_t>(a.adv_id >> 8),
                 static_cast<uint8_t>(a.adv_id >> 16),
                 static_cast<uint8_t>(a.adv_id >> 24),
                 static_cast<uint8_t>(a.config_methods >> 8),
                 static_cast<uint8_t>(a.config_methods),
                 static_cast<uint8_t>(name.size())} +
           str(name) +
           Bytes{a.state, static_cast<uint8_t>(info.size()), static_cast<uint8_t>(info.size() >> 8)} +
           str(info);
}

struct Registry {
    supp_p2p_services srv{};
    Registry(bool filled = true) {
        if (!filled) return;
        p2p_srv_bonjour_add(&srv, buf(afp_key), buf(afp_value));
        p2p_srv_bonjour_add(&srv, buf(ipp_key), buf(ipp_value));
        p2p_srv_upnp_add(&srv, 0x10, upnp1.c_str());
        p2p_srv_upnp_add(&srv, 0x10, upnp2.c_str());
        p2p_srv_upnp_add(&srv, 0x20, upnp3.c_str());
    }
    ~Registry() { p2p_srv_flush(&srv); }
    // The answer, or {0xee} when the request is dropped.
    Bytes answer(const Bytes &tlvs, size_t num_asp) {
        wpa_buf *r = wpa_buf_alloc(P2P_SD_ANSWER_MAX);
        const int res = p2p_sd_build_answer(&srv, asp, num_asp, tlvs.data(), tlvs.size(), r);
        Bytes out = res == 0 ? Bytes(wpa_buf_head(r), wpa_buf_head(r) + wpa_buf_len(r)) : Bytes{0xee};
        wpa_buf_free(r);
        return out;
    }
};

TEST(P2pSdServices, AnswerPerProtocolTypeAndStatus) {
    const Bytes bonjour_all = resp(1, 7, 0, ipp_key + ipp_value) + resp(1, 7, 0, afp_key + afp_value);
    const Bytes upnp_all = resp(2, 7, 0, Bytes{0x20} + str(upnp3)) + resp(2, 7, 0, Bytes{0x10} + str(upnp2)) +
                           resp(2, 7, 0, Bytes{0x10} + str(upnp1));
    const Bytes asp_all =
        resp(11, 7, 0, Bytes{3} + asp_entry(asp[0]) + asp_entry(asp[1]) + asp_entry(asp[2]));
    struct Case {
        const char *name;
        bool filled;
        size_t num_asp;
        Bytes request;
        Bytes answer;
    } cases[] = {
        // Every service.
        {"all, nothing registered", false, 0, req(0, 7), resp(0, 7, 1)},
        {"all", true, 3, req(0, 7), bonjour_all + upnp_all + asp_all},
        {"all but ASP", true, 0, req(0, 7), bonjour_all + upnp_all},
        {"other type", true, 3, req(5, 7, {1, 2}), resp(5, 7, 1)},
        // Bonjour.
        {"bonjour, none registered", false, 3, req(1, 7, afp_key), resp(1, 7, 1)},
        {"bonjour, every service", true, 0, req(1, 7), bonjour_all},
        {"bonjour, same key", true, 0, req(1, 7, afp_key), resp(1, 7, 0, afp_key + afp_value)},
        {"bonjour, same name written out", true, 0, req(1, 7, afp_key_long),
         resp(1, 7, 0, afp_key_long + afp_value)},
        {"bonjour, other version", true, 0, req(1, 7, Bytes(afp_key.begin(), afp_key.end() - 1) + Bytes{2}),
         resp(1, 7, 2)},
        {"bonjour, unknown name", true, 0,
         req(1, 7, Bytes{0x04} + str("_xyz") + Bytes{0xc0, 0x0c, 0, 0x0c, 1}), resp(1, 7, 2)},
        // UPnP: the matching texts of one version, newest first, separated by commas.
        {"upnp, none registered", false, 0, req(2, 7, Bytes{0x10} + str("ssdp:all")), resp(2, 7, 1)},
        {"upnp, every service", true, 0, req(2, 7), upnp_all},
        {"upnp, ssdp:all", true, 0, req(2, 7, Bytes{0x10} + str("ssdp:all")),
         resp(2, 7, 0, Bytes{0x10} + str(upnp2 + "," + upnp1))},
        {"upnp, part of the text", true, 0, req(2, 7, Bytes{0x20} + str("MediaServer")),
         resp(2, 7, 0, Bytes{0x20} + str(upnp3))},
        {"upnp, wrong version", true, 0, req(2, 7, Bytes{0x20} + str("rootdevice")), resp(2, 7, 2)},
        {"upnp, no such text", true, 0, req(2, 7, Bytes{0x10} + str("Printer")), resp(2, 7, 2)},
        // ASP.
        {"asp, none", true, 0, req(11, 7, asp_query("org.wi-fi.wfds*")), resp(11, 7, 1)},
        {"asp, prefix", true, 3, req(11, 7, asp_query("org.wi-fi.wfds*")),
         resp(11, 7, 0, Bytes{2} + asp_entry(asp[0]) + asp_entry(asp[1]))},
        {"asp, every name", true, 3, req(11, 7, asp_query("*")), asp_all},
        {"asp, name and information", true, 3, req(11, 7, asp_query("COM.example.print", "duplex")),
         resp(11, 7, 0, Bytes{1} + asp_entry(asp[2]))},
        {"asp, information not there", true, 3, req(11, 7, asp_query("com.example.print", "fax")),
         resp(11, 7, 2)},
        {"asp, part of a name", true, 3, req(11, 7, asp_query("com.example")), resp(11, 7, 2)},
        {"asp, name runs past", true, 3, req(11, 7, Bytes{20} + str("short")), resp(11, 7, 3)},
        {"asp, no information length", true, 3, req(11, 7, Bytes{3} + str("abc")), resp(11, 7, 3)},
        {"asp, information runs past", true, 3, req(11, 7, Bytes{1, '*', 9, 'x'}), resp(11, 7, 3)},
        {"asp, empty", true, 3, req(11, 7), resp(11, 7, 3)},
        // Several TLVs, each answered in turn.
        {"two queries", true, 0, req(2, 1, Bytes{0x20} + str("ssdp:all")) + req(1, 2, ipp_key),
         resp(2, 1, 0, Bytes{0x20} + str(upnp3)) + resp(1, 2, 0, ipp_key + ipp_value)},
        // Malformed TLV lists get no answer at all.
        {"one byte left over", true, 0, req(0, 7) + Bytes{1}, {0xee}},
        {"too short a TLV", true, 0, Bytes{1, 0, 1}, {0xee}},
        {"TLV runs past", true, 0, Bytes{9, 0, 1, 1}, {0xee}},
        {"empty request", true, 0, {}, {}},
    };
    for (const Case &c : cases) {
        Registry r(c.filled);
        EXPECT_EQ(r.answer(c.request, c.num_asp), c.answer) << c.name;
    }
}

TEST(P2pSdServices, ForcedLongAnswerAndBoundedBuffer) {
    Registry r;
    r.srv.force_long_sd = 1;
    // The first TLV gets every service with its transaction id; the others are ignored.
    const Bytes a = r.answer(req(1, 4, ipp_key) + req(2, 5, Bytes{0x10} + str("ssdp:all")), 3);
    Registry plain;
    EXPECT_EQ(a, plain.answer(req(0, 4), 3));

    // Services beyond what fits are left out whole: five of 2500 bytes, four fit.
    Registry big(false);
    for (uint8_t i = 0; i < 5; i++)
        p2p_srv_bonjour_add(&big.srv, buf(Bytes{1, static_cast<uint8_t>('a' + i), 0, 0x0c, 1}),
                            buf(Bytes(2490, i)));
    const Bytes all = big.answer(req(1, 1), 0);
    EXPECT_EQ(all.size(), 4u * (5 + 5 + 2490));
    for (size_t pos = 0, n = 0; pos < all.size(); n++) {
        const size_t len = all[pos] | all[pos + 1] << 8;
        ASSERT_EQ(len, 3u + 5 + 2490);
        EXPECT_EQ(all[pos + 2 + 3 + 1], 'e' - n); // newest first
        pos += 2 + len;
    }
    // A matching service that no longer fits leaves the answer as it is, without status.
    const Bytes two = big.answer(req(1, 1) + req(1, 2, Bytes{1, 'a', 0, 0x0c, 1}), 0);
    EXPECT_EQ(two, all);
}

TEST(P2pSdServices, DnsNamesOfBonjourKeys) {
    struct Case {
        Bytes name;
        int res;
        const char *text;
    } cases[] = {
        {Bytes{5} + str("print") + Bytes{0xc0, 0x0c}, 16, "print._tcp.local"},
        {Bytes{4} + str("scan") + Bytes{0xc0, 0x1c}, 15, "scan._udp.local"},
        {Bytes{3} + str("abc") + Bytes{3} + str("def") + Bytes{0}, 7, "abc.def"},
        {{}, 1, "."},
        {Bytes{0}, 1, "."},
        {Bytes{0xc0, 0x30}, -1, ""},         // points forward
        {Bytes{0xc0, 0x27}, -1, ""},         // points at itself
        {Bytes{0xc0}, -1, ""},               // half a pointer
        {Bytes{0x41, 'a'}, -1, ""},          // reserved label kind
        {Bytes{0x81, 'a'}, -1, ""},          // reserved label kind
        {Bytes{5} + str("ab"), -1, ""},      // label runs past
        {Bytes{1, 'a', 0xc0, 0x27}, -2, ""}, // a loop fills the output
    };
    for (const Case &c : cases) {
        char out[256];
        EXPECT_EQ(p2p_sd_dns_uncompress_name(out, sizeof(out), c.name.data(), c.name.size()), c.res)
            << c.text;
        EXPECT_STREQ(out, c.text);
    }
    // Five labels of 63 bytes do not fit in 256 bytes of text.
    Bytes longname;
    for (int i = 0; i < 5; i++)
        longname = longname + Bytes{63} + Bytes(63, 'x');
    char out[256];
    EXPECT_EQ(p2p_sd_dns_uncompress_name(out, sizeof(out), longname.data(), longname.size()), -2);
}

TEST(P2pSdServices, RegistryAddAndDeleteRules) {
    Registry r(false);
    // Bonjour: no duplicate check; a delete takes exactly one service with the same bytes.
    ASSERT_EQ(p2p_srv_bonjour_add(&r.srv, buf(ipp_key), buf(ipp_value)), 0);
    ASSERT_EQ(p2p_srv_bonjour_add(&r.srv, buf(ipp_key), buf(afp_value)), 0);
    wpa_buf *shorter = buf(Bytes(ipp_key.begin(), ipp_key.end() - 1));
    EXPECT_EQ(p2p_srv_bonjour_del(&r.srv, shorter), -1);
    wpa_buf_free(shorter);
    wpa_buf *key = buf(ipp_key);
    EXPECT_EQ(p2p_srv_bonjour_del(&r.srv, key), 0);
    EXPECT_EQ(p2p_srv_bonjour_del(&r.srv, key), 0);
    EXPECT_EQ(p2p_srv_bonjour_del(&r.srv, key), -1);
    wpa_buf_free(key);
    EXPECT_EQ(r.srv.bonjour, nullptr);
    // UPnP: a service that is there is not added again; version and text must both match.
    EXPECT_EQ(p2p_srv_upnp_add(&r.srv, 0x10, upnp1.c_str()), 0);
    EXPECT_EQ(p2p_srv_upnp_add(&r.srv, 0x10, upnp1.c_str()), 1);
    EXPECT_EQ(p2p_srv_upnp_add(&r.srv, 0x11, upnp1.c_str()), 0);
    EXPECT_EQ(p2p_srv_upnp_del(&r.srv, 0x12, upnp1.c_str()), -1);
    EXPECT_EQ(p2p_srv_upnp_del(&r.srv, 0x10, upnp2.c_str()), -1);
    EXPECT_EQ(p2p_srv_upnp_del(&r.srv, 0x10, upnp1.c_str()), 0);
    EXPECT_EQ(p2p_srv_upnp_del(&r.srv, 0x10, upnp1.c_str()), -1);
    p2p_srv_flush(&r.srv);
    EXPECT_EQ(r.srv.upnp, nullptr);
}

TEST(P2pSdServices, AspServicesOfAnAnswerAreWalkedWithinTheirTlv) {
    Registry r;
    const Bytes answer =
        r.answer(req(1, 3, ipp_key) + req(11, 9, asp_query("*")) + req(11, 10, asp_query("none")), 3);
    struct Seen {
        std::vector<std::string> lines;
    } seen;
    auto collect = [](void *ctx, const p2p_sd_asp_entry *e) {
        char line[200];
        snprintf(line, sizeof(line), "%u %x %x %x %.*s/%.*s", e->trans_id, e->adv_id, e->state,
                 e->config_methods, static_cast<int>(e->name_len), reinterpret_cast<const char *>(e->name),
                 static_cast<int>(e->info_len), reinterpret_cast<const char *>(e->info));
        static_cast<Seen *>(ctx)->lines.push_back(line);
    };
    p2p_sd_walk_asp_answers(answer.data(), answer.size(), collect, &seen);
    EXPECT_EQ(seen.lines, (std::vector<std::string>{"9 11 1 1108 org.wi-fi.wfds.send.rx/files",
                                                    "9 22 0 1000 org.wi-fi.wfds.play.rx/",
                                                    "9 33 1 108 com.example.print/color duplex"}));
    // Cut anywhere, the walk reads only whole services inside the bytes it was given.
    for (size_t n = 0; n < answer.size(); n++) {
        Seen part;
        const Bytes cut(answer.begin(), answer.begin() + n);
        p2p_sd_walk_asp_answers(cut.data(), cut.size(), collect, &part);
        EXPECT_LE(part.lines.size(), seen.lines.size());
    }
}

} // namespace
