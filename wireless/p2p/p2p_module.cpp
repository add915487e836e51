// The P2P module record: creation and teardown, the debug text channel, the states and the
// state timer, and the configuration setters.
#include "wireless/core/eloop.h"
#include "wireless/core/os.h"
#include "wireless/core/wpabuf.h"
#include "wireless/crypto/crypto.h"
#include "wireless/p2p/p2p_i.h"
#include "wireless/p2p/p2p_peer.h"
#include "wireless/p2p/p2p_sd.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Text is cut to 499 characters plus the terminator. Nothing is formatted when no hook is set.
// p2p_dbg, p2p_info and p2p_err pass levels 2, 3 and 5.
void debug_line(p2p_module *p2p, int level, const char *fmt, va_list ap) {
    if (p2p == nullptr || p2p->cfg->hooks.debug_text == nullptr) return;
    char buf[500];
    vsnprintf(buf, sizeof(buf), fmt, ap);
    p2p->cfg->hooks.debug_text(p2p->cfg->cb_ctx, level, buf);
}

char *dup_or_null(const char *s) {
    return s != nullptr ? os_strdup(s) : nullptr;
}

// Frees the strings and preferred channel array owned by the module's copy, then the record. A
// null config is ignored.
void free_config(p2p_module_config *cfg) {
    if (cfg == nullptr) return;
    free(cfg->dev_name);
    free(cfg->manufacturer);
    free(cfg->model_name);
    free(cfg->model_number);
    free(cfg->serial_number);
    free(cfg->pref_chan);
    free(cfg);
}

// Replaces one owned string of the configuration.
int set_string(char **field, const char *value) {
    // The new copy is made before the old string is freed, so on allocation failure the field
    // keeps its old value and -1 is returned. A null value clears the field.
    char *copy = nullptr;
    if (value != nullptr) {
        copy = os_strdup(value);
        if (copy == nullptr) return -1;
    }
    free(*field);
    *field = copy;
    return 0;
}

} // namespace

void p2p_dbg(p2p_module *p2p, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    debug_line(p2p, 2, fmt, ap);
    va_end(ap);
}

void p2p_info(p2p_module *p2p, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    debug_line(p2p, 3, fmt, ap);
    va_end(ap);
}

void p2p_err(p2p_module *p2p, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    debug_line(p2p, 5, fmt, ap);
    va_end(ap);
}

const char *p2p_state_name(int state) {
    // Indexed by the state number, so the order must match the state values. For example, 9 gives
    // "PROVISIONING", and 13 or a negative value gives "?".
    static const char *const names[] = {
        "IDLE",           "SEARCH",       "CONNECT",           "CONNECT_LISTEN",
        "GO_NEG",         "LISTEN_ONLY",  "WAIT_PEER_CONNECT", "WAIT_PEER_IDLE",
        "SD_DURING_FIND", "PROVISIONING", "PD_DURING_FIND",    "INVITE",
        "INVITE_LISTEN"};
    if (state < 0 || state >= static_cast<int>(sizeof(names) / sizeof(names[0]))) return "?";
    return names[state];
}

const char *p2p_current_state_text(const p2p_module *p2p) {
    return p2p_state_name(p2p->state);
}

int p2p_module_state(const p2p_module *p2p) {
    return p2p->state;
}

const p2p_module_config *p2p_get_config(const p2p_module *p2p) {
    return p2p->cfg;
}

void p2p_set_state(p2p_module *p2p, int new_state) {
    p2p_dbg(p2p, "State %s -> %s", p2p_state_name(p2p->state), p2p_state_name(new_state));
    p2p->state = new_state;
    // A listen channel deferred by p2p_configure_listen_channel takes effect on entering IDLE.
    // pending_channel 0 means nothing is pending, and the pending fields are zeroed after use.
    if (new_state == P2P_IDLE && p2p->pending_channel != 0) {
        p2p_dbg(p2p, "Apply change in listen channel");
        p2p->cfg->reg_class = p2p->pending_reg_class;
        p2p->cfg->channel = p2p->pending_channel;
        p2p->cfg->channel_forced = p2p->pending_channel_forced;
        p2p->pending_reg_class = 0;
        p2p->pending_channel = 0;
        p2p->pending_channel_forced = 0;
    }
}

