/*
 * Runs TLS for the EAP methods on OpenSSL without sockets: each tls_conn owns an SSL object whose
 * input and output are two memory BIOs, so a handshake step writes the peer's bytes into ssl_in,
 * runs one accept or connect, and returns whatever ssl_out holds. Certificate checks run in
 * verify_cb and the OCSP status callback, which find their connection through an extra-data slot
 * and report through the event callback in the library config. tls_conn_set_params must run before
 * the first handshake step. It loads the CA, client certificate, key and DH parameters, and
 * installs the CA store and status callback on the shared SSL_CTX, so a later call replaces them
 * for every connection of that context. After the handshake, keys come from tls_conn_export_key or
 * tls_conn_derive_keyblock.
 */
#include "wireless/core/wpabuf.h"
#include "wireless/crypto/crypto.h"
#include "wireless/crypto/tls.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/opensslv.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

// The library context. conf is a copy of the caller's config with openssl_ciphers cleared, and its
// ocsp_stapling_response points at ocsp_file or is null.
struct tls_library_ctx {
    SSL_CTX *ssl;
    tls_library_config conf;
    // Own copy of the stapled OCSP response file's name (conf points to it).
    char *ocsp_file;
};

// Per-connection state, reached from OpenSSL callbacks through the conn_index slot or the callback
// argument.
struct tls_conn {
    tls_library_ctx *ctx;
    SSL *ssl;
    // Both BIOs belong to ssl after SSL_set_bio, so SSL_free releases them.
    BIO *ssl_in, *ssl_out;
    // Owned copies of the match strings, replaced by each tls_conn_set_params and freed in
    // tls_conn_free; null means no such check.
    char *subject_match, *altsubject_match, *suffix_match, *domain_match;
    // Fatal alerts counted by direction in info_cb; failed counts handshake steps that ended in an
    // error other than want-read or want-write.
    int read_alerts, write_alerts, failed;
    // CONN_FLAG_* bits; conn_flags below holds the caller's TLS_CONN_* bits as given.
    unsigned int flags;
    uint8_t srv_cert_hash[32];
    unsigned int conn_flags;
    // The certificates verify_cb saw at depths 0, 1 and 2, each holding its own reference;
    // ocsp_check needs the first two.
    X509 *peer_cert, *peer_issuer, *peer_issuer_issuer;
    tls_session_ticket_cb ticket_cb;
    void *ticket_cb_ctx;
    // Copy of the ticket the server sent with its hello, consumed by session_secret_cb.
    uint8_t *session_ticket;
    size_t session_ticket_len;
};

// CA_VERIFY: chain errors count. PROBE: a good chain still fails and reports itself.
// SERVER_CERT_ONLY: the leaf must match srv_cert_hash. HEARTBEAT_BAD: handshake steps return
// nothing. APPL_SUCCESS: application data was read, so freeing does a quiet shutdown.
enum {
    CONN_FLAG_CA_VERIFY = 0x1,
    CONN_FLAG_PROBE = 0x2,
    CONN_FLAG_SERVER_CERT_ONLY = 0x4,
    CONN_FLAG_HEARTBEAT_BAD = 0x8,
    CONN_FLAG_APPL_SUCCESS = 0x10,
};

namespace {

// The extra-data slot of an SSL object that holds its connection, allocated once per
// process. An allocation that failed (out of memory) is tried again at the next
// connection instead of leaving every later one without its slot. -1 when none.
std::mutex conn_index_mutex;
// -1 until the first successful allocation; never reset afterwards.
std::atomic<int> conn_index_value{-1};

// Double-checked allocation: the fast path needs only an acquire load, and the slow path reads
// again under the mutex so that two threads never allocate two slots. A failed allocation stores
// nothing and returns -1, and the next caller tries again.
int conn_index() {
    int idx = conn_index_value.load(std::memory_order_acquire);
    if (idx >= 0) return idx;
    std::lock_guard<std::mutex> lock(conn_index_mutex);
    idx = conn_index_value.load(std::memory_order_relaxed);
    if (idx >= 0) return idx;
    idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    if (idx >= 0) conn_index_value.store(idx, std::memory_order_release);
    return idx;
}

// Empties this thread's OpenSSL error queue so that a failure left here does not surface in a
// later call that inspects the queue, such as the ERR_peek_last_error check in load_ca.
void drain_errors() {
    ERR_clear_error();
}

char *dup_or_null(const char *s) {
    return s != nullptr ? strdup(s) : nullptr;
}

// Moves every pending output byte into a new buffer. Nothing pending yields an empty buffer rather
// than null, so callers can tell "nothing to send" from failure; a short read frees the buffer and
// returns null.
wpa_buf *drain_bio(BIO *out) {
    const int pending = BIO_ctrl_pending(out);
    wpa_buf *buf = wpa_buf_alloc(pending > 0 ? static_cast<size_t>(pending) : 0);
    if (buf == nullptr) return nullptr;
    if (pending > 0) {
        int n = BIO_read(out, wpa_buf_put(buf, static_cast<size_t>(pending)), pending);
        if (n != pending) {
            wpa_buf_free(buf);
            return nullptr;
        }
    }
    return buf;
}

// Without an event callback every event is dropped.
void send_event(tls_conn *conn, tls_event ev, const tls_event_data &data) {
    if (conn->ctx->conf.event_cb != nullptr) conn->ctx->conf.event_cb(conn->ctx->conf.cb_ctx, ev, &data);
}

// i2d_X509 allocates the DER itself because der starts null; it is copied into a wpa_buf and
// OpenSSL's copy is freed.
wpa_buf *cert_der(X509 *cert) {
    unsigned char *der = nullptr;
    int len = i2d_X509(cert, &der);
    if (len <= 0) return nullptr;
    wpa_buf *buf = wpa_buf_alloc_copy(der, static_cast<size_t>(len));
    OPENSSL_free(der);
    return buf;
}

// Sorts certificate verification error codes into the coarse reasons of tls_fail_reason; any code
// not listed becomes TLS_FAIL_UNSPECIFIED.
tls_fail_reason reason_of(int err) {
    switch (err) {
    case 2:
    case 3:
    case 18:
    case 19:
    case 20:
    case 21:
    case 22:
    case 25:
    case 33:
    case 79:
        return TLS_FAIL_UNTRUSTED;
    case 23:
        return TLS_FAIL_REVOKED;
    case 9:
    case 11:
        return TLS_FAIL_NOT_YET_VALID;
    case 10:
    case 12:
        return TLS_FAIL_EXPIRED;
    case 4:
    case 5:
    case 6:
    case 13:
    case 14:
    case 15:
    case 16:
    case 27:
    case 28:
        return TLS_FAIL_BAD_CERTIFICATE;
    default:
        return TLS_FAIL_UNSPECIFIED;
    }
}

// All event data is borrowed: the DER copy is freed as soon as the callback returns, and subject
// and txt belong to the caller, so a callback must copy anything it keeps.
void cert_fail(tls_conn *conn, X509 *cert, int depth, const char *subject, tls_fail_reason reason,
               const char *txt) {
    tls_event_data ev{};
    ev.cert_fail.depth = depth;
    ev.cert_fail.reason = reason;
    ev.cert_fail.subject = subject;
    ev.cert_fail.reason_txt = txt;
    wpa_buf *der = cert != nullptr ? cert_der(cert) : nullptr;
    ev.cert_fail.cert = der;
    send_event(conn, TLS_CERT_CHAIN_FAILURE, ev);
    wpa_buf_free(der);
}

// Up to ten alternative names as "DNS:", "URI:" or "EMAIL:" texts (freed by the caller).
int alt_names(X509 *cert, char **out) {
    // The loop stops at TLS_MAX_ALT_SUBJECT because out has that many slots; later names are left
    // out.
    int n = 0;
    auto *names =
        static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (names == nullptr) return 0;
    for (int i = 0; i < sk_GENERAL_NAME_num(names) && n < TLS_MAX_ALT_SUBJECT; i++) {
        const GENERAL_NAME *gen = sk_GENERAL_NAME_value(names, i);
        const char *prefix;
        const ASN1_IA5STRING *s;
        if (gen->type == GEN_DNS) {
            prefix = "DNS:";
            s = gen->d.dNSName;
        } else if (gen->type == GEN_URI) {
            prefix = "URI:";
            s = gen->d.uniformResourceIdentifier;
        } else if (gen->type == GEN_EMAIL) {
            prefix = "EMAIL:";
            s = gen->d.rfc822Name;
        } else
            continue;
        const size_t plen = strlen(prefix), len = static_cast<size_t>(ASN1_STRING_length(s));
        // A name with an embedded zero byte would read as the name before it
        // ("good.example\0.evil" as "good.example"): such a name matches nothing.
        if (memchr(ASN1_STRING_get0_data(s), '\0', len) != nullptr) continue;
        char *t = static_cast<char *>(malloc(plen + len + 1));
        // A name whose copy cannot be allocated is left out of the list.
        if (t == nullptr) continue;
        memcpy(t, prefix, plen);
        memcpy(t + plen, ASN1_STRING_get0_data(s), len);
        t[plen + len] = '\0';
        out[n++] = t;
    }
    // Frees the decoded extension; the strings in out are separate copies.
    sk_GENERAL_NAME_pop_free(names, GENERAL_NAME_free);
    return n;
}

// True when any entry of match equals one of the certificate's first ten prefixed names exactly,
// case included. An empty match finds nothing.
bool altsubject_matches(X509 *cert, const char *match) {
    char *names[TLS_MAX_ALT_SUBJECT];
    const int n = alt_names(cert, names);
    bool found = false;
    // Entries separated by ";", where a ";" splits only before a known prefix.
    const char *pos = match;
    while (*pos != '\0' && !found) {
        const char *end = pos;
        // Looks for the next ';' that is followed by a known prefix. Any other ';' is taken as
        // part of the name, so "DNS:a;b;URI:u" splits into "DNS:a;b" and "URI:u".
        for (;;) {
            end = strchr(end, ';');
            if (end == nullptr) break;
            if (strncmp(end + 1, "EMAIL:", 6) == 0 || strncmp(end + 1, "DNS:", 4) == 0 ||
                strncmp(end + 1, "URI:", 4) == 0)
                break;
            end++;
        }
        // With no further split, the entry runs to the end of the string.
        const size_t len = end != nullptr ? static_cast<size_t>(end - pos) : strlen(pos);
        for (int i = 0; i < n; i++)
            if (strlen(names[i]) == len && memcmp(names[i], pos, len) == 0) found = true;
        if (end == nullptr) break;
        pos = end + 1;
    }
    for (int i = 0; i < n; i++)
        free(names[i]);
    return found;
}

// The certificate's DNS names are tried first; its commonName entries count only when it has no
// DNS name at all, so a certificate with any DNS name never matches on its commonName.
bool cert_domain_match(X509 *cert, const char *match, bool full) {
    bool dns_name = false;
    auto *names =
        static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); i++) {
        const GENERAL_NAME *gen = sk_GENERAL_NAME_value(names, i);
        if (gen->type != GEN_DNS) continue;
        dns_name = true;
        const char *s = reinterpret_cast<const char *>(ASN1_STRING_get0_data(gen->d.dNSName));
        if (tls_name_domain_match(s, static_cast<size_t>(ASN1_STRING_length(gen->d.dNSName)), match, full)) {
            sk_GENERAL_NAME_pop_free(names, GENERAL_NAME_free);
            return true;
        }
    }
    if (names != nullptr) sk_GENERAL_NAME_pop_free(names, GENERAL_NAME_free);
    if (dns_name) return false;
    X509_NAME *subject = X509_get_subject_name(cert);
    // Index -1 starts the search; each found index is passed back in, so every commonName entry is
    // tried in turn.
    for (int i = -1;;) {
        i = X509_NAME_get_index_by_NID(subject, NID_commonName, i);
        if (i < 0) break;
        ASN1_STRING *s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
        if (tls_name_domain_match(reinterpret_cast<const char *>(ASN1_STRING_get0_data(s)),
                                  static_cast<size_t>(ASN1_STRING_length(s)), match, full))
            return true;
    }
    return false;
}

