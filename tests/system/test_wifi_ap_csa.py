"""The access point moves to another channel: "CHAN_SWITCH" on the supplicant's wlan0
while it runs an AP on nlsim's air (phy0 lists CHANNEL_SWITCH,
tests/fixtures/radios/two-radios-csa.conf). The beacons announce the move, nlsim moves
the BSS after the count of beacons and reports it, "AP-CSA-FINISHED" follows, and the
second radio's scan finds the AP on the new channel. A switch while one runs, and
malformed requests, are refused. The netlink capture is checked at the end."""
import os
import re
import time

import pytest

from test_wifi_ap import AP_ADDR, ApHost, wait_until


@pytest.fixture
def csa_host(net):
    if os.geteuid() != 0:
        pytest.skip("the air between two radios needs root for network namespaces")
    h = ApHost(net, radios="two-radios-csa.conf")
    yield h
    h.close()


def test_chan_switch_moves_the_ap_and_the_other_radio_finds_it_there(csa_host):
    h = csa_host
    assert h.ctrl.request("SCAN_INTERVAL 3600") == "OK\n"
    h.net.run_device("ip", "link", "set", "wlan1", "up")
    h.start_ap()
    assert h.ap_state()["freq"] == "2437"

    # Malformed requests: no frequency, a frequency of 0, words instead of numbers.
    for bad in ("CHAN_SWITCH 5", "CHAN_SWITCH 5 0", "CHAN_SWITCH x 2462", "CHAN_SWITCH 5 2462 sec_channel_offset=3",
                "CHAN_SWITCH 300 2462"):
        assert h.ctrl.request(bad) == "FAIL\n", bad
    # A channel the AP cannot use.
    assert h.ctrl.request("CHAN_SWITCH 5 5000") == "FAIL\n"

    start = len(h.mon.events)
    assert h.ctrl.request("CHAN_SWITCH 5 2462") == "OK\n"
    # A second switch before the first ended is refused.
    assert h.ctrl.request("CHAN_SWITCH 5 2412") == "FAIL\n"
    h.mon.wait_event_after("AP-CSA-FINISHED freq=2462 dfs=0", start, 60)
    assert h.ap_state()["freq"] == "2462", h.ap_state()

    # The other radio finds the AP on channel 11 now, without the announcement.
    def on_new_channel():
        entry = h.scan_second_radio().get(AP_ADDR, "")
        return entry if "freq: 2462" in entry else None

    entry = wait_until(on_new_channel, "the AP on 2462 MHz in wlan1's scan")
    assert "DS Parameter set: channel 11" in entry, entry
    assert not re.search(r"Channel switch", entry, re.I), entry
    # The radio can switch channels: the AP names its operating class (81, 2.4 GHz).
    assert re.search(r"Supported operating classes:\s*\n\s*\* current operating class: 81\n", entry), entry

    # And it may move again, back to channel 6.
    start = len(h.mon.events)
    assert h.ctrl.request("CHAN_SWITCH 2 2437") == "OK\n"
    h.mon.wait_event_after("AP-CSA-FINISHED freq=2437 dfs=0", start, 60)
    assert h.ap_state()["freq"] == "2437", h.ap_state()


def test_chan_switch_is_refused_on_a_radio_that_cannot_switch(net):
    # The fixture's radios without CHANNEL_SWITCH: the AP refuses before asking the radio.
    if os.geteuid() != 0:
        pytest.skip("the air between two radios needs root for network namespaces")
    h = ApHost(net)
    try:
        h.start_ap()
        assert h.ctrl.request("CHAN_SWITCH 5 2462") == "FAIL\n"
        assert h.ap_state()["freq"] == "2437", h.ap_state()
    finally:
        h.close()


def test_stop_ap_ends_beaconing_and_needs_an_ap(net):
    if os.geteuid() != 0:
        pytest.skip("the air between two radios needs root for network namespaces")
    h = ApHost(net)
    try:
        # Without an AP there is nothing to stop.
        assert h.ctrl.request("STOP_AP") == "FAIL\n"
        h.start_ap()
        assert h.ctrl.request("STOP_AP") == "OK\n"
        wait_until(lambda: h.ap_state().get("beaconing", "0") == "0", "wlan0 no longer beaconing")
    finally:
        h.close()


