/*
 * Watches the storage slot for an SD card or a USB disk and reports what it finds. One StorageSlot
 * task rescans on request: detect reads the kernel's SD card files and /proc/scsi/scsi, an SD card
 * is mounted as vfat read-write or else read-only, and a USB disk is only recorded as unusable.
 * Each state change passes through report, which adds a notify event, switches the relay through
 * handle_relay_event and sets display digits. mutex_ guards the slot and USB records, and setState
 * takes it itself, so callers must not hold it.
 */
#include "notify/slot.h"

#include "core/platform.h"
#include "core/ptable.h"
#include "core/ptable_hooks.h"
#include "core/sysinfo.h"
#include "core/sysroot.h"
#include "core/utils_file.h"
#include "notify/fatcheck.h"
#include "notify/notify.h"
#include "notify/relay.h"
#include "param_catalogue.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

// Set by startStorageSlot before the task starts, and cleared by the destructor only while it
// still points to that task.
std::atomic<StorageSlot *> storageSlot{nullptr};

namespace {

// wait counts 10 ms ticks, as the 30 s and 0.5 s here show, so wait(100) elsewhere is one second.
constexpr int64_t IdleTicks = 3000; // 30 s between scans without a hot-plug message
constexpr int64_t SettleTicks = 50; // 0.5 s after a scan
constexpr uint32_t FeatureSlot = 0x200000;
constexpr size_t MaxFileRead = 16384; // of the small kernel files read here

// A running slot task; a second one leaves at once.
std::atomic<bool> slotTaskRunning{false};

// Copies text into a fixed field, always terminated.
template <size_t N> void setField(char (&field)[N], const char *text, size_t length) {
    // Example: a 4-byte field given "mmcblk0" keeps "mmc" and the terminator.
    size_t n = std::min(length, N - 1);
    std::memcpy(field, text, n);
    field[n] = '\0';
}

// Reads at most max bytes of a small file; false when it cannot be read.
bool readSmallFile(const std::string &path, std::string &out, size_t max) {
    // Also returns true for an empty file or a read that fails midway; out then holds only the
    // bytes read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.assign(max, '\0');
    size_t done = 0;
    while (done < max) {
        ssize_t r = ::read(fd, &out[done], max - done);
        // An interrupted read is retried; end of file or any other error stops with what was read
        // so far.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += static_cast<size_t>(r);
    }
    ::close(fd);
    out.resize(done);
    return true;
}

std::string slotDir() {
    return sysPath("/var/slot1");
}

// Passes 'E' with the digit and flags; without a display hook nothing happens.
void show(char digit, uint32_t flags) {
    PtableHooks &hooks = ptableHooks();
    if (hooks.displayShow) hooks.displayShow('E', digit, flags);
}

} // namespace

// Device, partition suffix and vendor are fixed, so for slotSameMedium two SD cards differ only by
// cid.
void slotSdEntry(const char *cid, size_t cidLength, const char *name, size_t nameLength, SlotEntry &out) {
    out = SlotEntry{};
    out.kind = SlotSdCard;
    setField(out.devName, "mmcblk0", 7);
    setField(out.partSuffix, "p1", 2);
    setField(out.vendor, "mvsdio", 6);
    // The kernel ends both files with a line feed: the texts stop at the first control
    // character.
    auto textLength = [](const char *t, size_t n) {
        size_t i = 0;
        while (i < n && static_cast<unsigned char>(t[i]) >= 0x20)
            i++;
        return i;
    };
    // Example: a name file holding "SU08G\n" gives the model "SD SU08G"; the name is cut to 28
    // bytes before the line feed is looked for.
    std::string model = "SD " + std::string(name, textLength(name, std::min<size_t>(nameLength, 28)));
    setField(out.model, model.data(), model.size());
    setField(out.cid, cid, textLength(cid, std::min<size_t>(cidLength, 32)));
}

