// The P2P peer table: adding with eviction of the oldest, freeing, ageing, the update rules
// for scan results and probe requests, the group-info clients of a group owner, and the
// lookup used by the peer listings.
#include "wireless/p2p/p2p_peer.h"

#include "wireless/core/eloop.h"
#include "wireless/core/text.h"
#include "wireless/core/wpabuf.h"
#include "wireless/p2p/p2p_group.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Seconds after last_seen before an entry may expire. The test in p2p_expire_stale_peers is
// last_seen.sec + 60 >= now.sec, so an entry seen at second 100 survives up to second 160 and goes
// at 161.
constexpr int P2P_PEER_EXPIRATION_AGE = 60;

// Expands a six-byte address into six arguments for the %02x:…:%02x formats used in the debug
// lines and the peer listing.
#define MAC_ARGS(a) (a)[0], (a)[1], (a)[2], (a)[3], (a)[4], (a)[5]

bool addr_eq(const uint8_t *a, const uint8_t *b) {
    return memcmp(a, b, 6) == 0;
}

bool addr_zero(const uint8_t *a) {
    static const uint8_t zero[6] = {};
    return addr_eq(a, zero);
}

// Strict ordering on (sec, usec). Equal times are not "before", so a frame stamped exactly at
// last_seen still updates the entry.
bool before(const os_reltime &a, const os_reltime &b) {
    return a.sec < b.sec || (a.sec == b.sec && a.usec < b.usec);
}

// Copies a WPS text attribute into a field of size cap (with its terminator) when it fits.
void copy_text(char *field, size_t cap, const uint8_t *text, size_t len) {
    // A missing or too long text leaves the field as it was instead of truncating. With cap 33, a
    // 32-byte text fits (32 bytes plus the terminator), but a 33-byte one is dropped.
    if (text == nullptr || len >= cap) return;
    memcpy(field, text, len);
    field[len] = '\0';
}

// Each pointer is reset after freeing, so the info block stays usable for a later refill and a
// second call frees nothing twice.
void free_info_bufs(p2p_peer_info *info) {
    for (wpa_buf *&b : info->wps_vendor_ext) {
        wpa_buf_free(b);
        b = nullptr;
    }
    wpa_buf_free(info->p2p_attrs);
    info->p2p_attrs = nullptr;
    wpa_buf_free(info->vendor_elems);
    info->vendor_elems = nullptr;
    wpa_buf_free(info->p2ps_instance);
    info->p2ps_instance = nullptr;
}

bool social(int freq) {
    // The three frequencies tested here are the ones a peer's listen_freq is checked against
    // before a device with no known config methods is held back from reporting.
    return freq == 2412 || freq == 2437 || freq == 2462;
}

// The vendor elements that are not WPS/WMM (00-50-F2 1, 2, 4) nor P2P/WFD (50-6F-9A 9, 10).
void take_vendor_elems(p2p_peer *peer, const uint8_t *ies, size_t len) {
    // The stored list is rebuilt from scratch on every call, so elements a peer stops sending
    // disappear.
    wpa_buf_free(peer->info.vendor_elems);
    peer->info.vendor_elems = nullptr;
    const uint8_t *pos = ies, *end = ies + len;
    // Walks id/length/body elements and stops at the first one whose declared length runs past the
    // end. A truncated tail is ignored, not partly copied.
    while (end - pos >= 2 && pos[1] <= end - pos - 2) {
        const uint8_t id = pos[0], elen = pos[1];
        // Only vendor-specific elements (id 221) with more than two body bytes are considered. A
        // three-byte body has no full OUI-plus-type and is kept without the type check.
        if (id == 221 && elen > 2) {
            const uint8_t *b = pos + 2;
            bool skip = false;
            if (elen > 3) {
                // OUI and type read big-endian. Bytes 50 6F 9A 09 give 0x506f9a09, which is in the
                // skip list.
                const uint32_t oui_type =
                    static_cast<uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | static_cast<uint32_t>(b[3]);
                skip = oui_type == 0x0050f201 || oui_type == 0x0050f202 || oui_type == 0x0050f204 ||
                       oui_type == 0x506f9a09 || oui_type == 0x506f9a0a;
            }
            if (!skip) {
                // The whole element, header included (2 + elen bytes), is appended only when
                // growing the buffer succeeds. Otherwise that element is left out and the walk
                // goes on.
                if (wpa_buf_resize(&peer->info.vendor_elems, 2u + elen) == 0)
                    wpa_buf_put_data(peer->info.vendor_elems, pos, 2u + elen);
            }
        }
        pos += 2 + elen;
    }
}

void report(p2p_module *p2p, p2p_peer *peer) {
    // The last argument tells the hook whether this is the first report ever.
    // P2P_DEV_REPORTED_ONCE is cleared by none of the functions here, while P2P_DEV_REPORTED is
    // reset by p2p_peers_clear_reported.
    if (p2p->cfg->hooks.device_found != nullptr)
        p2p->cfg->hooks.device_found(p2p->cfg->cb_ctx, peer->info.p2p_device_addr, &peer->info,
                                     !(peer->flags & P2P_DEV_REPORTED_ONCE));
    peer->flags |= P2P_DEV_REPORTED | P2P_DEV_REPORTED_ONCE;
    // Marks that the service instance was part of a report, so a later unchanged scan need not
    // report again just because p2ps_instance is set.
    if (peer->info.p2ps_instance != nullptr) peer->flags |= P2P_DEV_P2PS_REPORTED;
}

