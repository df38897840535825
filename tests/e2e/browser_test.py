#!/usr/bin/python3
"""Browser tests: headless Chromium against the running service.

Run inside a private network namespace (tests/e2e/netns-run), where the
service has its fixed port 3333 and a MariaDB of its own on 127.0.0.1:3306.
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
from selenium.webdriver.common.by import By

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BASE = "http://127.0.0.1:3333"
ARGS = None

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


def sql(statement):
    return subprocess.run(
        [os.path.join(ROOT, "scripts/mariadb"), "client", ARGS.db_dir, "--batch", "--skip-column-names",
         "quillmarsh", "-e", statement],
        check=True, capture_output=True, text=True).stdout


def post_form(fields):
    data = urllib.parse.urlencode(fields).encode()
    req = urllib.request.Request(BASE + "/paramedicForm", data=data, method="POST")
    opener = urllib.request.build_opener(NoRedirect)
    try:
        opener.open(req)
    except urllib.error.HTTPError as e:
        return e.code
    return 200


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def browser(width, height=900):
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 f"--window-size={width},{height}", f"--user-data-dir={tempfile.mkdtemp()}"):
        options.add_argument(flag)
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


def screenshot(driver, name, width):
    os.makedirs(ARGS.out, exist_ok=True)
    driver.set_window_size(width, 900)
    height = driver.execute_script("return document.documentElement.scrollHeight")
    driver.set_window_size(width, min(max(height, 600), 6000))
    driver.save_screenshot(os.path.join(ARGS.out, f"{name}-{width}.png"))


class BrowserTest(unittest.TestCase):
    def setUp(self):
        sql("DELETE FROM Alert")

    def test_paramedic_fills_the_form_on_a_phone_and_the_alert_tops_the_board(self):
        driver = browser(390)
        try:
            driver.get(BASE + "/")
            screenshot(driver, "landing", 390)
            driver.find_element(By.CSS_SELECTOR, "a.way-in.send").click()
            self.assertTrue(driver.current_url.endswith("/paramedic"))
            screenshot(driver, "form", 390)
            # Every control a gloved hand must hit is at least 44 px high.
            for el in driver.find_elements(By.CSS_SELECTOR, "input[type=text], textarea, button, fieldset.choice span"):
                self.assertGreaterEqual(el.size["height"], 44, el.get_attribute("outerHTML")[:80])
            driver.find_element(By.XPATH, "//label[span='Trauma']").click()
            driver.find_element(By.XPATH, "//label[span='Female']").click()
            typed = {"age": "67", "nhs-number": "9434765919", "heart-rate": "118", "respiratory-rate": "24",
                     "oxygen-saturation": "91", "gcs": "13", "blood-pressure": "98/60", "eta": "12 min",
                     "interventions": "Collar, O2 15 L, IV access", "background": "Fall from ladder <2m> & head strike"}
            for key, value in typed.items():
                el = driver.find_element(By.NAME, key)
                self.assertEqual(el.get_attribute("maxlength"), "100")
                el.send_keys(value)
            driver.find_element(By.CSS_SELECTOR, "button.send").click()
            self.assertTrue(driver.current_url.endswith("/paramedic"), driver.current_url)
            row = sql("SELECT MedicalOrTrauma, Sex, Age, NhsNumber, BloodPressure, BackgroundInfo FROM Alert")
            self.assertEqual(row, "Trauma\tFemale\t67\t943 476 5919\t98/60\tFall from ladder <2m> & head strike\n")

            post_form({"eta": "earlier alert"})
            self.assertEqual(post_form({"eta": "latest alert", "medical-or-trauma": "Medical"}), 302)
            driver.get(BASE + "/er")
            cards = driver.find_elements(By.CSS_SELECTOR, "article.alert")
            self.assertEqual(len(cards), 3)
            self.assertIn("latest alert", cards[0].text)
            self.assertIn("Fall from ladder <2m> & head strike", cards[2].text)
            self.assertEqual(driver.execute_script("return window.__dialogs"), [])
        finally:
            driver.quit()

    def test_no_value_ever_runs_as_script_on_the_board(self):
        for i, vector in enumerate(XSS_VECTORS):
            # Vectors longer than a column are cut to fit; every field gets one.
            fields = {k: vector[:100] for k in ("medical-or-trauma", "age", "sex", "nhs-number", "heart-rate",
                                                "respiratory-rate", "oxygen-saturation", "gcs", "blood-pressure",
                                                "eta", "interventions", "background")}
            self.assertEqual(post_form(fields), 302, vector)
        driver = browser(1280)
        try:
            driver.get(BASE + "/er")
            time.sleep(0.5)
            self.assertEqual(driver.execute_script("return window.__dialogs"), [])
            self.assertEqual(driver.find_elements(By.CSS_SELECTOR, "main img, main iframe, main svg, main script"), [])
            text = driver.find_element(By.TAG_NAME, "main").text
            for vector in XSS_VECTORS:
                self.assertIn(vector[:40], text)
        finally:
            driver.quit()

    def test_board_screenshots_with_a_dozen_realistic_alerts(self):
        alerts = [
            ("Medical", "72", "Male", "943 476 5919", "134", "28", "88", "15", "168/94", "8 min", "O2 15 L NRB, nebuliser", "COPD, increasing SOB 2 days"),
            ("Trauma", "19", "Female", "", "124", "22", "97", "14", "104/70", "15 min", "C-collar, splint R femur", "Motorbike vs car, 40 mph"),
            ("Medical", "58", "Male", "485 777 3456", "42", "16", "95", "15", "86/50", "5 min", "Atropine 500 mcg", "Syncope, on beta blockers"),
            ("Medical", "3", "Female", "", "160", "40", "93", "15", "", "10 min", "Paracetamol", "Febrile convulsion, now post-ictal"),
            ("Trauma", "84", "Female", "401 023 2137", "96", "18", "96", "15", "150/82", "20 min", "Scoop, analgesia", "Fall at home, shortened rotated L leg, on warfarin"),
            ("Medical", "45", "Male", "", "110", "20", "98", "15", "150/90", "7 min", "12-lead, aspirin 300 mg, GTN", "Central chest pain 40 min, STEMI inferior leads"),
            ("Medical", "31", "Female", "", "88", "12", "99", "9", "128/80", "12 min", "Naloxone 400 mcg IM", "Found unresponsive, pinpoint pupils"),
            ("Trauma", "27", "Male", "", "130", "30", "90", "12", "90/60", "4 min", "Chest seal, 2 large bore IV", "Stab wound L chest"),
            ("Medical", "66", "Male", "", "96", "18", "97", "14", "188/102", "9 min", "BM 6.2, FAST positive", "Sudden R-sided weakness, onset 10:42"),
            ("Medical", "", "Unknown", "", "", "", "", "", "", "", "", ""),
            ("Trauma", "9", "Male", "", "118", "24", "99", "15", "100/65", "14 min", "Cold water, dressing", "Scald to arm and chest, approx 6% TBSA"),
            ("Medical", "79", "Female", "", "102", "26", "92", "13", "92/58", "11 min", "Fluids 250 ml, sepsis screen", "Confusion, UTI symptoms, temp 38.9"),
        ]
        keys = ("medical-or-trauma", "age", "sex", "nhs-number", "heart-rate", "respiratory-rate",
                "oxygen-saturation", "gcs", "blood-pressure", "eta", "interventions", "background")
        for a in alerts:
            self.assertEqual(post_form(dict(zip(keys, a))), 302)
        driver = browser(1280)
        try:
            driver.get(BASE + "/er")
            self.assertEqual(len(driver.find_elements(By.CSS_SELECTOR, "article.alert")), 12)
            screenshot(driver, "board", 1280)
            screenshot(driver, "board", 1920)
        finally:
            driver.quit()


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--out", required=True)
    ARGS, rest = parser.parse_known_args()
    work = tempfile.mkdtemp(prefix="qm-browser.")
    ARGS.db_dir = os.path.join(work, "db")
    pwfile = os.path.join(work, "db-password")
    with open(os.open(pwfile, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
        f.write("browser-test-pw\n")
    mariadb = os.path.join(ROOT, "scripts/mariadb")
    subprocess.run([mariadb, "start", ARGS.db_dir, "3306", pwfile], check=True, stdout=subprocess.DEVNULL)
    service = subprocess.Popen([ARGS.binary], cwd=ROOT, stdout=subprocess.PIPE, text=True,
                               env={"PATH": "/usr/bin:/bin", "QUILLMARSH_DB_PASSWORD_FILE": pwfile})
    try:
        assert service.stdout.readline() == "Connected to database\n"
        assert service.stdout.readline() == "Serving\n"
        for _ in range(100):
            try:
                urllib.request.urlopen(BASE + "/").read()
                break
            except OSError:
                time.sleep(0.05)
        result = unittest.main(argv=[sys.argv[0]] + rest, exit=False).result
        ok = result.wasSuccessful()
    finally:
        service.kill()
        service.wait()
        subprocess.run([mariadb, "stop", ARGS.db_dir])
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
