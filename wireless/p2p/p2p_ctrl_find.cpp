// Discovery commands: find with its options, stop, long listen in steps of the driver's
// remain-on-channel limit, and the peer listing.
#include "wireless/core/ctrl_scan.h"
#include "wireless/core/eloop.h"
#include "wireless/core/offchannel.h"
#include "wireless/core/scan.h"
#include "wireless/core/supplicant.h"
#include "wireless/core/text.h"
#include "wireless/core/wpabuf.h"
#include "wireless/p2p/p2p_conn.h"
#include "wireless/p2p/p2p_glue.h"
#include "wireless/p2p/p2p_glue_i.h"
#include "wireless/p2p/p2p_group_iface.h"
#include "wireless/p2p/p2p_peer.h"
#include "wireless/wps/wps_attr.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Up to six seek names are kept; any more switch the search to any service.
constexpr size_t P2P_MAX_SEEK = 6;
// Each requested device type is eight bytes.
constexpr unsigned int P2P_MAX_REQ_DEV_TYPES = 10;

p2p_module *module(wpa_iface *iface) {
    return static_cast<p2p_module *>(iface->global->p2p);
}

// Fired once the whole listen duration has passed; clearing the pending time stops any further
// listen steps.
void long_listen_end(void *eloop_ctx, void *) {
    auto *iface = static_cast<wpa_iface *>(eloop_ctx);
    if (iface->p2p_disc != nullptr) iface->p2p_disc->pending_long_listen_ms = 0;
}

// An unsigned decimal of at most max; false on anything else.
bool parse_uint(const char *text, size_t len, unsigned long max, unsigned long *out) {
    // The text must be one to ten digits, and the value must then be at most max.
    if (len == 0 || len > 10) return false;
    unsigned long v = 0;
    for (size_t i = 0; i < len; i++) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + static_cast<unsigned long>(text[i] - '0');
    }
    if (v > max) return false;
    *out = v;
    return true;
}

// The prefix test never reads beyond the word's own length.
bool starts(const char *word, size_t len, const char *prefix) {
    const size_t n = strlen(prefix);
    return len >= n && strncmp(word, prefix, n) == 0;
}

} // namespace

void supp_p2p_long_listen_teardown(wpa_iface *iface) {
    // Cancels the end timer and clears the listen state, so a new listen or a find starts without
    // an old one still running.
    eloop_cancel_timeout(long_listen_end, iface, nullptr);
    if (iface->p2p_disc != nullptr) {
        iface->p2p_disc->pending_long_listen_ms = 0;
        iface->p2p_disc->long_listen_waits_for_tx = false;
    }
}

unsigned int supp_p2p_find_search_delay(wpa_iface *iface) {
    // The configured delay applies when this interface, or any other interface on the same radio,
    // is past the scanning state; otherwise no delay is used.
    if (iface->wpa_state > WPA_SCANNING) return static_cast<unsigned int>(iface->conf->p2p_search_delay);
    for (wpa_iface *w = iface->radio != nullptr ? iface->radio->ifaces : nullptr; w; w = w->radio_next)
        if (w != iface && w->wpa_state > WPA_SCANNING)
            return static_cast<unsigned int>(iface->conf->p2p_search_delay);
    return 0;
}

int supp_p2p_start_find(wpa_iface *iface, unsigned int timeout, int type, unsigned int num_req_dev_types,
                        const uint8_t *req_dev_types, const uint8_t *dev_id, unsigned int search_delay,
                        uint8_t seek_count, const char **seek_string, int freq) {
    // A pending action frame and a long listen end before the search begins.
    offchannel_send_action_done(iface);
    supp_p2p_end_send_action(iface);
    supp_p2p_long_listen_teardown(iface);
    p2p_module *p2p = module(iface);
    // "P2P_SET disabled" is kept by the interface that runs P2P management.
    const wpa_iface *dev = iface->global->p2p_init_iface != nullptr ? iface->global->p2p_init_iface : iface;
    // Refused when P2P is disabled on the managing interface, or when this interface is itself
    // forming a group.
    if (p2p == nullptr || dev->conf->p2p_disabled || iface->global->p2p_group_formation == iface) return -1;
    // A running scan is cancelled so the search can have the radio.
    supplicant_cancel_scan(iface);
    return p2p_start_find(p2p, timeout, type, num_req_dev_types, req_dev_types, dev_id, search_delay,
                          seek_count, seek_string, freq);
}