// The clients a group owner lists in its group info. Adding a client can evict the oldest
// entry; the owner's own record, which the caller goes on updating, is never that entry.
void add_group_clients(p2p_module *p2p, const p2p_peer *owner, const uint8_t *go_iface_addr, int freq,
                       const os_reltime *rx_time, const p2p_message *msg) {
    const uint8_t *go_dev_addr = owner->info.p2p_device_addr;
    p2p_group_info info;
    // Nothing is changed when the group info does not parse, so memberships recorded from an
    // earlier frame stay.
    if (p2p_group_info_parse(msg->group_info, msg->group_info_len, &info) < 0) return;
    // Every peer that was recorded as a member of this owner is unmarked first. Only the clients
    // listed now are marked again below, so clients that left the group lose their membership.
    for (p2p_peer *p = p2p->peers; p; p = p->next) {
        if (addr_eq(p->member_in_go_dev, go_dev_addr)) {
            memset(p->member_in_go_dev, 0, 6);
            memset(p->member_in_go_iface, 0, 6);
        }
    }
    for (unsigned int c = 0; c < info.num_clients; c++) {
        const p2p_client_info *cli = &info.client[c];
        // This device itself may appear in the owner's client list. It gets no peer entry.
        if (addr_eq(cli->p2p_device_addr, p2p->cfg->dev_addr)) continue;
        p2p_peer *peer = p2p_peer_get(p2p, cli->p2p_device_addr);
        // The group-info data overwrites the peer's details only when the entry is new or was
        // built from weaker sources (group info or probe request alone). A peer known from its own
        // frames keeps its own data.
        const bool fill =
            peer == nullptr || (peer->flags & (P2P_DEV_GROUP_CLIENT_ONLY | P2P_DEV_PROBE_REQ_ONLY));
        bool is_new = false;
        if (peer == nullptr) {
            // Passing owner as the record to keep means making room for this client cannot free
            // the owner record that the scan path goes on using.
            peer = p2p_peer_add(p2p, cli->p2p_device_addr, owner);
            if (peer == nullptr) continue;
            peer->flags |= P2P_DEV_GROUP_CLIENT_ONLY;
            is_new = true;
        }
        if (fill) {
            memcpy(peer->info.device_name, cli->dev_name, cli->dev_name_len);
            // The name is terminated at the client's stated length.
            peer->info.device_name[cli->dev_name_len] = '\0';
            peer->info.dev_capab = cli->dev_capab;
            peer->info.config_methods = cli->config_methods;
            memcpy(peer->info.pri_dev_type, cli->pri_dev_type, 8);
            size_t n = static_cast<size_t>(cli->num_sec_dev_types) * 8;
            // The secondary types are capped at the field size. For example, 3 types give 24
            // bytes, which are copied whole if the field holds at least that.
            if (n > sizeof(peer->info.wps_sec_dev_type_list)) n = sizeof(peer->info.wps_sec_dev_type_list);
            memcpy(peer->info.wps_sec_dev_type_list, cli->sec_dev_types, n);
            peer->info.wps_sec_dev_type_list_len = n;
        } else {
            // For a peer known from its own frames, only the client-discoverability bit is taken
            // from the owner, the one bit that p2p_peer_update_info leaves to group info.
            peer->info.dev_capab =
                static_cast<uint8_t>((peer->info.dev_capab & ~P2P_DEV_CAPAB_CLIENT_DISCOVERABILITY) |
                                     (cli->dev_capab & P2P_DEV_CAPAB_CLIENT_DISCOVERABILITY));
        }
        peer->flags &= ~P2P_DEV_PROBE_REQ_ONLY;
        // A new client takes the owner's frequency as its operating frequency and is reported at
        // once. Existing entries get no new report from here.
        if (is_new) {
            peer->oper_freq = freq;
            report(p2p, peer);
        }
        memcpy(peer->interface_addr, cli->p2p_interface_addr, 6);
        peer->last_seen = *rx_time;
        memcpy(peer->member_in_go_dev, go_dev_addr, 6);
        memcpy(peer->member_in_go_iface, go_iface_addr, 6);
        // Lets p2p_peer_from_scan accept a slightly older frame from this peer, since its
        // last_seen now comes from the owner's frame.
        peer->flags |= P2P_DEV_LAST_SEEN_AS_GROUP_CLIENT;
    }
}

int listen_channel_freq(const uint8_t *lc) {
    // The listen channel attribute holds a three-byte country, then the operating class at byte 3
    // and the channel at byte 4. Without the attribute the result is -1.
    return lc != nullptr ? p2p_channel_to_freq(lc[3], lc[4]) : -1;
}

} // namespace

p2p_peer *p2p_peer_get(p2p_module *p2p, const uint8_t *addr) {
    // Linear search on the P2P device address, which is unique in the table because p2p_peer_add
    // returns an existing entry instead of adding a second one.
    for (p2p_peer *p = p2p->peers; p; p = p->next)
        if (addr_eq(p->info.p2p_device_addr, addr)) return p;
    return nullptr;
}

p2p_peer *p2p_peer_get_by_iface(p2p_module *p2p, const uint8_t *addr) {
    // Returns the first entry whose interface address matches. Entries never given one keep the
    // zeroed address from calloc.
    for (p2p_peer *p = p2p->peers; p; p = p->next)
        if (addr_eq(p->interface_addr, addr)) return p;
    return nullptr;
}

