// The group this device owns, on the P2P module's side: SSID and passphrase of a new
// group, the member list with each client's descriptor, the capability the owner
// announces, and the P2P elements of beacons, probe responses and association responses.
#include "wireless/p2p/p2p_group.h"

#include "wireless/core/os.h"
#include "wireless/core/wpabuf.h"
#include "wireless/p2p/p2p_i.h"
#include "wireless/p2p/p2p_peer.h"

#include <cstdlib>
#include <cstring>

// One associated station. Members form a singly linked list, newest first. Each member owns both
// of its buffers, which free_member releases after the member is unlinked.
struct p2p_go_member {
    p2p_go_member *next;
    uint8_t addr[6];     // interface address
    uint8_t dev_addr[6]; // zero when unknown
    wpa_buf *p2p_attrs;  // P2P attributes of its association request
    // Group Info descriptor from client_descriptor, or null. Null descriptors are left out of
    // probe responses, and such members cannot be found by p2p_group_go_discover.
    wpa_buf *client_info;
    // Copied with the descriptor; it stays zero when none was built.
    uint8_t dev_capab;
};

struct p2p_go_group {
    p2p_module *p2p;
    // Owned by the group: p2p_go_group_free frees it.
    p2p_go_group_config *cfg;
    p2p_go_member *members;
    // Compared with cfg->max_clients for the group-limit bit and the beacon refresh.
    unsigned int num_members;
    // Set when beacon content changes. update_elements rebuilds the beacon only while this is set,
    // and clears it.
    int beacon_update;
    // Non-zero from creation until p2p_group_formation_done; announced as the formation capability
    // bit.
    int group_formation;
    // NoA attribute body without its 3-byte header, which put_noa adds.
    wpa_buf *noa;
};

