"""A running group owner (qmr on nlsim's air, "P2P_GROUP_ADD") and stations of the test's
own making, their frames built with struct from IEEE 802.11 and the Wi-Fi P2P layouts:
a P2P client asks for presence and gets the owner's status with the Notice of Absence
it advertises, a station without P2P is refused, a stranger is not answered; probe
requests are answered only when the device type or the Device ID they ask for is the
owner's or a member's, and the P2P devices that search with them enter the owner's peer
table; the operator's vendor elements stand in the owner's beacons,
probe responses and association responses. tshark reads the presence frames from
nlsim's capture."""
import re
import struct
import subprocess
import time

from test_p2p_go import RSN_PSK, p2p_attr, p2p_element, tshark_fields
from test_wifi_ap import AP_ADDR, wait_until
from wifi_air import FC_ACTION, PyStation, ap_host, elem, elements, mac  # noqa: F401 (fixture)
from wifi_sta import Supplicant

CLIENT_DEV = "02:00:00:00:cc:21"
CLIENT_IFACE = "02:00:00:00:bb:21"
OWN_TYPE = "1-0050F204-1"  # a computer, as the Wi-Fi manager names the appliance
COMPUTER = bytes.fromhex("00010050f2040001")
PRINTER = bytes.fromhex("00030050f2040001")
CAMERA = bytes.fromhex("00040050f2040002")
P2P_OUI = b"\x50\x6f\x9a\x09"


def vendor_elem(slot):
    """The operator's element for a slot: vendor specific, an OUI of the test's own."""
    return elem(221, bytes([0x00, 0x11, 0x22, slot, 0xEE]))


def printer_p2p_element(dev=CLIENT_DEV):
    """A P2P device that is a printer: Capability (invitation) and Device Info with push
    button, the primary type printer, no secondary types and the name "printer"."""
    info = mac(dev) + struct.pack(">H", 0x0080) + PRINTER + b"\x00" + struct.pack(">HH", 0x1011, 7) + \
        b"printer"
    return p2p_element(p2p_attr(2, bytes([0x20, 0x00])) + p2p_attr(13, info))


def wps_requesting(dev_type):
    """A WPS element asking for a device type (Requested Device Type, 0x106A)."""
    attrs = struct.pack(">HHB", 0x104A, 1, 0x10) + struct.pack(">HH", 0x106A, 8) + dev_type
    return elem(221, b"\x00\x50\xf2\x04" + attrs)


def probe(station, extra):
    """A P2P probe request to everybody with the wildcard SSID and OFDM rates."""
    return station.header(0x0040, da="ff:ff:ff:ff:ff:ff", bssid="ff:ff:ff:ff:ff:ff") + elem(0, b"") + \
        elem(1, bytes([0x0C, 0x12, 0x18, 0x24])) + extra


def answered(station, frame):
    """True when the owner answered the probe request with a probe response."""
    return any(f[0] == 0x50 for f in station.answers_to(frame))


def presence_request(station, token, descriptors):
    """A P2P Presence Request (P2P action frame, category 127, subtype 1) to the owner with
    a Notice of Absence attribute: index 0, CTWindow 0, then the descriptors."""
    body = bytes([127]) + P2P_OUI + bytes([1, token]) + p2p_element(p2p_attr(12, b"\x00\x00" + descriptors))
    return station.header(FC_ACTION) + body


def presence_answer(station, frame, token):
    """(status, NoA attribute body) of the owner's P2P Presence Response to the frame."""
    def find():
        for f in station.heard(since):
            if f[0] == 0xD0 and f[24:31] == bytes([127]) + P2P_OUI + bytes([2, token]):
                return f
        return None
    since = station.news_mark()
    station.send(frame)
    f = wait_until(find, "the Presence Response with token %d" % token, 30)
    assert f[4:10] == mac(station.addr) and f[10:16] == mac(AP_ADDR) and f[16:22] == mac(AP_ADDR), f.hex()
    stream = b"".join(p[4:] for p in elements(f[31:]).get(221, []) if p[:4] == P2P_OUI)
    attrs, pos = {}, 0
    while pos + 3 <= len(stream):
        aid, n = struct.unpack_from("<BH", stream, pos)
        attrs[aid] = stream[pos + 3:pos + 3 + n]
        pos += 3 + n
    assert pos == len(stream), stream.hex()
    assert len(attrs[0]) == 1, attrs
    return attrs[0][0], attrs[12]


