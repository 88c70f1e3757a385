"""Splits a callgrind profile of ostrelBench's counted readings.

usage: callgrind.py PROFILE FUNCTION READINGS [RELEASE WHAT]

Prints one JSON object (with RELEASE and WHAT, a row of
scripts/bench-records' table instead): the instructions per reading under FUNCTION
(inclusive), the records processed per reading (calls of dbProcess), and
where the instructions go: the module's own code (self cost in libOstrel
and libOstrelSweep), the clock (epicsTimeGetCurrent), the link reads
(dbGetLink) and the rest of Base's record processing.
"""
import json
import re
import sys

profile, wanted, readings = sys.argv[1], sys.argv[2], int(sys.argv[3])
row = sys.argv[4:6]
names = {"fn": {}, "cfn": {}, "ob": {}, "cob": {}}


def name_of(kind, text):
    """callgrind compresses repeated names to "(id)"."""
    table = names["fn" if kind in ("fn", "cfn") else "ob"]
    m = re.match(r"\((\d+)\)(?: (.*))?", text)
    if not m:
        return text
    if m.group(2) is not None:
        table[m.group(1)] = m.group(2)
    return table.get(m.group(1), text)


def base(function):
    return function.split("'")[0]


obj = fn = cfn = None
after_call = False
self_by_object = {}
calls = {}
inclusive = {}
with open(profile) as f:
    for line in f:
        line = line.rstrip("\n")
        head, _, rest = line.partition("=")
        if head in ("ob", "fn", "cob", "cfn", "fl", "fi", "fe", "cfi", "cfl"):
            if head == "ob":
                obj = name_of("ob", rest)
            elif head == "fn":
                fn = name_of("fn", rest)
            elif head == "cob":
                name_of("ob", rest)
            elif head == "cfn":
                cfn = name_of("fn", rest)
            continue
        if head == "calls":
            count = int(rest.split()[0])
            callee = base(cfn)
            if base(fn) != callee:
                calls[callee] = calls.get(callee, 0) + count
            after_call = True
            continue
        if not line or not (line[0].isdigit() or line[0] in "+-*"):
            continue
        parts = line.split()
        if len(parts) < 2:
            continue
        cost = int(parts[1])
        if after_call:
            callee = base(cfn)
            if base(fn) != callee:
                inclusive[callee] = inclusive.get(callee, 0) + cost
            after_call = False
        else:
            self_by_object[obj] = self_by_object.get(obj, 0) + cost

total = inclusive.get(wanted, 0)
module = sum(cost for o, cost in self_by_object.items()
             if re.search(r"libOstrel(Sweep)?\.so", o or ""))
clock = inclusive.get("epicsTimeGetCurrent", 0)
# 3.14's dbGetLink is a macro over dbGetLinkValue.
links = inclusive.get("dbGetLink", 0) or inclusive.get("dbGetLinkValue", 0)
figures = {
    "instructions_per_reading": total / readings,
    "records_per_reading": calls.get("dbProcess", 0) / readings,
    "module_code": module / readings,
    "clock": clock / readings,
    "link_reads": links / readings,
    "clock_reads_per_reading": calls.get("epicsTimeGetCurrent", 0) / readings,
}
if not row:
    print(json.dumps(figures))
    sys.exit(0)
f = figures
rest = (f["instructions_per_reading"] - f["module_code"] - f["clock"] -
        f["link_reads"])
print(f"| {row[0]} | {row[1]} | {f['instructions_per_reading']:,.0f} | "
      f"{f['records_per_reading']:.2f} | {f['clock_reads_per_reading']:.2f} | "
      f"{f['module_code']:,.0f} | {f['clock']:,.0f} | {f['link_reads']:,.0f} | "
      f"{rest:,.0f} |")