namespace {

constexpr char RandomChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t ProbeRespWork = 500;
constexpr size_t MaxAttrsPerElement = 251; // 255 less the OUI and type
constexpr size_t GroupIdPrefix = 7;        // "DIRECT-"

bool zero_addr(const uint8_t *a) {
    static const uint8_t zero[6] = {};
    return memcmp(a, zero, 6) == 0;
}

void free_member(p2p_go_member *m) {
    wpa_buf_free(m->p2p_attrs);
    wpa_buf_free(m->client_info);
    free(m);
}

// The client information descriptor of a Group Info attribute, from the member's P2P
// attributes: length, device address, interface address, device capability, then its
// Device Info after the device address. Null without Capability and Device Info.
wpa_buf *client_descriptor(const uint8_t *iface_addr, const wpa_buf *attrs, uint8_t *dev_addr,
                           uint8_t *dev_capab) {
    p2p_message msg;
    memset(&msg, 0, sizeof(msg));
    if (attrs == nullptr || p2p_parse_p2p_ie(attrs, &msg) != 0) return nullptr;
    if (msg.capability == nullptr || msg.p2p_device_info == nullptr || msg.p2p_device_info_len < 6 ||
        msg.p2p_device_addr == nullptr)
        return nullptr;
    // Example: a Device Info of 23 bytes gives rest 17 and body 6 + 6 + 1 + 17 = 30, in a 31-byte
    // buffer. The first six Device Info bytes are skipped because the device address is written
    // first. A body over 255 cannot fit the one-byte length. dev_addr and dev_capab are written
    // only on success.
    const size_t rest = msg.p2p_device_info_len - 6;
    const size_t body = 6 + 6 + 1 + rest;
    if (body > 255) return nullptr;
    wpa_buf *ci = wpa_buf_alloc(1 + body);
    if (ci == nullptr) return nullptr;
    wpa_buf_put_u8(ci, static_cast<uint8_t>(body));
    wpa_buf_put_data(ci, msg.p2p_device_addr, 6);
    wpa_buf_put_data(ci, iface_addr, 6);
    wpa_buf_put_u8(ci, msg.capability[0]);
    wpa_buf_put_data(ci, msg.p2p_device_info + 6, rest);
    memcpy(dev_addr, msg.p2p_device_addr, 6);
    *dev_capab = msg.capability[0];
    return ci;
}

// Attribute bytes wrapped into P2P elements of at most 251 attribute bytes each.
wpa_buf *split_into_elements(const uint8_t *data, size_t len) {
    // A length of 0 still yields one empty element. Example: 502 bytes give count 2, a buffer of
    // 514 bytes, and bodies of 251 and 251 bytes. Each element adds a 6-byte header: id 221, a
    // length of 4 + n, and the four fixed bytes.
    const size_t count = len == 0 ? 1 : (len + MaxAttrsPerElement - 1) / MaxAttrsPerElement;
    wpa_buf *out = wpa_buf_alloc(len + count * 6);
    if (out == nullptr) return nullptr;
    size_t pos = 0;
    do {
        const size_t n = len - pos > MaxAttrsPerElement ? MaxAttrsPerElement : len - pos;
        wpa_buf_put_u8(out, 221);
        wpa_buf_put_u8(out, static_cast<uint8_t>(4 + n));
        wpa_buf_put_data(out, "\x50\x6f\x9a\x09", 4);
        wpa_buf_put_data(out, data + pos, n);
        pos += n;
    } while (pos < len);
    return out;
}

// The two length bytes are reserved first and then patched little-endian with the body size. The
// caller must leave 3 plus the body's size in room.
void put_noa(wpa_buf *buf, const wpa_buf *noa) {
    if (noa == nullptr || wpa_buf_len(noa) == 0) return;
    wpa_buf_put_u8(buf, P2P_ATTR_NOTICE_OF_ABSENCE);
    wpa_buf_put_data(buf, "\0\0", 2);
    p2p_put_le16(wpa_buf_mhead(buf) + wpa_buf_len(buf) - 2, static_cast<uint16_t>(wpa_buf_len(noa)));
    wpa_buf_put_buf(buf, noa);
}

// The operator's vendor elements of a frame kind in front of the P2P elements built.
wpa_buf *with_vendor_elems(const p2p_module *p2p, int frame, wpa_buf *elements) {
    // The input is always freed, so an allocation failure returns null and the frame gets no
    // elements.
    const size_t vlen = p2p_vendor_elems_len(p2p, frame);
    if (elements == nullptr || vlen == 0) return elements;
    wpa_buf *out = wpa_buf_alloc(vlen + wpa_buf_len(elements));
    if (out != nullptr) {
        p2p_buf_add_vendor_elems(p2p, out, frame);
        wpa_buf_put_buf(out, elements);
    }
    wpa_buf_free(elements);
    return out;
}

// The probe-response attributes: Capability, NoA, Device Info, and the Group Info with
// every member descriptor that still fits the work buffer.
wpa_buf *probe_resp_elements(p2p_go_group *group) {
    wpa_buf *attrs = wpa_buf_alloc(ProbeRespWork);
    if (attrs == nullptr) return nullptr;
    p2p_buf_add_capability(
        attrs, group->p2p->dev_capab & static_cast<uint8_t>(~P2P_DEV_CAPAB_CLIENT_DISCOVERABILITY),
        p2p_group_capability(group));
    const size_t noa_len = group->noa ? wpa_buf_len(group->noa) : 0;
    // A NoA that does not fit the work buffer is left out of probe responses, even when beacons
    // carry it.
    if (noa_len > 0 && wpa_buf_tailroom(attrs) >= 3 + noa_len) put_noa(attrs, group->noa);
    // The Device Info attribute is far below the work buffer: a 32-byte name and five
    // secondary types at most.
    p2p_buf_add_device_info(attrs, group->p2p, 0);
    // The Group Info length is patched after the loop with the bytes actually written. The first
    // descriptor that does not fit ends the loop, so later members are dropped even if they are
    // smaller. Members without descriptors still produce an empty Group Info.
    if (group->members != nullptr && wpa_buf_tailroom(attrs) >= 3) {
        wpa_buf_put_u8(attrs, P2P_ATTR_GROUP_INFO);
        uint8_t *len = static_cast<uint8_t *>(wpa_buf_put(attrs, 2));
        size_t used = 0;
        for (p2p_go_member *m = group->members; m; m = m->next) {
            if (m->client_info == nullptr) continue;
            if (wpa_buf_tailroom(attrs) < wpa_buf_len(m->client_info)) break;
            wpa_buf_put_buf(attrs, m->client_info);
            used += wpa_buf_len(m->client_info);
        }
        p2p_put_le16(len, static_cast<uint16_t>(used));
        p2p_dbg(group->p2p, "* P2P Group Info");
    }
    wpa_buf *out = split_into_elements(wpa_buf_head(attrs), wpa_buf_len(attrs));
    wpa_buf_free(attrs);
    return with_vendor_elems(group->p2p, VENDOR_ELEM_PROBE_RESP_P2P_GO, out);
}

// The beacon's P2P element after the operator's vendor elements for beacons: Capability,
// Device ID and the NoA when one is set.
wpa_buf *beacon_element(p2p_go_group *group) {
    const size_t noa_len = group->noa ? wpa_buf_len(group->noa) : 0;
    // The beacon builds a single element, so a NoA over this bound yields a null beacon.
    if (noa_len > 255 - 4 - 5 - 9 - 3) return nullptr;
    wpa_buf *ie = wpa_buf_alloc(257 + p2p_vendor_elems_len(group->p2p, VENDOR_ELEM_BEACON_P2P_GO));
    if (ie == nullptr) return nullptr;
    p2p_buf_add_vendor_elems(group->p2p, ie, VENDOR_ELEM_BEACON_P2P_GO);
    uint8_t *len = p2p_buf_add_ie_hdr(ie);
    p2p_buf_add_capability(
        ie, group->p2p->dev_capab & static_cast<uint8_t>(~P2P_DEV_CAPAB_CLIENT_DISCOVERABILITY),
        p2p_group_capability(group));
    p2p_buf_add_device_id(ie, group->p2p->cfg->dev_addr);
    put_noa(ie, group->noa);
    p2p_buf_update_ie_hdr(ie, len);
    return ie;
}

void update_elements(p2p_go_group *group) {
    wpa_buf *beacon = nullptr;
    // The flag is cleared even if building fails. The hook receives both buffers, the beacon
    // possibly null; without a hook both are freed here.
    if (group->beacon_update) {
        beacon = beacon_element(group);
        group->beacon_update = 0;
    }
    wpa_buf *probe = probe_resp_elements(group);
    if (group->cfg->ie_update)
        group->cfg->ie_update(group->cfg->cb_ctx, beacon, probe);
    else {
        wpa_buf_free(beacon);
        wpa_buf_free(probe);
    }
}

// The last entry is moved into the vacated slot, so the order of groups is not kept. An empty
// array is freed to match the realloc from null in p2p_go_group_new.
void remove_from_module(p2p_go_group *group) {
    p2p_module *p2p = group->p2p;
    for (int i = 0; i < p2p->num_groups; i++) {
        if (p2p->groups[i] != group) continue;
        p2p->groups[i] = p2p->groups[p2p->num_groups - 1];
        p2p->num_groups--;
        break;
    }
    if (p2p->num_groups == 0) {
        free(p2p->groups);
        p2p->groups = nullptr;
    }
}

} // namespace

