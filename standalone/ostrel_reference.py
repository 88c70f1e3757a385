"""The tests' oracle for Python: the facts of test/support/ostrelReference.h
(floor value, sweep and summed masses, the rounding's edge cases), read
from the header, and the rounding and sums, checked against its cases."""
import math
import pathlib
import re

HEADER = (pathlib.Path(__file__).resolve().parent.parent / "test" /
          "support" / "ostrelReference.h")
_TEXT = HEADER.read_text()
_TERM = re.compile(r"\s*([-+]?)\s*(NAN|INFINITY|OSTREL_\w+|[\d.]+(?:e[-+]?\d+)?)"
                   r"L?\s*")
_DEFINES = dict(re.findall(r"^#define (OSTREL_\w+) (.+)$", _TEXT, re.MULTILINE))


def _value(text):
    """A C constant expression of the header: a sum of signed terms."""
    text, total, at = text.strip().strip("()"), 0, 0
    while at < len(text):
        term = _TERM.match(text, at)
        if not term:
            raise ValueError(f"{HEADER}: cannot read '{text}'")
        sign, name = term.groups()
        if name == "NAN":
            number = math.nan
        elif name == "INFINITY":
            number = math.inf
        elif name in _DEFINES:
            number = _value(_DEFINES[name])
        elif "." in name or "e" in name:
            number = float(name)
        else:
            number = int(name)
        total += -number if sign == "-" else number
        at = term.end()
    return total


FLOOR_PRESSURE = _value(_DEFINES["OSTREL_FLOOR_PRESSURE"])
SWEEP_MASS = _value(_DEFINES["OSTREL_SWEEP_MASS"])
FIRST_TOTAL_MASS = _value(_DEFINES["OSTREL_FIRST_TOTAL_MASS"])
FIRST_HIGH_MASS = _value(_DEFINES["OSTREL_FIRST_HIGH_MASS"])
MASS_OUT_OF_RANGE = _value(_DEFINES["OSTREL_MASS_OUT_OF_RANGE"])
_TABLE = _TEXT[_TEXT.index("ostrelMassCases(size_t *count)"):]
MASS_CASES = [(_value(mass), _value(number)) for mass, number in re.findall(
    r"^\s*\{([^,{}]+),\s*([^{}]+)\},", _TABLE[:_TABLE.index("};")],
    re.MULTILINE)]


def mass_number(a):
    """A + 0.5 truncated toward zero; NaN and A outside the 32-bit range
    give MASS_OUT_OF_RANGE."""
    shifted = a + 0.5
    if not -2147483649.0 < shifted < 2147483648.0:
        return MASS_OUT_OF_RANGE
    return int(shifted)


def mass_element(a, nelm):
    """The element a reading at mass a is stored in, or None."""
    number = mass_number(a)
    return number if 0 <= number < nelm else None


def sum_from(spectrum, first):
    """spectrum[first] + ... + spectrum[-1], added in increasing index order
    as doubles, as ArrayOut adds them."""
    total = 0.0
    for value in spectrum[first:]:
        total += value
    return total


def total_pressure(spectrum):
    return sum_from(spectrum, FIRST_TOTAL_MASS)


def high_mass_pressure(spectrum):
    return sum_from(spectrum, FIRST_HIGH_MASS)


if not MASS_CASES or any(mass_number(mass) != number
                         for mass, number in MASS_CASES):
    raise AssertionError(f"mass_number disagrees with {HEADER}")
