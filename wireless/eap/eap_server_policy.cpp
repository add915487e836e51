// The server's policy: which method to offer next, how a station's NAK narrows the
// user's methods, and the decision after a method (continue, succeed, fail).
#include "wireless/common/eap_common.h"
#include "wireless/eap/eap_server_i.h"

#include <cstdlib>
#include <cstring>

// The next method to offer: Identity while the station is unknown, then the user's list.
void eap_server_next_method(eap_server_session *sm, int *vendor, unsigned int *type) {
    *vendor = EAP_VENDOR_IETF;
    *type = EAP_TYPE_NONE;
    // Identity is offered while no identity is known or no request id has been used; update_user
    // makes the next policy decision fetch the user entry for the answer.
    if (sm->identity == nullptr || sm->currentId == -1) {
        *type = EAP_TYPE_IDENTITY;
        sm->update_user = true;
        return;
    }
    // The index advances only when a real method is returned; reaching the IETF NONE terminator
    // leaves the type at NONE.
    if (sm->user != nullptr && sm->user_eap_method_index < EAP_USER_MAX_METHODS) {
        const eap_method_type &t = sm->user->methods[sm->user_eap_method_index];
        if (t.vendor != EAP_VENDOR_IETF || t.method != EAP_TYPE_NONE) {
            *vendor = t.vendor;
            *type = t.method;
            sm->user_eap_method_index++;
        }
    }
}

// Keeps of the user's remaining methods those IETF methods that the station's NAK lists.
void eap_server_update_methods_by_nak(eap_server_session *sm, const uint8_t *nak, size_t len) {
    if (sm->user == nullptr) return;
    // A phase-2 user accepts no NAK: the decision becomes failure and every method from the
    // current index onward is cleared.
    if (sm->user->phase2) {
        sm->decision = DECISION_FAILURE;
        for (size_t i = sm->user_eap_method_index; i < EAP_USER_MAX_METHODS; i++)
            sm->user->methods[i] = {EAP_VENDOR_IETF, EAP_TYPE_NONE};
        return;
    }
    // Compacts the list in place from the current index, keeping the original order; for example
    // [25, 21, 13] with a NAK listing 21 and 13 becomes [21, 13, NONE]. Vendor methods and types
    // above 255 are always dropped.
    size_t out = sm->user_eap_method_index;
    for (size_t i = sm->user_eap_method_index; i < EAP_USER_MAX_METHODS; i++) {
        const eap_method_type t = sm->user->methods[i];
        if (t.vendor == EAP_VENDOR_IETF && t.method == EAP_TYPE_NONE) break;
        const bool listed = t.vendor == EAP_VENDOR_IETF && t.method <= 0xff &&
                            memchr(nak, static_cast<int>(t.method), len) != nullptr;
        if (listed) sm->user->methods[out++] = t;
    }
    for (; out < EAP_USER_MAX_METHODS; out++)
        sm->user->methods[out] = {EAP_VENDOR_IETF, EAP_TYPE_NONE};
}

eap_server_decision eap_server_policy_decision(eap_server_session *sm) {
    // When this server does not run EAP itself, a known identity sends the session to passthrough,
    // unless a reauthentication start is in progress.
    if (!sm->eap_server && sm->identity != nullptr && !sm->start_reauth) return DECISION_PASSTHROUGH;
    // The Identity method is excluded here, so its success only leads on to the user lookup below.
    if (sm->m != nullptr && !eap_server_is_identity(sm->m) && sm->m->isSuccess != nullptr &&
        sm->m->isSuccess(sm, sm->eap_method_priv)) {
        sm->update_user = true;
        return DECISION_SUCCESS;
    }
    // A finished method that did not succeed, or has no isSuccess, fails the session and forces a
    // fresh user lookup next time.
    if (eap_server_method_done(sm) &&
        (sm->m->isSuccess == nullptr || !sm->m->isSuccess(sm, sm->eap_method_priv))) {
        sm->update_user = true;
        return DECISION_FAILURE;
    }
    // The user entry is fetched again after a new identity or a finished method; the old entry,
    // password included, is released first.
    if (sm->identity != nullptr && !sm->start_reauth && (sm->user == nullptr || sm->update_user)) {
        eap_server_free_user(sm);
        auto *user = static_cast<eap_user *>(calloc(1, sizeof(eap_user)));
        // A missing callback, a failed allocation or a lookup error all fail the session; the
        // partly filled entry's password is wiped before it is freed.
        if (user == nullptr || sm->cb == nullptr || sm->cb->get_eap_user == nullptr ||
            sm->cb->get_eap_user(sm->owner, sm->identity, sm->identity_len, sm->init_phase2, user) != 0) {
            if (user != nullptr) {
                eap_server_free_bin(user->password, user->password_len);
                free(user);
            }
            return DECISION_FAILURE;
        }
        sm->user = user;
        sm->user_eap_method_index = 0;
        // Identity that leads to Identity again would loop.
        if (eap_server_is_identity(sm->m) && user->methods[0].vendor == EAP_VENDOR_IETF &&
            user->methods[0].method == EAP_TYPE_IDENTITY)
            return DECISION_FAILURE;
        sm->update_user = false;
    }
    // Once the decision gets this far, a pending reauthentication start no longer blocks
    // passthrough or the user lookup.
    sm->start_reauth = false;
    // Continue while the user's list still holds a method at the current index.
    if (sm->user != nullptr && sm->user_eap_method_index < EAP_USER_MAX_METHODS) {
        const eap_method_type &t = sm->user->methods[sm->user_eap_method_index];
        if (t.vendor != EAP_VENDOR_IETF || t.method != EAP_TYPE_NONE) return DECISION_CONTINUE;
    }
    // With no identity yet, the owner may ask for a reauthentication start, which is offered at
    // most once per session.
    if (sm->identity == nullptr && sm->cb != nullptr && sm->cb->get_erp_send_reauth_start != nullptr &&
        sm->cb->get_erp_send_reauth_start(sm->owner) && !sm->initiate_reauth_start_sent)
        return DECISION_INITIATE_REAUTH_START;
    // With no identity, or no request sent yet, Identity can still be tried; otherwise the user's
    // methods are used up and the session fails.
    if (sm->identity == nullptr || sm->currentId == -1) return DECISION_CONTINUE;
    return DECISION_FAILURE;
}
