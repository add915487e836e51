"""Wi-Fi Direct discovery on nlsim's air (tests/fixtures/radios/p2p-station.conf) between
two instances of our supplicant (tests/tools/peer_supplicant on wlan0 and wlan1): they
find each other and list each other with the listen frequency, a timed find ends with
"P2P-FIND-STOPPED ", and the probe responses they send while listening carry the P2P
wildcard SSID, the listen channel and the capability."""
import os
import struct
import subprocess
import time

import pytest

import wsc_peer as wsc
from nlclient import NlSim
from peer_station import PeerStation
from test_p2p_tshark import dissect

CONF = "p2p-station.conf"
WLAN0 = "02:00:00:00:01:00"
WLAN1 = "02:00:00:00:01:10"


@pytest.fixture
def air():
    if os.geteuid() != 0:
        pytest.skip("the air between two radios needs root for network namespaces")
    sim = NlSim(CONF)
    peers = []

    def start(ifname):
        p = PeerStation(sim.ns, sim.port, ifname)
        peers.append(p)
        return p

    try:
        yield sim, start
    finally:
        for p in peers:
            p.stop()
        sim.close()


def wait_until(what, fn, timeout=60):
    end = time.monotonic() + timeout
    while True:
        got = fn()
        if got:
            return got
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.2)


def peer_info(station, addr):
    reply = station.command("P2P_PEER " + addr)
    if reply.startswith("FAIL"):
        return None
    lines = reply.splitlines()
    info = dict(l.split("=", 1) for l in lines[1:] if "=" in l)
    info["addr"] = lines[0]
    return info


def test_two_instances_find_each_other_with_listen_frequency(air):
    sim, start = air
    a, b = start("wlan0"), start("wlan1")
    for s in (a, b):
        assert s.command("SET device_name dev-" + s.ifname) == "OK\n"
    ma, mb = a.mark(), b.mark()
    assert a.command("P2P_FIND") == "OK\n"
    assert b.command("P2P_FIND") == "OK\n"
    found = a.wait_event("P2P-DEVICE-FOUND " + WLAN1, ma, timeout=90)
    assert "name='dev-wlan1'" in found, found
    b.wait_event("P2P-DEVICE-FOUND " + WLAN0, mb, timeout=90)
    info = peer_info(a, WLAN1)
    assert info and info["addr"] == WLAN1
    assert info["device_name"] == "dev-wlan1"
    assert int(info["listen_freq"]) in (2412, 2437, 2462), info
    # The listing walks the table: the first entry, then nothing after the only peer.
    assert a.command("P2P_PEER FIRST").splitlines()[0] == WLAN1
    assert a.command("P2P_PEER NEXT-" + WLAN1) == "FAIL\n"
    assert a.command("P2P_PEER 02:00:00:00:99:99") == "FAIL\n"
    assert a.command("P2P_STOP_FIND") == "OK\n"
    a.wait_event("P2P-FIND-STOPPED ", ma)


def test_timed_find_ends_with_find_stopped(air):
    sim, start = air
    a = start("wlan0")
    m = a.mark()
    assert a.command("P2P_FIND 2 type=social") == "OK\n"
    a.wait_event("P2P-FIND-STOPPED ", m, timeout=30)
    # A social find scans the three social channels for the P2P wildcard SSID and listens
    # between its scans by remaining on its listen channel.
    trace = sim.ok("scans")
    triggers = [l for l in trace if " trigger wlan0 " in l]
    assert triggers, trace
    assert all(" freqs=2412,2437,2462 " in l and " ssids=4449524543542d " in l for l in triggers), triggers
    assert any(" roc-start wlan0 freq=" in l for l in trace), trace
    # Words the find does not know, and malformed values, are refused.
    for bad in ("P2P_FIND type=fast", "P2P_FIND freq=0", "P2P_FIND dev_id=02:00:00:00:01", "P2P_FIND 12x",
                "P2P_LISTEN x"):
        assert a.command(bad) == "FAIL\n", bad


# ---- an independent peer: a scripted P2P device of nlsim whose elements are built here
# from the Wi-Fi Alliance P2P and WPS layouts with struct, and a walk of what we send.

PY = "02:00:00:00:cc:07"
PY_NAME = b"py-direct"
W_REQUEST_TYPE, W_REQUESTED_DEV_TYPE = 0x103A, 0x106A  # WPS attribute types


def p2p_attr(aid, body):
    return struct.pack("<BH", aid, len(body)) + body


