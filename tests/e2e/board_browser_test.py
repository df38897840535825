#!/usr/bin/python3
"""The ED board in headless Chromium against the running service: it keeps
itself current, marks what is new, reads the signs, says when it may be
wrong; and the accessibility of all three pages."""
import time
import unittest
import urllib.request

from selenium.webdriver.common.by import By

from browser_support import (BASE, FORM_KEYS, XSS_VECTORS, assert_vectors_shown_as_text, axe_violations, browser,
                             post_form, run, screenshot, sql, start_database, stop_database, update_board_now)

# A time shown on another day than today names the day.
DAY = r"( on \d+ [A-Z][a-z]+)?$"



def own_poll_after(driver):
    """Waits until the board, asking on its own interval, has applied an answer
    to a request it started after this call, and returns that update's detail.
    What a test did before the call is then in the answer; the time allowed
    only guards against a board that never asks again."""
    driver.set_script_timeout(300)
    return driver.execute_async_script("""const done = arguments[arguments.length - 1];
        const since = performance.now();
        const poll = () => {
          const u = performance.getEntriesByName('board-update').find(e => e.startTime >= since);
          if (u) done(u.detail); else setTimeout(poll, 50);
        };
        poll();""")

CARD_IDS = "return Array.from(document.querySelectorAll('main article.alert'), c => Number(c.dataset.id))"
CARD_WITH_ETA = """return Array.from(document.querySelectorAll('main article.alert'))
    .find(c => boardLogic.valuesOf(c).Eta === arguments[0])"""

# Twelve alerts as crews send them, oldest first: abnormal and normal signs,
# a failing NHS check digit, a clock-time ETA, a resend.
DOZEN = [
    ("Medical", "72", "Male", "943 476 5919", "134", "28", "88", "15", "168/94", "8 min", "O2 15 L NRB, salbutamol neb", "COPD, worse over 2 days"),
    ("Trauma", "19", "Female", "", "124", "22", "97", "14", "104/70", "15", "C-collar, splint R femur", "Motorbike vs car, 40 mph"),
    ("Medical", "58", "Male", "485 777 3456", "42", "16", "95", "15", "86/50", "5 min", "Atropine 500 mcg", "Syncope, on beta blockers"),
    ("Medical", "3", "Female", "", "160", "40", "93", "15", "", "10 min", "Paracetamol", "Febrile convulsion, now post-ictal"),
    ("Trauma", "84", "Female", "401 023 2137", "96", "18", "96", "15", "150/82", "23:59", "Scoop, morphine 5 mg", "Fall at home, shortened rotated L leg, on warfarin"),
    ("Medical", "45", "Male", "", "110", "20", "98", "15", "150/90", "7 min", "12-lead, aspirin 300 mg, GTN", "Central chest pain 40 min, STEMI inferior leads"),
    ("Medical", "31", "Female", "", "88", "12", "99", "9", "128/80", "12 min", "Naloxone 400 mcg IM", "Found unresponsive, pinpoint pupils"),
    ("Trauma", "27", "Male", "", "130", "30", "90", "12", "90/60", "4 min", "Chest seal, 2 large bore IV", "Stab wound L chest"),
    ("Medical", "66", "Male", "", "96", "18", "97", "14", "188/102", "9 min", "BM 6.2", "Sudden R-sided weakness, onset 10:42"),
    ("Medical", "66", "Male", "", "96", "18", "97", "14", "188/102", "9 min", "BM 6.2", "Sudden R-sided weakness, onset 10:42"),
    ("Medical", "", "Unknown", "", "approx 100", "", "98%", "E4V4M6", "not recorded", "soon", "", ""),
    ("Medical", "79", "Female", "", "102", "26", "92", "13", "92/58", "11 min", "Fluids 250 ml, sepsis screen", "Confusion, UTI symptoms, temp 38.9"),
]


def poll_now(driver):
    """Has the open board ask at once (as when it comes back into view) and
    returns what its update said of itself once applied: cards added, whether
    the answer was read whole, and how many characters of it were read."""
    driver.set_script_timeout(300)
    return driver.execute_async_script("""const done = arguments[arguments.length - 1];
        const seen = performance.getEntriesByName('board-update').length;
        document.dispatchEvent(new Event('visibilitychange'));
        const poll = () => {
          const u = performance.getEntriesByName('board-update');
          if (u.length > seen) done(u[u.length - 1].detail); else setTimeout(poll, 10);
        };
        poll();""")


# The rows of a large board, written straight into the table, oldest first;
# their texts make every card a different length.
def fill(rows, eta="rows"):
    sql("INSERT INTO Alert (MedicalOrTrauma, Age, Sex, NhsNumber, HeartRate, RespiratoryRate, OxygenSaturation,"
        " Gcs, BloodPressure, Eta, Interventions, BackgroundInfo)"
        f" SELECT 'Medical', CAST(20 + seq % 60 AS CHAR), 'Female', '', '80', '16', '97', '15', '120/80', '{eta}',"
        f" 'IV access', REPEAT('history ', 1 + seq % 5) FROM seq_1_to_{rows}")


# What the board shows, card by card: Id and every text, marks included.
SHOWN = "return Array.from(document.querySelectorAll('main article.alert'), c => [Number(c.dataset.id), c.textContent])"

# Wraps the page's fetch so that the next answer of /er stops after `arguments[0]`
# bytes, with an error or (arguments[1]) as if it had ended; once only.
CUT_NEXT_ANSWER = """const [at, quietly] = arguments;
    const real = window.fetch;
    window.fetch = async (...a) => {
      window.fetch = real;
      const answer = await real(...a);
      const bytes = new Uint8Array(await answer.arrayBuffer());
      const body = new ReadableStream({ start(c) {
        c.enqueue(bytes.slice(0, at));
        if (quietly) c.close(); else c.error(new TypeError('connection reset'));
      } });
      return new Response(body, { status: answer.status, headers: answer.headers });
    };"""


