// The AP PIN with which an outside registrar may read this access point's settings, its
// lifetime, and the cancellation of a registrar operation on the AP.
#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/ap/ap_sta_info.h"
#include "wireless/ap/ap_wps.h"
#include "wireless/core/eloop.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/wps/wps_pin.h"
#include "wireless/wps/wps_registrar.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The AP PIN lives on the interface's first BSS, so every BSS reads and writes the same one; a BSS
// with no interface or no BSS list stands for itself.
ap_bss *first_bss(ap_bss *bss) {
    if (bss->iface != nullptr && bss->iface->bss != nullptr && bss->iface->num_bss > 0)
        return bss->iface->bss[0];
    return bss;
}

// Armed by store_pin with the first BSS as its context, so the disable and the event line apply to
// the BSS that holds the PIN.
void ap_pin_expired(void *eloop_ctx, void *) {
    auto *bss = static_cast<ap_bss *>(eloop_ctx);
    ap_wps_ap_pin_disable(bss);
    wpa_msg_iface(bss->msg_ctx, MSG_INFO, "WPS-AP-PIN-DISABLED ");
}

// The copy is made first, so a failed allocation leaves the old PIN in place. Then the old PIN is
// dropped, the failure count restarts at 0 and any running expiry is replaced. A timeout of 0 or
// less leaves the new PIN with no expiry.
int store_pin(ap_bss *bss, const char *pin, int timeout) {
    ap_bss *first = first_bss(bss);
    char *copy = strdup(pin);
    if (copy == nullptr) return -1;
    ap_wps_ap_pin_disable(first);
    first->conf->ap_pin = copy;
    first->ap_pin_failures = 0;
    eloop_cancel_timeout(ap_pin_expired, first, nullptr);
    if (timeout > 0)
        eloop_register_timeout(static_cast<unsigned>(timeout), 0, ap_pin_expired, first, nullptr);
    return 0;
}

// Adds each station's cancel result to the int behind count, and returns 0 so the walk goes on.
int cancel_wps_station(ap_bss *bss, ap_station *sta, void *count) {
    *static_cast<int *>(count) += ap_station_wps_cancel(bss, sta);
    return 0;
}

} // namespace

void ap_wps_cancel_timers(ap_bss *bss) {
    eloop_cancel_timeout(ap_pin_expired, bss, nullptr);
}

int ap_wps_ap_pin_generate(ap_bss *bss, int timeout, char *buf, size_t size) {
    const int pin = wps_pin_generate();
    if (pin < 0) return -1;
    char text[12];
    // The value is cut to eight digits and zero-padded, so 1234 becomes "00001234".
    snprintf(text, sizeof(text), "%08u", static_cast<unsigned>(pin) % 100000000u);
    const int n = snprintf(buf, size, "%s", text);
    // buf must hold at least 9 bytes, or the call fails before any PIN is stored.
    if (n < 0 || static_cast<size_t>(n) >= size) return -1;
    return store_pin(bss, text, timeout);
}

int ap_wps_ap_pin_set(ap_bss *bss, const char *pin, int timeout) {
    if (pin == nullptr || strlen(pin) > 8) return -1;
    return store_pin(bss, pin, timeout);
}

const char *ap_wps_ap_pin_get(ap_bss *bss) {
    return first_bss(bss)->conf->ap_pin;
}

int ap_wps_cancel(ap_bss *bss) {
    auto *wps = static_cast<wps_device_context *>(bss->wps);
    if (wps == nullptr) return -1;
    const int cancelled = wps->registrar != nullptr ? wps_registrar_cancel(wps->registrar) : 0;
    int stations = 0;
    ap_for_each_station(bss, cancel_wps_station, &stations);
    // Succeeds when the registrar reports a cancelled operation or at least one station was sent
    // away.
    return cancelled > 0 || stations > 0 ? 0 : -1;
}

void ap_wps_eap_completed(ap_bss *) {
    // An AP started from a network block has no configuration reload to bring forward.
}