def beacons_of(path, addr):
    """The element lists of the beacons from addr in a capture of bare 802.11 frames."""
    with open(path, "rb") as f:
        data = f.read()
    magic, = struct.unpack_from("<I", data, 0)
    end = "<" if magic == 0xA1B2C3D4 else ">"
    pos, out = 24, []
    while pos + 16 <= len(data):
        _, _, incl, _ = struct.unpack_from(end + "IIII", data, pos)
        frame = data[pos + 16:pos + 16 + incl]
        pos += 16 + incl
        if len(frame) >= 36 and frame[0] == 0x80 and frame[10:16] == mac(addr):
            out.append(frame[36:])
    return out


def start_group(h):
    """Starts an autonomous group on 2437 and waits for its beacons; its SSID."""
    start = len(h.mon.events)
    assert h.ctrl.request("P2P_GROUP_ADD freq=2437") == "OK\n"
    m = re.match(r'<3>P2P-GROUP-STARTED wlan0 GO ssid="(DIRECT-\S+)" freq=2437 ',
                 h.mon.wait_event_after("P2P-GROUP-STARTED", start, 60))
    assert m, h.mon.events[start:]
    wait_until(lambda: h.ap_state().get("beaconing") == "1", "wlan0 beaconing")
    return m.group(1)

def test_group_owner_answers_presence_requests_of_its_clients(ap_host):
    h = ap_host
    for slot in (2, 3, 12):
        assert h.ctrl.request("VENDOR_ELEM_ADD %d %s" % (slot, vendor_elem(slot).hex())) == "OK\n"
    assert h.ctrl.request("SET device_type " + OWN_TYPE) == "OK\n"
    ssid = start_group(h).encode()

    client = PyStation(h, "client", CLIENT_IFACE)
    # The owner's P2P probe response: the operator's element for it before the P2P element.
    resp = client.exchange(probe(client, printer_p2p_element()), 0x50)
    vendor = elements(resp[36:])[221]
    assert vendor_elem(2)[2:] in vendor and vendor.index(vendor_elem(2)[2:]) < \
        next(i for i, p in enumerate(vendor) if p[:4] == P2P_OUI), vendor
    assert vendor_elem(3)[2:] not in vendor and vendor_elem(12)[2:] not in vendor

    # The printer joins; its association response carries the element for those first.
    assert client.authenticate() == (0, 2, 0)
    _, status, _, elems = client.associate(ssid=ssid, rates=bytes([0x8C, 0x12, 0x98, 0x24]), ext=b"",
                                           extra=RSN_PSK + printer_p2p_element())
    assert status == 0, status
    assert elems[221][:2] == [vendor_elem(12)[2:], P2P_OUI], elems[221]
    # Its presence request: preferred 10 ms absent every 102.4 ms. No absence is
    # advertised, so the owner accepts and says so with an empty Notice of Absence.
    want = struct.pack("<BIII", 1, 10000, 102400, 0)
    assert presence_answer(client, presence_request(client, 9, want), 9) == (0, b"\x00\x00")
    # Only schedules it can accept, and none at all: the same answer with its own token.
    acceptable = struct.pack("<BIII", 2, 20000, 102400, 0)
    assert presence_answer(client, presence_request(client, 10, acceptable), 10) == (0, b"\x00\x00")
    assert presence_answer(client, presence_request(client, 11, b""), 11) == (0, b"\x00\x00")

    # A station without P2P is no member the owner could give presence to.
    legacy = PyStation(h, "legacy", "02:00:00:00:bb:22")
    assert legacy.authenticate() == (0, 2, 0)
    _, status, _, _ = legacy.associate(ssid=ssid, rates=bytes([0x8C, 0x12, 0x98, 0x24]), ext=b"", extra=RSN_PSK)
    assert status == 0, status
    assert presence_answer(legacy, presence_request(legacy, 12, want), 12) == (5, b"\x00\x00")

    # A station that did not associate hears nothing.
    stranger = PyStation(h, "stranger", "02:00:00:00:bb:23")
    heard = stranger.answers_to(presence_request(stranger, 13, want))
    assert not [f for f in heard if f[0] == 0xD0], [f.hex() for f in heard]

    # The beacons carry the element for beacons, before the P2P element, and no other.
    # Another radio's scan draws them onto the air.
    h.net.run_device("ip", "link", "set", "wlan1", "up")
    wait_until(lambda: h.scan_second_radio().get(AP_ADDR), "the group owner in wlan1's scan")

    def beacon_elements():
        got = beacons_of(h.root.file("/run/air.pcap"), AP_ADDR)
        return got[-1] if got else None
    vendor = elements(wait_until(beacon_elements, "a beacon of the group owner in the capture"))[221]
    assert vendor_elem(3)[2:] in vendor, vendor
    assert vendor.index(vendor_elem(3)[2:]) < next(i for i, p in enumerate(vendor) if p[:4] == P2P_OUI)
    assert vendor_elem(2)[2:] not in vendor

    # tshark's dissector reads the presence requests and responses as they were built.
    rows = tshark_fields(h.root.file("/run/air.pcap"), "wifi_p2p.action.subtype",
                         ["wlan.sa", "wifi_p2p.action.subtype", "wifi_p2p.action.dialog_token", "wifi_p2p.status",
                          "wifi_p2p.noa.count_type", "wifi_p2p.noa.duration", "wifi_p2p.noa.interval"])
    bad = subprocess.run(["tshark", "-r", h.root.file("/run/air.pcap"), "-Y",
                          "wifi_p2p.action.subtype && (_ws.malformed || _ws.expert.severity >= warning)"],
                         capture_output=True, text=True, timeout=120)
    assert bad.returncode == 0 and bad.stdout.strip() == "", bad.stdout + bad.stderr
    requests = [r for r in rows if r["wifi_p2p.action.subtype"] == "1" and r["wlan.sa"] == CLIENT_IFACE]
    answers = [r for r in rows if r["wifi_p2p.action.subtype"] == "2" and r["wlan.sa"] == AP_ADDR]
    assert any(r["wifi_p2p.action.dialog_token"] == "9" and r["wifi_p2p.noa.duration"] == "10000" and
               r["wifi_p2p.noa.interval"] == "102400" for r in requests), requests
    assert {r["wifi_p2p.action.dialog_token"]: r["wifi_p2p.status"] for r in answers} == \
        {"9": "0", "10": "0", "11": "0", "12": "5"}, answers


