/*
 * Replaces the nl80211 back end's netlink sockets and interface calls with an in-process kernel
 * that tests script and inspect. Kernel::install stores the seam's table as real_io and sets
 * fake_io, whose k_* functions all work through the one Kernel held in kernel. Each message passed
 * to k_send is decoded into a Sent record and checked against scripted per-command errors. It is
 * then offered to the test's respond hook, or else answered by Kernel::answer. Replies are queued
 * per fd, and an eventfd counter makes the fd readable until k_recv drains the queue. Supplicant
 * events go through observer into collected, with payload pointers copied into owned vectors.
 */
#include "nl80211_fake.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/genetlink.h>
#include <netlink/attr.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace nlfake {

namespace {

// Every k_* function dereferences this pointer, so the fake io table works only between
// Kernel::install and that Kernel's destruction.
Kernel *kernel = nullptr;
std::vector<Event> collected;

// An eventfd stands in for a netlink socket. Its counter is nonzero exactly while replies wait,
// which is what makes the event loop see it readable. The fd is kept in fds so the Kernel
// destructor closes it.
int k_open() {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    kernel->fds.push_back(fd);
    return fd;
}
// Drops any replies still queued for the fd and its joined groups before closing it.
void k_close(int fd) {
    kernel->queues.erase(fd);
    kernel->joined.erase(fd);
    close(fd);
}
// Copies the whole message and reads the netlink header and generic-netlink command from it. This
// requires len to cover both headers. Every attribute up to NL80211_ATTR_MAX is stored by type. If
// parsing fails, attrs stays empty but the record is still kept.
int k_send(int fd, const void *buf, size_t len) {
    Sent s{};
    s.fd = fd;
    s.bytes.assign(static_cast<const uint8_t *>(buf), static_cast<const uint8_t *>(buf) + len);
    auto *nlh = reinterpret_cast<nlmsghdr *>(s.bytes.data());
    s.type = nlh->nlmsg_type;
    s.flags = nlh->nlmsg_flags;
    auto *g = static_cast<genlmsghdr *>(nlmsg_data(nlh));
    s.cmd = g->cmd;
    nlattr *tb[NL80211_ATTR_MAX + 1];
    if (genlmsg_parse(nlh, 0, tb, NL80211_ATTR_MAX, nullptr) == 0) {
        for (int i = 0; i <= NL80211_ATTR_MAX; i++)
            if (tb[i]) {
                auto *p = static_cast<const uint8_t *>(nla_data(tb[i]));
                s.attrs[i].assign(p, p + nla_len(tb[i]));
            }
    }
    kernel->sent.push_back(s);
    // Scripted errors are keyed by command and consumed one per send, but only for nl80211-family
    // messages. A queued 0 is consumed and then falls through to the normal answer. A nonzero
    // value produces only an error ack. The send itself always reports 0.
    const Sent &req = kernel->sent.back();
    auto it = kernel->errors.find(req.cmd);
    if (req.type == FamilyId && it != kernel->errors.end() && !it->second.empty()) {
        int err = it->second.front();
        it->second.pop_front();
        if (err) {
            kernel->push_ack(fd, req, err);
            return 0;
        }
    }
    // A respond hook returning true claims the request, and the default answer is skipped.
    if (kernel->respond && kernel->respond(*kernel, req)) return 0;
    kernel->answer(req);
    return 0;
}
// Pops one reply. When that empties the queue, the eventfd is read, which resets its counter to 0.
// For example, two pushes raise it to 2, and one read after the second pop clears it. A reply
// larger than len is dropped and reported as -EMSGSIZE.
ssize_t k_recv(int fd, void *buf, size_t len) {
    auto &q = kernel->queues[fd];
    if (q.empty()) return -EAGAIN;
    std::vector<uint8_t> d = q.front();
    q.pop_front();
    if (q.empty()) {
        uint64_t n;
        (void)!read(fd, &n, sizeof(n));
    }
    if (d.size() > len) return -EMSGSIZE;
    memcpy(buf, d.data(), d.size());
    return static_cast<ssize_t>(d.size());
}
// Only records the joined groups per fd. Nothing is ever delivered by group.
int k_join(int fd, int group) {
    kernel->joined[fd].push_back(group);
    return 0;
}
// Gives each fd a distinct port id, 1000 plus the fd.
uint32_t k_port(int fd) {
    return 1000 + static_cast<uint32_t>(fd);
}
int k_nonblock(int, int) {
    return 0;
}
// Unknown names get index 0. The constructor gives wlan0 index 7.
unsigned int k_index(const char *name) {
    auto it = kernel->index.find(name);
    return it == kernel->index.end() ? 0 : it->second;
}
// Both up calls refuse names missing from index with -ENODEV. Otherwise they read or write up by
// name.
int k_set_up(const char *name, int up) {
    if (!kernel->index.count(name)) return -ENODEV;
    kernel->up[name] = up != 0;
    return 0;
}
int k_is_up(const char *name) {
    if (!kernel->index.count(name)) return -ENODEV;
    return kernel->up[name] ? 1 : 0;
}
// The MAC calls accept any name present in index, but all names share the single radio.addr.
int k_get_mac(const char *name, uint8_t *addr) {
    if (!kernel->index.count(name)) return -1;
    memcpy(addr, kernel->radio.addr, 6);
    return 0;
}
int k_set_mac(const char *name, const uint8_t *addr) {
    if (!kernel->index.count(name)) return -1;
    memcpy(kernel->radio.addr, addr, 6);
    return 0;
}
// Records each linkmode/operstate pair in call order.
int k_oper(netlink_data *, int, int linkmode, int operstate) {
    kernel->opers.emplace_back(linkmode, operstate);
    return 0;
}
// Counts sleeps without waiting, so tests run at full speed.
void k_sleep(int) {
    kernel->sleeps++;
}

// Records the interface name and all size bytes, not just the text. An empty result queue returns
// 0 and leaves the buffer untouched. The answer is copied with its NUL only when the result is at
// least 0, the answer is nonempty, and size exceeds its length. A 14-character answer therefore
// needs a buffer of at least 15 bytes.
int k_private_cmd(const char *ifname, void *buf, size_t size) {
    const auto *p = static_cast<const uint8_t *>(buf);
    kernel->private_cmds.push_back({ifname, std::vector<uint8_t>(p, p + size)});
    if (kernel->private_results.empty()) return 0;
    const int r = kernel->private_results.front();
    kernel->private_results.pop_front();
    // A scripted answer text replaces the buffer's contents on success.
    if (r >= 0 && !kernel->private_answer.empty() && kernel->private_answer.size() < size)
        memcpy(buf, kernel->private_answer.c_str(), kernel->private_answer.size() + 1);
    return r;
}

// The seam's own calls, for what the stand-in leaves to the kernel.
const nl80211_io_ops *real_io = nullptr;

// Each call records its fd. With no scripted result, the call goes to the table saved by install.
int k_attach_filter(int fd, const sock_fprog *prog) {
    kernel->filter_fds.push_back(fd);
    if (kernel->filter_results.empty()) return real_io->attach_filter(fd, prog);
    const int r = kernel->filter_results.front();
    kernel->filter_results.pop_front();
    return r;
}

// Positional initializer, so the order must follow the field order of nl80211_io_ops.
const nl80211_io_ops fake_io = {k_open,     k_close, k_send,        k_recv,         k_join,    k_port,
                                k_nonblock, k_index, k_set_up,      k_is_up,        k_get_mac, k_set_mac,
                                k_oper,     k_sleep, k_private_cmd, k_attach_filter};

// The struct copy keeps only the pointers inside data, which point into the caller's memory. The
// switch therefore copies the bytes those pointers refer to into e's own vectors before the caller
// can free them. Addresses are taken as 6 bytes. Null pointers are checked only for the deauth,
// assoc and reject fields.
void observer(void *ctx, wpa_event_type type, const wpa_event_data *data) {
    Event e{};
    e.type = type;
    e.ctx = ctx;
    e.has_data = data != nullptr;
    if (data) e.data = *data;
    if (data) {
        switch (type) {
        case EVENT_SCAN_RESULTS:
            for (size_t i = 0; i < data->scan_info.num_ssids; i++)
                e.ssids.emplace_back(data->scan_info.ssids[i].ssid,
                                     data->scan_info.ssids[i].ssid + data->scan_info.ssids[i].ssid_len);
            e.freqs.assign(data->scan_info.freqs, data->scan_info.freqs + data->scan_info.num_freqs);
            break;
        case EVENT_DEAUTH:
        case EVENT_DISASSOC:
            if (data->deauth_info.addr) e.addr.assign(data->deauth_info.addr, data->deauth_info.addr + 6);
            if (data->deauth_info.ie)
                e.ies.assign(data->deauth_info.ie, data->deauth_info.ie + data->deauth_info.ie_len);
            break;
        case EVENT_AUTH:
            e.ies.assign(data->auth.ies, data->auth.ies + data->auth.ies_len);
            break;
        case EVENT_ASSOC:
            if (data->assoc_info.resp_ies)
                e.ies.assign(data->assoc_info.resp_ies,
                             data->assoc_info.resp_ies + data->assoc_info.resp_ies_len);
            break;
        case EVENT_ASSOC_REJECT:
            if (data->assoc_reject.bssid)
                e.addr.assign(data->assoc_reject.bssid, data->assoc_reject.bssid + 6);
            break;
        case EVENT_RX_MGMT:
            e.ies.assign(data->rx_mgmt.frame, data->rx_mgmt.frame + data->rx_mgmt.frame_len);
            break;
        case EVENT_TX_STATUS:
            e.ies.assign(data->tx_status.data, data->tx_status.data + data->tx_status.data_len);
            break;
        default:
            break;
        }
    }
    collected.push_back(std::move(e));
}

// Writes channels from..to-1, clamped to the channel count. Each channel's nest type is its index
// i, so a second call starting at half continues the numbering. Radar channels get a usable DFS
// state and a CAC time of 60000. Rates go out only when with_rates is set.
void put_band(nl_msg *msg, const Band &b, size_t from, size_t to, bool with_rates) {
    nlattr *band = nla_nest_start(msg, b.index);
    if (b.ht_capa) nla_put_u16(msg, NL80211_BAND_ATTR_HT_CAPA, b.ht_capa);
    if (b.vht_capa) nla_put_u32(msg, NL80211_BAND_ATTR_VHT_CAPA, b.vht_capa);
    nlattr *freqs = nla_nest_start(msg, NL80211_BAND_ATTR_FREQS);
    for (size_t i = from; i < to && i < b.channels.size(); i++) {
        nlattr *f = nla_nest_start(msg, static_cast<int>(i));
        nla_put_u32(msg, NL80211_FREQUENCY_ATTR_FREQ, b.channels[i].freq);
        if (b.channels[i].radar) {
            nla_put_flag(msg, NL80211_FREQUENCY_ATTR_RADAR);
            nla_put_u32(msg, NL80211_FREQUENCY_ATTR_DFS_STATE, NL80211_DFS_USABLE);
            nla_put_u32(msg, NL80211_FREQUENCY_ATTR_DFS_CAC_TIME, 60000);
        }
        if (b.channels[i].disabled) nla_put_flag(msg, NL80211_FREQUENCY_ATTR_DISABLED);
        nla_nest_end(msg, f);
    }
    nla_nest_end(msg, freqs);
    if (with_rates) {
        nlattr *rates = nla_nest_start(msg, NL80211_BAND_ATTR_RATES);
        for (size_t i = 0; i < b.rates.size(); i++) {
            nlattr *r = nla_nest_start(msg, static_cast<int>(i));
            nla_put_u32(msg, NL80211_BITRATE_ATTR_RATE, b.rates[i]);
            nla_nest_end(msg, r);
        }
        nla_nest_end(msg, rates);
    }
    nla_nest_end(msg, band);
}

// Every message carries this head, so the pieces of a split dump all name wiphy 0.
void put_wiphy_head(nl_msg *msg) {
    nla_put_u32(msg, NL80211_ATTR_WIPHY, 0);
    nla_put_string(msg, NL80211_ATTR_WIPHY_NAME, "phy0");
    nla_put_u32(msg, NL80211_ATTR_GENERATION, 1);
}

// Supported commands are numbered from 1 in the order present. With auth and connect set,
// AUTHENTICATE is 1, CONNECT 2 and TRIGGER_SCAN 3. TRIGGER_SCAN is always listed. The cipher
// attribute takes 4 bytes per suite. The extended-capability mask is sent only together with a
// nonempty capability.
void put_wiphy_capa(nl_msg *msg, const Radio &r) {
    nla_put_u8(msg, NL80211_ATTR_MAX_NUM_SCAN_SSIDS, r.max_scan_ssids);
    nlattr *types = nla_nest_start(msg, NL80211_ATTR_SUPPORTED_IFTYPES);
    nla_put_flag(msg, NL80211_IFTYPE_STATION);
    nla_put_flag(msg, NL80211_IFTYPE_AP);
    nla_put_flag(msg, NL80211_IFTYPE_MONITOR);
    nla_nest_end(msg, types);
    nlattr *cmds = nla_nest_start(msg, NL80211_ATTR_SUPPORTED_COMMANDS);
    int i = 0;
    if (r.auth) nla_put_u32(msg, ++i, NL80211_CMD_AUTHENTICATE);
    if (r.connect) nla_put_u32(msg, ++i, NL80211_CMD_CONNECT);
    nla_put_u32(msg, ++i, NL80211_CMD_TRIGGER_SCAN);
    if (r.probe_client_tx_status) nla_put_u32(msg, ++i, NL80211_CMD_PROBE_CLIENT);
    nla_nest_end(msg, cmds);
    if (r.device_ap_sme) nla_put_flag(msg, NL80211_ATTR_DEVICE_AP_SME);
    if (r.sched_plans) {
        nla_put_u32(msg, NL80211_ATTR_MAX_NUM_SCHED_SCAN_PLANS, r.sched_plans);
        nla_put_u32(msg, NL80211_ATTR_MAX_SCAN_PLAN_INTERVAL, r.sched_interval);
        nla_put_u32(msg, NL80211_ATTR_MAX_SCAN_PLAN_ITERATIONS, r.sched_iterations);
    }
    if (r.max_match_sets) nla_put_u8(msg, NL80211_ATTR_MAX_MATCH_SETS, r.max_match_sets);
    if (r.probe_client_tx_status) nla_put_u32(msg, NL80211_ATTR_FEATURE_FLAGS, NL80211_FEATURE_SK_TX_STATUS);
    nla_put(msg, NL80211_ATTR_CIPHER_SUITES, static_cast<int>(r.ciphers.size() * 4), r.ciphers.data());
    if (r.probe_resp_offload) nla_put_u32(msg, NL80211_ATTR_PROBE_RESP_OFFLOAD, *r.probe_resp_offload);
    if (!r.ext_capa.empty()) {
        nla_put(msg, NL80211_ATTR_EXT_CAPA, static_cast<int>(r.ext_capa.size()), r.ext_capa.data());
        nla_put(msg, NL80211_ATTR_EXT_CAPA_MASK, static_cast<int>(r.ext_capa_mask.size()),
                r.ext_capa_mask.data());
    }
}

} // namespace