// Each Host line carrying UsbId: opens an entry, and the next "  Vendor:" line completes it and
// marks it a USB disk. The count includes entries that never saw a Vendor line; they keep the
// number parsed after UsbId: as their kind.
int slotScsiEntries(const char *text, size_t length, SlotEntry *entries, int max) {
    int count = 0;
    SlotEntry *open = nullptr; // the entry whose vendor line is awaited
    const char *end = text + length;
    for (const char *line = text; line < end && count <= max;) {
        const char *nl = static_cast<const char *>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
        const char *lineEnd = nl ? nl : end;
        const std::string_view l(line, static_cast<size_t>(lineEnd - line));
        line = nl ? nl + 1 : end;

        if (l.substr(0, 5) == "Host:") {
            size_t usbId = l.find("UsbId:");
            if (usbId == std::string_view::npos) continue;
            // A further host with no room left ends the scan; the entries already filled stay.
            if (count == max) break;
            SlotEntry &e = entries[count];
            e = SlotEntry{};
            // Example: "Host: scsi0 UsbId: 5 Dev: sda" gives kind 5 from " 5 Dev: " and devName
            // "sda", the three characters two past the next colon.
            std::string number(l.substr(usbId + 6, std::min<size_t>(8, l.size() - usbId - 6)));
            e.kind = std::atoi(number.c_str());
            size_t colon = l.find(':', usbId + 6);
            if (colon != std::string_view::npos && colon + 2 < l.size())
                setField(e.devName, l.data() + colon + 2, std::min<size_t>(3, l.size() - colon - 2));
            // mount and checkVolume append this to the device name, giving for example /dev/sda1.
            setField(e.partSuffix, "1", 1);
            open = &e;
            count++;
        } else if (open != nullptr && l.substr(0, 9) == "  Vendor:") {
            open->kind = SlotUsbDisk;
            size_t at = 9;
            while (at < l.size() && l[at] == ' ')
                at++;
            // The vendor is the first word after the label, at most 30 characters; the model is 16
            // characters from two past the next colon, trailing spaces removed.
            size_t wordEnd = at;
            while (wordEnd < l.size() && l[wordEnd] != ' ' && wordEnd - at < 30)
                wordEnd++;
            setField(open->vendor, l.data() + at, wordEnd - at);
            size_t colon = l.find(':', wordEnd);
            if (colon != std::string_view::npos && colon + 2 <= l.size()) {
                std::string_view model = l.substr(colon + 2, 16);
                while (!model.empty() && model.back() == ' ')
                    model.remove_suffix(1);
                setField(open->model, model.data(), model.size());
            }
            open = nullptr;
        }
    }
    return count;
}

// The disk's own line counts as well as each partition's: for mmcblk0 with one partition mmcblk0p1
// the result is 2. A null or empty name gives 0.
int slotPartitionCount(const char *text, size_t length, const char *devName) {
    if (devName == nullptr || devName[0] == '\0') return 0;
    const size_t nameLength = std::strlen(devName);
    int count = 0;
    const char *end = text + length;
    for (const char *line = text; line < end;) {
        const char *nl = static_cast<const char *>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
        const char *lineEnd = nl ? nl : end;
        // The device name is the last word of the line.
        const char *w = lineEnd;
        // Trailing blanks and a carriage return are skipped first; a line with no word leaves an
        // empty span that never matches.
        while (w > line && (w[-1] == ' ' || w[-1] == '\t' || w[-1] == '\r'))
            w--;
        const char *wordEnd = w;
        while (w > line && w[-1] != ' ' && w[-1] != '\t')
            w--;
        if (static_cast<size_t>(wordEnd - w) >= nameLength && std::memcmp(w, devName, nameLength) == 0)
            count++;
        line = nl ? nl + 1 : end;
    }
    return count;
}

// Model and label are not compared, so only kind, device, suffix, vendor and cid decide identity.
bool slotSameMedium(const SlotEntry &a, const SlotEntry &b) {
    return a.kind == b.kind && std::strcmp(a.devName, b.devName) == 0 &&
           std::strcmp(a.partSuffix, b.partSuffix) == 0 && std::strcmp(a.vendor, b.vendor) == 0 &&
           std::strcmp(a.cid, b.cid) == 0;
}

StorageSlot::StorageSlot(int warmStarts) : Task("SND"), warmStarts_(warmStarts) {
    slot_.mountPoint = "/var/slot1";
}

StorageSlot::~StorageSlot() {
    // Unmounts without any report; a pointer already replaced by a newer task is left alone.
    if (slot_.mounted) platform().umount2(slotDir().c_str(), MNT_FORCE);
    StorageSlot *self = this;
    storageSlot.compare_exchange_strong(self, nullptr);
}

// The rescan flag is acted on at run's next pass; the flags go back unchanged.
uint32_t StorageSlot::onMessage(const TaskMsg &msg) {
    if (msg.flags & MsgConfigChanged) rescan = 1;
    return msg.flags;
}

