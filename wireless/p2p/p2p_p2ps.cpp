// P2P services: the module's list of ASP advertisements, the service hash that seekers put
// in their probe requests, the match of those hashes against the advertisements, and the
// Advertised Service Info attribute of the probe responses that answer them.
#include "wireless/core/wpabuf.h"
#include "wireless/crypto/crypto.h"
#include "wireless/p2p/p2p_i.h"

#include <cstdlib>
#include <cstring>

namespace {

// The name whose hash stands for any service. An empty name is hashed as this one, and a seeker's
// hash of it matches every advertisement whose name begins with these characters.
constexpr char WildcardService[] = "org.wi-fi.wfds";
// The terminating NUL is left out, so has_wildcard_prefix compares only the visible characters and
// also accepts names that continue past them.
constexpr size_t WildcardLen = sizeof(WildcardService) - 1;
// A single length byte carries the name in an attribute entry, so p2p_service_hash refuses longer
// names and put_service_entry refuses them too.
constexpr size_t MaxServiceName = 255;
// The Advertised Service Info attribute stays below this many bytes of body.
constexpr size_t MaxServiceInfoAttr = 600;

// True for the wildcard name itself and for any longer name that starts with it.
bool has_wildcard_prefix(const char *name) {
    return strncmp(name, WildcardService, WildcardLen) == 0;
}

// hashes holds count 6-byte service hashes back to back, as a Service Hash attribute carries them.
// The scan is linear, and a count of 0 returns false.
bool hash_listed(const uint8_t *hashes, size_t count, const uint8_t *hash) {
    for (size_t i = 0; i < count; i++)
        if (memcmp(hashes + 6 * i, hash, 6) == 0) return true;
    return false;
}

// The record, its name and its info text come from one calloc in p2p_asp_add, so a single free
// releases all three.
void free_adv(p2ps_advertisement *adv) {
    free(adv);
}

// One entry of the Advertised Service Info attribute: the advertisement id
// (little-endian), the configuration methods (big-endian), the name with its length.
bool put_service_entry(p2p_module *p2p, wpa_buf *attr, uint32_t id, uint16_t methods, const char *name) {
    const size_t name_len = strlen(name);
    if (name_len > MaxServiceName) {
        p2p_dbg(p2p, "Invalid service name length (%u bytes), failed to add advertised service info",
                static_cast<unsigned int>(name_len));
        return false;
    }
    // The entry takes a 4-byte id, 2 bytes of methods, 1 length byte and the name. For example, a
    // 14-byte name needs 21 bytes.
    const size_t entry = 4 + 2 + 1 + name_len;
    // The buffer length minus the 3-byte attribute header is the body written so far. With 590
    // bytes of body, a 21-byte entry would reach 611 and is refused, which leaves the attribute as
    // it was.
    if (wpa_buf_len(attr) - 3 + entry > MaxServiceInfoAttr) {
        p2p_dbg(p2p, "Invalid IE length, failed to add advertised service info");
        return false;
    }
    // When the buffer has less room than the entry, the entry is refused before any of its bytes
    // are written.
    if (wpa_buf_tailroom(attr) < entry) {
        p2p_dbg(p2p, "Unsufficient buffer, failed to add advertised service info");
        return false;
    }
    // The 4 reserved bytes receive the id in little-endian order, while wpa_buf_put_be16 then
    // writes the methods big-endian.
    uint8_t *pos = static_cast<uint8_t *>(wpa_buf_put(attr, 4));
    p2p_put_le32(pos, id);
    wpa_buf_put_be16(attr, methods);
    wpa_buf_put_u8(attr, static_cast<uint8_t>(name_len));
    wpa_buf_put_data(attr, name, name_len);
    // The attribute length follows each entry.
    p2p_put_le16(wpa_buf_mhead(attr) + 1, static_cast<uint16_t>(wpa_buf_len(attr) - 3));
    return true;
}

} // namespace

