// Configuration files and credentials: the text reader's line rules, blocks, blobs and
// its all-or-nothing result; the credential commands; an interface started from a file
// and RECONFIGURE reading it again.
#include "wireless/core/config_file.h"

#include "wireless/core/config.h"
#include "wireless/core/config_cred.h"
#include "wireless/core/ctrl_iface.h"
#include "wireless/core/supplicant.h"
#include "wireless/core/wpa_msg.h"

#include "driver_fake.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using namespace driver_fake;

// Creates a unique file from a mkstemp template and unlinks it on destruction; if mkstemp fails,
// path still holds the template and nothing is written.
struct TempFile {
    std::string path;
    explicit TempFile(const std::string &text) {
        char name[] = "/tmp/qmr-conf-XXXXXX";
        int fd = mkstemp(name);
        path = name;
        if (fd >= 0) {
            EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
            close(fd);
        }
    }
    // Opening with "w" truncates first, so the file holds only the new text.
    void rewrite(const std::string &text) const {
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
    }
    ~TempFile() { unlink(path.c_str()); }
};

// Frees the held configuration when the test scope ends, including when an ASSERT returns early.
struct Config {
    wpa_config *conf;
    explicit Config(wpa_config *c) : conf(c) {}
    ~Config() { wpa_config_free(conf); }
};

// Networks form a singly linked list through next, headed by ssid.
int count_networks(const wpa_config *c) {
    int n = 0;
    for (const wpa_network *s = c->ssid; s; s = s->next)
        n++;
    return n;
}

std::string ssid_of(const wpa_network *s) {
    return std::string(reinterpret_cast<const char *>(s->ssid.data), s->ssid.len);
}

TEST(ConfigFile, ReadsOptionsBlocksAndBlobsByItsLineRules) {
    // One '#', 510 letters and then "ap_scan=0" make a line of 521 bytes, so the option text lies
    // past the first 511 characters of the comment.
    const std::string long_comment = "#" + std::string(510, 'x') + "ap_scan=0\n";
    TempFile f("# a comment\n"
               "   \t\n"
               "ap_scan=2   \r\n" +
               long_comment +
               "network={\n"
               "\tssid=\"lab#1\" # the hash in the quotes stays\n"
               "\tkey_mgmt=WPA-PSK\n"
               "\tpsk=\"secret phrase\"\n"
               "\tpairwise=TKIP\n"
               "\tgroup=CCMP TKIP\n"
               "}\n"
               "network={\n"
               "\tssid=6f74686572\n"
               "\tmode=0\n"
               "}\n"
               "cred={\n"
               "\trealm=\"example.com\"\n"
               "\tdomain=\"a.example.com\"\n"
               "\tdomain=\"b.example.com\"\n"
               "}\n"
               "blob-base64-cert={\n"
               "aGVsbG8g\n"
               "d29ybGQ=\n"
               "}\n");
    // A null second argument makes the reader build a new configuration.
    Config c(wpa_config_read(f.path.c_str(), nullptr));
    ASSERT_NE(c.conf, nullptr);
    EXPECT_EQ(c.conf->ap_scan, 2); // the rest of the long comment line was not a line of its own
    ASSERT_EQ(count_networks(c.conf), 2);
    const wpa_network *first = c.conf->ssid;
    // Ids follow the order of the blocks in the file, starting at 0.
    EXPECT_EQ(first->id, 0);
    EXPECT_EQ(ssid_of(first), "lab#1");
    EXPECT_TRUE(first->psk_set); // derived from the passphrase and the SSID
    EXPECT_EQ(first->group_cipher, WPA_CIPHER_TKIP);
    // A bare ssid value is hex: 6f74686572 spells "other".
    EXPECT_EQ(ssid_of(first->next), "other");
    EXPECT_EQ(first->next->id, 1);
    ASSERT_NE(c.conf->cred, nullptr);
    // Repeated domain lines collect into one list, returned joined by line feeds.
    char *domains = wpa_config_get_cred(c.conf->cred, "domain");
    ASSERT_NE(domains, nullptr);
    EXPECT_STREQ(domains, "a.example.com\nb.example.com");
    free(domains);
    // Blob lines are joined before decoding: "aGVsbG8g" and "d29ybGQ=" give "hello world".
    const wpa_config_blob *blob = wpa_config_get_blob(c.conf, "cert");
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(blob->data), blob->len), "hello world");
}

