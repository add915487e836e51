"""Wi-Fi Direct on radios with a dedicated P2P device (tests/fixtures/radios/p2p-radios.conf):
each instance of our supplicant (tests/tools/peer_supplicant on wlan0 or wlan1) makes the
P2P device interface "p2p-dev-" and its parent's name beside its station interface and
runs P2P there. Two instances find each other from their P2P devices, an autonomous group
owner asked for on the P2P device interface runs on a group interface of the radio
("p2p-wlan0-0") and reports there (and one asked for on the parent, as the Wi-Fi manager
does, runs on the group interface too with the P2P device's address as its device address), the operator's vendor elements for discovery frames,
given on the P2P device interface, stand in its probe requests, and the P2P device
interface goes when its parent goes."""
import os
import time

import pytest

from nlclient import NlSim
from peer_station import PeerStation, _Client
from test_p2p_vendor_listen import find_probe_elements

CONF = "p2p-radios.conf"
WLAN0 = "02:00:00:00:01:00"
# The P2P devices nlsim makes on phy0 and phy1: the radio's address, last byte plus one.
DEV0 = "02:00:00:00:01:01"
DEV1 = "02:00:00:00:01:11"


@pytest.fixture
def air():
    if os.geteuid() != 0:
        pytest.skip("the air between two radios needs root for network namespaces")
    sim = NlSim(CONF)
    peers = []

    def start(ifname):
        p = PeerStation(sim.ns, sim.port, ifname, nlsim_root=sim.root, ctrl_ifname="p2p-dev-" + ifname)
        peers.append(p)
        return p

    try:
        yield sim, start
    finally:
        for p in peers:
            p.stop()
        sim.close()


def wait_until(what, fn, timeout=30):
    end = time.monotonic() + timeout
    while True:
        got = fn()
        if got:
            return got
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.2)


def sim_iface(sim, name):
    """nlsim's state line of the interface, or None."""
    for line in sim.state():
        if line.startswith("iface %s " % name):
            return line
    return None


def test_two_instances_find_each_other_from_their_p2p_devices(air):
    sim, start = air
    a, b = start("wlan0"), start("wlan1")
    # The P2P device interface has the device's own address, not its parent's.
    assert a.status()["address"] == DEV0
    assert b.status()["address"] == DEV1
    for s in (a, b):
        assert s.command("SET device_name dev-" + s.ifname) == "OK\n"
    ma, mb = a.mark(), b.mark()
    assert a.command("P2P_FIND") == "OK\n"
    assert b.command("P2P_FIND") == "OK\n"
    found = a.wait_event("P2P-DEVICE-FOUND " + DEV1, ma, timeout=90)
    assert "p2p_dev_addr=" + DEV1 in found and "name='dev-wlan1'" in found, found
    b.wait_event("P2P-DEVICE-FOUND " + DEV0, mb, timeout=90)
    for s in (a, b):
        assert s.command("P2P_STOP_FIND") == "OK\n"

    # nlsim saw both P2P devices started, scanning and listening with their own
    # addresses, and sending their probe responses; the station interfaces did none of it.
    trace = [l.split(" ", 1)[1] for l in sim.ok("scans")]  # without their sequence numbers
    for dev, addr in (("p2p-dev-wlan0", DEV0), ("p2p-dev-wlan1", DEV1)):
        assert "p2p-device-start " + dev in trace, trace
        assert any(l.startswith("trigger %s " % dev) and " sta=%s " % addr in l for l in trace), trace
        assert any(l.startswith("roc-start %s " % dev) for l in trace), trace
    assert any(l.startswith("frame p2p-dev-wlan") for l in trace), trace
    assert not any(l.startswith(("roc-start wlan", "frame wlan")) for l in trace), trace
    assert not any(l.startswith("trigger wlan") and " ssids=4449524543542d " in l for l in trace), trace


def test_vendor_elements_of_the_p2p_device_stand_in_its_probe_requests(air):
    sim, start = air
    dev = start("wlan0")
    mine = bytes([0x00, 0x11, 0x22, 0x00, 0xEE])  # an OUI of the test's own, slot 0
    assert dev.command("VENDOR_ELEM_ADD 0 dd05" + mine.hex()) == "OK\n"
    assert dev.command("VENDOR_ELEM_GET 0") == "dd05" + mine.hex()
    for elems in find_probe_elements(sim, dev, "p2p-dev-wlan0"):
        vendor = [body for eid, body in elems if eid == 221]
        assert mine in vendor, elems
        # It comes before the P2P element.
        assert vendor.index(mine) < next(i for i, b in enumerate(vendor) if b[:4] == bytes.fromhex("506f9a09"))
    # Removed, it is gone from the next find.
    assert dev.command("VENDOR_ELEM_REMOVE 0 *") == "OK\n"
    for elems in find_probe_elements(sim, dev, "p2p-dev-wlan0"):
        assert not [b for eid, b in elems if eid == 221 and b[:3] == mine[:3]], elems


