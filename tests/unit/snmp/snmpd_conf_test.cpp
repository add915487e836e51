// The agent's configuration file: golden files for a table of parameter sets, hostile
// texts among them, and the counters and user list the writer hands on.
#include "core/master.h"
#include "core/ptable.h"
#include "core/sysinfo.h"
#include "param_catalogue.h"
#include "snmp/snmp_internal.h"
#include "snmp/snmpd.h"
#include "tests/unit/core/conn_fixture.h"
#include "tests/unit/core/param_guard.h"
#include "tests/unit/snmp/trap_targets.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Settings = std::vector<std::pair<Param *, const char *>>;

struct Case {
    const char *name; // the golden file tests/fixtures/snmpd/<name>.conf
    Settings settings;
    bool trapsConfigured;
    int32_t trapsOut1, trapsOut2;
    std::vector<std::string> users;
    std::vector<std::string> trapUsers = {};
};

std::vector<Case> cases() {
    return {
        // The catalogue's defaults: both versions on, IPv6 on, two users without
        // passwords, no trap target.
        {"defaults", {}, false, -1, -1, {"Admin", "User"}},
        {"full",
         {{p_ipv6, "off"},
          {p_snmpv1_ronly, "on"},
          {p_snmpv1_community, "public7"},
          {p_admin_pwd, "adminpass1"},
          {p_admin_hash, "sha"},
          {p_admin_cipher, "aes"},
          {p_admin_passphrase, "privpass12"},
          {p_any_name, "monitor"},
          {p_any_pwd, "monitorpw"},
          {p_any_cipher, "---"},
          {p_trapversion_1, "v1"},
          {p_trapto_1, "198.18.7.9"},
          {p_trapcommu_1, "trapper"},
          {p_trapversion_2, "v3"},
          {p_trapto_2, "198.18.7.10"},
          {p_sys_name, "printer-room"},
          {p_sys_contact, "ops@example.test"},
          {p_sys_descr, "Building 4, floor 2"}},
         true,
         0,
         0,
         {"Admin", "monitor"}},
        // Without the administrator's rights its user has no access line, and SNMPv3
        // targets go without privacy; the user is created once, for the notifications
        // alone.
        {"no_admin",
         {{p_snmpv1, "off"},
          {p_admin_rights, "---"},
          {p_admin_pwd, "adminpass1"},
          {p_any_rights, "---"},
          {p_trapversion_1, "v3"},
          {p_trapto_1, "198.18.7.9"},
          {p_trapversion_2, "v3"},
          {p_trapto_2, "198.18.7.10"}},
         true,
         0,
         0,
         {"Admin"},
         {"Admin"}},
        // SNMPv3 off: no engine ID and no users for requests, but the SNMPv3 target still
        // gets its notifications, from a user created for them (without privacy, as the
        // administrator's user has none); the user of the requests is not created.
        {"snmpv3_off_traps",
         {{p_snmpv3, "off"},
          {p_admin_pwd, "adminpass1"},
          {p_admin_hash, "sha"},
          {p_admin_cipher, "aes"},
          {p_admin_passphrase, "privpass12"},
          {p_trapversion_1, "v3"},
          {p_trapto_1, "198.18.7.9"},
          {p_trapcommu_1, "trapper"}},
         true,
         0,
         -1,
         {"Admin"},
         {"Admin"}},
        {"snmpv3_off",
         {{p_snmpv3, "off"},
          {p_admin_pwd, "adminpass1"},
          {p_admin_cipher, "des"},
          {p_admin_passphrase, "privpass12"},
          {p_trapversion_1, "---"},
          {p_trapto_1, "198.18.7.9"},
          {p_trapversion_2, "v1"},
          {p_trapcommu_2, ""},
          {p_trapto_2, "198.18.7.10"}},
         true,
         0,
         -1,
         {}},
        // Hostile texts: no text adds a line or breaks a quoted word. (Texts with control
        // characters never get into a parameter; the writer refuses them all the same.)
        {"hostile",
         {{p_admin_name, "Ad min'x#"},
          {p_admin_pwd, "pa'ss\\word"},
          {p_admin_cipher, "aes"},
          {p_admin_passphrase, "ph'rase\\ x"},
          {p_any_name, "x\" rwuser \"evil"},
          {p_snmpv1_community, "pub lic#1"},
          {p_trapversion_1, "v1"},
          {p_trapto_1, "198.18.7.9"},
          {p_trapcommu_1, "a b"},
          {p_trapversion_2, "v3"},
          {p_trapto_2, "198.18.7.10"},
          {p_sys_name, "name\nrocommunity evil"},
          {p_sys_contact, "contact\r\nrwcommunity evil"},
          {p_sys_descr, "\"quoted\" #location"}},
         true,
         0,
         0,
         {"Ad min'x#"}},
    };
}

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class SnmpdConf : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(readProductParamsFile(product, std::string(QMR_FIXTURES) + "/products/p287_4port"));
        snmpPort = 161;
    }
    ProductParams product;
};

