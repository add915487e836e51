// Element writers and checks of the AP's management frames that belong to the rates,
// WMM, extended-capability, overlapping-BSS and radio-measurement modules. Each writer
// takes the write position in a buffer large enough for the element and returns the
// position after what it wrote.
#pragma once

#include <cstddef>
#include <cstdint>

struct ap_bss;
struct ap_interface;
struct ap_station;
struct ieee80211_elems;

uint8_t *ap_eid_supp_rates(ap_bss *bss, uint8_t *eid);
uint8_t *ap_eid_ext_supp_rates(ap_bss *bss, uint8_t *eid);
uint8_t *ap_eid_ext_capab(ap_bss *bss, uint8_t *eid);
// The WMM parameter element (nothing when WMM is off).
uint8_t *ap_eid_wmm(ap_bss *bss, uint8_t *eid);
// The station's WMM information element (payload from the OUI on): 0 with its QoS info
// stored, -1 when it is not one.
int ap_wmm_check_info_elem(ap_bss *bss, ap_station *sta, const uint8_t *wmm, size_t len);
// WMM action frames (category 17) from an associated station.
void ap_wmm_action(ap_bss *bss, const uint8_t *frame, size_t len);
// Radio-measurement action frames (category 5).
void ap_handle_radio_measurement(ap_bss *bss, const uint8_t *frame, size_t len);
void ap_copy_sta_supp_op_classes(ap_station *sta, const uint8_t *supp_op_classes, size_t len);
// A beacon of another BSS heard on the air (the overlapping-BSS list).
void ap_list_process_beacon(ap_interface *iface, const uint8_t *frame, size_t len,
                            const ieee80211_elems *elems, int freq);