void StorageSlot::exit() {
    // The daemon stops: the card is unmounted (its data written back) without events.
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // state is written directly, not through setState, so no relay switch or display change
        // happens; a failed unmount leaves mounted set.
        if (slot_.mounted && platform().umount2(slotDir().c_str(), MNT_FORCE) == 0) slot_.mounted = 0;
        slot_.state = 0;
    }
    // Clearing the flag lets a later StorageSlot task run instead of leaving at once.
    slotTaskRunning = false;
    Task::exit();
}

// States are 0 no medium (missing when there was none before, removed otherwise), 1 unusable, 2
// mounted read-only, 3 mounted read-write. The relay bits are the relay table's SD card
// disconnected, cannot be used and connected events; event 0 means nothing is reported.
SlotReport slotStateReport(int previous, int state) {
    switch (state) {
    case 0:
        return {previous == 0 ? NotifyCardMissing : NotifyCardOut, 0x200, "rrs"};
    case 1:
        if (previous == 1) return {}; // unusable is reported once
        return {NotifyCardUnusable, 0x400, "srr"};
    case 2:
        return {NotifyCardProtected, 0x400, "rsr"};
    case 3:
        return {NotifyCardReady, 0x100, "rrr"};
    default:
        return {};
    }
}

int StorageSlot::setState(int state) {
    if (state < 0 || state > 3) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    int previous = slot_.state.load();
    slot_.state = state;
    // Reported even when the state is unchanged: a repeated 3 reports ready again, while a
    // repeated 1 is silenced by slotStateReport.
    report(slot_, previous, state);
    return state;
}

// Each caller shown holds mutex_. The event is posted only when notifyAddEvent returns a positive
// count, but the relay and display follow every non-empty report.
void StorageSlot::report(const SlotRecord &record, int previous, int state) {
    SlotReport report = slotStateReport(previous, state);
    if (report.event == 0) return;
    if (notifyAddEvent(report.event, 0, record.vendor, record.model, record.label) > 0)
        notify_post_event(report.event, -1);
    handle_relay_event(report.relay);
    PtableHooks &hooks = ptableHooks();
    // Example: state 3 gives "rrr", flags 8 on digits 2 to 4; state 0 gives "rrs", putting 0x24 on
    // digit 4 only.
    if (p_disp_sdc->isOn() && hooks.displayPresent && hooks.displayPresent())
        for (int i = 0; i < 3; i++)
            show(static_cast<char>('2' + i), report.display[i] == 's' ? 0x24 : 8);
}

void StorageSlot::announce() {
    // Read and reported in one hold of the lock: a mount finishing meanwhile reports
    // its own state after this, and the state is never set back.
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty slot with an unusable USB disk in its place restates the disk: announcing
    // the missing card would take its code back off the display while it is still there.
    int state = slot_.state.load();
    if (state == 0 && usbDisk_.kind != 0 && usbDisk_.state.load() == 1)
        report(usbDisk_, 0, 1);
    else
        report(slot_, 0, state);
}

// The empty state is reported before the lock is taken, because setState locks mutex_ itself. A
// failed unmount returns false with slot_.kind still set, so mount refuses new media until an
// unmount succeeds.
bool StorageSlot::unmount() {
    setState(0);
    std::lock_guard<std::mutex> lock(mutex_);
    if (slot_.mounted && platform().umount2(slotDir().c_str(), MNT_FORCE) != 0) return false;
    static_cast<SlotEntry &>(slot_) = SlotEntry{};
    slot_.mounted = 0;
    slot_.wasMounted = 0;
    slot_.state = 0;
    slot_.label[0] = '\0';
    return true;
}

// The SD card is looked for first, so with both media present entries[0] is the card; SCSI entries
// fill the room left.
int StorageSlot::detect(SlotEntry *entries, int max) {
    int count = 0;
    std::string cid, name;
    const std::string device = sysPath("/sys/block/mmcblk0/device/");
    if (max > 0 && ::access(device.c_str(), F_OK) == 0 && readSmallFile(device + "cid", cid, 32) &&
        readSmallFile(device + "name", name, 28))
        slotSdEntry(cid.data(), cid.size(), name.data(), name.size(), entries[count++]);
    std::string scsi;
    if (count < max && readSmallFile(sysPath("/proc/scsi/scsi"), scsi, MaxFileRead))
        count += slotScsiEntries(scsi.data(), scsi.size(), entries + count, max - count);
    return count;
}