// Runs once per certificate of the chain, with depth 0 for the peer's own certificate. Returning 0
// fails the handshake.
int verify_cb(int preverify_ok, X509_STORE_CTX *x509_ctx) {
    X509 *cert = X509_STORE_CTX_get_current_cert(x509_ctx);
    // A call without a certificate, or without a connection in the slot, is rejected.
    if (cert == nullptr) return 0;
    const int err = X509_STORE_CTX_get_error(x509_ctx);
    const int depth = X509_STORE_CTX_get_error_depth(x509_ctx);
    auto *ssl =
        static_cast<SSL *>(X509_STORE_CTX_get_ex_data(x509_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto *conn = static_cast<tls_conn *>(SSL_get_ex_data(ssl, conn_index()));
    if (conn == nullptr) return 0;
    // Only depths 0 to 2 are kept. A new call at the same depth frees the previous reference, and
    // up_ref gives the connection a reference of its own.
    X509 **slot = depth == 0   ? &conn->peer_cert
                  : depth == 1 ? &conn->peer_issuer
                  : depth == 2 ? &conn->peer_issuer_issuer
                               : nullptr;
    if (slot != nullptr) {
        X509_free(*slot);
        X509_up_ref(cert);
        *slot = cert;
    }
    // X509_NAME_oneline cuts subjects longer than 255 characters, and subject_match is searched as
    // a substring of this cut text.
    char subject[256];
    X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof(subject));
    const char *err_str = X509_verify_cert_error_string(err);

    // Forgives library errors: all of them without CA verification (probe mode, or no CA given);
    // those above depth 0 when the leaf is pinned by hash; and only the two validity-period errors
    // when time checks are off.
    if (!preverify_ok) {
        if (!(conn->flags & CONN_FLAG_CA_VERIFY))
            preverify_ok = 1;
        else if (depth > 0 && (conn->flags & CONN_FLAG_SERVER_CERT_ONLY))
            preverify_ok = 1;
        else if ((conn->conn_flags & TLS_CONN_DISABLE_TIME_CHECKS) &&
                 (err == X509_V_ERR_CERT_HAS_EXPIRED || err == X509_V_ERR_CERT_NOT_YET_VALID))
            preverify_ok = 1;
    }
    // Worked out before the checks below, which may replace it with a reason of their own.
    tls_fail_reason reason = reason_of(err);
    // The pinned hash is compared in constant time against the SHA-256 of the leaf's DER; a digest
    // that fails or has the wrong length also counts as a mismatch.
    if (preverify_ok && depth == 0 && (conn->flags & CONN_FLAG_SERVER_CERT_ONLY)) {
        uint8_t hash[32];
        unsigned int hlen = 0;
        if (!X509_digest(cert, EVP_sha256(), hash, &hlen) || hlen != 32 ||
            CRYPTO_memcmp(hash, conn->srv_cert_hash, 32) != 0) {
            preverify_ok = 0;
            err_str = "Server certificate mismatch";
            reason = TLS_FAIL_UNSPECIFIED;
        }
    }
    // The name checks run only on the leaf and only if it passed so far; the first failing check
    // decides the reason.
    if (preverify_ok && depth == 0) {
        if (conn->subject_match != nullptr && strstr(subject, conn->subject_match) == nullptr) {
            preverify_ok = 0;
            err_str = "Subject mismatch";
            reason = TLS_FAIL_SUBJECT_MISMATCH;
        } else if (conn->altsubject_match != nullptr && !altsubject_matches(cert, conn->altsubject_match)) {
            preverify_ok = 0;
            err_str = "AltSubject mismatch";
            reason = TLS_FAIL_ALTSUBJECT_MISMATCH;
        } else if (conn->suffix_match != nullptr && !cert_domain_match(cert, conn->suffix_match, false)) {
            preverify_ok = 0;
            err_str = "Domain suffix mismatch";
            reason = TLS_FAIL_DOMAIN_SUFFIX_MISMATCH;
        } else if (conn->domain_match != nullptr && !cert_domain_match(cert, conn->domain_match, true)) {
            preverify_ok = 0;
            err_str = "Domain mismatch";
            reason = TLS_FAIL_DOMAIN_MISMATCH;
        }
    }
    // The peer-certificate event for every certificate of the chain.
    if (conn->ctx->conf.event_cb != nullptr) {
        tls_event_data ev{};
        ev.peer_cert.depth = depth;
        ev.peer_cert.subject = subject;
        wpa_buf *der = nullptr;
        uint8_t hash[32];
        if ((conn->flags & CONN_FLAG_PROBE) || (conn->conn_flags & TLS_CONN_EXT_CERT_CHECK) ||
            conn->ctx->conf.cert_in_cb) {
            der = cert_der(cert);
            ev.peer_cert.cert = der;
            unsigned int hlen = 0;
            if (X509_digest(cert, EVP_sha256(), hash, &hlen) && hlen == 32) {
                ev.peer_cert.hash = hash;
                ev.peer_cert.hash_len = 32;
            }
        }
        char *names[TLS_MAX_ALT_SUBJECT];
        // The alternative names are borrowed by the event and freed right after the callback
        // returns.
        ev.peer_cert.num_altsubject = alt_names(cert, names);
        for (int i = 0; i < ev.peer_cert.num_altsubject; i++)
            ev.peer_cert.altsubject[i] = names[i];
        send_event(conn, TLS_PEER_CERTIFICATE, ev);
        for (int i = 0; i < ev.peer_cert.num_altsubject; i++)
            free(names[i]);
        wpa_buf_free(der);
    }
    // A probe fails on purpose even when the chain is good, so the caller learns the server's
    // chain with a distinct reason and no connection is made.
    if (preverify_ok && depth == 0 && (conn->flags & CONN_FLAG_PROBE)) {
        cert_fail(conn, cert, depth, subject, TLS_FAIL_SERVER_CHAIN_PROBE, "Server certificate chain probe");
        return 0;
    }
    if (!preverify_ok) {
        cert_fail(conn, cert, depth, subject, reason, err_str);
        return 0;
    }
    // The success event is sent only for the leaf, once its checks have passed.
    if (depth == 0) send_event(conn, TLS_CERT_CHAIN_SUCCESS, tls_event_data{});
    return 1;
}

// Every received heartbeat record goes through the heartbeat check (this library rejects
// such records itself, but the check stays in front of it).
void msg_cb(int write_p, int, int content_type, const void *buf, size_t len, SSL *, void *arg) {
    // Content type 24 marks heartbeat records.
    constexpr int heartbeat_record = 24;
    // Only received records are checked; arg is the connection set in tls_conn_new.
    if (write_p || content_type != heartbeat_record) return;
    tls_conn_heartbeat_check(static_cast<tls_conn *>(arg), static_cast<const uint8_t *>(buf), len);
}

// Only alert events are handled: each alert is sent as a TLS_ALERT event.
void info_cb(const SSL *ssl, int where, int ret) {
    if (!(where & SSL_CB_ALERT)) return;
    auto *conn = static_cast<tls_conn *>(SSL_get_ex_data(ssl, conn_index()));
    if (conn == nullptr) return;
    tls_event_data ev{};
    ev.alert.is_local = (where & SSL_CB_WRITE) ? 1 : 0;
    ev.alert.type = SSL_alert_type_string_long(ret);
    ev.alert.description = SSL_alert_desc_string_long(ret);
    send_event(conn, TLS_ALERT, ev);
    // The high byte of ret is the alert level; only fatal alerts are counted, as read when
    // received and as written otherwise.
    if ((ret >> 8) == SSL3_AL_FATAL) {
        if (where & SSL_CB_READ)
            conn->read_alerts++;
        else
            conn->write_alerts++;
    }
}

// Failure of the stapled-status check: a chain-failure event for the server
// certificate with the library's text for the verification error.
int ocsp_fail(tls_conn *conn, int err) {
    // The subject stays empty when verification never reached the leaf. Returns 0, so callers can
    // return its result to reject the handshake.
    char subject[256] = "";
    if (conn->peer_cert != nullptr)
        X509_NAME_oneline(X509_get_subject_name(conn->peer_cert), subject, sizeof(subject));
    cert_fail(conn, conn->peer_cert, 0, subject,
              err == X509_V_ERR_CERT_REVOKED ? TLS_FAIL_REVOKED : TLS_FAIL_UNSPECIFIED,
              X509_verify_cert_error_string(err));
    return 0;
}

// Lets unique_ptr free OpenSSL objects through their own free functions.
template <auto F> struct OsslFree {
    template <typename T> void operator()(T *p) const { F(p); }
};
using BasicPtr = std::unique_ptr<OCSP_BASICRESP, OsslFree<OCSP_BASICRESP_free>>;
using CertIdPtr = std::unique_ptr<OCSP_CERTID, OsslFree<OCSP_CERTID_free>>;
using RespPtr = std::unique_ptr<OCSP_RESPONSE, OsslFree<OCSP_RESPONSE_free>>;
// Frees only the stack: the certificates pushed onto it are the connection's references, pushed
// without up_ref.
struct CertStackFree {
    void operator()(STACK_OF(X509) * sk) const { sk_X509_free(sk); }
};
using CertStackPtr = std::unique_ptr<STACK_OF(X509), CertStackFree>;

// The status of the server certificate from its stapled OCSP response: 1 accepts,
// 0 fails the handshake.
int ocsp_check(tls_conn *conn, OCSP_RESPONSE *rsp) {
    // A response that is not successful, fails to verify or is outside its validity always fails;
    // a certificate with no entry in the response, or with an unknown status, fails only when a
    // staple is required.
    const bool required = (conn->conn_flags & TLS_CONN_REQUIRE_OCSP) != 0;
    if (OCSP_response_status(rsp) != OCSP_RESPONSE_STATUS_SUCCESSFUL)
        return ocsp_fail(conn, X509_V_ERR_OCSP_VERIFY_FAILED);
    // get1 hands back a reference of our own, released by BasicPtr.
    BasicPtr basic(OCSP_response_get1_basic(rsp));
    CertStackPtr untrusted(sk_X509_new_null());
    // Without both the leaf and its issuer from verify_cb, no certificate ID can be built, so the
    // check fails.
    if (basic == nullptr || untrusted == nullptr || conn->peer_cert == nullptr ||
        conn->peer_issuer == nullptr)
        return ocsp_fail(conn, X509_V_ERR_OCSP_VERIFY_FAILED);
    // The issuers met during verification help to find the responder's chain; only the
    // trust store anchors it.
    for (X509 *c : {conn->peer_issuer, conn->peer_issuer_issuer})
        if (c != nullptr && sk_X509_push(untrusted.get(), c) <= 0)
            return ocsp_fail(conn, X509_V_ERR_OCSP_VERIFY_FAILED);
    // Flags 0: the responder's signature and chain are fully verified against the context's trust
    // store.
    if (OCSP_basic_verify(basic.get(), untrusted.get(), SSL_CTX_get_cert_store(conn->ctx->ssl), 0) <= 0)
        return ocsp_fail(conn, X509_V_ERR_OCSP_VERIFY_FAILED);
    CertIdPtr id(OCSP_cert_to_id(nullptr, conn->peer_cert, conn->peer_issuer));
    int status = 0, reason = 0;
    ASN1_GENERALIZEDTIME *revoked_at = nullptr, *this_update = nullptr, *next_update = nullptr;
    if (id == nullptr || !OCSP_resp_find_status(basic.get(), id.get(), &status, &reason, &revoked_at,
                                                &this_update, &next_update))
        return required ? ocsp_fail(conn, X509_V_ERR_OCSP_CERT_UNKNOWN) : 1;
    // Allows 300 seconds of clock skew and sets no maximum age (-1).
    if (!OCSP_check_validity(this_update, next_update, 300, -1))
        return ocsp_fail(conn, X509_V_ERR_OCSP_VERIFY_FAILED);
    // A revoked certificate fails whether or not a staple was required.
    if (status == V_OCSP_CERTSTATUS_REVOKED) return ocsp_fail(conn, X509_V_ERR_CERT_REVOKED);
    if (status != V_OCSP_CERTSTATUS_GOOD) return required ? ocsp_fail(conn, X509_V_ERR_OCSP_CERT_UNKNOWN) : 1;
    // A staple speaks for the server certificate alone: an intermediate CA's status
    // cannot be known, so a check of every certificate fails on a longer chain.
    if ((conn->conn_flags & TLS_CONN_REQUIRE_OCSP_ALL) &&
        X509_check_issued(conn->peer_issuer, conn->peer_issuer) != X509_V_OK)
        return ocsp_fail(conn, X509_V_ERR_OCSP_VERIFY_NEEDED);
    return 1;
}

// Reports the configured file name with the reason text; the handshake is not stopped here.
void staple_fail(tls_conn *conn, const char *txt) {
    tls_event_data ev{};
    ev.staple_fail.file = conn->ctx->ocsp_file;
    ev.staple_fail.reason_txt = txt;
    send_event(conn, TLS_STAPLE_FAILURE, ev);
}

// Reads a regular file of at most max bytes into buf (room for max + 1): null, or the
// reason it could not. Never blocks on a pipe or device named in place of the file.
const char *read_bounded(const char *file, unsigned char *buf, size_t max, size_t *len) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and the S_ISREG test below
    // rejects anything that is not a regular file.
    const int fd = open(file, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return strerror(errno);
    struct stat st;
    const char *err = nullptr;
    *len = 0;
    if (fstat(fd, &st) != 0)
        err = strerror(errno);
    else if (!S_ISREG(st.st_mode))
        err = "not a regular file";
    // One byte more than the limit tells an over-long file from one just at it.
    while (err == nullptr && *len <= max) {
        const ssize_t n = read(fd, buf + *len, max + 1 - *len);
        // A read cut short by a signal is simply tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = strerror(errno);
        // Zero is end of file; a negative result has already recorded its error.
        if (n <= 0) break;
        *len += static_cast<size_t>(n);
    }
    close(fd);
    // The text names the limit literally; the static_assert in ocsp_staple keeps the two in step.
    if (err == nullptr && *len > max) err = "file larger than 65536 bytes";
    return err;
}

// The server's answer to a client asking for the certificate status: the OCSP response
// from the configured file, read anew for every handshake so that a renewed file counts
// at once. A file that cannot be stapled is reported and the handshake goes on without
// a staple: a client that requires one fails, the others go on.
int ocsp_staple(tls_conn *conn, SSL *ssl) {
    // No configured file: the client gets no status response.
    const char *file = conn->ctx->ocsp_file;
    if (file == nullptr) return SSL_TLSEXT_ERR_NOACK;
    static_assert(TLS_OCSP_RESPONSE_MAX == 65536, "the reason text names the limit");
    // One byte beyond the limit, as read_bounded needs.
    auto *buf = static_cast<unsigned char *>(OPENSSL_malloc(TLS_OCSP_RESPONSE_MAX + 1));
    size_t len = 0;
    const char *err = buf != nullptr ? read_bounded(file, buf, TLS_OCSP_RESPONSE_MAX, &len) : "out of memory";
    if (err == nullptr) {
        // Exactly one DER OCSP response, nothing after it.
        const unsigned char *p = buf;
        // d2i advances p past what it parsed, so p short of the end means bytes follow the
        // response.
        RespPtr rsp(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(len)));
        if (rsp == nullptr || p != buf + len) err = "no DER OCSP response";
    }
    if (err == nullptr && SSL_set_tlsext_status_ocsp_resp(ssl, buf, static_cast<long>(len)) == 1)
        return SSL_TLSEXT_ERR_OK; // the connection owns the buffer now
    // Reached on every failure; err is still null only when handing the buffer to the connection
    // failed.
    OPENSSL_free(buf);
    drain_errors();
    staple_fail(conn, err != nullptr ? err : "out of memory");
    return SSL_TLSEXT_ERR_NOACK;
}

