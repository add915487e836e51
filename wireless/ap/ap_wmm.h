// WMM on the access point: the WMM Parameter element that beacons, probe responses and
// association responses carry, the check of a station's WMM Information element, and
// admission control for the traffic streams stations ask for with ADDTS requests.
#pragma once

#include <cstddef>
#include <cstdint>

struct ap_bss;

constexpr size_t AP_WMM_PARAM_ELEM_LEN = 26; // with id and length
constexpr size_t AP_WMM_TSPEC_ELEM_LEN = 63; // with id and length
constexpr size_t AP_WMM_ADDTS_RESP_LEN = 91; // header, category, action, token, status, TSPEC
constexpr uint8_t AP_WLAN_ACTION_WMM = 17;

// Writes the 26-byte WMM Parameter element at eid when WMM is on and returns the
// position after it.
uint8_t *ap_eid_wmm(const ap_bss *bss, uint8_t *eid);
// 1 when a station's WMM element body (from the OUI on) is a WMM Information element
// (at least 7 bytes, subtype 0, version 1); its QoS info is then body[6].
int ap_eid_wmm_valid(const ap_bss *bss, const uint8_t *body, size_t len);
// The admission decision on a whole 63-byte TSPEC element: 0 (admitted, the medium time
// written into the element) or 1 (invalid parameters).
int ap_wmm_process_tspec(uint8_t *tspec);
// A WMM action frame (a whole management frame, category 17) from a station: an ADDTS
// request of an associated WMM station is answered with an ADDTS response.
void apd_wmm_action(ap_bss *bss, const uint8_t *frame, size_t len);
