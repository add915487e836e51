// P2P services in the module: the service hash against SHA-256 computed here, the rules of
// the advertisement list, and probe requests carrying service hashes, answered with the
// Advertised Service Info of the matching advertisements.
#include "p2p_test_util.h"

#include "wireless/core/eloop.h"
#include "wireless/core/wpabuf.h"
#include "wireless/p2p/p2p_rx.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

namespace {

// First six bytes of SHA-256 over exactly the bytes given, with no lowering; the reference against
// which the module's service hash is compared.
std::vector<uint8_t> sha256_prefix(const std::string &text) {
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(text.data()), text.size(), digest);
    return std::vector<uint8_t>(digest, digest + 6);
}

// Returns an empty vector when p2p_service_hash refuses the name, so the tests check refusal with
// empty() and a refused name never equals a real hash.
std::vector<uint8_t> service_hash(const char *name) {
    uint8_t hash[6];
    if (!p2p_service_hash(name, hash)) return {};
    return std::vector<uint8_t>(hash, hash + 6);
}

// A priority list holding only UDP, ended by 0; it yields cpt_mask 0x1, as the debug line checked
// later shows.
const uint8_t UdpFirst[] = {P2PS_FEATURE_CAPAB_UDP_TRANSPORT, 0};

// Creates a module whose callback context is the fixture itself, so debug_text and
// send_probe_response can record every debug line and every sent probe response.
struct Module {
    p2p_module *p2p;
    std::vector<std::string> debug;
    std::vector<std::vector<uint8_t>> probe_responses;

    static void debug_text(void *ctx, int, const char *text) {
        static_cast<Module *>(ctx)->debug.push_back(text);
    }
    // Copies the whole frame, header included, which is why advertised() skips a fixed offset
    // before the elements; returning 0 reports the send as done.
    static int send_probe_response(void *ctx, const wpa_buf *buf, unsigned int) {
        static_cast<Module *>(ctx)->probe_responses.emplace_back(wpa_buf_head(buf),
                                                                 wpa_buf_head(buf) + wpa_buf_len(buf));
        return 0;
    }
    explicit Module(uint16_t config_methods = 0x1188) {
        eloop_init();
        p2p_module_config cfg = p2p_test_config();
        cfg.config_methods = config_methods;
        cfg.cb_ctx = this;
        cfg.hooks.debug_text = debug_text;
        cfg.hooks.send_probe_response = send_probe_response;
        p2p = p2p_module_create(&cfg);
    }
    ~Module() {
        p2p_module_destroy(p2p);
        eloop_destroy();
    }
    // True only when a recorded debug line equals the given text exactly, not merely contains it.
    bool said(const std::string &line) const {
        for (const std::string &d : debug)
            if (d == line) return true;
        return false;
    }
    // Walks the advertisement list from its head, so the returned order is the list order.
    std::vector<uint32_t> ids() const {
        std::vector<uint32_t> out;
        for (const p2ps_advertisement *a = p2p->p2ps_adv_list; a; a = a->next)
            out.push_back(a->id);
        return out;
    }
};

TEST(P2ps, ServiceHashIsSha256OfTheLoweredName) {
    EXPECT_EQ(service_hash("org.wi-fi.wfds.send.rx"), sha256_prefix("org.wi-fi.wfds.send.rx"));
    // Upper-case letters are lowered before hashing, so both spellings give the same six bytes.
    EXPECT_EQ(service_hash("Org.Wi-Fi.WFDS.Send.RX"), sha256_prefix("org.wi-fi.wfds.send.rx"));
    // Only ASCII letters are lowered.
    EXPECT_EQ(service_hash("Caf\xc3\x89"), sha256_prefix("caf\xc3\x89"));
    // The empty name stands for the wildcard, which the module keeps.
    EXPECT_EQ(service_hash(""), sha256_prefix("org.wi-fi.wfds"));
    Module m;
    EXPECT_EQ(std::vector<uint8_t>(m.p2p->wild_card_hash, m.p2p->wild_card_hash + 6),
              sha256_prefix("org.wi-fi.wfds"));
    // 255 characters is the longest name that still hashes; at 256 p2p_service_hash fails.
    EXPECT_FALSE(service_hash(std::string(255, 'a').c_str()).empty());
    EXPECT_TRUE(service_hash(std::string(256, 'a').c_str()).empty());
}

