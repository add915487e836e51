// The WPA authenticator's life: its creation with the group keys (GMK, GTK) and their
// rekey timers, the group key machine, the stations' WPA states from association to
// release, the P2P group owner's address pool, and the small accessors the AP reads.
#include "wireless/ap/wpa_auth_i.h"

#include "wireless/core/eloop.h"
#include "wireless/core/os.h"
#include "wireless/crypto/crypto.h"
#include "wireless/crypto/random_pool.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Peer address for group keys: group_config_keys installs the GTK against it instead of a station
// address.
const uint8_t broadcast_addr[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// The 8-byte NTP form of the wall clock, which the key derivations mix in.
void ntp_time(uint8_t *out) {
    // Converts Unix seconds to the NTP epoch by adding the 1900-to-1970 offset. The microseconds
    // become a 32-bit binary fraction, so 500000 us gives 0x80000000. Both halves are written
    // big-endian.
    os_time now{};
    os_get_time(&now);
    const uint64_t sec = static_cast<uint64_t>(now.sec) + 2208988800ULL;
    const uint64_t frac = (static_cast<uint64_t>(now.usec) << 32) / 1000000;
    for (int i = 0; i < 4; i++) {
        out[i] = static_cast<uint8_t>(sec >> (24 - 8 * i));
        out[4 + i] = static_cast<uint8_t>(frac >> (24 - 8 * i));
    }
}

void inc_byte_array(uint8_t *counter, size_t len) {
    // Big-endian increment with carry: {0x00, 0xff} becomes {0x01, 0x00}. An all-0xff counter
    // wraps to all zeros.
    for (size_t i = len; i-- > 0;)
        if (++counter[i] != 0) break;
}

// GMK and a temporary rkey come from the random pool, and either failure returns -1 before any
// derivation. Counter is then sha1_prf of rkey over the AP address, the NTP time and the bytes of
// the group pointer itself. rkey is wiped whatever sha1_prf returns.
int group_init_gmk_and_counter(wpa_auth_context *auth, wpa_auth_group *group) {
    uint8_t rkey[32], buf[6 + 8 + sizeof(group)];
    if (random_pool_get_bytes(group->GMK, WPA_GMK_LEN) != 0) return -1;
    if (random_pool_get_bytes(rkey, sizeof(rkey)) != 0) return -1;
    std::memcpy(buf, auth->addr, 6);
    ntp_time(buf + 6);
    // Something unique to this group record in the derivation data.
    std::memcpy(buf + 14, &group, sizeof(group));
    const int r = sha1_prf(rkey, sizeof(rkey), "Init Counter", buf, sizeof(buf), group->Counter,
                           sizeof(group->Counter));
    std::memset(rkey, 0, sizeof(rkey));
    return r;
}

// GNonce takes the current Counter before Counter is incremented, so consecutive GTKs use distinct
// nonces. The GTK is written into slot GN-1, GN being 1 or 2. The derivation data mixes the AP
// address, GNonce, the NTP time and 16 fresh random bytes, and is wiped afterwards.
int gtk_update(wpa_auth_context *auth, wpa_auth_group *group) {
    uint8_t data[6 + WPA_NONCE_LEN + 8 + 16];
    std::memcpy(group->GNonce, group->Counter, WPA_NONCE_LEN);
    inc_byte_array(group->Counter, WPA_NONCE_LEN);
    std::memcpy(data, auth->addr, 6);
    std::memcpy(data + 6, group->GNonce, WPA_NONCE_LEN);
    ntp_time(data + 6 + WPA_NONCE_LEN);
    if (random_pool_get_bytes(data + 6 + WPA_NONCE_LEN + 8, 16) != 0) return -1;
    uint8_t *gtk = group->GTK[group->GN - 1];
    const int r = sha1_prf(group->GMK, WPA_GMK_LEN, "Group key expansion", data, sizeof(data), gtk,
                           static_cast<size_t>(group->GTK_len));
    std::memset(data, 0, sizeof(data));
    group->gtk_seq++;
    return r;
}

// Starts with key index 1 active (GN) and 2 spare (GM). Both slots are cleared and only GTK[0] is
// derived.
void group_gtk_init(wpa_auth_context *auth, wpa_auth_group *group) {
    group->changed = false;
    group->wpa_group_state = WPA_GROUP_GTK_INIT;
    group->GN = 1;
    group->GM = 2;
    std::memset(group->GTK, 0, sizeof(group->GTK));
    gtk_update(auth, group);
}

// Installs the active GTK in the driver for the group's VLAN at key index GN. With no set_key hook
// this gives -1.
int group_config_keys(wpa_auth_context *auth, wpa_auth_group *group) {
    return wpa_auth_set_key(auth, group->vlan_id, wpa_cipher_driver_alg(auth->conf.wpa_group), broadcast_addr,
                            group->GN, group->GTK[group->GN - 1], static_cast<size_t>(group->GTK_len));
}

// Carries the group through the for_each_sta callbacks, which take a single void pointer.
struct group_update_ctx {
    wpa_auth_group *group;
};

int group_update_sta(wpa_auth_station *sm, void *ctx) {
    auto *group = static_cast<group_update_ctx *>(ctx)->group;
    // Stations of other groups are skipped. Returning 0 lets the walk go on; the same holds for
    // each exit of this callback.
    if (sm->group != group) return 0;
    if (sm->wpa_ptk_state != WPA_PTK_PTKINITDONE) {
        // It gets the new GTK in its message 3/4.
        sm->GUpdateStationKeys = false;
        return 0;
    }
    // Stations in WNM sleep are neither counted nor sent anything here.
    if (sm->is_wnmsleep) return 0;
    // The count starts at zero for this rekey: a station still owing its 2/2 for the last
    // one is counted like every other. Its answer to that earlier 1/2 must not complete
    // this update (it holds the earlier GTK, and the new one would go into the driver at
    // the index where the station still has the old key): the counters of the frames sent
    // so far are used up, and only an answer to a 1/2 of this update counts.
    wpa_replay_counter_mark_invalid(sm->key_replay, nullptr);
    // A station whose try still waits for its answer gets a 1/2 with the new GTK now,
    // within that try; its count of tries goes on. Only an answer starts the count again
    // (its late 2/2 to the earlier rekey's 1/2 does, once in a handshake, see
    // wpa_auth_receive): a count that started again with every rekey would keep a station
    // that never answers for as long as rekeys come faster than its four tries, and the
    // group would install no key.
    if (sm->wpa_ptk_group_state == WPA_PTK_GROUP_REKEYNEGOTIATING) sm->GResendNewGtk = true;
    // The group stays in SETKEYS until this count returns to zero. It is decremented when a
    // station's update is dropped by wpa_auth_free_station or a reauthentication event.
    group->GKeyDoneStations++;
    sm->GUpdateStationKeys = true;
    // The station's machine runs at once so it acts on GUpdateStationKeys during this walk.
    wpa_sm_step(sm);
    return 0;
}

// Swapping GM and GN sends the new GTK into the other slot, so the key at the old index stays in
// use while stations update. For example, GN=1, GM=2 becomes GN=2, GM=1, and GTK[1] is replaced.
// The count is reset before the walk, and walking_stations keeps wpa_auth_free_station from
// running the group machine inside the walk.
void group_setkeys(wpa_auth_context *auth, wpa_auth_group *group) {
    group->changed = true;
    group->wpa_group_state = WPA_GROUP_SETKEYS;
    group->GTKReKey = false;
    const int tmp = group->GM;
    group->GM = group->GN;
    group->GN = tmp;
    gtk_update(auth, group);
    group->GKeyDoneStations = 0;
    group_update_ctx ctx{group};
    group->walking_stations = true;
    if (auth->cb.for_each_sta) auth->cb.for_each_sta(auth->cb.ctx, group_update_sta, &ctx);
    group->walking_stations = false;
}

// Each station of the group is told to disconnect and stepped at once.
int group_disconnect_sta(wpa_auth_station *sm, void *ctx) {
    if (sm->group == static_cast<group_update_ctx *>(ctx)->group) {
        sm->Disconnect = true;
        wpa_sm_step(sm);
    }
    return 0;
}

void group_fatal_failure(wpa_auth_context *auth, wpa_auth_group *group) {
    group->changed = true;
    group->wpa_group_state = WPA_GROUP_FATAL_FAILURE;
    group_update_ctx ctx{group};
    group->walking_stations = true;
    if (auth->cb.for_each_sta) auth->cb.for_each_sta(auth->cb.ctx, group_disconnect_sta, &ctx);
    group->walking_stations = false;
}

// A failed key installation turns into FATAL_FAILURE, which disconnects the group's stations.
void group_setkeysdone(wpa_auth_context *auth, wpa_auth_group *group) {
    group->changed = true;
    group->wpa_group_state = WPA_GROUP_SETKEYSDONE;
    if (group_config_keys(auth, group) < 0) group_fatal_failure(auth, group);
}

// Runs the group machine until it stops changing.
void group_run(wpa_auth_context *auth, wpa_auth_group *group) {
    // Every state function sets changed, so this loops through chained transitions, e.g. GTK_INIT
    // to SETKEYSDONE. It stops after 100 rounds even if the machine keeps changing.
    int rounds = 0;
    do {
        group->changed = false;
        wpa_group_sm_step(auth, group);
    } while (group->changed && ++rounds < 100);
}

// Requests a rekey in every group and runs each machine. A group in SETKEYSDONE moves to SETKEYS;
// one still in SETKEYS starts a fresh update. The timer is registered again only when
// wpa_group_rekey is nonzero.
void rekey_gtk(void *eloop_ctx, void *) {
    auto *auth = static_cast<wpa_auth_context *>(eloop_ctx);
    wpa_auth_logf(auth, nullptr, WPA_AUTH_LOG_DEBUG, "rekeying GTK");
    for (wpa_auth_group *group = auth->group; group; group = group->next) {
        group->GTKReKey = true;
        group_run(auth, group);
    }
    if (auth->conf.wpa_group_rekey)
        eloop_register_timeout(auth->conf.wpa_group_rekey, 0, rekey_gtk, auth, nullptr);
}

// Replaces the GMK of the first group in the list only. On a pool failure the old GMK stays. The
// timer is renewed either way while wpa_gmk_rekey is nonzero.
void rekey_gmk(void *eloop_ctx, void *) {
    auto *auth = static_cast<wpa_auth_context *>(eloop_ctx);
    if (random_pool_get_bytes(auth->group->GMK, WPA_GMK_LEN) != 0) {
        wpa_auth_logf(auth, nullptr, WPA_AUTH_LOG_WARNING, "failed to get random data for GMK");
    } else {
        wpa_auth_logf(auth, nullptr, WPA_AUTH_LOG_DEBUG, "GMK rekeyd");
    }
    if (auth->conf.wpa_gmk_rekey)
        eloop_register_timeout(auth->conf.wpa_gmk_rekey, 0, rekey_gmk, auth, nullptr);
}

// Event-loop trampoline for wpa_auth_notify, with the station as the eloop context.
void call_step(void *eloop_ctx, void *) {
    wpa_sm_step(static_cast<wpa_auth_station *>(eloop_ctx));
}

// Per-station timer keyed by (auth, sm), so each station's rekey can be cancelled on its own.
void rekey_ptk(void *eloop_ctx, void *timeout_ctx) {
    auto *auth = static_cast<wpa_auth_context *>(eloop_ctx);
    auto *sm = static_cast<wpa_auth_station *>(timeout_ctx);
    wpa_auth_logf(auth, sm->addr, WPA_AUTH_LOG_DEBUG, "rekeying PTK");
    wpa_request_new_ptk(sm);
    wpa_sm_step(sm);
}

// Big-endian read of four bytes: {192, 168, 49, 10} gives 0xc0a8310a. put_be32 is its inverse.
uint32_t get_be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void put_be32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

} // namespace

