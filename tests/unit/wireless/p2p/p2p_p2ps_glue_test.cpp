// P2P services in the supplicant: the P2PS provisioning parameters and the ASP service
// fields of the control commands, the connection capability chosen for a provisioning,
// and the provisioning results as the events "P2PS-PROV-START" and "P2PS-PROV-DONE".
#include "p2p_test_util.h"

#include "wireless/core/config.h"
#include "wireless/core/eloop.h"
#include "wireless/core/supplicant.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/p2p/p2p_p2ps.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Owns the result of supp_p2ps_parse_provision for one scope and releases it with free, so each
// parse in the test is freed even when an ASSERT returns early; a null result goes to free as
// well, where it has no effect.
struct Prov {
    p2ps_provision *p;
    explicit Prov(const char *text) : p(supp_p2ps_parse_provision(text)) {}
    ~Prov() { free(p); }
};

// The four words a provisioning text cannot do without; the cases below append to it, and the
// first four texts of the bad list each drop one of them and are refused.
const char Base[] = "adv_id=1a2b session=77 adv_mac=02:00:00:00:00:02 session_mac=02:00:00:00:00:01";

TEST(P2psGlue, ProvisioningParametersAreParsedFromWordsInAnyOrder) {
    {
        // The words come in shuffled order. adv_id, session and method are read as hex (1a2b, 77
        // and 100 give 0x1a2b, 0x77 and 0x100), while status and role come out as 12 and 4. cpt
        // lists transports in priority order and ORs them into the mask: MAC and UDP together give
        // 3. The quoted info holds an escaped quote that the parser unescapes.
        Prov pr("session_mac=02:00:00:00:00:01 role=4 cpt=MAC:UDP method=100 adv_id=1a2b status=12 "
                "adv_mac=02:00:00:00:00:02 session=77 info='a b adv_id=9 it\\'s'");
        ASSERT_NE(pr.p, nullptr);
        EXPECT_EQ(pr.p->adv_id, 0x1a2bu);
        EXPECT_EQ(pr.p->session_id, 0x77u);
        EXPECT_EQ(pr.p->status, 12);
        EXPECT_EQ(pr.p->method, 0x100);
        EXPECT_EQ(pr.p->role, 4);
        EXPECT_EQ(pr.p->cpt_priority[0], P2PS_FEATURE_CAPAB_MAC_TRANSPORT);
        EXPECT_EQ(pr.p->cpt_priority[1], P2PS_FEATURE_CAPAB_UDP_TRANSPORT);
        EXPECT_EQ(pr.p->cpt_mask, 3);
        EXPECT_EQ(pr.p->adv_mac[5], 2);
        EXPECT_EQ(pr.p->session_mac[5], 1);
        // The information takes the rest of the text; its words are no parameters.
        EXPECT_STREQ(pr.p->info, "a b adv_id=9 it's");
    }
    {
        // With only the required words present, status defaults to -1, method and role to 0, the
        // transport mask to UDP alone, and info to an empty string rather than null.
        Prov pr(Base);
        ASSERT_NE(pr.p, nullptr);
        EXPECT_EQ(pr.p->status, -1);
        EXPECT_EQ(pr.p->method, 0);
        EXPECT_EQ(pr.p->role, 0);
        EXPECT_EQ(pr.p->cpt_mask, P2PS_FEATURE_CAPAB_UDP_TRANSPORT);
        EXPECT_STREQ(pr.p->info, "");
    }
    // The test capability wins over the role; a role other than 2 or 4 is none.
    EXPECT_EQ(Prov((std::string(Base) + " role=4 tstCap=6").c_str()).p->role, 6);
    EXPECT_EQ(Prov((std::string(Base) + " role=1").c_str()).p->role, 0);

    // Texts that are each refused as a whole, so the parse returns null: a required word missing,
    // an adv_id of nine hex digits (above 32 bits) or not hex at all, and MAC addresses with five
    // bytes or trailing characters.
    const char *const bad[] = {
        "session=77 adv_mac=02:00:00:00:00:02 session_mac=02:00:00:00:00:01",
        "adv_id=1a2b adv_mac=02:00:00:00:00:02 session_mac=02:00:00:00:00:01",
        "adv_id=1a2b session=77 session_mac=02:00:00:00:00:01",
        "adv_id=1a2b session=77 adv_mac=02:00:00:00:00:02",
        // A parameter inside the information is no parameter.
        "adv_id=1a2b session=77 adv_mac=02:00:00:00:00:02 info=session_mac=02:00:00:00:00:01",
        "adv_id=123456789 session=77 adv_mac=02:00:00:00:00:02 session_mac=02:00:00:00:00:01",
        "adv_id=xyz session=77 adv_mac=02:00:00:00:00:02 session_mac=02:00:00:00:00:01",
        "adv_id=1 session=77 adv_mac=02:00:00:00:00 session_mac=02:00:00:00:00:01",
        "adv_id=1 session=77 adv_mac=02:00:00:00:00:02x session_mac=02:00:00:00:00:01",
    };
    for (const char *b : bad)
        EXPECT_EQ(Prov(b).p, nullptr) << b;
    // Single words appended to the valid base that make the whole parse fail: status outside
    // 0..255, a transport repeated or unknown, an empty cpt, method 12345 read as hex (above 16
    // bits), a non-numeric tstCap, and a quote that ends in a lone backslash.
    const char *const bad_values[] = {" status=256", " status=-1",    " cpt=UDP:MAC:UDP", " cpt=TCP",
                                      " cpt=",       " method=12345", " tstCap=x",        " info='ends\\"};
    for (const char *b : bad_values)
        EXPECT_EQ(Prov((std::string(Base) + b).c_str()).p, nullptr) << b;
    // Information one byte longer than P2PS_MAX_SESSION_INFO is refused, so that constant is the
    // inclusive upper bound on the info text.
    EXPECT_EQ(Prov((std::string(Base) + " info=" + std::string(P2PS_MAX_SESSION_INFO + 1, 'i')).c_str()).p,
              nullptr);
}

