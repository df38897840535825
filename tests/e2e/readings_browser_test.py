#!/usr/bin/python3
"""The readings of typed values that the board and the form share
(styles/readings.js), as tables of cases run in the page in headless
Chromium: notation to reading, readings to NEWS2 and its band, age and
pregnancy to "does not apply", ETA and time of day to a due time or
"unclear", resend pairs, hidden characters, and the form's hints."""
import unittest

from browser_support import BASE, browser, run

# Loads the script into a page that does not carry it yet.
LOAD = """const done = arguments[arguments.length - 1];
    if (window.readings) { done(true); return; }
    const s = document.createElement('script');
    s.src = '/styles/readings.js';
    s.onload = () => done(true);
    s.onerror = () => done(false);
    document.head.append(s);"""

# Runs one function of the script over a list of argument lists.
EACH = "return arguments[1].map(a => readings[arguments[0]](...a))"


def subset(got, want):
    """The part of a reading that a case names, so each case says only what it is about."""
    return {k: got.get(k) for k in want}


class ReadingsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.driver = browser(1280)
        cls.driver.get(BASE + "/er")
        assert cls.driver.execute_async_script(LOAD), "readings.js did not load"

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()

    def each(self, function, args):
        return self.driver.execute_script(EACH, function, args)

    def at(self, *clock):
        """A time of day on a fixed date, in the page's own time zone, as ms."""
        return self.driver.execute_script("return new Date(...arguments).getTime()", *clock)

    def test_notations_as_crews_write_them(self):
        cases = [
            # Units and labels.
            ("HeartRate", "130", {"kind": "value", "value": 130, "approx": False}),
            ("HeartRate", "130 bpm", {"kind": "value", "value": 130}),
            ("HeartRate", "130bpm", {"kind": "value", "value": 130}),
            ("HeartRate", "HR 130", {"kind": "value", "value": 130}),
            ("HeartRate", "HR: 130", {"kind": "value", "value": 130}),
            ("HeartRate", "pulse 130 /min", {"kind": "value", "value": 130}),
            ("HeartRate", "130 irregular", {"kind": "value", "value": 130}),
            ("RespiratoryRate", "28/min", {"kind": "value", "value": 28}),
            ("RespiratoryRate", "RR 28", {"kind": "value", "value": 28}),
            ("RespiratoryRate", "28 per min", {"kind": "value", "value": 28}),
            ("OxygenSaturation", "88%", {"kind": "value", "value": 88, "oxygen": None}),
            ("OxygenSaturation", "SpO2 88", {"kind": "value", "value": 88, "oxygen": None}),
            ("OxygenSaturation", "sats 88 %", {"kind": "value", "value": 88}),
            ("OxygenSaturation", "O2 sats 88", {"kind": "value", "value": 88, "oxygen": None}),
            ("BloodPressure", "86/50 mmHg", {"kind": "value", "value": 86, "diastolic": 50}),
            ("BloodPressure", "BP 120 / 80", {"kind": "value", "value": 120, "diastolic": 80}),
            ("BloodPressure", "90 palp", {"kind": "value", "value": 90, "diastolic": None}),
            # Oxygen, as the SpO2 text says it.
            ("OxygenSaturation", "85% on air", {"kind": "value", "value": 85, "oxygen": False}),
            ("OxygenSaturation", "98% RA", {"kind": "value", "value": 98, "oxygen": False}),
            ("OxygenSaturation", "94% on 2L", {"kind": "value", "value": 94, "oxygen": True}),
            ("OxygenSaturation", "94 on O2", {"kind": "value", "value": 94, "oxygen": True}),
            ("OxygenSaturation", "92% 15L NRB", {"kind": "value", "value": 92, "oxygen": True}),
            ("OxygenSaturation", "92% NRB", {"kind": "value", "value": 92, "oxygen": True}),
            ("OxygenSaturation", "90% on 28% venturi", {"kind": "value", "value": 90, "oxygen": True}),
            ("OxygenSaturation", "88% on air, 94% on 2L", {"kind": "unread"}),
            # Consciousness.
            ("Gcs", "15", {"kind": "value", "gcs": 15, "avpu": "A"}),
            ("Gcs", "14/15", {"kind": "value", "gcs": 14, "avpu": "C"}),
            ("Gcs", "GCS 14", {"kind": "value", "gcs": 14}),
            ("Gcs", "E4V5M6", {"kind": "value", "gcs": 15, "avpu": "A"}),
            ("Gcs", "E4 V5 M6", {"kind": "value", "gcs": 15}),
            ("Gcs", "E2 V2 M4", {"kind": "value", "gcs": 8, "avpu": "C"}),
            ("Gcs", "E3 V4 M6 = 13", {"kind": "value", "gcs": 13}),
            ("Gcs", "E3 V4 M6 = 14", {"kind": "unread"}),
            ("Gcs", "E4 VT M6", {"kind": "unread"}),
            ("Gcs", "E5V5M6", {"kind": "unread"}),
            ("Gcs", "A", {"kind": "value", "avpu": "A"}),
            ("Gcs", "Alert", {"kind": "value", "avpu": "A"}),
            ("Gcs", "V", {"kind": "value", "avpu": "V"}),
            ("Gcs", "P", {"kind": "value", "avpu": "P"}),
            ("Gcs", "U", {"kind": "value", "avpu": "U"}),
            ("Gcs", "new confusion", {"kind": "value", "avpu": "C"}),
            ("Gcs", "confused", {"kind": "unread"}),
            ("Gcs", "2", {"kind": "unread"}),
            ("Gcs", "16", {"kind": "unread"}),
            # Approximate values are read, and said to be approximate.
            ("HeartRate", "~140", {"kind": "value", "value": 140, "approx": True}),
            ("HeartRate", "irregular ~140", {"kind": "value", "value": 140, "approx": True}),
            ("HeartRate", "approx 100", {"kind": "value", "value": 100, "approx": True}),
            ("HeartRate", "c. 140", {"kind": "value", "value": 140, "approx": True}),
            ("RespiratoryRate", "about 30", {"kind": "value", "value": 30, "approx": True}),
            # Signs that could not be measured: a warning in the crew's words.
            ("BloodPressure", "unrecordable, radial absent",
             {"kind": "unmeasurable", "words": "unrecordable, radial absent"}),
            ("HeartRate", "radial absent", {"kind": "unmeasurable", "words": "radial absent"}),
            ("OxygenSaturation", "unable to get a trace", {"kind": "unmeasurable", "words": "unable to get a trace"}),
            ("BloodPressure", "can't get one", {"kind": "unmeasurable"}),
            # Anything else is shown as typed and not read.
            ("HeartRate", "fast, irregular", {"kind": "unread", "typed": "fast, irregular"}),
            ("HeartRate", "130-140", {"kind": "unread"}),
            ("HeartRate", "12.5", {"kind": "unread"}),
            ("HeartRate", "130 at rest", {"kind": "unread"}),
            ("HeartRate", "130%", {"kind": "unread"}),
            ("HeartRate", "1000", {"kind": "unread"}),
            ("RespiratoryRate", "\u0661\u0662", {"kind": "unread"}),
            ("BloodPressure", "188/", {"kind": "unread"}),
            ("BloodPressure", "120-80", {"kind": "unread"}),
            ("BloodPressure", "80/120", {"kind": "unread"}),
            ("BloodPressure", "not recorded", {"kind": "unread"}),
            ("OxygenSaturation", "101", {"kind": "unread"}),
            ("HeartRate", "", {"kind": "empty"}),
            ("HeartRate", "   ", {"kind": "empty"}),
            # A value holding direction controls is never read as the number it shows.
            ("HeartRate", "\u202e041", {"kind": "hidden"}),
            ("HeartRate", "1\u200b40", {"kind": "hidden"}),
        ]
        got = self.each("readSign", [[f, t] for f, t, _ in cases])
        for (field, typed, want), reading in zip(cases, got):
            with self.subTest(field=field, typed=typed):
                self.assertEqual(subset(reading, want), want)
                self.assertEqual(reading["typed"], typed)

    def test_each_band_edge_scores_as_the_2017_chart(self):
        cases = [
            ("RespiratoryRate", "0", 3), ("RespiratoryRate", "8", 3), ("RespiratoryRate", "9", 1),
            ("RespiratoryRate", "11", 1), ("RespiratoryRate", "12", 0), ("RespiratoryRate", "20", 0),
            ("RespiratoryRate", "21", 2), ("RespiratoryRate", "24", 2), ("RespiratoryRate", "25", 3),
            ("RespiratoryRate", "80", 3), ("RespiratoryRate", "81", None),
            # Scale 1: scale 2 (for hypercapnic respiratory failure) cannot be told from the form.
            ("OxygenSaturation", "91", 3), ("OxygenSaturation", "92", 2), ("OxygenSaturation", "93", 2),
            ("OxygenSaturation", "94", 1), ("OxygenSaturation", "95", 1), ("OxygenSaturation", "96", 0),
            ("OxygenSaturation", "100", 0),
            ("BloodPressure", "90/60", 3), ("BloodPressure", "91/60", 2), ("BloodPressure", "100", 2),
            ("BloodPressure", "101/70", 1), ("BloodPressure", "110 / 70", 1), ("BloodPressure", "111/70", 0),
            ("BloodPressure", "219/110", 0), ("BloodPressure", "220/110", 3), ("BloodPressure", "300/120", 3),
            ("BloodPressure", "301/120", None),
            ("HeartRate", "0", 3), ("HeartRate", "40", 3), ("HeartRate", "41", 1), ("HeartRate", "50", 1),
            ("HeartRate", "51", 0), ("HeartRate", "90", 0), ("HeartRate", "91", 1), ("HeartRate", "110", 1),
            ("HeartRate", "111", 2), ("HeartRate", "130", 2), ("HeartRate", "131", 3), ("HeartRate", "300", 3),
            ("HeartRate", "301", None),
            ("Gcs", "15", 0), ("Gcs", "14", 3), ("Gcs", "3", 3), ("Gcs", "Alert", 0), ("Gcs", "V", 3),
            ("Gcs", "new confusion", 3),
            ("MedicalOrTrauma", "130", None),
        ]
        got = self.each("bandScore", [[f, t] for f, t, _ in cases])
        for (field, typed, score), g in zip(cases, got):
            with self.subTest(field=field, typed=typed):
                self.assertEqual(g, score)

    def test_readings_give_the_score_its_band_and_what_it_lacks(self):
        adult = {"Age": "58"}
        cases = [
            # All five signs read: a total, which says it lacks the temperature.
            (dict(adult, RespiratoryRate="24", OxygenSaturation="93% on air", BloodPressure="105/70",
                  HeartRate="115", Gcs="15"),
             {"state": "score", "total": 7, "band": "high", "trigger": False,
              "text": "NEWS2 at least 7: temperature not sent"}),
            # The notations of a department's day: 3 + 3 + 3 + 2 + 3.
            (dict(adult, HeartRate="130 bpm", RespiratoryRate="28/min", OxygenSaturation="88%", Gcs="14/15",
                  BloodPressure="86/50 mmHg"),
             {"state": "score", "total": 14, "band": "high",
              "text": "NEWS2 at least 14: temperature not sent, oxygen not stated with SpO2"}),
            # Oxygen given adds 2.
            (dict(adult, RespiratoryRate="16", OxygenSaturation="97% on 2L", BloodPressure="130/80",
                  HeartRate="80", Gcs="15"),
             {"state": "score", "total": 2, "band": "low", "oxygen": True, "trigger": False,
              "text": "NEWS2 at least 2: temperature not sent"}),
            (dict(adult, RespiratoryRate="16", OxygenSaturation="97%", BloodPressure="130/80", HeartRate="80",
                  Gcs="A"),
             {"state": "score", "total": 0, "band": "low",
              "text": "NEWS2 at least 0: temperature not sent, oxygen not stated with SpO2"}),
            # 5 and 6 are medium; a single 3 below that is low-medium and a trigger.
            (dict(adult, RespiratoryRate="22", OxygenSaturation="95% on air", BloodPressure="108/70",
                  HeartRate="95", Gcs="15"),
             {"state": "score", "total": 5, "band": "medium", "trigger": False}),
            (dict(adult, RespiratoryRate="16", OxygenSaturation="97% on air", BloodPressure="130/80",
                  HeartRate="80", Gcs="V"),
             {"state": "score", "total": 3, "band": "low-medium", "trigger": True, "triggers": ["GCS"]}),
            # The peri-arrest patient: four signs at 3, the pressure unrecordable.
            (dict(HeartRate="irregular ~140", OxygenSaturation="85% on air", Gcs="E2 V2 M4",
                  BloodPressure="unrecordable, radial absent", RespiratoryRate="30"),
             {"state": "incomplete", "total": 12, "band": "high", "trigger": True,
              "triggers": ["RR", "SpO2", "HR", "GCS"], "notRead": ["BP"], "approx": ["HR"],
              "warnings": [{"field": "BloodPressure", "label": "BP", "words": "unrecordable, radial absent"}],
              "text": "NEWS2 incomplete: 12 from the signs read; not read: BP; approximate: HR; age not known"}),
            # Incomplete is never a low score: no band until the signs read reach one.
            (dict(adult, RespiratoryRate="18", HeartRate="88", Gcs="15", OxygenSaturation="", BloodPressure="high"),
             {"state": "incomplete", "total": 0, "band": None, "trigger": False, "notRead": ["SpO2", "BP"],
              "text": "NEWS2 incomplete: 0 from the signs read; not read: SpO2, BP"}),
            (dict(adult, RespiratoryRate="24", HeartRate="125", BloodPressure="105/70", Gcs="15"),
             {"state": "incomplete", "total": 5, "band": "medium", "bandWords": "at least medium",
              "text": "NEWS2 incomplete: 5 from the signs read; not read: SpO2"}),
            (dict(adult),
             {"state": "incomplete", "total": 0, "band": None,
              "text": "NEWS2 incomplete: no sign read; not read: RR, SpO2, BP, HR, GCS"}),
            # An age that cannot be read: the score, saying so.
            (dict(Age="unknown", RespiratoryRate="16", OxygenSaturation="97% on air", BloodPressure="130/80",
                  HeartRate="80", Gcs="15"),
             {"state": "score", "total": 0, "text": "NEWS2 at least 0: temperature not sent; age not known"}),
            # A value with hidden characters is not read, and is named.
            (dict(adult, HeartRate="\u202e041", RespiratoryRate="16", OxygenSaturation="97% on air",
                  BloodPressure="130/80", Gcs="15"),
             {"state": "incomplete", "notRead": ["HR"]}),
        ]
        got = self.each("news2", [[v] for v, _ in cases])
        for (values, want), score in zip(cases, got):
            with self.subTest(values=values):
                self.assertEqual(subset(score, want), want)
        self.assertIn("scale 2", got[0]["scaleNote"])
        self.assertEqual(got[-1]["hidden"][0]["label"], "HR")
        self.assertEqual(got[-1]["hidden"][0]["marks"]["flag"], "contains hidden direction characters")

    def test_age_and_pregnancy_where_news2_does_not_apply(self):
        signs = {"RespiratoryRate": "40", "OxygenSaturation": "93", "BloodPressure": "142/96", "HeartRate": "160",
                 "Gcs": "15"}
        child = ["child: NEWS2 does not apply"]
        pregnant = ["pregnant: use the obstetric chart"]
        cases = [
            ({"Age": "3"}, child),
            ({"Age": "15"}, child),
            ({"Age": "15 yrs"}, child),
            ({"Age": "6/12"}, child),
            ({"Age": "18 months"}, child),
            ({"Age": "3 weeks"}, child),
            ({"Age": "neonate"}, child),
            ({"Age": "Newborn"}, child),
            ({"Age": "16"}, []),
            ({"Age": "67 years"}, []),
            ({"Age": "in her 70s"}, []),
            ({"Age": "~15"}, []),  # close to 16 either way: the score, with "age not known"
            ({"Age": "67M"}, []),
            ({"Age": "29", "BackgroundInfo": "Pregnant 34/40, headache, visual disturbance, ?pre-eclampsia"},
             pregnant),
            ({"Age": "31", "BackgroundInfo": "34/40, PV bleed"}, pregnant),
            ({"Age": "31", "Interventions": "left lateral tilt, 28 weeks' gestation"}, pregnant),
            ({"Age": "31", "MedicalOrTrauma": "Medical", "Interventions": "PREGNANT"}, pregnant),
            ({"Age": "31", "BackgroundInfo": "G2P1, abdominal pain"}, pregnant),
            ({"Age": "24", "BackgroundInfo": "?ectopic, LIF pain"}, pregnant),
            ({"Age": "15", "BackgroundInfo": "pregnant"}, child + pregnant),
            ({"Age": "31", "BackgroundInfo": "not pregnant, LMP 2 weeks ago"}, []),
            ({"Age": "31", "BackgroundInfo": "pregnancy test negative"}, []),
            # A pressure is not a gestation.
            ({"Age": "31", "BloodPressure": "34/40"}, []),
            ({"Age": "31", "BackgroundInfo": "BP 140/40 earlier"}, []),
        ]
        got = self.each("news2", [[dict(signs, **v)] for v, _ in cases])
        for (values, reasons), score in zip(cases, got):
            with self.subTest(values=values):
                self.assertEqual(score["reasons"], reasons)
                if reasons:
                    self.assertEqual(score["state"], "does-not-apply")
                    self.assertEqual(score["text"], "; ".join(reasons))
                    self.assertIsNone(score["total"])
                    self.assertIsNone(score["band"])
                else:
                    self.assertNotEqual(score["state"], "does-not-apply")
                    self.assertIsNotNone(score["total"])
        self.assertIn("age not known", got[[v for v, _ in cases].index({"Age": "~15"})]["text"])
        self.assertIn("age not known", got[[v for v, _ in cases].index({"Age": "67M"})]["text"])
        self.assertNotIn("age not known", got[[v for v, _ in cases].index({"Age": "16"})]["text"])

    def test_eta_and_the_time_of_day_give_a_due_time_or_unclear(self):
        cases = [
            # typed, sent at (hour, minute), due minutes after sending or the state
            ("10", (22, 0), 10), ("10 min", (22, 0), 10), ("10 mins", (22, 0), 10), ("10m", (22, 0), 10),
            ("in 10 minutes", (22, 0), 10), ("~10 min", (22, 0), 10), ("1 hr", (22, 0), 60),
            ("1h 30", (22, 0), 90), ("10-15 min", (22, 0), 10), ("180", (22, 0), 180),
            ("181", (22, 0), "unclear"), ("4 hours", (22, 0), "unclear"),
            ("22:40", (22, 0), 40), ("1545", (15, 0), 45), ("15.45", (15, 0), 45), ("3:45pm", (15, 0), 45),
            ("3pm", (14, 30), 30), ("ETA 22:10", (22, 0), 10),
            # Three hours ahead at most, half an hour past at most.
            ("01:00", (22, 0), 180), ("01:01", (22, 0), "unclear"), ("21:30", (22, 0), -30),
            ("21:29", (22, 0), "unclear"),
            ("09:55", (22, 0), "unclear"), ("0955", (22, 0), "unclear"),
            # Over midnight, both ways.
            ("00:10", (23, 50), 20), ("23:58", (0, 5), -7),
            ("soon", (22, 0), "unread"), ("ten", (22, 0), "unread"), ("24:10", (22, 0), "unread"),
            ("", (22, 0), "empty"), ("\u202e01", (22, 0), "unread"),
        ]
        sent = [self.at(2026, 0, 5, h, m) for _, (h, m), _ in cases]
        got = self.each("eta", [[typed, at] for (typed, _, _), at in zip(cases, sent)])
        for (typed, clock, want), at, result in zip(cases, sent, got):
            with self.subTest(typed=typed, sent=clock):
                if isinstance(want, int):
                    self.assertEqual(result["state"], "due")
                    self.assertEqual((result["due"] - at) / 60000, want)
                else:
                    self.assertEqual(result["state"], want)
                    self.assertIsNone(result.get("due"))
        ranged = got[[c[0] for c in cases].index("10-15 min")]
        self.assertEqual((ranged["latest"] - ranged["due"]) / 60000, 5)
        self.assertTrue(ranged["approx"])
        self.assertEqual(self.driver.execute_script("return readings.UNCLEAR_TEXT"), "ETA unclear, as typed")

        left = self.each("countdown", [[m * 60000, 0] for m in (10, 89, 467, 0, -5, -120)])
        self.assertEqual(left, ["in 10 min", "in 89 min", "in 7 h 47 min", "now", "5 min ago", "2 h 0 min ago"])

    def test_arriving_lists_the_next_hour_and_the_last_quarter_soonest_first(self):
        now = 1000 * 60000
        entries = [{"id": i, "due": None if d is None else now + d * 60000}
                   for i, d in enumerate([61, 60, 5, -15, -16, None, 5, 0, 30])]
        got = self.driver.execute_script("return readings.arriving(arguments[0], arguments[1])", entries, now)
        self.assertEqual([e["id"] for e in got], [3, 7, 6, 2, 8, 1])

    def test_resend_pairs(self):
        minute = 60000
        base = {"MedicalOrTrauma": "Medical", "Age": "66", "Sex": "Male", "NhsNumber": "", "HeartRate": "96",
                "Gcs": "14", "Eta": "9 min", "BackgroundInfo": "Sudden R-sided weakness"}
        other = {"MedicalOrTrauma": "Trauma", "Age": "19", "Sex": "Female", "HeartRate": "124"}
        cases = [
            # earlier alert, later alert, minutes apart, the earlier one named (and why) or None
            (base, base, 5, "same values"),
            (base, dict(base, HeartRate="100", Eta="5 min"), 29, "same kind, age and sex"),
            (base, dict(base, HeartRate="100"), 31, None),
            (base, base, 119, "same values"),
            (base, base, 121, None),
            (dict(base, NhsNumber="943 476 5919"), dict(other, NhsNumber="9434765919"), 100, "same NHS number"),
            (dict(base, NhsNumber="943 476 5919"), dict(other, NhsNumber="943 476 5919"), 121, None),
            (dict(base, NhsNumber="unknown"), dict(other, NhsNumber="unknown"), 1, None),
            # Two NHS numbers are two patients, however alike the rest.
            (dict(base, NhsNumber="943 476 5919"), dict(base, NhsNumber="401 023 2137"), 5, None),
            (dict(base, NhsNumber="943 476 5919"), base, 5, "same kind, age and sex"),
            (base, dict(base, Age="67"), 5, None),
            (base, dict(base, Sex="Female"), 5, None),
            (dict(base, Age=""), dict(base, Age="", HeartRate="100"), 5, None),
            (base, other, 5, None),
            ({}, {}, 0, None),  # two empty alerts are not each other's resend
        ]
        args = []
        for earlier, later, apart, _ in cases:
            first = {"id": 10, "at": 0, "values": earlier}
            args.append([{"id": 12, "at": apart * minute, "values": later}, [first]])
        got = self.each("resendOf", args)
        for (earlier, later, apart, why), found in zip(cases, got):
            with self.subTest(earlier=earlier, later=later, apart=apart):
                if why is None:
                    self.assertIsNone(found)
                else:
                    self.assertEqual((found["id"], found["why"], found["minutes"]), (10, why, apart))

        # Every alert of the last two hours is compared, and the nearest match named:
        # 12 copies 10 with 11 (another patient) in between.
        board = [{"id": 9, "at": 0, "values": base}, {"id": 10, "at": 2 * minute, "values": base},
                 {"id": 11, "at": 3 * minute, "values": other}, {"id": 12, "at": 4 * minute, "values": base}]
        found = self.driver.execute_script("return readings.resendOf(arguments[0][3], arguments[0])", board)
        self.assertEqual(found, {"id": 10, "why": "same values", "minutes": 2})
        self.assertEqual(self.driver.execute_script("return readings.resendText(arguments[0])", found),
                         "possible resend of alert 10 (same values, 2 min apart)")
        # Only earlier alerts: the first of a pair is not called a resend of the second.
        self.assertIsNone(self.driver.execute_script("return readings.resendOf(arguments[0][1], arguments[0])", board[1:]))
        # The whole board at once gives each alert the same answer.
        among = self.driver.execute_script("return readings.resendsAmong(arguments[0])", board)
        self.assertEqual(among, [None, {"id": 9, "why": "same values", "minutes": 2}, None,
                                 {"id": 10, "why": "same values", "minutes": 2}])
        unknown = [dict(board[0], at=None), dict(board[1], at=None)]
        self.assertEqual(self.driver.execute_script("return readings.resendsAmong(arguments[0])", unknown), [None, None])

    def test_an_alert_of_twelve_empty_fields_is_empty(self):
        fields = self.driver.execute_script("return readings.FIELDS")
        self.assertEqual(len(fields), 12)
        cases = [
            ({}, True),
            ({f: "" for f in fields}, True),
            ({f: " " for f in fields}, True),
            ({"Eta": "5"}, False),
            ({"Sex": "Unknown"}, False),
            ({"BackgroundInfo": "\u202e"}, False),
        ]
        got = self.each("isEmptyAlert", [[v] for v, _ in cases])
        self.assertEqual(got, [empty for _, empty in cases])
        self.assertEqual(self.driver.execute_script("return readings.EMPTY_TEXT"), "Empty alert: nothing was filled in")

    def test_hidden_characters_are_shown_as_marks_and_flagged(self):
        cases = [
            ("\u202e041", "\u27e8U+202E\u27e9041", "contains hidden direction characters"),
            ("943 476 5919\u2067", "943 476 5919\u27e8U+2067\u27e9", "contains hidden direction characters"),
            ("abc\u200fdef\u200e", "abc\u27e8U+200F\u27e9def\u27e8U+200E\u27e9", "contains hidden direction characters"),
            ("1\u200b40", "1\u27e8U+200B\u27e940", "contains hidden characters"),
            ("\ufeff130", "\u27e8U+FEFF\u27e9130", "contains hidden characters"),
            ("a\u0007b", "a\u27e8U+0007\u27e9b", "contains hidden characters"),
            ("tag\U000E0041", "tag\u27e8U+E0041\u27e9", "contains hidden characters"),
            ("Fall from ladder <2m>\r\n\u00dcber", "Fall from ladder <2m>\r\n\u00dcber", ""),
            ("\u05e9\u05dc\u05d5\u05dd 120", "\u05e9\u05dc\u05d5\u05dd 120", ""),  # right-to-left letters are text
        ]
        got = self.each("hiddenMarks", [[t] for t, _, _ in cases])
        for (typed, visible, flag), marks in zip(cases, got):
            with self.subTest(typed=typed):
                self.assertEqual((marks["visible"], marks["flag"], marks["found"]), (visible, flag, bool(flag)))
        # The NHS number check reads only digits, so a reversed number is not checked either way.
        self.assertIsNone(self.driver.execute_script("return readings.nhsNumberValid('\u202e9195674349')"))
        self.assertTrue(self.driver.execute_script("return readings.nhsNumberValid('943 476 5919')"))
        self.assertFalse(self.driver.execute_script("return readings.nhsNumberValid('943 476 5918')"))

    def test_the_form_hints_read_a_value_as_the_board_does(self):
        cases = [
            ("HeartRate", "130 bpm", ""), ("HeartRate", "300", ""), ("HeartRate", "301", "check: above 300"),
            ("HeartRate", "350 bpm", "check: above 300"), ("HeartRate", "fast, irregular", ""),
            ("RespiratoryRate", "81", "check: above 80"), ("RespiratoryRate", "28/min", ""),
            ("OxygenSaturation", "98%", ""), ("OxygenSaturation", "101", "check: above 100"),
            ("OxygenSaturation", "94% on 2L", ""),
            ("Gcs", "3", ""), ("Gcs", "2", "check: GCS is 3 to 15"), ("Gcs", "16", "check: GCS is 3 to 15"),
            ("Gcs", "14/15", ""), ("Gcs", "E4 V5 M6", ""), ("Gcs", "E4 VT M6", ""),
            ("BloodPressure", "120 / 80", ""), ("BloodPressure", "86/50 mmHg", ""),
            ("BloodPressure", "120-80", "check: systolic/diastolic, e.g. 120/80"),
            ("BloodPressure", "unrecordable", ""), ("BloodPressure", "", ""),
            ("HeartRate", "\u202e041", "check: contains hidden direction characters"),
        ]
        got = self.each("hint", [[f, t] for f, t, _ in cases])
        for (field, typed, words), g in zip(cases, got):
            with self.subTest(field=field, typed=typed):
                self.assertEqual(g, words)


if __name__ == "__main__":
    run()
