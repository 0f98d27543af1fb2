#!/usr/bin/env bash
# Builds meshvolt with the other build-time settings (grid generated from the
# parameter file, ramp supply) and runs it end to end.
set -euo pipefail
binary=$1
source_dir=$2
build_dir="$(dirname "$binary")/alternate-settings"
cmake -S "$source_dir" -B "$build_dir" -G Ninja -DMESHVOLT_REUSE_GRID_FILE=0 -DMESHVOLT_SUPPLY_MODE=1 \
  -DMESHVOLT_BUILD_TESTS=OFF -DMESHVOLT_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir" --target meshvolt >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "alternate_settings: $*" >&2; exit 1; }

# nx ny rPerLength lPerLength cPerLength segmentLength dt tEnd probeCount
printf '6 5 0.05 1e-12 2e-14 10\n1e-12 2e-9 3\n' > par.txt
"$build_dir/meshvolt" grid.txt out.tsv 2>err.txt || fail "run failed: $(cat err.txt)"

[ -s grid.txt ] || fail "no grid file generated"
[ "$(head -n 5 grid.txt | tr '\n' ' ')" = "6 5 1e-012 2e-009 3 " ] || fail "grid header: $(head -n 5 grid.txt | tr '\n' ' ')"
[ "$(wc -l < grid.txt)" -eq $((5 + 2 * 3 + 5 * 5 + 6 * 4 + 5)) ] || fail "grid file has $(wc -l < grid.txt) lines"
[ "$(wc -l < cur.txt)" -eq 1000 ] || fail "cur.txt has $(wc -l < cur.txt) lines, expected 1000"
[ "$(wc -l < out.tsv)" -eq 2001 ] || fail "table has $(wc -l < out.tsv) lines, expected 2001"
# The ramp supply starts the mesh at 0 V.
second=$(sed -n 2p out.tsv)
[ "$second" = "$(printf '0\t0\t0\t0\t')" ] || fail "first row is '$second', expected zeros"
# After the ramp the mesh has charged: the last row holds voltages near vdd.
last=$(tail -n 1 out.tsv | cut -f 2)
awk -v v="$last" 'BEGIN { exit !(v > 0.9 && v < 1.1) }' || fail "last voltage $last is not near 1"

# A missing parameter file is refused and leaves an existing grid file alone.
mkdir other && cd other
echo keep > grid.txt
if "$build_dir/meshvolt" grid.txt out.tsv 2>err.txt; then fail "ran without par.txt"; fi
grep -q 'par.txt' err.txt || fail "error does not name par.txt: $(cat err.txt)"
[ "$(cat grid.txt)" = keep ] || fail "grid file was touched"
[ ! -e out.tsv ] || fail "output written by a failed run"
echo "alternate_settings: ok"
