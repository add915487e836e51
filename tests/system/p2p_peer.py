"""An independent Wi-Fi Direct device for the system tests, written from the Wi-Fi Alliance
Wi-Fi P2P standard, the Wi-Fi Simple Configuration attribute layouts and
IEEE 802.11, on one of nlsim's scripted P2P devices (sim/README.md).

nlsim's device listens on one channel, answers P2P probe requests there with the elements
built here (a P2P element with Capability and Device Info, a WPS element) and sends what it
is told. Everything else is this module: it watches the device's stream of news lines on
its own connection to nlsim (`p2p watch`), decodes every frame the device hears with its
own parser, and plays its part of group-owner negotiation (both sides, with the crossing
rule), provision discovery and invitation at once from the reading thread, so that it
answers within the 100 to 500 ms the other device waits on a channel.

    peer = P2pPeer(sim, addr="02:00:00:00:cc:07", listen_freq=2412, intent=7)
    neg = peer.go_neg_request(WLAN0, freq=2437)     # sent until heard; then it confirms
    assert neg.wait() == 0 and neg.peer_is_go       # the status, who owns the group
    resp = peer.prov_disc(WLAN0, 2437, DISPLAY)     # the Provision Discovery Response
    peer.close()

Frames: P2P attributes are one byte id, two bytes little-endian length; WPS attributes two
bytes big-endian type and length. `parse_frame` raises FrameError for anything malformed,
and the peer keeps such frames in `malformed` instead of acting on them."""
import socket
import struct
import threading
import time

P2P_OUI = b"\x50\x6f\x9a\x09"  # Wi-Fi Alliance, OUI type 9: P2P
WPS_OUI = b"\x00\x50\xf2\x04"  # Microsoft, OUI type 4: WPS

# P2P public action subtypes.
GO_NEG_REQ, GO_NEG_RESP, GO_NEG_CONF = 0, 1, 2
INVITATION_REQ, INVITATION_RESP = 3, 4
DEV_DISC_REQ, DEV_DISC_RESP = 5, 6
PROV_DISC_REQ, PROV_DISC_RESP = 7, 8

# P2P attribute ids.
A_STATUS, A_MINOR_REASON, A_CAPABILITY, A_DEVICE_ID, A_GO_INTENT = 0, 1, 2, 3, 4
A_CONFIG_TIMEOUT, A_LISTEN_CHANNEL, A_GROUP_BSSID, A_EXT_LISTEN = 5, 6, 7, 8
A_INTENDED_ADDR, A_MANAGEABILITY, A_CHANNEL_LIST, A_NOA, A_DEVICE_INFO = 9, 10, 11, 12, 13
A_GROUP_INFO, A_GROUP_ID, A_INTERFACE, A_OPERATING_CHANNEL, A_INVITATION_FLAGS = 14, 15, 16, 17, 18
A_OOB_GO_NEG_CHANNEL, A_VENDOR = 19, 221

# Exact body lengths of the fixed-size attributes; the others are checked by their parsers.
FIXED = {A_STATUS: 1, A_MINOR_REASON: 1, A_CAPABILITY: 2, A_DEVICE_ID: 6, A_GO_INTENT: 1, A_CONFIG_TIMEOUT: 2,
         A_LISTEN_CHANNEL: 5, A_GROUP_BSSID: 6, A_EXT_LISTEN: 4, A_INTENDED_ADDR: 6, A_MANAGEABILITY: 1,
         A_OPERATING_CHANNEL: 5, A_INVITATION_FLAGS: 1, A_OOB_GO_NEG_CHANNEL: 6}

# P2P status codes.
SUCCESS, INFO_UNAVAILABLE, INCOMPATIBLE_PARAMS, LIMIT_REACHED, INVALID_PARAMS = 0, 1, 2, 3, 4
UNABLE_TO_ACCOMMODATE, PREV_PROTOCOL_ERROR, NO_COMMON_CHANNELS, UNKNOWN_GROUP = 5, 6, 7, 8
BOTH_GO_INTENT_15, INCOMPATIBLE_PROV_METHOD, REJECTED_BY_USER = 9, 10, 11

# WPS attribute types.
W_CONFIG_METHODS, W_DEVICE_NAME, W_DEVICE_PASSWORD_ID, W_MANUFACTURER = 0x1008, 0x1011, 0x1012, 0x1021
W_MODEL_NAME, W_MODEL_NUMBER, W_RESPONSE_TYPE, W_SERIAL_NUMBER = 0x1023, 0x1024, 0x103B, 0x1042
W_WPS_STATE, W_UUID_E, W_VENDOR_EXT, W_VERSION, W_PRIMARY_DEVICE_TYPE = 0x1044, 0x1047, 0x1049, 0x104A, 0x1054
WFA_VENDOR = b"\x00\x37\x2a"  # the WFA vendor extension: sub-element 0 is Version2

