// The pages' service worker: it keeps a copy of the form page, the board and
// the files they use, so that a crew with no signal still gets the form and a
// reloaded board shows the last whole board this screen had instead of an
// empty one or the browser's error page. The network always comes first: a
// copy is used only when the service cannot be reached or gives no usable
// answer, so a changed template or script takes effect on the next load that
// reaches the service.
//
// It controls "/paramedic" and "/er" from under "/styles/" only where the
// front end sends "Service-Worker-Allowed: /" with this file
// (docs/operations.md); elsewhere registration fails and the pages run as
// plain pages.
"use strict";

importScripts("/styles/outbox.js");

const kCache = "quillmarsh-pages-v1";
// Header kept on each stored copy: when it was taken (ms since the epoch).
const kTakenAt = "X-Quillmarsh-Copy-Taken";
const kPages = new Set(["/", "/paramedic", "/er"]);
// A page cut short (its template failed part-way) has no end; a board is whole
// only when every alert was read. Kept copies are never replaced by less.
function usable(path, body) {
  return /<\/html>\s*$/i.test(body) && (path !== "/er" || /<main id="alerts" data-board="complete"/.test(body));
}

// Which window was given a stored copy, and of when; asked by the page once it
// runs. Lost if the worker is stopped in between, which only loses the notice.
const copies = new Map();

// What the form needs to open with no network, fetched once the worker is
// installed: the visit that installed it was not seen by it.
const kFormFiles = ["/paramedic", "/styles/site.css", "/styles/form.css", "/styles/offline.js",
  "/styles/outbox.js", "/styles/readings.js", "/styles/form.js", "/styles/manifest.json", "/images/mark.svg",
  "/images/mark-192.png"];

async function keepForm() {
  await Promise.all(kFormFiles.map(async (path) => {
    const answer = await fetch(path, { cache: "no-cache", credentials: "same-origin" });
    const body = await answer.arrayBuffer();
    if (answer.status !== 200 || body.byteLength === 0) throw new Error(path + ": " + answer.status);
    await keep(new Request(new URL(path, self.location.origin).href), answer, body);
  }));
}

self.addEventListener("install", (event) => {
  self.skipWaiting();
  event.waitUntil(keepForm());
});
self.addEventListener("activate", (event) => event.waitUntil(self.clients.claim()));

async function keep(request, response, body) {
  const headers = new Headers(response.headers);
  headers.set(kTakenAt, String(Date.now()));
  // Without a Cache-Control of its own the browser would reuse a file it was
  // given from here for later pages unasked, and a change would wait for it.
  headers.set("Cache-Control", "no-cache");
  const copy = new Response(body, { status: response.status, statusText: response.statusText, headers });
  const cache = await caches.open(kCache);
  await cache.put(request.url, copy);
}

async function stored(url) {
  const cache = await caches.open(kCache);
  return cache.match(url);
}

// A page: its answer when it is a usable one (kept for later), else the kept copy.
async function page(event) {
  const request = event.request;
  const path = new URL(request.url).pathname;
  let answer = null;
  try {
    answer = await fetch(request);
  } catch (e) {
    answer = null;
  }
  if (answer && answer.status !== 200 && answer.status < 500) return answer; // a login, a redirect: as it is
  if (answer && answer.status === 200) {
    const body = await answer.clone().text();
    if (usable(path, body)) {
      event.waitUntil(keep(request, answer, body));
      return answer;
    }
  }
  const copy = await stored(request.url);
  if (!copy) return answer || Response.error();
  const client = event.resultingClientId || event.clientId;
  if (client) copies.set(client, Number(copy.headers.get(kTakenAt)));
  return copy;
}

// The board's own polling: the service's answer as it is, a whole board kept.
// A poll that asks for the top of the page alone (a Range) is passed through
// untouched: reading a copy of it would make the whole answer cross the
// network, and its part is no board. Its answer is kept only when it is the
// whole page (200) and says, by its length, that it is no longer than the part.
async function board(event) {
  const answer = await fetch(event.request);
  if (answer.status !== 200) return answer;
  const range = /^bytes=0-(\d+)$/.exec(event.request.headers.get("Range") || "");
  const length = answer.headers.get("Content-Length");
  if (event.request.headers.has("Range") && !(range && length !== null && Number(length) <= Number(range[1]) + 1)) {
    return answer;
  }
  const body = await answer.clone().text();
  if (usable("/er", body)) event.waitUntil(keep(event.request, answer, body));
  return answer;
}

