"""The appliance's soft AP as a P2P group owner on nlsim's air: qmr on the Wi-Fi product
with two radios and "wifi_mode = softap". The Wi-Fi manager names the device and sends
"P2P_GROUP_ADD"; the group owner beacons on wlan0 with the SSID "DIRECT-" and the device
name, WPA2-PSK, and a P2P element whose group capability has the group-owner bit, as
tshark's own dissector reads the beacons from nlsim's capture. The wlan page shows the
running AP. "P2P_GROUP_REMOVE wlan0" (the manager's word before a WPS run) ends the group
with its event, "P2P_GROUP_ADD" brings it back with the same passphrase, and a restart
of the appliance keeps that passphrase too."""
import os
import re
import shutil
import struct
import subprocess

import pytest

from conftest import SandboxRoot
from test_wifi_ap import AP_ADDR, RADIOS, ApHost, wait_until
from wifi_air import PyStation, Taps, air, ap_host, elem, elements, mac, news_mark  # noqa: F401 (fixture)
from wifi_sta import Supplicant

DEVICE_NAME = "QMR-0304A1"  # the product's default name, which the manager gives the device
SOFTAP_PARAMS = " wifi = on\n wifi_mode = softap\n wifi_name = qmr-ap\n wifi_encrypt = ---\n"
STARTED = re.compile(r'<3>P2P-GROUP-STARTED wlan0 GO ssid="(DIRECT-[^"]*)" freq=(\d+) passphrase="([^"]+)" '
                     r"go_dev_addr=([0-9a-f:]{17})$")


class SoftApHost(ApHost):
    """qmr in soft-AP mode on the two-radio air; a monitor on wlan0."""

    def __init__(self, net, root=None):  # pylint: disable=super-init-not-called
        self.net = net
        self.daemon = self.ctrl = self.mon = None
        if root is None:
            root = SandboxRoot(product="p304_wifi", device_addr=net.device_addr)
            with open(root.file("/etc/params.dat"), "a") as f:
                f.write(SOFTAP_PARAMS)
            shutil.copy(os.path.join(RADIOS, "two-radios.conf"), root.file("/run/nlsim.conf"))
        self.root = root
        self.start()

    def start(self):
        self._start_daemon()

    def restart(self):
        """The daemon again in the same root; "wifi" is a temporary parameter, given again."""
        for c in (self.mon, self.ctrl):
            c.close()
        self.daemon.close()
        # The old daemon's socket file stays behind; the new one makes its own.
        path = self.root.file("/var/wifi/wlan0")
        if os.path.exists(path):
            os.unlink(path)
        with open(self.root.file("/etc/params.dat"), "a") as f:
            f.write(" wifi = on\n")
        self.start()

    def wait_group(self):
        """The soft AP beacons: its passphrase, as the control interface gives it."""
        wait_until(lambda: self.ap_state().get("beaconing") == "1", "wlan0 beaconing")
        return wait_until(lambda: self.passphrase(), "the group's passphrase")

    def passphrase(self):
        reply = self.ctrl.request("P2P_GET_PASSPHRASE")
        return None if reply == "FAIL\n" else reply

    def page(self, path):
        """A page of the web UI, asked from the device's own namespace: in Wi-Fi mode the
        appliance's address sits on wlan0, which no wired client reaches."""
        r = self.net.run_device("curl", "-s", "--max-time", "20", "http://%s%s" % (self.net.device_addr, path),
                                check=False)
        return r.stdout


@pytest.fixture
def softap(net):
    if os.geteuid() != 0:
        pytest.skip("the air between two radios needs root for network namespaces")
    h = SoftApHost(net)
    h.sim = None
    yield h
    if h.sim:
        h.sim.close()
    h.close()


def tshark_fields(path, display_filter, fields):
    cmd = ["tshark", "-r", path, "-Y", display_filter, "-T", "fields", "-E", "separator=|"]
    for f in fields:
        cmd += ["-e", f]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    return [dict(zip(fields, line.split("|"))) for line in r.stdout.splitlines() if line.strip()]


