"""An independent Wi-Fi Simple Configuration (WPS) enrollee and registrar for the tests,
written from the public Wi-Fi Simple Configuration standard (v2.0) and RFC 3526.

Messages are streams of attributes: type (16 bit), length (16 bit), value, big-endian,
no padding. Every message starts with Version (0x10, kept for 1.0 peers) and Message
Type and carries the Wi-Fi Alliance vendor extension with Version2 = 0x20.

The registration protocol and what each message carries:

  M1   E->R  N1, PKE (enrollee's Diffie-Hellman public value), UUID-E, MAC address,
             device attributes, Device Password ID (0 PIN, 4 push button)
  M2   R->E  N1, N2, PKR, UUID-R, device attributes, Device Password ID, Authenticator.
             Both sides now derive AuthKey, KeyWrapKey and EMSK:
               DHKey = SHA-256(g^(ab) mod p, as 192 bytes)
               KDK   = HMAC-SHA-256(DHKey, N1 || enrollee MAC || N2)
               AuthKey(32) || KeyWrapKey(16) || EMSK(32) =
                     kdf(KDK, "Wi-Fi Easy and Secure Key Derivation", 640 bits)
             and PSK1/PSK2 = first 16 bytes of HMAC-SHA-256(AuthKey, first/second half of
             the device password)
  M2D  R->E  like M2 without keys: the registrar has no password for this enrollee;
             the enrollee answers WSC_ACK and may wait for another registrar
  M3   E->R  N2, E-Hash1, E-Hash2   (E-HashN = HMAC(AuthKey, E-SN || PSKN || PKE || PKR))
  M4   R->E  N1, R-Hash1, R-Hash2, Encrypted Settings {R-SNonce1}
  M5   E->R  N2, Encrypted Settings {E-SNonce1}
  M6   R->E  N1, Encrypted Settings {R-SNonce2}
  M7   E->R  N2, Encrypted Settings {E-SNonce2}
  M8   R->E  N1, Encrypted Settings {Credential...}: Network Index, SSID, Authentication
             Type, Encryption Type, Network Key Index, Network Key, MAC Address
  WSC_Done E->R  N1, N2: the enrollee took the credentials
  WSC_ACK / WSC_NACK (with a Configuration Error)  either way, N1, N2

Every message from M2 on ends with the Authenticator: the first 8 bytes of
HMAC-SHA-256(AuthKey, previous message || this message without the Authenticator).
Encrypted Settings = IV || AES-128-CBC(KeyWrapKey, settings || Key Wrap Authenticator,
padded to 16 with n bytes of value n), the Key Wrap Authenticator being the first 8 bytes
of HMAC-SHA-256(AuthKey, settings).

Who detects a wrong PIN: each side commits to its two PIN halves with the hashes (E-Hash
in M3, R-Hash in M4) and reveals the secret nonce of one half per message. The enrollee
is the first to see a proof: with a wrong first half it finds R-Hash1 wrong when M4
reveals R-S1 and answers WSC_NACK with Configuration Error 18 (device password
authentication failure); with only the second half wrong it finds R-Hash2 wrong at M6.
The registrar checks E-Hash1 at M5 and E-Hash2 at M7 the same way; an honest enrollee
never gets that far with a wrong PIN, so these checks fire only against an enrollee that
does not check (`verify_peer_hashes=False`, for testing the other side's checks).

Failures: a message that passes the nonce checks but fails a check (Authenticator, Key
Wrap Authenticator, a hash, a missing attribute) is answered with WSC_NACK (error 18 for
a hash, 2 for a settings block that does not decrypt, 0 otherwise); a message that does
not parse, has an attribute of the wrong size, carries foreign nonces, comes with the
wrong op code or out of turn ends the run without an answer. `failed_at` names the
message that was rejected, as both sides see it: the received one for the side that
refused it, its own last one for the side that got the WSC_NACK.

Line protocol between the test driver (`run_exchange`, this side) and a harness tool
speaking for the other implementation on its stdin/stdout:
  - ASCII lines ending in "\\n". A message line is "<op> <hex>": the EAP-WSC op code as a
    decimal number (1 WSC_Start, 2 WSC_ACK, 3 WSC_NACK, 4 WSC_MSG, 5 WSC_Done) and the
    whole message in hex (either case); an empty message is the op code alone ("1").
  - The driver writes first: "1" (WSC_Start) when its peer is the registrar, "4 <M1>"
    when its peer is the enrollee. The tool reads one line and answers exactly one line,
    until the run ends.
  - "END <status>[ key=value ...]" ends the run; status is "ok" or "fail"; the known keys
    are config_error (decimal) and failed_at (message name such as "M4"), others are
    kept as text. The tool writes END when it has nothing to send in answer; the driver
    then writes nothing more and closes the tool's stdin. When the driver's peer has
    nothing to send it writes END itself and the tool answers with its own END line
    before exiting.
`serve` is the tool's side of the same protocol in Python (`python3 wsc_peer.py
enrollee|registrar ...`)."""
import argparse
import dataclasses
import hashlib
import hmac
import os
import secrets
import select
import subprocess
import sys
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

# --- attribute types ----------------------------------------------------------------
ATTR_AUTH_TYPE = 0x1003
ATTR_AUTH_TYPE_FLAGS = 0x1004
ATTR_AUTHENTICATOR = 0x1005
ATTR_CONFIG_METHODS = 0x1008
ATTR_CONFIG_ERROR = 0x1009
ATTR_CONN_TYPE_FLAGS = 0x100D
ATTR_CREDENTIAL = 0x100E
ATTR_ENCR_TYPE = 0x100F
ATTR_ENCR_TYPE_FLAGS = 0x1010
ATTR_DEV_NAME = 0x1011
ATTR_DEV_PASSWORD_ID = 0x1012
ATTR_E_HASH1 = 0x1014
ATTR_E_HASH2 = 0x1015
ATTR_E_SNONCE1 = 0x1016
ATTR_E_SNONCE2 = 0x1017
ATTR_ENCR_SETTINGS = 0x1018
ATTR_ENROLLEE_NONCE = 0x101A
ATTR_KEY_WRAP_AUTH = 0x101E
ATTR_MAC_ADDR = 0x1020
ATTR_MANUFACTURER = 0x1021
ATTR_MSG_TYPE = 0x1022
ATTR_MODEL_NAME = 0x1023
ATTR_MODEL_NUMBER = 0x1024
ATTR_NETWORK_INDEX = 0x1026
ATTR_NETWORK_KEY = 0x1027
ATTR_NETWORK_KEY_INDEX = 0x1028
ATTR_OS_VERSION = 0x102D
ATTR_PUBLIC_KEY = 0x1032
ATTR_REGISTRAR_NONCE = 0x1039
ATTR_RF_BANDS = 0x103C
ATTR_R_HASH1 = 0x103D
ATTR_R_HASH2 = 0x103E
ATTR_R_SNONCE1 = 0x103F
ATTR_R_SNONCE2 = 0x1040
ATTR_SERIAL_NUMBER = 0x1042
ATTR_WPS_STATE = 0x1044
ATTR_SSID = 0x1045
ATTR_UUID_E = 0x1047
ATTR_UUID_R = 0x1048
ATTR_VENDOR_EXT = 0x1049
ATTR_VERSION = 0x104A
ATTR_PRIMARY_DEV_TYPE = 0x1054
ATTR_ASSOC_STATE = 0x1002

