// Arbitrary datagrams into the reader of an SNMPv3 message's user name and auth flag,
// which runs on every datagram the agent receives before the library parses it.
#include "snmp/snmp_internal.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string user;
    bool authenticated = false;
    if (usmMessageUser(data, size, user, authenticated) && user.size() > 32) __builtin_trap();
    return 0;
}