# What a poll asks of the board's script (styles/board.js).
FIRST_BYTES = 256 * 1024

# Records each request the page makes for /er: its Range header (or None) and
# the answer's status, in window.asked.
RECORD_ASKED = """window.asked = [];
    const real = window.fetch;
    window.fetch = async (url, options) => {
      const answer = await real(url, options);
      window.asked.push([(options && options.headers && options.headers.Range) || null, answer.status]);
      return answer;
    };"""


def send(alert):
    return post_form(dict(zip(FORM_KEYS, alert)))


class BoardTest(unittest.TestCase):
    def setUp(self):
        sql("DELETE FROM Alert")

    def card(self, driver, eta):
        card = driver.execute_script(CARD_WITH_ETA, eta)
        self.assertIsNotNone(card, eta)
        return card

    def test_a_new_alert_appears_in_place_marked_new_until_clicked_here(self):
        for alert in DOZEN:
            self.assertEqual(send(alert), 302)
        # One column, so a card going in at the top moves every card below it.
        driver = browser(800)
        try:
            driver.get(BASE + "/er")
            driver.execute_script("window.__sameDocument = true")
            # What stood on the board when this screen first opened it is not new.
            self.assertEqual(driver.find_elements(By.CSS_SELECTOR, "article.is-new"), [])
            before = driver.execute_script(CARD_IDS)
            # Read down the board; the card at the top of the view must stay put.
            anchor = driver.find_elements(By.CSS_SELECTOR, "main article.alert")[7]
            driver.execute_script("arguments[0].scrollIntoView()", anchor)
            # Off-screen cards are laid out as they come into view, so the
            # place settles after the scroll; on a slow machine, later.
            top, still = None, 0
            for _ in range(100):
                now = anchor.rect["y"] - driver.execute_script("return window.scrollY")
                still = still + 1 if top is not None and abs(now - top) < 0.5 else 0
                top = now
                if still == 3:
                    break
                time.sleep(0.1)

            self.assertEqual(send(("Trauma", "35", "Male", "", "140", "32", "89", "11", "78/40", "6 min",
                                   "Tourniquet L thigh", "Arrived by update")), 302)
            own_poll_after(driver)
            self.assertEqual(len(driver.execute_script(CARD_IDS)), 13)
            self.assertTrue(driver.execute_script("return window.__sameDocument === true"), "no reload")
            after = driver.execute_script(CARD_IDS)
            self.assertEqual(after[1:], before)
            self.assertEqual(after[0], max(before) + 1)
            self.assertAlmostEqual(anchor.rect["y"] - driver.execute_script("return window.scrollY"), top, delta=2)

            newest = self.card(driver, "6 min")
            self.assertEqual(set(newest.get_attribute("class").split()), {"alert", "newest", "is-new"})
            self.assertEqual(len(driver.find_elements(By.CSS_SELECTOR, "article.is-new")), 1)
            self.assertIn("NEW", newest.text)
            # Sent by a plain client, without a key: the service's stored time is known.
            self.assertRegex(newest.find_element(By.CSS_SELECTOR, "time.stored").text, r"^stored \d\d:\d\d$")
            self.assertNotIn("First seen here", newest.text)
            # Six minutes from when it was stored (the minute may have turned since).
            due = newest.find_element(By.CSS_SELECTOR, ".due").text
            self.assertRegex(due, r"^due about \d\d:\d\d in [56] min$")
            # Those already there when the screen first opened the board count from
            # their stored time too, not from the screen's first sighting.
            older = self.card(driver, "8 min")
            self.assertNotIn("when this screen first opened the board", older.text)
            self.assertRegex(older.find_element(By.CSS_SELECTOR, ".due").text, r" in [78] min$")
            driver.execute_script("window.scrollTo(0, 0)")
            screenshot(driver, "board-new-alert", 1920)
            screenshot(driver, "board-new-alert", 1280)

            newest.find_element(By.CSS_SELECTOR, ".kind").click()
            self.assertEqual(driver.find_elements(By.CSS_SELECTOR, "article.is-new"), [])
            driver.refresh()
            self.assertEqual(driver.execute_script(CARD_IDS), after)
            self.assertEqual(driver.find_elements(By.CSS_SELECTOR, "article.is-new"), [])

            # The sound is off until someone asks for it.
            button = driver.find_element(By.CSS_SELECTOR, ".board-tools button.sound")
            self.assertEqual(button.get_attribute("aria-pressed"), "false")
            button.click()
            self.assertEqual(button.get_attribute("aria-pressed"), "true")
            self.assertEqual(button.text, "Sound for new alerts: on")
            # This screen keeps the setting.
            driver.refresh()
            button = driver.find_element(By.CSS_SELECTOR, ".board-tools button.sound")
            self.assertEqual(button.get_attribute("aria-pressed"), "true")
            self.assertTrue(button.text.startswith("Sound for new alerts: on"), button.text)
        finally:
            driver.quit()

    def test_database_stopped_keeps_the_cards_under_a_banner_that_clears_when_it_is_back(self):
        for alert in DOZEN[:3]:
            self.assertEqual(send(alert), 302)
        driver = browser(1280)
        try:
            driver.get(BASE + "/er")
            shown = driver.execute_script(CARD_IDS)
            self.assertEqual(len(shown), 3)
            self.assertFalse(driver.find_element(By.ID, "board-stale").is_displayed())
            stop_database()
            try:
                own_poll_after(driver)
                self.assertTrue(driver.execute_script("return !document.getElementById('board-stale').hidden"))
                banner = driver.find_element(By.ID, "board-stale").text
                self.assertIn("This board may be out of date since ", banner)
                self.assertIn("The alerts cannot be read at the moment.", banner)
                self.assertEqual(driver.execute_script(CARD_IDS), shown)
                screenshot(driver, "board-stale", 1920)
                screenshot(driver, "board-stale", 1280)
                self.assertEqual(axe_violations(driver), [])
            finally:
                start_database()
            self.assertEqual(send(DOZEN[4]), 302)
            own_poll_after(driver)
            self.assertTrue(driver.execute_script("""return document.getElementById('board-stale').hidden
                && document.querySelectorAll('main article.alert').length === 4"""))
            self.assertEqual(driver.execute_script(CARD_IDS)[1:], shown)
            self.assertEqual(len(driver.find_elements(By.CSS_SELECTOR, "article.is-new")), 1)
        finally:
            driver.quit()

    def test_an_answer_that_broke_off_is_named_and_the_board_says_it_may_be_stale(self):
        # The real server breaks the stream: the table sits behind a view whose
        # Id column raises an error at a chosen row, after the rows before it went out.
        for alert in DOZEN[:3]:
            self.assertEqual(send(alert), 302)
        columns = ", ".join(("MedicalOrTrauma", "Age", "Sex", "NhsNumber", "HeartRate", "RespiratoryRate",
                             "OxygenSaturation", "Gcs", "BloodPressure", "Eta", "Interventions", "BackgroundInfo"))
        sql(f"""RENAME TABLE Alert TO AlertRows;
            CREATE TABLE BreakAt (Id BIGINT UNSIGNED);
            INSERT INTO BreakAt VALUES (0);
            DELIMITER //
            CREATE FUNCTION breakAt(rowId BIGINT UNSIGNED) RETURNS BIGINT UNSIGNED READS SQL DATA
            BEGIN
              IF rowId = (SELECT Id FROM BreakAt) THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'row cut off'; END IF;
              RETURN rowId;
            END//
            DELIMITER ;
            CREATE VIEW Alert AS SELECT breakAt(Id) AS Id, {columns} FROM AlertRows;""")
        driver = browser(1280)
        try:
            driver.get(BASE + "/er")
            first = driver.execute_script(CARD_IDS)
            self.assertEqual(len(first), 3)
            for alert in DOZEN[3:5]:
                sql(f"INSERT INTO AlertRows ({columns}) VALUES ({', '.join(repr(v) for v in alert)})")
            cut = max(first) + 2
            sql(f"UPDATE BreakAt SET Id = {cut}")
            own_poll_after(driver)
            self.assertTrue(driver.execute_script("return !document.getElementById('board-stale').hidden"))
            banner = driver.find_element(By.ID, "board-stale").text
            self.assertIn(f"Reading the alerts failed part-way; the newest alert it could read is alert {cut - 1}.",
                          banner)
            self.assertEqual(driver.execute_script(CARD_IDS), [cut - 1] + first)

            # Opened afresh, the page itself says so at the top, without the script.
            plain = browser(1280, javascript=False)
            try:
                plain.get(BASE + "/er")
                notice = plain.find_element(By.CSS_SELECTOR, "#board-notices .notice.incomplete").text
                self.assertIn("This board is INCOMPLETE.", notice)
                self.assertIn(f"The newest alert it could read is alert {cut - 1}.", notice)
                self.assertEqual(plain.find_element(By.ID, "alerts").get_attribute("data-board"), "incomplete")
            finally:
                plain.quit()

            sql("UPDATE BreakAt SET Id = 0")
            own_poll_after(driver)
            self.assertTrue(driver.execute_script("""return document.getElementById('board-stale').hidden
                && document.querySelectorAll('main article.alert').length === 5"""))
            self.assertEqual(driver.execute_script(CARD_IDS), [cut, cut - 1] + first)
        finally:
            driver.quit()
            sql("DROP VIEW IF EXISTS Alert; DROP FUNCTION IF EXISTS breakAt; DROP TABLE IF EXISTS BreakAt;"
                "RENAME TABLE AlertRows TO Alert")

    def test_no_value_runs_as_script_when_alerts_arrive_by_update(self):
        driver = browser(1280)
        try:
            driver.get(BASE + "/er")
            self.assertEqual(driver.execute_script(CARD_IDS), [])
            # Markup typed to look like a card's start must not be taken for one either.
            mimic = '</article><article class="alert" data-id="999"><header><span class="kind">'
            vectors = XSS_VECTORS + [mimic]
            for vector in vectors:
                self.assertEqual(post_form({k: vector[:100] for k in FORM_KEYS}), 302, vector)
            own_poll_after(driver)
            self.assertEqual(len(driver.execute_script(CARD_IDS)), len(vectors))
            assert_vectors_shown_as_text(self, driver)
            self.assertIn(mimic, driver.find_element(By.TAG_NAME, "main").text)
            driver.set_script_timeout(60)
            scanned = driver.execute_async_script("""const done = arguments[arguments.length - 1];
                fetch('/er').then(r => r.text()).then(t => done(boardLogic.scan(t).found.map(c => Number(c.id))));""")
            self.assertEqual(scanned, driver.execute_script(CARD_IDS))
            self.assertNotIn(999, scanned)
            # Later updates parse only what is new, and still add nothing twice.
            self.assertEqual(post_form({"eta": mimic}), 302)
            update_board_now(driver)
            self.assertEqual(len(driver.execute_script(CARD_IDS)), len(vectors) + 1)
            assert_vectors_shown_as_text(self, driver)
        finally:
            driver.quit()

    def test_a_poll_reads_only_the_top_down_to_the_cards_it_holds_unchanged(self):
        fill(150)
        driver = browser(1280)
        try:
            driver.get(BASE + "/er")
            shown = driver.execute_script(SHOWN)
            self.assertEqual(len(shown), 150)
            # The first poll after a load reads the whole answer, and learns its cards' text.
            self.assertTrue(poll_now(driver)["whole"])
            page = len(urllib.request.urlopen(BASE + "/er").read().decode())
            # Nothing new: the top read, nothing changed.
            for _ in range(2):
                polled = poll_now(driver)
                self.assertFalse(polled["whole"])
                self.assertEqual(polled["added"], 0)
                self.assertLess(polled["read"], page * 0.9)
                self.assertEqual(driver.execute_script(SHOWN), shown)
                self.assertTrue(driver.execute_script("return document.getElementById('board-stale').hidden"))
            # Two new alerts: at the top, marked new, each once; the rest as it was.
            self.assertEqual(send(DOZEN[0]), 302)
            self.assertEqual(send(DOZEN[1]), 302)
            polled = poll_now(driver)
            self.assertEqual((polled["whole"], polled["added"]), (False, 2))
            after = driver.execute_script(SHOWN)
            self.assertEqual(after[2:], shown)
            self.assertGreater(after[0][0], after[1][0])
            self.assertGreater(after[1][0], shown[0][0])
            self.assertEqual(len(driver.find_elements(By.CSS_SELECTOR, "article.is-new")), 2)
            self.assertEqual(len(set(i for i, _ in after)), 152)
        finally:
            driver.quit()

    def test_an_update_marks_the_old_card_it_updates_far_below_the_top(self):
        self.assertEqual(post_form({"eta": "first version", "delivery-key": "the-first-version-of-it",
                                    "queued-at": str(int(time.time() * 1000))}), 302)
        fill(150)
        driver = browser(1280)
        try:
            driver.get(BASE + "/er")
            self.assertTrue(poll_now(driver)["whole"])
            oldest = driver.find_elements(By.CSS_SELECTOR, "main article.alert")[-1]
            self.assertEqual(oldest.find_elements(By.CSS_SELECTOR, ".updated-by"), [])
            self.assertEqual(post_form({"eta": "second version", "delivery-key": "the-second-version-of-it",
                                        "queued-at": str(int(time.time() * 1000)),
                                        "replaces-key": "the-first-version-of-it"}), 302)
            polled = poll_now(driver)
            self.assertEqual(polled["added"], 1)
            cards = driver.find_elements(By.CSS_SELECTOR, "main article.alert")
            self.assertEqual(len(cards), 152)
            update_id = cards[0].get_attribute("data-id")
            self.assertEqual(cards[-1].find_element(By.CSS_SELECTOR, ".updated-by").text, f"updated by alert {update_id}")
            self.assertEqual(cards[0].find_element(By.CSS_SELECTOR, ".update-of").text,
                             f"update of alert {cards[-1].get_attribute('data-id')}")
            # The read went down to the card updated, which is the last: that was the whole answer.
            self.assertTrue(polled["whole"])
            # Read only the top again, and the mark stays.
            self.assertFalse(poll_now(driver)["whole"])
            self.assertIn(f"updated by alert {update_id}", driver.find_elements(By.CSS_SELECTOR, "main article.alert")[-1].text)
        finally:
            driver.quit()

    def test_a_quiet_poll_of_a_long_board_asks_for_its_top_and_for_the_whole_page_when_that_falls_short(self):
        self.assertEqual(post_form({"eta": "first version", "delivery-key": "the-first-version-of-it",
                                    "queued-at": str(int(time.time() * 1000))}), 302)
        fill(1000)
        page = urllib.request.urlopen(BASE + "/er").read()
        self.assertGreater(len(page), 2 * FIRST_BYTES)
        driver = browser(1280)
        try:
            driver.get(BASE + "/er")
            self.assertTrue(poll_now(driver)["whole"])
            shown = driver.execute_script(SHOWN)
            driver.execute_script(RECORD_ASKED)
            asked = lambda: driver.execute_script("const a = window.asked; window.asked = []; return a")
            top = [f"bytes=0-{FIRST_BYTES - 1}", 206]
            # Nothing new: the top of the page alone, and only what held the cards read.
            polled = poll_now(driver)
            self.assertEqual((polled["whole"], polled["added"]), (False, 0))
            self.assertEqual(asked(), [top])
            self.assertLess(polled["read"], FIRST_BYTES)
            self.assertEqual(driver.execute_script(SHOWN), shown)
            # A top cut short, quietly: not used, and said so.
            driver.execute_script(CUT_NEXT_ANSWER, 5000, True)
            poll_now(driver)
            self.assertIn("cut short", driver.find_element(By.ID, "board-stale").text)
            self.assertEqual(driver.execute_script(SHOWN), shown)
            self.assertEqual(asked(), [top])
            # An update of the oldest card: the top does not reach it, so the whole page is read.
            self.assertEqual(post_form({"eta": "second version", "delivery-key": "the-second-version-of-it",
                                        "queued-at": str(int(time.time() * 1000)),
                                        "replaces-key": "the-first-version-of-it"}), 302)
            polled = poll_now(driver)
            self.assertEqual((polled["whole"], polled["added"]), (True, 1))
            self.assertEqual(asked(), [top, [None, 200]])
            cards = driver.find_elements(By.CSS_SELECTOR, "main article.alert")
            self.assertEqual(len(cards), 1002)
            self.assertEqual(cards[-1].find_element(By.CSS_SELECTOR, ".updated-by").text,
                             f"updated by alert {cards[0].get_attribute('data-id')}")
            self.assertTrue(driver.execute_script("return document.getElementById('board-stale').hidden"))
        finally:
            driver.quit()

    def test_rows_removed_are_noticed_at_the_next_whole_read(self):
        fill(150)
        driver = browser(1280)
        try:
            driver.get(BASE + "/er")
            self.assertTrue(poll_now(driver)["whole"])
            ids = driver.execute_script(CARD_IDS)
            # A row removed below where a poll stops: still shown after a poll that read the top only...
            sql(f"DELETE FROM Alert WHERE Id = {ids[-3]}")
            self.assertFalse(poll_now(driver)["whole"])
            self.assertIn(ids[-3], driver.execute_script(CARD_IDS))
            # ...and gone at the whole read: the page's clock moved on past WHOLE_READ_EVERY.
            driver.execute_script("const real = Date.now; Date.now = () => real() + 6 * 60 * 1000;")
            self.assertTrue(poll_now(driver)["whole"])
            self.assertEqual(driver.execute_script(CARD_IDS), ids[:-3] + ids[-2:])
            # The table emptied and refilled: none of the top is held, so the read goes on to the end.
            sql("TRUNCATE TABLE Alert")
            self.assertEqual(send(DOZEN[0]), 302)
            polled = poll_now(driver)
            self.assertEqual((polled["whole"], polled["added"]), (True, 1))
            self.assertEqual(driver.execute_script(CARD_IDS), [1])
        finally:
            driver.quit()

    def test_an_answer_cut_mid_card_leaves_the_board_as_it_was(self):
        fill(150)
        driver = browser(1280)
        try:
            driver.get(BASE + "/er")
            shown = driver.execute_script(SHOWN)
            # Broken off in the first poll's whole read; then, cut off quietly and
            # broken off, in polls that read only the top.
            for i, quietly in enumerate((False, True, False)):
                self.assertEqual(send(DOZEN[2]), 302)
                self.assertEqual(send(DOZEN[3]), 302)
                page = urllib.request.urlopen(BASE + "/er").read()
                # Inside the second card, the older of the two new ones.
                second = page.index(b"<article", page.index(b"<article") + 1)
                driver.execute_script(CUT_NEXT_ANSWER, second + 200, quietly)
                poll_now(driver)
                self.assertEqual(driver.execute_script(SHOWN), shown, (i, quietly))
                banner = driver.find_element(By.ID, "board-stale").text
                self.assertIn("This board may be out of date", banner)
                self.assertIn("cut short" if quietly else "broke off", banner)
                # The next answer as sent: both new cards, each once, and the banner gone.
                polled = poll_now(driver)
                self.assertEqual((polled["added"], polled["whole"]), (2, i == 0))
                now = driver.execute_script(SHOWN)
                self.assertEqual(now[2:], shown)
                self.assertTrue(driver.execute_script("return document.getElementById('board-stale').hidden"))
                shown = now
        finally:
            driver.quit()

    def test_rows_that_share_an_id_each_keep_their_card_through_updates(self):
        # Identifiers beyond the signed 64-bit range are read as 0, so these
        # three rows all reach the board as alert 0, two of them alike.
        columns = "Id, MedicalOrTrauma, Eta, BackgroundInfo"
        sql(f"INSERT INTO Alert ({columns}) VALUES (18446744073709551613, 'Medical', '5 min', 'first patient'),"
            "(18446744073709551614, 'Medical', '5 min', 'first patient'),"
            "(18446744073709551615, 'Trauma', '9 min', 'second patient')")
        driver = browser(1280)
        try:
            driver.get(BASE + "/er")
            texts = "return Array.from(document.querySelectorAll('main article.alert'), c => boardLogic.valuesOf(c).BackgroundInfo)"
            shown = driver.execute_script(texts)
            self.assertEqual(sorted(shown), ["first patient", "first patient", "second patient"])
            for _ in range(2):
                update_board_now(driver)
                self.assertEqual(driver.execute_script(texts), shown)
            self.assertEqual(driver.execute_script(CARD_IDS), [0, 0, 0])
        finally:
            driver.quit()
            # Those Ids leave the table's counter at its end; start it afresh.
            sql("TRUNCATE TABLE Alert")

    def test_the_board_reads_the_signs_with_the_scripts_shared_readings(self):
        # The tables of readings are in readings_browser_test.py; here, that the
        # board has them from the page itself and keeps no copy of its own.
        driver = browser(1280)
        try:
            driver.get(BASE + "/er")
            self.assertEqual(driver.execute_script("return typeof window.readings.news2"), "function")
            kept = driver.execute_script("return Object.keys(boardLogic)")
            for moved in ("bandScore", "news2", "nhsNumberValid", "etaDue", "countdown"):
                self.assertNotIn(moved, kept)
        finally:
            driver.quit()

    def test_due_times_count_from_the_queued_time_on_a_board_opened_late(self):
        minute = 60 * 1000
        now = int(time.time() * 1000)

        def keyed(eta, queued, key, **more):
            fields = {"medical-or-trauma": "Medical", "eta": eta, "delivery-key": key, "queued-at": str(queued)}
            fields.update(more)
            self.assertEqual(post_form(fields), 302, eta)

        keyed("30 min", now - 10 * minute, "queued-ten-minutes-ago")
        keyed("10 min", now - 120 * minute, "queued-two-hours-ago")
        keyed("10 min", now + 60 * minute, "device-clock-an-hour-ahead")
        self.assertEqual(post_form({"eta": "10 min", "background": "plain form"}), 302)
        # A row some other client wrote, without a receipt.
        sql("INSERT INTO Alert (MedicalOrTrauma, Age, Sex, NhsNumber, HeartRate, RespiratoryRate, OxygenSaturation,"
            " Gcs, BloodPressure, Eta, Interventions, BackgroundInfo)"
            " VALUES ('Trauma', '', '', '', '', '', '', '', '', '10 min', '', 'no receipt')")
        # Opened after they were all stored: the screen's first sighting says nothing of when they came.
        driver = browser(1280)
        try:
            driver.get(BASE + "/er")
            cards = driver.find_elements(By.CSS_SELECTOR, "main article.alert")
            self.assertEqual(len(cards), 5)
            none, plain, ahead, late, recent = cards
            clock = lambda ms: driver.execute_script("return boardLogic.hhmm(arguments[0])", ms)

            # Ten minutes ago may have been yesterday, which is then named.
            self.assertRegex(recent.find_element(By.CSS_SELECTOR, "time.queued").text,
                             "^sent " + clock(now - 10 * minute) + DAY)
            self.assertRegex(recent.find_element(By.CSS_SELECTOR, "time.stored").text, r"^stored \d\d:\d\d$")
            # Thirty minutes from when it was queued, ten minutes ago (the minute may have turned since).
            self.assertEqual(recent.find_element(By.CSS_SELECTOR, ".due").text[:len("due about 00:00")],
                             "due about " + clock(now + 20 * minute))
            self.assertRegex(recent.find_element(By.CSS_SELECTOR, ".due").text, r" in (19|20) min$")
            self.assertEqual(recent.find_elements(By.CSS_SELECTOR, ".delayed, .clock-wrong, .first-seen"), [])

            self.assertRegex(late.find_element(By.CSS_SELECTOR, "time.queued").text, "^sent " + clock(now - 120 * minute) + DAY)
            stored = late.find_element(By.CSS_SELECTOR, "time.stored").get_attribute("datetime")
            self.assertRegex(late.find_element(By.CSS_SELECTOR, ".delayed").text,
                             "^DELAYED: queued " + clock(now - 120 * minute) + DAY[:-1] + ", stored " +
                             clock(driver.execute_script("return Date.parse(arguments[0])", stored)) + "$")
            self.assertRegex(late.find_element(By.CSS_SELECTOR, ".due").text,
                             "^due about " + clock(now - 110 * minute) + r" 1 h (49|50) min ago$")

            # A clock an hour ahead is named and not used: the ETA counts from the stored time.
            self.assertIn("Device clock implausible: sent time after the stored time",
                          ahead.find_element(By.CSS_SELECTOR, ".clock-wrong").text)
            self.assertRegex(ahead.find_element(By.CSS_SELECTOR, ".due").text, r" in (9|10) min$")
            # Sent without a key or time: its stored time still counts.
            self.assertEqual(plain.find_elements(By.CSS_SELECTOR, "time.queued"), [])
            self.assertRegex(plain.find_element(By.CSS_SELECTOR, ".due").text, r" in (9|10) min$")
            # No receipt: the screen's own rule, and its words, as before.
            self.assertIn("when this screen first opened the board", none.find_element(By.CSS_SELECTOR, ".marks").text)
            self.assertEqual(none.find_elements(By.CSS_SELECTOR, ".due, time"), [])
            # Nothing was new to this screen when it first opened the board.
            self.assertEqual(driver.find_elements(By.CSS_SELECTOR, "article.is-new"), [])
            screenshot(driver, "board-receipt-times", 1280)
            screenshot(driver, "board-receipt-times", 1920)
            screenshot(driver, "board-receipt-times", 390)

            # An update stored later: the new card says what it updates, the card
            # already shown is marked as updated, with no reload; only the new one is new here.
            keyed("5 min", now, "the-update-of-ten-minutes-ago", **{"replaces-key": "queued-ten-minutes-ago"})
            update_board_now(driver)
            cards = driver.find_elements(By.CSS_SELECTOR, "main article.alert")
            update, earlier = cards[0], cards[-1]
            first_id, update_id = earlier.get_attribute("data-id"), update.get_attribute("data-id")
            self.assertEqual(update.find_element(By.CSS_SELECTOR, ".update-of").text, f"update of alert {first_id}")
            self.assertEqual(earlier.find_element(By.CSS_SELECTOR, ".updated-by").text, f"updated by alert {update_id}")
            self.assertEqual([c.get_attribute("data-id") for c in driver.find_elements(By.CSS_SELECTOR, "article.is-new")],
                             [update_id])
            # The renewed card keeps its times and due time.
            self.assertRegex(earlier.find_element(By.CSS_SELECTOR, "time.queued").text, "^sent " + clock(now - 10 * minute) + DAY)
            self.assertEqual(len(earlier.find_elements(By.CSS_SELECTOR, ".due")), 1)
            self.assertEqual(axe_violations(driver), [])
            driver.execute_script("window.scrollTo(0, 0)")
            screenshot(driver, "board-update-marks", 1280)
            driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"media": "print"})
            screenshot(driver, "board-update-marks-print", 1280)
        finally:
            driver.quit()

    def test_when_the_times_cannot_be_read_the_board_says_so_and_keeps_the_screens_own_rule(self):
        minute = 60 * 1000
        now = int(time.time() * 1000)
        self.assertEqual(post_form({"eta": "30 min", "delivery-key": "queued-before-the-outage",
                                    "queued-at": str(now - 10 * minute)}), 302)
        columns = ", ".join(("MedicalOrTrauma", "Age", "Sex", "NhsNumber", "HeartRate", "RespiratoryRate",
                             "OxygenSaturation", "Gcs", "BloodPressure", "Eta", "Interventions", "BackgroundInfo"))
        driver = browser(1280)
        try:
            sql("RENAME TABLE AlertReceipt TO AlertReceiptAway")
            try:
                driver.get(BASE + "/er")
                self.assertIn("Times are missing.", driver.find_element(By.CSS_SELECTOR, "#board-notices").text)
                self.assertFalse(driver.find_element(By.ID, "board-times-missing").is_displayed())
                card = driver.find_element(By.CSS_SELECTOR, "main article.alert")
                marks = card.find_element(By.CSS_SELECTOR, ".marks").text
                self.assertIn("Sent and stored times missing", marks)
                self.assertIn("when this screen first opened the board", marks)
                self.assertEqual(card.find_elements(By.CSS_SELECTOR, "time, .due"), [])
                # An alert another client writes meanwhile is first seen now: its ETA counts from then, as before.
                sql(f"INSERT INTO Alert ({columns}) VALUES ('Trauma', '', '', '', '', '', '', '', '', '10 min', '', '')")
                update_board_now(driver)
                arrived = driver.find_element(By.CSS_SELECTOR, "main article.alert")
                self.assertIn("Sent and stored times missing", arrived.text)
                self.assertNotIn("when this screen first opened the board", arrived.text)
                self.assertRegex(arrived.find_element(By.CSS_SELECTOR, ".due").text, r" in (9|10) min$")
                # The page's own notice went with the update; the script's says the same.
                self.assertTrue(driver.find_element(By.ID, "board-times-missing").is_displayed())
                self.assertEqual(axe_violations(driver), [])
                driver.execute_script("window.scrollTo(0, 0)")
                screenshot(driver, "board-times-missing", 1280)
            finally:
                sql("RENAME TABLE AlertReceiptAway TO AlertReceipt")
            update_board_now(driver)
            self.assertFalse(driver.find_element(By.ID, "board-times-missing").is_displayed())
            cards = driver.find_elements(By.CSS_SELECTOR, "main article.alert")
            earlier = cards[1]
            self.assertRegex(earlier.find_element(By.CSS_SELECTOR, "time.queued").text,
                             "^sent " + driver.execute_script("return boardLogic.hhmm(arguments[0])", now - 10 * minute) + DAY)
            self.assertRegex(earlier.find_element(By.CSS_SELECTOR, ".due").text, r" in (19|20) min$")
            self.assertNotIn("times missing", earlier.text)
        finally:
            driver.quit()

    def test_due_times_delays_and_device_clocks_from_the_receipt(self):
        driver = browser(1280)
        try:
            # Local times as a screen in the UK shows them, on the night its clocks go forward.
            driver.execute_cdp_cmd("Emulation.setTimezoneOverride", {"timezoneId": "Europe/London"})
            driver.get(BASE + "/er")
            # Each case: the queued time in minutes relative to the stored time (None:
            # not sent, or not a time as the service writes it), the ETA typed; then
            # what the clock is taken for, the due time in minutes after the stored
            # time (None: no due time), and the marks.
            stored = "2026-03-29T01:10:00.000Z"  # 02:10 BST, 40 minutes after 00:30 GMT
            ok, absent, wrong = "ok", "absent", "implausible"
            cases = [
                (-5, "10 min", ok, 5, []),
                # A clock time counts within three hours ahead and half an hour past the queued
                # time, in this screen's zone: 02:20 BST is 15 minutes after 02:05 BST.
                (-5, "02:20", ok, 10, []),
                (-5, "23:59", ok, None, []),
                (0, "10", ok, 10, []),
                (-15, "10 min", ok, -5, []),
                (-15.001, "10 min", ok, -5.001, ["delayed"]),
                (-120, "10 min", ok, -110, ["delayed"]),
                (-24 * 60, "30 min", ok, -24 * 60 + 30, ["delayed"]),
                (0.001, "10 min", wrong, 10, ["clock-wrong"]),
                (60, "10 min", wrong, 10, ["clock-wrong"]),
                (-24 * 60 - 0.001, "10 min", wrong, 10, ["clock-wrong"]),
                (None, "10 min", absent, 10, []),
                ("2026-03-29T00:20:00.000", "10 min", absent, 10, []),
                ("2026-03-29 00:20:00Z", "10 min", absent, 10, []),
                ("yesterday", "10 min", absent, 10, []),
                (-5, "soon", ok, None, []),
                (-5, "", ok, None, []),
            ]
            for queued, eta, clock, due, marks in cases:
                got = driver.execute_script("""
                    const [stored, queued, eta] = arguments;
                    const s = Date.parse(stored);
                    const q = typeof queued === 'number' ? new Date(s + queued * 60000).toISOString() : queued;
                    const t = boardLogic.timesOf(q, stored);
                    const r = t.from === null ? null : readings.eta(eta, t.from);
                    const due = r && r.state === 'due' ? r.due : null;
                    const words = boardLogic.timeWords(t, s);
                    return [t.clock, due === null ? null : (due - s) / 60000, words.marks.map(m => m[0]),
                            words.queued, words.stored, boardLogic.hhmm(s), q && boardLogic.hhmm(Date.parse(q))];""",
                    stored, queued, eta)
                shown = (clock, due, marks)
                self.assertEqual((got[0], None if got[1] is None else round(got[1], 3), got[2]), shown, (queued, eta))
                self.assertEqual(got[4], "stored " + got[5])
                # A day other than the stored time's is named.
                if clock == ok:
                    self.assertRegex(got[3], "^sent " + got[6] + "( on [0-9]+ [A-Z][a-z]+)?$")
                elif clock == wrong:
                    self.assertRegex(got[3], "^sent " + got[6] + "( on [0-9]+ [A-Z][a-z]+)? by the device's clock$")
                else:
                    self.assertIsNone(got[3])
            # No receipt at all, or no stored time the service would write: the screen's own rule.
            for queued, stored_at in [(None, None), ("2026-03-29T00:20:00.000Z", None),
                                      ("2026-03-29T00:20:00.000Z", "29 March 2026 00:30")]:
                got = driver.execute_script("const t = boardLogic.timesOf(arguments[0], arguments[1]);"
                                            "return [t.clock, t.from, boardLogic.timeWords(t, 0)]", queued, stored_at)
                self.assertEqual(got, ["none", None, {"queued": None, "stored": None, "marks": []}])
            # The marks' words, in this screen's local time.
            words = driver.execute_script("""const s = Date.parse(arguments[0]), h = boardLogic.hhmm;
                const at = m => new Date(s + m * 60000).toISOString();
                return [boardLogic.timeWords(boardLogic.timesOf(at(-40), arguments[0]), s).marks,
                        boardLogic.timeWords(boardLogic.timesOf(at(3), arguments[0]), s).marks,
                        boardLogic.timeWords(boardLogic.timesOf(at(-2000), arguments[0]), s).marks,
                        h(s - 40 * 60000), h(s)]""", stored)
            self.assertEqual(words[3:], ["00:30", "02:10"])
            self.assertEqual(words[0], [["delayed", "DELAYED: queued 00:30, stored 02:10"]])
            self.assertEqual(words[1], [["clock-wrong", "Device clock implausible: sent time after the stored time; "
                                         "not used, times count from the stored time"]])
            self.assertEqual(words[2][0][1], "Device clock implausible: sent time more than a day before the stored "
                             "time; not used, times count from the stored time")
        finally:
            driver.quit()

    def test_a_dozen_alerts_read_at_a_glance(self):
        for alert in DOZEN:
            self.assertEqual(send(alert), 302)
        for width in (1920, 1280):
            driver = browser(width)
            try:
                driver.get(BASE + "/er")
                cards = {c.get_attribute("data-id"): c for c in driver.find_elements(By.CSS_SELECTOR, "main article.alert")}
                ids = sorted(cards, key=int)
                copd, syncope, resent, vague = cards[ids[0]], cards[ids[2]], cards[ids[9]], cards[ids[10]]
                self.assertEqual("NEWS2 at least 9: temperature not sent, oxygen not stated with SpO2",
                                 copd.find_element(By.CSS_SELECTOR, ".news2 strong").text)
                marks = driver.execute_script("""const fields = Object.entries(boardLogic.fieldElements(arguments[0]));
                    return Array.from(arguments[0].querySelectorAll('.band-mark'),
                      m => [fields.find(([f, e]) => e === m.parentNode)[0], m.textContent])""", copd)
                marks = [tuple(m) for m in marks]
                self.assertEqual(marks, [("HeartRate", "NEWS2 3"), ("RespiratoryRate", "NEWS2 3"),
                                         ("OxygenSaturation", "NEWS2 3")])
                self.assertEqual(copd.find_elements(By.CSS_SELECTOR, ".flag"), [])
                self.assertEqual(syncope.find_element(By.CSS_SELECTOR, "dl.patient > div:last-child .flag").text, "check digit does not match")
                self.assertIn(f"possible resend of alert {ids[8]}", resent.text)
                self.assertNotIn("possible resend", cards[ids[8]].text)
                # Typed values that are not readings are shown as typed and scored nothing;
                # those that are, with their units and approximations, are scored.
                self.assertEqual([m.get_attribute("textContent") for m in vague.find_elements(By.CSS_SELECTOR, ".band-mark")],
                                 ["NEWS2 1 approx.", "NEWS2 3"])
                self.assertEqual(vague.find_element(By.CSS_SELECTOR, ".news2 strong").text,
                                 "NEWS2 incomplete: 4 from the signs read; not read: RR, BP; approximate: HR; "
                                 "age not known")
                for typed in ("approx 100", "98%", "E4V4M6", "not recorded", "soon"):
                    self.assertIn(typed, vague.text)
                self.assertRegex(copd.find_element(By.CSS_SELECTOR, "time.stored").text, r"^stored \d\d:\d\d$")
                # A reading never breaks inside a number (free text may wrap between words).
                # A value is the first text of its element; the marks after it have lines of their own.
                broken = driver.execute_script("""return Array.from(document.querySelectorAll('.vitals dd, .eta > bdi, .due'))
                    .map(e => e.classList.contains('due') ? e : e.firstChild)
                    .filter(n => n.nodeType !== Node.TEXT_NODE || !n.nodeValue.includes(' '))
                    .filter(n => { const r = document.createRange(); r.selectNodeContents(n);
                      return new Set(Array.from(r.getClientRects(), x => Math.round(x.top))).size !== 1; })
                    .map(n => n.textContent)""")
                self.assertEqual(broken, [])
                # Kind and ETA are the largest text on a card.
                sizes = driver.execute_script("""return Array.from(arguments[0].querySelectorAll('*'))
                    .filter(e => Array.from(e.childNodes).some(n => n.nodeType === 3 && n.textContent.trim()))
                    .map(e => [e.closest('.kind, .eta > bdi') ? 'big' : 'other', parseFloat(getComputedStyle(e).fontSize)])""", copd)
                self.assertGreater(min(s for k, s in sizes if k == "big"), max(s for k, s in sizes if k == "other"))
                screenshot(driver, "board-dozen", width)
                # Printed: the cards one after another, without the page's chrome.
                driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"media": "print"})
                printed = driver.execute_script("""const s = e => getComputedStyle(document.querySelector(e));
                    return [s('.masthead').display, s('.board-tools').display, s('main').display,
                            s('article.alert').breakInside]""")
                self.assertEqual(printed, ["none", "none", "block", "avoid"])
            finally:
                driver.quit()

    def test_without_javascript_the_board_is_the_plain_page(self):
        self.assertEqual(send(DOZEN[0]), 302)
        driver = browser(1280, javascript=False)
        try:
            driver.get(BASE + "/er")
            self.assertEqual(driver.find_element(By.ID, "board-note").text,
                             "Newest first. Reload the page to see new alerts.")
            card = driver.find_element(By.CSS_SELECTOR, "main article.alert")
            self.assertIn("134", card.text)
            self.assertEqual(card.find_elements(By.CSS_SELECTOR, ".news2, .marks, .new-mark"), [])
            # Each value keeps its direction to itself, also without the script.
            for value in card.find_elements(By.CSS_SELECTOR, ".kind, .eta > bdi, dd"):
                self.assertEqual(value.value_of_css_property("unicode-bidi"), "isolate")
            self.assertEqual(driver.find_element(By.ID, "alerts").get_attribute("data-board"), "complete")
        finally:
            driver.quit()

    def test_the_three_pages_meet_wcag_2_2_aa(self):
        for alert in DOZEN:
            self.assertEqual(send(alert), 302)
        driver = browser(1280)
        try:
            for path in ("/", "/paramedic", "/er"):
                driver.get(BASE + path)
                self.assertEqual(axe_violations(driver), [], path)
            # A new alert on the board, then the board with nothing on it.
            self.assertEqual(send(DOZEN[1]), 302)
            own_poll_after(driver)
            self.assertTrue(driver.find_elements(By.CSS_SELECTOR, "article.is-new"))
            self.assertEqual(axe_violations(driver), [], "new alert")
            sql("DELETE FROM Alert")
            driver.refresh()
            self.assertEqual(axe_violations(driver), [], "empty board")
        finally:
            driver.quit()


if __name__ == "__main__":
    run()
