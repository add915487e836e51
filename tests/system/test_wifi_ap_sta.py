"""Stations joining the supplicant's open access point on nlsim's air. The peer is an
independent station written here from IEEE 802.11 (frames built with struct): it speaks
through one of nlsim's scripted stations (`air sta frame`, what it hears in `air news`),
authenticates (open system), associates, passes data between its TAP and the AP's, and
leaves. The AP reports "AP-STA-CONNECTED"/"AP-STA-DISCONNECTED", lists its stations with
STA-FIRST, STA and STA-NEXT, polls an idle station and sends away one that does not
answer, and refuses malformed or out-of-order frames without harm."""
import re
import struct
import subprocess
import time

from test_wifi_ap import AP_ADDR, SSID, wait_until
from wifi_air import (EXT_RATES, FC_ACTION, FC_ASSOC_REQ, FC_AUTH, FC_DEAUTH, FC_DISASSOC, FC_REASSOC_REQ,
                      FC_RETRY, RATES, PyStation, Taps, air, elem, mac, news_mark)
from wifi_air import ap_host  # noqa: F401 (the fixture of the tests below)


def sta_list(h):
    """The station texts walked with STA-FIRST and STA-NEXT until the empty reply."""
    out = []
    text = h.ctrl.request("STA-FIRST")
    while text:
        out.append(text)
        assert len(out) < 10, out
        text = h.ctrl.request("STA-NEXT " + text.split("\n", 1)[0])
    return out


def test_station_joins_the_open_ap_by_frames_passes_data_is_listed_and_leaves(ap_host):
    h = ap_host
    h.start_ap()
    peer = PyStation(h, "peer", "02:00:00:00:bb:01", tap="peertap")

    # Open system authentication: algorithm 0, transaction 2, success.
    assert peer.authenticate() == (0, 2, 0)
    start = len(h.mon.events)
    capab, status, aid, elems = peer.associate()
    assert status == 0 and aid & 0xC000 == 0xC000 and aid & 0x3FFF == 1, (status, hex(aid))
    assert capab & 0x0001 and not capab & 0x0010, hex(capab)  # ESS, no privacy
    assert elems[1] == [RATES] and elems[50] == [EXT_RATES], elems
    h.mon.wait_event_after("AP-STA-CONNECTED 02:00:00:00:bb:01", start, 30)
    wait_until(lambda: any(l.startswith("sta peer ") and "joined=1" in l for l in air(h, "state")), "joined")

    # Data passes both ways between the station's TAP and the AP's wlan0.
    taps = Taps(h.net, "wlan0", "peertap")
    try:
        assert taps.crosses(taps.sta, taps.ap, AP_ADDR, peer.addr, b"up")
        assert taps.crosses(taps.ap, taps.sta, peer.addr, AP_ADDR, b"dn")
    finally:
        taps.close()

    # A second station; the list walks both, newest first.
    other = PyStation(h, "other", "02:00:00:00:bb:02")
    assert other.join() == 2
    texts = sta_list(h)
    assert [t.split("\n", 1)[0] for t in texts] == [other.addr, peer.addr], texts
    text = h.ctrl.request("STA " + peer.addr)
    assert text.split("rx_packets=")[0] == texts[1].split("rx_packets=")[0]
    # Short preamble from its capability; "maybe WPS": the AP runs WPS and the station
    # sent no WPS element.
    assert text.startswith(peer.addr + "\nflags=[AUTH][ASSOC][AUTHORIZED][SHORT_PREAMBLE][MAYBE_WPS]\naid=1\n"
                           "capability=0x421\n"
                           "listen_interval=10\nsupported_rates=82 84 8b 96 0c 12 18 24 30 48 60 6c\n"
                           "timeout_next=NULLFUNC POLL\n"), text
    assert re.search(r"\nrx_packets=\d+\ntx_packets=\d+\nrx_bytes=\d+\ntx_bytes=\d+\ninactive_msec=\d+\n", text), text
    assert re.search(r"\nconnected_time=\d+\n$", text), text
    for cmd in ("STA " + peer.addr + " more", "STA 02:00:00:00:bb:09", "STA nonsense", "STA-NEXT 02:00:00:00:bb:09",
                "STA-NEXT nonsense"):
        assert h.ctrl.request(cmd) == "FAIL\n", cmd

    # The station leaves with a deauthentication.
    start = len(h.mon.events)
    peer.deauthenticate()
    h.mon.wait_event_after("AP-STA-DISCONNECTED 02:00:00:00:bb:01", start, 30)
    assert h.ctrl.request("STA " + peer.addr) == "FAIL\n"
    assert [t.split("\n", 1)[0] for t in sta_list(h)] == [other.addr]


