// The web server: the listener task "HTTPD", which owns the HTTP and HTTPS listening
// sockets of the main interface and of the management IP VLANs, and one connection task
// per TCP connection ("HTTP_1", and "HTTP_2" for each further request on a kept-alive
// connection). A connection reads one request, routes it through the page table
// (web/pages.h), and answers with a rendered template, a file as it is, or the output of
// a page streamer (web/htmlstrm.h).
#pragma once

#include "core/listener.h"
#include "core/task.h"
#include "core/tcp.h"

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

class NetInterface;
struct PageEntry;
class HttpPages;

// The states of a connection (their values are those the statistics pages show).
enum HttpState : int {
    READ_HEADER = 0,
    ONE_CR = 1,
    ONE_LF = 2,
    TWO_CR = 3,
    NO_MP = 4,   // header sub-state: the request's own header
    SKIP_MP = 5, // header sub-state: skipping to the multipart boundary line
    BODY_READ = 6,
    BODY_WRITE = 7,
    ZIPCO_READ = 8,
    FILE_READ = 9,
    PIPE_READ = 10,
    PIPE_READRAW = 11,
    FILE_WRITE = 12,
    FILE_DONE = 13,
    BUFFER_READ = 14,
    BUFFER_WRITE = 15,
    DONE = 16,
    DEAD = 17,
};

// Request methods.
enum : int { MethodGet = 1, MethodHead = 2, MethodPost = 4 };
// Connection modes.
enum : int { ModeUndecided = 0, ModeClose = 1, ModeKeepAlive = 2 };

constexpr int HttpBufferSize = 8192;
constexpr int HttpUrlMax = 2048;
constexpr int KeepAliveBudget = 15;
// The largest multipart upload that is kept in a file.
constexpr int64_t UploadLimit = 10240000;
// Time limits (ticks of 10 ms): a kept-alive connection waiting for its next request
// (the time the Keep-Alive header announces), a request whose header is not complete,
// and a body that does not move on.
constexpr int64_t KeepAliveIdleTicks = 500;
constexpr int64_t HeaderTicks = 2000;
constexpr int64_t BodyIdleTicks = 2000;
// A form or chunked body (at most the input buffer) must be complete this long after
// the request's header: a client that trickles it in never holds a connection longer.
constexpr int64_t FormBodyTicks = 2000;
// A body must arrive at this many bytes a second on average, after a start of
// BodyGraceTicks for an upload (multipart body) and FormGraceTicks for a form or
// chunked body: each byte is due by the grace plus the time the rate allows for the
// bytes before it, and a client that trickles the body is cut off.
constexpr int64_t MinBodyRate = 2048;
constexpr int64_t BodyGraceTicks = 2000;
constexpr int64_t FormGraceTicks = 500;
// An answer must be taken by the peer at the same rate: the time its writes wait for
// the peer may reach the grace plus the time the rate allows for the bytes it took.
constexpr int64_t AnswerGraceTicks = 2000;
// The ticks that many bytes take at the minimum rate.
constexpr int64_t minRateTicks(int64_t bytes) {
    return bytes / MinBodyRate * 100 + bytes % MinBodyRate * 100 / MinBodyRate;
}
// Connections served at once, and the share of them one client address may hold (an
// IPv6 client by its /64, a link-local one by its own address) before its served
// connections, too, may make room. At the cap, a new client takes the place of an idle
// or slow connection of the address that holds the most places, or of its own address
// when that holds as many as any other; when there is none to take, the new client is
// turned away (web/http_slots.h).
// Connection tasks (threads, also those that wait for a next connection) are at most
// twice as many.
constexpr int MaxConnections = 32;
constexpr int AddressShare = 8;
// Clients the listener accepts from one listening socket per wake-up at most.
constexpr int AcceptBurst = 64;

// What a page handler returns: PageServerError (0 or below) answers "500 Server Error",
// PageTemplate renders the page's own template; any other value carries the next state
// in its low 8 bits and, shifted right by 8, a descriptor for the content (a pipe of a
// page streamer with PIPE_READ, a template text with BUFFER_READ). PageAnswered means
// the handler has written the whole answer itself (a redirect).
constexpr int PageServerError = 0;
constexpr int PageTemplate = 1;
constexpr int PageAnswered = DONE;

