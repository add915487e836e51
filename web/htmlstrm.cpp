// Page streamers and the stock information writers.

#include "web/htmlstrm.h"

#include "core/catalogue.h"
#include "core/ptable.h"
#include "core/sysinfo.h"
#include "core/sysroot.h"
#include "core/ticks.h"
#include "net/wifi.h"
#include "snmp/snmpd.h"
#include "web/http.h"
#include "web/pages.h"
#include "web/webtext.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {
// The places taken: by streamers made and not started, and by started ones until their
// threads have ended and are joined, so that the streamers' threads never outnumber the
// places, whatever the load.
std::atomic<int> placesTaken{0};
// Never destroyed: streamers may still end while the process ends.
JoinedTasks &streamerThreads() {
    static auto *instance = new JoinedTasks;
    return *instance;
}
} // namespace

// Joins every ended streamer thread and gives back one place for each thread joined.
void htmlJoinStreamerThreads() {
    placesTaken -= streamerThreads().joinAll();
}

// Takes a place with a compare-and-swap loop. A failed exchange reloads taken, and the loop stops
// when the increment succeeds or when taken reaches MaxStreamers. With taken already at
// MaxStreamers the loop does not run and placed_ ends false.
StreamerPlace::StreamerPlace() {
    // Streamers whose threads have ended give their places back.
    placesTaken -= streamerThreads().reap();
    int taken = placesTaken.load();
    while (taken < MaxStreamers && !placesTaken.compare_exchange_weak(taken, taken + 1)) {
    }
    placed_ = taken < MaxStreamers;
}

// Only a place still held is given back. startFor clears placed_ while the thread holds the place
// instead.
StreamerPlace::~StreamerPlace() {
    if (placed_) --placesTaken;
}

HtmlStreamer::HtmlStreamer(const char *taskName, Buffer *arg) : Task(taskName, placed_) {
    // The argument buffer is moved in, even for a streamer that gets no place.
    if (arg) argument = std::move(*arg);
    // Beyond MaxStreamers the streamer gets no place, and so neither the task's
    // descriptors nor a pipe: startFor refuses it.
    if (!placed_) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        std::printf("%s:%d pipe failed: %s\n", "htmlstrm", 41, std::strerror(errno));
        return;
    }
    // Both ends belong to the streamer until startFor hands the read end to the connection.
    readEnd = fds[0];
    writeEnd = fds[1];
}

HtmlStreamer::~HtmlStreamer() {
    if (writeEnd >= 0) ::close(writeEnd);
    // The read end belongs to the connection once startFor handed it over.
    if (readEnd >= 0) ::close(readEnd);
}

// Runs on the streamer's thread. The language captured in startFor is set first. Closing the write
// end afterwards is what lets the reader meet end of file.
void HtmlStreamer::run() {
    if (haveLanguage_) setThreadLanguage(language_);
    if (writer) writer(*this);
    if (writeEnd >= 0) ::close(writeEnd);
    writeEnd = -1;
}

// Writes everything or returns false. Each round waits up to 60 seconds for room in the pipe. An
// interrupted poll or write, or EAGAIN on the non-blocking end, tries again. A timeout, an error
// or hang-up on the pipe, or a closed write end ends with false. written counts the bytes that got
// through.
bool HtmlStreamer::write(const void *bytes, size_t length) {
    const char *p = static_cast<const char *>(bytes);
    while (length > 0) {
        if (writeEnd < 0) return false;
        pollfd pfd{writeEnd, POLLOUT, 0};
        int rc = ::poll(&pfd, 1, 60000);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0 || (pfd.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
        ssize_t n = ::write(writeEnd, p, length);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        p += n;
        length -= static_cast<size_t>(n);
        written += static_cast<uint32_t>(n);
    }
    return true;
}

int HtmlStreamer::printf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    // Output longer than text_ is cut to sizeof text_ - 1 bytes. The return value is still the
    // full length vsnprintf reports.
    int n = std::vsnprintf(text_, sizeof text_, format, args);
    va_end(args);
    if (n < 0) return n;
    write(text_, std::min<size_t>(static_cast<size_t>(n), sizeof text_ - 1));
    return n;
}

