// The per-station key machines of the authenticator: the PTK machine (4-way handshake)
// and the station's group-key machine, run together with the group machine by
// wpa_sm_step until nothing changes.
#include "wireless/ap/wpa_auth_i.h"

#include "wireless/core/eloop.h"
#include "wireless/crypto/random_pool.h"
#include "wireless/rsn/wpa.h"

#include <cstring>
#include <openssl/crypto.h>

namespace {

constexpr int PairwiseUpdateCount = WPA_AUTH_MAX_TIMEOUTS; // copies of 1/4 and 3/4
constexpr int GroupUpdateCount = WPA_AUTH_MAX_TIMEOUTS;    // copies of 1/2

void enter(wpa_auth_station *sm, int state) {
    sm->wpa_ptk_state = state;
    sm->changed = true;
}

void enter_group(wpa_auth_station *sm, int state) {
    sm->wpa_ptk_group_state = state;
    sm->changed = true;
}

void drop_group_update(wpa_auth_station *sm) {
    if (sm->GUpdateStationKeys) {
        sm->group->GKeyDoneStations--;
        sm->GUpdateStationKeys = false;
    }
}

const uint8_t *current_gtk(wpa_auth_station *sm, uint8_t *random_gtk) {
    wpa_auth_group *g = sm->group;
    if (!sm->auth->conf.disable_gtk) return g->GTK[g->GN - 1];
    // The GTK stays unknown to the station: random bytes of its length in its place.
    wpa_auth_random(random_gtk, static_cast<size_t>(g->GTK_len));
    return random_gtk;
}

// ---- the PTK machine's states ----------------------------------------------------

void ptk_initialize(wpa_auth_station *sm) {
    enter(sm, WPA_PTK_INITIALIZE);
    if (sm->Init) sm->changed = false; // Init stays set: nothing changed, no busy loop
    sm->keycount = 0;
    drop_group_update(sm);
    if (sm->wpa == 1) sm->PInitAKeys = false;
    sm->Pair = true;
    wpa_auth_set_eapol(sm->auth, sm->addr, WPA_EAPOL_portEnabled, 0);
    wpa_remove_ptk(sm);
    wpa_auth_set_eapol(sm->auth, sm->addr, WPA_EAPOL_portValid, 0);
    sm->TimeoutCtr = 0;
    if (wpa_key_mgmt_psk_type(sm->wpa_key_mgmt))
        wpa_auth_set_eapol(sm->auth, sm->addr, WPA_EAPOL_authorized, 0);
}

void ptk_disconnect(wpa_auth_station *sm) {
    enter(sm, WPA_PTK_DISCONNECT);
    wpa_auth_logf(sm->auth, sm->addr, WPA_AUTH_LOG_DEBUG, "WPA_PTK: sm->Disconnect");
    sm->Disconnect = false;
    if (sm->auth->cb.disconnect) sm->auth->cb.disconnect(sm->auth->cb.ctx, sm->addr, 2);
}

void ptk_disconnected(wpa_auth_station *sm) {
    enter(sm, WPA_PTK_DISCONNECTED);
    sm->DeauthenticationRequest = false;
}

void ptk_authentication(wpa_auth_station *sm) {
    enter(sm, WPA_PTK_AUTHENTICATION);
    std::memset(&sm->PTK, 0, sizeof(sm->PTK));
    sm->PTK_valid = false;
    wpa_auth_set_eapol(sm->auth, sm->addr, WPA_EAPOL_portControl_Auto, 1);
    wpa_auth_set_eapol(sm->auth, sm->addr, WPA_EAPOL_portEnabled, 1);
    sm->AuthenticationRequest = false;
}

// The ANonce of a new 4-way handshake; without random data the station is sent away.
bool draw_anonce(wpa_auth_station *sm) {
    if (random_pool_get_bytes(sm->ANonce, WPA_NONCE_LEN) == 0) return true;
    wpa_auth_logf(sm->auth, sm->addr, WPA_AUTH_LOG_WARNING, "failed to get random data for ANonce");
    sm->Disconnect = true;
    sm->changed = true;
    return false;
}

void ptk_authentication2(wpa_auth_station *sm) {
    enter(sm, WPA_PTK_AUTHENTICATION2);
    wpa_group_ensure_init(sm->auth, sm->group);
    sm->ReAuthenticationRequest = false;
    if (!draw_anonce(sm)) return;
    sm->TimeoutCtr = 0;
}

void ptk_initpmk(wpa_auth_station *sm) {
    enter(sm, WPA_PTK_INITPMK);
    const size_t want = sm->wpa_key_mgmt == WPA_KEY_MGMT_IEEE8021X_SUITE_B_192 ? 48 : 32;
    if (sm->pmksa) {
        std::memcpy(sm->PMK, sm->pmksa->pmk, sm->pmksa->pmk_len);
        sm->pmk_len = sm->pmksa->pmk_len;
    } else {
        uint8_t msk[64];
        size_t len = sizeof(msk);
        if (sm->auth->cb.get_msk == nullptr ||
            sm->auth->cb.get_msk(sm->auth->cb.ctx, sm->addr, msk, &len) != 0 || len < want) {
            wpa_auth_logf(sm->auth, sm->addr, WPA_AUTH_LOG_DEBUG, "could not get PMK");
            sm->Disconnect = true;
            return;
        }
        std::memcpy(sm->PMK, msk, want);
        sm->pmk_len = want;
        std::memset(msk, 0, sizeof(msk));
    }
    sm->req_replay_counter_used = false;
    // The 802.1X key run is over: the machine has its PMK.
    wpa_auth_set_eapol(sm->auth, sm->addr, WPA_EAPOL_keyRun, 0);
}

void ptk_initpsk(wpa_auth_station *sm) {
    enter(sm, WPA_PTK_INITPSK);
    const uint8_t *psk =
        wpa_auth_get_psk(sm->auth, sm->addr, sm->has_p2p_dev_addr ? sm->p2p_dev_addr : nullptr, nullptr);
    if (psk) {
        std::memcpy(sm->PMK, psk, 32);
        sm->pmk_len = 32;
    }
    sm->req_replay_counter_used = false;
}

void ptk_ptkstart(wpa_auth_station *sm) {
    enter(sm, WPA_PTK_PTKSTART);
    sm->PTKRequest = false;
    sm->TimeoutEvt = false;
    sm->alt_snonce_valid = false;
    sm->TimeoutCtr++;
    if (sm->TimeoutCtr > PairwiseUpdateCount) return; // retry limit: the step disconnects
    wpa_auth_logf(sm->auth, sm->addr, WPA_AUTH_LOG_DEBUG, "sending 1/4 msg of 4-Way Handshake");
    uint8_t kde[2 + 4 + PMKID_LEN];
    size_t kde_len = 0;
    if (sm->wpa == 2 && wpa_key_mgmt_8021x_type(sm->wpa_key_mgmt) && sm->wpa_key_mgmt != WPA_KEY_MGMT_OSEN) {
        // The PMKID tells the station which PMK the AP uses.
        uint8_t pmkid[PMKID_LEN];
        bool have = false;
        if (sm->pmksa) {
            std::memcpy(pmkid, sm->pmksa->pmkid, PMKID_LEN);
            have = true;
        } else if (!wpa_key_mgmt_suite_b(sm->wpa_key_mgmt)) {
            have = rsn_compute_pmkid(sm->PMK, sm->pmk_len, sm->auth->addr, sm->addr, pmkid) == 0;
        }
        if (have) {
            wpa_kde_put(kde, RSN_KEY_DATA_PMKID, pmkid, PMKID_LEN, nullptr, 0);
            kde_len = sizeof(kde);
        }
    }
    wpa_send_eapol(sm->auth, sm, WPA_KEY_INFO_ACK | WPA_KEY_INFO_KEY_TYPE, nullptr, sm->ANonce,
                   kde_len ? kde : nullptr, kde_len, 0, 0);
}

void ptk_calc_negotiating(wpa_auth_station *sm) {
    enter(sm, WPA_PTK_PTKCALCNEGOTIATING);
    sm->EAPOLKeyReceived = false;
    sm->update_snonce = false;
    const uint8_t *psk = nullptr;
    bool tried_psk = false;
    wpa_ptk_keys ptk{};
    if (wpa_ptk_for_mic(sm, sm->SNonce, sm->last_rx_eapol_key, sm->last_rx_eapol_key_len, &ptk, &psk,
                        &tried_psk) != 0) {
        wpa_msg2_mic_failed(sm, tried_psk);
        return;
    }
    sm->pending_1_of_4_timeout = false;
    eloop_cancel_timeout(wpa_send_eapol_timeout, sm->auth, sm);
    wpa_take_ptk(sm, &ptk, psk);
    sm->MICVerified = true;
}

void ptk_calc_negotiating2(wpa_auth_station *sm) {
    enter(sm, WPA_PTK_PTKCALCNEGOTIATING2);
    sm->TimeoutCtr = 0;
}

void ptk_init_negotiating(wpa_auth_station *sm) {
    enter(sm, WPA_PTK_PTKINITNEGOTIATING);
    sm->TimeoutEvt = false;
    sm->TimeoutCtr++;
    if (sm->TimeoutCtr > PairwiseUpdateCount) return;
    wpa_auth_context *auth = sm->auth;
    // The AP's own elements; a WPA station of an AP that offers RSN too gets the WPA
    // element alone.
    const uint8_t *ie = auth->wpa_ie;
    size_t ie_len = auth->wpa_ie_len;
    if (sm->wpa == 1 && (auth->conf.wpa & WPA_PROTO_RSN) && ie_len > 1 && ie[0] == WLAN_EID_RSN) {
        const size_t skip = 2u + ie[1];
        ie += skip < ie_len ? skip : ie_len;
        ie_len -= skip < ie_len ? skip : ie_len;
        if (ie_len > 1 && ie[0] == 54) { // mobility domain
            const size_t mde = 2u + ie[1];
            ie += mde < ie_len ? mde : ie_len;
            ie_len -= mde < ie_len ? mde : ie_len;
        }
    }
    uint8_t rsc[WPA_KEY_RSC_LEN] = {};
    uint8_t random_gtk[WPA_GTK_MAX_LEN];
    uint8_t kde[128 + 2 + 4 + 2 + WPA_GTK_MAX_LEN + 2 + 4 + 12];
    if (ie_len > 128) return;
    std::memcpy(kde, ie, ie_len);
    uint8_t *pos = kde + ie_len;
    int keyidx = 0, secure = 0;
    if (sm->wpa == 2) {
        wpa_auth_group *g = sm->group;
        keyidx = g->GN;
        if (auth->cb.get_seqnum) auth->cb.get_seqnum(auth->cb.ctx, nullptr, g->GN, rsc);
        const uint8_t hdr[2] = {static_cast<uint8_t>(g->GN & 0x03), 0};
        pos = wpa_kde_put(pos, RSN_KEY_DATA_GTK, hdr, 2, current_gtk(sm, random_gtk),
                          static_cast<size_t>(g->GTK_len));
        if (sm->ip_addr[0] | sm->ip_addr[1] | sm->ip_addr[2] | sm->ip_addr[3]) {
            uint8_t addr[12];
            std::memcpy(addr, sm->ip_addr, 4);
            std::memcpy(addr + 4, auth->conf.ip_addr_mask, 4);
            std::memcpy(addr + 8, auth->conf.ip_addr_go, 4);
            pos = wpa_kde_put(pos, WFA_KEY_DATA_IP_ADDR_ALLOC, addr, sizeof(addr), nullptr, 0);
        }
        secure = 1;
    } else if (sm->rx_eapol_key_secure) {
        wpa_auth_logf(auth, sm->addr, WPA_AUTH_LOG_DEBUG,
                      "STA used Secure bit in WPA msg 2/4 - set Secure for 3/4 as workaround");
        secure = 1;
    }
    wpa_auth_logf(auth, sm->addr, WPA_AUTH_LOG_DEBUG, "sending 3/4 msg of 4-Way Handshake");
    wpa_send_eapol(auth, sm,
                   (secure ? WPA_KEY_INFO_SECURE : 0) | WPA_KEY_INFO_MIC |
                       (sm->Pair ? WPA_KEY_INFO_INSTALL : 0) | WPA_KEY_INFO_ACK | WPA_KEY_INFO_KEY_TYPE,
                   rsc, sm->ANonce, kde, static_cast<size_t>(pos - kde), keyidx, sm->wpa == 2);
    std::memset(kde, 0, sizeof(kde));
}

void ptk_init_done(wpa_auth_station *sm) {
    enter(sm, WPA_PTK_PTKINITDONE);
    sm->EAPOLKeyReceived = false;
    wpa_auth_context *auth = sm->auth;
    if (sm->Pair) {
        const int alg = wpa_cipher_driver_alg(sm->pairwise);
        const size_t klen = wpa_cipher_tk_length(sm->pairwise);
        if (wpa_auth_set_key(auth, 0, alg, sm->addr, 0, sm->PTK.tk, klen) != 0) {
            if (auth->cb.disconnect) auth->cb.disconnect(auth->cb.ctx, sm->addr, 2);
            return;
        }
        sm->pairwise_set = true;
        wpa_auth_ptk_rekey_arm(sm);
        if (wpa_key_mgmt_psk_type(sm->wpa_key_mgmt))
            wpa_auth_set_eapol(auth, sm->addr, WPA_EAPOL_authorized, 1);
    }
    wpa_auth_set_eapol(auth, sm->addr, WPA_EAPOL_portValid, 1);
    wpa_auth_set_eapol(auth, sm->addr, WPA_EAPOL_keyAvailable, 0);
    wpa_auth_set_eapol(auth, sm->addr, WPA_EAPOL_keyDone, 1);
    if (sm->wpa == 1)
        sm->PInitAKeys = true;
    else
        sm->has_GTK = true;
    // The 3/4 the station answered carried a GTK that a rekey replaced while it waited
    // for the 4/4 (the rekey passed the station over then): the station gets the current
    // GTK in a group key handshake at once, and an update that still waits for stations
    // waits for it too. Without it the station would hold a key the AP no longer sends
    // with until the next rekey.
    if (sm->wpa == 2 && !auth->conf.disable_gtk && sm->m3_gtk_seq != sm->group->gtk_seq &&
        !sm->GUpdateStationKeys) {
        wpa_auth_logf(auth, sm->addr, WPA_AUTH_LOG_DEBUG,
                      "GTK in msg 3/4 was replaced - send the current one");
        sm->GUpdateStationKeys = true;
        sm->group->GKeyDoneStations++;
    }
    if (sm->wpa_ptk_group_state == WPA_PTK_GROUP_REKEYNEGOTIATING) sm->GPtkDoneInRekey = true;
    wpa_auth_logf(auth, sm->addr, WPA_AUTH_LOG_INFO, "pairwise key handshake completed (%s)",
                  sm->wpa == 1 ? "WPA" : "RSN");
}

void ptk_step(wpa_auth_station *sm) {
    wpa_auth_context *auth = sm->auth;
    if (sm->Init) {
        ptk_initialize(sm);
    } else if (sm->Disconnect) {
        ptk_disconnect(sm);
    } else if (sm->DeauthenticationRequest) {
        ptk_disconnected(sm);
    } else if (sm->AuthenticationRequest) {
        ptk_authentication(sm);
    } else if (sm->ReAuthenticationRequest) {
        ptk_authentication2(sm);
    } else if (sm->PTKRequest) {
        // A new handshake (the station's key request or Michael MIC failure report, the
        // PTK rekey timer) needs an ANonce of its own: with the old one, a station that
        // keeps its SNonce would derive the same PTK, and the same temporal key would be
        // installed again with its packet numbers starting over. It has its own four
        // tries of each message: the count the last handshake left (the copies of 3/4 it
        // needed) would leave the new 1/4 fewer, or none. The PTK rekey timer is armed
        // again when this handshake ends.
        sm->TimeoutCtr = 0;
        wpa_auth_ptk_rekey_cancel(sm);
        if (draw_anonce(sm))
            ptk_ptkstart(sm);
        else
            sm->PTKRequest = false;
    } else {
        const bool rx_pairwise = sm->EAPOLKeyReceived && !sm->EAPOLKeyRequest && sm->EAPOLKeyPairwise;
        switch (sm->wpa_ptk_state) {
        case WPA_PTK_INITIALIZE:
            break;
        case WPA_PTK_DISCONNECT:
            ptk_disconnected(sm);
            break;
        case WPA_PTK_DISCONNECTED:
            ptk_initialize(sm);
            break;
        case WPA_PTK_AUTHENTICATION:
            ptk_authentication2(sm);
            break;
        case WPA_PTK_AUTHENTICATION2:
            if (wpa_key_mgmt_8021x_type(sm->wpa_key_mgmt) &&
                wpa_auth_get_eapol(auth, sm->addr, WPA_EAPOL_keyRun) > 0)
                ptk_initpmk(sm);
            else if (wpa_key_mgmt_psk_type(sm->wpa_key_mgmt))
                ptk_initpsk(sm);
            break;
        case WPA_PTK_INITPMK:
            if (wpa_auth_get_eapol(auth, sm->addr, WPA_EAPOL_keyAvailable) > 0) {
                ptk_ptkstart(sm);
            } else {
                wpa_auth_logf(auth, sm->addr, WPA_AUTH_LOG_INFO, "INITPMK - keyAvailable = false");
                ptk_disconnect(sm);
            }
            break;
        case WPA_PTK_INITPSK:
            if (wpa_auth_get_psk(auth, sm->addr, sm->has_p2p_dev_addr ? sm->p2p_dev_addr : nullptr,
                                 nullptr)) {
                ptk_ptkstart(sm);
            } else {
                wpa_auth_logf(auth, sm->addr, WPA_AUTH_LOG_INFO, "no PSK configured for the STA");
                ptk_disconnect(sm);
            }
            break;
        case WPA_PTK_PTKSTART:
            if (rx_pairwise) {
                ptk_calc_negotiating(sm);
            } else if (sm->TimeoutCtr > PairwiseUpdateCount) {
                wpa_auth_logf(auth, sm->addr, WPA_AUTH_LOG_DEBUG, "PTKSTART: Retry limit %d reached",
                              PairwiseUpdateCount);
                ptk_disconnect(sm);
            } else if (sm->TimeoutEvt) {
                ptk_ptkstart(sm);
            }
            break;
        case WPA_PTK_PTKCALCNEGOTIATING:
            if (sm->MICVerified)
                ptk_calc_negotiating2(sm);
            else if (rx_pairwise)
                ptk_calc_negotiating(sm);
            else if (sm->TimeoutEvt)
                ptk_ptkstart(sm);
            break;
        case WPA_PTK_PTKCALCNEGOTIATING2:
            ptk_init_negotiating(sm);
            break;
        case WPA_PTK_PTKINITNEGOTIATING:
            if (sm->update_snonce) {
                ptk_calc_negotiating(sm);
            } else if (rx_pairwise && sm->MICVerified) {
                ptk_init_done(sm);
            } else if (sm->TimeoutCtr > PairwiseUpdateCount) {
                wpa_auth_logf(auth, sm->addr, WPA_AUTH_LOG_DEBUG,
                              "PTKINITNEGOTIATING: Retry limit %d reached", PairwiseUpdateCount);
                ptk_disconnect(sm);
            } else if (sm->TimeoutEvt) {
                ptk_init_negotiating(sm);
            }
            break;
        case WPA_PTK_PTKINITDONE:
            break;
        }
    }
}

// ---- the station's group-key machine ----------------------------------------------

void group_idle(wpa_auth_station *sm) {
    enter_group(sm, WPA_PTK_GROUP_IDLE);
    if (sm->Init) sm->changed = false;
    sm->GTimeoutCtr = 0;
    sm->GResendNewGtk = false;
    sm->GPtkDoneInRekey = false;
    sm->GLateAnswerTaken = false;
}

// Message 1/2 with the group's current GTK; keep_timer: a copy within the running try.
void send_group_msg1(wpa_auth_station *sm, bool keep_timer) {
    wpa_auth_context *auth = sm->auth;
    wpa_auth_group *g = sm->group;
    uint8_t rsc[WPA_KEY_RSC_LEN] = {};
    if (g->wpa_group_state == WPA_GROUP_SETKEYSDONE && auth->cb.get_seqnum)
        auth->cb.get_seqnum(auth->cb.ctx, nullptr, g->GN, rsc);
    wpa_auth_logf(auth, sm->addr, WPA_AUTH_LOG_DEBUG, "sending 1/2 msg of Group Key Handshake");
    uint8_t random_gtk[WPA_GTK_MAX_LEN];
    const uint8_t *gtk = current_gtk(sm, random_gtk);
    uint8_t kde[2 + 4 + 2 + WPA_GTK_MAX_LEN];
    size_t kde_len;
    if (sm->wpa == 2) {
        const uint8_t hdr[2] = {static_cast<uint8_t>(g->GN & 0x03), 0};
        kde_len = static_cast<size_t>(
            wpa_kde_put(kde, RSN_KEY_DATA_GTK, hdr, 2, gtk, static_cast<size_t>(g->GTK_len)) - kde);
    } else {
        std::memcpy(kde, gtk, static_cast<size_t>(g->GTK_len));
        kde_len = static_cast<size_t>(g->GTK_len);
    }
    wpa_send_eapol(auth, sm,
                   WPA_KEY_INFO_SECURE | WPA_KEY_INFO_MIC | WPA_KEY_INFO_ACK |
                       (!sm->Pair ? WPA_KEY_INFO_INSTALL : 0),
                   rsc, g->GNonce, kde, kde_len, g->GN, 1, keep_timer);
    std::memset(kde, 0, sizeof(kde));
}

void group_rekeynegotiating(wpa_auth_station *sm) {
    enter_group(sm, WPA_PTK_GROUP_REKEYNEGOTIATING);
    sm->GResendNewGtk = false;
    sm->GPtkDoneInRekey = false;
    sm->GTimeoutCtr++;
    if (sm->GTimeoutCtr > GroupUpdateCount) return;
    if (sm->wpa == 1) sm->PInitAKeys = false;
    sm->TimeoutEvt = false;
    send_group_msg1(sm, false);
    if (sm->GTimeoutCtr == 1)
        std::memcpy(sm->group_late_from, sm->key_replay[0].counter, WPA_REPLAY_COUNTER_LEN);
}

// A new rekey while a try waits for the station's answer: the new GTK goes out at once,
// in a copy of 1/2 that belongs to that try. The copy neither counts as a try nor gives
// the try more time, so a station that never answers is sent away after its four tries
// however often rekeys begin. Without a running timer (the try's frame could not be
// built) the copy is a try of its own.
void group_resend_new_gtk(wpa_auth_station *sm) {
    if (!eloop_is_timeout_registered(wpa_send_eapol_timeout, sm->auth, sm)) {
        group_rekeynegotiating(sm);
        return;
    }
    sm->GResendNewGtk = false;
    send_group_msg1(sm, true);
}

void group_rekeyestablished(wpa_auth_station *sm) {
    enter_group(sm, WPA_PTK_GROUP_REKEYESTABLISHED);
    sm->EAPOLKeyReceived = false;
    drop_group_update(sm);
    sm->GTimeoutCtr = 0;
    wpa_auth_logf(sm->auth, sm->addr, WPA_AUTH_LOG_INFO, "group key handshake completed (%s)",
                  sm->wpa == 1 ? "WPA" : "RSN");
    sm->has_GTK = true;
}

void group_keyerror(wpa_auth_station *sm) {
    enter_group(sm, WPA_PTK_GROUP_KEYERROR);
    drop_group_update(sm);
    sm->Disconnect = true;
}

void group_step(wpa_auth_station *sm) {
    if (sm->Init || sm->PtkGroupInit) {
        group_idle(sm);
        sm->PtkGroupInit = false;
        return;
    }
    switch (sm->wpa_ptk_group_state) {
    case WPA_PTK_GROUP_IDLE:
        if (sm->GUpdateStationKeys || (sm->wpa == 1 && sm->PInitAKeys)) group_rekeynegotiating(sm);
        break;
    case WPA_PTK_GROUP_REKEYNEGOTIATING:
        if (sm->EAPOLKeyReceived && !sm->EAPOLKeyRequest && !sm->EAPOLKeyPairwise && sm->MICVerified)
            group_rekeyestablished(sm);
        else if (sm->GTimeoutCtr > GroupUpdateCount)
            group_keyerror(sm);
        else if (sm->TimeoutEvt)
            group_rekeynegotiating(sm);
        else if (sm->GPtkDoneInRekey) {
            // A new 4-way handshake (the station's key request or Michael MIC failure
            // report, the PTK rekey timer) ran while the 1/2 waited, and its frames took
            // the retransmission timer, which ended with its 4/4. Nothing would send the
            // 1/2 again nor send the station away: the group would stay in SETKEYS,
            // install no key until the next rekey, and give newcomers a GTK it does not
            // send with. The tries go on at once with the next one, under the new PTK;
            // the try the handshake cut short counts, so the tries stay bounded however
            // often a station asks for a new PTK.
            group_rekeynegotiating(sm);
        } else if (sm->GResendNewGtk)
            group_resend_new_gtk(sm);
        break;
    case WPA_PTK_GROUP_KEYERROR:
    case WPA_PTK_GROUP_REKEYESTABLISHED:
        group_idle(sm);
        break;
    }
}

} // namespace

