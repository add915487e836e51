// Commands by mail: subject codes, header fields, parameter lines and update
// attachments behind the TAN, and a mailbox poll against a scripted POP3 server.

#include "core/sysinfo.h"
#include "core/ticks.h"
#include "core/utils_text.h"
#include "notify/mail_parse.h"
#include "notify/notify.h"
#include "notify/smtp.h"
#include "param_catalogue.h"
#include "tests/unit/core/param_guard.h"
#include "tests/unit/notify/mail_peer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace {

// Exercises the mail command path: subject lines become command codes with an ack flag, headers
// are parsed with folding and control-byte cuts, parameter lines and update attachments are
// accepted only behind the TAN, and a POP3 poll runs against a scripted server. Lines turns canned
// CRLF text into the LineSource the parsers pull from, and env builds a MailCommandEnv that
// records every parameter set into a caller's map. Each POP3 test installs lateTicks as the tick
// source and clears it at its end, and ParamGuard holds the account settings for the test's
// duration. The Commands fixture swaps the fixed TAN into currentTan and restores the saved buffer
// afterwards.
const std::string Tan = "AbCdEfGh12345678";

// The lines of a text as a LineSource.
struct Lines {
    // Splits on '\n' and drops one trailing '\r', so "a\r\n\r\nb" gives "a", "", "b"; the empty
    // line survives, which the parsers need as the end of a header block.
    explicit Lines(const std::string &text) {
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
        }
    }
    // The callable captures this, so the Lines object must outlive every read through it; it
    // yields each line's length, 0 for an empty line and -1 once past the last line, and every
    // source made from one Lines shares the same read position.
    LineSource source() {
        return [this](std::string &out) {
            if (next >= lines.size()) return -1;
            out = lines[next++];
            return static_cast<int>(out.size());
        };
    }
    std::vector<std::string> lines;
    size_t next = 0;
};

// Expected codes and ack flags per subject: the prefix and verbs match in any case, leading blanks
// and tabs are skipped, "ack" counts before or after the verb, trailing words such as "please" are
// ignored, a leading "RE:" gives its own code 17, and a doubled prefix, an unknown verb, a missing
// prefix or an empty subject give 0.
TEST(MailSubject, CommandCodes) {
    struct Case {
        const char *subject;
        int code;
        bool ack;
    } cases[] = {
        {"Cmd: Get Status", 6, false},
        {"cmd: get status ack", 6, true},
        {"  cmd:\tack get status", 6, true},
        {"cmd: get parameters", 11, false},
        {"cmd: get servicepage", 7, false},
        {"cmd: set parameters please", 15, false},
        {"cmd: update zqn", 16, false},
        {"cmd: print", 8, false},
        {"cmd: print attachment", 9, false},
        {"cmd: erase", 18, false},
        {"cmd: clean mailqueue", 19, false},
        {"RE: cmd: get status", 17, false},
        {"cmd: get cmd: status", 0, false},
        {"cmd: help", 0, false},
        {"get status", 0, false},
        {"", 0, false},
    };
    for (auto &c : cases) {
        bool ack = false, isCommand = false;
        // Fresh flags each case, so an ack left by an earlier subject cannot make a later case
        // pass.
        EXPECT_EQ(subjectCommand(c.subject, ack, isCommand), c.code) << c.subject;
        EXPECT_EQ(ack, c.ack) << c.subject;
    }
}