bool HtmlStreamer::writeEscaped(const char *text) {
    std::string e = htmlEscaped(text);
    return write(e.data(), e.size());
}

// Starts the writer on its own thread and returns the read end for the connection as (fd << 8) |
// PIPE_READ. On every failure the streamer deletes itself, so the caller must not touch the
// pointer after this call.
int HtmlStreamer::startFor(HttpConnection &c, Writer w, const char *contentType) {
    if (readEnd < 0) {
        delete this;
        return PageServerError;
    }
    writer = w;
    // The calling thread's language, if it has one, goes with the writer's thread.
    haveLanguage_ = threadLanguage(language_);
    int fd = readEnd;
    // readEnd is cleared so the destructor does not close the descriptor the connection now owns.
    readEnd = -1;
    // A writer whose reader went away must not die of SIGPIPE.
    ::fcntl(writeEnd, F_SETFL, O_NONBLOCK);
    c.typeOverride = contentType;
    // Its thread holds the place from its start until it is joined. Nothing of the
    // streamer is touched once it has started: it may end at once.
    placed_ = false;
    if (streamerThreads().start(*this, 32 * 1024) < 0) {
        // On a failed start the place is taken back, so the destructor run by delete gives it up.
        // The read end is closed because no connection receives it.
        placed_ = true;
        ::close(fd);
        delete this;
        return PageServerError;
    }
    return (fd << 8) | PIPE_READ;
}

HtmlTextStreamer::HtmlTextStreamer(const char *taskName, const char *t) : HtmlStreamer(taskName) {
    // hasText tells a null argument apart from an empty one.
    if (t) {
        text = t;
        hasText = true;
    }
}

// ---------------------------------------------------------------- stock writers

