/*
 * Implements the scan, BSS-table, status, radio-work, vendor-element, MAC-randomisation and SET
 * commands of one interface's control socket, with their parsing helpers. Most ctrl_* handlers
 * take the command's argument text and a reply buffer of a given size. They return the reply
 * length, -1 for FAIL, or CTRL_REPLY_OK. Replies are built in a std::string and copied in with
 * put, which takes a piece only when it fits whole, so listings stop at the last entry that fits.
 * BSS listings walk the table either by id (bss_id_first/id_next) or in the table's own order
 * (bss_first/next). External radio works live in heap ext_radio_work records owned by their
 * radio_work until ext_work_cb's deinit or ext_work_finish frees them.
 */
#include "wireless/core/ctrl_scan.h"

#include "wireless/ap/ap_supplicant.h"
#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/association.h"
#include "wireless/core/bss.h"
#include "wireless/core/bss_flags.h"
#include "wireless/core/config.h"
#include "wireless/core/connect.h"
#include "wireless/core/driver.h"
#include "wireless/core/eloop.h"
#include "wireless/core/l2_packet.h"
#include "wireless/core/radio_work.h"
#include "wireless/core/scan.h"
#include "wireless/core/sched_scan.h"
#include "wireless/core/supplicant.h"
#include "wireless/core/text.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/core/wpabuf.h"
#include "wireless/eap/eap_methods.h"
#include "wireless/eap/eapol_supp_sm.h"
#include "wireless/p2p/p2p_attr.h"
#include "wireless/p2p/p2p_supplicant.h"
#include "wireless/rsn/pmksa_cache.h"
#include "wireless/rsn/wpa.h"
#include "wireless/wps/wps.h"
#include "wireless/wps/wps_attr.h"
#include "wireless/wps/wps_pin.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace {

// ------------------------------------------------------------------ small helpers

// The results of a "SCAN TYPE=ONLY": reported, not used for network selection.
void scan_only_results(wpa_iface *w, wpa_scan_results *) {
    // The flag is cleared after one report, so only the results of the scan that asked for an id
    // carry it.
    if (w->manual_scan_use_id) {
        wpa_msg_iface_ctrl(w, MSG_INFO, "CTRL-EVENT-SCAN-RESULTS id=%u", w->manual_scan_id);
        w->manual_scan_use_id = 0;
    } else {
        wpa_msg_iface_ctrl(w, MSG_INFO, "CTRL-EVENT-SCAN-RESULTS ");
    }
}

// A whole decimal text in [lo, hi].
bool parse_long(const char *text, long lo, long hi, long *out) {
    // Example with [0, 14]: "12" gives 12, while "12x", "" and "15" all return false and leave
    // *out untouched.
    if (text == nullptr || *text == '\0') return false;
    char *end;
    // errno is reset so that an ERANGE seen afterwards can only come from this strtol call.
    errno = 0;
    long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// A leading decimal number (digits only), bounded; the position after it.
bool lead_uint(const char *text, unsigned long max, unsigned long *out, const char **end) {
    // Unlike strtol, no blank, sign or base prefix is accepted: the text must start with a digit.
    // Digits run until the first non-digit, and *end points there.
    if (!isdigit(static_cast<unsigned char>(*text))) return false;
    unsigned long v = 0;
    const char *p = text;
    while (isdigit(static_cast<unsigned char>(*p))) {
        v = v * 10 + static_cast<unsigned long>(*p - '0');
        // Once past max the value is pinned at max on each further digit. Example: "99999999999"
        // with max UINT_MAX yields UINT_MAX, a value no id lookup matches by accident of wrapping.
        if (v > max) v = max; // saturate: huge ids find nothing, they never wrap
        p++;
    }
    *out = v;
    if (end) *end = p;
    return true;
}

// The format attribute lets the compiler check every call's format string against its arguments.
void append(std::string &out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void append(std::string &out, const char *fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf returns the length the whole output would have had, which can exceed the 512-byte
    // buffer.
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    // Only the bytes actually written are appended: at most 511, cutting longer output. A negative
    // or zero result appends nothing.
    if (n > 0) out.append(buf, std::min<size_t>(static_cast<size_t>(n), sizeof(buf) - 1));
}

void append_hex(std::string &out, const uint8_t *data, size_t len) {
    // Each byte becomes two lowercase digits, high nibble first: byte 0x3a appends "3a".
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < len; i++) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0xf]);
    }
}

// Copies a piece into the reply when it fits whole; false when it does not.
bool put(char *reply, size_t size, size_t *len, const std::string &piece) {
    // The >= keeps one byte for the terminating NUL. Example: size 10, *len 5: a 4-byte piece fits
    // (len 9, reply[9] = 0), but a 5-byte piece is refused. A refused piece leaves reply and *len
    // unchanged, so callers can stop and still return the whole pieces already written.
    if (*len + piece.size() >= size) return false;
    memcpy(reply + *len, piece.data(), piece.size());
    *len += piece.size();
    reply[*len] = '\0';
    return true;
}

