// The certificate store's work object: the form check, and the attributes it reads from
// certificates made by the openssl command line.
#include "core/ptable.h"
#include "core/task.h"
#include "core/tls.h"
#include "core/tls_internal.h"
#include "core/utils_file.h"
#include "web/cert.h"

#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Owns a scratch directory that mkdtemp makes under /tmp, removed with everything in it by the
// destructor. When mkdtemp fails, the path stays empty and the destructor removes nothing.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/qmr_cert_XXXXXX";
        // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array
        // and not a string literal.
        char *p = ::mkdtemp(tmpl);
        path_ = p ? p : "";
    }
    ~TempDir() {
        if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
    }
    // Only joins the name onto the directory path. The file itself is made by whoever writes to
    // it.
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Runs a shell command; its standard output.
std::string run(const std::string &command) {
    // Returns an empty string when popen fails. The command's exit status is never looked at, so a
    // failing command shows up only as missing or short output.
    std::string out;
    FILE *p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    // fread may return fewer bytes than asked, so the loop appends exactly n bytes each time until
    // it returns 0 at the end of the pipe.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    ::pclose(p);
    return out;
}

// Fills the shared cert object's form: it clears every attribute, then sets fixed names (cn, org,
// town, DE) and the six date parts. An empty text is skipped, so its slot stays cleared, which
// lets a case test a missing field.
void setForm(const std::string &sy, const std::string &sm, const std::string &sd, const std::string &ey,
             const std::string &em, const std::string &ed) {
    // The lock is held across get, clearAttributes and every setAttribut, so no other user of the
    // object sees a half-filled form.
    cert::lock();
    cert *c = cert::get();
    c->clearAttributes();
    const std::pair<int, std::string> values[] = {
        {cert::Cn, "cn"}, {cert::On, "org"}, {cert::Ln, "town"}, {cert::Ctry, "DE"}, {cert::SYear, sy},
        {cert::SMon, sm}, {cert::SDay, sd},  {cert::EYear, ey},  {cert::EMon, em},   {cert::EDay, ed}};
    for (const auto &[slot, text] : values)
        if (!text.empty()) c->setAttribut(slot, text.c_str());
    cert::unlock();
}

} // namespace

// Each case fills the form and expects validate(0) to return 1, and to move certGenState to
// GenReady, only for valid dates. A refused form leaves the state at GenNone.
TEST(CertValidate, Dates) {
    struct Case {
        const char *sy, *sm, *sd, *ey, *em, *ed;
        bool valid;
    } cases[] = {
        {"2024", "2", "29", "2026", "2", "28", true},  // leap day
        {"2023", "2", "29", "2025", "2", "28", false}, // no leap year
        {"2100", "2", "29", "2102", "2", "28", false}, // century without leap day
        {"2000", "2", "29", "2000", "2", "29", true},  // 400-year leap day, end equals start
        {"2024", "3", "2", "2024", "3", "1", false},   // end a day before the start
        {"1999", "12", "31", "2001", "1", "1", false}, // before 2000
        {"2024", "13", "1", "2025", "1", "1", false},  {"2024", "4", "31", "2025", "1", "1", false},
        {"2024", "0", "1", "2025", "1", "1", false},   {"2024", "1", "1", "2055", "12", "31", true},
        {"2024", "1", "x", "2025", "1", "1", false},   {"2024", "1", "", "2025", "1", "1", false},
        {"20245", "1", "1", "2025", "1", "1", false},
    };
    for (const Case &c : cases) {
        // A valid case leaves GenReady behind, and a second form is refused while one waits (see
        // the last checks), so every case starts again from GenNone.
        certGenState = GenNone;
        setForm(c.sy, c.sm, c.sd, c.ey, c.em, c.ed);
        // On failure the start date is printed, so the failing case can be told apart.
        EXPECT_EQ(cert::validate(0), c.valid ? 1 : 0) << c.sy << "-" << c.sm << "-" << c.sd;
        EXPECT_EQ(certGenState.load(), c.valid ? GenReady : GenNone);
        // A request needs no dates.
        certGenState = GenNone;
        // The form still carries the names cn, org, town and DE. Only the dates differ between
        // cases, so this passes even for the 13th month or a day of "x".
        EXPECT_EQ(cert::validate(CertRequest), 1);
    }
    // The required names; and no second form while one is waiting for the generator.
    certGenState = GenNone;
    // The names are required even for a request: with the country cleared, validate(CertRequest)
    // gives 0.
    setForm("2024", "1", "1", "2025", "1", "1");
    cert::lock();
    cert::get()->setAttribut(cert::Ctry, "");
    cert::unlock();
    EXPECT_EQ(cert::validate(CertRequest), 0);
    // The first validate(0) succeeds and sets GenReady. The second returns 0 because a form is
    // already waiting for the generator.
    setForm("2024", "1", "1", "2025", "1", "1");
    EXPECT_EQ(cert::validate(0), 1);
    EXPECT_EQ(cert::validate(0), 0);
    // The state is reset and cert::release is called, so later tests do not start from this test's
    // GenReady.
    certGenState = GenNone;
    cert::release();
}

