// What the registrar announces: the selected-registrar state and the WPS elements of the
// Beacon and the Probe Response that carry it.
#include "wireless/core/wpabuf.h"
#include "wireless/wps/wps_i.h"
#include "wireless/wps/wps_registrar_i.h"

#include <cstring>
#include <initializer_list>

namespace {

bool has_methods(uint16_t methods, uint16_t bits) {
    return (methods & bits) == bits;
}

// The leading non-zero entries of the announced authorized MACs.
size_t announced_mac_count(const wps_registrar_state *reg) {
    static const uint8_t zero[6] = {};
    size_t count = 0;
    // Counting stops at the first all-zero entry, so entries after a gap are never announced: with
    // A, zero, B the count is 1 and only A goes out.
    while (count < WPS_MAX_AUTHORIZED_MACS && memcmp(reg->authorized_macs_announced[count], zero, 6) != 0)
        count++;
    return count;
}

int build_ap_setup_locked(const wps_registrar_state *reg, wpa_buf *msg) {
    const int locked = reg->wps->ap_setup_locked;
    // Values 0 and 2 both leave the AP Setup Locked attribute out. Any other value writes it with
    // 1.
    if (locked == 0 || locked == 2) return 0;
    return wps_build_attr_u8(msg, ATTR_AP_SETUP_LOCKED, 1);
}

int build_selected_registrar(const wps_registrar_state *reg, wpa_buf *msg) {
    // True only when every bit of bits is set in methods, so a multi-bit method value does not
    // match on one shared bit alone.
    if (!reg->announced_selected) return 0;
    // The device password ID comes from the override when it is 0 or more. Otherwise it is the
    // push-button ID while pbc is set, and the default ID when it is not.
    const uint16_t dpid = reg->dev_pw_id_override >= 0 ? static_cast<uint16_t>(reg->dev_pw_id_override)
                          : reg->pbc                   ? static_cast<uint16_t>(DEV_PW_PUSHBUTTON)
                                                       : static_cast<uint16_t>(DEV_PW_DEFAULT);
    const uint16_t methods = reg->config_methods_override >= 0
                                 ? static_cast<uint16_t>(reg->config_methods_override)
                                 : wps_registrar_sel_reg_config_methods(reg);
    if (wps_build_attr_u8(msg, ATTR_SELECTED_REGISTRAR, 1) || wps_build_dev_password_id(msg, dpid) ||
        wps_build_attr_be16(msg, ATTR_SELECTED_REGISTRAR_CONFIG_METHODS, methods))
        return -1;
    return 0;
}

// Version2, and while selected the enrollees the selection is meant for.
int build_wfa_ext(const wps_registrar_state *reg, wpa_buf *msg) {
    // When not selected, the extension is still written, carrying Version2 but no authorized MACs.
    if (!reg->announced_selected) return wps_put_wfa_extension(msg, 0, nullptr, 0);
    return wps_put_wfa_extension(msg, 0, &reg->authorized_macs_announced[0][0], announced_mac_count(reg));
}

size_t element_room(const wps_registrar_state *reg) {
    // The size is a fixed 600 bytes plus 4 bytes of attribute header and the data for each vendor
    // extension and device string. For example, a device name "AP" adds 6.
    size_t room = 600;
    for (const wpa_buf *ext : reg->wps->dev.vendor_ext)
        if (ext != nullptr) room += 4 + wpa_buf_len(ext);
    const wps_device_data &dev = reg->wps->dev;
    for (const char *t :
         {dev.device_name, dev.manufacturer, dev.model_name, dev.model_number, dev.serial_number})
        if (t != nullptr) room += 4 + strlen(t);
    return room;
}

wpa_buf *build_beacon(const wps_registrar_state *reg) {
    const wps_device_context *wps = reg->wps;
    wpa_buf *msg = wpa_buf_alloc(element_room(reg));
    if (msg == nullptr) return nullptr;
    // The builders run in attribute order. || stops at the first failure, which frees the partial
    // buffer.
    if (wps_build_version(msg) || wps_build_wps_state(msg, static_cast<uint8_t>(wps->wps_state)) ||
        build_ap_setup_locked(reg, msg) || build_selected_registrar(reg, msg) || build_wfa_ext(reg, msg) ||
        wps_build_vendor_ext(&wps->dev, msg) || wps_build_dev_name(&wps->dev, msg) ||
        wps_build_primary_dev_type(&wps->dev, msg)) {
        wpa_buf_free(msg);
        return nullptr;
    }
    return msg;
}

wpa_buf *build_probe_resp(const wps_registrar_state *reg) {
    const wps_device_context *wps = reg->wps;
    wpa_buf *msg = wpa_buf_alloc(element_room(reg));
    if (msg == nullptr) return nullptr;
    // The Probe Response lists the device's methods with every push-button bit removed.
    // Push-button bits appear only in the selected-registrar methods while pbc is set.
    const uint16_t methods = static_cast<uint16_t>(wps->config_methods & ~WPS_CONFIG_PBC_BITS);
    if (wps_build_version(msg) || wps_build_wps_state(msg, static_cast<uint8_t>(wps->wps_state)) ||
        build_ap_setup_locked(reg, msg) || build_selected_registrar(reg, msg) ||
        wps_build_resp_type(msg, wps->ap ? WPS_RESP_AP : WPS_RESP_REGISTRAR) ||
        wps_build_uuid_e(msg, wps->uuid) || wps_build_device_attrs(&wps->dev, msg) ||
        wps_build_config_methods(msg, methods) || build_wfa_ext(reg, msg) ||
        wps_build_vendor_ext(&wps->dev, msg)) {
        wpa_buf_free(msg);
        return nullptr;
    }
    return msg;
}

} // namespace

