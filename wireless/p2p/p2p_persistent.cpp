// Persistent groups: stored as network blocks with disabled = 2 in the configuration of
// the P2P device interface, with the clients of the groups this device owns and the PSKs
// those clients derived. Nothing is written to a file: the entries live as long as the
// process.
#include "wireless/p2p/p2p_conn.h"
#include "wireless/p2p/p2p_persistent_i.h"

#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_drv_ops.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/ap/ap_sta_info.h"
#include "wireless/core/cipher_text.h"
#include "wireless/core/config.h"
#include "wireless/core/connect.h"
#include "wireless/core/supplicant.h"
#include "wireless/core/text.h"
#include "wireless/p2p/p2p.h"
#include "wireless/p2p/p2p_channel.h"
#include "wireless/p2p/p2p_go.h"
#include "wireless/p2p/p2p_group.h"
#include "wireless/p2p/p2p_group_iface.h"

#include <cstdlib>
#include <cstring>

namespace {

// Compares two 6-byte MAC addresses byte for byte.
bool addr_equal(const uint8_t *a, const uint8_t *b) {
    return memcmp(a, b, 6) == 0;
}

// Linear scan of the entry's stored clients; only the address part of each entry is compared, and
// the mask is ignored.
bool lists_client(const wpa_network *s, const uint8_t *addr) {
    for (size_t i = 0; i < s->p2p_client_list.count; i++)
        if (addr_equal(s->p2p_client_list.entries[i].addr, addr)) return true;
    return false;
}

// Removes the client from the list; true when it was listed.
bool client_list_remove(wpa_network *s, const uint8_t *addr) {
    // Every matching entry goes, not just the first; i stays put after a removal because memmove
    // has shifted the next entry into slot i. For example, removing A from [A,B,A] gives [B,A],
    // then [B].
    wpa_addr_list &l = s->p2p_client_list;
    bool found = false;
    for (size_t i = 0; i < l.count;) {
        if (addr_equal(l.entries[i].addr, addr)) {
            memmove(&l.entries[i], &l.entries[i + 1], (l.count - i - 1) * sizeof(wpa_addr_mask));
            l.count--;
            found = true;
        } else {
            i++;
        }
    }
    // An emptied list gives up its array, so a later realloc in supp_p2p_client_list_touch starts
    // again from null.
    if (l.count == 0) {
        free(l.entries);
        l.entries = nullptr;
    }
    return found;
}

// Removes the PSK entries of the address of that kind (P2P device address or not).
void psk_list_remove(wpa_network *s, int p2p, const uint8_t *addr) {
    // Walks a pointer to each link, so the head and inner nodes are unlinked the same way.
    wpa_psk_entry **pp = &s->psk_list;
    while (*pp != nullptr) {
        wpa_psk_entry *e = *pp;
        // The double negation folds any nonzero p2p flag to 1, so a stored 1 matches a caller's 2
        // and the two kinds never mix.
        if (!!e->p2p == !!p2p && addr_equal(e->addr, addr)) {
            *pp = e->next;
            // The entry holds a PSK, so it is wiped before its memory is freed.
            bin_clear_free(e, sizeof(*e));
        } else {
            pp = &e->next;
        }
    }
}

// A single process-wide slot: the key is wiped and the address zeroed, and pending_psk_set = 0
// marks the slot unused.
void pending_psk_clear(supp_p2p_persist *st) {
    explicit_bzero(st->pending_psk, sizeof(st->pending_psk));
    memset(st->pending_psk_addr, 0, 6);
    st->pending_psk_set = 0;
    st->pending_psk_p2p = 0;
}

// Sets a text field of the entry from bytes; false when memory is short.
bool copy_ssid(wpa_network *s, const wpa_network *from) {
    // At least one byte is requested, so an empty SSID still gets a buffer, and a null return can
    // only mean failure.
    auto *data = static_cast<uint8_t *>(malloc(from->ssid.len ? from->ssid.len : 1));
    if (data == nullptr) return false;
    memcpy(data, from->ssid.data, from->ssid.len);
    // The old buffer is freed only after the new copy exists, so a failed allocation leaves the
    // entry's SSID as it was.
    free(s->ssid.data);
    s->ssid.data = data;
    s->ssid.len = from->ssid.len;
    return true;
}

// The entry of a group that formed, found by owner, SSID and (when the group has one)
// passphrase; null when none is stored yet.
wpa_network *matching_entry(wpa_iface *dev, const wpa_network *group, const uint8_t *go_dev_addr) {
    // Only entries with disabled == 2 (stored persistent groups) are considered; the first match
    // wins.
    for (wpa_network *s = dev->conf->ssid; s; s = s->next) {
        if (s->disabled != 2 || !addr_equal(s->bssid, go_dev_addr) ||
            !supp_p2p_ssid_equal(s, group->ssid.data, group->ssid.len))
            continue;
        // When the group has no passphrase, an entry with any passphrase matches; otherwise the
        // two must be equal strings.
        if (group->passphrase != nullptr &&
            (s->passphrase == nullptr || strcmp(s->passphrase, group->passphrase) != 0))
            continue;
        return s;
    }
    return nullptr;
}

// Stores or updates the entry; the entry, or null when it could not be stored.
wpa_network *store_entry(wpa_iface *dev, const wpa_network *group, const uint8_t *go_dev_addr) {
    // SSIDs that are missing, empty or over 32 bytes are never stored.
    if (group->ssid.data == nullptr || group->ssid.len == 0 || group->ssid.len > 32) return nullptr;
    wpa_network *s = matching_entry(dev, group, go_dev_addr);
    bool added = false;
    if (s == nullptr) {
        s = wpa_config_add_network(dev->conf);
        if (s == nullptr) return nullptr;
        wpa_config_set_network_defaults(s);
        added = true;
    }
    // Both copies are made before any field changes. On failure, a freshly added entry is removed
    // again and an existing one is left untouched.
    char *passphrase = nullptr;
    if (group->passphrase != nullptr && (passphrase = strdup(group->passphrase)) == nullptr) {
        if (added) wpa_config_remove_network(dev->conf, s->id);
        return nullptr;
    }
    if (!copy_ssid(s, group)) {
        free(passphrase);
        if (added) wpa_config_remove_network(dev->conf, s->id);
        return nullptr;
    }
    // The group-formation mode counts as owner, so an owner still forming is stored as
    // SUPP_MODE_P2P_GO; every other mode is stored as SUPP_MODE_INFRA.
    const bool go = supp_p2p_is_go_mode(group->mode);
    s->p2p_group = 1;
    s->p2p_persistent_group = 1;
    s->disabled = 2;
    s->temporary = 0;
    memcpy(s->bssid, go_dev_addr, 6);
    s->bssid_set = 1;
    s->mode = go ? SUPP_MODE_P2P_GO : SUPP_MODE_INFRA;
    s->pbss = group->pbss;
    s->proto = WPA_PROTO_RSN;
    s->key_mgmt = WPA_KEY_MGMT_PSK;
    // pbss == 1 selects GCMP for both ciphers; any other value selects CCMP.
    s->pairwise_cipher = s->group_cipher = group->pbss == 1 ? WPA_CIPHER_GCMP : WPA_CIPHER_CCMP;
    s->auth_alg = WPA_AUTH_ALG_OPEN;
    // The old passphrase is wiped, and the strdup copy now belongs to the entry.
    str_clear_free(s->passphrase);
    s->passphrase = passphrase;
    // A ready PSK is copied as is; otherwise it is derived from the passphrase. With neither, the
    // entry keeps whatever PSK it had.
    if (group->psk_set) {
        memcpy(s->psk, group->psk, 32);
        s->psk_set = 1;
    } else if (s->passphrase != nullptr) {
        wpa_config_update_psk(s);
    }
    return s;
}

// The running group owner's AP list of per-client PSKs: the entries of the address go.
void ap_psk_remove(ap_bss *bss, const uint8_t *addr, int iface_addr) {
    // iface_addr picks which field is matched: the station's interface address, or the P2P device
    // address.
    ap_psk_entry **pp = &bss->conf->ssid.wpa_psk;
    while (*pp != nullptr) {
        ap_psk_entry *e = *pp;
        // Entries with group set are never removed here; only per-client entries are.
        if (!e->group && addr_equal(iface_addr ? e->addr : e->p2p_dev_addr, addr)) {
            *pp = e->next;
            explicit_bzero(e->psk, sizeof(e->psk));
            free(e);
        } else {
            pp = &e->next;
        }
    }
}

// A client of a running persistent group owner is removed: its PSKs and its connection.
void remove_client_from_go(wpa_iface *w, const uint8_t *addr, int iface_addr) {
    // Acts only when this interface currently runs a persistent group owner with at least one BSS;
    // only the first BSS is searched.
    const wpa_network *ssid = w->current_ssid;
    ap_interface *ap = w->ap_iface;
    if (ssid == nullptr || ap == nullptr || ap->num_bss == 0 || ssid->mode != SUPP_MODE_P2P_GO ||
        !ssid->p2p_persistent_group)
        return;
    ap_bss *bss = ap->bss[0];
    ap_psk_remove(bss, addr, iface_addr);
    ap_station *sta = iface_addr ? ap_station_find(bss, addr) : ap_station_find_by_p2p_dev_addr(bss, addr);
    if (sta == nullptr) return;
    // The driver deauthenticates the station first, then the AP's own station record is torn down.
    apd_drv_sta_deauth(bss, sta->addr, AP_REASON_DEAUTH_LEAVING);
    ap_station_deauthenticate(bss, sta, AP_REASON_DEAUTH_LEAVING);
}

// A null pointer and an all-zero address both count as no address.
bool addr_set(const uint8_t *a) {
    return a != nullptr && !is_zero_ether_addr(a);
}

} // namespace

