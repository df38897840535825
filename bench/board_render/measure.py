"""Drives headless Chromium for bench/board_render/run: one line per figure,
medians of REPEAT runs, times in milliseconds from the start of navigation."""
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests/e2e"))
from browser_support import BASE, browser  # noqa: E402

REPEAT = int(os.environ.get("REPEAT", "5"))
ROWS, WORK, CURL = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../..")

# After the load event: the end of the next frame that the page paints.
RENDERED = """const done = arguments[arguments.length - 1];
    requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now())));"""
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
            times.append(driver.execute_async_script(RENDERED))
            if javascript:
                assert driver.execute_script("return performance.getEntriesByName('board-ready').length") == 1
        finally:
            driver.quit()
    return statistics.median(times)


def update_ms():
    """One new alert: the whole update (fetch, parse, apply) and the parse and
    apply alone, as the board's script measures them."""
    whole, applying = [], []
    driver = browser(1920, 1080)
    try:
        driver.set_script_timeout(300)
        driver.get(BASE + "/er")
        for _ in range(REPEAT):
            subprocess.run([os.path.join(ROOT, "scripts/mariadb"), "client", os.path.join(WORK, "db"),
                            "quillmarsh", "-e", "INSERT INTO Alert (Eta) VALUES ('bench')"], check=True)
            # Ask now instead of waiting for the interval: the page updates when it comes into view.
            got = driver.execute_async_script("""const done = arguments[arguments.length - 1];
                const seen = performance.getEntriesByName('board-update').length;
                document.dispatchEvent(new Event('visibilitychange'));
                const poll = () => {
                  const u = performance.getEntriesByName('board-update');
                  const a = performance.getEntriesByName('board-apply');
                  if (u.length > seen && u[u.length - 1].detail.added === 1) {
                    requestAnimationFrame(() => done([performance.now() - u[u.length - 1].startTime,
                                                      a[a.length - 1].duration]));
                  } else setTimeout(poll, 10);
                };
                poll();""")
            whole.append(got[0])
            applying.append(got[1])
    finally:
        driver.quit()
    return statistics.median(whole), statistics.median(applying)


plain = load_ms(javascript=False)
board = load_ms()
board_all = load_ms(skip_offscreen=False)
whole, applying = update_ms()
print(f"rows {ROWS}: plain page (no script) {plain:.0f} ms; board {board:.0f} ms ({board / plain:.2f}x plain); "
      f"board with every card laid out {board_all:.0f} ms ({board_all / plain:.2f}x plain)")
print(f"rows {ROWS}: update bringing one alert {whole:.0f} ms to the next frame ({whole / CURL:.2f}x curl's "
      f"{CURL:.0f} ms for the same answer), of which parse and apply {applying:.0f} ms")