uint16_t wps_registrar_sel_reg_config_methods(const wps_registrar_state *reg) {
    const uint16_t own = reg->wps->config_methods;
    uint16_t methods = static_cast<uint16_t>(own & ~WPS_CONFIG_PBC_BITS);
    // Only while the push button is active are push-button bits added back. The virtual kind is
    // chosen when all its bits are configured, otherwise the plain push button. The physical kind
    // is added too when configured.
    if (reg->pbc) {
        methods |=
            has_methods(own, WPS_CONFIG_VIRT_PUSHBUTTON) ? WPS_CONFIG_VIRT_PUSHBUTTON : WPS_CONFIG_PUSHBUTTON;
        if (has_methods(own, WPS_CONFIG_PHY_PUSHBUTTON)) methods |= WPS_CONFIG_PHY_PUSHBUTTON;
        // Version 2 wants the kind of push button named: physical unless known to be virtual.
        if (!(methods & (WPS_CONFIG_VIRT_PUSHBUTTON & ~WPS_CONFIG_PUSHBUTTON)) &&
            !(methods & (WPS_CONFIG_PHY_PUSHBUTTON & ~WPS_CONFIG_PUSHBUTTON)))
            methods |= WPS_CONFIG_PHY_PUSHBUTTON;
    }
    return methods;
}

int wps_registrar_build_ie(wps_registrar_state *reg) {
    // With no hook there is nowhere to put the elements, so nothing is built and 0 is returned.
    if (reg->cb.set_ie_cb == nullptr) return 0;
    wpa_buf *beacon = build_beacon(reg);
    wpa_buf *probe = build_probe_resp(reg);
    // Both buffers are freed when either build fails, so neither leaks and the hook gets none.
    if (beacon == nullptr || probe == nullptr) {
        wpa_buf_free(beacon);
        wpa_buf_free(probe);
        return -1;
    }
    beacon = wps_ie_encapsulate(beacon);
    probe = wps_ie_encapsulate(probe);
    // After encapsulation the raw buffers are replaced by the results. A failure on either side
    // frees both, as above.
    if (beacon == nullptr || probe == nullptr) {
        wpa_buf_free(beacon);
        wpa_buf_free(probe);
        return -1;
    }
    // Both buffers pass to the hook, and its return value is the result.
    return reg->cb.set_ie_cb(reg->cb.cb_ctx, beacon, probe);
}

int wps_registrar_update_ie(wps_registrar_state *reg) {
    // A null registrar gives -1 before anything is built.
    if (reg == nullptr) return -1;
    return wps_registrar_build_ie(reg);
}

void wps_registrar_announce(wps_registrar_state *reg) {
    // The announced state is a snapshot of the current selection and authorized MACs. Later
    // changes show only after the next announce.
    reg->announced_selected = reg->selected_registrar;
    memcpy(reg->authorized_macs_announced, reg->authorized_macs, sizeof(reg->authorized_macs));
    // The overrides are cleared first and set again only while selected. An unselected registrar
    // therefore announces no leftover password ID or methods.
    reg->dev_pw_id_override = -1;
    reg->config_methods_override = -1;
    if (reg->selected_registrar) {
        reg->config_methods_override = wps_registrar_sel_reg_config_methods(reg);
        if (reg->pbc) reg->dev_pw_id_override = DEV_PW_PUSHBUTTON;
    }
    // A failure keeps the elements announced before.
    wps_registrar_build_ie(reg);
    // The owner's hook gets the pbc-based password ID and freshly computed methods, not the stored
    // overrides.
    if (reg->cb.set_sel_reg_cb != nullptr)
        reg->cb.set_sel_reg_cb(reg->cb.cb_ctx, reg->selected_registrar,
                               reg->pbc ? DEV_PW_PUSHBUTTON : DEV_PW_DEFAULT,
                               wps_registrar_sel_reg_config_methods(reg));
}
