"""Floods against the daemon's listeners, with the daemon under the appliance's limit of
1024 descriptors: the web server's HTTP and HTTPS ports from many client addresses, and
the supplicant's control sockets from many local clients. Whatever the flood, the daemon
lives, its threads and descriptors stay within the bound its listeners set while the
flood runs, come back to what they were once it is over, and a legitimate client is
then served."""
import os
import subprocess
import time

import pytest

import usb_env
from conftest import Daemon
from held import live_threads
from test_supplicant import CtrlClient, ctrl_path, start_wired
from webutil import curl, make_certificate, start_web

# The web server's bounds: connection tasks (those serving and those waiting for a next
# connection) are at most twice its 32 served connections, page streamers at most 32,
# each with its thread counted until the thread has ended, whatever the load.
# A connection task holds at most 7 descriptors (its message pipe and epoll set, its
# wake-up event, the socket and the slot's copy of it, a content or upload file), a
# streamer 5 (its message pipe and epoll set, its page pipe).
CONNECTION_TASKS = 64
STREAMERS = 32
WEB_THREADS = CONNECTION_TASKS + STREAMERS
WEB_DESCRIPTORS = CONNECTION_TASKS * 7 + STREAMERS * 5
# A connection task that finished waits this long for a next connection before it ends.
IDLE_SECONDS = 30
# Descriptors the daemon's own periodic work holds for a moment (the interface counters
# and carrier, the discovery sockets it opens again), whatever the clients do.
OWN_WORK = 6
FLOOD_SECONDS = 5
SOURCES = 40

TCP_FLOOD = r"""
import os, socket, ssl, sys, threading, time
# Clients of one kind each, connecting again as soon as they are done or closed, from
# rotating source addresses. Arguments: host, seconds, sources (comma list), then
# "kind:count" words.
host, seconds, sources = sys.argv[1], float(sys.argv[2]), sys.argv[3].split(",")
end = time.monotonic() + seconds
context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
# A ClientHello record announced in full of which only the first bytes come.
PART_HELLO = bytes([0x16, 3, 1, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 3, 3]) + bytes(20)

def connect(n, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((sources[n % len(sources)], 0))
    s.settimeout(5)
    s.connect((host, port))
    return s

def hold(s, every=None, data=b""):
    # Reads what comes until the server closes; sends data every so many seconds.
    last = time.monotonic()
    s.settimeout(0.5)
    while time.monotonic() < end:
        try:
            if not s.recv(4096):
                return
        except socket.timeout:
            pass
        if every and time.monotonic() - last >= every:
            s.sendall(data)
            last = time.monotonic()

def reset(s):
    # Leaves at once, dropping what the server sends.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
    s.close()

def client(kind, n):
    while time.monotonic() < end:
        n += 7
        s = None
        try:
            if kind == "silent":
                s = connect(n, 80)
                hold(s)
            elif kind == "slow-header":
                s = connect(n, 80)
                s.sendall(b"GET /index.html HTTP/1.1\r\nHost: qmr\r\n")
                hold(s, 1.0, b"X-Slow: 1\r\n")
            elif kind == "streamed-left":
                s = connect(n, 80)
                s.sendall(b"GET /info/threads HTTP/1.1\r\nHost: qmr\r\n\r\n")
                reset(s)
                s = None
            elif kind == "tls-silent":
                s = connect(n, 443)
                hold(s)
            elif kind == "tls-half-hello":
                s = connect(n, 443)
                s.sendall(PART_HELLO)
                hold(s)
            elif kind == "tls-complete":
                s = context.wrap_socket(connect(n, 443))
                s.sendall(b"GET /css/qmr.css HTTP/1.0\r\n\r\n")
                while s.recv(65536):
                    pass
            elif kind == "tls-left":
                s = context.wrap_socket(connect(n, 443))
                reset(s)
                s = None
        except (OSError, ValueError):
            time.sleep(0.05)
        finally:
            if s is not None:
                s.close()

threads = []
for word in sys.argv[4:]:
    kind, count = word.split(":")
    threads += [threading.Thread(target=client, args=(kind, i), daemon=True) for i in range(int(count))]
for t in threads:
    t.start()
print("ready", flush=True)
for t in threads:
    t.join()
"""

