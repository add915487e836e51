// The MLME indications of the access point, each logged through the AP logger, and their
// effect on the station's keys; and the AP logger itself.
#include "wireless/ap/ap_auth_hooks.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/ap/ap_sta_info.h"

#include <cstdio>

namespace {

// Until a callback is registered, `apd_log` formats its text and drops it.
apd_logger_func logger = nullptr;

#define MAC_FMT "%02x:%02x:%02x:%02x:%02x:%02x"
#define MAC_ARG(a) (a)[0], (a)[1], (a)[2], (a)[3], (a)[4], (a)[5]

const char *auth_alg_text(int alg) {
    switch (alg) {
    case 0:
        return "OPEN_SYSTEM";
    case 1:
        return "SHARED_KEY";
    case 2:
        return "FT";
    default:
        return "unknown";
    }
}

} // namespace

void apd_logger_register_cb(apd_logger_func func) {
    logger = func;
}

void apd_log(ap_bss *bss, const uint8_t *addr, unsigned int module, int level, const char *fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    if (n < 0 || logger == nullptr) return;
    // vsnprintf returns the untruncated length, so a 600-character message is passed as 511 bytes.
    const size_t len = static_cast<size_t>(n) < sizeof(text) ? static_cast<size_t>(n) : sizeof(text) - 1;
    // A null bss gives the logger a null message context.
    logger(bss ? bss->msg_ctx : nullptr, addr, module, level, text, len);
}

void mlme_delete_keys(ap_bss *bss, ap_station *sta) {
    apd_log(bss, sta->addr, APD_MODULE_MLME, APD_LEVEL_DEBUG, "MLME-DELETEKEYS.request(" MAC_FMT ")",
            MAC_ARG(sta->addr));
    ap_wpa_remove_ptk(bss, sta);
}

void mlme_authenticate(ap_bss *bss, ap_station *sta) {
    apd_log(bss, sta->addr, APD_MODULE_MLME, APD_LEVEL_DEBUG, "MLME-AUTHENTICATE.indication(" MAC_FMT ", %s)",
            MAC_ARG(sta->addr), auth_alg_text(sta->auth_alg));
    // Keys are kept for FT authentication and for stations with `AP_STA_MFP`; the callback timers
    // are cleared in every case.
    if (sta->auth_alg != 2 && !(sta->flags & AP_STA_MFP)) mlme_delete_keys(bss, sta);
    ap_station_clear_callback_timers(bss, sta);
}

void mlme_deauthenticate(ap_bss *bss, ap_station *sta, int reason) {
    apd_log(bss, sta->addr, APD_MODULE_MLME, APD_LEVEL_DEBUG,
            "MLME-DEAUTHENTICATE.indication(" MAC_FMT ", %d)", MAC_ARG(sta->addr), reason);
    // During driver teardown the keys are left to the driver rather than deleted one by one.
    if (!(bss->iface->flags & AP_IFACE_DRIVER_TEARDOWN)) mlme_delete_keys(bss, sta);
}

void mlme_associate(ap_bss *bss, ap_station *sta) {
    apd_log(bss, sta->addr, APD_MODULE_MLME, APD_LEVEL_DEBUG, "MLME-ASSOCIATE.indication(" MAC_FMT ")",
            MAC_ARG(sta->addr));
    // FT association keeps the keys set up during the FT exchange.
    if (sta->auth_alg != 2) mlme_delete_keys(bss, sta);
    ap_station_clear_callback_timers(bss, sta);
}

void mlme_reassociate(ap_bss *bss, ap_station *sta) {
    apd_log(bss, sta->addr, APD_MODULE_MLME, APD_LEVEL_DEBUG, "MLME-REASSOCIATE.indication(" MAC_FMT ")",
            MAC_ARG(sta->addr));
    if (sta->auth_alg != 2) mlme_delete_keys(bss, sta);
    ap_station_clear_callback_timers(bss, sta);
}

void mlme_disassociate(ap_bss *bss, ap_station *sta, int reason) {
    apd_log(bss, sta->addr, APD_MODULE_MLME, APD_LEVEL_DEBUG, "MLME-DISASSOCIATE.indication(" MAC_FMT ", %d)",
            MAC_ARG(sta->addr), reason);
    // Disassociation deletes the keys without exception.
    mlme_delete_keys(bss, sta);
}

void mlme_michael_mic_failure(ap_bss *bss, const uint8_t *addr) {
    apd_log(bss, addr, APD_MODULE_MLME, APD_LEVEL_DEBUG, "MLME-MichaelMICFailure.indication(" MAC_FMT ")",
            MAC_ARG(addr));
}
