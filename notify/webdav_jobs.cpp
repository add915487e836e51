// The WebDAV backup and monitoring-upload jobs, their start checks and the daily
// backup trigger.
#include "notify/webdav_jobs.h"

#include "core/monilog.h"
#include "core/platform.h"
#include "core/ptable.h"
#include "core/sysinfo.h"
#include "core/sysroot.h"
#include "core/ticks.h"
#include "notify/webdav_http.h"
#include "param_catalogue.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <glob.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Zero while no WebDAV job runs and one while a backup or monitoring upload holds it. takeJob and
// releaseJob move it, and start_webdav_backup declines to start while it is nonzero.
std::atomic<int> webdavJobWord{0};
// Counts the failed attempts of the running job. It is reset to zero when a job starts and again
// on success.
std::atomic<int> webdavAttempt{0};

namespace {

constexpr int MaxAttempts = 10;
constexpr uint32_t JobStack = 0x8000;

// The certificate files of a backup, in their order (the server's own key and
// certificate stay on the device).
const char *const certFiles[] = {
    "/etc/certs/cert_fpkey.pem", "/etc/certs/cert_rpriv.pem", "/etc/certs/cert_fsrv.pem",
    "/etc/certs/cert_rcert.pem", "/etc/certs/cert_req.pem",   "/etc/certs/cert_mime.pem",
    "/etc/certs/cert.tmp",
};

// The local time; false while the clock cannot be read.
bool localNow(struct tm &out) {
    time_t now = applianceTime();
    // Both a time of -1 and a failed conversion count as an unreadable clock.
    return now != static_cast<time_t>(-1) && localtime_r(&now, &out) != nullptr;
}

// The clock counts as set once its year is after 2017.
bool clockSet(const struct tm &t) {
    // tm_year counts from 1900, so 118 (2018) counts as set and 117 (2017) does not.
    return t.tm_year + 1900 > 2017;
}

// Takes the job word from 0 to 1: false (with the message) when a job runs.
bool takeJob(const char *taskName) {
    int expected = 0;
    // On failure the exchange writes the word's current value into expected, and the message
    // prints that value.
    if (webdavJobWord.compare_exchange_strong(expected, 1)) return true;
    std::printf("%s::%s immediatly stopped, incas:%d already alive?!\n", taskName, "run", expected);
    std::fflush(stdout);
    return false;
}

// Clears holds before decrementing, so when both run and exit call this, the word drops only once.
void releaseJob(bool &holds) {
    if (!holds) return;
    holds = false;
    webdavJobWord.fetch_sub(1);
}

// The day of the last daily backup (0: none yet).
std::atomic<int> lastDailyDay{0};

// Waits the seconds in 1-second task waits.
void waitSeconds(int seconds) {
    for (int i = 0; i < seconds; i++) {
        // Each second is waited as 100 ticks. An early wake re-waits only the ticks left, and a
        // wait that returns 0 ends the whole delay at once.
        int64_t end = sysTicks() + 100;
        for (int64_t left = 100; left > 0; left = end - sysTicks())
            if (waitCurrentTask(left) == 0) return;
    }
}

} // namespace

// startDelaySeconds is the wait before the first attempt.
WebDavBUpBUp::WebDavBUpBUp(int startDelaySeconds)
    : WebDavClient("WebDavBUpBUp"), startDelay_(startDelaySeconds) {}

bool WebDavBUpBUp::attempt() {
    ptable();
    if (!parseUrl(p_wdav_bupdir->getText().c_str())) return false;
    if (!setCredentials(p_wdav_usr->getText().c_str(), p_wdav_pwd->getText().c_str())) {
        webdavSetState(WebDavParseUrlFailed);
        return false;
    }
    if (p_wdav_bupmdir->isOn()) {
        struct tm now {};
        char day[16] = "/day_XX";
        // Without a readable, set clock the directory stays "/day_XX"; on the 7th it becomes
        // "/day_07".
        if (localNow(now) && clockSet(now)) std::snprintf(day, sizeof day, "/day_%02d", now.tm_mday);
        appendPath(day);
    }
    std::string base = basePath();
    // An attempt fails here only when both the PROPFIND of the base path and the creation of that
    // path fail.
    if (!propfind(base.c_str(), base.size()) && !makePath()) return false;
    if (!putRetry(sysPath("/etc/params.dat").c_str())) return false;
    for (const char *file : certFiles) {
        std::string path = sysPath(file);
        struct stat st;
        // A certificate file missing on the device is skipped, but one that exists and fails to
        // upload ends the attempt.
        if (stat(path.c_str(), &st) != 0) continue;
        if (!putRetry(path.c_str())) return false;
    }
    std::string pattern = sysPath("/etc/certs") + "/????????.0";
    glob_t links{};
    bool ok = true;
    // A nonzero glob result, including no match, uploads nothing and the attempt continues;
    // globfree runs in either case.
    if (glob(pattern.c_str(), 0, nullptr, &links) == 0) {
        for (size_t i = 0; i < links.gl_pathc && ok; i++)
            ok = putRetry(links.gl_pathv[i]);
    }
    globfree(&links);
    if (!ok) return false;
    platform().sync();
    std::string info = sysPath("/var/") + productParams().defaultName + "_BUp.log";
    // A negative result means the info file could not be written.
    if (writeDeviceInfo(info.c_str(), nullptr) < 0) {
        webdavSetState(WebDavOddFile);
        return false;
    }
    return putRetry(info.c_str());
}

