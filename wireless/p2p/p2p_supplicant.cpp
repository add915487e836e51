// Set-up of the P2P module on the first P2P-capable interface: its configuration from the
// supplicant's, the channel lists from the driver's hardware modes (or fixed lists when
// there are none), configuration changes pushed later, and teardown.
//
// The hooks that reach the driver and the control interface come with discovery and
// group formation; until then the module is created with none set and skips them.
#include "wireless/p2p/p2p_supplicant.h"
#include "wireless/ap/ap_iface.h"

#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/eloop.h"
#include "wireless/core/radio_work.h"
#include "wireless/core/supplicant.h"
#include "wireless/core/wpabuf.h"
#include "wireless/p2p/p2p_conn.h"
#include "wireless/p2p/p2p_glue.h"
#include "wireless/p2p/p2p_glue_i.h"
#include "wireless/p2p/p2p_glue_sd.h"
#include "wireless/p2p/p2p_go.h"
#include "wireless/p2p/p2p_group.h"
#include "wireless/p2p/p2p_group_iface.h"
#include "wireless/p2p/p2p_i.h"
#include "wireless/p2p/p2p_p2ps.h"
#include "wireless/p2p/p2p_running.h"
#include "wireless/wps/wps.h"
#include "wireless/wps/wps_pin.h"

#include <cstdlib>
#include <cstring>

namespace {

struct op_class_row {
    uint8_t op_class;
    int mode; // hardware mode of its band
    uint8_t min_chan, max_chan, step;
    int bw;
};

// The operating classes used for P2P, from the global table.
constexpr op_class_row p2p_op_classes[] = {
    {81, HW_MODE_IEEE80211G, 1, 13, 1, SUPP_P2P_BW20},
    {115, HW_MODE_IEEE80211A, 36, 48, 4, SUPP_P2P_BW20},
    {116, HW_MODE_IEEE80211A, 36, 44, 8, SUPP_P2P_BW40PLUS},
    {117, HW_MODE_IEEE80211A, 40, 48, 8, SUPP_P2P_BW40MINUS},
    {124, HW_MODE_IEEE80211A, 149, 161, 4, SUPP_P2P_BW20},
    {125, HW_MODE_IEEE80211A, 149, 169, 4, SUPP_P2P_BW20},
    {126, HW_MODE_IEEE80211A, 149, 157, 8, SUPP_P2P_BW40PLUS},
    {127, HW_MODE_IEEE80211A, 153, 161, 8, SUPP_P2P_BW40MINUS},
    {128, HW_MODE_IEEE80211A, 36, 161, 4, SUPP_P2P_BW80},
    {129, HW_MODE_IEEE80211A, 50, 114, 16, SUPP_P2P_BW160},
    {130, HW_MODE_IEEE80211A, 36, 161, 4, SUPP_P2P_BW80P80},
    {180, HW_MODE_IEEE80211AD, 1, 4, 1, SUPP_P2P_BW2160},
};

// Channel flags of the hardware modes.
constexpr int CHAN_DISABLED = 0x1;
constexpr int CHAN_NO_IR = 0x2;
constexpr int CHAN_RADAR = 0x8;
constexpr int CHAN_HT40PLUS = 0x10;
constexpr int CHAN_HT40MINUS = 0x20;
constexpr int CHAN_VHT80_FIRST = 0x800;     // four positions from here
constexpr int CHAN_VHT160_FIRST = 0x100000; // eight positions from here

const hw_mode_info *find_mode(const wpa_iface *iface, int mode) {
    for (uint16_t i = 0; i < iface->num_hw_modes; i++) {
        const hw_mode_info *m = &iface->hw_modes[i];
        if (m->mode == mode) return m;
        // A 2.4 GHz radio may announce its band as 802.11b only.
        if (mode == HW_MODE_IEEE80211G && m->mode == HW_MODE_IEEE80211B) return m;
    }
    return nullptr;
}

const hw_channel_info *find_chan(const hw_mode_info *mode, int chan) {
    for (int i = 0; i < mode->num_channels; i++)
        if (mode->channels[i].chan == chan) return &mode->channels[i];
    return nullptr;
}

int verify_primary(const wpa_iface *iface, const hw_mode_info *mode, int chan) {
    const hw_channel_info *c = find_chan(mode, chan);
    if (c == nullptr) return SUPP_P2P_NOT_ALLOWED;
    if (supp_p2p_freq_disallowed(iface->global, static_cast<unsigned int>(c->freq)))
        return SUPP_P2P_NOT_ALLOWED;
    if (c->flag & (CHAN_DISABLED | CHAN_RADAR)) return SUPP_P2P_NOT_ALLOWED;
    if (c->flag & CHAN_NO_IR) return SUPP_P2P_NO_IR;
    return SUPP_P2P_ALLOWED;
}

// All channels of a segment exist and carry the capability for their position.
bool segment_ok(const hw_mode_info *mode, int first, int count, int first_flag) {
    for (int k = 0; k < count; k++) {
        const hw_channel_info *c = find_chan(mode, first + 4 * k);
        if (c == nullptr || !(c->flag & (first_flag << k))) return false;
    }
    return true;
}

int worst(int a, int b) {
    return a < b ? a : b;
}

void add_channel(p2p_channels *list, uint8_t op_class, uint8_t chan) {
    p2p_reg_class *rc = nullptr;
    for (size_t i = 0; i < list->reg_classes; i++)
        if (list->reg_class[i].reg_class == op_class) rc = &list->reg_class[i];
    if (rc == nullptr) {
        if (list->reg_classes == P2P_MAX_REG_CLASSES) return;
        rc = &list->reg_class[list->reg_classes++];
        rc->reg_class = op_class;
        rc->channels = 0;
    }
    if (rc->channels < P2P_MAX_REG_CLASS_CHANNELS) rc->channel[rc->channels++] = chan;
}

// A random social channel of class 81 (1, 6 or 11; 1 when the random source fails).
uint8_t random_social_24() {
    uint8_t r = 0;
    if (os_get_random(&r, 1) != 0) return 1;
    static const uint8_t social[] = {1, 6, 11};
    return social[r % 3];
}

void copy_pref_chan(const wpa_config *conf, p2p_module_config *cfg, p2p_pref_chan *store, unsigned int max) {
    cfg->num_pref_chan = 0;
    cfg->pref_chan = nullptr;
    if (conf->p2p_pref_chan == nullptr) return;
    for (unsigned int i = 0; i < conf->num_p2p_pref_chan && i < max; i++) {
        store[i].op_class = static_cast<uint8_t>(conf->p2p_pref_chan[i].op_class);
        store[i].chan = static_cast<uint8_t>(conf->p2p_pref_chan[i].chan);
        cfg->num_pref_chan++;
    }
    cfg->pref_chan = store;
}

} // namespace

