"""Visits pages of the web interface in Debian's Chromium without a login (run inside the
client namespace) and reports what a reader sees on them.

Usage: browser_labels.py BASE_URL ARTIFACT_DIR PAGE...
Prints one JSON list: per page the menu headings, the row labels and the status table,
the USB port badge, column heads and hint, the IPv4 page's DHCP box and address source,
the Wi-Fi page's channel label and its signal (word and the bar's width in pixels).
Saves a screenshot of each page.
"""
import json
import os
import sys

from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as ec

from browser_session import Browser

base, artifacts = sys.argv[1:3]
browser = Browser(artifacts)
driver, wait = browser.driver, browser.wait


def texts(selector):
    return [e.get_attribute("textContent").strip() for e in driver.find_elements(By.CSS_SELECTOR, selector)]


def first(selector, attribute="textContent"):
    found = driver.find_elements(By.CSS_SELECTOR, selector)
    return found[0].get_attribute(attribute).strip() if found else None


out = []
try:
    for page in sys.argv[3:]:
        driver.get(base + page.replace(".html", "_en.html"))
        wait.until(ec.presence_of_element_located((By.TAG_NAME, "h1")))
        rows = driver.find_elements(By.CSS_SELECTOR, "table.kv tr")
        status = {}
        for row in rows:
            th, td = row.find_elements(By.TAG_NAME, "th"), row.find_elements(By.TAG_NAME, "td")
            if th and td:
                status[th[0].get_attribute("textContent").strip()] = td[0].get_attribute("textContent").strip()
        bar = driver.find_elements(By.CSS_SELECTOR, "table.kv .wfl")
        dhcp = driver.find_elements(By.CSS_SELECTOR, "input[type=checkbox][name=ip_dhcp]")
        out.append({
            "page": page,
            "nav_headings": texts("#nav h2"),
            "row_labels": texts("table.kv th"),
            "status": status,
            "badge": first("#ports-h .badge"),
            "columns": texts("table.ports th"),
            "hint": first("section p.hint"),
            "dhcp_checked": dhcp[0].is_selected() if dhcp else None,
            "set_by": status.get("Address set by"),
            "channel_label": first("label[for=wifi_channel]"),
            "signal_text": first("table.kv .wfl-text"),
            "signal_width": bar[0].size["width"] if bar else 0,
        })
        ports = driver.find_elements(By.ID, "ports-h")
        if ports:
            driver.execute_script("arguments[0].scrollIntoView()", ports[0])
        name = "demo_%s.png" % page.strip("/").replace("/", "_").replace(".html", "")
        driver.save_screenshot(os.path.join(artifacts, name))
finally:
    browser.quit()
print(json.dumps(out))