// ---- Shared helpers ----------------------------------------------------------------

p2p_module *supp_p2p_module_of(const wpa_iface *iface) {
    return static_cast<p2p_module *>(iface->global->p2p);
}

// A group interface reaches its P2P device interface through p2pdev; any other interface is its
// own device.
wpa_iface *supp_p2p_dev_of(wpa_iface *iface) {
    return iface->p2pdev != nullptr ? iface->p2pdev : iface;
}

// A dedicated management interface (p2p_mgmt) hands group work to its parent.
wpa_iface *supp_p2p_group_iface_of(wpa_iface *dev) {
    return dev->p2p_mgmt && dev->parent != nullptr ? dev->parent : dev;
}

bool supp_p2p_is_go_mode(int mode) {
    return mode == SUPP_MODE_P2P_GO || mode == SUPP_MODE_P2P_GROUP_FORMATION;
}

// An entry with no SSID buffer never matches, even against a zero-length SSID.
bool supp_p2p_ssid_equal(const wpa_network *s, const uint8_t *ssid, size_t ssid_len) {
    return s->ssid.data != nullptr && s->ssid.len == ssid_len && memcmp(s->ssid.data, ssid, ssid_len) == 0;
}

// Returns the first interface whose current network is a P2P group with this SSID. *go is set to 1
// when that network is in owner or formation mode, and to 0 otherwise.
wpa_iface *supp_p2p_running_group(wpa_global *global, const uint8_t *ssid, size_t ssid_len, int *go) {
    for (wpa_iface *w = global->ifaces; w; w = w->next) {
        const wpa_network *s = w->current_ssid;
        if (s == nullptr || !s->p2p_group || !supp_p2p_ssid_equal(s, ssid, ssid_len)) continue;
        if (go != nullptr) *go = supp_p2p_is_go_mode(s->mode) ? 1 : 0;
        return w;
    }
    return nullptr;
}

