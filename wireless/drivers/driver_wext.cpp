// The wireless-extensions back end "wext": a station above a driver that has no nl80211,
// driven through the wireless-extension requests. This file holds the context's start
// and end, the requests of association, keys and PMKSA entries, and the status slots;
// scanning and events are in their own files.
#include "wireless/drivers/driver_wext.h"

#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/eloop.h"
#include "wireless/drivers/linux_ioctl.h"
#include "wireless/drivers/rfkill.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void put_name(iwreq &iwr, const wext_drv *drv) {
    wext_put_name(iwr, drv);
}

void put_addr(iw_sockaddr &sa, const uint8_t *addr) {
    sa.family = ARPHRD_ETHER;
    if (addr)
        memcpy(sa.data, addr, 6);
    else
        memset(sa.data, 0, 6);
}

// Rejects names over 32 bytes. The buffer has one spare zeroed byte, so the NUL that older
// versions count is always present. For example, "home" is sent with length 5 below version 21 and
// length 4 from version 21.
int set_ssid(wext_drv *drv, const uint8_t *ssid, size_t ssid_len) {
    if (ssid_len > IW_ESSID_MAX_SIZE) return -1;
    iwreq iwr{};
    put_name(iwr, drv);
    // The SSID flag: set for a named network, clear for "any".
    iwr.u.essid.flags = ssid_len != 0;
    char buf[IW_ESSID_MAX_SIZE + 1] = {};
    if (ssid_len) memcpy(buf, ssid, ssid_len);
    // The pointer refers to this stack buffer, which only has to live until the ioctl returns.
    iwr.u.essid.pointer = buf;
    // Versions up to 20 counted the terminating NUL in the length.
    iwr.u.essid.length =
        static_cast<uint16_t>(ssid_len + (drv->we_version_compiled < 21 && ssid_len ? 1 : 0));
    return wext_ioctl(drv, SIOCSIWESSID, &iwr) < 0 ? -1 : 0;
}

int set_bssid(wext_drv *drv, const uint8_t *bssid) {
    iwreq iwr{};
    put_name(iwr, drv);
    put_addr(iwr.u.ap_addr, bssid);
    return wext_ioctl(drv, SIOCSIWAP, &iwr) < 0 ? -1 : 0;
}

int get_mode(wext_drv *drv, uint32_t *mode) {
    iwreq iwr{};
    put_name(iwr, drv);
    if (wext_ioctl(drv, SIOCGIWMODE, &iwr) < 0) return -1;
    *mode = iwr.u.mode;
    return 0;
}

// Tries the plain request first. Only EBUSY leads to the down/set/up path; any other error fails
// at once.
int set_mode(wext_drv *drv, uint32_t mode) {
    iwreq iwr{};
    put_name(iwr, drv);
    iwr.u.mode = mode;
    if (wext_ioctl(drv, SIOCSIWMODE, &iwr) == 0) return 0;
    if (errno != EBUSY) return -1;
    // The driver takes a new mode only while down: change it there when it differs.
    uint32_t current;
    // If the driver already reports the requested mode, the EBUSY is treated as success and the
    // interface is not cycled.
    if (get_mode(drv, &current) < 0) return -1;
    if (current == mode) return 0;
    if (linux_set_iface_flags(drv->ioctl_sock, drv->ifname, 0) < 0) return -1;
    iwr.u.mode = mode;
    int ret = wext_ioctl(drv, SIOCSIWMODE, &iwr) < 0 ? -1 : 0;
    // The interface is brought back up whether or not the second mode request worked, and the
    // result of that request is what gets returned.
    linux_set_iface_flags(drv->ioctl_sock, drv->ifname, 1);
    return ret;
}

// Leaves any association: no BSSID, and an SSID the driver will not find by itself.
void disconnect(wext_drv *drv) {
    // A failed mode read counts as infrastructure mode, so the BSSID and SSID are still cleared.
    // Ad-hoc and other modes are left untouched.
    uint32_t mode = IW_MODE_INFRA;
    if (get_mode(drv, &mode) < 0) mode = IW_MODE_INFRA;
    if (mode != IW_MODE_INFRA) return;
    static const uint8_t zero[6] = {};
    set_bssid(drv, zero);
    if (drv->cfg80211) {
        set_ssid(drv, nullptr, 0);
        return;
    }
    // Non-cfg80211 drivers get 32 random bytes as the SSID in place of an empty one, per the
    // comment above the function.
    uint8_t ssid[IW_ESSID_MAX_SIZE];
    for (auto &b : ssid)
        b = static_cast<uint8_t>(rand());
    set_ssid(drv, ssid, sizeof(ssid));
}

