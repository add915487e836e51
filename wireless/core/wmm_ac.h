// WMM admission control on the station: traffic streams (TSPECs) asked of an access
// point that requires admission for an access category, their set-up in the driver, their
// tear-down, and their return after a reassociation to the same BSS.
#pragma once

#include <cstddef>
#include <cstdint>

struct wpa_iface;

enum wmm_ac_dir : uint8_t {
    WMM_AC_DIR_UPLINK = 0,
    WMM_AC_DIR_DOWNLINK = 1,
    WMM_AC_DIR_BIDIRECTIONAL = 3,
};

// A request's parameters, as WMM_AC_ADDTS gives them.
struct wmm_ac_ts_setup_params {
    int tsid, user_priority, direction;
    int nominal_msdu_size, fixed_nominal_msdu;
    uint32_t mean_data_rate, minimum_phy_rate;
    int surplus_bandwidth_allowance;
};

constexpr size_t WMM_TSPEC_ELEM_LEN = 63; // element id, length 61 and its body

// Association with a WMM access point: its response elements and the U-APSD bits the
// driver reported (present flag and value).
void wmm_ac_notify_assoc(wpa_iface *iface, const uint8_t *ies, size_t ies_len, int uapsd_present, int uapsd);
// The association ended: every stream is removed, a pending request fails.
void wmm_ac_notify_disassoc(wpa_iface *iface);
// A WMM action frame (category 17) from the air: destination, source and the body from
// the category byte on.
void wmm_ac_rx_action(wpa_iface *iface, const uint8_t *da, const uint8_t *sa, const uint8_t *body,
                      size_t len);

// Across a reassociation to the same BSS: the admitted streams are saved before it and
// set up again with the new association; the saved copy is dropped when not wanted.
void wmm_ac_save_tspecs(wpa_iface *iface);
void wmm_ac_clear_saved_tspecs(wpa_iface *iface);
int wmm_ac_restore_tspecs(wpa_iface *iface);

int wmm_ac_addts(wpa_iface *iface, const wmm_ac_ts_setup_params *params);
int wmm_ac_delts(wpa_iface *iface, uint8_t tsid);
void wmm_ac_deinit(wpa_iface *iface);

// Control commands: the reply length, or -1 for "FAIL\n" (CTRL_REPLY_OK for "OK\n").
int ctrl_wmm_ac_addts(wpa_iface *iface, char *args, char *reply, size_t size);
int ctrl_wmm_ac_delts(wpa_iface *iface, char *args, char *reply, size_t size);
int ctrl_wmm_ac_status(wpa_iface *iface, char *args, char *reply, size_t size);
