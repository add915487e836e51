// PEAP (versions 0 and 1): a TLS tunnel carrying a second EAP conversation with an inner
// method, plus the TLV exchange (type 33) with the result and the cryptographic binding
// of the inner keys to the tunnel.
#include "wireless/eap/eap_peap.h"
#include "wireless/core/config.h"
#include "wireless/core/os.h"
#include "wireless/core/wpabuf.h"
#include "wireless/crypto/crypto.h"
#include "wireless/crypto/tls.h"
#include "wireless/eap/eap_tls_common.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// In the wire type field the top bit marks a TLV as mandatory and the low 14 bits carry the type,
// so 0x8003 is a mandatory Result TLV.
constexpr uint16_t TLV_RESULT = 3, TLV_NAK = 4, TLV_CRYPTO_BINDING = 12;
constexpr uint16_t TLV_MANDATORY = 0x8000, TLV_TYPE_MASK = 0x3fff;
enum { RESULT_SUCCESS = 1, RESULT_FAILURE = 2 };
// Value length of the crypto-binding TLV: 4 header bytes, a 32-byte nonce at value offset 4 and a
// 20-byte compound MAC at value offset 36.
constexpr size_t CRYPTO_BINDING_LEN = 56;
// Bytes exported from the tunnel and returned by peap_get_key; their first 60 bytes also feed
// derive_cmk.
constexpr size_t KEY_LEN = 64;

// Per-session state owned by the method: created in peap_init and zeroed and freed in peap_deinit.
struct peap_data {
    eap_tls_data ssl;
    // force_peap_version stays -1 unless phase1 carries peapver=. Once forced, a START offering
    // any other version ends the method in failure.
    int peap_version, force_peap_version;
    bool force_new_label;
    eap_tls_inner inner;
    // phase2_success gates key and session-id export. phase2_eap_started and phase2_eap_success
    // record whether an inner method ran and ended in success; TLV and Success handling use them
    // to refuse a success the inner method did not reach.
    bool phase2_success, phase2_eap_success, phase2_eap_started;
    eap_method_type phase2_type;
    eap_method_type *phase2_types;
    size_t num_phase2_types;
    // Selects how a PEAPv1 inner EAP-Success is answered (0, 1 or 2); see phase2_process.
    int peap_outer_success;
    // resuming keeps peap_process on the handshake path even while the old connection still counts
    // as established. reauth, together with no inner method, lets derive_cmk take IPMK and CMK
    // straight from the tunnel key.
    bool resuming, reauth;
    uint8_t *key_data;
    uint8_t *session_id;
    size_t id_len;
    // pending_phase2_req holds a decrypted inner request while user input is awaited;
    // decrypt_and_process replays it before any new input. pending_resp holds a handshake response
    // during the external certificate check.
    wpa_buf *pending_phase2_req;
    wpa_buf *pending_resp;
    // Binding policy: 0 ignores a received binding TLV, 1 checks it when present, 2 fails the
    // method when it is absent.
    int crypto_binding;
    bool crypto_binding_used;
    uint8_t binding_nonce[32];
    uint8_t ipmk[40];
    uint8_t cmk[20];
};

const char *text_of(const wpa_text &t) {
    return t.data != nullptr ? reinterpret_cast<const char *>(t.data) : nullptr;
}

// Tokens are found by substring search, so they may appear anywhere. For example, "peapver=0
// crypto_binding=2" forces version 0 and requires binding. Unrecognised values leave the defaults
// set in peap_init.
void parse_phase1(peap_data *data, const char *phase1) {
    if (phase1 == nullptr) return;
    const char *pos = strstr(phase1, "peapver=");
    if (pos != nullptr) {
        // The 8 skips "peapver="; atoi turns non-numeric text into 0.
        data->force_peap_version = atoi(pos + 8);
        data->peap_version = data->force_peap_version;
    }
    if (strstr(phase1, "peaplabel=1") != nullptr) data->force_new_label = true;
    if (strstr(phase1, "peap_outer_success=0") != nullptr)
        data->peap_outer_success = 0;
    else if (strstr(phase1, "peap_outer_success=1") != nullptr)
        data->peap_outer_success = 1;
    if (strstr(phase1, "crypto_binding=0") != nullptr)
        data->crypto_binding = 0;
    else if (strstr(phase1, "crypto_binding=1") != nullptr)
        data->crypto_binding = 1;
    else if (strstr(phase1, "crypto_binding=2") != nullptr)
        data->crypto_binding = 2;
}

// Key bytes are zeroed before they are freed. Every pointer and id_len is reset, so a repeated
// call does nothing further.
void free_key(peap_data *data) {
    if (data->key_data != nullptr) {
        explicit_bzero(data->key_data, KEY_LEN);
        free(data->key_data);
    }
    data->key_data = nullptr;
    free(data->session_id);
    data->session_id = nullptr;
    data->id_len = 0;
}