TEST(Headers, FieldsUnfoldedAndCutAtControls) {
    // The Subject is folded onto a second line, the content-type name is lowercase and folded with
    // a tab, and the Date carries a control byte; the expectations below show folds joined with
    // one space, the Date cut at the control byte, the From address taken out of its angle
    // brackets and nothing after the blank line read as a header.
    Lines mail("From: \"Ops\" <ops@example.test>\r\n"
               "Subject: cmd: get\r\n status\r\n"
               "content-type: multipart/mixed;\r\n\tboundary=\"=_b1\"\r\n"
               "Auto-Submitted: auto-replied\r\n"
               "Date: Mon, 1 Jan 2024\x01 evil\r\n"
               "\r\n"
               "body is not read as headers: Subject: x\r\n");
    MailHeaders h;
    ASSERT_TRUE(parseMailHeaders(mail.source(), h, false));
    EXPECT_EQ(h.from, "ops@example.test");
    EXPECT_EQ(h.subject, "cmd: get status");
    EXPECT_EQ(h.command, MailCmdGetStatus);
    EXPECT_EQ(h.contentType, MailMultipart);
    // The multipart boundary lands in the first slot of the boundary stack and depth counts one
    // level.
    ASSERT_EQ(h.depth, 1);
    EXPECT_EQ(h.boundaries[0], "=_b1");
    EXPECT_EQ(h.date, "Mon, 1 Jan 2024");
    // Any Auto-Submitted value other than "no", a MAILER-DAEMON sender or an empty sender marks
    // the mail as automatic; only an ordinary address with "no" passes.
    EXPECT_TRUE(senderIsAutomatic(h));
    MailHeaders bounce;
    bounce.from = "MAILER-DAEMON@example.test";
    EXPECT_TRUE(senderIsAutomatic(bounce));
    bounce.from = "";
    EXPECT_TRUE(senderIsAutomatic(bounce));
    bounce.from = "ops@example.test";
    bounce.autoSubmitted = "no";
    EXPECT_FALSE(senderIsAutomatic(bounce));
}

// The set callback writes into the caller's map by reference, so that map must outlive the
// returned env; it returns 0x80 on each call, and locked always returns the value fixed here.
MailCommandEnv env(std::map<std::string, std::string> &set, bool locked = false) {
    MailCommandEnv e;
    e.tan = Tan;
    e.locked = [locked] { return locked; };
    e.set = [&set](const char *name, const char *value) {
        set[name] = value;
        return 0x80;
    };
    return e;
}

// What each body proves: lines before the TAN line are not applied, values lose trailing blanks,
// keys lose leading tabs, "x=" with no value sets nothing, a TAN key matches in any case but its
// value must match in full, a locked device refuses even the right TAN, a "-- " signature line
// ends reading, and "=3D" is not decoded without a quoted-printable part header.
TEST(SetParameters, OnlyAfterTheCurrentTan) {
    struct Case {
        const char *name;
        std::string body;
        bool locked;
        bool accepted;
        std::map<std::string, std::string> set;
    } cases[] = {
        {"plain",
         "sys_name = before\r\ntan = " + Tan + "\r\nsys_name = hall 7  \r\n\tsys_contact=ops\r\nx=\r\n",
         false,
         true,
         {{"sys_name", "hall 7"}, {"sys_contact", "ops"}}},
        {"wrong tan", "TAN = NoTAN\r\nsys_name = x\r\n", false, false, {}},
        {"tan prefix only", "tan = " + Tan.substr(0, 8) + "\r\nsys_name = x\r\n", false, false, {}},
        {"restricted", "tan = " + Tan + "\r\nsys_name = x\r\n", true, false, {}},
        {"ends at a dash", "tan = " + Tan + "\r\n-- \r\nsys_name = x\r\n", false, true, {}},
        {"quoted-printable", "tan =3D " + Tan + "\r\n", false, false, {}},
    };
    for (auto &c : cases) {
        std::map<std::string, std::string> set;
        Lines lines(c.body);
        MailHeaders h;
        bool accepted = false;
        // The headers are empty here, so the body is read as a single plain text part.
        setParametersFromMail(lines.source(), h, env(set, c.locked), accepted);
        EXPECT_EQ(accepted, c.accepted) << c.name;
        EXPECT_EQ(set, c.set) << c.name;
    }
}

// The preamble before the first boundary is skipped, the part's quoted-printable encoding is
// undone so "=3D" reads as "=" and "=C3=A9" becomes two raw bytes, and the closing boundary ends
// the part.
TEST(SetParameters, FirstTextPartOfAMultipartInQuotedPrintable) {
    Lines lines(
        "preamble\r\n--b1\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
        "tan =3D " +
        Tan + "\r\nsys_name =3D caf=C3=A9\r\n--b1--\r\n");
    MailHeaders h;
    h.contentType = MailMultipart;
    h.boundaries[0] = "b1";
    h.depth = 1;
    std::map<std::string, std::string> set;
    bool accepted = false;
    setParametersFromMail(lines.source(), h, env(set), accepted);
    EXPECT_TRUE(accepted);
    // The value is stored as decoded bytes, with no further conversion of the character set.
    EXPECT_EQ(set["sys_name"], "caf\xC3\xA9");
}

