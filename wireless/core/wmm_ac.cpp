// WMM admission control on the station. A stream is asked for with an ADDTS request
// action frame and becomes real only when the access point admits it within a second; an
// admitted uplink or bidirectional stream is installed in the driver with its medium time.
// Each change is announced as an event line.
#include "wireless/core/wmm_ac.h"

#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/ctrl_scan.h"
#include "wireless/core/driver.h"
#include "wireless/core/eloop.h"
#include "wireless/core/supplicant.h"
#include "wireless/core/text.h"
#include "wireless/core/wpa_msg.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <strings.h>
#include <vector>

namespace {

// Index order of the four categories, shared by up_to_ac, AcNames and the acm, uapsd, has and ts
// arrays of the state.
constexpr int NumAc = 4;    // BE, BK, VI, VO
// Slot order within a category: dir_slot maps a TSPEC direction onto it, and should_replace uses
// bit d for slot d.
constexpr int NumSlots = 3; // uplink, downlink, bidirectional
constexpr uint8_t CategoryWmm = 17;
// Action codes sit in the second body byte. From the air only responses and DELTS are handled;
// requests are only sent.
constexpr uint8_t ActionAddtsReq = 0, ActionAddtsResp = 1, ActionDelts = 2;
// The TSPEC element starts right after these four bytes in every frame built or parsed here.
constexpr size_t ActionHeaderLen = 4; // category, action, dialog token, status code
constexpr size_t MinActionLen = 65;
// How long an ADDTS request waits for its response before addts_timeout reports it failed.
constexpr int AddtsTimeoutSec = 1;

using Tspec = std::array<uint8_t, WMM_TSPEC_ELEM_LEN>;

const char *const AcNames[NumAc] = {"BE", "BK", "VI", "VO"};

} // namespace

// Per-interface state, created on the first WMM association and freed by wmm_ac_deinit.
// has[ac][slot] says whether ts[ac][slot] holds an admitted stream. At most one request is
// outstanding, and it is matched by its token, the BSSID it went to and its TSPEC. saved holds
// copies for wmm_ac_restore_tspecs.
struct wmm_ac_state {
    bool associated = false; // association data present
    // Admission is mandatory per category, as read from the AP's WMM parameter element;
    // wmm_ac_addts refuses any category without it.
    bool acm[NumAc] = {};
    // U-APSD per category, from the driver's bits; it becomes bit 2 of the second TS info byte of
    // each request built.
    bool uapsd[NumAc] = {};
    bool has[NumAc][NumSlots] = {};
    Tspec ts[NumAc][NumSlots] = {};
    bool pending = false;
    uint8_t pending_token = 0;
    uint8_t pending_bssid[6] = {};
    Tspec pending_ts = {};
    // The last token used; wmm_ac_addts advances it before each request.
    uint8_t dialog_token = 0;
    std::vector<Tspec> saved;
};

