"""Opens the load page from the information page in Debian's Chromium after logging in
(run inside the client namespace) and waits for its figures to be renewed.

Usage: browser_load.py BASE_URL ARTIFACT_DIR USER PASSWORD SENSOR_FILE VALUE
Once the page shows its first figures, VALUE is written to SENSOR_FILE (the board
temperature of the appliance), a change the page can only learn from its poll. Prints one JSON object: the page reached, the chart image's state and size, the board
temperature shown first and after the page's poll, the legend, the console messages and
the requests that failed or answered 400 or more. The screenshot is load.png.
"""
import json
import os
import sys

from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as ec
from selenium.webdriver.support.ui import WebDriverWait

from browser_session import Browser

base, artifacts, user, password, sensor, value = sys.argv[1:7]
browser = Browser(artifacts, logs=("browser", "performance"))
driver, wait = browser.driver, browser.wait
found = {"console": [], "failed": []}


def collect():
    found["console"] += browser.console()
    found["failed"] += browser.failed_requests()


def board_temperature():
    return driver.find_element(By.CSS_SELECTOR, "[data-wload] [data-field='4']").text


try:
    browser.login(base, user, password)
    driver.get(base + "/info/index_en.html")
    wait.until(ec.presence_of_element_located((By.ID, "view")))
    driver.find_element(By.LINK_TEXT, "Load chart").click()
    wait.until(ec.presence_of_element_located((By.CSS_SELECTOR, "[data-wload] img[data-chart]")))
    wait.until(lambda d: d.execute_script(
        "var i = document.querySelector('img[data-chart]'); return i.complete && i.naturalWidth > 0"))
    found["url"] = driver.current_url
    found["h1"] = driver.find_element(By.TAG_NAME, "h1").text
    found["chart"] = driver.execute_script(
        "var i = document.querySelector('img[data-chart]');"
        "return {naturalWidth: i.naturalWidth, naturalHeight: i.naturalHeight, complete: i.complete}")
    found["chart_width"] = driver.execute_script(
        "return document.querySelector('img[data-chart]').getBoundingClientRect().width")
    found["legend"] = [li.text for li in driver.find_elements(By.CSS_SELECTOR, ".legend li")]
    found["board_before"] = board_temperature()
    collect()
    with open(sensor, "w") as f:
        f.write(value + "\n")
    # The page polls its figures every 10 s; the daemon samples every 2 s here.
    WebDriverWait(driver, 60).until(lambda d: board_temperature() != found["board_before"])
    found["board_after"] = board_temperature()
    driver.execute_script("document.querySelector('[data-wload]').scrollIntoView()")
    driver.save_screenshot(os.path.join(artifacts, "load.png"))
    collect()
finally:
    browser.quit()
print(json.dumps(found))