// Returns the existing entry when the address is already known, so callers can use this as
// get-or-create.
p2p_peer *p2p_peer_add(p2p_module *p2p, const uint8_t *addr, const p2p_peer *keep) {
    p2p_peer *peer = p2p_peer_get(p2p, addr);
    if (peer != nullptr) return peer;
    // The oldest entry makes room, but never the record the caller still holds.
    size_t count = 0;
    p2p_peer *oldest = nullptr;
    // The count includes keep, but keep is never chosen as oldest. With max_peers 2, A seen at t=5
    // and keep B seen at t=1, A is evicted even though B is older.
    for (p2p_peer *p = p2p->peers; p; p = p->next) {
        count++;
        if (p == keep) continue;
        if (oldest == nullptr || before(p->last_seen, oldest->last_seen)) oldest = p;
    }
    if (count >= p2p->cfg->max_peers) {
        // A full table whose only entry is the protected one cannot make room, so adding fails.
        if (oldest == nullptr) return nullptr;
        p2p_dbg(p2p, "Remove oldest peer entry to make room for a new peer");
        // Freeing here can fire the device_lost hook and clear negotiation pointers, as
        // p2p_peer_free does for any entry.
        p2p_peer_free(p2p, oldest);
    }
    // calloc leaves every field zero. That includes last_seen, flags and interface_addr, which the
    // callers then fill in.
    peer = static_cast<p2p_peer *>(calloc(1, sizeof(*peer)));
    if (peer == nullptr) return nullptr;
    memcpy(peer->info.p2p_device_addr, addr, 6);
    // New entries go to the head of the list, which is the order that p2p_peer_lookup_or_next
    // walks.
    peer->next = p2p->peers;
    p2p->peers = peer;
    return peer;
}

void p2p_peer_free(p2p_module *p2p, p2p_peer *peer) {
    // Unlinks through a pointer to the link, so removing the head and removing a middle entry are
    // the same step.
    for (p2p_peer **pp = &p2p->peers; *pp; pp = &(*pp)->next) {
        if (*pp == peer) {
            *pp = peer->next;
            break;
        }
    }
    // A negotiation with the peer cannot go on without it.
    if (p2p->go_neg_peer == peer) p2p_go_neg_failed(p2p, -1);
    // Clears every module pointer that refers to this entry before the memory goes, so none is
    // left dangling.
    if (p2p->invite_peer == peer) p2p->invite_peer = nullptr;
    if (p2p->sd_peer == peer) p2p->sd_peer = nullptr;
    if (p2p->last_p2p_find_oper == peer) p2p->last_p2p_find_oper = nullptr;
    // device_lost is called only for peers that were reported at least once, matching the
    // device_found calls made in report.
    if ((peer->flags & P2P_DEV_REPORTED_ONCE) && p2p->cfg->hooks.device_lost != nullptr)
        p2p->cfg->hooks.device_lost(p2p->cfg->cb_ctx, peer->info.p2p_device_addr);
    free_info_bufs(&peer->info);
    wpa_buf_free(peer->go_neg_conf);
    free(peer);
}

void p2p_peer_flush(p2p_module *p2p) {
    // Frees the head repeatedly. Each p2p_peer_free call unlinks it, so the loop ends with an
    // empty list.
    while (p2p->peers != nullptr)
        p2p_peer_free(p2p, p2p->peers);
}

void p2p_expire_stale_peers(p2p_module *p2p) {
    os_reltime now;
    os_get_reltime(&now);
    p2p_peer *p = p2p->peers;
    while (p != nullptr) {
        // The successor is saved before a possible free, because a freed entry's next field cannot
        // be read afterwards.
        p2p_peer *next = p->next;
        // Fresh entries and the current negotiation peer are skipped whatever their age.
        if (p->last_seen.sec + P2P_PEER_EXPIRATION_AGE >= now.sec || p == p2p->go_neg_peer) {
            p = next;
            continue;
        }
        const p2p_hooks &h = p2p->cfg->hooks;
        // A peer whose group this device is a client of, or a member of a group this
        // device runs, is connected though silent: it stays.
        bool connected =
            h.connected_to_go != nullptr && h.connected_to_go(p2p->cfg->cb_ctx, p->info.p2p_device_addr);
        for (int i = 0; !connected && i < p2p->num_groups; i++)
            connected = p2p_group_has_client(p2p->groups[i], p->info.p2p_device_addr) != 0;
        if (connected) {
            // A silent but connected peer gets its last_seen refreshed, so it is checked again
            // only after another full expiration age.
            p->last_seen = now;
            p = next;
            continue;
        }
        p2p_dbg(p2p, "Expiring old peer entry %02x:%02x:%02x:%02x:%02x:%02x",
                MAC_ARGS(p->info.p2p_device_addr));
        p2p_peer_free(p2p, p);
        p = next;
    }
}

void p2p_peers_clear_reported(p2p_module *p2p) {
    for (p2p_peer *p = p2p->peers; p; p = p->next) {
        // Lets the next scan report each peer again through the P2P_DEV_REPORTED check in
        // p2p_peer_from_scan. REPORTED_ONCE stays set, so device_found is not told these peers are
        // new.
        p->flags &= ~P2P_DEV_REPORTED;
        // The per-peer service discovery request count is also zeroed here.
        p->sd_reqs = 0;
    }
}