TEST(ConfigFile, AnyFaultyLineFailsTheReadAndChangesNothing) {
    const char *faulty[] = {
        "network={\n\tssid=\"x\"\n\tmode=5\n}\n",         // above the field's maximum
        "network={\n\tssid=\"x\"\n",                      // not ended
        "network={\n\tssid \"x\"\n}\n",                   // no "="
        "network={\n\tssid=\"x\n}\n",                     // one quote
        "no_such_option=1\n",                             // unknown global option
        "cred={\n\tsp_priority=256\n}\n",                 // out of range
        "blob-base64-b={\n!!!!\n}\n",                     // not Base64
        "blob-base64-b={\n}\n",                           // empty
        "blob-base64-b={\nQUJ\n}\n",                      // not whole groups
        "blob-base64-b={\nQQ==\nQUJD\n}\n",               // padding before the end
        "blob-base64-b={\nQ===\n}\n",                     // three padding characters
        "blob-base64-b={\nQQ=A\n}\n",                     // "=" inside a group
        "network={\n\tssid=\"ok\"\n}\neapol_version=3\n", // one bad line among good ones
    };
    for (const char *text : faulty) {
        TempFile f(text);
        EXPECT_EQ(wpa_config_read(f.path.c_str(), nullptr), nullptr) << text;
        // Into an existing configuration: nothing of the file is taken over.
        Config c(wpa_config_alloc_empty(nullptr, nullptr));
        // One network is added first so the count shows whether the file's blocks were merged in.
        wpa_network *kept = wpa_config_add_network(c.conf);
        wpa_config_set_network_defaults(kept);
        const int ap_scan = c.conf->ap_scan;
        // Read into an existing configuration, a faulty file still returns null and leaves its
        // networks, options, credentials and blobs untouched.
        EXPECT_EQ(wpa_config_read(f.path.c_str(), c.conf), nullptr) << text;
        EXPECT_EQ(count_networks(c.conf), 1) << text;
        EXPECT_EQ(c.conf->ap_scan, ap_scan) << text;
        EXPECT_EQ(c.conf->cred, nullptr) << text;
        EXPECT_EQ(c.conf->blobs, nullptr) << text;
    }
    // A missing file and a null path both return null.
    EXPECT_EQ(wpa_config_read("/nonexistent/qmr.conf", nullptr), nullptr);
    EXPECT_EQ(wpa_config_read(nullptr, nullptr), nullptr);
}

// Global, since the message callback carries no test context; cleared at the start of the test.
std::vector<std::pair<int, std::string>> reader_lines;
void keep_line(void *, int level, wpa_msg_type, const char *txt, size_t len) {
    reader_lines.emplace_back(level, std::string(txt, len));
}

TEST(ConfigFile, FaultsOfTheFileAreDebugPrintsOnly) {
    reader_lines.clear();
    wpa_msg_register_cb(keep_line);
    {
        // Three faults in one file, a missing "=", an unknown option and an unclosed block, so the
        // line messages have several chances to appear.
        TempFile f("network={\n\tssid \"x\"\n}\nno_such_option=1\nnetwork={\n");
        EXPECT_EQ(wpa_config_read(f.path.c_str(), nullptr), nullptr);
    }
    EXPECT_EQ(wpa_config_read("/nonexistent/qmr.conf", nullptr), nullptr);
    wpa_msg_register_cb(nullptr);
    // Said at the debug level, which no monitor hears unless it asks for it.
    bool line = false, open = false;
    for (const auto &[level, text] : reader_lines) {
        EXPECT_LE(level, MSG_DEBUG) << text;
        // rfind with position 0 only matches at the start, so this is a prefix check.
        line = line || text.rfind("Line ", 0) == 0;
        open = open || text.rfind("Failed to open config file '/nonexistent/qmr.conf'", 0) == 0;
    }
    EXPECT_TRUE(line && open);
}

// The second file's network gets id 1, after the one already held, and its ap_scan replaces the
// first file's value.
TEST(ConfigFile, ASecondFileAppendsWithIdsAfterThoseHeld) {
    TempFile first("network={\n\tssid=\"a\"\n}\n");
    TempFile second("ap_scan=0\nnetwork={\n\tssid=\"b\"\n}\n");
    Config c(wpa_config_read(first.path.c_str(), nullptr));
    ASSERT_NE(c.conf, nullptr);
    ASSERT_EQ(wpa_config_read(second.path.c_str(), c.conf), c.conf);
    ASSERT_EQ(count_networks(c.conf), 2);
    EXPECT_EQ(c.conf->ssid->next->id, 1);
    EXPECT_EQ(c.conf->ap_scan, 0);
}

// ----------------------------------------------------------------- on an interface

const wpa_driver_ops tconf = ops("tconf", "configuration tests");
// Null-terminated driver table handed to start().
const wpa_driver_ops *const drivers[] = {&tconf, nullptr};

// Events are cleared after the interface is added so matching() sees only what the test's own
// commands cause.
struct Credentials : Supplicant {
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(start(drivers));
        iface = add_iface("wlan0", "tconf");
        ASSERT_NE(iface, nullptr);
        events.clear();
    }
};

