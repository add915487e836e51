// The "Bootp" task: the nine states of the DHCP/BOOTP client, the messages it sends in
// each, and how a lease and its options are put into the parameters and onto the
// interface.

#include "net/dhcp_client.h"

#include "core/param.h"
#include "core/ptable.h"
#include "core/sysinfo.h"
#include "core/ticks.h"
#include "net/dhcp_network.h"
#include "net/netif.h"
#include "param_catalogue.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <sched.h>

// Holds an address in network order. parseReply overwrites it only when a reply carries a nonzero
// yiaddr, so a reply without one leaves the earlier value. applyLease and the Renewing check both
// read it.
std::atomic<uint32_t> dhcpOfferedAddress{0};
std::atomic<uint32_t> dhcpServerId{0};
std::atomic<uint32_t> dhcpRelayAddress{0};
std::atomic<uint32_t> dhcpLeaseTime{0};
std::atomic<int64_t> dhcpLeaseStart{0};

namespace {

// "Without limit" of the bound wait when the lease asks for no renewal.
constexpr int64_t ForeverTicks = 0xFFFFFFFFLL;

bool setByDhcp() {
    // The list ends with a null pointer. The result is true when the parameter equals "dhcp" or
    // "bootp".
    static const char *const sources[] = {"dhcp", "bootp", nullptr};
    return p_ip_setby->equalsAny(sources);
}

void setAddressText(StringParam *param, uint32_t address) {
    // A zero address leaves the parameter as it was, so a reply without the option does not clear
    // an earlier value.
    if (address != 0) param->setText(InetAddress::fromIpv4(address).toText(), -1);
}

// Waits of the states, in ticks; the times are seconds of up to 2^25.
int64_t secondsToTicks(uint32_t seconds) {
    // There are 100 ticks to a second, so 3600 s gives 360000 ticks. Even the largest uint32_t
    // times 100 fits in int64_t.
    return static_cast<int64_t>(seconds) * 100;
}

} // namespace

BootpClient::BootpClient(NetInterface &netif, DhcpNetwork *network)
    : Task("Bootp"), iface(&netif), network_(network ? network : makeDhcpNetwork()) {
    uint8_t mac[6] = {};
    iface->getMacAddress(mac);
    // When the MAC cannot be read here, chaddr stays zero and prepare fills it in later.
    packet.reset(mac);
    router = InetAddress::fromIpv4(0);
    boundAddress = InetAddress::fromIpv4(0);
    // This is the base of the secs field that sendBroadcast sends.
    startTicks = sysTicks();
    setState(Init);
}

BootpClient::~BootpClient() {
    network_->closeReceive();
}

uint32_t BootpClient::onMessage(const TaskMsg &msg) {
    if (msg.flags & MsgNewDiscovery) setState(Init);
    // The flags come back with MsgAddressChanged cleared, so that flag is consumed here.
    return msg.flags & ~MsgAddressChanged;
}

bool BootpClient::prepare() {
    // A remembered DHCP address starts the run with a request for that address instead of a
    // discovery.
    if (p_ip_dhcp_addr->hasValue()) setState(InitReboot);
    if (p_ip_addr->hasValue()) {
        // boundAddress records the address the receive socket was opened for. openReceiveSocket
        // reopens the socket only after the interface address moves away from it.
        boundAddress = p_ip_addr->address();
        if (!network_->openReceive(*this, *iface)) return false;
    }
    static const uint8_t none[6] = {};
    // An all-zero chaddr means the constructor could not read the MAC.
    if (std::memcmp(packet.bytes + BootpChaddr, none, 6) == 0) {
        uint8_t mac[6] = {};
        if (iface->getMacAddress(mac)) std::memcpy(packet.bytes + BootpChaddr, mac, 6);
    }
    return true;
}

void BootpClient::run() {
    if (prepare()) {
        // The inner loop runs until Stopped. The run then goes back to Init and starts a new
        // discovery, but only while DHCP is still switched on.
        while (p_ip_dhcp->isOn()) {
            while (state() != Stopped)
                step();
            setState(Init);
        }
    }
    exit();
}

void BootpClient::newXid() {
    uint32_t xid = htonl(static_cast<uint32_t>(sysTicks()));
    // Two messages within one tick still get their own xid.
    if (xid == packet.xid()) xid = htonl(ntohl(xid) + 1);
    packet.beginMessage(xid);
}