void p2p_set_timeout(p2p_module *p2p, unsigned int sec, unsigned int usec) {
    p2p_dbg(p2p, "Set timeout (state=%s): %u.%06u sec", p2p_state_name(p2p->state), sec, usec);
    // Cancelling first keeps a single state timer. A new timeout replaces the old one.
    eloop_cancel_timeout(p2p_state_timeout, p2p, nullptr);
    eloop_register_timeout(sec, usec, p2p_state_timeout, p2p, nullptr);
}

void p2p_clear_timeout(p2p_module *p2p) {
    p2p_dbg(p2p, "Clear timeout (state=%s)", p2p_state_name(p2p->state));
    eloop_cancel_timeout(p2p_state_timeout, p2p, nullptr);
}

int p2p_operation_in_progress(const p2p_module *p2p) {
    // 2 while searching, 0 when idle or provisioning, 1 in every other state.
    if (p2p->state == P2P_SEARCH) return 2;
    if (p2p->state == P2P_IDLE || p2p->state == P2P_PROVISIONING) return 0;
    return 1;
}

p2p_module *p2p_module_create(const p2p_module_config *cfg) {
    // Rejects the config before any allocation: no peer room, or a passphrase length outside 8-63.
    if (cfg->max_peers < 1 || cfg->passphrase_len < 8 || cfg->passphrase_len > 63) return nullptr;
    p2p_module *p2p = static_cast<p2p_module *>(os_zalloc(sizeof(*p2p)));
    if (p2p == nullptr) return nullptr;
    p2p->cfg = static_cast<p2p_module_config *>(os_zalloc(sizeof(*p2p->cfg)));
    if (p2p->cfg == nullptr) {
        free(p2p);
        return nullptr;
    }
    *p2p->cfg = *cfg;
    p2p->cfg->dev_name = dup_or_null(cfg->dev_name);
    p2p->cfg->manufacturer = dup_or_null(cfg->manufacturer);
    p2p->cfg->model_name = dup_or_null(cfg->model_name);
    p2p->cfg->model_number = dup_or_null(cfg->model_number);
    p2p->cfg->serial_number = dup_or_null(cfg->serial_number);
    // Cleared so the caller's array is never freed with the module's config.
    p2p->cfg->pref_chan = nullptr;
    if (cfg->pref_chan != nullptr && cfg->num_pref_chan > 0) {
        p2p->cfg->pref_chan =
            static_cast<p2p_pref_chan *>(os_calloc(cfg->num_pref_chan, sizeof(p2p_pref_chan)));
        if (p2p->cfg->pref_chan != nullptr)
            memcpy(p2p->cfg->pref_chan, cfg->pref_chan, cfg->num_pref_chan * sizeof(p2p_pref_chan));
        else
            p2p->cfg->num_pref_chan = 0;
    } else {
        p2p->cfg->num_pref_chan = 0;
    }

    // The hash of the wildcard service name that P2PS seekers send.
    static const char wildcard[] = "org.wi-fi.wfds";
    const uint8_t *addr[1] = {reinterpret_cast<const uint8_t *>(wildcard)};
    const size_t len[1] = {strlen(wildcard)};
    uint8_t hash[32];
    // The first 6 bytes of the SHA-256 digest are kept. If hashing fails, the field stays zeroed
    // from os_zalloc.
    if (crypto_sha256_vector(1, addr, len, hash) == 0) memcpy(p2p->wild_card_hash, hash, 6);

    p2p->min_disc_int = 1;
    p2p->max_disc_int = 3;
    p2p->max_disc_tu = -1;
    uint8_t tie = 0;
    // The low bit of one random byte seeds the tie breaker. If no random byte is available, it
    // starts at 0.
    if (os_get_random(&tie, 1) != 0) tie = 0;
    p2p->next_tie_breaker = tie & 0x01;
    // Service discovery is advertised only when a request hook exists. Concurrent operation
    // follows the config, and invitation and client discoverability are always set here.
    if (cfg->hooks.sd_request != nullptr) p2p->dev_capab |= P2P_DEV_CAPAB_SERVICE_DISCOVERY;
    p2p->dev_capab |= P2P_DEV_CAPAB_INVITATION_PROCEDURE;
    if (cfg->concurrent_operations) p2p->dev_capab |= P2P_DEV_CAPAB_CONCURRENT_OPER;
    p2p->dev_capab |= P2P_DEV_CAPAB_CLIENT_DISCOVERABILITY;
    p2p->go_timeout = 100;
    p2p->client_timeout = 20;
    p2p->num_pref_freq = 0;

    p2p_dbg(p2p, "initialized");
    p2p_channels_dump(p2p, "channels", &p2p->cfg->channels);
    p2p_channels_dump(p2p, "cli_channels", &p2p->cfg->cli_channels);
    return p2p;
}

