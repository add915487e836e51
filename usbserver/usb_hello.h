// The greeting of a TLS client as the client cap sees it: a whole ClientHello that has
// reached the server, in its socket or already taken by the session.
#pragma once

#include <openssl/bio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// The record header and the ClientHello's type and length: what tells a greeting.
constexpr size_t TlsHelloHeadSize = 9;

// Whether the first bytes of a TLS stream hold a whole ClientHello: head holds its first
// headSize bytes (up to TlsHelloHeadSize), arrived counts the bytes of the stream received
// in all. That is a handshake record (type 22, major version 3, no longer than a record may
// be) that begins with a ClientHello the record holds whole, all of the record received. A
// part of one, a ClientHello spread over several records, or anything else is not.
bool tlsClientHelloArrived(const uint8_t *head, size_t headSize, size_t arrived);

// tlsClientHelloArrived for a stream of which taken bytes were read from socket already
// (head holds the first of them, up to TlsHelloHeadSize) and the rest waits there.
bool tlsClientHelloArrivedOn(int socket, const uint8_t *head, size_t taken);

// Notes a client's ClientHello as it leaves the socket. A session takes its records from
// the socket and parses them later: under load its thread may lose the processor between
// the two for tens of milliseconds, and the greeting was then neither in the socket nor
// reported (see noteClientHello in usb_server.cpp). Watching the reads of the socket's
// BIO closes that gap: before each read the ClientHello that has arrived whole (the bytes
// taken so far and those waiting) is noted, after each the bytes taken are counted, so
// that a greeting is noted by the time it leaves the socket.
class ClientHelloWatch {
public:
    // Sets *greeted once a whole ClientHello has arrived; watches the reads of bio (a
    // socket BIO on socket) until stop, or until the BIO is freed.
    void start(BIO *bio, int socket, std::atomic<bool> *greeted);
    void stop();

private:
    static long onBio(BIO *bio, int oper, const char *argp, size_t len, int argi, long argl, int ret,
                      size_t *processed);
    void beforeRead();
    void afterRead(const char *data, size_t n);

    BIO *bio_ = nullptr;
    int socket_ = -1;
    std::atomic<bool> *greeted_ = nullptr;
    uint8_t head_[TlsHelloHeadSize] = {};
    size_t taken_ = 0;
};
