/*
 * Connects the EAP peer's TLS-based methods to the TLS library. eap_tls_conn_setup turns the peer
 * configuration (phase 1 or phase 2 fields) into connection parameters, resolving blob references
 * and rooting file names, and opens the connection. Each request then passes through
 * eap_tls_parse_request, which reads the flags and announced length, and on to
 * eap_tls_process_handshake or eap_tls_decrypt_app, which collect fragments in tls_in and hand
 * whole messages to the library. Outgoing TLS data waits in tls_out and leaves one fragment per
 * call through send_fragment, with tls_out_pos marking progress. The other helpers export keys and
 * session ids, report status, and choose, start and key the inner phase-2 method.
 */
#include "wireless/eap/eap_tls_common.h"

#include "core/sysroot.h"
#include "wireless/core/config.h"
#include "wireless/core/wpabuf.h"
#include "wireless/crypto/tls.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Null when the configured text has no data, so an unset field reaches the TLS parameters as null.
const char *text_of(const wpa_text &t) {
    return t.data != nullptr ? reinterpret_cast<const char *>(t.data) : nullptr;
}

// Certificate, key and parameter files live in the appliance's tree: their names go
// through the sandbox root. Blob references ("blob://name") are resolved by the caller.
struct ParamFiles {
    // Owns the rooted path strings; rooted returns their c_str pointers, so this must outlive
    // every use of the parameters built from them.
    std::string ca_cert, ca_path, client_cert, private_key, dh_file;
};

const char *rooted(const char *name, std::string &store) {
    if (name == nullptr) return nullptr;
    if (strncmp(name, "probe://", 8) == 0 || strncmp(name, "hash://", 7) == 0 ||
        strncmp(name, "pkcs11:", 7) == 0)
        return name;
    store = sysPath(name);
    return store.c_str();
}

// Returns 0 when the name is not a blob reference and -1 when the named blob is unknown; on
// success the name is cleared, so the later rooted call sees null and no file is opened.
int resolve_blob(eap_peer_sm *sm, const char **name, const uint8_t **blob, size_t *blob_len) {
    if (*name == nullptr || strncmp(*name, "blob://", 7) != 0) return 0;
    const wpa_config_blob *b = eap_get_config_blob(sm, *name + 7);
    if (b == nullptr) return -1;
    *name = nullptr;
    *blob = b->data;
    *blob_len = b->len;
    return 0;
}

