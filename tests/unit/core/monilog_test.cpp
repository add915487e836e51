/*
 * Tests for the monitor log: formatted lines from mprintf, hex dumps from mdump, the ring of
 * numbered monitor files kept by moniLog, forwarding to a syslog hook, the enable check and the
 * statistics ring written by sysStatLog. Each test gets a fresh temporary base directory, a fixed
 * clock installed through setMoniClock, and default hooks, so stamps and file paths are
 * predictable. Helpers read and write whole files in binary so CR LF endings can be compared byte
 * for byte. StatLogTest reuses this setup and adds stubbed board values that appear in every
 * statistics line.
 */
#include "core/monilog.h"
#include "core/monilog_internal.h"
#include "core/ptable.h"
#include "param_catalogue.h"
#include "param_guard.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The time fixedClock reports; SetUp sets it so monitor lines begin " 07 09:05:03", and statistics
// lines show the month field 11 as 12 and the year field 126 as 26.
struct tm fixedTime;
// When false, fixedClock reports failure: monitor lines then carry " 00 00:00:00" and statistics
// lines an empty time field.
bool timeKnown = true;

bool fixedClock(struct tm *out) {
    if (!timeKnown) return false;
    *out = fixedTime;
    return true;
}

// A file that cannot be opened yields an empty string, since nothing is extracted from the closed
// stream buffer.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string logName(int index) {
    char name[4096];
    moniFileName(index, name, sizeof name);
    return name;
}

// Each piece keeps its CR LF so sizes match byte counts; for example "a\r\nb" gives "a\r\n" and
// "b". A trailing piece without CR LF is kept, so a torn line fails the layout checks instead of
// vanishing.
std::vector<std::string> splitLines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start)); // torn: no CR LF
            break;
        }
        lines.push_back(text.substr(start, end + 2 - start));
        start = end + 2;
    }
    return lines;
}

class MoniLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the X's in place, giving each test its own directory.
        char pattern[] = "/tmp/monilog_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base = pattern;
        moniLog.init(base);
        fixedTime = {};
        fixedTime.tm_mday = 7;
        fixedTime.tm_mon = 11;
        fixedTime.tm_year = 126;
        fixedTime.tm_hour = 9;
        fixedTime.tm_min = 5;
        fixedTime.tm_sec = 3;
        timeKnown = true;
        setMoniClock(fixedClock);
        // Hooks are reset here and in TearDown so lambdas set by one test never reach the next.
        moniLogHooks() = MoniLogHooks();
    }

    void TearDown() override {
        moniLog.init(base); // closes the current file
        setMoniClock(nullptr);
        moniLogHooks() = MoniLogHooks();
        // Owner permissions are added back before removal so remove_all can enter and delete
        // everything under the base.
        std::filesystem::permissions(base, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add);
        std::filesystem::remove_all(base);
    }

    // Makes the monitor directory with the given files, each holding "old <i>\r\n"
    // (or nothing for the empty ones).
    void prepareRing(const std::set<int> &present, const std::set<int> &empty = {}) {
        // open returns 1 once the directories exist; the files written after it stand for an
        // earlier run's ring. An ASSERT failing here only leaves this helper, not the test.
        ASSERT_EQ(moniLog.open(), 1);
        for (int i : present)
            writeFile(logName(i), "old " + std::to_string(i) + "\r\n");
        for (int i : empty)
            writeFile(logName(i), "");
    }

    std::string base;
};