// Makes a self-signed certificate with the openssl command line, loads it as the own certificate,
// and compares each attribute in the view with the subject given.
TEST(CertLoad, AttributesOfAnOpensslCertificate) {
    TempDir dir;
    std::string pem = dir.file("c.pem");
    // Inside single quotes the shell passes x\/OU=forged, which openssl reads as an escaped slash.
    // The CN is therefore literally "x/OU=forged", and the loader must not split a value on the
    // slash. The "&" in O is used later for escaping, and the SAN mixes DNS, IPv4 and IPv6
    // entries.
    std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 30 -keyout " + dir.file("k.pem") + " -out " + pem +
        " -subj '/C=DE/ST=Bavaria/L=Munich/O=Example & Co/OU=Lab/CN=x\\/OU=forged/DC=example/DC=org"
        "/emailAddress=a@example.org' -addext 'subjectAltName=DNS:a,DNS:b,IP:192.0.2.1,IP:2001:db8::1'"
        " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // load returns 1 on success. cert::view then hands back a CertView of what the object holds.
    ASSERT_EQ(cert::load(CertOwn, pem.c_str()), 1);
    CertView v = cert::view();
    EXPECT_EQ(v[cert::Cn], "x/OU=forged");
    EXPECT_EQ(v[cert::Ou], "Lab");
    EXPECT_EQ(v[cert::On], "Example & Co");
    EXPECT_EQ(v[cert::Ln], "Munich");
    EXPECT_EQ(v[cert::Sn], "Bavaria");
    EXPECT_EQ(v[cert::Ctry], "DE");
    // Both DC entries are joined with "/" in subject order.
    EXPECT_EQ(v[cert::Dc], "example/org");
    EXPECT_EQ(v[cert::Mail], "a@example.org");
    // SAN entries keep their type prefix and are joined with ", ". The IPv6 address appears in its
    // compressed form.
    EXPECT_EQ(v[cert::San], "DNS:a, DNS:b, IP:192.0.2.1, IP:2001:db8::1");
    // The certificate is self-signed, so the issuer names repeat the subject's, and the two name
    // hashes agree.
    EXPECT_EQ(v[cert::ICn], "x/OU=forged");
    EXPECT_EQ(v[cert::IDc], "example/org");
    EXPECT_EQ(v.keyBits, 2048);
    EXPECT_EQ(v.subjectHash, v.issuerHash);

    // Serial, key ids and fingerprints as openssl prints them.
    auto field = [&](const std::string &args) {
        // Keeps what follows the first "=", so "serial=1A2B\n" becomes "1A2B". If there is no "=",
        // find gives npos, npos + 1 wraps to 0, and the whole output is kept. Trailing newlines
        // and spaces are then stripped.
        std::string out = run("openssl x509 -noout " + args + " -in " + pem);
        out = out.substr(out.find('=') + 1);
        while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
            out.pop_back();
        return out;
    };
    std::string serial = field("-serial");
    std::string pairs;
    // openssl prints the serial as plain hex, while the store shows it as lowercase
    // colon-separated pairs. An odd length gets a leading zero first: "ABC" becomes "0ABC", then
    // "0A:BC", then "0a:bc".
    if (serial.size() % 2) serial = "0" + serial;
    for (size_t i = 0; i < serial.size(); i += 2)
        pairs += (i ? ":" : "") + serial.substr(i, 2);
    for (char &ch : pairs)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(v[cert::Ser], pairs);
    // The fingerprints are compared with openssl's own text after the "=", so the stored format
    // must match openssl's character for character.
    EXPECT_EQ(v[cert::Sha1], field("-fingerprint -sha1"));
    EXPECT_EQ(v[cert::Sha2], field("-fingerprint -sha256"));
    // "-ext subjectKeyIdentifier" prints a header line and the id in uppercase. The stored id is
    // therefore uppercased and searched for as a substring instead of compared for equality.
    std::string ski = run("openssl x509 -noout -ext subjectKeyIdentifier -in " + pem);
    std::string kid = v[cert::Kid];
    for (char &ch : kid)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_NE(ski.find(kid), std::string::npos) << ski << " / " << kid;
    // Only presence is checked for the authority key id.
    EXPECT_FALSE(v[cert::IKid].empty());

    // The template value escapes the texts.
    char buf[256];
    // A positive return is the length written. The "&" of the organisation comes out escaped as
    // &amp;.
    ASSERT_GT(certVariable("certself_on", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "Example &amp; Co");
    // An unknown field under a served prefix writes a fixed error text and returns that text's
    // length.
    int n = certVariable("certself_nosuch", buf, sizeof buf);
    EXPECT_EQ(n, static_cast<int>(std::strlen(buf)));
    EXPECT_STREQ(buf, "-- internal error --");
    // The "certother" prefix gives -1, unlike an unknown field under a served prefix, which still
    // writes text.
    EXPECT_EQ(certVariable("certother_cn", buf, sizeof buf), -1);

    // The same certificate as DER, and as the second of a file.
    std::string der = dir.file("c.der");
    ASSERT_EQ(std::system(("openssl x509 -outform DER -in " + pem + " -out " + der).c_str()), 0);
    // The DER copy is loaded as a CA. Its SHA-256 fingerprint matching the PEM's proves the same
    // certificate was read.
    ASSERT_EQ(cert::load(CertCa, der.c_str()), 1);
    EXPECT_EQ(cert::view()[cert::Sha2], v[cert::Sha2]);
    std::string two = dir.file("two.pem");
    // two.pem holds a new certificate with CN "first", followed by the earlier one appended by
    // cat.
    ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=first -keyout " +
                           dir.file("k2.pem") + " -out " + two + " 2>/dev/null && cat " + pem + " >> " + two)
                              .c_str()),
              0);
    // The bits above the low byte of the kind pick a certificate in the file, counting from 1: 2
    // gives the appended one, 1 gives "first", and 3 runs past the end, so load gives 0.
    ASSERT_EQ(cert::load(CertInstalled | (2 << 8), two.c_str()), 1);
    EXPECT_EQ(cert::view()[cert::Cn], "x/OU=forged");
    ASSERT_EQ(cert::load(CertInstalled | (1 << 8), two.c_str()), 1);
    EXPECT_EQ(cert::view()[cert::Cn], "first");
    EXPECT_EQ(cert::load(CertInstalled | (3 << 8), two.c_str()), 0);

    // A request: subject, key size, names.
    std::string req = dir.file("r.pem");
    // The request uses a 3072-bit key, so keyBits must come from the request and not from an
    // earlier certificate.
    ASSERT_EQ(
        std::system(("openssl req -new -newkey rsa:3072 -nodes -keyout " + dir.file("rk.pem") + " -out " +
                     req + " -subj /CN=asker/O=Org -addext subjectAltName=DNS:asker 2>/dev/null")
                        .c_str()),
        0);
    ASSERT_EQ(cert::load(CertRequest, req.c_str()), 1);
    CertView r = cert::view();
    EXPECT_EQ(r[cert::Cn], "asker");
    EXPECT_EQ(r[cert::San], "DNS:asker");
    EXPECT_EQ(r.keyBits, 3072);
    // requestText keeps the request's PEM text, header included.
    EXPECT_NE(r.requestText.find("BEGIN CERTIFICATE REQUEST"), std::string::npos);

    // Garbage loads nothing and leaves the object as it was.
    std::ofstream(dir.file("junk")) << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    // The body between the PEM markers is no valid certificate. Both kinds of load return 0, and
    // the view still shows the request loaded before ("asker").
    EXPECT_EQ(cert::load(CertOwn, dir.file("junk").c_str()), 0);
    EXPECT_EQ(cert::load(CertRequest, dir.file("junk").c_str()), 0);
    EXPECT_EQ(cert::view()[cert::Cn], "asker");
    cert::release();
}