// A supplicant interface reduced to what the P2PS glue reads, with a module of its own.
struct Glue {
    wpa_config conf{};
    wpa_global global{};
    wpa_iface iface{};
    p2p_module_config cfg = p2p_test_config();
    // Static because on_msg receives no pointer back to its Glue; the constructor points it at
    // this Glue's seen list and the destructor resets it, so a second live Glue would redirect the
    // events to its own list.
    static std::vector<std::string> *events;
    std::vector<std::string> seen;

    // Keeps only MSG_INFO messages, the level at which the P2PS events checked below arrive; the
    // text is copied using len rather than read as a terminated string.
    static void on_msg(void *, int level, wpa_msg_type, const char *txt, size_t len) {
        if (events != nullptr && level == MSG_INFO) events->emplace_back(txt, len);
    }
    // Order of setup matters: the event loop comes first, the interface is tied to global and
    // conf, the hooks are filled into cfg before p2p_module_create receives it, and capture of
    // events starts last.
    Glue() {
        eloop_init();
        iface.global = &global;
        iface.conf = &conf;
        strcpy(iface.ifname, "wlan0");
        memcpy(iface.own_addr, cfg.dev_addr, 6);
        memcpy(global.p2p_dev_addr, cfg.dev_addr, 6);
        global.ifaces = &iface;
        // The advertisements added by the tests ask for 0x108, 0x1000 and 0x8, each within this
        // mask; the refusal of 0x80 below therefore happens in the glue's own checks.
        cfg.config_methods = 0x1188;
        // The module's callbacks receive the interface as context, which is why the tests pass
        // &g.iface as the first hook argument.
        cfg.cb_ctx = &iface;
        // Fills cfg.hooks with the glue's P2PS callbacks; the tests reach them directly through
        // g.cfg.hooks instead of through peer frames.
        supp_p2p_p2ps_set_hooks(&cfg);
        global.p2p = p2p_module_create(&cfg);
        events = &seen;
        wpa_msg_register_cb(on_msg);
    }
    // Teardown runs in reverse: the message callback is removed and events cleared before the
    // module is destroyed, so messages emitted during destruction are not recorded.
    ~Glue() {
        wpa_msg_register_cb(nullptr);
        events = nullptr;
        p2p_module_destroy(static_cast<p2p_module *>(global.p2p));
        eloop_destroy();
    }
    p2p_module *p2p() { return static_cast<p2p_module *>(global.p2p); }
    // Copies the text into a writable buffer, because supp_p2p_asp_service takes a mutable pointer
    // and may change the text while parsing; replace 1 asks to replace an existing id instead of
    // adding.
    int add(const char *text, int replace = 0) {
        std::string t = text;
        return supp_p2p_asp_service(&iface, t.data(), replace);
    }
};
std::vector<std::string> *Glue::events = nullptr;

