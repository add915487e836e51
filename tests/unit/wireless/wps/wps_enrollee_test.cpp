// The enrollee side of a WPS run against a registrar scripted in this test. The registrar
// is written from the public protocol with its own arithmetic (OpenSSL big numbers on the
// 1536-bit MODP group of RFC 3526, HMAC-SHA-256, AES-128-CBC), so a run that completes
// shows that both sides agree on every key, hash and authenticator, not only that the
// code agrees with itself.
#include "wireless/core/wpabuf.h"
#include "wireless/core/wps_credential.h"
#include "wireless/crypto/random_pool.h"
#include "wireless/wps/wps.h"
#include "wireless/wps/wps_session.h"

#include "wps_test_util.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <map>

namespace {

// The prime of the Diffie-Hellman group as hex, parsed by BN_hex2bn in both keyPair and m2; every
// public key and shared secret of this group is written as exactly 192 big-endian bytes.
const char kPrime[] = "ffffffffffffffffc90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74"
                      "020bbea63b139b22514a08798e3404ddef9519b3cd3a431b302b0a6df25f1437"
                      "4fe1356d6d51c245e485b576625e7ec6f44c42e9a637ed6b0bff5cb6f406b7ed"
                      "ee386bfb5a899fa5ae9f24117c4b1fe649286651ece45b3dc2007cb8a163bf05"
                      "98da48361c55d39a69163fa8fd24cf5f83655d23dca3ad961c62f356208552bb"
                      "9ed529077096966d670c354e4abc9804f1746c08ca237327ffffffffffffffff";

// The station enrollee's own address; credential() also writes it into every Credential the
// registrar hands out.
const Bytes kStaMac = {0x02, 0x00, 0x00, 0x00, 0x0a, 0x01};
// The peer address given to every session in start, and the own address of an enrollee built in
// access point mode.
const Bytes kApMac = {0x02, 0x00, 0x00, 0x00, 0x0b, 0x02};
// A Vendor Extension attribute appended, unchanged, as the last attribute of every message the
// scripted registrar builds.
const Bytes kV2 = attr(ATTR_VENDOR_EXT, {0x00, 0x37, 0x2a, 0x00, 0x01, 0x20});

// ---- the test registrar's own primitives ----

Bytes hmac256(const Bytes &key, const Bytes &data) {
    // HMAC-SHA-256 always yields 32 bytes, so the output length that OpenSSL writes back is not
    // read again.
    uint8_t out[32];
    unsigned int len = sizeof(out);
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &len);
    return Bytes(out, out + 32);
}

// Precondition: n must not exceed b.size(), or the end iterator runs past the vector.
Bytes first(const Bytes &b, size_t n) {
    return Bytes(b.begin(), b.begin() + static_cast<long>(n));
}

// Padding is switched off, so input must be a whole number of 16-byte blocks; encrypt adds its own
// padding and decrypt strips it. The output gets one spare block of room and is then cut to what
// Update and Final actually wrote.
Bytes aesCbc(bool enc, const Bytes &key, const Bytes &iv, const Bytes &in) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data(), enc ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    Bytes out(in.size() + 16);
    int n = 0, m = 0;
    EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// The registrar's nonces and IVs come from OpenSSL's generator, independent of the random source
// the enrollee uses.
Bytes random(size_t n) {
    Bytes b(n);
    RAND_bytes(b.data(), static_cast<int>(n));
    return b;
}

// Attribute walk of the test: every value of every type, in order.
using Tlvs = std::map<uint16_t, std::vector<Bytes>>;

// Each attribute is a 2-byte big-endian type, a 2-byte big-endian length and the value. Example:
// 10 4a 00 01 10 gives type 0x104a with value {0x10} and moves pos to 5. A truncated last
// attribute stops the walk, and the EXPECT then reports that pos did not reach the end. Repeated
// types keep every value in order.
Tlvs walk(const Bytes &msg) {
    Tlvs out;
    size_t pos = 0;
    while (pos + 4 <= msg.size()) {
        const uint16_t type = static_cast<uint16_t>(msg[pos] << 8 | msg[pos + 1]);
        const size_t len = static_cast<size_t>(msg[pos + 2] << 8 | msg[pos + 3]);
        if (pos + 4 + len > msg.size()) break;
        out[type].push_back(
            Bytes(msg.begin() + static_cast<long>(pos + 4), msg.begin() + static_cast<long>(pos + 4 + len)));
        pos += 4 + len;
    }
    EXPECT_EQ(pos, msg.size()) << "attribute stream does not end on an attribute";
    return out;
}

// A missing attribute gives an empty value, so comparing its hex against an expected string fails
// instead of crashing; for a repeated type the last value wins.
Bytes val(const Tlvs &t, uint16_t type) {
    auto it = t.find(type);
    return it == t.end() ? Bytes{} : it->second.back();
}