def test_a_scan_while_the_ap_runs_keeps_it_and_its_stations(ap_host):
    h = ap_host
    h.start_ap()
    peer = PyStation(h, "peer", "02:00:00:00:bb:01")
    peer.join()
    start = len(h.mon.events)
    assert h.ctrl.request("SCAN") == "OK\n"
    h.mon.wait_event_after("CTRL-EVENT-SCAN-RESULTS", start, 60)
    # The scan's end is no reason to start the AP again.
    assert h.ctrl.request("STA-FIRST").startswith(peer.addr + "\nflags=[AUTH][ASSOC][AUTHORIZED]")
    assert not any("AP-DISABLED" in e or "AP-STA-DISCONNECTED" in e for e in h.mon.events[start:]), \
        h.mon.events[start:]


def test_an_ap_started_by_the_results_of_a_running_scan_leaves_no_scan_behind(ap_host):
    h = ap_host
    # The start-up's station scans end: DISCONNECT drops the pending request, and a scan
    # still on the air ends on its own.
    assert h.ctrl.request("DISCONNECT") == "OK\n"
    wait_until(lambda: h.ctrl.request("RADIO_WORK show") == "", "the start-up's scan over")
    # Scans last long enough for the selection to come while one runs.
    air(h, "set", "phy0", "scan-ms=3000")
    nid = h.add_ap()
    start = len(h.mon.events)
    assert h.ctrl.request("SCAN") == "OK\n"
    wait_until(lambda: h.ctrl.request("RADIO_WORK show").startswith("scan@wlan0:0:1:"), "the scan on the air")
    # The scan is busy, so the selection's request comes back every second until the
    # scan's results start the AP.
    assert h.ctrl.request("SELECT_NETWORK " + nid) == "OK\n"
    h.mon.wait_event_after("AP-ENABLED ", start, 60)
    # What came back was a station's request: once the AP runs it is gone, and no scan
    # follows on its own. (Time for one to come: the request came back a second apart.)
    time.sleep(2)
    assert h.ctrl.request("RADIO_WORK show") == ""
    air(h, "set", "phy0", "scan-ms=150")
    start = len(h.mon.events)
    assert h.ctrl.request("SCAN") == "OK\n"
    h.mon.wait_event_after("CTRL-EVENT-SCAN-RESULTS", start, 60)
    assert not any("AP-DISABLED" in e for e in h.mon.events[start:]), h.mon.events[start:]


def test_hidden_ssid_is_joined_only_by_its_name(ap_host):
    h = ap_host
    h.start_ap(("ignore_broadcast_ssid", "1"))
    peer = PyStation(h, "peer", "02:00:00:00:bb:01")
    assert peer.authenticate() == (0, 2, 0)
    start = len(h.mon.events)
    for ssid in (b"", b"qmr-a", b"other"):
        assert peer.associate(ssid=ssid)[1] == 1, ssid
    assert peer.associate()[1] == 0
    h.mon.wait_event_after("AP-STA-CONNECTED 02:00:00:00:bb:01", start, 30)
    assert not any("AP-STA-CONNECTED" in e for e in h.mon.events[start:-1]), h.mon.events[start:]


def test_idle_station_is_polled_and_one_that_does_not_answer_is_sent_away(ap_host):
    h = ap_host
    h.start_ap(("ap_max_inactivity", "10"))
    near = PyStation(h, "near", "02:00:00:00:bb:01")
    gone = PyStation(h, "gone", "02:00:00:00:bb:02")
    start = len(h.mon.events)
    near.join()
    gone.join()
    h.mon.wait_event_after("AP-STA-CONNECTED " + gone.addr, start, 30)
    # Both have been silent for long; one of them went out of range without a word.
    air(h, "idle", "wlan0", near.addr, "300")
    air(h, "idle", "wlan0", gone.addr, "300")
    air(h, "sta", "del", "gone")
    # The station in range acknowledges the poll and stays; the other is disassociated
    # for inactivity (reason 4) and then forgotten.
    h.mon.wait_event_after("AP-STA-POLL-OK " + near.addr, start, 60)
    h.mon.wait_event_after("AP-STA-DISCONNECTED " + gone.addr, start, 60)
    wait_until(lambda: h.ctrl.request("STA " + gone.addr) == "FAIL\n", "the silent station removed")
    assert not any("AP-STA-DISCONNECTED " + near.addr in e for e in h.mon.events[start:]), h.mon.events[start:]
    assert "[AUTHORIZED]" in h.ctrl.request("STA " + near.addr)


