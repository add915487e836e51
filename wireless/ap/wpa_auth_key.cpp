// EAPOL-Key frames of the authenticator: building, encrypting and signing the frames it
// sends, with their replay counters and retransmission timer; and the checks a frame
// from a station passes (format, descriptor version, replay counter, state, MIC) before
// it reaches the key machines.
#include "wireless/ap/wpa_auth_i.h"

#include "wireless/core/eloop.h"
#include "wireless/crypto/crypto.h"
#include "wireless/crypto/random_pool.h"
#include "wireless/rsn/wpa.h"

#include <cstdlib>
#include <cstring>
#include <openssl/crypto.h>

namespace {

constexpr size_t EapolHeader = 4;
// Descriptor type .. key data length, without the MIC: 1 + 2 + 2 + 8 + 32 + 16 + 8 + 8 + 2.
constexpr size_t KeyFixed = 79;

uint16_t get_be16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void put_be16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void inc_counter(uint8_t *counter, size_t len) {
    for (size_t i = len; i-- > 0;)
        if (++counter[i] != 0) break;
}

bool replay_counter_valid(const wpa_key_replay_counter *ctr, const uint8_t *replay) {
    for (int i = 0; i < WPA_REPLAY_COUNTERS; i++) {
        if (!ctr[i].valid) break;
        if (std::memcmp(replay, ctr[i].counter, WPA_REPLAY_COUNTER_LEN) == 0) return true;
    }
    return false;
}

bool ccmp_or_gcmp(uint32_t cipher) {
    return (cipher & (WPA_CIPHER_CCMP | WPA_CIPHER_GCMP | WPA_CIPHER_CCMP_256 | WPA_CIPHER_GCMP_256)) != 0;
}

int descriptor_version(const wpa_auth_station *sm) {
    if (sm->wpa_key_mgmt == WPA_KEY_MGMT_OSEN || wpa_key_mgmt_suite_b(sm->wpa_key_mgmt)) return 0;
    return sm->pairwise != WPA_CIPHER_TKIP ? 2 : 1;
}

enum Msg { REQUEST, PAIRWISE_2, PAIRWISE_4, GROUP_2 };

// The GTK count of the 3/4 that a 4/4 answers: that of the sent frame with its replay
// counter, else that of the 3/4 of the earlier SNonce (the only other 4/4 taken).
unsigned answered_gtk_seq(const wpa_auth_station *sm, const uint8_t *replay) {
    for (const auto &c : sm->key_replay)
        if (c.valid && std::memcmp(replay, c.counter, WPA_REPLAY_COUNTER_LEN) == 0) return c.gtk_seq;
    return sm->alt_gtk_seq;
}

// A station's request for a new PTK (a pairwise key request, a Michael MIC failure
// report) starts a new 4-way handshake once the last one ended. While one runs (its 3/4
// waits for the 4/4) that handshake brings a new PTK already; starting it over there would
// let a station that answers every 3/4 with a request run handshakes without end, each
// with its tries counted afresh, and hold a group key update that waits for it, whose
// tries are counted only at the end of a handshake.
void request_new_ptk(wpa_auth_context *auth, wpa_auth_station *sm) {
    if (sm->wpa_ptk_state != WPA_PTK_PTKINITDONE) {
        wpa_auth_logf(auth, sm->addr, WPA_AUTH_LOG_DEBUG,
                      "ignore request for a new PTK: a 4-Way Handshake is under way");
        return;
    }
    wpa_request_new_ptk(sm);
}

} // namespace