// The same callback serves both roles: a server returns TLSEXT codes and staples, while a client
// returns 1 to accept or 0 to fail the handshake after checking the staple.
int ocsp_status_cb(SSL *ssl, void *) {
    auto *conn = static_cast<tls_conn *>(SSL_get_ex_data(ssl, conn_index()));
    // A connection missing from the slot gets no staple as a server and is rejected as a client.
    if (conn == nullptr) return SSL_is_server(ssl) ? SSL_TLSEXT_ERR_NOACK : 0;
    if (SSL_is_server(ssl)) return ocsp_staple(conn, ssl);
    const unsigned char *p = nullptr;
    const long len = SSL_get_tlsext_status_ocsp_resp(ssl, &p);
    // No staple from the server is accepted unless the connection requires one.
    if (p == nullptr || len <= 0) {
        if (!(conn->conn_flags & TLS_CONN_REQUIRE_OCSP)) return 1;
        return ocsp_fail(conn, X509_V_ERR_OCSP_VERIFY_NEEDED);
    }
    RespPtr rsp(d2i_OCSP_RESPONSE(nullptr, &p, len));
    const int ret =
        rsp != nullptr ? ocsp_check(conn, rsp.get()) : ocsp_fail(conn, X509_V_ERR_OCSP_VERIFY_FAILED);
    drain_errors();
    return ret;
}

