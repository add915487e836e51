// The network, Wi-Fi and device configuration pages: IPv4, IPv6, IP VLANs, Wi-Fi,
// Bonjour, servers, time, e-mail, notifications and relay. Each stores its form through
// the generic form handler and adds the live state the page shows beside the settings.

#include "web/pages_net.h"

#include "core/catalogue.h"
#include "core/gpio.h"
#include "core/param.h"
#include "core/platform.h"
#include "core/ptable.h"
#include "core/sysinfo.h"
#include "core/sysroot.h"
#include "core/task.h"
#include "core/ticks.h"
#include "core/utils_file.h"
#include "net/dhcp_client.h"
#include "net/ipv6.h"
#include "net/mdns.h"
#include "net/netif.h"
#include "net/wifi.h"
#include "notify/mail_content.h"
#include "notify/services.h"
#include "snmp/snmpd.h"
#include "web/htmlstrm.h"
#include "web/http.h"
#include "web/pages.h"
#include "web/webtext.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/time.h>
#include <vector>

namespace {

// Every helper below treats a null result as a parameter that does not exist, so a missing name
// never stops a page from being drawn.
Param *param(const char *name) {
    return ptable().find(name);
}

// False both when the parameter is off and when no parameter has that name.
bool paramOn(const char *name) {
    Param *p = param(name);
    return p && p->isOn();
}

// String parameters hand back their text directly; any other kind is rendered through toText into
// a buffer of ParamMaxText + 1 bytes; an unknown name gives an empty string.
std::string paramText(const char *name) {
    Param *p = param(name);
    if (p == nullptr) return std::string();
    auto *s = dynamic_cast<StringParam *>(p);
    if (s) return s->getText();
    char buffer[ParamMaxText + 1] = "";
    p->toText(buffer, sizeof buffer, false);
    return buffer;
}

// The feature word from "sw_features"; it is 0 when that parameter is missing or is not an
// IntParam, so every feature-gated page below then answers -1.
uint32_t features() {
    auto *p = dynamic_cast<IntParam *>(param("sw_features"));
    return p ? static_cast<uint32_t>(p->value()) : 0;
}

// True only when the form carries an "action" field equal to name; a request without that field
// never counts as the action.
bool isAction(HttpConnection &c, const char *name) {
    const char *action = c.formValue("action");
    return action && std::strcmp(action, name) == 0;
}

// The refresh of a message page answered for an action: back to the page itself.
void refreshToRequest(HttpConnection &c, int delay) {
    // The target is the requested path, so the message page leads back to the page the request
    // came from.
    c.refreshTarget = c.path;
    c.refreshDelay = delay;
}

// Applies and saves a form pass and acts on the change class as the generic form
// handler does; the restart answer, or PageTemplate.
int applyChangeClass(HttpConnection &c) {
    // saveIfChanged reports the change classes as bits. A restart wins over everything else and
    // returns the restart answer, without setting HeadInfo or posting configChangedMsg.
    unsigned summary = ptable().saveIfChanged();
    if (summary & ChangeRestart) {
        HttpPages::setRefreshToCurrent(c);
        return restartAction(c, -1);
    }
    // Status words that moved meanwhile (temporary parameters) are no change of the form.
    if (summary & ChangeSave) c.setVar("HeadInfo", getmuText("Parameters have been changed."));
    // Save and Notify can both be set in one pass: the page then shows the head info and also
    // refreshes and tells every task of the new configuration.
    if (summary & ChangeNotify) {
        HttpPages::setRefreshToCurrent(c);
        Task::postAll(configChangedMsg);
    }
    return PageTemplate;
}

// A time as the pages show it; false (nothing set) when there is none.
bool setTimeVar(HttpConnection &c, const char *name, time_t t, const char *prefix = "") {
    // A time of 0 means the event never happened, so the variable stays unset and the template
    // shows nothing.
    if (t == 0) return false;
    char text[64];
    // If formatting fails, the variable is also left unset rather than being set to an empty text.
    if (formatDateTime(t, text, sizeof text) <= 0) return false;
    c.setVarf(name, "%s%s", prefix, text);
    return true;
}

// ---------------------------------------------------------------- IPv4

int ipv4Page(HttpConnection &c, const PageEntry &) {
    // Only the "set" action stores the form; a plain GET just shows the DHCP lease state below.
    if (isAction(c, "set")) {
        // The address as it stood: a change flag left by the address set-up is no
        // change of this form.
        std::string oldAddress = paramText("ip_addr");
        // The number of form fields the table accepted; 0 skips the save and the change handling
        // at the test further down.
        int accepted = c.storeFormParams();
        Param *setBy = param("ip_setby");
        // A new address marks the address as set over HTTP ("http", 4 characters).
        if (paramText("ip_addr") != oldAddress) {
            if (setBy) setBy->setFromText("http", 4);
            // The refresh goes to the new address: the connection's own host text is
            // replaced, the request's header bytes stay as they came.
            if (c.haveHost) c.host = paramText("ip_addr");
        } else if (setBy && paramText("ip_setby") == "dhcp" && !paramOn("ip_dhcp")) {
            // With the address unchanged, "ip_setby" still saying "dhcp" while DHCP has just been
            // switched off is also reset to "http".
            setBy->setFromText("http", 4);
        }
        if (accepted > 0) {
            int result = applyChangeClass(c);
            // A restart answer replaces the page; any other outcome falls through to add the lease
            // variables.
            if (result != PageTemplate) return result;
        }
    }
    // The lease start is a tick count; a value below 1 means no lease has been obtained, so no
    // lease variables are set.
    int64_t start = dhcpLeaseStart.load();
    if (paramOn("ip_dhcp") && start >= 1) {
        char text[64];
        // The lease time is scaled by 100 into the tick unit that formatUptime takes; ticks are
        // hundredths of a second (see the conversion on the e-mail page), so a 3600 s lease
        // becomes 360000 ticks.
        formatUptime(static_cast<int64_t>(dhcpLeaseTime.load()) * 100, text, sizeof text, false);
        c.setVar("DhcpHaveLease", "1");
        c.setVar("DhcpLease", text);
        // The age of the lease is the tick difference from its start to now.
        formatUptime(sysTicks() - start, text, sizeof text, false);
        c.setVar("DhcpGotLease", text);
    }
    return PageTemplate;
}

// ---------------------------------------------------------------- IPv6

const char *scopeName(unsigned scope) {
    // Only the high nibble picks the name, so 0x20 and 0x21 both give "Link"; combined values such
    // as 0x30 fall to "Unknown".
    switch (scope & 0xf0) {
    case 0x00:
        return "Global";
    case 0x10:
        return "Host";
    case 0x20:
        return "Link";
    case 0x40:
        return "Site";
    case 0x80:
        return "Compatv4";
    default:
        return "Unknown";
    }
}

// Adapts the PageVariables interface to a connection, so list_ipv6_routes can set its route
// variables straight on the page. It holds a reference and lives only inside setIpv6Variables.
class ConnectionVariables : public PageVariables {
public:
    explicit ConnectionVariables(HttpConnection &c) : c_(c) {}
    void setVar(const char *name, const char *value) override { c_.setVar(name, value); }

private:
    HttpConnection &c_;
};

int ipv6Page(HttpConnection &c, const PageEntry &) {
    int result = applyFormAction(c);
    if (result != PageTemplate) return result;
    setIpv6Variables(c);
    return PageTemplate;
}

// ---------------------------------------------------------------- IP VLANs

int ipvlanPage(HttpConnection &c, const PageEntry &) {
    int result = applyFormAction(c);
    if (result != PageTemplate) return result;
    // Products with IP VLANs carry feature bit 0x2000.
    if (features() & 0x2000) mainInterface().setupIpVlans();
    // The address list is filled only while IPv6 is switched on.
    if (paramOn("ipv6")) setIpv6Variables(c);
    return PageTemplate;
}

// ---------------------------------------------------------------- Wi-Fi

int wlanPage(HttpConnection &c, const PageEntry &) {
    int result = applyFormAction(c);
    if (result != PageTemplate) return result;
    // The variable named by the Wi-Fi switch is set to "act": "WifiLink" when Wi-Fi is on,
    // "LeftLink" otherwise.
    c.setVar(paramOn("wifi") ? "WifiLink" : "LeftLink", "act");
    // The supplicant's values come from the air (SSID) or from its own reply: all are
    // escaped before they reach the page.
    std::string status = wlan_status_verbose();
    char text[256];
    wlan_get_state(status.data(), status.size(), text, sizeof text);
    c.setVarEscaped("WifiState", text);
    int level = 0, noise = 0;
    // When the level is unknown, level and noise stay 0: the signal class is 0 and "WifiLevNo"
    // reads "0 / 0".
    bool known = wlan_get_level(status.c_str(), &level, &noise);
    c.setVarf("WifiPng", "%d", known ? wifiSignalClass(level) : 0);
    c.setVarf("WifiLevNo", "%d / %d", level, noise);
    int freq = 0, channel = 0;
    // The band follows the frequency in MHz: 2437 gives "2.4GHz / 6 / 2437" (with channel 6 as
    // reported), and anything from 4700 up is "5GHz". Without a frequency, "WifiBCF" stays unset.
    if (wlan_get_freq(status.c_str(), &freq, &channel))
        c.setVarf("WifiBCF", "%s / %d / %d", freq < 4700 ? "2.4GHz" : "5GHz", channel, freq);
    wlan_get_ssid(status.data(), status.size(), text, sizeof text);
    c.setVarEscaped("WifiName", text);
    wlan_get_p2p_address(status.data(), status.size(), text, sizeof text);
    c.setVarEscaped("WifiP2P", text);
    wlan_get_uuid(status.data(), status.size(), text, sizeof text);
    c.setVarEscaped("WifiUUID", text);
    std::string driver;
    // The driver text is set only when wlan_get_driver reports success.
    if (wlan_get_driver(driver)) c.setVarEscaped("WifiMaPro", driver.c_str());
    setCaCertVariables(c);
    setChoiceVariables(c, "wifi_mode");
    setChoiceVariables(c, "wifi_encrypt");
    return PageTemplate;
}

} // namespace