void writeThreadInfo(HtmlStreamer &s) {
    s.printf("<head><title> System Information Page </title></head>\n");
    s.printf("<H2> Thread Information Table </H2>\n");
    s.printf(
        "<table border=\"1\" cellpadding=\"1\" width=\"80%%\">\n<tbody valign=\"top\" align=\"left\">\n");
    s.printf("<tr><th colspan=\"6\">Process Info</th>\n");
    s.printf("<tr><th >Name</th><th>Pid</th><th>PPid</th><th>State</th><th>User/Kernel ticks</th><th>Task "
             "(%d/%d)</th><th>Stack Kb</th><th>Alive D:HH/MM/SS</th>\n",
             Task::aliveCount(), TaskRegistrySize);
    char pattern[64];
    // There is one path per thread of this process under /proc/<pid>/task, each a numeric thread
    // id directory.
    std::snprintf(pattern, sizeof pattern, "/proc/%d/task/[1-9]*", static_cast<int>(getpid()));
    glob_t g{};
    if (glob(pattern, 0, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; i++) {
            std::string statPath = std::string(g.gl_pathv[i]) + "/stat";
            FILE *f = std::fopen(statPath.c_str(), "r");
            if (f == nullptr) continue;
            int tid = 0, ppid = 0;
            char name[64] = "";
            char st = '?';
            unsigned long utime = 0, stime = 0, stack = 0;
            unsigned long long start = 0;
            // Reads stat fields 1 to 4 (tid, name, state, parent), 14 and 15 (user and kernel
            // ticks), 22 and 28. A name containing a space stops the scan short, and the n != 8
            // test then skips that thread.
            int n = std::fscanf(
                f,
                "%d %63s %c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu %*d %*d %*d %*d %*d %*d "
                "%llu %*d %*d %*d %*d %*d %lu ",
                &tid, name, &st, &ppid, &utime, &stime, &start, &stack);
            std::fclose(f);
            if (n != 8) continue;
            std::string safeName = htmlEscaped(name);
            s.printf("<tr><th><a class=\"orange\" href=\"javascript:void(0)\" "
                     "onclick='filler(\"/info/file?%sus\",\"{lang}\")'> %s </a></th><td><a class=\"orange\" "
                     "href=\"javascript:void(0)\" onclick='filler(\"/info/dir?%s\",\"{lang}\")'> %d "
                     "</a></td><td>%d</td><td>%c</td><td>%lu / %lu</td>\n",
                     statPath.c_str(), safeName.c_str(), g.gl_pathv[i], tid, ppid, st, utime, stime);
            int number = -1;
            // A name starting "(" with one or two digits gives the registry slot: "(7x)" gives 7,
            // "(12)" gives 12, "(123)" gives 12. Any other name gives -1 and no task columns.
            if (name[0] == '(' && std::isdigit(static_cast<unsigned char>(name[1]))) {
                number = name[1] - '0';
                if (std::isdigit(static_cast<unsigned char>(name[2]))) number = number * 10 + (name[2] - '0');
            }
            std::string taskName;
            int64_t age = 0;
            uint32_t stackSize = 0;
            bool found = false;
            // The slot's fields are copied out under TLOCK, so the row is written after TUNLOCK.
            if (number >= 0 && TLOCK()) {
                Task *t = registrySlot(number);
                if (t) {
                    found = true;
                    taskName = t->name ? t->name : "";
                    age = sysTicks() - t->startTick.load();
                    stackSize = t->stackSize;
                }
                TUNLOCK();
            }
            if (found) {
                // Ticks divided by 100 give seconds, shown as days:hours/minutes/seconds, so 90061
                // seconds shows as 1:01/01/01. The stack size is rounded to the nearest Kb, so
                // 1536 bytes show as 2.
                int64_t secs = age / 100;
                s.printf("<td>%s</td><td>%d</td><td>% 3d:%02d/%02d/%02d</td>",
                         htmlEscaped(taskName.c_str()).c_str(), static_cast<int>((stackSize + 512) / 1024),
                         static_cast<int>(secs / 86400), static_cast<int>(secs / 3600 % 24),
                         static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
            }
        }
        globfree(&g);
    }
    s.printf("</tbody></table>\n");
}

void writeNetCounters(HtmlStreamer &s) {
    s.printf("<H3> Net interface statistics </H3>\n");
    s.printf("<br><table class=\"striped\"><tbody>\n");
    s.printf(
        "<tr><th align=left> Net interface <th align=left> Counter<th align=left> Receive <th align=left> "
        "Transmit </tr>\n");
    FILE *f = std::fopen("/proc/net/dev", "r");
    if (f) {
        static const char *const names[] = {"bytes", "packets", "errors",     "drop",
                                            "fifo",  "frames",  "compressed", "multicast"};
        char line[169];
        while (std::fgets(line, sizeof line, f)) {
            // Only lines naming an eth or wlan interface are used. The name before the colon may
            // be up to 31 characters, with leading spaces skipped.
            if (!std::strstr(line, "eth") && !std::strstr(line, "wlan")) continue;
            char *colon = std::strchr(line, ':');
            if (colon == nullptr || colon - line > 31) continue;
            *colon = '\0';
            const char *iface = line;
            while (*iface == ' ')
                iface++;
            unsigned long v[16];
            // A line must carry 16 counters. The first 8 are receive and the next 8 transmit,
            // printed as 8 rows with the interface name on the first.
            if (std::sscanf(colon + 1, "%lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu",
                            &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10],
                            &v[11], &v[12], &v[13], &v[14], &v[15]) != 16)
                continue;
            std::string safe = htmlEscaped(iface);
            for (int i = 0; i < 8; i++)
                s.printf("<tr><th> %s <td> %s <td> %lu <td> %lu </tr>\n", i == 0 ? safe.c_str() : "",
                         names[i], v[i], v[i + 8]);
        }
        std::fclose(f);
    }
    s.printf("</tbody></table>\n");
}

