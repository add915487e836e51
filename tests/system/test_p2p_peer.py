"""Our supplicant (tests/tools/peer_supplicant on wlan0 or wlan1 of
tests/fixtures/radios/p2p-station.conf) against an independent Wi-Fi Direct device written
in Python from the Wi-Fi P2P standard (p2p_peer.py, on a scripted P2P device of
nlsim): group-owner negotiation in both directions with the owner decision, its failure
statuses, crossing requests and the wait for a peer that is not ready; the provision
discovery events and answers; an invitation to a persistent group we do not know. The
peer's own frames are checked once against tshark's dissector and its parser against
garbage."""
import os
import random
import re
import subprocess
import time

import pytest

import p2p_peer as pp
from nlclient import NlSim
from p2p_peer import P2pPeer, parse_frame, wps_pin_valid
from peer_station import PeerStation
from test_p2p_tshark import pcap

CONF = "p2p-station.conf"
OURS = {"wlan0": "02:00:00:00:01:00", "wlan1": "02:00:00:00:01:10"}
OUR_LISTEN = 2437  # channel 6, set on our side
PY = "02:00:00:00:cc:07"  # above both of our addresses
PY_LOW = "02:00:00:00:00:07"  # below them
PY_LISTEN = 2412
SUCCESS = re.compile(r"<3>P2P-GO-NEG-SUCCESS role=(GO|client) freq=(\d+) ht40=0 peer_dev=(\S+) peer_iface=(\S+) "
                     r"wps_method=(\S+)$")
PASSWORD_ID = {"pbc": pp.PW_PUSHBUTTON, "pin": pp.PW_REGISTRAR_SPECIFIED}  # our method word -> id we send


class Bed:
    """nlsim, our supplicant on one interface listening on channel 6, the Python peer."""

    def __init__(self):
        self.sim = NlSim(CONF)
        self.st = self.peer = None

    def start(self, ifname="wlan0", **peer_kw):
        self.st = PeerStation(self.sim.ns, self.sim.port, ifname)
        self.addr = OURS[ifname]
        for cmd in ("SET device_name qmr-" + ifname, "SET p2p_listen_reg_class 81", "SET p2p_listen_channel 6"):
            assert self.st.command(cmd) == "OK\n", cmd
        self.peer = P2pPeer(self.sim, **peer_kw)
        return self

    def ours(self, cmd, want="OK\n"):
        reply = self.st.command(cmd)
        if want is not None:
            assert reply == want, (cmd, reply)
        return reply

    def discover(self):
        """Short finds until one reported the peer (its probe response made it a known
        device). Each find ends by itself: a P2P_STOP_FIND that meets the find's listen
        still waiting for its channel leaves that listen pending in the module, and the
        P2P_LISTEN that follows is refused."""
        for _ in range(10):
            m = self.st.mark()
            self.ours("P2P_FIND 2 type=social")
            self.st.wait_event("P2P-FIND-STOPPED", m, timeout=60)
            if any("P2P-DEVICE-FOUND " + self.peer.addr in e for e in self.st.mon.events[m:]):
                return
        raise AssertionError("the peer was not found: %r" % self.st.mon.events)

    def event(self, text, start, timeout=60):
        return self.st.wait_event(text, start, timeout).strip()

    def success(self, start):
        m = SUCCESS.match(self.event("P2P-GO-NEG-SUCCESS", start))
        assert m, self.st.mon.events[start:]
        return dict(zip(("role", "freq", "peer_dev", "peer_iface", "wps_method"), m.groups()))

    def close(self):
        try:
            if self.peer:
                self.peer.close()
        finally:
            if self.st:
                self.st.stop()
            self.sim.close()
        if self.peer:
            assert not self.peer.malformed, "frames the peer could not decode: %r" % self.peer.malformed
            assert not self.peer.errors, self.peer.errors


@pytest.fixture
def bed():
    if os.geteuid() != 0:
        pytest.skip("the air between radios needs root for network namespaces")
    b = Bed()
    yield b
    b.close()


def check_request_from_us(bed, req, intent, method):
    """Our GO Negotiation Request as the Wi-Fi P2P standard lays it out."""
    assert req.freq == bed.peer.freq and req.da == bed.peer.addr and req.sa == bed.addr, req
    assert req.intent == intent and req.password_id == PASSWORD_ID[method], (req.intent, req.password_id)
    assert req.device_info["addr"] == bed.addr and req.device_info["name"].startswith("qmr-"), req.device_info
    assert req.listen_channel == (b"XX\x04", 81, 6, 2437), req.listen_channel
    assert req.country == b"XX\x04" and set(range(1, 12)) <= set(req.channels[81]), req.channels
    assert req.operating_channel is not None and req.config_timeout is not None and req.intended_addr
    assert req.capability is not None


