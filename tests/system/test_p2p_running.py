"""A running P2P group owner beside a station link of its own radio, on nlsim: our
supplicant (tests/tools/peer_supplicant) runs the group on the group interface
p2p-wlan0-0 that its radio gives it, and a station link on a station interface sta0 that
it creates on the same radio through its global control socket (on wlan0 itself where
the radio has room for one station only); a scripted AP of nlsim is the station's
network. Cross connection follows the station link, a station
link on another channel of a one-channel radio is a frequency conflict that the
concurrency preference decides, and on a two-channel radio the group owner moves to the
station's channel when its frequency-change policy says so."""
import os
import time

import pytest

from nlclient import NlSim
from peer_station import PeerStation, _Client

UPLINK_BSSID = "02:00:00:00:aa:51"


class Radio:
    """nlsim with our supplicant on wlan0 and a station interface sta0 on wlan0's radio
    (wlan0 itself as the station with sta=False); grp and gmon are the control socket and
    a monitor of the group interface once a group runs."""

    def __init__(self, conf, sta=True):
        self.sim = NlSim(conf)
        self.go = self.glob = self.sta = self.sta_mon = self.grp = self.gmon = self.gname = None
        self.uplink = "sta0" if sta else "wlan0"
        try:
            self.go = PeerStation(self.sim.ns, self.sim.port, "wlan0", nlsim_root=self.sim.root)
            root = self.go.root
            self.glob = _Client(os.path.join(root, "tmp", "glob"), os.path.join(root, "var", "wpactrl"))
            if sta:
                assert self.glob.request("INTERFACE_ADD sta0\t\tnl80211\t/var/wifi\t\t\tcreate\tsta") == "OK\n"
            path = os.path.join(root, "var", "wifi", self.uplink)
            self.sta = _Client(os.path.join(root, "tmp", "sta"), path)
            self.sta_mon = _Client(os.path.join(root, "tmp", "stamon"), path)
            assert self.sta_mon.request("ATTACH") == "OK\n"
        except BaseException:
            self.close()
            raise

    def close(self):
        for c in (self.sta, self.sta_mon, self.glob, self.grp, self.gmon):
            if c:
                c.close()
        if self.go:
            self.go.stop()
        self.sim.close()

    def sta_wait(self, text, start, timeout=60):
        end = time.monotonic() + timeout
        while True:
            for e in self.sta_mon.events[start:]:
                if text in e:
                    return e
            if time.monotonic() > end:
                raise AssertionError("no sta0 event %r; got %r\n%s" % (text, self.sta_mon.events[start:],
                                                                      self.go.log()))
            self.sta_mon.receive(end)

    def join_uplink(self, freq, expect_connected=True):
        """A scripted AP on freq and sta0 told to join it; the network id."""
        self.sim.ok("ap add uplink bssid=%s ssid=uplink freq=%d" % (UPLINK_BSSID, freq))
        nid = self.sta.request("ADD_NETWORK").strip()
        assert nid.isdigit(), nid
        for key, value in (("ssid", '"uplink"'), ("key_mgmt", "NONE"), ("scan_freq", str(freq))):
            assert self.sta.request("SET_NETWORK %s %s %s" % (nid, key, value)) == "OK\n", key
        start = len(self.sta_mon.events)
        assert self.sta.request("SELECT_NETWORK " + nid) == "OK\n"
        if expect_connected:
            self.sta_wait("CTRL-EVENT-CONNECTED", start)
        return nid

    def start_go(self, freq):
        start = self.go.mark()
        assert self.go.command("P2P_GROUP_ADD freq=%d" % freq) == "OK\n"
        started = self.go.wait_event("P2P-GROUP-STARTED p2p-wlan0-", start)
        assert " GO " in started and " freq=%d " % freq in started, started
        self.gname = started.split()[1]
        for c in (self.grp, self.gmon):
            if c:
                c.close()
        path = os.path.join(self.go.root, "var", "wifi", self.gname)
        self.grp = _Client(os.path.join(self.go.root, "tmp", "grp-" + self.gname), path)
        self.gmon = _Client(os.path.join(self.go.root, "tmp", "gmon-" + self.gname), path)
        assert self.gmon.request("ATTACH") == "OK\n"
        return started

    def group_wait(self, text, start=0, timeout=60):
        """The first event of the group interface from index start on that holds text."""
        end = time.monotonic() + timeout
        while True:
            for e in self.gmon.events[start:]:
                if text in e:
                    return e
            if time.monotonic() > end:
                raise AssertionError("no group event %r; got %r\n%s" % (text, self.gmon.events[start:],
                                                                        self.go.log()))
            self.gmon.receive(end)

    def go_freq(self):
        """The channel the group interface beacons on, as nlsim has it."""
        for line in self.sim.state():
            if line.startswith("ap-iface %s " % self.gname):
                return int(line.split(" freq=")[1].split()[0])
        raise AssertionError(self.gname + " does not beacon")