// Builds an iw_encode_ext header followed by the key bytes in one buffer. It returns 0, -1, or -2
// when the driver lacks the extended call, which set_key reads as a cue to fall back.
int set_encode_ext(wext_drv *drv, wpa_alg alg, const uint8_t *addr, int key_idx, int set_tx,
                   const uint8_t *seq, size_t seq_len, const uint8_t *key, size_t key_len) {
    uint16_t ext_alg;
    switch (alg) {
    case WPA_ALG_NONE:
        ext_alg = IW_ENCODE_ALG_NONE;
        break;
    case WPA_ALG_WEP:
        ext_alg = IW_ENCODE_ALG_WEP;
        break;
    case WPA_ALG_TKIP:
        ext_alg = IW_ENCODE_ALG_TKIP;
        break;
    case WPA_ALG_CCMP:
        ext_alg = IW_ENCODE_ALG_CCMP;
        break;
    case WPA_ALG_PMK:
        ext_alg = IW_ENCODE_ALG_PMK;
        break;
    default:
        return -1;
    }
    // The buffer reserves 64 key bytes after the 40-byte header, so longer keys are refused before
    // any copy.
    if (key_len > 64) return -1;
    uint8_t buf[sizeof(iw_encode_ext) + 64] = {};
    iw_encode_ext ext{};
    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // A null or all-ones address marks a group key. The broadcast address is then written as the
    // key's address.
    bool group = addr == nullptr || memcmp(addr, bcast, 6) == 0;
    if (group) ext.ext_flags |= IW_ENCODE_EXT_GROUP_KEY;
    if (set_tx) ext.ext_flags |= IW_ENCODE_EXT_SET_TX_KEY;
    put_addr(ext.addr, addr ? addr : bcast);
    ext.alg = ext_alg;
    ext.key_len = static_cast<uint16_t>(key_len);
    // No length check is made here against the 8-byte rx_seq; set_key checks seq_len before
    // calling.
    if (seq && seq_len) {
        ext.ext_flags |= IW_ENCODE_EXT_RX_SEQ_VALID;
        memcpy(ext.rx_seq, seq, seq_len);
    }
    memcpy(buf, &ext, sizeof(ext));
    if (key_len) memcpy(buf + sizeof(ext), key, key_len);

    iwreq iwr{};
    put_name(iwr, drv);
    // The driver's key index is one-based. For example, key_idx 0 gives flags 0x0401 (1 |
    // IW_ENCODE_TEMP), and key_idx 3 gives 0x0404.
    iwr.u.encoding.flags = static_cast<uint16_t>((key_idx + 1) | IW_ENCODE_TEMP);
    if (alg == WPA_ALG_NONE) iwr.u.encoding.flags |= IW_ENCODE_DISABLED;
    iwr.u.encoding.pointer = buf;
    iwr.u.encoding.length = static_cast<uint16_t>(sizeof(ext) + key_len);
    if (wext_ioctl(drv, SIOCSIWENCODEEXT, &iwr) == 0) return 0;
    // -2: the driver does not know the call, the caller may use the old one.
    return errno == EOPNOTSUPP || errno == ENODEV ? -2 : -1;
}

// The driver-ops entry for keys. It tries the extended call, and only for NONE and WEP falls back
// to the old SIOCSIWENCODE call when the driver reports -2.
int set_key(void *priv, const char *, wpa_alg alg, const uint8_t *addr, int key_idx, int set_tx,
            const uint8_t *seq, size_t seq_len, const uint8_t *key, size_t key_len) {
    auto *drv = static_cast<wext_drv *>(priv);
    // rx_seq holds 8 bytes, so longer sequence counters are refused for every path.
    if (seq_len > 8) return -1;
    int ret = set_encode_ext(drv, alg, addr, key_idx, set_tx, seq, seq_len, key, key_len);
    if (ret != -2) return ret;
    // Other algorithms cannot be expressed in the old call, so -2 is passed up unchanged.
    if (alg != WPA_ALG_NONE && alg != WPA_ALG_WEP) return -2;
    // The old encoding call, which knows only static WEP keys.
    if (key_len > 32) return -1;
    uint8_t keybuf[32] = {};
    if (key_len) memcpy(keybuf, key, key_len);
    iwreq iwr{};
    put_name(iwr, drv);
    iwr.u.encoding.flags = static_cast<uint16_t>((key_idx + 1) | IW_ENCODE_TEMP);
    if (alg == WPA_ALG_NONE) iwr.u.encoding.flags |= IW_ENCODE_DISABLED;
    iwr.u.encoding.pointer = keybuf;
    iwr.u.encoding.length = static_cast<uint16_t>(key_len);
    ret = wext_ioctl(drv, SIOCSIWENCODE, &iwr) < 0 ? -1 : 0;
    // A second request with no key data names only the index. It is sent just for a transmit key,
    // and its failure turns the whole result into -1.
    if (set_tx && alg != WPA_ALG_NONE) {
        // Selects the key as the default one.
        iwreq sel{};
        put_name(sel, drv);
        sel.u.encoding.flags = static_cast<uint16_t>((key_idx + 1) | IW_ENCODE_TEMP);
        if (wext_ioctl(drv, SIOCSIWENCODE, &sel) < 0) ret = -1;
    }
    return ret;
}

