// The firmware update: image checks, the update status, the task "Quill Falcon", the
// flash write and the boot confirmation, and the update pages.

#include "web/update.h"

#include "core/crc32.h"
#include "core/master.h"
#include "core/param.h"
#include "core/platform.h"
#include "core/ptable.h"
#include "core/ptable_hooks.h"
#include "core/sysinfo.h"
#include "core/sysroot.h"
#include "core/task.h"
#include "core/utils_file.h"
#include "web/http.h"
#include "web/pages.h"
#include "web/webtext.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t BlockSize = 16 * 1024;
constexpr size_t InfoMax = 255; // the information text holds 256 bytes
constexpr int NotifyParamBackupEvent = 0x40000000;
// Only the image is written to this device. BootDevice is only read and its status word set during
// boot confirmation. Both paths go through sysPath before they are opened.
const char *const FlashDevice = "/dev/mtdblock1";
const char *const BootDevice = "/dev/mtdblock0";

// The one update status. Pages, the task and the mail command read and write it under
// its lock; a new update claims it (Prenatal or Error to Alive) in one step, so two
// updates never run at once.
struct Status {
    std::mutex lock;
    UpdateStatus value;
};
// A function-local static, built on first use, so every page, the task and the test seams share
// one lock and one value.
Status &status() {
    static Status s;
    return s;
}

void setState(int state) {
    std::lock_guard<std::mutex> g(status().lock);
    status().value.state = state;
}

void setProgress(int progress) {
    std::lock_guard<std::mutex> g(status().lock);
    status().value.progress = progress;
}

void setInfo(const std::string &info) {
    std::lock_guard<std::mutex> g(status().lock);
    // Cut to InfoMax bytes. appendEscaped already keeps its own additions within that bound.
    status().value.info = info.substr(0, InfoMax);
}

// Error code and state change under one lock, so a reader never sees the new error with the old
// state. updateWork also records success through this call, passing UpdateErrorNone with
// UpdateWaitingForRestart.
void fail(int error, int state = UpdateError) {
    std::lock_guard<std::mutex> g(status().lock);
    status().value.error = error;
    status().value.state = state;
}

// Appends a text from outside (a file name) to the information text: HTML-escaped, '|'
// (the separator of the status answer) too, never cutting an entity.
void appendEscaped(std::string &text, const std::string &name) {
    for (char ch : name) {
        // Each character is escaped on its own. '|' becomes a numeric entity because
        // updateStatusText joins its fields with '|'.
        std::string piece = ch == '|' ? std::string("&#124;") : htmlEscaped(std::string(1, ch).c_str());
        // Line breaks become a space, replacing whatever escape was chosen for them.
        if (ch == '\r' || ch == '\n') piece = " ";
        // A piece is added whole or not at all, so an entity is never cut. Example: at 251 bytes,
        // "&amp;" (5 bytes) would make 256, so the loop stops there.
        if (text.size() + piece.size() > InfoMax) break;
        text += piece;
    }
}

