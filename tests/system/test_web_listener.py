"""The web server's listener and connection slots at their limits: a request its task has
read keeps its place at the cap, a newcomer that cannot be given a task costs nobody
their connection, a flood from four addresses or from one link-local address never
takes the place of a client at another, and a listener whose process is out of
descriptors waits instead of spinning, then serves again."""
import contextlib
import json
import os
import socket
import ssl
import subprocess
import time

import pytest

from held import HeldAfterRead, others_held, threads_named
from test_usb_flood import nofile_limit
from test_web_abuse import web_sockets
from usb_env import usbsrv
from webutil import start_web

# A request whose header is not complete yet, and a whole one.
PARTIAL = b"GET /css/qmr.css HTTP/1.1\r\nHost: qmr\r\n"
REQUEST = PARTIAL + b"Connection: close\r\n\r\n"
OK = b"HTTP/1.1 200 OK\r\n"


def connect(daemon, tls=False, timeout=10):
    """A connection from the client namespace to the web server."""
    s = usbsrv.socket_in_netns(daemon.net.client)
    s.settimeout(timeout)
    s.connect((daemon.net.device_addr, 443 if tls else 80))
    if not tls:
        return s
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context.wrap_socket(s)


def answer(s):
    """What the server sends until it closes; b"" for a connection closed or reset without
    an answer."""
    data = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data
            data += chunk
    except (ConnectionResetError, BrokenPipeError, ssl.SSLError):
        return data


def closed_by_server(s):
    """Whether the server has closed the plain connection (it sent nothing before)."""
    s.setblocking(False)
    try:
        return s.recv(1) == b""
    except BlockingIOError:
        return False
    except ConnectionResetError:
        return True
    finally:
        s.settimeout(10)


@pytest.mark.parametrize("tls", [False, True], ids=["http", "https"])
def test_a_request_its_task_has_read_keeps_its_place_at_the_cap(daemon, tls):
    # A client sends its request; its task is held right after the read that took it, so
    # its socket shows nothing. 31 clients then send part of a header, filling the 32
    # connections with it, and one more client comes: a slow header makes room for it,
    # the read request keeps its place and is answered once its task goes on.
    start_web(daemon)
    first = connect(daemon, tls)
    held = HeldAfterRead(daemon, first.getsockname()[1])
    slow = []
    try:
        first.sendall(REQUEST)
        held.hold()
        for _ in range(31):
            slow.append(connect(daemon))
            slow[-1].sendall(PARTIAL)
        daemon.wait_for(lambda: web_sockets(daemon) == 2 * 32, what="32 connections admitted")
        newcomer = connect(daemon)
        newcomer.sendall(REQUEST)
        assert answer(newcomer).startswith(OK)
    finally:
        held.release()
    assert answer(first).startswith(OK), "the read request lost its connection"
    assert sum(closed_by_server(s) for s in slow) == 1
    for s in slow + [first, newcomer]:
        s.close()


CHURN_CLIENT = r"""
import socket, sys, threading, time
# Connections that send a part of a request ("partial") or nothing ("silent") and then
# wait, each thread connecting again as soon as the server has closed its connection.
# Arguments: host, seconds, kind, threads per source, then the source addresses (an IPv6
# link-local host or source with its scope id: "fe80::10%3"). Stops at the end of its
# time or of its input, and says how many connections it made.
host, seconds, kind, count = sys.argv[1], float(sys.argv[2]), sys.argv[3], int(sys.argv[4])
end = time.monotonic() + seconds
stop = threading.Event()
PARTIAL = b"GET /css/qmr.css HTTP/1.1\r\nHost: qmr\r\n"
lock = threading.Lock()
made = [0]

def going():
    return not stop.is_set() and time.monotonic() < end

def bound(source):
    # A link-local source is bound with its scope id, which a 2-tuple would clear.
    address, _, scope = source.partition("%")
    return (address, 0, 0, int(scope)) if scope else (source, 0)

def client(source):
    while going():
        try:
            s = socket.create_connection((host, 80), timeout=1, source_address=bound(source))
        except OSError:
            time.sleep(0.05)
            continue
        with lock:
            made[0] += 1
        try:
            if kind == "partial":
                s.sendall(PARTIAL)
            while going():
                try:
                    if not s.recv(4096):
                        break
                except socket.timeout:
                    pass
        except OSError:
            pass
        s.close()

threads = [threading.Thread(target=client, args=(source,), daemon=True)
           for source in sys.argv[5:] for _ in range(count)]
for t in threads:
    t.start()
print("ready", flush=True)
started = time.monotonic()
threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
for t in threads:
    t.join()
print("%d connections in %.0f s" % (made[0], time.monotonic() - started), flush=True)
"""

# How an honest client sends its request: over TLS, at once after its connect, 200 ms
# after it, or in two segments 200 ms apart.
CLIENT_KINDS = ("https", "at once", "after 200 ms", "in two segments")


