// The AP's own WPA/RSN/OSEN elements, the check of the element a station sends in its
// (re)association request, and the EAPOL-Key key data (KDE) parser and writer of the
// authenticator.
#include "wireless/ap/wpa_auth_i.h"

#include <cstdlib>
#include <cstring>

namespace {

// Writes v low byte first, so 0x0102 becomes the bytes 02 01.
void put_le16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// The AKM suites of the key-management set in advertising order; the number written.
int rsn_write_akms(uint8_t *pos, uint32_t set) {
    // The table fixes the advertising order whatever the bit order of set. Each entry present in
    // set writes its 4-byte selector at pos + 4 * n. For example, PSK plus SUITE_B writes two
    // selectors, PSK first, and returns 2.
    static const struct {
        uint32_t akm, selector;
    } order[] = {{WPA_KEY_MGMT_IEEE8021X, 0x000fac01},
                 {WPA_KEY_MGMT_PSK, 0x000fac02},
                 {WPA_KEY_MGMT_IEEE8021X_SUITE_B, 0x000fac0b},
                 {WPA_KEY_MGMT_IEEE8021X_SUITE_B_192, 0x000fac0c}};
    int n = 0;
    for (const auto &o : order)
        if (set & o.akm) wpa_put_selector(pos + 4 * n++, o.selector);
    return n;
}

// RSN element: version 1, group suite, pairwise suites, AKM suites, capabilities.
int write_rsn(const wpa_auth_config *conf, uint8_t *buf, size_t size) {
    // Reserves room for the worst case: 54 bytes, with up to six pairwise and four AKM selectors.
    // rsn_write_akms can write at most four, one per table entry.
    if (size < 2 + 2 + 4 + 2 + 4 * 6 + 2 + 4 * 4 + 2) return -1;
    // The two header bytes are filled in last, since the length is only known at the end.
    uint8_t *pos = buf + 2;
    put_le16(pos, 1);
    pos += 2;
    const uint32_t group = wpa_cipher_suite_selector(WPA_PROTO_RSN, conf->wpa_group);
    if (group == 0) return -1;
    wpa_put_selector(pos, group);
    pos += 4;
    // Selectors go after the 2-byte count slot, and the count is written back once known. With no
    // pairwise or no AKM suite written, the element is not built.
    const int np = rsn_write_cipher_selectors(pos + 2, conf->rsn_pairwise);
    if (np == 0) return -1;
    put_le16(pos, static_cast<uint16_t>(np));
    pos += 2 + 4 * np;
    const int na = rsn_write_akms(pos + 2, conf->wpa_key_mgmt);
    if (na == 0) return -1;
    put_le16(pos, static_cast<uint16_t>(na));
    pos += 2 + 4 * na;
    uint16_t capab = 0;
    if (conf->rsn_preauth) capab |= 0x0001;
    if (conf->peerkey) capab |= 0x0200;
    // 0x000c sets two bits at once for WMM.
    if (conf->wmm_enabled) capab |= 0x000c;
    put_le16(pos, capab);
    pos += 2;
    buf[0] = WLAN_EID_RSN;
    // The length byte excludes the 2-byte header. With one pairwise and one AKM suite:
    // 2+4+2+4+2+4+2 = 20, so it returns 22.
    buf[1] = static_cast<uint8_t>(pos - buf - 2);
    return static_cast<int>(pos - buf);
}

// WPA element: vendor 00-50-F2:1, version 1, group, pairwise and AKM suites.
int write_wpa(const wpa_auth_config *conf, uint8_t *buf, size_t size) {
    // Reserves 36 bytes: room for three pairwise and two AKM selectors.
    if (size < 2 + 4 + 2 + 4 + 2 + 4 * 3 + 2 + 4 * 2) return -1;
    uint8_t *pos = buf + 2;
    wpa_put_selector(pos, WPA_OUI_TYPE_WPA);
    pos += 4;
    put_le16(pos, 1);
    pos += 2;
    const uint32_t group = wpa_cipher_suite_selector(WPA_PROTO_WPA, conf->wpa_group);
    if (group == 0) return -1;
    wpa_put_selector(pos, group);
    pos += 4;
    const int np = wpa_write_cipher_selectors(pos + 2, conf->wpa_pairwise);
    if (np == 0) return -1;
    put_le16(pos, static_cast<uint16_t>(np));
    pos += 2 + 4 * np;
    int na = 0;
    // Only 802.1X and PSK are advertised here, 802.1X first. A key-management set holding only
    // Suite B AKMs makes this return -1.
    if (conf->wpa_key_mgmt & WPA_KEY_MGMT_IEEE8021X) wpa_put_selector(pos + 2 + 4 * na++, 0x0050f201);
    if (conf->wpa_key_mgmt & WPA_KEY_MGMT_PSK) wpa_put_selector(pos + 2 + 4 * na++, 0x0050f202);
    if (na == 0) return -1;
    put_le16(pos, static_cast<uint16_t>(na));
    pos += 2 + 4 * na;
    buf[0] = WLAN_EID_VENDOR_SPECIFIC;
    buf[1] = static_cast<uint8_t>(pos - buf - 2);
    return static_cast<int>(pos - buf);
}

// Builds a fixed 24-byte layout: header 2, vendor type 4, group 4, one pairwise suite 6, one AKM
// suite 6, capabilities 2. The length byte 22 excludes the header, and conf is read only for WMM.
int write_osen(const wpa_auth_config *conf, uint8_t *buf, size_t size) {
    if (size < 24) return -1;
    uint8_t *pos = buf;
    *pos++ = WLAN_EID_VENDOR_SPECIFIC;
    *pos++ = 22;
    wpa_put_selector(pos, OSEN_IE_VENDOR_TYPE);
    pos += 4;
    wpa_put_selector(pos, 0x000fac07); // group addressed traffic not allowed
    pos += 4;
    put_le16(pos, 1);
    wpa_put_selector(pos + 2, 0x000fac04);
    pos += 6;
    put_le16(pos, 1);
    wpa_put_selector(pos + 2, 0x506f9a01);
    pos += 6;
    put_le16(pos, conf->wmm_enabled ? 0x000c : 0);
    return 24;
}

} // namespace