// Deleter so that Bn frees OpenSSL big numbers on every return path.
struct BnFree {
    void operator()(BIGNUM *b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// A registrar that follows the protocol step by step; failures are reported through
// gtest so that a broken message from the enrollee shows where it broke.
struct ScriptedRegistrar {
    // The password this registrar proves and checks; tests change it to make the two sides
    // disagree.
    std::string pin = "12345670";
    // Sent as the Device Password ID of M2.
    uint16_t dpid = DEV_PW_DEFAULT;
    Bytes uuidR = Bytes(16, 0x77);
    // n2 is drawn once per registrar, so M2D, M2 and a NACK from the same registrar all carry the
    // same registrar nonce. last holds the previous message, whose bytes the next Authenticator is
    // chained over.
    Bytes n1, n2 = random(16), macE, pkE, pkR, authKey, kwk, last;
    // The secret nonces committed to in R-Hash1 and R-Hash2 of M4 and revealed later, R-SNonce1 in
    // M4 and R-SNonce2 in M6.
    Bytes eHash1, eHash2, rs1 = random(16), rs2 = random(16);
    Bytes m7Settings; // decrypted settings of M7
    std::vector<Bytes> credentials;

    // Splits the PIN at (size + 1) / 2, so eight digits give halves of 4 and 4 and seven
    // characters give 4 and 3. Each PSK is the first 16 bytes of HMAC over its half, which needs
    // authKey and so is only meaningful after m2.
    Bytes psk(int part) const {
        const size_t half = (pin.size() + 1) / 2;
        const Bytes pw = text(pin);
        const Bytes h = part == 1 ? Bytes(pw.begin(), pw.begin() + static_cast<long>(half))
                                  : Bytes(pw.begin() + static_cast<long>(half), pw.end());
        return first(hmac256(authKey, h), 16);
    }

    // The same formula serves both to build R-Hash1/2 and to check the enrollee's E-Hash1/2, with
    // the enrollee key before the registrar key in both cases.
    Bytes commitment(const Bytes &s, int part) const {
        return hmac256(authKey, cat({s, psk(part), pkE, pkR}));
    }

    // Appends the first 8 bytes of HMAC over the previous message followed by this body, then
    // stores the whole result as last, so that the check of the enrollee's reply chains over it.
    Bytes authenticate(const Bytes &body) {
        Bytes out = cat({body, attr(ATTR_AUTHENTICATOR, first(hmac256(authKey, cat({last, body})), 8))});
        last = out;
        return out;
    }

    // The last 12 bytes must be a 4-byte attribute header followed by the 8-byte Authenticator
    // value. On a too-short message ASSERT_GE returns from this method only. The whole message,
    // Authenticator included, becomes the link for the next authenticate.
    void checkAuthenticator(const Bytes &msg) {
        ASSERT_GE(msg.size(), 12u);
        const Bytes body(msg.begin(), msg.end() - 12);
        EXPECT_EQ("10050008", hexOf(&msg[msg.size() - 12], 4));
        EXPECT_EQ(hexOf(first(hmac256(authKey, cat({last, body})), 8)), hexOf(&msg[msg.size() - 8], 8));
        last = msg;
    }

    // The Key Wrap Authenticator covers the plaintext attributes, then PKCS#7-style padding brings
    // the length up to whole blocks. For example 20 bytes get 12 bytes of value 12, and 32 bytes
    // get a full extra block of 16. A fresh random IV goes in front of the ciphertext.
    Bytes encrypt(const Bytes &plainNoKwa) {
        const Bytes plain =
            cat({plainNoKwa, attr(ATTR_KEY_WRAP_AUTH, first(hmac256(authKey, plainNoKwa), 8))});
        const size_t pad = 16 - plain.size() % 16;
        const Bytes padded = cat({plain, Bytes(pad, static_cast<uint8_t>(pad))});
        const Bytes iv = random(16);
        return attr(ATTR_ENCR_SETTINGS, cat({iv, aesCbc(true, kwk, iv, padded)}));
    }

    // Needs at least an IV and one block. The returned plaintext keeps its Key Wrap Authenticator
    // attribute, so a walk over it sees that attribute as well.
    Bytes decrypt(const Bytes &value) {
        if (value.size() < 32) {
            ADD_FAILURE() << "encrypted settings too short";
            return {};
        }
        Bytes plain = aesCbc(false, kwk, first(value, 16), Bytes(value.begin() + 16, value.end()));
        const uint8_t pad = plain.back();
        EXPECT_TRUE(pad >= 1 && pad <= 16);
        plain.resize(plain.size() - pad);
        const Bytes body(plain.begin(), plain.end() - 12);
        EXPECT_EQ(hexOf(first(hmac256(authKey, body), 8)), hexOf(Bytes(plain.end() - 8, plain.end())));
        return plain;
    }

    // The device attributes shared by M2 and M2D.
    Bytes deviceGroup() const {
        return cat({attr(ATTR_MANUFACTURER, text("Registrar Maker")), attr(ATTR_MODEL_NAME, text("Reg")),
                    attr(ATTR_MODEL_NUMBER, text("1")), attr(ATTR_SERIAL_NUMBER, text("42")),
                    attr(ATTR_PRIMARY_DEV_TYPE, {0, 6, 0, 0x50, 0xf2, 4, 0, 1}),
                    attr(ATTR_DEV_NAME, text("reg"))});
    }

    // The registrar's key pair, drawn once: x and 2^x mod p.
    Bytes priv;
    // Drawn only once, so a test can call it before m2 and hash a public key that m2 will later
    // use unchanged. x has 1500 random bits, and the public key is padded to 192 bytes.
    void keyPair() {
        if (!priv.empty()) return;
        BIGNUM *raw = nullptr;
        BN_hex2bn(&raw, kPrime);
        Bn p(raw), g(BN_new()), x(BN_new()), pub(BN_new());
        std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
        BN_set_word(g.get(), 2);
        BN_rand(x.get(), 1500, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
        BN_mod_exp(pub.get(), g.get(), x.get(), p.get(), ctx.get());
        priv.assign(static_cast<size_t>(BN_num_bytes(x.get())), 0);
        BN_bn2bin(x.get(), priv.data());
        pkR.assign(192, 0);
        BN_bn2binpad(pub.get(), pkR.data(), 192);
    }

    // Records N1, the MAC address and PKE from M1, and sets last to M1 so that the Authenticator
    // of M2 covers M1.
    Bytes m2(const Bytes &m1) {
        const Tlvs t = walk(m1);
        EXPECT_EQ("04", hexOf(val(t, ATTR_MSG_TYPE)));
        n1 = val(t, ATTR_ENROLLEE_NONCE);
        macE = val(t, ATTR_MAC_ADDR);
        pkE = val(t, ATTR_PUBLIC_KEY);
        EXPECT_EQ(192u, pkE.size());
        last = m1;

        // DHKey is SHA-256 of pkE^x mod p padded to 192 bytes, and KDK is HMAC(DHKey, N1 || MAC ||
        // N2).
        keyPair();
        BIGNUM *raw = nullptr;
        BN_hex2bn(&raw, kPrime);
        Bn p(raw), x(BN_bin2bn(priv.data(), static_cast<int>(priv.size()), nullptr)),
            peer(BN_bin2bn(pkE.data(), 192, nullptr)), secret(BN_new());
        std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
        BN_mod_exp(secret.get(), peer.get(), x.get(), p.get(), ctx.get());
        Bytes dh(192);
        BN_bn2binpad(secret.get(), dh.data(), 192);
        uint8_t dhkey[32];
        SHA256(dh.data(), dh.size(), dhkey);
        const Bytes kdk = hmac256(Bytes(dhkey, dhkey + 32), cat({n1, macE, n2}));
        Bytes keys;
        // Three rounds of HMAC, each over a 4-byte counter, the label and a 4-byte trailer, give
        // 96 bytes. Only the first 48 are used: bytes 0 to 31 as authKey and 32 to 47 as the key
        // wrap key.
        for (uint8_t i = 1; i <= 3; i++)
            keys = cat({keys, hmac256(kdk, cat({{0, 0, 0, i},
                                                text("Wi-Fi Easy and Secure Key Derivation"),
                                                {0, 0, 0x02, 0x80}}))});
        authKey = first(keys, 32);
        kwk = Bytes(keys.begin() + 32, keys.begin() + 48);

        return authenticate(
            cat({attr(ATTR_VERSION, {0x10}), attr(ATTR_MSG_TYPE, {WPS_M2}), attr(ATTR_ENROLLEE_NONCE, n1),
                 attr(ATTR_REGISTRAR_NONCE, n2), attr(ATTR_UUID_R, uuidR), attr(ATTR_PUBLIC_KEY, pkR),
                 attr(ATTR_AUTH_TYPE_FLAGS, {0, 0x23}), attr(ATTR_ENCR_TYPE_FLAGS, {0, 0x0d}),
                 attr(ATTR_CONN_TYPE_FLAGS, {1}), attr(ATTR_CONFIG_METHODS, {0x01, 0x08}), deviceGroup(),
                 attr(ATTR_RF_BANDS, {1}), attr(ATTR_ASSOC_STATE, {0, 0}), attr(ATTR_CONFIG_ERROR, {0, 0}),
                 attr(ATTR_DEV_PASSWORD_ID, {static_cast<uint8_t>(dpid >> 8), static_cast<uint8_t>(dpid)}),
                 attr(ATTR_OS_VERSION, {0x80, 0, 0, 1}), kV2}));
    }

    // No key exchange and no Authenticator, and last is left alone; it only picks up N1 so that it
    // can be echoed back. Its Config Methods are the value that the M2D event is expected to
    // report.
    Bytes m2d(const Bytes &m1) {
        const Tlvs t = walk(m1);
        n1 = val(t, ATTR_ENROLLEE_NONCE);
        return cat({attr(ATTR_VERSION, {0x10}), attr(ATTR_MSG_TYPE, {WPS_M2D}), attr(ATTR_ENROLLEE_NONCE, n1),
                    attr(ATTR_REGISTRAR_NONCE, n2), attr(ATTR_UUID_R, uuidR),
                    attr(ATTR_AUTH_TYPE_FLAGS, {0, 0x23}), attr(ATTR_ENCR_TYPE_FLAGS, {0, 0x0d}),
                    attr(ATTR_CONN_TYPE_FLAGS, {1}), attr(ATTR_CONFIG_METHODS, {0x01, 0x08}), deviceGroup(),
                    attr(ATTR_RF_BANDS, {1}), attr(ATTR_ASSOC_STATE, {0, 0}), attr(ATTR_CONFIG_ERROR, {0, 0}),
                    attr(ATTR_OS_VERSION, {0x80, 0, 0, 1}), kV2});
    }

    // Checks that M3 echoes this registrar's N2 and that its Authenticator chains over M2, then
    // keeps E-Hash1 and E-Hash2 for the checks in m6 and m8.
    Bytes m4(const Bytes &m3) {
        const Tlvs t = walk(m3);
        EXPECT_EQ("07", hexOf(val(t, ATTR_MSG_TYPE)));
        EXPECT_EQ(hexOf(n2), hexOf(val(t, ATTR_REGISTRAR_NONCE)));
        checkAuthenticator(m3);
        eHash1 = val(t, ATTR_E_HASH1);
        eHash2 = val(t, ATTR_E_HASH2);
        return authenticate(
            cat({attr(ATTR_VERSION, {0x10}), attr(ATTR_MSG_TYPE, {WPS_M4}), attr(ATTR_ENROLLEE_NONCE, n1),
                 attr(ATTR_R_HASH1, commitment(rs1, 1)), attr(ATTR_R_HASH2, commitment(rs2, 2)),
                 encrypt(attr(ATTR_R_SNONCE1, rs1)), kV2}));
    }

    // Decrypts M5 and checks that the revealed E-SNonce1 reproduces E-Hash1 from M3 under this
    // registrar's PSK1.
    Bytes m6(const Bytes &m5) {
        const Tlvs t = walk(m5);
        EXPECT_EQ("09", hexOf(val(t, ATTR_MSG_TYPE)));
        checkAuthenticator(m5);
        const Tlvs e = walk(decrypt(val(t, ATTR_ENCR_SETTINGS)));
        EXPECT_EQ(hexOf(eHash1), hexOf(commitment(val(e, ATTR_E_SNONCE1), 1)))
            << "E-Hash1 does not prove PSK1";
        // R-Hash2 was sent in M4 and is built from rs2 as it stood then, so changing rs2 between
        // m4 and m6 makes this R-SNonce2 fail the enrollee's check.
        return authenticate(cat({attr(ATTR_VERSION, {0x10}), attr(ATTR_MSG_TYPE, {WPS_M6}),
                                 attr(ATTR_ENROLLEE_NONCE, n1), encrypt(attr(ATTR_R_SNONCE2, rs2)), kV2}));
    }

    // Keeps the decrypted M7 settings for tests that inspect what an access point gives out.
    Bytes m8(const Bytes &m7) {
        const Tlvs t = walk(m7);
        EXPECT_EQ("0b", hexOf(val(t, ATTR_MSG_TYPE)));
        checkAuthenticator(m7);
        m7Settings = decrypt(val(t, ATTR_ENCR_SETTINGS));
        const Tlvs e = walk(m7Settings);
        EXPECT_EQ(hexOf(eHash2), hexOf(commitment(val(e, ATTR_E_SNONCE2), 2)))
            << "E-Hash2 does not prove PSK2";
        Bytes settings;
        // Each credential goes into its own Credential attribute; with no credentials the
        // encrypted settings hold only the Key Wrap Authenticator.
        for (const Bytes &c : credentials)
            settings = cat({settings, attr(ATTR_CRED, c)});
        return authenticate(cat({attr(ATTR_VERSION, {0x10}), attr(ATTR_MSG_TYPE, {WPS_M8}),
                                 attr(ATTR_ENROLLEE_NONCE, n1), encrypt(settings), kV2}));
    }

    // Unauthenticated; carries both nonces and the error code as a big-endian 2-byte value.
    Bytes nack(uint16_t err) const {
        return cat({attr(ATTR_VERSION, {0x10}), attr(ATTR_MSG_TYPE, {WPS_WSC_NACK}),
                    attr(ATTR_ENROLLEE_NONCE, n1), attr(ATTR_REGISTRAR_NONCE, n2),
                    attr(ATTR_CONFIG_ERROR, {static_cast<uint8_t>(err >> 8), static_cast<uint8_t>(err)}),
                    kV2});
    }
};

// Builds the body of one Credential attribute, with network index 1 and the station's own MAC
// address.
Bytes credential(const std::string &ssid, uint16_t auth, uint16_t encr, const std::string &key) {
    return cat({attr(ATTR_NETWORK_INDEX, {1}), attr(ATTR_SSID, text(ssid)),
                attr(ATTR_AUTH_TYPE, {static_cast<uint8_t>(auth >> 8), static_cast<uint8_t>(auth)}),
                attr(ATTR_ENCR_TYPE, {static_cast<uint8_t>(encr >> 8), static_cast<uint8_t>(encr)}),
                attr(ATTR_NETWORK_KEY, text(key)), attr(ATTR_MAC_ADDR, kStaMac)});
}

// Keeps a copy of the event data, since the callback's pointer is used only during the call.
struct Event {
    wps_event type;
    wps_event_data data;
};

// The enrollee under test: its WPS context, the hooks' records and the run.
struct Enrollee {
    // Zero-initialised, and filled in by the constructor before any session is created from it.
    wps_device_context wps{};
    std::vector<Event> events;
    std::vector<wps_credential_record> creds;
    std::vector<std::string> raws;
    // Returned by the credential hook for every credential; the tests show 0 leads to WSC_Done and
    // -1 or -2 to WSC_NACK.
    int credResult = 0;
    wps_session *run = nullptr;
    // The device name points into this buffer, so it lives exactly as long as the Enrollee.
    char name[16] = "qmr";

    // The callbacks cast cb_ctx back to this object, so an Enrollee must not be copied or moved
    // once a session exists.
    explicit Enrollee(bool ap = false) {
        memcpy(wps.dev.mac_addr, ap ? kApMac.data() : kStaMac.data(), 6);
        memset(wps.uuid, 0x55, sizeof(wps.uuid));
        wps.dev.device_name = name;
        wps.dev.pri_dev_type[1] = 1;
        wps.dev.rf_bands = WPS_RF_24GHZ;
        wps.config_methods = 0x2388;
        wps.ap = ap ? 1 : 0;
        // Records a copy of each accepted record and the hex of its raw bytes, then returns
        // credResult to let the test steer the outcome.
        wps.cred_cb = [](void *ctx, const wps_credential_record *cred, const uint8_t *raw, size_t raw_len) {
            auto *e = static_cast<Enrollee *>(ctx);
            e->creds.push_back(*cred);
            e->raws.push_back(hexOf(raw, raw_len));
            return e->credResult;
        };
        // data may be null, in which case the stored event keeps zeroed data.
        wps.event_cb = [](void *ctx, wps_event ev, const wps_event_data *data) {
            Event e{ev, {}};
            if (data != nullptr) e.data = *data;
            static_cast<Enrollee *>(ctx)->events.push_back(e);
        };
        wps.cb_ctx = this;
    }
    // Called even when start never ran; the session API accepts a null run.
    ~Enrollee() { wps_session_destroy(run); }

    // A null pin gives pin_len 0, which is the run that sends no M3. Every session is pointed at
    // kApMac as its peer.
    void start(const char *pin, bool pbc = false, const uint8_t *pkhash = nullptr) {
        wps_session_config cfg{};
        cfg.wps = &wps;
        cfg.pin = reinterpret_cast<const uint8_t *>(pin);
        cfg.pin_len = pin ? strlen(pin) : 0;
        cfg.pbc = pbc;
        cfg.peer_addr = kApMac.data();
        cfg.peer_pubkey_hash = pkhash;
        run = wps_session_create(&cfg);
        ASSERT_NE(nullptr, run);
    }

    // The next message, which must go out with the given op code.
    Bytes next(wsc_op_code expected) {
        wsc_op_code op = WSC_UPnP;
        WpsBuf msg(wps_session_next_msg(run, &op));
        if (msg == nullptr) {
            ADD_FAILURE() << "no message";
            return {};
        }
        EXPECT_EQ(expected, op);
        return bytesOf(msg.get());
    }

    // Wraps the bytes in a buffer that lives only for this call.
    wps_process_res take(wsc_op_code op, const Bytes &msg) {
        WpsBuf b = bufOf(msg);
        return wps_session_handle_msg(run, op, b.get());
    }

    // Plain ints so that a whole event sequence compares against one vector literal.
    std::vector<int> eventTypes() const {
        std::vector<int> out;
        for (const Event &e : events)
            out.push_back(e.type);
        return out;
    }
};

// Drives the enrollee to the point where it waits for M8.
void runToM8(Enrollee &e, ScriptedRegistrar &r) {
    ASSERT_EQ(WPS_CONTINUE, e.take(WSC_MSG, r.m2(e.next(WSC_MSG))));
    ASSERT_EQ(WPS_CONTINUE, e.take(WSC_MSG, r.m4(e.next(WSC_MSG))));
    ASSERT_EQ(WPS_CONTINUE, e.take(WSC_MSG, r.m6(e.next(WSC_MSG))));
}

// A full PIN run from M1 to Done, checking M1's fields, the delivered credential and the final
// events.
TEST(WpsEnrollee, PinRunDeliversTheCredentialAndEndsWithWscDone) {
    Enrollee e;
    ScriptedRegistrar r;
    r.credentials = {credential("home", WPS_AUTH_WPA2PSK, WPS_ENCR_AES, "secret passphrase")};
    e.start("12345670");

    const Bytes m1 = e.next(WSC_MSG);
    const Tlvs t = walk(m1);
    EXPECT_EQ(hexOf(kStaMac), hexOf(val(t, ATTR_MAC_ADDR)));
    EXPECT_EQ(hexOf(Bytes(16, 0x55)), hexOf(val(t, ATTR_UUID_E)));
    // The PIN given to start goes out with the default Device Password ID.
    EXPECT_EQ("0000", hexOf(val(t, ATTR_DEV_PASSWORD_ID)));
    EXPECT_EQ("01", hexOf(val(t, ATTR_WPS_STATE)));
    // Config Methods go out as set on the context.
    EXPECT_EQ("2388", hexOf(val(t, ATTR_CONFIG_METHODS)));
    EXPECT_EQ("0023", hexOf(val(t, ATTR_AUTH_TYPE_FLAGS)));
    EXPECT_EQ("000d", hexOf(val(t, ATTR_ENCR_TYPE_FLAGS)));
    EXPECT_EQ(hexOf(text("qmr")), hexOf(val(t, ATTR_DEV_NAME)));

    ASSERT_EQ(WPS_CONTINUE, e.take(WSC_MSG, r.m2(m1)));
    ASSERT_EQ(WPS_CONTINUE, e.take(WSC_MSG, r.m4(e.next(WSC_MSG))));
    ASSERT_EQ(WPS_CONTINUE, e.take(WSC_MSG, r.m6(e.next(WSC_MSG))));
    ASSERT_EQ(WPS_CONTINUE, e.take(WSC_MSG, r.m8(e.next(WSC_MSG))));

    ASSERT_EQ(1u, e.creds.size());
    const wps_credential_record &c = e.creds[0];
    EXPECT_EQ(4u, c.ssid_len);
    EXPECT_EQ(0, memcmp(c.ssid, "home", 4));
    EXPECT_EQ(WPS_AUTH_WPA2PSK, c.auth_type);
    EXPECT_EQ(WPS_ENCR_AES, c.encr_type);
    // 17 is the length of "secret passphrase".
    EXPECT_EQ(17u, c.key_len);
    EXPECT_EQ(0, memcmp(c.key, "secret passphrase", 17));
    // The hook sees the whole Credential attribute, header included.
    EXPECT_EQ(hexOf(attr(ATTR_CRED, r.credentials[0])), e.raws[0]);
    // The raw length in bytes is half the length of its hex string.
    EXPECT_EQ(e.raws[0].size() / 2, c.cred_attr_len);

    const Tlvs done = walk(e.next(WSC_Done));
    EXPECT_EQ("0f", hexOf(val(done, ATTR_MSG_TYPE)));
    EXPECT_EQ(hexOf(r.n1), hexOf(val(done, ATTR_ENROLLEE_NONCE)));
    EXPECT_EQ(hexOf(r.n2), hexOf(val(done, ATTR_REGISTRAR_NONCE)));
    // SUCCESS is the only event of the run, and it names the peer address passed to start.
    EXPECT_EQ((std::vector<int>{WPS_EV_SUCCESS}), e.eventTypes());
    EXPECT_EQ(hexOf(kApMac), hexOf(e.events[0].data.success.peer_macaddr, 6));
    // Nothing is left to send.
    wsc_op_code op;
    EXPECT_EQ(nullptr, wps_session_next_msg(e.run, &op));
}

// The enrollee starts with PIN 99999995 but in push-button mode, while the registrar proves
// 00000000. The run completes only if both sides use the registrar's password, so the PIN given to
// start is not the one used here.
TEST(WpsEnrollee, PushButtonRunAcceptsARegistrarNamingTheDefaultPassword) {
    Enrollee e;
    ScriptedRegistrar r;
    r.pin = "00000000";
    r.dpid = DEV_PW_DEFAULT; // while we use push button (4)
    r.credentials = {credential("pbcnet", WPS_AUTH_WPA2PSK, WPS_ENCR_AES, "12345678")};
    e.start("99999995", true);
    const Bytes m1 = e.next(WSC_MSG);
    // M1 announces push button as its Device Password ID.
    EXPECT_EQ("0004", hexOf(val(walk(m1), ATTR_DEV_PASSWORD_ID)));
    ASSERT_EQ(WPS_CONTINUE, e.take(WSC_MSG, r.m2(m1)));
    ASSERT_EQ(WPS_CONTINUE, e.take(WSC_MSG, r.m4(e.next(WSC_MSG))));
    ASSERT_EQ(WPS_CONTINUE, e.take(WSC_MSG, r.m6(e.next(WSC_MSG))));
    ASSERT_EQ(WPS_CONTINUE, e.take(WSC_MSG, r.m8(e.next(WSC_MSG))));
    EXPECT_EQ(1u, e.creds.size());
    e.next(WSC_Done);
}

// handle_msg still returns WPS_CONTINUE; the refusal shows only as the NACK that follows.
TEST(WpsEnrollee, M2WithAnotherPasswordIdIsAnsweredWithNack) {
    Enrollee e;
    ScriptedRegistrar r;
    r.dpid = DEV_PW_USER_SPECIFIED;
    e.start("12345670");
    ASSERT_EQ(WPS_CONTINUE, e.take(WSC_MSG, r.m2(e.next(WSC_MSG))));
    const Tlvs nack = walk(e.next(WSC_NACK));
    EXPECT_EQ("0e", hexOf(val(nack, ATTR_MSG_TYPE)));
}

// The enrollee can check R-Hash1 once M4 reveals R-SNonce1, so the mismatch surfaces after M4. The
// NACK's Config Error 0x0012 is the 18 that the FAIL event reports.
TEST(WpsEnrollee, WrongRegistrarPinFailsAtM4WithPasswordAuthenticationFailure) {
    Enrollee e;
    ScriptedRegistrar r;
    r.pin = "11111115"; // the registrar proves another PIN
    e.start("12345670");
    ASSERT_EQ(WPS_CONTINUE, e.take(WSC_MSG, r.m2(e.next(WSC_MSG))));
    ASSERT_EQ(WPS_CONTINUE, e.take(WSC_MSG, r.m4(e.next(WSC_MSG))));
    const Tlvs nack = walk(e.next(WSC_NACK));
    EXPECT_EQ("0012", hexOf(val(nack, ATTR_CONFIG_ERROR)));
    EXPECT_EQ(hexOf(r.n2), hexOf(val(nack, ATTR_REGISTRAR_NONCE)));
    ASSERT_EQ((std::vector<int>{WPS_EV_PWD_AUTH_FAIL, WPS_EV_FAIL}), e.eventTypes());
    EXPECT_EQ(1, e.events[0].data.pwd_auth_fail.enrollee);
    EXPECT_EQ(1, e.events[0].data.pwd_auth_fail.part);
    EXPECT_EQ(WPS_M4, e.events[1].data.fail.msg);
    EXPECT_EQ(18, e.events[1].data.fail.config_error);
    // From here on only WSC_NACK goes out.
    e.next(WSC_NACK);
}

// Only the second half fails, so the PWD_AUTH_FAIL event reports part 2 and the FAIL event names
// M6.
TEST(WpsEnrollee, SecondPinHalfIsCheckedAtM6) {
    Enrollee e;
    ScriptedRegistrar r;
    e.start("12345670");
    ASSERT_EQ(WPS_CONTINUE, e.take(WSC_MSG, r.m2(e.next(WSC_MSG))));
    ASSERT_EQ(WPS_CONTINUE, e.take(WSC_MSG, r.m4(e.next(WSC_MSG))));
    r.rs2 = random(16); // R-SNonce2 no longer matches R-Hash2
    ASSERT_EQ(WPS_CONTINUE, e.take(WSC_MSG, r.m6(e.next(WSC_MSG))));
    e.next(WSC_NACK);
    ASSERT_EQ((std::vector<int>{WPS_EV_PWD_AUTH_FAIL, WPS_EV_FAIL}), e.eventTypes());
    EXPECT_EQ(2, e.events[0].data.pwd_auth_fail.part);
    EXPECT_EQ(WPS_M6, e.events[1].data.fail.msg);
}

// An M2D is acknowledged, and a later M2 from another registrar still completes the run.
TEST(WpsEnrollee, M2DThenM2FromASecondRegistrarCompletes) {
    Enrollee e;
    ScriptedRegistrar first, second;
    second.credentials = {credential("home", WPS_AUTH_WPA2PSK, WPS_ENCR_AES, "passphrase")};
    e.start("12345670");
    const Bytes m1 = e.next(WSC_MSG);
    ASSERT_EQ(WPS_CONTINUE, e.take(WSC_MSG, first.m2d(m1)));
    ASSERT_EQ((std::vector<int>{WPS_EV_M2D}), e.eventTypes());
    // 0x0108 is the Config Methods value that m2d sends.
    EXPECT_EQ(0x0108, e.events[0].data.m2d.config_methods);
    const Tlvs ack = walk(e.next(WSC_ACK));
    EXPECT_EQ("0d", hexOf(val(ack, ATTR_MSG_TYPE)));
    // The ACK echoes the M2D's registrar nonce and the enrollee's own N1.
    EXPECT_EQ(hexOf(first.n2), hexOf(val(ack, ATTR_REGISTRAR_NONCE)));
    EXPECT_EQ(hexOf(first.n1), hexOf(val(ack, ATTR_ENROLLEE_NONCE)));

    // The second registrar answers the same M1; the Authenticator still covers M1.
    ASSERT_EQ(WPS_CONTINUE, e.take(WSC_MSG, second.m2(m1)));
    ASSERT_EQ(WPS_CONTINUE, e.take(WSC_MSG, second.m4(e.next(WSC_MSG))));
    ASSERT_EQ(WPS_CONTINUE, e.take(WSC_MSG, second.m6(e.next(WSC_MSG))));
    ASSERT_EQ(WPS_CONTINUE, e.take(WSC_MSG, second.m8(e.next(WSC_MSG))));
    e.next(WSC_Done);
    EXPECT_EQ(1u, e.creds.size());
}

// Credentials with WEP encryption are dropped. A run whose only credential is WEP ends with a NACK
// and a FAIL event carrying the WEP-prohibited error indication.
TEST(WpsEnrollee, WepCredentialsAreSkippedAndAloneFailTheRun) {
    {
        SCOPED_TRACE("WEP and WPA2");
        Enrollee e;
        ScriptedRegistrar r;
        r.credentials = {credential("old", WPS_AUTH_OPEN, WPS_ENCR_WEP, "12345"),
                         credential("new", WPS_AUTH_WPA2PSK, WPS_ENCR_AES, "passphrase")};
        e.start("12345670");
        runToM8(e, r);
        ASSERT_EQ(WPS_CONTINUE, e.take(WSC_MSG, r.m8(e.next(WSC_MSG))));
        ASSERT_EQ(1u, e.creds.size());
        EXPECT_EQ(0, memcmp(e.creds[0].ssid, "new", 3));
        e.next(WSC_Done);
    }
    {
        SCOPED_TRACE("WEP only");
        Enrollee e;
        ScriptedRegistrar r;
        r.credentials = {credential("old", WPS_AUTH_OPEN, WPS_ENCR_WEP, "12345")};
        e.start("12345670");
        runToM8(e, r);
        ASSERT_EQ(WPS_CONTINUE, e.take(WSC_MSG, r.m8(e.next(WSC_MSG))));
        EXPECT_TRUE(e.creds.empty());
        e.next(WSC_NACK);
        ASSERT_EQ((std::vector<int>{WPS_EV_FAIL}), e.eventTypes());
        EXPECT_EQ(WPS_M8, e.events[0].data.fail.msg);
        EXPECT_EQ(WPS_EI_SECURITY_WEP_PROHIBITED, e.events[0].data.fail.error_indication);
    }
}

// Each case builds a fresh enrollee, so hook results do not leak from one case to the next.
TEST(WpsEnrollee, CredentialHookDecidesWhichCredentialsCount) {
    struct Case {
        int hookResult;
        wsc_op_code answer;
    };
    for (const Case &c : {Case{0, WSC_Done}, Case{-2, WSC_NACK}, Case{-1, WSC_NACK}}) {
        SCOPED_TRACE(c.hookResult);
        Enrollee e;
        e.credResult = c.hookResult;
        ScriptedRegistrar r;
        r.credentials = {credential("home", WPS_AUTH_WPA2PSK, WPS_ENCR_AES, "passphrase")};
        e.start("12345670");
        runToM8(e, r);
        ASSERT_EQ(WPS_CONTINUE, e.take(WSC_MSG, r.m8(e.next(WSC_MSG))));
        e.next(c.answer);
    }
}

// A NACK that arrives while M4 is awaited ends the run at once with WPS_FAILURE. The FAIL event
// names M3 and carries the NACK's Config Error, which is 18.
TEST(WpsEnrollee, NackWhileWaitingForM4ReportsTheRejectedM3) {
    Enrollee e;
    ScriptedRegistrar r;
    e.start("12345670");
    ASSERT_EQ(WPS_CONTINUE, e.take(WSC_MSG, r.m2(e.next(WSC_MSG))));
    e.next(WSC_MSG); // M3
    EXPECT_EQ(WPS_FAILURE, e.take(WSC_NACK, r.nack(WPS_CFG_DEV_PASSWORD_AUTH_FAILURE)));
    ASSERT_EQ((std::vector<int>{WPS_EV_FAIL}), e.eventTypes());
    EXPECT_EQ(WPS_M3, e.events[0].data.fail.msg);
    EXPECT_EQ(18, e.events[0].data.fail.config_error);
}

// keyPair runs before m2 so that the hashed key is the one M2 carries. Flipping hash[19] changes
// the last of the 20 compared bytes.
TEST(WpsEnrollee, PublicKeyHashMustMatchTheRegistrarsKey) {
    for (bool match : {true, false}) {
        SCOPED_TRACE(match);
        Enrollee e;
        ScriptedRegistrar r;
        r.keyPair();
        // The first 20 bytes of SHA-256 of the registrar's public key, as an
        // out-of-band channel hands it over.
        uint8_t hash[32];
        SHA256(r.pkR.data(), r.pkR.size(), hash);
        if (!match) hash[19] ^= 1;
        e.start("12345670", false, hash);
        ASSERT_EQ(WPS_CONTINUE, e.take(WSC_MSG, r.m2(e.next(WSC_MSG))));
        if (match) {
            // On a match the run goes on to M3.
            EXPECT_EQ("07", hexOf(val(walk(e.next(WSC_MSG)), ATTR_MSG_TYPE)));
        } else {
            EXPECT_EQ("0014", hexOf(val(walk(e.next(WSC_NACK)), ATTR_CONFIG_ERROR)));
        }
    }
}

// Each bad input must return WPS_FAILURE and leave the run waiting for M2.
TEST(WpsEnrollee, UnusableMessagesFailWithoutAnswer) {
    Enrollee e;
    ScriptedRegistrar r;
    e.start("12345670");
    const Bytes m1 = e.next(WSC_MSG);
    const Bytes m2 = r.m2(m1);
    // Garbage, a foreign N1, an unexpected type, a wrong op code.
    EXPECT_EQ(WPS_FAILURE, e.take(WSC_MSG, {0x10, 0x4a, 0x00}));
    Bytes foreign = m2;
    for (size_t i = 0; i + 20 <= foreign.size(); i++) {
        if (foreign[i] == 0x10 && foreign[i + 1] == 0x1a && foreign[i + 3] == 16) {
            foreign[i + 4] ^= 0xff;
            break;
        }
    }
    EXPECT_EQ(WPS_FAILURE, e.take(WSC_MSG, foreign));
    // A message whose type is not the one expected next.
    EXPECT_EQ(WPS_FAILURE,
              e.take(WSC_MSG, cat({attr(ATTR_MSG_TYPE, {WPS_M4}), attr(ATTR_ENROLLEE_NONCE, r.n1)})));
    // The right M2 sent under the wrong op codes.
    EXPECT_EQ(WPS_FAILURE, e.take(WSC_Start, m2));
    EXPECT_EQ(WPS_FAILURE, e.take(WSC_ACK, m2));
    // The run is still waiting for its M2 and completes with it.
    ASSERT_EQ(WPS_CONTINUE, e.take(WSC_MSG, m2));
    e.next(WSC_MSG);
}

TEST(WpsEnrollee, TamperedAuthenticatorIsAnsweredWithNack) {
    Enrollee e;
    ScriptedRegistrar r;
    e.start("12345670");
    Bytes m2 = r.m2(e.next(WSC_MSG));
    // The last byte lies in the Authenticator value, so the body is intact but the MAC no longer
    // matches. The mismatch is answered with a NACK, not with WPS_FAILURE.
    m2.back() ^= 1;
    ASSERT_EQ(WPS_CONTINUE, e.take(WSC_MSG, m2));
    e.next(WSC_NACK);
}

// With no PIN the enrollee can build no E-Hash, so after M2 it has nothing to send.
TEST(WpsEnrollee, RunWithoutPinSendsNoM3) {
    Enrollee e;
    ScriptedRegistrar r;
    e.start(nullptr);
    ASSERT_EQ(WPS_CONTINUE, e.take(WSC_MSG, r.m2(e.next(WSC_MSG))));
    wsc_op_code op;
    EXPECT_EQ(nullptr, wps_session_next_msg(e.run, &op));
}

// An access point enrollee reveals its own settings in M7 once the registrar has proved the AP
// PIN. It then refuses the new credential in M8 because it is locked against reconfiguration.
TEST(WpsEnrollee, AccessPointGivesItsSettingsInM7ButRefusesM8WhileLockedAgainstReconfiguration) {
    random_pool_init(nullptr);
    Enrollee e(true);
    char key[] = "ap passphrase";
    e.wps.ap_setup_locked = 2; // the value every access point starts with
    e.wps.wps_state = WPS_STATE_CONFIGURED;
    memcpy(e.wps.ssid, "qmr-ap", 6);
    e.wps.ssid_len = 6;
    e.wps.ap_auth_type = WPS_AUTH_WPAPSK | WPS_AUTH_WPA2PSK;
    e.wps.ap_encr_type = WPS_ENCR_TKIP | WPS_ENCR_AES;
    e.wps.network_key = reinterpret_cast<uint8_t *>(key);
    e.wps.network_key_len = strlen(key);
    ScriptedRegistrar r;
    r.credentials = {credential("other", WPS_AUTH_WPA2PSK, WPS_ENCR_AES, "new passphrase")};
    e.start("12345670"); // the AP PIN

    const Bytes m1 = e.next(WSC_MSG);
    // A configured AP reports a different WPS State from the unconfigured station's.
    EXPECT_EQ("02", hexOf(val(walk(m1), ATTR_WPS_STATE)));
    // The push button is hidden while the AP PIN is the way in.
    EXPECT_EQ("2108", hexOf(val(walk(m1), ATTR_CONFIG_METHODS)));
    ASSERT_EQ(WPS_CONTINUE, e.take(WSC_MSG, r.m2(m1)));
    ASSERT_EQ(WPS_CONTINUE, e.take(WSC_MSG, r.m4(e.next(WSC_MSG))));
    ASSERT_EQ(WPS_CONTINUE, e.take(WSC_MSG, r.m6(e.next(WSC_MSG))));
    // The AP PIN is proven by M6, before M7 goes out.
    EXPECT_EQ((std::vector<int>{WPS_EV_AP_PIN_SUCCESS}), e.eventTypes());

    const Bytes m8 = r.m8(e.next(WSC_MSG));
    const Tlvs settings = walk(r.m7Settings);
    EXPECT_EQ(hexOf(text("qmr-ap")), hexOf(val(settings, ATTR_SSID)));
    EXPECT_EQ(hexOf(kApMac), hexOf(val(settings, ATTR_MAC_ADDR)));
    // The configured masks each have two members, but M7 carries one 2-byte value for each.
    EXPECT_EQ("0020", hexOf(val(settings, ATTR_AUTH_TYPE)));
    EXPECT_EQ("0008", hexOf(val(settings, ATTR_ENCR_TYPE)));
    EXPECT_EQ(hexOf(text("ap passphrase")), hexOf(val(settings, ATTR_NETWORK_KEY)));

    ASSERT_EQ(WPS_CONTINUE, e.take(WSC_MSG, m8));
    EXPECT_TRUE(e.creds.empty());
    const Tlvs nack = walk(e.next(WSC_NACK));
    EXPECT_EQ("000f", hexOf(val(nack, ATTR_CONFIG_ERROR)));
    // AP_PIN_SUCCESS followed by FAIL.
    ASSERT_EQ(2u, e.events.size());
    EXPECT_EQ(WPS_EV_FAIL, e.events[1].type);
    EXPECT_EQ(WPS_M8, e.events[1].data.fail.msg);
    EXPECT_EQ(WPS_CFG_SETUP_LOCKED, e.events[1].data.fail.config_error);
}

// With ap_setup_locked set to 1, refusal already comes in answer to M2, with the same Config Error
// as the M8 refusal.
TEST(WpsEnrollee, LockedAccessPointRefusesM2) {
    random_pool_init(nullptr);
    Enrollee e(true);
    e.wps.ap_setup_locked = 1;
    ScriptedRegistrar r;
    e.start("12345670");
    ASSERT_EQ(WPS_CONTINUE, e.take(WSC_MSG, r.m2(e.next(WSC_MSG))));
    EXPECT_EQ("000f", hexOf(val(walk(e.next(WSC_NACK)), ATTR_CONFIG_ERROR)));
}

// A config without a device context, or no config at all, yields no session.
TEST(WpsSession, RunInputIsTakenOver) {
    wps_device_context wps{};
    memset(wps.uuid, 0x31, 16);
    wps_session_config cfg{};
    EXPECT_EQ(nullptr, wps_session_create(&cfg));
    EXPECT_EQ(nullptr, wps_session_create(nullptr));
    cfg.wps = &wps;
    cfg.registrar = 1;
    wps_session *reg = wps_session_create(&cfg);
    ASSERT_NE(nullptr, reg);
    // A registrar run has nothing to send before M1.
    wsc_op_code op;
    // A registrar session waits for M1, so it has nothing to send first.
    EXPECT_EQ(nullptr, wps_session_next_msg(reg, &op));
    wps_session_destroy(reg);
    // Destroying a null session is accepted.
    wps_session_destroy(nullptr);
}

} // namespace
