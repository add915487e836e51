"""The Python WSC enrollee and registrar against each other and against published
values: no daemon, no namespaces."""
import dataclasses
import hashlib
import os
import sys

import pytest
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives import hmac as crypto_hmac
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

import wsc_peer as w

HERE = os.path.dirname(os.path.abspath(__file__))
VECTORS = "/work/shared/vectors/rfc3526-modp1536.txt"
PSK_NET = w.Credential(b"office", w.AUTH_WPA2PSK, w.ENCR_AES, b"correct horse battery")
OPEN_NET = w.Credential(b"lobby", w.AUTH_OPEN, w.ENCR_NONE, b"")
FULL_RUN = ["M1", "M2", "M3", "M4", "M5", "M6", "M7", "M8", "WSC_Done"]


def read_vector(path, case):
    """{name: bytes} of one case of a vectors file (format in the vectors README)."""
    values, current, name = {}, None, None
    with open(path) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            if line.startswith("["):
                current = line.strip()[1:-1]
                continue
            if current != case:
                continue
            if line[0] in " \t" and name:
                values[name] += bytes.fromhex(line.strip())
            else:
                name, _, value = line.partition("=")
                name = name.strip()
                values[name] = bytes.fromhex(value.strip())
    return values


@pytest.mark.parametrize("first7,checksum", [(1234567, 0), (0, 0), (9999999, 5), (4456034, 8), (2468024, 0)])
def test_pin_checksum_digit_of_known_pins(first7, checksum):
    assert w.pin_checksum(first7) == checksum
    pin = "%07d%d" % (first7, checksum)
    assert w.pin_is_valid(pin)
    assert not w.pin_is_valid(pin[:7] + str((checksum + 1) % 10))


@pytest.mark.parametrize("text", ["1234567", "123456700", "1234567a", "", "１２３４５６７０"])
def test_pin_text_that_is_not_eight_digits_is_invalid(text):
    assert not w.pin_is_valid(text)


def arctan_inv(x, one):
    """arctan(1/x) * one, in integers."""
    total, term, k = 0, one // x, 0
    while term:
        total += term // (2 * k + 1) if k % 2 == 0 else -(term // (2 * k + 1))
        term //= x * x
        k += 1
    return total


def test_diffie_hellman_group_is_rfc3526_group5():
    # RFC 3526: p = 2^1536 - 2^1472 - 1 + 2^64 * (floor(2^1406 * pi) + 741804), g = 2,
    # with pi from Machin's formula (64 guard bits).
    one = 1 << (1406 + 64)
    pi_scaled = (16 * arctan_inv(5, one) - 4 * arctan_inv(239, one)) >> 64
    assert w.DH_PRIME == 2**1536 - 2**1472 - 1 + 2**64 * (pi_scaled + 741804)
    assert w.DH_GENERATOR == 2
    if os.path.exists(VECTORS):     # the published value where the vectors are at hand
        v = read_vector(VECTORS, "rfc3526-group5-1536")
        assert w.DH_PRIME == int.from_bytes(v["prime"], "big")
        assert w.DH_GENERATOR == int.from_bytes(v["generator"], "big")
    a_priv, a_pub = w.dh_keypair()
    b_priv, b_pub = w.dh_keypair()
    assert len(a_pub) == len(b_pub) == 192
    assert w.dh_shared(a_priv, b_pub) == w.dh_shared(b_priv, a_pub)
    for bad in (0, 1, w.DH_PRIME - 1, w.DH_PRIME):
        with pytest.raises(w.WscFormatError):
            w.dh_shared(a_priv, bad.to_bytes(192, "big"))


def test_session_keys_follow_the_published_derivation():
    # Recomputed step by step with another HMAC implementation: DHKey, KDK, then three
    # KDF blocks i = 1..3 with the length field 640 give AuthKey, KeyWrapKey and EMSK.
    shared = (12345).to_bytes(192, "big")
    n1, mac, n2 = bytes(range(16)), bytes.fromhex("020000000001"), bytes(range(16, 32))

    dhkey = hashlib.sha256(shared).digest()
    kdk = mac256(dhkey, n1 + mac + n2)
    blocks = b"".join(mac256(kdk, i.to_bytes(4, "big") + b"Wi-Fi Easy and Secure Key Derivation"
                             + (640).to_bytes(4, "big")) for i in (1, 2, 3))
    authkey, keywrapkey, emsk = w.derive_keys(shared, n1, mac, n2)
    assert (authkey, keywrapkey, emsk) == (blocks[:32], blocks[32:48], blocks[48:80])
    psk1, psk2 = w.derive_psks(authkey, b"12345670")
    assert psk1 == mac256(authkey, b"1234")[:16] and psk2 == mac256(authkey, b"5670")[:16]


