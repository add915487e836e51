// TLS contexts: protocol versions and ciphers a server context accepts and refuses
// (driven with `openssl s_client`), the choice of certificate pair, the check of
// uploaded pairs, the default certificate and the crypto providers.

#include "core/ptable.h"
#include "core/sysinfo.h"
#include "core/tls.h"
#include "core/tls_internal.h"
#include "param_catalogue.h"
#include "test_keypair.h"
#include "tests/unit/refusals.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

class TlsTempDir {
public:
    TlsTempDir() {
        char pattern[] = "/tmp/qmr-tls.XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TlsTempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string &path() const { return path_; }
    std::string file(const char *name) const { return path_ + "/" + name; }
    void write(const char *name, const std::string &text) const { std::ofstream(file(name)) << text; }

private:
    std::string path_;
};

std::string readAll(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TlsCertForm testForm(const char *commonName) {
    TlsCertForm form;
    form.commonName = commonName;
    form.organisation = "Test";
    form.locality = "Here";
    form.country = "XX";
    form.altNames = "DNS:127.0.0.1,IP:127.0.0.1";
    form.startYear = 2025;
    form.startMonth = 1;
    form.startDay = 1;
    form.endYear = 2035;
    form.endMonth = 1;
    form.endDay = 1;
    return form;
}

struct X509Free {
    void operator()(X509 *p) const { X509_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::string commonName(X509 *cert) {
    char text[256] = {};
    if (cert != nullptr)
        X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, text, sizeof text);
    return text;
}

// Two RSA pairs made once for the whole suite ("own" and "other"), copied into each
// test's certificate directory under the names of the pairs the test wants.
class TlsContexts : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::signal(SIGPIPE, SIG_IGN);
        keys_ = new TlsTempDir;
        ASSERT_TRUE(makeTestKeyPair("own", 2048, keys_->file("own.key"), keys_->file("own.crt")));
        ASSERT_TRUE(makeTestKeyPair("other", 2048, keys_->file("other.key"), keys_->file("other.crt")));
    }
    static void TearDownTestSuite() {
        delete keys_;
        keys_ = nullptr;
    }

    // Puts the key of keyFrom and the certificate of certFrom in as pair N.
    void install(int pair, const char *keyFrom, const char *certFrom) {
        const char *key = std::strrchr(tlsKeyFile(pair), '/') + 1;
        const char *cert = std::strrchr(tlsCertFile(pair), '/') + 1;
        dir_.write(key, readAll(keys_->file((std::string(keyFrom) + ".key").c_str())));
        dir_.write(cert, readAll(keys_->file((std::string(certFrom) + ".crt").c_str())));
    }

    static TlsTempDir *keys_;
    TlsTempDir dir_;
};

TlsTempDir *TlsContexts::keys_ = nullptr;

// A one-connection TLS server on 127.0.0.1 with a server session of the given
// settings; reports whether the handshake completed.
class OneShotServer {
public:
    OneShotServer(const TlsSettings &settings, const std::string &certDir) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            listen(listener_, 1) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this, settings, certDir] {
            int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            // A bound for a client that never finishes, so the test cannot hang.
            timeval limit{30, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            TlsSession session(tlsNewSessionWith(true, settings, certDir));
            if (session != nullptr && SSL_set_fd(session.get(), fd) == 1 && SSL_accept(session.get()) == 1) {
                accepted_ = true;
                version_ = SSL_version(session.get());
                SSL_write(session.get(), "hello\n", 6);
            }
            ERR_clear_error();
            tlsShutdown(session.release());
            close(fd);
        });
    }
    ~OneShotServer() {
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) close(listener_);
    }
    int port() const { return port_; }
    // Waits for the connection to end; true when the handshake completed.
    bool accepted() {
        if (thread_.joinable()) thread_.join();
        return accepted_;
    }
    int version() const { return version_; }

private:
    int listener_ = -1;
    int port_ = 0;
    bool accepted_ = false;
    int version_ = 0;
    std::thread thread_;
};

// Runs s_client against the port with a protocol flag and an optional cipher; the
// client itself allows everything (security level 0) so that only the server decides.
void runClient(int port, const char *protocol, const char *cipher) {
    std::string command = "openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " " + protocol;
    command += std::string(" -cipher '") + (cipher != nullptr ? cipher : "ALL") + ":@SECLEVEL=0'";
    command += " </dev/null >/dev/null 2>&1";
    std::system(command.c_str());
}