void p2p_peer_update_info(p2p_module *p2p, p2p_peer *peer, int from_probe_req, const p2p_message *msg,
                          bool device_info_first) {
    // The device name is copied whole on every call, even when the message carried none.
    memcpy(peer->info.device_name, msg->device_name, sizeof(peer->info.device_name));
    copy_text(peer->info.manufacturer, sizeof(peer->info.manufacturer), msg->manufacturer,
              msg->manufacturer_len);
    copy_text(peer->info.model_name, sizeof(peer->info.model_name), msg->model_name, msg->model_name_len);
    copy_text(peer->info.model_number, sizeof(peer->info.model_number), msg->model_number,
              msg->model_number_len);
    copy_text(peer->info.serial_number, sizeof(peer->info.serial_number), msg->serial_number,
              msg->serial_number_len);
    // The WPS primary device type wins over the P2P one. When neither is present, the old value
    // stays.
    if (msg->wps_pri_dev_type != nullptr)
        memcpy(peer->info.pri_dev_type, msg->wps_pri_dev_type, 8);
    else if (msg->pri_dev_type != nullptr)
        memcpy(peer->info.pri_dev_type, msg->pri_dev_type, 8);
    if (msg->wps_sec_dev_type_list != nullptr) {
        size_t n = msg->wps_sec_dev_type_list_len;
        // The list is capped at the field size, so a longer list is cut to fit.
        if (n > sizeof(peer->info.wps_sec_dev_type_list)) n = sizeof(peer->info.wps_sec_dev_type_list);
        memcpy(peer->info.wps_sec_dev_type_list, msg->wps_sec_dev_type_list, n);
        peer->info.wps_sec_dev_type_list_len = n;
    }
    if (msg->capability != nullptr) {
        // The client-discoverability bit changes only through a group owner's group info.
        peer->info.dev_capab =
            static_cast<uint8_t>((msg->capability[0] & ~P2P_DEV_CAPAB_CLIENT_DISCOVERABILITY) |
                                 (peer->info.dev_capab & P2P_DEV_CAPAB_CLIENT_DISCOVERABILITY));
        peer->info.group_capab = msg->capability[1];
    }
    if (msg->ext_listen_timing != nullptr) {
        // Both values are little-endian 16-bit: the period is at offset 0 and the interval at
        // offset 2.
        peer->ext_listen_period = p2p_get_le16(msg->ext_listen_timing);
        peer->ext_listen_interval = p2p_get_le16(msg->ext_listen_timing + 2);
    }
    if (!from_probe_req) {
        // Chooses which source goes first. With device_info_first the Device Info value is used
        // unless it is zero, then the WPS value. Otherwise the order is reversed. A result of zero
        // keeps the stored methods.
        const uint16_t first = device_info_first ? msg->config_methods : msg->wps_config_methods;
        const uint16_t methods = first               ? first
                                 : device_info_first ? msg->wps_config_methods
                                                     : msg->config_methods;
        if (methods && methods != peer->info.config_methods) {
            p2p_dbg(p2p, "Update peer %02x:%02x:%02x:%02x:%02x:%02x config_methods 0x%x -> 0x%x",
                    MAC_ARGS(peer->info.p2p_device_addr), peer->info.config_methods, methods);
            peer->info.config_methods = methods;
        }
    }
}

