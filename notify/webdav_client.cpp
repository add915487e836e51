// The WebDAV client: URL, connection, requests, authorisation and the process-wide
// state words. The bytes of answers and challenges are read in notify/webdav_http.cpp.
#include "notify/webdav_client.h"

#include "core/buffer.h"
#include "core/connection.h"
#include "core/platform.h"
#include "core/ptable.h"
#include "core/sysinfo.h"
#include "core/tcp.h"
#include "core/ticks.h"
#include "core/utils_text.h"
#include "notify/webdav_http.h"
#include "param_catalogue.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

std::atomic<time_t> webdavLastSuccess{0};
// Set by writeAuth for each request it authorises: DigestMd5 while Basic is sent, otherwise the
// hash kind of the parsed Digest challenge.
std::atomic<int> webdavHashKind{0};

namespace {

// The step reached last and when, written only by webdavSetState; the value indexes stateTexts.
std::atomic<int> stateCode{WebDavInit};
std::atomic<time_t> stateTime{0};
// A copy of stateCode taken by webdavRecordError, so the failing step stays readable after later
// steps overwrite stateCode.
std::atomic<int> errorCode{WebDavInit};
std::atomic<time_t> errorTime{0};

// Guards cipherText: open writes it after a TLS handshake and webdavCipherText reads it from other
// tasks. It stays empty until the first TLS connection.
std::mutex cipherLock;
char cipherText[WebDavCipherSize] = "";

// Indexed by the state code itself, so each WebDav* state value must have its text at the same
// position. A state added without an entry here falls out of range, and the text functions then
// report the fallback text.
const char *const stateTexts[] = {
    N_("Init"),
    N_("Error odd local file"),
    N_("Parse Url"),
    N_("Error parse Url"),
    N_("Resolve server"),
    N_("Error resolve server"),
    N_("Connect to host"),
    N_("Error connect to host"),
    N_("SSL Connect to host"),
    N_("Error SSL connect to host"),
    N_("Open Url"),
    N_("Error Open Url"),
    N_("Find path"),
    N_("Error find path"),
    N_("Write files"),
    N_("Error write files"),
    N_("Files written"),
    N_("Done"),
};
// 18 entries; the bounds checks in webdav_state_text and webdav_error_text rely on it.
constexpr int StateCount = static_cast<int>(sizeof stateTexts / sizeof stateTexts[0]);

// The body of a PROPFIND: the properties asked for (229 bytes).
constexpr char PropfindBody[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<D:propfind xmlns:D=\"DAV:\">\n<D:prop>\n"
    "<D:creationdate/>\n<D:displayname/>\n<D:getcontentlength/>\n<D:getcontenttype/>\n"
    "<D:getetag/>\n<D:getlastmodified/>\n<D:resourcetype/>\n</D:prop>\n</D:propfind>";
// propfind takes its Content-Length from sizeof PropfindBody, so the body may change freely; only
// this check and the count in the comment above have to follow it.
static_assert(sizeof PropfindBody - 1 == 229, "the PROPFIND body is 229 bytes");

// A 409 (a parent collection missing or busy) is tried again after 2 s.
constexpr int64_t ConflictWaitTicks = 200;
// Used by both makePath and putRetryFrom. A wait follows each 409, the last one too, so one path
// component or one file can take up to 5 × 2 s = 10 s.
constexpr int ConflictTries = 5;

// Any status from 1 to 299, or 405, which MKCOL gets for a collection that already exists. Status
// -1 (no answer), 0 and all codes from 300 upward count as failures.
bool putSucceeded(int status) {
    return (status >= 1 && status <= 299) || status == 405;
}

// Waits in the calling task (messages are taken meanwhile) for the whole time.
void pause(int64_t ticks) {
    // The end is fixed once, so a wait that returns early for a message waits again only for what
    // is left. A return of 0 from waitCurrentTask ends the pause at once.
    int64_t end = sysTicks() + ticks;
    for (int64_t left = ticks; left > 0; left = end - sysTicks())
        if (waitCurrentTask(left) == 0) break;
}

} // namespace

// Each step of parseUrl, open and the requests calls this first, so the state always names the
// last step begun, or its failure.
void webdavSetState(int state) {
    stateCode = state;
    stateTime = applianceTime();
}

int webdavState() {
    return stateCode.load();
}

int webdavErrorState() {
    return errorCode.load();
}

// The caller chooses when a failure is kept: this copies whatever state is current, for example
// WebDavConnectFailed.
void webdavRecordError() {
    errorCode = stateCode.load();
    errorTime = applianceTime();
}

// when may be null. A code outside the table gives the fixed fallback text and a time of 0.
const char *webdav_state_text(time_t *when) {
    int s = stateCode.load();
    if (s < 0 || s >= StateCount) {
        if (when) *when = 0;
        return "WebDav state error";
    }
    if (when) *when = stateTime.load();
    return stateTexts[s];
}

const char *webdav_error_text(time_t *when) {
    int s = errorCode.load();
    if (s < 0 || s >= StateCount) {
        if (when) *when = 0;
        return "WebDav error state error";
    }
    if (when) *when = errorTime.load();
    return stateTexts[s];
}

// A null or zero-sized buffer is left untouched; otherwise the text is truncated to size and
// always terminated.
void webdavCipherText(char *out, size_t size) {
    if (out == nullptr || size == 0) return;
    std::lock_guard<std::mutex> hold(cipherLock);
    std::snprintf(out, size, "%s", cipherText);
}

// Default port from the TLS switch; parseUrl sets it again, and overrides it when the URL names a
// port.
WebDavClient::WebDavClient(const char *taskName) : Task(taskName) {
    ptable();
    port_ = p_wdav_ssl->isOn() ? 443 : 80;
}

WebDavClient::~WebDavClient() = default;

void WebDavClient::closeConnection() {
    conn_.reset();
}

// The URL is host[:port][/path] with no scheme. Example: "srv:8080/share dir" with job directory
// "/job/" gives host "srv", port 8080 and base path "/share%20dir/job". Any failure leaves the
// state at WebDavParseUrlFailed or WebDavResolveFailed and returns false.
bool WebDavClient::parseUrl(const char *jobDirectory) {
    webdavSetState(WebDavParseUrl);
    ptable();
    std::string url = p_wdav_url->getText();
    // The host is everything before the first ':' or '/'; a URL that starts with '/' has an empty
    // host and is refused.
    size_t hostEnd = url.find_first_of(":/");
    std::string host = url.substr(0, hostEnd);
    if (url.empty() || host.empty() || host.size() >= WebDavHostSize) {
        webdavSetState(WebDavParseUrlFailed);
        return false;
    }
    std::snprintf(host_, sizeof host_, "%s", host.c_str());
    // The path starts at the first '/' after the host, so a port is read only from between the ':'
    // and that '/'.
    size_t pathStart = url.find('/', hostEnd == std::string::npos ? url.size() : hostEnd);
    port_ = p_wdav_ssl->isOn() ? 443 : 80;
    if (hostEnd != std::string::npos && url[hostEnd] == ':') {
        // A port that is not a plain decimal number of 1..65535 is a faulty URL, not
        // a reason to talk to some other port.
        std::string digits = url.substr(
            hostEnd + 1, pathStart == std::string::npos ? std::string::npos : pathStart - hostEnd - 1);
        long value = 0;
        // At most five digits keeps value at or below 99999, so the accumulation cannot overflow;
        // values from 65536 to 99999 fail the range check below.
        bool ok = !digits.empty() && digits.size() <= 5;
        for (char c : digits) {
            if (c < '0' || c > '9') ok = false;
            value = value * 10 + (c - '0');
        }
        if (!ok || value < 1 || value > 65535) {
            webdavSetState(WebDavParseUrlFailed);
            return false;
        }
        port_ = static_cast<int>(value);
    }

    // The URL's path (blanks as "%20") ending in "/", then the job directory without
    // its leading slashes. A path that does not fit is refused: a cut one would put
    // the files somewhere else.
    char encoded[WebDavPathSize * 3];
    std::string path = pathStart == std::string::npos ? std::string("/") : url.substr(pathStart);
    size_t n = encodeSpaces(path.c_str(), encoded, sizeof encoded);
    // The encoded URL path may have at most 246 characters.
    if (n > 246) {
        webdavSetState(WebDavParseUrlFailed);
        return false;
    }
    std::string base(encoded, n);
    if (base.back() != '/') base += '/';
    const char *dir = jobDirectory ? jobDirectory : "";
    while (*dir == '/')
        dir++;
    n = encodeSpaces(dir, encoded, sizeof encoded);
    base.append(encoded, n);
    // Trailing slashes of the directory go: file names are joined with one "/".
    while (base.size() > 1 && base.back() == '/' && n > 0)
        base.pop_back();
    // The joined path, directory included, may have at most 245 characters.
    if (base.size() > 245) {
        webdavSetState(WebDavParseUrlFailed);
        return false;
    }
    std::snprintf(basePath_, sizeof basePath_, "%s", base.c_str());

    webdavSetState(WebDavResolve);
    InetAddress address;
    // Resolution comes only after the whole URL has been checked. The address, with its port, is
    // what open connects to.
    if (!address.resolve(host_)) {
        webdavSetState(WebDavResolveFailed);
        return false;
    }
    address.setPort(static_cast<uint16_t>(port_));
    serverAddr_ = address;
    return true;
}

// Drops one leading '/' of the component when the base already ends in '/'. A component that would
// not fit, counting the terminating NUL, leaves basePath_ unchanged and returns false.
bool WebDavClient::appendPath(const char *component) {
    size_t have = std::strlen(basePath_);
    std::string add = component ? component : "";
    if (have > 0 && basePath_[have - 1] == '/' && !add.empty() && add[0] == '/') add.erase(0, 1);
    if (have + add.size() >= sizeof basePath_) return false;
    std::memcpy(basePath_ + have, add.c_str(), add.size() + 1);
    return true;
}

// credentials_ holds "user:password" for Basic authorisation, and credentialsLength_ its length
// without the NUL. On overflow only credentials_ is cleared; user_ and password_ keep their
// earlier values.
bool WebDavClient::setCredentials(const char *user, const char *password) {
    int n =
        std::snprintf(credentials_, sizeof credentials_, "%s:%s", user ? user : "", password ? password : "");
    if (n < 0 || static_cast<size_t>(n) >= sizeof credentials_) {
        credentials_[0] = '\0';
        credentialsLength_ = 0;
        return false;
    }
    credentialsLength_ = n;
    user_ = user ? user : "";
    password_ = password ? password : "";
    return true;
}

// Joins the base path and the name, dropping one doubled slash: base "/dav/" with "/x.log" gives
// "/dav/x.log", and base "/dav/job" with "/x.log" gives "/dav/job/x.log".
std::string WebDavClient::uriOf(const char *name) const {
    std::string uri = basePath_;
    const char *n = name ? name : "";
    if (!uri.empty() && uri.back() == '/' && *n == '/') n++;
    return uri + n;
}

// These lines follow the Host line in each request except OPTIONS and GET; the Authorization
// lines, Content-Length and the blank line come after them.
std::string WebDavClient::commonHeaders() const {
    return "Accept-Encoding: gzip, deflate\r\nUser-Agent: WebDAVLib/1.3\r\n"
           "Accept-Language: de-de, de;q=0.9\r\nConnection: Keep-Alive\r\n";
}

bool WebDavClient::sendBytes(const char *data, size_t length) {
    if (conn_ == nullptr) return false;
    // The write waits up to WebDavReadTicks. A short write closes the connection, so the next
    // sendRequest opens a new one.
    int n = conn_->writeAll(data, static_cast<int>(length), WebDavReadTicks, false);
    if (n != static_cast<int>(length)) {
        closeConnection();
        return false;
    }
    return true;
}

// Each call drops any earlier connection. It connects over the main interface, using the
// management VLAN when the hook gives a positive id, binds any local port, and adds TLS when the
// switch is on. It then sends an OPTIONS probe; the answer's 401 challenge, if any, is kept by
// readAnswer for the requests that follow.
bool WebDavClient::open() {
    closeConnection();
    webdavSetState(WebDavConnect);
    InterfaceHooks &hooks = interfaceHooks();
    int vlan = hooks.mgmtVlanId ? hooks.mgmtVlanId() : -1;
    NetInterface *iface = hooks.mainInterface ? hooks.mainInterface() : nullptr;
    auto conn = std::make_unique<TcpConnection>(this, iface, vlan > 0 ? vlan : -1);
    bool v6 = serverAddr_.family() == AF_INET6;
    bool ok = conn->open(v6 ? Connection::FamilyIpv6 : Connection::FamilyIpv4, Connection::TypeStream) &&
              (conn->vlan <= 0 || conn->bindToDevice()) && conn->bind(0, true, 0) && conn->setNonBlocking();
    if (ok) {
        conn->peer = serverAddr_;
        ok = conn->Connection::connect(0);
    }
    // A connection that failed before this point is still local and is freed on return; conn_
    // stays empty.
    if (!ok) {
        webdavSetState(WebDavConnectFailed);
        return false;
    }
    if (p_wdav_ssl->isOn()) {
        webdavSetState(WebDavTlsConnect);
        if (conn->tlsConnect(false) == nullptr) {
            webdavSetState(WebDavTlsFailed);
            return false;
        }
        char text[WebDavCipherSize] = "";
        conn->cipherDescription(text, sizeof text);
        std::lock_guard<std::mutex> hold(cipherLock);
        std::memcpy(cipherText, text, sizeof cipherText);
        cipherText[sizeof cipherText - 1] = '\0';
    }
    conn_ = std::move(conn);
    webdavSetState(WebDavOpenUrl);
    char request[512];
    int n = std::snprintf(request, sizeof request,
                          "OPTIONS / HTTP/1.1\r\nHost: %s:%d\r\nAccept: */*\r\nContent-Length: 0\r\n"
                          "Connection: Keep-Alive\r\nUser-Agent: WebDAVLib/1.3\r\n\r\n",
                          host_, port_);
    int status = sendBytes(request, static_cast<size_t>(n)) ? readAnswer(nullptr, 0, nullptr) : -1;
    // 401 counts as reachable: the server wants authorisation, which the next requests supply.
    if (status != 200 && status != 401) {
        webdavSetState(WebDavOpenUrlFailed);
        closeConnection();
        return false;
    }
    return true;
}

// Basic is sent until some answer has carried a challenge, and Digest from then on. A false return
// means the challenge could not be parsed or answered, and the caller abandons its request.
bool WebDavClient::writeAuth(const char *method, const std::string &uri, std::string &out) {
    if (!haveChallenge_) {
        // One line: no line breaks inside the header, however long the credentials.
        char encoded[4 * ((WebDavCredentialsSize + 2) / 3) + 1];
        size_t n =
            base64EncodeLine(credentials_, static_cast<size_t>(credentialsLength_), encoded, sizeof encoded);
        out += "Authorization: Basic ";
        out.append(encoded, n);
        out += "\r\n";
        webdavHashKind = DigestMd5;
        return true;
    }
    DigestChallenge challenge;
    if (!parseDigestChallenge(challenge_, challenge)) return false;
    webdavHashKind = challenge.kind;
    // Built once per client: the default name padded with NULs to 128 bytes, plus the tick clock
    // in hex, hashed with MD5. Later requests reuse it and differ only in nonceCount_.
    if (cnonce_[0] == '\0') {
        // Made once per client from the device name field and the tick clock.
        std::string text(productParams().defaultName);
        text.resize(128, '\0');
        char ticks[24];
        std::snprintf(ticks, sizeof ticks, "%08lx", static_cast<unsigned long>(sysTicks()));
        text += ticks;
        std::string hex = digestHex(DigestMd5, text);
        std::snprintf(cnonce_, sizeof cnonce_, "%s", hex.c_str());
    }
    std::string lines;
    if (!digestAuthorization(challenge, user_, password_, method, uri, cnonce_, nonceCount_, lines))
        return false;
    out += lines;
    return true;
}

bool WebDavClient::sendRequest(const std::string &request) {
    // Opens a connection on demand, for example after readAnswer has closed the previous one.
    if (conn_ == nullptr && !open()) return false;
    return sendBytes(request.data(), request.size());
}

// Returns the HTTP status once the header has been parsed, or -1. The body, when a buffer is
// given, is cut to bodySize - 1 bytes and then NUL-terminated.
int WebDavClient::readAnswer(char *body, size_t bodySize, size_t *bodyLength) {
    if (bodyLength) *bodyLength = 0;
    if (conn_ == nullptr) return -1;
    WebDavAnswer answer;
    answer.reset(body, bodySize > 0 ? bodySize - 1 : 0);
    WebDavAnswer::Result result = WebDavAnswer::NeedMore;
    bool extra = false;
    char chunk[4096];
    while (result == WebDavAnswer::NeedMore) {
        // Each read may wait 10 s; a message that ends a wait early does not shorten it.
        int64_t deadline = sysTicks() + WebDavReadTicks;
        int n = 0;
        do {
            Buffer b(chunk, sizeof chunk);
            // The rest of the 10 s deadline, but never less than 1 tick, so a read always takes
            // place.
            n = conn_->readBuffer(b, deadline - sysTicks() > 0 ? deadline - sysTicks() : 1);
            if (n > 0) {
                size_t used = 0;
                result = answer.feed(b.cursor, static_cast<size_t>(n), &used);
                // Bytes left over after the parser finished show that the chunk held more than
                // this answer.
                extra = used < static_cast<size_t>(n);
            }
        } while (n == 0 && sysTicks() < deadline);
        // A peer close can still complete an answer whose length ran to the end of the stream; any
        // other error ends the loop with the answer incomplete.
        if (n == TcpPeerClosed) {
            result = answer.peerClosed();
            answer.closeConnection = true;
        } else if (n <= 0) {
            break;
        }
    }
    bool whole = result == WebDavAnswer::Complete;
    int status = answer.headerDone() ? answer.status : -1;
    if (bodyLength) *bodyLength = answer.bodyKept;
    if (body && bodySize > 0) body[answer.bodyKept] = '\0';

    bool newChallenge = false;
    // A fresh challenge restarts the nonce count at 1 for the next request.
    if (status == 401 && answer.haveChallenge) {
        challenge_ = answer.challenge;
        haveChallenge_ = true;
        nonceCount_ = 1;
        newChallenge = true;
    }
    // A connection whose answer was not read whole (or that carried more than the
    // answer) is out of step with the server: the next request opens a new one.
    if (!whole || extra || answer.closeConnection) closeConnection();
    // Each other answered request under a challenge moves the count on: a 401 sets nc to 1, the
    // request sent with nc 1 is answered with 200, and the next request uses nc 2.
    if (haveChallenge_ && !newChallenge && status >= 0) nonceCount_++;
    return whole || status >= 0 ? status : -1;
}

// Asks only for the path itself (Depth 0). Any status from 0 to 304, including 207, means the path
// exists; a 404 returns false, and makePath then tries MKCOL.
bool WebDavClient::propfind(const char *path, size_t length) {
    webdavSetState(WebDavFindPath);
    // The connection first: its OPTIONS may bring the challenge this request answers.
    if (conn_ == nullptr && !open()) return false;
    std::string uri(path, length);
    char head[1024];
    std::snprintf(head, sizeof head,
                  "PROPFIND %s HTTP/1.1\r\nHost: %s:%d\r\nDepth: 0\r\nContent-Type: application/xml\r\n"
                  "Apply-To-Redirect-Ref: T\r\n",
                  uri.c_str(), host_, port_);
    std::string request = std::string(head) + commonHeaders();
    if (!writeAuth("PROPFIND", uri, request)) return false;
    request += "Content-Length: " + std::to_string(sizeof PropfindBody - 1) + "\r\n\r\n";
    request += PropfindBody;
    if (!sendRequest(request)) return false;
    int status = readAnswer(nullptr, 0, nullptr);
    return status >= 0 && status <= 304;
}

// Returns the raw status so that makePath can tell 409 (wait and retry) and 405 (already there)
// from other failures; -1 means nothing was answered.
int WebDavClient::mkcol(const char *path, size_t length) {
    webdavSetState(WebDavFindPath);
    if (conn_ == nullptr && !open()) {
        webdavSetState(WebDavFindPathFailed);
        return -1;
    }
    std::string uri(path, length);
    std::string request = "MKCOL " + uri + " HTTP/1.1\r\nHost: " + host_ + ":" + std::to_string(port_) +
                          "\r\n" + commonHeaders();
    if (!writeAuth("MKCOL", uri, request)) return -1;
    request += "Content-Length: 0\r\n\r\n";
    int status = sendRequest(request) ? readAnswer(nullptr, 0, nullptr) : -1;
    if (status < 0) webdavSetState(WebDavFindPathFailed);
    return status;
}

// end steps to each '/' and to the end of the path. Empty components, from "//" or a trailing '/',
// are skipped. A component still at 409 after five tries marks the whole path failed, but the
// remaining components are still tried; any other failure returns at once.
bool WebDavClient::makePath() {
    // Every component, the last one too: "/dav/backup/day_05" makes "/dav",
    // "/dav/backup" and "/dav/backup/day_05".
    std::string base = basePath_;
    bool all = true;
    for (size_t end = 1; end <= base.size(); end++) {
        if (end < base.size() && base[end] != '/') continue;
        if (base[end - 1] == '/') continue; // empty component
        bool done = false;
        for (int attempt = 0; attempt < ConflictTries && !done; attempt++) {
            if (propfind(base.data(), end)) {
                done = true;
                break;
            }
            int status = mkcol(base.data(), end);
            if (putSucceeded(status)) {
                done = true;
            } else if (status == 409) {
                pause(ConflictWaitTicks);
            } else {
                webdavSetState(WebDavFindPathFailed);
                return false;
            }
        }
        if (!done) all = false;
    }
    if (!all) webdavSetState(WebDavFindPathFailed);
    return all;
}

// Builds its headers itself rather than with commonHeaders and sends without sendRequest. The
// reply is NUL-terminated, with its kept length in replyLength. Success is a status from 0 to 304.
bool WebDavClient::get(const char *name, char *reply, size_t replySize, size_t *replyLength) {
    if (replyLength) *replyLength = 0;
    if (reply && replySize > 0) reply[0] = '\0';
    if (conn_ == nullptr && !open()) return true;
    std::string uri = uriOf(name);
    // The body is read as it is: no compressed coding is asked for.
    std::string request = "GET " + uri + " HTTP/1.1\r\nHost: " + host_ + ":" + std::to_string(port_) +
                          "\r\nAccept-Encoding: identity\r\nUser-Agent: WebDAVLib/1.3\r\n"
                          "Accept-Language: de-de, de;q=0.9\r\nConnection: Keep-Alive\r\n";
    if (!writeAuth("GET", uri, request)) return false;
    request += "\r\n";
    if (!sendBytes(request.data(), request.size())) return false;
    int status = readAnswer(reply, replySize, replyLength);
    return status >= 0 && status <= 304;
}

// Only a regular, non-empty file is sent. Its remote name is its last path component including the
// '/', which uriOf then uses as the separator.
int WebDavClient::put(const char *localPath) {
    webdavSetState(WebDavWriteFiles);
    int fd = localPath ? ::open(localPath, O_RDONLY | O_CLOEXEC) : -1;
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
        if (fd >= 0) ::close(fd);
        webdavSetState(WebDavOddFile);
        return -1;
    }
    const char *slash = std::strrchr(localPath, '/');
    int status = putFrom(fd, slash ? slash : localPath, false);
    ::close(fd);
    return status;
}