// Results by case: 0 when the file was written, -1 when no part follows the TAN, -2 for a wrong
// TAN, -3 when no TAN line is found or the mail is not multipart, -4 when the text ends inside the
// text part.
TEST(Attachment, ResultsOfTheWalk) {
    const std::string head = "--b1\r\nContent-Type: text/plain\r\n\r\nTAN = ";
    const std::string fileHead = "--b1\r\nContent-Type: application/octet-stream; name=\"fw.bin\"\r\n"
                                 "Content-Transfer-Encoding: base64\r\n\r\n";
    // Two base64 lines whose decoded bytes are the expected saved text of the first case.
    const std::string file = fileHead + "UVVJ\r\nTEw=\r\n";
    struct Case {
        const char *name;
        bool multipart;
        std::string body;
        int result;
        std::string saved;
    } cases[] = {
        {"saved", true, head + Tan + "\r\n" + file + "--b1--\r\n", 0, "QUILL"},
        // Bytes outside the alphabet are skipped, "=" ends a group early, and so does the
        // end of the part: "QUI", "A", then "LL" of an unpadded last group.
        {"saved across garbage, padding and an unpadded end", true,
         head + Tan + "\r\n" + fileHead + "U\tV*VJ\r\nQQ==\r\nTEw\r\n--b1--\r\n", 0, "QUIALL"},
        {"no part after the tan", true, head + Tan + "\r\n--b1--\r\n", -1, ""},
        {"wrong tan", true, head + "0000000000000000\r\n" + file, -2, ""},
        {"no tan", true, "--b1\r\nContent-Type: text/plain\r\n\r\nhello\r\n" + file + "--b1--\r\n", -3, ""},
        {"not multipart", false, head + Tan + "\r\n", -3, ""},
        {"cut in the text part", true, "--b1\r\nContent-Type: text/plain\r\n\r\nhello\r\n", -4, ""},
    };
    for (auto &c : cases) {
        MailHeaders h;
        if (c.multipart) {
            h.contentType = MailMultipart;
            h.boundaries[0] = "b1";
            h.depth = 1;
        }
        std::map<std::string, std::string> set;
        // Unlinking right after mkstemp leaves the file reachable only through fd, so nothing is
        // left in /tmp once fd is closed.
        char path[] = "/tmp/qmr-attach-XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        unlink(path);
        Lines lines(c.body);
        EXPECT_EQ(saveAttachmentFromMail(lines.source(), h, env(set), fd), c.result) << c.name;
        // Zeroed and read for at most 63 bytes so the buffer stays terminated; pread at offset 0
        // sees what was written whatever the descriptor's position, and its count must equal the
        // expected size, so failed walks must write nothing.
        char buf[64] = {};
        EXPECT_EQ(pread(fd, buf, sizeof buf - 1, 0), static_cast<ssize_t>(c.saved.size())) << c.name;
        EXPECT_EQ(std::string(buf), c.saved) << c.name;
        close(fd);
    }
}

// A fixed tick value; each POP3 test installs it first and resets the source with nullptr at its
// end.
int64_t lateTicks() {
    return 1000000;
}

// A client whose command handler only records what it was given.
struct RecordingClient : MailClient {
    // Records the message number, its size and the subject of the mail currently parsed into the
    // client, then returns the number unchanged.
    int handleCommand(int number, int size) override {
        handled.push_back({number, size, mail.subject});
        return number;
    }
    struct Handled {
        int number, size;
        std::string subject;
    };
    std::vector<Handled> handled;
};

// The mailbox "box" on 198.18.0.9 with the login of the security setting.
void pop3Account(ParamGuard &guard, const char *security) {
    // Security "1" makes the login APOP, as the first poll test expects, while "0" gives the USER
    // and PASS exchange the scripts below answer with two "+OK" lines.
    guard.set(p_pop3, "on");
    guard.set(p_pop3_srv, "198.18.0.9");
    guard.set(p_pop3_sec, security);
    guard.set(p_pop3_usr, "box");
    guard.set(p_pop3_pwd, "tanstaaf");
}

