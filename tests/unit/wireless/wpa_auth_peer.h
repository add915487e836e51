// The supplicant side of the IEEE 802.11 4-way and group-key handshakes, written for the
// authenticator's tests from the standard alone (it shares no code with the daemon):
// PRF-n over HMAC-SHA1, the PTK split, the EAPOL-Key MIC (HMAC-MD5 for descriptor
// version 1, HMAC-SHA1-128 for version 2), the AES key unwrap of RFC 3394 and the RC4
// key data of version 1. Every primitive is OpenSSL's raw algorithm or written here.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace peer {

using Bytes = std::vector<uint8_t>;

inline Bytes hmac(const EVP_MD *md, const Bytes &key, const Bytes &data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &len);
    return Bytes(out, out + len);
}

// PRF-n(K, A, B): HMAC-SHA1(K, A | 0 | B | i) for i = 0, 1, ..., cut to n/8 bytes.
inline Bytes prf(const Bytes &key, const std::string &label, const Bytes &b, size_t bytes) {
    Bytes out;
    for (uint8_t i = 0; out.size() < bytes; i++) {
        Bytes in(label.begin(), label.end());
        in.push_back(0);
        in.insert(in.end(), b.begin(), b.end());
        in.push_back(i);
        Bytes r = hmac(EVP_sha1(), key, in);
        out.insert(out.end(), r.begin(), r.end());
    }
    out.resize(bytes);
    return out;
}

inline Bytes passphrase_psk(const std::string &pass, const std::string &ssid) {
    Bytes out(32);
    PKCS5_PBKDF2_HMAC_SHA1(pass.data(), static_cast<int>(pass.size()),
                           reinterpret_cast<const unsigned char *>(ssid.data()),
                           static_cast<int>(ssid.size()), 4096, 32, out.data());
    return out;
}

struct Ptk {
    Bytes kck, kek, tk;
};

// PTK = PRF-X(PMK, "Pairwise key expansion", Min(AA,SPA) | Max(AA,SPA) | Min(ANonce,SNonce) |
// Max(ANonce,SNonce)); KCK 16, KEK 16, then the temporal key (16 CCMP, 32 TKIP).
inline Ptk derive_ptk(const Bytes &pmk, const Bytes &aa, const Bytes &spa, const Bytes &anonce,
                      const Bytes &snonce, size_t tk_len) {
    Bytes b;
    const Bytes &a1 = std::min(aa, spa), &a2 = std::max(aa, spa);
    const Bytes &n1 = std::min(anonce, snonce), &n2 = std::max(anonce, snonce);
    for (const Bytes *p : {&a1, &a2, &n1, &n2})
        b.insert(b.end(), p->begin(), p->end());
    Bytes k = prf(pmk, "Pairwise key expansion", b, 32 + tk_len);
    return {Bytes(k.begin(), k.begin() + 16), Bytes(k.begin() + 16, k.begin() + 32),
            Bytes(k.begin() + 32, k.end())};
}

inline Bytes aes_ecb(const Bytes &key, const uint8_t *block, bool decrypt) {
    const EVP_CIPHER *c = key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    Bytes out(32);
    int n = 0, m = 0;
    EVP_CipherInit_ex(ctx, c, nullptr, key.data(), nullptr, decrypt ? 0 : 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out.data(), &n, block, 16);
    EVP_CipherFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(16);
    return out;
}

// RFC 3394 key unwrap; empty when the integrity check fails.
inline Bytes aes_unwrap(const Bytes &kek, const Bytes &c) {
    if (c.size() < 24 || c.size() % 8) return {};
    const size_t n = c.size() / 8 - 1;
    Bytes a(c.begin(), c.begin() + 8);
    Bytes r(c.begin() + 8, c.end());
    for (int j = 5; j >= 0; j--) {
        for (size_t i = n; i >= 1; i--) {
            uint64_t t = n * static_cast<uint64_t>(j) + i;
            uint8_t b[16];
            std::memcpy(b, a.data(), 8);
            for (int k = 0; k < 8; k++)
                b[7 - k] ^= static_cast<uint8_t>(t >> (8 * k));
            std::memcpy(b + 8, r.data() + 8 * (i - 1), 8);
            Bytes d = aes_ecb(kek, b, true);
            std::memcpy(a.data(), d.data(), 8);
            std::memcpy(r.data() + 8 * (i - 1), d.data() + 8, 8);
        }
    }
    for (uint8_t x : a)
        if (x != 0xa6) return {};
    return r;
}

inline Bytes aes_wrap(const Bytes &kek, const Bytes &p) {
    const size_t n = p.size() / 8;
    Bytes a(8, 0xa6);
    Bytes r = p;
    for (int j = 0; j <= 5; j++) {
        for (size_t i = 1; i <= n; i++) {
            uint8_t b[16];
            std::memcpy(b, a.data(), 8);
            std::memcpy(b + 8, r.data() + 8 * (i - 1), 8);
            Bytes e = aes_ecb(kek, b, false);
            uint64_t t = n * static_cast<uint64_t>(j) + i;
            std::memcpy(a.data(), e.data(), 8);
            for (int k = 0; k < 8; k++)
                a[7 - k] ^= static_cast<uint8_t>(t >> (8 * k));
            std::memcpy(r.data() + 8 * (i - 1), e.data() + 8, 8);
        }
    }
    a.insert(a.end(), r.begin(), r.end());
    return a;
}