// When /proc/partitions lists partitions beside the disk the partition is labelled
// (/dev/mmcblk0p1), otherwise the whole disk. A zero result from fat_check_label clears the stored
// label; any other keeps label's text, cut to FatLabelLength without trailing spaces.
void StorageSlot::checkVolume() {
    std::string partitions;
    readSmallFile(sysPath("/proc/partitions"), partitions, MaxFileRead);
    int listed = slotPartitionCount(partitions.data(), partitions.size(), slot_.devName);
    std::string device = sysPath("/dev/") + slot_.devName + (listed > 1 ? slot_.partSuffix : "");
    // Four bytes more than the name hold "_SD" and the terminator.
    char label[sizeof productParams().defaultName + 4];
    std::snprintf(label, sizeof label, "%s_SD", productParams().defaultName);
    if (fat_check_label(device.c_str(), label) == 0) {
        slot_.label[0] = '\0';
    } else {
        size_t n = std::min<size_t>(std::strlen(label), FatLabelLength);
        while (n > 0 && label[n - 1] == ' ')
            n--;
        setField(slot_.label, label, n);
    }
    platform().sync();
}

// Gives 3 for a read-write mount, 2 when only read-only works and 1 when neither does; wasMounted
// records that the forced unmount removed something.
int StorageSlot::mountPart(const char *device) {
    const std::string target = slotDir();
    if (platform().umount2(target.c_str(), MNT_FORCE) == 0) slot_.wasMounted = 1;
    int state = 1;
    if (platform().mount(device, target.c_str(), "vfat", 0, "utf8=1") == 0)
        state = 3;
    else if (platform().mount(device, target.c_str(), "vfat", MS_RDONLY, "utf8=1") == 0)
        state = 2;
    if (state > 1) {
        slot_.mounted = 1;
        // Each successful mount makes sure an "802.1x" directory exists on the medium, created
        // with mode 0755.
        std::string certs = target + "/802.1x";
        struct stat st;
        if (::stat(certs.c_str(), &st) != 0 && ::mkdir(certs.c_str(), 0755) == 0)
            ::chmod(certs.c_str(), 0755);
    }
    return state;
}

// Refuses while a medium is recorded. The partition is tried before the whole device, and setState
// runs after the lock is released because it takes mutex_ itself.
bool StorageSlot::mount(const SlotEntry &entry) {
    int state = 1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (slot_.kind != 0) return false;
        static_cast<SlotEntry &>(slot_) = entry;
        // The file system is checked and labelled while nothing has it mounted: the
        // boot sector, FSINFO and the root directory are never written under a mount.
        if (platform().umount2(slotDir().c_str(), MNT_FORCE) == 0) slot_.wasMounted = 1;
        checkVolume();
        const std::string base = sysPath("/dev/") + entry.devName;
        state = mountPart((base + entry.partSuffix).c_str());
        if (state < 2) state = mountPart(base.c_str());
        if (state < 2) slot_.label[0] = '\0';
    }
    setState(state);
    return state >= 2;
}

void StorageSlot::restoreFromCard() {
    const std::string dir = slotDir();
    Ptable &table = ptable();
    // The loaded parameters are saved before "/etc/params.dat" goes to the card, else
    // the old file would overwrite the card's configuration.
    if (table.load((dir + "/params.dat").c_str())) table.saveIfChanged();
    restore_certs_from_dir(dir.c_str());
}

// run calls this only for a card mounted read-write.
void StorageSlot::copyToCard() {
    const std::string dir = slotDir();
    copyFile(ptable().filePath().c_str(), (dir + "/params.dat").c_str(), false, nullptr);
    forEachCertFile([](const char *path) { return copyToSdCard(path); });
}

// One line: state, kind, device name or "-" when empty, then vendor, model and label in quotes.
void StorageSlot::describe(char *out, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::snprintf(out, size, "slot %d %d %s \"%s\" \"%s\" \"%s\"\n", slot_.state.load(), slot_.kind,
                  slot_.devName[0] ? slot_.devName : "-", slot_.vendor, slot_.model, slot_.label);
}