TEST(Pop3, PollDeletesEveryMail) {
    setTickSource(lateTicks);
    ParamGuard guard;
    pop3Account(guard, "1");
    MailScript script;
    // Replies in order: greeting with timestamp, login, STAT with two mails, LIST, headers of mail
    // 1, a refused DELE 1, headers of mail 2, DELE 2 accepted, QUIT; the refused delete does not
    // stop the poll.
    script.replies = {"+OK POP3 ready <1896.697170952@dbc.mtview.ca.us>\r\n",
                      "+OK logged in\r\n",
                      "+OK 2 320\r\n",
                      "+OK\r\n1 120\r\n2 200\r\n.\r\n",
                      "+OK\r\nFrom: a@b\r\nSubject: cmd: get status\r\n\r\n.\r\n",
                      "-ERR gone\r\n",
                      "+OK\r\nSubject: spam\r\n\r\n.\r\n",
                      "+OK\r\n",
                      "+OK bye\r\n"};
    ScriptedServer server(script);
    RecordingClient client;
    EXPECT_TRUE(client.pollMailbox());
    // The APOP digest of the example exchange of RFC 1939.
    EXPECT_NE(script.written.find("APOP box c4c9334bac560ecc979e58001b3e22fb\r\n"), std::string::npos)
        << script.written;
    EXPECT_NE(script.written.find("STAT\r\nLIST\r\nTOP 1 0\r\nDELE 1\r\nTOP 2 0\r\nDELE 2\r\nQUIT\r\n"),
              std::string::npos)
        << script.written;
    // Both mails reach the handler whatever their subject; the second one's size 200 comes from
    // the LIST line, not from the header answer.
    ASSERT_EQ(client.handled.size(), 2u);
    EXPECT_EQ(client.handled[0].subject, "cmd: get status");
    EXPECT_EQ(client.handled[1].size, 200);
    // The poll still reports success while the failed DELE is left behind in pop3Error.
    EXPECT_EQ(pop3Error.load(), MailDeleteFailed);
    setTickSource(nullptr);
}

// A server whose reply does not come within its time gets no QUIT: waiting for its
// answer would hold the notification task for one more reply time. One that answers,
// even with a refusal, is left with QUIT.
TEST(Pop3, AServerThatStopsAnsweringIsLeftWithoutQuit) {
    setTickSource(lateTicks);
    ParamGuard guard;
    pop3Account(guard, "0");
    struct Case {
        const char *what;
        std::deque<std::string> replies;
        int error;
        bool quit;
    } cases[] = {
        {"no greeting", {""}, MailConnectFailed, false},
        {"no answer to STAT", {"+OK ready\r\n", "+OK\r\n", "+OK\r\n", ""}, MailStatFailed, false},
        {"STAT refused",
         {"+OK ready\r\n", "+OK\r\n", "+OK\r\n", "-ERR no\r\n", "+OK bye\r\n"},
         MailStatFailed,
         true},
    };
    for (const Case &c : cases) {
        MailScript script;
        script.replies = c.replies;
        ScriptedServer server(script);
        RecordingClient client;
        EXPECT_FALSE(client.pollMailbox()) << c.what;
        EXPECT_EQ(pop3Error.load(), c.error) << c.what;
        EXPECT_EQ(script.written.find("QUIT\r\n") != std::string::npos, c.quit)
            << c.what << ": " << script.written;
        // Every scripted reply was consumed, so the client neither stopped early nor waited for a
        // reply the script lacked.
        EXPECT_TRUE(script.replies.empty()) << c.what;
    }
    setTickSource(nullptr);
}