// The descriptor belongs to the caller and is not closed here. A banner is sent before the file's
// contents, and an empty file is accepted.
int WebDavClient::put(int fd, const char *remoteName) {
    webdavSetState(WebDavWriteFiles);
    return putFrom(fd, remoteName, true);
}

int WebDavClient::putFrom(int fd, const char *remoteName, bool banner) {
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        webdavSetState(WebDavOddFile);
        return -1;
    }
    char bannerText[4096];
    Buffer b(bannerText, sizeof bannerText);
    if (banner) b.printBanner("Monitoring");
    const size_t bannerLength = banner ? static_cast<size_t>(b.length) : 0;
    // Content-Length is the banner plus the file: a 300-byte banner and a 10000-byte file announce
    // 10300.
    const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    if (conn_ == nullptr && !open()) {
        webdavSetState(WebDavWriteFailed);
        return -1;
    }
    std::string uri = uriOf(remoteName);
    // The length counts what is sent: the banner and the file.
    std::string request = "PUT " + uri + " HTTP/1.1\r\nHost: " + host_ + ":" + std::to_string(port_) +
                          "\r\nOverwrite: F\r\nContent-Length: " + std::to_string(bannerLength + fileSize) +
                          "\r\n" + commonHeaders();
    if (!writeAuth("PUT", uri, request)) {
        webdavSetState(WebDavWriteFailed);
        return -1;
    }
    request += "\r\n";
    if (!sendRequest(request) || (bannerLength > 0 && !sendBytes(b.base, bannerLength))) {
        webdavSetState(WebDavWriteFailed);
        return -1;
    }
    uint64_t sent = 0;
    char block[4096];
    while (sent < fileSize) {
        size_t want = fileSize - sent < sizeof block ? static_cast<size_t>(fileSize - sent) : sizeof block;
        // pread reads from absolute offsets, so the descriptor's own file position is neither used
        // nor moved.
        ssize_t n = ::pread(fd, block, want, static_cast<off_t>(sent));
        if (n <= 0) break;
        if (!sendBytes(block, static_cast<size_t>(n))) break;
        sent += static_cast<uint64_t>(n);
        // A short read (the file shrank while being sent) stops the loop; the check below then
        // sees too few bytes sent.
        if (static_cast<size_t>(n) < want) break;
    }
    // conn_ is empty here when a send failed, since sendBytes closes the connection on a short
    // write.
    if (sent < fileSize || conn_ == nullptr) {
        // The server still waits for the rest of the announced body: this connection
        // cannot carry another request.
        closeConnection();
        webdavSetState(WebDavWriteFailed);
        return -1;
    }
    // The raw status is returned; callers judge it with putSucceeded.
    int status = readAnswer(nullptr, 0, nullptr);
    if (status < 0) webdavSetState(WebDavWriteFailed);
    return status;
}

// Only a 409 is retried, after a 2 s wait each time. When banner is false, remoteName is the local
// path and fd is not used.
bool WebDavClient::putRetryFrom(int fd, const char *remoteName, bool banner) {
    for (int attempt = 0; attempt < ConflictTries; attempt++) {
        int status = banner ? put(fd, remoteName) : put(remoteName);
        if (putSucceeded(status)) return true;
        if (status != 409) break;
        pause(ConflictWaitTicks);
    }
    webdavSetState(WebDavWriteFailed);
    return false;
}

bool WebDavClient::putRetry(const char *localPath) {
    return putRetryFrom(-1, localPath, false);
}

bool WebDavClient::putRetry(int fd, const char *remoteName) {
    return putRetryFrom(fd, remoteName, true);
}
