/*
 * Builds and tears down the supplicant's process-wide context and its per-interface contexts, and
 * drives each interface's connection state. supplicant_init registers the EAP methods, copies the
 * start parameters, and starts the event loop, the random pool and the global control socket.
 * supplicant_add_iface reads the configuration and binds a driver back end, then creates each
 * per-interface module and links the interface into global->ifaces. supplicant_run then blocks in
 * the event loop until it is stopped, and supplicant_deinit undoes everything in reverse.
 * supplicant_start chains these calls from a single start text, and supplicant_set_state is the
 * one place where a state change fans out to P2P, SME, background scanning and WMM.
 */
#include "wireless/core/supplicant.h"
#include "core/platform.h"

#include "wireless/core/association.h"
#include "wireless/core/bgscan.h"
#include "wireless/core/config_file.h"
#include "wireless/core/connect.h"
#include "wireless/core/ctrl_iface.h"
#include "wireless/core/eapol_glue.h"
#include "wireless/core/eloop.h"
#include "wireless/core/radio_work.h"
#include "wireless/core/scan.h"
#include "wireless/core/supplicant_hooks.h"
#include "wireless/core/wmm_ac.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/core/wps_station.h"
#include "wireless/crypto/random_pool.h"
#include "wireless/eap/eap_methods.h"
#include "wireless/eap/eap_server_i.h"
#include "wireless/eap/eapol_supp_sm.h"
#include "wireless/p2p/p2p_conn.h"
#include "wireless/p2p/p2p_glue.h"
#include "wireless/p2p/p2p_group_iface.h"
#include "wireless/p2p/p2p_running.h"
#include "wireless/p2p/p2p_supplicant.h"
#include "wireless/rsn/pmksa_cache.h"
#include "wireless/rsn/wpa.h"
#include "wireless/wps/wps_eap_binding.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// Descriptor that supplicant_set_external_sock hands over; -1 means none, so supplicant_run
// registers nothing and waits for no monitor through it.
int external_fd = -1;

// A configuration file name made absolute against the current directory.
char *absolute_path(const char *name) {
    // Absolute names are duplicated unchanged; a relative "a.conf" with a working directory of
    // "/etc" becomes "/etc/a.conf". Null is returned if the directory cannot be read or the copy
    // fails, which the caller reports as an unreadable configuration.
    if (name[0] == '/') return strdup(name);
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return nullptr;
    std::string path = std::string(cwd) + "/" + name;
    return strdup(path.c_str());
}

// Replaces a configuration text with a copy of value; a null value keeps what the file
// said.
int replace_text(char *&text, const char *value) {
    // Returns -1 only when the copy cannot be allocated; the old text is then left untouched, so
    // the configuration never holds a freed pointer.
    if (value == nullptr) return 0;
    char *copy = strdup(value);
    if (copy == nullptr) return -1;
    free(text);
    text = copy;
    return 0;
}
// Handler and context called with the external descriptor whenever it becomes readable during
// supplicant_run.
supplicant_external_handler external_handler = nullptr;
void *external_ctx = nullptr;

// Registered with the message module so that log lines can carry the name of the interface passed
// as their context; a null context gives no name.
const char *iface_name_hook(void *ctx) {
    return ctx ? static_cast<wpa_iface *>(ctx)->ifname : nullptr;
}

// The event loop passes the global context as eloop_ctx because supplicant_run registers the
// descriptor with it.
void external_receive(int fd, void *eloop_ctx, void *) {
    if (external_handler) external_handler(fd, static_cast<wpa_global *>(eloop_ctx), external_ctx);
}

// Runs every 10 seconds: the timeout is re-armed first, so the chain continues whatever the steps
// below do, and supplicant_deinit cancels it by function and context.
void supplicant_periodic(void *eloop_ctx, void *) {
    auto *global = static_cast<wpa_global *>(eloop_ctx);
    eloop_register_timeout(10, 0, supplicant_periodic, global, nullptr);
    supp_p2p_expire_peers(global);
    for (wpa_iface *w = global->ifaces; w; w = w->next) {
        // Each interface ages out scan entries by its own configured expiration age.
        supp_bss_flush_by_age(w, w->conf->bss_expiration_age);
        supp_ap_periodic(w);
    }
}

// Frees the six owned texts and zeroes the structure, so calling this a second time frees only
// null pointers.
void free_params(wpa_params *p) {
    free(p->ctrl_interface);
    free(p->ctrl_interface_group);
    free(p->override_driver);
    free(p->override_ctrl_interface);
    free(p->entropy_file);
    free(p->conf_p2p_dev);
    memset(p, 0, sizeof(*p));
}

// Deep-copies the parameters. Null source texts stay null in dst. On an allocation failure it
// returns false with the texts copied so far still owned by dst; supplicant_init releases them
// through free_params.
bool copy_params(wpa_params *dst, const wpa_params *src) {
    *dst = {};
    dst->debug_level = src->debug_level;
    dst->wait_for_monitor = src->wait_for_monitor;
    struct {
        char **to;
        const char *from;
    } texts[] = {{&dst->ctrl_interface, src->ctrl_interface},
                 {&dst->ctrl_interface_group, src->ctrl_interface_group},
                 {&dst->override_driver, src->override_driver},
                 {&dst->override_ctrl_interface, src->override_ctrl_interface},
                 {&dst->entropy_file, src->entropy_file},
                 {&dst->conf_p2p_dev, src->conf_p2p_dev}};
    for (auto &t : texts) {
        if (t.from == nullptr) continue;
        *t.to = strdup(t.from);
        if (*t.to == nullptr) return false;
    }
    return true;
}

