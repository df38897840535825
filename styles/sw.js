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
  "/styles/readings.js", "/styles/form.js", "/styles/manifest.json", "/images/mark.svg",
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
async function board(event) {
  const answer = await fetch(event.request);
  if (answer.status === 200) {
    const body = await answer.clone().text();
    if (usable("/er", body)) event.waitUntil(keep(event.request, answer, body));
  }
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
  if (event.data !== "copy?" || !event.ports[0]) return;
  const taken = event.source ? copies.get(event.source.id) : undefined;
  if (event.source) copies.delete(event.source.id);
  event.ports[0].postMessage(taken || null);
});
