// The authenticator's PMKSA cache: entries in ascending expiry order and in 128 hash
// chains over the first PMKID byte; a timer of the event loop removes expired entries.
#include "wireless/ap/pmksa_auth.h"

#include "wireless/ap/eapol_auth_sm.h"

#include "wireless/core/cipher_text.h"
#include "wireless/core/eloop.h"
#include "wireless/core/os.h"
#include "wireless/crypto/crypto.h"
#include "wireless/rsn/wpa_common.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// Each entry is linked twice: in the list from head, sorted by ascending expiration so the head
// expires first, and in one of 128 chains chosen by hash_of. freed, when set, is called with ctx
// just before an entry is released.
struct pmksa_auth_cache {
    pmksa_auth_entry *hash[PMKSA_AUTH_HASH_SIZE] = {};
    pmksa_auth_entry *head = nullptr;
    // Incremented by link_entry and decremented by pmksa_auth_remove. pmksa_auth_add compares it
    // with PMKSA_AUTH_MAX_ENTRIES.
    size_t count = 0;
    void (*freed)(pmksa_auth_entry *entry, void *ctx) = nullptr;
    void *ctx = nullptr;
};

namespace {

// Whole seconds of the relative clock, the unit of every expiration value.
int64_t now_sec() {
    os_reltime now{};
    os_get_reltime(&now);
    return now.sec;
}

// Keeps the low seven bits of the first PMKID byte, giving an index in 0..127. A first byte of
// 0xc5 selects chain 0x45 (69).
unsigned hash_of(const uint8_t *pmkid) {
    return pmkid[0] & 0x7f;
}

bool sha256_akm(uint32_t akmp) {
    return (akmp & (WPA_KEY_MGMT_IEEE8021X_SHA256 | WPA_KEY_MGMT_PSK_SHA256 | WPA_KEY_MGMT_OSEN |
                    WPA_KEY_MGMT_IEEE8021X_SUITE_B | WPA_KEY_MGMT_IEEE8021X_SUITE_B_192)) != 0;
}

// PMKID = HMAC(key, "PMK Name" | AA | SPA), first 16 bytes; SHA-256 for the AKMs that use it.
int compute_pmkid(const uint8_t *key, size_t key_len, const uint8_t *aa, const uint8_t *spa, uint32_t akmp,
                  uint8_t *pmkid) {
    // AKMs outside sha256_akm go to rsn_compute_pmkid. The rest build a 20-byte input here: the 8
    // label bytes, the 6-byte AA, then the 6-byte SPA.
    if (!sha256_akm(akmp)) return rsn_compute_pmkid(key, key_len, aa, spa, pmkid);
    uint8_t data[8 + 12];
    std::memcpy(data, "PMK Name", 8);
    std::memcpy(data + 8, aa, 6);
    std::memcpy(data + 14, spa, 6);
    uint8_t mac[32];
    if (crypto_hmac_sha256(key, key_len, data, sizeof(data), mac) != 0) return -1;
    // Only the first 16 of the 32 MAC bytes form the PMKID.
    std::memcpy(pmkid, mac, 16);
    return 0;
}

// Frees the identity and zeroes the PMK before delete. It does not unlink, so callers take the
// entry out of both lists first or are dropping every entry.
void free_entry(pmksa_auth_entry *e) {
    free(e->identity);
    std::memset(e->pmk, 0, sizeof(e->pmk));
    delete e;
}

void expire_timer(void *eloop_ctx, void *);

// Cancels any pending expiry timer and, if entries remain, schedules one for the head. A head 10 s
// from expiry gets an 11 s timer; one already past gets 1 s. An empty cache leaves the timer
// cancelled.
void arm(pmksa_auth_cache *c) {
    eloop_cancel_timeout(expire_timer, c, nullptr);
    if (c->head == nullptr) return;
    int64_t left = c->head->expiration - now_sec();
    eloop_register_timeout(left > 0 ? left + 1 : 1, 0, expire_timer, c, nullptr);
}

void unlink_entry(pmksa_auth_cache *c, pmksa_auth_entry *entry) {
    // Both lists are walked through a pointer to the link field, so the head slot and inner links
    // unlink the same way.
    for (pmksa_auth_entry **p = &c->hash[hash_of(entry->pmkid)]; *p; p = &(*p)->hnext)
        if (*p == entry) {
            *p = entry->hnext;
            break;
        }
    for (pmksa_auth_entry **p = &c->head; *p; p = &(*p)->next)
        if (*p == entry) {
            *p = entry->next;
            break;
        }
}

void expire_timer(void *eloop_ctx, void *) {
    auto *c = static_cast<pmksa_auth_cache *>(eloop_ctx);
    pmksa_auth_expire(c);
}

// Links an entry in expiry order (after the last that expires no later) and at the head
// of its hash chain; re-arms the timer when it became the head.
void link_entry(pmksa_auth_cache *c, pmksa_auth_entry *e) {
    // The scan stops at the first entry expiring strictly later, so ties keep insertion order.
    // With entries at 100, 100, 200, a new 100 goes after the second 100.
    pmksa_auth_entry *prev = nullptr;
    for (pmksa_auth_entry *p = c->head; p && p->expiration <= e->expiration; p = p->next)
        prev = p;
    if (prev == nullptr) {
        e->next = c->head;
        c->head = e;
    } else {
        e->next = prev->next;
        prev->next = e;
    }
    e->hnext = c->hash[hash_of(e->pmkid)];
    c->hash[hash_of(e->pmkid)] = e;
    c->count++;
    // Only a new head changes the earliest expiration, so only then is the timer moved.
    if (c->head == e) arm(c);
}

} // namespace

