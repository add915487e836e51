"""scripts/demo as a newcomer meets it: the demo runs (on the build under test, in
namespaces and a root of its own), and the commands that README.md prints in "Try it" run
as printed against it (only the namespace and root names are replaced), in their order;
the Wi-Fi section against `scripts/demo --wifi`. A headless browser then looks at the
pages the README sends people to."""
import json
import os
import re
import shutil
import signal
import subprocess
import time

import pytest

from conftest import BUILD, REPO

HERE = os.path.dirname(os.path.abspath(__file__))
ARTIFACTS = os.environ.get("QMR_ARTIFACTS", os.path.join(BUILD, "artifacts", "demo"))


def readme_blocks():
    """{heading: [command lines]} of the README's "Try it" section, in order."""
    text = open(os.path.join(REPO, "README.md"), encoding="utf-8").read()
    section = text.split("\n## Try it\n", 1)[1].split("\n## ", 1)[0]
    blocks = {}
    heading = None
    for line in section.splitlines():
        if line.startswith("### "):
            heading = line[4:].strip()
            blocks[heading] = []
        elif heading and line.startswith("    ") and line.strip():
            blocks[heading].append(line.strip())
    return blocks


class Demo:
    """scripts/demo in the background, with names of its own."""

    def __init__(self, *options):
        tag = "%d" % (os.getpid() % 100000)
        self.device, self.client = "qmrdemod" + tag, "qmrdemoc" + tag
        self.root = "/tmp/qmr-dm" + tag
        self.out = os.path.join("/tmp", "qmr-dm%s.out" % tag)
        env = dict(os.environ, QMR_DEMO_BUILD=BUILD, QMR_DEMO_DEVICE_NS=self.device,
                   QMR_DEMO_CLIENT_NS=self.client, QMR_DEMO_ROOT=self.root)
        self.log = open(self.out, "wb")
        self.proc = subprocess.Popen(["bash", os.path.join(REPO, "scripts", "demo"), *options], env=env,
                                     stdout=self.log, stderr=subprocess.STDOUT, cwd=REPO, start_new_session=True)

    def output(self):
        with open(self.out, "rb") as f:
            return f.read().decode(errors="replace")

    def wait_output(self, text, timeout=180):
        end = time.monotonic() + timeout
        while text not in self.output():
            if self.proc.poll() is not None or time.monotonic() > end:
                raise AssertionError("no %r from the demo:\n%s" % (text, self.output()[-5000:]))
            time.sleep(0.2)

    def run(self, line):
        """A README command line as printed, with this demo's names; (status, output)."""
        line = line.replace("qmr-client", self.client).replace("/tmp/qmr-demo", self.root)
        r = subprocess.run(["bash", "-c", line], cwd=REPO, capture_output=True, text=True, timeout=120)
        return r.returncode, r.stdout + r.stderr

    def stop(self):
        """Ctrl-C as a person gives it (to every process of the terminal's foreground
        group); the demo then removes its namespaces."""
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGINT)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.log.close()
        left = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
        for ns in (self.device, self.client):
            if re.search(r"^%s\b" % ns, left, re.M):
                subprocess.run(["ip", "netns", "del", ns], check=False)
        shutil.rmtree(self.root, ignore_errors=True)
        return left


@pytest.fixture
def demo():
    if os.geteuid() != 0:
        pytest.skip("the demo needs root for network namespaces")
    made = []

    def make(*options):
        d = Demo(*options)
        made.append(d)
        return d

    yield make
    for d in made:
        left = d.stop()
        assert "demo: stopped and cleaned up" in d.output()
        assert d.device not in left and d.client not in left, left
        os.unlink(d.out)


def run_block(d, lines, expect_ok=True):
    outputs = []
    for line in lines:
        # HTTPS waits for the certificate that the first start makes in the background.
        end = time.monotonic() + 60
        while True:
            status, out = d.run(line)
            if status == 0 or not expect_ok or time.monotonic() > end:
                break
            time.sleep(1)
        assert status == 0, "%s\n%s" % (line, out)
        outputs.append(out)
    return "\n".join(outputs)


def browse(d, *pages):
    if not (shutil.which("chromium") and shutil.which("chromedriver")):
        return None
    r = subprocess.run(["ip", "netns", "exec", d.client, "/usr/bin/python3", os.path.join(HERE, "browser_labels.py"),
                        "http://198.18.0.1", ARTIFACTS, *pages], capture_output=True, text=True, timeout=240)
    assert r.returncode == 0, r.stderr[-3000:]
    return {p["page"]: p for p in json.loads(r.stdout.strip().splitlines()[-1])}


