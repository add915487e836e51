/*
 * Unit tests, built on GoogleTest, for the system-information helpers: parsing of key=value
 * product descriptions and flash-partition lines, uptime and date texts, the clock and
 * real-time-clock calls, readers of small kernel-style text files, and message-catalogue lookup.
 * Input reaches the code under test as fixture files under QMR_FIXTURES, as files written into a
 * TempDir, or as in-memory streams from fmemopen. Several tests change process-wide state (the
 * environment, the locale, the Platform given to setPlatform, the catalogue directory) and set it
 * back before they end so that later tests start from the defaults.
 */
#include "core/sysinfo.h"

#include "core/catalogue.h"
#include "core/platform.h"
#include "tests/unit/refusals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/rtc.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A temporary directory removed with everything in it.
class TempDir {
public:
    // mkdtemp replaces the six X's in place with a unique suffix and creates the directory; if it
    // fails, path_ stays empty and the destructor then removes nothing.
    TempDir() {
        char tmpl[] = "/tmp/qmr_sysinfo_XXXXXX";
        const char *p = mkdtemp(tmpl);
        path_ = p ? p : "";
    }
    // The error_code overload keeps remove_all from throwing inside a destructor, so a directory
    // that cannot be fully removed is left behind quietly.
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const std::string &path() const { return path_; }
    // Writes content byte for byte to name under the directory, creating any missing parent
    // directories and replacing an existing file, then returns the full path; tests reuse one name
    // to rewrite a file between cases.
    std::string file(const std::string &name, const std::string &content) const {
        std::string p = path_ + "/" + name;
        fs::create_directories(fs::path(p).parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

private:
    std::string path_;
};

// QMR_FIXTURES is a build-time macro naming the fixture root, so fixture("products/p287_4port")
// gives that root followed by "/products/p287_4port".
std::string fixture(const std::string &rel) {
    return std::string(QMR_FIXTURES) + "/" + rel;
}

// Feeds text to the stream parser without touching the disk; fmemopen takes a non-const pointer,
// but the "r" mode only reads the buffer, and the stream is closed before text goes out of scope.
ProductParams parseText(const std::string &text) {
    ProductParams p;
    FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    readProductParamsStream(p, f);
    if (f) std::fclose(f);
    return p;
}

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
public:
    // The previous value is copied into old_ before setenv, because the pointer getenv returned
    // may not stay valid once the variable changes.
    ScopedEnv(const char *name, const char *value) : name_(name) {
        const char *old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv(name, value, 1);
    }
    // Puts the variable back as it was found: the old value if there was one, otherwise removed,
    // so a test's setting does not reach later tests.
    ~ScopedEnv() {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the callers pass string
    // literals.
    const char *name_;
    bool had_;
    std::string old_;
};

} // namespace

// ---------------------------------------------------------------- product description

TEST(ProductParams, ReadsEveryFieldOfAProductDescription) {
    ProductParams p;
    ASSERT_TRUE(readProductParamsFile(p, fixture("products/p287_4port")));
    // The leading zero does not make the value octal; it is read as decimal 287.
    EXPECT_EQ(p.productId, 287u); // written "0287"
    EXPECT_EQ(p.hwMajor, 2u);
    EXPECT_EQ(p.hwMinor, 1u);
    EXPECT_STREQ(p.productName, "qmr USB Server 4-port");
    EXPECT_STREQ(p.defaultName, "QMR-0287A1");
    const uint8_t mac[8] = {0x00, 0xc0, 0xeb, 0x12, 0x34, 0x56, 0, 0};
    EXPECT_EQ(std::memcmp(p.factoryMac, mac, 8), 0);
    EXPECT_EQ(p.networkType, 1u);
    EXPECT_EQ(p.phy0Address, 1u);
    EXPECT_EQ(p.phy1Address, 0u);
    EXPECT_EQ(p.usbPorts, 4u);
    EXPECT_STREQ(p.deviceTypes, "UUUU");
    EXPECT_EQ(p.printerPorts, 4); // printer_ports=0 is overwritten by device_types
    EXPECT_EQ(p.usbTypeCount, 4);
    EXPECT_EQ(p.year, 2026u);
    EXPECT_EQ(p.month, 11u);
    EXPECT_EQ(p.serialNo, 4711u);
    EXPECT_EQ(p.creationTime, 1793577600u);
    // Worked example: the serial text joins the product id in three digits (287), the year in four
    // (2026), the month in two (11) and the serial number in five (04711).
    EXPECT_EQ(serialNumberText(p), "28720261104711");
}

TEST(ProductParams, AMissingFileGivesAZeroRecord) {
    ProductParams p;
    p.productId = 7;
    // A failed read still clears the record, which is why the preset productId of 7 comes back as
    // 0.
    EXPECT_FALSE(readProductParamsFile(p, "/nonexistent/product_params"));
    EXPECT_EQ(p.productId, 0u);
    EXPECT_EQ(p.productName[0], '\0');
}

TEST(ProductParams, LinesAreReadByTheirKeys) {
    struct Case {
        const char *what;
        std::string text;
        uint32_t productId, usbPorts;
        int32_t printerPorts, usbTypeCount;
        const char *productName;
    } cases[] = {
        {"last line without newline", "usb_ports_phy=2\nhw_project=305", 305, 2, 0, 0, ""},
        {"printer ports before device types", "printer_ports=3\ndevice_types=UUP\n", 0, 0, 3, 2, ""},
        {"printer ports after device types", "device_types=UUP\nprinter_ports=1\n", 0, 0, 1, 2, ""},
        {"the 'U' count adds up over lines", "device_types=UU\ndevice_types=U\n", 0, 0, 1, 3, ""},
        {"only the first '=' splits", "product_name=a=b\n", 0, 0, 0, 0, "a=b"},
        {"lines without '=' are ignored", "hw_project 295\nusb_ports_phy\n", 0, 0, 0, 0, ""},
        {"text after the digits is ignored", "hw_project=295 rev B\n", 295, 0, 0, 0, ""},
        {"empty value leaves zero", "hw_project=\n", 0, 0, 0, 0, ""},
        {"a CRLF line keeps its carriage return", "product_name=x\r\n", 0, 0, 0, 0, "x\r"},
    };
    // Each case starts from a fresh record, so the expected zeros show which fields a line leaves
    // alone. In these cases printerPorts matches the length of the last device_types value (UUP
    // gives 3; UU then U gives 1) unless a printer_ports line follows it, while usbTypeCount adds
    // up the U's over all lines (UU then U gives 3).
    for (const auto &c : cases) {
        ProductParams p = parseText(c.text);
        EXPECT_EQ(p.productId, c.productId) << c.what;
        EXPECT_EQ(p.usbPorts, c.usbPorts) << c.what;
        EXPECT_EQ(p.printerPorts, c.printerPorts) << c.what;
        EXPECT_EQ(p.usbTypeCount, c.usbTypeCount) << c.what;
        EXPECT_STREQ(p.productName, c.productName) << c.what;
    }
}

TEST(ProductParams, GarbageIsBoundedAndLosesNothingElse) {
    // Numbers that do not fit 32 bits, signs and non-digits leave the field as it was;
    // the good lines around them are still read.
    ProductParams p = parseText("hw_project=295\n"
                                "hw_project=99999999999999999999999\n"
                                "hw_major=4294967296\n"
                                "hw_minor=-1\n"
                                "usb_ports_phy=junk\n"
                                "year=4294967295\n"
                                "serial_no=12\n");
    // Worked numbers: 4294967296 is one past the 32-bit maximum and is refused, while 4294967295
    // fits exactly and is stored; the overflowing hw_project line does not disturb the 295 read
    // before it.
    EXPECT_EQ(p.productId, 295u);
    EXPECT_EQ(p.hwMajor, 0u);
    EXPECT_EQ(p.hwMinor, 0u);
    EXPECT_EQ(p.usbPorts, 0u);
    EXPECT_EQ(p.year, 4294967295u);
    EXPECT_EQ(p.serialNo, 12u);

    // Text fields keep at most 128 characters and stay terminated.
    std::string longName(300, 'n');
    p = parseText("product_name=" + longName + "\ndefault_name=" + longName +
                  "\ndevice_types=" + std::string(200, 'U') + "\n");
    // The 300-character values come back cut to 128 characters, yet printerPorts and usbTypeCount
    // below are 200, so the counts come from the whole device_types value and not from the 128
    // stored characters.
    EXPECT_EQ(std::strlen(p.productName), 128u);
    EXPECT_EQ(std::strlen(p.defaultName), 128u);
    EXPECT_EQ(std::strlen(p.deviceTypes), 128u);
    EXPECT_EQ(p.printerPorts, 200);
    EXPECT_EQ(p.usbTypeCount, 200);

    // The tail of an over-long line is not a line of its own.
    p = parseText("product_name=" + std::string(1100, 'x') + "hw_project=666\nhw_minor=3\n");
    // hw_project=666 sits inside the 1100-character product_name line and is not read as a line of
    // its own, while the following real line, hw_minor=3, still is.
    EXPECT_EQ(p.productId, 0u);
    EXPECT_EQ(p.hwMinor, 3u);

    // Binary bytes, NULs and a partial MAC address.
    static const char raw[] = "\xff\xfe=\x01\n\0hw_project=1\nethaddr0=0a:zz:c\n\x80\x80\x80";
    // sizeof raw - 1 drops only the terminating NUL the literal adds, so the embedded NUL stays
    // inside the test text.
    std::string bin(raw, sizeof raw - 1);
    p = parseText(bin);
    EXPECT_EQ(p.productId, 0u); // the line is cut at its NUL
    // Each MAC byte is read as hex: "0a" gives 0x0a, "zz" gives 0 and "c" gives 0x0c; bytes the
    // line does not reach stay 0.
    const uint8_t mac[8] = {0x0a, 0, 0x0c, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(p.factoryMac, mac, 8), 0);
}

TEST(ProductParams, SerialNumberTextPadsEachPart) {
    ProductParams p;
    p.productId = 5;
    p.year = 2025;
    p.month = 3;
    p.serialNo = 12;
    // Each part is zero-padded to its width: id 5 becomes 005, month 3 becomes 03 and serial 12
    // becomes 00012.
    EXPECT_EQ(serialNumberText(p), "00520250300012");
}

// The process-wide record honours QMR_ROOT, which a process reads only once: the check
// runs in a fresh child process that gets the root from the environment.
TEST(ProductParamsDeathTest, TheProcessRecordIsReadUnderTheSandboxRoot) {
    // The threadsafe style re-runs the test binary for the death statement, so this whole body
    // runs again in the child, which recognises itself by the QMR_ROOT it inherits and skips the
    // setup.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const bool child = std::getenv("QMR_ROOT") != nullptr;
    std::optional<TempDir> root; // made by the parent only: the child ends without cleaning up
    if (!child) {
        root.emplace();
        std::ifstream in(fixture("products/p305_2port"));
        std::stringstream text;
        text << in.rdbuf();
        // The 305 fixture is copied to proc/product_params under the temporary root, which the
        // child's productParams must read when QMR_ROOT points there.
        root->file("proc/product_params", text.str());
        setenv("QMR_ROOT", root->path().c_str(), 1);
    }
    // In the child, productParams must give the 305 fixture's values and the same reference on a
    // second call; std::_Exit reports the result through the exit code without running destructors
    // or atexit handlers.
    EXPECT_EXIT(
        {
            const ProductParams &p = productParams();
            bool ok = p.productId == 305 && p.usbPorts == 2 && &p == &productParams() &&
                      std::strcmp(p.defaultName, "QMR-0305B2") == 0;
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // Only the parent set the variable, so only the parent removes it, keeping QMR_ROOT from
    // staying set for later tests.
    if (!child) unsetenv("QMR_ROOT");
}

TEST(MtdPartition, NamesAndSizesOfTheFlashPartitions) {
    FILE *f = std::fopen(fixture("products/p287_4port").c_str(), "r");
    ASSERT_NE(f, nullptr);
    struct Case {
        int partition;
        uint32_t sizeKiB;
        const char *name;
    } cases[] = {{0, 256, "boot"}, {1, 4096, "kernel"}, {2, 16384, "rootfs"}, {3, 0, ""}};
    for (const auto &c : cases) {
        // Each case rewinds the stream because a read consumes it; the stale size 99 and name
        // "stale" show that every call overwrites both outputs.
        std::rewind(f);
        uint32_t size = 99;
        std::string name = "stale";
        // The call returns true even for partition 3, for which the expected result is size 0 and
        // an empty name.
        EXPECT_TRUE(readMtdPartitionStream(f, c.partition, size, name));
        EXPECT_EQ(size, c.sizeKiB) << c.partition;
        EXPECT_EQ(name, c.name) << c.partition;
    }
    std::fclose(f);
}

TEST(MtdPartition, LongNamesAndGarbageStayBounded) {
    // Worked values: a 60-character name is kept as its first 31 characters; "ffffffffff" is read
    // only to eight hex digits, 0xffffffff bytes, which divided by 1024 gives 4194303 KiB;
    // mtd0_part2_name=tail follows 500 m's on the same line.
    std::string text = "mtd0_part1_name=" + std::string(60, 'k') + "\n" +
                       "mtd0_part99999999999_size=00001000\n" + "mtd0_part1_size=zz\n" +
                       "mtd0_part2_size=ffffffffff\n" + std::string(500, 'm') + "mtd0_part2_name=tail\n";
    FILE *f = fmemopen(text.data(), text.size(), "r");
    ASSERT_NE(f, nullptr);
    uint32_t size;
    std::string name;
    EXPECT_TRUE(readMtdPartitionStream(f, 1, size, name));
    EXPECT_EQ(name, std::string(31, 'k'));
    EXPECT_EQ(size, 0u);
    std::rewind(f);
    EXPECT_TRUE(readMtdPartitionStream(f, 2, size, name));
    EXPECT_EQ(size, 0xffffffffu / 1024); // eight hex digits at most
    EXPECT_EQ(name, "");                 // the tail of an over-long line is no line
    std::fclose(f);
}

// ---------------------------------------------------------------- time texts and clocks

TEST(TimeTexts, UptimeInDaysHoursMinutesAndSeconds) {
    char buf[32];
    // Uptime is counted in hundredths of a second: 8640000 is one day, 360000 an hour, 6000 a
    // minute and 100 a second, so t is 1 day, 1 hour, 1 minute and 1 second.
    int64_t t = 8640000 + 360000 + 6000 + 100;
    // Days are right-aligned in three places and hours and minutes in two; the return is the
    // number of characters written, 9 without seconds and 12 with ".01".
    EXPECT_EQ(formatUptime(t, buf, sizeof buf, false), 9);
    EXPECT_STREQ(buf, "  1/01/01");
    EXPECT_EQ(formatUptime(t, buf, sizeof buf, true), 12);
    EXPECT_STREQ(buf, "  1/01/01.01");
    EXPECT_EQ(formatUptime(0, buf, sizeof buf, true), 12);
    EXPECT_STREQ(buf, "  0/00/00.00");
    EXPECT_EQ(
        formatUptime(int64_t(1234) * 8640000 + 23 * 360000 + 59 * 6000 + 59 * 100, buf, sizeof buf, true),
        13);
    EXPECT_STREQ(buf, "1234/23/59.59");
    // A short buffer gets a terminated prefix.
    char small[6];
    // With 6 bytes only 5 characters fit beside the terminating NUL, and the return counts those
    // 5.
    EXPECT_EQ(formatUptime(t, small, sizeof small, true), 5);
    EXPECT_STREQ(small, "  1/0");
}

TEST(TimeTexts, DateTimeShowsElapsedTimeWhileTheClockIsUnset) {
    // The expected texts are in UTC, so TZ is pinned for the test and tzset makes the C library
    // read it again after each change.
    ScopedEnv tz("TZ", "UTC");
    tzset();
    struct Case {
        time_t t;
        const char *text;
    } cases[] = {
        {0, "0000-00-00 23:00:00"}, // hour 0 is shown as 23
        {86400 * 40 + 3 * 3600 + 61, "0000-01-09 02:01:01"},
        {1450000000, "0045-11-12 08:46:40"}, // 2015-12-13 09:46:40
        {1796913723, "2026-12-10 14:42:03"},
    };
    // Times near the epoch come out as elapsed time with a 0000-style year, while 1796913723 shows
    // as an ordinary calendar date; every text is 19 characters.
    char buf[32];
    for (const auto &c : cases) {
        EXPECT_EQ(formatDateTime(c.t, buf, sizeof buf), 19) << c.t;
        EXPECT_STREQ(buf, c.text) << c.t;
    }
    // A zero-sized buffer gets nothing and the return is 0.
    EXPECT_EQ(formatDateTime(0, buf, 0), 0);
    unsetenv("TZ");
    tzset();
}

TEST(Clock, MsSinceStartCountsFromTheReferenceSecond) {
    // Right after a reset only the milliseconds of the current second remain.
    int64_t ms = msSinceStart(true);
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, 1000);
    EXPECT_GE(msSinceStart(false), ms);
}

namespace {

// Records what writeRtc asks of the platform.
class RtcPlatform : public Platform {
public:
    const char *name() const override { return "rtc-test"; }
    int start() override { return 0; }
    void stop() override {}
    // Records the path and flags and hands back the made-up descriptor 42, or, with failOpen set,
    // sets errno to ENOENT and returns -1.
    int open(const char *path, int flags, mode_t) override {
        openedPath = path;
        openFlags = flags;
        return failOpen ? (errno = ENOENT, -1) : 42;
    }
    int close(int fd) override {
        closed = fd;
        return 0;
    }
    int ioctl(int fd, unsigned long request, void *arg) override {
        ioctlFd = fd;
        this->request = request;
        // Copies the rtc_time it is handed, so the test can check each field writeRtc filled in;
        // ioctlResult decides success or failure.
        rtc = *static_cast<struct rtc_time *>(arg);
        return ioctlResult;
    }
    // None of these calls is expected from writeRtc; they only report failure.
    ssize_t read(int, void *, size_t) override { return -1; }
    ssize_t write(int, const void *, size_t) override { return -1; }
    off_t lseek(int, off_t, int) override { return -1; }
    void *mmap(void *, size_t, int, int, int, off_t) override { return nullptr; }
    int munmap(void *, size_t) override { return -1; }
    int mount(const char *, const char *, const char *, unsigned long, const void *) override { return -1; }
    int umount2(const char *, int) override { return -1; }
    int setTimeOfDay(const struct timeval *) override { return -1; }

    // Fields start at -1, 0 or empty so a call that never happened stays visible in the checks.
    bool failOpen = false;
    int ioctlResult = 0;
    std::string openedPath;
    int openFlags = -1;
    int closed = -1;
    int ioctlFd = -1;
    unsigned long request = 0;
    struct rtc_time rtc {};
};

} // namespace

TEST(Clock, WriteRtcSetsTheRealTimeClockThroughThePlatform) {
    RtcPlatform pf;
    // setPlatform routes writeRtc's device calls through the fake; linuxPlatform is put back at
    // the end so later tests use the real calls.
    setPlatform(pf);
    // The struct tm fields keep their usual meanings: tm_mon counts from 0 and tm_year counts
    // years since 1900, and writeRtc must pass them to rtc_time unchanged.
    struct tm tm {};
    tm.tm_sec = 5;
    tm.tm_min = 4;
    tm.tm_hour = 3;
    tm.tm_mday = 10;
    tm.tm_mon = 11;
    tm.tm_year = 126;
    tm.tm_wday = 4;
    EXPECT_TRUE(writeRtc(tm));
    EXPECT_EQ(pf.openedPath, "/dev/rtc0");
    // The device is opened read-only even though the ioctl sets the clock.
    EXPECT_EQ(pf.openFlags & O_ACCMODE, O_RDONLY);
    EXPECT_EQ(pf.request, static_cast<unsigned long>(RTC_SET_TIME));
    EXPECT_EQ(pf.ioctlFd, 42);
    // The descriptor from open is the one given to the ioctl and then closed.
    EXPECT_EQ(pf.closed, 42);
    EXPECT_EQ(pf.rtc.tm_sec, 5);
    EXPECT_EQ(pf.rtc.tm_min, 4);
    EXPECT_EQ(pf.rtc.tm_hour, 3);
    EXPECT_EQ(pf.rtc.tm_mday, 10);
    EXPECT_EQ(pf.rtc.tm_mon, 11);
    EXPECT_EQ(pf.rtc.tm_year, 126);

    pf.ioctlResult = -1;
    // With the same device opening fine, a failing ioctl alone makes writeRtc return false.
    EXPECT_FALSE(writeRtc(tm));

    RtcPlatform missing;
    missing.failOpen = true;
    setPlatform(missing);
    EXPECT_FALSE(writeRtc(tm));
    // When open fails no ioctl is attempted: ioctlFd keeps its initial -1.
    EXPECT_EQ(missing.ioctlFd, -1);
    setPlatform(linuxPlatform());
}

// ---------------------------------------------------------------- small system files

TEST(SystemFiles, ReadIntFileTakesOneNumber) {
    TempDir dir;
    struct Case {
        const char *content;
        bool hex, ok;
        long value;
    } cases[] = {
        {"0x1f\n", true, true, 31},       {"1f", true, true, 31},
        {"42\n", false, true, 42},        {"-5\n", false, true, -5},
        {"45000 \n", false, true, 45000}, {"", false, false, 0},
        {"\n", false, false, 0},          {"abc\n", false, false, 0},
        {"12ab\n", false, false, 0},      {"99999999999999999999999\n", false, false, 0},
        {"1f\n", false, false, 0},
    };
    // The same file "v" is rewritten for each case, and v starts at 77 so a failed read can be
    // seen to leave it untouched. In hex mode "0x1f" and "1f" both give 31; in decimal "1f" fails
    // on its letters, while "45000 " passes since trailing whitespace is accepted.
    for (const auto &c : cases) {
        std::string p = dir.file("v", c.content);
        long v = 77;
        EXPECT_EQ(readIntFile(v, p, c.hex), c.ok) << c.content;
        EXPECT_EQ(v, c.ok ? c.value : 77) << c.content;
    }
    long v = 0;
    EXPECT_FALSE(readIntFile(v, dir.path() + "/missing", false));
    EXPECT_TRUE(readSysfsInt(v, dir.file("s", "3\n"), false));
    EXPECT_EQ(v, 3);
    // A text longer than 128 bytes is refused rather than cut inside its number.
    EXPECT_FALSE(readIntFile(v, dir.file("big", std::string(127, ' ') + "12"), false));
}

TEST(SystemFiles, WriteFileReplacesTheContentOrReportsThePath) {
    TempDir dir;
    // The old content is longer than the new, so a size of 4 shows writeFile truncates the file
    // rather than writing over its start.
    std::string p = dir.file("w", "old content that is longer");
    EXPECT_TRUE(writeFile(p, "512\n"));
    char buf[64];
    // readFileLine drops the newline, so "512\n" reads back as "512".
    ASSERT_TRUE(readFileLine(buf, sizeof buf, p));
    EXPECT_STREQ(buf, "512");
    EXPECT_EQ(fs::file_size(p), 4u);

    std::string bad = dir.path() + "/no/such/dir";
    // On failure writeFile writes to stderr; the captured text must contain both the path and the
    // strerror text for ENOENT.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(writeFile(bad, "x"));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(bad), std::string::npos);
    EXPECT_NE(err.find(std::strerror(ENOENT)), std::string::npos);
}

TEST(SystemFiles, ReadFileLineCutsAtNewlineOrBufferSize) {
    TempDir dir;
    char buf[8];
    EXPECT_TRUE(readFileLine(buf, sizeof buf, dir.file("a", "up\ndown\n")));
    EXPECT_STREQ(buf, "up");
    EXPECT_TRUE(readFileLine(buf, sizeof buf, dir.file("b", "0123456789")));
    // With an 8-byte buffer at most 7 characters fit before the NUL, giving "0123456".
    EXPECT_STREQ(buf, "0123456");
    // An empty file counts as a failure, like a missing one.
    EXPECT_FALSE(readFileLine(buf, sizeof buf, dir.file("c", "")));
    EXPECT_FALSE(readFileLine(buf, sizeof buf, dir.path() + "/missing"));
}

TEST(SystemFiles, CpuMhzFromCpufreqElseBogoMips) {
    TempDir dir;
    std::string none = dir.path() + "/missing";
    std::string freq = dir.file("freq", "1199500\n");
    std::string arm = dir.file("cpuinfo", "processor\t: 0\nBogoMIPS\t: 48.00\nFeatures\t: fp\n"
                                          "BogoMIPS\t: 99.00\n");
    std::string x86 = dir.file("cpuinfo86", "processor\t: 0\nbogomips\t: 5000.00\n");
    // The cpufreq value is in kHz; 1199500 kHz becomes 1200 MHz, so the conversion rounds 1199.5
    // up rather than truncating it to 1199.
    EXPECT_EQ(cpuMhzFrom(freq, arm), 1200);
    // Without a usable cpufreq value the first BogoMIPS line gives 48; the later 99.00 is not
    // used.
    EXPECT_EQ(cpuMhzFrom(none, arm), 48);
    EXPECT_EQ(cpuMhzFrom(dir.file("badfreq", "fast\n"), arm), 48);
    // The lower-case "bogomips" line is not matched, so the result is 0.
    EXPECT_EQ(cpuMhzFrom(none, x86), 0);
    EXPECT_EQ(cpuMhzFrom(none, none), 0);
    // 5000 bytes of 0xff and a BogoMIPS line without a colon give 0 as well.
    EXPECT_EQ(cpuMhzFrom(none, dir.file("junk", std::string(5000, '\xff') + "\nBogoMIPS no colon\n")), 0);
}

TEST(SystemFiles, MemInfoNeedsAllFiveLines) {
    TempDir dir;
    const std::string full = "MemTotal:        2014744 kB\n"
                             "MemFree:          123456 kB\n"
                             "MemAvailable:    1500000 kB\n"
                             "Buffers:           65432 kB\n"
                             "Cached:           700000 kB\n"
                             "SwapCached:            0 kB\n";
    unsigned long freeKiB, avail, total;
    ASSERT_TRUE(readMemInfoFile(dir.file("m", full), freeKiB, avail, total));
    EXPECT_EQ(total, 2014744u);
    EXPECT_EQ(freeKiB, 123456u);
    // Worked: avail is 123456 + 700000 = 823456, although the MemAvailable line says 1500000.
    EXPECT_EQ(avail, 123456u + 700000u); // free + Cached, not the kernel's estimate

    // Each broken text lacks a line, holds a non-number or a number beyond unsigned long, or is
    // binary, and each must be refused.
    const char *broken[] = {
        "MemTotal: 100 kB\nMemFree: 50 kB\nBuffers: 1 kB\nCached: 2 kB\n", // no MemAvailable
        "MemTotal: 100 kB\nMemFree: x kB\nMemAvailable: 1 kB\nBuffers: 1 kB\nCached: 2 kB\n",
        ("MemTotal: 99999999999999999999999 kB\nMemFree: 5 kB\nMemAvailable: 1 kB\nBuffers: 1 kB\nCached: 2 "
         "kB\n"),
        "\xff\xfe\x00garbage",
    };
    for (const char *text : broken)
        EXPECT_FALSE(readMemInfoFile(dir.file("b", text), freeKiB, avail, total)) << text;
    EXPECT_FALSE(readMemInfoFile(dir.path() + "/missing", freeKiB, avail, total));
    // A missing file also zeroes total, so callers see 0 rather than values from the earlier read.
    EXPECT_EQ(total, 0u);
}

TEST(SystemFiles, WirelessPresentWhenWlan0IsListed) {
    TempDir dir;
    const std::string header =
        "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
        " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n";
    const std::string wlan = " wlan0: 0000   70.  -40.  -256        0      0      0      0      0        0\n";
    // The search needs the colon: the five-byte "wlan0" fails and the six-byte "wlan0:" passes.
    EXPECT_TRUE(wirelessPresentFile(dir.file("a", header + wlan)));
    EXPECT_FALSE(wirelessPresentFile(dir.file("b", header)));
    EXPECT_FALSE(wirelessPresentFile(dir.file("c", "wlan0"))); // 5 bytes
    EXPECT_TRUE(wirelessPresentFile(dir.file("d", "wlan0:"))); // 6 bytes
    // With a 1000-space line between the header and the wlan0 line, the interface is not found.
    EXPECT_FALSE(wirelessPresentFile(dir.file("e", header + std::string(1000, ' ') + wlan)));
    EXPECT_FALSE(wirelessPresentFile(dir.path() + "/missing"));
}

TEST(SystemFiles, DiskSpaceInKiB) {
    uint64_t total = 1, freeKiB = 1;
    // Both outputs start at 1 so the failure case below can show they are reset to 0.
    ASSERT_TRUE(diskSpace("/tmp", total, freeKiB));
    EXPECT_GT(total, 0u);
    EXPECT_LE(freeKiB, total);
    EXPECT_FALSE(diskSpace("/nonexistent/dir", total, freeKiB));
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(freeKiB, 0u);
}

// ---------------------------------------------------------------- message catalogue

// The German catalogue of the fixtures, compiled into "de/LC_MESSAGES/qmr.mo" of dir.
bool compileGermanCatalogue(const TempDir &dir) {
    std::string mo = dir.path() + "/de/LC_MESSAGES/qmr.mo";
    fs::create_directories(fs::path(mo).parent_path());
    // msgfmt runs through the shell and must be on PATH; the single quotes hold the paths together
    // while they contain no single quote.
    std::string cmd = "msgfmt -o '" + mo + "' '" + fixture("locale/de/LC_MESSAGES/qmr.po") + "'";
    // std::system returns the shell's status, which is 0 only when msgfmt succeeded.
    return std::system(cmd.c_str()) == 0;
}

TEST(MessageCatalogue, TranslatesThroughTheBoundCatalogue) {
    TempDir dir;
    ASSERT_TRUE(compileGermanCatalogue(dir));

    // The language comes from LANGUAGE, which the C library honours in any locale but "C".
    ScopedEnv language("LANGUAGE", "de");
    // setlocale returns null when C.UTF-8 is not available, and the test stops there.
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
    ASSERT_TRUE(bindMessageCatalogue(dir.path()));

    EXPECT_STREQ(getmuText("Access denied"), "Zugriff verweigert");
    // The translation keeps the printf placeholders, so callers can format it with the same
    // arguments.
    EXPECT_STREQ(getmuText("Device warning overheating %d°C limit:%d°C"),
                 "Gerätewarnung Überhitzung %d°C Grenze:%d°C");
    // Without a translation the message itself comes back.
    const char *untranslated = "No such text in the catalogue";
    // EXPECT_EQ compares pointers here: the very same pointer comes back, not a copy.
    EXPECT_EQ(getmuText(untranslated), untranslated);
    // The empty text is not looked up (it would give the catalogue's header).
    EXPECT_STREQ(getmuText(""), "");
    EXPECT_STREQ(getmuText(nullptr), "");

    // Setting the locale back to "C" keeps LANGUAGE from taking effect in later tests.
    std::setlocale(LC_ALL, "C");
}

// The catalogue of a language that could not be opened for want of a free descriptor:
// that request stays untranslated, and the next ones (several threads at once) get the
// catalogue, one for all of them. A language without a catalogue has none.
TEST(MessageCatalogue, ACatalogueThatCouldNotBeOpenedIsReadAtTheNextRequest) {
    TempDir dir;
    ASSERT_TRUE(compileGermanCatalogue(dir));
    setCatalogueDirectory(dir.path());
    {
        NoFreeDescriptors none;
        ASSERT_TRUE(none.active());
        // While none is in scope the catalogue cannot be opened, so the lookup gives null, and
        // that null answer is not kept.
        EXPECT_EQ(catalogueFor("de", "de_DE.UTF-8"), nullptr);
    }
    // Four threads ask at once; all slots must hold the same pointer, so the catalogue is loaded
    // once and shared.
    const MessageCatalogue *found[4] = {};
    std::vector<std::thread> threads;
    for (const MessageCatalogue *&slot : found)
        threads.emplace_back([&slot] { slot = catalogueFor("de", "de_DE.UTF-8"); });
    for (std::thread &t : threads)
        t.join();
    ASSERT_NE(found[0], nullptr);
    EXPECT_STREQ(found[0]->translate("Access denied"), "Zugriff verweigert");
    for (const MessageCatalogue *c : found)
        EXPECT_EQ(c, found[0]);
    // No French catalogue was compiled into dir, so the lookup gives null.
    EXPECT_EQ(catalogueFor("fr", "fr_FR.UTF-8"), nullptr);
    // Clearing the directory keeps later lookups away from this temporary directory, which dir
    // removes at its end.
    setCatalogueDirectory("");
}

// A first-choice catalogue file that cannot be read for a reason of its own (a directory
// in its place, a link that loops) leads on to the next name, and what that gives is
// kept: the broken file is not read again at later requests.
TEST(MessageCatalogue, AFileThatCannotBeReadLeadsOnToTheNextName) {
    struct Case {
        const char *what;
        void (*breakFile)(const std::string &path);
    } cases[] = {
        {"a directory in its place", [](const std::string &path) { fs::create_directories(path); }},
        {"a link that loops", [](const std::string &path) { fs::create_symlink(path, path); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ASSERT_TRUE(compileGermanCatalogue(dir));
        // The full locale name is tried first; only the plain "de" directory holds a compiled
        // catalogue.
        const std::string first = dir.path() + "/de_DE.UTF-8/LC_MESSAGES/qmr.mo";
        fs::create_directories(fs::path(first).parent_path());
        c.breakFile(first);
        setCatalogueDirectory(dir.path());
        // The broken first name is passed over and the lookup falls through to
        // de/LC_MESSAGES/qmr.mo.
        const MessageCatalogue *found = catalogueFor("de", "de_DE.UTF-8");
        ASSERT_NE(found, nullptr);
        EXPECT_STREQ(found->translate("Access denied"), "Zugriff verweigert");
        // The broken name mended: the lookup is not made again, its answer stands.
        std::error_code ec;
        fs::remove_all(first, ec);
        fs::copy_file(dir.path() + "/de/LC_MESSAGES/qmr.mo", first);
        // Even with a good file now at the first name, the same pointer comes back, so the earlier
        // answer was stored.
        EXPECT_EQ(catalogueFor("de", "de_DE.UTF-8"), found);
        setCatalogueDirectory("");
    }
}

TEST(MessageCatalogue, UntranslatedWithoutCatalogue) {
    const char *msg = "SD card found.";
    // The message comes back as it is when no catalogue translates it.
    EXPECT_STREQ(getmuText(msg), msg);
}

TEST(MessageCatalogue, AFailedLockGivesTheMessageUntranslated) {
    // The mutex checks its owner: a second lock from the same thread fails at once.
    pthread_mutex_t &m = messageCatalogueMutex();
    ASSERT_EQ(pthread_mutex_lock(&m), 0);
    // Stdout is captured because on a failed lock getmuText prints its name, the message and the
    // task.
    testing::internal::CaptureStdout();
    const char *msg = "Access denied";
    const char *text = getmuText(msg);
    std::string out = testing::internal::GetCapturedStdout();
    // The mutex is released right after the call so later catalogue lookups can take it.
    pthread_mutex_unlock(&m);
    EXPECT_EQ(text, msg);
    // No task is set in this test, so the task part reads NoTask.
    EXPECT_EQ(out, "getmuText(Access denied) task:NoTask tryLocking....\n");
}
