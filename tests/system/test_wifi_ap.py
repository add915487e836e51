"""The supplicant as an open access point on nlsim's air: qmr on the Wi-Fi product with
two radios (tests/fixtures/radios/two-radios.conf), a network block in mode 2 added
through wlan0's control socket. The AP comes up ("AP-ENABLED "), nlsim shows wlan0
beaconing with the parameters of START_AP, and Debian's iw scanning on the second radio
(wlan1) sees the SSID, its rates and capability; removing the network stops the AP
("AP-DISABLED ", the disconnect event), and a fresh scan no longer finds it. The test
ends with a check of the netlink capture."""
import os
import re
import shutil
import time

import pytest

from conftest import Daemon, SandboxRoot
from nl80211_check import assert_clean
from nlclient import iw_scan
from test_supplicant import CtrlClient
from test_wifi_scan import Monitor

HERE = os.path.dirname(os.path.abspath(__file__))
RADIOS = os.path.join(HERE, "..", "fixtures", "radios")
AP_ADDR = "02:00:00:00:01:00"  # wlan0 on phy0
SSID = "qmr-ap"


class ApHost:
    """qmr on the Wi-Fi product with two radios; a monitor on the supplicant's wlan0.
    env: more of the daemon's environment."""

    env = None

    def __init__(self, net, radios="two-radios.conf", env=None):
        self.net, self.env = net, env
        self.root = SandboxRoot(product="p304_wifi", device_addr=net.device_addr)
        self.daemon = self.ctrl = self.mon = None
        with open(self.root.file("/etc/params.dat"), "a") as f:
            f.write(" wifi = on\n wifi_mode = infra\n wifi_name = absent\n wifi_encrypt = none\n")
        shutil.copy(os.path.join(RADIOS, radios), self.root.file("/run/nlsim.conf"))
        self._start_daemon()

    def _start_daemon(self):
        """qmr in the host's root, with a control client and a monitor on its wlan0.
        Callers make the host before their try, so a start that fails tears down here."""
        try:
            self.daemon = Daemon(self.net, self.root, env=self.env)
            self.daemon.start()
            path = self.root.file("/var/wifi/wlan0")
            self.daemon.wait_for(lambda: os.path.exists(path), timeout=60, what="the supplicant's wlan0 socket")
            self.ctrl = CtrlClient(self.root, path)
            self.mon = Monitor(self.root, path)
            assert self.mon.request("ATTACH") == "OK\n"
        except BaseException:
            self._release()
            raise

    def air(self, *words):
        ok, lines = self.daemon.simctl("air", *words)
        assert ok, (lines, self.daemon.output()[-6000:])
        return lines

    def ap_state(self, name="wlan0"):
        """The key=value words of nlsim's ap-iface line of the interface ({} when none)."""
        for line in self.air("state"):
            if line.startswith("ap-iface %s " % name):
                return dict(w.split("=", 1) for w in line.split()[2:] if "=" in w)
        return {}

    def nlsim_port(self):
        return int(next(l for l in self.air("state") if l.startswith("port ")).split()[1])

    def scan_entries(self, *ssids):
        """A fresh scan on wlan1 (old entries flushed), probing for the SSIDs given (else
        the wildcard); [(bssid, entry text)]."""
        args = ["flush"]
        if ssids:
            args += ["ssid", *ssids]
        code, out = iw_scan(self.net.device, self.nlsim_port(), "wlan1", *args)
        assert code == 0, out
        return [(b[:17], b) for b in re.split(r"^BSS ", out, flags=re.M)[1:]]

    def scan_second_radio(self):
        """{bssid: entry text} of a fresh wildcard scan on wlan1."""
        return dict(self.scan_entries())

    def add_ap(self, *settings):
        """A mode-2 network with the SSID, open, on 2437 MHz and the further settings, not
        yet selected: its id."""
        nid = self.ctrl.request("ADD_NETWORK").strip()
        assert nid.isdigit(), nid
        for key, value in (("ssid", '"%s"' % SSID), ("mode", "2"), ("key_mgmt", "NONE"),
                           ("frequency", "2437"), *settings):
            assert self.ctrl.request("SET_NETWORK %s %s %s" % (nid, key, value)) == "OK\n", key
        return nid

    def start_ap(self, *settings):
        """The network of add_ap selected: its id once "AP-ENABLED " was seen and wlan0
        beacons."""
        nid = self.add_ap(*settings)
        start = len(self.mon.events)
        assert self.ctrl.request("SELECT_NETWORK %s" % nid) == "OK\n"
        self.mon.wait_event_after("AP-ENABLED ", start, 60)
        wait_until(lambda: self.ap_state().get("beaconing") == "1", "wlan0 beaconing")
        return nid

    def _stop(self):
        for c in (self.mon, self.ctrl):
            if c:
                c.close()
        if self.daemon:
            self.daemon.close()

    def _release(self):
        try:
            self._stop()
        finally:
            self.root.close()

    def close(self):
        try:
            self._stop()
            assert_clean(self.root.file("/run/nlsim.pcap"))
        finally:
            self.root.close()


