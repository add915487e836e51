// WPS keys and PINs: the Diffie-Hellman group and key derivation, the device-password
// halves and hash commitments, the authenticators, the encrypted settings, PIN checksums,
// UUIDs, the config-methods text, WSC_ACK/WSC_NACK and the event records.
//
// Expected values were computed outside this code: with Python's hashlib and hmac from
// the published algorithm (KDF, PSK halves, hashes, Authenticator, Key Wrap
// Authenticator, UUIDs from MAC addresses), with python3-cryptography for the AES-128-CBC
// ciphertext, and by hand-written digit sums for the PIN checksums. The Diffie-Hellman
// group is the 1536-bit MODP group of RFC 3526 (prime and generator as published there);
// the test does its own modular arithmetic with that prime.
#include "wireless/core/wpabuf.h"
#include "wireless/crypto/crypto.h"
#include "wireless/wps/wps_crypto.h"
#include "wireless/wps/wps_i.h"
#include "wireless/wps/wps_pin.h"

#include "wps_test_util.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstring>
#include <set>

namespace {

// RFC 3526, 1536-bit MODP group: prime and generator.
const char kGroup5Prime[] = "ffffffffffffffffc90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74"
                            "020bbea63b139b22514a08798e3404ddef9519b3cd3a431b302b0a6df25f1437"
                            "4fe1356d6d51c245e485b576625e7ec6f44c42e9a637ed6b0bff5cb6f406b7ed"
                            "ee386bfb5a899fa5ae9f24117c4b1fe649286651ece45b3dc2007cb8a163bf05"
                            "98da48361c55d39a69163fa8fd24cf5f83655d23dca3ad961c62f356208552bb"
                            "9ed529077096966d670c354e4abc9804f1746c08ca237327ffffffffffffffff";
// The 1536-bit group uses generator 2; the test computes the registrar's public key and the shared
// secret from it by modular exponentiation.
const unsigned kGroup5Generator = 2;

// A run with every buffer released at the end.
struct Session : wps_session {
    // Value-initializing the base zeroes every key, nonce and pointer, so each test sets only the
    // fields it needs.
    Session() : wps_session{} {}
    // The Session owns the buffers and the DH context attached to it, so a test that assigns
    // dh_pubkey_e, dh_pubkey_r or last_msg hands those buffers over and does not free them itself.
    ~Session() {
        wpa_buf_free(dh_privkey);
        wpa_buf_free(dh_pubkey_e);
        wpa_buf_free(dh_pubkey_r);
        wpa_buf_free(last_msg);
        crypto_dh5_free(dh_ctx);
    }
};

// Returns n bytes counting up from first. The cast wraps past 0xff, so seq(0xf0, 32) continues at
// 0x00.
Bytes seq(uint8_t first, size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(first + i);
    return b;
}

// Reference HMAC-SHA256 taken straight from OpenSSL, apart from the code under test. The expected
// keys are rebuilt with it, and it always returns 32 bytes.
Bytes hmacSha256(const Bytes &key, const Bytes &data) {
    uint8_t out[32];
    unsigned int len = sizeof(out);
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &len);
    return Bytes(out, out + 32);
}

