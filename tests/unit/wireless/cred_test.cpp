// The credential commands on an interface of a test back end: adding, setting and
// reading fields with their syntax, listing, and removing with the blocks made from a
// credential.
#include "wireless/core/config.h"
#include "wireless/core/cred.h"
#include "wireless/core/eloop.h"
#include "wireless/core/supplicant.h"

#include "driver_fake.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace driver_fake;

// Drives the supplicant's credential control commands through one scripted back end that has only
// the shared name, description, init and deinit entries. The fixture starts the supplicant and
// adds wlan0 on that back end. It then runs whatever the event loop has due and clears the
// collected messages, so each test sees only the messages its own commands cause. The first test
// walks an ordered table of SET_CRED/GET_CRED pairs on credential 0. The second lists credentials,
// removes them by id, by field match and with "all", and checks which ids are handed out
// afterwards.
const wpa_driver_ops tcred = ops("tcred", "credentials");
const wpa_driver_ops *const drivers[] = {&tcred, nullptr};

struct Creds : Supplicant {
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(start(drivers));
        iface = add_iface("wlan0", "tcred");
        ASSERT_NE(iface, nullptr);
        // Timeouts due at once are run here, before events is cleared, so the messages they emit
        // do not leak into the test.
        eloop_run_due(0, 0);
        events.clear();
    }
};

TEST_F(Creds, FieldsAreSetInTheirSyntaxAndReadBack) {
    ASSERT_EQ(cmd("ADD_CRED"), "0\n");
    // A quoted text of 33 characters, one past the 32 bytes an SSID may hold, so its row expects
    // FAIL.
    const std::string long_ssid = "\"" + std::string(33, 'x') + "\"";
    // Rows run in order and build on each other: a rejected value leaves the previous one in
    // place, e.g. sp_priority 256 and -1 fail and 255 is still read back; repeated domain and
    // req_conn_capab values add to the list, read back one per line; a null read means GET_CRED
    // itself must answer FAIL.
    struct Row {
        const char *field;
        const char *value;
        const char *set;  // the reply to SET_CRED
        const char *read; // GET_CRED afterwards
    } rows[] = {
        {"sim_num", "x", "OK\n", "0"},
        {"priority", "7", "OK\n", "7"},
        {"sp_priority", "255", "OK\n", "255"},
        {"sp_priority", "256", "FAIL\n", "255"},
        {"sp_priority", "-1", "FAIL\n", "255"},
        {"realm", "\"example.com\"", "OK\n", "example.com"},
        {"realm", "6578616d706c65", "OK\n", "example"},
        {"realm", "\"unterminated", "FAIL\n", "example"},
        {"realm", "P\"a\\nb\"", "FAIL\n", "example"}, // no line breaks in a text
        {"username", "\"alice\"", "OK\n", "alice"},
        {"password", "\"secret\"", "OK\n", "*"},
        {"password", "ext:pw1", "OK\n", "*"},
        {"private_key_passwd", "\"x\"", "OK\n", "*"},
        {"eap", "TTLS", "OK\n", "TTLS"},
        {"eap", "NOSUCH", "FAIL\n", "TTLS"},
        {"domain", "\"one.example\"", "OK\n", "one.example"},
        {"domain", "\"two.example\"", "OK\n", "one.example\ntwo.example"},
        {"roaming_consortium", "0011", "FAIL\n", nullptr},
        {"roaming_consortium", "001122", "OK\n", "001122"},
        {"roaming_consortium", "00112233445566778899aabbccddeeff", "FAIL\n", "001122"},
        {"required_roaming_consortium", "aabbccdd", "OK\n", "aabbccdd"},
        {"excluded_ssid", "\"lab\"", "OK\n", "lab"},
        {"excluded_ssid", long_ssid.c_str(), "FAIL\n", "lab"},
        {"roaming_partner", "\"example.net,1,128,de\"", "OK\n", "example.net,1,128,de"},
        {"roaming_partner", "\"example.net,1,128,deu\"", "FAIL\n", "example.net,1,128,de"},
        {"roaming_partner", "\"no commas\"", "FAIL\n", "example.net,1,128,de"},
        {"req_conn_capab", "6:80,443", "OK\n", "6:80,443"},
        {"req_conn_capab", "17", "OK\n", "6:80,443\n17"},
        {"req_conn_capab", "6:x", "FAIL\n", "6:80,443\n17"},
        {"no_such_field", "1", "FAIL\n", nullptr},
    };
    for (const Row &r : rows) {
        // Cleared on every row so the CRED-MODIFIED count belongs to this row's SET_CRED alone.
        events.clear();
        EXPECT_EQ(cmd(std::string("SET_CRED 0 ") + r.field + " " + r.value), r.set)
            << r.field << " " << r.value;
        // Exactly one level-3 CRED-MODIFIED message is expected when the reply is OK, and none on
        // FAIL.
        EXPECT_EQ(matching("<3>CRED-MODIFIED 0 ").size(), r.set[0] == 'O' ? 1u : 0u) << r.field;
        EXPECT_EQ(cmd(std::string("GET_CRED 0 ") + r.field), r.read ? r.read : "FAIL\n") << r.field;
    }
    // The external password is kept whole; a stored password is never shown.
    EXPECT_EQ(wpa_config_get_cred(iface->conf, 0)->password.value, "ext:pw1");
    // Setting "ext:pw1" both keeps the prefix in the stored value and raises the external flag.
    EXPECT_TRUE(wpa_config_get_cred(iface->conf, 0)->ext_password);
    // Unset texts and unknown ids are FAIL.
    EXPECT_EQ(cmd("GET_CRED 0 imsi"), "FAIL\n");
    // Only id 0 was ever added.
    EXPECT_EQ(cmd("GET_CRED 1 realm"), "FAIL\n");
    EXPECT_EQ(cmd("GET_CRED x realm"), "FAIL\n");
    EXPECT_EQ(cmd("SET_CRED 1 realm \"a\""), "FAIL\n");
    // A field with no value is refused.
    EXPECT_EQ(cmd("SET_CRED 0 realm"), "FAIL\n");
    // An id written as hex is refused even though its value is 0.
    EXPECT_EQ(cmd("SET_CRED 0x0 realm \"a\""), "FAIL\n");
    // A text of 4096 bytes or more is not read back.
    EXPECT_EQ(cmd("SET_CRED 0 phase1 \"" + std::string(3000, 'p') + "\""), "OK\n");
    // 3000 bytes is under the limit, so the reply is the text without its quotes, 3000 characters
    // long.
    EXPECT_EQ(cmd("GET_CRED 0 phase1").size(), 3000u);
}