std::string mac_txt(const uint8_t *a) {
    // Eighteen bytes hold the 17 characters of "xx:xx:xx:xx:xx:xx" and the NUL.
    char b[18];
    snprintf(b, sizeof(b), "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    return b;
}

// ------------------------------------------------------------------ BSS flags

const uint8_t *bss_ie_any(const wpa_bss *bss, uint32_t vendor_type) {
    // The element is looked up with wpa_bss_get_vendor_ie first, and with
    // wpa_bss_get_vendor_ie_beacon only when that finds none.
    const uint8_t *ie = wpa_bss_get_vendor_ie(bss, vendor_type);
    return ie ? ie : wpa_bss_get_vendor_ie_beacon(bss, vendor_type);
}

// The WPS flag of an entry with WPS elements: an active push button, this interface's
// address among the authorised ones, a registrar selected for a PIN, or plain WPS.
void wps_flag(std::string &out, const wpa_iface *iface, const wpa_bss *bss) {
    // Entries without a WPS element add nothing. Otherwise all WPS elements are gathered into one
    // buffer, freed below. The checks set the priority: push button over authorised address over
    // PIN. A null buffer still yields plain "[WPS]".
    if (wpa_bss_get_vendor_ie(bss, WPS_IE_VENDOR_TYPE) == nullptr) return;
    wpa_buf *wps = wpa_bss_get_vendor_ie_multi(bss, WPS_IE_VENDOR_TYPE);
    if (wps != nullptr && wps_ie_is_pbc_active(wps))
        out += "[WPS-PBC]";
    else if (wps != nullptr && wps_ie_authorizes_addr(wps, iface->own_addr, 0))
        out += "[WPS-AUTH]";
    else if (wps != nullptr && wps_ie_is_pin_active(wps))
        out += "[WPS-PIN]";
    else
        out += "[WPS]";
    wpa_buf_free(wps);
}

// The flags of an entry: for SCAN_RESULTS (listing) or for BSS "flags=" (RSN always
// "WPA2", no mesh flag).
void bss_flags(std::string &out, const wpa_iface *iface, const wpa_bss *bss, bool listing) {
    // The WPA and OSEN suites are found as vendor elements. RSN and mesh are found by element ids
    // 48 and 114.
    const uint8_t *wpa = wpa_bss_get_vendor_ie(bss, BSS_WPA_VENDOR_TYPE);
    const uint8_t *rsn = wpa_bss_get_ie(bss, 48);
    const uint8_t *osen = wpa_bss_get_vendor_ie(bss, BSS_OSEN_VENDOR_TYPE);
    const uint8_t *mesh = wpa_bss_get_ie(bss, 114);
    if (wpa) bss_security_flags(out, "WPA", wpa);
    // Only in listings does an entry that also carries element 114 label its element-48 suite
    // "RSN"; otherwise it is "WPA2".
    if (rsn) bss_security_flags(out, listing && mesh ? "RSN" : "WPA2", rsn);
    if (osen) bss_security_flags(out, "OSEN", osen);
    wps_flag(out, iface, bss);
    // "[WEP]" requires both that no WPA, RSN or OSEN element exists and that bit 0x0010 of caps is
    // set.
    if (!wpa && !rsn && !osen && (bss->caps & 0x0010)) out += "[WEP]";
    if (listing && mesh) out += "[MESH]";
    // Below 45001 MHz, bits 0x0002 and 0x0001 of caps add "[IBSS]" and "[ESS]" independently. From
    // 45001 MHz up, "[DMG]" is added and the low two bits form one index into types: caps 0x0003
    // gives "[ESS]", and caps 0x0000 adds nothing more.
    if (bss->freq < 45001) {
        if (bss->caps & 0x0002) out += "[IBSS]";
        if (bss->caps & 0x0001) out += "[ESS]";
    } else {
        out += "[DMG]";
        static const char *const types[] = {"", "[IBSS]", "[PBSS]", "[ESS]"};
        out += types[bss->caps & 0x3];
    }
    if (bss_ie_any(bss, P2P_IE_VENDOR_TYPE)) out += "[P2P]";
}

bool is_p2p_device(const wpa_bss *bss) {
    // The SSID must be exactly the 7 bytes "DIRECT-", and a P2P element must be present. Such
    // entries are left out of SCAN_RESULTS by wpa_ctrl_iface_scan_result_line.
    return bss_ie_any(bss, P2P_IE_VENDOR_TYPE) && bss->ssid_len == 7 && memcmp(bss->ssid, "DIRECT-", 7) == 0;
}

// ------------------------------------------------------------------ BSS entries

constexpr unsigned long MaskDelim = 0x20000;

// PSK, FT-PSK, PSK-SHA256, SAE and FT-SAE.
constexpr int PskLikeKeyMgmt = 0xd42;

// Each set bit of mask adds one "name=value\n" line, in the order of the tests below. Example:
// mask 0x21 gives "id=..." then "qual=...". Bits not tested here are ignored, including MaskDelim,
// which ctrl_bss handles.
std::string bss_text(wpa_iface *iface, const wpa_bss *bss, unsigned long mask) {
    std::string out;
    if (mask & 0x1) append(out, "id=%u\n", bss->id);
    if (mask & 0x2) out += "bssid=" + mac_txt(bss->bssid) + "\n";
    if (mask & 0x4) append(out, "freq=%d\n", bss->freq);
    if (mask & 0x8) append(out, "beacon_int=%d\n", bss->beacon_int);
    if (mask & 0x10) append(out, "capabilities=0x%04x\n", bss->caps);
    if (mask & 0x20) append(out, "qual=%d\n", bss->qual);
    if (mask & 0x40) append(out, "noise=%d\n", bss->noise);
    if (mask & 0x80) append(out, "level=%d\n", bss->level);
    if (mask & 0x100) append(out, "tsf=%016llu\n", static_cast<unsigned long long>(bss->tsf));
    if (mask & 0x200) {
        // The age is now minus last_update, reported in whole seconds; the microseconds are
        // dropped.
        os_reltime now, age;
        os_get_reltime(&now);
        os_reltime_sub(&now, &bss->last_update, &age);
        append(out, "age=%d\n", static_cast<int>(age.sec));
    }
    if (mask & 0x400) {
        out += "ie=";
        append_hex(out, bss->ies, bss->ie_len);
        out += "\n";
    }
    if (mask & 0x800) {
        out += "flags=";
        bss_flags(out, iface, bss, false);
        out += "\n";
    }
    if (mask & 0x1000) append(out, "ssid=%s\n", wpa_ssid_txt(bss->ssid, bss->ssid_len));
    if (mask & 0x2000) {
        // The WPS text is added only for entries with WPS elements, and only as many bytes as
        // wps_ie_to_text reports for its 512-byte buffer.
        if (wpa_buf *wps = wpa_bss_get_vendor_ie_multi(bss, WPS_IE_VENDOR_TYPE)) {
            char text[512];
            const int n = wps_ie_to_text(wps, text, sizeof(text));
            if (n > 0) out.append(text, static_cast<size_t>(n));
            wpa_buf_free(wps);
        }
    }
    if (mask & 0x4000) {
        // The P2P attributes of all P2P elements of the entry as "p2p_*" lines.
        wpa_buf *p2p = ieee802_11_vendor_ie_concat(bss->ies, bss->ie_len, P2P_IE_VENDOR_TYPE);
        if (p2p != nullptr) {
            char text[2048];
            // The P2P text is added only when p2p_attr_text reports a positive result; otherwise
            // the entry gets no p2p lines.
            if (p2p_attr_text(p2p, text, text + sizeof(text)) > 0) out += text;
            wpa_buf_free(p2p);
        }
    }
    if (mask & 0x80000) append(out, "snr=%d\n", bss->snr);
    if (mask & 0x100000) append(out, "est_throughput=%d\n", bss->est_throughput);
    return out;
}

// ------------------------------------------------------------------ external radio works

struct ext_radio_work {
    // The id is returned by RADIO_WORK add and named in the EXT-RADIO-WORK-START and
    // EXT-RADIO-WORK-TIMEOUT events.
    unsigned int id;
    // Holds "ext:" plus a name of at most 96 characters and the NUL; ctrl_radio_work enforces that
    // length.
    char type[101];
    // Seconds until ext_work_timeout ends the work once it has started; 10 when add gave none or
    // 0.
    unsigned int timeout;
    radio_work *work;
};

// Ids count up from 1 and skip 0 on wrap, because "RADIO_WORK done 0" means any external work
// rather than id 0.
unsigned int ext_work_next_id = 1;

void ext_work_timeout(void *eloop_ctx, void *);

// deinit nonzero means the work is being removed, started or not, and its record must be freed. A
// zero deinit is the start: the work is announced, ext_work_in_progress is set, and the timeout is
// armed.
void ext_work_cb(radio_work *work, int deinit) {
    auto *ext = static_cast<ext_radio_work *>(work->ctx);
    wpa_iface *iface = work->iface;
    if (deinit) {
        // Only a started work set ext_work_in_progress, so only such a work clears it.
        if (work->started) iface->ext_work_in_progress = 0;
        // The timeout was registered with the work pointer as context, so cancelling by that
        // pointer removes only this work's timeout.
        eloop_cancel_timeout(ext_work_timeout, work, nullptr);
        // work->type is replaced by a literal before ext is freed, so a later listing of the works
        // never prints from the freed record.
        work->type = "freed-ext-work";
        free(ext);
        work->ctx = nullptr;
        return;
    }
    wpa_msg_iface(iface, MSG_INFO, "EXT-RADIO-WORK-START %u", ext->id);
    iface->ext_work_in_progress = 1;
    eloop_register_timeout(ext->timeout, 0, ext_work_timeout, work, nullptr);
}

// Ends a work either from "RADIO_WORK done" or from its timeout. The timeout is cancelled first so
// it cannot fire for a work already finished. The record is freed and ctx cleared before the work
// is handed to radio_work_done.
void ext_work_finish(radio_work *work) {
    wpa_iface *iface = work->iface;
    eloop_cancel_timeout(ext_work_timeout, work, nullptr);
    if (work->started) iface->ext_work_in_progress = 0;
    work->type = "freed-ext-work";
    free(work->ctx);
    work->ctx = nullptr;
    radio_work_done(work);
}

void ext_work_timeout(void *eloop_ctx, void *) {
    auto *work = static_cast<radio_work *>(eloop_ctx);
    auto *ext = static_cast<ext_radio_work *>(work->ctx);
    // A work whose record is already gone is reported with id 0.
    wpa_msg_iface(work->iface, MSG_INFO, "EXT-RADIO-WORK-TIMEOUT %u", ext ? ext->id : 0);
    ext_work_finish(work);
}

// ------------------------------------------------------------------ vendor elements

bool elems_well_formed(const uint8_t *data, size_t len) {
    // Only a parse result of -1 counts as malformed; any other result, unknown elements included,
    // passes.
    ieee80211_elems elems{};
    return ieee802_11_parse_elems(data, len, &elems) != -1;
}

// Reads a slot number 0 to 14 from the first word of *args and moves *args past that word and its
// blank. Example: "3 dd0411..." gives slot 3 and leaves *args at "dd0411...". "15 aa" fails. The
// blank is put back so the caller's text is not altered.
bool parse_slot(char **args, int *slot) {
    char *pos = *args;
    char *sp = strchr(pos, ' ');
    if (sp) *sp = '\0';
    long v;
    bool ok = parse_long(pos, 0, 14, &v);
    if (sp) *sp = ' ';
    if (!ok) return false;
    *slot = static_cast<int>(v);
    *args = sp ? sp + 1 : pos + strlen(pos);
    return true;
}

// Slots 0 to 12 belong to the interface that runs P2P management.
wpa_iface *slot_owner(wpa_iface *iface, int slot) {
    // Slots 13 and 14 always stay with the calling interface. Slots up to 12 stay with it too when
    // the global context has no P2P management interface.
    if (slot <= 12 && iface->global->p2p_init_iface) return iface->global->p2p_init_iface;
    return iface;
}

// The P2P module places slots 0 to 12 in its own frames.
void slot_changed(wpa_iface *owner, int slot) {
    // supp_vendor_elem_update runs only for slots 0 to 12; changes to slots 13 and 14 take effect
    // without it.
    if (slot <= 12) supp_vendor_elem_update(owner);
}

// ------------------------------------------------------------------ SET

int set_uapsd(wpa_iface *iface, const char *value) {
    // "disable" only clears set_uapsd and keeps sta_uapsd. Any other value must be exactly four
    // comma-separated integers. Each nonzero value i sets bit 1 << i: "1,0,1,1" gives 1 | 4 | 8 =
    // 13.
    if (strcmp(value, "disable") == 0) {
        iface->set_uapsd = 0;
        return CTRL_REPLY_OK;
    }
    int v[4];
    const char *pos = value;
    for (int i = 0; i < 4; i++) {
        char *end;
        errno = 0;
        long n = strtol(pos, &end, 10);
        // The int range check matters where long is wider than int; a value like 3000000000 is
        // refused rather than truncated.
        if (end == pos || errno || n < INT_MIN || n > INT_MAX) return -1;
        v[i] = static_cast<int>(n);
        if (i < 3) {
            if (*end != ',') return -1;
            pos = end + 1;
        } else if (*end != '\0') {
            return -1;
        }
    }
    iface->set_uapsd = 1;
    iface->sta_uapsd = (v[0] ? 1 : 0) | (v[1] ? 2 : 0) | (v[2] ? 4 : 0) | (v[3] ? 8 : 0);
    return CTRL_REPLY_OK;
}

// The value is a blank-separated list of addresses that replaces the whole filter, and an empty
// value clears it. Every word is parsed before the old list is freed, so a bad value leaves the
// previous filter in place.
int set_bssid_filter(wpa_iface *iface, const char *value) {
    std::string addrs;
    const char *pos = value;
    size_t count = 0;
    while (*pos) {
        while (*pos == ' ')
            pos++;
        if (*pos == '\0') break;
        uint8_t a[6];
        if (hwaddr_parse(pos, a) != 0) return -1;
        addrs.append(reinterpret_cast<char *>(a), 6);
        count++;
        // Each address is taken as exactly 17 characters: "aa:bb:cc:dd:ee:ff00" fails because the
        // character after the 17th is neither a blank nor the end.
        pos += 17;
        if (*pos != ' ' && *pos != '\0') return -1;
    }
    uint8_t *list = nullptr;
    if (count) {
        list = static_cast<uint8_t *>(malloc(addrs.size()));
        if (list == nullptr) return -1;
        memcpy(list, addrs.data(), addrs.size());
    }
    free(iface->bssid_filter);
    iface->bssid_filter = list;
    iface->bssid_filter_count = count;
    return CTRL_REPLY_OK;
}

// Words are "bssid <address>" or "ssid <hex>", in any order and repeated. Both new lists replace
// both old ones, and an empty value clears them. Nothing is freed until every word has parsed.
int set_disallow_aps(wpa_iface *iface, const char *value) {
    std::string bssids;
    std::string ssids; // wpa_ssid_value records
    const char *pos = value;
    while (*pos) {
        while (*pos == ' ')
            pos++;
        if (*pos == '\0') break;
        if (strncmp(pos, "bssid ", 6) == 0) {
            uint8_t a[6];
            pos += 6;
            if (hwaddr_parse(pos, a) != 0) return -1;
            bssids.append(reinterpret_cast<char *>(a), 6);
            pos += 17;
        } else if (strncmp(pos, "ssid ", 5) == 0) {
            pos += 5;
            const char *end = pos;
            while (*end && *end != ' ')
                end++;
            size_t hex = static_cast<size_t>(end - pos);
            // The hex must have an even length of 2 to 64 digits, i.e. 1 to 32 bytes: "ssid
            // 0a0b0c" gives a 3-byte SSID, while "ssid 0a0" fails.
            if (hex == 0 || hex % 2 || hex > 64) return -1;
            wpa_ssid_value s{};
            std::string digits(pos, hex);
            if (hex_to_bin(digits.c_str(), s.ssid, hex / 2) != 0) return -1;
            s.ssid_len = hex / 2;
            ssids.append(reinterpret_cast<char *>(&s), sizeof(s));
            pos = end;
        } else {
            return -1;
        }
        if (*pos != ' ' && *pos != '\0') return -1;
    }
    uint8_t *b = nullptr;
    wpa_ssid_value *s = nullptr;
    // Both new arrays are allocated before the old ones are freed, so an allocation failure keeps
    // the previous lists intact.
    if (!bssids.empty() && (b = static_cast<uint8_t *>(malloc(bssids.size()))) == nullptr) return -1;
    if (!ssids.empty() && (s = static_cast<wpa_ssid_value *>(malloc(ssids.size()))) == nullptr) {
        free(b);
        return -1;
    }
    if (b) memcpy(b, bssids.data(), bssids.size());
    if (s) memcpy(s, ssids.data(), ssids.size());
    free(iface->disallow_aps_bssid);
    free(iface->disallow_aps_ssid);
    iface->disallow_aps_bssid = b;
    iface->disallow_aps_bssid_count = bssids.size() / 6;
    iface->disallow_aps_ssid = s;
    iface->disallow_aps_ssid_count = ssids.size() / sizeof(wpa_ssid_value);

    // A connection to what is now disallowed ends.
    wpa_network *cur = iface->current_ssid;
    // The check runs only past WPA_SCANNING and for infrastructure or IBSS networks. It matches
    // iface->bssid against the address list and the current entry's SSID against the SSID list.
    if (iface->wpa_state > WPA_SCANNING && cur &&
        (cur->mode == SUPP_MODE_INFRA || cur->mode == SUPP_MODE_IBSS)) {
        bool hit = false;
        for (size_t i = 0; i < iface->disallow_aps_bssid_count; i++)
            if (memcmp(iface->disallow_aps_bssid + 6 * i, iface->bssid, 6) == 0) hit = true;
        const wpa_bss *bss = iface->current_bss;
        for (size_t i = 0; bss && i < iface->disallow_aps_ssid_count; i++)
            if (iface->disallow_aps_ssid[i].ssid_len == bss->ssid_len &&
                memcmp(iface->disallow_aps_ssid[i].ssid, bss->ssid, bss->ssid_len) == 0)
                hit = true;
        if (hit) {
            // Our own decision, not a failure of the AP: the disconnect is marked as
            // requested here, so the back-off does not blacklist the BSS.
            iface->own_disconnect_req = 1;
            // supplicant_req_scan is called right after the deauthentication, with zero delays.
            supplicant_deauthenticate(iface, 3);
            supplicant_req_scan(iface, 0, 0);
        }
    }
    return CTRL_REPLY_OK;
}

// The value is "<name> <hex>": the name is the text before the first blank and must not be empty,
// and the hex must have an even number of digits.
int set_blob(wpa_iface *iface, const char *value) {
    const char *sp = strchr(value, ' ');
    if (sp == nullptr || sp == value) return -1;
    const char *hex = sp + 1;
    size_t hlen = strlen(hex);
    if (hlen % 2) return -1;
    auto *blob = static_cast<wpa_config_blob *>(calloc(1, sizeof(wpa_config_blob)));
    if (blob == nullptr) return -1;
    blob->name = dup_binstr(value, static_cast<size_t>(sp - value));
    blob->len = hlen / 2;
    // An empty hex part gives a zero-length blob. One byte is allocated then, so that a null
    // result of malloc(0) is not taken for a failure.
    blob->data = static_cast<uint8_t *>(malloc(blob->len ? blob->len : 1));
    if (blob->name == nullptr || blob->data == nullptr || hex_to_bin(hex, blob->data, blob->len) != 0) {
        wpa_config_free_blob(blob);
        return -1;
    }
    // Any blob of the same name is removed first, so that setting a name again replaces its data.
    wpa_config_remove_blob(iface->conf, blob->name);
    wpa_config_set_blob(iface->conf, blob);
    return CTRL_REPLY_OK;
}

int set_lci(wpa_iface *iface, const char *value) {
    // An empty value or a pair of double quotes clears the stored data. Otherwise the hex is
    // parsed before the old buffer is freed, and lci_time records when it was set.
    if (*value == '\0' || strcmp(value, "\"\"") == 0) {
        wpa_buf_free(iface->lci);
        iface->lci = nullptr;
        return CTRL_REPLY_OK;
    }
    wpa_buf *lci = wpa_buf_parse_hex(value);
    if (lci == nullptr) return -1;
    wpa_buf_free(iface->lci);
    iface->lci = lci;
    os_get_reltime(&iface->lci_time);
    return CTRL_REPLY_OK;
}

// The value is "<n>[ freq=<ranges>]", and the number before " freq=" must be a whole integer. Zero
// stops PNO. Otherwise the new frequency list replaces pno_freqs (null without freq=), and a
// running PNO is stopped and started again.
int set_pno(wpa_iface *iface, const char *value) {
    const char *freq = strstr(value, " freq=");
    std::string head = freq ? std::string(value, static_cast<size_t>(freq - value)) : value;
    long v;
    if (!parse_long(head.c_str(), INT_MIN, INT_MAX, &v)) return -1;
    if (v == 0) return supp_stop_pno(iface) < 0 ? -1 : CTRL_REPLY_OK;
    int *freqs = nullptr;
    if (freq) {
        freq_range_list ranges{};
        if (freq_range_list_parse(&ranges, freq + 6) < 0) return -1;
        freqs = supp_freqs_in_ranges(iface, &ranges);
        free(ranges.range);
    }
    free(iface->pno_freqs);
    iface->pno_freqs = freqs;
    if (iface->pno) supp_stop_pno(iface);
    return supp_start_pno(iface) < 0 ? -1 : CTRL_REPLY_OK;
}

} // namespace