int p2p_peer_from_scan(p2p_module *p2p, const uint8_t *addr, int freq, const os_reltime *rx_time, int level,
                       const uint8_t *ies, size_t ies_len, int from_scan) {
    p2p_message msg;
    // The message is zeroed before parsing, so any element not found reads as null or zero below.
    memset(&msg, 0, sizeof(msg));
    if (p2p_parse_ies(ies, ies_len, &msg) != 0) {
        p2p_dbg(p2p, "Failed to parse P2P IE for a device entry");
        return -1;
    }
    // The Device Info address is preferred. Without it, the Device ID address is used.
    const uint8_t *dev_addr = msg.p2p_device_addr != nullptr ? msg.p2p_device_addr : msg.device_id;
    if (dev_addr == nullptr) {
        p2p_dbg(p2p, "Ignore scan data without P2P Device Info or P2P Device Id");
        p2p_parse_free(&msg);
        return -1;
    }
    // An all-zero filter accepts every peer. Otherwise only the filtered address is added, and
    // this returns 0 rather than -1.
    if (!addr_zero(p2p->peer_filter) && !addr_eq(p2p->peer_filter, dev_addr)) {
        p2p_dbg(p2p, "Do not add peer filter for %02x:%02x:%02x:%02x:%02x:%02x due to peer filter",
                MAC_ARGS(dev_addr));
        p2p_parse_free(&msg);
        return 0;
    }
    p2p_peer *peer = p2p_peer_add(p2p, dev_addr);
    if (peer == nullptr) {
        p2p_parse_free(&msg);
        return -1;
    }
    os_reltime now;
    // A missing or zero receive time is replaced with the current time, and the rest of the
    // function uses that.
    if (rx_time == nullptr || (rx_time->sec == 0 && rx_time->usec == 0)) {
        os_get_reltime(&now);
        rx_time = &now;
    }
    if (before(*rx_time, peer->last_seen)) {
        // A group client's entry may be a little newer than its own frame.
        os_reltime limit = peer->last_seen;
        os_reltime_sub_ms(&limit, 1000);
        if (!(peer->flags & P2P_DEV_LAST_SEEN_AS_GROUP_CLIENT) || before(*rx_time, limit)) {
            p2p_dbg(
                p2p,
                "Do not update peer entry based on old frame (rx_time=%u.%06u last_seen=%u.%06u flags=0x%x)",
                static_cast<unsigned int>(rx_time->sec), static_cast<unsigned int>(rx_time->usec),
                static_cast<unsigned int>(peer->last_seen.sec),
                static_cast<unsigned int>(peer->last_seen.usec), peer->flags);
            p2p_parse_free(&msg);
            return -1;
        }
    }
    peer->last_seen = *rx_time;
    // A frame from the device itself ends the probe-only, group-client-only and
    // last-seen-as-client states.
    peer->flags &= ~(P2P_DEV_PROBE_REQ_ONLY | P2P_DEV_GROUP_CLIENT_ONLY | P2P_DEV_LAST_SEEN_AS_GROUP_CLIENT);
    // The frame's source counts as an interface address only when it differs from the device
    // address.
    if (!addr_eq(addr, dev_addr)) memcpy(peer->interface_addr, addr, 6);
    // The SSID is taken when its length (byte 1) fits oper_ssid, except for exactly the seven
    // bytes "DIRECT-". Longer SSIDs that start with that prefix are stored.
    if (msg.ssid != nullptr && msg.ssid[1] <= sizeof(peer->oper_ssid) &&
        !(msg.ssid[1] == 7 && memcmp(msg.ssid + 2, "DIRECT-", 7) == 0)) {
        memcpy(peer->oper_ssid, msg.ssid + 2, msg.ssid[1]);
        peer->oper_ssid_len = msg.ssid[1];
    }
    // Any old service instance is dropped first, so a frame without one clears it.
    wpa_buf_free(peer->info.p2ps_instance);
    peer->info.p2ps_instance = nullptr;
    if (msg.adv_service_instance != nullptr && msg.adv_service_instance_len > 0)
        peer->info.p2ps_instance = wpa_buf_alloc_copy(msg.adv_service_instance, msg.adv_service_instance_len);

    int ds_freq = -1;
    if (freq >= 2412 && freq <= 2484 && msg.ds_params != nullptr && msg.ds_params[0] >= 1 &&
        msg.ds_params[0] <= 14) {
        // Channels 1 to 13 map to 2407 + 5 × channel (channel 6 gives 2437 MHz), and channel 14 to
        // 2484. This only happens when freq is already in 2412–2484.
        ds_freq = msg.ds_params[0] == 14 ? 2484 : 2407 + msg.ds_params[0] * 5;
        if (freq != ds_freq) {
            p2p_dbg(p2p, "Update Listen frequency based on DS Parameter Set IE: %d -> %d MHz", freq, ds_freq);
            freq = ds_freq;
        }
    }
    // Listen and operating frequencies come from scan results only. Other callers of this function
    // leave them unchanged.
    if (from_scan) {
        if (peer->listen_freq && peer->listen_freq != freq)
            p2p_dbg(p2p,
                    "Update Listen frequency based on scan results (%02x:%02x:%02x:%02x:%02x:%02x %d -> %d "
                    "MHz (DS "
                    "param %d)",
                    MAC_ARGS(peer->info.p2p_device_addr), peer->listen_freq, freq, ds_freq);
        peer->listen_freq = freq;
        if (msg.group_info != nullptr) peer->oper_freq = freq;
    }
    peer->info.level = level;
    // A beacon's or probe response's WPS element lists the methods the device supports; in
    // an action frame (a provision discovery request names the one method it asks for) or
    // an association request, the Device Info attribute is the device's own list.
    p2p_peer_update_info(p2p, peer, 0, &msg, !from_scan);

    // The vendor extensions are replaced entirely. The copy stops at the first empty slot or at
    // P2P_MAX_WPS_VENDOR_EXT.
    for (wpa_buf *&b : peer->info.wps_vendor_ext) {
        wpa_buf_free(b);
        b = nullptr;
    }
    for (size_t i = 0; i < P2P_MAX_WPS_VENDOR_EXT && msg.wps_vendor_ext[i] != nullptr; i++)
        peer->info.wps_vendor_ext[i] = wpa_buf_alloc_copy(msg.wps_vendor_ext[i], msg.wps_vendor_ext_len[i]);

    // Counts as unchanged only when both old and new attributes exist and are byte-identical. Any
    // missing side counts as a change and allows a new report.
    bool attrs_changed = true;
    if (msg.p2p_attributes != nullptr && peer->info.p2p_attrs != nullptr &&
        wpa_buf_len(msg.p2p_attributes) == wpa_buf_len(peer->info.p2p_attrs) &&
        memcmp(wpa_buf_head(msg.p2p_attributes), wpa_buf_head(peer->info.p2p_attrs),
               wpa_buf_len(msg.p2p_attributes)) == 0)
        attrs_changed = false;
    wpa_buf_free(peer->info.p2p_attrs);
    peer->info.p2p_attrs = msg.p2p_attributes != nullptr ? wpa_buf_dup(msg.p2p_attributes) : nullptr;

    if (from_scan && msg.group_info != nullptr) {
        // addr here is the frame's source, given as the owner's interface address for each client
        // it lists.
        add_group_clients(p2p, peer, addr, freq, rx_time, &msg);
        // Look the record up again after anything that can evict.
        peer = p2p_peer_get(p2p, dev_addr);
        if (peer == nullptr) {
            p2p_parse_free(&msg);
            return -1;
        }
    }
    // Uses the raw ies rather than the parsed message, so this can run after msg is freed, but it
    // runs before.
    take_vendor_elems(peer, ies, ies_len);
    p2p_parse_free(&msg);

    // Skips a repeat report when the peer was already reported, its attributes did not change, and
    // any service instance was already part of a report.
    if ((peer->flags & P2P_DEV_REPORTED) && !attrs_changed &&
        (peer->info.p2ps_instance == nullptr || (peer->flags & P2P_DEV_P2PS_REPORTED)))
        return 0;
    p2p_dbg(p2p, "Peer found with Listen frequency %d MHz (rx_time=%u.%06u)", freq,
            static_cast<unsigned int>(rx_time->sec), static_cast<unsigned int>(rx_time->usec));
    if (peer->flags & P2P_DEV_USER_REJECTED) {
        p2p_dbg(p2p, "Do not report rejected device");
        return 0;
    }
    // A peer whose config methods are still zero and whose listen frequency is one of the three in
    // social() is not reported yet. A later frame with methods can report it.
    if (peer->info.config_methods == 0 && social(peer->listen_freq)) {
        p2p_dbg(p2p, "Do not report peer %02x:%02x:%02x:%02x:%02x:%02x with unknown config methods",
                MAC_ARGS(peer->info.p2p_device_addr));
        return 0;
    }
    report(p2p, peer);
    return 0;
}

