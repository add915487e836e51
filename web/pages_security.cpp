// The security pages: the TLS state of the web connection and of the other TLS
// clients, the login-session usage, the port power page and the per-port USB security
// pages (power, VLAN binding, access mode, port keys and their validity, allowed ids,
// tag and description).

#include "core/catalogue.h"
#include "core/param.h"
#include "core/ptable.h"
#include "core/sysinfo.h"
#include "core/tls.h"
#include "notify/mail_conn.h"
#include "notify/webdav_client.h"
#include "param_catalogue.h"
#include "usbserver/usb_device.h"
#include "usbserver/usb_server.h"
#include "web/http.h"
#include "web/pages.h"
#include "web/pages_status.h"
#include "web/sessions.h"
#include "web/webtext.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <pthread.h>

namespace {

// Caps the product's port count at UsbMaxPorts, so the parameter lookups and the key index
// arithmetic below never go past the ports that have parameters.
int usbPortCount() {
    return static_cast<int>(std::min<uint32_t>(productParams().usbPorts, UsbMaxPorts));
}

// Only these product ids show the key validity choices and the keep-alive fields on a port page;
// portPage looks up the pkvalid and pkalive parameters only when this is true.
bool hasKeyValidity() {
    unsigned id = productParams().productId;
    return id == 287 || id == 294 || id == 295 || id == 307;
}

// The number after a parameter family's prefix, -1 when the name is not of it.
int familyIndex(const char *name, const char *prefix) {
    // The prefix must be followed by a digit from 1 to 9, so "zqn_tag_0", "zqn_tag_-1" and
    // "zqn_tag_x" all give -1.
    size_t n = std::strlen(prefix);
    if (std::strncmp(name, prefix, n) != 0 || name[n] < '1' || name[n] > '9') return -1;
    char *end = nullptr;
    // The whole rest of the name must be the number: "zqn_tag_3a" stops early at 'a' and gives -1,
    // and values above 1000 (including an overflowing strtol) give -1 too.
    long v = std::strtol(name + n, &end, 10);
    return *end == '\0' && v <= 1000 ? static_cast<int>(v) : -1;
}

// usb.html stores only the ports' power settings.
bool powerField(const char *name, int) {
    // The port argument is ignored, so the power field of any port passes, as usb.html sets all
    // ports at once.
    return familyIndex(name, "zqn_ppwr_") > 0;
}

// A port page stores only the parameters of its own port.
bool portField(const char *name, int port) {
    // Each port has two key slots: port n uses index n and index n + ports. For example, with 4
    // ports, page 2 may store zqn_pkkey_2 and zqn_pkkey_6.
    int ports = usbPortCount();
    for (const char *prefix :
         {"zqn_ppwr_", "zqn_2vlan_", "zqn_accctrl_", "zqn_vendprodIDs_", "zqn_tag_", "zqn_dscr_"})
        if (familyIndex(name, prefix) == port) return true;
    for (const char *prefix : {"zqn_pkkey_", "zqn_pkvalid_", "zqn_pkalive_"}) {
        int k = familyIndex(name, prefix);
        if (k == port || k == port + ports) return true;
    }
    return false;
}

// Applies the page's form; below the administrator level only the page's own
// parameters are stored (a USB manager cannot set passwords through a port page).
int applyLimitedForm(HttpConnection &c, bool (*allowed)(const char *, int), int port) {
    // Level 4 and above keeps the whole form; below it, keepOnlyFields drops every parameter field
    // that allowed rejects for this port, before anything is stored.
    if (c.renderLevel() < 4) keepOnlyFields(c, allowed, port);
    return applyFormAction(c);
}

std::string cipherDescription(const SSL_CIPHER *cipher) {
    // The buffer is one byte larger than the size given to SSL_CIPHER_description, and the last
    // byte is set to zero afterwards. The text is therefore terminated even when the call writes
    // nothing, including for a null cipher.
    char text[141] = "";
    if (cipher) SSL_CIPHER_description(cipher, text, 140);
    text[140] = '\0';
    // The description ends in a line feed.
    size_t n = std::strlen(text);
    // Blanks and line feeds are trimmed from the end, so an all-blank description becomes an empty
    // string.
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == ' '))
        text[--n] = '\0';
    return text;
}