// ------------------------------------------------------------------ listings

int wpa_ctrl_iface_scan_result_line(wpa_iface *iface, const wpa_bss *bss, char *buf, size_t size) {
    // Returns 0 and writes nothing for P2P device entries. It returns -1 when the line and its NUL
    // do not fit in size, else the line's length. Columns: address, frequency, level, flags and
    // SSID, separated by tabs.
    if (is_p2p_device(bss)) return 0;
    std::string line = mac_txt(bss->bssid);
    append(line, "\t%d\t%d\t", bss->freq, bss->level);
    bss_flags(line, iface, bss, true);
    line += "\t";
    line += wpa_ssid_txt(bss->ssid, bss->ssid_len);
    line += "\n";
    if (line.size() >= size) return -1;
    memcpy(buf, line.data(), line.size());
    buf[line.size()] = '\0';
    return static_cast<int>(line.size());
}

// Even the header must fit, else the reply is FAIL.
int ctrl_scan_results(wpa_iface *iface, char *, char *reply, size_t size) {
    size_t len = 0;
    if (!put(reply, size, &len, "bssid / frequency / signal level / flags / ssid\n")) return -1;
    // The table's own order: the entry refreshed longest ago first.
    for (wpa_bss *bss = iface->bss_first; bss; bss = bss->next) {
        int n = wpa_ctrl_iface_scan_result_line(iface, bss, reply + len, size - len);
        // The first line that does not fit ends the listing; the reply keeps the whole lines
        // before it instead of failing.
        if (n < 0) break;
        len += static_cast<size_t>(n);
    }
    return static_cast<int>(len);
}

// MASK= may appear anywhere in the arguments. Its hex value selects bss_text's lines: "ID-5
// MASK=21" prints only id and qual.
int ctrl_bss(wpa_iface *iface, char *args, char *reply, size_t size) {
    unsigned long mask = 0;
    if (const char *m = strstr(args, "MASK=")) {
        errno = 0;
        mask = strtoul(m + 5, nullptr, 16);
        if (errno) mask = 0;
    }
    // A missing, zero or out-of-range mask means every bit but MaskDelim. Bits bss_text does not
    // test are harmless.
    if (mask == 0) mask = ~MaskDelim;

    wpa_bss *first = nullptr, *last = nullptr;
    bool range = false;
    // "RANGE=ALL" lists the whole table in id order. "RANGE=a-b" may omit either end: "RANGE=-7"
    // covers ids 0 to 7, and "RANGE=3-" covers 3 up to UINT_MAX. A range without a dash yields an
    // empty reply.
    if (strncmp(args, "RANGE=", 6) == 0) {
        range = true;
        const char *r = args + 6;
        if (strncmp(r, "ALL", 3) == 0) {
            first = iface->bss_id_first;
            last = iface->bss_id_last;
        } else {
            const char *dash = strchr(r, '-');
            if (dash == nullptr) return 0;
            unsigned long i1 = 0, i2 = UINT_MAX;
            // A leading dash means no lower bound, so i1 stays 0.
            if (*r != '-' && !lead_uint(r, UINT_MAX, &i1, nullptr)) i1 = 0;
            if (!lead_uint(dash + 1, UINT_MAX, &i2, nullptr)) i2 = UINT_MAX;
            // The walk starts at wpa_bss_get_id_range's result for [i1, i2]. It stops at the entry
            // with id i2, or else at the newest entry whose id is at most i2, found walking back
            // from bss_id_last.
            first = wpa_bss_get_id_range(iface, static_cast<unsigned int>(i1), static_cast<unsigned int>(i2));
            last = wpa_bss_get_id(iface, static_cast<unsigned int>(i2));
            if (last == nullptr)
                for (wpa_bss *b = iface->bss_id_last; b; b = b->id_prev)
                    if (b->id <= i2) {
                        last = b;
                        break;
                    }
        }
    } else {
        // Single-entry selectors: FIRST, LAST, ID-<id>, NEXT-<id> (the entry after that id in id
        // order), p2p_dev_addr=<address>, a BSSID, or a decimal position in id order. A selector
        // that matches nothing leaves first null, and the reply is empty.
        if (strncmp(args, "FIRST", 5) == 0) {
            first = iface->bss_id_first;
        } else if (strncmp(args, "LAST", 4) == 0) {
            first = iface->bss_id_last;
        } else if (strncmp(args, "ID-", 3) == 0) {
            unsigned long id;
            if (lead_uint(args + 3, UINT_MAX, &id, nullptr) && id <= UINT_MAX)
                first = wpa_bss_get_id(iface, static_cast<unsigned int>(id));
        } else if (strncmp(args, "NEXT-", 5) == 0) {
            unsigned long id;
            if (lead_uint(args + 5, UINT_MAX, &id, nullptr)) {
                wpa_bss *b = wpa_bss_get_id(iface, static_cast<unsigned int>(id));
                first = b ? b->id_next : nullptr;
            }
        } else if (strncmp(args, "p2p_dev_addr=", 13) == 0) {
            uint8_t a[6];
            if (hwaddr_parse(args + 13, a) == 0) first = wpa_bss_get_p2p_dev_addr(iface, a);
        } else {
            uint8_t a[6];
            if (hwaddr_parse(args, a) == 0) {
                // The entry with that BSSID added last (one per SSID may exist).
                for (wpa_bss *b = iface->bss_id_first; b; b = b->id_next)
                    if (memcmp(b->bssid, a, 6) == 0) first = b;
            } else {
                unsigned long pos;
                if (lead_uint(args, UINT_MAX, &pos, nullptr)) {
                    wpa_bss *b = iface->bss_id_first;
                    // The position counts from 0: "2" selects the third entry in id order, and a
                    // position past the end selects nothing.
                    for (unsigned long i = 0; b && i < pos; i++)
                        b = b->id_next;
                    first = b;
                }
            }
        }
        // With last equal to first, the loop below prints exactly one entry.
        last = first;
    }

    size_t len = 0;
    // Entries are printed in id order from first until last is printed or the table ends. With
    // MaskDelim set, each entry is followed by "====\n", or by "####\n" when a RANGE listing
    // reaches the table's final entry.
    for (wpa_bss *b = first; b; b = b->id_next) {
        std::string text = bss_text(iface, b, mask);
        if (mask & MaskDelim) text += range && b == iface->bss_id_last ? "####\n" : "====\n";
        // An entry that does not fit ends the reply; the entries already written stay whole.
        if (!put(reply, size, &len, text)) break;
        if (b == last) break;
    }
    return static_cast<int>(len);
}

