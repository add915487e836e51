"""P2P groups on interfaces of their own, on nlsim's air: a radio that can run P2P beside
a station (tests/fixtures/radios/p2p-concurrent.conf and p2p-station.conf) runs each
group on a new P2P GO or P2P client interface ("p2p-wlan0-0", then "p2p-wlan0-1", ...)
that the supplicant asks the driver for; the group interface has a control socket of its
own and goes again with its group, leaving nothing behind: no interface in nlsim, no
control socket file. Our supplicant (tests/tools/peer_supplicant) runs on each radio; a
second instance is the legacy station that joins a group owner, and the P2P peer of a
negotiation. With "p2p_no_group_iface" the group stays on wlan0."""
import os
import re
import time

import pytest

from nlclient import NlSim
from peer_station import PeerStation, _Client
from test_p2p_connect import crosses, find_each_other, pairwise_keys, wait_until
from test_p2p_discovery import PY, elements, listen_on_channel_6, p2p_attributes, py_device_elements
from test_p2ps import pd_request, pd_response

WLAN0 = "02:00:00:00:01:00"
WLAN1 = "02:00:00:00:01:10"
IFTYPE_P2P_CLIENT, IFTYPE_P2P_GO = 8, 9
STARTED = re.compile(r'P2P-GROUP-STARTED (\S+) (GO|client) ssid="([^"]*)" freq=(\d+) (?:psk=([0-9a-f]{64})|'
                     r'passphrase="([^"]*)") go_dev_addr=([0-9a-f:]{17})')


@pytest.fixture
def air():
    if os.geteuid() != 0:
        pytest.skip("the air between two radios needs root for network namespaces")
    made = []

    def start(conf):
        sim = NlSim(conf)
        made.append(sim)
        return sim

    peers = []

    def peer(sim, ifname):
        p = PeerStation(sim.ns, sim.port, ifname, nlsim_root=sim.root)
        peers.append(p)
        assert p.command("SET device_name dev-" + ifname) == "OK\n"
        return p

    try:
        yield start, peer
    finally:
        for p in peers:
            p.stop()
        for s in made:
            s.close()


def ifaces(sim):
    """nlsim's interfaces: {name: {key: value}}."""
    return {l.split()[1]: dict(w.split("=", 1) for w in l.split()[2:] if "=" in w)
            for l in sim.state() if l.startswith("iface ")}


def group_socket(peer, name):
    return os.path.join(peer.root, "var", "wifi", name)


def group_client(peer, name, tag):
    path = group_socket(peer, name)
    wait_until("the control socket of " + name, lambda: os.path.exists(path))
    return _Client(os.path.join(peer.root, "tmp", tag), path)


def gone(sim, peer, name):
    """The group interface is gone everywhere: nlsim, the control socket file."""
    wait_until(name + " gone", lambda: name not in ifaces(sim) and not os.path.exists(group_socket(peer, name)))


def check_keys_and_data(sim, go_if, go_addr, cl_if, cl_addr):
    keys = wait_until("the pairwise keys of both sides",
                      lambda: (pairwise_keys(sim, go_if, cl_addr)[-1:] + pairwise_keys(sim, cl_if, go_addr)[-1:]
                               if pairwise_keys(sim, go_if, cl_addr) and pairwise_keys(sim, cl_if, go_addr)
                               else None), timeout=60)
    assert keys[0] == keys[1] and keys[0][1] == "000fac04", keys  # CCMP
    addr = {go_if: go_addr, cl_if: cl_addr}
    assert crosses(sim, cl_if, go_if, b"up", addr)
    assert crosses(sim, go_if, cl_if, b"dn", addr)


