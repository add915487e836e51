"""WPS on the station end to end: qmr on the Wi-Fi product runs WPS against a scripted
nlsim AP whose WPS element selects a registrar; the AP side (wps_ap.py) relays EAP-WSC to
the independent registrar of wsc_peer.py, written from the Wi-Fi Simple Configuration
standard. The credential ends in the Wi-Fi manager's parameters; after the restart the
appliance joins the AP with WPA2-PSK and nlsim's key trace shows the keys the AP's
authenticator derived. A wrong PIN fails and the AP is avoided on the next attempt; two
registrars with their buttons pressed are an overlap; no registrar is a timeout."""
import os
import time

import pytest

import wps_ap
import wsc_peer as wsc
from conftest import Daemon
from test_board import wait_initialised
from test_supplicant import CtrlClient
from test_wifi_join import ap_netns, station  # noqa: F401 (fixtures)
from test_wifi_scan import Monitor

AP = "02:00:00:00:aa:01"
AP2 = "02:00:00:00:aa:02"
SSID = "lab"
PASSPHRASE = "wps secret phrase"
PIN = "12345670"
PARAMS = " wifi = on\n wifi_mode = infra\n wifi_name = absent\n wifi_encrypt = ---\n"
SOFTAP_PARAMS = " wifi = on\n wifi_mode = softap\n wifi_name = qmr-ap\n wifi_encrypt = ---\n"
CREDENTIAL = wsc.Credential(ssid=SSID.encode(), auth_type=wsc.AUTH_WPA2PSK, encr_type=wsc.ENCR_AES,
                            network_key=PASSPHRASE.encode())
RUN = ["M1", "M3", "M5", "M7", "WSC_Done"]


def registrar(pin=None):
    """A registrar factory: push button, or the given PIN."""
    if pin is None:
        return lambda: wsc.WscRegistrar(CREDENTIAL, push_button=True)
    return lambda: wsc.WscRegistrar(CREDENTIAL, pin=pin)


def add_ap(st, ns, name, bssid, mode, make_registrar, signal=-4500, uuid=b"\x11" * 16, freq=2437, **kw):
    """A scripted AP that beacons RSN (WPA2-PSK) and a WPS element in `mode` ("pbc", "pin"
    or None), with its authenticator running (kw: more WpsAuthenticator settings)."""
    tap = "tap" + name
    auth = wps_ap.WpsAuthenticator(make_registrar, sock=st.root.file("/run/nlsim.sock"), ap=name, bssid=bssid,
                                   netns=ns, tap=tap, ssid=SSID, passphrase=PASSPHRASE, protos=("rsn",), **kw)
    ies = auth.elements() + (wps_ap.wps_element(mode, uuid=uuid) if mode != "none" else b"")
    return auth.on_air(st.air, freq, "signal=%d" % signal, ies=ies)


def param_lines(root):
    with open(root.file("/etc/params.dat"), encoding="latin-1") as f:
        return {line.split("=", 1)[0].strip(): line.split("=", 1)[1].strip()
                for line in f if "=" in line}


def assert_credential_saved(st):
    """The daemon stops for its restart with the credential in its parameters."""
    wait_exit(st.daemon)
    params = param_lines(st.root)
    assert params.get("wifi_mode") == "infra" and params.get("wifi_name") == SSID, params
    assert params.get("wifi_encrypt") == "AESTKIP2" and params.get("wifi_psk") == PASSPHRASE, params


def wait_exit(daemon, timeout=60):
    end = time.monotonic() + timeout
    while daemon.proc.poll() is None:
        assert time.monotonic() < end, "qmr did not restart:\n" + daemon.output()
        time.sleep(0.1)


def restart(st, net):
    """Starts the daemon again in the same root (nlsim starts afresh with it). "wifi" is a
    temporary parameter, which the appliance sets when its cable is out; the test's
    wired link is up, so it is given again."""
    for c in (st.mon, st.ctrl):
        c.close()
    st.daemon.close()
    with open(st.root.file("/etc/params.dat"), "a") as f:
        f.write(" wifi = on\n")
    st.daemon = Daemon(net, st.root)
    st.daemon.start()
    path = st.root.file("/var/wifi/wlan0")
    st.daemon.wait_for(lambda: os.path.exists(path), timeout=60, what="the supplicant's wlan0 socket")
    st.ctrl = CtrlClient(st.root, path)
    st.mon = Monitor(st.root, path)
    assert st.mon.request("ATTACH") == "OK\n"