// UTCTime years 50-99 are 19xx; GeneralizedTime carries four digits.
TEST(CertLoad, DatesOnBothSidesOf2000And2050) {
    // ASN1_TIME_set_string makes a UTCTime from a 12-digit string and a GeneralizedTime from a
    // 14-digit one. So "491231235959Z" must read as 2049 and "500615000000Z" as 1950.
    struct Case {
        const char *start, *end, *startText, *endText;
    } cases[] = {{"990101000000Z", "491231235959Z", "1999/01/01", "2049/12/31"},
                 {"500615000000Z", "20550301000000Z", "1950/06/15", "2055/03/01"},
                 {"20240229000000Z", "20991231000000Z", "2024/02/29", "2099/12/31"}};
    // One key signs the certificate of every case and is freed after the loop.
    EVP_PKEY *key = EVP_RSA_gen(1024);
    ASSERT_NE(key, nullptr);
    TempDir dir;
    for (const Case &c : cases) {
        // Builds a minimal self-signed v3 certificate with CN "d" and the case's two dates.
        X509 *x = X509_new();
        X509_set_version(x, X509_VERSION_3);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        ASSERT_EQ(ASN1_TIME_set_string(X509_getm_notBefore(x), c.start), 1);
        ASSERT_EQ(ASN1_TIME_set_string(X509_getm_notAfter(x), c.end), 1);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("d"), -1, -1, 0);
        X509_set_issuer_name(x, X509_get_subject_name(x));
        X509_set_pubkey(x, key);
        ASSERT_GT(X509_sign(x, key, EVP_sha256()), 0);
        // Every case overwrites the same file before it is loaded.
        FILE *f = std::fopen(dir.file("d.pem").c_str(), "w");
        PEM_write_X509(f, x);
        std::fclose(f);
        X509_free(x);
        ASSERT_EQ(cert::load(CertCa, dir.file("d.pem").c_str()), 1);
        CertView v = cert::view();
        // Dates are shown as YYYY/MM/DD with four-digit years.
        EXPECT_EQ(v[cert::Start], c.startText);
        EXPECT_EQ(v[cert::End], c.endText);
    }
    EVP_PKEY_free(key);
    cert::release();
}

