// The station table of a BSS: creating and freeing station records, the authorised state
// with its events "AP-STA-CONNECTED" and "AP-STA-DISCONNECTED", disassociation and
// deauthentication with their follow-up timers, the inactivity and session timers, the
// Michael MIC failure countermeasures, and the MLME indications that keep the key state
// in step. Everything runs on the supplicant's event loop.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct ap_bss;
struct ap_station;

// Seconds and reasons the station timers use.
constexpr int AP_MAX_INACTIVITY_AFTER_DISASSOC = 30;
constexpr int AP_MAX_INACTIVITY_AFTER_DEAUTH = 5;
// How long a new record may stay unassociated before it is deauthenticated and freed: an
// authentication alone must not hold a place in the table for the inactivity limit.
constexpr int AP_MAX_UNASSOCIATED = 5;
constexpr int AP_DISASSOC_DELAY = 3; // between an unanswered poll and the disassociation
constexpr int AP_DEAUTH_DELAY = 1;   // between disassociation and deauthentication
constexpr int AP_DEFAULT_MAX_STA = 2007;

// What the station timer does next (ap_station::timeout_next).
enum : int {
    AP_STA_NULLFUNC = 0,
    AP_STA_DISASSOC = 1,
    AP_STA_DEAUTH = 2,
    AP_STA_REMOVE = 3,
    AP_STA_DISASSOC_FROM_CLI = 4,
};

// Reason and status codes of 802.11 used by the AP.
enum : uint16_t {
    AP_REASON_UNSPECIFIED = 1,
    AP_REASON_PREV_AUTH_NOT_VALID = 2,
    AP_REASON_DEAUTH_LEAVING = 3,
    AP_REASON_DISASSOC_DUE_TO_INACTIVITY = 4,
    AP_REASON_DISASSOC_AP_BUSY = 5,
    AP_REASON_CLASS2_FRAME_FROM_NONAUTH_STA = 6,
    AP_REASON_CLASS3_FRAME_FROM_NONASSOC_STA = 7,
    AP_REASON_INVALID_IE = 13,
    AP_REASON_MICHAEL_MIC_FAILURE = 14,
};

// Logger modules of apd_log.
enum : unsigned int {
    APD_MODULE_IEEE80211 = 0x1,
    APD_MODULE_IEEE8021X = 0x2,
    APD_MODULE_RADIUS = 0x4,
    APD_MODULE_WPA = 0x8,
    APD_MODULE_DRIVER = 0x10,
    APD_MODULE_MLME = 0x40,
};
enum : int {
    APD_LEVEL_DEBUG_VERBOSE = 0,
    APD_LEVEL_DEBUG = 1,
    APD_LEVEL_INFO = 2,
    APD_LEVEL_NOTICE = 3,
    APD_LEVEL_WARNING = 4
};

// The AP logger: the line is formatted and handed to the logger callback; without one
// (the daemon registers none) it is dropped.
using apd_logger_func = void (*)(void *ctx, const uint8_t *addr, unsigned int module, int level,
                                 const char *txt, size_t len);
void apd_logger_register_cb(apd_logger_func func);
void apd_log(ap_bss *bss, const uint8_t *addr, unsigned int module, int level, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

// ---- Records -------------------------------------------------------------------------
// The station's record: the existing one, or a new one; null when the table is full of
// associated stations or memory is short. A full table makes room by deauthenticating and
// freeing its oldest record that is not associated. A new record that does not associate
// within AP_MAX_UNASSOCIATED seconds is deauthenticated and freed.
ap_station *ap_station_add(ap_bss *bss, const uint8_t *addr);
void ap_station_free(ap_bss *bss, ap_station *sta);
// Every station (an authenticated one first gets a deauthentication indication).
void ap_station_free_all(ap_bss *bss);

// ---- States --------------------------------------------------------------------------
void ap_station_set_authorized(ap_bss *bss, ap_station *sta, int authorized);
void ap_station_disassociate(ap_bss *bss, ap_station *sta, uint16_t reason);
void ap_station_deauthenticate(ap_bss *bss, ap_station *sta, uint16_t reason);
// Deauthenticates the address in the driver (also without a record) and marks a known
// station as leaving.
void ap_station_disconnect(ap_bss *bss, ap_station *sta, const uint8_t *addr, uint16_t reason);
int ap_station_wps_cancel(ap_bss *bss, ap_station *sta);
// Removes the station from the driver (its record stays).
void ap_station_remove_in_driver(ap_bss *bss, ap_station *sta);

// ---- Timers --------------------------------------------------------------------------
void ap_station_timer(void *eloop_ctx, void *timeout_ctx);
// (Re)arms the station timer for the station.
void ap_station_rearm_timer(ap_bss *bss, ap_station *sta, int seconds);
void ap_station_session_timeout(ap_bss *bss, ap_station *sta, uint32_t seconds);
void ap_station_no_session_timeout(ap_bss *bss, ap_station *sta);
void ap_station_clear_callback_timers(ap_bss *bss, ap_station *sta);
// The station completed its association: the limit on its unassociated time ends.
void ap_station_cancel_unassoc_timer(ap_bss *bss, ap_station *sta);
// The disassociation or deauthentication completion of a station that waits for it, now.
void ap_station_disassoc_cb(ap_bss *bss, ap_station *sta);
void ap_station_deauth_cb(ap_bss *bss, ap_station *sta);
// Seconds of the callback timers: 2 when the driver reports deauthentication TX status.
int ap_station_callback_delay(const ap_bss *bss);

// ---- Texts and VLAN ------------------------------------------------------------------
// The flag texts of the station listing: their length, or -1 when they do not fit.
int ap_station_flags_text(uint32_t flags, char *buf, size_t size);
// Dynamic VLANs are off: a station keeps VLAN 0 and this returns 0.
int ap_station_bind_vlan(ap_bss *bss, ap_station *sta);

// ---- Michael MIC failures --------------------------------------------------------------
// 1 when this failure started the countermeasures.
int apd_michael_mic_failure(ap_bss *bss, const uint8_t *addr, int local);

// ---- MLME indications ----------------------------------------------------------------
void mlme_authenticate(ap_bss *bss, ap_station *sta);
void mlme_deauthenticate(ap_bss *bss, ap_station *sta, int reason);
void mlme_associate(ap_bss *bss, ap_station *sta);
void mlme_reassociate(ap_bss *bss, ap_station *sta);
void mlme_disassociate(ap_bss *bss, ap_station *sta, int reason);
void mlme_michael_mic_failure(ap_bss *bss, const uint8_t *addr);
void mlme_delete_keys(ap_bss *bss, ap_station *sta);
// Cancels the end of the countermeasures (BSS tear-down).
void apd_michael_mic_deinit(ap_bss *bss);