// Cancelling first keeps at most one pending PTK rekey per station. A wpa_ptk_rekey of 0 leaves
// none.
void wpa_auth_ptk_rekey_arm(wpa_auth_station *sm) {
    eloop_cancel_timeout(rekey_ptk, sm->auth, sm);
    if (sm->auth->conf.wpa_ptk_rekey)
        eloop_register_timeout(sm->auth->conf.wpa_ptk_rekey, 0, rekey_ptk, sm->auth, sm);
}

void wpa_auth_ptk_rekey_cancel(wpa_auth_station *sm) {
    eloop_cancel_timeout(rekey_ptk, sm->auth, sm);
}

void wpa_auth_random(uint8_t *buf, size_t len) {
    // Falls back to the OS random source when the pool cannot supply the bytes.
    if (random_pool_get_bytes(buf, len) != 0) os_get_random(buf, len);
}

// Does nothing without a log hook. Messages longer than the 300-byte buffer are cut by vsnprintf.
void wpa_auth_logf(wpa_auth_context *auth, const uint8_t *addr, int level, const char *fmt, ...) {
    if (auth == nullptr || auth->cb.log == nullptr) return;
    char text[300];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    auth->cb.log(auth->cb.ctx, addr, level, text);
}

void wpa_auth_set_eapol(wpa_auth_context *auth, const uint8_t *addr, int var, int value) {
    if (auth->cb.set_eapol) auth->cb.set_eapol(auth->cb.ctx, addr, var, value);
}

