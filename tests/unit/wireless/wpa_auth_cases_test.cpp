// The authenticator's other roads: group rekeys around stations in other states, strict
// rekeying, 802.1X keys and the PMKSA cache, retransmission timing, missing entropy, the
// SNonce update, the elements and key data, the P2P address pool (wpa_auth_fixture.h).
#include "wpa_auth_fixture.h"

namespace {

// ---- group rekeys, 802.1X keys and retransmission timing ----------------------------

TEST(WpaAuthRekey, StationInPtkStartIsSkippedAndGetsTheNewGtkInMessage3) {
    Auth a(Rsn);
    ASSERT_EQ(wpa_auth_init_keys(a.auth), 0);
    Station done(a, SPA, a.psks[0]);
    complete_four_way(done);
    Bytes late_addr = SPA;
    late_addr[5] = 0x99;
    Station late(a, late_addr, a.psks[0]);
    late.associate();
    const peer::Key late_m1 = Station::last(a);
    const size_t before = a.sent.size();
    eloop_run_due(600, 0); // the rekey interval; the late station's 1/4 timer fires as well
    size_t group_msgs = 0;
    for (size_t i = before; i < a.sent.size(); i++) {
        peer::Key k;
        ASSERT_TRUE(peer::Key::parse(a.sent[i].frame.data(), a.sent[i].frame.size(), k));
        if (!(k.info & peer::KeyTypePairwise)) {
            EXPECT_EQ(a.sent[i].addr, SPA) << "only the finished station takes part in the rekey";
            group_msgs++;
        }
    }
    ASSERT_EQ(group_msgs, 1u);
    int idx = 0;
    peer::Key g1;
    for (size_t i = a.sent.size(); i-- > before;)
        if (a.sent[i].addr == SPA) {
            ASSERT_TRUE(peer::Key::parse(a.sent[i].frame.data(), a.sent[i].frame.size(), g1));
            break;
        }
    const Bytes new_gtk = done.gtk_of(g1, &idx);
    EXPECT_EQ(idx, 2);
    // The late station answers its latest 1/4 and gets the new GTK, at index 2.
    peer::Key late_latest;
    for (size_t i = a.sent.size(); i-- > 0;)
        if (a.sent[i].addr == late_addr) {
            ASSERT_TRUE(peer::Key::parse(a.sent[i].frame.data(), a.sent[i].frame.size(), late_latest));
            break;
        }
    EXPECT_EQ(late_latest.nonce, late_m1.nonce);
    late.receive(late.msg2(late_latest).signed_bytes(late.ptk.kck));
    peer::Key m3 = Station::last(a);
    ASSERT_EQ(a.sent.back().addr, late_addr);
    int late_idx = 0;
    EXPECT_EQ(late.gtk_of(m3, &late_idx), new_gtk);
    EXPECT_EQ(late_idx, 2);
}

// The station that owes its 2/2 when a rekey begins: a group key request of the other
// station starts the rekey, which it answers at once.
struct OwedRekey {
    Auth a{Rsn};
    Station fast{a, SPA, a.psks[0]};
    Bytes slow_addr = [] {
        Bytes b = SPA;
        b[5] = 0x99;
        return b;
    }();
    Station slow{a, slow_addr, a.psks[0]};
    size_t keys_before = 0;

