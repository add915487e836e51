// The keys of a WPS run: the Diffie-Hellman public key, the derivation of AuthKey,
// KeyWrapKey and EMSK, the two halves of the device password and the hashes that commit
// to them, the Authenticator and Key Wrap Authenticator, and the Encrypted Settings.
#pragma once

#include <cstddef>
#include <cstdint>

struct wpa_buf;
struct wps_session;

// The key derivation function: HMAC-SHA-256 blocks over (i, label, length in bits),
// i from 1, concatenated and cut to res_len bytes.
int wps_kdf(const uint8_t *key, size_t key_len, const char *label, uint8_t *res, size_t res_len);

// A fresh key pair on the 1536-bit MODP group; appends the Public Key attribute (the
// value zero-padded on the left to 192 bytes) and keeps it as the run's own key.
int wps_build_public_key(wps_session *s, wpa_buf *msg);
// DHKey, KDK and from it AuthKey, KeyWrapKey and EMSK; frees the Diffie-Hellman context.
int wps_derive_keys(wps_session *s);
// PSK1 and PSK2 from the two halves of the device password (the first half takes the
// larger share of an odd length).
int wps_derive_psk(wps_session *s, const uint8_t *dev_passwd, size_t dev_passwd_len);
// HMAC-SHA-256(AuthKey, secret nonce || PSK || enrollee public key || registrar public key).
int wps_compute_hash(const wps_session *s, const uint8_t *snonce, const uint8_t *psk, uint8_t *hash);

int wps_build_authenticator(wps_session *s, wpa_buf *msg);
int wps_check_authenticator(wps_session *s, const uint8_t *authenticator, const wpa_buf *msg);
int wps_build_key_wrap_auth(wps_session *s, wpa_buf *plain);
int wps_check_key_wrap_authenticator(wps_session *s, const wpa_buf *decrypted, const uint8_t *kwa);
// Pads, encrypts with a fresh IV and appends Encrypted Settings.
int wps_build_encr_settings(wps_session *s, wpa_buf *msg, const wpa_buf *plain);
// The plaintext of an Encrypted Settings value, padding removed; null on any failure.
wpa_buf *wps_decrypt_settings(wps_session *s, const uint8_t *encr, size_t encr_len);

// Fresh random bytes for nonces, secrets and IVs; 0 or -1.
int wps_random(uint8_t *buf, size_t len);