// A server whose answer goes on for ever, or past what it may hold, is dropped at the
// answer's bounds without QUIT, whatever it sends: a listing longer than STAT counted,
// one without end (a line every 10 ms), a listing line or a header answer without end,
// a greeting one byte a second.
TEST(Pop3, AnAnswerPastItsBoundsDropsTheServer) {
    setTickSource(lateTicks);
    ParamGuard guard;
    pop3Account(guard, "0");
    // Tail generators run after the scripted replies: listing lines numbered from 3 up, 4096-byte
    // chunks with no line end, an endless stream of header lines, or a single byte at a time.
    auto listing = [](int64_t n) { return std::to_string(n + 3) + " 100\r\n"; };
    auto digits = [](int64_t) { return std::string(4096, '7'); };
    auto header = [](int64_t) { return std::string("X-Filler: 0123456789\r\n"); };
    auto byte = [](int64_t) { return std::string("+"); };
    struct Case {
        const char *what;
        std::deque<std::string> replies;
        std::function<std::string(int64_t)> tail;
        int64_t msPerRead;
        int error;
        // The byte bound for the "headers without end" case ties reading to twice the listed size
        // of 200 plus one 4096-byte tail chunk and two 64-byte margins; the listing-line bound is
        // the reply cap plus four 64-byte login replies, one chunk and a margin.
        int64_t maxBytes; // read at most
        // With 10 ms a read, an endless listing must end by 60100 ms on the server clock, and a
        // greeting of one byte a second by 60000 ms with at most 70 bytes read.
        int64_t maxMs;    // the server's clock at the end at most (the login takes a few reads)
    } cases[] = {
        {"more lines than STAT counted",
         {"+OK ready\r\n", "+OK\r\n", "+OK\r\n", "+OK 2 200\r\n", "+OK\r\n1 100\r\n2 100\r\n"},
         listing,
         10,
         MailListFailed,
         200,
         100},
        {"a listing without end",
         {"+OK ready\r\n", "+OK\r\n", "+OK\r\n", "+OK 99999999 200\r\n", "+OK\r\n"},
         listing,
         10,
         MailListFailed,
         100000,
         60100},
        {"a listing line without end",
         {"+OK ready\r\n", "+OK\r\n", "+OK\r\n", "+OK 2 200\r\n", "+OK\r\n1"},
         digits,
         0,
         MailListFailed,
         MailReplyBytesMax + 4 * 64 + 4096 + 64,
         0},
        {"headers without end",
         {"+OK ready\r\n", "+OK\r\n", "+OK\r\n", "+OK 1 200\r\n", "+OK\r\n1 200\r\n.\r\n", "+OK\r\n"},
         header,
         0,
         MailScanFailed,
         2 * 200 + 4096 + 64 + 64,
         0},
        {"a greeting a byte a second", {}, byte, 1000, MailConnectFailed, 70, 60000},
    };
    for (const Case &c : cases) {
        MailScript script;
        script.replies = c.replies;
        script.tail = c.tail;
        script.msPerRead = c.msPerRead;
        ScriptedServer server(script);
        RecordingClient client;
        // Cleared per case so an error left by an earlier case or test cannot satisfy the check.
        pop3Error = 0;
        EXPECT_FALSE(client.pollMailbox()) << c.what;
        EXPECT_EQ(pop3Error.load(), c.error) << c.what;
        EXPECT_EQ(script.written.find("QUIT"), std::string::npos) << c.what << ": " << script.written;
        EXPECT_EQ(script.written.find("DELE"), std::string::npos) << c.what << ": " << script.written;
        EXPECT_TRUE(client.handled.empty()) << c.what;
        EXPECT_LE(script.bytesRead, c.maxBytes) << c.what;
        EXPECT_LE(script.clockMs, c.maxMs) << c.what;
        // Every dropped server leaves the connection closed, and no mail was handled or deleted.
        EXPECT_FALSE(client.pop3.isOpen()) << c.what;
    }
    setTickSource(nullptr);
}

// The notification task's command handler behind a scripted POP3 mailbox and SMTP
// server: mails to ops@example.test, the TAN fixed.
class Commands : public ::testing::Test {
protected:
    // Sets a USER/PASS mailbox and a plain SMTP server with no authentication on the same host,
    // with only the first receiver address configured; each test changes receivers through guard.
    void SetUp() override {
        setTickSource(lateTicks);
        for (auto [p, v] :
             std::initializer_list<std::pair<Param *, const char *>>{{p_pop3, "on"},
                                                                     {p_pop3_srv, "198.18.0.9"},
                                                                     {p_pop3_sec, "0"},
                                                                     {p_pop3_usr, "box"},
                                                                     {p_pop3_pwd, "secret"},
                                                                     {p_smtp_srv, "198.18.0.9"},
                                                                     {p_smtp_port, "25"},
                                                                     {p_smtp_secure, "---"},
                                                                     {p_smtp_auth, "off"},
                                                                     {p_smtp_sign, "off"},
                                                                     {p_smtp_sender, "qmr@example.test"},
                                                                     {p_sessKeys, "off"},
                                                                     {p_mailto_1, "ops@example.test"},
                                                                     {p_mailto_2, ""},
                                                                     {p_monimailto, ""}})
            guard.set(p, v);
        // The whole currentTan buffer is saved before the fixed 16-character TAN is copied in, so
        // currentTan must hold at least 17 bytes; TearDown copies the saved buffer back.
        std::memcpy(savedTan, currentTan, sizeof savedTan);
        std::strcpy(currentTan, Tan.c_str());
    }
    void TearDown() override {
        std::memcpy(currentTan, savedTan, sizeof savedTan);
        setTickSource(nullptr);
    }