int ctrl_status(wpa_iface *iface, char *args, char *reply, size_t size) {
    // "STATUS-DRIVER" lets the driver write the reply itself. A negative count, or one leaving no
    // room for the NUL, is FAIL.
    if (strcmp(args, "-DRIVER") == 0) {
        if (iface->driver == nullptr || iface->driver->status == nullptr) return -1;
        int n = iface->driver->status(iface->drv_priv, reply, size);
        return n < 0 || static_cast<size_t>(n) >= size ? -1 : n;
    }
    bool wps = strcmp(args, "-WPS") == 0;
    std::string out;
    wpa_network *ssid = iface->current_ssid;
    // The bssid, freq, ssid, id, mode and suite lines appear only from WPA_ASSOCIATED on.
    if (iface->wpa_state >= WPA_ASSOCIATED) {
        out += "bssid=" + mac_txt(iface->bssid) + "\n";
        append(out, "freq=%u\n", static_cast<unsigned int>(iface->assoc_freq));
        if (ssid) {
            uint8_t drv_ssid[32];
            const uint8_t *text = ssid->ssid.data;
            size_t text_len = ssid->ssid.len;
            // A network configured without an SSID shows the driver's current SSID instead, when
            // the driver returns 1 to 32 bytes.
            if (text_len == 0 && iface->driver && iface->driver->get_ssid) {
                int n = iface->driver->get_ssid(iface->drv_priv, drv_ssid);
                if (n > 0 && n <= 32) {
                    text = drv_ssid;
                    text_len = static_cast<size_t>(n);
                }
            }
            append(out, "ssid=%s\nid=%d\n", wpa_ssid_txt(text, text_len), ssid->id);
            // The passphrase is printed only for STATUS-WPS, with a PSK-like key management, and
            // in AP or P2P GO mode.
            if (wps && ssid->passphrase && (ssid->key_mgmt & PskLikeKeyMgmt) &&
                (ssid->mode == SUPP_MODE_AP || ssid->mode == SUPP_MODE_P2P_GO))
                append(out, "passphrase=%s\n", ssid->passphrase);
            if (ssid->id_str.data && ssid->id_str.len)
                out += "id_str=" +
                       std::string(reinterpret_cast<const char *>(ssid->id_str.data), ssid->id_str.len) +
                       "\n";
            static const char *const modes[] = {"mode=station\n",
                                                "mode=IBSS\n",
                                                "mode=AP\n",
                                                "mode=P2P GO\n",
                                                "mode=P2P GO - group formation\n",
                                                "mode=mesh\n"};
            // Only modes 0 to 5 have a line; any other mode value prints none.
            if (ssid->mode >= 0 && ssid->mode <= 5) out += modes[ssid->mode];
        }
        // The suites in use: those of the access point (or group owner) this interface
        // runs, else those the RSN supplicant negotiated.
        char text[128];
        int n = 0;
        if (iface->ap_iface != nullptr)
            n = supp_ap_security_status_text(iface, text, sizeof text);
        else if (iface->wpa != nullptr)
            n = wpa_sm_status_text(iface->wpa, text, sizeof text);
        // The text is clipped to the local buffer less its NUL, in case the helper reports more
        // than it wrote.
        if (n > 0) out.append(text, std::min(static_cast<size_t>(n), sizeof text - 1));
    }
    append(out, "wpa_state=%s\n", supplicant_state_txt(iface->wpa_state));
    char ip[INET_ADDRSTRLEN];
    if (iface->l2 != nullptr && l2_packet_get_ip_addr(iface->l2, ip, sizeof ip) == 0)
        append(out, "ip_address=%s\n", ip);
    if (iface->global != nullptr && iface->global->p2p != nullptr)
        out += "p2p_device_address=" + mac_txt(iface->global->p2p_dev_addr) + "\n";
    out += "address=" + mac_txt(iface->own_addr) + "\n";
    // The 802.1X supplicant's lines, and the EAP session id of the last success.
    if (iface->eapol != nullptr &&
        (supp_key_mgmt_8021x(iface->key_mgmt) || (iface->key_mgmt & WPA_KEY_MGMT_IEEE8021X_NO_WPA))) {
        char text[1024];
        int n =
            eapol_supp_status_text(iface->eapol, text, sizeof text, strcmp(args, "-VERBOSE") == 0 ? 1 : 0);
        if (n > 0) out.append(text, std::min(static_cast<size_t>(n), sizeof text - 1));
    }
    size_t sid_len = 0;
    const uint8_t *sid =
        iface->eapol != nullptr ? eapol_supp_get_session_id(iface->eapol, &sid_len) : nullptr;
    if (sid != nullptr) {
        out += "eap_session_id=";
        for (size_t i = 0; i < sid_len; i++)
            append(out, "%02x", sid[i]);
        out += "\n";
    }
    if (iface->wpa != nullptr) {
        char text[1024];
        int n = rsn_preauth_status_text(iface->wpa, text, sizeof text, strcmp(args, "-VERBOSE") == 0 ? 1 : 0);
        if (n > 0) out.append(text, std::min(static_cast<size_t>(n), sizeof text - 1));
    }
    if (iface->wps != nullptr) {
        char uuid[40];
        if (uuid_to_text(iface->wps->uuid, uuid, sizeof uuid) == 0) append(out, "uuid=%s\n", uuid);
    }
    // STATUS never fails: what does not fit is left out.
    size_t len = std::min(out.size(), size - 1);
    // Clipping cuts back to the last newline so no line is left half-written. Example: size 100,
    // 150 bytes of text: len starts at 99, and if the last '\n' at or before index 98 is at 80,
    // the reply is 81 bytes. Text without any newline in range gives an empty reply.
    if (len < out.size()) {
        size_t cut = out.rfind('\n', len ? len - 1 : 0);
        len = cut == std::string::npos ? 0 : cut + 1;
    }
    memcpy(reply, out.data(), len);
    return static_cast<int>(len);
}

// ------------------------------------------------------------------ scans

