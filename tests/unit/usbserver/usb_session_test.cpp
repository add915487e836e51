// The client task's stream as its client reads it: what other tasks queued for the
// client and what the task writes itself, in the order they happened.
#include "core/tcp.h"
#include "usbserver/usb_device.h"
#include "usbserver/usb_server.h"
#include "usbserver/usb_wire.h"

#include "usb_client_end.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace usbwire;

// A power-limit release queues its notice (reason 2) for the owner, then the port goes
// off and the owner's completion handler finds the device gone: the client reads the
// notice before the removal, whichever of the two the task comes to first.
TEST(UsbSession, QueuedNoticeReachesTheClientBeforeTheRemoval) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    auto *connection = new TcpConnection(nullptr, nullptr, -1);
    connection->socket = pair[0];
    const int savedCount = usbDeviceCount.load();
    const int entry = 2;
    {
        UsbSrvdPrcs client(connection);
        client.record = UsbSrvClient::create(client.epollFd, &client, connection, -1, 0);
        ASSERT_NE(client.record, nullptr);
        if (usbDeviceCount.load() <= entry) usbDeviceCount = entry + 1;
        UsbDevice &e = usbDeviceTable[entry];
        e.port = 4;
        e.owner = client.record;
        e.state = UsbEntryOpened;
        client.owned.push_back(entry);

        usbSendNotice(entry, 2, 0);
        client.takeDevice(entry, false);

        std::vector<uint8_t> got = drain(pair[1]);
        ASSERT_EQ(got.size(), (MessageSize + 8) + (MessageSize + 2));
        EXPECT_EQ(be32(got, 4), static_cast<uint32_t>(MsgNotice)) << "the notice first";
        EXPECT_EQ(got[16], entry);
        EXPECT_EQ(got[17], 4);
        EXPECT_EQ(got[18], 2) << "reason: power limit";
        const size_t second = MessageSize + 8;
        EXPECT_EQ(be32(got, second + 4), static_cast<uint32_t>(MsgDeviceRemoved));
        EXPECT_EQ(got[second + 16], entry);
        EXPECT_EQ(got[second + 17], 4);
        EXPECT_EQ(e.state.load(), UsbEntryPresent);
        EXPECT_TRUE(client.owned.empty());

        // Nothing is left to be sent twice by the task's next round of work.
        client.doWork(false);
        EXPECT_TRUE(drain(pair[1]).empty());
        e.clear();
    }
    usbDeviceCount = savedCount;
    ::close(pair[1]);
}

} // namespace
