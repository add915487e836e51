// The certificate pages: the store's overview with the CA list and the EAP choice, the
// pages that show one certificate, the generation of a self-signed certificate or a
// request with its progress, and the uploads (CA, S/MIME, PKCS#12, the signed answer to
// the appliance's request).
//
// A handler loads the certificate it shows and puts a copy of its attributes into the
// page's own variables, so the page never reads the shared object while another request
// or the generator refills it.

#include "core/catalogue.h"
#include "core/sysinfo.h"
#include "core/sysroot.h"
#include "core/ticks.h"
#include "core/tls.h"
#include "core/tls_internal.h"
#include "core/utils_file.h"
#include "web/cert.h"
#include "web/cert_internal.h"
#include "web/http.h"
#include "web/pages.h"
#include "web/webtext.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Passes on cert::view() unchanged to callers outside this file.
CertView certPageView() {
    return cert::view();
}

namespace {

// uploadPage shows this whenever none of its four upload branches ends on a result page. It is
// passed through getmuText before it is shown.
const char *const CouldNotInstall =
    "The certificate could not be installed. The cause is unknown.<br>It may have an "
    "incorrect format. Make sure that it is encoded in Base64.";

// The attributes of the view as the page's variables prefix + name (HTML-escaped).
void setCertVars(HttpConnection &c, const char *prefix, const CertView &v) {
    // Every attribute slot gets its variable, even one whose text is empty. The name is the prefix
    // followed by the slot's attribute name.
    for (int i = 0; i < cert::SlotCount; i++) {
        std::string name = std::string(prefix) + cert::attributeNames[i];
        c.setVarEscaped(name.c_str(), v[i].c_str());
    }
    // The key size is always set as a decimal number. For example, prefix "certself_" with 2048
    // bits gives certself_bits = "2048".
    c.setVarf((std::string(prefix) + "bits").c_str(), "%d", v.keyBits);
    // The text variable is set only when the view carries a request text, so for a plain
    // certificate it stays unset.
    if (!v.requestText.empty())
        c.setVarEscaped((std::string(prefix) + "text").c_str(), v.requestText.c_str());
}

// Loads the file and copies its attributes into the page; false when it does not load.
bool showLoaded(HttpConnection &c, int selector, const char *prefix) {
    cert::get();
    CertView v;
    // A null path and -1 leave the choice of file to the selector alone. On failure nothing is
    // set, and the handlers then return -1 instead of the template.
    if (!cert::load(selector, nullptr, -1, &v)) return false;
    setCertVars(c, prefix, v);
    return true;
}

// Points the message page's refresh at target after delay seconds. showMessage turns the delay
// into the page's HowLong variable.
int messagePage(HttpConnection &c, const char *target, int delay, const std::string &message) {
    c.refreshTarget = target;
    c.refreshDelay = delay;
    return HttpPages::showMessage(c, message.c_str());
}

// ---------------------------------------------------------------- the overview

// The entries of the installed chain: "FChain_K" is the subject, one entry a line.
void setChainVariables(HttpConnection &c) {
    // The chain is read fresh from the installed certificate file on every call. Each X509 in the
    // vector is owned here and freed once its entry is built.
    std::vector<X509 *> chain = certReadChain(certPath(CertInstalled), 16);
    int k = 0;
    for (X509 *x : chain) {
        const X509_NAME *name = X509_get_subject_name(x);
        std::string text;
        for (int i = 0; i < X509_NAME_entry_count(name); i++) {
            const X509_NAME_ENTRY *e = X509_NAME_get_entry(name, i);
            int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
            // An attribute whose object has no known NID is shown with the key "?".
            const char *key = nid != NID_undef ? OBJ_nid2sn(nid) : "?";
            unsigned char *utf8 = nullptr;
            // ASN1_STRING_to_UTF8 allocates the buffer. A result of zero or below gives an empty
            // value, and OPENSSL_free is called in either case.
            int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
            std::string value =
                n > 0 ? std::string(reinterpret_cast<char *>(utf8), static_cast<size_t>(n)) : "";
            OPENSSL_free(utf8);
            // Escaping happens before the length test below, so the limit counts escaped text. For
            // example, "&" counts as the five characters of "&amp;".
            std::string entry = htmlEscaped((std::string(key) + "=" + value).c_str());
            // Entries after the first are preceded by the character reference &#10;, whose five
            // characters count toward the limit too.
            if (!text.empty()) entry = "&#10;" + entry;
            // The first entry that would take the text past 254 characters ends the subject. With
            // 250 characters so far, "&#10;CN=x" (9 characters) makes 259, so it and every later
            // entry are dropped.
            if (text.size() + entry.size() > 254) break;
            text += entry;
        }
        // Numbering starts at 1, so k ends as the number of certificates listed.
        c.setVarIndexed("FChain_", ++k, text.c_str());
        X509_free(x);
    }
    // The count is 0 when the chain file yields no certificate.
    c.setVarf("FChain#", "%d", k);
}

} // namespace

