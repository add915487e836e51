"""The supplicant on the wired port: qmr with an 802.1X authentication type runs it for
eth0; a client of its control socket drives it as the Wi-Fi manager does, monitors get
event lines, and a stop tears it down in order. A supplicant whose thread was refused at
the start, or whose own start failed, is started again by the manager, on the wired port
and on a Wi-Fi adapter."""
import contextlib
import os
import shutil
import socket
import stat
import subprocess
import sys
import time

import pytest

from conftest import Daemon, SandboxRoot, tool_path

PAE_GROUP = "01:80:c2:00:00:03"


class CtrlClient:
    """A unix datagram client of a control socket; event lines are kept apart from replies."""

    _n = 0

    def __init__(self, root, path):
        CtrlClient._n += 1
        self.local = root.file("/tmp/c%d-%d" % (os.getpid() % 10000, CtrlClient._n))
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.local)
        self.sock.connect(path)
        self.events = []

    def request(self, cmd, timeout=10.0):
        self.sock.send(cmd.encode())
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            self.sock.settimeout(max(0.05, end - time.monotonic()))
            data = self.sock.recv(8192).decode(errors="replace")
            if data.startswith("<") or data.startswith("IFNAME="):
                self.events.append(data)
                continue
            return data
        raise AssertionError("no reply to %r" % cmd)

    def wait_event(self, text, timeout=10.0):
        end = time.monotonic() + timeout
        while True:
            for e in self.events:
                if text in e:
                    return e
            if time.monotonic() > end:
                raise AssertionError("no event %r; got %r" % (text, self.events))
            self.sock.settimeout(max(0.05, end - time.monotonic()))
            try:
                self.events.append(self.sock.recv(8192).decode(errors="replace"))
            except socket.timeout:
                pass

    def close(self):
        self.sock.close()
        try:
            os.unlink(self.local)
        except FileNotFoundError:
            pass


def maddrs(net):
    return net.run_device("ip", "maddr", "show", "dev", "eth0").stdout


@pytest.fixture
def wired(net, root):
    with open(root.file("/etc/params.dat"), "a") as f:
        f.write(" auth_typ = MD5\n")
    d = Daemon(net, root)
    yield d
    d.close()


def ctrl_path(root):
    return root.file("/var/wifi/eth0")


def start_wired(d, root):
    """Starts the daemon and waits until its control socket answers: the file appears at
    bind time, its mode is set only after that."""
    d.start()
    d.wait_for(lambda: _pings(root), timeout=40, what="the control socket")


LOCAL_DEAUTH = "CTRL-EVENT-DISCONNECTED bssid=01:80:c2:00:00:03 reason=3 locally_generated=1"
# The port's association with the PAE group address, as the driver reports it.
PORT_ASSOCIATED = "<3>Associated with 01:80:c2:00:00:03"


def wait_associated(d, c):
    """Waits for the manager's network enabled and the port associated with it. Nothing
    answers the port's EAPOL-Starts here, so it stays short of COMPLETED."""
    d.wait_for(lambda: "0\t\tany\t[CURRENT]\n" in c.request("LIST_NETWORKS"), timeout=30,
               what="the manager's network enabled on the wired port")
    d.wait_for(lambda: "\nwpa_state=ASSOCIATED\n" in c.request("STATUS"), timeout=30,
               what="the wired port associated")


def disconnect(c):
    assert c.request("DISCONNECT") == "OK\n"
    c.wait_event(LOCAL_DEAUTH, timeout=30)
    assert c.request("STATUS").startswith("wpa_state=DISCONNECTED\n")
    c.events.clear()


def loop_turn(c):
    """Returns once the port's event loop has run what the commands before asked for at
    once: an external radio work starts from a request made after theirs, so its start line
    follows them. The work is ended again."""
    work = c.request("RADIO_WORK add turn")
    assert c.wait_event("EXT-RADIO-WORK-START %s" % work, timeout=30) == "<3>EXT-RADIO-WORK-START " + work
    assert c.request("RADIO_WORK done " + work) == "OK\n"


def scan_on_the_wired_port(d, c):
    """SCAN on the wired port, in states that do not race the Wi-Fi manager. An associated
    port that has not completed is busy. A disconnected port takes the request; nothing is
    scanned, and the port stays disconnected until a command asks it to connect."""
    wait_associated(d, c)
    assert c.request("SCAN") == "FAIL-BUSY\n"
    assert c.request("RADIO_WORK show") == ""
    disconnect(c)
    assert c.request("SCAN") == "OK\n"
    assert c.request("RECONNECT") == "OK\n"
    assert c.wait_event("Associated with 01:80:c2:00:00:03", timeout=30) == \
        "<3>Associated with 01:80:c2:00:00:03"
    assert c.request("SCAN") == "FAIL-BUSY\n"