// snprintf returns the length it wanted to write, so add clamps that to the 255 bytes that fit in
// line; a truncated piece appends only what was written, and an error (negative length) appends
// nothing.
void appendWifiScanRow(std::string &out, int n, const WlanBss &bss, const char *unknown,
                       const char *transfer) {
    char line[256];
    auto add = [&out, &line](int length) {
        if (length > 0) out.append(line, std::min<size_t>(static_cast<size_t>(length), sizeof line - 1));
    };
    add(std::snprintf(line, sizeof line, "<tr><td><span class=\"wfl l%d tab\"></span></td>\n",
                      wifiSignalClass(bss.level)));
    add(std::snprintf(line, sizeof line, "<td id=\"WN%d\">", n));
    // An empty SSID shows the caller's unknown text, escaped like a real SSID.
    out += bss.ssid.empty() ? htmlEscaped(unknown) : htmlEscaped(bss.ssid.c_str());
    add(std::snprintf(line, sizeof line, "</td><td id=\"WE%d\">", n));
    out += htmlEscaped(bss.flags.c_str());
    add(std::snprintf(line, sizeof line, "</td><td id=\"WB%d\"> %s </td>", n,
                      bss.freq < 4700 ? "2.4GHz" : "5GHz"));
    add(std::snprintf(line, sizeof line, "<td id=\"WF%d\">[%3d / %4d]</td>", n, bss.channel, bss.freq));
    // "[P2P]" wins over "[IBSS]": flags holding both count as SoftAP, and such a row keeps its
    // transfer link.
    bool softAp = bss.flags.find("[P2P]") != std::string::npos;
    bool adHoc = !softAp && bss.flags.find("[IBSS]") != std::string::npos;
    // The mode in the page's language (SoftAP and AdHoc keep their trailing blank).
    add(std::snprintf(line, sizeof line, "<td id=\"WI%d\">%s%s</td>\n", n,
                      getmuText(softAp  ? "SoftAP"
                                : adHoc ? "AdHoc"
                                        : "Infrastructure"),
                      softAp || adHoc ? " " : ""));
    // Ad-hoc rows end with an empty cell instead of a transfer link.
    if (adHoc) {
        out += "<td></td></tr>\n";
        return;
    }
    // The link passes the same n that the row's cell ids carry.
    add(std::snprintf(line, sizeof line,
                      "<td><a class=\"btn tab\" href=\"javascript:trans(%d)\" onfocus=\"this.blur();\"> "
                      "<span class=\"ic fwd\"></span>",
                      n));
    out += htmlEscaped(transfer);
    out += "</a></td></tr>\n";
}