// Retries short reads and EINTR. It fails on a read error or on end of file before n bytes; at end
// of file errno is left as it was, so callers fall back to EIO when errno is 0.
bool readAll(int fd, void *buf, size_t n) {
    auto *p = static_cast<uint8_t *>(buf);
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::read(fd, p + done, n - done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

// Writes one big-endian status word at offset 0 of an open flash device.
bool writeWord(int dev, uint32_t word) {
    // Most significant byte first: BootUpdate 0xA0FFFFF0 is written as A0 FF FF F0.
    uint8_t b[4] = {static_cast<uint8_t>(word >> 24), static_cast<uint8_t>(word >> 16),
                    static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)};
    // Seeks back to offset 0 each time, so the same descriptor can set the word again after the
    // image has moved the position.
    return platform().lseek(dev, 0, SEEK_SET) == 0 && platform().write(dev, b, 4) == 4;
}

// The flash write of an initramfs image: the status word erased, the header and data
// from offset 4, then BS_UPDATE. Returns UpdateRestart, or UpdateError with errno set.
int writeInitramfs(int fd, const ImageHeader &header, std::vector<uint8_t> &buffer) {
    // The header is written too, so the upload is rewound to its start, undoing updateWork's seek
    // past the header.
    if (::lseek(fd, 0, SEEK_SET) != 0) return UpdateError;
    std::string device = sysPath(FlashDevice);
    // O_SYNC makes each write reach the device before it returns, so BootUpdate comes after data
    // that is really stored.
    int dev = platform().open(device.c_str(), O_WRONLY | O_SYNC | O_CLOEXEC, 0644);
    if (dev < 0) return UpdateError;
    // Closes the device, then sets errno, since close may change errno.
    auto failed = [dev](int error) {
        platform().close(dev);
        errno = error;
        return UpdateError;
    };
    // The 128-byte header plus the data length the header gives.
    const uint64_t total = ImageHeader::Size + static_cast<uint64_t>(header.length());
    // Nothing is written unless the whole image fits behind the status word.
    uint64_t room = 0;
    if (platform().ioctl(dev, BLKGETSIZE64, &room) != 0) return failed(errno);
    // Example: a 1,000,000-byte image needs a device of at least 1,000,004 bytes; a smaller one
    // fails with EFBIG before the status word is touched.
    if (total + 4 > room) return failed(EFBIG);
    // The word is erased before any data goes out. A partly written image then never sits behind
    // BootUpdate or BootOk.
    if (!writeWord(dev, BootErased)) return failed(errno ? errno : EIO);
    uint64_t remaining = total;
    while (remaining > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(remaining, buffer.size()));
        if (!readAll(fd, buffer.data(), n)) return failed(errno ? errno : EIO);
        // Cleared so that a short write which sets no errno is reported as EIO.
        errno = 0;
        ssize_t w = platform().write(dev, buffer.data(), n);
        if (w != static_cast<ssize_t>(n)) return failed(w < 0 && errno ? errno : EIO);
        remaining -= n;
        // Example: total 1,000,000 with 250,000 left gives 75. After the last block it is 100,
        // though the pages cap the shown value at 98 while in Working.
        setProgress(static_cast<int>(100 - remaining * 100 / total));
    }
    std::printf("ZOPT_TYPE_INITRAMFS written to :%s size:%d \n", FlashDevice, static_cast<int>(total));
    errno = 0;
    // BootUpdate is set only after every byte was read and written. Any earlier failure leaves the
    // word erased.
    if (!writeWord(dev, BootUpdate)) return failed(errno ? errno : EIO);
    std::printf("ZOPT_TYPE_INITRAMFS write BootStatus %s = BS_UPDATE \n", FlashDevice);
    std::fflush(stdout);
    if (platform().close(dev) != 0) return UpdateError;
    // Recorded for the restart that updateWork requests when restart is set.
    shutdownType = ShutdownCold;
    return UpdateRestart;
}

// Hands a copy of the parameter file to the notification task as the backup of the
// update's settings, when a receiver asked for parameter backups.
void sendParameterBackup() {
    PtableHooks &hooks = ptableHooks();
    // Nothing is sent unless the notification hooks exist and report a receiver, and notibup_1 or
    // notibup_2 is on.
    if (hooks.notifyPresent == nullptr || !hooks.notifyPresent()) return;
    Param *first = ptable().find("notibup_1"), *second = ptable().find("notibup_2");
    if (!(first != nullptr && first->isOn()) && !(second != nullptr && second->isOn())) return;
    int copy = tempFile();
    if (copy < 0) return;
    // The copy is rewound so the receiver reads it from the start. When the event is accepted, the
    // descriptor is left open with it and only the failure path closes it.
    if (copyFd(ptable().filePath().c_str(), copy, nullptr) && ::lseek(copy, 0, SEEK_SET) == 0 &&
        hooks.notifyAddEvent != nullptr && hooks.notifyAddEvent(NotifyParamBackupEvent, copy) > 0) {
        if (hooks.notifyPostEvent != nullptr) hooks.notifyPostEvent(NotifyParamBackupEvent, -1);
        return;
    }
    ::close(copy);
}