// OSEN excludes the others; otherwise RSN is written first and WPA is appended after it, using at
// most 54 + 36 = 90 of the 128 bytes. Any failure returns -1 and leaves the previous auth->wpa_ie
// in place.
int wpa_auth_build_elements(wpa_auth_context *auth) {
    uint8_t buf[128];
    size_t len = 0;
    const wpa_auth_config *conf = &auth->conf;
    if (conf->wpa == WPA_PROTO_OSEN) {
        const int n = write_osen(conf, buf, sizeof(buf));
        if (n < 0) return -1;
        len = static_cast<size_t>(n);
    } else {
        if (conf->wpa & WPA_PROTO_RSN) {
            const int n = write_rsn(conf, buf, sizeof(buf));
            if (n < 0) return -1;
            len = static_cast<size_t>(n);
        }
        if (conf->wpa & WPA_PROTO_WPA) {
            const int n = write_wpa(conf, buf + len, sizeof(buf) - len);
            if (n < 0) return -1;
            len += static_cast<size_t>(n);
        }
    }
    // At least one byte is allocated, so that with neither protocol bit set a zero length still
    // gets a non-null buffer rather than counting as a failed malloc.
    auto *copy = static_cast<uint8_t *>(malloc(len ? len : 1));
    if (copy == nullptr) return -1;
    std::memcpy(copy, buf, len);
    // The old element is freed only after the new copy exists.
    free(auth->wpa_ie);
    auth->wpa_ie = copy;
    auth->wpa_ie_len = len;
    return 0;
}

// Turns a check result into a 16-bit reason value. Every result not listed, such as
// WPA_INVALID_PROTO, WPA_INVALID_IE or WPA_ALLOC_FAIL, gives 13.
uint16_t wpa_auth_element_reason(int result) {
    switch (result) {
    case WPA_IE_OK:
        return 0;
    case WPA_INVALID_GROUP:
        return 18;
    case WPA_INVALID_PAIRWISE:
        return 19;
    case WPA_INVALID_AKMP:
        return 20;
    default:
        return 13;
    }
}

namespace {

// Carries the lookup inputs to okc_match through the void* callback context, and carries the found
// entry back.
struct okc_search {
    wpa_auth_context *self;
    const uint8_t *spa;
    const uint8_t *pmkid;
    pmksa_auth_entry *found;
};

// Skips the calling authenticator, whose own cache was searched already. It returns 1 on a match;
// the caller also checks s.found.
int okc_match(wpa_auth_context *a, void *ctx) {
    auto *s = static_cast<okc_search *>(ctx);
    if (a == s->self) return 0;
    s->found = pmksa_auth_get_okc(a->pmksa, s->self->addr, s->spa, s->pmkid);
    return s->found != nullptr;
}

} // namespace