int p2p_scan_result(p2p_module *p2p, const uint8_t *bssid, int freq, const os_reltime *rx_time, int level,
                    const uint8_t *ies, size_t ies_len) {
    // Results received before the current find started are dropped without touching the table.
    if (rx_time != nullptr && before(*rx_time, p2p->find_start)) {
        p2p_dbg(
            p2p,
            "Ignore old scan result for %02x:%02x:%02x:%02x:%02x:%02x (rx_time=%u.%06u find_start=%u.%06u)",
            MAC_ARGS(bssid), static_cast<unsigned int>(rx_time->sec),
            static_cast<unsigned int>(rx_time->usec), static_cast<unsigned int>(p2p->find_start.sec),
            static_cast<unsigned int>(p2p->find_start.usec));
        return 0;
    }
    // The result of adding the peer is not passed on. The caller gets 0 either way.
    p2p_peer_from_scan(p2p, bssid, freq, rx_time, level, ies, ies_len, 1);
    return 0;
}

void p2p_peer_from_probe_request(p2p_module *p2p, const uint8_t *addr, const uint8_t *ies, size_t ies_len) {
    p2p_message msg;
    memset(&msg, 0, sizeof(msg));
    if (p2p_parse_ies(ies, ies_len, &msg) != 0) return;
    // Only probe requests that carry P2P attributes and use the exact seven-byte "DIRECT-" SSID
    // are used. Anything else leaves the table unchanged.
    if (msg.p2p_attributes == nullptr || msg.ssid == nullptr || msg.ssid[1] != 7 ||
        memcmp(msg.ssid + 2, "DIRECT-", 7) != 0) {
        p2p_parse_free(&msg);
        return;
    }
    os_reltime now;
    os_get_reltime(&now);
    const int lfreq = listen_channel_freq(msg.listen_channel);
    p2p_peer *peer = p2p_peer_get(p2p, addr);
    if (peer != nullptr) {
        // For a known peer the country is filled only when still empty, and only the listen
        // frequency and last_seen are refreshed. No other data from the probe is taken.
        if (msg.listen_channel != nullptr && peer->country[0] == 0)
            memcpy(peer->country, msg.listen_channel, 3);
        if (lfreq > 0 && peer->listen_freq != lfreq) {
            p2p_dbg(p2p,
                    "Updated peer %02x:%02x:%02x:%02x:%02x:%02x Listen channel (Probe Request): %d -> %d MHz",
                    MAC_ARGS(addr), peer->listen_freq, lfreq);
            peer->listen_freq = lfreq;
        }
        peer->last_seen = now;
        p2p_parse_free(&msg);
        return;
    }
    peer = p2p_peer_add(p2p, addr);
    if (peer == nullptr) {
        p2p_parse_free(&msg);
        return;
    }
    peer->last_seen = now;
    // Marks an entry built from a probe request alone. p2p_peer_known then treats it as unknown,
    // and group info or a GO Negotiation Request may overwrite its details.
    peer->flags |= P2P_DEV_PROBE_REQ_ONLY;
    if (msg.listen_channel != nullptr) {
        memcpy(peer->country, msg.listen_channel, 3);
        if (lfreq > 0) peer->listen_freq = lfreq;
    }
    // from_probe_req = 1 leaves config_methods untouched, so a probe request does not set them.
    p2p_peer_update_info(p2p, peer, 1, &msg, false);
    wpa_buf_free(peer->info.p2p_attrs);
    peer->info.p2p_attrs = wpa_buf_dup(msg.p2p_attributes);
    p2p_dbg(p2p,
            "Created device entry based on Probe Req: %02x:%02x:%02x:%02x:%02x:%02x dev_capab=0x%x "
            "group_capab=0x%x "
            "name='%s' listen_freq=%d",
            MAC_ARGS(addr), peer->info.dev_capab, peer->info.group_capab,
            air_text_escape(peer->info.device_name).t, peer->listen_freq);
    p2p_parse_free(&msg);
}