void WebDavBUpBUp::run() {
    // The task object is freed by the framework when run returns.
    if (!takeJob(name)) return;
    holdsJob_ = true;
    webdavAttempt = 0;
    bool done = false;
    for (int i = 0; i < MaxAttempts && !done; i++) {
        // Waits startDelay_ before the first try, 60 s before tries 2 and 3, and 300 s before
        // tries 4 to 10.
        waitSeconds(i == 0 ? startDelay_ : i < 3 ? 60 : 300);
        done = attempt();
        // Closed after every attempt, whatever its outcome, so each retry opens a new connection.
        closeConnection();
        if (done) {
            webdavAttempt = 0;
            webdavLastSuccess = applianceTime();
            webdavSetState(WebDavWritten);
        } else {
            webdavRecordError();
            webdavAttempt++;
        }
    }
    releaseJob(holdsJob_);
}

// Releases the job word when the task ends other than by run returning.
void WebDavBUpBUp::exit() {
    releaseJob(holdsJob_);
    Task::exit();
}

WDavMoni::WDavMoni(int fileIndex) : WebDavClient("WDavMoni"), moniIndex_(fileIndex) {}

// Closes the file that run opened and every attempt read from.
WDavMoni::~WDavMoni() {
    if (fd_ >= 0) ::close(fd_);
}

bool WDavMoni::attempt(bool first) {
    ptable();
    if (!parseUrl(p_wdav_monidir->getText().c_str())) return false;
    if (!setCredentials(p_wdav_usr->getText().c_str(), p_wdav_pwd->getText().c_str())) {
        webdavSetState(WebDavParseUrlFailed);
        return false;
    }
    // Only the first attempt reads the clock. On 3 March it gives "/month_03/day_03", since tm_mon
    // counts from 0. monthDay_ keeps this value so retries write to the same directory.
    if (first && p_wdav_monimdir->isOn()) {
        struct tm now {};
        char dirs[32] = "/month_XX/day_XX";
        if (localNow(now) && clockSet(now))
            std::snprintf(dirs, sizeof dirs, "/month_%02d/day_%02d", now.tm_mon + 1, now.tm_mday);
        appendPath(dirs);
        monthDay_ = dirs;
    } else if (!first && !monthDay_.empty()) {
        // Later attempts go to the directory of the first one.
        appendPath(monthDay_.c_str());
    }
    const char *device = productParams().defaultName;
    std::string base = basePath();
    if (!propfind(base.c_str(), base.size()) && !makePath()) return false;

    char logName[160];
    std::snprintf(logName, sizeof logName, "/%s_moni.log", device);
    char reply[4096];
    size_t got = 0;
    if (get(logName, reply, sizeof reply, &got)) {
        int last = moniLogNumber(reply, got);
        // A last number from 0 to 98 in the server's log moves the index one past it, so 41 gives
        // 42. Otherwise the constructor's index stays.
        if (last >= 0 && last < 99) moniIndex_ = last + 1;
    }
    char remote[160];
    // Device "X" with index 42 gives "/X_042.txt".
    std::snprintf(remote, sizeof remote, "/%s_%03d.txt", device, moniIndex_);
    if (!putRetry(fd_, remote)) return false;

    // The server's log of uploads names the file just written; a failed upload of it
    // only leaves its error.
    std::string info = sysPath("/var/") + device + "_moni.log";
    // remote + 1 drops the leading slash. The attempt counts as done even when the log upload
    // fails.
    if (writeDeviceInfo(info.c_str(), remote + 1) < 0 || !putRetry(info.c_str())) webdavRecordError();
    return true;
}

void WDavMoni::run() {
    // The task object is freed by the framework when run returns.
    if (!takeJob(name)) return;
    holdsJob_ = true;
    char path[4096];
    moniFileName(moniIndex_, path, sizeof path);
    fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    // A file that cannot be opened or stat'ed, is not regular, or is empty gets no attempt, and
    // the job is released at once.
    if (fd_ < 0 || fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
        webdavSetState(WebDavOddFile);
        webdavRecordError();
        releaseJob(holdsJob_);
        return;
    }
    webdavAttempt = 0;
    for (int i = 0; i < MaxAttempts; i++) {
        bool done = attempt(i == 0);
        closeConnection();
        if (done) {
            webdavAttempt = 0;
            webdavLastSuccess = applianceTime();
            webdavSetState(WebDavWritten);
            break;
        }
        webdavRecordError();
        webdavAttempt++;
    }
    releaseJob(holdsJob_);
}

void WDavMoni::exit() {
    releaseJob(holdsJob_);
    Task::exit();
}

int start_webdav_backup() {
    ptable();
    // Needs a backup directory set and no job holding the word.
    if (!p_wdav_bupdir->hasValue() || webdavJobWord.load() != 0) return 0;
    auto up = moniLogHooks().mainInterfaceUp;
    // Starts only when the hook exists and reports the main interface up.
    if (up == nullptr || !up()) return 0;
    return startNewTask<WebDavBUpBUp>(JobStack, 10) < 0 ? 0 : 1;
}

void webdav_daily_backup() {
    struct tm now {};
    if (!localNow(now) || !clockSet(now)) return;
    ptable();
    if (now.tm_mday == lastDailyDay.load() || now.tm_hour != p_wdav_buph->value()) return;
    // The day is recorded before starting, so a refused start is not retried within that
    // day-of-month.
    lastDailyDay = now.tm_mday;
    start_webdav_backup();
}

int startWDavMoni(int fileIndex) {
    // Does not check the job word; a busy word makes the task's run return at once through
    // takeJob.
    return startNewTask<WDavMoni>(JobStack, fileIndex) < 0 ? 0 : 1;
}