// Matches on SSID alone among stored owner entries; the first in configuration order wins.
wpa_network *supp_p2p_stored_go_entry(wpa_iface *dev, const uint8_t *ssid, size_t ssid_len) {
    for (wpa_network *s = dev->conf->ssid; s; s = s->next)
        if (s->disabled == 2 && s->mode == SUPP_MODE_P2P_GO && supp_p2p_ssid_equal(s, ssid, ssid_len))
            return s;
    return nullptr;
}

// A non-positive frequency is always refused, and a null channel list allows any positive one.
bool supp_p2p_freq_allowed_by(const p2p_channels *channels, int freq) {
    return freq > 0 &&
           (channels == nullptr || p2p_channels_includes_freq(channels, static_cast<unsigned int>(freq)));
}

// When the peer was a listed client, only the list loses it. Otherwise a client-mode entry whose
// owner is the peer is removed whole; owner entries are never removed here.
void supp_p2p_remove_persistent_peer(wpa_iface *dev, wpa_network *entry, const uint8_t *peer) {
    if (entry == nullptr || peer == nullptr) return;
    if (client_list_remove(entry, peer)) return;
    if (entry->mode != SUPP_MODE_P2P_GO && addr_equal(entry->bssid, peer))
        supplicant_remove_network(dev, entry->id);
}