int supp_p2p_freq_disallowed(const wpa_global *global, unsigned int freq) {
    if (global == nullptr) return 0;
    return freq_range_list_includes(&global->p2p_disallow_freq, freq) ||
                   freq_range_list_includes(&global->p2p_go_avoid_freq, freq)
               ? 1
               : 0;
}

int supp_p2p_verify_channel(wpa_iface *iface, const hw_mode_info *mode, uint8_t channel, int bw) {
    int res = verify_primary(iface, mode, channel);
    if (res == SUPP_P2P_NOT_ALLOWED) return res;
    if (bw == SUPP_P2P_BW40MINUS) {
        const hw_channel_info *c = find_chan(mode, channel);
        if (!(c->flag & CHAN_HT40MINUS)) return SUPP_P2P_NOT_ALLOWED;
        res = worst(res, verify_primary(iface, mode, channel - 4));
    } else if (bw == SUPP_P2P_BW40PLUS) {
        const hw_channel_info *c = find_chan(mode, channel);
        if (!(c->flag & CHAN_HT40PLUS)) return SUPP_P2P_NOT_ALLOWED;
        res = worst(res, verify_primary(iface, mode, channel + 4));
    } else if (bw == SUPP_P2P_BW80) {
        static const int centres[] = {42, 58, 106, 122, 138, 155};
        int centre = 0;
        for (int c : centres)
            if (channel >= c - 6 && channel <= c + 6) centre = c;
        // The segments centred 58 to 138 are not used for P2P.
        if (centre == 0 || (centre >= 58 && centre <= 138)) return SUPP_P2P_NOT_ALLOWED;
        if (!segment_ok(mode, centre - 6, 4, CHAN_VHT80_FIRST)) return SUPP_P2P_NOT_ALLOWED;
    } else if (bw == SUPP_P2P_BW160) {
        int centre = 0;
        if (channel >= 36 && channel <= 64) centre = 50;
        if (channel >= 100 && channel <= 128) centre = 114;
        if (centre == 0 || !segment_ok(mode, centre - 14, 8, CHAN_VHT160_FIRST)) return SUPP_P2P_NOT_ALLOWED;
    }
    return res;
}