# ---------------------------------------------------------------- negotiation we start

INITIATED = [  # id, our P2P_CONNECT words, the peer's settings, status, our role (None: by the tie-breaker)
    ("equal-intents", "wlan0", "pbc go_intent=7", {}, 0, None),
    ("equal-intents-roc-radio", "wlan1", "pbc go_intent=7", {}, 0, None),
    ("higher-intent-owns", "wlan0", "pbc go_intent=3", dict(intent=10), 0, "client"),
    ("both-intent-15", "wlan0", "pbc go_intent=15", dict(intent=15), 9, None),
    ("pin-against-push-button", "wlan0", "pin go_intent=7", {}, 10, None),
    ("no-common-channel", "wlan0", "pbc go_intent=7", dict(channels={82: [14]}, op_channel=(82, 14)), 7, None),
    # A responder that accepts although both want 15: our confirmation refuses with 2.
    ("peer-accepts-both-15", "wlan0", "pbc go_intent=15", dict(intent=15, answer_status=0), 2, None),
]


@pytest.mark.parametrize("ifname,words,settings,status,role", [c[1:] for c in INITIATED],
                         ids=[c[0] for c in INITIATED])
def test_negotiation_we_start(bed, ifname, words, settings, status, role):
    bed.start(ifname, listen_freq=PY_LISTEN, **settings)
    bed.discover()
    start = bed.st.mark()
    method = words.split()[0]
    reply = bed.ours("P2P_CONNECT %s %s" % (PY, words), want=None)
    if method == "pin":
        assert re.fullmatch(r"\d{8}", reply) and wps_pin_valid(reply.strip()), reply
    else:
        assert reply == "OK\n", reply
    intent = int(words.split("go_intent=")[1])

    # The first request the peer heard, on its listen channel, and its answer.
    neg = next(iter(wait_negotiations(bed.peer, lambda n: not n.initiator and n.done.is_set())))
    req, resp = neg.request, neg.response
    check_request_from_us(bed, req, intent, method)
    assert resp.tie_breaker == req.tie_breaker ^ 1
    peer_status = resp.status
    if status in (0, 2):
        assert peer_status == 0
    else:
        assert peer_status == status
        assert bed.event("P2P-GO-NEG-FAILURE", start) == "<3>P2P-GO-NEG-FAILURE status=%d" % status
        assert neg.confirm is None
        return
    conf = neg.confirm
    assert conf.freq == resp.freq == PY_LISTEN and conf.status == status, conf
    if status:
        assert bed.event("P2P-GO-NEG-FAILURE", start) == "<3>P2P-GO-NEG-FAILURE status=%d" % status
        return
    # Exactly one owner: with equal intents the request's tie-breaker bit names the
    # requester as owner when it is 1.
    ours = bed.success(start)
    we_go = ours["role"] == "GO"
    if role is None:
        assert we_go == (req.tie_breaker == 1), (ours, req.tie_breaker)
    else:
        assert ours["role"] == role
    assert neg.peer_is_go == (not we_go)
    assert ours["peer_dev"] == PY and ours["peer_iface"] == bed.peer.intended_addr and ours["wps_method"] == "PBC"
    if we_go:
        # The owner's confirmation names its group and the channel it runs on.
        assert conf.group_id[0] == bed.addr and conf.group_id[1].startswith(b"DIRECT-"), conf.group_id
        assert int(ours["freq"]) == conf.operating_channel[3], (ours, conf.operating_channel)
        assert conf.operating_channel[2] in resp.channels.get(conf.operating_channel[1], []), conf.operating_channel
    else:
        assert conf.group_id is None
        assert int(ours["freq"]) == resp.operating_channel[3] == PY_LISTEN


def wait_negotiations(peer, pred, timeout=60):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        found = [n for n in list(peer.negotiations) if pred(n)]
        if found:
            return found
        time.sleep(0.05)
    raise AssertionError("no such negotiation: %r" % [(n.initiator, n.status, n.request, n.response)
                                                     for n in peer.negotiations])


