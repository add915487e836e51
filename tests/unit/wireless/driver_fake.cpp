/*
 * Builds the pieces the scripted-back-end tests share and the fixture that runs the supplicant
 * over them. Element and scan-result builders lay out bytes the way the supplicant reads them, and
 * ops gives a table with the common init and deinit. Supplicant::start installs the driver list,
 * swaps the EAPOL open hook for one that opens no socket, creates the global and routes every
 * message into events. TearDown frees the global, clears the driver list and puts the saved hook
 * back. start must come before add_iface, cmd and finish_scan, which act on global and iface; cmd
 * and finish_scan fall back to iface when given null.
 */
#include "driver_fake.h"

#include "wireless/core/connection_state.h"
#include "wireless/core/ctrl_iface.h"
#include "wireless/core/eloop.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace driver_fake {

Bytes ie(uint8_t id, const Bytes &body) {
    // The header is the id and one length byte; e.g. ie(0, {'a','b'}) gives 00 02 61 62.
    Bytes out{id, static_cast<uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

wpa_scan_res *scan_res(const ScanEntry &e) {
    // One block holds the struct followed by the probe-response elements and then the beacon
    // elements. The two lengths tell where each part ends: with 10 and 4 bytes, the beacon
    // elements start 10 bytes past the struct.
    auto *r =
        static_cast<wpa_scan_res *>(calloc(1, sizeof(wpa_scan_res) + e.ies.size() + e.beacon_ies.size()));
    memcpy(r->bssid, e.bssid, 6);
    r->freq = e.freq;
    r->level = e.level;
    r->noise = e.noise;
    r->caps = e.caps;
    r->flags = e.flags;
    r->age = e.age;
    r->qual = e.qual;
    r->ie_len = e.ies.size();
    r->beacon_ie_len = e.beacon_ies.size();
    // r + 1 is the first byte after the struct.
    auto *p = reinterpret_cast<uint8_t *>(r + 1);
    if (!e.ies.empty()) memcpy(p, e.ies.data(), e.ies.size());
    if (!e.beacon_ies.empty()) memcpy(p + e.ies.size(), e.beacon_ies.data(), e.beacon_ies.size());
    return r;
}

wpa_scan_results *scan_results(const std::vector<ScanEntry> &entries) {
    auto *res = static_cast<wpa_scan_results *>(calloc(1, sizeof(wpa_scan_results)));
    // One more slot than there are entries, left null by calloc; with no entries num stays 0 and
    // the array holds only that null.
    res->res = static_cast<wpa_scan_res **>(calloc(entries.size() + 1, sizeof(wpa_scan_res *)));
    for (const ScanEntry &e : entries)
        res->res[res->num++] = scan_res(e);
    return res;
}

namespace {
// Only its address is used, as the private data init hands out.
int token;
}

void *init(void *, const char *) {
    return &token;
}

void deinit(void *) {}

const char *radio_name(void *) {
    return "phy0";
}

wpa_driver_ops ops(const char *name, const char *desc) {
    wpa_driver_ops o{};
    o.name = name;
    o.desc = desc;
    o.init = init;
    o.deinit = deinit;
    return o;
}

// Copies the driver's MAC into own_addr when get_mac_addr exists and returns an address, otherwise
// leaves own_addr as it is; returns 0 either way.
int eapol_without_socket(wpa_iface *iface, const uint8_t *) {
    const uint8_t *addr =
        iface->driver && iface->driver->get_mac_addr ? iface->driver->get_mac_addr(iface->drv_priv) : nullptr;
    if (addr) memcpy(iface->own_addr, addr, 6);
    return 0;
}

void interface_status(wpa_iface *w, bool removed) {
    wpa_event_data data{};
    // snprintf truncates a long name to the field and always terminates it.
    snprintf(data.interface_status.ifname, sizeof(data.interface_status.ifname), "%s", w->ifname);
    data.interface_status.ievent = removed ? decltype(data.interface_status)::EVENT_INTERFACE_REMOVED
                                           : decltype(data.interface_status)::EVENT_INTERFACE_ADDED;
    supplicant_event(w, EVENT_INTERFACE_STATUS, &data);
}

std::vector<std::string> events;

void collect(void *, int level, wpa_msg_type, const char *txt, size_t len) {
    // E.g. level 3 with "CRED-ADDED 0" becomes "<3>CRED-ADDED 0", the form the tests' prefixes
    // match.
    events.push_back("<" + std::to_string(level) + ">" + std::string(txt, len));
}

std::vector<std::string> matching(const std::string &prefix) {
    std::vector<std::string> out;
    for (const std::string &e : events)
        if (e.compare(0, prefix.size(), prefix) == 0) out.push_back(e);
    return out;
}

void Supplicant::start(const wpa_driver_ops *const *drivers) {
    wpa_driver_list_set(drivers);
    // Saved so TearDown can restore the real hook; it is restored only when start got this far.
    kept_eapol_open = supplicant_eapol_open;
    supplicant_eapol_open = eapol_without_socket;
    wpa_params params{};
    global = supplicant_init(&params);
    ASSERT_NE(global, nullptr);
    wpa_msg_register_cb(collect);
}

void Supplicant::TearDown() {
    supplicant_deinit(global);
    wpa_driver_list_set(nullptr);
    if (kept_eapol_open) supplicant_eapol_open = kept_eapol_open;
}

wpa_iface *Supplicant::add_iface(const char *ifname, const char *driver) {
    wpa_iface_params p{};
    p.ifname = ifname;
    p.driver = driver;
    return supplicant_add_iface(global, &p, nullptr);
}

void Supplicant::run(double secs) {
    auto s = static_cast<int64_t>(secs);
    // Splits seconds into whole seconds and rounded microseconds: run(1.25) calls eloop_run_due(1,
    // 250000); run(0) runs only what is due now.
    eloop_run_due(s, static_cast<int64_t>((secs - static_cast<double>(s)) * 1e6 + 0.5));
}

std::string Supplicant::cmd(const std::string &text, wpa_iface *w) {
    // The control parser gets a writable buffer, so it works on a copy.
    std::string copy = text;
    size_t len = 0;
    char *reply = wpa_ctrl_iface_process(w ? w : iface, copy.data(), &len);
    // A null reply is reported as "FAIL\n", the same as a failure reply; the reply buffer is freed
    // after copying.
    std::string out = reply ? std::string(reply, len) : "FAIL\n";
    free(reply);
    return out;
}

void Supplicant::finish_scan(wpa_iface *w) {
    w = w ? w : iface;
    supplicant_event(w, EVENT_SCAN_STARTED, nullptr);
    wpa_event_data data{};
    // The scan results are marked as a scan event, and run(0) then lets the supplicant handle any
    // timeouts the results set up for now.
    data.scan_info.nl_scan_event = 1;
    supplicant_event(w, EVENT_SCAN_RESULTS, &data);
    run(0);
}

} // namespace driver_fake
