// The station timer (inactivity polling and the removal steps after a disassociation or
// deauthentication) and the Michael MIC failure countermeasures.
#include "wireless/ap/ap_auth_hooks.h"
#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_drv_ops.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/ap/ap_sta_info.h"
#include "wireless/core/eloop.h"
#include "wireless/core/os.h"
#include "wireless/core/wpa_msg.h"

namespace {

// A second failure less than 60 seconds after the one before it starts countermeasures. A gap of
// exactly 60.000000 seconds still counts as inside the window; 60 seconds plus any microseconds
// does not.
constexpr int MichaelMicWindow = 60;
// The number of seconds countermeasures stay on before countermeasures_end runs from the eloop.
constexpr int CountermeasuresSeconds = 60;

#define MAC_FMT "%02x:%02x:%02x:%02x:%02x:%02x"
#define MAC_ARG(a) (a)[0], (a)[1], (a)[2], (a)[3], (a)[4], (a)[5]

void log_sta(ap_bss *bss, ap_station *sta, const char *what) {
    apd_log(bss, sta->addr, APD_MODULE_IEEE80211, APD_LEVEL_INFO, "%s", what);
}

void countermeasures_end(void *eloop_ctx, void *) {
    auto *bss = static_cast<ap_bss *>(eloop_ctx);
    bss->tkip_countermeasures = 0;
    apd_drv_set_countermeasures(bss, 0);
    apd_log(bss, nullptr, APD_MODULE_IEEE80211, APD_LEVEL_INFO, "TKIP countermeasures ended");
}

void countermeasures_start(ap_bss *bss) {
    apd_log(bss, nullptr, APD_MODULE_IEEE80211, APD_LEVEL_INFO, "TKIP countermeasures initiated");
    bss->tkip_countermeasures = 1;
    apd_drv_set_countermeasures(bss, 1);
    ap_wpa_gtk_rekey(bss);
    // The cancel comes before the register, so a restart while countermeasures are already on
    // begins a fresh 60-second period. Without it, the older timer would end the new period early.
    eloop_cancel_timeout(countermeasures_end, bss, nullptr);
    eloop_register_timeout(CountermeasuresSeconds, 0, countermeasures_end, bss, nullptr);
    // The head of the list is read again on every pass. The loop ends only because ap_station_free
    // takes the station off bss->sta_list.
    while (ap_station *sta = bss->sta_list) {
        sta->acct_terminate_cause = 6;
        // Only stations with AP_STA_AUTH get the MLME deauthentication notice, but the driver
        // deauthenticates every station on the list.
        if (sta->flags & AP_STA_AUTH) mlme_deauthenticate(bss, sta, AP_REASON_MICHAEL_MIC_FAILURE);
        apd_drv_sta_deauth(bss, sta->addr, AP_REASON_MICHAEL_MIC_FAILURE);
        ap_station_free(bss, sta);
    }
}

} // namespace