def joins_with_credential(st, net, ns):
    """After the restart the appliance joins the AP with WPA2-PSK and installs the keys
    the AP's authenticator derived."""
    restart(st, net)
    auth = add_ap(st, ns, "lab", AP, "none", registrar())
    try:
        events = st.join(timeout=120)
        assert "<3>CTRL-EVENT-CONNECTED - Connection to %s completed" % AP in " ".join(events), events
        auth.wait("4way-done")
        want = auth.station_keys()
        trace = [line.split(" ", 1)[1] for line in st.air("keys")]
        assert any("pairwise=1" in t and "hash=" + want["ptk"] in t and "err=0" in t for t in trace), trace
        assert st.status()["key_mgmt"] == "WPA2-PSK", st.status()
    finally:
        auth.stop()


def manager_attached(st):
    """Waits for the daemon's Wi-Fi manager to be attached to the supplicant: it adds its
    network right after. Only an attached manager sees the credential event it restarts
    on, and it tries the control socket half a second apart: a run the test starts as soon
    as the socket answers can end, on a quick machine, before the manager is there."""
    st.daemon.wait_for(lambda: len(st.ctrl.request("LIST_NETWORKS").splitlines()) > 1, timeout=30,
                       what="the Wi-Fi manager's network")


def wps_run_events(st, start, timeout=120):
    st.mon.wait_event_after("WPS-CRED-RECEIVED", start, timeout)
    st.mon.wait_event_after("WPS-SUCCESS ", start, 60)
    return st.mon.events[start:]


def test_push_button_run_gets_the_credential_and_joins_with_it(net, station, ap_netns):
    st = station(PARAMS)
    manager_attached(st)
    auth = add_ap(st, ap_netns, "reg", AP, "pbc", registrar())
    try:
        start = len(st.mon.events)
        assert st.ctrl.request("WPS_PBC") == "OK\n"
        events = wps_run_events(st, start)
        assert events.index("<3>WPS-CRED-RECEIVED ") < events.index("<3>WPS-SUCCESS "), events
        end = auth.wait("wsc-end")
        assert end["success"] and end["names"] == RUN, end
        assoc = auth.wait("wps-assoc")
        # The association request names the station an enrollee (Request Type 1).
        assert assoc["attrs"].get(wps_ap.ATTR_REQUEST_TYPE) == "01", assoc
        assert auth.wait("identity")["identity"] == "WFA-SimpleConfig-Enrollee-1-0"
    finally:
        auth.stop()
    assert_credential_saved(st)
    joins_with_credential(st, net, ap_netns)


def test_pin_run_gets_the_credential_and_joins_with_it(net, station, ap_netns):
    st = station(PARAMS)
    manager_attached(st)
    auth = add_ap(st, ap_netns, "reg", AP, "pin", registrar(PIN))
    try:
        start = len(st.mon.events)
        assert st.ctrl.request("WPS_PIN any " + PIN) == PIN
        wps_run_events(st, start)
        end = auth.wait("wsc-end")
        assert end["success"] and end["names"] == RUN, end
    finally:
        auth.stop()
    assert_credential_saved(st)
    joins_with_credential(st, net, ap_netns)


