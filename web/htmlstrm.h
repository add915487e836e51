// Page streamers: a short-lived task that writes the dynamic part of a page into a pipe
// while the connection task copies the pipe to the client. A page handler creates one,
// sets its writer, starts it and returns HtmlStreamer::answer(). The stock writers list
// the tasks, the network counters, the device and version information, a directory and
// a file.
#pragma once

#include "core/buffer.h"
#include "core/task.h"

#include <cstddef>
#include <string>
#include <utility>

class HttpConnection;
class MessageCatalogue;

// Streamers alive at once, at most: one per connection the web server serves. A
// streamer whose client went away runs its writer to its end, so clients that ask for
// a streamed page and leave at once would otherwise leave threads and descriptors
// behind faster than they end. A streamer holds its place from its construction until
// it is destroyed unstarted, or until its thread has ended. A page asked for beyond
// them is answered with a server error (no pipe, startFor refuses it).
constexpr int MaxStreamers = 32;

// A streamer's place among the MaxStreamers, taken before its task makes any descriptor:
// a streamer refused one holds none.
class StreamerPlace {
public:
    StreamerPlace(const StreamerPlace &) = delete;
    StreamerPlace &operator=(const StreamerPlace &) = delete;

protected:
    StreamerPlace();
    ~StreamerPlace();
    // Whether this object holds a place (not once its thread has taken it over).
    bool placed_ = false;
};

class HtmlStreamer : private StreamerPlace, public Task {
public:
    using Writer = void (*)(HtmlStreamer &s);

    explicit HtmlStreamer(const char *taskName, Buffer *argument = nullptr);
    ~HtmlStreamer() override;
    void run() override;

    // Writes all bytes, each write waiting up to 60 s for room; false when the reader
    // went away or the time ran out.
    bool write(const void *bytes, size_t length);
    int printf(const char *format, ...) __attribute__((format(printf, 2, 3)));
    // Writes text with '&', '<', '>' and quotes as entities.
    bool writeEscaped(const char *text);

    // Starts the streamer with its writer and sets the connection's content type; the
    // page-handler result, or a server error when the pipe or the thread failed or
    // MaxStreamers others are alive. Called under the TaskLaunch under which the streamer
    // was made (see stream).
    int startFor(HttpConnection &c, Writer writer, const char *contentType = "text/html");
    // Makes a streamer S of the arguments and starts it for the connection (startFor),
    // under one TaskLaunch: the page handlers' way to stream a page.
    template <class S = HtmlStreamer, class... Args>
    static int stream(HttpConnection &c, Writer writer, const char *contentType, Args &&...args) {
        TaskLaunch launch;
        return (new S(std::forward<Args>(args)...))->startFor(c, writer, contentType);
    }

    uint32_t written = 0;
    Buffer argument;
    int readEnd = -1;
    int writeEnd = -1;
    Writer writer = nullptr;

private:
    char text_[4096];
    // The language of the request that started the streamer: its translated texts
    // follow the page's language, not the process-wide one.
    bool haveLanguage_ = false;
    const MessageCatalogue *language_ = nullptr;
};

// Joins the threads of the page streamers, at the end of the process once no task thread
// runs any more (a streamer's thread is otherwise joined when a later streamer is made).
void htmlJoinStreamerThreads();

// A streamer with a text argument (a path).
class HtmlTextStreamer : public HtmlStreamer {
public:
    HtmlTextStreamer(const char *taskName, const char *text);
    std::string text;
    bool hasText = false;
};

void writeThreadInfo(HtmlStreamer &s);
void writeNetCounters(HtmlStreamer &s);
void writeDeviceInfo(HtmlStreamer &s);
// The Wi-Fi status page of the Wi-Fi manager.
void writeWlanInfo(HtmlStreamer &s);
// The argument of these two is the text of an HtmlTextStreamer.
void writeDirListing(HtmlStreamer &s);
void writeFileCopy(HtmlStreamer &s);