// Stores into hash the first 6 bytes of SHA-256 over the lower-cased name and returns 1. It
// returns 0 for a null argument, a name over 255 bytes or a digest failure.
int p2p_service_hash(const char *name, uint8_t *hash) {
    if (name == nullptr || hash == nullptr) return 0;
    // An empty name becomes the wildcard name, so "" and the wildcard name give the same 6 bytes.
    if (name[0] == '\0') name = WildcardService;
    const size_t len = strlen(name);
    if (len > MaxServiceName) return 0;
    // Service names compare without regard to ASCII case.
    char lower[MaxServiceName + 1];
    // Only the bytes A to Z change, so "Org.Wi-Fi" and "org.wi-fi" hash alike and other bytes pass
    // through. No NUL is written, because the length goes to the digest explicitly.
    for (size_t i = 0; i < len; i++)
        lower[i] = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
    const uint8_t *addr[1] = {reinterpret_cast<const uint8_t *>(lower)};
    const size_t lens[1] = {len};
    uint8_t digest[32];
    if (crypto_sha256_vector(1, addr, lens, digest) != 0) return 0;
    // Only 6 of the 32 digest bytes are kept, which is the width that hash_listed and
    // p2p_asp_match_hashes compare.
    memcpy(hash, digest, 6);
    return 1;
}

// Adds or replaces an advertisement and returns 0. It returns -1 for bad arguments, methods the
// device lacks, a failed hash, a failed allocation, or an id already used under another name.
// cpt_priority is a zero-terminated list of at most P2PS_MAX_CPT values.
int p2p_asp_add(p2p_module *p2p, int auto_accept, uint32_t adv_id, const char *adv_str, uint8_t svc_state,
                uint16_t config_methods, const char *svc_info, const uint8_t *cpt_priority) {
    if (p2p == nullptr || adv_str == nullptr || adv_str[0] == '\0' || cpt_priority == nullptr) return -1;
    // At least one requested method must be among the device's own. The record keeps only the
    // intersection, so a request of bits 0x0088 on a device with 0x0008 stores 0x0008.
    if ((config_methods & p2p->cfg->config_methods) == 0) {
        p2p_dbg(p2p, "Config methods not supported svc: 0x%x dev: 0x%x", config_methods,
                p2p->cfg->config_methods);
        return -1;
    }
    uint8_t hash[6];
    // This also refuses names longer than 255 bytes, before anything is allocated.
    if (!p2p_service_hash(adv_str, hash)) return -1;

    const size_t name_len = strlen(adv_str);
    const size_t info_len = svc_info != nullptr ? strlen(svc_info) : 0;
    // One block holds the record, then the name with its NUL, then the info text with its NUL when
    // one is given. svc_name is the record's trailing storage.
    auto *adv = static_cast<p2ps_advertisement *>(
        calloc(1, sizeof(p2ps_advertisement) + name_len + 1 + (svc_info != nullptr ? info_len + 1 : 0)));
    if (adv == nullptr) return -1;
    memcpy(adv->svc_name, adv_str, name_len + 1);
    if (svc_info != nullptr) {
        // The info text starts right after the name's NUL, inside the same block.
        char *info = adv->svc_name + name_len + 1;
        memcpy(info, svc_info, info_len + 1);
        adv->svc_info = info;
    }
    adv->id = adv_id;
    adv->config_methods = config_methods & p2p->cfg->config_methods;
    adv->state = svc_state;
    adv->auto_accept = static_cast<uint8_t>(auto_accept);
    memcpy(adv->hash, hash, 6);
    // Priorities are copied until a 0 or P2PS_MAX_CPT entries. cpt_mask ORs them, so priorities 1
    // then 2 give mask 3. The slots not copied stay 0 from calloc, which ends the list for
    // choose_cpt in provision discovery.
    for (size_t i = 0; i < P2PS_MAX_CPT && cpt_priority[i] != 0; i++) {
        adv->cpt_priority[i] = cpt_priority[i];
        adv->cpt_mask |= cpt_priority[i];
    }

    // The same id with the same name is a replacement; another name under a known id is
    // refused. A new id for a known name goes after the entry of that name; anything
    // else to the head.
    p2ps_advertisement **link = &p2p->p2ps_adv_list;
    // Points at the next link of the first entry with the same name, so the records of one name
    // stay side by side in the list.
    p2ps_advertisement **after = nullptr;
    for (p2ps_advertisement **pp = &p2p->p2ps_adv_list; *pp != nullptr; pp = &(*pp)->next) {
        p2ps_advertisement *cur = *pp;
        // An equal id ends the walk. The new record takes the old one's place in the list, and the
        // old one is freed.
        if (cur->id == adv_id) {
            // On a refusal only the new record is freed, and the list is left untouched.
            if (strcmp(cur->svc_name, adv_str) != 0) {
                free_adv(adv);
                return -1;
            }
            adv->next = cur->next;
            *pp = adv;
            free_adv(cur);
            // A null link marks the replacement as done, so the insertion below is skipped.
            link = nullptr;
            break;
        }
        // Only the first entry that carries the name is remembered.
        if (after == nullptr && strcmp(cur->svc_name, adv_str) == 0) after = &cur->next;
    }
    // Without a replacement, the record goes right after the first entry of the same name, or at
    // the head when the name is new.
    if (link != nullptr) {
        if (after != nullptr) link = after;
        adv->next = *link;
        *link = adv;
    }
    p2p_dbg(
        p2p,
        "Added ASP advertisement adv_id=0x%x config_methods=0x%x svc_state=0x%x adv_str='%s' cpt_mask=0x%x",
        adv_id, adv->config_methods, svc_state, adv_str, adv->cpt_mask);
    return 0;
}

