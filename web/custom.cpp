// The page manager of the appliance, the answers that page handlers share (the message
// page, another page's template, the HTTPS redirector), the generic form handler and the
// maintenance actions.

#include "core/master.h"
#include "core/ptable.h"
#include "core/sysinfo.h"
#include "core/task.h"
#include "web/http.h"
#include "web/pages.h"
#include "web/sessions.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// Hands the page table with PageCount entries to PageManager. stdout is made line-buffered, so
// each log line is written out at its newline. The sessions are restored from their image with the
// warm-start count.
HttpPages::HttpPages() : PageManager(pageTable(), PageCount) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    sessionStore().load(sessionImagePath(), warmStarts.load());
}

// The sessions are written back to the same image path when the manager is destroyed.
HttpPages::~HttpPages() {
    saveSessions();
}

void HttpPages::saveSessions() {
    sessionStore().save(sessionImagePath());
}

const char *HttpPages::productName() {
    return productParams().productName;
}

// Returns the whole URL of the current page, not a copy cut at the directory. length receives the
// offset of the last slash, so "/security/sscert.html" gives 9, the length of "/security". Without
// an entry the result is "" with length 0. length may be null.
const char *HttpPages::currentDirectory(const HttpConnection &c, int *length) {
    const PageEntry *e = pageManager ? pageManager->entry(c.pageIndex) : nullptr;
    if (e == nullptr) {
        if (length) *length = 0;
        return "";
    }
    const char *slash = std::strrchr(e->url, '/');
    if (length) *length = slash ? static_cast<int>(slash - e->url) : 0;
    return e->url;
}

void HttpPages::setRefreshToCurrent(HttpConnection &c) {
    const PageEntry *e = pageManager ? pageManager->entry(c.pageIndex) : nullptr;
    // Index 0, or an index without an entry, refreshes to /index.html.
    c.refreshTarget = e && c.pageIndex > 0 ? e->url : "/index.html";
}

// Answers with another page's template by writing the line "{.<url>}" into a pipe whose read end
// the connection then reads. The write happens before any reader exists, so the text must fit into
// the pipe's buffer. The result packs the read end above the low 8 bits, so fd 7 gives (7 << 8) |
// BUFFER_READ.
int show_page(HttpConnection &c, const char *url) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        std::printf("show_page %s:%d pipe failed: %s\n", "http", __LINE__, std::strerror(errno));
        return -1;
    }
    // The answer is always served as HTML, with any extra header dropped.
    c.typeOverride = "text/html";
    c.extraHeader.clear();
    std::string text = std::string("{.") + url + "}\n";
    // The write end is closed right after the write, so the reader meets end of file after the
    // line.
    bool ok = ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fds[1]);
    // A short write closes the read end as well and returns -1.
    if (!ok) {
        ::close(fds[0]);
        return -1;
    }
    return (fds[0] << 8) | BUFFER_READ;
}

// Without a target set, the message refreshes to /start.html. An empty message leaves DisplayMsg
// unset. HowLong is the absolute value of the delay, so -3 shows as 3.
int HttpPages::showMessage(HttpConnection &c, const char *message) {
    if (c.refreshTarget.empty()) c.refreshTarget = "/start.html";
    if (message && *message) c.setVar("DisplayMsg", message);
    c.setVarf("HowLong", "%d", c.refreshDelay < 0 ? -c.refreshDelay : c.refreshDelay);
    return show_page(c, "/wait4.html");
}

int HttpPages::redirectToHttps(HttpConnection &c, bool flag) {
    c.refreshTarget = "/start.html";
    // flag gives a refresh delay of -3, otherwise 1. The sign is kept in refreshDelay, and this
    // path does not set HowLong.
    c.refreshDelay = flag ? -3 : 1;
    return show_page(c, "/redirector.html");
}

