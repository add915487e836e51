// The web server's connection slots: who gets one, and whose connection makes room.

#include "web/http_slots.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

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
    slots.waiting(c.id("a"), 30);
    slots.waiting(c.id("a"), 40); // still the same incomplete request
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

TEST(ConnectionSlots, OneAddressHoldsAtMostItsShare) {
    ConnectionSlots slots(8, 2);
    Clients c;
    // The share counts an IPv4 client also by its IPv4-mapped address, and an IPv6
    // client by its /64.
    struct Case {
        const char *first, *second, *third;
    } cases[] = {
        {"198.18.0.2", "::ffff:198.18.0.2", "198.18.0.2"},
        {"2001:db8:0:1::1", "2001:db8:0:1::2", "2001:db8:0:1:ffff::9"},
    };
    int64_t now = 0;
    for (const Case &k : cases) {
        std::string tag = k.first;
        ASSERT_TRUE(slots.admit(c.id(tag + "1"), c.socket(tag + "1"), at(k.first), ++now));
        ASSERT_TRUE(slots.admit(c.id(tag + "2"), c.socket(tag + "2"), at(k.second), ++now));
        // A third connection of the address takes the place of its longest waiting one.
        EXPECT_TRUE(slots.admit(c.id(tag + "3"), c.socket(tag + "3"), at(k.third), ++now)) << tag;
        EXPECT_TRUE(c.ended(tag + "1")) << tag;
        EXPECT_FALSE(c.ended(tag + "2")) << tag;
        // When the address's connections are all served, it gets no more.
        ASSERT_TRUE(slots.complete(c.id(tag + "2")));
        ASSERT_TRUE(slots.complete(c.id(tag + "3")));
        EXPECT_FALSE(slots.admit(c.id(tag + "4"), c.socket(tag + "4"), at(k.third), ++now)) << tag;
    }
    // Other addresses still get slots: of the same IPv4 network, and of the next /64.
    EXPECT_TRUE(slots.admit(c.id("n1"), c.socket("n1"), at("198.18.0.3"), ++now));
    EXPECT_TRUE(slots.admit(c.id("n2"), c.socket("n2"), at("2001:db8:0:2::1"), ++now));
    EXPECT_EQ(slots.live(), 6);
}

} // namespace
