// The SMTP client against a scripted server: the dialogue, its failures and their
// status codes, and the DATA text (line ends, leading dots, MIME layout).

#include "core/buffer.h"
#include "core/ticks.h"
#include "notify/mail_content.h"
#include "notify/notify_internal.h"
#include "notify/smtp.h"
#include "param_catalogue.h"
#include "tests/unit/core/param_guard.h"
#include "tests/unit/notify/mail_peer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>

namespace {

// Long after start: failures are recorded.
int64_t lateTicks() {
    // Constant, so every read of the tick source during a test gives the same value.
    return 1000000;
}

class Smtp : public ::testing::Test {
protected:
    void SetUp() override {
        // Installed before any send so the client reads the late value; TearDown puts nullptr
        // back.
        setTickSource(lateTicks);
        guard.set(p_smtp_srv, "198.18.0.9");
        guard.set(p_smtp_port, "25");
        // "---" is the value these tests use for no TLS; the failure table switches to "tls" and
        // one test to "ssl".
        guard.set(p_smtp_secure, "---");
        guard.set(p_smtp_auth, "off");
        // With auth off and every user and password empty, no login is tried unless a test sets
        // them.
        guard.set(p_smtp_usr, "");
        guard.set(p_smtp_pwd, "");
        guard.set(p_pop3_usr, "");
        guard.set(p_pop3_pwd, "");
        guard.set(p_smtp_sender, "qmr@example.test");
        guard.set(p_smtp_sign, "off");
        // The domain the client names in EHLO, as "EHLO lab.test" in the first test.
        guard.set(p_dns_domain, "lab.test");
        // smtpError is global and outlives each test; clearing it means a test sees only its own
        // failure code.
        smtpError = 0;
    }
    void TearDown() override { setTickSource(nullptr); }

    // Sends one mail to a single recipient and returns sendMail's result: the tests expect 1 when
    // the mail went out and 0 when the dialogue failed.
    int send(const char *text = "Hello\r\n") {
        Buffer body;
        body.createMalloc(256);
        body.appendf("%s", text);
        // The recipient list ends in nullptr.
        const char *to[] = {"admin@example.test", nullptr};
        MailClient client;
        return client.sendMail(to, "Subject line", body, nullptr, nullptr);
    }