void StorageSlot::name(char *out, size_t size) {
    if (out == nullptr || size == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    std::snprintf(out, size, "%s", slot_.label);
}

// Leaves an empty string when no slot task is published.
void storageSlotName(char *out, size_t size) {
    if (out == nullptr || size == 0) return;
    out[0] = '\0';
    if (StorageSlot *slot = storageSlot.load()) slot->name(out, size);
}

void StorageSlot::run() {
    bool expected = false;
    // A second task exits here, leaving the running one in charge.
    if (!slotTaskRunning.compare_exchange_strong(expected, true)) Task::exit();
    const std::string dir = slotDir();
    // The mode is set to 0755 whether the directory is new or already there.
    if (::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) ::chmod(dir.c_str(), 0755);
    // Settings are restored only on a cold start and only in the first scan: restore is cleared at
    // the end of each pass.
    bool restore = warmStarts_ == 0 && (p_sw_features->value() & FeatureSlot) != 0 && p_autoSync->isOn();
    for (;;) {
        int diskStatus = usbDiskStatus.load();
        // While usbDiskStatus is 1 or 2 no scan runs; a pending rescan is checked every second,
        // otherwise every 30 s, and it stays pending.
        if (diskStatus == 1 || diskStatus == 2) {
            wait(rescan.load() ? 100 : IdleTicks);
            continue;
        }
        if (!rescan.exchange(0)) {
            wait(IdleTicks);
            continue;
        }
        SlotEntry entries[2];
        int count = detect(entries, 2);
        SlotEntry entry = count > 0 ? entries[0] : SlotEntry{};
        // A medium that is gone or replaced is unmounted; the same medium still present stays
        // mounted, and clearing entry.kind keeps it from being mounted again below.
        if (slot_.kind != 0) {
            if (entry.kind == 0 || !slotSameMedium(entry, slot_))
                unmount();
            else
                entry.kind = 0;
        }
        // A USB disk that is gone frees its record, so the next one is reported again.
        // Its going is reported as a card's removal is: the event, relay and display
        // code of "cannot be used" would otherwise stand until the next change. While
        // a card holds the slot, the slot's state is the card's and nothing is said.
        {
            std::lock_guard<std::mutex> lock(mutex_);
            bool present = false;
            for (int i = 0; i < count; i++)
                present = present || (usbDisk_.kind != 0 && slotSameMedium(entries[i], usbDisk_));
            if (usbDisk_.kind != 0 && !present) {
                const int previous = usbDisk_.state.exchange(0);
                if (previous != 0 && slot_.kind == 0) report(usbDisk_, previous, 0);
                // Cleared only after the report, so report can still give its vendor and model.
                static_cast<SlotEntry &>(usbDisk_) = SlotEntry{};
            }
        }
        // Only entries[0] is acted on. Restoring before copying means the settings read from the
        // card are those written back to it.
        if (entry.kind == SlotSdCard && mount(entry)) {
            int state = slot_.state.load();
            if (restore && (state == 2 || state == 3)) restoreFromCard();
            if (state == 3) copyToCard();
        } else if (entry.kind > SlotSdCard) {
            mountUsbDisk(entry);
        }
        wait(SettleTicks);
        // After the settle wait a status of 3 goes back to 0; other values are left as they are.
        int ready = 3;
        usbDiskStatus.compare_exchange_strong(ready, 0);
        restore = false;
    }
}

// A new disk is ignored until run frees the record of the old one. /proc/partitions is polled up
// to three times, a second apart, with the lock released, and the disk is then reported unusable
// whether or not partitions appeared.
void StorageSlot::mountUsbDisk(const SlotEntry &entry) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (usbDisk_.kind != 0) return;
    }
    // The kernel lists the disk's partitions a moment after the disk itself.
    for (int i = 0; i < 3; i++) {
        std::string partitions;
        readSmallFile(sysPath("/proc/partitions"), partitions, MaxFileRead);
        if (slotPartitionCount(partitions.data(), partitions.size(), entry.devName) > 0) break;
        wait(100);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    static_cast<SlotEntry &>(usbDisk_) = entry;
    int previous = usbDisk_.state.load();
    usbDisk_.state = 1;
    report(usbDisk_, previous, 1);
}

int storageSlotState() {
    StorageSlot *slot = storageSlot.load();
    // -1 means no slot task is published.
    return slot != nullptr ? slot->slotState() : -1;
}

// On a cold start half a second passes before and after the launch. storageSlot is set before
// start, and a failed start withdraws and deletes the task; the preset rescan makes the first pass
// scan at once.
void startStorageSlot(int warmStarts) {
    if ((p_sw_features->value() & FeatureSlot) == 0 || !p_autoSync->isOn()) return;
    if (warmStarts == 0) usleep(500000);
    {
        TaskLaunch launch;
        auto *task = new StorageSlot(warmStarts);
        task->rescan = 1;
        storageSlot = task;
        if (task->start(0x10000) < 0) {
            storageSlot = nullptr;
            delete task;
            return;
        }
    }
    if (warmStarts == 0) usleep(500000);
}
