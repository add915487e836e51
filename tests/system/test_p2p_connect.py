"""Wi-Fi Direct connections on nlsim's air (tests/fixtures/radios/p2p-station.conf)
between two instances of our supplicant (tests/tools/peer_supplicant on wlan0 and
wlan1): a negotiation that forms a group (push button and PIN), a client that joins a
running group owner, a join whose owner is not there, and the replies of P2P_CONNECT.
Each formed group is checked from outside: both sides installed the same pairwise key in
nlsim's key trace, and Ethernet frames cross between the two TAPs. A client group ends
with its owner: at once when the owner ends it, after the idle time when it goes
silent."""
import hashlib
import os
import re
import socket
import time

import pytest

from nlclient import NlSim, _in_netns, mac
from peer_station import PeerStation, _Client

CONF = "p2p-station.conf"
WLAN0 = "02:00:00:00:01:00"
WLAN1 = "02:00:00:00:01:10"
ADDR = {"wlan0": WLAN0, "wlan1": WLAN1}
STARTED = re.compile(r'P2P-GROUP-STARTED (\S+) (GO|client) ssid="([^"]*)" freq=(\d+) (?:psk=([0-9a-f]{64})|'
                     r'passphrase="([^"]*)") go_dev_addr=([0-9a-f:]{17})')


@pytest.fixture
def air():
    if os.geteuid() != 0:
        pytest.skip("the air between two radios needs root for network namespaces")
    sim = NlSim(CONF)
    peers = []

    def start(ifname):
        p = PeerStation(sim.ns, sim.port, ifname, nlsim_root=sim.root)
        peers.append(p)
        assert p.command("SET device_name dev-" + ifname) == "OK\n"
        return p

    try:
        yield sim, start
    finally:
        for p in peers:
            p.stop()
        sim.close()


def find_each_other(a, b):
    ma, mb = a.mark(), b.mark()
    assert a.command("P2P_FIND") == "OK\n"
    assert b.command("P2P_FIND") == "OK\n"
    a.wait_event("P2P-DEVICE-FOUND " + ADDR[b.ifname], ma, timeout=90)
    b.wait_event("P2P-DEVICE-FOUND " + ADDR[a.ifname], mb, timeout=90)


def wps_checksum_ok(pin):
    digits = [int(c) for c in pin]
    total = 3 * (digits[0] + digits[2] + digits[4] + digits[6]) + digits[1] + digits[3] + digits[5] + digits[7]
    return total % 10 == 0


def pairwise_keys(sim, ifname, peer):
    """(hash, cipher) of the pairwise keys the interface installed for the peer."""
    out = []
    for line in sim.ok("keys"):
        words = dict(w.split("=", 1) for w in line.split()[2:] if "=" in w)
        if (line.split()[1] == "NEW_KEY" and words.get("if") == ifname and words.get("pairwise") == "1"
                and words.get("mac") == peer and words.get("err") == "0"):
            out.append((words.get("hash"), words.get("cipher")))
    return out


def wait_until(what, fn, timeout=60):
    end = time.monotonic() + timeout
    while True:
        got = fn()
        if got:
            return got
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.2)


def crosses(sim, frm, to, tag, addr=None):
    """A test frame from one TAP to the other, then an EAPOL marker (which always
    passes): True when the test frame arrived before the marker. addr maps the TAPs to
    their addresses (the radios' interfaces by default)."""
    addr = addr or ADDR
    for dev in (frm, to):
        sim.plain("ip", "link", "set", dev, "up")

    def open_on(dev):
        s = _in_netns(sim.ns, lambda: socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3)))
        s.bind((dev, 3))
        s.settimeout(10)
        return s

    a, b = open_on(frm), open_on(to)
    try:
        dst, src = mac(addr[to]), mac(addr[frm])
        a.send(dst + src + b"\x88\xb5" + tag + bytes(40))
        a.send(dst + src + b"\x88\x8e" + b"\x02\x00\x00\x04mark" + tag + bytes(40))
        got = False
        while True:
            f = b.recv(4096)
            if f[12:14] == b"\x88\xb5" and f[14:14 + len(tag)] == tag and f[6:12] == src:
                got = True
            if f[12:14] == b"\x88\x8e" and f[18:22] == b"mark" and f[22:22 + len(tag)] == tag:
                return got
    finally:
        a.close()
        b.close()


