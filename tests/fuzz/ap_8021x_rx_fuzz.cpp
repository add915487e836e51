// EAPOL frames from stations into the access point's 802.1X authenticator as the AP
// hands them over: the station lookup, frames that come before the association is
// confirmed, the hand-over of EAPOL-Key frames, ports made on demand, WPS enrollees
// whose EAP server runs EAP-WSC against the BSS's registrar, and the transmit reports of
// frames to the stations (data frames and EAPOL frames). The first byte chooses WPA and
// 802.1X on the BSS; then steps follow, each a control byte (step kind, one of three
// stations, station flags), a length byte and that many bytes. The station table must
// stay consistent and nothing may be read past a frame.
#include "wireless/ap/ap_auth_hooks.h"
#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/ap/ap_mgmt.h"
#include "wireless/ap/ap_sta_info.h"
#include "wireless/ap/ap_wps.h"
#include "wireless/core/eloop.h"
#include "wireless/eap/eap_server.h"
#include "wireless/wps/wps_eap_binding.h"

#include <cstdlib>
#include <cstring>

namespace {

int token;
const uint8_t own[6] = {0x02, 0, 0, 0, 0x01, 0x00};

int send_mlme(void *, const uint8_t *, size_t len, int, unsigned int, const uint16_t *, size_t) {
    if (len < 24 || len > 2304) std::abort();
    return 0;
}
int sta_deauth(void *, const uint8_t *, const uint8_t *, int) {
    return 0;
}
int sta_remove(void *, const uint8_t *) {
    return 0;
}

wpa_driver_ops make_ops() {
    wpa_driver_ops o{};
    o.name = "fuzz";
    o.send_mlme = send_mlme;
    o.sta_deauth = sta_deauth;
    o.sta_remove = sta_remove;
    return o;
}
const wpa_driver_ops ops = make_ops();

void check_table(ap_bss *bss) {
    int n = 0;
    for (ap_station *s = bss->sta_list; s; s = s->next) {
        if (ap_station_find(bss, s->addr) != s) std::abort();
        n++;
    }
    if (n != bss->num_sta) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = [] {
        if (eloop_init() != 0) return false;
        wps_bind_eap_wsc();
        return eap_server_register_methods() == 0;
    }();
    if (!ready || size < 1) return 0;
    ap_config *conf = apd_config_new_default();
    if (conf == nullptr) return 0;
    ap_bss_config *bc = conf->bss[0];
    memcpy(bc->ssid.ssid, "lab", 3);
    bc->ssid.ssid_len = 3;
    bc->wps_state = 2;
    bc->ap_setup_locked = 2;
    bc->eap_server = 1;
    bc->wpa = data[0] & 1 ? 2 : 0;
    bc->ieee802_1x = data[0] & 2 ? 1 : 0;
    ap_interface *iface = ap_iface_alloc(nullptr);
    iface->conf = conf;
    iface->num_bss = 1;
    iface->bss = static_cast<ap_bss **>(calloc(1, sizeof(ap_bss *)));
    ap_bss *bss = iface->bss[0] = ap_bss_alloc(iface, conf, bc);
    bss->driver = &ops;
    bss->drv_priv = &token;
    memcpy(bss->own_addr, own, 6);

    if (ap_wps_init(bss) == 0 && ap_ieee802_1x_init(bss) == 0) {
        if (data[0] & 4) ap_wps_add_pin(bss, "any", "12345670", 0);
        size_t pos = 1;
        while (pos + 2 <= size) {
            const uint8_t ctl = data[pos];
            size_t len = data[pos + 1];
            pos += 2;
            if (len > size - pos) len = size - pos;
            const uint8_t addr[6] = {0x02, 0, 0, 0, 0x0c, static_cast<uint8_t>((ctl >> 2) % 3)};
            ap_station *sta = ap_station_find(bss, addr);
            switch (ctl & 3) {
            case 0: { // an EAPOL frame from the station, in an exact copy
                auto *copy = static_cast<uint8_t *>(malloc(len ? len : 1));
                memcpy(copy, data + pos, len);
                ap_8021x_rx_eapol(bss, addr, copy, len);
                free(copy);
                break;
            }
            case 1: // the station authenticates, or its association is confirmed
                if (sta == nullptr) {
                    sta = ap_station_add(bss, addr);
                    if (sta != nullptr) sta->flags |= AP_STA_AUTH;
                } else {
                    static const uint32_t kinds[4] = {0, AP_STA_WPS, AP_STA_WPS | AP_STA_WPS2,
                                                      AP_STA_MAYBE_WPS};
                    sta->flags |= AP_STA_ASSOC | kinds[(ctl >> 4) & 3];
                    ap_8021x_new_station(bss, sta);
                    ap_8021x_set_port_enabled(bss, sta, 1);
                }
                break;
            case 2: // the station leaves
                if (sta != nullptr) ap_station_free(bss, sta);
                break;
            default:
                if (ctl & 0x80) { // the transmit report of a frame to the station, in an exact copy
                    auto *copy = static_cast<uint8_t *>(malloc(len ? len : 1));
                    memcpy(copy, data + pos, len);
                    if (ctl & 0x40)
                        ap_handle_data_tx_status(iface, addr, copy, len, ctl & 0x20);
                    else
                        ap_handle_eapol_tx_status(iface, addr, copy, len, ctl & 0x20);
                    free(copy);
                } else { // time passes for the ports' timers
                    eloop_run_due(len % 40, 0);
                }
                break;
            }
            eloop_run_due(0, 20000);
            pos += len;
            check_table(bss);
        }
    }
    ap_station_free_all(bss);
    ap_ieee802_1x_deinit(bss);
    ap_wps_deinit(bss);
    ap_iface_deinit(iface);
    ap_iface_free(iface);
    return 0;
}