pmksa_auth_cache *pmksa_auth_new(void (*freed)(pmksa_auth_entry *entry, void *ctx), void *ctx) {
    auto *c = new (std::nothrow) pmksa_auth_cache;
    if (c == nullptr) return nullptr;
    c->freed = freed;
    c->ctx = ctx;
    return c;
}

// The timer is cancelled first so it cannot fire on freed memory. Each entry is passed to freed
// before release; nothing is unlinked since everything goes.
void pmksa_auth_free(pmksa_auth_cache *cache) {
    if (cache == nullptr) return;
    eloop_cancel_timeout(expire_timer, cache, nullptr);
    pmksa_auth_entry *e = cache->head;
    while (e) {
        pmksa_auth_entry *next = e->next;
        if (cache->freed) cache->freed(e, cache->ctx);
        free_entry(e);
        e = next;
    }
    delete cache;
}

// The freed callback sees the entry still linked and intact; afterwards it is unlinked and
// released, so the caller must drop the pointer. The entry must belong to this cache, as count is
// decremented unconditionally.
void pmksa_auth_remove(pmksa_auth_cache *cache, pmksa_auth_entry *entry) {
    if (cache == nullptr || entry == nullptr) return;
    cache->count--;
    if (cache->freed) cache->freed(entry, cache->ctx);
    unlink_entry(cache, entry);
    free_entry(entry);
}

// Sorted order lets the loop stop at the first entry not yet expired. arm then schedules for the
// new head, or leaves the timer cancelled when nothing remains.
void pmksa_auth_expire(pmksa_auth_cache *cache) {
    const int64_t now = now_sec();
    while (cache->head && cache->head->expiration <= now)
        pmksa_auth_remove(cache, cache->head);
    arm(cache);
}

// pmksa_auth_remove does not touch the timer, so it is cancelled here once the list is empty.
void pmksa_auth_flush(pmksa_auth_cache *cache) {
    if (cache == nullptr) return;
    while (cache->head)
        pmksa_auth_remove(cache, cache->head);
    eloop_cancel_timeout(expire_timer, cache, nullptr);
}

size_t pmksa_auth_count(const pmksa_auth_cache *cache) {
    return cache ? cache->count : 0;
}

