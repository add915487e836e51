// The wireless-extensions back end: request numbers and records of the published Linux
// Wireless Extensions interface (our own definitions, in the layouts of a 64-bit
// machine), the back end's context, and the parsers its files share with tests and
// fuzz targets.
#pragma once

#include "wireless/core/driver.h"

#include <cstddef>
#include <cstdint>

struct wpa_scan_results;
struct netlink_data;
struct rfkill_data;
struct ifinfomsg;

// ---- Request and event numbers ----------------------------------------------------------
enum : unsigned int {
    SIOCSIWCOMMIT = 0x8B00,
    SIOCGIWNAME = 0x8B01,
    SIOCSIWFREQ = 0x8B04,
    SIOCGIWFREQ = 0x8B05,
    SIOCSIWMODE = 0x8B06,
    SIOCGIWMODE = 0x8B07,
    SIOCGIWRANGE = 0x8B0B,
    SIOCGIWSTATS = 0x8B0F,
    SIOCSIWAP = 0x8B14,
    SIOCGIWAP = 0x8B15,
    SIOCSIWMLME = 0x8B16,
    SIOCSIWSCAN = 0x8B18,
    SIOCGIWSCAN = 0x8B19,
    SIOCSIWESSID = 0x8B1A,
    SIOCGIWESSID = 0x8B1B,
    SIOCGIWRATE = 0x8B21,
    SIOCSIWENCODE = 0x8B2A,
    SIOCGIWENCODE = 0x8B2B,
    SIOCSIWGENIE = 0x8B30,
    SIOCGIWGENIE = 0x8B31,
    SIOCSIWAUTH = 0x8B32,
    SIOCGIWAUTH = 0x8B33,
    SIOCSIWENCODEEXT = 0x8B34,
    SIOCGIWENCODEEXT = 0x8B35,
    SIOCSIWPMKSA = 0x8B36,

    IWEVTXDROP = 0x8C00,
    IWEVQUAL = 0x8C01,
    IWEVCUSTOM = 0x8C02,
    IWEVREGISTERED = 0x8C03,
    IWEVEXPIRED = 0x8C04,
    IWEVGENIE = 0x8C05,
    IWEVMICHAELMICFAILURE = 0x8C06,
    IWEVASSOCREQIE = 0x8C07,
    IWEVASSOCRESPIE = 0x8C08,
    IWEVPMKIDCAND = 0x8C09,
};

// Whether a request's data is a pointer record (pointer, length, flags) whose bytes
// travel with it.
bool wext_request_has_data(unsigned int cmd);

enum : int {
    IW_AUTH_WPA_VERSION = 0,
    IW_AUTH_CIPHER_PAIRWISE = 1,
    IW_AUTH_CIPHER_GROUP = 2,
    IW_AUTH_KEY_MGMT = 3,
    IW_AUTH_TKIP_COUNTERMEASURES = 4,
    IW_AUTH_DROP_UNENCRYPTED = 5,
    IW_AUTH_80211_AUTH_ALG = 6,
    IW_AUTH_WPA_ENABLED = 7,
    IW_AUTH_RX_UNENCRYPTED_EAPOL = 8,
    IW_AUTH_PRIVACY_INVOKED = 10,
    IW_AUTH_INDEX = 0x0FFF,
};

enum : uint16_t {
    IW_ENCODE_INDEX = 0x00FF,
    IW_ENCODE_TEMP = 0x0400,
    IW_ENCODE_NOKEY = 0x0800,
    IW_ENCODE_OPEN = 0x2000,
    IW_ENCODE_RESTRICTED = 0x4000,
    IW_ENCODE_DISABLED = 0x8000,
};

enum : uint32_t {
    IW_ENCODE_EXT_TX_SEQ_VALID = 0x1,
    IW_ENCODE_EXT_RX_SEQ_VALID = 0x2,
    IW_ENCODE_EXT_GROUP_KEY = 0x4,
    IW_ENCODE_EXT_SET_TX_KEY = 0x8,
};

