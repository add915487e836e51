"""An independent Wi-Fi Direct service-discovery querier for the system tests, written from
the Wi-Fi P2P service discovery layout (service request and response TLVs in an ANQP
vendor-specific element, OUI type 50 6F 9A 09) and the IEEE 802.11u GAS frames (initial
request and response, comeback request and response) with struct. It speaks through one
of nlsim's scripted P2P devices: it sends the frames we build and reads what the device
heard from nlsim's news, then reassembles a fragmented answer itself.

    q = SdQuerier(sim, "py", "02:00:00:00:cc:07", 2437)
    answer = q.query("02:00:00:00:01:00", request_tlv(BONJOUR, 1))
    answer.tlvs, answer.fragments, answer.update_indic
"""
import struct
import time

ALL, BONJOUR, UPNP, ASP = 0, 1, 2, 11
ANQP_VENDOR_SPECIFIC = 0xDDDD
P2P_OUI_TYPE = bytes.fromhex("506f9a09")
ADV_PROTO = 108
GAS_INITIAL_REQ, GAS_INITIAL_RESP, GAS_COMEBACK_REQ, GAS_COMEBACK_RESP = 10, 11, 12, 13


def mac_bytes(text):
    return bytes.fromhex(text.replace(":", ""))


def request_tlv(proto, trans_id, query=b""):
    """Service request TLV: length, protocol type, transaction id, query."""
    return struct.pack("<HBB", len(query) + 2, proto, trans_id) + query


def response_tlvs(data):
    """The service response TLVs: (protocol type, transaction id, status, data) each."""
    out, pos = [], 0
    while pos < len(data):
        assert pos + 2 <= len(data), "TLV length runs past the answer"
        length, = struct.unpack_from("<H", data, pos)
        assert length >= 3 and pos + 2 + length <= len(data), "TLV runs past the answer"
        proto, trans_id, status = data[pos + 2:pos + 5]
        out.append((proto, trans_id, status, data[pos + 5:pos + 2 + length]))
        pos += 2 + length
    return out


def anqp_vendor_element(payload, update_indic=0):
    return struct.pack("<HH", ANQP_VENDOR_SPECIFIC, 6 + len(payload)) + P2P_OUI_TYPE + \
        struct.pack("<H", update_indic) + payload


def gas_initial_request(token, tlvs, update_indic=0):
    """Public action, GAS Initial Request with the ANQP Advertisement Protocol element."""
    query = anqp_vendor_element(tlvs, update_indic)
    return bytes([4, GAS_INITIAL_REQ, token, ADV_PROTO, 2, 0, 0]) + struct.pack("<H", len(query)) + query


def gas_comeback_request(token):
    return bytes([4, GAS_COMEBACK_REQ, token])


def parse_gas(body):
    """A GAS response body from the category on, or None for anything else."""
    if len(body) < 3 or body[0] != 4 or body[1] not in (GAS_INITIAL_RESP, GAS_COMEBACK_RESP):
        return None
    g = {"action": body[1], "token": body[2]}
    pos = 3
    g["status"], = struct.unpack_from("<H", body, pos)
    pos += 2
    if body[1] == GAS_COMEBACK_RESP:
        g["frag_id"], g["more"] = body[pos] & 0x7F, bool(body[pos] & 0x80)
        pos += 1
    g["delay"], = struct.unpack_from("<H", body, pos)
    pos += 2
    assert body[pos] == ADV_PROTO and body[pos + 1] >= 2, "no Advertisement Protocol element"
    g["adv_proto"] = body[pos + 2:pos + 2 + body[pos + 1]]
    pos += 2 + body[pos + 1]
    length, = struct.unpack_from("<H", body, pos)
    g["payload"] = body[pos + 2:pos + 2 + length]
    assert len(g["payload"]) == length, "response length runs past the frame"
    return g


class Answer:
    def __init__(self, initial, fragments, tlvs, update_indic):
        self.initial, self.fragments, self.tlvs, self.update_indic = initial, fragments, tlvs, update_indic


class SdQuerier:
    """A scripted P2P device of nlsim that asks a listening device for its services."""

    def __init__(self, sim, name, mac, freq):
        self.sim, self.name, self.mac, self.freq = sim, name, mac, freq
        sim.ok("p2p add %s mac=%s freq=%d answer=0" % (name, mac, freq))

    def send(self, da, body):
        """Sends an action frame; True when the addressee heard it."""
        dst = mac_bytes(da)
        frame = struct.pack("<HH6s6s6sH", 0x00D0, 0, dst, mac_bytes(self.mac), dst, 0) + body
        return "ack=1" in " ".join(self.sim.ok("p2p frame %s %s" % (self.name, frame.hex())))

    def heard_since(self, since):
        """(news length, GAS responses heard from then on)."""
        news = self.sim.ok("news")
        out = []
        for line in news[since:]:
            if "p2p-heard p2p=%s " % self.name not in line:
                continue
            f = bytes.fromhex(line.rsplit("frame=", 1)[1])
            if len(f) > 24 and f[0] == 0xD0:
                g = parse_gas(f[24:])
                if g is not None:
                    g["sa"] = f[10:16]
                    out.append(g)
        return len(news), out

    def exchange(self, da, body, match, timeout=30):
        """Sends body until da heard it, then waits for the response that match accepts."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            since = len(self.sim.ok("news"))
            if not self.send(da, body):
                time.sleep(0.2)  # not on its channel just now
                continue
            wait = time.monotonic() + 3
            while time.monotonic() < wait:
                _, got = self.heard_since(since)
                for g in got:
                    if g["sa"] == mac_bytes(da) and match(g):
                        return g
                time.sleep(0.05)
            raise AssertionError("%s heard the frame but did not answer" % da)
        raise AssertionError("%s never heard the frame" % da)

    def query(self, da, tlvs, token=0x42):
        """The whole answer to the request TLVs, fetched fragment by fragment when long."""
        initial = self.exchange(da, gas_initial_request(token, tlvs),
                                lambda g: g["action"] == GAS_INITIAL_RESP and g["token"] == token)
        assert initial["status"] == 0, initial
        assert initial["adv_proto"][1] == 0, "not ANQP"
        if initial["delay"] == 0:
            return Answer(initial, [], *self._vendor_element(initial["payload"]))
        assert initial["payload"] == b"", "a deferred answer carries no response"
        fragments, data = [], b""
        while True:
            want = len(fragments)
            g = self.exchange(da, gas_comeback_request(token),
                              lambda g: g["action"] == GAS_COMEBACK_RESP and g["token"] == token)
            assert g["status"] == 0 and g["frag_id"] == want, g
            fragments.append(g)
            data += g["payload"]
            if not g["more"]:
                break
            assert len(fragments) < 128, "fragment ids ran out"
        tlvs, indic = self._vendor_element(data)
        return Answer(initial, fragments, tlvs, indic)

    @staticmethod
    def _vendor_element(data):
        """The TLVs and update indicator of the ANQP vendor element of a whole answer,
        whose length must cover exactly the bytes gathered."""
        info_id, length = struct.unpack_from("<HH", data, 0)
        assert info_id == ANQP_VENDOR_SPECIFIC, hex(info_id)
        assert data[4:8] == P2P_OUI_TYPE, data[4:8].hex()
        assert length == len(data) - 4, (length, len(data))
        indic, = struct.unpack_from("<H", data, 8)
        return data[10:], indic