namespace {

// The reply is either "SCANNING|" or the escaped supplicant state, a "|" separator, and then the
// table rows.
void writeWifiScanTable(HtmlStreamer &s) {
    // A requested scan whose results have not come yet: the page asks again later.
    if (wlanLastScan.load() == -1) {
        s.printf("SCANNING|");
        return;
    }
    std::string status = wlan_status_verbose();
    char state[64];
    wlan_get_state(status.data(), status.size(), state, sizeof state);
    s.writeEscaped(state);
    s.write("|", 1);
    // The translated texts are fetched before the lock is taken, so the lock covers only the walk
    // over the list.
    const char *unknown = getmuText("unknown");
    const char *transfer = getmuText("transfer");
    // The rows are formatted under the scan-list lock and written after it is released:
    // a client that reads slowly must not hold up the Wi-Fi task's list updates.
    std::string rows;
    // If the lock cannot be taken, the reply ends after the separator: it holds the state and no
    // rows.
    if (!wlan_list_lock("wifitab", true)) return;
    {
        // adopt_lock takes over the lock that wlan_list_lock already holds on wlanListLock; the
        // guard releases it at the end of the block.
        std::lock_guard lock(wlanListLock, std::adopt_lock);
        int n = 0;
        // The pre-increment numbers the rows from 1, matching the 1-based n that appendWifiScanRow
        // expects.
        for (const WlanBss &bss : wlanBssList)
            appendWifiScanRow(rows, ++n, bss, unknown, transfer);
    }
    // The rows are written only after the block has released the lock.
    s.write(rows.data(), rows.size());
}

int wifisPage(HttpConnection &c, const PageEntry &) {
    const char *scan = c.formValue("scan");
    // Only "scan=1" starts a scan; without it the current list is streamed as it stands.
    if (scan && scan[0] == '1') wlan_scan();
    return HtmlStreamer::stream(c, writeWifiScanTable, "text/html", "Wifis");
}

// ---------------------------------------------------------------- Bonjour, servers

int bonjourPage(HttpConnection &c, const PageEntry &) {
    int result = applyFormAction(c);
    if (result != PageTemplate) return result;
    // The instance name is shown only while the mDNS task is running (its task number is 0 or
    // more).
    if (mdnsTaskNumber.load() >= 0) c.setVarEscaped("CurrName", mdnsInstanceName().c_str());
    return PageTemplate;
}

} // namespace

