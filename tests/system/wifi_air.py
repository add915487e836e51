"""Stations of the test's own making on nlsim's air, for the supplicant's access point:
frames built with struct from IEEE 802.11 and sent through nlsim's scripted stations
(`air sta frame`, what they hear in `air news`), packet sockets on the AP's and a
station's TAP, and the fixture of the AP host with one lasting simulation connection."""
import os
import re
import socket
import struct
import subprocess

import pytest

from nl80211_check import assert_clean
from nlclient import _in_netns
from test_wifi_ap import AP_ADDR, SSID, ApHost, wait_until

# The rates of an 802.11g station: 1, 2, 5.5 and 11 Mbit/s basic, then the OFDM rates.
RATES = bytes([0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24])
EXT_RATES = bytes([0x30, 0x48, 0x60, 0x6C])

FC_ASSOC_REQ, FC_ASSOC_RESP, FC_REASSOC_REQ = 0x0000, 0x0010, 0x0020
FC_DISASSOC, FC_AUTH, FC_DEAUTH, FC_ACTION = 0x00A0, 0x00B0, 0x00C0, 0x00D0
FC_RETRY = 0x0800


def mac(text):
    return bytes.fromhex(text.replace(":", ""))


def mac_text(b):
    return ":".join("%02x" % x for x in b)


def elem(eid, body):
    return struct.pack("BB", eid, len(body)) + body


def elements(body):
    """{id: [payload, ...]} of an element list."""
    out, pos = {}, 0
    while pos + 2 <= len(body):
        eid, n = body[pos], body[pos + 1]
        out.setdefault(eid, []).append(body[pos + 2:pos + 2 + n])
        pos += 2 + n
    return out


class SimConn:
    """One connection to the daemon's simulation socket for many commands: each new
    connection costs the daemon a while to take up, the commands on it do not."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(30)
        self.sock.connect(path)
        self.reader = self.sock.makefile("rb")

    def ask(self, line):
        """(ok, answer lines) of one command line."""
        self.sock.sendall(line.encode() + b"\n")
        lines = []
        while True:
            got = self.reader.readline()
            assert got, "the daemon closed the simulation socket"
            text = got.decode(errors="replace").rstrip("\n")
            if text == "OK":
                return True, lines
            if text.startswith("ERR"):
                return False, lines + [text]
            lines.append(text)

    def close(self):
        self.reader.close()
        self.sock.close()


def air(h, *words):
    """An air command on the host's lasting simulation connection; its answer lines."""
    if getattr(h, "sim", None) is None:
        h.sim = SimConn(h.daemon.socket)
    ok, lines = h.sim.ask(" ".join(("air",) + words))
    assert ok, (words, lines)
    return lines


def news_mark(h):
    """The number of the next news line (the news grows with every beacon heard, so only
    what is new since the last look is read)."""
    last = getattr(h, "news_next", 1)
    lines = air(h, "news", "since=%d" % last)
    h.news_next = int(lines[-1].split()[0]) + 1 if lines else last
    return h.news_next


