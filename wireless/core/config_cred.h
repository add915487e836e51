// Credentials of the configuration: their fields set and read as text (by SET_CRED and
// GET_CRED and by "cred={" blocks of a configuration file), and the credential commands.
#pragma once

#include <cstddef>

struct wpa_config;
struct wpa_cred;
struct wpa_iface;

// A new credential with the id after the largest present, appended to the list.
wpa_cred *wpa_config_add_cred(wpa_config *config);
// A new credential with the given id, not in any list (the file reader's).
wpa_cred *wpa_config_new_cred(int id);
void wpa_config_free_cred(wpa_cred *cred);
wpa_cred *wpa_config_get_cred_by_id(wpa_config *config, int id);

// 0 set, -1 unknown name or bad value (the credential keeps its old value then).
int wpa_config_set_cred(wpa_cred *cred, const char *var, const char *value, int line);
// The field's text, newly allocated; null when unknown or unset.
char *wpa_config_get_cred(const wpa_cred *cred, const char *var);

// Unlinks and frees the credential, reports it removed and removes the network blocks
// derived from it.
int wpa_ctrl_iface_remove_cred(wpa_iface *iface, wpa_cred *cred);

// Control commands: the reply length, CTRL_REPLY_OK or -1 for "FAIL\n".
int ctrl_list_creds(wpa_iface *iface, char *args, char *reply, size_t size);
int ctrl_add_cred(wpa_iface *iface, char *args, char *reply, size_t size);
int ctrl_remove_cred(wpa_iface *iface, char *args, char *reply, size_t size);
int ctrl_set_cred(wpa_iface *iface, char *args, char *reply, size_t size);
int ctrl_get_cred(wpa_iface *iface, char *args, char *reply, size_t size);
