"""The load pages under /info/: the one-line figures that the chart page polls, the
chart page inside the information page, its time-span form, and the fan level of
product 307, checked with curl and in Debian's Chromium."""
import json
import os
import shutil
import subprocess

import pytest

from conftest import BUILD, FIXTURES
from webutil import ADMIN_PWD, curl, login, start_web

HERE = os.path.dirname(os.path.abspath(__file__))
ARTIFACTS = os.environ.get("QMR_ARTIFACTS", os.path.join(BUILD, "artifacts", "web_load"))

# Board sensors of product 295, in the kernel's units (millidegrees, microamperes).
SENSORS_295 = {
    "/sys/class/hwmon/hwmon3/temp1_input": "51400",  # main board temperature
    "/sys/class/hwmon/hwmon0/temp1_input": "38600",  # second temperature
    "/sys/class/hwmon/hwmon1/temp1_input": "41000",  # third temperature
    "/sys/class/hwmon/hwmon2/temp1_input": "44000",  # PHY temperature
    "/sys/class/hwmon/hwmon4/current_c1": "250000",  # current A
    "/sys/class/hwmon/hwmon4/current_c2": "150000",  # current B
    "/sys/class/hwmon/hwmon5/current_c1": "70000",  # current C
    "/sys/class/hwmon/hwmon5/current_c2": "40000",  # current D
}


def use_product(root, product):
    shutil.copy(os.path.join(FIXTURES, "products", product), root.file("/proc/product_params"))


def write_sensors(root, files):
    for path, value in files.items():
        os.makedirs(os.path.dirname(root.file(path)), exist_ok=True)
        with open(root.file(path), "w") as f:
            f.write(value + "\n")


def state_line(daemon, *args):
    status, headers, body = curl(daemon, "/info/wloadstate.html", *args)
    assert " 200 " in status + " ", status
    return headers, body


def fan_lines(daemon):
    """Lines 30 and 31 of the board (the two fan lines), as switched on or not."""
    ok, lines = daemon.simctl("board")
    value = int(next(line for line in lines if line.startswith("board_lines")).split()[1], 16)
    return bool(value & (1 << 30)), bool(value & (1 << 31))


def test_load_state_is_one_line_of_the_newest_figures(daemon, root):
    use_product(root, "p295_display")
    write_sensors(root, SENSORS_295)
    start_web(daemon, deltaload="10m", fan_on="on", autoSync="off")

    # The first sample only sets the history up; a later one carries the sensors.
    def sampled():
        return state_line(daemon)[1].split("|")[4] == "51"
    daemon.wait_for(sampled, timeout=60, what="a load sample with the board temperature")
    daemon.wait_for(lambda: state_line(daemon)[1].endswith("|fan is running"), timeout=30,
                    what="the fan switched on by fan_on")
    headers, body = state_line(daemon)
    assert headers["content-type"][0].startswith("text/plain")
    assert "\n" not in body and "<" not in body
    fields = body.split("|")
    assert len(fields) == 16, body
    numbers = [int(f) for f in fields[:15]]
    idle0, idle1, mavail, mfree = numbers[:4]
    assert 0 <= idle0 <= 100 and -1 <= idle1 <= 100
    assert 0 <= mfree <= mavail <= 100
    # Tcpu, Tbox, Tbx2, Tbx3 in degrees; Pg1 (x20 on this product), Pg2, Pg3, Pg4 in mA;
    # the CPU frequency in MHz (the host's own, 0 when it tells none); no USB transfer
    # yet; the fan text.
    assert numbers[4:12] == [51, 39, 41, 44, 500, 150, 70, 40]
    assert numbers[12] >= 0 and numbers[13:] == [0, 0]
    assert fields[15] == "fan is running"
    assert int(headers["content-length"][0]) == len(body)