def p2p_element(attrs):
    return bytes([221, 4 + len(attrs)]) + bytes.fromhex("506f9a09") + attrs


def py_device_elements():
    """Capability and Device Info in a P2P element, version and name in a WPS element."""
    dev_info = (bytes.fromhex(PY.replace(":", "")) + struct.pack(">H", 0x0188) +
                bytes.fromhex("000a0050f2040005") + b"\x00" + struct.pack(">HH", 0x1011, len(PY_NAME)) + PY_NAME)
    p2p = p2p_element(p2p_attr(2, b"\x25\x00") + p2p_attr(13, dev_info))
    wps_attrs = struct.pack(">HHB", 0x104A, 1, 0x10) + struct.pack(">HH", 0x1011, len(PY_NAME)) + PY_NAME
    return p2p + bytes([221, 4 + len(wps_attrs)]) + bytes.fromhex("0050f204") + wps_attrs


def elements(body):
    pos, out = 0, []
    while pos < len(body):
        assert pos + 2 <= len(body), "element header runs past the frame"
        eid, length = body[pos], body[pos + 1]
        assert pos + 2 + length <= len(body), "element runs past the frame"
        out.append((eid, body[pos + 2:pos + 2 + length]))
        pos += 2 + length
    return out


def p2p_attributes(elems):
    stream = b"".join(e[1][4:] for e in elems if e[0] == 221 and e[1][:4] == bytes.fromhex("506f9a09"))
    pos, out = 0, {}
    while pos < len(stream):
        aid, alen = stream[pos], struct.unpack_from("<H", stream, pos + 1)[0]
        assert pos + 3 + alen <= len(stream), "attribute runs past its elements"
        out[aid] = stream[pos + 3:pos + 3 + alen]
        pos += 3 + alen
    return out


def test_scripted_device_is_found_with_its_name_and_address(air):
    sim, start = air
    sim.ok("p2p add py mac=%s freq=2437 ies=%s" % (PY, py_device_elements().hex()))
    a = start("wlan0")
    m = a.mark()
    assert a.command("P2P_FIND type=social") == "OK\n"
    found = a.wait_event("P2P-DEVICE-FOUND " + PY, m, timeout=60)
    assert "p2p_dev_addr=" + PY in found and "name='py-direct'" in found, found
    assert "pri_dev_type=10-0050F204-5" in found and "config_methods=0x188" in found, found
    info = peer_info(a, PY)
    assert info["device_name"] == "py-direct" and info["listen_freq"] == "2437", info
    assert info["dev_capab"] == "0x25" and "[REPORTED]" in info["flags"], info
    assert a.command("P2P_STOP_FIND") == "OK\n"


def listen_on_channel_6(station, name):
    for cmd in ("SET device_name " + name, "SET p2p_listen_reg_class 81", "SET p2p_listen_channel 6"):
        assert station.command(cmd) == "OK\n", cmd
    assert station.command("P2P_LISTEN 30") == "OK\n"


def probe_response_to(sim, who, freq, probe_ies):
    """Sends the scripted device's probe request until our answer is in nlsim's news."""
    def answered():
        since = len(sim.ok("news"))
        sim.ok("p2p probe %s freq=%d ies=%s" % (who, freq, probe_ies.hex()))
        time.sleep(0.3)
        for line in sim.ok("news")[since:]:
            if "p2p-heard p2p=%s" % who in line and " frame=50" in line:
                return bytes.fromhex(line.rsplit("frame=", 1)[1])
        return None
    return wait_until("a probe response from the listening instance", answered, timeout=60)