struct BnFree {
    void operator()(BIGNUM *b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Gives big-endian bytes left-padded with zeros to len. Every DH value is padded to 192 bytes, the
// width of the 1536-bit prime, so a value with leading zero bytes keeps its full width.
Bytes bnPadded(const BIGNUM *bn, size_t len) {
    Bytes out(len);
    BN_bn2binpad(bn, out.data(), static_cast<int>(len));
    return out;
}

// 80 output bytes are 640 bits, so the length field is 0x00000280. Three 32-byte HMAC blocks give
// 96 bytes, which are cut to 80.
TEST(WpsKeys, KdfOf80BytesIsThreeBlocksWithLength640) {
    // Python: b''.join(hmac(key, i.to_bytes(4) + label + (640).to_bytes(4)) for i in 1..3)[:80]
    const Bytes key = seq(0, 32);
    uint8_t out[80];
    ASSERT_EQ(0, wps_kdf(key.data(), key.size(), "Wi-Fi Easy and Secure Key Derivation", out, sizeof(out)));
    EXPECT_EQ("9a11d831eac2fa168c4d8000827b0d1857e144d88765b3b8ab23fd1245c6d24f89394b7a2ae581c1a67d842d78fed0"
              "83ab1761913c7b2d8fc2c85d87cd37231a4b0ead5f24dfee5e7ad6d3222e3abb29",
              hexOf(out, sizeof(out)));
}

TEST(WpsKeys, KeysComeFromTheGroup5SecretAndBothNonces) {
    Session s;
    s.registrar = 0;
    const Bytes n1 = seq(0x10, 16), n2 = seq(0x20, 16), mac = {0x02, 0, 0, 0, 0, 1};
    memcpy(s.nonce_e, n1.data(), 16);
    memcpy(s.nonce_r, n2.data(), 16);
    memcpy(s.mac_addr_e, mac.data(), 6);
    WpsBuf msg(wpa_buf_alloc(300));
    ASSERT_EQ(0, wps_build_public_key(&s, msg.get()));
    // The attribute carries the key zero-padded to 192 bytes, kept as our own key.
    ASSERT_EQ(4u + 192u, wpa_buf_len(msg.get()));
    // This is the 4-byte attribute header; its last two bytes, 0x00c0, are the 192-byte length.
    EXPECT_EQ("103200c0", hexOf(wpa_buf_head(msg.get()), 4));
    ASSERT_NE(nullptr, s.dh_pubkey_e);
    ASSERT_EQ(192u, wpa_buf_len(s.dh_pubkey_e));
    // The bytes sent in the attribute must equal the key kept in dh_pubkey_e, because both sides
    // later hash that stored copy.
    EXPECT_EQ(0, memcmp(wpa_buf_head(msg.get()) + 4, wpa_buf_head(s.dh_pubkey_e), 192));

    // The registrar's side done here with the published prime and generator.
    Bn p, g(BN_new()), x(BN_new()), pubR(BN_new()), pubE, secret(BN_new());
    BIGNUM *raw = nullptr;
    ASSERT_GT(BN_hex2bn(&raw, kGroup5Prime), 0);
    p.reset(raw);
    BN_set_word(g.get(), kGroup5Generator);
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    // The registrar's private exponent x is 256 random bits. Its public key is g^x mod p, and the
    // shared secret is PK_E^x mod p.
    ASSERT_EQ(1, BN_rand(x.get(), 256, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY));
    ASSERT_EQ(1, BN_mod_exp(pubR.get(), g.get(), x.get(), p.get(), ctx.get()));
    // PK_R is stored padded to 192 bytes, the same width as the enrollee's key.
    s.dh_pubkey_r = wpa_buf_alloc_copy(bnPadded(pubR.get(), 192).data(), 192);
    pubE.reset(BN_bin2bn(wpa_buf_head(s.dh_pubkey_e), 192, nullptr));
    ASSERT_EQ(1, BN_mod_exp(secret.get(), pubE.get(), x.get(), p.get(), ctx.get()));

    ASSERT_EQ(0, wps_derive_keys(&s));
    // wps_derive_keys consumed and released the DH context, so the Session destructor finds a null
    // dh_ctx.
    EXPECT_EQ(nullptr, s.dh_ctx); // the private key is gone after use

    // The expected derivation runs in three steps. DHKey is SHA-256 of the secret padded to 192
    // bytes, KDK is HMAC(DHKey, N1 || enrollee MAC || N2), and the KDF then runs for 640 bits
    // (0x0280) as in the first test.
    uint8_t dhkey[32];
    const Bytes padded = bnPadded(secret.get(), 192);
    SHA256(padded.data(), padded.size(), dhkey);
    const Bytes kdk = hmacSha256(Bytes(dhkey, dhkey + 32), cat({n1, mac, n2}));
    Bytes keys;
    const std::string label = "Wi-Fi Easy and Secure Key Derivation";
    for (uint8_t i = 1; i <= 3; i++)
        keys = cat({keys, hmacSha256(kdk, cat({{0, 0, 0, i}, text(label), {0, 0, 0x02, 0x80}}))});
    // The 80 bytes split 32 + 16 + 32 into AuthKey, KeyWrapKey and EMSK, in that order.
    EXPECT_EQ(hexOf(Bytes(keys.begin(), keys.begin() + 32)), hexOf(s.authkey, 32));
    EXPECT_EQ(hexOf(Bytes(keys.begin() + 32, keys.begin() + 48)), hexOf(s.keywrapkey, 16));
    EXPECT_EQ(hexOf(Bytes(keys.begin() + 48, keys.begin() + 80)), hexOf(s.emsk, 32));

    // Without the own key or the peer's key there is nothing to derive.
    Session none;
    // none is fully zeroed, so both public-key pointers are null.
    EXPECT_EQ(-1, wps_derive_keys(&none));
}

// Nonces and MACs stay zero on both sides, so the keys agree only if both reach the same DH secret
// from their own private key and the peer's public key.
TEST(WpsKeys, EnrolleeAndRegistrarDeriveTheSameKeys) {
    Session e, r;
    e.registrar = 0;
    r.registrar = 1;
    WpsBuf m1(wpa_buf_alloc(300)), m2(wpa_buf_alloc(300));
    ASSERT_EQ(0, wps_build_public_key(&e, m1.get()));
    ASSERT_EQ(0, wps_build_public_key(&r, m2.get()));
    // Each side receives its own duplicate of the peer's key, so each Session frees only its own
    // buffers.
    e.dh_pubkey_r = wpa_buf_dup(r.dh_pubkey_r);
    r.dh_pubkey_e = wpa_buf_dup(e.dh_pubkey_e);
    ASSERT_EQ(0, wps_derive_keys(&e));
    ASSERT_EQ(0, wps_derive_keys(&r));
    EXPECT_EQ(hexOf(e.authkey, 32), hexOf(r.authkey, 32));
    EXPECT_EQ(hexOf(e.emsk, 32), hexOf(r.emsk, 32));
}

TEST(WpsKeys, PasswordHalvesAndHashCommitments) {
    Session s;
    const Bytes authkey = seq(0x40, 32);
    memcpy(s.authkey, authkey.data(), 32);
    struct Case {
        const char *pin;
        const char *psk1;
        const char *psk2;
    };
    // Python: hmac(authkey, pin[:(len+1)//2]) and hmac(authkey, pin[(len+1)//2:]), 16 bytes each.
    const Case cases[] = {
        {"12345670", "4a61437356b09fbf0aa91c55d912149a", "b1da415ce996379afa2eeecda96ab5bf"},
        {"1234567", "4a61437356b09fbf0aa91c55d912149a", "51e0b92a75618e2d76ea5f3e61fb9f05"},
    };
    // The PIN is split at (len+1)/2. "12345670" becomes "1234" and "5670", and "1234567" becomes
    // "1234" and "567", so both cases share PSK1.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pin);
        ASSERT_EQ(0, wps_derive_psk(&s, reinterpret_cast<const uint8_t *>(c.pin), strlen(c.pin)));
        EXPECT_EQ(c.psk1, hexOf(s.psk1, 16));
        EXPECT_EQ(c.psk2, hexOf(s.psk2, 16));
    }

    // Hash = HMAC(AuthKey, S || PSK || PK_E || PK_R) with both keys at full length.
    s.dh_pubkey_e = wpa_buf_alloc_copy(Bytes(192, 1).data(), 192);
    // PK_E is 192 bytes of 0x01 and PK_R is 192 bytes of 0x02, hashed together with S (16 x 0xa5)
    // and PSK 00..0f.
    s.dh_pubkey_r = wpa_buf_alloc_copy(Bytes(192, 2).data(), 192);
    const Bytes s1(16, 0xa5), psk = seq(0, 16);
    uint8_t hash[32];
    ASSERT_EQ(0, wps_compute_hash(&s, s1.data(), psk.data(), hash));
    EXPECT_EQ("2d299abecd302d60d50043f4045037412a6e43f845a7ff1d59ab66446b740767", hexOf(hash, 32));
}

TEST(WpsKeys, AuthenticatorCoversTheLastMessageAndThisOne) {
    Session s;
    memcpy(s.authkey, seq(0x40, 32).data(), 32);
    WpsBuf msg = bufOf(unhexOf("1022000107"));
    // With no last_msg there is no earlier message to chain to, so the build returns -1.
    EXPECT_EQ(-1, wps_build_authenticator(&s, msg.get())); // no last message yet
    s.last_msg = wpa_buf_alloc_copy(unhexOf("104a000110").data(), 5);
    WpsBuf out(wpa_buf_alloc(100));
    // out starts with the message itself, so the Authenticator attribute is appended after it.
    wpa_buf_put_buf(out.get(), msg.get());
    // The appended attribute is a 4-byte header with length 8, followed by the first 8 bytes of
    // HMAC(AuthKey, last_msg || message).
    ASSERT_EQ(0, wps_build_authenticator(&s, out.get()));
    // Python: hmac(authkey, last + msg)[:8]
    EXPECT_EQ("1022000107"
              "10050008"
              "fc8635412bece77c",
              hexOf(bytesOf(out.get())));

    wps_attribute_table t;
    ASSERT_EQ(0, wps_parse_attributes(out.get(), &t));
    // Parsing yields t.authenticator as a pointer to the attribute's value inside out, which the
    // check compares against.
    EXPECT_EQ(0, wps_check_authenticator(&s, t.authenticator, out.get()));
    // Another last message, a changed byte or a missing attribute fail.
    wpa_buf_mhead(out.get())[4] ^= 1;
    EXPECT_EQ(-1, wps_check_authenticator(&s, t.authenticator, out.get()));
    wpa_buf_mhead(out.get())[4] ^= 1;
    // A null attribute pointer, as when parsing finds no Authenticator, is refused.
    EXPECT_EQ(-1, wps_check_authenticator(&s, nullptr, out.get()));
    wpa_buf_free(s.last_msg);
    s.last_msg = nullptr;
    // Once last_msg is freed and cleared, the same valid message fails because nothing precedes
    // it.
    EXPECT_EQ(-1, wps_check_authenticator(&s, t.authenticator, out.get()));
}

TEST(WpsKeys, EncryptedSettingsDecryptAndCheckTheKeyWrapAuthenticator) {
    Session s;
    memcpy(s.authkey, seq(0x40, 32).data(), 32);
    memcpy(s.keywrapkey, seq(0x10, 16).data(), 16);
    // python3-cryptography: AES-128-CBC(KeyWrapKey, IV f0..ff) of R-SNonce1 (16 x 0x33) and
    // its Key Wrap Authenticator, padded with 16 bytes of 0x10.
    const Bytes encr =
        unhexOf("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff06efd10e71e21a109d77a06a6b5ad4a442c2b0b6f37ca192d6"
                "e5afcde0e8daa933d85202a1977ea950b737fd1fc8eb42");
    // encr is the 16-byte IV followed by 48 bytes of ciphertext, 64 bytes in all.
    WpsBuf plain(wps_decrypt_settings(&s, encr.data(), encr.size()));
    ASSERT_NE(nullptr, plain);
    // The plaintext is 20 bytes of R-SNonce1 (4-byte header + 16) and 12 bytes of Key Wrap
    // Authenticator (4-byte header + 8), with the padding stripped.
    EXPECT_EQ("103f001033333333333333333333333333333333101e0008107baf62ba0173dc",
              hexOf(bytesOf(plain.get())));
    wps_attribute_table t;
    ASSERT_EQ(0, wps_parse_attributes(plain.get(), &t));
    EXPECT_EQ(0, wps_check_key_wrap_authenticator(&s, plain.get(), t.key_wrap_auth));

    // A Key Wrap Authenticator that is not the last attribute is refused.
    WpsBuf moved(wpa_buf_alloc(64));
    // The attributes are reordered: the 12 Key Wrap Authenticator bytes come first, then the 20
    // nonce bytes, so both still parse.
    wpa_buf_put_data(moved.get(), wpa_buf_head(plain.get()) + 20, 12);
    wpa_buf_put_data(moved.get(), wpa_buf_head(plain.get()), 20);
    ASSERT_EQ(0, wps_parse_attributes(moved.get(), &t));
    EXPECT_EQ(-1, wps_check_key_wrap_authenticator(&s, moved.get(), t.key_wrap_auth));

    // Lengths: IV only, not a block multiple, and a wrong key (bad padding) fail.
    EXPECT_EQ(nullptr, wps_decrypt_settings(&s, encr.data(), 16));
    EXPECT_EQ(nullptr, wps_decrypt_settings(&s, encr.data(), 40));
    s.keywrapkey[0] ^= 1;
    WpsBuf wrong(wps_decrypt_settings(&s, encr.data(), encr.size()));
    // A flipped key usually fails on padding and returns null. If the padding happens to look
    // valid, the garbage must still fail the Key Wrap Authenticator check, so either outcome
    // passes.
    if (wrong != nullptr) {
        ASSERT_EQ(0, wps_parse_attributes(wrong.get(), &t));
        EXPECT_EQ(-1, wps_check_key_wrap_authenticator(&s, wrong.get(), t.key_wrap_auth));
    }
}

TEST(WpsKeys, EncryptedSettingsArePaddedAndUseAFreshIv) {
    Session s;
    memcpy(s.keywrapkey, seq(0x10, 16).data(), 16);
    WpsBuf plain = bufOf(Bytes(32, 0x44));
    WpsBuf a(wpa_buf_alloc(200)), b(wpa_buf_alloc(200));
    ASSERT_EQ(0, wps_build_encr_settings(&s, a.get(), plain.get()));
    ASSERT_EQ(0, wps_build_encr_settings(&s, b.get(), plain.get()));
    // 32 bytes gain a whole block of 0x10: the value is IV + 48 bytes.
    ASSERT_EQ(4u + 64u, wpa_buf_len(a.get()));
    EXPECT_EQ("10180040", hexOf(wpa_buf_head(a.get()), 4));
    // Two builds of the same plaintext must start with different IVs.
    EXPECT_NE(hexOf(wpa_buf_head(a.get()) + 4, 16), hexOf(wpa_buf_head(b.get()) + 4, 16));
    // Decrypting the built value must return exactly the 32 original bytes.
    WpsBuf back(wps_decrypt_settings(&s, wpa_buf_head(a.get()) + 4, 64));
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(hexOf(Bytes(32, 0x44)), hexOf(bytesOf(back.get())));
    // Without room nothing is written.
    WpsBuf small(wpa_buf_alloc(60));
    // The buffer holds 60 bytes, but 4 + 64 = 68 are needed, so the build fails.
    EXPECT_EQ(-1, wps_build_encr_settings(&s, small.get(), plain.get()));
    // A failed build leaves no partial header behind.
    EXPECT_EQ(0u, wpa_buf_len(small.get()));
}

TEST(WpsPin, ChecksumDigits) {
    // Digit sums by hand: from the right, odd positions count three times.
    const struct {
        unsigned pin7, digit;
    } cases[] = {{1234567, 0}, {0, 0},       {9999999, 5}, {1000000, 7}, {5555555, 5},
                 {3141592, 7}, {2718281, 9}, {8, 6},       {1, 7}};
    // Worked case: 1234567 from the right weighs 7·3 + 6 + 5·3 + 4 + 3·3 + 2 + 1·3 = 60, so the
    // digit is 0. For 8 the sum is 24, giving 6.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pin7);
        EXPECT_EQ(c.digit, wps_pin_checksum(c.pin7));
        const unsigned pin8 = c.pin7 * 10 + c.digit;
        // pin8 appends the expected digit and must pass. The following wrong digit, (digit+1)%10,
        // wraps 9 to 0, so 2718281 is also tried as 27182810.
        EXPECT_TRUE(wps_pin_checksum_ok(pin8));
        // Changing only the last digit makes it invalid.
        EXPECT_FALSE(wps_pin_checksum_ok(c.pin7 * 10 + (c.digit + 1) % 10));
    }
}

