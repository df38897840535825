// The ED board keeps itself current: it asks for /er again on an interval,
// parses the answer and adds the alerts it has not shown yet, keyed by Id.
// Only parsed nodes of the page the service escaped, or plain text, ever go
// into the document; no string is inserted as HTML.
'use strict';

(function () {
  // The clinical readings (NEWS2, check digits, due times, resends) are
  // styles/readings.js, shared with the form. Without it the board still
  // keeps itself current, and adds no marks it cannot work out.
  const R = window.readings || null;
  const FIELDS = ['MedicalOrTrauma', 'Age', 'Sex', 'NhsNumber', 'HeartRate', 'RespiratoryRate',
    'OxygenSaturation', 'Gcs', 'BloodPressure', 'Eta', 'Interventions', 'BackgroundInfo'];
  const MINUTE = 60 * 1000;
  const HOUR = 60 * MINUTE;

  function hhmm(ms) {
    const d = new Date(ms);
    return String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0');
  }

  function firstSeenText(ms, now) {
    const d = new Date(ms);
    const today = new Date(now);
    let text = 'First seen here at ' + hhmm(ms);
    if (d.toDateString() !== today.toDateString()) {
      text += ' on ' + d.toLocaleDateString('en-GB', { day: 'numeric', month: 'short' });
    }
    return text;
  }

  // ---- The times of an alert's receipt. Pure functions, no DOM. ----

  // As the service writes them: ISO 8601 in UTC.
  const UTC_TIME = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(?::\d{2}(?:\.\d{1,9})?)?Z$/;
  const DELAYED_AFTER = 15 * MINUTE;  // stored later than this after it was queued: held up on the way
  const CLOCK_SPAN = 24 * HOUR;       // queued longer before it was stored: the device's clock is wrong

  // Milliseconds since 1970 of a time as the service writes it; null for anything else.
  function utcTime(text) {
    if (!UTC_TIME.test(text || '')) return null;
    const ms = Date.parse(text);
    return Number.isFinite(ms) ? ms : null;
  }

  // What a receipt's times (ms, or null when absent) say: the time an ETA in
  // minutes counts from (null: no receipt, the screen's own rule applies),
  // and whether the device's clock can be believed ("ok", "absent",
  // "implausible", or "none" without a receipt) and the alert was delayed.
  function receiptTimes(queued, stored) {
    if (stored === null) return { from: null, queued: null, stored: null, clock: 'none', delayed: false };
    if (queued === null) return { from: stored, queued: null, stored, clock: 'absent', delayed: false };
    if (queued > stored || stored - queued > CLOCK_SPAN) {
      return { from: stored, queued, stored, clock: 'implausible', delayed: false };
    }
    return { from: queued, queued, stored, clock: 'ok', delayed: stored - queued > DELAYED_AFTER };
  }

  // The same from the datetime attributes of a card's <time> elements.
  function timesOf(queuedText, storedText) {
    return receiptTimes(utcTime(queuedText), utcTime(storedText));
  }

  // A time of day in this screen's zone, with the date when it is not today's.
  function hhmmDay(ms, now) {
    const d = new Date(ms);
    if (d.toDateString() === new Date(now).toDateString()) return hhmm(ms);
    return hhmm(ms) + ' on ' + d.toLocaleDateString('en-GB', { day: 'numeric', month: 'short' });
  }

  // The words a card shows for its receipt: the two times, and the marks.
  function timeWords(times, now) {
    const words = { queued: null, stored: null, marks: [] };
    if (times.clock === 'none') return words;
    words.stored = 'stored ' + hhmmDay(times.stored, now);
    if (times.queued === null) return words;
    words.queued = 'sent ' + hhmmDay(times.queued, now);
    if (times.clock === 'implausible') {
      words.queued += ' by the device\'s clock';
      words.marks.push(['clock-wrong', 'Device clock implausible: sent time ' +
        (times.queued > times.stored ? 'after the stored time' : 'more than a day before the stored time') +
        '; not used, times count from the stored time']);
    } else if (times.delayed) {
      words.marks.push(['delayed', 'DELAYED: queued ' + hhmmDay(times.queued, now) +
        ', stored ' + hhmmDay(times.stored, now)]);
    }
    return words;
  }

  // FNV-1a over a stretch of text.
  function hashText(text, from = 0, to = text.length) {
    let h = 0x811c9dc5;
    for (let i = from; i < to; i++) {
      h ^= text.charCodeAt(i);
      h = Math.imul(h, 0x01000193);
    }
    return (h >>> 0).toString(36);
  }

  // The twelve values hashed: tells an alert from another that got the same
  // Id after the table was made anew.
  function fingerprint(values) {
    return hashText(FIELDS.map((f) => (values[f] || '') + '\u0000').join(''));
  }

  // The slot of each entry of a list (in the list's order) from its base.
  function slots(bases) {
    const count = new Map();
    return bases.map((base) => {
      const n = count.get(base) || 0;
      count.set(base, n + 1);
      return base + ':' + n;
    });
  }

  // Where each card of an answer starts. The service escapes every "<" of a
  // typed value, so this text can only come from the board's template.
  const CARD_START = /<article class="alert[^"<>]*" data-id="(-?\d+)"/g;

  // The cards of an answer as text, in order: Id, where each starts and ends,
  // and a key for its exact text. Null when the answer does not look like the
  // board's page.
  function scan(text) {
    const end = text.lastIndexOf('</main>');
    return end < 0 ? null : scanTo(text, end);
  }

  // The same for the cards that end before `end`: the whole list, or the
  // part of it a read that stopped early has whole.
  function scanTo(text, end) {
    const found = [];
    CARD_START.lastIndex = 0;
    for (let m = CARD_START.exec(text); m && m.index < end; m = CARD_START.exec(text)) {
      found.push({ id: m[1], start: m.index });
    }
    // Every element that opens a card must have been found, or cards would go missing.
    let articles = 0;
    for (let at = text.indexOf('<article'); at >= 0 && at < end; at = text.indexOf('<article', at + 1)) articles++;
    if (articles !== found.length) return null;
    found.forEach((c, i) => {
      c.end = i + 1 < found.length ? found[i + 1].start : end;
      c.text = c.id + ':' + hashText(text, c.start, c.end);
    });
    const keys = slots(found.map((c) => c.text));
    found.forEach((c, i) => { c.text = keys[i]; });
    return { found, end };
  }

  // Where an update names the alert it updates. Only the template writes "<".
  const UPDATE_OF = /<span class="update-of" data-alert="(-?\d+)"/g;

  // Follows an answer as it arrives and says when the rest is not needed: once
  // `keepReading` cards in a row are ones this screen holds unchanged (keys of
  // `known`, as scan() makes them), and every alert that a card not held says
  // it updates has been read, since that card changed too. Returns where the
  // whole cards end, or -1 while reading must go on.
  function stopper(known, keepReading) {
    let from = 0;
    let open = null;  // the card whose end has not arrived yet
    let run = 0;
    const pending = new Set();
    const count = new Map();
    function finish(card, end, text) {
      const key = card.id + ':' + hashText(text, card.start, end);
      const n = count.get(key) || 0;
      count.set(key, n + 1);
      pending.delete(card.id);
      if (known.has(key + ':' + n)) {
        run++;
        return;
      }
      run = 0;
      const body = text.slice(card.start, end);
      UPDATE_OF.lastIndex = 0;
      for (let m = UPDATE_OF.exec(body); m; m = UPDATE_OF.exec(body)) pending.add(m[1]);
    }
    return (text) => {
      CARD_START.lastIndex = from;
      for (let m = CARD_START.exec(text); m; m = CARD_START.exec(text)) {
        if (open) finish(open, m.index, text);
        open = { id: m[1], start: m.index };
        from = CARD_START.lastIndex;
        if (run >= keepReading && pending.size === 0) return open.start;
      }
      return -1;
    };
  }

  // Reads an answer's text as it arrives; with `stop`, ends the read (and the
  // transfer) as soon as stop(text) gives where the needed part ends. Returns
  // the text to use, whether it is the whole answer, and how many bytes came.
  async function readText(answer, stop) {
    if (!stop || !answer.body || !window.TextDecoder) {
      const bytes = new Uint8Array(await answer.arrayBuffer());
      return { text: new TextDecoder().decode(bytes), whole: true, bytes: bytes.length };
    }
    const reader = answer.body.getReader();
    const decoder = new TextDecoder();
    let text = '';
    let bytes = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return { text: text + decoder.decode(), whole: true, bytes };
      bytes += value.length;
      text += decoder.decode(value, { stream: true });
      const end = stop(text);
      if (end >= 0) {
        reader.cancel().catch(() => {});
        return { text: text.slice(0, end), whole: false, bytes };
      }
    }
  }

  // The fields in the order a card shows them.
  const ON_CARD = ['MedicalOrTrauma', 'Eta', 'Age', 'Sex', 'NhsNumber', 'HeartRate', 'RespiratoryRate',
    'OxygenSaturation', 'Gcs', 'BloodPressure', 'Interventions', 'BackgroundInfo'];

  // The element of each field given on a card the service sent: the kind, the
  // ETA's bdi, then the dd of each of the other ten, in ON_CARD order. A value
  // is the element's own text; a field not given holds a placeholder element
  // instead (or, for the ETA, no bdi), and has none here.
  function fieldElements(card) {
    // By tag and class, not by a selector from the card: at a board of
    // thousands of cards that is a hundredth of the time.
    const list = [card.getElementsByClassName('kind')[0], card.getElementsByTagName('bdi')[0],
      ...card.getElementsByTagName('dd')];
    const elements = {};
    ON_CARD.forEach((f, i) => {
      const text = list[i] && list[i].firstChild;
      if (text && text.nodeType === Node.TEXT_NODE) elements[f] = list[i];
    });
    return elements;
  }

  function valuesOf(card, elements = fieldElements(card)) {
    const values = {};
    for (const f of FIELDS) values[f] = elements[f] ? elements[f].firstChild.nodeValue : '';
    return values;
  }

  const logic = { hhmm, fingerprint, scan, stopper, fieldElements, valuesOf, utcTime, receiptTimes, timesOf, timeWords };
  window.boardLogic = logic;

  const main = document.getElementById('alerts');
  if (!main || !main.dataset.board) return;

  // ---- What this screen remembers, in its own browser storage. ----

  const STORE = 'quillmarsh.board';
  const REFRESH = 15 * 1000;         // while the board is in view
  const REFRESH_HIDDEN = 60 * 1000;  // while the tab or screen is hidden
  const GIVE_UP = 30 * 1000;         // an answer that takes longer counts as failed

  // firstSeen: when this screen first showed each alert; seen: those marked
  // seen here; before: those already on the board when this screen first
  // opened it, whose first sighting says nothing of when they were sent.
  let memory = { firstSeen: {}, seen: {}, before: {} };
  let firstVisit = true;
  try {
    const kept = JSON.parse(localStorage.getItem(STORE));
    if (kept && kept.firstSeen && kept.seen) {
      memory = kept;
      memory.before = memory.before || {};
      firstVisit = false;
    }
  } catch (e) { /* nothing kept, or storage refused: start afresh */ }

  let saveQueued = false;
  function save() {
    if (saveQueued) return;
    saveQueued = true;
    setTimeout(() => {
      saveQueued = false;
      try {
        localStorage.setItem(STORE, JSON.stringify(memory));
      } catch (e) { /* storage full or refused: the marks last as long as the page */ }
    }, 0);
  }

  // ---- Cards. ----

  // Cards by Id and values, with a count for rows that repeat both (rows the
  // service could not read all show Id 0), so that no row ever hides another.
  const cards = new Map();  // slot -> card element
  const dueTimes = [];      // [element, due] for the countdowns
  let receiptsMissing = false;  // the last page read said the alerts' times could not be read

  // Where the marks of a value go: beside the ETA, or in the value's own element.
  function holderOf(value) {
    return value.tagName === 'BDI' ? value.parentNode : value;
  }

  function el(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function keyOf(card) {
    return card.dataset.id + ':' + card.dataset.fp;
  }

  // What a card is: its Id and a fingerprint of its values.
  function baseOf(card) {
    return card.dataset.id + ':' + (card.dataset.fp || fingerprint(valuesOf(card)));
  }

  function show(slot, card) {
    cards.set(slot, card);
  }

  function drop(slot) {
    const card = cards.get(slot);
    card.remove();
    cards.delete(slot);
  }

  // What the screen remembers of alerts no longer in the table goes, so the
  // storage does not grow for ever. Only after a whole answer.
  function forgetGone() {
    const kept = new Set(Array.from(cards.values(), keyOf));
    for (const part of [memory.firstSeen, memory.seen, memory.before]) {
      for (const key of Object.keys(part)) if (!kept.has(key)) delete part[key];
    }
    save();
  }

  function markSeen(card) {
    if (!card.classList.contains('is-new')) return;
    card.classList.remove('is-new');
    const button = card.querySelector('button.new-mark');
    if (button) button.remove();
    memory.seen[keyOf(card)] = 1;
    save();
  }

  // The receipt's times on a card, read from its <time> elements.
  function cardTimes(card) {
    const at = (cls) => {
      const t = card.querySelector('time.' + cls + '[datetime]');
      return t ? t.getAttribute('datetime') : null;
    };
    return timesOf(at('queued'), at('stored'));
  }

  // When an ETA in minutes counts from: the device's queued time, else the
  // stored time. Without a receipt, the first sighting here, but only when
  // that is near the time the alert came; for one already there when the
  // screen first opened the board it could be hours late, so the ETA stays
  // as typed (null).
  function countFrom(times, firstSeen, before) {
    if (times.from !== null) return times.from;
    return before ? null : firstSeen;
  }

  // Shows the receipt's times in this screen's zone and adds its marks; false
  // when the card has no receipt, so that the screen's own times are shown.
  function markTimes(card, marks, times, now) {
    const words = timeWords(times, now);
    for (const [cls, text] of [['queued', words.queued], ['stored', words.stored]]) {
      const t = card.querySelector('time.' + cls + '[datetime]');
      if (t && text !== null) t.textContent = text;
    }
    for (const [cls, text] of words.marks) marks.append(el('span', cls, text));
    if (times.clock !== 'none') return true;
    if (receiptsMissing) marks.append(el('span', 'no-times', 'Sent and stored times missing: they could not be read'));
    return false;
  }

  function flag(className, text) {
    return el('span', 'flag ' + className, text);
  }

  // The NEWS2 line of a card and the band mark beside each sign it scores.
  function markScore(card, head, values, elements) {
    const score = R.news2(values);
    card.boardScore = score;
    const line = el('p', 'news2 ' + score.state + (score.band ? ' band-' + score.band : '') +
      (score.trigger ? ' trigger' : ''));
    line.append(el('strong', 'news2-text', score.text));
    if (score.bandWords) line.append(' ', el('span', 'band-words', score.bandWords));
    head.append(line);
    if (score.state === 'does-not-apply') return;
    for (const field of R.SIGNS) {
      const s = score.scores[field];
      const dd = elements[field];
      if (!dd || !s) continue;
      dd.classList.add('band', 'band-' + s);
      // "NEWS2" is said once in the card's NEWS2 line; beside each sign it is
      // for screen readers and paper, where the room is.
      const mark = el('span', 'band-mark');
      mark.append(el('span', 'band-name', 'NEWS2 '), String(s) + (score.readings[field].approx ? ' approx.' : ''));
      dd.append(mark);
    }
  }

  // Adds what the screen works out to a card the service sent.
  function decorate(card, now) {
    const elements = fieldElements(card);
    const values = valuesOf(card, elements);
    card.dataset.fp = fingerprint(values);
    card.boardValues = values;
    const key = keyOf(card);
    if (!memory.firstSeen[key]) {
      memory.firstSeen[key] = now;
      if (firstVisit) {
        memory.seen[key] = 1;
        memory.before[key] = 1;
      }
      save();
    }
    const firstSeen = memory.firstSeen[key];
    const head = card.querySelector(':scope > header');
    const times = cardTimes(card);
    const marks = el('p', 'marks');
    if (!markTimes(card, marks, times, now)) {
      marks.append(el('span', 'first-seen', firstSeenText(firstSeen, now) +
        (memory.before[key] ? ', when this screen first opened the board' : '')));
    }
    // After what the service says of the alert's delivery, its times and updates.
    const said = card.querySelectorAll('p.times, p.updates');
    (said.length ? said[said.length - 1] : head).after(marks);
    // The "Arriving" list links here; following a link puts the focus on the card.
    if (!card.id && !document.getElementById('alert-' + card.dataset.id)) {
      card.id = 'alert-' + card.dataset.id;
      card.tabIndex = -1;
    }

    if (R && R.isEmptyAlert(values)) {
      // What the service stores for a request that carried nothing: kept, folded, never new.
      card.classList.add('empty-alert');
      head.append(el('p', 'empty-note', R.EMPTY_TEXT));
      memory.seen[key] = 1;
      save();
      return;
    }
    // When it was sent, as near as this screen knows: ETAs count from it, resends are told by it.
    card.boardAt = countFrom(times, firstSeen, memory.before[key]);

    if (R) {
      // A value holding invisible or direction characters is shown with them as marks.
      for (const value of Object.values(elements)) {
        const hidden = R.hiddenMarks(value.firstChild.nodeValue);
        if (!hidden.found) continue;
        value.firstChild.nodeValue = hidden.visible;
        holderOf(value).append(flag('hidden-chars', hidden.flag));
      }
      markScore(card, head, values, elements);
      for (const warning of card.boardScore.warnings) {
        holderOf(elements[warning.field]).classList.add('unmeasured');
        head.append(el('p', 'warning-line', warning.label + ' could not be measured: ' + warning.words));
      }
      const nhs = elements.NhsNumber;
      if (nhs && R.nhsNumberValid(values.NhsNumber) === false) {
        nhs.append(flag('check-digit', 'check digit does not match'));
      }
      const eta = elements.Eta;
      const reading = eta && card.boardAt !== null ? R.eta(values.Eta, card.boardAt) : null;
      if (reading && reading.state === 'due') {
        const when = el('span', 'due');
        const left = el('span', 'countdown', R.countdown(reading.due, now));
        when.append('due about ' + hhmm(reading.due) +
          (reading.latest !== reading.due ? '\u2013' + hhmm(reading.latest) : '') + ' ', left);
        // A line of its own under the kind and ETA, which keep theirs.
        head.querySelector('.alert-id').after(when);
        card.boardDue = reading.due;
        dueTimes.push([left, reading.due]);
      } else if (reading && reading.state === 'unclear') {
        head.querySelector('.alert-id').after(el('span', 'due unclear', R.UNCLEAR_TEXT));
      }
    }

    if (!memory.seen[key]) {
      card.classList.add('is-new');
      const button = el('button', 'new-mark', 'NEW');
      button.type = 'button';
      button.setAttribute('aria-label', 'New alert ' + card.dataset.id + ': mark as seen on this screen');
      head.prepend(button);
    }
  }

  // What the service says of a card's delivery, its times and updates: all
  // that can change while its Id and values stay the same.
  function deliveryText(card) {
    let text = '';
    for (const part of card.querySelectorAll('p.times, p.updates')) text += part.textContent + '\n';
    return text;
  }

  // A card shown whose alert the service now shows otherwise, with the same
  // values (an update stored later names it): the service's card replaces it,
  // with this screen's marks kept.
  function renew(slot, card, node, now) {
    const fresh = document.importNode(node, true);
    fresh.classList.remove('newest');
    fresh.serviceText = deliveryText(fresh);
    decorate(fresh, now);
    card.replaceWith(fresh);
    show(slot, fresh);
    markResends();
    return fresh;
  }

  // Marks each card that may repeat an alert sent in the two hours before it.
  function markResends() {
    if (!R) return;
    const list = Array.from(cards.values());
    const found = R.resendsAmong(list.map((c) => ({ id: c.dataset.id, at: c.boardAt, values: c.boardValues })));
    list.forEach((card, i) => {
      const old = card.querySelector('.resend');
      const text = found[i] ? R.resendText(found[i]) : '';
      if (old && old.textContent === text) return;
      if (old) old.remove();
      if (text) card.querySelector('.marks').append(flag('resend', text));
    });
  }

  // ---- Arriving: who is due next, soonest first, above the cards. ----

  const strip = el('section', 'arriving');
  strip.setAttribute('aria-labelledby', 'arriving-title');
  const stripTitle = el('h2', '', 'Arriving');
  stripTitle.id = 'arriving-title';
  const stripList = el('ol', 'arriving-list');
  const stripNone = el('p', 'arriving-none', 'No alert due in the next 60 minutes or arrived in the last 15.');
  strip.append(stripTitle, stripList, stripNone);

  function scoreWords(score) {
    if (!score) return '';
    if (score.state === 'does-not-apply') return score.reasons.map((r) => r.split(':')[0]).join(', ') + ': no NEWS2';
    // With no sign read a bound of 0 would read like a low score.
    if (score.state === 'incomplete' && score.notRead.length === Object.keys(score.readings).length) return 'NEWS2 not known: no sign read';
    if (score.state === 'incomplete') return 'NEWS2 \u2265 ' + score.total + ', incomplete';
    return 'NEWS2 \u2265 ' + score.total;
  }

  function showArriving(now) {
    if (!R) return;
    const due = [];
    for (const card of cards.values()) {
      if (card.boardDue !== undefined && card.isConnected) due.push({ id: card.dataset.id, due: card.boardDue, card });
    }
    const items = R.arriving(due, now).map(({ card }) => {
      const v = card.boardValues;
      const score = card.boardScore;
      const item = el('li', 'arriving-item' + (score && score.band ? ' band-' + score.band : '') +
        (score && score.trigger ? ' trigger' : '') + (score ? ' ' + score.state : ''));
      // Rows the service could not read share an Id; only the first has a link.
      const link = el(card.id ? 'a' : 'span');
      if (card.id) link.href = '#' + card.id;
      link.append(el('span', 'arriving-when', hhmm(card.boardDue) + ' ' + R.countdown(card.boardDue, now)),
        ' ', el('span', 'arriving-kind', v.MedicalOrTrauma ? R.hiddenMarks(v.MedicalOrTrauma).visible : 'kind not given'),
        ' ', el('span', 'arriving-who', [v.Age ? R.hiddenMarks(v.Age).visible : 'age not given',
          v.Sex ? R.hiddenMarks(v.Sex).visible : 'sex not given'].join(', ')),
        ' ', el('span', 'arriving-score', scoreWords(score)),
        ' ', el('span', 'arriving-id', 'alert ' + card.dataset.id));
      item.append(link);
      return item;
    });
    const words = items.map((i) => i.textContent).join('\n');
    if (stripList.dataset.words === words) return;
    stripList.dataset.words = words;
    stripList.replaceChildren(...items);
    stripNone.hidden = items.length > 0;
  }

  function markNewest() {
    const first = main.querySelector('article.alert');
    for (const card of main.querySelectorAll('article.alert.newest')) {
      if (card !== first) card.classList.remove('newest');
    }
    if (first) first.classList.add('newest');
  }

  main.addEventListener('click', (event) => {
    const card = event.target.closest('article.alert');
    if (card) markSeen(card);
  });

  // ---- Sound: off until someone on this screen switches it on. ----

  // The setting is kept by this screen. A browser lets a page make sound only
  // after someone has touched it, so after a reload the sound waits for the
  // first touch or key, and the button says so.
  const SOUND = 'quillmarsh.board.sound';
  let audio = null;
  let soundWanted = false;
  try {
    soundWanted = localStorage.getItem(SOUND) === 'on';
  } catch (e) { /* storage refused: off, as before */ }
  const sound = el('button', 'sound');
  sound.type = 'button';

  function showSound() {
    const waiting = soundWanted && (!audio || audio.state !== 'running');
    sound.setAttribute('aria-pressed', soundWanted ? 'true' : 'false');
    sound.textContent = 'Sound for new alerts: ' + (soundWanted ? 'on' : 'off') +
      (waiting ? ' (starts at the first touch or key on this screen)' : '');
  }

  function startAudio() {
    if (!soundWanted) return;
    if (!audio) {
      const Context = window.AudioContext || window.webkitAudioContext;
      if (Context) {
        audio = new Context();
        audio.addEventListener('statechange', showSound);
      }
    }
    if (audio && audio.state === 'suspended') audio.resume().catch(() => {});
  }

  function keepSound() {
    try {
      localStorage.setItem(SOUND, soundWanted ? 'on' : 'off');
    } catch (e) { /* storage refused: the setting lasts as long as the page */ }
  }

  sound.addEventListener('click', () => {
    soundWanted = !soundWanted;
    keepSound();
    if (soundWanted) {
      startAudio();
      beep(0);
    } else if (audio) {
      audio.close();
      audio = null;
    }
    showSound();
  });
  for (const name of ['pointerdown', 'keydown']) {
    document.addEventListener(name, () => {
      if (soundWanted && (!audio || audio.state !== 'running')) {
        startAudio();
        showSound();
      }
    }, true);
  }
  startAudio();
  showSound();

  // A short two-tone beep, generated here: nothing is fetched.
  function beep(delay) {
    if (!audio || audio.state !== 'running') return;
    const start = audio.currentTime + delay;
    for (const [offset, pitch] of [[0, 880], [0.18, 660]]) {
      const tone = audio.createOscillator();
      const gain = audio.createGain();
      tone.frequency.value = pitch;
      gain.gain.setValueAtTime(0.0001, start + offset);
      gain.gain.exponentialRampToValueAtTime(0.3, start + offset + 0.02);
      gain.gain.exponentialRampToValueAtTime(0.0001, start + offset + 0.15);
      tone.connect(gain).connect(audio.destination);
      tone.start(start + offset);
      tone.stop(start + offset + 0.16);
    }
  }

  // ---- Staying current. ----

  const note = document.getElementById('board-note');
  const notices = document.getElementById('board-notices');
  const stale = el('div', 'notice stale');
  stale.id = 'board-stale';
  stale.setAttribute('role', 'alert');
  stale.hidden = true;
  notices.after(stale);
  // Said by the script once the page's own notice of missing times has gone
  // with an update, for as long as the answers say so.
  const timesNote = el('p', 'notice receipts-missing');
  timesNote.id = 'board-times-missing';
  timesNote.setAttribute('role', 'status');
  timesNote.append(el('strong', '', 'Times are missing.'), ' When the alerts were sent and stored cannot be read ' +
    'at the moment. The due time of an alert shown without its times counts from when this screen first saw it.');
  timesNote.hidden = true;
  stale.after(timesNote);

  function showTimesMissing() {
    timesNote.hidden = !receiptsMissing || Boolean(notices.querySelector('.receipts-missing'));
  }

  const storageNote = el('p', 'storage-note',
    'New marks and first sightings are kept by this screen only, in its browser storage; they are not seen by the crew.');

  const loadedAt = Date.now();
  let lastGood = main.dataset.board === 'complete' ? loadedAt : null;

  function showUpdated() {
    note.textContent = 'Newest first. Updates itself every 15 seconds' +
      (lastGood ? '; last updated at ' + hhmm(lastGood) + '.' : '.');
  }

  function showStale(reason) {
    const since = lastGood
      ? 'since ' + hhmm(lastGood)
      : 'since this page was opened at ' + hhmm(loadedAt);
    stale.replaceChildren(
      el('strong', '', 'This board may be out of date ' + since + '.'),
      ' ' + reason + ' The alerts shown are those read until then; newer ones may be missing.');
    stale.dataset.since = String(lastGood || loadedAt);
    stale.hidden = false;
  }

  function clearStale() {
    stale.hidden = true;
    stale.replaceChildren();
    delete stale.dataset.since;
  }

  const ANCHORS = window.CSS && CSS.supports('overflow-anchor', 'auto');

  // Brings the page up to an answer, given as its cards in order, each a
  // slot and, for a card not shown yet, its parsed node. New cards go where the
  // answer has them; cards already shown stay as they are (what is open, where
  // one has read to). Null when a card is neither shown nor given.
  function apply(entries, complete, now) {
    if (entries.some((e) => !e.node && !cards.has(e.slot))) return null;
    const answered = new Set();
    const added = [];
    let gone = false;
    // Keep what is in view where it is when cards go in above it; at the
    // very top, new cards simply show there. Browsers with scroll anchoring
    // do this themselves, also when off-screen cards change size later.
    let anchor = null;
    let anchorTop = 0;
    if (window.scrollY > 0 && !ANCHORS) {
      for (const child of main.children) {
        const box = child.getBoundingClientRect();
        if (box.bottom > 0) {
          anchor = child;
          anchorTop = box.top;
          break;
        }
      }
    }

    // An Id that comes back with other values (the table was made anew) is
    // another alert: it gets a card of its own, and a whole answer drops the old one.
    let after = null;  // the card the next one (in the answer's order) goes before
    for (let i = entries.length - 1; i >= 0; i--) {
      const slot = entries[i].slot;
      answered.add(slot);
      let card = cards.get(slot);
      if (!card) {
        card = document.importNode(entries[i].node, true);
        card.classList.remove('newest');
        main.insertBefore(card, after);
        card.serviceText = deliveryText(card);
        decorate(card, now);
        show(slot, card);
        added.push(card);
      } else if (entries[i].node && !receiptsMissing && deliveryText(entries[i].node) !== card.serviceText) {
        // Not while the times cannot be read: the card keeps those it showed.
        card = renew(slot, card, entries[i].node, now);
      }
      after = card;
    }
    if (complete) {
      // A whole answer is the table: anything it lacks is no longer stored.
      for (const slot of Array.from(cards.keys())) {
        if (!answered.has(slot)) {
          drop(slot);
          gone = true;
        }
      }
      forgetGone();
    }
    // A card added, or one gone that another was marked as a resend of.
    if (added.length || gone) markResends();
    if (cards.size > 0) {
      const empty = main.querySelector('.no-alerts');
      if (empty) empty.remove();
    }
    markNewest();
    if (anchor && anchor.isConnected) {
      window.scrollBy(0, anchor.getBoundingClientRect().top - anchorTop);
    }
    return added;
  }

  let timer = null;
  let busy = false;

  function schedule(delay) {
    clearTimeout(timer);
    timer = setTimeout(refresh, delay !== undefined ? delay : document.hidden ? REFRESH_HIDDEN : REFRESH);
  }

  // The last answer read, and what it said: most answers are the same page
  // again, and a large one takes a long time to parse.
  let lastText = null;
  let lastState = null;

  // Text key -> slot, for every card of the answers applied. With it an
  // answer needs parsing only for the cards whose text the board has not seen,
  // and a read can stop at the cards it holds unchanged. Null until an answer
  // has been parsed whole and its text agreed with the parse card for card,
  // and again whenever they disagree.
  let known = null;
  let keyOfSlot = new Map();  // the other way round

  // A whole answer's keys replace those kept; a part's replace those of its cards.
  function remember(found, entries, whole) {
    if (whole || !known) {
      known = new Map();
      keyOfSlot = new Map();
    }
    found.forEach((c, i) => {
      const slot = entries[i].slot;
      const old = keyOfSlot.get(slot);
      if (old !== undefined && old !== c.text) known.delete(old);
      known.set(c.text, slot);
      keyOfSlot.set(slot, c.text);
    });
  }

  // A read may stop once this many cards in a row are held unchanged. An
  // alert committed after one with a higher Id (two submissions at once, or
  // two database nodes) stands below it, but within the alerts committed
  // meanwhile: far fewer than this. About 60 KB of answer.
  const KEEP_READING = 100;
  // Below where a read stopped it cannot see a row removed, or changed by
  // another client: a whole read at least this often does.
  const WHOLE_READ_EVERY = 5 * MINUTE;
  let lastWhole = null;  // when the last whole answer of a whole table was applied
  // A poll that may stop early asks the service for the top of the page
  // alone (Range: bytes=0-...), so that no more than this crosses the network
  // however long the board is: a page the service ends at a card boundary of
  // its own cannot be cut sooner once the buffers between hold it. At about
  // 600 bytes a card it holds several times KEEP_READING cards.
  const FIRST_BYTES = 256 * 1024;

  function ask(part, signal) {
    const options = { cache: 'no-store', signal };
    if (part) options.headers = { Range: 'bytes=0-' + (FIRST_BYTES - 1) };
    return options;
  }

  // The whole answer parsed: always right, slow for a large board.
  function applyParsed(text, found, now, whole) {
    const doc = new DOMParser().parseFromString(text, 'text/html');
    const state = stateOf(doc);
    if (!state) return { state: null, added: [] };
    const nodes = Array.from(doc.querySelectorAll('main > article.alert[data-id]'));
    const entries = slots(nodes.map(baseOf)).map((slot, i) => ({ slot, node: nodes[i] }));
    const added = apply(entries, whole && state.board === 'complete', now);
    // The text keys are trusted only when the text and the parse agree card for card.
    if (whole && found && found.length === nodes.length && found.every((c, i) => c.id === nodes[i].dataset.id)) {
      remember(found, entries, true);
    } else {
      known = null;
    }
    return { state, added };
  }

  // Only the cards not seen before parsed, with the page's head for its state.
  // A part of an answer adds and renews cards but removes none.
  function applyKnown(text, scanned, now, whole) {
    const { found } = scanned;
    const head = new DOMParser().parseFromString(
      text.slice(0, found.length ? found[0].start : scanned.end), 'text/html');
    const board = head.querySelector('main[data-board]');
    if (!board) return null;
    receiptsMissing = receiptsUnread(head);
    const state = { board: board.dataset.board, newest: found.length ? found[0].id : null };
    const fresh = found.filter((c) => !known.has(c.text));
    const nodes = fresh.length === 0 ? [] : Array.from(new DOMParser().parseFromString(
      '<!DOCTYPE html><body>' + fresh.map((c) => text.slice(c.start, c.end)).join(''), 'text/html')
      .querySelectorAll('body > article.alert[data-id]'));
    if (nodes.length !== fresh.length || !nodes.every((n, i) => n.dataset.id === fresh[i].id)) return null;
    const nodeOf = new Map(fresh.map((c, i) => [c.text, nodes[i]]));
    const bases = found.map((c) => {
      const node = nodeOf.get(c.text);
      return node ? baseOf(node) : known.get(c.text).replace(/:\d+$/, '');
    });
    const entries = slots(bases).map((slot, i) => ({ slot, node: nodeOf.get(found[i].text) || null }));
    const added = apply(entries, whole && state.board === 'complete', now);
    if (added === null) return null;
    remember(found, entries, whole);
    return { state, added };
  }

  // Whether a page says that the receipts, and so the alerts' times, could not be read.
  function receiptsUnread(doc) {
    return Boolean(doc.querySelector('main[data-receipts="unavailable"]'));
  }

  // What an answer says about itself: its state and the newest alert in it.
  function stateOf(doc) {
    const board = doc.querySelector('main[data-board]');
    if (!board) return null;
    receiptsMissing = receiptsUnread(doc);
    const newest = doc.querySelector('main > article.alert[data-id]');
    return { board: board.dataset.board, newest: newest ? newest.dataset.id : null };
  }

  async function refresh() {
    if (busy) return;
    busy = true;
    const started = performance.now();
    let received = null;
    let reason = null;
    let added = [];
    let whole = true;
    let read = 0;
    const abort = new AbortController();
    const giveUp = setTimeout(() => abort.abort(), GIVE_UP);
    try {
      // Most polls read only the top of the answer, down to the cards this
      // screen holds unchanged; now and then, and after any answer that was
      // not a whole board, the whole answer.
      const partly = known !== null && lastState !== null && lastState.board === 'complete' && !receiptsMissing &&
        lastWhole !== null && Date.now() - lastWhole < WHOLE_READ_EVERY;
      let text = null;
      let cut = false;
      try {
        let answer = await fetch('/er', ask(partly, abort.signal));
        let stop = partly ? stopper(known, KEEP_READING) : null;
        if (partly && answer.status === 206) {
          // The top of the page, never a whole board. When the cards this
          // screen holds unchanged are not within it, the whole page is read;
          // a part that ended short of what it says it holds was cut short.
          const range = /^bytes 0-(\d+)\/\*$/.exec(answer.headers.get('Content-Range') || '');
          const top = await readText(answer, stop);
          read = top.text.length;
          if (!top.whole) {
            text = top.text;
            whole = false;
          } else if (!range || top.bytes !== Number(range[1]) + 1) {
            cut = true;
          } else {
            answer = await fetch('/er', ask(false, abort.signal));
            stop = null;
          }
        }
        // A part that held what the poll needs is used as a read that stopped early is.
        if (!cut && text === null) {
          if (answer.status !== 200) {
            reason = 'The service answered with status ' + answer.status + '.';
          } else {
            ({ text, whole } = await readText(answer, stop));
            read += text.length;
            // An answer that ended before the page did was cut short: none of it is used.
            cut = whole && !/<\/html>\s*$/.test(text);
          }
        }
      } catch (e) {
        reason = abort.signal.aborted ? 'The service gave no answer within 30 seconds.'
          : 'The service could not be reached, or its answer broke off.';
      }
      const now = Date.now();
      let state = null;
      if (cut) {
        reason = 'The service\'s answer was cut short.';
        text = null;
      } else if (text !== null && whole && text === lastText) {
        state = lastState;
      } else if (text !== null) {
        received = performance.now();
        // A part ends where its last whole card does: nothing after it is read.
        const scanned = whole ? scan(text) : scanTo(text, text.length);
        const result = (known && scanned && applyKnown(text, scanned, now, whole)) ||
          applyParsed(text, scanned && scanned.found, now, whole);
        state = result.state;
        added = result.added || [];
        added.filter((card) => card.classList.contains('is-new')).forEach((card, i) => beep(i * 0.5));
        if (added.length) showArriving(now);
        lastText = state && whole ? text : null;
        lastState = state;
        if (state && whole && state.board === 'complete') lastWhole = now;
      }
      if (text !== null && !state) {
        reason = 'The service\'s answer was not a board.';
      } else if (state && state.board === 'complete') {
        lastGood = now;
        notices.replaceChildren();
      } else if (state && state.board === 'unavailable') {
        reason = 'The alerts cannot be read at the moment.';
      } else if (state) {
        reason = 'Reading the alerts failed part-way' +
          (state.newest ? '; the newest alert it could read is alert ' + state.newest + '.' : '.');
      }
      tick(now);
    } catch (e) {
      // Whatever went wrong here, the board must say it may be stale and go on asking.
      reason = 'The board could not show the latest answer (' + e + ').';
    } finally {
      clearTimeout(giveUp);
      if (reason) showStale(reason);
      else clearStale();
      showTimesMissing();
      showUpdated();
      // For the render benchmark: a whole update, and its parsing and applying
      // alone; how many characters were read, and whether the answer was whole.
      const detail = { added: added.length, whole, read };
      performance.measure('board-update', { start: started, detail });
      if (received !== null) performance.measure('board-apply', { start: received, detail });
      busy = false;
      schedule();
    }
  }

  function tick(now) {
    let kept = 0;
    for (const [element, due] of dueTimes) {
      if (!element.isConnected) continue;  // its card is gone: forget it
      dueTimes[kept++] = [element, due];
      const text = R.countdown(due, now);
      if (element.textContent !== text) element.textContent = text;
    }
    dueTimes.length = kept;
    showArriving(now);
  }

  // ---- Start. ----

  const now = Date.now();
  const shown = Array.from(main.querySelectorAll('article.alert[data-id]'));
  receiptsMissing = receiptsUnread(document);
  for (const card of shown) {
    card.serviceText = deliveryText(card);
    decorate(card, now);
  }
  slots(shown.map(baseOf)).forEach((slot, i) => show(slot, shown[i]));
  markResends();
  firstVisit = false;
  if (main.dataset.board === 'complete') forgetGone();
  save();

  const tools = el('div', 'board-tools');
  tools.append(sound);
  note.after(tools);
  main.after(storageNote);
  if (R) {
    main.before(strip);
    showArriving(now);
  }
  showUpdated();
  // A reload that could not reach the service, or got no whole board, was given
  // the last whole board this screen kept (styles/sw.js): say so and from when.
  if (window.quillmarshOffline) {
    window.quillmarshOffline.copyTime().then((taken) => {
      if (!taken || performance.getEntriesByName('board-update').length) return;  // already asked afresh
      lastGood = taken;
      showStale('This is the last whole board this screen kept, from ' + window.quillmarshOffline.when(taken) +
        ': on reload the service could not be reached or gave no whole board.');
      showUpdated();
    });
  }

  performance.mark('board-ready');
  setInterval(() => tick(Date.now()), 20 * 1000);
  document.addEventListener('visibilitychange', () => schedule(document.hidden ? undefined : 0));
  schedule();
})();