CTRL_FLOOD = r"""
import os, random, socket, sys, threading, time
# Local clients of the control sockets. Arguments: the interface's socket, the global
# socket, a directory for the clients' own sockets, seconds, then "kind:count" words.
iface, glob, local, seconds = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
end = time.monotonic() + seconds
serial = iter(range(10 ** 9))
lock = threading.Lock()
WORDS = [b"STATUS", b"PING", b"LIST_NETWORKS", b"SCAN_RESULTS", b"BSS 0", b"GET_NETWORK 0 ssid"]
LONG = [b"SET ", b"GET_NETWORK 0 ", b"SET_NETWORK 0 identity ", b"BSS ", b"IFNAME=", b"LEVEL ",
        b"WPS_CHECK_PIN ", b"RADIO_WORK add "]

def bound():
    with lock:
        path = os.path.join(local, "c%d" % next(serial))
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind(path)
    return s, path

def garbage():
    r = random.random()
    if r < 0.3:
        return os.urandom(random.randint(1, 6000))
    if r < 0.6:
        return random.choice(LONG) + b"A" * random.randint(1, 60000)
    if r < 0.8:
        return random.choice(WORDS) + os.urandom(random.randint(0, 300))
    return b"\0" * random.randint(0, 5000)

def client(kind, n):
    target = glob if n % 2 else iface
    held = None
    try:
        if kind == "attach-vanish":
            # Attaches, reads its OK, and closes without detaching.
            while time.monotonic() < end:
                s, path = bound()
                s.settimeout(1)
                s.sendto(b"ATTACH", iface)
                try:
                    s.recv(64)
                except socket.timeout:
                    pass
                s.close()
                os.unlink(path)
        elif kind == "attach-deaf":
            # Attaches and never reads.
            held = bound()
            held[0].sendto(b"ATTACH", target)
            while time.monotonic() < end:
                time.sleep(0.2)
        elif kind == "vanish":
            while time.monotonic() < end:
                s, path = bound()
                s.sendto(random.choice(WORDS), target)
                s.close()
                os.unlink(path)
        elif kind == "unbound":
            s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            s.setblocking(False)
            while time.monotonic() < end:
                try:
                    s.sendto(random.choice(WORDS), target)
                except OSError:
                    time.sleep(0.01)
            s.close()
        elif kind == "garbage":
            held = bound()
            s = held[0]
            s.setblocking(False)
            while time.monotonic() < end:
                try:
                    s.sendto(garbage(), target)
                except OSError:
                    time.sleep(0.01)
                try:
                    while s.recv(65536):
                        pass
                except OSError:
                    pass
    finally:
        if held:
            held[0].close()
            os.unlink(held[1])

threads = []
for word in sys.argv[5:]:
    kind, count = word.split(":")
    threads += [threading.Thread(target=client, args=(kind, i), daemon=True) for i in range(int(count))]
for t in threads:
    t.start()
print("ready", flush=True)
for t in threads:
    t.join()
"""