int params_from_config(eap_peer_sm *sm, tls_conn_params *params, eap_peer_config *config, bool phase2,
                       ParamFiles &files) {
    // Zeroing first leaves every field not set below null or 0.
    memset(params, 0, sizeof(*params));
    if (phase2) {
        params->ca_cert = text_of(config->ca_cert2);
        params->ca_path = text_of(config->ca_path2);
        params->client_cert = text_of(config->client_cert2);
        params->private_key = text_of(config->private_key2);
        params->private_key_passwd = text_of(config->private_key2_passwd);
        params->dh_file = text_of(config->dh_file2);
        params->subject_match = text_of(config->subject_match2);
        params->altsubject_match = text_of(config->altsubject_match2);
        params->suffix_match = text_of(config->domain_suffix_match2);
        params->domain_match = text_of(config->domain_match2);
        params->engine = config->engine2;
        params->engine_id = text_of(config->engine2_id);
        params->pin = text_of(config->pin2);
        params->key_id = text_of(config->key2_id);
        params->cert_id = text_of(config->cert2_id);
        params->ca_cert_id = text_of(config->ca_cert2_id);
        // The phase-2 text supplies the TLS flag words for the inner connection, phase1 for the
        // outer one.
        eap_tls_parse_phase_flags(params, text_of(config->phase2));
    } else {
        params->ca_cert = text_of(config->ca_cert);
        params->ca_path = text_of(config->ca_path);
        params->client_cert = text_of(config->client_cert);
        params->private_key = text_of(config->private_key);
        params->private_key_passwd = text_of(config->private_key_passwd);
        params->dh_file = text_of(config->dh_file);
        params->subject_match = text_of(config->subject_match);
        params->altsubject_match = text_of(config->altsubject_match);
        params->suffix_match = text_of(config->domain_suffix_match);
        params->domain_match = text_of(config->domain_match);
        params->engine = config->engine;
        params->engine_id = text_of(config->engine_id);
        params->pin = text_of(config->pin);
        params->key_id = text_of(config->key_id);
        params->cert_id = text_of(config->cert_id);
        params->ca_cert_id = text_of(config->ca_cert_id);
        eap_tls_parse_phase_flags(params, text_of(config->phase1));
    }
    params->openssl_ciphers = text_of(config->openssl_ciphers);
    if (resolve_blob(sm, &params->ca_cert, &params->ca_cert_blob, &params->ca_cert_blob_len) ||
        resolve_blob(sm, &params->client_cert, &params->client_cert_blob, &params->client_cert_blob_len) ||
        resolve_blob(sm, &params->private_key, &params->private_key_blob, &params->private_key_blob_len) ||
        resolve_blob(sm, &params->dh_file, &params->dh_blob, &params->dh_blob_len))
        return -1;
    params->ca_cert = rooted(params->ca_cert, files.ca_cert);
    params->ca_path = rooted(params->ca_path, files.ca_path);
    params->client_cert = rooted(params->client_cert, files.client_cert);
    params->private_key = rooted(params->private_key, files.private_key);
    params->dh_file = rooted(params->dh_file, files.dh_file);
    // ocsp 1 requests a status response, 2 also requires it, and 3 requires it for the whole
    // chain; any other value adds no OCSP flags.
    if (config->ocsp == 1)
        params->flags |= TLS_CONN_REQUEST_OCSP;
    else if (config->ocsp == 2)
        params->flags |= TLS_CONN_REQUEST_OCSP | TLS_CONN_REQUIRE_OCSP;
    else if (config->ocsp == 3)
        params->flags |= TLS_CONN_REQUEST_OCSP | TLS_CONN_REQUIRE_OCSP | TLS_CONN_REQUIRE_OCSP_ALL;
    return 0;
}

// Clears the reassembly state so the next length field starts a new message.
void free_in(eap_tls_data *data) {
    wpa_buf_free(data->tls_in);
    data->tls_in = nullptr;
    data->tls_in_left = 0;
    data->tls_in_total = 0;
}

void free_out(eap_tls_data *data) {
    wpa_buf_free(data->tls_out);
    data->tls_out = nullptr;
    data->tls_out_pos = 0;
}

// Appends a fragment; -1 drops the message, 1 more fragments needed, 0 complete.
int reassemble(eap_tls_data *data, const uint8_t *in, size_t len) {
    const size_t have = data->tls_in != nullptr ? wpa_buf_len(data->tls_in) : 0;
    // Rejects an empty total, a total above EAP_TLS_MAX_MESSAGE, or a fragment longer than the
    // bytes still announced. For example, with 3000 announced, fragments of 1398, 1398 and 204
    // leave 1602, 204 and 0, returning 1, 1 and 0.
    if (have + len == 0 || have + len > EAP_TLS_MAX_MESSAGE || len > data->tls_in_left) {
        free_in(data);
        return -1;
    }
    if (wpa_buf_resize(&data->tls_in, len) < 0) {
        free_in(data);
        return -1;
    }
    wpa_buf_put_data(data->tls_in, in, len);
    data->tls_in_left -= len;
    return data->tls_in_left > 0 ? 1 : 0;
}