int sslPage(HttpConnection &c, const PageEntry &e) {
    // The form runs first; any result other than the template (a redirect or an error) is returned
    // as it is, and no variables are set.
    int r = applyFormAction(c);
    if (r != PageTemplate) return r;
    // Both TLS pages share this handler; only the details page lists the library version and the
    // cipher suites.
    bool details = std::strcmp(e.url, "/security/details.html") == 0;
    if (c.isTls()) {
        SSL *ssl = c.tcp->tls;
        if (details) {
            // "OpenSSL 3.0.x 1 Sep 2022" shows as "3.0.x, 1 Sep 2022".
            std::string version = OpenSSL_version(OPENSSL_VERSION);
            size_t first = version.find(' ');
            std::string rest = first == std::string::npos ? version : version.substr(first + 1);
            size_t second = rest.find(' ');
            // Cut and appended rather than insert(): GCC 12 takes the inlined insert for
            // an overlapping copy of impossible length (-Wrestrict, a known false positive).
            if (second != std::string::npos) rest = rest.substr(0, second).append(",").append(rest, second);
            c.setVarEscaped("SSLEAY_VERSION", rest.c_str());
            // On a server connection this is the list the client offered. When no such list is
            // available, the session's own configured list is shown instead; when there is
            // neither, the table has zero rows.
            STACK_OF(SSL_CIPHER) *suites = SSL_get_client_ciphers(ssl);
            if (suites == nullptr) suites = SSL_get_ciphers(ssl);
            int count = suites ? sk_SSL_CIPHER_num(suites) : 0;
            std::string row;
            int rows = 0;
            for (int i = 0; i < count; i++) {
                const SSL_CIPHER *suite = sk_SSL_CIPHER_value(suites, i);
                char cell[256];
                std::snprintf(cell, sizeof cell, "<td>%s+%s</td>", SSL_CIPHER_get_name(suite),
                              SSL_CIPHER_get_version(suite));
                row += cell;
                // Two suites go in each row, and an odd last suite gets a row of its own. For
                // example, 5 suites give rows 0 (suites 0 and 1), 1 (suites 2 and 3) and 2 (suite
                // 4), so Ciphers# is 3.
                if (i % 2 == 1 || i == count - 1) {
                    c.setVarIndexed("Ciphers_", rows++, row.c_str());
                    row.clear();
                }
            }
            c.setVarf("Ciphers#", "%d", rows);
        }
        // CipherInfo is set only on a TLS connection with a negotiated cipher; a plain HTTP
        // request leaves it unset.
        const SSL_CIPHER *current = SSL_get_current_cipher(ssl);
        if (current) c.setVarEscaped("CipherInfo", cipherDescription(current).c_str());
    }
    const char *levels[] = {N_("Low"), N_("Medium"), N_("High"), N_("Any")};
    int security = p_security->value();
    // Values 1 to 4 map to the levels array in order; any other value leaves EncLevel unset.
    if (security >= 1 && security <= 4) {
        const char *level = getmuText(levels[security - 1]);
        if (tlsLegacyLoaded())
            c.setVarf("EncLevel", "%s &nbsp; (+ %s )", level, getmuText("Legacy"));
        else
            c.setVar("EncLevel", level);
    }
    // The last ciphers of the other TLS clients (USB server, POP3, SMTP, WebDAV) are shown whether
    // or not this page was reached over TLS.
    c.setVarEscaped("ZqnSSL", usbLastCipher().c_str());
    c.setVarEscaped("Pop3SSL", lastMailCipher(false).c_str());
    c.setVarEscaped("SmtpSSL", lastMailCipher(true).c_str());
    char webdav[WebDavCipherSize];
    webdavCipherText(webdav, sizeof webdav);
    c.setVarEscaped("WDavSSL", webdav);
    return PageTemplate;
}