TEST_F(Creds, ListShowsTheFirstDomainAndRemovalTakesTheDerivedBlocks) {
    ASSERT_EQ(cmd("ADD_CRED"), "0\n");
    ASSERT_EQ(cmd("ADD_CRED"), "1\n");
    ASSERT_EQ(cmd("ADD_CRED"), "2\n");
    // Three ADD_CRED calls give ids 0, 1 and 2 and one CRED-ADDED message each.
    EXPECT_EQ(matching("<3>CRED-ADDED ").size(), 3u);
    cmd("SET_CRED 0 realm \"r0\"");
    cmd("SET_CRED 0 username \"u0\"");
    cmd("SET_CRED 0 domain \"a.example\"");
    cmd("SET_CRED 0 domain \"b.example\"");
    cmd("SET_CRED 0 imsi \"310026-000000000\"");
    cmd("SET_CRED 1 domain \"b.example\"");
    cmd("SET_CRED 2 provisioning_sp \"sp.example\"");
    // One tab-separated row per credential in id order; unset fields are empty columns, and
    // credential 0 shows only a.example of its two domains.
    EXPECT_EQ(cmd("LIST_CREDS"), "cred id / realm / username / domain / imsi\n"
                                 "0\tr0\tu0\ta.example\t310026-000000000\n"
                                 "1\t\t\tb.example\t\n"
                                 "2\t\t\t\t\n");
    // A block made from credential 1 goes with it, as by REMOVE_NETWORK.
    ASSERT_EQ(cmd("ADD_NETWORK"), "0\n");
    ASSERT_EQ(cmd("ADD_NETWORK"), "1\n");
    // Marks network 1 as made from credential 1; network 0 has no parent credential and must
    // survive the removal.
    wpa_config_get_network(iface->conf, 1)->parent_cred = wpa_config_get_cred(iface->conf, 1);
    events.clear();
    EXPECT_EQ(cmd("REMOVE_CRED 5"), "FAIL\n");
    // Only credential 2 has provisioning_sp sp.example, so exactly one CRED-REMOVED 2 follows.
    EXPECT_EQ(cmd("REMOVE_CRED provisioning_sp=sp.example"), "OK\n");
    EXPECT_EQ(matching("<3>CRED-REMOVED "), std::vector<std::string>{"<3>CRED-REMOVED 2"});
    // b.example is a domain of both credentials 0 and 1 (for 0 its second one), so both go; events
    // was not cleared, so the count rises from 1 to 3.
    EXPECT_EQ(cmd("REMOVE_CRED sp_fqdn=b.example"), "OK\n");
    EXPECT_EQ(matching("<3>CRED-REMOVED ").size(), 3u);
    EXPECT_EQ(wpa_config_get_network(iface->conf, 1), nullptr);
    EXPECT_NE(wpa_config_get_network(iface->conf, 0), nullptr);
    EXPECT_EQ(cmd("LIST_CREDS"), "cred id / realm / username / domain / imsi\n");
    // Ids go on from the largest present.
    EXPECT_EQ(cmd("ADD_CRED"), "0\n");
    EXPECT_EQ(cmd("ADD_CRED"), "1\n");
    EXPECT_EQ(cmd("REMOVE_CRED 0"), "OK\n");
    // With 1 present and 0 removed, the next id is 1 + 1 = 2, not the freed 0.
    EXPECT_EQ(cmd("ADD_CRED"), "2\n");
    EXPECT_EQ(cmd("REMOVE_CRED all"), "OK\n");
    // "all" leaves the credential list empty.
    EXPECT_EQ(iface->conf->cred, nullptr);
}

} // namespace
