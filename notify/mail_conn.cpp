// The mail client's connection: the TCP socket behind the MailSocket seam, and the
// line-oriented reply reading of SMTP (numeric codes) and POP3 ("+OK").

#include "notify/mail_conn.h"

#include "core/buffer.h"
#include "core/connection.h"
#include "core/task.h"
#include "core/tcp.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/socket.h>

namespace {

// Time limits, in 1/100 s. The connect has a limit too: without one it would wait for as
// long as the kernel resends the SYN to a server that does not answer (about two
// minutes by default, far longer with more retries configured), holding the
// notification task, its other mails and the mailbox poll; 60 s is a reply's limit.
constexpr int64_t ConnectTicks = 6000;
constexpr int64_t DrainTicks = 50; // a read of further server data after EHLO
// Further server data after EHLO: read and dropped within one numeric reply's time and
// bytes at most.
constexpr MailReplyBounds DrainBounds = {MailNumericReply.ticks, 0, MailReplyBytesMax};

// The daemon's connection: TCP on the main interface, bound to the management VLAN's
// device when one is configured.
class TcpMailSocket : public MailSocket {
public:
    TcpMailSocket(NetInterface *iface, int vlan) : conn_(Task::current(), iface, vlan) {}

    bool connect(const InetAddress &server, bool tls) {
        bool v6 = server.family() == AF_INET6;
        if (!conn_.open(v6 ? Connection::FamilyIpv6 : Connection::FamilyIpv4, Connection::TypeStream))
            return false;
        if (conn_.vlan > 0 && !conn_.bindToDevice()) return false;
        if (!conn_.bind(0, true, 0) || !conn_.setNonBlocking()) return false;
        conn_.peer = server;
        return conn_.connect(static_cast<int>(ConnectTicks), tls);
    }

    int write(const char *data, int length) override { return conn_.writeAll(data, length, 0, false); }

    int read(char *buffer, int size, int64_t ticks) override {
        Buffer b(buffer, size);
        int n = conn_.readBuffer(b, ticks);
        if (n > 0 && b.cursor != buffer) std::memmove(buffer, b.cursor, static_cast<size_t>(n));
        return n;
    }

    bool startTls() override { return conn_.tlsConnect(false) != nullptr; }

    std::string peerSubject() override {
        char subject[140] = "";
        if (conn_.tls != nullptr) conn_.peerSubject(subject, sizeof subject);
        return subject;
    }

    std::string cipherDescription() override {
        char text[140] = "";
        if (conn_.tls != nullptr) conn_.cipherDescription(text, sizeof text);
        return text;
    }

private:
    TcpConnection conn_;
};

std::unique_ptr<MailSocket> openTcp(const InetAddress &server, bool tls) {
    InterfaceHooks &hooks = interfaceHooks();
    int vlan = hooks.mgmtVlanId ? hooks.mgmtVlanId() : -1;
    NetInterface *iface = hooks.mainInterface ? hooks.mainInterface() : nullptr;
    auto socket = std::make_unique<TcpMailSocket>(iface, vlan > 0 ? vlan : -1);
    if (!socket->connect(server, tls)) return nullptr;
    return socket;
}

MailSocketFactory factory = nullptr;

// The cipher texts of the last TLS connections: SMTP [0], POP3 [1].
std::mutex cipherLock;
std::string lastCiphers[2];

} // namespace

int64_t MailSocket::clockMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void setMailSocketFactory(MailSocketFactory f) {
    factory = f;
}

std::string lastMailCipher(bool smtp) {
    std::lock_guard<std::mutex> hold(cipherLock);
    return lastCiphers[smtp ? 0 : 1];
}

std::unique_ptr<MailSocket> openMailSocket(const InetAddress &server, bool tls) {
    return factory ? factory(server, tls) : openTcp(server, tls);
}

bool MailConnection::open(int port, bool implicitTls, const char *ehloName, bool starttls) {
    close();
    InetAddress to = server;
    to.setPort(static_cast<uint16_t>(port));
    socket_ = openMailSocket(to, implicitTls);
    if (!socket_) return false;
    auto fail = [this] {
        close();
        return false;
    };
    // Even a read without a command (the greeting) is bounded.
    startReply(isSmtp ? MailNumericReply : MailStatusReply);
    if (isSmtp) {
        if (readCode() != 220) return fail();
        if (ehloName != nullptr) {
            std::string ehlo = std::string("EHLO ") + ehloName + "\r\n";
            if (command(ehlo.c_str(), nullptr) != 250 || !drain()) return fail();
            if (starttls) {
                if (command("STARTTLS\r\n", nullptr) != 220) return fail();
                in_.clear(); // nothing read before the handshake may count after it
                if (!socket_->startTls()) return fail();
                if (command(ehlo.c_str(), nullptr) != 250 || !drain()) return fail();
            }
        }
    }
    tlsSubject = socket_->peerSubject();
    std::string cipher = socket_->cipherDescription();
    if (!cipher.empty()) {
        std::lock_guard<std::mutex> hold(cipherLock);
        lastCiphers[isSmtp ? 0 : 1] = cipher.substr(0, 139);
    }
    return true;
}