void p2p_flush_all(p2p_module *p2p) {
    // Stops the find before the peer flush. The peer pointers are cleared first so none points at
    // a flushed peer.
    p2p_stop_find(p2p);
    // The peer table, the service-discovery queries and the group lists come with the
    // code that fills them; the deferred frame and the SSID belong to the module.
    p2p->go_neg_peer = nullptr;
    p2p->invite_peer = nullptr;
    p2p->sd_peer = nullptr;
    p2p_sd_flush(p2p);
    p2p_clear_after_scan_tx(p2p);
    p2p->ssid_set = 0;
    p2p_peer_flush(p2p);
}

void p2p_module_destroy(p2p_module *p2p) {
    if (p2p == nullptr) return;
    // Every module timer is cancelled before the memory is freed, so no callback runs on a freed
    // module. The vendor element array is not freed here.
    eloop_cancel_timeout(p2p_scan_timeout, p2p, nullptr);
    eloop_cancel_timeout(p2p_ext_listen_timeout, p2p, nullptr);
    p2p_go_neg_cancel_timers(p2p);
    p2p_invite_cancel_timers(p2p);
    p2p_flush_all(p2p);
    eloop_cancel_timeout(p2p_state_timeout, p2p, nullptr);
    eloop_cancel_timeout(p2p_find_timeout, p2p, nullptr);
    free(p2p->req_dev_types);
    p2p->req_dev_types = nullptr;
    p2ps_prov_free(p2p);
    p2p_asp_flush(p2p);
    p2p_remove_wps_vendor_extensions(p2p);
    free(p2p->no_go_freq.range);
    free_config(p2p->cfg);
    free(p2p);
}

// Each string setter keeps the old value when copying fails. A null argument clears the field.
int p2p_set_dev_name(p2p_module *p2p, const char *dev_name) {
    return set_string(&p2p->cfg->dev_name, dev_name);
}

int p2p_set_manufacturer(p2p_module *p2p, const char *manufacturer) {
    return set_string(&p2p->cfg->manufacturer, manufacturer);
}

int p2p_set_model_name(p2p_module *p2p, const char *model_name) {
    return set_string(&p2p->cfg->model_name, model_name);
}

int p2p_set_model_number(p2p_module *p2p, const char *model_number) {
    return set_string(&p2p->cfg->model_number, model_number);
}

int p2p_set_serial_number(p2p_module *p2p, const char *serial_number) {
    return set_string(&p2p->cfg->serial_number, serial_number);
}

void p2p_set_config_methods(p2p_module *p2p, uint16_t config_methods) {
    p2p->cfg->config_methods = config_methods;
}

void p2p_set_uuid(p2p_module *p2p, const uint8_t *uuid) {
    memcpy(p2p->cfg->uuid, uuid, 16);
}