# WPS configuration methods.
LABEL, DISPLAY, PUSHBUTTON, KEYPAD = 0x0004, 0x0008, 0x0080, 0x0100
# Device password ids: the method seen from the sender of the id.
PW_PIN, PW_USER_SPECIFIED, PW_PUSHBUTTON, PW_REGISTRAR_SPECIFIED = 0, 1, 4, 5
# Own method -> the password id it sends, and the id it must receive from the other side.
METHODS = {"pbc": (PW_PUSHBUTTON, PW_PUSHBUTTON),
           "display": (PW_REGISTRAR_SPECIFIED, PW_USER_SPECIFIED),  # shows its PIN; the other enters it
           "keypad": (PW_USER_SPECIFIED, PW_REGISTRAR_SPECIFIED)}  # enters the PIN the other shows

BROADCAST = "ff:ff:ff:ff:ff:ff"


class FrameError(ValueError):
    """A frame that does not follow the layouts: the reason, with the offending bytes."""


# ---------------------------------------------------------------- addresses, channels

def mac(text):
    b = bytes(int(x, 16) for x in text.split(":"))
    if len(b) != 6:
        raise ValueError("not a MAC address: %r" % text)
    return b


def mac_text(b):
    return ":".join("%02x" % x for x in b)


def chan_freq(op_class, channel):
    """The centre frequency of an operating class and channel (IEEE 802.11 Annex E, global
    classes); None when the class is not one of the 20 MHz or 40 MHz classes known here."""
    if op_class == 81 and 1 <= channel <= 13:
        return 2407 + 5 * channel
    if op_class == 82 and channel == 14:
        return 2484
    if op_class in (83, 84) and 1 <= channel <= 13:
        return 2407 + 5 * channel
    if op_class in (115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127, 128, 129, 130) and \
            36 <= channel <= 177:
        return 5000 + 5 * channel
    return None


def freq_chan(freq):
    """(operating class, channel) of a 20 MHz channel centre."""
    if 2412 <= freq <= 2472:
        return 81, (freq - 2407) // 5
    if freq == 2484:
        return 82, 14
    ch = (freq - 5000) // 5
    for op_class, channels in ((115, range(36, 49)), (118, range(52, 65)), (121, range(100, 145)),
                               (124, range(149, 162)), (125, range(149, 178))):
        if ch in channels:
            return op_class, ch
    raise ValueError("no operating class for %d MHz" % freq)


def intersect(a, b):
    """The channels two lists {class: [channels]} have in common, in a's order."""
    out = {}
    for op_class, chans in a.items():
        common = [c for c in chans if c in b.get(op_class, ())]
        if common:
            out[op_class] = common
    return out


def wps_pin_valid(pin):
    """The WPS checksum of an 8-digit PIN: 3 x the odd positions plus the even ones, with the
    checksum digit, is a multiple of 10."""
    if len(pin) != 8 or not pin.isdigit():
        return False
    d = [int(c) for c in pin]
    return (3 * (d[0] + d[2] + d[4] + d[6]) + d[1] + d[3] + d[5] + d[7]) % 10 == 0


# ---------------------------------------------------------------- builders

def element(eid, body):
    if len(body) > 255:
        raise ValueError("element body of %d bytes" % len(body))
    return bytes([eid, len(body)]) + body


def vendor_elements(oui, data):
    """One or more vendor-specific elements carrying data after the OUI and type; the data
    continues in the next element when one is full."""
    out = b""
    for pos in range(0, max(len(data), 1), 251):
        out += element(221, oui + data[pos:pos + 251])
    return out


def attr(aid, body):
    return struct.pack("<BH", aid, len(body)) + body


def wps_attr(t, value):
    return struct.pack(">HH", t, len(value)) + value


def wps_element(*attrs):
    """A WPS element: Version 1.0 (which older parsers want first), the given attributes,
    then the WFA vendor extension with Version2 2.0."""
    return vendor_elements(WPS_OUI, wps_attr(W_VERSION, b"\x10") + b"".join(attrs) +
                           wps_attr(W_VENDOR_EXT, WFA_VENDOR + b"\x00\x01\x20"))


def channel_entries(channels):
    return b"".join(bytes([op_class, len(chans)]) + bytes(chans) for op_class, chans in channels.items())


def channel_attr(aid, country, op_class, channel):
    return attr(aid, country + bytes([op_class, channel]))


def device_info_attr(addr, config_methods, pri_type, sec_types, name):
    body = mac(addr) + struct.pack(">H", config_methods) + pri_type + bytes([len(sec_types)]) + \
        b"".join(sec_types) + wps_attr(W_DEVICE_NAME, name)
    return attr(A_DEVICE_INFO, body)


def mgmt_header(fc, da, sa, bssid):
    return struct.pack("<HH", fc, 0) + mac(da) + mac(sa) + mac(bssid) + b"\x00\x00"