// out needs len + 1 bytes. Rejected bytes cost extra rounds of 16. A failing random source returns
// -1 with out partly written.
int p2p_random_text(char *out, size_t len) {
    // Rejection keeps every character equally likely: 248 is the largest multiple of 62
    // below 256.
    const size_t n = sizeof(RandomChars) - 1;
    size_t i = 0;
    while (i < len) {
        uint8_t r[16];
        if (os_get_random(r, sizeof(r)) != 0) return -1;
        for (size_t k = 0; k < sizeof(r) && i < len; k++)
            if (r[k] < 256 - 256 % n) out[i++] = RandomChars[r[k] % n];
    }
    out[len] = '\0';
    return 0;
}

// Example: a 30-character dev_name with a postfix of 5 is cut to 20, giving ssid_len 7 + 20 + 5 =
// 32. With neither name nor postfix, two random characters give ssid_len 9.
int p2p_make_group_ssid(p2p_module *p2p, uint8_t *ssid, size_t *ssid_len) {
    const p2p_module_config *cfg = p2p->cfg;
    memcpy(ssid, "DIRECT-", GroupIdPrefix);
    size_t pos = GroupIdPrefix;
    size_t postfix =
        cfg->ssid_postfix_len > P2P_MAX_SSID_POSTFIX ? P2P_MAX_SSID_POSTFIX : cfg->ssid_postfix_len;
    size_t name = cfg->dev_name != nullptr ? strlen(cfg->dev_name) : 0;
    if (name > 25 - postfix) name = 25 - postfix;
    if (name == 0 && postfix == 0) {
        char two[3];
        if (p2p_random_text(two, 2) != 0) return -1;
        memcpy(ssid + pos, two, 2);
        *ssid_len = pos + 2;
        return 0;
    }
    memcpy(ssid + pos, cfg->dev_name, name);
    pos += name;
    memcpy(ssid + pos, cfg->ssid_postfix, postfix);
    *ssid_len = pos + postfix;
    return 0;
}