void *peap_init(eap_peer_sm *sm) {
    eap_peer_config *config = eap_get_config(sm);
    if (config == nullptr) return nullptr;
    auto *data = static_cast<peap_data *>(calloc(1, sizeof(peap_data)));
    if (data == nullptr) return nullptr;
    // Defaults are set before phase1 is parsed so that phase1 options override them.
    sm->peap_done = false;
    data->peap_version = 1;
    data->force_peap_version = -1;
    data->peap_outer_success = 2;
    data->crypto_binding = 1;
    parse_phase1(data, text_of(config->phase1));
    // On either failure the allocated type list and data are released, and null tells the caller
    // no session exists.
    if (eap_tls_select_phase2_methods(config, "auth=", &data->phase2_types, &data->num_phase2_types) ||
        eap_tls_conn_setup(sm, &data->ssl, config, EAP_TYPE_PEAP)) {
        free(data->phase2_types);
        free(data);
        return nullptr;
    }
    data->phase2_type.vendor = EAP_VENDOR_IETF;
    data->phase2_type.method = EAP_TYPE_NONE;
    return data;
}

void peap_deinit(eap_peer_sm *sm, void *priv) {
    auto *data = static_cast<peap_data *>(priv);
    // The inner method is torn down before the TLS connection it ran inside.
    eap_tls_phase2_deinit(sm, &data->inner);
    free(data->phase2_types);
    eap_tls_conn_release(sm, &data->ssl);
    free_key(data);
    wpa_buf_free(data->pending_phase2_req);
    wpa_buf_free(data->pending_resp);
    // Zeroes the whole struct, including nonce, IPMK and CMK, before freeing it.
    explicit_bzero(data, sizeof(*data));
    free(data);
}

wpa_buf *tlv_result(int status, peap_data *data, bool binding) {
    // The Result TLV takes 6 bytes; with binding, a 60-byte binding TLV follows, for 66 in all.
    wpa_buf *buf = wpa_buf_alloc(6 + (binding ? 4 + CRYPTO_BINDING_LEN : 0));
    if (buf == nullptr) return nullptr;
    wpa_buf_put_be16(buf, TLV_MANDATORY | TLV_RESULT);
    wpa_buf_put_be16(buf, 2);
    wpa_buf_put_be16(buf, static_cast<uint16_t>(status));
    if (binding) {
        uint8_t *tlv = static_cast<uint8_t *>(wpa_buf_put(buf, 4 + CRYPTO_BINDING_LEN));
        wpa_put_be16(tlv, TLV_CRYPTO_BINDING);
        wpa_put_be16(tlv + 2, CRYPTO_BINDING_LEN);
        // Value offset 3 is set to 1 here, where check_binding required 0 in the server's TLV. The
        // nonce echoes the one check_binding saved.
        tlv[4] = 0;
        tlv[5] = static_cast<uint8_t>(data->peap_version);
        tlv[6] = static_cast<uint8_t>(data->peap_version);
        tlv[7] = 1;
        memcpy(tlv + 8, data->binding_nonce, 32);
        // The MAC field is zeroed before the HMAC, which covers the 60 TLV bytes plus one byte
        // holding the EAP type. The result is written into that field.
        memset(tlv + 40, 0, 20);
        const uint8_t eap_type = EAP_TYPE_PEAP;
        const uint8_t *addr[2] = {tlv, &eap_type};
        const size_t len[2] = {60, 1};
        crypto_hmac_sha1_vector(data->cmk, 20, 2, addr, len, tlv + 40);
        // From now on peap_get_key derives its key from the IPMK instead of the raw tunnel key.
        data->crypto_binding_used = true;
    }
    return buf;
}

// IPMK and CMK from the tunnel keys and the inner method's key.
int derive_cmk(eap_peer_sm *sm, peap_data *data) {
    if (data->key_data == nullptr) return -1;
    // A resumed reauthentication with no inner method has no ISK. In that case IPMK is key_data
    // bytes 0–39 and CMK is bytes 40–59.
    if (data->reauth && data->resuming && data->inner.method == nullptr) {
        memcpy(data->ipmk, data->key_data, 40);
        memcpy(data->cmk, data->key_data + 40, 20);
        return 0;
    }
    uint8_t isk[32];
    if (eap_tls_phase2_isk(sm, &data->inner, false, isk)) return -1;
    uint8_t imck[60];
    // A 32-byte ISK from the inner method seeds a 60-byte PRF+ output, three HMAC rounds long. The
    // first 40 bytes become IPMK and the last 20 become CMK.
    if (eap_peap_prf_plus(data->peap_version, data->key_data, 40, "Inner Methods Compound Keys", isk,
                          sizeof(isk), imck, sizeof(imck)))
        return -1;
    memcpy(data->ipmk, imck, 40);
    memcpy(data->cmk, imck + 40, 20);
    explicit_bzero(imck, sizeof(imck));
    explicit_bzero(isk, sizeof(isk));
    return 0;
}

