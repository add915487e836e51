// EAPOL-Key frames from an associated station into the access point, through the AP's
// own road: the EAPOL receive hook of the BSS, its WPA authenticator with the AP's hooks
// (station table, keys and frames through a driver table that records), the station's
// element checked at association. The first input byte picks the network (bit 0:
// WPA-TKIP instead of WPA2-CCMP) and whether frames are signed (bit 1); the rest is a
// list of frames, each a length byte and the bytes. With signing, the harness derives
// the PTK from the station's PSK, the ANonce of the last message 1/4 and the frame's
// nonce (for frames with key data), and writes the MIC, so the fuzzer gets past the MIC
// check into the machines. A frame length byte of 0 lets a second pass on the timers
// instead. Every frame the AP sends must be a whole EAPOL-Key frame by the
// authenticator's own parser.
#include "wireless/ap/ap_auth_hooks.h"
#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/ap/ap_sta_info.h"
#include "wireless/ap/wpa_auth.h"
#include "wireless/core/eloop.h"
#include "wireless/crypto/random_pool.h"
#include "wireless/rsn/wpa_common.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const uint8_t aa[6] = {2, 0, 0, 0, 1, 0};
const uint8_t spa[6] = {2, 0, 0, 0, 2, 0};
uint8_t psk[32];
uint8_t anonce[32];
bool have_anonce = false;
int token;

int on_send(void *, const uint8_t *, const uint8_t *data, size_t len, int, const uint8_t *, uint32_t) {
    wpa_eapol_key_view key;
    if (wpa_auth_parse_eapol_key(data, len, 16, &key) != 0 || key.frame_len != len) std::abort();
    if ((key.key_info & 0x0088) == 0x0088 && !(key.key_info & 0x0100)) {
        std::memcpy(anonce, key.nonce, 32);
        have_anonce = true;
    }
    return 0;
}

int on_set_key(void *, const char *, wpa_alg, const uint8_t *, int idx, int, const uint8_t *, size_t,
               const uint8_t *, size_t len) {
    if (idx < 0 || idx > 3 || len > 32) std::abort();
    return 0;
}

wpa_driver_ops make_ops() {
    wpa_driver_ops o{};
    o.name = "fuzz";
    o.ap_send_eapol = on_send;
    o.set_key = on_set_key;
    return o;
}
const wpa_driver_ops ops = make_ops();

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    static bool once = false;
    if (!once) {
        once = true;
        random_pool_mark_ready();
        std::memset(psk, 0x5a, sizeof(psk));
    }
    eloop_init();
    const bool tkip = data[0] & 1, sign = data[0] & 2;
    const uint32_t cipher = tkip ? WPA_CIPHER_TKIP : WPA_CIPHER_CCMP;

    ap_config *conf = apd_config_new_default();
    ap_bss_config *bc = conf->bss[0];
    std::memcpy(bc->ssid.ssid, "lab", 3);
    bc->ssid.ssid_len = 3;
    bc->wpa = tkip ? WPA_PROTO_WPA : WPA_PROTO_RSN;
    bc->wpa_key_mgmt = WPA_KEY_MGMT_PSK;
    bc->wpa_pairwise = bc->rsn_pairwise = bc->wpa_group = static_cast<int>(cipher);
    bc->wpa_group_rekey = 5;
    bc->wmm_enabled = 0;
    auto *entry = static_cast<ap_psk_entry *>(std::calloc(1, sizeof(ap_psk_entry)));
    if (entry == nullptr) std::abort();
    entry->group = 1;
    std::memcpy(entry->psk, psk, 32);
    bc->ssid.wpa_psk = entry;
    ap_interface *iface = ap_iface_alloc(nullptr);
    iface->conf = conf;
    iface->num_bss = 1;
    iface->bss = static_cast<ap_bss **>(std::calloc(1, sizeof(ap_bss *)));
    ap_bss *bss = iface->bss[0] = ap_bss_alloc(iface, conf, bc);
    bss->driver = &ops;
    bss->drv_priv = &token;
    bss->msg_ctx = &token;
    std::memcpy(bss->own_addr, aa, 6);
    have_anonce = false;
    if (ap_wpa_auth_init(bss) != 0) std::abort();
    if (ap_wpa_auth_init_keys(bss) != 0) std::abort();

    static const uint8_t rsn_ie[] = {0x30, 0x14, 1, 0, 0, 0x0f, 0xac, 4,    1, 0, 0,
                                     0x0f, 0xac, 4, 1, 0, 0,    0x0f, 0xac, 2, 0, 0};
    static const uint8_t wpa_ie[] = {0xdd, 0x16, 0, 0x50, 0xf2, 1, 1, 0, 0, 0x50, 0xf2, 2,
                                     1,    0,    0, 0x50, 0xf2, 2, 1, 0, 0, 0x50, 0xf2, 2};
    ap_station *sta = ap_station_add(bss, spa);
    if (sta == nullptr) std::abort();
    sta->flags |= AP_STA_AUTH | AP_STA_ASSOC;
    const int refused = tkip ? ap_wpa_check_element(bss, sta, wpa_ie, sizeof(wpa_ie))
                             : ap_wpa_check_element(bss, sta, rsn_ie, sizeof(rsn_ie));
    if (refused != 0) std::abort();
    ap_wpa_auth_sta_event(bss, sta, AP_WPA_ASSOC);
    ap_wpa_auth_sta_start(bss, sta);

    wpa_ptk_keys ptk{};
    bool have_ptk = false;
    size_t pos = 1;
    // The station may be sent away on the way (countermeasures, a failed handshake).
    while (pos < size && ap_station_find(bss, spa) != nullptr) {
        const size_t n = data[pos++];
        if (n == 0) {
            eloop_run_due(1, 0);
            continue;
        }
        const size_t take = n < size - pos ? n : size - pos;
        std::vector<uint8_t> frame(data + pos, data + pos + take);
        pos += take;
        wpa_eapol_key_view key;
        if (sign && wpa_auth_parse_eapol_key(frame.data(), frame.size(), 16, &key) == 0) {
            if (key.key_data_len && have_anonce &&
                wpa_derive_ptk(psk, 32, "Pairwise key expansion", aa, spa, anonce, key.nonce, &ptk,
                               WPA_KEY_MGMT_PSK, cipher) == 0)
                have_ptk = true;
            if (have_ptk) {
                uint8_t *mic = frame.data() + (key.mic - frame.data());
                std::memset(mic, 0, 16);
                uint8_t out[24];
                if (wpa_compute_key_mic(ptk.kck, ptk.kck_len, WPA_KEY_MGMT_PSK, key.key_info & 7,
                                        frame.data(), key.frame_len, out) == 0)
                    std::memcpy(mic, out, 16);
            }
        }
        ap_wpa_rx_eapol(bss, spa, frame.data(), frame.size());
    }
    ap_station_free_all(bss);
    ap_wpa_auth_deinit(bss);
    apd_michael_mic_deinit(bss);
    ap_iface_free(iface);
    eloop_destroy();
    return 0;
}