int wpa_sm_step(wpa_auth_station *sm) {
    if (sm == nullptr) return 0;
    if (sm->in_step_loop) {
        // An event or group update during a run: the running loop picks it up.
        sm->changed = true;
        return 0;
    }
    sm->in_step_loop = true;
    int rounds = 0;
    do {
        if (sm->pending_deinit) break;
        sm->changed = false;
        sm->group->changed = false;
        ptk_step(sm);
        if (sm->pending_deinit) break;
        group_step(sm);
        if (sm->pending_deinit) break;
        wpa_group_sm_step(sm->auth, sm->group);
    } while ((sm->changed || sm->group->changed) && ++rounds < 1000);
    sm->in_step_loop = false;
    if (sm->pending_deinit) {
        wpa_auth_free_station(sm);
        return 1;
    }
    return 0;
}

void wpa_remove_ptk(wpa_auth_station *sm) {
    sm->PTK_valid = false;
    std::memset(&sm->PTK, 0, sizeof(sm->PTK));
    wpa_auth_set_key(sm->auth, 0, 0, sm->addr, 0, nullptr, 0);
    sm->pairwise_set = false;
    wpa_auth_ptk_rekey_cancel(sm);
}

void wpa_auth_remove_ptk(wpa_auth_station *sm) {
    if (sm != nullptr) wpa_remove_ptk(sm);
}