int check_binding(eap_peer_sm *sm, peap_data *data, const uint8_t *tlv, size_t len) {
    // tlv points at the TLV value, past its 4-byte header. The length must be exactly 56 and the
    // CMK must be derivable.
    if (len != CRYPTO_BINDING_LEN || derive_cmk(sm, data)) return -1;
    // Value byte 1 must match the negotiated version and byte 3 must be 0.
    if (tlv[1] != data->peap_version || tlv[3] != 0) return -1;
    // The nonce is saved before verification so that tlv_result can echo it in the reply.
    memcpy(data->binding_nonce, tlv + 4, 32);
    uint8_t buf[60];
    wpa_put_be16(buf, TLV_CRYPTO_BINDING);
    wpa_put_be16(buf + 2, CRYPTO_BINDING_LEN);
    // Rebuilds the full TLV with the MAC zeroed at buf offsets 40–59. The MAC is then computed
    // exactly as tlv_result computes its own.
    memcpy(buf + 4, tlv, CRYPTO_BINDING_LEN);
    memset(buf + 40, 0, 20);
    const uint8_t eap_type = EAP_TYPE_PEAP;
    const uint8_t *addr[2] = {buf, &eap_type};
    const size_t lens[2] = {60, 1};
    uint8_t mac[20];
    if (crypto_hmac_sha1_vector(data->cmk, 20, 2, addr, lens, mac)) return -1;
    // The compound MAC is compared in constant time.
    return os_memcmp_const(mac, tlv + 36, 20) == 0 ? 0 : -1;
}

// Whether the tunnel authenticated the user: an inner method ended in success, or the
// session was resumed from one that did. A server that skips phase 2 proves nothing.
bool inner_auth_done(const peap_data *data) {
    return data->phase2_eap_success || tls_conn_resumed(data->ssl.ssl_ctx, data->ssl.conn);
}

wpa_buf *process_tlv(eap_peer_sm *sm, peap_data *data, eap_method_ret *ret, const wpa_buf *req) {
    // Decided before parsing: failure is forced if an inner method started and did not succeed, or
    // if neither an inner success nor a resumed session exists.
    bool force_failure = (data->phase2_eap_started && !data->phase2_eap_success) || !inner_auth_done(data);
    size_t left;
    const uint8_t *pos = eap_hdr_validate(EAP_VENDOR_IETF, EAP_TYPE_TLV, req, &left);
    if (pos == nullptr) return nullptr;
    eap_peap_tlvs tlvs;
    // A result of -1 means malformed TLVs, which end the method. A result of 1 means an unknown
    // mandatory TLV was met.
    const int parsed = eap_peap_parse_tlvs(pos, left, &tlvs);
    if (parsed < 0) {
        ret->methodState = METHOD_DONE;
        ret->decision = DECISION_FAIL;
        return nullptr;
    }
    if (parsed == 1) {
        // An unknown mandatory TLV: answered with a NAK TLV and nothing else.
        wpa_buf *nak = wpa_buf_alloc(10);
        if (nak == nullptr) return nullptr;
        wpa_buf_put_be16(nak, TLV_MANDATORY | TLV_NAK);
        wpa_buf_put_be16(nak, 6);
        // A 6-byte value: four zero bytes, then the unknown type.
        wpa_buf_put_be16(nak, 0);
        wpa_buf_put_be16(nak, 0);
        wpa_buf_put_be16(nak, static_cast<uint16_t>(tlvs.nak_type));
        return nak;
    }
    const uint8_t *result = tlvs.result, *binding = tlvs.binding;
    const size_t result_len = tlvs.result_len, binding_len = tlvs.binding_len;
    bool binding_ok = true;
    // Policy 2 fails outright when the binding is missing. Policy 1 or 2 verifies a present
    // binding. Policy 0 drops it, so the reply carries no binding.
    if (binding == nullptr) {
        if (data->crypto_binding == 2) {
            ret->methodState = METHOD_DONE;
            ret->decision = DECISION_FAIL;
            return nullptr;
        }
    } else if (data->crypto_binding != 0) {
        binding_ok = check_binding(sm, data, binding, binding_len) == 0;
    } else {
        binding = nullptr;
    }
    if (!binding_ok) {
        // A failed binding with no Result TLV ends the method. With a Result TLV it forces a
        // failure status to be sent.
        if (result == nullptr) {
            ret->methodState = METHOD_DONE;
            ret->decision = DECISION_FAIL;
            return nullptr;
        }
        force_failure = true;
    }
    // With no Result TLV and no binding failure, nothing is sent and ret is left unchanged.
    if (result == nullptr) return nullptr;
    int status = RESULT_FAILURE;
    // For example, a result value of 00 01 after a successful inner method yields success. The
    // same value with a failed binding yields failure.
    if (result_len >= 2 && wpa_get_be16(result) == RESULT_SUCCESS && !force_failure) status = RESULT_SUCCESS;
    ret->methodState = METHOD_DONE;
    ret->decision = status == RESULT_SUCCESS ? DECISION_UNCOND_SUCC : DECISION_FAIL;
    data->phase2_success = true;
    return tlv_result(status, data, binding != nullptr && binding_ok);
}

