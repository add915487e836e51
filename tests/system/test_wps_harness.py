"""Our WPS enrollee (tests/tools/wps_harness) against the independent Python registrar of
wsc_peer.py over the line protocol: no daemon, no namespaces."""
import os
import subprocess

import pytest

import wsc_peer as w
from conftest import tool_path

TOOL = tool_path("tests", "unit", "wps_harness")
MAC = "02:5a:00:00:00:07"
PIN = "12345670"
PSK_NET = w.Credential(b"office", w.AUTH_WPA2PSK, w.ENCR_AES, b"correct horse battery")
OPEN_NET = w.Credential(b"lobby", w.AUTH_OPEN, w.ENCR_NONE, b"")
# Bytes a text-only peer might trip over: blanks and non-ASCII in the SSID, a 64-digit PSK.
ODD_NET = w.Credential(b"caf\xc3\xa9 net", w.AUTH_WPA2PSK, w.ENCR_AES, b"0123456789abcdef" * 4)
FULL_RUN = ["M1", "M2", "M3", "M4", "M5", "M6", "M7", "M8", "WSC_Done"]


@pytest.fixture(autouse=True)
def _tool_built():
    if not os.path.exists(TOOL):
        pytest.skip("wps_harness not built")


def enrollee(registrar, *args):
    return w.run_exchange(registrar, [TOOL, "enrollee", "--mac", MAC] + list(args), timeout=60)


def message_names(res):
    return [name_of(msg) for _, _, msg in res.transcript if msg]


def name_of(msg):
    return w.MSG_NAMES[w.Attrs(msg).get(w.ATTR_MSG_TYPE)[0]]


def reported_credentials(fields):
    """The credentials of the tool's END line, as wsc_peer Credentials."""
    out = []
    for i in range(1, int(fields["creds"]) + 1):
        mac = bytes.fromhex(fields["mac%d" % i].replace(":", ""))
        out.append(w.Credential(bytes.fromhex(fields["ssid%d" % i]), int(fields["auth%d" % i], 0),
                                int(fields["encr%d" % i], 0), bytes.fromhex(fields["key%d" % i]), mac))
    return out


def with_mac(creds):
    return [w.Credential(c.ssid, c.auth_type, c.encr_type, c.network_key, bytes.fromhex(MAC.replace(":", "")))
            for c in creds]


@pytest.mark.parametrize("mode,args", [(dict(push_button=True), ["--push-button"]),
                                       (dict(pin=PIN), ["--pin", PIN]),
                                       (dict(pin="4492"), ["--pin", "4492"])],
                         ids=["push-button", "pin8", "pin4"])
@pytest.mark.parametrize("creds", [[PSK_NET], [OPEN_NET, ODD_NET]], ids=["one", "two"])
def test_enrollee_completes_the_run_and_reports_the_registrars_credentials(mode, args, creds):
    registrar = w.WscRegistrar(creds, **mode)
    res = enrollee(registrar, *args)
    assert message_names(res) == FULL_RUN
    assert [op for _, op, _ in res.transcript][-1] == w.WSC_DONE
    assert registrar.success and registrar.config_error is None
    assert res.status == "ok" and res.returncode == 0
    assert res.fields["events"] == "success"
    assert reported_credentials(res.fields) == with_mac(creds)
    # What the enrollee told the registrar about itself.
    assert registrar.enrollee_mac == bytes.fromhex(MAC.replace(":", ""))
    want_id = w.PW_ID_PUSH_BUTTON if "push_button" in mode else w.PW_ID_DEFAULT
    assert registrar.peer_password_id == want_id and registrar.peer_version2 == 0x20


@pytest.mark.parametrize("pin,failed_at", [("99995670", "M4"), ("12349995", "M6")],
                         ids=["first-half", "second-half"])
def test_wrong_pin_is_refused_with_password_auth_error_on_both_sides(pin, failed_at):
    registrar = w.WscRegistrar(PSK_NET, pin=PIN)
    res = enrollee(registrar, "--pin", pin)
    names = message_names(res)
    assert names == FULL_RUN[:FULL_RUN.index(failed_at) + 1] + ["WSC_NACK"]
    assert res.transcript[-1][:2] == ("from", w.WSC_NACK)
    assert not registrar.success
    assert registrar.failed_at == failed_at and registrar.config_error == w.CONFIG_ERROR_DEV_PASSWORD_AUTH
    assert res.status == "fail" and res.returncode == 0
    assert res.fields["failed_at"] == failed_at
    assert res.fields["config_error"] == str(w.CONFIG_ERROR_DEV_PASSWORD_AUTH)
    assert res.fields["events"] == "pwd_auth_fail,fail"
    assert res.fields["creds"] == "0"


@pytest.mark.parametrize("target", ["M2", "M3", "M4", "M5", "M6", "M7", "M8"])
def test_message_with_a_broken_authenticator_is_refused_with_a_nack(target):
    # The registrar's messages are damaged as they leave it, ours before it reads them:
    # either way the side that reads the message answers WSC_NACK and both name it.
    registrar = Tampering(w.WscRegistrar(PSK_NET, pin=PIN), target)
    res = enrollee(registrar, "--pin", PIN)
    assert message_names(res)[-2:] == [target, "WSC_NACK"]
    assert registrar.failed_at == target and registrar.config_error == w.CONFIG_ERROR_NONE
    assert res.status == "fail" and res.fields["failed_at"] == target
    assert res.fields["config_error"] == "0" and res.fields["creds"] == "0"
    # The run reports the failure of M3 and later through its failure event.
    assert res.fields.get("events") == (None if target == "M2" else "fail")


