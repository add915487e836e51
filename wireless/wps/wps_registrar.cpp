// The registrar's state: creation and release, the PIN list, the push-button press with
// its probing sessions and overlap rule, the authorized MACs, the selection timers and
// the list of devices that completed a run.
#include "wireless/core/eloop.h"
#include "wireless/core/wpabuf.h"
#include "wireless/wps/wps_i.h"
#include "wireless/wps/wps_pin.h"
#include "wireless/wps/wps_registrar_i.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A broadcast entry in the authorized MACs opens the registrar to any enrollee. It is added for a
// button press and for a PIN given without an enrollee address.
const uint8_t kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

bool is_zero(const uint8_t *p, size_t len) {
    for (size_t i = 0; i < len; i++)
        if (p[i] != 0) return false;
    return true;
}

// The reg->now hook, when set, replaces the system clock. A nonzero result means no time, and
// every caller then gives up without changing any list.
int now(const wps_registrar_state *reg, os_reltime *t) {
    return reg->now != nullptr ? reg->now(t) : os_get_reltime(t);
}

// More than secs seconds lie between then and t.
bool older_than(const os_reltime *t, const os_reltime *then, int64_t secs) {
    os_reltime age;
    os_reltime_sub(t, then, &age);
    // Strictly more: with secs 120, an age of exactly 120 s 0 µs is not older, while 120 s 1 µs
    // is.
    return age.sec > secs || (age.sec == secs && age.usec > 0);
}

// ---- PIN list ----

void free_pin(wps_uuid_pin *p) {
    // The PIN bytes and then the whole entry are wiped before they go back to the allocator.
    if (p->pin != nullptr) explicit_bzero(p->pin, p->pin_len);
    free(p->pin);
    explicit_bzero(p, sizeof(*p));
    free(p);
}

// link is whichever pointer refers to the entry (the list head or the previous entry's next).
// Overwriting it unlinks the entry without a back pointer and leaves link pointing at the
// successor.
void remove_pin(wps_uuid_pin **link) {
    wps_uuid_pin *p = *link;
    *link = p->next;
    free_pin(p);
}

// The first wildcard entry that no enrollee has taken and no run holds.
void remove_unused_wildcard(wps_registrar_state *reg) {
    for (wps_uuid_pin **link = &reg->pins; *link != nullptr; link = &(*link)->next) {
        // Only entries still marked PIN_WILDCARD qualify. A wildcard that wps_registrar_get_pin
        // has taken has moved to another state and is kept, as is a locked one.
        if ((*link)->wildcard_uuid == PIN_WILDCARD && !((*link)->flags & PIN_LOCKED)) {
            remove_pin(link);
            return;
        }
    }
}

// The first wildcard entry whose PIN is absent or equal to pw (null: any wildcard).
void remove_wildcard(wps_registrar_state *reg, const uint8_t *pw, size_t pw_len, bool any) {
    for (wps_uuid_pin **link = &reg->pins; *link != nullptr; link = &(*link)->next) {
        wps_uuid_pin *p = *link;
        // Every entry that is not bound qualifies, whether or not an enrollee took it. The PIN is
        // compared in constant time.
        if (p->wildcard_uuid == PIN_BOUND) continue;
        if (any || p->pin == nullptr ||
            (pw != nullptr && p->pin_len == pw_len && CRYPTO_memcmp(p->pin, pw, pw_len) == 0)) {
            remove_pin(link);
            return;
        }
    }
}

void expire_pins(wps_registrar_state *reg) {
    os_reltime t;
    if (now(reg, &t) != 0) return;
    for (wps_uuid_pin **link = &reg->pins; *link != nullptr;) {
        // After a removal, link already points at the next entry, so it is advanced only when the
        // entry is kept.
        if (((*link)->flags & PIN_EXPIRES) && os_reltime_before(&(*link)->expiration, &t))
            remove_pin(link);
        else
            link = &(*link)->next;
    }
}

