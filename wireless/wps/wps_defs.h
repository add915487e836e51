// Numbers of Wi-Fi Protected Setup: attribute types, message types, the values of the
// type, flag and error attributes, and the sizes of the fixed-length values.
#pragma once

#include <cstdint>

constexpr uint8_t WPS_VERSION = 0x10;  // Version attribute: always 1.0 on the air
constexpr uint8_t WPS_VERSION2 = 0x20; // Version2 subelement of the WFA extension
constexpr uint32_t WPS_IE_VENDOR_OUI_TYPE = 0x0050f204;
constexpr uint8_t WPS_WFA_VENDOR_ID[3] = {0x00, 0x37, 0x2a};
constexpr unsigned WPS_IE_MAX_DATA = 251; // attribute bytes per vendor element

// Nonces are 16 bytes; handle_wsc_msg rejects any message whose enrollee nonce differs from the
// one made for M1 in any of these bytes.
constexpr unsigned WPS_NONCE_LEN = 16;
constexpr unsigned WPS_UUID_LEN = 16;
// HMAC-SHA-256 output size, used for the E- and R-hashes.
constexpr unsigned WPS_HASH_LEN = 32;
// Each secret nonce is 16 bytes; a session's snonce holds two back to back, the first for E-Hash1
// and M5 and the second, at this offset, for E-Hash2 and M7.
constexpr unsigned WPS_SECRET_NONCE_LEN = 16;
// Each PSK is one half of the device-password derivation, hashed with a secret nonce into E-Hash1
// or E-Hash2.
constexpr unsigned WPS_PSK_LEN = 16;
constexpr unsigned WPS_AUTHKEY_LEN = 32;
constexpr unsigned WPS_KEYWRAPKEY_LEN = 16;
constexpr unsigned WPS_EMSK_LEN = 32;
constexpr unsigned WPS_AUTHENTICATOR_LEN = 8;
constexpr unsigned WPS_KWA_LEN = 8;
// Eight bytes: a two-byte category, a four-byte OUI and a two-byte subcategory, all big-endian, as
// wps_dev_type_bin2str splits them.
constexpr unsigned WPS_DEV_TYPE_LEN = 8;
// 1536 bits over 8 gives 192 bytes; a shorter public value is zero-padded on the left to this
// length.
constexpr unsigned WPS_DH_PUBKEY_LEN = 192;
// handle_m2 compares only this many leading bytes of the SHA-256 digest of the registrar's public
// key against the stored hash.
constexpr unsigned WPS_OOB_PUBKEY_HASH_LEN = 20;
constexpr unsigned WPS_MAX_CRED = 10;
constexpr unsigned WPS_MAX_REQ_DEV_TYPE = 10;
constexpr unsigned WPS_MAX_VENDOR_EXT = 10;
constexpr unsigned WPS_MAX_VENDOR_EXT_LEN = 1024;
// wps_build_secondary_dev_type writes no more than this many types, whatever num_sec_dev_types
// says.
constexpr unsigned WPS_SEC_DEV_TYPE_MAX = 5;
constexpr unsigned WPS_MAX_AUTHORIZED_MACS = 5;
constexpr unsigned WPS_MSG_ROOM = 1000; // room of a buffer that holds one WPS message