def flip_last_bit(msg):
    return msg[:-1] + bytes([msg[-1] ^ 1])


class Tampering:
    """A peer that sees message `target` with its last bit (of its Authenticator) flipped,
    whether it sends it or receives it."""

    def __init__(self, peer, target):
        self.peer = peer
        self.target = target

    def start(self):
        return self.peer.start()

    def handle(self, op, msg):
        if msg and name_of(msg) == self.target:
            msg = flip_last_bit(msg)
        out = self.peer.handle(op, msg)
        if out is not None and name_of(out[1]) == self.target:
            out = (out[0], flip_last_bit(out[1]))
        return out

    def __getattr__(self, name):
        return getattr(self.peer, name)


def test_wep_credential_is_skipped_and_an_m8_with_only_wep_is_refused():
    wep = w.Credential(b"old", w.AUTH_OPEN, 0x0002, b"12345")
    registrar = w.WscRegistrar([wep, PSK_NET], pin=PIN)
    res = enrollee(registrar, "--pin", PIN)
    assert registrar.success and res.status == "ok"
    assert reported_credentials(res.fields) == with_mac([PSK_NET])

    registrar = w.WscRegistrar([wep], pin=PIN)
    res = enrollee(registrar, "--pin", PIN)
    assert message_names(res)[-2:] == ["M8", "WSC_NACK"]
    assert registrar.failed_at == "M8" and res.fields["failed_at"] == "M8"
    assert res.status == "fail" and res.fields["creds"] == "0"


@pytest.mark.parametrize("registrar_mode,args", [(dict(), ["--pin", PIN]),
                                                 (dict(pin=PIN), ["--push-button"]),
                                                 (dict(push_button=True), ["--pin", PIN])],
                         ids=["no-password", "pin-for-push-button", "push-button-for-pin"])
def test_registrar_without_our_password_gets_m2d_acknowledged(registrar_mode, args):
    registrar = w.WscRegistrar(PSK_NET, **registrar_mode)
    res = enrollee(registrar, *args)
    assert message_names(res) == ["M1", "M2D", "WSC_ACK"]
    assert res.transcript[-1][:2] == ("from", w.WSC_ACK)
    assert registrar.failed_at == "M2D" and registrar.config_error is None
    # The station keeps waiting for another registrar: no failure of its own, no credential.
    assert res.status == "fail" and res.returncode == 0
    assert res.fields["events"] == "m2d" and res.fields["creds"] == "0"
    assert "failed_at" not in res.fields and "config_error" not in res.fields


class TwoRegistrars:
    """A registrar without our password answers M1 with M2D; after our WSC_ACK a second
    registrar, which has it, answers the same M1 and runs to the end."""

    def __init__(self, first, second):
        self.first, self.second = first, second
        self.m1 = None

    def start(self):
        return self.first.start()

    def handle(self, op, msg):
        if self.m1 is None:
            self.m1 = msg
            return self.first.handle(op, msg)
        if not self.first.done:
            assert self.first.handle(op, msg) is None
            return self.second.handle(w.WSC_MSG, self.m1)
        return self.second.handle(op, msg)

    def __getattr__(self, name):
        return getattr(self.second, name)


def test_enrollee_acknowledges_m2d_and_completes_with_a_second_registrar():
    peers = TwoRegistrars(w.WscRegistrar(OPEN_NET), w.WscRegistrar(PSK_NET, pin=PIN))
    res = enrollee(peers, "--pin", PIN)
    assert message_names(res) == ["M1", "M2D", "WSC_ACK"] + FULL_RUN[1:]
    assert peers.first.failed_at == "M2D" and peers.second.success
    assert res.status == "ok" and res.fields["events"] == "m2d,success"
    assert reported_credentials(res.fields) == with_mac([PSK_NET])


def run_tool(lines, *args):
    return subprocess.run([TOOL, "enrollee"] + list(args), input=lines, capture_output=True, timeout=60)


@pytest.mark.parametrize("line", [b"zz", b"", b"4 0g", b"4 123", b"6 00", b"4  00", b"4 00 00", b"1\x00",
                                  b"\xff\xfe", b"EN", b"4 " + b"00" * 70000],
                         ids=lambda line: repr(line[:12]) + ("..." if len(line) > 12 else ""))
def test_tool_ends_a_broken_line_with_an_error_and_exit_status_1(line):
    done = run_tool(b"1\n" + line + b"\n", "--pin", PIN)
    out = done.stdout.decode().splitlines()
    assert len(out) == 2 and out[0].startswith("4 ")
    assert out[1].startswith("END fail error=")
    assert done.returncode == 1 and b"wps_harness:" in done.stderr


def test_tool_refuses_garbage_messages_without_crashing():
    for msg in [b""] + [os.urandom(n) for n in (1, 7, 300, 2000)] + [w.tlv(w.ATTR_MSG_TYPE, b"\x05"),
                                                          w.tlv(w.ATTR_ENROLLEE_NONCE, bytes(16))]:
        done = run_tool(b"1\n" + w.format_line(w.WSC_MSG, msg), "--pin", PIN)
        assert done.returncode == 0, done.stderr
        assert done.stdout.decode().splitlines()[1] == "END fail creds=0"


@pytest.mark.parametrize("args", [[], ["--pin", PIN, "--push-button"], ["--pin", PIN, "--mac", "02:00:00:00:00"],
                                  ["--pin", PIN, "--uuid", "not-a-uuid"], ["--pin"], ["--colour", "red"]])
def test_tool_refuses_bad_options_with_exit_status_2(args):
    done = run_tool(b"", *args)
    assert done.returncode == 2 and b"usage:" in done.stderr and done.stdout == b""