def test_load_page_renders_inside_the_information_page_and_saves_its_time_span(daemon, root):
    use_product(root, "p295_display")
    write_sensors(root, SENSORS_295)
    start_web(daemon, deltaload="1h", autoSync="off")
    # The board task switches the fan off once it has set the board up.
    daemon.wait_for(lambda: state_line(daemon)[1].endswith("|fan is stopped"), what="the fan switched off")

    status, _, body = curl(daemon, "/info/workload.html")
    assert " 200 " in status + " "
    assert 'data-wload="/info/wloadstate.html"' in body and "<html" not in body
    assert 'width="768" height="128"' in body
    # The figures of this product: three more temperatures, four currents, the fan.
    for label in ("Temperature 2", "Temperature 3", "PHY temperature", "USB current D", "Fan"):
        assert label in body, label
    assert "the fan is not running" in body

    status, _, body = curl(daemon, "/info/wload", "-d", "action=set&deltaload=10m")
    assert " 200 " in status + " "
    assert "<h1>Information</h1>" in body and 'data-wload="/info/wloadstate.html"' in body
    assert '<option value="10m" selected>' in body
    assert "deltaload = 10m" in open(root.file("/etc/params.dat")).read()


@pytest.mark.parametrize("product, switched", [("p307_fan", True), ("p295_display", False)])
def test_fan_level_form_sets_the_two_fan_lines_on_product_307_only(daemon, root, product, switched):
    use_product(root, product)
    start_web(daemon, autoSync="off")
    if product == "p295_display":
        # Product 295 switches its fan off at start: line 30 on.
        daemon.wait_for(lambda: fan_lines(daemon)[0], what="the fan switched off at start")
    before = fan_lines(daemon)

    # A link from elsewhere (a GET without a session) changes nothing.
    curl(daemon, "/info/wload?FanOnLH=H")
    assert fan_lines(daemon) == before

    for level, lines in (("H", (False, True)), ("L", (True, False)), ("O", (False, False))):
        status, _, body = curl(daemon, "/info/wload", "-d", "FanOnLH=" + level)
        assert " 200 " in status + " "
        if switched:
            assert fan_lines(daemon) == lines, level
            assert 'value="%s" checked' % level in body
        else:
            assert fan_lines(daemon) == before, level
            assert 'name="FanOnLH"' not in body


def test_load_page_in_a_browser_shows_the_chart_and_renews_its_figures(daemon, root):
    if not (shutil.which("chromium") and shutil.which("chromedriver")):
        pytest.skip("Chromium and its driver are not installed (scripts/deps)")
    use_product(root, "p295_display")
    write_sensors(root, SENSORS_295)
    start_web(daemon, logins=True, deltaload="10m", autoSync="off")
    jar = root.file("/tmp/curl-cookies")
    login(daemon, jar=jar)
    daemon.wait_for(lambda: state_line(daemon, "-b", jar)[1].split("|")[4] == "51", timeout=60,
                    what="a load sample with the board temperature")
    r = subprocess.run(["ip", "netns", "exec", daemon.net.client, "/usr/bin/python3",
                        os.path.join(HERE, "browser_load.py"), "http://%s" % daemon.net.device_addr,
                        ARTIFACTS, "Admin", ADMIN_PWD,
                        root.file("/sys/class/hwmon/hwmon3/temp1_input"), "63000"], capture_output=True, text=True, timeout=240)
    assert r.returncode == 0, r.stderr[-3000:]
    found = json.loads(r.stdout.strip().splitlines()[-1])
    assert found["console"] == [] and found["failed"] == []
    # The chart page keeps the language of the page it was opened from.
    assert found["url"].endswith("/info/wload_en")
    assert found["h1"] == "Information"
    # The chart is the whole history, 768 samples wide and 128 high, shown across the card.
    assert found["chart"] == {"naturalWidth": 768, "naturalHeight": 128, "complete": True}
    assert found["chart_width"] > 600
    assert found["board_before"] == "51" and found["board_after"] == "63"
    assert "Board temperature" in found["legend"] and "PHY temperature" in found["legend"]
    assert os.path.getsize(os.path.join(ARTIFACTS, "load.png")) > 10000