bool haveOpenssl() {
    return std::system("openssl version >/dev/null 2>&1") == 0;
}

} // namespace

TEST(TlsTables, CipherListsAndMinimumVersions) {
    EXPECT_STREQ(tlsCipherList(1), "LOW");
    EXPECT_STREQ(tlsCipherList(2), "MEDIUM:RSA+AES128+SHA");
    EXPECT_STREQ(tlsCipherList(3), "HIGH");
    EXPECT_STREQ(tlsCipherList(4), "DEFAULT");
    EXPECT_STREQ(tlsCipherList(0), "DEFAULT");
    EXPECT_STREQ(tlsCipherList(99), "DEFAULT");
    struct Case {
        const char *keyword;
        int version;
    } cases[] = {{"tls10", 0x301}, {"tls11", 0x302}, {"tls12", 0x303}, {"tls13", 0x304},
                 {"any", 0},       {"", 0},          {nullptr, 0},     {"TLS12", 0}};
    for (const Case &c : cases)
        EXPECT_EQ(tlsMinVersion(c.keyword), c.version) << (c.keyword ? c.keyword : "null");
    EXPECT_EQ(tlsKeyFile(3), nullptr);
    EXPECT_EQ(tlsCertFile(-1), nullptr);
    EXPECT_STREQ(tlsKeyFile(1), "/etc/certs/cert_fpkey.pem");
    EXPECT_STREQ(tlsCertFile(2), "/etc/certs/cert_rcert.pem");
}

TEST(TlsTables, SettingsComeFromTheParameters) {
    ptable();
    ASSERT_NE(p_security, nullptr);
    ASSERT_NE(p_sslmethod, nullptr);
    int oldSecurity = p_security->value();
    int oldMethod = p_sslmethod->current();
    p_security->set(2);
    ASSERT_TRUE(p_sslmethod->setText("tls12", 5));
    TlsSettings s = tlsCurrentSettings();
    EXPECT_EQ(s.security, 2);
    EXPECT_EQ(s.sslmethod, "tls12");
    p_security->set(oldSecurity);
    p_sslmethod->setText(p_sslmethod->options()[oldMethod].keyword, -1);
    p_security->clearChanged();
    p_sslmethod->clearChanged();
}

// Every "sslmethod" and "security" value against each client protocol version, and
// for the cipher sets the ciphers they must refuse.
TEST_F(TlsContexts, ServerAcceptsAndRefusesVersionsAndCiphers) {
    if (!haveOpenssl()) GTEST_SKIP() << "openssl command not installed";
    install(TlsPairOwn, "own", "own");
    struct Case {
        int security;
        const char *sslmethod;
        const char *protocol;
        const char *cipher; // client's offer (TLS 1.2 and below); null: all
        bool accepted;
    } cases[] = {
        // "any": the library's default minimum, which refuses TLS 1.0 and 1.1.
        {4, "any", "-tls1", nullptr, false},
        {4, "any", "-tls1_1", nullptr, false},
        {4, "any", "-tls1_2", nullptr, true},
        {4, "any", "-tls1_3", nullptr, true},
        // An explicit old minimum makes those versions work.
        {4, "tls10", "-tls1", nullptr, true},
        {4, "tls10", "-tls1_1", nullptr, true},
        {4, "tls10", "-tls1_3", nullptr, true},
        {4, "tls11", "-tls1", nullptr, false},
        {4, "tls11", "-tls1_1", nullptr, true},
        {4, "tls11", "-tls1_2", nullptr, true},
        {4, "tls12", "-tls1", nullptr, false},
        {4, "tls12", "-tls1_1", nullptr, false},
        {4, "tls12", "-tls1_2", nullptr, true},
        {4, "tls12", "-tls1_3", nullptr, true},
        {4, "tls13", "-tls1_2", nullptr, false},
        {4, "tls13", "-tls1_3", nullptr, true},
        // 2 "MEDIUM:RSA+AES128+SHA": only AES128-SHA below TLS 1.3.
        {2, "any", "-tls1_2", "AES128-SHA", true},
        {2, "any", "-tls1_2", "ECDHE-RSA-AES256-GCM-SHA384", false},
        {2, "any", "-tls1_2", "ECDHE-RSA-AES128-SHA", false},
        {2, "any", "-tls1_3", nullptr, true},
        // 3 "HIGH": strong ciphers, never an unauthenticated key exchange, also where
        // an old minimum version has lowered the library's security level.
        {3, "any", "-tls1_2", "ECDHE-RSA-AES256-GCM-SHA384", true},
        {3, "any", "-tls1_2", "AECDH-AES256-SHA", false},
        {3, "tls10", "-tls1_2", "AECDH-AES256-SHA", false},
        {3, "tls10", "-tls1", "ECDHE-RSA-AES256-SHA", true},
        // 1 "LOW" names nothing this library has: the default list stays.
        {1, "any", "-tls1_2", "ECDHE-RSA-AES128-GCM-SHA256", true},
        {1, "tls10", "-tls1_2", "AECDH-AES256-SHA", false},
        // 4 "DEFAULT".
        {4, "any", "-tls1_2", "AES128-SHA", true},
        {4, "tls10", "-tls1_2", "AECDH-AES256-SHA", false},
    };
    for (const Case &c : cases) {
        TlsSettings settings;
        settings.security = c.security;
        settings.sslmethod = c.sslmethod;
        OneShotServer server(settings, dir_.path());
        ASSERT_NE(server.port(), 0);
        runClient(server.port(), c.protocol, c.cipher);
        EXPECT_EQ(server.accepted(), c.accepted) << "security " << c.security << " sslmethod " << c.sslmethod
                                                 << " " << c.protocol << " " << (c.cipher ? c.cipher : "");
    }
}

