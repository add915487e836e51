// Keys, proofs and encrypted settings of a WPS run.
#include "wireless/wps/wps_crypto.h"

#include "wireless/core/wpabuf.h"
#include "wireless/crypto/crypto.h"
#include "wireless/crypto/random_pool.h"
#include "wireless/wps/wps_i.h"

#include <openssl/crypto.h>

#include <cstring>

namespace {

// The label goes into every KDF round without its terminating zero, because strlen sets its
// length.
constexpr char kKdfLabel[] = "Wi-Fi Easy and Secure Key Derivation";
constexpr size_t kSha256Len = 32;
constexpr size_t kAesBlock = 16;

void put_be32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// The peer's public key: the enrollee's for the registrar and the other way round.
const wpa_buf *peer_pubkey(const wps_session *s) {
    // Chooses by role: the registrar derives with the enrollee's key and the enrollee with the
    // registrar's.
    return s->registrar ? s->dh_pubkey_e : s->dh_pubkey_r;
}

} // namespace

int wps_random(uint8_t *buf, size_t len) {
    // Any nonzero result from the pool becomes -1, so callers check a single failure value.
    return random_pool_get_bytes(buf, len) == 0 ? 0 : -1;
}

int wps_kdf(const uint8_t *key, size_t key_len, const char *label, uint8_t *res, size_t res_len) {
    // The cap keeps res_len * 8 within the 32-bit length field written into every round.
    if (key == nullptr || label == nullptr || res == nullptr || res_len > 0x1fffffff) return -1;
    const size_t bits = res_len * 8;
    // Each round yields 32 bytes. For 80 bytes: bits = 640, three rounds, copying 32 + 32 + 16.
    const size_t iterations = (bits + 255) / 256;
    uint8_t i_buf[4], key_bits[4];
    put_be32(key_bits, static_cast<uint32_t>(bits));
    const uint8_t *addr[3] = {i_buf, reinterpret_cast<const uint8_t *>(label), key_bits};
    const size_t len[3] = {sizeof(i_buf), strlen(label), sizeof(key_bits)};
    uint8_t hash[kSha256Len];
    uint8_t *out = res;
    size_t left = res_len;
    for (size_t i = 1; i <= iterations; i++) {
        put_be32(i_buf, static_cast<uint32_t>(i));
        // Every round hashes the big-endian counter, the label and the total bit count, keyed by
        // key. On failure, both the scratch hash and any partial output are wiped.
        if (crypto_hmac_sha256_vector(key, key_len, 3, addr, len, hash) != 0) {
            OPENSSL_cleanse(hash, sizeof(hash));
            OPENSSL_cleanse(res, res_len);
            return -1;
        }
        const size_t n = left < kSha256Len ? left : kSha256Len;
        memcpy(out, hash, n);
        out += n;
        left -= n;
    }
    OPENSSL_cleanse(hash, sizeof(hash));
    return 0;
}

int wps_build_public_key(wps_session *s, wpa_buf *msg) {
    // Drops any earlier context and private key, so a second call starts a new key pair instead of
    // leaking the old one.
    crypto_dh5_free(s->dh_ctx);
    s->dh_ctx = nullptr;
    wpa_buf_clear_free(s->dh_privkey);
    s->dh_privkey = nullptr;

    wpa_buf *priv = nullptr, *pub = nullptr;
    s->dh_ctx = crypto_dh5_init(&priv, &pub);
    if (s->dh_ctx == nullptr) return -1;
    s->dh_privkey = priv;
    pub = wpa_buf_zeropad(pub, WPS_DH_PUBKEY_LEN);
    // The own public key must come out at exactly the group size; any other length fails.
    if (pub == nullptr || wpa_buf_len(pub) != WPS_DH_PUBKEY_LEN) {
        wpa_buf_free(pub);
        return -1;
    }
    if (wps_build_attr(msg, ATTR_PUBLIC_KEY, wpa_buf_head(pub), wpa_buf_len(pub)) != 0) {
        wpa_buf_free(pub);
        return -1;
    }
    // The key is stored in the role's slot only after the attribute was written. wps_compute_hash
    // later reads both slots.
    wpa_buf **own = s->registrar ? &s->dh_pubkey_r : &s->dh_pubkey_e;
    wpa_buf_free(*own);
    *own = pub;
    return 0;
}