pmksa_auth_entry *pmksa_auth_add(pmksa_auth_cache *cache, const uint8_t *pmk, size_t pmk_len,
                                 const uint8_t *pmkid, const uint8_t *kck, size_t kck_len, const uint8_t *aa,
                                 const uint8_t *spa, int session_timeout, const pmksa_auth_eapol *eapol,
                                 uint32_t akmp) {
    // The PMK goes into a 48-byte field, hence the limit. A length of zero is accepted.
    if (cache == nullptr || pmk == nullptr || pmk_len > 48 || aa == nullptr || spa == nullptr) return nullptr;
    const bool suite_b = (akmp & (WPA_KEY_MGMT_IEEE8021X_SUITE_B | WPA_KEY_MGMT_IEEE8021X_SUITE_B_192)) != 0;
    if (suite_b && (kck == nullptr || kck_len == 0)) return nullptr;
    auto *e = new (std::nothrow) pmksa_auth_entry;
    if (e == nullptr) return nullptr;
    std::memcpy(e->pmk, pmk, pmk_len);
    e->pmk_len = pmk_len;
    // The PMKID is the caller's 16 bytes when given. Otherwise it is derived from the KCK for
    // Suite B AKMs and from the PMK for all others.
    if (pmkid) {
        std::memcpy(e->pmkid, pmkid, 16);
    } else if (suite_b) {
        if (compute_pmkid(kck, kck_len, aa, spa, akmp, e->pmkid) != 0) {
            free_entry(e);
            return nullptr;
        }
    } else if (compute_pmkid(pmk, pmk_len, aa, spa, akmp, e->pmkid) != 0) {
        free_entry(e);
        return nullptr;
    }
    // A timeout of 0 or less gives the default lifetime: added at relative second 1000 with
    // timeout 0, the entry expires at 44200.
    e->expiration = now_sec() + (session_timeout > 0 ? session_timeout : PMKSA_AUTH_DEFAULT_LIFETIME);
    e->akmp = akmp;
    std::memcpy(e->spa, spa, 6);
    if (eapol) {
        // A failed identity allocation is not an error; the entry is kept without identity.
        if (eapol->identity && eapol->identity_len) {
            e->identity = static_cast<uint8_t *>(malloc(eapol->identity_len));
            if (e->identity) {
                std::memcpy(e->identity, eapol->identity, eapol->identity_len);
                e->identity_len = eapol->identity_len;
            }
        }
        e->eap_type_authsrv = eapol->eap_type;
        e->vlan_id = eapol->vlan_id;
        e->acct_multi_session_id = eapol->acct_session_id;
    }
    // One entry per station; a full cache gives up the entry that expires first.
    if (pmksa_auth_entry *old = pmksa_auth_get(cache, spa, nullptr))
        pmksa_auth_remove(cache, old);
    else if (cache->count >= PMKSA_AUTH_MAX_ENTRIES && cache->head)
        pmksa_auth_remove(cache, cache->head);
    // Any old entry was dropped only after the new one was fully built, so a failure above leaves
    // the cache as it was. link_entry then inserts by expiry and may re-arm the timer.
    link_entry(cache, e);
    return e;
}

// With a PMKID only its hash chain is searched, also matching the station when spa is given.
// Without one, the first entry in expiry order of the station, or of any station when spa is null,
// is returned.
pmksa_auth_entry *pmksa_auth_get(pmksa_auth_cache *cache, const uint8_t *spa, const uint8_t *pmkid) {
    if (cache == nullptr) return nullptr;
    if (pmkid) {
        for (pmksa_auth_entry *e = cache->hash[hash_of(pmkid)]; e; e = e->hnext)
            if ((spa == nullptr || std::memcmp(e->spa, spa, 6) == 0) && std::memcmp(e->pmkid, pmkid, 16) == 0)
                return e;
        return nullptr;
    }
    for (pmksa_auth_entry *e = cache->head; e; e = e->next)
        if (spa == nullptr || std::memcmp(e->spa, spa, 6) == 0) return e;
    return nullptr;
}

pmksa_auth_entry *pmksa_auth_get_okc(pmksa_auth_cache *cache, const uint8_t *aa, const uint8_t *spa,
                                     const uint8_t *pmkid) {
    if (cache == nullptr) return nullptr;
    // Each entry of the station is tried by deriving a PMKID afresh from its stored PMK and akmp
    // with the given aa.
    for (pmksa_auth_entry *e = cache->head; e; e = e->next) {
        if (std::memcmp(e->spa, spa, 6) != 0) continue;
        uint8_t id[16];
        if (compute_pmkid(e->pmk, e->pmk_len, aa, spa, e->akmp, id) == 0 && std::memcmp(id, pmkid, 16) == 0)
            return e;
    }
    return nullptr;
}