// Interfaces whose driver reports the same radio name share one wpa_radio, and the new interface
// is pushed onto the head of that radio's list. A missing or empty name always gets a radio of its
// own. If that allocation fails, the interface is left with no radio.
void radio_add(wpa_iface *iface) {
    const char *name = wpa_drv_get_radio_name(iface);
    if (name && *name) {
        for (wpa_iface *w = iface->global->ifaces; w; w = w->next) {
            if (w->radio && strcmp(w->radio->name, name) == 0) {
                iface->radio = w->radio;
                iface->radio_next = w->radio->ifaces;
                w->radio->ifaces = iface;
                return;
            }
        }
    }
    auto *radio = static_cast<wpa_radio *>(calloc(1, sizeof(wpa_radio)));
    if (radio == nullptr) return;
    if (name) snprintf(radio->name, sizeof(radio->name), "%s", name);
    radio->ifaces = iface;
    iface->radio = radio;
}

// Unlinks the interface from its radio's list. The radio is freed only when the last interface
// leaves it, so a shared radio outlives the removal of its other members.
void radio_remove(wpa_iface *iface) {
    wpa_radio *radio = iface->radio;
    if (radio == nullptr) return;
    for (wpa_iface **pp = &radio->ifaces; *pp; pp = &(*pp)->radio_next) {
        if (*pp == iface) {
            *pp = iface->radio_next;
            break;
        }
    }
    iface->radio = nullptr;
    iface->radio_next = nullptr;
    if (radio->ifaces == nullptr) free(radio);
}

// The pool reads its missing key bytes through the event loop, like every other descriptor
// of the supplicant's thread.
const random_pool_eloop_ops pool_eloop_ops = {eloop_register_read_sock, eloop_unregister_read_sock};

} // namespace

// Names are indexed by state value, in state order; any value below 0 or above WPA_COMPLETED gives
// "UNKNOWN" instead of reading past the table.
const char *supplicant_state_txt(int state) {
    static const char *const names[] = {
        "DISCONNECTED", "INTERFACE_DISABLED", "INACTIVE",       "SCANNING",        "AUTHENTICATING",
        "ASSOCIATING",  "ASSOCIATED",         "4WAY_HANDSHAKE", "GROUP_HANDSHAKE", "COMPLETED"};
    if (state < 0 || state > WPA_COMPLETED) return "UNKNOWN";
    return names[state];
}

// Must be called before supplicant_run, which reads these values when it starts.
void supplicant_set_external_sock(int fd, supplicant_external_handler handler, void *ctx) {
    external_fd = fd;
    external_handler = handler;
    external_ctx = ctx;
}

// ------------------------------------------------------------------ driver wrappers

int wpa_drv_get_capa(wpa_iface *iface, wpa_driver_capa *capa) {
    // Each wrapper calls the back end only if the driver is bound and provides the operation, and
    // returns -1 otherwise.
    if (iface->driver && iface->driver->get_capa) return iface->driver->get_capa(iface->drv_priv, capa);
    return -1;
}

int wpa_drv_set_countermeasures(wpa_iface *iface, int enabled) {
    if (iface->driver && iface->driver->set_countermeasures)
        return iface->driver->set_countermeasures(iface->drv_priv, enabled);
    return -1;
}

int wpa_drv_deauthenticate(wpa_iface *iface, const uint8_t *addr, int reason) {
    if (iface->driver && iface->driver->deauthenticate)
        return iface->driver->deauthenticate(iface->drv_priv, addr, reason);
    return -1;
}

// A back end without operstate support is not an error here, so 0 is returned instead of -1.
int wpa_drv_set_operstate(wpa_iface *iface, int state) {
    if (iface->driver && iface->driver->set_operstate)
        return iface->driver->set_operstate(iface->drv_priv, state);
    return 0;
}

// Null when there is no driver or no radio-name query; radio_add then gives the interface a radio
// of its own.
const char *wpa_drv_get_radio_name(wpa_iface *iface) {
    if (iface->driver && iface->driver->get_radio_name) return iface->driver->get_radio_name(iface->drv_priv);
    return nullptr;
}