def test_stations_follow_the_switch_and_keep_passing_data(csa_host):
    """Both kinds of station move with the AP: our own supplicant on wlan1 (its driver's
    channel-switch notice) and the independent station written here from IEEE 802.11,
    which reads the announcement from the beacons it hears and passes data on the new
    channel."""
    from peer_station import PeerStation
    from test_wifi_ap import SSID
    from wifi_air import PyStation, Taps, air, elements
    h = csa_host
    assert h.ctrl.request("SCAN_INTERVAL 3600") == "OK\n"
    h.sim = None
    h.start_ap()
    py = PyStation(h, "py", "02:00:00:00:bb:31", tap="pytap")
    try:
        assert py.join() == 1
        port = next(l for l in air(h, "state") if l.startswith("port ")).split()[1]
        peer = PeerStation(h.net.device, port)
        try:
            nid = peer.command("ADD_NETWORK").strip()
            for key, value in (("ssid", '"%s"' % SSID), ("key_mgmt", "NONE")):
                assert peer.command("SET_NETWORK %s %s %s" % (nid, key, value)) == "OK\n", key
            mark = peer.mark()
            assert peer.command("SELECT_NETWORK " + nid) == "OK\n"
            peer.wait_event("CTRL-EVENT-CONNECTED", mark)
            assert peer.status().get("freq") == "2437"

            since, mark, start = py.news_mark(), peer.mark(), len(h.mon.events)
            assert h.ctrl.request("CHAN_SWITCH 5 2462") == "OK\n"
            assert h.ctrl.request("CHAN_SWITCH 5 2412") == "FAIL\n"
            h.mon.wait_event_after("AP-CSA-FINISHED freq=2462 dfs=0", start, 60)

            # The announcing beacon the station heard: channel switch and extended
            # channel switch elements for channel 11 (operating class 81), a count of 5,
            # transmission allowed.
            beacons = [f[36:] for f in py.heard(since) if f[0] == 0x80 and len(f) > 36]
            announcing = [b for b in beacons if elements(b).get(37) == [bytes([0, 11, 5])] and
                          elements(b).get(60) == [bytes([0, 81, 11, 5])]]
            assert announcing, [elements(b) for b in beacons]
            # Each in its place: the channel switch after the DS parameter set and before
            # the ERP information, the extended one after the extended rates and before the
            # supported operating classes (81, the current one) and the WMM element.
            ids = element_ids(announcing[0])
            assert ids[:5] == [0, 1, 3, 37, 42], ids
            assert ids.index(50) < ids.index(60) < ids.index(59) < ids.index(221), ids
            assert elements(announcing[0])[59] == [bytes([81, 0])]

            # Our station: its notice, the new frequency, still connected.
            peer.wait_event("CTRL-EVENT-CHANNEL-SWITCH freq=2462", mark)
            st = peer.status()
            assert st.get("freq") == "2462" and st.get("wpa_state") == "COMPLETED", st
            assert not any("CTRL-EVENT-DISCONNECTED" in e for e in peer.mon.events[mark:])
            assert h.ctrl.request("STA 02:00:00:00:01:10").startswith("02:00:00:00:01:10\nflags=[AUTH][ASSOC]")
            # Its data passes both ways between its wlan1 and the AP's wlan0.
            own = _device_taps(h.net, "wlan0", "wlan1")
            try:
                assert Taps.crosses(own[1], own[0], "02:00:00:00:01:00", "02:00:00:00:01:10", b"pu")
                assert Taps.crosses(own[0], own[1], "02:00:00:00:01:10", "02:00:00:00:01:00", b"pd")
            finally:
                for sock in own:
                    sock.close()

            # The independent station moved too and passes data both ways.
            state = [l for l in air(h, "state") if l.startswith("sta py ")]
            assert state and "freq=2462" in state[0] and "joined=1" in state[0], state
            taps = Taps(h.net, "wlan0", "pytap")
            try:
                assert taps.crosses(taps.sta, taps.ap, "02:00:00:00:01:00", py.addr, b"up")
                assert taps.crosses(taps.ap, taps.sta, py.addr, "02:00:00:00:01:00", b"dn")
            finally:
                taps.close()
        finally:
            peer.stop()
    finally:
        h.sim.close()
        h.sim = None


def _device_taps(net, *devs):
    """Packet sockets on network devices of the daemon's namespace."""
    import socket
    from nlclient import _in_netns
    out = []
    for dev in devs:
        sock = _in_netns(net.device, lambda: socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3)))
        sock.bind((dev, 3))
        sock.settimeout(10)
        out.append(sock)
    return out


def element_ids(body):
    """The ids of the elements of an element list, in order."""
    out, pos = [], 0
    while pos + 2 <= len(body):
        out.append(body[pos])
        pos += 2 + body[pos + 1]
    return out


def test_probe_responses_during_a_switch_announce_it_with_the_count_of_the_moment(csa_host):
    """A station of the test's making asks the AP by a probe request while a switch of 50
    beacon intervals (5.12 s) runs. The response announces the switch to channel 11 like
    the beacons, each element in its place, and the AP told the radio where its count
    bytes are: a second after the start both hold the count still to go, below 50."""
    from wifi_air import PyStation, elem, elements
    h = csa_host
    assert h.ctrl.request("SCAN_INTERVAL 3600") == "OK\n"
    h.sim = None
    h.start_ap()
    try:
        py = PyStation(h, "py", "02:00:00:00:bb:32")
        probe = py.header(0x0040, da="ff:ff:ff:ff:ff:ff", bssid="ff:ff:ff:ff:ff:ff") + elem(0, b"") + \
            elem(1, bytes([0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24]))
        before = py.exchange(probe, 0x50)[36:]
        assert 37 not in element_ids(before) and 60 not in element_ids(before), element_ids(before)
        assert elements(before)[59] == [bytes([81, 0])]

        start = len(h.mon.events)
        assert h.ctrl.request("CHAN_SWITCH 50 2462") == "OK\n"
        time.sleep(1)  # at least ten beacon intervals of the switch have passed
        during = py.exchange(probe, 0x50)[36:]
        ids = element_ids(during)
        assert ids[:5] == [0, 1, 3, 37, 42], ids
        assert ids.index(50) < ids.index(60) < ids.index(59), ids
        csa, ecsa = elements(during)[37][0], elements(during)[60][0]
        assert csa[:2] == bytes([0, 11]) and ecsa[:3] == bytes([0, 81, 11]), (csa.hex(), ecsa.hex())
        assert csa[2] == ecsa[3] and 0 < csa[2] < 50, (csa.hex(), ecsa.hex())
        h.mon.wait_event_after("AP-CSA-FINISHED freq=2462 dfs=0", start, 60)
    finally:
        if h.sim:
            h.sim.close()
            h.sim = None