    void join() {
        ASSERT_EQ(wpa_auth_init_keys(a.auth), 0);
        complete_four_way(fast);
        complete_four_way(slow);
        keys_before = a.keys.size();
    }
    // The frames sent to an address from the from'th frame on.
    size_t sent_to(const Bytes &addr, size_t from) const {
        size_t n = 0;
        for (size_t i = from; i < a.sent.size(); i++)
            n += a.sent[i].addr == addr;
        return n;
    }
    peer::Key last_to(const Bytes &addr) const {
        peer::Key k;
        for (size_t i = a.sent.size(); i-- > 0;)
            if (a.sent[i].addr == addr) {
                EXPECT_TRUE(peer::Key::parse(a.sent[i].frame.data(), a.sent[i].frame.size(), k));
                break;
            }
        return k;
    }
    // The fast station's group key request (with its replay counter's last byte).
    void request(uint8_t replay) {
        peer::Key req;
        req.type = fast.type();
        req.info = static_cast<uint16_t>(Rsn.version | peer::Mic | peer::Secure | peer::Request);
        req.replay = Bytes{0, 0, 0, 0, 0, 0, 0, replay};
        fast.receive(req.signed_bytes(fast.ptk.kck));
    }
    void fast_answers() { fast.receive(fast.group2(last_to(SPA)).signed_bytes(fast.ptk.kck)); }
    // The i'th frame the AP sent, parsed into k: true when it went to the slow station;
    // the fast one answers a 1/2 of its own at once.
    bool for_slow(size_t i, peer::Key &k) {
        const Auth::Sent &sent = a.sent[i];
        EXPECT_TRUE(peer::Key::parse(sent.frame.data(), sent.frame.size(), k));
        if (sent.addr != SPA) return true;
        if (!(k.info & peer::KeyTypePairwise)) fast.receive(fast.group2(k).signed_bytes(fast.ptk.kck));
        return false;
    }
    // A rekey the fast station has answered: it waits for the slow one alone.
    void rekey(uint8_t replay) {
        request(replay);
        fast_answers();
        const wpa_auth_group *group = a.auth->group;
        EXPECT_EQ(group->wpa_group_state, WPA_GROUP_SETKEYS);
        EXPECT_EQ(group->GKeyDoneStations, 1);
        EXPECT_TRUE(broadcast_keys().empty()) << "no broadcast key before the slow station has it";
    }
    // The broadcast keys installed since the stations joined.
    std::vector<InstalledKey> broadcast_keys() const {
        std::vector<InstalledKey> out;
        for (size_t i = keys_before; i < a.keys.size(); i++)
            if (a.keys[i].addr == Broadcast) out.push_back(a.keys[i]);
        return out;
    }
    // The update ended: nobody left to wait for, and the one new broadcast key is gtk at
    // idx.
    void expect_done(int idx, const Bytes &gtk) const {
        const wpa_auth_group *group = a.auth->group;
        EXPECT_EQ(group->GKeyDoneStations, 0);
        EXPECT_EQ(group->wpa_group_state, WPA_GROUP_SETKEYSDONE);
        const auto keys = broadcast_keys();
        ASSERT_EQ(keys.size(), 1u);
        EXPECT_EQ(keys[0].idx, idx);
        EXPECT_EQ(keys[0].key, gtk);
    }
};

// A rekey that begins while a station still owes its 2/2 for the one before counts that
// station once: the broadcast key waits for its answer, and the count ends at zero, never
// below. The other station asks for both rekeys and answers at once.
TEST(WpaAuthRekey, SecondRekeyWaitsForTheStationThatOwesItsAnswer) {
    OwedRekey r;
    r.join();
    const wpa_auth_group *group = r.a.auth->group;
    for (int round = 1; round <= 2; round++) {
        SCOPED_TRACE(round);
        r.request(static_cast<uint8_t>(0xa0 + round));
        ASSERT_EQ(group->wpa_group_state, WPA_GROUP_SETKEYS);
        EXPECT_EQ(group->GKeyDoneStations, 2);
        r.fast_answers();
        EXPECT_EQ(group->GKeyDoneStations, 1);
        EXPECT_EQ(group->wpa_group_state, WPA_GROUP_SETKEYS) << "the slow station has not answered";
        EXPECT_TRUE(r.broadcast_keys().empty()) << "no new broadcast key yet";
    }
    // The slow station's 1/2 is resent with the second rekey's GTK; its answer ends both.
    eloop_run_due(1, 0);
    const peer::Key g1 = r.last_to(r.slow_addr);
    int idx = 0;
    const Bytes gtk = r.slow.gtk_of(g1, &idx);
    r.slow.receive(r.slow.group2(g1).signed_bytes(r.slow.ptk.kck));
    r.expect_done(idx, gtk);
}

// A station that goes without a deauthentication or disassociation event while the
// update waits for it only (its timer, a session timeout, a refused reassociation):
// the update ends at once, the new GTK in the driver at its index.
TEST(WpaAuthRekey, StationFreedWithoutAnEventEndsTheUpdateThatWaitedForIt) {
    OwedRekey r;
    r.join();
    r.rekey(0xa1);
    int idx = 0;
    const Bytes gtk = r.fast.gtk_of(r.last_to(SPA), &idx);
    r.a.stations.erase(std::find(r.a.stations.begin(), r.a.stations.end(), r.slow.sm));
    wpa_auth_station_free(r.slow.sm);
    r.expect_done(idx, gtk);
}

// A 2/2 that answers the first rekey's 1/2 after the second rekey began does not end the
// second: the station holds the first rekey's GTK, not the one that would go into the
// driver at the index where it still has the old key. Its answer to the second rekey's
// 1/2 (the retransmission) ends it.
TEST(WpaAuthRekey, AnswerToAnEarlierRekeysMessageDoesNotEndTheCurrentOne) {
    OwedRekey r;
    r.join();
    r.rekey(0xa1);
    const peer::Key first = r.last_to(r.slow_addr);
    r.rekey(0xa2);
    // The late answer to the first: the update still waits.
    r.slow.receive(r.slow.group2(first).signed_bytes(r.slow.ptk.kck));
    EXPECT_EQ(r.a.auth->group->GKeyDoneStations, 1);
    EXPECT_EQ(r.a.auth->group->wpa_group_state, WPA_GROUP_SETKEYS);
    EXPECT_TRUE(r.broadcast_keys().empty()) << "no broadcast key before the station has it";

    eloop_run_due(1, 0);
    const peer::Key second = r.last_to(r.slow_addr);
    ASSERT_NE(second.replay, first.replay);
    int idx = 0, fast_idx = 0;
    const Bytes gtk = r.slow.gtk_of(second, &idx);
    EXPECT_EQ(gtk, r.fast.gtk_of(r.last_to(SPA), &fast_idx));
    EXPECT_EQ(idx, fast_idx);
    r.slow.receive(r.slow.group2(second).signed_bytes(r.slow.ptk.kck));
    r.expect_done(idx, gtk);
}

// A station that still owes its 2/2 after the last copy of a rekey's 1/2 when the next
// rekey begins gets a 1/2 with the new GTK at once. Its answer to the earlier rekey's last
// copy, crossing the new 1/2, ends nothing but starts its tries afresh: four copies of the
// new 1/2 before the AP would give up. Its answer to the new rekey's first copy, crossing
// the retransmissions, ends the update. The station stays and has the new GTK.
TEST(WpaAuthRekey, StationOwingItsAnswerToTheLastTryGetsTheNextRekeyAfresh) {
    OwedRekey r;
    r.join();
    const size_t before_first = r.a.sent.size();
    r.rekey(0xa1);
    for (int copy = 2; copy <= 4; copy++)
        eloop_run_due(1, 0);
    ASSERT_EQ(r.sent_to(r.slow_addr, before_first), 4u);
    const peer::Key last_try = r.last_to(r.slow_addr);

    const size_t before_second = r.a.sent.size();
    r.rekey(0xa2);
    EXPECT_EQ(r.sent_to(r.slow_addr, before_second), 1u) << "a 1/2 of the new rekey at once";
    const peer::Key fresh = r.last_to(r.slow_addr);
    int idx = 0, fast_idx = 0;
    const Bytes gtk = r.slow.gtk_of(fresh, &idx);
    EXPECT_EQ(gtk, r.fast.gtk_of(r.last_to(SPA), &fast_idx));
    EXPECT_EQ(idx, fast_idx);

    r.slow.receive(r.slow.group2(last_try).signed_bytes(r.slow.ptk.kck));
    EXPECT_EQ(r.a.auth->group->GKeyDoneStations, 1);
    EXPECT_EQ(r.a.auth->group->wpa_group_state, WPA_GROUP_SETKEYS);

    for (int copy = 2; copy <= 4; copy++) {
        SCOPED_TRACE(copy);
        eloop_run_due(1, 0);
        int copy_idx = 0;
        EXPECT_EQ(r.slow.gtk_of(r.last_to(r.slow_addr), &copy_idx), gtk);
    }
    EXPECT_EQ(r.sent_to(r.slow_addr, before_second), 4u);
    EXPECT_TRUE(r.a.disconnects.empty()) << "the count of tries starts again with the late answer";

    r.slow.receive(r.slow.group2(fresh).signed_bytes(r.slow.ptk.kck));
    r.expect_done(idx, gtk);
    EXPECT_TRUE(r.a.disconnects.empty());
    EXPECT_EQ(wpa_auth_station_ptk_state(r.slow.sm), WPA_PTK_PTKINITDONE);
    EXPECT_EQ(wpa_auth_station_group_state(r.slow.sm), WPA_PTK_GROUP_IDLE);
}

// Rekeys that begin faster than a station's four tries of 1/2, by each trigger: the
// other station's group key request every 2 s, a rekey timer of 3 s, strict rekeying with
// a station leaving every 3 s. A station that never answers a 1/2 is sent away all the
// same once its four tries ran out (each rekey in between sends it the new GTK at once,
// within the try that runs); the group then installs its key, the GTK the answering
// station holds, at its index. So too after a single rekey when the station answers its
// first 1/2 with a verified request of its own and then no 1/2: a pairwise key request
// or a Michael MIC failure report, whose new 4-way handshake it completes, or a request
// with a MAC address KDE. The request stops none of its tries.
TEST(WpaAuthRekey, SilentStationIsSentAwayAfterItsFourTriesHoweverOftenRekeysBegin) {
    struct Trigger {
        const char *name;
        int group_rekey; // s
        bool strict;
        int request_every, leave_every; // s, 0: never; 100: once, at the start
        // The silent station's answer to its first 1/2 (0: none): a request with this
        // key information, and with a MAC address KDE when mac_kde.
        uint16_t silent_request = 0;
        bool mac_kde = false;
    };
    const Trigger triggers[] = {
        {"the other station's group key request every 2 s", 600, false, 2, 0},
        {"a rekey timer of 3 s", 3, false, 0, 0},
        {"strict rekeying, a station leaving every 3 s", 0, true, 0, 3},
        {"one rekey, the silent station's pairwise key request", 600, false, 100, 0,
         peer::Request | peer::KeyTypePairwise},
        {"one rekey, the silent station's request with a MAC address KDE", 600, false, 100, 0, peer::Request,
         true},
        {"one rekey, the silent station's Michael MIC failure report", 600, false, 100, 0,
         peer::Request | peer::Error | peer::KeyTypePairwise},
    };
    for (const Trigger &t : triggers) {
        SCOPED_TRACE(t.name);
        wpa_auth_config conf = default_conf(Rsn);
        conf.wpa_group_rekey = t.group_rekey;
        conf.wpa_strict_rekey = t.strict;
        Auth a(Rsn, &conf);
        ASSERT_EQ(wpa_auth_init_keys(a.auth), 0);
        // The answering stations: the first stays, the others leave in turn.
        std::vector<std::unique_ptr<Station>> answering;
        for (int i = 0; i < 12; i++) {
            Bytes addr = SPA;
            addr[5] = static_cast<uint8_t>(0x10 + i);
            answering.push_back(std::make_unique<Station>(a, addr, a.psks[0]));
            complete_four_way(*answering.back());
        }
        Station &stays = *answering[0];
        Bytes silent_addr = SPA;
        silent_addr[5] = 0x99;
        Station silent(a, silent_addr, a.psks[0]);
        complete_four_way(silent);
        const size_t keys_before = a.keys.size(), sent_before = a.sent.size();

        size_t seen = a.sent.size();
        bool silent_asked = false;
        auto answer = [&] {
            for (; seen < a.sent.size(); seen++) {
                const Auth::Sent sent = a.sent[seen];
                peer::Key k;
                ASSERT_TRUE(peer::Key::parse(sent.frame.data(), sent.frame.size(), k));
                for (auto &s : answering)
                    if (s->sm && s->addr == sent.addr && !(k.info & peer::KeyTypePairwise))
                        s->receive(s->group2(k).signed_bytes(s->ptk.kck));
                if (sent.addr != silent_addr || !t.silent_request) continue;
                if (k.info & peer::KeyTypePairwise) {
                    // The new 4-way handshake its request started: it answers 1/4 and 3/4.
                    silent.receive(k.info & peer::Mic ? silent.msg4(k).signed_bytes(silent.ptk.kck)
                                                      : silent.msg2(k).signed_bytes(silent.ptk.kck));
                } else if (!silent_asked) {
                    silent_asked = true;
                    peer::Key req;
                    req.type = silent.type();
                    req.info =
                        static_cast<uint16_t>(Rsn.version | peer::Mic | peer::Secure | t.silent_request);
                    req.replay = Bytes{0, 0, 0, 0, 0, 0, 0, 1};
                    if (t.mac_kde) {
                        req.data = unhex("dd0a000fac03");
                        req.data.insert(req.data.end(), stays.addr.begin(), stays.addr.end());
                    }
                    silent.receive(req.signed_bytes(silent.ptk.kck));
                }
            }
        };
        auto leave = [&](Station &s) {
            a.stations.erase(std::find(a.stations.begin(), a.stations.end(), s.sm));
            wpa_auth_station_free(s.sm);
            s.sm = nullptr;
        };
        uint8_t replay = 0;
        size_t leaving = 1;
        for (int tenth = 0; tenth < 300 && a.disconnects.empty(); tenth++) {
            if (t.request_every && tenth % (t.request_every * 10) == 0) {
                peer::Key req;
                req.type = stays.type();
                req.info = static_cast<uint16_t>(Rsn.version | peer::Mic | peer::Secure | peer::Request);
                req.replay = Bytes{0, 0, 0, 0, 0, 0, 0, ++replay};
                stays.receive(req.signed_bytes(stays.ptk.kck));
            }
            if (t.leave_every && tenth % (t.leave_every * 10) == 0 && leaving < answering.size())
                leave(*answering[leaving++]);
            answer();
            eloop_run_due(0, 100000);
            answer();
        }
        if (t.silent_request) {
            EXPECT_TRUE(silent_asked);
            // A new 4-way handshake ends with a new pairwise key.
            EXPECT_EQ(a.keys_for(silent_addr), t.silent_request & peer::KeyTypePairwise ? 2u : 1u);
        }
        EXPECT_EQ(a.disconnects.size(), 1u) << "the silent station is still there after 30 s of rekeys";
        if (a.disconnects.size() != 1) continue;
        EXPECT_EQ(a.disconnects[0], std::make_pair(silent_addr, 2));

        // Its four tries of 1/2, and at most one copy with the new GTK for each rekey that
        // began during them (the staying station had a 1/2 of each rekey).
        size_t to_silent = 0, rekeys = 0;
        peer::Key last_to_stays;
        for (size_t i = sent_before; i < a.sent.size(); i++) {
            peer::Key k;
            ASSERT_TRUE(peer::Key::parse(a.sent[i].frame.data(), a.sent[i].frame.size(), k));
            to_silent += a.sent[i].addr == silent_addr && !(k.info & peer::KeyTypePairwise);
            if (a.sent[i].addr == stays.addr) {
                rekeys++;
                ASSERT_TRUE(peer::Key::parse(a.sent[i].frame.data(), a.sent[i].frame.size(), last_to_stays));
            }
        }
        EXPECT_GE(to_silent, 4u);
        EXPECT_LE(to_silent, 4u + rekeys - 1);

        // The update waited for the silent station alone: its key is in the driver now.
        const wpa_auth_group *group = a.auth->group;
        EXPECT_EQ(group->wpa_group_state, WPA_GROUP_SETKEYSDONE);
        EXPECT_EQ(group->GKeyDoneStations, 0);
        size_t broadcast_keys = 0;
        for (size_t i = keys_before; i < a.keys.size(); i++)
            broadcast_keys += a.keys[i].addr == Broadcast;
        ASSERT_GT(broadcast_keys, 0u);
        int idx = 0, stays_idx = 0;
        EXPECT_EQ(a.key_for(Broadcast, &idx), stays.gtk_of(last_to_stays, &stays_idx));
        EXPECT_EQ(idx, stays_idx);
    }
}

// A late 2/2 starts the count of tries again only when it is the station's own (its MIC
// verifies) and only once: neither a forged one nor a copy of the real one replayed after
// every later try keeps a station that answers nothing else beyond its four tries.
TEST(WpaAuthRekey, OnlyTheStationsOwnLateAnswerStartsItsTriesAgainAndOnlyOnce) {
    struct Case {
        const char *name;
        bool own;
        size_t sent_after; // 1/2 to the station from the second rekey on
    };
    const Case cases[] = {
        {"a forged late answer", false, 2},                         // the new GTK, the fourth try
        {"its own late answer, replayed after every try", true, 4}, // the new GTK, three tries
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OwedRekey r;
        r.join();
        r.rekey(0xa1);
        eloop_run_due(1, 0);
        eloop_run_due(1, 0);
        const peer::Key third_try = r.last_to(r.slow_addr);
        const size_t before = r.a.sent.size();
        r.rekey(0xa2);
        peer::Key late = r.slow.group2(third_try);
        const Bytes frame =
            c.own ? late.signed_bytes(r.slow.ptk.kck) : (late.mic = Bytes(16, 0xee), late.bytes());
        for (int i = 0; i < 8 && r.a.disconnects.empty(); i++) {
            r.slow.receive(frame);
            eloop_run_due(1, 0);
        }
        ASSERT_EQ(r.a.disconnects.size(), 1u);
        EXPECT_EQ(r.a.disconnects[0], std::make_pair(r.slow_addr, 2));
        EXPECT_EQ(r.sent_to(r.slow_addr, before), c.sent_after);
    }
}

// The kind of a frame the AP sent.
bool is_msg1(const peer::Key &k) {
    return (k.info & peer::KeyTypePairwise) && (k.info & peer::Ack) && !(k.info & peer::Mic);
}
bool is_msg3(const peer::Key &k) {
    return (k.info & peer::KeyTypePairwise) && (k.info & peer::Ack) && (k.info & peer::Mic);
}

// A station's EAPOL-Key request (key information beside MIC and Secure) under its KCK.
Bytes request_frame(const Station &s, uint16_t what, uint64_t replay) {
    peer::Key req;
    req.type = s.type();
    req.info = static_cast<uint16_t>(s.a.profile.version | peer::Mic | peer::Secure | what);
    for (int i = 0; i < 8; i++)
        req.replay[static_cast<size_t>(i)] = static_cast<uint8_t>(replay >> (56 - 8 * i));
    return req.signed_bytes(s.ptk.kck);
}

// A new 4-way handshake that the station asks for, or the PTK rekey timer starts, sends
// message 1/4 four times whatever the last handshake took: the station that answered the
// last 3/4 at its first, second or fourth copy and then says nothing more gets four copies
// of the new 1/4 and is sent away (reason 2) only when the fourth one times out.
TEST(WpaAuthRekey, NewHandshakeHasItsFourTriesHoweverManyCopiesOfMessage3TheLastOneTook) {
    struct Trigger {
        const char *name;
        uint16_t request; // 0: the PTK rekey timer
    };
    const Trigger triggers[] = {
        {"pairwise key request", peer::Request | peer::KeyTypePairwise},
        {"Michael MIC failure report", peer::Request | peer::Error | peer::KeyTypePairwise},
        {"PTK rekey timer", 0},
    };
    auto run = [](const Trigger &t, int copies) {
        wpa_auth_config conf = default_conf(Rsn);
        conf.wpa_group_rekey = 0;
        conf.wpa_ptk_rekey = 3600;
        Auth a(Rsn, &conf);
        ASSERT_EQ(wpa_auth_init_keys(a.auth), 0);
        Station s(a, SPA, a.psks[0]);
        s.associate();
        s.receive(s.msg2(Station::last(a)).signed_bytes(s.ptk.kck));
        for (int c = 1; c < copies; c++)
            eloop_run_due(1, 0);
        ASSERT_EQ(a.sent.size(), 1u + static_cast<size_t>(copies));
        s.receive(s.msg4(Station::last(a)).signed_bytes(s.ptk.kck));
        ASSERT_EQ(wpa_auth_station_ptk_state(s.sm), WPA_PTK_PTKINITDONE);

        const size_t before = a.sent.size();
        if (t.request)
            s.receive(request_frame(s, t.request, 0xa0));
        else
            eloop_run_due(3600, 0);
        for (int second = 0; second < 10 && a.disconnects.empty(); second++)
            eloop_run_due(1, 0);
        size_t msg1s = 0;
        for (size_t i = before; i < a.sent.size(); i++) {
            peer::Key k;
            ASSERT_TRUE(peer::Key::parse(a.sent[i].frame.data(), a.sent[i].frame.size(), k));
            msg1s += is_msg1(k);
        }
        EXPECT_EQ(msg1s, 4u) << "copies of the new message 1/4";
        ASSERT_EQ(a.disconnects.size(), 1u);
        EXPECT_EQ(a.disconnects[0], std::make_pair(SPA, 2));
        EXPECT_TRUE(a.logged("PTKSTART: Retry limit 4 reached"));
    };
    for (const Trigger &t : triggers)
        for (int copies : {1, 2, 4}) {
            SCOPED_TRACE(std::string(t.name) + ", 4/4 to copy " + std::to_string(copies) + " of 3/4");
            run(t, copies);
        }
}

// A rekey while a station's message 3/4 waits for its answer passes the station over (it
// is not in PTKINITDONE). When the station then answers a 3/4 that went out before the
// rekey, it holds the GTK the rekey replaced: it gets the current one in a group message
// 1/2 at once, and an update that still waits for the other station waits for it too, so
// the new broadcast key goes into the driver only once both hold it. A station that
// answers the 3/4 resent after the rekey has the current GTK and gets no 1/2.
TEST(WpaAuthRekey, StationThatAnswersAMessage3FromBeforeARekeyGetsTheCurrentGtk) {
    enum When { UpdateEnded, UpdateWaits, AnswersTheResent3of4 };
    struct Case {
        const char *name;
        When when;
    };
    const Case cases[] = {
        {"the update ended before its 4/4", UpdateEnded},
        {"the update still waits for the other station", UpdateWaits},
        {"it answers the 3/4 resent after the rekey", AnswersTheResent3of4},
    };
    auto run = [&](const Case &c) {
        OwedRekey r; // fast: joined and asks for the rekey; slow: joins while it begins
        ASSERT_EQ(wpa_auth_init_keys(r.a.auth), 0);
        complete_four_way(r.fast);
        r.keys_before = r.a.keys.size();
        r.slow.associate();
        r.slow.receive(r.slow.msg2(Station::last(r.a)).signed_bytes(r.slow.ptk.kck));
        const peer::Key old_m3 = Station::last(r.a);
        ASSERT_TRUE(is_msg3(old_m3));
        int old_idx = 0;
        const Bytes old_gtk = r.slow.gtk_of(old_m3, &old_idx);

        r.request(0xa1);
        const wpa_auth_group *group = r.a.auth->group;
        ASSERT_EQ(group->wpa_group_state, WPA_GROUP_SETKEYS);
        EXPECT_EQ(group->GKeyDoneStations, 1) << "the slow station is passed over";
        int idx = 0;
        const Bytes gtk = r.fast.gtk_of(r.last_to(SPA), &idx);
        ASSERT_NE(gtk, old_gtk);
        if (c.when != UpdateWaits) {
            r.fast_answers();
            ASSERT_EQ(group->wpa_group_state, WPA_GROUP_SETKEYSDONE);
            ASSERT_EQ(r.broadcast_keys().size(), 1u);
        }
        peer::Key answered = old_m3;
        if (c.when == AnswersTheResent3of4) {
            eloop_run_due(1, 0);
            answered = r.last_to(r.slow_addr);
            ASSERT_TRUE(is_msg3(answered));
            int resent_idx = 0;
            ASSERT_EQ(r.slow.gtk_of(answered, &resent_idx), gtk);
        }
        const size_t before = r.a.sent.size();
        r.slow.receive(r.slow.msg4(answered).signed_bytes(r.slow.ptk.kck));
        ASSERT_EQ(wpa_auth_station_ptk_state(r.slow.sm), WPA_PTK_PTKINITDONE);
        if (c.when == AnswersTheResent3of4) {
            EXPECT_EQ(r.sent_to(r.slow_addr, before), 0u) << "it has the current GTK";
            EXPECT_EQ(wpa_auth_station_group_state(r.slow.sm), WPA_PTK_GROUP_IDLE);
            r.expect_done(idx, gtk);
            return;
        }
        ASSERT_EQ(r.sent_to(r.slow_addr, before), 1u) << "a group message 1/2 at once";
        const peer::Key g1 = r.last_to(r.slow_addr);
        ASSERT_FALSE(g1.info & peer::KeyTypePairwise);
        int g1_idx = 0;
        EXPECT_EQ(r.slow.gtk_of(g1, &g1_idx), gtk);
        EXPECT_EQ(g1_idx, idx);
        if (c.when == UpdateWaits) {
            EXPECT_EQ(group->GKeyDoneStations, 2);
            r.fast_answers();
            EXPECT_EQ(group->wpa_group_state, WPA_GROUP_SETKEYS) << "the update waits for the slow station";
            EXPECT_TRUE(r.broadcast_keys().empty());
        }
        r.slow.receive(r.slow.group2(g1).signed_bytes(r.slow.ptk.kck));
        EXPECT_EQ(wpa_auth_station_group_state(r.slow.sm), WPA_PTK_GROUP_IDLE);
        r.expect_done(idx, gtk);
        EXPECT_TRUE(r.a.disconnects.empty());
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        run(c);
    }
}

// A station that answers a group message 1/2 with a request for a new PTK and then every
// message 3/4 with another request (never a 4/4) cannot hold the AP: a request while a
// 4-way handshake runs starts nothing, its 3/4 is resent and the station sent away after
// four copies. A group update that waited for it then installs its key. So too without
// an update, for a station that starts the loop with a request of its own; unpaced, or
// with half a second before each request.
TEST(WpaAuthRekey, StationAnsweringEveryMessage3WithARequestIsSentAwayWithinSeconds) {
    struct Case {
        const char *name;
        uint16_t request;
        bool update; // a group update waits for the station
        int pace;    // tenths of a second before each request
    };
    const uint16_t pairwise = peer::Request | peer::KeyTypePairwise;
    const uint16_t mic_failure = peer::Request | peer::Error | peer::KeyTypePairwise;
    const Case cases[] = {
        {"pairwise key requests during an update, unpaced", pairwise, true, 0},
        {"pairwise key requests during an update, 0.5 s apart", pairwise, true, 5},
        {"Michael MIC failure reports during an update, unpaced", mic_failure, true, 0},
        {"pairwise key requests without an update, unpaced", pairwise, false, 0},
        {"pairwise key requests without an update, 0.5 s apart", pairwise, false, 5},
    };
    auto run = [&](const Case &c) {
        OwedRekey r; // fast: answers at once; slow: the looping station
        r.join();
        Station &loop = r.slow;
        uint64_t replay = 0x10;
        int due = -1; // the tenth at which the looping station sends its next request
        size_t seen = r.a.sent.size(), handled = 0, handshakes = 0;
        if (c.update)
            r.request(0xa1);
        else
            due = 0;
        int tenth = 0;
        for (; tenth < 300 && r.a.disconnects.empty() && handled < 5000; tenth++) {
            for (bool more = true; more && r.a.disconnects.empty() && handled < 5000;) {
                more = false;
                if (due == tenth) {
                    due = -1;
                    loop.receive(request_frame(loop, c.request, ++replay));
                    more = true;
                }
                for (; seen < r.a.sent.size() && handled < 5000; seen++, handled++) {
                    peer::Key k;
                    if (!r.for_slow(seen, k)) continue;
                    if (is_msg1(k)) {
                        handshakes++;
                        loop.receive(loop.msg2(k).signed_bytes(loop.ptk.kck));
                    } else if (due < 0) {
                        due = tenth + c.pace; // a 3/4 or a group 1/2: a request
                    }
                    more = true;
                }
            }
            eloop_run_due(0, 100000);
        }
        ASSERT_EQ(r.a.disconnects.size(), 1u) << handshakes << " handshakes in " << tenth / 10.0 << " s";
        EXPECT_EQ(r.a.disconnects[0], std::make_pair(r.slow_addr, 2));
        EXPECT_LE(tenth, 60) << "sent away within seconds";
        EXPECT_EQ(handshakes, 1u) << "the one request the station made after a finished handshake";
        EXPECT_TRUE(r.a.logged("PTKINITNEGOTIATING: Retry limit 4 reached"));
        if (c.update) {
            int idx = 0;
            const Bytes gtk = r.fast.gtk_of(r.last_to(SPA), &idx);
            r.expect_done(idx, gtk);
        }
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        run(c);
    }
}

// While a group update waits for a station, neither its requests nor 2/2s to frames it
// no longer owes an answer to can hold the update past the station's four tries of 1/2.
// The other station asks for the rekey (in the third row for one every half second) and
// answers every 1/2 at once; the holding station answers in one of three ways:
// - each 1/2 with a pairwise key request, whose new 4-way handshake it completes and
//   follows with a 2/2 carrying the replay counter of that handshake's own 3/4, signed
//   with the new KCK;
// - each 1/2 with a GTK rekey request of its own, and the 1/2 the rekey sends with a 2/2
//   to the one it replaced;
// - the 1/2 each of the other station's rekeys sends with a 2/2 to the one it replaced.
// Within seconds the station is sent away or the update ends; either way the AP's
// broadcast key is then the GTK (and index) the other station holds. A 2/2 to a frame
// that was no 1/2, or to one sent before the station's new PTK, starts no tries again;
// the station's own rekey request starts no rekey; of the 2/2s to replaced 1/2s, the
// first alone starts the tries again.
TEST(WpaAuthRekey, RequestsAndLateAnswersCannotHoldAGroupUpdatePastTheStationsTries) {
    enum Way { RequestsAndOwnMessage3, OwnRekeyRequests, OtherStationsRekeys };
    struct Case {
        const char *name;
        Way way;
        long restarts; // late answers that start the station's tries again
    };
    const Case cases[] = {
        {"pairwise key requests, each 4-way handshake followed by a 2/2 to its own 3/4",
         RequestsAndOwnMessage3, 0},
        {"its own GTK rekey requests, then a 2/2 to the 1/2 each one replaced", OwnRekeyRequests, 0},
        {"the other station's rekey every 0.5 s, a 2/2 to the 1/2 each one replaced", OtherStationsRekeys, 1},
    };
    auto run = [&](const Case &c) {
        OwedRekey r; // fast: asks for the rekeys and answers at once; slow: the holding station
        r.join();
        Station &s = r.slow;
        uint64_t replay = 0x10;
        uint8_t fast_replay = 0xa0;
        peer::Key held; // the last 1/2 the holding station had, and its GTK
        Bytes held_gtk;
        auto done = [&] { return !r.a.disconnects.empty() || !r.broadcast_keys().empty(); };
        size_t seen = r.a.sent.size(), handled = 0, handshakes = 0;
        r.request(++fast_replay);
        int tenth = 0;
        for (; tenth < 300 && !done() && handled < 5000; tenth++) {
            if (c.way == OtherStationsRekeys && tenth > 0 && tenth % 5 == 0) r.request(++fast_replay);
            for (; seen < r.a.sent.size() && !done() && handled < 5000; seen++, handled++) {
                peer::Key k;
                if (!r.for_slow(seen, k)) continue;
                if (is_msg1(k)) {
                    handshakes++;
                    s.receive(s.msg2(k).signed_bytes(s.ptk.kck));
                } else if (is_msg3(k)) {
                    s.receive(s.msg4(k).signed_bytes(s.ptk.kck));
                    if (!done()) s.receive(s.group2(k).signed_bytes(s.ptk.kck));
                } else if (c.way == RequestsAndOwnMessage3) {
                    s.receive(request_frame(s, peer::Request | peer::KeyTypePairwise, ++replay));
                } else {
                    int idx = 0;
                    const Bytes gtk = s.gtk_of(k, &idx);
                    if (!held_gtk.empty() && gtk != held_gtk)
                        s.receive(s.group2(held).signed_bytes(s.ptk.kck));
                    held = k;
                    held_gtk = gtk;
                    if (c.way == OwnRekeyRequests && !done())
                        s.receive(request_frame(s, peer::Request, ++replay));
                }
            }
            eloop_run_due(0, 100000);
        }
        ASSERT_TRUE(done()) << "neither sent away nor a new broadcast key after " << tenth / 10.0 << " s, "
                            << handled << " frames, " << handshakes << " 4-way handshakes";
        EXPECT_LE(tenth, 60) << "within seconds";
        EXPECT_EQ(std::count_if(
                      r.a.logs.begin(), r.a.logs.end(),
                      [](const std::string &l) { return l.find("group key tries start again") != l.npos; }),
                  c.restarts);
        if (!r.a.disconnects.empty()) EXPECT_EQ(r.a.disconnects[0], std::make_pair(r.slow_addr, 2));
        int idx = 0;
        const Bytes gtk = r.fast.gtk_of(r.last_to(SPA), &idx);
        r.expect_done(idx, gtk);
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        run(c);
    }
}

// With strict rekeying, a station that had the GTK leaving makes a new GTK half a
// second later.
TEST(WpaAuthRekey, StrictRekeyReplacesTheGtkWhenAStationLeaves) {
    wpa_auth_config conf;
    conf.wpa = WPA_PROTO_RSN;
    conf.wpa_key_mgmt = WPA_KEY_MGMT_PSK;
    conf.wpa_pairwise = conf.rsn_pairwise = conf.wpa_group = WPA_CIPHER_CCMP;
    conf.wpa_strict_rekey = 1;
    Auth a(Rsn, &conf);
    ASSERT_EQ(wpa_auth_init_keys(a.auth), 0);
    Station s(a, SPA, a.psks[0]);
    complete_four_way(s);
    const Bytes gtk = a.key_for(Broadcast);
    a.stations.clear();
    wpa_auth_station_free(s.sm);
    EXPECT_TRUE(a.logged("strict rekeying - force GTK rekey since STA is leaving"));
    eloop_run_due(0, 400000);
    EXPECT_EQ(a.key_for(Broadcast), gtk);
    eloop_run_due(0, 200000);
    int idx = 0;
    const Bytes fresh = a.key_for(Broadcast, &idx);
    EXPECT_NE(fresh, gtk);
    EXPECT_EQ(idx, 2);
}

// A station's Michael MIC failure report: with TKIP it reaches the AP's countermeasures
// hook, with CCMP it is ignored; both start a new 4-way handshake. A replayed request is
// refused.
TEST(WpaAuthIeee8021x, PmkFromTheSessionKeyAndFromThePmksaCache) {
    wpa_auth_config conf;
    conf.wpa = WPA_PROTO_RSN;
    conf.wpa_key_mgmt = WPA_KEY_MGMT_IEEE8021X;
    conf.wpa_pairwise = conf.rsn_pairwise = conf.wpa_group = WPA_CIPHER_CCMP;
    Auth a(Rsn, &conf);
    ASSERT_EQ(wpa_auth_init_keys(a.auth), 0);
    Bytes &msk = a.msk;
    msk = Bytes(64);
    for (size_t i = 0; i < msk.size(); i++)
        msk[i] = static_cast<uint8_t>(i * 7 + 1);
    a.eapol[{SPA, WPA_EAPOL_keyRun}] = 1;
    a.eapol[{SPA, WPA_EAPOL_keyAvailable}] = 1;
    const Bytes pmk(msk.begin(), msk.begin() + 32);
    Station s(a, SPA, pmk);
    s.ie = unhex("30 14 0100 000fac04 0100 000fac04 0100 000fac01 0000");
    s.associate();
    peer::Key m1 = Station::last(a);
    Bytes name = bytes("PMK Name");
    name.insert(name.end(), AA.begin(), AA.end());
    name.insert(name.end(), SPA.begin(), SPA.end());
    Bytes pmkid = peer::hmac(EVP_sha1(), pmk, name);
    pmkid.resize(16);
    EXPECT_EQ(peer::find_kde(m1.data, 0x000fac04), pmkid);
    s.receive(s.msg2(m1).signed_bytes(s.ptk.kck));
    s.receive(s.msg4(Station::last(a)).signed_bytes(s.ptk.kck));
    ASSERT_EQ(a.key_for(SPA), s.ptk.tk);
    EXPECT_EQ((a.eapol[{SPA, WPA_EAPOL_keyRun}]), 0);

    const Bytes session_key = msk;
    ASSERT_EQ(wpa_auth_cache_pmk(s.sm, session_key.data(), session_key.size(), 0), 0);
    // The station comes back naming the PMKID; the session key is gone.
    a.stations.clear();
    wpa_auth_station_free(s.sm);
    msk.clear();
    // The 802.1X side finds the PMKSA too and lets the key machine run at once.
    a.eapol[{SPA, WPA_EAPOL_keyRun}] = 1;
    a.eapol[{SPA, WPA_EAPOL_keyAvailable}] = 1;
    Station back(a, SPA, pmk);
    back.ie = unhex("30 26 0100 000fac04 0100 000fac04 0100 000fac01 0000 0100");
    back.ie.insert(back.ie.end(), pmkid.begin(), pmkid.end());
    back.associate();
    ASSERT_NE(wpa_auth_station_pmksa(back.sm), nullptr);
    peer::Key again = Station::last(a);
    EXPECT_EQ(peer::find_kde(again.data, 0x000fac04), pmkid);
    back.receive(back.msg2(again).signed_bytes(back.ptk.kck));
    back.receive(back.msg4(Station::last(a)).signed_bytes(back.ptk.kck));
    EXPECT_EQ(a.key_for(SPA), back.ptk.tk);
}

// With a driver that reports EAPOL TX status, message 1/4 is retried after 100 ms unless
// its acknowledgement arrives, which gives the station a second.
TEST(WpaAuthTiming, AcknowledgedMessage1WaitsASecondOtherwiseRetriedAfter100ms) {
    wpa_auth_config conf;
    conf.wpa = WPA_PROTO_RSN;
    conf.wpa_key_mgmt = WPA_KEY_MGMT_PSK;
    conf.wpa_pairwise = conf.rsn_pairwise = conf.wpa_group = WPA_CIPHER_CCMP;
    conf.tx_status = 1;
    Auth a(Rsn, &conf);
    ASSERT_EQ(wpa_auth_init_keys(a.auth), 0);
    Station s(a, SPA, a.psks[0]);
    s.associate();
    ASSERT_EQ(a.sent.size(), 1u);
    eloop_run_due(0, 110000);
    EXPECT_EQ(a.sent.size(), 2u) << "no acknowledgement: retried after 100 ms";
    Bytes other = SPA;
    other[5] = 0x42;
    Station t(a, other, a.psks[0]);
    t.associate();
    ASSERT_EQ(a.sent.size(), 3u);
    wpa_auth_eapol_tx_status(a.auth, t.sm, 1);
    const size_t now = a.sent.size();
    eloop_run_due(0, 500000);
    size_t to_t = 0;
    for (size_t i = now; i < a.sent.size(); i++)
        to_t += a.sent[i].addr == other;
    EXPECT_EQ(to_t, 0u) << "acknowledged: the station has a second to answer";
    eloop_run_due(0, 600000);
    to_t = 0;
    for (size_t i = now; i < a.sent.size(); i++)
        to_t += a.sent[i].addr == other;
    EXPECT_EQ(to_t, 1u);
}

// Without entropy for the group keys the first station's handshake is refused: its 2/4
// adds its nonce to the pool, marks the pool ready and ends the station; the next
// station gets fresh keys. 2/4s whose MIC does not verify (forged) do neither.
TEST(WpaAuthEntropy, FirstHandshakeWithoutEntropyIsRefusedThenTheNextOneWorks) {
    random_pool_reset();
    ASSERT_FALSE(random_pool_is_ready());
    Auth a(Rsn, nullptr, false);
    ASSERT_EQ(wpa_auth_init_keys(a.auth), 0);
    Station s(a, SPA, a.psks[0]);
    s.associate();
    EXPECT_TRUE(a.logged("not enough entropy in random pool to proceed - reject first 4-way handshake"));
    peer::Key m2 = s.msg2(Station::last(a));
    peer::Key forged = m2;
    forged.nonce = Bytes(32, 0x5a);
    forged.mic = Bytes(16, 0xee);
    for (int i = 0; i < 3; i++)
        s.receive(forged.bytes());
    EXPECT_FALSE(random_pool_is_ready()) << "forged 2/4s mark the pool ready";
    EXPECT_TRUE(a.disconnects.empty()) << "forged 2/4s end the station";
    s.receive(m2.signed_bytes(s.ptk.kck));
    EXPECT_EQ(a.sent.size(), 1u) << "no message 3/4";
    ASSERT_EQ(a.disconnects.size(), 1u);
    for (int i = 0; i < 10 && !random_pool_is_ready(); i++)
        random_pool_mark_ready();
    a.stations.clear();
    wpa_auth_station_free(s.sm);
    Station next(a, SPA, a.psks[0]);
    complete_four_way(next);
    EXPECT_EQ(a.key_for(SPA), next.ptk.tk);
}

// A station that answered two copies of message 1/4 with different SNonces: the second
// 2/4 arrives after message 3/4 went out and is taken as an SNonce update; a 4/4 made
// with the first SNonce's PTK against the earlier 3/4 is still accepted, and the key
// installed is that PTK's.
TEST(WpaAuthSnonce, FourOfFourFromTheEarlierSnonceIsAcceptedAfterAnUpdate) {
    Auth a(Rsn);
    ASSERT_EQ(wpa_auth_init_keys(a.auth), 0);
    Station s(a, SPA, a.psks[0]);
    s.associate();
    const peer::Key m1a = Station::last(a);
    eloop_run_due(1, 0);
    ASSERT_EQ(a.sent.size(), 2u);
    const peer::Key m1b = Station::last(a);
    EXPECT_EQ(m1b.nonce, m1a.nonce);
    // The answer to the first copy with SNonce A.
    s.receive(s.msg2(m1a).signed_bytes(s.ptk.kck));
    ASSERT_EQ(a.sent.size(), 3u);
    const peer::Key m3a = Station::last(a);
    const peer::Ptk ptk_a = s.ptk;
    // The answer to the second copy with SNonce B.
    Station b(a, SPA, a.psks[0]);
    b.sm = s.sm;
    b.snonce[0] ^= 0xff;
    b.receive(b.msg2(m1b).signed_bytes(b.ptk.kck));
    EXPECT_TRUE(a.logged("Process SNonce update from STA based on retransmitted EAPOL-Key 1/4"));
    ASSERT_EQ(a.sent.size(), 4u) << "a new 3/4 with the PTK of SNonce B";
    const peer::Key m3b = Station::last(a);
    EXPECT_EQ(m3b.mic, m3b.compute_mic(b.ptk.kck));
    // The station's 4/4 to the earlier 3/4, made with SNonce A's PTK.
    peer::Key m4 = s.msg4(m3a);
    s.receive(m4.signed_bytes(ptk_a.kck));
    EXPECT_TRUE(a.logged("Try to process received EAPOL-Key 4/4 based on old Replay Counter"));
    EXPECT_EQ(wpa_auth_station_ptk_state(s.sm), WPA_PTK_PTKINITDONE);
    EXPECT_EQ(a.key_for(SPA), ptk_a.tk);
}

// ---- elements ------------------------------------------------------------------------

TEST(WpaAuthElements, OwnElementsPutRsnBeforeWpa) {
    eloop_init();
    wpa_auth_config conf;
    conf.wpa = WPA_PROTO_WPA | WPA_PROTO_RSN;
    conf.wpa_key_mgmt = WPA_KEY_MGMT_PSK;
    conf.wpa_pairwise = WPA_CIPHER_TKIP;
    conf.rsn_pairwise = WPA_CIPHER_CCMP;
    conf.wpa_group = WPA_CIPHER_TKIP;
    conf.wmm_enabled = 1;
    wpa_auth_hooks h;
    wpa_auth_context *auth = wpa_auth_init(AA.data(), &conf, &h);
    ASSERT_NE(auth, nullptr);
    size_t len = 0;
    const uint8_t *ie = wpa_auth_get_own_elements(auth, &len);
    EXPECT_EQ(hex(ie, len), "30140100000fac020100000fac040100000fac020c00"
                            "dd160050f20101000050f20201000050f20201000050f202");
    wpa_auth_deinit(auth);
    eloop_destroy();
}

TEST(WpaAuthElements, StationElementCheckGivesTheReasonCodes) {
    Auth a(Rsn);
    struct Case {
        const char *ie;
        int result;
        uint16_t reason;
    };
    const Case cases[] = {
        {"30 14 0100 000fac04 0100 000fac04 0100 000fac02 0000", WPA_IE_OK, 0},
        {"dd 16 0050f201 0100 0050f204 0100 0050f204 0100 0050f202", WPA_INVALID_PROTO, 13}, // WPA, RSN only
        {"30 14 0100 000fac02 0100 000fac04 0100 000fac02 0000", WPA_INVALID_GROUP, 18},     // TKIP group
        {"30 14 0100 000fac04 0100 000fac02 0100 000fac02 0000", WPA_INVALID_PAIRWISE, 19},  // TKIP only
        {"30 14 0100 000fac04 0100 000fac04 0100 000fac01 0000", WPA_INVALID_AKMP, 20},      // 802.1X
        {"30 05 0100 000f", WPA_INVALID_IE, 13},                                             // truncated
        {"30", WPA_INVALID_IE, 13},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ie);
        wpa_auth_station *sm = wpa_auth_station_new(a.auth, SPA.data(), nullptr);
        ASSERT_NE(sm, nullptr);
        const Bytes ie = unhex(c.ie);
        const int r = wpa_auth_check_station_element(a.auth, sm, ie.data(), ie.size());
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(wpa_auth_element_reason(r), c.reason);
        if (r == WPA_IE_OK) {
            EXPECT_EQ(wpa_auth_station_version(sm), 2);
            EXPECT_EQ(wpa_auth_station_pairwise_cipher(sm), static_cast<uint32_t>(WPA_CIPHER_CCMP));
            EXPECT_EQ(wpa_auth_station_key_mgmt(sm), WPA_KEY_MGMT_PSK);
        }
        wpa_auth_station_free(sm);
    }
    EXPECT_EQ(wpa_auth_check_station_element(a.auth, nullptr, nullptr, 0), WPA_NOT_ENABLED);
}