void p2p_peer_from_go_neg_request(p2p_module *p2p, const uint8_t *addr, const p2p_message *msg) {
    os_reltime now;
    os_get_reltime(&now);
    p2p_peer *peer = p2p_peer_get(p2p, addr);
    // A peer already known from its own frames and already reported only gets its last_seen
    // refreshed.
    if (peer != nullptr && !(peer->flags & (P2P_DEV_PROBE_REQ_ONLY | P2P_DEV_GROUP_CLIENT_ONLY)) &&
        (peer->flags & P2P_DEV_REPORTED)) {
        peer->last_seen = now;
        return;
    }
    if (peer == nullptr) {
        peer = p2p_peer_add(p2p, addr);
        if (peer == nullptr) return;
    }
    peer->last_seen = now;
    p2p_peer_update_info(p2p, peer, 0, msg, false);
    if (msg->listen_channel != nullptr) {
        const uint8_t *lc = msg->listen_channel;
        const int freq = listen_channel_freq(lc);
        // A negative result from the channel conversion keeps the old listen frequency and only
        // logs the raw country, class and channel.
        if (freq < 0) {
            p2p_dbg(p2p, "Unknown peer Listen channel: country=%c%c(0x%02x) reg_class=%u channel=%u", lc[0],
                    lc[1], lc[2], lc[3], lc[4]);
        } else {
            p2p_dbg(p2p, "Update peer %02x:%02x:%02x:%02x:%02x:%02x Listen channel: %u -> %u MHz",
                    MAC_ARGS(addr), peer->listen_freq, freq);
            peer->listen_freq = freq;
        }
    }
    wpa_buf_free(peer->info.p2p_attrs);
    peer->info.p2p_attrs = msg->p2p_attributes != nullptr ? wpa_buf_dup(msg->p2p_attributes) : nullptr;
    // The log line depends on the probe-only flag. The flag is cleared here, and the
    // group-client-only flag just below, so the entry counts as fully known.
    if (peer->flags & P2P_DEV_PROBE_REQ_ONLY) {
        peer->flags &= ~P2P_DEV_PROBE_REQ_ONLY;
        p2p_dbg(p2p, "Completed device entry based on data from GO Negotiation Request");
    } else {
        p2p_dbg(p2p,
                "Created device entry based on GO Neg Req: %02x:%02x:%02x:%02x:%02x:%02x dev_capab=0x%x "
                "group_capab=0x%x name='%s' listen_freq=%d",
                MAC_ARGS(addr), peer->info.dev_capab, peer->info.group_capab,
                air_text_escape(peer->info.device_name).t, peer->listen_freq);
    }
    peer->flags &= ~P2P_DEV_GROUP_CLIENT_ONLY;
    // A rejected peer is still updated above but not reported.
    if (peer->flags & P2P_DEV_USER_REJECTED) {
        p2p_dbg(p2p, "Do not report rejected device");
        return;
    }
    report(p2p, peer);
}

p2p_peer *p2p_peer_lookup_or_next(p2p_module *p2p, const uint8_t *addr, int next) {
    // A null address starts the walk at the head. An unknown address ends it with null. With next
    // set, the known entry's successor is returned, so callers can step through the list one
    // address at a time.
    if (addr == nullptr) return p2p->peers;
    p2p_peer *peer = p2p_peer_get(p2p, addr);
    if (peer == nullptr) return nullptr;
    return next ? peer->next : peer;
}

int p2p_peer_info_text(const p2p_peer *peer, char *buf, size_t size) {
    os_reltime now;
    os_get_reltime(&now);
    static const char *const go_states[] = {"unknown", "local", "remote"};
    const char *go_state = peer->go_state >= 0 && peer->go_state <= 2 ? go_states[peer->go_state] : "??";
    const uint32_t f = peer->flags;
    auto flag = [f](uint32_t bit, const char *text) { return (f & bit) ? text : ""; };
    const uint8_t *ia = peer->interface_addr, *md = peer->member_in_go_dev, *mi = peer->member_in_go_iface,
                  *ta = peer->intended_addr;
    const int n = snprintf(
        buf, size,
        "age=%d\nlisten_freq=%d\nwps_method=%s\ninterface_addr=%02x:%02x:%02x:%02x:%02x:%02x\n"
        "member_in_go_dev=%02x:%02x:%02x:%02x:%02x:%02x\nmember_in_go_iface=%02x:%02x:%02x:%02x:%02x:%02x\n"
        "go_neg_req_sent=%d\ngo_state=%s\ndialog_token=%u\nintended_addr=%02x:%02x:%02x:%02x:%02x:%02x\n"
        "country=%c%c\noper_freq=%d\nreq_config_methods=0x%x\nflags=%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s\n"
        "status=%d\ninvitation_reqs=%u\n",
        static_cast<int>(now.sec - peer->last_seen.sec), peer->listen_freq,
        p2p_wps_method_text(peer->wps_method), MAC_ARGS(ia), MAC_ARGS(md), MAC_ARGS(mi),
        peer->go_neg_req_sent, go_state, peer->dialog_token, MAC_ARGS(ta),
        peer->country[0] ? peer->country[0] : '_', peer->country[1] ? peer->country[1] : '_', peer->oper_freq,
        peer->req_config_methods, flag(P2P_DEV_PROBE_REQ_ONLY, "[PROBE_REQ_ONLY]"),
        flag(P2P_DEV_REPORTED, "[REPORTED]"), flag(P2P_DEV_NOT_YET_READY, "[NOT_YET_READY]"),
        flag(P2P_DEV_PD_PEER_DISPLAY, "[PD_PEER_DISPLAY]"), flag(P2P_DEV_PD_PEER_KEYPAD, "[PD_PEER_KEYPAD]"),
        flag(P2P_DEV_PD_PEER_P2PS, "[PD_PEER_P2PS]"), flag(P2P_DEV_USER_REJECTED, "[USER_REJECTED]"),
        flag(P2P_DEV_PEER_WAITING_RESPONSE, "[PEER_WAITING_RESPONSE]"),
        flag(P2P_DEV_PREFER_PERSISTENT_GROUP, "[PREFER_PERSISTENT_GROUP]"),
        flag(P2P_DEV_WAIT_GO_NEG_RESPONSE, "[WAIT_GO_NEG_RESPONSE]"),
        flag(P2P_DEV_WAIT_GO_NEG_CONFIRM, "[WAIT_GO_NEG_CONFIRM]"),
        flag(P2P_DEV_GROUP_CLIENT_ONLY, "[GROUP_CLIENT_ONLY]"), flag(P2P_DEV_FORCE_FREQ, "[FORCE_FREQ]"),
        flag(P2P_DEV_PD_FOR_JOIN, "[PD_FOR_JOIN]"),
        flag(P2P_DEV_LAST_SEEN_AS_GROUP_CLIENT, "[LAST_SEEN_AS_GROUP_CLIENT]"), peer->status,
        peer->invitation_reqs);
    // When even the fixed block does not fit, the whole call returns 0. The later optional lines
    // are simply left out when they do not fit, and the length written so far is returned.
    if (n < 0 || static_cast<size_t>(n) >= size) return 0;
    size_t len = static_cast<size_t>(n);
    if (peer->ext_listen_period) {
        const int m = snprintf(buf + len, size - len, "ext_listen_period=%u\next_listen_interval=%u\n",
                               peer->ext_listen_period, peer->ext_listen_interval);
        if (m < 0 || static_cast<size_t>(m) >= size - len) return static_cast<int>(len);
        len += static_cast<size_t>(m);
    }
    if (peer->oper_ssid_len) {
        // Holds four output characters for each of up to 32 SSID bytes, plus the terminator.
        char ssid[32 * 4 + 1];
        printf_encode(ssid, sizeof(ssid), peer->oper_ssid, peer->oper_ssid_len);
        const int m = snprintf(buf + len, size - len, "oper_ssid=%s\n", ssid);
        if (m < 0 || static_cast<size_t>(m) >= size - len) return static_cast<int>(len);
        len += static_cast<size_t>(m);
    }
    return static_cast<int>(len);
}