namespace {

// Maps a user priority to a category index. Only the low three bits count, so 9 maps like 1.
// Priorities 0 and 3 give BE (0), 1 and 2 give BK (1), 4 and 5 give VI (2), 6 and 7 give VO (3).
int up_to_ac(int up) {
    static const int map[8] = {0, 1, 1, 0, 2, 2, 3, 3};
    return map[up & 7];
}

// Uplink gives slot 0 and downlink slot 1. Every other value, including a 2 read from a peer's
// frame, gives slot 2.
int dir_slot(int dir) {
    return dir == WMM_AC_DIR_UPLINK ? 0 : dir == WMM_AC_DIR_DOWNLINK ? 1 : 2;
}

// Fields of a TSPEC element (id and length included).
int ts_tsid(const Tspec &t) {
    // Bits 1 to 4 of the first TS info byte, which follows the 8-byte element head. Example: 0xea
    // gives (0xea >> 1) & 0x0f = 5.
    return (t[8] >> 1) & 0x0f;
}
int ts_dir(const Tspec &t) {
    // Bits 5 and 6 of the same byte; 0xea gives 7 & 3 = 3, bidirectional.
    return (t[8] >> 5) & 0x03;
}
int ts_up(const Tspec &t) {
    return (t[9] >> 3) & 0x07;
}
unsigned int ts_medium_time(const Tspec &t) {
    // The last two bytes of the element, little-endian: bytes 0x20 0x01 give 288. build_tspec
    // leaves them zero; add_ts reads them from the response copy it stores.
    return static_cast<unsigned int>(t[61] | (t[62] << 8));
}

// Little-endian store. put_le32 writes the low half first, so 0x11223344 becomes the bytes 44 33
// 22 11.
void put_le16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put_le32(uint8_t *p, uint32_t v) {
    put_le16(p, v);
    put_le16(p + 2, v >> 16);
}

// Only wmm_ac_notify_assoc passes create. Every other entry point treats a null state as not
// associated.
wmm_ac_state *state_of(wpa_iface *iface, bool create) {
    if (iface->wmm_ac == nullptr && create) iface->wmm_ac = new wmm_ac_state;
    return iface->wmm_ac;
}

const char *dir_name(int dir) {
    switch (dir) {
    case WMM_AC_DIR_UPLINK:
        return "Uplink";
    case WMM_AC_DIR_DOWNLINK:
        return "Downlink";
    case WMM_AC_DIR_BIDIRECTIONAL:
        return "Bi-directional";
    default:
        return "N/A";
    }
}

// The body is the four header bytes followed by the whole 63-byte element, 67 bytes in all. It is
// sent on the associated frequency to the current BSSID. Returns -1 when there is no driver send
// hook, otherwise the driver's result.
int send_action(wpa_iface *iface, uint8_t action, uint8_t token, uint8_t status, const Tspec &t) {
    if (iface->driver == nullptr || iface->driver->send_action == nullptr) return -1;
    uint8_t body[ActionHeaderLen + WMM_TSPEC_ELEM_LEN] = {CategoryWmm, action, token, status};
    std::memcpy(body + ActionHeaderLen, t.data(), t.size());
    return iface->driver->send_action(iface->drv_priv, static_cast<unsigned int>(iface->assoc_freq), 0,
                                      iface->bssid, iface->own_addr, iface->bssid, body, sizeof body, 0);
}

// The direction slots of the stream's category that admitting it replaces, as a bit set;
// -1 when a stream of the same TSID lives in another category.
int should_replace(const wmm_ac_state &s, const Tspec &t) {
    const int tsid = ts_tsid(t), ac = up_to_ac(ts_up(t)), dir = ts_dir(t);
    int slots = 0;
    // Any stream of the same TSID in this category is replaced, whatever its direction. The same
    // TSID in another category refuses the request at once.
    for (int a = 0; a < NumAc; a++)
        for (int d = 0; d < NumSlots; d++) {
            if (!s.has[a][d] || ts_tsid(s.ts[a][d]) != tsid) continue;
            if (a != ac) return -1;
            slots |= 1 << d;
        }
    // Besides TSID matches, overlapping directions are displaced. An uplink displaces the uplink
    // and bidirectional slots, a downlink displaces the downlink and bidirectional slots, and a
    // bidirectional stream displaces all three. Example: a VI bidirectional stream exists and a VI
    // uplink is admitted; this gives 4, so the bidirectional stream is removed before the uplink
    // is added.
    const bool up = s.has[ac][0], down = s.has[ac][1], bidi = s.has[ac][2];
    if (dir == WMM_AC_DIR_UPLINK) {
        slots |= (up ? 1 : 0) | (bidi ? 4 : 0);
    } else if (dir == WMM_AC_DIR_DOWNLINK) {
        slots |= (down ? 2 : 0) | (bidi ? 4 : 0);
    } else {
        slots |= (up ? 1 : 0) | (down ? 2 : 0) | (bidi ? 4 : 0);
    }
    return slots;
}

void del_ts(wpa_iface *iface, wmm_ac_state &s, int ac, int slot) {
    // An empty slot needs nothing, not even an event line.
    if (!s.has[ac][slot]) return;
    const Tspec &t = s.ts[ac][slot];
    const int tsid = ts_tsid(t);
    // add_ts installs only non-downlink streams in the driver, so only those are taken out of it.
    if (ts_dir(t) != WMM_AC_DIR_DOWNLINK && iface->driver && iface->driver->del_tx_ts)
        iface->driver->del_tx_ts(iface->drv_priv, static_cast<uint8_t>(tsid), iface->bssid);
    const uint8_t *b = iface->bssid;
    wpa_msg_iface(iface, MSG_INFO, "TSPEC-REMOVED tsid=%d addr=%02x:%02x:%02x:%02x:%02x:%02x", tsid, b[0],
                  b[1], b[2], b[3], b[4], b[5]);
    s.has[ac][slot] = false;
}

// Installs a TSPEC in the slot chosen by its UP and direction. Returns -1 and leaves the state as
// it was when that slot is taken or the driver refuses.
int add_ts(wpa_iface *iface, wmm_ac_state &s, const Tspec &t, const uint8_t *addr) {
    const int ac = up_to_ac(ts_up(t)), slot = dir_slot(ts_dir(t)), tsid = ts_tsid(t);
    if (s.has[ac][slot]) return -1;
    const unsigned int admitted = ts_medium_time(t);
    // Downlink streams live only in this state. Uplink and bidirectional streams need the driver's
    // add_tx_ts to succeed first.
    if (ts_dir(t) != WMM_AC_DIR_DOWNLINK) {
        if (iface->driver == nullptr || iface->driver->add_tx_ts == nullptr ||
            iface->driver->add_tx_ts(iface->drv_priv, static_cast<uint8_t>(tsid), addr,
                                     static_cast<uint8_t>(ts_up(t)), static_cast<uint16_t>(admitted)) < 0)
            return -1;
    }
    s.ts[ac][slot] = t;
    s.has[ac][slot] = true;
    wpa_msg_iface(iface, MSG_INFO, "TSPEC-ADDED tsid=%d addr=%02x:%02x:%02x:%02x:%02x:%02x admitted_time=%d",
                  tsid, addr[0], addr[1], addr[2], addr[3], addr[4], addr[5], static_cast<int>(admitted));
    return 0;
}

// Runs when no matching response arrived within AddtsTimeoutSec. A response that matches cancels
// it through drop_pending.
void addts_timeout(void *eloop_ctx, void *) {
    auto *iface = static_cast<wpa_iface *>(eloop_ctx);
    wmm_ac_state *s = state_of(iface, false);
    if (s == nullptr || !s->pending) return;
    s->pending = false;
    wpa_msg_iface(iface, MSG_INFO, "TSPEC-REQ-FAILED tsid=%u",
                  static_cast<unsigned int>(ts_tsid(s->pending_ts)));
}

// Ends the outstanding request and cancels its timer, so addts_timeout cannot report the same
// request a second time. report chooses whether a failure line is written.
void drop_pending(wpa_iface *iface, wmm_ac_state &s, bool report) {
    if (!s.pending) return;
    eloop_cancel_timeout(addts_timeout, iface, nullptr);
    s.pending = false;
    if (report)
        wpa_msg_iface(iface, MSG_INFO, "TSPEC-REQ-FAILED tsid=%u",
                      static_cast<unsigned int>(ts_tsid(s.pending_ts)));
}

// Copies the fixed 8-byte head, then writes TS info with bit 7 set, the direction in bits 5-6 and
// the TSID in bits 1-4. UP and U-APSD go in the next byte, then size, rates and surplus at their
// offsets; every other field stays zero. Example: TSID 5, bidirectional gives t[8] = 0x80 | 0x60 |
// 0x0a = 0xea.
Tspec build_tspec(const wmm_ac_ts_setup_params &p, bool uapsd) {
    Tspec t{};
    static const uint8_t head[8] = {221, 61, 0x00, 0x50, 0xf2, 2, 2, 1};
    std::memcpy(t.data(), head, sizeof head);
    t[8] = static_cast<uint8_t>(0x80 | (p.direction << 5) | (p.tsid << 1));
    t[9] = static_cast<uint8_t>((p.user_priority << 3) | (uapsd ? 1 << 2 : 0));
    t[10] = 0;
    // Bit 15 marks the nominal size as fixed. wmm_ac_addts keeps the size at most 32767, so the
    // size itself never sets that bit.
    put_le16(&t[11], static_cast<uint32_t>(p.nominal_msdu_size) | (p.fixed_nominal_msdu ? 0x8000u : 0));
    put_le32(&t[39], p.mean_data_rate);
    put_le32(&t[55], p.minimum_phy_rate);
    put_le16(&t[59], static_cast<uint32_t>(p.surplus_bandwidth_allowance));
    return t;
}

// A whole word as a number with the base its prefix gives; false for anything else.
bool parse_number(const char *text, long long &out) {
    // strtoll would skip leading blanks and accept an empty word, so both are refused first. Base
    // 0 reads "0x10" as 16 and "010" as 8, and errno catches overflow.
    if (*text == '\0' || std::isspace(static_cast<unsigned char>(*text))) return false;
    char *end = nullptr;
    errno = 0;
    out = std::strtoll(text, &end, 0);
    return errno == 0 && end != text && *end == '\0';
}

} // namespace

