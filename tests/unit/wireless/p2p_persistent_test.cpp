// Persistent P2P groups in the supplicant on a scripted radio that runs APs ("pgfake"):
// storing the entry of a group, the clients and client PSKs a persistent group owner
// keeps, the module's invitation hooks with their answers and events, stale entries, and
// the commands P2P_INVITE, P2P_REMOVE_CLIENT and P2P_GROUP_ADD persistent=<id>.
#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/core/config.h"
#include "wireless/core/eloop.h"
#include "wireless/core/supplicant.h"
#include "wireless/p2p/p2p_conn.h"
#include "wireless/p2p/p2p_go_store.h"
#include "wireless/p2p/p2p_i.h"
#include "wireless/p2p/p2p_peer.h"

#include "driver_fake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace driver_fake;

// The device's own address, which f_mac hands to the supplicant; the text forms below use the same
// lowercase colon format that snprintf produces in f_sta_deauth and client_list, so plain string
// comparison works.
const uint8_t own_addr[6] = {0x02, 0x00, 0x00, 0x00, 0x0a, 0x01};
const uint8_t peer_a[6] = {0x02, 0x00, 0x00, 0x00, 0xaa, 0x01};
const uint8_t peer_b[6] = {0x02, 0x00, 0x00, 0x00, 0xbb, 0x02};
const char *const own_text = "02:00:00:00:0a:01";
const char *const peer_a_text = "02:00:00:00:aa:01";
const char *const peer_b_text = "02:00:00:00:bb:02";

// Driver calls the tests look at; SetUp clears it, and a test clears it again right before the
// command whose calls it checks.
std::vector<std::string> calls;

// Advertises both AP and P2P capability, so the supplicant on this radio can start P2P groups in
// which it is the owner.
int f_get_capa(void *, wpa_driver_capa *capa) {
    *capa = wpa_driver_capa{};
    capa->flags = WPA_DRIVER_FLAGS_AP | WPA_DRIVER_FLAGS_P2P_CAPABLE;
    capa->max_scan_ssids = 4;
    return 0;
}
// Every interface on this radio reports own_addr, which is why stored owner entries carry own_text
// as their bssid.
const uint8_t *f_mac(void *) {
    return own_addr;
}
// Scans succeed at once and report nothing; settle calls finish_scan to end the scan a starting
// group asked for.
int f_scan(void *, wpa_driver_scan_params *) {
    return 0;
}
wpa_scan_results *f_results(void *) {
    return scan_results({});
}
// Records the association mode as a decimal number; nothing else about the parameters is kept.
int f_associate(void *, wpa_driver_associate_params *p) {
    calls.push_back("associate mode=" + std::to_string(p->mode));
    return 0;
}
// One stub that succeeds, shared by commit and deinit_ap.
int f_ok(void *) {
    return 0;
}
int f_set_key(void *, const char *, wpa_alg, const uint8_t *, int, int, const uint8_t *, size_t,
              const uint8_t *, size_t) {
    return 0;
}
// Formats the station address the way peer_b_text is written, so a test can look for the exact
// string "deauth <address> reason=<n>" in calls.
int f_sta_deauth(void *, const uint8_t *, const uint8_t *addr, int reason) {
    char a[18];
    snprintf(a, sizeof(a), "%02x:%02x:%02x:%02x:%02x:%02x", addr[0], addr[1], addr[2], addr[3], addr[4],
             addr[5]);
    calls.push_back(std::string("deauth ") + a + " reason=" + std::to_string(reason));
    return 0;
}
int f_sta_flags(void *, const uint8_t *, unsigned int, unsigned int, unsigned int) {
    return 0;
}
int f_sta_remove(void *, const uint8_t *) {
    return 0;
}

// Built once from the driver_fake base table, with the AP and station hooks an owner needs filled
// in.
const wpa_driver_ops pgfake = [] {
    wpa_driver_ops o = ops("pgfake", "P2P radio that runs group owners");
    o.get_capa = f_get_capa;
    o.get_mac_addr = f_mac;
    o.get_radio_name = radio_name;
    o.scan = f_scan;
    o.get_scan_results = f_results;
    o.associate = f_associate;
    o.commit = f_ok;
    o.deinit_ap = f_ok;
    o.set_key = f_set_key;
    o.sta_deauth = f_sta_deauth;
    o.sta_set_flags = f_sta_flags;
    o.sta_remove = f_sta_remove;
    return o;
}();
// Null-terminated list handed to start().
const wpa_driver_ops *const drivers[] = {&pgfake, nullptr};

