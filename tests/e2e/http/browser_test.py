"""The status page in a real browser (Debian's chromium and chromedriver
through selenium): its cells equal the last stored record, a unit that
stops answering shows DOWN without a reload, no request leaves the
server's origin, the console has no script error, and a signal name with
markup in the model file shows as text.

usage: browser_test.py COLLECTOR SIMULATOR EXAMPLES_DIR [SCREENSHOT.png]
Skips (exit 0, saying why) only when the browser cannot start."""

import json
import os
import shutil
import sys
import tempfile
import time

import live

COLLECTOR, SIMULATOR, EXAMPLES = sys.argv[1:4]
SCREENSHOT = sys.argv[4] if len(sys.argv) > 4 else None
HOSTILE = '<script>window.__injected = 1</script><img src="http://192.0.2.1/x.png">'


def browser(profile):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--user-data-dir=" + profile, "--window-size=1280,1400"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.binary_location = os.environ.get("TMD_CHROMIUM") or shutil.which("chromium") or ""
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    driver = os.environ.get("TMD_CHROMEDRIVER") or shutil.which("chromedriver") or ""
    return webdriver.Chrome(service=Service(driver), options=options)


def cells(driver, data_id):
    return driver.execute_script(
        "return Array.from(document.querySelectorAll('.cell[data-data-id=\"' + arguments[0] +"
        " '\"]')).map(c => [+c.dataset.channel, +c.dataset.point, c.textContent]);", data_id)


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def main():
    scratch = live.Scratch(EXAMPLES)
    with open(scratch.file("ini/kestrel_tmd.yaml"), "a", encoding="utf-8") as model:
        model.write("  通道3温度4: 0401003004," + HOSTILE.replace('"', "'") + "\n")
    hostile = HOSTILE.replace('"', "'")
    steady = live.Simulator(SIMULATOR, scratch, "steady")
    # On a serial line the port stays open when its instrument stops: the
    # unit stops answering and goes down.
    pty = live.PtyPair(scratch)
    leaving = live.Process([SIMULATOR, "--rtu", pty.instrument, "--unit", "1", "--seed", "3"],
                           scratch.file("leaving.log"), scratch.path)
    collector = live.Collector(COLLECTOR, scratch, live.collector_config([
        live.tcp_line(steady.port, [live.device(101, 1, thresholds={"0406007011": {"high": 50}})],
                      0.5),
        live.rtu_line(pty.collector, [live.device(102, 1)], 0.5)]))
    profile = tempfile.mkdtemp(prefix="tmd-chromium-")
    driver = None
    try:
        try:
            driver = browser(profile)
        except Exception as error:  # what the browser or its driver said
            print("SKIPPED: the browser cannot start: %s" % str(error).splitlines()[0])
            return 0
        driver.set_page_load_timeout(20)
        origin = "http://" + collector.address
        driver.get(origin + "/")
        live.wait_for("the page's cells", lambda: len(cells(driver, 101)) == 160 and
                      cells(driver, 101)[0][2] != "-", 20)

        stored = live.record_hundredths(live.last_stored_record(scratch.file("history.db"), 101))
        for channel, point, text in cells(driver, 101):
            check(text == "%.2f" % (stored[channel - 1][point - 1] / 100),
                  "cell %d.%d shows %s" % (channel, point, text))
        names = driver.execute_script(
            "return Array.from(document.querySelectorAll('table.signals td')).map(t => t.textContent);")
        check(hostile in names, "the hostile signal name is not shown as text: %s" % names)
        check(driver.execute_script("return window.__injected === undefined;"),
              "the signal name's script ran")
        check(driver.execute_script("return document.querySelectorAll('main img, main script').length")
              == 0, "the signal name became markup")
        check(driver.execute_script(
            "return document.querySelector('.cell[data-data-id=\"101\"][data-channel=\"7\"]"
            "[data-point=\"1\"]').classList.contains('limit');"), "the threshold is not marked")

        updated = driver.execute_script("return document.body.dataset.updated")
        leaving.stop()
        live.wait_for("DOWN for data id 102", lambda: driver.execute_script(
            "const d = document.querySelector('section.device[data-data-id=\"102\"] .flag.down');"
            " return d !== null && d.textContent === 'DOWN';"), 20)
        check(driver.execute_script("return document.body.dataset.updated") != updated,
              "the page did not update itself")
        check(driver.execute_script("return performance.getEntriesByType('navigation').length") == 1,
              "the page was reloaded")
        if SCREENSHOT:
            driver.save_screenshot(SCREENSHOT)
            print("screenshot " + SCREENSHOT)

        requested = set()
        for entry in driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            # The browser's own pages (chrome://, data:) load before ours.
            if message["method"] == "Network.requestWillBeSent" and \
                    message["params"]["request"]["url"].split(":")[0] in ("http", "https", "ws", "wss"):
                requested.add(message["params"]["request"]["url"])
        outside = [url for url in requested if not url.startswith(origin + "/")]
        check(requested and not outside, "requests outside the origin: %s" % outside)
        errors = [e["message"] for e in driver.get_log("browser") if e["level"] == "SEVERE"]
        check(not errors, "console errors: %s" % errors)
        print("PASSED: %d cells equal the stored record, DOWN shown without a reload, "
              "%d requests all to %s, no console error" % (len(cells(driver, 101)),
                                                          len(requested), origin))
        return 0
    finally:
        if driver is not None:
            driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
        for process in (collector, leaving, steady, pty.process):
            process.stop()
        scratch.remove()


if __name__ == "__main__":
    sys.exit(main())