// Appends addr as the newest client. Nothing happens when it is already the newest, so repeated
// authorizations cost nothing.
void supp_p2p_client_list_touch(wpa_network *entry, const uint8_t *addr) {
    wpa_addr_list &l = entry->p2p_client_list;
    if (l.count > 0 && addr_equal(l.entries[l.count - 1].addr, addr)) return;
    wpa_addr_mask e;
    memcpy(e.addr, addr, 6);
    memset(e.mask, 0xff, 6);
    // When addr was listed, removing it frees a slot, so it is re-appended at the end. A new
    // address is appended only below SUPP_P2P_MAX_STORED_CLIENTS.
    if (client_list_remove(entry, addr) || l.count < SUPP_P2P_MAX_STORED_CLIENTS) {
        auto *n = static_cast<wpa_addr_mask *>(realloc(l.entries, (l.count + 1) * sizeof(wpa_addr_mask)));
        if (n == nullptr) return;
        l.entries = n;
        l.entries[l.count++] = e;
        return;
    }
    // Full: the oldest client makes room for the newest.
    memmove(&l.entries[0], &l.entries[1], (l.count - 1) * sizeof(wpa_addr_mask));
    l.entries[l.count - 1] = e;
}

// The node is allocated before anything is removed, so an allocation failure leaves the list
// unchanged and returns -1.
int supp_p2p_psk_list_add(wpa_network *entry, int p2p, const uint8_t *addr, const uint8_t *psk) {
    auto *n = static_cast<wpa_psk_entry *>(calloc(1, sizeof(wpa_psk_entry)));
    if (n == nullptr) return -1;
    n->p2p = p2p ? 1 : 0;
    memcpy(n->addr, addr, 6);
    memcpy(n->psk, psk, 32);
    // Older entries of the same address and kind are dropped, so each address keeps one PSK of
    // each kind.
    psk_list_remove(entry, p2p, addr);
    n->next = entry->psk_list;
    entry->psk_list = n;
    // Newest first: beyond the bound the oldest goes.
    size_t count = 0;
    // Counts from the head. When the count first passes the bound, the list is cut there and every
    // older node is wiped and freed; for example, with a bound of 10, the 11th node onward goes.
    for (wpa_psk_entry **pp = &entry->psk_list; *pp != nullptr; pp = &(*pp)->next) {
        if (++count > SUPP_P2P_MAX_STORED_CLIENTS) {
            wpa_psk_entry *rest = *pp;
            *pp = nullptr;
            while (rest != nullptr) {
                wpa_psk_entry *next = rest->next;
                bin_clear_free(rest, sizeof(*rest));
                rest = next;
            }
            break;
        }
    }
    return 0;
}