def test_control_socket_answers_the_managers_commands_and_monitors_get_lines(wired, net, root):
    start_wired(wired, root)
    assert stat.S_IMODE(os.stat(ctrl_path(root)).st_mode) == 0o770
    assert stat.S_IMODE(os.stat(root.file("/var/wpactrl")).st_mode) == 0o700
    c = CtrlClient(root, ctrl_path(root))
    try:
        assert c.request("ATTACH") == "OK\n"
        assert c.request("PING") == "PONG\n"
        assert c.request("ping") == "UNKNOWN COMMAND\n"
        assert c.request("IFNAME") == "eth0"
        assert c.request("GET version") == "2.6-sys-rq9_0.0.1.voskaril_rq9_Force_2.5G-dev"
        assert c.request("LOG_LEVEL") == "Current level: EXCESSIVE\nTimestamp: 0\n"
        assert c.request("LOG_LEVEL DEBUG 1") == "OK\n"
        assert c.request("LOG_LEVEL") == "Current level: DEBUG\nTimestamp: 1\n"
        assert c.request("LOG_LEVEL LOUD") == "FAIL\n"
        assert c.request("RELOGIN") == "OK\n"
        assert c.request("WPS_CHECK_PIN 1234-5670") == "12345670"
        pin = c.request("WPS_PIN get")
        assert len(pin) == 8 and pin.isdigit() and c.request("WPS_CHECK_PIN " + pin) == pin

        # The Wi-Fi manager builds its block as network 0 and enables it; the network
        # commands below come after it.
        wired.wait_for(lambda: c.request("GET_NETWORK 0 key_mgmt") == "IEEE8021X", timeout=30,
                       what="the manager's network block")
        assert c.request("GET_NETWORK 0 priority") == "10"
        scan_on_the_wired_port(wired, c)
        assert c.request("ADD_NETWORK") == "1\n"
        for field, value in [("ssid", '"lab net"'), ("key_mgmt", "IEEE8021X"), ("eap", "MD5"),
                             ("identity", '"user"'), ("password", '"secret"'), ("eapol_flags", "0"),
                             ("priority", "5"), ("scan_ssid", "1"), ("bgscan", '"simple:30:-65:300"')]:
            assert c.request("SET_NETWORK 1 %s %s" % (field, value)) == "OK\n", field
        assert c.request("SET_NETWORK 1 ssid") == "FAIL\n"
        assert c.request("SET_NETWORK 1 scan_ssid 2") == "FAIL\n"
        assert c.request("SET_NETWORK 7 ssid \"x\"") == "FAIL\n"
        assert c.request("GET_NETWORK 1 ssid") == '"lab net"'
        assert c.request("GET_NETWORK 1 password") == "*"
        assert c.request("GET_NETWORK 1 key_mgmt") == "IEEE8021X"
        assert c.request("ADD_NETWORK") == "2\n"
        assert c.request("LIST_NETWORKS") == ("network id / ssid / bssid / flags\n"
                                              "0\t\tany\t[CURRENT]\n"
                                              "1\tlab net\tany\t[DISABLED]\n"
                                              "2\t\tany\t[DISABLED]\n")
        assert c.request("ENABLE_NETWORK 1") == "OK\n"
        assert c.request("LIST_NETWORKS LAST_ID=1") == ("network id / ssid / bssid / flags\n"
                                                        "2\t\tany\t[DISABLED]\n")
        assert c.request("REMOVE_NETWORK 2") == "OK\n"
        assert c.request("REMOVE_NETWORK 2") == "FAIL\n"
        assert c.request("AP_SCAN 0") == "OK\n"
        assert c.request("AP_SCAN 3") == "FAIL\n"
        dump = c.request("DUMP")
        assert "ctrl_interface=/var/wifi\n" in dump and "ap_scan=0\n" in dump

        # Levels: a refused age is an ERROR line, the accepted one a DEBUG line that only
        # reaches a monitor that asked for level 2.
        assert c.request("BSS_EXPIRE_AGE 9") == "FAIL\n"
        assert c.wait_event("Invalid bss expiration age 9") == "<5>Invalid bss expiration age 9"
        assert c.request("BSS_EXPIRE_AGE 10") == "OK\n"
        assert c.request("LEVEL 2") == "OK\n"
        assert c.request("BSS_EXPIRE_AGE 11") == "OK\n"
        assert c.wait_event("Setting bss expiration age: 11") == "<2>Setting bss expiration age: 11 sec"
        assert not any("age: 10" in e for e in c.events)
        assert c.request("DETACH") == "OK\n"
        assert c.request("DETACH") == "FAIL\n"
    finally:
        c.close()


@contextlib.contextmanager
def attached(d, root):
    """The daemon started on the wired port, and a monitor on its control socket."""
    start_wired(d, root)
    c = CtrlClient(root, ctrl_path(root))
    try:
        assert c.request("ATTACH") == "OK\n"
        yield c
    finally:
        c.close()


