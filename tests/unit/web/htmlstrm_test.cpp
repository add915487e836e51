// Page streamers and the stock writers, read through their pipe.

#include "web/htmlstrm.h"

#include "web_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sys/utsname.h>

#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Runs the writer of a streamer that is not started, on this thread, and returns what
// it wrote into its pipe.
std::string streamed(HtmlStreamer *s, HtmlStreamer::Writer writer) {
    // The read end is detached from the streamer (readEnd = -1) and closed here after the reader
    // thread ends.
    int fd = s->readEnd;
    s->readEnd = -1;
    std::string text;
    // The pipe is drained on a second thread so the writer never blocks on a full pipe. read
    // returns 0 only once the write side is closed, which is why the join follows the delete.
    std::thread reader([&] {
        char block[4096];
        ssize_t n;
        while ((n = ::read(fd, block, sizeof block)) > 0)
            text.append(block, static_cast<size_t>(n));
    });
    s->writer = writer;
    // run calls the writer on this thread, because the streamer was never started.
    s->run();
    delete s;
    reader.join();
    ::close(fd);
    return text;
}

TEST(HtmlStreamerTest, DirectoryListingEscapesNamesAndLeadsUp) {
    WebDir dir;
    std::string base = dir.path() + "/list";
    ::mkdir(base.c_str(), 0755);
    ::mkdir((base + "/sub").c_str(), 0755);
    { std::ofstream(base + "/<b>.txt") << "x"; }
    ::chmod((base + "/<b>.txt").c_str(), 0644);
    ::symlink("sub", (base + "/link").c_str());
    // The listing must leave the process's working directory as it found it.
    char before[4096];
    ASSERT_NE(::getcwd(before, sizeof before), nullptr);
    std::string out = streamed(new HtmlTextStreamer("test", base.c_str()), writeDirListing);
    char after[4096];
    ASSERT_NE(::getcwd(after, sizeof after), nullptr);
    EXPECT_STREQ(before, after);
    EXPECT_NE(out.find("<h3 class=\"info\">" + base + "</h3>"), std::string::npos) << out;
    EXPECT_NE(out.find("parent directory"), std::string::npos);
    // The file name "<b>.txt" must appear escaped and never as raw markup.
    EXPECT_NE(out.find("&lt;b&gt;.txt"), std::string::npos);
    EXPECT_EQ(out.find("<b>.txt"), std::string::npos);
    EXPECT_NE(out.find("<td>drwxr-xr-x</td>"), std::string::npos);
    // A subdirectory entry links through filler to /info/dir with its full path. The symlink shows
    // its target resolved against the listed directory.
    EXPECT_NE(out.find("filler('/info/dir?" + base + "/sub','en')"), std::string::npos);
    EXPECT_NE(out.find("-> " + base + "/sub</td>"), std::string::npos);

    // The root directory has no parent entry. A missing directory gives the scandir error inside
    // <pre>.
    out = streamed(new HtmlTextStreamer("test", "/"), writeDirListing);
    EXPECT_EQ(out.find("parent directory"), std::string::npos);
    out = streamed(new HtmlTextStreamer("test", (base + "/none").c_str()), writeDirListing);
    EXPECT_NE(out.find("<pre>scandir("), std::string::npos);
}

TEST(HtmlStreamerTest, FileCopyOnlyOfFilesReadableByOthers) {
    WebDir dir;
    std::string open = dir.path() + "/open.txt", closed = dir.path() + "/closed.txt";
    { std::ofstream(open) << "visible"; }
    { std::ofstream(closed) << "secret"; }
    ::chmod(open.c_str(), 0644);
    ::chmod(closed.c_str(), 0600);
    // Only files readable by others are copied. A 0600 file or a null path gives "Access denied".
    EXPECT_EQ(streamed(new HtmlTextStreamer("test", open.c_str()), writeFileCopy), "visible");
    EXPECT_EQ(streamed(new HtmlTextStreamer("test", closed.c_str()), writeFileCopy), "Access denied");
    EXPECT_EQ(streamed(new HtmlTextStreamer("test", nullptr), writeFileCopy), "Access denied");
}

TEST(HtmlStreamerTest, InformationWriters) {
    std::string out = streamed(new HtmlStreamer("test"), writeNetCounters);
    EXPECT_NE(out.find("<H3> Net interface statistics </H3>"), std::string::npos);
    out = streamed(new HtmlStreamer("test"), writeDeviceInfo);
    EXPECT_NE(out.find("General version information"), std::string::npos);
    // Every component with its version, and the kernel's number coded as the kernel does.
    for (const char *row : {"Sys            ", "Vjl Init       ", "Vjl Threads    ", "Linux          ",
                            "Libvjl         ", "OpenSSL        ", "SNMP           ", "Supplicant     "})
        EXPECT_NE(out.find(std::string("<tr><th align=left> ") + row + "</th><td> "), std::string::npos)
            << row;
    struct utsname uts;
    ASSERT_EQ(::uname(&uts), 0);
    // The kernel's number packs major, minor and patch as a << 16 | b << 8 | min(c, 255). Release
    // 6.8.300 gives 0x000608ff.
    unsigned a = 0, b = 0, c = 0;
    ASSERT_EQ(std::sscanf(uts.release, "%u.%u.%u", &a, &b, &c), 3);
    char kernelRow[160];
    std::snprintf(kernelRow, sizeof kernelRow, "<td> %s </td><td> 0x%08x </td>", uts.release,
                  a << 16 | b << 8 | std::min(c, 255u));
    EXPECT_NE(out.find(kernelRow), std::string::npos) << out;
    EXPECT_NE(out.find("/romfs"), std::string::npos);
    out = streamed(new HtmlStreamer("test"), writeThreadInfo);
    EXPECT_NE(out.find("Thread Information Table"), std::string::npos);
    EXPECT_NE(out.find("</tbody></table>"), std::string::npos);
}

TEST(HtmlStreamerTest, NoMoreThanMaxStreamersAtOnce) {
    // A streamer holds its place from construction to destruction, started or not.
    std::vector<HtmlStreamer *> held;
    // Each of MaxStreamers streamers gets a pipe, with no start needed.
    for (int i = 0; i < MaxStreamers; i++) {
        held.push_back(new HtmlStreamer("test"));
        EXPECT_GE(held.back()->readEnd, 0) << i;
    }
    // One more gets no pipe, nor any descriptor of a task, and its page is answered with
    // a server error without a thread.
    auto *extra = new HtmlStreamer("test");
    // The streamer past the limit has no pipe, is not usable, and startFor answers its page with
    // PageServerError.
    EXPECT_EQ(extra->readEnd, -1);
    EXPECT_FALSE(extra->usable());
    HttpConnection c(nullptr);
    EXPECT_EQ(extra->startFor(c, writeNetCounters), PageServerError);
    // A place comes free when a streamer ends.
    delete held.back();
    held.back() = new HtmlStreamer("test");
    EXPECT_NE(streamed(held.back(), writeNetCounters).find("Net interface statistics"), std::string::npos);
    held.pop_back();
    for (HtmlStreamer *s : held)
        delete s;
    // After every held streamer is deleted, a fresh one gets a place again.
    EXPECT_NE(streamed(new HtmlStreamer("test"), writeNetCounters).find("Net interface statistics"),
              std::string::npos);
}

} // namespace