TEST(P2ps, AdvertisementListKeepsReplacesAndRefuses) {
    // The device offers only display and keypad, which lets the tests below show methods being cut
    // down and refused.
    Module m(P2P_WPS_CONFIG_DISPLAY | P2P_WPS_CONFIG_KEYPAD);
    ASSERT_EQ(p2p_asp_add(m.p2p, 1, 1, "svc.a", 1, 0x1108, "one", UdpFirst), 0);
    ASSERT_EQ(p2p_asp_add(m.p2p, 1, 2, "svc.b", 1, P2P_WPS_CONFIG_DISPLAY, nullptr, UdpFirst), 0);
    // Newest first, but a second advertisement of a name goes after the first one.
    EXPECT_EQ(m.ids(), (std::vector<uint32_t>{2, 1}));
    // A second advertisement of svc.a lands after id 1 rather than at the head, so the order
    // becomes {2, 1, 3}.
    ASSERT_EQ(p2p_asp_add(m.p2p, 0, 3, "svc.a", 1, P2P_WPS_CONFIG_DISPLAY, nullptr, UdpFirst), 0);
    EXPECT_EQ(m.ids(), (std::vector<uint32_t>{2, 1, 3}));
    // The methods kept are the device's share of the requested ones.
    EXPECT_EQ(p2p_asp_find(m.p2p, 1)->config_methods, 0x0108);
    EXPECT_STREQ(p2p_asp_find(m.p2p, 1)->svc_info, "one");
    EXPECT_TRUE(
        m.said("Added ASP advertisement adv_id=0x1 config_methods=0x108 svc_state=0x1 adv_str='svc.a' "
               "cpt_mask=0x1"));

    // The same id and name replace in place; another name under a known id is refused.
    const uint8_t both[] = {P2PS_FEATURE_CAPAB_MAC_TRANSPORT, P2PS_FEATURE_CAPAB_UDP_TRANSPORT};
    // Same id and same name: the entry keeps its place and takes the new info, state, mask and
    // priority.
    ASSERT_EQ(p2p_asp_add(m.p2p, 1, 1, "svc.a", 0, P2P_WPS_CONFIG_KEYPAD, "two", both), 0);
    EXPECT_EQ(m.ids(), (std::vector<uint32_t>{2, 1, 3}));
    const p2ps_advertisement *adv = p2p_asp_find(m.p2p, 1);
    EXPECT_STREQ(adv->svc_info, "two");
    EXPECT_EQ(adv->state, 0);
    EXPECT_EQ(adv->cpt_mask, 3);
    EXPECT_EQ(adv->cpt_priority[0], P2PS_FEATURE_CAPAB_MAC_TRANSPORT);
    // Id 2 already belongs to svc.b, so svc.c under that id is refused.
    EXPECT_EQ(p2p_asp_add(m.p2p, 1, 2, "svc.c", 1, P2P_WPS_CONFIG_DISPLAY, nullptr, UdpFirst), -1);

    // Refused: methods the device lacks, no name, no priority list, a name without hash.
    EXPECT_EQ(p2p_asp_add(m.p2p, 1, 4, "svc.d", 1, P2P_WPS_CONFIG_PUSHBUTTON, nullptr, UdpFirst), -1);
    // The refusal message gives the requested methods and the device's ones side by side.
    EXPECT_TRUE(m.said("Config methods not supported svc: 0x80 dev: 0x108"));
    EXPECT_EQ(p2p_asp_add(m.p2p, 1, 4, "", 1, P2P_WPS_CONFIG_DISPLAY, nullptr, UdpFirst), -1);
    EXPECT_EQ(p2p_asp_add(m.p2p, 1, 4, "svc.d", 1, P2P_WPS_CONFIG_DISPLAY, nullptr, nullptr), -1);
    // A 256-character name has no hash, as the hash test shows, so the add is refused.
    EXPECT_EQ(
        p2p_asp_add(m.p2p, 1, 4, std::string(256, 'x').c_str(), 1, P2P_WPS_CONFIG_DISPLAY, nullptr, UdpFirst),
        -1);
    EXPECT_EQ(m.ids(), (std::vector<uint32_t>{2, 1, 3}));

    EXPECT_EQ(p2p_asp_delete(m.p2p, 9), -1);
    EXPECT_EQ(p2p_asp_delete(m.p2p, 1), 0);
    EXPECT_EQ(m.ids(), (std::vector<uint32_t>{2, 3}));
    p2p_asp_flush(m.p2p);
    EXPECT_TRUE(m.ids().empty());
}