int wpa_auth_parse_eapol_key(const uint8_t *data, size_t len, size_t mic_len, wpa_eapol_key_view *out) {
    *out = wpa_eapol_key_view{};
    if (data == nullptr || len < EapolHeader || (mic_len != 16 && mic_len != 24)) return -1;
    if (data[1] != 3) return -1; // EAPOL-Key
    const size_t body = get_be16(data + 2);
    if (body > len - EapolHeader || body < KeyFixed + mic_len) return -1;
    const uint8_t *k = data + EapolHeader;
    out->frame_len = EapolHeader + body;
    out->type = k[0];
    out->key_info = get_be16(k + 1);
    out->key_length = get_be16(k + 3);
    out->replay_counter = k + 5;
    out->nonce = k + 13;
    out->iv = k + 45;
    out->rsc = k + 61;
    out->mic = k + 77;
    out->mic_len = mic_len;
    out->key_data_len = get_be16(k + 77 + mic_len);
    out->key_data = k + 79 + mic_len;
    if (out->key_data_len > body - KeyFixed - mic_len) return -1;
    return 0;
}

int wpa_verify_key_mic(const wpa_auth_station *sm, const wpa_ptk_keys *ptk, const uint8_t *data, size_t len) {
    const size_t mic_len = wpa_key_mic_length(sm->wpa_key_mgmt);
    wpa_eapol_key_view key;
    if (wpa_auth_parse_eapol_key(data, len, mic_len, &key) != 0) return -1;
    auto *copy = static_cast<uint8_t *>(malloc(key.frame_len));
    if (copy == nullptr) return -1;
    std::memcpy(copy, data, key.frame_len);
    uint8_t *mic_field = copy + (key.mic - data);
    std::memset(mic_field, 0, mic_len);
    uint8_t mic[24];
    int ret = -1;
    if (wpa_compute_key_mic(ptk->kck, ptk->kck_len, sm->wpa_key_mgmt, key.key_info & WPA_KEY_INFO_TYPE_MASK,
                            copy, key.frame_len, mic) == 0 &&
        CRYPTO_memcmp(mic, key.mic, mic_len) == 0)
        ret = 0;
    free(copy);
    return ret;
}

void wpa_replay_counter_mark_invalid(wpa_key_replay_counter *ctr, const uint8_t *replay_counter) {
    for (int i = 0; i < WPA_REPLAY_COUNTERS; i++)
        if (ctr[i].valid && (replay_counter == nullptr ||
                             std::memcmp(replay_counter, ctr[i].counter, WPA_REPLAY_COUNTER_LEN) == 0))
            ctr[i].valid = false;
}

