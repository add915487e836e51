// Events of the wireless-extensions back end: link messages of the rtnetlink listener
// (the interface going down, up, away or coming back) and the wireless events the
// driver sends in their IFLA_WIRELESS attribute. Both come from outside and are walked
// with bounds: an event never reaches past its attribute.
#include "wireless/core/eloop.h"
#include "wireless/drivers/driver_wext.h"
#include "wireless/drivers/linux_ioctl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <string>
#include <vector>

namespace {

// Link flag bits that wext_event_rtm_newlink tests in ifi_flags, next to IFF_UP and IFF_RUNNING.
constexpr unsigned int IffLowerUp = 0x10000;
constexpr unsigned int IffDormant = 0x20000;

// Gives the value of one hex digit in either case, or -1 for any other character; hex_decode uses
// the -1 to reject input, and hex_run uses it to stop.
int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Appends one byte per digit pair, so "0aFF" gives 0x0a then 0xff. An odd count or a non-digit
// returns false, possibly after some bytes were already pushed; custom then drops the vectors
// unused.
bool hex_decode(const char *p, size_t n, std::vector<uint8_t> &out) {
    if (n % 2) return false;
    for (size_t i = 0; i < n; i += 2) {
        int a = hexval(p[i]), b = hexval(p[i + 1]);
        if (a < 0 || b < 0) return false;
        out.push_back(static_cast<uint8_t>(a << 4 | b));
    }
    return true;
}

// Counts the leading hex digits within n characters; custom uses the count to find where the
// request hex ends and " RespIEs=" may begin.
size_t hex_run(const char *p, size_t n) {
    size_t k = 0;
    while (k < n && hexval(p[k]) >= 0)
        k++;
    return k;
}

// Replaces an owned malloc buffer with a copy of p. The old buffer is freed first, so a zero n or
// a failed malloc leaves dst null and dst_len zero rather than stale bytes.
void store(uint8_t *&dst, size_t &dst_len, const uint8_t *p, size_t n) {
    free(dst);
    dst = nullptr;
    dst_len = 0;
    if (n == 0) return;
    dst = static_cast<uint8_t *>(malloc(n));
    if (dst == nullptr) return;
    memcpy(dst, p, n);
    dst_len = n;
}

// Frees both saved association element buffers, once they are reported or when the association is
// lost, so elements of one association never reach the next.
void drop_assoc_ies(wext_drv *drv) {
    store(drv->assoc_req_ies, drv->assoc_req_ies_len, nullptr, 0);
    store(drv->assoc_resp_ies, drv->assoc_resp_ies_len, nullptr, 0);
}

// unicast is nonzero for a pairwise-key failure and zero for a group-key one.
void michael(wext_drv *drv, int unicast) {
    wpa_event_data data{};
    data.michael_mic_failure.unicast = unicast;
    supplicant_event(drv->ctx, EVENT_MICHAEL_MIC_FAILURE, &data);
}

// Handles a driver's free-text event, recognised by prefix only. The MIC failure indication takes
// its key type from a " unicast " word. ASSOCINFO(ReqIEs=<hex>[ RespIEs=<hex>] is decoded into two
// element lists: "ASSOCINFO(ReqIEs=0102 RespIEs=03" gives request {0x01,0x02} and response {0x03}.
// Any other text is ignored.
void custom(wext_drv *drv, const char *t, size_t n) {
    std::string text(t, n);
    if (text.rfind("MLME-MICHAELMICFAILURE.indication", 0) == 0) {
        michael(drv, text.find(" unicast ") != std::string::npos);
        return;
    }
    const char req[] = "ASSOCINFO(ReqIEs=";
    // rfind from position 0 can only match at the start, which makes this a prefix test.
    if (text.rfind(req, 0) != 0) return;
    size_t pos = sizeof(req) - 1;
    size_t run = hex_run(t + pos, n - pos);
    std::vector<uint8_t> req_ies, resp_ies;
    // An odd run would leave half a byte, so the whole event is dropped rather than reported with
    // cut elements.
    if (run % 2 || !hex_decode(t + pos, run, req_ies)) return;
    pos += run;
    const char resp[] = " RespIEs=";
    // compare clamps its count to the text that remains, so a message ending right after the
    // request hex just fails here and is reported with request elements only.
    if (text.compare(pos, sizeof(resp) - 1, resp) == 0) {
        pos += sizeof(resp) - 1;
        run = hex_run(t + pos, n - pos);
        if (run % 2 || !hex_decode(t + pos, run, resp_ies)) return;
    }
    wpa_event_data data{};
    // The pointers refer to the local vectors, which live until supplicant_event returns; empty
    // vectors go out as null with length zero.
    data.assoc_info.req_ies = req_ies.empty() ? nullptr : req_ies.data();
    data.assoc_info.req_ies_len = req_ies.size();
    data.assoc_info.resp_ies = resp_ies.empty() ? nullptr : resp_ies.data();
    data.assoc_info.resp_ies_len = resp_ies.size();
    supplicant_event(drv->ctx, EVENT_ASSOCINFO, &data);
}

// addr is the access point address of an SIOCGIWAP event. The all-zero address or the lost pattern
// ends the association: saved elements are dropped and a disassociation is reported. Otherwise,
// elements saved from earlier IWEVASSOCREQIE/IWEVASSOCRESPIE events are reported and freed first,
// so the receiver has them before EVENT_ASSOC.
void ap_event(wext_drv *drv, const uint8_t *addr) {
    static const uint8_t zero[6] = {};
    static const uint8_t lost[6] = {0x44, 0x44, 0x44, 0x44, 0x44, 0x44};
    if (memcmp(addr, zero, 6) == 0 || memcmp(addr, lost, 6) == 0) {
        drop_assoc_ies(drv);
        supplicant_event(drv->ctx, EVENT_DISASSOC, nullptr);
        return;
    }
    if (drv->assoc_req_ies || drv->assoc_resp_ies) {
        wpa_event_data data{};
        data.assoc_info.req_ies = drv->assoc_req_ies;
        data.assoc_info.req_ies_len = drv->assoc_req_ies_len;
        data.assoc_info.resp_ies = drv->assoc_resp_ies;
        data.assoc_info.resp_ies_len = drv->assoc_resp_ies_len;
        supplicant_event(drv->ctx, EVENT_ASSOCINFO, &data);
        drop_assoc_ies(drv);
    }
    supplicant_event(drv->ctx, EVENT_ASSOC, nullptr);
}

// Reads two bytes in host order through memcpy, so the position inside the event buffer needs no
// alignment.
uint16_t get16(const uint8_t *p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

// The bytes of a pointer event: length and flags, then the data (in old versions with
// a pointer field first); false when they do not fit.
bool point_data(const wext_drv *drv, const uint8_t *d, size_t n, const uint8_t **data, size_t *len) {
    // From version 19 on, only length and flags follow the common header; older layouts keep the
    // whole iw_point, with the length after the pointer field.
    size_t head = drv->we_version_compiled > 18 ? IW_EV_POINT_PK_LEN - IW_EV_LCP_PK_LEN : sizeof(iw_point);
    size_t at = drv->we_version_compiled > 18 ? 0 : sizeof(void *);
    if (n < head) return false;
    size_t l = get16(d + at);
    // n - head cannot wrap because n >= head was checked first; a declared length longer than the
    // bytes left rejects the event.
    if (l > n - head) return false;
    *data = d + head;
    *len = l;
    return true;
}

} // namespace

// Walks the events of one IFLA_WIRELESS attribute. Each starts with a 16-bit total length and a
// 16-bit command. An event claiming less than its header or more than what remains ends the walk,
// so the rest of a broken stream is skipped and no read passes len. Example: with len 20 and a
// first ev_len of 12, the second event starts at 12 and must fit in 8 bytes.
void wext_event_wireless(wext_drv *drv, const uint8_t *data, size_t len) {
    size_t pos = 0;
    // len - pos never wraps, because pos only grows by an ev_len already checked against len -
    // pos.
    while (len - pos >= IW_EV_LCP_PK_LEN) {
        uint16_t ev_len = get16(data + pos);
        uint16_t cmd = get16(data + pos + 2);
        if (ev_len < IW_EV_LCP_PK_LEN || ev_len > len - pos) break;
        const uint8_t *d = data + pos + IW_EV_LCP_PK_LEN;
        size_t n = ev_len - IW_EV_LCP_PK_LEN;
        const uint8_t *pd;
        size_t pl;
        switch (cmd) {
        case SIOCGIWAP:
            // The payload is a sockaddr, whose 2-byte family precedes the address, hence d + 2.
            if (n >= sizeof(iw_sockaddr)) ap_event(drv, d + 2);
            break;
        case SIOCGIWSCAN:
            // A driver-sent completion cancels the fallback timer; scan_complete_events makes
            // wext_scan wait longer from then on.
            eloop_cancel_timeout(wext_scan_timeout, drv, drv->ctx);
            drv->scan_complete_events = 1;
            supplicant_event(drv->ctx, EVENT_SCAN_RESULTS, nullptr);
            break;
        case IWEVCUSTOM:
            if (point_data(drv, d, n, &pd, &pl)) custom(drv, reinterpret_cast<const char *>(pd), pl);
            break;
        case IWEVMICHAELMICFAILURE:
            if (point_data(drv, d, n, &pd, &pl) && pl >= sizeof(iw_michaelmicfailure)) {
                iw_michaelmicfailure m;
                memcpy(&m, pd, sizeof(m));
                // A failure not flagged as group is reported as unicast.
                michael(drv, !(m.flags & IW_MICFAILURE_GROUP));
            }
            break;
        case IWEVASSOCREQIE:
            // Elements saved here wait for the next SIOCGIWAP event in ap_event; a later event of
            // the same kind replaces the earlier copy.
            if (point_data(drv, d, n, &pd, &pl)) store(drv->assoc_req_ies, drv->assoc_req_ies_len, pd, pl);
            break;
        case IWEVASSOCRESPIE:
            if (point_data(drv, d, n, &pd, &pl)) store(drv->assoc_resp_ies, drv->assoc_resp_ies_len, pd, pl);
            break;
        case IWEVPMKIDCAND:
            if (point_data(drv, d, n, &pd, &pl) && pl >= sizeof(iw_pmkid_cand)) {
                iw_pmkid_cand c;
                memcpy(&c, pd, sizeof(c));
                wpa_event_data ev{};
                memcpy(ev.pmkid_candidate.bssid, c.bssid.data, 6);
                ev.pmkid_candidate.index = static_cast<int>(c.index);
                ev.pmkid_candidate.preauth = (c.flags & IW_PMKID_CAND_PREAUTH) != 0;
                supplicant_event(drv->ctx, EVENT_PMKID_CANDIDATE, &ev);
            }
            break;
        default:
            break;
        }
        if (ev_len == 0) break;
        pos += ev_len;
    }
}

namespace {

// The name is copied with snprintf, so it is cut to the event's ifname size and always terminated.
void report_status(wext_drv *drv, int ifindex, const char *name, bool removed) {
    wpa_event_data event{};
    event.interface_status.ifindex = static_cast<unsigned int>(ifindex);
    snprintf(event.interface_status.ifname, sizeof(event.interface_status.ifname), "%s", name);
    event.interface_status.ievent = removed ? decltype(event.interface_status)::EVENT_INTERFACE_REMOVED
                                            : decltype(event.interface_status)::EVENT_INTERFACE_ADDED;
    supplicant_event(drv->ctx, EVENT_INTERFACE_STATUS, &event);
}

// The interface name and wireless attribute of a link message.
void link_attrs(uint8_t *buf, size_t len, char *ifname, const uint8_t **wireless, size_t *wireless_len) {
    ifname[0] = '\0';
    *wireless = nullptr;
    *wireless_len = 0;
    auto *attr = reinterpret_cast<rtattr *>(buf);
    // RTA_OK works on an int remainder, so a length above INT_MAX is clamped rather than turning
    // negative.
    int rem = len > 0x7fffffff ? 0x7fffffff : static_cast<int>(len);
    for (; RTA_OK(attr, rem); attr = RTA_NEXT(attr, rem)) {
        size_t plen = RTA_PAYLOAD(attr);
        if (attr->rta_type == IFLA_IFNAME) {
            // Longer names are cut to IFNAMSIZ - 1 characters. Without IFLA_IFNAME the name stays
            // empty, which callers test through name[0].
            size_t n = plen > IFNAMSIZ - 1 ? IFNAMSIZ - 1 : plen;
            memcpy(ifname, RTA_DATA(attr), n);
            ifname[n] = '\0';
        } else if (attr->rta_type == IFLA_WIRELESS) {
            *wireless = static_cast<const uint8_t *>(RTA_DATA(attr));
            *wireless_len = plen;
        }
    }
}

} // namespace

// Handles a new-link message for any interface. For other indexes, the message matters only when
// it carries our name while a removal is pending; the driver is then initialised again. For our
// own indexes, IFF_UP changes raise the disabled and enabled events, and any wireless attribute is
// walked last.
void wext_event_rtm_newlink(void *ctx, ifinfomsg *ifi, uint8_t *buf, size_t len) {
    auto *drv = static_cast<wext_drv *>(ctx);
    char name[IFNAMSIZ];
    const uint8_t *wireless;
    size_t wireless_len;
    link_attrs(buf, len, name, &wireless, &wireless_len);
    bool own_name = name[0] && strcmp(name, drv->ifname) == 0;
    if (ifi->ifi_index != drv->ifindex && ifi->ifi_index != drv->ifindex2) {
        // A removed interface that comes back under its name starts again.
        if (!(own_name && drv->if_removed)) return;
        drv->if_removed = 0;
        wext_finish_drv_init(drv);
        report_status(drv, ifi->ifi_index, name, false);
        return;
    }
    if (!drv->if_disabled && !(ifi->ifi_flags & IFF_UP)) {
        drv->if_disabled = 1;
        supplicant_event(drv->ctx, EVENT_INTERFACE_DISABLED, nullptr);
    } else if (drv->if_disabled && (ifi->ifi_flags & IFF_UP)) {
        // Believed when the index no longer names an interface or the interface is up now.
        char now_name[IFNAMSIZ];
        bool up = if_indextoname(static_cast<unsigned int>(ifi->ifi_index), now_name) == nullptr ||
                  linux_iface_up(drv->ioctl_sock, drv->ifname) > 0;
        // Enabling also needs the name to resolve to an index and no removal to be pending, so an
        // up flag on a vanished interface is not reported.
        if (up && if_nametoindex(drv->ifname) != 0 && !drv->if_removed) {
            drv->if_disabled = 0;
            supplicant_event(drv->ctx, EVENT_INTERFACE_ENABLED, nullptr);
        }
    }
    // Some drivers leave the link running without dormant after our dormant mode: say up again.
    if (drv->operstate == 1 && (ifi->ifi_flags & IffLowerUp) && !(ifi->ifi_flags & IffDormant) &&
        !(ifi->ifi_flags & IFF_RUNNING) && drv->netlink)
        netlink_send_oper_ifla(drv->netlink, drv->ifindex, -1, 6);
    // A message for one of our indexes carrying another name is reported as an added interface
    // under that name.
    if (name[0] && !own_name) report_status(drv, ifi->ifi_index, name, false);
    if (own_name) drv->if_removed = 0;
    if (wireless) wext_event_wireless(drv, wireless, wireless_len);
}

// A removal of the primary index is reported once, and repeats are ignored until
// wext_event_rtm_newlink clears if_removed. Removals of ifindex2 are reported every time, and all
// other indexes are ignored.
void wext_event_rtm_dellink(void *ctx, ifinfomsg *ifi, uint8_t *buf, size_t len) {
    auto *drv = static_cast<wext_drv *>(ctx);
    char name[IFNAMSIZ];
    const uint8_t *wireless;
    size_t wireless_len;
    link_attrs(buf, len, name, &wireless, &wireless_len);
    if (ifi->ifi_index == drv->ifindex) {
        if (drv->if_removed) return; // told once already
        drv->if_removed = 1;
    } else if (ifi->ifi_index != drv->ifindex2) {
        return;
    }
    report_status(drv, ifi->ifi_index, name, true);
}
