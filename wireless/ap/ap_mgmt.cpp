// Receiving management frames on the access point: the address checks, authentication
// (open system and shared key), disassociation, deauthentication and action frames.
// (Re)association is in ap_mgmt_assoc.cpp, transmit status in ap_mgmt_status.cpp.
#include "wireless/ap/ap_mgmt.h"

#include "wireless/ap/ap_auth_hooks.h"
#include "wireless/ap/ap_beacon.h"
#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_drv_ops.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/ap/ap_mgmt_internal.h"
#include "wireless/ap/ap_neighbor.h"
#include "wireless/ap/ap_sta_info.h"
#include "wireless/ap/ap_wmm.h"
#include "wireless/ap/ap_wmm_aplist.h"
#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/os.h"
#include "wireless/core/supplicant.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/crypto/crypto.h"

#include <cstdlib>
#include <cstring>

namespace {

// Length of the shared-key challenge text. The reply buffer, the element check in handle_auth and
// the transaction-3 comparison all use it, so a challenge element of any other length is not taken
// as an answer.
constexpr size_t ChallengeLen = 128;
constexpr uint8_t EidChallenge = 16;

// Status codes carried in the authentication reply; handle_auth starts at StatusSuccess and the
// first refusing check picks one of the others.
enum : uint16_t {
    StatusSuccess = 0,
    StatusUnspecified = 1,
    StatusNotSupportedAuthAlg = 13,
    StatusUnknownAuthTransaction = 14,
    StatusChallengeFail = 15,
    StatusApUnableToHandleNewSta = 17,
};

// Action categories dispatched by handle_action. A category with bit 0x80 set is an error return,
// which is never answered again.
enum : unsigned int {
    CategoryPublic = 4,
    CategoryRadioMeasurement = 5,
    CategoryProtectedDual = 9,
    CategoryWmm = 17,
    CategoryVendor = 127
};

// A BSSID of all ones is accepted next to the BSS's own address by ap_handle_mgmt.
const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// True only when the owner exists and its driver reports full AP client state; a null owner counts
// as no.
bool full_ap_client_state(const ap_bss *bss) {
    const wpa_iface *owner = bss->iface->owner;
    return owner != nullptr && (owner->drv_flags & WPA_DRIVER_FLAGS_FULL_AP_CLIENT_STATE);
}

// Builds an authentication frame (frame control 0x00b0): a 24-byte header, then algorithm,
// transaction and status at offsets 24, 26 and 28, then an optional challenge element. Its largest
// form is 24+6+2+128 = 160 bytes. *sent_ok is true when the driver send returns 0 or more.
void send_auth_reply(ap_bss *bss, const uint8_t *dst, const uint8_t *bssid, uint16_t alg, uint16_t trans,
                     uint16_t status, const uint8_t *challenge, int *sent_ok) {
    uint8_t buf[24 + 6 + 2 + ChallengeLen];
    size_t len = 24 + 6;
    ap_mgmt_header(buf, 0x00b0, dst, bss->own_addr, bssid);
    ap_put_le16(buf + 24, alg);
    ap_put_le16(buf + 26, trans);
    ap_put_le16(buf + 28, status);
    // Only the shared-key transaction-2 reply passes a challenge; every other reply is 30 bytes.
    if (challenge != nullptr) {
        buf[30] = EidChallenge;
        buf[31] = ChallengeLen;
        memcpy(buf + 32, challenge, ChallengeLen);
        len += 2 + ChallengeLen;
    }
    *sent_ok = apd_drv_send_mlme(bss, buf, len, 0) >= 0;
}

// Step 4 of an authentication on a radio that keeps full client state: the station enters
// the driver unassociated. The status, or 0.
uint16_t add_unassociated(ap_bss *bss, ap_station *sta) {
    // Without full client state, or once the station is already in the driver, nothing is done, so
    // a repeated authentication does not add it twice.
    if (!full_ap_client_state(bss) || sta->added_unassoc) return StatusSuccess;
    // Any old driver entry is removed and the auth, assoc and authorized bits are cleared first,
    // so the entry added next carries only the remaining flags.
    apd_drv_sta_remove(bss, sta->addr);
    sta->flags &= ~(AP_STA_AUTH | AP_STA_ASSOC | AP_STA_AUTHORIZED);
    wpa_driver_sta_add_params p{};
    p.addr = sta->addr;
    p.flags = apd_sta_flags_to_drv(sta->flags);
    if (apd_drv_sta_add(bss, &p) < 0) {
        apd_log(bss, sta->addr, APD_MODULE_IEEE80211, APD_LEVEL_NOTICE, "Could not add STA to kernel driver");
        return StatusApUnableToHandleNewSta;
    }
    // Set only on success; handle_auth compares it with its earlier value to learn whether this
    // call did the adding.
    sta->added_unassoc = 1;
    return StatusSuccess;
}

// Shared key: transaction 1 makes the challenge, transaction 3 checks the answer.
uint16_t shared_key_auth(ap_bss *bss, ap_station *sta, uint16_t trans, uint16_t fc,
                         const uint8_t *challenge) {
    apd_log(bss, sta->addr, APD_MODULE_IEEE80211, APD_LEVEL_DEBUG,
            "authentication (shared key, transaction %d)", trans);
    // A repeated transaction 1 reuses the pending challenge. A new one is the RC4 keystream of 8
    // random key bytes run over 128 zero bytes from calloc.
    if (trans == 1) {
        if (sta->challenge == nullptr) {
            uint8_t key[8];
            if (os_get_random(key, sizeof(key)) < 0) return StatusUnspecified;
            auto *c = static_cast<uint8_t *>(calloc(1, ChallengeLen));
            if (c == nullptr) return StatusUnspecified;
            crypto_rc4_skip_encrypt(key, sizeof(key), 0, c, ChallengeLen);
            sta->challenge = c;
        }
        return StatusSuccess;
    }
    // handle_auth passes only transaction 1 or 3 here. Transaction 3 fails with 15 when no
    // challenge is pending, the frame has no valid challenge element, the frame is not protected,
    // or the bytes differ (compared in constant time). On failure the pending challenge is kept.
    if (sta->challenge == nullptr || challenge == nullptr || !(fc & AP_FC_PROTECTED) ||
        os_memcmp_const(sta->challenge, challenge, ChallengeLen) != 0) {
        apd_log(bss, sta->addr, APD_MODULE_IEEE80211, APD_LEVEL_INFO,
                "shared key authentication - invalid challenge-response");
        return StatusChallengeFail;
    }
    apd_log(bss, sta->addr, APD_MODULE_IEEE80211, APD_LEVEL_DEBUG, "authentication OK (shared key)");
    sta->flags |= AP_STA_AUTH;
    ap_wpa_auth_sta_event(bss, sta, AP_WPA_AUTH);
    // Freed on success, so the next transaction 1 draws a fresh challenge.
    free(sta->challenge);
    sta->challenge = nullptr;
    return StatusSuccess;
}

void handle_auth(ap_bss *bss, const uint8_t *buf, size_t len) {
    // Frames with fewer than the 6 fixed body bytes are dropped without a reply.
    if (len < 30) return;
    const uint8_t *sa = buf + 10;
    const uint16_t fc = ap_le16(buf);
    const uint16_t alg = ap_le16(buf + 24);
    const uint16_t trans = ap_le16(buf + 26);
    const uint8_t *challenge = nullptr;
    // The challenge is used only when the frame holds a full element tagged 16 with length 128;
    // otherwise it stays null.
    if (len >= 30 + 2 + ChallengeLen && buf[30] == EidChallenge && buf[31] == ChallengeLen)
        challenge = buf + 32;
    const int algs = bss->conf->auth_algs;

    uint16_t status = StatusSuccess;
    ap_station *sta = nullptr;
    // Checks run in order. Under TKIP countermeasures every frame gets 14. Open system (alg 0,
    // allowed by bit 0 of auth_algs) accepts only transaction 1. Anything else needs bit 1 and alg
    // 1, or gets 13; shared key then accepts transactions 1 and 3. Example: auth_algs=1 with alg=1
    // gives 13.
    if (bss->tkip_countermeasures)
        status = StatusUnknownAuthTransaction;
    else if (alg == 0 && (algs & 1))
        status = trans == 1 ? StatusSuccess : StatusUnknownAuthTransaction;
    else if (!(algs & 2) || alg != 1)
        status = StatusNotSupportedAuthAlg;
    else if (trans != 1 && trans != 3)
        status = StatusUnknownAuthTransaction;
    // A frame claiming the BSS's own address as source is refused with 1.
    if (status == StatusSuccess && memcmp(sa, bss->own_addr, 6) == 0) status = StatusUnspecified;
    if (status == StatusSuccess && ap_allowed_address(bss, sa, nullptr) != AP_ACL_ACCEPT) {
        apd_log(bss, sa, APD_MODULE_IEEE80211, APD_LEVEL_INFO, "Station not allowed to authenticate");
        status = StatusUnspecified;
    }
    // The station record is created only after every check has passed; if that fails the status is
    // 17.
    if (status == StatusSuccess) {
        sta = ap_station_add(bss, sa);
        if (sta == nullptr) status = StatusApUnableToHandleNewSta;
    }

    bool added_here = false;
    const uint8_t *reply_challenge = nullptr;
    if (sta != nullptr) {
        // A retransmitted duplicate is dropped silently. The check needs a station, so a frame
        // refused earlier is always answered.
        if (ap_mgmt_repeated(bss, sta, buf, AP_STYPE_AUTH, "authentication")) return;
        // A failed VLAN binding turns into status 1, while the station record remains.
        if (ap_station_bind_vlan(bss, sta) < 0) status = StatusUnspecified;
    }
    if (sta != nullptr && status == StatusSuccess) {
        sta->flags &= ~AP_STA_PREAUTH;
        ap_8021x_notify_preauth(bss, sta, 0);
        ap_station_no_session_timeout(bss, sta);
        const bool was_added = sta->added_unassoc;
        status = add_unassociated(bss, sta);
        // True only when this call moved added_unassoc from 0 to 1.
        added_here = !was_added && sta->added_unassoc;
    }
    if (sta != nullptr && status == StatusSuccess) {
        if (alg == 0) {
            apd_log(bss, sa, APD_MODULE_IEEE80211, APD_LEVEL_DEBUG, "authentication OK (open system)");
            sta->flags |= AP_STA_AUTH;
            ap_wpa_auth_sta_event(bss, sta, AP_WPA_AUTH);
        } else {
            // The shared-key result replaces the status; a successful transaction 1 sends the
            // pending challenge back.
            status = shared_key_auth(bss, sta, trans, fc, challenge);
            if (status == StatusSuccess && trans == 1) reply_challenge = sta->challenge;
        }
        sta->auth_alg = alg;
        mlme_authenticate(bss, sta);
    }

    int sent = 0;
    // The reply's transaction is the received one plus one (1 gives 2, 3 gives 4), and its BSSID
    // is copied from the frame's third address.
    send_auth_reply(bss, sa, buf + 16, alg, static_cast<uint16_t>(trans + 1), status, reply_challenge, &sent);
    // The driver entry is undone only when this frame added it and then either refused the station
    // or could not send the reply.
    if (added_here && (status != StatusSuccess || !sent)) {
        apd_drv_sta_remove(bss, sta->addr);
        sta->added_unassoc = 0;
    }
}

// Runs only when ap_handle_mgmt saw more than 25 bytes, so the reason code is present. The station
// keeps its record and its auth bit; only association state is dropped.
void handle_disassoc(ap_bss *bss, const uint8_t *buf, size_t) {
    const uint8_t *sa = buf + 10;
    const uint16_t reason = ap_le16(buf + 24);
    ap_station *sta = ap_station_find(bss, sa);
    if (sta == nullptr) return;
    ap_station_set_authorized(bss, sta, 0);
    // 0xffff means no frame recorded, so the next frame is never taken for a repeat.
    sta->last_seq_ctrl = 0xffff;
    sta->flags &= ~(AP_STA_ASSOC | AP_STA_ASSOC_REQ_OK);
    ap_wpa_auth_sta_event(bss, sta, AP_WPA_DISASSOC);
    apd_log(bss, sa, APD_MODULE_IEEE80211, APD_LEVEL_INFO, "disassociated");
    ap_8021x_set_port_enabled(bss, sta, 0);
    ap_8021x_free_station(bss, sta);
    apd_drv_sta_remove(bss, sta->addr);
    sta->added_unassoc = 0;
    // The timer moves forward to the deauth step only if the station is not already at or past it.
    if (sta->timeout_next < AP_STA_DEAUTH) {
        sta->timeout_next = AP_STA_DEAUTH;
        ap_station_rearm_timer(bss, sta, AP_DEAUTH_DELAY);
    }
    mlme_disassociate(bss, sta, reason);
}

// This handler checks its own length, because ap_handle_mgmt passes deauthentication frames of any
// length.
void handle_deauth(ap_bss *bss, const uint8_t *buf, size_t len) {
    wpa_msg_iface(bss->msg_ctx, MSG_DEBUG, "mgmt::deauth");
    if (len < 26) {
        wpa_msg_iface(bss->msg_ctx, MSG_DEBUG, "handle_deauth - too short payload (len=%lu)",
                      static_cast<unsigned long>(len));
        return;
    }
    const uint8_t *sa = buf + 10;
    const uint16_t reason = ap_le16(buf + 24);
    wpa_msg_iface(bss->msg_ctx, MSG_DEBUG, "deauthentication: STA=" AP_MAC_FMT " reason_code=%d",
                  AP_MAC_ARG(sa), reason);
    ap_station *sta = ap_station_find(bss, sa);
    if (sta == nullptr) {
        wpa_msg_iface(bss->msg_ctx, MSG_DEBUG,
                      "Station " AP_MAC_FMT " trying to deauthenticate, but it is not authenticated",
                      AP_MAC_ARG(sa));
        return;
    }
    // Authorization is withdrawn and the WPA and 802.1X state are told before the station record
    // is freed at the end.
    ap_station_set_authorized(bss, sta, 0);
    sta->last_seq_ctrl = 0xffff;
    sta->flags &= ~(AP_STA_AUTH | AP_STA_ASSOC | AP_STA_ASSOC_REQ_OK);
    ap_wpa_auth_sta_event(bss, sta, AP_WPA_DEAUTH);
    apd_log(bss, sa, APD_MODULE_IEEE80211, APD_LEVEL_DEBUG, "deauthenticated");
    mlme_deauthenticate(bss, sta, reason);
    ap_8021x_set_port_enabled(bss, sta, 0);
    ap_station_free(bss, sta);
}

void handle_action(ap_bss *bss, const uint8_t *buf, size_t len, int freq) {
    // ap_handle_mgmt guarantees at least 24 bytes, so only a frame of exactly 24 lacks the
    // category byte.
    if (len == 24) {
        apd_log(bss, buf + 10, APD_MODULE_IEEE80211, APD_LEVEL_DEBUG,
                "handle_action - too short payload (len=%lu)", static_cast<unsigned long>(len));
        return;
    }
    const uint8_t *da = buf + 4, *sa = buf + 10;
    const uint8_t category = buf[24];
    ap_station *sta = ap_station_find(bss, sa);
    // Public frames are accepted from any sender; every other category, protected dual included,
    // needs an associated station.
    if (category != CategoryPublic && (sta == nullptr || !(sta->flags & AP_STA_ASSOC))) return;
    if (sta != nullptr && ap_mgmt_repeated(bss, sta, buf, AP_STYPE_ACTION, "action")) return;

    switch (category) {
    // Both public hooks get the frame. It counts as handled when either hook exists, whatever it
    // returns; with neither it gets the error return.
    case CategoryPublic:
    case CategoryProtectedDual: {
        bool handled = false;
        if (bss->public_action_cb) {
            bss->public_action_cb(bss->public_action_cb_ctx, buf, len, freq);
            handled = true;
        }
        if (bss->public_action_cb2) {
            bss->public_action_cb2(bss->public_action_cb2_ctx, buf, len, freq);
            handled = true;
        }
        if (handled) return;
        break;
    }
    case CategoryRadioMeasurement:
        ap_handle_radio_measurement(bss, buf, len);
        return;
    case CategoryWmm:
        apd_wmm_action(bss, buf, len);
        return;
    // A vendor frame is handled only when its hook returns 0.
    case CategoryVendor:
        if (bss->vendor_action_cb && bss->vendor_action_cb(bss->vendor_action_cb_ctx, buf, len, freq) == 0)
            return;
        break;
    default:
        break;
    }

    apd_log(bss, sa, APD_MODULE_IEEE80211, APD_LEVEL_DEBUG,
            "handle_action - unknown action category %d or invalid frame", category);
    // There is no error return to group-addressed frames or to frames that already carry the error
    // bit.
    if ((da[0] & 1) || (sa[0] & 1) || (category & 0x80)) return;
    // The frame goes back to its sender with the category's error bit set.
    auto *resp = static_cast<uint8_t *>(malloc(len));
    if (resp == nullptr) return;
    memcpy(resp, buf, len);
    // Address 1 becomes the original sender; addresses 2 and 3 become the BSS's own address.
    memcpy(resp + 4, sa, 6);
    memcpy(resp + 10, bss->own_addr, 6);
    memcpy(resp + 16, bss->own_addr, 6);
    resp[24] |= 0x80;
    apd_drv_send_mlme(bss, resp, len, 0);
    free(resp);
}

} // namespace