// The reassembled message (owned by data) or the fragment itself as a view; 1 when more
// fragments are needed, -1 on error.
int data_in(eap_tls_data *data, const uint8_t *in, size_t len, wpa_buf *view, const wpa_buf **msg) {
    // Reassembly is used when the announced remainder exceeds this fragment or a message is
    // already being collected; otherwise the fragment is the whole message.
    if (data->tls_in_left > len || data->tls_in != nullptr) {
        int r = reassemble(data, in, len);
        if (r != 0) return r;
        *msg = data->tls_in;
        return 0;
    }
    // A single fragment that exactly matches its announced length, such as 500 of 500, leaves
    // nothing pending.
    data->tls_in_left = 0;
    wpa_buf_set(view, in, len);
    *msg = view;
    return 0;
}

wpa_buf *send_fragment(eap_tls_data *data, uint8_t eap_type, int peap_version, uint8_t id) {
    const size_t total = wpa_buf_len(data->tls_out);
    size_t len = total - data->tls_out_pos;
    // The total length goes only into the first fragment, when the message must be split or
    // include_tls_length asks for it; PEAP version 0 also includes it until the connection is
    // established.
    bool length_included =
        data->tls_out_pos == 0 && (total > data->tls_out_limit || data->include_tls_length);
    if (!length_included && eap_type == EAP_TYPE_PEAP && peap_version == 0 &&
        !tls_conn_established(data->ssl_ctx, data->conn))
        length_included = true;
    uint8_t flags = static_cast<uint8_t>(peap_version & EAP_TLS_VERSION_MASK);
    // For example, 3000 bytes with a limit of 1398 go out as 1398 (with length and more-fragments
    // flags), then 1398 (more fragments), then 204, after which tls_out is freed.
    if (len > data->tls_out_limit) {
        flags |= EAP_TLS_FLAGS_MORE_FRAGMENTS;
        len = data->tls_out_limit;
    }
    if (length_included) flags |= EAP_TLS_FLAGS_LENGTH_INCLUDED;
    wpa_buf *resp =
        eap_msg_alloc(EAP_VENDOR_IETF, eap_type, 1 + (length_included ? 4 : 0) + len, EAP_CODE_RESPONSE, id);
    if (resp == nullptr) return nullptr;
    wpa_buf_put_u8(resp, flags);
    if (length_included) {
        uint8_t l[4];
        wpa_put_be32(l, static_cast<uint32_t>(total));
        wpa_buf_put_data(resp, l, 4);
    }
    wpa_buf_put_data(resp, wpa_buf_head(data->tls_out) + data->tls_out_pos, len);
    data->tls_out_pos += len;
    if (data->tls_out_pos >= total) free_out(data);
    return resp;
}

} // namespace

// Each word counts if it appears anywhere in txt; when both the =1 and =0 forms appear, the =0
// entry comes later in the table and so clears the flag.
void eap_tls_parse_phase_flags(tls_conn_params *params, const char *txt) {
    if (txt == nullptr) return;
    struct Word {
        const char *text;
        unsigned int flag;
        bool set;
    };
    static const Word words[] = {
        {"tls_allow_md5=1", TLS_CONN_ALLOW_SIGN_RSA_MD5, true},
        {"tls_disable_time_checks=1", TLS_CONN_DISABLE_TIME_CHECKS, true},
        {"tls_disable_session_ticket=1", TLS_CONN_DISABLE_SESSION_TICKET, true},
        {"tls_disable_session_ticket=0", TLS_CONN_DISABLE_SESSION_TICKET, false},
        {"tls_disable_tlsv1_0=1", TLS_CONN_DISABLE_TLSv1_0, true},
        {"tls_disable_tlsv1_0=0", TLS_CONN_DISABLE_TLSv1_0, false},
        {"tls_disable_tlsv1_1=1", TLS_CONN_DISABLE_TLSv1_1, true},
        {"tls_disable_tlsv1_1=0", TLS_CONN_DISABLE_TLSv1_1, false},
        {"tls_disable_tlsv1_2=1", TLS_CONN_DISABLE_TLSv1_2, true},
        {"tls_disable_tlsv1_2=0", TLS_CONN_DISABLE_TLSv1_2, false},
        {"tls_ext_cert_check=1", TLS_CONN_EXT_CERT_CHECK, true},
        {"tls_ext_cert_check=0", TLS_CONN_EXT_CERT_CHECK, false},
    };
    for (const Word &w : words) {
        if (strstr(txt, w.text) == nullptr) continue;
        if (w.set)
            params->flags |= w.flag;
        else
            params->flags &= ~w.flag;
    }
}

