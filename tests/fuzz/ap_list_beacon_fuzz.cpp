// Beacons of other access points heard by an 802.11g AP: any bytes as a beacon frame
// (several beacons in a run, split at 0xFF 0xFE 0xFD) go through the overlapping-BSS
// list of size 3; the list must stay within its size and the expiry must leave it sane.
#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/ap/ap_wmm_aplist.h"
#include "wireless/common/ieee802_11_common.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static int rates[] = {10, 20, 55, 110, 60, 90, 120, 180, 240, 360, 480, 540};
    hw_mode_info mode{};
    mode.mode = HW_MODE_IEEE80211G;
    mode.num_rates = 12;
    mode.rates = rates;
    ap_config *conf = apd_config_new_default();
    if (conf == nullptr) return 0;
    conf->hw_mode = HW_MODE_IEEE80211G;
    conf->channel = 6;
    conf->ap_table_max_size = 3;
    ap_interface *iface = ap_iface_alloc(nullptr);
    iface->conf = conf;
    iface->current_mode = &mode;
    static const uint8_t sep[3] = {0xFF, 0xFE, 0xFD};
    size_t start = 0;
    while (start <= size) {
        size_t end = start;
        while (end + 3 <= size && memcmp(data + end, sep, 3) != 0)
            end++;
        if (end + 3 > size) end = size;
        // An exact copy, so the sanitizer sees any read past the frame.
        auto *frame = static_cast<uint8_t *>(malloc(end - start ? end - start : 1));
        memcpy(frame, data + start, end - start);
        ap_list_process_beacon(iface, frame, end - start, 2437);
        free(frame);
        if (iface->aplist && iface->aplist->count > 3) std::abort();
        start = end + 3;
    }
    if (iface->aplist) {
        int n = 0;
        for (ap_list_entry *e = iface->aplist->newest; e; e = e->next)
            n++;
        if (n != iface->aplist->count) std::abort();
        if (iface->aplist->newest) iface->aplist->newest->last_seen.sec -= 3600;
        ap_list_expire(iface);
    }
    iface->current_mode = nullptr;
    ap_iface_free(iface);
    return 0;
}