// Does nothing while already associated or when the driver reported no U-APSD data. It also needs
// a parsable WMM element of exactly 24 bytes.
void wmm_ac_notify_assoc(wpa_iface *iface, const uint8_t *ies, size_t ies_len, int uapsd_present, int uapsd) {
    wmm_ac_state *s = state_of(iface, false);
    if ((s && s->associated) || !uapsd_present) return;
    ieee80211_elems elems;
    if (ieee802_11_parse_elems(ies, ies_len, &elems) == -1 || elems.wmm == nullptr || elems.wmm_len != 24)
        return;
    s = state_of(iface, true);
    // The four parameter records follow the element's 8-byte head, in category order;
    // bit 4 of each record's first byte is the admission-control-mandatory flag.
    for (int ac = 0; ac < NumAc; ac++) {
        s->acm[ac] = (elems.wmm[8 + 4 * ac] & 0x10) != 0;
        s->uapsd[ac] = (uapsd & (1 << ac)) != 0;
    }
    s->associated = true;
    // A new association starts with no streams and a pending request is dropped without a line.
    // The saved copies stay for wmm_ac_restore_tspecs.
    std::memset(s->has, 0, sizeof s->has);
    drop_pending(iface, *s, false);
}

void wmm_ac_notify_disassoc(wpa_iface *iface) {
    wmm_ac_state *s = state_of(iface, false);
    if (s == nullptr || !s->associated) return;
    // Each stream is removed from the driver with its TSPEC-REMOVED line. After that, a pending
    // request reports failure.
    for (int ac = 0; ac < NumAc; ac++)
        for (int d = 0; d < NumSlots; d++)
            del_ts(iface, *s, ac, d);
    drop_pending(iface, *s, true);
    s->associated = false;
}