// The 2.4 GHz channels 1 to 13 sit at 2407 + 5·ch, from 2412 to 2472. The 5 GHz list has 8 + 12 +
// 5 = 25 channels at 5000 + 5·ch, so ch36 is 5180. Channels 52 through 144 get their second value
// set true.
Radio default_radio() {
    Radio r;
    Band b24{NL80211_BAND_2GHZ, 0x2, 0, {}, {10, 20, 55, 110, 60, 90, 120, 180, 240, 360, 480, 540}};
    for (int ch = 1; ch <= 13; ch++)
        b24.channels.push_back({static_cast<uint32_t>(2407 + 5 * ch)});
    Band b5{NL80211_BAND_5GHZ, 0x2, 0x1, {}, {60, 90, 120, 180, 240, 360, 480, 540}};
    std::vector<int> chans;
    for (int ch = 36; ch <= 64; ch += 4)
        chans.push_back(ch);
    for (int ch = 100; ch <= 144; ch += 4)
        chans.push_back(ch);
    for (int ch = 149; ch <= 165; ch += 4)
        chans.push_back(ch);
    for (int ch : chans)
        b5.channels.push_back({static_cast<uint32_t>(5000 + 5 * ch), ch >= 52 && ch <= 144});
    r.bands = {b24, b5};
    return r;
}

