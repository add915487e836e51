"""What the supplicant tells of itself and its links, end to end on nlsim's air with qmr on
the Wi-Fi product: STATUS names the P2P device and the WPS UUID that the Wi-Fi manager
reads, the global STATUS the P2P state, PKTCNT_POLL counts the frames that crossed the
link; a push-button run puts its WPS element (and the P2P element) into the probe
requests nlsim traces; a group owner's STATUS shows its own suites and its station
listing the P2P attributes of a client that joined by frames."""
import re
import struct
import subprocess

from test_p2p_go import CLIENT_DEV, CLIENT_IFACE, RSN_PSK, client_p2p_element
from test_supplicant import CtrlClient
from test_wifi_ap import wait_until
from test_wifi_join import AP, CONNECTED, Frames, ap_netns, station  # noqa: F401 (fixtures)
from wifi_air import PyStation, ap_host  # noqa: F401 (fixture)

OPEN = " wifi = on\n wifi_mode = infra\n wifi_name = lab\n wifi_encrypt = none\n"
ABSENT = " wifi = on\n wifi_mode = infra\n wifi_name = absent\n wifi_encrypt = ---\n"
UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")
WPS_OUI = b"\x00\x50\xf2\x04"
P2P_OUI = b"\x50\x6f\x9a\x09"
P2P_RADIO = "p2p-station.conf"  # P2P runs on the station interface


def lines(text):
    return dict(l.split("=", 1) for l in text.splitlines() if "=" in l)


def counters(st):
    reply = st.ctrl.request("PKTCNT_POLL")
    m = re.fullmatch(r"TXGOOD=(\d+)\nTXBAD=(\d+)\nRXGOOD=(\d+)\n", reply)
    assert m, reply
    return tuple(int(v) for v in m.groups())


def test_status_names_the_p2p_device_and_uuid_and_packet_counts_follow_the_link(station, ap_netns, net):
    st = station(OPEN, radio=P2P_RADIO)
    # No link yet: the driver has no station to count for.
    assert st.ctrl.request("PKTCNT_POLL") == "FAIL\n"
    st.air("ap", "add", "lab", "bssid=" + AP, "ssid=lab", "freq=2437", "netns=" + ap_netns, "tap=aptap")
    subprocess.run(["ip", "-n", ap_netns, "link", "set", "aptap", "up"], check=True)
    events = st.join()
    assert CONNECTED in events, events

    status = lines(st.ctrl.request("STATUS-VERBOSE"))
    own = status["address"]
    assert status["p2p_device_address"] == own, status
    assert UUID.fullmatch(status["uuid"]), status
    glob = CtrlClient(st.root, st.root.file("/var/wpactrl"))
    try:
        reply = glob.request("STATUS")
        assert reply.startswith("p2p_device_address=%s\np2p_state=" % own), reply
        assert reply.endswith("ifname=wlan0\naddress=%s\n" % own), reply
    finally:
        glob.close()

    # Frames both ways through nlsim's data path raise the link's counters.
    tx, bad, rx = counters(st)
    frames = Frames(ap_netns, "aptap", net.device)
    try:
        assert frames.crosses(True, own, AP) and frames.crosses(False, AP, own)
    finally:
        frames.close()
    tx2, bad2, rx2 = counters(st)
    assert tx2 > tx and rx2 > rx and bad2 == bad == 0, (tx, bad, rx, tx2, bad2, rx2)


def wps_attributes(ies):
    """{attribute type: value} of the WPS elements of an element list (empty: none)."""
    body, pos = b"", 0
    while pos + 2 <= len(ies) and pos + 2 + ies[pos + 1] <= len(ies):
        if ies[pos] == 221 and ies[pos + 2:pos + 6] == WPS_OUI:
            body += ies[pos + 6:pos + 2 + ies[pos + 1]]
        pos += 2 + ies[pos + 1]
    out, pos = {}, 0
    while pos + 4 <= len(body):
        kind, n = struct.unpack_from(">HH", body, pos)
        out[kind] = body[pos + 4:pos + 4 + n]
        pos += 4 + n
    return out