def mac256(key, data):
    h = crypto_hmac.HMAC(key, hashes.SHA256())
    h.update(data)
    return h.finalize()


def test_messages_carry_authenticators_hashes_and_settings_as_published():
    # A run recorded in flight and every construction recomputed from the formulas with
    # other primitives: the Authenticator over previous || current message, the hash
    # commitments over S || PSK || PKE || PKR, and the settings as IV || AES-128-CBC.
    msgs = {}

    def record(name, msg):
        msgs[name] = msg
        return msg

    enrollee = w.WscEnrollee(pin="12345670")
    registrar = w.WscRegistrar(PSK_NET, pin="12345670")
    assert w.converse(enrollee, registrar, record) == FULL_RUN
    authkey, kwk = enrollee.authkey, enrollee.keywrapkey
    for prev, cur in zip(FULL_RUN, FULL_RUN[1:-1]):
        assert msgs[cur][-12:-8] == bytes.fromhex("10050008")
        assert msgs[cur][-8:] == mac256(authkey, msgs[prev] + msgs[cur][:-12])[:8], cur
    attrs = {name: dict(w.decode_tlvs(msgs[name])) for name in FULL_RUN}
    assert attrs["M1"][w.ATTR_PUBLIC_KEY] == enrollee.pke and attrs["M2"][w.ATTR_PUBLIC_KEY] == registrar.pkr
    psk1, psk2 = mac256(authkey, b"1234")[:16], mac256(authkey, b"5670")[:16]
    pke, pkr = enrollee.pke, registrar.pkr
    assert attrs["M3"][w.ATTR_E_HASH1] == mac256(authkey, enrollee.s1 + psk1 + pke + pkr)
    assert attrs["M3"][w.ATTR_E_HASH2] == mac256(authkey, enrollee.s2 + psk2 + pke + pkr)
    assert attrs["M4"][w.ATTR_R_HASH1] == mac256(authkey, registrar.s1 + psk1 + pke + pkr)
    assert attrs["M4"][w.ATTR_R_HASH2] == mac256(authkey, registrar.s2 + psk2 + pke + pkr)
    revealed = {"M4": (w.ATTR_R_SNONCE1, registrar.s1), "M5": (w.ATTR_E_SNONCE1, enrollee.s1),
                "M6": (w.ATTR_R_SNONCE2, registrar.s2), "M7": (w.ATTR_E_SNONCE2, enrollee.s2)}
    for name, (attr, nonce) in revealed.items():
        value = attrs[name][w.ATTR_ENCR_SETTINGS]
        dec = Cipher(algorithms.AES(kwk), modes.CBC(value[:16])).decryptor()
        plain = dec.update(value[16:]) + dec.finalize()
        settings = w.tlv(attr, nonce)
        kwa = w.tlv(w.ATTR_KEY_WRAP_AUTH, mac256(authkey, settings)[:8])
        assert plain == settings + kwa + bytes([16]) * 16, name
    # Every message opens with Version 0x10 and its Message Type and carries Version2 0x20.
    types = dict(zip(FULL_RUN, [4, 5, 7, 8, 9, 10, 11, 12, 15]))
    for name in FULL_RUN:
        assert msgs[name][:10] == bytes.fromhex("104a000110" "10220001") + bytes([types[name]])
        assert attrs[name][w.ATTR_VENDOR_EXT] == bytes.fromhex("00372a000120")


def test_encrypted_settings_refuse_damage():
    authkey, kwk = os.urandom(32), os.urandom(16)
    settings = w.tlv(w.ATTR_R_SNONCE1, bytes(16))
    value = w.encrypt_settings(authkey, kwk, settings)
    # 20 + 12 bytes of plaintext pad to 48; with the IV 64.
    assert len(value) == 64
    assert w.decrypt_settings(authkey, kwk, value).raw == settings
    damaged = [value[:16], value[:40], value[:-16], value[:20] + bytes([value[20] ^ 1]) + value[21:],
               value[:-1] + bytes([value[-1] ^ 1])]
    for bad in damaged:
        with pytest.raises(w.WscFormatError):
            w.decrypt_settings(authkey, kwk, bad)
    with pytest.raises(w.WscFormatError):
        w.decrypt_settings(os.urandom(32), kwk, value)


