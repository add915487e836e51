"""Persistent Wi-Fi Direct groups between two instances of our supplicant on nlsim's air
(tests/fixtures/radios/p2p-station.conf; tests/tools/peer_supplicant on wlan0 and wlan1).
A group formed with "persistent" is kept by both as a stored network block
("[P2P-PERSISTENT]" in LIST_NETWORKS) after the group is removed; "P2P_INVITE
persistent=<id>" re-forms it from either side with the stored credentials and no new WPS
run, data passes again, and "P2P_REMOVE_CLIENT" sends the client away. An invitation to
a group the peer does not know is answered with status 8, one the peer did not expect
with status 1; an owner whose re-invited client never comes ends the group after its wait,
and a client with a PSK of its own comes back with it."""
import hashlib
import os
import re
import time

from peer_station import _Client
from test_p2p_connect import (WLAN0, WLAN1, air, crosses, find_each_other,  # noqa: F401 (fixture)
                              iface_addrs, pairwise_keys, wait_until)

STARTED = re.compile(r'P2P-GROUP-STARTED (\S+) (GO|client) ssid="([^"]*)" freq=(\d+) (.*)go_dev_addr=([0-9a-f:]{17})'
                     r"( \[PERSISTENT\])?")


def started(station, mark, timeout=60):
    m = STARTED.search(station.wait_event("P2P-GROUP-STARTED ", mark, timeout=timeout))
    assert m, station.mon.events[mark:]
    return m


def persistent_entries(station):
    """LIST_NETWORKS rows of stored persistent groups: (id, ssid, bssid)."""
    rows = [l.split("\t") for l in station.command("LIST_NETWORKS").splitlines()[1:]]
    return [(int(r[0]), r[1], r[2]) for r in rows if "[P2P-PERSISTENT]" in r[3]]


def data_passes(sim, go, client, tag):
    """Both sides hold the same pairwise key, and frames cross between the two group
    interfaces both ways."""
    # The latest key of each side: the client reports its group started once it installed
    # its key, the owner installs its own on message 4/4, which may come later, and until
    # then its latest key in the trace is that of an earlier run of the group.
    seen = []
    addr = iface_addrs(sim)

    def latest_equal():
        seen[:] = [pairwise_keys(sim, go, addr[client])[-1:], pairwise_keys(sim, client, addr[go])[-1:]]
        return seen[0] and seen[0] == seen[1]

    try:
        wait_until("the same pairwise key on both sides", latest_equal, timeout=30)
    except AssertionError as e:
        raise AssertionError("%s: %r" % (e, seen)) from None
    return crosses(sim, client, go, tag + b"up", addr) and crosses(sim, go, client, tag + b"dn", addr)


def no_wps_since(station, mark):
    """No negotiation and no WPS exchange: no EAP, no credential, no registration."""
    words = ("CTRL-EVENT-EAP-STARTED", "CTRL-EVENT-EAP-METHOD", "WPS-SUCCESS", "WPS-CRED-RECEIVED",
             "WPS-REG-SUCCESS", "P2P-GO-NEG-")
    runs = [e for e in station.mon.events[mark:] if any(w in e for w in words)]
    assert not runs, runs


def form_persistent_group(sim, a, b):
    """a authorises b and owns the group (intent 15), b starts the negotiation and joins
    it; both by push button. Returns the two STARTED matches."""
    find_each_other(a, b)
    # The authorising side waits on its listen channel rather than searching on, so that
    # the peer's request finds it there even on a loaded machine.
    assert a.command("P2P_STOP_FIND") == "OK\n"
    assert a.command("P2P_LISTEN") == "OK\n"
    ma, mb = a.mark(), b.mark()
    assert a.command("P2P_CONNECT %s pbc persistent auth go_intent=15" % WLAN1) == "OK\n"
    assert b.command("P2P_CONNECT %s pbc persistent go_intent=0" % WLAN0) == "OK\n"
    ga, gb = started(a, ma, 90), started(b, mb, 90)
    assert re.fullmatch(r"p2p-wlan0-\d+", ga.group(1)) and ga.group(2) == "GO" and ga.group(7), ga.group(0)
    assert re.fullmatch(r"p2p-wlan1-\d+", gb.group(1)) and gb.group(2) == "client" and gb.group(7), gb.group(0)
    assert ga.group(6) == gb.group(6) == WLAN0
    assert ga.group(3) == gb.group(3)
    return ga, gb