// Binds the first name in a comma-separated list whose back end initialises. For "nl80211,wext",
// nl80211 is tried first; if its init returns null, the scan moves on to "wext". A null or empty
// name falls back to the first compiled-in back end.
int supplicant_set_driver(wpa_iface *iface, const char *name) {
    const wpa_driver_ops *const *drivers = wpa_driver_list();
    wpa_global *global = iface->global;
    if (drivers == nullptr || drivers[0] == nullptr) {
        wpa_msg_iface(iface, MSG_ERROR, "No driver interfaces build into the supplicant");
        return -1;
    }
    // The fallback name points into the driver table, so nothing here is freed.
    if (name == nullptr || *name == '\0') name = drivers[0]->name;

    bool matched_any = false;
    const char *pos = name;
    while (pos) {
        const char *comma = strchr(pos, ',');
        size_t len = comma ? static_cast<size_t>(comma - pos) : strlen(pos);
        bool matched = false;
        for (size_t i = 0; drivers[i]; i++) {
            const wpa_driver_ops *d = drivers[i];
            // The match needs the exact length: "nl" does not select "nl80211".
            if (strlen(d->name) != len || strncmp(d->name, pos, len) != 0) continue;
            // The back end's process-wide data is made ready once.
            if (i < global->drv_count && global->drv_priv[i] == nullptr && d->global_init) {
                global->drv_priv[i] = d->global_init(global);
                // If the process-wide set-up fails, this back end is skipped before it counts as
                // matched, and the next listed name is tried.
                if (global->drv_priv[i] == nullptr) break;
            }
            matched = matched_any = true;
            iface->driver = d;
            // Process-wide data exists only for indexes covered by drv_priv; others initialise
            // with a null global pointer.
            iface->global_drv_priv = i < global->drv_count ? global->drv_priv[i] : nullptr;
            if (d->init2)
                iface->drv_priv = d->init2(iface, iface->ifname, iface->global_drv_priv);
            else if (d->init)
                iface->drv_priv = d->init(iface, iface->ifname);
            else
                iface->drv_priv = nullptr;
            // Success returns with iface->driver and drv_priv set. A null per-interface handle
            // falls through to the next listed name.
            if (iface->drv_priv != nullptr) return 0;
            break;
        }
        (void)matched;
        pos = comma ? comma + 1 : nullptr;
    }
    // No listed back end bound, so the interface is left without a driver; the message tells
    // whether no name matched or whether matching back ends failed to start.
    iface->driver = nullptr;
    if (!matched_any)
        wpa_msg_iface(iface, MSG_ERROR, "Unsupported driver '%s'", name);
    else
        wpa_msg_iface(iface, MSG_ERROR, "Failed to initialize driver interface");
    return -1;
}

// ------------------------------------------------------------------ state

void supplicant_set_state(wpa_iface *iface, int state) {
    // The old state is kept to detect edges; iface->wpa_state is written only after the connection
    // bookkeeping below.
    int old = iface->wpa_state;
    if (state == WPA_INTERFACE_DISABLED) iface->normal_scans = 0;
    if (state == WPA_COMPLETED) {
        supp_connect_work_done(iface);
        iface->normal_scans = 0;
    }
    supp_p2p_cli_probe_state(iface, state);
    if (state != WPA_SCANNING) supplicant_notify_scanning(iface, 0);
    // The keys of an ended connection are not kept for show.
    if (state == WPA_DISCONNECTED || state == WPA_INTERFACE_DISABLED || state == WPA_INACTIVE)
        supplicant_forget_eap_keys(iface->ifname);
    // new_connection makes the CONNECTED event fire once per connection. DISCONNECTED, ASSOCIATING
    // and ASSOCIATED re-arm it. A rekey passes through GROUP_HANDSHAKE, which does not re-arm it,
    // so returning to COMPLETED after a rekey logs nothing again.
    if (state == WPA_COMPLETED && iface->new_connection) {
        const uint8_t *b = iface->bssid;
        wpa_network *ssid = iface->current_ssid;
        wpa_msg_iface(
            iface, MSG_INFO,
            "CTRL-EVENT-CONNECTED - Connection to %02x:%02x:%02x:%02x:%02x:%02x completed [id=%d id_str=%s]",
            b[0], b[1], b[2], b[3], b[4], b[5], ssid ? ssid->id : -1,
            ssid && ssid->id_str.data ? reinterpret_cast<const char *>(ssid->id_str.data) : "");
        // A completed connection ends the network's failure count and the blacklist.
        if (ssid) supplicant_reenable_network(iface, ssid, 1);
        wpa_blacklist_clear(iface);
        iface->new_connection = 0;
        wpa_drv_set_operstate(iface, 1);
        iface->next_scan_freq_count = 0;
        supp_p2p_client_group_completed(iface);
        sme_sched_obss_scan(iface, 1);
    } else if (state == WPA_DISCONNECTED || state == WPA_ASSOCIATING || state == WPA_ASSOCIATED) {
        iface->new_connection = 1;
        wpa_drv_set_operstate(iface, 0);
        sme_sched_obss_scan(iface, 0);
    }
    // Everything below sees the new state through iface->wpa_state.
    iface->wpa_state = state;
    if (state != old) {
        // A station link that came or went changes what P2P groups may share and which
        // channels they have.
        if (!iface->p2p_mgmt) {
            // The tests rely on state order. Going from COMPLETED or any handshake state to
            // ASSOCIATING or lower counts as losing the uplink, while moving between two low
            // states does not.
            if (state == WPA_COMPLETED)
                supp_p2p_on_uplink_connected(iface);
            else if (old > WPA_ASSOCIATING && state <= WPA_ASSOCIATING)
                supp_p2p_on_uplink_disconnected(iface);
        }
        sme_state_changed(iface);
        supp_p2p_refresh_channel_list(iface, 2);
    }

    // Background scanning runs while the station is connected to a network it chose itself.
    if (state == WPA_COMPLETED) {
        wpa_network *ssid = iface->current_ssid;
        // A network's own bgscan text is a byte range with a length; assigning it into a string
        // gives a terminated copy that lives through bgscan_init. Otherwise the interface-wide
        // text is used.
        std::string own;
        const char *text = nullptr;
        if (ssid && ssid->bgscan.data && ssid->bgscan.len) {
            own.assign(reinterpret_cast<const char *>(ssid->bgscan.data), ssid->bgscan.len);
            text = own.c_str();
        } else if (iface->conf->bgscan && *iface->conf->bgscan) {
            text = iface->conf->bgscan;
        }
        // The module is not started when the driver selects networks itself, when ap_scan is 2,
        // for AP and P2P group roles, or on a P2P group interface. The ssid check keeps a return
        // to COMPLETED on the same network from restarting it.
        if (text && ssid && iface->conf->ap_scan != 2 &&
            !(iface->drv_flags & WPA_DRIVER_FLAGS_BSS_SELECTION) && ssid != iface->bgscan_ssid &&
            ssid->mode != SUPP_MODE_AP && ssid->mode != SUPP_MODE_P2P_GO &&
            ssid->mode != SUPP_MODE_P2P_GROUP_FORMATION && !iface->p2p_group_interface) {
            // Any module of an earlier network is stopped first, and bgscan_ssid is set only when
            // the new start succeeds.
            bgscan_deinit(iface);
            iface->bgscan_ssid = nullptr;
            if (bgscan_init(iface, ssid, text) == 0) {
                iface->bgscan_ssid = ssid;
                // The latest results go to the module at once.
                wpa_scan_results *res = supplicant_get_scan_results(iface, nullptr, 0);
                if (res) {
                    bgscan_notify_scan(iface, res);
                    wpa_scan_results_free(res);
                }
            }
        }
    } else if (state <= WPA_ASSOCIATING) {
        // Falling to ASSOCIATING or below always stops background scanning, connected or not.
        bgscan_deinit(iface);
        iface->bgscan_ssid = nullptr;
    }
    // WMM admission state is dropped only on the edge from associated to not associated.
    if (old > WPA_ASSOCIATING && state <= WPA_ASSOCIATING) wmm_ac_notify_disassoc(iface);
}

