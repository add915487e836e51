"""Clients that contend for one device or for the server's places: two opens of one free
device at the same moment, and floods of connections that hold places without using them."""
import contextlib
import os
import queue
import socket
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
    flood_from = [usb_env.client_address(daemon, 3 + k) for k in range(addresses)]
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
# until the test closes standard input; then the number of connections made.
FLOOD_THREADS = r"""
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


def open_on_new_connection(daemon, entry, port, address=None, silence=0.02, pause=0.02):
    """Connects (from the address given, else the client's own), keeps silent for a while,
    lists the devices and, after a pause, opens the one given, as a client that shows the
    list does: the reply's status (None when the connection ended first) and the seconds
    the connection took to be made."""
    start = time.monotonic()
    try:
        s = usb_env.socket_from(daemon, address or daemon.net.client_addr)
    except OSError:
        return None, time.monotonic() - start
    connecting = time.monotonic() - start
    try:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        time.sleep(silence)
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


@contextlib.contextmanager
def flooding(daemon, script, processes, *args, addresses=40):
    """Runs the flooding script from that many addresses of the client namespace (40 by
    default), shared out among that many processes so that the flood is not held by one
    interpreter; it floods for 2 s before the block starts. Yields a list that holds, once
    the block ends, the flood's connections a second."""
    sources = [usb_env.client_address(daemon, 10 + k) for k in range(addresses)]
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
        rate.append(int(sum(int(flood.communicate(timeout=30)[0].split()[-1]) for flood in floods) / seconds))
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
# "silent": the connections send nothing.
rotating = "rotate" in sys.argv[3:]
silent = "silent" in sys.argv[3:]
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
            s.connect((host, 9200))
            made[0] += 1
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
    with flooding(daemon, HOLDING_FLOOD, 2) as rate:
        for n in range(24):
            silence = 0.2 if n % 2 else 0
            address = usb_env.client_address(daemon, 100 + n)
            rounds.append(("silent" if silence else "at once",)
                          + open_within(daemon, entry, port, 5, address=address, silence=silence, pause=0.05))
            time.sleep(0.5)
    print("rounds (newcomer, tries, seconds served, seconds connecting):", rounds, "flood connections a second:",
          rate)
    for kind in ("silent", "at once"):
        assert_opened_soon([tries for k, tries, _, _ in rounds if k == kind], 0.8)
    usb_env.clean_exit(daemon)


@pytest.mark.parametrize("addresses, mode", [(80, "rotate"), (160, "rotate"), (160, "rotate silent")],
                         ids=["80", "160", "160-silent"])
def test_a_newcomer_opens_while_a_flood_from_more_addresses_than_the_server_keeps_reconnects(daemon, addresses, mode):
    # 40 connections that ask for the server's information every 20 ms (or send nothing)
    # and connect again as soon as they are dropped, each new one from the next address of
    # a pool larger than the server's records of addresses: a flood address comes back
    # with as little history as a newcomer has. A client from an address not seen before
    # that lists and opens opens its device on its first connection in most rounds and on
    # its second at worst.
    entry, port = plugged_loopback(daemon)
    rounds = []
    with flooding(daemon, HOLDING_FLOOD, 2, *mode.split(), addresses=addresses) as rate:
        for n in range(12):
            address = usb_env.client_address(daemon, 200 + n)
            rounds.append(open_within(daemon, entry, port, 5, address=address, silence=0, pause=0.05))
            time.sleep(0.5)
    print("rounds (tries, seconds served, seconds connecting):", rounds, "flood connections a second:", rate)
    assert_opened_soon([tries for tries, _, _ in rounds], 0.8)
    usb_env.clean_exit(daemon)
