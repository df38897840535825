"""Drives headless Chromium for bench/board_render/run: one line per figure,
medians of REPEAT runs, times in milliseconds from the start of navigation to the load event and
the layout after it."""
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests/e2e"))
from browser_support import BASE, browser, update_board_now  # noqa: E402

REPEAT = int(os.environ.get("REPEAT", "5"))
ROWS, WORK, CURL = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../..")

# After the load event, style and layout forced to completion. Synchronous,
# since a page with JavaScript off runs no callbacks of its own.
RENDERED = "document.body.getBoundingClientRect(); return performance.now()"
NO_SKIPPING = """const s = new CSSStyleSheet();
    s.replaceSync('.alert { content-visibility: visible !important; }');
    document.adoptedStyleSheets = [s];"""


def load_ms(javascript=True, skip_offscreen=True):
    times = []
    for _ in range(REPEAT):
        driver = browser(1920, 1080, javascript=javascript)
        try:
            driver.set_script_timeout(300)
            driver.set_page_load_timeout(300)
            if not skip_offscreen:
                driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": NO_SKIPPING})
            driver.get(BASE + "/er")
            times.append(driver.execute_script(RENDERED))
            if javascript:
                assert driver.execute_script("return performance.getEntriesByName('board-ready').length") == 1
        finally:
            driver.quit()
    return statistics.median(times)


def update_ms():
    """Updates that bring nothing new, and updates that bring one new alert."""
    same, whole, applying = [], [], []
    driver = browser(1920, 1080)
    try:
        driver.get(BASE + "/er")
        update_board_now(driver)  # the first update always reads the answer in full
        for _ in range(REPEAT):
            took, _, added = update_board_now(driver)
            assert added == 0
            same.append(took)
        for _ in range(REPEAT):
            subprocess.run([os.path.join(ROOT, "scripts/mariadb"), "client", os.path.join(WORK, "db"),
                            "quillmarsh", "-e", "INSERT INTO Alert (Eta) VALUES ('bench')"], check=True)
            took, parsing, added = update_board_now(driver)
            assert added == 1
            whole.append(took)
            applying.append(parsing)
    finally:
        driver.quit()
    return statistics.median(same), statistics.median(whole), statistics.median(applying)


plain = load_ms(javascript=False)
board = load_ms()
board_all = load_ms(skip_offscreen=False)
same, whole, applying = update_ms()
print(f"rows {ROWS}: plain page (no script) {plain:.0f} ms; board {board:.0f} ms ({board / plain:.2f}x plain); "
      f"board with every card laid out {board_all:.0f} ms ({board_all / plain:.2f}x plain)")
print(f"rows {ROWS}: update bringing nothing new {same:.0f} ms ({same / CURL:.2f}x curl's {CURL:.0f} ms)")
print(f"rows {ROWS}: update bringing one alert {whole:.0f} ms to its layout ({whole / CURL:.2f}x curl's "
      f"{CURL:.0f} ms for the same answer), of which parse and apply {applying:.0f} ms")