void setSyslogVariables(HttpConnection &c) {
    SysLogNg *client = syslogTarget.load();
    // With no syslog client the line count shows 0.
    c.setVarf("SysLogNgMsgs", "%u", client ? client->linesSent() : 0u);
    time_t when = 0;
    const char *state = syslogng_state_text(&when);
    // A null state gives an empty text; the time is set only when the client reports one other
    // than 0.
    c.setVar("SysLogNgState", state ? getmuText(state) : "");
    setTimeVar(c, "SysLogNgSAt", when);
}

void setWebDavVariables(HttpConnection &c, const char *infix, bool spaced) {
    // The variable names are built from the infix: with infix "X", the state goes to
    // "WebDavXState"; serversPage uses "", which gives "WebDavState".
    auto name = [infix](const char *tail) { return std::string("WebDav") + infix + tail; };
    const char *gap = spaced ? " &nbsp; " : "";
    time_t when = 0;
    const char *state = webdav_state_text(&when);
    c.setVar(name("State").c_str(), getmuText(state));
    setTimeVar(c, name("SAt").c_str(), when);
    // The last error shows once one was recorded; before that the page shows none.
    time_t failed = 0;
    const char *error = webdav_error_text(&failed);
    // A failure time of 0 means no error has been recorded yet, so the error text and its time are
    // not set.
    if (failed != 0) {
        c.setVar(name("KoStat").c_str(), getmuText(error));
        setTimeVar(c, name("KoAt").c_str(), failed, gap);
    }
    // The success time is shown only when it is not 0.
    setTimeVar(c, name("OkAt").c_str(), webdavLastSuccess.load());
    // A retry is pending while a job runs that has failed before.
    if (webdavJobWord.load() != 0 && webdavAttempt.load() > 0)
        c.setVarf(name("Retry").c_str(), "%s%s", gap, getmuText("(try again in some minutes)"));
}