// Strips only trailing newlines: the "7\n" reply of ADD_NETWORK becomes "7", fit for std::stoi and
// for building further commands.
std::string trim(std::string s) {
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

// Each test gets a fresh supplicant with one interface, wlan0 on pgfake, and its own temporary
// directory for the kept-passphrase file.
struct Persistent : Supplicant {
    std::string dir;

    // The passphrase file path is set before start() and reset to empty in TearDown, so no test
    // leaves it pointing into a deleted directory.
    void SetUp() override {
        calls.clear();
        // mkdtemp overwrites the XXXXXX in place, so the template must be a writable array rather
        // than a string literal.
        char tmpl[] = "/tmp/p2ppersXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        supp_p2p_set_go_passphrase_file(dir + "/kept");
        // ASSERT_NO_FATAL_FAILURE ends SetUp if a fatal assertion fired inside start(), before
        // add_iface runs on a supplicant that did not start.
        ASSERT_NO_FATAL_FAILURE(start(drivers));
        iface = add_iface("wlan0", "pgfake");
        ASSERT_NE(iface, nullptr);
        ASSERT_NE(global->p2p, nullptr);
        // Runs the events that adding the interface queued, then clears the event log so
        // matching() later sees only what the test itself caused.
        run(0);
        events.clear();
    }
    // The supplicant is shut down first, then the kept file is unlinked; rmdir succeeds only on an
    // empty directory, so that unlink must come before it.
    void TearDown() override {
        Supplicant::TearDown();
        unlink((dir + "/kept").c_str());
        rmdir(dir.c_str());
        supp_p2p_set_go_passphrase_file("");
    }
    // The P2P module's hook table; tests call these hooks directly to play the module's part
    // without any frames on air.
    const p2p_hooks &hooks() const { return static_cast<p2p_module *>(global->p2p)->cfg->hooks; }

    // A stored entry made the way a configuration would: its id.
    int add_entry(int mode, const std::string &go, const std::string &ssid, const std::string &clients = "") {
        // Each SET_NETWORK reply is checked with EXPECT, so a failed field is reported but the
        // entry id is still returned.
        const std::string id = trim(cmd("ADD_NETWORK"));
        EXPECT_EQ(cmd("SET_NETWORK " + id + " ssid \"" + ssid + "\""), "OK\n");
        EXPECT_EQ(cmd("SET_NETWORK " + id + " psk \"persistent-pass\""), "OK\n");
        EXPECT_EQ(cmd("SET_NETWORK " + id + " mode " + std::to_string(mode)), "OK\n");
        EXPECT_EQ(cmd("SET_NETWORK " + id + " bssid " + go), "OK\n");
        // p2p_client_list takes space-separated addresses and is set only when some are given.
        if (!clients.empty()) {
            EXPECT_EQ(cmd("SET_NETWORK " + id + " p2p_client_list " + clients), "OK\n");
        }
        // disabled 2 is what stored() counts as a kept persistent entry, and it is set last, after
        // every other field.
        EXPECT_EQ(cmd("SET_NETWORK " + id + " disabled 2"), "OK\n");
        return std::stoi(id);
    }
    // Returns nullptr once an entry has been removed; several tests rely on this to show that an
    // entry went away.
    wpa_network *entry(int id) const { return wpa_config_get_network(iface->conf, id); }
    std::string field(int id, const std::string &name) {
        return cmd("GET_NETWORK " + std::to_string(id) + " " + name);
    }
    // Counts only entries with disabled == 2, so the temporary block that runs a group is not
    // counted alongside the stored ones.
    size_t stored() const {
        size_t n = 0;
        for (const wpa_network *s = iface->conf->ssid; s; s = s->next)
            n += s->disabled == 2;
        return n;
    }
    // The selected group block reaches the AP once the scan it asked for ends.
    void settle() {
        run(0);
        // When the AP already runs, no scan is outstanding and finish_scan is skipped.
        if (iface->ap_iface == nullptr) finish_scan();
        run(0);
    }
    // An autonomous persistent group owner runs: the id of its stored entry.
    int start_persistent_go() {
        EXPECT_EQ(cmd("P2P_GROUP_ADD persistent"), "OK\n");
        settle();
        EXPECT_NE(iface->ap_iface, nullptr);
        // With no address and no SSID the lookup is not narrowed; callers use this when they
        // expect exactly one stored owner entry.
        const wpa_network *s = supp_p2p_find_persistent_network(iface, nullptr, nullptr, 0);
        return s != nullptr ? s->id : -1;
    }
    // Addresses come out in stored order, oldest first, which the tests compare against an
    // expected order.
    std::vector<std::string> client_list(int id) {
        std::vector<std::string> out;
        const wpa_addr_list &l = entry(id)->p2p_client_list;
        for (size_t i = 0; i < l.count; i++) {
            char a[18];
            const uint8_t *b = l.entries[i].addr;
            snprintf(a, sizeof(a), "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
            out.push_back(a);
        }
        return out;
    }
    // The client PSK list of an entry, newest first: (address, first PSK byte).
    std::vector<std::pair<int, int>> psks(int id) {
        std::vector<std::pair<int, int>> out;
        for (const wpa_psk_entry *p = entry(id)->psk_list; p; p = p->next)
            out.emplace_back(p->addr[5] | (p->p2p << 8), p->psk[0]);
        return out;
    }
    // A P2P Device Info attribute: address, config methods, primary type, no secondary
    // types, the name as a WPS attribute.
    static Bytes device_info(const uint8_t *addr) {
        Bytes d = {13, 25, 0};
        d.insert(d.end(), addr, addr + 6);
        d.insert(d.end(),
                 {0x01, 0x88, 0, 1, 0, 0x50, 0xf2, 4, 0, 1, 0, 0x10, 0x11, 0, 4, 'p', 'e', 'e', 'r'});
        return d;
    }
    // n fills the last two bytes, so every n up to 65535 gives a distinct address: addr_n(500)
    // ends in 01:f4, which is the "02:00:00:01:01:f4" expected below.
    static std::vector<uint8_t> addr_n(int n) {
        return {0x02, 0x00, 0x00, 0x01, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    }
};

// ---- storing a group that formed --------------------------------------------------

TEST_F(Persistent, StoringAGroupKeepsOneEntryPerOwnerSsidAndPassphrase) {
    // The group as the running block would carry it.
    const std::string gid = trim(cmd("ADD_NETWORK"));
    ASSERT_EQ(cmd("SET_NETWORK " + gid + " ssid \"DIRECT-ab\""), "OK\n");
    ASSERT_EQ(cmd("SET_NETWORK " + gid + " psk \"group-pass\""), "OK\n");
    ASSERT_EQ(cmd("SET_NETWORK " + gid + " mode 3"), "OK\n");
    wpa_network *group = entry(std::stoi(gid));
    supp_p2p_store_persistent_group(iface, group, own_addr);
    ASSERT_EQ(stored(), 1u);
    const wpa_network *s = supp_p2p_find_persistent_network(iface, nullptr, nullptr, 0);
    ASSERT_NE(s, nullptr);
    const int id = s->id;
    // The stored entry is a new block; the block that was passed in is left as it was.
    EXPECT_NE(id, group->id);
    EXPECT_EQ(field(id, "mode"), "3");
    EXPECT_EQ(field(id, "disabled"), "2");
    EXPECT_EQ(field(id, "bssid"), own_text);
    EXPECT_EQ(field(id, "ssid"), "\"DIRECT-ab\"");
    EXPECT_EQ(field(id, "proto"), "RSN");
    EXPECT_EQ(field(id, "key_mgmt"), "WPA-PSK");
    EXPECT_EQ(field(id, "pairwise"), "CCMP");
    EXPECT_EQ(field(id, "group"), "CCMP");
    EXPECT_TRUE(s->p2p_group && s->p2p_persistent_group && s->psk_set);
    EXPECT_EQ(memcmp(s->psk, group->psk, 32), 0); // derived from the same passphrase and SSID
    const std::string list = cmd("LIST_NETWORKS");
    // LIST_NETWORKS gives id, SSID, BSSID and flags separated by tabs; a kept owner entry shows
    // both [DISABLED] and [P2P-PERSISTENT].
    EXPECT_NE(list.find(std::to_string(id) + "\tDIRECT-ab\t" + own_text + "\t[DISABLED][P2P-PERSISTENT]\n"),
              std::string::npos)
        << list;

    // The same group again updates the entry; a new passphrase is another group.
    supp_p2p_store_persistent_group(iface, group, own_addr);
    EXPECT_EQ(stored(), 1u);
    ASSERT_EQ(cmd("SET_NETWORK " + gid + " psk \"other-pass\""), "OK\n");
    // Only the passphrase changed, yet a second entry appears, so the passphrase is part of what
    // identifies a stored group.
    supp_p2p_store_persistent_group(iface, group, own_addr);
    EXPECT_EQ(stored(), 2u);

    // A client's group: the owner's address, mode 0, the PSK alone when there is no
    // passphrase. A block that takes either BSS kind (as WPS makes them) stays on CCMP.
    ASSERT_EQ(cmd("SET_NETWORK " + gid + " mode 0"), "OK\n");
    ASSERT_EQ(cmd("SET_NETWORK " + gid + " pbss 2"), "OK\n");
    // Sixty-four hex digits set a raw PSK and leave no passphrase: every digit pair "77" becomes
    // the byte 0x77 checked below.
    ASSERT_EQ(cmd("SET_NETWORK " + gid + " psk " + std::string(64, '7')), "OK\n");
    // Passing peer_a as owner makes this a client's entry, found afterwards by looking up peer_a.
    supp_p2p_store_persistent_group(iface, group, peer_a);
    const wpa_network *c = supp_p2p_find_persistent_network(iface, peer_a, nullptr, 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->mode, SUPP_MODE_INFRA);
    EXPECT_EQ(c->passphrase, nullptr);
    EXPECT_EQ(c->psk[0], 0x77);
    EXPECT_EQ(field(c->id, "bssid"), peer_a_text);
    EXPECT_EQ(field(c->id, "pairwise"), "CCMP");
}

// ---- clients and PSKs of a persistent group owner ---------------------------------

TEST_F(Persistent, ARejoiningClientMovesToTheEndAndAFullListDropsTheOldest) {
    const int id = start_persistent_go();
    ASSERT_GE(id, 0);
    // SetUp cleared the events, so exactly one GROUP-STARTED line for wlan0 as owner is expected.
    EXPECT_EQ(matching("<3>P2P-GROUP-STARTED wlan0 GO ").size(), 1u);
    EXPECT_EQ(field(id, "bssid"), own_text);
    supp_p2p_on_go_client_authorized(iface, peer_a);
    supp_p2p_on_go_client_authorized(iface, peer_b);
    EXPECT_EQ(client_list(id), (std::vector<std::string>{peer_a_text, peer_b_text}));
    // Authorising peer_a again moves it behind peer_b instead of adding a second copy.
    supp_p2p_on_go_client_authorized(iface, peer_a);
    EXPECT_EQ(client_list(id), (std::vector<std::string>{peer_b_text, peer_a_text}));
    // peer_a is already last, so the list neither grows nor changes order.
    supp_p2p_on_go_client_authorized(iface, peer_a);
    EXPECT_EQ(client_list(id).size(), 2u);
    // A station without a P2P device address is no listed client.
    supp_p2p_on_go_client_authorized(iface, nullptr);
    EXPECT_EQ(client_list(id).size(), 2u);

    // Two listed clients plus 98 new addresses fill the list to its 100 entries.
    for (int n = 0; n < 98; n++)
        supp_p2p_on_go_client_authorized(iface, addr_n(n).data());
    ASSERT_EQ(client_list(id).size(), 100u);
    EXPECT_EQ(client_list(id).front(), peer_b_text);
    // The 101st distinct client pushes out the oldest, peer_b, so peer_a moves to the front and
    // addr_n(500) is added at the back.
    supp_p2p_on_go_client_authorized(iface, addr_n(500).data());
    const std::vector<std::string> l = client_list(id);
    EXPECT_EQ(l.size(), 100u);
    EXPECT_EQ(l.front(), peer_a_text);
    EXPECT_EQ(l.back(), "02:00:00:01:01:f4");
    // The peer table's answer names the group for a listed client.
    EXPECT_EQ(supp_p2p_find_persistent_network(iface, peer_a, nullptr, 0), entry(id));
}

TEST_F(Persistent, ClientPsksAreKeptNewestFirstWithinTheirBound) {
    const int id = start_persistent_go();
    ASSERT_GE(id, 0);
    uint8_t psk[32];
    // Address n gets a PSK filled with byte n, for n from 0 to 100: 101 PSKs against a bound of
    // 100.
    for (int n = 0; n < 101; n++) {
        memset(psk, n, sizeof(psk));
        supp_p2p_remember_client_psk(iface, addr_n(n).data(), nullptr, psk, 32);
    }
    std::vector<std::pair<int, int>> l = psks(id);
    ASSERT_EQ(l.size(), 100u);
    // Newest first: n = 100 is at the front, and n = 0, the first stored, is the one that was
    // dropped.
    EXPECT_EQ(l.front(), std::make_pair(100, 100));
    EXPECT_EQ(l.back(), std::make_pair(1, 1)); // the first one went
    // A client's new PSK replaces its old one; a P2P device address is another kind.
    memset(psk, 0xee, sizeof(psk));
    // Replacing addr_n(50)'s PSK moves it to the front with the new byte 0xee; the list size stays
    // at 100 and its old (50, 50) pair is gone.
    supp_p2p_remember_client_psk(iface, addr_n(50).data(), nullptr, psk, 32);
    l = psks(id);
    EXPECT_EQ(l.size(), 100u);
    EXPECT_EQ(l.front(), std::make_pair(50, 0xee));
    EXPECT_EQ(std::count(l.begin(), l.end(), std::make_pair(50, 50)), 0);
    // Given a P2P device address, the entry is keyed by peer_a with the device flag set (0x101),
    // not by the interface address addr_n(7).
    supp_p2p_remember_client_psk(iface, addr_n(7).data(), peer_a, psk, 32);
    EXPECT_EQ(psks(id).front(), std::make_pair(0x101, 0xee));
    // Only 32-byte PSKs.
    supp_p2p_remember_client_psk(iface, peer_b, nullptr, psk, 16);
    EXPECT_EQ(psks(id).front(), std::make_pair(0x101, 0xee));
}

TEST_F(Persistent, APskLearntWhileFormingJoinsTheStoredGroup) {
    const int id = start_persistent_go();
    ASSERT_GE(id, 0);
    wpa_network *group = iface->current_ssid;
    ASSERT_NE(group, nullptr);
    // While the group forms its entry may not exist yet: the PSK waits for it.
    group->mode = SUPP_MODE_P2P_GROUP_FORMATION;
    uint8_t psk[32];
    memset(psk, 0x42, sizeof(psk));
    // peer_b is the interface address and peer_a the device address, so once attached the pair
    // reads (0x101, 0x42).
    supp_p2p_remember_client_psk(iface, peer_b, peer_a, psk, 32);
    EXPECT_TRUE(psks(id).empty());
    group->mode = SUPP_MODE_P2P_GO;
    supp_p2p_store_persistent_group(iface, group, own_addr);
    EXPECT_EQ(psks(id), (std::vector<std::pair<int, int>>{{0x101, 0x42}}));
    // Taken once.
    supp_p2p_store_persistent_group(iface, group, own_addr);
    EXPECT_EQ(psks(id).size(), 1u);
    // A new operation drops a waiting PSK.
    group->mode = SUPP_MODE_P2P_GROUP_FORMATION;
    supp_p2p_remember_client_psk(iface, peer_b, nullptr, psk, 32);
    // The PSK learnt in formation is dropped before any store, so the entry keeps just its one
    // PSK.
    supp_p2p_drop_pending_client_psk(global);
    group->mode = SUPP_MODE_P2P_GO;
    supp_p2p_store_persistent_group(iface, group, own_addr);
    EXPECT_EQ(psks(id).size(), 1u);
}

TEST_F(Persistent, APskLearntByAGroupThatIsNotPersistentIsDropped) {
    const int id = start_persistent_go();
    ASSERT_GE(id, 0);
    wpa_network *group = iface->current_ssid;
    ASSERT_NE(group, nullptr);
    // A group that is not persistent forms; its client gets a PSK of its own.
    group->p2p_persistent_group = 0;
    group->mode = SUPP_MODE_P2P_GROUP_FORMATION;
    uint8_t psk[32];
    memset(psk, 0x42, sizeof(psk));
    supp_p2p_remember_client_psk(iface, peer_b, peer_a, psk, 32);
    // Formation ends successfully with the group not persistent, and the block moves to owner
    // mode, as the next check shows.
    supp_p2p_group_formation_done(iface, 1, 0);
    EXPECT_EQ(group->mode, SUPP_MODE_P2P_GO);
    // The next persistent group stored does not take it.
    group->p2p_persistent_group = 1;
    // Persistence is switched back on only for this store, which must not pick up the PSK from the
    // earlier non-persistent formation.
    supp_p2p_store_persistent_group(iface, group, own_addr);
    EXPECT_TRUE(psks(id).empty());
}

TEST_F(Persistent, AConnectRequestDropsAPskLearntByAnEarlierFormation) {
    const int id = start_persistent_go();
    ASSERT_GE(id, 0);
    wpa_network *group = iface->current_ssid;
    ASSERT_NE(group, nullptr);
    // A formation learnt a client PSK and never stored its group.
    group->mode = SUPP_MODE_P2P_GROUP_FORMATION;
    uint8_t psk[32];
    memset(psk, 0x42, sizeof(psk));
    supp_p2p_remember_client_psk(iface, peer_b, peer_a, psk, 32);
    // Back in owner mode, the learnt PSK is still waiting, since no store has happened.
    group->mode = SUPP_MODE_P2P_GO;
    // A new connection starts (whatever becomes of it): the next persistent group stored
    // does not take that PSK.
    supp_p2p_initiate_connect(iface, peer_a, nullptr, SUPP_P2P_WPS_PBC, 1, 0, 0, 1, -1, 0, 0, -1, 0, 0, 0, 0,
                              nullptr, 0);
    // Stored after the connect request, the entry gets no PSK.
    supp_p2p_store_persistent_group(iface, group, own_addr);
    EXPECT_TRUE(psks(id).empty());
}

TEST_F(Persistent, RemoveClientForgetsTheClientAndDeauthenticatesIt) {
    // A stored group with two clients, one of which derived a PSK of its own earlier.
    const int id = add_entry(3, own_text, "DIRECT-go", std::string(peer_a_text) + " " + peer_b_text);
    const std::string psk_hex(64, '1'); // PSK bytes 0x11
    // A psk_list item names its client as "P2P-<device address>-<64 hex digits>"; all 64 digits
    // here are '1'.
    ASSERT_EQ(cmd("SET_NETWORK " + std::to_string(id) + " psk_list P2P-" + peer_a_text + "-" + psk_hex),
              "OK\n");
    // Reforms the stored group so the AP runs with that stored client PSK loaded.
    ASSERT_EQ(cmd("P2P_GROUP_ADD persistent=" + std::to_string(id)), "OK\n");
    settle();
    ASSERT_NE(iface->ap_iface, nullptr);
    ap_bss *bss = iface->ap_iface->bss[0];
    // The running owner knows the client's own PSK, and the group's for everybody else.
    const uint8_t *own_psk = ap_config_get_psk(bss->conf, peer_b, peer_a, nullptr);
    ASSERT_NE(own_psk, nullptr);
    EXPECT_EQ(own_psk[0], 0x11);
    // For a device address with no PSK of its own, the group's PSK from the stored entry is
    // returned.
    const uint8_t *group_psk = ap_config_get_psk(bss->conf, peer_b, peer_b, nullptr);
    ASSERT_NE(group_psk, nullptr);
    EXPECT_EQ(memcmp(group_psk, entry(id)->psk, 32), 0);

    // The client associates with its P2P element (Device Info names peer_a).
    const Bytes rsn = ie(48, {1, 0, 0, 0x0f, 0xac, 4, 1, 0, 0, 0x0f, 0xac, 4, 1, 0, 0, 0x0f, 0xac, 2, 0, 0});
    const Bytes dev_info = device_info(peer_a);
    Bytes p2p = {0x50, 0x6f, 0x9a, 0x09, 2, 2, 0, 0x25, 0};
    p2p.insert(p2p.end(), dev_info.begin(), dev_info.end());
    const Bytes ies = cat({rsn, ie(221, p2p)});
    wpa_event_data ev{};
    ev.assoc_info.addr = peer_b; // its interface address
    ev.assoc_info.req_ies = ies.data();
    ev.assoc_info.req_ies_len = ies.size();
    // Delivering the association makes the AP keep a station under peer_b that can also be found
    // by its device address peer_a.
    supplicant_event(iface, EVENT_ASSOC, &ev);
    ASSERT_NE(ap_station_find(bss, peer_b), nullptr);
    ASSERT_NE(ap_station_find_by_p2p_dev_addr(bss, peer_a), nullptr);

    // Cleared here so that the search below sees only what P2P_REMOVE_CLIENT caused.
    calls.clear();
    // Removal by device address takes peer_a off the client list, drops its PSK, and
    // deauthenticates the station under its interface address with reason 3.
    EXPECT_EQ(cmd(std::string("P2P_REMOVE_CLIENT ") + peer_a_text), "OK\n");
    EXPECT_EQ(client_list(id), (std::vector<std::string>{peer_b_text}));
    EXPECT_TRUE(psks(id).empty());
    EXPECT_NE(std::find(calls.begin(), calls.end(), std::string("deauth ") + peer_b_text + " reason=3"),
              calls.end());
    const ap_station *sta = ap_station_find(bss, peer_b);
    // Either outcome passes: the station entry is gone, or it stays without AP_STA_AUTH.
    EXPECT_TRUE(sta == nullptr || !(sta->flags & AP_STA_AUTH));
    // The AP no longer takes the client's own PSK: the group's is left.
    const uint8_t *left = ap_config_get_psk(bss->conf, peer_b, peer_a, nullptr);
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(memcmp(left, entry(id)->psk, 32), 0);

    // By interface address only the PSKs of that kind go; the client list stays.
    uint8_t psk[32] = {1};
    // The plain PSK for interface peer_b reads (2, 1); the device-address PSK for peer_b, learnt
    // through interface peer_a, reads (0x102, 1).
    supp_p2p_remember_client_psk(iface, peer_b, nullptr, psk, 32);
    supp_p2p_remember_client_psk(iface, peer_a, peer_b, psk, 32);
    // iface= removes only the plain PSK stored under peer_b; the device-keyed entry and the client
    // list both stay.
    EXPECT_EQ(cmd(std::string("P2P_REMOVE_CLIENT iface=") + peer_b_text), "OK\n");
    EXPECT_EQ(client_list(id), (std::vector<std::string>{peer_b_text}));
    EXPECT_EQ(psks(id), (std::vector<std::pair<int, int>>{{0x102, 1}}));
}

// By device address the client goes from our stored groups as a client too: a group it
// owned for us is removed; by interface address, or for another owner, nothing of that.
TEST_F(Persistent, RemoveClientByDeviceAddressDropsTheGroupsItOwnedForUs) {
    const int of_a = add_entry(0, peer_a_text, "DIRECT-a1");
    const int of_b = add_entry(0, peer_b_text, "DIRECT-b1");
    const int ours = add_entry(3, own_text, "DIRECT-go", peer_a_text);
    // By interface address, the client entry whose owner is peer_a survives.
    EXPECT_EQ(cmd(std::string("P2P_REMOVE_CLIENT iface=") + peer_a_text), "OK\n");
    EXPECT_NE(entry(of_a), nullptr);
    // By device address, the entry owned by peer_a goes, the entry owned by peer_b stays, and
    // peer_a leaves our own group's client list.
    EXPECT_EQ(cmd(std::string("P2P_REMOVE_CLIENT ") + peer_a_text), "OK\n");
    EXPECT_EQ(entry(of_a), nullptr);
    EXPECT_NE(entry(of_b), nullptr);
    ASSERT_NE(entry(ours), nullptr);
    EXPECT_TRUE(client_list(ours).empty());
}

// ---- the module's hooks ------------------------------------------------------------

TEST_F(Persistent, StaleGroupsOfAPeerAreTrimmedOrRemoved) {
    const std::string two = std::string(peer_a_text) + " " + peer_b_text;
    const int kept_go = add_entry(3, own_text, "DIRECT-keep", peer_a_text);
    const int shared = add_entry(3, own_text, "DIRECT-two", two);
    const int alone = add_entry(3, own_text, "DIRECT-one", peer_a_text);
    const int client = add_entry(0, peer_a_text, "DIRECT-peer");
    const int other = add_entry(0, peer_b_text, "DIRECT-other");
    const std::string keep = "DIRECT-keep";
    // The call names peer_a, own_addr as owner and the SSID "DIRECT-keep"; only entries of that
    // owner and SSID keep peer_a.
    hooks().remove_stale_group(iface, peer_a, own_addr, reinterpret_cast<const uint8_t *>(keep.data()),
                               keep.size());
    EXPECT_NE(entry(kept_go), nullptr);
    EXPECT_EQ(client_list(kept_go), (std::vector<std::string>{peer_a_text}));
    ASSERT_NE(entry(shared), nullptr);
    // A shared group loses only peer_a; a group whose only client was peer_a is removed, and so is
    // the entry that peer_a owned for us.
    EXPECT_EQ(client_list(shared), (std::vector<std::string>{peer_b_text}));
    EXPECT_EQ(entry(alone), nullptr);
    EXPECT_EQ(entry(client), nullptr);
    EXPECT_NE(entry(other), nullptr);
}

TEST_F(Persistent, PersistentGroupAndGoInfoHooksAnswerFromTheStore) {
    uint8_t go[6], ssid[32], intended[6];
    size_t len = 0;
    // With nothing stored, the hook returns 0 for peer_a.
    EXPECT_EQ(hooks().persistent_group(iface, peer_a, nullptr, 0, go, ssid, &len, intended), 0);
    // Non-zero seeds, so the later checks show that go_info really wrote group_iface and freq.
    unsigned int freq = 1;
    int group_iface = 1;
    EXPECT_EQ(hooks().go_info(iface, intended, ssid, &len, &group_iface, &freq), 0);

    add_entry(0, peer_a_text, "DIRECT-cl");
    // A client entry: the owner address comes back as peer_a, and intended stays all zero.
    ASSERT_EQ(hooks().persistent_group(iface, peer_a, nullptr, 0, go, ssid, &len, intended), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(ssid), len), "DIRECT-cl");
    EXPECT_EQ(memcmp(go, peer_a, 6), 0);
    EXPECT_TRUE(is_zero_ether_addr(intended));

    add_entry(3, own_text, "DIRECT-go", peer_b_text);
    // An owner entry listing peer_b: the SSID is "DIRECT-go" and intended is this device's own
    // address.
    ASSERT_EQ(hooks().persistent_group(iface, peer_b, nullptr, 0, go, ssid, &len, intended), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(ssid), len), "DIRECT-go");
    EXPECT_EQ(memcmp(intended, own_addr, 6), 0);
    // The stored group this device owns, when none runs.
    ASSERT_EQ(hooks().go_info(iface, intended, ssid, &len, &group_iface, &freq), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(ssid), len), "DIRECT-go");
    EXPECT_EQ(group_iface, 0);
    // A running persistent owner comes first, with its frequency.
    const int id = start_persistent_go();
    ASSERT_GE(id, 0);
    // The autonomous group started just now has its own SSID, and its frequency is taken from the
    // running block.
    ASSERT_EQ(hooks().go_info(iface, intended, ssid, &len, &group_iface, &freq), 1);
    EXPECT_NE(std::string(reinterpret_cast<char *>(ssid), len), "DIRECT-go");
    EXPECT_EQ(static_cast<int>(freq), iface->current_ssid->frequency);
}