int eap_tls_conn_setup(eap_peer_sm *sm, eap_tls_data *data, eap_peer_config *config, uint8_t eap_type) {
    data->eap = sm;
    data->eap_type = eap_type;
    data->phase2 = sm->init_phase2;
    // The phase-2 TLS context is used for an inner connection when one exists, and the outer
    // context otherwise.
    data->ssl_ctx = sm->init_phase2 && sm->ssl_ctx2 != nullptr ? sm->ssl_ctx2 : sm->ssl_ctx;
    if (config == nullptr) return -1;
    tls_conn_params params;
    ParamFiles files;
    if (params_from_config(sm, &params, config, data->phase2 != 0, files)) return -1;
    // With workarounds on, session tickets are turned off for every type except EAP-FAST, which
    // gets its own connection flag.
    if (sm->workaround && eap_type != EAP_TYPE_FAST) params.flags |= TLS_CONN_DISABLE_SESSION_TICKET;
    if (eap_type == EAP_TYPE_FAST) params.flags |= TLS_CONN_EAP_FAST;
    // The external certificate check flag is copied into the state machine, where
    // eap_tls_ext_cert_check_wait and eap_tls_tunnel_handshake read it.
    if (params.flags & TLS_CONN_EXT_CERT_CHECK)
        sm->flags |= EAP_FLAG_EXT_CERT_CHECK;
    else
        sm->flags &= ~EAP_FLAG_EXT_CERT_CHECK;
    data->conn = tls_conn_new(data->ssl_ctx);
    if (data->conn == nullptr) return -1;
    int res = tls_conn_set_params(data->ssl_ctx, data->conn, &params);
    // -4 asks the owner for a PIN and -3 only ignores the request; any nonzero result frees the
    // connection and fails setup.
    if (res == -4) {
        eap_sm_request_pin(sm);
        sm->ignore = true;
    } else if (res == -3) {
        sm->ignore = true;
    }
    if (res != 0) {
        tls_conn_free(data->ssl_ctx, data->conn);
        data->conn = nullptr;
        return -1;
    }
    // Default fragment limit of 1398 bytes; an inner connection gives up 100 more for the outer
    // framing, so 1398 becomes 1298.
    data->tls_out_limit = config->fragment_size > 0 ? static_cast<size_t>(config->fragment_size) : 1398;
    if (data->phase2 && data->tls_out_limit > 100) data->tls_out_limit -= 100;
    const char *phase1 = text_of(config->phase1);
    if (phase1 != nullptr && strstr(phase1, "include_tls_length=1") != nullptr) data->include_tls_length = 1;
    return 0;
}

void eap_tls_conn_release(eap_peer_sm *, eap_tls_data *data) {
    tls_conn_free(data->ssl_ctx, data->conn);
    data->conn = nullptr;
    free_in(data);
    free_out(data);
}