namespace {

int serversPage(HttpConnection &c, const PageEntry &) {
    // Unlike the other pages, the WebDAV and syslog variables are set whatever the form handler
    // answered, and its result is returned only at the end.
    int result = applyFormAction(c);
    setWebDavVariables(c, "", true);
    static const char *const schemes[] = {"Basic/MD5", "Digest/MD5-sess", "Digest/SHA256", "Digest/SHA512"};
    int kind = webdavHashKind.load();
    // A hash kind outside 0..3 shows the first scheme name.
    c.setVar("WebDavAlgo", schemes[kind >= 0 && kind < 4 ? kind : 0]);
    setSyslogVariables(c);
    return result;
}

// ---------------------------------------------------------------- time

int timePage(HttpConnection &c, const PageEntry &) {
    int result = applyFormAction(c);
    if (result != PageTemplate) return result;
    const char *now = c.formValue("now");
    struct tm local {};
    // The clock is set only from a "now" field that parseNowText accepts; otherwise the page only
    // shows the time.
    if (now && parseNowText(now, std::strlen(now), local)) {
        // Read as standard time; an hour less where daylight saving time applies.
        local.tm_isdst = 0;
        // mktime normalises its argument, so it works on a copy.
        struct tm copy = local;
        time_t t = std::mktime(&copy);
        if (t != static_cast<time_t>(-1)) {
            struct tm check {};
            // If DST is in force at the result, an hour is taken off. For example, 14:00 typed in
            // summer is first read as 14:00 standard time (15:00 daylight); minus 3600 it becomes
            // 14:00 daylight, as typed.
            if (localtime_r(&t, &check) && check.tm_isdst > 0) t -= 3600;
            struct timeval tv {};
            tv.tv_sec = t;
            // Only after the clock was set is "ntp_done" cleared, so the page no longer names the
            // time server as the source. The change is then applied, saved when marked for saving,
            // and written to the RTC in UTC.
            if (platform().setTimeOfDay(&tv) == 0) {
                auto *done = dynamic_cast<IntParam *>(param("ntp_done"));
                if (done) done->set(0);
                unsigned summary = ptable().applyChanges();
                if (summary & ChangeSave) ptable().save(ptable().filePath().c_str());
                struct tm utc {};
                if (gmtime_r(&t, &utc)) writeRtc(utc);
            }
        }
    }
    // The appliance's clock, which the line above may just have set.
    time_t nowTime = applianceTime();
    struct tm shown {};
    if (nowTime != static_cast<time_t>(-1) && localtime_r(&nowTime, &shown))
        c.setVarf("Now", "%04d-%02d-%02d %02d:%02d:%02d", shown.tm_year + 1900, shown.tm_mon + 1,
                  shown.tm_mday, shown.tm_hour, shown.tm_min, shown.tm_sec);
    // Source order: time server first, then a device clock file larger than 1 byte, and "---" when
    // there is neither.
    if (paramOn("ntp_done"))
        c.setVar("TimeSetBy", getmuText("via time server"));
    else if (fileSize(sysPath("/dev/rtc0").c_str()) > 1)
        c.setVar("TimeSetBy", getmuText("via device clock"));
    else
        c.setVar("TimeSetBy", "---");
    setChoiceVariables(c, "ntp_tzone");
    return PageTemplate;
}

// ---------------------------------------------------------------- mail, notifications

int emailPage(HttpConnection &c, const PageEntry &) {
    // Without feature bit 0x1000 the page answers -1.
    if (!(features() & 0x1000)) return -1;
    // "checknow" skips the form handler: it posts a POP3 poll and shows a message page that
    // refreshes back to this page after a delay of 5.
    if (c.formValue("checknow")) {
        notify_post_event(NotifyPop3Poll, -1);
        refreshToRequest(c, 5);
        return HttpPages::showMessage(c, getmuText("Check email now..."));
    }
    int result = applyFormAction(c);
    if (result != PageTemplate) return result;
    c.setVarf("emails_in", "%lu", static_cast<unsigned long>(mailsFetchedCount.load()));
    c.setVarf("emails_spam", "%lu", static_cast<unsigned long>(mailsRefusedCount.load()));
    c.setVarf("emails_out", "%lu", static_cast<unsigned long>(mailsSentCount.load()));
    c.setVar("emails_instat", mail_status_text(pop3Progress.load()));
    c.setVar("emails_inerr", mail_status_text(pop3Error.load()));
    c.setVar("emails_outstat", mail_status_text(smtpProgress.load()));
    c.setVar("emails_outerr", mail_status_text(smtpError.load()));
    // Ticks are rounded to whole seconds ((ticks + 50) / 100) and subtracted from the next poll
    // time. For example, at 99960 ticks with the next poll at 1000, the result is 1000 − 1000 = 0;
    // a poll time already past is clamped to 0.
    int64_t next = pop3NextPoll.load() - (sysTicks() + 50) / 100;
    c.setVarf("emails_next", "%lld", static_cast<long long>(next < 0 ? 0 : next));
    setChoiceVariables(c, "smtp_secure");
    return PageTemplate;
}

// A subject template escaped for the page, and its expansion for an event text.
void setSubjectVariables(HttpConnection &c, const char *templateName, const char *eventText) {
    // "MailSub" shows the subject template itself, escaped; "MailSubExt" shows the same template
    // expanded for eventText.
    std::string subject = paramText(templateName);
    char escaped[256];
    htmlEscapeInto(subject.c_str(), escaped, sizeof escaped);
    c.setVar("MailSub", escaped);
    char expanded[256] = "";
    format_mail_subject(eventText, subject.c_str(), expanded, sizeof expanded, 0);
    // The expansion writes symbols as character references already; the rest is
    // escaped here.
    char shown[128];
    htmlEscapeInto(expanded, shown, sizeof shown);
    c.setVar("MailSubExt", shown);
}

int notifyPage(HttpConnection &c, const PageEntry &) {
    if (!(features() & 0x1000)) return -1;
    int result = applyFormAction(c);
    if (result != PageTemplate) return result;
    // Rows r = 1 and 2 read the 0-based counter arrays at r − 1; a negative trap count shows
    // "---".
    for (int r = 1; r <= 2; r++) {
        c.setVarIndexedf("NotieSOk_", r, "%u", mailOkCount[r - 1].load());
        c.setVarIndexedf("NotieSKo_", r, "%u", mailFailCount[r - 1].load());
        int32_t traps = trapsOut[r - 1].load();
        if (traps < 0)
            c.setVarIndexed("TrapsOut_", r, "---");
        else
            c.setVarIndexedf("TrapsOut_", r, "%d", traps);
    }
    // "<event>" stands in for the event text, so the preview shows where an event would go in the
    // subject.
    setSubjectVariables(c, "mailsub", "<event>");
    std::string engine = snmpEngineIdHex();
    // "EngineID" is set only when the engine id text is not empty.
    if (!engine.empty()) c.setVar("EngineID", engine.c_str());
    setChoiceVariables(c, "trapversion_1");
    setChoiceVariables(c, "trapversion_2");
    setChoiceVariables(c, "notistat_d");
    return PageTemplate;
}

// ---------------------------------------------------------------- relay

int relayPage(HttpConnection &c, const PageEntry &) {
    // Without feature bit 0x400000 the page answers -1.
    if (!(features() & 0x400000)) return -1;
    // "clear" bypasses the form handler: it zeroes the event bits and opens the relay directly.
    if (c.formValue("clear")) {
        auto *eves = dynamic_cast<IntParam *>(param("relay_eves"));
        if (eves) eves->set(0);
        gpioDevice().setRelay(false);
    } else {
        int result = applyFormAction(c);
        if (result != PageTemplate) return result;
    }
    // The bits are read again after a possible clear; with no bits there are no events, and a
    // relay not in "fix" mode shows "open".
    auto *eves = dynamic_cast<IntParam *>(param("relay_eves"));
    uint32_t bits = eves ? static_cast<uint32_t>(eves->value()) : 0;
    const DeviceEventEntry *found[32];
    int n = collectRelayEvents(bits, deviceEventTable(), found, 32);
    // "Eves_" is indexed from 0; "EveT_" is set only for events that have a last time that
    // formats.
    for (int j = 0; j < n; j++) {
        c.setVarIndexed("Eves_", j, getmuText(found[j]->name));
        char text[64];
        if (found[j]->last != 0 && formatDateTime(found[j]->last, text, sizeof text) > 0)
            c.setVarIndexed("EveT_", j, text);
    }
    c.setVarf("Eves#", "%d", n);
    std::string ctrl = paramText("relay_ctrl");
    // In "fix" mode "relay_on" decides the state; in any other mode the relay shows closed
    // whenever at least one event was collected.
    if (ctrl == "fix")
        c.setVar("RelayState", paramOn("relay_on") ? getmuText("Closed (fixed)") : getmuText("Open (fixed)"));
    else
        c.setVar("RelayState", n > 0 ? getmuText("Closed") : getmuText("open"));
    c.setVar("RelayStatOrEve", ctrl == "stat" ? getmuText("Status") : getmuText("Event"));
    for (const char *name :
         {"relay_ctrl", "relay_eve_start", "relay_eve_net", "relay_eve_1pwr", "relay_eve_2pwr",
          "relay_eve_sd", "relay_eve_ucon", "relay_eve_udis", "relay_eve_uact", "relay_eve_udea",
          "relay_stat_net", "relay_stat_ucon", "relay_stat_udis", "relay_stat_uact", "relay_stat_udea"})
        setChoiceVariables(c, name);
    return PageTemplate;
}

} // namespace