int wps_derive_keys(wps_session *s) {
    const wpa_buf *peer = peer_pubkey(s);
    // Needs the context from wps_build_public_key and the peer's stored key.
    if (s->dh_ctx == nullptr || peer == nullptr) return -1;
    wpa_buf *secret = crypto_dh5_derive(s->dh_ctx, peer);
    // The context and private key are released whether or not derivation worked, so each key pair
    // yields at most one secret.
    crypto_dh5_free(s->dh_ctx);
    s->dh_ctx = nullptr;
    wpa_buf_clear_free(s->dh_privkey);
    s->dh_privkey = nullptr;
    if (secret == nullptr) return -1;
    // The secret enters the hash with its full group size, zero-padded on the left.
    uint8_t padded[WPS_DH_PUBKEY_LEN] = {};
    const size_t slen = wpa_buf_len(secret);
    if (slen > sizeof(padded)) {
        wpa_buf_clear_free(secret);
        return -1;
    }
    // A secret one byte short of the group size gets one leading zero byte before hashing.
    memcpy(padded + sizeof(padded) - slen, wpa_buf_head(secret), slen);
    wpa_buf_clear_free(secret);
    uint8_t dhkey[kSha256Len], kdk[kSha256Len];
    const uint8_t *dh_addr[1] = {padded};
    const size_t dh_len[1] = {sizeof(padded)};
    int ret = crypto_sha256_vector(1, dh_addr, dh_len, dhkey);
    OPENSSL_cleanse(padded, sizeof(padded));
    if (ret != 0) return -1;

    const uint8_t *addr[3] = {s->nonce_e, s->mac_addr_e, s->nonce_r};
    const size_t len[3] = {WPS_NONCE_LEN, 6, WPS_NONCE_LEN};
    // KDK is HMAC keyed by the hash of the secret, over enrollee nonce, enrollee MAC and registrar
    // nonce, in that order.
    ret = crypto_hmac_sha256_vector(dhkey, sizeof(dhkey), 3, addr, len, kdk);
    OPENSSL_cleanse(dhkey, sizeof(dhkey));
    if (ret != 0) return -1;

    uint8_t keys[WPS_AUTHKEY_LEN + WPS_KEYWRAPKEY_LEN + WPS_EMSK_LEN];
    ret = wps_kdf(kdk, sizeof(kdk), kKdfLabel, keys, sizeof(keys));
    OPENSSL_cleanse(kdk, sizeof(kdk));
    if (ret != 0) return -1;
    // The KDF output is split in order: authentication key, key wrap key, then EMSK. Every
    // intermediate buffer is wiped.
    memcpy(s->authkey, keys, WPS_AUTHKEY_LEN);
    memcpy(s->keywrapkey, keys + WPS_AUTHKEY_LEN, WPS_KEYWRAPKEY_LEN);
    memcpy(s->emsk, keys + WPS_AUTHKEY_LEN + WPS_KEYWRAPKEY_LEN, WPS_EMSK_LEN);
    OPENSSL_cleanse(keys, sizeof(keys));
    return 0;
}

int wps_derive_psk(wps_session *s, const uint8_t *dev_passwd, size_t dev_passwd_len) {
    if (dev_passwd == nullptr && dev_passwd_len > 0) return -1;
    // The first half gets the odd byte: an 8-digit PIN splits 4 + 4 and a 7-character one splits 4
    // + 3. A null password with length 0 hashes two empty halves.
    const size_t first = (dev_passwd_len + 1) / 2;
    uint8_t hash[kSha256Len];
    if (crypto_hmac_sha256(s->authkey, WPS_AUTHKEY_LEN, dev_passwd, first, hash) != 0) return -1;
    // Each PSK is the first WPS_PSK_LEN bytes of its HMAC.
    memcpy(s->psk1, hash, WPS_PSK_LEN);
    if (crypto_hmac_sha256(s->authkey, WPS_AUTHKEY_LEN, dev_passwd + first, dev_passwd_len - first, hash) !=
        0) {
        OPENSSL_cleanse(hash, sizeof(hash));
        return -1;
    }
    memcpy(s->psk2, hash, WPS_PSK_LEN);
    OPENSSL_cleanse(hash, sizeof(hash));
    return 0;
}