void wmm_ac_rx_action(wpa_iface *iface, const uint8_t *da, const uint8_t *sa, const uint8_t *body,
                      size_t len) {
    wmm_ac_state *s = state_of(iface, false);
    // Frames are dropped unless the station is associated, the frame is long enough and its
    // category is WMM. Of those, only ADDTS responses and DELTS frames from the current BSSID to
    // this station go further.
    if (s == nullptr || !s->associated || len < MinActionLen || body[0] != CategoryWmm) return;
    const uint8_t action = body[1];
    if (action != ActionAddtsResp && action != ActionDelts) return;
    if (std::memcmp(da, iface->own_addr, 6) != 0 || std::memcmp(sa, iface->bssid, 6) != 0) return;
    ieee80211_elems elems;
    // The TSPEC must be present with a 61-byte body. wmm_tspec points past the element id and
    // length, so copying from two bytes earlier takes the whole 63-byte element.
    if (ieee802_11_parse_elems(body + ActionHeaderLen, len - ActionHeaderLen, &elems) == -1 ||
        elems.wmm_tspec == nullptr || elems.wmm_tspec_len != WMM_TSPEC_ELEM_LEN - 2)
        return;
    Tspec t;
    std::memcpy(t.data(), elems.wmm_tspec - 2, t.size());
    const int tsid = ts_tsid(t);

    // A DELTS from the AP removes every slot holding that TSID, in any category, and sends no
    // answer.
    if (action == ActionDelts) {
        for (int ac = 0; ac < NumAc; ac++)
            for (int d = 0; d < NumSlots; d++)
                if (s->has[ac][d] && ts_tsid(s->ts[ac][d]) == tsid) del_ts(iface, *s, ac, d);
        return;
    }

    const uint8_t token = body[2];
    const uint16_t status = body[3];
    // A response counts only for the outstanding request: same token, the BSSID the request went
    // to, and the same TSID, UP and direction. Anything else is ignored and the request's timer
    // keeps running.
    if (!s->pending || token != s->pending_token || std::memcmp(sa, s->pending_bssid, 6) != 0 ||
        tsid != ts_tsid(s->pending_ts) || ts_up(t) != ts_up(s->pending_ts) ||
        ts_dir(t) != ts_dir(s->pending_ts))
        return;
    drop_pending(iface, *s, false);
    // The status is the single fourth header byte; any nonzero value is a refusal.
    if (status != 0) {
        wpa_msg_iface(iface, MSG_INFO, "TSPEC-REQ-FAILED tsid=%u", static_cast<unsigned int>(tsid));
        return;
    }
    // The response's TSPEC, with the medium time the AP gave, is what gets installed. The
    // overlapping slots of its category are emptied first.
    const int slots = should_replace(*s, t);
    bool added = false;
    if (slots >= 0) {
        const int ac = up_to_ac(ts_up(t));
        for (int d = 0; d < NumSlots; d++)
            if (slots & (1 << d)) del_ts(iface, *s, ac, d);
        added = add_ts(iface, *s, t, sa) == 0;
    }
    if (!added) {
        // The access point believes in a stream the station cannot keep: take it back.
        send_action(iface, ActionDelts, 0, 0, t);
        wpa_msg_iface(iface, MSG_INFO, "TSPEC-REQ-FAILED tsid=%u", static_cast<unsigned int>(tsid));
    }
}