TEST(P2psGlue, AspServiceFieldsAddReplaceAndDelete) {
    Glue g;
    // Field order is auto-accept, hex advertisement id, state, hex config methods, service name,
    // then optional words; here the id is 0x1a and the methods 0x108.
    ASSERT_EQ(g.add("1 1a 1 108 org.example.print cpt=MAC:UDP svc_info='paper A4'"), 0);
    const p2ps_advertisement *adv = p2p_asp_find(g.p2p(), 0x1a);
    ASSERT_NE(adv, nullptr);
    EXPECT_EQ(adv->auto_accept, 1);
    EXPECT_EQ(adv->state, 1);
    EXPECT_EQ(adv->config_methods, 0x108);
    EXPECT_STREQ(adv->svc_name, "org.example.print");
    EXPECT_STREQ(adv->svc_info, "paper A4");
    EXPECT_EQ(adv->cpt_priority[0], P2PS_FEATURE_CAPAB_MAC_TRANSPORT);

    // An add needs a new id, a replacement a known one.
    EXPECT_EQ(g.add("0 1a 0 1000 org.example.print"), -1);
    EXPECT_EQ(g.add("0 1b 0 1000 org.example.print", 1), -1);
    ASSERT_EQ(g.add("0 1a 0 1000 org.example.print", 1), 0);
    adv = p2p_asp_find(g.p2p(), 0x1a);
    // The replacement text carried no svc_info and no cpt, so info becomes null and the priority
    // falls back to UDP; nothing is kept from the entry it replaced.
    EXPECT_EQ(adv->svc_info, nullptr);
    EXPECT_EQ(adv->cpt_priority[0], P2PS_FEATURE_CAPAB_UDP_TRANSPORT);

    const char *const bad[] = {
        "3 1c 1 108 svc",               // auto-accept 0, 1, 2 or 4
        "1 0 1 108 svc",                // id 0
        "1 1c 100 108 svc",             // state above 255
        "1 1c 1 80 svc",                // no display, keypad or P2PS
        "1 1c 1 108",                   // no name
        "1 1c 1 108 svc cpt=TCP",       // unknown transport
        "1 1c 1 108 svc extra",         // unknown word
        "1 1c 1 108 svc svc_info='a\\", // information ending in a lone backslash
        "",
    };
    for (const char *b : bad)
        EXPECT_EQ(g.add(b), -1) << b;
    // None of the refused texts left a partial entry behind under id 0x1c.
    EXPECT_EQ(p2p_asp_find(g.p2p(), 0x1c), nullptr);

    // A second entry, so that the later delete of "all" has something left to flush.
    ASSERT_EQ(g.add("2 2 1 8 org.example.scan"), 0);
    // Deletion takes a hex id: 3 is not in the list and zz is not hex, so both fail.
    EXPECT_EQ(supp_p2p_asp_service_del(&g.iface, "3"), -1);
    EXPECT_EQ(supp_p2p_asp_service_del(&g.iface, "zz"), -1);
    EXPECT_EQ(supp_p2p_asp_service_del(&g.iface, "1a"), 0);
    EXPECT_EQ(p2p_asp_find(g.p2p(), 0x1a), nullptr);
    EXPECT_EQ(supp_p2p_asp_service_del(&g.iface, "all"), 0);
    EXPECT_EQ(g.p2p()->p2ps_adv_list, nullptr);
}

TEST(P2psGlue, ConnectionCapabilityWithoutRunningGroups) {
    Glue g;
    // incoming is the peer's connection capability, role the one asked for on this side, and
    // result the capability the hook chooses, given that no group is running.
    const struct Case {
        uint8_t incoming, role, result;
    } cases[] = {
        {P2PS_SETUP_CLIENT, P2PS_SETUP_GROUP_OWNER, P2PS_SETUP_GROUP_OWNER},
        {P2PS_SETUP_CLIENT, P2PS_SETUP_CLIENT, P2PS_SETUP_NONE},
        {P2PS_SETUP_GROUP_OWNER, P2PS_SETUP_GROUP_OWNER, P2PS_SETUP_NONE},
        {P2PS_SETUP_GROUP_OWNER, P2PS_SETUP_CLIENT, P2PS_SETUP_CLIENT},
        {P2PS_SETUP_NONE, P2PS_SETUP_GROUP_OWNER, P2PS_SETUP_GROUP_OWNER},
        {P2PS_SETUP_GROUP_OWNER | P2PS_SETUP_CLIENT, 6, P2PS_SETUP_CLIENT},
        {P2PS_SETUP_NEW, P2PS_SETUP_NONE, P2PS_SETUP_NEW},
        {P2PS_SETUP_NONE, P2PS_SETUP_NEW, P2PS_SETUP_NEW},
        {P2PS_SETUP_CLIENT, P2PS_SETUP_NONE, P2PS_SETUP_GROUP_OWNER},
        {P2PS_SETUP_GROUP_OWNER, P2PS_SETUP_NEW, P2PS_SETUP_CLIENT},
        {3, P2PS_SETUP_NONE, P2PS_SETUP_NONE},
    };
    for (const Case &c : cases) {
        // Both out-values are reset to 1 on every pass so that nothing written by one case carries
        // over into the next; only the return value is checked.
        unsigned int force = 1, pref = 1;
        EXPECT_EQ(g.cfg.hooks.p2ps_group_capability(&g.iface, c.incoming, c.role, &force, &pref), c.result)
            << int(c.incoming) << " " << int(c.role);
    }
    // A peer that may be either: this device takes one of the two.
    const uint8_t either = g.cfg.hooks.p2ps_group_capability(&g.iface, 5, 0, nullptr, nullptr);
    EXPECT_TRUE(either == P2PS_SETUP_CLIENT || either == P2PS_SETUP_GROUP_OWNER);
    // Without a group pending after a provisioning nothing starts.
    EXPECT_EQ(g.cfg.hooks.p2ps_group_start(&g.iface, nullptr, 0, nullptr, 0), 0);
}