// -1 tells the caller no get_eapol hook is set.
int wpa_auth_get_eapol(wpa_auth_context *auth, const uint8_t *addr, int var) {
    return auth->cb.get_eapol ? auth->cb.get_eapol(auth->cb.ctx, addr, var) : -1;
}

const uint8_t *wpa_auth_get_psk(wpa_auth_context *auth, const uint8_t *addr, const uint8_t *p2p_dev_addr,
                                const uint8_t *prev_psk) {
    return auth->cb.get_psk ? auth->cb.get_psk(auth->cb.ctx, addr, p2p_dev_addr, prev_psk) : nullptr;
}

int wpa_auth_set_key(wpa_auth_context *auth, int vlan_id, int alg, const uint8_t *addr, int idx,
                     const uint8_t *key, size_t key_len) {
    return auth->cb.set_key ? auth->cb.set_key(auth->cb.ctx, vlan_id, alg, addr, idx, key, key_len) : -1;
}

bool wpa_key_mgmt_8021x_type(uint32_t akm) {
    return (akm &
            (WPA_KEY_MGMT_IEEE8021X | WPA_KEY_MGMT_FT_IEEE8021X | WPA_KEY_MGMT_IEEE8021X_SHA256 |
             WPA_KEY_MGMT_OSEN | WPA_KEY_MGMT_IEEE8021X_SUITE_B | WPA_KEY_MGMT_IEEE8021X_SUITE_B_192)) != 0;
}

