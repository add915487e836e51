// The web server's connection slots: who gets one, and whose connection makes room.

#include "web/http_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

// Connections over socket pairs: the server ends live in the slots, the client ends
// tell whether the server shut their connection down.
class Clients {
public:
    ~Clients() {
        for (auto &[name, c] : clients_) {
            ::close(c.server);
            ::close(c.client);
        }
    }
    // The id and socket of the named connection (made on first use).
    const void *id(const std::string &name) { return &get(name); }
    int socket(const std::string &name) { return get(name).server; }
    // Whether the server end was shut down.
    bool ended(const std::string &name) {
        char ch;
        return ::recv(get(name).client, &ch, 1, MSG_DONTWAIT) == 0;
    }
    // The client sends bytes, the server's task reading none of them.
    void send(const std::string &name, const char *bytes) {
        EXPECT_EQ(::send(get(name).client, bytes, std::strlen(bytes), 0),
                  static_cast<ssize_t>(std::strlen(bytes)));
    }
    // The client shuts down its side, or goes away altogether (the server end then sees
    // a hang-up, as after a reset).
    void closeSide(const std::string &name) { ::shutdown(get(name).client, SHUT_WR); }
    void vanish(const std::string &name) {
        Pair &p = get(name);
        ::close(p.client);
        p.client = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }

private:
    struct Pair {
        int server = -1, client = -1;
    };
    Pair &get(const std::string &name) {
        Pair &p = clients_[name];
        if (p.server < 0) {
            int sv[2];
            EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
            p.server = sv[0];
            p.client = sv[1];
        }
        return p;
    }
    std::map<std::string, Pair> clients_;
};

InetAddress at(const char *text) {
    return InetAddress::fromText(text);
}

TEST(ConnectionSlots, AtTheCapTheLongestIncompleteRequestMakesRoom) {
    ConnectionSlots slots(3, 3);
    Clients c;
    // a and b wait for their requests (a since 10, b since 20); c is being served.
    ASSERT_TRUE(slots.admit(c.id("a"), c.socket("a"), at("198.18.0.2"), 10));
    ASSERT_TRUE(slots.admit(c.id("b"), c.socket("b"), at("198.18.0.3"), 20));
    ASSERT_TRUE(slots.admit(c.id("c"), c.socket("c"), at("198.18.0.4"), 5));
    ASSERT_TRUE(slots.complete(c.id("c")));
    // A request that was complete and waits for the next one counts from then.
    ASSERT_TRUE(slots.complete(c.id("a")));
    slots.waiting(c.id("a"), 30, 0);
    slots.waiting(c.id("a"), 40, 0); // still the same incomplete request
    EXPECT_TRUE(slots.admit(c.id("d"), c.socket("d"), at("198.18.0.5"), 50));
    EXPECT_TRUE(c.ended("b"));
    EXPECT_FALSE(slots.complete(c.id("b")));
    EXPECT_FALSE(c.ended("a") || c.ended("c"));
    EXPECT_TRUE(slots.admit(c.id("e"), c.socket("e"), at("198.18.0.6"), 60));
    EXPECT_TRUE(c.ended("a"));
    // Only served connections and the newest client's are left: d makes room for f,
    // and once every request is complete a new client is turned away.
    EXPECT_TRUE(slots.admit(c.id("f"), c.socket("f"), at("198.18.0.7"), 70));
    EXPECT_TRUE(c.ended("d"));
    ASSERT_TRUE(slots.complete(c.id("e")));
    ASSERT_TRUE(slots.complete(c.id("f")));
    EXPECT_FALSE(slots.admit(c.id("g"), c.socket("g"), at("198.18.0.8"), 80));
    EXPECT_FALSE(c.ended("c") || c.ended("e") || c.ended("f"));
    EXPECT_EQ(slots.live(), 3);
    // A slot given back is free again.
    slots.release(c.id("c"));
    EXPECT_TRUE(slots.admit(c.id("g"), c.socket("g"), at("198.18.0.8"), 90));
    EXPECT_EQ(slots.live(), 3);
}