wpa_buf *phase2_request(eap_peer_sm *sm, peap_data *data, eap_method_ret *ret, const wpa_buf *req) {
    const uint8_t *hdr = wpa_buf_head(req);
    const uint8_t type = hdr[4];
    // The first requested type that the configured list allows is locked in for the rest of the
    // session.
    if (data->phase2_type.method == EAP_TYPE_NONE) {
        if (eap_tls_phase2_allowed(data->phase2_types, data->num_phase2_types, type))
            data->phase2_type.method = type;
    }
    // Requests for any other type, or any request when nothing allowed has been requested, are
    // answered with a NAK built from phase2_types.
    if (type != data->phase2_type.method || data->phase2_type.method == EAP_TYPE_NONE)
        return eap_tls_phase2_nak(data->phase2_types, data->num_phase2_types, hdr);
    if (eap_tls_phase2_init(sm, &data->inner, EAP_TYPE_PEAP, data->phase2_type.method)) {
        ret->methodState = METHOD_DONE;
        ret->decision = DECISION_FAIL;
        return nullptr;
    }
    data->phase2_eap_started = true;
    eap_method_ret iret;
    // The inner method reports through its own ret. Its outcome reaches the outer ret only through
    // the phase2 flags that TLV and Success handling consult later.
    eap_method_ret_init(&iret);
    wpa_buf *resp = data->inner.method->process(sm, data->inner.priv, &iret, req);
    // Both DONE and MAY_CONT count, with either success decision.
    if ((iret.methodState == METHOD_DONE || iret.methodState == METHOD_MAY_CONT) &&
        (iret.decision == DECISION_UNCOND_SUCC || iret.decision == DECISION_COND_SUCC)) {
        data->phase2_success = true;
        data->phase2_eap_success = true;
    }
    return resp;
}

wpa_buf *phase2_process(eap_peer_sm *sm, peap_data *data, eap_method_ret *ret, const wpa_buf *req,
                        bool *keep) {
    *keep = false;
    if (!eap_hdr_len_valid(req, 0)) return nullptr;
    const uint8_t *hdr = wpa_buf_head(req);
    const size_t len = wpa_get_be16(hdr + 2);
    switch (hdr[0]) {
    case EAP_CODE_REQUEST: {
        // The type byte sits at offset 4, so at least 5 bytes are needed.
        if (len < 5) return nullptr;
        const uint8_t type = hdr[4];
        if (type == EAP_TYPE_IDENTITY) {
            size_t id_len;
            const uint8_t *id = eap_get_config_identity(sm, &id_len);
            // No identity is configured: the user is asked, and keep makes the caller hold this
            // request for replay.
            if (id == nullptr) {
                eap_sm_request_identity(sm);
                *keep = true;
                return nullptr;
            }
            wpa_buf *resp =
                eap_msg_alloc(EAP_VENDOR_IETF, EAP_TYPE_IDENTITY, id_len, EAP_CODE_RESPONSE, hdr[1]);
            if (resp != nullptr) wpa_buf_put_data(resp, id, id_len);
            return resp;
        }
        if (type == EAP_TYPE_TLV) return process_tlv(sm, data, ret, req);
        wpa_buf *resp = phase2_request(sm, data, ret, req);
        // An empty response while a credential is awaited means the request is kept and replayed
        // once the input arrives.
        if (resp == nullptr && eap_sm_pending_credential(sm)) *keep = true;
        return resp;
    }
    case EAP_CODE_SUCCESS: {
        // An inner EAP-Success is acted on only in PEAPv1; in version 0 it yields no reply.
        if (data->peap_version != 1) return nullptr;
        if ((data->phase2_eap_started && !data->phase2_eap_success) || !inner_auth_done(data)) {
            ret->methodState = METHOD_DONE;
            ret->decision = DECISION_FAIL;
            return nullptr;
        }
        ret->methodState = METHOD_DONE;
        ret->decision = DECISION_UNCOND_SUCC;
        data->phase2_success = true;
        // Mode 2 returns nothing and lets decrypt_and_process answer with an outer ACK. Mode 1
        // echoes a 4-byte EAP-Success with the same id. Mode 0 sets peap_done.
        if (data->peap_outer_success == 2) return nullptr; // acknowledged by the caller
        if (data->peap_outer_success == 1) {
            wpa_buf *resp = wpa_buf_alloc(4);
            if (resp == nullptr) return nullptr;
            wpa_buf_put_u8(resp, EAP_CODE_SUCCESS);
            wpa_buf_put_u8(resp, hdr[1]);
            wpa_buf_put_be16(resp, 4);
            return resp;
        }
        sm->peap_done = true;
        return nullptr;
    }
    case EAP_CODE_FAILURE: {
        // An inner failure ends with MAY_CONT and FAIL, and is echoed as a 4-byte EAP-Failure with
        // the same id.
        ret->methodState = METHOD_MAY_CONT;
        ret->decision = DECISION_FAIL;
        ret->allowNotifications = false;
        wpa_buf *resp = wpa_buf_alloc(4);
        if (resp == nullptr) return nullptr;
        wpa_buf_put_u8(resp, EAP_CODE_FAILURE);
        wpa_buf_put_u8(resp, hdr[1]);
        wpa_buf_put_be16(resp, 4);
        return resp;
    }
    default:
        return nullptr;
    }
}

