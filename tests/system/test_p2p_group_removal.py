"""Group interfaces on radios with a dedicated P2P device
(tests/fixtures/radios/p2p-radios.conf), from their making to their removal, as nlsim's
interface list shows them. Our supplicant (tests/tools/peer_supplicant) runs on wlan0 or wlan1 with its P2P device
interface "p2p-dev-" and the radio's name; the commands go to the P2P device interface,
to the radio's interface (where the Wi-Fi manager sends them) and to the global control
socket, whose monitor sees every group event. The P2P peer of a negotiation is the
independent Python device of p2p_peer.py on one of nlsim's scripted P2P devices.

A group asked for on the radio's interface while the P2P device's group runs gets a name
of its own and never ends that group; every way a group interface or a pending one ends
(P2P_CANCEL, P2P_STOP_FIND, "P2P_GROUP_REMOVE *", TERMINATE, the removal of the P2P device
interface, a failed negotiation, a group interface that cannot be set up) leaves nothing
of it in nlsim. A group that runs on the radio's interface itself ("p2p_no_group_iface")
ends with the P2P device interface too, and leaves a station that no longer beacons."""
import os
import shutil
import subprocess

import pytest

from nlclient import NlSim
from p2p_peer import P2pPeer
from peer_station import PeerStation, _Client
from test_p2p_connect import wait_until
from test_p2p_group_iface import ifaces

CONF = "p2p-radios.conf"
WLAN0 = "02:00:00:00:01:00"
DEV0 = "02:00:00:00:01:01"  # the P2P device nlsim makes on phy0
PY = "02:00:00:00:cc:07"
IFTYPE_STATION, IFTYPE_P2P_CLIENT, IFTYPE_P2P_GO = "2", "8", "9"
# A second combination for phy1 (the last radio of the file): two group owners beside the
# station and the P2P device.
TWO_GROUPS = "combination 4 1 station:1 p2p-client,p2p-go:2 p2p-device:1\n"


class Socket(PeerStation):
    """Commands and an attached monitor on another control socket of the same supplicant
    (its radio interface, its global socket); command, mark and wait_event as for the
    supplicant itself."""

    def __init__(self, peer, path, tag):  # pylint: disable=super-init-not-called
        self.peer = peer
        self.ctrl = _Client(os.path.join(peer.root, "tmp", tag), path)
        self.mon = _Client(os.path.join(peer.root, "tmp", tag + "-mon"), path)
        assert self.mon.request("ATTACH") == "OK\n"

    def log(self):
        return self.peer.log()

    def close(self):
        self.ctrl.close()
        self.mon.close()


class Bed:
    """nlsim with p2p-radios.conf (and extra lines for phy1), our supplicant on one radio
    with its three sockets: dev (the P2P device interface), wlan (the radio's interface)
    and glob (the global socket)."""

    def __init__(self, ifname="wlan0", extra=""):
        self.sim = NlSim(CONF, extra)
        self.ifname = ifname
        self.dev = self.wlan = self.glob = self.py = None
        try:
            self.dev = PeerStation(self.sim.ns, self.sim.port, ifname, nlsim_root=self.sim.root,
                                   ctrl_ifname="p2p-dev-" + ifname)
            self.wlan = Socket(self.dev, self.dev.root + "/var/wifi/" + ifname, "wlan")
            self.glob = Socket(self.dev, self.dev.root + "/var/wpactrl", "glob")
        except BaseException:
            self.close()
            raise

    def groups(self):
        """nlsim's group interfaces of our radio: {name: type}."""
        prefix = "p2p-%s-" % self.ifname
        return {n: v["type"] for n, v in ifaces(self.sim).items() if n.startswith(prefix)}

    def peer(self, **kw):
        """The Python P2P device, found by a P2P_FIND of ours."""
        self.py = P2pPeer(self.sim, addr=PY, listen_freq=2412, **kw)
        for _ in range(10):
            m = self.dev.mark()
            assert self.dev.command("P2P_FIND 2 type=social") == "OK\n"
            self.dev.wait_event("P2P-FIND-STOPPED", m, timeout=60)
            if any("P2P-DEVICE-FOUND " + PY in e for e in self.dev.mon.events[m:]):
                return self.py
        raise AssertionError("the peer was not found: %r" % self.dev.mon.events)

    def close(self):
        """Ends everything; the supplicant must have ended cleanly: status 0, so without a
        sanitizer report (a leak among them)."""
        log = None
        try:
            if self.py:
                self.py.close()
            if self.dev and self.glob:
                # Through the global socket: the P2P device interface may be gone.
                try:
                    self.glob.command("TERMINATE", timeout=5)
                except (AssertionError, OSError):
                    pass
                try:
                    self.dev.proc.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    pass
                log = self.dev.log()
            for s in (self.wlan, self.glob):
                if s:
                    s.close()
            if self.dev:
                self.dev.stop()
        finally:
            self.sim.close()
        if log is not None:
            assert self.dev.proc.returncode == 0, log


