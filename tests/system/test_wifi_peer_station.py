"""A second instance of our supplicant as the peer station on the second radio (wlan1)
of the two-radio fixture, beside the daemon: it scans and sees the daemon's access point,
and joins a scripted AP of nlsim on its channel, driven through its own control socket."""
import os

import pytest

from peer_station import PeerStation
from test_wifi_ap import AP_ADDR, SSID, ApHost, wait_until

LAB = "02:00:00:00:aa:41"


@pytest.fixture
def host(net):
    if os.geteuid() != 0:
        pytest.skip("the air between two radios needs root for network namespaces")
    h = ApHost(net)
    peer = None
    try:
        port = next(l for l in h.air("state") if l.startswith("port ")).split()[1]
        peer = PeerStation(net.device, port)
        yield h, peer
    finally:
        if peer:
            peer.stop()
        h.close()


def test_peer_station_scans_and_sees_the_daemons_access_point(host):
    h, peer = host
    h.start_ap()
    assert peer.status().get("wpa_state") in ("INACTIVE", "DISCONNECTED", "SCANNING")

    def seen():
        start = peer.mark()
        assert peer.command("SCAN") == "OK\n"
        peer.wait_event("CTRL-EVENT-SCAN-RESULTS", start)
        return [l for l in peer.command("SCAN_RESULTS").splitlines()[1:] if l.startswith(AP_ADDR)]

    rows = wait_until(seen, "the daemon's AP in the peer's scan results")
    fields = rows[0].split("\t")
    assert fields[1] == "2437" and fields[-1] == SSID, rows
    # The peer scanned on its own radio: nlsim's trace names wlan1.
    assert any(" trigger wlan1 " in l for l in h.air("scans"))


def test_peer_station_joins_a_scripted_access_point(host):
    h, peer = host
    h.air("ap", "add", "lab", "bssid=" + LAB, "ssid=peer-lab", "freq=2412")
    nid = peer.command("ADD_NETWORK").strip()
    assert nid.isdigit(), nid
    for key, value in (("ssid", '"peer-lab"'), ("key_mgmt", "NONE")):
        assert peer.command("SET_NETWORK %s %s %s" % (nid, key, value)) == "OK\n", key
    start = peer.mark()
    assert peer.command("SELECT_NETWORK " + nid) == "OK\n"
    event = peer.wait_event("CTRL-EVENT-CONNECTED", start)
    assert LAB in event, event
    st = peer.status()
    assert st.get("wpa_state") == "COMPLETED" and st.get("bssid") == LAB and st.get("ssid") == "peer-lab", st
    # nlsim saw wlan1 join, not the daemon's wlan0.
    state = h.air("state")
    assert any(l.startswith("iface wlan1 ") and "link=associated bssid=" + LAB in l for l in state), state
    assert not any(l.startswith("iface wlan0 ") and "bssid=" + LAB in l for l in state), state
    start = peer.mark()
    assert peer.command("DISCONNECT") == "OK\n"
    peer.wait_event("CTRL-EVENT-DISCONNECTED", start)