# ---------------------------------------------------------------- negotiation we answer

ANSWERED = [  # id, interface, our P2P_CONNECT words (auth), the peer's settings, status, our role
    ("tie-breaker-0-we-own", "wlan0", "pbc go_intent=7", dict(tie_breaker=0), 0, "GO"),
    ("tie-breaker-1-peer-owns", "wlan0", "pbc go_intent=7", dict(tie_breaker=1), 0, "client"),
    ("tie-breaker-0-roc-radio", "wlan1", "pbc go_intent=7", dict(tie_breaker=0), 0, "GO"),
    ("both-intent-15", "wlan0", "pbc go_intent=15", dict(intent=15), 9, None),
    ("push-button-against-our-pin", "wlan0", "pin go_intent=7", {}, 10, None),
    ("no-common-channel", "wlan0", "pbc go_intent=7", dict(channels={82: [14]}, op_channel=(82, 14)), 7, None),
    ("not-authorised", "wlan0", None, {}, 1, None),
]


@pytest.mark.parametrize("ifname,words,settings,status,role", [c[1:] for c in ANSWERED],
                         ids=[c[0] for c in ANSWERED])
def test_negotiation_we_answer(bed, ifname, words, settings, status, role):
    bed.start(ifname, listen_freq=PY_LISTEN, **settings)
    if words:
        bed.discover()
        reply = bed.ours("P2P_CONNECT %s %s auth" % (PY, words), want=None)
        assert reply == "OK\n" or re.fullmatch(r"\d{8}", reply), reply
    bed.ours("P2P_LISTEN 120")
    start = bed.st.mark()
    neg = bed.peer.go_neg_request(bed.addr, OUR_LISTEN)
    assert neg.request_acked
    got = neg.wait()
    resp = neg.response
    assert resp is not None and resp.sa == bed.addr and resp.freq == OUR_LISTEN, resp
    assert resp.status == status == got, (resp.status, got)
    assert resp.tie_breaker == neg.request.tie_breaker ^ 1
    assert resp.device_info["addr"] == bed.addr and resp.intended_addr and resp.channels is not None
    if status == 1:
        # Not authorised: the request is reported for the user to accept.
        line = bed.event("P2P-GO-NEG-REQUEST", start)
        assert line == "<3>P2P-GO-NEG-REQUEST %s dev_passwd_id=4 go_intent=7" % PY, line
        return
    if status:
        assert neg.confirm is None
        return
    we_go = role == "GO"
    assert resp.intent == 7 and neg.peer_is_go == (not we_go)
    assert (resp.group_id is not None) == we_go, resp.group_id
    if we_go:
        assert resp.group_id[0] == bed.addr and resp.group_id[1].startswith(b"DIRECT-"), resp.group_id
    assert neg.confirm.status == 0 and neg.confirm_acked
    ours = bed.success(start)
    assert ours["role"] == role and ours["peer_dev"] == PY and ours["peer_iface"] == bed.peer.intended_addr
    assert ours["wps_method"] == "PBC"
    if we_go:
        assert int(ours["freq"]) == resp.operating_channel[3], (ours, resp.operating_channel)
    else:
        assert int(ours["freq"]) == neg.confirm.operating_channel[3] == PY_LISTEN
        # The peer never starts its group: our client, on the group interface its radio
        # gives it, looks for it by scan after scan (the listen that authorised the peer
        # ended with the negotiation and holds back none of them) until the formation
        # fails.
        bed.event("P2P-GROUP-FORMATION-FAILURE", start)
        group = "p2p-%s-0" % ifname
        scans = [l for l in bed.sim.ok("scans") if " trigger %s " % group in l]
        assert len(scans) >= 3, bed.sim.ok("scans")


# ---------------------------------------------------------------- crossing requests