namespace {

// The number of a release text "a.b.c..." as the kernel codes its own version:
// (a << 16) + (b << 8) + c, each part capped at 255; 0 for a text without digits.
uint32_t releaseCode(const char *text) {
    // For example, "5.10.120-rt" gives 5, 10 and 120, that is 0x050a78, and "6.1" gives 0x060100.
    // A null text gives 0.
    uint32_t parts[3] = {0, 0, 0};
    for (int i = 0; i < 3 && text != nullptr && std::isdigit(static_cast<unsigned char>(*text)); i++) {
        uint32_t v = 0;
        while (std::isdigit(static_cast<unsigned char>(*text))) {
            // Digits stop adding once v reaches 255, so a long run cannot overflow: "3000" stops
            // at 300 and is capped to 255.
            if (v < 255) v = v * 10 + static_cast<uint32_t>(*text - '0');
            text++;
        }
        parts[i] = std::min<uint32_t>(v, 255);
        // Anything other than a dot after a part ends parsing, leaving later parts 0.
        if (*text != '.') break;
        text++;
    }
    return parts[0] << 16 | parts[1] << 8 | parts[2];
}

} // namespace

void writeDeviceInfo(HtmlStreamer &s) {
    s.printf("<H3 class=\"mt-1\"> Tasks: alive:%d overRun:%d</H3>\n", Task::aliveCount(),
             Task::overRunCount());
    s.printf("<H3> General version information </H3>\n");
    s.printf("<table class=\"striped\"><tbody>\n");
    char created[64] = "";
    time_t t = SoftwareCreationTime;
    struct tm tm;
    // If localtime_r fails, the creation time stays empty.
    if (localtime_r(&t, &tm)) std::strftime(created, sizeof created, "%Y-%m-%d %T%z", &tm);
    // The platform library's modules and the supplicant are built with this software,
    // so they carry its version.
    s.printf("<tr><th align=left> Sys            </th><td> %s </td><td> 0x%08x </td></tr>\n"
             "<tr><th align=left> Vjl Init       </th><td> %s </td><td> 0x%08x </td></tr>\n"
             "<tr><th align=left> Vjl Threads    </th><td> %s </td><td> 0x%08x </td></tr>\n",
             SoftwareVersionText, SoftwareVersionWord, SoftwareVersionText, SoftwareVersionWord,
             SoftwareVersionText, SoftwareVersionWord);
    struct utsname uts;
    bool named = ::uname(&uts) == 0;
    std::string release = named ? htmlEscaped(uts.release) : std::string();
    s.printf("<tr><th align=left> Linux          </th><td> %s </td><td> 0x%08x </td></tr>\n", release.c_str(),
             named ? releaseCode(uts.release) : 0u);
    const char *snmp = snmpLibraryVersion();
    s.printf("<tr><th align=left> Libvjl         </th><td> %s </td><td> 0x%08x </td></tr>\n"
             "<tr><th align=left> OpenSSL        </th><td> %s </td><td> 0x%08x </td></tr>\n"
             "<tr><th align=left> SNMP           </th><td> %s </td><td> 0x%08x </td></tr>\n"
             "<tr><th align=left> Supplicant     </th><td> %s </td><td> 0x%08x </td></tr>\n",
             SoftwareVersionText, SoftwareVersionWord, OPENSSL_VERSION_TEXT,
             static_cast<uint32_t>(OPENSSL_VERSION_NUMBER), snmp, releaseCode(snmp), SoftwareVersionText,
             SoftwareVersionWord);
    s.printf("<tr><th align=left> Creation       </th><td colspan=\"2\"> %s    </td></tr>\n", created);
    s.printf("</tbody></table>\n");
    s.printf("<H3 class=\"mt-1\"> Device statistics </H3>\n<table class=\"striped\"><tbody>\n");
    s.printf("<tr><th align=left> Web pages<th align=left> Size<th align=left> Limit<th align=left> Left<th "
             "align=left> URL</tr>\n");
    // An index without a page entry shows as "illegal index?!".
    auto urlOf = [](int index) {
        const PageEntry *e = pageManager ? pageManager->entry(index) : nullptr;
        return e ? e->url : "illegal index?!";
    };
    s.printf("<tr><td> Max PageSize <td> %d <td> %d <td> %d <td> %s</tr>\n", webStats.maxPage.load(),
             webStats.maxPageBuffer.load(), webStats.maxPageLeft.load(), urlOf(webStats.maxPageIndex));
    // A minLeft still at 0x7fffffff, the largest int, shows as 0.
    s.printf("<tr><td> Min PageLeft <td> %d <td> %d <td> %d <td> %s</tr>\n", webStats.minLeftPage.load(),
             webStats.minLeftBuffer.load(),
             webStats.minLeft.load() == 0x7fffffff ? 0 : webStats.minLeft.load(),
             urlOf(webStats.minLeftIndex));
    s.printf("<tr><td> Max VBuffer <td> %d <td> %d <td> %d <td> %s</tr>\n", webStats.maxStoreUse.load(),
             webStats.maxStoreCapacity.load(), webStats.maxStoreCapacity.load() - webStats.maxStoreUse.load(),
             urlOf(webStats.maxStoreIndex));
    s.printf("</tbody></table>\n");

    // The partitions: four of the flash, then the read-only file tree and the log.
    s.printf("<br><table  class=\"striped\"><tbody>\n");
    s.printf(
        "<tr align=left><th colspan=\"2\"> Partition  </th><th>               Mount </th><th colspan=\"3\"> "
        "Filesystem </th></tr>\n");
    s.printf("<tr align=left><th> Name<th> Size Kb<th> point<th> Total Kb<th> Used Kb<th> Free Kb</tr>\n");
    // Six rows. Rows 0 to 3 take name and size from readMtdPartition, and rows 2 and 3 have no
    // mount, so they print zeros. Rows 4 and 5 have fixed names and size 0.
    const char *mounts[6] = {"/flash", "/etc", nullptr, nullptr, "/romfs", "/var/moni"};
    for (int i = 0; i < 6; i++) {
        uint32_t size = 0;
        std::string name = i == 4 ? "RomFS" : i == 5 ? "Monitor" : "";
        if (i < 4) readMtdPartition(i, size, name);
        std::string safe = htmlEscaped(name.c_str());
        const char *row =
            "<tr><td > %s </td><td > %d </td><td > %s </td><td > %d </td><td > %d </td><td > %d "
            "</td></tr>\n";
        if (mounts[i] == nullptr) {
            s.printf(row, safe.c_str(), static_cast<int>(size), "", 0, 0, 0);
            continue;
        }
        uint64_t total = 0, free = 0;
        // A mount whose space cannot be read gets a row with the mount and the errno text instead
        // of numbers.
        if (!diskSpace(sysPath(mounts[i]), total, free)) {
            s.printf("<tr><td > %s </td><td colspan=\"4\"> %s </td></tr>\n", mounts[i], std::strerror(errno));
            continue;
        }
        s.printf(row, safe.c_str(), static_cast<int>(size), mounts[i], static_cast<int>(total),
                 static_cast<int>(total - free), static_cast<int>(free));
    }
    s.printf("</tbody></table>\n");
}