void wpa_request_new_ptk(wpa_auth_station *sm) {
    sm->PTKRequest = true;
    sm->PTK_valid = false;
}

int wpa_derive_ptk_for(const wpa_auth_station *sm, const uint8_t *snonce, const uint8_t *pmk, size_t pmk_len,
                       wpa_ptk_keys *ptk) {
    return wpa_derive_ptk(pmk, pmk_len, "Pairwise key expansion", sm->auth->addr, sm->addr, sm->ANonce,
                          snonce, ptk, sm->wpa_key_mgmt, sm->pairwise);
}

int wpa_ptk_for_mic(const wpa_auth_station *sm, const uint8_t *snonce, const uint8_t *frame, size_t len,
                    wpa_ptk_keys *ptk, const uint8_t **psk, bool *tried_psk) {
    const bool psk_type = wpa_key_mgmt_psk_type(sm->wpa_key_mgmt);
    const uint8_t *p2p = sm->has_p2p_dev_addr ? sm->p2p_dev_addr : nullptr;
    const uint8_t *pmk = nullptr;
    *psk = nullptr;
    *tried_psk = false;
    // Every PSK that may be the station's in turn (one PMK otherwise): the one whose PTK
    // verifies the frame's MIC is the station's.
    for (;;) {
        size_t pmk_len = sm->pmk_len;
        if (psk_type) {
            pmk = wpa_auth_get_psk(sm->auth, sm->addr, p2p, pmk);
            if (pmk == nullptr) break;
            *tried_psk = true;
            pmk_len = 32;
        } else {
            pmk = sm->PMK;
        }
        if (wpa_derive_ptk_for(sm, snonce, pmk, pmk_len, ptk) == 0 &&
            wpa_verify_key_mic(sm, ptk, frame, len) == 0) {
            if (psk_type) *psk = pmk;
            return 0;
        }
        if (!psk_type) break;
    }
    OPENSSL_cleanse(ptk, sizeof(*ptk));
    return -1;
}

