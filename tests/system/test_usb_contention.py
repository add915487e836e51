"""Clients that contend for one device or for the server's places: two opens of one free
device at the same moment, and floods of connections that hold places without using them."""
import contextlib
import os
import queue
import signal
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time

import pytest

import usb_env
from usb_env import usbsrv

LOOPBACK = (0x1D6B, 0x0104)


def open_request(entry, port, tag):
    return usbsrv.request(usbsrv.OPEN, bytes([entry, port]) + b"racer".ljust(32, b"\0"), tag=tag)


def removed_messages(clients, entry, port, wait):
    """The clients that were sent the device-removed message of the device within wait
    seconds; the wait ends at the first one."""
    end = time.monotonic() + wait
    while time.monotonic() < end:
        told = []
        for c in clients:
            try:
                m = c.messages.get_nowait()
            except queue.Empty:
                continue
            assert (m.code, m.payload) == (usbsrv.MSG_REMOVED, bytes([entry, port])), m
            told.append(c)
        if told:
            return told
        time.sleep(0.01)
    return []


def test_two_clients_opening_one_free_device_at_once_leave_one_holder(daemon):
    usb_env.start(daemon)
    usb_env.plug(daemon, "port:1", "loopback")
    pid = daemon.proc.pid
    with usb_env.connect(daemon) as probe:
        entry, port = usb_env.listed(probe, *LOOPBACK)

    def one_round(n):
        a, b = usb_env.connect(daemon), usb_env.connect(daemon)
        try:
            assert a.hello().status == 3 and b.hello().status == 3
            # Both requests leave together, so that both tasks read them at one moment.
            go = threading.Barrier(2)
            tags = {}

            def send(c):
                go.wait()
                tags[c] = 100 + n
                c.send_raw(open_request(entry, port, tags[c]))

            senders = [threading.Thread(target=send, args=(c,)) for c in (a, b)]
            for t in senders:
                t.start()
            for t in senders:
                t.join()
            replies = {c: c.reply(tags[c]) for c in (a, b)}
            # Whoever was told the device is theirs and was not told afterwards that it
            # went holds it; the other was told one or the other.
            for r in replies.values():
                assert r.status in (0, 3), r
            opened = [c for c in (a, b) if replies[c].status == 0]
            told = removed_messages(opened, entry, port, 2.0) if len(opened) > 1 else []
            holders = [c for c in opened if c not in told]
            assert len(holders) == 1, ("round %d" % n, replies, len(told))
            holder, loser = holders[0], b if holders[0] is a else a
            assert holder.set_config(entry, port, 1).status == 0
            assert holder.bulk_out(entry, port, 0x01, b"mine").status == 0
            assert holder.bulk_in(entry, port, 0x81, 64)[1] == b"mine"
            r = loser.reply(loser.submit(entry, port, 0x01, usbsrv.BULK, out=b"x"))
            assert (r.status, r.error) == (5, 12), r
        finally:
            a.close()
            b.close()

    one_round(0)
    daemon.wait_for(lambda: not probe_opened(daemon, entry), what="the device given back")
    fds = len(os.listdir("/proc/%d/fd" % pid))
    for n in range(1, 30):
        one_round(n)
    # Every round's descriptors went with its clients.
    daemon.wait_for(lambda: len(os.listdir("/proc/%d/fd" % pid)) <= fds, 20, "the descriptor table")
    usb_env.clean_exit(daemon)


def probe_opened(daemon, entry):
    with usb_env.connect(daemon) as c:
        return bool(struct.unpack(">I", c.call(usbsrv.OPENED).payload)[0] & 1 << entry)


def flooder(daemon, address, greet, stop):
    """Holds a connection that sends nothing (or one hello) and makes a new one as soon as
    the server closes it."""
    while not stop.is_set():
        try:
            s = usb_env.socket_from(daemon, address)
        except OSError:
            continue
        try:
            if greet:
                s.sendall(usbsrv.request(usbsrv.HELLO, tag=1))
            s.settimeout(0.2)
            while not stop.is_set():
                try:
                    if s.recv(64) == b"":
                        break
                except socket.timeout:
                    continue
        except OSError:
            pass
        finally:
            s.close()


# (what each flooding connection sends, how many there are, the addresses they come from)
FLOODS = [("nothing", 12, 1), ("hello", 9, 1), ("hello", 12, 2)]