int get_bssid(void *priv, uint8_t *bssid) {
    auto *drv = static_cast<wext_drv *>(priv);
    iwreq iwr{};
    put_name(iwr, drv);
    if (wext_ioctl(drv, SIOCGIWAP, &iwr) < 0) return -1;
    memcpy(bssid, iwr.u.ap_addr.data, 6);
    return 0;
}

// Returns the SSID length (0 to 32), copying that many bytes into the caller's buffer, which
// therefore needs room for 32 bytes.
int get_ssid(void *priv, uint8_t *ssid) {
    auto *drv = static_cast<wext_drv *>(priv);
    uint8_t buf[IW_ESSID_MAX_SIZE + 1] = {};
    iwreq iwr{};
    put_name(iwr, drv);
    iwr.u.essid.pointer = buf;
    iwr.u.essid.length = IW_ESSID_MAX_SIZE;
    if (wext_ioctl(drv, SIOCGIWESSID, &iwr) < 0) return -1;
    size_t len = iwr.u.essid.length;
    // The length reported by the driver is capped to the 32 bytes the request allowed.
    if (len > IW_ESSID_MAX_SIZE) len = IW_ESSID_MAX_SIZE;
    // Undoes the counted NUL of versions below 21. For example, a reported length of 5 ending in 0
    // becomes 4.
    if (drv->we_version_compiled < 21 && len > 0 && buf[len - 1] == '\0') len--;
    memcpy(ssid, buf, len);
    return static_cast<int>(len);
}

int set_countermeasures(void *priv, int enabled) {
    return wext_set_auth_param(static_cast<wext_drv *>(priv), IW_AUTH_TKIP_COUNTERMEASURES,
                               static_cast<uint32_t>(enabled));
}

// Sends one MLME command. The reason code is cut to 16 bits, and a null address gives the all-zero
// address.
int mlme(wext_drv *drv, const uint8_t *addr, uint16_t cmd, int reason) {
    iw_mlme m{};
    m.cmd = cmd;
    m.reason_code = static_cast<uint16_t>(reason);
    put_addr(m.addr, addr);
    iwreq iwr{};
    put_name(iwr, drv);
    iwr.u.data.pointer = &m;
    iwr.u.data.length = sizeof(m);
    return wext_ioctl(drv, SIOCSIWMLME, &iwr) < 0 ? -1 : 0;
}

int deauthenticate(void *priv, const uint8_t *addr, int reason_code) {
    auto *drv = static_cast<wext_drv *>(priv);
    int ret = mlme(drv, addr, IW_MLME_DEAUTH, reason_code);
    // The local disconnect runs even when the MLME request failed, and the MLME result is the one
    // returned.
    disconnect(drv);
    return ret;
}

// Maps one cipher to the value written for the pairwise and group cipher parameters. Ciphers not
// listed give 0.
uint32_t cipher_value(unsigned int cipher) {
    switch (cipher) {
    case WPA_CIPHER_NONE:
        return 1;
    case WPA_CIPHER_WEP40:
        return 2;
    case WPA_CIPHER_WEP104:
        return 0x10;
    case WPA_CIPHER_TKIP:
        return 4;
    case WPA_CIPHER_CCMP:
        return 8;
    default:
        return 0;
    }
}

// Builds the allowed-algorithm mask from the open, shared and LEAP bits. For example, LEAP alone
// gives 1 | 4 = 5.
int set_auth_alg(wext_drv *drv, int auth_alg) {
    uint32_t algs = 0;
    if (auth_alg & WPA_AUTH_ALG_OPEN) algs |= 1;
    if (auth_alg & WPA_AUTH_ALG_SHARED) algs |= 2;
    if (algs == 0) algs = 1; // open system when neither is asked for, LEAP alone too
    if (auth_alg & WPA_AUTH_ALG_LEAP) algs |= 4;
    int res = wext_set_auth_param(drv, IW_AUTH_80211_AUTH_ALG, algs);
    // A driver without this parameter is marked for the old encoding call. This is reported as
    // success, and associate then issues that call.
    if (res == -2) drv->auth_alg_fallback = 1;
    return res == -2 ? 0 : res;
}

