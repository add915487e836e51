"""The chip driver's private text commands on nlsim's air: the control word "DRIVER "
on wlan0's control socket reaches the nl80211 back end, whose private ioctl the
simulated platform hands to nlsim, the simulated chip's driver. nlsim answers and keeps
a trace of every command (`air private`), so what the daemon told the driver can be read
back; a few words the back end answers itself never reach the driver. The driver's
vendor commands ("VENDOR ") go through NL80211_CMD_VENDOR the same way, and the
wake-on-WLAN triggers of an interface's configuration reach its radio when the
interface is added."""
import os

import pytest

from test_supplicant import CtrlClient
from test_wifi_ap import ApHost, wait_until


@pytest.fixture
def host(net):
    if os.geteuid() != 0:
        pytest.skip("the simulated radios need root for network namespaces")
    h = ApHost(net)
    yield h
    h.close()


@pytest.fixture
def vendor_host(net):
    if os.geteuid() != 0:
        pytest.skip("the simulated radios need root for network namespaces")
    h = ApHost(net, radios="vendor-wowlan.conf")
    yield h
    h.close()


def private_trace(h):
    return [l for l in h.air("private") if " private " in " " + l]


def test_driver_command_reaches_the_simulated_driver_and_is_recorded(host):
    h = host
    assert h.ctrl.request("DRIVER P2P_SET_NOA 1 2 3") == "OK\n"
    assert h.ctrl.request("DRIVER P2P_SET_PS 1 0 10") == "OK\n"
    trace = private_trace(h)
    assert len(trace) == 2, trace
    assert 'if=wlan0 rc=0 cmd="P2P_SET_NOA 1 2 3"' in trace[0], trace
    assert 'if=wlan0 rc=0 cmd="P2P_SET_PS 1 0 10"' in trace[1], trace
    # A word the driver does not know fails, and the refusal is what nlsim answered.
    assert h.ctrl.request("DRIVER BTCOEXMODE 1") == "FAIL\n"
    last = private_trace(h)[-1]
    assert 'cmd="BTCOEXMODE 1"' in last and "rc=-95" in last, last
    # A station's link speed needs a link: wlan0 has none.
    assert h.ctrl.request("DRIVER LINKSPEED") == "FAIL\n"
    assert "rc=-67" in private_trace(h)[-1]


def test_words_answered_by_the_back_end_never_reach_the_driver(host):
    h = host
    h.air("private", "clear")
    reply = h.ctrl.request("DRIVER MACADDR")
    assert reply.lower() == "macaddr = 02:00:00:00:01:00\n", reply
    assert h.ctrl.request("DRIVER P2P_DISABLE") == "OK\n"
    start = len(h.mon.events)
    assert h.ctrl.request("DRIVER lib_version") == "OK\n"
    h.mon.wait_event_after("KVX.1", start, 30)
    assert private_trace(h) == []


def test_five_refused_driver_commands_in_a_row_report_the_driver_hanged(host):
    h = host
    start = len(h.mon.events)
    for _ in range(4):
        assert h.ctrl.request("DRIVER UNKNOWN_WORD") == "FAIL\n"
    # A success in between starts the count again: four more failures are not enough.
    assert h.ctrl.request("DRIVER P2P_SET_PS 0 0 0") == "OK\n"
    for _ in range(4):
        assert h.ctrl.request("DRIVER UNKNOWN_WORD") == "FAIL\n"
    assert h.ctrl.request("DRIVER UNKNOWN_WORD") == "FAIL\n"
    h.mon.wait_event_after("CTRL-EVENT-DRIVER-STATE HANGED", start, 30)
    # Events arrive in order: the one seen is the first and only one.
    assert sum("CTRL-EVENT-DRIVER-STATE HANGED" in e for e in h.mon.events[start:]) == 1
    assert len(private_trace(h)) == 10


def vendor_trace(h):
    return [l for l in h.air("private") if " vendor " in " " + l]