TEST_F(Persistent, InvitationDecisionAnswersByStoredGroupAndAuthorisation) {
    const int go_id = add_entry(3, own_text, "DIRECT-go", peer_a_text);
    add_entry(0, peer_b_text, "DIRECT-cl");
    struct Case {
        const char *what;
        const uint8_t *sa, *go_dev;
        const char *ssid;
        int persistent, reconnect;
        uint8_t status;
        // Each row gives the source address, the owner address, the SSID, the persistent flag, the
        // persistent_reconnect setting, and the expected status and role.
        int go;
    } cases[] = {
        {"not authorised", peer_a, own_addr, "DIRECT-go", 1, 0, 1, 0},
        {"unknown group", peer_a, own_addr, "DIRECT-none", 1, 1, 8, 0},
        {"unknown owner", peer_a, peer_a, "DIRECT-go", 1, 1, 8, 0},
        {"own group", peer_a, own_addr, "DIRECT-go", 1, 1, 0, 1},
        {"peer's group", peer_b, peer_b, "DIRECT-cl", 1, 1, 0, 0},
        {"plain invitation from a stranger", peer_a, peer_b, "DIRECT-x", 0, 1, 1, 0},
    };
    for (const Case &c : cases) {
        iface->conf->persistent_reconnect = c.reconnect;
        // go starts at -1 so that a status-0 answer must overwrite it for the check to pass.
        int go = -1, force = 0;
        uint8_t bssid[6] = {};
        const uint8_t st = hooks().invitation_decision(
            iface, c.sa, nullptr, c.go_dev, reinterpret_cast<const uint8_t *>(c.ssid), strlen(c.ssid), &go,
            bssid, &force, c.persistent, nullptr, -1);
        EXPECT_EQ(st, c.status) << c.what;
        // Role and BSSID are checked only when the status is 0.
        if (st != 0) continue;
        EXPECT_EQ(go, c.go) << c.what;
        // An owner gives its own address as the group's BSSID.
        if (c.go) {
            EXPECT_EQ(memcmp(bssid, own_addr, 6), 0) << c.what;
        }
        EXPECT_EQ(force, 0) << c.what; // nothing else uses the radio
    }
    // Without persistent_reconnect only the peer we invited ourselves is let back in,
    // once.
    iface->conf->persistent_reconnect = 0;
    supp_p2p_conn *conn = supp_p2p_conn_of(iface, true);
    // auth_join holds peer_a, the peer this device expects to come back.
    memcpy(conn->auth_join, peer_a, 6);
    int go = 0, force = 0;
    uint8_t bssid[6];
    const auto *ssid = reinterpret_cast<const uint8_t *>("DIRECT-go");
    // The first invitation from peer_a returns 0; the identical second one returns 1, so the
    // allowance is used up by the first.
    EXPECT_EQ(hooks().invitation_decision(iface, peer_a, nullptr, own_addr, ssid, 9, &go, bssid, &force, 1,
                                          nullptr, -1),
              0);
    EXPECT_EQ(hooks().invitation_decision(iface, peer_a, nullptr, own_addr, ssid, 9, &go, bssid, &force, 1,
                                          nullptr, -1),
              1);
    // A plain invitation comes from the peer whose group we agreed to join.
    memcpy(conn->auth_join, peer_b, 6);
    // The plain invitation, with persistent set to 0, names peer_b as owner, which matches
    // auth_join, and returns 0.
    EXPECT_EQ(hooks().invitation_decision(iface, peer_a, peer_b, peer_b, ssid, 9, &go, bssid, &force, 0,
                                          nullptr, -1),
              0);
    // None of these decisions removed the stored owner entry.
    EXPECT_NE(entry(go_id), nullptr);
}