enum : uint16_t {
    IW_ENCODE_ALG_NONE = 0,
    IW_ENCODE_ALG_WEP = 1,
    IW_ENCODE_ALG_TKIP = 2,
    IW_ENCODE_ALG_CCMP = 3,
    IW_ENCODE_ALG_PMK = 4,
};

enum : uint32_t {
    IW_ENC_CAPA_WPA = 0x1,
    IW_ENC_CAPA_WPA2 = 0x2,
    IW_ENC_CAPA_CIPHER_TKIP = 0x4,
    IW_ENC_CAPA_CIPHER_CCMP = 0x8,
    IW_ENC_CAPA_4WAY_HANDSHAKE = 0x10,
};

enum : uint8_t {
    IW_QUAL_DBM = 0x08,
    IW_QUAL_QUAL_INVALID = 0x10,
    IW_QUAL_LEVEL_INVALID = 0x20,
    IW_QUAL_NOISE_INVALID = 0x40,
};

enum : uint32_t { IW_MODE_AUTO = 0, IW_MODE_ADHOC = 1, IW_MODE_INFRA = 2, IW_MODE_MASTER = 3 };
enum : uint16_t { IW_MLME_DEAUTH = 0, IW_MLME_DISASSOC = 1 };
enum : uint32_t { IW_PMKSA_ADD = 1, IW_PMKSA_REMOVE = 2, IW_PMKSA_FLUSH = 3 };
enum : uint8_t { IW_SCAN_THIS_ESSID = 0x02 };
enum : uint32_t { IW_MICFAILURE_GROUP = 0x04, IW_PMKID_CAND_PREAUTH = 0x1 };

constexpr int WEXT_COMPILED_VERSION = 22;
constexpr size_t IW_ESSID_MAX_SIZE = 32;

// ---- Records -----------------------------------------------------------------------------
struct iw_sockaddr { // struct sockaddr
    uint16_t family;
    uint8_t data[14];
};

struct iw_point {
    void *pointer;
    uint16_t length;
    uint16_t flags;
};

struct iw_param {
    int32_t value;
    uint8_t fixed;
    uint8_t disabled;
    uint16_t flags;
};

struct iw_freq {
    int32_t m;
    int16_t e;
    uint8_t i;
    uint8_t flags;
};

struct iw_quality {
    uint8_t qual;
    uint8_t level;
    uint8_t noise;
    uint8_t updated;
};

union iwreq_data {
    char name[16];
    iw_point essid;
    iw_param param;
    iw_freq freq;
    uint32_t mode;
    iw_point encoding;
    iw_quality qual;
    iw_sockaddr ap_addr;
    iw_point data;
};

struct iwreq {
    char iw_name[16];
    iwreq_data u;
};
static_assert(sizeof(iwreq) == 32, "iwreq is 32 bytes");

struct iw_encode_ext {
    uint32_t ext_flags;
    uint8_t tx_seq[8];
    uint8_t rx_seq[8];
    iw_sockaddr addr;
    uint16_t alg;
    uint16_t key_len;
    // the key follows
};
static_assert(sizeof(iw_encode_ext) == 40, "iw_encode_ext header is 40 bytes");

struct iw_mlme {
    uint16_t cmd;
    uint16_t reason_code;
    iw_sockaddr addr;
};

struct iw_pmksa {
    uint32_t cmd;
    iw_sockaddr bssid;
    uint8_t pmkid[16];
};
static_assert(sizeof(iw_pmksa) == 36, "iw_pmksa is 36 bytes");

struct iw_scan_req {
    uint8_t scan_type;
    uint8_t essid_len;
    uint8_t num_channels;
    uint8_t flags;
    iw_sockaddr bssid;
    uint8_t essid[32];
    uint32_t min_channel_time;
    uint32_t max_channel_time;
    iw_freq channel_list[32];
};
static_assert(sizeof(iw_scan_req) == 316, "iw_scan_req is 316 bytes");