// Checks the element and then writes the chosen AKM, cipher, version and PMKSA into sm. Later
// failures, including allocation, leave those earlier assignments in place.
int wpa_auth_check_station_element(wpa_auth_context *auth, wpa_auth_station *sm, const uint8_t *ie,
                                   size_t len) {
    if (auth == nullptr || sm == nullptr) return WPA_NOT_ENABLED;
    if (ie == nullptr || len < 2) return WPA_INVALID_IE;
    // Any ID other than RSN is decoded as a WPA element.
    const bool rsn = ie[0] == WLAN_EID_RSN;
    if (!(auth->conf.wpa & (rsn ? WPA_PROTO_RSN : WPA_PROTO_WPA))) return WPA_INVALID_PROTO;
    wpa_ie_info data{};
    const int res = rsn ? wpa_decode_rsn_ie(ie, len, &data) : wpa_decode_wpa1_ie(ie, len, &data);
    if (res != 0) {
        wpa_auth_logf(auth, sm->addr, WPA_AUTH_LOG_DEBUG,
                      "failed to parse WPA/RSN IE from %02x:%02x:%02x:%02x:%02x:%02x (res=%d)", sm->addr[0],
                      sm->addr[1], sm->addr[2], sm->addr[3], sm->addr[4], sm->addr[5], res);
        return WPA_INVALID_IE;
    }
    // The group cipher must equal the configured one exactly.
    if (data.group_cipher != auth->conf.wpa_group) return WPA_INVALID_GROUP;
    const uint32_t akm = data.key_mgmt & auth->conf.wpa_key_mgmt;
    if (akm == 0) return WPA_INVALID_AKMP;
    // Among AKMs both offered and enabled, the order is Suite B 192, Suite B, 802.1X, then PSK.
    // For example, a station offering PSK and 802.1X with both enabled gets 802.1X. An
    // intersection with none of these four bits is rejected.
    if (akm & WPA_KEY_MGMT_IEEE8021X_SUITE_B_192)
        sm->wpa_key_mgmt = WPA_KEY_MGMT_IEEE8021X_SUITE_B_192;
    else if (akm & WPA_KEY_MGMT_IEEE8021X_SUITE_B)
        sm->wpa_key_mgmt = WPA_KEY_MGMT_IEEE8021X_SUITE_B;
    else if (akm & WPA_KEY_MGMT_IEEE8021X)
        sm->wpa_key_mgmt = WPA_KEY_MGMT_IEEE8021X;
    else if (akm & WPA_KEY_MGMT_PSK)
        sm->wpa_key_mgmt = WPA_KEY_MGMT_PSK;
    else
        return WPA_INVALID_AKMP;
    const uint32_t ciphers = data.pairwise_cipher & (rsn ? auth->conf.rsn_pairwise : auth->conf.wpa_pairwise);
    if (ciphers == 0) return WPA_INVALID_PAIRWISE;
    const int chosen = wpa_choose_pairwise_cipher(ciphers, 0);
    if (chosen < 0) return WPA_INVALID_PAIRWISE;
    sm->pairwise = static_cast<uint32_t>(chosen);
    // The 2 or 1 stored here selects the RSN or WPA descriptor type in wpa_send_eapol.
    sm->wpa = rsn ? 2 : 1;

    // A PMKID the station names may let it skip EAP: this cache first, then (with
    // opportunistic key caching) the other authenticators of the interface.
    sm->pmksa = nullptr;
    // Only RSN elements are searched. The first PMKID in the station's list that hits the local
    // cache wins.
    for (size_t i = 0; rsn && i < data.num_pmkid && data.pmkid; i++) {
        sm->pmksa = pmksa_auth_get(auth->pmksa, sm->addr, data.pmkid + i * PMKID_LEN);
        if (sm->pmksa) break;
    }
    // Each PMKID is tried against the other authenticators. A hit is added to this cache under the
    // own address and used from there.
    for (size_t i = 0; rsn && sm->pmksa == nullptr && auth->conf.okc && i < data.num_pmkid && data.pmkid;
         i++) {
        okc_search s{auth, sm->addr, data.pmkid + i * PMKID_LEN, nullptr};
        if (auth->cb.for_each_auth && auth->cb.for_each_auth(auth->cb.ctx, okc_match, &s) > 0 && s.found) {
            wpa_auth_logf(auth, sm->addr, WPA_AUTH_LOG_DEBUG, "OKC match for PMKID");
            sm->pmksa = pmksa_auth_add_okc(auth->pmksa, s.found, auth->addr, s.pmkid);
            break;
        }
    }
    if (sm->pmksa)
        wpa_auth_logf(auth, sm->addr, WPA_AUTH_LOG_DEBUG,
                      "PMKID found from PMKSA cache eap_type=%d vlan=%d%s", sm->pmksa->eap_type_authsrv,
                      sm->pmksa->vlan_id, "");

    // The existing buffer is reused when it is large enough. A new one replaces it only after
    // malloc succeeds.
    if (sm->wpa_ie == nullptr || sm->wpa_ie_len < len) {
        auto *copy = static_cast<uint8_t *>(malloc(len));
        if (copy == nullptr) return WPA_ALLOC_FAIL;
        free(sm->wpa_ie);
        sm->wpa_ie = copy;
    }
    // accept_msg2 later compares this stored copy with the element in message 2/4.
    std::memcpy(sm->wpa_ie, ie, len);
    sm->wpa_ie_len = len;
    return WPA_IE_OK;
}