TEST_F(Persistent, InvitationEventsNameTheStoredGroup) {
    const int go_id = add_entry(3, own_text, "DIRECT-go", peer_a_text);
    const int cl_id = add_entry(0, peer_b_text, "DIRECT-cl");
    const auto *go_ssid = reinterpret_cast<const uint8_t *>("DIRECT-go");
    const auto *cl_ssid = reinterpret_cast<const uint8_t *>("DIRECT-cl");
    const auto *unknown = reinterpret_cast<const uint8_t *>("DIRECT-zz");
    const std::string a = peer_a_text, b = peer_b_text;
    struct Case {
        const uint8_t *bssid, *ssid;
        uint8_t status;
        int freq;
        std::string event;
    } cases[] = {
        {nullptr, go_ssid, 1, 2437,
         "<3>P2P-INVITATION-RECEIVED sa=" + a + " persistent=" + std::to_string(go_id) + " freq=2437"},
        {nullptr, go_ssid, 1, 0,
         "<3>P2P-INVITATION-RECEIVED sa=" + a + " persistent=" + std::to_string(go_id)},
        {nullptr, cl_ssid, 1, 2437,
         "<3>P2P-INVITATION-RECEIVED sa=" + a + " persistent=" + std::to_string(cl_id)},
        {peer_b, unknown, 1, 2412,
         "<3>P2P-INVITATION-RECEIVED sa=" + a + " go_dev_addr=" + b + " bssid=" + b + " unknown-network"},
        {nullptr, unknown, 1, 2412,
         "<3>P2P-INVITATION-RECEIVED sa=" + a + " go_dev_addr=" + b + " unknown-network"},
        {peer_b, unknown, 0, 2412,
         "<3>P2P-INVITATION-ACCEPTED sa=" + a + " go_dev_addr=" + b + " bssid=" + b + " unknown-network"},
        {nullptr, go_ssid, 7, 2412, ""},
    };
    // Every SSID here is nine bytes long, which is why the length passed is 9.
    for (const Case &c : cases) {
        events.clear();
        // peer_a is the source and peer_b the owner's device address; c.bssid, c.status and c.freq
        // vary with each row of the table.
        hooks().invitation_received(iface, peer_a, c.bssid, c.ssid, 9, peer_b, c.status, c.freq);
        const std::vector<std::string> got = matching("<3>P2P-INVITATION-");
        // gtest builds the message only when the expectation fails, and then got is not empty, so
        // calling front() is valid.
        if (c.event.empty())
            EXPECT_TRUE(got.empty()) << got.front();
        else
            EXPECT_EQ(got, std::vector<std::string>{c.event});
    }

    // Answers to our own invitations.
    events.clear();
    // Without a BSSID the RESULT line ends right after "status=8 "; with peer_b its address
    // follows that space.
    hooks().invitation_result(iface, 8, nullptr, nullptr, peer_a, 0, 0);
    hooks().invitation_result(iface, 1, peer_b, nullptr, peer_b, 0, 0);
    EXPECT_EQ(matching("<3>P2P-INVITATION-RESULT"),
              (std::vector<std::string>{"<3>P2P-INVITATION-RESULT status=8 ",
                                        "<3>P2P-INVITATION-RESULT status=1 " + b}));
}