// The range record: only the fields this back end reads have names.
struct iw_range_head {
    uint8_t before_max_qual[44];
    iw_quality max_qual; // 44
    uint8_t before_version[280 - 48];
    uint8_t we_version_compiled; // 280
    uint8_t we_version_source;
    uint8_t before_enc_capa[564 - 282];
    uint32_t enc_capa; // 564
};
static_assert(sizeof(iw_range_head) == 568, "the range record's encoding capabilities end at 568");
constexpr size_t WEXT_RANGE_BUF = 1068;

struct iw_statistics_head {
    uint16_t status;
    iw_quality qual;
};

struct iw_michaelmicfailure {
    uint32_t flags;
    iw_sockaddr src_addr;
    uint8_t tsc[8];
};
static_assert(sizeof(iw_michaelmicfailure) == 28, "iw_michaelmicfailure is 28 bytes");

struct iw_pmkid_cand {
    uint32_t flags;
    uint32_t index;
    iw_sockaddr bssid;
};
static_assert(sizeof(iw_pmkid_cand) == 24, "iw_pmkid_cand is 24 bytes");

// Stream events: 2-byte length and 2-byte request number, then the data; pointer events
// of version 19 and later carry length and flags (4 bytes) before their bytes.
constexpr size_t IW_EV_LCP_PK_LEN = 4;
constexpr size_t IW_EV_POINT_PK_LEN = 8;
// Before version 19, the pointer record followed the header whole (pointer field included).
constexpr size_t IW_EV_POINT_OLD_LEN = IW_EV_LCP_PK_LEN + sizeof(iw_point);

// ---- I/O ---------------------------------------------------------------------------------
// Every system call of the back end that touches the radio. The board's table makes the
// ioctls; on the simulated platform they reach the radio's stand-in through the platform.
struct wext_io_ops {
    int (*open_sock)();
    void (*close_sock)(int sock);
    // The wireless-extensions request: 0, or -1 with errno.
    int (*ioctl)(int sock, unsigned int cmd, iwreq *iwr);
};
const wext_io_ops *wext_io();
void wext_io_set(const wext_io_ops *ops); // nullptr: the built-in table

// ---- Context -----------------------------------------------------------------------------
struct wext_drv {
    void *ctx;
    char ifname[16];
    char phyname[32];
    int cfg80211;
    int ifindex;
    int ifindex2;
    int ioctl_sock;
    netlink_data *netlink;
    rfkill_data *rfkill;
    wpa_driver_capa capa;
    int has_capability;
    int we_version_compiled;
    int max_level;
    int if_disabled;
    int if_removed;
    uint8_t *assoc_req_ies;
    size_t assoc_req_ies_len;
    uint8_t *assoc_resp_ies;
    size_t assoc_resp_ies_len;
    int scan_complete_events;
    int auth_alg_fallback;
    int use_crypt;
    int operstate;
};

int wext_ioctl(wext_drv *drv, unsigned int cmd, iwreq *iwr);
// Puts the interface name into a request (cut to the record's 16 bytes).
void wext_put_name(iwreq &iwr, const wext_drv *drv);
int wext_set_auth_param(wext_drv *drv, int idx, uint32_t value);
// Walks a scan-result event stream into scan results (never null unless out of memory).
wpa_scan_results *wext_parse_scan_stream(const uint8_t *data, size_t len, int we_version, int max_level);
int wext_scan(void *priv, wpa_driver_scan_params *params);
wpa_scan_results *wext_get_scan_results(void *priv);
void wext_scan_timeout(void *eloop_ctx, void *timeout_ctx);

// Wireless events of one IFLA_WIRELESS attribute.
void wext_event_wireless(wext_drv *drv, const uint8_t *data, size_t len);
void wext_event_rtm_newlink(void *ctx, ifinfomsg *ifi, uint8_t *buf, size_t len);
void wext_event_rtm_dellink(void *ctx, ifinfomsg *ifi, uint8_t *buf, size_t len);
// Re-runs the start steps of init (also when a removed interface comes back).
int wext_finish_drv_init(wext_drv *drv);

extern const wpa_driver_ops wpa_driver_wext_ops;