// Either path clears ssid_set, so the next group gets a new SSID. A configured passphrase length
// outside 8 to P2P_MAX_PASSPHRASE falls back to 8, and params->passphrase needs that length plus
// one.
int p2p_go_params(p2p_module *p2p, p2p_group_params *params) {
    if (p2p->ssid_set) {
        memcpy(params->ssid, p2p->ssid, p2p->ssid_len);
        params->ssid_len = p2p->ssid_len;
    } else if (p2p_make_group_ssid(p2p, params->ssid, &params->ssid_len) != 0) {
        return -1;
    }
    p2p->ssid_set = 0;
    unsigned int len = p2p->cfg->passphrase_len;
    if (len < 8 || len > P2P_MAX_PASSPHRASE) len = 8;
    return p2p_random_text(params->passphrase, len);
}

// Example: persistent_group 2, three members and max_clients 3 set the owner, persistent,
// reconnect and limit bits. A max_clients of 0 always sets the limit bit.
uint8_t p2p_group_capability(const p2p_go_group *group) {
    uint8_t capab = P2P_GROUP_CAPAB_GROUP_OWNER;
    if (group->cfg->persistent_group) {
        capab |= P2P_GROUP_CAPAB_PERSISTENT_GROUP;
        if (group->cfg->persistent_group == 2) capab |= P2P_GROUP_CAPAB_PERSISTENT_RECONN;
    }
    if (group->p2p->cross_connect) capab |= P2P_GROUP_CAPAB_CROSS_CONN;
    if (group->group_formation) capab |= P2P_GROUP_CAPAB_GROUP_FORMATION;
    if (group->p2p->cfg->p2p_intra_bss) capab |= P2P_GROUP_CAPAB_INTRA_BSS_DIST;
    if (group->num_members >= group->cfg->max_clients) capab |= P2P_GROUP_CAPAB_GROUP_LIMIT;
    if (group->cfg->ip_addr_alloc) capab |= P2P_GROUP_CAPAB_IP_ADDR_ALLOCATION;
    return capab;
}

// The array grows before the group is allocated. A failed allocation leaves it one slot larger but
// still consistent, and it is freed only when no group is left. A new group builds its elements at
// once and reports idle, since it has no members.
p2p_go_group *p2p_go_group_new(p2p_module *p2p, p2p_go_group_config *config) {
    auto *grown = static_cast<p2p_go_group **>(
        realloc(p2p->groups, (static_cast<size_t>(p2p->num_groups) + 1) * sizeof(p2p_go_group *)));
    if (grown == nullptr) return nullptr;
    p2p->groups = grown;
    auto *group = static_cast<p2p_go_group *>(calloc(1, sizeof(p2p_go_group)));
    if (group == nullptr) {
        if (p2p->num_groups == 0) {
            free(p2p->groups);
            p2p->groups = nullptr;
        }
        return nullptr;
    }
    p2p->groups[p2p->num_groups++] = group;
    group->p2p = p2p;
    group->cfg = config;
    group->group_formation = 1;
    group->beacon_update = 1;
    update_elements(group);
    if (config->idle_update) config->idle_update(config->cb_ctx, 1);
    return group;
}