def test_soft_ap_runs_as_group_owner_and_keeps_its_passphrase(softap):
    h = softap
    passphrase = h.wait_group()
    assert re.fullmatch(r"[A-Za-z0-9]{8}", passphrase), passphrase
    st = h.ap_state()
    ssid = bytes.fromhex(st["ssid"]).decode()
    assert ssid == "DIRECT-" + DEVICE_NAME, st
    assert st["privacy"] == "1" and st["freq"] in ("2412", "2437", "2462"), st

    # The wlan page shows the running access point.
    body = wait_until(lambda: h.page("/network/wlan.html"), "the wlan page")
    assert "<td>COMPLETED</td>" in body and "<td>%s</td>" % ssid in body, body[:3000]

    # Another radio's scan draws the beacons onto the air: RSN and the P2P element with
    # the group-owner bit, the device's own address as Device ID.
    h.net.run_device("ip", "link", "set", "wlan1", "up")
    entry = wait_until(lambda: h.scan_second_radio().get(AP_ADDR), "the group owner in wlan1's scan")
    assert "SSID: %s" % ssid in entry and "RSN:" in entry, entry

    # The manager's removal before a WPS run, and the group's return after it.
    start = len(h.mon.events)
    assert h.ctrl.request("P2P_GROUP_REMOVE wlan0") == "OK\n"
    assert h.mon.wait_event_after("P2P-GROUP-REMOVED", start, 60) == "<3>P2P-GROUP-REMOVED wlan0 GO reason=REQUESTED"
    h.mon.wait_event_after("AP-DISABLED ", start, 60)
    wait_until(lambda: h.ap_state().get("beaconing", "0") == "0", "wlan0 no longer beaconing")
    assert h.ctrl.request("P2P_GET_PASSPHRASE") == "FAIL\n"
    assert "DIRECT-" not in h.ctrl.request("LIST_NETWORKS")
    assert h.ctrl.request("P2P_GROUP_REMOVE wlan0") == "FAIL\n"

    # With the AP stopped the capture holds whole frames only.
    path = h.root.file("/run/air.pcap")
    ours = "wlan.fc.type_subtype == 8 && wlan.sa == %s" % AP_ADDR
    bad = subprocess.run(["tshark", "-r", path, "-Y", "(%s) && (_ws.malformed || _ws.expert.severity >= warning)"
                          % ours], capture_output=True, text=True, timeout=120)
    assert bad.returncode == 0 and bad.stdout.strip() == "", bad.stdout + bad.stderr
    capab = "wifi_p2p.p2p_capability.group_capability"
    rows = tshark_fields(path, ours, [capab, capab + ".group_owner", capab + ".intra_bss_distribution",
                                      capab + ".cross_connection", capab + ".group_formation", "wifi_p2p.device_id"])
    assert rows, "no beacon of %s in the capture" % AP_ADDR
    for row in rows:
        # Group owner, intra-BSS distribution (on by default), no cross connection, and
        # formation over: an autonomous owner is complete at once.
        flags = {k.rsplit(".", 1)[1]: int(v, 0) for k, v in row.items() if k.startswith(capab + ".")}
        assert flags == {"group_owner": 1, "intra_bss_distribution": 1, "cross_connection": 0,
                         "group_formation": 0}, row
        assert row["wifi_p2p.device_id"] == AP_ADDR, row

    start = len(h.mon.events)
    assert h.ctrl.request("P2P_GROUP_ADD") == "OK\n"
    m = STARTED.match(h.mon.wait_event_after("P2P-GROUP-STARTED", start, 60))
    assert m, h.mon.events[start:]
    assert m.group(1) == ssid and m.group(3) == passphrase, m.group(0)
    assert m.group(4) == AP_ADDR
    wait_until(lambda: h.ap_state().get("beaconing") == "1", "wlan0 beaconing again")

    # A restart of the appliance keeps the passphrase its users know.
    h.restart()
    assert h.wait_group() == passphrase


# ---------------------------------------------------------------- stations by frames

class StationOn(PyStation):
    """The test's own station on a given channel (the soft AP picks a social channel)."""

    def __init__(self, host, name, addr, freq, tap=None):  # pylint: disable=super-init-not-called
        self.h, self.name, self.addr, self.tap = host, name, addr, tap
        self.seq = 0
        words = ["sta", "add", name, "mac=" + addr, "freq=%d" % freq]
        if tap:
            words += ["netns=" + host.net.client, "tap=" + tap]
        air(host, *words)