void wpa_take_ptk(wpa_auth_station *sm, wpa_ptk_keys *ptk, const uint8_t *psk) {
    if (psk) {
        std::memcpy(sm->PMK, psk, 32);
        sm->pmk_len = 32;
    }
    sm->PTK = *ptk;
    sm->PTK_valid = true;
    OPENSSL_cleanse(ptk, sizeof(*ptk));
}

void wpa_msg2_mic_failed(wpa_auth_station *sm, bool tried_psk) {
    wpa_auth_logf(sm->auth, sm->addr, WPA_AUTH_LOG_DEBUG, "invalid MIC in msg 2/4 of 4-Way Handshake");
    if (tried_psk && sm->auth->cb.psk_failure_report)
        sm->auth->cb.psk_failure_report(sm->auth->cb.ctx, sm->addr);
}

void wpa_send_eapol_timeout(void *eloop_ctx, void *timeout_ctx) {
    auto *auth = static_cast<wpa_auth_context *>(eloop_ctx);
    auto *sm = static_cast<wpa_auth_station *>(timeout_ctx);
    sm->pending_1_of_4_timeout = false;
    wpa_auth_logf(auth, sm->addr, WPA_AUTH_LOG_DEBUG, "EAPOL-Key timeout");
    sm->TimeoutEvt = true;
    wpa_sm_step(sm);
}
