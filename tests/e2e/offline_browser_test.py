#!/usr/bin/python3
"""The pages with no network: the service worker (styles/sw.js) behind a front
end that lets it cover the pages, the way deploy/haproxy.cfg does. The front is
HAProxy on this namespace's loopback, a secure context as TLS would be, with the
worker's lines taken from deploy/haproxy.cfg itself so that the test checks the
deployment's rule, not a copy of it. The service runs in a copy of the site's
files, so that the test can change a template without touching other tests."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

import trio
from selenium.webdriver.common.by import By
from trio_websocket import open_websocket_url

import browser_support
from browser_support import (BASE, ROOT, axe_violations, post_form, run, screenshot, sql, start_database,
                             start_service, stop_database, stop_service, wait_for)
from board_browser_test import FIRST_BYTES, RECORD_ASKED, poll_now
from front import Front
from front_browser_test import RECORD_VIOLATIONS, violations

FRONT = Front.URL


def screenshots(driver, name):
    """The state at a phone's width, on wall screens, and as printed."""
    driver.execute_script("window.scrollTo(0, 0)")
    for width in (390, 1280, 1920):
        screenshot(driver, name, width)
    driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"media": "print"})
    screenshot(driver, name + "-print", 1280)
    driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"media": ""})


def browser(width):
    """Chromium trusting the front's certificate, recording every policy violation of a page."""
    driver = OfflineTest.front.browser(width, console=True)
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": RECORD_VIOLATIONS})
    return driver


def kept(driver, path):
    """True once the worker controls the page and holds a copy of path."""
    driver.set_script_timeout(30)
    return driver.execute_async_script("""const done = arguments[arguments.length - 1];
        if (!navigator.serviceWorker.controller) return done(false);
        caches.match(arguments[0]).then((r) => done(Boolean(r)), () => done(false));""", path)


def kept_board(driver):
    """The text of the board's copy the worker keeps, or ""."""
    return driver.execute_async_script("""const done = arguments[arguments.length - 1];
        caches.match('/er').then((r) => r ? r.text() : '').then(done, () => done(''));""")


def wait_kept(driver, path):
    deadline = time.monotonic() + 60
    while not kept(driver, path):
        if time.monotonic() > deadline:
            raise AssertionError("the worker kept no copy of " + path)
        time.sleep(0.2)


def fire_sync(driver, origin):
    """Fires the outbox's Background Sync in the worker of origin, with no page of it open.

    Chromium fires a sync when the operating system reports a network. The test's namespace has
    loopback alone, so Chromium sees none (navigator.onLine is false) and holds every sync back.
    DevTools' ServiceWorker.dispatchSyncEvent stands in for "the OS said the network is back"; the
    worker cannot tell it from a real one. It is sent through a blank tab: one to a frozen page
    waits until the page resumes."""
    address = driver.capabilities["goog:chromeOptions"]["debuggerAddress"]
    with urllib.request.urlopen(f"http://{address}/json/list") as answer:
        page = next(t for t in json.load(answer) if t["type"] == "page" and t["url"] == "about:blank")

    async def dispatch():
        async with open_websocket_url(page["webSocketDebuggerUrl"]) as ws:
            await ws.send_message(json.dumps({"id": 1, "method": "ServiceWorker.enable"}))
            registration = None
            while registration is None:
                event = json.loads(await ws.get_message())
                if event.get("method") == "ServiceWorker.workerRegistrationUpdated":
                    for r in event["params"]["registrations"]:
                        if r["scopeURL"] == origin + "/" and not r["isDeleted"]:
                            registration = r["registrationId"]
            await ws.send_message(json.dumps({"id": 2, "method": "ServiceWorker.dispatchSyncEvent", "params": {
                "origin": origin, "registrationId": registration, "tag": "quillmarsh-outbox", "lastChance": False}}))
            while True:
                reply = json.loads(await ws.get_message())
                if reply.get("id") == 2:
                    assert "error" not in reply, reply
                    return

    trio.run(dispatch)


