"""Sending stations away from the supplicant's open access point with "DEAUTHENTICATE "
and "DISASSOCIATE " on wlan0's control socket. The stations are independent ones written
in the tests from IEEE 802.11 (wifi_air.PyStation on nlsim's scripted stations):
they show the frames they heard in `air news`, so the reason code the AP sent is read
from the frame itself. The AP's "PMKSA" list and "PMKSA_FLUSH" answer beside the
station's."""
import struct

from test_wifi_ap import wait_until
from test_wifi_ap_sta import sta_list
from wifi_air import FC_DEAUTH, FC_DISASSOC, PyStation, air, ap_host  # noqa: F401 (fixture)

ALL = "ff:ff:ff:ff:ff:ff"


def reasons(st, since, fc):
    """The reason codes of the frames of that kind the station heard from news line
    since on."""
    return [struct.unpack_from("<H", f, 24)[0] for f in st.heard(since) if f[0] == fc and len(f) >= 26]


def joined(h, name):
    return any(l.startswith("sta %s " % name) and "joined=1" in l for l in air(h, "state"))


def test_deauthenticate_all_drops_every_station_with_the_reason(ap_host):
    h = ap_host
    # Without an AP there is nobody to send away.
    assert h.ctrl.request("DEAUTHENTICATE " + ALL) == "FAIL\n"
    h.start_ap()
    one = PyStation(h, "one", "02:00:00:00:bb:11")
    two = PyStation(h, "two", "02:00:00:00:bb:12")
    assert one.join() and two.join()
    assert len(sta_list(h)) == 2

    # Requests that do not parse change nothing.
    for bad in ("DEAUTHENTICATE nonsense", "DEAUTHENTICATE 02:00:00:00:bb:11x", "DEAUTHENTICATE %s reason=x" % ALL,
                "DEAUTHENTICATE %s reason=70000" % ALL, "DEAUTHENTICATE %s test=2" % ALL):
        assert h.ctrl.request(bad) == "FAIL\n", bad
    assert len(sta_list(h)) == 2

    since = one.news_mark()
    assert h.ctrl.request("DEAUTHENTICATE %s reason=7" % ALL) == "OK\n"
    for st in (one, two):
        wait_until(lambda st=st: 7 in reasons(st, since, FC_DEAUTH), "a deauthentication with reason 7 at " + st.name)
        wait_until(lambda st=st: not joined(h, st.name), st.name + " no longer joined")
    assert sta_list(h) == []


def test_disassociate_one_station_drops_that_one_only(ap_host):
    h = ap_host
    h.start_ap()
    one = PyStation(h, "one", "02:00:00:00:bb:21")
    two = PyStation(h, "two", "02:00:00:00:bb:22")
    assert one.join() and two.join()

    since = one.news_mark()
    start = len(h.mon.events)
    assert h.ctrl.request("DISASSOCIATE %s reason=5" % one.addr) == "OK\n"
    wait_until(lambda: 5 in reasons(one, since, FC_DISASSOC), "a disassociation with reason 5 at one")
    h.mon.wait_event_after("AP-STA-DISCONNECTED " + one.addr, start, 30)
    assert "[ASSOC]" not in h.ctrl.request("STA " + one.addr)
    # The other station heard nothing of it and stays.
    assert reasons(two, since, FC_DISASSOC) == [] and reasons(two, since, FC_DEAUTH) == []
    assert joined(h, "two")
    assert h.ctrl.request("STA " + two.addr).startswith(two.addr + "\nflags=[AUTH][ASSOC][AUTHORIZED]")
    assert not any("AP-STA-DISCONNECTED " + two.addr in e for e in h.mon.events[start:])

    # The default reason is 2; tx=0 removes the station without a frame.
    since = two.news_mark()
    assert h.ctrl.request("DEAUTHENTICATE " + two.addr) == "OK\n"
    wait_until(lambda: 2 in reasons(two, since, FC_DEAUTH), "a deauthentication with reason 2 at two")
    three = PyStation(h, "three", "02:00:00:00:bb:23")
    assert three.join()
    since = three.news_mark()
    assert h.ctrl.request("DEAUTHENTICATE %s tx=0" % three.addr) == "OK\n"
    wait_until(lambda: "[AUTH]" not in h.ctrl.request("STA " + three.addr), "three no longer authenticated")
    assert reasons(three, since, FC_DEAUTH) == []


def test_test_frame_reaches_the_station_through_the_raw_road_and_the_ap_keeps_its_record(ap_host):
    h = ap_host
    h.start_ap()
    one = PyStation(h, "one", "02:00:00:00:bb:31")
    two = PyStation(h, "two", "02:00:00:00:bb:32")
    assert one.join() and two.join()

    since = one.news_mark()
    assert h.ctrl.request("DISASSOCIATE %s reason=9 test=0" % one.addr) == "OK\n"
    wait_until(lambda: 9 in reasons(one, since, FC_DISASSOC), "a disassociation with reason 9 at one")
    assert h.ctrl.request("DEAUTHENTICATE %s reason=6 test=1" % one.addr) == "OK\n"
    wait_until(lambda: 6 in reasons(one, since, FC_DEAUTH), "a deauthentication with reason 6 at one")
    # Only a test: the AP's station records stay as they were, and the other station
    # heard nothing.
    assert h.ctrl.request("STA " + one.addr).startswith(one.addr + "\nflags=[AUTH][ASSOC][AUTHORIZED]")
    assert len(sta_list(h)) == 2
    assert reasons(two, since, FC_DISASSOC) == [] and reasons(two, since, FC_DEAUTH) == []


def test_pmksa_lists_and_flushes_the_ap_cache_beside_the_station_cache(ap_host):
    h = ap_host
    assert "---- AP ----" not in h.ctrl.request("PMKSA")
    h.start_ap()
    text = h.ctrl.request("PMKSA")
    assert "---- AP ----\n" in text, text
    assert h.ctrl.request("PMKSA_FLUSH") == "OK\n"
