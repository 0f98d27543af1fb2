#!/bin/bash
# Checks tools/meshvolt-plot on small hand-written tables: every plot must be
# a decodable PNG of the stated size, and bad input must give exit status 1
# with a single error line.  When the example grid is present, a real run of
# the simulator is plotted as well.
#
# Usage: bash tests/scripts/plot_tool.sh <meshvolt-binary> <source-dir>

set -u

if [ $# -ne 2 ]; then
    echo "usage: $0 <meshvolt-binary> <source-dir>" >&2
    exit 2
fi
binary=$(realpath -m -- "$1")
source_dir=$(realpath -- "$2")
plot="$source_dir/tools/meshvolt-plot"

work=$(mktemp -d) || exit 1
trap 'rm -rf -- "$work"' EXIT
cd "$work" || exit 1

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# expect_png WIDTH HEIGHT ARGS... : the tool succeeds; the PNG it writes is
# queued for check_pngs, which decodes it and compares its size.
png_count=0
expected_sizes=()
expect_png() {
    local width=$1 height=$2
    shift 2
    png_count=$((png_count + 1))
    local png="plot$png_count.png"
    if ! "$plot" "$@" -o "$png" 2>err.txt; then
        fail "meshvolt-plot $* exited with $?: $(cat err.txt)"
        return
    fi
    expected_sizes+=("$png" "$width" "$height" "$*")
}

# Decodes every queued PNG in one interpreter (matplotlib is slow to load)
# and reports each one that does not decode or has the wrong size.
check_pngs() {
    [ ${#expected_sizes[@]} -eq 0 ] && return
    local report
    report=$(/usr/bin/python3 - "${expected_sizes[@]}" 2>&1 <<'EOF'
import sys
import matplotlib
matplotlib.use("Agg")
import matplotlib.image
args = sys.argv[1:]
for k in range(0, len(args), 4):
    png, width, height, command = args[k:k + 4]
    try:
        pixels = matplotlib.image.imread(png, format="png")
    except Exception as exc:
        print(f"meshvolt-plot {command}: {png} does not decode: {exc}")
        continue
    size = (pixels.shape[1], pixels.shape[0])
    if size != (int(width), int(height)):
        print(f"meshvolt-plot {command}: {png} is {size[0]} x {size[1]}, "
              f"expected {width} x {height}")
EOF
    ) || report="PNG check could not run: $report"
    if [ -n "$report" ]; then
        while IFS= read -r line; do fail "$line"; done <<<"$report"
    fi
}

# expect_error STATUS PATTERN ARGS... : the tool fails with STATUS; for input
# faults (status 1) stderr must be exactly one line matching PATTERN.
expect_error() {
    local status=$1 pattern=$2
    shift 2
    "$plot" "$@" -o bad.png 2>err.txt
    local got=$?
    if [ "$got" -ne "$status" ]; then
        fail "meshvolt-plot $*: exit status $got, expected $status"
        return
    fi
    [ "$status" -ne 1 ] && return
    local lines
    lines=$(wc -l <err.txt)
    if [ "$lines" -ne 1 ] || ! grep -Eq -- "$pattern" err.txt; then
        fail "meshvolt-plot $*: expected one line matching '$pattern', got:"
        cat err.txt >&2
    fi
    if [ -e bad.png ]; then
        fail "meshvolt-plot $*: wrote a PNG despite the error"
    fi
}

# Three probes; a nan gap, an inf, three-digit exponents and a time in
# exponent notation, as the simulator writes them.
printf 'time(ps)\tV[2][3]\tV[0][0]\tV[1][1]\t\n' >three.tsv
printf '0\t1\t1\t1\t\n' >>three.tsv
printf '1\t0.999873\tnan\t1e-005\t\n' >>three.tsv
printf '2\t0.99\t1\t-inf\t\n' >>three.tsv
printf '1e+006\t-0.00123457\t1\t0.5\t\n' >>three.tsv

printf 'time(ps)\t\n0\t\n1\t\n2\t\n' >no_probes.tsv
printf 'time(ps)\tV[0][0]\tV[4][4]\t\n' >header_only.tsv

# A 3 x 2 mesh; node (1, 1) never produced a finite value.
printf 'i\tj\tvMin\ttimeMin(ps)\tvMax\ttimeMax(ps)\t\n' >droop.tsv
printf '0\t0\t1\t0\t1\t0\t\n' >>droop.tsv
printf '1\t0\t0.98\t12\t1.01\t3\t\n' >>droop.tsv
printf '2\t0\t0.95\t15\t1\t0\t\n' >>droop.tsv
printf '0\t1\t0.97\t9\t1\t0\t\n' >>droop.tsv
printf '1\t1\tnan\t0\tnan\t0\t\n' >>droop.tsv
printf '2\t1\t0.9\t1.5e+006\t1\t0\t\n' >>droop.tsv

expect_png 1200 700 waveforms three.tsv
expect_png 803 464 waveforms three.tsv --title "three probes" --width 803 --height 464
expect_png 1200 700 waveforms no_probes.tsv
expect_png 1200 700 waveforms header_only.tsv
expect_png 1000 800 droop-map droop.tsv
expect_png 829 599 droop-map droop.tsv --vdd 1.05 --width 829 --height 599
printf '# bumps\n0 0\n1 1 0.05 5e-11\n' > bumps.pads
expect_png 1000 800 droop-map droop.tsv --pads bumps.pads

# The worst node of the droop map is (2, 1): 100 mV below 1 V.
if ! /usr/bin/python3 - "$plot" <<'EOF'
import importlib.machinery, sys, types
loader = importlib.machinery.SourceFileLoader("meshvolt_plot", sys.argv[1])
tool = types.ModuleType(loader.name)
tool.__file__ = sys.argv[1]
loader.exec_module(tool)
drops = tool.drop_grid(tool.read_droop_map("droop.tsv"), 1.0)
worst = tool.worst_node(drops)
assert worst == (2, 1), worst
assert abs(drops[2, 1] - 100.0) < 1e-9, drops[2, 1]
EOF
then
    fail "droop map: wrong worst node or drop"
fi

# Malformed inputs: each gives one error line naming the file and line.
printf 'time(ps)\tV[0][0]\t\n0\t1\t2\t\n' >extra_column.tsv
printf 'time(ps)\tV[0][0]\tV[1][1]\t\n0\t1\t\n' >short_row.tsv
printf 'time\tV[0][0]\t\n0\t1\t\n' >bad_header.tsv
printf 'time(ps)\tV[0]\t\n0\t1\t\n' >bad_label.tsv
printf 'time(ps)\tV[0][0]\t\n0\t1\t\n1\tone\t\n' >bad_number.tsv
: >empty.tsv
printf 'i\tj\tvMin\t\n0\t0\t1\t\n' >droop_header.tsv
printf 'i\tj\tvMin\ttimeMin(ps)\tvMax\ttimeMax(ps)\t\n-1\t0\t1\t0\t1\t0\t\n' >droop_index.tsv

expect_error 1 '^meshvolt-plot: error: extra_column\.tsv: line 2: .*columns' waveforms extra_column.tsv
expect_error 1 '^meshvolt-plot: error: short_row\.tsv: line 2: .*columns' waveforms short_row.tsv
expect_error 1 '^meshvolt-plot: error: bad_header\.tsv: line 1: ' waveforms bad_header.tsv
expect_error 1 '^meshvolt-plot: error: bad_label\.tsv: line 1: ' waveforms bad_label.tsv
expect_error 1 '^meshvolt-plot: error: bad_number\.tsv: line 3: .*one' waveforms bad_number.tsv
expect_error 1 '^meshvolt-plot: error: empty\.tsv: line 1: ' waveforms empty.tsv
expect_error 1 '^meshvolt-plot: error: missing\.tsv: ' waveforms missing.tsv
expect_error 1 '^meshvolt-plot: error: droop_header\.tsv: line 1: ' droop-map droop_header.tsv
expect_error 1 '^meshvolt-plot: error: droop_index\.tsv: line 2: ' droop-map droop_index.tsv
expect_error 1 '^meshvolt-plot: error: three\.tsv: line 1: ' droop-map three.tsv
printf '0 0\nx 1\n' > bad.pads
expect_error 1 '^meshvolt-plot: error: bad\.pads: line 2: ' droop-map droop.tsv --pads bad.pads
expect_error 2 '' waveforms three.tsv --width 0
expect_error 2 '' droop-map droop.tsv --vdd nan
expect_error 2 '' plot three.tsv

# The image never replaces its own table, follows its extension or refuses
# it, and appears whole or not at all.
cp three.tsv keep.tsv
"$plot" waveforms keep.tsv -o keep.tsv 2>err.txt
status=$?
[ "$status" -eq 1 ] || fail "-o onto the table itself: exit status $status, expected 1"
grep -q 'would overwrite the table' err.txt || fail "-o onto the table itself: $(cat err.txt)"
cmp -s keep.tsv three.tsv || fail "-o onto the table itself replaced the table"
"$plot" waveforms three.tsv -o plot.svg 2>err.txt || fail "-o plot.svg failed: $(cat err.txt)"
head -c 200 plot.svg | grep -q '<svg\|<?xml' || fail "-o plot.svg did not write SVG"
"$plot" waveforms three.tsv -o plot.jpg 2>err.txt
status=$?
[ "$status" -eq 2 ] || fail "-o plot.jpg: exit status $status, expected 2"
[ ! -e plot.jpg ] || fail "-o plot.jpg wrote a file"
# A disk that fills up mid-write (a file size limit stands in for it; Python
# ignores SIGXFSZ, so the write fails with EFBIG): the old image stays whole.
echo "old image" > old.png
(ulimit -f 4; "$plot" waveforms three.tsv -o old.png 2>err.txt)
status=$?
[ "$status" -eq 1 ] || fail "a write past the size limit: exit status $status, expected 1: $(cat err.txt)"
[ "$(cat old.png)" = "old image" ] || fail "a failed write replaced the old image"
leftovers=$(ls | grep partial || true)
[ -z "$leftovers" ] || fail "temporary files left: $leftovers"

# A droop map of a run that blew up says so in its title.
printf 'i\tj\tvMin\ttimeMin(ps)\tvMax\ttimeMax(ps)\t\n0\t0\t1\t0\t1\t0\t\n1\t0\tnan\t3\tnan\t3\t\n' >blown.tsv
if ! /usr/bin/python3 - "$plot" <<'EOF'
import importlib.machinery, sys, types
loader = importlib.machinery.SourceFileLoader("meshvolt_plot", sys.argv[1])
tool = types.ModuleType(loader.name)
tool.__file__ = sys.argv[1]
loader.exec_module(tool)
nodes = tool.read_droop_map("blown.tsv")
drops = tool.drop_grid(nodes, 1.0)
title = tool.droop_title(None, nodes, drops, tool.worst_node(drops))
assert "the run blew up: 1 node went non-finite, the first (1, 0) at t = 3 ps" in title, title
EOF
then
    fail "droop map of a blown-up run: the title does not say so"
fi

# Impedance tables: self and transfer columns, a target line; a table that
# is not one is refused with its line.
printf 'f(Hz)\t|Z[1][1]|(ohm)\tphase[1][1](deg)\t|Z[1][1]>[2][2]|(ohm)\tphase[1][1]>[2][2](deg)\t\n' > z.tsv
printf '1e+006\t0.05\t0.1\t0.02\t0.1\t\n1e+009\t0.08\t40\t0.03\t50\t\n5e+010\t1.2\t85\t0.0001\t-120\t\n' >> z.tsv
expect_png 1100 800 impedance z.tsv --target 0.06
printf 'f(Hz)\t|Z[1][1]|(ohm)\t\n1\t2\t\n' > z_odd.tsv
expect_error 1 '^meshvolt-plot: error: z_odd\.tsv: line 1: ' impedance z_odd.tsv
expect_error 2 'target' impedance z.tsv --target -1

# End to end, once the example grid exists: simulate, then plot the result.
if [ -f "$source_dir/examples/small.grid" ]; then
    cp -R -- "$source_dir/examples" examples
    if ! "$binary" examples/small.grid run.tsv >run.log 2>&1; then
        fail "meshvolt examples/small.grid run.tsv failed: $(cat run.log)"
    else
        expect_png 1200 700 waveforms run.tsv
    fi
fi

check_pngs

if [ "$failures" -ne 0 ]; then
    echo "plot_tool: $failures check(s) failed" >&2
    exit 1
fi
echo "plot_tool: all checks passed"