@pytest.fixture
def radio_of():
    if os.geteuid() != 0:
        pytest.skip("nlsim's air needs root for network namespaces")
    made = []

    def make(conf, **kw):
        r = Radio(conf, **kw)
        made.append(r)
        return r

    try:
        yield make
    finally:
        for r in made:
            r.close()


def test_cross_connection_follows_the_station_link(radio_of):
    r = radio_of("p2p-concurrent.conf")
    go = r.go
    r.join_uplink(2412)
    # Off by default: a new group shares nothing.
    start = go.mark()
    r.start_go(2412)
    assert not any("P2P-CROSS-CONNECT" in e for e in go.mon.events[start:])
    assert go.command("P2P_GROUP_REMOVE " + r.gname) == "OK\n"
    go.wait_event("P2P-GROUP-REMOVED %s GO reason=REQUESTED" % r.gname, start)

    for bad in ("P2P_SET cross_connect", "P2P_SET cross_connect x", "P2P_SET cross_connect 1x"):
        assert go.command(bad) == "FAIL\n", bad
    assert go.command("P2P_SET cross_connect 1") == "OK\n"
    start = go.mark()
    r.start_go(2412)
    go.wait_event("P2P-CROSS-CONNECT-ENABLE %s sta0" % r.gname, start)

    # The uplink goes and comes back.
    start = go.mark()
    assert r.sta.request("DISCONNECT") == "OK\n"
    go.wait_event("P2P-CROSS-CONNECT-DISABLE %s sta0" % r.gname, start)
    start = go.mark()
    assert r.sta.request("RECONNECT") == "OK\n"
    go.wait_event("P2P-CROSS-CONNECT-ENABLE %s sta0" % r.gname, start)

    # Switching it off ends the running cross connection; removing the group then says
    # nothing more of it.
    start = go.mark()
    assert go.command("P2P_SET cross_connect 0") == "OK\n"
    go.wait_event("P2P-CROSS-CONNECT-DISABLE %s sta0" % r.gname, start)
    assert go.command("P2P_GROUP_REMOVE " + r.gname) == "OK\n"
    go.wait_event("P2P-GROUP-REMOVED %s GO" % r.gname, start)
    assert sum("P2P-CROSS-CONNECT-DISABLE" in e for e in go.mon.events[start:]) == 1


def test_removing_a_cross_connected_group_ends_its_cross_connection_first(radio_of):
    r = radio_of("p2p-concurrent.conf")
    go = r.go
    r.join_uplink(2412)
    assert go.command("P2P_SET cross_connect 1") == "OK\n"
    start = go.mark()
    r.start_go(2412)
    go.wait_event("P2P-CROSS-CONNECT-ENABLE %s sta0" % r.gname, start)
    start = go.mark()
    assert go.command("P2P_GROUP_REMOVE " + r.gname) == "OK\n"
    go.wait_event("P2P-GROUP-REMOVED %s GO reason=REQUESTED" % r.gname, start)
    events = [e for e in go.mon.events[start:] if "P2P-CROSS-CONNECT" in e or "P2P-GROUP-REMOVED" in e]
    assert "P2P-CROSS-CONNECT-DISABLE %s sta0" % r.gname in events[0], events
    assert "P2P-GROUP-REMOVED" in events[1], events


@pytest.mark.parametrize("conc_pref", ["unset", "sta"])
def test_station_link_on_another_channel_of_a_one_channel_radio_is_a_frequency_conflict(radio_of, conc_pref):
    r = radio_of("p2p-station.conf", sta=False)
    go = r.go
    r.start_go(2437)
    if conc_pref == "sta":
        assert go.command("P2P_SET conc_pref sta") == "OK\n"
    start_go, start_sta = go.mark(), len(r.sta_mon.events)
    nid = r.join_uplink(2412, expect_connected=False)
    if conc_pref == "unset":
        # The group stays where it is; the station network is switched off.
        r.sta_wait("CTRL-EVENT-FREQ-CONFLICT  id=%s" % nid, start_sta)
        assert "disabled" in r.sta.request("GET_NETWORK %s disabled" % nid) or \
            r.sta.request("GET_NETWORK %s disabled" % nid).strip() == "1"
        assert r.go_freq() == 2437
        assert not any("P2P-GROUP-REMOVED" in e for e in go.mon.events[start_go:])
    else:
        # The station link wins: the group goes for the conflict, the station joins.
        go.wait_event("P2P-GROUP-REMOVED %s GO reason=FREQ_CONFLICT" % r.gname, start_go)
        r.sta_wait("CTRL-EVENT-CONNECTED", start_sta)
    for bad in ("P2P_SET conc_pref both", "P2P_SET conc_pref"):
        assert go.command(bad) == "FAIL\n", bad