// The old encoding call of drivers without the authentication parameter.
int auth_alg_fallback(wext_drv *drv, const wpa_driver_associate_params *params) {
    iwreq iwr{};
    put_name(iwr, drv);
    // use_crypt was copied from drop_unencrypted by associate just before, so the old call is
    // disabled unless unencrypted frames are to be dropped.
    if (drv->use_crypt) {
        iwr.u.encoding.flags = 0;
        if (params->auth_alg & WPA_AUTH_ALG_OPEN) iwr.u.encoding.flags |= IW_ENCODE_OPEN;
        if (params->auth_alg & WPA_AUTH_ALG_SHARED) iwr.u.encoding.flags |= IW_ENCODE_RESTRICTED;
    } else {
        iwr.u.encoding.flags = IW_ENCODE_DISABLED;
    }
    return wext_ioctl(drv, SIOCSIWENCODE, &iwr) < 0 ? -1 : 0;
}

int set_genie(wext_drv *drv, const uint8_t *ie, size_t ie_len) {
    // The request length field is 16 bits, so longer element lists cannot be sent. A null list
    // with length 0 clears the elements.
    if (ie_len > 0xffff) return -1;
    iwreq iwr{};
    put_name(iwr, drv);
    iwr.u.data.pointer = const_cast<uint8_t *>(ie);
    iwr.u.data.length = static_cast<uint16_t>(ie_len);
    return wext_ioctl(drv, SIOCSIWGENIE, &iwr) < 0 ? -1 : 0;
}

int set_freq(wext_drv *drv, int freq) {
    iwreq iwr{};
    put_name(iwr, drv);
    // Mantissa times ten to the exponent gives hertz. For example, 2412 MHz gives m = 241200000
    // and e = 1, which is 2412000000 Hz.
    iwr.u.freq.m = freq * 100000;
    iwr.u.freq.e = 1;
    return wext_ioctl(drv, SIOCSIWFREQ, &iwr) < 0 ? -1 : 0;
}