def descriptor_limit(daemon):
    """The daemon's limit of open descriptors (the harness gives it the appliance's)."""
    with open("/proc/%d/limits" % daemon.proc.pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                return int(line.split()[3])
    raise AssertionError("no descriptor limit")


def threads_and_descriptors(daemon):
    return len(live_threads(daemon)), len(os.listdir("/proc/%d/fd" % daemon.proc.pid))




def streamers(daemon):
    """The daemon's threads that stream a page (named "<slot>:<task name>")."""
    count = 0
    for tid in live_threads(daemon):
        try:
            with open("/proc/%d/task/%s/comm" % (daemon.proc.pid, tid)) as f:
                name = f.read().strip().partition(":")[2]
        except OSError:
            continue
        count += name == "ThreadsInfo"
    return count


def watch(daemon, flood):
    """Samples the daemon's threads, descriptors and page streamers until the flood
    ends; their peaks."""
    peak = (0, 0, 0)
    while flood.running():
        assert daemon.proc.poll() is None, "qmr ended during the flood:\n" + daemon.output()[-4000:]
        now = threads_and_descriptors(daemon) + (streamers(daemon),)
        peak = tuple(max(p, n) for p, n in zip(peak, now))
        time.sleep(0.1)
    flood.check()
    assert daemon.proc.poll() is None, "qmr ended during the flood:\n" + daemon.output()[-4000:]
    return peak


class Flood:
    """Flood processes, each started with its own arguments after the common ones."""

    def __init__(self, command, processes):
        self.procs = [subprocess.Popen(command + words, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                      for words in processes]
        for p in self.procs:
            if p.stdout.readline().strip() != "ready":
                self.kill()
                raise AssertionError("the flood did not start: " + p.communicate()[1])

    def running(self):
        return any(p.poll() is None for p in self.procs)

    def check(self):
        for p in self.procs:
            assert p.wait() == 0, p.stderr.read()

    def kill(self):
        for p in self.procs:
            p.kill()
            p.wait()


def back_to(daemon, base, seconds):
    """Waits until threads and descriptors are back to what they were."""
    def back():
        threads, descriptors = threads_and_descriptors(daemon)
        return threads <= base[0] and descriptors <= base[1] + OWN_WORK
    daemon.wait_for(back, timeout=seconds, what="threads and descriptors back to %s" % (base,))


def settled(daemon):
    """Threads and descriptors once the daemon is fully up and they have stayed the same for
    two seconds. The USB server is the last to come up: it listens once the board has
    started, which may be well after the start line on a loaded machine, and meanwhile the
    counts stay the same for seconds without the descriptors of its listeners."""
    ports = (usb_env.PLAIN_PORT, usb_env.TLS_PORT)
    daemon.wait_for(lambda: all(usb_env.listening(daemon, port) for port in ports), timeout=60,
                    what="the USB server's listeners")
    last, since = None, time.monotonic()
    while time.monotonic() - since < 2:
        now = threads_and_descriptors(daemon)
        if now != last:
            last, since = now, time.monotonic()
        time.sleep(0.1)
    return last


def web_flood(daemon, clients):
    net = daemon.net
    start_web(daemon)
    sources = ["%s.%d" % (net.subnet, 10 + i) for i in range(SOURCES)]
    for address in sources:
        net.run_client("ip", "addr", "add", address + "/24", "dev", "eth0")
    base = settled(daemon)
    assert base[1] + WEB_DESCRIPTORS + OWN_WORK < descriptor_limit(daemon) <= 1024
    flood = Flood(["ip", "netns", "exec", net.client, "/usr/bin/python3", "-c", TCP_FLOOD,
                   net.device_addr, str(FLOOD_SECONDS), ",".join(sources)], clients)
    try:
        peak = watch(daemon, flood)
    finally:
        flood.kill()
    assert peak[0] <= base[0] + WEB_THREADS and peak[1] <= base[1] + WEB_DESCRIPTORS + OWN_WORK, (base, peak)
    assert peak[2] <= STREAMERS, peak
    # Served at once, a streamed page too (the flood's streamers are done or bounded).
    for page, https in [("/css/qmr.css", False), ("/css/qmr.css", True), ("/info/threads", False)]:
        assert curl(daemon, page, https=https)[0] == "HTTP/1.1 200 OK", page
    back_to(daemon, base, IDLE_SECONDS + 15)
    assert curl(daemon, "/info/net")[0] == "HTTP/1.1 200 OK"


def ctrl_flood(daemon, clients):
    root = daemon.root
    # A certificate made beforehand: the daemon makes none of its own meanwhile.
    make_certificate(root)
    start_wired(daemon, root)
    local = root.file("/tmp/flood")
    os.makedirs(local)
    base = settled(daemon)
    flood = Flood(["/usr/bin/python3", "-c", CTRL_FLOOD, ctrl_path(root), root.file("/var/wpactrl"), local,
                   str(FLOOD_SECONDS)], clients)
    try:
        peak = watch(daemon, flood)
    finally:
        flood.kill()
    # No thread and no descriptor per client (a check of the monitors' clients takes one
    # socket for its time).
    assert peak[0] <= base[0] and peak[1] <= base[1] + 1 + OWN_WORK, (base, peak)
    back_to(daemon, base, 10)
    c = CtrlClient(root, ctrl_path(root))
    try:
        assert c.request("PING") == "PONG\n"
        # The places of monitors whose clients are gone are free again.
        assert c.request("ATTACH") == "OK\n"
        assert c.request("DETACH") == "OK\n"
    finally:
        c.close()


# Each row: the listener, and the words of each flood process ("kind:clients").
@pytest.mark.parametrize("listener,clients", [
    ("web", [["silent:80", "slow-header:40"]]),
    ("web", [["streamed-left:120", "silent:40"], ["streamed-left:120"]]),
    ("web", [["tls-silent:40", "tls-half-hello:60"]]),
    ("web", [["tls-complete:40"], ["tls-complete:20", "tls-left:20"]]),
    ("control", [["attach-vanish:20", "attach-deaf:10"]]),
    ("control", [["garbage:10", "vanish:10", "unbound:4", "attach-deaf:40"]]),
], ids=["http-silent-and-slow-headers", "http-streamed-pages-left-at-once", "https-half-done-handshakes",
        "https-complete-connections", "control-attach-and-vanish", "control-garbage-and-deaf-monitors"])
def test_flood_leaves_the_daemon_alive_bounded_and_serving(net, root, listener, clients):
    if listener == "control":
        with open(root.file("/etc/params.dat"), "a") as f:
            f.write(" auth_typ = MD5\n")
    daemon = Daemon(net, root)
    try:
        if listener == "web":
            web_flood(daemon, clients)
        else:
            ctrl_flood(daemon, clients)
        assert daemon.stop() == 0
    finally:
        daemon.close()