@pytest.mark.parametrize("failure_delay", [0.0, 0.5], ids=["prompt-eap-end", "late-eap-end"])
def test_wrong_pin_fails_and_the_ap_is_avoided_on_the_next_run(station, ap_netns, failure_delay):
    """AP one is the stronger; a run with a PIN its registrar does not know fails at M4
    (the registrar's proof of the first half does not match) and blacklists it, so the
    next run goes to AP two. The AP is avoided also when its EAP-Failure comes only after
    the failed run has been cleared (100 ms after the failure)."""
    st = station(PARAMS)
    one = add_ap(st, ap_netns, "one", AP, "pin", registrar(PIN), signal=-3000, uuid=b"\x11" * 16,
                 failure_delay=failure_delay)
    two = add_ap(st, ap_netns, "two", AP2, "pin", registrar(PIN), signal=-7000, uuid=b"\x22" * 16)
    try:
        start = len(st.mon.events)
        assert st.ctrl.request("WPS_PIN any 11115555") == "11115555"
        fail = st.mon.wait_event_after("WPS-FAIL msg=", start, 120)
        assert fail == "<3>WPS-FAIL msg=8 config_error=18", fail
        end = one.wait("wsc-end")
        assert not end["success"] and end["config_error"] == 18 and end["names"] == ["M1", "M3", "WSC_NACK"], end
        assert not two.found("wps-assoc")
        # The run is over; its block goes.
        st.daemon.wait_for(lambda: "WPS" not in st.ctrl.request("LIST_NETWORKS"), timeout=30,
                           what="the end of the failed run")
        mark = one.mark()
        start = len(st.mon.events)
        assert st.ctrl.request("WPS_PIN any " + PIN) == PIN
        events = wps_run_events(st, start)
        # Which AP the run went to shows in the events should it not be AP two.
        assert not one.found("wps-assoc", since=mark + 1), events
        assert two.wait("wsc-end")["success"], events
    finally:
        one.stop()
        two.stop()


def test_two_pressed_buttons_are_an_overlap_and_join_neither(station, ap_netns):
    st = station(PARAMS)
    one = add_ap(st, ap_netns, "one", AP, "pbc", registrar(), uuid=b"\x11" * 16)
    two = add_ap(st, ap_netns, "two", AP2, "pbc", registrar(), signal=-6000, uuid=b"\x22" * 16)
    try:
        start = len(st.mon.events)
        assert st.ctrl.request("WPS_PBC") == "OK\n"
        line = st.mon.wait_event_after("WPS: PBC overlap detected: ", start, 120)
        assert line in ("<3>WPS: PBC overlap detected: %s and %s" % (AP, AP2),
                        "<3>WPS: PBC overlap detected: %s and %s" % (AP2, AP)), line
        st.mon.wait_event_after("WPS-OVERLAP-DETECTED PBC session overlap", start, 30)
        # The run is cancelled: no block is left to join with.
        st.daemon.wait_for(lambda: "WPS" not in st.ctrl.request("LIST_NETWORKS"), timeout=30,
                           what="the cancelled run")
        assert not one.found("wps-assoc") and not two.found("wps-assoc")
        assert not any("WPS-CRED-RECEIVED" in e for e in st.mon.events[start:])
    finally:
        one.stop()
        two.stop()


def test_no_registrar_ends_the_run_with_a_timeout(station, ap_netns, monkeypatch):
    # The run's two minutes, shortened for the test.
    monkeypatch.setenv("QMR_WPS_TIMEOUT", "6")
    st = station(PARAMS)
    auth = add_ap(st, ap_netns, "idle", AP, None, registrar())
    try:
        start = len(st.mon.events)
        assert st.ctrl.request("WPS_PBC") == "OK\n"
        st.mon.wait_event_after("WPS-AP-AVAILABLE ", start, 60)
        assert st.mon.wait_event_after("WPS-TIMEOUT", start, 60) == "<3>WPS-TIMEOUT Requested operation timed out"
        assert "WPS" not in st.ctrl.request("LIST_NETWORKS")
        assert not auth.found("wps-assoc")
    finally:
        auth.stop()


def test_the_wps_button_takes_the_soft_ap_appliance_into_the_network(net, station, ap_netns):
    """The Wi-Fi manager's road: in soft-AP mode a short press of the button starts its
    push-button run; the credential turns the appliance into a station of that network."""
    st = station(SOFTAP_PARAMS)
    auth = add_ap(st, ap_netns, "reg", AP, "pbc", registrar())
    try:
        wait_initialised(st.daemon)  # the button is read once the board's start-up is done
        start = len(st.mon.events)
        ok, lines = st.daemon.simctl("button", "press", "0")
        assert ok, lines
        wps_run_events(st, start)
        assert auth.wait("wsc-end")["success"]
    finally:
        auth.stop()
    assert_credential_saved(st)
    joins_with_credential(st, net, ap_netns)