TEST(ConnectionSlots, AtTheCapOneAddressHoldsAtMostItsShare) {
    // The share counts an IPv4 client also by its IPv4-mapped address, an IPv6 client by
    // its /64, and a link-local one by its own address (every host on the link shares
    // fe80::/64).
    struct Case {
        const char *first, *second, *other;
    } cases[] = {
        {"198.18.0.2", "::ffff:198.18.0.2", "198.18.0.3"},
        {"2001:db8:0:1::1", "2001:db8:0:1:ffff::9", "2001:db8:0:2::1"},
        {"fe80::10", "fe80::10", "fe80::20"},
    };
    for (const Case &k : cases) {
        ConnectionSlots slots(4, 2);
        Clients c;
        int64_t now = 0;
        // Below the cap one address gets every slot it asks for.
        for (int i = 1; i <= 4; i++) {
            std::string name = "a" + std::to_string(i);
            ASSERT_TRUE(slots.admit(c.id(name), c.socket(name), at(i % 2 ? k.first : k.second), ++now))
                << k.first;
        }
        // At the cap it takes the place of its own longest waiting connection, and
        // another address that of the address over its share.
        EXPECT_TRUE(slots.admit(c.id("a5"), c.socket("a5"), at(k.second), ++now)) << k.first;
        EXPECT_TRUE(c.ended("a1")) << k.first;
        EXPECT_TRUE(slots.admit(c.id("b1"), c.socket("b1"), at(k.other), ++now)) << k.first;
        EXPECT_TRUE(c.ended("a2")) << k.first;
        EXPECT_FALSE(c.ended("a3")) << k.first;
        // When the address's connections are all served, it gets no more at the cap.
        for (const char *name : {"a3", "a4", "a5"})
            ASSERT_TRUE(slots.complete(c.id(name)));
        EXPECT_FALSE(slots.admit(c.id("a6"), c.socket("a6"), at(k.first), ++now)) << k.first;
        EXPECT_EQ(slots.live(), 4);
    }
}

TEST(ConnectionSlots, AnswersThePeerDoesNotTakeMakeRoomLikeIdleRequests) {
    // Three served connections from as many addresses (within their shares): one whose
    // answer waits for its peer for StallTicks makes room; one that waited less, or
    // whose peer took bytes again, does not.
    const int64_t stall = ConnectionSlots::StallTicks;
    ConnectionSlots slots(3, 2);
    Clients c;
    for (auto [name, address] : {std::pair{"a", "198.18.0.2"}, {"b", "198.18.0.3"}, {"c", "198.18.0.4"}}) {
        ASSERT_TRUE(slots.admit(c.id(name), c.socket(name), at(address), 1));
        ASSERT_TRUE(slots.complete(c.id(name)));
    }
    slots.stalled(c.id("a"), 10);
    slots.stalled(c.id("b"), 20);
    slots.stalled(c.id("b"), 30); // the same wait
    slots.stalled(c.id("c"), 5);
    slots.flowing(c.id("c"));
    EXPECT_FALSE(slots.admit(c.id("d"), c.socket("d"), at("198.18.0.5"), 10 + stall - 1));
    EXPECT_TRUE(slots.admit(c.id("d"), c.socket("d"), at("198.18.0.5"), 20 + stall - 1));
    EXPECT_TRUE(c.ended("a"));
    EXPECT_FALSE(c.ended("b") || c.ended("c"));
    EXPECT_FALSE(slots.complete(c.id("a")));
    ASSERT_TRUE(slots.complete(c.id("d")));
    EXPECT_TRUE(slots.admit(c.id("e"), c.socket("e"), at("198.18.0.6"), 20 + stall));
    EXPECT_TRUE(c.ended("b"));
    EXPECT_FALSE(c.ended("c") || c.ended("d"));
}