const uint8_t *eap_tls_parse_request(eap_peer_sm *sm, eap_tls_data *data, uint8_t eap_type,
                                     eap_method_ret *ret, const wpa_buf *req, size_t *len, uint8_t *flags) {
    size_t left;
    // An invalid header makes the caller ignore the request without changing state.
    const uint8_t *pos = eap_hdr_validate(EAP_VENDOR_IETF, eap_type, req, &left);
    if (pos == nullptr) {
        ret->ignore = true;
        return nullptr;
    }
    // An empty payload is accepted only with workarounds enabled, and then counts as flags 0.
    if (left == 0) {
        if (!eap_get_workaround(sm)) {
            ret->ignore = true;
            return nullptr;
        }
        *flags = 0;
    } else {
        *flags = *pos++;
        left--;
    }
    if (*flags & EAP_TLS_FLAGS_LENGTH_INCLUDED) {
        if (left < 4) {
            ret->ignore = true;
            return nullptr;
        }
        const uint32_t tls_len = wpa_get_be32(pos);
        pos += 4;
        left -= 4;
        // The announced length starts a reassembly only when none is in progress, so a length
        // repeated in later fragments does not reset it.
        if (data->tls_in == nullptr && data->tls_in_left == 0) {
            free_in(data);
            data->tls_in_total = tls_len;
            data->tls_in_left = tls_len;
        }
        // A fragment longer than the whole announced message is ignored.
        if (left > tls_len) {
            ret->ignore = true;
            return nullptr;
        }
    }
    // Defaults for a valid request: the method may continue, and the decision stays at fail until
    // the method decides otherwise.
    ret->ignore = false;
    ret->methodState = METHOD_MAY_CONT;
    ret->decision = DECISION_FAIL;
    ret->allowNotifications = true;
    *len = left;
    return pos;
}

int eap_tls_process_handshake(eap_peer_sm *, eap_tls_data *data, uint8_t eap_type, int peap_version,
                              uint8_t id, const wpa_buf *in_data, wpa_buf **out) {
    *out = nullptr;
    // While an outgoing message is still being sent in fragments, only empty acknowledgements are
    // accepted.
    if (data->tls_out != nullptr && in_data != nullptr && wpa_buf_len(in_data) > 0) return -1;
    wpa_buf *appl = nullptr;
    if (data->tls_out == nullptr) {
        wpa_buf view;
        const wpa_buf *msg = in_data;
        if (in_data != nullptr && wpa_buf_len(in_data) > 0) {
            int r = data_in(data, wpa_buf_head(in_data), wpa_buf_len(in_data), &view, &msg);
            if (r < 0) return -1;
            // More fragments are expected, so an empty acknowledgement is sent and the handshake
            // is not stepped.
            if (r == 1) {
                *out = eap_tls_build_ack(id, eap_type, peap_version);
                return 0;
            }
        }
        data->tls_out = tls_conn_handshake_step(data->ssl_ctx, data->conn, msg, &appl, 0);
        data->tls_out_pos = 0;
        // The incoming message is consumed by the handshake step, so the reassembly buffer is
        // released.
        free_in(data);
        // Application data that arrives with an established, unfailed connection returns 2, and
        // any pending handshake output is dropped.
        if (appl != nullptr && tls_conn_established(data->ssl_ctx, data->conn) &&
            !tls_conn_failed(data->ssl_ctx, data->conn)) {
            free_out(data);
            *out = appl;
            return 2;
        }
        wpa_buf_free(appl);
    }
    if (data->tls_out == nullptr) return -1;
    // On failure any alert still goes out as a fragment, but the return is -1 either way.
    if (tls_conn_failed(data->ssl_ctx, data->conn)) {
        if (wpa_buf_len(data->tls_out) == 0) {
            free_out(data);
            return -1;
        }
        *out = send_fragment(data, eap_type, peap_version, id);
        return -1;
    }
    // An established handshake with nothing to send returns 1; the caller usually acknowledges it.
    if (wpa_buf_len(data->tls_out) == 0) {
        free_out(data);
        return 1;
    }
    *out = send_fragment(data, eap_type, peap_version, id);
    return 0;
}

int eap_tls_decrypt_app(eap_peer_sm *, eap_tls_data *data, const wpa_buf *in_data, wpa_buf **out) {
    *out = nullptr;
    wpa_buf view;
    const wpa_buf *msg = nullptr;
    int r = data_in(data, wpa_buf_head(in_data), wpa_buf_len(in_data), &view, &msg);
    // 1 means more fragments are expected and nothing is decrypted yet.
    if (r != 0) return r;
    *out = tls_conn_decrypt(data->ssl_ctx, data->conn, msg);
    free_in(data);
    return *out != nullptr ? 0 : -1;
}

