// Requests through a whole connection: the request line, header lines, bodies, form data
// and the answers the parser gives to garbage.

#include "core/catalogue.h"
#include "core/ptable.h"
#include "core/ticks.h"
#include "param_catalogue.h"
#include "tests/unit/core/param_guard.h"
#include "web/http.h"
#include "web_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// A clock that runs 50 times faster than the real one: the server's 20-second limits
// pass in 0.4 s while a client trickles a byte every 20 ms.
int64_t fastTicks() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (static_cast<int64_t>(ts.tv_sec) * 100 + ts.tv_nsec / 10000000) * 50;
}

// Sends the start at once, then the rest a byte every 20 ms for as long as the server
// takes it; returns what the server answered and how many bytes of the rest it took
// before it ended the connection.
std::pair<std::string, size_t> trickle(const std::string &start, const std::string &rest) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return {"socketpair failed", 0};
    std::atomic<bool> ended{false};
    std::atomic<size_t> sent{0};
    std::thread writer([&] {
        if (::send(sv[1], start.data(), start.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(start.size()))
            return;
        for (char ch : rest) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (ended.load() || ::send(sv[1], &ch, 1, MSG_NOSIGNAL) != 1) return;
            sent++;
        }
    });
    std::string answer;
    std::thread reader([&] {
        char block[4096];
        ssize_t n;
        while ((n = ::recv(sv[1], block, sizeof block, 0)) > 0)
            answer.append(block, static_cast<size_t>(n));
    });
    serveConnection(sv[0]);
    ended = true;
    writer.join();
    reader.join();
    ::close(sv[1]);
    return {answer, sent.load()};
}

class RequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        site.dir.put("contact.html", "host={Host} lang={lang} file={FileName}");
        site.dir.put("device/description.html", "name={sys_name} info={HeadInfo}");
        site.dir.put("static.txt", "plain file");
        site.dir.put("wait4.html", "msg={DisplayMsg}");
        std::string file = site.dir.path() + "/params.dat";
        ptable().setPaths(file, site.dir.path() + "/slot");
    }
    void TearDown() override { ptable().setPaths("", ""); }
    WebSite site;
    ParamGuard params{p_sys_name, p_sys_contact, p_admin_pwd, p_language};
};

