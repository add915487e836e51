// Vendor commands and wake-on-WLAN, as a radio's driver offers them to cfg80211.
//
// "vendor-cmd OUI SUBCMD [HEX]" gives a radio a vendor command: VENDOR for it answers
// with NL80211_ATTR_VENDOR_DATA holding HEX, or the request's own data without HEX.
// VENDOR for anything else is refused with -EOPNOTSUPP, as cfg80211 refuses a command
// the driver does not list. Every VENDOR request leaves a "vendor" line in the private
// trace.
//
// "wowlan TRIGGER..." gives a radio wake-on-WLAN with the triggers named (any,
// disconnect, magic-pkt, gtk-rekey-failure, eap-identity-request, 4way-handshake,
// rfkill-release). Without it SET_WOWLAN and GET_WOWLAN are refused with -EOPNOTSUPP;
// with it SET_WOWLAN takes the triggers the radio supports, refuses any other with
// -EINVAL, and clears them all when the request names none. Each SET_WOWLAN leaves a
// "wowlan" line in the scan trace.
#include "sim/nlsim/sim.h"
#include "sim/nlsim/util.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/nl80211.h>

namespace nlsim {

namespace {

struct TriggerName {
    const char *name;
    uint16_t attr;
};
const TriggerName triggers[] = {
    {"any", NL80211_WOWLAN_TRIG_ANY},
    {"disconnect", NL80211_WOWLAN_TRIG_DISCONNECT},
    {"magic-pkt", NL80211_WOWLAN_TRIG_MAGIC_PKT},
    {"gtk-rekey-failure", NL80211_WOWLAN_TRIG_GTK_REKEY_FAILURE},
    {"eap-identity-request", NL80211_WOWLAN_TRIG_EAP_IDENT_REQUEST},
    {"4way-handshake", NL80211_WOWLAN_TRIG_4WAY_HANDSHAKE},
    {"rfkill-release", NL80211_WOWLAN_TRIG_RFKILL_RELEASE},
};

std::string triggerText(uint32_t bits) {
    std::string out;
    for (const auto &t : triggers)
        if (bits & (1u << t.attr)) out += (out.empty() ? "" : ",") + std::string(t.name);
    return out.empty() ? "none" : out;
}

} // namespace

bool Sim::vendorConfigure(Radio &r, const std::vector<std::string> &w, std::string &why) {
    if (w[0] == "vendor-cmd") {
        long long oui, sub;
        VendorCmd v;
        if ((w.size() != 3 && w.size() != 4) || !number("0x" + w[1], 0, 0xffffff, oui) ||
            !number(w[2], 0, 0xffffffffLL, sub) || (w.size() == 4 && !parseHex(w[3], v.answer)) ||
            v.answer.size() > 4000) {
            why = "vendor-cmd OUI SUBCMD [HEX]";
            return true;
        }
        v.oui = static_cast<uint32_t>(oui);
        v.subcmd = static_cast<uint32_t>(sub);
        v.echo = w.size() == 3;
        r.vendorCmds.push_back(v);
        if (!contains(r.commands, NL80211_CMD_VENDOR)) r.commands.push_back(NL80211_CMD_VENDOR);
        return true;
    }
    if (w[0] == "wowlan") {
        r.wowlan = true;
        r.wowlanSupported = 0;
        for (size_t n = 1; n < w.size(); n++) {
            bool found = false;
            for (const auto &t : triggers)
                if (w[n] == t.name) {
                    r.wowlanSupported |= 1u << t.attr;
                    found = true;
                }
            if (!found) {
                why = "unknown wake-on-WLAN trigger " + w[n];
                return true;
            }
        }
        if (!contains(r.commands, NL80211_CMD_SET_WOWLAN)) r.commands.push_back(NL80211_CMD_SET_WOWLAN);
        return true;
    }
    return false;
}

void Sim::putVendorWowlan(Builder &b, const Radio &r) {
    if (!r.vendorCmds.empty()) {
        // An array of struct nl80211_vendor_cmd_info, as cfg80211 lists them.
        size_t n = b.nest(NL80211_ATTR_VENDOR_DATA);
        for (size_t k = 0; k < r.vendorCmds.size(); k++) {
            const uint32_t info[2] = {r.vendorCmds[k].oui, r.vendorCmds[k].subcmd};
            b.put(static_cast<uint16_t>(k + 1), info, sizeof info);
        }
        b.end(n);
    }
    if (r.wowlan) {
        size_t n = b.nest(NL80211_ATTR_WOWLAN_TRIGGERS_SUPPORTED);
        for (const auto &t : triggers)
            if (r.wowlanSupported & (1u << t.attr)) b.flag(t.attr);
        b.end(n);
    }
}

int Sim::cmdVendor(const Request &r, uint32_t port, std::vector<Builder> &out) {
    int err = 0;
    Iface *iface = nullptr;
    Radio *rad = radioOf(r.attrs, &iface, err);
    if (!rad) return err;
    const Attr *oui = r.attrs.get(NL80211_ATTR_VENDOR_ID);
    const Attr *sub = r.attrs.get(NL80211_ATTR_VENDOR_SUBCMD);
    const Attr *data = r.attrs.get(NL80211_ATTR_VENDOR_DATA);
    int rc = -EOPNOTSUPP;
    const VendorCmd *found = nullptr;
    if (!oui || !sub || oui->len != 4 || sub->len != 4) {
        rc = -EINVAL;
    } else {
        for (const auto &v : rad->vendorCmds)
            if (v.oui == oui->u32() && v.subcmd == sub->u32()) found = &v;
        if (found) rc = 0;
    }
    char line[96];
    std::snprintf(line, sizeof line, "vendor if=%s oui=%06x subcmd=%u rc=%d data=",
                  iface ? iface->name.c_str() : rad->name.c_str(), oui && oui->len == 4 ? oui->u32() : 0,
                  sub && sub->len == 4 ? sub->u32() : 0, rc);
    privateTrace_.add(line + (data ? hexText(data->data, data->len) : std::string()));
    if (rc < 0) return rc;
    // The reply of a vendor command: the radio (and the interface asked about) and the
    // driver's answer nested in VENDOR_DATA.
    Builder b = msg(NL80211_CMD_VENDOR, &r, port);
    if (iface)
        putIfaceIds(b, *iface);
    else
        b.u32(NL80211_ATTR_WIPHY, rad->index);
    if (found->echo)
        b.put(NL80211_ATTR_VENDOR_DATA, data ? data->data : nullptr, data ? data->len : 0);
    else
        b.put(NL80211_ATTR_VENDOR_DATA, found->answer.data(), found->answer.size());
    out.push_back(std::move(b));
    return 0;
}

int Sim::cmdWowlan(const Request &r, uint32_t port, uint8_t cmd, std::vector<Builder> &out) {
    int err = 0;
    Radio *rad = radioOf(r.attrs, nullptr, err);
    if (!rad) return err;
    if (!rad->wowlan) return -EOPNOTSUPP;
    if (cmd == NL80211_CMD_GET_WOWLAN) {
        Builder b = msg(NL80211_CMD_GET_WOWLAN, &r, port);
        b.u32(NL80211_ATTR_WIPHY, rad->index);
        if (rad->wowlanSet) {
            size_t n = b.nest(NL80211_ATTR_WOWLAN_TRIGGERS);
            for (const auto &t : triggers)
                if (rad->wowlanSet & (1u << t.attr)) b.flag(t.attr);
            b.end(n);
        }
        out.push_back(std::move(b));
        return 0;
    }
    uint32_t wanted = 0;
    int rc = 0;
    if (const Attr *trig = r.attrs.get(NL80211_ATTR_WOWLAN_TRIGGERS)) {
        Attrs t;
        if (!t.parse(trig->data, trig->len)) rc = -EINVAL;
        for (const auto &a : t.list) {
            // Only the flag triggers are modelled; packet patterns, TCP wake-up and the
            // like are refused as a radio without them refuses them.
            if (a.type >= 32 || a.len != 0) {
                rc = -EINVAL;
                continue;
            }
            wanted |= 1u << a.type;
            if (!(rad->wowlanSupported & (1u << a.type))) rc = -EINVAL;
        }
    }
    if (rc == 0) rad->wowlanSet = wanted;
    traceLine("wowlan " + rad->name + " triggers=" + triggerText(wanted) + " rc=" + std::to_string(rc));
    return rc;
}

} // namespace nlsim