def close_tab(driver):
    """Closes the page's tab, leaving the browser running with a blank one."""
    page = driver.current_window_handle
    driver.switch_to.new_window("tab")
    blank = driver.current_window_handle
    driver.switch_to.window(page)
    driver.close()
    driver.switch_to.window(blank)
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": RECORD_VIOLATIONS})


def wait_rows(statement, rows, timeout):
    deadline = time.monotonic() + timeout
    while sql(statement) != rows:
        if time.monotonic() > deadline:
            raise AssertionError(f"{statement}: {sql(statement)!r}, not {rows!r}")
        time.sleep(0.2)


def worker_outbox(driver, edit="(items) => items"):
    """The outbox the worker keeps in IndexedDB, first rewritten by edit (a JavaScript function
    from the list to the list to keep), as the worker would have written it."""
    driver.set_script_timeout(30)
    return driver.execute_async_script("""const done = arguments[arguments.length - 1];
        const edit = eval(arguments[0]);
        const open = indexedDB.open('quillmarsh-outbox');
        open.onsuccess = () => {
          const store = open.result.transaction('outbox', 'readwrite').objectStore('outbox');
          const get = store.getAll();
          get.onsuccess = () => {
            const items = edit(get.result);
            store.clear();
            for (const e of items) store.put(e);
            store.transaction.oncomplete = () => done(items);
          };
        };""", edit)


BY_WORKER = "This device sends these alerts by itself as soon as it has a network, also with this page closed."
BY_PAGE = "These alerts are sent only while this page is open: keep it open until each one shows STORED."


class OfflineTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.front = Front(tempfile.mkdtemp(prefix="qm-front."))
        cls.front.start()

    @classmethod
    def tearDownClass(cls):
        cls.front.stop()

    def setUp(self):
        sql("DELETE FROM Alert")
        sql("DELETE FROM AlertReceipt")

    def test_an_alert_queued_with_no_service_is_stored_once_after_its_tab_was_closed(self):
        # Behind the front the worker keeps and sends the outbox, by Background Sync with no page
        # open, or with the page frozen as a phone freezes it when its screen locks; reached
        # directly there is no worker: the page sends it, when it is next opened.
        by_worker = "This device resends it by itself, also with this page closed."
        cases = [
            # name, address, what is stopped, who sends, the words for that, how the page is left
            ("worker", FRONT, "service", BY_WORKER, by_worker, "closed"),
            ("frozen", FRONT, "database", BY_WORKER, by_worker, "frozen"),
            ("page", BASE, "database", BY_PAGE, "It is resent only while this page is open.", "closed"),
        ]
        for name, origin, cut, sender, resend, left in cases:
            with self.subTest(name):
                sql("DELETE FROM Alert")
                driver = browser(390)
                down = None
                try:
                    driver.get(origin + "/paramedic")
                    if origin == FRONT:
                        wait_kept(driver, "/paramedic")
                        self.assertTrue(driver.execute_script("return 'SyncManager' in window"))
                    (stop_service if cut == "service" else stop_database)()
                    down = cut
                    driver.get(origin + "/paramedic")
                    if cut == "service":
                        wait_for(driver, "return document.getElementById('offline-copy')", 30)
                    driver.find_element(By.NAME, "eta").send_keys(f"closed tab {name}")
                    driver.find_element(By.CSS_SELECTOR, "button.send").click()
                    # The first try's answer, as the sender wrote it down.
                    wait_for(driver, "return document.querySelector('#outbox-list .tries')", 60)
                    # Read in one go: the list is drawn again whenever the sender writes.
                    item = driver.execute_script("return document.querySelector('#outbox-list > li').innerText")
                    self.assertRegex(item, r"Tried \d+ times?, last at")
                    self.assertIn(resend, item)
                    self.assertNotIn("It is resent by itself", item)
                    # The service's page, or the front's own when no host is there: nothing was stored.
                    self.assertIn("NOT STORED, will resend", item)
                    self.assertEqual(driver.find_element(By.ID, "outbox-sender").text, sender)
                    self.assertEqual(axe_violations(driver), [])
                    self.assertEqual(violations(driver), [])
                    screenshots(driver, f"offline-outbox-by-{name}")
                    entries = (worker_outbox(driver) if origin == FRONT else
                               driver.execute_script("return JSON.parse(localStorage.getItem('quillmarsh.outbox'))"))
                    self.assertEqual(len(entries), 1)
                    key, queued_at = entries[0]["key"], int(entries[0]["queuedAt"])
                    if left == "closed":
                        close_tab(driver)
                    else:
                        driver.execute_cdp_cmd("Page.setWebLifecycleState", {"state": "frozen"})
                    if name == "frozen":
                        # The sync's first try may fail: the worker tries again itself meanwhile.
                        frozen = driver.current_window_handle
                        driver.switch_to.new_window("tab")
                        fire_sync(driver, origin)
                        driver.switch_to.window(frozen)
                    (start_service if cut == "service" else start_database)()
                    down = None
                    if name == "worker":
                        self.assertEqual(sql("SELECT COUNT(*) FROM Alert"), "0\n")
                        fire_sync(driver, origin)
                    if origin == FRONT:
                        # Stored with no page running: the worker sent it.
                        wait_rows("SELECT COUNT(*) FROM Alert", "1\n", 90)
                    else:
                        self.assertEqual(sql("SELECT COUNT(*) FROM Alert"), "0\n")
                    if left == "frozen":
                        driver.execute_cdp_cmd("Page.setWebLifecycleState", {"state": "active"})
                    driver.get(origin + "/paramedic")
                    wait_for(driver, "return document.querySelectorAll('#stored-list > li').length === 1", 60)
                    self.assertEqual(driver.find_elements(By.CSS_SELECTOR, "#outbox-list > li"), [])
                    self.assertIn(f"closed tab {name}", sql("SELECT Eta FROM Alert"))
                    # Stored once, under the outbox's key, queued when it was queued.
                    self.assertEqual(sql("SELECT COUNT(*), DeliveryKey, QueuedAt FROM Alert JOIN AlertReceipt "
                                         "ON AlertReceipt.AlertId = Alert.Id GROUP BY DeliveryKey, QueuedAt"),
                                     f"1\t{key}\t{queued_at}\n")
                    screenshots(driver, f"offline-outbox-by-{name}-stored")
                    self.assertEqual(violations(driver), [])
                finally:
                    driver.quit()
                    if down == "database":
                        start_database()
                    if browser_support.SERVICE is None:
                        start_service()

    def test_only_the_worker_file_gets_the_scope_header(self):
        self.assertEqual(self.front.get("/styles/sw.js")[1].get_all("Service-Worker-Allowed"), ["/"])
        for path in ("/styles/form.js", "/paramedic", "/styles/sw.jsx", "/images/mark.svg"):
            self.assertIsNone(self.front.get(path)[1].get("Service-Worker-Allowed"), path)
        # The service itself does not send it: straight to it, no worker covers the pages.
        self.assertIsNone(urllib.request.urlopen(BASE + "/styles/sw.js").headers.get("Service-Worker-Allowed"))
        driver = browser(390)
        try:
            driver.get(BASE + "/paramedic")
            driver.set_script_timeout(30)
            outcome = driver.execute_async_script("""const done = arguments[arguments.length - 1];
                navigator.serviceWorker.register('/styles/sw.js', {scope: '/'})
                  .then(() => done('registered'), (e) => done(e.name));""")
            self.assertEqual(outcome, "SecurityError")
            self.assertIsNone(driver.execute_script("return navigator.serviceWorker.controller"))
            self.assertEqual(driver.find_elements(By.ID, "offline-copy"), [])
        finally:
            driver.quit()

    def test_form_opens_with_no_service_after_one_visit_and_a_change_shows_on_the_next_load(self):
        template = os.path.join(browser_support.SITE, "templates/paramedicForm.tmpl")
        script = os.path.join(browser_support.SITE, "styles/readings.js")
        with open(template) as f:
            original_template = f.read()
        with open(script) as f:
            original_script = f.read()
        driver = browser(390)
        try:
            driver.get(FRONT + "/paramedic")
            self.assertEqual(driver.find_elements(By.ID, "offline-copy"), [])
            wait_kept(driver, "/paramedic")
            for path in ("/styles/form.js", "/styles/form.css", "/styles/readings.js", "/images/mark.svg"):
                self.assertTrue(kept(driver, path), path)

            for cut in ("service", "front"):
                # The service gone (the front answers 503), then the front too (nothing answers).
                stop_service()
                if cut == "front":
                    self.front.stop()
                driver.get(FRONT + "/paramedic")
                note = driver.find_element(By.ID, "offline-copy")
                self.assertIn("This is an offline copy of the form, kept on this device from ", note.text)
                self.assertEqual(len(driver.find_elements(By.CSS_SELECTOR, "form input[name=eta]")), 1)
                # Its script runs from the copy: the outbox keeps what is sent.
                driver.find_element(By.NAME, "eta").send_keys(f"offline {cut}")
                driver.find_element(By.CSS_SELECTOR, "button.send").click()
                wait_for(driver, "return document.getElementById('outbox-list').children.length > 0", 30)
                self.assertEqual(axe_violations(driver), [])
                self.assertEqual(violations(driver), [])
                screenshots(driver, f"offline-form-no-{cut}")
                worker_outbox(driver, "() => []")
                if cut == "front":
                    self.front.start()
                start_service()

            with open(template, "w") as f:
                f.write(original_template.replace("<h1>Pre-arrival alert</h1>", "<h1>Pre-arrival alert, changed</h1>"))
            with open(script, "a") as f:
                f.write("\nwindow.changedScript = true;\n")
            driver.get(FRONT + "/paramedic")
            self.assertEqual(driver.find_element(By.TAG_NAME, "h1").text, "Pre-arrival alert, changed")
            self.assertTrue(driver.execute_script("return window.changedScript === true"))
            self.assertEqual(driver.find_elements(By.ID, "offline-copy"), [])
            # And the changed page is the one kept.
            stop_service()
            driver.get(FRONT + "/paramedic")
            self.assertEqual(driver.find_element(By.TAG_NAME, "h1").text, "Pre-arrival alert, changed")
            self.assertTrue(driver.execute_script("return window.changedScript === true"))
            self.assertEqual(len(driver.find_elements(By.ID, "offline-copy")), 1)
        finally:
            driver.quit()
            with open(template, "w") as f:
                f.write(original_template)
            with open(script, "w") as f:
                f.write(original_script)
            if browser_support.SERVICE is None:
                start_service()

    def test_an_alert_unsent_ten_minutes_after_it_was_queued_says_phone_the_department(self):
        phone = "Not yet stored after 10 min: phone the department"
        driver = browser(390)
        try:
            driver.get(FRONT + "/paramedic")
            wait_kept(driver, "/paramedic")
            stop_service()
            self.front.stop()
            driver.get(FRONT + "/paramedic")
            driver.find_element(By.NAME, "eta").send_keys("unsent")
            driver.find_element(By.CSS_SELECTOR, "button.send").click()
            wait_for(driver, "return document.getElementById('outbox-list').children.length === 1", 30)
            self.assertNotIn(phone, driver.find_element(By.ID, "outbox").text)
            # Its queue time set back to just over 10 min, and a second alert that gets there in 3 s.
            worker_outbox(driver, """(box) => {
                const now = Date.now();
                box[0].queuedAt = now - 10 * 60 * 1000 - 1000;
                box.push(Object.assign({}, box[0], {id: box[0].id + 'b', key: box[0].key.slice(0, 20) + 'bbbb',
                                                    queuedAt: now - 10 * 60 * 1000 + 3000,
                                                    body: box[0].body.replace('unsent', 'second')}));
                return box;
            }""")
            driver.get(FRONT + "/paramedic")
            # Told by the worker once the page asks; read in one go, as it is drawn again on each write.
            items = wait_for(driver, """const items = document.querySelectorAll('#outbox-list > li');
                return items.length === 2 && Array.from(items, (li) => li.innerText);""", 30)
            said = {("second" in text): (phone in text) for text in items}
            self.assertEqual(said, {False: True, True: False})
            wait_for(driver, """return Array.from(document.querySelectorAll('#outbox-list > li'))
                .every((li) => li.textContent.includes(arguments[0]));""", 60, phone)
            self.assertEqual(axe_violations(driver), [])
            self.assertEqual(violations(driver), [])
            screenshots(driver, "offline-form-phone")
            # What the crew presses reaches the outbox the worker keeps.
            # Each press found and made in one go: the list is drawn again whenever the worker writes.
            driver.execute_script("document.querySelector('#outbox-list > li:first-child button.discard').click()")
            driver.execute_script("document.querySelector('button.discard-yes').click()")
            wait_for(driver, "return document.querySelectorAll('#outbox-list > li').length === 1", 30)
            self.assertEqual([re.search(r"eta=(\w+)", e["body"])[1] for e in worker_outbox(driver)], ["second"])
        finally:
            driver.quit()
            if self.front.process is None:
                self.front.start()
            if browser_support.SERVICE is None:
                start_service()

    def test_alerts_a_page_kept_itself_are_handed_to_the_worker_and_sent_once(self):
        # As a page with no worker yet (the first visit) left them: one waiting, one that a tab
        # closed mid-send left claimed, and one another open tab is sending now.
        driver = browser(390)
        try:
            driver.get(FRONT + "/paramedic")
            wait_kept(driver, "/paramedic")
            driver.execute_script("""const now = Date.now();
                const entry = (n, claim) => ({id: 'kept-' + n, key: 'KeptByThePage' + n + 'x'.repeat(8), queuedAt: now - n,
                    body: 'eta=kept+' + n, state: 'waiting', reason: '', tries: 0, claim: claim});
                localStorage.setItem('quillmarsh.outbox', JSON.stringify([entry(1), entry(2, {tab: 'gone', until: now - 1}),
                    entry(3, {tab: 'other', until: now + 60 * 60 * 1000})]));""")
            driver.get(FRONT + "/paramedic")
            wait_rows("SELECT Eta FROM Alert ORDER BY Eta", "kept 1\nkept 2\n", 60)
            wait_for(driver, "return document.querySelectorAll('#stored-list > li').length === 2", 60)
            self.assertEqual(sql("SELECT DeliveryKey FROM AlertReceipt ORDER BY DeliveryKey"),
                             "KeptByThePage1xxxxxxxx\nKeptByThePage2xxxxxxxx\n")
            # The one another tab is sending stays with that tab, shown as being sent.
            left = driver.execute_script("return JSON.parse(localStorage.getItem('quillmarsh.outbox'))")
            self.assertEqual([e["id"] for e in left], ["kept-3"])
            self.assertEqual(worker_outbox(driver), [])
            self.assertIn("SENDING", driver.execute_script(
                "return document.querySelector('#outbox-list > li').innerText"))
            self.assertEqual(driver.find_element(By.ID, "outbox-sender").text, BY_PAGE)
        finally:
            driver.quit()

    def test_the_not_stored_page_says_to_phone_once_the_alert_waited_ten_minutes(self):
        # Posted as the form does with no script to run it: the service's own page answers.
        driver = browser(390)
        try:
            driver.get(FRONT + "/paramedic")
            driver.execute_script("""const form = document.querySelector('form');
                for (const [name, value] of [['delivery-key', 'K'.repeat(24)],
                                             ['queued-at', String(Date.now() - 11 * 60 * 1000)]]) {
                  const field = document.createElement('input');
                  field.type = 'hidden'; field.name = name; field.value = value;
                  form.append(field);
                }
                form.elements.age.value = '9'.repeat(101);
                HTMLFormElement.prototype.submit.call(form);""")
            wait_for(driver, "return document.title === 'Alert NOT sent'", 30)
            self.assertEqual(driver.find_element(By.ID, "phone").text,
                             "Not yet stored after 10 min: phone the department.")
            self.assertEqual(axe_violations(driver), [])
            self.assertEqual(violations(driver), [])
            screenshots(driver, "offline-not-stored-phone")
        finally:
            driver.quit()

    def test_a_poll_for_the_top_of_a_short_board_that_gets_it_whole_keeps_it(self):
        self.assertEqual(post_form({"eta": "kept before", "age": "70"}), 302)
        driver = browser(1280)
        try:
            driver.get(FRONT + "/er")
            wait_for(driver, "return Boolean(navigator.serviceWorker.controller)", 60)
            driver.refresh()
            wait_kept(driver, "/er")
            self.assertTrue(poll_now(driver)["whole"])  # the first poll after a load reads it all
            self.assertEqual(post_form({"eta": "kept after", "age": "71"}), 302)
            newest = sql("SELECT MAX(Id) FROM Alert").strip()
            driver.execute_script(RECORD_ASKED)
            self.assertEqual(poll_now(driver)["added"], 1)
            # Asked for the top, answered whole since the page is shorter: the worker keeps it.
            self.assertEqual(driver.execute_script("return window.asked"), [[f"bytes=0-{FIRST_BYTES - 1}", 200]])
            deadline = time.monotonic() + 60
            while f'data-id="{newest}"' not in kept_board(driver):
                self.assertLess(time.monotonic(), deadline, "the answer to the poll was not kept")
                time.sleep(0.2)
        finally:
            driver.quit()

    def test_board_reloaded_without_service_or_database_shows_the_last_whole_board(self):
        etas = [f"{n} min" for n in (9, 7, 5)]
        for eta in etas:
            self.assertEqual(post_form({"eta": eta, "medical-or-trauma": "Medical", "age": "70"}), 302)
        driver = browser(1280)
        try:
            driver.get(FRONT + "/er")
            wait_for(driver, "return Boolean(navigator.serviceWorker.controller)", 60)
            driver.refresh()  # controlled now: this answer is kept
            wait_kept(driver, "/er")
            self.assertTrue(driver.find_element(By.ID, "board-stale").get_attribute("hidden"))
            for cut in ("service", "database"):
                if cut == "service":
                    stop_service()
                else:
                    stop_database()
                driver.refresh()
                cards = driver.find_elements(By.CSS_SELECTOR, "main article.alert")
                self.assertEqual(len(cards), 3)
                self.assertEqual([c.text.count(eta) > 0 for c, eta in zip(cards, reversed(etas))], [True] * 3)
                banner = wait_for(driver, """const b = document.getElementById('board-stale');
                    return !b.hidden && b.textContent;""", 30)
                self.assertIn("This board may be out of date since ", banner)
                self.assertIn("This is the last whole board this screen kept, from ", banner)
                self.assertEqual(driver.find_elements(By.CSS_SELECTOR, ".notice.unavailable, p.no-alerts"), [])
                self.assertEqual(axe_violations(driver), [])
                self.assertEqual(violations(driver), [])
                screenshots(driver, f"offline-board-no-{cut}")
                if cut == "service":
                    start_service()
                else:
                    start_database()
            # Back: the board is the service's again.
            driver.refresh()
            self.assertTrue(driver.find_element(By.ID, "board-stale").get_attribute("hidden"))
        finally:
            driver.quit()
            if browser_support.SERVICE is None:
                start_service()


if __name__ == "__main__":
    site = tempfile.mkdtemp(prefix="qm-site.")
    for tree in ("templates", "styles", "images"):
        shutil.copytree(os.path.join(ROOT, tree), os.path.join(site, tree))
    try:
        run(site)
    finally:
        shutil.rmtree(site, ignore_errors=True)