void wpa_send_eapol(wpa_auth_context *auth, wpa_auth_station *sm, int key_info, const uint8_t *key_rsc,
                    const uint8_t *nonce, const uint8_t *kde, size_t kde_len, int keyidx, int encr,
                    bool keep_timer) {
    const bool pairwise = (key_info & WPA_KEY_INFO_KEY_TYPE) != 0;
    const int version = descriptor_version(sm);
    const size_t mic_len = wpa_key_mic_length(sm->wpa_key_mgmt);
    size_t key_data_len = kde_len, pad_len = 0;
    const bool wrap = encr && (version == 2 || version == 0);
    if (wrap) {
        pad_len = key_data_len % 8;
        if (pad_len) pad_len = 8 - pad_len;
        key_data_len += pad_len + 8;
    }
    const size_t hdr_len = EapolHeader + KeyFixed + mic_len;
    const size_t len = hdr_len + key_data_len;
    if (len > 0xffff) return;
    auto *frame = static_cast<uint8_t *>(calloc(1, len));
    if (frame == nullptr) return; // the retransmission timer below still runs
    bool sent = false;
    do {
        frame[0] = static_cast<uint8_t>(auth->conf.eapol_version ? auth->conf.eapol_version : 2);
        frame[1] = 3;
        put_be16(frame + 2, static_cast<uint16_t>(len - EapolHeader));
        uint8_t *k = frame + EapolHeader;
        k[0] =
            (sm->wpa == 2 || sm->wpa_key_mgmt == WPA_KEY_MGMT_OSEN) ? EAPOL_KEY_TYPE_RSN : EAPOL_KEY_TYPE_WPA;
        key_info |= version;
        if (encr && sm->wpa == 2) key_info |= WPA_KEY_INFO_ENCR_KEY_DATA;
        if (sm->wpa != 2) key_info |= keyidx << WPA_KEY_INFO_KEY_INDEX_SHIFT;
        put_be16(k + 1, static_cast<uint16_t>(key_info));
        const size_t key_len =
            pairwise ? wpa_cipher_tk_length(sm->pairwise) : static_cast<size_t>(sm->group->GTK_len);
        put_be16(k + 3, static_cast<uint16_t>(key_len));
        // The replay counter: the history moves on, the newest is one above the last.
        for (int i = WPA_REPLAY_COUNTERS - 1; i > 0; i--)
            sm->key_replay[i] = sm->key_replay[i - 1];
        inc_counter(sm->key_replay[0].counter, WPA_REPLAY_COUNTER_LEN);
        sm->key_replay[0].valid = true;
        sm->key_replay[0].gtk_seq = sm->group->gtk_seq;
        std::memcpy(k + 5, sm->key_replay[0].counter, WPA_REPLAY_COUNTER_LEN);
        if (pairwise) {
            // A 2/2 with this frame's counter, or an earlier one, answers no 1/2 the
            // station's group handshake waits for.
            std::memcpy(sm->group_late_from, sm->key_replay[0].counter, WPA_REPLAY_COUNTER_LEN);
            inc_counter(sm->group_late_from, WPA_REPLAY_COUNTER_LEN);
        }
        if (nonce) std::memcpy(k + 13, nonce, WPA_NONCE_LEN);
        if (key_rsc) std::memcpy(k + 61, key_rsc, WPA_KEY_RSC_LEN);
        uint8_t *key_data = k + 79 + mic_len;
        if (kde && !encr) {
            std::memcpy(key_data, kde, kde_len);
        } else if (encr && kde) {
            if (wrap) {
                auto *plain = static_cast<uint8_t *>(calloc(1, key_data_len - 8));
                if (plain == nullptr) break;
                std::memcpy(plain, kde, kde_len);
                if (pad_len) plain[kde_len] = 0xdd;
                const int r = crypto_aes_key_wrap(sm->PTK.kek, sm->PTK.kek_len, (key_data_len - 8) / 8, plain,
                                                  key_data);
                OPENSSL_cleanse(plain, key_data_len - 8);
                free(plain);
                if (r != 0) break;
            } else {
                // RC4 with the IV (from the group's counter) and the KEK; the IV goes into
                // the frame.
                uint8_t ek[32];
                std::memcpy(ek, sm->group->Counter + WPA_NONCE_LEN - 16, 16);
                inc_counter(sm->group->Counter, WPA_NONCE_LEN);
                std::memcpy(k + 45, ek, 16);
                std::memcpy(ek + 16, sm->PTK.kek, 16);
                std::memcpy(key_data, kde, kde_len);
                const int r = crypto_rc4_skip_encrypt(ek, 32, 256, key_data, kde_len);
                OPENSSL_cleanse(ek, sizeof(ek));
                if (r != 0) break;
            }
        }
        put_be16(k + 77 + mic_len, static_cast<uint16_t>(key_data_len));
        if (key_info & WPA_KEY_INFO_MIC) {
            if (!sm->PTK_valid) {
                wpa_auth_logf(auth, sm->addr, WPA_AUTH_LOG_DEBUG,
                              "PTK not valid when sending EAPOL-Key frame");
                break;
            }
            if (wpa_compute_key_mic(sm->PTK.kck, sm->PTK.kck_len, sm->wpa_key_mgmt, version, frame, len,
                                    k + 77) != 0)
                break;
        }
        wpa_auth_set_eapol(auth, sm->addr, WPA_EAPOL_inc_EapolFramesTx, 1);
        if (auth->cb.send_eapol) auth->cb.send_eapol(auth->cb.ctx, sm->addr, frame, len, sm->pairwise_set);
        sent = true;
    } while (false);
    OPENSSL_cleanse(frame, len);
    free(frame);
    (void)sent;
    if (keep_timer && eloop_is_timeout_registered(wpa_send_eapol_timeout, auth, sm)) return;

    // Retransmission: the first frame of a handshake is retried soon when the driver
    // reports the EAPOL TX status (it was acknowledged then), others after a second.
    const int ctr = pairwise ? sm->TimeoutCtr : sm->GTimeoutCtr;
    int timeout_ms = 1000;
    if (ctr == 1 && auth->conf.tx_status) timeout_ms = pairwise ? 100 : 500;
    if (pairwise && ctr == 1 && !(key_info & WPA_KEY_INFO_MIC)) sm->pending_1_of_4_timeout = true;
    eloop_cancel_timeout(wpa_send_eapol_timeout, auth, sm);
    eloop_register_timeout(timeout_ms / 1000, (timeout_ms % 1000) * 1000, wpa_send_eapol_timeout, auth, sm);
}