// Exercises the attribute pool directly under the lock. Appending joins DC values with "/" and SAN
// values with ",", and the prefix argument goes before each SAN value.
TEST(CertPool, SlotsAppendAndOverflow) {
    cert::lock();
    cert *c = cert::get();
    c->clearAttributes();
    EXPECT_EQ(c->setAttribut(cert::Dc, "a"), 1);
    // The last argument true appends to the slot's text instead of replacing it.
    EXPECT_EQ(c->setAttribut(cert::Dc, "b", -1, 0, nullptr, true), 1);
    EXPECT_EQ(c->setAttribut(cert::San, "x", -1, 0, "DNS:"), 1);
    EXPECT_EQ(c->setAttribut(cert::San, "y", -1, 0, "DNS:", true), 1);
    EXPECT_STREQ(c->attributeLocked(cert::Dc), "a/b");
    EXPECT_STREQ(c->attributeLocked(cert::San), "DNS:x,DNS:y");
    // Slot 32 is refused with 0.
    EXPECT_EQ(c->setAttribut(32, "z"), 0);
    std::string big(cert::PoolSize, 'x');
    // A text of PoolSize characters does not fit and is refused. Cn keeps the empty value left by
    // clearAttributes.
    EXPECT_EQ(c->setAttribut(cert::Cn, big.c_str()), 0);
    EXPECT_STREQ(c->attributeLocked(cert::Cn), "");
    const unsigned char bytes[] = {0x01, 0xab, 0xff};
    // Bytes become lowercase hex pairs joined by ":". With the flag true they are written in
    // reverse order.
    EXPECT_EQ(c->setHexAttribut(cert::Kid, false, bytes, 3), 1);
    EXPECT_STREQ(c->attributeLocked(cert::Kid), "01:ab:ff");
    EXPECT_EQ(c->setHexAttribut(cert::Kid, true, bytes, 3), 1);
    EXPECT_STREQ(c->attributeLocked(cert::Kid), "ff:ab:01");
    cert::unlock();
    cert::release();
}

// certHashName accepts only eight lowercase hex digits, followed by ".0" exactly when withSuffix
// is true. Uppercase, path parts, a trailing slash, other suffixes, a wrong length and the empty
// name are all refused.
TEST(CertNames, OnlyHashNamesNameFiles) {
    struct Case {
        const char *name;
        bool withSuffix, valid;
    } cases[] = {{"0a1b2c3d.0", true, true},  {"0a1b2c3d", false, true},    {"0A1B2C3D.0", true, false},
                 {"../params", false, false}, {"0a1b2c3d.0/", true, false}, {"0a1b2c3d.1", true, false},
                 {"0a1b2c3", false, false},   {"0a1b2c3d0", false, false},  {"", false, false},
                 {"0a1b2c3g.0", true, false}, {"0a1b2c3d.0", false, false}, {"0a1b2c3d", true, false}};
    for (const Case &c : cases)
        EXPECT_EQ(certHashName(c.name, c.withSuffix), c.valid) << c.name;
    // A null name is refused rather than read.
    EXPECT_FALSE(certHashName(nullptr, true));
}