// Entries that carry this UUID: bound ones and wildcards an enrollee took.
wps_uuid_pin **find_pin_of(wps_registrar_state *reg, const uint8_t *uuid) {
    for (wps_uuid_pin **link = &reg->pins; *link != nullptr; link = &(*link)->next)
        if ((*link)->wildcard_uuid != PIN_WILDCARD && memcmp((*link)->uuid, uuid, WPS_UUID_LEN) == 0)
            return link;
    return nullptr;
}

// ---- authorized MACs ----

void add_authorized_mac(wps_registrar_state *reg, const uint8_t *addr) {
    // Adding an address already in the list changes nothing.
    for (auto &mac : reg->authorized_macs)
        if (memcmp(mac, addr, 6) == 0) return;
    // The newest address goes to the front and the oldest falls off the end. For example, [A, B,
    // …] with C added becomes [C, A, B, …].
    memmove(reg->authorized_macs[1], reg->authorized_macs[0], (WPS_MAX_AUTHORIZED_MACS - 1) * 6);
    memcpy(reg->authorized_macs[0], addr, 6);
}

void remove_authorized_mac(wps_registrar_state *reg, const uint8_t *addr) {
    for (size_t i = 0; i < WPS_MAX_AUTHORIZED_MACS; i++) {
        if (memcmp(reg->authorized_macs[i], addr, 6) != 0) continue;
        // Only the first match is removed. The later entries move up one slot and the freed last
        // slot is zeroed.
        memmove(reg->authorized_macs[i], reg->authorized_macs[i + 1], (WPS_MAX_AUTHORIZED_MACS - 1 - i) * 6);
        memset(reg->authorized_macs[WPS_MAX_AUTHORIZED_MACS - 1], 0, 6);
        return;
    }
}

// ---- selection timers ----

void set_selected_timeout(void *eloop_ctx, void *) {
    // Fires WPS_PBC_WALK_TIME after a PIN is added. It ends the selection but leaves the PIN list
    // and the authorized MACs as they are.
    auto *reg = static_cast<wps_registrar_state *>(eloop_ctx);
    reg->selected_registrar = 0;
    reg->pbc = 0;
    wps_registrar_announce(reg);
}

// The push button is no longer pressed: selection and the broadcast authorization end.
void stop_pbc(wps_registrar_state *reg) {
    reg->selected_registrar = 0;
    reg->pbc = 0;
    memset(reg->p2p_dev_addr, 0, 6);
    remove_authorized_mac(reg, kBroadcast);
    wps_registrar_announce(reg);
}

void pbc_timeout(void *eloop_ctx, void *) {
    auto *reg = static_cast<wps_registrar_state *>(eloop_ctx);
    // The timeout event goes out before the state is cleared; stop_pbc then announces the new
    // state.
    wps_event_send_pbc_timeout(reg->wps);
    stop_pbc(reg);
}

// ---- devices ----

void free_device_texts(wps_registrar_device *d) {
    free(d->device_name);
    free(d->manufacturer);
    free(d->model_name);
    free(d->model_number);
    free(d->serial_number);
    // The pointers are nulled so that wps_registrar_add_device can call this on an entry before
    // refilling it without freeing anything twice.
    d->device_name = d->manufacturer = d->model_name = d->model_number = d->serial_number = nullptr;
}

char *dup_text(const char *s) {
    return s != nullptr ? strdup(s) : nullptr;
}

void clear_lists(wps_registrar_state *reg) {
    while (reg->pins != nullptr)
        remove_pin(&reg->pins);
    while (reg->pbc_sessions != nullptr) {
        wps_pbc_session *s = reg->pbc_sessions;
        reg->pbc_sessions = s->next;
        free(s);
    }
    while (reg->devices != nullptr) {
        wps_registrar_device *d = reg->devices;
        reg->devices = d->next;
        free_device_texts(d);
        free(d);
    }
}

} // namespace

// ---- life cycle ----

