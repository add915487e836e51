// The web server's tasks made while a stop kills: a kill that lands between the making
// of a connection task or a page streamer and its start waits for the start, and then
// finds a task with a thread (which it only signals), instead of deleting the task its
// creator is about to start.
#include "web/htmlstrm.h"

#include "tests/unit/core/kill_at_start.h"
#include "web_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::string readAll(int fd) {
    std::string text;
    char block[4096];
    ssize_t n;
    while ((n = ::read(fd, block, sizeof block)) > 0)
        text.append(block, static_cast<size_t>(n));
    return text;
}

TEST(TaskLaunch, AKillBetweenTheMakingAndTheStartOfAConnectionTaskWaitsForTheStart) {
    WebSite site;
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    auto *tcp = new TcpConnection(nullptr, nullptr, -1);
    tcp->socket = sv[0];
    tcp->family = Connection::FamilyUnix;
    tcp->type = Connection::TypeStream;
    tcp->state = Connection::StateConnected;
    {
        KillAtStart kill("HTTP_1");
        // Admitted as the listener does: the task serves a connection that has its slot.
        ASSERT_TRUE(HttpConnection::admit(tcp, [&] { return HttpConnection::startTask(tcp); }));
        // The task serves its client.
        const std::string request = "GET /missing.html HTTP/1.0\r\n\r\n";
        ASSERT_EQ(::send(sv[1], request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        ::shutdown(sv[1], SHUT_WR);
        const std::string answer = readAll(sv[1]);
        EXPECT_EQ(answer.rfind("HTTP/1.", 0), 0u) << answer;
        ::close(sv[1]);
        // The kill landed, and waited for the start.
        kill.join();
        EXPECT_EQ(kill.kills(), 1);
        EXPECT_EQ(kill.waited(), 1);
    }
    // The task waits for a next connection: it ends at the exit request, and its thread
    // is joined.
    Task::postByName("HTTP_1", exitMsg);
    httpJoinConnectionThreads();
}

TEST(TaskLaunch, AKillBetweenTheMakingAndTheStartOfAPageStreamerWaitsForTheStart) {
    HttpConnection c(nullptr);
    {
        KillAtStart kill("KilledAtStart");
        const int result = HtmlStreamer::stream(c, writeNetCounters, "text/plain", "KilledAtStart");
        ASSERT_EQ(result & 0xff, PIPE_READ);
        // The streamer writes its page.
        const int fd = result >> 8;
        EXPECT_NE(readAll(fd).find("Net interface statistics"), std::string::npos);
        ::close(fd);
        kill.join();
        EXPECT_EQ(kill.kills(), 1);
        EXPECT_EQ(kill.waited(), 1);
    }
    htmlJoinStreamerThreads();
}

} // namespace