// Walks the key data element by element, storing pointers into buf without copying. A later
// element of the same kind overwrites an earlier one, and unknown elements are skipped. It fails
// only when a length runs past the end.
int wpa_kde_parse(const uint8_t *buf, size_t len, wpa_auth_kde *out) {
    *out = wpa_auth_kde{};
    size_t pos = 0;
    // pos never exceeds len, because of the check at 242, so the unsigned subtraction cannot wrap.
    while (len - pos >= 2) {
        const uint8_t id = buf[pos], elen = buf[pos + 1];
        // A vendor ID with zero length ends parsing as padding and returns 0.
        if (id == WLAN_EID_VENDOR_SPECIFIC && elen == 0) break; // padding
        // For example, len 10, pos 6, elen 3: 3 > 2, so it returns -1.
        if (elen > len - pos - 2) return -1;
        const uint8_t *e = buf + pos;
        const uint8_t *data = e + 2;
        if (id == WLAN_EID_RSN) {
            out->rsn_ie = e;
            out->rsn_ie_len = elen + 2u;
        } else if (id == WLAN_EID_VENDOR_SPECIFIC && elen >= 4) {
            const uint32_t sel = wpa_get_selector(data);
            if (sel == OSEN_IE_VENDOR_TYPE) {
                out->osen = e;
                out->osen_len = elen + 2u;
            } else if (sel == WPA_OUI_TYPE_WPA && elen >= 6 && data[4] == 1 && data[5] == 0) {
                out->wpa_ie = e;
                out->wpa_ie_len = elen + 2u;
            } else if (sel == RSN_KEY_DATA_PMKID && elen >= 4 + PMKID_LEN) {
                // pmkid points at the element header, not at the PMKID itself.
                out->pmkid = e;
            } else if (sel == RSN_KEY_DATA_GTK) {
                // These point past the 4-byte selector; elen >= 4 holds in this branch.
                out->gtk = data + 4;
                out->gtk_len = elen - 4u;
            } else if (sel == RSN_KEY_DATA_MAC_ADDR) {
                out->mac_addr = data + 4;
                out->mac_addr_len = elen - 4u;
            } else if (sel == WFA_KEY_DATA_IP_ADDR_REQ) {
                out->ip_addr_req = data + 4;
            } else if (sel == WFA_KEY_DATA_IP_ADDR_ALLOC && elen >= 4 + 12) {
                out->ip_addr_alloc = data + 4;
            }
        }
        pos += 2u + elen;
    }
    return 0;
}

// Writes one vendor-specific KDE holding data followed by data2, and returns the position after
// it. The caller must provide 6 + data_len + data2_len bytes of room. The length byte keeps only
// the low 8 bits of 4 + both lengths.
uint8_t *wpa_kde_put(uint8_t *pos, uint32_t selector, const uint8_t *data, size_t data_len,
                     const uint8_t *data2, size_t data2_len) {
    *pos++ = WLAN_EID_VENDOR_SPECIFIC;
    *pos++ = static_cast<uint8_t>(4 + data_len + data2_len);
    wpa_put_selector(pos, selector);
    pos += 4;
    if (data_len) std::memcpy(pos, data, data_len);
    pos += data_len;
    if (data2_len) std::memcpy(pos, data2, data2_len);
    pos += data2_len;
    return pos;
}