// Returns null when the request had no attribute of that type.
const std::vector<uint8_t> *Sent::attr(int type) const {
    auto it = attrs.find(type);
    return it == attrs.end() ? nullptr : &it->second;
}
// The integer readers return 0 for a missing or too-short attribute, so absent and zero look the
// same. Bytes are copied in host order.
uint32_t Sent::u32(int type) const {
    const auto *a = attr(type);
    uint32_t v = 0;
    if (a && a->size() >= 4) memcpy(&v, a->data(), 4);
    return v;
}
uint16_t Sent::u16(int type) const {
    const auto *a = attr(type);
    uint16_t v = 0;
    if (a && a->size() >= 2) memcpy(&v, a->data(), 2);
    return v;
}
uint8_t Sent::u8(int type) const {
    const auto *a = attr(type);
    return a && !a->empty() ? (*a)[0] : 0;
}

// Builds a generic-netlink message with port 0, sequence 0 and version 1. Its 64 KiB buffer is
// freed with the Reply.
Reply::Reply(uint8_t cmd, int family, int flags) {
    msg = nlmsg_alloc_size(65536);
    genlmsg_put(msg, 0, 0, family, 0, flags, cmd, 1);
}
Reply::~Reply() {
    nlmsg_free(msg);
}
Reply &Reply::u8(int type, uint8_t v) {
    nla_put_u8(msg, type, v);
    return *this;
}
Reply &Reply::u16(int type, uint16_t v) {
    nla_put_u16(msg, type, v);
    return *this;
}
Reply &Reply::u32(int type, uint32_t v) {
    nla_put_u32(msg, type, v);
    return *this;
}
Reply &Reply::u64(int type, uint64_t v) {
    nla_put_u64(msg, type, v);
    return *this;
}
Reply &Reply::flag(int type) {
    nla_put_flag(msg, type);
    return *this;
}
Reply &Reply::data(int type, const void *p, size_t len) {
    nla_put(msg, type, static_cast<int>(len), p);
    return *this;
}
// Copies nlmsg_len bytes, so the result can be pushed after the Reply is destroyed.
std::vector<uint8_t> Reply::bytes() const {
    nlmsghdr *h = nlmsg_hdr(msg);
    auto *p = reinterpret_cast<const uint8_t *>(h);
    return {p, p + h->nlmsg_len};
}