void MailConnection::close() {
    socket_.reset();
    in_.clear();
}

void MailConnection::startReply(const MailReplyBounds &bounds) {
    replyDeadlineMs_ = socket_ ? socket_->clockMs() + bounds.ticks * 10 : 0;
    replyLines_ = bounds.lines;
    replyBytes_ = bounds.bytes;
}

int MailConnection::write(const char *data, int length) {
    if (!socket_) return -1;
    return socket_->write(data, length);
}

int MailConnection::fill(int64_t ticks) {
    if (!socket_) return MailReadError;
    char chunk[4096];
    int n = socket_->read(chunk, sizeof chunk, ticks);
    if (n > 0) in_.append(chunk, static_cast<size_t>(n));
    return n;
}

bool MailConnection::drain() {
    startReply(DrainBounds);
    for (;;) {
        replyBytes_ -= static_cast<int64_t>(in_.size());
        in_.clear();
        int64_t leftMs = socket_ ? replyDeadlineMs_ - socket_->clockMs() : 0;
        if (replyBytes_ < 0 || leftMs <= 0) {
            close();
            return false;
        }
        // Done when a read brings nothing (or the server closed: the next command fails).
        if (fill(std::min(DrainTicks, (leftMs + 9) / 10)) <= 0) return true;
    }
}

int MailConnection::readLine(std::string &line) {
    line.clear();
    if (!socket_) return -1;
    // A line more than the reply may have: the server does not keep to its protocol.
    if (replyLines_ <= 0) {
        close();
        return -1;
    }
    bool cut = false;
    int early = 0;
    for (;;) {
        size_t lf = in_.find('\n');
        size_t take = lf == std::string::npos ? in_.size() : lf + 1;
        replyBytes_ -= static_cast<int64_t>(take);
        if (replyBytes_ < 0) {
            close();
            return -1;
        }
        if (!cut) {
            size_t text = lf == std::string::npos ? take : lf;
            size_t room = MailLineMax - line.size();
            if (text > room) {
                text = room;
                cut = true;
            }
            line.append(in_, 0, text);
        }
        in_.erase(0, take);
        if (lf != std::string::npos) {
            replyLines_--;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return static_cast<int>(line.size());
        }
        // One time limit for the whole reply: a server that sends a byte now and then
        // does not stretch it. A task message that ended a wait early is waited
        // through a few times.
        int64_t leftMs = replyDeadlineMs_ - socket_->clockMs();
        int n = leftMs > 0 ? fill((leftMs + 9) / 10) : MailReadTimedOut;
        if (n == MailReadNothing && ++early <= 3) continue;
        if (n == MailReadTimedOut) close();
        if (n <= 0) return -1;
    }
}

int MailConnection::readCode(std::string *lastLine) {
    std::string line;
    for (;;) {
        if (readLine(line) < 0) return -1;
        if (line.size() < 3 || line[0] < '0' || line[0] > '9' || line[1] < '0' || line[1] > '9' ||
            line[2] < '0' || line[2] > '9')
            return -1;
        if (line.size() > 3 && line[3] == '-') continue;
        if (lastLine) *lastLine = line;
        return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    }
}

int MailConnection::command(const char *text, const char *prefix, std::string *reply,
                            const MailReplyBounds *bounds) {
    if (!socket_) return text ? -3 : -1;
    if (text != nullptr) {
        int length = static_cast<int>(std::strlen(text));
        if (socket_->write(text, length) != length) return -3;
    }
    startReply(bounds ? *bounds : prefix ? MailStatusReply : MailNumericReply);
    if (prefix == nullptr) return readCode(reply);
    std::string line;
    if (readLine(line) < 0) return -1;
    if (reply) *reply = line;
    return line.compare(0, std::strlen(prefix), prefix) == 0 ? 0 : -2;
}

int MailConnection::quit() {
    if (!socket_) return 0;
    command("QUIT\r\n", isSmtp ? nullptr : "+OK");
    close();
    return 1;
}