TEST_F(Credentials, AreAddedSetListedReadAndRemoved) {
    // ADD_CRED replies with the new credential's id.
    EXPECT_EQ(cmd("ADD_CRED"), "0\n");
    EXPECT_EQ(cmd("ADD_CRED"), "1\n");
    EXPECT_EQ(matching("<3>CRED-ADDED "), (std::vector<std::string>{"<3>CRED-ADDED 0", "<3>CRED-ADDED 1"}));
    const struct {
        const char *set, *reply;
    } sets[] = {
        {"SET_CRED 0 sp_priority 256", "FAIL\n"},
        {"SET_CRED 0 sp_priority 255", "OK\n"},
        {"SET_CRED 0 roaming_consortium 0011", "FAIL\n"},
        {"SET_CRED 0 roaming_consortium 001122", "OK\n"},
        {"SET_CRED 0 realm \"example.com\"", "OK\n"},
        {"SET_CRED 0 username \"user\"", "OK\n"},
        {"SET_CRED 0 domain \"a.example.com\"", "OK\n"},
        {"SET_CRED 0 domain \"b.example.com\"", "OK\n"},
        {"SET_CRED 0 password \"pw\"", "OK\n"},
        {"SET_CRED 0 eap TTLS", "OK\n"},
        {"SET_CRED 0 eap NOSUCH", "FAIL\n"},
        {"SET_CRED 0 req_conn_capab 6:80,443", "OK\n"},
        {"SET_CRED 0 req_conn_capab 17", "OK\n"},
        {"SET_CRED 0 req_conn_capab 6:x", "FAIL\n"},
        {"SET_CRED 0 roaming_partner example.net,1,128,US", "OK\n"},
        {"SET_CRED 0 roaming_partner example.net,1,128,USA", "FAIL\n"},
        {"SET_CRED 0 excluded_ssid \"hidden\"", "OK\n"},
        {"SET_CRED 0 realm \"two\nlines\"", "FAIL\n"},
        {"SET_CRED 0 realm P\"a\\nb\"", "FAIL\n"},
        {"SET_CRED 0 priority 1x", "FAIL\n"},
        {"SET_CRED 0 colour blue", "FAIL\n"},
        {"SET_CRED 7 realm \"x\"", "FAIL\n"},
        {"SET_CRED 0 realm", "FAIL\n"},
    };
    for (const auto &s : sets)
        EXPECT_EQ(cmd(s.set), s.reply) << s.set;
    // Only the first domain is shown, the imsi column stays empty, and credential 1 has all fields
    // blank.
    EXPECT_EQ(cmd("LIST_CREDS"), "cred id / realm / username / domain / imsi\n"
                                 "0\texample.com\tuser\ta.example.com\t\n"
                                 "1\t\t\t\t\n");
    // Stored secrets read back as "*", an unset field such as imsi gives FAIL, and sim_num reads 1
    // without being set; successful replies carry no trailing line feed.
    const struct {
        const char *get, *reply;
    } gets[] = {
        {"GET_CRED 0 domain", "a.example.com\nb.example.com"},
        {"GET_CRED 0 password", "*"},
        {"GET_CRED 0 sp_priority", "255"},
        {"GET_CRED 0 roaming_consortium", "001122"},
        {"GET_CRED 0 eap", "TTLS"},
        {"GET_CRED 0 req_conn_capab", "6:80,443\n17"},
        {"GET_CRED 0 roaming_partner", "example.net,1,128,US"},
        {"GET_CRED 0 excluded_ssid", "hidden"},
        {"GET_CRED 0 sim_num", "1"},
        {"GET_CRED 0 imsi", "FAIL\n"},
        {"GET_CRED 0 colour", "FAIL\n"},
        {"GET_CRED 9 realm", "FAIL\n"},
    };
    for (const auto &g : gets)
        EXPECT_EQ(cmd(g.get), g.reply) << g.get;
    // One CRED-MODIFIED per "OK" reply in the table above: twelve sets succeed, and failed ones
    // send nothing.
    EXPECT_EQ(matching("<3>CRED-MODIFIED 0 ").size(), 12u);

    // Removing a credential removes the network blocks derived from it.
    wpa_network *derived = wpa_config_add_network(iface->conf);
    wpa_config_set_network_defaults(derived);
    // Linking the network to credential 0 makes it a derived block.
    derived->parent_cred = wpa_config_get_cred_by_id(iface->conf, 0);
    // Matching by sp_fqdn against the credential's domains finds credential 0, and removing it
    // also removes the derived network, leaving the list empty.
    EXPECT_EQ(cmd("REMOVE_CRED sp_fqdn=b.example.com"), "OK\n");
    EXPECT_EQ(iface->conf->ssid, nullptr);
    EXPECT_EQ(cmd("REMOVE_CRED 0"), "FAIL\n");
    EXPECT_EQ(cmd("REMOVE_CRED x"), "FAIL\n");
    // The new credential gets id 2, not the freed 0.
    EXPECT_EQ(cmd("ADD_CRED"), "2\n");
    // FLUSH removes credentials 1 and 2, each reported with its own CRED-REMOVED line.
    EXPECT_EQ(cmd("FLUSH"), "OK\n");
    EXPECT_EQ(iface->conf->cred, nullptr);
    EXPECT_EQ(matching("<3>CRED-REMOVED "),
              (std::vector<std::string>{"<3>CRED-REMOVED 0", "<3>CRED-REMOVED 1", "<3>CRED-REMOVED 2"}));
}