int p2p_reject_peer(p2p_module *p2p, const uint8_t *addr) {
    p2p_dbg(p2p, "Local request to reject connection attempts by peer %02x:%02x:%02x:%02x:%02x:%02x",
            MAC_ARGS(addr));
    p2p_peer *peer = p2p_peer_get(p2p, addr);
    if (peer == nullptr) {
        p2p_dbg(p2p, "Peer %02x:%02x:%02x:%02x:%02x:%02x unknown", MAC_ARGS(addr));
        return -1;
    }
    // The status value is set together with the rejected flag, which keeps the peer from being
    // reported by p2p_peer_from_scan and p2p_peer_from_go_neg_request.
    peer->status = 11;
    peer->flags |= P2P_DEV_USER_REJECTED;
    return 0;
}

int p2p_match_requested_dev_type(p2p_module *p2p, const wpa_buf *wps) {
    // Returns 1 (match) when there is no WPS data, when the data does not parse, or when it
    // requests no type. It returns 0 only when types are requested and none match.
    if (wps == nullptr) return 1;
    const uint8_t *pos = wpa_buf_head(wps), *end = pos + wpa_buf_len(wps);
    bool any = false, match = false;
    const p2p_module_config *cfg = p2p->cfg;
    auto same = [](const uint8_t *req, const uint8_t *own) {
        if (memcmp(req, own, 8) == 0) return true;
        static const uint8_t zero[6] = {};
        // Category only: OUI and sub-category zero.
        return memcmp(req, own, 2) == 0 && memcmp(req + 2, zero, 4) == 0 && memcmp(req + 6, zero, 2) == 0;
    };
    while (end - pos >= 4) {
        // Each WPS attribute has a big-endian 16-bit type, then a big-endian 16-bit length, then
        // the body.
        const uint16_t type = static_cast<uint16_t>(pos[0] << 8 | pos[1]);
        const uint16_t len = static_cast<uint16_t>(pos[2] << 8 | pos[3]);
        pos += 4;
        if (len > end - pos) return 1; // does not parse
        // Only type 0x106a with an 8-byte body is compared, against the primary type and each
        // secondary type.
        if (type == 0x106a && len == 8) {
            any = true;
            if (same(pos, cfg->pri_dev_type)) match = true;
            for (size_t i = 0; i < cfg->num_sec_dev_types; i++)
                if (same(pos, cfg->sec_dev_type[i])) match = true;
        }
        pos += len;
    }
    return !any || match ? 1 : 0;
}

int p2p_get_interface_addr(p2p_module *p2p, const uint8_t *dev_addr, uint8_t *iface_addr) {
    const p2p_peer *peer = p2p_peer_get(p2p, dev_addr);
    // An all-zero interface address means none was learned, so the lookup fails with -1.
    if (peer == nullptr || addr_zero(peer->interface_addr)) return -1;
    memcpy(iface_addr, peer->interface_addr, 6);
    return 0;
}

int p2p_get_dev_addr(p2p_module *p2p, const uint8_t *iface_addr, uint8_t *dev_addr) {
    const p2p_peer *peer = p2p_peer_get_by_iface(p2p, iface_addr);
    if (peer == nullptr) return -1;
    memcpy(dev_addr, peer->info.p2p_device_addr, 6);
    return 0;
}

int p2p_get_oper_freq(p2p_module *p2p, const uint8_t *iface_addr) {
    const p2p_peer *peer = p2p_peer_get_by_iface(p2p, iface_addr);
    // A zero or negative operating frequency is reported as -1.
    if (peer == nullptr || peer->oper_freq <= 0) return -1;
    return peer->oper_freq;
}

int p2p_peer_known(p2p_module *p2p, const uint8_t *addr) {
    const p2p_peer *peer = p2p_peer_get(p2p, addr);
    // A probe-request-only entry counts as unknown.
    return peer != nullptr && !(peer->flags & P2P_DEV_PROBE_REQ_ONLY);
}

uint16_t p2p_get_provisioning_info(p2p_module *p2p, const uint8_t *addr) {
    const p2p_peer *peer = p2p_peer_get(p2p, addr);
    // An unknown peer reads as 0, the same value that p2p_clear_provisioning_info writes.
    return peer != nullptr ? peer->prov_result : 0;
}

void p2p_clear_provisioning_info(p2p_module *p2p, const uint8_t *addr) {
    p2p_peer *peer = p2p_peer_get(p2p, addr);
    if (peer != nullptr) peer->prov_result = 0;
}