def test_legacy_station_joins_the_soft_ap_with_its_passphrase(softap):
    """A station without P2P, written from IEEE 802.11 (frames, 4-way handshake), joins the
    group owner with the SSID and passphrase the appliance shows, and data passes."""
    h = softap
    passphrase = h.wait_group()
    st = h.ap_state()
    ssid = bytes.fromhex(st["ssid"]).decode()
    sta = StationOn(h, "legacy", "02:00:00:00:bb:05", int(st["freq"]), tap="legacytap")
    sup = Supplicant(h, sta, ssid, passphrase).start()
    try:
        events = len(h.mon.events)
        assert sta.authenticate() == (0, 2, 0)
        capab, status, _, elems = sta.associate(ssid=ssid.encode(), extra=sup.element)
        assert status == 0 and capab & 0x0010, (status, hex(capab))
        # No P2P element for a station that sent none.
        assert not [p for p in elems.get(221, []) if p[:4] == b"\x50\x6f\x9a\x09"], elems
        sup.wait("4way-done")
        h.mon.wait_event_after("AP-STA-CONNECTED " + sta.addr, events, 30)
        # A member of the group without a P2P device address.
        assert "[AUTHORIZED]" in h.ctrl.request("STA " + sta.addr)
        taps = Taps(h.net, "wlan0", sta.tap)
        try:
            assert taps.crosses(taps.sta, taps.ap, AP_ADDR, sta.addr, b"up")
            assert taps.crosses(taps.ap, taps.sta, sta.addr, AP_ADDR, b"dn")
        finally:
            taps.close()
    finally:
        sup.stop()

    # A wrong passphrase gets no further than message 2/4: its MIC does not match.
    wrong = StationOn(h, "wrong", "02:00:00:00:bb:06", int(st["freq"]), tap="wrongtap")
    sup = Supplicant(h, wrong, ssid, passphrase + "x").start()
    try:
        events = len(h.mon.events)
        assert wrong.authenticate() == (0, 2, 0)
        _, status, _, _ = wrong.associate(ssid=ssid.encode(), extra=sup.element)
        assert status == 0, status
        h.mon.wait_event_after("AP-STA-POSSIBLE-PSK-MISMATCH " + wrong.addr, events, 30)
        assert not sup.found("msg3")
        assert not any(e.startswith("<3>AP-STA-CONNECTED " + wrong.addr) for e in h.mon.events[events:])
    finally:
        sup.stop()


# ---------------------------------------------------------------- a P2P client by frames

def p2p_attr(aid, body):
    return struct.pack("<BH", aid, len(body)) + body


def p2p_element(attrs):
    """A P2P element: vendor specific, the Wi-Fi Alliance OUI 50-6F-9A and type 9."""
    return elem(221, b"\x50\x6f\x9a\x09" + attrs)


CLIENT_DEV = "02:00:00:00:cc:01"  # the client's P2P device address
CLIENT_IFACE = "02:00:00:00:bb:01"  # its interface address, which associates
# An RSN element: version 1, CCMP group and pairwise, PSK, no capabilities.
RSN_PSK = elem(48, struct.pack("<H4sH4sH4sH", 1, b"\x00\x0f\xac\x04", 1, b"\x00\x0f\xac\x04", 1,
                               b"\x00\x0f\xac\x02", 0))


def client_p2p_element():
    """Capability (service discovery, invitation) and Device Info with a push-button
    method, the primary type "computer", no secondary types, and the name "laptop"."""
    info = (mac(CLIENT_DEV) + struct.pack(">H", 0x0080) + bytes.fromhex("0001 0050f204 0001") + b"\x00" +
            struct.pack(">HH", 0x1011, 6) + b"laptop")
    return p2p_element(p2p_attr(2, bytes([0x21, 0x00])) + p2p_attr(13, info))


def p2p_attributes(body):
    """{attribute id: body} of the P2P elements of an element list, concatenated."""
    stream = b"".join(p[4:] for p in elements(body).get(221, []) if p[:4] == b"\x50\x6f\x9a\x09")
    out, pos = {}, 0
    while pos + 3 <= len(stream):
        aid, n = struct.unpack_from("<BH", stream, pos)
        out[aid] = stream[pos + 3:pos + 3 + n]
        pos += 3 + n
    assert pos == len(stream), stream.hex()
    return out


