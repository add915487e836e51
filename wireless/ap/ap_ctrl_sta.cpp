// The station listing of a running access point on the control interface: "STA-FIRST",
// "STA " + address and "STA-NEXT " + address, each answered with the station's text; and
// the access point's security lines of the interface's status reply.
#include "wireless/ap/ap_auth_hooks.h"
#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_drv_ops.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/ap/ap_sta_info.h"
#include "wireless/ap/ap_supplicant.h"
#include "wireless/core/os.h"
#include "wireless/core/text.h"
#include "wireless/rsn/wpa_common.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

const char Fail[] = "FAIL\n";

// Appends to the text; false (and nothing appended) when it does not fit.
bool add(char *buf, size_t size, size_t &len, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
bool add(char *buf, size_t size, size_t &len, const char *fmt, ...) {
    if (len >= size) return false;
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(buf + len, size - len, fmt, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= size - len) {
        buf[len] = '\0';
        return false;
    }
    len += static_cast<size_t>(n);
    return true;
}

const char *timeout_next_text(int t) {
    static const char *const names[] = {"NULLFUNC POLL", "DISASSOC", "DEAUTH", "REMOVE", "DISASSOC_FROM_CLI"};
    return t >= 0 && t <= 4 ? names[t] : "?";
}

ap_bss *first_bss(wpa_iface *iface) {
    ap_interface *ap = iface->ap_iface;
    return ap != nullptr && ap->num_bss > 0 ? ap->bss[0] : nullptr;
}

int write_fail(char *buf, size_t size) {
    if (size < sizeof(Fail)) return -1;
    memcpy(buf, Fail, sizeof(Fail));
    return static_cast<int>(sizeof(Fail) - 1);
}

} // namespace

int ap_ctrl_station_text(ap_bss *bss, ap_station *sta, char *buf, size_t size) {
    if (size == 0) return 0;
    buf[0] = '\0';
    size_t len = 0;
    const uint8_t *a = sta->addr;
    if (!add(buf, size, len, "%02x:%02x:%02x:%02x:%02x:%02x\nflags=", a[0], a[1], a[2], a[3], a[4], a[5]))
        return 0;
    const int f = ap_station_flags_text(sta->flags, buf + len, size - len);
    if (f < 0) {
        buf[len] = '\0';
        return static_cast<int>(len);
    }
    len += static_cast<size_t>(f);

    if (!add(buf, size, len, "\naid=%d\ncapability=0x%x\nlisten_interval=%d\nsupported_rates=", sta->aid,
             sta->capability, sta->listen_interval))
        return static_cast<int>(len);
    for (int i = 0; i < sta->supported_rates_len; i++)
        if (!add(buf, size, len, "%02x%s", sta->supported_rates[i],
                 i + 1 < sta->supported_rates_len ? " " : ""))
            return static_cast<int>(len);
    if (!add(buf, size, len, "\ntimeout_next=%s\n", timeout_next_text(sta->timeout_next)))
        return static_cast<int>(len);

    const int sec = ap_station_security_text(bss, sta, buf + len, size - len);
    if (sec > 0 && static_cast<size_t>(sec) < size - len) len += static_cast<size_t>(sec);
    buf[len] = '\0';

    wpa_driver_sta_data data{};
    if (apd_drv_read_sta_data(bss, &data, sta->addr) == 0 &&
        !add(buf, size, len,
             "rx_packets=%lu\ntx_packets=%lu\nrx_bytes=%llu\ntx_bytes=%llu\ninactive_msec=%lu\n",
             data.rx_packets, data.tx_packets, static_cast<unsigned long long>(data.rx_bytes),
             static_cast<unsigned long long>(data.tx_bytes), data.inactive_msec))
        return static_cast<int>(len);

    if (sta->connected_time.sec != 0 || sta->connected_time.usec != 0) {
        os_reltime now, age;
        os_get_reltime(&now);
        os_reltime_sub(&now, &sta->connected_time, &age);
        if (!add(buf, size, len, "connected_time=%u\n", static_cast<unsigned int>(age.sec)))
            return static_cast<int>(len);
    }

    if (sta->supp_op_classes != nullptr && len + 2u * sta->supp_op_classes[0] + 17 < size) {
        add(buf, size, len, "supp_op_classes=");
        for (int i = 0; i < sta->supp_op_classes[0]; i++)
            add(buf, size, len, "%02x", sta->supp_op_classes[1 + i]);
        add(buf, size, len, "\n");
    }
    return static_cast<int>(len);
}

int supp_ap_sta_first_text(wpa_iface *iface, char *buf, size_t size) {
    ap_bss *bss = first_bss(iface);
    if (bss == nullptr) return -1;
    if (bss->sta_list == nullptr) return 0;
    return ap_ctrl_station_text(bss, bss->sta_list, buf, size);
}

int supp_ap_sta_text(wpa_iface *iface, const char *txtaddr, char *buf, size_t size) {
    ap_bss *bss = first_bss(iface);
    if (bss == nullptr) return -1;
    uint8_t addr[6];
    if (hwaddr_parse(txtaddr, addr) < 0) return write_fail(buf, size);
    if (txtaddr[17] != '\0') return -1;
    ap_station *sta = ap_station_find(bss, addr);
    if (sta == nullptr) return -1;
    return ap_ctrl_station_text(bss, sta, buf, size);
}

int supp_ap_sta_next_text(wpa_iface *iface, const char *txtaddr, char *buf, size_t size) {
    ap_bss *bss = first_bss(iface);
    if (bss == nullptr) return -1;
    uint8_t addr[6];
    if (hwaddr_parse(txtaddr, addr) < 0) return write_fail(buf, size);
    ap_station *sta = ap_station_find(bss, addr);
    if (sta == nullptr) return write_fail(buf, size);
    if (sta->next == nullptr) return 0;
    return ap_ctrl_station_text(bss, sta->next, buf, size);
}

int supp_ap_security_status_text(wpa_iface *iface, char *buf, size_t size) {
    ap_bss *bss = first_bss(iface);
    if (bss == nullptr || bss->conf == nullptr || bss->conf->wpa == 0 || size == 0) return 0;
    const ap_bss_config *conf = bss->conf;
    // An access point with WPA only has no RSN pairwise ciphers: its WPA ones are in use.
    const int pairwise = (conf->wpa & WPA_PROTO_RSN) ? conf->rsn_pairwise : conf->wpa_pairwise;
    const int n = snprintf(
        buf, size, "pairwise_cipher=%s\ngroup_cipher=%s\nkey_mgmt=%s\n",
        wpa_cipher_name(static_cast<uint32_t>(pairwise)),
        wpa_cipher_name(static_cast<uint32_t>(conf->wpa_group)),
        wpa_key_mgmt_name(static_cast<uint32_t>(conf->wpa_key_mgmt), static_cast<uint32_t>(conf->wpa)));
    if (n < 0 || static_cast<size_t>(n) >= size) {
        buf[0] = '\0';
        return 0;
    }
    return n;
}