bool wpa_key_mgmt_psk_type(uint32_t akm) {
    return (akm & (WPA_KEY_MGMT_PSK | WPA_KEY_MGMT_FT_PSK | WPA_KEY_MGMT_PSK_SHA256)) != 0;
}

bool wpa_key_mgmt_suite_b(uint32_t akm) {
    return (akm & (WPA_KEY_MGMT_IEEE8021X_SUITE_B | WPA_KEY_MGMT_IEEE8021X_SUITE_B_192)) != 0;
}

// Checks run in priority order. GInit restarts the machine from any state, FATAL_FAILURE absorbs
// everything, and GTK_INIT installs keys once GTKAuthenticator is set. In SETKEYS, a zero count of
// pending stations completes the update, while a new GTKReKey before that begins another.
void wpa_group_sm_step(wpa_auth_context *auth, wpa_auth_group *group) {
    if (group->GInit) {
        group_gtk_init(auth, group);
    } else if (group->wpa_group_state == WPA_GROUP_FATAL_FAILURE) {
        // Nothing more happens.
    } else if (group->wpa_group_state == WPA_GROUP_GTK_INIT && group->GTKAuthenticator) {
        group_setkeysdone(auth, group);
    } else if (group->wpa_group_state == WPA_GROUP_SETKEYSDONE && group->GTKReKey) {
        group_setkeys(auth, group);
    } else if (group->wpa_group_state == WPA_GROUP_SETKEYS) {
        if (group->GKeyDoneStations == 0)
            group_setkeysdone(auth, group);
        else if (group->GTKReKey)
            group_setkeys(auth, group);
    }
}

void wpa_group_ensure_init(wpa_auth_context *auth, wpa_auth_group *group) {
    // Runs once per group. first_sta_seen is set only on success, so every later station retries
    // until the keys are in place.
    if (group->first_sta_seen) return;
    // The first station: fresh GMK, Counter and GTK now that the random pool had time to
    // collect entropy since start-up.
    if (!random_pool_is_ready()) {
        wpa_auth_logf(auth, nullptr, WPA_AUTH_LOG_WARNING,
                      "not enough entropy in random pool to proceed - reject first 4-way handshake");
        group->reject_4way_hs_for_entropy = true;
        // first_sta_seen stays false, so the next station checks the pool again.
        return;
    }
    group->first_sta_seen = true;
    group->reject_4way_hs_for_entropy = false;
    if (group_init_gmk_and_counter(auth, group) < 0 || gtk_update(auth, group) < 0 ||
        group_config_keys(auth, group) < 0) {
        // Any failure in deriving or installing undoes the flags, rejecting handshakes and
        // retrying with the next station.
        group->first_sta_seen = false;
        group->reject_4way_hs_for_entropy = true;
    }
}

int wpa_auth_rekey_gtk_now(wpa_auth_context *auth) {
    // The pending timer is cancelled and rekey_gtk registers a new one, so the rekey period
    // restarts from now. Always returns 0.
    eloop_cancel_timeout(rekey_gtk, auth, nullptr);
    rekey_gtk(auth, nullptr);
    return 0;
}