def test_scan_table_status_and_radio_work_words_over_the_socket(wired, net, root):
    with attached(wired, root) as c:
        # The wired port runs with ap_scan 0: nothing is scanned, the table stays empty.
        scan_on_the_wired_port(wired, c)
        assert c.request("SCAN_RESULTS") == "bssid / frequency / signal level / flags / ssid\n"
        for cmd, reply in [("BSS RANGE=ALL MASK=0x21000", ""), ("BSS FIRST", ""), ("BSS ID-7", ""),
                           ("BSS_FLUSH 0", "OK\n"), ("BSS_FLUSH x", "FAIL\n"), ("BSS_EXPIRE_COUNT 1", "OK\n"),
                           ("DRIVER_FLAGS", "0000000000000010:\nWIRED\n"),
                           ("INTERFACES", "eth0\n"), ("INTERFACES ctrl", "eth0 ctrl_iface=/var/wifi\n"),
                           ("GET_CAPABILITY pairwise junk", "FAIL\n"), ("GET_CAPABILITY eap", "MD5 TLS MSCHAPV2 PEAP TTLS GTC OTP LEAP FAST WSC"),
                           ("SET uapsd 1,0,1,0", "OK\n"), ("SET setband 6G", "FAIL\n"),
                           ("SET sched_scan_plans 10:0 60", "FAIL\n"), ("SET sched_scan_plans 10:3 60", "OK\n"),
                           ("SIGNAL_POLL", "FAIL\n"), ("PKTCNT_POLL", "FAIL\n"),
                           ("VENDOR_ELEM_ADD 14 dd0411223344", "OK\n"), ("VENDOR_ELEM_GET 14", "dd0411223344"),
                           ("VENDOR_ELEM_ADD 15 dd00", "FAIL\n")]:
            assert c.request(cmd) == reply, cmd
        assert c.request("GET sched_scan_plans") == "10:3 60"

        # The address line comes from the kernel's view of the port.
        mac = net.run_device("cat", "/sys/class/net/eth0/address").stdout.strip()
        status = c.request("STATUS")
        assert "wpa_state=" in status and ("address=%s\n" % mac) in status

        # An external radio work starts at once and times out by itself.
        assert c.request("RADIO_WORK add probe timeout=1") == "1"
        assert c.wait_event("EXT-RADIO-WORK-START") == "<3>EXT-RADIO-WORK-START 1"
        assert c.request("RADIO_WORK show").startswith("ext:probe@eth0:0:1:")
        assert c.wait_event("EXT-RADIO-WORK-TIMEOUT") == "<3>EXT-RADIO-WORK-TIMEOUT 1"
        assert c.request("RADIO_WORK done 1") == "FAIL\n"
        assert c.request("RADIO_WORK add second") == "2"
        assert c.wait_event("EXT-RADIO-WORK-START 2") == "<3>EXT-RADIO-WORK-START 2"
        assert c.request("RADIO_WORK done 2") == "OK\n"
        assert c.request("RADIO_WORK show") == ""


def test_scan_after_disconnect_leaves_the_wired_port_disconnected_until_reconnect(wired, net, root):
    with attached(wired, root) as c:
        wait_associated(wired, c)
        disconnect(c)
        # A scan is no request to connect: the driver's choice on a wired port stands where a
        # radio's scan results stand, and a disconnected port acts on neither.
        for _ in range(2):
            assert c.request("SCAN") == "OK\n"
            loop_turn(c)
        assert not [e for e in c.events if "Associated with" in e]
        assert c.request("STATUS").startswith("wpa_state=DISCONNECTED\n")
        assert c.request("RECONNECT") == "OK\n"
        assert c.wait_event("Associated with 01:80:c2:00:00:03", timeout=30) == \
            "<3>Associated with 01:80:c2:00:00:03"
        loop_turn(c)
        assert [e for e in c.events if "Associated with" in e] == ["<3>Associated with 01:80:c2:00:00:03"]


def test_wired_port_without_a_matching_network_is_not_associated_over_and_over(wired, net, root):
    """A network that names a BSSID other than the PAE group address matches nothing the
    wired driver reports: once disconnected, neither RECONNECT nor SCAN associates the port
    with no network, whose refusal would ask for the next attempt at once, without end."""
    with attached(wired, root) as c:
        wait_associated(wired, c)
        assert c.request("SET_NETWORK 0 bssid 02:00:00:00:00:01") == "OK\n"
        disconnect(c)
        assert c.request("RECONNECT") == "OK\n"
        loop_turn(c)
        assert c.request("SCAN") == "OK\n"
        loop_turn(c)
        # A refused association comes back within 100 ms: over three seconds a loop shows
        # tens of lines, none at all without one.
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            assert c.request("PING") == "PONG\n"
            time.sleep(0.2)
        assert [e for e in c.events if "CTRL-EVENT-DISCONNECTED" in e or "Associated with" in e] == []
        assert c.request("STATUS").startswith("wpa_state=DISCONNECTED\n")
        # A network that matches again is taken at the next request.
        assert c.request("SET_NETWORK 0 bssid any") == "OK\n"
        assert c.request("SCAN") == "OK\n"
        assert c.wait_event("Associated with 01:80:c2:00:00:03", timeout=30) == \
            "<3>Associated with 01:80:c2:00:00:03"