TEST(WpsPin, GeneratedPinsHaveValidChecksums) {
    std::set<int> seen;
    // Each of 50 draws must be an 8-digit-range value with a valid checksum. Requiring more than
    // 40 distinct values tolerates a few chance repeats.
    for (int i = 0; i < 50; i++) {
        const int pin = wps_pin_generate();
        ASSERT_GE(pin, 0);
        ASSERT_LE(pin, 99999999);
        EXPECT_TRUE(wps_pin_checksum_ok(static_cast<unsigned>(pin)));
        seen.insert(pin);
    }
    EXPECT_GT(seen.size(), 40u);
}

TEST(WpsPin, PinTextIsFourOrEightDigits) {
    for (const char *good : {"1234", "12345670", "00000000"})
        EXPECT_TRUE(wps_pin_text_is_valid(good)) << good;
    // Rejected inputs cover 3 and 9 digits, a letter, empty text, a space, 7 digits and a sign.
    // Length must be exactly 4 or 8 digits.
    for (const char *bad : {"123", "123456789", "1234a678", "", "12 4", "1234567", "-123"})
        EXPECT_FALSE(wps_pin_text_is_valid(bad)) << bad;
    // A null pointer is refused rather than read.
    EXPECT_FALSE(wps_pin_text_is_valid(nullptr));
}

