"""Runs ostrel-sim as a user would and checks what it prints and writes."""
import csv
import os
import re
import resource
import selectors
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import ostrel_reference as reference  # noqa: E402

SIM = sys.argv.pop(1)
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
READINGS = os.path.join(FIXTURES, "readings.txt")
MALFORMED = os.path.join(FIXTURES, "malformed.txt")
FLOOR = reference.FLOOR_PRESSURE
NELM = 101  # ostrel-sim's default --nelm, the example database's NELM
SVG = "{http://www.w3.org/2000/svg}"
TOTALS = re.compile(r"^sweep (\d+): total pressure (\S+) Torr, "
                    r"masses 45 and up (\S+) Torr$", re.MULTILINE)


def run(*args, stdin=b"", **options):
    """Runs the program; stdin is bytes for a pipe, or an open file."""
    if isinstance(stdin, bytes):
        options["input"] = stdin
    else:
        options["stdin"] = stdin
    options.setdefault("stdout", subprocess.PIPE)
    result = subprocess.run([SIM, *args], stderr=subprocess.PIPE,
                            timeout=60, **options)
    decode = lambda data: (data or b"").decode("utf-8", "backslashreplace")
    return result.returncode, decode(result.stdout), decode(result.stderr)


def sweep_totals(stdout):
    """Each sweep's printed totals, as the exact doubles they stand for."""
    return [(float(total), float(high))
            for _, total, high in TOTALS.findall(stdout)]


def sums(spectrum):
    """The two sweep sums."""
    return (reference.total_pressure(spectrum),
            reference.high_mass_pressure(spectrum))


def expected_totals(readings, nelm):
    """The totals of each mass-1 reading, from a model of the spectrum."""
    spectrum, totals = [FLOOR] * nelm, []
    for mass, pressure in readings:
        index = reference.mass_element(mass, nelm)
        if index is not None:
            spectrum[index] = pressure
            if index == reference.SWEEP_MASS:
                totals.append(sums(spectrum))
    return totals


def read_csv(path):
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    assert rows[0] == ["mass", "pressure"], rows[0]
    return [float(pressure) for _, pressure in rows[1:]]


def svg_parts(path):
    root = ElementTree.parse(path).getroot()
    bars = [r for r in root.iter(SVG + "rect") if r.get("class") == "bar"]
    texts = [t for t in root.iter(SVG + "text")]
    return bars, texts


class DefaultRun(unittest.TestCase):
    def test_totals_equal_the_sums_of_the_spectrum_written(self):
        with tempfile.TemporaryDirectory() as tmp:
            csv_path = os.path.join(tmp, "spectrum.csv")
            svg_path = os.path.join(tmp, "spectrum.svg")
            status, stdout, stderr = run("--csv", csv_path, "--svg", svg_path)
            self.assertEqual(status, 0, stderr)
            spectrum = read_csv(csv_path)
            bars, texts = svg_parts(svg_path)

        self.assertEqual(len(spectrum), NELM)
        # Sweep 1 sums the fresh spectrum: its mass-1 reading over the floor.
        # Every sweep reads the same gas, so later sweeps sum the final one.
        fresh = [FLOOR] * NELM
        fresh[1] = spectrum[1]
        self.assertEqual(sweep_totals(stdout),
                         [sums(fresh)] + 2 * [sums(spectrum)])
        self.assertIn("ostrel-sim: 300 readings, all stored\n", stdout)
        self.assertIn("18 H2O", stdout)

        self.assertEqual(len(bars), 100)  # masses 1 to 100 were read
        labels = [t.text for t in texts]
        self.assertIn("Total pressure %.3e Torr, masses 45 and up %.3e Torr"
                      % sums(spectrum), labels)
        self.assertTrue({"1e-8", "1e-12", "18 H2O"} <= set(labels), labels)

    def test_trace_shows_the_library_trace(self):
        status, stdout, stderr = run("--trace", "--sweeps", "1", "--nelm=20")
        self.assertEqual(status, 0, stderr)
        self.assertIn("mass=19\tpressure=", stdout)