int httpPage(HttpConnection &c, const PageEntry &) {
    int r = applyFormAction(c);
    if (r != PageTemplate) return r;
    int administrators = 0, users = 0;
    // Logged-in sessions are counted by level; UsedSess is their sum and AvailSess a fixed 16.
    sessionStore().countLogged(administrators, users);
    c.setVarf("AdmOpenSess", "%d", administrators);
    c.setVarf("AnyOpenSess", "%d", users);
    c.setVarf("UsedSess", "%d", administrators + users);
    c.setVarf("AvailSess", "%d", 16);
    return PageTemplate;
}

int usbPage(HttpConnection &c, const PageEntry &) {
    // usb.html may store only power settings when below the administrator level, after which the
    // shared port table fills the page.
    int r = applyLimitedForm(c, powerField, 0);
    if (r != PageTemplate) return r;
    return writeUsbPortTable(c);
}

int authenticationPage(HttpConnection &c, const PageEntry &) {
    int r = applyFormAction(c);
    if (r != PageTemplate) return r;
    setCaCertVariables(c);
    return PageTemplate;
}

std::string textOf(Param *p) {
    // A missing parameter and one without a value both give an empty string.
    if (p == nullptr || !p->hasValue()) return "";
    char text[512] = "";
    p->toText(text, sizeof text, false);
    return text;
}

// The choice marker "<prefix><index>" = "1" of an enumeration's current option.
void setChoice(HttpConnection &c, const char *prefix, Param *p) {
    auto *list = static_cast<P3List *>(p);
    int current = list->current();
    // An index outside the option list marks option 0. For example, current 5 with 3 options sets
    // "<prefix>0".
    if (current < 0 || current >= list->optionCount()) current = 0;
    c.setVarIndexed(prefix, current, "1");
}