WFA_VENDOR_ID = b"\x00\x37\x2a"
WFA_ELEM_VERSION2 = 0x00
VERSION = 0x10
VERSION2 = 0x20

# --- message types, op codes and values ------------------------------------------------
MSG_M1, MSG_M2, MSG_M2D, MSG_M3, MSG_M4, MSG_M5 = 0x04, 0x05, 0x06, 0x07, 0x08, 0x09
MSG_M6, MSG_M7, MSG_M8 = 0x0A, 0x0B, 0x0C
MSG_ACK, MSG_NACK, MSG_DONE = 0x0D, 0x0E, 0x0F
MSG_NAMES = {MSG_M1: "M1", MSG_M2: "M2", MSG_M2D: "M2D", MSG_M3: "M3", MSG_M4: "M4", MSG_M5: "M5",
             MSG_M6: "M6", MSG_M7: "M7", MSG_M8: "M8", MSG_ACK: "WSC_ACK", MSG_NACK: "WSC_NACK",
             MSG_DONE: "WSC_Done"}

WSC_START, WSC_ACK, WSC_NACK, WSC_MSG, WSC_DONE = 1, 2, 3, 4, 5
# The op code each message type travels with.
OP_OF_MSG = {MSG_ACK: WSC_ACK, MSG_NACK: WSC_NACK, MSG_DONE: WSC_DONE}

AUTH_OPEN, AUTH_WPAPSK, AUTH_WPA2PSK = 0x0001, 0x0002, 0x0020
ENCR_NONE, ENCR_TKIP, ENCR_AES = 0x0001, 0x0004, 0x0008

PW_ID_DEFAULT, PW_ID_PUSH_BUTTON = 0x0000, 0x0004
PUSH_BUTTON_PIN = "00000000"

CONFIG_ERROR_NONE = 0
CONFIG_ERROR_DECRYPTION = 2
CONFIG_ERROR_MULTIPLE_PBC = 12
CONFIG_ERROR_DEV_PASSWORD_AUTH = 18

KDF_LABEL = b"Wi-Fi Easy and Secure Key Derivation"

# RFC 3526 group 5: the 1536-bit MODP prime, generator 2.
DH_PRIME = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
    "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
    "9ED529077096966D670C354E4ABC9804F1746C08CA237327FFFFFFFFFFFFFFFF", 16)
DH_GENERATOR = 2
DH_LEN = 192
OS_VERSION = b"\x80\x00\x00\x00"   # the top bit is always set


class WscFormatError(ValueError):
    """Bytes that are not a well-formed attribute stream, settings block or line."""


class WscProtocolError(RuntimeError):
    """The harness tool broke the line protocol (bad line, early exit, timeout)."""


# --- attributes ----------------------------------------------------------------------
def be16(value):
    return value.to_bytes(2, "big")


def tlv(attr_type, value):
    if len(value) > 0xFFFF:
        raise ValueError("attribute 0x%04x: %d bytes do not fit a 16-bit length" % (attr_type, len(value)))
    return be16(attr_type) + be16(len(value)) + bytes(value)


def decode_tlvs(data):
    """[(type, value)] of an attribute stream; WscFormatError when a header or a value
    runs past the end (nothing is read outside `data`)."""
    out = []
    pos = 0
    while pos < len(data):
        if len(data) - pos < 4:
            raise WscFormatError("%d stray bytes at offset %d, no room for an attribute header"
                                 % (len(data) - pos, pos))
        attr_type = int.from_bytes(data[pos:pos + 2], "big")
        length = int.from_bytes(data[pos + 2:pos + 4], "big")
        if length > len(data) - pos - 4:
            raise WscFormatError("attribute 0x%04x at offset %d claims %d bytes, %d remain"
                                 % (attr_type, pos, length, len(data) - pos - 4))
        out.append((attr_type, bytes(data[pos + 4:pos + 4 + length])))
        pos += 4 + length
    return out


def decode_wfa_extension(value):
    """{subelement id: value} of a Wi-Fi Alliance vendor extension value (after the
    three-byte vendor id), or None for another vendor's extension."""
    if value[:3] != WFA_VENDOR_ID:
        return None
    out = {}
    pos = 3
    while pos < len(value):
        if len(value) - pos < 2 or value[pos + 1] > len(value) - pos - 2:
            raise WscFormatError("WFA subelement at offset %d runs past its extension" % pos)
        out.setdefault(value[pos], value[pos + 2:pos + 2 + value[pos + 1]])
        pos += 2 + value[pos + 1]
    return out


def wfa_extension():
    return tlv(ATTR_VENDOR_EXT, WFA_VENDOR_ID + bytes([WFA_ELEM_VERSION2, 1, VERSION2]))


class Attrs:
    """A decoded attribute stream; `raw` is the stream as received."""

    def __init__(self, data):
        self.raw = bytes(data)
        self.items = decode_tlvs(self.raw)

    def get(self, attr_type):
        for t, v in self.items:
            if t == attr_type:
                return v
        return None

    def all(self, attr_type):
        return [v for t, v in self.items if t == attr_type]

    def version2(self):
        for value in self.all(ATTR_VENDOR_EXT):
            sub = decode_wfa_extension(value)
            if sub and WFA_ELEM_VERSION2 in sub and len(sub[WFA_ELEM_VERSION2]) == 1:
                return sub[WFA_ELEM_VERSION2][0]
        return None