class Heard:
    """The frames the scripted stations hear, beacons aside, gathered as they come: the
    news keeps only its last 2000 lines, and each station hearing a beacon adds one."""

    def __init__(self, h):
        self.h, self.next, self.frames = h, news_mark(h), {}

    def poll(self):
        """{station name: [frames heard so far]}."""
        lines = air(self.h, "news", "since=%d" % self.next)
        for line in lines:
            m = re.search(r" sta-heard sta=(\S+) mac=\S+ freq=\d+ frame=([0-9a-f]+)", line)
            if m and not m.group(2).startswith("80"):
                self.frames.setdefault(m.group(1), []).append(bytes.fromhex(m.group(2)))
        if lines:
            self.next = int(lines[-1].split()[0]) + 1
        return self.frames


def listed(h):
    """The addresses of the AP's station list; None when the station a walk stood on
    went away meanwhile."""
    out = set()
    text = h.ctrl.request("STA-FIRST")
    while text:
        if text == "FAIL\n":
            return None
        addr = text.split("\n", 1)[0]
        assert addr not in out, addr
        out.add(addr)
        text = h.ctrl.request("STA-NEXT " + addr)
    return out


def test_burst_of_authentications_neither_fills_the_table_nor_stays_and_a_new_station_joins(ap_host):
    h = ap_host
    h.start_ap()
    keeper = PyStation(h, "keeper", "02:00:00:00:bb:01")
    start = len(h.mon.events)
    keeper.join()
    h.mon.wait_event_after("AP-STA-CONNECTED " + keeper.addr, start, 30)

    # 130 open-system authentications from new addresses, more than the table's 128
    # places: each is accepted, the oldest unassociated records making room. nlsim keeps
    # 64 scripted stations, so the burst goes out in waves, each wave's stations deleted
    # once answered but for those whose fate is checked below.
    kept = {"b0", "b1", "b2", "b129"}
    heard = Heard(h)
    for wave in (range(0, 50), range(50, 100), range(100, 130)):
        stations = [PyStation(h, "b%d" % i, "02:00:00:01:00:%02x" % i) for i in wave]
        for sta in stations:
            sta.send(sta.header(FC_AUTH) + struct.pack("<HHH", 0, 1, 0))
            heard.poll()

        def answered():
            got = heard.poll()
            return all(any(f[0] == 0xB0 for f in got.get(t.name, [])) for t in stations)

        wait_until(answered, "the answers to the burst", 60)
        for sta in stations:
            if sta.name not in kept:
                air(h, "sta", "del", sta.name)
    answers = {name: [struct.unpack_from("<HHH", f, 24) for f in frames if f[0] == 0xB0]
               for name, frames in heard.poll().items()}
    assert len(answers) == 130 and {k: v for k, v in answers.items() if v != [(0, 2, 0)]} == {}

    def deauth_reasons(name):
        return [struct.unpack_from("<H", f, 24)[0] for f in heard.poll().get(name, []) if f[0] == 0xC0]

    # A new station joins at once; the associated station was never touched.
    start = len(h.mon.events)
    late = PyStation(h, "late", "02:00:00:00:bb:02")
    assert late.join() == 2
    h.mon.wait_event_after("AP-STA-CONNECTED " + late.addr, start, 30)
    assert h.ctrl.request("STA " + keeper.addr).startswith(keeper.addr + "\nflags=[AUTH][ASSOC][AUTHORIZED]")

    # The burst's records go within seconds, each with a deauthentication (reason 2);
    # the two associated stations stay.
    def only_the_associated_left():
        heard.poll()
        return listed(h) == {keeper.addr, late.addr}

    wait_until(only_the_associated_left, "the burst's records gone", 30)
    for name in sorted(kept):
        assert deauth_reasons(name) == [2], name
    assert not any("AP-STA-DISCONNECTED" in e for e in h.mon.events[start:]), h.mon.events[start:]


def mgmt_frame(fc, sa, da=AP_ADDR, bssid=AP_ADDR, seq=0x7F0):
    return struct.pack("<HH6s6s6sH", fc, 0, mac(da), mac(sa), mac(bssid), seq)


