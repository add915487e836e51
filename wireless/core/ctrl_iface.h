// The control interface: unix datagram sockets per interface ("/var/wifi/<ifname>") and
// for the whole supplicant ("/var/wpactrl"), attached monitors and the event lines they
// receive as "<level>text".
#pragma once

#include <cstddef>

struct wpa_iface;
struct wpa_global;
struct wpa_network;
struct wpa_ctrl_iface_priv;
struct wpa_ctrl_iface_global_priv;

// Opens the interface's socket as its configuration's ctrl_interface names it; the state
// exists without a socket when the value is unset. Null on failure.
wpa_ctrl_iface_priv *wpa_ctrl_iface_init(wpa_iface *iface);
void wpa_ctrl_iface_deinit(wpa_iface *iface, wpa_ctrl_iface_priv *priv);
// The same when the socket moves to another directory while it may be serving the request
// that moves it: the old descriptor is closed on the event loop's next pass.
void wpa_ctrl_iface_close_for_move(wpa_iface *iface, wpa_ctrl_iface_priv *priv);
wpa_ctrl_iface_global_priv *wpa_ctrl_iface_global_init(wpa_global *global);
void wpa_ctrl_iface_global_deinit(wpa_ctrl_iface_global_priv *priv);

// The socket descriptor (-1 while closed) and the number of attached monitors.
int wpa_ctrl_iface_sock(const wpa_ctrl_iface_priv *priv);
size_t wpa_ctrl_iface_monitor_count(const wpa_ctrl_iface_priv *priv);

// Blocks until a monitor attaches to the interface's socket: each datagram read (at most
// 255 bytes) is answered "OK\n" when it is an ATTACH that could be taken, else "FAIL\n"
// and the wait goes on. Returns 0 once attached (or without a socket), -1 when stop_fd
// (-1: none) became readable or the wait failed; what stop_fd holds is left unread.
int wpa_ctrl_iface_wait_attach(wpa_iface *iface, int stop_fd);

// Sends what waits for the monitors as far as they take it now, without blocking.
void wpa_ctrl_iface_flush(wpa_iface *iface);

// The per-interface and global command processors: the reply and its length; null with
// length 1 answers "FAIL\n".
char *wpa_ctrl_iface_process(wpa_iface *iface, char *buf, size_t *resp_len);
char *wpa_ctrl_iface_global_process(wpa_global *global, char *buf, size_t *resp_len);
// Sets one field of a network with the side effects of SET_NETWORK: 0 or -1.
int wpa_ctrl_update_network(wpa_iface *iface, wpa_network *ssid, const char *name, const char *value);

// The command word a text matches first (with its trailing blank where it has one);
// null when none does.
const char *wpa_ctrl_iface_match_word(const char *cmd);