def test_p2p_client_joins_by_frames_and_is_listed_as_group_member(ap_host):
    h = ap_host
    # The group on the channel of the test's station; words the command does not know
    # and widths it does not have are refused.
    for words in ("bogus", "freq=abc", "freq=-5", "max_oper_chwidth=30", "freq2=-1", "persistent=0", "ht40 x"):
        assert h.ctrl.request("P2P_GROUP_ADD " + words) == "FAIL\n", words
    assert h.ctrl.request("P2P_GROUP_REMOVE *") == "OK\n"
    start = len(h.mon.events)
    assert h.ctrl.request("P2P_GROUP_ADD freq=2437 persistent") == "OK\n"
    line = h.mon.wait_event_after("P2P-GROUP-STARTED", start, 60)
    m = re.match(r'<3>P2P-GROUP-STARTED wlan0 GO ssid="(DIRECT-\S+)" freq=2437 passphrase="(\w+)" '
                 r"go_dev_addr=%s \[PERSISTENT\]$" % AP_ADDR, line)
    assert m, line
    ssid, passphrase = m.group(1), m.group(2)
    assert h.ctrl.request("P2P_GET_PASSPHRASE") == passphrase
    wait_until(lambda: h.ap_state().get("beaconing") == "1", "wlan0 beaconing")
    # One group per interface.
    assert h.ctrl.request("P2P_GROUP_ADD") == "FAIL\n"

    client = PyStation(h, "client", CLIENT_IFACE)
    # A P2P probe request is answered with the group's probe-response element.
    probe = client.header(0x0040, da="ff:ff:ff:ff:ff:ff", bssid="ff:ff:ff:ff:ff:ff") + elem(0, b"") + \
        elem(1, bytes([0x0C, 0x12, 0x18, 0x24])) + client_p2p_element()
    resp = client.exchange(probe, 0x50)
    attrs = p2p_attributes(resp[36:])
    assert attrs[2][1] & 0x01 and attrs[2][1] & 0x02, attrs[2].hex()  # owner of a persistent group
    assert attrs[13][:6] == mac(AP_ADDR), attrs[13].hex()
    assert 14 not in attrs

    # Open system authentication, then an association with RSN and its P2P element.
    assert client.authenticate() == (0, 2, 0)
    _, status, aid, elems = client.associate(ssid=ssid.encode(), rates=bytes([0x8C, 0x12, 0x98, 0x24]), ext=b"",
                                             extra=RSN_PSK + client_p2p_element())
    assert status == 0, status
    # The response's P2P element: empty on success.
    assert [p for p in elems.get(221, []) if p[:4] == b"\x50\x6f\x9a\x09"] == [b"\x50\x6f\x9a\x09"], elems
    assert h.ctrl.request("P2P_GROUP_MEMBER " + CLIENT_DEV) == CLIENT_IFACE
    for arg in ("02:00:00:00:cc:02", "nonsense", CLIENT_DEV + "x", ""):
        assert h.ctrl.request("P2P_GROUP_MEMBER " + arg) == "FAIL\n", arg

    # The group info of the next probe response lists the client: its device and
    # interface addresses, its capability and its Device Info after the address.
    resp = client.exchange(probe, 0x50)
    gi = p2p_attributes(resp[36:])[14]
    assert gi[0] == len(gi) - 1, gi.hex()
    assert gi[1:7] == mac(CLIENT_DEV) and gi[7:13] == mac(CLIENT_IFACE) and gi[13] == 0x21, gi.hex()
    assert gi.endswith(b"laptop"), gi.hex()

    # Leaving ends the membership.
    client.deauthenticate()
    wait_until(lambda: h.ctrl.request("P2P_GROUP_MEMBER " + CLIENT_DEV) == "FAIL\n", "the client gone")
    start = len(h.mon.events)
    assert h.ctrl.request("P2P_GROUP_REMOVE *") == "OK\n"
    assert h.mon.wait_event_after("P2P-GROUP-REMOVED", start, 60) == "<3>P2P-GROUP-REMOVED wlan0 GO reason=REQUESTED"

    # With "p2p_group_idle" a group that nobody joins ends by itself.
    assert h.ctrl.request("SET p2p_group_idle 1") == "OK\n"
    start = len(h.mon.events)
    assert h.ctrl.request("P2P_GROUP_ADD freq=2437") == "OK\n"
    h.mon.wait_event_after("P2P-GROUP-STARTED", start, 60)
    assert h.mon.wait_event_after("P2P-GROUP-REMOVED", start, 60) == "<3>P2P-GROUP-REMOVED wlan0 GO reason=IDLE"


