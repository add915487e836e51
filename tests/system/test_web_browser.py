"""The web interface in a real browser: Debian's Chromium, headless, from the client namespace."""
import json
import os
import re
import shutil
import subprocess

import pytest

from conftest import BUILD, REPO, Daemon, SandboxRoot
import usb_env
from webutil import ADMIN_PWD, start_web

HERE = os.path.dirname(os.path.abspath(__file__))
ARTIFACTS = os.environ.get("QMR_ARTIFACTS", os.path.join(BUILD, "artifacts", "web"))


def test_browser_logs_in_follows_links_and_saves_a_form(daemon, root):
    if not (shutil.which("chromium") and shutil.which("chromedriver")):
        pytest.skip("Chromium and its driver are not installed (scripts/deps)")
    start_web(daemon, logins=True)
    r = subprocess.run(["ip", "netns", "exec", daemon.net.client, "/usr/bin/python3",
                        os.path.join(HERE, "browser_check.py"), "http://%s" % daemon.net.device_addr,
                        ARTIFACTS, "Admin", ADMIN_PWD], capture_output=True, text=True, timeout=240)
    assert r.returncode == 0, r.stderr[-3000:]
    found = json.loads(r.stdout.strip().splitlines()[-1])
    steps = {s["step"]: s for s in found["steps"]}
    assert found["console"] == []

    login = steps["login page"]
    assert login["title"].startswith("Sign in")
    assert login["focus"] == ["name", "pwd", "button:submit"]
    start = steps["start page"]
    assert start["url"].endswith("/start_en.html") and start["h1"] == "Overview"
    assert start["user"] == "Signed in as Admin"
    saved = steps["form saved"]
    assert saved["notice"] == "Parameters have been changed." and saved["value"] == "Browser Lab"
    assert "sys_name = Browser Lab" in open(root.file("/etc/params.dat")).read()
    german = steps["german start page"]
    assert german["url"].endswith("/start_de.html") and german["h1"] == "Übersicht"
    assert "Neustart" in german["menu"]
    phone = steps["phone"]
    assert phone["nav_hidden"] and phone["nav_open"] and phone["scroll_width"] <= 390
    for name in ("login.png", "start.png", "start_de.png", "start_phone.png", "login_phone.png"):
        assert os.path.getsize(os.path.join(ARTIFACTS, name)) > 1000


NEED_BROWSER = pytest.mark.skipif(not (shutil.which("chromium") and shutil.which("chromedriver")),
                                  reason="Chromium and its driver are not installed (scripts/deps)")

# Rows of the page table that are no page a user opens from the site map: the sign-in and
# sign-out, the site map itself, the help pages (no template in this product), the views
# of one stored certificate (opened from its row), the steps of a firmware update after
# the upload, and the part of the load page that it includes. Static files, streams and
# downloads (flag 0x01) and actions (.cgi) are left out by their kind.
NOT_ON_THE_MAP = re.compile(r"^/(index|exit|sitemap)\.html$|^/help/|^/security/show|"
                            r"^/maintenance/update(r|check)\.html$|^/info/workload\.html$")


def user_pages(ports, features):
    """The pages of the page table (web/pages.cpp) that the site map must link for a
    product with this many USB ports and these features ("relay", "wifi")."""
    table = open(os.path.join(REPO, "web", "pages.cpp")).read()
    pages = set()
    for url, flags in re.findall(r'^\s*\{"(/[^"]*)", \d, (0x[0-9a-f]+), nullptr, nullptr\},$', table, re.M):
        if int(flags, 16) & 0x01 or url.endswith(".cgi") or NOT_ON_THE_MAP.search(url):
            continue
        if url == "/device/relay.html" and "relay" not in features:
            continue
        if url == "/network/wlan.html" and "wifi" not in features:
            continue
        if "N." in url:
            pages |= {url.replace("N.", "%d." % n) for n in range(1, ports + 1)}
        else:
            pages.add(url)
    assert len(pages) > 40, pages  # the table was read
    return pages


@NEED_BROWSER
@pytest.mark.parametrize("product,ports,features,lang", [("p287_4port", 4, {"relay"}, "de"),
                                                        ("p305_2port", 2, set(), "en")])
def test_site_map_links_every_user_page_and_every_link_answers(net, product, ports, features, lang):
    root = SandboxRoot(product=product, device_addr=net.device_addr)
    daemon = Daemon(net, root)
    try:
        start_web(daemon, logins=True)
        r = subprocess.run(["ip", "netns", "exec", net.client, "/usr/bin/python3",
                            os.path.join(HERE, "browser_sitemap.py"), "http://%s" % net.device_addr,
                            os.path.join(ARTIFACTS, product), "Admin", ADMIN_PWD, lang],
                           capture_output=True, text=True, timeout=400)
        assert r.returncode == 0, r.stderr[-3000:]
        found = json.loads(r.stdout.strip().splitlines()[-1])
    finally:
        daemon.close()
        root.close()
    assert found["console"] == [] and found["failed"] == [], (found["console"], found["failed"])
    assert found["h1"] == {"de": "Seitenübersicht", "en": "Site map"}[lang]
    # Every link keeps the page's language and opens its page: 200, no redirect (to the
    # sign-in page or elsewhere), a heading, in that language.
    plain = set()
    for link, page in found["pages"].items():
        assert re.search(r"_%s(\.html)?$" % lang, link), link
        assert page["status"] == 200 and page["url"] == link, (link, page)
        assert page["h1"] and page["lang"] == lang, (link, page)
        plain.add(re.sub(r"_%s(\.html|$)" % lang, r"\1", link))
    # Every page a user opens is on the map, and nothing else is.
    assert plain == user_pages(ports, features)