void wpa_auth_eapol_tx_status(wpa_auth_context *auth, wpa_auth_station *sm, int ack) {
    if (auth == nullptr || sm == nullptr || !sm->pending_1_of_4_timeout || !ack) return;
    // Message 1/4 reached the station: give it a second to answer.
    sm->pending_1_of_4_timeout = false;
    eloop_cancel_timeout(wpa_send_eapol_timeout, auth, sm);
    eloop_register_timeout(1, 0, wpa_send_eapol_timeout, auth, sm);
}

namespace {

// Message 2/4 changes nothing before its MIC verifies (IEEE 802.11 12.7.6.3): the PTK of
// the frame's own SNonce is computed aside, and only a frame that verifies under it
// reaches the pool's entropy, the element check (whose failure ends the station), the
// group owner's address pool and the SNonce update. A forged 2/4 is dropped silently,
// and the station's own answer to the same 1/4 is still taken.
bool accept_msg2(wpa_auth_context *auth, wpa_auth_station *sm, const wpa_eapol_key_view &key,
                 const uint8_t *data, bool snonce_update) {
    wpa_ptk_keys ptk{};
    const uint8_t *psk = nullptr;
    bool tried_psk = false;
    if (wpa_ptk_for_mic(sm, key.nonce, data, key.frame_len, &ptk, &psk, &tried_psk) != 0) {
        wpa_msg2_mic_failed(sm, tried_psk);
        return false;
    }
    OPENSSL_cleanse(&ptk, sizeof(ptk));
    random_pool_add_entropy(key.nonce, WPA_NONCE_LEN);
    if (sm->group->reject_4way_hs_for_entropy) {
        // The pool had no entropy for the first station's keys: this nonce adds some;
        // the station starts again.
        random_pool_mark_ready();
        if (auth->cb.disconnect) auth->cb.disconnect(auth->cb.ctx, sm->addr, 2);
        return false;
    }
    wpa_auth_kde kde;
    if (wpa_kde_parse(key.key_data, key.key_data_len, &kde) != 0) {
        wpa_auth_logf(auth, sm->addr, WPA_AUTH_LOG_INFO,
                      "received EAPOL-Key msg 2/4 with invalid Key Data contents");
        return false;
    }
    const uint8_t *ie;
    size_t ie_len;
    if (kde.rsn_ie) {
        ie = kde.rsn_ie;
        ie_len = kde.rsn_ie_len;
    } else if (kde.osen) {
        ie = kde.osen;
        ie_len = kde.osen_len;
    } else {
        ie = kde.wpa_ie;
        ie_len = kde.wpa_ie_len;
    }
    if (sm->wpa_ie == nullptr || ie == nullptr ||
        wpa_ie_matches(0, sm->wpa_ie, sm->wpa_ie_len, ie, ie_len) != 0) {
        wpa_auth_logf(auth, sm->addr, WPA_AUTH_LOG_INFO,
                      "WPA IE from (Re)AssocReq did not match with msg 2/4");
        if (auth->cb.disconnect) auth->cb.disconnect(auth->cb.ctx, sm->addr, 2);
        return false;
    }
    if (kde.ip_addr_req) wpa_auth_ip_take(sm);
    if (snonce_update) {
        if (!sm->alt_snonce_valid) {
            std::memcpy(sm->alt_SNonce, sm->SNonce, WPA_NONCE_LEN);
            std::memcpy(sm->alt_replay_counter, sm->key_replay[0].counter, WPA_REPLAY_COUNTER_LEN);
            sm->alt_gtk_seq = sm->key_replay[0].gtk_seq;
            sm->alt_snonce_valid = true;
        }
        sm->update_snonce = true;
    }
    return true;
}

// A 2/2 with a counter that a rekey begun since used up, answering a group 1/2 sent in
// the station's group handshake under its current PTK: it ends no update (the station
// holds the earlier GTK), but the station answered, and its count of tries starts again
// with the 1/2 that waits now as its first. That happens once in a handshake: a station
// that answered only 1/2s a rekey had replaced would otherwise hold the update for as long
// as rekeys come (another station can ask for one every half second), and a copy of its
// first late answer would do it without any rekey. A 2/2 with the counter of a 1/4 or
// 3/4, or of a 1/2 sent before the station's last 4-way handshake, is no late answer
// (group_late_from): a station that asks for a new PTK at each 1/2 would otherwise start
// its tries again after each new handshake.
bool late_group_answer(wpa_auth_context *auth, wpa_auth_station *sm, const wpa_eapol_key_view &key,
                       const uint8_t *data) {
    if (sm->wpa_ptk_group_state != WPA_PTK_GROUP_REKEYNEGOTIATING || sm->GLateAnswerTaken || !sm->PTK_valid ||
        (key.key_info & WPA_KEY_INFO_ACK) || !(key.key_info & WPA_KEY_INFO_MIC) ||
        std::memcmp(key.replay_counter, sm->group_late_from, WPA_REPLAY_COUNTER_LEN) < 0 ||
        std::memcmp(key.replay_counter, sm->key_replay[0].counter, WPA_REPLAY_COUNTER_LEN) > 0 ||
        wpa_verify_key_mic(sm, &sm->PTK, data, key.frame_len) != 0)
        return false;
    wpa_auth_logf(auth, sm->addr, WPA_AUTH_LOG_DEBUG,
                  "received late EAPOL-Key 2/2 Group to an earlier rekey - group key tries start again");
    sm->GTimeoutCtr = 1;
    sm->GLateAnswerTaken = true;
    return true;
}

} // namespace

