"""Wi-Fi Direct service discovery on nlsim's air (tests/fixtures/radios/p2p-station.conf)
between two instances of our supplicant (tests/tools/peer_supplicant on wlan0 and wlan1)
and with an independent querier (tests/system/p2p_sd_peer.py) on a scripted P2P device:
an answer longer than one frame arrives whole through GAS comeback requests, UPnP
services answer by version and text, a cancelled query never goes out, and the querier
reassembles a fragmented answer from the frames themselves."""
import os
import shutil
import subprocess
import time

import pytest

from nlclient import NlSim
from p2p_sd_peer import ASP, BONJOUR, GAS_COMEBACK_REQ, GAS_COMEBACK_RESP, GAS_INITIAL_RESP, UPNP, SdQuerier, \
    parse_gas, request_tlv, response_tlvs
from peer_station import PeerStation

CONF = "p2p-station.conf"
WLAN0 = "02:00:00:00:01:00"
WLAN1 = "02:00:00:00:01:10"
PY = "02:00:00:00:cc:07"


@pytest.fixture
def air():
    if os.geteuid() != 0:
        pytest.skip("the air between two radios needs root for network namespaces")
    sim = NlSim(CONF)
    peers = []

    def start(ifname):
        p = PeerStation(sim.ns, sim.port, ifname)
        peers.append(p)
        return p

    try:
        yield sim, start
    finally:
        for p in peers:
            p.stop()
        sim.close()


def bonjour_key(name):
    """A Bonjour PTR query key: the name as a label, a pointer to "_tcp.local" in the
    fixed packet of the P2P layout, type PTR, version 1."""
    return bytes([len(name)]) + name + bytes([0xC0, 0x0C, 0x00, 0x0C, 0x01])


def listen_on_channel_6(station):
    for cmd in ("SET p2p_listen_reg_class 81", "SET p2p_listen_channel 6", "P2P_LISTEN 60"):
        assert station.command(cmd) == "OK\n", cmd


def answer_of(event):
    """Source, update indicator and TLVs of a P2P-SERV-DISC-RESP event."""
    words = event.split()
    assert words[0].endswith("P2P-SERV-DISC-RESP"), event
    return words[1], int(words[2]), bytes.fromhex(words[3]) if len(words) > 3 else b""


def wait_events(station, text, start, count, timeout=90):
    """The first count events from index start on that hold text."""
    end = time.monotonic() + timeout
    while True:
        got = [e for e in station.mon.events[start:] if text in e]
        if len(got) >= count:
            return got[:count]
        if time.monotonic() > end:
            raise AssertionError("%d of %d events %r\n%s" % (len(got), count, text, station.log()))
        station.mon.receive(end)


def gas_frames(sim, sa):
    """The GAS frames sa sent on the air, parsed, in order."""
    out = []
    for line in sim.ok("frames"):
        if " sa=%s " % sa not in line:
            continue
        f = bytes.fromhex(line.rsplit("frame=", 1)[1])
        body = f[24:]
        if len(body) >= 3 and body[0] == 4 and body[1] in (10, 11, 12, 13):
            g = parse_gas(body) or {"action": body[1], "token": body[2]}
            g["ack"] = " ack=1 " in line
            out.append(g)
    return out