wps_registrar_state *wps_registrar_create(wps_device_context *wps, const wps_registrar_config *cfg) {
    if (wps == nullptr || cfg == nullptr) return nullptr;
    // calloc leaves every list empty and every flag and timer field zero.
    auto *reg = static_cast<wps_registrar_state *>(calloc(1, sizeof(wps_registrar_state)));
    if (reg == nullptr) return nullptr;
    reg->wps = wps;
    reg->cb = *cfg;
    reg->force_per_enrollee_psk = cfg->force_per_enrollee_psk;
    reg->dev_pw_id_override = -1;
    reg->config_methods_override = -1;
    // A failure to build the registrar's element undoes the creation entirely.
    if (wps_registrar_build_ie(reg) != 0) {
        free(reg);
        return nullptr;
    }
    return reg;
}

void wps_registrar_destroy(wps_registrar_state *reg) {
    if (reg == nullptr) return;
    // Both timers take reg as their context, so they are cancelled before the memory is wiped and
    // freed.
    eloop_cancel_timeout(pbc_timeout, reg, nullptr);
    eloop_cancel_timeout(set_selected_timeout, reg, nullptr);
    clear_lists(reg);
    explicit_bzero(reg, sizeof(*reg));
    free(reg);
}

// ---- PINs ----

int wps_registrar_add_pin_entry(wps_registrar_state *reg, const uint8_t *addr, const uint8_t *uuid,
                                const uint8_t *pin, size_t pin_len, int timeout) {
    if (reg == nullptr || pin == nullptr) return -1;
    auto *p = static_cast<wps_uuid_pin *>(calloc(1, sizeof(wps_uuid_pin)));
    if (p == nullptr) return -1;
    // Without an address, the entry is not tied to a MAC and broadcast is authorized instead.
    if (addr != nullptr) memcpy(p->enrollee_addr, addr, 6);
    if (uuid == nullptr) {
        p->wildcard_uuid = PIN_WILDCARD;
    } else {
        memcpy(p->uuid, uuid, WPS_UUID_LEN);
        p->wildcard_uuid = PIN_BOUND;
    }
    // At least one byte is allocated, so even a zero-length PIN gets a non-null buffer, which
    // wps_registrar_get_pin requires.
    p->pin = static_cast<uint8_t *>(malloc(pin_len > 0 ? pin_len : 1));
    if (p->pin == nullptr) {
        free(p);
        return -1;
    }
    memcpy(p->pin, pin, pin_len);
    p->pin_len = pin_len;
    // A timeout of 0 or less makes a PIN that never expires.
    if (timeout > 0) {
        os_reltime t;
        if (now(reg, &t) != 0) {
            free_pin(p);
            return -1;
        }
        p->flags |= PIN_EXPIRES;
        os_reltime_add_sat(&t, timeout, 0, &p->expiration);
    }
    // One unused wildcard PIN at a time: a new one replaces it.
    if (p->wildcard_uuid == PIN_WILDCARD) remove_unused_wildcard(reg);
    p->next = reg->pins;
    reg->pins = p;

    // Adding a PIN switches the registrar to PIN mode and restarts a full walk-time selection
    // window.
    reg->pbc = 0;
    reg->selected_registrar = 1;
    add_authorized_mac(reg, addr != nullptr ? addr : kBroadcast);
    wps_registrar_announce(reg);
    eloop_cancel_timeout(set_selected_timeout, reg, nullptr);
    eloop_register_timeout(WPS_PBC_WALK_TIME, 0, set_selected_timeout, reg, nullptr);
    return 0;
}

int wps_registrar_invalidate_pin(wps_registrar_state *reg, const uint8_t *uuid) {
    if (reg == nullptr || uuid == nullptr) return -1;
    // Looks only at bound entries and wildcards that an enrollee has taken, matched by UUID; an
    // untaken wildcard is never found.
    wps_uuid_pin **link = find_pin_of(reg, uuid);
    if (link == nullptr) return -1;
    remove_pin(link);
    return 0;
}