@pytest.mark.parametrize("greet, count, addresses", FLOODS, ids=["silent", "hello", "hello-two-addresses"])
def test_floods_of_idle_connections_leave_room_for_a_client(daemon, greet, count, addresses):
    # A 4-port product: nine places, five of them at most for one address.
    usb_env.start(daemon)
    usb_env.plug(daemon, "port:1", "loopback")
    flood_from = usb_env.client_addresses(daemon, range(3, 3 + addresses))
    # A client of a flooding address that holds a device is never the one to make room.
    holder = usb_env.connect_from(daemon, flood_from[0])
    entry, port = usb_env.listed(holder, *LOOPBACK)
    assert holder.open(entry, port).status == 0
    assert holder.set_config(entry, port, 1).status == 0
    stop = threading.Event()
    threads = [threading.Thread(target=flooder, args=(daemon, flood_from[k % addresses], greet == "hello", stop))
               for k in range(count)]
    for t in threads:
        t.start()
    try:
        time.sleep(2)
        end = time.monotonic() + 20
        while time.monotonic() < end:
            # Served within a few seconds, however long the flood has gone on.
            with usbsrv.Client.connect(daemon.net.device_addr, usb_env.PLAIN_PORT, netns=daemon.net.client,
                                       timeout=5) as c:
                assert c.hello().status == 3
                assert c.device_list()[1][0].entry == entry
            time.sleep(0.5)
        assert not holder.closed.is_set()
        assert holder.bulk_out(entry, port, 0x01, b"still mine").status == 0
        assert holder.bulk_in(entry, port, 0x81, 64)[1] == b"still mine"
    finally:
        stop.set()
        for t in threads:
            t.join()
        holder.close()


# The end of each flooding script: one thread a source address, each running flood(),
# until the test closes standard input; then the number of connections made. Every call
# of flood() that waits is bounded, so its threads end soon after the stop; SIGUSR1 shows
# the stacks of all threads on standard error, for a flood that does not end in time.
FLOOD_THREADS = r"""
import faulthandler, signal
faulthandler.register(signal.SIGUSR1, all_threads=True)
threads = [threading.Thread(target=flood, args=(s,), daemon=True) for s in sources]
for t in threads:
    t.start()
print("ready", flush=True)
sys.stdin.read()  # until the test closes it
stop.set()
for t in threads:
    t.join()
print(made[0], flush=True)
"""


def end_floods(floods, timeout=30):
    """Ends the processes that run FLOOD_THREADS: the standard input of each is closed
    before any is waited for, so that they all stop at once and none floods on, loading
    the cores and the daemon, while another is ending; then all are waited for within one
    deadline. The connections each made. A process that has not ended by then has its
    threads' stacks shown and fails the test."""
    for flood in floods:
        flood.stdin.close()
    end = time.monotonic() + timeout
    for flood in floods:
        try:
            flood.wait(max(end - time.monotonic(), 0))
        except subprocess.TimeoutExpired:
            flood.send_signal(signal.SIGUSR1)
            time.sleep(1)
            raise AssertionError("a flood did not end within %d s of its stop (its stacks: on standard error)"
                                 % timeout)
    # Each wrote one short line after its "ready": a pipe holds it whole until read.
    for flood in floods:
        assert flood.returncode == 0, flood.returncode
    return [int(flood.stdout.read().split()[-1]) for flood in floods]


RECONNECT_FLOOD = r"""
import socket, struct, sys, threading, time
host, sources, command = sys.argv[1], sys.argv[2].split(","), int(sys.argv[3])
stop = threading.Event()
made = [0]

def flood(source):
    # A new connection every 20 ms, each sending one request; the one before is dropped.
    s = None
    while not stop.is_set():
        try:
            n = socket.socket()
            n.bind((source, 0))
            n.settimeout(0.5)
            n.connect((host, 9200))
            n.sendall(struct.pack(">IIII", 0, command, 1, 0))
            made[0] += 1
        except OSError:
            n.close()
            n = None
        if s is not None:
            s.close()
        s = n
        time.sleep(0.02)
"""


def call(s, command, payload=b""):
    """Sends one request on a plain socket and reads its reply: the reply's status (EOFError
    when the connection ends first)."""
    s.sendall(usbsrv.request(command, payload, tag=command))
    head = b""
    while len(head) < 24:
        chunk = s.recv(24 - len(head))
        if not chunk:
            raise EOFError
        head += chunk
    length, status = struct.unpack(">II", head[12:20])
    left = length
    while left:
        chunk = s.recv(min(left, 4096))
        if not chunk:
            raise EOFError
        left -= len(chunk)
    return status