@pytest.mark.parametrize("data", [b"\x10", b"\x10\x22\x00", b"\x10\x22\x00\x02\x04",
                                  w.tlv(w.ATTR_VERSION, b"\x10") + b"\x00\x00\x00"])
def test_attribute_decoder_refuses_truncated_streams(data):
    with pytest.raises(w.WscFormatError):
        w.decode_tlvs(data)


def test_enrollee_ignores_garbage_without_raising():
    head = w.tlv(w.ATTR_VERSION, b"\x10") + w.tlv(w.ATTR_MSG_TYPE, b"\x05")
    junks = (b"", b"\xff" * 7, os.urandom(300), w.tlv(w.ATTR_MSG_TYPE, b"\x05"),
             w.tlv(w.ATTR_MSG_TYPE, b"\x99"), head + w.tlv(w.ATTR_VENDOR_EXT, bytes.fromhex("00372a000520")),
             head + w.tlv(w.ATTR_ENROLLEE_NONCE, bytes(15)))
    for junk in junks:
        e = w.WscEnrollee(pin="12345670")
        e.start()
        assert e.handle(w.WSC_MSG, junk) is None
        assert e.done and not e.success and e.failed_at == "M2" and e.config_error is None


@pytest.mark.parametrize("mode", [dict(push_button=True), dict(pin="12345670"), dict(pin="4492")])
@pytest.mark.parametrize("creds", [[PSK_NET], [OPEN_NET, PSK_NET]])
def test_enrollee_receives_the_configured_credentials(mode, creds):
    enrollee = w.WscEnrollee(**mode)
    registrar = w.WscRegistrar(creds, **mode)
    assert w.converse(enrollee, registrar) == FULL_RUN
    assert enrollee.success and registrar.success
    assert enrollee.config_error is None and registrar.config_error is None
    assert enrollee.credentials == [dataclasses.replace(c, mac=enrollee.mac) for c in creds]
    want_id = w.PW_ID_PUSH_BUTTON if "push_button" in mode else w.PW_ID_DEFAULT
    assert enrollee.peer_password_id == registrar.peer_password_id == want_id
    assert enrollee.peer_version2 == registrar.peer_version2 == 0x20
    assert registrar.peer_uuid == enrollee.uuid and enrollee.peer_uuid == registrar.uuid
    assert enrollee.emsk == registrar.emsk


@pytest.mark.parametrize("enrollee_pin,verify,failed_at,detector", [
    ("99995670", True, "M4", "enrollee"),    # first half wrong: R-Hash1 at M4
    ("12349995", True, "M6", "enrollee"),    # second half wrong: R-Hash2 at M6
    ("99995670", False, "M5", "registrar"),  # an enrollee that does not check: E-Hash1 at M5
    ("12349995", False, "M7", "registrar"),  # E-Hash2 at M7
])
def test_wrong_pin_fails_with_password_auth_error(enrollee_pin, verify, failed_at, detector):
    enrollee = w.WscEnrollee(pin=enrollee_pin, verify_peer_hashes=verify)
    registrar = w.WscRegistrar(PSK_NET, pin="12345670")
    names = w.converse(enrollee, registrar)
    assert names == FULL_RUN[:FULL_RUN.index(failed_at) + 1] + ["WSC_NACK"]
    for peer in (enrollee, registrar):
        assert peer.done and not peer.success
        assert peer.config_error == w.CONFIG_ERROR_DEV_PASSWORD_AUTH
        assert peer.failed_at == failed_at
    assert (enrollee if detector == "enrollee" else registrar).transcript[-1] == ("sent", "WSC_NACK")
    assert enrollee.credentials == []


@pytest.mark.parametrize("target", ["M2", "M3", "M4", "M5", "M6", "M7", "M8"])
def test_tampered_authenticator_is_refused(target):
    def tamper(name, msg):
        return msg[:-1] + bytes([msg[-1] ^ 0x40]) if name == target else msg

    enrollee = w.WscEnrollee(pin="12345670")
    registrar = w.WscRegistrar(PSK_NET, pin="12345670")
    names = w.converse(enrollee, registrar, tamper)
    assert names[-2:] == [target, "WSC_NACK"]
    for peer in (enrollee, registrar):
        assert not peer.success and peer.failed_at == target and peer.config_error == w.CONFIG_ERROR_NONE
    receiver = registrar if target in ("M3", "M5", "M7") else enrollee
    assert receiver.error == "Authenticator does not match"
    assert enrollee.credentials == []