# ---------------------------------------------------------------- client discoverability

SEARCHER = "02:00:00:00:cc:09"  # a P2P device of the test's making that looks for the client


def discoverable_client_element():
    """The client's P2P element with client discoverability (device capability bit 1)."""
    info = (mac(CLIENT_DEV) + struct.pack(">H", 0x0080) + bytes.fromhex("0001 0050f204 0001") + b"\x00" +
            struct.pack(">HH", 0x1011, 6) + b"laptop")
    return p2p_element(p2p_attr(2, bytes([0x23, 0x00])) + p2p_attr(13, info))


def dev_disc_request(token, client, ssid):
    """A Device Discoverability Request (public action, vendor specific, P2P subtype 5)
    to the group owner: the dialog token, then a P2P element with the Device ID of the
    client sought and the Group ID (owner's device address and SSID)."""
    body = struct.pack("<BB4sBB", 4, 9, b"\x50\x6f\x9a\x09", 5, token) + \
        p2p_element(p2p_attr(3, mac(client)) + p2p_attr(15, mac(AP_ADDR) + ssid))
    return struct.pack("<HH6s6s6sH", 0x00D0, 0, mac(AP_ADDR), mac(SEARCHER), mac(AP_ADDR), 0) + body


def heard_by_searcher(h, since):
    out = []
    for line in air(h, "news", "since=%d" % since):
        m = re.search(r" p2p-heard p2p=searcher mac=\S+ freq=(\d+) frame=([0-9a-f]+)", line)
        if m:
            out.append((int(m.group(1)), bytes.fromhex(m.group(2))))
    return out


def dev_disc_response(h, since, token):
    """The Device Discoverability Response the searcher heard: (frequency, status)."""
    def find():
        for freq, f in heard_by_searcher(h, since):
            if f[0] == 0xD0 and f[24:31] == b"\x04\x09\x50\x6f\x9a\x09\x06" and f[31] == token:
                assert f[4:10] == mac(SEARCHER) and f[10:16] == mac(AP_ADDR) and f[16:22] == mac(AP_ADDR), f.hex()
                return freq, p2p_attributes(f[32:])[0]
        return None
    freq, status = wait_until(find, "the Device Discoverability Response with token %d" % token)
    assert len(status) == 1, status.hex()
    return freq, status[0]


def go_disc_requests(client, since):
    """The GO Discoverability Requests (P2P action, category 127, subtype 3) the client heard."""
    return [f for f in client.heard(since) if f[0] == 0xD0 and f[24:31] == b"\x7f\x50\x6f\x9a\x09\x03\x00"]


def radios_file(tmp_path, offchannel):
    """The P2P radio fixture with wlan0's radio able (1) or not (0) to send off-channel,
    and, as the appliance's radio, without a combination of a station beside a P2P group:
    the appliance runs its group owner on wlan0 itself."""
    with open(os.path.join(RADIOS, "p2p-station.conf")) as f:
        text = "".join(l for l in f if not l.startswith("combination "))
    head, tail = text.split("radio phy1", 1)
    path = tmp_path / "radios.conf"
    path.write_text(head.replace("offchannel 1", "offchannel %d" % offchannel) + "radio phy1" + tail)
    return str(path)