// A client session of the same making completes a handshake with a server session
// and carries the appliance's certificate itself.
TEST_F(TlsContexts, ClientSessionHandshakesWithServerSession) {
    install(TlsPairOwn, "own", "own");
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    TlsSettings settings;
    settings.sslmethod = "tls13";
    TlsSession server(tlsNewSessionWith(true, settings, dir_.path()));
    TlsSession client(tlsNewSessionWith(false, settings, dir_.path()));
    ASSERT_NE(server, nullptr);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(commonName(SSL_get_certificate(client.get())), "own");
    SSL_set_fd(server.get(), fds[0]);
    SSL_set_fd(client.get(), fds[1]);
    int serverResult = 0;
    std::thread serverThread([&] { serverResult = SSL_accept(server.get()); });
    int clientResult = SSL_connect(client.get());
    serverThread.join();
    EXPECT_EQ(clientResult, 1);
    EXPECT_EQ(serverResult, 1);
    EXPECT_EQ(SSL_version(client.get()), TLS1_3_VERSION);
    X509Ptr peer(SSL_get1_peer_certificate(client.get()));
    EXPECT_EQ(commonName(peer.get()), "own");
    // The close notification is sent and the sessions freed (with their contexts).
    tlsShutdown(client.release());
    tlsShutdown(server.release());
    tlsShutdown(nullptr);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(TlsContexts, InstalledPairIsPreferredAndAnUnusableOneFallsBack) {
    TlsSettings settings;
    struct Case {
        const char *what;
        const char *ownKey, *ownCert;             // pair 0 (null: absent)
        const char *installedKey, *installedCert; // pair 1 (null: absent)
        const char *used;                         // common name in use; null: no session
    } cases[] = {
        {"only pair 0", "own", "own", nullptr, nullptr, "own"},
        {"complete pair 1", "own", "own", "other", "other", "other"},
        {"pair 1 alone", nullptr, nullptr, "other", "other", "other"},
        {"pair 1 key does not match", "own", "own", "own", "other", "own"},
        {"neither pair", nullptr, nullptr, nullptr, nullptr, nullptr},
        {"only a mismatched pair", nullptr, nullptr, "own", "other", nullptr},
    };
    for (const Case &c : cases) {
        TlsTempDir dir;
        auto put = [&](int pair, const char *key, const char *cert) {
            if (key == nullptr) return;
            dir.write(std::strrchr(tlsKeyFile(pair), '/') + 1,
                      readAll(keys_->file((std::string(key) + ".key").c_str())));
            dir.write(std::strrchr(tlsCertFile(pair), '/') + 1,
                      readAll(keys_->file((std::string(cert) + ".crt").c_str())));
        };
        put(TlsPairOwn, c.ownKey, c.ownCert);
        put(TlsPairInstalled, c.installedKey, c.installedCert);
        for (bool server : {true, false}) {
            TlsSession session(tlsNewSessionWith(server, settings, dir.path()));
            if (c.used == nullptr) {
                EXPECT_EQ(session, nullptr) << c.what;
                continue;
            }
            ASSERT_NE(session, nullptr) << c.what;
            EXPECT_EQ(commonName(SSL_get_certificate(session.get())), c.used)
                << c.what << " server " << server;
            EXPECT_NE(SSL_get_privatekey(session.get()), nullptr) << c.what;
        }
    }
}

// A handshake over a socket pair between the two sessions; true when both completed.
bool handshake(SSL *server, SSL *client) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    SSL_set_fd(server, fds[0]);
    SSL_set_fd(client, fds[1]);
    int serverResult = 0;
    std::thread serverThread([&] {
        serverResult = SSL_accept(server);
        // The server's tickets (if any) go out with its first write.
        if (serverResult == 1) SSL_write(server, "x", 1);
    });
    int clientResult = SSL_connect(client);
    char byte;
    if (clientResult == 1) SSL_read(client, &byte, 1);
    serverThread.join();
    ERR_clear_error();
    SSL_shutdown(client);
    SSL_shutdown(server);
    close(fds[0]);
    close(fds[1]);
    return serverResult == 1 && clientResult == 1;
}