def test_long_bonjour_answer_arrives_whole_through_comeback_requests(air):
    sim, start = air
    a, b = start("wlan0"), start("wlan1")
    # An answer of 1450 bytes: more than the 1400 of one frame on 2.4 GHz, little
    # enough for the event to carry it whole.
    key = bonjour_key(b"_qmr-print")
    value = bytes(range(256)) * 5 + bytes(1450 - 5 - len(key) - 1280)
    assert b.command("P2P_SERVICE_ADD bonjour %s %s" % (key.hex(), value.hex())) == "OK\n"
    listen_on_channel_6(b)
    ma, mb = a.mark(), b.mark()
    ref = a.command("P2P_SERV_DISC_REQ %s %s" % (WLAN1, request_tlv(BONJOUR, 1).hex()))
    assert ref != "FAIL\n" and int(ref, 16) > 0
    assert a.command("P2P_FIND type=social") == "OK\n"
    src, indic, tlvs = answer_of(a.wait_event("P2P-SERV-DISC-RESP " + WLAN1, ma, timeout=90))
    assert (src, indic) == (WLAN1, 1)
    assert len(tlvs) == 1450
    assert response_tlvs(tlvs) == [(BONJOUR, 1, 0, key + value)]
    req = b.wait_event("P2P-SERV-DISC-REQ ", mb)
    assert " %s " % WLAN0 in req and req.split()[-1] == request_tlv(BONJOUR, 1).hex(), req
    assert a.command("P2P_STOP_FIND") == "OK\n"

    # On the air: an initial response that defers the answer, then two comeback rounds.
    from_b = gas_frames(sim, WLAN1)
    initial = [g for g in from_b if g["action"] == GAS_INITIAL_RESP]
    assert initial and initial[-1]["delay"] == 1 and initial[-1]["payload"] == b"", initial
    frags = [g for g in from_b if g["action"] == GAS_COMEBACK_RESP]
    assert [(g["frag_id"], g["more"]) for g in frags] == [(0, True), (1, False)], frags
    assert [len(g["payload"]) for g in frags] == [1410, 50]
    requests = [g for g in gas_frames(sim, WLAN0) if g["action"] == GAS_COMEBACK_REQ]
    assert len(requests) == 2 and all(g["ack"] and g["token"] == initial[-1]["token"] for g in requests)
    # The query for one peer is done: the find does not ask again.
    assert a.command("P2P_SERV_DISC_CANCEL_REQ " + ref) == "FAIL\n"


def test_upnp_services_answer_a_query_for_every_peer(air):
    sim, start = air
    a, b = start("wlan0"), start("wlan1")
    services = ["uuid:6859dede-8574-59ab-9332-123456789012::upnp:rootdevice",
                "uuid:6859dede-8574-59ab-9332-123456789012::urn:schemas-upnp-org:device:MediaServer:2",
                "uuid:1122de4e-8574-59ab-9322-333456789044::urn:schemas-upnp-org:service:ContentDirectory:2"]
    assert b.command("P2P_SERVICE_ADD upnp 10 " + services[0]) == "OK\n"
    assert b.command("P2P_SERVICE_ADD upnp 10 " + services[1]) == "OK\n"
    assert b.command("P2P_SERVICE_ADD upnp 20 " + services[2]) == "OK\n"
    listen_on_channel_6(b)
    ma = a.mark()
    assert a.command("P2P_SERV_DISC_REQ 00:00:00:00:00:00 upnp 10 ssdp:all") != "FAIL\n"
    assert a.command("P2P_SERV_DISC_REQ 00:00:00:00:00:00 upnp 20 ContentDirectory") != "FAIL\n"
    assert a.command("P2P_FIND type=social") == "OK\n"
    seen = [answer_of(e) for e in wait_events(a, "P2P-SERV-DISC-RESP " + WLAN1, ma, 2)]
    assert a.command("P2P_STOP_FIND") == "OK\n"
    answers = sorted(response_tlvs(tlvs)[0][3] for _, _, tlvs in seen)
    # Version 0x10, the matching texts newest first, separated by commas.
    assert answers == sorted([b"\x10" + (services[1] + "," + services[0]).encode(),
                              b"\x20" + services[2].encode()])
    assert all(indic == 3 for _, indic, _ in seen)


def test_cancelled_query_never_goes_out(air):
    sim, start = air
    a, b = start("wlan0"), start("wlan1")
    assert b.command("P2P_SERVICE_ADD upnp 10 uuid:1::upnp:rootdevice") == "OK\n"
    listen_on_channel_6(b)
    kept = request_tlv(UPNP, 1, b"\x10ssdp:all")
    dropped = request_tlv(UPNP, 2, b"\x10dropped")
    # Newest first: the dropped one would have gone first.
    assert a.command("P2P_SERV_DISC_REQ %s %s" % (WLAN1, kept.hex())) != "FAIL\n"
    ref = a.command("P2P_SERV_DISC_REQ %s %s" % (WLAN1, dropped.hex()))
    assert a.command("P2P_SERV_DISC_CANCEL_REQ " + ref) == "OK\n"
    assert a.command("P2P_SERV_DISC_CANCEL_REQ " + ref) == "FAIL\n"
    ma, mb = a.mark(), b.mark()
    assert a.command("P2P_FIND type=social") == "OK\n"
    _, _, tlvs = answer_of(a.wait_event("P2P-SERV-DISC-RESP " + WLAN1, ma, timeout=90))
    assert response_tlvs(tlvs) == [(UPNP, 1, 0, b"\x10uuid:1::upnp:rootdevice")]
    assert a.command("P2P_STOP_FIND") == "OK\n"
    b.wait_event("P2P-SERV-DISC-REQ ", mb)
    b.mon.receive(time.monotonic() + 0.5)  # what else it reported before our answer came
    reqs = [e.split()[-1] for e in b.mon.events[mb:] if "P2P-SERV-DISC-REQ " in e]
    assert reqs == [kept.hex()], reqs
    assert not [l for l in sim.ok("frames") if dropped.hex() in l]


