#!/usr/bin/python3
"""Browser tests of the three pages: headless Chromium against the running
service (the harness is tests/e2e/browser_support.py)."""
import time
import unittest

from selenium.webdriver.common.by import By

from browser_support import BASE, FORM_KEYS, XSS_VECTORS, browser, post_form, run, screenshot, sql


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
            # The form's script stores the alert just after the click returns.
            for _ in range(100):
                if sql("SELECT COUNT(*) FROM Alert") != "0\n":
                    break
                time.sleep(0.05)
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
            fields = {k: vector[:100] for k in FORM_KEYS}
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
        for a in alerts:
            self.assertEqual(post_form(dict(zip(FORM_KEYS, a))), 302)
        driver = browser(1280)
        try:
            driver.get(BASE + "/er")
            self.assertEqual(len(driver.find_elements(By.CSS_SELECTOR, "article.alert")), 12)
            screenshot(driver, "board", 1280)
            screenshot(driver, "board", 1920)
        finally:
            driver.quit()


if __name__ == "__main__":
    run()
