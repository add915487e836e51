// Whether the name a request was sent to (its Host) belongs to the appliance. A page of
// another site whose name was pointed at the appliance (DNS rebinding) is same-origin
// for the browser, so its Origin and Host agree; only the Host itself shows that the
// request was meant for another site. Requests that change something are taken only
// when the Host is one of the appliance's own addresses or names.
#pragma once

#include "core/address.h"

#include <string>
#include <vector>

// host: a Host value, with or without its port, an IPv6 address in brackets. True when
// it is one of addresses (compared as addresses, scope ids ignored), one of names, or
// the multicast-DNS name built from mdnsLabel: the label, or the label and "-N" after a
// name conflict on the link, in the domain "local". Names are compared without case; a
// trailing dot is ignored.
bool hostIsOneOf(const std::string &host, const std::vector<InetAddress> &addresses,
                 const std::vector<std::string> &names, const std::string &mdnsLabel);

// The same against the appliance as it stands: the addresses of its interfaces, its
// default name, its multicast-DNS host name (in ".local") and the device name
// ("sys_name") when one is set.
bool hostIsAppliance(const std::string &host);