wpa_auth_context *wpa_auth_init(const uint8_t *own_addr, const wpa_auth_config *conf,
                                const wpa_auth_hooks *hooks) {
    // conf and hooks are copied by value, so the caller's structures need not outlive the context.
    if (own_addr == nullptr || conf == nullptr || hooks == nullptr) return nullptr;
    auto *auth = new (std::nothrow) wpa_auth_context;
    if (auth == nullptr) return nullptr;
    std::memcpy(auth->addr, own_addr, 6);
    auth->conf = *conf;
    auth->cb = *hooks;
    // On failure wpa_auth_deinit tears down what was built; it tolerates a null group, cache and
    // pool.
    if (wpa_auth_build_elements(auth) < 0) {
        wpa_auth_deinit(auth);
        return nullptr;
    }
    auto *group = new (std::nothrow) wpa_auth_group;
    const size_t gtk_len = wpa_cipher_tk_length(conf->wpa_group);
    // A group cipher with no TK length, or one longer than the GTK slots, rejects the
    // configuration.
    if (group == nullptr || gtk_len == 0 || gtk_len > WPA_GTK_MAX_LEN) {
        delete group;
        wpa_auth_deinit(auth);
        return nullptr;
    }
    auth->group = group;
    group->GTKAuthenticator = true;
    group->GTK_len = static_cast<int>(gtk_len);
    // Delayed initialisation: the keys come from wpa_auth_init_keys and again with the
    // first station, when the random pool had time to fill.
    if (group_init_gmk_and_counter(auth, group) < 0) {
        wpa_auth_deinit(auth);
        return nullptr;
    }
    // When an entry is about to be freed, the callback walks all stations and clears any sm->pmksa
    // pointing at it, so no station keeps a freed pointer. Both lambdas capture nothing and so
    // convert to the plain function pointers the hooks take.
    auth->pmksa = pmksa_auth_new(
        [](pmksa_auth_entry *entry, void *ctx) {
            auto *a = static_cast<wpa_auth_context *>(ctx);
            if (a->cb.for_each_sta == nullptr) return;
            a->cb.for_each_sta(
                a->cb.ctx,
                [](wpa_auth_station *sm, void *e) {
                    if (sm->pmksa == e) sm->pmksa = nullptr;
                    return 0;
                },
                entry);
        },
        auth);
    if (auth->pmksa == nullptr) {
        wpa_auth_deinit(auth);
        return nullptr;
    }
    // A rekey period of 0 disables that timer.
    if (conf->wpa_gmk_rekey) eloop_register_timeout(conf->wpa_gmk_rekey, 0, rekey_gmk, auth, nullptr);
    if (conf->wpa_group_rekey) eloop_register_timeout(conf->wpa_group_rekey, 0, rekey_gtk, auth, nullptr);
    // The P2P group owner's pool: computed in host order, stored in network order.
    const uint32_t start = get_be32(conf->ip_addr_start), end = get_be32(conf->ip_addr_end);
    if (start != 0 && end >= start) {
        const uint64_t count = static_cast<uint64_t>(end) - start + 1;
        auth->ip_pool_size =
            static_cast<size_t>(count > uint64_t{WPA_IP_POOL_MAX} ? uint64_t{WPA_IP_POOL_MAX} : count);
        // One byte per address, 0 meaning free; slot i stands for start + i.
        auth->ip_pool = static_cast<uint8_t *>(calloc(auth->ip_pool_size, 1));
        if (auth->ip_pool == nullptr) {
            wpa_auth_deinit(auth);
            return nullptr;
        }
    }
    return auth;
}

// The first step derives GTK[0] in GTK_INIT, the second installs it through SETKEYSDONE. -1 means
// installation failed, e.g. with no set_key hook.
int wpa_auth_init_keys(wpa_auth_context *auth) {
    wpa_auth_group *group = auth->group;
    group->GInit = true;
    wpa_group_sm_step(auth, group);
    group->GInit = false;
    wpa_group_sm_step(auth, group);
    return group->wpa_group_state == WPA_GROUP_FATAL_FAILURE ? -1 : 0;
}

// Timers go first so none fires during teardown. pmksa_auth_free calls the freed callback for each
// entry, which still uses the station hooks. GMK and GTK are zeroed before each group is deleted.
void wpa_auth_deinit(wpa_auth_context *auth) {
    if (auth == nullptr) return;
    eloop_cancel_timeout(rekey_gmk, auth, nullptr);
    eloop_cancel_timeout(rekey_gtk, auth, nullptr);
    pmksa_auth_free(auth->pmksa);
    free(auth->ip_pool);
    free(auth->wpa_ie);
    while (auth->group) {
        wpa_auth_group *next = auth->group->next;
        std::memset(auth->group->GMK, 0, sizeof(auth->group->GMK));
        std::memset(auth->group->GTK, 0, sizeof(auth->group->GTK));
        delete auth->group;
        auth->group = next;
    }
    delete auth;
}

void wpa_auth_gtk_rekey_now(wpa_auth_context *auth) {
    // Both GTKs are replaced: a new one at GM, then (swapped back) a new one at GN.
    for (wpa_auth_group *group = auth->group; group; group = group->next) {
        // With GN=1, GM=2: the first swap makes GN=2 and replaces GTK[1] at index 2. The second
        // swap restores GN=1 and replaces GTK[0] at index 1.
        int tmp = group->GM;
        group->GM = group->GN;
        group->GN = tmp;
        gtk_update(auth, group);
        group_config_keys(auth, group);
        tmp = group->GM;
        group->GM = group->GN;
        group->GN = tmp;
        gtk_update(auth, group);
        group_config_keys(auth, group);
    }
}