// Everything discovery has going ends with the search: an action frame waiting for the
// radio or for its answer, a long listen, a join's retry scan, and a listen the driver was
// asked for but has not begun.
void supp_p2p_halt_find(wpa_iface *iface) {
    // This also ends the join retry scans, returns the module to idle and drops the stored scan
    // results.
    supp_p2p_cancel_ops(iface);
    // A group interface made for a connection that is given up goes; one made for a
    // provision discovery waits for it.
    if (!iface->pending_group_iface_for_pd) supp_p2p_remove_pending_group_iface(iface);
}

int supp_p2p_start_long_listen(wpa_iface *iface, unsigned int seconds) {
    p2p_module *p2p = module(iface);
    supp_p2p_disc *d = supp_p2p_disc_of(iface, true);
    // Refused while lo_started is set.
    if (p2p == nullptr || d == nullptr || d->lo_started) return -1;
    supplicant_cancel_scan(iface);
    offchannel_send_action_done(iface);
    supp_p2p_end_send_action(iface);
    supp_p2p_long_listen_teardown(iface);
    // Back to idle, forgetting a listen still waiting for the driver, which would
    // otherwise refuse this one.
    p2p_return_to_idle(p2p);
    // Zero seconds means one hour.
    if (seconds == 0) seconds = 3600;
    // Callers limit seconds to 4294967, which keeps ms at most 4294967000 and within 32 bits.
    const unsigned int ms = seconds * 1000;
    unsigned int step = ms;
    // Each listen step is capped at the driver's remain-on-channel limit.
    if (iface->max_remain_on_chan != 0 && step > iface->max_remain_on_chan) step = iface->max_remain_on_chan;
    const int res = p2p_listen(p2p, step);
    // The full length and its end timer are kept only when several steps are needed: 10 s with a
    // 5000 ms limit listens for 5000 ms, stores 10000 and ends after 10 s.
    if (res == 0 && iface->max_remain_on_chan != 0 && iface->max_remain_on_chan < ms) {
        d->pending_long_listen_ms = ms;
        eloop_register_timeout(seconds, 0, long_listen_end, iface, nullptr);
    }
    return res;
}

