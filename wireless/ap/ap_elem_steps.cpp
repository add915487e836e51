// Minimal bodies of the element writers and checks that the rates, WMM, extended
// capability, overlapping-BSS and radio-measurement modules own: the rates the
// interface prepared, the WMM information check, and nothing for the rest.
#include "wireless/ap/ap_elem_steps.h"

#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_iface.h"

#include <cstdlib>
#include <cstring>

namespace {

uint8_t *put_rates(const ap_interface *iface, uint8_t *eid, uint8_t id, int from, int to) {
    if (iface->current_rates == nullptr || to <= from) return eid;
    *eid++ = id;
    *eid++ = static_cast<uint8_t>(to - from);
    for (int i = from; i < to; i++) {
        const int r = iface->current_rates[i];
        const bool basic = iface->basic_rates && ap_config_rate_found(iface->basic_rates, r);
        *eid++ = static_cast<uint8_t>(r / 5 | (basic ? 0x80 : 0));
    }
    return eid;
}

} // namespace

uint8_t *ap_eid_supp_rates(ap_bss *bss, uint8_t *eid) {
    const ap_interface *iface = bss->iface;
    return put_rates(iface, eid, 1, 0, iface->num_rates > 8 ? 8 : iface->num_rates);
}

uint8_t *ap_eid_ext_supp_rates(ap_bss *bss, uint8_t *eid) {
    const ap_interface *iface = bss->iface;
    return put_rates(iface, eid, 50, 8, iface->num_rates);
}

uint8_t *ap_eid_ext_capab(ap_bss *, uint8_t *eid) {
    return eid;
}

uint8_t *ap_eid_wmm(ap_bss *, uint8_t *eid) {
    return eid;
}

int ap_wmm_check_info_elem(ap_bss *, ap_station *sta, const uint8_t *wmm, size_t len) {
    // OUI (3), OUI type, subtype 0 (information), version 1, QoS info.
    if (wmm == nullptr || len < 7 || wmm[4] != 0 || wmm[5] != 1) return -1;
    sta->qosinfo = wmm[6];
    return 0;
}

void ap_wmm_action(ap_bss *, const uint8_t *, size_t) {}
void ap_handle_radio_measurement(ap_bss *, const uint8_t *, size_t) {}

void ap_copy_sta_supp_op_classes(ap_station *sta, const uint8_t *supp_op_classes, size_t len) {
    free(sta->supp_op_classes);
    sta->supp_op_classes = nullptr;
    if (supp_op_classes == nullptr || len == 0) return;
    sta->supp_op_classes = static_cast<uint8_t *>(malloc(len + 1));
    if (sta->supp_op_classes == nullptr) return;
    sta->supp_op_classes[0] = static_cast<uint8_t>(len);
    memcpy(sta->supp_op_classes + 1, supp_op_classes, len);
}

void ap_list_process_beacon(ap_interface *, const uint8_t *, size_t, const ieee80211_elems *, int) {}