// ---- The process state ---------------------------------------------------------------

supp_p2p_persist *supp_p2p_persist_of(wpa_global *global, bool make) {
    // Created only when make is set. invite_id starts at -1 rather than the calloc zero.
    if (global->p2p_persist == nullptr && make) {
        global->p2p_persist = static_cast<supp_p2p_persist *>(calloc(1, sizeof(supp_p2p_persist)));
        if (global->p2p_persist != nullptr) global->p2p_persist->invite_id = -1;
    }
    return global->p2p_persist;
}

void supp_p2p_persist_teardown(wpa_global *global) {
    if (global->p2p_persist == nullptr) return;
    // Wiped as well as freed, since the state may hold a pending client PSK.
    bin_clear_free(global->p2p_persist, sizeof(supp_p2p_persist));
    global->p2p_persist = nullptr;
}

void supp_p2p_drop_pending_client_psk(wpa_global *global) {
    // Passing make = false means this never allocates the state just to clear it.
    if (supp_p2p_persist *st = supp_p2p_persist_of(global, false)) pending_psk_clear(st);
}

// ---- Stored entries ------------------------------------------------------------------

wpa_network *supp_p2p_find_persistent_network(wpa_iface *iface, const uint8_t *peer_addr, const uint8_t *ssid,
                                              size_t ssid_len) {
    // Only stored persistent groups are checked, and the SSID filter applies only when an SSID is
    // given.
    for (wpa_network *s = iface->conf->ssid; s; s = s->next) {
        if (s->disabled != 2) continue;
        if (ssid != nullptr && !supp_p2p_ssid_equal(s, ssid, ssid_len)) continue;
        // With no peer, the result is the first stored group this device owns.
        if (peer_addr == nullptr) {
            if (s->mode == SUPP_MODE_P2P_GO) return s;
            continue;
        }
        // For a client-mode entry, bssid is the owner's device address. For an owner entry, it is
        // this device's own address.
        if (addr_equal(s->bssid, peer_addr)) return s; // the peer owns the group
        if (s->mode == SUPP_MODE_P2P_GO && lists_client(s, peer_addr)) return s;
    }
    return nullptr;
}

void supp_p2p_store_persistent_group(wpa_iface *p2pdev, wpa_network *group, const uint8_t *go_dev_addr) {
    if (p2pdev == nullptr || group == nullptr || go_dev_addr == nullptr) return;
    wpa_network *s = store_entry(p2pdev, group, go_dev_addr);
    supp_p2p_persist *st = supp_p2p_persist_of(p2pdev->global, false);
    // Without a stored entry, the pending PSK stays in the slot for a later call.
    if (s == nullptr || st == nullptr || !st->pending_psk_set) return;
    // The PSK its client derived while the group formed belongs to the owner's entry.
    if (s->mode == SUPP_MODE_P2P_GO)
        supp_p2p_psk_list_add(s, st->pending_psk_p2p, st->pending_psk_addr, st->pending_psk);
    // Once an entry exists, the pending PSK is cleared even when the entry is a client-mode one
    // that cannot take it.
    pending_psk_clear(st);
}

