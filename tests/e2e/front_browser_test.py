#!/usr/bin/python3
"""Every page through a TLS front end made of deploy/haproxy.cfg's own rules
(tests/e2e/front.py): the headers the balancer adds, no Content-Security-Policy
violation in the browser, axe-core clean, and the service worker and manifest
loaded under the policy. Screenshots of each page at a phone's width, on wall
screens and as printed."""
import shutil
import tempfile
import unittest
import urllib.parse

from selenium.webdriver.common.by import By

import browser_support
from browser_support import (XSS_VECTORS, axe_violations, post_form, run, screenshot, sql, start_service,
                             stop_service, update_board_now, wait_for)
from front import Front

POLICY = "default-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'"

# Installed before any script of the page: every violation the page meets.
RECORD_VIOLATIONS = """
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(
        e.violatedDirective + ' ' + (e.blockedURI || 'inline') + ' ' + e.sourceFile + ':' + e.lineNumber));"""


# A form the service refuses, NOT stored: a malformed delivery key.
REFUSED = {"eta": "5 min", "delivery-key": "bad"}


def open_not_stored(driver):
    """The "NOT stored" page as a browser without the form's script gets it:
    the form posted natively."""
    driver.get(Front.URL + "/paramedic")
    driver.execute_script("""const form = document.querySelector('form');
        for (const [name, value] of Object.entries(arguments[0])) {
          const field = form.elements[name] || form.appendChild(document.createElement('input'));
          if (!field.name) { field.type = 'hidden'; field.name = name; }
          field.value = value;
        }
        HTMLFormElement.prototype.submit.call(form);""", REFUSED)
    wait_for(driver, "return document.title === 'Alert NOT sent'", 30)


# name, path, form posted (None: a GET), status, Cache-Control expected, text the page shows.
PAGES = [
    ("landing", "/", None, 200, None, "quillmarsh"),
    ("form", "/paramedic", None, 200, None, "Pre-arrival alert"),
    ("board", "/er", None, 200, "no-store", "Alert"),
    ("not-stored", "/paramedicForm", REFUSED, 400, "no-store", "This alert was NOT stored."),
    ("not-found", "/styles/missing.css", None, 404, None, "404 page not found"),
    ("no-service", "/paramedic", None, 503, "no-store", "No host of the service is available"),
]


def screenshots(driver, name):
    driver.execute_script("window.scrollTo(0, 0)")
    for width in (390, 1280, 1920):
        screenshot(driver, name, width)
    driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"media": "print"})
    screenshot(driver, name + "-print", 1280)
    driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"media": ""})


def violations(driver):
    """What the page's listener recorded, and what the console said of the policy."""
    recorded = driver.execute_script("return window.__csp || ['no listener']")
    logged = [entry["message"] for entry in driver.get_log("browser")
              if "Content Security Policy" in entry["message"]]
    return recorded + logged


class FrontTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="qm-front.")
        cls.front = Front(cls.work)
        cls.front.start()
        sql("DELETE FROM Alert")
        # The board shows typed markup as text: a fault there would also be a violation.
        for n, vector in enumerate(XSS_VECTORS):
            status = post_form({"eta": f"{n} min", "background": vector, "medical-or-trauma": "Medical"})
            assert status == 302, status

    @classmethod
    def tearDownClass(cls):
        cls.front.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def browser(self, width):
        driver = self.front.browser(width, console=True)
        driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": RECORD_VIOLATIONS})
        return driver

    def test_each_page_has_the_fronts_headers_meets_its_policy_and_passes_axe(self):
        for name, path, form, status, cache, text in PAGES:
            with self.subTest(page=name):
                if name == "no-service":
                    stop_service()
                try:
                    got, headers, _ = self.front.get(
                        path, *(("POST", urllib.parse.urlencode(form),
                                 {"Content-Type": "application/x-www-form-urlencoded"}) if form else ()))
                    self.assertEqual(got, status)
                    self.assertEqual(headers.get_all("Content-Security-Policy"), [POLICY])
                    self.assertEqual(headers.get_all("X-Frame-Options"), ["DENY"])
                    self.assertEqual(headers.get_all("X-Content-Type-Options"), ["nosniff"])
                    self.assertEqual(headers.get_all("Strict-Transport-Security"), ["max-age=31536000"])
                    self.assertEqual(headers.get_all("Cache-Control"), [cache] if cache else None)
                    driver = self.browser(1280)
                    try:
                        if form:
                            open_not_stored(driver)
                        else:
                            driver.get(Front.URL + path)
                        self.assertIn(text, driver.find_element(By.TAG_NAME, "body").text)
                        self.assertEqual(violations(driver), [])
                        # A plain-text answer is no page of ours for axe to judge.
                        if not headers.get("Content-Type", "").startswith("text/plain"):
                            self.assertEqual(axe_violations(driver), [])
                        screenshots(driver, "front-" + name)
                        self.assertEqual(violations(driver), [])
                    finally:
                        driver.quit()
                finally:
                    if browser_support.SERVICE is None:
                        start_service()

    def test_the_worker_registers_and_the_manifest_loads_under_the_policy(self):
        driver = self.browser(390)
        try:
            driver.get(Front.URL + "/paramedic")
            self.assertTrue(driver.execute_script("return window.isSecureContext"))
            # The worker claims the page it was installed from.
            wait_for(driver, "return Boolean(navigator.serviceWorker.controller)", 60)
            # The worker fetched and kept the form's files under the policy.
            driver.set_script_timeout(30)
            kept = driver.execute_async_script("""const done = arguments[arguments.length - 1];
                Promise.all(['/paramedic', '/styles/form.js', '/styles/manifest.json', '/images/mark.svg']
                  .map((p) => caches.match(p).then(Boolean))).then(done, (e) => done(String(e)));""")
            self.assertEqual(kept, [True] * 4)
            manifest = driver.execute_cdp_cmd("Page.getAppManifest", {})
            self.assertEqual(manifest["errors"], [])
            self.assertIn('"short_name": "Pre-arrival alert"', manifest["data"])
            self.assertEqual(violations(driver), [])
            # The board under the worker too: its copy kept, nothing refused.
            driver.get(Front.URL + "/er")
            wait_for(driver, "return Boolean(navigator.serviceWorker.controller)", 30)
            self.assertEqual(len(driver.find_elements(By.CSS_SELECTOR, "main article.alert")), len(XSS_VECTORS))
            browser_support.assert_vectors_shown_as_text(self, driver)
            # A live update inserts the new card under the policy as well.
            self.assertEqual(post_form({"eta": "2 min", "background": XSS_VECTORS[0]}), 302)
            self.assertEqual(update_board_now(driver)[2], 1)
            self.assertEqual(len(driver.find_elements(By.CSS_SELECTOR, "main article.alert")), len(XSS_VECTORS) + 1)
            self.assertEqual(violations(driver), [])
        finally:
            driver.quit()


if __name__ == "__main__":
    run()