int restartAction(HttpConnection &c, int type) {
    // A "cold" field replaces type with ShutdownCold and waits 20 seconds instead of 10. A
    // negative type without "cold" calls requestStop instead of requestShutdown.
    bool cold = c.formValue("cold") != nullptr;
    if (cold) type = ShutdownCold;
    c.refreshDelay = cold ? 20 : 10;
    if (type >= 0)
        requestShutdown(type, 4);
    else
        requestStop(4);
    return HttpPages::showMessage(c, getmuText("The device is restarting."));
}

// Acts only on action=set. A missing action, or nothing stored, leaves the page as it is. A change
// that needs a restart wins over the rest: the page refreshes to itself behind the restart
// message.
int applyFormAction(HttpConnection &c) {
    const char *action = c.formValue("action");
    if (action == nullptr || std::strcmp(action, "set") != 0) return PageTemplate;
    if (c.storeFormParams() == 0) return PageTemplate;
    unsigned summary = ptable().saveIfChanged();
    if (summary & ChangeRestart) {
        HttpPages::setRefreshToCurrent(c);
        return restartAction(c, -1);
    }
    // Only a stored parameter counts as the visitor's change: memory-only values that the
    // device itself keeps (the address mask, the jack states) carry marks of their own.
    if (summary & ChangeSave) c.setVar("HeadInfo", getmuText("Parameters have been changed."));
    // A change with ChangeNotify posts configChangedMsg to every task and makes the page refresh
    // to itself.
    if (summary & ChangeNotify) {
        HttpPages::setRefreshToCurrent(c);
        Task::postAll(configChangedMsg);
    }
    return PageTemplate;
}

namespace {

int restartPage(HttpConnection &c, const PageEntry &) {
    return restartAction(c, -1);
}

int resetPage(HttpConnection &c, const PageEntry &) {
    // The parameter table is reset before the restart is requested.
    ptable().reset();
    return restartAction(c, -1);
}

int purgePage(HttpConnection &c, const PageEntry &) {
    return restartAction(c, ShutdownPurge);
}

// Loads a parameter file from the upload and answers by what saveIfChanged reports. The checks run
// in order: restart, then notify, then an unchanged table, which counts as an invalid file. Any
// other summary counts as a change.
int setParamsPage(HttpConnection &c, const PageEntry &) {
    const char *invalid =
        "Invalid parameter file. No parameters have been changed. The device is restarting.";
    if (c.uploadFd < 0) return HttpPages::showMessage(c, getmuText(invalid));
    ::lseek(c.uploadFd, 0, SEEK_SET);
    ptable().loadFromFd(c.uploadFd);
    c.uploadFd = -1;
    unsigned summary = ptable().saveIfChanged();
    if (summary & ChangeRestart) return restartAction(c, -1);
    if (summary & ChangeNotify) {
        Task::postAll(configChangedMsg);
        return HttpPages::showMessage(c, getmuText("Parameters are changed. Please wait."));
    }
    if (summary == 0) return HttpPages::showMessage(c, getmuText(invalid));
    return HttpPages::showMessage(c, getmuText("Parameters are changed. Please wait."));
}

int showParamsPage(HttpConnection &c, const PageEntry &) {
    // params# is the count countVisible returns for ParamStatus | ParamInternal.
    c.setVarf("params#", "%d", ptable().countVisible(ParamStatus | ParamInternal));
    return PageTemplate;
}

int formPage(HttpConnection &c, const PageEntry &) {
    // Returns whatever applyFormAction decides, either the template or the restart message.
    return applyFormAction(c);
}

} // namespace

WEB_PAGE("/maintenance/restart.cgi", restartPage);
WEB_PAGE("/maintenance/reset.cgi", resetPage);
WEB_PAGE("/maintenance/purge.cgi", purgePage);
WEB_PAGE("/maintenance/setparams.cgi", setParamsPage);
WEB_PAGE("/maintenance/showparams.html", showParamsPage);
WEB_PAGE("/network/dns.html", formPage);
WEB_PAGE("/device/port.html", formPage);
WEB_PAGE("/device/description.html", formPage);
WEB_PAGE("/security/snmp.html", formPage);
WEB_PAGE("/security/port_access.html", formPage);
WEB_PAGE("/security/rqcert.html", formPage);