// ------------------------------------------------------------------ global context

wpa_global *supplicant_init(const wpa_params *params) {
    // Set-up order is: log hook, WSC binding, EAP methods, global context, event loop and random
    // pool, global control socket, driver slots, then the periodic timer. Each failing step calls
    // fail().
    if (params == nullptr) return nullptr;
    wpa_msg_register_ifname_cb(iface_name_hook);
    // Both WSC methods carry the WPS code's own registration run.
    wps_bind_eap_wsc();

    wpa_global *global = nullptr;
    bool loop_ready = false;
    // A failure at any step undoes every step before it: the methods, the loop, the pool,
    // the control socket and its file. The start that failed leaves the process as it
    // found it, so the next start registers the methods anew instead of finding them taken.
    auto fail = [&]() -> wpa_global * {
        // The context exists only after the methods registered, and its fields are freed whether
        // or not they were set, since calloc left them null.
        if (global != nullptr) {
            wpa_ctrl_iface_global_deinit(global->ctrl_iface);
            free(global->drv_priv);
            free_params(&global->params);
            free(global);
        }
        // Pool and loop are torn down only if eloop_init ran, because the pool reads through the
        // loop.
        if (loop_ready) {
            random_pool_deinit();
            eloop_destroy();
        }
        eap_server_methods_release_all();
        eap_peer_methods_unregister_all();
        wpa_msg_register_ifname_cb(nullptr);
        return nullptr;
    };
    // The EAP peer methods, in the order of the NAK lists, then the server methods of the
    // access point (Identity, WSC); the first failure stops.
    if (eap_peer_register_methods() != 0 || eap_server_register_methods() != 0) return fail();

    global = static_cast<wpa_global *>(calloc(1, sizeof(wpa_global)));
    // copy_params may fail partway; fail() then frees the partial copies through free_params.
    if (global == nullptr || !copy_params(&global->params, params)) return fail();
    wpa_debug_level = global->params.debug_level;
    wpa_debug_timestamp = 0;

    eloop_init();
    random_pool_set_eloop_ops(&pool_eloop_ops);
    random_pool_init(global->params.entropy_file);
    loop_ready = true;
    global->ctrl_iface = wpa_ctrl_iface_global_init(global);
    if (global->ctrl_iface == nullptr) return fail();
    global->drv_count = wpa_driver_count();
    // One null slot per compiled-in back end; supplicant_set_driver fills a slot the first time
    // its back end is chosen.
    if (global->drv_count == 0 ||
        (global->drv_priv = static_cast<void **>(calloc(global->drv_count, sizeof(void *)))) == nullptr)
        return fail();
    eloop_register_timeout(10, 0, supplicant_periodic, global, nullptr);
    // Set only once every step succeeded, so a failed start never publishes a context that fail()
    // then frees.
    supplicant_event_set_global(global);
    return global;
}

wpa_iface *supplicant_get_iface(wpa_global *global, const char *ifname) {
    // Linear search by exact name; ifname must not be null.
    for (wpa_iface *w = global->ifaces; w; w = w->next)
        if (strcmp(w->ifname, ifname) == 0) return w;
    return nullptr;
}