@pytest.mark.parametrize("py_addr", [PY, PY_LOW], ids=["peer-address-higher", "peer-address-lower"])
def test_crossing_requests_only_the_lower_address_stays_silent(bed, py_addr):
    """Both send a request: the device whose peer has the higher address does not answer,
    the other answers, and one negotiation completes."""
    bed.start("wlan0", addr=py_addr, listen_freq=PY_LISTEN)
    bed.discover()
    bed.peer.cross = True  # on hearing our request it sends its own at once
    start = bed.st.mark()
    bed.ours("P2P_CONNECT %s pbc go_intent=7" % py_addr)
    ours = bed.success(start)
    negs = wait_negotiations(bed.peer, lambda n: n.done.is_set() and n.status == 0)
    assert len(negs) == 1, negs
    done = negs[0]
    # The requests crossed: the peer's own went out after ours and we heard it.
    started = [n for n in bed.peer.negotiations if n.initiator]
    assert len(started) == 1 and started[0].request_acked, started
    answered_by_us = bed.peer.action_frames(pp.GO_NEG_RESP)
    if py_addr == PY:
        # Our peer has the higher address: we stay silent, the peer answers ours.
        assert not done.initiator and not answered_by_us, answered_by_us
        assert not bed.peer.silenced
    else:
        # The peer's peer (we) has the higher address: the peer stays silent, we answer.
        assert done.initiator and len(answered_by_us) == 1 and answered_by_us[0].token == done.token
        assert {f.sa for f in bed.peer.silenced} == {bed.addr}
    assert (ours["role"] == "GO") == (not done.peer_is_go)


# ---------------------------------------------------------------- a peer that is not ready

@pytest.mark.parametrize("ready", [True, False], ids=["peer-gets-ready", "peer-never-ready"])
def test_peer_not_ready_is_waited_for(bed, ready):
    """The peer answers status 1 (information currently unavailable): we wait, listening,
    and negotiate when it sends its own request; without one we give up after 120 s."""
    bed.start("wlan0", listen_freq=PY_LISTEN, answer_status=pp.INFO_UNAVAILABLE)
    bed.discover()
    start = bed.st.mark()
    bed.ours("P2P_CONNECT %s pbc go_intent=7" % PY)
    first = wait_negotiations(bed.peer, lambda n: not n.initiator and n.done.is_set())[0]
    assert first.status == pp.INFO_UNAVAILABLE and first.response_acked
    flags = bed.ours("P2P_PEER " + PY, want=None)
    assert "[NOT_YET_READY]" in flags, flags
    assert not any("P2P-GO-NEG-FAILURE" in e for e in bed.st.mon.events[start:])
    if ready:
        bed.peer.answer_status = None
        neg = bed.peer.go_neg_request(bed.addr, OUR_LISTEN)
        assert neg.wait() == 0 and neg.response.freq == OUR_LISTEN
        ours = bed.success(start)
        assert (ours["role"] == "GO") == (not neg.peer_is_go)
    else:
        bed.st.advance_clock(121)
        assert bed.event("P2P-GO-NEG-FAILURE", start) == "<3>P2P-GO-NEG-FAILURE status=-1"


# ---------------------------------------------------------------- provision discovery

PD_CASES = [  # config methods the peer asks for, our event, the methods our answer echoes
    (pp.LABEL, None, 0),  # none we offer: answered with 0, no event (first: events are ordered)
    (pp.DISPLAY, "P2P-PROV-DISC-SHOW-PIN", pp.DISPLAY),
    (pp.KEYPAD, "P2P-PROV-DISC-ENTER-PIN", pp.KEYPAD),
    (pp.PUSHBUTTON, "P2P-PROV-DISC-PBC-REQ", pp.PUSHBUTTON),
]


def test_provision_discovery_requests_raise_events_and_are_answered(bed):
    bed.start("wlan0", listen_freq=PY_LISTEN)
    bed.ours("P2P_LISTEN 120")
    start = bed.st.mark()
    # The supported methods are checked apart (below).
    details = re.compile(r" p2p_dev_addr=%s pri_dev_type=10-0050F204-5 name='py-direct' config_methods=0x[0-9a-f]+ "
                         r"dev_capab=0x25 group_capab=0x0$" % PY)
    for methods, event, echoed in PD_CASES:
        resp = bed.peer.prov_disc(bed.addr, OUR_LISTEN, methods)
        assert resp.freq == OUR_LISTEN and resp.sa == bed.addr and resp.config_methods == echoed, (methods, resp)
        if event is None:
            continue
        line = bed.event(event, start)
        if event == "P2P-PROV-DISC-SHOW-PIN":
            m = re.fullmatch(r"<3>P2P-PROV-DISC-SHOW-PIN %s (\d{8})(.*)" % PY, line)
            assert m and wps_pin_valid(m.group(1)) and details.match(m.group(2)), line
        else:
            assert line.startswith("<3>%s %s " % (event, PY)) and details.match(line[len(event) + 21:]), line
    # The request for a method we do not offer raised nothing: the first event is the display's.
    provs = [e for e in bed.st.mon.events[start:] if "P2P-PROV-DISC" in e]
    assert len(provs) == 3 and "SHOW-PIN" in provs[0], provs


