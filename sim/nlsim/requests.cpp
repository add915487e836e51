// The nl80211 requests as they come in: the netlink header and family checks, the
// generic-netlink controller, the attribute policy, and the dispatch to the handlers.
#include "sim/nlsim/sim.h"
#include "sim/nlsim/sim_internal.h"
#include "sim/nlsim/util.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>

namespace nlsim {

// Handles each netlink message of the datagram in turn. Each one gets its replies, then either a
// DONE (for dumps) or an ERROR/ACK, then whatever multicasts the handler queued in after_.
// Messages without NLM_F_REQUEST are skipped with no answer.
void Sim::receive(uint32_t port, const uint8_t *p, size_t len) {
    for (const Request &r : parseDatagram(p, len)) {
        if (!(r.flags & NLM_F_REQUEST)) continue; // the kernel takes only requests
        bool dump = (r.flags & NLM_F_DUMP) == NLM_F_DUMP;
        std::vector<Builder> out;
        int err = 0;
        // Control message types below NLMSG_MIN_TYPE succeed with err 0. They get only an ACK, and
        // only if NLM_F_ACK is set.
        if (r.type < NLMSG_MIN_TYPE) {
            err = 0;
            dump = false;
        } else if (r.len < NLMSG_HDRLEN + GENL_HDRLEN || !r.attrsOk) {
            err = -EINVAL;
            dump = false;
        } else if (r.type == GENL_ID_CTRL) {
            err = ctrlFamily(r, port, out, dump);
        } else if (r.type == familyId) {
            // injected_ maps a command to a pair of (errno, remaining count). A match fails the
            // request with -errno without running the handler and uses up one count. The entry
            // goes away when the count reaches 0. For example, {EBUSY, 2} fails the next two such
            // requests, and the third is dispatched normally.
            auto inj = injected_.find(r.cmd);
            if (inj != injected_.end()) {
                err = -inj->second.first;
                if (--inj->second.second <= 0) injected_.erase(inj);
                if (links_.trace) links_.trace("injected " + commandName(r.cmd) + " " + std::to_string(err));
            } else {
                err = dispatch(r, port, out, dump);
            }
        } else {
            err = -ENOENT;
            dump = false;
        }
        // In a dump, the collected messages are sent only when err is 0. DONE always follows,
        // carrying err as a 4-byte int, and a dump never gets an ERROR/ACK message.
        if (dump) {
            // Dump answers end with DONE carrying the result; never with an ACK.
            if (err == 0)
                for (auto &b : out)
                    eventTo(port, b);
            Builder done(NLMSG_DONE, NLM_F_MULTI, r.seq, port);
            int32_t v = err;
            done.raw(&v, sizeof v);
            eventTo(port, done);
            continue;
        }
        if (err == 0)
            for (auto &b : out)
                eventTo(port, b);
        // A failure always gets an ERROR message. A success gets one only with NLM_F_ACK. For an
        // ACK (err 0) the reply is marked NLM_F_CAPPED and quotes only the request's nlmsghdr. For
        // an error it quotes the whole request.
        if (err != 0 || (r.flags & NLM_F_ACK)) {
            // An ACK carries the request's header only (capped); an error the whole request.
            Builder e(NLMSG_ERROR, err == 0 ? NLM_F_CAPPED : 0, r.seq, port);
            int32_t v = err;
            e.raw(&v, sizeof v);
            if (err == 0) {
                nlmsghdr h;
                std::memcpy(&h, r.raw, sizeof h);
                e.raw(&h, sizeof h);
            } else {
                e.raw(r.raw, r.rawLen);
            }
            eventTo(port, e);
        }
        // Events queued in after_ by the handler go out only after the replies and the ACK. after_
        // is then emptied, so nothing carries over to the next message.
        for (auto &m : after_)
            if (links_.multicast) links_.multicast(m.first, m.second);
        after_.clear();
    }
}

// Only CTRL_CMD_GETFAMILY is supported. A dump lists only the nl80211 family, not nlctrl. A do
// request looks the family up by name, or by id when no name is given.
int Sim::ctrlFamily(const Request &r, uint32_t port, std::vector<Builder> &out, bool dump) {
    if (r.cmd != CTRL_CMD_GETFAMILY) return -EOPNOTSUPP;
    if (!dump) {
        const Attr *name = r.attrs.get(CTRL_ATTR_FAMILY_NAME);
        const Attr *id = r.attrs.get(CTRL_ATTR_FAMILY_ID);
        // nlctrl itself is looked up by name too (iw does, before naming groups): it keeps
        // the kernel's fixed id and its one group.
        bool self =
            (name && name->str() == "nlctrl") || (!name && id && id->len == 2 && id->u16() == GENL_ID_CTRL);
        if (self) {
            Builder b(GENL_ID_CTRL, 0, r.seq, port);
            b.genl(CTRL_CMD_NEWFAMILY, 2);
            b.u16(CTRL_ATTR_FAMILY_ID, GENL_ID_CTRL);
            b.str(CTRL_ATTR_FAMILY_NAME, "nlctrl");
            b.u32(CTRL_ATTR_VERSION, 2);
            b.u32(CTRL_ATTR_HDRSIZE, 0);
            b.u32(CTRL_ATTR_MAXATTR, CTRL_ATTR_MAX);
            size_t groups = b.nest(CTRL_ATTR_MCAST_GROUPS);
            size_t e = b.nest(1);
            b.u32(CTRL_ATTR_MCAST_GRP_ID, GENL_ID_CTRL);
            b.str(CTRL_ATTR_MCAST_GRP_NAME, "notify");
            b.end(e);
            b.end(groups);
            out.push_back(std::move(b));
            return 0;
        }
        // The name takes precedence over the id. Any name other than nlctrl or nl80211 gives
        // -ENOENT, and a request with neither attribute gives -EINVAL.
        if (name) {
            if (name->str() != "nl80211") return -ENOENT;
        } else if (id) {
            if (id->len != 2 || id->u16() != familyId) return -ENOENT;
        } else {
            return -EINVAL;
        }
    }
    // The nl80211 description advertises every command from 1 to NL80211_CMD_MAX with both DO and
    // DUMP, whatever dispatch actually accepts.
    Builder b(GENL_ID_CTRL, dump ? NLM_F_MULTI : 0, r.seq, port);
    b.genl(CTRL_CMD_NEWFAMILY, 2);
    b.u16(CTRL_ATTR_FAMILY_ID, familyId);
    b.str(CTRL_ATTR_FAMILY_NAME, "nl80211");
    b.u32(CTRL_ATTR_VERSION, 1);
    b.u32(CTRL_ATTR_HDRSIZE, 0);
    b.u32(CTRL_ATTR_MAXATTR, NL80211_ATTR_MAX);
    size_t ops = b.nest(CTRL_ATTR_OPS);
    for (int c = 1; c <= NL80211_CMD_MAX; c++) {
        size_t op = b.nest(static_cast<uint16_t>(c));
        b.u32(CTRL_ATTR_OP_ID, static_cast<uint32_t>(c));
        b.u32(CTRL_ATTR_OP_FLAGS, GENL_CMD_CAP_DO | GENL_CMD_CAP_DUMP);
        b.end(op);
    }
    b.end(ops);
    size_t groups = b.nest(CTRL_ATTR_MCAST_GROUPS);
    // Multicast groups are nested from 1, with ids and names taken from groupIds and groupNames at
    // the same position.
    for (int g = 0; g < GroupCount; g++) {
        size_t e = b.nest(static_cast<uint16_t>(g + 1));
        b.u32(CTRL_ATTR_MCAST_GRP_ID, groupIds[g]);
        b.str(CTRL_ATTR_MCAST_GRP_NAME, groupNames[g]);
        b.end(e);
    }
    b.end(groups);
    out.push_back(std::move(b));
    return 0;
}

namespace {

// Commands the model takes without acting on them beyond the trace, when the radio
// offers them (or they need no offer).
const uint32_t tracedCommands[] = {
    NL80211_CMD_SET_POWER_SAVE,    NL80211_CMD_SET_TX_BITRATE_MASK, NL80211_CMD_SET_CQM,
    NL80211_CMD_SET_REKEY_OFFLOAD, NL80211_CMD_SET_PMKSA,           NL80211_CMD_DEL_PMKSA,
    NL80211_CMD_FLUSH_PMKSA,       NL80211_CMD_UNEXPECTED_FRAME,    NL80211_CMD_REGISTER_BEACONS,
    NL80211_CMD_SET_QOS_MAP,       NL80211_CMD_UPDATE_FT_IES,       NL80211_CMD_SET_MULTICAST_TO_UNICAST,
    NL80211_CMD_FRAME_WAIT_CANCEL, NL80211_CMD_SET_MCAST_RATE,      NL80211_CMD_SET_NOACK_MAP,
};

// The kernel's policy for the attributes requests carry most: exact sizes for numbers,
// flags and addresses, bounds for strings and element buffers. Anything else passes.
struct Policy {
    // The allowed attribute payload length in bytes. A max of Any means there is no upper bound.
    uint16_t type;
    uint16_t min, max;
};
constexpr uint16_t Any = 0xffff;
const Policy policies[] = {
    {NL80211_ATTR_WIPHY, 4, 4},
    {NL80211_ATTR_IFINDEX, 4, 4},
    {NL80211_ATTR_WDEV, 8, 8},
    {NL80211_ATTR_IFTYPE, 4, 4},
    {NL80211_ATTR_IFNAME, 1, 16},
    {NL80211_ATTR_MAC, 6, 6},
    {NL80211_ATTR_MAC_HINT, 6, 6},
    {NL80211_ATTR_PREV_BSSID, 6, 6},
    {NL80211_ATTR_WIPHY_FREQ, 4, 4},
    {NL80211_ATTR_WIPHY_FREQ_HINT, 4, 4},
    {NL80211_ATTR_WIPHY_CHANNEL_TYPE, 4, 4},
    {NL80211_ATTR_CHANNEL_WIDTH, 4, 4},
    {NL80211_ATTR_CENTER_FREQ1, 4, 4},
    {NL80211_ATTR_CENTER_FREQ2, 4, 4},
    {NL80211_ATTR_KEY_IDX, 1, 1},
    {NL80211_ATTR_KEY_CIPHER, 4, 4},
    {NL80211_ATTR_KEY_TYPE, 4, 4},
    {NL80211_ATTR_KEY_DATA, 1, 32},
    {NL80211_ATTR_KEY_SEQ, 0, 16},
    {NL80211_ATTR_KEY_DEFAULT, 0, 0},
    {NL80211_ATTR_KEY_DEFAULT_MGMT, 0, 0},
    {NL80211_ATTR_REASON_CODE, 2, 2},
    {NL80211_ATTR_AUTH_TYPE, 4, 4},
    {NL80211_ATTR_SSID, 1, 32},
    {NL80211_ATTR_IE, 0, 2304},
    {NL80211_ATTR_FRAME_TYPE, 2, 2},
    {NL80211_ATTR_FRAME_MATCH, 0, Any},
    {NL80211_ATTR_SCAN_FLAGS, 4, 4},
    {NL80211_ATTR_REG_ALPHA2, 2, 3},
    {NL80211_ATTR_STA_FLAGS2, 8, 8},
    {NL80211_ATTR_SPLIT_WIPHY_DUMP, 0, 0},
    {NL80211_ATTR_SOCKET_OWNER, 0, 0},
    {NL80211_ATTR_CONTROL_PORT, 0, 0},
    {NL80211_ATTR_CONTROL_PORT_NO_ENCRYPT, 0, 0},
    {NL80211_ATTR_CONTROL_PORT_ETHERTYPE, 2, 2},
    {NL80211_ATTR_LOCAL_STATE_CHANGE, 0, 0},
    {NL80211_ATTR_DONT_WAIT_FOR_ACK, 0, 0},
    {NL80211_ATTR_PRIVACY, 0, 0},
    {NL80211_ATTR_TX_NO_CCK_RATE, 0, 0},
    {NL80211_ATTR_USE_MFP, 4, 4},
    {NL80211_ATTR_WPA_VERSIONS, 4, 4},
    {NL80211_ATTR_CIPHER_SUITE_GROUP, 4, 4},
    {NL80211_ATTR_BG_SCAN_PERIOD, 2, 2},
    {NL80211_ATTR_PMKID, 16, 16},
    {NL80211_ATTR_COOKIE, 8, 8},
    {NL80211_ATTR_DURATION, 4, 4},
    {NL80211_ATTR_4ADDR, 1, 1},
    {NL80211_ATTR_PS_STATE, 4, 4},
    {NL80211_ATTR_BEACON_INTERVAL, 4, 4},
    {NL80211_ATTR_DTIM_PERIOD, 4, 4},
    {NL80211_ATTR_BEACON_HEAD, 0, 2304},
    {NL80211_ATTR_BEACON_TAIL, 0, 2304},
    {NL80211_ATTR_PROBE_RESP, 0, 2304},
    {NL80211_ATTR_IE_PROBE_RESP, 0, 2304},
    {NL80211_ATTR_IE_ASSOC_RESP, 0, 2304},
    {NL80211_ATTR_HIDDEN_SSID, 4, 4},
    {NL80211_ATTR_STA_AID, 2, 2},
    {NL80211_ATTR_STA_LISTEN_INTERVAL, 2, 2},
    {NL80211_ATTR_STA_CAPABILITY, 2, 2},
    {NL80211_ATTR_STA_SUPPORTED_RATES, 1, 32},
    {NL80211_ATTR_STA_VLAN, 4, 4},
    {NL80211_ATTR_BSS_CTS_PROT, 1, 1},
    {NL80211_ATTR_BSS_SHORT_PREAMBLE, 1, 1},
    {NL80211_ATTR_BSS_SHORT_SLOT_TIME, 1, 1},
    {NL80211_ATTR_BSS_HT_OPMODE, 2, 2},
    {NL80211_ATTR_BSS_BASIC_RATES, 0, 32},
    {NL80211_ATTR_AP_ISOLATE, 1, 1},
    {NL80211_ATTR_WIPHY_RTS_THRESHOLD, 4, 4},
    {NL80211_ATTR_WIPHY_FRAG_THRESHOLD, 4, 4},
    {NL80211_ATTR_WIPHY_RETRY_SHORT, 1, 1},
    {NL80211_ATTR_WIPHY_RETRY_LONG, 1, 1},
    {NL80211_ATTR_MGMT_SUBTYPE, 1, 1},
    {NL80211_ATTR_INACTIVITY_TIMEOUT, 2, 2},
    {NL80211_ATTR_SMPS_MODE, 1, 1},
    {NL80211_ATTR_P2P_CTWINDOW, 1, 1},
    {NL80211_ATTR_HT_CAPABILITY, 26, 26},
    {NL80211_ATTR_VENDOR_ID, 4, 4},
    {NL80211_ATTR_VENDOR_SUBCMD, 4, 4},
    {NL80211_ATTR_VHT_CAPABILITY, 12, 12},
};

// Each attribute is checked against every policy entry of its type, and a type with no entry
// always passes. For example, a 5-byte MAC or an empty SSID fails, while a 2304-byte IE passes.
// Repeated attributes are each checked on their own.
bool withinPolicy(const Attrs &attrs) {
    for (const auto &a : attrs.list)
        for (const auto &p : policies)
            if (p.type == a.type && (a.len < p.min || (p.max != Any && a.len > p.max))) return false;
    return true;
}

} // namespace

// Traces the request, refuses commands in the first radio's refused list, checks the policy, then
// routes by command. Most cases reject the do/dump form they do not take with -EOPNOTSUPP. Returns
// 0 or a negative errno, with replies left in out.
int Sim::dispatch(const Request &r, uint32_t port, std::vector<Builder> &out, bool &dump) {
    if (links_.trace)
        links_.trace(std::string(dump ? "dump " : "do ") + commandName(r.cmd) + " from " +
                     std::to_string(port));
    // The refused list here, and the commands list in the fallback below, come from radios[0] for
    // every request, whichever radio the request names.
    const Radio &r0 = radios[0];
    if (contains(r0.refused, r.cmd)) return -EOPNOTSUPP;
    if (!withinPolicy(r.attrs)) return -EINVAL;
    switch (r.cmd) {
    case NL80211_CMD_GET_PROTOCOL_FEATURES: {
        if (dump) return -EOPNOTSUPP;
        // Split dumps are advertised only when every radio has split set.
        bool split = true;
        for (auto &x : radios)
            split = split && x.split;
        Builder b = msg(NL80211_CMD_GET_PROTOCOL_FEATURES, &r, port);
        b.u32(NL80211_ATTR_PROTOCOL_FEATURES, split ? NL80211_PROTOCOL_FEATURE_SPLIT_WIPHY_DUMP : 0);
        out.push_back(std::move(b));
        return 0;
    }
    case NL80211_CMD_GET_WIPHY: {
        bool split = r.attrs.has(NL80211_ATTR_SPLIT_WIPHY_DUMP);
        // A single GET_WIPHY always gets the unsplit form, even if SPLIT_WIPHY_DUMP is present.
        if (!dump) {
            int err;
            Radio *rad = radioOf(r.attrs, nullptr, err);
            if (!rad) return err;
            wiphyMessages(*rad, &r, port, false, out, 0);
            return 0;
        }
        Radio *only = nullptr;
        // A dump is narrowed to one radio only in split mode and only when a wiphy, ifindex or
        // wdev is named. A radio's messages are split only when the request asks for it and that
        // radio has split.
        if (split && (r.attrs.has(NL80211_ATTR_WIPHY) || r.attrs.has(NL80211_ATTR_IFINDEX) ||
                      r.attrs.has(NL80211_ATTR_WDEV))) {
            int err;
            only = radioOf(r.attrs, nullptr, err);
            if (!only) return err;
        }
        for (auto &rad : radios)
            if (!only || only == &rad) wiphyMessages(rad, &r, port, split && rad.split, out, NLM_F_MULTI);
        return 0;
    }
    case NL80211_CMD_GET_INTERFACE:
    case NL80211_CMD_SET_INTERFACE:
    case NL80211_CMD_NEW_INTERFACE:
    case NL80211_CMD_DEL_INTERFACE:
        if (dump && r.cmd != NL80211_CMD_GET_INTERFACE) return -EOPNOTSUPP;
        return cmdInterface(r, port, r.cmd, out, dump);
    case NL80211_CMD_TRIGGER_SCAN:
    case NL80211_CMD_ABORT_SCAN:
    case NL80211_CMD_GET_SCAN:
    case NL80211_CMD_GET_SURVEY:
        // TRIGGER_SCAN and ABORT_SCAN must be do requests, and GET_SCAN and GET_SURVEY must be
        // dumps. Any other combination gives -EOPNOTSUPP.
        if (dump != (r.cmd == NL80211_CMD_GET_SCAN || r.cmd == NL80211_CMD_GET_SURVEY)) return -EOPNOTSUPP;
        return cmdScan(r, port, r.cmd, out, dump);
    case NL80211_CMD_START_SCHED_SCAN:
    case NL80211_CMD_STOP_SCHED_SCAN:
        if (dump) return -EOPNOTSUPP;
        return cmdSched(r, port, r.cmd);
    // SET_CQM also appears in tracedCommands, but this case returns first, so cmdCqm always
    // handles it. The same holds for UNEXPECTED_FRAME and FRAME_WAIT_CANCEL below.
    case NL80211_CMD_SET_CQM:
        if (dump) return -EOPNOTSUPP;
        return cmdCqm(r);
    case NL80211_CMD_AUTHENTICATE:
    case NL80211_CMD_ASSOCIATE:
    case NL80211_CMD_CONNECT:
    case NL80211_CMD_DEAUTHENTICATE:
    case NL80211_CMD_DISASSOCIATE:
    case NL80211_CMD_DISCONNECT:
        if (dump) return -EOPNOTSUPP;
        return cmdMlme(r, port, r.cmd, out);
    case NL80211_CMD_NEW_KEY:
    case NL80211_CMD_DEL_KEY:
    case NL80211_CMD_SET_KEY:
    case NL80211_CMD_GET_KEY:
        if (dump) return -EOPNOTSUPP;
        // Key changes also go through airKeyTrace with their result. GET_KEY does not.
        if (r.cmd != NL80211_CMD_GET_KEY) {
            int err = cmdKey(r, r.cmd, out, port);
            airKeyTrace(r, err);
            return err;
        }
        return cmdKey(r, r.cmd, out, port);
    case NL80211_CMD_GET_STATION:
    case NL80211_CMD_SET_STATION:
        if (dump && r.cmd != NL80211_CMD_GET_STATION) return -EOPNOTSUPP;
        return cmdStation(r, port, r.cmd, out, dump);
    case NL80211_CMD_NEW_STATION:
    case NL80211_CMD_DEL_STATION: {
        // The station table of an AP interface; on others as before (traced or refused).
        if (dump) return -EOPNOTSUPP;
        int err;
        Iface *i = ifaceOf(r.attrs, err);
        // On an AP-type interface the station table handles these commands. Otherwise, including
        // when ifaceOf fails, they fall through to the traced-command path after the switch.
        if (i && isApType(i->type)) return cmdStation(r, port, r.cmd, out, dump);
        break;
    }
    case NL80211_CMD_START_AP:
    case NL80211_CMD_SET_BEACON:
    case NL80211_CMD_STOP_AP:
    case NL80211_CMD_SET_BSS:
        if (dump) return -EOPNOTSUPP;
        return cmdAp(r, r.cmd);
    case NL80211_CMD_SET_WIPHY:
        if (dump) return -EOPNOTSUPP;
        return cmdWiphy(r);
    case NL80211_CMD_CHANNEL_SWITCH:
        if (dump) return -EOPNOTSUPP;
        return cmdChannelSwitch(r);
    case NL80211_CMD_RADAR_DETECT:
        if (dump) return -EOPNOTSUPP;
        return cmdRadarDetect(r);
    case NL80211_CMD_PROBE_CLIENT:
        if (dump) return -EOPNOTSUPP;
        return cmdProbeClient(r, port, out);
    case NL80211_CMD_ADD_TX_TS:
    case NL80211_CMD_DEL_TX_TS:
        if (dump) return -EOPNOTSUPP;
        return cmdTxTs(r, static_cast<uint8_t>(r.cmd));
    case NL80211_CMD_UNEXPECTED_FRAME:
        if (dump) return -EOPNOTSUPP;
        return cmdUnexpected(r, port);
    case NL80211_CMD_REGISTER_FRAME:
    case NL80211_CMD_FRAME:
        if (dump) return -EOPNOTSUPP;
        return cmdFrame(r, port, r.cmd, out);
    case NL80211_CMD_REMAIN_ON_CHANNEL:
    case NL80211_CMD_CANCEL_REMAIN_ON_CHANNEL:
    case NL80211_CMD_FRAME_WAIT_CANCEL:
    case NL80211_CMD_START_P2P_DEVICE:
    case NL80211_CMD_STOP_P2P_DEVICE:
        if (dump) return -EOPNOTSUPP;
        return cmdRoc(r, port, r.cmd, out);
    case NL80211_CMD_GET_REG:
    case NL80211_CMD_REQ_SET_REG:
        if (dump && r.cmd != NL80211_CMD_GET_REG) return -EOPNOTSUPP;
        return cmdReg(r, port, r.cmd, out);
    case NL80211_CMD_VENDOR:
        if (dump) return -EOPNOTSUPP;
        return cmdVendor(r, port, out);
    case NL80211_CMD_SET_WOWLAN:
    case NL80211_CMD_GET_WOWLAN:
        if (dump) return -EOPNOTSUPP;
        return cmdWowlan(r, port, r.cmd, out);
    default:
        break;
    }
    // Commands without a handler accept only do requests. They succeed, with just a trace line,
    // when they are in tracedCommands or in the first radio's commands. If an interface is named,
    // it must exist. Any other command gives -EOPNOTSUPP.
    if (dump) return -EOPNOTSUPP;
    bool traced =
        std::find(std::begin(tracedCommands), std::end(tracedCommands), r.cmd) != std::end(tracedCommands);
    if (traced || contains(r0.commands, r.cmd)) {
        if (r.attrs.has(NL80211_ATTR_IFINDEX) || r.attrs.has(NL80211_ATTR_WDEV)) {
            int err;
            if (!ifaceOf(r.attrs, err)) return err;
        }
        if (links_.trace) links_.trace("traced " + commandName(r.cmd));
        return 0;
    }
    return -EOPNOTSUPP;
}

} // namespace nlsim