// Writes every association parameter in turn. A failed step sets ret to -1 but does not stop the
// later steps, so the driver sees the full set even on partial failure.
int associate(void *priv, wpa_driver_associate_params *params) {
    auto *drv = static_cast<wext_drv *>(priv);
    int ret = 0;
    // A cfg80211 driver connects when it gets the SSID: clear it first, set it last.
    if (drv->cfg80211 && set_ssid(drv, nullptr, 0) < 0) ret = -1;
    drv->use_crypt = params->drop_unencrypted;
    if (wext_set_auth_param(drv, IW_AUTH_DROP_UNENCRYPTED, static_cast<uint32_t>(params->drop_unencrypted)) <
        0)
        ret = -1;
    if (set_auth_alg(drv, params->auth_alg) < 0) ret = -1;
    // Mode 1 in the parameters selects ad-hoc; any other value selects infrastructure.
    if (set_mode(drv, params->mode == 1 ? IW_MODE_ADHOC : IW_MODE_INFRA) < 0) ret = -1;
    // Relies on set_auth_alg having run just before, since that call is what sets the fallback
    // flag.
    if (drv->auth_alg_fallback && auth_alg_fallback(drv, params) < 0) ret = -1;
    // With no BSSID requested, the old one is cleared here so the driver picks any BSS. A given
    // BSSID is set only near the end.
    if (params->bssid == nullptr && set_bssid(drv, nullptr) < 0) ret = -1;
    if (set_genie(drv, params->wpa_ie, params->wpa_ie_len) < 0) ret = -1;

    // The element list wins over wpa_proto: a first byte of 48 selects 4, and any other first byte
    // selects 2.
    uint32_t version = 1; // disabled
    if (params->wpa_ie_len && params->wpa_ie)
        version = params->wpa_ie[0] == 48 ? 4 : 2;
    else if (params->wpa_proto & WPA_PROTO_RSN)
        version = 4;
    else if (params->wpa_proto)
        version = 2;
    if (wext_set_auth_param(drv, IW_AUTH_WPA_VERSION, version) < 0) ret = -1;
    uint32_t pairwise = cipher_value(params->pairwise_suite), group = cipher_value(params->group_suite);
    if (wext_set_auth_param(drv, IW_AUTH_CIPHER_PAIRWISE, pairwise) < 0) ret = -1;
    if (wext_set_auth_param(drv, IW_AUTH_CIPHER_GROUP, group) < 0) ret = -1;
    uint32_t key_mgmt = 0;
    if (params->key_mgmt_suite == WPA_KEY_MGMT_PSK)
        key_mgmt = 2;
    else if (params->key_mgmt_suite == WPA_KEY_MGMT_IEEE8021X ||
             params->key_mgmt_suite == WPA_KEY_MGMT_IEEE8021X_NO_WPA)
        key_mgmt = 1;
    if (wext_set_auth_param(drv, IW_AUTH_KEY_MGMT, key_mgmt) < 0) ret = -1;
    // Privacy is off only when everything is open. For example, key_mgmt 0, both ciphers NONE (1)
    // and version 1 give 0; any cipher or a WPA version gives 1.
    uint32_t privacy = !(key_mgmt == 0 && pairwise == 1 && group == 1 && version == 1);
    if (wext_set_auth_param(drv, IW_AUTH_PRIVACY_INVOKED, privacy) < 0) ret = -1;

    // Drivers that run the 4-way handshake themselves take the PSK as a key.
    if ((drv->capa.flags & WPA_DRIVER_FLAGS_4WAY_HANDSHAKE) && params->key_mgmt_suite == WPA_KEY_MGMT_PSK &&
        params->psk && set_encode_ext(drv, WPA_ALG_PMK, nullptr, 0, 0, nullptr, 0, params->psk, 32) < 0)
        ret = -1;
    // Unencrypted EAPOL frames are allowed only when no key management is used.
    uint32_t eapol = key_mgmt == 0 ? 1 : 0;
    if (wext_set_auth_param(drv, IW_AUTH_RX_UNENCRYPTED_EAPOL, eapol) < 0) ret = -1;
    if (params->freq.freq && set_freq(drv, params->freq.freq) < 0) ret = -1;
    // Non-cfg80211 drivers get the SSID before the BSSID. cfg80211 drivers get it at the very end,
    // after the BSSID, matching the comment at the start.
    if (!drv->cfg80211 && set_ssid(drv, params->ssid, params->ssid_len) < 0) ret = -1;
    if (params->bssid && set_bssid(drv, params->bssid) < 0) ret = -1;
    if (drv->cfg80211 && set_ssid(drv, params->ssid, params->ssid_len) < 0) ret = -1;
    return ret;
}

// Shared by add, remove and flush. A null BSSID is sent as zeros, and a null PMKID leaves the 16
// bytes zeroed.
int pmksa(wext_drv *drv, uint32_t cmd, const uint8_t *bssid, const uint8_t *pmkid) {
    iw_pmksa p{};
    p.cmd = cmd;
    put_addr(p.bssid, bssid);
    if (pmkid) memcpy(p.pmkid, pmkid, 16);
    iwreq iwr{};
    put_name(iwr, drv);
    iwr.u.data.pointer = &p;
    iwr.u.data.length = sizeof(p);
    return wext_ioctl(drv, SIOCSIWPMKSA, &iwr) < 0 ? -1 : 0;
}

int add_pmkid(void *priv, const uint8_t *bssid, const uint8_t *pmkid) {
    return pmksa(static_cast<wext_drv *>(priv), IW_PMKSA_ADD, bssid, pmkid);
}

int remove_pmkid(void *priv, const uint8_t *bssid, const uint8_t *pmkid) {
    return pmksa(static_cast<wext_drv *>(priv), IW_PMKSA_REMOVE, bssid, pmkid);
}

int flush_pmkid(void *priv) {
    return pmksa(static_cast<wext_drv *>(priv), IW_PMKSA_FLUSH, nullptr, nullptr);
}

int get_capa(void *priv, wpa_driver_capa *capa) {
    auto *drv = static_cast<wext_drv *>(priv);
    // Capabilities exist only after read_range accepted a range reply; until then the caller gets
    // -1.
    if (!drv->has_capability) return -1;
    *capa = drv->capa;
    return 0;
}

int set_operstate(void *priv, int state) {
    auto *drv = static_cast<wext_drv *>(priv);
    // The state is stored even when there is no netlink socket to send it on.
    drv->operstate = state;
    if (drv->netlink == nullptr) return -1;
    return netlink_send_oper_ifla(drv->netlink, drv->ifindex, -1, state ? 6 : 5);
}

const char *get_radio_name(void *priv) {
    return static_cast<wext_drv *>(priv)->phyname;
}