int supp_p2p_setup_channels(wpa_iface *iface, p2p_channels *chan, p2p_channels *cli_chan) {
    memset(chan, 0, sizeof(*chan));
    memset(cli_chan, 0, sizeof(*cli_chan));
    wpa_global *global = iface->global;
    if (iface->hw_modes == nullptr || iface->num_hw_modes == 0) {
        // No hardware-mode data: fixed lists, each channel unless it is disallowed.
        global->p2p_24ghz_social_channels = 1;
        for (uint8_t c = 1; c <= 11; c++)
            if (!supp_p2p_freq_disallowed(global, 2407 + 5u * c)) add_channel(chan, 81, c);
        for (uint8_t c = 36; c <= 48; c += 4)
            if (!supp_p2p_freq_disallowed(global, 5000 + 5u * c)) add_channel(chan, 115, c);
        for (uint8_t c = 149; c <= 161; c += 4)
            if (!supp_p2p_freq_disallowed(global, 5000 + 5u * c)) add_channel(chan, 124, c);
        return 0;
    }
    for (const op_class_row &row : p2p_op_classes) {
        const hw_mode_info *mode = find_mode(iface, row.mode);
        if (mode == nullptr) continue;
        if (row.mode == HW_MODE_IEEE80211G) global->p2p_24ghz_social_channels = 1;
        for (int c = row.min_chan; c <= row.max_chan; c += row.step) {
            const int res = supp_p2p_verify_channel(iface, mode, static_cast<uint8_t>(c), row.bw);
            if (res == SUPP_P2P_ALLOWED)
                add_channel(chan, row.op_class, static_cast<uint8_t>(c));
            else if (res == SUPP_P2P_NO_IR && iface->conf->p2p_add_cli_chan)
                add_channel(cli_chan, row.op_class, static_cast<uint8_t>(c));
        }
    }
    return 0;
}