def test_group_owner_runs_on_a_group_interface_of_its_own(air):
    start, peer = air
    sim = start("p2p-concurrent.conf")
    go, sta = peer(sim, "wlan0"), peer(sim, "wlan1")
    m = go.mark()
    assert go.command("P2P_GROUP_ADD") == "OK\n"
    line = go.wait_event("P2P-GROUP-STARTED p2p-wlan0-0 GO ", m)
    g = STARTED.search(line)
    assert g and g.group(7) == WLAN0, line
    ssid, passphrase = g.group(3), g.group(6)
    # nlsim runs a P2P GO interface with an address of its own that beacons; wlan0 stays
    # the station it was.
    ifs = ifaces(sim)
    assert ifs["p2p-wlan0-0"]["type"] == str(IFTYPE_P2P_GO) and ifs["wlan0"]["type"] == "2", ifs
    go_addr = ifs["p2p-wlan0-0"]["mac"]
    assert go_addr not in (WLAN0, WLAN1), ifs
    assert go.status()["wpa_state"] != "COMPLETED"
    grp = group_client(go, "p2p-wlan0-0", "g0")
    gmon = group_client(go, "p2p-wlan0-0", "g0mon")
    try:
        assert gmon.request("ATTACH") == "OK\n"
        st = dict(l.split("=", 1) for l in grp.request("STATUS").splitlines() if "=" in l)
        assert st["mode"] == "P2P GO" and st["ssid"] == ssid and st["address"] == go_addr, st
        assert grp.request("P2P_GET_PASSPHRASE") == passphrase

        # A legacy station (the other supplicant, P2P unused) joins with the passphrase.
        nid = sta.command("ADD_NETWORK").strip()
        for key, value in (("ssid", '"%s"' % ssid), ("psk", '"%s"' % passphrase), ("key_mgmt", "WPA-PSK"),
                           ("proto", "RSN"), ("scan_freq", g.group(4))):
            assert sta.command("SET_NETWORK %s %s %s" % (nid, key, value)) == "OK\n", key
        ms = sta.mark()
        assert sta.command("SELECT_NETWORK " + nid) == "OK\n"
        sta.wait_event("CTRL-EVENT-CONNECTED - Connection to " + go_addr, ms)
        end = time.monotonic() + 30
        while not any("AP-STA-CONNECTED " + WLAN1 in e for e in gmon.events):
            assert time.monotonic() < end, gmon.events
            gmon.receive(end)
        check_keys_and_data(sim, "p2p-wlan0-0", go_addr, "wlan1", WLAN1)

        # Removed by name on wlan0: the event names it, and it goes from nlsim.
        m = go.mark()
        assert go.command("P2P_GROUP_REMOVE p2p-wlan0-0") == "OK\n"
        assert go.wait_event("P2P-GROUP-REMOVED p2p-wlan0-0 ", m).endswith(
            "P2P-GROUP-REMOVED p2p-wlan0-0 GO reason=REQUESTED")
        gone(sim, go, "p2p-wlan0-0")
    finally:
        grp.close()
        gmon.close()
    assert go.command("P2P_GROUP_REMOVE p2p-wlan0-0") == "FAIL\n"

    # The counter only grows: the next group is p2p-wlan0-1, and removing it through its
    # own control socket is answered before it goes.
    m = go.mark()
    assert go.command("P2P_GROUP_ADD") == "OK\n"
    go.wait_event("P2P-GROUP-STARTED p2p-wlan0-1 GO ", m)
    assert ifaces(sim)["p2p-wlan0-1"]["type"] == str(IFTYPE_P2P_GO)
    own = group_client(go, "p2p-wlan0-1", "g1")
    try:
        assert own.request("P2P_GROUP_REMOVE p2p-wlan0-1") == "OK\n"
    finally:
        own.close()
    assert go.wait_event("P2P-GROUP-REMOVED p2p-wlan0-1 ", m).endswith("GO reason=REQUESTED")
    gone(sim, go, "p2p-wlan0-1")
    assert set(ifaces(sim)) == {"wlan0", "wlan1"}