class Replay(unittest.TestCase):
    FIXTURE_READINGS = [(1, 1.0e-9), (2, 2.0e-9), (18, 5.0e-9), (28, 3.0e-9),
                        (0, 9.0e-9), (75, 1.0e-6), (46, 4.0e-10),
                        (1, 1.5e-9)]

    def test_recorded_readings_from_a_file_a_pipe_and_redirected(self):
        want = expected_totals(self.FIXTURE_READINGS, 50)
        for source in ("file", "pipe", "redirected"):
            with self.subTest(source=source), open(READINGS, "rb") as f:
                if source == "file":
                    result = run("--nelm", "50", "--readings", READINGS)
                elif source == "pipe":
                    result = run("--nelm", "50", "--readings", "-",
                                 stdin=f.read())
                else:
                    result = run("--nelm", "50", "--readings", "-", stdin=f)
                status, stdout, stderr = result
                self.assertEqual(status, 0, stderr)
                self.assertEqual(sweep_totals(stdout), want)
                self.assertIn("ostrel-sim: 8 readings: 7 stored, 1 ignored "
                              "(mass 49.5 or more: 1)\n", stdout)

    def test_accepted_forms(self):
        text = (b"\xef\xbb\xbfmass,pressure\r\n"  # byte-order mark, header
                b"# comment only\n\n"
                b"1\t1e-310\n"          # a subnormal double
                b"2 , 3e-9  # note\n"
                b"+3,1e-400\r\n"        # rounds to zero
                b"-1.6 5e-9\n"          # mass -1: ignored
                b"4.49 7E-10")          # no final newline
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "in.txt")
            with open(path, "wb") as f:
                f.write(text)
            csv_path = os.path.join(tmp, "out.csv")
            status, stdout, stderr = run("--readings", path, "--nelm", "5",
                                         "--csv", csv_path)
            self.assertEqual(status, 0, stderr)
            self.assertEqual(read_csv(csv_path),
                             [FLOOR, 1e-310, 3e-9, 0.0, 7e-10])
        self.assertIn("ostrel-sim: 5 readings: 4 stored, 1 ignored "
                      "(mass -1.5 or less: 1)\n", stdout)

    def test_the_csv_written_reads_back_to_the_same_spectrum(self):
        with tempfile.TemporaryDirectory() as tmp:
            first, second = (os.path.join(tmp, n) for n in ("1.csv", "2.csv"))
            status, _, stderr = run("--seed", "7", "--csv", first)
            self.assertEqual(status, 0, stderr)
            status, stdout, stderr = run("--readings", first, "--csv", second)
            self.assertEqual(status, 0, stderr)
            with open(first, "rb") as a, open(second, "rb") as b:
                self.assertEqual(a.read(), b.read())
        self.assertIn("ostrel-sim: %d readings, all stored\n" % NELM, stdout)

    def test_no_readings_says_so_and_draws_no_peaks(self):
        with tempfile.TemporaryDirectory() as tmp:
            svg_path = os.path.join(tmp, "empty.svg")
            status, stdout, stderr = run("--readings", "-", "--svg", svg_path,
                                         stdin=b"# nothing yet\n\n")
            self.assertEqual(status, 0, stderr)
            bars, texts = svg_parts(svg_path)
        self.assertIn("ostrel-sim: no readings in <stdin>\n", stdout)
        self.assertNotIn("Strongest peaks", stdout)
        self.assertEqual(bars, [])
        self.assertIn("No readings", [t.text for t in texts])


class Chart(unittest.TestCase):
    def chart(self, *args, stdin=b""):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "spectrum.svg")
            status, _, stderr = run(*args, "--svg", path, stdin=stdin)
            self.assertEqual(status, 0, stderr)
            size = os.path.getsize(path)
            bars, texts = svg_parts(path)
        decades = [t for t in texts if re.fullmatch(r"1e-?\d+", t.text)]
        return size, bars, decades, [t.text for t in texts]

    def test_a_million_masses_make_a_small_chart(self):
        size, bars, decades, labels = self.chart("--nelm", "1000000",
                                                 "--sweeps", "1")
        self.assertLess(size, 200_000)
        self.assertTrue(100 < len(bars) <= 900, len(bars))
        self.assertLessEqual(len(decades), 10)
        self.assertLessEqual(len([t for t in labels if t.isdigit()]), 13)
        self.assertIn("18 H2O", labels)

    def test_a_tiny_reading_does_not_crowd_the_pressure_axis(self):
        _, bars, decades, _ = self.chart("--readings", "-",
                                         stdin=b"2 1e-300\n18 1e-8\n")
        self.assertEqual(len(bars), 1)  # 1e-300 lies below the axis
        self.assertEqual([d.text for d in decades],
                         ["1e%d" % d for d in range(-16, -7)])