def open_on_new_connection(daemon, entry, port, address=None, silence=0.02, pause=0.02, first=(), tls=False):
    """Connects (from the address given, else the client's own; to the TLS port with a
    handshake when asked), keeps silent for a while, sends the requests given first (each
    waiting for its reply), lists the devices and, after a pause, opens the one given, as a
    client that shows the list does: the reply's status (None when the connection ended
    first) and the seconds the connection took to be made."""
    start = time.monotonic()
    try:
        s = usb_env.socket_from(daemon, address or daemon.net.client_addr,
                                port=usb_env.TLS_PORT if tls else usb_env.PLAIN_PORT)
    except OSError:
        return None, time.monotonic() - start
    connecting = time.monotonic() - start
    try:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if tls:
            s = TLS_CONTEXT.wrap_socket(s)
        time.sleep(silence)
        for command in first:
            call(s, command)
        call(s, usbsrv.LIST)
        time.sleep(pause)
        status = call(s, usbsrv.OPEN, bytes([entry, port]) + b"owner".ljust(32, b"\0"))
        if status == 0:
            call(s, usbsrv.CLOSE, bytes([entry, port]))
        return status, connecting
    except (OSError, EOFError):
        return None, connecting
    finally:
        s.close()


TLS_CONTEXT = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
TLS_CONTEXT.check_hostname = False
TLS_CONTEXT.verify_mode = ssl.CERT_NONE


