"""Follows every link of the site map in Debian's Chromium (run inside the client
namespace) after signing in.

Usage: browser_sitemap.py BASE_URL ARTIFACT_DIR USER PASSWORD LANG
Prints one JSON object: the site map's heading and links (the address as written), and
per link the status the server answered (redirects not followed), the address the
browser reached, its h1 and the html lang; the console messages and failed requests.
"""
import json
import os
import sys

from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as ec

from browser_session import Browser

base, artifacts, user, password, lang = sys.argv[1:6]
browser = Browser(artifacts, logs=("browser", "performance"))
driver, wait = browser.driver, browser.wait
found = {"console": [], "failed": [], "links": [], "pages": {}}

STATUS = """
const done = arguments[arguments.length - 1];
Promise.all(arguments[0].map(u => fetch(u, {credentials: "same-origin", redirect: "manual"})
    .then(r => [u, r.type === "opaqueredirect" ? 302 : r.status]).catch(e => [u, String(e)])))
  .then(done);
"""

try:
    browser.login(base, user, password, ready=(By.CSS_SELECTOR, ".topbar .user"))
    driver.get(base + "/sitemap_%s.html" % lang)
    wait.until(ec.presence_of_element_located((By.CSS_SELECTOR, "main h1")))
    found["h1"] = driver.find_element(By.CSS_SELECTOR, "main h1").text
    found["links"] = [a.get_attribute("href").replace(base, "")
                      for a in driver.find_elements(By.CSS_SELECTOR, "main a[href]")]
    driver.save_screenshot(os.path.join(artifacts, "sitemap_%s.png" % lang))
    found["console"] += browser.console()
    found["failed"] += browser.failed_requests()
    driver.set_script_timeout(60)
    status = dict(driver.execute_async_script(STATUS, sorted(set(found["links"]))))
    for link in sorted(set(found["links"])):
        driver.get(base + link)
        wait.until(lambda d: d.execute_script("return document.readyState") == "complete")
        h1 = driver.find_elements(By.CSS_SELECTOR, "main h1")
        found["pages"][link] = {"status": status.get(link), "url": driver.current_url.replace(base, ""),
                                "h1": h1[0].text if h1 else "",
                                "lang": driver.find_element(By.TAG_NAME, "html").get_attribute("lang")}
        found["console"] += browser.console()
        found["failed"] += browser.failed_requests()
finally:
    browser.quit()
print(json.dumps(found))
