"""A second instance of our supplicant as a peer station (tests/tools/peer_supplicant):
it runs on a radio of the daemon's nlsim (wlan1 of the two-radio fixture) in the
daemon's network namespace, with a sandbox root and control socket of its own.

    peer = PeerStation(net.device, nlsim_port)   # started; peer.stop() ends it
    # With nlsim_root= (nlsim's sandbox root) the peer runs on the simulated platform, so
    # that its private driver commands reach nlsim: needed to run an AP or group owner.
    # With ctrl_ifname= the commands and events are those of another interface the peer
    # runs (its P2P device interface "p2p-dev-wlan1", say).
    nid = peer.command("ADD_NETWORK").strip()
    peer.command('SET_NETWORK %s ssid "lab"' % nid)
    start = peer.mark()
    peer.command("SELECT_NETWORK " + nid)
    peer.wait_event("CTRL-EVENT-CONNECTED", start)
"""
import os
import shutil
import socket
import subprocess
import tempfile
import time

from conftest import tool_path

TOOL = tool_path("tests", "unit", "peer_supplicant")


class _Client:
    """One datagram socket to the peer's control socket; event lines are kept apart."""

    def __init__(self, local, path):
        self.local = local
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(local)
        self.sock.connect(path)
        self.events = []

    def request(self, cmd, timeout=10.0):
        self.sock.send(cmd.encode())
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            self.sock.settimeout(max(0.05, end - time.monotonic()))
            try:
                data = self.sock.recv(8192).decode(errors="replace")
            except socket.timeout:
                continue
            if data.startswith("<") or data.startswith("IFNAME="):
                self.events.append(data)
                continue
            return data
        raise AssertionError("no reply to %r" % cmd)

    def receive(self, until):
        self.sock.settimeout(max(0.05, until - time.monotonic()))
        try:
            self.events.append(self.sock.recv(8192).decode(errors="replace"))
        except socket.timeout:
            pass

    def close(self):
        self.sock.close()


class PeerStation:
    """The peer supplicant on IFNAME: command() on its control socket, events of an
    attached monitor with wait_event(), stop()."""

    def __init__(self, netns, nlsim_port, ifname="wlan1", nlsim_root=None, ctrl_ifname=None):
        if not os.path.exists(TOOL):
            raise AssertionError("peer_supplicant not built: " + TOOL)
        self.ifname = ifname
        self.ctrl_ifname = ctrl_ifname or ifname
        self.root = tempfile.mkdtemp(prefix="qmp-", dir="/tmp")
        for d in ("var/wifi", "tmp", "etc", "run", "dev"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        # The supplicant reads its random bytes from <root>/dev/urandom.
        os.symlink("/dev/urandom", os.path.join(self.root, "dev", "urandom"))
        self.log_path = os.path.join(self.root, "peer.log")
        self.ctrl = self.mon = None
        self._log = open(self.log_path, "w")
        env = dict(os.environ, QMR_ROOT=self.root, QMR_NL80211_PORT=str(nlsim_port))
        env.pop("QMR_PLATFORM", None)
        if nlsim_root:
            # On the simulated platform the private driver commands (the WPS and P2P
            # elements of a group owner's beacons among them) go to nlsim's control
            # socket under the supplicant's root: that of the nlsim it runs on.
            for sock in ("nlsim.sock", "nlsim-wext.sock"):
                os.symlink(os.path.join(nlsim_root, "run", sock), os.path.join(self.root, "run", sock))
            env["QMR_PLATFORM"] = "sim"
        self.proc = subprocess.Popen(["ip", "netns", "exec", netns, TOOL, ifname], env=env, stdin=subprocess.PIPE,
                                     stdout=self._log, stderr=subprocess.STDOUT)
        try:
            path = os.path.join(self.root, "var", "wifi", self.ctrl_ifname)
            end = time.monotonic() + 60
            while not os.path.exists(path):
                if self.proc.poll() is not None or time.monotonic() > end:
                    raise AssertionError("the peer supplicant did not open its control socket:\n" + self.log())
                time.sleep(0.1)
            self.ctrl = _Client(os.path.join(self.root, "tmp", "ctrl"), path)
            self.mon = _Client(os.path.join(self.root, "tmp", "mon"), path)
            assert self.mon.request("ATTACH") == "OK\n"
        except BaseException:
            self.stop()
            raise

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()[-6000:]

    def command(self, text, timeout=10.0):
        return self.ctrl.request(text, timeout)

    def mark(self):
        """The index from which wait_event looks: take it before the command whose events
        are awaited."""
        return len(self.mon.events)

    def wait_event(self, text, start=0, timeout=60):
        """The first event from index start on that holds text."""
        end = time.monotonic() + timeout
        while True:
            for e in self.mon.events[start:]:
                if text in e:
                    return e
            if time.monotonic() > end:
                raise AssertionError("no event %r; got %r\n%s" % (text, self.mon.events[start:], self.log()))
            self.mon.receive(end)

    def advance_clock(self, seconds):
        """Moves the peer's relative clock ahead: its timers and ageing see the time pass."""
        self.proc.stdin.write(b"clock +%d\n" % seconds)
        self.proc.stdin.flush()

    def status(self):
        """STATUS as a dict."""
        return dict(l.split("=", 1) for l in self.command("STATUS").splitlines() if "=" in l)

    def stop(self):
        try:
            if self.ctrl and self.proc.poll() is None:
                try:
                    self.ctrl.request("TERMINATE", timeout=5)
                except (AssertionError, OSError):
                    pass
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=15)
        finally:
            for c in (self.ctrl, self.mon):
                if c:
                    c.close()
            if self.proc.stdin:
                self.proc.stdin.close()
            self.ctrl = self.mon = None
            self._log.close()
            shutil.rmtree(self.root, ignore_errors=True)