void p2p_go_group_free(p2p_go_group *group) {
    if (group == nullptr) return;
    remove_from_module(group);
    while (p2p_go_member *m = group->members) {
        group->members = m->next;
        free_member(m);
    }
    free(group->cfg);
    wpa_buf_free(group->noa);
    free(group);
}

namespace {

// The client becomes a known P2P peer from its association's P2P attributes, put back
// into P2P elements of at most 251 attribute bytes each as the peer table reads them.
void register_client_as_peer(p2p_go_group *group, const uint8_t *addr, const wpa_buf *p2p_attrs) {
    const size_t len = wpa_buf_len(p2p_attrs);
    if (len == 0) return;
    // Example: 300 attribute bytes give elements of 251 and 49 bytes, 312 bytes in all, which is
    // exactly len + (300 / 251 + 1) * 6.
    const size_t chunk = 251;
    wpa_buf *ies = wpa_buf_alloc(len + (len / chunk + 1) * 6);
    if (ies == nullptr) return;
    const uint8_t *pos = wpa_buf_head(p2p_attrs);
    for (size_t left = len; left > 0;) {
        const size_t n = left < chunk ? left : chunk;
        static const uint8_t hdr[] = {0x50, 0x6f, 0x9a, 0x09};
        wpa_buf_put_u8(ies, 221);
        wpa_buf_put_u8(ies, static_cast<uint8_t>(4 + n));
        wpa_buf_put_data(ies, hdr, sizeof(hdr));
        wpa_buf_put_data(ies, pos, n);
        pos += n;
        left -= n;
    }
    p2p_peer_from_scan(group->p2p, addr, group->cfg->freq, nullptr, 0, wpa_buf_head(ies), wpa_buf_len(ies),
                       0);
    wpa_buf_free(ies);
}

} // namespace

// The peer is registered before the member allocation, which may still fail. A re-associating
// address replaces its old entry, so num_members counts each address once. Reaching max_clients
// flags the beacon, and the first member ends idle.
int p2p_group_member_joined(p2p_go_group *group, const uint8_t *addr, const wpa_buf *p2p_attrs) {
    if (group == nullptr) return -1;
    if (p2p_attrs != nullptr) register_client_as_peer(group, addr, p2p_attrs);
    auto *m = static_cast<p2p_go_member *>(calloc(1, sizeof(p2p_go_member)));
    if (m == nullptr) return -1;
    memcpy(m->addr, addr, 6);
    if (p2p_attrs != nullptr) {
        m->p2p_attrs = wpa_buf_dup(p2p_attrs);
        if (m->p2p_attrs == nullptr) {
            free(m);
            return -1;
        }
        // A null descriptor leaves dev_addr zero, which the lookups treat as unknown.
        m->client_info = client_descriptor(addr, m->p2p_attrs, m->dev_addr, &m->dev_capab);
    }
    // A station associating again replaces its older entry.
    for (p2p_go_member **pp = &group->members; *pp; pp = &(*pp)->next) {
        if (memcmp((*pp)->addr, addr, 6) != 0) continue;
        p2p_go_member *old = *pp;
        *pp = old->next;
        free_member(old);
        group->num_members--;
        break;
    }
    m->next = group->members;
    group->members = m;
    group->num_members++;
    p2p_dbg(
        group->p2p,
        "Add client %02x:%02x:%02x:%02x:%02x:%02x to group (p2p=%d wfd=%d client_info=%d); num_members=%u/%u",
        addr[0], addr[1], addr[2], addr[3], addr[4], addr[5], m->p2p_attrs ? 1 : 0, 0, m->client_info ? 1 : 0,
        group->num_members, group->cfg->max_clients);
    if (group->num_members == group->cfg->max_clients) group->beacon_update = 1;
    update_elements(group);
    if (group->num_members == 1 && group->cfg->idle_update) group->cfg->idle_update(group->cfg->cb_ctx, 0);
    return 0;
}