# Policy 1 moves only to a frequency of the group's list, which the owner shares with its
# members: without members, every channel the owner may use.
@pytest.mark.parametrize("policy,moves", [(0, True), (1, True), (2, False)])
def test_group_owner_moves_to_the_station_channel_only_when_its_policy_says_so(radio_of, policy, moves):
    r = radio_of("p2p-concurrent.conf")
    go = r.go
    assert go.command("SET p2p_go_freq_change_policy %d" % policy) == "OK\n"
    r.start_go(2437)
    start = len(r.gmon.events)
    r.join_uplink(2412)
    if moves:
        r.group_wait("AP-CSA-FINISHED freq=2412", start)
        assert r.go_freq() == 2412
    else:
        time.sleep(3)
        r.gmon.receive(time.monotonic() + 0.5)
        assert not any("AP-CSA-FINISHED" in e or "P2P-REMOVE-AND-REFORM-GROUP" in e for e in r.gmon.events[start:])
        assert r.go_freq() == 2437


def test_group_owner_that_cannot_switch_channels_reforms_the_group_on_the_station_channel(radio_of):
    """Without channel switching on its radio, a group owner that its policy moves stops
    its AP and starts the same group again on the station's channel; a legacy client on
    the other radio follows it there."""
    r = radio_of("p2p-concurrent-no-csa.conf")
    go = r.go
    assert go.command("SET p2p_go_freq_change_policy 0") == "OK\n"
    started = r.start_go(2437)
    ssid = started.split('ssid="')[1].split('"')[0]
    passphrase = started.split('passphrase="')[1].split('"')[0]
    client = PeerStation(r.sim.ns, r.sim.port, "wlan1", nlsim_root=r.sim.root)
    try:
        nid = client.command("ADD_NETWORK").strip()
        assert nid.isdigit(), nid
        for key, value in (("ssid", '"%s"' % ssid), ("psk", '"%s"' % passphrase), ("key_mgmt", "WPA-PSK"),
                           ("proto", "RSN"), ("pairwise", "CCMP")):
            assert client.command("SET_NETWORK %s %s %s" % (nid, key, value)) == "OK\n", key
        mc = client.mark()
        assert client.command("SELECT_NETWORK " + nid) == "OK\n"
        client.wait_event("CTRL-EVENT-CONNECTED", mc)
        assert client.status().get("freq") == "2437"

        start, mc = len(r.gmon.events), client.mark()
        r.join_uplink(2412)
        r.group_wait("P2P-REMOVE-AND-REFORM-GROUP ", start)
        client.wait_event("CTRL-EVENT-DISCONNECTED", mc)
        r.group_wait("AP-ENABLED", start)
        assert r.go_freq() == 2412
        # The group is the same one, not a new formation, and no switch was announced.
        assert not any(w in e for e in r.gmon.events[start:] + go.mon.events
                       for w in ("AP-CSA-FINISHED", "P2P-GROUP-REMOVED"))
        assert sum("P2P-GROUP-STARTED" in e for e in go.mon.events) == 1
        assert r.grp.request("P2P_GET_PASSPHRASE") == passphrase
        client.wait_event("CTRL-EVENT-CONNECTED", mc)
        assert client.status().get("freq") == "2412"
        r.group_wait("AP-STA-CONNECTED 02:00:00:00:01:10", start)
    finally:
        client.stop()


def test_notice_of_absence_needs_a_running_group_and_valid_values(radio_of):
    r = radio_of("p2p-concurrent.conf")
    go = r.go
    assert go.command("P2P_SET noa 1,0,50") == "FAIL\n"  # no group runs
    r.start_go(2412)
    # wlan0 runs no group: its group interface takes the schedule.
    assert go.command("P2P_SET noa 255,10,50") == "FAIL\n"
    for bad in ("0,0,50", "256,0,50", "1,-1,50", "1,0", "1,0,50x", "x"):
        assert r.grp.request("P2P_SET noa " + bad) == "FAIL\n", bad
    assert r.grp.request("P2P_SET noa 255,10,50") == "OK\n"
    assert r.grp.request("P2P_SET noa 0,0,0") == "OK\n"
    # nlsim took the schedule the driver was given.
    private = r.sim.ok("private")
    assert any('cmd="P2P_SET_NOA 255 10 50"' in l for l in private), private
    assert any('cmd="P2P_SET_NOA 0 0 0"' in l for l in private), private