int eap_tls_encrypt_app(eap_peer_sm *, eap_tls_data *data, uint8_t eap_type, int peap_version, uint8_t id,
                        const wpa_buf *plain, wpa_buf **out) {
    *out = nullptr;
    // New plaintext replaces any unsent output; a null plain sends the next fragment of output
    // that is still pending.
    if (plain != nullptr) {
        free_out(data);
        data->tls_out = tls_conn_encrypt(data->ssl_ctx, data->conn, plain);
        data->tls_out_pos = 0;
        if (data->tls_out == nullptr) return -1;
    }
    if (data->tls_out == nullptr) return -1;
    *out = send_fragment(data, eap_type, peap_version, id);
    return *out != nullptr ? 0 : -1;
}

// An acknowledgement holds only the flags byte, carrying just the version bits.
wpa_buf *eap_tls_build_ack(uint8_t id, uint8_t eap_type, int peap_version) {
    wpa_buf *resp = eap_msg_alloc(EAP_VENDOR_IETF, eap_type, 1, EAP_CODE_RESPONSE, id);
    if (resp != nullptr) wpa_buf_put_u8(resp, static_cast<uint8_t>(peap_version & EAP_TLS_VERSION_MASK));
    return resp;
}

// On success the caller owns the len-byte buffer; on export failure it is freed and null is
// returned.
uint8_t *eap_tls_export_key(eap_peer_sm *, eap_tls_data *data, const char *label, size_t len) {
    auto *out = static_cast<uint8_t *>(malloc(len));
    if (out == nullptr) return nullptr;
    if (tls_conn_export_key(data->ssl_ctx, data->conn, label, out, len)) {
        free(out);
        return nullptr;
    }
    return out;
}

uint8_t *eap_tls_session_id(eap_peer_sm *, eap_tls_data *data, uint8_t eap_type, size_t *len) {
    // 65 bytes: the method type, then two 32-byte values that tls_conn_get_randoms writes at
    // offsets 1 and 33.
    auto *id = static_cast<uint8_t *>(malloc(65));
    if (id == nullptr) return nullptr;
    id[0] = eap_type;
    if (tls_conn_get_randoms(data->ssl_ctx, data->conn, id + 1, id + 33)) {
        free(id);
        return nullptr;
    }
    *len = 65;
    return id;
}

int eap_tls_status_text(eap_peer_sm *, eap_tls_data *data, char *buf, size_t buflen, int) {
    char version[30] = "", cipher[80] = "";
    tls_conn_version_text(data->ssl_ctx, data->conn, version, sizeof(version));
    tls_conn_cipher_text(data->ssl_ctx, data->conn, cipher, sizeof(cipher));
    int n = snprintf(buf, buflen, "eap_tls_version=%s\nEAP TLS cipher=%s\ntls_session_reused=%d\n", version,
                     cipher, tls_conn_resumed(data->ssl_ctx, data->conn) ? 1 : 0);
    // A truncated or failed format returns 0, so the caller adds nothing to its status text.
    if (n < 0 || static_cast<size_t>(n) >= buflen) return 0;
    return n;
}

int eap_tls_prepare_reauth(eap_peer_sm *, eap_tls_data *data) {
    // Partial fragments from the old session are dropped before the connection is shut down.
    free_in(data);
    free_out(data);
    return tls_conn_shutdown(data->ssl_ctx, data->conn);
}

