"""Reads what a visitor sees on pages of the web interface in Debian's Chromium, in
English and in German (run inside the client namespace).

Usage: browser_words.py BASE_URL ARTIFACT_DIR USER PASSWORD PAGE...
USER "-" signs in nowhere. Prints one JSON object: per page and language the option
labels of every select (by its id), the values of the status tables, the font weight
of every checkbox label, the tab marked current, the badges, and on the Wi-Fi page the
scan list (column heads, mode cells, link texts, the line above it); the console
messages and the requests that failed. Saves a screenshot of each page.
"""
import json
import os
import sys

from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as ec

from browser_session import Browser

base, artifacts, user, password = sys.argv[1:5]
pages = sys.argv[5:]
browser = Browser(artifacts, logs=("browser", "performance"))
driver, wait = browser.driver, browser.wait
found = {"console": [], "failed": [], "pages": {}}

READ = """
const text = e => e.textContent.trim();
const out = {options: {}, values: [], check_weights: [], current_tab: null, badges: []};
document.querySelectorAll("main select[id]").forEach(s => {
  out.options[s.id] = Array.from(s.options).map(text);
});
document.querySelectorAll("main table.kv td").forEach(td => out.values.push(text(td)));
document.querySelectorAll("main input[type=checkbox]").forEach(box => {
  const label = box.id ? document.querySelector("label[for='" + box.id + "']") : null;
  const own = label || box.closest("label");
  if (own) out.check_weights.push([box.id || box.name, getComputedStyle(own).fontWeight]);
});
const tab = document.querySelector("main .btn-group [aria-current=page]");
if (tab) out.current_tab = [text(tab), getComputedStyle(tab).backgroundColor,
                            getComputedStyle(tab.parentNode.querySelector(":not([aria-current])")).backgroundColor];
document.querySelectorAll("main .badge").forEach(b => out.badges.push(text(b)));
out.eapsel = document.querySelector("button[name=eapsel]") !== null;
const list = document.getElementById("wifi-list");
if (list) {
  out.wifi = {heads: Array.from(list.closest("table").querySelectorAll("thead th")).map(text),
              modes: Array.from(list.querySelectorAll("td[id^=WI]")).map(text),
              links: Array.from(list.querySelectorAll("a")).map(text),
              names: Array.from(list.querySelectorAll("td[id^=WN]")).map(text),
              line: text(document.getElementById("wifi-state"))};
}
return out;
"""

try:
    if user != "-":
        browser.login(base, user, password, ready=(By.CSS_SELECTOR, ".topbar .user"))
    for lang in ("en", "de"):
        for page in pages:
            driver.get(base + page.replace(".html", "_%s.html" % lang))
            wait.until(lambda d: d.execute_script("return document.readyState") == "complete")
            wait.until(ec.presence_of_element_located((By.TAG_NAME, "h1")))
            if driver.find_elements(By.ID, "wifi-list"):
                # The scan list comes after the page, by a request of its own.
                wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, "#wifi-list tr"))
            seen = driver.execute_script(READ)
            if driver.find_elements(By.ID, "wifi-list"):
                # The transfer link of the first network puts its name into the form.
                links = driver.find_elements(By.CSS_SELECTOR, "#wifi-list a")
                driver.execute_script("document.getElementById('wifi-list').scrollIntoView()")
                driver.save_screenshot(os.path.join(artifacts, "words_wifi_list_%s.png" % lang))
                if links:
                    driver.execute_script("arguments[0].scrollIntoView()", links[0])
                    links[0].click()
                    seen["wifi"]["transferred"] = driver.find_element(By.ID, "wifi_name").get_attribute("value")
            found["pages"]["%s %s" % (lang, page)] = seen
            name = "words_%s_%s.png" % (page.strip("/").replace("/", "_").replace(".html", ""), lang)
            driver.save_screenshot(os.path.join(artifacts, name))
            found["console"] += browser.console()
            found["failed"] += browser.failed_requests()
finally:
    browser.quit()
print(json.dumps(found))