def group_of(p):
    """The first group interface of a supplicant's radio, which its groups run on here."""
    return "p2p-%s-0" % p.ifname


def iface_addrs(sim):
    """{interface: address} as nlsim has them."""
    return {l.split()[1]: l.split(" mac=")[1].split()[0] for l in sim.ok("state") if l.startswith("iface ")}


def check_group_runs(sim, go, client, go_line, client_line):
    """Both reports name the same group, each run on a group interface of its side's
    radio; both group interfaces hold the same pairwise key; frames cross both ways."""
    g, c = STARTED.search(go_line), STARTED.search(client_line)
    assert g and c, (go_line, client_line)
    assert (g.group(1), g.group(2)) == (group_of(go), "GO"), go_line
    assert (c.group(1), c.group(2)) == (group_of(client), "client"), client_line
    ssid = g.group(3)
    assert ssid == c.group(3) and ssid.startswith("DIRECT-"), (go_line, client_line)
    # The owner reports its passphrase; its registrar handed the client the PSK derived
    # from it (IEEE 802.11 PBKDF2 over the SSID), or the passphrase itself.
    passphrase = g.group(6)
    assert passphrase, go_line
    if c.group(5):
        assert c.group(5) == hashlib.pbkdf2_hmac("sha1", passphrase.encode(), ssid.encode(), 4096, 32).hex(), \
            (go_line, client_line)
    else:
        assert c.group(6) == passphrase, (go_line, client_line)
    assert g.group(7) == c.group(7) == ADDR[go.ifname], (go_line, client_line)
    gi, ci = group_of(go), group_of(client)
    addr = iface_addrs(sim)
    keys = wait_until("the pairwise keys of both sides",
                      lambda: (pairwise_keys(sim, gi, addr[ci])[-1:] + pairwise_keys(sim, ci, addr[gi])[-1:]
                               if pairwise_keys(sim, gi, addr[ci]) and pairwise_keys(sim, ci, addr[gi]) else None))
    assert keys[0] == keys[1] and keys[0][1] == "000fac04", keys  # CCMP
    assert crosses(sim, ci, gi, b"up", addr)
    assert crosses(sim, gi, ci, b"dn", addr)


