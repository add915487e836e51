"""WMM admission control end to end: qmr on the Wi-Fi product joins a scripted AP whose
association response carries a WMM parameter element with admission control mandatory
for video; the test plays the AP's side of the traffic-stream exchange, reading the
station's ADDTS requests from nlsim's news and answering with action frames built here
from the WMM layout (TSPEC element, ADDTS response, DELTS), and nlsim's news shows the
streams the driver was asked to set up."""
import struct
import time

from test_wifi_join import AP, CONNECTED, news, station  # noqa: F401 (fixture)

OPEN = " wifi = on\n wifi_mode = infra\n wifi_name = lab\n wifi_encrypt = none\n"

# The WMM parameter element: OUI 00:50:F2, type 2, subtype 1, version 1, QoS info,
# reserved, then per access category (BE, BK, VI, VO) ACI/AIFSN with the ACM bit 0x10,
# ECWmin/ECWmax and the TXOP limit. Video requires admission control.
WMM_PARAMS = bytes([0xdd, 24, 0x00, 0x50, 0xf2, 2, 1, 1, 0, 0,
                    0x03, 0xa4, 0, 0,
                    0x27, 0xa4, 0, 0,
                    0x52, 0x43, 94, 0,
                    0x62, 0x32, 47, 0]).hex()

ADDTS_REQ, ADDTS_RESP, DELTS = 0, 1, 2


def parse_tspec(e):
    """The fields of a WMM TSPEC element (id and length included)."""
    assert len(e) == 63 and e[0] == 0xdd and e[1] == 61 and e[2:8] == bytes([0, 0x50, 0xf2, 2, 2, 1]), e.hex()
    (nominal, max_msdu, min_si, max_si, inactivity, suspension, start, min_rate, mean_rate, peak, burst,
     delay, min_phy, sba, medium) = struct.unpack("<HHIIIIIIIIIIIHH", e[11:63])
    info = e[8] | e[9] << 8 | e[10] << 16  # TS Info, bit 0 first
    return {"policy": (info >> 7) & 3, "tsid": (info >> 1) & 0x0f, "dir": (info >> 5) & 3,
            "up": (info >> 11) & 7, "apsd": (info >> 10) & 1, "nominal": nominal, "zeros": (max_msdu, min_si, max_si,
            inactivity, suspension, start, min_rate, peak, burst, delay), "mean": mean_rate, "min_phy": min_phy,
            "sba": sba, "medium": medium}


