// An AP interface with one BSS on a test driver, as the AP unit fixtures build it: the
// interface owns conf, the BSS uses conf's first BSS configuration and token as its
// driver and message context.
#pragma once

#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_iface.h"

#include <cstdlib>

inline ap_interface *ap_one_bss_iface(ap_config *conf, const wpa_driver_ops *ops, void *token) {
    ap_interface *iface = ap_iface_alloc(nullptr);
    iface->conf = conf;
    iface->num_bss = 1;
    iface->bss = static_cast<ap_bss **>(calloc(1, sizeof(ap_bss *)));
    ap_bss *bss = iface->bss[0] = ap_bss_alloc(iface, conf, conf->bss[0]);
    bss->driver = ops;
    bss->drv_priv = token;
    bss->msg_ctx = token;
    return iface;
}