def remove_groups(a, b, ga, gb):
    """The owner a ends its group ga; its deauthentication ends b's client group gb too."""
    ma, mb = a.mark(), b.mark()
    assert a.command("P2P_GROUP_REMOVE " + ga.group(1)) == "OK\n"
    a.wait_event("P2P-GROUP-REMOVED %s GO reason=REQUESTED" % ga.group(1), ma)
    b.wait_event("P2P-GROUP-REMOVED %s client reason=GO_ENDING_SESSION" % gb.group(1), mb)


def test_persistent_group_is_kept_reinvoked_from_both_sides_and_its_client_removed(air):
    sim, start = air
    a, b = start("wlan0"), start("wlan1")
    ga, gb = form_persistent_group(sim, a, b)
    ssid = ga.group(3)
    assert data_passes(sim, ga.group(1), gb.group(1), b"formed")

    # Both keep the group: the owner under its own address, the client under the owner's.
    [(ida, ssid_a, bssid_a)] = persistent_entries(a)
    [(idb, ssid_b, bssid_b)] = persistent_entries(b)
    assert ssid_a == ssid_b == ssid and bssid_a == bssid_b == WLAN0
    assert a.command("GET_NETWORK %d mode" % ida) == "3"
    assert b.command("GET_NETWORK %d mode" % idb) == "0"
    assert a.command("GET_NETWORK %d p2p_client_list" % ida) == WLAN1
    # The peer listing names the group shared with the peer.
    assert "\npersistent=%d\n" % ida in a.command("P2P_PEER " + WLAN1)
    assert "\npersistent=%d\n" % idb in b.command("P2P_PEER " + WLAN0)

    remove_groups(a, b, ga, gb)
    assert persistent_entries(a) == [(ida, ssid, WLAN0)] and persistent_entries(b) == [(idb, ssid, WLAN0)]

    # The owner invites the client back; the client lets stored groups in.
    assert b.command("SET persistent_reconnect 1") == "OK\n"
    assert b.command("P2P_LISTEN 60") == "OK\n"
    ma, mb = a.mark(), b.mark()
    assert a.command("P2P_INVITE persistent=%d peer=%s" % (ida, WLAN1)) == "OK\n"
    # The owner's group interface is made as the invitation starts (the request names
    # its address as the group's), before any answer: the group then runs on it.
    made = iface_addrs(sim)
    assert "p2p-wlan0-1" in made, made
    result = a.wait_event("P2P-INVITATION-RESULT ", ma, timeout=60)
    assert result.startswith("<3>P2P-INVITATION-RESULT status=0 "), result
    accepted = b.wait_event("P2P-INVITATION-ACCEPTED ", mb, timeout=60)
    assert accepted == "<3>P2P-INVITATION-ACCEPTED sa=%s persistent=%d" % (WLAN0, idb), accepted
    ga, gb = started(a, ma), started(b, mb)
    # The group interface counters only grow: the re-formed group runs on the next ones.
    assert (ga.group(1), ga.group(2), ga.group(3)) == ("p2p-wlan0-1", "GO", ssid) and ga.group(7)
    assert iface_addrs(sim)["p2p-wlan0-1"] == made["p2p-wlan0-1"]
    assert (gb.group(1), gb.group(2), gb.group(3)) == ("p2p-wlan1-1", "client", ssid) and gb.group(7)
    assert data_passes(sim, ga.group(1), gb.group(1), b"reinvoked")
    no_wps_since(a, ma)
    no_wps_since(b, mb)
    # Re-forming kept one entry each.
    assert [e[0] for e in persistent_entries(a)] == [ida] and [e[0] for e in persistent_entries(b)] == [idb]

    # Now the client asks the owner, which lets stored groups in too.
    remove_groups(a, b, ga, gb)
    assert a.command("SET persistent_reconnect 1") == "OK\n"
    assert a.command("P2P_LISTEN 60") == "OK\n"
    ma, mb = a.mark(), b.mark()
    assert b.command("P2P_INVITE persistent=%d" % idb) == "OK\n"
    result = b.wait_event("P2P-INVITATION-RESULT ", mb, timeout=60)
    accepted = a.wait_event("P2P-INVITATION-ACCEPTED ", ma, timeout=60)
    assert re.fullmatch(r"<3>P2P-INVITATION-ACCEPTED sa=%s persistent=%d freq=\d+" % (WLAN1, ida), accepted), accepted
    ga, gb = started(a, ma), started(b, mb)
    assert (ga.group(1), ga.group(2), gb.group(2)) == ("p2p-wlan0-2", "GO", "client"), (ga.group(0), gb.group(0))
    # The owner's answer named the address of the group interface the group runs on.
    assert result == "<3>P2P-INVITATION-RESULT status=0 " + iface_addrs(sim)["p2p-wlan0-2"], result
    assert data_passes(sim, ga.group(1), gb.group(1), b"again")
    no_wps_since(a, ma)
    no_wps_since(b, mb)

    # The owner sends its client away and forgets it.
    ma, mb = a.mark(), b.mark()
    assert a.command("P2P_REMOVE_CLIENT " + WLAN1) == "OK\n"
    # The owner's station events name the client's group interface and its device.
    gone = a.wait_event("AP-STA-DISCONNECTED ", ma, timeout=30)
    assert gone.endswith(" p2p_dev_addr=" + WLAN1), gone
    b.wait_event("P2P-GROUP-REMOVED %s client reason=GO_ENDING_SESSION" % gb.group(1), mb, timeout=30)
    assert a.command("GET_NETWORK %d p2p_client_list" % ida) == "FAIL\n"


