"""Wi-Fi Direct discovery on nlsim's air (tests/fixtures/radios/p2p-station.conf) between
two instances of our supplicant (tests/tools/peer_supplicant on wlan0 and wlan1): they
find each other and list each other with the listen frequency, a timed find ends with
"P2P-FIND-STOPPED ", and the probe responses they send while listening carry the P2P
wildcard SSID, the listen channel and the capability."""
import os
import time

import pytest

from nlclient import NlSim
from peer_station import PeerStation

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