int ctrl_scan(wpa_iface *iface, char *args, char *reply, size_t size) {
    // The busy answer returns its own length as the reply, not FAIL.
    static const char busy[] = "FAIL-BUSY\n";
    // A disabled interface fails outright, and a scan work already pending answers busy before the
    // arguments are parsed.
    if (iface->wpa_state == WPA_INTERFACE_DISABLED) return -1;
    if (radio_work_pending(iface, "scan")) return snprintf(reply, size, "%s", busy);

    bool only = false, use_id = false, only_new = false;
    long passive = 0;
    int *freqs = nullptr;
    int ids[16];
    size_t num_ids = 0;
    wpa_ssid_value ssids[SCAN_MAX_SSIDS];
    size_t num_ssids = 0;
    bool ok = true;

    char *pos = args;
    // TYPE=ONLY is recognised only as the first word, in any case, followed by a blank or the end.
    // "TYPE=ONLYX" is taken as an unknown word and passed over.
    if (strncasecmp(pos, "TYPE=ONLY", 9) == 0 && (pos[9] == ' ' || pos[9] == '\0')) {
        only = true;
        pos += 9;
    }
    while (ok && *pos) {
        while (*pos == ' ')
            pos++;
        if (*pos == '\0') break;
        char *end = strchr(pos, ' ');
        std::string word = end ? std::string(pos, static_cast<size_t>(end - pos)) : std::string(pos);
        char *next = end ? end : pos + strlen(pos);
        if (word.compare(0, 5, "freq=") == 0) {
            freq_range_list ranges{};
            if (freq_range_list_parse(&ranges, word.c_str() + 5) < 0) {
                ok = false;
                break;
            }
            // A later freq= replaces an earlier one, and an empty resulting frequency list fails
            // the command.
            free(freqs);
            freqs = supp_freqs_in_ranges(iface, &ranges);
            free(ranges.range);
            if (freqs == nullptr) ok = false;
        } else if (word.compare(0, 8, "passive=") == 0) {
            ok = parse_long(word.c_str() + 8, INT_MIN, INT_MAX, &passive);
        } else if (word.compare(0, 7, "use_id=") == 0) {
            long v;
            ok = parse_long(word.c_str() + 7, INT_MIN, INT_MAX, &v);
            // Only the lowest bit counts: use_id=3 asks for an id, and use_id=2 does not.
            use_id = v & 1;
        } else if (word == "only_new=1") {
            only_new = true;
        } else if (word.compare(0, 8, "scan_id=") == 0) {
            const char *p = word.c_str() + 8;
            // A later scan_id= replaces the earlier list. It holds at most 16 integers separated
            // by commas: "scan_id=4,7" gives {4, 7}, and a 17th id fails the command.
            num_ids = 0;
            while (ok && *p) {
                char *e;
                errno = 0;
                long v = strtol(p, &e, 10);
                if (e == p || errno || v < INT_MIN || v > INT_MAX || num_ids >= 16 ||
                    (*e != ',' && *e != '\0'))
                    ok = false;
                else
                    ids[num_ids++] = static_cast<int>(v);
                p = *e == ',' ? e + 1 : e;
            }
        } else if (word == "ssid") {
            // The SSID in hexadecimal follows as its own word.
            char *h = next;
            while (*h == ' ')
                h++;
            char *hend = strchr(h, ' ');
            size_t hlen = hend ? static_cast<size_t>(hend - h) : strlen(h);
            std::string hex(h, hlen);
            if (hlen == 0 || hlen % 2 || hlen > 64 || num_ssids >= SCAN_MAX_SSIDS ||
                hex_to_bin(hex.c_str(), ssids[num_ssids].ssid, hlen / 2) != 0) {
                ok = false;
            } else {
                ssids[num_ssids++].ssid_len = hlen / 2;
                // The hex word is consumed here so the outer loop does not read it as a word of
                // its own.
                next = h + hlen;
            }
        } else {
            // Unknown words are passed over.
        }
        pos = next;
    }
    if (!ok) {
        free(freqs);
        return -1;
    }

    // Only the scan-only handler is ours to set or remove: another one (a P2P search's or
    // a join's scan) waits for the results of a scan already running, and taking them would
    // leave that scan's radio work held for ever.
    if (iface->scan_res_handler != nullptr && iface->scan_res_handler != scan_only_results) {
        if (only) {
            free(freqs);
            return snprintf(reply, size, "%s", busy);
        }
    } else {
        // When no other handler owns the results, TYPE=ONLY installs the scan-only handler, and a
        // plain scan removes it so its results go to normal handling. A plain scan while another
        // handler waits leaves that handler in place.
        iface->scan_res_handler = only ? scan_only_results : nullptr;
    }

    bool sched = iface->sched_scanning != 0;
    // Without a scheduled scan, the answer is busy when a scan runs, a scan work exists, or the
    // state is past WPA_SCANNING and not WPA_COMPLETED. A running scheduled scan is cancelled
    // below instead of blocking the request.
    if (!sched && (iface->scanning || iface->scan_work ||
                   (iface->wpa_state > WPA_SCANNING && iface->wpa_state != WPA_COMPLETED))) {
        free(freqs);
        return snprintf(reply, size, "%s", busy);
    }
    // The manual-scan parameters replace earlier ones.
    free(iface->manual_scan_freqs);
    iface->manual_scan_freqs = freqs;
    // The old SSID copies are freed one by one. Each new SSID gets its own heap copy, and the
    // count grows only with each successful copy, so a failed allocation leaves just the ones
    // copied.
    for (size_t i = 0; i < iface->num_ssids_from_scan_req; i++)
        free(const_cast<uint8_t *>(iface->ssids_from_scan_req[i].ssid));
    free(iface->ssids_from_scan_req);
    iface->ssids_from_scan_req = nullptr;
    iface->num_ssids_from_scan_req = 0;
    if (num_ssids) {
        iface->ssids_from_scan_req =
            static_cast<wpa_driver_scan_ssid *>(calloc(num_ssids, sizeof(wpa_driver_scan_ssid)));
        for (size_t i = 0; iface->ssids_from_scan_req && i < num_ssids; i++) {
            // At least one byte is allocated so a null from malloc(0) is not taken for a failure.
            auto *copy = static_cast<uint8_t *>(malloc(ssids[i].ssid_len ? ssids[i].ssid_len : 1));
            if (copy == nullptr) break;
            memcpy(copy, ssids[i].ssid, ssids[i].ssid_len);
            iface->ssids_from_scan_req[i] = {copy, ssids[i].ssid_len};
            iface->num_ssids_from_scan_req = i + 1;
        }
    }
    iface->manual_scan_passive = passive != 0;
    iface->manual_scan_use_id = use_id;
    iface->manual_scan_only_new = only_new;
    memcpy(iface->scan_id, ids, num_ids * sizeof(int));
    iface->scan_id_count = num_ids;
    iface->scan_req = MANUAL_SCAN_REQ;
    if (sched) {
        supplicant_cancel_sched_scan(iface);
    } else {
        iface->normal_scans = 0;
    }
    supplicant_req_scan(iface, 0, 0);
    // With use_id, manual_scan_id is increased first and that new value is the reply.
    // scan_only_results later reports the same value in its event.
    if (use_id) return snprintf(reply, size, "%u\n", ++iface->manual_scan_id);
    return CTRL_REPLY_OK;
}

int ctrl_abort_scan(wpa_iface *iface, char *, char *, size_t) {
    return supplicant_abort_scan(iface) < 0 ? -1 : CTRL_REPLY_OK;
}

// The argument must be a whole number from 0 to INT_MAX. Zero flushes the whole table; any other
// value goes to wpa_bss_flush_by_age.
int ctrl_bss_flush(wpa_iface *iface, char *args, char *, size_t) {
    long age;
    if (!parse_long(args, 0, INT_MAX, &age)) return -1;
    if (age == 0)
        wpa_bss_flush(iface);
    else
        wpa_bss_flush_by_age(iface, static_cast<int>(age));
    return CTRL_REPLY_OK;
}

// A missing, non-numeric or out-of-range value becomes 0 rather than failing. The setter then
// decides whether 0 is acceptable.
int ctrl_bss_expire_age(wpa_iface *iface, char *args, char *, size_t) {
    long v;
    if (!parse_long(args, LONG_MIN, LONG_MAX, &v)) v = 0;
    if (v < 0 || v > UINT_MAX) v = 0;
    return supplicant_set_bss_expiration_age(iface, static_cast<unsigned int>(v)) < 0 ? -1 : CTRL_REPLY_OK;
}

int ctrl_bss_expire_count(wpa_iface *iface, char *args, char *, size_t) {
    long v;
    if (!parse_long(args, LONG_MIN, LONG_MAX, &v)) v = 0;
    if (v < 0 || v > UINT_MAX) v = 0;
    return supplicant_set_bss_expiration_count(iface, static_cast<unsigned int>(v)) < 0 ? -1 : CTRL_REPLY_OK;
}

// Any whole int is passed on; supplicant_set_scan_interval decides whether it is acceptable.
int ctrl_scan_interval(wpa_iface *iface, char *args, char *, size_t) {
    long v;
    if (!parse_long(args, INT_MIN, INT_MAX, &v)) return -1;
    return supplicant_set_scan_interval(iface, static_cast<int>(v)) < 0 ? -1 : CTRL_REPLY_OK;
}

// A handler for commands that always answer FAIL, whatever their arguments.
int ctrl_fail(wpa_iface *, char *, char *, size_t) {
    return -1;
}

// SIGNAL_POLL: the driver's view of the link; FAIL when the driver cannot tell.
int ctrl_signal_poll(wpa_iface *iface, char *, char *reply, size_t size) {
    // chanwidth 0 to 5 indexes widths; any other value prints no WIDTH line.
    static const char *const widths[] = {"20 MHz (no HT)", "20 MHz",    "40 MHz",
                                         "80 MHz",         "80+80 MHz", "160 MHz"};
    if (iface->driver == nullptr || iface->driver->signal_poll == nullptr) return -1;
    wpa_signal_info si{};
    if (iface->driver->signal_poll(iface->drv_priv, &si) != 0) return -1;
    // LINKSPEED is current_txrate divided by 1000 with integer division: 54000 gives 54.
    std::string out = "RSSI=" + std::to_string(si.current_signal) +
                      "\nLINKSPEED=" + std::to_string(si.current_txrate / 1000) +
                      "\nNOISE=" + std::to_string(si.current_noise) +
                      "\nFREQUENCY=" + std::to_string(si.frequency) + "\n";
    if (si.chanwidth >= 0 && si.chanwidth < 6) out += std::string("WIDTH=") + widths[si.chanwidth] + "\n";
    // The centre frequencies are printed only when both are positive, and the averages only when
    // nonzero.
    if (si.center_frq1 > 0 && si.center_frq2 > 0)
        out += "CENTER_FRQ1=" + std::to_string(si.center_frq1) +
               "\nCENTER_FRQ2=" + std::to_string(si.center_frq2) + "\n";
    if (si.avg_signal) out += "AVG_RSSI=" + std::to_string(si.avg_signal) + "\n";
    if (si.avg_beacon_signal) out += "AVG_BEACON_RSSI=" + std::to_string(si.avg_beacon_signal) + "\n";
    // A reply that does not fit whole is FAIL rather than truncated.
    if (out.size() >= size) return -1;
    memcpy(reply, out.data(), out.size());
    return static_cast<int>(out.size());
}

// PKTCNT_POLL: the driver's packet counters of the link to the current BSSID; FAIL when
// the driver cannot tell.
int ctrl_pktcnt_poll(wpa_iface *iface, char *, char *reply, size_t size) {
    if (iface->driver == nullptr || iface->driver->read_sta_data == nullptr) return -1;
    wpa_driver_sta_data sta{};
    if (iface->driver->read_sta_data(iface->drv_priv, &sta, iface->bssid) != 0) return -1;
    std::string out;
    // TXBAD reports the driver's tx_retry_failed count.
    append(out, "TXGOOD=%lu\nTXBAD=%lu\nRXGOOD=%lu\n", sta.tx_packets, sta.tx_retry_failed, sta.rx_packets);
    size_t len = 0;
    if (!put(reply, size, &len, out)) return -1;
    return static_cast<int>(len);
}

// THRESHOLD= and HYSTERESIS= may appear anywhere and default to 0. The request is refused while a
// background scan module is set, or when the driver has no signal_monitor.
int ctrl_signal_monitor(wpa_iface *iface, char *args, char *, size_t) {
    long threshold = 0, hysteresis = 0;
    const char *t = strstr(args, "THRESHOLD=");
    const char *h = strstr(args, "HYSTERESIS=");
    if (t) threshold = strtol(t + 10, nullptr, 10);
    if (h) hysteresis = strtol(h + 11, nullptr, 10);
    if (iface->bgscan || iface->driver == nullptr || iface->driver->signal_monitor == nullptr) return -1;
    if (threshold < INT_MIN || threshold > INT_MAX || hysteresis < INT_MIN || hysteresis > INT_MAX) return -1;
    return iface->driver->signal_monitor(iface->drv_priv, static_cast<int>(threshold),
                                         static_cast<int>(hysteresis)) < 0
               ? -1
               : CTRL_REPLY_OK;
}

