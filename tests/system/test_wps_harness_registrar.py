"""Our WPS registrar (tests/tools/wps_harness in the registrar role, playing an access point
with a configured network) against the independent Python enrollee of wsc_peer.py over
the line protocol: no daemon, no namespaces."""
import os
import subprocess

import pytest

import wsc_peer as w
from conftest import tool_path

TOOL = tool_path("tests", "unit", "wps_harness")
PIN = "12345670"
FULL_RUN = ["M1", "M2", "M3", "M4", "M5", "M6", "M7", "M8", "WSC_Done"]
PSK_NET = dict(ssid=b"office", auth=w.AUTH_WPA2PSK, encr=w.ENCR_AES, key=b"correct horse battery")
OPEN_NET = dict(ssid=b"lobby", auth=w.AUTH_OPEN, encr=w.ENCR_NONE, key=b"")


@pytest.fixture(autouse=True)
def _tool_built():
    if not os.path.exists(TOOL):
        pytest.skip("wps_harness not built")


def registrar(enrollee, net, *args):
    cmd = [TOOL, "registrar", "--ssid", net["ssid"].decode(), "--auth", "0x%04x" % net["auth"],
           "--encr", "0x%04x" % net["encr"], "--key", net["key"].decode()] + list(args)
    return w.run_exchange(enrollee, cmd, timeout=60)


def message_names(res):
    return [w.MSG_NAMES[w.Attrs(msg).get(w.ATTR_MSG_TYPE)[0]] for _, _, msg in res.transcript if msg]


@pytest.mark.parametrize("mode,args", [(dict(push_button=True), ["--push-button"]),
                                       (dict(pin=PIN), ["--pin", PIN]),
                                       (dict(pin="4492"), ["--pin", "4492"])],
                         ids=["push-button", "pin8", "pin4"])
@pytest.mark.parametrize("net", [PSK_NET, OPEN_NET], ids=["wpa2-psk", "open"])
def test_python_enrollee_completes_the_run_and_decrypts_the_configured_network(mode, args, net):
    enrollee = w.WscEnrollee(**mode)
    res = registrar(enrollee, net, *args)
    assert message_names(res) == FULL_RUN
    assert enrollee.success and enrollee.config_error is None
    assert res.status == "ok" and res.returncode == 0
    assert res.fields["events"].split(",")[-1] == "success"
    assert len(enrollee.credentials) == 1
    cred = enrollee.credentials[0]
    assert (cred.ssid, cred.auth_type, cred.encr_type, cred.network_key) == \
        (net["ssid"], net["auth"], net["encr"], net["key"])
    # The credential names the enrollee it was made for.
    assert cred.mac == enrollee.mac
    assert enrollee.peer_password_id == (w.PW_ID_PUSH_BUTTON if "push_button" in mode else w.PW_ID_DEFAULT)


@pytest.mark.parametrize("pin,failed_at", [("99995670", "M4"), ("12349995", "M6")],
                         ids=["first-half", "second-half"])
def test_wrong_pin_found_by_the_enrollee_fails_the_registrar_at_that_message(pin, failed_at):
    enrollee = w.WscEnrollee(pin=pin)
    res = registrar(enrollee, PSK_NET, "--pin", PIN)
    assert message_names(res) == FULL_RUN[:FULL_RUN.index(failed_at) + 1] + ["WSC_NACK"]
    assert not enrollee.success and enrollee.credentials == []
    assert enrollee.failed_at == failed_at and enrollee.config_error == w.CONFIG_ERROR_DEV_PASSWORD_AUTH
    assert res.status == "fail" and res.returncode == 0
    assert res.fields["failed_at"] == failed_at
    assert res.fields["config_error"] == str(w.CONFIG_ERROR_DEV_PASSWORD_AUTH)


@pytest.mark.parametrize("pin,failed_at", [("99995670", "M5"), ("12349995", "M7")],
                         ids=["first-half", "second-half"])
