"""Prints the in-IOC benchmark's Markdown tables.

usage: table.py STANDIN_JSON RELEASE_JSON...

STANDIN_JSON is the stand-in benchmark's Google Benchmark output (its sweep
figures go beside the in-IOC ones; a missing file leaves them out); each
RELEASE_JSON is one ostrelBench run.
"""
import json
import os
import platform
import subprocess
import sys

READING_GOAL = 1.05
SWEEP_GOAL = 1.15
SWEEP_GOAL_FROM = 1001


def machine():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as cpuinfo:
        for line in cpuinfo:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    compiler = subprocess.run(["g++", "--version"], capture_output=True,
                              text=True).stdout.splitlines()[0]
    return (f"{model}, {os.cpu_count()} cores, Linux {platform.release()}, "
            f"{compiler}")


def standin_sweeps(path):
    """ns per element of the stand-in's sweep, by NELM."""
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    return {int(run["run_name"].split("/")[1]):
            run["real_time"] / int(run["run_name"].split("/")[1])
            for run in runs if run.get("aggregate_name") == "median"
            and run["run_name"].startswith("sweepPath/")}


def verdict(value, goal):
    return f"≤ {goal}: " + ("met" if value <= goal else "NOT met")


def main():
    standin = standin_sweeps(sys.argv[1])
    releases = []
    for path in sys.argv[2:]:
        with open(path) as f:
            releases.append(json.load(f))

    print(f"Machine: {machine()}. Medians of "
          f"{releases[0]['repetitions']} alternated repetitions.")
    print()
    print("Per reading (not mass 1): mass and pressure put, the pressure's "
          "FLNK processing the sub record")
    print()
    print("| release | NELM | ArrayOut | killAllZeroes | ratio | difference "
          "| ArrayOut alone, beyond killAllZeroes | IOC mutex lock+unlock "
          "| goal |")
    print("|---|---|---|---|---|---|---|---|---|")
    for release in releases:
        figures = {m["path"]: m for m in release["measurements"]}
        m, alone = figures["reading"], figures["subroutine"]
        print(f"| {release['release']} | {m['nelm']} "
              f"| {m['arrayout_ns']:.0f} ns | {m['killallzeroes_ns']:.0f} ns "
              f"| {m['ratio']:.3f} "
              f"| {m['difference_ns']:.0f} ns "
              f"| {alone['difference_ns']:.0f} ns "
              f"| {figures['mutex']['ns']:.0f} ns "
              f"| {verdict(m['ratio'], READING_GOAL)} |")
    print()
    print("Per sweep (a mass-1 reading): what ArrayOut adds to "
          "killAllZeroes, per element")
    print()
    print("| release | NELM | ArrayOut | killAllZeroes | difference "
          "| stand-in sweep | difference / stand-in | goal |")
    print("|---|---|---|---|---|---|---|---|")
    for release in releases:
        for m in release["measurements"]:
            if m["path"] != "sweep":
                continue
            nelm = m["nelm"]
            difference = m["difference_ns"] / nelm
            if nelm in standin:
                ratio = difference / standin[nelm]
                standin_text = f"{standin[nelm]:.3f} ns/element"
                ratio_text = f"{ratio:.2f}"
                goal = (verdict(ratio, SWEEP_GOAL)
                        if nelm >= SWEEP_GOAL_FROM else "none")
            else:
                standin_text = ratio_text = goal = "n/a"
            print(f"| {release['release']} | {nelm} "
                  f"| {m['arrayout_ns']:.0f} ns "
                  f"| {m['killallzeroes_ns']:.0f} ns "
                  f"| {difference:.3f} ns/element "
                  f"| {standin_text} | {ratio_text} | {goal} |")

main()