def public_action(da, sa, bssid, subtype, token, ies):
    """A P2P public action frame: category 4, vendor-specific action 9, the P2P OUI and
    type, the subtype and the dialog token, then the elements."""
    return mgmt_header(0x00D0, da, sa, bssid) + bytes([4, 9]) + P2P_OUI + bytes([subtype, token]) + ies


# ---------------------------------------------------------------- parser

def parse_elements(data):
    """[(id, body)]; FrameError when an element runs past the end."""
    out, pos = [], 0
    while pos < len(data):
        if pos + 2 > len(data):
            raise FrameError("element header cut at %d of %d: %s" % (pos, len(data), data.hex()))
        eid, n = data[pos], data[pos + 1]
        if pos + 2 + n > len(data):
            raise FrameError("element %d of %d bytes runs past the end at %d of %d" % (eid, n, pos, len(data)))
        out.append((eid, data[pos + 2:pos + 2 + n]))
        pos += 2 + n
    return out


def parse_attributes(stream):
    """{id: body} of a P2P attribute stream; FrameError on a cut, a wrong fixed length or an
    attribute given twice."""
    out, pos = {}, 0
    while pos < len(stream):
        if pos + 3 > len(stream):
            raise FrameError("P2P attribute header cut at %d of %d" % (pos, len(stream)))
        aid, n = struct.unpack_from("<BH", stream, pos)
        if pos + 3 + n > len(stream):
            raise FrameError("P2P attribute %d of %d bytes runs past the end" % (aid, n))
        body = stream[pos + 3:pos + 3 + n]
        if aid in FIXED and n != FIXED[aid]:
            raise FrameError("P2P attribute %d has %d bytes, not %d: %s" % (aid, n, FIXED[aid], body.hex()))
        if aid in out and aid != A_VENDOR:
            raise FrameError("P2P attribute %d given twice" % aid)
        out[aid] = body
        pos += 3 + n
    return out


def parse_wps(stream):
    """{type: value} of a WPS attribute stream; FrameError on a cut or a repeated type."""
    out, pos = {}, 0
    while pos < len(stream):
        if pos + 4 > len(stream):
            raise FrameError("WPS attribute header cut at %d of %d" % (pos, len(stream)))
        t, n = struct.unpack_from(">HH", stream, pos)
        if pos + 4 + n > len(stream):
            raise FrameError("WPS attribute 0x%04x of %d bytes runs past the end" % (t, n))
        if t in out and t != W_VENDOR_EXT:
            raise FrameError("WPS attribute 0x%04x given twice" % t)
        out[t] = stream[pos + 4:pos + 4 + n]
        pos += 4 + n
    return out


def parse_channel_list(body):
    """(country, {class: [channels]}) of a Channel List attribute."""
    if len(body) < 3:
        raise FrameError("Channel List of %d bytes" % len(body))
    country, pos, out = body[:3], 3, {}
    while pos < len(body):
        if pos + 2 > len(body):
            raise FrameError("Channel List entry header cut: %s" % body.hex())
        op_class, n = body[pos], body[pos + 1]
        if pos + 2 + n > len(body):
            raise FrameError("Channel List entry of class %d with %d channels runs past the end" % (op_class, n))
        if op_class in out:
            raise FrameError("Channel List names class %d twice" % op_class)
        out[op_class] = list(body[pos + 2:pos + 2 + n])
        pos += 2 + n
    return country, out


def parse_device_info(body):
    if len(body) < 6 + 2 + 8 + 1:
        raise FrameError("Device Info of %d bytes" % len(body))
    n_sec = body[16]
    pos = 17 + 8 * n_sec
    if pos + 4 > len(body):
        raise FrameError("Device Info: %d secondary types and the name header do not fit" % n_sec)
    t, n = struct.unpack_from(">HH", body, pos)
    if t != W_DEVICE_NAME or pos + 4 + n != len(body) or n > 32:
        raise FrameError("Device Info: name attribute type 0x%04x length %d in %d bytes" % (t, n, len(body)))
    return {"addr": mac_text(body[:6]), "config_methods": struct.unpack_from(">H", body, 6)[0],
            "pri_type": body[8:16], "sec_types": [body[17 + 8 * k:25 + 8 * k] for k in range(n_sec)],
            "name": body[pos + 4:].decode("utf-8", "replace")}