TEST(WpsUuid, FromMacTextAndNil) {
    // Python: sha1(namespace + mac)[:16] with the version and variant bits set.
    const struct {
        const char *mac;
        const char *uuid;
    } cases[] = {
        {"020000000001", "d4c48495-1b46-5f88-9df0-25af35ca35f7"},
        {"001122334455", "6e7876b9-6355-525c-8fa9-d623cf06a415"},
        {"ffffffffffff", "328ca657-e0fa-546e-bae7-d39005da9013"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mac);
        uint8_t uuid[16], back[16];
        // The MAC text is unhexed to 6 bytes. The UUID is formatted, parsed back, and must match
        // byte for byte.
        ASSERT_EQ(0, uuid_from_mac(unhexOf(c.mac).data(), uuid));
        char txt[37];
        ASSERT_EQ(0, uuid_to_text(uuid, txt, sizeof(txt)));
        EXPECT_STREQ(c.uuid, txt);
        ASSERT_EQ(0, uuid_from_text(c.uuid, back));
        EXPECT_EQ(0, memcmp(uuid, back, 16));
        EXPECT_FALSE(uuid_is_nil(uuid));
    }
    uint8_t uuid[16] = {};
    EXPECT_TRUE(uuid_is_nil(uuid));
    // 36 characters need 37 bytes with the terminator, so the 36-byte buffer is refused.
    char small[36];
    EXPECT_EQ(-1, uuid_to_text(uuid, small, sizeof(small)));
    char exact[37];
    ASSERT_EQ(0, uuid_to_text(uuid, exact, sizeof(exact)));
    EXPECT_EQ(36u, strlen(exact));
    // Rejected forms: no dashes, one digit short, one too many, '+' where a dash goes, a non-hex
    // 'g', and empty text.
    for (const char *bad : {"d4c484951b465f889df025af35ca35f7", "d4c48495-1b46-5f88-9df0-25af35ca35f",
                            "d4c48495-1b46-5f88-9df0-25af35ca35f7a", "d4c48495-1b46-5f88-9df0+25af35ca35f7",
                            "g4c48495-1b46-5f88-9df0-25af35ca35f7", ""})
        EXPECT_EQ(-1, uuid_from_text(bad, uuid)) << bad;
}