// -1 for anything that is not a hex digit.
int hex_nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Sets up peer verification from the CA parameters. Returns 0 or -1, and leaves at most one of the
// CA_VERIFY, PROBE and SERVER_CERT_ONLY flags set.
int load_ca(tls_library_ctx *ctx, tls_conn *conn, const tls_conn_params *params) {
    // A fresh store replaces the context's previous one on every call, which is shared by all
    // connections of this library context.
    X509_STORE *store = X509_STORE_new();
    if (store == nullptr) return -1;
    SSL_CTX_set_cert_store(ctx->ssl, store);
    SSL_set_verify(conn->ssl, SSL_VERIFY_PEER, verify_cb);
    // Resets the mode flags so that a mode from an earlier call does not linger.
    conn->flags |= CONN_FLAG_CA_VERIFY;
    conn->flags &= ~(CONN_FLAG_PROBE | CONN_FLAG_SERVER_CERT_ONLY);
    const char *ca = params->ca_cert;
    // A probe verifies nothing against a CA: every chain error is forgiven, and verify_cb then
    // fails the good leaf with the probe reason.
    if (ca != nullptr && strncmp(ca, "probe://", 8) == 0) {
        conn->flags |= CONN_FLAG_PROBE;
        conn->flags &= ~CONN_FLAG_CA_VERIFY;
        return 0;
    }
    if (ca != nullptr && strncmp(ca, "hash://", 7) == 0) {
        const char *pos = ca + 7;
        if (strncmp(pos, "server/sha256/", 14) != 0) return -1;
        pos += 14;
        if (strlen(pos) != 64) return -1;
        for (size_t i = 0; i < 32; i++) {
            int hi = hex_nibble(pos[2 * i]), lo = hex_nibble(pos[2 * i + 1]);
            if (hi < 0 || lo < 0) return -1;
            conn->srv_cert_hash[i] = static_cast<uint8_t>(hi << 4 | lo);
        }
        conn->flags |= CONN_FLAG_SERVER_CERT_ONLY;
        return 0;
    }
    // The blob is tried as DER first, then as PEM. A certificate that is already in the store is
    // not an error.
    if (params->ca_cert_blob != nullptr) {
        const unsigned char *p = params->ca_cert_blob;
        X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(params->ca_cert_blob_len));
        if (cert == nullptr) {
            BIO *bio = BIO_new_mem_buf(params->ca_cert_blob, static_cast<int>(params->ca_cert_blob_len));
            cert = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
            BIO_free(bio);
        }
        if (cert == nullptr) return -1;
        if (!X509_STORE_add_cert(store, cert) &&
            ERR_GET_REASON(ERR_peek_last_error()) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
            X509_free(cert);
            return -1;
        }
        // The store keeps its own reference, so ours is released either way.
        X509_free(cert);
        drain_errors();
        return 0;
    }
    // Without any CA, chain errors are forgiven but the name checks in verify_cb still apply.
    if (ca == nullptr && params->ca_path == nullptr) {
        conn->flags &= ~CONN_FLAG_CA_VERIFY;
        return 0;
    }
    // Loads a CA file and/or a directory into the context's store.
    if (SSL_CTX_load_verify_locations(ctx->ssl, ca, params->ca_path) != 1) {
        drain_errors();
        return -1;
    }
    return 0;
}

// Returns the password's length, with no terminator written; 0, meaning no password, when none is
// set or it does not fit in size.
int passwd_cb(char *buf, int size, int, void *userdata) {
    const char *pw = static_cast<const char *>(userdata);
    if (pw == nullptr) return 0;
    const int len = static_cast<int>(strlen(pw));
    if (len > size) return 0;
    memcpy(buf, pw, static_cast<size_t>(len));
    return len;
}

