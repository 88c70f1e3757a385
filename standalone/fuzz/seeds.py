"""Writes the fuzzer's seed corpus: the documented edge cases."""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import ostrel_reference as reference  # noqa: E402

BIND, READ, REBIND, NO_RECORD = 0, 1, 2, 3
NAN = float("nan")
# Link kinds: INPC (0 constant, 1 waveform VAL, 2 CA, 3 ai VAL, 4 HOPR),
# bit 3 a waveform of longs, INPD and INPE (0 constant, 1 database, 2 CA).
OUTPUTS = 1 << 4 | 1 << 6
GOOD = 1 | OUTPUTS
NELM = 101  # the example database's, whose edges the rounding's cases hold


def bind(slot, nelm, kinds=GOOD):
    return struct.pack("<BHB", BIND | slot << 2, nelm, kinds)


def read(slot, a, b=2e-9, f=0.0, edge=0):
    return struct.pack("<Bddd", READ | slot << 2 | edge << 4, a, b, f)


def sweep(slot, nelm, scale=1e-9):
    return b"".join(read(slot, m, scale * m) for m in range(nelm))


SEEDS = {
    "rounding": bind(0, NELM) + b"".join(
        read(0, mass) for mass, _ in reference.MASS_CASES),
    "edges": bind(0, NELM) + b"".join(read(0, 0, edge=e) for e in range(1, 16)),
    "sweeps": bind(0, NELM) + sweep(0, NELM) + read(0, 1, 7e-9) + sweep(
        0, NELM),
    "trace": bind(0, NELM) + read(0, 1, f=1.0) + read(0, 300, f=NAN),
    "no_data": bind(0, 0) + read(0, 0, f=1.0) + read(0, 1, f=1.0),
    "refusals": bind(0, NELM, OUTPUTS) + bind(1, NELM, 2 | OUTPUTS) + bind(
        2, NELM, 3 | OUTPUTS) + read(0, 1) + bind(0, NELM, 4 | OUTPUTS) + bind(
        1, NELM, 1 | 8 | OUTPUTS) + read(1, 1),
    "rebind": bind(0, NELM) + read(0, 5, 3e-9) + struct.pack(
        "<B", REBIND) + read(0, 1),
    "constant_inpd": bind(0, NELM, 1 | 1 << 6) + read(0, 1),
    "ca_outputs": bind(0, 50, 1 | 2 << 4 | 2 << 6) + read(0, 1),
    "three_slots": bind(0, NELM) + bind(1, 3) + bind(2, 4096) + read(
        1, 1) + read(2, 4095.4) + read(2, 1) + struct.pack("<B", NO_RECORD),
}

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