const uint8_t *wpa_auth_get_own_elements(wpa_auth_context *auth, size_t *len) {
    // *len is left unchanged when auth is null.
    if (auth == nullptr) return nullptr;
    *len = auth->wpa_ie_len;
    return auth->wpa_ie;
}

pmksa_auth_cache *wpa_auth_pmksa(wpa_auth_context *auth) {
    return auth ? auth->pmksa : nullptr;
}

int wpa_auth_pmksa_list_text(wpa_auth_context *auth, char *buf, size_t size) {
    return auth ? pmksa_auth_list_text(auth->pmksa, buf, size) : 0;
}

void wpa_auth_pmksa_flush(wpa_auth_context *auth) {
    if (auth) pmksa_auth_flush(auth->pmksa);
}

// ---- stations ---------------------------------------------------------------------

wpa_auth_station *wpa_auth_station_new(wpa_auth_context *auth, const uint8_t *addr,
                                       const uint8_t *p2p_dev_addr) {
    // No station is created once the group has failed fatally.
    if (auth == nullptr || addr == nullptr || auth->group->wpa_group_state == WPA_GROUP_FATAL_FAILURE)
        return nullptr;
    auto *sm = new (std::nothrow) wpa_auth_station;
    if (sm == nullptr) return nullptr;
    sm->auth = auth;
    sm->group = auth->group;
    // Released in wpa_auth_free_station.
    sm->group->references++;
    std::memcpy(sm->addr, addr, 6);
    if (p2p_dev_addr) {
        std::memcpy(sm->p2p_dev_addr, p2p_dev_addr, 6);
        sm->has_p2p_dev_addr = true;
    }
    return sm;
}

void wpa_auth_free_station(wpa_auth_station *sm) {
    wpa_auth_context *auth = sm->auth;
    wpa_auth_group *group = sm->group;
    // The slot is the address minus the pool start: .13 with start .10 frees slot 3. An address
    // below start wraps to a large unsigned value and fails the bound check.
    if (auth->ip_pool && (sm->ip_addr[0] | sm->ip_addr[1] | sm->ip_addr[2] | sm->ip_addr[3])) {
        const uint32_t bit = get_be32(sm->ip_addr) - get_be32(auth->conf.ip_addr_start);
        if (bit < auth->ip_pool_size) auth->ip_pool[bit] = 0;
    }
    // Read before the station is deleted, since the group machine may run afterwards.
    const bool owed_update = sm->GUpdateStationKeys;
    if (owed_update) {
        group->GKeyDoneStations--;
        sm->GUpdateStationKeys = false;
    }
    free(sm->last_rx_eapol_key);
    free(sm->wpa_ie);
    group->references--;
    std::memset(sm->PMK, 0, sizeof(sm->PMK));
    std::memset(&sm->PTK, 0, sizeof(sm->PTK));
    delete sm;
    // A station that goes without a deauthentication or disassociation event (its timer,
    // a session timeout, a refused reassociation, countermeasures) may be the last one the
    // group update waited for: the group machine runs now, or the new GTK would wait for
    // the next rekey. A walk of the group machine over its stations runs it itself.
    if (owed_update && !group->walking_stations) group_run(auth, group);
}

void wpa_auth_station_free(wpa_auth_station *sm) {
    if (sm == nullptr) return;
    wpa_auth_context *auth = sm->auth;
    // With strict rekeying, a leaving station that held the GTK triggers a GTK rekey in 0.5 s.
    // This replaces any pending rekey timer.
    if (auth->conf.wpa_strict_rekey && sm->has_GTK) {
        wpa_auth_logf(auth, sm->addr, WPA_AUTH_LOG_DEBUG,
                      "strict rekeying - force GTK rekey since STA is leaving");
        eloop_cancel_timeout(rekey_gtk, auth, nullptr);
        eloop_register_timeout(0, 500000, rekey_gtk, auth, nullptr);
    }
    // All three per-station timers are cancelled before the station can be freed, so none fires on
    // freed memory.
    eloop_cancel_timeout(wpa_send_eapol_timeout, auth, sm);
    eloop_cancel_timeout(call_step, sm, nullptr);
    eloop_cancel_timeout(rekey_ptk, auth, sm);
    if (sm->in_step_loop) {
        // Freed when its own run ends.
        sm->pending_deinit = true;
        return;
    }
    wpa_auth_free_station(sm);
}

void wpa_auth_station_no_wpa(wpa_auth_station *sm) {
    if (sm) sm->wpa = 0;
}

