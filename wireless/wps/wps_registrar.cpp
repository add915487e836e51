// Registrar side of a run. This build has no registrar role yet: a registrar run sends
// nothing and fails at its first message, and the registrar's lists stay empty.
#include "wireless/wps/wps_i.h"

wpa_buf *wps_registrar_get_msg(wps_session *, wsc_op_code *) {
    return nullptr;
}

wps_process_res wps_registrar_process_msg(wps_session *, wsc_op_code, const wpa_buf *) {
    return WPS_FAILURE;
}

int wps_registrar_invalidate_pin(wps_registrar_state *, const uint8_t *) {
    return -1;
}

int wps_registrar_unlock_pin(wps_registrar_state *, const uint8_t *) {
    return -1;
}

void wps_registrar_add_device(wps_registrar_state *, const wps_device_data *, const uint8_t *) {}
