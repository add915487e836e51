// The nl80211 back end against nlsim's model, joined through the back end's socket seam:
// no sockets, no namespace, and nlsim's clock moved by the test, so its time-outs pass
// without waiting. The fixture Nl80211OnSim starts nlsim with the default radio (and
// extraConf after it); start() brings the back end up on wlan0.
#pragma once

#include "sim/nlsim/sim.h"
#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/eloop.h"
#include "wireless/drivers/driver_nl80211.h"
#include "wireless/drivers/driver_nl80211_internal.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace {

// Joins the test to nlsim: a millisecond clock, per-descriptor queues of datagrams waiting to be
// read, group memberships for multicast fan-out, the interfaces nlsim created, their up state, and
// every event the back end raised, with its name. A socket's netlink port is 7000 plus its
// descriptor, so fd 12 is port 7012, and fd_of undoes this.
struct Bridge {
    std::unique_ptr<nlsim::Sim> sim;
    uint64_t now = 1000;
    std::map<int, std::deque<std::vector<uint8_t>>> queues; // fd → datagrams
    std::map<int, std::set<uint32_t>> groups;
    std::map<std::string, uint32_t> index;
    std::map<std::string, bool> up;
    std::vector<std::pair<wpa_event_type, wpa_event_data>> events;
    std::vector<std::string> names; // event names in order

    static uint32_t port(int fd) { return 7000 + static_cast<uint32_t>(fd); }
    int fd_of(uint32_t p) { return static_cast<int>(p - 7000); }
};

// A global because the io seam and nlsim's link callbacks are plain functions and captureless
// lambdas; SetUp points it at the fixture's Bridge and TearDown resets it.
Bridge *bridge = nullptr;

int b_open() {
    // An eventfd only supplies a real, unique descriptor number that close() accepts; no data ever
    // passes through it.
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // An empty queue marks the socket as open: unicast delivery, identity and liveSockets only see
    // descriptors that have one.
    bridge->queues[fd];
    return fd;
}
void b_close(int fd) {
    bridge->queues.erase(fd);
    bridge->groups.erase(fd);
    close(fd);
}
int b_send(int fd, const void *buf, size_t len) {
    // nlsim handles the request synchronously under the socket's port, and any answer comes back
    // through the unicast link into this socket's queue before the call returns.
    bridge->sim->receive(Bridge::port(fd), static_cast<const uint8_t *>(buf), len);
    return 0;
}
ssize_t b_recv(int fd, void *buf, size_t len) {
    auto it = bridge->queues.find(fd);
    // An unknown or empty socket reads as -EAGAIN, which ends drain's read loop.
    if (it == bridge->queues.end() || it->second.empty()) return -EAGAIN;
    std::vector<uint8_t> d = it->second.front();
    it->second.pop_front();
    // The datagram is already off the queue here, so a buffer that is too small loses it for good.
    if (d.size() > len) return -EMSGSIZE;
    memcpy(buf, d.data(), d.size());
    return static_cast<ssize_t>(d.size());
}
int b_join(int fd, int group) {
    // The multicast link copies each message to every descriptor whose set holds the group.
    bridge->groups[fd].insert(static_cast<uint32_t>(group));
    return 0;
}
uint32_t b_port(int fd) {
    return Bridge::port(fd);
}
int b_nonblock(int, int) {
    return 0;
}
unsigned int b_index(const char *name) {
    auto it = bridge->index.find(name);
    return it == bridge->index.end() ? 0 : it->second;
}
int b_set_up(const char *name, int on) {
    if (!bridge->index.count(name)) return -ENODEV;
    bridge->up[name] = on != 0;
    return 0;
}
int b_is_up(const char *name) {
    // operator[] adds a false entry for a name it has not seen, so unknown interfaces read as
    // down.
    return bridge->up[name] ? 1 : 0;
}
int b_get_mac(const char *, uint8_t *addr) {
    // The same station address that the tests use as "own" in the frames they build.
    const uint8_t a[6] = {0x02, 0x00, 0x00, 0x00, 0x01, 0x00};
    memcpy(addr, a, 6);
    return 0;
}
int b_set_mac(const char *, const uint8_t *) {
    return 0;
}
int b_oper(netlink_data *, int, int, int) {
    return 0;
}
void b_sleep(int ms) {
    // Advances the fake clock instead of waiting, so the back end's sleeps cost no real time.
    bridge->now += static_cast<uint64_t>(ms);
}

// Positional initialisation, so the order must match nl80211_io_ops field by field; the last two
// hooks are left null.
const nl80211_io_ops bridge_io = {b_open,     b_close, b_send,   b_recv,  b_join,    b_port,
                                  b_nonblock, b_index, b_set_up, b_is_up, b_get_mac, b_set_mac,
                                  b_oper,     b_sleep, nullptr,  nullptr};

// Copies the event struct itself; any pointer fields in the copy still point at the caller's
// buffers.
void observer(void *, wpa_event_type type, const wpa_event_data *data) {
    wpa_event_data copy{};
    if (data) copy = *data;
    bridge->events.emplace_back(type, copy);
    bridge->names.push_back(event_to_string(type));
}

