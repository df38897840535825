#!/usr/bin/python3
"""The crew's form in headless Chromium against the running service: alerts
kept on the device until the server confirms them, their delivery state
through a cut network, a stopped database, a browser restart, a reload and a
refusal, the plain post without JavaScript, and the hints while typing."""
import json
import shutil
import tempfile
import unittest

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

from browser_support import (BASE, FORM_KEYS, TableLock, axe_violations, browser, post_form, run, screenshot, sql,
                             start_database, stop_database)

WIDTH = 390
UNCONFIRMED = "? NOT CONFIRMED yet, will resend; it cannot be stored twice"
SENDING = "\u21bb SENDING\u2026"
QUEUED = "\u2192 NOT SENT yet, waiting its turn"
HELD = "\u2016 QUEUED OVER AN HOUR AGO, NOT sent"
CONFLICT = "\u2717 NOT STORED: the earlier version stands"
STORED = r"^\u2713 STORED at [0-2][0-9]:[0-5][0-9]$"

# What a crew types: spaces around values, quotes, markup characters,
# letters beyond ASCII, a line break, values of the column's full 100 characters.
TYPED = {
    "medical-or-trauma": "Trauma",
    "age": "  67 ",
    "sex": "Female",
    "nhs-number": "NHS? \"unknown\" 'later'",
    "heart-rate": "118 <irregular>",
    "respiratory-rate": "24 & rising",
    "oxygen-saturation": "91%  on air",
    "gcs": "E3 V4 M6 = 13",
    "blood-pressure": "98/60 \u2013 Stra\u00dfe",
    "eta": ("\u03a9 12 min \u65e5\u672c\u8a9e \u2603 " * 10)[:100],
    "interventions": ("Collar \"C\" <O2> & 'IV' " * 5)[:100],
    "background": "Fall from ladder <2m>\nZweite Zeile: \u00dc\u00f1\u00ef\u00e7\u00f8d\u00e9 </textarea> &amp; + %20",
}


def expected_bytes(value):
    # A line break in a text area is posted as CR LF, with or without the script.
    return value.replace("\n", "\r\n").encode()


def stored_rows():
    """Every stored row as the exact bytes of its twelve columns, in Id order."""
    columns = ("MedicalOrTrauma", "Age", "Sex", "NhsNumber", "HeartRate", "RespiratoryRate",
               "OxygenSaturation", "Gcs", "BloodPressure", "Eta", "Interventions", "BackgroundInfo")
    out = sql("SELECT " + ", ".join(f"HEX({c})" for c in columns) + " FROM Alert ORDER BY Id")
    return [tuple(bytes.fromhex(h) for h in line.split("\t")) for line in out.splitlines()]


def type_into_form(driver, values):
    for key, value in values.items():
        if key in ("medical-or-trauma", "sex"):
            driver.find_element(By.XPATH, f"//label[span='{value}']").click()
        else:
            el = driver.find_element(By.NAME, key)
            el.clear()
            el.send_keys(value)


def send(driver):
    driver.find_element(By.CSS_SELECTOR, "form button.send").click()


def states(driver):
    """What the outbox shows: one (state, reason) per alert, waiting ones first."""
    return driver.execute_script("""
        return [...document.querySelectorAll('#outbox .alert-state')].map(li => [
          li.querySelector('.state').textContent.trim(),
          (li.querySelector('.reason') || {textContent: ''}).textContent.trim()]);""")


def kept(driver):
    return json.loads(driver.execute_script("return localStorage.getItem('quillmarsh.outbox') || '[]'"))


def shown_as(driver, *wanted):
    """Waits until the outbox shows these states, in order; returns (state, reason) pairs."""
    def seen():
        now = states(driver)
        return now if [s for s, _ in now] == list(wanted) else None
    return wait_until(driver, seen)


def shot(driver, name):
    """A screenshot of a state of the form, which must also pass WCAG 2.2 AA."""
    driver.execute_script("window.scrollTo(0, 0)")
    screenshot(driver, name, WIDTH)
    violations = axe_violations(driver)
    if violations:
        raise AssertionError(f"{name}: {violations}")


def shots(driver, name):
    """A state of the form on a phone, on both wall screens and printed; it must pass WCAG 2.2 AA."""
    driver.execute_script("window.scrollTo(0, 0)")
    for width in (WIDTH, 1280, 1920):
        screenshot(driver, name, width)
    driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"media": "print"})
    screenshot(driver, name + "-print", WIDTH)
    driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"media": ""})
    driver.set_window_size(WIDTH, 900)
    violations = axe_violations(driver)
    if violations:
        raise AssertionError(f"{name}: {violations}")