// Replaces any earlier copy with the admitted TSPECs, in category then slot order; the live state
// is untouched.
void wmm_ac_save_tspecs(wpa_iface *iface) {
    wmm_ac_state *s = state_of(iface, false);
    if (s == nullptr) return;
    s->saved.clear();
    for (int ac = 0; ac < NumAc; ac++)
        for (int d = 0; d < NumSlots; d++)
            if (s->has[ac][d]) s->saved.push_back(s->ts[ac][d]);
}

void wmm_ac_clear_saved_tspecs(wpa_iface *iface) {
    if (wmm_ac_state *s = state_of(iface, false)) s->saved.clear();
}

// Installs each saved TSPEC directly through add_ts under the current BSSID, with no ADDTS
// exchange. One failure does not stop the rest but makes the result -1. The saved list is emptied
// either way.
int wmm_ac_restore_tspecs(wpa_iface *iface) {
    wmm_ac_state *s = state_of(iface, false);
    if (s == nullptr || !s->associated) return -1;
    int rc = 0;
    for (const Tspec &t : s->saved)
        if (add_ts(iface, *s, t, iface->bssid) < 0) rc = -1;
    s->saved.clear();
    return rc;
}

// Returns 0 once the request is sent. The outcome comes later as a TSPEC-ADDED or TSPEC-REQ-FAILED
// line.
int wmm_ac_addts(wpa_iface *iface, const wmm_ac_ts_setup_params *p) {
    wmm_ac_state *s = state_of(iface, false);
    if (s == nullptr || !s->associated || s->pending) return -1;
    // Downlink streams need no driver support, since they are never installed in the driver.
    if (p->direction != WMM_AC_DIR_DOWNLINK && !iface->drv_capa.wmm_ac_supported) return -1;
    // Accepted ranges: TSID and UP 0..7, size 1..32767, both rates at least 1, surplus allowance
    // at least 8192, and one of the three directions.
    if (p->tsid < 0 || p->tsid > 7 || p->user_priority < 0 || p->user_priority > 7 ||
        p->nominal_msdu_size < 1 || p->nominal_msdu_size > 32767 || p->mean_data_rate < 1 ||
        p->minimum_phy_rate < 1 || p->surplus_bandwidth_allowance < 8192 ||
        (p->direction != WMM_AC_DIR_UPLINK && p->direction != WMM_AC_DIR_DOWNLINK &&
         p->direction != WMM_AC_DIR_BIDIRECTIONAL))
        return -1;
    const int ac = up_to_ac(p->user_priority);
    // Requests are taken only for categories where the AP requires admission.
    if (!s->acm[ac]) return -1;
    const Tspec t = build_tspec(*p, s->uapsd[ac]);
    // Refused before anything is sent when the TSID is already used in another category.
    if (should_replace(*s, t) < 0) return -1;
    // Tokens cycle through 1..255 and skip 0, the token the DELTS frames carry; 255 is followed by
    // 1.
    s->dialog_token = static_cast<uint8_t>(s->dialog_token == 255 ? 1 : s->dialog_token + 1);
    if (send_action(iface, ActionAddtsReq, s->dialog_token, 0, t) < 0) return -1;
    // The request becomes pending only after the send succeeded, so a failed send leaves the
    // station free to try again.
    s->pending = true;
    s->pending_token = s->dialog_token;
    std::memcpy(s->pending_bssid, iface->bssid, 6);
    s->pending_ts = t;
    eloop_register_timeout(AddtsTimeoutSec, 0, addts_timeout, iface, nullptr);
    return 0;
}