// "P2P_FIND [timeout] [type=social|progressive] [dev_id=addr] [dev_type=type]... [delay=s]
// [freq=MHz] [seek=name]...": words separated by blanks, each bounded.
int supp_p2p_ctrl_find(wpa_iface *iface, char *args, char *, size_t) {
    if (module(iface) == nullptr || iface->wpa_state == WPA_INTERFACE_DISABLED) return -1;
    unsigned int timeout = 0;
    int type = P2P_FIND_START_WITH_FULL;
    uint8_t dev_id[6];
    bool have_dev_id = false;
    uint8_t types[P2P_MAX_REQ_DEV_TYPES][8];
    unsigned int num_types = 0;
    // The default delay, which a "delay=" word replaces.
    unsigned int delay = supp_p2p_find_search_delay(iface);
    int freq = 0;
    char seek_names[P2P_MAX_SEEK][256];
    const char *seek[P2P_MAX_SEEK];
    size_t seeks = 0;
    bool any_service = false;

    // A missing argument is treated as an empty one.
    const char *pos = args != nullptr ? args : "";
    bool first = true;
    while (*pos != '\0') {
        while (*pos == ' ')
            pos++;
        if (*pos == '\0') break;
        const char *end = strchr(pos, ' ');
        const size_t len = end != nullptr ? static_cast<size_t>(end - pos) : strlen(pos);
        unsigned long v;
        // Only the first word may be a timeout, of at most one year in seconds; a number in a
        // later position is an unknown word and fails the command.
        if (first && pos[0] >= '0' && pos[0] <= '9') {
            if (!parse_uint(pos, len, 86400 * 365, &v)) return -1;
            timeout = static_cast<unsigned int>(v);
        } else if (len == 11 && strncmp(pos, "type=social", 11) == 0) {
            type = P2P_FIND_ONLY_SOCIAL;
        } else if (len == 16 && strncmp(pos, "type=progressive", 16) == 0) {
            type = P2P_FIND_PROGRESSIVE;
        } else if (starts(pos, len, "dev_id=")) {
            char addr[18];
            // Exactly 17 characters must follow "dev_id=".
            if (len != 7 + 17) return -1;
            memcpy(addr, pos + 7, 17);
            addr[17] = '\0';
            if (hwaddr_parse(addr, dev_id) < 0) return -1;
            have_dev_id = true;
        } else if (starts(pos, len, "dev_type=")) {
            char text[64];
            // The prefix match guarantees len is at least 9; more than ten device types are
            // refused.
            if (len - 9 >= sizeof(text) || num_types >= P2P_MAX_REQ_DEV_TYPES) return -1;
            memcpy(text, pos + 9, len - 9);
            text[len - 9] = '\0';
            if (wps_dev_type_str2bin(text, types[num_types]) < 0) return -1;
            num_types++;
        } else if (starts(pos, len, "delay=")) {
            // Seconds are bounded at 4294967 so the value in milliseconds still fits 32 bits.
            if (!parse_uint(pos + 6, len - 6, 4294967, &v)) return -1;
            delay = static_cast<unsigned int>(v) * 1000;
        } else if (starts(pos, len, "freq=")) {
            // Frequencies from 1 to 100000 MHz are accepted.
            if (!parse_uint(pos + 5, len - 5, 100000, &v) || v == 0) return -1;
            freq = static_cast<int>(v);
        } else if (starts(pos, len, "seek=")) {
            if (len - 5 >= sizeof(seek_names[0])) return -1;
            // A name past the sixth is not stored, but it turns the search into one for any
            // service.
            if (seeks >= P2P_MAX_SEEK) {
                any_service = true;
            } else {
                memcpy(seek_names[seeks], pos + 5, len - 5);
                seek_names[seeks][len - 5] = '\0';
                seek[seeks] = seek_names[seeks];
                seeks++;
            }
        } else {
            // Any unknown word refuses the whole command.
            return -1;
        }
        first = false;
        // pos moves to the blank after the word or to the terminator.
        pos += len;
    }
    // Any service is asked with a single empty name in place of every listed name.
    if (any_service) {
        seek_names[0][0] = '\0';
        seek[0] = seek_names[0];
        seeks = 1;
    }
    // Options that were not given are passed as null pointers.
    return supp_p2p_start_find(iface, timeout, type, num_types, num_types ? &types[0][0] : nullptr,
                               have_dev_id ? dev_id : nullptr, delay, static_cast<uint8_t>(seeks),
                               seeks ? seek : nullptr, freq) == 0
               ? CTRL_REPLY_OK
               : -1;
}

int supp_p2p_ctrl_stop_find(wpa_iface *iface, char *, char *, size_t) {
    if (module(iface) == nullptr) return -1;
    // Stopping also removes a pending group interface unless that interface was made for a
    // provision discovery.
    supp_p2p_halt_find(iface);
    return CTRL_REPLY_OK;
}

int supp_p2p_ctrl_listen(wpa_iface *iface, char *args, char *, size_t) {
    if (module(iface) == nullptr || iface->wpa_state == WPA_INTERFACE_DISABLED) return -1;
    unsigned long seconds = 0;
    // Empty arguments leave seconds at 0, which means one hour.
    if (args != nullptr && *args != '\0' && !parse_uint(args, strlen(args), 4294967, &seconds)) return -1;
    return supp_p2p_start_long_listen(iface, static_cast<unsigned int>(seconds)) == 0 ? CTRL_REPLY_OK : -1;
}