# --- PIN --------------------------------------------------------------------------------
def pin_checksum(pin7):
    """Checksum digit of a 7-digit PIN: from the last digit on, digits alternately weigh
    3 and 1; the digit brings the sum to a multiple of 10."""
    total = 0
    weight = 3
    while pin7:
        total += weight * (pin7 % 10)
        pin7 //= 10
        weight = 4 - weight
    return (10 - total % 10) % 10


def pin_is_valid(text):
    if len(text) != 8 or not text.isascii() or not text.isdigit():
        return False
    return pin_checksum(int(text[:7])) == int(text[7])


# --- cryptography --------------------------------------------------------------------------
def kdf(key, label, bits):
    """The key derivation function: HMAC-SHA-256(key, i || label || bits) for
    i = 1.. (both 32-bit big-endian), concatenated and cut to `bits`."""
    out = b""
    for i in range(1, (bits + 255) // 256 + 1):
        out += hmac.new(key, i.to_bytes(4, "big") + label + bits.to_bytes(4, "big"), hashlib.sha256).digest()
    return out[:bits // 8]


def dh_keypair():
    private = secrets.randbelow(DH_PRIME - 3) + 2
    return private, pow(DH_GENERATOR, private, DH_PRIME).to_bytes(DH_LEN, "big")


def dh_shared(private, peer_public):
    y = int.from_bytes(peer_public, "big")
    if not 1 < y < DH_PRIME - 1:
        raise WscFormatError("Diffie-Hellman public value out of range")
    return pow(y, private, DH_PRIME).to_bytes(DH_LEN, "big")


def derive_keys(shared, n1, enrollee_mac, n2):
    """(AuthKey, KeyWrapKey, EMSK) from the 192-byte shared secret and the nonces."""
    dhkey = hashlib.sha256(shared).digest()
    kdk = hmac.new(dhkey, n1 + enrollee_mac + n2, hashlib.sha256).digest()
    keys = kdf(kdk, KDF_LABEL, 640)
    return keys[:32], keys[32:48], keys[48:80]


def derive_psks(authkey, password):
    """(PSK1, PSK2) from the two halves of the device password (ASCII digits for a PIN);
    an odd-length password gives the first half the extra byte."""
    half = (len(password) + 1) // 2
    return (hmac.new(authkey, password[:half], hashlib.sha256).digest()[:16],
            hmac.new(authkey, password[half:], hashlib.sha256).digest()[:16])


def pin_hash(authkey, snonce, psk, pke, pkr):
    return hmac.new(authkey, snonce + psk + pke + pkr, hashlib.sha256).digest()


def authenticator(authkey, previous, message_without):
    return hmac.new(authkey, previous + message_without, hashlib.sha256).digest()[:8]


def encrypt_settings(authkey, keywrapkey, settings, iv=None):
    """Encrypted Settings value: IV || AES-128-CBC(settings || Key Wrap Authenticator)."""
    plain = settings + tlv(ATTR_KEY_WRAP_AUTH, hmac.new(authkey, settings, hashlib.sha256).digest()[:8])
    pad = 16 - len(plain) % 16
    plain += bytes([pad]) * pad
    iv = iv if iv is not None else os.urandom(16)
    enc = Cipher(algorithms.AES(keywrapkey), modes.CBC(iv)).encryptor()
    return iv + enc.update(plain) + enc.finalize()


def decrypt_settings(authkey, keywrapkey, value):
    """The settings inside an Encrypted Settings value, with the padding and the Key Wrap
    Authenticator checked and removed; WscFormatError on any fault."""
    if len(value) < 32 or len(value) % 16:
        raise WscFormatError("Encrypted Settings of %d bytes: not IV plus whole blocks" % len(value))
    dec = Cipher(algorithms.AES(keywrapkey), modes.CBC(value[:16])).decryptor()
    plain = dec.update(value[16:]) + dec.finalize()
    pad = plain[-1]
    if not 1 <= pad <= 16 or plain[-pad:] != bytes([pad]) * pad:
        raise WscFormatError("Encrypted Settings padding is wrong")
    plain = plain[:-pad]
    items = decode_tlvs(plain)
    if not items or items[-1][0] != ATTR_KEY_WRAP_AUTH or len(items[-1][1]) != 8:
        raise WscFormatError("Encrypted Settings do not end with a Key Wrap Authenticator")
    settings = plain[:-12]
    if not hmac.compare_digest(hmac.new(authkey, settings, hashlib.sha256).digest()[:8], items[-1][1]):
        raise WscFormatError("Key Wrap Authenticator does not match")
    return Attrs(settings)


# --- credentials ------------------------------------------------------------------------
@dataclasses.dataclass
class Credential:
    """One network an enrollee may join. `mac` None: the registrar puts in the
    enrollee's address. `key_index` None: the attribute was absent."""
    ssid: bytes
    auth_type: int
    encr_type: int
    network_key: bytes = b""
    mac: bytes = None
    network_index: int = 1
    key_index: int = 1

    def encode(self, enrollee_mac):
        body = tlv(ATTR_NETWORK_INDEX, bytes([self.network_index]))
        body += tlv(ATTR_SSID, self.ssid)
        body += tlv(ATTR_AUTH_TYPE, be16(self.auth_type))
        body += tlv(ATTR_ENCR_TYPE, be16(self.encr_type))
        if self.key_index is not None:
            body += tlv(ATTR_NETWORK_KEY_INDEX, bytes([self.key_index]))
        body += tlv(ATTR_NETWORK_KEY, self.network_key)
        body += tlv(ATTR_MAC_ADDR, self.mac if self.mac is not None else enrollee_mac)
        return tlv(ATTR_CREDENTIAL, body)

    @classmethod
    def decode(cls, value):
        """From a Credential attribute's value; WscFormatError when a required attribute
        is missing or has the wrong size."""
        a = Attrs(value)
        index = _fixed(a, ATTR_NETWORK_INDEX, 1, "Network Index")
        ssid = a.get(ATTR_SSID)
        if ssid is None or len(ssid) > 32:
            raise WscFormatError("Credential without an SSID of at most 32 bytes")
        key_index = a.get(ATTR_NETWORK_KEY_INDEX)
        if key_index is not None and len(key_index) != 1:
            raise WscFormatError("Network Key Index of %d bytes" % len(key_index))
        key = a.get(ATTR_NETWORK_KEY)
        if key is not None and len(key) > 64:
            raise WscFormatError("Network Key of %d bytes" % len(key))
        auth = int.from_bytes(_fixed(a, ATTR_AUTH_TYPE, 2, "Authentication Type"), "big")
        encr = int.from_bytes(_fixed(a, ATTR_ENCR_TYPE, 2, "Encryption Type"), "big")
        return cls(ssid=ssid, auth_type=auth, encr_type=encr, network_key=key if key is not None else b"",
                   mac=_fixed(a, ATTR_MAC_ADDR, 6, "MAC Address"), network_index=index[0],
                   key_index=key_index[0] if key_index is not None else None)


def _fixed(attrs, attr_type, length, name):
    value = attrs.get(attr_type)
    if value is None:
        raise WscFormatError("%s missing" % name)
    if len(value) != length:
        raise WscFormatError("%s of %d bytes, not %d" % (name, len(value), length))
    return value


# --- the two roles ---------------------------------------------------------------------
class _Refuse(Exception):
    """The message is ours but wrong: answer WSC_NACK with this configuration error."""

    def __init__(self, reason, config_error=CONFIG_ERROR_NONE):
        super().__init__(reason)
        self.config_error = config_error


class _Drop(Exception):
    """The message cannot be used at all: end the run without an answer."""


# Attributes each received message must carry besides Version and Message Type (the
# Authenticator, where there is one, is checked separately).
DEVICE_ATTRS = (ATTR_MANUFACTURER, ATTR_MODEL_NAME, ATTR_MODEL_NUMBER, ATTR_SERIAL_NUMBER,
                ATTR_PRIMARY_DEV_TYPE, ATTR_DEV_NAME)
REQUIRED = {
    MSG_M1: (ATTR_UUID_E, ATTR_MAC_ADDR, ATTR_ENROLLEE_NONCE, ATTR_PUBLIC_KEY, ATTR_AUTH_TYPE_FLAGS,
             ATTR_ENCR_TYPE_FLAGS, ATTR_CONN_TYPE_FLAGS, ATTR_CONFIG_METHODS, ATTR_WPS_STATE) + DEVICE_ATTRS
    + (ATTR_RF_BANDS, ATTR_ASSOC_STATE, ATTR_DEV_PASSWORD_ID, ATTR_CONFIG_ERROR, ATTR_OS_VERSION),
    MSG_M2: (ATTR_ENROLLEE_NONCE, ATTR_REGISTRAR_NONCE, ATTR_UUID_R, ATTR_PUBLIC_KEY, ATTR_AUTH_TYPE_FLAGS,
             ATTR_ENCR_TYPE_FLAGS, ATTR_CONN_TYPE_FLAGS, ATTR_CONFIG_METHODS) + DEVICE_ATTRS
    + (ATTR_RF_BANDS, ATTR_ASSOC_STATE, ATTR_CONFIG_ERROR, ATTR_DEV_PASSWORD_ID, ATTR_OS_VERSION),
    MSG_M2D: (ATTR_ENROLLEE_NONCE, ATTR_REGISTRAR_NONCE, ATTR_UUID_R, ATTR_CONFIG_ERROR),
    MSG_M3: (ATTR_REGISTRAR_NONCE, ATTR_E_HASH1, ATTR_E_HASH2),
    MSG_M4: (ATTR_ENROLLEE_NONCE, ATTR_R_HASH1, ATTR_R_HASH2, ATTR_ENCR_SETTINGS),
    MSG_M5: (ATTR_REGISTRAR_NONCE, ATTR_ENCR_SETTINGS),
    MSG_M6: (ATTR_ENROLLEE_NONCE, ATTR_ENCR_SETTINGS),
    MSG_M7: (ATTR_REGISTRAR_NONCE, ATTR_ENCR_SETTINGS),
    MSG_M8: (ATTR_ENROLLEE_NONCE, ATTR_ENCR_SETTINGS),
    MSG_ACK: (ATTR_ENROLLEE_NONCE, ATTR_REGISTRAR_NONCE),
    MSG_NACK: (ATTR_ENROLLEE_NONCE, ATTR_REGISTRAR_NONCE, ATTR_CONFIG_ERROR),
    MSG_DONE: (ATTR_ENROLLEE_NONCE, ATTR_REGISTRAR_NONCE),
}
FIXED_LENGTHS = {ATTR_ENROLLEE_NONCE: 16, ATTR_REGISTRAR_NONCE: 16, ATTR_UUID_E: 16, ATTR_UUID_R: 16,
                 ATTR_MAC_ADDR: 6, ATTR_PUBLIC_KEY: DH_LEN, ATTR_E_HASH1: 32, ATTR_E_HASH2: 32,
                 ATTR_R_HASH1: 32, ATTR_R_HASH2: 32, ATTR_DEV_PASSWORD_ID: 2, ATTR_CONFIG_ERROR: 2,
                 ATTR_E_SNONCE1: 16, ATTR_E_SNONCE2: 16, ATTR_R_SNONCE1: 16, ATTR_R_SNONCE2: 16}


class _WscRun:
    """What both roles share: the message log for the Authenticator, the keys, the
    outcome. After the run: `done`, `success`, `config_error` (of the WSC_NACK sent or
    received, else None), `failed_at` (name of the rejected message), `error` (why, as
    text), `transcript` [(direction "sent"/"received", message name)], `peer_version2`."""

    role = None

    def __init__(self, pin=None, push_button=False, password_id=None, mac=None, uuid=None,
                 device_name="wsc-peer", config_methods=0x2288, verify_peer_hashes=True):
        if push_button:
            pin, default_id = PUSH_BUTTON_PIN, PW_ID_PUSH_BUTTON
        else:
            default_id = PW_ID_DEFAULT
        self.password = pin.encode() if pin is not None else None
        self.password_id = password_id if password_id is not None else default_id
        self.mac = mac if mac is not None else bytes([0x02]) + os.urandom(5)
        self.uuid = uuid if uuid is not None else os.urandom(16)
        self.device_name = device_name
        self.config_methods = config_methods
        self.verify_peer_hashes = verify_peer_hashes
        self.n1 = self.n2 = None
        self.enrollee_mac = None
        self.pke = self.pkr = None
        self.authkey = self.keywrapkey = self.emsk = None
        self.psk1 = self.psk2 = None
        self.s1, self.s2 = os.urandom(16), os.urandom(16)
        self.peer_hash1 = self.peer_hash2 = None
        self._dh_private = None
        self.last = None            # previous message for the Authenticator
        self.expect = None          # name of the message awaited
        self.done = False
        self.success = False
        self.config_error = None
        self.failed_at = None
        self.error = None
        self.transcript = []
        self.peer_version2 = None
        self.peer_password_id = None
        self.sent_type = None       # Message Type of our last message

    # --- building ---
    def _device_attrs(self):
        return (tlv(ATTR_MANUFACTURER, b"WSC test peer") + tlv(ATTR_MODEL_NAME, b"python")
                + tlv(ATTR_MODEL_NUMBER, b"1") + tlv(ATTR_SERIAL_NUMBER, b"1")
                + tlv(ATTR_PRIMARY_DEV_TYPE, bytes.fromhex("00010050f2040001"))
                + tlv(ATTR_DEV_NAME, self.device_name.encode()))

    def _capabilities(self):
        """Authentication, encryption and connection type flags and config methods."""
        return (tlv(ATTR_AUTH_TYPE_FLAGS, be16(AUTH_OPEN | AUTH_WPAPSK | AUTH_WPA2PSK))
                + tlv(ATTR_ENCR_TYPE_FLAGS, be16(ENCR_NONE | ENCR_TKIP | ENCR_AES))
                + tlv(ATTR_CONN_TYPE_FLAGS, b"\x01") + tlv(ATTR_CONFIG_METHODS, be16(self.config_methods)))

    def _own_hashes(self, attr1, attr2):
        """E-Hash1/2 or R-Hash1/2: the commitments to our two secret nonces and PIN halves."""
        return (tlv(attr1, pin_hash(self.authkey, self.s1, self.psk1, self.pke, self.pkr))
                + tlv(attr2, pin_hash(self.authkey, self.s2, self.psk2, self.pke, self.pkr)))

    def _head(self, msg_type):
        return tlv(ATTR_VERSION, bytes([VERSION])) + tlv(ATTR_MSG_TYPE, bytes([msg_type]))

    def _nonces(self):
        return (tlv(ATTR_ENROLLEE_NONCE, self.n1 or bytes(16))
                + tlv(ATTR_REGISTRAR_NONCE, self.n2 or bytes(16)))

    def _send(self, msg_type, body, authenticated=False):
        msg = self._head(msg_type) + body + wfa_extension()
        if authenticated:
            msg += tlv(ATTR_AUTHENTICATOR, authenticator(self.authkey, self.last, msg))
        if msg_type not in (MSG_ACK, MSG_NACK, MSG_DONE, MSG_M2D):
            self.last = msg
        self.transcript.append(("sent", MSG_NAMES[msg_type]))
        self.sent_type = msg_type
        return OP_OF_MSG.get(msg_type, WSC_MSG), msg

    def _encrypted(self, settings):
        return tlv(ATTR_ENCR_SETTINGS, encrypt_settings(self.authkey, self.keywrapkey, settings))

    def _derive(self):
        shared = dh_shared(self._dh_private, self.pkr if self.role == "enrollee" else self.pke)
        self.authkey, self.keywrapkey, self.emsk = derive_keys(shared, self.n1, self.enrollee_mac, self.n2)
        self.psk1, self.psk2 = derive_psks(self.authkey, self.password)

    # --- checking ---
    def _check_authenticator(self, a):
        items = a.items
        if not items or items[-1][0] != ATTR_AUTHENTICATOR or len(items[-1][1]) != 8:
            raise _Refuse("message does not end with an Authenticator")
        want = authenticator(self.authkey, self.last, a.raw[:-12])
        if not hmac.compare_digest(want, items[-1][1]):
            raise _Refuse("Authenticator does not match")

    def _decrypt(self, a):
        try:
            return decrypt_settings(self.authkey, self.keywrapkey, a.get(ATTR_ENCR_SETTINGS))
        except WscFormatError as e:
            raise _Refuse(str(e), CONFIG_ERROR_DECRYPTION)

    def _check_proof(self, settings, nonce_attr, psk, want_hash, which):
        snonce = settings.get(nonce_attr)
        if snonce is None or len(snonce) != 16:
            raise _Refuse("Encrypted Settings without a 16-byte secret nonce")
        if not self.verify_peer_hashes:
            return
        if not hmac.compare_digest(pin_hash(self.authkey, snonce, psk, self.pke, self.pkr), want_hash):
            raise _Refuse("%s does not match: the device passwords differ" % which,
                          CONFIG_ERROR_DEV_PASSWORD_AUTH)

    def _parse(self, op, msg):
        try:
            a = Attrs(msg)
        except WscFormatError as e:
            raise _Drop("message does not parse: %s" % e)
        mtype = a.get(ATTR_MSG_TYPE)
        if mtype is None or len(mtype) != 1 or mtype[0] not in MSG_NAMES:
            raise _Drop("message without a known Message Type")
        mtype = mtype[0]
        if OP_OF_MSG.get(mtype, WSC_MSG) != op:
            raise _Drop("%s came with op code %d" % (MSG_NAMES[mtype], op))
        if a.get(ATTR_VERSION) is None:
            raise _Drop("%s without Version" % MSG_NAMES[mtype])
        self.transcript.append(("received", MSG_NAMES[mtype]))
        try:
            version2 = a.version2()
        except WscFormatError as e:
            raise _Drop("%s: %s" % (MSG_NAMES[mtype], e))
        if version2 is not None:
            self.peer_version2 = version2
        for attr_type, length in FIXED_LENGTHS.items():
            value = a.get(attr_type)
            if value is not None and len(value) != length:
                raise _Drop("attribute 0x%04x of %d bytes, not %d" % (attr_type, len(value), length))
        # Nonces are how a message names its run: a foreign one is not ours to answer.
        n1, n2 = a.get(ATTR_ENROLLEE_NONCE), a.get(ATTR_REGISTRAR_NONCE)
        if mtype != MSG_M1 and self.n1 is not None and n1 is not None and n1 != self.n1:
            raise _Drop("%s carries another Enrollee Nonce" % MSG_NAMES[mtype])
        if self.n2 is not None and n2 is not None and n2 != self.n2:
            raise _Drop("%s carries another Registrar Nonce" % MSG_NAMES[mtype])
        return mtype, a

    def _require(self, mtype, a):
        for attr_type in REQUIRED[mtype]:
            if a.get(attr_type) is None:
                raise _Refuse("%s without attribute 0x%04x" % (MSG_NAMES[mtype], attr_type))

    # --- driving ---
    def handle(self, op, msg):
        """Feeds one received message (op code, bytes); returns (op code, reply) or None
        when there is nothing to send. Never raises on bad input."""
        if self.done:
            return None
        expected = self.expect if self.expect != "start" else None
        try:
            if op == WSC_START:
                return self._on_start()
            mtype, a = self._parse(op, msg)
            if mtype == MSG_NACK:
                return self._on_nack(a)
            return self._on_message(mtype, a)
        except _Refuse as e:
            self._fail(expected, str(e))
            self.config_error = e.config_error
            return self._send(MSG_NACK, self._nonces() + tlv(ATTR_CONFIG_ERROR, be16(e.config_error)))
        except _Drop as e:
            self._fail(expected, str(e))
            return None

    def _on_start(self):
        raise _Drop("unexpected WSC_Start")

    def _on_nack(self, a):
        if any(a.get(t) is None for t in REQUIRED[MSG_NACK]):
            raise _Drop("WSC_NACK without both nonces and a Configuration Error")
        self._fail(MSG_NAMES.get(self.sent_type), "WSC_NACK received")
        self.config_error = int.from_bytes(a.get(ATTR_CONFIG_ERROR), "big")
        return None

    def _fail(self, at, reason):
        self.done = True
        self.success = False
        self.failed_at = at
        self.error = reason
        self.expect = None

    def _expect(self, mtype, name):
        if MSG_NAMES[mtype] != name:
            raise _Drop("%s while waiting for %s" % (MSG_NAMES[mtype], name))


class WscEnrollee(_WscRun):
    """The enrollee: sends M1 (from `start()` or on WSC_Start), checks M2, sends M3 with
    its hashes, checks R-Hash1 in M4 (wrong first PIN half: WSC_NACK with error 18,
    failed_at "M4"), sends M5, checks R-Hash2 in M6 (wrong second half: NACK at "M6"),
    sends M7, decrypts the credentials of M8 into `credentials` and answers WSC_Done.
    An M2D is answered with WSC_ACK (its Configuration Error lands in
    `m2d_config_error`) and the enrollee keeps waiting for an M2.

    An access point as enrollee (`ap_settings`, a Credential: its SSID, Authentication
    and Encryption Type, Network Key and MAC address) shows its current settings in the
    Encrypted Settings of M7, where a registrar that only reads them stops with
    WSC_NACK."""

    role = "enrollee"

    def __init__(self, pin=None, push_button=False, ap_settings=None, **kw):
        if pin is None and not push_button:
            raise ValueError("an enrollee needs a PIN or the push button")
        super().__init__(pin=pin, push_button=push_button, **kw)
        self.ap_settings = ap_settings
        self.credentials = []
        self.m2d_config_error = None
        self.peer_uuid = None
        self.expect = "start"

    def start(self):
        """M1: the first message of the run."""
        if self.expect != "start":
            raise RuntimeError("the enrollee has already started")
        self.n1 = os.urandom(16)
        self.enrollee_mac = self.mac
        self._dh_private, self.pke = dh_keypair()
        body = (tlv(ATTR_UUID_E, self.uuid) + tlv(ATTR_MAC_ADDR, self.mac) + tlv(ATTR_ENROLLEE_NONCE, self.n1)
                + tlv(ATTR_PUBLIC_KEY, self.pke) + self._capabilities() + tlv(ATTR_WPS_STATE, b"\x01")
                + self._device_attrs() + tlv(ATTR_RF_BANDS, b"\x01") + tlv(ATTR_ASSOC_STATE, be16(0))
                + tlv(ATTR_DEV_PASSWORD_ID, be16(self.password_id)) + tlv(ATTR_CONFIG_ERROR, be16(0))
                + tlv(ATTR_OS_VERSION, OS_VERSION))
        self.expect = "M2"
        return self._send(MSG_M1, body)

    def _on_start(self):
        if self.expect != "start":
            raise _Drop("WSC_Start in the middle of the run")
        return self.start()

    def _on_message(self, mtype, a):
        if self.expect == "start":
            raise _Drop("%s before M1 was sent" % MSG_NAMES[mtype])
        if mtype == MSG_M2D and self.expect == "M2":
            self._require(MSG_M2D, a)
            self.m2d_config_error = int.from_bytes(a.get(ATTR_CONFIG_ERROR), "big")
            n2, self.n2 = self.n2, a.get(ATTR_REGISTRAR_NONCE)
            reply = self._send(MSG_ACK, self._nonces())
            self.n2 = n2    # the next M2 may come from another registrar
            return reply
        self._expect(mtype, self.expect)
        if self.n1 != a.get(ATTR_ENROLLEE_NONCE):
            raise _Drop("%s without our Enrollee Nonce" % MSG_NAMES[mtype])
        if mtype == MSG_M2:
            self.n2 = a.get(ATTR_REGISTRAR_NONCE)
            self._require(mtype, a)
            self.peer_uuid = a.get(ATTR_UUID_R)
            self.peer_password_id = int.from_bytes(a.get(ATTR_DEV_PASSWORD_ID), "big")
            self.pkr = a.get(ATTR_PUBLIC_KEY)
            try:
                self._derive()
            except WscFormatError as e:
                raise _Refuse(str(e))
            self._check_authenticator(a)
            self.last = a.raw
            self.expect = "M4"
            return self._send(MSG_M3, tlv(ATTR_REGISTRAR_NONCE, self.n2)
                              + self._own_hashes(ATTR_E_HASH1, ATTR_E_HASH2), authenticated=True)
        self._require(mtype, a)
        self._check_authenticator(a)
        settings = self._decrypt(a)
        if mtype == MSG_M4:
            self.peer_hash1, self.peer_hash2 = a.get(ATTR_R_HASH1), a.get(ATTR_R_HASH2)
            self._check_proof(settings, ATTR_R_SNONCE1, self.psk1, self.peer_hash1, "R-Hash1")
            reply, self.expect = (MSG_M5, tlv(ATTR_E_SNONCE1, self.s1)), "M6"
        elif mtype == MSG_M6:
            self._check_proof(settings, ATTR_R_SNONCE2, self.psk2, self.peer_hash2, "R-Hash2")
            reply, self.expect = (MSG_M7, tlv(ATTR_E_SNONCE2, self.s2) + self._own_settings()), "M8"
        else:
            creds = settings.all(ATTR_CREDENTIAL)
            if not creds:
                raise _Refuse("M8 without a Credential")
            try:
                self.credentials = [Credential.decode(c) for c in creds]
            except WscFormatError as e:
                raise _Refuse("Credential: %s" % e)
            self.last = a.raw
            self.done = self.success = True
            self.expect = None
            return self._send(MSG_DONE, self._nonces())
        self.last = a.raw
        return self._send(reply[0], tlv(ATTR_REGISTRAR_NONCE, self.n2) + self._encrypted(reply[1]),
                          authenticated=True)


    def _own_settings(self):
        """An access point's settings in M7: SSID, MAC Address, Authentication Type,
        Encryption Type, Network Key."""
        c = self.ap_settings
        if c is None:
            return b""
        return (tlv(ATTR_SSID, c.ssid) + tlv(ATTR_MAC_ADDR, c.mac if c.mac is not None else self.mac)
                + tlv(ATTR_AUTH_TYPE, be16(c.auth_type)) + tlv(ATTR_ENCR_TYPE, be16(c.encr_type))
                + tlv(ATTR_NETWORK_KEY, c.network_key))


class WscRegistrar(_WscRun):
    """The registrar, configured with the credential(s) it hands out. Waits for M1 and
    answers M2 (or M2D when it has no password for the enrollee's Device Password ID:
    push button needs ID 4, a PIN any other ID), checks the Authenticator of M3 and
    keeps E-Hash1/2, sends M4 with its R-Hash1/2 and R-S1, checks E-Hash1 in M5 (wrong:
    WSC_NACK with error 18 at "M5"), sends M6 with R-S2, checks E-Hash2 in M7 (NACK at
    "M7"), sends M8 with the credentials (each naming the enrollee's MAC address unless
    the credential names one) and ends with success on WSC_Done."""

    role = "registrar"

    def __init__(self, credentials, pin=None, push_button=False, **kw):
        super().__init__(pin=pin, push_button=push_button, **kw)
        self.push_button = push_button
        self.credentials = [credentials] if isinstance(credentials, Credential) else list(credentials)
        self.peer_uuid = None
        self.expect = "M1"

    def start(self):
        """WSC_Start: what opens the run when the registrar is the EAP server."""
        return WSC_START, b""

    def _on_message(self, mtype, a):
        if mtype == MSG_ACK and self.expect == "WSC_ACK":
            self._require(mtype, a)
            self._fail("M2D", "no device password for the enrollee; it acknowledged M2D")
            return None
        self._expect(mtype, self.expect)
        if mtype == MSG_M1:
            self.n1 = a.get(ATTR_ENROLLEE_NONCE)    # named in a WSC_NACK should M1 be refused
            self._require(mtype, a)
            self.enrollee_mac = a.get(ATTR_MAC_ADDR)
            self.peer_uuid = a.get(ATTR_UUID_E)
            self.pke = a.get(ATTR_PUBLIC_KEY)
            self.peer_password_id = int.from_bytes(a.get(ATTR_DEV_PASSWORD_ID), "big")
            self.n2 = os.urandom(16)
            self.last = a.raw
            if self.password is None or (self.peer_password_id == PW_ID_PUSH_BUTTON) != self.push_button:
                self.expect = "WSC_ACK"
                return self._send(MSG_M2D, self._nonces() + tlv(ATTR_UUID_R, self.uuid) + self._offer()
                                  + tlv(ATTR_CONFIG_ERROR, be16(0)) + tlv(ATTR_OS_VERSION, OS_VERSION))
            self._dh_private, self.pkr = dh_keypair()
            try:
                self._derive()
            except WscFormatError as e:
                raise _Refuse(str(e))
            self.expect = "M3"
            return self._send(MSG_M2, self._nonces() + tlv(ATTR_UUID_R, self.uuid)
                              + tlv(ATTR_PUBLIC_KEY, self.pkr) + self._offer()
                              + tlv(ATTR_CONFIG_ERROR, be16(0))
                              + tlv(ATTR_DEV_PASSWORD_ID, be16(self.peer_password_id))
                              + tlv(ATTR_OS_VERSION, OS_VERSION), authenticated=True)
        if self.n2 != a.get(ATTR_REGISTRAR_NONCE):
            raise _Drop("%s without our Registrar Nonce" % MSG_NAMES[mtype])
        if mtype == MSG_DONE:
            self._require(mtype, a)
            if self.n1 != a.get(ATTR_ENROLLEE_NONCE):
                raise _Drop("WSC_Done without our Enrollee Nonce")
            self.done = self.success = True
            self.expect = None
            return None
        self._require(mtype, a)
        self._check_authenticator(a)
        if mtype == MSG_M3:
            self.peer_hash1, self.peer_hash2 = a.get(ATTR_E_HASH1), a.get(ATTR_E_HASH2)
            self.last = a.raw
            self.expect = "M5"
            settings = tlv(ATTR_R_SNONCE1, self.s1)
            return self._send(MSG_M4, tlv(ATTR_ENROLLEE_NONCE, self.n1)
                              + self._own_hashes(ATTR_R_HASH1, ATTR_R_HASH2) + self._encrypted(settings),
                              authenticated=True)
        settings = self._decrypt(a)
        if mtype == MSG_M5:
            self._check_proof(settings, ATTR_E_SNONCE1, self.psk1, self.peer_hash1, "E-Hash1")
            reply, self.expect = (MSG_M6, tlv(ATTR_R_SNONCE2, self.s2)), "M7"
        else:
            self._check_proof(settings, ATTR_E_SNONCE2, self.psk2, self.peer_hash2, "E-Hash2")
            reply = (MSG_M8, b"".join(c.encode(self.enrollee_mac) for c in self.credentials))
            self.expect = "WSC_Done"
        self.last = a.raw
        return self._send(reply[0], tlv(ATTR_ENROLLEE_NONCE, self.n1) + self._encrypted(reply[1]),
                          authenticated=True)

    def _offer(self):
        """The registrar's flags and device attributes of M2 and M2D."""
        return (self._capabilities() + self._device_attrs() + tlv(ATTR_RF_BANDS, b"\x01")
                + tlv(ATTR_ASSOC_STATE, be16(0)))


def converse(enrollee, registrar, tamper=None, max_turns=32):
    """Runs two Python peers against each other in memory; `tamper(name, msg)` may
    change each message in flight. Returns the names of the messages exchanged."""
    names = []
    side, other = registrar, enrollee
    out = enrollee.start()
    while out is not None and len(names) < max_turns:
        op, msg = out
        name = MSG_NAMES.get(Attrs(msg).get(ATTR_MSG_TYPE)[0])
        names.append(name)
        if tamper:
            msg = tamper(name, msg)
        out = side.handle(op, msg)
        side, other = other, side
    return names


# --- line protocol ------------------------------------------------------------------------
MAX_LINE = 2 * 0xFFFF + 64


def format_line(op, msg):
    return ("%d %s\n" % (op, msg.hex()) if msg else "%d\n" % op).encode()


def parse_line(line):
    """("END", status, {key: value}) or ("MSG", op, bytes); WscFormatError otherwise."""
    text = line.decode("ascii", "replace").rstrip("\n")
    words = text.split(" ")
    if words[0] == "END":
        if len(words) < 2 or words[1] not in ("ok", "fail"):
            raise WscFormatError("END line without ok/fail: %r" % text[:80])
        fields = {}
        for w in words[2:]:
            key, _, value = w.partition("=")
            fields[key] = value
        return "END", words[1], fields
    if words[0] not in ("1", "2", "3", "4", "5") or len(words) > 2:
        raise WscFormatError("not an \"<op> <hex>\" line: %r" % text[:80])
    try:
        msg = bytes.fromhex(words[1]) if len(words) == 2 else b""
    except ValueError:
        raise WscFormatError("message is not hex: %r" % text[:80])
    return "MSG", int(words[0]), msg


def end_line(peer):
    line = "END %s" % ("ok" if peer.success else "fail")
    if peer.config_error is not None:
        line += " config_error=%d" % peer.config_error
    if peer.failed_at is not None:
        line += " failed_at=%s" % peer.failed_at
    return (line + "\n").encode()


class _LineReader:
    """Reads lines from a pipe with a deadline and a length bound."""

    def __init__(self, fd):
        self.fd = fd
        self.buf = b""

    def readline(self, timeout):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buf:
            if len(self.buf) > MAX_LINE:
                raise WscProtocolError("line longer than %d bytes" % MAX_LINE)
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                raise WscProtocolError("no line within %.0f s" % timeout)
            chunk = os.read(self.fd, 65536)
            if not chunk:
                raise WscProtocolError("the tool closed its output before END (got %r)" % self.buf[:80])
            self.buf += chunk
        line, _, self.buf = self.buf.partition(b"\n")
        return line + b"\n"


@dataclasses.dataclass
class ExchangeResult:
    """Outcome of `run_exchange`: the tool's END status and fields, its exit code, and
    the lines exchanged as (direction "to"/"from", op code, message bytes)."""
    status: str
    fields: dict
    returncode: int
    transcript: list


def run_exchange(peer, command, timeout=30.0, max_turns=40, **popen_kw):
    """Runs `peer` (WscEnrollee or WscRegistrar) against the tool started with `command`
    (an argv list) over the line protocol above. The peer's own outcome stays on the
    peer; WscProtocolError when the tool breaks the protocol, times out or exits
    early."""
    proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, **popen_kw)
    reader = _LineReader(proc.stdout.fileno())
    transcript = []
    try:
        out = peer.start()
        for _ in range(max_turns):
            if out is None:
                proc.stdin.write(end_line(peer))
                proc.stdin.flush()
                kind, status, fields = parse_line(reader.readline(timeout))
                if kind != "END":
                    raise WscProtocolError("the tool answered END with a message")
                break
            proc.stdin.write(format_line(*out))
            proc.stdin.flush()
            transcript.append(("to",) + out)
            kind, a, b = parse_line(reader.readline(timeout))
            if kind == "END":
                status, fields = a, b
                break
            transcript.append(("from", a, b))
            out = peer.handle(a, b)
        else:
            raise WscProtocolError("no END after %d turns" % max_turns)
        proc.stdin.close()
        returncode = proc.wait(timeout=timeout)
        return ExchangeResult(status, fields, returncode, transcript)
    except (WscFormatError, BrokenPipeError) as e:
        raise WscProtocolError(str(e))
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()
        if not proc.stdin.closed:
            try:
                proc.stdin.close()
            except BrokenPipeError:
                pass


def serve(peer, infile, outfile):
    """The tool's side of the line protocol: answers each line of `infile` (binary)
    with one line on `outfile` until the run ends."""
    while True:
        line = infile.readline(MAX_LINE + 1)
        if not line:
            return
        kind, a, b = parse_line(line)
        if kind == "END":
            outfile.write(end_line(peer))
            outfile.flush()
            return
        out = peer.handle(a, b)
        outfile.write(end_line(peer) if out is None else format_line(*out))
        outfile.flush()
        if out is None:
            return


def main(argv):
    p = argparse.ArgumentParser(description="Python WSC peer speaking the line protocol on stdin/stdout")
    p.add_argument("role", choices=("enrollee", "registrar"))
    p.add_argument("--pin")
    p.add_argument("--push-button", action="store_true")
    p.add_argument("--ssid", default="wsc-test")
    p.add_argument("--auth", type=lambda s: int(s, 0), default=AUTH_WPA2PSK)
    p.add_argument("--encr", type=lambda s: int(s, 0), default=ENCR_AES)
    p.add_argument("--key", default="")
    p.add_argument("--no-verify-hashes", action="store_true")
    args = p.parse_args(argv)
    kw = dict(pin=args.pin, push_button=args.push_button, verify_peer_hashes=not args.no_verify_hashes)
    if args.role == "enrollee":
        peer = WscEnrollee(**kw)
    else:
        peer = WscRegistrar(Credential(args.ssid.encode(), args.auth, args.encr, args.key.encode()), **kw)
    serve(peer, sys.stdin.buffer, sys.stdout.buffer)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