@pytest.fixture
def bed():
    if os.geteuid() != 0:
        pytest.skip("nlsim's air needs root for network namespaces")
    made = []

    def start(ifname="wlan0", extra=""):
        made.append(Bed(ifname, extra))
        return made[-1]

    try:
        yield start
    finally:
        for b in made:
            b.close()


def first_removal(sock, name, start):
    """The first "P2P-GROUP-REMOVED" of the group since start, without its level."""
    line = sock.wait_event("P2P-GROUP-REMOVED %s " % name, start)
    return line[line.index("P2P-GROUP-REMOVED"):].strip()


# ------------------------------------------------------------ names unique on the radio

SECOND_GROUP = [  # id, nlsim lines for phy1, the radio interface's answer, the group owners then
    ("one-group-interface", "", "FAIL\n", ["p2p-wlan1-0"]),
    ("two-group-interfaces", TWO_GROUPS, "OK\n", ["p2p-wlan1-0", "p2p-wlan1-1"]),
]


@pytest.mark.parametrize("extra,reply,owners", [c[1:] for c in SECOND_GROUP], ids=[c[0] for c in SECOND_GROUP])
def test_group_asked_on_the_radio_interface_never_ends_the_p2p_devices_group(bed, extra, reply, owners):
    """The P2P device's group runs on p2p-wlan1-0; the radio's interface counts its own
    groups but takes a name nobody uses. Where the radio can run a second group owner it
    starts there; where it cannot, nlsim refuses the interface and the request fails. The
    first group runs on either way, until it is asked to go."""
    b = bed("wlan1", extra)
    m = b.glob.mark()
    assert b.dev.command("P2P_GROUP_ADD freq=2437") == "OK\n"
    b.glob.wait_event("P2P-GROUP-STARTED p2p-wlan1-0 GO ", m)
    assert b.wlan.command("P2P_GROUP_ADD freq=2437") == reply
    if reply == "OK\n":
        b.glob.wait_event("P2P-GROUP-STARTED p2p-wlan1-1 GO ", m)
    else:
        b.glob.wait_event("P2P: Failed to add group interface", m)
    assert b.groups() == {name: IFTYPE_P2P_GO for name in owners}
    wait_until("each group owner beaconing",
               lambda: all(any(l.startswith("ap-iface %s " % n) for l in b.sim.state()) for n in owners))
    # Each group's first end is the one asked for.
    for name in owners:
        assert b.wlan.command("P2P_GROUP_REMOVE " + name) == "OK\n"
        assert first_removal(b.glob, name, m) == "P2P-GROUP-REMOVED %s GO reason=REQUESTED" % name
    wait_until("the group interfaces gone", lambda: not b.groups())


# ------------------------------------------------------------ every removal path

