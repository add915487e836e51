// Starting an association: the "connect" radio work for back ends that join on their own,
// the security suites and the association-request elements (at most 200 bytes), static
// keys and the driver's association parameters. Back ends that leave authentication and
// association to us go through station management (sme.cpp).
#include "wireless/ap/ap_supplicant.h"
#include "wireless/core/association.h"

#include "wireless/core/bss.h"
#include "wireless/core/connection_state.h"
#include "wireless/core/eloop.h"
#include "wireless/core/ibss_freq.h"
#include "wireless/core/radio_work.h"
#include "wireless/core/scan.h"
#include "wireless/core/sched_scan.h"
#include "wireless/core/text.h"
#include "wireless/core/wmm_ac.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/core/wpabuf.h"
#include "wireless/core/wps_station.h"
#include "wireless/crypto/crypto.h"
#include "wireless/eap/eapol_supp_sm.h"
#include "wireless/p2p/p2p_conn.h"
#include "wireless/p2p/p2p_group_iface.h"
#include "wireless/p2p/p2p_running.h"
#include "wireless/rsn/pmksa_cache.h"
#include "wireless/rsn/wpa.h"

#include <cstdlib>
#include <cstring>

namespace {

// The element the BSS announces for WPA (vendor 00-50-F2:01) or RSN (48), with header.
const uint8_t *bss_wpa_ie(const wpa_bss *bss) {
    // A null BSS gives null, so callers may pass a missing BSS without checking it first. The
    // pointer that comes back includes the two-byte element header, so callers take the full
    // length as 2 + p[1].
    return bss ? wpa_bss_get_vendor_ie(bss, WPA_IE_VENDOR_TYPE) : nullptr;
}
// Works the same way as bss_wpa_ie, but for the RSN element: it returns null for a null BSS, and
// otherwise the element with its header.
const uint8_t *bss_rsn_ie(const wpa_bss *bss) {
    return bss ? wpa_bss_get_ie(bss, WLAN_EID_RSN) : nullptr;
}

// Walks the EAP method list up to its IETF method-0 terminator. It returns true when IETF method
// 17 is listed, and sets *others when any other entry is listed. A null list yields false, with
// *others false.
bool has_leap(const wpa_network *ssid, bool *others) {
    bool leap = false;
    *others = false;
    for (const eap_method_type *m = ssid->eap_methods; m && !(m->vendor == EAP_VENDOR_IETF && m->method == 0);
         m++) {
        if (m->vendor == EAP_VENDOR_IETF && m->method == 17)
            leap = true;
        else
            *others = true;
    }
    return leap;
}

// A negative per-network setting defers to the interface's okc default. Zero or a positive value
// is used as it stands.
int proactive_key_caching(wpa_iface *iface, const wpa_network *ssid) {
    return ssid->proactive_key_caching < 0 ? iface->conf->okc : ssid->proactive_key_caching;
}

// Declared ahead of its definition so that supplicant_associate can hand it to radio_add_work.
void connect_work_cb(radio_work *work, int deinit);

} // namespace

// ------------------------------------------------------------------ element buffer

int supp_ies_append(uint8_t *buf, size_t *len, size_t size, const uint8_t *ie, size_t ie_len) {
    // The first test keeps the subtraction from wrapping around. The second test compares against
    // the space that remains. Example: size 200 and *len 190 leave 10 bytes, so a 12-byte element
    // returns -1 and the buffer is left unchanged.
    if (*len > size || ie_len > size - *len) return -1;
    // The copy is skipped for an empty element, so a null ie with a zero length is accepted and
    // *len stays the same.
    if (ie_len) memcpy(buf + *len, ie, ie_len);
    *len += ie_len;
    return 0;
}

// The position must lie inside the bytes already held. The element enters only when the whole of
// it fits; otherwise the buffer is left unchanged.
int supp_ies_insert(uint8_t *buf, size_t *len, size_t size, size_t pos, const uint8_t *ie, size_t ie_len) {
    if (pos > *len || *len > size || ie_len > size - *len) return -1;
    // memmove is used because the source and destination overlap. The tail from pos onward moves
    // right by ie_len bytes; when pos equals *len, nothing moves.
    memmove(buf + pos + ie_len, buf + pos, *len - pos);
    memcpy(buf + pos, ie, ie_len);
    *len += ie_len;
    return 0;
}

// The P2P client type is chosen when the network is a P2P group or the interface is a P2P client
// group interface. Any other case reads the station capabilities.
void supp_get_ext_capab(wpa_iface *iface, const wpa_network *ssid) {
    const bool client =
        (ssid != nullptr && ssid->p2p_group) || iface->p2p_group_interface == SUPP_P2P_GROUP_IFACE_CLIENT;
    supp_ap_get_ext_capa(iface, client ? WPA_IF_P2P_CLIENT : WPA_IF_STATION);
}

