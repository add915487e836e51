// The four port events of a device (connected, disconnected, activated, deactivated):
// monitoring lines, notification events, relay bits, the per-device parameters, the
// port LEDs with the per-port device counters, and the timed power cycles that
// deactivation starts and the main loop completes.
#include "usbserver/usb_access.h"

#include "core/gpio.h"
#include "core/monilog.h"
#include "core/param.h"
#include "core/ptable.h"
#include "core/sysinfo.h"
#include "core/ticks.h"
#include "notify/services.h"
#include "param_catalogue.h"
#include "usbserver/usb_device.h"
#include "usbserver/usb_quirks.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

// Turns each port event of a device table entry into a monitoring line, a notification, a relay
// event and updates of that entry's usb_* parameters, all keyed by the entry's index in
// usbDeviceTable. usbPortCounter, indexed by port minus one, packs two counts: each connection
// adds 100 and each counted activation adds 1, so 201 means two devices with one activation, and
// the LED colours are chosen from it. activationCounted lets each activation be undone by at most
// one deactivation. A deactivation may cut a port's power through usbPortPowerCycle, and
// usbCheckPowerCycles switches the port back on once its deadline has passed.
std::atomic<int> usbPortCounter[20];

namespace {

// Timed power cycles by port index: the tick at which the port goes on again, 0 none.
std::atomic<int64_t> powerCycleDeadline[UsbMaxPorts];
// Activated devices on products without per-port LEDs.
std::atomic<int> sharedInUse{0};
// Whether the entry's activation is counted: a deactivation undoes it once.
std::atomic<bool> activationCounted[UsbDeviceTableSize];

// The product's port count, capped at UsbMaxPorts, the size of powerCycleDeadline.
int portCount() {
    return static_cast<int>(std::min<unsigned>(productParams().usbPorts, UsbMaxPorts));
}

// True only for the listed product ids. On any other product a single LED at index 0 and
// sharedInUse track activations, and the per-port counters are left untouched.
bool perPortLeds() {
    switch (productParams().productId) {
    case 278:
    case 282:
    case 287:
    case 288:
    case 294:
    case 295:
    case 296:
    case 305:
    case 306:
    case 307:
    case 315:
    case 317:
        return true;
    default:
        return false;
    }
}

// Index of e in usbDeviceTable by pointer difference; eventEntry range-checks the result.
int entryNumberOf(const UsbDevice &e) {
    return static_cast<int>(&e - usbDeviceTable);
}

// The entry's number when the event applies to it (valid entry, port 1 to the number
// of ports), else -1.
int eventEntry(const UsbDevice &e) {
    const int n = entryNumberOf(e);
    if (n < 0 || n >= UsbDeviceTableSize || e.port < 1 || e.port > portCount()) return -1;
    return n;
}

// Parameter families are numbered from 1 and entries from 0, hence entryNumber + 1. The result is
// null when the product lacks the parameter or it is not a StringParam.
StringParam *deviceParam(const char *prefix, int entryNumber) {
    Param *p = ptable().find(prefix, static_cast<int>(std::strlen(prefix)), entryNumber + 1);
    return p != nullptr && !p->isAbsent() ? dynamic_cast<StringParam *>(p) : nullptr;
}

// Does nothing when the parameter is missing, so products without a family still handle every
// event.
void setDeviceParam(const char *prefix, int entryNumber, const char *text) {
    if (StringParam *p = deviceParam(prefix, entryNumber)) p->setText(text, -1);
}

// The owner text of the entry, "- ? -" when the parameter is missing.
std::string ownerText(int entryNumber) {
    StringParam *p = deviceParam("usb_owner_", entryNumber);
    return p != nullptr ? p->getText() : std::string("- ? -");
}

// True when the port's power setting is on (no setting: the port is always powered).
bool portPowerOn(int port) {
    // Any value of the power list other than "on" counts as off.
    Param *p = ptable().find("zqn_ppwr_", 9, port);
    auto *list = p != nullptr && !p->isAbsent() ? dynamic_cast<P3List *>(p) : nullptr;
    return list == nullptr || list->equals("on");
}

// LED changes are dropped while the GPIO board is not open.
void setLed(int index, int colour) {
    GpioDevice &board = gpioDevice();
    if (board.isOpen()) board.setPortLed(index, colour, 0);
}

void record(uint32_t event, int port, const char *t1, const char *t2, const char *t3, const char *t4) {
    if (notifyAddEvent(event, port, t1, t2, t3, t4) != 0) notify_post_event(event, -1);
}

// Port 1 raises portOne and every other port raises other. The relay handler's result is passed
// back.
int relay(int port, uint32_t portOne, uint32_t other) {
    return handle_relay_event(port == 1 ? portOne : other);
}

} // namespace