int p2p_set_pri_dev_type(p2p_module *p2p, const uint8_t *pri_dev_type) {
    // Copies 8 bytes and always returns 0.
    memcpy(p2p->cfg->pri_dev_type, pri_dev_type, 8);
    return 0;
}

int p2p_set_sec_dev_types(p2p_module *p2p, const uint8_t dev_types[][8], size_t num_dev_types) {
    // Types beyond P2P_MAX_SEC_DEV_TYPES are dropped without error.
    if (num_dev_types > P2P_MAX_SEC_DEV_TYPES) num_dev_types = P2P_MAX_SEC_DEV_TYPES;
    p2p->cfg->num_sec_dev_types = num_dev_types;
    memcpy(p2p->cfg->sec_dev_type, dev_types, num_dev_types * 8);
    return 0;
}

int p2p_set_country(p2p_module *p2p, const char *country) {
    // Copies exactly three bytes, with no terminator added.
    memcpy(p2p->cfg->country, country, 3);
    return 0;
}

int p2p_set_pref_chan(p2p_module *p2p, unsigned int num_pref_chan, const p2p_pref_chan *pref_chan) {
    p2p_pref_chan *n = nullptr;
    // A count of 0 frees the old array and leaves a null array. Allocation failure keeps the old
    // list and returns -1.
    if (num_pref_chan > 0) {
        n = static_cast<p2p_pref_chan *>(os_calloc(num_pref_chan, sizeof(*n)));
        if (n == nullptr) return -1;
        memcpy(n, pref_chan, num_pref_chan * sizeof(*n));
    }
    free(p2p->cfg->pref_chan);
    p2p->cfg->pref_chan = n;
    p2p->cfg->num_pref_chan = num_pref_chan;
    return 0;
}

int p2p_configure_listen_channel(p2p_module *p2p, uint8_t reg_class, uint8_t channel, int forced) {
    // Rejects a class and channel pair with no known frequency. A forced channel can be replaced
    // only by another forced one.
    if (p2p_channel_to_freq(reg_class, channel) < 0) return -1;
    // A listen channel that came from the configuration is not moved by optimisation.
    if (p2p->cfg->channel_forced && forced == 0) {
        p2p_dbg(p2p, "Listen channel was previously configured - do not override based on optimization");
        return -1;
    }
    p2p_dbg(p2p, "Set Listen channel: reg_class %u channel %u", reg_class, channel);
    // Outside IDLE the values wait in the pending fields until p2p_set_state enters IDLE.
    if (p2p->state == P2P_IDLE) {
        p2p->cfg->reg_class = reg_class;
        p2p->cfg->channel = channel;
        p2p->cfg->channel_forced = static_cast<uint8_t>(forced);
    } else {
        p2p_dbg(p2p, "Defer setting listen channel");
        p2p->pending_reg_class = reg_class;
        p2p->pending_channel = channel;
        p2p->pending_channel_forced = static_cast<uint8_t>(forced);
    }
    return 0;
}

int p2p_set_oper_channel(p2p_module *p2p, uint8_t op_reg_class, uint8_t op_channel, int cfg_op_channel) {
    // Unlike the listen channel, the operating channel is applied at once in any state.
    if (p2p_channel_to_freq(op_reg_class, op_channel) < 0) return -1;
    p2p_dbg(p2p, "Set Operating channel: reg_class %u channel %u", op_reg_class, op_channel);
    p2p->cfg->op_reg_class = op_reg_class;
    p2p->cfg->op_channel = op_channel;
    p2p->cfg->cfg_op_channel = static_cast<uint8_t>(cfg_op_channel);
    return 0;
}

int p2p_configure_ssid_postfix(p2p_module *p2p, const uint8_t *postfix, size_t len) {
    if (len > P2P_MAX_SSID_POSTFIX) return -1;
    // The text copy is terminated only for the log. ssid_postfix itself is stored by length,
    // without a terminator.
    char text[P2P_MAX_SSID_POSTFIX + 1];
    if (len > 0) memcpy(text, postfix, len);
    text[len] = '\0';
    p2p_dbg(p2p, "New SSID postfix: %s", text);
    if (len > 0) memcpy(p2p->cfg->ssid_postfix, postfix, len);
    p2p->cfg->ssid_postfix_len = len;
    return 0;
}