namespace {

// Builds an ls-style mode text: a type letter, then rwx for owner, group and others. Set-uid,
// set-gid and sticky replace the execute letter at positions 3, 6 and 9, in upper case when that
// execute bit is off. So 0104755 gives "-rwsr-xr-x" and 0101644 gives "-rw-r--r-T".
std::string modeText(mode_t m) {
    char t = S_ISLNK(m)    ? 'l'
             : S_ISDIR(m)  ? 'd'
             : S_ISCHR(m)  ? 'c'
             : S_ISBLK(m)  ? 'b'
             : S_ISFIFO(m) ? 'p'
             : S_ISSOCK(m) ? 's'
                           : '-';
    std::string r(1, t);
    const char rwx[] = "rwxrwxrwx";
    // 0400 >> i walks the nine permission bits from owner read down to other execute.
    for (int i = 0; i < 9; i++)
        r += (m & (0400 >> i)) ? rwx[i] : '-';
    if (m & S_ISUID) r[3] = (m & S_IXUSR) ? 's' : 'S';
    if (m & S_ISGID) r[6] = (m & S_IXGRP) ? 's' : 'S';
    if (m & S_ISVTX) r[9] = (m & S_IXOTH) ? 't' : 'T';
    return r;
}

// A path as the query of an information link: everything but letters, digits and
// "/._-" percent-encoded, so that a file name can close neither the attribute nor the
// script string it stands in.
std::string queryEscaped(const std::string &path) {
    std::string out;
    for (unsigned char ch : path) {
        if (std::isalnum(ch) || ch == '/' || ch == '.' || ch == '_' || ch == '-') {
            out += static_cast<char>(ch);
        } else {
            char hex[4];
            // Each other byte becomes % and two upper-case hex digits, so a space gives "%20" and
            // a single quote "%27".
            std::snprintf(hex, sizeof hex, "%%%02X", ch);
            out += hex;
        }
    }
    return out;
}

// The appliance path of a real path below the sandbox root.
std::string appliancePath(const std::string &real) {
    const std::string &root = sysRoot();
    // An empty root or "/" means no sandbox, and the path is returned unchanged.
    if (root.empty() || root == "/") return real;
    std::string base = root.back() == '/' ? root.substr(0, root.size() - 1) : root;
    char resolved[4096];
    // The root is resolved like the listed directory, so both are compared in the same form.
    if (::realpath(base.c_str(), resolved)) base = resolved;
    if (real == base) return "/";
    // The prefix test includes the slash. With base "/srv/root", the path "/srv/root/etc" gives
    // "/etc", while "/srv/rootx" stays unchanged.
    if (real.compare(0, base.size() + 1, base + "/") == 0) return real.substr(base.size());
    return real;
}

} // namespace

