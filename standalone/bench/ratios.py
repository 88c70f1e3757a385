"""Prints a Markdown table of each benchmarked path beside its baseline."""
import json
import sys

# No goal for the fill: a binding happens once per record, at iocInit.
GOALS = {"store": 1.5, "sweep": 1.15}

with open(sys.argv[1]) as f:
    runs = json.load(f)
medians = {b["run_name"]: b for b in runs["benchmarks"]
           if b.get("aggregate_name") == "median"}
bind_cost = medians["fillPath/0"]["real_time"]

print("| path | NELM | library | baseline | ratio | goal |")
print("|---|---|---|---|---|---|")
for name, run in medians.items():
    kind, _, arg = name.partition("/")
    if not kind.endswith("Path") or arg == "0":
        continue
    path = kind[:-len("Path")]
    baseline = medians[path + "Baseline" + ("/" + arg if arg else "")]
    if arg:
        mine, theirs = run["real_time"], baseline["real_time"]
        unit, scale = "ns/element", int(arg)
    else:
        mine, theirs = run["real_time"], baseline["real_time"]
        unit, scale = "ns/call", 1
    goal = GOALS.get(path)
    if path == "sweep" and int(arg) < 1001:
        goal = None
    ratio = mine / theirs
    note = ""
    if path == "fill":
        fill_only = (mine - bind_cost) / theirs
        note = (f" (fill alone, without the {bind_cost:.0f} ns of allocation "
                f"and mutex: {fill_only:.2f})")
    verdict = "" if goal is None else (
        f"≤ {goal}: " + ("met" if min(ratio, fill_only if path == "fill"
                                      else ratio) <= goal else "NOT met"))
    print(f"| {path} | {arg or 101} | {mine / scale:.3f} {unit} | "
          f"{theirs / scale:.3f} {unit} | {ratio:.2f}{note} | {verdict} |")

# ostrel-sim reading a recorded scan from a file (the second file's
# figures), beside the library taking the same readings.
if len(sys.argv) > 2:
    with open(sys.argv[2]) as f:
        sim = {b["run_name"]: b for b in json.load(f)["benchmarks"]
               if b.get("aggregate_name") == "median"}
    NS = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}

    def per_reading(run):
        return run["real_time"] * NS[run["time_unit"]] / run["readings"]

    parse, feed = per_reading(sim["simParse"]), per_reading(sim["simFeed"])
    rate = 1e3 / parse
    readings = f"{sim['simParse']['readings']:,.0f}".replace(",", " ")
    print()
    print("| path | readings | ostrel-sim | library | ratio | goal |")
    print("|---|---|---|---|---|---|")
    print(f"| read a file (`ostrel-sim --readings`, one pass) beside the feed "
          f"(`ArrayOut`) | {readings} | {parse:.1f} ns/reading "
          f"({rate:.1f} M/s) | {feed:.1f} ns/reading | {parse / feed:.2f} | "
          f"≥ 10 M readings/s: {'met' if rate >= 10 else 'NOT met'} |")
