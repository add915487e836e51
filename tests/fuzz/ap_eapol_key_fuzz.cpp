// EAPOL-Key frames from a station into the access point's authenticator. The first input
// byte picks the network (bit 0: WPA-TKIP instead of WPA2-CCMP) and whether frames are
// signed (bit 1); the rest is a list of frames, each a length byte and the bytes. With
// signing, the harness derives the PTK from the station's fixed PSK, the ANonce of the
// last message 1/4 and the frame's nonce (for frames with key data), and writes the MIC,
// so the fuzzer gets past the MIC check into the machines. A frame length byte of 0
// lets a second pass on the timers instead. Every frame the authenticator sends must be
// a whole EAPOL-Key frame by its own parser.
#include "wireless/ap/wpa_auth.h"
#include "wireless/core/cipher_text.h"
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
wpa_auth_station *station = nullptr;

int on_send(void *, const uint8_t *, const uint8_t *data, size_t len, int) {
    wpa_eapol_key_view key;
    if (wpa_auth_parse_eapol_key(data, len, 16, &key) != 0 || key.frame_len != len) std::abort();
    if ((key.key_info & 0x0088) == 0x0088 && !(key.key_info & 0x0100)) {
        std::memcpy(anonce, key.nonce, 32);
        have_anonce = true;
    }
    return 0;
}

int for_each(void *, int (*cb)(wpa_auth_station *, void *), void *ctx) {
    return station ? cb(station, ctx) : 0;
}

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
    wpa_auth_config conf;
    conf.wpa = tkip ? WPA_PROTO_WPA : WPA_PROTO_RSN;
    conf.wpa_key_mgmt = WPA_KEY_MGMT_PSK;
    conf.wpa_pairwise = conf.rsn_pairwise = conf.wpa_group = cipher;
    conf.wpa_group_rekey = 5;
    const uint8_t pool[4][4] = {{10, 0, 0, 1}, {255, 255, 255, 0}, {10, 0, 0, 2}, {10, 0, 0, 9}};
    std::memcpy(conf.ip_addr_go, pool[0], 4);
    std::memcpy(conf.ip_addr_mask, pool[1], 4);
    std::memcpy(conf.ip_addr_start, pool[2], 4);
    std::memcpy(conf.ip_addr_end, pool[3], 4);
    wpa_auth_hooks h;
    h.send_eapol = on_send;
    h.for_each_sta = for_each;
    h.get_psk = [](void *, const uint8_t *, const uint8_t *, const uint8_t *prev) -> const uint8_t * {
        return prev ? nullptr : psk;
    };
    h.set_key = [](void *, int, int, const uint8_t *, int idx, const uint8_t *, size_t len) {
        if (idx < 0 || idx > 3 || len > 32) std::abort();
        return 0;
    };
    have_anonce = false;
    wpa_auth_context *auth = wpa_auth_init(aa, &conf, &h);
    if (auth == nullptr || wpa_auth_init_keys(auth) != 0) std::abort();
    station = wpa_auth_station_new(auth, spa, nullptr);
    static const uint8_t rsn_ie[] = {0x30, 0x14, 1, 0, 0, 0x0f, 0xac, 4,    1, 0, 0,
                                     0x0f, 0xac, 4, 1, 0, 0,    0x0f, 0xac, 2, 0, 0};
    static const uint8_t wpa_ie[] = {0xdd, 0x16, 0, 0x50, 0xf2, 1, 1, 0, 0, 0x50, 0xf2, 2,
                                     1,    0,    0, 0x50, 0xf2, 2, 1, 0, 0, 0x50, 0xf2, 2};
    if (tkip)
        wpa_auth_check_station_element(auth, station, wpa_ie, sizeof(wpa_ie));
    else
        wpa_auth_check_station_element(auth, station, rsn_ie, sizeof(rsn_ie));
    wpa_auth_station_associated(auth, station);

    wpa_ptk_keys ptk{};
    bool have_ptk = false;
    size_t pos = 1;
    while (pos < size && station) {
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
        wpa_auth_receive(auth, station, frame.data(), frame.size());
    }
    wpa_auth_station_free(station);
    station = nullptr;
    wpa_auth_deinit(auth);
    eloop_destroy();
    return 0;
}