// Codes appear in the fixed order ERR STA PAR UPO ACC whatever the bit order; fewer codes are
// padded so the column stays nine characters between the bars, and mprintf returns the line's full
// byte length including CR LF.
TEST_F(MoniLogTest, LinesCarryStampCodesAndTextInTheirLayout) {
    struct Case {
        unsigned mask;
        const char *expected;
    } cases[] = {
        {0, " 07 09:05:03 |         | text 42\r\n"},
        {MoniErr, " 07 09:05:03 | ERR     | text 42\r\n"},
        {MoniPar, " 07 09:05:03 | PAR     | text 42\r\n"},
        {MoniErr | MoniSta, " 07 09:05:03 | ERR STA | text 42\r\n"},
        {MoniUpo | MoniAcc, " 07 09:05:03 | UPO ACC | text 42\r\n"},
        {MoniErr | MoniSta | MoniPar | MoniUpo | MoniAcc, " 07 09:05:03 | ERR STA PAR UPO ACC | text 42\r\n"},
        {32 | MoniAcc, " 07 09:05:03 | ACC     | text 42\r\n"}, // unknown bits carry no code
    };
    std::string expectedFile;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mask);
        EXPECT_EQ(mprintf(c.mask, __FILE__, __LINE__, "text %d", 42), (int)strlen(c.expected));
        expectedFile += c.expected;
    }
    timeKnown = false;
    EXPECT_GT(mprintf(MoniSta, __FILE__, __LINE__, "no clock"), 0);
    expectedFile += " 00 00:00:00 | STA     | no clock\r\n";

    EXPECT_EQ(readFile(logName(0)), expectedFile);
    // Seven lines from the cases plus the one written without a clock.
    EXPECT_EQ(moniLog.linesWritten(), 8);
    EXPECT_EQ(moniLog.bytesInFile(), expectedFile.size());

    struct stat st;
    ASSERT_EQ(stat(logName(0).c_str(), &st), 0);
    // Files are created 0644 and the monitor directory 0755.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(stat(moniLog.monitorDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(stat(moniLog.sysDir().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(MoniLogTest, LongTextIsCutAndControlCharactersCannotForgeLines) {
    std::string longText(2000, 'a');
    // Text that would overflow is cut so the whole line, CR LF included, is exactly MoniLineMax
    // bytes.
    EXPECT_EQ(mprintf(MoniErr, __FILE__, __LINE__, "%s", longText.c_str()), MoniLineMax);
    mprintf(MoniAcc, __FILE__, __LINE__, "page %s.", "/x\r\n 07 09:05:03 | ERR     | forged\x1b[2J\x7f\tend");

    std::vector<std::string> lines = splitLines(readFile(logName(0)));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), (size_t)MoniLineMax);
    // The prefix " 07 09:05:03 | ERR     | " is 25 bytes and CR LF adds 2, so 27 bytes of the
    // limit are not text.
    EXPECT_EQ(lines[0], " 07 09:05:03 | ERR     | " + std::string(MoniLineMax - 27, 'a') + "\r\n");
    // CR, LF, ESC and DEL each become '.', a tab is kept, and the final '.' comes from the format,
    // so the embedded fake stamp stays inside one line.
    EXPECT_EQ(lines[1], " 07 09:05:03 | ACC     | page /x.. 07 09:05:03 | ERR     | forged.[2J.\tend.\r\n");
}

TEST_F(MoniLogTest, ErrnoOfTheCallerIsReportedAndKept) {
    errno = ENOENT;
    // %m expands to the text for errno as it was at the call, and errno is restored afterwards.
    mprintf(MoniErr, __FILE__, __LINE__, "open failed (%m)");
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(readFile(logName(0)),
              std::string(" 07 09:05:03 | ERR     | open failed (") + strerror(ENOENT) + ")\r\n");
}