int wps_compute_hash(const wps_session *s, const uint8_t *snonce, const uint8_t *psk, uint8_t *hash) {
    if (s->dh_pubkey_e == nullptr || s->dh_pubkey_r == nullptr) return -1;
    // The enrollee key always comes before the registrar key, whatever this side's role, so both
    // sides hash the same bytes.
    const uint8_t *addr[4] = {snonce, psk, wpa_buf_head(s->dh_pubkey_e), wpa_buf_head(s->dh_pubkey_r)};
    const size_t len[4] = {WPS_SECRET_NONCE_LEN, WPS_PSK_LEN, wpa_buf_len(s->dh_pubkey_e),
                           wpa_buf_len(s->dh_pubkey_r)};
    return crypto_hmac_sha256_vector(s->authkey, WPS_AUTHKEY_LEN, 4, addr, len, hash) == 0 ? 0 : -1;
}

int wps_build_authenticator(wps_session *s, wpa_buf *msg) {
    if (s->last_msg == nullptr) return -1;
    // The HMAC covers the previous message and this one as built so far. The Authenticator must
    // therefore be the last attribute added, and last_msg must hold the message that came before.
    const uint8_t *addr[2] = {wpa_buf_head(s->last_msg), wpa_buf_head(msg)};
    const size_t len[2] = {wpa_buf_len(s->last_msg), wpa_buf_len(msg)};
    uint8_t hash[kSha256Len];
    if (crypto_hmac_sha256_vector(s->authkey, WPS_AUTHKEY_LEN, 2, addr, len, hash) != 0) return -1;
    return wps_build_attr(msg, ATTR_AUTHENTICATOR, hash, WPS_AUTHENTICATOR_LEN);
}

int wps_check_authenticator(wps_session *s, const uint8_t *authenticator, const wpa_buf *msg) {
    if (authenticator == nullptr || s->last_msg == nullptr || msg == nullptr) return -1;
    // The Authenticator attribute (4 + 8 bytes) ends the message and is not covered.
    if (wpa_buf_len(msg) < 4 + WPS_AUTHENTICATOR_LEN) return -1;
    const uint8_t *addr[2] = {wpa_buf_head(s->last_msg), wpa_buf_head(msg)};
    // The hash stops before the trailing 12 bytes, which the check assumes is the Authenticator
    // attribute; the comparison takes constant time.
    const size_t len[2] = {wpa_buf_len(s->last_msg), wpa_buf_len(msg) - 4 - WPS_AUTHENTICATOR_LEN};
    uint8_t hash[kSha256Len];
    if (crypto_hmac_sha256_vector(s->authkey, WPS_AUTHKEY_LEN, 2, addr, len, hash) != 0) return -1;
    return CRYPTO_memcmp(hash, authenticator, WPS_AUTHENTICATOR_LEN) == 0 ? 0 : -1;
}

int wps_build_key_wrap_auth(wps_session *s, wpa_buf *plain) {
    uint8_t hash[kSha256Len];
    // The HMAC covers the plain settings built so far and is appended to them. It must follow
    // every other settings attribute and come before encryption.
    if (crypto_hmac_sha256(s->authkey, WPS_AUTHKEY_LEN, wpa_buf_head(plain), wpa_buf_len(plain), hash) != 0)
        return -1;
    return wps_build_attr(plain, ATTR_KEY_WRAP_AUTH, hash, WPS_KWA_LEN);
}