int supp_p2p_module_init(wpa_global *global, wpa_iface *iface) {
    const wpa_config *conf = iface->conf;
    if (conf->p2p_disabled) return 0;
    if (!(iface->drv_flags & WPA_DRIVER_FLAGS_P2P_CAPABLE)) return 0;
    if (global->p2p != nullptr) return 0;

    p2p_module_config cfg;
    memset(&cfg, 0, sizeof(cfg));
    cfg.cb_ctx = iface;
    memcpy(cfg.dev_addr, iface->own_addr, 6);
    memcpy(global->p2p_dev_addr, iface->own_addr, 6);
    cfg.dev_name = conf->device_name;
    cfg.manufacturer = conf->manufacturer;
    cfg.model_name = conf->model_name;
    cfg.model_number = conf->model_number;
    cfg.serial_number = conf->serial_number;
    // The UUID and configuration methods the interface's WPS runs with (a UUID made from
    // the address when "uuid" is not configured), else the configuration's.
    if (const wps_device_context *wps = iface->wps) {
        memcpy(cfg.uuid, wps->uuid, 16);
        cfg.config_methods = wps->config_methods;
    } else {
        memcpy(cfg.uuid, conf->uuid, 16);
        cfg.config_methods = wps_config_methods_from_text(conf->config_methods);
    }
    memcpy(cfg.pri_dev_type, conf->device_type, 8);
    size_t num_sec = conf->num_sec_device_types < 0 ? 0 : static_cast<size_t>(conf->num_sec_device_types);
    if (num_sec > P2P_MAX_SEC_DEV_TYPES) num_sec = P2P_MAX_SEC_DEV_TYPES;
    memcpy(cfg.sec_dev_type, conf->sec_device_type, num_sec * 8);
    cfg.num_sec_dev_types = num_sec;

    if (supp_p2p_setup_channels(iface, &cfg.channels, &cfg.cli_channels) < 0) return -1;

    if (conf->p2p_listen_reg_class && conf->p2p_listen_channel) {
        cfg.reg_class = static_cast<uint8_t>(conf->p2p_listen_reg_class);
        cfg.channel = static_cast<uint8_t>(conf->p2p_listen_channel);
        cfg.channel_forced = 1;
    } else if (p2p_channel_random_social(&cfg.channels, &cfg.reg_class, &cfg.channel) != 0) {
        // No social channel to listen on: this interface goes without P2P.
        return 0;
    }
    if (conf->p2p_oper_reg_class && conf->p2p_oper_channel) {
        cfg.op_reg_class = static_cast<uint8_t>(conf->p2p_oper_reg_class);
        cfg.op_channel = static_cast<uint8_t>(conf->p2p_oper_channel);
        cfg.cfg_op_channel = 1;
    } else if (p2p_channel_random_social(&cfg.channels, &cfg.op_reg_class, &cfg.op_channel) != 0) {
        return -1;
    }
    p2p_pref_chan pref[64];
    copy_pref_chan(conf, &cfg, pref, 64);
    if (conf->country[0] && conf->country[1]) {
        cfg.country[0] = conf->country[0];
        cfg.country[1] = conf->country[1];
    } else {
        cfg.country[0] = 'X';
        cfg.country[1] = 'X';
    }
    cfg.country[2] = 0x04;
    cfg.concurrent_operations = (iface->drv_flags & WPA_DRIVER_FLAGS_P2P_CONCURRENT) != 0;
    cfg.max_peers = 100;
    if (conf->p2p_ssid_postfix != nullptr) {
        cfg.ssid_postfix_len = strlen(conf->p2p_ssid_postfix);
        if (cfg.ssid_postfix_len > P2P_MAX_SSID_POSTFIX) cfg.ssid_postfix_len = P2P_MAX_SSID_POSTFIX;
        memcpy(cfg.ssid_postfix, conf->p2p_ssid_postfix, cfg.ssid_postfix_len);
    }
    cfg.p2p_intra_bss = conf->p2p_intra_bss;
    cfg.max_listen = iface->max_remain_on_chan;
    cfg.passphrase_len =
        conf->p2p_passphrase_len >= 8 && conf->p2p_passphrase_len <= 63 ? conf->p2p_passphrase_len : 8;

    supp_p2p_disc_set_hooks(&cfg);
    supp_p2p_conn_set_hooks(&cfg);
    supp_p2p_persistent_set_hooks(&cfg);
    supp_p2p_p2ps_set_hooks(&cfg);
    supp_p2p_sd_set_hooks(&cfg);
    p2p_module *p2p = p2p_module_create(&cfg);
    if (p2p == nullptr) return -1;
    global->p2p = p2p;
    global->p2p_init_iface = iface;
    supp_vendor_elem_update(iface);
    if (conf->wps_vendor_ext_m1 != nullptr) p2p_add_wps_vendor_extension(p2p, conf->wps_vendor_ext_m1);
    p2p_set_no_go_freq(p2p, &conf->p2p_no_go_freq);
    return 0;
}