def test_invitation_the_peer_did_not_expect_or_does_not_know(air):
    sim, start = air
    a, b = start("wlan0"), start("wlan1")
    # A persistent group of a's own that b never joined.
    m = a.mark()
    assert a.command("P2P_GROUP_ADD persistent") == "OK\n"
    g = started(a, m)
    ssid = g.group(3)
    assert a.command("P2P_GROUP_REMOVE " + g.group(1)) == "OK\n"
    [(ida, _, bssid)] = persistent_entries(a)
    assert bssid == WLAN0
    # b goes on searching, and so listening between its scans, for the rest of the test.
    find_each_other(a, b)

    # Not asked for and persistent_reconnect off: b reports the invitation, a hears 1.
    ma, mb = a.mark(), b.mark()
    assert a.command("P2P_INVITE persistent=%d peer=%s" % (ida, WLAN1)) == "OK\n"
    result = a.wait_event("P2P-INVITATION-RESULT ", ma, timeout=60)
    assert result.startswith("<3>P2P-INVITATION-RESULT status=1 "), result
    received = b.wait_event("P2P-INVITATION-RECEIVED ", mb, timeout=60)
    assert received.startswith("<3>P2P-INVITATION-RECEIVED sa=%s go_dev_addr=%s " % (WLAN0, WLAN0)), received
    assert received.endswith(" unknown-network"), received

    # Letting stored groups in does not help with a group b does not know: 8.
    assert b.command("SET persistent_reconnect 1") == "OK\n"
    ma, mb = a.mark(), b.mark()
    assert a.command("P2P_INVITE persistent=%d peer=%s" % (ida, WLAN1)) == "OK\n"
    result = a.wait_event("P2P-INVITATION-RESULT ", ma, timeout=60)
    assert result.startswith("<3>P2P-INVITATION-RESULT status=8 "), result
    assert not [e for e in b.mon.events[mb:] if "P2P-INVITATION-" in e or "P2P-GROUP-STARTED" in e]
    # No group follows either refusal: the owner's group interfaces made for them are gone.
    wait_until("no group interface left", lambda: set(iface_addrs(sim)) == {"wlan0", "wlan1"})
    assert persistent_entries(b) == []
    assert persistent_entries(a) == [(ida, ssid, WLAN0)]