pmksa_auth_entry *pmksa_auth_add_okc(pmksa_auth_cache *cache, const pmksa_auth_entry *old, const uint8_t *aa,
                                     const uint8_t *pmkid) {
    if (cache == nullptr || old == nullptr) return nullptr;
    pmksa_auth_eapol eapol;
    eapol.identity = old->identity;
    eapol.identity_len = old->identity_len;
    eapol.eap_type = old->eap_type_authsrv;
    eapol.vlan_id = old->vlan_id;
    eapol.acct_session_id = old->acct_multi_session_id;
    // The new entry inherits the remaining lifetime: 300 s left gives a 300 s entry. An elapsed
    // lifetime becomes 1 s, since 0 would select the default lifetime.
    const int64_t left = old->expiration - now_sec();
    // Copy what the old entry holds before adding: adding replaces the station's entry.
    uint8_t pmk[48];
    const size_t pmk_len = old->pmk_len;
    std::memcpy(pmk, old->pmk, pmk_len);
    uint8_t spa[6];
    std::memcpy(spa, old->spa, 6);
    const uint32_t akmp = old->akmp;
    uint8_t *identity = nullptr;
    // The identity is duplicated because removing old inside pmksa_auth_add frees old's own
    // identity.
    if (old->identity_len) {
        identity = static_cast<uint8_t *>(malloc(old->identity_len));
        if (identity) std::memcpy(identity, old->identity, old->identity_len);
        eapol.identity = identity;
    }
    pmksa_auth_entry *e = pmksa_auth_add(cache, pmk, pmk_len, pmkid, nullptr, 0, aa, spa,
                                         left > 0 ? static_cast<int>(left) : 1, &eapol, akmp);
    // pmksa_auth_add has made its own copies by now, so the local identity is released and the PMK
    // copy zeroed.
    free(identity);
    std::memset(pmk, 0, sizeof(pmk));
    // Shown in the last column of pmksa_auth_list_text.
    if (e) e->opportunistic = 1;
    return e;
}

// Returns the characters written, excluding the terminator. It returns 0 when the header does not
// fit. Rows are appended only while a whole row plus terminator fits, so output ends on a row
// boundary.
int pmksa_auth_list_text(pmksa_auth_cache *cache, char *buf, size_t size) {
    int n = std::snprintf(buf, size, "Index / SPA / PMKID / expiration (in seconds) / opportunistic\n");
    if (n < 0 || static_cast<size_t>(n) >= size) return 0;
    size_t len = static_cast<size_t>(n);
    const int64_t now = now_sec();
    int row = 0;
    // Rows are listed in expiry order with a 1-based index. The expiration column shows remaining
    // seconds, negative for an entry past due that the timer has not yet removed.
    for (pmksa_auth_entry *e = cache ? cache->head : nullptr; e; e = e->next) {
        char line[128];
        int m = std::snprintf(line, sizeof(line), "%d %02x:%02x:%02x:%02x:%02x:%02x ", ++row, e->spa[0],
                              e->spa[1], e->spa[2], e->spa[3], e->spa[4], e->spa[5]);
        for (int i = 0; i < 16; i++)
            m += std::snprintf(line + m, sizeof(line) - static_cast<size_t>(m), "%02x", e->pmkid[i]);
        m += std::snprintf(line + m, sizeof(line) - static_cast<size_t>(m), " %d %d\n",
                           static_cast<int>(e->expiration - now), e->opportunistic);
        if (len + static_cast<size_t>(m) >= size) break;
        std::memcpy(buf + len, line, static_cast<size_t>(m) + 1);
        len += static_cast<size_t>(m);
    }
    return static_cast<int>(len);
}

// The port keeps its identity when the entry has none or the copy cannot be allocated. Otherwise
// its old identity is freed and replaced.
void pmksa_auth_to_eapol_port(const pmksa_auth_entry *entry, eapol_auth_port *port) {
    if (entry == nullptr || port == nullptr) return;
    if (entry->identity != nullptr && entry->identity_len > 0) {
        auto *id = static_cast<uint8_t *>(malloc(entry->identity_len));
        if (id != nullptr) {
            std::memcpy(id, entry->identity, entry->identity_len);
            free(port->identity);
            port->identity = id;
            port->identity_len = entry->identity_len;
        }
    }
    port->eap_type_authsrv = entry->eap_type_authsrv;
    port->acct_multi_session_id = entry->acct_multi_session_id;
}