void supp_p2p_persistent_go_started(wpa_iface *iface, wpa_network *ssid) {
    wpa_iface *dev = supp_p2p_dev_of(iface);
    // Creates the connection state if needed and marks formation as reported but not finished.
    if (supp_p2p_conn *conn = supp_p2p_conn_of(iface, true)) {
        // Started complete: its start is reported, and its first client finishes it.
        conn->formation_reported = 1;
        conn->formation_finished = 0;
    }
    if (ssid->p2p_persistent_group) {
        // This device is the owner, so the entry is keyed by its own P2P device address.
        wpa_network *entry = store_entry(dev, ssid, iface->global->p2p_dev_addr);
        ap_interface *ap = iface->ap_iface;
        if (entry != nullptr && ap != nullptr && ap->num_bss > 0) {
            // The clients keep the PSKs they derived earlier; the newest ends up first.
            ap_ssid_config &c = ap->bss[0]->conf->ssid;
            // Each stored PSK is pushed onto the front of the AP's PSK list. The entry's p2p flag
            // decides whether the address fills p2p_dev_addr or addr.
            for (const wpa_psk_entry *p = entry->psk_list; p; p = p->next) {
                auto *e = static_cast<ap_psk_entry *>(calloc(1, sizeof(ap_psk_entry)));
                if (e == nullptr) break;
                memcpy(p->p2p ? e->p2p_dev_addr : e->addr, p->addr, 6);
                memcpy(e->psk, p->psk, 32);
                e->next = c.wpa_psk;
                c.wpa_psk = e;
            }
        }
    }
    supp_p2p_go *go = iface->p2p_go;
    // A pending re-invocation timeout makes this interface the one forming a group and arms the
    // formation timeout with that value.
    if (go != nullptr && go->reinvoke_timeout > 0) {
        iface->global->p2p_group_formation = iface;
        supp_p2p_set_formation_timeout(dev, static_cast<unsigned int>(go->reinvoke_timeout), 0);
    }
    // Cleared in any case, so the timeout applies to this start only.
    if (go != nullptr) go->reinvoke_timeout = 0;
}

// ---- Clients of the groups this device owns ------------------------------------------

void supp_p2p_on_go_client_authorized(wpa_iface *iface, const uint8_t *addr) {
    wpa_global *global = iface->global;
    wpa_iface *dev = supp_p2p_dev_of(iface);
    supp_p2p_conn *conn = supp_p2p_conn_of(iface, true);
    // A group still forming (or a re-invoked one waiting for its client) is complete once
    // a client holds the keys, even when its WPS exchange did not end cleanly.
    const bool forming = global->p2p_group_formation == iface;
    // The formation timeout is cancelled on every authorization, whether or not formation was
    // pending.
    supp_p2p_cancel_formation_timeout(dev);
    // Formation is reported done only once, and only while this interface is the one forming. The
    // module hears of the WPS success only when a real address is known.
    if (forming && conn != nullptr && !conn->formation_finished && !conn->formation_reported) {
        if (p2p_module *p2p = supp_p2p_module_of(iface); p2p != nullptr && addr_set(addr))
            p2p_wps_success_notify(p2p, addr);
        supp_p2p_group_formation_done(iface, 1, 0);
    }
    // formation_finished is set once. The global formation pointer is cleared only when it still
    // names this interface.
    if (conn != nullptr && !conn->formation_finished) {
        conn->formation_finished = 1;
        if (global->p2p_group_formation == iface) global->p2p_group_formation = nullptr;
        conn->in_provisioning = 0;
        conn->waiting_for_connection = 0;
    }
    // Any wait for a first client ends here.
    global->p2p_go_wait_client = {0, 0};
    if (!addr_set(addr)) return;
    const wpa_network *ssid = iface->current_ssid;
    // Only clients of a running persistent owner are recorded, and the stored entry found by SSID
    // marks the client as newest.
    if (ssid == nullptr || ssid->mode != SUPP_MODE_P2P_GO || !ssid->p2p_persistent_group) return;
    if (wpa_network *entry = supp_p2p_stored_go_entry(dev, ssid->ssid.data, ssid->ssid.len))
        supp_p2p_client_list_touch(entry, addr);
}