TEST(ConnectionSlots, ARequestMakingProgressGoesAfterIdleOnesThenTheSlowestFirst) {
    // An upload that began first and keeps sending outlives any number of idle
    // connections that come and go; among requests making progress the slowest goes.
    ConnectionSlots slots(4, 4);
    Clients c;
    ASSERT_TRUE(slots.admit(c.id("upload"), c.socket("upload"), at("198.18.0.2"), 0));
    slots.waiting(c.id("upload"), 0, 100);
    int64_t now = 0;
    for (int i = 0; i < 3; i++) {
        std::string name = "idle" + std::to_string(i);
        ASSERT_TRUE(slots.admit(c.id(name), c.socket(name), at("198.18.1.2"), ++now));
    }
    for (int i = 3; i < 40; i++) {
        std::string name = "idle" + std::to_string(i);
        now += 10;
        slots.waiting(c.id("upload"), 0, now * 1000);
        ASSERT_TRUE(slots.admit(c.id(name), c.socket(name), at(i % 2 ? "198.18.1.2" : "198.18.1.3"), now));
        EXPECT_TRUE(c.ended("idle" + std::to_string(i - 3))) << i;
        EXPECT_FALSE(c.ended("upload")) << i;
    }
    // The idle ones left send part of a request, each faster than the one before, all far
    // slower than the upload: the slowest makes room first, then the next.
    slots.waiting(c.id("idle37"), 37 * 10, 100);
    slots.waiting(c.id("idle38"), 38 * 10, 200);
    slots.waiting(c.id("idle39"), 39 * 10, 300);
    EXPECT_TRUE(slots.admit(c.id("x"), c.socket("x"), at("198.18.2.2"), 490));
    EXPECT_TRUE(c.ended("idle37"));
    ASSERT_TRUE(slots.complete(c.id("x")));
    EXPECT_TRUE(slots.admit(c.id("y"), c.socket("y"), at("198.18.2.3"), 490));
    EXPECT_TRUE(c.ended("idle38"));
    EXPECT_FALSE(c.ended("upload") || c.ended("idle39"));
}

TEST(ConnectionSlots, AtTheCapAnAddressOverItsShareGivesUpEvenAServedConnection) {
    // Served connections, none idle or stalled: those of an address over its share make
    // room for a client of another address; the address's own next client is turned
    // away, and so is anyone once no address is over its share.
    ConnectionSlots slots(4, 2);
    Clients c;
    for (auto [name, address] :
         {std::pair{"a1", "198.18.0.2"}, {"a2", "198.18.0.2"}, {"a3", "198.18.0.2"}, {"b1", "198.18.0.3"}}) {
        ASSERT_TRUE(slots.admit(c.id(name), c.socket(name), at(address), 1));
        ASSERT_TRUE(slots.complete(c.id(name)));
    }
    EXPECT_FALSE(slots.admit(c.id("a4"), c.socket("a4"), at("198.18.0.2"), 2));
    EXPECT_TRUE(slots.admit(c.id("d1"), c.socket("d1"), at("198.18.0.4"), 3));
    EXPECT_EQ(c.ended("a1") + c.ended("a2") + c.ended("a3"), 1);
    EXPECT_FALSE(c.ended("b1"));
    ASSERT_TRUE(slots.complete(c.id("d1")));
    EXPECT_FALSE(slots.admit(c.id("e1"), c.socket("e1"), at("198.18.0.5"), 4));
    EXPECT_EQ(slots.live(), 4);
}

