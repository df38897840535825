// How an alert of the outbox is sent and how the answer is read, shared by the
// form page (styles/form.js) and the service worker (styles/sw.js), so that an
// alert sent by either goes with the same delivery key, queued-at and
// replaces-key and is judged by the same rules. Pure functions and fetch only:
// no page, no storage.
(function (scope) {
  "use strict";

  const kAnswerWait = 30 * 1000; // no answer by then: the outcome is not known, so it is sent again
  // An alert queued longer ago than this may be from an earlier shift's patient: it is not sent
  // by itself, the crew is asked first.
  const kAskAfter = 3600 * 1000;
  const kFormPage = "/paramedic"; // only a redirect to this page means "stored"
  const kFormAction = "/paramedicForm";
  // A delivery key: the server stores an alert once however often it is sent with the same key.
  const kKeyAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const kKeyLength = 24; // about 143 random bits; the server takes 16 to 64 characters

  // Random letters and digits from the browser's cryptographic generator;
  // bytes of 248 and above are drawn again so that every letter is as likely.
  function newDeliveryKey() {
    let key = "";
    const bytes = new Uint8Array(kKeyLength * 2);
    while (key.length < kKeyLength) {
      crypto.getRandomValues(bytes);
      for (const b of bytes) {
        if (b < 248 && key.length < kKeyLength) key += kKeyAlphabet[b % kKeyAlphabet.length];
      }
    }
    return key;
  }

  // The twelve values as typed, then what tells the server which alert this is.
  function sentBody(entry) {
    const params = new URLSearchParams(entry.body);
    params.append("delivery-key", entry.key);
    params.append("queued-at", String(Math.floor(entry.queuedAt)));
    if (entry.replaces) params.append("replaces-key", entry.replaces);
    return params.toString();
  }

  // Queued so long ago that it may belong to an earlier patient: it waits for the crew.
  function heldBack(entry, now) {
    return entry.state === "waiting" && !entry.sendAnyway && now - entry.queuedAt > kAskAfter;
  }

  // The next alert to send from a list: the ones the crew pressed first (picked, ids; taken
  // from the front as used), then the oldest waiting; an alert that an update names, not sent
  // yet, goes before the update. busy(entry) tells one that someone else is sending.
  function pickNext(items, picked, now, busy) {
    const ready = (e) => e.state === "waiting" && !busy(e) && !heldBack(e, now);
    let next = null;
    while (!next && picked.length) {
      const id = picked.shift();
      next = items.find((e) => e.id === id && !busy(e)) || null;
    }
    if (!next) next = items.filter(ready).sort((a, b) => a.queuedAt - b.queuedAt)[0] || null;
    // Only one never tried: an earlier version that keeps failing must not hold the update back.
    const earlier = next && next.replaces && items.find((e) => e.key === next.replaces && ready(e) && !e.tries);
    if (earlier) {
      picked.unshift(next.id);
      next = earlier;
    }
    // Kept by an earlier version of the page without a key: it gets one now.
    if (next && !next.key) next.key = newDeliveryKey();
    return next;
  }

  // Whether a URL is the form page of this site: where a stored alert sends the browser.
  function isFormPage(url, here) {
    try {
      const u = new URL(url, here);
      return u.origin === new URL(here).origin && u.pathname === kFormPage && u.search === "";
    } catch (e) {
      return false;
    }
  }

  // What an answer says of the alert. answer: {status, redirected, url, type, text}, the text
  // being the page's; here: an address of this site; read: how to get the text of a page
  // (pageText where there is a document parser, plainPageText in the worker). Kinds: "stored";
  // "notStored" (the server said so and another try may work); "refused" (the server said so
  // and would again); "conflict" (an earlier version of the alert is stored); "unknown"
  // (nothing says which).
  function outcomeOf(answer, here, read) {
    if (answer.redirected && isFormPage(answer.url, here)) return { kind: "stored" };
    const page = (read || pageText)(answer);
    const reason = reasonOf(page, answer.status);
    // Only the service's own words "NOT stored" say that nothing was stored; a gateway's
    // "may NOT have been stored", a redirect elsewhere or any other page says nothing of it.
    if (!/\bnot stored\b/i.test(page.whole)) {
      return { kind: "unknown", reason: answer.redirected ? "the server sent the browser to another page " + reason : reason };
    }
    const status = answer.status;
    if (status === 409) {
      const named = /\balert (\d+)\b/i.exec(page.reason);
      return { kind: "conflict", reason: reason, storedAs: named ? named[1] : "" };
    }
    if (status >= 400 && status < 500 && status !== 408 && status !== 429) return { kind: "refused", reason: reason };
    return { kind: "notStored", reason: reason };
  }

  function isMarkup(answer) {
    return /html/i.test(answer.type || "") || /^\s*</.test(answer.text || "");
  }

  // The text of an answer's page, parsed and never shown as markup: the whole of it and the
  // part that gives the reason.
  function pageText(answer) {
    const text = answer.text || "";
    if (!isMarkup(answer)) return { whole: text, reason: text };
    const page = new DOMParser().parseFromString(text, "text/html");
    const el = page.getElementById("reason") || page.querySelector("strong") || page.querySelector("h1") || page.body;
    return { whole: page.body ? textOf(page.body) : "", reason: el ? el.textContent : "" };
  }

  // Text nodes joined by spaces, so that words of adjacent elements stay apart.
  function textOf(node) {
    const walk = node.ownerDocument.createTreeWalker(node, NodeFilter.SHOW_TEXT);
    const parts = [];
    while (walk.nextNode()) parts.push(walk.currentNode.nodeValue);
    return parts.join(" ");
  }

  // The same where there is no document parser (a service worker): the body's text with each
  // tag read as a space, and the reason from the first element of the kinds pageText looks
  // for, up to the next tag. The service's pages put their reason in one element of text.
  function plainPageText(answer) {
    const text = answer.text || "";
    if (!isMarkup(answer)) return { whole: text, reason: text };
    const body = /<body\b[^>]*>([\s\S]*?)(?:<\/body\s*>|$)/i.exec(text);
    const inner = (body ? body[1] : text).replace(/<!--[\s\S]*?-->/g, " ")
      .replace(/<(script|style|template)\b[\s\S]*?<\/\1\s*>/gi, " ");
    const words = (markup) => decode(markup.replace(/<[^>]*>/g, " "));
    const first = (pattern) => {
      const m = pattern.exec(inner);
      return m ? words(m[1]) : null;
    };
    const reason = first(/<[a-z][^>]*\bid\s*=\s*["']?reason\b["']?[^>]*>([^<]*)/i) ??
      first(/<strong\b[^>]*>([^<]*)/i) ?? first(/<h1\b[^>]*>([^<]*)/i) ?? words(inner);
    return { whole: words(inner), reason: reason };
  }

  const kEntities = { amp: "&", lt: "<", gt: ">", quot: "\"", apos: "'", nbsp: "\u00a0" };
  function decode(text) {
    return text.replace(/&(#x[0-9a-f]+|#[0-9]+|[a-z]+);/gi, (whole, name) => {
      if (name[0] !== "#") return kEntities[name.toLowerCase()] ?? whole;
      const code = name[1] === "x" || name[1] === "X" ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10);
      return code > 0 && code <= 0x10ffff ? String.fromCodePoint(code) : "\ufffd";
    });
  }

  function reasonOf(page, status) {
    const words = cut(page.reason.replace(/\s+/g, " ").trim(), 300);
    return (words ? "the server says: " + words + " " : "") + "(answer " + status + ")";
  }

  function cut(text, most) {
    return text.length > most ? text.slice(0, most - 1) + "\u2026" : text;
  }

  // Posts one alert to the service and says what came of it. here: an address of this site;
  // read: as for outcomeOf; online: whether the device says it has a network.
  async function deliver(entry, here, read, online) {
    const abort = new AbortController();
    const watch = setTimeout(() => abort.abort(), kAnswerWait);
    const noAnswer = "no answer from the server within " + kAnswerWait / 1000 + " seconds";
    try {
      let response;
      try {
        response = await fetch(new URL(kFormAction, here).href, {
          method: "POST",
          headers: { "Content-Type": "application/x-www-form-urlencoded" },
          body: sentBody(entry),
          // The redirect is followed, as the plain form's would be: one left
          // unfollowed is opaque (no status, no Location), and only the address
          // it led to tells the form page from any other. Another site's address
          // fails the request instead.
          redirect: "follow",
          mode: "same-origin",
          cache: "no-store",
          credentials: "same-origin",
          signal: abort.signal,
        });
      } catch (e) {
        // The request may have reached the server before the connection failed.
        if (abort.signal.aborted) return { kind: "unknown", reason: noAnswer };
        return { kind: "unknown", reason: online === false ? "no network" : "no network, or the connection broke before an answer came" };
      }
      const answer = { status: response.status, redirected: response.redirected, url: response.url,
        type: response.headers.get("Content-Type") || "", text: "" };
      if (answer.redirected && isFormPage(answer.url, here)) {
        // The form page itself is not needed.
        if (response.body) response.body.cancel().catch(() => {});
      } else {
        answer.text = await response.text();
      }
      return outcomeOf(answer, here, read);
    } catch (e) {
      return { kind: "unknown", reason: abort.signal.aborted ? noAnswer : "the answer broke off" };
    } finally {
      clearTimeout(watch);
    }
  }

  // Writes a try that did not end in STORED onto the alert the outbox keeps,
  // the same whether the page or the worker sent it.
  function recordTry(kept, outcome, now) {
    kept.state = { refused: "refused", conflict: "conflict" }[outcome.kind] || "waiting";
    // Once an answer was lost the alert may be stored, whatever a later try is told.
    if (outcome.kind === "unknown") kept.unsure = true;
    if (outcome.kind === "conflict") kept.storedAs = outcome.storedAs;
    kept.reason = outcome.reason;
    kept.tries = (kept.tries || 0) + 1;
    kept.lastTry = now;
    delete kept.claim;
  }

  scope.quillmarshOutbox = { newDeliveryKey, sentBody, heldBack, pickNext, isFormPage, outcomeOf, pageText,
    plainPageText, deliver, cut, recordTry, kAskAfter, kAnswerWait };
})(self);