// Process-wide statistics of the web server (shown by the device information page).
struct WebStats {
    std::atomic<int> connections{0};
    std::atomic<int> maxConnections{0};
    std::atomic<int> maxPage{0}, maxPageBuffer{0}, maxPageLeft{0}, maxPageIndex{-1};
    std::atomic<int> minLeft{0x7fffffff}, minLeftBuffer{0}, minLeftPage{0}, minLeftIndex{-1};
    std::atomic<int> maxStoreCapacity{0};
    std::atomic<int> maxStoreUse{0}, maxStoreIndex{-1};
};
extern WebStats webStats;

// One decoded form field.
struct FormField {
    const char *name;
    const char *value;
};

// The state of one request on a connection; a kept-alive connection starts the next
// request from a fresh one.
struct HttpRequest {
    int64_t requestStart = 0;

    // input
    int fill = 0;
    int parsePos = 0;
    int lineStart = 0;
    int headerEnd = 0; // offset of the first byte after the request header

    // request
    int method = MethodGet;
    bool simple = false;
    char version[12] = "HTTP/0.9";
    bool requestLineSeen = false;
    std::string query; // the raw form data (query string or body)
    bool formParsed = false;
    std::vector<char> formStore;
    std::vector<FormField> fields;

    // header values (copies)
    std::string ifModifiedSince, contentType, transferEncoding, contentLengthText, authorization, cookie,
        host, referer, userAgent, origin;
    bool haveOrigin = false;
    bool haveContentType = false, haveTransferEncoding = false, haveContentLength = false,
         haveAuthorization = false, haveCookie = false, haveHost = false, haveIfModified = false;
    bool chunked = false;
    int64_t declaredLength = 0; // the Content-Length value (all its fields agree)
    std::string credentials;    // decoded Basic credentials

    // answer control
    int mode = ModeUndecided;
    int status = 500;
    const char *typeOverride = nullptr;
    std::string downloadName;
    int64_t answerLength = 0;
    std::string extraHeader;
    time_t modified = 0;

    // routing
    int pageIndex = -1;
    int pageN = -1;
    std::string templatePath;
    char lang[3] = "";
    int userLevel = -1;
    int sessionSlot = -1;
    std::string refreshTarget;
    int refreshDelay = 10;
    bool accessDenied = false;

    // content
    int contentFd = -1;
    int uploadFd = -1;
    int64_t contentLength = 0;
    int64_t transferred = 0;
    int state = READ_HEADER;

    // output
    int outSent = 0;
    int outFill = 0;

    // rendered page
    std::vector<char> page;
    int pageSent = 0;
    int pageFill = 0;

    // template variables
    std::vector<char> store;
    int storeUsed = 0;

    // multipart upload
    std::string boundary;
    std::string uploadName;
    int subState = NO_MP;
    int preambleStart = 0;
    int64_t bodyTotal = 0;    // bytes of the body announced
    int64_t bodyConsumed = 0; // bytes of the body taken so far
    int64_t bodyDeadline = 0; // ticks by which a form or chunked body must be complete
    int64_t bodyStart = 0;    // ticks when the body began (its rate)
    int64_t bodyReceived = 0; // bytes of a form or chunked body read so far (its rate)

    // The connection's byte counts when the request began (its bytes so far, and the
    // answer's), and the ticks the answer's writes waited for the peer.
    uint64_t receivedBase = 0;
    uint64_t sentBase = 0;
    int64_t answerWaited = 0;

    // The output window of the file and pipe states.
    int windowStart = 0;
    int windowEnd = 0;
};

class HttpConnection : public Task, public HttpRequest, private WriteWatch {
public:
    // A first connection ("HTTP_1") on an accepted socket; the connection is owned. One
    // the listener admitted has its slot; any other takes one here.
    explicit HttpConnection(TcpConnection *connection, bool admitted = false);
    ~HttpConnection() override;

    void run() override;
    [[noreturn]] void exit() override;

    // One step of the state machine; false when the connection is finished.
    bool step();