def test_group_owner_answers_probes_only_for_devices_of_its_group(ap_host):
    h = ap_host
    assert h.ctrl.request("SET device_type " + OWN_TYPE) == "OK\n"
    ssid = start_group(h)
    searcher = PyStation(h, "searcher", "02:00:00:00:bb:31")
    plain = p2p_element(p2p_attr(2, b"\x21\x00"))

    def device_id(addr):
        return p2p_element(p2p_attr(2, b"\x21\x00") + p2p_attr(3, mac(addr)))

    # Nothing asked for, the owner's type or its category, the owner's Device ID: answered.
    assert answered(searcher, probe(searcher, plain))
    assert answered(searcher, probe(searcher, plain + wps_requesting(COMPUTER)))
    assert answered(searcher, probe(searcher, plain + wps_requesting(bytes.fromhex("0001000000000000"))))
    assert answered(searcher, probe(searcher, device_id(AP_ADDR)))
    # A printer or a device nobody here is: no answer, until the printer joins.
    assert not answered(searcher, probe(searcher, plain + wps_requesting(PRINTER)))
    assert not answered(searcher, probe(searcher, device_id(CLIENT_DEV)))
    assert not answered(searcher, probe(searcher, device_id("02:00:00:00:cc:99")))

    client = PyStation(h, "client", CLIENT_IFACE)
    assert client.authenticate() == (0, 2, 0)
    _, status, _, _ = client.associate(ssid=ssid.encode(), rates=bytes([0x8C, 0x12, 0x98, 0x24]), ext=b"",
                                       extra=RSN_PSK + printer_p2p_element())
    assert status == 0, status
    assert h.ctrl.request("P2P_GROUP_MEMBER " + CLIENT_DEV) == CLIENT_IFACE
    assert answered(searcher, probe(searcher, plain + wps_requesting(PRINTER)))
    assert answered(searcher, probe(searcher, device_id(CLIENT_DEV)))
    # Not by its interface address, and still nobody is a camera.
    assert not answered(searcher, probe(searcher, device_id(CLIENT_IFACE)))
    assert not answered(searcher, probe(searcher, plain + wps_requesting(CAMERA)))
    # One of several types is enough.
    assert answered(searcher, probe(searcher, plain + wps_requesting(CAMERA) + wps_requesting(PRINTER)))