PEER = "02:00:00:00:bb:01"


# (what, frame for the authenticated station PEER, predicate over the frames it heard
# before the marker's answer)
def _status(fc, status):
    return lambda got: [(f[0], struct.unpack_from("<H", f, 26 if fc == 0x10 else 28)[0]) for f in got] == [(fc, status)]


def _nothing(got):
    return got == []


BAD_FRAMES = [
    ("authentication with transaction 3 for open system",
     mgmt_frame(FC_AUTH, PEER) + struct.pack("<HHH", 0, 3, 0), _status(0xB0, 14)),
    ("shared key answer without a challenge and unprotected",
     mgmt_frame(FC_AUTH, PEER) + struct.pack("<HHH", 1, 3, 0), _status(0xB0, 15)),
    ("unknown authentication algorithm",
     mgmt_frame(FC_AUTH, PEER) + struct.pack("<HHH", 7, 1, 0), _status(0xB0, 13)),
    ("authentication cut short", mgmt_frame(FC_AUTH, PEER) + b"\x00\x00\x01", _nothing),
    ("association request cut short", mgmt_frame(FC_ASSOC_REQ, PEER) + b"\x21\x04\x0a", _nothing),
    ("reassociation request cut short", mgmt_frame(FC_REASSOC_REQ, PEER) + bytes(9), _nothing),
    ("association with an element running past the end",
     mgmt_frame(FC_ASSOC_REQ, PEER) + struct.pack("<HH", 0x421, 10) + elem(0, SSID.encode()) + b"\x01\x08\x82",
     _status(0x10, 1)),
    ("association without supported rates",
     mgmt_frame(FC_ASSOC_REQ, PEER) + struct.pack("<HH", 0x421, 10) + elem(0, SSID.encode()), _status(0x10, 1)),
    ("association with 33 rates",
     mgmt_frame(FC_ASSOC_REQ, PEER) + struct.pack("<HH", 0x421, 10) + elem(0, SSID.encode()) + elem(1, RATES) +
     elem(50, bytes([0x6C]) * 25), _status(0x10, 1)),
    ("association without an SSID",
     mgmt_frame(FC_ASSOC_REQ, PEER) + struct.pack("<HH", 0x421, 10) + elem(1, RATES), _status(0x10, 1)),
    ("association for another SSID",
     mgmt_frame(FC_ASSOC_REQ, PEER) + struct.pack("<HH", 0x421, 10) + elem(0, b"lab") + elem(1, RATES),
     _status(0x10, 1)),
    ("action frame with no body", mgmt_frame(FC_ACTION, PEER), _nothing),
    ("action frame from a station that is not associated", mgmt_frame(FC_ACTION, PEER) + b"\x42\x01", _nothing),
    ("deauthentication cut short", mgmt_frame(FC_DEAUTH, PEER) + b"\x03", _nothing),
    ("disassociation cut short", mgmt_frame(FC_DISASSOC, PEER) + b"\x03", _nothing),
    ("authentication to another BSSID",
     mgmt_frame(FC_AUTH, PEER, bssid="02:00:00:00:cc:01") + struct.pack("<HHH", 0, 1, 0), _nothing),
    ("authentication to another destination",
     mgmt_frame(FC_AUTH, PEER, da="02:00:00:00:cc:01") + struct.pack("<HHH", 0, 1, 0), _nothing),
    ("unknown subtype", mgmt_frame(0x00F0, PEER) + bytes(8), _nothing),
    ("beacon to the AP", mgmt_frame(0x0080, PEER) + bytes(12) + elem(0, b"x"), _nothing),
]