void BootpClient::addHostName(BootpOptions &options) {
    std::string name = p_sys_name->getText();
    if (name.empty()) name = productParams().defaultName;
    // The length counts the terminating NUL, which is sent.
    options.add(12, name.c_str(), name.size() + 1);
}

void BootpClient::addClientId(BootpOptions &options) {
    // The first byte is the hardware type 1, followed by the six chaddr bytes, seven bytes in all.
    uint8_t id[7] = {1};
    std::memcpy(id + 1, packet.bytes + BootpChaddr, 6);
    options.add(61, id, sizeof id);
}

void BootpClient::sendDiscover() {
    newXid();
    BootpOptions options(packet);
    options.addByte(53, DhcpDiscover);
    const bool remembered = p_ip_dhcp_addr->hasValue();
    static const uint8_t withAddress[] = {50, 1, 3, 12};
    // Option 55 asks for option 50 only when an address is remembered. Otherwise it sends the
    // three bytes after the first.
    if (remembered)
        options.add(55, withAddress, sizeof withAddress);
    else
        options.add(55, withAddress + 1, sizeof withAddress - 1);
    addHostName(options);
    if (remembered) options.addAddress(50, p_ip_dhcp_addr->address().ipv4());
    addClientId(options);
    options.finish();
    sendBroadcast();
}

void BootpClient::sendRequest(bool broadcast, bool afterOffer) {
    // beginMessage clears ciaddr, so the code below is the only place that sets it.
    newXid();
    BootpOptions options(packet);
    options.addByte(53, DhcpRequest);
    static const uint8_t wanted[] = {1, 3, 6, 15, 7, 51, 54, 58, 59, 12, 69, 70, 42, 2};
    options.add(55, wanted, sizeof wanted);
    // A server id of 0 means no server is known yet, and option 54 is left out.
    if (uint32_t server = dhcpServerId.load()) options.addAddress(54, server);
    uint32_t requested = dhcpOfferedAddress.load();
    if (!afterOffer && p_ip_dhcp_addr->hasValue()) {
        requested = p_ip_dhcp_addr->address().ipv4();
        // Renewing and rebinding name the address in use as the client's own.
        int s = state();
        // The states where ciaddr gets set are Bound (the renewal request sent from step) and
        // Renewing (the rebinding request). A request sent from InitReboot leaves ciaddr zero.
        // After an offer, afterOffer skips this block.
        if (s != InitReboot && s != Init && s != Selecting) packet.putAddress(BootpCiaddr, requested);
    }
    options.addAddress(50, requested);
    // Host name and client identifier follow the requested address.
    addHostName(options);
    addClientId(options);
    options.finish();
    if (broadcast)
        sendBroadcast();
    else
        sendUnicast();
}

void BootpClient::sendBroadcast() {
    packet.put16(BootpFlags, 0x8000);
    // secs counts whole seconds since startTicks and is cut to 16 bits.
    packet.put16(BootpSecs, static_cast<uint16_t>((sysTicks() - startTicks) / 100));
    uint8_t frame[BootpFrameSize];
    buildBootpFrame(packet, frame);
    // A packet socket that cannot be had skips this broadcast; the states go on.
    network_->sendBroadcast(*iface, frame, sizeof frame);
}

void BootpClient::sendUnicast() {
    // A unicast clears the broadcast flag and goes to the server id. If no server id is known,
    // that is 0.
    packet.put16(BootpFlags, 0);
    openReceiveSocket();
    network_->sendUnicast(packet.bytes, BootpSize, dhcpServerId.load());
}

int BootpClient::openReceiveSocket() {
    InetAddress own;
    // The result is 0 when the interface has no address, or when its address is the one the socket
    // was opened for.
    if (!network_->interfaceAddress(*iface, own) || own.equals(boundAddress)) return 0;
    boundAddress = own;
    return network_->openReceive(*this, *iface) ? 0 : -1;
}

