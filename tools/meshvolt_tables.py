"""Reading meshvolt's tables, and the model constants the tools share.

One reader for the output table and the droop map, used by
tools/meshvolt-plot and tools/meshvolt-spicecheck, so that a table is read
the same way everywhere: tab-separated text in which every line, the header
included, ends with a tab; reals in decimal or exponent notation with any
number of exponent digits (meshvolt writes three: 1e-005), and the
non-finite spellings nan, inf and -inf. A fault is an InputFault whose text
is one line "FILE: line N: what was wrong".
"""

import math
import re

import numpy as np

# The model's constants, as meshvolt has them (src/model/settings.h).
VDD = 1.0                 # supply voltage, V
RAMP_TIME = 50e-12        # the ramp supply's rise, s
HALF_PERIOD = 500e-12     # half a clock period, s: loads switch at its start
TIME_UNIT = 1e-12         # the tables' time axis is in ps

DROOP_HEADER = ["i", "j", "vMin", "timeMin(ps)", "vMax", "timeMax(ps)"]

_REAL = re.compile(r"[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?")
_NON_FINITE = re.compile(r"([-+]?)(nan|inf|infinity)(\([0-9A-Za-z_]*\))?",
                         re.IGNORECASE)
_INTEGER = re.compile(r"\d+")
_PROBE = re.compile(r"V\[(\d+)\]\[(\d+)\]")


class InputFault(Exception):
    """A fault in an input file, reported as a single line."""

    def __init__(self, path, line, what):
        where = f"{path}: line {line}" if line else f"{path}"
        super().__init__(f"{where}: {what}")


# ---------------------------------------------------------------- parsing

def parse_real(text):
    """A real as written by meshvolt: decimal or exponent notation (any
    number of exponent digits), or nan / inf / -inf.  Returns None for
    anything else; Python's float() alone would also take '1_0' or ' 1'."""
    if _REAL.fullmatch(text):
        return float(text)
    m = _NON_FINITE.fullmatch(text)
    if m:
        if m.group(2).lower() == "nan":
            return math.nan
        return -math.inf if m.group(1) == "-" else math.inf
    return None


def parse_index(text):
    """A non-negative decimal node index, or None."""
    return int(text) if _INTEGER.fullmatch(text) else None


def read_rows(path):
    """The file as lists of fields, one per line, with the line number.

    The trailing tab that ends every line is removed, as is a carriage
    return left by a platform whose text line ending is CR LF."""
    try:
        with open(path, encoding="utf-8", newline="") as f:
            lines = f.read().split("\n")
    except (OSError, UnicodeDecodeError) as exc:
        reason = getattr(exc, "strerror", None) or str(exc)
        raise InputFault(path, 0, f"cannot read: {reason}") from None
    if lines and lines[-1] == "":
        lines.pop()  # the newline that ends the last line
    rows = []
    for number, line in enumerate(lines, start=1):
        if line.endswith("\r"):
            line = line[:-1]
        if line.endswith("\t"):
            line = line[:-1]
        if line == "":
            raise InputFault(path, number, "empty line")
        rows.append((number, line.split("\t")))
    if not rows:
        raise InputFault(path, 1, "no header line (empty file)")
    return rows


def check_width(path, number, fields, expected):
    if len(fields) != expected:
        raise InputFault(path, number,
                         f"expected {expected} columns, found {len(fields)}")


def real_field(path, number, text, column):
    value = parse_real(text)
    if value is None:
        raise InputFault(path, number, f"column '{column}': "
                         f"'{text}' is not a number")
    return value


def index_field(path, number, text, column):
    value = parse_index(text)
    if value is None:
        raise InputFault(path, number, f"column '{column}': "
                         f"'{text}' is not a non-negative integer")
    return value


def parse_waveform_header(path, number, fields):
    """Probe labels from the header 'time(ps)', 'V[i][j]', ..."""
    if fields[0] != "time(ps)":
        raise InputFault(path, number, f"header must start with 'time(ps)', "
                         f"found '{fields[0]}'")
    for column, label in enumerate(fields[1:], start=2):
        if not _PROBE.fullmatch(label):
            raise InputFault(path, number, f"header column {column}: "
                             f"'{label}' is not a probe label V[i][j]")
    return fields[1:]


def read_waveforms(path):
    """(probe labels, times in ps, voltages[row][probe])."""
    rows = read_rows(path)
    number, header = rows[0]
    labels = parse_waveform_header(path, number, header)
    width = len(header)
    times = []
    volts = []
    for number, fields in rows[1:]:
        check_width(path, number, fields, width)
        times.append(real_field(path, number, fields[0], "time(ps)"))
        volts.append([real_field(path, number, text, label)
                      for text, label in zip(fields[1:], labels)])
    return (labels, np.array(times, dtype=float),
            np.array(volts, dtype=float).reshape(len(times), len(labels)))


def read_impedance(path):
    """(port labels, frequencies in Hz, |Z|[row][port], phase[row][port])
    from an impedance table: f(Hz), then |Z..|(ohm) and phase..(deg) pairs
    (self impedances, then any transfer ones)."""
    rows = read_rows(path)
    number, header = rows[0]
    if not header or header[0] != "f(Hz)" or len(header) % 2 != 1:
        raise InputFault(path, number, "header must be 'f(Hz)' followed by "
                         "|Z| and phase column pairs")
    labels = []
    for mag, phase in zip(header[1::2], header[2::2]):
        if not (mag.startswith("|Z") and mag.endswith("|(ohm)")
                and phase.startswith("phase") and phase.endswith("(deg)")):
            raise InputFault(path, number, f"columns '{mag}', '{phase}' are "
                             "not a |Z|(ohm), phase(deg) pair")
        labels.append("Z" + mag[2:-6])
    freqs, mags, phases = [], [], []
    for number, fields in rows[1:]:
        check_width(path, number, fields, len(header))
        freqs.append(real_field(path, number, fields[0], "f(Hz)"))
        mags.append([real_field(path, number, t, "|Z|") for t in fields[1::2]])
        phases.append([real_field(path, number, t, "phase")
                       for t in fields[2::2]])
    n = len(labels)
    return (labels, np.array(freqs, dtype=float),
            np.array(mags, dtype=float).reshape(len(freqs), n),
            np.array(phases, dtype=float).reshape(len(freqs), n))


def read_droop_map(path):
    """{(i, j): (vMin, timeMin, vMax, timeMax)} from a droop map."""
    rows = read_rows(path)
    number, header = rows[0]
    if header != DROOP_HEADER:
        raise InputFault(path, number, "header must be '"
                         + "', '".join(DROOP_HEADER) + "'")
    nodes = {}
    for number, fields in rows[1:]:
        check_width(path, number, fields, len(DROOP_HEADER))
        i = index_field(path, number, fields[0], "i")
        j = index_field(path, number, fields[1], "j")
        if (i, j) in nodes:
            raise InputFault(path, number, f"node ({i}, {j}) listed twice")
        nodes[(i, j)] = tuple(real_field(path, number, text, column)
                              for text, column in zip(fields[2:],
                                                      DROOP_HEADER[2:]))
    return nodes




def probe_node(label):
    """'V[3][2]' -> (3, 2)."""
    m = _PROBE.fullmatch(label)
    return int(m.group(1)), int(m.group(2))
