// Test helper: both trap targets configured with the versions given, with settings whose
// lines the agent's configuration holds (addresses, the community "trapper", and the
// administrator's password and passphrase with privacy), for a test to spoil one of them.
#pragma once

#include "param_catalogue.h"
#include "tests/unit/core/param_guard.h"

inline void setTrapTargets(ParamGuard &guard, const char *first, const char *second) {
    guard.set(p_trapversion_1, first);
    guard.set(p_trapto_1, "198.18.7.9");
    guard.set(p_trapcommu_1, "trapper");
    guard.set(p_trapversion_2, second);
    guard.set(p_trapto_2, "198.18.7.10");
    guard.set(p_trapcommu_2, "trapper");
    guard.set(p_admin_pwd, "adminpass1");
    guard.set(p_admin_cipher, "aes");
    guard.set(p_admin_passphrase, "privpass12");
}
