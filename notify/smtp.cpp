// The SMTP client: one session per mail, the mail status words and their texts.

#include "notify/smtp.h"

#include "core/buffer.h"
#include "core/platform.h"
#include "core/ptable.h"
#include "core/sysinfo.h"
#include "core/ticks.h"
#include "core/utils_text.h"
#include "notify/notify_internal.h"
#include "param_catalogue.h"

#include <cstring>
#include <ctime>

std::atomic<int> smtpProgress{MailInitialized};
std::atomic<int> pop3Progress{MailInitialized};
std::atomic<int> smtpError{MailNoError};
std::atomic<int> pop3Error{MailNoError};
std::atomic<uint32_t> mailsSentCount{0};
std::atomic<uint32_t> mailsFetchedCount{0};
std::atomic<uint32_t> mailsRefusedCount{0};
SmimeBuilder smime_build_body = nullptr;

namespace {

// Failures this soon after start are not recorded: the start-up mail does not leave an
// error when the network is not ready yet.
constexpr int64_t DnsQuietTicks = 3000;
// Ticks are hundredths of a second (tickSeconds divides them by 100), so connect failures stay
// unrecorded for the first 4 s and DNS failures for the first 30 s.
constexpr int64_t ConnectQuietTicks = 400;
// Receivers named in the To: line at most.
constexpr int ToLineMax = 16;

// Indexed by status code: the 28 texts follow the enum from MailNoError (0) to MailUserFailed
// (27), so a new code needs its text added at the same position.
const char *const statusTexts[] = {
    N_("No error"),
    N_("Initialized"),
    N_("DNS done"),
    N_("TCP connect done"),
    N_("Server contacted"),
    N_("Login done"),
    N_("Working"),
    N_("TCP connection closed"),
    N_("APOP login failed"),
    N_("APOP build MD5 xsum failed"),
    N_("TCP connect failed"),
    N_("Send email DATA command failed"),
    N_("DEL command failed"),
    N_("DNS request failed"),
    N_("LIST command failed"),
    N_("Login failed"),
    N_("Memory fault"),
    N_("Send FROM failed"),
    N_("SMTP Authentication failed"),
    N_("Pop emails failed"),
    N_("Password failed"),
    N_("RCPT command failed"),
    N_("RETR command failed"),
    N_("Scan email failed"),
    N_("Send email failed"),
    N_("Get STAT failed"),
    N_("Scan STAT failed"),
    N_("USER command failed"),
};

// Each 3 input bytes become 4 characters, rounded up, plus one byte for the terminator; for a
// 5-byte user name that is (7 / 3) * 4 + 1 = 9 bytes. The string is then cut to the length the
// encoder returns.
std::string base64Line(const std::string &text) {
    std::string out((text.size() + 2) / 3 * 4 + 1, '\0');
    out.resize(base64EncodeLine(text.data(), text.size(), out.data(), out.size()));
    return out;
}

} // namespace

namespace notify {

// A null parameter gives an empty text, so callers can pass optional parameters unchecked.
std::string text(Param *p) {
    if (p == nullptr) return "";
    // A string's own text: toText shows a secret as stars.
    if (auto *s = dynamic_cast<StringParam *>(p)) {
        return s->getText();
    }
    char buf[ParamMaxText + 1] = "";
    p->toText(buf, sizeof buf, false);
    return buf;
}

bool isSet(Param *p) {
    return p != nullptr && p->hasValue();
}

std::string ipText() {
    return text(p_ip_addr);
}

int64_t tickSeconds() {
    return sysTicks() / 100;
}

} // namespace notify

// Negative codes and codes past the table give the translated "unknown" rather than reading
// outside it.
const char *mail_status_text(int code) {
    if (code < 0 || code >= static_cast<int>(sizeof statusTexts / sizeof statusTexts[0]))
        return getmuText("unknown");
    return getmuText(statusTexts[code]);
}

// compare_exchange_weak reloads current when it fails, so the loop ends once value is stored or
// another thread has already raised the word to value or more; the word never goes down.
void raiseProgress(std::atomic<int> &word, int value) {
    int current = word.load();
    while (current < value && !word.compare_exchange_weak(current, value)) {
    }
}

MailClient::MailClient() = default;