class Frame:
    """One decoded management frame: header fields, the P2P action header when there is
    one, the elements, the P2P attributes of all P2P elements as one stream, the WPS
    attributes of all WPS elements, and the values of the attributes that carry one."""

    def __init__(self, raw, freq=None):
        self.raw, self.freq = raw, freq
        if len(raw) < 24:
            raise FrameError("frame of %d bytes" % len(raw))
        self.fc = struct.unpack_from("<H", raw, 0)[0]
        if self.fc & 0x0C:
            raise FrameError("not a management frame: fc 0x%04x" % self.fc)
        self.da, self.sa, self.bssid = (mac_text(raw[k:k + 6]) for k in (4, 10, 16))
        self.category = self.subtype = self.token = None
        stype = self.fc & 0xF0
        if stype == 0x40:  # probe request
            body = raw[24:]
        elif stype == 0x50:  # probe response: timestamp, interval, capability first
            if len(raw) < 36:
                raise FrameError("probe response of %d bytes" % len(raw))
            body = raw[36:]
        elif stype == 0xD0:
            if len(raw) < 25:
                raise FrameError("action frame without category")
            self.category = raw[24]
            if self.category == 4 and raw[25:26] == b"\x09" and raw[26:30] == P2P_OUI:
                if len(raw) < 32:
                    raise FrameError("P2P public action frame cut after %d bytes" % len(raw))
                self.subtype, self.token, body = raw[30], raw[31], raw[32:]
            elif self.category == 127 and raw[25:29] == P2P_OUI:
                if len(raw) < 31:
                    raise FrameError("P2P action frame cut after %d bytes" % len(raw))
                self.subtype, self.token, body = raw[29], raw[30], raw[31:]
            else:
                body = b""  # another kind of action frame: its body is not elements
        else:
            body = b""
        self.elements = parse_elements(body)
        p2p = b"".join(e[4:] for i, e in self.elements if i == 221 and e[:4] == P2P_OUI)
        wps = b"".join(e[4:] for i, e in self.elements if i == 221 and e[:4] == WPS_OUI)
        self.has_p2p = any(i == 221 and e[:4] == P2P_OUI for i, e in self.elements)
        self.attrs = parse_attributes(p2p)
        self.wps = parse_wps(wps)
        self._decode()

    def _decode(self):
        a = self.attrs
        self.status = a[A_STATUS][0] if A_STATUS in a else None
        self.capability = tuple(a[A_CAPABILITY]) if A_CAPABILITY in a else None
        self.intent = self.tie_breaker = None
        if A_GO_INTENT in a:
            self.intent, self.tie_breaker = a[A_GO_INTENT][0] >> 1, a[A_GO_INTENT][0] & 1
        self.config_timeout = tuple(a[A_CONFIG_TIMEOUT]) if A_CONFIG_TIMEOUT in a else None
        self.listen_channel = self._channel(A_LISTEN_CHANNEL)
        self.operating_channel = self._channel(A_OPERATING_CHANNEL)
        self.country = self.channels = None
        if A_CHANNEL_LIST in a:
            self.country, self.channels = parse_channel_list(a[A_CHANNEL_LIST])
        self.intended_addr = mac_text(a[A_INTENDED_ADDR]) if A_INTENDED_ADDR in a else None
        self.group_bssid = mac_text(a[A_GROUP_BSSID]) if A_GROUP_BSSID in a else None
        self.device_id = mac_text(a[A_DEVICE_ID]) if A_DEVICE_ID in a else None
        self.device_info = parse_device_info(a[A_DEVICE_INFO]) if A_DEVICE_INFO in a else None
        self.group_id = None
        if A_GROUP_ID in a:
            g = a[A_GROUP_ID]
            if not 6 <= len(g) <= 38:
                raise FrameError("P2P Group ID of %d bytes" % len(g))
            self.group_id = (mac_text(g[:6]), g[6:])
        self.invitation_flags = a[A_INVITATION_FLAGS][0] if A_INVITATION_FLAGS in a else None
        w = self.wps
        for t, n in ((W_DEVICE_PASSWORD_ID, 2), (W_CONFIG_METHODS, 2), (W_VERSION, 1)):
            if t in w and len(w[t]) != n:
                raise FrameError("WPS attribute 0x%04x of %d bytes, not %d" % (t, len(w[t]), n))
        self.password_id = struct.unpack(">H", w[W_DEVICE_PASSWORD_ID])[0] if W_DEVICE_PASSWORD_ID in w else None
        self.config_methods = struct.unpack(">H", w[W_CONFIG_METHODS])[0] if W_CONFIG_METHODS in w else None

    def _channel(self, aid):
        """(country, class, channel, MHz) of a Listen or Operating Channel attribute."""
        if aid not in self.attrs:
            return None
        b = self.attrs[aid]
        return b[:3], b[3], b[4], chan_freq(b[3], b[4])

    def __repr__(self):
        return "Frame(fc=0x%04x sa=%s da=%s subtype=%s token=%s freq=%s attrs=%s)" % (
            self.fc, self.sa, self.da, self.subtype, self.token, self.freq, sorted(self.attrs))


def parse_frame(raw, freq=None):
    return Frame(raw, freq)


# ---------------------------------------------------------------- the device