// wlan0 starts with index 7 and down.
Kernel::Kernel() : radio(default_radio()) {
    index["wlan0"] = 7;
    up["wlan0"] = false;
}

// Resets the io seam and releases the global pointer only if this Kernel is the installed one.
// Every fd opened through k_open is closed.
Kernel::~Kernel() {
    nl80211_io_set(nullptr);
    if (kernel == this) kernel = nullptr;
    for (int fd : fds)
        close(fd);
}

// The seam is cleared before nl80211_io() is read, so real_io is taken with no override in place.
// Only then is fake_io set.
void Kernel::install() {
    kernel = this;
    nl80211_io_set(nullptr);
    real_io = nl80211_io();
    nl80211_io_set(&fake_io);
}

Kernel *current() {
    return kernel;
}

// Queues the reply and adds 1 to the eventfd counter.
void Kernel::push(int fd, const std::vector<uint8_t> &bytes) {
    queues[fd].push_back(bytes);
    uint64_t one = 1;
    (void)!write(fd, &one, sizeof(one)); // readable for the event loop
}

// Builds an NLMSG_ERROR carrying error, where 0 is a plain ack. It echoes only the request's
// header, which NLM_F_CAPPED declares. The sequence number is copied so the back end can match the
// answer to its request.
void Kernel::push_ack(int fd, const Sent &req, int error) {
    std::vector<uint8_t> b(NLMSG_HDRLEN + sizeof(nlmsgerr));
    auto *h = reinterpret_cast<nlmsghdr *>(b.data());
    h->nlmsg_len = static_cast<uint32_t>(b.size());
    h->nlmsg_type = NLMSG_ERROR;
    h->nlmsg_flags = NLM_F_CAPPED;
    // Numbered as the request, as the kernel numbers its answers.
    h->nlmsg_seq = reinterpret_cast<const nlmsghdr *>(req.bytes.data())->nlmsg_seq;
    auto *e = static_cast<nlmsgerr *>(nlmsg_data(h));
    e->error = error;
    memcpy(&e->msg, req.bytes.data(), sizeof(nlmsghdr));
    push(fd, b);
}