def test_provision_discovery_request_keeps_the_advertised_config_methods(bed):
    """A device first heard through its provision discovery request is listed and reported
    with the methods its Device Info advertises, not with the one it asks for."""
    bed.start("wlan0", listen_freq=PY_LISTEN)
    bed.ours("P2P_LISTEN 120")
    start = bed.st.mark()
    resp = bed.peer.prov_disc(bed.addr, OUR_LISTEN, pp.PUSHBUTTON)
    assert resp.config_methods == pp.PUSHBUTTON
    assert "config_methods=0x188" in bed.event("P2P-PROV-DISC-PBC-REQ", start)
    assert "config_methods=0x188\n" in bed.ours("P2P_PEER " + PY, want=None)


# ---------------------------------------------------------------- invitation

def test_invitation_to_unknown_persistent_group_is_refused(bed):
    """Without persistent reconnection the invitation waits for the user (status 1, an
    event); with it, a persistent group we never stored is unknown (status 8)."""
    bed.start("wlan0", listen_freq=PY_LISTEN)
    bed.ours("P2P_LISTEN 120")
    start = bed.st.mark()
    resp = bed.peer.invite(bed.addr, OUR_LISTEN, persistent=True, group_id=(PY, b"DIRECT-zz-unknown"))
    assert resp.status == pp.INFO_UNAVAILABLE and resp.freq == OUR_LISTEN, resp
    line = bed.event("P2P-INVITATION-RECEIVED", start)
    assert line == "<3>P2P-INVITATION-RECEIVED sa=%s go_dev_addr=%s unknown-network" % (PY, PY), line

    bed.ours("SET persistent_reconnect 1")
    resp = bed.peer.invite(bed.addr, OUR_LISTEN, persistent=True, group_id=(PY, b"DIRECT-zz-unknown"))
    assert resp.status == pp.UNKNOWN_GROUP and resp.freq == OUR_LISTEN, resp
    assert resp.channels is None and resp.group_bssid is None, resp  # a refusal names no channels


# ---------------------------------------------------------------- the peer itself

def peer_frames():
    """Every kind of frame the peer sends, from two peers on nlsim's air: a negotiation
    between them (request, response, confirmation), a provision discovery and an
    invitation request, and a probe response with the peer's elements."""
    sim = NlSim(CONF)
    a = b = None
    try:
        a = P2pPeer(sim, "a", PY, PY_LISTEN, intent=7, tie_breaker=1)
        b = P2pPeer(sim, "b", PY_LOW, OUR_LISTEN, intent=7)
        neg = a.go_neg_request(PY_LOW, OUR_LISTEN)
        assert neg.wait(10) == 0 and neg.peer_is_go and b.negotiations[-1].wait(10) == 0
        for send in (lambda: a.prov_disc(PY_LOW, OUR_LISTEN, pp.DISPLAY, timeout=0.1),
                     lambda: a.invite(PY_LOW, OUR_LISTEN, group_bssid=PY, timeout=0.1)):
            with pytest.raises(AssertionError):  # b answers neither
                send()
        since = b.mark()
        sim.ok("p2p probe b freq=%d ies=%s" % (OUR_LISTEN, pp.vendor_elements(pp.P2P_OUI, pp.attr(2, b"\x21\x00"))
                                                 .hex()))
        presp = b.wait_frame(lambda f: f.fc == 0x50 and f.sa == PY, since)
        frames = [f.raw for f, _ in a.sent + b.sent] + [presp.raw]
    finally:
        for p in (a, b):
            if p:
                p.close()
        sim.close()
    return frames


