#!/usr/bin/python3
"""The ED board as a wall screen, in headless Chromium against the running
service, with fifteen alerts as a department gets them (notations, a child,
a pregnancy, a peri-arrest patient, an empty alert, a copy two Ids apart, a
value with hidden direction characters): how many cards are in view, the
"Arriving" list, the marks on each card, the layout's stability, print, and
WCAG 2.2 AA."""
import base64
import math
import os
import re
import sys
import time
import unittest

from selenium.webdriver.common.by import By

import browser_support
from browser_support import BASE, FORM_KEYS, axe_violations, browser, post_form, run, sql, update_board_now

MINUTE = 60 * 1000


def now_ms():
    return int(time.time() * 1000)


def clock_in(minutes):
    """The local clock time so many minutes from now, as a crew types it."""
    return time.strftime("%H:%M", time.localtime(time.time() + minutes * 60))


def fifteen():
    """(values, minutes since it was queued) for each alert, oldest first: two
    busy hours, a handful still on their way."""
    copy = ("Medical", "66", "Male", "", "96", "18", "97", "14", "188/102", "9 min", "BM 6.2",
            "Sudden R-sided weakness, onset 10:42")
    return [
        (("Trauma", "84", "Female", "401 023 2137", "96", "18", "96", "15", "150/82", "5 min", "Scoop, morphine 5 mg",
          "Fall at home, shortened rotated L leg, on warfarin"), 95),
        (("Medical", "72", "Male", "943 476 5919", "130 bpm", "28/min", "88%", "14/15", "86/50 mmHg", "8 min",
          "O2 15 L NRB, salbutamol neb", "COPD, worse over 2 days"), 70),
        (("Medical", "3", "Female", "", "160", "40", "93", "15", "", "10 min", "Paracetamol",
          "Febrile convulsion, now post-ictal"), 55),
        (("Medical", "29", "Female", "", "98", "18", "98%", "15", "142/96", "20 min", "Left lateral",
          "Pregnant 34/40, headache, visual disturbance, ?pre-eclampsia"), 40),
        (copy, 30),
        (("Trauma", "19", "Female", "", "124", "22", "97", "14", "104/70", "15", "C-collar, splint R femur",
          "Motorbike vs car, 40 mph"), 28),
        (copy, 22),
        (("", "", "", "", "", "", "", "", "", "", "", ""), 20),
        (("Medical", "58", "Female", "", "irregular ~140", "30", "85% on air", "E2 V2 M4",
          "unrecordable, radial absent", "4 min", "Defib pads on, IV access", "Collapse, chest pain, grey"), 0),
        (("Medical", "45", "Male", "", "\u202e041", "20", "98", "15", "150/90", "", "12-lead, aspirin 300 mg",
          "Central chest pain 40 min"), 15),
        (("Medical", "31", "Female", "", "88", "12", "99% on air", "V", "128/80", clock_in(25), "Naloxone 400 mcg IM",
          "Found unresponsive, pinpoint pupils"), 0),
        (("Trauma", "27", "Male", "", "130", "30", "90", "12", "90/60", clock_in(5 * 60), "Chest seal, 2 large bore IV",
          "Stab wound L chest"), 0),
        (("", "79", "Female", "", "102", "26", "92% on 2L", "13", "92/58", "", "Fluids 250 ml, sepsis screen",
          "Confusion, UTI symptoms, temp 38.9"), 8),
        (("Trauma", "9", "Male", "", "118", "24", "99", "15", "100/65", "14 min", "Cold water, dressing",
          "Scald to arm and chest, approx 6% TBSA"), 6),
        (("Medical", "61", "Male", "", "96", "18", "97", "15", "", "12 min", "BM 6.2", "Dizzy, vomiting"), 0),
    ]


