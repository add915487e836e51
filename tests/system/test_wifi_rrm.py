"""Radio measurement end to end: qmr on the Wi-Fi product joins a scripted AP that offers
radio measurement (RM Enabled Capabilities element with neighbor reports, the capability
bit 0x1000); the test plays the AP, reading the station's action frames from nlsim's news
and answering with frames built here from the IEEE 802.11k layouts."""
import time

from test_wifi_join import AP, CONNECTED, station  # noqa: F401 (fixture)
from test_wifi_wmm_ac import ActionAp

OPEN = " wifi = on\n wifi_mode = infra\n wifi_name = lab\n wifi_encrypt = none\n"
RM_CAPS = bytes([70, 5, 0x02, 0, 0, 0, 0]).hex()  # neighbor reports
NEIGHBOR = "02:00:00:00:bb:01"


def joined(station):
    st = station(OPEN, radio="rrm.conf")
    assert st.ctrl.request("NEIGHBOR_REP_REQUEST") == "FAIL\n"  # not connected
    st.air("ap", "add", "lab", "bssid=" + AP, "ssid=lab", "freq=2437", "signal=-6000", "capa=0x1001",
           "ies=" + RM_CAPS)
    events = st.join()
    assert [e for e in events if e.startswith("<3>CTRL-EVENT-CONNECTED ")] == [CONNECTED], events
    return st, ActionAp(st)


def neighbor_report(token, lci=b""):
    """A Neighbor Report Response: one report (BSSID, BSSID information, operating class,
    channel, PHY type) with an LCI measurement report subelement when given."""
    body = bytes.fromhex(NEIGHBOR.replace(":", "")) + (0x8f).to_bytes(4, "little") + bytes([81, 6, 7])
    if lci:
        body += bytes([39, 3 + len(lci), 1, 0, 8]) + lci
    return bytes([5, 5, token, 52, len(body)]) + body


def test_neighbor_reports_are_asked_for_and_reported(station):
    st, ap = joined(station)
    # The AP answers at once (the station waits one second), then the request is read.
    assert st.ctrl.request('NEIGHBOR_REP_REQUEST ssid="lab" lci civic') == "OK\n"
    assert st.ctrl.request("NEIGHBOR_REP_REQUEST") == "FAIL\n"  # one at a time
    start = len(st.mon.events)
    ap.send_frame(neighbor_report(1, lci=bytes([0x11, 0x22])))
    event = st.mon.wait_event_after("RRM-NEIGHBOR-REP-RECEIVED", start, 20)
    body = ap.next_frame(5)
    # Category 5, action 4, token 1; SSID; LCI request (subject 1, maximum age 0xffff);
    # civic location request (subject 1, civic type 0, no service interval).
    assert body == bytes([5, 4, 1, 0, 3]) + b"lab" + bytes([38, 8, 1, 0, 8, 1, 4, 2, 0xff, 0xff,
                                                             38, 8, 2, 0, 11, 1, 0, 0, 0, 0]), body.hex()
    assert event == "<3>RRM-NEIGHBOR-REP-RECEIVED bssid=%s info=0x8f op_class=81 chan=6 phy_type=7 lci=1122" \
        % NEIGHBOR, event

    # The next request has token 2; an answer with another token is not its answer.
    assert st.ctrl.request("NEIGHBOR_REP_REQUEST") == "OK\n"
    assert ap.next_frame(5) == bytes([5, 4, 2])
    start = len(st.mon.events)
    ap.send_frame(neighbor_report(1))
    st.mon.wait_event_after("RRM-NEIGHBOR-REP-REQUEST-FAILED", start, 20)
    assert not any("RRM-NEIGHBOR-REP-RECEIVED" in e for e in st.mon.events[start:])
    for words in [" lci lci x", " ssid=\"lab", " ssid=" + "41" * 33, "x"]:
        assert st.ctrl.request("NEIGHBOR_REP_REQUEST" + words) == "FAIL\n", words


def test_location_and_link_measurement_requests_are_answered(station):
    st, ap = joined(station)
    assert st.ctrl.request("SET lci 00aabbccdd") == "OK\n"  # the first byte stands for the token
    # Radio measurement request, dialog token 7, no repetitions: a beacon request (not
    # answered) and an LCI request of any age with measurement token 3.
    beacon = bytes([38, 16, 4, 0, 5, 81, 6, 0, 0, 0, 0, 0]) + b"\xff" * 6
    lci = bytes([38, 8, 3, 0, 8, 1, 4, 2, 0xff, 0xff])
    ap.send_frame(bytes([5, 0, 7, 0, 0]) + beacon + lci)
    assert ap.next_frame(5) == bytes([5, 1, 7, 39, 5, 3, 0xaa, 0xbb, 0xcc, 0xdd])

    # A location older than the request's maximum age (100 ms) is not reported: no
    # answer, so the next frame is the link measurement report: TPC report, antennas,
    # RCPI of -60 dBm (100), RSNI unknown.
    time.sleep(0.5)  # the location ages past the limit
    ap.send_frame(bytes([5, 0, 8, 0, 0, 38, 8, 4, 0, 8, 1, 4, 2, 1, 0]))
    ap.send_frame(bytes([5, 2, 9, 10, 20]))
    assert ap.next_frame(5) == bytes([5, 3, 9, 35, 2, 0, 0, 0, 0, 100, 255])

    # Malformed requests are dropped; the station still answers afterwards.
    st.bad_elements = True  # on purpose: only the netlink checks hold for this capture
    for bad in [bytes([5, 0, 1]), bytes([5, 0, 1, 0, 0, 38, 200, 3]), bytes([5, 0, 1, 0, 0, 38, 2, 1, 0]),
                bytes([5, 2]), bytes([5, 5])]:
        ap.send_frame(bad)
    ap.send_frame(bytes([5, 2, 10, 10, 20]))
    assert ap.next_frame(5) == bytes([5, 3, 10, 35, 2, 0, 0, 0, 0, 100, 255])