class LiveFeeding(unittest.TestCase):
    def start(self, *args):
        process = subprocess.Popen([SIM, *args], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        self.addCleanup(self.stop, process)
        return process

    def stop(self, process):
        if process.poll() is None:
            process.kill()
        process.wait(timeout=10)
        for stream in (process.stdin, process.stdout, process.stderr):
            try:
                stream.close()
            except BrokenPipeError:
                pass

    def read_until(self, process, ending, seconds=60):
        text, deadline = b"", time.monotonic() + seconds
        with selectors.DefaultSelector() as selector:
            selector.register(process.stdout, selectors.EVENT_READ)
            while not text.endswith(ending):
                left = deadline - time.monotonic()
                self.assertTrue(left > 0 and selector.select(left),
                                "no %r within %d s" % (ending, seconds))
                byte = os.read(process.stdout.fileno(), 1)
                self.assertTrue(byte, "output ended")
                text += byte
        return text.decode()

    def read_line(self, process):
        return self.read_until(process, b"\n")

    def test_each_sweep_is_printed_as_its_reading_arrives(self):
        process = self.start("--readings", "-", "--nelm", "50")
        process.stdin.write(b"18 5e-9\n1 1e-9\n")
        process.stdin.flush()
        self.assertEqual(self.read_line(process), "ostrel-sim: readings from "
                         "<stdin> into a 50-channel spectrum, fed as they "
                         "arrive\n")
        first = self.read_line(process)
        self.assertIsNone(process.poll())  # waiting for more input
        self.assertEqual(sweep_totals(first),
                         expected_totals([(18, 5e-9), (1, 1e-9)], 50))

        process.stdin.write(b"2 2e-9\n1 abc\n3 1e-9\n")
        process.stdin.flush()
        self.assertEqual(process.wait(timeout=20), 2)
        self.assertEqual(process.stderr.read().decode(), "ostrel-sim: "
                         "<stdin>:4: pressure 'abc' is not a number\n")
        self.assertEqual(sweep_totals(process.stdout.read().decode()),
                         expected_totals([(18, 5e-9), (1, 1e-9), (2, 2e-9)],
                                         50)[1:])

    def test_the_largest_scan_runs_in_bounded_memory(self):
        # The trace shows the first reading going through ArrayOut.
        process = self.start("--nelm", "1000000", "--sweeps", "100000",
                             "--trace")
        self.read_until(process, b"mass=1\t")
        with open("/proc/%d/status" % process.pid) as f:
            peak_kb = int(re.search(r"VmHWM:\s+(\d+)", f.read()).group(1))
        self.assertLess(peak_kb, 200_000)


class BadInputAndOutput(unittest.TestCase):
    """Each row: how the program is run, its exit status and its error."""

    def test_table(self):
        long_field = b"x" * 4000
        rows = [
            # Options
            (["--bogus"], {}, 2, "unknown option '--bogus' (see --help)"),
            (["--nelm"], {}, 2, "--nelm needs a value (see --help)"),
            (["--csv", "--trace"], {}, 2, "--csv needs a value (see --help)"),
            (["--nelm", "1"], {}, 2,
             "--nelm needs a whole number from 2 to 1000000, not '1'"),
            (["--sweeps=100001"], {}, 2,
             "--sweeps needs a whole number from 1 to 100000, not '100001'"),
            (["--seed", "-1"], {}, 2, "--seed needs a whole number from 0 to "
             "18446744073709551615, not '-1'"),
            (["--nelm=5", "--nelm", "6"], {}, 2, "--nelm is given twice"),
            (["--trace=1"], {}, 2, "--trace takes no value"),
            (["--csv="], {}, 2, "--csv needs a file name"),
            (["extra"], {}, 2, "unexpected argument 'extra' (see --help)"),
            (["--readings", READINGS, "--sweeps", "2"], {}, 2,
             "--sweeps has no effect with --readings (see --help)"),
            (["--readings", READINGS, "--seed=2"], {}, 2,
             "--seed has no effect with --readings (see --help)"),
            (["--csv", "x", "--svg", "x"], {}, 2,
             "--csv and --svg name the same file"),
            (["--library", "/nonexistent/libOstrel.so"], {}, 1,
             "cannot load the library: /nonexistent/libOstrel.so: cannot open "
             "shared object file: No such file or directory"),
            # Inputs that cannot be read
            (["--readings", "/nonexistent/readings.txt"], {}, 2,
             "cannot read /nonexistent/readings.txt: No such file or "
             "directory"),
            (["--readings", FIXTURES], {}, 2,
             "cannot read %s: Is a directory" % FIXTURES),
            (["--readings", "-"], {"close": 0}, 2,
             "cannot read <stdin>: Bad file descriptor"),
            (["--readings", "/dev/zero"], {}, 2,
             "/dev/zero:1: line longer than 4096 bytes"),
            # Malformed lines in a file: nothing is fed
            ({"file": b"1 1e-9\n1 2 3\n"}, {}, 2,
             "{file}:2: expected a mass and a pressure, found 3 values"),
            ({"file": b"7\n"}, {}, 2,
             "{file}:1: expected a mass and a pressure, found 1 value"),
            ({"file": b"1,,2e-9\n"}, {}, 2,
             "{file}:1: expected a mass and a pressure, found an empty value"),
            ({"file": b"1 2e-9,\n"}, {}, 2,
             "{file}:1: expected a mass and a pressure, found an empty value"),
            ({"file": b"nan 1e-9\n"}, {}, 2,
             "{file}:1: mass 'nan' is not a finite number"),
            ({"file": b"1 1e999\n"}, {}, 2,
             "{file}:1: pressure '1e999' is out of the range of a double"),
            (["--readings", MALFORMED], {}, 2,
             MALFORMED + ":3: pressure 'abc' is not a number"),
            ({"file": b"\x1b[2J\x1b[H 1e-9\n"}, {}, 2,
             "{file}:1: mass '\\x1b[2J\\x1b[H' is not a number"),
            ({"file": b"1 " + long_field + b"\n"}, {}, 2,
             "{file}:1: pressure '%s...' (4000 bytes) is not a number"
             % ("x" * 32)),
            ({"file": b"1 " + b"5" * 10_000_000}, {}, 2,
             "{file}:1: line longer than 4096 bytes"),
            ({"file": b"\xff\xfe1\x00 \x001\x00"}, {}, 2,
             "{file}:1: UTF-16 text (it starts with a UTF-16 byte-order "
             "mark); readings must be ASCII or UTF-8"),
            ({"file": b"1 1e-9\n\xef\xbb\xbf2 1e-9\n"}, {}, 2,
             "{file}:2: mass '\\xef\\xbb\\xbf2' is not a number"),
            ({"file": b"mass,pressure\nmass,pressure\n"}, {}, 2,
             "{file}:2: mass 'mass' is not a number"),
            # Outputs that cannot be written
            (["--csv", "/dev/full"], {}, 1,
             "cannot write /dev/full: No space left on device"),
            (["--svg", "/dev/full"], {}, 1,
             "cannot write /dev/full: No space left on device"),
            ([], {"stdout": "/dev/full"}, 1,
             "cannot write <stdout>: No space left on device"),
            (["--help"], {"stdout": "/dev/full"}, 1,
             "cannot write <stdout>: No space left on device"),
            ([], {"close": 1}, 1, "cannot write <stdout>: Bad file descriptor"),
            (["--csv", "{tmp}/spectrum.csv"], {"file_size": 1024}, 1,
             "cannot write {tmp}/spectrum.csv: File too large"),
            (["--svg", "{tmp}/spectrum.svg"], {"file_size": 12 * 512}, 1,
             "cannot write {tmp}/spectrum.svg: File too large"),
            (["--csv", "/nonexistent/spectrum.csv"], {}, 1,
             "cannot write /nonexistent/spectrum.csv: No such file or "
             "directory"),
        ]
        for args, how, status, message in rows:
            with self.subTest(args=args, how=how), \
                    tempfile.TemporaryDirectory() as tmp:
                self.check_row(tmp, args, how, status, message)

    def check_row(self, tmp, args, how, want_status, message):
        path = os.path.join(tmp, "in.txt")
        if isinstance(args, dict):
            with open(path, "wb") as f:
                f.write(args["file"])
            args = ["--readings", path]
        args = [a.replace("{tmp}", tmp) for a in args]
        message = message.replace("{tmp}", tmp).replace("{file}", path)
        options = {}
        if "stdout" in how:
            options["stdout"] = open(how["stdout"], "wb")
        if "close" in how or "file_size" in how:
            def setup(close=how.get("close"), size=how.get("file_size")):
                if close is not None:
                    os.close(close)
                if size is not None:
                    resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
            options["preexec_fn"] = setup
        try:
            status, stdout, stderr = run(*args, **options)
        finally:
            if "stdout" in how:
                options["stdout"].close()
        self.assertEqual((status, stderr), (want_status,
                                            "ostrel-sim: " + message + "\n"))
        if args[:1] == ["--readings"] and args[1] != "/dev/zero":
            self.assertEqual(stdout, "")


if __name__ == "__main__":
    unittest.main()