wpa_buf *decrypt_and_process(eap_peer_sm *sm, peap_data *data, eap_method_ret *ret, uint8_t id,
                             const wpa_buf *in_data) {
    wpa_buf *in_decrypted = nullptr;
    bool from_pending = false;
    // A held request is replayed first. It already carries its full header, so the PEAPv0 header
    // restoration below skips it.
    if (data->pending_phase2_req != nullptr) {
        in_decrypted = data->pending_phase2_req;
        data->pending_phase2_req = nullptr;
        from_pending = true;
    } else if (in_data == nullptr || wpa_buf_len(in_data) == 0) {
        // Empty input after a finished phase 2, under the workaround setting, gets an ACK with a
        // conditional success.
        if (eap_get_workaround(sm) && data->phase2_success) {
            ret->methodState = METHOD_DONE;
            ret->decision = DECISION_COND_SUCC;
            return eap_tls_build_ack(id, EAP_TYPE_PEAP, data->peap_version);
        }
        wpa_buf *out = nullptr;
        // Otherwise eap_tls_encrypt_app gets no payload, and whatever it leaves in out, possibly
        // null, is returned.
        eap_tls_encrypt_app(sm, &data->ssl, EAP_TYPE_PEAP, data->peap_version, id, nullptr, &out);
        return out;
    } else {
        int r = eap_tls_decrypt_app(sm, &data->ssl, in_data, &in_decrypted);
        if (r < 0) {
            ret->methodState = METHOD_DONE;
            ret->decision = DECISION_FAIL;
            return nullptr;
        }
        // A decrypt result of 1 is answered with a bare ACK without touching the inner method.
        if (r == 1) return eap_tls_build_ack(id, EAP_TYPE_PEAP, data->peap_version);
    }
    // PEAPv0 tunnels inner EAP messages without their header; put it back.
    if (data->peap_version == 0 && !from_pending) {
        const uint8_t *p = wpa_buf_head(in_decrypted);
        const size_t l = wpa_buf_len(in_decrypted);
        // In version 0 an identity request of exactly 5 bytes and TLV requests arrive with their
        // headers, so only other payloads get one.
        const bool identity_req = l == 5 && p[0] == EAP_CODE_REQUEST && p[4] == EAP_TYPE_IDENTITY;
        const bool tlv_req = l >= 5 && p[0] == EAP_CODE_REQUEST && p[4] == EAP_TYPE_TLV;
        if (!identity_req && !tlv_req) {
            wpa_buf *full = wpa_buf_alloc(4 + l);
            // The length field is 16 bits. For example, a 20-byte payload becomes a 24-byte
            // request with length 24 and the outer id.
            if (full == nullptr || l + 4 > 0xffff) {
                wpa_buf_free(full);
                wpa_buf_free(in_decrypted);
                return nullptr;
            }
            wpa_buf_put_u8(full, EAP_CODE_REQUEST);
            wpa_buf_put_u8(full, id);
            wpa_buf_put_be16(full, static_cast<uint16_t>(4 + l));
            wpa_buf_put_buf(full, in_decrypted);
            wpa_buf_free(in_decrypted);
            in_decrypted = full;
        }
    }
    bool keep = false;
    const uint8_t *h = wpa_buf_head(in_decrypted);
    // Read before phase2_process, because afterwards the buffer is either moved into
    // pending_phase2_req or freed.
    const bool was_success = wpa_buf_len(in_decrypted) >= 1 && h[0] == EAP_CODE_SUCCESS;
    wpa_buf *resp = phase2_process(sm, data, ret, in_decrypted, &keep);
    // Ownership of the decrypted request moves to data when kept; otherwise it is released here.
    if (keep) {
        data->pending_phase2_req = in_decrypted;
    } else {
        wpa_buf_free(in_decrypted);
    }
    if (resp == nullptr) {
        // In outer-success mode 2, an inner Success that produced no reply and no failure is
        // answered with an outer ACK.
        if (was_success && data->peap_outer_success == 2 && ret->decision != DECISION_FAIL)
            return eap_tls_build_ack(id, EAP_TYPE_PEAP, data->peap_version);
        return nullptr;
    }
    // Inner responses of PEAPv0 travel without their EAP header; TLV responses keep it,
    // and bare TLV payloads get one.
    wpa_buf *plain = resp;
    const uint8_t *r = wpa_buf_head(resp);
    // A first byte of Response, Success or Failure marks a full EAP message; anything else is a
    // bare TLV payload from process_tlv.
    const bool is_eap = wpa_buf_len(resp) >= 4 &&
                        (r[0] == EAP_CODE_RESPONSE || r[0] == EAP_CODE_SUCCESS || r[0] == EAP_CODE_FAILURE);
    if (!is_eap) {
        // A TLV payload: wrap it into an EAP-TLV response.
        wpa_buf *msg = eap_msg_alloc(EAP_VENDOR_IETF, EAP_TYPE_TLV, wpa_buf_len(resp), EAP_CODE_RESPONSE, id);
        if (msg == nullptr) {
            wpa_buf_free(resp);
            return nullptr;
        }
        wpa_buf_put_buf(msg, resp);
        wpa_buf_free(resp);
        plain = msg;
    } else if (data->peap_version == 0 && r[0] == EAP_CODE_RESPONSE && wpa_buf_len(resp) >= 5 &&
               r[4] != EAP_TYPE_TLV) {
        wpa_buf *stripped = wpa_buf_alloc_copy(r + 4, wpa_buf_len(resp) - 4);
        wpa_buf_free(resp);
        if (stripped == nullptr) return nullptr;
        plain = stripped;
    }
    wpa_buf *out = nullptr;
    eap_tls_encrypt_app(sm, &data->ssl, EAP_TYPE_PEAP, data->peap_version, id, plain, &out);
    // plain is freed whether or not encryption produced output; out stays null if it did not.
    wpa_buf_free(plain);
    return out;
}