// Works in two passes over one snapshot of the CA directory. The first pass applies a submitted
// form's EAP choices by adding or removing links in the EAP directory. The second publishes one
// indexed set of variables for each CA file that loads. The names are copied out before
// list.clear(), so both passes see the same list even though files are linked, unlinked or deleted
// in between.
void setCaCertVariables(HttpConnection &c) {
    std::string dir = certDir(), eapDir = certEapDir();
    DirList list;
    int count = list.scanDirsFirst(dir.c_str());
    std::vector<std::string> names;
    for (int i = 0; i < count; i++)
        if (const char *n = list.name(i)) names.emplace_back(n);
    list.clear();

    // The EAP choice of the form: "0EAP_I" names a CA (its hash), "1EAP_I" marks it.
    for (int i = 1; i <= static_cast<int>(names.size()); i++) {
        char field[24];
        std::snprintf(field, sizeof field, "0EAP_%d", i);
        const char *hash = c.formValue(field);
        // A missing field, or a value certHashName rejects, skips this index. The file name is
        // then built as the hash plus ".0".
        if (!certHashName(hash, false)) continue;
        // Rewrites the buffer in place, turning for example "0EAP_3" into "1EAP_3", the box that
        // belongs to the same CA.
        field[0] = '1';
        std::string file = std::string(hash) + ".0";
        std::string link = eapDir + "/" + file;
        struct stat st {};
        // lstat rather than stat, so a link whose target is gone still counts as present and can
        // still be removed.
        bool linked = ::lstat(link.c_str(), &st) == 0;
        // A checked box makes a link only if none exists and the CA file is present. The relative
        // target "../<hash>.0" is resolved from the link's own directory. An unchecked box removes
        // an existing link.
        if (c.formValue(field) != nullptr) {
            if (!linked && ::access((dir + "/" + file).c_str(), F_OK) == 0)
                if (::symlink(("../" + file).c_str(), link.c_str()) != 0) std::perror("symlink");
        } else if (linked) {
            ::unlink(link.c_str());
        }
    }

    // The CA certificates; a file that does not load leaves the store.
    int k = 0;
    // Only names that certHashName accepts in its ".0" form are treated as CA files; any other
    // entry in the directory is left alone.
    for (const std::string &name : names) {
        if (!certHashName(name.c_str(), true)) continue;
        std::string path = dir + "/" + name;
        CertView v;
        if (!cert::load(CertCa, path.c_str(), -1, &v)) {
            delete_cert_file(CertCa, name.c_str());
            continue;
        }
        // k counts only files that loaded, so the indices run 1, 2, 3 with no gaps left by removed
        // files.
        k++;
        struct stat st {};
        bool linked = ::lstat((eapDir + "/" + name).c_str(), &st) == 0;
        // Equal subject and issuer hashes mark a self-signed root. Only a root gets the root tick
        // and can show as chosen for EAP.
        if (v.subjectHash == v.issuerHash) {
            if (linked) c.setVarIndexed("CAcertEAP_", k, "1");
            c.setVarIndexed("CAcertRoot_", k, "&radic;");
        }
        c.setVarIndexed("CAcertCN_", k, htmlEscaped(v[cert::Cn].c_str()).c_str());
        // Both hashes are printed as at least eight zero-padded hex digits, so 0x1a2b3c gives
        // "001a2b3c".
        c.setVarIndexedf("CAcertOHash_", k, "%08lx", v.subjectHash);
        c.setVarIndexed("CAcertIss_", k, htmlEscaped(v[cert::ICn].c_str()).c_str());
        c.setVarIndexedf("CAcertIHash_", k, "%08lx", v.issuerHash);
        c.setVarIndexed("CAcertExp_", k, htmlEscaped(v[cert::End].c_str()).c_str());
    }
    // CAcerts# is the number of CA files that loaded.
    c.setVarf("CAcerts#", "%d", k);
}