wpa_iface *supplicant_add_iface(wpa_global *global, const wpa_iface_params *params, wpa_iface *parent) {
    // Returns null on any failure and leaves no partly built interface behind.
    if (global == nullptr || params == nullptr || params->ifname == nullptr) return nullptr;
    auto *iface = static_cast<wpa_iface *>(calloc(1, sizeof(wpa_iface)));
    if (iface == nullptr) return nullptr;
    iface->global = global;
    // Starts wanting a scan, with the next connection counted as new and a 5-second scan interval.
    iface->scan_req = 1;
    iface->new_connection = 1;
    iface->scan_interval = 5;
    // A top-level interface is its own parent, and its P2P management reports to that parent until
    // changed.
    iface->parent = parent ? parent : iface;
    iface->p2pdev = iface->parent;

    // Configuration: the files named (the daemon names none), else an empty one; the
    // control directory and driver parameter given here replace what a file says.
    const char *ctrl_dir = global->params.override_ctrl_interface ? global->params.override_ctrl_interface
                                                                  : params->ctrl_interface;
    if (params->confname) {
        iface->confname = absolute_path(params->confname);
        iface->confanother = params->confanother ? absolute_path(params->confanother) : nullptr;
        // A name that could not be made absolute leaves conf null and takes the same error path as
        // a parse failure.
        iface->conf = iface->confname ? wpa_config_read(iface->confname, nullptr) : nullptr;
        if (iface->conf == nullptr) {
            wpa_msg_global(nullptr, MSG_ERROR, "Failed to read or parse configuration '%s'.",
                           params->confname);
            free(iface->confname);
            free(iface->confanother);
            free(iface);
            return nullptr;
        }
        // A faulty second file leaves the first one's configuration as it is.
        if (iface->confanother) wpa_config_read(iface->confanother, iface->conf);
        if (replace_text(iface->conf->ctrl_interface, ctrl_dir) < 0 ||
            replace_text(iface->conf->driver_param, params->driver_param) < 0) {
            wpa_config_free(iface->conf);
            free(iface->confname);
            free(iface->confanother);
            free(iface);
            return nullptr;
        }
    } else {
        iface->conf = wpa_config_alloc_empty(ctrl_dir, params->driver_param);
    }
    // Only the empty-configuration branch can get here with a null conf. The interface is freed
    // directly because nothing else has been set up yet.
    if (iface->conf == nullptr) {
        free(iface);
        return nullptr;
    }
    // Names that do not fit are rejected instead of truncated, since a shortened name would refer
    // to a different interface.
    if (strlen(params->ifname) >= sizeof(iface->ifname) ||
        (params->bridge_ifname && strlen(params->bridge_ifname) >= sizeof(iface->bridge_ifname))) {
        // From here on every failure goes through supplicant_deinit_iface, which tears down
        // whatever parts exist; the interface is not yet in global->ifaces.
        supplicant_deinit_iface(iface, 0, 0);
        return nullptr;
    }
    snprintf(iface->ifname, sizeof(iface->ifname), "%s", params->ifname);
    if (params->bridge_ifname)
        snprintf(iface->bridge_ifname, sizeof(iface->bridge_ifname), "%s", params->bridge_ifname);

    const char *driver = global->params.override_driver ? global->params.override_driver : params->driver;
    if (supplicant_set_driver(iface, driver) < 0) {
        supplicant_deinit_iface(iface, 0, 0);
        return nullptr;
    }
    // The back end may reject the configuration's driver parameter string, and the interface is
    // then dropped.
    if (iface->driver->set_param &&
        iface->driver->set_param(iface->drv_priv, iface->conf->driver_param) < 0) {
        wpa_msg_iface(iface, MSG_ERROR, "Driver interface rejected driver_param '%s'",
                      iface->conf->driver_param ? iface->conf->driver_param : "");
        supplicant_deinit_iface(iface, 0, 0);
        return nullptr;
    }
    radio_add(iface);

    if (supp_rsn_sm_create(iface) < 0 || supp_hw_modes_read(iface) < 0) {
        supplicant_deinit_iface(iface, 0, 0);
        return nullptr;
    }

    wpa_driver_capa capa{};
    if (wpa_drv_get_capa(iface, &capa) == 0) {
        iface->drv_capa_known = 1;
        iface->drv_capa = capa;
        iface->drv_flags = capa.flags;
        // A driver reporting 0 gets defaults: a 1000 maximum for remain-on-channel and one
        // concurrent channel.
        iface->max_remain_on_chan = capa.max_remain_on_chan ? capa.max_remain_on_chan : 1000;
        iface->num_multichan_concurrent = capa.num_multichan_concurrent ? capa.num_multichan_concurrent : 1;
    }
    // With a dedicated P2P device the P2P-managing interface is the one asked for;
    // otherwise P2P runs on this interface.
    bool init_p2p = true;
    // Without a dedicated P2P device flag, P2P always starts here; with it, P2P starts only when
    // the caller asked for the P2P-managing interface.
    if (iface->drv_flags & WPA_DRIVER_FLAGS_DEDICATED_P2P_DEVICE) {
        iface->p2p_mgmt = params->p2p_mgmt;
        init_p2p = iface->p2p_mgmt != 0;
    }

    if (supplicant_driver_init(iface) < 0) {
        supplicant_deinit_iface(iface, 0, 0);
        return nullptr;
    }

    // The country is pushed only when both letters are set and the back end can take it; a
    // rejected code drops the interface.
    if (iface->conf->country[0] && iface->conf->country[1] && iface->driver->set_country) {
        char alpha2[3] = {iface->conf->country[0], iface->conf->country[1], '\0'};
        if (iface->driver->set_country(iface->drv_priv, alpha2) < 0) {
            supplicant_deinit_iface(iface, 0, 0);
            return nullptr;
        }
    }

    if (supp_wps_context_init(iface) < 0 || supp_eapol_sm_create(iface) < 0) {
        supplicant_deinit_iface(iface, 0, 0);
        return nullptr;
    }
    // Links the RSN state machine to the EAPOL one, so both must exist first.
    supp_rsn_sm_set_eapol(iface);
    iface->ctrl_iface = wpa_ctrl_iface_init(iface);
    if (iface->ctrl_iface == nullptr || supp_gas_query_init(iface) < 0) {
        supplicant_deinit_iface(iface, 0, 0);
        return nullptr;
    }

    if (init_p2p && supp_p2p_init(global, iface) < 0) {
        wpa_msg_iface(iface, MSG_ERROR, "Failed to init P2P");
        supplicant_deinit_iface(iface, 0, 0);
        return nullptr;
    }
    if (supp_bss_init(iface) < 0) {
        supplicant_deinit_iface(iface, 0, 0);
        return nullptr;
    }
    // Wake-on-WLAN triggers are applied only when the driver's capabilities are known.
    if (iface->drv_capa_known && iface->conf->wowlan_triggers && supp_wowlan_apply(iface) < 0) {
        supplicant_deinit_iface(iface, 0, 0);
        return nullptr;
    }
    supp_ext_password_init(iface);
    supp_rrm_reset(iface);
    supp_sched_scan_plans_parse(iface);
    supp_scan_set_default_ies(iface);
    // The P2P-managing interface is never announced, and neither are its networks.
    if (!iface->p2p_mgmt) {
        supp_notify_iface_added(iface);
        for (wpa_network *ssid = iface->conf->ssid; ssid; ssid = ssid->next)
            supp_notify_network_added(iface, ssid);
    }

    // Linked at the head of the list before the first state is set.
    iface->next = global->ifaces;
    global->ifaces = iface;
    supplicant_set_state(iface, WPA_DISCONNECTED);

    // The P2P device interface itself never makes another, even when its own P2P set-up
    // left P2P off.
    if (global->p2p_init_iface == nullptr && !iface->conf->p2p_disabled && !iface->p2p_mgmt &&
        (iface->drv_flags & WPA_DRIVER_FLAGS_DEDICATED_P2P_DEVICE))
        supp_p2p_create_device_iface(iface, global->params.conf_p2p_dev);
    return iface;
}

