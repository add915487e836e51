"""An SNMPv3 manager written from the public standards (RFC 3412 message format, RFC 3414
user-based security model): GET requests with HMAC-MD5-96 or HMAC-SHA-96 over the whole
message and keys localised to the agent's engine ID, in the usual BER encoding or in the
other encodings BER allows (INTEGERs padded with leading octets, long-form lengths of
many octets), and a reader of the agent's answers. Its sockets live in a network
namespace of the test."""
import ctypes
import hashlib
import hmac
import os
import select
import socket
import threading
import time

USM_STATS = "1.3.6.1.6.3.15.1.1"
NOT_IN_TIME_WINDOWS = USM_STATS + ".2.0"
UNKNOWN_USER_NAMES = USM_STATS + ".3.0"
UNKNOWN_ENGINE_IDS = USM_STATS + ".4.0"
WRONG_DIGESTS = USM_STATS + ".5.0"
SYS_NAME = "1.3.6.1.2.1.1.5.0"

GET, RESPONSE, REPORT = 0xA0, 0xA2, 0xA8
FLAG_AUTH, FLAG_REPORTABLE = 0x01, 0x04


class Encoding:
    """How the message's header is encoded: content octets of every INTEGER (None: the
    fewest), octets of every long-form length (None: the short form where it fits),
    and octets put after the user name (a NUL and more)."""

    def __init__(self, int_width=None, len_width=None, name_tail=b""):
        self.int_width, self.len_width, self.name_tail = int_width, len_width, name_tail


ENCODINGS = {
    "plain": Encoding(),
    "wide-integer": Encoding(int_width=8),
    "wide-length": Encoding(len_width=5),
    "nul-name": Encoding(name_tail=b"\0x"),
}


def ber_length(n, width=None):
    if width is None:
        if n < 0x80:
            return bytes([n])
        body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    else:
        body = n.to_bytes(width, "big")
    return bytes([0x80 | len(body)]) + body


def tlv(tag, body, width=None):
    return bytes([tag]) + ber_length(len(body), width) + body


def integer(value, width=None, len_width=None):
    n = 1
    while not -(1 << (8 * n - 1)) <= value < (1 << (8 * n - 1)):
        n += 1
    return tlv(0x02, value.to_bytes(width or n, "big", signed=True), len_width)


def oid(text):
    parts = [int(p) for p in text.split(".")]
    body = bytes([40 * parts[0] + parts[1]])
    for p in parts[2:]:
        chunk = [p & 0x7F]
        p >>= 7
        while p:
            chunk.insert(0, 0x80 | (p & 0x7F))
            p >>= 7
        body += bytes(chunk)
    return tlv(0x06, body)


