// The P2P discovery state of one interface, shared by the glue's files.
#pragma once

struct radio_work;
struct wpa_iface;

struct supp_p2p_disc {
    radio_work *listen_work;
    radio_work *send_action_work;
    unsigned int pending_listen_freq; // asked of the driver, not yet started
    unsigned int pending_listen_duration;
    unsigned int off_channel_freq; // the driver said it remains here
    unsigned int pending_long_listen_ms;
    bool probe_req_reporting;
    bool cli_probe_reporting; // reports asked for a connected P2P client ("p2p_cli_probe")
    int lo_started;
};

supp_p2p_disc *supp_p2p_disc_of(wpa_iface *iface, bool make);
void supp_p2p_end_send_action(wpa_iface *iface);
void supp_p2p_long_listen_teardown(wpa_iface *iface);