// The resolved server is kept in smtp.server, so DNS runs only for the first mail and again after
// a failed connect clears it; without an SMTP server the POP3 server is used.
bool MailClient::openSmtp() {
    using namespace notify;
    ptable();
    if (!smtp.server.isSet()) {
        std::string host = isSet(p_smtp_srv) ? text(p_smtp_srv) : text(p_pop3_srv);
        InetAddress resolved;
        if (host.empty() || !resolved.resolve(host.c_str())) {
            if (sysTicks() > DnsQuietTicks) smtpError = MailDnsFailed;
            return false;
        }
        smtp.server = resolved;
    }
    raiseProgress(smtpProgress, MailDnsDone);
    std::string domain = text(p_dns_domain);
    // The EHLO name is the DNS domain when it has 1 to 119 characters, otherwise the IP address
    // text.
    std::string ehlo = (!domain.empty() && domain.size() <= 119) ? domain : ipText();
    // "ssl" gives TLS from the start, "tls" gives STARTTLS after EHLO, and any other setting a
    // plain session.
    bool implicitTls = p_smtp_secure->equals("ssl");
    bool starttls = p_smtp_secure->equals("tls");
    if (!smtp.open(p_smtp_port->value(), implicitTls, ehlo.c_str(), starttls)) {
        if (sysTicks() > ConnectQuietTicks) smtpError = MailConnectFailed;
        smtp.server = InetAddress();
        return false;
    }
    raiseProgress(smtpProgress, MailConnectDone);
    if (p_smtp_auth->isOn()) {
        std::string password = isSet(p_smtp_pwd) ? text(p_smtp_pwd) : text(p_pop3_pwd);
        std::string user = isSet(p_smtp_usr) ? text(p_smtp_usr) : text(p_pop3_usr);
        if (!password.empty() && !user.empty()) {
            // A refused login leaves its error; the mail is tried all the same and the
            // server decides at MAIL FROM. SASL mechanism names are upper case: strict
            // servers refuse "login" as an unknown mechanism.
            if (smtp.command("AUTH LOGIN\r\n", "334 VXNlcm5hbWU6") != 0 ||
                smtp.command((base64Line(user) + "\r\n").c_str(), "334 UGFzc3dvcmQ6") != 0 ||
                smtp.command((base64Line(password) + "\r\n").c_str(), nullptr) != 235)
                smtpError = MailAuthFailed;
        }
    }
    return true;
}

bool MailClient::sendEnvelope(const char *const *receivers, const char *subject, bool autoReply) {
    using namespace notify;
    // The sender is the first set parameter in this order; with none, "anonymous".
    std::string sender;
    for (Param *p : {static_cast<Param *>(p_smtp_sender), static_cast<Param *>(p_pop3_usr),
                     static_cast<Param *>(p_smtp_usr), static_cast<Param *>(p_sys_name)}) {
        if (isSet(p)) {
            sender = text(p);
            break;
        }
    }
    if (sender.empty()) sender = "anonymous";
    std::string local = sender, domain;
    size_t at = sender.find('@');
    // Only the first '@' splits the sender. Without one, the domain is the SMTP server name, else
    // the POP3 server name, else the IP address.
    if (at != std::string::npos) {
        local = sender.substr(0, at);
        domain = sender.substr(at + 1);
    } else {
        domain = isSet(p_smtp_srv) ? text(p_smtp_srv) : (isSet(p_pop3_srv) ? text(p_pop3_srv) : ipText());
    }
    std::string from = "MAIL FROM: <" + local + "@" + domain + ">\r\n";
    if (smtp.command(from.c_str(), nullptr) != 250) {
        smtpError = MailFromFailed;
        return false;
    }
    // Every receiver must be accepted with 250: the first refusal ends the mail before DATA.
    for (int i = 0; receivers[i] != nullptr; i++) {
        std::string rcpt = std::string("RCPT TO:<") + receivers[i] + ">\r\n";
        if (smtp.command(rcpt.c_str(), nullptr) != 250) {
            smtpError = MailRcptFailed;
            return false;
        }
    }
    if (smtp.command("DATA\r\n", nullptr) != 354) {
        smtpError = MailDataFailed;
        return false;
    }
    std::string head = "To:";
    // Every receiver gets an RCPT, but the To: line names at most 16, folded onto continuation
    // lines that begin with a space.
    for (int i = 0; receivers[i] != nullptr && i < ToLineMax; i++) {
        if (i > 0) head += ",\r\n ";
        head += receivers[i];
    }
    head += "\r\n";
    head += "From: " + local + " <" + local + "@" + domain + ">\r\n";
    head += std::string("Subject: ") + subject + "\r\n";
    char date[128] = "";
    time_t now = applianceTime();
    struct tm tm;
    // When the time is unknown or cannot be converted, the Date line is sent empty.
    if (now != static_cast<time_t>(-1) && localtime_r(&now, &tm) != nullptr)
        strftime(date, sizeof date, "%a, %d %b %Y %X %z (%Z)", &tm);
    head += std::string("Date: ") + date + "\r\n";
    if (autoReply) head += "Auto-Submitted: auto-replied\r\n";
    std::string data = dataText(head);
    // A short write counts as a failure; nothing is retried.
    return smtp.write(data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
}

bool MailClient::endData() {
    // Only a 250 reply to the closing dot counts the mail as sent and raises the progress to
    // Working.
    if (smtp.command("\r\n\r\n.\r\n", nullptr) == 250) {
        mailsSentCount++;
        raiseProgress(smtpProgress, MailWorking);
        return true;
    }
    smtpError = MailSendFailed;
    return false;
}

int MailClient::sendMail(const char *const *receivers, const char *subject, const Buffer &body,
                         const char *attachName, const Buffer *attach, bool autoReply) {
    // An empty receiver list returns 0 without opening a session or setting an error.
    if (receivers == nullptr || receivers[0] == nullptr) return 0;
    if (!openSmtp()) return 0;
    bool sent = false;
    if (sendEnvelope(receivers, subject, autoReply)) {
        std::string message;
        if (!notify::composeMessage(body, attachName, attach, message)) {
            smtpError = MailMemoryFault;
        } else {
            std::string data = notify::dataText(message);
            if (smtp.write(data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size()))
                sent = endData();
            else
                smtpError = MailSendFailed;
        }
    }
    // QUIT is sent after any envelope or body failure too, once the session was opened.
    smtp.quit();
    return sent ? 1 : 0;
}
