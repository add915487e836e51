// The SNMP agent "NET-SNMPD": net-snmp's agent library inside the daemon, on a task of
// its own. Its configuration file "/var/snmpd.conf" is written from the parameters; the
// task's select loop serves SNMP requests and its own message pipe (0x4000 rewrites the
// file and has the library re-read it, 0x2 ends the agent). The device MIB (scalars, six
// tables, the system group, the restart action and prtGeneralReset) answers from the
// parameter store. Traps leave from the agent's thread only: other tasks post them.
#pragma once

#include "core/task.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The device MIB's enterprise arc 1.3.6.1.4.1.EnterpriseNumber (ENT).
constexpr uint32_t EnterpriseNumber = 32473;

// Message flag of trap requests waiting for the agent, and of the news to a task told
// to try again later that it may (see snmpPostTraps).
constexpr uint32_t MsgSnmpTrap = 0x20000;

// Notifications sent per trap target 1 and 2 since the configuration file was last
// written; -1 for a target that is not configured. The agent's thread counts each
// notification as it sends it, after any rewrite that came before.
extern std::atomic<int32_t> trapsOut[2];
// Adds count to the counters of the trap targets that were sent them: those whose line
// in the configuration file last written is of a version sent (v1: SNMPv1 traps, v3:
// SNMPv2/v3 notifications). A configured target without a line (no version, or a
// community or credentials its line cannot hold) or whose SNMPv3 pass phrases are too
// short for the library's keys is sent nothing and keeps its count.
void addTrapsOut(int count, bool v1Sent, bool v3Sent);

// What the configuration writer decided besides the file's text.
struct SnmpdConfig {
    std::string text;
    // At least one trap target is configured.
    bool trapsConfigured = false;
    // trapsOut per target: 0 configured, -1 not.
    int32_t trapsOut[2] = {-1, -1};
    // The targets sent notifications through a "trapsink" (SNMPv1) or a "trapsess"
    // (SNMPv3) line: bit 0 target 1, bit 1 target 2.
    unsigned trapsinkTargets = 0;
    unsigned trapsessTargets = 0;
    // The SNMPv3 user names the file creates (their keys come from the file alone).
    std::vector<std::string> users;
    // Those among them created only for the notifications of "trapsess" lines: they have
    // no access line.
    std::vector<std::string> trapUsers;
};

// The text of "/var/snmpd.conf" from the current parameters and the product description.
struct ProductParams;
SnmpdConfig snmpdConfigText();
SnmpdConfig snmpdConfigText(const ProductParams &product);

// Writes "/var/snmpd.conf" (mode 0600) from the parameters; sets trapsConfigured to 1
// when a trap target is configured (never back to 0) and resets trapsOut. 1 when
// written, 0 when the file could not be written (an older file stays as it was).
int write_snmpd_conf(Task *task, uint8_t &trapsConfigured);
// The trap counters of a file just written: trapsOut reset and the targets with a line
// taken for addTrapsOut.
void resetTrapsOut(const SnmpdConfig &conf);

// The configuration file and the library's persistent directory (engine boots, keys).
std::string snmpdConfPath();
std::string snmpdPersistentDir();

// The SNMPv3 engine ID of the running agent in lower-case hex digits ("" before the
// agent has started).
std::string snmpEngineIdHex();

// The version text of the SNMP agent library ("5.9.3").
const char *snmpLibraryVersion();

// The SNMP agent task.
class SnmpdTask : public Task {
public:
    static constexpr uint32_t StackSize = 65536;

    SnmpdTask() : Task("NET-SNMPD") {}
    void run() override;
    // 0x4000 rewrites the configuration file; the flags come back unchanged.
    uint32_t onMessage(const TaskMsg &msg) override;
};

// One variable of a trap request.
struct SnmpTrapVar {
    enum Type : uint8_t {
        Integer = 0x02,
        OctetString = 0x04,
        ObjectId = 0x06,
        IpAddress = 0x40,
        TimeTicks = 0x43,
    };
    std::vector<uint32_t> name; // the variable's OID
    Type type = Integer;
    int64_t integer = 0;            // Integer, TimeTicks; IpAddress in network order
    std::string text;               // OctetString
    std::vector<uint32_t> oidValue; // ObjectId
};

// One notification for the agent to send to the trap targets of its configuration that
// have the request's version: the SNMPv1 kinds go to the SNMPv1 targets only, V3 to the
// others.
struct SnmpTrapRequest {
    enum Kind : uint8_t {
        Easy,   // an SNMPv1 generic trap (generic, specific) without variables
        V1Vars, // an SNMPv1 trap (generic, specific) with the variables
        V3,     // an SNMPv2/v3 notification: the variables (snmpTrapOID.0 among them)
    };
    Kind kind = Easy;
    int generic = 0;
    int specific = 0;
    // The enterprise of an SNMPv1 trap with variables; empty: the library's own.
    std::vector<uint32_t> enterprise;
    std::vector<SnmpTrapVar> vars;
    // A notification of the notification task: the agent counts it on the trap counters
    // of the targets it sends it to (addTrapsOut), as it sends it.
    bool counted = false;
};

// What becomes of trap requests handed to the agent (snmpPostTraps).
enum : int {
    TrapQueued = 1,  // queued: the agent sends them
    TrapLater = 0,   // no agent runs yet, or its queue has no room for them now
    TrapRefused = -1 // out of bounds: never sent
};
// The requests that may wait for the agent at once.
constexpr size_t SnmpTrapQueueSize = 32;

// Hands trap requests to the agent's thread (the library is not reentrant, so no other
// thread calls it), as one batch: all of them are queued or none. A task told
// TrapLater is posted MsgSnmpTrap once the agent has started or has sent what waited,
// and may then try again.
int snmpPostTraps(std::vector<SnmpTrapRequest> batch);
// One request, as a batch of one.
int snmpPostTrap(SnmpTrapRequest request);