int eap_tls_select_phase2_methods(eap_peer_config *config, const char *prefix, eap_method_type **types,
                                  size_t *num_types) {
    *types = nullptr;
    *num_types = 0;
    const char *phase2 = config != nullptr ? text_of(config->phase2) : nullptr;
    const size_t plen = strlen(prefix);
    size_t count = 0;
    eap_method_type *list = nullptr;
    // Each token must start the text or follow a space; for prefix "auth=" and text "auth=MSCHAPV2
    // x", the name is "MSCHAPV2", running up to the next space.
    for (const char *pos = phase2; pos != nullptr && (pos = strstr(pos, prefix)) != nullptr; pos += plen) {
        if (pos != phase2 && pos[-1] != ' ') continue;
        const char *start = pos + plen;
        const char *end = strchr(start, ' ');
        std::string name(start, end != nullptr ? static_cast<size_t>(end - start) : strlen(start));
        int vendor;
        unsigned int method = eap_peer_phase2_type_by_name(name.c_str(), &vendor);
        // One unknown name fails the whole selection and frees the list built so far.
        if (method == EAP_TYPE_NONE) {
            free(list);
            return -1;
        }
        auto *n = static_cast<eap_method_type *>(realloc(list, (count + 1) * sizeof(eap_method_type)));
        if (n == nullptr) {
            free(list);
            return -1;
        }
        list = n;
        list[count].vendor = vendor;
        list[count].method = method;
        count++;
    }
    // With no matching token, the peer's default phase-2 types are used; the caller owns and frees
    // the list.
    if (list == nullptr) {
        list = eap_peer_default_phase2_types(config, &count);
        if (list == nullptr) return -1;
    }
    *types = list;
    *num_types = count;
    return 0;
}

wpa_buf *eap_tls_phase2_nak(const eap_method_type *types, size_t num_types, const uint8_t *req_hdr) {
    size_t n = 0;
    // Only IETF types below 256 fit in one NAK byte; the count is capped at 255.
    for (size_t i = 0; i < num_types; i++)
        if (types[i].vendor == EAP_VENDOR_IETF && types[i].method < 256) n++;
    if (n > 255) n = 255;
    // req_hdr[1] is the identifier byte of the request's EAP header, which the NAK must echo.
    wpa_buf *resp = eap_msg_alloc(EAP_VENDOR_IETF, EAP_TYPE_NAK, n, EAP_CODE_RESPONSE, req_hdr[1]);
    if (resp == nullptr) return nullptr;
    size_t put = 0;
    for (size_t i = 0; i < num_types && put < n; i++)
        if (types[i].vendor == EAP_VENDOR_IETF && types[i].method < 256) {
            wpa_buf_put_u8(resp, static_cast<uint8_t>(types[i].method));
            put++;
        }
    return resp;
}

bool eap_tls_ext_cert_check_wait(eap_peer_sm *sm, wpa_buf **held, eap_method_ret *ret, wpa_buf **out) {
    *out = nullptr;
    // Returns false when no external check is pending or no response is held, so the caller
    // carries on as usual.
    if (!(sm->flags & EAP_FLAG_WAIT_EXT_CERT_CHECK) || *held == nullptr) return false;
    eap_peer_config *config = eap_get_config(sm);
    const int result = config != nullptr ? config->pending_ext_cert_check : 0;
    // A pending result of 2 releases the held response to the caller and lets the method go on.
    if (result == 2) {
        sm->flags &= ~EAP_FLAG_WAIT_EXT_CERT_CHECK;
        *out = *held;
        *held = nullptr;
        ret->ignore = false;
        ret->methodState = METHOD_MAY_CONT;
        ret->decision = DECISION_FAIL;
        return true;
    }
    // A result of 3 discards the held response and ends the method with failure.
    if (result == 3) {
        sm->flags &= ~EAP_FLAG_WAIT_EXT_CERT_CHECK;
        wpa_buf_free(*held);
        *held = nullptr;
        ret->ignore = false;
        ret->methodState = METHOD_DONE;
        ret->decision = DECISION_FAIL;
        return true;
    }
    // Any other result keeps waiting: true is returned with no output and the request is not
    // ignored.
    ret->ignore = false;
    return true;
}

bool eap_tls_phase2_allowed(const eap_method_type *types, size_t num_types, unsigned int type) {
    for (size_t i = 0; i < num_types; i++)
        if (types[i].vendor == EAP_VENDOR_IETF && types[i].method == type) return true;
    return false;
}