void supp_ies_insert_ext_capab(wpa_iface *iface, uint8_t *buf, size_t *len, size_t size) {
    // An element that does not fit in 18 bytes is left out of the request.
    uint8_t ext[18];
    // A zero or negative length means no element was built, and the buffer is left untouched.
    int ext_len = wpa_build_ext_capab(iface, ext, sizeof(ext));
    if (ext_len <= 0) return;
    size_t pos = 0;
    // A leading RSN element that lies wholly inside the data moves the insert point just behind
    // it. Example: buf[1] = 20 gives pos 22. In every other case the element goes to the front.
    if (*len >= 2 && buf[0] == WLAN_EID_RSN && static_cast<size_t>(buf[1]) + 2 <= *len) pos = buf[1] + 2u;
    // The result is ignored: an element that does not fit leaves the buffer as it was.
    supp_ies_insert(buf, len, size, pos, ext, static_cast<size_t>(ext_len));
}

// ------------------------------------------------------------------ key management kinds

bool supp_key_mgmt_psk_like(int key_mgmt) {
    // True when any PSK-like bit of the mask is set, so a combined mask that also holds 802.1X
    // bits still counts.
    return (static_cast<uint32_t>(key_mgmt) & WPA_KEY_MGMT_MASK_PSK_LIKE) != 0;
}

bool supp_key_mgmt_8021x(int key_mgmt) {
    return (static_cast<uint32_t>(key_mgmt) & WPA_KEY_MGMT_MASK_8021X) != 0;
}

bool supp_key_mgmt_wpa_any(int key_mgmt) {
    // Also counts the WPA_NONE ad-hoc mode as a WPA-family mode.
    return supp_key_mgmt_psk_like(key_mgmt) || supp_key_mgmt_8021x(key_mgmt) ||
           (key_mgmt & WPA_KEY_MGMT_WPA_NONE) != 0;
}

// ------------------------------------------------------------------ connect work context

void supp_connect_work_bss_removed(wpa_iface *iface, const wpa_bss *bss) {
    // An interface without a radio has no queued works to update.
    if (iface->radio == nullptr) return;
    for (radio_work *w = iface->radio->works; w; w = w->next) {
        if (w->iface != iface || w->ctx == nullptr) continue;
        // Only these two work types carry a wpa_connect_work context, so only they are cast.
        if (strcmp(w->type, "connect") != 0 && strcmp(w->type, "sme-connect") != 0) continue;
        auto *cwork = static_cast<wpa_connect_work *>(w->ctx);
        // The pointer is cleared so that a queued work never touches the departing entry.
        // bss_removed then makes supp_connect_work_usable refuse the work when it starts.
        if (cwork->bss == bss) {
            cwork->bss = nullptr;
            cwork->bss_removed = 1;
        }
    }
}

// Refuses the work when its BSS was removed, when its network is no longer in the configuration
// list, when a non-null BSS is no longer in the interface's BSS list, or when the network is
// disabled. A null BSS skips the BSS list check.
bool supp_connect_work_usable(wpa_iface *iface, const wpa_connect_work *cwork) {
    if (cwork->bss_removed) return false;
    bool found = false;
    for (wpa_network *s = iface->conf->ssid; s; s = s->next)
        if (s == cwork->ssid) found = true;
    if (!found) return false;
    if (cwork->bss) {
        found = false;
        for (wpa_bss *b = iface->bss_first; b; b = b->next)
            if (b == cwork->bss) found = true;
        if (!found) return false;
    }
    return supp_network_disabled(iface, cwork->ssid) == 0;
}

// ------------------------------------------------------------------ policies and suites

int supp_auth_alg_for(wpa_network *ssid) {
    // An explicit per-network algorithm mask wins over everything else.
    if (ssid->auth_alg) return ssid->auth_alg;
    bool others = false;
    // For 802.1X without WPA, a method list that holds method 17 uses that algorithm alone, or
    // that algorithm plus OPEN when other methods are also listed. Every other case uses OPEN.
    if ((ssid->key_mgmt & WPA_KEY_MGMT_IEEE8021X_NO_WPA) && has_leap(ssid, &others))
        return others ? WPA_AUTH_ALG_OPEN | WPA_AUTH_ALG_LEAP : WPA_AUTH_ALG_LEAP;
    return WPA_AUTH_ALG_OPEN;
}

void supplicant_set_non_wpa_policy(wpa_iface *iface, wpa_network *ssid) {
    // WPS takes precedence over 802.1X without WPA; a network with neither uses NONE.
    int key_mgmt = WPA_KEY_MGMT_NONE;
    if (ssid->key_mgmt & WPA_KEY_MGMT_WPS)
        key_mgmt = WPA_KEY_MGMT_WPS;
    else if (ssid->key_mgmt & WPA_KEY_MGMT_IEEE8021X_NO_WPA)
        key_mgmt = WPA_KEY_MGMT_IEEE8021X_NO_WPA;
    // The AP's elements and the station's own elements are cleared, since no WPA or RSN element
    // takes part in this association.
    wpa_sm_store_ap_wpa_ie(iface->wpa, nullptr, 0);
    wpa_sm_store_ap_rsn_ie(iface->wpa, nullptr, 0);
    wpa_sm_store_own_ie(iface->wpa, nullptr, 0);
    iface->pairwise_cipher = WPA_CIPHER_NONE;
    iface->group_cipher = WPA_CIPHER_NONE;
    iface->mgmt_group_cipher = 0;
    // The first non-empty static key sets both ciphers. Keys of 5 bytes or fewer give WEP40 and
    // longer keys give WEP104; for example, a 13-byte key gives WEP104. With no keys, both ciphers
    // stay NONE.
    for (const wpa_text &k : ssid->wep_key) {
        if (k.len == 0) continue;
        iface->pairwise_cipher = iface->group_cipher = k.len <= 5 ? WPA_CIPHER_WEP40 : WPA_CIPHER_WEP104;
        break;
    }
    iface->key_mgmt = key_mgmt;
    wpa_sm_configure_param(iface->wpa, WPA_PARAM_RSN_ENABLED, 0);
    wpa_sm_configure_param(iface->wpa, WPA_PARAM_KEY_MGMT, static_cast<unsigned int>(key_mgmt));
    wpa_sm_configure_param(iface->wpa, WPA_PARAM_PAIRWISE, static_cast<unsigned int>(iface->pairwise_cipher));
    wpa_sm_configure_param(iface->wpa, WPA_PARAM_GROUP, static_cast<unsigned int>(iface->group_cipher));
    // Drops the current PMKSA, since a non-WPA association has no use for cached RSN keys.
    if (iface->wpa) wpa_sm_clear_current_pmksa(iface->wpa);
}