def group_owner(b):
    """An autonomous group owner of the P2P device: p2p-wlan0-0."""
    m = b.glob.mark()
    assert b.dev.command("P2P_GROUP_ADD freq=2437") == "OK\n"
    b.glob.wait_event("P2P-GROUP-STARTED p2p-wlan0-0 GO ", m)
    assert b.groups() == {"p2p-wlan0-0": IFTYPE_P2P_GO}


def listening_for(b, words):
    """The peer is known and authorised with words; our P2P device listens on channel 6."""
    for cmd in ("SET p2p_listen_reg_class 81", "SET p2p_listen_channel 6", "P2P_CONNECT %s %s auth" % (PY, words),
                "P2P_LISTEN 120"):
        assert b.dev.command(cmd) == "OK\n", cmd


def forming_client(b):
    """A negotiation the peer wins as owner of a group it never starts: our client group
    interface p2p-wlan0-0 looks for its owner (no network is current on it)."""
    py = b.peer(intent=15)
    listening_for(b, "pbc go_intent=7")
    m = b.glob.mark()
    neg = py.go_neg_request(DEV0, 2437)
    assert neg.wait() == 0 and neg.peer_is_go
    b.glob.wait_event("P2P-GO-NEG-SUCCESS role=client", m)
    wait_until("the client group interface", lambda: b.groups() == {"p2p-wlan0-0": IFTYPE_P2P_CLIENT})


def pending(b):
    """An authorised negotiation: the group interface named to the peer waits, pending."""
    b.peer()
    listening_for(b, "pbc go_intent=7")
    assert b.groups() == {"p2p-wlan0-0": IFTYPE_P2P_CLIENT}


def owner_peer(b):
    """A peer that wants to own every group (intent 15)."""
    b.peer(intent=15)


def socket_path_taken(b):
    """A directory where the first group interface's control socket would be."""
    os.makedirs(os.path.join(b.dev.root, "var", "wifi", "p2p-wlan0-0"))


def parent_go(b):
    """With "p2p_no_group_iface" the P2P device's group owner runs on its parent: wlan0."""
    assert b.dev.command("SET p2p_no_group_iface 1") == "OK\n"
    m = b.glob.mark()
    assert b.dev.command("P2P_GROUP_ADD freq=2437") == "OK\n"
    b.glob.wait_event("P2P-GROUP-STARTED wlan0 GO ", m)
    wait_until("wlan0 beaconing", lambda: [l for l in b.sim.state() if l.startswith("ap-iface wlan0 beaconing=1 ")])


SETUPS = {"go": group_owner, "parent-go": parent_go, "client": forming_client, "pending": pending,
          "owner-peer": owner_peer, "taken": socket_path_taken}