// Returns 0 with no effect for an entry outside the table or on a port outside 1 to portCount();
// otherwise it returns the relay result.
int usbDeviceConnected(UsbDevice &e) {
    const int n = eventEntry(e);
    if (n < 0) return 0;
    const int port = e.port;
    // A new connection starts with no counted activation. A flag left by the entry's previous
    // device therefore cannot block the first activation, nor let a deactivation undo one.
    activationCounted[n].store(false);
    if (moniEnabled(MoniUpo))
        mprintf(MoniUpo, __FILE__, __LINE__,
                "USB port: USB device (%s / %s / %s) has been connected to USB port %d.", e.manufacturer,
                e.product, e.serial, port);
    record(NotifyUsbAttached, port, e.manufacturer, e.product, e.serial, nullptr);
    if (perPortLeds()) {
        // LED colour 1 is set only when the port had neither devices nor activations (counter 0);
        // a lit port keeps its colour.
        if (usbPortCounter[port - 1].load() == 0) setLed(port - 1, 1);
        // One hundred per connected device: two devices with one activation read 201.
        usbPortCounter[port - 1] += 100;
        if (static_cast<uint32_t>(p_sw_features->value()) & 0x100000) gpioDevice().beep(0);
    }
    // Empty descriptor strings are stored as "?", so these parameters are never blank while a
    // device is present.
    setDeviceParam("usb_manu_", n, e.manufacturer[0] ? e.manufacturer : "?");
    setDeviceParam("usb_prod_", n, e.product[0] ? e.product : "?");
    setDeviceParam("usb_sern_", n, e.serial[0] ? e.serial : "?");
    // Large enough for the port number and the four-digit hex ids; the buffer is reused for each
    // parameter.
    char text[16];
    std::snprintf(text, sizeof text, "%d", port);
    if (Param *slot = ptable().find("usb_slot_", 9, n + 1); slot != nullptr && !slot->isAbsent())
        slot->setText(text, -1);
    // Ids are four lowercase hex digits, zero padded: vendor 0x46d becomes "046d", the form
    // match_vendprod_ids looks for in a port's list.
    std::snprintf(text, sizeof text, "%04x", e.descriptorVendorId());
    setDeviceParam("usb_vendid_", n, text);
    std::snprintf(text, sizeof text, "%04x", e.descriptorProductId());
    setDeviceParam("usb_prodid_", n, text);
    // A freshly connected device has no owner.
    setDeviceParam("usb_owner_", n, "Available");
    return relay(port, 0x1000, 0x10000);
}