int p2p_set_no_go_freq(p2p_module *p2p, const freq_range_list *list) {
    freq_range *tmp = nullptr;
    // A null or empty list clears the ranges. Allocation failure keeps the old list and returns
    // -1.
    if (list != nullptr && list->num > 0) {
        tmp = static_cast<freq_range *>(os_calloc(list->num, sizeof(freq_range)));
        if (tmp == nullptr) return -1;
        memcpy(tmp, list->range, list->num * sizeof(freq_range));
    }
    free(p2p->no_go_freq.range);
    p2p->no_go_freq.range = tmp;
    p2p->no_go_freq.num = tmp != nullptr ? list->num : 0;
    p2p_dbg(p2p, "Updated no GO chan list");
    return 0;
}

void p2p_update_channel_list(p2p_module *p2p, const p2p_channels *chan, const p2p_channels *cli_chan) {
    p2p_dbg(p2p, "Update channel list");
    // Both channel sets are copied by value, so the caller's structures need not outlive the call.
    p2p->cfg->channels = *chan;
    p2p->cfg->cli_channels = *cli_chan;
    p2p_channels_dump(p2p, "channels", &p2p->cfg->channels);
    p2p_channels_dump(p2p, "cli_channels", &p2p->cfg->cli_channels);
}

void p2p_set_intra_bss_dist(p2p_module *p2p, int enabled) {
    p2p_dbg(p2p, "Intra BSS distribution %s", enabled ? "enabled" : "disabled");
    p2p->cfg->p2p_intra_bss = enabled;
}

void p2p_set_cross_connect(p2p_module *p2p, int enabled) {
    p2p_dbg(p2p, "Cross connection %s", enabled ? "enabled" : "disabled");
    p2p->cross_connect = enabled;
}

void p2p_set_managed_operations(p2p_module *p2p, int enabled) {
    // The cast keeps the complement within dev_capab's byte, so clearing touches only this bit.
    if (enabled)
        p2p->dev_capab |= P2P_DEV_CAPAB_INFRA_MANAGED;
    else
        p2p->dev_capab &= static_cast<uint8_t>(~P2P_DEV_CAPAB_INFRA_MANAGED);
}

void p2p_set_client_discoverability(p2p_module *p2p, int enabled) {
    if (enabled)
        p2p->dev_capab |= P2P_DEV_CAPAB_CLIENT_DISCOVERABILITY;
    else
        p2p->dev_capab &= static_cast<uint8_t>(~P2P_DEV_CAPAB_CLIENT_DISCOVERABILITY);
}

void p2p_configure_peer_filter(p2p_module *p2p, const uint8_t *addr) {
    memcpy(p2p->peer_filter, addr, 6);
    // An all-zero address turns the filter off.
    if (is_zero_ether_addr(addr))
        p2p_dbg(p2p, "Disable peer filter");
    else
        p2p_dbg(p2p, "Enable peer filter for %02x:%02x:%02x:%02x:%02x:%02x", addr[0], addr[1], addr[2],
                addr[3], addr[4], addr[5]);
}

int p2p_configure_disc_interval(p2p_module *p2p, int min_disc_int, int max_disc_int, int max_disc_tu) {
    // Requires 0 <= min <= max. max_disc_tu is stored unchecked.
    if (min_disc_int > max_disc_int || min_disc_int < 0 || max_disc_int < 0) return -1;
    p2p->min_disc_int = min_disc_int;
    p2p->max_disc_int = max_disc_int;
    p2p->max_disc_tu = max_disc_tu;
    p2p_dbg(p2p, "Set discoverable interval: min=%d max=%d max_tu=%d", min_disc_int, max_disc_int,
            max_disc_tu);
    return 0;
}