// Picks the protocol, ciphers and key management, stores them in the interface and the RSN state
// machine, and writes the station's own element into wpa_ie. On entry *wpa_ie_len is the buffer
// capacity; on return it is the element length. With a BSS, the choice comes from the BSS's
// elements. Without one, the driver's association-info element is used, or else the network's
// settings. It returns 0, or -1 on any failure.
int supplicant_set_suites(wpa_iface *iface, wpa_bss *bss, wpa_network *ssid, uint8_t *wpa_ie,
                          size_t *wpa_ie_len) {
    wpa_ie_info ie{};
    int proto = 0;
    const uint8_t *bss_wpa = bss_wpa_ie(bss);
    const uint8_t *bss_rsn = bss_rsn_ie(bss);
    // Each of the three masks must overlap the network's configuration in at least one bit.
    auto compatible = [&](const wpa_ie_info &i) {
        return (i.group_cipher & static_cast<uint32_t>(ssid->group_cipher)) &&
               (i.pairwise_cipher & static_cast<uint32_t>(ssid->pairwise_cipher)) &&
               (i.key_mgmt & static_cast<uint32_t>(ssid->key_mgmt));
    };
    if (bss) {
        // RSN is tried first, and WPA only when RSN is absent, disallowed, undecodable or
        // incompatible. A BSS that satisfies neither fails the whole selection.
        if (bss_rsn && (ssid->proto & WPA_PROTO_RSN) &&
            wpa_decode_rsn_ie(bss_rsn, 2u + bss_rsn[1], &ie) == 0 && compatible(ie)) {
            proto = WPA_PROTO_RSN;
        } else if (bss_wpa && (ssid->proto & WPA_PROTO_WPA) &&
                   wpa_decode_wpa1_ie(bss_wpa, 2u + bss_wpa[1], &ie) == 0 && compatible(ie)) {
            proto = WPA_PROTO_WPA;
        } else {
            wpa_msg_iface(iface, MSG_WARNING, "WPA: Failed to select WPA/RSN");
            return -1;
        }
    } else {
        bool use_own = false;
        // The element the driver reported from association info is used only when all of its bits
        // lie within the network's masks.
        if (iface->wpa && iface->wpa->assoc_wpa_ie) {
            const int r = wpa_sm_decode_own_ie(iface->wpa, &ie);
            if (r < 0) {
                wpa_msg_iface(iface, MSG_INFO, "WPA: Failed to parse WPA IE from association info");
            } else if (ie.group_cipher & ~static_cast<uint32_t>(ssid->group_cipher)) {
                wpa_msg_iface(iface, MSG_INFO,
                              "WPA: Driver used disabled group cipher 0x%x (mask 0x%x) - reject",
                              ie.group_cipher, ssid->group_cipher);
            } else if (ie.pairwise_cipher & ~static_cast<uint32_t>(ssid->pairwise_cipher)) {
                wpa_msg_iface(iface, MSG_INFO,
                              "WPA: Driver used disabled pairwise cipher 0x%x (mask 0x%x) - reject",
                              ie.pairwise_cipher, ssid->pairwise_cipher);
            } else if (ie.key_mgmt & ~static_cast<uint32_t>(ssid->key_mgmt)) {
                wpa_msg_iface(iface, MSG_INFO,
                              "WPA: Driver used disabled key management 0x%x (mask 0x%x) - reject",
                              ie.key_mgmt, ssid->key_mgmt);
            } else {
                use_own = true;
                proto = static_cast<int>(ie.proto);
            }
        }
        if (!use_own) {
            // Everything decoded from a rejected element is discarded. The protocol preference is
            // OSEN, then RSN, then WPA.
            ie = {};
            if (ssid->proto & WPA_PROTO_OSEN)
                proto = WPA_PROTO_OSEN;
            else if (ssid->proto & WPA_PROTO_RSN)
                proto = WPA_PROTO_RSN;
            else
                proto = WPA_PROTO_WPA;
            ie.group_cipher = static_cast<uint32_t>(ssid->group_cipher);
            ie.pairwise_cipher = static_cast<uint32_t>(ssid->pairwise_cipher);
            ie.key_mgmt = static_cast<uint32_t>(ssid->key_mgmt);
        }
    }

    wpa_sm_configure_param(iface->wpa, WPA_PARAM_PROTO, static_cast<unsigned int>(proto));
    // Follows the network's allowed protocols rather than the protocol just chosen, so a network
    // that allows both RSN and WPA leaves RSN enabled even when WPA was picked.
    wpa_sm_configure_param(iface->wpa, WPA_PARAM_RSN_ENABLED,
                           (ssid->proto & (WPA_PROTO_RSN | WPA_PROTO_OSEN)) ? 1 : 0);
    // The AP elements are stored, or cleared by passing null with length 0, unless association
    // info already supplied them.
    if (!iface->ap_ies_from_associnfo) {
        if (wpa_sm_store_ap_wpa_ie(iface->wpa, bss_wpa, bss_wpa ? 2u + bss_wpa[1] : 0) < 0 ||
            wpa_sm_store_ap_rsn_ie(iface->wpa, bss_rsn, bss_rsn ? 2u + bss_rsn[1] : 0) < 0)
            return -1;
    }

    // The group cipher is chosen from the overlap of the element and the network. An empty overlap
    // gives a negative value.
    const int group = wpa_choose_group_cipher(ie.group_cipher & static_cast<uint32_t>(ssid->group_cipher));
    if (group < 0) {
        wpa_msg_iface(iface, MSG_WARNING, "WPA: Failed to select group cipher");
        return -1;
    }
    const int pairwise =
        wpa_choose_pairwise_cipher(ie.pairwise_cipher & static_cast<uint32_t>(ssid->pairwise_cipher), 1);
    if (pairwise < 0) {
        wpa_msg_iface(iface, MSG_WARNING, "WPA: Failed to select pairwise cipher");
        return -1;
    }
    const uint32_t km = ie.key_mgmt & static_cast<uint32_t>(ssid->key_mgmt);
    // Priority is 802.1X, then PSK, then WPA_NONE. Example: km = PSK | IEEE8021X selects
    // IEEE8021X. A mask holding only other bits fails.
    int key_mgmt;
    if (km & WPA_KEY_MGMT_IEEE8021X)
        key_mgmt = WPA_KEY_MGMT_IEEE8021X;
    else if (km & WPA_KEY_MGMT_PSK)
        key_mgmt = WPA_KEY_MGMT_PSK;
    else if (km & WPA_KEY_MGMT_WPA_NONE)
        key_mgmt = WPA_KEY_MGMT_WPA_NONE;
    else {
        wpa_msg_iface(iface, MSG_WARNING, "WPA: Failed to select authenticated key management type");
        return -1;
    }
    iface->group_cipher = group;
    iface->pairwise_cipher = pairwise;
    iface->key_mgmt = key_mgmt;
    iface->wpa_proto = proto;
    iface->mgmt_group_cipher = 0;
    wpa_sm_configure_param(iface->wpa, WPA_PARAM_KEY_MGMT, static_cast<unsigned int>(key_mgmt));
    wpa_sm_configure_param(iface->wpa, WPA_PARAM_PAIRWISE, static_cast<unsigned int>(pairwise));
    wpa_sm_configure_param(iface->wpa, WPA_PARAM_GROUP, static_cast<unsigned int>(group));

    // Builds the station's own element into the caller's buffer; *wpa_ie_len carries the capacity
    // in and the length out.
    if (iface->wpa == nullptr || wpa_sm_set_default_own_ie(iface->wpa, wpa_ie, wpa_ie_len) < 0) {
        wpa_msg_iface(iface, MSG_WARNING, "WPA: Failed to generate WPA IE");
        return -1;
    }

    // Key managements that are not PSK-like take their PMK from a cached PMKSA, if there is one,
    // and need no PSK here.
    if (!supp_key_mgmt_psk_like(key_mgmt)) {
        wpa_sm_pmk_from_pmksa(iface->wpa);
        return 0;
    }
    bool psk_set = false;
    if (ssid->psk_set) {
        // A configured 32-byte PSK is used directly.
        wpa_sm_store_pmk(iface->wpa, ssid->psk, 32, nullptr, nullptr);
        psk_set = true;
    }
    // A passphrase is turned into a PSK only when a BSS is known, the BSSID is fixed and the
    // network has no SSID of its own. In that case the BSS's SSID is the salt, with 4096
    // PBKDF2-SHA1 iterations.
    if (!psk_set && bss && ssid->bssid_set && ssid->ssid.len == 0 && ssid->passphrase) {
        uint8_t psk[32];
        if (crypto_pbkdf2_sha1(ssid->passphrase, bss->ssid, bss->ssid_len, 4096, psk, sizeof(psk)) == 0) {
            wpa_sm_store_pmk(iface->wpa, psk, 32, nullptr, nullptr);
            psk_set = true;
        }
        // The derived key is wiped from the stack whether or not the derivation succeeded.
        explicit_bzero(psk, sizeof(psk));
    }
    // A PSK-like key management with neither a PSK nor a derivable one fails the selection.
    if (!psk_set) {
        wpa_msg_iface(iface, MSG_INFO, "No PSK available for association");
        return -1;
    }
    return 0;
}