int ctrl_driver_flags(wpa_iface *iface, char *, char *reply, size_t size) {
    std::string out;
    // The first line is the whole 64-bit flag word in 16 uppercase hex digits followed by ':'.
    // After it comes one name per set bit, lowest bit first.
    append(out, "%016llX:\n", static_cast<unsigned long long>(iface->drv_flags));
    for (int bit = 0; bit < 64; bit++)
        if (iface->drv_flags & (uint64_t(1) << bit))
            append(out, "%s\n", driver_flag_to_string(uint64_t(1) << bit));
    size_t len = 0;
    if (!put(reply, size, &len, out)) return -1;
    return static_cast<int>(len);
}

int ctrl_vendor(wpa_iface *iface, char *args, char *reply, size_t size) {
    // Hexadecimal vendor id, blank, decimal sub-command, and optionally a blank and the
    // data in hexadecimal (whole bytes only: a lone digit would be lost data).
    constexpr size_t ResultSize = 2047;
    // Example: "1234 5 0a0b" sends vendor 0x1234, sub-command 5 and the two bytes 0x0a 0x0b. The
    // driver's result of up to 2047 bytes comes back as hex and must fit the reply whole.
    if (!isxdigit(static_cast<unsigned char>(args[0]))) return -1;
    char *end;
    // errno is reset once; the check after the second strtoul therefore covers both conversions.
    errno = 0;
    const unsigned long vendor = strtoul(args, &end, 16);
    if (*end != ' ' || errno || vendor > UINT_MAX) return -1;
    const char *pos = end + 1;
    if (!isdigit(static_cast<unsigned char>(*pos))) return -1;
    const unsigned long subcmd = strtoul(pos, &end, 10);
    if ((*end != '\0' && *end != ' ') || errno || subcmd > UINT_MAX) return -1;
    std::vector<uint8_t> data;
    if (*end == ' ') {
        const char *hex = end + 1;
        const size_t digits = strlen(hex);
        if (digits == 0 || digits % 2 != 0) return -1;
        data.resize(digits / 2);
        if (hex_to_bin(hex, data.data(), data.size()) != 0) return -1;
    }
    if (iface->driver == nullptr || iface->driver->vendor_cmd == nullptr) return -1;
    wpa_buf *result = wpa_buf_alloc(ResultSize);
    if (result == nullptr) return -1;
    const int ret = iface->driver->vendor_cmd(iface->drv_priv, static_cast<unsigned int>(vendor),
                                              static_cast<unsigned int>(subcmd),
                                              data.empty() ? nullptr : data.data(), data.size(), result);
    std::string out;
    // Only a driver result of 0 gives hex output. A positive result leaves the text empty, so the
    // reply is empty but not FAIL.
    if (ret == 0) append_hex(out, wpa_buf_head(result), wpa_buf_len(result));
    wpa_buf_free(result);
    size_t len = 0;
    if (ret < 0 || !put(reply, size, &len, out)) return -1;
    return static_cast<int>(len);
}

int ctrl_get_pref_freq_list(wpa_iface *, char *args, char *, size_t) {
    static const char *const types[] = {"STATION", "AP", "P2P_GO", "P2P_CLIENT", "IBSS", "TDLS"};
    bool known = false;
    for (const char *t : types)
        if (strcmp(args, t) == 0) known = true;
    // No back end of this build tells its preferred frequencies.
    (void)known;
    return -1;
}

int ctrl_interface_list(wpa_iface *, char *, char *, size_t) {
    // No back end of this build enumerates its interfaces: an empty list.
    return 0;
}

// Lists one line per interface of the global context. When "ctrl" appears in the arguments, each
// line adds its ctrl_interface value, or "N/A" when unset. The first line that does not fit ends
// the listing.
int ctrl_interfaces(wpa_iface *iface, char *args, char *reply, size_t size) {
    bool ctrl = strstr(args, "ctrl") != nullptr;
    size_t len = 0;
    for (wpa_iface *w = iface->global->ifaces; w; w = w->next) {
        std::string line = w->ifname;
        if (ctrl) {
            line += " ctrl_iface=";
            line += w->conf->ctrl_interface ? w->conf->ctrl_interface : "N/A";
        }
        line += "\n";
        if (!put(reply, size, &len, line)) break;
    }
    return static_cast<int>(len);
}

int ctrl_get_capability(wpa_iface *iface, char *args, char *reply, size_t size) {
    // The argument must be under 30 characters, and a second word is allowed only if it is
    // "strict".
    if (strlen(args) >= 30) return -1;
    std::string field = args;
    bool strict = false;
    size_t sp = field.find(' ');
    if (sp != std::string::npos) {
        if (field.substr(sp + 1) != "strict") return -1;
        strict = true;
        field.resize(sp);
    }
    std::string out;
    // words joins the names whose condition holds, in list order, with single blanks.
    auto words = [&out](std::initializer_list<std::pair<bool, const char *>> list) {
        for (auto &w : list)
            if (w.first) {
                if (!out.empty()) out += " ";
                out += w.second;
            }
    };
    if (field == "eap") {
        char text[512];
        size_t n = eap_peer_method_list_text(text, sizeof text);
        out.assign(text, std::min(n, sizeof text - 1));
    } else if (field == "channels" || field == "freq") {
        // Only hardware modes 0 to 3 are printed. Channels with flag bit 0x1 are left out, and
        // bits 0x2 and 0x8 add the "(NO_IR)" and "(DFS)" notes in the freq form.
        static const char *const names[] = {"B", "G", "A", "AD"};
        for (unsigned int m = 0; iface->hw_modes && m < iface->num_hw_modes; m++) {
            const hw_mode_info &mode = iface->hw_modes[m];
            if (mode.mode < 0 || mode.mode > 3) continue;
            if (field == "channels") {
                append(out, "Mode[%s] Channels:", names[mode.mode]);
                for (int c = 0; c < mode.num_channels; c++)
                    if (!(mode.channels[c].flag & 0x1)) append(out, " %d", mode.channels[c].chan);
                out += "\n";
            } else {
                append(out, "Mode[%s] Channels:\n", names[mode.mode]);
                for (int c = 0; c < mode.num_channels; c++) {
                    const hw_channel_info &ch = mode.channels[c];
                    if (ch.flag & 0x1) continue;
                    append(out, " %d = %d MHz%s%s\n", ch.chan, ch.freq, (ch.flag & 0x2) ? " (NO_IR)" : "",
                           (ch.flag & 0x8) ? " (DFS)" : "");
                }
            }
        }
    } else if (!iface->drv_capa_known) {
        // Without known driver capabilities, "strict" gives an empty reply for the seven known
        // fields and FAIL for any other. Without it, fixed default lists are returned, and
        // group_mgmt gets an empty reply.
        if (strict) {
            if (field != "pairwise" && field != "group" && field != "group_mgmt" && field != "key_mgmt" &&
                field != "proto" && field != "auth_alg" && field != "modes")
                return -1;
        } else if (field == "pairwise") {
            out = "CCMP TKIP NONE";
        } else if (field == "group") {
            out = "CCMP TKIP WEP104 WEP40";
        } else if (field == "key_mgmt") {
            out = "WPA-PSK WPA-EAP IEEE8021X WPA-NONE NONE";
        } else if (field == "proto") {
            out = "RSN WPA";
        } else if (field == "auth_alg") {
            out = "OPEN SHARED LEAP";
        } else if (field == "modes") {
            out = "IBSS AP";
        } else if (field != "group_mgmt") {
            return -1;
        }
    } else {
        // With known capabilities, the lists come from drv_capa bits, and "strict" changes
        // nothing. key_mgmt always starts with "NONE IEEE8021X".
        const wpa_driver_capa &c = iface->drv_capa;
        if (field == "pairwise") {
            words({{(c.enc & WPA_DRIVER_CAPA_ENC_CCMP_256) != 0, "CCMP-256"},
                   {(c.enc & WPA_DRIVER_CAPA_ENC_GCMP_256) != 0, "GCMP-256"},
                   {(c.enc & WPA_DRIVER_CAPA_ENC_CCMP) != 0, "CCMP"},
                   {(c.enc & WPA_DRIVER_CAPA_ENC_GCMP) != 0, "GCMP"},
                   {(c.enc & WPA_DRIVER_CAPA_ENC_TKIP) != 0, "TKIP"},
                   {(c.key_mgmt & 0x10) != 0, "NONE"}});
        } else if (field == "group") {
            words({{(c.enc & WPA_DRIVER_CAPA_ENC_CCMP_256) != 0, "CCMP-256"},
                   {(c.enc & WPA_DRIVER_CAPA_ENC_GCMP_256) != 0, "GCMP-256"},
                   {(c.enc & WPA_DRIVER_CAPA_ENC_CCMP) != 0, "CCMP"},
                   {(c.enc & WPA_DRIVER_CAPA_ENC_GCMP) != 0, "GCMP"},
                   {(c.enc & WPA_DRIVER_CAPA_ENC_TKIP) != 0, "TKIP"},
                   {(c.key_mgmt & 0x10) != 0, "NONE"},
                   {(c.enc & WPA_DRIVER_CAPA_ENC_WEP104) != 0, "WEP104"},
                   {(c.enc & WPA_DRIVER_CAPA_ENC_WEP40) != 0, "WEP40"}});
        } else if (field == "group_mgmt") {
            words({{(c.enc & WPA_DRIVER_CAPA_ENC_BIP) != 0, "AES-128-CMAC"},
                   {(c.enc & WPA_DRIVER_CAPA_ENC_BIP_GMAC_128) != 0, "BIP-GMAC-128"},
                   {(c.enc & WPA_DRIVER_CAPA_ENC_BIP_GMAC_256) != 0, "BIP-GMAC-256"},
                   {(c.enc & WPA_DRIVER_CAPA_ENC_BIP_CMAC_256) != 0, "BIP-CMAC-256"}});
        } else if (field == "key_mgmt") {
            out = "NONE IEEE8021X";
            if (c.key_mgmt & 0x3) out += " WPA-EAP";
            if (c.key_mgmt & 0xC) out += " WPA-PSK";
            if (c.key_mgmt & 0x10) out += " WPA-NONE";
        } else if (field == "proto") {
            words({{(c.key_mgmt & 0xA) != 0, "RSN"}, {(c.key_mgmt & 0x5) != 0, "WPA"}});
        } else if (field == "auth_alg") {
            words({{(c.auth & 1) != 0, "OPEN"}, {(c.auth & 2) != 0, "SHARED"}, {(c.auth & 4) != 0, "LEAP"}});
        } else if (field == "modes") {
            words({{(c.flags & 0x8000000) != 0, "IBSS"}, {(c.flags & WPA_DRIVER_FLAGS_AP) != 0, "AP"}});
        } else {
            return -1;
        }
    }
    size_t len = 0;
    if (!put(reply, size, &len, out)) return -1;
    return static_cast<int>(len);
}