# Option labels that read the same in German: protocol and method names.
SAME_IN_GERMAN = {"---", "--", "SNMPv1", "SNMPv3", "TLS 1", "TLS 1.1", "TLS 1.2", "TLS 1.3"}


def read_pages(daemon, *pages, user="Admin", password=ADMIN_PWD):
    r = subprocess.run(["ip", "netns", "exec", daemon.net.client, "/usr/bin/python3",
                        os.path.join(HERE, "browser_words.py"), "http://%s" % daemon.net.device_addr,
                        ARTIFACTS, user, password] + list(pages), capture_output=True, text=True, timeout=400)
    assert r.returncode == 0, r.stderr[-3000:]
    found = json.loads(r.stdout.strip().splitlines()[-1])
    assert found["console"] == [] and found["failed"] == [], (found["console"], found["failed"])
    return found["pages"]


def english_option_labels(pages, page):
    """The option labels of the German page that are still the English ones."""
    en, de = pages["en " + page]["options"], pages["de " + page]["options"]
    assert en.keys() == de.keys() and en, (en, de)
    left = []
    for select, labels in en.items():
        assert len(labels) == len(de[select]), select
        left += ["%s: %s" % (select, e) for e, d in zip(labels, de[select]) if e == d and e not in SAME_IN_GERMAN]
    return left


@NEED_BROWSER
def test_german_notification_and_relay_pages_have_no_english_option_label(daemon):
    start_web(daemon, logins=True)
    pages = read_pages(daemon, "/device/notify.html", "/device/relay.html")
    for page in ("/device/notify.html", "/device/relay.html"):
        assert english_option_labels(pages, page) == [], page
    assert pages["de /device/notify.html"]["options"]["notistat_d"][:2] == ["Täglich", "Montag"]
    relay = pages["de /device/relay.html"]["options"]
    assert relay["relay_ctrl"] == ["benutzerdefiniert", "ereignisabhängig", "statusabhängig"]
    assert "beliebiger USB-Port" in relay["relay_eve_ucon"] and "unterbrochen" in relay["relay_eve_net"]


@NEED_BROWSER
def test_pages_show_empty_values_checkbox_labels_tabs_and_states_in_one_form(daemon):
    start_web(daemon, logins=True, zqn_port=usb_env.PLAIN_PORT)
    usb_env.plug(daemon, "port:1", "loopback", "vid=0x1234", "pid=0x0007")
    pages = read_pages(daemon, "/start.html", "/contact.html", "/security/ssl.html", "/security/details.html",
                       "/security/usbport1.html", "/security/usbpsec1.html", "/security/http.html",
                       "/security/snmp.html", "/security/port_access.html", "/network/dns.html",
                       "/device/monitor.html", "/maintenance/restart.html", "/security/certificate.html")
    # Empty values read "---" on every page, never a dash of another length or "None".
    values = [v for seen in pages.values() for v in seen["values"]]
    assert "---" in values
    assert not [v for v in values if v in ("—", "–", "-", "None", "Keine", "none", "keine")], values
    # Checkbox labels have one weight, whether the page is a security page or not.
    weights = {w for seen in pages.values() for _, w in seen["check_weights"]}
    assert weights == {"400"}, [(p, seen["check_weights"]) for p, seen in pages.items()]
    # The port's two pages each mark their own tab, drawn unlike the other one.
    for lang, status, security in (("en", "Status", "Security"), ("de", "Status", "Sicherheit")):
        tab = pages["%s /security/usbport1.html" % lang]["current_tab"]
        assert tab[0] == status and tab[1] != tab[2], tab
        assert pages["%s /security/usbpsec1.html" % lang]["current_tab"][0] == security
    # No raw keywords on the certificate page: a generated own certificate is "present",
    # the others are none.
    badges = pages["en /security/certificate.html"]["badges"]
    assert badges[:4] == ["present", "none", "none", "none"], badges
    assert pages["de /security/certificate.html"]["badges"][:2] == ["vorhanden", "keine"]
    # Without a CA certificate there is no EAP choice to save.
    assert pages["en /security/certificate.html"]["eapsel"] is False
    # One device is one device.
    assert "1 device connected · at most 10" in pages["en /start.html"]["badges"]
    assert "1 Gerät verbunden · höchstens 10" in pages["de /start.html"]["badges"]
