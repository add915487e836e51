// The SNMPv3 requests counted as logins, against copies of them (see snmp_internal.h).

#include "snmp/snmp_internal.h"

#include <algorithm>

namespace {
bool sameRequest(const UsmStamp &a, const UsmStamp &b) {
    return a.boots == b.boots && a.time == b.time && a.msgId == b.msgId && a.digest == b.digest;
}
} // namespace

bool UsmLogins::firstCopy(const UsmStamp &request, long engineBoots, long engineTime) {
    if (engineBoots != boots_) {
        counted_.clear();
        forgot_ = false;
        boots_ = engineBoots;
    }
    // A request whose time has left the window is taken no more, nor is its copy.
    std::erase_if(counted_, [&](const UsmStamp &s) { return engineTime - s.time > TimeWindow; });
    if (forgot_ && engineTime - forgottenUpTo_ > TimeWindow) forgot_ = false;
    if (request.digest.empty() || (forgot_ && request.time <= forgottenUpTo_)) return false;
    if (std::any_of(counted_.begin(), counted_.end(),
                    [&](const UsmStamp &s) { return sameRequest(s, request); }))
        return false;
    counted_.push_back(request);
    if (counted_.size() > Capacity) {
        auto earliest =
            std::min_element(counted_.begin(), counted_.end(),
                             [](const UsmStamp &a, const UsmStamp &b) { return a.time < b.time; });
        forgottenUpTo_ = forgot_ ? std::max(forgottenUpTo_, earliest->time) : earliest->time;
        forgot_ = true;
        counted_.erase(earliest);
    }
    return true;
}