DEVICE_LEFT = {"wlan0", "wlan1", "p2p-dev-wlan0"}  # nlsim's interfaces without any group interface
RADIOS_ONLY = {"wlan0", "wlan1"}  # the P2P device interface gone as well
REMOVALS = [  # id, what runs, socket, command, reply, events since the command, nlsim's interfaces then
    ("cancel-pending", "pending", "dev", "P2P_CANCEL", "OK\n", [], DEVICE_LEFT),
    ("stop-find-pending", "pending", "dev", "P2P_STOP_FIND", "OK\n", [], DEVICE_LEFT),
    ("cancel-forming-client", "client", "dev", "P2P_CANCEL", "OK\n",
     ["P2P-GROUP-FORMATION-FAILURE", "P2P-GROUP-REMOVED p2p-wlan0-0 client reason=FORMATION_FAILED"], DEVICE_LEFT),
    ("cancel-leaves-running-go", "go", "dev", "P2P_CANCEL", "FAIL\n", [], DEVICE_LEFT | {"p2p-wlan0-0"}),
    ("remove-all-go", "go", "dev", "P2P_GROUP_REMOVE *", "OK\n",
     ["P2P-GROUP-REMOVED p2p-wlan0-0 GO reason=REQUESTED"], DEVICE_LEFT),
    ("remove-all-forming-client", "client", "wlan", "P2P_GROUP_REMOVE *", "OK\n",
     ["P2P-GROUP-REMOVED p2p-wlan0-0 client reason=REQUESTED"], DEVICE_LEFT),
    ("terminate-go", "go", "glob", "TERMINATE", "OK\n", ["P2P-GROUP-REMOVED p2p-wlan0-0 GO reason=REQUESTED"],
     RADIOS_ONLY),
    ("terminate-forming-client", "client", "glob", "TERMINATE", "OK\n",
     ["P2P-GROUP-REMOVED p2p-wlan0-0 client reason=REQUESTED"], RADIOS_ONLY),
    ("device-removed-go", "go", "glob", "INTERFACE_REMOVE p2p-dev-wlan0", "OK\n",
     ["P2P-GROUP-REMOVED p2p-wlan0-0 GO reason=REQUESTED"], RADIOS_ONLY),
    ("device-removed-parent-go", "parent-go", "glob", "INTERFACE_REMOVE p2p-dev-wlan0", "OK\n",
     ["P2P-GROUP-REMOVED wlan0 GO reason=REQUESTED"], RADIOS_ONLY),
    ("device-removed-forming-client", "client", "glob", "INTERFACE_REMOVE p2p-dev-wlan0", "OK\n",
     ["P2P-GROUP-REMOVED p2p-wlan0-0 client reason=REQUESTED"], RADIOS_ONLY),
    ("failed-negotiation", "owner-peer", "dev", "P2P_CONNECT %s pbc go_intent=15" % PY, "OK\n",
     ["P2P-GO-NEG-FAILURE status=9"], DEVICE_LEFT),
    ("group-interface-not-set-up", "taken", "dev", "P2P_GROUP_ADD freq=2437", "FAIL\n",
     ["P2P: Failed to initialize group interface"], DEVICE_LEFT),
]


@pytest.mark.parametrize("setup,where,command,reply,events,left", [c[1:] for c in REMOVALS],
                         ids=[c[0] for c in REMOVALS])
def test_group_interfaces_leave_nothing_in_nlsim_on_every_removal_path(bed, setup, where, command, reply, events,
                                                                       left):
    b = bed()
    SETUPS[setup](b)
    sock = {"dev": b.dev, "wlan": b.wlan, "glob": b.glob}[where]
    m = b.glob.mark()
    assert sock.command(command) == reply
    for text in events:
        b.glob.wait_event(text, m)
    if setup == "owner-peer":
        # The failed negotiation had a group interface: our request named its address.
        req = wait_until("our request heard", lambda: [n.request for n in b.py.negotiations if not n.initiator])
        assert req[0].intended_addr not in (DEV0, WLAN0), req[0].intended_addr
    wait_until("nlsim's interfaces to be %r" % sorted(left), lambda: set(ifaces(b.sim)) == left)
    if setup == "parent-go":
        # The parent no longer beacons: it is a plain station again.
        wait_until("wlan0 silent", lambda: not [l for l in b.sim.state() if l.startswith("ap-iface wlan0 ")])
        assert ifaces(b.sim)["wlan0"]["type"] == IFTYPE_STATION
    if "p2p-wlan0-0" in left:
        # What stays runs on: its end is the one asked for.
        assert b.dev.command("P2P_GROUP_REMOVE p2p-wlan0-0") == "OK\n"
        assert first_removal(b.glob, "p2p-wlan0-0", m) == "P2P-GROUP-REMOVED p2p-wlan0-0 GO reason=REQUESTED"
    if setup == "taken":
        # Once the path is free the next group starts, on the next name.
        shutil.rmtree(os.path.join(b.dev.root, "var", "wifi", "p2p-wlan0-0"))
        assert b.dev.command("P2P_GROUP_ADD freq=2437") == "OK\n"
        b.glob.wait_event("P2P-GROUP-STARTED p2p-wlan0-1 GO ", m)