int signal_poll(void *priv, wpa_signal_info *si) {
    auto *drv = static_cast<wext_drv *>(priv);
    // These placeholder values stay in the result when the statistics request fails.
    si->current_signal = -9999;
    si->current_noise = 9999;
    si->chanwidth = 6; // unknown
    uint8_t stats[64] = {};
    iwreq iwr{};
    put_name(iwr, drv);
    iwr.u.data.pointer = stats;
    iwr.u.data.length = sizeof(stats);
    iwr.u.data.flags = 1; // clear the driver's counters after reading
    if (wext_ioctl(drv, SIOCGIWSTATS, &iwr) < 0) return -1;
    iw_statistics_head head;
    memcpy(&head, stats, sizeof(head));
    // With the dBm flag, the unsigned byte is read as a negative value. For example, level 200
    // gives -56.
    si->current_signal = head.qual.level - ((head.qual.updated & IW_QUAL_DBM) ? 256 : 0);
    si->current_noise = head.qual.noise - ((head.qual.updated & IW_QUAL_DBM) ? 256 : 0);
    return 0;
}

int status(void *priv, char *buf, size_t buflen) {
    auto *drv = static_cast<wext_drv *>(priv);
    uint8_t addr[6];
    if (linux_get_ifhwaddr(drv->ioctl_sock, drv->ifname, addr) < 0) return -1;
    int n = snprintf(buf, buflen, "ifindex=%d\nifname=%s\naddr=%02x:%02x:%02x:%02x:%02x:%02x\n", drv->ifindex,
                     drv->ifname, addr[0], addr[1], addr[2], addr[3], addr[4], addr[5]);
    // Truncated output is reported as -1, not as a partial count.
    if (n < 0 || static_cast<size_t>(n) >= buflen) return -1;
    return n;
}

// Runs from the event loop with a zero delay, so the disabled event is sent after init has
// returned its context, not during it.
void disabled_timeout(void *eloop_ctx, void *) {
    supplicant_event(static_cast<wext_drv *>(eloop_ctx)->ctx, EVENT_INTERFACE_DISABLED, nullptr);
}

void rfkill_blocked(void *) {
    // Blocking changes nothing here: the link loss is reported by the driver.
}

// When the block is lifted, the interface is brought up again.
void rfkill_unblocked(void *ctx) {
    auto *drv = static_cast<wext_drv *>(ctx);
    linux_set_iface_flags(drv->ioctl_sock, drv->ifname, 1);
}

// Reads the range record: capabilities and the version of wireless extensions.
void read_range(wext_drv *drv) {
    uint8_t buf[WEXT_RANGE_BUF] = {};
    iwreq iwr{};
    put_name(iwr, drv);
    iwr.u.data.pointer = buf;
    iwr.u.data.length = sizeof(buf);
    // On any failure, has_capability stays 0 and we_version_compiled keeps the value set by
    // wext_init.
    if (wext_ioctl(drv, SIOCGIWRANGE, &iwr) < 0) return;
    // A reply shorter than the named fields cannot be read safely, so it is ignored.
    if (iwr.u.data.length < sizeof(iw_range_head) || WEXT_COMPILED_VERSION <= 17) return;
    iw_range_head range;
    memcpy(&range, buf, sizeof(range));
    drv->has_capability = 1;
    drv->we_version_compiled = range.we_version_compiled;
    if (range.enc_capa & IW_ENC_CAPA_WPA) drv->capa.key_mgmt |= 0x5;
    if (range.enc_capa & IW_ENC_CAPA_WPA2) drv->capa.key_mgmt |= 0xA;
    drv->capa.enc |= 0x13;
    if (range.enc_capa & IW_ENC_CAPA_CIPHER_TKIP) drv->capa.enc |= WPA_DRIVER_CAPA_ENC_TKIP;
    if (range.enc_capa & IW_ENC_CAPA_CIPHER_CCMP) drv->capa.enc |= WPA_DRIVER_CAPA_ENC_CCMP;
    if (range.enc_capa & IW_ENC_CAPA_4WAY_HANDSHAKE) drv->capa.flags |= WPA_DRIVER_FLAGS_4WAY_HANDSHAKE;
    drv->capa.auth = 7;
    drv->capa.max_scan_ssids = 1;
    drv->max_level = range.max_qual.level;
}