// Traced from the cases: with 0..4 present and 5 missing the new file is 5 and 6 is deleted; with
// 0..9 present it is 10 and the gap wraps to 0; with every file present it is 0 and 1 is deleted.
TEST_F(MoniLogTest, FirstLineContinuesTheRingBehindTheLastRun) {
    struct Case {
        const char *what;
        std::set<int> present;
        std::set<int> empty;
        int current;
        int gap;
    } cases[] = {
        {"no files", {}, {}, 0, 1},
        {"0..4 present, 5 missing", {0, 1, 2, 3, 4, 6, 7, 8}, {}, 5, 6},
        {"an empty file is reused", {0, 1, 3, 4}, {2}, 2, 3},
        {"0..9 present: the gap wraps", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {}, 10, 0},
        {"all eleven present", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {}, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Re-initialising and removing the monitor directory makes each case start without files
        // or an open one.
        moniLog.init(base);
        std::filesystem::remove_all(base + "/monitor");
        prepareRing(c.present, c.empty);

        ASSERT_GT(mprintf(MoniSta, __FILE__, __LINE__, "first"), 0);
        EXPECT_EQ(moniLog.fileIndex(), c.current);
        EXPECT_EQ(readFile(logName(c.current)), " 07 09:05:03 | STA     | first\r\n");
        // The file after the current one is always absent, which marks where the ring goes on next
        // time.
        EXPECT_FALSE(exists(logName(c.gap)));
        for (int i = 0; i < MoniFileCount; i++) {
            if (i == c.current || i == c.gap) continue;
            // Every other file keeps its presence and content.
            EXPECT_EQ(exists(logName(i)), c.present.count(i) + c.empty.count(i) > 0) << i;
            if (c.present.count(i)) {
                EXPECT_EQ(readFile(logName(i)), "old " + std::to_string(i) + "\r\n") << i;
            }
        }
    }
}

// Eight threads fill more than two files, starting at index 10 so that the ring wraps:
// every line arrives whole exactly once, each finished file ends with the line that
// took it over 2 MiB, and each switch deleted the file behind the new one.
TEST_F(MoniLogTest, ConcurrentWritersSwitchFilesWithoutLosingOrTearingLines) {
    // With 0..9 present the first file is 10, so filling two files wraps through 0 into 1.
    prepareRing({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    // Replaced by a stub; FailedOpenKeepsTheRingInPlace shows it is called once each time a new
    // file opens.
    moniLogHooks().mainInterfaceUp = [] { return false; };

    constexpr int threads = 8;
    constexpr int perThread = 1150; // about 4.6 MiB in all
    const std::string padding(440, 'x');
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; t++) {
        writers.emplace_back([t, &padding] {
            for (int s = 0; s < perThread; s++)
                mprintf(MoniUpo, __FILE__, __LINE__, "T%d S%d %s", t, s, padding.c_str());
        });
    }
    for (std::thread &w : writers)
        w.join();

    EXPECT_EQ(moniLog.linesWritten(), threads * perThread);
    // Files 10 and 0 filled up, so writing ends in 1, and 2 was deleted as the gap ahead of it.
    EXPECT_EQ(moniLog.fileIndex(), 1);
    EXPECT_FALSE(exists(logName(2)));
    for (int i = 3; i <= 9; i++)
        EXPECT_EQ(readFile(logName(i)), "old " + std::to_string(i) + "\r\n") << i;

    // The pattern must match a whole line including CR LF, so interleaved or torn writes fail; the
    // set catches a line written twice and the final count a line lost.
    const std::regex layout(" 07 09:05:03 \\| UPO     \\| T(\\d) S(\\d+) x{440}\r\n");
    std::set<std::pair<int, int>> seen;
    for (int index : {10, 0, 1}) {
        std::string text = readFile(logName(index));
        std::vector<std::string> lines = splitLines(text);
        ASSERT_FALSE(lines.empty()) << index;
        for (const std::string &line : lines) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, layout)) << "file " << index << ": " << line;
            EXPECT_TRUE(seen.insert({std::stoi(m[1]), std::stoi(m[2])}).second) << line;
        }
        // A finished file passes the limit only by its last line, showing the switch comes after
        // the line that crosses it.
        if (index != 1) {
            EXPECT_GT(text.size(), MoniFileLimit) << index;
            EXPECT_LE(text.size() - lines.back().size(), MoniFileLimit) << index;
        } else {
            EXPECT_LE(text.size(), MoniFileLimit);
            EXPECT_EQ(moniLog.bytesInFile(), text.size());
        }
    }
    EXPECT_EQ(seen.size(), (size_t)(threads * perThread));
}