def test_readme_commands_run_as_printed_against_the_demo(demo):
    blocks = readme_blocks()
    assert {"Web interface", "USB devices and the USB server", "SNMP", "The simulated board",
            "Wi-Fi", "Logins and the monitoring log"} <= set(blocks), blocks.keys()
    d = demo()
    d.wait_output("demo: press Ctrl-C to stop")
    banner = d.output()
    for text in ("curl -sL http://198.18.0.1/ | grep '<title>'", "usbsrv.py 198.18.0.1 list", "TLS 9443",
                 "snmpget -v2c -c velmor 198.18.0.1 1.3.6.1.2.1.1.5.0", "simctl --root %s help" % d.root):
        assert text in banner, banner

    web = run_block(d, blocks["Web interface"])
    assert web.count("<title>Overview") == 2, web
    usb = run_block(d, blocks["USB devices and the USB server"])
    assert "table entries  10" in usb and "USB ports      4" in usb, usb
    # Both devices, listed over plain TCP and over TLS, and the loopback opened.
    assert len(re.findall(r"^\s+1\s+2 high\s+1234:5678", usb, re.M)) == 2, usb
    assert len(re.findall(r"^\s+0\s+1 high\s+0781:5567", usb, re.M)) == 2, usb
    assert "opened entry 1 on port 2" in usb and "product       Loopback" in usb and "closed entry 1" in usb, usb
    assert "configuration 1 " in usb and "configuration 2 " in usb, usb  # the loopback has two
    snmp = run_block(d, blocks["SNMP"])
    assert snmp.count('STRING: "QMR-0287A1"') == 2 and 'STRING: "eth0"' in snmp, snmp
    run_block(d, blocks["The simulated board"])
    moni = run_block(d, blocks["Logins and the monitoring log"])
    assert "is up and running" in moni, moni

    pages = browse(d, "/start.html", "/network/ipv4.html")
    if pages is not None:
        start, ipv4 = pages["/start.html"], pages["/network/ipv4.html"]
        assert start["nav_headings"].count("Security") == 1, start["nav_headings"]
        assert start["row_labels"].count("Hardware address") == 1, start["row_labels"]
        assert start["badge"] == "2 devices connected · at most 10", start["badge"]
        assert "IP VLAN" in start["columns"] and "∗: every network" in start["hint"], start
        assert ipv4["dhcp_checked"] is False and ipv4["set_by"] == "Parameter file", ipv4


def test_wifi_demo_joins_the_access_point(demo):
    d = demo("--wifi")
    d.wait_output("demo: the appliance joined the access point qmr-lab")
    d.wait_output("demo: press Ctrl-C to stop")
    out = run_block(d, readme_blocks()["Wi-Fi"])
    assert re.search(r"^\d+ assoc ap=qmr-lab ", out, re.M), out
    assert "link=associated bssid=02:00:00:00:aa:01 freq=2437" in out, out
    assert "<td>COMPLETED</td>" in out and "<td>2.4GHz / 6 / 2437</td>" in out, out
    # Over the air, the client reaches the appliance's other services too.
    status, snmp = d.run("ip netns exec qmr-client snmpget -v2c -c velmor 198.18.0.1 1.3.6.1.2.1.1.5.0")
    assert status == 0 and 'STRING: "QMR-0304A1"' in snmp, snmp

    pages = browse(d, "/network/wlan.html")
    if pages is not None:
        wlan = pages["/network/wlan.html"]
        assert wlan["status"]["Band / current channel / frequency in MHz"] == "2.4GHz / 6 / 2437", wlan
        assert wlan["channel_label"] == "Channel of an own network (Soft AP)", wlan
        assert wlan["signal_text"] in ("excellent", "very good", "good"), wlan
        assert wlan["signal_width"] >= 40, wlan

    # Ctrl-C stops the daemon before its radio: no step of its Wi-Fi teardown finds
    # wlan0 gone, and clearing its address reports no error.
    d.stop()
    after = d.output().split("demo: press Ctrl-C to stop", 1)[1]
    assert "demo: stopped and cleaned up" in after, after
    for error in ("No such device", "No such file", "ioctl("):
        assert error not in after, after
