"""One load run against one module build (see scripts/load).

usage: load.py TREE OUT_DIR SECONDS ANALYSERS RATE

Starts the example IOC of TREE with ANALYSERS copies of the module's
database, each fed by the IOC's simulated analyser at RATE readings per
second, and one more fed by a Channel Access client as fast as the IOC takes
readings; a second client monitors every analyser's spectrum and sums. The
run has two phases of SECONDS/2 each: with the stress feeder, then without.
Prints the figures and writes them to OUT_DIR/load.json; exits 1 when a
sweep was lost or the IOC's memory grew.
"""
import glob
import json
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "test", "support"))
import ostrel_test_ports  # noqa: E402

SAMPLE_SECONDS = 0.5
SETUP_SECONDS = 30.0
# Resident memory may move by this much after the first sweep: allocator
# and page-granularity noise, far below what a leak per reading or per
# sweep would add at these rates.
RSS_TOLERANCE_KB = 256


def fail(message):
    print(f"load: {message}", file=sys.stderr)
    sys.exit(1)


def check_hooks(database):
    """The fields load.db adds must be unset in the module's database."""
    text = open(database).read()
    for record, field in (("pressure", "OUT"), ("sweepCount", "FLNK")):
        body = re.search(r'record\(\w+,\s*"\$\(P\)' + record +
                         r'"\)\s*\{(.*?)\n\}', text, re.S)
        if not body:
            fail(f"the module's database has no record $(P){record}")
        if re.search(r"field\(\s*" + field + r"\s*,", body.group(1)):
            fail(f"the module's database sets $(P){record}.{field}, which "
                 "the load run's counters need: revise bench/load.db")


def default_nelm(database):
    """NELM's default in the module's database, which the run loads."""
    found = set(re.findall(r"\$\(NELM=(\d+)\)", open(database).read()))
    if len(found) != 1:
        fail(f"{database}: expected one default NELM, found {sorted(found)}")
    return int(found.pop())


def environment():
    port = ostrel_test_ports.port
    env = dict(os.environ)
    env.update({
        "EPICS_CAS_INTF_ADDR_LIST": "127.0.0.1",
        "EPICS_CA_AUTO_ADDR_LIST": "NO",
        "EPICS_CA_ADDR_LIST": "127.0.0.1",
        "EPICS_CA_SERVER_PORT": str(port("LOAD_CA")),
        "EPICS_CA_REPEATER_PORT": str(port("LOAD_REPEATER")),
        "EPICS_PVAS_INTF_ADDR_LIST": "127.0.0.1",
        "EPICS_PVAS_AUTO_BEACON_ADDR_LIST": "NO",
        "EPICS_PVAS_BEACON_ADDR_LIST": "127.0.0.1",
        "EPICS_PVA_AUTO_ADDR_LIST": "NO",
        "EPICS_PVA_ADDR_LIST": "127.0.0.1",
        "EPICS_PVA_SERVER_PORT": str(port("LOAD_PVA")),
        "EPICS_PVAS_SERVER_PORT": str(port("LOAD_PVA")),
        "EPICS_PVA_BROADCAST_PORT": str(port("LOAD_PVA_SEARCH")),
        "EPICS_PVAS_BROADCAST_PORT": str(port("LOAD_PVA_SEARCH")),
    })
    # A CA client spawns caRepeater from PATH when none runs; the monitor
    # client runs the repeater in-process instead.
    env["PATH"] = os.pathsep.join(
        d for d in env.get("PATH", "").split(os.pathsep)
        if d and not os.path.exists(os.path.join(d, "caRepeater")))
    return env


def record_type(database, record):
    """The type of $(P)record in the module's database (a count is an
    int64in where Base has it, an ai before 3.16)."""
    found = re.search(r'record\((\w+),\s*"\$\(P\)' + record + r'"\)',
                      open(database).read())
    if not found:
        fail(f"the module's database has no record $(P){record}")
    return found.group(1)


def startup_script(tree, prefixes, simulated, rate):
    count = record_type(f"{tree}/db/ostrel.db", "sweepCount")
    lines = [f'dbLoadDatabase "{tree}/dbd/ostrelExample.dbd"',
             "ostrelExample_registerRecordDeviceDriver pdbbase",
             f'epicsEnvSet("STREAM_PROTOCOL_PATH", "{tree}/db")']
    for prefix in prefixes:
        lines.append(f'dbLoadRecords "{tree}/db/ostrel.db", "P={prefix}"')
        lines.append(f'dbLoadRecords "{tree}/bench/load.db", '
                     f'"P={prefix},COUNT={count}"')
    lines.append("iocInit")
    for prefix in simulated:
        lines.append(f'ostrelSimulate "{prefix}", {rate}')
    return "\n".join(lines) + "\n"


