// The form page's own script. A moving vehicle loses its network often, so an
// alert is first kept in an outbox in this device's localStorage and leaves it
// only once the department's server has confirmed that it is stored; the crew
// sees the delivery state of every alert. It also gives quiet hints while
// typing. Without this script the form posts as a plain HTML form.
(function () {
  "use strict";

  const kOutboxKey = "quillmarsh.outbox";
  const kStoredKey = "quillmarsh.stored";
  const kTabKey = "quillmarsh.tab";
  const kProbeKey = "quillmarsh.probe";
  const kStoredShown = 5; // confirmations kept on screen, newest first
  const kStoredKeptFor = 12 * 3600 * 1000; // a confirmation older than a shift is dropped
  const kAnswerWait = 30 * 1000; // no answer by then counts as not stored
  const kFirstRetry = 5 * 1000; // back-off doubles from here...
  const kLastRetry = 60 * 1000; // ...up to this
  const kClaimFor = kAnswerWait + 5 * 1000; // another tab sending an alert holds it this long

  const form = document.querySelector("form[action='/paramedicForm']");
  const section = document.getElementById("outbox");

  // ---- Hints while typing ---------------------------------------------------

  // Warnings only: what is sent stays exactly as typed. A number may carry
  // its unit ("130 bpm", "98%"); anything else gets no hint.
  function number(text) {
    const t = text.trim();
    return /^-?[0-9]+([.,][0-9]+)?\s*[a-z%/]*$/i.test(t) ? parseFloat(t.replace(",", ".")) : NaN;
  }

  // The tenth digit of an NHS number is a Modulus 11 check of the other nine.
  function nhsNumberChecks(digits) {
    let sum = 0;
    for (let i = 0; i < 9; i += 1) sum += Number(digits[i]) * (10 - i);
    const check = 11 - (sum % 11);
    if (check === 10) return false;
    return (check === 11 ? 0 : check) === Number(digits[9]);
  }

  // The server stores up to 100 characters a field, and a line break is posted
  // as two (CR LF) though the browser counts it as one against maxlength.
  const kMostCharacters = 100;
  function tooLong(v) {
    const posted = [...v.replace(/\r\n|\r|\n/g, "\r\n")].length;
    return posted > kMostCharacters
      ? "check: " + posted + " of " + kMostCharacters + " characters, a line break counts as two" : "";
  }

  const kHints = {
    "nhs-number": (v) => {
      const digits = v.replace(/\s+/g, "");
      return /^[0-9]{10}$/.test(digits) && !nhsNumberChecks(digits) ? "check the NHS number" : "";
    },
    "heart-rate": (v) => (number(v) > 300 ? "check: above 300" : ""),
    "respiratory-rate": (v) => (number(v) > 80 ? "check: above 80" : ""),
    "oxygen-saturation": (v) => (number(v) > 100 ? "check: above 100" : ""),
    gcs: (v) => {
      const n = number(v);
      return n < 3 || n > 15 ? "check: GCS is 3 to 15" : "";
    },
    "blood-pressure": (v) =>
      v.trim() && !/^[0-9]{1,3}\s*\/\s*[0-9]{1,3}$/.test(v.trim()) ? "check: systolic/diastolic, e.g. 120/80" : "",
    interventions: tooLong,
    background: tooLong,
  };

  function hintFor(field) {
    return document.getElementById(field.id + "-check");
  }

  function showHint(field) {
    const hint = hintFor(field);
    const words = kHints[field.name](field.value);
    if (hint.textContent !== words) hint.textContent = words;
    hint.hidden = !words;
  }

  function refreshHints() {
    for (const name of Object.keys(kHints)) {
      const field = form.elements.namedItem(name);
      if (field && hintFor(field)) showHint(field);
    }
  }

  function setUpHints() {
    for (const name of Object.keys(kHints)) {
      const field = form.elements.namedItem(name);
      if (!field || !field.id) continue;
      const hint = el("span", "check");
      hint.id = field.id + "-check";
      hint.hidden = true;
      hint.setAttribute("aria-live", "polite");
      field.after(hint);
      field.setAttribute("aria-describedby", hint.id);
      field.addEventListener("input", () => showHint(field));
    }
    // The NHS number is shown as 3-3-4 once typed; anything but ten digits stays as typed.
    const nhs = form.elements.namedItem("nhs-number");
    if (nhs) {
      nhs.addEventListener("blur", () => {
        const digits = nhs.value.replace(/\s+/g, "");
        if (/^[0-9]{10}$/.test(digits)) nhs.value = digits.slice(0, 3) + " " + digits.slice(3, 6) + " " + digits.slice(6);
        if (hintFor(nhs)) showHint(nhs);
      });
    }
    form.addEventListener("reset", () => setTimeout(refreshHints));
    refreshHints();
  }

  if (!form) return;
  setUpHints();
  if (!section || !window.fetch || !storageWorks()) return; // the plain form still posts

  const countLine = document.getElementById("outbox-count");
  const list = document.getElementById("outbox-list");
  const storedTitle = document.getElementById("stored-title");
  const storedList = document.getElementById("stored-list");

  // A tab keeps its id across reloads, so an alert it was sending when the page
  // went away is not mistaken for one that another open tab is sending.
  const tabId = sessionStorage.getItem(kTabKey);

  let sendingId = null; // the one alert this page is sending; one at a time
  let handPicked = []; // ids the crew asked to send now, sent before the queue
  let failures = 0; // not-stored answers in a row, for the back-off
  let timer = 0;
  let confirming = null; // {id, action} awaiting its second, confirming press
  let focusAfter = null; // {id, action} of the control to focus after a redraw
  let latest = ""; // the last change, for the status line

  // ---- Storage -----------------------------------------------------------

  function storageWorks() {
    try {
      localStorage.setItem(kProbeKey, "1");
      localStorage.removeItem(kProbeKey);
      if (!sessionStorage.getItem(kTabKey)) sessionStorage.setItem(kTabKey, newId());
      return true;
    } catch (e) {
      return false;
    }
  }

  function read(key) {
    try {
      const value = JSON.parse(localStorage.getItem(key) || "[]");
      return Array.isArray(value) ? value : [];
    } catch (e) {
      return [];
    }
  }

  // Read, change and write back at once: another tab may have changed the list.
  // Throws when the device cannot keep it.
  function change(key, edit) {
    const items = read(key);
    const result = edit(items);
    localStorage.setItem(key, JSON.stringify(items));
    return result;
  }

  function outbox() {
    return read(kOutboxKey).sort((a, b) => a.queuedAt - b.queuedAt);
  }

  function newId() {
    return Date.now().toString(36) + "-" + Math.random().toString(36).slice(2, 10);
  }

  // Being sent now, by this page or another open tab. A claim this tab left
  // behind when its page went away does not count.
  function beingSent(entry, now) {
    const claim = entry.claim;
    if (!claim || claim.until <= now) return false;
    return claim.tab !== tabId || entry.id === sendingId;
  }

  // ---- The body, exactly as the plain form would post it -------------------

  function bodyOf(f) {
    const params = new URLSearchParams();
    new FormData(f).forEach((value, key) => {
      // The browser posts line breaks as CR LF; so does this.
      if (typeof value === "string") params.append(key, value.replace(/\r\n|\r|\n/g, "\r\n"));
    });
    return params.toString();
  }

  function formIsEmpty() {
    for (const value of new FormData(form).values()) if (value !== "") return false;
    return true;
  }

  function fillForm(body) {
    const values = new URLSearchParams(body);
    for (const el of form.elements) {
      if (!el.name) continue;
      const value = values.get(el.name); // the first value, as the server takes it
      if (el.type === "radio") el.checked = value !== null && el.value === value;
      else el.value = value === null ? "" : value;
    }
    refreshHints();
  }

  // ---- Sending ------------------------------------------------------------

  form.addEventListener("submit", (event) => {
    const body = bodyOf(form);
    let entry;
    try {
      entry = change(kOutboxKey, (items) => {
        // Pressing Send again on an alert already kept sends that one now.
        const same = items.find((e) => e.body === body);
        if (same) return same;
        const fresh = { id: newId(), queuedAt: Date.now(), body: body, state: "waiting", reason: "", tries: 0 };
        const corrected = items.find((e) => e.id === form.dataset.correcting && e.state === "refused");
        if (corrected) corrected.correctedAt = fresh.queuedAt;
        items.push(fresh);
        return fresh;
      });
    } catch (e) {
      return; // this device cannot keep it: let the browser post the form itself
    }
    event.preventDefault();
    delete form.dataset.correcting;
    latest = "Alert queued at " + clock(entry.queuedAt) + ": sending.";
    focusAfter = { id: entry.id, action: "state" };
    sendNow(entry.id);
    section.scrollIntoView({ block: "start" });
  });

  function sendNow(id) {
    if (!handPicked.includes(id)) handPicked.push(id);
    pump();
  }

  // Picks the next alert to send and marks it as being sent by this tab:
  // the ones the crew pressed first, then the oldest waiting.
  function claimNext() {
    const now = Date.now();
    return change(kOutboxKey, (items) => {
      let next = null;
      while (!next && handPicked.length) {
        const id = handPicked.shift();
        next = items.find((e) => e.id === id && !beingSent(e, now)) || null;
      }
      if (!next) {
        const waiting = items
          .filter((e) => e.state === "waiting" && !beingSent(e, now))
          .sort((a, b) => a.queuedAt - b.queuedAt);
        next = waiting[0] || null;
      }
      if (next) next.claim = { tab: tabId, until: now + kClaimFor };
      return next;
    });
  }

  async function pump() {
    if (sendingId) return;
    clearTimeout(timer);
    timer = 0;
    let entry;
    try {
      entry = claimNext();
    } catch (e) {
      entry = null;
    }
    if (!entry) {
      schedule();
      render();
      return;
    }
    sendingId = entry.id;
    render();
    let outcome;
    try {
      outcome = await deliver(entry);
    } catch (e) {
      outcome = { kind: "notStored", reason: "the answer could not be read" };
    }
    sendingId = null;
    settle(entry, outcome);
    if (outcome.kind === "notStored") {
      failures += 1;
      schedule();
      render();
    } else {
      failures = 0;
      pump();
    }
  }

  function schedule() {
    clearTimeout(timer);
    timer = 0;
    if (!read(kOutboxKey).some((e) => e.state === "waiting")) return;
    const wait = failures === 0 ? kFirstRetry : Math.min(kLastRetry, kFirstRetry * 2 ** (failures - 1));
    timer = setTimeout(pump, wait);
  }

  async function deliver(entry) {
    const abort = new AbortController();
    const watch = setTimeout(() => abort.abort(), kAnswerWait);
    try {
      let response;
      try {
        response = await fetch(form.action, {
          method: "POST",
          headers: { "Content-Type": "application/x-www-form-urlencoded" },
          body: entry.body,
          // A stored alert is answered with a redirect; nothing else is.
          redirect: "manual",
          cache: "no-store",
          credentials: "same-origin",
          signal: abort.signal,
        });
      } catch (e) {
        if (abort.signal.aborted) return { kind: "notStored", reason: "no answer from the server within 30 seconds" };
        return { kind: "notStored", reason: navigator.onLine === false ? "no network" : "no network, or the server could not be reached" };
      }
      if (response.type === "opaqueredirect") return { kind: "stored" };
      const words = await reasonOf(response);
      const status = response.status;
      // The server read it and refused it: it would fail the same way again.
      if (status >= 400 && status < 500 && status !== 408 && status !== 429) return { kind: "refused", reason: words };
      return { kind: "notStored", reason: words };
    } catch (e) {
      return { kind: "notStored", reason: abort.signal.aborted ? "no answer from the server within 30 seconds" : "the answer broke off" };
    } finally {
      clearTimeout(watch);
    }
  }

  // The server's own words, as text only: its page is parsed, never shown.
  async function reasonOf(response) {
    const text = await response.text();
    let words = text;
    if (/html/i.test(response.headers.get("Content-Type") || "") || /^\s*</.test(text)) {
      const page = new DOMParser().parseFromString(text, "text/html");
      const el = page.getElementById("reason") || page.querySelector("strong") || page.querySelector("h1") || page.body;
      words = el ? el.textContent : "";
    }
    words = words.replace(/\s+/g, " ").trim();
    words = cut(words, 300);
    return (words ? "the server says: " + words + " " : "") + "(answer " + response.status + ")";
  }

  function settle(entry, outcome) {
    const now = Date.now();
    const when = "Alert queued at " + clock(entry.queuedAt) + ": ";
    try {
      if (outcome.kind === "stored") {
        change(kOutboxKey, (items) => {
          const at = items.findIndex((e) => e.id === entry.id);
          if (at >= 0) items.splice(at, 1);
        });
        change(kStoredKey, (items) => {
          items.push({ id: entry.id, queuedAt: entry.queuedAt, storedAt: now, summary: summary(entry.body) });
          items.sort((a, b) => b.storedAt - a.storedAt);
          items.splice(kStoredShown);
        });
        // Only what was sent is cleared: the crew may have started the next alert.
        if (bodyOf(form) === entry.body) {
          form.reset();
          refreshHints();
        }
        latest = when + "STORED at " + clock(now) + ".";
        return;
      }
      change(kOutboxKey, (items) => {
        const kept = items.find((e) => e.id === entry.id);
        if (!kept) return; // discarded meanwhile
        kept.state = outcome.kind === "refused" ? "refused" : "waiting";
        kept.reason = outcome.reason;
        kept.tries = (kept.tries || 0) + 1;
        kept.lastTry = now;
        delete kept.claim;
      });
      latest = when + (outcome.kind === "refused" ? "REFUSED, " : "NOT STORED, will resend: ") + outcome.reason + ".";
    } catch (e) {
      latest = "This device could not update its outbox.";
    }
  }

  // ---- What the crew sees -------------------------------------------------

  function clock(ms) {
    const d = new Date(ms);
    return String(d.getHours()).padStart(2, "0") + ":" + String(d.getMinutes()).padStart(2, "0");
  }

  function clockSeconds(ms) {
    return clock(ms) + ":" + String(new Date(ms).getSeconds()).padStart(2, "0");
  }

  function cut(text, most) {
    return text.length > most ? text.slice(0, most - 1) + "\u2026" : text;
  }

  function summary(body) {
    const values = new URLSearchParams(body);
    const parts = [];
    const add = (key, label) => {
      const value = (values.get(key) || "").trim();
      if (value) parts.push(label + cut(value, 24));
    };
    add("medical-or-trauma", "");
    add("sex", "");
    add("age", "age ");
    add("eta", "ETA ");
    if (parts.length) return parts.join(" · ");
    for (const value of values.values()) if (value.trim()) return cut(value.trim(), 60);
    return "An empty form";
  }

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function button(entry, action, text, onPress) {
    const b = el("button", "outbox-button " + action, text);
    b.type = "button";
    b.dataset.id = entry.id;
    b.dataset.action = action;
    b.addEventListener("click", onPress);
    return b;
  }

  // A press that loses something is asked once more, in place.
  function askFirst(entry, action, question, yesText, noText, onYes) {
    if (confirming && confirming.id === entry.id && confirming.action === action) {
      const box = el("div", "outbox-confirm");
      box.setAttribute("role", "group");
      box.setAttribute("aria-label", question);
      box.append(el("p", "confirm-question", question));
      box.append(
        button(entry, action + "-yes", yesText, () => {
          confirming = null;
          onYes();
        }),
        button(entry, action + "-no", noText, () => {
          confirming = null;
          focusAfter = { id: entry.id, action: action };
          render();
        })
      );
      return box;
    }
    return null;
  }

  function entryItem(entry, now) {
    const sending = beingSent(entry, now);
    const state = sending ? "sending" : entry.state;
    const item = el("li", "alert-state " + state);
    item.dataset.id = entry.id;
    const title = el("p", "state");
    title.tabIndex = -1;
    title.dataset.id = entry.id;
    title.dataset.action = "state";
    const mark = { sending: "\u21bb", waiting: "\u2717", refused: "\u26a0" }[state];
    const words = {
      sending: "SENDING\u2026",
      waiting: "NOT STORED, will resend",
      refused: "REFUSED, NOT STORED",
    }[state];
    const icon = el("span", "mark", mark);
    icon.setAttribute("aria-hidden", "true");
    title.append(icon, " " + words);
    item.append(title, el("p", "summary", summary(entry.body) + " \u2014 queued at " + clock(entry.queuedAt)));

    if (entry.reason && !sending) {
      const why = el("p", "reason");
      why.append(el("strong", "", "Reason: "), entry.reason);
      item.append(why);
    }
    if (entry.tries && !sending) {
      item.append(el("p", "tries",
        "Tried " + entry.tries + (entry.tries === 1 ? " time" : " times") + ", last at " + clockSeconds(entry.lastTry) + "." +
        (entry.state === "waiting" ? " It is resent by itself." : "")));
    }
    if (entry.state === "refused" && !sending) {
      item.append(el("p", "advice", entry.correctedAt
        ? "A corrected copy was queued at " + clock(entry.correctedAt) + ". Discard this one once that copy shows STORED."
        : "It is not resent by itself. Load it into the form, correct it and send it again."));
    }
    if (sending) return item;

    const actions = el("div", "outbox-actions");
    const discard = askFirst(entry, "discard", "Discard this alert? It is NOT stored and will be gone from this device.",
      "Yes, discard it", "No, keep it", () => {
        change(kOutboxKey, (items) => {
          const at = items.findIndex((e) => e.id === entry.id);
          if (at >= 0) items.splice(at, 1);
        });
        latest = "Alert queued at " + clock(entry.queuedAt) + ": discarded.";
        render();
      });
    const load = askFirst(entry, "load", "Replace what is in the form now with this alert?",
      "Yes, replace the form", "No, keep the form", () => loadIntoForm(entry));
    if (discard || load) {
      actions.append(discard || load);
    } else {
      if (entry.state === "refused") {
        actions.append(button(entry, "load", "Load into the form to correct", () => {
          if (formIsEmpty() || bodyOf(form) === entry.body) {
            loadIntoForm(entry);
          } else {
            confirming = { id: entry.id, action: "load" };
            focusAfter = { id: entry.id, action: "load-no" };
            render();
          }
        }));
      }
      actions.append(button(entry, "resend", entry.state === "refused" ? "Send again as it is" : "Send now", () => {
        focusAfter = { id: entry.id, action: "state" };
        sendNow(entry.id);
      }));
      actions.append(button(entry, "discard", "Discard\u2026", () => {
        confirming = { id: entry.id, action: "discard" };
        focusAfter = { id: entry.id, action: "discard-no" };
        render();
      }));
    }
    item.append(actions);
    return item;
  }

  function loadIntoForm(entry) {
    fillForm(entry.body);
    form.dataset.correcting = entry.id;
    render();
    const first = form.querySelector("input, textarea");
    form.scrollIntoView({ block: "start" });
    if (first) first.focus();
  }

  function storedItem(receipt) {
    const item = el("li", "alert-state stored");
    const title = el("p", "state");
    const icon = el("span", "mark", "\u2713");
    icon.setAttribute("aria-hidden", "true");
    title.append(icon, " STORED at " + clock(receipt.storedAt));
    item.append(title, el("p", "summary", receipt.summary + " \u2014 queued at " + clock(receipt.queuedAt)));
    return item;
  }

  function render() {
    const now = Date.now();
    const focused = document.activeElement;
    const keep = focusAfter || (focused && section.contains(focused) && focused.dataset.action
      ? { id: focused.dataset.id, action: focused.dataset.action } : null);
    focusAfter = null;

    const entries = outbox();
    const stored = read(kStoredKey).filter((r) => now - r.storedAt < kStoredKeptFor);
    section.hidden = entries.length === 0 && stored.length === 0;

    const refused = entries.filter((e) => e.state === "refused").length;
    const n = entries.length;
    let count = n === 0 ? "No alert waiting on this device."
      : n + (n === 1 ? " alert" : " alerts") + " waiting on this device, NOT yet stored.";
    if (refused) count += " " + refused + " refused: correct and send by hand.";
    // A live region: rewritten only when its words change, so nothing is announced twice.
    if (countLine.textContent !== (latest ? latest + " " : "") + count) {
      countLine.replaceChildren();
      if (latest) countLine.append(el("span", "visually-hidden", latest + " "));
      countLine.append(el("span", n ? "count waiting" : "count", count));
    }

    list.replaceChildren(...entries.map((e) => entryItem(e, now)));
    storedTitle.hidden = stored.length === 0;
    storedList.replaceChildren(...stored.map(storedItem));

    if (keep) {
      const target = section.querySelector(
        '[data-id="' + CSS.escape(keep.id) + '"][data-action="' + CSS.escape(keep.action) + '"]');
      if (target) target.focus();
    }
  }

  // ---- When to try ----------------------------------------------------------

  window.addEventListener("online", () => {
    failures = 0;
    pump();
  });
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") pump();
  });
  window.addEventListener("pageshow", (event) => {
    if (event.persisted) pump();
  });
  window.addEventListener("storage", (event) => {
    if (event.key === kOutboxKey || event.key === kStoredKey) render();
  });
  pump();

})();