int wps_registrar_unlock_pin(wps_registrar_state *reg, const uint8_t *uuid) {
    if (reg == nullptr || uuid == nullptr) return -1;
    wps_uuid_pin **link = find_pin_of(reg, uuid);
    if (link == nullptr) return -1;
    // A wildcard PIN that served two runs is used up.
    if ((*link)->wildcard_uuid == 3)
        remove_pin(link);
    else
        (*link)->flags &= ~PIN_LOCKED;
    return 0;
}

const uint8_t *wps_registrar_get_pin(wps_registrar_state *reg, const uint8_t *uuid_e, size_t *pin_len) {
    // Expired entries are dropped first, so an expired PIN is never handed out.
    expire_pins(reg);
    wps_uuid_pin *found = nullptr;
    // A PIN bound to this UUID wins over any wildcard.
    for (wps_uuid_pin *p = reg->pins; p != nullptr && found == nullptr; p = p->next)
        if (p->wildcard_uuid == PIN_BOUND && memcmp(p->uuid, uuid_e, WPS_UUID_LEN) == 0) found = p;
    for (wps_uuid_pin *p = reg->pins; p != nullptr && found == nullptr; p = p->next) {
        // A wildcard in either of these two states is taken: its state moves up by one and it
        // records this enrollee's UUID, which lets wps_registrar_invalidate_pin and
        // wps_registrar_unlock_pin find it later.
        if (p->wildcard_uuid == PIN_WILDCARD || p->wildcard_uuid == 2) {
            found = p;
            p->wildcard_uuid++;
            memcpy(p->uuid, uuid_e, WPS_UUID_LEN);
        }
    }
    // A locked entry gives null, so a PIN serves one run at a time. A wildcard has already been
    // taken at this point, even when null is returned.
    if (found == nullptr || (found->flags & PIN_LOCKED) || found->pin == nullptr) return nullptr;
    // The lock holds until wps_registrar_unlock_pin or wps_registrar_invalidate_pin.
    found->flags |= PIN_LOCKED;
    *pin_len = found->pin_len;
    return found->pin;
}

void wps_registrar_pin_completed(wps_registrar_state *reg) {
    // The timer is cancelled first so it cannot clear the selection a second time later.
    eloop_cancel_timeout(set_selected_timeout, reg, nullptr);
    reg->selected_registrar = 0;
    wps_registrar_announce(reg);
}

// ---- push button ----

void wps_registrar_add_pbc_session(wps_registrar_state *reg, const uint8_t *addr, const uint8_t *uuid_e) {
    os_reltime t;
    if (now(reg, &t) != 0) return;
    wps_pbc_session *s = nullptr;
    // An earlier session of the same address and UUID is unlinked and reused, so one enrollee
    // keeps a single entry.
    for (wps_pbc_session **link = &reg->pbc_sessions; *link != nullptr; link = &(*link)->next) {
        if (memcmp((*link)->addr, addr, 6) == 0 && memcmp((*link)->uuid_e, uuid_e, WPS_UUID_LEN) == 0) {
            s = *link;
            *link = s->next;
            break;
        }
    }
    if (s == nullptr) {
        s = static_cast<wps_pbc_session *>(calloc(1, sizeof(wps_pbc_session)));
        if (s == nullptr) return;
        memcpy(s->addr, addr, 6);
        memcpy(s->uuid_e, uuid_e, WPS_UUID_LEN);
    }
    // Each touched session moves to the front with a new time, which keeps the list ordered newest
    // first.
    s->timestamp = t;
    s->next = reg->pbc_sessions;
    reg->pbc_sessions = s;

    // Sessions past the walk time are dropped, and so is everything beyond the bound:
    // Probe Requests from ever new addresses must not grow the list without end.
    size_t count = 1;
    // count starts at 1 for the new session. The list is ordered by time, so the first stale
    // session or the WPS_PBC_MAX_SESSIONS-th entry ends the kept part, and everything from there
    // on is freed.
    for (wps_pbc_session **link = &s->next; *link != nullptr; link = &(*link)->next, count++) {
        if (count >= WPS_PBC_MAX_SESSIONS || older_than(&t, &(*link)->timestamp, WPS_PBC_WALK_TIME)) {
            wps_pbc_session *rest = *link;
            *link = nullptr;
            while (rest != nullptr) {
                wps_pbc_session *next = rest->next;
                free(rest);
                rest = next;
            }
            break;
        }
    }
}