// An unknown address changes and rebuilds nothing. Leaving a full group flags the beacon so the
// limit bit clears, and the last member leaving reports idle.
void p2p_group_member_left(p2p_go_group *group, const uint8_t *addr) {
    if (group == nullptr) return;
    for (p2p_go_member **pp = &group->members; *pp; pp = &(*pp)->next) {
        if (memcmp((*pp)->addr, addr, 6) != 0) continue;
        p2p_go_member *m = *pp;
        *pp = m->next;
        free_member(m);
        const bool was_full = group->num_members == group->cfg->max_clients;
        group->num_members--;
        p2p_dbg(group->p2p, "Remove client %02x:%02x:%02x:%02x:%02x:%02x from group; num_members=%u/%u",
                addr[0], addr[1], addr[2], addr[3], addr[4], addr[5], group->num_members,
                group->cfg->max_clients);
        if (was_full) group->beacon_update = 1;
        update_elements(group);
        if (group->num_members == 0 && group->cfg->idle_update)
            group->cfg->idle_update(group->cfg->cb_ctx, 1);
        return;
    }
}

void p2p_group_formation_done(p2p_go_group *group) {
    if (group == nullptr) return;
    group->group_formation = 0;
    group->beacon_update = 1;
    update_elements(group);
}

// A null group gives an element without vendor elements. Status 0 adds no Status attribute.
wpa_buf *p2p_group_make_assoc_response_ie(p2p_go_group *group, uint8_t status) {
    const p2p_module *p2p = group != nullptr ? group->p2p : nullptr;
    const size_t vlen = p2p != nullptr ? p2p_vendor_elems_len(p2p, VENDOR_ELEM_P2P_ASSOC_RESP) : 0;
    wpa_buf *ie = wpa_buf_alloc(16 + vlen);
    if (ie == nullptr) return nullptr;
    if (p2p != nullptr) p2p_buf_add_vendor_elems(p2p, ie, VENDOR_ELEM_P2P_ASSOC_RESP);
    uint8_t *len = p2p_buf_add_ie_hdr(ie);
    if (status != 0) p2p_buf_add_status(ie, status);
    p2p_buf_update_ie_hdr(ie, len);
    return ie;
}

void p2p_group_set_noa(p2p_go_group *group, const uint8_t *noa, size_t len) {
    if (group == nullptr) return;
    wpa_buf_free(group->noa);
    group->noa = nullptr;
    // Two bytes of index and CTWindow, then 13-byte descriptors: a handful at most.
    if (noa != nullptr && len > 0 && len <= 2 + 4 * 13) group->noa = wpa_buf_alloc_copy(noa, len);
    // Flagged even when the NoA was dropped, so a cleared or oversized schedule removes the
    // attribute from beacons as well.
    group->beacon_update = 1;
    update_elements(group);
}

const uint8_t *p2p_group_member_iface_addr(const p2p_go_group *group, const uint8_t *dev_addr) {
    // A zero address is refused because members with no known device address hold zeros and would
    // match it.
    if (group == nullptr || zero_addr(dev_addr)) return nullptr;
    for (const p2p_go_member *m = group->members; m; m = m->next)
        if (memcmp(m->dev_addr, dev_addr, 6) == 0) return m->addr;
    return nullptr;
}

const uint8_t *p2p_group_member_device_addr(const p2p_go_group *group, const uint8_t *iface_addr) {
    if (group == nullptr) return nullptr;
    for (const p2p_go_member *m = group->members; m; m = m->next)
        if (memcmp(m->addr, iface_addr, 6) == 0) return zero_addr(m->dev_addr) ? nullptr : m->dev_addr;
    return nullptr;
}

unsigned int p2p_group_member_count(const p2p_go_group *group) {
    return group ? group->num_members : 0;
}

int p2p_group_is_full(const p2p_go_group *group) {
    // A null group counts as full.
    if (group == nullptr) return 1;
    return group->num_members >= group->cfg->max_clients;
}

int p2p_group_has_client(const p2p_go_group *group, const uint8_t *dev_addr) {
    return p2p_group_member_iface_addr(group, dev_addr) != nullptr;
}

const uint8_t *p2p_group_iface_addr(const p2p_go_group *group) {
    return group ? group->cfg->interface_addr : nullptr;
}