int usbDeviceDisconnected(UsbDevice &e) {
    const int n = eventEntry(e);
    if (n < 0) return 0;
    const int port = e.port;
    std::atomic<int> &counter = usbPortCounter[port - 1];
    if (moniEnabled(MoniUpo))
        mprintf(MoniUpo, __FILE__, __LINE__,
                "USB port: USB device (%s / %s / %s) has been disconnected from USB port %d (stat:%04x).",
                e.manufacturer, e.product, e.serial, port, counter.load());
    record(NotifyUsbDetached, port, e.manufacturer, e.product, e.serial, nullptr);
    if (perPortLeds()) {
        // Removes this device's hundred; old holds the value before the subtraction.
        const int old = counter.fetch_sub(100);
        const int now = old - 100;
        bool ledOff;
        // Example: old 101 (one device, one activation) gives now 1, and 1 % 100 = 1 > 0 devices.
        // The LED goes off and the counter is reset to 0, which drops the orphaned activation.
        if (now % 100 > now / 100) {
            // More activations than devices: a device went without its deactivation.
            ledOff = now / 100 <= 0;
            if (ledOff) counter.store(0);
        } else {
            // Otherwise the LED goes off only when the departing device was the last and nothing
            // was active (old 100); with activations left it keeps its colour.
            ledOff = old == 100;
        }
        // A port that its power setting switched off keeps its LED as it is.
        if (ledOff && portPowerOn(port)) setLed(port - 1, 0);
    }
    // Every descriptor parameter and the owner read "-" once the entry is free.
    for (const char *prefix :
         {"usb_manu_", "usb_prod_", "usb_vendid_", "usb_prodid_", "usb_sern_", "usb_owner_"})
        setDeviceParam(prefix, n, "-");
    // usb_slot_ reads "0" for an entry that has no port.
    if (Param *slot = ptable().find("usb_slot_", 9, n + 1); slot != nullptr && !slot->isAbsent())
        slot->setText("0", -1);
    return relay(port, 0x2000, 0x20000);
}

void usbDeviceActivated(UsbDevice &e, const char *user) {
    const int n = eventEntry(e);
    if (n < 0) return;
    const int port = e.port;
    // exchange sets the flag and returns its old value, so only the first of duplicate activations
    // is counted.
    if (activationCounted[n].exchange(true)) return;
    bool locked = e.muxIn("usbDeviceActivated");
    // keyExpiryState is reset to -1 for the new activation. muxOut is paired only with a muxIn
    // that succeeded.
    e.keyExpiryState = -1;
    if (locked) e.muxOut();
    if (perPortLeds()) {
        // LED colour 2 is set only for the first activation on the port (no units in the counter);
        // further activations just add 1.
        if (usbPortCounter[port - 1].load() % 100 == 0) setLed(port - 1, 2);
        usbPortCounter[port - 1]++;
    } else {
        setLed(0, 1);
        sharedInUse++;
    }
    char opened[8] = {}, address[64] = {};
    // The owner is rewritten only when info item 5 begins with '1' and item 4 yields text;
    // otherwise usb_owner_ keeps its value.
    if (query_usb_device_info(n, 5, opened, sizeof opened) > 0 && opened[0] == '1' &&
        query_usb_device_info(n, 4, address, sizeof address) > 0) {
        char owner[160];
        // With a user the owner reads "user (address)"; without one it is the address alone,
        // truncated to 159 characters.
        if (user != nullptr)
            std::snprintf(owner, sizeof owner, "%s (%s)", user, address);
        else
            std::snprintf(owner, sizeof owner, "%s", address);
        setDeviceParam("usb_owner_", n, owner);
        // The device status names the holder with what stands before the first "(".
        const size_t length = std::min(std::strcspn(owner, "("), sizeof e.ownerName - 1);
        // Example: owner "admin (host)" gives length 6, so ownerName becomes "admin " with its
        // trailing blank. The copy is also capped one byte short of ownerName to leave room for
        // the terminator.
        bool held = e.muxIn("usbDeviceActivated");
        // The name is written only while the entry is still opened, under the entry's lock, so an
        // entry that has closed meanwhile is not renamed.
        if (e.state.load() == UsbEntryOpened) {
            std::memcpy(e.ownerName, owner, length);
            e.ownerName[length] = '\0';
        }
        if (held) e.muxOut();
    }
    if (moniEnabled(MoniUpo))
        mprintf(MoniUpo, __FILE__, __LINE__,
                "USB port: USB device (%s / %s / %s) at USB port %d has been connected to user %s.",
                e.manufacturer, e.product, e.serial, port, ownerText(n).c_str());
    // The notification's fourth text is the owner, or "- ? -" when usb_owner_ is missing.
    record(NotifyUsbConnected, port, e.manufacturer, e.product, e.serial, ownerText(n).c_str());
    // The relay result is discarded here.
    relay(port, 0x4000, 0x40000);
}