def test_group_owner_asked_on_the_p2p_device_runs_on_its_parent(air):
    sim, start = air
    dev = start("wlan0")
    assert dev.command("SET device_name Printer") == "OK\n"
    m = dev.mark()
    assert dev.command("P2P_GROUP_ADD freq=2437") == "OK\n"
    started = dev.wait_event("P2P-GROUP-STARTED p2p-wlan0-0 GO ", m)
    assert 'ssid="DIRECT-Printer" freq=2437 passphrase="' in started, started
    assert " go_dev_addr=" + DEV0 in started, started
    # A P2P GO interface of the radio beacons the group; wlan0 stays a station.
    line = wait_until("p2p-wlan0-0 beaconing",
                      lambda: [l for l in sim.state() if l.startswith("ap-iface p2p-wlan0-0 ")])
    assert " freq=2437" in line[0], line
    assert not [l for l in sim.state() if l.startswith("ap-iface wlan0 ")]
    # A second group on the same parent is refused while this one runs.
    assert dev.command("P2P_GROUP_ADD freq=2437") == "FAIL\n"

    m = dev.mark()
    assert dev.command("P2P_GROUP_REMOVE p2p-wlan0-0") == "OK\n"
    dev.wait_event("P2P-GROUP-REMOVED p2p-wlan0-0 GO reason=REQUESTED", m)
    wait_until("p2p-wlan0-0 to go", lambda: sim_iface(sim, "p2p-wlan0-0") is None)


def test_group_owner_asked_during_a_long_listen_ends_the_listen_for_good(air):
    """"P2P_GROUP_ADD" during a long "P2P_LISTEN" of the P2P device ends the listen: once
    the driver ends the cancelled stay, no new remain-on-channel takes the radio off the
    group's channel."""
    sim, start = air
    dev = start("wlan0")
    assert dev.command("P2P_LISTEN") == "OK\n"
    wait_until("the long listen", lambda: any(" roc-start p2p-dev-wlan0 " in l for l in sim.ok("scans")))
    since = len(sim.ok("scans"))
    m = dev.mark()
    assert dev.command("P2P_GROUP_ADD freq=2437") == "OK\n"
    dev.wait_event("P2P-GROUP-STARTED p2p-wlan0-0 GO ", m)
    # Longer than two stays of the listen (the radio's 3 s limit).
    time.sleep(7)
    trace = sim.ok("scans")[since:]
    assert not [l for l in trace if " roc-start " in l], trace


def test_power_save_set_on_the_p2p_device_reaches_the_driver_of_its_parent(air):
    """The chip driver's private commands need a network interface, which a dedicated P2P
    device does not have: "P2P_SET" power-save words given on it go to its parent's."""
    sim, start = air
    dev = start("wlan0")
    for word, cmd in (("oppps 1", "P2P_SET_PS -1 1 -1"), ("ctwindow 10", "P2P_SET_PS -1 -1 10")):
        since = len(sim.ok("private"))
        assert dev.command("P2P_SET " + word) == "OK\n", word
        trace = sim.ok("private")[since:]
        assert [l for l in trace if ' private if=wlan0 rc=0 cmd="%s"' % cmd in l], trace
        assert not [l for l in trace if " if=p2p-dev-wlan0 " in l], trace


def test_wifi_managers_group_on_the_radio_interface_names_the_p2p_device(air):
    sim, start = air
    # The Wi-Fi manager talks to the radio's interface only.
    wlan = PeerStation(sim.ns, sim.port, "wlan0", nlsim_root=sim.root)
    try:
        for cmd in ("SET device_name Printer", "SET device_type 1-0050F204-1"):
            assert wlan.command(cmd) == "OK\n", cmd
        m = wlan.mark()
        assert wlan.command("P2P_GROUP_ADD") == "OK\n"
        started = wlan.wait_event("P2P-GROUP-STARTED p2p-wlan0-0 GO ", m)
        assert 'ssid="DIRECT-Printer" ' in started and " go_dev_addr=" + DEV0 in started, started
        # The radio has a dedicated P2P device, so the group runs on a group interface.
        grp = _Client(os.path.join(wlan.root, "tmp", "grp"), control_socket(wlan, "p2p-wlan0-0"))
        try:
            assert "mode=P2P GO\n" in grp.request("STATUS")
        finally:
            grp.close()
        assert wlan.command("P2P_GROUP_REMOVE p2p-wlan0-0") == "OK\n"
        wlan.wait_event("P2P-GROUP-REMOVED p2p-wlan0-0 GO reason=REQUESTED", m)
    finally:
        wlan.stop()