class Negotiation:
    """One group-owner negotiation as this device saw it."""

    def __init__(self, peer, initiator, token):
        self.peer, self.initiator, self.token = peer, initiator, token
        self.request = self.response = self.confirm = None  # Frames, sent or heard
        self.status = None  # the first non-zero status of the exchange, else 0 once confirmed
        self.peer_is_go = None  # whether this device (the Python peer) owns the group
        self.request_acked = self.response_acked = self.confirm_acked = None
        self.done = threading.Event()

    def finish(self, status, peer_is_go=None):
        self.status, self.peer_is_go = status, peer_is_go
        self.done.set()

    def wait(self, timeout=60):
        if not self.done.wait(timeout):
            raise AssertionError("not finished: %r" % self)
        return self.status

    def __repr__(self):
        return "Negotiation(peer=%s %s token=%d status=%s peer_is_go=%s request=%r response=%r confirm=%r)" % (
            self.peer, "started" if self.initiator else "answered", self.token, self.status, self.peer_is_go,
            self.request, self.response, self.confirm)


class P2pPeer:
    """The device on nlsim's scripted P2P device NAME; settings as keyword arguments (see
    __init__), changeable as attributes before the exchange they concern."""

    def __init__(self, sim, name="py", addr="02:00:00:00:cc:07", listen_freq=2412, dev_name="py-direct",
                 intent=7, tie_breaker=0, method="pbc", country=b"XX\x04", channels=None, op_channel=(81, 1),
                 intended_addr=None, group_ssid=b"DIRECT-Py-direct", config_timeout=(100, 20),
                 dev_capab=0x25, group_capab=0x00, config_methods=0x0188,
                 pri_type=bytes.fromhex("000a0050f2040005"), answer_status=None):
        self.sim, self.name, self.addr = sim, name, addr
        self.freq = listen_freq
        self.dev_name = dev_name.encode()
        self.intent, self.tie_breaker, self.method = intent, tie_breaker, method
        self.country = country
        self.channels = channels if channels is not None else {81: list(range(1, 12))}
        self.op_channel = op_channel
        self.listen_channel = freq_chan(listen_freq)
        self.intended_addr = intended_addr or "06" + addr[2:]
        self.group_ssid, self.config_timeout = group_ssid, config_timeout
        self.dev_capab, self.group_capab, self.config_methods = dev_capab, group_capab, config_methods
        self.pri_type = pri_type
        # Behaviour: answer GO Negotiation Requests (None: stay silent), with this status
        # instead of the computed one; send an own request when a request comes in first.
        self.answer_go_neg = True
        self.answer_status = answer_status
        self.cross = False
        self.heard = []  # every Frame heard, in order
        self.sent = []  # (Frame, acked) of every frame this device sent
        self.malformed = []  # (freq, raw, reason) of what could not be decoded
        self.errors = []  # faults of the reacting thread
        self.negotiations = []
        self.silenced = []  # requests not answered because of the crossing rule
        self._outstanding = {}  # peer address -> Negotiation this device started, awaiting the response
        self._token = 0x40
        self._lock = threading.RLock()
        self._cond = threading.Condition(self._lock)
        sim.ok("p2p add %s mac=%s freq=%d ies=%s" % (name, addr, listen_freq, self.probe_response_ies().hex()))
        self._cmd = self._connect()
        self._cmd_lock = threading.Lock()
        self._watch = self._connect()
        self._watch.sendall(("p2p watch %s\n" % name).encode())
        self._watch_buf = b""
        if self._read_line(self._watch, 10) != "OK":
            raise AssertionError("nlsim refused to watch %s" % name)
        self._closing = False
        self._thread = threading.Thread(target=self._run, name="p2p-peer-" + name, daemon=True)
        self._thread.start()

    # ---- nlsim

    def _connect(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(20)
        s.connect(self.sim.path("run/nlsim.sock"))
        return s

    def _read_line(self, s, timeout):
        s.settimeout(timeout)
        while b"\n" not in self._watch_buf:
            chunk = s.recv(65536)
            if not chunk:
                raise EOFError("nlsim closed the watch connection")
            self._watch_buf += chunk
        line, self._watch_buf = self._watch_buf.split(b"\n", 1)
        return line.decode()

    def _command(self, line):
        """One control line on the device's own command connection; the answer lines."""
        with self._cmd_lock:
            self._cmd.sendall(line.encode() + b"\n")
            data = b""
            while not (data.endswith(b"OK\n") or b"ERR " in data):
                chunk = self._cmd.recv(65536)
                if not chunk:
                    raise EOFError("nlsim closed the command connection")
                data += chunk
        lines = data.decode().splitlines()
        if lines[-1] != "OK":
            raise AssertionError("%s: %s" % (line, lines))
        return lines[:-1]

    def listen(self, freq):
        """Moves the device's listen channel: it hears (and answers probes) only there."""
        self._command("p2p set %s freq=%d" % (self.name, freq))
        self.freq = freq

    def send(self, frame, freq=None):
        """Sends a frame on freq (the listen channel by default); whether it was acknowledged."""
        freq = freq or self.freq
        ack = self._command("p2p frame %s %s freq=%d" % (self.name, frame.hex(), freq)) == ["ack=1"]
        with self._lock:
            self.sent.append((parse_frame(frame, freq), ack))
        return ack

    def send_until_heard(self, frame, freq=None, timeout=10.0):
        """Sends the frame again every 20 ms until the addressee acknowledges it: the other
        device listens only part of the time. Whether it was acknowledged in the end."""
        end = time.monotonic() + timeout
        while True:
            if self.send(frame, freq):
                return True
            if time.monotonic() > end:
                return False
            time.sleep(0.02)

    def close(self):
        self._closing = True
        for s in (self._watch, self._cmd):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
        self._thread.join(10)
        try:
            self.sim.ok("p2p del " + self.name)
        except AssertionError:
            pass

    # ---- what it heard

    def mark(self):
        with self._lock:
            return len(self.heard)

    def wait_frame(self, pred, since=0, timeout=30, what="a frame"):
        """The first heard Frame from index since on for which pred holds."""
        end = time.monotonic() + timeout
        with self._cond:
            while True:
                for f in self.heard[since:]:
                    if pred(f):
                        return f
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError("no %s heard; heard %r; malformed %r; errors %r" % (
                        what, self.heard[since:], self.malformed, self.errors))
                self._cond.wait(left)

    def action_frames(self, subtype=None, since=0):
        with self._lock:
            return [f for f in self.heard[since:]
                    if f.subtype is not None and f.category == 4 and (subtype is None or f.subtype == subtype)]

    def _run(self):
        while not self._closing:
            try:
                line = self._read_line(self._watch, None)
            except (OSError, EOFError):
                return
            words = dict(w.split("=", 1) for w in line.split()[1:] if "=" in w)
            if not line.startswith("p2p-heard ") or "frame" not in words:
                continue
            freq, raw = int(words["freq"]), bytes.fromhex(words["frame"])
            try:
                f = parse_frame(raw, freq)
            except FrameError as e:
                with self._cond:
                    self.malformed.append((freq, raw.hex(), str(e)))
                    self._cond.notify_all()
                continue
            with self._cond:
                self.heard.append(f)
                self._cond.notify_all()
            if f.da != self.addr or f.category != 4 or f.subtype is None:
                continue
            try:
                self._react(f)
            except Exception as e:  # noqa: BLE001 - kept for the test to report
                self.errors.append("%s on %r" % (e, f))

    def _react(self, f):
        if f.subtype == GO_NEG_REQ:
            self._on_go_neg_request(f)
        elif f.subtype == GO_NEG_RESP:
            self._on_go_neg_response(f)
        elif f.subtype == GO_NEG_CONF:
            self._on_go_neg_confirm(f)

    # ---- elements

    def own_password_id(self):
        return METHODS[self.method][0]

    def _capability(self, group=True):
        return attr(A_CAPABILITY, bytes([self.dev_capab, self.group_capab if group else 0]))

    def _device_info(self, config_methods=None):
        return device_info_attr(self.addr, self.config_methods if config_methods is None else config_methods,
                                self.pri_type, [], self.dev_name)

    def _channel_list(self, channels=None, country=None):
        return attr(A_CHANNEL_LIST, (country or self.country) + channel_entries(
            self.channels if channels is None else channels))

    def probe_response_ies(self):
        """The elements of its probe responses: P2P (Capability, Device Info) and WPS
        (version, state, response type, UUID, device strings, type, name, methods)."""
        p2p = self._capability() + self._device_info()
        wps = wps_element(wps_attr(W_WPS_STATE, b"\x01"), wps_attr(W_RESPONSE_TYPE, b"\x00"),
                          wps_attr(W_UUID_E, mac(self.addr) + bytes(10)), wps_attr(W_MANUFACTURER, b"py"),
                          wps_attr(W_MODEL_NAME, b"p2p_peer"), wps_attr(W_MODEL_NUMBER, b"1"),
                          wps_attr(W_SERIAL_NUMBER, b"1"), wps_attr(W_PRIMARY_DEVICE_TYPE, self.pri_type),
                          wps_attr(W_DEVICE_NAME, self.dev_name),
                          wps_attr(W_CONFIG_METHODS, struct.pack(">H", self.config_methods)))
        return vendor_elements(P2P_OUI, p2p) + wps

    def _wps_password_ie(self, password_id):
        return wps_element(wps_attr(W_DEVICE_PASSWORD_ID, struct.pack(">H", password_id)))

    def _next_token(self):
        self._token = self._token % 255 + 1
        return self._token

    # ---- group-owner negotiation

    def go_neg_request_frame(self, to, token, intent=None, tie_breaker=None, password_id=None, channels=None,
                             op_channel=None, country=None, extra=b""):
        """A GO Negotiation Request: Capability, GO Intent, Configuration Timeout, Listen
        Channel, Intended Interface Address, Channel List, Device Info, Operating Channel;
        a WPS element with the device password id."""
        intent = self.intent if intent is None else intent
        tb = self.tie_breaker if tie_breaker is None else tie_breaker
        op = op_channel or self.op_channel
        attrs = self._capability() + attr(A_GO_INTENT, bytes([intent << 1 | tb])) + \
            attr(A_CONFIG_TIMEOUT, bytes(self.config_timeout)) + \
            channel_attr(A_LISTEN_CHANNEL, country or self.country, *self.listen_channel) + \
            attr(A_INTENDED_ADDR, mac(self.intended_addr)) + self._channel_list(channels, country) + \
            self._device_info() + channel_attr(A_OPERATING_CHANNEL, country or self.country, *op) + extra
        pw = self.own_password_id() if password_id is None else password_id
        return public_action(to, self.addr, to, GO_NEG_REQ, token,
                             vendor_elements(P2P_OUI, attrs) + self._wps_password_ie(pw))

    def go_neg_request(self, to, freq, token=None, timeout=10, **kw):
        """Starts a negotiation with `to`, which listens on freq: the device goes there,
        sends its request until heard and answers the response with a confirmation from the
        reading thread. The Negotiation (wait() for its status)."""
        self.listen(freq)
        token = token or self._next_token()
        neg = Negotiation(to, True, token)
        frame = self.go_neg_request_frame(to, token, **kw)
        neg.request = parse_frame(frame, freq)
        with self._lock:
            self.negotiations.append(neg)
            self._outstanding[to] = neg
        neg.request_acked = self.send_until_heard(frame, freq, timeout)
        return neg

    def _decide(self, req):
        """The status this device answers a request with, and whether it becomes GO, by the
        P2P rules: mandatory attributes, intents, common channels, provisioning method."""
        if None in (req.capability, req.intent, req.config_timeout, req.listen_channel, req.operating_channel,
                    req.channels, req.intended_addr, req.device_info) or req.device_info["addr"] != req.sa:
            return INVALID_PARAMS, None
        if req.intent > 15:
            return INVALID_PARAMS, None
        if req.intent == 15 and self.intent == 15:
            return BOTH_GO_INTENT_15, None
        go = self.intent > req.intent or (self.intent == req.intent and req.tie_breaker == 0)
        if self._country_mismatch(req.country) or not intersect(self.channels, req.channels):
            return NO_COMMON_CHANNELS, go
        if req.password_id != METHODS[self.method][1]:
            return INCOMPATIBLE_PROV_METHOD, go
        return SUCCESS, go

    def _country_mismatch(self, country):
        return country[2] != 4 and self.country[2] != 4 and country[:2] != self.country[:2]

    def _go_channel(self, common):
        """The operating channel it picks as GO: its preference when both can use it, else
        the first common channel."""
        op_class, ch = self.op_channel
        if ch in common.get(op_class, ()):
            return op_class, ch
        op_class = next(iter(common))
        return op_class, common[op_class][0]

    def _on_go_neg_request(self, req):
        mine = self._outstanding.get(req.sa)
        if mine is None and self.cross:
            # Its own request crosses the one just heard: it goes out on the same channel.
            self.cross = False
            mine = Negotiation(req.sa, True, self._next_token())
            frame = self.go_neg_request_frame(req.sa, mine.token)
            mine.request = parse_frame(frame, req.freq)
            with self._lock:
                self.negotiations.append(mine)
                self._outstanding[req.sa] = mine
            mine.request_acked = self.send_until_heard(frame, req.freq, timeout=1)
        if mine is not None and mine.request_acked and mac(req.sa) > mac(self.addr):
            # Both sent a request: the device whose peer has the higher address stays silent.
            self.silenced.append(req)
            return
        if not self.answer_go_neg:
            return
        if mine is not None:
            # Answering the peer's request replaces its own negotiation.
            with self._lock:
                self._outstanding.pop(req.sa, None)
            mine.finish(None)
        status, go = self._decide(req)
        if self.answer_status is not None:
            status = self.answer_status
        neg = Negotiation(req.sa, False, req.token)
        neg.request = req
        common = intersect(self.channels, req.channels or {})
        attrs = attr(A_STATUS, bytes([status])) + self._capability(group=bool(go)) + \
            attr(A_GO_INTENT, bytes([self.intent << 1 | (req.tie_breaker or 0) ^ 1])) + \
            attr(A_CONFIG_TIMEOUT, bytes(self.config_timeout))
        op = self._go_channel(common) if go and common else self.op_channel
        attrs += channel_attr(A_OPERATING_CHANNEL, self.country, *op) + \
            attr(A_INTENDED_ADDR, mac(self.intended_addr)) + \
            self._channel_list(common if status == SUCCESS and go else None) + self._device_info()
        if go and status == SUCCESS:
            attrs += attr(A_GROUP_ID, mac(self.addr) + self.group_ssid)
        frame = public_action(req.sa, self.addr, self.addr, GO_NEG_RESP, req.token,
                              vendor_elements(P2P_OUI, attrs) + self._wps_password_ie(self.own_password_id()))
        neg.response = parse_frame(frame, req.freq)
        with self._lock:
            self.negotiations.append(neg)
        neg.response_acked = self.send(frame, req.freq)
        if status != SUCCESS:
            neg.finish(status, go)
        else:
            neg.peer_is_go = go

    def _on_go_neg_response(self, resp):
        with self._lock:
            neg = self._outstanding.get(resp.sa)
            if neg is None or resp.token != neg.token:
                return
            del self._outstanding[resp.sa]
        neg.response = resp
        if resp.status is None:
            status, go = INVALID_PARAMS, None
        elif resp.status != SUCCESS:
            neg.finish(resp.status)
            return
        else:
            status, go = self._check_response(resp)
        common = intersect(self.channels, resp.channels or {})
        attrs = attr(A_STATUS, bytes([status])) + self._capability(group=bool(go))
        if go and common:
            attrs += channel_attr(A_OPERATING_CHANNEL, self.country, *self._go_channel(common))
        elif resp.operating_channel is not None:
            attrs += channel_attr(A_OPERATING_CHANNEL, *resp.operating_channel[:3])
        attrs += self._channel_list(common or None)
        if go:
            attrs += attr(A_GROUP_ID, mac(self.addr) + self.group_ssid)
        frame = public_action(resp.sa, self.addr, resp.sa, GO_NEG_CONF, neg.token, vendor_elements(P2P_OUI, attrs))
        neg.confirm = parse_frame(frame, resp.freq)
        neg.confirm_acked = self.send_until_heard(frame, resp.freq, timeout=1)
        neg.finish(status, go if status == SUCCESS else None)

    def _check_response(self, resp):
        if None in (resp.intent, resp.intended_addr, resp.channels) or resp.intent > 15:
            return INVALID_PARAMS, None
        if resp.intent == 15 and self.intent == 15:
            return INCOMPATIBLE_PARAMS, None
        go = self.intent > resp.intent or (self.intent == resp.intent and resp.tie_breaker == 0)
        if not go and (resp.group_id is None or resp.operating_channel is None):
            return INVALID_PARAMS, go
        if self._country_mismatch(resp.country) or not intersect(self.channels, resp.channels):
            return NO_COMMON_CHANNELS, go
        if resp.password_id != METHODS[self.method][1]:
            return INCOMPATIBLE_PROV_METHOD, go
        return SUCCESS, go

    def _on_go_neg_confirm(self, conf):
        with self._lock:
            negs = [n for n in self.negotiations if not n.initiator and n.peer == conf.sa and n.token == conf.token
                    and n.confirm is None and n.response is not None and n.response.status == SUCCESS]
        if not negs:
            return
        neg = negs[-1]
        neg.confirm = conf
        neg.finish(conf.status if conf.status is not None else INVALID_PARAMS, neg.peer_is_go)

    # ---- provision discovery and invitation

    def _exchange(self, to, freq, frame, answer_subtype, token, timeout):
        """Sends a request until heard on freq, where the device then listens, and returns
        the answer with the same dialog token."""
        self.listen(freq)
        since = self.mark()
        if not self.send_until_heard(frame, freq, timeout):
            raise AssertionError("%s did not hear the request on %d MHz" % (to, freq))
        return self.wait_frame(lambda f: f.sa == to and f.category == 4 and f.subtype == answer_subtype and
                               f.token == token, since, timeout, "answer of subtype %d" % answer_subtype)

    def prov_disc(self, to, freq, config_methods, token=None, timeout=10):
        """A Provision Discovery Request asking for config_methods (Capability and Device
        Info, a WPS element with Config Methods); the Response Frame."""
        token = token or self._next_token()
        attrs = self._capability(group=False) + self._device_info()
        frame = public_action(to, self.addr, to, PROV_DISC_REQ, token, vendor_elements(P2P_OUI, attrs) +
                              wps_element(wps_attr(W_CONFIG_METHODS, struct.pack(">H", config_methods))))
        return self._exchange(to, freq, frame, PROV_DISC_RESP, token, timeout)

    def invite(self, to, freq, persistent=True, group_id=None, op_channel=None, channels=None, group_bssid=None,
               token=None, timeout=10):
        """An Invitation Request (Configuration Timeout, Invitation Flags, Operating Channel,
        Group BSSID when given, Channel List, P2P Group ID, Device Info); the Response."""
        token = token or self._next_token()
        go_addr, ssid = group_id or (self.addr, self.group_ssid)
        attrs = attr(A_CONFIG_TIMEOUT, bytes(self.config_timeout)) + \
            attr(A_INVITATION_FLAGS, bytes([1 if persistent else 0])) + \
            channel_attr(A_OPERATING_CHANNEL, self.country, *(op_channel or self.op_channel))
        if group_bssid:
            attrs += attr(A_GROUP_BSSID, mac(group_bssid))
        attrs += self._channel_list(channels) + attr(A_GROUP_ID, mac(go_addr) + ssid) + self._device_info()
        frame = public_action(to, self.addr, to, INVITATION_REQ, token, vendor_elements(P2P_OUI, attrs))
        return self._exchange(to, freq, frame, INVITATION_RESP, token, timeout)