namespace {

// Performs at most one deletion per request: the first of delCer, delFor, delMim, delete_ca and
// delReq found in the form. The chain and the CA list are built afterwards, so the page shows the
// store as it is after that deletion.
int certificatePage(HttpConnection &c, const PageEntry &) {
    cert::get();
    int result = PageTemplate;
    if (c.formValue("delCer")) {
        delete_cert_file(CertOwn);
        delete_cert_file(CertOwnKey);
        // The page cannot be answered over the connection whose certificate is gone.
        result = c.isTls() ? PageServerError : PageTemplate;
    } else if (c.formValue("delFor")) {
        // The installed certificate is removed together with its key.
        delete_cert_file(CertInstalled);
        delete_cert_file(CertInstalledKey);
    } else if (c.formValue("delMim")) {
        delete_cert_file(CertMime);
    } else if (const char *ca = c.formValue("delete_ca")) {
        // Only a CA file name: 8 lower-case hex digits and ".0".
        if (certHashName(ca, true)) delete_cert_file(CertCa, ca);
    } else if (c.formValue("delReq")) {
        delete_cert_file(CertRequest);
        // The installed key goes as well when the installed certificate file's size is zero or
        // below, so the key does not remain without an installed certificate.
        if (fileSize(certPath(CertInstalled).c_str()) <= 0) delete_cert_file(CertInstalledKey);
    }
    setChainVariables(c);
    cert::release();
    setCaCertVariables(c);
    return result;
}

// Shows one CA file, chosen by the hash in "name". "no" is only the number shown in the title.
int showCaPage(HttpConnection &c, const PageEntry &) {
    const char *name = c.formValue("name");
    const char *no = c.formValue("no");
    bool eap = c.formValue("eap") != nullptr;
    int number = 0;
    if (no != nullptr) {
        char *end = nullptr;
        // "no" must be all decimal digits and between 1 and 9999. "3" gives 3, while "3a", "0", ""
        // and "10000" leave number at 0 and lead to the error page.
        long n = std::strtol(no, &end, 10);
        if (end != no && *end == '\0' && n > 0 && n < 10000) number = static_cast<int>(n);
    }
    if (!certHashName(name, false) || number <= 0)
        return messagePage(c, "/security/certificate.html", 4, getmuText("Unable to open certificate"));
    std::string path = certDir() + "/" + name + ".0";
    cert::get();
    CertView v;
    // A file under 100 bytes is refused before any parsing is tried.
    if (fileSize(path.c_str()) < 100 || !cert::load(CertCa, path.c_str(), -1, &v))
        return messagePage(c, "/security/certificate.html", 4, getmuText("Unable to open certificate"));
    setCertVars(c, "certca_", v);
    c.setVar("CAcertOHash", name);
    char text[160];
    // The title depends on the root test. A root shows the EAP wording when "eap" is present and
    // the root wording otherwise. A non-root always shows the plain numbered title, though EAP is
    // still set below. Each translated format must keep one %d for number, and a title over 160
    // bytes is cut by snprintf.
    if (v.subjectHash == v.issuerHash) {
        c.setVar("CaCertRoot", "1");
        std::snprintf(text, sizeof text,
                      getmuText(eap ? "EAP 802.1x certificate %d" : "CA certificate %d (root certificate)"),
                      number);
    } else {
        std::snprintf(text, sizeof text, getmuText("CA certificate %d"), number);
    }
    c.setVarEscaped("CaCertiNo", text);
    if (eap) c.setVar("EAP", "1");
    return PageTemplate;
}

// Returns -1 in place of the template when the own certificate does not load.
int showOwnPage(HttpConnection &c, const PageEntry &) {
    return showLoaded(c, CertOwn, "certself_") ? PageTemplate : -1;
}

int showInstalledPage(HttpConnection &c, const PageEntry &) {
    // pageN selects the chain entry from 1 to 15; anything else falls back to 1. The index rides
    // in the selector's bits from 8 up, so n = 3 gives CertInstalled | 0x300, and CIdx tells the
    // page which entry it shows.
    int n = c.pageN > 0 && c.pageN < 16 ? c.pageN : 1;
    c.setVarf("CIdx", "%d", n);
    return showLoaded(c, CertInstalled | (n << 8), "certClPub_") ? PageTemplate : -1;
}

int showMimePage(HttpConnection &c, const PageEntry &) {
    return showLoaded(c, CertMime, "certmime_") ? PageTemplate : -1;
}

int showRequestPage(HttpConnection &c, const PageEntry &) {
    return showLoaded(c, CertRequest, "certrequ_") ? PageTemplate : -1;
}

// ---------------------------------------------------------------- generation

// The form of a new self-signed certificate, with the default validity of two years.
int selfSignedFormPage(HttpConnection &c, const PageEntry &) {
    // The default dates start from today's local date. tm_year counts from 1900 and tm_mon from 0,
    // hence the two corrections before tlsDefaultValidity fills form.
    time_t now = std::time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    TlsCertForm form;
    tlsDefaultValidity(t, t.tm_year + 1900, t.tm_mon + 1, form);
    // Years have four digits; months and days have two, zero-padded, so month 3 shows as "03".
    c.setVarf("DefSYear", "%04d", form.startYear);
    c.setVarf("DefSMon", "%02d", form.startMonth);
    c.setVarf("DefSDay", "%02d", form.startDay);
    c.setVarf("DefEYear", "%04d", form.endYear);
    c.setVarf("DefEMon", "%02d", form.endMonth);
    c.setVarf("DefEDay", "%02d", form.endDay);
    return PageTemplate;
}

// Shows the generator's progress and refreshes the same page every 2 seconds. The browser keeps
// asking until the state is no longer GenReady or GenRunning.
int progressPage(HttpConnection &c) {
    CertGenInfo info = certGenInfo();
    // The tick difference divided by 100 gives the seconds shown, so 1234 ticks show as 12. A
    // negative difference shows as 0.
    int64_t seconds = (sysTicks() - info.startTick) / 100;
    char detail[160];
    std::snprintf(detail, sizeof detail, getmuText("Key size: %d bits. Time elapsed: %d seconds."), info.bits,
                  static_cast<int>(seconds < 0 ? 0 : seconds));
    HttpPages::setRefreshToCurrent(c);
    c.refreshDelay = 2;
    std::string message = std::string(getmuText("The certificate is being generated.")) + "<br>" + detail;
    return HttpPages::showMessage(c, message.c_str());
}

// Serves both certgen.cgi and certreq.cgi, told apart by "certreq" in the URL. There are three
// cases, checked in order. A generation under way shows progress, whatever the form holds. A visit
// without a submit shows the outcome of the last generation. A submit fills the shared object from
// the form and starts the generator.
int generatePage(HttpConnection &c, const PageEntry &entry) {
    cert::get();
    bool requestPage = std::strstr(entry.url, "certreq") != nullptr;
    int state = certGenState.load();
    if (state == GenReady || state == GenRunning) return progressPage(c);

    bool submit = c.formValue("sub_cert") != nullptr || (c.formValue("sub_req") != nullptr);
    if (!submit) {
        // The end of a generation: its certificate or request, or why it failed.
        CertGenInfo info = certGenInfo();
        // A failure text counts only in state GenDone. It passes through getmuText and is escaped
        // before it joins the message, which leads back to the form after 10 seconds.
        if (state == GenDone && !info.failure.empty()) {
            std::string message = std::string(getmuText("The certificate could not be generated.")) + "<br>" +
                                  htmlEscaped(getmuText(info.failure.c_str()));
            return messagePage(c, requestPage ? "/security/rqcert.html" : "/security/sscert.html", 10,
                               message);
        }
        const char *page = requestPage ? "/security/showrequ.html" : "/security/showcert.html";
        // Otherwise the result is loaded from its file, and -1 is returned when none loads.
        if (!showLoaded(c, requestPage ? CertRequest : CertOwn, requestPage ? "certrequ_" : "certself_"))
            return -1;
        return show_page(c, page);
    }

    // kind 0 stands for the self-signed certificate and CertRequest for the request. sub_cert wins
    // when both buttons are present.
    int kind = c.formValue("sub_cert") != nullptr ? 0 : CertRequest;
    const char *formPage = kind == 0 ? "/security/sscert.html" : "/security/rqcert.html";
    const char *bitsText = c.formValue("RSAbits");
    // Without an RSAbits field the size stays 2048. Any text other than the three listed sizes
    // sets bitsOk false and ends on the error message.
    int bits = 2048;
    bool bitsOk = true;
    // Only the sizes the form offers: a size from outside, taken as it came, could keep
    // the generator busy for days or give a key too weak to protect anything.
    if (bitsText != nullptr) {
        bitsOk = std::strcmp(bitsText, "2048") == 0 || std::strcmp(bitsText, "3072") == 0 ||
                 std::strcmp(bitsText, "4096") == 0;
        if (bitsOk) bits = std::atoi(bitsText);
    }
    // The form replaces whatever the object held: a field left empty stays empty.
    cert::lock();
    // The clearing and all the sets below run inside one lock/unlock pair.
    cert *object = cert::get();
    object->clearAttributes();
    bool stored = true;
    for (int i = 0; i < cert::SlotCount; i++) {
        std::string field = std::string("self_") + cert::attributeNames[i];
        const char *value = c.formValue(field.c_str());
        // setAttribut is called before && tests stored, so one rejected field does not stop later
        // fields from being set. stored only records that some field failed.
        if (value != nullptr && *value != '\0') stored = object->setAttribut(i, value) && stored;
    }
    cert::unlock();
    // A bad size, a rejected field or a false validate(kind) each lead to the error message below.
    if (bitsOk && stored && cert::validate(kind)) {
        cert::lock();
        // The key size is stored in the shared object under the lock before the generator is
        // started.
        cert::get()->keyBits = bits;
        cert::unlock();
        // The refresh goes back to the same .cgi, which then finds the generation under way and
        // answers with progressPage. If the generator does not start, the error message follows.
        if (start_cert_generator(bits)) {
            c.refreshTarget = requestPage ? "/security/certreq.cgi" : "/security/certgen.cgi";
            c.refreshDelay = 2;
            char detail[160];
            std::snprintf(detail, sizeof detail, getmuText("Key size: %d bits. Time elapsed: %d seconds."),
                          bits, 0);
            std::string message =
                std::string(getmuText("Starting to generate a new certificate.")) + "<br>" + detail;
            return HttpPages::showMessage(c, message.c_str());
        }
    }
    // Leads back to the form after 2 seconds.
    return messagePage(
        c, formPage, 2,
        getmuText("One ore more required fields have not been completed or have been completed "
                  "incorrectly."));
}

// ---------------------------------------------------------------- uploads

// The signed answer to the request: installed only when it matches the request's key.
bool installSigned(HttpConnection &c) {
    // Order matters. The key is read and the upload checked against it before anything is
    // installed. The installed key is written before the signed file is renamed over the installed
    // certificate. The copies to the SD card come last.
    std::string keyText, upload;
    if (!certReadFile(certPath(CertRequestKey), keyText)) return false;
    // The PEM key is parsed from memory and the BIO freed at once. A null BIO yields a null key,
    // which fails the match.
    BIO *kb = BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size()));
    EVP_PKEY *key = kb ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(kb);
    bool match = false;
    if (key != nullptr && ::lseek(c.uploadFd, 0, SEEK_SET) == 0) {
        // The upload's first certificate against the key, before anything is written.
        char path[64];
        // certReadChain takes a path, so the open upload is reached as /proc/self/fd/N. Only its
        // first certificate is tested against the key.
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", c.uploadFd);
        std::vector<X509 *> certs = certReadChain(path, 1);
        match = !certs.empty() && X509_check_private_key(certs[0], key) == 1;
        for (X509 *x : certs)
            X509_free(x);
    }
    EVP_PKEY_free(key);
    // Clears the errors that parsing may have left on OpenSSL's error queue for this thread, so
    // later OpenSSL calls do not meet them.
    ERR_clear_error();
    if (!match) return false;
    if (!certInstall(CertSigned, c.uploadFd)) return false;
    // A signed file that fails the request pair check or does not load is deleted again.
    if (!tlsCheckCertPair(TlsPairRequest) || !cert::load(CertSigned)) {
        delete_cert_file(CertSigned);
        return false;
    }
    // The request's key becomes the installed key, the signed certificate the installed
    // certificate.
    std::string signedPath = certPath(CertSigned), installedPath = certPath(CertInstalled);
    // The key file gets mode 0600, readable and writable by its owner only. If writing it fails,
    // the signed file is not renamed.
    if (!certWriteFile(certPath(CertInstalledKey), keyText, 0600)) return false;
    // The rename replaces the installed certificate with the signed one.
    if (::rename(signedPath.c_str(), installedPath.c_str()) != 0) return false;
    copyToSdCard(certPath(CertInstalledKey).c_str());
    copyToSdCard(installedPath.c_str());
    return true;
}