class PyStation:
    """An IEEE 802.11 station of the test's own making on nlsim's air."""

    def __init__(self, host, name, addr, tap=None, freq=2437):
        self.h, self.name, self.addr, self.tap = host, name, addr, tap
        self.seq = 0
        words = ["sta", "add", name, "mac=" + addr, "freq=%d" % freq]
        if tap:
            # Its TAP in the client namespace: the daemon's own namespace holds the AP's.
            words += ["netns=" + host.net.client, "tap=" + tap]
        air(host, *words)

    def header(self, fc, da=AP_ADDR, bssid=AP_ADDR, seq=None):
        if seq is None:
            self.seq = (self.seq + 1) & 0xFFF
            seq = self.seq
        return struct.pack("<HH6s6s6sH", fc, 0, mac(da), mac(self.addr), mac(bssid), seq << 4)

    def news_mark(self):
        return news_mark(self.h)

    def send(self, frame):
        """Sends a management frame; True when its addressee acknowledged it."""
        return air(self.h, "sta", "frame", self.name, frame.hex()) == ["ack=1"]

    def heard(self, since):
        """The frames the station heard from news line since on, in order."""
        out = []
        for line in air(self.h, "news", "since=%d" % since):
            m = re.search(r" sta-heard sta=(\S+) mac=\S+ freq=\d+ frame=([0-9a-f]+)", line)
            if m and m.group(1) == self.name:
                out.append(bytes.fromhex(m.group(2)))
        return out

    def exchange(self, frame, want, timeout=30):
        """Sends the frame and waits for a heard frame whose frame control is want (the
        retry bit aside); returns it."""
        since = self.news_mark()
        self.send(frame)
        try:
            return wait_until(lambda: next((f for f in self.heard(since) if f[0] == want), None),
                              "a frame 0x%02x for %s" % (want, self.name), timeout)
        except AssertionError:
            news = [n for n in air(self.h, "news", "since=%d" % since) if " sta-heard " not in n]
            raise AssertionError("no frame 0x%02x for %s after %s; news: %s" % (want, self.name, frame.hex(), news))

    def answers_to(self, frame, marker_fc=FC_AUTH):
        """Sends the frame, then a marker that is always answered (an authentication with
        transaction 2: status 14); returns what the station heard before the marker's
        answer, from the AP."""
        since = self.news_mark()
        marker = self.header(FC_AUTH) + struct.pack("<HHH", 0, 2, 0)
        self.send(frame)
        self.send(marker)

        def marker_seen():
            got = self.heard(since)
            for i, f in enumerate(got):
                if f[0] == 0xB0 and struct.unpack_from("<HHH", f, 24) == (0, 3, 14):
                    return got[:i] or [b""]
            return None

        before = wait_until(marker_seen, "the marker's answer")
        return [f for f in before if f]

    def authenticate(self, alg=0, trans=1):
        f = self.exchange(self.header(FC_AUTH) + struct.pack("<HHH", alg, trans, 0), 0xB0)
        assert f[10:16] == mac(AP_ADDR) and f[4:10] == mac(self.addr), f.hex()
        return struct.unpack_from("<HHH", f, 24)

    def assoc_request(self, ssid=SSID.encode(), rates=RATES, ext=EXT_RATES, capab=0x0421, listen=10, extra=b""):
        body = struct.pack("<HH", capab, listen) + elem(0, ssid) + elem(1, rates)
        if ext:
            body += elem(50, ext)
        return self.header(FC_ASSOC_REQ) + body + extra

    def associate(self, **kw):
        """(capability, status, aid field, {element id: [payloads]}) of the response."""
        f = self.exchange(self.assoc_request(**kw), 0x10)
        capab, status, aid = struct.unpack_from("<HHH", f, 24)
        return capab, status, aid, elements(f[30:])

    def join(self):
        assert self.authenticate() == (0, 2, 0)
        _, status, aid, _ = self.associate()
        assert status == 0
        return aid & 0x3FFF

    def deauthenticate(self, reason=3):
        self.send(self.header(FC_DEAUTH) + struct.pack("<H", reason))


class Taps:
    """Packet sockets on the AP's wlan0 (in the device's namespace) and on a station's TAP
    (in the client's)."""

    def __init__(self, net, ap_dev, sta_dev):
        subprocess.run(["ip", "-n", net.client, "link", "set", sta_dev, "up"], check=True)

        def open_on(ns, dev):
            s = _in_netns(ns, lambda: socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3)))
            s.bind((dev, 3))
            s.settimeout(10)
            return s

        self.ap, self.sta = open_on(net.device, ap_dev), open_on(net.client, sta_dev)

    def close(self):
        self.ap.close()
        self.sta.close()

    @staticmethod
    def crosses(frm, to, dst, src, tag):
        """A test frame, then an EAPOL marker (which always passes); True when the test
        frame arrived before the marker."""
        frm.send(mac(dst) + mac(src) + b"\x88\xb5" + tag + bytes(40))
        frm.send(mac(dst) + mac(src) + b"\x88\x8e" + b"\x02\x00\x00\x04mark" + tag + bytes(40))
        got = False
        while True:
            f = to.recv(4096)
            if f[12:14] == b"\x88\xb5" and f[14:14 + len(tag)] == tag and f[6:12] == mac(src):
                got = True
            if f[12:14] == b"\x88\x8e" and f[18:22] == b"mark" and f[22:22 + len(tag)] == tag:
                return got


@pytest.fixture
def ap_host(net):
    if os.geteuid() != 0:
        pytest.skip("the air between two radios needs root for network namespaces")
    h = ApHost(net)
    h.bad_frames = False
    assert h.ctrl.request("SCAN_INTERVAL 3600") == "OK\n"
    h.sim = None
    yield h
    try:
        if h.sim:
            h.sim.close()
        for c in (h.mon, h.ctrl):
            c.close()
        h.daemon.close()
        # Frames malformed on purpose show up malformed inside the netlink capture too.
        assert_clean(h.root.file("/run/nlsim.pcap"), bad_elements=h.bad_frames)
    finally:
        h.root.close()