@pytest.mark.parametrize("offchannel", [1, 0], ids=["offchannel-radio", "no-offchannel-radio"])
def test_group_owner_wakes_its_client_for_a_searcher(net, tmp_path, offchannel):
    """A searcher asks the group owner for its client: the owner sends the client a GO
    Discoverability Request and the searcher the Device Discoverability Response, with
    status 0 once the client acknowledged the wake-up, 5 when it did not or is no
    member, 4 for dialog token 0. The client that joined is a known peer."""
    if os.geteuid() != 0:
        pytest.skip("the air between two radios needs root for network namespaces")
    h = ApHost(net, radios=radios_file(tmp_path, offchannel))
    h.sim = None
    try:
        start = len(h.mon.events)
        assert h.ctrl.request("P2P_GROUP_ADD freq=2437") == "OK\n"
        m = re.match(r'<3>P2P-GROUP-STARTED wlan0 GO ssid="(DIRECT-\S+)" freq=2437 ',
                     h.mon.wait_event_after("P2P-GROUP-STARTED", start, 60))
        assert m, h.mon.events[start:]
        ssid = m.group(1).encode()
        wait_until(lambda: h.ap_state().get("beaconing") == "1", "wlan0 beaconing")

        client = PyStation(h, "client", CLIENT_IFACE)
        assert client.authenticate() == (0, 2, 0)
        _, status, _, _ = client.associate(ssid=ssid, rates=bytes([0x8C, 0x12, 0x98, 0x24]), ext=b"",
                                           extra=RSN_PSK + discoverable_client_element())
        assert status == 0, status
        assert h.ctrl.request("P2P_GROUP_MEMBER " + CLIENT_DEV) == CLIENT_IFACE
        # The client is a peer of the owner's P2P module, known by its device address.
        peer = h.ctrl.request("P2P_PEER " + CLIENT_DEV)
        assert peer.startswith(CLIENT_DEV + "\n"), peer
        assert "interface_addr=%s\n" % CLIENT_IFACE in peer and "device_name=laptop\n" in peer, peer

        # The searcher listens on channel 1 and goes to the owner's channel to ask.
        air(h, "p2p", "add", "searcher", "mac=" + SEARCHER, "freq=2412", "answer=0")
        air(h, "p2p", "set", "searcher", "freq=2437")
        air(h, "scans", "clear")
        cases = [  # (dialog token, client sought, the client hears the wake-up, status)
            (7, CLIENT_DEV, True, 0),
            (8, "02:00:00:00:cc:0f", False, 5),
            (0, CLIENT_DEV, False, 4),
        ]
        for token, sought, woken, want in cases:
            since = news_mark(h)
            assert air(h, "p2p", "frame", "searcher", dev_disc_request(token, sought, ssid).hex(),
                       "freq=2437") == ["ack=1"]
            assert dev_disc_response(h, since, token) == (2437, want), token
            assert bool(go_disc_requests(client, since)) == woken, token

        # A client that no longer hears the owner does not acknowledge the wake-up: the
        # searcher learns that it failed.
        air(h, "sta", "del", "client")
        since = news_mark(h)
        assert air(h, "p2p", "frame", "searcher", dev_disc_request(9, CLIENT_DEV, ssid).hex(),
                   "freq=2437") == ["ack=1"]
        assert dev_disc_response(h, since, 9) == (2437, 5)

        # The response goes back on the channel the request came in on, the owner's own:
        # on either kind of radio the off-channel sender hands both frames to the AP as
        # management frames there, without remain-on-channel or wait, so the group owner
        # never leaves its clients.
        trace = air(h, "scans")
        sent = [l for l in trace if " frame wlan0 " in l]
        assert len(sent) >= 6 and all(re.search(r" frame wlan0 freq=2437 wait=0 cookie=\d+$", l) for l in sent), trace
        assert not [l for l in trace if " roc-" in l], trace
        answers = [l for l in air(h, "frames") if " sa=%s da=%s " % (AP_ADDR, SEARCHER) in l]
        assert len(answers) == 4 and all(" freq=2437 " in l and " ack=1 " in l for l in answers), answers
    finally:
        if h.sim:
            h.sim.close()
        h.close()


# ---------------------------------------------------------------- an address in the handshake

# The IP address request key data encapsulation of message 2/4 (Wi-Fi Alliance, type 4).
IP_ADDR_REQUEST = elem(221, b"\x50\x6f\x9a\x04\x01")


