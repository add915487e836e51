"""Floods of opens for a device another client holds: the server's client tasks stay within
its cap of places however fast the flood connects, a task whose place was taken ends at
once wherever it waits, and after the flood the daemon is back to what it had and serves
a client that lists and opens. A newcomer that arrives while the daemon is out of descriptors
for its task takes no one's place, and while it has none at all its connection waits without
the listener spinning, to be served once descriptors are free. The daemon runs with the
appliance's 1,024 descriptors."""
import collections
import contextlib
import os
import socket
import subprocess
import sys
import time

import pytest

import usb_env
from usb_env import usbsrv
from conftest import APPLIANCE_DESCRIPTORS
from test_usb_contention import LOOPBACK, FLOOD_THREADS, end_floods
from test_usb_protocol import closed_by_peer

# 4-port product: nine places. Client threads are twice that at most (those whose places
# were taken and that are still ending among them), and one connection more between its
# accept and its place has its descriptors but no thread yet.
CAP = 2 * 4 + 1
CLIENT_THREADS = 2 * CAP
# Descriptors of one client task: its socket, the cap's own descriptor of it, the message
# pipe's two ends, the epoll set, an opened device's usbfs file, and a little room for the
# TLS library and the device layer.
TASK_DESCRIPTORS = 8

OPEN_FLOOD = r"""
import itertools, socket, struct, sys, threading, time
host, sources, entry, port = sys.argv[1], sys.argv[2].split(","), int(sys.argv[3]), int(sys.argv[4])
list_first = "list" in sys.argv[5:]
stop = threading.Event()
made = [0]
pool, pool_lock = itertools.cycle(sources), threading.Lock()
sources = [None] * 20
OPEN = struct.pack(">IIII", 0, 25, 1, 34) + bytes([entry, port]) + b"flood".ljust(32, b"\0")
LIST = struct.pack(">IIII", 0, 29, 2, 0)

def flood(_):
    # One connection at a time, each from the next address of the pool, that opens the
    # device every 20 ms (after one device list when asked); made again at once when the
    # server drops it.
    while not stop.is_set():
        s = socket.socket()
        try:
            with pool_lock:
                source = next(pool)
            s.bind((source, 0))
            s.settimeout(0.5)
            s.connect((host, 9200))
            made[0] += 1
            if list_first:
                s.sendall(LIST)
            ended = False
            while not stop.is_set() and not ended:
                s.sendall(OPEN)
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


# The kernel's flag of a thread inside its exit (the flags word of /proc/<pid>/task/<tid>/stat).
PF_EXITING = 0x4


def live(pid, tid):
    """Whether the thread has not begun its exit in the kernel. One that has is past the last of
    the daemon's code, and a thread that joins it may already have returned: the kernel wakes
    the joiner before the exiting thread gives up the process's memory, and under load the
    exiting thread can wait a while between the two."""
    with contextlib.suppress(OSError, IndexError, ValueError), \
            open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
        return not int(f.read().rsplit(")", 1)[1].split()[6]) & PF_EXITING
    return False


def counts(pid):
    """The daemon's threads and open descriptors."""
    threads = sum(1 for tid in os.listdir("/proc/%d/task" % pid) if live(pid, tid))
    return threads, len(os.listdir("/proc/%d/fd" % pid))


def thread_names(pid):
    """How many threads of each name the daemon runs (the name shows the task's)."""
    names = collections.Counter()
    for tid in os.listdir("/proc/%d/task" % pid):
        if not live(pid, tid):
            continue
        with contextlib.suppress(OSError), open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
            names[f.read().strip().split(":")[-1]] += 1
    return dict(names)