    // ---- output (web/http.cpp)
    // Appends to the output buffer (length < 0: the whole text); the new fill position,
    // or -1 (state DEAD) when it does not fit.
    int put(const char *text, int length = -1);
    int putf(const char *format, ...) __attribute__((format(printf, 2, 3)));
    // Sends the output buffer: 0 when all is sent, -2 when the connection is gone.
    int flush();
    // Sends the rendered page buffer.
    int sendPage();

    // ---- responses (web/responses.cpp)
    void writeContentType();
    void writeContentLength(int64_t n);
    void writeLastModified();
    void writeConnection();
    void writeCommonHeaders();
    void writeOkHeader(const char *text = nullptr);
    void writePageHeader();
    int redirectToPage(const char *page, const char *extraHeader = nullptr);
    void writeRedirect(const char *location, const char *extraHeader = nullptr);
    // The fixed answers 400, 403, 404, 500 and 501.
    void writeError(int status);
    // The RFC 1123 date of t (0: now) into out (at least 30 bytes); its length, 0 when
    // the time cannot be converted.
    static int formatHttpDate(time_t t, char *out);
    // The content type of the request URL's extension.
    const char *typeByExtension() const;

    // ---- request (web/request.cpp)
    bool readHeader();
    bool parseRequestLine(char *line);
    bool parseHeaderLine(char *line);
    // At the end of the header: refuses a body framed both by length and by chunks, and
    // closes the connection after a request that carries a body it takes none for.
    // False when the request was answered.
    bool checkFraming();
    // Whether the request announced a body (its unread rest is drained before a close).
    bool announcedBody() const { return chunked || declaredLength > 0 || method == MethodPost; }
    bool readBody();
    bool consumeBody();
    // The decoded value of a form field, null when the form has no such field.
    const char *formValue(const char *name);
    // Stores the fields that name parameters (a lower-case first letter) through the
    // parameters' text setters; how many a parameter accepted. With a prefix ("Port_")
    // the numbers after it in upper-case field names set bits of mask.
    int storeFormParams(const char *prefix = nullptr, uint32_t *mask = nullptr);
    const std::vector<FormField> &formFields();

    // ---- template variables (web/template.cpp)
    void setVar(const char *name, const char *value, int length = 0, bool lineFeeds = false);
    void setVarIndexed(const char *name, int index, const char *value);
    void setVarf(const char *name, const char *format, ...) __attribute__((format(printf, 3, 4)));
    void setVarIndexedf(const char *name, int index, const char *format, ...)
        __attribute__((format(printf, 4, 5)));
    // A variable whose value is HTML-escaped first (texts from outside).
    void setVarEscaped(const char *name, const char *value);
    void setNowVariable();
    int getVar(const char *name, int index, char *buffer, int size);
    int loopCount(const char *name);
    int metaAutoRefresh(char *buffer, int size);

    // ---- routing helpers (web/pages.cpp)
    bool isTls() const { return tcp != nullptr && tcp->tls != nullptr; }
    // The user level the page rendering assumes (4 without login).
    int renderLevel();
    // The language chosen for this request (setThreadLanguage).
    void applyLanguage();

    // Gives an accepted connection a slot (web/http_slots.h): when none is free, an idle
    // or slow connection (of the address holding the most places, see there) is
    // ended to make room, once start has given the client its task (see
    // ConnectionSlots::admit). False, nobody's connection ended, when no room can be
    // made, the slot's descriptor cannot be made or start fails.
    static bool admit(TcpConnection *client, const std::function<bool()> &start);
    // Gives the slot of an admitted connection that no task took back.
    static void release(TcpConnection *client);
    // Hands an admitted connection to a task that waits for one. When none waits and
    // mayWait is set (no task can be made), the connection waits for the first task to
    // finish its own, or for room for a task (takeWaiting, the longest waiting first).
    // False when it was not taken. Takes no lock of the slots.
    static bool handOver(TcpConnection *client, bool mayWait);
    // Waiting connections that made room for a newer client are ended already: they
    // leave the queue, so that clients arriving while no task can go on never pile up
    // more connections than there are slots.
    static void dropEvictedWaiting();
    static TcpConnection *takeWaiting();
    static bool anyWaiting();
    // Makes and starts a new task for an admitted connection, under one TaskLaunch; false
    // (the connection still the caller's) when the task cannot be made or started.
    static bool startTask(TcpConnection *client);