void wps_registrar_remove_pbc_sessions(wps_registrar_state *reg, const uint8_t *uuid_e,
                                       const uint8_t *p2p_dev_addr) {
    // When the press came with this P2P device address, all sessions go; otherwise only those with
    // this UUID.
    const bool all = p2p_dev_addr != nullptr && !is_zero(reg->p2p_dev_addr, 6) &&
                     memcmp(reg->p2p_dev_addr, p2p_dev_addr, 6) == 0;
    for (wps_pbc_session **link = &reg->pbc_sessions; *link != nullptr;) {
        if (all || memcmp((*link)->uuid_e, uuid_e, WPS_UUID_LEN) == 0) {
            wps_pbc_session *s = *link;
            *link = s->next;
            free(s);
        } else {
            link = &(*link)->next;
        }
    }
}

int wps_registrar_pbc_overlap(wps_registrar_state *reg, const uint8_t *uuid_e) {
    os_reltime t;
    if (now(reg, &t) != 0) return 0;
    // The enrollee asking counts as one. Later sessions count only when they carry another UUID.
    int count = uuid_e != nullptr ? 1 : 0;
    const wps_pbc_session *first = nullptr;
    for (const wps_pbc_session *s = reg->pbc_sessions; s != nullptr; s = s->next) {
        // The list is newest first, so the first stale session ends the walk.
        if (older_than(&t, &s->timestamp, WPS_PBC_WALK_TIME)) break;
        // One enrollee probing again and again counts once.
        if (first != nullptr && memcmp(s->uuid_e, first->uuid_e, WPS_UUID_LEN) == 0) continue;
        if (first == nullptr) first = s;
        // With uuid_e X, the sessions [X, X, Y] count X once, skip the repeat and add Y, which
        // makes 2 and an overlap. With a null uuid_e, [X] alone makes 1 and no overlap. Only
        // repeats of the first counted UUID are skipped, so [X, Y, Y] counts 3.
        if (uuid_e == nullptr || memcmp(uuid_e, s->uuid_e, WPS_UUID_LEN) != 0) count++;
    }
    return count > 1;
}

void wps_registrar_pbc_completed(wps_registrar_state *reg) {
    eloop_cancel_timeout(pbc_timeout, reg, nullptr);
    stop_pbc(reg);
    wps_event_send_pbc_disable(reg->wps);
}

void wps_registrar_ignore_pbc_uuid(wps_registrar_state *reg, const uint8_t *uuid_e) {
    memcpy(reg->pbc_ignore_uuid, uuid_e, WPS_UUID_LEN);
    // Without a clock the UUID is cleared again, so nothing is ignored.
    if (now(reg, &reg->pbc_ignore_start) != 0) memset(reg->pbc_ignore_uuid, 0, WPS_UUID_LEN);
}

bool wps_registrar_p2p_addr_matches(const wps_registrar_state *reg, const uint8_t *p2p_dev_addr) {
    return !is_zero(reg->p2p_dev_addr, 6) && memcmp(reg->p2p_dev_addr, p2p_dev_addr, 6) == 0;
}