// RC4 with the first `skip` bytes of key stream discarded.
inline Bytes rc4(const Bytes &key, size_t skip, const Bytes &data) {
    uint8_t s[256];
    for (int i = 0; i < 256; i++)
        s[i] = static_cast<uint8_t>(i);
    for (int i = 0, j = 0; i < 256; i++) {
        j = (j + s[i] + key[static_cast<size_t>(i) % key.size()]) & 0xff;
        std::swap(s[i], s[j]);
    }
    Bytes out = data;
    int i = 0, j = 0;
    for (size_t k = 0; k < skip + data.size(); k++) {
        i = (i + 1) & 0xff;
        j = (j + s[i]) & 0xff;
        std::swap(s[i], s[j]);
        const uint8_t ks = s[(s[i] + s[j]) & 0xff];
        if (k >= skip) out[k - skip] ^= ks;
    }
    return out;
}

// An EAPOL-Key frame: 802.1X header, then descriptor type, Key Information, Key Length,
// Key Replay Counter, Key Nonce, EAPOL-Key IV, Key RSC, reserved, Key MIC (16), Key Data
// Length, Key Data.
struct Key {
    uint8_t eapol_version = 2;
    uint8_t type = 2;
    uint16_t info = 0;
    uint16_t key_length = 0;
    Bytes replay = Bytes(8);
    Bytes nonce = Bytes(32);
    Bytes iv = Bytes(16);
    Bytes rsc = Bytes(8);
    Bytes mic = Bytes(16);
    Bytes data;

    static bool parse(const uint8_t *p, size_t len, Key &k) {
        if (len < 99 || p[1] != 3) return false;
        const size_t body = static_cast<size_t>(p[2] << 8 | p[3]);
        if (body + 4 > len || body < 95) return false;
        k.eapol_version = p[0];
        k.type = p[4];
        k.info = static_cast<uint16_t>(p[5] << 8 | p[6]);
        k.key_length = static_cast<uint16_t>(p[7] << 8 | p[8]);
        k.replay.assign(p + 9, p + 17);
        k.nonce.assign(p + 17, p + 49);
        k.iv.assign(p + 49, p + 65);
        k.rsc.assign(p + 65, p + 73);
        k.mic.assign(p + 81, p + 97);
        const size_t dlen = static_cast<size_t>(p[97] << 8 | p[98]);
        if (99 + dlen > 4 + body) return false;
        k.data.assign(p + 99, p + 99 + dlen);
        return true;
    }

    Bytes bytes() const {
        Bytes f(99 + data.size());
        f[0] = eapol_version;
        f[1] = 3;
        f[2] = static_cast<uint8_t>((f.size() - 4) >> 8);
        f[3] = static_cast<uint8_t>(f.size() - 4);
        f[4] = type;
        f[5] = static_cast<uint8_t>(info >> 8);
        f[6] = static_cast<uint8_t>(info);
        f[7] = static_cast<uint8_t>(key_length >> 8);
        f[8] = static_cast<uint8_t>(key_length);
        std::copy(replay.begin(), replay.end(), f.begin() + 9);
        std::copy(nonce.begin(), nonce.end(), f.begin() + 17);
        std::copy(iv.begin(), iv.end(), f.begin() + 49);
        std::copy(rsc.begin(), rsc.end(), f.begin() + 65);
        std::copy(mic.begin(), mic.end(), f.begin() + 81);
        f[97] = static_cast<uint8_t>(data.size() >> 8);
        f[98] = static_cast<uint8_t>(data.size());
        std::copy(data.begin(), data.end(), f.begin() + 99);
        return f;
    }

    // The MIC over the frame with a zero MIC field: version 1 HMAC-MD5, 2 HMAC-SHA1-128.
    Bytes compute_mic(const Bytes &kck) const {
        Key z = *this;
        z.mic.assign(16, 0);
        Bytes m = hmac((info & 7) == 1 ? EVP_md5() : EVP_sha1(), kck, z.bytes());
        m.resize(16);
        return m;
    }

    Bytes signed_bytes(const Bytes &kck) {
        mic = compute_mic(kck);
        return bytes();
    }
};

enum : uint16_t {
    KeyTypePairwise = 0x0008,
    Install = 0x0040,
    Ack = 0x0080,
    Mic = 0x0100,
    Secure = 0x0200,
    Error = 0x0400,
    Request = 0x0800,
    EncrKeyData = 0x1000,
};

// The key data of a frame from the AP, decrypted: AES key unwrap with the KEK for
// version 2, RC4 keyed with IV | KEK (256 bytes skipped) for version 1.
inline Bytes decrypt_key_data(const Key &k, const Bytes &kek) {
    if ((k.info & 7) == 2) return aes_unwrap(kek, k.data);
    Bytes key = k.iv;
    key.insert(key.end(), kek.begin(), kek.end());
    return rc4(key, 256, k.data);
}

// The data of the first vendor element with this OUI and type (a KDE) in key data.
inline Bytes find_kde(const Bytes &data, uint32_t selector) {
    for (size_t i = 0; i + 2 <= data.size() && i + 2 + data[i + 1] <= data.size(); i += 2 + data[i + 1]) {
        if (data[i] != 0xdd || data[i + 1] < 4) continue;
        const uint32_t s =
            static_cast<uint32_t>(data[i + 2]) << 24 | data[i + 3] << 16 | data[i + 4] << 8 | data[i + 5];
        if (s == selector)
            return Bytes(data.begin() + static_cast<long>(i) + 6,
                         data.begin() + static_cast<long>(i) + 2 + data[i + 1]);
    }
    return {};
}

} // namespace peer