// A missing parameter, or one that is not a P3List, sets nothing. For example, 3 options with
// current 1 give "Opt_<name>" 0..2, "Sel_<name>" 1 = "1" and "Opt_<name>#" = 3.
void setChoiceVariables(HttpConnection &c, const char *name) {
    auto *list = dynamic_cast<P3List *>(param(name));
    if (list == nullptr) return;
    std::string opt = std::string("Opt_") + name;
    std::string sel = std::string("Sel_") + name;
    std::string grp = std::string("Grp_") + name;
    int count = list->optionCount();
    int current = list->current();
    for (int i = 0; i < count; i++) {
        const char *keyword = list->options()[i].keyword;
        // A null keyword is treated as an empty one, both for the escaped text and for the
        // "optgroup" test.
        if (keyword == nullptr) keyword = "";
        c.setVarIndexed(opt.c_str(), i, htmlEscaped(keyword).c_str());
        // Rows named "optgroup" head a group of choices; they are not choices.
        if (std::strcmp(keyword, "optgroup") == 0) c.setVarIndexed(grp.c_str(), i, "1");
        if (i == current) c.setVarIndexed(sel.c_str(), i, "1");
    }
    c.setVarf((opt + "#").c_str(), "%d", count);
}

void setIpv6Variables(HttpConnection &c) {
    const char *ifname = mainInterface().name();
    // If the file cannot be opened, both counts are 0 and no routes are listed.
    FILE *in = std::fopen("/proc/net/if_inet6", "re");
    int k = 0;
    int own = 0;
    struct Line {
        Inet6Line line;
        int vlan;
    };
    std::vector<Line> lines;
    if (in) {
        char text[256];
        size_t nameLength = std::strlen(ifname);
        // At most 256 addresses are kept; longer lists are cut off.
        while (std::fgets(text, sizeof text, in) && lines.size() < 256) {
            Inet6Line l;
            // Lines that do not parse are skipped.
            if (!parseInet6Line(text, l)) continue;
            if (std::strcmp(l.ifName, ifname) == 0) {
                lines.push_back({l, -1});
            } else if (std::strncmp(l.ifName, ifname, nameLength) == 0 && l.ifName[nameLength] == '.') {
                // An IP VLAN interface "<name>.<id>".
                char *end = nullptr;
                // The whole suffix must be digits in 1..4094: "<name>.10" gives VLAN 10, while
                // "<name>.10x" and "<name>.0" are dropped.
                long id = std::strtol(l.ifName + nameLength + 1, &end, 10);
                if (end && *end == '\0' && id > 0 && id < 4095) lines.push_back({l, static_cast<int>(id)});
            }
        }
        std::fclose(in);
    }
    // The main interface's addresses first, then those of its VLANs.
    for (int pass = 0; pass < 2; pass++) {
        for (const Line &l : lines) {
            // Pass 0 takes only main-interface lines (vlan −1); pass 1 takes only VLAN lines, so k
            // keeps counting across both passes.
            if ((pass == 0) != (l.vlan < 0)) continue;
            char address[INET6_ADDRSTRLEN] = "";
            inet_ntop(AF_INET6, l.line.address, address, sizeof address);
            c.setVarIndexed("A6lstA_", k, address);
            c.setVarIndexedf("A6lstP_", k, "%u", l.line.prefixLength);
            c.setVarIndexed("A6lstS_", k, scopeName(l.line.scope));
            if (l.vlan < 0)
                c.setVarIndexed("A6lstV_", k, "");
            else
                c.setVarIndexedf("A6lstV_", k, "%d", l.vlan);
            k++;
        }
        // own is the number of main-interface addresses, all of which come first in the indexed
        // list.
        if (pass == 0) own = k;
    }
    // With 2 main addresses and 1 VLAN address, "A6lsta_#" is 2 and "A6lstA_#" is 3.
    c.setVarf("A6lsta_#", "%d", own);
    c.setVarf("A6lstA_#", "%d", k);
    // Routes are listed only when at least one address was found.
    if (k > 0) {
        ConnectionVariables vars(c);
        list_ipv6_routes(ifname, vars);
    }
}