// A style sheet, script or picture: fresh from the service (revalidated, never
// the browser's cache unchecked), the kept copy when it cannot be had.
async function file(event) {
  const url = event.request.url;
  try {
    const answer = await fetch(url, { cache: "no-cache", credentials: "same-origin" });
    if (answer.status === 200) {
      const body = await answer.arrayBuffer();
      event.waitUntil(keep(event.request, answer, body));
      // As for the kept copy (keep).
      const headers = new Headers(answer.headers);
      headers.set("Cache-Control", "no-cache");
      return new Response(body, { status: 200, statusText: answer.statusText, headers });
    }
    if (answer.status < 500) return answer;
    return (await stored(url)) || answer;
  } catch (e) {
    return (await stored(url)) || Response.error();
  }
}

self.addEventListener("fetch", (event) => {
  const request = event.request;
  if (request.method !== "GET") return;
  const url = new URL(request.url);
  if (url.origin !== self.location.origin) return;
  // Only navigations: the board's own polling must see the service's answer as it is.
  if (request.mode === "navigate" && kPages.has(url.pathname)) event.respondWith(page(event));
  else if (url.pathname === "/er") event.respondWith(board(event));
  else if (url.pathname.startsWith("/styles/") || url.pathname.startsWith("/images/")) event.respondWith(file(event));
});

self.addEventListener("message", (event) => {
  if (event.data && typeof event.data === "object" && event.ports[0]) {
    event.waitUntil(outboxAsked(event.data, event.ports[0]));
    return;
  }
  if (event.data !== "copy?" || !event.ports[0]) return;
  const taken = event.source ? copies.get(event.source.id) : undefined;
  if (event.source) copies.delete(event.source.id);
  event.ports[0].postMessage(taken || null);
});

// ---- The outbox, sent from here through Background Sync ----------------------
//
// Where the browser has Background Sync, a page this worker controls hands each
// alert over to it: the alert is then kept here, in IndexedDB, and sent by the
// worker alone, also when the page is closed or frozen, as soon as the browser
// sees a network. The page only shows what is here (sent to it on a channel
// after every change) and asks for what the crew presses; it never sends an
// alert kept here itself, so no attempt has two owners. Sends are one at a
// time under a lock, so that a sync and a page's request, or an old and a new
// worker, never send at once.

const outbox = self.quillmarshOutbox;
const kSyncTag = "quillmarsh-outbox";
const kStoredShown = 5; // confirmations kept, newest first, as the page keeps them
const kClaimFor = outbox.kAnswerWait + 5 * 1000;
const channel = new BroadcastChannel("quillmarsh-outbox");

let opened = null;
function database() {
  if (!opened) {
    opened = new Promise((resolve, reject) => {
      const request = indexedDB.open("quillmarsh-outbox", 1);
      request.onupgradeneeded = () => {
        request.result.createObjectStore("outbox", { keyPath: "id" });
        request.result.createObjectStore("stored", { keyPath: "id" });
      };
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error);
    });
    opened.catch(() => {
      opened = null;
    });
  }
  return opened;
}

// One transaction over both stores: edit(outboxStore, storedStore) queues its
// requests; resolves once all is written.
async function write(edit) {
  const db = await database();
  return new Promise((resolve, reject) => {
    const tx = db.transaction(["outbox", "stored"], "readwrite");
    let result;
    Promise.resolve(edit(tx.objectStore("outbox"), tx.objectStore("stored"))).then((r) => {
      result = r;
    }, (e) => {
      tx.abort();
      reject(e);
    });
    tx.oncomplete = () => resolve(result);
    tx.onerror = () => reject(tx.error);
    tx.onabort = () => reject(tx.error || new Error("aborted"));
  });
}