def test_settings_that_do_not_decrypt_are_refused_with_decryption_error():
    # A registrar whose M4 settings are sealed under another KeyWrapKey, with a valid
    # Authenticator: only the enrollee's decryption can notice.
    enrollee = w.WscEnrollee(pin="12345670")
    registrar = w.WscRegistrar(PSK_NET, pin="12345670")
    real = registrar._encrypted
    def sealed_elsewhere(settings):
        return w.tlv(w.ATTR_ENCR_SETTINGS, w.encrypt_settings(registrar.authkey, os.urandom(16), settings))

    registrar._encrypted = sealed_elsewhere
    names = w.converse(enrollee, registrar)
    registrar._encrypted = real
    assert names == ["M1", "M2", "M3", "M4", "WSC_NACK"]
    assert enrollee.config_error == registrar.config_error == w.CONFIG_ERROR_DECRYPTION
    assert enrollee.failed_at == registrar.failed_at == "M4"


@pytest.mark.parametrize("enrollee_mode,registrar_mode", [
    (dict(push_button=True), dict(pin="12345670")),
    (dict(pin="12345670"), dict(push_button=True)),
    (dict(pin="12345670"), dict()),
])
def test_registrar_without_a_password_for_the_enrollee_sends_m2d(enrollee_mode, registrar_mode):
    enrollee = w.WscEnrollee(**enrollee_mode)
    registrar = w.WscRegistrar(PSK_NET, **registrar_mode)
    assert w.converse(enrollee, registrar) == ["M1", "M2D", "WSC_ACK"]
    assert enrollee.m2d_config_error == 0 and not enrollee.done and enrollee.expect == "M2"
    assert registrar.done and not registrar.success and registrar.failed_at == "M2D"


def test_messages_out_of_turn_or_with_foreign_nonces_end_the_run_silently():
    enrollee = w.WscEnrollee(pin="12345670")
    registrar = w.WscRegistrar(PSK_NET, pin="12345670")
    _, m1 = enrollee.start()
    _, m2 = registrar.handle(w.WSC_MSG, m1)
    # M2 of the same run sent as WSC_Done, then M2 of another run.
    assert enrollee.handle(w.WSC_DONE, m2) is None and enrollee.failed_at == "M2"
    other = w.WscEnrollee(pin="12345670")
    other.start()
    assert other.handle(w.WSC_MSG, m2) is None and other.done and other.config_error is None
    assert "Enrollee Nonce" in other.error


def run_tool(peer, *args):
    return w.run_exchange(peer, [sys.executable, os.path.join(HERE, "wsc_peer.py")] + list(args), timeout=60)


def test_line_driver_completes_a_run_with_a_tool_registrar():
    enrollee = w.WscEnrollee(push_button=True)
    res = run_tool(enrollee, "registrar", "--push-button", "--ssid", "office", "--key", "secret99")
    assert res.status == "ok" and res.returncode == 0
    assert [(d, op) for d, op, _ in res.transcript] == [("to", 4), ("from", 4)] * 4 + [("to", 5)]
    assert enrollee.success
    want = w.Credential(b"office", w.AUTH_WPA2PSK, w.ENCR_AES, b"secret99", enrollee.mac)
    assert enrollee.credentials == [want]


def test_line_driver_reports_the_tool_enrollees_refusal_of_a_wrong_pin():
    registrar = w.WscRegistrar(PSK_NET, pin="12345670")
    res = run_tool(registrar, "enrollee", "--pin", "99995670")
    assert res.transcript[0] == ("to", w.WSC_START, b"")
    assert res.transcript[-1][:2] == ("from", w.WSC_NACK)
    assert res.status == "fail" and res.fields == {"config_error": "18", "failed_at": "M4"}
    assert registrar.config_error == 18 and registrar.failed_at == "M4"


@pytest.mark.parametrize("script", ["print('4 zz')", "import sys; sys.stdin.readline()",
                                    "print('END maybe')"])
def test_line_driver_refuses_a_tool_that_breaks_the_protocol(script):
    with pytest.raises(w.WscProtocolError):
        w.run_exchange(w.WscEnrollee(pin="12345670"), [sys.executable, "-c", script], timeout=30)
