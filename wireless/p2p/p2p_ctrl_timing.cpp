// The P2P commands about when the device is there: a client's presence request to its
// group owner ("P2P_PRESENCE_REQ"), extended listen timing ("P2P_EXT_LISTEN"), and listen
// offload to the driver ("P2P_LO_START", "P2P_LO_STOP"), which no back end of this build
// offers.
#include "wireless/core/ctrl_scan.h"
#include "wireless/core/supplicant.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/p2p/p2p_glue.h"
#include "wireless/p2p/p2p_glue_i.h"
#include "wireless/p2p/p2p_i.h"

namespace {

p2p_module *module(wpa_iface *iface) {
    return static_cast<p2p_module *>(iface->global->p2p);
}

bool p2p_disabled(const wpa_iface *iface) {
    const wpa_iface *p2pdev = iface->global->p2p_init_iface ? iface->global->p2p_init_iface : iface;
    return p2pdev->conf->p2p_disabled != 0;
}

// Up to max unsigned 32-bit decimals separated by blanks: their count, or -1 for anything
// else.
int parse_numbers(const char *text, uint32_t *out, int max) {
    int n = 0;
    const char *pos = text != nullptr ? text : "";
    while (*pos == ' ')
        pos++;
    while (*pos != '\0') {
        if (n == max || *pos < '0' || *pos > '9') return -1;
        uint64_t v = 0;
        while (*pos >= '0' && *pos <= '9') {
            v = v * 10 + static_cast<uint64_t>(*pos - '0');
            if (v > UINT32_MAX) return -1;
            pos++;
        }
        if (*pos != '\0' && *pos != ' ') return -1;
        out[n++] = static_cast<uint32_t>(v);
        while (*pos == ' ')
            pos++;
    }
    return n;
}

} // namespace

int supp_p2p_set_extended_listen(wpa_iface *iface, unsigned int period, unsigned int interval) {
    p2p_module *p2p = module(iface);
    if (p2p == nullptr || p2p_disabled(iface)) return -1;
    return p2p_set_ext_listen(p2p, period, interval);
}

int supp_p2p_start_listen_offload(wpa_iface *iface, unsigned int freq, unsigned int, unsigned int,
                                  unsigned int) {
    supp_p2p_disc *d = supp_p2p_disc_of(iface, true);
    if (d != nullptr && d->lo_started) {
        wpa_msg_iface(iface, MSG_DEBUG, "P2P: Listen offload is already started");
        return 0;
    }
    p2p_module *p2p = module(iface);
    if (p2p == nullptr || d == nullptr) return -1;
    if (!(iface->drv_flags & WPA_DRIVER_FLAGS_P2P_LISTEN_OFFLOAD)) {
        wpa_msg_iface(iface, MSG_DEBUG, "P2P: Listen offload not supported");
        return -1;
    }
    if (!p2p_supported_freq(p2p, freq)) {
        wpa_msg_iface(iface, MSG_DEBUG, "P2P: Input channel not valid: %u", freq);
        return -1;
    }
    // The driver would answer probe requests itself, from a probe-response template and the
    // device types; none of the back ends carries that operation.
    return -1;
}

int supp_p2p_stop_listen_offload(wpa_iface *iface) {
    supp_p2p_disc *d = supp_p2p_disc_of(iface, false);
    if (d == nullptr || !d->lo_started) return 0;
    // No back end carries the operation: the driver cannot be told, but the supplicant
    // answers probe requests itself again.
    wpa_msg_iface(iface, MSG_DEBUG, "P2P: Failed to stop P2P listen offload");
    d->lo_started = 0;
    return -1;
}

// "P2P_PRESENCE_REQ [duration interval [duration interval]]".
int ctrl_p2p_presence_req(wpa_iface *iface, char *args, char *, size_t) {
    uint32_t v[4] = {};
    const int n = parse_numbers(args, v, 4);
    if (n != 0 && n != 2 && n != 4) return -1;
    return supp_p2p_send_presence_request(iface, v[0], v[1], v[2], v[3]) == 0 ? CTRL_REPLY_OK : -1;
}

// "P2P_EXT_LISTEN [period interval]": without values extended listen ends.
int ctrl_p2p_ext_listen(wpa_iface *iface, char *args, char *, size_t) {
    uint32_t v[2] = {};
    const int n = parse_numbers(args, v, 2);
    if (n != 0 && n != 2) return -1;
    return supp_p2p_set_extended_listen(iface, v[0], v[1]) == 0 ? CTRL_REPLY_OK : -1;
}

// "P2P_LO_START freq period interval count".
int ctrl_p2p_lo_start(wpa_iface *iface, char *args, char *, size_t) {
    uint32_t v[4];
    if (module(iface) == nullptr || parse_numbers(args, v, 4) != 4) return -1;
    return supp_p2p_start_listen_offload(iface, v[0], v[1], v[2], v[3]) == 0 ? CTRL_REPLY_OK : -1;
}

int ctrl_p2p_lo_stop(wpa_iface *iface, char *, char *, size_t) {
    if (module(iface) == nullptr) return -1;
    return supp_p2p_stop_listen_offload(iface) == 0 ? CTRL_REPLY_OK : -1;
}