void p2p_set_best_channels(p2p_module *p2p, int freq_24, int freq_5, int freq_overall) {
    p2p_dbg(p2p, "Best channel: 2.4 GHz: %d,  5 GHz: %d,  overall: %d", freq_24, freq_5, freq_overall);
    p2p->best_freq_24 = freq_24;
    p2p->best_freq_5 = freq_5;
    p2p->best_freq_overall = freq_overall;
}

void p2p_set_own_freq_preference(p2p_module *p2p, int freq) {
    p2p_dbg(p2p, "Own frequency preference: %d MHz", freq);
    p2p->own_freq_preference = freq;
}

int p2p_set_passphrase_len(p2p_module *p2p, unsigned int len) {
    // Same 8-63 range that p2p_module_create enforces.
    if (len < 8 || len > 63) return -1;
    p2p->cfg->passphrase_len = len;
    return 0;
}

void p2p_set_own_pref_freq_list(p2p_module *p2p, const unsigned int *list, unsigned int len) {
    // Entries beyond P2P_MAX_PREF_FREQS are dropped.
    if (len > P2P_MAX_PREF_FREQS) len = P2P_MAX_PREF_FREQS;
    p2p->num_pref_freq = len;
    for (unsigned int i = 0; i < len; i++) {
        p2p->pref_freq_list[i] = list[i];
        p2p_dbg(p2p, "Own preferred frequency list[%u]=%u MHz", i, list[i]);
    }
}

void p2p_set_config_timeout(p2p_module *p2p, uint8_t go_timeout, uint8_t client_timeout) {
    p2p->go_timeout = go_timeout;
    p2p->client_timeout = client_timeout;
}

void p2p_set_intended_addr(p2p_module *p2p, const uint8_t *intended_addr) {
    memcpy(p2p->intended_addr, intended_addr, 6);
}

int p2p_add_wps_vendor_extension(p2p_module *p2p, const wpa_buf *vendor_ext) {
    // The copy goes into the first empty slot. The result is -1 for an empty buffer, full slots or
    // a failed copy.
    if (vendor_ext == nullptr || wpa_buf_len(vendor_ext) == 0) return -1;
    for (size_t i = 0; i < P2P_MAX_WPS_VENDOR_EXT; i++) {
        if (p2p->wps_vendor_ext[i] != nullptr) continue;
        p2p->wps_vendor_ext[i] = wpa_buf_dup(vendor_ext);
        return p2p->wps_vendor_ext[i] != nullptr ? 0 : -1;
    }
    return -1;
}

void p2p_remove_wps_vendor_extensions(p2p_module *p2p) {
    for (size_t i = 0; i < P2P_MAX_WPS_VENDOR_EXT; i++) {
        wpa_buf_free(p2p->wps_vendor_ext[i]);
        p2p->wps_vendor_ext[i] = nullptr;
    }
}

void p2p_attach_vendor_elements(p2p_module *p2p, wpa_buf **vendor_elem) {
    // Only the pointer is kept. p2p_module_destroy does not free it, so the array must outlive the
    // module.
    p2p->vendor_elem = vendor_elem;
}

size_t p2p_vendor_elems_len(const p2p_module *p2p, int frame) {
    // 0 when no array is attached, the frame index is out of range or that frame has no buffer.
    if (p2p->vendor_elem == nullptr || frame < 0 || frame >= NUM_VENDOR_ELEM_FRAMES) return 0;
    const wpa_buf *b = p2p->vendor_elem[frame];
    return b != nullptr ? wpa_buf_len(b) : 0;
}

void p2p_buf_add_vendor_elems(const p2p_module *p2p, wpa_buf *buf, int frame) {
    const size_t len = p2p_vendor_elems_len(p2p, frame);
    // A caller that did not reserve the room gets its frame without them rather than a
    // buffer overrun.
    if (len == 0 || wpa_buf_tailroom(buf) < len) return;
    wpa_buf_put_buf(buf, p2p->vendor_elem[frame]);
}
