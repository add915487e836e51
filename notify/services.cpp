/*
 * Starts the notify task only when feature bit 0x1000 is set, and installs the notify,
 * storage-slot and logging functions in the ptable, notify and monitor-log hook tables, so code
 * holding only those tables can reach them.
 */
#include "notify/services.h"

#include "core/monilog.h"
#include "core/ptable_hooks.h"
#include "core/task.h"
#include "param_catalogue.h"

void startNotify(uint8_t trapsConfigured) {
    if ((p_sw_features->value() & 0x1000) == 0) return;
    startNewTask<Notify>(0x8000, trapsConfigured);
}

void installServiceHooks() {
    PtableHooks &h = ptableHooks();
    h.notifyPresent = [] { return notifyInstance.load() != nullptr; };
    h.notifyAddEvent = [](uint32_t bits, int value) { return notifyAddEvent(bits, value); };
    h.notifyPostEvent = notify_post_event;
    h.startSyslogng = start_syslogng;
    h.startWebdavBackup = start_webdav_backup;
    h.storageSlotState = storageSlotState;
    // The hook does nothing unless a slot task is published in storageSlot.
    notifyHooks().announceSlot = [] {
        if (StorageSlot *slot = storageSlot.load()) slot->announce();
    };
    moniLogHooks().notifyPostEvent = notify_post_event;
    moniLogHooks().syslogSend = syslogSend;
    moniLogHooks().startWDavMoni = startWDavMoni;
}