TEST_F(TlsContexts, KeptContextFollowsReplacedFilesAndChangedSettings) {
    tlsForgetContexts();
    TlsSettings settings;
    auto served = [&](const TlsSettings &s) {
        TlsSession session(tlsNewSessionWith(true, s, dir_.path()));
        return session == nullptr ? std::string("(none)") : commonName(SSL_get_certificate(session.get()));
    };
    EXPECT_EQ(served(settings), "(none)");
    install(TlsPairOwn, "own", "own");
    EXPECT_EQ(served(settings), "own") << "a pair that appears is used at once";
    {
        TlsSession a(tlsNewSessionWith(true, settings, dir_.path()));
        TlsSession b(tlsNewSessionWith(true, settings, dir_.path()));
        EXPECT_EQ(SSL_get_SSL_CTX(a.get()), SSL_get_SSL_CTX(b.get()))
            << "unchanged files: the context is kept";
    }
    // Files rewritten in place (same names), an installed pair added, a broken one, and
    // the installed pair removed: each change shows with the next session.
    install(TlsPairOwn, "other", "other");
    EXPECT_EQ(served(settings), "other");
    install(TlsPairOwn, "own", "own");
    install(TlsPairInstalled, "other", "other");
    EXPECT_EQ(served(settings), "other");
    install(TlsPairInstalled, "other", "own");
    EXPECT_EQ(served(settings), "own") << "a pair whose key does not match is not used";
    std::remove(dir_.file("cert_fpkey.pem").c_str());
    std::remove(dir_.file("cert_fsrv.pem").c_str());
    install(TlsPairInstalled, "other", "other");
    EXPECT_EQ(served(settings), "other");
    std::remove(dir_.file("cert_fsrv.pem").c_str());
    EXPECT_EQ(served(settings), "own");

    // A changed setting builds a context of its own.
    TlsSettings tls13;
    tls13.sslmethod = "tls13";
    for (const TlsSettings &s : {tls13, settings}) {
        TlsSession session(tlsNewSessionWith(true, s, dir_.path()));
        ASSERT_NE(session, nullptr);
        EXPECT_EQ(SSL_CTX_get_min_proto_version(SSL_get_SSL_CTX(session.get())),
                  tlsMinVersion(s.sslmethod.c_str()));
    }

    // Sessions made from the kept context never resume an earlier one: every connection
    // makes a full handshake with the certificate of its moment.
    for (bool tls12 : {true, false}) {
        SSL_SESSION *previous = nullptr;
        for (int i = 0; i < 3; i++) {
            TlsSession server(tlsNewSessionWith(true, settings, dir_.path()));
            TlsSession client(tlsNewSessionWith(false, settings, dir_.path()));
            ASSERT_TRUE(server != nullptr && client != nullptr);
            if (tls12) SSL_set_max_proto_version(client.get(), TLS1_2_VERSION);
            if (previous != nullptr) SSL_set_session(client.get(), previous);
            EXPECT_TRUE(handshake(server.get(), client.get())) << "TLS 1.2 " << tls12;
            EXPECT_FALSE(SSL_session_reused(client.get())) << "TLS 1.2 " << tls12 << " connection " << i;
            if (previous != nullptr) SSL_SESSION_free(previous);
            previous = SSL_get1_session(client.get());
        }
        if (previous != nullptr) SSL_SESSION_free(previous);
    }

    // A session made before its context was replaced still completes its handshake.
    TlsSession early(tlsNewSessionWith(true, settings, dir_.path()));
    install(TlsPairOwn, "other", "other");
    EXPECT_EQ(served(settings), "other");
    TlsSession client(tlsNewSessionWith(false, settings, dir_.path()));
    ASSERT_TRUE(early != nullptr && client != nullptr);
    EXPECT_TRUE(handshake(early.get(), client.get()));
    X509Ptr peer(SSL_get1_peer_certificate(client.get()));
    EXPECT_EQ(commonName(peer.get()), "own");
    tlsForgetContexts();
}