void supp_p2p_remember_client_psk(wpa_iface *iface, const uint8_t *sta_addr, const uint8_t *p2p_dev_addr,
                                  const uint8_t *psk, size_t psk_len) {
    const wpa_network *ssid = iface->current_ssid;
    // Only 32-byte PSKs are kept, and only while a network is current.
    if (psk_len != 32 || psk == nullptr || ssid == nullptr) return;
    // A non-zero P2P device address is preferred; otherwise the station's interface address keys
    // the PSK.
    const int p2p = addr_set(p2p_dev_addr) ? 1 : 0;
    const uint8_t *addr = p2p ? p2p_dev_addr : sta_addr;
    if (addr == nullptr) return;
    // There is one pending slot, so a second client's PSK during the same formation overwrites the
    // first.
    if (ssid->mode == SUPP_MODE_P2P_GROUP_FORMATION) {
        // The group's entry does not exist yet: kept until the group is stored.
        supp_p2p_persist *st = supp_p2p_persist_of(iface->global, true);
        if (st == nullptr) return;
        st->pending_psk_set = 1;
        st->pending_psk_p2p = p2p;
        memcpy(st->pending_psk_addr, addr, 6);
        memcpy(st->pending_psk, psk, 32);
        return;
    }
    // After formation, only persistent owners store PSKs, and only into an existing entry for
    // their SSID.
    if (ssid->mode != SUPP_MODE_P2P_GO || !ssid->p2p_persistent_group) return;
    wpa_network *entry = supp_p2p_stored_go_entry(supp_p2p_dev_of(iface), ssid->ssid.data, ssid->ssid.len);
    if (entry != nullptr) supp_p2p_psk_list_add(entry, p2p, addr, psk);
}

int supp_p2p_remove_client(wpa_iface *iface, const uint8_t *addr, int iface_addr) {
    wpa_iface *dev = supp_p2p_dev_of(iface);
    // next is saved first because supplicant_remove_network may release s.
    for (wpa_network *s = dev->conf->ssid, *next; s; s = next) {
        next = s->next;
        if (s->disabled != 2) continue;
        if (s->mode != SUPP_MODE_P2P_GO) {
            // A stored group in which the device was our owner goes with it.
            if (!iface_addr && addr_equal(s->bssid, addr)) supplicant_remove_network(dev, s->id);
            continue;
        }
        // Client lists hold device addresses, so only device-address removals touch them. PSKs of
        // the matching kind go either way (kind 0 for interface addresses, 1 for device
        // addresses).
        if (!iface_addr) client_list_remove(s, addr);
        psk_list_remove(s, iface_addr ? 0 : 1, addr);
    }
    // Running persistent owners also drop the client's PSKs and disconnect it. The result is
    // always 0.
    for (wpa_iface *w = iface->global->ifaces; w; w = w->next)
        remove_client_from_go(w, addr, iface_addr);
    return 0;
}

// ---- Module hooks about stored groups --------------------------------------------------

int supp_p2p_hook_persistent_group(void *ctx, const uint8_t *addr, const uint8_t *ssid, size_t ssid_len,
                                   uint8_t *go_dev_addr, uint8_t *ret_ssid, size_t *ret_ssid_len,
                                   uint8_t *intended_iface_addr) {
    auto *dev = static_cast<wpa_iface *>(ctx);
    const wpa_network *s = supp_p2p_find_persistent_network(dev, addr, ssid, ssid_len);
    // With no stored group, or an SSID over 32 bytes, the hook returns 0 and leaves the outputs
    // unwritten.
    if (s == nullptr || s->ssid.len > 32) return 0;
    memcpy(ret_ssid, s->ssid.data, s->ssid.len);
    *ret_ssid_len = s->ssid.len;
    memcpy(go_dev_addr, s->bssid, 6);
    // Client-mode entries report a zero intended address. Owner entries must get one from
    // supp_p2p_intended_go_addr, or the hook returns 0.
    memset(intended_iface_addr, 0, 6);
    if (s->mode == SUPP_MODE_P2P_GO && supp_p2p_intended_go_addr(dev, intended_iface_addr) < 0) return 0;
    return 1;
}

