#!/usr/bin/python3
"""Every page through a TLS front end made of deploy/haproxy.cfg's own rules
(tests/e2e/front.py): the headers the balancer adds, no Content-Security-Policy
violation in the browser, axe-core clean, and the service worker and manifest
loaded under the policy. Screenshots of each page at a phone's width, on wall
screens and as printed."""
import os
import tempfile
import unittest

from selenium.webdriver.common.by import By

import browser_support
from browser_support import (XSS_VECTORS, axe_violations, post_form, run, screenshot, sql, start_service,
                             stop_service, wait_for)
from front import Front

POLICY = "default-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'"

# Installed before any script of the page: every violation the page meets.
RECORD_VIOLATIONS = """
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(
        e.violatedDirective + ' ' + (e.blockedURI || 'inline') + ' ' + e.sourceFile + ':' + e.lineNumber));"""


def open_not_stored(driver):
    """The "NOT stored" page as a browser without the form's script gets it:
    the form posted natively with a malformed delivery key."""
    driver.get(Front.URL + "/paramedic")
    driver.execute_script("""const form = document.querySelector('form');
        const key = document.createElement('input');
        key.type = 'hidden'; key.name = 'delivery-key'; key.value = 'bad';
        form.append(key);
        form.elements.eta.value = '5 min';
        HTMLFormElement.prototype.submit.call(form);""")
    wait_for(driver, "return document.title === 'Alert NOT sent'", 30)


# name, path, how the browser gets there (None: opened directly), status,
# Cache-Control expected, text the page shows.
PAGES = [
    ("landing", "/", None, 200, None, "quillmarsh"),
    ("form", "/paramedic", None, 200, None, "Pre-arrival alert"),
    ("board", "/er", None, 200, "no-store", "Alert"),
    ("not-stored", "/paramedicForm", open_not_stored, 400, "no-store", "This alert was NOT stored."),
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
        cls.front = Front(tempfile.mkdtemp(prefix="qm-front."))
        cls.front.start()
        sql("DELETE FROM Alert")
        # The board shows typed markup as text: a fault there would also be a violation.
        for n, vector in enumerate(XSS_VECTORS):
            status = post_form({"eta": f"{n} min", "background": vector, "medical-or-trauma": "Medical"})
            assert status == 302, status

    @classmethod
    def tearDownClass(cls):
        cls.front.stop()

    def browser(self, width):
        driver = self.front.browser(width, console=True)
        driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": RECORD_VIOLATIONS})
        return driver

    def test_each_page_has_the_fronts_headers_meets_its_policy_and_passes_axe(self):
        for name, path, opener, status, cache, text in PAGES:
            with self.subTest(page=name):
                if name == "no-service":
                    stop_service()
                try:
                    if opener is None:
                        got, headers, _ = self.front.get(path)
                        self.assertEqual(got, status)
                        self.assertEqual(headers.get_all("Content-Security-Policy"), [POLICY])
                        self.assertEqual(headers.get_all("X-Frame-Options"), ["DENY"])
                        self.assertEqual(headers.get_all("X-Content-Type-Options"), ["nosniff"])
                        self.assertEqual(headers.get_all("Strict-Transport-Security"), ["max-age=31536000"])
                        self.assertEqual(headers.get("Cache-Control"), cache)
                    driver = self.browser(1280)
                    try:
                        if opener is None:
                            driver.get(Front.URL + path)
                        else:
                            opener(driver)
                        self.assertIn(text, driver.find_element(By.TAG_NAME, "body").text)
                        self.assertEqual(violations(driver), [])
                        if not path.startswith("/styles/"):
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
            self.assertEqual(violations(driver), [])
        finally:
            driver.quit()


if __name__ == "__main__":
    run()