// The interface that carries the driver's wireless events when it is not the station
// interface itself.
void find_companion(wext_drv *drv) {
    // Starts at -1 so that "no companion" holds whenever none of the lookups below succeeds.
    drv->ifindex2 = -1;
    char path[300], link[256];
    snprintf(path, sizeof(path), "/sys/class/net/%s/device/driver", drv->ifname);
    // Leaves one byte for the NUL, since readlink does not add one.
    ssize_t n = readlink(path, link, sizeof(link) - 1);
    if (n > 0) {
        link[n] = '\0';
        const char *base = strrchr(link, '/');
        base = base ? base + 1 : link;
        if (strncmp(base, "hostap", 6) == 0) {
            // The hostap driver sends its events on its master interface (type 801).
            snprintf(path, sizeof(path), "/sys/class/net/%s/device/net", drv->ifname);
            DIR *dir = opendir(path);
            if (dir == nullptr) return;
            while (dirent *e = readdir(dir)) {
                if (e->d_name[0] == '.') continue;
                char tpath[600], type[16] = {};
                snprintf(tpath, sizeof(tpath), "/sys/class/net/%s/device/net/%s/type", drv->ifname,
                         e->d_name);
                FILE *f = fopen(tpath, "r");
                if (f == nullptr) continue;
                bool master = fgets(type, sizeof(type), f) && strtol(type, nullptr, 10) == 801;
                fclose(f);
                if (master) {
                    int idx = static_cast<int>(if_nametoindex(e->d_name));
                    if (idx > 0) drv->ifindex2 = idx;
                    break;
                }
            }
            closedir(dir);
            // For the hostap driver, this returns here even when no master interface was found, so
            // the wlan/wifi name rule below is not tried.
            return;
        }
    }
    // Otherwise the name rule applies: for example, "wlan0" looks for an interface named "wifi0".
    if (strncmp(drv->ifname, "wlan", 4) == 0) {
        char other[IFNAMSIZ];
        snprintf(other, sizeof(other), "wifi%s", drv->ifname + 4);
        int idx = static_cast<int>(if_nametoindex(other));
        if (idx > 0) drv->ifindex2 = idx;
    }
}

} // namespace

void wext_put_name(iwreq &iwr, const wext_drv *drv) {
    // A 16-character name fills the field without a NUL. Names set by wext_init hold at most 15
    // characters, so for them the NUL is always written.
    size_t n = strnlen(drv->ifname, sizeof(iwr.iw_name));
    memcpy(iwr.iw_name, drv->ifname, n);
    if (n < sizeof(iwr.iw_name)) iwr.iw_name[n] = '\0';
}

int wext_ioctl(wext_drv *drv, unsigned int cmd, iwreq *iwr) {
    // Every request passes through the replaceable wext_io table, not a direct ioctl, so tests can
    // swap the radio behind it.
    return wext_io()->ioctl(drv->ioctl_sock, cmd, iwr);
}

int wext_set_auth_param(wext_drv *drv, int idx, uint32_t value) {
    iwreq iwr{};
    put_name(iwr, drv);
    // Only the low 12 bits of the index reach the request's flags.
    iwr.u.param.flags = static_cast<uint16_t>(idx & IW_AUTH_INDEX);
    iwr.u.param.value = static_cast<int32_t>(value);
    if (wext_ioctl(drv, SIOCSIWAUTH, &iwr) == 0) return 0;
    // Unlike set_encode_ext, only EOPNOTSUPP means -2 here; ENODEV is a plain failure.
    return errno == EOPNOTSUPP ? -2 : -1;
}

int wext_finish_drv_init(wext_drv *drv) {
    // A failure to bring the interface up is fatal unless rfkill shows a block. In that case
    // start-up goes on with the interface marked disabled, and the event is queued.
    if (linux_set_iface_flags(drv->ioctl_sock, drv->ifname, 1) < 0) {
        if (drv->rfkill == nullptr || !rfkill_is_blocked(drv->rfkill)) return -1;
        drv->if_disabled = 1;
        eloop_register_timeout(0, 0, disabled_timeout, drv, nullptr);
    }
    flush_pmkid(drv);
    // Infrastructure mode is set before disconnect, because disconnect does nothing outside that
    // mode.
    set_mode(drv, IW_MODE_INFRA);
    // Must come before any call that reads we_version_compiled, such as the SSID requests in
    // disconnect.
    read_range(drv);
    disconnect(drv);
    // The index is read only after the steps above, and find_companion then fills ifindex2.
    drv->ifindex = static_cast<int>(if_nametoindex(drv->ifname));
    find_companion(drv);
    if (drv->netlink) netlink_send_oper_ifla(drv->netlink, drv->ifindex, 1, 5);
    return 0;
}

