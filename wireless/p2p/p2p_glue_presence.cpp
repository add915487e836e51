// Presence in the supplicant: a client sends its P2P Presence Request to its group owner
// and reports the answer ("P2P-PRESENCE-RESPONSE"); as group owner the module reads the
// absence schedule the interface's driver advertises.
#include "wireless/core/supplicant.h"
#include "wireless/core/text.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/p2p/p2p_glue.h"
#include "wireless/p2p/p2p_glue_i.h"
#include "wireless/p2p/p2p_go.h"
#include "wireless/p2p/p2p_i.h"
#include "wireless/p2p/p2p_rx.h"

#include <cstring>

namespace {

#define MAC_ARGS(a) (a)[0], (a)[1], (a)[2], (a)[3], (a)[4], (a)[5]

// The driver's current Notice of Absence. Its operation takes the driver context, the
// buffer and its size and returns the length written or a negative error; an interface
// whose back end lacks it advertises no absence.
int driver_noa(wpa_iface *iface, uint8_t *buf, size_t len) {
    if (iface->driver == nullptr || iface->driver->get_noa == nullptr) return 0;
    using get_noa_op = int (*)(void *priv, uint8_t *buf, size_t buf_len);
    return reinterpret_cast<get_noa_op>(iface->driver->get_noa)(iface->drv_priv, buf, len);
}

} // namespace

int supp_p2p_go_rx_vendor_action(void *ctx, const uint8_t *frame, size_t len, int freq) {
    auto *iface = static_cast<wpa_iface *>(ctx);
    auto *p2p = static_cast<p2p_module *>(iface->global->p2p);
    static const uint8_t p2p_oui_type[4] = {0x50, 0x6f, 0x9a, 0x09};
    // Header, category, OUI and type, subtype.
    if (p2p == nullptr || frame == nullptr || len < 24 + 1 + 4 + 1 ||
        memcmp(frame + 25, p2p_oui_type, 4) != 0)
        return -1;
    const wpa_iface *p2pdev = iface->global->p2p_init_iface ? iface->global->p2p_init_iface : iface;
    if (p2pdev->conf->p2p_disabled) return -1;
    p2p_rx_action(p2p, frame + 4, frame + 10, frame + 16, frame[24], frame + 25, len - 25, freq);
    return 0;
}

int supp_p2p_hook_group_noa(void *ctx, const uint8_t *interface_addr, uint8_t *buf, size_t len) {
    auto *iface = static_cast<wpa_iface *>(ctx);
    for (wpa_iface *w = iface->global->ifaces; w; w = w->next)
        if (memcmp(w->own_addr, interface_addr, 6) == 0) return driver_noa(w, buf, len);
    return -1;
}

void supp_p2p_hook_presence_response(void *ctx, const uint8_t *src, uint8_t status, const uint8_t *noa,
                                     size_t noa_len) {
    auto *iface = static_cast<wpa_iface *>(ctx);
    // The client interface that asked this owner; an answer nobody asked for is dropped.
    wpa_iface *w = iface->global->ifaces;
    for (; w; w = w->next)
        if (w->p2p_disc != nullptr && w->p2p_disc->presence_req_sent && memcmp(w->bssid, src, 6) == 0) break;
    if (w == nullptr) {
        wpa_msg_iface(iface, MSG_DEBUG, "P2P: No group interface was waiting for presence response");
        return;
    }
    w->p2p_disc->presence_req_sent = 0;
    char hex[100];
    wpa_snprintf_hex(hex, sizeof(hex), noa, noa_len);
    wpa_msg_iface(w, MSG_INFO, "P2P-PRESENCE-RESPONSE src=%02x:%02x:%02x:%02x:%02x:%02x status=%u noa=%s",
                  MAC_ARGS(src), status, hex);
}

int supp_p2p_send_presence_request(wpa_iface *iface, uint32_t duration1, uint32_t interval1,
                                   uint32_t duration2, uint32_t interval2) {
    auto *p2p = static_cast<p2p_module *>(iface->global->p2p);
    const wpa_iface *p2pdev = iface->global->p2p_init_iface ? iface->global->p2p_init_iface : iface;
    if (p2p == nullptr || p2pdev->conf->p2p_disabled) return -1;
    const wpa_network *ssid = iface->current_ssid;
    if (iface->wpa_state < WPA_ASSOCIATED || ssid == nullptr || !ssid->p2p_group ||
        ssid->mode != SUPP_MODE_INFRA)
        return -1;
    supp_p2p_disc *d = supp_p2p_disc_of(iface, true);
    if (d == nullptr) return -1;
    const int ret = p2p_send_presence_request(p2p, iface->bssid, iface->own_addr,
                                              static_cast<unsigned int>(iface->assoc_freq), duration1,
                                              interval1, duration2, interval2);
    if (ret == 0) d->presence_req_sent = 1;
    return ret;
}