// "P2P_PEER FIRST", "P2P_PEER NEXT-<addr>" or "P2P_PEER <addr>".
int supp_p2p_ctrl_peer(wpa_iface *iface, char *args, char *reply, size_t size) {
    p2p_module *p2p = module(iface);
    if (p2p == nullptr || args == nullptr) return -1;
    uint8_t addr[6];
    p2p_peer *peer;
    if (strcmp(args, "FIRST") == 0) {
        // "NEXT-" gives the peer after the named one (flag 1); a bare address must match a peer
        // exactly.
        peer = p2p_peer_lookup_or_next(p2p, nullptr, 0);
    } else if (strncmp(args, "NEXT-", 5) == 0) {
        // The address must be exactly 17 characters.
        if (strlen(args + 5) != 17 || hwaddr_parse(args + 5, addr) < 0) return -1;
        peer = p2p_peer_lookup_or_next(p2p, addr, 1);
    } else {
        if (strlen(args) != 17 || hwaddr_parse(args, addr) < 0) return -1;
        peer = p2p_peer_lookup_or_next(p2p, addr, 0);
    }
    if (peer == nullptr) return -1;
    const p2p_peer_info &info = peer->info;
    char type[32];
    const uint8_t *a = info.p2p_device_addr;
    int n = snprintf(reply, size,
                     "%02x:%02x:%02x:%02x:%02x:%02x\npri_dev_type=%s\ndevice_name=%s\nmanufacturer=%s\n"
                     "model_name=%s\nmodel_number=%s\nserial_number=%s\nconfig_methods=0x%x\ndev_capab=0x%x\n"
                     "group_capab=0x%x\nlevel=%d\n",
                     a[0], a[1], a[2], a[3], a[4], a[5],
                     wps_dev_type_bin2str(info.pri_dev_type, type, sizeof(type)),
                     air_text_escape(info.device_name).t, air_text_escape(info.manufacturer).t,
                     air_text_escape(info.model_name).t, air_text_escape(info.model_number).t,
                     air_text_escape(info.serial_number).t, info.config_methods, info.dev_capab,
                     info.group_capab, info.level);
    // If even the first block does not fit, the reply is empty.
    if (n < 0 || static_cast<size_t>(n) >= size) return 0;
    size_t len = static_cast<size_t>(n);
    // The list holds eight-byte entries, and a trailing partial entry is skipped; a line that does
    // not fit ends the reply at what has been written so far.
    for (size_t i = 0; i + 8 <= info.wps_sec_dev_type_list_len; i += 8) {
        n = snprintf(reply + len, size - len, "sec_dev_type=%s\n",
                     wps_dev_type_bin2str(&info.wps_sec_dev_type_list[i], type, sizeof(type)));
        if (n < 0 || static_cast<size_t>(n) >= size - len) return static_cast<int>(len);
        len += static_cast<size_t>(n);
    }
    // A stored persistent group shared with the peer.
    if (const wpa_network *s = supp_p2p_find_persistent_network(iface, info.p2p_device_addr, nullptr, 0)) {
        // The id of the stored persistent group that this device shares with the peer.
        n = snprintf(reply + len, size - len, "persistent=%d\n", s->id);
        if (n < 0 || static_cast<size_t>(n) >= size - len) return static_cast<int>(len);
        len += static_cast<size_t>(n);
    }
    len += static_cast<size_t>(p2p_peer_info_text(peer, reply + len, size - len));
    if (info.vendor_elems != nullptr && wpa_buf_len(info.vendor_elems) > 0) {
        // Room for "vendor_elems=" (13), two hex digits per byte, a newline and the terminator;
        // four bytes need 23, and the line is left out unless all of it fits.
        const size_t need = 13 + 2 * wpa_buf_len(info.vendor_elems) + 2;
        if (need < size - len) {
            len += static_cast<size_t>(snprintf(reply + len, size - len, "vendor_elems="));
            len += static_cast<size_t>(wpa_snprintf_hex(
                reply + len, size - len, wpa_buf_head(info.vendor_elems), wpa_buf_len(info.vendor_elems)));
            len += static_cast<size_t>(snprintf(reply + len, size - len, "\n"));
        }
    }
    return static_cast<int>(len);
}