def test_wrong_pin_of_an_enrollee_that_does_not_check_is_refused_by_the_registrar(pin, failed_at):
    # This enrollee goes on past the registrar's proofs, so our registrar is the one that
    # finds the wrong half: in M5 or M7, answered with WSC_NACK and error 18.
    enrollee = w.WscEnrollee(pin=pin, verify_peer_hashes=False)
    res = registrar(enrollee, PSK_NET, "--pin", PIN)
    assert message_names(res) == FULL_RUN[:FULL_RUN.index(failed_at) + 1] + ["WSC_NACK"]
    assert res.transcript[-1][:2] == ("from", w.WSC_NACK)
    assert not enrollee.success and enrollee.credentials == []
    assert enrollee.failed_at == failed_at and enrollee.config_error == w.CONFIG_ERROR_DEV_PASSWORD_AUTH
    assert res.status == "fail"
    assert res.fields["failed_at"] == failed_at
    assert res.fields["config_error"] == str(w.CONFIG_ERROR_DEV_PASSWORD_AUTH)
    assert res.fields["events"] == "pwd_auth_fail,fail"


def test_push_button_enrollee_gets_m2d_from_a_registrar_that_only_has_a_pin():
    enrollee = w.WscEnrollee(push_button=True)
    res = registrar(enrollee, PSK_NET, "--pin", PIN)
    assert message_names(res) == ["M1", "M2D", "WSC_ACK"]
    assert enrollee.m2d_config_error is not None and enrollee.credentials == []
    assert res.status == "fail" and res.returncode == 0


@pytest.mark.parametrize("args", [["--auth", "zz"], ["--encr", "0x10000"], ["--auth", "-1"], ["--ssid", "x" * 33],
                                  ["--key", "k" * 65]])
def test_registrar_refuses_bad_network_options_with_exit_status_2(args):
    done = subprocess.run([TOOL, "registrar", "--pin", PIN] + args, input=b"", capture_output=True, timeout=60)
    assert done.returncode == 2 and b"usage:" in done.stderr and done.stdout == b""


@pytest.mark.parametrize("auth,encr,want", [
    (w.AUTH_WPAPSK | w.AUTH_WPA2PSK, w.ENCR_TKIP | w.ENCR_AES, (w.AUTH_WPA2PSK, w.ENCR_AES)),
    (w.AUTH_WPAPSK | w.AUTH_WPA2PSK, w.ENCR_TKIP, (w.AUTH_WPA2PSK, w.ENCR_TKIP)),
    (w.AUTH_WPAPSK, w.ENCR_TKIP | w.ENCR_AES, (w.AUTH_WPAPSK, w.ENCR_AES)),
    (w.AUTH_WPA2PSK, w.ENCR_AES, (w.AUTH_WPA2PSK, w.ENCR_AES)),
], ids=["mixed", "mixed-auth-tkip", "wpa-mixed-encr", "wpa2-aes"])
def test_station_registrar_reading_an_aps_settings_hands_one_type_each(auth, encr, want):
    # The independent access point shows its current settings in M7, a mixed-mode one
    # with several authentication and encryption types at once. Our registrar on a station
    # only reads them (WSC_NACK after M7) and hands them on with one type each, the
    # strongest: a station cannot join with WPA-PSK|WPA2-PSK and TKIP|AES.
    mac = bytes.fromhex("0200000000aa")
    ap = w.WscEnrollee(pin=PIN, mac=mac, ap_settings=w.Credential(
        ssid=b"mixed", auth_type=auth, encr_type=encr, network_key=b"mixed mode key", mac=mac))
    res = w.run_exchange(ap, [TOOL, "registrar", "--station", "--pin", PIN], timeout=60)
    assert message_names(res) == FULL_RUN[:7] + ["WSC_NACK"]
    assert res.returncode == 0 and res.fields["creds"] == "1", res.fields
    assert (int(res.fields["auth1"], 16), int(res.fields["encr1"], 16)) == want, res.fields
    assert bytes.fromhex(res.fields["ssid1"]) == b"mixed"
    assert bytes.fromhex(res.fields["key1"]) == b"mixed mode key"
    assert res.fields["mac1"] == "02:00:00:00:00:aa"
