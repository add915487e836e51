"""Shared steps of the USB-server system tests: start the daemon with extra parameters,
connect a protocol client from the client namespace, plug simulated devices."""
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "client"))

import usbsrv  # noqa: E402
from test_daemon_life import started  # noqa: E402

PLAIN_PORT = 9200
TLS_PORT = 9443


def start(daemon, **params):
    """Starts the daemon with extra parameter lines (name=value) and waits for its listener."""
    if params:
        with open(daemon.root.file("/etc/params.dat"), "a") as f:
            for name, value in params.items():
                f.write(" %s = %s\n" % (name, value))
    started(daemon)
    port = TLS_PORT if params.get("zqn_sec") == "on" else int(params.get("zqn_port", PLAIN_PORT))
    daemon.wait_for(lambda: listening(daemon, port), what="the USB-server listener")
    return daemon


def listening(daemon, port):
    """Whether a TCP socket listens on the port in the daemon's namespace: read from the
    daemon's own view of /proc/net (a poll every 50 ms, without starting ss each time)."""
    for table in ("tcp", "tcp6"):
        try:
            with open("/proc/%d/net/%s" % (daemon.proc.pid, table)) as f:
                rows = [line.split() for line in f.readlines()[1:]]
        except OSError:  # the daemon is gone; wait_for says so
            return False
        # Columns: slot, local address:port (hex), remote, state (0A: listening), ...
        if any(len(r) > 3 and r[3] == "0A" and int(r[1].rsplit(":", 1)[1], 16) == port for r in rows):
            return True
    return False


def connect(daemon, tls=False, port=None):
    port = port or (TLS_PORT if tls else PLAIN_PORT)
    if tls:
        wait_certificate(daemon)
    return usbsrv.Client.connect(daemon.net.device_addr, port, netns=daemon.net.client, tls=tls)


def client_address(daemon, host):
    """Gives the client namespace one more address of the test network (host part given).
    The device namespace gets a permanent neighbour entry for it: the kernel's table of
    learnt entries is shared by every namespace on the machine (1,024 entries by default),
    and tests side by side with floods from a hundred addresses or more would fill it, so
    that the answers to a new address's connection attempts were dropped."""
    address = "%s.%d" % (daemon.net.subnet, host)
    daemon.net.run_client("ip", "addr", "add", address + "/24", "dev", "eth0")
    mac = json.loads(daemon.net.run_client("ip", "-j", "link", "show", "eth0").stdout)[0]["address"]
    daemon.net.run_device("ip", "neigh", "replace", address, "lladdr", mac, "dev", "eth0", "nud", "permanent")
    return address


def client_addresses(daemon, hosts):
    """client_address for many hosts at once, in one batch for each namespace."""
    return daemon.net.add_client_addresses(["%s.%d" % (daemon.net.subnet, host) for host in hosts],
                                           neighbours=True)


def socket_from(daemon, address, port=PLAIN_PORT, timeout=5):
    """A plain connection to the USB server from that address of the client namespace."""
    s = usbsrv.socket_in_netns(daemon.net.client)
    s.settimeout(timeout)
    s.bind((address, 0))
    s.connect((daemon.net.device_addr, port))
    return s


def connect_from(daemon, address):
    """A protocol client on a connection from that address."""
    s = socket_from(daemon, address)
    s.settimeout(None)
    return usbsrv.Client(s)


def wait_certificate(daemon):
    """TLS sessions carry the appliance's certificate, made in the background at start; its
    key is written last, so the key file means a whole pair."""
    daemon.wait_for(lambda: os.path.exists(daemon.root.file("/etc/certs/cert_pkey.pem")), timeout=60,
                    what="the default certificate")


def sim(daemon, *words):
    """One command on the daemon's control socket (no simctl process: many tests issue
    hundreds); returns the answer lines without the final OK."""
    answer = daemon.ask(" ".join(words))
    lines = answer.splitlines()
    assert lines and lines[-1] == "OK", answer
    return lines[:-1]


def port_powered(daemon, port):
    """Whether the board's power line of a port (1 on) is on."""
    lines = int(next(l for l in sim(daemon, "board") if l.startswith("board_lines ")).split()[1], 16)
    return bool(lines & 1 << (port - 1))


def plug(daemon, *words):
    """Plugs a simulated device; returns its name for unplug."""
    return sim(daemon, "usb", "plug", *words)[-1].split()[0]


def unplug(daemon, name):
    sim(daemon, "usb", "unplug", name)


def listed(client, vid, pid, timeout=20.0):
    """Waits until the device list shows the ids; returns (entry, port)."""
    end = time.monotonic() + timeout
    while True:
        try:
            return client.find(vid, pid)
        except usbsrv.ProtocolError:
            if time.monotonic() > end:
                raise
            time.sleep(0.05)


def clean_exit(daemon):
    """Stops the daemon; the sanitizers report leaks and errors through its status."""
    assert daemon.stop() == 0, daemon.output()
    out = daemon.output()
    assert "ERROR: AddressSanitizer" not in out and "runtime error" not in out, out