int portPage(HttpConnection &c, const PageEntry &) {
    int ports = usbPortCount();
    int n = c.pageN;
    // The port number comes from the page's N; a page outside 1 to the port count gets a server
    // error before any form is applied.
    if (n < 1 || n > ports) return PageServerError;
    Ptable &t = ptable();
    Param *power = t.find("zqn_ppwr_", 9, n), *vlan = t.find("zqn_2vlan_", 10, n),
          *access = t.find("zqn_accctrl_", 12, n), *key1 = t.find("zqn_pkkey_", 10, n),
          *ids = t.find("zqn_vendprodIDs_", 16, n), *tag = t.find("zqn_tag_", 8, n),
          *dscr = t.find("zqn_dscr_", 9, n), *key2 = t.find("zqn_pkkey_", 10, n + ports);
    // Every parameter is checked before the form runs, so a page with a missing parameter stores
    // nothing at all.
    if (!power || !vlan || !access || !key1 || !ids || !tag || !dscr || !key2) return PageServerError;
    bool validity = hasKeyValidity();
    Param *valid1 = nullptr, *valid2 = nullptr, *alive1 = nullptr, *alive2 = nullptr;
    if (validity) {
        valid1 = t.find("zqn_pkvalid_", 12, n);
        valid2 = t.find("zqn_pkvalid_", 12, n + ports);
        alive1 = t.find("zqn_pkalive_", 12, n);
        alive2 = t.find("zqn_pkalive_", 12, n + ports);
        if (!valid1 || !valid2 || !alive1 || !alive2) return PageServerError;
    }
    // The form is applied only after the lookups, so the values shown below are those after this
    // request's changes.
    int r = applyLimitedForm(c, portField, n);
    if (r != PageTemplate) return r;
    c.setVarf("Slot", "%d", n);
    if (textOf(power) == "on") {
        std::string list;
        bool first = true;
        // Devices are listed only while the port's power setting is "on".
        for (int i = 0; i < std::clamp(usbDeviceCount.load(), 0, UsbDeviceTableSize); i++) {
            UsbDevice &e = usbDeviceTable[i];
            // A lock-free look skips free entries cheaply; state is read again under the lock,
            // since the device may leave in between.
            if (e.state.load() <= 1) continue;
            // The entry's fields as one snapshot under its lock.
            pthread_mutex_lock(&e.mutex);
            bool here = e.state.load() > 1 && e.port == n;
            int vid = e.vendorId & 0xffff, pid = e.productId & 0xffff;
            std::string manu(e.manufacturer, strnlen(e.manufacturer, sizeof e.manufacturer));
            std::string prod(e.product, strnlen(e.product, sizeof e.product));
            std::string serial(e.serial, strnlen(e.serial, sizeof e.serial));
            pthread_mutex_unlock(&e.mutex);
            // The list stops growing past 68 characters. The first pair has 9 characters and each
            // later one 10, so at most 7 pairs appear (9 + 6 × 10 = 69).
            if (!here || list.size() > 68) continue;
            // first is still true only while the list is empty, so the detail variables come from
            // the first device found on this port alone.
            if (first && list.size() <= 10) {
                c.setVarIndexed("UTAB_manu_", n, manu.empty() ? "???" : htmlEscaped(manu.c_str()).c_str());
                c.setVar("UTABprodN", prod.empty() ? "???" : htmlEscaped(prod.c_str()).c_str());
                c.setVarIndexed("UTAB_sern_", n,
                                serial.empty() ? "???" : htmlEscaped(serial.c_str()).c_str());
                c.setVarIndexedf("UTAB_prodID_", n, "%04x", pid);
                c.setVarIndexedf("UTAB_vendID_", n, "%04x", vid);
            }
            char pair[16];
            std::snprintf(pair, sizeof pair, "%s%04x:%04x", first ? "" : ",", vid, pid);
            list += pair;
            first = false;
        }
        if (!list.empty()) c.setVar("UTAB_pvIDs", list.c_str());
    }
    int v = static_cast<IntParam *>(vlan)->value();
    // 0 or less shows "every", a value above the port count shows "none", and anything else is
    // shown as the number itself.
    if (v <= 0)
        c.setVar("UTAB_VLan", getmuText("every"));
    else if (v > ports)
        c.setVar("UTAB_VLan", getmuText("none"));
    else
        c.setVarf("UTAB_VLan", "%d", v);
    setChoice(c, "SelAccc_", access);
    std::string vpro = textOf(ids);
    c.setVarEscaped("VPro", vpro.c_str());
    c.setVarEscaped("VP", vpro.empty() ? getmuText("None") : vpro.c_str());
    // The index of the second key slot, for the template's field names. For example, port 3 of 4
    // gives 7.
    c.setVarf("Key2Idx", "%d", n + ports);
    c.setVarEscaped("KeyVal1", textOf(key1).c_str());
    c.setVarEscaped("KeyVal2", textOf(key2).c_str());
    c.setVarEscaped("ZqnTag", textOf(tag).c_str());
    c.setVarEscaped("ZqnDscr", textOf(dscr).c_str());
    c.setVarEscaped("Meth", static_cast<P3List *>(access)->displayText());
    // The validity and keep-alive parameters were looked up and checked only in this case, so they
    // are used only here.
    if (validity) {
        setChoice(c, "SelVali1_", valid1);
        setChoice(c, "SelVali2_", valid2);
        c.setVarEscaped("PKalive1", textOf(alive1).c_str());
        c.setVarEscaped("PKalive2", textOf(alive2).c_str());
        c.setVarEscaped("Val1", static_cast<P3List *>(valid1)->displayText());
        c.setVarEscaped("Val2", static_cast<P3List *>(valid2)->displayText());
    }
    c.setVarf("PortStatus", getmuText("USB port %d status"), n);
    c.setVarf("PortCfg", getmuText("USB port %d security"), n);
    c.setVarf("PortDscr", getmuText("USB port %d description"), n);
    return PageTemplate;
}

} // namespace

// One handler serves both pages; the URL decides whether the details are filled in.
WEB_PAGE("/security/ssl.html", sslPage);
WEB_PAGE("/security/details.html", sslPage);
WEB_PAGE("/security/http.html", httpPage);
WEB_PAGE("/security/usb.html", usbPage);
WEB_PAGE("/security/authentication.html", authenticationPage);
// Both port URLs reach the same handler, which takes the port from c.pageN.
WEB_PAGE("/security/usbportN.html", portPage);
WEB_PAGE("/security/usbpsecN.html", portPage);
