"""Drives headless Chromium for bench/board_render/run: one line per figure,
medians of REPEAT runs, times in milliseconds from the start of navigation to the load event and
the layout after it. The browser reaches the service through a relay that counts the bytes the
service sends it, so a poll's transfer is what actually went over the connection, also when the
board stopped reading early."""
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests/e2e"))
from browser_support import browser  # noqa: E402

REPEAT = int(os.environ.get("REPEAT", "5"))
ROWS, WORK, CURL = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../..")
# Every card laid out takes minutes at the largest boards; measured below this.
LAYOUT_ALL_BELOW = int(os.environ.get("LAYOUT_ALL_BELOW", "50000"))

# After the load event, style and layout forced to completion. Synchronous,
# since a page with JavaScript off runs no callbacks of its own.
RENDERED = "document.body.getBoundingClientRect(); return performance.now()"
NO_SKIPPING = """const s = new CSSStyleSheet();
    s.replaceSync('.alert { content-visibility: visible !important; }');
    document.adoptedStyleSheets = [s];"""


class Relay:
    """127.0.0.1:3334 to the service on 3333, counting the service's bytes."""

    def __init__(self):
        self.sent = 0
        self.lock = threading.Lock()
        self.listener = socket.create_server(("127.0.0.1", 3334))
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            client, _ = self.listener.accept()
            server = socket.create_connection(("127.0.0.1", 3333))
            threading.Thread(target=self.pump, args=(client, server, False), daemon=True).start()
            threading.Thread(target=self.pump, args=(server, client, True), daemon=True).start()

    def pump(self, source, sink, count):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
                if count:
                    with self.lock:
                        self.sent += len(data)
        except OSError:
            pass
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def total(self):
        with self.lock:
            return self.sent


RELAY = Relay()
BASE = "http://127.0.0.1:3334"


def load_ms(javascript=True, skip_offscreen=True):
    times = []
    for _ in range(REPEAT):
        driver = browser(1920, 1080, javascript=javascript)
        try:
            driver.set_script_timeout(600)
            driver.set_page_load_timeout(600)
            if not skip_offscreen:
                driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": NO_SKIPPING})
            driver.get(BASE + "/er")
            times.append(driver.execute_script(RENDERED))
            if javascript:
                assert driver.execute_script("return performance.getEntriesByName('board-ready').length") == 1
        finally:
            driver.quit()
    return statistics.median(times)


def update(driver):
    """Has the open board ask at once and waits for the update to be applied:
    the whole update in ms (to the layout after it), its parse and apply in ms,
    its detail (cards added, whether the answer was read whole), and the bytes
    the service sent for it."""
    before = RELAY.total()
    took, applying, detail = driver.execute_async_script("""const done = arguments[arguments.length - 1];
        const seen = performance.getEntriesByName('board-update').length;
        const applied = performance.getEntriesByName('board-apply').length;
        document.dispatchEvent(new Event('visibilitychange'));
        const poll = () => {
          const u = performance.getEntriesByName('board-update');
          const a = performance.getEntriesByName('board-apply');
          if (u.length > seen) {
            document.body.getBoundingClientRect();
            done([performance.now() - u[u.length - 1].startTime,
                  a.length > applied ? a[a.length - 1].duration : 0, u[u.length - 1].detail]);
          } else setTimeout(poll, 10);
        };
        poll();""")
    # The relay may still be passing what the service wrote before the board let go.
    time.sleep(0.3)
    return took, applying, detail, RELAY.total() - before


def update_ms():
    """The first update after a load (a whole read that parses every card), then
    updates that bring nothing new, and updates that bring one new alert."""
    same, same_bytes, same_applying, one, one_bytes, applying = [], [], [], [], [], []
    driver = browser(1920, 1080)
    try:
        driver.set_script_timeout(600)
        driver.set_page_load_timeout(600)
        driver.get(BASE + "/er")
        first, _, detail, first_bytes = update(driver)
        assert detail.get("whole", True) and detail["added"] == 0, detail
        for _ in range(REPEAT):
            took, parsing, detail, sent = update(driver)
            assert detail["added"] == 0, detail
            same.append(took)
            same_bytes.append(sent)
            same_applying.append(parsing)
        for _ in range(REPEAT):
            subprocess.run([os.path.join(ROOT, "scripts/mariadb"), "client", os.path.join(WORK, "db"),
                            "quillmarsh", "-e", "INSERT INTO Alert (Eta) VALUES ('bench')"], check=True)
            took, parsing, detail, sent = update(driver)
            assert detail["added"] == 1, detail
            one.append(took)
            one_bytes.append(sent)
            applying.append(parsing)
    finally:
        driver.quit()
    med = statistics.median
    return (first, first_bytes, med(same), med(same_bytes), med(same_applying), med(one), med(one_bytes),
            med(applying))


page = len(subprocess.run(["curl", "-s", BASE + "/er"], check=True, capture_output=True).stdout)
plain = load_ms(javascript=False)
board = load_ms()
line = (f"rows {ROWS}: page {page} bytes ({page / ROWS:.0f} a row); plain page (no script) {plain:.0f} ms; "
        f"board {board:.0f} ms ({board / plain:.2f}x plain)")
if ROWS < LAYOUT_ALL_BELOW:
    board_all = load_ms(skip_offscreen=False)
    line += f"; board with every card laid out {board_all:.0f} ms ({board_all / plain:.2f}x plain)"
print(line)
first, first_bytes, same, same_bytes, same_applying, one, one_bytes, applying = update_ms()
print(f"rows {ROWS}: first update after the load (whole) {first:.0f} ms, {first_bytes / 1024:.0f} KiB sent")
print(f"rows {ROWS}: update bringing nothing new {same:.0f} ms ({same / CURL:.2f}x curl's {CURL:.0f} ms "
      f"for the whole answer), {same_bytes / 1024:.0f} KiB sent, of which parse and apply {same_applying:.0f} ms")
print(f"rows {ROWS}: update bringing one alert {one:.0f} ms to its layout ({one / CURL:.2f}x curl's "
      f"{CURL:.0f} ms), {one_bytes / 1024:.0f} KiB sent, of which parse and apply {applying:.0f} ms")
