// The process-wide registry of EAP server methods, kept in registration order.
#include "wireless/common/eap_common.h"
#include "wireless/eap/eap_server_i.h"

#include <cstdlib>
#include <cstring>

namespace {

// Head of a singly linked list; new methods are appended at the tail, so lookups walk them in
// registration order.
eap_server_method *registry;

// Uses the method's own free hook when one is set, and plain free otherwise.
void method_free(eap_server_method *m) {
    if (m->free != nullptr)
        m->free(m);
    else
        free(m);
}

} // namespace

// calloc leaves every callback null until the caller fills it in; only the name pointer is stored,
// so the string must outlive the registry entry.
eap_server_method *eap_server_method_new(int version, int vendor, unsigned int method, const char *name) {
    auto *m = static_cast<eap_server_method *>(calloc(1, sizeof(eap_server_method)));
    if (m == nullptr) return nullptr;
    m->version = version;
    m->vendor = vendor;
    m->method = method;
    m->name = name;
    return m;
}

// Takes ownership of method: on -1 (no name or wrong interface version) or -2 (same vendor and
// type, or same name, already present) it is freed, and the caller must not touch it again.
int eap_server_method_add(eap_server_method *method) {
    if (method == nullptr) return -1;
    if (method->name == nullptr || method->version != EAP_SERVER_METHOD_INTERFACE_VERSION) {
        method_free(method);
        return -1;
    }
    // tail follows the last next pointer, so the duplicate check and the append share a single
    // pass.
    eap_server_method **tail = &registry;
    for (eap_server_method *m = registry; m != nullptr; m = m->next) {
        if ((m->vendor == method->vendor && m->method == method->method) ||
            strcmp(m->name, method->name) == 0) {
            method_free(method);
            return -2;
        }
        tail = &m->next;
    }
    method->next = nullptr;
    *tail = method;
    return 0;
}

const eap_server_method *eap_server_method_find(int vendor, unsigned int method) {
    for (const eap_server_method *m = registry; m != nullptr; m = m->next)
        if (m->vendor == vendor && m->method == method) return m;
    return nullptr;
}

// A null name, or a name that matches nothing, yields IETF vendor with type NONE.
unsigned int eap_server_method_type_by_name(const char *name, int *vendor) {
    for (const eap_server_method *m = registry; m != nullptr && name != nullptr; m = m->next)
        if (strcmp(m->name, name) == 0) {
            *vendor = m->vendor;
            return m->method;
        }
    *vendor = EAP_VENDOR_IETF;
    return EAP_TYPE_NONE;
}

const char *eap_server_method_name(int vendor, unsigned int type) {
    // The expanded type has no registry entry of its own, so its name is answered here.
    if (vendor == EAP_VENDOR_IETF && type == EAP_TYPE_EXPANDED) return "expanded";
    const eap_server_method *m = eap_server_method_find(vendor, type);
    return m != nullptr ? m->name : "unknown";
}

void eap_server_methods_release_all() {
    while (registry != nullptr) {
        eap_server_method *m = registry;
        registry = m->next;
        method_free(m);
    }
}

// Identity is registered first; the first failure stops the sequence, so WSC is not registered
// when Identity fails.
int eap_server_register_methods() {
    int ret = eap_server_register_identity();
    if (ret != 0) return ret;
    return eap_server_register_wsc();
}