    ParamGuard guard;
    MailScript script;
};

// The server's replies from MAIL FROM to QUIT for a mail that goes through: sender, recipient,
// DATA go-ahead, queued, goodbye. Tests append them after the greeting and EHLO replies.
const char *const Accepted[] = {"250 sender ok\r\n", "250 rcpt ok\r\n", "354 go\r\n", "250 queued\r\n",
                                "221 bye\r\n"};

TEST_F(Smtp, MultiLineEhloInTwoReadsThenTheWholeDialogue) {
    // The EHLO answer is split inside a word across two reads, so the client must join reads until
    // it has the final "250 " line before it writes MAIL FROM.
    script.replies = {"220 mail.test ESMTP\r\n", "250-mail.test\r\n250-SI", "ZE 1000\r\n250 HELP\r\n", ""};
    for (const char *r : Accepted)
        script.replies.push_back(r);
    ScriptedServer server(script);
    // mailsSentCount is global, so the test checks one increment from the value before the send,
    // not an absolute count.
    uint32_t sent = mailsSentCount.load();
    EXPECT_EQ(send(), 1);
    EXPECT_EQ(mailsSentCount.load(), sent + 1);
    const std::string &w = script.written;
    // rfind from position 0 matches only at the start: the dialogue must begin with exactly these
    // four commands in this order.
    EXPECT_EQ(
        w.rfind("EHLO lab.test\r\nMAIL FROM: <qmr@example.test>\r\nRCPT TO:<admin@example.test>\r\nDATA\r\n",
                0),
        0u)
        << w;
    EXPECT_NE(
        w.find("To:admin@example.test\r\nFrom: qmr <qmr@example.test>\r\nSubject: Subject line\r\nDate: "),
        std::string::npos);
    // Without attachment or signing the body is a single text/plain part, its line end kept as
    // CRLF.
    EXPECT_NE(w.find("MIME-Version: 1.0\r\nContent-Type: text/plain;\r\n charset=utf-8\r\n\r\nHello\r\n"),
              std::string::npos);
    // The DATA text ends with the lone-dot line before QUIT is written.
    EXPECT_NE(w.find("\r\n.\r\nQUIT\r\n"), std::string::npos);
    EXPECT_EQ(smtpError.load(), 0);
    EXPECT_FALSE(script.implicitTls);
}

// Each case is the server's whole script; the client stops at the first reply it rejects, so each
// script ends there or with the goodbye read after it.
TEST_F(Smtp, FailuresLeaveTheirStatusCode) {
    struct Case {
        const char *name;
        const char *secure;
        std::deque<std::string> replies;
        int error;
        bool mailFromSent;
    } cases[] = {
        {"greeting", "---", {"554 go away\r\n"}, MailConnectFailed, false},
        {"ehlo", "---", {"220 hi\r\n", "500 what\r\n"}, MailConnectFailed, false},
        {"starttls refused",
         "tls",
         {"220 hi\r\n", "250 OK\r\n", "", "454 not now\r\n"},
         MailConnectFailed,
         false},
        {"sender refused",
         "---",
         {"220 hi\r\n", "250 OK\r\n", "", "550 no\r\n", "221 bye\r\n"},
         MailFromFailed,
         true},
        {"receiver refused",
         "---",
         {"220 hi\r\n", "250 OK\r\n", "", "250 ok\r\n", "550 unknown\r\n", "221 bye\r\n"},
         MailRcptFailed,
         true},
        {"data refused",
         "---",
         {"220 hi\r\n", "250 OK\r\n", "", "250 ok\r\n", "250 ok\r\n", "451 later\r\n", "221\r\n"},
         MailDataFailed,
         true},
        {"mail refused",
         "---",
         {"220 hi\r\n", "250 OK\r\n", "", "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "552 too big\r\n",
          "221\r\n"},
         MailSendFailed,
         true},
        {"no reply", "---", {"220 hi\r\n", "250 OK\r\n", "", ""}, MailFromFailed, true},
    };
    for (auto &c : cases) {
        // A fresh script and server per case, so one case's written text never shows up in the
        // next.
        MailScript s;
        s.replies = c.replies;
        ScriptedServer server(s);
        guard.set(p_smtp_secure, c.secure);
        // Reset per case: a code left over from the previous case would hide a case that sets
        // none.
        smtpError = 0;
        EXPECT_EQ(send(), 0) << c.name;
        EXPECT_EQ(smtpError.load(), c.error) << c.name;
        // mailFromSent splits failures before the mail transaction (greeting, EHLO, STARTTLS) from
        // those inside it: "sender refused" must have written MAIL FROM, "ehlo" must not.
        EXPECT_EQ(s.written.find("MAIL FROM") != std::string::npos, c.mailFromSent) << c.name;
    }
}

// A server whose reply goes on for ever, or past what it may hold, is dropped at the
// reply's bounds without QUIT, and the next mail goes out: a greeting line without
// end, one that comes a byte a second, an EHLO answer of endless continuation lines,
// endless data after EHLO.
TEST_F(Smtp, AReplyPastItsBoundsDropsTheServerAndTheNextMailGoesOut) {
    // tail produces what the server keeps sending after its scripted replies; msPerRead is how far
    // the server's clock moves per read, so slowness is measured in server time.
    struct Case {
        const char *name;
        std::deque<std::string> replies;
        std::function<std::string(int64_t)> tail;
        int64_t msPerRead;
        int64_t maxBytes; // read at most
        int64_t maxMs;    // the server's clock at the end at most (earlier replies take reads)
    } cases[] = {
        {"greeting without end",
         {"220 "},
         [](int64_t) { return std::string(4096, 'x'); },
         0,
         MailReplyBytesMax + 4096 + 4,
         0},
        {"greeting a byte a second", {"220 "}, [](int64_t) { return std::string("x"); }, 1000, 40, 30000},
        {"endless EHLO answer",
         {"220 hi\r\n"},
         [](int64_t) { return std::string("250-more\r\n"); },
         0,
         260 * 10,
         0},
        {"endless data after EHLO",
         {"220 hi\r\n", "250 OK\r\n"},
         [](int64_t) { return std::string("x"); },
         100,
         320,
         30300},
    };
    // Worked bounds: the endless greeting may read one 4096-byte chunk and the 4 bytes of "220 "
    // past MailReplyBytesMax; the slow greeting may read at most 40 bytes and end by 30000 ms of
    // server clock; the endless EHLO answer at most 260 lines of 10 bytes.
    for (const Case &c : cases) {
        MailScript hostile;
        hostile.replies = c.replies;
        hostile.tail = c.tail;
        hostile.msPerRead = c.msPerRead;
        {
            // The server lives only in this inner scope, so it is gone before the checks read its
            // written text and counters.
            ScriptedServer server(hostile);
            smtpError = 0;
            EXPECT_EQ(send(), 0) << c.name;
        }
        EXPECT_EQ(smtpError.load(), MailConnectFailed) << c.name;
        // A server past its bounds is dropped without the goodbye: QUIT never appears in what it
        // received.
        EXPECT_EQ(hostile.written.find("QUIT"), std::string::npos) << c.name << ": " << hostile.written;
        EXPECT_LE(hostile.bytesRead, c.maxBytes) << c.name;
        EXPECT_LE(hostile.clockMs, c.maxMs) << c.name;
        MailScript good;
        // acceptMail fills a script for a dialogue that succeeds; a send through it shows that the
        // hostile case left nothing behind that blocks the next mail.
        acceptMail(good);
        ScriptedServer server(good);
        EXPECT_EQ(send(), 1) << c.name << ": the next mail";
    }
}

TEST_F(Smtp, RefusedLoginStillTriesTheMailWithThePop3User) {
    // Auth on with only POP3 credentials and no sender: the client logs in as the POP3 user and
    // forms the sender from that user and the server address.
    guard.set(p_smtp_auth, "on");
    guard.set(p_pop3_usr, "popuser");
    guard.set(p_pop3_pwd, "poppass");
    guard.set(p_smtp_sender, "");
    // The login is refused with 535 and MAIL FROM with 530: the mail is still tried after the
    // failed login and fails at MAIL FROM.
    script.replies = {"220 hi\r\n",
                      "250-x\r\n250 AUTH LOGIN\r\n",
                      "",
                      "334 VXNlcm5hbWU6\r\n",
                      "334 UGFzc3dvcmQ6\r\n",
                      "535 5.7.8 no\r\n",
                      "530 auth first\r\n",
                      "221 bye\r\n"};
    ScriptedServer server(script);
    EXPECT_EQ(send(), 0);
    // AUTH LOGIN answers are one Base64 line each: "popuser" and "poppass".
    EXPECT_NE(script.written.find(
                  "AUTH LOGIN\r\ncG9wdXNlcg==\r\ncG9wcGFzcw==\r\nMAIL FROM: <popuser@198.18.0.9>\r\n"),
              std::string::npos)
        << script.written;
    EXPECT_EQ(smtpError.load(), MailFromFailed);
}

TEST_F(Smtp, SenderWithItsOwnDomainAndImplicitTls) {
    // "ssl" makes the connection TLS from its start, which the script records in implicitTls.
    guard.set(p_smtp_secure, "ssl");
    guard.set(p_smtp_sender, "alarm@plant.example");
    script.replies = {"220 hi\r\n", "250 OK\r\n", ""};
    for (const char *r : Accepted)
        script.replies.push_back(r);
    ScriptedServer server(script);
    EXPECT_EQ(send(), 1);
    EXPECT_TRUE(script.implicitTls);
    EXPECT_NE(script.written.find("MAIL FROM: <alarm@plant.example>\r\n"), std::string::npos);
    // The From display name is the sender's local part, as "qmr" in the first test.
    EXPECT_NE(script.written.find("From: alarm <alarm@plant.example>\r\n"), std::string::npos);
}

// Per case: a bare LF or a bare CR becomes CRLF; a dot at a line start is doubled, one inside a
// line is left; a text without a final line end gets none; empty stays empty.
TEST(MailData, LineEndsAndLeadingDots) {
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"a\r\nb\r\n", "a\r\nb\r\n"}, {"a\nb\n", "a\r\nb\r\n"},
        {"a\rb", "a\r\nb"},           {".\r\n.x\r\nx.\r\n", "..\r\n..x\r\nx.\r\n"},
        {"ok\n.\n", "ok\r\n..\r\n"},  {"", ""},
    };
    for (auto &c : cases)
        EXPECT_EQ(notify::dataText(c.in), c.out) << c.in;
}

