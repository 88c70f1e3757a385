"""Runs ostrel-sim as a user would and checks what it prints and writes."""
import csv
import os
import re
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

SIM = sys.argv.pop(1)
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
FLOOR = 1e-14
TOTALS = re.compile(r"^sweep (\d+): total pressure (\S+) Torr, "
                    r"masses 45 and up (\S+) Torr$", re.MULTILINE)


def run(*args, stdin=None):
    return subprocess.run([SIM, *args], input=stdin, capture_output=True,
                          text=True, timeout=60)


class DefaultRun(unittest.TestCase):
    def test_three_sweep_totals_match_the_spectrum_written(self):
        with tempfile.TemporaryDirectory() as tmp:
            csv_path = os.path.join(tmp, "spectrum.csv")
            svg_path = os.path.join(tmp, "spectrum.svg")
            result = run("--csv", csv_path, "--svg", svg_path)
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(csv_path, newline="") as f:
                rows = list(csv.reader(f))
            svg = ElementTree.parse(svg_path).getroot()

        self.assertEqual(rows[0], ["mass", "pressure"])
        spectrum = {int(m): float(p) for m, p in rows[1:]}
        self.assertEqual(sorted(spectrum), list(range(101)))
        totals = [(int(n), float(t), float(h))
                  for n, t, h in TOTALS.findall(result.stdout)]
        self.assertEqual([n for n, _, _ in totals], [1, 2, 3])

        # Sweep 1 sums the fresh spectrum: its mass-1 reading over the floor.
        # Every sweep reads the same gas, so later sweeps sum the final one.
        expected = [(spectrum[1] + FLOOR * 99, FLOOR * 56)] + 2 * [(
            sum(spectrum[m] for m in range(1, 101)),
            sum(spectrum[m] for m in range(45, 101)))]
        for (_, total, high), (want_total, want_high) in zip(totals, expected):
            self.assertAlmostEqual(total / want_total, 1.0, delta=1e-3)
            self.assertAlmostEqual(high / want_high, 1.0, delta=1e-3)
        self.assertIn("18 H2O", result.stdout)

        ns = "{http://www.w3.org/2000/svg}"
        bars = [r for r in svg.iter(ns + "rect") if r.get("class") == "bar"]
        self.assertEqual(len(bars), 101)
        texts = [t.text or "" for t in svg.iter(ns + "text")]
        self.assertIn("Total pressure %.3e Torr, masses 45 and up %.3e Torr"
                      % totals[-1][1:], texts)
        self.assertTrue({"1e-8", "1e-12"} <= set(texts))

    def test_trace_shows_the_library_trace(self):
        result = run("--trace", "--sweeps", "1", "--nelm", "20")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("mass=19\tpressure=", result.stdout)


class Replay(unittest.TestCase):
    def test_recorded_readings_give_the_hand_checked_totals(self):
        path = os.path.join(FIXTURES, "readings.txt")
        for source in ("file", "stdin"):
            with self.subTest(source=source):
                if source == "file":
                    result = run("--nelm", "50", "--readings", path)
                else:
                    with open(path) as f:
                        result = run("--nelm", "50", "--readings", "-",
                                     stdin=f.read())
                self.assertEqual(result.returncode, 0, result.stderr)
                # Sweep 1: 1e-9 + 48 floor values; 5 floor values from 45.
                # Sweep 2: 1.5e-9 + 2e-9 + 5e-9 + 3e-9 + 4e-10 + 44 floor
                # values; 4e-10 + 4 floor values from 45.
                self.assertEqual(TOTALS.findall(result.stdout), [
                    ("1", "1.000e-09", "5.000e-14"),
                    ("2", "1.190e-08", "4.000e-10")])

    def test_a_malformed_line_stops_before_anything_is_processed(self):
        path = os.path.join(FIXTURES, "malformed.txt")
        result = run("--readings", path)
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stdout, "")
        self.assertEqual(result.stderr, "ostrel-sim: %s:3: pressure 'abc' is "
                         "not a finite number\n" % path)

    def test_malformed_lines(self):
        cases = {"1 2 3\n": "expected a mass and a pressure, found 3 values",
                 "7\n": "expected a mass and a pressure, found 1 values",
                 "nan 1e-9\n": "mass 'nan' is not a finite number",
                 "1 1e999\n": "pressure '1e999' is not a finite number"}
        for text, message in cases.items():
            with self.subTest(text=text):
                result = run("--readings", "-", stdin="# ok\n1 1e-9\n" + text)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stderr,
                                 "ostrel-sim: <stdin>:3: %s\n" % message)


class Options(unittest.TestCase):
    def test_bad_options_exit_2_with_one_line(self):
        for args in (["--bogus"], ["--nelm"], ["--nelm", "1"],
                     ["--nelm", "abc"], ["--sweeps", "0"], ["--seed", "-1"],
                     ["--readings", "/nonexistent/readings.txt"], ["extra"]):
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, "")
                self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                self.assertTrue(result.stderr.startswith("ostrel-sim: "))

    def test_help(self):
        result = run("--help")
        self.assertEqual(result.returncode, 0)
        self.assertTrue(result.stdout.startswith("Usage: ostrel-sim"))

    def test_library_option(self):
        result = run("--library", "/nonexistent/libOstrel.so")
        self.assertEqual(result.returncode, 1)
        self.assertIn("cannot load the library", result.stderr)


if __name__ == "__main__":
    unittest.main()