int BootpClient::receive(int64_t ticks) {
    openReceiveSocket();
    // A wait of zero or less becomes one tick.
    if (ticks < 1) ticks = 1;
    // The deadline is absolute. A reply that does not match leaves less time for the next one.
    const int64_t deadline = sysTicks() + ticks;
    waitState_ = state();
    // A message that changes the state (a new discovery) ends the wait.
    auto stop = [](Task &t) {
        return static_cast<BootpClient &>(t).state() != static_cast<BootpClient &>(t).waitState_;
    };
    for (;;) {
        int64_t left = deadline - sysTicks();
        if (left <= 0) return -1;
        int n = network_->receive(*this, reply_, sizeof reply_, left, stop);
        if (n < 0 || state() != waitState_) return -1;
        // Replies with another MAC or xid, or with malformed options, are dropped, and the wait
        // goes on.
        if (!bootpReplyMatches(reply_, static_cast<size_t>(n), packet.bytes + BootpChaddr, packet.xid()))
            continue;
        replyLength_ = n;
        replyType = bootpMessageType(reply_, static_cast<size_t>(n));
        return n;
    }
}

void BootpClient::announceChange() {
    // The client itself has nothing to redo for its own change: a message to itself
    // would only end the bound wait at once and renew a lease just obtained.
    if (!TLOCK()) return;
    for (int i = 0; i < TaskRegistrySize; ++i) {
        Task *t = registrySlot(i);
        if (t && t != this) t->post(configChangedMsg);
    }
    TUNLOCK();
}

void BootpClient::parseReply() {
    DhcpReply r;
    parseBootpReply(reply_, static_cast<size_t>(replyLength_), r);
    // These fields are cleared for each reply. dhcpOfferedAddress and leaseTime are not, so they
    // keep earlier values when the reply lacks them.
    router = InetAddress::fromIpv4(0);
    dhcpServerId = 0;
    dhcpRelayAddress = 0;
    renewTime = rebindTime = 0;
    prefix = 0;
    domainName[0] = '\0';

    if (r.yiaddr) dhcpOfferedAddress = r.yiaddr;
    if (r.giaddr) dhcpRelayAddress = r.giaddr;
    if (r.siaddr) dhcpServerId = r.siaddr;
    // A server-identifier option overrides siaddr.
    if (r.serverId) dhcpServerId = r.serverId;
    if (r.hasMask) prefix = r.prefix;
    if (r.router) router = InetAddress::fromIpv4(r.router);
    if (r.hasDns) {
        p_dns_primary->set(InetAddress::fromIpv4(r.dns1));
        p_dns_secondary->set(InetAddress::fromIpv4(r.dns2));
    }
    if (r.hasHostName) {
        std::snprintf(hostName, sizeof hostName, "%s", r.hostName);
        p_sys_name->setText(hostName, -1);
    }
    if (r.hasDomain) {
        std::snprintf(domainName, sizeof domainName, "%s", r.domainName);
        p_dns_domain->setText(domainName, -1);
    }
    if (r.hasNtp) p_ntp_server->setText(InetAddress::fromIpv4(r.ntpServer).toText(), -1);
    if (r.hasLease) {
        leaseTime = r.lease;
        dhcpLeaseTime = r.lease;
    }
    renewTime = r.renew;
    rebindTime = r.rebind;
    // For example, a lease of 3600 with a renewal of 4000 gives a rebind time of 3150. The renewal
    // is then cut to 1800.
    boundLeaseTimes(leaseTime, renewTime, rebindTime);
    setAddressText(p_smtp_srv, r.smtpServer);
    setAddressText(p_pop3_srv, r.pop3Server);
    replyType = r.messageType;

    // The resolver file follows from the supervisor's refresh on the message.
    if (ptable().saveIfChanged() & ChangeSave) announceChange();
}

void BootpClient::applyLease() {
    InetAddress address = InetAddress::fromIpv4(dhcpOfferedAddress.load());
    p_ip_dhcp_addr->set(address);
    address.setAsIfAddress(*iface, "dhcp", true);
    // The prefix parameter follows only a nonzero prefix that the interface accepted.
    if (prefix > 0 && iface->setNetmask(prefix)) p_ip_pfxlen->set(prefix);
    // Without a router option, the configured router parameter stays the gateway.
    InetAddress gateway = router.isSet() ? router : p_ip_router->address();
    gateway.setAsGateway(*iface, true);
    if (ptable().saveIfChanged() & ChangeSave) announceChange();
}

