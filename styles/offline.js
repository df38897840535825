// Registers the pages' service worker (styles/sw.js) where the browser allows
// one, a secure context, and tells whether this page is a copy the worker kept
// rather than the service's answer. Without a secure context, or where the
// front end does not let the worker cover the pages, nothing changes.
(function () {
  "use strict";

  let answered = null;
  // Resolves to the time (ms) a kept copy shown in this window was taken, or null.
  function copyTime() {
    if (answered) return answered;
    answered = new Promise((resolve) => {
      const worker = navigator.serviceWorker && navigator.serviceWorker.controller;
      if (!worker) return resolve(null);
      const channel = new MessageChannel();
      channel.port1.onmessage = (event) => resolve(typeof event.data === "number" ? event.data : null);
      worker.postMessage("copy?", [channel.port2]);
    });
    return answered;
  }

  function when(ms) {
    const t = new Date(ms);
    const two = (n) => String(n).padStart(2, "0");
    return two(t.getHours()) + ":" + two(t.getMinutes()) + " on " +
      t.toLocaleDateString("en-GB", { day: "numeric", month: "long", year: "numeric" });
  }

  window.quillmarshOffline = { copyTime, when };

  if (!window.isSecureContext || !("serviceWorker" in navigator)) return;
  navigator.serviceWorker.register("/styles/sw.js", { scope: "/" }).catch(() => {
    // No worker (the front end does not allow the scope): the page runs as a plain page.
  });

  if (!document.body.classList.contains("paramedic")) return;
  copyTime().then((taken) => {
    if (!taken) return;
    const note = document.createElement("p");
    note.className = "notice offline";
    note.id = "offline-copy";
    note.setAttribute("role", "status");
    const strong = document.createElement("strong");
    strong.textContent = "This is an offline copy of the form";
    note.append(strong, ", kept on this device from " + when(taken) +
      ". The department's server could not be reached. An alert you send stays in this device's outbox " +
      "until the server confirms it is stored.");
    document.querySelector("main").prepend(note);
  });
})();
