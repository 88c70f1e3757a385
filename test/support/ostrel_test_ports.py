"""The ports of test/support/ostrelTestPorts.h for Python: port(NAME) is
OSTREL_TEST_CA_PORT (default OSTREL_TEST_CA_PORT_DEFAULT) plus the offset
of OSTREL_PORT_NAME."""
import os
import pathlib
import re

HEADER = pathlib.Path(__file__).resolve().parent / "ostrelTestPorts.h"
_DEFINES = {name: int(value) for name, value in re.findall(
    r"^#define (OSTREL_\w+) (\d+)\s*$", HEADER.read_text(), re.MULTILINE)}
SPAN = _DEFINES["OSTREL_TEST_PORT_SPAN"]


def base():
    """OSTREL_TEST_CA_PORT, or the header's default when unset."""
    text = os.environ.get("OSTREL_TEST_CA_PORT") or str(
        _DEFINES["OSTREL_TEST_CA_PORT_DEFAULT"])
    if not text.isdigit() or not 1024 <= int(text) <= 65000:
        raise SystemExit(f"OSTREL_TEST_CA_PORT='{text}': expected a port "
                         "number from 1024 to 65000")
    return int(text)


def port(name):
    """The port OSTREL_PORT_<name> of the header, above base()."""
    offset = _DEFINES.get(f"OSTREL_PORT_{name}")
    if offset is None:
        raise SystemExit(f"no port OSTREL_PORT_{name} in {HEADER}")
    return base() + offset