TEST_F(Persistent, AnUnknownGroupAnswerForgetsThePeer) {
    const int go_id = add_entry(3, own_text, "DIRECT-go", std::string(peer_a_text) + " " + peer_b_text);
    const int cl_id = add_entry(0, peer_b_text, "DIRECT-cl");
    // Creates the persist state so that invite_id can be set as if an invitation of ours were
    // outstanding.
    supp_p2p_persist *st = supp_p2p_persist_of(global, true);
    ASSERT_NE(st, nullptr);
    st->invite_id = go_id;
    // Status 8 to an invitation of the owner entry takes peer_a off its client list.
    hooks().invitation_result(iface, 8, nullptr, nullptr, peer_a, 0, 0);
    EXPECT_EQ(client_list(go_id), (std::vector<std::string>{peer_b_text}));
    // Our client entry of a group whose owner no longer knows it goes.
    st->invite_id = cl_id;
    // For the client entry, the same status removes the entry itself.
    hooks().invitation_result(iface, 8, nullptr, nullptr, peer_b, 0, 0);
    EXPECT_EQ(entry(cl_id), nullptr);
    // Other refusals keep everything.
    st->invite_id = go_id;
    // Status 1 leaves the client list as it was.
    hooks().invitation_result(iface, 1, nullptr, nullptr, peer_b, 0, 0);
    EXPECT_EQ(client_list(go_id), (std::vector<std::string>{peer_b_text}));
}