int p2p_group_go_discover(p2p_go_group *group, const uint8_t *dev_id, const uint8_t *searcher,
                          unsigned int freq) {
    (void)searcher;
    const p2p_go_member *m = group->members;
    // Only members with a descriptor can match, since only those have a device address set.
    while (m != nullptr && !(m->client_info != nullptr && memcmp(m->dev_addr, dev_id, 6) == 0))
        m = m->next;
    const uint8_t *own = group->cfg->interface_addr;
    if (m == nullptr) {
        p2p_dbg(group->p2p, "Requested client was not in this group %02x:%02x:%02x:%02x:%02x:%02x", own[0],
                own[1], own[2], own[3], own[4], own[5]);
        return -1;
    }
    if (!(m->dev_capab & P2P_DEV_CAPAB_CLIENT_DISCOVERABILITY)) {
        p2p_dbg(group->p2p, "Requested client does not support client discoverability");
        return -1;
    }
    // A P2P action frame (category 127), GO Discoverability Request, dialog token 0.
    static const uint8_t req[] = {127, 0x50, 0x6f, 0x9a, 0x09, 3, 0};
    // Set before the send and reset if the send fails.
    group->p2p->pending_action_state = P2P_PENDING_GO_DISC_REQ;
    if (p2p_send_action(group->p2p, freq, m->addr, own, own, req, sizeof(req), 200) < 0) {
        p2p_dbg(group->p2p, "Failed to send Action frame");
        group->p2p->pending_action_state = P2P_NO_PENDING_ACTION;
        return -1;
    }
    return 0;
}

int p2p_group_id_matches(const p2p_go_group *group, const uint8_t *group_id, size_t group_id_len) {
    if (group == nullptr || group_id == nullptr || group_id_len < 6) return 0;
    // A group ID is the 6-byte device address followed by the SSID. Example: 15 bytes compare 6
    // with the module's address and 9 with an SSID of exactly 9 bytes.
    const size_t ssid_len = group_id_len - 6;
    return memcmp(group_id, group->p2p->cfg->dev_addr, 6) == 0 && ssid_len == group->cfg->ssid_len &&
           memcmp(group_id + 6, group->cfg->ssid, ssid_len) == 0;
}

int p2p_group_is_group_id_match(const p2p_go_group *group, const uint8_t *group_id, size_t group_id_len) {
    return p2p_group_id_matches(group, group_id, group_id_len);
}

namespace {

// A requested device type names a device type: the same eight bytes, or the same category
// with OUI and sub-category zero (any device of the category).
bool dev_type_matches(const uint8_t *requested, const uint8_t *type) {
    if (memcmp(requested, type, 8) == 0) return true;
    static const uint8_t zero[6] = {};
    return memcmp(requested, type, 2) == 0 && memcmp(requested + 2, zero, 6) == 0;
}

// A member's descriptor lists one of the requested types as its primary or secondary type.
bool member_matches_types(const p2p_go_member *m, const uint8_t *wps, size_t wps_len) {
    // Length, two addresses, capability, config methods, primary type, secondary count.
    constexpr size_t PriType = 1 + 6 + 6 + 1 + 2;
    constexpr size_t MinLen = PriType + 8 + 1;
    if (m->client_info == nullptr || wpa_buf_len(m->client_info) < MinLen) return false;
    const uint8_t *ci = wpa_buf_head(m->client_info);
    const size_t ci_len = wpa_buf_len(m->client_info);
    const uint8_t *pri = ci + PriType;
    size_t num_sec = ci[PriType + 8];
    // The primary type sits at bytes 16 to 23, the count at byte 24, and the secondaries from byte
    // 25. The count is clamped: ci_len 41 with a count of 3 allows (41 - 25) / 8 = 2.
    if (num_sec > (ci_len - MinLen) / 8) num_sec = (ci_len - MinLen) / 8;
    const uint8_t *sec = ci + MinLen;
    // Big-endian type and length pairs are read in turn, and a length that runs past the end stops
    // the walk. Only 8-byte attributes of type 0x106a are compared.
    for (size_t pos = 0; pos + 4 <= wps_len;) {
        const uint16_t type = static_cast<uint16_t>(wps[pos] << 8 | wps[pos + 1]);
        const uint16_t len = static_cast<uint16_t>(wps[pos + 2] << 8 | wps[pos + 3]);
        pos += 4;
        if (len > wps_len - pos) break;
        if (type == 0x106a && len == 8) {
            if (dev_type_matches(wps + pos, pri)) return true;
            for (size_t i = 0; i < num_sec; i++)
                if (dev_type_matches(wps + pos, sec + 8 * i)) return true;
        }
        pos += len;
    }
    return false;
}

} // namespace

