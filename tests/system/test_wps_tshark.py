"""The WPS messages our enrollee and registrar send, as tshark's own dissectors read them:
each message, carried in EAP-WSC over EAPOL as on the air, decodes without a malformed or
warning mark, with its message type, version and the attributes that message carries.
No daemon: the messages come from tests/tools/wps_harness against the Python peer."""
import os
import struct
import subprocess

import pytest

import wsc_peer as w
from conftest import tool_path

TOOL = tool_path("tests", "unit", "wps_harness")
MAC = "02:5a:00:00:00:07"
PIN = "12345670"

# Message types (the Message Type attribute's values).
TYPES = {"M1": 0x04, "M2": 0x05, "M3": 0x07, "M4": 0x08, "M5": 0x09, "M6": 0x0A, "M7": 0x0B, "M8": 0x0C,
         "WSC_Done": 0x0F}


@pytest.fixture(autouse=True)
def _tools():
    if not os.path.exists(TOOL):
        pytest.skip("wps_harness not built")
    if subprocess.run(["which", "tshark"], capture_output=True).returncode != 0:
        pytest.skip("tshark not installed")


def eapol_frame(code, ident, op, msg):
    """An Ethernet frame with EAPOL carrying an EAP packet of the expanded type WSC."""
    wsc = bytes([op, 0]) + msg
    eap = struct.pack("!BBHB", code, ident, 5 + 3 + 4 + len(wsc), 254) + b"\x00\x37\x2a" + struct.pack("!I", 1) + wsc
    eapol = struct.pack("!BBH", 1, 0, len(eap)) + eap
    return bytes.fromhex("0180c2000003") + bytes.fromhex(MAC.replace(":", "")) + b"\x88\x8e" + eapol


def pcap(frames):
    out = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1)
    for i, f in enumerate(frames):
        out += struct.pack("<IIII", 1000 + i, 0, len(f), len(f)) + f
    return out


def dissect(tmp_path, frames, fields):
    path = tmp_path / "wsc.pcap"
    path.write_bytes(pcap(frames))
    bad = subprocess.run(["tshark", "-r", str(path), "-Y", "_ws.malformed || _ws.expert.severity >= warning"],
                         capture_output=True, text=True, timeout=60)
    assert bad.returncode == 0 and bad.stdout.strip() == "", bad.stdout + bad.stderr
    cmd = ["tshark", "-r", str(path), "-T", "fields", "-E", "separator=|"]
    for f in fields:
        cmd += ["-e", f]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return [dict(zip(fields, line.split("|"))) for line in r.stdout.splitlines()]


def ours(res):
    """The messages the tool (our run) sent, with their op codes, in order."""
    return [(op, msg) for side, op, msg in res.transcript if side == "from" and msg]


def test_enrollee_messages_decode_as_the_standard_says(tmp_path):
    registrar = w.WscRegistrar([w.Credential(b"office", w.AUTH_WPA2PSK, w.ENCR_AES, b"correct horse battery")],
                               pin=PIN)
    res = w.run_exchange(registrar, [TOOL, "enrollee", "--mac", MAC, "--pin", PIN], timeout=60)
    assert res.status == "ok"
    sent = ours(res)
    frames = [eapol_frame(2, i + 1, op, msg) for i, (op, msg) in enumerate(sent)]
    rows = dissect(tmp_path, frames, ["wps.message_type", "wps.version", "wps.ext.version2", "wps.mac_address",
                                      "wps.device_password_id", "wps.uuid_e", "wps.public_key", "wps.authenticator",
                                      "wps.encrypted_settings", "wps.e_hash1"])
    assert [int(r["wps.message_type"], 0) for r in rows] == [TYPES[m] for m in ("M1", "M3", "M5", "M7", "WSC_Done")]
    for r in rows:
        assert int(r["wps.version"], 0) == 0x10 and int(r["wps.ext.version2"], 0) == 0x20, r
    m1, m3 = rows[0], rows[1]
    assert m1["wps.mac_address"] == MAC and int(m1["wps.device_password_id"], 0) == 0
    assert len(bytes.fromhex(m1["wps.uuid_e"].replace(":", ""))) == 16
    assert len(bytes.fromhex(m1["wps.public_key"].replace(":", ""))) == 192
    assert m3["wps.e_hash1"] and m3["wps.authenticator"]
    assert all(r["wps.encrypted_settings"] and r["wps.authenticator"] for r in rows[2:4])


def test_registrar_messages_decode_as_the_standard_says(tmp_path):
    enrollee = w.WscEnrollee(pin=PIN)
    res = w.run_exchange(enrollee, [TOOL, "registrar", "--pin", PIN, "--ssid", "office", "--auth", "0x0020",
                                    "--encr", "0x0008", "--key", "correct horse battery"], timeout=60)
    assert res.status == "ok" and enrollee.success
    sent = ours(res)
    frames = [eapol_frame(1, i + 1, op, msg) for i, (op, msg) in enumerate(sent)]
    rows = dissect(tmp_path, frames, ["wps.message_type", "wps.version", "wps.ext.version2", "wps.uuid_r",
                                      "wps.public_key", "wps.authentication_type_flags", "wps.encryption_type_flags",
                                      "wps.r_hash1", "wps.authenticator", "wps.encrypted_settings"])
    assert [int(r["wps.message_type"], 0) for r in rows] == [TYPES[m] for m in ("M2", "M4", "M6", "M8")]
    for r in rows:
        assert int(r["wps.version"], 0) == 0x10 and int(r["wps.ext.version2"], 0) == 0x20, r
        assert r["wps.authenticator"], r
    m2, m4 = rows[0], rows[1]
    assert len(bytes.fromhex(m2["wps.uuid_r"].replace(":", ""))) == 16
    assert len(bytes.fromhex(m2["wps.public_key"].replace(":", ""))) == 192
    assert m4["wps.r_hash1"] and m4["wps.encrypted_settings"]
