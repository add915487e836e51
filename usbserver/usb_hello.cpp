// The greeting of a TLS client as the client cap sees it.
#include "usbserver/usb_hello.h"

#include "usbserver/usb_wire.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

using namespace usbwire;

// Decides from the first nine bytes of a stream whether one handshake record holding a whole
// ClientHello has fully arrived. tlsClientHelloArrivedOn feeds it the bytes a session already took
// plus a peek at the socket, and ClientHelloWatch calls both from OpenSSL BIO callbacks around
// each read. Example: record length 512 with message length 508 fits (4 + 508 ≤ 512) and counts as
// arrived once 517 bytes are in. start attaches the watch; stop, or freeing the BIO, detaches it.
bool tlsClientHelloArrived(const uint8_t *head, size_t headSize, size_t arrived) {
    constexpr size_t RecordHeader = 5, MessageHeader = 4, MaxRecord = 16384;
    if (head == nullptr || headSize < TlsHelloHeadSize) return false;
    // Bytes 3 and 4 of the record header hold the record length, big-endian.
    const size_t record = getBe16(head + 3);
    // The four bytes at offset 5 include the message type; the mask keeps the 24-bit message
    // length in bytes 6 to 8.
    const size_t message = getBe32(head + 5) & 0xFFFFFF;
    if (head[0] != 22 || head[1] != 3 || head[5] != 1 || record > MaxRecord ||
        MessageHeader + message > record)
        return false;
    return arrived >= RecordHeader + record;
}

bool tlsClientHelloArrivedOn(int socket, const uint8_t *head, size_t taken) {
    // What the stream began with: the bytes taken so far, then those that wait.
    uint8_t h[TlsHelloHeadSize];
    // At most nine taken bytes are copied. The peek fills the rest without consuming them or
    // blocking.
    size_t have = std::min(taken, sizeof h);
    if (have > 0) std::memcpy(h, head, have);
    if (have < sizeof h) {
        const ssize_t n = ::recv(socket, h + have, sizeof h - have, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) have += static_cast<size_t>(n);
    }
    int queued = 0;
    // Bytes still queued in the socket; a failed ioctl counts as none.
    if (::ioctl(socket, FIONREAD, &queued) != 0 || queued < 0) queued = 0;
    return tlsClientHelloArrived(h, have, taken + static_cast<size_t>(queued));
}

void ClientHelloWatch::start(BIO *bio, int socket, std::atomic<bool> *greeted) {
    if (bio == nullptr || greeted == nullptr) return;
    bio_ = bio;
    socket_ = socket;
    greeted_ = greeted;
    // The watch itself is the callback argument, so it must stay alive until stop or until the BIO
    // is freed.
    BIO_set_callback_arg(bio, reinterpret_cast<char *>(this));
    BIO_set_callback_ex(bio, &ClientHelloWatch::onBio);
}

void ClientHelloWatch::stop() {
    if (bio_ == nullptr) return;
    BIO_set_callback_ex(bio_, nullptr);
    BIO_set_callback_arg(bio_, nullptr);
    bio_ = nullptr;
}

long ClientHelloWatch::onBio(BIO *bio, int oper, const char *argp, size_t, int, long, int ret,
                             size_t *processed) {
    auto *self = reinterpret_cast<ClientHelloWatch *>(BIO_get_callback_arg(bio));
    if (self == nullptr) return ret;
    // The session went with its BIO (a failed handshake): nothing is left to stop.
    if (oper == BIO_CB_FREE) self->bio_ = nullptr;
    // Once a greeting is noted, every read passes through untouched; ret is always returned
    // unchanged.
    if (self->bio_ == nullptr || self->greeted_->load()) return ret;
    if (oper == BIO_CB_READ)
        self->beforeRead();
    else if (oper == (BIO_CB_READ | BIO_CB_RETURN) && ret > 0 && processed != nullptr)
        self->afterRead(argp, *processed);
    return ret;
}

void ClientHelloWatch::beforeRead() {
    if (tlsClientHelloArrivedOn(socket_, head_, taken_)) greeted_->store(true);
}

void ClientHelloWatch::afterRead(const char *data, size_t n) {
    if (data != nullptr && taken_ < sizeof head_)
        std::memcpy(head_ + taken_, data, std::min(n, sizeof head_ - taken_));
    // taken_ counts every byte read, although only the first nine are kept in head_.
    taken_ += n;
    if (tlsClientHelloArrived(head_, std::min(taken_, sizeof head_), taken_)) greeted_->store(true);
}