// The PKCS#12 password is the last line of the upload, at most its last 64 bytes.
TEST(CertPkcs12, PasswordIsTheLastLine) {
    // A multipart body ending in "secret" gives "secret". A body ending in a blank CRLF line gives
    // "". Seventy p's after a newline give the last 64. Text without a newline, such as "pw", is
    // taken whole, and an empty upload gives "".
    struct Case {
        std::string upload, password;
    } cases[] = {{"binary\r\n--b\r\nContent-Disposition: form-data; name=\"pwd\"\r\n\r\nsecret", "secret"},
                 {"binary\r\n\r\n", ""},
                 {"x\n" + std::string(70, 'p'), std::string(64, 'p')},
                 {"pw", "pw"},
                 {"", ""}};
    TempDir dir;
    for (const Case &c : cases) {
        std::string path = dir.file("upload");
        // trunc makes each case replace the whole previous upload, and binary keeps the \r\n bytes
        // as written.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.upload;
        int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(pkcs12Password(fd), c.password);
        ::close(fd);
    }
    // No bundle: nothing is imported.
    const unsigned char junk[] = {0x30, 0x03, 0x02, 0x01, 0x03};
    // Bytes that are no PKCS#12 bundle import nothing and give 0.
    EXPECT_EQ(importPkcs12Bytes(junk, sizeof junk, ""), 0);
}

namespace {

// The child's part of the restore test: 0 when all went as it should, else the number
// of the check that failed.
int restoreInSandbox(const std::string &slot) {
    const std::string certs = certDir();
    auto exists = [](const std::string &p) { return ::access(p.c_str(), F_OK) == 0; };
    // Keeps only the permission bits, and gives -1 when stat fails, so a missing file never
    // matches a mode.
    auto modeOf = [](const std::string &p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
    };
    // restore_certs_from_dir returns 1 when it succeeds.
    if (restore_certs_from_dir(slot.c_str()) != 1) return 2;
    // The own pair is not taken from the slot; the installed pair and the request are.
    if (exists(certs + "/cert_pkey.pem") || exists(certs + "/cert_srv.pem")) return 3;
    // The installed pair must arrive, with the key at mode 0600. The request must be at mode 0644.
    if (!exists(certs + "/cert_fsrv.pem") || modeOf(certs + "/cert_fpkey.pem") != 0600) return 4;
    if (modeOf(certs + "/cert_req.pem") != 0644) return 5;
    // A CA copy that fails (its source is a directory) removes only that CA file.
    if (!exists(certs + "/0a1b2c3d.0") || exists(certs + "/0bad0bad.0")) return 6;
    // The 802.1x subdirectory of the slot is restored too.
    if (!exists(certs + "/802.1x/0a1b2c3d.0")) return 7;
    return 0;
}

} // namespace

// The restore from the storage slot runs under a sandbox root, which a process reads
// once: it runs in a fresh child that gets the root from the environment.
TEST(CertRestoreDeathTest, RestoreTakesTheSlotsFiles) {
    // The threadsafe style runs the test again in a new process. That child finds QMR_ROOT set,
    // skips the setup and reads the root as it starts.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char *env = std::getenv("QMR_ROOT");
    std::string root = env ? env : "";
    std::optional<TempDir> dir;
    // Only the parent, with no QMR_ROOT, builds the root and the slot. The child takes the root
    // from the environment.
    if (root.empty()) {
        dir.emplace();
        root = dir->file("root");
        std::string slot = root + "/var/slot1";
        // 0bad0bad.0 is made as a directory in the slot so that the copy of that CA fails.
        std::system(
            ("mkdir -p " + root + "/etc/certs/802.1x " + slot + "/802.1x " + slot + "/0bad0bad.0").c_str());
        // Each slot file gets a small PEM-shaped text naming itself. Only existence and modes are
        // checked, not content.
        for (const char *name : {"cert_pkey.pem", "cert_srv.pem", "cert_fpkey.pem", "cert_fsrv.pem",
                                 "cert_req.pem", "0a1b2c3d.0", "802.1x/0a1b2c3d.0"})
            std::ofstream(slot + "/" + name) << "-----BEGIN X-----\n" << name << "\n-----END X-----\n";
        // An old CA file of the same name as the failing copy is removed.
        std::ofstream(root + "/etc/certs/0bad0bad.0") << "old\n";
        // Set before EXPECT_EXIT, so the child started by it inherits the root.
        setenv("QMR_ROOT", root.c_str(), 1);
    }
    EXPECT_EXIT(std::_Exit(restoreInSandbox(root + "/var/slot1")), ::testing::ExitedWithCode(0), "");
    // Only the parent unsets the variable. Its TempDir then removes the whole tree.
    if (dir) unsetenv("QMR_ROOT");
}