TEST(ConnectionSlots, RanksByPeerRequestAndAnswer) {
    using Peer = ConnectionSlots::Peer;
    using Tier = ConnectionSlots::Tier;
    const int64_t now = 1000, stall = ConnectionSlots::StallTicks;
    struct Case {
        const char *what;
        ConnectionSlots::Standing c;
        std::optional<ConnectionSlots::Rank> rank;
    } cases[] = {
        // incomplete, peer, unread, over, places, fewer, since, received, stalledSince
        {"reset while served",
         {false, Peer::Reset, false, false, 3, false, 10, 0, 0},
         {{false, -3, Tier::Gone, 10}}},
        {"reset with a request unread",
         {true, Peer::Reset, true, true, 9, false, 20, 0, 0},
         {{false, -9, Tier::Gone, 20}}},
        {"reset, address holding no more than the client's",
         {true, Peer::Reset, false, false, 1, true, 20, 0, 0},
         {{false, -1, Tier::Gone, 20}}},
        {"closed, nothing unread",
         {true, Peer::Closed, false, false, 3, false, 30, 0, 0},
         {{false, -3, Tier::Gone, 30}}},
        {"closed after part of a request",
         {true, Peer::Closed, false, false, 3, true, 30, 40, 0},
         {{false, -3, Tier::Gone, 30}}},
        {"silent", {true, Peer::Present, false, false, 8, false, 40, 0, 0}, {{true, -8, Tier::Idle, 40}}},
        {"silent, address holding no more than the client's",
         {true, Peer::Present, false, false, 1, true, 40, 0, 0},
         std::nullopt},
        {"answer stalled long enough",
         {false, Peer::Present, false, false, 3, false, 5, 0, now - stall},
         {{true, -3, Tier::Idle, now - stall}}},
        {"answer stalled not long enough",
         {false, Peer::Present, false, false, 3, false, 5, 0, now - stall + 1},
         std::nullopt},
        {"closed after its request",
         {true, Peer::Closed, true, false, 3, false, 50, 0, 0},
         {{true, -3, Tier::Closed, -50}}},
        {"closed after its request, address holding no more than the client's",
         {true, Peer::Closed, true, false, 3, true, 50, 0, 0},
         std::nullopt},
        {"progressing",
         {true, Peer::Present, false, false, 3, false, 900, 300, 0},
         {{true, -3, Tier::Progressing, 300}}},
        {"progressing, address holding no more than the client's",
         {true, Peer::Present, false, false, 3, true, 900, 300, 0},
         std::nullopt},
        {"served, address over its share",
         {false, Peer::Present, false, true, 9, false, 60, 0, 0},
         {{true, -9, Tier::OverShare, 60}}},
        {"request waiting unread",
         {true, Peer::Present, true, false, 3, false, 70, 0, 0},
         {{true, -3, Tier::Unread, -70}}},
        {"served", {false, Peer::Present, false, false, 3, false, 80, 0, 0}, std::nullopt},
        {"served, peer closed its side",
         {false, Peer::Closed, false, false, 3, false, 80, 0, 0},
         std::nullopt},
    };
    for (const Case &k : cases) {
        std::optional<ConnectionSlots::Rank> r = ConnectionSlots::rank(k.c, now);
        ASSERT_EQ(r.has_value(), k.rank.has_value()) << k.what;
        if (r) {
            EXPECT_EQ(r->present, k.rank->present) << k.what;
            EXPECT_EQ(r->crowd, k.rank->crowd) << k.what;
            EXPECT_EQ(r->tier, k.rank->tier) << k.what;
            EXPECT_EQ(r->order, k.rank->order) << k.what;
        }
    }
    // A gone peer goes first wherever it is; then the address holding the most places,
    // even its request waiting unread before another's idle connection.
    auto rankOf = [&](const ConnectionSlots::Standing &c) { return *ConnectionSlots::rank(c, now); };
    EXPECT_LT(rankOf({true, Peer::Reset, false, false, 1, false, 10, 0, 0}),
              rankOf({true, Peer::Present, false, false, 8, false, 10, 0, 0}));
    EXPECT_LT(rankOf({true, Peer::Present, true, false, 8, false, 10, 0, 0}),
              rankOf({true, Peer::Present, false, false, 7, false, 10, 0, 0}));
}

TEST(ConnectionSlots, AFloodFromFewerAddressesThanSlotsMakesRoomAmongItsOwn) {
    // Two flood addresses hold four of five slots with connections that send nothing,
    // and a client at a third waits for its request (the oldest connection of all, as
    // a TLS client in its handshake is). Each time one of the flood's connections goes
    // and another comes, the address holding the most places makes room, never the
    // client's; a second connection of the client takes a flood's place; once the
    // client's address holds the most, its own next connection makes room within it.
    // An address counts an IPv4 client also by its IPv4-mapped address, an IPv6 client
    // by its /64, and a link-local one by its own address.
    struct Net {
        const char *flood1, *flood1b, *flood2, *client, *other;
    } nets[] = {
        {"198.18.1.2", "::ffff:198.18.1.2", "198.18.1.3", "198.18.0.9", "198.18.0.10"},
        {"2001:db8:0:1::1", "2001:db8:0:1::2", "2001:db8:0:2::1", "2001:db8:0:9::1", "2001:db8:0:a::1"},
        {"fe80::10", "fe80::10", "fe80::11", "fe80::20", "fe80::21"},
    };
    for (const Net &n : nets) {
        ConnectionSlots slots(5, 2);
        Clients c;
        int64_t now = 0;
        struct Step {
            const char *client, *address, *goes;
        } opening[] = {{"h1", n.client, nullptr},
                       {"f1a", n.flood1, nullptr},
                       {"f1b", n.flood1b, nullptr},
                       {"f2a", n.flood2, nullptr},
                       {"f2b", n.flood2, nullptr}},
          steps[] = {
              {"g1", n.other, "f1a"},   // another client: the longest idle of the two floods
              {"f1c", n.flood1, "f2a"}, // below the most: of the other flood address
              {"f2c", n.flood2, "f1b"}, {"f1d", n.flood1b, "f2b"},
              {"h2", n.client, "f1c"}, // the client's second connection
              {"h3", n.client, "h1"},  // its address holds the most: its own makes room
          };
        for (const Step &step : opening)
            ASSERT_TRUE(slots.admit(c.id(step.client), c.socket(step.client), at(step.address), ++now))
                << n.client << " " << step.client;
        for (const Step &step : steps) {
            ASSERT_TRUE(slots.admit(c.id(step.client), c.socket(step.client), at(step.address), ++now))
                << n.client << " " << step.client;
            EXPECT_TRUE(c.ended(step.goes)) << n.client << " " << step.client;
            EXPECT_EQ(slots.holds(c.id("h1")), std::string(step.goes) != "h1")
                << n.client << " " << step.client;
        }
        EXPECT_EQ(slots.live(), 5);
    }
}

