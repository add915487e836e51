// The station side of GAS: responses from the access point this station is connected to
// must come protected when management-frame protection is in use with it, and
// unprotected when it is not; a response of the wrong kind is dropped. No station-side
// query is ever sent, so every other response goes on to the other handlers (P2P service
// discovery).
#include "wireless/core/gas.h"
#include "wireless/core/supplicant.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/rsn/wpa.h"

#include <cstring>

namespace {

constexpr uint8_t WLAN_ACTION_PUBLIC = 4;
constexpr uint8_t WLAN_ACTION_PROTECTED_DUAL = 9;

} // namespace

int gas_query_rx(wpa_iface *iface, const uint8_t *sa, uint8_t category, const uint8_t *body, size_t len) {
    if (body == nullptr || sa == nullptr || len < 4) return -1;
    if (category != WLAN_ACTION_PUBLIC && category != WLAN_ACTION_PROTECTED_DUAL) return -1;
    if (body[0] != WLAN_PA_GAS_INITIAL_RESP && body[0] != WLAN_PA_GAS_COMEBACK_RESP) return -1;
    if (memcmp(sa, iface->bssid, 6) == 0 && iface->wpa_state >= WPA_4WAY_HANDSHAKE) {
        const bool pmf = iface->wpa != nullptr && wpa_sm_pmf_in_use(iface->wpa);
        if (pmf && category == WLAN_ACTION_PUBLIC) {
            wpa_msg_iface(iface, MSG_DEBUG, "GAS: Drop unexpected unprotected GAS frame when PMF is enabled");
            return 0;
        }
        if (!pmf && category == WLAN_ACTION_PROTECTED_DUAL) {
            wpa_msg_iface(iface, MSG_DEBUG, "GAS: Drop unexpected protected GAS frame when PMF is disabled");
            return 0;
        }
    }
    return -1; // no query of this station waits for it
}
