"""The access point on a radar channel (tests/fixtures/radios/dfs-csa.conf: a German
domain, phy0 detects radar with a 1.5 s availability check and a 4 s non-occupancy
period). The AP checks the channel before it beacons ("DFS-CAC-START",
"DFS-CAC-COMPLETED success=1", then "AP-ENABLED "); radar heard while it runs
(`air radar`) makes it announce and move to another channel, where it beacons on; the
channel becomes usable again once the non-occupancy period is over."""
import os
import re
import struct

import pytest

from test_wifi_ap import AP_ADDR, ApHost, wait_until


@pytest.fixture
def dfs_host(net):
    if os.geteuid() != 0:
        pytest.skip("the air between two radios needs root for network namespaces")
    h = ApHost(net, radios="dfs-csa.conf")
    assert h.ctrl.request("SET country DE") == "OK\n"
    assert h.ctrl.request("SCAN_INTERVAL 3600") == "OK\n"
    yield h
    h.close()


def test_ap_on_radar_channel_checks_first_and_moves_away_from_radar(dfs_host):
    h = dfs_host
    start = len(h.mon.events)
    h.start_ap(("frequency", "5260"))
    events = h.mon.events[start:]
    cac = [i for i, e in enumerate(events) if "DFS-CAC-START " in e]
    done = [i for i, e in enumerate(events) if "DFS-CAC-COMPLETED success=1 freq=5260" in e]
    enabled = [i for i, e in enumerate(events) if "AP-ENABLED " in e]
    assert cac and done and enabled and cac[0] < done[0] < enabled[0], events
    assert re.search(r"DFS-CAC-START freq=5260 chan=52 sec_chan=0, width=\d+, seg0=\d+, seg1=\d+, cac_time=1s",
                     events[cac[0]]), events[cac[0]]
    assert h.ap_state()["freq"] == "5260"

    # Radar on the channel: the AP announces a new channel and beacons there.
    start = len(h.mon.events)
    h.air("radar", "phy0", "freq=5260")
    h.mon.wait_event_after("DFS-RADAR-DETECTED freq=5260", start, 30)
    new = h.mon.wait_event_after("DFS-NEW-CHANNEL freq=", start, 30)
    freq = re.search(r"DFS-NEW-CHANNEL freq=(\d+) chan=(\d+)", new).group(1)
    assert freq != "5260", new
    h.mon.wait_event_after("AP-CSA-FINISHED freq=%s dfs=" % freq, start, 30)
    wait_until(lambda: h.ap_state().get("freq") == freq and h.ap_state().get("beaconing") == "1",
               "wlan0 beaconing on %s MHz" % freq)

    # The radar channel is usable again after its non-occupancy period.
    h.mon.wait_event_after("DFS-NOP-FINISHED freq=5260", start, 30)


def test_radar_during_the_check_moves_the_check_to_another_channel(dfs_host):
    h = dfs_host
    nid = h.ctrl.request("ADD_NETWORK").strip()
    for key, value in (("ssid", '"qmr-ap"'), ("mode", "2"), ("key_mgmt", "NONE"), ("frequency", "5280")):
        assert h.ctrl.request("SET_NETWORK %s %s %s" % (nid, key, value)) == "OK\n", key
    start = len(h.mon.events)
    assert h.ctrl.request("SELECT_NETWORK " + nid) == "OK\n"
    h.mon.wait_event_after("DFS-CAC-START freq=5280", start, 30)
    h.air("radar", "phy0", "freq=5280")
    h.mon.wait_event_after("DFS-RADAR-DETECTED freq=5280", start, 30)
    new = h.mon.wait_event_after("DFS-NEW-CHANNEL freq=", start, 30)
    freq = re.search(r"DFS-NEW-CHANNEL freq=(\d+)", new).group(1)
    assert freq != "5280", new
    h.mon.wait_event_after("AP-ENABLED ", start, 30)
    wait_until(lambda: h.ap_state().get("freq") == freq and h.ap_state().get("beaconing") == "1",
               "wlan0 beaconing on %s MHz" % freq)


