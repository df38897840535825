// The form page's own script. A moving vehicle loses its network often, so an
// alert is first kept in an outbox on this device (localStorage, or the service
// worker's IndexedDB where the worker sends it) and leaves it only once the
// department's server has confirmed that it is stored; the crew sees the
// delivery state of every alert. It also gives quiet hints while
// typing. Without this script the form posts as a plain HTML form.
(function () {
  "use strict";

  const kOutboxKey = "quillmarsh.outbox";
  const kStoredKey = "quillmarsh.stored";
  const kTabKey = "quillmarsh.tab";
  const kProbeKey = "quillmarsh.probe";
  const kStoredShown = 5; // confirmations kept on screen, newest first
  const kStoredKeptFor = 12 * 3600 * 1000; // a confirmation older than a shift is dropped
  const kFirstRetry = 5 * 1000; // back-off doubles from here...
  const kLastRetry = 60 * 1000; // ...up to this
  const kClaimFor = window.quillmarshOutbox.kAnswerWait + 5 * 1000; // another tab sending an alert holds it this long
  // An alert not stored this long after it was queued will not reach the department in time by
  // itself: the crew is told to phone.
  const kPhoneAfter = 10 * 60 * 1000;
  const kPhoneText = "Not yet stored after " + kPhoneAfter / 60000 + " min: phone the department";

  const form = document.querySelector("form[action='/paramedicForm']");
  const section = document.getElementById("outbox");

  // ---- Enter moves on ---------------------------------------------------------

  // Enter (a phone keyboard's "Go") in a field moves to the next field, so a
  // half-filled alert goes only when Send is pressed. In a text area Enter is
  // a line break, as ever.
  function nextField(from) {
    const fields = Array.from(form.elements).filter((e) =>
      ["INPUT", "TEXTAREA", "BUTTON"].includes(e.tagName) && !e.disabled && e.type !== "hidden");
    let at = fields.indexOf(from) + 1;
    // A group of radio buttons is one stop.
    while (at < fields.length && from.type === "radio" && fields[at].type === "radio" && fields[at].name === from.name) {
      at += 1;
    }
    const next = fields[at] || null;
    if (next && next.type === "radio") {
      return form.querySelector('input[type="radio"][name="' + CSS.escape(next.name) + '"]:checked') || next;
    }
    return next;
  }

  function setUpEnter() {
    for (const input of form.querySelectorAll('input[type="text"]')) input.enterKeyHint = "next";
    form.addEventListener("keydown", (event) => {
      const t = event.target;
      if (event.key !== "Enter" || event.isComposing || t.tagName !== "INPUT") return;
      if (t.type === "submit" || t.type === "button") return;
      event.preventDefault();
      const next = nextField(t);
      if (next) next.focus();
    });
  }

  // ---- Hints while typing ---------------------------------------------------

  // Warnings only: what is sent stays exactly as typed. A sign is read as
  // the board reads it (styles/readings.js): "130 bpm", "98% on air" and
  // "E4 V5 M6" are readings; free text gets no hint. Without that script
  // only the length is checked.
  const readings = window.readings || null;
  function signHint(field) {
    return (v) => (readings ? readings.hint(field, v) : "");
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
    "nhs-number": (v) => (readings && readings.nhsNumberValid(v.replace(/\s+/g, "")) === false ? "check the NHS number" : ""),
    "heart-rate": signHint("HeartRate"),
    "respiratory-rate": signHint("RespiratoryRate"),
    "oxygen-saturation": signHint("OxygenSaturation"),
    gcs: signHint("Gcs"),
    "blood-pressure": signHint("BloodPressure"),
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

  // ---- Delivery: shared with the service worker (styles/outbox.js) -----------

  const shared = window.quillmarshOutbox;
  const { newDeliveryKey, sentBody, heldBack, isFormPage, cut } = shared;
  const outcomeOf = (answer, here) => shared.outcomeOf(answer, here, shared.pageText);

  window.outboxLogic = { newDeliveryKey, sentBody, heldBack, isFormPage, outcomeOf, kAskAfter: shared.kAskAfter,
    plainOutcomeOf: (answer, here) => shared.outcomeOf(answer, here, shared.plainPageText) };

  if (!form) return;
  setUpHints();
  setUpEnter();
  if (!section || !window.fetch || !window.crypto || !storageWorks()) return; // the plain form still posts

  const countLine = document.getElementById("outbox-count");
  const senderLine = document.getElementById("outbox-sender");
  const list = document.getElementById("outbox-list");
  const storedTitle = document.getElementById("stored-title");
  const storedList = document.getElementById("stored-list");

  // A tab keeps its id across reloads, so an alert it was sending when the page
  // went away is not mistaken for one that another open tab is sending.
  const tabId = sessionStorage.getItem(kTabKey);

  let sendingId = null; // the one alert this page is sending; one at a time
  let handPicked = []; // ids the crew asked to send now, sent before the queue
  let failures = 0; // answers in a row that were not "stored", for the back-off
  let timer = 0;
  let confirming = null; // {id, action} awaiting its second, confirming press
  let focusAfter = null; // {id, action} of the control to focus after a redraw
  let latest = ""; // the last change, for the status line
  // The alert whose values the form holds, by its delivery key, with when it was queued:
  // what Send then sends is an update of it. Null for a new patient.
  let basedOn = null;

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

  // This page's own outbox and the worker's, as one list.
  function outbox() {
    const mine = read(kOutboxKey);
    const theirs = worker ? worker.outbox : [];
    return mine.filter((e) => !theirs.some((w) => w.id === e.id)).concat(theirs).sort((a, b) => a.queuedAt - b.queuedAt);
  }

  function receipts() {
    const all = read(kStoredKey).concat(worker ? worker.stored : []);
    return all.sort((a, b) => b.storedAt - a.storedAt).slice(0, kStoredShown);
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
    const now = Date.now();
    let entry;
    if (worker) {
      event.preventDefault();
      entry = outbox().find((e) => e.body === body);
      if (entry) {
        sendAnyway(entry);
      } else {
        entry = { id: newId(), key: newDeliveryKey(), queuedAt: now, body: body, state: "waiting", reason: "", tries: 0 };
        if (basedOn) {
          entry.replaces = basedOn.key;
          entry.replacesQueuedAt = basedOn.queuedAt;
        }
        handToWorker(entry, basedOn ? basedOn.key : null);
      }
      basedOn = { key: entry.key, queuedAt: entry.queuedAt };
      latest = "Alert queued at " + clock(entry.queuedAt) + ": sending.";
      focusAfter = { id: entry.id, action: "state" };
      render();
      section.scrollIntoView({ block: "start" });
      return;
    }
    try {
      entry = change(kOutboxKey, (items) => {
        // Pressing Send again on an alert already kept sends that one now, as it is.
        const same = items.find((e) => e.body === body);
        if (same) {
          same.sendAnyway = true;
          return same;
        }
        const fresh = { id: newId(), key: newDeliveryKey(), queuedAt: now, body: body, state: "waiting", reason: "", tries: 0 };
        // Changed after it was queued or sent: a new alert that names the one it updates.
        if (basedOn) {
          fresh.replaces = basedOn.key;
          fresh.replacesQueuedAt = basedOn.queuedAt;
        }
        const corrected = items.find((e) => basedOn && e.key === basedOn.key && e.state !== "waiting");
        if (corrected) corrected.correctedAt = fresh.queuedAt;
        items.push(fresh);
        return fresh;
      });
    } catch (e) {
      return; // this device cannot keep it: let the browser post the form itself
    }
    event.preventDefault();
    basedOn = { key: entry.key, queuedAt: entry.queuedAt };
    latest = "Alert queued at " + clock(entry.queuedAt) + ": sending.";
    focusAfter = { id: entry.id, action: "state" };
    sendNow(entry.id);
    section.scrollIntoView({ block: "start" });
  });

  // A form emptied or reset holds no alert any more: what is typed next is a new patient.
  form.addEventListener("reset", () => setTimeout(() => forgetBase()));
  form.addEventListener("input", () => {
    if (formIsEmpty()) forgetBase();
  });

  function forgetBase() {
    if (!basedOn) return;
    basedOn = null;
    showBase();
  }

  // Says above Send that Send sends an update, and offers a new patient instead.
  const baseNote = el("div", "update-note");
  baseNote.id = "update-note";
  baseNote.hidden = true;
  form.querySelector("button.send").before(baseNote);

  let baseShown = null;
  function showBase() {
    // Built again only when it changes, so a press or the focus on it is not lost.
    if (basedOn === baseShown) return;
    baseShown = basedOn;
    if (!basedOn) {
      baseNote.hidden = true;
      baseNote.replaceChildren();
      return;
    }
    const fresh = el("button", "outbox-button new-patient", "New patient: clear the form");
    fresh.type = "button";
    fresh.addEventListener("click", () => {
      form.reset();
      forgetBase();
      const first = form.querySelector("input, textarea");
      if (first) first.focus();
    });
    baseNote.replaceChildren(
      el("p", "", "Changed and sent again, this form goes as an UPDATE of the alert queued at " +
        clockDay(basedOn.queuedAt, Date.now()) + "; the department sees both, the earlier one marked as updated."),
      fresh);
    baseNote.hidden = false;
  }

  function sendNow(id) {
    if (worker && worker.outbox.some((e) => e.id === id)) {
      askWorker({ op: "send", ids: [id] });
      return;
    }
    if (!handPicked.includes(id)) handPicked.push(id);
    pump();
  }

  // ---- The worker's outbox --------------------------------------------------

  // Where a service worker controls this page and the browser has Background
  // Sync, alerts are handed to the worker (styles/sw.js), which keeps them in
  // IndexedDB and sends them itself, also with this page closed or frozen; this
  // page then only shows what the worker wrote and passes on what the crew
  // presses. An alert is sent by whoever keeps it: the worker, or this page for
  // those in localStorage, which it hands over once no tab is sending them.
  const kSyncTag = "quillmarsh-outbox";
  const canSync = "serviceWorker" in navigator && "SyncManager" in window && "BroadcastChannel" in window;
  let worker = null; // {outbox, stored} as the worker last told, once it keeps the outbox
  let workerFailed = false; // it could not keep an alert: this page keeps its own from then on
  let kickTimer = 0;
  let kicks = 0; // requests in a row that left alerts unsent, for the back-off

  // A request to the worker; resolves to the outbox it then keeps.
  function ask(request) {
    return new Promise((resolve, reject) => {
      const controller = navigator.serviceWorker.controller;
      if (!controller) return reject(new Error("no worker"));
      const line = new MessageChannel();
      line.port1.onmessage = (event) => (event.data && event.data.outbox ? resolve(event.data) : reject(new Error("refused")));
      controller.postMessage(request, [line.port2]);
    });
  }

  function askWorker(request) {
    return ask(request).then(heard, () => {});
  }

  function registerSync() {
    navigator.serviceWorker.ready.then((r) => r.sync.register(kSyncTag)).catch(() => {});
  }

  // What the worker keeps, told after each change it made.
  function heard(told) {
    if (workerFailed || !told || !told.outbox) return;
    const before = worker ? worker.outbox : [];
    const mark = (e) => Object.assign(e, { inWorker: true });
    worker = { outbox: told.outbox.map(mark), stored: told.stored.map((r) => Object.assign(r, { summary: summary(r.body) })) };
    for (const was of before) {
      const receipt = worker.stored.find((r) => r.id === was.id);
      const now = worker.outbox.find((e) => e.id === was.id);
      const when = "Alert queued at " + clock(was.queuedAt) + ": ";
      if (receipt) {
        // As when this page stores one: only what was sent is cleared.
        if (bodyOf(form) === receipt.body) form.reset();
        latest = when + "STORED at " + clock(receipt.storedAt) + ".";
        if (!form.contains(document.activeElement)) focusAfter = { id: receipt.id, action: "stored" };
        kicks = 0;
      } else if (now && (now.tries || 0) > (was.tries || 0)) {
        latest = when + stateWords(now, Date.now()) + ": " + now.reason + ".";
      }
    }
    render();
    kickLater();
  }

  // While this page is open it asks the worker to try again, backing off, as it
  // would send itself; closed, the browser's sync does.
  function kickLater() {
    clearTimeout(kickTimer);
    const now = Date.now();
    if (!worker || !worker.outbox.some((e) => e.state === "waiting" && !heldBack(e, now) && !beingSent(e, now))) return;
    const wait = Math.min(kLastRetry, kFirstRetry * 2 ** kicks);
    kickTimer = setTimeout(() => {
      kicks += 1;
      askWorker({ op: "send", ids: [] });
    }, wait);
  }

  function handToWorker(entry, corrects) {
    worker.outbox.push(Object.assign({}, entry, { inWorker: true }));
    ask({ op: "queue", entry: entry, corrects: corrects }).then((told) => {
      heard(told);
      registerSync();
    }, () => {
      // The worker could not keep it: this page does, as it would with no worker.
      workerFailed = true;
      worker = null;
      try {
        change(kOutboxKey, (items) => {
          items.push(entry);
        });
      } catch (e) {
        form.submit(); // nor can this page: the browser posts the form itself
        return;
      }
      sendNow(entry.id);
    });
  }

  // Alerts this page kept itself, handed to the worker once no tab sends them.
  let handing = false;
  function handOver() {
    if (!worker || sendingId || handing) return;
    const now = Date.now();
    const moving = read(kOutboxKey).filter((e) => !beingSent(e, now));
    if (!moving.length) return;
    handing = true;
    ask({ op: "adopt", entries: moving }).then((told) => {
      try {
        change(kOutboxKey, (items) => {
          for (const e of moving) {
            const at = items.findIndex((i) => i.id === e.id);
            if (at >= 0) items.splice(at, 1);
          }
        });
      } catch (e) {
        // Left in both: the worker's copy is shown and sent, with the same key.
      }
      handing = false;
      heard(told);
      registerSync();
    }, () => {
      handing = false;
    });
  }

  function takeWorker() {
    if (!canSync || worker || workerFailed || !navigator.serviceWorker.controller) return;
    ask({ op: "state" }).then((told) => {
      heard(told);
      handOver();
      registerSync();
    }, () => {});
  }

  if (canSync) {
    new BroadcastChannel("quillmarsh-outbox").onmessage = (event) => {
      if (worker) heard(event.data);
    };
    navigator.serviceWorker.addEventListener("controllerchange", takeWorker);
    takeWorker();
  }

  // Picks the next alert to send and marks it as being sent by this tab:
  // the ones the crew pressed first, then the oldest waiting; an alert that an
  // update names, not sent yet, goes before the update.
  function claimNext() {
    const now = Date.now();
    return change(kOutboxKey, (items) => {
      const next = shared.pickNext(items, handPicked, now, (e) => beingSent(e, now));
      if (next) next.claim = { tab: tabId, until: now + kClaimFor };
      return next;
    });
  }

  async function pump() {
    if (worker) {
      handOver();
      askWorker({ op: "send", ids: [] });
      return;
    }
    if (sendingId) {
      render(); // what was queued meanwhile shows at once
      return;
    }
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
      outcome = { kind: "unknown", reason: "the answer could not be read" };
    }
    sendingId = null;
    settle(entry, outcome);
    if (outcome.kind === "notStored" || outcome.kind === "unknown") {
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
    const now = Date.now();
    if (!read(kOutboxKey).some((e) => e.state === "waiting" && !heldBack(e, now))) return;
    const wait = failures === 0 ? kFirstRetry : Math.min(kLastRetry, kFirstRetry * 2 ** (failures - 1));
    timer = setTimeout(pump, wait);
  }

  function deliver(entry) {
    return shared.deliver(entry, location.href, shared.pageText, navigator.onLine);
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
          items.push({ id: entry.id, key: entry.key, queuedAt: entry.queuedAt, storedAt: now, summary: summary(entry.body),
            body: entry.body, replacesQueuedAt: entry.replacesQueuedAt || null });
          items.sort((a, b) => b.storedAt - a.storedAt);
          items.splice(kStoredShown);
        });
        // Only what was sent is cleared: the crew may have started the next alert.
        if (bodyOf(form) === entry.body) {
          form.reset();
          refreshHints();
        }
        latest = when + "STORED at " + clock(now) + ".";
        // The receipt takes the focus the sending line had, unless the crew is
        // already typing the next alert.
        if (!form.contains(document.activeElement)) focusAfter = { id: entry.id, action: "stored" };
        return;
      }
      let kept = null;
      change(kOutboxKey, (items) => {
        kept = items.find((e) => e.id === entry.id) || null;
        if (!kept) return; // discarded meanwhile
        window.quillmarshOutbox.recordTry(kept, outcome, now);
      });
      latest = when + (kept ? stateWords(kept, now) : "discarded") + ": " + outcome.reason + ".";
    } catch (e) {
      latest = "This device could not update its outbox.";
    }
  }

  // ---- What the crew sees -------------------------------------------------

  function clock(ms) {
    const d = new Date(ms);
    return String(d.getHours()).padStart(2, "0") + ":" + String(d.getMinutes()).padStart(2, "0");
  }

  // The time, with the date when it is not today's.
  function clockDay(ms, now) {
    const d = new Date(ms);
    if (d.toDateString() === new Date(now).toDateString()) return clock(ms);
    return clock(ms) + " on " + d.toLocaleDateString("en-GB", { day: "numeric", month: "short" });
  }

  function clockSeconds(ms) {
    return clock(ms) + ":" + String(new Date(ms).getSeconds()).padStart(2, "0");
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

  // The state an alert on the device is in, as the crew reads it.
  function stateOf(entry, now) {
    if (beingSent(entry, now)) return "sending";
    if (entry.state !== "waiting") return entry.state;
    if (heldBack(entry, now)) return "held";
    if (entry.unsure) return "unconfirmed";
    return entry.tries ? "waiting" : "queued";
  }

  const kStates = {
    sending: ["\u21bb", "SENDING\u2026"],
    queued: ["\u2192", "NOT SENT yet, waiting its turn"],
    waiting: ["\u2717", "NOT STORED, will resend"],
    unconfirmed: ["?", "NOT CONFIRMED yet, will resend; it cannot be stored twice"],
    held: ["\u2016", "QUEUED OVER AN HOUR AGO, NOT sent"],
    refused: ["\u26a0", "REFUSED, NOT STORED"],
    conflict: ["\u2717", "NOT STORED: the earlier version stands"],
  };

  function stateWords(entry, now) {
    return kStates[stateOf(entry, now)][1];
  }

  // Who sends an alert again, in the crew's words: the worker also with the page closed; this
  // page only while it is open.
  const kByWorker = "This device sends these alerts by itself as soon as it has a network, also with this " +
    "page closed.";
  const kByPage = "These alerts are sent only while this page is open: keep it open until each one shows STORED.";
  function resender(entry) {
    return entry.inWorker ? "This device resends it by itself, also with this page closed."
      : "It is resent only while this page is open.";
  }

  function discard(entry) {
    if (entry.inWorker) {
      worker.outbox = worker.outbox.filter((e) => e.id !== entry.id);
      askWorker({ op: "discard", id: entry.id });
    } else {
      change(kOutboxKey, (items) => {
        const at = items.findIndex((e) => e.id === entry.id);
        if (at >= 0) items.splice(at, 1);
      });
    }
    latest = "Alert queued at " + clock(entry.queuedAt) + ": discarded.";
    render();
  }

  function sendAnyway(entry) {
    focusAfter = { id: entry.id, action: "state" };
    if (entry.inWorker) {
      askWorker({ op: "send", ids: [entry.id], anyway: entry.id });
      return;
    }
    change(kOutboxKey, (items) => {
      const kept = items.find((e) => e.id === entry.id);
      if (kept) kept.sendAnyway = true;
    });
    sendNow(entry.id);
  }

  function entryItem(entry, now) {
    const state = stateOf(entry, now);
    const sending = state === "sending";
    const item = el("li", "alert-state " + state);
    item.dataset.id = entry.id;
    const title = el("p", "state");
    title.tabIndex = -1;
    title.dataset.id = entry.id;
    title.dataset.action = "state";
    const icon = el("span", "mark", kStates[state][0]);
    icon.setAttribute("aria-hidden", "true");
    title.append(icon, " " + kStates[state][1]);
    item.append(title);
    if (now - entry.queuedAt >= kPhoneAfter) item.append(el("p", "phone", kPhoneText));
    item.append(el("p", "summary", summary(entry.body) + " \u2014 queued at " + clockDay(entry.queuedAt, now)));
    if (entry.replaces) {
      item.append(el("p", "update-of", "An update of the alert queued at " + clockDay(entry.replacesQueuedAt, now) + "."));
    }

    if (entry.reason && !sending) {
      const why = el("p", "reason");
      why.append(el("strong", "", "Reason: "), entry.reason);
      item.append(why);
    }
    if (entry.tries && !sending) {
      item.append(el("p", "tries",
        "Tried " + entry.tries + (entry.tries === 1 ? " time" : " times") + ", last at " + clockSeconds(entry.lastTry) + "." +
        (state === "waiting" || state === "unconfirmed" ? " " + resender(entry) : "")));
    }
    if (state === "refused") {
      item.append(el("p", "advice", entry.correctedAt
        ? "A corrected copy was queued at " + clock(entry.correctedAt) + ". Discard this one once that copy shows STORED."
        : "It is not resent by itself. Load it into the form, correct it and send it again."));
    }
    if (state === "conflict") {
      item.append(el("p", "advice", "The department sees the earlier version" +
        (entry.storedAs ? ", alert " + entry.storedAs : "") + ". These changes are not resent by themselves: to send " +
        "them, load them into the form and send them as an update."));
    }
    if (sending) return item;

    const actions = el("div", "outbox-actions");
    if (state === "held") {
      const question = "Queued at " + clockDay(entry.queuedAt, now) + ", more than an hour ago: it may be an earlier patient." +
        (entry.unsure ? " It may already be stored; sent again it cannot be stored twice." : "") + " Send it anyway?";
      const box = el("div", "outbox-confirm");
      box.setAttribute("role", "group");
      box.setAttribute("aria-label", question);
      box.append(el("p", "confirm-question", question),
        button(entry, "send-anyway", "Send anyway", () => sendAnyway(entry)),
        button(entry, "discard-old", "Discard", () => discard(entry)));
      actions.append(box);
      item.append(actions);
      return item;
    }
    const discardBox = askFirst(entry, "discard", "Discard this alert? It is NOT " + (entry.unsure ? "confirmed as stored" : "stored") +
      " and will be gone from this device.", "Yes, discard it", "No, keep it", () => discard(entry));
    const load = askFirst(entry, "load", "Replace what is in the form now with this alert?",
      "Yes, replace the form", "No, keep the form", () => loadIntoForm(entry));
    if (discardBox || load) {
      actions.append(discardBox || load);
    } else {
      if (state === "refused" || state === "conflict") {
        actions.append(button(entry, "load", state === "refused" ? "Load into the form to correct" : "Load into the form to send as an update", () => loadOrAsk(entry)));
      }
      if (state !== "conflict") {
        actions.append(button(entry, "resend", state === "refused" ? "Send again as it is" : "Send now", () => {
          focusAfter = { id: entry.id, action: "state" };
          sendNow(entry.id);
        }));
      }
      actions.append(button(entry, "discard", "Discard\u2026", () => {
        confirming = { id: entry.id, action: "discard" };
        focusAfter = { id: entry.id, action: "discard-no" };
        render();
      }));
    }
    item.append(actions);
    return item;
  }

  // The form then holds this alert: sending it changed goes as an update of it. A conflict's
  // changes update the version that is stored under the same key.
  // Loads an alert into the form at once when that loses nothing typed;
  // otherwise asks first.
  function loadOrAsk(entry) {
    if (formIsEmpty() || bodyOf(form) === entry.body) {
      loadIntoForm(entry);
    } else {
      confirming = { id: entry.id, action: "load" };
      focusAfter = { id: entry.id, action: "load-no" };
      render();
    }
  }

  function loadIntoForm(entry) {
    fillForm(entry.body);
    basedOn = { key: entry.key, queuedAt: entry.queuedAt };
    showBase();
    render();
    const first = form.querySelector("input, textarea");
    form.scrollIntoView({ block: "start" });
    if (first) first.focus();
  }

  function storedItem(receipt, now) {
    const item = el("li", "alert-state stored");
    const title = el("p", "state");
    title.tabIndex = -1;
    title.dataset.id = receipt.id;
    title.dataset.action = "stored";
    const icon = el("span", "mark", "\u2713");
    icon.setAttribute("aria-hidden", "true");
    title.append(icon, " STORED at " + clock(receipt.storedAt));
    item.append(title, el("p", "summary", receipt.summary + " \u2014 queued at " + clockDay(receipt.queuedAt, now)));
    if (receipt.replacesQueuedAt) {
      item.append(el("p", "update-of", "An update of the alert queued at " + clockDay(receipt.replacesQueuedAt, now) + "."));
    }
    if (receipt.key && receipt.body) {
      const actions = el("div", "outbox-actions");
      const entry = { id: receipt.id, key: receipt.key, queuedAt: receipt.queuedAt, body: receipt.body };
      const load = askFirst(entry, "load", "Replace what is in the form now with this alert?",
        "Yes, replace the form", "No, keep the form", () => loadIntoForm(entry));
      actions.append(load || button(entry, "update", "Send an update of this alert\u2026", () => loadOrAsk(entry)));
      item.append(actions);
    }
    return item;
  }

  let phoneTimer = null;
  function render() {
    const now = Date.now();
    const focused = document.activeElement;
    const keep = focusAfter || (focused && section.contains(focused) && focused.dataset.action
      ? { id: focused.dataset.id, action: focused.dataset.action } : null);
    focusAfter = null;

    const entries = outbox();
    const stored = receipts().filter((r) => now - r.storedAt < kStoredKeptFor);
    section.hidden = entries.length === 0 && stored.length === 0;

    const states = entries.map((e) => stateOf(e, now));
    const n = entries.length;
    const unsure = entries.some((e) => e.unsure);
    let count = n === 0 ? "No alert waiting on this device."
      : n + (n === 1 ? " alert" : " alerts") + " waiting on this device, NOT yet " + (unsure ? "confirmed as stored." : "stored.");
    const refused = states.filter((s) => s === "refused" || s === "conflict").length;
    if (refused) count += " " + refused + " refused: correct and send by hand.";
    const held = states.filter((s) => s === "held").length;
    if (held) count += " " + held + " queued over an hour ago: send or discard.";
    // A live region: rewritten only when its words change, so nothing is announced twice.
    if (countLine.textContent !== (latest ? latest + " " : "") + count) {
      countLine.replaceChildren();
      if (latest) countLine.append(el("span", "visually-hidden", latest + " "));
      countLine.append(el("span", n ? "count waiting" : "count", count));
    }

    const by = entries.length && entries.every((e) => e.inWorker) ? kByWorker : kByPage;
    senderLine.hidden = entries.length === 0;
    if (senderLine.textContent !== by) senderLine.textContent = by;
    list.replaceChildren(...entries.map((e) => entryItem(e, now)));
    storedTitle.hidden = stored.length === 0;
    storedList.replaceChildren(...stored.map((r) => storedItem(r, now)));
    showBase();

    // Shown again when the next alert reaches its time to phone, sent or not in between.
    clearTimeout(phoneTimer);
    const due = entries.map((e) => e.queuedAt + kPhoneAfter).filter((t) => t > now);
    if (due.length) phoneTimer = setTimeout(render, Math.min(...due) - now + 50);

    if (keep) {
      const target = section.querySelector(
        '[data-id="' + CSS.escape(keep.id) + '"][data-action="' + CSS.escape(keep.action) + '"]');
      if (target) target.focus();
    }
  }

  // ---- When to try ----------------------------------------------------------

  window.addEventListener("online", () => {
    failures = 0;
    kicks = 0;
    pump();
  });
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") pump();
  });
  window.addEventListener("pageshow", (event) => {
    if (event.persisted) pump();
  });
  window.addEventListener("storage", (event) => {
    if (event.key !== kOutboxKey && event.key !== kStoredKey) return;
    render();
    handOver();
  });
  pump();

})();
