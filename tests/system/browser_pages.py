"""Visits a list of pages in Debian's Chromium after logging in (run inside the client
namespace), in English and German.

Usage: browser_pages.py BASE_URL ARTIFACT_DIR USER PASSWORD PAGE...
Prints one JSON object: per page and language the address reached, its h1 and its
notice; the console messages and the requests that failed or answered 400 or more.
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
found = {"console": [], "failed": [], "pages": []}
shown = set()

# What is read of a page, in one round trip to the driver.
READ = """
const notice = document.querySelector(".notice");
return {url: location.href, h1: document.querySelector("h1").innerText.trim(),
        html_lang: document.documentElement.getAttribute("lang"), notice: notice ? notice.innerText.trim() : ""};
"""


def collect():
    found["console"] += browser.console()
    found["failed"] += browser.failed_requests()


try:
    # The user "-" signs in nowhere: the pages without session keys.
    if user != "-":
        browser.login(base, user, password, ready=(By.CSS_SELECTOR, ".topbar .user"))
        collect()
    for lang in ("en", "de"):
        for page in pages:
            driver.get(base + page.replace(".html", "_%s.html" % lang))
            wait.until(lambda d: d.execute_script("return document.readyState") == "complete")
            wait.until(ec.presence_of_element_located((By.TAG_NAME, "h1")))
            seen = dict(driver.execute_script(READ), page=page, lang=lang)
            found["pages"].append(seen)
            # One picture of each page shown: a page that sent the user elsewhere shows
            # the sign-in or start page, pictured already.
            if seen["url"] not in shown:
                shown.add(seen["url"])
                name = "%s_%s_%s.png" % (user, page.strip("/").replace("/", "_").replace(".html", ""), lang)
                driver.save_screenshot(os.path.join(artifacts, name))
            collect()
finally:
    browser.quit()
print(json.dumps(found))