def test_probe_response_in_listen_carries_wildcard_ssid_ds_channel_and_capability(air, tmp_path):
    sim, start = air
    sim.ok("p2p add py mac=%s freq=2437 ies=%s answer=0" % (PY, py_device_elements().hex()))
    a = start("wlan0")
    listen_on_channel_6(a, "lis-wlan0")
    # The probe request of a P2P device: capability and listen channel (country XX, class
    # 81, channel 6) in its P2P element.
    probe_ies = p2p_element(p2p_attr(2, b"\x21\x00") + p2p_attr(6, b"XX\x04\x51\x06"))
    frame = probe_response_to(sim, "py", 2437, probe_ies)
    fc, = struct.unpack_from("<H", frame, 0)
    assert fc == 0x0050
    assert frame[4:10] == bytes.fromhex(PY.replace(":", ""))
    assert frame[10:16] == frame[16:22] == bytes.fromhex(WLAN0.replace(":", ""))
    interval, capab = struct.unpack_from("<HH", frame, 32)
    assert interval == 100 and capab == 0x0430
    elems = elements(frame[36:])
    assert elems[0] == (0, b"DIRECT-")
    assert elems[1] == (1, bytes([0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C]))
    assert elems[2] == (3, b"\x06")
    attrs = p2p_attributes(elems)
    assert len(attrs[2]) == 2  # capability: device, group
    assert attrs[2][0] & 0x02  # the device's own capability, client discoverability kept
    assert attrs[2][1] == 0
    info = attrs[13]
    assert info[:6] == bytes.fromhex(WLAN0.replace(":", ""))
    n = info[16]
    name = info[17 + 8 * n:]
    assert struct.unpack(">HH", name[:4]) == (0x1011, len(name) - 4) and name[4:] == b"lis-wlan0"
    wps = [e for e in elems if e[0] == 221 and e[1][:4] == bytes.fromhex("0050f204")]
    assert wps, elems
    # The probe request made a peer known only from its probe: listed, not reported.
    info = peer_info(a, PY)
    assert info and "[PROBE_REQ_ONLY]" in info["flags"] and info["listen_freq"] == "2437", info

    # tshark's own dissectors read it as built.
    if subprocess.run(["which", "tshark"], capture_output=True).returncode != 0:
        pytest.skip("tshark not installed")
    rows = dissect(tmp_path, [frame], ["wlan.ssid", "wlan.ds.current_channel", "wlan.fixed.capabilities",
                                       "wifi_p2p.dev_info.dev_name", "wifi_p2p.dev_info.p2p_dev_addr"])
    assert rows[0]["wlan.ssid"] in ("DIRECT-", "4449524543542d"), rows
    assert rows[0]["wlan.ds.current_channel"] == "6"
    assert int(rows[0]["wlan.fixed.capabilities"], 0) == 0x0430
    assert rows[0]["wifi_p2p.dev_info.dev_name"] == "lis-wlan0"
    assert rows[0]["wifi_p2p.dev_info.p2p_dev_addr"] == WLAN0


def test_probe_request_with_longer_direct_ssid_or_outside_listen_is_not_answered(air):
    sim, start = air
    sim.ok("p2p add py mac=%s freq=2437 answer=0" % PY)
    a = start("wlan0")
    probe_ies = p2p_element(p2p_attr(2, b"\x21\x00"))
    # Not listening: nothing comes back.
    since = len(sim.ok("news"))
    for _ in range(3):
        sim.ok("p2p probe py freq=2437 ies=%s" % probe_ies.hex())
        time.sleep(0.3)
    assert not [l for l in sim.ok("news")[since:] if "p2p-heard p2p=py" in l and " frame=50" in l]
    listen_on_channel_6(a, "lis-wlan0")
    probe_response_to(sim, "py", 2437, probe_ies)
    # While listening, the SSID must be exactly the wildcard "DIRECT-".
    since = len(sim.ok("news"))
    frame = bytes.fromhex("40000000ffffffffffff" + PY.replace(":", "") + "ffffffffffff0000") + \
        b"\x00\x09DIRECT-ab" + bytes([1, 8, 0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C]) + probe_ies
    for _ in range(3):
        sim.ok("p2p frame py %s freq=2437" % frame.hex())
        time.sleep(0.3)
    assert not [l for l in sim.ok("news")[since:] if "p2p-heard p2p=py" in l and " frame=50" in l]


def test_find_probe_requests_describe_the_device_in_their_wps_element(air):
    # The find's probe requests describe this device in their WPS element as its other
    # probe requests do (device data, UUID-E, configuration methods; asking nothing of
    # the receiver), with the password id and the device types the find looks for.
    sim, start = air
    sim.ok("p2p add py mac=%s freq=2412 answer=0" % PY)
    a = start("wlan0")
    assert a.command("SET device_name find-wlan0") == "OK\n"
    uuid = next(l.split("=", 1)[1] for l in a.command("STATUS").splitlines() if l.startswith("uuid="))
    since = len(sim.ok("news"))
    assert a.command("P2P_FIND type=social dev_type=1-0050F204-1 dev_type=10-0050F204-5") == "OK\n"

    def probe_request():
        for line in sim.ok("news")[since:]:
            if "p2p-heard p2p=py " in line and " frame=40" in line:
                frame = bytes.fromhex(line.rsplit("frame=", 1)[1])
                if frame[10:16] == bytes.fromhex(WLAN0.replace(":", "")):
                    return frame
        return None

    frame = wait_until("a probe request of the find", probe_request, timeout=60)
    assert a.command("P2P_STOP_FIND") == "OK\n"
    wps = wsc.Attrs(b"".join(e[1][4:] for e in elements(frame[24:])
                             if e[0] == 221 and e[1][:4] == bytes.fromhex("0050f204")))
    assert wps.get(wsc.ATTR_VERSION) == b"\x10"
    assert wps.get(W_REQUEST_TYPE) == b"\x00"  # enrollee, information only
    assert wps.get(wsc.ATTR_UUID_E) == bytes.fromhex(uuid.replace("-", ""))
    assert wps.get(wsc.ATTR_DEV_NAME) == b"find-wlan0"
    assert wps.get(wsc.ATTR_PRIMARY_DEV_TYPE) is not None and wps.get(wsc.ATTR_MANUFACTURER) is not None
    assert wps.get(wsc.ATTR_CONFIG_METHODS) is not None
    assert wps.get(wsc.ATTR_DEV_PASSWORD_ID) == b"\x00\x00"
    assert wps.all(W_REQUESTED_DEV_TYPE) == [bytes.fromhex("00010050f2040001"),
                                                      bytes.fromhex("000a0050f2040005")]