void supplicant_deinit_iface(wpa_iface *iface, int notify, int terminate) {
    if (iface == nullptr) return;
    wpa_global *global = iface->global;
    // A top-level interface first removes all its P2P groups and every interface whose parent it
    // is. next is saved before each removal because removal frees w.
    if (iface->parent == iface) {
        supp_p2p_remove_group_by_name(iface, "*");
        for (wpa_iface *w = global ? global->ifaces : nullptr, *next; w; w = next) {
            next = w->next;
            if (w != iface && w->parent == iface) supplicant_remove_iface(global, w, terminate);
        }
    }
    // The interface that runs P2P (a dedicated P2P device interface can be removed on its
    // own) takes its groups along now, while they still report to it and before its P2P
    // state is torn down below.
    supp_p2p_remove_groups(iface);
    // A group whose P2P management goes (a P2P device interface runs it for its parent)
    // reports to its own interface from now on.
    for (wpa_iface *w = global ? global->ifaces : nullptr; w; w = w->next)
        if (w != iface && w->p2pdev == iface) w->p2pdev = w->parent;
    // Marked disconnected before the deauthentication below, which uses reason 3 and runs only
    // when a driver handle exists.
    iface->disconnected = 1;
    if (iface->drv_priv) {
        wpa_drv_deauthenticate(iface, iface->bssid, 3);
        wpa_drv_set_countermeasures(iface, 0);
        supp_clear_keys(iface);
    }

    supp_bgscan_deinit(iface);
    supp_scard_deinit(iface);
    supp_l2_close(iface);
    if (iface->conf)
        for (wpa_network *ssid = iface->conf->ssid; ssid; ssid = ssid->next)
            supp_notify_network_removed(iface, ssid);
    free(iface->confname);
    iface->confname = nullptr;
    free(iface->confanother);
    iface->confanother = nullptr;
    supp_eapol_rsn_free(iface);
    supp_wps_context_deinit(iface);
    supp_blacklist_clear(iface);
    supp_bss_deinit(iface);
    supp_iface_cancel_timeouts(iface);
    supp_pending_eapol_free(iface);
    supp_sme_ap_offchannel_deinit(iface);
    supp_sched_scan_stop(iface);
    supp_scan_settings_free(iface);
    supp_gas_query_deinit(iface);
    supp_iface_buffers_free(iface);
    supp_p2p_wmm_ac_deinit(iface);
    wmm_ac_deinit(iface);
    supp_rrm_deinit(iface);

    // Queued radio work goes before the interface leaves its radio, and the radio leaves before
    // the back end's handle is released.
    supp_radio_remove_works(iface);
    radio_remove(iface);
    if (iface->driver && iface->driver->deinit && iface->drv_priv) iface->driver->deinit(iface->drv_priv);
    iface->drv_priv = nullptr;
    // A group interface's kernel interface goes with it; so does one made for a group
    // that never started.
    supp_p2p_group_iface_deinit(iface);
    if (notify) supp_notify_iface_removed(iface);
    // Sent while the control interface is still open, just before it closes.
    if (terminate) wpa_msg_iface(iface, MSG_INFO, "CTRL-EVENT-TERMINATING ");
    wpa_ctrl_iface_deinit(iface, iface->ctrl_iface);
    iface->ctrl_iface = nullptr;
    // The configuration goes last, since the network-removed notices and the control-interface
    // close above still use it.
    wpa_config_free(iface->conf);
    free(iface);
}