void writeDirListing(HtmlStreamer &s) {
    // The streamer must be an HtmlTextStreamer. Its text names the directory, and no text or an
    // empty one means "/".
    auto &ts = static_cast<HtmlTextStreamer &>(s);
    std::string dir = ts.hasText && !ts.text.empty() ? ts.text : "/";
    s.printf("<hr><h3 class=\"info\">File System Info</h3>\n");
    // The directory is read through its descriptor: no thread's working directory moves.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct dirent **entries = nullptr;
    // scandirat on "." lists the opened directory in alphabetical order. A failure to open or scan
    // prints the error and ends the listing.
    int count = dfd >= 0 ? ::scandirat(dfd, ".", &entries, nullptr, alphasort) : -1;
    if (count < 0) {
        std::string e = htmlEscaped(dir.c_str());
        s.printf("<pre>scandir(\"%s\"): %s</pre>", e.c_str(), std::strerror(errno));
        if (dfd >= 0) ::close(dfd);
        return;
    }
    char resolved[4096];
    // If realpath fails, the given text is used as it is.
    if (::realpath(dir.c_str(), resolved) == nullptr)
        std::snprintf(resolved, sizeof resolved, "%s", dir.c_str());
    std::string real = resolved;
    std::string shown = appliancePath(real);
    s.printf("<h3 class=\"info\">%s</h3>\n", htmlEscaped(shown.c_str()).c_str());
    if (shown != "/") {
        // The parent is the shown path cut at its last slash: "/etc/ssl" gives "/etc", and "/etc"
        // gives "/".
        std::string parent = shown.substr(0, shown.rfind('/'));
        if (parent.empty()) parent = "/";
        s.printf("<tr><td colspan=\"4\"><div class=\"btn-group\"><a class=\"btn\" href=\"#\" "
                 "onclick='filler(\"/info/%s?%s\",\"en\")'><span class=\"ic up\"></span>parent "
                 "directory</a></div></td></tr>\n",
                 "dir", queryEscaped(parent).c_str());
    }
    s.printf("<table><font face=\"courier\"><tbody>\n");
    s.printf(
        "<tr><td width=\"100\"></td><td width=\"40\"></td><td width=\"40\"></td><td width=\"80\"></td><td "
        "width=\"200\"></td><td> </td></tr>\n");
    // base is empty at the root, so children become "/name" rather than "//name".
    std::string base = shown == "/" ? "" : shown;
    for (int i = 0; i < count; i++) {
        const char *name = entries[i]->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        struct stat st;
        std::string safe = htmlEscaped(name);
        // AT_SYMLINK_NOFOLLOW describes a link itself, so the row shows the link's own mode and
        // size.
        if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            s.printf("<pre>stat(\"%s\"): %s</pre>", safe.c_str(), std::strerror(errno));
            continue;
        }
        char when[40] = "";
        struct tm tm;
        if (localtime_r(&st.st_mtime, &tm)) std::strftime(when, sizeof when, "%Y-%m-%d %T%z", &tm);
        s.printf("<tr><td>%s</td><td>%d</td><td>%d</td><td>%lld</td><td>%s</td>",
                 modeText(st.st_mode).c_str(), static_cast<int>(st.st_uid), static_cast<int>(st.st_gid),
                 static_cast<long long>(st.st_size), when);
        // Device, fifo and socket entries, and anything not readable by others, get a plain brown
        // name with no link.
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) ||
            !(st.st_mode & S_IROTH)) {
            s.printf("<td style=\"color:brown;\">%s</td>", safe.c_str());
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            // readlinkat does not terminate the text, hence the byte left for the '\0'. The second
            // fstatat follows the link, and a dangling link falls back to the plain name.
            ssize_t n = ::readlinkat(dfd, name, target, sizeof target - 1);
            struct stat ts2;
            if (n > 0 && ::fstatat(dfd, name, &ts2, 0) == 0) {
                target[n] = '\0';
                // A relative target is joined to the shown directory.
                std::string t = target[0] == '/' ? target : base + "/" + target;
                std::string safeTarget = htmlEscaped(t.c_str());
                std::string linkTarget = queryEscaped(t);
                bool isDir = S_ISDIR(ts2.st_mode);
                s.printf("<td><a href=\"#\" onclick=\"filler('/info/%s?%s','en')\" style=\"color:%s;\"> %s "
                         "</a> -> "
                         "%s</td>",
                         isDir ? "dir" : "file", linkTarget.c_str(), isDir ? "darkblue" : "darkgreen",
                         safe.c_str(), safeTarget.c_str());
            } else {
                s.printf("<td style=\"color:brown;\">%s</td>", safe.c_str());
            }
        } else {
            bool isDir = S_ISDIR(st.st_mode);
            s.printf(
                "<td><a href=\"#\" onclick=\"filler('/info/%s?%s','en')\" style=\"color:%s;\">%s</a></td>",
                isDir ? "dir" : "file", queryEscaped(base + "/" + name).c_str(),
                isDir ? "darkblue" : "darkgreen", safe.c_str());
        }
        s.printf("</tr>\n");
    }
    s.printf("\n</tbody></font></table>\n");
    // Every entry and the array from scandirat are released with free.
    for (int i = 0; i < count; i++)
        std::free(entries[i]);
    std::free(entries);
    ::close(dfd);
}