function all(store) {
  return new Promise((resolve, reject) => {
    const request = store.getAll();
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

function one(store, id) {
  return new Promise((resolve, reject) => {
    const request = store.get(id);
    request.onsuccess = () => resolve(request.result || null);
    request.onerror = () => reject(request.error);
  });
}

async function snapshot() {
  const db = await database();
  const tx = db.transaction(["outbox", "stored"], "readonly");
  const [items, stored] = await Promise.all([all(tx.objectStore("outbox")), all(tx.objectStore("stored"))]);
  return { outbox: items, stored: stored.sort((a, b) => b.storedAt - a.storedAt) };
}

async function tell() {
  channel.postMessage(await snapshot());
}

// One sender at a time, in this worker and across workers of this site.
let chain = Promise.resolve();
function alone(work) {
  if (self.navigator.locks) return self.navigator.locks.request("quillmarsh-outbox-send", work);
  const run = chain.then(work, work);
  chain = run.catch(() => {});
  return run;
}

// Sends what is waiting, the picked ids first, until all is sent or a try
// fails (the next try comes with the next sync or the page's next request).
// Resolves to true when alerts are left that a later try should send.
function sendWaiting(picked) {
  return alone(async () => {
    const here = self.location.origin + "/";
    for (;;) {
      const now = Date.now();
      // Under the lock no one else sends: a claim found here was left by a worker stopped mid-send.
      const entry = await write(async (items) => {
        const next = outbox.pickNext(await all(items), picked, now, () => false);
        if (next) {
          next.claim = { tab: "worker", until: now + kClaimFor };
          items.put(next);
        }
        return next;
      });
      if (!entry) return false;
      await tell();
      let outcome;
      try {
        outcome = await outbox.deliver(entry, here, outbox.plainPageText, self.navigator.onLine);
      } catch (e) {
        outcome = { kind: "unknown", reason: "the answer could not be read" };
      }
      await settle(entry, outcome);
      await tell();
      if (outcome.kind === "notStored" || outcome.kind === "unknown") return true;
    }
  });
}

// Writes down what an answer said, as the page does with its own outbox.
function settle(entry, outcome) {
  const now = Date.now();
  return write(async (items, stored) => {
    const kept = await one(items, entry.id);
    if (outcome.kind === "stored") {
      items.delete(entry.id);
      stored.put({ id: entry.id, key: entry.key, queuedAt: entry.queuedAt, storedAt: now, body: entry.body,
        replacesQueuedAt: entry.replacesQueuedAt || null, by: "worker" });
      const receipts = (await all(stored)).sort((a, b) => b.storedAt - a.storedAt);
      for (const old of receipts.slice(kStoredShown)) stored.delete(old.id);
      return;
    }
    if (!kept) return; // discarded meanwhile
    outbox.recordTry(kept, outcome, now);
    items.put(kept);
  });
}

// What a page asks of the outbox kept here. Every answer is the outbox as it
// then is, or {error} when this device could not keep it.
async function outboxAsked(ask, port) {
  let picked = [];
  try {
    if (ask.op === "queue") {
      await write(async (items) => {
        // An update: the version it corrects, already answered, is marked so.
        if (ask.corrects) {
          for (const e of await all(items)) {
            if (e.key === ask.corrects && e.state !== "waiting") {
              e.correctedAt = ask.entry.queuedAt;
              items.put(e);
            }
          }
        }
        items.put(ask.entry);
      });
      picked = [ask.entry.id];
    } else if (ask.op === "adopt") {
      // Alerts a page kept itself before this worker was there to send them.
      await write((items) => {
        for (const e of ask.entries) items.put(e);
      });
    } else if (ask.op === "discard") {
      await write((items) => items.delete(ask.id));
    } else if (ask.op === "send") {
      if (ask.anyway) {
        await write(async (items) => {
          const e = await one(items, ask.anyway);
          if (e) {
            e.sendAnyway = true;
            items.put(e);
          }
        });
      }
      picked = ask.ids || [];
    } else if (ask.op !== "state") {
      throw new Error("unknown request");
    }
    const now = await snapshot();
    port.postMessage(now);
    if (ask.op !== "state") await tell();
  } catch (e) {
    port.postMessage({ error: String(e) });
    return;
  }
  if (ask.op === "queue" || ask.op === "adopt" || ask.op === "send") await sendWaiting(picked);
}

// The browser says there is a network (or was asked to try when there is one).
// The browser's own next try after a failed sync is minutes away, so the sync
// tries again itself, backing off, for as long as the browser lets a sync run;
// left over, it fails, and the browser tries later, until its last chance.
const kSyncFor = 2 * 60 * 1000; // Chromium ends a sync event after 3 minutes
const kFirstRetry = 5 * 1000;
const kLastRetry = 60 * 1000;

async function syncRound() {
  const start = Date.now();
  let wait = kFirstRetry;
  for (;;) {
    if (!(await sendWaiting([]))) return false;
    if (Date.now() - start + wait > kSyncFor) return true;
    await new Promise((resolve) => setTimeout(resolve, wait));
    wait = Math.min(kLastRetry, wait * 2);
  }
}

self.addEventListener("sync", (event) => {
  if (event.tag !== kSyncTag) return;
  event.waitUntil(syncRound().then((left) => {
    if (left && !event.lastChance) throw new Error("alerts are left to send");
  }));
});