// Ends a dump. The 4-byte payload is zero because the vector is zero-initialized.
void Kernel::push_done(int fd, const Sent &req) {
    std::vector<uint8_t> b(NLMSG_HDRLEN + 4);
    auto *h = reinterpret_cast<nlmsghdr *>(b.data());
    h->nlmsg_len = static_cast<uint32_t>(b.size());
    h->nlmsg_type = NLMSG_DONE;
    h->nlmsg_flags = NLM_F_MULTI;
    h->nlmsg_seq = reinterpret_cast<const nlmsghdr *>(req.bytes.data())->nlmsg_seq;
    push(fd, b);
}

// Family lookups succeed only for the name "nl80211" when radio.family is set, and anything else
// gets -ENOENT. A successful lookup returns the family id and its multicast groups, numbered from
// 1. The config and vendor groups are always listed, and the others only when their radio switch
// is on.
void Kernel::answer(const Sent &req) {
    int fd = req.fd;
    bool dump = (req.flags & NLM_F_DUMP) == NLM_F_DUMP;
    if (req.type == GENL_ID_CTRL) {
        // The family and its groups.
        nlattr *tb[CTRL_ATTR_MAX + 1];
        auto *nlh = reinterpret_cast<nlmsghdr *>(const_cast<uint8_t *>(req.bytes.data()));
        genlmsg_parse(nlh, 0, tb, CTRL_ATTR_MAX, nullptr);
        std::string name = tb[CTRL_ATTR_FAMILY_NAME] ? nla_get_string(tb[CTRL_ATTR_FAMILY_NAME]) : "";
        if (name != "nl80211" || !radio.family) {
            push_ack(fd, req, -ENOENT);
            return;
        }
        Reply r(CTRL_CMD_NEWFAMILY, GENL_ID_CTRL);
        r.u16(CTRL_ATTR_FAMILY_ID, FamilyId);
        nlattr *groups = nla_nest_start(r.msg, CTRL_ATTR_MCAST_GROUPS);
        int i = 0;
        auto group = [&](const char *n, int id) {
            nlattr *g = nla_nest_start(r.msg, ++i);
            nla_put_string(r.msg, CTRL_ATTR_MCAST_GRP_NAME, n);
            nla_put_u32(r.msg, CTRL_ATTR_MCAST_GRP_ID, static_cast<uint32_t>(id));
            nla_nest_end(r.msg, g);
        };
        group("config", 4);
        if (radio.scan_group) group("scan", GroupScan);
        if (radio.regulatory_group) group("regulatory", GroupRegulatory);
        if (radio.mlme_group) group("mlme", GroupMlme);
        group("vendor", 8);
        nla_nest_end(r.msg, groups);
        push(fd, r.bytes());
        push_ack(fd, req, 0);
        return;
    }
    switch (req.cmd) {
    // The split-dump feature is announced only when radio.split is set.
    case NL80211_CMD_GET_PROTOCOL_FEATURES: {
        Reply r(req.cmd);
        r.u32(NL80211_ATTR_PROTOCOL_FEATURES, radio.split ? NL80211_PROTOCOL_FEATURE_SPLIT_WIPHY_DUMP : 0);
        push(fd, r.bytes());
        push_ack(fd, req, 0);
        return;
    }
    case NL80211_CMD_GET_WIPHY: {
        // The split form needs both the dump flag and the split attribute. It sends capabilities
        // first, then two messages per band. For 13 channels, half is 6: channels 0 to 5 go
        // without rates, and 6 to 12 go with them. A split dump ends with DONE rather than an ack.
        if (dump && req.has(NL80211_ATTR_SPLIT_WIPHY_DUMP)) {
            {
                Reply r(NL80211_CMD_NEW_WIPHY, FamilyId, NLM_F_MULTI);
                put_wiphy_head(r.msg);
                put_wiphy_capa(r.msg, radio);
                push(fd, r.bytes());
            }
            // A band a message; a band's channels over two messages, the rates with the last.
            for (const Band &b : radio.bands) {
                size_t half = b.channels.size() / 2;
                Reply r1(NL80211_CMD_NEW_WIPHY, FamilyId, NLM_F_MULTI);
                put_wiphy_head(r1.msg);
                nlattr *bands = nla_nest_start(r1.msg, NL80211_ATTR_WIPHY_BANDS);
                put_band(r1.msg, b, 0, half, false);
                nla_nest_end(r1.msg, bands);
                push(fd, r1.bytes());
                Reply r2(NL80211_CMD_NEW_WIPHY, FamilyId, NLM_F_MULTI);
                put_wiphy_head(r2.msg);
                bands = nla_nest_start(r2.msg, NL80211_ATTR_WIPHY_BANDS);
                put_band(r2.msg, b, half, b.channels.size(), true);
                nla_nest_end(r2.msg, bands);
                push(fd, r2.bytes());
            }
            push_done(fd, req);
        } else {
            // Otherwise one message carries capabilities and every band in full, followed by an
            // ack.
            Reply r(NL80211_CMD_NEW_WIPHY);
            put_wiphy_head(r.msg);
            put_wiphy_capa(r.msg, radio);
            nlattr *bands = nla_nest_start(r.msg, NL80211_ATTR_WIPHY_BANDS);
            for (const Band &b : radio.bands)
                put_band(r.msg, b, 0, b.channels.size(), true);
            nla_nest_end(r.msg, bands);
            push(fd, r.bytes());
            push_ack(fd, req, 0);
        }
        return;
    }
    // The alpha2 is always "DE" with its NUL, 3 bytes, whatever radio.rules holds. The rules are
    // numbered from 1.
    case NL80211_CMD_GET_REG: {
        Reply r(NL80211_CMD_GET_REG);
        r.data(NL80211_ATTR_REG_ALPHA2, "DE", 3);
        nlattr *rules = nla_nest_start(r.msg, NL80211_ATTR_REG_RULES);
        int i = 0;
        for (const RegRule &rule : radio.rules) {
            nlattr *n = nla_nest_start(r.msg, ++i);
            nla_put_u32(r.msg, NL80211_ATTR_FREQ_RANGE_START, rule.start_khz);
            nla_put_u32(r.msg, NL80211_ATTR_FREQ_RANGE_END, rule.end_khz);
            nla_put_u32(r.msg, NL80211_ATTR_FREQ_RANGE_MAX_BW, rule.max_bw_khz);
            nla_put_u32(r.msg, NL80211_ATTR_POWER_RULE_MAX_EIRP, rule.eirp);
            nla_nest_end(r.msg, n);
        }
        nla_nest_end(r.msg, rules);
        push(fd, r.bytes());
        push_ack(fd, req, 0);
        return;
    }
    // Reports ifindex 7, matching wlan0's index, and the type last stored by SET_INTERFACE.
    case NL80211_CMD_GET_INTERFACE: {
        Reply r(NL80211_CMD_NEW_INTERFACE);
        r.u32(NL80211_ATTR_IFINDEX, 7).u32(NL80211_ATTR_IFTYPE, radio.iftype);
        push(fd, r.bytes());
        push_ack(fd, req, 0);
        return;
    }
    case NL80211_CMD_SET_INTERFACE:
        // A missing type attribute reads as 0 and is stored as such.
        radio.iftype = req.u32(NL80211_ATTR_IFTYPE);
        push_ack(fd, req, 0);
        return;
    // Replays the prepared messages and then DONE, whether or not the request asked for a dump.
    case NL80211_CMD_GET_SCAN:
    case NL80211_CMD_GET_SURVEY:
        for (const auto &m : req.cmd == NL80211_CMD_GET_SCAN ? scan_dump : survey_dump)
            push(fd, m);
        push_done(fd, req);
        return;
    // Unhandled dumps end empty. Other unhandled commands are acked as successful.
    default:
        if (dump)
            push_done(fd, req);
        else
            push_ack(fd, req, 0);
        return;
    }
}

