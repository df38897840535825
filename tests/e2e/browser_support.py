"""Shared harness for the browser tests: headless Chromium against the running
service, inside a private network namespace (tests/e2e/netns-run) where the
service has its fixed port 3333 and a MariaDB of its own on 127.0.0.1:3306.

A test file defines unittest cases and ends with `browser_support.run()`.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service as ChromeService

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BASE = "http://127.0.0.1:3333"
ARGS = None  # --binary, --out, and db_dir/pwfile once run() has started the database

# The twelve form keys in the order of the table's columns.
FORM_KEYS = ("medical-or-trauma", "age", "sex", "nhs-number", "heart-rate", "respiratory-rate",
             "oxygen-saturation", "gcs", "blood-pressure", "eta", "interventions", "background")

# Values typed into the form that must appear on the board as text and never act.
XSS_VECTORS = [
    "<script>alert(1)</script>",
    "\"><img src=x onerror=alert(2)>",
    "'><svg/onload=confirm(3)>",
    "<IMG SRC=\"javascript:alert(4);\">",
    "<a href=\"jAvAsCrIpT:prompt(5)\">x</a>",
    "<body onload=alert(6)>",
    "<iframe src=javascript:alert(7)>",
    "</dd></dl><script>alert(8)</script>",
    "<math><mi//xlink:href=\"data:x,<script>alert(9)</script>\">",
    "<style>@import'javascript:alert(10)';</style>",
    "&lt;script&gt;alert(11)&lt;/script&gt;",
    "<scr<script>ipt>alert(12)</scr</script>ipt>",
]


def assert_vectors_shown_as_text(test, driver):
    """Every XSS vector stands on the board as text: no dialog opened, no
    element any of them would have made, and the typed text visible."""
    test.assertEqual(driver.execute_script("return window.__dialogs"), [])
    test.assertEqual(driver.find_elements("css selector", "main img, main iframe, main svg, main script, "
                                          "main style, main math, main a, main body"), [])
    text = driver.find_element("tag name", "main").text
    for vector in XSS_VECTORS:
        test.assertIn(vector[:40], text)


def sql(statement):
    return subprocess.run(
        [os.path.join(ROOT, "scripts/mariadb"), "client", ARGS.db_dir, "--batch", "--skip-column-names",
         "quillmarsh", "-e", statement],
        check=True, capture_output=True, text=True).stdout


class TableLock:
    """LOCK TABLES ... WRITE held by a client session of its own until release():
    statements of the service on that table wait meanwhile, as behind a long
    transaction. Nothing else may query the table from the test until then."""

    def __init__(self, table):
        self.client = subprocess.Popen(
            [os.path.join(ROOT, "scripts/mariadb"), "client", ARGS.db_dir, "--batch", "--skip-column-names",
             "--unbuffered", "quillmarsh"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.client.stdin.write(f"LOCK TABLES {table} WRITE; SELECT 'locked';\n")
        self.client.stdin.flush()
        if self.client.stdout.readline() != "locked\n":
            raise AssertionError(f"could not lock {table}")

    def release(self):
        if self.client.poll() is None:
            self.client.stdin.write("UNLOCK TABLES;\n")
            self.client.stdin.close()
            self.client.wait()
            self.client.stdout.close()


def stop_database():
    subprocess.run([os.path.join(ROOT, "scripts/mariadb"), "stop", ARGS.db_dir], check=True,
                   stdout=subprocess.DEVNULL)


def start_database():
    subprocess.run([os.path.join(ROOT, "scripts/mariadb"), "start", ARGS.db_dir, "3306", ARGS.pwfile],
                   check=True, stdout=subprocess.DEVNULL)


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def post_form(fields):
    """Posts the form as a plain client would; returns the status code."""
    data = urllib.parse.urlencode(fields).encode()
    req = urllib.request.Request(BASE + "/paramedicForm", data=data, method="POST")
    opener = urllib.request.build_opener(NoRedirect)
    try:
        opener.open(req)
    except urllib.error.HTTPError as e:
        return e.code
    return 200


def browser(width, height=900, javascript=True, profile=None, flags=(), console=False):
    """Headless Chromium; a profile directory given is kept, so a later browser
    started on it finds what this one left (a restart). flags are more command
    line flags (tests/e2e/front.py's for its certificate); console=True keeps
    the pages' console messages for driver.get_log("browser")."""
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 f"--window-size={width},{height}", f"--user-data-dir={profile or tempfile.mkdtemp()}",
                 *flags):
        options.add_argument(flag)
    if console:
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    if not javascript:
        options.add_experimental_option("prefs", {"profile.managed_default_content_settings.javascript": 2})
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses to start as root otherwise
    driver = webdriver.Chrome(service=ChromeService(shutil.which("chromedriver") or "/usr/bin/chromedriver"),
                              options=options)
    # Any dialog a value manages to open is recorded, not shown.
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": """
        window.__dialogs = [];
        for (const name of ['alert', 'prompt', 'confirm', 'print']) {
          window[name] = function (...a) { window.__dialogs.push(name + ':' + a.join(',')); };
        }"""})
    return driver


# The success criteria of WCAG 2.2 at levels A and AA, as axe-core tags them.
AXE_TAGS = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22aa"]
AXE_SCRIPT = os.path.join(ROOT, "tests/a11y/node_modules/axe-core/axe.min.js")


def axe_violations(driver):
    """Runs axe-core (tests/a11y, installed by `npm ci` there) on the page as
    it stands; returns its violations as readable lines, none when clean."""
    if not os.path.exists(AXE_SCRIPT):
        raise AssertionError("axe-core is missing: run (cd tests/a11y && npm ci)")
    with open(AXE_SCRIPT) as f:
        driver.execute_script(f.read())
    driver.set_script_timeout(180)
    return driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        axe.run(document, {runOnly: {type: 'tag', values: arguments[0]}, resultTypes: ['violations']})
          .then(r => done(r.violations.flatMap(v => v.nodes.map(
            n => v.id + ': ' + n.target.join(' ') + ': ' + n.failureSummary))))
          .catch(e => done(['axe failed: ' + e]));""", AXE_TAGS)