// Thresholds are in dBm and checked from the strongest down: −50 gives 8, −70 gives 6, −90 gives
// 0.
int wifiSignalClass(int level) {
    if (level >= -44) return 1;
    if (level >= -64) return 8;
    if (level >= -74) return 6;
    if (level >= -84) return 4;
    if (level >= -89) return 2;
    return 0;
}

bool parseNowText(const char *text, size_t length, struct tm &out) {
    // Fixed layout: 4-2-2 2:2:2 digits, then only blanks.
    static const char layout[] = "dddd-dd-dd dd:dd:dd";
    constexpr size_t n = sizeof layout - 1;
    // The text must hold the whole 19-character layout, and at most 64 bytes are accepted.
    if (text == nullptr || length < n || length > 64) return false;
    for (size_t i = 0; i < n; i++) {
        unsigned char ch = static_cast<unsigned char>(text[i]);
        // Each 'd' position needs a digit; every other position must match the layout's character
        // exactly.
        if (layout[i] == 'd' ? !std::isdigit(ch) : ch != static_cast<unsigned char>(layout[i])) return false;
    }
    for (size_t i = n; i < length; i++)
        if (text[i] != ' ' && text[i] != '\t') return false;
    auto number = [text](size_t at, size_t digits) {
        int v = 0;
        for (size_t i = 0; i < digits; i++)
            v = v * 10 + (text[at + i] - '0');
        return v;
    };
    int year = number(0, 4), month = number(5, 2), day = number(8, 2);
    int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    // February allows 29 here; the leap-year test below then rejects 2023-02-29 and accepts
    // 2024-02-29.
    static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1970 || year > 2099 || month < 1 || month > 12 || day < 1 || day > days[month - 1] ||
        hour > 23 || minute > 59 || second > 59)
        return false;
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month == 2 && day == 29 && !leap) return false;
    out = {};
    out.tm_year = year - 1900;
    out.tm_mon = month - 1;
    out.tm_mday = day;
    out.tm_hour = hour;
    out.tm_min = minute;
    out.tm_sec = second;
    // tm_isdst −1 leaves the DST choice open; timePage overrides it with 0.
    out.tm_isdst = -1;
    return true;
}