// Writes the 24-byte header into buf, which must hold at least that much: frame control, zero
// duration, DA, source, BSSID and a zero sequence control.
void ap_mgmt_header(uint8_t *buf, uint16_t fc, const uint8_t *da, const uint8_t *own, const uint8_t *bssid) {
    ap_put_le16(buf, fc);
    ap_put_le16(buf + 2, 0);
    memcpy(buf + 4, da, 6);
    memcpy(buf + 10, own, 6);
    memcpy(buf + 16, bssid, 6);
    ap_put_le16(buf + 22, 0);
}

// Sends a 26-byte disassociation or deauthentication frame, with fc choosing which, using the own
// address as both source and BSSID. Returns the driver send result.
int ap_send_reason_frame(ap_bss *bss, uint16_t fc, const uint8_t *da, uint16_t reason) {
    uint8_t buf[26];
    ap_mgmt_header(buf, fc, da, bss->own_addr, bss->own_addr);
    ap_put_le16(buf + 24, reason);
    return apd_drv_send_mlme(bss, buf, sizeof(buf), 0);
}

// A frame is a repeat only when the retry bit is set, a previous frame is recorded, and both
// sequence control and subtype match. Otherwise this frame is recorded. Example: a retried
// authentication with seq 0x1230 after an authentication with 0x1230 is dropped, but an action
// frame with 0x1230 is not.
bool ap_mgmt_repeated(ap_bss *bss, ap_station *sta, const uint8_t *buf, uint8_t stype, const char *what) {
    const uint16_t seq_ctrl = ap_le16(buf + 22);
    if ((ap_le16(buf) & AP_FC_RETRY) && sta->last_seq_ctrl != 0xffff && sta->last_seq_ctrl == seq_ctrl &&
        sta->last_subtype == stype) {
        apd_log(bss, sta->addr, APD_MODULE_IEEE80211, APD_LEVEL_DEBUG, "Drop repeated %s frame seq_ctrl=0x%x",
                what, seq_ctrl);
        return true;
    }
    sta->last_seq_ctrl = seq_ctrl;
    sta->last_subtype = stype;
    return false;
}