// The DER blob is tried first, and the file is tried if the blob fails. A blob that fails with no
// file to fall back on returns -1, and no certificate at all returns 0. The file is tried as DER
// and then as a PEM chain.
int load_client_cert(tls_conn *conn, const tls_conn_params *params) {
    if (params->client_cert_blob != nullptr) {
        if (SSL_use_certificate_ASN1(conn->ssl, params->client_cert_blob,
                                     static_cast<int>(params->client_cert_blob_len)) == 1)
            return 0;
        drain_errors();
    }
    if (params->client_cert == nullptr) return params->client_cert_blob != nullptr ? -1 : 0;
    if (SSL_use_certificate_file(conn->ssl, params->client_cert, SSL_FILETYPE_ASN1) == 1) return 0;
    drain_errors();
    if (SSL_use_certificate_chain_file(conn->ssl, params->client_cert) == 1) return 0;
    drain_errors();
    return -1;
}

int load_private_key(tls_library_ctx *ctx, tls_conn *conn, const tls_conn_params *params) {
    if (params->private_key == nullptr && params->private_key_blob == nullptr) return 0;
    // The password callbacks are set on both the context and the connection only while loading,
    // and are cleared below so the caller's password pointer is not kept after this call.
    SSL_CTX_set_default_passwd_cb(ctx->ssl, passwd_cb);
    SSL_CTX_set_default_passwd_cb_userdata(ctx->ssl, const_cast<char *>(params->private_key_passwd));
    SSL_set_default_passwd_cb(conn->ssl, passwd_cb);
    SSL_set_default_passwd_cb_userdata(conn->ssl, const_cast<char *>(params->private_key_passwd));
    bool ok = false;
    if (params->private_key_blob != nullptr) {
        BIO *bio = BIO_new_mem_buf(params->private_key_blob, static_cast<int>(params->private_key_blob_len));
        EVP_PKEY *pkey = nullptr;
        if (bio != nullptr) {
            pkey = d2i_PrivateKey_ex_bio(bio, nullptr, crypto_lib_ctx(), nullptr);
            if (pkey == nullptr) {
                (void)BIO_reset(bio);
                pkey = PEM_read_bio_PrivateKey_ex(bio, nullptr, passwd_cb,
                                                  const_cast<char *>(params->private_key_passwd),
                                                  crypto_lib_ctx(), nullptr);
            }
            BIO_free(bio);
        }
        if (pkey != nullptr) {
            ok = SSL_use_PrivateKey(conn->ssl, pkey) == 1;
            EVP_PKEY_free(pkey);
        }
    }
    // The file is used when there is no blob or the blob failed: DER first, then PEM.
    if (!ok && params->private_key != nullptr) {
        ok = SSL_use_PrivateKey_file(conn->ssl, params->private_key, SSL_FILETYPE_ASN1) == 1;
        if (!ok) {
            drain_errors();
            ok = SSL_use_PrivateKey_file(conn->ssl, params->private_key, SSL_FILETYPE_PEM) == 1;
        }
    }
    SSL_CTX_set_default_passwd_cb(ctx->ssl, nullptr);
    SSL_CTX_set_default_passwd_cb_userdata(ctx->ssl, nullptr);
    SSL_set_default_passwd_cb(conn->ssl, nullptr);
    SSL_set_default_passwd_cb_userdata(conn->ssl, nullptr);
    // SSL_check_private_key also fails when no certificate was loaded, so a key given without a
    // certificate returns -1.
    if (!ok || SSL_check_private_key(conn->ssl) != 1) {
        drain_errors();
        return -1;
    }
    return 0;
}

// DSA parameters as DH parameters of the same group (p, q, g).
EVP_PKEY *dh_from_dsa(const EVP_PKEY *dsa) {
    // Any failing step leaves dh null; only the final fromdata failure needs to reset it
    // explicitly. Everything taken along the way is freed, and BN_free accepts null.
    BIGNUM *p = nullptr, *q = nullptr, *g = nullptr;
    EVP_PKEY *dh = nullptr;
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM *params = nullptr;
    EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_from_name(crypto_lib_ctx(), "DH", nullptr);
    if (bld != nullptr && pctx != nullptr && EVP_PKEY_get_bn_param(dsa, OSSL_PKEY_PARAM_FFC_P, &p) == 1 &&
        EVP_PKEY_get_bn_param(dsa, OSSL_PKEY_PARAM_FFC_Q, &q) == 1 &&
        EVP_PKEY_get_bn_param(dsa, OSSL_PKEY_PARAM_FFC_G, &g) == 1 &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, p) == 1 &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_Q, q) == 1 &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, g) == 1 &&
        (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr && EVP_PKEY_fromdata_init(pctx) == 1 &&
        EVP_PKEY_fromdata(pctx, &dh, EVP_PKEY_KEY_PARAMETERS, params) != 1)
        dh = nullptr;
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    EVP_PKEY_CTX_free(pctx);
    BN_free(p);
    BN_free(q);
    BN_free(g);
    return dh;
}

// PEM DH parameters, else PEM DSA parameters taken as DH, from the blob or else the file;
// any other kind of parameters (EC ones, say) fails here rather than in a later handshake.
int load_dh(tls_conn *conn, const tls_conn_params *p) {
    if (p->dh_blob == nullptr && p->dh_file == nullptr) return 0;
    // BIO_new_mem_buf takes an int length, so larger blobs are refused.
    if (p->dh_blob != nullptr && p->dh_blob_len > INT_MAX) return -1;
    BIO *bio = p->dh_blob != nullptr ? BIO_new_mem_buf(p->dh_blob, static_cast<int>(p->dh_blob_len))
                                     : BIO_new_file(p->dh_file, "r");
    if (bio == nullptr) {
        drain_errors();
        return -1;
    }
    EVP_PKEY *params = PEM_read_bio_Parameters_ex(bio, nullptr, crypto_lib_ctx(), nullptr);
    BIO_free(bio);
    EVP_PKEY *dh = nullptr;
    // DH and DHX parameters move into dh, and params is nulled so the free below does not release
    // them.
    if (params != nullptr && (EVP_PKEY_is_a(params, "DH") || EVP_PKEY_is_a(params, "DHX"))) {
        dh = params;
        params = nullptr;
    } else if (params != nullptr && EVP_PKEY_is_a(params, "DSA")) {
        dh = dh_from_dsa(params);
    }
    EVP_PKEY_free(params);
    // SSL_set0_tmp_dh_pkey takes ownership only on success; on failure dh is freed here.
    if (dh == nullptr || SSL_set0_tmp_dh_pkey(conn->ssl, dh) != 1) {
        EVP_PKEY_free(dh);
        drain_errors();
        return -1;
    }
    return 0;
}

} // namespace

bool tls_name_domain_match(const char *name, size_t name_len, const char *match, bool full) {
    if (name == nullptr || match == nullptr) return false;
    // A name with an embedded zero byte never matches.
    if (memchr(name, '\0', name_len) != nullptr) return false;
    const size_t match_len = strlen(match);
    if (match_len == 0 || match_len > name_len || (full && match_len != name_len)) return false;
    if (strncasecmp(name + name_len - match_len, match, match_len) != 0) return false;
    if (match_len == name_len) return true;
    return name[name_len - match_len - 1] == '.' || match[0] == '.';
}