int wps_registrar_button_pushed(wps_registrar_state *reg, const uint8_t *p2p_dev_addr) {
    if (reg == nullptr) return -1;
    // A press for a P2P device address skips the overlap check. On overlap the press is refused
    // with -2 and the state stays unchanged.
    if (p2p_dev_addr == nullptr && wps_registrar_pbc_overlap(reg, nullptr)) {
        wps_event_send_pbc_overlap(reg->wps);
        return -2;
    }
    reg->force_pbc_overlap = 0;
    reg->pbc = 1;
    reg->selected_registrar = 1;
    if (p2p_dev_addr != nullptr)
        memcpy(reg->p2p_dev_addr, p2p_dev_addr, 6);
    else
        memset(reg->p2p_dev_addr, 0, 6);
    add_authorized_mac(reg, kBroadcast);
    wps_registrar_announce(reg);
    wps_event_send_pbc_active(reg->wps);
    // The PBC timer replaces the PIN selection timer, and a second press restarts the full walk
    // time.
    eloop_cancel_timeout(set_selected_timeout, reg, nullptr);
    eloop_cancel_timeout(pbc_timeout, reg, nullptr);
    eloop_register_timeout(WPS_PBC_WALK_TIME, 0, pbc_timeout, reg, nullptr);
    return 0;
}

int wps_registrar_cancel(wps_registrar_state *reg) {
    if (reg == nullptr) return 0;
    if (reg->pbc) {
        // pbc_timeout sends the timeout event and clears the push-button state. Returns 1 when a
        // push-button or PIN selection was ended, and 0 when there was none.
        pbc_timeout(reg, nullptr);
        eloop_cancel_timeout(pbc_timeout, reg, nullptr);
        return 1;
    }
    if (reg->selected_registrar) {
        wps_registrar_pin_completed(reg);
        // Cancelling a PIN selection also drops one wildcard PIN, whichever it is.
        remove_wildcard(reg, nullptr, 0, true);
        return 1;
    }
    return 0;
}

void wps_registrar_complete_elsewhere(wps_registrar_state *reg, const uint8_t *uuid_e, const uint8_t *dev_pw,
                                      size_t dev_pw_len) {
    if (reg == nullptr || uuid_e == nullptr) return;
    if (reg->pbc) {
        wps_registrar_remove_pbc_sessions(reg, uuid_e, nullptr);
        wps_registrar_pbc_completed(reg);
        // The enrollee is ignored for WPS_PBC_IGNORE_TIME, so its further push-button probes do
        // not count as a new session.
        wps_registrar_ignore_pbc_uuid(reg, uuid_e);
    } else {
        wps_registrar_pin_completed(reg);
    }
    // With a null dev_pw, only a wildcard entry without a PIN matches.
    remove_wildcard(reg, dev_pw, dev_pw_len, false);
}

void wps_registrar_probe_req_rx(wps_registrar_state *reg, const uint8_t *addr, const wpa_buf *wps_data,
                                int p2p_wildcard) {
    if (reg == nullptr || addr == nullptr || wps_data == nullptr) return;
    wps_attribute_table attr;
    // Probes without Config Methods or Device Password ID are dropped before anything is recorded
    // or reported.
    if (wps_parse_attributes(wps_data, &attr) != 0 || attr.config_methods == nullptr ||
        attr.dev_password_id == nullptr)
        return;
    const uint16_t methods = static_cast<uint16_t>(attr.config_methods[0] << 8 | attr.config_methods[1]);
    const uint16_t dpid = static_cast<uint16_t>(attr.dev_password_id[0] << 8 | attr.dev_password_id[1]);
    if (reg->cb.enrollee_seen_cb != nullptr && attr.uuid_e != nullptr && attr.primary_dev_type != nullptr &&
        attr.request_type != nullptr && !p2p_wildcard) {
        // The device name is copied and terminated for the callback. If the allocation fails, the
        // callback gets a null name.
        char *name = nullptr;
        if (attr.dev_name != nullptr) {
            name = static_cast<char *>(malloc(attr.dev_name_len + 1u));
            if (name != nullptr) {
                memcpy(name, attr.dev_name, attr.dev_name_len);
                name[attr.dev_name_len] = '\0';
            }
        }
        reg->cb.enrollee_seen_cb(reg->cb.cb_ctx, addr, attr.uuid_e, attr.primary_dev_type, methods, dpid,
                                 *attr.request_type, name);
        free(name);
    }
    // Only push-button probes that carry a UUID-E feed the session list.
    if (dpid != DEV_PW_PUSHBUTTON || attr.uuid_e == nullptr) return;

    os_reltime t;
    if (now(reg, &t) != 0) return;
    bool ignored = false;
    if (!is_zero(reg->pbc_ignore_uuid, WPS_UUID_LEN)) {
        // The enrollee that just completed may still probe with its button state.
        os_reltime age;
        os_reltime_sub(&t, &reg->pbc_ignore_start, &age);
        // Once the window has passed, the ignored UUID is cleared for good.
        if (age.sec < WPS_PBC_IGNORE_TIME)
            ignored = memcmp(reg->pbc_ignore_uuid, attr.uuid_e, WPS_UUID_LEN) == 0;
        else
            memset(reg->pbc_ignore_uuid, 0, WPS_UUID_LEN);
    }
    if (!ignored) wps_registrar_add_pbc_session(reg, addr, attr.uuid_e);
    // The overlap check runs even for an ignored probe. A positive result sets force_pbc_overlap
    // and reports the overlap.
    if (wps_registrar_pbc_overlap(reg, attr.uuid_e)) {
        reg->force_pbc_overlap = 1;
        wps_event_send_pbc_overlap(reg->wps);
    }
}

