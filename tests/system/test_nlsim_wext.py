"""nlsim's wireless-extensions stand-in, driven by a client written here from the published
Linux Wireless Extensions interface (the 32-byte request record, the pointer record of
pointer, length and flags, the packed event stream of 4-byte headers), independent of the
daemon's back end: the request socket of the simulated platform, the scan-result stream
with E2BIG for a short buffer, EOPNOTSUPP for requests it does not know, and the wireless
events a radio with "driver wext" sends to the namespace's rtnetlink listeners."""
import errno
import select
import socket
import struct
import time

from test_nlsim import ifindex, nlsim, up  # noqa: F401 (the fixture)
from wifi_auth import _in_netns

LAB = "02:00:00:00:aa:01"

# Request numbers and events of the published interface.
SIOCSIWSCAN, SIOCGIWSCAN = 0x8B18, 0x8B19
SIOCGIWAP, SIOCGIWESSID, SIOCGIWFREQ, SIOCGIWRANGE = 0x8B15, 0x8B1B, 0x8B05, 0x8B0B
SIOCGIWENCODE, SIOCGIWMODE, IWEVQUAL, IWEVGENIE, IWEVCUSTOM = 0x8B2B, 0x8B07, 0x8C01, 0x8C05, 0x8C02
POINT_EVENTS = (SIOCGIWESSID, SIOCGIWENCODE, IWEVGENIE, IWEVCUSTOM, SIOCGIWSCAN)
RTM_NEWLINK, IFLA_IFNAME, IFLA_WIRELESS, RTMGRP_LINK = 16, 3, 11, 1


def request(sim, cmd, union=b"", data=None, ifname="wlan0"):
    """One request over the platform's socket: (errno, union, returned bytes). data: the bytes
    of a pointer record for a set request, or the buffer size (int) for a get request."""
    with_data = data is not None
    out = b""
    if isinstance(data, int):
        union = struct.pack("=QHH4x", 0, data, 0)
    elif with_data:
        out = data
        union = struct.pack("=QHH4x", 0, len(data), union[0] if union else 0)
    msg = b"WEXT" + struct.pack("=I16s16sII", cmd, ifname.encode(), union.ljust(16, b"\0"), int(with_data),
                                len(out)) + out
    with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as s:
        s.settimeout(10)
        s.connect(sim.path("run/nlsim-wext.sock"))
        s.send(msg)
        answer = s.recv(70000)
    err, count = struct.unpack_from("=iI", answer)
    return err, answer[8:24], answer[24:24 + count]


def parse_stream(stream):
    """[(cmd, payload)] of a packed event stream; a pointer event's payload is its bytes,
    its flags in front as a 2-byte field."""
    events, pos = [], 0
    while pos + 4 <= len(stream):
        length, cmd = struct.unpack_from("=HH", stream, pos)
        assert 4 < length <= len(stream) - pos, (pos, length)
        body = stream[pos + 4:pos + length]
        if cmd in POINT_EVENTS:
            n, flags = struct.unpack_from("=HH", body)
            assert n == len(body) - 4, (cmd, n, len(body))
            body = struct.pack("=H", flags) + body[4:]
        events.append((cmd, body))
        pos += length
    assert pos == len(stream)
    return events


def bss_list(stream):
    """{bssid: {"ssid", "freq", "privacy", "ies"}} of a scan-result stream."""
    out, cur = {}, None
    for cmd, body in parse_stream(stream):
        if cmd == SIOCGIWAP:
            cur = out.setdefault(":".join("%02x" % b for b in body[2:8]), {})
        elif cmd == SIOCGIWESSID:
            cur["ssid"] = body[2:].decode()
        elif cmd == SIOCGIWFREQ:
            m, e = struct.unpack_from("=ih", body)
            if e == 6:
                cur["freq"] = m
        elif cmd == SIOCGIWENCODE:
            cur["privacy"] = not struct.unpack_from("=H", body)[0] & 0x8000
        elif cmd == IWEVGENIE:
            cur["ies"] = body[2:]
    return out


class LinkListener:
    """An rtnetlink socket in nlsim's namespace that listens to link messages."""

    def __init__(self, ns):
        def make():
            s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 0)
            s.bind((0, RTMGRP_LINK))
            return s
        self.sock = _in_netns(ns, make)

    def wireless_events(self, timeout=10):
        """The wireless events of the next RTM_NEWLINK message with IFLA_WIRELESS and its
        sender's port; None at the time-out."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if not select.select([self.sock], [], [], max(0, end - time.monotonic()))[0]:
                break
            data, (port, _) = self.sock.recvfrom(65536)
            pos = 0
            while pos + 16 <= len(data):
                length, kind = struct.unpack_from("=IH", data, pos)
                if kind == RTM_NEWLINK:
                    a = pos + 16 + 16
                    while a + 4 <= pos + length:
                        alen, atype = struct.unpack_from("=HH", data, a)
                        if alen < 4:
                            break
                        if atype == IFLA_WIRELESS:
                            return parse_stream(data[a + 4:a + alen]), port
                        a += (alen + 3) & ~3
                pos += (length + 3) & ~3
        return None

    def close(self):
        self.sock.close()


def test_scan_result_stream_answers_e2big_to_a_short_buffer_then_fits_a_larger_one(nlsim):
    sim = nlsim("wext.conf")
    sim.ok("ap add lab bssid=%s ssid=lab freq=2437" % LAB)
    up(sim)
    listener = LinkListener(sim.ns)
    try:
        err, _, _ = request(sim, SIOCSIWSCAN, data=b"")
        assert err == 0
        # The end of the scan is a wireless event from nlsim's port, on the interface.
        got = listener.wireless_events()
        assert got is not None, sim.output()
        events, port = got
        assert [c for c, _ in events] == [SIOCGIWSCAN] and port == sim.port
    finally:
        listener.close()
    err, union, data = request(sim, SIOCGIWSCAN, data=64)
    assert err == errno.E2BIG and data == b""
    needed = struct.unpack_from("=H", union, 8)[0]
    assert needed > 64
    err, union, data = request(sim, SIOCGIWSCAN, data=4096)
    assert err == 0 and len(data) == struct.unpack_from("=H", union, 8)[0] == needed
    found = bss_list(data)
    assert found[LAB]["ssid"] == "lab" and found[LAB]["freq"] == 2437 and not found[LAB]["privacy"], found


def test_unknown_requests_and_garbage_get_clear_errors(nlsim):
    sim = nlsim("wext.conf")
    cases = [
        # request, union, data, interface, errno
        (0x8B3F, b"", None, "wlan0", errno.EOPNOTSUPP),  # a number past the known ones
        (0x8B02, b"", None, "wlan0", errno.EOPNOTSUPP),  # SIOCSIWNWID: not in this driver
        (SIOCGIWRANGE, b"", 16, "wlan0", errno.E2BIG),  # the range record does not fit
        (SIOCGIWAP, b"", None, "wlan9", errno.ENODEV),  # no such interface
        (SIOCGIWAP, b"", 8, "wlan0", errno.EINVAL),  # a pointer record where there is none
    ]
    for cmd, union, data, ifname, want in cases:
        err, _, _ = request(sim, cmd, union, data, ifname)
        assert err == want, (hex(cmd), err)
    with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as s:
        s.settimeout(10)
        s.connect(sim.path("run/nlsim-wext.sock"))
        s.send(b"WEXT\x01")  # shorter than a request
        assert struct.unpack_from("=i", s.recv(100))[0] == errno.EINVAL
    # It still serves, with the version the range record names.
    err, _, data = request(sim, SIOCGIWRANGE, data=1068)
    assert err == 0 and data[280] == 22