// Returns 1 when the frame was taken by this BSS and 0 when it is not addressed here, is not
// management, is too short, or has an unknown subtype.
int ap_handle_mgmt(ap_bss *bss, const uint8_t *buf, size_t len, const ap_frame_info *fi) {
    if (buf == nullptr || len < 24) return 0;
    const uint16_t fc = ap_le16(buf);
    if (((fc >> 2) & 3) != 0) return 0; // not a management frame
    const uint8_t stype = static_cast<uint8_t>((fc >> 4) & 0xf);
    const int freq = fi ? fi->freq : 0;

    if (stype == AP_STYPE_BEACON) {
        // Beacons from any BSS feed the list of neighbouring access points; those of 35 bytes or
        // fewer are ignored, yet still count as handled.
        if (len > 35) ap_list_process_beacon(bss->iface, buf, len, freq);
        return 1;
    }

    const uint8_t *da = buf + 4, *bssid = buf + 16;
    // Bit 1 of the BSS's p2p setting lets action frames with a foreign BSSID through.
    const bool go_action = stype == AP_STYPE_ACTION && (bss->conf->p2p & 0x2);
    if (memcmp(bssid, bss->own_addr, 6) != 0 && memcmp(bssid, broadcast, 6) != 0 && !go_action) return 0;

    if (stype == AP_STYPE_PROBE_REQ) {
        // Probe requests skip the DA check below; they are answered only once a beacon has been
        // set, and count as handled either way.
        if (bss->beacon_set_done) ap_handle_probe_request(bss, buf, len, fi ? fi->ssi_signal : 0);
        return 1;
    }

    if (memcmp(da, bss->own_addr, 6) != 0) {
        apd_log(bss, buf + 10, APD_MODULE_IEEE80211, APD_LEVEL_DEBUG,
                "MGMT: DA=" AP_MAC_FMT " not our address", AP_MAC_ARG(da));
        return 0;
    }

    switch (stype) {
    case AP_STYPE_ASSOC_REQ:
        // The minimum lengths cover the fixed fields: 28 bytes for association, 34 for
        // reassociation (the current AP address adds 6), and 26 for disassociation.
        if (len > 27) ap_handle_assoc(bss, buf, len, 0);
        break;
    case AP_STYPE_REASSOC_REQ:
        if (len > 33) ap_handle_assoc(bss, buf, len, 1);
        break;
    case AP_STYPE_DISASSOC:
        if (len > 25) handle_disassoc(bss, buf, len);
        break;
    case AP_STYPE_AUTH:
        handle_auth(bss, buf, len);
        break;
    case AP_STYPE_DEAUTH:
        handle_deauth(bss, buf, len);
        break;
    case AP_STYPE_ACTION:
        handle_action(bss, buf, len, freq);
        break;
    default:
        apd_log(bss, buf + 10, APD_MODULE_IEEE80211, APD_LEVEL_DEBUG, "unknown mgmt frame subtype %d", stype);
        return 0;
    }
    return 1;
}