def test_paused_monitor_gets_its_lines_and_a_monitor_that_never_reads_is_dropped(wired, net, root):
    start_wired(wired, root)
    inode = os.stat(ctrl_path(root)).st_ino
    active = CtrlClient(root, ctrl_path(root))
    paused = CtrlClient(root, ctrl_path(root))
    # A monitor that addresses the socket without connecting to it and never reads: its
    # socket queue fills and further lines cannot be delivered to it.
    deaf = CtrlClient(root, ctrl_path(root))
    deaf.sock.close()
    deaf.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    os.unlink(deaf.local)
    deaf.sock.bind(deaf.local)

    def deaf_request(cmd):
        deaf.sock.setblocking(False)
        try:
            while deaf.sock.recv(8192):  # what it left unread, so that the reply fits
                pass
        except BlockingIOError:
            pass
        deaf.sock.sendto(cmd.encode(), ctrl_path(root))
        deaf.sock.settimeout(10)
        while True:
            data = deaf.sock.recv(8192).decode()
            if not data.startswith("<"):
                return data

    try:
        assert active.request("ATTACH") == "OK\n"
        assert paused.request("ATTACH") == "OK\n"
        assert deaf_request("ATTACH") == "OK\n"
        # A few lines while one monitor pauses: they wait in its socket and arrive in order.
        # The port's association comes whenever the manager's network is enabled, late on a
        # loaded machine, and its line may fall between them: it alone is left aside, as
        # nothing answers the port's EAPOL-Starts and no other line follows it. Any other
        # line fails the test.
        for i in range(8):
            assert active.request("SCAN_INTERVAL -%d" % (i + 1)) == "FAIL\n"
        lines = []
        while len(lines) < 8:
            paused.sock.settimeout(10)
            line = paused.sock.recv(4096).decode()
            if line != PORT_ASSOCIATED:
                lines.append(line)
        assert lines == ["<5>Invalid scan interval -%d" % (i + 1) for i in range(8)]
        assert paused.request("PING") == "PONG\n"
        # Far more lines than the deaf monitor's socket holds: past ten failed sends in a
        # row it is no longer a monitor, while the others keep theirs.
        for i in range(60):
            assert active.request("SCAN_INTERVAL -%d" % (i + 100)) == "FAIL\n"
            paused.wait_event("Invalid scan interval -%d" % (i + 100))
        assert deaf_request("DETACH") == "FAIL\n"
        assert paused.request("DETACH") == "OK\n"
        assert active.request("DETACH") == "OK\n"
        assert os.stat(ctrl_path(root)).st_ino == inode
        assert active.request("PING") == "PONG\n"
    finally:
        active.close()
        paused.close()
        deaf.close()


def test_monitors_are_one_per_client_and_bounded_in_number(wired, net, root):
    start_wired(wired, root)
    twice = CtrlClient(root, ctrl_path(root))
    others = []
    try:
        # A client that attaches twice is one monitor: it gets each line once.
        assert twice.request("ATTACH") == "OK\n"
        assert twice.request("ATTACH") == "OK\n"
        assert twice.request("SCAN_INTERVAL -7") == "FAIL\n"
        twice.wait_event("Invalid scan interval -7")
        assert twice.request("PING") == "PONG\n"
        assert [e for e in twice.events if "Invalid scan interval -7" in e] == ["<5>Invalid scan interval -7"]
        # Clients beyond the limit are refused; a detach makes room again.
        answers = []
        for _ in range(40):
            c = CtrlClient(root, ctrl_path(root))
            others.append(c)
            answers.append(c.request("ATTACH"))
        # (the daemon's own Wi-Fi manager may hold one of the places)
        assert "FAIL\n" in answers
        first = answers.index("FAIL\n")
        assert 30 <= first <= 31 and answers[:first] == ["OK\n"] * first
        assert answers[first:] == ["FAIL\n"] * (40 - first)
        assert others[0].request("DETACH") == "OK\n"
        assert others[-1].request("ATTACH") == "OK\n"
        assert twice.request("PING") == "PONG\n"
    finally:
        twice.close()
        for c in others:
            c.close()


@pytest.mark.parametrize("auth", ["MD5", "PEAP"])
def test_the_managers_block_stands_whole_in_the_supplicant(net, root, auth):
    with open(root.file("/etc/params.dat"), "a") as f:
        f.write(" auth_typ = %s\n auth_name = lab user\n auth_pwd = lab secret\n" % auth)
    d = Daemon(net, root)
    try:
        start_wired(d, root)
        c = CtrlClient(root, ctrl_path(root))
        try:
            d.wait_for(lambda: c.request("GET_NETWORK 0 key_mgmt") == "IEEE8021X", timeout=30,
                       what="the manager's network block")
            # The manager's block on the wired port: priority and key management are
            # taken; the EAP method is refused (none is registered yet), so the block
            # stops there, is never enabled and the scan mode stays the default.
            # The manager's block on the wired port, whole: the supplicant takes every
            # field, hides the password, runs the port without scanning (ap_scan 0) and
            # the block is the current one.
            d.wait_for(lambda: "[CURRENT]" in c.request("LIST_NETWORKS"), timeout=30,
                       what="the manager's network enabled")
            for field, value in [("priority", "10"), ("key_mgmt", "IEEE8021X"), ("eap", auth),
                                 ("identity", '"lab user"'), ("password", "*"), ("ssid", "FAIL\n")]:
                assert c.request("GET_NETWORK 0 %s" % field) == value, field
            assert c.request("LIST_NETWORKS") == "network id / ssid / bssid / flags\n0\t\tany\t[CURRENT]\n"
            assert c.request("GET ap_scan") == "0"
        finally:
            c.close()
        assert d.stop() == 0
    finally:
        d.close()


def _long_press(d):
    """A long press of button 0 (factory reset): a ShutDown for a cold restart."""
    d.wait_for(lambda: d.simctl("button", "long", "0")[1][:1] == ["delivered 1"], timeout=60,
               what="button 0 to take the press")
    return d.proc.wait(60)