TEST(P2psGlue, ProvisioningResultsBecomeEvents) {
    Glue g;
    const uint8_t peer[6] = {0x02, 0, 0, 0, 0, 0x22};
    const uint8_t adv_mac[6] = {0x02, 0, 0, 0, 0, 0x01};
    const uint8_t ses_mac[6] = {0x02, 0, 0, 0, 0, 0x22};
    const uint8_t grp[6] = {0x02, 0, 0, 0, 0, 0x23};
    const uint8_t fcap[2] = {1, 0};
    const uint8_t ssid[] = {'D', 'I', 'R', 'E', 'C', 'T', '-', 'a', 'b'};
    auto &done = g.cfg.hooks.p2ps_pd_completed;
    // Every event starts with the peer's address followed by a space, before any key=value field.
    const std::string who = "02:00:00:00:00:22 ";
    const std::string session = "adv_id=1a2b adv_mac=02:00:00:00:00:01 session=77 mac=02:00:00:00:00:22";

    // Status 0, conncap 4 and password id 1, with the flag after the persistent-SSID pair 0 and
    // the next one 1, come out as P2PS-PROV-START; it carries the session info re-quoted and the
    // feature capability as hex bytes, so {1, 0} prints as 0100.
    done(&g.iface, 0, peer, adv_mac, ses_mac, nullptr, 0x1a2b, 0x77, 4, 1, nullptr, 0, 0, 1, "it\\'s", fcap,
         2, 0, nullptr, 0);
    // Status 2 gives a P2PS-PROV-DONE with only the status and the session fields: the conncap 0
    // and password id 5 passed in do not appear.
    done(&g.iface, 2, peer, adv_mac, ses_mac, nullptr, 0x1a2b, 0x77, 0, 5, nullptr, 0, 1, 0, nullptr, nullptr,
         0, 0, nullptr, 0);
    // Success as client with a group address, a frequency and a group SSID: the event adds join=
    // with the group address and the SSID bytes written out in hex; P2PS_SETUP_CLIENT shows as
    // conncap=2.
    done(&g.iface, 0, peer, adv_mac, ses_mac, grp, 0x1a2b, 0x77, P2PS_SETUP_CLIENT, 8, nullptr, 0, 1, 0,
         nullptr, fcap, 2, 2437, ssid, sizeof(ssid));
    // A non-zero status other than 2 still lists conncap and password id; P2PS_SETUP_NEW shows as
    // conncap=1.
    done(&g.iface, 12, peer, adv_mac, ses_mac, nullptr, 0x1a2b, 0x77, P2PS_SETUP_NEW, 5, nullptr, 0, 1, 0,
         nullptr, nullptr, 0, 0, nullptr, 0);
    ASSERT_EQ(g.seen.size(), 4u);
    EXPECT_EQ(g.seen[0],
              "P2PS-PROV-START " + who +
                  "adv_id=1a2b conncap=4 adv_mac=02:00:00:00:00:01 session=77 mac=02:00:00:00:00:22 "
                  "dev_passwd_id=1 info='it\\'s' feature_cap=0100");
    EXPECT_EQ(g.seen[1], "P2PS-PROV-DONE " + who + "status=2 " + session);
    EXPECT_EQ(g.seen[2], "P2PS-PROV-DONE " + who +
                             "status=0 conncap=2 adv_id=1a2b adv_mac=02:00:00:00:00:01 session=77 "
                             "mac=02:00:00:00:00:22 dev_passwd_id=8 join=02:00:00:00:00:23 feature_cap=0100 "
                             "group_ssid=4449524543542d6162");
    EXPECT_EQ(g.seen[3], "P2PS-PROV-DONE " + who +
                             "status=12 conncap=1 adv_id=1a2b adv_mac=02:00:00:00:00:01 session=77 "
                             "mac=02:00:00:00:00:22 dev_passwd_id=5");

    // As group owner with the P2PS default PIN: the owner to start once the answer went
    // out offers the PIN to the peer's group address.
    g.seen.clear();
    // Success as owner with password id 8, frequency 2462 and no SSID: the event names this
    // interface as go=wlan0.
    done(&g.iface, 0, peer, adv_mac, ses_mac, grp, 0x1a2b, 0x77, P2PS_SETUP_GROUP_OWNER, 8, nullptr, 0, 0, 0,
         nullptr, nullptr, 0, 2462, nullptr, 0);
    ASSERT_EQ(g.seen.size(), 1u);
    EXPECT_EQ(g.seen[0], "P2PS-PROV-DONE " + who +
                             "status=0 conncap=4 adv_id=1a2b adv_mac=02:00:00:00:00:01 session=77 "
                             "mac=02:00:00:00:00:22 dev_passwd_id=8 go=wlan0");
    // Besides the event, the hook leaves state behind on global and on the interface: a pending
    // group with its frequency, any method accepted, and grp stored as the join address.
    EXPECT_EQ(g.global.p2ps_group_pending, 1);
    EXPECT_EQ(g.global.p2ps_group_pending_freq, 2462);
    EXPECT_EQ(g.iface.p2ps_method_config_any, 1);
    EXPECT_EQ(memcmp(g.iface.p2ps_join_addr, grp, 6), 0);
}

} // namespace