TEST(WpsConfigMethods, TextTokens) {
    const struct {
        const char *text;
        uint16_t bits;
    } cases[] = {
        {"virtual_push_button keypad", 0x0380},
        {"", 0x3108},
        {nullptr, 0x3108},
        {"label display", 0x000c},
        {"physical_display", 0x4008},
        {"ethernet ext_nfc_token int_nfc_token nfc_interface p2ps", 0x1072},
        {"push_button", 0x0080},
        {"unknown", 0},
    };
    // Empty text and null give the same nonzero default, while an unknown token gives 0. The
    // default applies only when there are no tokens at all, not when the tokens are unrecognized.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(none)");
        EXPECT_EQ(c.bits, wps_config_methods_from_text(c.text));
    }
}

TEST(WpsMessages, AckAndNackCarryBothNoncesAndTheConfigurationError) {
    Session s;
    memcpy(s.nonce_e, seq(0x10, 16).data(), 16);
    memcpy(s.nonce_r, seq(0x20, 16).data(), 16);
    s.config_error = WPS_CFG_DEV_PASSWORD_AUTH_FAILURE;
    // Both messages are built from the same Session. They differ only in message type (0x0d vs
    // 0x0e) and in the NACK's two-byte Configuration Error, 18 big-endian, taken from
    // config_error.
    WpsBuf ack(wps_build_wsc_ack(&s));
    WpsBuf nack(wps_build_wsc_nack(&s));
    ASSERT_NE(nullptr, ack);
    ASSERT_NE(nullptr, nack);
    // The same vendor extension closes both messages.
    const Bytes v2 = attr(ATTR_VENDOR_EXT, {0x00, 0x37, 0x2a, 0x00, 0x01, 0x20});
    EXPECT_EQ(
        hexOf(cat({attr(ATTR_VERSION, {0x10}), attr(ATTR_MSG_TYPE, {0x0d}),
                   attr(ATTR_ENROLLEE_NONCE, seq(0x10, 16)), attr(ATTR_REGISTRAR_NONCE, seq(0x20, 16)), v2})),
        hexOf(bytesOf(ack.get())));
    EXPECT_EQ(hexOf(cat({attr(ATTR_VERSION, {0x10}), attr(ATTR_MSG_TYPE, {0x0e}),
                         attr(ATTR_ENROLLEE_NONCE, seq(0x10, 16)), attr(ATTR_REGISTRAR_NONCE, seq(0x20, 16)),
                         attr(ATTR_CONFIG_ERROR, {0, 18}), v2})),
              hexOf(bytesOf(nack.get())));
}