TEST(ConnectionSlots, GonePeersMakeRoomBeforeAQueuedRequestThatKeepsItsPlace) {
    // A request that waits unread (its client queued for a task) outlives every newer
    // one: connections whose peers went away make room first, then among the requests
    // waiting to be read the newest.
    ConnectionSlots slots(5, 5);
    Clients c;
    ASSERT_TRUE(slots.admit(c.id("queued"), c.socket("queued"), at("198.18.0.2"), 10));
    c.send("queued", "GET / HTTP/1.1\r\n\r\n");
    const char *others[] = {"reset", "closed", "half", "newer"};
    int64_t now = 10;
    for (const char *name : others) {
        ASSERT_TRUE(slots.admit(c.id(name), c.socket(name), at("198.18.1.2"), ++now));
        c.send(name, "GET / HTTP/1.1\r\n\r\n");
    }
    // "closed" read its request and then saw the peer close; "half" still has its
    // request unread after its peer closed its side.
    char scratch[64];
    ASSERT_GT(::recv(c.socket("closed"), scratch, sizeof scratch, 0), 0);
    slots.waiting(c.id("closed"), 12, 4);
    c.closeSide("closed");
    c.closeSide("half");
    c.vanish("reset");
    struct Step {
        const char *client, *goes;
    } steps[] = {{"n1", "reset"}, {"n2", "closed"}, {"n3", "half"}, {"n4", "n3"}, {"n5", "n4"}, {"n6", "n5"}};
    // Each newcomer from an address of its own, which holds no more places than another.
    int host = 2;
    for (const Step &step : steps) {
        const std::string address = "198.18.2." + std::to_string(host++);
        ASSERT_TRUE(slots.admit(c.id(step.client), c.socket(step.client), at(address.c_str()), ++now))
            << step.client;
        c.send(step.client, "GET / HTTP/1.1\r\n\r\n");
        EXPECT_FALSE(slots.holds(c.id(step.goes))) << step.client;
        EXPECT_TRUE(slots.holds(c.id("queued"))) << step.client;
    }
    // Each newer request made room for the next: those before them stay.
    for (const char *name : {"queued", "newer", "n1", "n2"})
        EXPECT_TRUE(slots.holds(c.id(name))) << name;
}

TEST(ConnectionSlots, ARequestItsTaskIsTakingWaitsForItsTaskUntilTheTaskWaitsAgain) {
    // A task that took its request from the socket and was held up before it looked at
    // it (or asked for more) leaves a socket that shows nothing: the request still
    // waits for its task, and outlives idle and slow connections. Once the task waits
    // again, what came of the request decides, as for any other.
    ConnectionSlots slots(3, 3);
    Clients c;
    ASSERT_TRUE(slots.admit(c.id("taken"), c.socket("taken"), at("198.18.0.2"), 10));
    ASSERT_TRUE(slots.admit(c.id("idle"), c.socket("idle"), at("198.18.0.2"), 20));
    ASSERT_TRUE(slots.admit(c.id("slow"), c.socket("slow"), at("198.18.0.2"), 30));
    slots.waiting(c.id("taken"), 10, 0);
    slots.waiting(c.id("slow"), 30, 5);
    c.send("taken", "GET / HTTP/1.1\r\n\r\n");
    slots.reading(c.id("taken"));
    char scratch[64];
    ASSERT_EQ(::recv(c.socket("taken"), scratch, sizeof scratch, 0), 18);
    // Newer clients whose requests wait unread: the idle and the slow connection go, then
    // the newest of those waiting.
    struct Step {
        const char *client, *goes;
    } steps[] = {{"n1", "idle"}, {"n2", "slow"}, {"n3", "n2"}};
    int64_t now = 40;
    for (const Step &step : steps) {
        ASSERT_TRUE(slots.admit(c.id(step.client), c.socket(step.client), at("198.18.0.2"), now++))
            << step.client;
        c.send(step.client, "GET / HTTP/1.1\r\n\r\n");
        EXPECT_TRUE(c.ended(step.goes)) << step.client;
        EXPECT_FALSE(c.ended("taken")) << step.client;
    }
    // The task looked at what it took and waits for the rest: a request of 18 bytes in
    // 40 ticks, slower than requests waiting to be read.
    slots.waiting(c.id("taken"), 10, 18);
    ASSERT_TRUE(slots.admit(c.id("n4"), c.socket("n4"), at("198.18.0.2"), 50));
    EXPECT_TRUE(c.ended("taken"));
    EXPECT_FALSE(c.ended("n1") || c.ended("n3"));
}