def receipts():
    """(Eta, DeliveryKey, QueuedAt, ReplacesKey) of every stored alert, in Id order."""
    out = sql("SELECT a.Eta, IFNULL(r.DeliveryKey, '-'), IFNULL(r.QueuedAt, '-'), IFNULL(r.ReplacesKey, '-')"
              " FROM Alert a LEFT JOIN AlertReceipt r ON r.AlertId = a.Id ORDER BY a.Id")
    return [tuple(line.split("\t")) for line in out.splitlines()]


def wait_until(driver, what, timeout=90):
    return WebDriverWait(driver, timeout, poll_frequency=0.05).until(lambda d: what())


def network(driver, offline, latency=0):
    driver.execute_cdp_cmd("Network.enable", {})
    driver.execute_cdp_cmd("Network.emulateNetworkConditions", {
        "offline": offline, "latency": latency, "downloadThroughput": -1, "uploadThroughput": -1})


class FormBrowserTest(unittest.TestCase):
    def setUp(self):
        sql("DELETE FROM Alert")
        self.profile = tempfile.mkdtemp(prefix="qm-form-profile.")
        self.driver = browser(WIDTH, profile=self.profile)
        self.driver.get(BASE + "/paramedic")

    def tearDown(self):
        self.driver.quit()
        shutil.rmtree(self.profile, ignore_errors=True)

    def test_alert_sent_without_network_waits_on_the_device_and_is_stored_once_it_returns(self):
        d = self.driver
        self.assertFalse(d.find_element(By.ID, "outbox").is_displayed())
        type_into_form(d, TYPED)
        network(d, offline=True)
        send(d)
        # A failed request says nothing of whether it reached the server.
        self.assertIn("no network", shown_as(d, UNCONFIRMED)[0][1])
        self.assertEqual(d.find_element(By.CSS_SELECTOR, "#outbox-count .count").text,
                         "1 alert waiting on this device, NOT yet confirmed as stored.")
        self.assertEqual(sql("SELECT COUNT(*) FROM Alert"), "0\n")
        self.assertEqual(len(kept(d)), 1)
        # The form keeps what was typed until the server has it.
        self.assertEqual(d.find_element(By.NAME, "age").get_attribute("value"), TYPED["age"])
        shot(d, "form-not-stored-offline")

        # Back on a slow network: the browser's "online" starts the resend at once
        # (the namespace has no network the browser counts, so the test says it),
        # which is seen in flight, then confirmed.
        network(d, offline=False, latency=3000)
        self.assertIsNotNone(d.execute_script(
            "window.dispatchEvent(new Event('online'));"
            "return JSON.parse(localStorage.getItem('quillmarsh.outbox'))[0].claim"))
        shown_as(d, "\u21bb SENDING\u2026")
        shot(d, "form-sending")
        wait_until(d, lambda: "STORED at" in states(d)[0][0] and "NOT" not in states(d)[0][0])
        self.assertRegex(states(d)[0][0], r"^\u2713 STORED at [0-2][0-9]:[0-5][0-9]$")
        self.assertEqual(kept(d), [])
        self.assertEqual(d.find_element(By.CSS_SELECTOR, "#outbox-count .count").text, "No alert waiting on this device.")
        self.assertEqual(stored_rows(), [tuple(expected_bytes(TYPED[k]) for k in FORM_KEYS)])
        self.assertEqual(d.find_element(By.NAME, "age").get_attribute("value"), "")
        shot(d, "form-stored")
        self.assertEqual(d.execute_script("return window.__dialogs"), [])

    def test_alerts_kept_through_a_stopped_database_a_restart_and_a_reload_are_stored_oldest_first(self):
        d = self.driver
        stop_database()
        try:
            for eta in ("first", "second"):
                type_into_form(d, {"eta": eta})
                send(d)
                wait_until(d, lambda: kept(d) and all(e.get("tries") for e in kept(d))
                           and len(kept(d)) == (1 if eta == "first" else 2))
                if eta == "first":
                    # The same alert sent again is the same alert, not a second copy.
                    send(d)
                    wait_until(d, lambda: kept(d)[0]["tries"] >= 2)
                    self.assertEqual(len(kept(d)), 1)
            shown = shown_as(d, *["\u2717 NOT STORED, will resend"] * 2)
            # The server's own words, read from its page as text.
            self.assertIn("The database could not be reached.", shown[0][1])
            self.assertIn("(answer 503)", shown[0][1])
            self.assertEqual(d.find_element(By.CSS_SELECTOR, "#outbox-count .count").text,
                             "2 alerts waiting on this device, NOT yet stored.")
            shot(d, "form-not-stored-database")

            # After a browser restart and after a reload the page finds the alerts
            # on the device, tries again, oldest first, and they still wait.
            ids = [e["id"] for e in kept(d)]
            for restart in (True, False):
                tries = kept(d)[0]["tries"]
                if restart:
                    d.quit()
                    self.driver = d = browser(WIDTH, profile=self.profile)
                    d.get(BASE + "/paramedic")
                else:
                    d.refresh()
                wait_until(d, lambda: kept(d)[0]["tries"] > tries and "claim" not in kept(d)[0])
                self.assertEqual([e["id"] for e in kept(d)], ids)
                shown_as(d, *["\u2717 NOT STORED, will resend"] * 2)
            type_into_form(d, {"eta": "next, not sent yet"})
        finally:
            start_database()
        # Resent by the page's own timer once the database is back.
        wait_until(d, lambda: kept(d) == [])
        self.assertEqual(sql("SELECT Eta FROM Alert ORDER BY Id"), "first\nsecond\n")
        # What the crew typed since is not what was stored, so it stays.
        self.assertEqual(d.find_element(By.NAME, "eta").get_attribute("value"), "next, not sent yet")
        for shown, _ in states(d):
            self.assertRegex(shown, r"^\u2713 STORED at [0-2][0-9]:[0-5][0-9]$")

    def test_a_refused_alert_is_not_resent_until_corrected_and_is_discarded_only_when_confirmed(self):
        d = self.driver
        # Stands in for the server's refusal of a body it cannot take (a 4xx with
        # the reason in its page) for alerts whose background says "refuse me";
        # every other alert goes to the real service.
        d.execute_script("""
            window.__posts = 0;
            const real = window.fetch;
            window.fetch = function (url, init) {
              window.__posts += 1;
              if (String(init.body).includes('refuse+me')) {
                return Promise.resolve(new Response(
                  '<!DOCTYPE html><h1>Not stored</h1><p id="reason">Background is too long &lt;b&gt;'
                  + '<img src=x onerror="alert(1)"></p>',
                  {status: 413, headers: {'Content-Type': 'text/html; charset=utf-8'}}));
              }
              return real.apply(this, arguments);
            };""")
        type_into_form(d, {"age": "40", "background": "refuse me"})
        send(d)
        wait_until(d, lambda: states(d) and states(d)[0][0].endswith("REFUSED, NOT STORED"))
        self.assertEqual(states(d)[0][1], "Reason: the server says: Background is too long <b> (answer 413)")
        self.assertEqual(d.find_elements(By.CSS_SELECTOR, "#outbox img, #outbox b"), [])
        # Nothing that resends by itself picks it up again.
        d.execute_script("window.dispatchEvent(new Event('online'));"
                         "document.dispatchEvent(new Event('visibilitychange'));")
        self.assertEqual(d.execute_script("return window.__posts"), 1)
        self.assertEqual(d.find_element(By.CSS_SELECTOR, "#outbox-count .count").text,
                         "1 alert waiting on this device, NOT yet stored. 1 refused: correct and send by hand.")
        shot(d, "form-refused")

        d.find_element(By.CSS_SELECTOR, "button.load").click()
        self.assertEqual(d.find_element(By.NAME, "background").get_attribute("value"), "refuse me")
        self.assertEqual(d.find_element(By.NAME, "age").get_attribute("value"), "40")
        type_into_form(d, {"background": "corrected"})
        send(d)
        wait_until(d, lambda: any(s.startswith("\u2713 STORED at") for s, _ in states(d)))
        self.assertEqual(sql("SELECT Age, BackgroundInfo FROM Alert"), "40\tcorrected\n")
        self.assertEqual(len(kept(d)), 1)
        self.assertIn("A corrected copy was queued", d.find_element(By.CSS_SELECTOR, ".refused .advice").text)

        d.find_element(By.CSS_SELECTOR, "button.discard").click()
        self.assertEqual(len(kept(d)), 1)
        self.assertIn("Discard this alert?", d.find_element(By.CSS_SELECTOR, ".outbox-confirm").text)
        shot(d, "form-discard-confirm")
        d.find_element(By.CSS_SELECTOR, "button.discard-no").click()
        self.assertEqual(len(kept(d)), 1)
        d.find_element(By.CSS_SELECTOR, "button.discard").click()
        d.find_element(By.CSS_SELECTOR, "button.discard-yes").click()
        self.assertEqual(kept(d), [])

        # The real server's refusal: 100 characters in the text area with a line
        # break are 101 once posted (CR LF), which the column does not take; the
        # stand-in above passes it through to the service.
        type_into_form(d, {"background": "a" * 98 + "\n" + "b"})
        send(d)
        wait_until(d, lambda: states(d) and states(d)[0][0].endswith("REFUSED, NOT STORED"))
        self.assertEqual(states(d)[0][1],
                         "Reason: the server says: A field is longer than 100 characters. (answer 422)")
        self.assertEqual(sql("SELECT COUNT(*) FROM Alert"), "1\n")
        self.assertEqual(d.execute_script("return window.__dialogs"), [])

    def test_without_javascript_the_form_posts_itself_and_stores_the_same_bytes(self):
        plain = browser(WIDTH, javascript=False)
        try:
            plain.get(BASE + "/paramedic")
            self.assertFalse(plain.find_element(By.ID, "outbox").is_displayed())
            type_into_form(plain, TYPED)
            send(plain)
            self.assertTrue(plain.current_url.endswith("/paramedic"), plain.current_url)
        finally:
            plain.quit()
        type_into_form(self.driver, TYPED)
        send(self.driver)
        wait_until(self.driver, lambda: sql("SELECT COUNT(*) FROM Alert") == "2\n" and kept(self.driver) == [])
        want = tuple(expected_bytes(TYPED[k]) for k in FORM_KEYS)
        self.assertEqual(stored_rows(), [want, want])

    def test_an_answer_lost_behind_a_locked_table_is_not_confirmed_then_stored_once(self):
        d = self.driver
        # The insert waits for the table longer than the form waits for an answer.
        lock = TableLock("Alert")
        try:
            type_into_form(d, {"age": "54", "eta": "8 min"})
            send(d)
            shown_as(d, SENDING)
            shown = shown_as(d, UNCONFIRMED)
            self.assertIn("no answer from the server within 30 seconds", shown[0][1])
            self.assertEqual(d.find_element(By.CSS_SELECTOR, "#outbox-count .count").text,
                             "1 alert waiting on this device, NOT yet confirmed as stored.")
            entry = kept(d)[0]
            shots(d, "form-not-confirmed")
        finally:
            lock.release()
        # The first insert goes in once the table is free; the resend with the same key finds it.
        wait_until(d, lambda: kept(d) == [] and states(d) and "STORED at" in states(d)[0][0])
        self.assertRegex(states(d)[0][0], STORED)
        self.assertEqual(receipts(), [("8 min", entry["key"], str(entry["queuedAt"]), "-")])
        shots(d, "form-stored-after-not-confirmed")

    def test_an_alert_queued_two_hours_ago_asks_before_it_goes(self):
        d = self.driver
        network(d, offline=True)
        type_into_form(d, {"age": "81", "eta": "15 min", "background": "left on the device"})
        send(d)
        shown_as(d, UNCONFIRMED)
        # A second patient, typed after clearing the form: a new alert, not an update.
        d.find_element(By.CSS_SELECTOR, "#update-note button.new-patient").click()
        self.assertFalse(d.find_element(By.ID, "update-note").is_displayed())
        type_into_form(d, {"age": "30", "eta": "5 min"})
        send(d)
        shown_as(d, UNCONFIRMED, UNCONFIRMED)
        self.assertNotIn("replaces", kept(d)[1])
        # Both stay on the device for two hours, as over a shift change.
        d.execute_script("""const items = JSON.parse(localStorage.getItem('quillmarsh.outbox'));
            for (const e of items) e.queuedAt -= 2 * 3600 * 1000;
            localStorage.setItem('quillmarsh.outbox', JSON.stringify(items));""")
        network(d, offline=False)
        d.refresh()
        shown_as(d, HELD, HELD)
        # Nothing sends them by itself: not the page opening, the network returning, the page shown again.
        d.execute_script("window.dispatchEvent(new Event('online')); document.dispatchEvent(new Event('visibilitychange'))")
        shown_as(d, HELD, HELD)
        self.assertEqual([e.get("claim") for e in kept(d)], [None, None])
        self.assertEqual(sql("SELECT COUNT(*) FROM Alert"), "0\n")
        self.assertIn("more than an hour ago: it may be an earlier patient.",
                      d.find_element(By.CSS_SELECTOR, ".held .confirm-question").text)
        self.assertIn("2 queued over an hour ago: send or discard.", d.find_element(By.ID, "outbox-count").text)
        shots(d, "form-held")

        old, young = kept(d)
        d.find_elements(By.CSS_SELECTOR, ".held button.send-anyway")[0].click()
        wait_until(d, lambda: len(kept(d)) == 1 and states(d)[1][0].startswith("\u2713 STORED"))
        d.find_element(By.CSS_SELECTOR, ".held button.discard-old").click()
        self.assertEqual(kept(d), [])
        # Stored with the time it was first queued, which the board shows.
        self.assertEqual(receipts(), [("15 min", old["key"], str(old["queuedAt"]), "-")])
        d.get(BASE + "/er")
        card = d.find_element(By.CSS_SELECTOR, "main article.alert")
        queued = d.execute_script("return boardLogic.hhmm(arguments[0])", old["queuedAt"])
        self.assertRegex(card.find_element(By.CSS_SELECTOR, "time.queued").text, "^sent " + queued + r"( on \d+ \w+)?$")
        self.assertRegex(card.find_element(By.CSS_SELECTOR, ".delayed").text, "^DELAYED: queued " + queued)
        self.assertRegex(card.find_element(By.CSS_SELECTOR, ".due").text, r" 1 h 4[456] min ago$")

    def test_an_alert_changed_on_its_way_or_once_stored_goes_as_an_update_and_the_board_marks_each_version(self):
        d = self.driver
        lock = TableLock("Alert")
        try:
            type_into_form(d, {"medical-or-trauma": "Medical", "age": "60", "eta": "10 min"})
            send(d)
            shown_as(d, SENDING)
            first = kept(d)[0]
            self.assertIn("UPDATE of the alert queued at", d.find_element(By.ID, "update-note").text)
            # The crew corrects the ETA while the first is still on its way.
            type_into_form(d, {"eta": "6 min"})
            send(d)
            shown_as(d, SENDING, QUEUED)
            update = kept(d)[1]
            self.assertEqual((update["replaces"], update["replacesQueuedAt"]), (first["key"], first["queuedAt"]))
            self.assertNotEqual(update["key"], first["key"])
            self.assertIn("An update of the alert queued at", d.find_elements(By.CSS_SELECTOR, ".alert-state")[1].text)
            shots(d, "form-update-queued")
        finally:
            lock.release()
        wait_until(d, lambda: kept(d) == [] and len(states(d)) == 2)
        for shown, _ in states(d):
            self.assertRegex(shown, STORED)
        self.assertEqual(receipts(), [("10 min", first["key"], str(first["queuedAt"]), "-"),
                                      ("6 min", update["key"], str(update["queuedAt"]), first["key"])])
        # The form held the update, which is stored: it is cleared, and what comes next is a new patient.
        self.assertEqual(d.find_element(By.NAME, "eta").get_attribute("value"), "")
        self.assertFalse(d.find_element(By.ID, "update-note").is_displayed())
        # Later, the stored update is updated again from its confirmation.
        d.find_elements(By.CSS_SELECTOR, "#stored-list button.update")[0].click()
        self.assertEqual(d.find_element(By.NAME, "eta").get_attribute("value"), "6 min")
        type_into_form(d, {"eta": "arrived"})
        send(d)
        wait_until(d, lambda: kept(d) == [] and len(states(d)) == 3)
        self.assertEqual(receipts()[2][0::3], ("arrived", update["key"]))
        ids = sql("SELECT Id FROM Alert ORDER BY Id").split()
        d.get(BASE + "/er")
        newest, middle, earliest = d.find_elements(By.CSS_SELECTOR, "main article.alert")
        marks = lambda card: [m.text for m in card.find_elements(By.CSS_SELECTOR, ".update-of, .updated-by")]
        self.assertEqual(marks(newest), [f"update of alert {ids[1]}"])
        self.assertEqual(marks(middle), [f"update of alert {ids[0]}", f"updated by alert {ids[2]}"])
        self.assertEqual(marks(earliest), [f"updated by alert {ids[1]}"])

    def test_changes_to_an_alert_stored_under_the_same_key_are_refused_and_the_earlier_version_stands(self):
        d = self.driver
        # Another copy of the alert, with other values, already stored under its key.
        key = "stored-elsewhere-first"
        self.assertEqual(post_form({"age": "70", "eta": "10 min", "delivery-key": key, "queued-at": "1767225600000"}),
                         302)
        stored_as = sql("SELECT Id FROM Alert").strip()
        d.execute_script("""localStorage.setItem('quillmarsh.outbox', JSON.stringify([{id: 'copy', key: arguments[0],
            queuedAt: Date.now(), body: 'age=71&eta=10+min', state: 'waiting', reason: '', tries: 0}]))""", key)
        d.refresh()
        shown = shown_as(d, CONFLICT)
        self.assertIn(f"already stored as alert {stored_as}", shown[0][1])
        self.assertIn(f"The department sees the earlier version, alert {stored_as}.",
                      d.find_element(By.CSS_SELECTOR, ".conflict .advice").text)
        # Not resent by itself.
        d.execute_script("window.dispatchEvent(new Event('online'))")
        shown_as(d, CONFLICT)
        self.assertEqual(kept(d)[0]["tries"], 1)
        shots(d, "form-conflict")
        # Sent as an update of the stored version instead.
        d.find_element(By.CSS_SELECTOR, ".conflict button.load").click()
        self.assertEqual(d.find_element(By.NAME, "age").get_attribute("value"), "71")
        send(d)
        wait_until(d, lambda: any(s.startswith("\u2713 STORED") for s, _ in states(d)))
        self.assertEqual([r[3] for r in receipts()], ["-", key])
        self.assertEqual(sql("SELECT Age FROM Alert ORDER BY Id"), "70\n71\n")

    def test_what_an_answer_says_of_the_alert(self):
        d = self.driver
        page = "<!DOCTYPE html><main><h1>Alert NOT sent</h1><p><strong>This alert was NOT stored.</strong></p>" \
               "<p id='reason'>{}</p></main>"
        gateway = "<!DOCTYPE html><h1>The host answering failed</h1><p><strong>If you were sending an alert, " \
                  "it may NOT have been stored: the host failed while it held it.</strong></p>"
        html = "text/html; charset=utf-8"
        form = BASE + "/paramedic"
        cases = [  # status, redirected, final address, type, text; the kind it means, and the reason's words
            (200, True, form, html, "", "stored", ""),
            (200, True, "http://127.0.0.1:3333/paramedic", html, "", "stored", ""),
            # Only the form page of this site, exactly, counts.
            (200, True, BASE + "/er", html, "<main data-board=complete></main>", "unknown", "another page"),
            (200, True, form + "?sent=1", html, "", "unknown", "another page"),
            (200, True, form + "/", html, "", "unknown", "another page"),
            (200, True, "http://localhost:3333/paramedic", html, "", "unknown", "another page"),
            (200, True, "https://127.0.0.1:3333/paramedic", html, "", "unknown", "another page"),
            (200, False, BASE + "/paramedicForm", html, "", "unknown", "(answer 200)"),
            (0, False, "", "", "", "unknown", "(answer 0)"),
            # The service's own words decide; a gateway's "may NOT have been stored" says nothing.
            (503, False, BASE + "/paramedicForm", html, page.format("The database could not be reached."),
             "notStored", "the server says: The database could not be reached. (answer 503)"),
            (500, False, BASE + "/paramedicForm", html, page.format("The database reported an error."),
             "notStored", "(answer 500)"),
            # Read as text: what was escaped in the page is read unescaped, never as markup.
            (503, False, BASE + "/paramedicForm", html, page.format("The database &amp; its &lt;b&gt;host&#33;"),
             "notStored", "the server says: The database & its <b>host! (answer 503)"),
            (408, False, BASE + "/paramedicForm", "text/plain", "Timed out, NOT stored", "notStored", "(answer 408)"),
            (502, False, BASE + "/paramedicForm", html, gateway, "unknown", "may NOT have been stored"),
            (504, False, BASE + "/paramedicForm", html, "", "unknown", "(answer 504)"),
            (422, False, BASE + "/paramedicForm", html, page.format("A field is longer than 100 characters."),
             "refused", "the server says: A field is longer than 100 characters. (answer 422)"),
            (400, False, BASE + "/paramedicForm", html, page.format("The delivery-key field is malformed."),
             "refused", "delivery-key"),
            (404, False, BASE + "/paramedicForm", html, "<h1>Not found</h1>", "unknown", "Not found"),
            (409, False, BASE + "/paramedicForm", html,
             page.format("An earlier version of this alert is already stored as alert 12. The changes were NOT stored."),
             "conflict", "already stored as alert 12"),
        ]
        for status, redirected, url, kind_of, text, kind, words in cases:
            got = d.execute_script("return outboxLogic.outcomeOf({status: arguments[0], redirected: arguments[1], "
                                   "url: arguments[2], type: arguments[3], text: arguments[4]}, location.href)",
                                   status, redirected, url, kind_of, text)
            self.assertEqual(got["kind"], kind, (status, url, text))
            self.assertIn(words, got.get("reason", ""), (status, url, text))
            # The service worker reads answers with no document parser, to the same outcome.
            worker = d.execute_script("return outboxLogic.plainOutcomeOf({status: arguments[0], redirected: arguments[1], "
                                      "url: arguments[2], type: arguments[3], text: arguments[4]}, location.href)",
                                      status, redirected, url, kind_of, text)
            self.assertEqual(worker, got, (status, url, text))
        self.assertEqual(d.execute_script("return outboxLogic.outcomeOf({status: 409, redirected: false, url: '', "
                                          "type: arguments[0], text: arguments[1]}, location.href).storedAs",
                                          html, cases[-1][4]), "12")

        # Keys: 24 of the characters the server takes, each drawn afresh.
        keys = d.execute_script("return Array.from({length: 200}, () => outboxLogic.newDeliveryKey())")
        self.assertEqual(len(set(keys)), len(keys))
        for key in keys:
            self.assertRegex(key, r"^[A-Za-z0-9]{24}$")
        # What is sent: the twelve values as typed, then the key, the queued time, the alert it updates.
        body = d.execute_script("return outboxLogic.sentBody({body: 'eta=5+min&age=%3C3', key: 'K'.repeat(16), "
                                "queuedAt: 1767225600000.5, replaces: 'R'.repeat(16)})")
        self.assertEqual(body, "eta=5+min&age=%3C3&delivery-key=KKKKKKKKKKKKKKKK&queued-at=1767225600000"
                         "&replaces-key=RRRRRRRRRRRRRRRR")
        self.assertNotIn("replaces-key", d.execute_script(
            "return outboxLogic.sentBody({body: '', key: 'K'.repeat(16), queuedAt: 1})"))
        # Held for the crew: waiting and queued more than an hour ago, unless they said send anyway.
        hour = d.execute_script("return outboxLogic.kAskAfter")
        self.assertEqual(hour, 3600 * 1000)
        for entry, held in [({"state": "waiting", "queuedAt": 0}, False),
                            ({"state": "waiting", "queuedAt": -hour}, False),
                            ({"state": "waiting", "queuedAt": -hour - 1}, True),
                            ({"state": "waiting", "queuedAt": -hour - 1, "sendAnyway": True}, False),
                            ({"state": "refused", "queuedAt": -hour - 1}, False),
                            ({"state": "waiting", "queuedAt": hour}, False)]:
            self.assertEqual(d.execute_script("return outboxLogic.heldBack(arguments[0], 0)", entry), held, entry)

    def test_unlikely_values_get_a_hint_and_are_sent_as_typed(self):
        d = self.driver
        cases = [  # field, typed, hint beside it
            ("nhs-number", "943 476 5919", ""),
            ("nhs-number", "9434765918", "check the NHS number"),
            ("nhs-number", "123 456 789", ""),
            ("heart-rate", "300", ""),
            ("heart-rate", "301", "check: above 300"),
            ("heart-rate", "fast, irregular", ""),
            ("heart-rate", "350 bpm", "check: above 300"),
            ("respiratory-rate", "81", "check: above 80"),
            ("oxygen-saturation", "100%", ""),
            ("oxygen-saturation", "101", "check: above 100"),
            ("gcs", "3", ""),
            ("gcs", "2", "check: GCS is 3 to 15"),
            ("gcs", "16", "check: GCS is 3 to 15"),
            ("blood-pressure", "120 / 80", ""),
            ("blood-pressure", "120-80", "check: systolic/diastolic, e.g. 120/80"),
            ("background", "a" * 98 + "\n" + "b", "check: 101 of 100 characters, a line break counts as two"),
            ("background", "a" * 97 + "\n" + "b", ""),
        ]
        for field, typed, hint in cases:
            type_into_form(d, {field: typed})
            shown = d.find_element(By.ID, field + "-check")
            self.assertEqual(shown.text if shown.is_displayed() else "", hint, (field, typed))
        unlikely = {"nhs-number": "9434765918", "heart-rate": "301", "respiratory-rate": "81",
                    "oxygen-saturation": "101", "gcs": "16", "blood-pressure": "120-80"}
        type_into_form(d, unlikely)
        d.find_element(By.NAME, "age").click()  # the NHS number is shown 3-3-4 once left
        self.assertEqual(d.find_element(By.NAME, "nhs-number").get_attribute("value"), "943 476 5918")
        self.assertEqual(len(d.find_elements(By.CSS_SELECTOR, ".check:not([hidden])")), len(unlikely))
        shot(d, "form-hints")
        send(d)
        wait_until(d, lambda: kept(d) == [] and sql("SELECT COUNT(*) FROM Alert") == "1\n")
        self.assertEqual(sql("SELECT NhsNumber, HeartRate, RespiratoryRate, OxygenSaturation, Gcs, BloodPressure"
                             " FROM Alert"), "943 476 5918\t301\t81\t101\t16\t120-80\n")

    def test_enter_in_a_field_moves_to_the_next_and_never_sends(self):
        d = self.driver
        order = []
        d.find_element(By.NAME, "age").send_keys("67" + Keys.ENTER)
        order.append(d.switch_to.active_element.get_attribute("name"))
        ActionChains(d).send_keys(Keys.ENTER).perform()
        order.append(d.switch_to.active_element.get_attribute("name"))
        for name in ("heart-rate", "eta"):
            d.find_element(By.NAME, name).send_keys("12" + Keys.ENTER)
            order.append(d.switch_to.active_element.get_attribute("name"))
        self.assertEqual(order, ["sex", "nhs-number", "respiratory-rate", "interventions"])
        # The submit handler keeps an alert in the outbox at once, so nothing there means nothing sent.
        self.assertEqual(kept(d), [])
        self.assertEqual(d.find_element(By.NAME, "eta").get_attribute("enterkeyhint"), "next")
        # The focus ring is yellow between dark edges, which stand out on the white page.
        ring = d.execute_script("""const s = getComputedStyle(document.activeElement);
            return [s.outlineColor, s.outlineStyle, s.boxShadow]""")
        self.assertEqual(ring[:2], ["rgb(255, 212, 0)", "solid"])
        self.assertIn("rgb(10, 10, 10)", ring[2])
        # The ETA takes a clock time: the keyboard offered is a text one, which has ":".
        self.assertNotIn(d.find_element(By.NAME, "eta").get_attribute("inputmode"), ("numeric", "decimal", "tel"))

    def test_after_stored_the_focus_is_on_the_receipt(self):
        d = self.driver
        type_into_form(d, {"age": "67", "eta": "10 min"})
        send(d)
        wait_until(d, lambda: d.execute_script(
            "return document.activeElement.closest && document.activeElement.closest('#stored-list li.stored') !== null"))
        self.assertIn("STORED at", d.switch_to.active_element.text)
        self.assertEqual(sql("SELECT COUNT(*) FROM Alert"), "1\n")
        self.assertIsNone(d.find_element(By.ID, "stored-list").get_attribute("aria-labelledby"))

    def test_from_320_px_up_nothing_scrolls_sideways(self):
        for width in (320, 375, 390):
            with self.subTest(width=width):
                self.fits_without_scrolling_sideways(width)

    def fits_without_scrolling_sideways(self, width):
        d = self.driver
        d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                          {"width": width, "height": 640, "deviceScaleFactor": 1, "mobile": True})
        try:
            d.get(BASE + "/paramedic")
            self.assertLessEqual(d.execute_script("return document.documentElement.scrollWidth"), width)
            rights = d.execute_script("""return Array.from(document.querySelectorAll('fieldset.choice span'),
                s => s.getBoundingClientRect().right)""")
            self.assertTrue(rights)
            self.assertLessEqual(max(rights), width)
            # Each choice stays one word on one line ("Unknown", not "Unknow" and "n").
            lines = d.execute_script("""return Array.from(document.querySelectorAll('fieldset.choice span'), s => {
                const r = document.createRange(); r.selectNodeContents(s);
                return new Set(Array.from(r.getClientRects(), x => Math.round(x.top))).size; })""")
            self.assertEqual(set(lines), {1})
            if width == 320:
                shot(d, "form-320")
        finally:
            d.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


if __name__ == "__main__":
    run()