// The key data parser: elements found by selector, padding ends the walk, an element
// running past the end is an error.
TEST(WpaAuthElements, KeyDataParserFindsKdesAndRefusesOverruns) {
    const Bytes data = unhex("30 06 0100 000fac04" // RSN element
                             "dd 18 000fac01 0100 " +
                             std::string(36, '1') +        // GTK KDE: key id, reserved, 18 key bytes
                             "dd 0a 000fac03 020000000200" // MAC address KDE
                             "dd 05 506f9a04 01"           // IP address request
                             "dd 00 ffff");                // padding: the rest is not read
    wpa_auth_kde kde;
    ASSERT_EQ(wpa_kde_parse(data.data(), data.size(), &kde), 0);
    ASSERT_NE(kde.rsn_ie, nullptr);
    EXPECT_EQ(kde.rsn_ie_len, 8u);
    ASSERT_NE(kde.gtk, nullptr);
    EXPECT_EQ(kde.gtk_len, 20u); // key id, reserved, the key
    EXPECT_EQ(kde.gtk[0], 0x01);
    ASSERT_NE(kde.mac_addr, nullptr);
    EXPECT_EQ(Bytes(kde.mac_addr, kde.mac_addr + kde.mac_addr_len), SPA);
    EXPECT_NE(kde.ip_addr_req, nullptr);
    EXPECT_EQ(kde.wpa_ie, nullptr);
    for (const char *bad : {"30 08 0100 000fac04", "dd 05 000fac01", "30"}) {
        SCOPED_TRACE(bad);
        const Bytes b = unhex(bad);
        EXPECT_EQ(wpa_kde_parse(b.data(), b.size(), &kde), std::string(bad) == "30" ? 0 : -1);
    }
    uint8_t out[32];
    const uint8_t payload[2] = {1, 0}, key[4] = {9, 9, 9, 9};
    EXPECT_EQ(wpa_kde_put(out, RSN_KEY_DATA_GTK, payload, 2, key, 4) - out, 12);
    EXPECT_EQ(hex(out, 12), "dd0a000fac01010009090909");
}

