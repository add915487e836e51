"""The access point's rates, extended capabilities and WMM announcement as tshark's own
802.11 dissector reads them from nlsim's air capture: qmr runs an open mode-2 network
block on a radio that announces extended channel switching, after WMM parameters were
set through the control interface (SET wmm_ac_*, values out of range refused). Its
probe responses (built by the beacon's element writers, and the frames nlsim puts on
the air) show the 802.11g rates with the basic ones marked, the extended capability,
no WMM Parameter element (a plain AP runs without HT, so WMM stays off), and carry no
malformed or warning mark. The WMM Parameter element's bytes are compared with the WMM
layout in tests/unit/wireless/ap_wmm_test.cpp."""
import os
import shutil
import subprocess

import pytest

from conftest import Daemon, SandboxRoot
from test_supplicant import CtrlClient
from test_wifi_ap import AP_ADDR, RADIOS, ApHost, wait_until
from test_wifi_scan import Monitor

SSID = "qmr-rates"
# phy0 announces extended channel switching (extended capabilities byte 0 bit 2 under a
# full mask).
RADIO_EXTRA = {"phy0": ["ext-capa 04 ff"]}


def radios_conf(path):
    out, current = [], None
    with open(os.path.join(RADIOS, "two-radios.conf")) as f:
        for line in f:
            out.append(line)
            words = line.split()
            if words[:1] == ["radio"]:
                current = words[1]
            if words[:1] == ["features"] and current in RADIO_EXTRA:
                out += [x + "\n" for x in RADIO_EXTRA[current]]
    with open(path, "w") as f:
        f.writelines(out)


class WmmApHost(ApHost):
    """ApHost on radios whose phy0 announces extended capabilities."""

    def __init__(self, net):  # pylint: disable=super-init-not-called
        self.net = net
        self.root = SandboxRoot(product="p304_wifi", device_addr=net.device_addr)
        self.daemon = self.ctrl = self.mon = None
        with open(self.root.file("/etc/params.dat"), "a") as f:
            f.write(" wifi = on\n wifi_mode = infra\n wifi_name = absent\n wifi_encrypt = none\n")
        radios_conf(self.root.file("/run/nlsim.conf"))
        self.daemon = Daemon(net, self.root)
        self.daemon.start()
        path = self.root.file("/var/wifi/wlan0")
        self.daemon.wait_for(lambda: os.path.exists(path), timeout=60, what="the supplicant's wlan0 socket")
        self.ctrl = CtrlClient(self.root, path)
        self.mon = Monitor(self.root, path)
        assert self.mon.request("ATTACH") == "OK\n"


@pytest.fixture
def wmm_host(net):
    if os.geteuid() != 0:
        pytest.skip("the air between two radios needs root for network namespaces")
    if shutil.which("tshark") is None:
        pytest.skip("tshark not installed")
    h = WmmApHost(net)
    yield h
    h.close()


def tshark(path, *args):
    r = subprocess.run(["tshark", "-r", path, *args], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    return r.stdout


def test_ap_frames_show_the_rates_and_capabilities_and_wmm_settings_are_checked(wmm_host):
    h = wmm_host
    assert h.ctrl.request("SCAN_INTERVAL 3600") == "OK\n"
    # Video: AIFSN 5 with admission control; best effort: CWmin exponent 5; voice: TXOP
    # limit 50 (32-us units). A value out of range is refused and changes nothing.
    for key, value in (("wmm_ac_vi_aifs", "5"), ("wmm_ac_vi_acm", "1"), ("wmm_ac_be_cwmin", "5"),
                       ("wmm_ac_vo_txop_limit", "50")):
        assert h.ctrl.request("SET %s %s" % (key, value)) == "OK\n", key
    for key, value in (("wmm_ac_bk_aifs", "0"), ("wmm_ac_vi_cwmax", "16"), ("wmm_ac_xx_aifs", "2")):
        assert h.ctrl.request("SET %s %s" % (key, value)) == "FAIL\n", key

    h.net.run_device("ip", "link", "set", "wlan1", "up")
    nid = h.start_ap(("ssid", '"%s"' % SSID))
    # The second radio's scan for the SSID draws the AP's probe response onto the air:
    # the elements it shares with the beacon, built by the same writers.
    wait_until(lambda: any(b == AP_ADDR for b, _ in h.scan_entries(SSID)), "the AP's probe response")
    # Stop the AP so that the capture holds only whole frames when tshark reads it.
    start = len(h.mon.events)
    assert h.ctrl.request("REMOVE_NETWORK %s" % nid) == "OK\n"
    h.mon.wait_event_after("AP-DISABLED ", start, 60)

    path = h.root.file("/run/air.pcap")
    ours = "wlan.fc.type_subtype == 5 && wlan.sa == %s" % AP_ADDR
    assert tshark(path, "-Y", "(%s) && (_ws.malformed || _ws.expert.severity >= warning)" % ours).strip() == ""
    fields = ["wlan.supported_rates", "wlan.extended_supported_rates", "wlan.wfa.ie.wme.subtype",
              "wlan.wfa.ie.wme.version", "wlan.wfa.ie.wme.qos_info.ap.u_apsd",
              "wlan.wfa.ie.wme.qos_info.ap.parameter_set_count", "wlan.wfa.ie.wme.acp.aci",
              "wlan.wfa.ie.wme.acp.acm", "wlan.wfa.ie.wme.acp.aifsn", "wlan.wfa.ie.wme.acp.ecw.min",
              "wlan.wfa.ie.wme.acp.ecw.max", "wlan.wfa.ie.wme.acp.txop_limit", "wlan.extcap.b2"]
    cmd = ["-Y", ours, "-T", "fields", "-E", "separator=|", "-E", "aggregator=,"]
    for f in fields:
        cmd += ["-e", f]
    lines = [l for l in tshark(path, *cmd).splitlines() if l.strip()]
    assert lines, "no probe response of %s in the capture" % AP_ADDR
    b = dict(zip(fields, lines[0].split("|")))
    for line in lines[1:]:
        assert line == lines[0], (lines[0], line)

    # 802.11g: 1, 2, 5.5 and 11 Mbit/s basic, the OFDM rates from 24 Mbit/s on in the
    # extended element.
    assert [int(x, 0) for x in b["wlan.supported_rates"].split(",")] == [
        0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24], b
    assert [int(x, 0) for x in b["wlan.extended_supported_rates"].split(",")] == [0x30, 0x48, 0x60, 0x6C], b
    assert b["wlan.extcap.b2"] in ("1", "True"), b
    # Without HT an AP the supplicant starts runs without WMM.
    assert b["wlan.wfa.ie.wme.subtype"] == "" and b["wlan.wfa.ie.wme.acp.aifsn"] == "", b