def test_reinvoked_owner_whose_client_never_comes_ends_after_its_wait(air):
    """The client accepts, but its stored key no longer fits: after its second failed
    4-way handshake in a row with the group it names its stored entry and leaves, and the
    owner gives up after its 15 s wait for the first client, as a failed formation."""
    sim, start = air
    a, b = start("wlan0"), start("wlan1")
    ga, gb = form_persistent_group(sim, a, b)
    [(ida, _, _)] = persistent_entries(a)
    [(idb, _, _)] = persistent_entries(b)
    remove_groups(a, b, ga, gb)
    assert b.command('SET_NETWORK %d psk "not-the-groups-key"' % idb) == "OK\n"
    assert b.command("SET persistent_reconnect 1") == "OK\n"
    assert b.command("P2P_LISTEN 60") == "OK\n"
    ma, mb = a.mark(), b.mark()
    assert a.command("P2P_INVITE persistent=%d peer=%s" % (ida, WLAN1)) == "OK\n"
    assert a.wait_event("P2P-INVITATION-RESULT ", ma).startswith("<3>P2P-INVITATION-RESULT status=0 ")
    # The client group's own events go to the control socket of its group interface: a
    # monitor attaches there as soon as it is up (the GO's retries give the handshakes
    # seconds before they fail), and keeps what it heard after the interface is gone.
    path = os.path.join(b.root, "var", "wifi", "p2p-wlan1-1")
    wait_until("the client group's control socket", lambda: os.path.exists(path), timeout=60)
    gmon = _Client(os.path.join(b.root, "tmp", "gmon"), path)
    try:
        assert gmon.request("ATTACH") == "OK\n"
        ga = started(a, ma)
        b.wait_event("P2P-GROUP-REMOVED p2p-wlan1-1 client reason=PSK_FAILURE", mb)
        end = time.monotonic() + 2
        while time.monotonic() < end:
            gmon.receive(end)
    finally:
        gmon.close()
    # Two failed handshakes in a row on the group interface; its P2P device hears the one
    # report.
    failures = [e for e in gmon.events if "4-Way Handshake failed" in e]
    reports = [e for e in b.mon.events[mb:] if "P2P-PERSISTENT-PSK-FAIL" in e]
    assert len(failures) == 2, gmon.events
    assert reports == ["<3>P2P-PERSISTENT-PSK-FAIL id=%d" % idb], b.mon.events[mb:]
    assert not [e for e in b.mon.events[mb:] if "4-Way Handshake failed" in e], b.mon.events[mb:]
    assert [e[0] for e in persistent_entries(b)] == [idb]
    assert not [e for e in a.mon.events[ma:] if "AP-STA-CONNECTED" in e]
    a.advance_clock(16)
    a.wait_event("P2P-GROUP-FORMATION-FAILURE ", ma, timeout=30)
    a.wait_event("P2P-GROUP-REMOVED %s GO reason=FORMATION_FAILED" % ga.group(1), ma, timeout=30)
    # The stored group stays for the next try.
    assert [e[0] for e in persistent_entries(a)] == [ida]


def test_client_with_a_psk_of_its_own_comes_back_with_it(air):
    """With per-station PSKs the owner's registrar gives its client a PSK of its own; the
    owner keeps it with the stored group and takes it again when the group is re-formed,
    so the client returns with the key it stored."""
    sim, start = air
    a, b = start("wlan0"), start("wlan1")
    assert a.command("P2P_SET per_sta_psk 1") == "OK\n"
    ga, gb = form_persistent_group(sim, a, b)
    passphrase = re.search(r'passphrase="([^"]*)"', ga.group(5)).group(1)
    own = re.search(r"psk=([0-9a-f]{64})", gb.group(5))
    assert own, gb.group(0)
    group_psk = hashlib.pbkdf2_hmac("sha1", passphrase.encode(), ga.group(3).encode(), 4096, 32).hex()
    assert own.group(1) != group_psk
    assert data_passes(sim, ga.group(1), gb.group(1), b"own")
    [(ida, _, _)] = persistent_entries(a)
    remove_groups(a, b, ga, gb)

    assert b.command("SET persistent_reconnect 1") == "OK\n"
    assert b.command("P2P_LISTEN 60") == "OK\n"
    ma, mb = a.mark(), b.mark()
    assert a.command("P2P_INVITE persistent=%d peer=%s" % (ida, WLAN1)) == "OK\n"
    ga = started(a, ma)
    gb = started(b, mb)
    assert "psk=" + own.group(1) in gb.group(5), gb.group(0)
    assert data_passes(sim, ga.group(1), gb.group(1), b"own-again")
    no_wps_since(b, mb)