@pytest.mark.parametrize("stop, status", [(lambda d: d.stop(), 0), (_long_press, 2)], ids=["sigterm", "shutdown"])
def test_stop_sends_terminating_and_removes_sockets_and_membership(wired, net, root, stop, status):
    start_wired(wired, root)
    wired.wait_for(lambda: PAE_GROUP in maddrs(net), what="the PAE group membership")
    mon = CtrlClient(root, ctrl_path(root))
    glob = CtrlClient(root, root.file("/var/wpactrl"))
    try:
        assert mon.request("ATTACH") == "OK\n"
        assert glob.request("ATTACH") == "OK\n"
        assert glob.request("PING") == "PONG\n"
        assert glob.request("IFNAME=eth0 PING") == "PONG\n"
        assert glob.request("IFNAME=eth1 PING") == "FAIL-NO-IFNAME-MATCH\n"
        assert glob.request("INTERFACES") == "eth0\n"
        # The daemon ends with its own exit status, the supplicant torn down in order.
        assert stop(wired) == status, wired.output()
        assert mon.wait_event("TERMINATING") == "<3>CTRL-EVENT-TERMINATING "
        assert glob.wait_event("TERMINATING") == "IFNAME=eth0 <3>CTRL-EVENT-TERMINATING "
        assert not os.path.exists(ctrl_path(root))
        assert not os.path.exists(root.file("/var/wpactrl"))
        assert PAE_GROUP not in maddrs(net)
    finally:
        mon.close()
        glob.close()


def test_stale_socket_file_is_replaced(wired, net, root):
    os.makedirs(root.file("/var/wifi"), exist_ok=True)
    stale = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    stale.bind(ctrl_path(root))
    stale.close()  # the file stays behind, nobody serves it
    wired.start()
    wired.wait_for(lambda: _pings(root), timeout=40, what="an answer on the replaced socket")


def _pings(root, path=None):
    try:
        c = CtrlClient(root, path or ctrl_path(root))
    except OSError:
        return False
    try:
        return c.request("PING", timeout=1) == "PONG\n"
    except (AssertionError, OSError):
        return False
    finally:
        c.close()


def test_live_socket_is_left_alone(wired, net, root):
    os.makedirs(root.file("/var/wifi"), exist_ok=True)
    live = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    live.bind(ctrl_path(root))
    try:
        wired.start()
        wired.wait_output("start supplicant", timeout=40)
        # The supplicant gave up on the path; give it time to have done anything else.
        wired.wait_for(lambda: PAE_GROUP not in maddrs(net) and "start supplicant" in wired.output(),
                       what="the supplicant to give up")
        probe = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        probe.sendto(b"still mine", ctrl_path(root))
        live.settimeout(10)
        # The Wi-Fi manager talks to whoever serves the path; its commands come too.
        got = [live.recv(100)]
        while got[-1] != b"still mine" and len(got) < 50:
            got.append(live.recv(100))
        assert got[-1] == b"still mine"
        probe.close()
        assert wired.stop() == 0
    finally:
        live.close()


def _carrier_changes(net):
    return int(net.run_device("cat", "/sys/class/net/eth0/carrier_changes").stdout)


@contextlib.contextmanager
def every_start_failing(d, root):
    """Somebody else serves the global control socket's path while the block runs: every
    start of the supplicant fails there, and the manager, with no interface socket to talk
    to, starts it again and again. The daemon is started and its first start made."""
    live = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    live.bind(root.file("/var/wpactrl"))
    try:
        d.start()
        d.wait_output("start supplicant", timeout=40)
        yield
    finally:
        live.close()


def test_a_start_that_keeps_failing_cycles_the_port_once(wired, net, root):
    # Only the first of the failing starts cycles the port; once the path is free, the next
    # start comes up (the failed ones left nothing in its way) and the manager attaches.
    with every_start_failing(wired, root):
        after_first = _carrier_changes(net)
        wired.wait_for(lambda: wired.output().count("start supplicant") >= 3, timeout=60,
                       what="two more starts")
    wired.wait_for(lambda: _pings(root), timeout=30, what="the control socket once the path is free")
    c = CtrlClient(root, ctrl_path(root))
    try:
        wired.wait_for(lambda: c.request("LIST_NETWORKS").startswith("network id / ssid / bssid / flags\n0\t"),
                       timeout=30, what="the manager's network")
    finally:
        c.close()
    assert _carrier_changes(net) == after_first
    assert wired.stop() == 0, wired.output()


# The shim refuses one call to the daemon, as a system with no thread or no descriptor
# left at that moment would (see tests/tools/call_refusal.c): the first one made under a
# named function. A socket refusal may also name the socket's kind, so that the function
# can be a step that stays a function in every build while the socket's own maker may be
# inlined into its callers.
REFUSAL = tool_path("libcall_refusal.so")
ADD_IFACE = "_Z20supplicant_add_ifaceP10wpa_globalPK16wpa_iface_paramsP9wpa_iface"
UPDATE_MAC_ADDR = "_Z26supplicant_update_mac_addrP9wpa_iface"
PACKET_SOCKET = (socket.AF_PACKET, socket.SOCK_DGRAM, 0)


def refusing(under, kind=None, thread=False):
    """The daemon's environment for one refusal: of the first thread (thread true) or
    socket (of kind, a (family, type, protocol) triple, when given) made under the
    function named under."""
    env = {"LD_PRELOAD": REFUSAL, ("QMR_REFUSE_THREAD_OF" if thread else "QMR_REFUSE_SOCKET_OF"): under}
    if kind:
        env["QMR_REFUSE_SOCKET_KIND"] = "%d,%d,%d" % kind
    return env