TEST(ConnectionSlots, ANewcomerWhoseTaskCannotStartTakesNoPlace) {
    // At the cap, the connection to make room is ended only once the newcomer's task is
    // there: a task that cannot start, or a descriptor that cannot be copied, costs
    // nobody their place, and a newcomer that gets nowhere is never asked to start.
    ConnectionSlots slots(2, 2);
    Clients c;
    ASSERT_TRUE(slots.admit(c.id("a"), c.socket("a"), at("198.18.0.2"), 10));
    ASSERT_TRUE(slots.admit(c.id("b"), c.socket("b"), at("198.18.0.3"), 20));
    int calls = 0;
    auto cannotStart = [&] {
        calls++;
        EXPECT_FALSE(c.ended("a") || c.ended("b"));
        return false;
    };
    EXPECT_FALSE(slots.admit(c.id("n1"), c.socket("n1"), at("198.18.0.4"), 30, cannotStart));
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(slots.admit(c.id("n2"), -1, at("198.18.0.4"), 30, cannotStart));
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(c.ended("a") || c.ended("b"));
    EXPECT_TRUE(slots.holds(c.id("a")) && slots.holds(c.id("b")));
    EXPECT_FALSE(slots.holds(c.id("n1")) || slots.holds(c.id("n2")));
    EXPECT_EQ(slots.live(), 2);
    // A task that starts: the longest idle connection makes room, once it has.
    auto canStart = [&] {
        calls++;
        EXPECT_FALSE(c.ended("a"));
        return true;
    };
    EXPECT_TRUE(slots.admit(c.id("n3"), c.socket("n3"), at("198.18.0.4"), 40, canStart));
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(c.ended("a"));
    EXPECT_FALSE(c.ended("b"));
    // Served connections only: no room, no start.
    ASSERT_TRUE(slots.complete(c.id("b")));
    ASSERT_TRUE(slots.complete(c.id("n3")));
    EXPECT_FALSE(slots.admit(c.id("n4"), c.socket("n4"), at("198.18.0.5"), 50, canStart));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(slots.live(), 2);
}

TEST(ConnectionSlots, ANewcomersTaskFindsItsSlotAsItStarts) {
    // The task started for a newcomer looks for its slot on its own thread at once: the
    // slot is there whether the task gets to it before admit has returned (below the cap
    // it starts without the slots' lock) or after (at the cap, where it waits for the
    // lock until the connection making room is ended).
    ConnectionSlots slots(2, 2);
    Clients c;
    std::thread task;
    std::atomic<bool> found{false};
    auto startNow = [&] {
        std::thread t([&] { found = slots.complete(c.id("b")); });
        t.join();
        return true;
    };
    ASSERT_TRUE(slots.admit(c.id("a"), c.socket("a"), at("198.18.0.2"), 10));
    EXPECT_TRUE(slots.admit(c.id("b"), c.socket("b"), at("198.18.0.3"), 20, startNow));
    EXPECT_TRUE(found);
    found = false;
    auto startLater = [&] {
        task = std::thread([&] { found = slots.complete(c.id("n")); });
        return true;
    };
    EXPECT_TRUE(slots.admit(c.id("n"), c.socket("n"), at("198.18.0.4"), 30, startLater));
    task.join();
    EXPECT_TRUE(found);
    EXPECT_TRUE(c.ended("a"));
    EXPECT_EQ(slots.live(), 2);
}

} // namespace