struct FromFile : Supplicant {
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(start(drivers)); }
    // confname points into path's buffer, so path must outlive the call; the result is also stored
    // in iface for cmd().
    wpa_iface *add_with(const std::string &path) {
        wpa_iface_params p{};
        p.ifname = "wlan0";
        p.driver = "tconf";
        p.confname = path.c_str();
        return iface = supplicant_add_iface(global, &p, nullptr);
    }
};

TEST_F(FromFile, AnInterfaceTakesItsFileAndReconfigureReadsItAgain) {
    TempFile f("network={\n\tssid=\"one\"\n\tdisabled=1\n}\n");
    ASSERT_NE(add_with(f.path), nullptr);
    ASSERT_NE(iface->conf->ssid, nullptr);
    EXPECT_EQ(ssid_of(iface->conf->ssid), "one");

    f.rewrite("network={\n\tssid=\"two\"\n\tdisabled=1\n}\nnetwork={\n\tssid=\"three\"\n\tdisabled=1\n}\n");
    // As if joined to the old network: nothing may point into the old configuration after.
    iface->current_ssid = iface->conf->ssid;
    EXPECT_EQ(cmd("RECONFIGURE"), "OK\n");
    // RECONFIGURE drops current_ssid instead of leaving it pointing into the freed list.
    EXPECT_EQ(iface->current_ssid, nullptr);
    ASSERT_EQ(count_networks(iface->conf), 2);
    EXPECT_EQ(ssid_of(iface->conf->ssid), "two");

    // A faulty file is refused; the interface keeps what it has.
    f.rewrite("network={\n\tssid=\"four\"\n\tmode=5\n}\n");
    // The new file's mode=5 is out of range, so the reload fails and the two networks read before
    // stay.
    EXPECT_EQ(cmd("RECONFIGURE"), "FAIL\n");
    ASSERT_EQ(count_networks(iface->conf), 2);
    EXPECT_EQ(ssid_of(iface->conf->ssid), "two");
}

// A file that names another control-interface directory moves the socket there on
// RECONFIGURE; the same directory leaves the socket where it is.
TEST_F(FromFile, ReconfigureMovesTheControlSocketWhenItsDirectoryChanges) {
    char tmpl[] = "/tmp/qmr-ctrl-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string base = tmpl, a = base + "/a", b = base + "/b";
    TempFile f("ctrl_interface=" + a + "\n");
    ASSERT_NE(add_with(f.path), nullptr);
    struct stat st {};
    // The control socket is created inside the named directory under the interface's name.
    EXPECT_EQ(stat((a + "/wlan0").c_str(), &st), 0);
    const int first = wpa_ctrl_iface_sock(iface->ctrl_iface);
    EXPECT_GE(first, 0);
    EXPECT_EQ(cmd("RECONFIGURE"), "OK\n");
    // Reloading a file with the same directory keeps the same descriptor.
    EXPECT_EQ(wpa_ctrl_iface_sock(iface->ctrl_iface), first);

    f.rewrite("ctrl_interface=" + b + "\n");
    EXPECT_EQ(cmd("RECONFIGURE"), "OK\n");
    // After the move, the old socket file is gone and the new one exists.
    EXPECT_NE(stat((a + "/wlan0").c_str(), &st), 0);
    EXPECT_EQ(stat((b + "/wlan0").c_str(), &st), 0);
    run(0); // the old descriptor closes on the loop's next pass

    // Removed before the directories, so its socket file no longer blocks rmdir; iface is cleared
    // so the fixture keeps no pointer to it.
    supplicant_remove_iface(global, iface, 0);
    iface = nullptr;
    rmdir(a.c_str());
    rmdir(b.c_str());
    rmdir(base.c_str());
}

TEST_F(FromFile, AFaultyFileKeepsTheInterfaceFromStarting) {
    TempFile f("eapol_version=3\n");
    // A faulty file or a missing one keeps the interface from being created at all.
    EXPECT_EQ(add_with(f.path), nullptr);
    EXPECT_EQ(add_with("/nonexistent/qmr.conf"), nullptr);
}

} // namespace