tls_library_ctx *tls_library_init(const tls_library_config *conf) {
    // calloc leaves ocsp_file null, which tls_library_deinit relies on when cleaning up after a
    // partial setup.
    auto *ctx = static_cast<tls_library_ctx *>(calloc(1, sizeof(tls_library_ctx)));
    if (ctx == nullptr) return nullptr;
    if (conf != nullptr) ctx->conf = *conf;
    // The caller's cipher string is not kept; it is applied once below.
    ctx->conf.openssl_ciphers = nullptr;
    ctx->ssl = SSL_CTX_new_ex(crypto_lib_ctx(), nullptr, TLS_method());
    if (ctx->ssl == nullptr) {
        free(ctx);
        return nullptr;
    }
    SSL_CTX_set_options(ctx->ssl, SSL_OP_NO_SSLv3);
    // Every EAP method here derives its keys the TLS 1.2 way: never negotiate 1.3.
    SSL_CTX_set_max_proto_version(ctx->ssl, TLS1_2_VERSION);
    // Shared by every connection of this context; info_cb finds each connection through the slot.
    SSL_CTX_set_info_callback(ctx->ssl, info_cb);
    if (ctx->conf.tls_session_lifetime > 0) {
        // A server keeps its sessions for resumption; a server that asks for client
        // certificates resumes only sessions of its own id context.
        static const unsigned char sid_ctx[] = "apd";
        SSL_CTX_set_session_cache_mode(ctx->ssl, SSL_SESS_CACHE_SERVER);
        SSL_CTX_set_session_id_context(ctx->ssl, sid_ctx, sizeof(sid_ctx) - 1);
        // The session lifetime is set in seconds as configured.
        SSL_CTX_set_timeout(ctx->ssl, static_cast<long>(ctx->conf.tls_session_lifetime));
    } else {
        SSL_CTX_set_session_cache_mode(ctx->ssl, SSL_SESS_CACHE_OFF);
    }
    if (conf != nullptr && conf->ocsp_stapling_response != nullptr) {
        // A copy is kept so the caller's string need not outlive the context; the status callback
        // serves both roles.
        ctx->ocsp_file = strdup(conf->ocsp_stapling_response);
        if (ctx->ocsp_file == nullptr) {
            tls_library_deinit(ctx);
            return nullptr;
        }
        SSL_CTX_set_tlsext_status_cb(ctx->ssl, ocsp_status_cb);
    }
    // Null when no stapling file is configured.
    ctx->conf.ocsp_stapling_response = ctx->ocsp_file;
    const char *ciphers =
        conf != nullptr && conf->openssl_ciphers != nullptr ? conf->openssl_ciphers : "DEFAULT:!EXP:!LOW";
    if (SSL_CTX_set_cipher_list(ctx->ssl, ciphers) != 1) {
        drain_errors();
        tls_library_deinit(ctx);
        return nullptr;
    }
    return ctx;
}

// Connections still using this context must be freed first: they read ctx->conf and ctx->ocsp_file
// in their callbacks.
void tls_library_deinit(tls_library_ctx *ctx) {
    if (ctx == nullptr) return;
    SSL_CTX_free(ctx->ssl);
    free(ctx->ocsp_file);
    free(ctx);
}

tls_conn *tls_conn_new(tls_library_ctx *ctx) {
    if (ctx == nullptr) return nullptr;
    auto *conn = static_cast<tls_conn *>(calloc(1, sizeof(tls_conn)));
    if (conn == nullptr) return nullptr;
    conn->ctx = ctx;
    conn->ssl = SSL_new(ctx->ssl);
    if (conn->ssl == nullptr) {
        free(conn);
        return nullptr;
    }
    // The callbacks find the connection through the slot: without it none could.
    const int idx = conn_index();
    if (idx < 0 || SSL_set_ex_data(conn->ssl, idx, conn) != 1) {
        drain_errors();
        SSL_free(conn->ssl);
        free(conn);
        return nullptr;
    }
    // The message callback gets the connection directly as its argument rather than through the
    // slot.
    SSL_set_msg_callback(conn->ssl, msg_cb);
    SSL_set_msg_callback_arg(conn->ssl, conn);
    SSL_set_options(conn->ssl, SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION);
    conn->ssl_in = BIO_new(BIO_s_mem());
    conn->ssl_out = BIO_new(BIO_s_mem());
    if (conn->ssl_in == nullptr || conn->ssl_out == nullptr) {
        BIO_free(conn->ssl_in);
        BIO_free(conn->ssl_out);
        SSL_free(conn->ssl);
        free(conn);
        return nullptr;
    }
    // From here the SSL object owns both BIOs; before this point the failure path frees them
    // itself.
    SSL_set_bio(conn->ssl, conn->ssl_in, conn->ssl_out);
    return conn;
}

void tls_conn_free(tls_library_ctx *, tls_conn *conn) {
    if (conn == nullptr) return;
    // After application data has been exchanged, a quiet shutdown marks the session closed without
    // sending an alert.
    if (conn->flags & CONN_FLAG_APPL_SUCCESS) {
        SSL_set_quiet_shutdown(conn->ssl, 1);
        SSL_shutdown(conn->ssl);
    }
    // Also frees ssl_in and ssl_out.
    SSL_free(conn->ssl);
    free(conn->subject_match);
    free(conn->altsubject_match);
    free(conn->suffix_match);
    free(conn->domain_match);
    X509_free(conn->peer_cert);
    X509_free(conn->peer_issuer);
    X509_free(conn->peer_issuer_issuer);
    free(conn->session_ticket);
    free(conn);
    drain_errors();
}

int tls_conn_set_params(tls_library_ctx *ctx, tls_conn *conn, const tls_conn_params *params) {
    if (ctx == nullptr || conn == nullptr || params == nullptr) return -1;
    // Engine and PKCS#11 requests return -3 before any state of the connection is changed.
    if (params->engine || params->key_id != nullptr || params->cert_id != nullptr ||
        params->ca_cert_id != nullptr ||
        (params->private_key != nullptr && strncmp(params->private_key, "pkcs11:", 7) == 0) ||
        (params->client_cert != nullptr && strncmp(params->client_cert, "pkcs11:", 7) == 0) ||
        (params->ca_cert != nullptr && strncmp(params->ca_cert, "pkcs11:", 7) == 0))
        return -3;
    drain_errors();
    // Each call replaces the previous match strings; a null parameter removes that check.
    free(conn->subject_match);
    free(conn->altsubject_match);
    free(conn->suffix_match);
    free(conn->domain_match);
    conn->subject_match = dup_or_null(params->subject_match);
    conn->altsubject_match = dup_or_null(params->altsubject_match);
    conn->suffix_match = dup_or_null(params->suffix_match);
    conn->domain_match = dup_or_null(params->domain_match);
    conn->conn_flags = params->flags;
    if (load_ca(ctx, conn, params)) return -1;
    // When none of the modes is set, verify_cb still runs for each certificate, so name checks and
    // events still happen.
    if (!(conn->flags & (CONN_FLAG_CA_VERIFY | CONN_FLAG_PROBE | CONN_FLAG_SERVER_CERT_ONLY)))
        SSL_set_verify(conn->ssl, SSL_VERIFY_PEER, verify_cb);
    // The certificate is loaded before the key because the key check needs it. The first failure
    // returns -1, and the steps already done stay in effect.
    if (load_client_cert(conn, params) || load_private_key(ctx, conn, params) || load_dh(conn, params))
        return -1;
    if (params->openssl_ciphers != nullptr && SSL_set_cipher_list(conn->ssl, params->openssl_ciphers) != 1) {
        drain_errors();
        return -1;
    }
    long opts = 0;
    if (params->flags & TLS_CONN_DISABLE_SESSION_TICKET) opts |= SSL_OP_NO_TICKET;
    if (params->flags & TLS_CONN_DISABLE_TLSv1_0) opts |= SSL_OP_NO_TLSv1;
    if (params->flags & TLS_CONN_DISABLE_TLSv1_1) opts |= SSL_OP_NO_TLSv1_1;
    if (params->flags & TLS_CONN_DISABLE_TLSv1_2) opts |= SSL_OP_NO_TLSv1_2;
    // SSL_set_options only adds options, so a protocol or ticket flag set by an earlier call is
    // not cleared by omitting it later.
    SSL_set_options(conn->ssl, opts);
    if (params->flags & TLS_CONN_REQUEST_OCSP) {
        // The status callback goes on the shared context; the status type on this connection makes
        // the client ask for a staple.
        SSL_CTX_set_tlsext_status_cb(ctx->ssl, ocsp_status_cb);
        if (SSL_set_tlsext_status_type(conn->ssl, TLSEXT_STATUSTYPE_ocsp) != 1) {
            drain_errors();
            return -1;
        }
    }
    return 0;
}

void tls_conn_heartbeat_check(tls_conn *conn, const uint8_t *record, size_t len) {
    // Only requests (type 1) are checked. For example, the bytes 01 00 10 followed by 5 more give
    // len 8 but declare 16 + 3 = 19 bytes, so the connection is flagged, and the flag is never
    // cleared.
    if (conn == nullptr || record == nullptr || len == 0 || record[0] != 1) return; // requests only
    // Message type (1), payload length (2), payload, padding: a request that cannot even
    // hold its length, or that claims more than the record has, asks for bytes it never
    // sent.
    if (len < 3 || (static_cast<size_t>(record[1]) << 8 | record[2]) + 3 > len)
        conn->flags |= CONN_FLAG_HEARTBEAT_BAD;
}