@pytest.mark.parametrize("method", ["pbc", "pin"])
def test_negotiation_forms_a_group_with_one_owner_and_one_client(air, method):
    sim, start = air
    a, b = start("wlan0"), start("wlan1")
    find_each_other(a, b)
    # The authorising side waits on its listen channel rather than searching on, so that
    # the peer's request finds it there at once even on a loaded machine.
    assert a.command("P2P_STOP_FIND") == "OK\n"
    assert a.command("P2P_LISTEN") == "OK\n"
    ma, mb = a.mark(), b.mark()
    if method == "pbc":
        # One side authorises the peer, the other starts the negotiation.
        assert a.command("P2P_CONNECT %s pbc auth" % WLAN1) == "OK\n"
        assert b.command("P2P_CONNECT %s pbc" % WLAN0) == "OK\n"
    else:
        # The authorising side shows a PIN it draws, the other enters it.
        pin = a.command("P2P_CONNECT %s pin auth" % WLAN1)
        assert re.fullmatch(r"\d{8}", pin) and wps_checksum_ok(pin), pin
        assert b.command("P2P_CONNECT %s %s" % (WLAN0, pin)) == "OK\n"
    na = a.wait_event("P2P-GO-NEG-SUCCESS ", ma, timeout=60)
    nb = b.wait_event("P2P-GO-NEG-SUCCESS ", mb, timeout=60)
    roles = {a: re.search(r"role=(\S+)", na).group(1), b: re.search(r"role=(\S+)", nb).group(1)}
    assert sorted(roles.values()) == ["GO", "client"], (na, nb)
    go = a if roles[a] == "GO" else b
    client = b if go is a else a
    assert "peer_dev=" + ADDR[client.ifname] in (na if go is a else nb)
    assert ("wps_method=PBC" in na) == (method == "pbc"), na
    for s, m in ((a, ma), (b, mb)):
        s.wait_event("P2P-GROUP-FORMATION-SUCCESS ", m, timeout=90)
    go_line = go.wait_event("P2P-GROUP-STARTED %s GO" % group_of(go), ma if go is a else mb, timeout=90)
    client_line = client.wait_event("P2P-GROUP-STARTED %s client" % group_of(client), ma if client is a else mb,
                                    timeout=90)
    check_group_runs(sim, go, client, go_line, client_line)
    # The owner lets other clients in now: its group runs without the formation limits.
    assert not any("P2P-GROUP-FORMATION-FAILURE" in e for e in go.mon.events + client.mon.events)

    mc = client.mark()
    if method == "pbc":
        # The owner ends its group: its deauthentication ends the client's group too.
        assert go.command("P2P_GROUP_REMOVE " + group_of(go)) == "OK\n"
        client.wait_event("P2P-GROUP-REMOVED %s client reason=GO_ENDING_SESSION" % group_of(client), mc)
    else:
        # The owner goes silent: the client's group ends after the idle time.
        sim.plain("ip", "link", "set", group_of(go), "down")
        client.wait_event("P2P-GROUP-REMOVED %s client reason=IDLE" % group_of(client), mc, timeout=60)
    # Its group interface goes with the group.
    wait_until("the client's group interface gone", lambda: group_of(client) not in iface_addrs(sim))


@pytest.mark.parametrize("button", ["any", "device"])
def test_client_joins_a_running_group_owner_by_push_button(air, button):
    """The owner presses its button for any enrollee, or for the joining device alone (its
    device address comes with the P2P element of the client's association request)."""
    sim, start = air
    a, b = start("wlan0"), start("wlan1")
    ma = a.mark()
    assert a.command("P2P_GROUP_ADD") == "OK\n"
    go_line = a.wait_event("P2P-GROUP-STARTED p2p-wlan0-0 GO", ma, timeout=60)
    # The owner's AP, its WPS and its stations are those of its group interface.
    grp = _Client(os.path.join(a.root, "tmp", "grp"), os.path.join(a.root, "var", "wifi", "p2p-wlan0-0"))
    gmon = _Client(os.path.join(a.root, "tmp", "gmon"), os.path.join(a.root, "var", "wifi", "p2p-wlan0-0"))
    try:
        assert gmon.request("ATTACH") == "OK\n"
        # The joining side finds the owner's device through its group's probe responses.
        mb = b.mark()
        assert b.command("P2P_FIND") == "OK\n"
        b.wait_event("P2P-DEVICE-FOUND " + WLAN0, mb, timeout=90)
        ma, mb = a.mark(), b.mark()
        assert b.command("P2P_CONNECT %s pbc join" % WLAN0) == "OK\n"
        # The owner hears the join's provision discovery and presses its button for it.
        a.wait_event("P2P-PROV-DISC-PBC-REQ " + WLAN1, ma, timeout=60)
        assert grp.request("WPS_PBC" if button == "any" else "WPS_PBC p2p_dev_addr=" + WLAN1) == "OK\n"
        b.wait_event("P2P-GROUP-FORMATION-SUCCESS ", mb, timeout=90)
        client_line = b.wait_event("P2P-GROUP-STARTED p2p-wlan1-0 client", mb, timeout=90)
        client_addr = iface_addrs(sim)["p2p-wlan1-0"]
        wait_until("the client's AP-STA-CONNECTED",
                   lambda: gmon.receive(time.monotonic() + 1) or
                   any("AP-STA-CONNECTED " + client_addr in e for e in gmon.events))
        check_group_runs(sim, a, b, go_line, client_line)
        # The client leaves; the owner's group goes on without it.
        ma, mb = a.mark(), b.mark()
        start_ev = len(gmon.events)
        assert b.command("P2P_GROUP_REMOVE p2p-wlan1-0") == "OK\n"
        b.wait_event("P2P-GROUP-REMOVED p2p-wlan1-0 client reason=REQUESTED", mb)
        wait_until("the client's AP-STA-DISCONNECTED",
                   lambda: gmon.receive(time.monotonic() + 1) or
                   any("AP-STA-DISCONNECTED " + client_addr in e for e in gmon.events[start_ev:]))
        # The client's group interface goes; wlan1 stayed a station all along.
        wait_until("p2p-wlan1-0 gone", lambda: "p2p-wlan1-0" not in iface_addrs(sim))
        assert any(l.startswith("iface wlan1 ") and " type=2 " in l for l in sim.ok("state"))
        assert grp.request("P2P_GET_PASSPHRASE") != "FAIL\n"
    finally:
        grp.close()
        gmon.close()