    // Polls a mailbox holding one mail; what the client wrote.
    std::string poll(const std::string &headers, const std::string &body = "", bool answer = true) {
        MailScript script;
        mailboxOfOne(script, headers, body, answer);
        ScriptedServer server(script);
        EXPECT_TRUE(task.pollMailbox());
        EXPECT_TRUE(script.replies.empty()) << "the dialogue ran as scripted: " << script.written;
        return script.written;
    }

    ParamGuard guard;
    Notify task{0};
    // Sized from currentTan itself so both memcpy calls copy the whole buffer.
    char savedTan[sizeof currentTan];
};

// Addresses match whatever their case, any one of the three receiver settings authorises, a longer
// domain that only begins with a receiver's domain does not, and with no receivers set nobody is
// authorised.
TEST_F(Commands, OnlyConfiguredReceiversGetAnswers) {
    struct Case {
        const char *from;
        const char *mailto1;
        const char *mailto2;
        const char *monimailto;
        bool receiver;
    } cases[] = {
        {"ops@example.test", "ops@example.test", "", "", true},
        {"OPS@Example.Test", "ops@example.test", "", "", true},
        {"moni@example.test", "", "", "moni@example.test", true},
        {"second@example.test", "", "second@example.test", "", true},
        {"mallory@evil.test", "ops@example.test", "second@example.test", "moni@example.test", false},
        {"ops@example.test.evil.test", "ops@example.test", "", "", false},
        // With no receiver configured nobody is authorised.
        {"mallory@evil.test", "", "", "", false},
    };
    // Every command that answers: a stranger gets no status, no parameter list with the
    // communities, no help page and no word of refusal; the mail is still deleted.
    const char *subjects[] = {"cmd: get status", "cmd: get parameters", "cmd: get servicepage", "cmd: help",
                              "cmd: print"};
    for (auto &c : cases) {
        guard.set(p_mailto_1, c.mailto1);
        guard.set(p_mailto_2, c.mailto2);
        guard.set(p_monimailto, c.monimailto);
        for (const char *subject : subjects) {
            // Forced true before each poll so the test fails if the handler reuses this flag
            // instead of checking each mail's sender.
            task.senderAuthorised = true; // left over from an event mail
            // A stranger's mail must raise the refused count by exactly one, and must still be
            // deleted.
            uint32_t refused = mailsRefusedCount.load();
            std::string w =
                poll(std::string("From: <") + c.from + ">\r\nSubject: " + subject + "\r\n", "", c.receiver);
            EXPECT_NE(w.find("DELE 1\r\n"), std::string::npos) << c.from << " " << subject;
            EXPECT_EQ(w.find("RCPT TO:") != std::string::npos, c.receiver) << c.from << " " << subject;
            EXPECT_EQ(w.find("TAN: ") != std::string::npos, c.receiver) << c.from << " " << subject;
            if (!c.receiver) {
                EXPECT_EQ(mailsRefusedCount.load(), refused + 1) << c.from << " " << subject;
            }
        }
        task.senderAuthorised = true;
        // One more poll per case to check the reply goes to the sender's address exactly as it was
        // written, and carries the event line and the TAN.
        std::string w =
            poll(std::string("From: <") + c.from + ">\r\nSubject: cmd: get status\r\n", "", c.receiver);
        if (c.receiver) {
            EXPECT_NE(w.find(std::string("RCPT TO:<") + c.from + ">"), std::string::npos) << c.from;
            EXPECT_NE(w.find("Event: get status\r\n"), std::string::npos) << c.from;
            EXPECT_NE(w.find(Tan), std::string::npos) << c.from;
        }
    }
}

// A stranger's changing commands run no more than its questions: its mail is not read
// for settings or an attachment, the TAN stays, and nothing is answered.
TEST_F(Commands, StrangersChangeNothing) {
    // The mailbox would hand out the body on RETR; a stranger's mail is never read so far.
    std::string w = poll("From: mallory@evil.test\r\nSubject: cmd: set parameters\r\n", "", false);
    // No RETR means the body holding settings was never fetched, so changeFlags stays 0 and the
    // TAN is untouched.
    EXPECT_EQ(w.find("RETR"), std::string::npos) << w;
    EXPECT_EQ(task.changeFlags, 0);
    EXPECT_EQ(Tan, currentTan);
    w = poll("From: mallory@evil.test\r\nSubject: cmd: update zqn\r\n"
             "Content-Type: multipart/mixed; boundary=\"b1\"\r\n",
             "", false);
    EXPECT_EQ(w.find("RETR"), std::string::npos) << w;
    EXPECT_EQ(w.find("RCPT TO:"), std::string::npos) << w;
    EXPECT_EQ(Tan, currentTan);
}