// ---- probe requests with service hashes ----

const uint8_t Seeker[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x07};
const uint8_t Bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Builds probe request elements: an SSID element with "DIRECT-", a rates element, then one P2P
// element with a capability attribute and a service hash attribute holding every hash back to
// back; the element length is patched once the attributes are in.
std::vector<uint8_t> probe_ies(const std::vector<std::vector<uint8_t>> &hashes) {
    wpa_buf *buf = wpa_buf_alloc(600);
    static const uint8_t ssid[] = {0, 7, 'D', 'I', 'R', 'E', 'C', 'T', '-'};
    static const uint8_t rates[] = {1, 4, 0x0c, 0x12, 0x18, 0x24};
    wpa_buf_put_data(buf, ssid, sizeof(ssid));
    wpa_buf_put_data(buf, rates, sizeof(rates));
    std::vector<uint8_t> flat;
    for (const auto &h : hashes)
        flat.insert(flat.end(), h.begin(), h.end());
    uint8_t *len = p2p_buf_add_ie_hdr(buf);
    p2p_buf_add_capability(buf, 0x21, 0);
    p2p_buf_add_service_hash(buf, flat.data(), hashes.size());
    p2p_buf_update_ie_hdr(buf, len);
    std::vector<uint8_t> out(wpa_buf_head(buf), wpa_buf_head(buf) + wpa_buf_len(buf));
    wpa_buf_free(buf);
    return out;
}

struct Entry {
    uint32_t id;
    uint16_t methods;
    std::string name;
    bool operator==(const Entry &o) const { return id == o.id && methods == o.methods && name == o.name; }
};

// The Advertised Service Info of a probe response, read across its P2P elements.
std::vector<Entry> advertised(const std::vector<uint8_t> &frame, size_t *attr_len = nullptr) {
    p2p_message msg{};
    std::vector<Entry> out;
    if (frame.size() < 36 || p2p_parse_ies(frame.data() + 36, frame.size() - 36, &msg) != 0) return out;
    const uint8_t *p = msg.adv_service_instance;
    size_t left = msg.adv_service_instance_len;
    if (attr_len != nullptr) *attr_len = left;
    // Each entry is a 4-byte id (little-endian), 2-byte methods (big-endian), a name length byte
    // and the name; the loop stops at a truncated entry. For example, "org.example.print" has 17
    // bytes, so its entry takes 24.
    while (p != nullptr && left >= 7 && left >= 7u + p[6]) {
        out.push_back({static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16 | p[3] << 24),
                       static_cast<uint16_t>(p[4] << 8 | p[5]),
                       std::string(reinterpret_cast<const char *>(p + 7), p[6])});
        left -= 7u + p[6];
        p += 7 + p[6];
    }
    p2p_parse_free(&msg);
    return out;
}