// One handler for the four store URLs, with the branch chosen by the name the URL contains. Every
// branch needs an open upload, a cert object and a successful rewind. Any path that does not
// return a result page ends on the CouldNotInstall message.
int uploadPage(HttpConnection &c, const PageEntry &entry) {
    const char *url = entry.url;
    bool ok = false;
    if (c.uploadFd >= 0 && cert::get() != nullptr && ::lseek(c.uploadFd, 0, SEEK_SET) == 0) {
        if (std::strstr(url, "certpstore")) {
            // The password is taken from the upload itself before the import.
            std::string password = pkcs12Password(c.uploadFd);
            CertView v;
            if (importPkcs12(c.uploadFd, password.c_str()) && tlsCheckCertPair(TlsPairInstalled) &&
                cert::load(CertInstalled | (1 << 8), nullptr, -1, &v)) {
                setCertVars(c, "certClPub_", v);
                c.setVar("CIdx", "1");
                return show_page(c, "/security/showforgN.html");
            }
            ::close(c.uploadFd);
            // A failed PKCS#12 import closes the upload here and marks it -1.
            c.uploadFd = -1;
        } else if (std::strstr(url, "certdstore")) {
            CertView v;
            // installSigned returns false on a key mismatch or any failed step, leaving the
            // installed files as they were up to that step.
            if (installSigned(c) && cert::load(CertInstalled | (1 << 8), nullptr, -1, &v)) {
                setCertVars(c, "certClPub_", v);
                c.setVar("CIdx", "1");
                return show_page(c, "/security/showforgN.html");
            }
        } else if (std::strstr(url, "certmstore")) {
            CertView v;
            if (certInstall(CertMime, c.uploadFd, nullptr, &v)) {
                setCertVars(c, "certmime_", v);
                return show_page(c, "/security/showmime.html");
            }
        } else if (std::strstr(url, "certcastore")) {
            unsigned long hash = 0;
            // Only a result of 1 counts as installed. hash receives the CA's hash, which names its
            // file.
            ok = certInstall(CertCa, c.uploadFd, &hash) == 1;
            if (ok) {
                ::close(c.uploadFd);
                // On success the upload is closed and marked -1 before the page is built.
                c.uploadFd = -1;
                char name[16];
                // The hash as eight zero-padded hex digits, the same form as the CA list's file
                // names.
                std::snprintf(name, sizeof name, "%08lx", hash);
                CertView v;
                // If the new file does not load, the page still appears, only without the certca_
                // variables.
                if (cert::load(CertCa, (certDir() + "/" + name + ".0").c_str(), -1, &v))
                    setCertVars(c, "certca_", v);
                c.setVar("CaCertiNo", getmuText("CA certificate"));
                c.setVar("CAcertOHash", name);
                return show_page(c, "/security/showca.html");
            }
        }
    }
    return messagePage(c, "/security/certificate.html", 4, getmuText(CouldNotInstall));
}