void supp_p2p_apply_config_changes(wpa_iface *iface) {
    p2p_module *p2p = static_cast<p2p_module *>(iface->global->p2p);
    if (p2p == nullptr || !(iface->drv_flags & WPA_DRIVER_FLAGS_P2P_CAPABLE)) return;
    const wpa_config *conf = iface->conf;
    const unsigned int changed = conf->changed_parameters;
    if (changed & CFG_CHANGED_DEVICE_NAME) p2p_set_dev_name(p2p, conf->device_name);
    if (changed & CFG_CHANGED_DEVICE_TYPE) p2p_set_pri_dev_type(p2p, conf->device_type);
    if (changed & CFG_CHANGED_CONFIG_METHODS)
        p2p_set_config_methods(p2p, iface->wps != nullptr
                                        ? iface->wps->config_methods
                                        : wps_config_methods_from_text(conf->config_methods));
    if (changed & CFG_CHANGED_UUID) p2p_set_uuid(p2p, iface->wps != nullptr ? iface->wps->uuid : conf->uuid);
    if (changed & CFG_CHANGED_WPS_STRING) {
        p2p_set_manufacturer(p2p, conf->manufacturer);
        p2p_set_model_name(p2p, conf->model_name);
        p2p_set_model_number(p2p, conf->model_number);
        p2p_set_serial_number(p2p, conf->serial_number);
    }
    if (changed & CFG_CHANGED_SEC_DEVICE_TYPE)
        p2p_set_sec_dev_types(
            p2p, conf->sec_device_type,
            conf->num_sec_device_types < 0 ? 0 : static_cast<size_t>(conf->num_sec_device_types));
    if (changed & CFG_CHANGED_VENDOR_EXTENSION) {
        p2p_remove_wps_vendor_extensions(p2p);
        if (conf->wps_vendor_ext_m1 != nullptr) p2p_add_wps_vendor_extension(p2p, conf->wps_vendor_ext_m1);
    }
    if ((changed & CFG_CHANGED_COUNTRY) && conf->country[0] && conf->country[1]) {
        const char country[3] = {conf->country[0], conf->country[1], 0x04};
        p2p_set_country(p2p, country);
    }
    if (changed & CFG_CHANGED_P2P_SSID_POSTFIX) {
        const char *pf = conf->p2p_ssid_postfix != nullptr ? conf->p2p_ssid_postfix : "";
        p2p_configure_ssid_postfix(p2p, reinterpret_cast<const uint8_t *>(pf), strlen(pf));
    }
    if (changed & CFG_CHANGED_P2P_INTRA_BSS) p2p_set_intra_bss_dist(p2p, conf->p2p_intra_bss);
    if (changed & CFG_CHANGED_P2P_LISTEN_CHANNEL) {
        // Both class and channel configured, or class 81 with a random social channel.
        if (conf->p2p_listen_reg_class > 0 && conf->p2p_listen_channel > 0)
            p2p_configure_listen_channel(p2p, static_cast<uint8_t>(conf->p2p_listen_reg_class),
                                         static_cast<uint8_t>(conf->p2p_listen_channel), 1);
        else
            p2p_configure_listen_channel(p2p, 81, random_social_24(), 0);
    }
    if (changed & CFG_CHANGED_P2P_OPER_CHANNEL) {
        if (conf->p2p_oper_reg_class > 0 && conf->p2p_oper_channel > 0)
            p2p_set_oper_channel(p2p, static_cast<uint8_t>(conf->p2p_oper_reg_class),
                                 static_cast<uint8_t>(conf->p2p_oper_channel), 1);
        else
            p2p_set_oper_channel(p2p, 81, random_social_24(), 0);
    }
    if (changed & CFG_CHANGED_P2P_PREF_CHAN) {
        p2p_module_config tmp;
        p2p_pref_chan pref[64];
        copy_pref_chan(conf, &tmp, pref, 64);
        p2p_set_pref_chan(p2p, tmp.num_pref_chan, tmp.pref_chan);
        p2p_set_no_go_freq(p2p, &conf->p2p_no_go_freq);
    }
    if (changed & CFG_CHANGED_P2P_PASSPHRASE_LEN)
        p2p_set_passphrase_len(p2p, static_cast<unsigned int>(conf->p2p_passphrase_len));
}

void supp_p2p_refresh_channel_list(wpa_iface *iface, int reason) {
    p2p_module *p2p = static_cast<p2p_module *>(iface->global->p2p);
    if (p2p == nullptr) return;
    p2p_channels chan, cli_chan;
    if (supp_p2p_setup_channels(iface, &chan, &cli_chan) < 0) return;
    p2p_update_channel_list(p2p, &chan, &cli_chan);

    wpa_used_freq_data freqs[16];
    int n = wpa_get_shared_radio_freqs_data(iface, freqs, 16);
    if (n < 0) n = 0;
    // Listening where the radio already is saves it a channel change: the last social
    // channel in use becomes the listen channel, unless one in use is it already.
    if (iface->conf->p2p_optimize_listen_chan && iface->wpa_state == WPA_COMPLETED) {
        const int listen = p2p_channel_to_freq(p2p->cfg->reg_class, p2p->cfg->channel);
        int social = 0;
        bool on_listen = false;
        for (int i = 0; i < n; i++) {
            if (freqs[i].freq == listen) on_listen = true;
            if (freqs[i].freq == 2412 || freqs[i].freq == 2437 || freqs[i].freq == 2462)
                social = freqs[i].freq;
        }
        if (!on_listen && social != 0)
            p2p_configure_listen_channel(p2p, 81, static_cast<uint8_t>((social - 2407) / 5), 0);
    }
    supp_p2p_check_go_freq_policy(iface, freqs, n, reason);
}