def honest_request(daemon, source, kind, scope=None):
    """One request of that kind from the source address: whether it was answered. With
    the scope id of the client's end, source is an IPv6 link-local address there and the
    request goes to the device's link-local address DEVICE_LINK_LOCAL."""
    port = 443 if kind == "https" else 80
    if scope is None:
        s = usbsrv.socket_in_netns(daemon.net.client)
        local, remote = (source, 0), (daemon.net.device_addr, port)
    else:
        s = usbsrv.socket_in_netns(daemon.net.client, socket.AF_INET6)
        local, remote = (source, 0, 0, scope), (DEVICE_LINK_LOCAL, port, 0, scope)
    try:
        s.settimeout(10)
        s.bind(local)
        s.connect(remote)
        if kind == "https":
            s = usbsrv.tls_wrap(s)
        elif kind == "after 200 ms":
            time.sleep(0.2)
        elif kind == "in two segments":
            s.sendall(REQUEST[:20])
            time.sleep(0.2)
        s.sendall(REQUEST[20:] if kind == "in two segments" else REQUEST)
        return answer(s).startswith(OK)
    except OSError:
        return False
    finally:
        s.close()


def answered_beside_a_flood(daemon, flood, per_source, sources, own, host=None, scope=None):
    """Runs the churning flood (CHURN_CLIENT, of that kind, per_source connections from
    each source) against the device's IPv4 address or host, and meanwhile 4 requests of
    each kind of CLIENT_KINDS from own (link-local with the scope id, see
    honest_request): how many of each were answered."""
    churn = subprocess.Popen(["ip", "netns", "exec", daemon.net.client, "/usr/bin/python3", "-c", CHURN_CLIENT,
                              host or daemon.net.device_addr, "120", flood, str(per_source), *sources],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    answered = dict.fromkeys(CLIENT_KINDS, 0)
    try:
        assert churn.stdout.readline().strip() == "ready"
        time.sleep(2)
        for _ in range(4):
            for kind in CLIENT_KINDS:
                answered[kind] += honest_request(daemon, own, kind, scope)
        assert churn.poll() is None, churn.communicate()
        churn.stdin.close()
        print("the flood: %s" % churn.stdout.readline().strip())
        assert churn.wait(timeout=30) == 0
    finally:
        if churn.poll() is None:
            churn.kill()
            churn.wait()
    print("answered of 4: %s" % answered)
    return answered


@pytest.mark.parametrize("flood", ["partial", "silent"], ids=["partial-requests", "silent"])
def test_a_flood_from_four_addresses_never_takes_the_place_of_a_client_at_another(daemon, flood):
    # 10 connections from each of four addresses send part of a request, or nothing, and
    # connect again as soon as they are closed: they keep the server at its cap, each
    # new one taking the place of another. A client at a fifth address, sending its
    # request over TLS, at once, 200 ms after its connect or in two segments, is answered
    # (at least 3 of 4 times of each kind): the flood makes room among its own places.
    start_web(daemon)
    *sources, own = daemon.net.add_client_addresses(["%s.%d" % (daemon.net.subnet, 10 + n) for n in range(5)])
    answered = answered_beside_a_flood(daemon, flood, 10, sources, own)
    assert all(n >= 3 for n in answered.values()), answered


# The device's IPv6 link-local address in the link-local tests.
DEVICE_LINK_LOCAL = "fe80::1"


def link_local_addresses(net, clients):
    """Gives the device's end DEVICE_LINK_LOCAL and the client's end the given link-local
    addresses, usable at once (no duplicate address detection); returns the scope id of
    the client's end."""
    net.run_device("ip", "-6", "addr", "add", DEVICE_LINK_LOCAL + "/64", "dev", "eth0", "nodad")
    for address in clients:
        net.run_client("ip", "-6", "addr", "add", address + "/64", "dev", "eth0", "nodad")
    return json.loads(net.run_client("ip", "-j", "link", "show", "eth0").stdout)[0]["ifindex"]


def test_a_flood_from_a_link_local_address_never_takes_the_place_of_a_client_at_another(daemon):
    # Every host's link-local addresses lie in fe80::/64, so each counts by its own
    # address, not by that /64. 40 connections from fe80::10 send part of a request and
    # connect again as soon as they are closed; a client at fe80::20 on the same link,
    # sending its request over TLS, at once, 200 ms after its connect or in two segments,
    # is answered (at least 3 of 4 times of each kind): the flood makes room among its
    # own places.
    start_web(daemon)
    scope = link_local_addresses(daemon.net, ["fe80::10", "fe80::20"])
    answered = answered_beside_a_flood(daemon, "partial", 40, ["fe80::10%%%d" % scope], "fe80::20",
                                       host="%s%%%d" % (DEVICE_LINK_LOCAL, scope), scope=scope)
    assert all(n >= 3 for n in answered.values()), answered


def free_numbers(pid, count):
    """The lowest descriptor numbers the daemon has free, count of them: a limit of the
    last leaves it one fewer (the kernel gives out the lowest free number below the
    limit). The best of a few looks, so that a file another task has open for a moment
    does not count as held for good."""
    best = None
    for _ in range(5):
        held = {int(fd) for fd in os.listdir("/proc/%d/fd" % pid)}
        free = [n for n in range(len(held) + count + 1) if n not in held][:count]
        best = free if best is None or free[-1] < best[-1] else best
        time.sleep(0.02)
    return best


def prlimit(pid, soft, hard):
    # The soft limit only: raising a hard limit again takes a privilege tests may lack.
    subprocess.run(["prlimit", "--pid", str(pid), "--nofile=%s:%s" % (soft, hard)], check=True)


@contextlib.contextmanager
def out_of_descriptors(daemon, listener, free):
    """The daemon with that many descriptors left (the soft limit lowered) for the block,
    its threads but the web listener held meanwhile: the sanitizers of the test build
    check a type with a pipe now and then, and end the process when it cannot be made."""
    pid = daemon.proc.pid
    soft, hard = nofile_limit(pid)
    with others_held(daemon, keep={listener}):
        prlimit(pid, free_numbers(pid, free + 1)[-1], hard)
        try:
            yield
        finally:
            prlimit(pid, soft, hard)


def test_a_newcomer_whose_task_cannot_be_made_costs_nobody_their_connection(daemon):
    # 32 connections, each in the middle of its request's header, fill the slots and
    # their tasks the tasks there are. With one to three descriptors left, a newcomer
    # comes: its connection is accepted, but its slot's descriptor or its task cannot be
    # made. It is closed, and every established connection keeps its place and is
    # answered when its request is complete. Control rows: the same with no newcomer.
    start_web(daemon)
    (listener,) = threads_named(daemon, "HTTPD")
    rows = [(free, True) for free in (1, 2, 3)] * 3 + [(1, False), (3, False)]
    outcomes = []
    for free, newcomer in rows:
        established = []
        for _ in range(32):
            established.append(connect(daemon))
            established[-1].sendall(PARTIAL)
        daemon.wait_for(lambda: web_sockets(daemon) == 2 * 32, what="32 connections admitted")
        answered = None
        with out_of_descriptors(daemon, listener, free):
            if newcomer:
                late = connect(daemon, timeout=2)
                late.sendall(REQUEST)
                try:
                    answered = answer(late)
                except TimeoutError:
                    answered = None  # not refused: its answer comes once the limit is back
            else:
                time.sleep(0.5)
        if newcomer:
            if answered is None:
                late.settimeout(10)
                answered = answer(late)
            late.close()
        for s in established:
            try:
                s.sendall(b"Connection: close\r\n\r\n")
            except OSError:
                pass  # its place was taken: its answer tells
        lost = sum(not answer(s).startswith(OK) for s in established)
        for s in established:
            s.close()
        outcomes.append((free, answered[:15] if newcomer else None, lost))
        daemon.wait_for(lambda: web_sockets(daemon) == 0, what="every connection ended")
    print("rows (descriptors left, newcomer's answer, connections lost): %s" % outcomes)
    # A connection makes room only for a newcomer that is served.
    assert all(lost == 0 or answered for _, answered, lost in outcomes), outcomes
    assert "could not create message pipe" in daemon.output()


def thread_cpu(pid, tid):
    """The CPU time a thread has used, in seconds."""
    with open("/proc/%d/task/%d/stat" % (pid, tid)) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_a_listener_out_of_descriptors_waits_and_serves_again(daemon):
    # The process has no descriptor left while a client waits on each web port: the
    # listener's thread uses well under a tenth of a core over 5 s (its failed accepts
    # leave the clients queued and their sockets readable), and both clients are served
    # once descriptors are there again. The daemon runs with the kernel's timer slack: the
    # harness's millisecond would let a rest far too short pass.
    daemon.timer_slack = False
    start_web(daemon)
    (listener,) = threads_named(daemon, "HTTPD")
    clients = []
    try:
        with out_of_descriptors(daemon, listener, 0):
            for scheme in ("http", "https"):
                clients.append(subprocess.Popen(
                    ["ip", "netns", "exec", daemon.net.client, "curl", "-s", "-k", "-o", "/dev/null", "-w",
                     "%{http_code}", "--max-time", "40",
                     "%s://%s/css/qmr.css" % (scheme, daemon.net.device_addr)],
                    stdout=subprocess.PIPE, text=True))
            time.sleep(1)
            before = thread_cpu(daemon.proc.pid, listener)
            time.sleep(5)
            used = thread_cpu(daemon.proc.pid, listener) - before
            print("the listener's CPU time over 5 s without descriptors: %.2f s" % used)
            assert all(c.poll() is None for c in clients), "a client was turned away"
    finally:
        results = [c.communicate(timeout=60)[0] for c in clients]
    assert used < 0.25
    assert results == ["200", "200"]
