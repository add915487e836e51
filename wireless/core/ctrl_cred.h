// The credential commands of the control interface: LIST_CREDS, ADD_CRED, SET_CRED,
// GET_CRED and REMOVE_CRED. Handlers follow ctrl_scan.h: the reply length,
// CTRL_REPLY_OK or -1 for "FAIL\n".
#pragma once

#include <cstddef>

struct wpa_iface;

int ctrl_list_creds(wpa_iface *iface, char *args, char *reply, size_t size);
int ctrl_add_cred(wpa_iface *iface, char *args, char *reply, size_t size);
int ctrl_set_cred(wpa_iface *iface, char *args, char *reply, size_t size);
int ctrl_get_cred(wpa_iface *iface, char *args, char *reply, size_t size);
int ctrl_remove_cred(wpa_iface *iface, char *args, char *reply, size_t size);