struct Recorded {
    std::vector<int> events;
    wps_event_data last{};
};

// ctx is the Recorded set as cb_ctx. Every event type is appended in order, and the latest
// non-null record overwrites last.
void record(void *ctx, wps_event event, const wps_event_data *data) {
    auto *r = static_cast<Recorded *>(ctx);
    r->events.push_back(event);
    if (data != nullptr) r->last = *data;
}

TEST(WpsEvents, SendersReachTheHookWithTheirRecords) {
    Recorded r;
    wps_device_context wps{};
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 7};
    // event_cb is still null here, so the first call leaves r untouched.
    wps_event_send_fail(&wps, mac, WPS_M4, 18, 2); // no hook: nothing happens
    wps.event_cb = record;
    wps.cb_ctx = &r;
    wps_event_send_fail(&wps, mac, WPS_M4, 18, 2);
    EXPECT_EQ(WPS_M4, r.last.fail.msg);
    EXPECT_EQ(18, r.last.fail.config_error);
    EXPECT_EQ(2, r.last.fail.error_indication);
    EXPECT_EQ(0, memcmp(mac, r.last.fail.peer_macaddr, 6));
    wps_event_send_pwd_auth_fail(&wps, 1, 2, mac);
    EXPECT_EQ(1, r.last.pwd_auth_fail.enrollee);
    EXPECT_EQ(2, r.last.pwd_auth_fail.part);
    wps_event_send_success(&wps, mac);
    wps_event_send_pbc_overlap(&wps);
    wps_event_send_pbc_timeout(&wps);
    wps_event_send_pbc_active(&wps);
    wps_event_send_pbc_disable(&wps);
    wps_event_send_ap_pin_success(&wps);
    // There are eight entries for the eight calls made after the hook was set, in call order.
    EXPECT_EQ((std::vector<int>{1, 3, 2, 4, 5, 6, 7, 14}), r.events);

    // Codes 0 to 3 have names, and 4 falls through to "Unknown".
    EXPECT_STREQ("No Error", wps_error_indication_name(0));
    EXPECT_STREQ("TKIP Only Prohibited", wps_error_indication_name(1));
    EXPECT_STREQ("WEP Prohibited", wps_error_indication_name(2));
    EXPECT_STREQ("Authentication Failure", wps_error_indication_name(3));
    EXPECT_STREQ("Unknown", wps_error_indication_name(4));
}

} // namespace