@pytest.mark.parametrize("list_first", [False, True], ids=["open", "list-then-open"])
def test_a_flood_of_opens_for_a_held_device_stays_within_the_cap_and_leaves_nothing_behind(daemon, list_first):
    usb_env.start(daemon)
    pid = daemon.proc.pid
    assert int(nofile_limit(pid)[0]) == APPLIANCE_DESCRIPTORS
    # The certificate's task has ended before the daemon's counts are taken.
    usb_env.wait_certificate(daemon)
    usb_env.plug(daemon, "port:1", "loopback")
    with usb_env.connect(daemon) as probe:
        entry, port = usb_env.listed(probe, *LOOPBACK)
    time.sleep(1)
    threads0, fds0 = counts(pid)
    # A client holds the device; the flood's opens ask for it again and again.
    holder = usb_env.connect(daemon)
    assert holder.open(entry, port).status == 0

    sources = usb_env.client_addresses(daemon, range(10, 170))
    floods = [subprocess.Popen(["ip", "netns", "exec", daemon.net.client, sys.executable, "-c",
                                OPEN_FLOOD + FLOOD_THREADS, daemon.net.device_addr, ",".join(sources[k::2]),
                                str(entry), str(port)] + (["list"] if list_first else []),
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
              for k in range(2)]
    peak, busiest = [0, 0], {}
    try:
        for f in floods:
            assert f.stdout.readline().strip() == "ready"
        end = time.monotonic() + 10
        while time.monotonic() < end:
            assert daemon.proc.poll() is None, daemon.output()
            t, d = counts(pid)
            if t > peak[0]:
                busiest = thread_names(pid)
            peak = [max(peak[0], t), max(peak[1], d)]
            time.sleep(0.05)
        made = sum(end_floods(floods))
    finally:
        for f in floods:
            if f.poll() is None:
                f.kill()
                f.wait()
    print("connections made: %d, before: %d threads, %d descriptors; peak: %d threads, %d descriptors"
          % (made, threads0, fds0, peak[0], peak[1]))
    assert made > 0
    # The holder's task is among those before the flood; the flood's are at most the rest.
    assert peak[0] <= threads0 + CLIENT_THREADS, "peak %s, threads by name %s" % (peak, busiest)
    assert peak[1] <= fds0 + (CLIENT_THREADS + 1) * TASK_DESCRIPTORS, (peak, fds0)
    holder.close()
    # Every task of the flood ends: back to what the daemon had before within seconds
    # (the holder's connection is gone as well).
    daemon.wait_for(lambda: counts(pid)[0] <= threads0 and counts(pid)[1] <= fds0, 10,
                    "the daemon's threads and descriptors back to what they were")
    with usb_env.connect(daemon) as c:
        e, p = usb_env.listed(c, *LOOPBACK)
        assert c.open(e, p).status == 0
    assert "could not create" not in daemon.output() and "Too many open files" not in daemon.output()
    usb_env.clean_exit(daemon)


def free_descriptors(pid):
    """The two lowest descriptor numbers the daemon has free: a limit of the second leaves it
    exactly one (the kernel gives out the lowest free number below the limit). The fewest of
    a few looks, so that a file another task has open for a moment does not count as held
    for good."""
    best = None
    for _ in range(5):
        held = {int(fd) for fd in os.listdir("/proc/%d/fd" % pid)}
        free = [n for n in range(len(held) + 2) if n not in held][:2]
        best = free if best is None or free[1] < best[1] else best
        time.sleep(0.02)
    return best


def nofile_limit(pid):
    """The daemon's soft and hard limits of open descriptors, as the kernel shows them."""
    with open("/proc/%d/limits" % pid) as f:
        soft, hard = f.read().split("Max open files")[1].split()[:2]
    return soft, hard


def kept_place(client):
    """Whether the client still has its place: it answers a device list (one whose place was
    taken has had its connection shut down)."""
    try:
        return not client.closed.is_set() and bool(client.device_list()[1])
    except (usbsrv.ProtocolError, OSError):
        return False


def test_a_newcomer_whose_task_cannot_be_made_takes_no_place(daemon):
    # Nine idle clients that listed the devices fill the nine places (from two addresses: five
    # at most for one). Then, one after the other, three newcomers arrive while the daemon has
    # a single descriptor free: their connections are accepted, their tasks get no message
    # pipe. They are closed, and every established client keeps its place. Before each
    # newcomer the places are all taken again (a client that lost its place is replaced).
    usb_env.start(daemon)
    usb_env.wait_certificate(daemon)
    usb_env.plug(daemon, "port:1", "loopback")
    pid = daemon.proc.pid
    addresses = usb_env.client_addresses(daemon, range(3, 5))

    def established(address):
        c = usb_env.connect_from(daemon, address)
        c.timeout = 5
        usb_env.listed(c, *LOOPBACK)
        return c

    clients = [(addresses[k % 2], established(addresses[k % 2])) for k in range(CAP)]
    soft, hard = nofile_limit(pid)
    outcomes, lost = [], 0
    try:
        for _ in range(3):
            for k, (address, c) in enumerate(clients):
                if not kept_place(c):
                    lost += 1
                    c.close()
                    clients[k] = (address, established(address))
            limit = free_descriptors(pid)[1]
            # The soft limit only: raising a hard limit again takes a privilege tests may lack.
            subprocess.run(["prlimit", "--pid", str(pid), "--nofile=%d:%s" % (limit, hard)], check=True)
            try:
                newcomer = usb_env.socket_from(daemon, daemon.net.client_addr)
                try:
                    outcomes.append(closed_by_peer(newcomer))
                except socket.timeout:
                    outcomes.append(False)
                finally:
                    newcomer.close()
            finally:
                subprocess.run(["prlimit", "--pid", str(pid), "--nofile=%s:%s" % (soft, hard)], check=True)
        lost += sum(1 for _, c in clients if not kept_place(c))
    finally:
        for _, c in clients:
            c.close()
    print("newcomers refused: %s, established clients that lost their places: %d" % (outcomes, lost))
    assert outcomes == [True] * 3
    assert "could not create message pipe" in daemon.output()
    assert lost == 0
    usb_env.clean_exit(daemon)



def thread_cpu_seconds(pid, tid):
    """The processor time a thread of the daemon has used, user and system."""
    with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def thread_named(pid, name):
    """The id of the daemon's one live thread of that task name."""
    found = []
    for tid in os.listdir("/proc/%d/task" % pid):
        with contextlib.suppress(OSError), open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
            if f.read().strip().split(":")[-1] == name and live(pid, tid):
                found.append(tid)
    assert len(found) == 1, found
    return found[0]


def queued_connections(daemon, ports):
    """For each port, the connections waiting in its listening socket's queue to be accepted."""
    counts = []
    for port in ports:
        out = daemon.net.run_device("ss", "-Htln", "sport = :%d" % port).stdout.split()
        counts.append(int(out[1]) if out else 0)
    return tuple(counts)


def thread_age(pid, tid):
    """Seconds since the daemon's thread started, from the kernel's view."""
    with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
        start_ticks = int(f.read().rsplit(")", 1)[1].split()[19])
    with open("/proc/uptime") as f:
        uptime = float(f.read().split()[0])
    return uptime - start_ticks / os.sysconf("SC_CLK_TCK")


# The notification task's first pass comes this long after its thread started.
NOTIFY_FIRST_PASS = 10


def test_a_listener_out_of_descriptors_rests_and_serves_again_once_they_are_free(daemon):
    # The daemon has no descriptor left while a connection waits on each port (plain and TLS):
    # the accepts fail and the connections stay queued. The listener's thread rests between
    # its tries instead of spinning on the listening sockets, and both connections are served
    # as soon as descriptors are free again. Without automatic IPv6 the SLP server does not
    # rebuild its sockets every 15 s while it waits for a global address: a descriptor it
    # closes for a moment could go to an accept. The daemon runs with the kernel's timer
    # slack: the harness's millisecond would let a rest far too short pass.
    daemon.timer_slack = False
    usb_env.start(daemon, ipv6_auto="off")
    usb_env.wait_certificate(daemon)
    usb_env.plug(daemon, "port:1", "loopback")
    pid = daemon.proc.pid
    listener = thread_named(pid, "UsbSrvd")
    ports = (usb_env.PLAIN_PORT, usb_env.TLS_PORT)
    soft, hard = nofile_limit(pid)
    # The sanitizers check a virtual call they have not seen before with a pipe, and report
    # a fault when they cannot make one: the time without descriptors comes after the
    # notification task's first pass, whose calls are the daemon's last new ones.
    time.sleep(max(0.0, NOTIFY_FIRST_PASS + 3 - thread_age(pid, thread_named(pid, "Notify"))))
    # A limit a few below the lowest free number: a file that another task has open for a
    # moment has a number above it, and closing it frees none that the listener could take.
    limit = free_descriptors(pid)[0] - 3
    plain = secure = None
    try:
        subprocess.run(["prlimit", "--pid", str(pid), "--nofile=%d:%s" % (limit, hard)], check=True)
        try:
            plain = usb_env.socket_from(daemon, daemon.net.client_addr)
            secure = usb_env.socket_from(daemon, daemon.net.client_addr, port=usb_env.TLS_PORT)
            daemon.wait_for(lambda: queued_connections(daemon, ports) == (1, 1), 5, "both connections queued")
            before = thread_cpu_seconds(pid, listener)
            time.sleep(5)
            used = thread_cpu_seconds(pid, listener) - before
            queued = queued_connections(daemon, ports)
        finally:
            subprocess.run(["prlimit", "--pid", str(pid), "--nofile=%s:%s" % (soft, hard)], check=True)
        print("listener thread: %.2f s of processor time in 5 s without descriptors" % used)
        assert queued == (1, 1), "a connection was taken while no descriptor was free"
        # Well under a tenth of a core (a spinning listener takes most of one).
        assert used < 0.25
        # Served once descriptors are free: each lists the device.
        plain.settimeout(None)
        with usbsrv.Client(plain, timeout=5) as c:
            usb_env.listed(c, *LOOPBACK)
        plain = None
        secure.settimeout(5)
        secure = usbsrv.tls_wrap(secure)
        secure.settimeout(None)
        with usbsrv.Client(secure, timeout=5) as c:
            usb_env.listed(c, *LOOPBACK)
        secure = None
    finally:
        for s in (plain, secure):
            if s is not None:
                s.close()
    usb_env.clean_exit(daemon)