// The help page as the reply carries it, for the product name given.
std::string helpPage(const std::string &product) {
    // Read in binary mode so the page's line ends reach the comparison unchanged.
    std::ifstream in(std::string(QMR_FIXTURES) + "/mail/help_page.txt", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string page = text.str();
    EXPECT_FALSE(page.empty());
    // Each pass searches from the start and replaces one "@PRODUCT@", whose length is 9, until
    // none is left.
    for (size_t at; (at = page.find("@PRODUCT@")) != std::string::npos;)
        page.replace(at, 9, product);
    return page;
}

TEST_F(Commands, HelpAndUnknownCommandsGetTheHelpPage) {
    struct Case {
        const char *subject;
        const char *event;
        uint32_t refused;
    } cases[] = {
        {"cmd: help", "Help info", 0},
        {"cmd: HELP me", "Help info", 0},
        {"cmd: print", "Received unknown command", 1},
        {"cmd: get hidden", "Received unknown command", 1},
    };
    // Help and unknown commands end in the same page, but only unknown ones raise the refused
    // count, by one; "cmd: print" is answered here as unknown.
    const std::string page = helpPage(productParams().productName);
    for (auto &c : cases) {
        uint32_t refused = mailsRefusedCount.load();
        std::string body =
            sentBody(poll(std::string("From: ops@example.test\r\nSubject: ") + c.subject + "\r\n"));
        // Exact layout at the end of the reply body: event line, blank line, TAN line, blank line,
        // then the page.
        std::string tail = std::string("Event: ") + c.event + "\r\n\r\nTAN: " + Tan + "\r\n\r\n" + page;
        ASSERT_GE(body.size(), tail.size()) << c.subject;
        EXPECT_EQ(body.substr(body.size() - tail.size()), tail) << c.subject;
        EXPECT_EQ(mailsRefusedCount.load(), refused + c.refused) << c.subject;
    }
}

TEST_F(Commands, AnUpdateUsesUpTheTanWhateverItsOutcome) {
    const std::string headers = "From: ops@example.test\r\nSubject: cmd: update zqn\r\n"
                                "Content-Type: multipart/mixed; boundary=\"b1\"\r\n";
    // A multipart mail whose text part holds the given TAN and whose second part is a base64 file.
    auto mailWith = [](const std::string &tan) {
        return "--b1\r\nContent-Type: text/plain\r\n\r\nTAN = " + tan +
               "\r\n--b1\r\nContent-Type: application/octet-stream; name=\"fw.bin\"\r\n"
               "Content-Transfer-Encoding: base64\r\n\r\nUVVJTEw=\r\n--b1--\r\n";
    };
    // No validation installed yet: the file is refused, and the TAN is used up.
    std::string w = poll(headers, mailWith(Tan));
    // The body is fetched with RETR only because the sender is a configured receiver.
    EXPECT_NE(w.find("RETR 1\r\n"), std::string::npos);
    EXPECT_NE(w.find("Event: Error : Update file validation failed!?\r\n"), std::string::npos) << w;
    // The TAN is renewed even though the update failed, and the reply shows only the new one.
    EXPECT_NE(Tan, currentTan) << "a new TAN";
    EXPECT_EQ(w.find(Tan), std::string::npos) << "the used TAN is not shown again";
    EXPECT_NE(w.find(std::string("TAN: ") + currentTan + "\r\n"), std::string::npos);
    // The same mail again: the old TAN is refused.
    std::string renewed = currentTan;
    w = poll(headers, mailWith(Tan));
    // Resending the old TAN is refused with the wrong-TAN message, the same one used for
    // restricted access.
    EXPECT_NE(w.find("Event: Error : Update failed on wrong TAN or restricted access!?\r\n"),
              std::string::npos)
        << w;
    EXPECT_EQ(renewed, currentTan) << "a refused TAN renews nothing";
}

} // namespace