def wait_for(driver, script, timeout, *args):
    """Polls a script in the page until it returns something true; returns
    that, or fails the test after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = driver.execute_script(script, *args)
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"not true within {timeout} s: {script.strip()[:200]}")
        time.sleep(0.2)


def update_board_now(driver):
    """Has an open board ask at once, as it does when it comes back into view,
    and waits until that update is applied. Returns, as the board's script
    measured it: the whole update in ms (to the layout after it), its parse
    and apply in ms (0 when the answer was the same page again), and the
    number of cards it added."""
    driver.set_script_timeout(300)
    return driver.execute_async_script("""const done = arguments[arguments.length - 1];
        const seen = performance.getEntriesByName('board-update').length;
        const applied = performance.getEntriesByName('board-apply').length;
        document.dispatchEvent(new Event('visibilitychange'));
        const poll = () => {
          const u = performance.getEntriesByName('board-update');
          const a = performance.getEntriesByName('board-apply');
          if (u.length > seen) {
            document.body.getBoundingClientRect();
            done([performance.now() - u[u.length - 1].startTime,
                  a.length > applied ? a[a.length - 1].duration : 0, u[u.length - 1].detail.added]);
          } else setTimeout(poll, 10);
        };
        poll();""")


def screenshot(driver, name, width):
    os.makedirs(ARGS.out, exist_ok=True)
    driver.set_window_size(width, 900)
    height = driver.execute_script("return document.documentElement.scrollHeight")
    driver.set_window_size(width, min(max(height, 600), 6000))
    driver.save_screenshot(os.path.join(ARGS.out, f"{name}-{width}.png"))


SERVICE = None  # the running service, while it runs
SITE = ROOT  # the service's working directory: its templates, styles and images


def start_service():
    """Starts the service on 3333 and waits until it answers."""
    global SERVICE
    SERVICE = subprocess.Popen([os.path.abspath(ARGS.binary)], cwd=SITE, stdout=subprocess.PIPE, text=True,
                               env={"PATH": "/usr/bin:/bin", "QUILLMARSH_DB_PASSWORD_FILE": ARGS.pwfile})
    assert SERVICE.stdout.readline() == "Connected to database\n"
    assert SERVICE.stdout.readline() == "Serving\n"
    for _ in range(100):
        try:
            urllib.request.urlopen(BASE + "/").read()
            break
        except OSError:
            time.sleep(0.05)


def stop_service():
    global SERVICE
    if SERVICE is not None:
        SERVICE.kill()
        SERVICE.wait()
        SERVICE.stdout.close()
        SERVICE = None


def run(site=ROOT):
    """Starts a private MariaDB on 3306 and the service on 3333 (in the
    directory site, whose files a test may change), runs the unittest cases
    of the calling file, stops both; exits 0 only if all passed."""
    global ARGS, SITE
    SITE = site
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--out", required=True)
    ARGS, rest = parser.parse_known_args()
    work = tempfile.mkdtemp(prefix="qm-browser.")
    ARGS.db_dir = os.path.join(work, "db")
    ARGS.pwfile = os.path.join(work, "db-password")
    with open(os.open(ARGS.pwfile, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
        f.write("browser-test-pw\n")
    start_database()
    ok = False
    try:
        start_service()
        result = unittest.main(module="__main__", argv=[sys.argv[0]] + rest, exit=False).result
        ok = result.wasSuccessful()
    finally:
        stop_service()
        subprocess.run([os.path.join(ROOT, "scripts/mariadb"), "stop", ARGS.db_dir])
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(0 if ok else 1)