int collectRelayEvents(uint32_t eves, const DeviceEventEntry *table, const DeviceEventEntry **out, int max) {
    int n = 0;
    // Bits are taken from 0 upward and collecting stops at max entries. A null table yields 0
    // entries.
    for (int bit = 0; bit < 32 && n < max; bit++) {
        uint32_t mask = 1u << bit;
        if (!(eves & mask) || table == nullptr) continue;
        // The table ends at the entry whose bit is 0. The first entry whose bit field contains the
        // mask is taken; a set bit with no entry is skipped, so eves 0b101 can give at most 2
        // entries.
        for (const DeviceEventEntry *e = table; e->bit != 0; e++) {
            if (e->bit & mask) {
                out[n++] = e;
                break;
            }
        }
    }
    // Oldest first; a bubble sort that swaps only on a strictly later time keeps the
    // bit order among equal times.
    for (int pass = 0; pass < n; pass++)
        for (int i = 0; i + 1 < n - pass; i++)
            if (out[i]->last > out[i + 1]->last) std::swap(out[i], out[i + 1]);
    return n;
}

// Each line binds a page path to its handler.
WEB_PAGE("/network/ipv4.html", ipv4Page);
WEB_PAGE("/network/ipv6.html", ipv6Page);
WEB_PAGE("/network/ipvlan.html", ipvlanPage);
WEB_PAGE("/network/wlan.html", wlanPage);
WEB_PAGE("/network/wifis.html", wifisPage);
WEB_PAGE("/network/bonjour.html", bonjourPage);
WEB_PAGE("/network/servers.html", serversPage);
WEB_PAGE("/device/time.html", timePage);
WEB_PAGE("/network/email.html", emailPage);
WEB_PAGE("/device/notify.html", notifyPage);
WEB_PAGE("/device/relay.html", relayPage);