def test_peer_frames_decode_in_tshark_as_built(tmp_path):
    if subprocess.run(["which", "tshark"], capture_output=True).returncode != 0:
        pytest.skip("tshark not installed")
    if os.geteuid() != 0:
        pytest.skip("nlsim runs in a network namespace")
    frames = peer_frames()
    path = tmp_path / "peer.pcap"
    path.write_bytes(pcap(frames))
    bad = subprocess.run(["tshark", "-r", str(path), "-Y", "_ws.malformed || _ws.expert.severity >= warning"],
                         capture_output=True, text=True, timeout=60)
    assert bad.returncode == 0 and bad.stdout.strip() == "", bad.stdout + bad.stderr
    fields = ["wifi_p2p.go_intent", "wifi_p2p.go_intent_tie_breaker",
              "wifi_p2p.status", "wifi_p2p.channel_list.operating_class", "wifi_p2p.operating_channel.channel_number",
              "wifi_p2p.p2p_group_id.ssid", "wifi_p2p.dev_info.dev_name", "wifi_p2p.dev_info.p2p_dev_addr",
              "wifi_p2p.intended_interface_addr", "wps.device_password_id", "wps.config_methods",
              "wifi_p2p.invitation_flags.type", "wifi_p2p.p2p_group_bssid", "wps.device_name", "wlan.ssid"]
    cmd = ["tshark", "-r", str(path), "-T", "fields", "-E", "separator=|", "-E", "aggregator=,"]
    for f in fields:
        cmd += ["-e", f]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    rows = [dict(zip(fields, line.split("|"))) for line in r.stdout.splitlines()]
    assert len(rows) == len(frames) == 6, rows
    req, conf, prov, inv, resp, presp = rows  # a's four frames, then b's response and probe answer
    assert req["wifi_p2p.go_intent"] == "7" and req["wifi_p2p.go_intent_tie_breaker"] == "1", req
    assert int(req["wps.device_password_id"], 0) == 4 and req["wifi_p2p.dev_info.dev_name"] == "py-direct"
    assert req["wifi_p2p.dev_info.p2p_dev_addr"] == PY and req["wifi_p2p.channel_list.operating_class"] == "81"
    assert req["wifi_p2p.intended_interface_addr"] == "06:00:00:00:cc:07", req
    assert resp["wifi_p2p.status"] == "0" and resp["wifi_p2p.go_intent_tie_breaker"] == "0", resp
    assert conf["wifi_p2p.status"] == "0" and conf["wifi_p2p.p2p_group_id.ssid"] == "DIRECT-Py-direct", conf
    assert conf["wifi_p2p.operating_channel.channel_number"] == "1", conf
    assert int(prov["wps.config_methods"], 0) == pp.DISPLAY, prov
    assert int(inv["wifi_p2p.invitation_flags.type"], 0) == 1 and inv["wifi_p2p.p2p_group_bssid"] == PY, inv
    assert presp["wps.device_name"] == "py-direct" and presp["wifi_p2p.dev_info.p2p_dev_addr"] == PY, presp


def test_peer_parser_refuses_cut_and_garbled_frames_with_frame_error():
    """The peer's decoder meets every truncation and random byte flips of a real frame with
    a FrameError or a result, never another exception."""
    frame = build_request_offline()
    assert parse_frame(frame).intent == 7
    rng = random.Random(7)
    cases = [frame[:n] for n in range(len(frame))]
    for _ in range(3000):
        b = bytearray(frame)
        for _ in range(rng.randint(1, 6)):
            b[rng.randrange(len(b))] = rng.randrange(256)
        cases.append(bytes(b))
    cases += [bytes(rng.randrange(256) for _ in range(rng.randint(0, 300))) for _ in range(1000)]
    for c in cases:
        try:
            parse_frame(c)
        except pp.FrameError:
            pass


def build_request_offline():
    """A GO Negotiation Request built with the module's builders alone."""
    attrs = pp.attr(pp.A_CAPABILITY, b"\x25\x00") + pp.attr(pp.A_GO_INTENT, bytes([7 << 1])) + \
        pp.attr(pp.A_CONFIG_TIMEOUT, bytes([100, 20])) + pp.channel_attr(pp.A_LISTEN_CHANNEL, b"XX\x04", 81, 1) + \
        pp.attr(pp.A_INTENDED_ADDR, pp.mac(PY)) + \
        pp.attr(pp.A_CHANNEL_LIST, b"XX\x04" + pp.channel_entries({81: list(range(1, 12)), 115: [36, 40]})) + \
        pp.device_info_attr(PY, 0x188, bytes(8), [bytes(8)], b"py") + \
        pp.channel_attr(pp.A_OPERATING_CHANNEL, b"XX\x04", 81, 1)
    return pp.public_action(OURS["wlan0"], PY, OURS["wlan0"], pp.GO_NEG_REQ, 1,
                            pp.vendor_elements(pp.P2P_OUI, attrs) +
                            pp.wps_element(pp.wps_attr(pp.W_DEVICE_PASSWORD_ID, b"\x00\x04")))