// Unlinks first, so the teardown's scans of global->ifaces no longer see this interface. Global
// P2P pointers to it are cleared, then it is freed with a removal notice. Returns -1 when it is
// not in the list.
int supplicant_remove_iface(wpa_global *global, wpa_iface *iface, int terminate) {
    wpa_iface *prev = nullptr;
    for (wpa_iface *w = global->ifaces; w; prev = w, w = w->next) {
        if (w != iface) continue;
        (prev ? prev->next : global->ifaces) = w->next;
        if (global->p2p_group_formation == iface) global->p2p_group_formation = nullptr;
        if (global->p2p_invite_group == iface) global->p2p_invite_group = nullptr;
        supplicant_deinit_iface(iface, 1, terminate);
        return 0;
    }
    return -1;
}

int supplicant_run(wpa_global *global) {
    // No process-wide signal handlers: the daemon keeps its own. A stop request reaches
    // the loop through the owning task's pipe instead.
    if (global->params.wait_for_monitor) {
        // Each interface waits for a monitor in turn; the first failure stops the waiting and the
        // loop starts anyway.
        for (wpa_iface *w = global->ifaces; w; w = w->next)
            if (wpa_ctrl_iface_wait_attach(w, external_fd) < 0) break;
    }
    // Registered only for the run, and unregistered once eloop_run returns.
    if (external_fd >= 0) eloop_register_read_sock(external_fd, external_receive, global, nullptr);
    eloop_run();
    if (external_fd >= 0) eloop_unregister_read_sock(external_fd);
    return 0;
}

// Every interface still gets its on-exit group removal. If any interface's WPS exit must wait, the
// loop is left running and is not terminated here.
void supplicant_request_terminate(wpa_global *global) {
    bool wait = false;
    for (wpa_iface *w = global ? global->ifaces : nullptr; w; w = w->next) {
        if (supp_wps_exit_must_wait(w)) wait = true;
        supp_p2p_group_remove_on_exit(w);
    }
    if (!wait) eloop_terminate();
}

int supplicant_reload_configuration(wpa_iface *iface) {
    // Without a configuration file there is nothing to re-read: nothing changes.
    if (iface->confname == nullptr) return 0;
    // The new configuration is built completely before anything about the running one changes; a
    // parse failure leaves the interface as it was.
    wpa_config *conf = wpa_config_read(iface->confname, nullptr);
    if (conf == nullptr) {
        wpa_msg_iface(iface, MSG_ERROR, "Failed to parse the configuration file '%s' - exiting",
                      iface->confname);
        return -1;
    }
    if (iface->confanother) wpa_config_read(iface->confanother, conf);
    // The driver parameter the interface was started with, and a directory that overrides
    // every file, hold over the file; the file may move the control socket.
    wpa_global *global = iface->global;
    if ((global->params.override_ctrl_interface &&
         replace_text(conf->ctrl_interface, global->params.override_ctrl_interface) < 0) ||
        replace_text(conf->driver_param, iface->conf->driver_param) < 0) {
        wpa_config_free(conf);
        return -1;
    }
    // All bits set, so supplicant_apply_config_changes treats every parameter as changed.
    conf->changed_parameters = ~0u;
    const char *old_dir = iface->conf->ctrl_interface, *new_dir = conf->ctrl_interface;
    // The socket moves when exactly one directory is null or both differ. For example,
    // "/var/run/a" to null moves it, while two null directories do not.
    const bool move_ctrl = (old_dir == nullptr) != (new_dir == nullptr) ||
                           (old_dir != nullptr && new_dir != nullptr && strcmp(old_dir, new_dir) != 0);
    if (move_ctrl) {
        wpa_ctrl_iface_close_for_move(iface, iface->ctrl_iface);
        iface->ctrl_iface = nullptr;
    }

    // The cached EAP session, the connection and its keys all belong to the old networks, so they
    // are dropped before the swap.
    eapol_supp_invalidate_cached_session(iface->eapol);
    if (iface->current_ssid) {
        if (iface->wpa_state > WPA_SCANNING) iface->own_disconnect_req = 1;
        supplicant_deauthenticate(iface, 3);
    }
    // For PSK-style key management, the EAPOL success flag is cleared as well.
    if (supp_key_mgmt_psk_like(iface->key_mgmt) && iface->eapol)
        eapol_supp_set_eap_success(iface->eapol, false);
    if (iface->eapol) eapol_supp_apply_config(iface->eapol, nullptr, nullptr);
    if (iface->wpa) {
        wpa_sm_set_network_config(iface->wpa, nullptr);
        wpa_sm_flush_pmksa(iface->wpa, nullptr);
        wpa_sm_store_fast_reauth(iface->wpa, conf->fast_reauth);
    }
    // The networks of the old configuration are gone: nothing may point at them.
    iface->current_ssid = iface->prev_ssid = iface->next_ssid = iface->last_ssid = nullptr;
    iface->connect_without_scan = iface->bgscan_ssid = nullptr;
    wpa_config_free(iface->conf);
    iface->conf = conf;
    // Reopened after the swap, so the socket goes into the new directory. On failure, the new
    // configuration stays in place with no control interface.
    if (move_ctrl && (iface->ctrl_iface = wpa_ctrl_iface_init(iface)) == nullptr) {
        wpa_msg_iface(iface, MSG_ERROR, "Failed to reopen the control interface in '%s'",
                      conf->ctrl_interface ? conf->ctrl_interface : "");
        return -1;
    }
    supplicant_apply_config_changes(iface);
    supplicant_mark_disassociated(iface);
    // A scan is requested once, and only if at least one network is enabled.
    for (wpa_network *s = conf->ssid; s != nullptr; s = s->next) {
        if (s->disabled) continue;
        iface->reassociate = 1;
        supplicant_req_scan(iface, 0, 0);
        break;
    }
    return 0;
}

