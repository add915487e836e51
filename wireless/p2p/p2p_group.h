// The P2P module's side of a group this device owns: the group parameters record, the
// group SSID and passphrase, and the group object that keeps the members with their P2P
// information and builds the P2P elements of the owner's beacons, probe responses and
// association responses. Nothing here touches the driver; the elements leave through the
// group's update hook.
#pragma once

#include <cstddef>
#include <cstdint>

struct p2p_module;
struct p2p_go_group;
struct wpa_buf;

constexpr size_t P2P_MAX_GROUP_FREQS = 50;
constexpr size_t P2P_MAX_PASSPHRASE = 63;

// WPS methods of a group's provisioning.
enum p2p_group_wps_method : int {
    P2P_GROUP_WPS_NOT_READY = 0,
    P2P_GROUP_WPS_DISPLAY = 1,
    P2P_GROUP_WPS_KEYPAD = 2,
    P2P_GROUP_WPS_PBC = 3,
    P2P_GROUP_WPS_NFC = 4,
    P2P_GROUP_WPS_P2PS = 5,
};

// The parameters of a group to run (as owner or as client).
struct p2p_group_params {
    int status;
    int role_go;
    int freq;
    int ht40, vht, max_oper_chwidth, vht_center_freq2;
    uint8_t ssid[32];
    size_t ssid_len;
    uint8_t psk[32];
    int psk_set;
    char passphrase[64];
    uint8_t peer_device_addr[6];
    uint8_t peer_interface_addr[6];
    int wps_method;
    int freq_list[P2P_MAX_GROUP_FREQS]; // zero-terminated
    int persistent_group;               // 0 no, 1 persistent, 2 persistent with reconnect
    unsigned int peer_config_timeout;   // units of 10 ms
};

// The configuration of a group object; the group owns it once created.
struct p2p_go_group_config {
    int persistent_group; // 0 none, 1 persistent, 2 persistent with reconnect
    uint8_t interface_addr[6];
    unsigned int max_clients;
    uint8_t ssid[32];
    size_t ssid_len;
    int freq;
    int ip_addr_alloc;
    void *cb_ctx;
    // New beacon and probe-response P2P elements (either may be null); the hook takes
    // both buffers over.
    void (*ie_update)(void *ctx, wpa_buf *beacon_ies, wpa_buf *proberesp_ies);
    // 1: the group became empty, 0: its first member joined.
    void (*idle_update)(void *ctx, int idle);
};

// A printable random text of `len` characters (letters and digits), NUL-terminated in a
// buffer of at least len + 1 bytes: 0, or -1 when the random source fails.
int p2p_random_text(char *out, size_t len);

// The group SSID: "DIRECT-", as much of the device name as fits beside the postfix, then
// the postfix; without name and postfix two random characters follow, since the bare
// "DIRECT-" is the wildcard every P2P device probes for. 0, or -1 (random source).
int p2p_make_group_ssid(p2p_module *p2p, uint8_t *ssid, size_t *ssid_len);
// SSID and passphrase of a new group: the SSID set by negotiation or a caller, else a new
// one; the passphrase random, of the module's configured length. 0, or -1.
int p2p_go_params(p2p_module *p2p, p2p_group_params *params);

p2p_go_group *p2p_go_group_new(p2p_module *p2p, p2p_go_group_config *config);
void p2p_go_group_free(p2p_go_group *group);
// A station associated; `p2p_attrs` is the concatenated P2P attribute stream of its
// request (null for a station without P2P). 0, or -1 when it could not be kept.
int p2p_group_member_joined(p2p_go_group *group, const uint8_t *addr, const wpa_buf *p2p_attrs);
void p2p_group_member_left(p2p_go_group *group, const uint8_t *addr);
void p2p_group_formation_done(p2p_go_group *group);
// The P2P element of an association response after the operator's vendor elements for
// them: a Status attribute when status is not 0, an empty element otherwise. Null when it
// could not be built; the caller frees it.
wpa_buf *p2p_group_make_assoc_response_ie(p2p_go_group *group, uint8_t status);
// The Notice of Absence attribute body to advertise (null or length 0: none).
void p2p_group_set_noa(p2p_go_group *group, const uint8_t *noa, size_t len);

const uint8_t *p2p_group_member_iface_addr(const p2p_go_group *group, const uint8_t *dev_addr);
const uint8_t *p2p_group_member_device_addr(const p2p_go_group *group, const uint8_t *iface_addr);
unsigned int p2p_group_member_count(const p2p_go_group *group);
int p2p_group_is_full(const p2p_go_group *group);
int p2p_group_has_client(const p2p_go_group *group, const uint8_t *dev_addr);
const uint8_t *p2p_group_iface_addr(const p2p_go_group *group);
// 1 when a P2P Group ID attribute (owner's device address and SSID) names this group.
int p2p_group_id_matches(const p2p_go_group *group, const uint8_t *group_id, size_t group_id_len);
int p2p_group_is_group_id_match(const p2p_go_group *group, const uint8_t *group_id, size_t group_id_len);
// The owner's probe-request filters. 1 when the WPS attributes of a probe request (null:
// none) ask for no device type, or for one of the owner or of a member, or do not parse.
int p2p_group_matches_requested_type(p2p_go_group *group, const wpa_buf *wps);
// 1 when the P2P attributes of a probe request (null: none) name no device, or the owner
// or a member, or do not parse.
int p2p_group_matches_device_id(p2p_go_group *group, const wpa_buf *p2p_attrs);
// The frequencies the owner and every member known as a peer with a channel list share,
// into freqs with room for *num entries, zero-terminated (so at most *num - 1 of them);
// their count into *num. 0, or -1 for a missing argument.
int p2p_group_common_freqs(p2p_go_group *group, int *freqs, unsigned int *num);
// The status for a member's P2P Presence Request (its interface address and the Notice
// of Absence it asks for): 0 when no absence is advertised, 5 otherwise or when it is no
// member with P2P information.
uint8_t p2p_group_presence_request(p2p_go_group *group, const uint8_t *client_iface_addr, const uint8_t *noa,
                                   size_t noa_len);
// The Group Capability bitmap the owner announces now.
uint8_t p2p_group_capability(const p2p_go_group *group);

// Client discoverability on the owner's side. A Device Discoverability Request (`data`
// from its dialog token on) asks for one of the groups' clients: the client is woken with
// a GO Discoverability Request, and the searcher answered once that frame's TX status is
// known (immediately with a failure status when no group has the client).
void p2p_dev_disc_request_received(p2p_module *p2p, const uint8_t *sa, const uint8_t *data, size_t len,
                                   unsigned int freq);
// 0 when the GO Discoverability Request to the client went out, -1 otherwise.
int p2p_group_go_discover(p2p_go_group *group, const uint8_t *dev_id, const uint8_t *searcher,
                          unsigned int freq);
void p2p_dev_disc_response_send(p2p_module *p2p, uint8_t dialog_token, const uint8_t *dst, unsigned int freq,
                                uint8_t status);
// TX status of the GO Discoverability Request and of the Device Discoverability Response.
void p2p_go_disc_request_tx_done(p2p_module *p2p, int success);
void p2p_dev_disc_response_tx_done(p2p_module *p2p, int success);