void usbDeviceDeactivated(UsbDevice &e) {
    const int n = eventEntry(e);
    if (n < 0) return;
    const int port = e.port;
    // Only a counted activation is undone, and only once.
    if (!activationCounted[n].exchange(false)) return;
    if (perPortLeds()) {
        std::atomic<int> &counter = usbPortCounter[port - 1];
        int value = counter.load();
        // Only an activation is removed. A counter without units, such as one that a disconnect
        // reset to 0, is not decremented.
        if (value % 100 != 0) value = --counter;
        // When the last activation on a powered port ends, the LED shows colour 1 while devices
        // remain (for example 200), else it goes off.
        if (value % 100 == 0 && portPowerOn(port)) {
            setLed(port - 1, value != 0 ? 1 : 0);
            // A device already removed from the port gets no power cycle.
            if (!e.removed) {
                int ticks = 0;
                // A non-zero zqn_poffdura_ for the port wins and is multiplied by 10 into ticks (5
                // gives 50). Without it, the device's quirks pick 300, 200 or 100 ticks, checked
                // longest first. With neither, there is no cycle.
                Param *p = ptable().find("zqn_poffdura_", 13, port);
                auto *duration = p != nullptr && !p->isAbsent() ? dynamic_cast<IntParam *>(p) : nullptr;
                if (duration != nullptr && duration->value() != 0)
                    ticks = duration->value() * 10;
                else if (hasQuirk(e, QuirkPowerCycle3s))
                    ticks = 300;
                else if (hasQuirk(e, QuirkPowerCycle2s))
                    ticks = 200;
                else if (hasQuirk(e, QuirkPowerCycle1s))
                    ticks = 100;
                if (ticks > 0) usbPortPowerCycle(port, ticks);
            }
        }
    } else if (--sharedInUse <= 0) {
        sharedInUse.store(0);
        GpioDevice &board = gpioDevice();
        if (board.isOpen()) board.updateStatusLed();
    }
    if (moniEnabled(MoniUpo))
        mprintf(MoniUpo, __FILE__, __LINE__,
                "USB port: USB device (%s / %s / %s) at USB port %d has been disconnected for user %s.",
                e.manufacturer, e.product, e.serial, port, ownerText(n).c_str());
    record(NotifyUsbDisconnected, port, e.manufacturer, e.product, e.serial, ownerText(n).c_str());
    // The owner reverts only after the notification, so the message still names the holder.
    setDeviceParam("usb_owner_", n, "Available");
    relay(port, 0x8000, 0x80000);
}

// Only the connect and disconnect handlers are installed through usbDeviceHooks.
void usbInstallEventHooks() {
    usbDeviceHooks().connected = &usbDeviceConnected;
    usbDeviceHooks().disconnected = &usbDeviceDisconnected;
}

// Ports outside 1 to UsbMaxPorts and non-positive durations are ignored. A second call before the
// deadline replaces that deadline.
void usbPortPowerCycle(int port, int ticks) {
    const int index = port - 1;
    if (index < 0 || index >= UsbMaxPorts || ticks <= 0) return;
    // A deadline of 0 means none: the tick clock never gives 0 for a future time.
    powerCycleDeadline[index].store(std::max<int64_t>(sysTicks() + ticks, 1));
    GpioDevice &board = gpioDevice();
    // Power is cut at once; the deadline stays set even when the board is not open.
    if (board.isOpen()) board.setPortPower(index, false);
}

void usbCheckPowerCycles() {
    const int64_t now = sysTicks();
    for (int index = 0; index < UsbMaxPorts; index++) {
        int64_t deadline = powerCycleDeadline[index].load();
        if (deadline == 0 || deadline > now) continue;
        // The deadline is cleared only if it still holds the value read. A cycle started meanwhile
        // is then left for a later pass, and each deadline is acted on only once.
        if (!powerCycleDeadline[index].compare_exchange_strong(deadline, 0)) continue;
        // A port that protection or the administrator switched off meanwhile stays off.
        if (!portPowerOn(index + 1)) continue;
        GpioDevice &board = gpioDevice();
        if (board.isOpen()) board.setPortPower(index, true);
    }
}