def test_setting_no_group_iface_keeps_the_group_on_wlan0(air):
    start, peer = air
    sim = start("p2p-concurrent.conf")
    go = peer(sim, "wlan0")
    assert go.command("SET p2p_no_group_iface 1") == "OK\n"
    m = go.mark()
    assert go.command("P2P_GROUP_ADD") == "OK\n"
    go.wait_event("P2P-GROUP-STARTED wlan0 GO ", m)
    assert set(ifaces(sim)) == {"wlan0", "wlan1"}
    assert ifaces(sim)["wlan0"]["type"] == str(IFTYPE_P2P_GO)
    m = go.mark()
    assert go.command("P2P_GROUP_REMOVE wlan0") == "OK\n"
    go.wait_event("P2P-GROUP-REMOVED wlan0 GO reason=REQUESTED", m)


def negotiate(a, b, auth, connect):
    """wlan0 (a) authorises wlan1 (b), which starts the negotiation: the marks of both."""
    find_each_other(a, b)
    # The authorising side waits on its listen channel for the peer's request.
    assert a.command("P2P_STOP_FIND") == "OK\n"
    assert a.command("P2P_LISTEN") == "OK\n"
    ma, mb = a.mark(), b.mark()
    assert a.command("P2P_CONNECT %s %s" % (WLAN1, auth)) == "OK\n"
    assert b.command("P2P_CONNECT %s %s" % (WLAN0, connect)) == "OK\n"
    return ma, mb


def test_negotiated_group_runs_on_group_interfaces_of_both_sides(air):
    """wlan0 wants to own the group (intent 15): its owner interface p2p-wlan0-0 and the
    client interface p2p-wlan1-0 of the other side hold the same pairwise key in nlsim's
    key trace and pass frames; the owner's removal ends the client's group too."""
    start, peer = air
    sim = start("p2p-station.conf")
    a, b = peer(sim, "wlan0"), peer(sim, "wlan1")
    ma, mb = negotiate(a, b, "pbc auth go_intent=15", "pbc go_intent=0")
    a.wait_event("P2P-GO-NEG-SUCCESS role=GO", ma, timeout=60)
    b.wait_event("P2P-GO-NEG-SUCCESS role=client", mb, timeout=60)
    go_line = a.wait_event("P2P-GROUP-STARTED p2p-wlan0-0 GO ", ma, timeout=90)
    cl_line = b.wait_event("P2P-GROUP-STARTED p2p-wlan1-0 client ", mb, timeout=90)
    assert STARTED.search(go_line).group(3) == STARTED.search(cl_line).group(3), (go_line, cl_line)
    ifs = ifaces(sim)
    assert ifs["p2p-wlan1-0"]["type"] == str(IFTYPE_P2P_CLIENT), ifs
    assert ifs["p2p-wlan0-0"]["type"] == str(IFTYPE_P2P_GO), ifs
    assert ifs["wlan0"]["type"] == ifs["wlan1"]["type"] == "2", ifs
    go_addr, cl_addr = ifs["p2p-wlan0-0"]["mac"], ifs["p2p-wlan1-0"]["mac"]
    assert ifs["p2p-wlan1-0"]["bssid"] == go_addr, ifs
    check_keys_and_data(sim, "p2p-wlan0-0", go_addr, "p2p-wlan1-0", cl_addr)
    mb = b.mark()
    assert a.command("P2P_GROUP_REMOVE p2p-wlan0-0") == "OK\n"
    b.wait_event("P2P-GROUP-REMOVED p2p-wlan1-0 client reason=GO_ENDING_SESSION", mb)
    gone(sim, a, "p2p-wlan0-0")
    gone(sim, b, "p2p-wlan1-0")