def refused_line(env):
    """What the shim writes when it made the refusal of env."""
    if "QMR_REFUSE_THREAD_OF" in env:
        return "call_refusal: refused pthread_create under %s\n" % env["QMR_REFUSE_THREAD_OF"]
    line = "call_refusal: refused socket under %s (" % env["QMR_REFUSE_SOCKET_OF"]
    if "QMR_REFUSE_SOCKET_KIND" in env:
        line += "family %s, type %s, protocol %s)\n" % tuple(env["QMR_REFUSE_SOCKET_KIND"].split(","))
    return line
RADIOS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "radios")
WIRED_PORT = ("p287_4port", " auth_typ = MD5\n", "eth0")
WIFI_ADAPTER = ("p304_wifi", " wifi = on\n wifi_mode = infra\n wifi_name = lab\n wifi_encrypt = none\n", "wlan0")
PRODUCTS = pytest.mark.parametrize("product, params, ifname", [WIRED_PORT, WIFI_ADAPTER],
                                   ids=["wired-port", "wifi-adapter"])


def _supplicant_comes_up_after_a_refusal(net, product, params, ifname, refusal, first_sign, starts,
                                         again=True):
    """Runs the product with one call refused under the supplicant's start; the manager
    starts the supplicant again (unless again is false: the refusal cost no start), whose
    control socket answers within 30 s of the refusal's first sign, and attaches to it.
    starts: the supplicant starts the output shows."""
    root = SandboxRoot(product=product, device_addr=net.device_addr)
    with open(root.file("/etc/params.dat"), "a") as f:
        f.write(params)
    if ifname == "wlan0":
        shutil.copy(os.path.join(RADIOS, "default.conf"), root.file("/run/nlsim.conf"))
    d = Daemon(net, root, env=refusal)
    path = root.file("/var/wifi/" + ifname)
    try:
        d.start(wait_socket=False)
        d.wait_output(first_sign, timeout=90)
        d.wait_for(lambda: _pings(root, path), timeout=30, what="the control socket after the refused start")
        c = CtrlClient(root, path)
        try:
            # The manager attached to the supplicant it started and gave it its network.
            d.wait_for(lambda: c.request("LIST_NETWORKS").startswith("network id / ssid / bssid / flags\n0\t"),
                       timeout=30, what="the manager's network in the supplicant started again")
        finally:
            c.close()
        out = d.output()
        assert refused_line(refusal) in out, out
        assert ("WiFi: the supplicant was not running, started it again" in out) == again, out
        assert out.count("start supplicant") == starts, out
        assert d.stop() == 0
    finally:
        d.close()
        root.close()


# The supplicant's thread refused once: the shim fails the one thread creation made under
# start_supplicant.
@PRODUCTS
def test_a_supplicant_whose_thread_was_refused_at_start_is_started_again(net, product, params, ifname):
    # One supplicant runs: the one started again.
    _supplicant_comes_up_after_a_refusal(net, product, params, ifname,
                                         refusing("_Z16start_supplicanthPKc", thread=True),
                                         'Task "Supplicant" could not be started', starts=1)


# The supplicant's thread runs, but its start fails for want of a descriptor: the first
# socket made under one step of the start is refused (the global control socket, the
# interface's first socket, or its EAPOL packet socket: an interface that can neither send
# nor receive EAPOL is no interface). The failed start undid all it made, so the first
# start the manager makes again comes up.
@PRODUCTS
@pytest.mark.parametrize("step", ["_Z15supplicant_initPK10wpa_params", ADD_IFACE, UPDATE_MAC_ADDR],
                         ids=["global-socket", "interface", "eapol-socket"])
def test_a_supplicant_whose_start_failed_after_its_thread_began_is_started_again(net, product, params, ifname,
                                                                                step):
    _supplicant_comes_up_after_a_refusal(net, product, params, ifname, refusing(step), "start supplicant",
                                         starts=2)


# The socket of the nl80211 back end's interface ioctls (up/down, hardware address) is
# refused the first time it is made, at the start's first look at the interface: the
# internet datagram socket made under the back end's "is the interface up" step, a function
# of its table of system calls that no build inlines. The next ioctl makes it again, and
# the supplicant comes up at its first start.
def test_a_supplicant_whose_ioctl_socket_was_refused_once_comes_up(net):
    _supplicant_comes_up_after_a_refusal(net, *WIFI_ADAPTER,
                                         refusing("_ZN12_GLOBAL__N_18if_is_upEPKc",
                                                  (socket.AF_INET, socket.SOCK_DGRAM, 0)),
                                         "start supplicant", starts=1, again=False)