int supp_p2p_hook_go_info(void *ctx, uint8_t *intended_addr, uint8_t *ssid, size_t *ssid_len,
                          int *group_iface, unsigned int *freq) {
    auto *dev = static_cast<wpa_iface *>(ctx);
    // A running persistent group owner, preferably one that has clients.
    wpa_iface *best = nullptr;
    for (wpa_iface *w = dev->global->ifaces; w; w = w->next) {
        const wpa_network *s = w->current_ssid;
        if (s == nullptr || s->mode != SUPP_MODE_P2P_GO || !s->p2p_persistent_group ||
            w->ap_iface == nullptr || s->ssid.len > 32)
            continue;
        const bool clients = w->p2p_go != nullptr && p2p_group_member_count(w->p2p_go->group) > 0;
        // The first candidate is kept until one with clients turns up, which wins and ends the
        // search.
        if (best == nullptr || clients) best = w;
        if (clients) break;
    }
    if (best != nullptr) {
        const wpa_network *s = best->current_ssid;
        memcpy(intended_addr, best->own_addr, 6);
        memcpy(ssid, s->ssid.data, s->ssid.len);
        *ssid_len = s->ssid.len;
        *group_iface = 0;
        *freq = static_cast<unsigned int>(s->frequency > 0 ? s->frequency : 0);
        return 1;
    }
    // A new or stored group runs on a group interface of its own when the radio uses them:
    // the module then names the address prepared for it.
    *group_iface = supp_p2p_use_group_iface(dev);
    // Otherwise the first stored group this device owns is offered, with its own device address as
    // the intended address; 0 is returned when none exists.
    const wpa_network *s = supp_p2p_find_persistent_network(dev, nullptr, nullptr, 0);
    if (s == nullptr || s->ssid.len > 32) return 0;
    memcpy(intended_addr, s->bssid, 6);
    memcpy(ssid, s->ssid.data, s->ssid.len);
    *ssid_len = s->ssid.len;
    if (*group_iface) {
        // The stored group comes back on a group interface made now.
        uint8_t addr[6];
        // made is true when no pending group interface name was set before the call below.
        const bool made = dev->pending_group_ifname[0] == '\0';
        if (supp_p2p_intended_go_addr(dev, addr) == 0) {
            // The find-end flag is set only when there was no pending name before the call. When
            // the address cannot be had, the group falls back to running without a group
            // interface.
            if (made) dev->pending_group_iface_for_pd = 1; // a find's end keeps it
            p2p_set_intended_addr(supp_p2p_module_of(dev), addr);
        } else {
            *group_iface = 0;
        }
    }
    *freq = 0;
    return 1;
}

int supp_p2p_hook_remove_stale_group(void *ctx, const uint8_t *peer, const uint8_t *go, const uint8_t *ssid,
                                     size_t ssid_len) {
    auto *dev = static_cast<wpa_iface *>(ctx);
    // Without a peer nothing is removed, and the hook always returns 0.
    if (peer == nullptr) return 0;
    for (wpa_network *s = dev->conf->ssid, *next; s; s = next) {
        next = s->next;
        if (s->disabled != 2) continue;
        const bool owner = addr_equal(s->bssid, peer);
        // Entries match when the peer is their owner or a listed client of a group this device
        // owns.
        if (!owner && !(s->mode == SUPP_MODE_P2P_GO && lists_client(s, peer))) continue;
        // The group the peer still names stays as it is.
        if (go != nullptr && ssid != nullptr && addr_equal(s->bssid, go) &&
            supp_p2p_ssid_equal(s, ssid, ssid_len))
            continue;
        // An owner entry with other clients only loses this peer. A client entry, or an owner
        // entry whose only client this peer is, is removed.
        if (s->mode == SUPP_MODE_P2P_GO && s->p2p_client_list.count > 1)
            client_list_remove(s, peer);
        else
            supplicant_remove_network(dev, s->id);
    }
    return 0;
}