int p2p_group_matches_requested_type(p2p_go_group *group, const wpa_buf *wps) {
    // A null group or null attributes also count as a match.
    if (group == nullptr || wps == nullptr) return 1;
    // Own types, no Requested Device Type at all, or WPS attributes that do not parse:
    // the request names nothing this group could fail.
    if (p2p_match_requested_dev_type(group->p2p, wps)) return 1;
    for (const p2p_go_member *m = group->members; m; m = m->next)
        if (member_matches_types(m, wpa_buf_head(wps), wpa_buf_len(wps))) return 1;
    return 0;
}

int p2p_group_matches_device_id(p2p_go_group *group, const wpa_buf *p2p_attrs) {
    if (group == nullptr || p2p_attrs == nullptr) return 1;
    p2p_message msg;
    memset(&msg, 0, sizeof(msg));
    // Unparsable attributes count as a match. So does a missing Device ID, since match starts at
    // 1.
    if (p2p_parse_p2p_ie(p2p_attrs, &msg) != 0) return 1;
    int match = 1;
    if (msg.device_id != nullptr) {
        match = memcmp(msg.device_id, group->p2p->cfg->dev_addr, 6) == 0;
        // Members with no known device address are skipped.
        for (const p2p_go_member *m = group->members; m && !match; m = m->next)
            if (!zero_addr(m->dev_addr) && memcmp(msg.device_id, m->dev_addr, 6) == 0) match = 1;
    }
    p2p_parse_free(&msg);
    return match;
}

int p2p_group_common_freqs(p2p_go_group *group, int *freqs, unsigned int *num) {
    if (group == nullptr || freqs == nullptr || num == nullptr) return -1;
    p2p_channels common = group->p2p->cfg->channels;
    p2p_channels_dump(group->p2p, "Group common freqs before iterating members", &common);
    for (const p2p_go_member *m = group->members; m; m = m->next) {
        const p2p_peer *peer = p2p_peer_get(group->p2p, m->dev_addr);
        // Members without a peer entry, or with an empty list, do not narrow the set.
        if (peer == nullptr || peer->channels.reg_classes == 0) continue;
        p2p_channels res;
        p2p_channels_intersect(&common, &peer->channels, &res);
        common = res;
    }
    p2p_channels_dump(group->p2p, "Group common channels", &common);
    // *num is the capacity of freqs on entry and the count written on return.
    memset(freqs, 0, *num * sizeof(int));
    *num = p2p_channels_to_freqs(&common, freqs, *num);
    return 0;
}

uint8_t p2p_group_presence_request(p2p_go_group *group, const uint8_t *client_iface_addr, const uint8_t *,
                                   size_t) {
    constexpr uint8_t UnableToAccommodate = 5;
    const p2p_go_member *m = group->members;
    while (m != nullptr && memcmp(m->addr, client_iface_addr, 6) != 0)
        m = m->next;
    // Unknown clients and members without a descriptor are both refused.
    if (m == nullptr || m->client_info == nullptr) {
        p2p_dbg(group->p2p, "Client was not in this group");
        return UnableToAccommodate;
    }
    // What the client asks for is not negotiated: an absence schedule already advertised
    // (or one that cannot be read) cannot take it, none leaves the client free.
    uint8_t curr[50];
    const p2p_hooks &h = group->p2p->cfg->hooks;
    // A missing group_noa hook counts as a failed fetch.
    const int curr_len = h.group_noa != nullptr ? h.group_noa(group->p2p->cfg->cb_ctx,
                                                              group->cfg->interface_addr, curr, sizeof(curr))
                                                : -1;
    if (curr_len < 0) {
        p2p_dbg(group->p2p, "Failed to fetch current NoA");
        return UnableToAccommodate;
    }
    if (curr_len > 0) return UnableToAccommodate;
    p2p_dbg(group->p2p, "No NoA being advertized");
    return 0;
}