def oid_text(body):
    parts = [body[0] // 40, body[0] % 40]
    value = 0
    for b in body[1:]:
        value = (value << 7) | (b & 0x7F)
        if not b & 0x80:
            parts.append(value)
            value = 0
    return ".".join(str(p) for p in parts)


def localised_key(hash_name, password, engine_id):
    """RFC 3414 A.2: the password stretched to 1 MiB and hashed, then localised."""
    pw = password.encode()
    stretched = (pw * (1048576 // len(pw) + 1))[:1048576]
    ku = hashlib.new(hash_name, stretched).digest()
    return hashlib.new(hash_name, ku + engine_id + ku).digest()


def get_request(user, engine, boots, engine_time, msg_id, key=None, hash_name="md5", enc=Encoding(),
                name=SYS_NAME):
    """A GET of one object; authenticated when a key is given."""
    L, W = enc.len_width, enc.int_width

    def whole(auth):
        flags = FLAG_REPORTABLE | (FLAG_AUTH if key is not None else 0)
        header = tlv(0x30, integer(msg_id, W, L) + integer(65507, W, L) + tlv(0x04, bytes([flags]), L) +
                     integer(3, W, L), L)
        usm = tlv(0x30, tlv(0x04, engine, L) + integer(boots, W, L) + integer(engine_time, W, L) +
                  tlv(0x04, user + enc.name_tail, L) + tlv(0x04, auth, L) + tlv(0x04, b"", L), L)
        pdu = tlv(GET, integer(msg_id) + integer(0) + integer(0) + tlv(0x30, tlv(0x30, oid(name) + b"\x05\x00")))
        scoped = tlv(0x30, tlv(0x04, engine) + tlv(0x04, b"") + pdu)
        return tlv(0x30, integer(3, W, L) + header + tlv(0x04, usm, L) + scoped, L)

    if key is None:
        return whole(b"")
    digest = hmac.new(key, whole(b"\0" * 12), hash_name).digest()[:12]
    return whole(digest)


def elements(data):
    """The (tag, contents) of the BER elements that follow one another in data."""
    out, pos = [], 0
    while pos < len(data):
        tag, n = data[pos], data[pos + 1]
        pos += 2
        if n & 0x80:
            width = n & 0x7F
            n = int.from_bytes(data[pos:pos + width], "big")
            pos += width
        out.append((tag, data[pos:pos + n]))
        pos += n
    return out


class Answer:
    """What the agent sent back: the security level of the answer, its USM fields and
    its PDU (type, error status, variables)."""

    def __init__(self, data):
        (_, message), = elements(data)
        version, header, security, scoped = elements(message)
        self.msg_id = int.from_bytes(elements(header[1])[0][1], "big", signed=True)
        self.flags = elements(header[1])[2][1][0]
        (_, usm), = elements(security[1])
        fields = elements(usm)
        self.engine = fields[0][1]
        self.boots = int.from_bytes(fields[1][1], "big")
        self.time = int.from_bytes(fields[2][1], "big")
        self.user = fields[3][1]
        context_engine, context_name, (self.pdu_type, pdu) = elements(scoped[1])
        _, status, _, varbinds = elements(pdu)
        self.error_status = int.from_bytes(status[1], "big")
        self.vars = []
        for _, vb in elements(varbinds[1]):
            (_, name), (tag, value) = elements(vb)
            self.vars.append((oid_text(name), tag, value))

    def summary(self):
        """What tells one kind of answer from another: its security level, the PDU type,
        the error status and the objects named (not the values, which count)."""
        return (self.flags & 0x03, self.pdu_type, self.error_status, tuple(v[0] for v in self.vars))


def socket_in(netns, source):
    """A UDP socket of the namespace netns bound to the address source."""
    out = {}

    def run():
        libc = ctypes.CDLL(None, use_errno=True)
        fd = os.open("/run/netns/" + netns, os.O_RDONLY)
        try:
            if libc.setns(fd, 0x40000000) != 0:  # CLONE_NEWNET
                raise OSError(ctypes.get_errno(), "setns")
        finally:
            os.close(fd)
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((source, 0))
        out["s"] = s

    t = threading.Thread(target=run)
    t.start()
    t.join()
    return out["s"]


class UsmManager:
    """A manager at one address of the client namespace."""

    _ids = iter(range(1000, 1 << 30))

    def __init__(self, netns, source, agent, port=161):
        self.sock = socket_in(netns, source)
        self.source, self.agent = source, (agent, port)
        self.engine = None

    def close(self):
        self.sock.close()

    def exchange(self, datagrams, ids, wait=1.0):
        """Sends the datagrams at once; the answers by message ID, each waited for until
        wait seconds after the last was sent (no longer once every ID is answered)."""
        for d in datagrams:
            self.sock.sendto(d, self.agent)
        end = time.monotonic() + wait
        got = {}
        while set(ids) - set(got):
            left = end - time.monotonic()
            ready = select.select([self.sock], [], [], left)[0] if left > 0 else []
            if not ready:
                break
            a = Answer(self.sock.recvfrom(65535)[0])
            got[a.msg_id] = a
        return got

    def discover(self):
        """The agent's engine ID, boots and time, from its answer to a request without
        an engine ID or a user (RFC 3414 4)."""
        msg_id = next(self._ids)
        a = self.exchange([get_request(b"", b"", 0, 0, msg_id)], [msg_id], wait=5.0).get(msg_id)
        assert a is not None and a.pdu_type == REPORT, "no discovery report from the agent"
        self.engine, self.boots, self.time, self.at = a.engine, a.boots, a.time, time.monotonic()
        return a

    def gets(self, user, password, count=1, hash_name="md5", enc=Encoding(), wait=1.0):
        """count authenticated GETs of sysName.0 sent at once; their answers or None."""
        if self.engine is None:
            self.discover()
        key = localised_key(hash_name, password, self.engine)
        now = self.time + int(time.monotonic() - self.at)
        ids = [next(self._ids) for _ in range(count)]
        got = self.exchange([get_request(user, self.engine, self.boots, now, i, key, hash_name, enc)
                             for i in ids], ids, wait)
        return [got.get(i) for i in ids]

    def get(self, user, password, **kw):
        return self.gets(user, password, 1, **kw)[0]
