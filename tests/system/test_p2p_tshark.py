"""The P2P elements our builders write, as tshark's own dissectors read them: a probe
response with the listen elements, a public action frame with every P2P attribute and the
WPS element, a P2P action frame with two absence descriptors, and a probe request with the
preferred channel list decode without a malformed or warning mark, with the values they
were built with. No daemon: the frames come from tests/tools/p2p_frames."""
import os
import struct
import subprocess

import pytest

from conftest import tool_path

TOOL = tool_path("tests", "unit", "p2p_frames")


@pytest.fixture(autouse=True)
def _tools():
    if not os.path.exists(TOOL):
        pytest.skip("p2p_frames not built")
    if subprocess.run(["which", "tshark"], capture_output=True).returncode != 0:
        pytest.skip("tshark not installed")


def pcap(frames):
    """A capture of bare 802.11 frames (link type 105)."""
    out = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 105)
    for i, f in enumerate(frames):
        out += struct.pack("<IIII", 1000 + i, 0, len(f), len(f)) + f
    return out


def frames():
    r = subprocess.run([TOOL], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return [bytes.fromhex(line) for line in r.stdout.split()]


def dissect(tmp_path, frames, fields):
    path = tmp_path / "p2p.pcap"
    path.write_bytes(pcap(frames))
    bad = subprocess.run(["tshark", "-r", str(path), "-Y", "_ws.malformed || _ws.expert.severity >= warning"],
                         capture_output=True, text=True, timeout=60)
    assert bad.returncode == 0 and bad.stdout.strip() == "", bad.stdout + bad.stderr
    cmd = ["tshark", "-r", str(path), "-T", "fields", "-E", "separator=|", "-E", "aggregator=,"]
    for f in fields:
        cmd += ["-e", f]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return [dict(zip(fields, line.split("|"))) for line in r.stdout.splitlines()]


def test_built_p2p_frames_decode_without_malformed_marks(tmp_path):
    built = frames()
    assert len(built) == 5
    rows = dissect(tmp_path, built[:4], [
        "wifi_p2p.type", "wifi_p2p.dev_info.dev_name", "wifi_p2p.dev_info.p2p_dev_addr",
        "wifi_p2p.dev_info.config_methods", "wifi_p2p.dev_info.num_sec", "wifi_p2p.go_intent",
        "wifi_p2p.go_intent_tie_breaker", "wifi_p2p.listen_channel.channel_number",
        "wifi_p2p.operating_channel.channel_number", "wifi_p2p.channel_list.operating_class",
        "wifi_p2p.channel_list.num_chan", "wifi_p2p.p2p_group_id.ssid", "wifi_p2p.extended_listen_timing.interval",
        "wifi_p2p.noa.duration", "wifi_p2p.noa.params.ctwindow", "wifi_p2p.config_timeout.go", "wps.device_name",
        "wps.manufacturer", "wps.model_name", "wps.device_password_id", "wps.ext.version2",
    ])
    probe_resp, go_neg, presence, probe_req = rows
    # Probe response: capability, extended listen timing and Device Info in one P2P element,
    # beside a WPS element with the device data.
    assert probe_resp["wifi_p2p.dev_info.dev_name"] == "qmr-p2p"
    assert probe_resp["wifi_p2p.dev_info.p2p_dev_addr"] == "02:00:00:00:00:01"
    assert int(probe_resp["wifi_p2p.dev_info.config_methods"], 0) == 0x0188
    assert probe_resp["wifi_p2p.extended_listen_timing.interval"] == "1000"
    assert probe_resp["wps.device_name"] == "qmr-p2p" and probe_resp["wps.manufacturer"] == "qmr"
    assert probe_resp["wps.model_name"] == "appliance"
    assert int(probe_resp["wps.ext.version2"], 0) == 0x20
    # The public action frame: every attribute, split over two P2P elements.
    assert go_neg["wifi_p2p.go_intent"] == "7" and go_neg["wifi_p2p.go_intent_tie_breaker"] == "1"
    assert go_neg["wifi_p2p.listen_channel.channel_number"] == "6"
    assert go_neg["wifi_p2p.operating_channel.channel_number"] == "11"
    assert go_neg["wifi_p2p.channel_list.operating_class"] == "81,115"
    assert go_neg["wifi_p2p.channel_list.num_chan"] == "11,4"
    assert go_neg["wifi_p2p.p2p_group_id.ssid"] == "DIRECT-ab"
    assert go_neg["wifi_p2p.dev_info.num_sec"] == "1"
    assert go_neg["wifi_p2p.config_timeout.go"] == "100"
    assert int(go_neg["wps.device_password_id"], 0) == 4
    types = {int(t) for t in go_neg["wifi_p2p.type"].split(",")}
    assert {0, 2, 3, 4, 5, 6, 7, 8, 9, 11, 13, 15, 16, 17, 18} <= types, types
    # Absence descriptors with their durations and the CT window.
    assert presence["wifi_p2p.noa.duration"] == "40000,10000"
    assert presence["wifi_p2p.noa.params.ctwindow"] == "10"
    assert probe_req["wifi_p2p.listen_channel.channel_number"] == "6"


# Fixed body lengths of P2P attributes by id, as the Wi-Fi Alliance P2P standard gives them.
FIXED = {0: 1, 1: 1, 2: 2, 3: 6, 4: 1, 5: 2, 6: 5, 7: 6, 8: 4, 9: 6, 10: 1, 17: 5, 18: 1, 23: 1, 24: 10, 26: 10}


def elements(frame):
    """The element list of a management frame: after the fixed fields of probe responses,
    after the action header of action frames."""
    fc = frame[0]
    if fc == 0x50:
        body = frame[24 + 12:]
    elif fc == 0x40:
        body = frame[24:]
    elif frame[24] == 4:  # public action: category, action, OUI, type, subtype, token
        body = frame[24 + 8:]
    else:  # P2P action: category, OUI, type, subtype, token
        body = frame[24 + 7:]
    pos, out = 0, []
    while pos < len(body):
        eid, length = body[pos], body[pos + 1]
        assert pos + 2 + length <= len(body), "element runs past the frame"
        out.append((eid, body[pos + 2:pos + 2 + length]))
        pos += 2 + length
    return out


def p2p_attributes(frame):
    stream = b"".join(e[1][4:] for e in elements(frame) if e[0] == 221 and e[1][:4] == b"\x50\x6f\x9a\x09")
    pos, out = 0, []
    while pos < len(stream):
        aid, alen = stream[pos], struct.unpack_from("<H", stream, pos + 1)[0]
        assert pos + 3 + alen <= len(stream), "attribute runs past its elements"
        out.append((aid, stream[pos + 3:pos + 3 + alen]))
        pos += 3 + alen
    return out


def test_every_built_attribute_has_the_standard_layout():
    """Our own walk of every attribute the builders write, written from the standard:
    fixed-size attributes have their size, the variable ones their inner structure."""
    seen = set()
    for frame in frames():
        for aid, body in p2p_attributes(frame):
            seen.add(aid)
            if aid in FIXED:
                assert len(body) == FIXED[aid], (aid, body.hex())
            elif aid == 11:  # country, then class, count, channels
                pos = 3
                while pos < len(body):
                    pos += 2 + body[pos + 1]
                assert pos == len(body)
            elif aid == 12:  # index, CT window, 13-byte descriptors
                assert (len(body) - 2) % 13 == 0
            elif aid == 13:  # address, methods, type, secondary types, WPS Device Name
                n = body[16]
                name = body[17 + 8 * n:]
                assert struct.unpack(">HH", name[:4]) == (0x1011, len(name) - 4)
            elif aid in (15, 28):  # device address and SSID
                assert 6 <= len(body) <= 38
                assert body[:6] == bytes.fromhex("020000000001")
            elif aid == 16:  # device address, count, interface addresses
                assert len(body) == 7 + 6 * body[6]
            elif aid == 21:
                assert len(body) % 6 == 0
    assert {0, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 15, 16, 17, 18, 21, 22, 23, 24, 26, 27, 28} <= seen


def test_preferred_channel_list_element_length_matches_its_pairs(tmp_path):
    """The element leaves out frequencies without an operating class and says so in its
    length, so the elements after it still parse."""
    probe_req = frames()[3]
    elems = elements(probe_req)
    pref = [e for e in elems if e[0] == 221 and e[1][:4] == b"\x00\x13\x74\x00"]
    assert pref and pref[0][1][4:] == bytes([81, 1, 115, 36])
    dissect(tmp_path, [probe_req], ["wlan.tag.number"])


def test_negotiation_and_invitation_frames_decode_with_their_values(tmp_path):
    """The frames two modules exchange in a group-owner negotiation (intent 10 against 3,
    push button, persistent) and an invitation to a persistent group, as tshark reads them:
    no malformed mark, one dialog token per exchange, the owner's Group ID in the
    confirmation and the WPS password id of push button in request and response."""
    r = subprocess.run([TOOL, "exchange"], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    built = [bytes.fromhex(line) for line in r.stdout.split()]
    assert len(built) == 5
    rows = dissect(tmp_path, built, [
        "wifi_p2p.public_action.subtype", "wifi_p2p.public_action.dialog_token", "wifi_p2p.status",
        "wifi_p2p.go_intent", "wifi_p2p.go_intent_tie_breaker", "wifi_p2p.p2p_capability.group_capability",
        "wifi_p2p.intended_interface_addr", "wifi_p2p.p2p_group_id.p2p_dev_addr", "wifi_p2p.p2p_group_id.ssid",
        "wifi_p2p.invitation_flags", "wifi_p2p.channel_list.operating_class", "wifi_p2p.operating_channel.channel_number",
        "wps.device_password_id", "wifi_p2p.dev_info.p2p_dev_addr",
    ])
    req, resp, conf, inv_req, inv_resp = rows
    assert [row["wifi_p2p.public_action.subtype"] for row in rows] == ["0", "1", "2", "3", "4"]
    token = req["wifi_p2p.public_action.dialog_token"]
    assert resp["wifi_p2p.public_action.dialog_token"] == token == conf["wifi_p2p.public_action.dialog_token"]
    assert inv_req["wifi_p2p.public_action.dialog_token"] == inv_resp["wifi_p2p.public_action.dialog_token"]
    # Request and response: intents with opposite tie-breaker bits, push button.
    assert req["wifi_p2p.go_intent"] == "10" and resp["wifi_p2p.go_intent"] == "3"
    assert req["wifi_p2p.go_intent_tie_breaker"] != resp["wifi_p2p.go_intent_tie_breaker"]
    assert int(req["wps.device_password_id"], 0) == 4 and int(resp["wps.device_password_id"], 0) == 4
    assert req["wifi_p2p.intended_interface_addr"] == "06:00:00:00:00:01"
    assert resp["wifi_p2p.intended_interface_addr"] == "06:00:00:00:00:02"
    assert req["wifi_p2p.dev_info.p2p_dev_addr"] == "02:00:00:00:00:01"
    assert int(req["wifi_p2p.p2p_capability.group_capability"], 0) & 0x02  # persistent group
    # The requester owns the group: its confirmation names the group, the response did not.
    assert resp["wifi_p2p.status"] == "0" and conf["wifi_p2p.status"] == "0"
    assert resp["wifi_p2p.p2p_group_id.ssid"] == ""
    assert conf["wifi_p2p.p2p_group_id.p2p_dev_addr"] == "02:00:00:00:00:01"
    assert conf["wifi_p2p.p2p_group_id.ssid"].startswith("DIRECT-")
    assert conf["wifi_p2p.operating_channel.channel_number"] != ""
    # The invitation to a persistent group and its acceptance with the common channels.
    assert int(inv_req["wifi_p2p.invitation_flags"], 0) & 1
    assert inv_req["wifi_p2p.p2p_group_id.ssid"] == "DIRECT-pg"
    assert inv_resp["wifi_p2p.status"] == "0"
    assert inv_resp["wifi_p2p.channel_list.operating_class"] != ""