// A file that cannot be opened is tried again in place: the ring does not walk on
// (deleting a file on every attempt), and the finished file is handed on once, when
// the new one opens.
TEST_F(MoniLogTest, FailedOpenKeepsTheRingInPlace) {
    // Static because the hook lambda captures nothing; it is reset since the static outlives the
    // test.
    static int handOns;
    handOns = 0;
    moniLogHooks().mainInterfaceUp = [] {
        handOns++;
        return true;
    };
    prepareRing({3, 4, 5});
    ASSERT_GT(mprintf(MoniSta, __FILE__, __LINE__, "in 0"), 0);
    EXPECT_EQ(handOns, 1);
    // A directory at file 1's path makes opening it fail.
    ASSERT_EQ(mkdir(logName(1).c_str(), 0755), 0); // file 1 cannot be opened

    // The failed switch returns 0 and leaves the index at 0 with no file open; the twelve writes
    // then return 0 and delete nothing, so 3, 4 and 5 survive and the hook is not called again.
    EXPECT_EQ(moniLog.newFile(), 0);
    for (int attempt = 0; attempt < 12; attempt++)
        EXPECT_EQ(mprintf(MoniSta, __FILE__, __LINE__, "lost"), 0);
    EXPECT_EQ(moniLog.fileIndex(), 0);
    EXPECT_FALSE(moniLog.isOpen());
    EXPECT_EQ(handOns, 1);
    EXPECT_EQ(readFile(logName(0)), " 07 09:05:03 | STA     | in 0\r\n");
    for (int i : {3, 4, 5})
        EXPECT_TRUE(exists(logName(i))) << i;

    // Once the path is free, the next line opens file 1, calls the hook a second time, and
    // linesWritten counts only the two lines that landed.
    ASSERT_EQ(rmdir(logName(1).c_str()), 0);
    ASSERT_GT(mprintf(MoniSta, __FILE__, __LINE__, "in 1"), 0);
    EXPECT_EQ(moniLog.fileIndex(), 1);
    EXPECT_EQ(handOns, 2);
    EXPECT_EQ(readFile(logName(1)), " 07 09:05:03 | STA     | in 1\r\n");
    EXPECT_EQ(readFile(logName(0)), " 07 09:05:03 | STA     | in 0\r\n");
    EXPECT_EQ(moniLog.linesWritten(), 2);
}

TEST_F(MoniLogTest, CloseAndNewFileMoveOnAndMissingDirectoriesAreReported) {
    mprintf(MoniSta, __FILE__, __LINE__, "a");
    // After close, the next line opens the following index; newFile then moves on once more and
    // resets the byte count.
    moniLog.close();
    EXPECT_FALSE(moniLog.isOpen());
    mprintf(MoniSta, __FILE__, __LINE__, "b");
    EXPECT_EQ(moniLog.fileIndex(), 1);
    EXPECT_EQ(moniLog.newFile(), 1);
    EXPECT_EQ(moniLog.fileIndex(), 2);
    EXPECT_EQ(moniLog.bytesInFile(), 0u);

    // A base that is a plain file: no directories, no file, no line.
    moniLog.init(base + "/plain");
    writeFile(base + "/plain", "x");
    // The plain file at the base path blocks directory creation, so open fails and no line can be
    // written.
    EXPECT_EQ(moniLog.open(), 0);
    EXPECT_FALSE(moniLog.ready());
    EXPECT_EQ(mprintf(MoniErr, "caller.cpp", 12, "nowhere"), 0);
    EXPECT_EQ(moniLog.newFile(), 0);
}

