// The rtnetlink walk: link messages reach their handler with the attributes after the
// interface header; short, foreign and overlong messages are passed over.
#include "wireless/drivers/linux_ioctl.h"

#include "wireless/core/eloop.h"

#include <gtest/gtest.h>

#include <cstring>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::pair<int, size_t>> calls; // ifindex (negative for dellink), attribute bytes

void newlink(void *, ifinfomsg *ifi, uint8_t *, size_t len) {
    calls.emplace_back(ifi->ifi_index, len);
}
void dellink(void *, ifinfomsg *ifi, uint8_t *, size_t len) {
    calls.emplace_back(-ifi->ifi_index, len);
}

void append(std::vector<uint8_t> &buf, uint16_t type, int ifindex, size_t attr_len, uint32_t claimed = 0) {
    size_t len = NLMSG_LENGTH(sizeof(ifinfomsg)) + attr_len;
    size_t start = buf.size();
    buf.resize(start + NLMSG_ALIGN(len));
    auto *h = reinterpret_cast<nlmsghdr *>(buf.data() + start);
    h->nlmsg_len = claimed ? claimed : static_cast<uint32_t>(len);
    h->nlmsg_type = type;
    auto *ifi = static_cast<ifinfomsg *>(NLMSG_DATA(h));
    ifi->ifi_index = ifindex;
}

TEST(Rtnetlink, LinkMessagesReachTheirHandlers) {
    calls.clear();
    std::vector<uint8_t> buf;
    append(buf, RTM_NEWLINK, 3, 8);
    append(buf, RTM_NEWADDR, 4, 8); // not a link message
    append(buf, RTM_DELLINK, 5, 0);
    append(buf, RTM_NEWLINK, 6, 12, 9999); // claims more than the datagram holds
    netlink_config cfg{nullptr, newlink, dellink};
    netlink_receive_buffer(&cfg, buf.data(), buf.size());
    EXPECT_EQ(calls, (std::vector<std::pair<int, size_t>>{{3, 8}, {-5, 0}}));

    calls.clear();
    std::vector<uint8_t> tiny;
    append(tiny, RTM_NEWLINK, 7, 0, 20); // shorter than a link message
    netlink_receive_buffer(&cfg, tiny.data(), tiny.size());
    netlink_receive_buffer(&cfg, tiny.data(), 10);
    EXPECT_TRUE(calls.empty());
}

void stop_loop(void *, void *) {
    eloop_terminate();
}

// Any local process can send to the listener's port: a forged link message would take
// the interface down or fake an association in the back ends' view.
TEST(Rtnetlink, LinkMessagesFromAnotherSocketArePassedOver) {
    ASSERT_EQ(eloop_init(), 0);
    calls.clear();
    netlink_config cfg{nullptr, newlink, dellink};
    netlink_data *listener = netlink_init(&cfg);
    ASSERT_NE(listener, nullptr);
    int forger = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    ASSERT_GE(forger, 0);
    // Interface indexes no interface of this host has: the kernel's own link news about
    // interfaces that other tests make meanwhile may reach the listener, and are fine.
    constexpr int Forged1 = 0x7ffffff3, Forged2 = 0x7ffffff4;
    std::vector<uint8_t> buf;
    append(buf, RTM_NEWLINK, Forged1, 0);
    append(buf, RTM_DELLINK, Forged2, 0);
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = netlink_port(listener);
    ASSERT_NE(to.nl_pid, 0u);
    ASSERT_EQ(sendto(forger, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)),
              static_cast<ssize_t>(buf.size()));
    eloop_register_timeout(0, 300000, stop_loop, nullptr, nullptr);
    eloop_run();
    for (const auto &c : calls) {
        EXPECT_NE(c.first, Forged1);
        EXPECT_NE(c.first, -Forged2);
    }
    close(forger);
    netlink_deinit(listener);
    eloop_destroy();
}

} // namespace