// ------------------------------------------------------------------ association start

int supplicant_create_ap(wpa_iface *iface, wpa_network *ssid) {
    return supp_ap_start(iface, ssid);
}

void supplicant_associate(wpa_iface *iface, wpa_bss *bss, wpa_network *ssid) {
    // A null network starts nothing.
    if (ssid == nullptr) return;
    iface->own_disconnect_req = 0;
    // Any EAPOL frame held from an earlier attempt is dropped before the new attempt begins.
    wpa_buf_free(iface->pending_eapol_rx);
    iface->pending_eapol_rx = nullptr;

    // Both reassociation flags start cleared, and the saved traffic streams are cleared too. They
    // are set again only when the same network is tried again.
    iface->reassoc_same_bss = iface->reassoc_same_ess = 0;
    wmm_ac_clear_saved_tspecs(iface);
    // A per-network value of -1 defers to the interface's setting. A positive style asks for a
    // random address.
    const int style = ssid->mac_addr == -1 ? iface->conf->mac_addr : ssid->mac_addr;
    // The network tried last keeps its address, but only while that address is still
    // the kind the network asks for and its EAPOL socket is open: a try of another
    // network in between may have changed the address and then met a refused socket.
    const bool address_kept =
        iface->eapol_ready && (style > 0 ? iface->mac_addr_changed && iface->last_mac_addr_style == style
                                         : !iface->mac_addr_changed);
    // Retrying the same network with its address kept counts as reassociation within the ESS. The
    // same BSS also keeps its traffic streams.
    if (ssid == iface->prev_ssid && address_kept) {
        iface->reassoc_same_ess = 1;
        if (bss && bss == iface->current_bss) {
            // The admitted traffic streams come back with the new association.
            wmm_ac_save_tspecs(iface);
            iface->reassoc_same_bss = 1;
        }
    } else {
        // A new network gets the address its setting asks for: a random one (the old
        // PMKSA entries name the old address) or the permanent one back.
        if (style > 0) {
            // When a random address cannot be set, the attempt stops. After a change, the old
            // PMKSA entries are flushed for this network.
            if (supp_update_random_addr(iface, style) < 0) return;
            wpa_sm_flush_pmksa(iface->wpa, ssid);
        } else if (iface->mac_addr_changed && supp_restore_permanent_addr(iface) < 0) {
            return;
        }
        // The address was already the one wanted, but its socket was refused: opened again.
        if (!iface->eapol_ready && supplicant_update_mac_addr(iface) < 0) return;
    }
    // Remembered so that the next call can tell a retry of this network from a new network.
    iface->prev_ssid = ssid;

    // All three AP-like modes start an access point instead of joining one, and the driver must
    // support AP mode.
    if (ssid->mode == SUPP_MODE_AP || ssid->mode == SUPP_MODE_P2P_GO ||
        ssid->mode == SUPP_MODE_P2P_GROUP_FORMATION) {
        if (!(iface->drv_flags & WPA_DRIVER_FLAGS_AP)) {
            wpa_msg_iface(iface, MSG_INFO, "Driver does not support AP mode");
            return;
        }
        if (supplicant_create_ap(iface, ssid) < 0) {
            supplicant_set_state(iface, WPA_DISCONNECTED);
            // A group owner that cannot start ends its group formation.
            if (ssid->mode == SUPP_MODE_P2P_GROUP_FORMATION) supp_p2p_on_ap_start_failure(iface);
            return;
        }
        iface->current_bss = bss;
        // The search for a network is over, as when a station connection begins: a
        // request still pending (one that came back because a scan was running when the
        // network was selected) would scan beside the AP for nothing and hold the radio
        // from a SCAN. A SCAN already answered OK is kept: its caller waits for results.
        if (iface->scan_req != MANUAL_SCAN_REQ) supplicant_cancel_scan(iface);
        return;
    }
    // Mesh networks are refused with an error message.
    if (ssid->mode == SUPP_MODE_MESH) {
        wpa_msg_iface(iface, MSG_ERROR, "mesh mode support not included in the build");
        return;
    }
    // Drivers with station management hand infrastructure networks to sme_authenticate. Other
    // modes continue here even on those drivers.
    if ((iface->drv_flags & WPA_DRIVER_FLAGS_SME) && ssid->mode == SUPP_MODE_INFRA) {
        sme_authenticate(iface, bss, ssid);
        return;
    }
    // Only one connect attempt at a time: while one is running or queued, this request is dropped.
    if (iface->connect_work || radio_work_pending(iface, "connect")) return;
    // An ongoing scan of the interface's own is aborted so that the radio can take the connect
    // work.
    if (iface->own_scan_running) supplicant_abort_scan(iface);
    // calloc leaves sme and bss_removed at zero.
    auto *cwork = static_cast<wpa_connect_work *>(calloc(1, sizeof(wpa_connect_work)));
    if (cwork == nullptr) return;
    cwork->bss = bss;
    cwork->ssid = ssid;
    // Frequency 0 is used when no BSS is known. If adding the work fails, the context is freed
    // here; otherwise connect_work_cb owns it and frees it at deinit.
    if (radio_add_work(iface, bss ? static_cast<unsigned int>(bss->freq) : 0, "connect", 1, connect_work_cb,
                       cwork) < 0)
        free(cwork);
}