// A body without a line end gets CRLF before the next boundary, so every delimiter starts a line.
TEST(MailLayout, AttachmentInBase64WithDelimitersAtLineStarts) {
    ParamGuard guard;
    guard.set(p_smtp_sign, "off");
    Buffer body, attach;
    body.createMalloc(64);
    body.appendf("no line end");
    attach.createMalloc(256);
    std::string data(100, 'x');
    attach.appendf("%s", data.c_str());
    std::string out;
    // The file name appears twice: as the part's name and as filename in Content-Disposition.
    ASSERT_TRUE(notify::composeMessage(body, "parameters_QMR.txt", &attach, out));
    const std::string b = MailBoundary;
    std::string expected = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed;\r\n boundary=\"" + b +
                           "\"\r\n\r\nThis is a multi-part message in MIME format.\r\n--" + b +
                           "\r\nContent-Type: text/plain;\r\n charset=utf-8\r\n\r\nno line end\r\n--" + b +
                           "\r\nContent-Type: text/plain;\r\n name=parameters_QMR.txt\r\n charset=utf-8\r\n"
                           "Content-Transfer-Encoding: base64\r\nContent-Disposition: inline;\r\n "
                           "filename=\"parameters_QMR.txt\"\r\n\r\n";
    ASSERT_EQ(out.substr(0, expected.size()), expected);
    std::string rest = out.substr(expected.size());
    // 100 bytes: 136 Base64 characters, a line break after 80.
    size_t br = rest.find("\r\n");
    EXPECT_EQ(br, 80u);
    // After the 80-character line the other 56 characters follow, then CRLF and the closing
    // boundary with its trailing "--": 56 + 2 + 2 + boundary + 4 characters.
    EXPECT_EQ(rest.substr(br + 2, 56 + 2 + 2 + b.size() + 4),
              std::string(rest.substr(br + 2, 56)) + "\r\n--" + b + "--\r\n");
}

TEST(MailLayout, SignedMailWithoutTheCertificateStoreSaysSo) {
    ParamGuard guard;
    guard.set(p_smtp_sign, "on");
    Buffer body;
    body.createMalloc(64);
    body.appendf("text");
    std::string out;
    // With signing on and no certificate store composeMessage still succeeds, but the message is
    // the failure notice alone, without the body.
    ASSERT_TRUE(notify::composeMessage(body, nullptr, nullptr, out));
    EXPECT_EQ(out.rfind("\r\n\r\n  S/MIME failure.\r\n\r\n  Check the device configuration. For further "
                        "information; see: ",
                        0),
              0u);
    EXPECT_EQ(out.find("text"), std::string::npos);
}

TEST(MailStatus, TextsOfTheCodes) {
    EXPECT_STREQ(mail_status_text(0), "No error");
    EXPECT_STREQ(mail_status_text(18), "SMTP Authentication failed");
    EXPECT_STREQ(mail_status_text(27), "USER command failed");
    // 28 and -1 both fall outside the codes that have texts.
    EXPECT_STREQ(mail_status_text(28), "unknown");
    EXPECT_STREQ(mail_status_text(-1), "unknown");
}

} // namespace