void supplicant_apply_config_changes(wpa_iface *iface) {
    wpa_config *conf = iface->conf;
    // The country is pushed only when it changed and the back end supports it; the result is not
    // checked.
    if ((conf->changed_parameters & CFG_CHANGED_COUNTRY) && iface->driver && iface->driver->set_country) {
        char alpha2[3] = {conf->country[0], conf->country[1], '\0'};
        iface->driver->set_country(iface->drv_priv, alpha2);
    }
    supp_config_changes_later(iface);
    // Cleared after the deferred changes are queued, so the next call sees only newer changes.
    conf->changed_parameters = 0;
}

int wpa_is_p2p_preferred(wpa_iface *iface) {
    // conc_pref 2 gives 1, 1 gives 0, and any other value gives -1.
    if (iface->global->conc_pref == 2) return 1;
    if (iface->global->conc_pref == 1) return 0;
    return -1;
}

void supplicant_deinit(wpa_global *global) {
    if (global == nullptr) return;
    // Unpublished first, and the periodic timer cancelled, so neither can reach the context while
    // it is being torn down.
    supplicant_event_set_global(nullptr);
    eloop_cancel_timeout(supplicant_periodic, global, ELOOP_ALL_CTX);
    while (global->ifaces)
        supplicant_remove_iface(global, global->ifaces, 1);
    wpa_ctrl_iface_global_deinit(global->ctrl_iface);
    eap_peer_methods_unregister_all();
    eap_server_methods_release_all();
    const wpa_driver_ops *const *drivers = wpa_driver_list();
    // Only back ends whose process-wide data was created get their global deinit.
    for (size_t i = 0; i < global->drv_count && drivers && drivers[i]; i++)
        if (global->drv_priv[i] && drivers[i]->global_deinit) drivers[i]->global_deinit(global->drv_priv[i]);
    free(global->drv_priv);
    random_pool_deinit();
    eloop_destroy();
    wpa_msg_register_cb(nullptr);
    free_params(&global->params);
    free(global->p2p_disallow_freq.range);
    free(global->p2p_go_avoid_freq.range);
    free(global);
}

// start_text holds one leading byte and then the interface name. For example, "xwlan0" binds the
// platform's back end, or nl80211 if the platform names none, to "wlan0". A zero first byte
// selects the wired back end for the name that follows.
int supplicant_start(const char *start_text) {
    if (start_text == nullptr) return -1;
    wpa_params params{};
    params.debug_level = 0;
    // The literal is never freed, because supplicant_init stores its own copy.
    params.ctrl_interface = const_cast<char *>("/var/wpactrl");
    wpa_iface_params iface{};
    // No override directory is set, so this directory becomes the interface's control directory.
    iface.ctrl_interface = "/var/wifi";
    // A radio that speaks only wireless extensions names its back end through the platform.
    const char *radio_driver = platform().wifiDriverName();
    iface.driver = start_text[0] == 0 ? "wired" : radio_driver ? radio_driver : "nl80211";
    // The name is read in place for as long as the supplicant runs: there is no copy whose
    // allocation could fail and leave a supplicant without its interface.
    iface.ifname = start_text + 1;

    printf("************ start supplicant **********************\n");
    fflush(stdout);
    wpa_global *global = supplicant_init(&params);
    if (global == nullptr) return -1;
    // Blocks in supplicant_run until the loop ends, then tears everything down; both failure paths
    // free what was built before returning -1.
    if (supplicant_add_iface(global, &iface, nullptr) == nullptr) {
        supplicant_deinit(global);
        return -1;
    }
    int ret = supplicant_run(global);
    supplicant_deinit(global);
    return ret;
}