wpa_buf *tls_conn_handshake_step(tls_library_ctx *, tls_conn *conn, const wpa_buf *in_data,
                                 wpa_buf **appl_data, int server) {
    if (conn == nullptr) return nullptr;
    // Cleared first, so every return path leaves *appl_data null unless data was read.
    if (appl_data != nullptr) *appl_data = nullptr;
    if (in_data != nullptr && wpa_buf_len(in_data) > 0 &&
        BIO_write(conn->ssl_in, wpa_buf_head(in_data), static_cast<int>(wpa_buf_len(in_data))) < 0) {
        drain_errors();
        return nullptr;
    }
    // One step of the state machine; want-read or want-write only means more peer bytes are needed
    // at the next step.
    int res = server ? SSL_accept(conn->ssl) : SSL_connect(conn->ssl);
    if (res != 1) {
        int err = SSL_get_error(conn->ssl, res);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            // The output is still drained below, so an alert produced by the failure can be sent
            // to the peer.
            conn->failed++;
            drain_errors();
        }
    }
    wpa_buf *out = drain_bio(conn->ssl_out);
    if (out == nullptr) return nullptr;
    if (conn->flags & CONN_FLAG_HEARTBEAT_BAD) {
        // A peer that asked for bytes it never sent gets nothing more.
        wpa_buf_free(out);
        return nullptr;
    }
    // Once the handshake is finished, application data that arrived in the same input is read; the
    // buffer holds the input's size plus 100.
    if (SSL_is_init_finished(conn->ssl) && appl_data != nullptr && in_data != nullptr) {
        wpa_buf *appl = wpa_buf_alloc(wpa_buf_len(in_data) + 100);
        if (appl != nullptr) {
            int n = SSL_read(conn->ssl, wpa_buf_mhead(appl), static_cast<int>(wpa_buf_tailroom(appl)));
            if (n > 0) {
                // Data that came with the peer's Finished (a TTLS client's first
                // attributes, say) counts as application data as much as decrypted data.
                wpa_buf_put(appl, static_cast<size_t>(n));
                *appl_data = appl;
                conn->flags |= CONN_FLAG_APPL_SUCCESS;
            } else {
                wpa_buf_free(appl);
                drain_errors();
            }
        }
    }
    return out;
}

wpa_buf *tls_conn_client_handshake(tls_library_ctx *ctx, tls_conn *conn, const wpa_buf *in_data,
                                   wpa_buf **appl_data) {
    return tls_conn_handshake_step(ctx, conn, in_data, appl_data, 0);
}

// Both BIOs are reset first, so leftover bytes are discarded and the output holds only this call's
// records.
wpa_buf *tls_conn_encrypt(tls_library_ctx *, tls_conn *conn, const wpa_buf *in_data) {
    if (conn == nullptr || in_data == nullptr) return nullptr;
    (void)BIO_reset(conn->ssl_in);
    (void)BIO_reset(conn->ssl_out);
    int res = SSL_write(conn->ssl, wpa_buf_head(in_data), static_cast<int>(wpa_buf_len(in_data)));
    if (res < 0) {
        drain_errors();
        return nullptr;
    }
    return drain_bio(conn->ssl_out);
}

wpa_buf *tls_conn_decrypt(tls_library_ctx *, tls_conn *conn, const wpa_buf *in_data) {
    if (conn == nullptr || in_data == nullptr) return nullptr;
    // Input is appended to what ssl_in already holds; only the output BIO is reset.
    if (BIO_write(conn->ssl_in, wpa_buf_head(in_data), static_cast<int>(wpa_buf_len(in_data))) < 0) {
        drain_errors();
        return nullptr;
    }
    (void)BIO_reset(conn->ssl_out);
    // Records can only shrink when decrypted, but compression is off and the buffer
    // leaves room for everything the input may hold.
    wpa_buf *out = wpa_buf_alloc((wpa_buf_len(in_data) + 500) * 3);
    if (out == nullptr) return nullptr;
    // A single SSL_read call fills the buffer.
    int res = SSL_read(conn->ssl, wpa_buf_mhead(out), static_cast<int>(wpa_buf_tailroom(out)));
    if (res < 0) {
        drain_errors();
        wpa_buf_free(out);
        return nullptr;
    }
    wpa_buf_put(out, static_cast<size_t>(res));
    conn->flags |= CONN_FLAG_APPL_SUCCESS;
    return out;
}

bool tls_conn_established(tls_library_ctx *, tls_conn *conn) {
    return conn != nullptr && SSL_is_init_finished(conn->ssl);
}

bool tls_conn_resumed(tls_library_ctx *, tls_conn *conn) {
    return conn != nullptr && SSL_session_reused(conn->ssl);
}

int tls_conn_shutdown(tls_library_ctx *, tls_conn *conn) {
    if (conn == nullptr) return -1;
    // A quiet shutdown followed by SSL_clear readies the same SSL object and BIOs for a new
    // handshake.
    SSL_set_quiet_shutdown(conn->ssl, 1);
    SSL_shutdown(conn->ssl);
    return SSL_clear(conn->ssl) == 1 ? 0 : -1;
}

int tls_conn_failed_count(tls_library_ctx *, tls_conn *conn) {
    return conn != nullptr ? conn->failed : -1;
}

bool tls_conn_failed(tls_library_ctx *, tls_conn *conn) {
    return conn != nullptr && conn->failed > 0;
}

int tls_conn_get_randoms(tls_library_ctx *, tls_conn *conn, uint8_t *client_random, uint8_t *server_random) {
    if (conn == nullptr) return -1;
    if (SSL_get_client_random(conn->ssl, client_random, 32) != 32) return -1;
    if (SSL_get_server_random(conn->ssl, server_random, 32) != 32) return -1;
    return 0;
}

int tls_conn_export_key(tls_library_ctx *, tls_conn *conn, const char *label, uint8_t *out, size_t out_len) {
    if (conn == nullptr || label == nullptr) return -1;
    // The keying material is exported with the label only, with no context value.
    if (SSL_export_keying_material(conn->ssl, out, out_len, label, strlen(label), nullptr, 0, 0) != 1) {
        drain_errors();
        return -1;
    }
    return 0;
}

int tls_conn_derive_keyblock(tls_library_ctx *, tls_conn *conn, uint8_t *out, size_t out_len) {
    if (conn == nullptr) return -1;
    // Recomputes the TLS key block from the master secret and returns the out_len bytes that
    // follow the keys, MAC secrets and IVs of both directions.
    const SSL_SESSION *sess = SSL_get_session(conn->ssl);
    const SSL_CIPHER *cipher = SSL_get_current_cipher(conn->ssl);
    if (sess == nullptr || cipher == nullptr) return -1;
    uint8_t master[48];
    if (SSL_SESSION_get_master_key(sess, master, sizeof(master)) != sizeof(master)) return -1;
    const int version = SSL_version(conn->ssl);
    const EVP_CIPHER *c = EVP_get_cipherbynid(SSL_CIPHER_get_cipher_nid(cipher));
    const int digest_nid = SSL_CIPHER_get_digest_nid(cipher);
    // AEAD suites have no MAC digest, so mac_len is 0 for them.
    const EVP_MD *mac = digest_nid != NID_undef ? EVP_get_digestbynid(digest_nid) : nullptr;
    if (c == nullptr) return -1;
    size_t key_len = static_cast<size_t>(EVP_CIPHER_get_key_length(c));
    size_t mac_len = mac != nullptr ? static_cast<size_t>(EVP_MD_get_size(mac)) : 0;
    // The key block's IV part: the fixed nonce part of AEAD suites, otherwise the cipher's
    // IV length in every version (EAP-FAST's key chain begins after both CBC IVs).
    size_t iv_len = static_cast<size_t>(EVP_CIPHER_get_iv_length(c));
    if (EVP_CIPHER_get_mode(c) == EVP_CIPH_GCM_MODE || EVP_CIPHER_get_mode(c) == EVP_CIPH_CCM_MODE)
        iv_len = 4;
    // For AES128-SHA: 2 × (16 + 20 + 16) = 104 bytes are skipped. For an AES-128-GCM suite: 2 ×
    // (16 + 0 + 4) = 40.
    const size_t skip = 2 * (key_len + mac_len + iv_len);
    uint8_t seed[64];
    // The key expansion seed is the server random followed by the client random.
    SSL_get_server_random(conn->ssl, seed, 32);
    SSL_get_client_random(conn->ssl, seed + 32, 32);
    auto *tmp = static_cast<uint8_t *>(malloc(skip + out_len));
    if (tmp == nullptr) return -1;
    int ret;
    if (version >= TLS1_2_VERSION) {
        // The suite's PRF hash; suites older than TLS 1.2 name MD5+SHA-1, for which TLS 1.2
        // uses SHA-256.
        const EVP_MD *hs = SSL_CIPHER_get_handshake_digest(cipher);
        const char *prf =
            hs == nullptr || EVP_MD_get_type(hs) == NID_md5_sha1 ? "SHA256" : EVP_MD_get0_name(hs);
        ret = crypto_tls12_prf(prf, master, sizeof(master), "key expansion", seed, sizeof(seed), tmp,
                               skip + out_len);
    } else {
        ret = tls_prf_sha1_md5(master, sizeof(master), "key expansion", seed, sizeof(seed), tmp,
                               skip + out_len);
    }
    // out is written only on success, and both the scratch block and the master secret are wiped
    // either way.
    if (ret == 0) memcpy(out, tmp + skip, out_len);
    OPENSSL_cleanse(tmp, skip + out_len);
    OPENSSL_cleanse(master, sizeof(master));
    free(tmp);
    return ret;
}