namespace {

// Declared ahead because wext_init calls it when the start steps fail.
void wext_deinit(void *priv);

void *wext_init(void *ctx, const char *ifname) {
    // calloc zeroes every field, so pointers start null and flags start off. The SSID requests use
    // the compiled version until read_range replaces it.
    auto *drv = static_cast<wext_drv *>(calloc(1, sizeof(wext_drv)));
    if (drv == nullptr) return nullptr;
    drv->ctx = ctx;
    snprintf(drv->ifname, sizeof(drv->ifname), "%s", ifname);
    drv->we_version_compiled = WEXT_COMPILED_VERSION;
    drv->ifindex2 = -1;
    char path[300];
    snprintf(path, sizeof(path), "/sys/class/net/%s/phy80211", drv->ifname);
    struct stat st;
    // The presence of the phy80211 entry in sysfs is what marks the driver as cfg80211. The phy
    // name is read only in that case.
    if (stat(path, &st) == 0) {
        drv->cfg80211 = 1;
        snprintf(path, sizeof(path), "/sys/class/net/%s/phy80211/name", drv->ifname);
        if (FILE *f = fopen(path, "r")) {
            if (fgets(drv->phyname, sizeof(drv->phyname), f))
                drv->phyname[strcspn(drv->phyname, "\r\n")] = '\0';
            fclose(f);
        }
    }
    drv->ioctl_sock = wext_io()->open_sock();
    if (drv->ioctl_sock < 0) {
        free(drv);
        return nullptr;
    }
    netlink_config cfg{drv, wext_event_rtm_newlink, wext_event_rtm_dellink};
    drv->netlink = netlink_init(&cfg);
    // Each failure releases only what was made before it, in reverse order.
    if (drv->netlink == nullptr) {
        wext_io()->close_sock(drv->ioctl_sock);
        free(drv);
        return nullptr;
    }
    rfkill_config rcfg{};
    rcfg.ctx = drv;
    snprintf(rcfg.ifname, sizeof(rcfg.ifname), "%s", drv->ifname);
    rcfg.blocked_cb = rfkill_blocked;
    rcfg.unblocked_cb = rfkill_unblocked;
    drv->rfkill = rfkill_init(&rcfg);
    // rfkill_init may give null; wext_finish_drv_init checks for that before using it. From here
    // on, wext_deinit is the cleanup path.
    if (wext_finish_drv_init(drv) < 0) {
        wext_deinit(drv);
        return nullptr;
    }
    // The result is not checked; a driver without this parameter still gets its context.
    wext_set_auth_param(drv, IW_AUTH_WPA_ENABLED, 1);
    return drv;
}

void wext_deinit(void *priv) {
    auto *drv = static_cast<wext_drv *>(priv);
    // Undoes init in roughly reverse order: WPA off, pending timeouts cancelled, association left,
    // link state reported, then sockets closed and memory freed.
    wext_set_auth_param(drv, IW_AUTH_WPA_ENABLED, 0);
    eloop_cancel_timeout(wext_scan_timeout, drv, drv->ctx);
    eloop_cancel_timeout(disabled_timeout, drv, nullptr);
    disconnect(drv);
    if (drv->netlink) netlink_send_oper_ifla(drv->netlink, drv->ifindex, 0, 6);
    netlink_deinit(drv->netlink);
    rfkill_deinit(drv->rfkill);
    // The interface is brought down before its socket is closed, since the request needs that
    // socket.
    linux_set_iface_flags(drv->ioctl_sock, drv->ifname, 0);
    wext_io()->close_sock(drv->ioctl_sock);
    free(drv->assoc_req_ies);
    free(drv->assoc_resp_ies);
    free(drv);
}

} // namespace

// Fields are set by name on a zeroed table, so any operation not listed stays null.
const wpa_driver_ops wpa_driver_wext_ops = [] {
    wpa_driver_ops ops{};
    ops.name = "wext";
    ops.desc = "Linux wireless extensions (generic)";
    ops.get_bssid = get_bssid;
    ops.get_ssid = get_ssid;
    ops.set_key = set_key;
    ops.init = wext_init;
    ops.deinit = wext_deinit;
    ops.set_countermeasures = set_countermeasures;
    ops.deauthenticate = deauthenticate;
    ops.associate = associate;
    ops.add_pmkid = add_pmkid;
    ops.remove_pmkid = remove_pmkid;
    ops.flush_pmkid = flush_pmkid;
    ops.get_capa = get_capa;
    ops.set_operstate = set_operstate;
    ops.get_scan_results = wext_get_scan_results;
    ops.scan = wext_scan;
    ops.get_radio_name = get_radio_name;
    ops.signal_poll = signal_poll;
    ops.status = status;
    return ops;
}();