// The update's work on a claimed status; the state it ends in. With restart set a
// successful write starts the cold restart.
int updateWork(int fd, bool restart) {
    // Clears the previous run's text before anything can fail.
    setInfo("");
    PtableHooks &hooks = ptableHooks();
    if (hooks.displayPresent != nullptr && hooks.displayPresent() && hooks.displayShow != nullptr)
        hooks.displayShow('D', 'L', 0x30);
    std::string name;
    {
        std::lock_guard<std::mutex> g(status().lock);
        // Works only on a status claimed by claimUpdate. In any other state it returns that state
        // and changes nothing.
        if (status().value.state != UpdateAlive) return status().value.state;
        name = status().value.fileName;
    }
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
        // EBADF for a negative descriptor, otherwise the errno of the fstat or lseek that failed.
        setInfo(std::strerror(fd < 0 ? EBADF : errno));
        fail(UpdateErrorUnexaminable);
        return UpdateError;
    }
    std::vector<uint8_t> buffer(BlockSize);
    setState(UpdateVerifying);
    ImageHeader header;
    // The header is read from offset 0, after the rewind above.
    if (!readAll(fd, header.bytes, ImageHeader::Size) || header.magic() != ImageHeader::Magic) {
        fail(UpdateErrorImage);
        return UpdateError;
    }
    uint32_t crc = 0;
    bool complete = true;
    // The CRC covers exactly the data length the header names.
    for (uint64_t left = header.length(); left > 0;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
        if (!readAll(fd, buffer.data(), n)) {
            complete = false;
            break;
        }
        crc = crc32Update(crc, buffer.data(), n);
        left -= n;
    }
    // A file that ends before that length is reported like a wrong checksum, as an image error.
    if (!complete || crc != header.crc()) {
        fail(UpdateErrorImage);
        return UpdateError;
    }
    // One byte more than InfoMax for the terminator that check writes.
    char text[InfoMax + 1];
    // Every path of check writes into text. On success it holds the version prefix, which the new
    // version or file name then follows.
    int verdict = header.check(text, sizeof text);
    std::string info = text;
    if (verdict != 0) {
        setInfo(info);
        fail(verdict);
        return UpdateError;
    }
    // An uploaded file's name, escaped. Without one, the header's three version numbers, e.g.
    // "2.1.7".
    if (!name.empty()) {
        appendEscaped(info, name);
    } else {
        char version[40];
        std::snprintf(version, sizeof version, "%d.%d.%d", header.major(), header.minor(), header.third());
        info += version;
    }
    setInfo(info);
    // The settings backup goes out before the flash is touched.
    sendParameterBackup();
    setState(UpdateWorking);
    int result = UpdateError;
    // Cleared so that a failure which sets no errno (a header type other than Rtfs) is reported as
    // EIO.
    errno = 0;
    // Only Rtfs images are written. Any other type ends as a flash error with result still
    // UpdateError.
    if (::lseek(fd, ImageHeader::Size, SEEK_SET) == static_cast<off_t>(ImageHeader::Size) &&
        header.type() == ImageHeader::TypeRtfs)
        result = writeInitramfs(fd, header, buffer);
    if (result == UpdateError) {
        // The status keeps the failure: the information text says what the system
        // reported, and the device keeps running the image it has.
        int error = errno ? errno : EIO;
        std::printf("ZOPT_TYPE_INITRAMFS write to %s failed: %s\n", FlashDevice, std::strerror(error));
        std::fflush(stdout);
        // The system's error text is escaped because the information text is HTML; an em-dash
        // entity separates it.
        std::string reason = info + " &#8212; " + htmlEscaped(std::strerror(error));
        setInfo(reason);
        fail(UpdateErrorFlash);
        return UpdateError;
    }
    // Only with restart set; the test seam runUpdate passes false.
    if (restart) requestStop(3);
    // Success: no error, and the state waits for the restart, both set in one lock step.
    fail(UpdateErrorNone, UpdateWaitingForRestart);
    return UpdateWaitingForRestart;
}