// Two-byte attribute types; take_credentials steps back 4 bytes from a Credential value to reach
// its header.
enum wps_attr_id : uint16_t {
    ATTR_AP_CHANNEL = 0x1001,
    ATTR_ASSOC_STATE = 0x1002,
    ATTR_AUTH_TYPE = 0x1003,
    ATTR_AUTH_TYPE_FLAGS = 0x1004,
    ATTR_AUTHENTICATOR = 0x1005,
    ATTR_CONFIG_METHODS = 0x1008,
    ATTR_CONFIG_ERROR = 0x1009,
    ATTR_CONN_TYPE_FLAGS = 0x100d,
    ATTR_CRED = 0x100e,
    ATTR_ENCR_TYPE = 0x100f,
    ATTR_ENCR_TYPE_FLAGS = 0x1010,
    ATTR_DEV_NAME = 0x1011,
    ATTR_DEV_PASSWORD_ID = 0x1012,
    ATTR_E_HASH1 = 0x1014,
    ATTR_E_HASH2 = 0x1015,
    ATTR_E_SNONCE1 = 0x1016,
    ATTR_E_SNONCE2 = 0x1017,
    ATTR_ENCR_SETTINGS = 0x1018,
    ATTR_ENROLLEE_NONCE = 0x101a,
    ATTR_KEY_WRAP_AUTH = 0x101e,
    ATTR_MAC_ADDR = 0x1020,
    ATTR_MANUFACTURER = 0x1021,
    ATTR_MSG_TYPE = 0x1022,
    ATTR_MODEL_NAME = 0x1023,
    ATTR_MODEL_NUMBER = 0x1024,
    ATTR_NETWORK_INDEX = 0x1026,
    ATTR_NETWORK_KEY = 0x1027,
    ATTR_NETWORK_KEY_INDEX = 0x1028,
    ATTR_OOB_DEVICE_PASSWORD = 0x102c,
    ATTR_OS_VERSION = 0x102d,
    ATTR_PUBLIC_KEY = 0x1032,
    ATTR_REGISTRAR_NONCE = 0x1039,
    ATTR_REQUEST_TYPE = 0x103a,
    ATTR_RESPONSE_TYPE = 0x103b,
    ATTR_RF_BANDS = 0x103c,
    ATTR_R_HASH1 = 0x103d,
    ATTR_R_HASH2 = 0x103e,
    ATTR_R_SNONCE1 = 0x103f,
    ATTR_R_SNONCE2 = 0x1040,
    ATTR_SELECTED_REGISTRAR = 0x1041,
    ATTR_SERIAL_NUMBER = 0x1042,
    ATTR_WPS_STATE = 0x1044,
    ATTR_SSID = 0x1045,
    ATTR_UUID_E = 0x1047,
    ATTR_UUID_R = 0x1048,
    ATTR_VENDOR_EXT = 0x1049,
    ATTR_VERSION = 0x104a,
    ATTR_SELECTED_REGISTRAR_CONFIG_METHODS = 0x1053,
    ATTR_PRIMARY_DEV_TYPE = 0x1054,
    ATTR_SECONDARY_DEV_TYPE_LIST = 0x1055,
    ATTR_AP_SETUP_LOCKED = 0x1057,
    ATTR_REQUESTED_DEV_TYPE = 0x106a,
};

// Subelements of the Wi-Fi Alliance vendor extension.
enum wps_wfa_subelem : uint8_t {
    WFA_ELEM_VERSION2 = 0,
    WFA_ELEM_AUTHORIZEDMACS = 1,
    WFA_ELEM_NETWORK_KEY_SHAREABLE = 2,
    WFA_ELEM_REQUEST_TO_ENROLL = 3,
    WFA_ELEM_SETTINGS_DELAY_TIME = 4,
    WFA_ELEM_REGISTRAR_CONFIGURATION_METHODS = 5,
};

enum wps_msg_type : uint8_t {
    WPS_M1 = 0x04,
    WPS_M2 = 0x05,
    // Sent instead of M2 by a registrar that does not go on; the enrollee answers with an ACK
    // (station) or a NACK (access point).
    WPS_M2D = 0x06,
    WPS_M3 = 0x07,
    WPS_M4 = 0x08,
    WPS_M5 = 0x09,
    WPS_M6 = 0x0a,
    WPS_M7 = 0x0b,
    WPS_M8 = 0x0c,
    // ACK and NACK repeat both nonces; handle_wsc_ack and handle_wsc_nack reject them otherwise.
    WPS_WSC_ACK = 0x0d,
    WPS_WSC_NACK = 0x0e,
    WPS_WSC_DONE = 0x0f,
};

// Authentication Type (and its flags).
constexpr uint16_t WPS_AUTH_OPEN = 0x0001;
constexpr uint16_t WPS_AUTH_WPAPSK = 0x0002;
constexpr uint16_t WPS_AUTH_SHARED = 0x0004;
constexpr uint16_t WPS_AUTH_WPA = 0x0008;
constexpr uint16_t WPS_AUTH_WPA2 = 0x0010;
constexpr uint16_t WPS_AUTH_WPA2PSK = 0x0020;
// Only open, WPA-PSK and WPA2-PSK; shared, WPA and WPA2 are left out.
constexpr uint16_t WPS_AUTH_TYPES = WPS_AUTH_OPEN | WPS_AUTH_WPAPSK | WPS_AUTH_WPA2PSK;

// Encryption Type (and its flags).
constexpr uint16_t WPS_ENCR_NONE = 0x0001;
constexpr uint16_t WPS_ENCR_WEP = 0x0002;
constexpr uint16_t WPS_ENCR_TKIP = 0x0004;
constexpr uint16_t WPS_ENCR_AES = 0x0008;
// None, TKIP and AES; WEP is left out, and a WEP credential in M8 is skipped with
// WPS_EI_SECURITY_WEP_PROHIBITED.
constexpr uint16_t WPS_ENCR_TYPES = WPS_ENCR_NONE | WPS_ENCR_TKIP | WPS_ENCR_AES;