int wps_check_key_wrap_authenticator(wps_session *s, const wpa_buf *decrypted, const uint8_t *kwa) {
    if (decrypted == nullptr || kwa == nullptr) return -1;
    const uint8_t *head = wpa_buf_head(decrypted);
    const size_t len = wpa_buf_len(decrypted);
    // The Key Wrap Authenticator must be the last attribute of the settings.
    if (len < 4 + WPS_KWA_LEN || kwa != head + len - WPS_KWA_LEN) return -1;
    uint8_t hash[kSha256Len];
    // Everything before the attribute's 4-byte header is hashed. The pointer check above ties kwa
    // to the last bytes of the decrypted data.
    if (crypto_hmac_sha256(s->authkey, WPS_AUTHKEY_LEN, head, len - 4 - WPS_KWA_LEN, hash) != 0) return -1;
    return CRYPTO_memcmp(hash, kwa, WPS_KWA_LEN) == 0 ? 0 : -1;
}

int wps_build_encr_settings(wps_session *s, wpa_buf *msg, const wpa_buf *plain) {
    // Padding always adds 1..16 bytes, each holding the pad count: 30 bytes get 2, and 32 bytes
    // get a full block of 16.
    const size_t pad = kAesBlock - wpa_buf_len(plain) % kAesBlock;
    const size_t padded_len = wpa_buf_len(plain) + pad;
    // The attribute value is the 16-byte IV plus the ciphertext. Its size and the room in msg are
    // checked before anything is written.
    if (padded_len + kAesBlock > 0xffff || wpa_buf_tailroom(msg) < 4 + kAesBlock + padded_len) return -1;
    uint8_t iv[kAesBlock];
    if (wps_random(iv, sizeof(iv)) != 0) return -1;
    // Encrypt in a scratch copy so that a failure leaves the message untouched.
    wpa_buf *data = wpa_buf_alloc(padded_len);
    if (data == nullptr) return -1;
    wpa_buf_put_buf(data, plain);
    memset(wpa_buf_put(data, pad), static_cast<int>(pad), pad);
    // Encryption runs in place in the scratch copy; only on success are the header, IV and
    // ciphertext appended.
    int ret = crypto_aes128_cbc_encrypt(s->keywrapkey, iv, wpa_buf_mhead(data), padded_len);
    if (ret == 0) {
        wpa_buf_put_be16(msg, ATTR_ENCR_SETTINGS);
        wpa_buf_put_be16(msg, static_cast<uint16_t>(kAesBlock + padded_len));
        wpa_buf_put_data(msg, iv, sizeof(iv));
        wpa_buf_put_buf(msg, data);
    }
    // The scratch copy holds settings that may include keys, so it is cleared and freed on every
    // path.
    wpa_buf_clear_free(data);
    return ret == 0 ? 0 : -1;
}

wpa_buf *wps_decrypt_settings(wps_session *s, const uint8_t *encr, size_t encr_len) {
    // The first block is the IV, and at least one whole ciphertext block must follow.
    if (encr == nullptr || encr_len < 2 * kAesBlock || encr_len % kAesBlock != 0) return nullptr;
    wpa_buf *decrypted = wpa_buf_alloc(encr_len - kAesBlock);
    if (decrypted == nullptr) return nullptr;
    wpa_buf_put_data(decrypted, encr + kAesBlock, encr_len - kAesBlock);
    if (crypto_aes128_cbc_decrypt(s->keywrapkey, encr, wpa_buf_mhead(decrypted), wpa_buf_len(decrypted)) !=
        0) {
        wpa_buf_clear_free(decrypted);
        return nullptr;
    }
    const uint8_t *head = wpa_buf_head(decrypted);
    const size_t len = wpa_buf_len(decrypted);
    // The last byte gives the padding count, and every padding byte must repeat it. Example: 48
    // input bytes decrypt to 32, and a final run of five 0x05 leaves 27.
    const uint8_t pad = head[len - 1];
    if (pad > len) {
        wpa_buf_clear_free(decrypted);
        return nullptr;
    }
    for (size_t i = len - pad; i < len; i++) {
        if (head[i] != pad) {
            wpa_buf_clear_free(decrypted);
            return nullptr;
        }
    }
    // Trims the padding by shortening the used length; the padding bytes stay in the buffer's
    // memory.
    decrypted->used -= pad;
    return decrypted;
}