TEST_F(SnmpdConf, GoldenFilesForParameterSets) {
    for (const Case &c : cases()) {
        ParamGuard guard;
        for (const auto &[param, text] : c.settings)
            guard.set(param, text);
        SnmpdConfig conf = snmpdConfigText(product);
        std::string golden = std::string(QMR_FIXTURES) + "/snmpd/" + c.name + ".conf";
        if (std::getenv("QMR_WRITE_GOLDEN")) std::ofstream(golden) << conf.text;
        EXPECT_EQ(conf.text, readFile(golden)) << c.name;
        EXPECT_EQ(conf.trapsConfigured, c.trapsConfigured) << c.name;
        EXPECT_EQ(conf.trapsOut[0], c.trapsOut1) << c.name;
        EXPECT_EQ(conf.trapsOut[1], c.trapsOut2) << c.name;
        EXPECT_EQ(conf.users, c.users) << c.name;
        EXPECT_EQ(conf.trapUsers, c.trapUsers) << c.name;
        // Whatever the texts, every line starts with a directive of the writer's own.
        std::istringstream lines(conf.text);
        std::string line;
        while (std::getline(lines, line)) {
            static const char *const known[] = {
                "agentaddress ", "engineID ",   "createUser ", "rwuser ",     "rouser ",
                "rwcommunity",   "rocommunity", "trapsink ",   "trapsess ",   "authtrapenable\t",
                "sysObjectID ",  "sysName ",    "sysDescr ",   "sysContact ", "sysLocation "};
            bool ok = false;
            for (const char *k : known)
                ok = ok || line.rfind(k, 0) == 0;
            EXPECT_TRUE(ok) << c.name << ": " << line;
        }
    }
}

TEST_F(SnmpdConf, TargetWhoseLineIsLeftOutStillCounts) {
    // A community that a trapsink line cannot hold (the library splits it at blanks and
    // takes no quotes) leaves the line out, but the target has its community and
    // address: it counts as configured, like a target of version "---".
    for (const char *community : {"a b", "a#b evil", "it's"}) {
        ParamGuard guard;
        guard.set(p_trapversion_1, "v1");
        guard.set(p_trapto_1, "198.18.7.9");
        guard.set(p_trapcommu_1, community);
        SnmpdConfig conf = snmpdConfigText(product);
        EXPECT_EQ(conf.text.find("trapsink"), std::string::npos) << community;
        EXPECT_EQ(conf.text.find("evil"), std::string::npos) << community;
        EXPECT_TRUE(conf.trapsConfigured) << community;
        EXPECT_EQ(conf.trapsOut[0], 0) << community;
        EXPECT_EQ(conf.trapsOut[1], -1) << community;
        EXPECT_EQ(conf.trapsinkTargets, 0u) << community;
    }
}

TEST_F(SnmpdConf, EngineIdFromTheLastThreeMacBytesInUpperCase) {
    product.factoryMac[3] = 0x0a;
    product.factoryMac[4] = 0xbb;
    product.factoryMac[5] = 0x0c;
    EXPECT_NE(snmpdConfigText(product).text.find("\nengineID KVX0ABB0C\n"), std::string::npos);
}

TEST(SnmpdConfWords, QuotingOfWords) {
    const struct {
        const char *text;
        const char *word;
    } table[] = {
        {"velmor", "velmor"},       {"a b", "\"a b\""},   {"a#b", "\"a#b\""}, {"q\"x", "\"q\\\"x\""},
        {"back\\", "\"back\\\\\""}, {"it's", "\"it's\""}, {"", "\"\""},
    };
    for (const auto &t : table)
        EXPECT_EQ(confWord(t.text), t.word) << t.text;
    EXPECT_EQ(confQuoted("pa'ss\\", '\''), "'pa\\'ss\\\\'");
    EXPECT_TRUE(confTextUsable("caf\xc3\xa9 \"#'"));
    EXPECT_FALSE(confTextUsable("a\tb"));
    EXPECT_FALSE(confTextUsable("a\x7f"));
}