class ActionAp:
    """The scripted AP's side of action-frame exchanges. It must answer within the
    station's second, so it keeps one connection to the control socket rather than a
    client per question."""

    def __init__(self, st):
        self.st = st
        self.control = st.daemon.control()
        self.sta = bytes.fromhex(st.status()["address"].replace(":", ""))
        self.seen = max([n for n, _, _ in self.news(1)] + [0])

    def ask(self, *words):
        ok, lines = self.control.ask(" ".join(("air",) + words))
        assert ok, lines
        return lines

    def news(self, since):
        out = []
        for line in self.ask("news", "since=%d" % since):
            n, kind, rest = (line.split(" ", 2) + [""])[:3]
            out.append((int(n), kind, dict(w.split("=", 1) for w in rest.split() if "=" in w)))
        return out

    def next_frame(self, category, timeout=20):
        """The body of the next action frame of that category the station sent to the AP."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for n, kind, f in self.news(self.seen + 1):
                self.seen = n
                if kind == "frame" and f.get("ap") == "lab":
                    frame = bytes.fromhex(f["frame"])
                    if frame[0] == 0xd0 and frame[24] == category:
                        return frame[24:]
            time.sleep(0.01)
        raise AssertionError("no action frame of category %d from the station" % category)

    def next_action(self):
        """The next WMM action frame: (action, token, status, TSPEC)."""
        body = self.next_frame(17)
        return body[1], body[2], body[3], body[4:]

    def send_frame(self, body):
        bssid = bytes.fromhex(AP.replace(":", ""))
        frame = bytes([0xd0, 0, 0, 0]) + self.sta + bssid + bssid + b"\0\0" + body
        self.ask("ap", "frame", "lab", frame.hex())

    def send(self, action, token, status, tspec):
        self.send_frame(bytes([17, action, token, status]) + tspec)


def with_medium_time(tspec, medium):
    return tspec[:61] + struct.pack("<H", medium)


def joined(station):
    st = station(OPEN, radio="wmm-admission.conf")
    assert st.ctrl.request("WMM_AC_STATUS") == "Not associated to a WMM AP, WMM AC is Disabled\n"
    st.air("ap", "add", "lab", "bssid=" + AP, "ssid=lab", "freq=2437", "ies=" + WMM_PARAMS,
           "assoc-ies=" + WMM_PARAMS, "uapsd=4")
    events = st.join()
    assert [e for e in events if e.startswith("<3>CTRL-EVENT-CONNECTED ")] == [CONNECTED], events
    return st, ActionAp(st)


def tspec_element(tsid, up, direction, nominal, mean, min_phy, sba, apsd=1, fixed=False, medium=0):
    """A WMM TSPEC element as the WMM standard lays it out: TS Info (traffic type 0,
    TSID, direction, EDCA access policy, APSD, user priority), then the little-endian
    fields; those the station leaves open are 0."""
    info = (tsid << 1) | (direction << 5) | (1 << 7) | (apsd << 10) | (up << 11)
    return bytes([0xdd, 61, 0x00, 0x50, 0xf2, 2, 2, 1]) + info.to_bytes(3, "little") + struct.pack(
        "<HHIIIIIIIIIIIHH", nominal | (0x8000 if fixed else 0), 0, 0, 0, 0, 0, 0, 0, mean, 0, 0, 0, min_phy, sba,
        medium)


def admit(st, ap, token, words, element, medium):
    """WMM_AC_ADDTS; the AP answers at once (the station waits one second) with the dialog
    token the station must have used and the element with the medium time; then the
    request is checked against the element and token expected."""
    assert st.ctrl.request("WMM_AC_ADDTS " + words) == "OK\n"
    start = len(st.mon.events)
    ap.send(ADDTS_RESP, token, 0, with_medium_time(element, medium))
    st.mon.wait_event_after("TSPEC-ADDED tsid=%d " % parse_tspec(element)["tsid"], start, 20)
    assert ap.next_action() == (ADDTS_REQ, token, 0, element)


def stream_news(st):
    return [f for _, kind, f in news(st) if kind == "tx-ts"]


def test_streams_are_admitted_replaced_torn_down_and_follow_the_association(station):
    st, ap = joined(station)
    status = st.ctrl.request("WMM_AC_STATUS")
    assert status.startswith("WMM AC is Enabled\nBE: acm=0 uapsd=0\n\t(No Traffic Stream)\n\n"
                             "BK: acm=0 uapsd=0\n\t(No Traffic Stream)\n\nVI: acm=1 uapsd=1\n"), status

    # An uplink video stream: the request as WMM lays it out, then admitted.
    uplink5 = tspec_element(5, 5, 0, 1500, 1000000, 6000000, 12288, fixed=True)
    admit(st, ap, 1, "tsid=5 up=5 nominal_msdu_size=1500 mean_data_rate=1000000 min_phy_rate=6000000 "
                     "sba=12288 Uplink fixed_nominal_msdu", uplink5, 8071)
    t = parse_tspec(uplink5)
    assert (t["tsid"], t["dir"], t["up"], t["apsd"], t["policy"]) == (5, 0, 5, 1, 1), t
    assert "TSPEC-ADDED tsid=5 addr=%s admitted_time=8071" % AP in st.mon.events[-1]
    assert "\tTSID=5 UP=5\n\tAddress = %s\n\tWMM AC dir = Uplink\n\tTotal admitted time = 8071\n\n" % AP \
        in st.ctrl.request("WMM_AC_STATUS")

    # A downlink stream of the same category takes no driver stream; a bidirectional one
    # then replaces both.
    admit(st, ap, 2, "tsid=3 up=4 nominal_msdu_size=200 mean_data_rate=64000 min_phy_rate=6000000 sba=9000 "
                     "downlink", tspec_element(3, 4, 1, 200, 64000, 6000000, 9000), 100)
    start = len(st.mon.events)
    admit(st, ap, 3, "tsid=2 up=5 nominal_msdu_size=1000 mean_data_rate=500000 min_phy_rate=6000000 sba=8192 "
                     "bidi", tspec_element(2, 5, 3, 1000, 500000, 6000000, 8192), 4000)
    replaced = [e.split(">", 1)[1] for e in st.mon.events[start:] if "TSPEC-" in e]
    assert sorted(replaced[:2]) == ["TSPEC-REMOVED tsid=3 addr=" + AP, "TSPEC-REMOVED tsid=5 addr=" + AP]
    assert replaced[2] == "TSPEC-ADDED tsid=2 addr=%s admitted_time=4000" % AP, replaced

    # A reassociation to the same AP brings the stream back.
    start = len(st.mon.events)
    assert st.ctrl.request("ROAM " + AP) == "OK\n"
    st.mon.wait_event_after("CTRL-EVENT-CONNECTED ", start, 60)
    st.mon.wait_event_after("TSPEC-ADDED tsid=2 addr=%s admitted_time=4000" % AP, start, 20)

    # WMM_AC_DELTS sends DELTS with the stream's element and removes it.
    start = len(st.mon.events)
    assert st.ctrl.request("WMM_AC_DELTS 2") == "OK\n"
    action, token, status, element = ap.next_action()
    assert (action, token, status) == (DELTS, 0, 0) and parse_tspec(element)["tsid"] == 2
    st.mon.wait_event_after("TSPEC-REMOVED tsid=2 addr=" + AP, start, 20)
    assert st.ctrl.request("WMM_AC_DELTS 2") == "FAIL\n"

    # The AP's DELTS removes a stream locally, without a frame back.
    uplink6 = tspec_element(6, 4, 0, 300, 96000, 6000000, 8500)
    admit(st, ap, 4, "tsid=6 up=4 nominal_msdu_size=300 mean_data_rate=96000 min_phy_rate=6000000 sba=8500 uplink",
          uplink6, 300)
    start = len(st.mon.events)
    ap.send(DELTS, 0, 0, uplink6)
    st.mon.wait_event_after("TSPEC-REMOVED tsid=6 addr=" + AP, start, 20)

    # The driver was asked for exactly the uplink and bidirectional streams (the stream
    # the roam ended had left the driver with its link already).
    streams = [(f.get("tsid"), f.get("up"), f.get("admitted")) for f in stream_news(st)]
    assert streams == [("5", "5", "8071"), ("5", None, None), ("2", "5", "4000"), ("2", "5", "4000"),
                       ("2", None, None), ("6", "4", "300"), ("6", None, None)], streams

    # The association ends: an admitted stream is removed with it.
    admit(st, ap, 5, "tsid=7 up=5 nominal_msdu_size=100 mean_data_rate=8000 min_phy_rate=6000000 sba=8192 uplink",
          tspec_element(7, 5, 0, 100, 8000, 6000000, 8192), 50)
    start = len(st.mon.events)
    st.air("ap", "deauth", "lab", "reason=3")
    st.mon.wait_event_after("TSPEC-REMOVED tsid=7 addr=" + AP, start, 20)


def test_requests_the_ap_cannot_take_fail_and_unanswered_ones_time_out(station):
    st, ap = joined(station)
    bad = [
        "tsid=1 up=1 nominal_msdu_size=100 mean_data_rate=1 min_phy_rate=1 sba=8192 uplink",  # BK: no ACM
        "tsid=8 up=5 nominal_msdu_size=100 mean_data_rate=1 min_phy_rate=1 sba=8192 uplink",  # TSID above 7
        "tsid=1 up=5 nominal_msdu_size=0 mean_data_rate=1 min_phy_rate=1 sba=8192 uplink",
        "tsid=1 up=5 nominal_msdu_size=100 mean_data_rate=1 min_phy_rate=1 sba=8191 uplink",
        "tsid=1 up=5 nominal_msdu_size=100 mean_data_rate=1 min_phy_rate=1 sba=8192",  # no direction
        "up=5 nominal_msdu_size=100 mean_data_rate=1 min_phy_rate=1 sba=8192 uplink",  # no TSID
        "tsid=1 up=5 nominal_msdu_size=100 mean_data_rate=1 min_phy_rate=1 sba=8192 uplink colour=red",
        "tsid=x up=5 nominal_msdu_size=100 mean_data_rate=1 min_phy_rate=1 sba=8192 uplink",
    ]
    for words in bad:
        assert st.ctrl.request("WMM_AC_ADDTS " + words) == "FAIL\n", words
    for words in ["", "x", "99"]:
        assert st.ctrl.request("WMM_AC_DELTS " + words) == "FAIL\n", words

    # One request at a time; an answer with another dialog token is not its answer.
    element = tspec_element(4, 4, 0, 256, 1000, 1000000, 8192)
    assert st.ctrl.request("WMM_AC_ADDTS tsid=4 up=4 nominal_msdu_size=0x100 mean_data_rate=1000 "
                           "min_phy_rate=1000000 sba=0x2000 uplink") == "OK\n"
    assert st.ctrl.request("WMM_AC_ADDTS tsid=3 up=4 nominal_msdu_size=256 mean_data_rate=1000 "
                           "min_phy_rate=1000000 sba=8192 downlink") == "FAIL\n"
    start = len(st.mon.events)
    ap.send(ADDTS_RESP, 2, 0, with_medium_time(element, 10))
    st.mon.wait_event_after("TSPEC-REQ-FAILED tsid=4", start, 20)
    assert not any("TSPEC-ADDED" in e for e in st.mon.events[start:])
    assert ap.next_action() == (ADDTS_REQ, 1, 0, element)

    # A refusal by the AP.
    assert st.ctrl.request("WMM_AC_ADDTS tsid=4 up=4 nominal_msdu_size=256 mean_data_rate=1000 "
                           "min_phy_rate=1000000 sba=8192 uplink") == "OK\n"
    start = len(st.mon.events)
    ap.send(ADDTS_RESP, 2, 1, element)
    st.mon.wait_event_after("TSPEC-REQ-FAILED tsid=4", start, 20)
    assert ap.next_action() == (ADDTS_REQ, 2, 0, element)
    assert stream_news(st) == []