// ------------------------------------------------------------------ radio works

int ctrl_radio_work(wpa_iface *iface, char *args, char *reply, size_t size) {
    // Each work of the radio, from every interface sharing it, gives
    // "type@ifname:freq:started:seconds.microseconds". The time is measured from the work's time
    // to now.
    if (strcmp(args, "show") == 0) {
        size_t len = 0;
        os_reltime now;
        os_get_reltime(&now);
        for (radio_work *w = iface->radio ? iface->radio->works : nullptr; w; w = w->next) {
            os_reltime diff;
            os_reltime_sub(&now, &w->time, &diff);
            std::string line;
            append(line, "%s@%s:%u:%u:%ld.%06ld\n", w->type, w->iface->ifname, w->freq, w->started ? 1u : 0u,
                   static_cast<long>(diff.sec), static_cast<long>(diff.usec));
            if (!put(reply, size, &len, line)) break;
        }
        return static_cast<int>(len);
    }
    // The form is "add <name>[ freq=<n>][ timeout=<s>]". The options are found by searching the
    // text after the name, and their values must start with digits. freq saturates at UINT_MAX and
    // timeout at INT_MAX. The reply is the new id without a newline.
    if (strncmp(args, "add ", 4) == 0) {
        char *name = args + 4;
        char *opts = strchr(name, ' ');
        std::string nm = opts ? std::string(name, static_cast<size_t>(opts - name)) : std::string(name);
        // Names longer than 96 characters are refused, so that "ext:" and the name fit the
        // 101-byte type field.
        if (nm.empty() || nm.size() + 4 > 100) return -1;
        unsigned long freq = 0, timeout = 0;
        if (opts) {
            if (const char *f = strstr(opts, " freq=")) {
                const char *e;
                if (!lead_uint(f + 6, UINT_MAX, &freq, &e)) return -1;
            }
            if (const char *t = strstr(opts, " timeout=")) {
                const char *e;
                if (!lead_uint(t + 9, INT_MAX, &timeout, &e)) return -1;
            }
        }
        auto *ext = static_cast<ext_radio_work *>(calloc(1, sizeof(ext_radio_work)));
        if (ext == nullptr) return -1;
        ext->id = ext_work_next_id++;
        if (ext_work_next_id == 0) ext_work_next_id = 1;
        snprintf(ext->type, sizeof(ext->type), "ext:%s", nm.c_str());
        ext->timeout = timeout ? static_cast<unsigned int>(timeout) : 10;
        // When the work cannot be added, the record is freed here. Otherwise the work owns it
        // until ext_work_cb's deinit or ext_work_finish frees it.
        if (radio_add_work(iface, static_cast<unsigned int>(freq), ext->type, 0, ext_work_cb, ext) < 0) {
            free(ext);
            return -1;
        }
        return snprintf(reply, size, "%u", ext->id);
    }
    // "done <id>" finishes the first external work of this interface with that id in the radio's
    // list. "done 0" finishes the first external work of this interface, whatever its id. No match
    // is FAIL.
    if (strncmp(args, "done ", 5) == 0) {
        long id;
        if (!parse_long(args + 5, 0, UINT_MAX, &id)) return -1;
        for (radio_work *w = iface->radio ? iface->radio->works : nullptr; w; w = w->next) {
            // The interface, the callback and the "ext:" prefix together pick out works made by
            // "RADIO_WORK add" on this interface.
            if (w->iface != iface || w->cb != ext_work_cb || strncmp(w->type, "ext:", 4) != 0) continue;
            auto *ext = static_cast<ext_radio_work *>(w->ctx);
            if (id != 0 && ext->id != static_cast<unsigned long>(id)) continue;
            ext_work_finish(w);
            return CTRL_REPLY_OK;
        }
        return -1;
    }
    return -1;
}

// ------------------------------------------------------------------ vendor elements

int ctrl_vendor_elem_add(wpa_iface *iface, char *args, char *, size_t) {
    // The form is "<slot> <hex>". An empty hex part is OK and changes nothing, odd-length hex is
    // FAIL, and the bytes must parse as well-formed elements. They are appended after whatever the
    // slot already holds.
    int slot;
    if (!parse_slot(&args, &slot)) return -1;
    size_t hlen = strlen(args);
    if (hlen == 0) return CTRL_REPLY_OK;
    if (hlen % 2) return -1;
    wpa_buf *buf = wpa_buf_parse_hex(args);
    if (buf == nullptr) return -1;
    if (!elems_well_formed(wpa_buf_head(buf), wpa_buf_len(buf))) {
        wpa_buf_free(buf);
        return -1;
    }
    wpa_iface *owner = slot_owner(iface, slot);
    // A reference to the owner's slot pointer, so that assigning it below updates the owner's
    // array.
    wpa_buf *&dst = owner->vendor_elem[slot];
    if (dst == nullptr) {
        dst = buf;
    } else {
        // The slot buffer is grown before the new bytes are copied in; on failure the slot keeps
        // its old contents.
        if (wpa_buf_resize(&dst, wpa_buf_len(buf)) < 0) {
            wpa_buf_free(buf);
            return -1;
        }
        wpa_buf_put_buf(dst, buf);
        wpa_buf_free(buf);
    }
    slot_changed(owner, slot);
    return CTRL_REPLY_OK;
}

int ctrl_vendor_elem_get(wpa_iface *iface, char *args, char *reply, size_t size) {
    int slot;
    // Nothing may follow the slot number. An empty slot gives an empty reply, and a slot whose hex
    // does not fit is FAIL.
    if (!parse_slot(&args, &slot) || *args) return -1;
    wpa_buf *buf = slot_owner(iface, slot)->vendor_elem[slot];
    if (buf == nullptr) return 0;
    std::string out;
    append_hex(out, wpa_buf_head(buf), wpa_buf_len(buf));
    size_t len = 0;
    if (!put(reply, size, &len, out)) return -1;
    return static_cast<int>(len);
}

int ctrl_vendor_elem_remove(wpa_iface *iface, char *args, char *, size_t) {
    int slot;
    if (!parse_slot(&args, &slot)) return -1;
    wpa_iface *owner = slot_owner(iface, slot);
    wpa_buf *&dst = owner->vendor_elem[slot];
    // "*" empties the slot whether or not it held anything.
    if (strcmp(args, "*") == 0) {
        wpa_buf_free(dst);
        dst = nullptr;
        slot_changed(owner, slot);
        return CTRL_REPLY_OK;
    }
    if (dst == nullptr) return -1;
    size_t hlen = strlen(args);
    if (hlen == 0 || hlen % 2) return -1;
    wpa_buf *needle = wpa_buf_parse_hex(args);
    if (needle == nullptr) return -1;
    const uint8_t *n = wpa_buf_head(needle);
    size_t nlen = wpa_buf_len(needle);
    int ret = -1;
    // Removes the first occurrence of the given bytes that starts on an element boundary, walking
    // element by element using each length byte. Example: a slot holding dd03aabbcc dd01ee with
    // needle dd01ee fails at 0, moves to 2 + 3 = 5, and matches there. No match is FAIL.
    if (elems_well_formed(n, nlen)) {
        uint8_t *h = wpa_buf_mhead(dst);
        size_t len = wpa_buf_len(dst), pos = 0;
        while (pos + 2 <= len) {
            if (pos + nlen <= len && memcmp(h + pos, n, nlen) == 0) {
                memmove(h + pos, h + pos + nlen, len - pos - nlen);
                // The tail has moved down over the match, so shrinking the used count drops the
                // freed bytes at the end.
                dst->used -= static_cast<uint32_t>(nlen);
                ret = CTRL_REPLY_OK;
                break;
            }
            pos += 2 + h[pos + 1];
        }
        // A slot left with no bytes is freed and set to null, the same state as one never written.
        if (ret == CTRL_REPLY_OK && wpa_buf_len(dst) == 0) {
            wpa_buf_free(dst);
            dst = nullptr;
        }
    }
    wpa_buf_free(needle);
    if (ret == CTRL_REPLY_OK) slot_changed(owner, slot);
    return ret;
}

// ------------------------------------------------------------------ random addresses