def test_failed_formation_leaves_no_group_interface_behind(air):
    """The client side enters a PIN that the owner never shows: its enrollment fails,
    the formation fails, and its group interface goes with it; the owner's formation
    times out and its interface goes too. Nothing stays: no nlsim interface, no control
    socket file, no timer that would still fire (the supplicants run on under ASan)."""
    start, peer = air
    sim = start("p2p-station.conf")
    a, b = peer(sim, "wlan0"), peer(sim, "wlan1")
    ma, mb = negotiate(a, b, "12345670 display auth go_intent=15", "11112222 go_intent=0")
    b.wait_event("P2P-GO-NEG-SUCCESS role=client", mb, timeout=60)
    wait_until("the client group interface", lambda: "p2p-wlan1-0" in ifaces(sim))
    b.wait_event("P2P-GROUP-FORMATION-FAILURE", mb, timeout=90)
    b.wait_event("P2P-GROUP-REMOVED p2p-wlan1-0 client reason=FORMATION_FAILED", mb, timeout=30)
    a.wait_event("P2P-GROUP-FORMATION-FAILURE", ma, timeout=90)
    gone(sim, b, "p2p-wlan1-0")
    gone(sim, a, "p2p-wlan0-0")
    assert set(ifaces(sim)) == {"wlan0", "wlan1"}
    # Both supplicants run on and form the next group on fresh interfaces.
    assert b.command("PING") == "PONG\n" and a.command("PING") == "PONG\n"
    m = b.mark()
    assert b.command("P2P_GROUP_ADD") == "OK\n"
    b.wait_event("P2P-GROUP-STARTED p2p-wlan1-1 GO ", m)


def test_group_interface_takes_the_scan_settings_of_its_p2p_device(air):
    """The group interface starts with the scan settings of the interface that made it;
    a text setting of its own stays (it has none here, so all are taken)."""
    start, peer = air
    sim = start("p2p-concurrent.conf")
    go = peer(sim, "wlan0")
    settings = {"scan_cur_freq": "1", "passive_scan": "1", "filter_ssids": "1", "autoscan": "periodic:30",
                "sched_scan_plans": "10:3 60"}
    for key, value in settings.items():
        assert go.command("SET %s %s" % (key, value)) == "OK\n", key
    m = go.mark()
    assert go.command("P2P_GROUP_ADD") == "OK\n"
    go.wait_event("P2P-GROUP-STARTED p2p-wlan0-0 GO ", m)
    grp = group_client(go, "p2p-wlan0-0", "g0")
    try:
        got = {key: grp.request("GET " + key) for key in settings}
        assert got == settings, got
        assert grp.request("P2P_GROUP_REMOVE p2p-wlan0-0") == "OK\n"
    finally:
        grp.close()
    gone(sim, go, "p2p-wlan0-0")


def test_p2ps_group_owner_names_the_group_interface_it_will_run_on(air):
    """An advertisement that accepts on its own, asked for by nlsim's scripted seeker that
    wants to be the client: the advertiser owns the new group. Its radio runs groups on
    interfaces of their own, so its answer names the address of a group interface made
    for it, the result names that interface, and the group starts there."""
    start, peer = air
    sim = start("p2p-station.conf")
    sim.ok("p2p add py mac=%s freq=2437 ies=%s answer=0" % (PY, py_device_elements().hex()))
    a = peer(sim, "wlan0")
    assert a.command("P2P_SERVICE_ADD asp 1 1a2b 1 1108 org.example.print") == "OK\n"
    listen_on_channel_6(a, "asp-wlan0")
    m = a.mark()
    f = pd_response(sim, pd_request(0x1A2B, 0x78, 0x1000, 6), 6)
    attrs = p2p_attributes(elements(f[32:]))
    assert attrs[0] == b"\x00" and attrs[23] == b"\x04", attrs  # accepted, this side owns the group
    done = a.wait_event("P2PS-PROV-DONE " + PY, m, timeout=30)
    assert " conncap=4 " in done and " go=p2p-wlan0-0 " in done, done
    made = ifaces(sim)
    assert made["p2p-wlan0-0"]["type"] == str(IFTYPE_P2P_GO), made
    # The Intended P2P Interface Address (9) is the group interface's, not wlan0's.
    assert attrs[9].hex(":") == made["p2p-wlan0-0"]["mac"] != WLAN0, attrs
    a.wait_event("P2P-GROUP-STARTED p2p-wlan0-0 GO ", m, timeout=60)