def test_join_without_its_group_owner_scans_eleven_times_then_fails(air):
    sim, start = air
    b = start("wlan1")
    gone = "02:00:00:00:cc:99"
    sim.ok("scans clear")
    mb = b.mark()
    assert b.command("P2P_CONNECT %s pbc join" % gone) == "OK\n"
    b.wait_event("P2P-GROUP-FORMATION-FAILURE ", mb, timeout=60)
    # Each attempt probes for P2P groups ("DIRECT-") with the P2P and WPS elements and
    # no CCK rates; the first and ten more, a second apart.
    joins = [l for l in sim.ok("scans") if " trigger wlan1 " in l and " ssids=4449524543542d " in l]
    assert len(joins) == 11, joins
    for line in joins:
        ie = line.rsplit("ie=", 1)[1].split()[0]
        assert "506f9a09" in ie and "0050f204" in ie, line
    time.sleep(2)
    assert len([l for l in sim.ok("scans") if " trigger wlan1 " in l and " ssids=4449524543542d " in l]) == 11
    assert not any("P2P-GROUP-STARTED" in e for e in b.mon.events[mb:])


def test_connect_answers_a_drawn_pin_and_refuses_a_frequency_outside_the_channel_lists(air):
    sim, start = air
    a, b = start("wlan0"), start("wlan1")
    find_each_other(a, b)
    # The peer waits on its listen channel rather than searching on, so that the request
    # finds it there at once even on a loaded machine.
    assert b.command("P2P_STOP_FIND") == "OK\n"
    assert b.command("P2P_LISTEN") == "OK\n"
    mb = b.mark()
    # Without a PIN of its own the side that shows one draws it: eight digits with the
    # WPS checksum. The peer hears a negotiation from a device that will display.
    pin = a.command("P2P_CONNECT %s pin" % WLAN1)
    assert re.fullmatch(r"\d{8}", pin) and wps_checksum_ok(pin), pin
    req = b.wait_event("P2P-GO-NEG-REQUEST " + WLAN0, mb, timeout=60)
    assert " dev_passwd_id=5 " in req, req
    assert a.command("P2P_CANCEL") == "OK\n"
    assert a.command("P2P_CONNECT %s pin display" % WLAN1) != "FAIL\n"
    assert a.command("P2P_CANCEL") == "OK\n"
    # 5500 MHz is a radar channel of this radio, 2484 no channel of the lists at all.
    for freq in (5500, 2484):
        assert a.command("P2P_CONNECT %s pbc freq=%d" % (WLAN1, freq)) == "FAIL-CHANNEL-UNSUPPORTED\n"
    assert a.command("P2P_CONNECT %s 1234567" % WLAN1) == "FAIL-INVALID-PIN\n"
    assert a.command("P2P_CONNECT 02:00:00:00:01 pbc") == "FAIL\n"
