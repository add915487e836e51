// The client task's stream as its client reads it: what other tasks queued for the
// client and what the task writes itself, in the order they happened.
#include "core/tcp.h"
#include "usbserver/usb_device.h"
#include "usbserver/usb_server.h"
#include "usbserver/usb_transfer.h"
#include "usbserver/usb_wire.h"

#include "usb_client_end.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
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

// A control transfer whose buffers cannot be allocated is answered 3/71 with its OUT
// data dropped, so the next request is read in step; which buffer failed is printed.
int allocationsLeft = 0;
void *failingAlloc(size_t count, size_t size) {
    return allocationsLeft-- > 0 ? std::calloc(count, size) : nullptr;
}

TEST(UsbSession, ControlTransferWithoutMemoryIsAnswered) {
    struct Case {
        int succeeding; // allocations that still succeed
        const char *printed;
    };
    const Case cases[] = {{0, "processCtrlReq mem fault size:12!?\n"},
                          {1, "processCtrlReq mem indata fault size:64!?\n"}};
    const int savedCount = usbDeviceCount.load();
    const int entry = 1;
    for (const Case &k : cases) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        auto *connection = new TcpConnection(nullptr, nullptr, -1);
        connection->socket = pair[0];
        {
            UsbSrvdPrcs client(connection);
            client.record = UsbSrvClient::create(client.epollFd, &client, connection, -1, 0);
            ASSERT_NE(client.record, nullptr);
            if (usbDeviceCount.load() <= entry) usbDeviceCount = entry + 1;
            UsbDevice &e = usbDeviceTable[entry];
            e.port = 1;
            e.state = UsbEntryPresent;
            // The payload: entry, port, endpoint 0, control, IN 64, OUT 12 (setup and 4
            // bytes), then the next request's first bytes.
            std::vector<uint8_t> payload = {entry, 1, 0, 2, 0, 0, 0, 64, 0, 0, 0, 12};
            for (int i = 0; i < 12; i++)
                payload.push_back(0xA5);
            payload.push_back(0x77);
            ASSERT_EQ(::write(pair[1], payload.data(), payload.size()), static_cast<ssize_t>(payload.size()));
            usbwire::Request request{0x42, CmdSubmit, 9, 12};
            allocationsLeft = k.succeeding;
            usbControlAlloc = failingAlloc;
            testing::internal::CaptureStdout();
            int r = usbSubmit(client, request);
            std::string printed = testing::internal::GetCapturedStdout();
            usbControlAlloc = std::calloc;
            EXPECT_EQ(r, 0);
            EXPECT_EQ(printed, k.printed);
            std::vector<uint8_t> got = drain(pair[1]);
            ASSERT_EQ(got.size(), ReplySize);
            EXPECT_EQ(be32(got, 4), ReplyBase + CmdSubmit);
            EXPECT_EQ(be32(got, 8), 9u);
            EXPECT_EQ(be32(got, 16), 3u) << "status";
            EXPECT_EQ(be32(got, 20), 71u) << "error";
            uint8_t next = 0;
            EXPECT_EQ(client.readExact(&next, 1), 1);
            EXPECT_EQ(next, 0x77) << "the OUT data was dropped, no more";
            e.clear();
        }
        ::close(pair[1]);
    }
    usbDeviceCount = savedCount;
}

} // namespace