int wpa_auth_station_associated(wpa_auth_context *auth, wpa_auth_station *sm) {
    if (auth == nullptr || auth->conf.wpa == 0 || sm == nullptr) return -1;
    // A repeated association resets every replay counter and requests reauthentication, not a
    // fresh start.
    if (sm->started) {
        for (auto &c : sm->key_replay)
            c = wpa_key_replay_counter{};
        sm->ReAuthenticationRequest = true;
        return wpa_sm_step(sm);
    }
    wpa_auth_logf(auth, sm->addr, WPA_AUTH_LOG_DEBUG, "start authentication");
    sm->started = true;
    sm->Init = true;
    // A return of 1 means the station was freed during the step, so sm must not be touched again.
    if (wpa_sm_step(sm) == 1) return 1; // freed
    sm->Init = false;
    sm->AuthenticationRequest = true;
    return wpa_sm_step(sm);
}

int wpa_auth_station_event(wpa_auth_station *sm, wpa_auth_event event) {
    if (sm == nullptr) return -1;
    wpa_auth_logf(sm->auth, sm->addr, WPA_AUTH_LOG_DEBUG, "event %d notification", static_cast<int>(event));
    // Authentication and association events only clear the PTK below. Deauthentication and
    // disassociation also request teardown.
    switch (event) {
    case WPA_AUTH:
    case WPA_ASSOC:
    case WPA_ASSOC_FT:
        break;
    case WPA_DEAUTH:
    case WPA_DISASSOC:
        sm->DeauthenticationRequest = true;
        break;
    case WPA_REAUTH:
    case WPA_REAUTH_EAPOL:
        // A reauthentication before any association is handled as the association itself.
        if (!sm->started) return wpa_auth_station_associated(sm->auth, sm);
        if (sm->GUpdateStationKeys) {
            // The group update for this station is dropped; it is done in the new handshake.
            sm->group->GKeyDoneStations--;
            sm->GUpdateStationKeys = false;
            sm->PtkGroupInit = true;
        }
        sm->ReAuthenticationRequest = true;
        break;
    }
    // Every event invalidates and wipes the PTK. The driver key is removed for all events except
    // an EAPOL-triggered reauthentication.
    sm->PTK_valid = false;
    std::memset(&sm->PTK, 0, sizeof(sm->PTK));
    if (event != WPA_REAUTH_EAPOL) wpa_remove_ptk(sm);
    // Inside a running step loop, marking changed makes that loop go another round instead of
    // stepping recursively.
    if (sm->in_step_loop) {
        sm->changed = true;
        return 0;
    }
    return wpa_sm_step(sm);
}

void wpa_auth_notify(wpa_auth_station *sm) {
    if (sm == nullptr) return;
    // Cancelling first coalesces repeated notifications into one zero-delay step on the next
    // event-loop pass.
    eloop_cancel_timeout(call_step, sm, nullptr);
    eloop_register_timeout(0, 0, call_step, sm, nullptr);
}

void wpa_auth_ip_take(wpa_auth_station *sm) {
    wpa_auth_context *auth = sm->auth;
    // Does nothing without a pool, or when the station already has an address.
    if (auth->ip_pool == nullptr || (sm->ip_addr[0] | sm->ip_addr[1] | sm->ip_addr[2] | sm->ip_addr[3]))
        return;
    // The first free slot wins: with slot 0 taken and start .10, the station gets .11. A full pool
    // leaves the address all zero.
    for (size_t bit = 0; bit < auth->ip_pool_size; bit++) {
        if (auth->ip_pool[bit]) continue;
        auth->ip_pool[bit] = 1;
        put_be32(sm->ip_addr, get_be32(auth->conf.ip_addr_start) + static_cast<uint32_t>(bit));
        wpa_auth_logf(auth, sm->addr, WPA_AUTH_LOG_DEBUG, "assigned IP address %u.%u.%u.%u", sm->ip_addr[0],
                      sm->ip_addr[1], sm->ip_addr[2], sm->ip_addr[3]);
        return;
    }
}

int wpa_auth_cache_pmk(wpa_auth_station *sm, const uint8_t *msk, size_t len, int session_timeout,
                       const pmksa_auth_eapol *eapol) {
    // Only RSN stations (wpa == 2) are cached, and only when caching is enabled.
    if (sm == nullptr || sm->wpa != 2 || sm->auth->conf.disable_pmksa_caching || msk == nullptr) return -1;
    // The PMK is the first 48 bytes of the MSK for the Suite B 192 AKM and 32 bytes otherwise. A
    // shorter MSK is refused.
    const size_t pmk_len = sm->wpa_key_mgmt == WPA_KEY_MGMT_IEEE8021X_SUITE_B_192 ? 48 : 32;
    if (len < pmk_len) return -1;
    // The PTK's KCK is passed for Suite B AKMs, whose PMKID pmksa_auth_add derives from it.
    return pmksa_auth_add(sm->auth->pmksa, msk, pmk_len, nullptr, sm->PTK.kck, sm->PTK.kck_len,
                          sm->auth->addr, sm->addr, session_timeout, eapol, sm->wpa_key_mgmt)
               ? 0
               : -1;
}