// The update task.
class QuillFalcon : public Task {
public:
    QuillFalcon(int fd, bool restart) : Task("Quill Falcon"), fd_(fd), restart_(restart) {}
    // Closes the upload unless release was called. Only when the task object is destroyed does
    // WaitingForRestart become Restart, which the pages show as 100 with M 18.
    ~QuillFalcon() override {
        if (fd_ >= 0) ::close(fd_);
        std::lock_guard<std::mutex> g(status().lock);
        if (status().value.state == UpdateWaitingForRestart) status().value.state = UpdateRestart;
    }
    // The returned state is not used here; the pages read the result from the status.
    void run() override { updateWork(fd_, restart_); }
    uint32_t onMessage(const TaskMsg &msg) override { return msg.flags; }
    // A task that never got its thread gives the descriptor back to its creator.
    void release() { fd_ = -1; }

private:
    int fd_;
    bool restart_;
};

// Set by the first confirm_boot_status call and cleared only by the test seam.
std::atomic<bool> bootConfirmed{false};

// The inverse of writeWord: the first byte is the most significant.
uint32_t wordOf(const uint8_t b[4]) {
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

// Opens a boot device and reads its status word; -1 on failure.
int openBootDevice(const char *device, uint32_t &word) {
    std::string path = sysPath(device);
    // Opened for reading and writing so the caller can rewrite the word. On success the caller
    // must close the returned descriptor.
    int dev = platform().open(path.c_str(), O_RDWR | O_SYNC | O_CLOEXEC, 0);
    if (dev < 0) return -1;
    uint8_t b[4];
    if (platform().read(dev, b, 4) != 4) {
        platform().close(dev);
        return -1;
    }
    word = wordOf(b);
    return dev;
}

} // namespace

// ---------------------------------------------------------------- image header

uint32_t ImageHeader::compat(int i) const {
    // An index outside 0 to CompatWords - 1 reads as 0.
    if (i < 0 || i >= CompatWords) return 0;
    // The compatibility words start at byte 68, four bytes each, least significant byte first,
    // unlike the status words.
    size_t at = 68 + static_cast<size_t>(i) * 4;
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
           uint32_t(bytes[at + 3]) << 24;
}

bool ImageHeader::supports(uint32_t productId, uint8_t hardware) const {
    // Product id in the low 24 bits, hardware byte on top. Example: product 0x123456 with hardware
    // 0x21 gives 0x21123456.
    uint32_t wanted = (productId & 0xFFFFFF) | uint32_t(hardware) << 24;
    for (int i = 0; i < CompatWords; i++)
        if (compat(i) == wanted) return true;
    return false;
}

uint8_t deviceHardwareByte() {
    const ProductParams &p = productParams();
    // Example: major 2, minor 1 gives 0x21. The cast keeps the low 8 bits.
    return static_cast<uint8_t>(p.hwMajor * 16 + p.hwMinor);
}

int ImageHeader::check(char *text, size_t size) const {
    return check(text, size, productParams().productId, deviceHardwareByte());
}

int ImageHeader::check(char *text, size_t size, uint32_t productId, uint8_t hardware) const {
    // Each put overwrites text from its start, replacing the version prefix.
    auto put = [text, size](const char *s) {
        if (text != nullptr && size > 0) std::snprintf(text, size, "%s", s);
    };
    if (magic() != Magic) {
        put("incompatible");
        return UpdateErrorIncompatible;
    }
    // The prefix stays in text only when the check succeeds; every failure below replaces it.
    if (text != nullptr && size > 0)
        std::snprintf(text, size, "%s: %s  &#10143; ", getmuText("Version"), SoftwareVersionText);
    // Only Rtfs images are accepted, and only when one compatibility word matches this device. Any
    // other type is reported with its number.
    if (type() == TypeRtfs) {
        if (supports(productId, hardware)) return 0;
        put("incompatible software");
        return UpdateErrorIncompatible;
    }
    char line[48];
    std::snprintf(line, sizeof line, "incompatible type:%d", static_cast<int>(type()));
    put(line);
    return UpdateErrorIncompatible;
}

// ---------------------------------------------------------------- status

UpdateStatus updateStatus() {
    // Returns a copy taken under the lock, so its fields belong to one moment.
    std::lock_guard<std::mutex> g(status().lock);
    return status().value;
}