int eap_tls_phase2_init(eap_peer_sm *sm, eap_tls_inner *inner, uint8_t outer_type, unsigned int type) {
    // An inner method that is already initialized is kept and reports success.
    if (inner->priv != nullptr) return 0;
    inner->method = eap_peer_method_find(EAP_VENDOR_IETF, type);
    if (inner->method != nullptr) {
        // init_phase2 and the outer method are set only around the inner init call, so the inner
        // method sees that it is nested.
        sm->init_phase2 = 1;
        sm->outer_vendor = EAP_VENDOR_IETF;
        sm->outer_method = outer_type;
        inner->priv = inner->method->init(sm);
        sm->init_phase2 = 0;
        sm->outer_method = EAP_TYPE_NONE;
    }
    if (inner->priv == nullptr) {
        inner->method = nullptr;
        return -1;
    }
    return 0;
}

void eap_tls_phase2_deinit(eap_peer_sm *sm, eap_tls_inner *inner) {
    if (inner->priv != nullptr && inner->method != nullptr) inner->method->deinit(sm, inner->priv);
    inner->priv = nullptr;
    inner->method = nullptr;
}

int eap_tls_phase2_isk(eap_peer_sm *sm, const eap_tls_inner *inner, bool swap_mschapv2, uint8_t isk[32]) {
    // The output starts zeroed, so it stays all zero when no inner method can give a key, and 0 is
    // returned.
    memset(isk, 0, 32);
    if (inner->method == nullptr || inner->priv == nullptr || inner->method->isKeyAvailable == nullptr ||
        inner->method->getKey == nullptr)
        return 0;
    size_t key_len = 0;
    uint8_t *key = inner->method->isKeyAvailable(sm, inner->priv)
                       ? inner->method->getKey(sm, inner->priv, &key_len)
                       : nullptr;
    // A method that can give keys but has none yet fails with -1.
    if (key == nullptr) return -1;
    // For a 32-byte MSCHAPV2 key the two 16-byte halves are swapped when asked; any other key
    // fills up to 32 bytes and the rest stays zero, so a 16-byte key leaves bytes 16 to 31 at
    // zero.
    if (swap_mschapv2 && inner->method->vendor == EAP_VENDOR_IETF &&
        inner->method->method == EAP_TYPE_MSCHAPV2 && key_len == 32) {
        memcpy(isk, key + 16, 16);
        memcpy(isk + 16, key, 16);
    } else {
        memcpy(isk, key, key_len > 32 ? 32 : key_len);
    }
    explicit_bzero(key, key_len);
    free(key);
    return 0;
}

int eap_tls_tunnel_handshake(eap_peer_sm *sm, eap_tls_data *data, uint8_t eap_type, int version, uint8_t id,
                             const wpa_buf *in_data, wpa_buf **held, wpa_buf **out) {
    int res = eap_tls_process_handshake(sm, data, eap_type, version, id, in_data, out);
    // Errors and sessions without a pending external certificate check return the handshake result
    // unchanged.
    if (res < 0 || !(sm->flags & EAP_FLAG_WAIT_EXT_CERT_CHECK)) return res;
    // The response, or an acknowledgement when there is none, is held until
    // eap_tls_ext_cert_check_wait releases it; 3 tells the caller nothing is sent yet.
    wpa_buf_free(*held);
    *held = *out != nullptr ? *out : eap_tls_build_ack(id, eap_type, version);
    *out = nullptr;
    return 3;
}

uint8_t *eap_tls_copy_out(const uint8_t *src, size_t len, size_t *out_len) {
    if (src == nullptr) return nullptr;
    // At least one byte is allocated, so a zero-length copy still returns a pointer; out_len is
    // set only on success.
    auto *copy = static_cast<uint8_t *>(malloc(len > 0 ? len : 1));
    if (copy == nullptr) return nullptr;
    memcpy(copy, src, len);
    *out_len = len;
    return copy;
}