# An authenticator on the peer's end of the wired port: it asks for the port's identity
# (EAP-Request/Identity in an EAPOL-Packet) once a second and reports the first answer.
IDENTITY_PEER = r"""
import socket, struct, sys, time
port = bytes.fromhex(sys.argv[1].replace(":", ""))
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x888E))
s.bind(("eth0", 0x888E))
own = s.getsockname()[4]
pae = bytes.fromhex("0180c2000003")
end = time.monotonic() + float(sys.argv[2])
asked = 0
while time.monotonic() < end:
    asked += 1
    eap = bytes([1, asked % 256, 0, 5, 1])
    s.send(port + own + struct.pack("!H", 0x888E) + bytes([2, 0]) + struct.pack("!H", len(eap)) + eap)
    stop = min(end, time.monotonic() + 1)
    while time.monotonic() < stop:
        s.settimeout(max(0.01, stop - time.monotonic()))
        try:
            frame = s.recv(2048)
        except socket.timeout:
            break
        body = frame[14:]
        # The port sends to the PAE group address, the "BSSID" of a wired port.
        if frame[:6] in (own, pae) and len(body) >= 9 and body[1] == 0 and body[4] == 2 and body[8] == 1:
            identity = body[9:4 + struct.unpack("!H", body[6:8])[0]].decode()
            print("ANSWERED %d of %d: %r" % (body[5], asked, identity))
            sys.exit(0)
print("SILENT to %d requests" % asked)
sys.exit(1)
"""


def test_a_port_whose_eapol_socket_was_refused_once_answers_the_authenticator(net):
    # The port's first EAPOL packet socket is refused: the start fails, the manager starts
    # the supplicant again, and that one answers the authenticator on the wire.
    root = SandboxRoot(product=WIRED_PORT[0], device_addr=net.device_addr)
    with open(root.file("/etc/params.dat"), "a") as f:
        f.write(" auth_typ = MD5\n auth_name = lab user\n auth_pwd = lab secret\n")
    refusal = refusing(UPDATE_MAC_ADDR)
    d = Daemon(net, root, env=refusal)
    try:
        d.start(wait_socket=False)
        d.wait_output("start supplicant", timeout=90)
        mac = net.run_device("cat", "/sys/class/net/eth0/address").stdout.strip()
        peer = subprocess.run(["ip", "netns", "exec", net.client, sys.executable, "-c", IDENTITY_PEER, mac,
                               "30"], capture_output=True, text=True, timeout=60)
        assert peer.returncode == 0 and peer.stdout.endswith(": 'lab user'\n"), (peer.stdout, d.output())
        assert refused_line(refusal) in d.output()
        assert d.stop() == 0, d.output()
    finally:
        d.close()
        root.close()


def _unixsock_files(root):
    return {n for n in os.listdir(root.file("/var")) if n.startswith("unixsock_")}


def test_a_stop_while_the_manager_waits_for_the_control_socket_leaves_nothing(wired, net, root):
    # Every start fails, and the manager waits for an interface control socket that never
    # comes, on a client socket of its own. The stop comes just after such a wait began;
    # the manager's thread ends in the wait, and its client socket goes with it.
    with every_start_failing(wired, root):
        seen = _unixsock_files(root)

        def a_wait_began():
            nonlocal seen
            now = _unixsock_files(root)
            began, seen = now - seen, now
            return bool(began)

        wired.wait_for(a_wait_began, timeout=60, what="the manager's wait for the control socket")
        assert wired.stop() == 0, wired.output()
    assert "Sanitizer" not in wired.output()
    assert _unixsock_files(root) == set()


# ---------------------------------------------------------------- the wired back end alone

DRIVER = tool_path("tests", "unit", "wired_driver")