void wpa_auth_receive(wpa_auth_context *auth, wpa_auth_station *sm, const uint8_t *data, size_t len) {
    if (auth == nullptr || auth->conf.wpa == 0 || sm == nullptr || sm->wpa == 0) return;
    const size_t mic_len = wpa_key_mic_length(sm->wpa_key_mgmt);
    wpa_eapol_key_view key;
    if (wpa_auth_parse_eapol_key(data, len, mic_len, &key) != 0) return;
    if (key.type != EAPOL_KEY_TYPE_WPA && !(sm->wpa == 2 && key.type == EAPOL_KEY_TYPE_RSN)) return;
    const uint16_t key_info = key.key_info;
    const int ver = key_info & WPA_KEY_INFO_TYPE_MASK;

    Msg msg;
    const char *msgtxt;
    if (key_info & WPA_KEY_INFO_SMK_MESSAGE) {
        return; // SMK (PeerKey) messages are not handled
    } else if (key_info & WPA_KEY_INFO_REQUEST) {
        msg = REQUEST;
        msgtxt = "Request";
    } else if (!(key_info & WPA_KEY_INFO_KEY_TYPE)) {
        msg = GROUP_2;
        msgtxt = "2/2 Group";
    } else if (key.key_data_len == 0) {
        msg = PAIRWISE_4;
        msgtxt = "4/4 Pairwise";
    } else {
        msg = PAIRWISE_2;
        msgtxt = "2/4 Pairwise";
    }

    // OSEN is exempt like Suite B: its frames carry the AKM-defined version 0, which this
    // side sends to an OSEN station too; demanding version 2 would drop every answer.
    if (ccmp_or_gcmp(sm->pairwise) && !wpa_key_mgmt_suite_b(sm->wpa_key_mgmt) &&
        sm->wpa_key_mgmt != WPA_KEY_MGMT_OSEN && ver != 2) {
        wpa_auth_logf(auth, sm->addr, WPA_AUTH_LOG_WARNING, "did not use HMAC-SHA1-AES with CCMP/GCMP");
        return;
    }
    if (wpa_key_mgmt_suite_b(sm->wpa_key_mgmt) && ver != 0) {
        wpa_auth_logf(auth, sm->addr, WPA_AUTH_LOG_WARNING,
                      "did not use EAPOL-Key descriptor version 0 as required for AKM-defined cases");
        return;
    }

    if (key_info & WPA_KEY_INFO_REQUEST) {
        if (sm->req_replay_counter_used &&
            std::memcmp(key.replay_counter, sm->req_replay_counter, WPA_REPLAY_COUNTER_LEN) <= 0) {
            wpa_auth_logf(auth, sm->addr, WPA_AUTH_LOG_WARNING,
                          "received EAPOL-Key request with replayed counter");
            return;
        }
    }
    // A 2/4 answering an earlier copy of message 1/4 with a new SNonce; taken as an update
    // only once its MIC verified.
    bool snonce_update = false;
    if (!(key_info & WPA_KEY_INFO_REQUEST) && !replay_counter_valid(sm->key_replay, key.replay_counter)) {
        if (msg == PAIRWISE_4 && sm->wpa_ptk_state == WPA_PTK_PTKINITNEGOTIATING && sm->alt_snonce_valid &&
            std::memcmp(key.replay_counter, sm->alt_replay_counter, WPA_REPLAY_COUNTER_LEN) == 0) {
            wpa_auth_logf(
                auth, sm->addr, WPA_AUTH_LOG_DEBUG,
                "Try to process received EAPOL-Key 4/4 based on old Replay Counter and SNonce from an "
                "earlier EAPOL-Key 1/4");
        } else if (msg == PAIRWISE_2 && sm->wpa_ptk_state == WPA_PTK_PTKINITNEGOTIATING &&
                   replay_counter_valid(sm->prev_key_replay, key.replay_counter)) {
            if (std::memcmp(sm->SNonce, key.nonce, WPA_NONCE_LEN) == 0) {
                wpa_auth_logf(auth, sm->addr, WPA_AUTH_LOG_DEBUG,
                              "ignore retransmitted EAPOL-Key %s - SNonce did not change", msgtxt);
                return;
            }
            wpa_auth_logf(auth, sm->addr, WPA_AUTH_LOG_DEBUG,
                          "Process SNonce update from STA based on retransmitted EAPOL-Key 1/4");
            snonce_update = true;
        } else if (msg == GROUP_2 && late_group_answer(auth, sm, key, data)) {
            return;
        } else {
            wpa_auth_logf(auth, sm->addr, WPA_AUTH_LOG_DEBUG,
                          "received EAPOL-Key %s with unexpected replay counter", msgtxt);
            return;
        }
    }

    switch (msg) {
    case PAIRWISE_2:
        if (sm->wpa_ptk_state != WPA_PTK_PTKSTART && sm->wpa_ptk_state != WPA_PTK_PTKCALCNEGOTIATING &&
            (!snonce_update || sm->wpa_ptk_state != WPA_PTK_PTKINITNEGOTIATING)) {
            wpa_auth_logf(auth, sm->addr, WPA_AUTH_LOG_DEBUG,
                          "received EAPOL-Key msg 2/4 in invalid state (%d) - dropped", sm->wpa_ptk_state);
            return;
        }
        break;
    case PAIRWISE_4:
        if (sm->wpa_ptk_state != WPA_PTK_PTKINITNEGOTIATING || !sm->PTK_valid) {
            wpa_auth_logf(auth, sm->addr, WPA_AUTH_LOG_DEBUG,
                          "received EAPOL-Key msg 4/4 in invalid state (%d) - dropped", sm->wpa_ptk_state);
            return;
        }
        break;
    case GROUP_2:
        if (sm->wpa_ptk_group_state != WPA_PTK_GROUP_REKEYNEGOTIATING || !sm->PTK_valid) {
            wpa_auth_logf(auth, sm->addr, WPA_AUTH_LOG_DEBUG,
                          "received EAPOL-Key msg 2/2 in invalid state (%d) - dropped",
                          sm->wpa_ptk_group_state);
            return;
        }
        break;
    case REQUEST:
        break;
    }

    wpa_auth_logf(auth, sm->addr, WPA_AUTH_LOG_DEBUG, "received EAPOL-Key frame (%s)", msgtxt);
    if (key_info & WPA_KEY_INFO_ACK) {
        wpa_auth_logf(auth, sm->addr, WPA_AUTH_LOG_INFO, "received invalid EAPOL-Key: Key Ack set");
        return;
    }
    if (!(key_info & WPA_KEY_INFO_MIC)) {
        wpa_auth_logf(auth, sm->addr, WPA_AUTH_LOG_INFO, "received invalid EAPOL-Key: Key MIC not set");
        return;
    }

    if (msg == PAIRWISE_2 && !accept_msg2(auth, sm, key, data, snonce_update)) return;

    sm->MICVerified = false;
    if (sm->PTK_valid && msg != PAIRWISE_2) {
        if (wpa_verify_key_mic(sm, &sm->PTK, data, key.frame_len) != 0) {
            // A 4/4 may answer an earlier 1/4 whose SNonce the station kept.
            bool adopted = false;
            if (msg == PAIRWISE_4 && sm->alt_snonce_valid) {
                wpa_ptk_keys ptk{};
                const uint8_t *psk = nullptr;
                bool tried_psk = false;
                if (wpa_ptk_for_mic(sm, sm->alt_SNonce, data, key.frame_len, &ptk, &psk, &tried_psk) == 0) {
                    wpa_take_ptk(sm, &ptk, psk);
                    std::memcpy(sm->SNonce, sm->alt_SNonce, WPA_NONCE_LEN);
                    adopted = true;
                }
            }
            if (!adopted) {
                wpa_auth_logf(auth, sm->addr, WPA_AUTH_LOG_INFO, "received EAPOL-Key with invalid MIC");
                return;
            }
        }
        sm->MICVerified = true;
        // The retransmission timer belongs to the frame that waits for its answer (1/4,
        // 3/4 or a group 1/2), and a request answers none of them: it keeps its time.
        // Stopped by a request that starts nothing (one with a MAC address KDE), nothing
        // armed it again: a station whose group 1/2 waited got no further 1/2 and was
        // never sent away, the group stayed in SETKEYS without installing its key until
        // the next rekey, and a 4-way handshake whose 3/4 waited stalled for good. A
        // request that starts a new 4-way handshake re-arms the timer with its 1/4 (and
        // the group tries go on when that handshake ends, see group_step).
        if (!(key_info & WPA_KEY_INFO_REQUEST)) {
            eloop_cancel_timeout(wpa_send_eapol_timeout, auth, sm);
            sm->pending_1_of_4_timeout = false;
        }
    }

    if (key_info & WPA_KEY_INFO_REQUEST) {
        if (!sm->MICVerified) {
            wpa_auth_logf(auth, sm->addr, WPA_AUTH_LOG_INFO, "received EAPOL-Key request with invalid MIC");
            return;
        }
        sm->req_replay_counter_used = true;
        std::memcpy(sm->req_replay_counter, key.replay_counter, WPA_REPLAY_COUNTER_LEN);
        if (key_info & WPA_KEY_INFO_ERROR) {
            const bool group = !(key_info & WPA_KEY_INFO_KEY_TYPE);
            wpa_auth_logf(auth, sm->addr, WPA_AUTH_LOG_INFO,
                          "received EAPOL-Key Error Request (STA detected Michael MIC failure (group=%d))",
                          group);
            const uint32_t cipher = group ? auth->conf.wpa_group : sm->pairwise;
            if (cipher != WPA_CIPHER_TKIP) {
                wpa_auth_logf(auth, sm->addr, WPA_AUTH_LOG_INFO,
                              "ignore Michael MIC failure report since %s cipher is not TKIP",
                              group ? "group" : "pairwise");
            } else {
                if (auth->cb.mic_failure_report && auth->cb.mic_failure_report(auth->cb.ctx, sm->addr) > 0)
                    return; // countermeasures started: the station is gone
                sm->dot11RSNAStatsTKIPRemoteMICFailures++;
            }
            request_new_ptk(auth, sm);
        } else if (key_info & WPA_KEY_INFO_KEY_TYPE) {
            wpa_auth_logf(auth, sm->addr, WPA_AUTH_LOG_INFO,
                          "received EAPOL-Key Request for new 4-Way Handshake");
            request_new_ptk(auth, sm);
        } else {
            wpa_auth_kde kde;
            if (key.key_data_len && wpa_kde_parse(key.key_data, key.key_data_len, &kde) == 0 &&
                kde.mac_addr) {
                // A PeerKey request: not handled here.
            } else if (sm->wpa_ptk_group_state == WPA_PTK_GROUP_REKEYNEGOTIATING) {
                // The station's own group handshake brings it the current GTK already. A
                // rekey now would only replace the GTK of the 1/2 it owes an answer to:
                // asked for at each 1/2, it would keep the update from ever ending.
                wpa_auth_logf(auth, sm->addr, WPA_AUTH_LOG_INFO,
                              "ignore request for GTK rekeying: a Group Key Handshake is under way");
            } else {
                wpa_auth_logf(auth, sm->addr, WPA_AUTH_LOG_INFO,
                              "received EAPOL-Key Request for GTK rekeying");
                wpa_auth_rekey_gtk_now(auth);
            }
        }
    } else {
        // The answered frame's counter is used up; a 2/4 keeps the counters sent so far
        // for an SNonce update after a retransmitted 1/4.
        if (msg == PAIRWISE_4) sm->m3_gtk_seq = answered_gtk_seq(sm, key.replay_counter);
        wpa_replay_counter_mark_invalid(sm->key_replay, key.replay_counter);
        if (msg == PAIRWISE_2) {
            std::memcpy(sm->prev_key_replay, sm->key_replay, sizeof(sm->key_replay));
        } else {
            for (auto &c : sm->prev_key_replay)
                c = wpa_key_replay_counter{};
        }
        wpa_replay_counter_mark_invalid(sm->key_replay, nullptr);
    }

    auto *copy = static_cast<uint8_t *>(malloc(key.frame_len));
    if (copy == nullptr) return;
    std::memcpy(copy, data, key.frame_len);
    free(sm->last_rx_eapol_key);
    sm->last_rx_eapol_key = copy;
    sm->last_rx_eapol_key_len = key.frame_len;
    sm->rx_eapol_key_secure = (key_info & WPA_KEY_INFO_SECURE) != 0;
    sm->EAPOLKeyReceived = true;
    sm->EAPOLKeyPairwise = (key_info & WPA_KEY_INFO_KEY_TYPE) != 0;
    sm->EAPOLKeyRequest = (key_info & WPA_KEY_INFO_REQUEST) != 0;
    std::memcpy(sm->SNonce, key.nonce, WPA_NONCE_LEN);
    wpa_sm_step(sm);
}