// ---- devices ----

void wps_registrar_add_device(wps_registrar_state *reg, const wps_device_data *dev, const uint8_t *uuid) {
    if (reg == nullptr || dev == nullptr || uuid == nullptr) return;
    wps_registrar_device *d = reg->devices;
    // Devices are keyed by MAC, so a second run of the same device overwrites its record.
    while (d != nullptr && memcmp(d->mac_addr, dev->mac_addr, 6) != 0)
        d = d->next;
    if (d == nullptr) {
        d = static_cast<wps_registrar_device *>(calloc(1, sizeof(wps_registrar_device)));
        if (d == nullptr) return;
        d->next = reg->devices;
        reg->devices = d;
    }
    free_device_texts(d);
    memcpy(d->mac_addr, dev->mac_addr, 6);
    memcpy(d->pri_dev_type, dev->pri_dev_type, WPS_DEV_TYPE_LEN);
    // Each text is duplicated, and a failed duplication leaves that text null.
    d->device_name = dup_text(dev->device_name);
    d->manufacturer = dup_text(dev->manufacturer);
    d->model_name = dup_text(dev->model_name);
    d->model_number = dup_text(dev->model_number);
    d->serial_number = dup_text(dev->serial_number);
    memcpy(d->uuid, uuid, WPS_UUID_LEN);
}

int wps_registrar_device_text(wps_registrar_state *reg, const uint8_t *addr, char *buf, size_t buf_len) {
    if (reg == nullptr || addr == nullptr || buf == nullptr) return 0;
    const wps_registrar_device *d = reg->devices;
    while (d != nullptr && memcmp(d->mac_addr, addr, 6) != 0)
        d = d->next;
    if (d == nullptr) return 0;
    char uuid[40], devtype[40];
    if (uuid_to_text(d->uuid, uuid, sizeof(uuid)) != 0) return 0;
    wps_dev_type_bin2str(d->pri_dev_type, devtype, sizeof(devtype));
    auto text = [](const char *s) { return s != nullptr ? s : ""; };
    const int n = snprintf(buf, buf_len,
                           "wpsUuid=%s\nwpsPrimaryDeviceType=%s\nwpsDeviceName=%s\nwpsManufacturer=%s\n"
                           "wpsModelName=%s\nwpsModelNumber=%s\nwpsSerialNumber=%s\n",
                           uuid, devtype, text(d->device_name), text(d->manufacturer), text(d->model_name),
                           text(d->model_number), text(d->serial_number));
    // Text that does not fit whole gives 0, the same result as an unknown address.
    if (n < 0 || static_cast<size_t>(n) >= buf_len) return 0;
    return n;
}