// timeout_next chooses the step. REMOVE frees the station at once. For an associated station at
// the NULLFUNC or DISASSOC step, the driver's inactivity is read first, and a positive delay only
// re-arms the timer. Otherwise the code acts on the step and advances it: NULLFUNC goes to
// DISASSOC, DISASSOC goes to DEAUTH, and DEAUTH frees the station.
void ap_station_timer(void *eloop_ctx, void *timeout_ctx) {
    auto *bss = static_cast<ap_bss *>(eloop_ctx);
    auto *sta = static_cast<ap_station *>(timeout_ctx);
    const int limit = bss->conf->ap_max_inactivity;
    int t = sta->timeout_next;

    if (t == AP_STA_REMOVE) {
        log_sta(bss, sta, "deauthenticated due to local deauth request");
        ap_station_free(bss, sta);
        return;
    }

    int next = 0;
    bool lost = false;
    if ((sta->flags & AP_STA_ASSOC) && (t == AP_STA_NULLFUNC || t == AP_STA_DISASSOC)) {
        // Adds 0 to 19 seconds to every re-check delay worked out below.
        const int jitter = static_cast<int>(os_random() % 20);
        const int inactive = apd_drv_get_inact_sec(bss, sta->addr);
        if (inactive == -1) {
            wpa_msg_iface(bss->msg_ctx, MSG_DEBUG,
                          "Check inactivity: Could not get station info from kernel driver for " MAC_FMT,
                          MAC_ARG(sta->addr));
            // The driver gave no figure, so nothing is done now and the check runs again after
            // limit + jitter seconds.
            next = limit + jitter;
        } else if (inactive == -2) {
            apd_log(bss, sta->addr, APD_MODULE_IEEE80211, APD_LEVEL_DEBUG,
                    "Station " MAC_FMT " has lost its driver entry", MAC_ARG(sta->addr));
            // The station has no driver entry, so it goes straight to disassociation. lost also
            // keeps the poll-ACK test below from turning it back into a poll.
            t = AP_STA_DISASSOC;
            lost = true;
        } else if (inactive < limit) {
            apd_log(bss, sta->addr, APD_MODULE_IEEE80211, APD_LEVEL_DEBUG,
                    "Station " MAC_FMT " has been active %is ago", MAC_ARG(sta->addr), inactive);
            t = AP_STA_NULLFUNC;
            // Example: limit 300, jitter 7, inactive 120 gives next 187, so the check runs again
            // when the station would have been idle for 307 seconds.
            next = limit + jitter - inactive;
        } else {
            apd_log(bss, sta->addr, APD_MODULE_IEEE80211, APD_LEVEL_DEBUG,
                    "Station " MAC_FMT " has been inactive too long: %d sec, max allowed: %d",
                    MAC_ARG(sta->addr), inactive, limit);
            // Polling is always on here: the poll decides.
        }
    }

    // PENDING_POLL is set when a poll goes out. If it is no longer set by the DISASSOC step, the
    // station counts as having answered and is given a full limit again.
    if (!lost && (sta->flags & AP_STA_ASSOC) && t == AP_STA_DISASSOC && !(sta->flags & AP_STA_PENDING_POLL)) {
        apd_log(bss, sta->addr, APD_MODULE_IEEE80211, APD_LEVEL_DEBUG,
                "Station " MAC_FMT " has ACKed data poll", MAC_ARG(sta->addr));
        t = AP_STA_NULLFUNC;
        next = limit;
    }
    // Stored before acting, so that a re-arm or the advance below starts from the updated step.
    sta->timeout_next = t;

    if (next > 0) {
        ap_station_rearm_timer(bss, sta, next);
        return;
    }

    // Act.
    if (t == AP_STA_NULLFUNC && (sta->flags & AP_STA_ASSOC)) {
        sta->flags |= AP_STA_PENDING_POLL;
        apd_drv_poll_client(bss, sta->addr, (sta->flags & AP_STA_WMM) ? 1 : 0);
    } else if (t == AP_STA_NULLFUNC || t == AP_STA_DISASSOC || t == AP_STA_DISASSOC_FROM_CLI) {
        apd_drv_sta_disassoc(bss, sta->addr,
                             t == AP_STA_DISASSOC ? AP_REASON_DISASSOC_DUE_TO_INACTIVITY
                                                  : AP_REASON_PREV_AUTH_NOT_VALID);
    } else if (t == AP_STA_DEAUTH) {
        apd_drv_sta_deauth(bss, sta->addr, AP_REASON_PREV_AUTH_NOT_VALID);
    }

    // Advance.
    switch (t) {
    case AP_STA_NULLFUNC:
        sta->timeout_next = AP_STA_DISASSOC;
        // The next run at the DISASSOC step uses PENDING_POLL to choose between keeping the
        // station and disassociating it.
        ap_station_rearm_timer(bss, sta, AP_DISASSOC_DELAY);
        break;
    case AP_STA_DISASSOC:
    case AP_STA_DISASSOC_FROM_CLI: {
        const int reason =
            t == AP_STA_DISASSOC ? AP_REASON_DISASSOC_DUE_TO_INACTIVITY : AP_REASON_PREV_AUTH_NOT_VALID;
        // Authorization, the port, ASSOC and the 802.1X state are all cleared first. The re-armed
        // DEAUTH step then skips the inactivity query, because ASSOC is gone.
        ap_station_set_authorized(bss, sta, 0);
        sta->flags &= ~AP_STA_ASSOC;
        ap_8021x_set_port_enabled(bss, sta, 0);
        // An accounting cause recorded earlier is kept; a cause is set only when none is there
        // yet.
        if (sta->acct_terminate_cause == 0) sta->acct_terminate_cause = 4;
        ap_8021x_free_station(bss, sta);
        log_sta(bss, sta, "disassociated due to inactivity");
        sta->timeout_next = AP_STA_DEAUTH;
        ap_station_rearm_timer(bss, sta, AP_DEAUTH_DELAY);
        mlme_disassociate(bss, sta, reason);
        break;
    }
    // This covers AP_STA_DEAUTH and any other step value. The station is freed, so sta must not be
    // used after this case.
    default:
        log_sta(bss, sta, "deauthenticated due to inactivity (timer DEAUTH/REMOVE)");
        if (sta->acct_terminate_cause == 0) sta->acct_terminate_cause = 4;
        mlme_deauthenticate(bss, sta, AP_REASON_PREV_AUTH_NOT_VALID);
        ap_station_free(bss, sta);
        break;
    }
}

// Returns 1 only when this failure started countermeasures. A local failure from an unknown
// address returns 0 without being counted. A non-local failure, or one with no address, skips the
// per-station part but is still counted.
int apd_michael_mic_failure(ap_bss *bss, const uint8_t *addr, int local) {
    if (addr != nullptr && local) {
        ap_station *sta = ap_station_find(bss, addr);
        if (sta == nullptr) return 0;
        ap_wpa_count_local_mic_failure(bss, sta);
        apd_log(bss, addr, APD_MODULE_IEEE80211, APD_LEVEL_INFO,
                "Michael MIC failure detected in received frame");
        mlme_michael_mic_failure(bss, addr);
    }
    os_reltime now, since;
    os_get_reltime(&now);
    os_reltime_sub(&now, &bss->michael_mic_failure, &since);
    int ret = 0;
    const bool first = bss->michael_mic_failures == 0;
    // Example: failures at 10 s and 50 s give since = 40, so the count becomes 2 and
    // countermeasures start. Failures at 10 s and 71 s give since = 61, so the count goes back to
    // 1.
    if (first || since.sec > MichaelMicWindow || (since.sec == MichaelMicWindow && since.usec > 0)) {
        bss->michael_mic_failures = 1;
    } else {
        bss->michael_mic_failures++;
        if (bss->michael_mic_failures > 1) {
            countermeasures_start(bss);
            ret = 1;
        }
    }
    // The time is stored on every call, so the window is measured from the latest failure, not the
    // first.
    bss->michael_mic_failure = now;
    return ret;
}

void apd_michael_mic_deinit(ap_bss *bss) {
    // Removes a pending countermeasures_end so it is not called with this bss after deinit.
    eloop_cancel_timeout(countermeasures_end, bss, nullptr);
}
