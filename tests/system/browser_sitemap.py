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

# What is read of a page, in one round trip to the driver.
READ = """
const h1 = document.querySelector("main h1");
return [location.href, h1 ? h1.innerText.trim() : "", document.documentElement.getAttribute("lang")];
"""

try:
    browser.login(base, user, password, ready=(By.CSS_SELECTOR, ".topbar .user"))
    driver.get(base + "/sitemap_%s.html" % lang)
    wait.until(ec.presence_of_element_located((By.CSS_SELECTOR, "main h1")))
    found["h1"] = driver.find_element(By.CSS_SELECTOR, "main h1").text
    # The links' addresses in one round trip, not one per link.
    hrefs = driver.execute_script('return Array.from(document.querySelectorAll("main a[href]"), a => a.href);')
    found["links"] = [href.replace(base, "") for href in hrefs]
    driver.save_screenshot(os.path.join(artifacts, "sitemap_%s.png" % lang))
    found["console"] += browser.console()
    found["failed"] += browser.failed_requests()
    driver.set_script_timeout(60)
    status = dict(driver.execute_async_script(STATUS, sorted(set(found["links"]))))
    for link in sorted(set(found["links"])):
        driver.get(base + link)
        wait.until(lambda d: d.execute_script("return document.readyState") == "complete")
        url, h1, page_lang = driver.execute_script(READ)
        found["pages"][link] = {"status": status.get(link), "url": url.replace(base, ""), "h1": h1, "lang": page_lang}
        found["console"] += browser.console()
        found["failed"] += browser.failed_requests()
finally:
    browser.quit()
print(json.dumps(found))