// The stop closes the log before the board switches its ports off: those last lines
// join the run's own file, and no file of the ring (nor its oldest) is spent on them.
TEST_F(MoniLogTest, LinesAfterTheStopJoinTheRunsOwnFile) {
    // Index 3 is missing, so the run's file is 3.
    prepareRing({0, 1, 2, 4, 5, 6, 7, 8, 9, 10});
    ASSERT_GT(mprintf(MoniSta, __FILE__, __LINE__, "run"), 0);
    ASSERT_EQ(moniLog.fileIndex(), 3);
    moniLog.close();
    // After close and markClosed, lines are appended to file 3 although isOpen and ready are both
    // false, and files 5 and 6 stay as they were.
    moniLog.markClosed();
    EXPECT_GT(mprintf(MoniSta, __FILE__, __LINE__, "USB port:%d is switched %s", 1, "off"), 0);
    EXPECT_GT(mprintf(MoniSta, __FILE__, __LINE__, "USB port:%d is switched %s", 0, "off"), 0);

    EXPECT_EQ(readFile(logName(3)), " 07 09:05:03 | STA     | run\r\n"
                                    " 07 09:05:03 | STA     | USB port:1 is switched off\r\n"
                                    " 07 09:05:03 | STA     | USB port:0 is switched off\r\n");
    EXPECT_EQ(moniLog.fileIndex(), 3);
    EXPECT_FALSE(moniLog.isOpen());
    EXPECT_FALSE(moniLog.ready());
    for (int i : {5, 6})
        EXPECT_EQ(readFile(logName(i)), "old " + std::to_string(i) + "\r\n") << i;

    // A run that wrote no line before its stop has no file of its own: nothing is written.
    moniLog.init(base + "/second");
    // open succeeds here but no line was written before markClosed, so the late line returns 0 and
    // the monitor directory stays empty.
    ASSERT_EQ(moniLog.open(), 1);
    moniLog.markClosed();
    EXPECT_EQ(mprintf(MoniSta, __FILE__, __LINE__, "late"), 0);
    EXPECT_TRUE(std::filesystem::is_empty(base + "/second/monitor"));
}

TEST_F(MoniLogTest, DumpWritesSixteenBytesALine) {
    // The first 16 bytes are 'A'..'P'; the last four are 0x00, 0x7f, '~' and a space, to show
    // which bytes print as '.'.
    unsigned char data[20];
    for (int i = 0; i < 20; i++)
        data[i] = static_cast<unsigned char>(i < 16    ? 'A' + i
                                             : i == 16 ? 0x00
                                             : i == 17 ? 0x7f
                                             : i == 18 ? '~'
                                                       : ' ');
    mprintf(MoniErr, __FILE__, __LINE__, "start");
    // Dump output adds to bytesInFile but not to linesWritten, which stays 1 through this test.
    uint32_t before = moniLog.bytesInFile();

    mdump(MoniErr, data, sizeof data, "rx");
    mdump(MoniSta, data, sizeof data, "not enabled"); // "moniflags" holds errors only
    // Each byte is two hex digits and a space, then two spaces and the bytes as text; lines end in
    // LF only.
    const std::string first = "rx 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50   ABCDEFGHIJKLMNOP\n";
    // Four bytes leave 12 missing, each padded with three spaces, so the text column lines up with
    // the first line.
    const std::string second = "rx 00 7f 7e 20 " + std::string(12 * 3, ' ') + "  ..~ \n";
    std::string expected = " 07 09:05:03 | ERR     | start\r\n" + first + second;
    EXPECT_EQ(readFile(logName(0)), expected);
    EXPECT_EQ(moniLog.bytesInFile(), before + first.size() + second.size());

    // Without a label each line begins with the address of its chunk.
    mdump(MoniErr | MoniSta, data, 17, nullptr);
    char address0[32], address1[32];
    snprintf(address0, sizeof address0, "%p ", static_cast<void *>(data));
    snprintf(address1, sizeof address1, "%p ", static_cast<void *>(data + 16));
    // Dropping the first line's "rx " label keeps its bytes; the one-byte second chunk has 15
    // missing bytes, 45 spaces.
    expected += address0 + first.substr(3) + address1 + "00 " + std::string(15 * 3, ' ') + "  .\n";
    EXPECT_EQ(readFile(logName(0)), expected);
    EXPECT_EQ(moniLog.linesWritten(), 1);
}

// What the remote syslog client was handed: priority, source, line number and text.
struct SentLine {
    // What the syslog hook was handed, kept for the checks.
    int priority;
    std::string source;
    int sourceLine;
    std::string text;
};
std::vector<SentLine> sentLines;

// Stands in for the syslog send hook, recording every call and returning 1.
int recordSyslog(int priority, const char *source, int sourceLine, const char *text) {
    sentLines.push_back({priority, source, sourceLine, text});
    return 1;
}

