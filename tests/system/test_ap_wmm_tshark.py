"""The access point's rates, extended capabilities and WMM announcement as tshark's own
802.11 dissector reads them from nlsim's air capture: qmr runs an open mode-2 network
block on a radio that announces extended channel switching, after WMM parameters were
set through the control interface (SET wmm_ac_*, values out of range refused). Its
probe responses (built by the beacon's element writers, and the frames nlsim puts on
the air) show the 802.11g rates with the basic ones marked, the extended capability,
no WMM Parameter element (a plain AP runs without HT, so WMM stays off), and carry no
malformed or warning mark.

The WMM Parameter element itself (an AP runs it when WMM is on, as a group owner does)
is dissected from the beacon and probe response that tests/tools/ap_frames builds with
the AP's own writers, its wmm_ac_* words going through the supplicant's option parser:
tshark shows the parameters as configured, again without a malformed or warning mark."""
import os
import shutil
import struct
import subprocess

import pytest

from conftest import SandboxRoot, tool_path
from test_wifi_ap import AP_ADDR, RADIOS, ApHost, wait_until

AP_FRAMES = tool_path("tests", "unit", "ap_frames")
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
        self._start_daemon()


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


def pcap(frames):
    """A pcap of 802.11 frames (link type 105, no radiotap, no FCS)."""
    out = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 105)
    for i, f in enumerate(frames):
        out += struct.pack("<IIII", 1000 + i, 0, len(f), len(f)) + f
    return out


WME_FIELDS = ["wlan.fc.type_subtype", "wlan.wfa.ie.wme.subtype", "wlan.wfa.ie.wme.version",
              "wlan.wfa.ie.wme.qos_info.ap.u_apsd", "wlan.wfa.ie.wme.qos_info.ap.parameter_set_count",
              "wlan.wfa.ie.wme.acp.aci", "wlan.wfa.ie.wme.acp.acm", "wlan.wfa.ie.wme.acp.aifsn",
              "wlan.wfa.ie.wme.acp.ecw.min", "wlan.wfa.ie.wme.acp.ecw.max", "wlan.wfa.ie.wme.acp.txop_limit",
              "wlan.supported_rates", "wlan.extended_supported_rates"]


def dissect_ap_frames(tmp_path, *words):
    r = subprocess.run([AP_FRAMES, *words], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    frames = [bytes.fromhex(line) for line in r.stdout.split()]
    assert len(frames) == 2, r.stdout
    path = str(tmp_path / "ap.pcap")
    with open(path, "wb") as f:
        f.write(pcap(frames))
    assert tshark(path, "-Y", "_ws.malformed || _ws.expert.severity >= warning").strip() == ""
    cmd = ["-T", "fields", "-E", "separator=|", "-E", "aggregator=,"]
    for field in WME_FIELDS:
        cmd += ["-e", field]
    return [dict(zip(WME_FIELDS, line.split("|"))) for line in tshark(path, *cmd).splitlines()]


@pytest.mark.parametrize("words,qos,acm,aifsn,ecw_min,ecw_max,txop", [
    # The supplicant's defaults for best effort, background, video, voice (TXOP limits
    # 3000 and 1500 us in whole 32-us units).
    ((), (True, 0), [0, 0, 0, 0], [3, 7, 2, 2], [4, 4, 3, 2], [10, 10, 4, 3], [0, 0, 93, 46]),
    # Settings through the option parser; no U-APSD; parameter-set count 5.
    (("uapsd=0", "count=5", "wmm_ac_vi_aifs=5", "wmm_ac_vi_acm=1", "wmm_ac_be_cwmin=5", "wmm_ac_bk_cwmax=8",
      "wmm_ac_vo_txop_limit=50"),
     (False, 5), [0, 0, 1, 0], [3, 7, 5, 2], [5, 4, 3, 2], [10, 8, 4, 3], [0, 0, 93, 50]),
])
def test_wmm_parameter_element_dissects_as_configured(tmp_path, words, qos, acm, aifsn, ecw_min, ecw_max, txop):
    if not os.path.exists(AP_FRAMES):
        pytest.skip("ap_frames not built")
    if shutil.which("tshark") is None:
        pytest.skip("tshark not installed")
    base = ("uapsd=1",)
    rows = dissect_ap_frames(tmp_path, *(base + tuple(words)))
    assert [int(r["wlan.fc.type_subtype"], 0) for r in rows] == [8, 5], rows
    for b in rows:
        assert (b["wlan.wfa.ie.wme.subtype"], b["wlan.wfa.ie.wme.version"]) == ("1", "1"), b
        assert (b["wlan.wfa.ie.wme.qos_info.ap.u_apsd"] in ("1", "True")) == qos[0], b
        assert int(b["wlan.wfa.ie.wme.qos_info.ap.parameter_set_count"], 0) == qos[1], b

        def per_ac(name):
            return [int(x, 0) for x in b["wlan.wfa.ie.wme.acp." + name].split(",")]

        assert per_ac("aci") == [0, 1, 2, 3], b
        assert per_ac("acm") == acm, b
        assert per_ac("aifsn") == aifsn, b
        assert per_ac("ecw.min") == ecw_min, b
        assert per_ac("ecw.max") == ecw_max, b
        assert per_ac("txop_limit") == txop, b
        assert [int(x, 0) for x in b["wlan.supported_rates"].split(",")] == [
            0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24], b
        assert [int(x, 0) for x in b["wlan.extended_supported_rates"].split(",")] == [0x30, 0x48, 0x60, 0x6C], b


def test_wmm_words_out_of_range_are_refused_by_the_frame_tool():
    if not os.path.exists(AP_FRAMES):
        pytest.skip("ap_frames not built")
    for word in ("wmm_ac_vi_aifs=0", "wmm_ac_be_cwmin=16", "wmm_ac_vo_txop_limit=65536", "wmm_ac_xx_acm=1"):
        r = subprocess.run([AP_FRAMES, word], capture_output=True, text=True, timeout=60)
        assert r.returncode == 2 and "bad word" in r.stderr, (word, r.stderr)