// ---- commands ------------------------------------------------------------------------

TEST_F(Persistent, CommandArgumentsAreCheckedBeforeAnythingHappens) {
    const int go_id = add_entry(3, own_text, "DIRECT-go", peer_a_text);
    // A block that is not marked as stored, for the "not a stored group" cases below.
    const std::string plain = trim(cmd("ADD_NETWORK"));
    const std::string g = std::to_string(go_id);
    const std::string a = peer_a_text;
    const std::vector<std::string> bad_commands = {
        "P2P_INVITE ",
        "P2P_INVITE persistent",
        "P2P_INVITE persistent=",
        "P2P_INVITE persistent=x",
        "P2P_INVITE persistent=-1",
        "P2P_INVITE persistent=" + plain + " peer=" + a, // not a stored group
        "P2P_INVITE persistent=99 peer=" + a,
        "P2P_INVITE persistent=" + g + " peer=02:00:00:00:aa",
        "P2P_INVITE persistent=" + g + " peer=" + a + " peer=" + a,
        "P2P_INVITE persistent=" + g + " peer=" + a + " freq=0",
        "P2P_INVITE persistent=" + g + " peer=" + a + " pref=-5",
        "P2P_INVITE persistent=" + g + " peer=" + a + " max_oper_chwidth=70",
        "P2P_INVITE persistent=" + g + " peer=" + a + " freq2=-1",
        "P2P_INVITE persistent=" + g + " peer=" + a + " go_dev_addr=" + a,
        "P2P_INVITE persistent=" + g + " peer=" + a + " fast",
        "P2P_INVITE group=wlan0",
        "P2P_INVITE group= peer=" + a,
        "P2P_INVITE group=wlan0 peer=" + a + " freq=2412",
        "P2P_INVITE group=wlan9 peer=" + a, // no such interface
        "P2P_INVITE group=wlan0 peer=" + a, // it runs no group
        "P2P_INVITE group=" + std::string(200, 'w') + " peer=" + a,
        "P2P_INVITE peer=" + a,
        "P2P_INVITE " + std::string(600, 'x'),
        "P2P_REMOVE_CLIENT ",
        "P2P_REMOVE_CLIENT 02:00:00:00:aa",
        "P2P_REMOVE_CLIENT " + a + " x",
        "P2P_REMOVE_CLIENT iface=",
        "P2P_REMOVE_CLIENT iface=zz:00:00:00:aa:01",
        "P2P_GROUP_ADD persistent=",
        "P2P_GROUP_ADD persistent=x",
        "P2P_GROUP_ADD persistent=" + plain,
        "P2P_GROUP_ADD persistent=77",
    };
    // Every bad command must fail, and the checks after the loop show none of them started a group
    // or touched the client list.
    for (const std::string &bad : bad_commands)
        EXPECT_EQ(cmd(bad), "FAIL\n") << bad;
    EXPECT_EQ(iface->ap_iface, nullptr);
    EXPECT_EQ(client_list(go_id), (std::vector<std::string>{peer_a_text}));
    // The same entry accepts a well-formed removal, so the failures above came from the arguments
    // alone.
    EXPECT_EQ(cmd("P2P_REMOVE_CLIENT " + a), "OK\n");
    EXPECT_TRUE(client_list(go_id).empty());
}