@pytest.fixture
def ap_host(net):
    if os.geteuid() != 0:
        pytest.skip("the air between two radios needs root for network namespaces")
    h = ApHost(net)
    yield h
    h.close()


def wait_until(pred, what, timeout=60):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.2)
    raise AssertionError("timed out waiting for " + what)


def test_open_ap_beacons_is_seen_by_the_other_radio_and_goes_away_when_removed(ap_host):
    h = ap_host
    assert h.ctrl.request("SCAN_INTERVAL 3600") == "OK\n"
    # The second radio's interface up, for its scans.
    h.net.run_device("ip", "link", "set", "wlan1", "up")

    nid = h.start_ap()

    # START_AP reached the radio: wlan0 beacons on channel 6 with the network's SSID,
    # open, with the 802.11g basic rates and short slot time.
    st = h.ap_state()
    assert st["freq"] == "2437", st
    assert bytes.fromhex(st["ssid"]) == SSID.encode(), st
    assert st["hidden"] == "0" and st["interval"] == "100" and st["privacy"] == "0", st
    assert st["basic-rates"] == "02040b16", st
    assert st["slot"] == "1", st

    # The second radio's scan finds it: SSID, rates (basic ones starred), the ERP and
    # extended rates of the tail, and the capability without the privacy bit.
    entry = wait_until(lambda: h.scan_second_radio().get(AP_ADDR), "the AP in wlan1's scan")
    assert "SSID: %s" % SSID in entry, entry
    assert "freq: 2437" in entry, entry
    assert re.search(r"Supported rates: 1\.0\* 2\.0\* 5\.5\* 11\.0\* 6\.0 9\.0 12\.0 18\.0 *\n", entry), entry
    assert re.search(r"Extended supported rates: 24\.0 36\.0 48\.0 54\.0 *\n", entry), entry
    assert "DS Parameter set: channel 6" in entry, entry
    capa = re.search(r"capability: (.*)\((0x[0-9a-f]+)\)", entry)
    assert capa, entry
    assert int(capa.group(2), 16) == 0x0401, entry
    assert "Privacy" not in capa.group(1), entry
    assert "RSN:" not in entry and "WPA:" not in entry, entry

    # Removing the network stops the AP: STOP_AP, "AP-DISABLED ", the disconnect event.
    start = len(h.mon.events)
    assert h.ctrl.request("REMOVE_NETWORK %s" % nid) == "OK\n"
    h.mon.wait_event_after("AP-DISABLED ", start, 60)
    h.mon.wait_event_after("CTRL-EVENT-DISCONNECTED bssid=%s" % AP_ADDR, start, 60)
    wait_until(lambda: h.ap_state().get("beaconing", "0") == "0", "wlan0 no longer beaconing")
    wait_until(lambda: AP_ADDR not in h.scan_second_radio(), "the AP gone from wlan1's scan")


def test_hidden_ap_beacons_without_its_ssid_and_answers_only_probes_naming_it(ap_host):
    h = ap_host
    assert h.ctrl.request("SCAN_INTERVAL 3600") == "OK\n"
    h.net.run_device("ip", "link", "set", "wlan1", "up")
    h.start_ap(("ignore_broadcast_ssid", "1"))
    st = h.ap_state()
    assert st["hidden"] == "1" and bytes.fromhex(st["ssid"]) == SSID.encode(), st

    # A wildcard scan hears the beacon with an empty SSID and no answer naming it.
    entries = wait_until(lambda: [e for b, e in h.scan_entries() if b == AP_ADDR], "the hidden AP's beacon")
    assert SSID not in "".join(entries), entries
    # A scan probing for the SSID gets the AP's probe response with the real SSID, an
    # entry of its own beside the beacon's.
    named = wait_until(lambda: [e for b, e in h.scan_entries(SSID) if b == AP_ADDR and "SSID: %s\n" % SSID in e],
                       "the probe response naming the SSID")
    assert re.search(r"Supported rates: 1\.0\* 2\.0\* 5\.5\* 11\.0\* 6\.0 9\.0 12\.0 18\.0 *\n", named[0]), named
    assert "capability: ESS ShortSlotTime (0x0401)" in named[0], named


def test_wpa2_psk_ap_announces_rsn_and_privacy(ap_host):
    h = ap_host
    assert h.ctrl.request("SCAN_INTERVAL 3600") == "OK\n"
    h.net.run_device("ip", "link", "set", "wlan1", "up")
    h.start_ap(("key_mgmt", "WPA-PSK"), ("proto", "RSN"), ("pairwise", "CCMP"), ("group", "CCMP"),
               ("psk", '"secret phrase"'))
    assert h.ap_state()["privacy"] == "1", h.ap_state()
    entry = wait_until(lambda: h.scan_second_radio().get(AP_ADDR), "the AP in wlan1's scan")
    assert "capability: ESS Privacy ShortSlotTime (0x0411)" in entry, entry
    rsn = entry.split("RSN:", 1)[1] if "RSN:" in entry else ""
    assert "Group cipher: CCMP" in rsn and "Pairwise ciphers: CCMP" in rsn, entry
    assert "Authentication suites: PSK" in rsn, entry