int tls_conn_set_cipher_list(tls_library_ctx *, tls_conn *conn, const uint8_t *ciphers) {
    if (conn == nullptr || ciphers == nullptr) return -1;
    // Cipher ids are indexes into this table: 0 ends the list and has no name, and any id outside
    // 1 to 10 returns -1. For example, {2, 3, 0} becomes "AES128-SHA:DHE-RSA-AES128-SHA".
    static const char *const names[] = {nullptr,
                                        "RC4-SHA",
                                        "AES128-SHA",
                                        "DHE-RSA-AES128-SHA",
                                        "ADH-AES128-SHA",
                                        "DHE-RSA-AES256-SHA",
                                        "AES256-SHA",
                                        "ECDHE-ECDSA-AES256-SHA",
                                        "ECDHE-ECDSA-AES128-SHA",
                                        "ECDHE-RSA-AES256-SHA",
                                        "ECDHE-RSA-AES128-SHA"};
    char buf[256];
    size_t pos = 0;
    bool anon = false;
    buf[0] = '\0';
    for (const uint8_t *c = ciphers; *c != 0; c++) {
        if (*c >= sizeof(names) / sizeof(names[0]) || names[*c] == nullptr) return -1;
        int n = snprintf(buf + pos, sizeof(buf) - pos, "%s%s", pos == 0 ? "" : ":", names[*c]);
        // A list that would not fit in 256 characters returns -1 instead of being cut short.
        if (n < 0 || static_cast<size_t>(n) >= sizeof(buf) - pos) return -1;
        pos += static_cast<size_t>(n);
        if (strncmp(names[*c], "ADH-", 4) == 0) anon = true;
    }
    // Anonymous suites need security level 0; otherwise a level left at 0 is raised to 1.
    if (anon)
        SSL_set_security_level(conn->ssl, 0);
    else if (SSL_get_security_level(conn->ssl) == 0)
        SSL_set_security_level(conn->ssl, 1);
    if (SSL_set_cipher_list(conn->ssl, buf) != 1) {
        drain_errors();
        return -1;
    }
    return 0;
}

int tls_conn_version_text(tls_library_ctx *, tls_conn *conn, char *buf, size_t buflen) {
    if (conn == nullptr || buflen == 0) return -1;
    const char *v = SSL_get_version(conn->ssl);
    snprintf(buf, buflen, "%s", v != nullptr ? v : "");
    return 0;
}

int tls_conn_cipher_text(tls_library_ctx *, tls_conn *conn, char *buf, size_t buflen) {
    if (conn == nullptr || buflen == 0) return -1;
    const char *name = SSL_get_cipher(conn->ssl);
    snprintf(buf, buflen, "%s", name != nullptr ? name : "");
    return 0;
}

int tls_conn_enable_workarounds(tls_library_ctx *, tls_conn *conn) {
    if (conn == nullptr) return -1;
    SSL_set_options(conn->ssl, SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS);
    return 0;
}

int tls_conn_set_client_hello_ext(tls_library_ctx *, tls_conn *conn, int ext_type, const uint8_t *data,
                                  size_t len) {
    // Only extension type 35 is accepted, with at most 0xffff bytes; null data sets an empty
    // extension.
    if (conn == nullptr || ext_type != 35 || len > 0xffff) return -1;
    if (SSL_set_session_ticket_ext(conn->ssl, const_cast<uint8_t *>(data),
                                   data != nullptr ? static_cast<int>(len) : 0) != 1) {
        drain_errors();
        return -1;
    }
    return 0;
}

namespace {

// Called with the ticket extension of the server's hello. It keeps a copy for session_secret_cb,
// replacing any older one. It returns 0 when no ticket callback is set or the copy cannot be
// allocated.
int ticket_ext_cb(SSL *, const unsigned char *data, int len, void *arg) {
    auto *conn = static_cast<tls_conn *>(arg);
    if (conn->ticket_cb == nullptr) return 0;
    free(conn->session_ticket);
    conn->session_ticket = nullptr;
    conn->session_ticket_len = 0;
    if (data != nullptr && len > 0) {
        conn->session_ticket = static_cast<uint8_t *>(malloc(static_cast<size_t>(len)));
        if (conn->session_ticket == nullptr) return 0;
        memcpy(conn->session_ticket, data, static_cast<size_t>(len));
        conn->session_ticket_len = static_cast<size_t>(len);
    }
    return 1;
}

// Hands the stored ticket (possibly null) and both randoms to the caller's callback, which fills
// the 48-byte master secret. The ticket is freed whatever the result, so each ticket is offered
// once. Returning 1 with secret_len 48 makes OpenSSL use that secret.
int session_secret_cb(SSL *ssl, void *secret, int *secret_len, STACK_OF(SSL_CIPHER) *, const SSL_CIPHER **,
                      void *arg) {
    auto *conn = static_cast<tls_conn *>(arg);
    if (conn->ticket_cb == nullptr || secret == nullptr || secret_len == nullptr || *secret_len < 48)
        return 0;
    uint8_t client_random[32], server_random[32];
    if (SSL_get_client_random(ssl, client_random, 32) != 32 ||
        SSL_get_server_random(ssl, server_random, 32) != 32)
        return 0;
    int ret = conn->ticket_cb(conn->ticket_cb_ctx, conn->session_ticket, conn->session_ticket_len,
                              client_random, server_random, static_cast<uint8_t *>(secret));
    free(conn->session_ticket);
    conn->session_ticket = nullptr;
    conn->session_ticket_len = 0;
    if (ret <= 0) return 0;
    *secret_len = 48;
    return 1;
}

} // namespace

int tls_conn_set_session_ticket_cb(tls_library_ctx *, tls_conn *conn, tls_session_ticket_cb cb,
                                   void *cb_ctx) {
    if (conn == nullptr) return -1;
    conn->ticket_cb = cb;
    conn->ticket_cb_ctx = cb_ctx;
    // A null callback removes both OpenSSL hooks; the connection itself is passed as their
    // argument.
    if (cb == nullptr) {
        SSL_set_session_secret_cb(conn->ssl, nullptr, nullptr);
        SSL_set_session_ticket_ext_cb(conn->ssl, nullptr, nullptr);
        return 0;
    }
    if (SSL_set_session_secret_cb(conn->ssl, session_secret_cb, conn) != 1 ||
        SSL_set_session_ticket_ext_cb(conn->ssl, ticket_ext_cb, conn) != 1) {
        drain_errors();
        return -1;
    }
    return 0;
}

const char *tls_library_version_text(char *buf, size_t buflen) {
    // The build text is a fixed string, while the run text comes from the loaded library.
    snprintf(buf, buflen, "OpenSSL build=%s run=%s", "OpenSSL 3.0.8 7 Feb 2023",
             OpenSSL_version(OPENSSL_VERSION));
    return buf;
}