TEST(P2ps, ProbeRequestWithServiceHashIsAnsweredWithTheAdvertisement) {
    Module m;
    ASSERT_EQ(p2p_asp_add(m.p2p, 1, 7, "org.example.print", 1, 0x1108, nullptr, UdpFirst), 0);
    ASSERT_EQ(p2p_asp_add(m.p2p, 1, 9, "org.wi-fi.wfds.send.rx", 1, P2P_WPS_CONFIG_P2PS, nullptr, UdpFirst),
              0);

    const struct Case {
        const char *name; // hashed into the probe request
        int result;
        std::vector<Entry> entries;
    } cases[] = {
        {"Org.Example.Print", P2P_PREQ_PROCESSED, {{7, 0x1108, "org.example.print"}}},
        // The wildcard names every "org.wi-fi.wfds" service, answered under its own name.
        {"", P2P_PREQ_PROCESSED, {{0, 0, "org.wi-fi.wfds"}}},
        {"org.example.scan", P2P_PREQ_NOT_PROCESSED, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m.probe_responses.clear();
        const std::vector<uint8_t> ies = probe_ies({service_hash(c.name)});
        // Not listening: a seeker is answered all the same.
        EXPECT_EQ(p2p_rx_probe_request(m.p2p, Seeker, Bcast, Bcast, ies.data(), ies.size(), 2437, 0),
                  c.result);
        // Without a match nothing is sent, and the module logs that no hash matched.
        if (c.entries.empty()) {
            EXPECT_TRUE(m.probe_responses.empty());
            EXPECT_TRUE(m.said("No Service Hash match found"));
            continue;
        }
        ASSERT_EQ(m.probe_responses.size(), 1u);
        EXPECT_EQ(advertised(m.probe_responses[0]), c.entries);
    }

    // Two hashes: every advertisement named.
    m.probe_responses.clear();
    const std::vector<uint8_t> ies =
        probe_ies({service_hash("org.wi-fi.wfds.send.rx"), service_hash("org.example.print")});
    EXPECT_EQ(p2p_rx_probe_request(m.p2p, Seeker, Bcast, Bcast, ies.data(), ies.size(), 2437, 0),
              P2P_PREQ_PROCESSED);
    ASSERT_EQ(m.probe_responses.size(), 1u);
    // One response carries both matching advertisements, each with its own id and methods.
    EXPECT_EQ(advertised(m.probe_responses[0]),
              (std::vector<Entry>{{9, P2P_WPS_CONFIG_P2PS, "org.wi-fi.wfds.send.rx"},
                                  {7, 0x1108, "org.example.print"}}));

    // A listen about to start on another channel would miss the answer.
    m.p2p->pending_listen_freq = 2412;
    EXPECT_EQ(p2p_rx_probe_request(m.p2p, Seeker, Bcast, Bcast, ies.data(), ies.size(), 2437, 0),
              P2P_PREQ_NOT_LISTEN);
}

TEST(P2ps, LongAdvertisedServiceInfoStaysBoundedAcrossElements) {
    Module m;
    std::vector<std::vector<uint8_t>> hashes;
    for (int i = 0; i < 8; i++) {
        // Each name is 12 + 88 + 1 = 101 bytes, so each entry takes 7 + 101 = 108 bytes; five make
        // 540, and a sixth would make 648.
        const std::string name = "org.example." + std::string(88, 'a') + std::to_string(i);
        ASSERT_EQ(p2p_asp_add(m.p2p, 1, static_cast<uint32_t>(i + 1), name.c_str(), 1, P2P_WPS_CONFIG_DISPLAY,
                              nullptr, UdpFirst),
                  0);
        hashes.push_back(service_hash(name.c_str()));
    }
    const std::vector<uint8_t> ies = probe_ies(hashes);
    ASSERT_EQ(p2p_rx_probe_request(m.p2p, Seeker, Bcast, Bcast, ies.data(), ies.size(), 2437, 0),
              P2P_PREQ_PROCESSED);
    ASSERT_EQ(m.probe_responses.size(), 1u);
    size_t attr_len = 0;
    const std::vector<Entry> entries = advertised(m.probe_responses[0], &attr_len);
    // Entries of 108 bytes: five fit in 600 bytes, the sixth is refused.
    EXPECT_EQ(entries.size(), 5u);
    EXPECT_EQ(attr_len, 5u * 108);
    EXPECT_TRUE(m.said("Invalid IE length, failed to add advertised service info"));
    // Each element holds at most 255 bytes: the attribute runs over several.
    size_t elements = 0;
    const std::vector<uint8_t> &f = m.probe_responses[0];
    // Steps through the elements after the 36 fixed bytes and counts the vendor elements whose OUI
    // bytes and type 9 mark them as P2P elements; the byte between the OUI and the type is not
    // checked.
    for (size_t pos = 36; pos + 2 <= f.size(); pos += 2 + f[pos + 1])
        if (f[pos] == 221 && f[pos + 1] >= 4 && f[pos + 2] == 0x50 && f[pos + 3] == 0x6f &&
            f[pos + 5] == 0x09)
            elements++;
    EXPECT_GE(elements, 4u);
}

} // namespace