// The station's MIB lines for the control interface.
TEST(WpaAuthElements, StationMibTextNamesCipherAndStates) {
    Auth a(Rsn);
    ASSERT_EQ(wpa_auth_init_keys(a.auth), 0);
    Station s(a, SPA, a.psks[0]);
    complete_four_way(s);
    char buf[512];
    ASSERT_GT(wpa_auth_station_mib_text(s.sm, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "dot11RSNAStatsSTAAddress=02:00:00:00:02:00\ndot11RSNAStatsVersion=1\n"
                      "dot11RSNAStatsSelectedPairwiseCipher=00-0f-ac-4\n"
                      "dot11RSNAStatsTKIPLocalMICFailures=0\ndot11RSNAStatsTKIPRemoteMICFailures=0\n"
                      "apdWPAPTKState=11\napdWPAPTKGroupState=0\n");
    // Too small for the state lines: the first part alone; too small for that: nothing.
    const int first = static_cast<int>(std::string(buf).find("apd"));
    EXPECT_EQ(wpa_auth_station_mib_text(s.sm, buf, static_cast<size_t>(first) + 5), first);
    EXPECT_EQ(wpa_auth_station_mib_text(s.sm, buf, 20), 0);
}

// ---- the P2P group owner's address pool ---------------------------------------------

// The pool's addresses are counted in host order across a byte boundary of the network
// order bytes: .254, .255, then the next /24's .0.
TEST(WpaAuthAddressPool, ClientsGetConsecutiveAddressesAcrossAByteBoundary) {
    wpa_auth_config conf;
    conf.wpa = WPA_PROTO_RSN;
    conf.wpa_key_mgmt = WPA_KEY_MGMT_PSK;
    conf.wpa_pairwise = conf.rsn_pairwise = conf.wpa_group = WPA_CIPHER_CCMP;
    set_ip_pool(conf, unhex("0a000001"), unhex("fffffe00"), unhex("0a0000fe"), unhex("0a000103"));
    Auth a(Rsn, &conf);
    ASSERT_NE(a.auth, nullptr);
    ASSERT_EQ(wpa_auth_init_keys(a.auth), 0);
    const char *expect[] = {"0a0000fe", "0a0000ff", "0a000100", "0a000101", "0a000102", "0a000103", ""};
    std::vector<std::unique_ptr<Station>> stas;
    for (int i = 0; i < 7; i++) {
        SCOPED_TRACE(i);
        Bytes addr = SPA;
        addr[5] = static_cast<uint8_t>(0x10 + i);
        stas.push_back(std::make_unique<Station>(a, addr, a.psks[0]));
        Station &s = *stas.back();
        s.associate();
        const Bytes ip_request = unhex("dd05 506f9a04 01");
        s.receive(s.msg2(Station::last(a), ip_request).signed_bytes(s.ptk.kck));
        peer::Key m3 = Station::last(a);
        const Bytes alloc = peer::find_kde(peer::decrypt_key_data(m3, s.ptk.kek), 0x506f9a05);
        uint8_t ip[4];
        if (*expect[i] == '\0') {
            EXPECT_TRUE(alloc.empty()) << "the pool is used up";
            EXPECT_EQ(wpa_auth_station_ip_addr(s.sm, ip), -1);
            continue;
        }
        ASSERT_EQ(alloc.size(), 12u);
        EXPECT_EQ(hex(Bytes(alloc.begin(), alloc.begin() + 4)), expect[i]);
        EXPECT_EQ(hex(Bytes(alloc.begin() + 4, alloc.end())), "fffffe000a000001");
        ASSERT_EQ(wpa_auth_station_ip_addr(s.sm, ip), 0);
        EXPECT_EQ(hex(ip, 4), expect[i]);
    }
    // A client that leaves gives its address back to the pool.
    wpa_auth_station *gone = stas[1]->sm;
    a.stations.erase(std::find(a.stations.begin(), a.stations.end(), gone));
    wpa_auth_station_free(gone);
    Bytes addr = SPA;
    addr[5] = 0x30;
    Station again(a, addr, a.psks[0]);
    again.associate();
    again.receive(again.msg2(Station::last(a), unhex("dd05 506f9a04 01")).signed_bytes(again.ptk.kck));
    uint8_t ip[4];
    ASSERT_EQ(wpa_auth_station_ip_addr(again.sm, ip), 0);
    EXPECT_EQ(hex(ip, 4), "0a0000ff");
}

// ---- the PMKSA cache -----------------------------------------------------------------

TEST(PmksaAuthCache, LifetimeReplacementEvictionAndListText) {
    eloop_init();
    pmksa_auth_cache *c = pmksa_auth_new(nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    const Bytes pmk(32, 0x11);
    Bytes spa = SPA;
    pmksa_auth_entry *e = pmksa_auth_add(c, pmk.data(), 32, nullptr, nullptr, 0, AA.data(), spa.data(), 0,
                                         nullptr, WPA_KEY_MGMT_IEEE8021X);
    ASSERT_NE(e, nullptr);
    // The PMKID is HMAC-SHA1-128(PMK, "PMK Name" | AA | SPA).
    Bytes name = bytes("PMK Name");
    name.insert(name.end(), AA.begin(), AA.end());
    name.insert(name.end(), spa.begin(), spa.end());
    Bytes pmkid = peer::hmac(EVP_sha1(), pmk, name);
    pmkid.resize(16);
    EXPECT_EQ(Bytes(e->pmkid, e->pmkid + 16), pmkid);
    EXPECT_EQ(pmksa_auth_get(c, spa.data(), pmkid.data()), e);
    char text[4096];
    ASSERT_GT(pmksa_auth_list_text(c, text, sizeof(text)), 0);
    EXPECT_NE(std::string(text).find(" 43200 0\n"), std::string::npos) << text;

    // A second entry for the same station replaces the first.
    ASSERT_NE(pmksa_auth_add(c, pmk.data(), 32, nullptr, nullptr, 0, AA.data(), spa.data(), 100, nullptr,
                             WPA_KEY_MGMT_IEEE8021X),
              nullptr);
    EXPECT_EQ(pmksa_auth_count(c), 1u);
    // A full cache gives up the entry that expires first.
    spa[3] = 0x77; // other stations than SPA
    for (int i = 1; i < PMKSA_AUTH_MAX_ENTRIES + 1; i++) {
        spa[4] = static_cast<uint8_t>(i >> 8);
        spa[5] = static_cast<uint8_t>(i);
        ASSERT_NE(pmksa_auth_add(c, pmk.data(), 32, nullptr, nullptr, 0, AA.data(), spa.data(), 200 + i,
                                 nullptr, WPA_KEY_MGMT_IEEE8021X),
                  nullptr);
    }
    EXPECT_EQ(pmksa_auth_count(c), static_cast<size_t>(PMKSA_AUTH_MAX_ENTRIES));
    EXPECT_EQ(pmksa_auth_get(c, SPA.data(), nullptr), nullptr) << "the 100 s entry was the first to expire";
    // Rows are numbered from 1.
    pmksa_auth_flush(c);
    for (int i = 0; i < 3; i++) {
        spa[5] = static_cast<uint8_t>(0xa0 + i);
        pmksa_auth_add(c, pmk.data(), 32, nullptr, nullptr, 0, AA.data(), spa.data(), 10 + i, nullptr,
                       WPA_KEY_MGMT_IEEE8021X);
    }
    ASSERT_GT(pmksa_auth_list_text(c, text, sizeof(text)), 0);
    const std::string list = text;
    EXPECT_EQ(list.rfind("Index / SPA / PMKID / expiration (in seconds) / opportunistic\n", 0), 0u);
    EXPECT_NE(list.find("\n1 "), std::string::npos);
    EXPECT_NE(list.find("\n2 "), std::string::npos);
    EXPECT_NE(list.find("\n3 "), std::string::npos);
    // A PMK longer than 48 bytes is refused.
    const Bytes big(49, 1);
    EXPECT_EQ(pmksa_auth_add(c, big.data(), big.size(), nullptr, nullptr, 0, AA.data(), spa.data(), 0,
                             nullptr, WPA_KEY_MGMT_IEEE8021X),
              nullptr);
    pmksa_auth_free(c);
    eloop_destroy();
}

} // namespace