def test_p2p_client_given_an_address_in_the_handshake_is_connected_with_it(ap_host):
    """With an address pool the group owner hands a client that asks for one in message
    2/4 the first address of the pool; "AP-STA-CONNECTED" carries it after the client's
    P2P device address, and the station listing shows the client's RSNA lines."""
    from wifi_sta import Supplicant
    h = ap_host
    for key, value in (("ip_addr_go", "192.168.49.1"), ("ip_addr_mask", "255.255.255.0"),
                       ("ip_addr_start", "192.168.49.200"), ("ip_addr_end", "192.168.49.220")):
        assert h.ctrl.request("SET %s %s" % (key, value)) == "OK\n", key
    start = len(h.mon.events)
    assert h.ctrl.request("P2P_GROUP_ADD freq=2437") == "OK\n"
    line = h.mon.wait_event_after("P2P-GROUP-STARTED", start, 60)
    m = re.search(r'ssid="(DIRECT-\S+)" freq=2437 passphrase="(\w+)"', line)
    assert m, line
    ssid, passphrase = m.group(1), m.group(2)
    wait_until(lambda: h.ap_state().get("beaconing") == "1", "wlan0 beaconing")

    client = PyStation(h, "client", CLIENT_IFACE, tap="clienttap")
    sup = Supplicant(h, client, ssid, passphrase, msg2_extra=IP_ADDR_REQUEST).start()
    try:
        events = len(h.mon.events)
        assert client.authenticate() == (0, 2, 0)
        _, status, _, _ = client.associate(ssid=ssid.encode(), rates=bytes([0x8C, 0x12, 0x98, 0x24]), ext=b"",
                                           extra=sup.element + client_p2p_element())
        assert status == 0, status
        sup.wait("4way-done")
        line = h.mon.wait_event_after("AP-STA-CONNECTED " + CLIENT_IFACE, events, 30)
        want = "AP-STA-CONNECTED %s p2p_dev_addr=%s ip_addr=192.168.49.200" % (CLIENT_IFACE, CLIENT_DEV)
        assert line.endswith(want), line
        listing = h.ctrl.request("STA " + CLIENT_IFACE)
        assert "\ndot11RSNAStatsSTAAddress=%s\n" % CLIENT_IFACE in listing, listing
    finally:
        sup.stop()


INVITEE = "02:00:00:00:cc:0a"  # a P2P device of the test's making that the owner invites


def invitee_element():
    """Capability, a Listen Channel of channel 1 (class 81) and Device Info with push
    button, the primary type "computer" and the name "tablet"."""
    info = (mac(INVITEE) + struct.pack(">H", 0x0080) + bytes.fromhex("0001 0050f204 0001") + b"\x00" +
            struct.pack(">HH", 0x1011, 6) + b"tablet")
    return p2p_element(p2p_attr(2, bytes([0x25, 0x00])) + p2p_attr(6, b"XX\x04" + bytes([81, 1])) +
                       p2p_attr(13, info))


def test_group_owner_invites_a_peer_on_its_listen_channel(net, tmp_path):
    """The owner's P2P side sends from the owner's own interface: an Invitation Request to
    a device listening on another channel leaves the group's channel for it, allowed to
    go off-channel and waiting there for the answer, and the device hears it."""
    if os.geteuid() != 0:
        pytest.skip("the air between two radios needs root for network namespaces")
    h = ApHost(net, radios=radios_file(tmp_path, 1))
    h.sim = None
    try:
        start = len(h.mon.events)
        assert h.ctrl.request("P2P_GROUP_ADD freq=2437") == "OK\n"
        h.mon.wait_event_after("P2P-GROUP-STARTED", start, 60)
        wait_until(lambda: h.ap_state().get("beaconing") == "1", "wlan0 beaconing")
        # The device searches on the owner's channel, then listens on channel 1.
        air(h, "p2p", "add", "invitee", "mac=" + INVITEE, "freq=2437", "answer=0")
        assert air(h, "p2p", "probe", "invitee", "freq=2437", "ies=" + invitee_element().hex())
        wait_until(lambda: "listen_freq=2412\n" in h.ctrl.request("P2P_PEER " + INVITEE), "the device as a peer")
        air(h, "p2p", "set", "invitee", "freq=2412")
        air(h, "scans", "clear")
        since = news_mark(h)
        assert h.ctrl.request("P2P_INVITE group=wlan0 peer=" + INVITEE) == "OK\n"

        def invitation():
            for line in air(h, "news", "since=%d" % since):
                m = re.search(r" p2p-heard p2p=invitee mac=\S+ freq=(\d+) frame=([0-9a-f]+)", line)
                if m and m.group(2)[48:62] == "0409506f9a0903":
                    return int(m.group(1))
            return None
        assert wait_until(invitation, "the Invitation Request") == 2412
        sent = [l for l in air(h, "scans") if " frame wlan0 freq=2412 " in l]
        assert sent and all("off-channel" in l.split() and " wait=0 " not in l for l in sent), air(h, "scans")
    finally:
        if h.sim:
            h.sim.close()
        h.close()