// Acts on the first stream with that TSID: sends DELTS with its stored TSPEC, then removes it
// locally whatever the send returned. Returns -1 when no stream has that TSID.
int wmm_ac_delts(wpa_iface *iface, uint8_t tsid) {
    wmm_ac_state *s = state_of(iface, false);
    if (s == nullptr || !s->associated) return -1;
    for (int ac = 0; ac < NumAc; ac++)
        for (int d = 0; d < NumSlots; d++) {
            if (!s->has[ac][d] || ts_tsid(s->ts[ac][d]) != tsid) continue;
            send_action(iface, ActionDelts, 0, 0, s->ts[ac][d]);
            del_ts(iface, *s, ac, d);
            return 0;
        }
    return -1;
}

void wmm_ac_deinit(wpa_iface *iface) {
    if (iface->wmm_ac == nullptr) return;
    // The timer's context is the interface and addts_timeout reads iface->wmm_ac, so the timer is
    // cancelled before the state is freed.
    eloop_cancel_timeout(addts_timeout, iface, nullptr);
    delete iface->wmm_ac;
    iface->wmm_ac = nullptr;
}

// Words are separated by spaces. Each is a direction word, fixed_nominal_msdu, or name=value; any
// other word fails the command.
int ctrl_wmm_ac_addts(wpa_iface *iface, char *args, char *, size_t) {
    wmm_ac_ts_setup_params p{};
    p.tsid = -1;
    p.direction = -1;
    char *save = nullptr;
    for (char *w = strtok_r(args, " ", &save); w != nullptr; w = strtok_r(nullptr, " ", &save)) {
        long long v = 0;
        const char *eq = std::strchr(w, '=');
        if (eq == nullptr) {
            if (strcasecmp(w, "downlink") == 0)
                p.direction = WMM_AC_DIR_DOWNLINK;
            else if (strcasecmp(w, "uplink") == 0)
                p.direction = WMM_AC_DIR_UPLINK;
            else if (strcasecmp(w, "bidi") == 0)
                p.direction = WMM_AC_DIR_BIDIRECTIONAL;
            else if (std::strcmp(w, "fixed_nominal_msdu") == 0)
                p.fixed_nominal_msdu = 1;
            else
                return -1;
            continue;
        }
        const std::string_view name(w, static_cast<size_t>(eq - w));
        // Values outside -2^31..2^32-1 fail. Within that range, values that don't fit a field are
        // clamped to ones wmm_ac_addts rejects: tsid=300 becomes 255, and sba=70000 becomes 0.
        if (!parse_number(eq + 1, v) || v < -0x80000000LL || v > 0xffffffffLL) return -1;
        if (name == "tsid")
            p.tsid = v > 255 || v < 0 ? 255 : static_cast<int>(v);
        else if (name == "up")
            p.user_priority = v > 255 || v < 0 ? 255 : static_cast<int>(v);
        else if (name == "nominal_msdu_size")
            p.nominal_msdu_size = v > 0xffff || v < 0 ? 0 : static_cast<int>(v);
        else if (name == "mean_data_rate")
            p.mean_data_rate = v < 0 ? 0 : static_cast<uint32_t>(v);
        else if (name == "min_phy_rate")
            p.minimum_phy_rate = v < 0 ? 0 : static_cast<uint32_t>(v);
        else if (name == "sba")
            p.surplus_bandwidth_allowance = v > 0xffff || v < 0 ? 0 : static_cast<int>(v);
        else
            return -1;
    }
    // tsid and direction must be given. Size, both rates and sba stay 0 unless given, and
    // wmm_ac_addts then rejects them; up defaults to 0.
    if (p.tsid < 0 || p.direction < 0) return -1;
    return wmm_ac_addts(iface, &p) == 0 ? CTRL_REPLY_OK : -1;
}