def test_vendor_commands_answer_in_hex_and_unknown_ones_fail_with_the_drivers_refusal(vendor_host):
    h = vendor_host
    assert h.ctrl.request("VENDOR 1374 1") == "c0ffee"
    assert h.ctrl.request("VENDOR 001374 2 0a0b0c") == "0a0b0c"
    assert h.ctrl.request("VENDOR 1374 3 01") == "FAIL\n"
    trace = vendor_trace(h)
    assert len(trace) == 3, trace
    assert "vendor if=wlan0 oui=001374 subcmd=1 rc=0 data=" in trace[0], trace
    assert "subcmd=2 rc=0 data=0a0b0c" in trace[1], trace
    assert "subcmd=3 rc=-95 data=01" in trace[2], trace
    # Bad syntax never reaches the driver.
    assert h.ctrl.request("VENDOR 1374 1 0a0") == "FAIL\n"
    assert len(vendor_trace(h)) == 3


def test_wake_on_wlan_triggers_of_an_added_interface_reach_its_radio_or_fail_it(vendor_host):
    h = vendor_host
    glob = CtrlClient(h.root, h.root.file("/var/wpactrl"))
    try:
        conf = h.root.file("/etc/wlan1.conf")
        with open(conf, "w") as f:
            f.write("wowlan_triggers=disconnect magic_pkt\n")
        add = "INTERFACE_ADD wlan1\t%s\tnl80211" % conf
        # The radio refuses the set once: the interface is not added.
        h.air("errno", "SET_WOWLAN", "95", "1")
        assert glob.request(add) == "FAIL\n"
        assert "wlan1" not in glob.request("INTERFACES")
        assert glob.request(add) == "OK\n"
        lines = [l for l in h.air("scans") if " wowlan " in l]
        assert lines and lines[-1].endswith("wowlan phy1 triggers=disconnect,magic-pkt rc=0"), lines
        assert glob.request("INTERFACE_REMOVE wlan1") == "OK\n"
    finally:
        glob.close()


def is_up(h, ifname):
    flags = h.net.run_device("ip", "-o", "link", "show", ifname).stdout.split("<", 1)[1].split(">", 1)[0]
    return "UP" in flags.split(",")


def test_resume_brings_the_radios_interface_back_up(host):
    h = host
    h.net.run_device("ip", "link", "set", "wlan0", "down")
    wait_until(lambda: "wpa_state=INTERFACE_DISABLED" in h.ctrl.request("STATUS"), "wlan0 disabled")
    assert not is_up(h, "wlan0")
    assert h.ctrl.request("RESUME") == "OK\n"
    wait_until(lambda: "wpa_state=INTERFACE_DISABLED" not in h.ctrl.request("STATUS"), "wlan0 enabled again")
    assert is_up(h, "wlan0")


def test_power_save_setting_reaches_the_radio(net, monkeypatch):
    """"SET ps" sets legacy power save through nl80211; nlsim traces what it was sent."""
    if os.geteuid() != 0:
        pytest.skip("the simulated radios need root for network namespaces")
    monkeypatch.setenv("NLSIM_TRACE", "1")
    h = ApHost(net)
    try:
        assert "traced SET_POWER_SAVE" not in h.daemon.output()
        assert h.ctrl.request("SET ps 1") == "OK\n"
        h.daemon.wait_output("nlsim: traced SET_POWER_SAVE", timeout=20)
        assert h.ctrl.request("SET ps 0") == "OK\n"
        h.daemon.wait_for(lambda: h.daemon.output().count("nlsim: traced SET_POWER_SAVE") == 2, timeout=20,
                          what="the second power-save request")
        # nl80211 knows on and off only, and a word is no number.
        assert h.ctrl.request("SET ps 2") == "FAIL\n"
        assert h.ctrl.request("SET ps on") == "FAIL\n"
    finally:
        h.close()