TEST_F(MoniLogTest, DumpLinesGoToSyslogWithTheLinePriorityNotTheirMask) {
    ParamGuard guard;
    guard.set(p_syslogng, "on");
    // Flags 3 enable both errors and status, so both dumps are sent.
    guard.set(p_moniflags, "3");
    sentLines.clear();
    moniLogHooks().syslogSend = recordSyslog;
    const unsigned char data[18] = {'A', 'B'};
    // Mask 1 (errors) would be kern.alert, mask 2 kern.crit, if it were the priority.
    mprintf(MoniErr, __FILE__, 321, "before");
    mdump(MoniErr, data, sizeof data, "rx");
    mdump(MoniSta, data, 2, "st");
    // One mprintf line, two dump lines for 18 bytes, one for 2 bytes.
    ASSERT_EQ(sentLines.size(), 4u);
    EXPECT_EQ(sentLines[0].priority, 13);
    EXPECT_EQ(sentLines[0].sourceLine, 321);
    EXPECT_NE(sentLines[0].text.find("| before\r\n"), std::string::npos) << sentLines[0].text;
    for (size_t i = 1; i < sentLines.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sentLines[i].priority, 13);
        EXPECT_EQ(sentLines[i].source, "mdump");
        EXPECT_EQ(sentLines[i].sourceLine, 0);
    }
    // rfind from position 0 returns 0 only when the text starts with the prefix.
    EXPECT_EQ(sentLines[1].text.rfind("rx 41 42 ", 0), 0u) << sentLines[1].text;
    EXPECT_EQ(sentLines[3].text.rfind("st 41 42 ", 0), 0u) << sentLines[3].text;

    // With syslog off the lines stay local.
    guard.set(p_syslogng, "off");
    mdump(MoniErr, data, 2, "rx");
    // With syslog off, the count does not grow.
    EXPECT_EQ(sentLines.size(), 4u);
}

// Enabled only when monitoring is on and the mask shares a bit with the flags: flags 6 admit
// Err|Par through the Par bit, and flags 0 admit nothing.
TEST(MoniEnabledTest, NeedsMonitoringOnAndACategoryOfTheMask) {
    ptable();
    ParamGuard params{{p_monitoring, p_moniflags}};
    struct Case {
        const char *monitoring;
        const char *flags;
        unsigned mask;
        bool enabled;
    } cases[] = {
        {"off", "31", MoniErr, false}, // the log as a whole is off
        {"on", "1", MoniErr, true},           {"on", "1", MoniSta, false},
        {"on", "6", MoniErr | MoniPar, true}, {"on", "0", MoniErr | MoniSta, false},
    };
    for (const Case &c : cases) {
        p_monitoring->setText(c.monitoring, -1);
        p_moniflags->setText(c.flags, -1);
        EXPECT_EQ(moniEnabled(c.mask), c.enabled) << c.monitoring << " " << c.flags << " " << c.mask;
    }
}

class StatLogTest : public MoniLogTest {
protected:
    void SetUp() override {
        MoniLogTest::SetUp();
        MoniLogHooks &hooks = moniLogHooks();
        // Stubbed values that appear in each statistics line: 0x05 and 0x11 in the head, the
        // others in the Up line.
        hooks.boardInputBits = [] { return 0x05u; };
        hooks.mainLinkFlags = [] { return 0x11u; };
        hooks.warmStarts = [] { return 3; };
        hooks.crashCount = [] { return 2; };
        hooks.firmwareVersion = [] { return 7; };
        hooks.fanFailCount = [] { return 4; };
    }

    // The common start of a statistics line: kind, device name, the two stubbed bit fields and the
    // time.
    std::string head(const char *kind) {
        return std::string(kind) + ";" + moni::deviceName() + ";0x05;0x11;07.12.26 09:05:03";
    }