def test_malformed_and_out_of_order_frames_are_refused_without_harm(ap_host):
    h = ap_host
    h.bad_frames = True
    h.start_ap()
    stranger = PyStation(h, "stranger", "02:00:00:00:bb:05")
    # Associating or leaving before authenticating: a deauthentication (reason 6), or
    # nothing for a deauthentication.
    got = stranger.answers_to(stranger.assoc_request())
    assert [(f[0], struct.unpack_from("<H", f, 24)[0]) for f in got] == [(0xC0, 6)], got
    assert stranger.answers_to(stranger.header(FC_DEAUTH) + b"\x03\x00") == []

    peer = PyStation(h, "peer", PEER)
    assert peer.authenticate() == (0, 2, 0)
    for what, frame, check in BAD_FRAMES:
        got = peer.answers_to(frame)
        assert check(got), (what, [f.hex() for f in got])

    # A retransmitted association request (retry bit, same sequence control) is not
    # answered again.
    req = peer.assoc_request()
    assert struct.unpack_from("<HHH", peer.exchange(req, 0x10), 24)[1] == 0
    retry = struct.pack("<H", struct.unpack_from("<H", req)[0] | FC_RETRY) + req[2:]
    assert peer.answers_to(retry) == []

    # Action frames the AP has no use for (WNM, a vendor's with no one to take it) from
    # an associated station come back with the category's error bit set.
    for body, bounced in ((b"\x0a\x07\x01", b"\x8a\x07\x01"), (b"\x7f\x00\x11\x22\x01", b"\xff\x00\x11\x22\x01")):
        got = peer.answers_to(peer.header(FC_ACTION) + body)
        assert [f[24:] for f in got] == [bounced] and got[0][4:10] == mac(PEER), got

    # The AP is unharmed: a station still joins and is listed.
    start = len(h.mon.events)
    late = PyStation(h, "late", "02:00:00:00:bb:06")
    assert late.join() >= 1
    h.mon.wait_event_after("AP-STA-CONNECTED " + late.addr, start, 30)
    assert h.ctrl.request("STA " + late.addr).startswith(late.addr + "\nflags=[AUTH][ASSOC][AUTHORIZED]")


def test_tshark_dissects_every_beacon_and_probe_response_of_the_ap(ap_host):
    h = ap_host
    h.start_ap()
    # The second radio's scan hears the beacons.
    h.net.run_device("ip", "link", "set", "wlan1", "up")
    wait_until(lambda: h.scan_second_radio().get(AP_ADDR), "the AP in wlan1's scan")
    peer = PyStation(h, "peer", "02:00:00:00:bb:01")
    since = peer.news_mark()
    air(h, "sta", "probe", "peer", "ssid=" + SSID)
    wait_until(lambda: any(f[0] == 0x50 for f in peer.heard(since)), "the probe response")
    peer.join()
    path = h.root.file("/run/air.pcap")

    def fields(filt):
        r = subprocess.run(["tshark", "-r", path, "-Y", filt, "-T", "fields", "-e", "wlan.fc.type_subtype"],
                           capture_output=True, text=True, timeout=120)
        assert r.returncode == 0, r.stderr
        return r.stdout.split()

    from_ap = "wlan.sa == %s" % AP_ADDR
    wait_until(lambda: fields(from_ap + " && wlan.fc.type_subtype == 8"), "a beacon in the capture")
    kinds = {int(t, 0) for t in fields(from_ap)}
    assert {0x05, 0x08, 0x0B, 0x01} <= kinds, kinds
    assert fields(from_ap + " && _ws.malformed") == []
    assert fields("(wlan.fc.type_subtype == 5 || wlan.fc.type_subtype == 8) && _ws.malformed") == []


def test_our_own_station_joins_the_open_ap(ap_host):
    """A second instance of our supplicant on the second radio as the station."""
    from peer_station import PeerStation
    h = ap_host
    h.start_ap()
    port = next(l for l in air(h, "state") if l.startswith("port ")).split()[1]
    peer = PeerStation(h.net.device, port)
    try:
        nid = peer.command("ADD_NETWORK").strip()
        assert nid.isdigit(), nid
        for key, value in (("ssid", '"%s"' % SSID), ("key_mgmt", "NONE")):
            assert peer.command("SET_NETWORK %s %s %s" % (nid, key, value)) == "OK\n", key
        start, ap_start = peer.mark(), len(h.mon.events)
        assert peer.command("SELECT_NETWORK " + nid) == "OK\n"
        event = peer.wait_event("CTRL-EVENT-CONNECTED", start)
        assert AP_ADDR in event, (event, peer.log()[-3000:])
        sta = "02:00:00:00:01:10"  # wlan1
        h.mon.wait_event_after("AP-STA-CONNECTED " + sta, ap_start, 30)
        assert h.ctrl.request("STA " + sta).startswith(sta + "\nflags=[AUTH][ASSOC][AUTHORIZED]")
        st = peer.status()
        assert st.get("wpa_state") == "COMPLETED" and st.get("bssid") == AP_ADDR, st
        # The station leaves: the AP sees it go.
        ap_start = len(h.mon.events)
        assert peer.command("DISCONNECT") == "OK\n"
        h.mon.wait_event_after("AP-STA-DISCONNECTED " + sta, ap_start, 30)
    finally:
        peer.stop()