// The caller must hold the status lock.
static void resetLocked(UpdateStatus &s) {
    s.state = UpdatePrenatal;
    s.info.clear();
    s.progress = 0;
    s.error = UpdateErrorNone;
    s.fileName.clear();
}

int precheck_update_file(int fd) {
    // Descriptor 0 is refused as well.
    if (fd <= 0) return -9;
    {
        std::lock_guard<std::mutex> g(status().lock);
        // States above Error mean an update is running. Prenatal and Error are reset here before
        // the file is examined.
        if (status().value.state > UpdateError) return -7;
        resetLocked(status().value);
    }
    struct stat st;
    if (::lseek(fd, 0, SEEK_SET) != 0 || ::fstat(fd, &st) != 0) return -10;
    ImageHeader header;
    if (!readAll(fd, header.bytes, ImageHeader::Size)) {
        ::lseek(fd, 0, SEEK_SET);
        return -10;
    }
    ::lseek(fd, 0, SEEK_SET);
    // Example: a header length of 1000 needs a file of at least 1128 bytes. The length is tested
    // before the magic, so a bad header naming a huge length gives -11.
    if (static_cast<uint64_t>(st.st_size) < ImageHeader::Size + static_cast<uint64_t>(header.length()))
        return -11;
    if (header.magic() != ImageHeader::Magic) return -12;
    return 0;
}

bool claimUpdate(const char *fileName) {
    std::lock_guard<std::mutex> g(status().lock);
    UpdateStatus &s = status().value;
    // Only Prenatal or Error can be claimed, and the claim is one step under the lock, so of two
    // callers only one gets true.
    if (s.state != UpdatePrenatal && s.state != UpdateError) return false;
    resetLocked(s);
    s.state = UpdateAlive;
    // Keeps at most 255 bytes of the name.
    if (fileName != nullptr) s.fileName = std::string(fileName).substr(0, 255);
    return true;
}

bool startUpdate(int fd, const char *fileName) {
    // The claim comes first. A task is created only for a claimed status.
    if (fd < 0 || !claimUpdate(fileName)) return false;
    bool started;
    {
        TaskLaunch launch;
        auto *task = new QuillFalcon(fd, true);
        started = task->start(32 * 1024) >= 0;
        if (!started) {
            // The descriptor goes back to the caller. The destructor still runs, but with the
            // state still Alive it leaves the status alone.
            task->release();
            delete task;
        }
    }
    if (!started) {
        // The claimed status becomes Error, so a later upload can claim it again.
        setInfo(std::strerror(EAGAIN));
        fail(UpdateErrorUnexaminable);
        return false;
    }
    return true;
}

// The name of the state of s for logs (see updateStateName).
static int stateName(const UpdateStatus &s, char *buffer, size_t size) {
    if (buffer == nullptr || size == 0) return 0;
    char name[48];
    switch (s.state) {
    case UpdatePrenatal:
        std::snprintf(name, sizeof name, "Prenatal");
        break;
    case UpdateAlive:
        std::snprintf(name, sizeof name, "Alive");
        break;
    case UpdateVerifying:
        std::snprintf(name, sizeof name, "Verifying");
        break;
    case UpdateWorking:
        std::snprintf(name, sizeof name, "Working");
        break;
    case UpdateWaitingForRestart:
        std::snprintf(name, sizeof name, "Waiting for Restart");
        break;
    case UpdateRestart:
        std::snprintf(name, sizeof name, "Restart");
        break;
    case UpdateError:
        // An error name needs more than 32 bytes of room, otherwise nothing is written.
        if (size <= 32) return 0;
        std::snprintf(name, sizeof name, "Error:%d Done:%d", s.error, s.progress);
        break;
    default:
        std::snprintf(name, sizeof name, "Unexpected!?");
        break;
    }
    size_t len = std::strlen(name);
    // A name that does not fit leaves buffer unchanged and returns 0.
    if (len >= size) return 0;
    std::memcpy(buffer, name, len + 1);
    return static_cast<int>(len);
}