int ctrl_wmm_ac_delts(wpa_iface *iface, char *args, char *, size_t) {
    long long v = 0;
    // The whole argument must be a single number from 0 to 255.
    if (!parse_number(args, v) || v < 0 || v > 255) return -1;
    return wmm_ac_delts(iface, static_cast<uint8_t>(v)) == 0 ? CTRL_REPLY_OK : -1;
}

// Writes an enabled line, then for each category its acm and uapsd flags and either its streams or
// a no-stream line. Every stream's address shown is the current BSSID.
int ctrl_wmm_ac_status(wpa_iface *iface, char *, char *reply, size_t size) {
    const wmm_ac_state *s = state_of(iface, false);
    size_t pos = 0;
    if (s == nullptr || !s->associated) {
        pos += wpa_scnprintf(reply + pos, size - pos, "Not associated to a WMM AP, WMM AC is Disabled\n");
        return static_cast<int>(std::min(pos, size - 1));
    }
    pos += wpa_scnprintf(reply + pos, size - pos, "WMM AC is Enabled\n");
    const uint8_t *b = iface->bssid;
    for (int ac = 0; ac < NumAc; ac++) {
        pos += wpa_scnprintf(reply + pos, size - pos, "%s: acm=%d uapsd=%d\n", AcNames[ac],
                             s->acm[ac] ? 1 : 0, s->uapsd[ac] ? 1 : 0);
        bool any = false;
        for (int d = 0; d < NumSlots; d++) {
            if (!s->has[ac][d]) continue;
            const Tspec &t = s->ts[ac][d];
            any = true;
            pos += wpa_scnprintf(
                reply + pos, size - pos,
                "\tTSID=%u UP=%u\n\tAddress = %02x:%02x:%02x:%02x:%02x:%02x\n\tWMM AC dir = %s\n"
                "\tTotal admitted time = %u\n\n",
                static_cast<unsigned int>(ts_tsid(t)), static_cast<unsigned int>(ts_up(t)), b[0], b[1], b[2],
                b[3], b[4], b[5], dir_name(ts_dir(t)), ts_medium_time(t));
        }
        if (!any) pos += wpa_scnprintf(reply + pos, size - pos, "\t(No Traffic Stream)\n\n");
    }
    return static_cast<int>(std::min(pos, size - 1));
}