def test_peer_that_leaves_is_forgotten_after_sixty_seconds(air):
    sim, start = air
    a, b = start("wlan0"), start("wlan1")
    m = a.mark()
    assert b.command("P2P_LISTEN 60") == "OK\n"
    assert a.command("P2P_FIND") == "OK\n"
    a.wait_event("P2P-DEVICE-FOUND " + WLAN1, m, timeout=60)
    assert a.command("P2P_STOP_FIND") == "OK\n"
    b.stop()
    assert peer_info(a, WLAN1) is not None
    # A minute without a frame from it: the next ageing run drops it.
    m = a.mark()
    a.advance_clock(61)
    a.wait_event("P2P-DEVICE-LOST p2p_dev_addr=" + WLAN1, m, timeout=30)
    assert peer_info(a, WLAN1) is None


def dev_disc_request(to, token, client):
    """A Device Discoverability Request of the scripted device (public action, vendor
    specific, P2P subtype 5): dialog token, P2P element with Device ID and Group ID."""
    body = struct.pack("<BB4sBB", 4, 9, bytes.fromhex("506f9a09"), 5, token) + \
        p2p_element(p2p_attr(3, bytes.fromhex(client.replace(":", ""))) +
                    p2p_attr(15, bytes.fromhex(to.replace(":", "")) + b"DIRECT-xy"))
    addr = bytes.fromhex(to.replace(":", ""))
    return struct.pack("<HH6s6s6sH", 0x00D0, 0, addr, bytes.fromhex(PY.replace(":", "")), addr, 0) + body


@pytest.mark.parametrize("ifname,addr,offchannel", [("wlan0", WLAN0, True), ("wlan1", WLAN1, False)])
def test_device_without_group_answers_discoverability_request_while_listening(air, ifname, addr, offchannel):
    """A device that owns no group answers a Device Discoverability Request with status 5
    on the channel it listens on: the radio that sends off-channel by itself sends with a
    wait there, the other sends within its remain-on-channel."""
    sim, start = air
    sim.ok("p2p add py mac=%s freq=2437 answer=0" % PY)
    s = start(ifname)
    listen_on_channel_6(s, "lis-" + ifname)

    def answered():
        since = len(sim.ok("news"))
        sim.ok("p2p frame py %s freq=2437" % dev_disc_request(addr, 3, "02:00:00:00:cc:01").hex())
        time.sleep(0.3)
        for line in sim.ok("news")[since:]:
            if "p2p-heard p2p=py" in line and " frame=d0" in line:
                f = bytes.fromhex(line.rsplit("frame=", 1)[1])
                if f[24:32] == bytes.fromhex("0409506f9a090603"):
                    return f
        return None
    f = wait_until("the Device Discoverability Response", answered, timeout=60)
    assert f[10:16] == f[16:22] == bytes.fromhex(addr.replace(":", ""))
    assert p2p_attributes(elements(f[32:]))[0] == b"\x05"
    trace = sim.ok("scans")
    sent = [l for l in trace if " frame %s freq=2437 " % ifname in l]
    assert sent, trace
    if offchannel:
        assert any(" wait=200 " in l for l in sent), trace
    else:
        assert all(" wait=0 " in l for l in sent), trace
        roc = [int(l.split()[0]) for l in trace if " roc-start %s freq=2437 " % ifname in l]
        assert roc and roc[0] < int(sent[0].split()[0]), trace