std::string fixture(const char *name) {
    // If the file cannot be opened, nothing is read and an empty string is returned.
    std::ifstream f(std::string(QMR_FIXTURES) + "/radios/" + name);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

const char *const Ap1 = "02:00:00:00:aa:01";
const uint8_t ap1[6] = {0x02, 0x00, 0x00, 0x00, 0xaa, 0x01};

class Nl80211OnSim : public ::testing::Test {
protected:
    Bridge b;
    void *global = nullptr;
    void *priv = nullptr;
    int token = 0;
    std::string extraConf; // radio configuration after the default fixture

    void SetUp() override {
        // Must be set first: every callback installed below goes through the global.
        bridge = &b;
        eloop_init();
        nlsim::Links l;
        l.unicast = [](uint32_t p, const std::vector<uint8_t> &m) {
            int fd = bridge->fd_of(p);
            // A message for a port whose socket is already closed is dropped.
            if (bridge->queues.count(fd)) bridge->queues[fd].push_back(m);
        };
        l.multicast = [](uint32_t group, const std::vector<uint8_t> &m) {
            for (auto &g : bridge->groups)
                if (g.second.count(group)) bridge->queues[g.first].push_back(m);
        };
        l.create = [](const std::string &name, const uint8_t *, bool, int &fd, uint32_t &ifindex) {
            fd = -1;
            // Interface indexes start at 7 and increase by one for each interface created; fd -1
            // means there is no real device behind it.
            ifindex = 7 + static_cast<uint32_t>(bridge->index.size());
            bridge->index[name] = ifindex;
            return 0;
        };
        l.destroy = [](int) {};
        l.isUp = [](const std::string &name) { return bridge->up[name]; };
        l.carrier = [](int, bool) {};
        l.apTap = [](const nlsim::Ap &) { return -EOPNOTSUPP; };
        // A port counts as live only while its socket's queue exists, and it then serves as its
        // own identity.
        l.identity = [](uint32_t p) -> uint64_t { return bridge->queues.count(bridge->fd_of(p)) ? p : 0; };
        l.liveSockets = [] {
            std::map<uint32_t, uint64_t> live;
            for (auto &q : bridge->queues)
                live[Bridge::port(q.first)] = Bridge::port(q.first);
            return live;
        };
        // nlsim only sees time move through b_sleep or await's steps.
        l.nowMs = [] { return bridge->now; };
        l.trace = [](const std::string &) {};
        l.linkChanged = [](nlsim::Iface &) {};
        b.sim = std::make_unique<nlsim::Sim>(l);
        // Subclasses fill extraConf before calling this SetUp, so their lines follow the default
        // fixture.
        ASSERT_EQ(b.sim->configure(fixture("default.conf") + extraConf), "");
        ASSERT_EQ(b.sim->start(), "");
        nl80211_io_set(&bridge_io);
        supplicant_event_set_observer(observer);
    }
    void TearDown() override {
        // The interface is torn down before the global state it was created from.
        if (priv) wpa_driver_nl80211_ops.deinit(priv);
        if (global) wpa_driver_nl80211_ops.global_deinit(global);
        supplicant_event_set_observer(nullptr);
        nl80211_io_set(nullptr);
        // Closes the eventfds the back end left open.
        for (auto &q : b.queues)
            close(q.first);
        eloop_destroy();
        bridge = nullptr;
    }
    void start() {
        global = wpa_driver_nl80211_ops.global_init(&token);
        ASSERT_NE(global, nullptr);
        priv = wpa_driver_nl80211_ops.init2(&token, "wlan0", global);
        ASSERT_NE(priv, nullptr);
    }
    void control(const std::string &line) {
        std::string answer = b.sim->control(line);
        ASSERT_NE(answer.find("OK"), std::string::npos) << line << ": " << answer;
    }
    // Delivers what waits on the event socket and the interface's own socket.
    void drain() {
        auto *g = static_cast<nl80211_global *>(global);
        auto *iface = static_cast<nl80211_iface *>(priv);
        // The event socket is read once per call; the interface's management socket is then read
        // until it is empty.
        nl80211_event_receive(g->nl_event, g, nullptr);
        uint8_t buf[65536];
        ssize_t n;
        while (iface->nl_mgmt >= 0 && (n = b_recv(iface->nl_mgmt, buf, sizeof(buf))) > 0)
            nl80211_receive_buffer(buf, static_cast<size_t>(n), nl80211_process_bss_event, iface);
    }
    // Moves nlsim's clock in 100-ms steps until the event came (at most a minute of it).
    bool await(wpa_event_type type, size_t *at = nullptr) {
        // 600 steps of 100 ms give at most 60 simulated seconds. Draining before each tick finds
        // events that have already arrived without moving time.
        for (int i = 0; i < 600; i++) {
            drain();
            // Searches all recorded events from the first one, so tests call clear() beforehand
            // when an older event of the same type must not match; at receives the first match.
            for (size_t j = 0; j < b.events.size(); j++)
                if (b.events[j].first == type) {
                    if (at) *at = j;
                    return true;
                }
            b.now += 100;
            b.sim->tick();
        }
        return false;
    }
    void clear() {
        // Only the recorded events are cleared; nlsim's state and the socket queues stay as they
        // are.
        b.events.clear();
        b.names.clear();
    }
};

} // namespace