// A target's counter counts what its line in the file was sent: SNMPv1 traps to a
// "trapsink" target, SNMPv3 notifications to a "trapsess" target. A configured target
// whose line is left out (no version, a community the line cannot hold, administrator
// credentials that cannot be quoted) or cannot send (pass phrases too short) is sent
// nothing and stays at 0; a target that is not configured stays at -1. Target 1 is of
// version v1, target 2 of v3, unless a case says otherwise.
TEST(TrapsOut, CountsOnlyConfiguredTargetsThatWereSentTraps) {
    const struct {
        const char *name;
        Settings settings;
        int32_t first, second;
    } cases[] = {
        {"both with a line", {}, 101, 110},
        {"both v1", {{p_trapversion_2, "v1"}}, 101, 101},
        {"both v3", {{p_trapversion_1, "v3"}}, 110, 110},
        {"target 1 without a version", {{p_trapversion_1, "---"}}, 0, 110},
        {"target 2 without a community", {{p_trapcommu_2, ""}}, 101, -1},
        {"community with a blank", {{p_trapcommu_1, "a b"}}, 0, 110},
        {"community with a quote", {{p_trapcommu_1, "it's"}}, 0, 110},
        {"community with a double quote", {{p_trapcommu_1, "q\"x"}}, 0, 110},
        {"community with a backslash", {{p_trapcommu_1, "back\\slash"}}, 0, 110},
        {"community with a hash", {{p_trapcommu_1, "a#b"}}, 0, 110},
        {"both v1, community 2 with a blank", {{p_trapversion_2, "v1"}, {p_trapcommu_2, "a b"}}, 101, 0},
        {"password with a quote", {{p_admin_pwd, "pass'word1"}}, 101, 0},
        {"password with a backslash", {{p_admin_pwd, "pass\\word1"}}, 101, 0},
        {"passphrase with a quote", {{p_admin_passphrase, "priv'pass12"}}, 101, 0},
        {"passphrase with a quote, no privacy",
         {{p_admin_passphrase, "priv'pass12"}, {p_admin_cipher, "---"}},
         101,
         110},
        {"name with a blank", {{p_admin_name, "Ad min"}}, 101, 0},
        {"no name", {{p_admin_name, ""}}, 101, 0},
        // Written, but the library makes no keys from pass phrases below 8 characters.
        {"no password", {{p_admin_pwd, ""}}, 101, 0},
        {"passphrase of 7 characters", {{p_admin_passphrase, "privpas"}}, 101, 0},
        {"password and passphrase of 8 characters",
         {{p_admin_pwd, "12345678"}, {p_admin_passphrase, "12345678"}},
         101,
         110},
        {"no passphrase, no privacy", {{p_admin_passphrase, ""}, {p_admin_cipher, "---"}}, 101, 110},
        {"both v3, password with a quote", {{p_trapversion_1, "v3"}, {p_admin_pwd, "pass'word1"}}, 0, 0},
    };
    ProductParams product;
    for (const auto &c : cases) {
        ParamGuard guard;
        setTrapTargets(guard, "v1", "v3");
        for (const auto &[param, text] : c.settings)
            guard.set(param, text);
        resetTrapsOut(snmpdConfigText(product));
        addTrapsOut(1, true, false);  // SNMPv1 traps only
        addTrapsOut(10, false, true); // SNMPv3 notifications only
        addTrapsOut(100, true, true); // both
        EXPECT_EQ(trapsOut[0].load(), c.first) << c.name;
        EXPECT_EQ(trapsOut[1].load(), c.second) << c.name;
    }
    resetTrapsOut(SnmpdConfig{});
}

// Requests go to the agent in batches, all or none. A batch that comes while no agent
// runs, or that the queue has no room for now, waits: its poster hears (MsgSnmpTrap)
// when the agent has started or has sent what waited. A batch that can never be sent is
// refused, and its poster hears nothing.
TEST(TrapRequests, BatchesWaitForTheAgentAndItsRoom) {
    SnmpTrapRequest r;
    r.kind = SnmpTrapRequest::V3;
    r.vars.push_back(
        {{1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0}, SnmpTrapVar::ObjectId, 0, "", {1, 3, 6, 1, 6, 3, 1, 1, 5, 1}});
    SnmpTrapRequest big = r;
    big.vars[0].text.assign(2000, 'x');
    SnmpTrapRequest noName = r;
    noName.vars[0].name.clear();
    const std::vector<SnmpTrapRequest> pair = {r, r};
    // An agent number no task has.
    const int agent = TaskRegistrySize + 1000;
    ASSERT_TRUE(conntest::runInTask([&](conntest::FnTask &self) {
        auto told = [&self] {
            bool once = self.messagesQueued.load() == 1 && self.readMessage() == MsgSnmpTrap;
            return once && self.messagesQueued.load() == 0;
        };
        EXPECT_EQ(snmpPostTrap(r), TrapLater) << "no agent runs";
        setTrapAgentRunning(agent);
        EXPECT_TRUE(told()) << "the agent has started";
        for (size_t n = 0; n + 2 < SnmpTrapQueueSize; n += 2)
            EXPECT_EQ(snmpPostTraps(pair), TrapQueued);
        EXPECT_EQ(snmpPostTrap(r), TrapQueued);
        EXPECT_EQ(snmpPostTraps(pair), TrapLater) << "room for one request, not for both";
        EXPECT_EQ(snmpPostTrap(r), TrapQueued);
        EXPECT_EQ(snmpPostTrap(r), TrapLater);
        EXPECT_EQ(self.messagesQueued.load(), 0);
        sendQueuedTraps();
        EXPECT_TRUE(told()) << "the agent has sent what waited";
        EXPECT_EQ(snmpPostTraps(pair), TrapQueued);
        EXPECT_EQ(snmpPostTraps(std::vector<SnmpTrapRequest>(SnmpTrapQueueSize + 1, r)), TrapRefused);
        EXPECT_EQ(snmpPostTrap(big), TrapRefused) << "text beyond the bound";
        EXPECT_EQ(snmpPostTraps({r, noName}), TrapRefused);
        sendQueuedTraps();
        EXPECT_EQ(self.messagesQueued.load(), 0) << "a refused poster waits for nothing";
        setTrapAgentRunning(-1);
    }));
}

} // namespace