int cleanCertsPage(HttpConnection &c, const PageEntry &) {
    // Deletes every selector from 0 through CertTemp, then shows the information index.
    for (int i = 0; i <= CertTemp; i++)
        delete_cert_file(i);
    return show_page(c, "/info/index.html");
}

// Runs during this file's static initialization, setting certVariableHook to certVariable.
[[maybe_unused]] const bool hookInstalled = [] {
    certVariableHook = certVariable;
    return true;
}();

} // namespace

// certgen.cgi and certreq.cgi share generatePage, and the four store URLs share uploadPage; both
// handlers tell their cases apart by the URL.
WEB_PAGE("/security/certificate.html", certificatePage);
WEB_PAGE("/security/showca.html", showCaPage);
WEB_PAGE("/security/showcert.html", showOwnPage);
WEB_PAGE("/security/showforgN.html", showInstalledPage);
WEB_PAGE("/security/showmime.html", showMimePage);
WEB_PAGE("/security/showrequ.html", showRequestPage);
WEB_PAGE("/security/sscert.html", selfSignedFormPage);
WEB_PAGE("/security/certgen.cgi", generatePage);
WEB_PAGE("/security/certreq.cgi", generatePage);
WEB_PAGE("/security/certcastore.cgi", uploadPage);
WEB_PAGE("/security/certmstore.cgi", uploadPage);
WEB_PAGE("/security/certdstore.cgi", uploadPage);
WEB_PAGE("/security/certpstore.cgi", uploadPage);
WEB_PAGE("/info/cleancerts", cleanCertsPage);