int updateStateName(char *buffer, size_t size) {
    return stateName(updateStatus(), buffer, size);
}

int updateStatusText(char *buffer, size_t size, HttpConnection *c) {
    if (buffer == nullptr || size == 0) return 0;
    UpdateStatus s = updateStatus();
    int value = s.progress;
    std::string text;
    char line[512];
    const char *progressFormat = getmuText("Update in progress: %d&#37; done. Please wait...");
    switch (s.state) {
    case UpdatePrenatal:
        text = getmuText("Idle (ready for update)");
        break;
    case UpdateError: {
        // The information text goes into the translated format; the state name with error code and
        // progress follows, e.g. "Error:7 Done:0".
        std::snprintf(line, sizeof line, getmuText("Update %s:"), s.info.c_str());
        char name[64];
        if (stateName(s, name, sizeof name) > 0) {
            text = line;
            text += " ";
            text += name;
        } else {
            text = line;
        }
        break;
    }
    case UpdateAlive:
        text = getmuText("Update is starting. Please wait...");
        break;
    case UpdateVerifying:
        std::snprintf(line, sizeof line, progressFormat, s.progress);
        text = line;
        break;
    case UpdateWorking:
        // Capped at 98 while writing, so 99 and 100 are shown only once the write succeeded and
        // once the task is gone.
        value = std::min(s.progress, 98);
        std::snprintf(line, sizeof line, progressFormat, value);
        text = line;
        break;
    case UpdateWaitingForRestart:
        value = 99;
        std::snprintf(line, sizeof line, progressFormat, value);
        text = line;
        break;
    case UpdateRestart:
        value = 100;
        text = getmuText("The device is restarting.");
        break;
    default:
        text = "Unexpected!?";
        break;
    }
    // 18 only for Restart, 1 for every other state.
    int m = s.state == UpdateRestart ? 18 : 1;
    if (c == nullptr) {
        // Without a connection: "text|M|value|", cut to size by snprintf.
        std::snprintf(buffer, size, "%s|%d|%d|", text.c_str(), m, value);
    } else {
        // With a connection, buffer holds only the text; the fields go into template variables.
        std::snprintf(buffer, size, "%s", text.c_str());
        c->typeOverride = "text/html";
        if (!s.info.empty()) c->setVar("FlasherInfo", s.info.c_str());
        c->setVar("DisplayMsg", buffer);
        c->setVarf("Done", "%d", value);
        c->setVarf("Idle", "%d", m);
    }
    // The shown progress. updatePage treats any nonzero value as an update in progress.
    return value;
}

// ---------------------------------------------------------------- running firmware

int runningFirmwareVersion() {
    // The image the boot loader runs sits behind the status word of the flash partition;
    // it does not change while the program runs, so it is read once.
    static const int version = [] {
        // Runs once on first call. It reads the status word, then the header that follows it, and
        // gives 0 when the device cannot be read or the magic differs.
        std::string path = sysPath(FlashDevice);
        int dev = platform().open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
        if (dev < 0) return 0;
        uint8_t word[4];
        ImageHeader header;
        bool ok = platform().read(dev, word, 4) == 4 &&
                  platform().read(dev, header.bytes, ImageHeader::Size) ==
                      static_cast<ssize_t>(ImageHeader::Size) &&
                  header.magic() == ImageHeader::Magic;
        platform().close(dev);
        return ok ? header.major() : 0;
    }();
    return version;
}

// ---------------------------------------------------------------- boot confirmation