    // ---- connection
    TcpConnection *tcp = nullptr;
    int64_t connectionStart = 0;
    int budget = KeepAliveBudget; // requests still allowed on this connection after this one
    bool exiting = false;         // ended by a task message

    // The buffers live with the connection; a request starts by overwriting them.
    char in[HttpBufferSize];
    char out[HttpBufferSize];
    char url[HttpUrlMax + 1] = "";
    char path[HttpUrlMax + 1] = ""; // the URL as routed (decoded, normalised)

private:
    void init();
    // Whether the connection goes on with a next request, and the change to it.
    bool keepsAlive() const;
    void nextRequest();
    // Ends the connection and waits for the listener to hand over the next one; false
    // when none came (the task then ends).
    bool waitForConnection();
    // Makes an admitted connection this task's, with a fresh request state.
    void takeConnection(TcpConnection *next);
    void rename(const char *taskName);
    // The connection holds its slot until dropConnection. While it waits for (more of)
    // a request it may have to make room for a new client (waitingForRequest), until
    // its request is complete (requestComplete: false when it made room meanwhile, and
    // the connection must end). From before it takes bytes of a request until it waits
    // again, the request counts as waiting for its task (readingRequest).
    void dropConnection();
    void readingRequest();
    void waitingForRequest();
    bool requestComplete();
    // Takes the connection's byte counts as the start of a request.
    void markRequestStart();
    // The answer's writes (WriteWatch): a wait for the peer marks the answer stalled and
    // is cut to what the minimum rate leaves.
    int64_t waitLimit(int64_t ticks) override;
    void waited(int64_t ticks) override;
    // While the task waits for a connection: the one the listener handed to it (under
    // the idle lock), and the descriptor through which the listener wakes it.
    TcpConnection *handedOver_ = nullptr;
    int wakeFd_ = -1;
    bool stepFile();
    bool stepPipe();
    bool stepWindow();
    bool stepRender();
    bool stepPageWrite();
    // Takes what the client sent into the memory, waiting up to ticks for it (a pending
    // TLS handshake first): the count, or below 0 when the peer closed, on an error or
    // when the time ran out. The slot shows the task taking bytes (readingRequest) from
    // before it takes them until it waits for more (waitingForRequest).
    int receive(char *to, int size, int64_t ticks);
    // Reads more input; false when the peer closed, an error or the time ran out.
    bool readMore(int64_t ticks);
    // Reads more of a form or chunked body: false when the peer closed, an error, the
    // body stalled or its deadline passed.
    bool readFormMore();
    bool startBody();
    bool readFormBody();
    bool readChunkedBody();
    void parseForm();
    // Lines of the multipart preamble and of a part's header.
    void multipartLine(char *line);
};

// The listener.
class Httpd : public Task {
public:
    Httpd(int httpPort, int httpsPort, int thirdPort, NetInterface *iface);
    ~Httpd() override;
    void run() override;
    uint32_t onMessage(const TaskMsg &msg) override;

    int httpPort, httpsPort, thirdPort;
    NetInterface *iface;

private:
    // Brings every listener to what the settings describe now: one whose port, family,
    // device, address and segment size stay is kept (all are made anew with force).
    void updateListeners(bool force);
    // Makes the wanted listeners that have none, tells what changed in the monitoring
    // log, and plans the next try while one is still missing.
    void settleListeners();
    void closeListeners();
    // Admits an accepted connection and gives it a task: one that waits for a
    // connection, else a new one, else (at the cap of tasks) a place in the queue. False
    // when it was not admitted (the caller still owns it).
    static bool admit(TcpConnection *client);
    // Starts a new task for an admitted connection; false (the connection still the
    // caller's) when the task cannot be made or started.
    static bool startConnection(TcpConnection *client);
    static constexpr int Sets = 22;
    ListenSlot listeners_[Sets][3];
    int setCount_ = 1;
    ListenRetry retry_;
    std::atomic<bool> reopen_{false};
};

// Continues a connection after its page handler (the result codes above).
void continueAfterHandler(HttpConnection &c, int result);

// Joins the threads of the connection tasks, at the end of the process once no task
// thread runs any more (the listener that joined them may have ended before them).
void httpJoinConnectionThreads();