TEST_F(Persistent, GroupAddReformsAStoredGroupWithItsOwnCredentials) {
    const int id = add_entry(3, own_text, "DIRECT-stored");
    // The freq= option sets the operating frequency, which shows up in the running block and in
    // the event.
    EXPECT_EQ(cmd("P2P_GROUP_ADD persistent=" + std::to_string(id) + " freq=2437"), "OK\n");
    settle();
    ASSERT_NE(iface->ap_iface, nullptr);
    const wpa_network *s = iface->current_ssid;
    ASSERT_NE(s, nullptr);
    EXPECT_NE(s->id, id); // a temporary block of its own runs the group
    EXPECT_EQ(std::string(reinterpret_cast<char *>(s->ssid.data), s->ssid.len), "DIRECT-stored");
    // Both the passphrase and the SSID come from the stored entry, not newly made ones.
    EXPECT_STREQ(s->passphrase, "persistent-pass");
    EXPECT_EQ(s->frequency, 2437);
    const std::vector<std::string> started = matching("<3>P2P-GROUP-STARTED ");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0], std::string("<3>P2P-GROUP-STARTED wlan0 GO ssid=\"DIRECT-stored\" freq=2437 "
                                      "passphrase=\"persistent-pass\" go_dev_addr=") +
                              own_text + " [PERSISTENT]");
    // The stored entry is updated, not copied; the same group again is no second group.
    EXPECT_EQ(stored(), 1u);
    // Asking for the same stored group again returns OK, while a new autonomous persistent group
    // is refused while this one runs.
    EXPECT_EQ(cmd("P2P_GROUP_ADD persistent=" + std::to_string(id)), "OK\n");
    EXPECT_EQ(cmd("P2P_GROUP_ADD persistent"), "FAIL\n");
    // Removing it leaves the stored entry.
    EXPECT_EQ(cmd("P2P_GROUP_REMOVE wlan0"), "OK\n");
    EXPECT_EQ(iface->ap_iface, nullptr);
    EXPECT_NE(entry(id), nullptr);
    EXPECT_EQ(stored(), 1u);
}