namespace {

void connect_work_cb(radio_work *work, int deinit) {
    wpa_iface *iface = work->iface;
    auto *cwork = static_cast<wpa_connect_work *>(work->ctx);
    // On deinit, the auth timeout is cancelled only when the work had started. The context is
    // freed and its pointer cleared.
    if (deinit) {
        if (work->started) supplicant_cancel_auth_timeout(iface);
        free(cwork);
        work->ctx = nullptr;
        return;
    }
    // Set before the checks, so that supp_connect_work_done can end this very work on any early
    // return.
    iface->connect_work = work;
    // The queued BSS or network may have gone away or been disabled while the work waited.
    if (!supp_connect_work_usable(iface, cwork)) {
        supp_connect_work_done(iface);
        return;
    }
    wpa_bss *bss = cwork->bss;
    wpa_network *ssid = cwork->ssid;
    iface->reassociate = 0;

    // When ap_scan is 2 or the driver selects the BSS itself, the BSSID and frequency are passed
    // only as hints.
    const bool driver_selects =
        iface->conf->ap_scan == 2 || (iface->drv_flags & WPA_DRIVER_FLAGS_BSS_SELECTION);
    if (bss == nullptr || driver_selects) {
        // A WPS network without an SSID cannot be handed to a driver that selects: the work ends,
        // and a manual scan is requested with reassociate set.
        if (iface->conf->ap_scan == 2 && ssid->ssid.len == 0 && (ssid->key_mgmt & WPA_KEY_MGMT_WPS)) {
            supp_connect_work_done(iface);
            iface->scan_req = MANUAL_SCAN_REQ;
            iface->reassociate = 1;
            supplicant_req_scan(iface, 0, 0);
            return;
        }
        wpa_msg_iface(iface, MSG_INFO, "Trying to associate with SSID '%s'",
                      wpa_ssid_txt(ssid->ssid.data, ssid->ssid.len));
        if (bss)
            memcpy(iface->pending_bssid, bss->bssid, 6);
        else
            memset(iface->pending_bssid, 0, 6);
    } else {
        const uint8_t *b = bss->bssid;
        wpa_msg_iface(iface, MSG_INFO,
                      "Trying to associate with %02x:%02x:%02x:%02x:%02x:%02x (SSID='%s' freq=%d MHz)", b[0],
                      b[1], b[2], b[3], b[4], b[5], wpa_ssid_txt(bss->ssid, bss->ssid_len), bss->freq);
        // The current BSSID stays zero until the association is reported. pending_bssid records
        // the target.
        memset(iface->bssid, 0, 6);
        memcpy(iface->pending_bssid, bss->bssid, 6);
    }
    // A scheduled scan is kept while PNO is active; a regular scan is always cancelled.
    if (!iface->pno) supplicant_cancel_sched_scan(iface);
    supplicant_cancel_scan(iface);
    // The station's own element is cleared; a WPA or RSN path stores a new one.
    wpa_sm_store_own_ie(iface->wpa, nullptr, 0);

    const int algs = supp_auth_alg_for(ssid);
    uint8_t wpa_ie[SUPP_ASSOC_IE_MAX];
    size_t wpa_ie_len = 0;
    const bool bss_has_sec = bss && (bss_wpa_ie(bss) || bss_rsn_ie(bss));
    // The WPA/RSN path needs a BSS that announces WPA or RSN and a WPA-family key management other
    // than WPA_NONE alone.
    if (bss_has_sec && supp_key_mgmt_wpa_any(ssid->key_mgmt) && !(ssid->key_mgmt == WPA_KEY_MGMT_WPA_NONE)) {
        const int okc = proactive_key_caching(iface, ssid);
        // Proactive key caching is asked for only when the network allows RSN. A PMKSA that is
        // found tells EAPOL that a cached-key attempt is under way.
        if (iface->wpa &&
            wpa_sm_select_pmksa(iface->wpa, nullptr, bss->bssid, ssid,
                                okc && (ssid->proto & WPA_PROTO_RSN)) == 0 &&
            iface->eapol)
            eapol_supp_note_pmksa_attempt(iface->eapol, true);
        wpa_ie_len = sizeof(wpa_ie);
        if (supplicant_set_suites(iface, bss, ssid, wpa_ie, &wpa_ie_len) < 0) {
            wpa_msg_iface(iface, MSG_WARNING, "WPA: Failed to set WPA key management and encryption suites");
            supp_connect_work_done(iface);
            return;
        }
    } else if ((ssid->key_mgmt & WPA_KEY_MGMT_IEEE8021X_NO_WPA) &&
               (ssid->key_mgmt & WPA_KEY_MGMT_IEEE8021X) && bss) {
        supplicant_set_non_wpa_policy(iface, ssid);
    } else if (supp_key_mgmt_wpa_any(ssid->key_mgmt)) {
        wpa_ie_len = sizeof(wpa_ie);
        if (supplicant_set_suites(iface, nullptr, ssid, wpa_ie, &wpa_ie_len) < 0) {
            wpa_msg_iface(iface, MSG_WARNING,
                          "WPA: Failed to set WPA key management and encryption suites (no scan results)");
            supp_connect_work_done(iface);
            return;
        }
    } else if (ssid->key_mgmt & WPA_KEY_MGMT_WPS) {
        // The request names the station's WPS role.
        if (wpa_buf *wps_ie = supp_wps_assoc_request_ie(ssid)) {
            // The WPS element is appended only when it fits; otherwise it is left out.
            supp_ies_append(wpa_ie, &wpa_ie_len, sizeof(wpa_ie), wpa_buf_head(wps_ie), wpa_buf_len(wps_ie));
            wpa_buf_free(wps_ie);
        }
        supplicant_set_non_wpa_policy(iface, ssid);
    } else {
        supplicant_set_non_wpa_policy(iface, ssid);
    }

    // The P2P elements are added after the security element, then extended capabilities, then the
    // vendor elements.
    supp_p2p_assoc_elements(iface, bss, ssid, wpa_ie, &wpa_ie_len, sizeof(wpa_ie));
    supp_get_ext_capab(iface, ssid);
    // The extended capabilities go in when there is no BSS or the BSS itself carries element 127.
    if (!bss || wpa_bss_get_ie(bss, 127))
        supp_ies_insert_ext_capab(iface, wpa_ie, &wpa_ie_len, sizeof(wpa_ie));
    // The interface's vendor elements held in slot 13 are appended when they fit.
    if (wpa_buf *v = iface->vendor_elem[13])
        supp_ies_append(wpa_ie, &wpa_ie_len, sizeof(wpa_ie), wpa_buf_head(v), wpa_buf_len(v));

    // Keys from earlier connections are removed before new ones are installed.
    wpa_clear_keys(iface, bss ? bss->bssid : nullptr);

    int use_crypt = 1;
    bool wep_keys_set = false;
    // Open networks use encryption only when at least one static key was installed. Example: no
    // keys gives use_crypt 0.
    if (iface->key_mgmt == WPA_KEY_MGMT_NONE) {
        wep_keys_set = wpa_set_wep_keys(iface, ssid) > 0;
        use_crypt = wep_keys_set ? 1 : 0;
    } else if (iface->key_mgmt == WPA_KEY_MGMT_IEEE8021X_NO_WPA) {
        wep_keys_set = wpa_set_wep_keys(iface, ssid) > 0;
        // Installed static keys, or either of the two low eapol_flags bits, turn on encryption and
        // set both ciphers to WEP104.
        if (wep_keys_set || (ssid->eapol_flags & 3)) {
            use_crypt = 1;
            iface->pairwise_cipher = iface->group_cipher = WPA_CIPHER_WEP104;
        } else {
            use_crypt = 0;
        }
    } else if (iface->key_mgmt == WPA_KEY_MGMT_WPA_NONE) {
        // The ad-hoc group key is in place before the driver joins.
        supplicant_set_wpa_none_key(iface, ssid);
        use_crypt = 1;
    } else if (iface->key_mgmt == WPA_KEY_MGMT_WPS) {
        use_crypt = 0;
    }

    // The state changes before the driver call, so that events the driver raises meet the
    // associating state.
    supplicant_set_state(iface, WPA_ASSOCIATING);

    // Zero-initialised, so any field left unset passes as null or 0.
    wpa_driver_associate_params params{};
    params.bg_scan_period = ssid->bg_scan_period;
    if (bss) {
        params.ssid = bss->ssid;
        params.ssid_len = bss->ssid_len;
        // The BSSID and frequency are fixed when this code chose the BSS or the network pins a
        // BSSID. The hints are always passed.
        if (!driver_selects || ssid->bssid_set) {
            params.bssid = bss->bssid;
            params.freq.freq = bss->freq;
        }
        params.bssid_hint = bss->bssid;
        params.freq_hint = bss->freq;
        // A DMG BSS whose capability type bits say PBSS.
        params.pbss = bss->freq >= 45001 && (bss->caps & 0x0003) == 0x0002;
    } else {
        params.ssid = ssid->ssid.data;
        params.ssid_len = ssid->ssid.len;
        // A pbss value of 2 is passed as 0; other values pass unchanged.
        params.pbss = ssid->pbss == 2 ? 0 : ssid->pbss;
    }
    if (ssid->mode == SUPP_MODE_IBSS) {
        // An IBSS pins its BSSID only under ap_scan 2 with a configured BSSID.
        if (ssid->bssid_set && iface->conf->ap_scan == 2) {
            params.bssid = ssid->bssid;
            params.fixed_bssid = 1;
        }
        params.fixed_freq = ssid->fixed_freq;
        params.beacon_int = ssid->beacon_int ? ssid->beacon_int : iface->conf->beacon_int;
        // The IBSS frequency is worked out only when the network names one and no BSS frequency
        // was fixed.
        if (ssid->frequency > 0 && params.freq.freq == 0) supp_setup_ibss_freq(iface, ssid, &params.freq);
    }
    params.wpa_ie = wpa_ie;
    params.wpa_ie_len = wpa_ie_len;
    params.pairwise_suite = static_cast<unsigned int>(iface->pairwise_cipher);
    params.group_suite = static_cast<unsigned int>(iface->group_cipher);
    params.key_mgmt_suite = static_cast<unsigned int>(iface->key_mgmt);
    params.wpa_proto = static_cast<unsigned int>(iface->wpa_proto);
    params.auth_alg = algs;
    params.mode = ssid->mode;
    // Only non-empty key slots are passed; empty slots stay null with length 0.
    for (int i = 0; i < 4; i++) {
        if (ssid->wep_key[i].len) {
            params.wep_key[i] = ssid->wep_key[i].data;
            params.wep_key_len[i] = ssid->wep_key[i].len;
        }
    }
    params.wep_tx_keyidx = ssid->wep_tx_keyidx;
    params.drop_unencrypted = use_crypt;
    if (iface->key_mgmt == WPA_KEY_MGMT_WPS)
        params.wps = (!bss || (bss->caps & 0x0010)) ? WPS_MODE_PRIVACY : WPS_MODE_OPEN;
    params.p2p = ssid->p2p_group;
    // A driver that runs the 4-way handshake itself needs the network's passphrase and PSK.
    if ((iface->drv_flags & WPA_DRIVER_FLAGS_4WAY_HANDSHAKE) &&
        (iface->key_mgmt == WPA_KEY_MGMT_PSK || iface->key_mgmt == WPA_KEY_MGMT_FT_PSK)) {
        params.passphrase = ssid->passphrase;
        if (ssid->psk_set) params.psk = ssid->psk;
    }
    // Key management the driver may take over: an 802.1X connection asks for it as far as
    // proactive key caching goes, a PSK connection hands over its PSK.
    if (iface->conf->key_mgmt_offload) {
        const auto km = static_cast<uint32_t>(iface->key_mgmt);
        if (supp_key_mgmt_8021x(iface->key_mgmt))
            params.req_key_mgmt_offload = proactive_key_caching(iface, ssid);
        else if ((km & (WPA_KEY_MGMT_PSK | WPA_KEY_MGMT_FT_PSK | WPA_KEY_MGMT_PSK_SHA256)) && ssid->psk_set)
            params.psk = ssid->psk;
    }
    // -1 is passed when the parent did not set U-APSD.
    params.uapsd = iface->parent->set_uapsd ? iface->parent->sta_uapsd : -1;
    // The previous BSSID is passed only for a reassociation within the same ESS, from a known BSS.
    if (iface->reassoc_same_ess && !is_zero_ether_addr(iface->bssid) && iface->current_bss)
        params.prev_bssid = iface->bssid;

    // A radio that runs one channel at a time: a P2P group elsewhere on it must first
    // agree to this channel.
    const int join_freq = params.freq.freq ? params.freq.freq : (bss ? bss->freq : ssid->frequency);
    // When a P2P group holds the radio on another channel and the conflict cannot be resolved, the
    // attempt ends.
    if (supp_p2p_freq_conflict_pending(iface, join_freq) &&
        supp_p2p_resolve_freq_conflict(iface, join_freq, ssid) < 0) {
        supp_connect_work_done(iface);
        return;
    }
    // A driver without an associate operation is treated as a failed request.
    const int ret =
        iface->driver && iface->driver->associate ? iface->driver->associate(iface->drv_priv, &params) : -1;
    if (ret < 0) {
        wpa_msg_iface(iface, MSG_INFO, "Association request to the driver failed");
        // Only drivers with reliable error codes fail at once. Others go on and wait for a
        // shortened timeout.
        if (iface->drv_flags & WPA_DRIVER_FLAGS_SANE_ERROR_CODES) {
            supp_connection_failed(iface, iface->pending_bssid);
            supplicant_set_state(iface, WPA_DISCONNECTED);
            memset(iface->pending_bssid, 0, 6);
            supp_connect_work_done(iface);
            return;
        }
    }

    // An ad-hoc WPA_NONE network has no handshake: the key is set again and the state goes
    // straight to completed.
    if (iface->key_mgmt == WPA_KEY_MGMT_WPA_NONE) {
        supplicant_set_wpa_none_key(iface, ssid);
        supplicant_cancel_auth_timeout(iface);
        supplicant_set_state(iface, WPA_COMPLETED);
    } else {
        int timeout;
        // A failed request waits 5 s, or 10 s for IBSS. ap_scan 1 waits 10 s, or 20 s for IBSS.
        // Every other case waits 60 s.
        if (ret < 0)
            timeout = ssid->mode == SUPP_MODE_IBSS ? 10 : 5;
        else if (iface->conf->ap_scan == 1)
            timeout = ssid->mode == SUPP_MODE_IBSS ? 20 : 10;
        else
            timeout = 60;
        supplicant_req_auth_timeout(iface, timeout, 0);
    }
    // Some drivers accept static keys only after association, so the keys are installed a second
    // time for them.
    if (wep_keys_set && (iface->drv_flags & WPA_DRIVER_FLAGS_SET_KEYS_AFTER_ASSOC))
        wpa_set_wep_keys(iface, ssid);

    // A switch to a different network invalidates the EAPOL cached session of the previous one.
    if (iface->current_ssid && iface->current_ssid != ssid && iface->eapol)
        eapol_supp_invalidate_cached_session(iface->eapol);
    iface->current_ssid = ssid;
    // The current BSS is recorded only when the BSS was fixed rather than left to the driver.
    if (!driver_selects || ssid->bssid_set) iface->current_bss = bss;
    // The RSN configuration is applied before EAPOL starts, so that EAPOL begins with this
    // network's settings.
    supplicant_rsn_supp_set_config(iface, ssid);
    supplicant_initiate_eapol(iface);
}

} // namespace