wpa_buf *peap_process(eap_peer_sm *sm, void *priv, eap_method_ret *ret, const wpa_buf *req) {
    auto *data = static_cast<peap_data *>(priv);
    // A response held for the external certificate check goes out (or the check ends the
    // method) before the request is parsed: parsing the repeated request would start a
    // new reassembly.
    if (!tls_conn_established(data->ssl.ssl_ctx, data->ssl.conn) || data->resuming) {
        wpa_buf *held;
        if (eap_tls_ext_cert_check_wait(sm, &data->pending_resp, ret, &held)) return held;
    }
    size_t left;
    uint8_t flags;
    const uint8_t *pos = eap_tls_parse_request(sm, &data->ssl, EAP_TYPE_PEAP, ret, req, &left, &flags);
    if (pos == nullptr) return nullptr;
    const uint8_t id = eap_get_id(req);
    if (flags & EAP_TLS_FLAGS_START) {
        const int server_version = flags & EAP_TLS_VERSION_MASK;
        // The lower of the two versions wins: with ours at 1 and a server START at 0, version 0 is
        // used. If peapver=1 was forced, the method fails instead.
        if (server_version < data->peap_version) data->peap_version = server_version;
        if (data->force_peap_version >= 0 && data->force_peap_version != data->peap_version) {
            ret->methodState = METHOD_DONE;
            ret->decision = DECISION_FAIL;
            ret->allowNotifications = false;
            return nullptr;
        }
        // The START payload is not processed; an empty message drives the handshake from here.
        left = 0;
    }
    wpa_buf msg;
    wpa_buf_set(&msg, pos, left);
    wpa_buf *resp = nullptr;
    // resuming sends requests through the handshake even when a connection is already established.
    if (tls_conn_established(data->ssl.ssl_ctx, data->ssl.conn) && !data->resuming) {
        resp = decrypt_and_process(sm, data, ret, id, &msg);
    } else {
        int res = eap_tls_tunnel_handshake(sm, &data->ssl, EAP_TYPE_PEAP, data->peap_version, id, &msg,
                                           &data->pending_resp, &resp);
        if (res < 0) {
            ret->methodState = METHOD_DONE;
            ret->decision = DECISION_FAIL;
            return resp;
        }
        // A result of 3 means no reply is sent.
        if (res == 3) return nullptr;
        if (tls_conn_established(data->ssl.ssl_ctx, data->ssl.conn)) {
            // Keys are re-exported every time the tunnel comes up; peaplabel=1 selects the
            // alternate export label.
            free_key(data);
            data->key_data = eap_tls_export_key(
                sm, &data->ssl, data->force_new_label ? "client PEAP encryption" : "client EAP encryption",
                KEY_LEN);
            data->session_id = eap_tls_session_id(sm, &data->ssl, EAP_TYPE_PEAP, &data->id_len);
            // Under the workaround setting a resumed session counts as conditionally successful
            // without a new phase 2.
            if (eap_get_workaround(sm) && data->resuming) {
                ret->decision = DECISION_COND_SUCC;
                data->phase2_success = true;
            }
            data->resuming = false;
        }
        if (res == 2) {
            // Application data came with the last handshake message.
            wpa_buf *appl = resp;
            // With result 2, resp carries application data. That data is fed to
            // decrypt_and_process as inner traffic and then freed.
            resp = decrypt_and_process(sm, data, ret, id, appl);
            wpa_buf_free(appl);
            if (ret->methodState == METHOD_DONE) ret->allowNotifications = false;
            return resp;
        }
        if (res == 1) {
            // With result 1, the handshake output is replaced by an ACK.
            wpa_buf_free(resp);
            resp = eap_tls_build_ack(id, EAP_TYPE_PEAP, data->peap_version);
        }
    }
    // Once the method is done, notifications are no longer accepted.
    if (ret->methodState == METHOD_DONE) ret->allowNotifications = false;
    return resp;
}