TEST_F(Persistent, AReinvokedOwnerWaitsForItsClientUnderTheFormationTimeout) {
    const int id = add_entry(3, own_text, "DIRECT-go", peer_a_text);
    const auto *ssid = reinterpret_cast<const uint8_t *>("DIRECT-go");
    // Two accepted invitations: the owner the client comes to, and the one it does not.
    for (const bool client_comes : {true, false}) {
        events.clear();
        // Status 0 with own_addr as owner: the invitation to our stored owner group is accepted,
        // and that group starts on 2437.
        hooks().invitation_received(iface, peer_a, nullptr, ssid, 9, own_addr, 0, 2437);
        EXPECT_EQ(matching("<3>P2P-INVITATION-ACCEPTED"),
                  std::vector<std::string>{std::string("<3>P2P-INVITATION-ACCEPTED sa=") + peer_a_text +
                                           " persistent=" + std::to_string(id) + " freq=2437"});
        settle();
        ASSERT_NE(iface->ap_iface, nullptr);
        EXPECT_EQ(matching("<3>P2P-GROUP-STARTED wlan0 GO ssid=\"DIRECT-go\" freq=2437 ").size(), 1u);
        // The group is still forming until a client is authorised or the wait runs out.
        EXPECT_EQ(global->p2p_group_formation, iface);
        if (client_comes) {
            // Authorising peer_b ends formation and adds it behind peer_a in the stored client
            // list.
            supp_p2p_on_go_client_authorized(iface, peer_b);
            EXPECT_EQ(global->p2p_group_formation, nullptr);
            EXPECT_EQ(client_list(id), (std::vector<std::string>{peer_a_text, peer_b_text}));
        }
        // Runs the loop one unit past the reinvoke wait, which is when a group that nobody joined
        // fails.
        run(SUPP_P2P_REINVOKE_GO_WAIT + 1);
        EXPECT_EQ(matching("<3>P2P-GROUP-FORMATION-FAILURE").empty(), client_comes);
        EXPECT_EQ(iface->ap_iface != nullptr, client_comes);
        if (client_comes) {
            // Removed by hand so the next pass starts with no AP running.
            EXPECT_EQ(cmd("P2P_GROUP_REMOVE wlan0"), "OK\n");
        } else {
            EXPECT_EQ(matching("<3>P2P-GROUP-REMOVED wlan0 GO reason=FORMATION_FAILED").size(), 1u);
        }
        // Whether the group was removed or failed, the stored entry is still there.
        EXPECT_NE(entry(id), nullptr);
    }
}

TEST_F(Persistent, InvitationsReachTheModuleWithTheStoredGroup) {
    const int go_id = add_entry(3, own_text, "DIRECT-go", peer_a_text);
    const int cl_id = add_entry(0, peer_a_text, "DIRECT-cl");
    // The peer is known with its listen channel from a probe request.
    Bytes p2p = {0x50, 0x6f, 0x9a, 0x09, 2, 2, 0, 0x25, 0, 6, 5, 0, 'X', 'X', 4, 81, 6};
    const Bytes d = device_info(peer_a);
    p2p.insert(p2p.end(), d.begin(), d.end());
    const Bytes ies = cat({ie(0, {'D', 'I', 'R', 'E', 'C', 'T', '-'}), ie(221, p2p)});
    p2p_module *p2p_mod = static_cast<p2p_module *>(global->p2p);
    // The peer table learns peer_a from this probe request, including its listen channel.
    p2p_peer_from_probe_request(p2p_mod, peer_a, ies.data(), ies.size());
    const std::string a = peer_a_text;

    // An owner's entry: this device will own the group, under its own address.
    EXPECT_EQ(cmd("P2P_INVITE persistent=" + std::to_string(go_id)), "FAIL\n"); // whom?
    // peer_b was never heard in this test, and the command fails.
    EXPECT_EQ(cmd("P2P_INVITE persistent=" + std::to_string(go_id) + " peer=" + peer_b_text), "FAIL\n");
    ASSERT_EQ(cmd("P2P_INVITE persistent=" + std::to_string(go_id) + " peer=" + a), "OK\n");
    EXPECT_EQ(p2p_mod->inv_role, P2P_INVITE_ROLE_GO);
    // An owner's invitation is persistent and gives this device's own address as the BSSID.
    EXPECT_TRUE(p2p_mod->inv_persistent && p2p_mod->inv_bssid_set);
    EXPECT_EQ(memcmp(p2p_mod->inv_bssid, own_addr, 6), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p2p_mod->inv_ssid), p2p_mod->inv_ssid_len), "DIRECT-go");
    // invite_id remembers which stored entry was invited, so the answer to the invitation can
    // update that entry.
    EXPECT_EQ(supp_p2p_persist_of(global, false)->invite_id, go_id);
    // The peer that is expected back may invite us in turn.
    EXPECT_EQ(memcmp(supp_p2p_conn_of(iface, false)->auth_join, peer_a, 6), 0);

    // A client's entry invites its owner.
    ASSERT_EQ(cmd("P2P_INVITE persistent=" + std::to_string(cl_id)), "OK\n");
    EXPECT_EQ(p2p_mod->inv_role, P2P_INVITE_ROLE_CLIENT);
    EXPECT_FALSE(p2p_mod->inv_bssid_set);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p2p_mod->inv_ssid), p2p_mod->inv_ssid_len), "DIRECT-cl");
    EXPECT_EQ(supp_p2p_persist_of(global, false)->invite_id, cl_id);

    // Into the group this device runs.
    const int own_id = start_persistent_go();
    ASSERT_GE(own_id, 0);
    // Inviting into the running group clears invite_id to -1 and records wlan0 as the group being
    // invited to.
    ASSERT_EQ(cmd("P2P_INVITE group=wlan0 peer=" + a), "OK\n");
    EXPECT_EQ(p2p_mod->inv_role, P2P_INVITE_ROLE_ACTIVE_GO);
    EXPECT_EQ(supp_p2p_persist_of(global, false)->invite_id, -1);
    EXPECT_EQ(global->p2p_invite_group, iface);
}

TEST_F(Persistent, PeerReplyNamesTheStoredGroupWithThePeer) {
    const int id = add_entry(0, peer_a_text, "DIRECT-cl");
    // The peer becomes known from a probe request with its P2P element.
    const Bytes dev_info = device_info(peer_a);
    Bytes p2p = {0x50, 0x6f, 0x9a, 0x09, 2, 2, 0, 0x25, 0};
    p2p.insert(p2p.end(), dev_info.begin(), dev_info.end());
    const Bytes ies = cat({ie(0, {'D', 'I', 'R', 'E', 'C', 'T', '-'}), ie(221, p2p)});
    p2p_peer_from_probe_request(static_cast<p2p_module *>(global->p2p), peer_a, ies.data(), ies.size());
    // P2P_PEER answers in lines; one of them is "persistent=<id>" naming the stored entry for that
    // peer.
    const std::string reply = cmd(std::string("P2P_PEER ") + peer_a_text);
    ASSERT_NE(reply, "FAIL\n");
    EXPECT_NE(reply.find("\npersistent=" + std::to_string(id) + "\n"), std::string::npos) << reply;
}

} // namespace