def test_independent_querier_reassembles_a_fragmented_answer(air):
    sim, start = air
    s = start("wlan0")
    # Three services of about 1900 bytes each: five fragments of at most 1400 bytes.
    keys = [bonjour_key(n) for n in (b"_ipp", b"_scanner", b"_qmr-usb")]
    values = [bytes([i]) * 1900 for i in range(3)]
    for k, v in zip(keys, values):
        assert s.command("P2P_SERVICE_ADD bonjour %s %s" % (k.hex(), v.hex())) == "OK\n"
    listen_on_channel_6(s)
    q = SdQuerier(sim, "py", PY, 2437)
    answer = q.query(WLAN0, request_tlv(BONJOUR, 0x21), token=0x42)
    assert answer.update_indic == 3
    total = sum(5 + len(k) + len(v) for k, v in zip(keys, values))
    assert len(answer.tlvs) == total
    assert [f["frag_id"] for f in answer.fragments] == list(range(5))
    assert [f["more"] for f in answer.fragments] == [True] * 4 + [False]
    assert [len(f["payload"]) for f in answer.fragments] == [1410, 1400, 1400, 1400, total - 4 * 1400]
    # Newest service first.
    assert response_tlvs(answer.tlvs) == [(BONJOUR, 0x21, 0, k + v) for k, v in reversed(list(zip(keys, values)))]

    # tshark's own dissectors reassemble the fragments of the capture to the same services.
    if shutil.which("tshark") is not None:
        pcap = os.path.join(sim.root, "run", "air.pcap")
        base = ["tshark", "-r", pcap, "-Y", "wlan.fixed.category_code == 4 && wlan.fixed.gas_fragment_id"]
        bad = subprocess.run(base[:3] + ["-Y", base[4] + " && (_ws.malformed || _ws.expert.severity >= warning)"],
                             capture_output=True, text=True, timeout=60)
        assert bad.returncode == 0 and bad.stdout.strip() == "", bad.stdout + bad.stderr
        fields = ["wlan.fixed.gas_fragment_id", "wlan.fixed.fragment.count", "wifi_p2p.anqp.service_protocol_type",
                  "wifi_p2p.anqp.service_transaction_id", "wifi_p2p.anqp.service_update_indicator"]
        r = subprocess.run(base + ["-T", "fields", "-E", "separator=|"] + sum([["-e", f] for f in fields], []),
                           capture_output=True, text=True, timeout=60)
        rows = [line.split("|") for line in r.stdout.splitlines()]
        assert [row[0] for row in rows] == ["0", "1", "2", "3", "4"], r.stdout + r.stderr
        assert rows[-1][1:] == ["5", "1,1,1", "33,33,33", "3"], rows

    # Short answers come in the initial response: ASP and UPnP are not available here,
    # and a name that is not registered is not available either.
    asp_query = bytes([1]) + b"*" + bytes([0])
    answer = q.query(WLAN0, request_tlv(ASP, 1, asp_query) + request_tlv(UPNP, 2, b"\x10ssdp:all") +
                     request_tlv(BONJOUR, 3, bonjour_key(b"_none")), token=0x43)
    assert answer.fragments == []
    assert response_tlvs(answer.tlvs) == [(ASP, 1, 1, b""), (UPNP, 2, 1, b""), (BONJOUR, 3, 2, b"")]
    ev = s.wait_event("P2P-SERV-DISC-REQ 2437 %s 67 0 " % PY)
    assert ev.split()[-1] == (request_tlv(ASP, 1, asp_query) + request_tlv(UPNP, 2, b"\x10ssdp:all") +
                              request_tlv(BONJOUR, 3, bonjour_key(b"_none"))).hex(), ev