bool peap_key_available(eap_peer_sm *, void *priv) {
    auto *data = static_cast<peap_data *>(priv);
    // A key exists only after the tunnel exported one and phase 2 finished.
    return data->key_data != nullptr && data->phase2_success;
}

uint8_t *peap_get_key(eap_peer_sm *, void *priv, size_t *len) {
    auto *data = static_cast<peap_data *>(priv);
    if (data->key_data == nullptr || !data->phase2_success) return nullptr;
    auto *key = static_cast<uint8_t *>(malloc(KEY_LEN));
    if (key == nullptr) return nullptr;
    *len = KEY_LEN;
    if (data->crypto_binding_used) {
        // With binding used, the key is the first 64 of 128 PRF+ bytes under IPMK, with a one-byte
        // zero seed; that takes 7 HMAC rounds.
        uint8_t csk[128];
        const uint8_t zero = 0;
        if (eap_peap_prf_plus(data->peap_version, data->ipmk, 40, "Session Key Generating Function", &zero, 1,
                              csk, sizeof(csk))) {
            free(key);
            return nullptr;
        }
        // The caller owns the returned malloc'd copy.
        memcpy(key, csk, KEY_LEN);
        explicit_bzero(csk, sizeof(csk));
    } else {
        memcpy(key, data->key_data, KEY_LEN);
    }
    return key;
}

uint8_t *peap_get_session_id(eap_peer_sm *, void *priv, size_t *len) {
    auto *data = static_cast<peap_data *>(priv);
    // The session id is handed out only after phase 2 finished, as a copy made by
    // eap_tls_copy_out.
    return data->phase2_success ? eap_tls_copy_out(data->session_id, data->id_len, len) : nullptr;
}

int peap_get_status(eap_peer_sm *sm, void *priv, char *buf, size_t buflen, int verbose) {
    auto *data = static_cast<peap_data *>(priv);
    int len = eap_tls_status_text(sm, &data->ssl, buf, buflen, verbose);
    if (data->inner.method != nullptr) {
        int n = snprintf(buf + len, buflen - static_cast<size_t>(len), "EAP-PEAPv%d Phase2 method=%s\n",
                         data->peap_version, data->inner.method->name);
        // The phase 2 line is appended only when it fits completely, so len never counts truncated
        // text.
        if (n > 0 && static_cast<size_t>(n) < buflen - static_cast<size_t>(len)) len += n;
    }
    return len;
}

bool peap_has_reauth_data(eap_peer_sm *, void *priv) {
    auto *data = static_cast<peap_data *>(priv);
    // Reauthentication is offered only with a live tunnel and a finished phase 2.
    return tls_conn_established(data->ssl.ssl_ctx, data->ssl.conn) && data->phase2_success;
}

void peap_deinit_for_reauth(eap_peer_sm *, void *priv) {
    auto *data = static_cast<peap_data *>(priv);
    // Held buffers and the binding flag are cleared here; keys survive until init_for_reauth frees
    // them.
    wpa_buf_free(data->pending_phase2_req);
    data->pending_phase2_req = nullptr;
    wpa_buf_free(data->pending_resp);
    data->pending_resp = nullptr;
    data->crypto_binding_used = false;
}