    // Writes a statistics file so that its change time is later than that of every
    // other one (file times may be coarse: touch it again until it is).
    void touchInOrder(int index, const std::string &text) {
        writeFile(statFileName(index), text);
        for (;;) {
            struct stat own, other;
            ASSERT_EQ(stat(statFileName(index).c_str(), &own), 0);
            bool latest = true;
            for (int i = 0; i < StatFileCount; i++) {
                if (i != index && stat(statFileName(i).c_str(), &other) == 0 &&
                    (other.st_ctim.tv_sec > own.st_ctim.tv_sec ||
                     (other.st_ctim.tv_sec == own.st_ctim.tv_sec &&
                      other.st_ctim.tv_nsec >= own.st_ctim.tv_nsec)))
                    latest = false;
            }
            if (latest) return;
            usleep(2000);
            chmod(statFileName(index).c_str(), 0644);
        }
    }
};

TEST_F(StatLogTest, LinesOfEachKind) {
    const int temperatures[4] = {41, 42, 43, -5};
    const int sensors[4] = {123, 7, 0, -15};
    const int ports[4] = {1, 0, 2, 4};
    EXPECT_EQ(sysStatLog(StatUp), 1);
    EXPECT_EQ(sysStatLog(StatDown), 1);
    EXPECT_EQ(sysStatLog(StatSys, temperatures, sensors, ports), 1);
    // A missing sensor array, an unknown kind and a negative kind each return 0 and write nothing.
    EXPECT_EQ(sysStatLog(StatSys, temperatures, nullptr, ports), 0);
    EXPECT_EQ(sysStatLog(3), 0);
    EXPECT_EQ(sysStatLog(-1), 0);
    timeKnown = false;
    EXPECT_EQ(sysStatLog(StatDown), 1);

    // Sensor values are printed in tenths with a comma: 123 gives "12,3", 7 gives "0,7" and -15
    // gives "-1,5".
    std::string expected = head("InfoUp__2") + ";3;0;HW:0.0;FW:7;SW:20.1.22 [2]\r\n" + head("InfoDown2") +
                           ";4\r\n" + head("InfoSys_3") + ";41;42;43;-5;12,3;0,7;0,0;-1,5;1;0;2;4;4\r\n" +
                           "InfoDown2;" + moni::deviceName() + ";0x05;0x11;;4\r\n";
    EXPECT_EQ(readFile(statFileName(0)), expected);
    EXPECT_FALSE(exists(statFileName(1)));
    struct stat st;
    ASSERT_EQ(stat(statFileName(0).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(StatLogTest, RingOfFourFollowsTheLatestFile) {
    // touchInOrder writes straight into the statistics directory, which must exist before any line
    // has made it.
    ASSERT_TRUE(moni::ensureDir(moniLog.sysDir()));
    // The latest file is small: the line is appended to it.
    touchInOrder(3, "three\r\n");
    touchInOrder(0, "zero\r\n");
    touchInOrder(1, "one\r\n");
    ASSERT_EQ(sysStatLog(StatDown), 1);
    EXPECT_EQ(readFile(statFileName(1)), "one\r\n" + head("InfoDown2") + ";4\r\n");

    // The latest file holds 1,048,577 bytes: the next one is deleted and started.
    touchInOrder(2, std::string(StatFileLimit + 1, 'x'));
    ASSERT_EQ(sysStatLog(StatDown), 1);
    EXPECT_EQ(readFile(statFileName(3)), head("InfoDown2") + ";4\r\n");
    EXPECT_EQ(readFile(statFileName(0)), "zero\r\n");
    EXPECT_EQ(readFile(statFileName(2)).size(), (size_t)StatFileLimit + 1);

    // Exactly 1 MiB still takes lines; from 3 the ring wraps to 0.
    touchInOrder(3, std::string(StatFileLimit, 'y'));
    ASSERT_EQ(sysStatLog(StatDown), 1);
    // The appended line is the head plus ";4\r\n", four more bytes.
    EXPECT_EQ(readFile(statFileName(3)).size(), StatFileLimit + head("InfoDown2").size() + 4);
    ASSERT_EQ(sysStatLog(StatDown), 1);
    EXPECT_EQ(readFile(statFileName(0)), head("InfoDown2") + ";4\r\n");
}

} // namespace