def send_all(alerts, sent):
    """Posts each alert as queued so many minutes before `sent`; returns their Ids, oldest first."""
    for i, (values, queued_ago) in enumerate(alerts):
        fields = dict(zip(FORM_KEYS, values))
        fields = {k: v for k, v in fields.items() if v} if not any(values) else fields
        fields["delivery-key"] = f"wall-test-key-{sent}-{i:02d}"
        fields["queued-at"] = str(sent - queued_ago * MINUTE)
        assert post_form(fields) == 302, values
    return [int(x) for x in sql("SELECT Id FROM Alert ORDER BY Id").split()]


def at_size(driver, width, height):
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})


def in_view(driver):
    return driver.execute_script("""return Array.from(document.querySelectorAll('main article.alert'))
        .filter(c => { const r = c.getBoundingClientRect();
                       return r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth; })
        .map(c => Number(c.dataset.id))""")


# The page's clock stands still at the moment its first script runs: every
# countdown and the "Arriving" list are then worked out for that one moment,
# however long the machine takes, and the test reads it from the page.
FREEZE_CLOCK = "const frozen = Date.now(); Date.now = () => frozen;"


def countdown(driver, card):
    """The countdown the page must show to the card's due time, by its own clock."""
    due, now = driver.execute_script("return [arguments[0].boardDue, Date.now()]", card)
    assert due is not None
    # As the page rounds: the nearest minute.
    minutes = math.floor((due - now) / MINUTE + 0.5)
    size = abs(minutes)
    span = f"{size} min" if size < 90 else f"{size // 60} h {size % 60} min"
    return f"in {span}" if minutes > 0 else f"{span} ago" if minutes < 0 else "now"


def photo(driver, name):
    os.makedirs(browser_support.ARGS.out, exist_ok=True)
    driver.save_screenshot(os.path.join(browser_support.ARGS.out, name + ".png"))


class WallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        sql("DELETE FROM Alert")
        cls.alerts = fifteen()
        cls.sent = now_ms()
        cls.ids = send_all(cls.alerts, cls.sent)
        cls.by_id = dict(zip(cls.ids, (v for v, _ in cls.alerts)))

    def open_board(self, width, height):
        driver = browser(width, height)
        at_size(driver, width, height)
        driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": FREEZE_CLOCK})
        driver.get(BASE + "/er")
        return driver

    def card(self, driver, alert_id):
        return driver.find_element(By.CSS_SELECTOR, f"main article.alert[data-id='{alert_id}']")

    def test_six_cards_in_view_at_1920_and_three_at_1280_with_the_arriving_list_soonest_first(self):
        seen = {}
        for width, height in ((1920, 1080), (1280, 800)):
            driver = self.open_board(width, height)
            try:
                photo(driver, f"wall-{width}x{height}")
                seen[width] = in_view(driver)
                # Newest first stays the order of the cards.
                self.assertEqual(driver.execute_script(
                    "return Array.from(document.querySelectorAll('main article.alert'), c => Number(c.dataset.id))"),
                    sorted(self.ids, reverse=True))
                strip = driver.execute_script("""return Array.from(document.querySelectorAll('.arriving-item a'),
                    a => [Number(a.getAttribute('href').slice('#alert-'.length)), a.textContent])""")
                self.assertEqual([i for i, _ in strip], self.arriving_ids(driver.execute_script("return Date.now()")))
                # Each names kind, age, sex, its due time and the NEWS2 state.
                words = dict(strip)
                peri = self.ids[8]
                left = countdown(driver, self.card(driver, peri))
                self.assertRegex(words[peri], rf"^\d\d:\d\d {left} Medical 58, Female "
                                              r"NEWS2 ≥ 12, incomplete alert \d+$")
                self.assertIn("child: no NEWS2", words[self.ids[13]])
                # The link leads to the card, and the focus with it.
                driver.find_element(By.CSS_SELECTOR, f".arriving-item a[href='#alert-{peri}']").click()
                self.assertEqual(driver.execute_script("return location.hash"), f"#alert-{peri}")
                self.assertEqual(driver.execute_script("return document.activeElement.dataset.id"), str(peri))
            finally:
                driver.quit()
        print(f"cards fully in view: 1920x1080 {len(seen[1920])}, 1280x800 {len(seen[1280])}", file=sys.stderr)
        self.assertGreaterEqual(len(seen[1920]), 6, seen)
        self.assertGreaterEqual(len(seen[1280]), 3, seen)

    def arriving_ids(self, now):
        """The alerts due in the 60 minutes after `now` (the page's clock, in ms)
        or in the 15 before it, soonest first, as worked out here."""
        due = {}
        for alert_id, (values, queued_ago) in zip(self.ids, self.alerts):
            eta = values[9]
            if re.fullmatch(r"\d+( min)?", eta):
                # Counted from when the device queued it.
                due[alert_id] = self.sent + (int(eta.split()[0]) - queued_ago) * MINUTE
            elif eta and re.fullmatch(r"\d\d:\d\d", eta):
                h, m = map(int, eta.split(":"))
                day = time.localtime(now / 1000)
                at = time.mktime((day.tm_year, day.tm_mon, day.tm_mday, h, m, 0, 0, 0, -1)) * 1000
                # The nearest such clock time; one far from now is not counted down.
                at += round((now - at) / (24 * 60 * MINUTE)) * 24 * 60 * MINUTE
                if -30 * MINUTE <= at - now <= 180 * MINUTE:
                    due[alert_id] = at
        inside = [i for i, d in due.items() if now - 15 * MINUTE <= d <= now + 60 * MINUTE]
        return sorted(inside, key=lambda i: (due[i], -i))

    def test_the_marks_on_each_card(self):
        driver = self.open_board(1920, 1080)
        try:
            ids = self.ids
            text = lambda i: self.card(driver, i).text
            copd = self.card(driver, ids[1])
            self.assertEqual(copd.find_element(By.CSS_SELECTOR, ".news2 strong").text,
                             "NEWS2 at least 14: temperature not sent, oxygen not stated with SpO2")
            self.assertIn("high", copd.find_element(By.CSS_SELECTOR, ".news2").text)
            self.assertIn("child: NEWS2 does not apply", text(ids[2]))
            self.assertEqual(self.card(driver, ids[2]).find_elements(By.CSS_SELECTOR, ".band-mark"), [])
            self.assertIn("pregnant: use the obstetric chart", text(ids[3]))
            self.assertNotIn("NEWS2 at least", text(ids[3]))
            # The copy two Ids apart names the alert it may repeat.
            self.assertIn(f"possible resend of alert {ids[4]}", text(ids[6]))
            self.assertNotIn("possible resend", text(ids[4]))
            empty = self.card(driver, ids[7])
            self.assertIn("Empty alert: nothing was filled in", empty.text)
            self.assertNotIn("is-new", empty.get_attribute("class"))
            peri = self.card(driver, ids[8])
            self.assertIn("NEWS2 incomplete: 12 from the signs read; not read: BP; approximate: HR",
                          peri.find_element(By.CSS_SELECTOR, ".news2").text)
            self.assertIn("trigger", peri.find_element(By.CSS_SELECTOR, ".news2").get_attribute("class"))
            self.assertIn("BP could not be measured: unrecordable, radial absent",
                          peri.find_element(By.CSS_SELECTOR, ".warning-line").text)
            bidi = self.card(driver, ids[9])
            self.assertEqual(driver.execute_script("return boardLogic.valuesOf(arguments[0]).HeartRate", bidi),
                             "\u27e8U+202E\u27e9041")
            self.assertIn("contains hidden direction characters", bidi.text)
            self.assertIn("not read: HR", bidi.text)
            # A clock time five hours away is not counted down.
            far = self.card(driver, ids[11])
            self.assertIn("ETA unclear, as typed", far.text)
            self.assertEqual(far.find_elements(By.CSS_SELECTOR, ".countdown"), [])
            near = self.card(driver, ids[10])
            self.assertEqual(near.find_element(By.CSS_SELECTOR, ".due").text,
                             f"due about {self.by_id[ids[10]][9]} {countdown(driver, near)}")
            # Safety marks are 24 px or more.
            sizes = driver.execute_script("""return Array.from(document.querySelectorAll(
                '.flag, .band-mark, .news2, .warning-line, .resend'), e => parseFloat(getComputedStyle(e).fontSize))""")
            self.assertTrue(sizes)
            self.assertGreaterEqual(min(sizes), 24)
            # Values are isolated from each other's direction, also without the script.
            self.assertEqual(driver.execute_script(
                "return getComputedStyle(document.querySelector('.vitals dd')).unicodeBidi"), "isolate")
        finally:
            driver.quit()

    def test_the_layout_holds_still_while_the_script_marks_the_cards(self):
        for width, height in ((1920, 1080), (1280, 800), (390, 844)):
            driver = browser(width, height)
            try:
                at_size(driver, width, height)
                driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": """
                    window.__shift = 0;
                    new PerformanceObserver(l => { for (const e of l.getEntries())
                        if (!e.hadRecentInput) window.__shift += e.value; })
                      .observe({type: 'layout-shift', buffered: true});"""})
                driver.get(BASE + "/er")
                update_board_now(driver)
                update_board_now(driver)
                shift = driver.execute_script("return window.__shift")
                print(f"cumulative layout shift at {width}x{height}: {shift:.4f}", file=sys.stderr)
                self.assertLess(shift, 0.1, (width, shift))
                if width == 390:
                    photo(driver, "wall-390")
                    wide = driver.execute_script("""return Array.from(document.querySelectorAll('body *'))
                        .filter(e => e.getBoundingClientRect().right > innerWidth + 0.5)
                        .map(e => e.tagName + '.' + e.className + ': ' + e.textContent.slice(0, 40))""")
                    self.assertEqual(wide, [])
            finally:
                driver.quit()

    def test_printed_marks_are_black_words_with_a_border_and_four_alerts_fit_a_page(self):
        driver = self.open_board(1280, 800)
        try:
            driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"media": "print"})
            printed = driver.execute_script("""const s = e => getComputedStyle(e);
                const mark = document.querySelector('.band-mark');
                const newest = document.querySelector('article.alert.newest');
                const label = document.querySelector('.alert > header .eta > b');
                return [s(mark).color, s(mark).fontWeight, s(mark).borderTopStyle, s(newest).boxShadow,
                        s(label).color, s(document.querySelector('.masthead')).display]""")
            self.assertEqual(printed, ["rgb(0, 0, 0)", "800", "solid", "none", "rgb(0, 0, 0)", "none"])
            copd = self.card(driver, self.ids[1])
            self.assertIn("high", copd.find_element(By.CSS_SELECTOR, ".news2").text)
            driver.set_window_size(1280, 4000)
            photo(driver, "wall-print")
            pdf = base64.b64decode(driver.execute_cdp_cmd("Page.printToPDF", {
                "paperWidth": 8.27, "paperHeight": 11.69, "marginTop": 0.4, "marginBottom": 0.4,
                "marginLeft": 0.4, "marginRight": 0.4})["data"])
            pages = len(re.findall(rb"/Type\s*/Page(?!s)", pdf))
            print(f"{len(self.ids)} alerts printed on {pages} A4 pages", file=sys.stderr)
            self.assertGreaterEqual(pages, 1)
            self.assertLessEqual(pages, math.ceil(len(self.ids) / 4), pages)
        finally:
            driver.quit()

    def test_the_board_meets_wcag_2_2_aa_with_every_kind_of_card(self):
        driver = self.open_board(1280, 800)
        try:
            # Cards with no kind and no ETA are among them.
            self.assertTrue(driver.find_elements(By.CSS_SELECTOR, ".alert > header .kind .empty"))
            self.assertTrue(driver.find_elements(By.CSS_SELECTOR, ".alert > header .eta .empty"))
            self.assertEqual(axe_violations(driver), [])
            at_size(driver, 390, 844)
            self.assertEqual(axe_violations(driver), [])
        finally:
            driver.quit()


if __name__ == "__main__":
    run()