class Ioc:
    """The IOC process: its CPU time and resident memory from /proc."""

    def __init__(self, command, log, env, cwd):
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE,
                                        stdout=log, stderr=subprocess.STDOUT,
                                        env=env, cwd=cwd, text=True)
        self.ticks = os.sysconf("SC_CLK_TCK")

    def cpu_seconds(self):
        with open(f"/proc/{self.process.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / self.ticks

    def rss_kb(self):
        with open(f"/proc/{self.process.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        fail("the IOC has no VmRSS")

    def alive(self):
        return self.process.poll() is None

    def stop(self):
        if self.alive():
            try:
                self.process.stdin.write("exit\n")
                self.process.stdin.close()
                self.process.wait(timeout=15)
            except (OSError, subprocess.TimeoutExpired):
                pass
        stop_process(self.process)


def stop_process(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def lines_of(text):
    return [json.loads(line) for line in text.splitlines()
            if line.startswith("{")]


def main():
    tree, out, seconds, count, rate = sys.argv[1:6]
    seconds, count, rate = float(seconds), int(count), float(rate)
    os.makedirs(out, exist_ok=True)
    check_hooks(f"{tree}/db/ostrel.db")
    nelm = default_nelm(f"{tree}/db/ostrel.db")
    client = glob.glob(f"{tree}/bench/O.*/ostrelLoadClient")[0]
    ioc_program = glob.glob(f"{tree}/bin/*/ostrelExample")[0]
    simulated = [f"LOAD:a{index:02d}:" for index in range(1, count + 1)]
    stressed = "LOAD:stress:"
    prefixes = simulated + [stressed]
    env = environment()
    with open(f"{out}/st.cmd", "w") as f:
        f.write(startup_script(tree, prefixes, simulated, rate))

    def run_client(*arguments):
        result = subprocess.run([client, *arguments], env=env, text=True,
                                capture_output=True, timeout=120)
        if result.returncode:
            fail(f"ostrelLoadClient {arguments[0]}: {result.stderr.strip()}")
        return lines_of(result.stdout)

    def counters():
        return {c["prefix"]: c for c in run_client("counters", *prefixes)}

    # Stopped by timeout, still stop what was started.
    signal.signal(signal.SIGTERM, lambda *_: fail("stopped"))
    processes = []
    log = open(f"{out}/ioc.log", "w")
    ioc = Ioc([ioc_program, "st.cmd"], log, env, out)
    try:
        # It waits for the IOC to serve every channel, up to 30 s.
        monitor = subprocess.Popen([client, "monitor", *prefixes], env=env,
                                   stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, text=True)
        processes.append(monitor)
        if not monitor.stdout.readline().startswith('{"connected"'):
            fail(f"the monitor client did not connect; see {out}/ioc.log")

        phase = seconds / 2
        stress = subprocess.Popen([client, "stress", stressed], env=env,
                                  stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        processes.append(stress)

        # After every analyser's first sweep: the reference for memory.
        deadline = time.monotonic() + SETUP_SECONDS
        while min(c["sweepCount"] for c in counters().values()) < 1:
            if time.monotonic() > deadline:
                fail("an analyser did not complete its first sweep")
            time.sleep(0.2)
        time.sleep(1.0)

        samples = []

        def sample_until(end):
            while time.monotonic() < end:
                samples.append((time.monotonic(), ioc.rss_kb()))
                time.sleep(SAMPLE_SECONDS)

        def mark():
            return time.monotonic(), ioc.cpu_seconds(), counters()

        run = {"simulated": simulated, "stressed": stressed, "rate": rate,
               "nelm": nelm,
               "seconds": seconds, "samples": samples}
        run["start"] = mark()
        sample_until(run["start"][0] + phase)
        stress_report = lines_of(stress.communicate(timeout=120)[0])
        if stress.returncode or not stress_report:
            fail("the stress feeder failed")
        run["stress_feeder"] = stress_report[0]
        run["stress_end"] = mark()
        sample_until(run["stress_end"][0] + phase)
        run["end"] = mark()

        run_client("freeze", *prefixes)
        final = counters()
        for _ in range(10):
            time.sleep(0.2)
            again = counters()
            if again == final:
                break
            final = again
        else:
            fail("the counters kept changing after the feed was frozen")
        run["final"] = final
        run["updates"] = {u["prefix"]: u for u in lines_of(
            monitor.communicate(timeout=60)[0])}
    finally:
        for process in processes:
            stop_process(process)
        ioc.stop()
        log.close()
    report(run, out)


def phase_figures(begin, finish, prefixes):
    elapsed = finish[0] - begin[0]
    readings = {p: finish[2][p]["loadReadings"] - begin[2][p]["loadReadings"]
                for p in prefixes}
    total = sum(readings.values())
    cpu = finish[1] - begin[1]
    return {"seconds": elapsed, "readings": total,
            "readings_per_second": total / elapsed,
            "per_analyser": {p: r / elapsed for p, r in readings.items()},
            "cpu_cores": cpu / elapsed,
            "cpu_us_per_reading": 1e6 * cpu / total if total else None}


def report(r, out):
    prefixes = r["simulated"] + [r["stressed"]]
    stressed = phase_figures(r["start"], r["stress_end"], prefixes)
    quiet = phase_figures(r["stress_end"], r["end"], prefixes)
    final, problems = r["final"], []
    for prefix in prefixes:
        c = final[prefix]
        if not (c["loadSweepsFed"] == c["sweepCount"] == c["loadSums"] > 0):
            problems.append(
                f"{prefix} LOST SWEEP: {c['loadSweepsFed']:.0f} fed, "
                f"{c['sweepCount']:.0f} counted, {c['loadSums']:.0f} "
                "with new sums")
    s = r["stress_feeder"]
    if (s["sweeps"] != final[r["stressed"]]["loadSweepsFed"] or
            s["readings"] != final[r["stressed"]]["loadReadings"]):
        problems.append(
            f"{r['stressed']} LOST READING: the feeder sent {s['readings']} "
            f"readings, {s['sweeps']} sweeps; the IOC counted "
            f"{final[r['stressed']]['loadReadings']:.0f}, "
            f"{final[r['stressed']]['loadSweepsFed']:.0f}")
    rss = [kb for _, kb in r["samples"]]
    growth = max(rss) - rss[0]
    if growth > RSS_TOLERANCE_KB:
        problems.append(f"MEMORY GROWTH: {growth} kB after the first sweep "
                        f"({rss[0]} kB to at most {max(rss)} kB)")

    sims = r["simulated"]
    print(f"{len(sims)} simulated analysers at {r['rate']:g} readings/s and "
          f"one stress analyser, NELM {r['nelm']}, {r['seconds']:g} s")
    for name, figures in (("with the stress feeder", stressed),
                          ("simulated analysers only", quiet)):
        per = figures["per_analyser"]
        sim_rates = [per[p] for p in sims]
        cpu = figures["cpu_us_per_reading"]
        print(f"  {name} ({figures['seconds']:.1f} s): "
              f"{figures['readings_per_second']:.0f} readings/s in all; "
              f"simulated {min(sim_rates):.1f} to {max(sim_rates):.1f} "
              f"readings/s each; stress {per[r['stressed']]:.0f} readings/s; "
              f"IOC CPU {figures['cpu_cores']:.2f} cores, "
              f"{cpu:.2f} us per reading")
    sweeps = [final[p]["sweepCount"] for p in sims]
    print(f"  sweeps completed: {min(sweeps):.0f} to {max(sweeps):.0f} per "
          f"simulated analyser, {final[r['stressed']]['sweepCount']:.0f} on "
          f"the stress analyser; every one fed, counted and with new sums: "
          f"{'no' if any('LOST' in p for p in problems) else 'yes'}")
    updates = r["updates"]
    print(f"  monitor updates received per simulated analyser: total "
          f"pressure {min(updates[p]['totalPressure'] for p in sims)} to "
          f"{max(updates[p]['totalPressure'] for p in sims)}, spectrum "
          f"{min(updates[p]['spectrum'] for p in sims)} to "
          f"{max(updates[p]['spectrum'] for p in sims)}")
    print(f"  IOC resident memory after the first sweep: {rss[0]} kB, "
          f"{min(rss)} to {max(rss)} kB over {len(rss)} samples "
          f"(growth {growth} kB, tolerance {RSS_TOLERANCE_KB} kB)")
    with open(f"{out}/load.json", "w") as f:
        json.dump({"stressed": stressed, "quiet": quiet, "final": final,
                   "stress_feeder": s, "monitor_updates": updates,
                   "rss_kb": r["samples"], "problems": problems}, f, indent=1)
    for problem in problems:
        print(f"  {problem}")
    print("  " + ("FAILED" if problems else "passed"))
    sys.exit(1 if problems else 0)


main()