TEST_F(RequestTest, RequestLineAndHeaderTable) {
    struct Case {
        std::string request;
        const char *start; // the answer begins with this
    } cases[] = {
        {"GET /contact.html HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
        {"GET /contact.html HTTP/1.0\n\n", "HTTP/1.1 200 OK\r\n"},
        {"GET   /contact.html   HTTP/1.1  \r\n\r\n", "HTTP/1.1 200 OK\r\n"},
        {"GET /static.txt\r\n", "plain file"},
        {"GET /none.txt\r\n", "<HTML><HEAD><TITLE>404 Not Found"},
        {"PUT /contact.html HTTP/1.1\r\n\r\n", "HTTP/1.1 501 Not Implemented\r\n"},
        {"get /contact.html HTTP/1.1\r\n\r\n", "HTTP/1.1 501 Not Implemented\r\n"},
        // An unknown method is refused before any version is read: the full answer.
        {"BREW /pot\r\n", "HTTP/1.1 501 Not Implemented\r\n"},
        {"\r\n\r\n", "HTTP/1.1 501 Not Implemented\r\n"},
        {"GET /contact.html HTTP/1.2\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"GET /contact.html HTTP/2.0\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"GET /contact.html HTTP/1.x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"GET /contact.html HTTP/1.1 extra\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"HEAD /contact.html\r\n", "<HTML><HEAD><TITLE>400 Bad Request"},
        {"HEAD /none.html HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
        {"GET /contact.html HTTP/1.1\r\nno colon\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"GET /%zz.html HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"GET /a%00.html HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"GET relative.html HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"GET /" + std::string(2047, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
        {"GET /" + std::string(2048, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"POST /contact.html HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"POST /contact.html HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"POST /contact.html HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"POST /contact.html HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"POST /contact.html HTTP/1.1\r\nContent-Length: 9000\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"POST /contact.html HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", "HTTP/1.1 400 Bad Request\r\n"},
        {"POST /contact.html HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"POST /contact.html HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabc",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"POST /contact.html HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=" +
             std::string(300, 'b') + "\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n"},
        // No answer: an empty request, a header cut off, a header beyond the buffer.
        {"", ""},
        {"GET /contact.html HTTP/1.1\r\nHost: x", ""},
        {"GET /contact.html HTTP/1.1\r\nX: " + std::string(9000, 'y') + "\r\n\r\n", ""},
    };
    for (const Case &k : cases) {
        std::string answer = exchange(k.request);
        if (*k.start == '\0')
            EXPECT_EQ(answer, "") << k.request.substr(0, 80);
        else
            EXPECT_EQ(answer.substr(0, std::strlen(k.start)), k.start) << k.request.substr(0, 80);
    }
}

TEST_F(RequestTest, HeaderValues) {
    struct Case {
        const char *header;
        const char *body;
    } cases[] = {
        {"Host: [fe80::1]:8080", "host=[fe80::1] lang= file=contact.html"},
        {"Host: device:80", "host=device lang= file=contact.html"},
        {"host:   spaced  ", "host=spaced lang= file=contact.html"},
        {"HOST: a\r\nHost: b", "host=a lang= file=contact.html"},
        {"Host: <x>", "host=&lt;x&gt; lang= file=contact.html"},
    };
    p_language->setText("en", -1);
    for (const Case &k : cases) {
        std::string answer =
            exchange(std::string("GET /contact_xy.html HTTP/1.1\r\n") + k.header + "\r\n\r\n");
        std::string expected = k.body;
        expected.replace(expected.find("lang="), 5, "lang=xy");
        EXPECT_EQ(bodyOf(answer), expected) << k.header;
    }
}

TEST_F(RequestTest, HeaderNamesAreMatchedWhole) {
    // A field whose name only begins with a known one ("Hostile", "Hosts") is another
    // field: it is never taken as the Host line, before or after the real one.
    struct Case {
        const char *header;
        const char *host;
    } cases[] = {
        {"Hostile: evil\r\nHost: good", "good"},
        {"Host: good\r\nHostile: evil", "good"},
        {"Hosts: evil\r\nHOST-X: evil\r\nhost: good", "good"},
        {"Host_: evil", nullptr},
        {"Hostile: evil", nullptr},
    };
    p_language->setText("en", -1);
    std::string without = bodyOf(exchange("GET /contact_xy.html HTTP/1.1\r\n\r\n"));
    for (const Case &k : cases) {
        std::string answer =
            exchange(std::string("GET /contact_xy.html HTTP/1.1\r\n") + k.header + "\r\n\r\n");
        if (k.host == nullptr)
            EXPECT_EQ(bodyOf(answer), without) << k.header;
        else
            EXPECT_EQ(bodyOf(answer), std::string("host=") + k.host + " lang=xy file=contact.html") << k.header;
    }
}

// The catalogue of a request's language: a first-choice name whose file cannot be read
// (a directory in its place) leads on to the next name at once, and the broken file is
// not read again. A lookup that found nothing for a passing reason (here, the catalogues
// not yet bound; at run time, no free descriptor) is made again at the next request.
TEST_F(RequestTest, ALanguageIsTranslatedFromTheNextNameAndAgainAfterALookupThatFoundNothingForNow) {
    site.dir.put("contact.html", "Ml(\"Access denied\")");
    const std::string locale = site.dir.path() + "/locale";
    const std::string first = locale + "/de_DE.UTF-8/LC_MESSAGES/qmr.mo";
    const std::string mo = locale + "/de/LC_MESSAGES/qmr.mo";
    ASSERT_EQ(std::system(("mkdir -p '" + first + "' '" + locale + "/de/LC_MESSAGES' && msgfmt -o '" + mo +
                           "' '" QMR_FIXTURES "/locale/de/LC_MESSAGES/qmr.po'")
                              .c_str()),
              0);
    // The connections run on this thread, which keeps the language of its last request:
    // another one first.
    EXPECT_EQ(bodyOf(exchange("GET /contact_xy.html HTTP/1.1\r\n\r\n")), "Access denied");
    setCatalogueDirectory("");
    EXPECT_EQ(bodyOf(exchange("GET /contact_de.html HTTP/1.1\r\n\r\n")), "Access denied");
    setCatalogueDirectory(locale);
    EXPECT_EQ(bodyOf(exchange("GET /contact_de.html HTTP/1.1\r\n\r\n")), "Zugriff verweigert");
    EXPECT_EQ(bodyOf(exchange("GET /contact_xy.html HTTP/1.1\r\n\r\n")), "Access denied");
    // The broken name mended with a catalogue of its own: the answer found stands, the
    // name is not read again.
    site.dir.put("other.po", "msgid \"Access denied\"\nmsgstr \"Kein Zugang\"\n");
    ASSERT_EQ(std::system(("rmdir '" + first + "' && msgfmt -o '" + first + "' '" + site.dir.templates() + "/other.po'")
                              .c_str()),
              0);
    EXPECT_EQ(bodyOf(exchange("GET /contact_de.html HTTP/1.1\r\n\r\n")), "Zugriff verweigert");
    setCatalogueDirectory("");
}

TEST(PathNormalisation, NoPathClimbsOutOfTheTemplateRoot) {
    struct Case {
        const char *in, *out, *lang;
    } cases[] = {
        {"/a//b/./c/../d.html", "/a/b/c/d.html", ""},
        {"/start_de.html", "/start.html", "de"},
        {"/help/helpfr.html", "/help/helpfr.html", "fr"},
        {"/with blank.html", "/with_blank.html", ""},
        {"/../../etc/params.dat", "/etc/params.dat", ""},
        // Taking the language code out must not leave a dot segment behind.
        {"/._ab./usb.ids", "/usb.ids", "ab"},
        {"/x/._de./../y", "/x/y", "de"},
        {"/_de./x", "/x", "de"},
        {"/.._fr", "/", "fr"},
        {"/._en./._fr./z", "/._fr./z", "en"},
    };
    for (const Case &k : cases) {
        char path[64];
        char lang[3] = "";
        std::snprintf(path, sizeof path, "%s", k.in);
        normalisePath(path, lang);
        EXPECT_STREQ(path, k.out) << k.in;
        EXPECT_STREQ(lang, k.lang) << k.in;
        std::string segments = std::string(path) + "/";
        EXPECT_EQ(segments.find("/../"), std::string::npos) << k.in;
    }
}

TEST_F(RequestTest, FieldNamesWithWhiteSpaceAreRefused) {
    // A blank before the colon, or a line that starts with a blank (a value folded onto
    // the next line), is a field that another server may read differently or not at
    // all: here a body hidden behind "Content-Length : n" would be the next request.
    // Each is answered "400 Bad Request" and the connection closes.
    std::string second = "GET /static.txt HTTP/1.1\r\n\r\n";
    std::string length = std::to_string(second.size());
    const std::string fields[] = {
        "Content-Length : " + length,
        "Content-Length\t: " + length,
        "Host: qmr\r\n Content-Length: " + length,
        "Host: qmr\r\nX-Note: first\r\n\tContent-Length: " + length,
        "X-Note: first\r\n  continued",
        " Host: qmr",
    };
    for (const std::string &field : fields) {
        std::string answer = exchange("GET /contact.html HTTP/1.1\r\nConnection: keep-alive\r\n" + field +
                                      "\r\n\r\n" + second);
        EXPECT_EQ(answer.substr(0, 26), "HTTP/1.1 400 Bad Request\r\n") << field;
        EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << field;
    }
    // Blanks after the colon and around the value are fine.
    std::string answer = exchange("GET /contact.html HTTP/1.1\r\nHost:\t qmr \r\n\r\n");
    EXPECT_EQ(answer.substr(0, 17), "HTTP/1.1 200 OK\r\n");
}

TEST_F(RequestTest, KeepAliveAndConnectionHeaders) {
    std::string answer = exchange("GET /contact.html HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_NE(answer.find("Connection: Keep-Alive\r\nKeep-Alive: timeout=5, max=15\r\n"), std::string::npos);
    answer = exchange("GET /contact.html HTTP/1.1\r\nConnection: KEEP-ALIVE, Upgrade\r\n\r\n");
    EXPECT_NE(answer.find("max=15"), std::string::npos);
    answer = exchange("GET /contact.html HTTP/1.1\r\n\r\n");
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
    answer = exchange("GET /nothere.html HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
}

TEST_F(RequestTest, FormsStoreParameters) {
    std::string file = site.dir.path() + "/params.dat";
    std::string body = "action=set&sys_name=Lab+%C3%9Cbung&xaction=x&Upper=1&__sys_contact=ops&bogus=1";
    std::string answer =
        exchange("POST /device/description.html HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\n\r\n" + body);
    EXPECT_EQ(bodyOf(answer), "name=Lab Übung info=Parameters have been changed.");
    std::string text;
    ptable().fileText(text);
    EXPECT_NE(text.find("sys_name = Lab Übung"), std::string::npos);
    EXPECT_NE(text.find("sys_contact = ops"), std::string::npos);

    // Only the field named action counts, not one whose name ends in it.
    answer = exchange("GET /device/description.html?xaction=set&sys_name=Other HTTP/1.1\r\n\r\n");
    EXPECT_EQ(bodyOf(answer), "name=Lab Übung info=");
    // The same values again: no change, no notice.
    answer = exchange("GET /device/description.html?action=set&sys_name=Lab+%C3%9Cbung HTTP/1.1\r\n\r\n");
    EXPECT_EQ(bodyOf(answer), "name=Lab Übung info=");
}

TEST_F(RequestTest, RequestsFromAnotherSiteChangeNothing) {
    // With logins off anyone may change settings, so a page of another site must not be
    // able to make a visitor's browser do it: a request that changes something is refused
    // when its Origin (else its Referer) names another host than its Host header, or when
    // its Host is not one of the appliance's own names and addresses (a name of another
    // site pointed at the appliance). Here the device name is qmr.lab.
    p_sys_name->setText("qmr.lab", -1);
    p_sys_contact->setText("before", -1);
    auto post = [](const std::string &headers, const char *value) {
        std::string body = std::string("action=set&sys_contact=") + value;
        return exchange("POST /device/description.html HTTP/1.1\r\n" + headers +
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    };
    struct Case {
        std::string headers;
        bool taken;
    } cases[] = {
        {"Host: qmr.lab\r\nOrigin: http://evil.example\r\n", false},
        {"Host: qmr.lab\r\nOrigin: null\r\n", false},
        {"Host: qmr.lab\r\nOrigin: http://qmr.lab.evil.example\r\n", false},
        {"Host: qmr.lab\r\nOrigin: http://evil.example\r\nReferer: http://qmr.lab/\r\n", false},
        {"Host: qmr.lab\r\nReferer: http://evil.example/qmr.lab/page.html\r\n", false},
        {"Host: 127.0.0.1\r\nOrigin: http://user@127.0.0.2\r\n", false},
        {"Origin: http://qmr.lab\r\n", false},
        {"Host: evil.example\r\nOrigin: http://evil.example\r\n", false},
        {"Host: evil.example\r\n", false},
        {"Host: 127.0.0.2\r\nOrigin: http://127.0.0.2\r\n", false},
        {"Host: qmr.lab\r\nOrigin: http://qmr.lab\r\n", true},
        {"Host: QMR.lab:8080\r\nOrigin: https://qmr.LAB:443\r\n", true},
        {"Host: 127.0.0.1:80\r\nOrigin: http://127.0.0.1\r\n", true},
        {"Host: qmr.lab\r\nReferer: http://qmr.lab/device/description.html\r\n", true},
        {"Host: qmr.lab\r\n", true},
        {"", true},
    };
    int n = 0;
    for (const Case &k : cases) {
        std::string value = "v" + std::to_string(++n);
        std::string answer = post(k.headers, value.c_str());
        EXPECT_EQ(answer.substr(0, 15), k.taken ? "HTTP/1.1 200 OK" : "HTTP/1.1 403 Fo") << k.headers;
        EXPECT_EQ(p_sys_contact->getText() == value, k.taken) << k.headers;
    }
    // An IPv6 Host in brackets with a port, against an Origin with another port,
    // where this machine's loopback has IPv6.
    int s6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 loop6{};
    loop6.sin6_family = AF_INET6;
    loop6.sin6_addr = in6addr_loopback;
    bool haveLoop6 = s6 >= 0 && ::bind(s6, reinterpret_cast<sockaddr *>(&loop6), sizeof loop6) == 0;
    if (s6 >= 0) ::close(s6);
    if (haveLoop6) {
        std::string answer = post("Host: [::1]:80\r\nOrigin: http://[::1]:8080\r\n", "v6");
        EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
        EXPECT_EQ(p_sys_contact->getText(), "v6");
    }
    // A form action in the URL changes settings as well; a plain page view does not.
    std::string answer = exchange("GET /device/description.html?action=set&sys_name=linked HTTP/1.1\r\n"
                                  "Host: qmr.lab\r\nReferer: http://evil.example/\r\n\r\n");
    EXPECT_EQ(answer.substr(0, 24), "HTTP/1.1 403 Forbidden\r\n");
    EXPECT_EQ(p_sys_name->getText(), "qmr.lab");
    answer = exchange(
        "GET /device/description.html HTTP/1.1\r\nHost: qmr.lab\r\nReferer: http://evil.example/\r\n\r\n");
    EXPECT_EQ(answer.substr(0, 17), "HTTP/1.1 200 OK\r\n");
}

TEST_F(RequestTest, SecretsShownAsStarsKeepTheirValue) {
    p_admin_pwd->setText("stored-secret", -1);
    exchange("GET /device/description.html?action=set&admin_pwd=****&sys_name=n1 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(p_admin_pwd->getText(), "stored-secret");
    exchange("GET /device/description.html?action=set&admin_pwd=&sys_name=n2 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(p_admin_pwd->getText(), "");
}

TEST_F(RequestTest, BodiesLeaveOnlyTheNextRequest) {
    // A form body and then a second request on the same connection: both are answered,
    // the body is never taken for a request.
    std::string body = "action=set&sys_name=first";
    std::string two = "POST /device/description.html HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body + "GET /contact.html HTTP/1.1\r\n\r\n";
    // The successor is a task of its own: here only the first answer is read, and the
    // unread bytes must be exactly the second request.
    auto *tcp = new TcpConnection(nullptr, nullptr, -1);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    tcp->socket = sv[0];
    ASSERT_EQ(::send(sv[1], two.data(), two.size(), 0), static_cast<ssize_t>(two.size()));
    ::shutdown(sv[1], SHUT_WR);
    auto *c = new HttpConnection(tcp);
    while (c->step()) {
    }
    EXPECT_EQ(std::string(c->in + c->parsePos, static_cast<size_t>(c->fill - c->parsePos)),
              "GET /contact.html HTTP/1.1\r\n\r\n");
    c->exiting = true;
    delete c;
    ::close(sv[1]);

    std::string chunked = "POST /device/description.html HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "a\r\naction=set\r\n10;ext=1\r\n&sys_name=chunky\r\n0\r\nTrailer: x\r\n\r\n";
    EXPECT_EQ(bodyOf(exchange(chunked)), "name=chunky info=Parameters have been changed.");
}

TEST_F(RequestTest, BodyFramingIsUnambiguous) {
    // Where a body ends must be clear from the header alone: lengths that disagree, a
    // body framed both ways and codings this server does not decode are refused; the
    // coding "chunked" is a whole word in any case; a body on a request that takes none
    // ends the connection after the answer, so it can never be read as a next request.
    std::string form = "action=set&sys_name=framed";
    std::string length = std::to_string(form.size());
    std::string post = "POST /device/description.html HTTP/1.1\r\n";
    std::string chunkedForm = "1a\r\n" + form + "\r\n0\r\n\r\n";
    struct Case {
        std::string request;
        const char *start;
        const char *connection; // the Connection header of the answer, or null
    } cases[] = {
        {post + "Content-Length: " + length + "\r\nContent-Length: 5\r\n\r\n" + form,
         "HTTP/1.1 400 Bad Request\r\n", nullptr},
        {post + "Content-Length: 5, " + length + "\r\n\r\n" + form, "HTTP/1.1 400 Bad Request\r\n", nullptr},
        {post + "Content-Length: " + length + "\r\nContent-Length: " + length + "\r\n\r\n" + form,
         "HTTP/1.1 200 OK\r\n", nullptr},
        {post + "Content-Length: " + length + ", " + length + "\r\n\r\n" + form, "HTTP/1.1 200 OK\r\n",
         nullptr},
        {post + "Transfer-Encoding: chunkedxyz\r\n\r\n" + chunkedForm, "HTTP/1.1 501 Not Implemented\r\n",
         nullptr},
        {post + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunkedForm, "HTTP/1.1 501 Not Implemented\r\n",
         nullptr},
        {post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedForm,
         "HTTP/1.1 400 Bad Request\r\n", nullptr},
        {post + "Transfer-Encoding: chunked\r\nContent-Length: " + length + "\r\n\r\n" + chunkedForm,
         "HTTP/1.1 400 Bad Request\r\n", nullptr},
        {post + "Transfer-Encoding: CHUNKED\r\n\r\n" + chunkedForm, "HTTP/1.1 200 OK\r\n", nullptr},
        {post + "Transfer-Encoding:  Chunked \r\n\r\n" + chunkedForm, "HTTP/1.1 200 OK\r\n", nullptr},
        {"GET /contact.html HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 200 OK\r\n", "Keep-Alive"},
        {"GET /contact.html HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 28\r\n\r\n"
         "GET /static.txt HTTP/1.1\r\n\r\n",
         "HTTP/1.1 200 OK\r\n", "close"},
        {"GET /contact.html HTTP/1.1\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
         "1c\r\nGET /static.txt HTTP/1.1\r\n\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 200 OK\r\n", "close"},
        {"HEAD /contact.html HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 28\r\n\r\n"
         "GET /static.txt HTTP/1.1\r\n\r\n",
         "HTTP/1.1 200 OK\r\n", "close"},
        {"GET /contact.html HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
         "HTTP/1.1 400 Bad Request\r\n", nullptr},
    };
    for (const Case &k : cases) {
        std::string answer = exchange(k.request);
        EXPECT_EQ(answer.substr(0, std::strlen(k.start)), k.start) << k.request;
        if (k.connection) {
            EXPECT_NE(answer.find(std::string("\r\nConnection: ") + k.connection + "\r\n"), std::string::npos)
                << k.request << answer;
        }
    }
}

TEST_F(RequestTest, TricklingClientsAreCutOff) {
    // Each byte comes well within the idle limit, but the header, a form body or a
    // chunked body that would take longer than their limit is cut off at the limit:
    // the header without an answer, a body with "400 Bad Request" and nothing stored.
    p_sys_name->setText("before", -1);
    std::string form = "action=set&sys_name=" + std::string(200, 'x');
    struct Case {
        std::string start, rest;
        const char *answer;
    };
    std::vector<Case> cases = {
        {"GET /contact.html HTTP/1.1\r\nX: ", std::string(200, 'y') + "\r\n\r\n", ""},
        {"POST /device/description.html HTTP/1.1\r\nContent-Length: " + std::to_string(form.size()) +
             "\r\n\r\n",
         form, "HTTP/1.1 400 Bad Request\r\n"},
        {"POST /device/description.html HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
         "dc\r\n" + form + "\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
    };
    // An upload that trickles is cut off too, however long it is announced to be.
    std::string part = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.dat\"\r\n\r\n";
    std::string content = " sys_name = trickled\n" + std::string(200, '#');
    cases.push_back({"POST /maintenance/setparams.cgi HTTP/1.1\r\nContent-Type: multipart/form-data; "
                     "boundary=XyZ\r\nContent-Length: " +
                         std::to_string(part.size() + content.size() + 11) + "\r\n\r\n" + part,
                     content + "\r\n--XyZ--\r\n", "HTTP/1.1 400 Bad Request\r\n"});
    setTickSource(fastTicks);
    for (const Case &k : cases) {
        auto [answer, taken] = trickle(k.start, k.rest);
        EXPECT_EQ(answer.substr(0, std::strlen(k.answer)), k.answer) << k.start;
        if (!*k.answer) {
            EXPECT_EQ(answer, "") << k.start;
        }
        EXPECT_LT(taken, k.rest.size()) << k.start;
    }
    setTickSource(nullptr);
    EXPECT_EQ(p_sys_name->getText(), "before");
}

TEST_F(RequestTest, FormBodiesHaveAMinimumRate) {
    // A form body that falls behind the minimum rate is cut off after a short grace,
    // long before the deadline of the whole form: a form of 8000 bytes trickled a
    // byte a second ties its connection down for a few seconds, not twenty.
    std::string form = "action=set&sys_name=" + std::string(8000 - 20, 'x');
    setTickSource(fastTicks);
    auto [answer, taken] = trickle(
        "POST /device/description.html HTTP/1.1\r\nContent-Length: 8000\r\n\r\naction=", form.substr(7));
    setTickSource(nullptr);
    EXPECT_EQ(answer.substr(0, 26), "HTTP/1.1 400 Bad Request\r\n");
    // A byte every 20 ms is a byte a second of the server's fast clock: the connection
    // ends well before half the form deadline.
    EXPECT_LT(taken, static_cast<size_t>(FormBodyTicks / 2 / 100));
}

TEST_F(RequestTest, OnlyUploadPagesReadMultipartBodies) {
    // A page that takes no upload answers a multipart request without reading its body:
    // no temporary file is made, the page's handler does not run, the connection ends.
    std::string part = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.dat\"\r\n\r\n"
                       " sys_name = uploaded\n\r\n--XyZ--\r\n";
    p_sys_name->setText("before", -1);
    for (const char *page : {"/contact.html", "/index.html", "/device/description.html", "/static.txt"}) {
        std::string answer =
            exchange(std::string("POST ") + page +
                     " HTTP/1.1\r\nConnection: keep-alive\r\nContent-Type: multipart/form-data; "
                     "boundary=XyZ\r\nContent-Length: " +
                     std::to_string(part.size()) + "\r\n\r\n" + part);
        EXPECT_EQ(answer.substr(0, 26), "HTTP/1.1 400 Bad Request\r\n") << page;
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << page;
    }
    EXPECT_EQ(p_sys_name->getText(), "before");
}

TEST_F(RequestTest, MultipartUploads) {
    site.dir.put("maintenance/x.html", "");
    auto upload = [](const std::string &content) {
        std::string part = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.dat\"\r\n"
                           "Content-Type: text/plain\r\n\r\n" +
                           content + "\r\n--XyZ--\r\n";
        return "POST /maintenance/setparams.cgi HTTP/1.1\r\nContent-Type: multipart/form-data; "
               "boundary=XyZ\r\n"
               "Content-Length: " +
               std::to_string(part.size()) + "\r\n\r\n" + part;
    };
    std::string answer = exchange(upload(" sys_contact = uploaded\n"));
    EXPECT_EQ(bodyOf(answer), "msg=Parameters are changed. Please wait.\n");
    EXPECT_EQ(p_sys_contact->getText(), "uploaded");
    answer = exchange(upload("no parameters here\n"));
    EXPECT_EQ(bodyOf(answer),
              "msg=Invalid parameter file. No parameters have been changed. The device is restarting.\n");
    // Over the limit: the whole body is read, and the handler finds no file.
    answer = exchange(upload(" sys_contact = big\n" + std::string(UploadLimit, '#')));
    EXPECT_EQ(bodyOf(answer),
              "msg=Invalid parameter file. No parameters have been changed. The device is restarting.\n");
    EXPECT_EQ(p_sys_contact->getText(), "uploaded");
}

} // namespace
