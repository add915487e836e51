// Dynamic WEP keys over 802.1X: one RC4 EAPOL-Key frame per key. The key is encrypted
// with RC4 keyed by the frame's IV followed by the first 32 bytes of the EAP key
// material, and the whole frame is signed with HMAC-MD5 keyed by the next 32 bytes.
#include "wireless/ap/eapol_auth_frame.h"
#include "wireless/ap/eapol_auth_sm.h"

#include "wireless/core/os.h"
#include "wireless/crypto/crypto.h"

#include <cstring>

int eapol_wep_key_frame(const eapol_wep_key_params *k, uint8_t *frame, size_t size) {
    if (k->eap_key == nullptr || k->eap_key_len < 64 || k->key == nullptr || k->key_len == 0 ||
        k->key_len > 32)
        return -1;
    const size_t body_len = EAPOL_WEP_KEY_HDR_LEN + k->key_len;
    const size_t len = EAPOL_HDR_LEN + body_len;
    if (size < len) return -1;
    memset(frame, 0, len);
    frame[0] = k->eapol_version;
    frame[1] = EAPOL_TYPE_KEY;
    frame[2] = static_cast<uint8_t>(body_len >> 8);
    frame[3] = static_cast<uint8_t>(body_len);
    uint8_t *b = frame + EAPOL_HDR_LEN;
    b[0] = 1; // RC4 key descriptor
    b[1] = static_cast<uint8_t>(k->key_len >> 8);
    b[2] = static_cast<uint8_t>(k->key_len);
    for (int i = 0; i < 8; i++)
        b[3 + i] = static_cast<uint8_t>(k->replay_counter >> (56 - 8 * i));
    memcpy(b + 11, k->iv, 16);
    b[27] = static_cast<uint8_t>(k->index & 0x7f);
    if (k->unicast || k->index_workaround) b[27] |= 0x80;
    // b[28..43]: the signature, zero while it is computed

    uint8_t rc4_key[16 + 32];
    memcpy(rc4_key, k->iv, 16);
    memcpy(rc4_key + 16, k->eap_key, 32);
    memcpy(b + EAPOL_WEP_KEY_HDR_LEN, k->key, k->key_len);
    const int enc =
        crypto_rc4_skip_encrypt(rc4_key, sizeof(rc4_key), 0, b + EAPOL_WEP_KEY_HDR_LEN, k->key_len);
    explicit_bzero(rc4_key, sizeof(rc4_key));
    if (enc != 0) return -1;
    uint8_t sig[16];
    if (crypto_hmac_md5(k->eap_key + 32, 32, frame, len, sig) != 0) return -1;
    memcpy(b + 28, sig, 16);
    return static_cast<int>(len);
}

int eapol_auth_port_tx_wep_key(eapol_auth_port *p, const uint8_t *key, size_t key_len, int index,
                               bool unicast) {
    size_t eap_key_len = 0;
    const uint8_t *eap_key = eapol_auth_port_key(p, &eap_key_len);
    eapol_wep_key_params k{};
    k.eapol_version = static_cast<uint8_t>(p->ctx->conf.eapol_version ? p->ctx->conf.eapol_version : 2);
    k.eap_key = eap_key;
    k.eap_key_len = eap_key_len;
    k.key = key;
    k.key_len = key_len;
    k.index = index;
    k.unicast = unicast;
    k.index_workaround = p->ctx->conf.wep_key_index_workaround != 0;
    os_time now{};
    os_get_time(&now);
    // The replay counter is the time: seconds and a binary fraction of a second.
    k.replay_counter =
        static_cast<uint64_t>(now.sec) << 32 | ((static_cast<uint64_t>(now.usec) << 32) / 1000000);
    if (os_get_random(k.iv, sizeof(k.iv)) != 0) return -1;
    uint8_t frame[EAPOL_HDR_LEN + EAPOL_WEP_KEY_HDR_LEN + 32];
    const int len = eapol_wep_key_frame(&k, frame, sizeof(frame));
    if (len < 0) return -1;
    if (p->ctx->cb.eapol_send != nullptr)
        p->ctx->cb.eapol_send(p->ctx->conf.ctx, p->sta, EAPOL_TYPE_KEY, frame + EAPOL_HDR_LEN,
                              static_cast<size_t>(len) - EAPOL_HDR_LEN);
    p->c.dot1xAuthEapolFramesTx++;
    return 0;
}