@contextlib.contextmanager
def flooding(daemon, script, processes, *args, addresses=40):
    """Runs the flooding script from that many addresses of the client namespace (40 by
    default), shared out among that many processes so that the flood is not held by one
    interpreter; it floods for 2 s before the block starts. Yields a list that holds, once
    the block ends, the flood's connections a second."""
    sources = usb_env.client_addresses(daemon, range(10, 10 + addresses))
    floods = [subprocess.Popen(["ip", "netns", "exec", daemon.net.client, sys.executable, "-c",
                                script + FLOOD_THREADS, daemon.net.device_addr, ",".join(sources[k::processes])]
                               + [str(a) for a in args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
              for k in range(processes)]
    rate = []
    try:
        for flood in floods:
            assert flood.stdout.readline().strip() == "ready"
        start = time.monotonic()
        time.sleep(2)
        yield rate
        seconds = time.monotonic() - start
        rate.append(int(sum(end_floods(floods)) / seconds))
    finally:
        for flood in floods:
            if flood.poll() is None:
                flood.kill()
                flood.wait()


def open_within(daemon, entry, port, seconds, **client):
    """Opens the device on new connections until one succeeds, for that long at most: the
    connections it took (None when none opened it), the seconds served and the seconds
    spent connecting (a connection attempt that the full listening queue dropped is
    retried by TCP a second later: that wait is the kernel's, told apart)."""
    start, tries, connecting, opened = time.monotonic(), 0, 0, False
    while not opened and time.monotonic() - start < seconds:
        tries += 1
        status, took = open_on_new_connection(daemon, entry, port, **client)
        connecting += took
        opened = status == 0
    return tries if opened else None, round(time.monotonic() - start - connecting, 2), round(connecting, 2)


def plugged_loopback(daemon):
    """Starts the daemon with a loopback device on port 1: the device's entry and port."""
    usb_env.start(daemon)
    usb_env.plug(daemon, "port:1", "loopback")
    with usb_env.connect(daemon) as probe:
        return usb_env.listed(probe, *LOOPBACK)


def assert_opened_soon(tries, first_share):
    """Opened on the first connection in at least that share of the rounds, and on the
    second at worst in every round (the times printed beside follow the machine's load)."""
    assert sum(1 for t in tries if t == 1) >= first_share * len(tries), tries
    assert all(t is not None and t <= 2 for t in tries), tries


@pytest.mark.parametrize("command", [usbsrv.HELLO, usbsrv.LIST], ids=["hello", "list"])
def test_reconnecting_floods_from_many_addresses_let_a_client_open_its_device(daemon, command):
    # 40 addresses, each making a new connection with one request every 20 ms: a client
    # that connects, lists and opens gets its device on its first try in most rounds and
    # on its second at worst.
    entry, port = plugged_loopback(daemon)
    rounds = []
    with flooding(daemon, RECONNECT_FLOOD, 4, command) as rate:
        for _ in range(12):
            rounds.append(open_within(daemon, entry, port, 10))
            time.sleep(1)
    print("rounds (tries, seconds served, seconds connecting):", rounds, "flood connections a second:", rate)
    # Opened on the first connection in most rounds (7 of 12), on the second at worst.
    assert_opened_soon([tries for tries, _, _ in rounds], 7 / 12)
    usb_env.clean_exit(daemon)


HOLDING_FLOOD = r"""
import itertools, socket, struct, sys, threading, time
host, sources = sys.argv[1], sys.argv[2].split(",")
stop = threading.Event()
made = [0]
# "rotate": 20 threads, each connection from the next address of the pool, so that an
# address comes back only after all the others; else one thread an address, always its own.
# "silent": the connections send nothing. "tls": to the TLS port (a connection that sends
# nothing there never starts its handshake). "byte": each connection sends one byte 0x16,
# the first of a TLS handshake record, and nothing more.
rotating = "rotate" in sys.argv[3:]
silent = "silent" in sys.argv[3:]
port = 9443 if "tls" in sys.argv[3:] else 9200
first = b"\x16" if "byte" in sys.argv[3:] else b""
pool, pool_lock = itertools.cycle(sources), threading.Lock()
if rotating:
    sources = [None] * 20

def next_source(source):
    if not rotating:
        return source
    with pool_lock:
        return next(pool)

def flood(source):
    # One connection at a time that asks for the server's information every 20 ms, made
    # again at once when the server drops it.
    while not stop.is_set():
        s = socket.socket()
        try:
            s.bind((next_source(source), 0))
            s.settimeout(0.5)
            s.connect((host, port))
            made[0] += 1
            if first:
                s.sendall(first)
            ended = False
            while not stop.is_set() and not ended:
                if not silent:
                    s.sendall(struct.pack(">IIII", 0, 27, 1, 0))
                # Reads the answers until the next request is due; an end of stream ends
                # the connection there and then.
                due = time.monotonic() + 0.02
                while not ended and time.monotonic() < due:
                    s.settimeout(max(due - time.monotonic(), 0.001))
                    try:
                        ended = s.recv(65536) == b""
                    except socket.timeout:
                        pass
        except OSError:
            pass
        finally:
            s.close()
"""


def test_a_newcomer_opens_while_a_flood_holds_its_places_and_reconnects(daemon):
    # 40 addresses, each with one connection that asks for the server's information every
    # 20 ms and connects again as soon as it is dropped: some hold their places for
    # seconds, the others evict each other. A client from an address not seen before,
    # silent for a while after its connect or listing at once, opens its device on its
    # first connection in most rounds and on its second at worst.
    entry, port = plugged_loopback(daemon)
    rounds = []
    # The newcomers' addresses are made before the flood; the daemon has never seen them.
    newcomers = usb_env.client_addresses(daemon, range(100, 124))
    with flooding(daemon, HOLDING_FLOOD, 2) as rate:
        for n in range(24):
            silence = 0.2 if n % 2 else 0
            address = newcomers[n]
            rounds.append(("silent" if silence else "at once",)
                          + open_within(daemon, entry, port, 5, address=address, silence=silence, pause=0.05))
            time.sleep(0.5)
    print("rounds (newcomer, tries, seconds served, seconds connecting):", rounds, "flood connections a second:",
          rate)
    for kind in ("silent", "at once"):
        assert_opened_soon([tries for k, tries, _, _ in rounds if k == kind], 0.8)
    usb_env.clean_exit(daemon)


def listed_loopbacks(client, count, timeout=20.0):
    """Waits until the device list shows that many loopback devices: their (entry, port),
    by port."""
    end = time.monotonic() + timeout
    while True:
        found = sorted((r.port, r.entry) for r in client.device_list()[1] if (r.vid, r.pid) == LOOPBACK)
        if len(found) >= count or time.monotonic() > end:
            return [(entry, port) for port, entry in found]
        time.sleep(0.05)


# How a client goes from its connect to its open, in the rounds of the table below: (the
# requests it sends before the list, TLS or not, from its own address while it holds
# another device on another connection rather than from an address not seen before).
CLIENT_FLOWS = {
    "list": ((), False, False),
    "hello-info": ((usbsrv.HELLO, usbsrv.INFO), False, False),
    "tls": ((), True, False),
    "second-device": ((), False, True),
}

# The floods of the table: (script, processes, its arguments, addresses, parameters).
FLOOD_SHAPES = {
    # 40 connections from a rotating pool larger than the server's records of addresses,
    # asking for the server's information every 20 ms or silent.
    "rotate-80-info": (HOLDING_FLOOD, 2, ("rotate",), 80, {}),
    "rotate-160-info": (HOLDING_FLOOD, 2, ("rotate",), 160, {}),
    "rotate-160-silent": (HOLDING_FLOOD, 2, ("rotate", "silent"), 160, {}),
    # The same silent flood on the only port that listens.
    "rotate-160-silent-tls-only": (HOLDING_FLOOD, 2, ("rotate", "silent", "tls"), 160, {"zqn_sec": "on"}),
    # Connections to the TLS port that send the first byte of a handshake and stop there.
    "rotate-160-tls-byte": (HOLDING_FLOOD, 2, ("rotate", "silent", "tls", "byte"), 160, {}),
    # 40 addresses that hold their places with a request every 20 ms and reconnect.
    "holding-40-info": (HOLDING_FLOOD, 2, (), 40, {}),
    # 40 addresses, a new connection with one hello every 20 ms each.
    "reconnect-40-hello": (RECONNECT_FLOOD, 4, (usbsrv.HELLO,), 40, {}),
    # 40 silent connections from two addresses.
    "two-addresses-silent": (HOLDING_FLOOD, 2, ("rotate", "silent"), 2, {}),
}


@pytest.mark.parametrize("shape", FLOOD_SHAPES)
def test_every_kind_of_client_opens_beside_every_kind_of_flood(daemon, shape):
    # Each round's client comes from an address not seen before (but the one that opens a
    # second device, which comes from the address of its first), lists the devices, waits
    # 50 ms and opens one; when its first connection is dropped it tries once more. Each
    # kind of client opens on its first connection in most rounds and on its second at
    # worst, and a client that holds a device keeps it and uses it throughout.
    script, processes, args, addresses, params = FLOOD_SHAPES[shape]
    tls_only = params.get("zqn_sec") == "on"
    # A flood of the TLS port is met by TLS clients only: plain clients meet the same
    # shapes on the plain port in the other rows.
    flows = ["tls"] if "tls" in args else list(CLIENT_FLOWS)
    usb_env.start(daemon, **params)
    usb_env.wait_certificate(daemon)
    usb_env.plug(daemon, "port:1", "loopback")
    usb_env.plug(daemon, "port:2", "loopback")
    holder_address = usb_env.client_address(daemon, 190)
    if tls_only:
        holder = usb_env.connect(daemon, tls=True)
    else:
        holder = usb_env.connect_from(daemon, holder_address)
    (held_entry, held_port), (entry, port) = listed_loopbacks(holder, 2)
    assert holder.open(held_entry, held_port).status == 0
    assert holder.set_config(held_entry, held_port, 1).status == 0
    rounds = {flow: [] for flow in flows}
    # The newcomers' addresses are made before the flood; the daemon has never seen them.
    newcomers = usb_env.client_addresses(daemon, range(200, 200 + 12 * len(flows)))
    try:
        with flooding(daemon, script, processes, *args, addresses=addresses) as rate:
            for n in range(12 * len(flows)):
                flow = flows[n % len(flows)]
                first, tls, second = CLIENT_FLOWS[flow]
                address = holder_address if second else newcomers[n]
                rounds[flow].append(open_within(daemon, entry, port, 5, address=address, silence=0, pause=0.05,
                                                first=first, tls=tls))
                # The holder uses its device meanwhile (and so stays within the idle limit).
                if flow == flows[-1]:
                    assert holder.bulk_out(held_entry, held_port, 0x01, b"mine %d" % n).status == 0
                    assert holder.bulk_in(held_entry, held_port, 0x81, 64)[1] == b"mine %d" % n
                time.sleep(0.5)
        print("flood %s, connections a second: %s" % (shape, rate))
        for flow in flows:
            print("  %s rounds (tries, seconds served, seconds connecting): %s" % (flow, rounds[flow]))
        for flow in flows:
            assert_opened_soon([tries for tries, _, _ in rounds[flow]], 0.8)
    finally:
        holder.close()
    usb_env.clean_exit(daemon)