// Keeps only nl80211-family messages, in send order. The pointers point into sent, so they must
// not be kept across further sends.
std::vector<const Sent *> Kernel::of(uint8_t cmd) const {
    std::vector<const Sent *> out;
    for (const Sent &s : sent)
        if (s.type == FamilyId && s.cmd == cmd) out.push_back(&s);
    return out;
}

// Returns the newest match, or null when none was sent.
const Sent *Kernel::last(uint8_t cmd) const {
    auto v = of(cmd);
    return v.empty() ? nullptr : v.back();
}

std::vector<Event> &events() {
    return collected;
}

void observe() {
    collected.clear();
    supplicant_event_set_observer(observer);
}

// Returns copies of the matching events in arrival order.
std::vector<Event> of_type(wpa_event_type t) {
    std::vector<Event> out;
    for (const Event &e : collected)
        if (e.type == t) out.push_back(e);
    return out;
}

// Builds a 24-byte management header followed by the body. The subtype goes in the top nibble of
// the first byte, so subtype 8 gives 0x80. The addresses sit at offsets 4, 10 and 16, and all
// other header bytes stay zero.
std::vector<uint8_t> mgmt_frame(uint8_t subtype, const uint8_t *da, const uint8_t *sa, const uint8_t *bssid,
                                const std::vector<uint8_t> &body) {
    std::vector<uint8_t> f(24 + body.size());
    f[0] = static_cast<uint8_t>(subtype << 4);
    memcpy(&f[4], da, 6);
    memcpy(&f[10], sa, 6);
    memcpy(&f[16], bssid, 6);
    std::copy(body.begin(), body.end(), f.begin() + 24);
    return f;
}

} // namespace nlfake