void writeFileCopy(HtmlStreamer &s) {
    auto &ts = static_cast<HtmlTextStreamer &>(s);
    // The streamer must be an HtmlTextStreamer. O_NONBLOCK keeps the open from waiting on a fifo.
    int fd = ts.hasText ? ::open(ts.text.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (fd < 0) {
        s.printf("%s", getmuText("Access denied"));
        return;
    }
    struct stat st;
    // Only a file readable by others is copied. Anything else gets the same "Access denied" text
    // as a failed open.
    if (::fstat(fd, &st) != 0 || !(st.st_mode & S_IROTH)) {
        s.printf("%s", getmuText("Access denied"));
        ::close(fd);
        return;
    }
    char block[512];
    // Copies 512 bytes at a time until end of file, a read error or a failed write.
    for (;;) {
        ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !s.write(block, static_cast<size_t>(n))) break;
    }
    ::close(fd);
}

void writeWlanInfo(HtmlStreamer &s) {
    // The sink forwards each block to HtmlStreamer::write through its context pointer and returns
    // whether it succeeded.
    WlanPageSink sink{&s, [](void *context, const char *bytes, size_t length) {
                          return static_cast<HtmlStreamer *>(context)->write(bytes, length);
                      }};
    WlanPageHooks hooks;
    // The scan hook starts a scan, then calls waitCurrentTask(50) before returning.
    hooks.scan = [] {
        wlan_scan();
        waitCurrentTask(50);
    };
    hooks.driver = wlan_get_driver;
    hooks.productId = productParams().productId;
    wifi_info_page(sink, wlan_status_verbose(), hooks);
}