// The default certificate's dates, as the start-up fills them, pass the store's check:
// a start on 29 February ends on the 28th two years on (the 29th would be refused).
TEST(CertValidate, TheDefaultFormsDatesPass) {
    // The clocks include 29 February of two leap years and 1970. Dates before 2000 are refused by
    // validate, so tlsDefaultValidity must not pass a 1970 clock through unchanged.
    struct Case {
        int year, month, day;
    } clocks[] = {{2026, 12, 10}, {2024, 2, 29}, {2028, 2, 29}, {2030, 1, 31}, {1970, 1, 1}};
    for (const Case &c : clocks) {
        struct tm now {};
        // struct tm counts years from 1900 and months from 0: 2024-2-29 becomes tm_year 124,
        // tm_mon 1, tm_mday 29.
        now.tm_year = c.year - 1900;
        now.tm_mon = c.month - 1;
        now.tm_mday = c.day;
        TlsCertForm form;
        tlsDefaultValidity(now, 2019, 5, form);
        auto text = [](int n) { return std::to_string(n); };
        // Each passing validate leaves GenReady, which would refuse the next case, so the state is
        // reset.
        certGenState = GenNone;
        setForm(text(form.startYear), text(form.startMonth), text(form.startDay), text(form.endYear),
                text(form.endMonth), text(form.endDay));
        EXPECT_EQ(cert::validate(0), 1) << c.year << "-" << c.month << "-" << c.day;
    }
    certGenState = GenNone;
    // 2026 has no 29 February, so this end date is refused.
    setForm("2024", "2", "29", "2026", "2", "29");
    EXPECT_EQ(cert::validate(0), 0);
    certGenState = GenNone;
    cert::release();
}