int confirm_boot_status() {
    // Only the first call goes on, even if it then fails; later calls return 0 without retrying.
    if (bootConfirmed.exchange(true)) return 0;
    std::printf("SYSTEM_BOOT_OK\n");
    std::fflush(stdout);
    uint32_t word0 = 0;
    int dev = openBootDevice(BootDevice, word0);
    if (dev < 0) return -1;
    // A boot device word of BootFail is rewritten to BootOk.
    if (word0 == BootFail) {
        if (!writeWord(dev, BootOk)) {
            platform().close(dev);
            return -1;
        }
        std::printf("%s BS_FAIL->BS_OK\n", BootDevice);
    } else if (word0 == BootErased || word0 == BootUpdate) {
        std::printf("ERROR: BOOT STATUS OF %s = %x not as EXPECTED\n", BootDevice, word0);
    }
    std::fflush(stdout);
    platform().close(dev);
    uint32_t word1 = 0;
    dev = openBootDevice(FlashDevice, word1);
    if (dev < 0) return -1;
    // word0 is the value read before any rewrite. A BootOk image word becomes BootBackup unless
    // the boot device already read BootBackup; a failed write here still returns 0.
    if (word1 == BootOk && word0 != BootBackup) {
        if (writeWord(dev, BootBackup)) {
            std::printf("%s BS_OK->BS_BACKUP\n", FlashDevice);
            std::fflush(stdout);
        }
    }
    platform().close(dev);
    return 0;
}

// ---------------------------------------------------------------- pages

namespace {

// "/maintenance/updatecheck.html", the target of the upload.
int updateCheckPage(HttpConnection &c, const PageEntry &) {
    int fd = c.uploadFd;
    bool started = false;
    // Only a positive upload descriptor that passes precheck_update_file starts a task.
    // precheck_update_file leaves the file rewound.
    if (fd > 0 && precheck_update_file(fd) == 0) {
        // The task owns the file from its start on (it may be done with it before
        // startUpdate returns); a task that did not start gives it back.
        c.uploadFd = -1;
        started = startUpdate(fd, c.uploadName.c_str());
        // A task that did not start gives the descriptor back to the connection.
        if (!started) c.uploadFd = fd;
    }
    if (started) {
        c.refreshTarget = "/maintenance/updater.html";
        // Both outcomes refresh after 2 seconds: to the updater page on start, back to the upload
        // page otherwise.
        c.refreshDelay = 2;
        c.setVar("DisplayMsg", getmuText("Update file is verified. Please wait..."));
        return show_page(c, "/maintenance/updater.html");
    }
    c.refreshTarget = "/maintenance/update.html";
    c.refreshDelay = 2;
    return HttpPages::showMessage(c,
                                  getmuText("Unrecognizable update file: the file is wrong or corrupted."));
}

// "/maintenance/update.html" and "/maintenance/updater.html".
int updatePage(HttpConnection &c, const PageEntry &) {
    char text[512];
    // A nonzero progress shows the updater page. Zero leaves the requested page to its template,
    // with the variables set.
    if (updateStatusText(text, sizeof text, &c) != 0) return show_page(c, "/maintenance/updater.html");
    return PageTemplate;
}

// "/maintenance/updatestate.html", polled by the updater page: "text|M|value|".
int updateStatePage(HttpConnection &c, const PageEntry &) {
    char text[512];
    updateStatusText(text, sizeof text, nullptr);
    c.typeOverride = "text/html";
    c.extraHeader = "Cache-Control: no-cache";
    // The length comes from the text before the header is written. A HEAD request gets the header
    // only.
    c.answerLength = static_cast<int64_t>(std::strlen(text));
    c.writeOkHeader();
    if (c.method != MethodHead) c.put(text);
    c.flush();
    return PageAnswered;
}

} // namespace

// update.html and updater.html share one handler.
WEB_PAGE("/maintenance/updatecheck.html", updateCheckPage);
WEB_PAGE("/maintenance/update.html", updatePage);
WEB_PAGE("/maintenance/updater.html", updatePage);
WEB_PAGE("/maintenance/updatestate.html", updateStatePage);

// ---------------------------------------------------------------- test seams

namespace update_testing {

// Sets the fields directly, without a lock-step claim. fileName is left as it was.
void setStatus(int state, int progress, int error, const char *info) {
    std::lock_guard<std::mutex> g(status().lock);
    status().value.state = state;
    status().value.progress = progress;
    status().value.error = error;
    status().value.info = info ? info : "";
}

int runUpdate(int fd) {
    // Runs without the restart and without a task, so the destructor's Restart step does not
    // happen.
    return updateWork(fd, false);
}

void rearmBootConfirmation() {
    // Lets the next confirm_boot_status call act again.
    bootConfirmed = false;
}

} // namespace update_testing