int ctrl_mac_rand_scan(wpa_iface *iface, char *args, char *, size_t) {
    // Scan randomisation follows the driver's scan flag. Scheduled-scan and PNO randomisation both
    // follow its scheduled-scan flag.
    const unsigned int supported =
        (iface->drv_capa.mac_addr_rand_scan_supported ? MAC_ADDR_RAND_SCAN : 0u) |
        (iface->drv_capa.mac_addr_rand_sched_scan_supported ? MAC_ADDR_RAND_SCHED_SCAN | MAC_ADDR_RAND_PNO
                                                            : 0u);
    unsigned int kinds = 0;
    int enable = -1;
    bool have_addr = false, have_mask = false;
    uint8_t addr[6], mask[6];
    std::string text = args;
    size_t pos = 0;
    // Words are matched without case. scan, sched, pno and all add kinds; enable= must be exactly
    // 0 or 1. addr= and mask= must each be a 17-character address, so the whole word is 22
    // characters. Any other word is FAIL.
    while (pos < text.size()) {
        size_t end = text.find(' ', pos);
        std::string word = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        if (word.empty()) continue;
        if (strcasecmp(word.c_str(), "scan") == 0) {
            kinds |= MAC_ADDR_RAND_SCAN;
        } else if (strcasecmp(word.c_str(), "sched") == 0) {
            kinds |= MAC_ADDR_RAND_SCHED_SCAN;
        } else if (strcasecmp(word.c_str(), "pno") == 0) {
            kinds |= MAC_ADDR_RAND_PNO;
        } else if (strcasecmp(word.c_str(), "all") == 0) {
            kinds |= supported;
        } else if (strncasecmp(word.c_str(), "enable=", 7) == 0) {
            if (word.size() != 8 || (word[7] != '0' && word[7] != '1')) return -1;
            enable = word[7] - '0';
        } else if (strncasecmp(word.c_str(), "addr=", 5) == 0) {
            if (word.size() != 22 || hwaddr_parse(word.c_str() + 5, addr) != 0) return -1;
            have_addr = true;
        } else if (strncasecmp(word.c_str(), "mask=", 5) == 0) {
            if (word.size() != 22 || hwaddr_parse(word.c_str() + 5, mask) != 0) return -1;
            have_mask = true;
        } else {
            return -1;
        }
    }
    // At least one kind is needed, every kind must be supported, and enable must be given.
    if (kinds == 0 || (kinds & ~supported) || enable < 0) return -1;
    if (enable == 0) {
        supp_mac_addr_rand_scan_clear(iface, kinds);
    } else {
        // addr and mask come together or not at all. The mask's first octet must have bit 0x01 set
        // and the address's first octet must have it clear: addr=02:... passes, addr=03:... is
        // refused.
        if (have_addr != have_mask) return -1;
        if (have_addr && (!(mask[0] & 0x1) || (addr[0] & 0x1))) return -1;
        // Kinds are set one at a time. A failure midway returns FAIL with the kinds set before it
        // still in effect.
        for (unsigned int k : {MAC_ADDR_RAND_SCAN, MAC_ADDR_RAND_SCHED_SCAN, MAC_ADDR_RAND_PNO})
            if ((kinds & k) && supp_mac_addr_rand_scan_set(iface, k, have_addr ? addr : nullptr,
                                                           have_addr ? mask : nullptr) < 0)
                return -1;
    }
    // These restarts run for enable=0 as well, so a running scheduled scan or PNO picks up the
    // change at once.
    if ((kinds & MAC_ADDR_RAND_SCHED_SCAN) && iface->sched_scanning && !iface->pno)
        supplicant_restart_sched_scan(iface);
    if ((kinds & MAC_ADDR_RAND_PNO) && iface->pno) {
        supp_stop_pno(iface);
        supp_start_pno(iface);
    }
    return CTRL_REPLY_OK;
}

// ------------------------------------------------------------------ SET

int ctrl_set(wpa_iface *iface, char *args, char *, size_t) {
    // The key is the text before the first blank and the value is the rest. Keys are matched
    // without case, except "blob", which is compared exactly.
    char *value = strchr(args, ' ');
    if (value == nullptr) return -1;
    *value++ = '\0';
    const char *key = args;
    auto is = [key](const char *k) { return strcasecmp(key, k) == 0; };
    long v;
    if (is("EAPOL::heldPeriod") || is("EAPOL::authPeriod") || is("EAPOL::startPeriod") ||
        is("EAPOL::maxStart")) {
        // One parameter of the 802.1X supplicant, the others unchanged; always OK.
        int n = atoi(value);
        // atoi turns a non-numeric value into 0, which is then passed as the chosen parameter.
        eapol_supp_set_pae_params(iface->eapol, is("EAPOL::heldPeriod") ? n : -1,
                                  is("EAPOL::authPeriod") ? n : -1, is("EAPOL::startPeriod") ? n : -1,
                                  is("EAPOL::maxStart") ? n : -1);
        return CTRL_REPLY_OK;
    }
    if (is("dot11RSNAConfigPMKLifetime") || is("dot11RSNAConfigPMKReauthThreshold") ||
        is("dot11RSNAConfigSATimeout")) {
        // RSN parameter 0, 1 or 2; the RSN supplicant refuses values it cannot use.
        rsn_sm_param param = is("dot11RSNAConfigPMKLifetime")          ? RSNA_PMK_LIFETIME
                             : is("dot11RSNAConfigPMKReauthThreshold") ? RSNA_PMK_REAUTH_THRESHOLD
                                                                       : RSNA_SA_TIMEOUT;
        rsn_supplicant *sm = supplicant_rsn_sm(iface);
        // The value must be a whole number from 0 to UINT_MAX.
        if (sm == nullptr || !parse_long(value, 0, UINT_MAX, &v)) return -1;
        return wpa_sm_configure_param(sm, param, static_cast<unsigned int>(v)) < 0 ? -1 : CTRL_REPLY_OK;
    }
    if (is("wps_fragment_size")) {
        if (!parse_long(value, INT_MIN, INT_MAX, &v)) return -1;
        iface->wps_fragment_size = static_cast<int>(v);
        return CTRL_REPLY_OK;
    }
    if (is("ampdu")) return -1; // no back end of this build sets A-MPDU
    if (is("pno")) return set_pno(iface, value);
    if (is("radio_disabled")) return -1; // no back end of this build switches the radio
    if (is("uapsd")) return set_uapsd(iface, value);
    if (is("ps")) {
        // Legacy power save only: opportunistic power save and the CT window stay as they are.
        if (!parse_long(value, INT_MIN, INT_MAX, &v) || iface->driver == nullptr ||
            iface->driver->set_p2p_powersave == nullptr)
            return -1;
        return iface->driver->set_p2p_powersave(iface->drv_priv, static_cast<int>(v), -1, -1) < 0
                   ? -1
                   : CTRL_REPLY_OK;
    }
    if (is("bssid_filter")) return set_bssid_filter(iface, value);
    if (is("disallow_aps")) return set_disallow_aps(iface, value);
    if (is("no_keep_alive")) {
        if (!parse_long(value, INT_MIN, INT_MAX, &v)) return -1;
        // Any nonzero integer turns the option on.
        iface->no_keep_alive = v != 0;
        return CTRL_REPLY_OK;
    }
    if (strcmp(key, "blob") == 0) return set_blob(iface, value);
    // The three values are case-sensitive: AUTO gives 0, 5G gives 1, 2G gives 2, and anything else
    // is FAIL.
    if (is("setband")) {
        if (strcmp(value, "AUTO") == 0)
            iface->setband = 0;
        else if (strcmp(value, "5G") == 0)
            iface->setband = 1;
        else if (strcmp(value, "2G") == 0)
            iface->setband = 2;
        else
            return -1;
        return CTRL_REPLY_OK;
    }
    if (is("lci")) return set_lci(iface, value);

    // A plan text the parser refuses is refused here and stores nothing.
    if (is("sched_scan_plans")) {
        sched_scan_plan *plans;
        size_t num;
        // The plans are parsed only to validate them and then freed. The text itself is stored by
        // the global configuration parser below.
        if (sched_scan_plans_parse(value, 0, 0, 0, &plans, &num) < 0) return -1;
        free(plans);
    }
    // Every other key, and sched_scan_plans after validation, goes to the global configuration
    // parser as "key=value" with the key spelled as sent. On success the changes are applied to
    // the interface.
    std::string line = std::string(key) + "=" + value;
    if (wpa_config_process_global(iface->conf, line.data(), 0) < 0) return -1;
    supplicant_apply_config_changes(iface);
    return CTRL_REPLY_OK;
}

// ------------------------------------------------------------------ neighbor reports

void wpa_ctrl_iface_neighbor_rep_cb(wpa_iface *iface, const wpa_buf *neighbors) {
    // A null list means the request failed, and only the failure event is sent.
    if (neighbors == nullptr) {
        wpa_msg_iface(iface, MSG_INFO, "RRM-NEIGHBOR-REP-REQUEST-FAILED ");
        return;
    }
    const uint8_t *data = wpa_buf_head(neighbors);
    size_t len = wpa_buf_len(neighbors);
    // Each element with id 52 and a length of at least 13 gives one event. The walk stops at the
    // first element with another id, a shorter length, or when 14 bytes or fewer remain.
    while (len > 14 && data[0] == 52 && data[1] >= 13) {
        size_t elen = data[1];
        // An element longer than the bytes left ends the walk.
        if (elen + 2 > len) break;
        const uint8_t *body = data + 2;
        // The body holds the address in bytes 0 to 5, and a 32-bit info word in bytes 6 to 9,
        // least significant first. Bytes 0x8f 0x00 0x00 0x00 give info=0x8f. Bytes 10, 11 and 12
        // are op_class, chan and phy_type, and subelements start at byte 13.
        uint32_t info = static_cast<uint32_t>(body[6]) | static_cast<uint32_t>(body[7]) << 8 |
                        static_cast<uint32_t>(body[8]) << 16 | static_cast<uint32_t>(body[9]) << 24;
        std::string lci, civic;
        size_t pos = 13;
        while (pos + 2 <= elen) {
            uint8_t sid = body[pos], slen = body[pos + 1];
            if (pos + 2 + slen > elen) break; // a subelement running past its element ends the walk
            const uint8_t *sub = body + pos + 2;
            // Only subelements with id 39 and more than 3 bytes are read. Their byte 2 selects the
            // field: 8 fills lci and 11 fills civic, each with the hex of the bytes after the
            // third. Only the first of each kind is kept.
            if (sid == 39 && slen > 3) {
                uint8_t type = sub[2];
                if (type == 8 && lci.empty()) {
                    lci = " lci=";
                    append_hex(lci, sub + 3, slen - 3u);
                } else if (type == 11 && civic.empty()) {
                    civic = " civic=";
                    append_hex(civic, sub + 3, slen - 3u);
                }
            }
            pos += 2 + slen;
        }
        wpa_msg_iface(
            iface, MSG_INFO,
            "RRM-NEIGHBOR-REP-RECEIVED bssid=%02x:%02x:%02x:%02x:%02x:%02x info=0x%x op_class=%u chan=%u "
            "phy_type=%u%s%s%s%s",
            body[0], body[1], body[2], body[3], body[4], body[5], info, body[10], body[11], body[12],
            lci.empty() ? "" : "", lci.c_str(), civic.empty() ? "" : "", civic.c_str());
        // Moves to the next element: its 2-byte header plus its length.
        data += elen + 2;
        len -= elen + 2;
    }
}

// Gives callers outside the reply convention a plain result: 0 on success, -1 otherwise.
int ctrl_set_uapsd(wpa_iface *iface, const char *value) {
    return set_uapsd(iface, value) == CTRL_REPLY_OK ? 0 : -1;
}
