// What the typed values of an alert say, read as crews write them: the signs
// with their units and labels, NEWS2 where it applies, the due time from an
// ETA, possible resends, and characters that would make a value look like
// something else. Shared by the board and the form's hints, so both read a
// value the same way. Pure functions: no DOM, no clock, no storage; callers
// pass the time. A mark drawn from these must be right or absent, so anything
// not read with certainty is reported as unread, never guessed.
'use strict';

(function () {
  // The twelve values of an alert, in the order of the table.
  const FIELDS = ['MedicalOrTrauma', 'Age', 'Sex', 'NhsNumber', 'HeartRate', 'RespiratoryRate',
    'OxygenSaturation', 'Gcs', 'BloodPressure', 'Eta', 'Interventions', 'BackgroundInfo'];

  // ---- Characters that hide or reorder text ----

  // Direction controls (embeddings, overrides, isolates, marks) reorder what
  // follows them: "\u202E041" shows as "140".
  const DIRECTION = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/;
  // Those and every other character that shows nothing: controls other than
  // tab and line breaks, zero-width characters, the byte-order mark, soft
  // hyphen, interlinear annotation marks and tag characters.
  const INVISIBLE = /[\u0000-\u0008\u000B\u000C\u000E-\u001F\u007F-\u009F\u00AD\u034F\u061C\u115F\u1160\u17B4\u17B5\u180B-\u180F\u200B-\u200F\u202A-\u202E\u2060-\u206F\u3164\uFE00-\uFE0F\uFEFF\uFFA0\uFFF0-\uFFFB]|\uDB40[\uDC00-\uDC7F]/g;

  function codePointName(ch) {
    return 'U+' + ch.codePointAt(0).toString(16).toUpperCase().padStart(4, '0');
  }

  // A value with every invisible character shown as a visible mark such as
  // "⟨U+202E⟩", so what is shown is what was stored. The flag says why.
  function hiddenMarks(text) {
    const value = String(text === undefined || text === null ? '' : text);
    INVISIBLE.lastIndex = 0;
    if (!INVISIBLE.test(value)) return { found: false, direction: false, visible: value, flag: '' };
    INVISIBLE.lastIndex = 0;
    const visible = value.replace(INVISIBLE, (ch) => '\u27E8' + codePointName(ch) + '\u27E9');
    const direction = DIRECTION.test(value);
    return {
      found: true,
      direction,
      visible,
      flag: direction ? 'contains hidden direction characters' : 'contains hidden characters',
    };
  }

  function hasHidden(text) {
    INVISIBLE.lastIndex = 0;
    return INVISIBLE.test(text);
  }

  // ---- The signs as typed ----

  // The five signs the form carries that NEWS2 scores, in the chart's order,
  // with the names the board's card uses for them.
  const SIGNS = ['RespiratoryRate', 'OxygenSaturation', 'BloodPressure', 'HeartRate', 'Gcs'];
  const LABELS = { RespiratoryRate: 'RR', OxygenSaturation: 'SpO2', BloodPressure: 'BP', HeartRate: 'HR', Gcs: 'GCS' };

  // Texts saying a sign was tried and could not be measured: a warning in
  // the crew's own words, never a missing value.
  const UNMEASURABLE = /\b(?:un-?recordable|not\s+recordable|unable|absent|impalpable|not\s+palpable|non-?palpable|unobtainable|not\s+obtainable|un-?readable|un-?measurable|not\s+measurable|undetectable|not\s+detectable|no\s+(?:pulse|output|trace|reading|waveform)|can(?:no|['\u2019])t|could\s*n(?:o|['\u2019])t|failed)\b/i;

  // Approximate values: "~140", "approx 100", "c. 140".
  const APPROX_WORDS = new Set(['~', '\u2248', 'approx', 'approx.', 'approximately', 'c.', 'ca.', 'circa', 'about',
    'around', 'roughly', 'est.', 'estimated']);

  // Words that may stand beside the number of each sign without changing it.
  const ALLOWED = {
    HeartRate: new Set(['hr', 'pulse', 'pr', 'heart', 'rate', 'bpm', 'b/min', 'beats', 'per', 'min', 'minute', '/min',
      'regular', 'reg', 'irregular', 'irreg', 'irregularly', 'weak', 'thready', 'bounding', 'strong', 'radial',
      'carotid', 'brachial', 'femoral', 'sinus', 'af', 'tachy', 'brady', 'tachycardic', 'bradycardic']),
    RespiratoryRate: new Set(['rr', 'resp', 'resps', 'respiratory', 'respirations', 'rate', 'breaths', 'per', 'min',
      'minute', '/min', 'bpm', 'b/min', 'shallow', 'laboured', 'labored', 'regular', 'irregular']),
    OxygenSaturation: new Set(['spo2', 'sp02', 'sao2', 'sats', 'sat', 'saturation', 'saturations', '%']),
    BloodPressure: new Set(['bp', 'nibp', 'mmhg', 'systolic', 'sys', 'palp', 'palpated', 'palpation', 'by', 'manual',
      'auto']),
  };

  // Values above these are taken as typing slips: not read, and the form says "check".
  const HIGHEST = { HeartRate: 300, RespiratoryRate: 80, OxygenSaturation: 100, BloodPressure: 300 };

  // Oxygen as the SpO2 text states it: on air, or supplemental oxygen.
  const ON_AIR = /\b(?:on\s+)?(?:room\s+air|air|ra)\b/gi;
  const ON_OXYGEN = [
    // "on 2L", "15 L NRB", "4 lpm via nasal cannula"
    /\b(?:on\s+)?\d+(?:\.\d+)?\s*(?:l|lpm|litres?|liters?)\b(?:\s*\/\s*min\b)?(?:\s+(?:of\s+)?(?:o2|oxygen)\b)?(?:\s+(?:via\s+)?(?:nrb|non[-\s]?rebreather|nc|nasal\s+cannulae?|mask|venturi|hudson)\b)?/gi,
    // "on 28%", "28% venturi"
    /\bon\s+\d+\s*%(?:\s*(?:o2|oxygen|venturi|fio2)\b)?/gi,
    /\b\d+\s*%\s*(?:o2|oxygen|venturi|fio2)\b/gi,
    /\b(?:on\s+)?(?:o2|oxygen|nrb|non[-\s]?rebreather|nasal\s+cannulae?|nc|venturi|hudson|mask|cpap|niv|bvm|hfno|high[-\s]?flow)\b/gi,
  ];
  // Said before the oxygen is looked for, so "O2 sats 88" is not taken as oxygen given.
  const SATS_LABEL = /\b(?:o2|oxygen)\s+(?:sats?|saturations?)\b/gi;

  // Splits a value into words, numbers and signs; null when anything is left
  // that is none of these (other scripts' digits, stray symbols).
  const TOKEN = /\s*(?:(\d+(?:[.,]\d+)?\s*\/\s*\d+(?:[.,]\d+)?)|(\d+(?:[.,]\d+)?)|(\/[a-z]+)|([a-z][a-z0-9]*\/[a-z]+|[a-z][a-z0-9]*\.?)|(~|\u2248|%|:|=|,|;|\(|\)|-(?=\s)))\s*/giy;

  function tokens(text) {
    const found = [];
    TOKEN.lastIndex = 0;
    let at = 0;
    while (at < text.length) {
      TOKEN.lastIndex = at;
      const m = TOKEN.exec(text);
      if (!m || m[0].length === 0) return null;
      at = TOKEN.lastIndex;
      if (m[1]) found.push({ pair: m[1].replace(/\s+/g, '') });
      else if (m[2]) found.push({ number: m[2] });
      else if (m[3] || m[4]) found.push({ word: (m[3] || m[4]).toLowerCase() });
      else found.push({ sign: m[5] });
    }
    return found;
  }

  // "130 bpm", "HR 130", "~140", "irregular ~140": the one number among
  // words that may stand beside it. Null for anything else.
  function oneNumber(field, text) {
    const list = tokens(text);
    if (!list) return null;
    let number = null;
    let pair = null;
    let approx = false;
    for (const t of list) {
      if (t.number !== undefined || t.pair !== undefined) {
        if (number !== null || pair !== null) return null;  // two numbers: which one?
        if (t.number !== undefined) number = t.number;
        else pair = t.pair;
      } else if (t.sign !== undefined) {
        if (t.sign === '~' || t.sign === '\u2248') approx = true;
        else if (t.sign === '%' && field !== 'OxygenSaturation') return null;
      } else if (APPROX_WORDS.has(t.word)) {
        approx = true;
      } else if (!ALLOWED[field].has(t.word) && !ALLOWED[field].has(t.word.replace(/\.$/, ''))) {
        return null;
      }
    }
    if (number === null && pair === null) return null;
    return { number, pair, approx };
  }

  const WHOLE = /^\d+$/;

  // Common to every reading: what was typed, shown as typed.
  function reading(kind, typed, more) {
    return Object.assign({ kind, typed }, more || {});
  }

  function readPlainSign(field, typed) {
    const t = typed.trim();
    let oxygen = null;
    let rest = t;
    if (field === 'OxygenSaturation') {
      rest = rest.replace(SATS_LABEL, ' sats ');
      let air = false;
      let o2 = false;
      for (const pattern of ON_OXYGEN) {
        rest = rest.replace(pattern, () => {
          o2 = true;
          return ' ';
        });
      }
      rest = rest.replace(ON_AIR, () => {
        air = true;
        return ' ';
      });
      if (air && o2) return reading('unread', typed, { why: 'both air and oxygen' });
      oxygen = o2 ? true : air ? false : null;
    }
    const found = oneNumber(field, rest);
    if (!found) return reading('unread', typed);
    let value;
    let diastolic = null;
    if (field === 'BloodPressure') {
      const parts = (found.pair || found.number).split('/');
      if (!parts.every((p) => WHOLE.test(p))) return reading('unread', typed);
      value = Number(parts[0]);
      if (parts.length === 2) {
        diastolic = Number(parts[1]);
        // Written the wrong way round, or another kind of number.
        if (diastolic >= value) return reading('unread', typed);
      }
    } else {
      if (found.pair || !WHOLE.test(found.number)) return reading('unread', typed);
      value = Number(found.number);
    }
    if (value > HIGHEST[field]) return reading('unread', typed, { above: HIGHEST[field] });
    const more = { value, approx: found.approx };
    if (field === 'BloodPressure') more.diastolic = diastolic;
    if (field === 'OxygenSaturation') more.oxygen = oxygen;
    return reading('value', typed, more);
  }

  // Consciousness: a GCS ("14", "14/15", "GCS 14", "E4V5M6", "E4 V5 M6") or
  // AVPU ("A", "Alert", "V", "P", "U"), or "new confusion".
  const AVPU = {
    a: 'A', alert: 'A', v: 'V', voice: 'V', 'responds to voice': 'V', p: 'P', pain: 'P', 'responds to pain': 'P',
    u: 'U', unresponsive: 'U', 'new confusion': 'C', 'newly confused': 'C', 'new onset confusion': 'C',
    'new-onset confusion': 'C',
  };
  const EVM = /^e\s*(\d+|[a-z]+)\s*[,;]?\s*v\s*(\d+|[a-z]+)\s*[,;]?\s*m\s*(\d+|[a-z]+)(?:\s*(?:=|,)?\s*(?:gcs\s*)?(\d{1,2})(?:\s*\/\s*15)?)?$/i;

  function readGcs(typed) {
    let t = typed.trim().replace(/\s+/g, ' ');
    let approx = false;
    t = t.replace(/^(?:~|\u2248|approx\.?|approximately|c\.|about)\s*/i, () => {
      approx = true;
      return '';
    });
    t = t.replace(/^gcs\s*(?::|=|of)?\s*/i, '');
    const word = AVPU[t.toLowerCase().replace(/\.$/, '')];
    if (word) return reading('value', typed, { avpu: word, gcs: null, approx });
    let m = /^(\d{1,2})(?:\s*\/\s*15)?$/.exec(t);
    if (m) {
      const gcs = Number(m[1]);
      if (gcs < 3 || gcs > 15) return reading('unread', typed, { range: true });
      return reading('value', typed, { gcs, avpu: gcs === 15 ? 'A' : 'C', approx });
    }
    m = EVM.exec(t);
    if (m) {
      const parts = [m[1], m[2], m[3]];
      // "VT" (intubated), "C" (eyes closed by swelling): a part that is not a number cannot be summed.
      if (!parts.every((p) => /^\d+$/.test(p))) return reading('unread', typed, { why: 'a part is not a number' });
      const [e, v, mo] = parts.map(Number);
      if (e < 1 || e > 4 || v < 1 || v > 5 || mo < 1 || mo > 6) return reading('unread', typed, { range: true });
      const gcs = e + v + mo;
      if (m[4] !== undefined && Number(m[4]) !== gcs) return reading('unread', typed, { why: 'total does not add up' });
      return reading('value', typed, { gcs, avpu: gcs === 15 ? 'A' : 'C', approx, parts: [e, v, mo] });
    }
    return reading('unread', typed);
  }

  // One sign as typed: kind "value" (with its value and whether it is
  // approximate), "unmeasurable" (the crew says it could not be measured),
  // "hidden" (it holds characters that change how it shows), "unread"
  // (shown as typed, not scored) or "empty".
  function readSign(field, typed) {
    const text = String(typed === undefined || typed === null ? '' : typed);
    if (text.trim() === '' && !hasHidden(text)) return reading('empty', text);
    if (hasHidden(text)) return reading('hidden', text, { marks: hiddenMarks(text) });
    if (UNMEASURABLE.test(text)) return reading('unmeasurable', text, { words: text.trim().replace(/\s+/g, ' ') });
    if (field === 'Gcs') return readGcs(text);
    if (ALLOWED[field]) return readPlainSign(field, text);
    return reading('unread', text);
  }

  // ---- NEWS2 (Royal College of Physicians, 2017), SpO2 scale 1 ----

  // [highest value, score] for each sign, in rising order.
  const BANDS = {
    RespiratoryRate: [[8, 3], [11, 1], [20, 0], [24, 2], [Infinity, 3]],
    OxygenSaturation: [[91, 3], [93, 2], [95, 1], [Infinity, 0]],
    BloodPressure: [[90, 3], [100, 2], [110, 1], [219, 0], [Infinity, 3]],
    HeartRate: [[40, 3], [50, 1], [90, 0], [110, 1], [130, 2], [Infinity, 3]],
  };
  const OXYGEN_SCORE = 2;

  // The band score of one reading, or null when it is not a reading.
  function scoreOf(field, r) {
    if (!r || r.kind !== 'value') return null;
    if (field === 'Gcs') return r.avpu === 'A' ? 0 : 3;
    for (const [highest, score] of BANDS[field]) if (r.value <= highest) return score;
    return null;
  }

  // The band score of one sign as typed, or null.
  function bandScore(field, typed) {
    if (!BANDS[field] && field !== 'Gcs') return null;
    return scoreOf(field, readSign(field, typed));
  }

  // ---- Age and pregnancy: where NEWS2 does not apply ----

  const CHILD_WORDS = /^(?:neonate|neonatal|newborn|new-born|new\s+born|baby|infant|toddler|child|paediatric|pediatric|kid)$/i;
  const ADULT_WORDS = /^(?:adult|elderly|older\s+adult)$/i;

  // The age as typed: years (or null), and whether it is below 16 (true,
  // false, or null when it cannot be told).
  function readAge(typed) {
    const text = String(typed === undefined || typed === null ? '' : typed);
    const none = { years: null, child: null, approx: false };
    if (text.trim() === '' || hasHidden(text)) return none;
    let t = text.trim().toLowerCase().replace(/\s+/g, ' ');
    let approx = false;
    t = t.replace(/^(?:~|\u2248|approx\.?|approximately|c\.|ca\.|circa|about|around|roughly|est\.?|estimated)\s*/, () => {
      approx = true;
      return '';
    });
    t = t.replace(/^age\s*:?\s*/, '').replace(/\.$/, '');
    if (CHILD_WORDS.test(t)) return { years: null, child: true, approx };
    if (ADULT_WORDS.test(t)) return { years: null, child: false, approx };
    let m = /^(\d{1,3})\s*(?:y|yr|yrs|years?|yo|y\/o|y\.o|years?\s+old|yrs?\s+old)?$/.exec(t);
    if (m) {
      const years = Number(m[1]);
      if (years > 125) return none;
      // An estimate close to 16 does not tell which side of it the patient is.
      if (approx && years >= 14 && years < 18) return { years, child: null, approx };
      return { years, child: years < 16, approx };
    }
    // "6/12" months, "3/52" weeks, "2/7" days.
    m = /^(\d{1,3})\s*\/\s*(12|52|7)$/.exec(t);
    if (m) {
      const per = { 12: 12, 52: 52, 7: 365 }[m[2]];
      const years = Number(m[1]) / per;
      return { years, child: years < 16, approx };
    }
    // Not a bare "m": "67M" may be 67 years and male, or 67 months.
    m = /^(\d{1,3})\s*(?:months?|mths?|mos|m\/o)(?:\s+old)?$/.exec(t);
    if (m) return { years: Number(m[1]) / 12, child: Number(m[1]) < 192, approx };
    m = /^(\d{1,3})\s*(?:weeks?|wks?|w|days?|d|hours?|hrs?|h)(?:\s+old)?$/.exec(t);
    if (m) return { years: 0, child: true, approx };
    // "2y 3m", "2 years 6 months"
    m = /^(\d{1,3})\s*(?:y|yrs?|years?)\s*,?\s*(\d{1,2})\s*(?:m|mths?|months?)$/.exec(t);
    if (m) return { years: Number(m[1]), child: Number(m[1]) < 16, approx };
    // "70s", "in her 70s"
    m = /^(?:in\s+(?:(?:his|her|their)\s+)?(?:early\s+|mid\s+|late\s+)?)?(\d)0'?s$/.exec(t);
    if (m && Number(m[1]) >= 2) return { years: Number(m[1]) * 10, child: false, approx: true };
    return none;
  }

  // A mention of pregnancy in any value, unless it says there is none.
  const PREGNANT = /\bpregnan(?:t|cy)\b|\bgestation(?:al)?\b|\b(?:primi|multi)?gravida?\b|\bG\d+\s*P\d+\b|\bantenatal\b|\bectopic\b|\b(?:pre-?)?eclampsia\b|\bweeks?'?\s+preg/i;
  const NOT_PREGNANT = /\b(?:not|non|no|denies|never)[-\s]+(?:(?:currently|known|possibly|been)\s+)?pregnan(?:t|cy)\b|\bpregnancy\s+test\s+(?:neg(?:ative)?|-ve)\b|\bneg(?:ative)?\s+pregnancy\s+test\b/gi;
  // "34/40": weeks of forty. Not in a sign's value, where it may be a pressure.
  const WEEKS_OF_FORTY = /(?:^|[^\d/])([4-9]|[1-3]\d|4[0-2])(?:\+\d)?\s*\/\s*40(?![\d/])/;
  const NO_WEEKS_FIELDS = new Set(['HeartRate', 'RespiratoryRate', 'OxygenSaturation', 'Gcs', 'BloodPressure']);

  function pregnancyMentioned(values) {
    // All values at once, a line each: a board reads this for every card.
    const all = FIELDS.map((f) => String(values[f] || '')).join('\n');
    if (PREGNANT.test(all.replace(NOT_PREGNANT, ' '))) return true;
    return WEEKS_OF_FORTY.test(FIELDS.filter((f) => !NO_WEEKS_FIELDS.has(f)).map((f) => String(values[f] || '')).join('\n'));
  }

  // Why NEWS2 does not apply to this patient; empty when it may.
  function doesNotApply(values) {
    const reasons = [];
    if (readAge(values.Age).child === true) reasons.push('child: NEWS2 does not apply');
    if (pregnancyMentioned(values)) reasons.push('pregnant: use the obstetric chart');
    return reasons;
  }

  // ---- The score of an alert ----

  const SCALE_NOTE = 'SpO2 scored on scale 1: whether scale 2 applies cannot be told from the form';

  // NEWS2 from an alert's values, as far as it can be told. state is
  // "does-not-apply" (reasons say why), "score" (all five signs read; total
  // and band) or "incomplete" (total of the signs read, and which were not).
  // text is the line to show, in words; a trigger is any sign scoring 3.
  function news2(values) {
    const readings = {};
    const scores = {};
    const warnings = [];
    const hidden = [];
    const notRead = [];
    const approx = [];
    const triggers = [];
    for (const field of SIGNS) {
      const r = readSign(field, values[field]);
      readings[field] = r;
      if (r.kind === 'unmeasurable') warnings.push({ field, label: LABELS[field], words: r.words });
      if (r.kind === 'hidden') hidden.push({ field, label: LABELS[field], marks: r.marks });
    }
    const reasons = doesNotApply(values);
    if (reasons.length) {
      return {
        state: 'does-not-apply', text: reasons.join('; '), reasons, total: null, band: null, bandWords: '',
        trigger: false, triggers, scores, readings, notRead, approx, warnings, hidden, notes: [],
      };
    }
    let total = 0;
    for (const field of SIGNS) {
      const score = scoreOf(field, readings[field]);
      scores[field] = score;
      if (score === null) {
        notRead.push(LABELS[field]);
        continue;
      }
      total += score;
      if (score === 3) triggers.push(LABELS[field]);
      if (readings[field].approx) approx.push(LABELS[field]);
    }
    const sat = readings.OxygenSaturation;
    const oxygen = sat.kind === 'value' ? sat.oxygen : null;
    if (oxygen === true) total += OXYGEN_SCORE;

    // What no score from these values can include, in the order it matters.
    const lacks = ['temperature not sent'];
    if (sat.kind === 'value' && oxygen === null) lacks.push('oxygen not stated with SpO2');
    const notes = [];
    if (approx.length) notes.push('approximate: ' + approx.join(', '));
    if (readAge(values.Age).child === null) notes.push('age not known');

    const complete = notRead.length === 0;
    let text;
    if (complete) {
      text = 'NEWS2 at least ' + total + ': ' + lacks.join(', ');
    } else if (notRead.length === SIGNS.length) {
      text = 'NEWS2 incomplete: no sign read; not read: ' + notRead.join(', ');
    } else {
      text = 'NEWS2 incomplete: ' + total + ' from the signs read; not read: ' + notRead.join(', ');
    }
    if (notes.length) text += '; ' + notes.join('; ');

    // The band the total reaches. When incomplete, only what the signs read
    // already reach is said: the rest can only add to it.
    let band = total >= 7 ? 'high' : total >= 5 ? 'medium' : triggers.length ? 'low-medium' : 'low';
    if (!complete && band === 'low') band = null;
    const bandWords = band === null ? ''
      : (complete || band === 'high' ? '' : 'at least ') + {
        high: 'high', medium: 'medium', 'low-medium': 'low-medium', low: 'low',
      }[band] + (triggers.length ? '; scoring 3: ' + triggers.join(', ') : '');
    return {
      state: complete ? 'score' : 'incomplete', text, reasons, total, band, bandWords, oxygen,
      trigger: triggers.length > 0, triggers, scores, readings, notRead, approx, warnings, hidden,
      notes, lacks, scaleNote: sat.kind === 'value' ? SCALE_NOTE : '',
    };
  }

  // ---- NHS number ----

  // True or false for a ten-digit number (spaces or hyphens between digits
  // allowed) by its Modulus 11 check digit; null for anything else.
  function nhsNumberValid(typed) {
    const text = String(typed === undefined || typed === null ? '' : typed);
    if (!/^\s*\d[\d -]*\d\s*$/.test(text)) return null;
    const digits = text.replace(/[\s-]/g, '');
    if (digits.length !== 10) return null;
    let sum = 0;
    for (let i = 0; i < 9; i++) sum += Number(digits[i]) * (10 - i);
    let check = 11 - (sum % 11);
    if (check === 11) check = 0;
    return check !== 10 && check === Number(digits[9]);
  }

  // ---- ETA ----

  const MINUTE = 60 * 1000;
  const HOUR = 60 * MINUTE;
  // A clock time further from when the alert was sent than this is not
  // counted down: more likely a slip than a plan.
  const AHEAD = 3 * HOUR;
  const PAST = 30 * MINUTE;

  const MINUTE_UNIT = '(?:m|min|mins|minute|minutes)\\.?';
  const HOUR_UNIT = '(?:h|hr|hrs|hour|hours)\\.?';
  const DURATION = new RegExp('^(\\d{1,3})(?:\\s*(?:-|to|\u2013)\\s*(\\d{1,3}))?\\s*(?:' + MINUTE_UNIT + ')?$');
  const HOURS = new RegExp('^(\\d{1,2})\\s*' + HOUR_UNIT + '(?:\\s*(\\d{1,2})\\s*(?:' + MINUTE_UNIT + ')?)?$');
  const CLOCK = /^([01]?\d|2[0-3])\s*[:.]\s*([0-5]\d)\s*(?:hrs?|h)?$/;
  const FOUR_DIGITS = /^([01]\d|2[0-3])([0-5]\d)\s*(?:hrs?|h)?$/;
  const TWELVE_HOUR = /^(0?[1-9]|1[0-2])(?:\s*[:.]\s*([0-5]\d))?\s*([ap])\.?\s*m\.?$/;

  // Clock time h:m on the day of `from`, or the day before or after, within
  // the window around `from`; null when none of the three is.
  function clockNear(h, m, from) {
    for (const shift of [0, 1, -1]) {
      const at = new Date(from);
      at.setDate(at.getDate() + shift);
      at.setHours(h, m, 0, 0);
      const due = at.getTime();
      if (due >= from - PAST && due <= from + AHEAD) return due;
    }
    return null;
  }

  // When an ETA as typed means the patient is due, counted from `from` (when
  // the alert was sent, as near as is known). state: "due" (with due, and for
  // a range the latest), "unclear" (a time outside the plausible window: no
  // countdown, shown as typed), "unread" (not a time) or "empty".
  function eta(typed, from) {
    const text = String(typed === undefined || typed === null ? '' : typed);
    if (text.trim() === '' && !hasHidden(text)) return { state: 'empty' };
    if (hasHidden(text)) return { state: 'unread' };
    let t = text.trim().toLowerCase().replace(/\s+/g, ' ');
    let approx = false;
    t = t.replace(/^eta\s*:?\s*/, '');
    t = t.replace(/^(?:~|\u2248|approx\.?|approximately|c\.|ca\.|about|around|roughly|est\.?)\s*/, () => {
      approx = true;
      return '';
    });
    t = t.replace(/^(?:in|at)\s+/, '').replace(/\s+(?:away|out|time)$/, '');
    if (from === null || from === undefined || !Number.isFinite(from)) return { state: 'unread' };
    let m = FOUR_DIGITS.exec(t) || CLOCK.exec(t);
    if (m) return clockDue(Number(m[1]), Number(m[2]), from, approx);
    m = TWELVE_HOUR.exec(t);
    if (m) {
      const h = (Number(m[1]) % 12) + (m[3] === 'p' ? 12 : 0);
      return clockDue(h, Number(m[2] || 0), from, approx);
    }
    m = DURATION.exec(t);
    if (m) {
      const soonest = Number(m[1]);
      const latest = m[2] === undefined ? soonest : Number(m[2]);
      if (latest < soonest) return { state: 'unread' };
      if (latest * MINUTE > AHEAD) return { state: 'unclear' };
      return {
        state: 'due', kind: 'minutes', due: from + soonest * MINUTE, latest: from + latest * MINUTE,
        approx: approx || latest !== soonest,
      };
    }
    m = HOURS.exec(t);
    if (m) {
      const minutes = Number(m[1]) * 60 + Number(m[2] || 0);
      if (minutes * MINUTE > AHEAD) return { state: 'unclear' };
      return { state: 'due', kind: 'minutes', due: from + minutes * MINUTE, latest: from + minutes * MINUTE, approx };
    }
    return { state: 'unread' };
  }

  function clockDue(h, m, from, approx) {
    const due = clockNear(h, m, from);
    if (due === null) return { state: 'unclear' };
    return { state: 'due', kind: 'clock', due, latest: due, approx };
  }

  const UNCLEAR_TEXT = 'ETA unclear, as typed';

  function countdown(due, now) {
    const minutes = Math.round((due - now) / MINUTE);
    const size = Math.abs(minutes);
    const span = size < 90 ? size + ' min' : Math.floor(size / 60) + ' h ' + (size % 60) + ' min';
    if (minutes > 0) return 'in ' + span;
    if (minutes < 0) return span + ' ago';
    return 'now';
  }

  // Alerts for the "Arriving" list: due in the next hour or arrived in the
  // last quarter of an hour, soonest first (by Id, newest first, when equal).
  // Each entry is { id, due }; those without a due time are left out.
  const ARRIVING_AHEAD = 60 * MINUTE;
  const ARRIVING_PAST = 15 * MINUTE;

  function arriving(entries, now) {
    return entries
      .filter((e) => e.due !== null && e.due !== undefined && e.due <= now + ARRIVING_AHEAD && e.due >= now - ARRIVING_PAST)
      .sort((a, b) => a.due - b.due || Number(b.id) - Number(a.id));
  }

  // ---- Empty alerts and resends ----

  function isEmptyAlert(values) {
    return FIELDS.every((f) => String(values[f] || '').trim() === '' && !hasHidden(String(values[f] || '')));
  }

  function nhsDigits(typed) {
    const digits = String(typed || '').replace(/[\s-]/g, '');
    return /^\d{10}$/.test(digits) ? digits : null;
  }

  const RESEND_WINDOW = 2 * HOUR;
  const LIKE_WINDOW = 30 * MINUTE;

  // What two alerts must share to be taken for one patient sent twice; null
  // for an empty alert, which is never a resend nor resent.
  function resendKeys(values) {
    if (isEmptyAlert(values)) return null;
    const like = ['MedicalOrTrauma', 'Age', 'Sex'].map((f) => String(values[f] || '').trim().replace(/\s+/g, ' ').toLowerCase());
    return {
      nhs: nhsDigits(values.NhsNumber),
      like: like.every(Boolean) ? like.join('\u0000') : null,
      all: FIELDS.map((f) => String(values[f] || '')).join('\u0000'),
    };
  }

  // In the order their reason is given when one earlier alert meets several.
  const RESEND_RULES = [
    ['all', RESEND_WINDOW, 'same values'],
    ['nhs', RESEND_WINDOW, 'same NHS number'],
    ['like', LIKE_WINDOW, 'same kind, age and sex'],
  ];

  // For each of a list of alerts { id, at, values } (`at`: when it was sent,
  // as near as is known; alerts without it are left out), the alert sent
  // before it that it may repeat, or null: the same NHS number within 2
  // hours, the same kind, age and sex within 30 minutes, or all twelve
  // values the same within 2 hours; never two different NHS numbers. The
  // nearest earlier such alert is named, as { id, why, minutes }.
  function resendsAmong(entries) {
    const keys = entries.map((e) => (typeof e.at === 'number' && Number.isFinite(e.at) ? resendKeys(e.values) : null));
    const found = entries.map(() => null);
    const id = (i) => Number(entries[i].id);
    for (const [name, window, why] of RESEND_RULES) {
      // Alerts that share this key, in Id order: only they can repeat each other.
      const groups = new Map();
      keys.forEach((k, i) => {
        if (!k || !k[name]) return;
        if (!groups.has(k[name])) groups.set(k[name], []);
        groups.get(k[name]).push(i);
      });
      for (const members of groups.values()) {
        members.sort((x, y) => id(x) - id(y));
        for (let m = 1; m < members.length; m++) {
          const i = members[m];
          for (let n = m - 1; n >= 0; n--) {
            const j = members[n];
            const apart = Math.abs(entries[i].at - entries[j].at);
            if (id(j) >= id(i) || apart > window) continue;
            if (keys[i].nhs && keys[j].nhs && keys[i].nhs !== keys[j].nhs) continue;  // two patients
            if (!found[i] || id(j) > Number(found[i].id)) {
              found[i] = { id: entries[j].id, why, minutes: Math.round(apart / MINUTE) };
            }
            break;
          }
        }
      }
    }
    return found;
  }

  // The same for one alert against others.
  function resendOf(alert, others) {
    return resendsAmong([alert].concat(others.filter((o) => o !== alert)))[0];
  }

  function resendText(found) {
    if (!found) return '';
    return 'possible resend of alert ' + found.id + ' (' + found.why + ', ' +
      (found.minutes === 0 ? 'within a minute' : found.minutes + ' min apart') + ')';
  }

  const EMPTY_TEXT = 'Empty alert: nothing was filled in';

  // ---- Hints on the form ----

  // A quiet word beside a field while typing, from the same reading the
  // board makes; empty when there is nothing to check.
  function hint(field, typed) {
    const text = String(typed || '');
    if (text.trim() === '') return '';
    const r = readSign(field, text);
    if (r.kind === 'hidden') return 'check: ' + r.marks.flag;
    if (r.kind === 'unmeasurable') return '';
    if (field === 'Gcs') return r.range ? 'check: GCS is 3 to 15' : '';
    if (field === 'BloodPressure') {
      if (r.above) return 'check: above ' + r.above;
      return r.kind === 'value' ? '' : 'check: systolic/diastolic, e.g. 120/80';
    }
    if (r.above) return 'check: above ' + r.above;
    return '';
  }

  globalThis.readings = Object.freeze({
    FIELDS, SIGNS, LABELS, hiddenMarks, readSign, bandScore, readAge, pregnancyMentioned, doesNotApply, news2,
    nhsNumberValid, eta, countdown, arriving, isEmptyAlert, resendOf, resendsAmong, resendText, hint,
    UNCLEAR_TEXT, EMPTY_TEXT,
  });
})();