def control_socket(peer, name):
    return os.path.join(peer.root, "var", "wifi", name)


def test_removing_the_parent_interface_removes_its_p2p_device_interface(air):
    sim, start = air
    dev = start("wlan0")
    assert sim_iface(sim, "p2p-dev-wlan0") is not None
    assert os.path.exists(control_socket(dev, "wlan0"))
    glob = _Client(os.path.join(dev.root, "tmp", "glob"), os.path.join(dev.root, "var", "wpactrl"))
    try:
        assert glob.request("INTERFACE_REMOVE wlan0") == "OK\n"
        assert not os.path.exists(control_socket(dev, "wlan0"))
        assert not os.path.exists(control_socket(dev, "p2p-dev-wlan0"))
        # Its P2P device was stopped and deleted with it; the radio's interface stays.
        assert any(l.endswith(" p2p-device-stop p2p-dev-wlan0") for l in sim.ok("scans"))
        assert sim_iface(sim, "p2p-dev-wlan0") is None
        assert sim_iface(sim, "wlan0") is not None
        assert glob.request("INTERFACE_REMOVE p2p-dev-wlan0") == "FAIL\n"
        assert glob.request("TERMINATE") == "OK\n"
    finally:
        glob.close()


def test_parent_network_interface_that_vanishes_takes_its_p2p_device_interface_along(air):
    sim, start = air
    dev = start("wlan1")
    assert sim_iface(sim, "p2p-dev-wlan1") is not None
    glob = _Client(os.path.join(dev.root, "tmp", "glob"), os.path.join(dev.root, "var", "wpactrl"))
    try:
        sim.plain("ip", "link", "del", "wlan1")
        wait_until("the P2P device interface to go",
                   lambda: not os.path.exists(control_socket(dev, "p2p-dev-wlan1")))
        assert sim_iface(sim, "p2p-dev-wlan1") is None
        # The station interface stays, disabled, waiting for its network interface.
        assert os.path.exists(control_socket(dev, "wlan1"))
        assert glob.request("TERMINATE") == "OK\n"
    finally:
        glob.close()


def test_negotiation_between_p2p_devices_forms_the_group_on_their_parents(air):
    """P2P_CONNECT on the P2P device interfaces: negotiation and provisioning run there,
    the group on group interfaces of the radios (p2p-wlan0-0 and p2p-wlan1-0), reported to
    the P2P device interfaces."""
    sim, start = air
    a, b = start("wlan0"), start("wlan1")
    for s in (a, b):
        assert s.command("SET device_name dev-" + s.ifname) == "OK\n"
    ma, mb = a.mark(), b.mark()
    assert a.command("P2P_FIND") == "OK\n"
    assert b.command("P2P_FIND") == "OK\n"
    a.wait_event("P2P-DEVICE-FOUND " + DEV1, ma, timeout=90)
    b.wait_event("P2P-DEVICE-FOUND " + DEV0, mb, timeout=90)
    # The authorising side waits on its listen channel rather than searching on, so that
    # the peer's request and confirmation find it there even on a loaded machine.
    assert a.command("P2P_STOP_FIND") == "OK\n"
    assert a.command("P2P_LISTEN") == "OK\n"
    ma, mb = a.mark(), b.mark()
    assert a.command("P2P_CONNECT %s pbc auth" % DEV1) == "OK\n"
    assert b.command("P2P_CONNECT %s pbc" % DEV0) == "OK\n"
    na = a.wait_event("P2P-GO-NEG-SUCCESS ", ma, timeout=60)
    nb = b.wait_event("P2P-GO-NEG-SUCCESS ", mb, timeout=60)
    roles = sorted(e.split("role=")[1].split()[0] for e in (na, nb))
    assert roles == ["GO", "client"], (na, nb)
    started = [s.wait_event("P2P-GROUP-STARTED ", m, timeout=90) for s, m in ((a, ma), (b, mb))]
    # Each group runs on the parent of the P2P device that negotiated it, and names the
    # owner's P2P device address.
    assert "P2P-GROUP-STARTED p2p-wlan0-0 " in started[0], started
    assert "P2P-GROUP-STARTED p2p-wlan1-0 " in started[1], started
    go_dev = DEV0 if " GO " in started[0] else DEV1
    assert all("go_dev_addr=" + go_dev in e for e in started), started
    # The client's enrollment ran on its parent; its P2P device interface saw it succeed.
    client, mark = (a, ma) if " client " in started[0] else (b, mb)
    client.wait_event("WPS-SUCCESS ", mark, timeout=5)