void *peap_init_for_reauth(eap_peer_sm *sm, void *priv) {
    auto *data = static_cast<peap_data *>(priv);
    free_key(data);
    // On failure peap_deinit frees data, and the null return tells the caller that priv is gone.
    if (eap_tls_prepare_reauth(sm, &data->ssl)) {
        peap_deinit(sm, data);
        return nullptr;
    }
    // The inner method instance is kept and reset through its own hook; its priv becomes whatever
    // that hook returns.
    if (data->inner.priv != nullptr && data->inner.method != nullptr &&
        data->inner.method->init_for_reauth != nullptr)
        data->inner.priv = data->inner.method->init_for_reauth(sm, data->inner.priv);
    data->phase2_success = data->phase2_eap_success = data->phase2_eap_started = false;
    // resuming routes the next requests through the handshake; reauth enables the derive_cmk
    // shortcut.
    data->resuming = true;
    data->reauth = true;
    sm->peap_done = false;
    return data;
}

} // namespace

int eap_peap_parse_tlvs(const uint8_t *pos, size_t left, eap_peap_tlvs *out) {
    // The output is cleared first, and its result and binding pointers point into the input
    // buffer. A repeated TLV keeps the last copy, and unknown optional TLVs are skipped.
    memset(out, 0, sizeof(*out));
    while (left > 0) {
        if (left < 4) return -1;
        const uint16_t type_field = wpa_get_be16(pos);
        const int type = type_field & TLV_TYPE_MASK;
        const size_t tlv_len = wpa_get_be16(pos + 2);
        // The declared length must fit in what remains: with 6 bytes left, a header declaring 3
        // returns -1.
        if (tlv_len > left - 4) return -1;
        if (type == TLV_RESULT) {
            out->result = pos + 4;
            out->result_len = tlv_len;
        } else if (type == TLV_CRYPTO_BINDING) {
            out->binding = pos + 4;
            out->binding_len = tlv_len;
        } else if (type_field & TLV_MANDATORY) {
            out->nak_type = type;
            return 1;
        }
        pos += 4 + tlv_len;
        left -= 4 + tlv_len;
    }
    return 0;
}

int eap_peap_prf_plus(int version, const uint8_t *key, size_t key_len, const char *label, const uint8_t *seed,
                      size_t seed_len, uint8_t *buf, size_t buf_len) {
    // T(i) = HMAC-SHA1(key, T(i-1) | label | seed | tail), T(0) empty; the tail is
    // "i 00 00" for version 0 and "out_len mod 256, i" otherwise.
    uint8_t hash[20];
    uint8_t tail[3];
    const size_t label_len = strlen(label);
    size_t pos = 0;
    for (unsigned int counter = 1; pos < buf_len; counter++) {
        // The counter is one byte, so at most 255 rounds, or 5100 bytes, can be produced.
        if (counter > 255) return -1;
        size_t tail_len;
        if (version == 0) {
            tail[0] = static_cast<uint8_t>(counter);
            tail[1] = tail[2] = 0;
            tail_len = 3;
        } else {
            tail[0] = static_cast<uint8_t>(buf_len & 0xff);
            tail[1] = static_cast<uint8_t>(counter);
            tail_len = 2;
        }
        const uint8_t *addr[4] = {hash, reinterpret_cast<const uint8_t *>(label), seed, tail};
        // On the first round the previous hash is given length 0, which makes T(0) empty without
        // reading the uninitialised buffer.
        const size_t lens[4] = {counter == 1 ? 0u : sizeof(hash), label_len, seed_len, tail_len};
        if (crypto_hmac_sha1_vector(key, key_len, 4, addr, lens, hash)) return -1;
        // The last round copies only what is still needed. For 60 bytes in version 1, the tails
        // are {60,1}, {60,2} and {60,3}, and each round copies 20 bytes.
        const size_t n = buf_len - pos < sizeof(hash) ? buf_len - pos : sizeof(hash);
        memcpy(buf + pos, hash, n);
        pos += n;
    }
    explicit_bzero(hash, sizeof(hash));
    return 0;
}

int eap_peer_peap_register() {
    // Hooks left unset, such as get_identity, get_emsk and free, stay null from calloc.
    // eap_peer_method_add frees the descriptor on rejection.
    eap_peer_method *m =
        eap_peer_method_new(EAP_PEER_METHOD_INTERFACE_VERSION, EAP_VENDOR_IETF, EAP_TYPE_PEAP, "PEAP");
    if (m == nullptr) return -1;
    m->init = peap_init;
    m->deinit = peap_deinit;
    m->process = peap_process;
    m->isKeyAvailable = peap_key_available;
    m->getKey = peap_get_key;
    m->getSessionId = peap_get_session_id;
    m->get_status = peap_get_status;
    m->has_reauth_data = peap_has_reauth_data;
    m->deinit_for_reauth = peap_deinit_for_reauth;
    m->init_for_reauth = peap_init_for_reauth;
    return eap_peer_method_add(m);
}