constexpr uint8_t WPS_CONN_ESS = 0x01;

enum wps_dev_password_id : uint16_t {
    // dev_pw_id_matches accepts DEFAULT for REGISTRAR_SPECIFIED and PUSHBUTTON, and
    // REGISTRAR_SPECIFIED for DEFAULT; other ids must be equal.
    DEV_PW_DEFAULT = 0,
    DEV_PW_USER_SPECIFIED = 1,
    DEV_PW_MACHINE_SPECIFIED = 2,
    DEV_PW_REKEY = 3,
    DEV_PW_PUSHBUTTON = 4,
    DEV_PW_REGISTRAR_SPECIFIED = 5,
    DEV_PW_NFC_CONNECTION_HANDOVER = 7,
    DEV_PW_P2PS_DEFAULT = 8,
};

enum wps_request_type : uint8_t { WPS_REQ_ENROLLEE_INFO = 0, WPS_REQ_ENROLLEE = 1, WPS_REQ_REGISTRAR = 2 };
enum wps_response_type : uint8_t { WPS_RESP_REGISTRAR = 2, WPS_RESP_AP = 3 };
// A station's M1 always reports NOT_CONFIGURED; only an access point sends its own state.
enum wps_state_value : uint8_t { WPS_STATE_NOT_CONFIGURED = 1, WPS_STATE_CONFIGURED = 2 };

// Bit flags that can be combined; m1_rf_bands keeps only the low byte of the callback's result.
constexpr uint8_t WPS_RF_24GHZ = 0x01;
constexpr uint8_t WPS_RF_50GHZ = 0x02;
constexpr uint8_t WPS_RF_60GHZ = 0x04;

enum wps_config_error : uint16_t {
    WPS_CFG_NO_ERROR = 0,
    // The enrollee sets the three codes below itself: SETUP_LOCKED in M2 and M8,
    // DEV_PASSWORD_AUTH_FAILURE on a hash mismatch in M4 or M6, PUBLIC_KEY_HASH_MISMATCH in M2.
    WPS_CFG_MULTIPLE_PBC_DETECTED = 12,
    WPS_CFG_SETUP_LOCKED = 15,
    WPS_CFG_MSG_TIMEOUT = 16,
    WPS_CFG_DEV_PASSWORD_AUTH_FAILURE = 18,
    WPS_CFG_PUBLIC_KEY_HASH_MISMATCH = 20,
};

enum wps_error_indication : uint16_t {
    WPS_EI_NO_ERROR = 0,
    WPS_EI_SECURITY_TKIP_ONLY_PROHIBITED = 1,
    WPS_EI_SECURITY_WEP_PROHIBITED = 2,
    WPS_EI_AUTH_FAILURE = 3,
};

// Config Methods bits.
constexpr uint16_t WPS_CONFIG_ETHERNET = 0x0002;
constexpr uint16_t WPS_CONFIG_LABEL = 0x0004;
constexpr uint16_t WPS_CONFIG_DISPLAY = 0x0008;
constexpr uint16_t WPS_CONFIG_EXT_NFC_TOKEN = 0x0010;
constexpr uint16_t WPS_CONFIG_INT_NFC_TOKEN = 0x0020;
constexpr uint16_t WPS_CONFIG_NFC_INTERFACE = 0x0040;
constexpr uint16_t WPS_CONFIG_PUSHBUTTON = 0x0080;
constexpr uint16_t WPS_CONFIG_KEYPAD = 0x0100;
// 0x0280 is the push-button bit 0x0080 plus 0x0200, so clearing WPS_CONFIG_PBC_BITS removes this
// and the physical form together.
constexpr uint16_t WPS_CONFIG_VIRT_PUSHBUTTON = 0x0280;
constexpr uint16_t WPS_CONFIG_PHY_PUSHBUTTON = 0x0480;
constexpr uint16_t WPS_CONFIG_P2PS = 0x1000;
// Contains WPS_CONFIG_DISPLAY (0x0008), so a test for that bit also matches the virtual and
// physical display forms.
constexpr uint16_t WPS_CONFIG_VIRT_DISPLAY = 0x2008;
constexpr uint16_t WPS_CONFIG_PHY_DISPLAY = 0x4008;
// The three bits that say "push button" in any of its forms.
constexpr uint16_t WPS_CONFIG_PBC_BITS = 0x0080 | 0x0200 | 0x0400;