def test_group_owner_learns_of_the_p2p_devices_that_probe_it(ap_host):
    h = ap_host
    ssid = start_group(h)
    seeker_dev = "02:00:00:00:cc:41"
    assert h.ctrl.request("P2P_PEER " + seeker_dev) == "FAIL\n"

    # A plain station's probe request is answered and teaches P2P nothing.
    legacy = PyStation(h, "legacy", "02:00:00:00:bb:42")
    assert answered(legacy, probe(legacy, b""))
    assert h.ctrl.request("P2P_PEER 02:00:00:00:bb:42") == "FAIL\n"

    # A searching P2P device probes for the P2P wildcard SSID with its Device Info: the
    # owner answers with its group, and its P2P side now knows the device.
    seeker = PyStation(h, "seeker", seeker_dev)
    search = seeker.header(0x0040, da="ff:ff:ff:ff:ff:ff", bssid="ff:ff:ff:ff:ff:ff") + elem(0, b"DIRECT-") + \
        elem(1, bytes([0x0C, 0x12, 0x18, 0x24])) + printer_p2p_element(seeker_dev)
    resp = seeker.exchange(search, 0x50)
    assert elements(resp[36:])[0] == [ssid.encode()], resp.hex()
    peer = wait_until(lambda: (lambda r: r if r != "FAIL\n" else None)(h.ctrl.request("P2P_PEER " + seeker_dev)),
                      "the seeker in the owner's peer table")
    assert peer.startswith(seeker_dev + "\n"), peer
    assert "device_name=printer\n" in peer and "pri_dev_type=3-0050F204-1\n" in peer, peer


def test_silent_member_of_the_owners_group_stays_a_known_peer(ap_host):
    """A P2P client that completed the 4-way handshake and then sends no probe request for
    70 s is still a member: the owner's peer table keeps it past the 60 s age and never
    reports it lost."""
    h = ap_host
    ssid = start_group(h)
    passphrase = h.ctrl.request("P2P_GET_PASSPHRASE")
    member = PyStation(h, "member", CLIENT_IFACE, tap="membertap")
    sup = Supplicant(h, member, ssid, passphrase).start()
    try:
        start = len(h.mon.events)
        assert member.authenticate() == (0, 2, 0)
        _, status, _, _ = member.associate(ssid=ssid.encode(), rates=bytes([0x8C, 0x12, 0x98, 0x24]), ext=b"",
                                           extra=sup.element + printer_p2p_element())
        assert status == 0, status
        sup.wait("4way-done")
        h.mon.wait_event_after("AP-STA-CONNECTED " + CLIENT_IFACE, start, 30)
        assert h.ctrl.request("P2P_PEER " + CLIENT_DEV).startswith(CLIENT_DEV + "\n")

        # Silence: the owner's periodic ageing runs several times past the 60 s.
        end = time.monotonic() + 70
        while time.monotonic() < end:
            assert h.daemon.proc.poll() is None, h.daemon.output()[-8000:]
            time.sleep(5)
        assert h.ctrl.request("P2P_GROUP_MEMBER " + CLIENT_DEV) == CLIENT_IFACE
        peer = h.ctrl.request("P2P_PEER " + CLIENT_DEV)
        assert peer.startswith(CLIENT_DEV + "\n"), peer
        assert not [e for e in h.mon.events[start:] if "P2P-DEVICE-LOST" in e], h.mon.events[start:]
    finally:
        sup.stop()