void BootpClient::fallBackToZeroconf() {
    // An address that was not set by DHCP or BOOTP is left alone.
    if (!setByDhcp()) return;
    // Clearing the remembered address means the next run starts with a discovery and not with
    // InitReboot.
    p_ip_dhcp_addr->set(InetAddress::fromIpv4(0));
    InetAddress pick;
    pick.makeZeroconf(*iface);
    pick.setAsIfAddress(*iface, "zconf", true);
    iface->setLinkLocalRoute();
    std::printf("### DHCP RESET ZeroConf IP:%s and linklocal configuration ###\n", pick.toText());
    std::fflush(stdout);
    ptable().saveIfChanged();
}

void BootpClient::step() {
    const int s = state();
    // The reply is parsed and the lease applied before dhcpLeaseStart is stamped and the state
    // becomes Bound.
    auto leased = [this] {
        parseReply();
        applyLease();
        dhcpLeaseStart = sysTicks();
        setState(Bound);
    };
    // True when a message changed the state during the wait. The step then leaves that new state
    // in place.
    auto changedMeanwhile = [this, s] { return state() != s; };
    switch (s) {
    case InitReboot:
        sendRequest(true, false);
        setState(Rebooting);
        break;
    case Rebooting:
        // A reply that is neither ACK nor NAK keeps the state as it is. The next step waits again
        // without sending anything.
        if (receive(ReplyTicks) < 0) {
            if (changedMeanwhile()) break;
            fallBackToZeroconf();
            setState(Init);
        } else if (replyType == DhcpAck) {
            leased();
        } else if (replyType == DhcpNak) {
            fallBackToZeroconf();
            setState(Init);
        }
        break;
    case Init:
        sendDiscover();
        setState(Selecting);
        break;
    case Selecting:
        if (receive(ReplyTicks) < 0) {
            // Stopped makes run start over with a new discovery.
            if (!changedMeanwhile()) setState(Stopped);
        } else if (replyType == DhcpOffer) {
            parseReply();
            sendRequest(true, true);
            setState(Requesting);
        }
        break;
    case Requesting:
        if (receive(ReplyTicks) < 0) {
            // A failed request goes back to discovery without the ZeroConf fallback.
            setState(Init);
        } else if (replyType == DhcpAck) {
            leased();
        } else if (replyType == DhcpNak) {
            setState(Init);
        }
        break;
    case Bound:
        // Only an infinite lease waits without limit; a finite one too short to give
        // a renewal time in whole seconds (one second) renews at once.
        network_->waitTask(*this, renewTime || leaseTime ? secondsToTicks(renewTime) : ForeverTicks);
        // A new-discovery message that ends the wait skips the renewal.
        if (state() == Init) break;
        // This restarts the secs count for the renewal and the rebinding.
        startTicks = sysTicks();
        sendRequest(false, false);
        setState(Renewing);
        break;
    case Renewing: {
        // An infinite lease renews only on request (a message ended the bound wait):
        // the server gets the usual time to answer.
        int64_t ticks = secondsToTicks(rebindTime > renewTime ? rebindTime - renewTime : 0);
        if (leaseTime == 0 && ticks < ReplyTicks) ticks = ReplyTicks;
        if (receive(ticks) < 0) {
            if (changedMeanwhile()) break;
            sendRequest(true, false);
            setState(Rebinding);
        } else if (dhcpOfferedAddress.load() != p_ip_addr->address().ipv4()) {
            setState(Stopped);
        } else if (replyType == DhcpAck) {
            leased();
        } else if (replyType == DhcpNak) {
            fallBackToZeroconf();
            setState(Init);
        }
        break;
    }
    case Rebinding: {
        // An infinite lease never runs out: without an answer it stays bound.
        const bool infinite = leaseTime == 0;
        int64_t ticks =
            infinite ? ReplyTicks : secondsToTicks(leaseTime > rebindTime ? leaseTime - rebindTime : 0);
        if (receive(ticks) < 0) {
            if (changedMeanwhile()) break;
            if (infinite) {
                setState(Bound);
            } else {
                fallBackToZeroconf();
                setState(Init);
            }
        } else if (replyType == DhcpAck) {
            // This reply is not parsed, so the lease times from before are kept.
            dhcpLeaseStart = sysTicks();
            setState(Bound);
        } else if (replyType == DhcpNak) {
            fallBackToZeroconf();
            setState(Init);
        } else {
            // Any other message type also gives up the lease.
            fallBackToZeroconf();
            setState(Stopped);
        }
        break;
    }
    default:
        break;
    }
    // Other tasks get to run between steps.
    sched_yield();
}