// Unlinks and frees the first record with this id and returns 0. It returns -1 when p2p is null or
// no record has the id. Replacement in p2p_asp_add keeps ids unique.
int p2p_asp_delete(p2p_module *p2p, uint32_t adv_id) {
    if (p2p == nullptr) return -1;
    for (p2ps_advertisement **pp = &p2p->p2ps_adv_list; *pp != nullptr; pp = &(*pp)->next) {
        p2ps_advertisement *adv = *pp;
        if (adv->id != adv_id) continue;
        p2p_dbg(p2p, "Delete ASP adv_id=0x%x", adv_id);
        *pp = adv->next;
        free_adv(adv);
        return 0;
    }
    return -1;
}

// Frees records from the head until the list is empty, and leaves the head null.
void p2p_asp_flush(p2p_module *p2p) {
    if (p2p == nullptr) return;
    while (p2ps_advertisement *adv = p2p->p2ps_adv_list) {
        p2p->p2ps_adv_list = adv->next;
        free_adv(adv);
    }
    p2p_dbg(p2p, "All ASP advertisements flushed");
}

// The record returned still belongs to the list. It stays valid until that id is deleted, replaced
// or flushed.
p2ps_advertisement *p2p_asp_find(p2p_module *p2p, uint32_t adv_id) {
    if (p2p == nullptr) return nullptr;
    for (p2ps_advertisement *adv = p2p->p2ps_adv_list; adv != nullptr; adv = adv->next)
        if (adv->id == adv_id) return adv;
    return nullptr;
}

// Returns 1 when one of the count hashes equals an advertisement's hash, or equals wild_card_hash
// while some advertisement name carries the wildcard prefix. Otherwise it returns 0, and with a
// count of 0 it always returns 0.
int p2p_asp_match_hashes(p2p_module *p2p, const uint8_t *hashes, size_t count) {
    for (size_t i = 0; i < count; i++) {
        const uint8_t *hash = hashes + 6 * i;
        const bool wildcard = memcmp(hash, p2p->wild_card_hash, 6) == 0;
        p2p_dbg(p2p, "ASP find - ASP list: %p", static_cast<void *>(p2p->p2ps_adv_list));
        for (const p2ps_advertisement *adv = p2p->p2ps_adv_list; adv != nullptr; adv = adv->next) {
            // The wildcard hash matches only advertisements under the wildcard prefix, not every
            // advertisement.
            if (memcmp(adv->hash, hash, 6) != 0 && !(wildcard && has_wildcard_prefix(adv->svc_name)))
                continue;
            p2p_dbg(p2p, "Service Hash match found: %02x:%02x:%02x:%02x:%02x:%02x", hash[0], hash[1], hash[2],
                    hash[3], hash[4], hash[5]);
            return 1;
        }
    }
    return 0;
}