void supp_p2p_iface_teardown(wpa_iface *iface) {
    // Probe requests are no longer wanted.
    if (supp_p2p_disc *d = iface->p2p_disc) {
        if ((d->probe_req_reporting || d->cli_probe_reporting) && iface->driver != nullptr &&
            iface->driver->probe_req_report != nullptr && iface->drv_priv != nullptr)
            iface->driver->probe_req_report(iface->drv_priv, 0);
        d->probe_req_reporting = d->cli_probe_reporting = false;
    }
    // The AP, and with it the group object, stopped before this step; the group state of
    // the interface goes with it, and the peer provisioned for it is forgotten.
    supp_p2p_detach_group_from_ap(iface);
    if (supp_p2p_go *st = iface->p2p_go) {
        if (st->go_params != nullptr && iface->global->p2p != nullptr)
            p2p_clear_provisioning_info(static_cast<p2p_module *>(iface->global->p2p),
                                        st->go_params->peer_device_addr);
        free(st->go_params);
        free(st);
        iface->p2p_go = nullptr;
    }
    supp_p2p_go_iface_gone(iface);
    supp_p2p_conn_teardown(iface);
    supp_p2p_run_teardown(iface);
}

void supp_vendor_elem_update(wpa_iface *iface) {
    wpa_global *global = iface->global;
    // The interface that runs P2P owns slots 0 to 12: one that is its own parent, or the
    // dedicated P2P device interface, whose parent is the radio's interface.
    if ((iface->parent != iface && iface != global->p2p_init_iface) || global->p2p == nullptr ||
        iface->conf->p2p_disabled)
        return;
    // The table lives as long as the interface; the module goes first when that is the
    // owner, and another interface hands its own table in before it goes.
    p2p_attach_vendor_elements(static_cast<p2p_module *>(global->p2p), iface->vendor_elem);
}

void supp_p2p_remove_groups(wpa_iface *iface) {
    wpa_global *global = iface->global;
    if (global == nullptr || global->p2p_init_iface != iface) return;
    // Left behind, a group would run on without anybody to end it (a dedicated P2P
    // device interface, say, can be removed on its own): every group runs on the module
    // that goes with this interface, a group interface's as well as one on the radio's
    // interface, which goes back to a station. An interface without a group is left as
    // it is. Each removal only schedules a group interface's own: the list stays as it is.
    for (wpa_iface *w = global->ifaces; w; w = w->next)
        if (w != iface) supp_p2p_group_delete(w, P2P_GROUP_REMOVAL_REQUESTED);
}

void supp_p2p_global_teardown(wpa_iface *iface) {
    wpa_global *global = iface->global;
    if (global->p2p_init_iface != iface) return;
    // The group objects of running group owners (on the parent of a P2P device interface,
    // say) belong to the module: they go before it.
    for (wpa_iface *w = global->ifaces; w; w = w->next)
        supp_p2p_detach_group_from_ap(w);
    supp_p2p_detach_group_from_ap(iface);
    supp_p2p_sd_deinit(global);
    // Access points of other interfaces keep running without P2P: their group objects and
    // their hooks into the P2P glue go before the module does.
    for (wpa_iface *w = global->ifaces; w; w = w->next) {
        if (w->ap_iface == nullptr) continue;
        supp_p2p_detach_group_from_ap(w);
        for (size_t i = 0; i < w->ap_iface->num_bss; i++) {
            ap_bss *bss = w->ap_iface->bss[i];
            bss->p2p = nullptr;
            bss->public_action_cb = nullptr;
            bss->public_action_cb_ctx = nullptr;
            bss->vendor_action_cb = nullptr;
            bss->vendor_action_cb_ctx = nullptr;
            bss->wps_reg_success_cb = nullptr;
            bss->wps_reg_success_cb_ctx = nullptr;
            bss->wps_event_cb = nullptr;
            bss->wps_event_cb_ctx = nullptr;
            bss->sta_authorized_cb = nullptr;
            bss->sta_authorized_cb_ctx = nullptr;
            bss->new_psk_cb = nullptr;
            bss->new_psk_cb_ctx = nullptr;
        }
    }
    p2p_module_destroy(static_cast<p2p_module *>(global->p2p));
    global->p2p = nullptr;
    global->p2p_init_iface = nullptr;
    supp_p2p_persist_teardown(global);
}
