"""The wireless-extensions back end end to end: qmr on the Wi-Fi product with a radio whose
driver speaks wireless extensions only (tests/fixtures/radios/wext.conf), so the
supplicant drives it with its "wext" back end; nlsim answers the requests and reports the
link's changes as wireless events on the daemon's rtnetlink listener."""

import pytest

from test_wifi_join import AP, CONNECTED, PASSPHRASE, Station, ap_netns, news  # noqa: F401

# The port under which nlsim's wireless-extensions personality hands requests to its model:
# a scan from there came through a wireless-extension request, not through nl80211.
WEXT_PORT = 0xFFFFFFF0


@pytest.fixture
def wext_station(net):
    made = []

    def make(params):
        s = Station(net, params, radio="wext.conf")
        made.append(s)
        return s

    yield make
    for s in made:
        s.close()


def test_wext_scans_and_joins_an_open_ap_and_reports_its_loss(wext_station):
    st = wext_station(" wifi = on\n wifi_mode = infra\n wifi_name = lab\n wifi_encrypt = none\n")
    st.air("ap", "add", "lab", "bssid=" + AP, "ssid=lab", "freq=2437")
    events = st.join()
    assert [e for e in events if e.startswith("<3>CTRL-EVENT-CONNECTED ")] == [CONNECTED], events
    assert any(e.startswith("<3>Trying to associate with %s (SSID='lab' freq=2437 MHz)" % AP)
               for e in events), events
    # The scan went through the wireless-extension request into nlsim's scan trace.
    scans = st.air("scans")
    assert any(" trigger wlan0 port=%d " % WEXT_PORT in line for line in scans), scans
    assert not any(" trigger wlan0 " in line and "port=%d " % WEXT_PORT not in line for line in scans), scans
    status = st.status()
    assert status["wpa_state"] == "COMPLETED" and status["bssid"] == AP and status["ssid"] == "lab", status
    # Signal and noise from the driver's statistics, in dBm.
    poll = st.ctrl.request("SIGNAL_POLL")
    assert poll.startswith("RSSI=-45\n") and "NOISE=-95\n" in poll, poll
    # The station leaves on its own: its deauthentication reaches the AP.
    start = len(st.mon.events)
    assert st.ctrl.request("DISCONNECT") == "OK\n"
    st.mon.wait_event_after("CTRL-EVENT-DISCONNECTED ", start, 60)
    st.daemon.wait_for(lambda: any(k == "deauth" and f.get("from") == "sta" and f.get("reason") == "3"
                                   for _, k, f in news(st)), timeout=30, what="the station's deauthentication")
    start = len(st.mon.events)
    assert st.ctrl.request("RECONNECT") == "OK\n"
    st.mon.wait_event_after("CTRL-EVENT-CONNECTED ", start, 60)
    # The AP ends the link, by deauthentication and then by disassociation: each time the
    # driver's zero BSSID becomes a disconnection, and the station joins again by itself.
    for kind, reason in (("deauth", 3), ("disassoc", 8)):
        st.mon.wait_event_after("CTRL-EVENT-CONNECTED ", start, 60)
        start = len(st.mon.events)
        st.air("ap", kind, "lab", "reason=%d" % reason)
        st.mon.wait_event_after("CTRL-EVENT-DISCONNECTED ", start, 60)
        assert any(e.startswith("<3>CTRL-EVENT-DISCONNECTED bssid=%s" % AP) for e in st.mon.events[start:]), \
            (kind, st.mon.events[start:])


def test_wext_joins_a_wpa2_psk_ap_and_installs_the_derived_keys(wext_station, ap_netns):  # noqa: F811
    wifi_auth = pytest.importorskip("wifi_auth")
    st = wext_station(" wifi = on\n wifi_mode = infra\n wifi_name = lab\n wifi_encrypt = AES2\n wifi_psk = %s\n"
                      % PASSPHRASE)
    sock = st.root.file("/run/nlsim.sock")
    auth = wifi_auth.Authenticator(sock=sock, ap="lab", bssid=AP, netns=ap_netns, tap="aptap", ssid="lab",
                                   passphrase=PASSPHRASE, protos=("rsn",))
    auth.on_air(st.air)
    try:
        events = st.join()
        assert [e for e in events if e.startswith("<3>CTRL-EVENT-CONNECTED ")] == [CONNECTED], events
        # The element the driver put into its association request is the station's.
        assoc = auth.wait("assoc")
        assert assoc["proto"] == "rsn" and assoc["element"] == auth.beacon_element("rsn"), assoc
        auth.wait("msg2", pred=lambda f: f["mic"] and f["element_matches"])
        auth.wait("4way-done")
        assert st.status()["wpa_state"] == "COMPLETED"
        # The keys set by SIOCSIWENCODEEXT are those the authenticator derived.
        keys = auth.station_keys()
        trace = [line.split(" ", 1)[1] for line in wifi_auth.socket_control(sock)("keys")]
        assert any("pairwise=1" in t and "hash=" + keys["ptk"] in t and "err=0" in t for t in trace), trace
        assert any("pairwise=0" in t and "idx=1" in t and "hash=" + keys["gtk"] in t and "err=0" in t
                   for t in trace), trace
        assert not auth.found("replay-mismatch") and not auth.found("timeout"), auth.results
    finally:
        auth.stop()
