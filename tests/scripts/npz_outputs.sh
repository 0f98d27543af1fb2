#!/usr/bin/env bash
# --npz read back with numpy: every array against the text table and droop
# map written at 17 digits (equal to the bit), with both integrators; the
# archive appears only with the other outputs; an --npz onto an input is
# refused with nothing written.
set -euo pipefail
binary=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "npz_outputs: $*" >&2; exit 1; }

/usr/bin/python3 "$source_dir/tools/make-uniform-grid" 7 5 1e-12 3e-9 3 > grid.txt

check() {  # the npz against the table and droop map of one run
  /usr/bin/python3 - "$@" <<'PY'
import json, sys
import numpy as np
npz, table, droop, nx, ny = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
d = np.load(npz)  # no allow_pickle: every member is a plain array
t = np.loadtxt(table, skiprows=1, usecols=None, ndmin=2, delimiter="\t", converters=None,
               encoding="ascii", comments=None, dtype=str)
rows = np.array([[float(x) for x in r if x != ""] for r in t])
m = np.array([[float(x) for x in r.split("\t") if x != ""] for r in open(droop).read().splitlines()[1:]])
def same(a, b, what):
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    if a.shape != b.shape or not np.array_equal(a.view(np.uint64), b.view(np.uint64)):
        sys.exit(f"{what}: npz and text differ")
assert d["time"].dtype == np.float64 and d["probes"].dtype == np.int64
same(d["time"], rows[:, 0] * 1e-12, "time")
same(d["v"], rows[:, 1:], "v")
header = open(table).readline().rstrip("\t\n").split("\t")[1:]
assert [f"V[{i}][{j}]" for i, j in d["probes"]] == header, "probes"
assert d["vmin"].shape == (nx, ny)
same(d["vmin"].ravel(), m[:, 2], "vmin"); same(d["tmin"].ravel(), m[:, 3] * 1e-12, "tmin")
same(d["vmax"].ravel(), m[:, 4], "vmax"); same(d["tmax"].ravel(), m[:, 5] * 1e-12, "tmax")
same(m[:, 0].reshape(nx, ny), np.arange(nx)[:, None] * np.ones(ny), "[i, j] order")
s = json.loads(str(d["settings"]))
assert s["seed"] == 7 and s["nx"] == nx and s["rows"] == len(rows), s
PY
}

for integrator in adi trapezoidal; do
  "$binary" --quiet --seed 7 --digits 17 --integrator $integrator --droop-map $integrator-map.txt --npz run.npz \
    grid.txt $integrator-out.txt 2>/dev/null || fail "$integrator run failed"
  check run.npz $integrator-out.txt $integrator-map.txt 7 5 || fail "$integrator: npz differs from the text outputs"
done

# Without --droop-map the npz still holds the map's data, the same bits.
"$binary" --quiet --seed 7 --digits 17 --npz alone.npz grid.txt out.txt 2>/dev/null || fail "run without --droop-map failed"
check alone.npz adi-out.txt adi-map.txt 7 5 || fail "npz without --droop-map differs"
cmp -s out.txt adi-out.txt || fail "the table changed with --npz"

# Onto an input: one line, status 1, nothing written, the input intact.
cp grid.txt keep.txt
if "$binary" --quiet --seed 7 --npz grid.txt grid.txt new.txt 2>err.txt; then fail "npz onto the grid file ran"; fi
[ "$(wc -l < err.txt)" -eq 1 ] && grep -q 'npz file would overwrite the grid file' err.txt || fail "message: $(cat err.txt)"
cmp -s grid.txt keep.txt || fail "grid file changed"
[ ! -e new.txt ] || fail "table written by a refused run"
# A failing run leaves no archive: an empty npz name is refused as an option.
if "$binary" --quiet --npz "" grid.txt new.txt 2>err.txt; then fail "empty --npz ran"; fi
grep -q -- '--npz: the file name is empty' err.txt || fail "message: $(cat err.txt)"

# meshvolt-plot takes the archive as either input; a truncated one is one line.
plot="$source_dir/tools/meshvolt-plot"
"$plot" waveforms run.npz -o w.png && [ -s w.png ] || fail "waveforms from the npz"
"$plot" droop-map run.npz -o d.png && [ -s d.png ] || fail "droop map from the npz"
head -c 300 run.npz > cut.npz
code=0
"$plot" droop-map cut.npz -o c.png 2>err.txt || code=$?
[ "$code" -eq 1 ] && [ "$(wc -l < err.txt)" -eq 1 ] && grep -q '^meshvolt-plot: error: cut.npz: ' err.txt \
  || fail "truncated npz: status $code, $(cat err.txt)"
[ ! -e c.png ] || fail "an image from a truncated npz"
echo "npz_outputs: ok"