int wpa_auth_station_pairwise_set(const wpa_auth_station *sm) {
    return sm ? sm->pairwise_set : 0;
}

int wpa_auth_station_key_mgmt(const wpa_auth_station *sm) {
    return sm ? static_cast<int>(sm->wpa_key_mgmt) : -1;
}

int wpa_auth_station_version(const wpa_auth_station *sm) {
    return sm ? sm->wpa : 0;
}

uint32_t wpa_auth_station_pairwise_cipher(const wpa_auth_station *sm) {
    return sm ? sm->pairwise : 0;
}

int wpa_auth_station_ptk_state(const wpa_auth_station *sm) {
    return sm ? sm->wpa_ptk_state : -1;
}

int wpa_auth_station_group_state(const wpa_auth_station *sm) {
    return sm ? sm->wpa_ptk_group_state : -1;
}

pmksa_auth_entry *wpa_auth_station_pmksa(const wpa_auth_station *sm) {
    return sm ? sm->pmksa : nullptr;
}

void wpa_auth_station_clear_pmksa(wpa_auth_station *sm, const pmksa_auth_entry *entry) {
    if (sm && sm->pmksa == entry) sm->pmksa = nullptr;
}

int wpa_auth_station_local_mic_failure(wpa_auth_station *sm) {
    if (sm == nullptr) return -1;
    return static_cast<int>(++sm->dot11RSNAStatsTKIPLocalMICFailures);
}

int wpa_auth_station_ip_addr(const wpa_auth_station *sm, uint8_t *addr) {
    // An all-zero address means none was assigned.
    if (sm == nullptr || (sm->ip_addr[0] | sm->ip_addr[1] | sm->ip_addr[2] | sm->ip_addr[3]) == 0) return -1;
    std::memcpy(addr, sm->ip_addr, 4);
    return 0;
}

int wpa_auth_station_mib_text(const wpa_auth_station *sm, char *buf, size_t size) {
    if (sm == nullptr) return 0;
    // A pairwise cipher with no suite selector for the protocol yields no output.
    const uint32_t suite =
        wpa_cipher_suite_selector(sm->wpa == 2 ? WPA_PROTO_RSN : WPA_PROTO_WPA, sm->pairwise);
    if (suite == 0) return 0;
    int n =
        std::snprintf(buf, size,
                      "dot11RSNAStatsSTAAddress=%02x:%02x:%02x:%02x:%02x:%02x\ndot11RSNAStatsVersion=1\n"
                      "dot11RSNAStatsSelectedPairwiseCipher=%02x-%02x-%02x-%d\n"
                      "dot11RSNAStatsTKIPLocalMICFailures=%u\ndot11RSNAStatsTKIPRemoteMICFailures=%u\n",
                      sm->addr[0], sm->addr[1], sm->addr[2], sm->addr[3], sm->addr[4], sm->addr[5],
                      suite >> 24, (suite >> 16) & 0xff, (suite >> 8) & 0xff, static_cast<int>(suite & 0xff),
                      sm->dot11RSNAStatsTKIPLocalMICFailures, sm->dot11RSNAStatsTKIPRemoteMICFailures);
    // 0 when the first block does not fit.
    if (n < 0 || static_cast<size_t>(n) >= size) return 0;
    const int m =
        std::snprintf(buf + n, size - static_cast<size_t>(n), "apdWPAPTKState=%d\napdWPAPTKGroupState=%d\n",
                      sm->wpa_ptk_state, sm->wpa_ptk_group_state);
    // When the state lines do not fit, buf[n] cuts off their partial text and only the first block
    // is returned.
    if (m < 0 || static_cast<size_t>(n + m) >= size) {
        buf[n] = '\0';
        return n;
    }
    return n + m;
}

int wpa_auth_psk_mismatch_text(const uint8_t *addr, char *buf, size_t size) {
    const int n = std::snprintf(buf, size, "AP-STA-POSSIBLE-PSK-MISMATCH %02x:%02x:%02x:%02x:%02x:%02x",
                                addr[0], addr[1], addr[2], addr[3], addr[4], addr[5]);
    // -1 when the line was truncated or formatting failed.
    return n < 0 || static_cast<size_t>(n) >= size ? -1 : n;
}