// Appends to buf an Advertised Service Info attribute that answers the probe's hashes. Nothing is
// added without hashes or advertisements, when the allocation fails, or when no entry fits.
void p2p_buf_add_service_instance(p2p_module *p2p, wpa_buf *buf, const uint8_t *hashes, size_t count) {
    if (hashes == nullptr || count == 0 || p2p->p2ps_adv_list == nullptr) return;
    // The attribute is built apart and only added when it holds an entry; receivers read
    // the attributes of all P2P elements of a frame as one stream, so it may run over
    // several elements of its own.
    wpa_buf *attr = wpa_buf_alloc(3 + MaxServiceInfoAttr);
    if (attr == nullptr) return;
    wpa_buf_put_u8(attr, P2P_ATTR_ADVERTISED_SERVICE);
    // The length is written as 0 here, and put_service_entry patches it after each entry.
    wpa_buf_put_be16(attr, 0);
    size_t entries = 0;
    bool full = false;
    // A wildcard hash in the request adds one entry, with id 0, methods 0 and the wildcard name,
    // when any advertisement has the prefix. One such advertisement is enough, hence the break.
    if (hash_listed(hashes, count, p2p->wild_card_hash)) {
        for (const p2ps_advertisement *adv = p2p->p2ps_adv_list; adv != nullptr; adv = adv->next) {
            if (!has_wildcard_prefix(adv->svc_name)) continue;
            // A failure here sets full, which skips the loop below completely.
            if (put_service_entry(p2p, attr, 0, 0, WildcardService))
                entries++;
            else
                full = true;
            break;
        }
    }
    // Each advertisement whose hash the request lists adds its own entry, in list order, until an
    // entry no longer fits.
    for (const p2ps_advertisement *adv = p2p->p2ps_adv_list; adv != nullptr && !full; adv = adv->next) {
        if (!hash_listed(hashes, count, adv->hash)) continue;
        if (put_service_entry(p2p, attr, adv->id, adv->config_methods, adv->svc_name))
            entries++;
        else if (strlen(adv->svc_name) <= MaxServiceName)
            full = true;
    }
    // An attribute without entries is never sent. One with entries is split over as many P2P
    // elements as it needs.
    if (entries > 0) p2p_buf_add_p2p_elements(buf, wpa_buf_head(attr), wpa_buf_len(attr));
    wpa_buf_free(attr);
}

// Counts the bytes that carry attrs_len attribute bytes in P2P elements: at most 251 per element,
// plus 6 bytes of overhead each. For example, 600 bytes need 3 elements and 618 bytes, and 0 bytes
// still take one 6-byte element.
size_t p2p_p2p_elements_len(size_t attrs_len) {
    const size_t count = attrs_len == 0 ? 1 : (attrs_len + 250) / 251;
    return attrs_len + 6 * count;
}

// When buf lacks room for every element, nothing at all is written. The do-while emits one element
// even for an empty list.
void p2p_buf_add_p2p_elements(wpa_buf *buf, const uint8_t *attrs, size_t len) {
    if (wpa_buf_tailroom(buf) < p2p_p2p_elements_len(len)) return;
    size_t pos = 0;
    do {
        const size_t n = len - pos > 251 ? 251 : len - pos;
        wpa_buf_put_u8(buf, 221);
        // The length byte counts the 4 fixed bytes plus n, so an n of 251 gives 255, the largest
        // value it can hold.
        wpa_buf_put_u8(buf, static_cast<uint8_t>(4 + n));
        wpa_buf_put_data(buf, "\x50\x6f\x9a\x09", 4);
        wpa_buf_put_data(buf, attrs + pos, n);
        pos += n;
    } while (pos < len);
}