TEST_F(TlsContexts, CheckCertPairRefusesMissingMismatchedAndCorruptFiles) {
    install(TlsPairOwn, "own", "own");
    install(TlsPairInstalled, "own", "other");
    EXPECT_TRUE(tlsCheckCertPairIn(TlsPairOwn, dir_.path()));
    EXPECT_FALSE(tlsCheckCertPairIn(TlsPairInstalled, dir_.path())) << "key does not match the certificate";
    EXPECT_FALSE(tlsCheckCertPairIn(TlsPairRequest, dir_.path())) << "files missing";
    EXPECT_FALSE(tlsCheckCertPairIn(3, dir_.path()));
    EXPECT_FALSE(tlsCheckCertPairIn(-1, dir_.path()));

    // Garbage, an empty file, a cut certificate and a certificate where the key
    // should be: each is refused, and a context falls back to pair 0.
    std::string good = readAll(keys_->file("own.crt"));
    std::string goodKey = readAll(keys_->file("own.key"));
    struct Case {
        const char *what;
        std::string key, cert;
    } cases[] = {
        {"garbage certificate", goodKey,
         std::string("\x00\xff garbage\n-----BEGIN CERTIFICATE-----\n!!\n", 40)},
        {"empty certificate", goodKey, ""},
        {"cut certificate", goodKey, good.substr(0, good.size() / 2)},
        {"certificate as key", good, good},
        {"garbage key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", good},
    };
    for (const Case &c : cases) {
        dir_.write("cert_fpkey.pem", c.key);
        dir_.write("cert_fsrv.pem", c.cert);
        EXPECT_FALSE(tlsCheckCertPairIn(TlsPairInstalled, dir_.path())) << c.what;
        TlsSession session(tlsNewSessionWith(true, TlsSettings{}, dir_.path()));
        ASSERT_NE(session, nullptr) << c.what;
        EXPECT_EQ(commonName(SSL_get_certificate(session.get())), "own") << c.what;
    }
    EXPECT_FALSE(tlsLoadCertPairFrom(nullptr, TlsPairOwn, dir_.path()));
}

// ---------------------------------------------------------------------------------
// The default certificate

TEST(TlsDefaultCert, ValidityFromTheClockOrTheManufacturingMonth) {
    struct Case {
        int clockYear, clockMonth, clockDay; // local date
        int makeYear, makeMonth;
        int start[3], end[3];
    } cases[] = {
        {2026, 12, 10, 2019, 5, {2026, 12, 10}, {2028, 12, 10}},
        {2020, 1, 1, 2019, 5, {2020, 1, 1}, {2022, 1, 1}},
        {2019, 6, 30, 2018, 7, {2018, 7, 1}, {2020, 7, 1}},
        {1970, 1, 1, 2024, 2, {2024, 2, 1}, {2026, 2, 1}},
        // The same day two years on does not exist: the month's last day.
        {2024, 2, 29, 2019, 5, {2024, 2, 29}, {2026, 2, 28}},
    };
    for (const Case &c : cases) {
        struct tm now {};
        now.tm_year = c.clockYear - 1900;
        now.tm_mon = c.clockMonth - 1;
        now.tm_mday = c.clockDay;
        TlsCertForm form = testForm("x");
        tlsDefaultValidity(now, c.makeYear, c.makeMonth, form);
        EXPECT_EQ((std::vector<int>{form.startYear, form.startMonth, form.startDay}),
                  (std::vector<int>(c.start, c.start + 3)))
            << c.clockYear;
        EXPECT_EQ((std::vector<int>{form.endYear, form.endMonth, form.endDay}),
                  (std::vector<int>(c.end, c.end + 3)))
            << c.clockYear;
    }
}

