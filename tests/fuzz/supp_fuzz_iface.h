// The fuzz targets' back ends have no network device to open an EAPOL socket on: their
// interfaces take the address the back end gives, or keep none, without a socket.
#pragma once

#include "wireless/core/connection_state.h"
#include "wireless/core/supplicant.h"

#include <cstring>

inline int fuzz_eapol_without_socket(wpa_iface *iface, const uint8_t *drv_addr) {
    if (drv_addr != nullptr) std::memcpy(iface->own_addr, drv_addr, 6);
    return 0;
}