class DriverTool:
    """tests/tools/wired_driver in the device namespace: one back-end side, events on stdout."""

    def __init__(self, net, mode):
        import queue
        import threading
        self.proc = subprocess.Popen(["ip", "netns", "exec", net.device, DRIVER, mode, "eth0"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.queue = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.expect("READY")

    def _read(self):
        for line in self.proc.stdout:
            self.queue.put(line.strip())

    def expect(self, prefix, timeout=20.0):
        import queue
        try:
            line = self.queue.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("no %r from the driver tool" % prefix)
        assert line.startswith(prefix), line
        return line

    def stop(self):
        self.proc.stdin.close()
        return self.proc.wait(20)


@pytest.fixture
def tool_net(net):
    if not os.path.exists(DRIVER):
        pytest.skip("wired_driver not built")
    yield net


def test_station_side_joins_the_pae_group_only_while_running(tool_net):
    net = tool_net
    assert PAE_GROUP not in maddrs(net)
    t = DriverTool(net, "sta")
    assert PAE_GROUP in maddrs(net)
    assert t.stop() == 0
    assert PAE_GROUP not in maddrs(net)


def test_station_side_brings_a_down_port_up_and_back_down(tool_net):
    net = tool_net
    net.run_device("ip", "link", "set", "eth0", "down")
    t = DriverTool(net, "sta")
    assert ",UP" in net.run_device("ip", "link", "show", "eth0").stdout
    assert t.stop() == 0
    assert ",UP" not in net.run_device("ip", "link", "show", "eth0").stdout


def _peer_send_pae(net, src_mac, body):
    script = (
        "import socket,sys\n"
        "s=socket.socket(socket.AF_PACKET,socket.SOCK_RAW)\n"
        "s.bind(('eth0',0))\n"
        "dst=bytes.fromhex('0180c2000003')\n"
        "src=bytes.fromhex(sys.argv[1].replace(':',''))\n"
        "s.send(dst+src+b'\\x88\\x8e'+bytes.fromhex(sys.argv[2]))\n")
    net.run_client(sys.executable, "-c", script, src_mac, body)


def test_access_point_side_delivers_pae_frames_and_dhcp_stations(tool_net):
    net = tool_net
    net.run_device("ip", "addr", "add", net.subnet + ".1/24", "dev", "eth0")
    t = DriverTool(net, "ap")
    try:
        _peer_send_pae(net, "02:11:22:33:44:55", "0101000500")
        assert t.expect("EVENT NEW_STA") == "EVENT NEW_STA 02:11:22:33:44:55"
        assert t.expect("EVENT EAPOL_RX") == "EVENT EAPOL_RX 02:11:22:33:44:55 0101000500"
        # A BOOTP/DHCP datagram of 43 bytes is too short; one of 44 names its client.
        script = ("import socket,sys\n"
                  "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                  "s.setsockopt(socket.SOL_SOCKET,socket.SO_BROADCAST,1)\n"
                  "s.setsockopt(socket.SOL_SOCKET,socket.SO_BINDTODEVICE,b'eth0')\n"
                  "n=int(sys.argv[1])\n"
                  "d=bytearray(n)\n"
                  "d[28:34]=bytes.fromhex(sys.argv[2])\n"
                  "s.sendto(bytes(d),('255.255.255.255',67))\n")
        net.run_client(sys.executable, "-c", script, "43", "020000000043")
        net.run_client(sys.executable, "-c", script, "44", "02aabbccddee")
        assert t.expect("EVENT NEW_STA") == "EVENT NEW_STA 02:aa:bb:cc:dd:ee"
    finally:
        assert t.stop() == 0


def test_operational_state_follows_the_request(tool_net):
    net = tool_net
    for state, shown in (("dormant", "state DORMANT"), ("up", "state UP")):
        r = net.run_device(DRIVER, "operstate", "eth0", state)
        assert r.stdout.strip() == "READY"
        assert shown in net.run_device("ip", "link", "show", "eth0").stdout


def test_access_point_side_sends_eapol_to_the_station(tool_net):
    net = tool_net
    mac = net.run_device("cat", "/sys/class/net/eth0/address").stdout.strip()
    script = ("import socket\n"
              "s=socket.socket(socket.AF_PACKET,socket.SOCK_RAW,socket.htons(0x888e))\n"
              "s.bind(('eth0',0))\n"
              "s.settimeout(20)\n"
              "print('LISTENING',flush=True)\n"
              "print(s.recv(200)[:19].hex(),flush=True)\n")
    peer = subprocess.Popen(["ip", "netns", "exec", net.client, sys.executable, "-c", script],
                            stdout=subprocess.PIPE, text=True)
    try:
        assert peer.stdout.readline().strip() == "LISTENING"
        t = DriverTool(net, "ap")
        t.proc.stdin.write("SEND 02:11:22:33:44:55 0100000101\n")
        t.proc.stdin.flush()
        assert t.expect("SENT") == "SENT 19"
        frame = peer.stdout.readline().strip()
        assert frame == "021122334455" + mac.replace(":", "") + "888e" + "0100000101"
        assert t.stop() == 0
    finally:
        peer.kill()
        peer.wait()


def test_bridge_helpers_make_join_name_and_remove_a_bridge(tool_net):
    net = tool_net

    def tool(*args):
        return net.run_device(DRIVER, "bridge", *args, check=False).stdout.strip()

    assert tool("of", "eth0") == "bridge - master -"
    assert tool("add", "br9") == "OK"
    assert "br9" in net.run_device("ip", "link", "show", "br9").stdout
    assert tool("addif", "br9", "eth0") == "OK"
    assert "master br9" in net.run_device("ip", "link", "show", "eth0").stdout
    assert tool("of", "eth0") == "bridge br9 master br9"
    assert tool("delif", "br9", "eth0") == "OK"
    assert "master" not in net.run_device("ip", "link", "show", "eth0").stdout
    assert tool("of", "eth0") == "bridge - master -"
    assert tool("del", "br9") == "OK"
    assert net.run_device("ip", "link", "show", "br9", check=False).returncode != 0
    # A port of no bridge and a bridge that does not exist are refused.
    assert tool("delif", "br9", "eth0") == "FAILED"
    assert tool("del", "br9") == "FAILED"


def test_access_point_side_eapol_bytes_as_tcpdump_shows_them(tool_net):
    net = tool_net
    mac = net.run_device("cat", "/sys/class/net/eth0/address").stdout.strip()
    dump = subprocess.Popen(["ip", "netns", "exec", net.client, "tcpdump", "-i", "eth0", "-n", "-l", "-xx",
                             "-c", "1", "ether", "proto", "0x888e"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # tcpdump says on standard error when it captures.
        for _ in range(5):
            if "listening on" in dump.stderr.readline():
                break
        else:
            raise AssertionError("tcpdump did not start capturing")
        t = DriverTool(net, "ap")
        t.proc.stdin.write("SEND 02:11:22:33:44:55 0203005f02\n")
        t.proc.stdin.flush()
        assert t.expect("SENT") == "SENT 19"
        out, _ = dump.communicate(timeout=20)
        assert t.stop() == 0
    finally:
        if dump.poll() is None:
            dump.kill()
            dump.wait()
    # "-xx" lines: "\t0x0000:  0211 2233 4455 ..."; the frame starts at the link header.
    hexdump = "".join("".join(line.split(":", 1)[1].split()) for line in out.splitlines()
                      if line.strip().startswith("0x"))
    assert hexdump[:38] == "021122334455" + mac.replace(":", "") + "888e" + "0203005f02"