namespace {

// The child's part of the start-up test: 0 when all went as it should, else the
// number of the check that failed.
TlsCertForm startForm;
int startHookCalls = 0;
int startHookBits = 0;

int startInSandbox() {
    ptable();
    std::string key = tlsCertDir() + "/cert_pkey.pem";
    tlsDefaultCertHook = [](const TlsCertForm &form, int bits) {
        startForm = form;
        startHookBits = bits;
        startHookCalls++;
        return true;
    };
    if (TlsSession(tlsNewSession(true)) != nullptr) return 2; // no certificate yet
    tlsStart(5);
    if (!tlsLegacyLoaded()) return 3; // "security" 4 keeps it
    // The store gets the default form: named after the product, 4096 bits, valid from
    // today for two years, the address as name.
    if (startHookCalls != 1) return 4;
    if (startForm.commonName != "QMR-0305B2") return 5;
    if (startHookBits != TlsDefaultKeyBits) return 6;
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    if (startForm.startYear != local.tm_year + 1900 || startForm.endYear != startForm.startYear + 2 ||
        startForm.startMonth != local.tm_mon + 1 || startForm.endMonth != startForm.startMonth)
        return 7;
    if (startForm.altNames != "DNS:0.0.0.0,IP:0.0.0.0") return 9;
    if (tlsStart(9) != 9 || startHookCalls != 1) return 10;
    tlsUnloadProviders();
    if (tlsLegacyLoaded()) return 13;
    return 0;
}

} // namespace

// The start-up under a sandbox root: the root is read once per process, so this runs
// in a fresh child that gets it from the environment. The store is handed the default
// certificate's form (named after the product, 4096 bits, two years from today); a
// second start does nothing; the providers are loaded and unloaded.
TEST(TlsStartDeathTest, StartMakesTheDefaultCertificateOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const bool child = std::getenv("QMR_ROOT") != nullptr;
    std::optional<TlsTempDir> root;
    if (!child) {
        root.emplace();
        std::string product = readAll(std::string(QMR_FIXTURES) + "/products/p305_2port");
        mkdir(root->file("proc").c_str(), 0755);
        mkdir(root->file("etc").c_str(), 0755);
        mkdir(root->file("etc/certs").c_str(), 0755);
        root->write("proc/product_params", product);
        setenv("QMR_ROOT", root->path().c_str(), 1);
    }
    EXPECT_EXIT(std::_Exit(startInSandbox()), ::testing::ExitedWithCode(0), "");
    if (!child) unsetenv("QMR_ROOT");
}

// "legacy" wanted while its module file cannot be opened (no free descriptor): the load
// fails, and the next TLS session loads it, even one that cannot be made.
TEST(TlsProvidersDeathTest, ARefusedLegacyLoadIsMadeAgainAtTheNextSession) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr);
            {
                NoFreeDescriptors none;
                if (!none.active()) std::_Exit(2);
                tlsSetLegacyProvider(true);
                if (tlsLegacyLoaded()) std::_Exit(3); // the refusal met nothing
            }
            SSL_free(tlsNewSessionWith(true, TlsSettings{}, "/nonexistent"));
            EVP_MD *md4 = EVP_MD_fetch(nullptr, "MD4", nullptr);
            bool ok = tlsLegacyLoaded() && md4 != nullptr;
            EVP_MD_free(md4);
            tlsUnloadProviders();
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The "legacy" provider follows the requests; the "default" provider stays usable
// when "legacy" is loaded first (loading any provider ends the automatic default).
TEST(TlsProvidersDeathTest, LegacyLoadsBesideDefault) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            tlsSetLegacyProvider(true);
            if (!tlsLegacyLoaded()) std::_Exit(0); // no legacy provider on this machine
            tlsSetLegacyProvider(true);
            EVP_MD *md4 = EVP_MD_fetch(nullptr, "MD4", nullptr);
            EVP_MD *sha = EVP_MD_fetch(nullptr, "SHA256", nullptr);
            bool ok = tlsLegacyLoaded() && md4 != nullptr && sha != nullptr;
            EVP_MD_free(md4);
            EVP_MD_free(sha);
            tlsSetLegacyProvider(false);
            ok = ok && !tlsLegacyLoaded() && !OSSL_PROVIDER_available(nullptr, "legacy");
            md4 = EVP_MD_fetch(nullptr, "MD4", nullptr);
            ok = ok && md4 == nullptr;
            EVP_MD_free(md4);
            tlsUnloadProviders();
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