def test_radar_without_channel_switch_brings_the_ap_up_again_on_a_checked_channel(net):
    """phy0 of dfs-no-csa.conf cannot switch channels and has only radar channels: after
    radar the AP goes down, checks the new channel and beacons there again."""
    if os.geteuid() != 0:
        pytest.skip("the air between two radios needs root for network namespaces")
    h = ApHost(net, radios="dfs-no-csa.conf")
    try:
        assert h.ctrl.request("SET country DE") == "OK\n"
        assert h.ctrl.request("SCAN_INTERVAL 3600") == "OK\n"
        h.start_ap(("frequency", "5260"))
        assert h.ap_state()["freq"] == "5260"

        start = len(h.mon.events)
        h.air("radar", "phy0", "freq=5260")
        h.mon.wait_event_after("DFS-RADAR-DETECTED freq=5260", start, 30)
        # No channel is available yet: the new one (announced by its check, not by a
        # channel-switch line) is checked after the restart.
        new = h.mon.wait_event_after("DFS-CAC-START freq=", start, 30)
        freq = re.search(r"DFS-CAC-START freq=(\d+)", new).group(1)
        assert freq in ("5280", "5300", "5320"), new
        h.mon.wait_event_after("DFS-CAC-COMPLETED success=1 freq=%s" % freq, start, 30)
        h.mon.wait_event_after("AP-ENABLED ", start, 30)
        events = h.mon.events[start:]
        assert not any("DFS-NEW-CHANNEL" in e for e in events), events
        order = []
        for word in ("AP-DISABLED ", "DFS-CAC-START freq=%s" % freq, "AP-ENABLED "):
            found = [i for i, e in enumerate(events) if word in e]
            assert found, (word, events)
            order.append(found[0])
        assert order == sorted(order), events
        wait_until(lambda: h.ap_state().get("freq") == freq and h.ap_state().get("beaconing") == "1",
                   "wlan0 beaconing on %s MHz" % freq)
    finally:
        h.close()


def test_ap_on_radar_channel_announces_country_power_constraint_and_spectrum_management(dfs_host):
    """Heard from the second radio: the beacon of the AP on 5260 MHz (no probe goes out on
    a radar channel) and its answer to a probe request of a station of the test's making
    carry the country with its channel runs, the 3 dB power constraint of a radar channel
    and the spectrum management bit."""
    from wifi_air import PyStation, elem, elements
    h = dfs_host
    h.net.run_device("ip", "link", "set", "wlan1", "up")
    h.start_ap(("frequency", "5260"))

    entry = wait_until(lambda: h.scan_second_radio().get(AP_ADDR), "the AP in wlan1's scan")
    assert "freq: 5260" in entry, entry
    assert re.search(r"capability: ESS SpectrumMgmt.*\(0x0101\)", entry), entry
    assert re.search(r"Country: DE\s+Environment: Indoor/Outdoor", entry), entry
    assert re.search(r"Channels \[52 - 64\] @ \d+ dBm", entry), entry
    assert "Power constraint: 3 dB" in entry, entry

    h.sim = None
    try:
        st = PyStation(h, "py", "02:00:00:00:bb:41", freq=5260)
        probe = st.header(0x0040, da="ff:ff:ff:ff:ff:ff", bssid="ff:ff:ff:ff:ff:ff") + elem(0, b"qmr-ap") + \
            elem(1, bytes([0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C]))
        resp = st.exchange(probe, 0x50)
        assert struct.unpack_from("<H", resp, 34)[0] == 0x0101, resp.hex()
        ids = [resp[36 + i] for i in element_offsets(resp[36:])]
        assert ids[:5] == [0, 1, 3, 7, 32], ids
        body = elements(resp[36:])
        assert body[7][0][:3] == b"DE " and body[7][0][3:5] == bytes([36, 4]), body[7]
        assert body[32] == [b"\x03"], body[32]
    finally:
        if h.sim:
            h.sim.close()
            h.sim = None


def element_offsets(body):
    """The offsets of the elements of an element list, in order."""
    out, pos = [], 0
    while pos + 2 <= len(body):
        out.append(pos)
        pos += 2 + body[pos + 1]
    return out