// Pages read the object while other requests load certificates into it and release
// it: every copy they get is one whole certificate (a self-signed one: subject and
// issuer agree), never a pool half refilled or freed, and a page that loads gets the
// copy of what it loaded.
TEST(CertView, CopiesStayWholeWhileTheObjectIsRefilled) {
    TempDir dir;
    // Each certificate carries its name as both CN and O. A view mixing two certificates therefore
    // fails the CN, O and issuer comparison.
    const std::string names[] = {"alpha-certificate", "beta"};
    std::string paths[2];
    for (int i = 0; i < 2; i++) {
        paths[i] = dir.file(names[i] + ".pem");
        // The key file is overwritten for the second certificate. Only the certificates are used.
        std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 30 -keyout " + dir.file("k.pem") +
                          " -out " + paths[i] + " -subj /CN=" + names[i] + "/O=" + names[i] + " 2>/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    certGenState = GenNone;
    std::atomic<bool> done{false};
    // torn counts every failed check, and seen counts views holding a certificate.
    std::atomic<int> torn{0}, seen{0};
    // An empty CN is accepted because the loader's release can leave the object empty.
    auto whole = [&](const std::string &cn) { return cn.empty() || cn == names[0] || cn == names[1]; };
    std::thread loader([&] {
        // 400 loads alternate between the two files. Every 7th pass (i = 0, 7, 14, ...) also
        // releases, so readers meet both a refilled object and an emptied one.
        for (int i = 0; i < 400; i++) {
            cert::load(CertCa, paths[i % 2].c_str());
            if (i % 7 == 0) cert::release();
        }
        done = true;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; r++)
        readers.emplace_back([&] {
            while (!done.load()) {
                CertView v = cert::view();
                // A whole copy has a known or empty CN, and its CN equals both the issuer's CN and
                // O.
                if (!whole(v[cert::Cn]) || v[cert::Cn] != v[cert::ICn] || v[cert::Cn] != v[cert::On]) torn++;
                char buf[128];
                // The template path through certVariable is checked as well: a negative return or
                // mixed text counts as torn.
                if (certVariable("certca_cn", buf, sizeof buf) < 0 || !whole(buf)) torn++;
                if (!v[cert::Cn].empty()) seen++;
                // A page's own load: its copy is the certificate it asked for.
                int k = seen.load() % 2;
                CertView mine;
                if (cert::load(CertCa, paths[k].c_str(), -1, &mine) != 1 || mine[cert::Cn] != names[k])
                    torn++;
            }
        });
    // The loader is joined first. done is set only after its last load, so the readers stop after
    // it.
    loader.join();
    for (std::thread &t : readers)
        t.join();
    EXPECT_EQ(torn.load(), 0);
    // At least one view held a certificate, so the readers did not only see an empty object.
    EXPECT_GT(seen.load(), 0);
    cert::release();
}

namespace {

// The child's part of the generation test: 0 when all went as it should, else the
// number of the check that failed.
int generateInSandbox() {
    ptable();
    // The daemon runs under the file mask 077; the store's modes do not follow it.
    ::umask(077);
    // The CertView serves as the form: its values are indexed by slot number.
    CertView form;
    // The start, 29 February 2048, and the end, 28 February 2050, lie on both sides of 2050.
    const std::pair<int, const char *> values[] = {{cert::Cn, "gen-unit"},
                                                   {cert::On, "Org"},
                                                   {cert::Ou, "Lab"},
                                                   {cert::Ln, "Town"},
                                                   {cert::Sn, "State"},
                                                   {cert::Ctry, "DE"},
                                                   {cert::Dc, "example/org"},
                                                   {cert::Mail, "a@example.org"},
                                                   {cert::San, "DNS:gen-unit,IP:198.18.0.1"},
                                                   {cert::SYear, "2048"},
                                                   {cert::SMon, "02"},
                                                   {cert::SDay, "29"},
                                                   {cert::EYear, "2050"},
                                                   {cert::EMon, "02"},
                                                   {cert::EDay, "28"}};
    for (const auto &[slot, text] : values)
        form.values[static_cast<size_t>(slot)] = text;
    const std::string key = certPath(CertOwnKey), pem = certPath(CertOwn);
    auto modeOf = [](const std::string &p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
    };
    // Returns null when the file is missing or holds no PEM certificate. The caller frees it.
    auto readCert = [](const std::string &p) {
        FILE *f = std::fopen(p.c_str(), "r");
        X509 *x = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
        if (f) std::fclose(f);
        return x;
    };
    // Gives the serial as hex only when it is non-negative and at least 64 bits long, otherwise
    // "". Serial 1, for example, has 1 bit, gives "" and fails check 6.
    auto serialOf = [](X509 *x) {
        BIGNUM *bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
        char *hex = bn ? BN_bn2hex(bn) : nullptr;
        std::string text = hex ? hex : "";
        bool ok = bn && !BN_is_negative(bn) && BN_num_bits(bn) >= 64;
        OPENSSL_free(hex);
        BN_free(bn);
        return ok ? text : std::string();
    };

    // Each of the two generations must pass every check, and their serials must differ (check 9).
    std::string serials[2];
    for (std::string &serial : serials) {
        // The generator moves the state from GenRunning to GenDone whether it succeeds or fails,
        // as the later failing runs check.
        certGenState = GenRunning;
        if (!generateKeyAndCertificate(form, 0, 2048) || certGenState.load() != GenDone) return 2;
        // The modes must be 0600 and 0644 even under umask 077, which would strip group and other
        // bits from a plain create.
        if (modeOf(key) != 0600 || modeOf(pem) != 0644) return 3;
        X509 *x = readCert(pem);
        if (x == nullptr) return 4;
        char subject[512];
        X509_NAME_oneline(X509_get_subject_name(x), subject, sizeof subject);
        // X509_NAME_oneline prints the subject in order. The form's fields must appear as C, ST,
        // L, O, OU, CN, both DCs and emailAddress.
        bool ok = std::strcmp(subject, "/C=DE/ST=State/L=Town/O=Org/OU=Lab/CN=gen-unit/DC=example/DC=org"
                                       "/emailAddress=a@example.org") == 0 &&
                  X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)) == 0 &&
                  X509_get_version(x) == X509_VERSION_3 && X509_verify(x, X509_get0_pubkey(x)) == 1;
        // Dates on both sides of 2050: UTCTime, then GeneralizedTime.
        ASN1_TIME *start = ASN1_TIME_new(), *end = ASN1_TIME_new();
        ASN1_TIME_set_string(start, "20480229000000Z");
        ASN1_TIME_set_string(end, "20500228000000Z");
        // The time values are compared first, then the encodings: before 2050 it must be UTCTime,
        // from 2050 GeneralizedTime.
        ok = ok && ASN1_TIME_compare(X509_get0_notBefore(x), start) == 0 &&
             ASN1_TIME_compare(X509_get0_notAfter(x), end) == 0 &&
             ASN1_STRING_type(X509_get0_notBefore(x)) == V_ASN1_UTCTIME &&
             ASN1_STRING_type(X509_get0_notAfter(x)) == V_ASN1_GENERALIZEDTIME;
        ASN1_TIME_free(start);
        ASN1_TIME_free(end);
        // The names and uses of a server certificate.
        ok = ok && X509_check_ip_asc(x, "198.18.0.1", 0) == 1 &&
             X509_check_host(x, "gen-unit", 0, 0, nullptr) == 1 &&
             X509_check_purpose(x, X509_PURPOSE_SSL_SERVER, 0) == 1 && X509_check_ca(x) == 0 &&
             X509_get0_subject_key_id(x) != nullptr && X509_get0_authority_key_id(x) != nullptr &&
             EVP_PKEY_get_bits(X509_get0_pubkey(x)) == 2048;
        // The serial is taken before X509_free, because x is not used after that.
        serial = serialOf(x);
        X509_free(x);
        if (!ok) return 5;
        if (serial.empty()) return 6;
        // After generating, the pair in the store directory must check out, and the view must show
        // the new certificate's CN.
        if (!tlsCheckCertPairIn(TlsPairOwn, certDir())) return 7;
        if (cert::view()[cert::Cn] != "gen-unit") return 8;
    }
    if (serials[0] == serials[1]) return 9;

    // The certificate cannot be written: no key is left behind, and the failure is told.
    ::unlink(key.c_str());
    ::unlink(pem.c_str());
    ::mkdir(pem.c_str(), 0755);
    // A directory now stands where the certificate goes, so writing it fails. The call returns
    // false, still reaches GenDone, removes the key and records a failure text.
    certGenState = GenRunning;
    if (generateKeyAndCertificate(form, 0, 2048) || certGenState.load() != GenDone) return 10;
    if (::access(key.c_str(), F_OK) == 0) return 11;
    if (certGenInfo().failure.empty()) return 12;

    // Once the stop has begun a key's making gives up at its next step, whatever its
    // size, and leaves nothing behind.
    ::rmdir(pem.c_str());
    // startShutDown below 0 fails the check. The loop then waits up to about 3 s (3000 × 1 ms) for
    // stopBegun.
    if (startShutDown(0) < 0) return 13;
    for (int i = 0; i < 3000 && !stopBegun(); i++)
        ::usleep(1000);
    certGenState = GenRunning;
    // Even a 4096-bit key gives up once the stop has begun, and the call leaves neither file
    // behind.
    if (generateKeyAndCertificate(form, 0, 4096) || certGenState.load() != GenDone) return 14;
    if (::access(key.c_str(), F_OK) == 0 || ::access(pem.c_str(), F_OK) == 0) return 15;
    return 0;
}

} // namespace

// The generator writes into the store under a sandbox root: in a fresh child.
TEST(CertGenerateDeathTest, SelfSignedCertificatesCarryTheFormAndFreshSerials) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char *env = std::getenv("QMR_ROOT");
    std::optional<TempDir> dir;
    // Setup runs only in the parent: an empty QMR_ROOT counts as unset. It creates the store
    // directories and a product description under proc.
    if (env == nullptr || *env == '\0') {
        dir.emplace();
        std::string root = dir->file("root");
        std::system(("mkdir -p " + root + "/etc/certs/802.1x " + root + "/proc").c_str());
        std::ofstream(root + "/proc/product_params") << "hw_project=305\nhw_major=1\n";
        setenv("QMR_ROOT", root.c_str(), 1);
    }
    // Exit code 0 means every check in generateInSandbox passed. Any other code is the number of
    // the check that failed.
    EXPECT_EXIT(std::_Exit(generateInSandbox()), ::testing::ExitedWithCode(0), "");
    if (dir) unsetenv("QMR_ROOT");
}