def has_p2p_element(ies):
    pos = 0
    while pos + 2 <= len(ies) and pos + 2 + ies[pos + 1] <= len(ies):
        if ies[pos] == 221 and ies[pos + 2:pos + 6] == P2P_OUI:
            return True
        pos += 2 + ies[pos + 1]
    return False


def next_probe_elements(st, since):
    """The extra elements of the first scan of wlan0 traced after line number since."""
    def find():
        for line in st.air("scans"):
            n = int(line.split(" ", 1)[0])
            m = re.search(r" trigger wlan0 .* ie=([0-9a-f]*)", line)
            if n > since and m:
                return bytes.fromhex(m.group(1))
        return None
    return wait_until(find, "a scan of wlan0")


def last_scan_line(st):
    trace = st.air("scans")
    return int(trace[-1].split(" ", 1)[0]) if trace else 0


def test_push_button_probes_carry_the_button_and_the_p2p_device(station):
    st = station(ABSENT, radio=P2P_RADIO)
    uuid = bytes.fromhex(lines(st.ctrl.request("STATUS"))["uuid"].replace("-", ""))
    # Scans from the command's answer on carry the button; one for the absent network
    # may have started just before it.
    assert st.ctrl.request("WPS_PBC") == "OK\n"
    mark = last_scan_line(st)
    ies = next_probe_elements(st, mark)
    attrs = wps_attributes(ies)
    # Device password push button (4), request type enrollee (1), the UUID of STATUS.
    assert attrs.get(0x1012) == b"\x00\x04" and attrs.get(0x103A) == b"\x01", attrs
    assert attrs.get(0x1047) == uuid, attrs
    assert has_p2p_element(ies), ies.hex()
    # After the run a P2P device still describes itself: information only, no password.
    assert st.ctrl.request("WPS_CANCEL") == "OK\n"
    mark = last_scan_line(st)
    st.ctrl.request("SCAN")
    attrs = wps_attributes(next_probe_elements(st, mark))
    assert attrs.get(0x1012) == b"\x00\x00" and attrs.get(0x103A) == b"\x00", attrs


def test_group_owner_status_shows_its_suites_and_lists_its_p2p_client(ap_host):
    h = ap_host
    start = len(h.mon.events)
    assert h.ctrl.request("P2P_GROUP_ADD freq=2437") == "OK\n"
    line = h.mon.wait_event_after("P2P-GROUP-STARTED", start, 60)
    ssid = re.search(r'ssid="([^"]+)"', line).group(1)
    wait_until(lambda: h.ap_state().get("beaconing") == "1", "wlan0 beaconing")
    status = h.ctrl.request("STATUS")
    assert "\nmode=P2P GO\npairwise_cipher=CCMP\ngroup_cipher=CCMP\nkey_mgmt=WPA2-PSK\nwpa_state=COMPLETED\n" \
        in status, status

    client = PyStation(h, "client", CLIENT_IFACE)
    assert client.authenticate() == (0, 2, 0)
    _, status, _, _ = client.associate(ssid=ssid.encode(), rates=bytes([0x8C, 0x12, 0x98, 0x24]), ext=b"",
                                       extra=RSN_PSK + client_p2p_element())
    assert status == 0, status
    text = h.ctrl.request("STA " + CLIENT_IFACE)
    assert text.startswith(CLIENT_IFACE + "\n"), text
    assert ("\np2p_dev_capab=0x21\np2p_group_capab=0x0\np2p_primary_device_type=1-0050F204-1\n"
            "p2p_device_name=laptop\np2p_device_addr=%s\np2p_config_methods=0x80\n" % CLIENT_DEV) in text, text
    client.deauthenticate()
    start = len(h.mon.events)
    assert h.ctrl.request("P2P_GROUP_REMOVE *") == "OK\n"
    h.mon.wait_event_after("P2P-GROUP-REMOVED", start, 60)
