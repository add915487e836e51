// The greeting of a TLS client as the client cap sees it: a whole ClientHello counts from
// its arrival, in the socket or taken from it by the session, and nothing less counts.
#include "usbserver/usb_hello.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The first flight of a TLS client of this library: one record that holds its ClientHello.
Bytes clientHello() {
    Bytes out;
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    SSL *tls = context != nullptr ? SSL_new(context) : nullptr;
    if (tls == nullptr) {
        SSL_CTX_free(context);
        return out;
    }
    BIO *in = BIO_new(BIO_s_mem()), *written = BIO_new(BIO_s_mem());
    SSL_set_bio(tls, in, written);
    SSL_connect(tls); // wants the server's answer
    char *data = nullptr;
    const long n = BIO_get_mem_data(written, &data);
    if (n > 0) out.assign(data, data + n);
    SSL_free(tls);
    SSL_CTX_free(context);
    return out;
}

// The same handshake message spread over two records, the first holding only a part of it.
Bytes overTwoRecords(const Bytes &hello) {
    const Bytes message(hello.begin() + 5, hello.end());
    const size_t first = 100;
    Bytes out;
    for (auto [from, to] : {std::pair<size_t, size_t>{0, first}, {first, message.size()}}) {
        const size_t n = to - from;
        out.insert(out.end(), {22, 3, 1, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
        out.insert(out.end(), message.begin() + static_cast<long>(from),
                   message.begin() + static_cast<long>(to));
    }
    return out;
}

struct Arrival {
    const char *name;
    std::vector<Bytes> pieces; // sent one by one, the session reading after each
    bool buffered;             // the session reads through a buffer that empties the socket
    bool greeted;              // noted as arrived after the last read
};

size_t waitingIn(int socket) {
    int queued = 0;
    return ::ioctl(socket, FIONREAD, &queued) == 0 && queued > 0 ? static_cast<size_t>(queued) : 0;
}

TEST(ClientHelloWatch, AWholeClientHelloIsNotedByTheTimeItLeavesTheSocketAndNothingLessIs) {
    const Bytes hello = clientHello();
    ASSERT_GT(hello.size(), 9U);
    ASSERT_EQ(hello[0], 22);
    ASSERT_EQ(size_t{5} + (hello[3] << 8 | hello[4]), hello.size()) << "one record";
    const Bytes head(hello.begin(), hello.begin() + 60), rest(hello.begin() + 60, hello.end());
    Bytes tooLong = hello;
    tooLong[3] = 0x40, tooLong[4] = 0x01; // 16,385 octets: longer than a record may be
    const std::string get = "GET / HTTP/1.1\r\n\r\n";

    const Arrival arrivals[] = {
        {"whole, read through the buffer", {hello}, true, true},
        {"whole, read record by record", {hello}, false, true},
        {"in two pieces, read through the buffer", {head, rest}, true, true},
        {"in two pieces, read record by record", {head, rest}, false, true},
        {"the first piece only", {head}, true, false},
        {"one byte of a record header", {{0x16}}, true, false},
        {"a ClientHello over two records", {overTwoRecords(hello)}, true, false},
        {"a record longer than allowed", {tooLong}, true, false},
        {"not TLS", {Bytes(get.begin(), get.end())}, true, false},
    };
    for (const Arrival &a : arrivals) {
        SCOPED_TRACE(a.name);
        int pair[2];
        // The session's socket does not block: a read finds what has come, or nothing.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair), 0);
        BIO *socketBio = BIO_new_socket(pair[0], BIO_NOCLOSE);
        BIO *reads = socketBio;
        if (a.buffered) {
            reads = BIO_new(BIO_f_buffer());
            ASSERT_EQ(BIO_set_read_buffer_size(reads, 16 * 16645), 1);
            BIO_push(reads, socketBio);
        }
        std::atomic<bool> greeted{false};
        ClientHelloWatch watch;
        watch.start(socketBio, pair[0], &greeted);
        size_t taken = 0;
        for (const Bytes &piece : a.pieces) {
            ASSERT_EQ(::send(pair[1], piece.data(), piece.size(), 0), static_cast<ssize_t>(piece.size()));
            // The record header first, then the rest of what came, as the session reads.
            uint8_t buf[20000];
            size_t n = 0;
            for (size_t want : {size_t{5}, sizeof buf}) {
                if (BIO_read_ex(reads, buf, want, &n) == 1) taken += n;
            }
        }
        EXPECT_EQ(greeted.load(), a.greeted);
        if (a.buffered) {
            EXPECT_EQ(waitingIn(pair[0]), 0U) << "the socket holds nothing";
        }
        EXPECT_GT(taken, 0U);
        // The session may go with its BIOs before the watch stops.
        BIO_free_all(reads);
        watch.stop();
        ::close(pair[0]);
        ::close(pair[1]);
    }
}

} // namespace