namespace {

// A provisioning that names a persistent SSID re-uses only a stored group the peer owns
// or is listed in; a stored group of ours that never had the peer is not taken.
TEST(P2psGlue, PersistentSsidSelectsOnlyAGroupOfThePeer) {
    const uint8_t peer[6] = {0x02, 0, 0, 0, 0, 0x22};
    const uint8_t adv_mac[6] = {0x02, 0, 0, 0, 0, 0x01};
    const uint8_t ssid[] = {'D', 'I', 'R', 'E', 'C', 'T', '-', 'p', 'g'};
    const struct Case {
        const char *clients; // the stored owner entry's client list
        bool persist;        // the event names the entry
    } cases[] = {{"", false}, {"02:00:00:00:00:22", true}};
    // Each case builds a fresh Glue, so the configuration holds only the one network added here.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.clients);
        Glue g;
        // The stored network's SSID equals the one passed to the hook, and its BSSID is this
        // device's address, so only the client list differs between the two cases.
        wpa_network *s = wpa_config_add_network(&g.conf);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(wpa_config_set_network_field(s, "ssid", "\"DIRECT-pg\"", 0), 0);
        ASSERT_EQ(wpa_config_set_network_field(s, "mode", "3", 0), 0);
        memcpy(s->bssid, g.cfg.dev_addr, 6);
        if (c.clients[0] != '\0')
            ASSERT_EQ(wpa_config_set_network_field(s, "p2p_client_list", c.clients, 0), 0);
        s->disabled = 2;
        // The persistent SSID goes in the pair right after the password id; the peer's address is
        // also given as the session MAC.
        g.cfg.hooks.p2ps_pd_completed(&g.iface, 0, peer, adv_mac, peer, nullptr, 0x1a2b, 0x77,
                                      P2PS_SETUP_GROUP_OWNER, 8, ssid, sizeof(ssid), 0, 0, nullptr, nullptr,
                                      0, 2437, nullptr, 0);
        ASSERT_EQ(g.seen.size(), 1u);
        // With a match the event names the network as persist=<id>; without one, conncap=4 appears
        // instead, searched with surrounding spaces so that only a whole field counts.
        const std::string want = c.persist ? " persist=" + std::to_string(s->id) : std::string(" conncap=4 ");
        EXPECT_NE(g.seen[0].find(want), std::string::npos) << g.seen[0];
        // Clears the pending group and the network so nothing set up by this case reaches the
        // Glue's teardown.
        g.global.p2ps_group_pending = 0;
        wpa_config_remove_network(&g.conf, s->id);
        free(g.conf.pssid); // the priority list the configuration keeps
        g.conf.pssid = nullptr;
    }
}

} // namespace
