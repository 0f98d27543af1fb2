#!/usr/bin/env bash
# Cross-checks a design against ngspice: a 6 x 6 mesh fed by four package
# bumps (R 0.1 ohm, L 20 pH each) with a block's periodic triangular load
# from a loads file. At dt 0.25 ps the scheme must be within 1 % of the
# droop, and halving dt from 0.5 ps must cut the difference by at least 2.5x
# (second order: the package branches keep the scheme's symmetry). A wrong
# pad coupling, a load applied at the wrong time or a netlist that differs
# from the run shows up as an error of the size of the droop.
#
# The trapezoidal integrator on a damped 6 x 6 mesh (R 1 ohm per segment)
# fed by four slower package bumps (R 0.1 ohm, L 200 pH) with a smooth
# periodic block load and the random switching beside it: within 1 % of the
# droop at dt 2 ps, and at least 2x closer than at 4 ps.
#
# Usage: design_spice_check.sh MESHVOLT-BINARY SOURCE-DIR
set -euo pipefail
binary=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
source_dir=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "design_spice_check: $*" >&2; exit 1; }

command -v ngspice > /dev/null || fail "ngspice is not installed (tools/install-deps installs it)"

"$source_dir/tools/make-uniform-grid" 6 6 5e-13 1e-9 3 0.05 1e-11 1e-12 > mesh6.grid
"$source_dir/tools/meshvolt-bumps" 6 6 corners --r 0.1 --l 2e-11 > bumps.pads
cat > block.loads <<'LOADS'
# a block in the middle: 20 mA at its peak, every 300 ps
rect 2 2 3 3  0 0  40 20e-3  100 0
period 300
LOADS

source "$source_dir/tests/support/spice_summary.sh"
check() { spicecheck_summary "$1" mesh6.grid --dt "$1" --pads bumps.pads --loads block.loads; }

coarse=$(check 5e-13 | tail -n 1)
fine=$(check 2.5e-13 | tail -n 1)
coarse_mv=$(millivolts <<< "$coarse")
fine_mv=$(millivolts <<< "$fine")
fine_percent=$(percent <<< "$fine")
[ -n "$coarse_mv" ] && [ -n "$fine_mv" ] && [ -n "$fine_percent" ] || fail "unreadable summary: $coarse / $fine"

status=0
python3 - "$coarse_mv" "$fine_mv" "$fine_percent" <<'EOF' || status=1
import sys
coarse_mv, fine_mv, fine_percent = map(float, sys.argv[1:])
ok = True
if not fine_percent <= 1.0:
    print(f"design_spice_check: dt 0.25 ps: largest difference {fine_percent} % of droop, expected at most 1 %")
    ok = False
if not (fine_mv > 0 and coarse_mv / fine_mv >= 2.5):
    print(f"design_spice_check: halving dt took the difference from {coarse_mv} mV to {fine_mv} mV, expected at least 2.5x less")
    ok = False
print(f"design_spice_check: {'ok' if ok else 'FAILED'}: {fine_percent} % of droop at dt 0.25 ps, "
      f"{coarse_mv / fine_mv if fine_mv else float('inf'):.2f}x less than at 0.5 ps")
sys.exit(0 if ok else 1)
EOF

"$source_dir/tools/make-uniform-grid" 6 6 2e-12 1e-9 3 1 1e-11 1e-12 > damped6.grid
"$source_dir/tools/meshvolt-bumps" 6 6 corners --r 0.1 --l 2e-10 > slow.pads
cat > smooth.loads <<'LOADS'
# a block in the middle: a 20 mA triangle 250 ps long, every 400 ps
rect 2 2 3 3  0 0  100 20e-3  250 0
period 400
LOADS
trapezoidal() {
  spicecheck_summary "trapezoidal-$1" damped6.grid --dt "$1" --integrator trapezoidal --pads slow.pads \
    --loads smooth.loads --loads-mode add
}
coarse=$(trapezoidal 4e-12 | tail -n 1)
fine=$(trapezoidal 2e-12 | tail -n 1)
coarse_mv=$(millivolts <<< "$coarse")
fine_mv=$(millivolts <<< "$fine")
fine_percent=$(percent <<< "$fine")
[ -n "$coarse_mv" ] && [ -n "$fine_mv" ] && [ -n "$fine_percent" ] || fail "unreadable summary: $coarse / $fine"

python3 - "$coarse_mv" "$fine_mv" "$fine_percent" <<'EOF' || status=1
import sys
coarse_mv, fine_mv, fine_percent = map(float, sys.argv[1:])
ok = True
if not fine_percent <= 1.0:
    print(f"design_spice_check: trapezoidal, dt 2 ps: largest difference {fine_percent} % of droop, expected at most 1 %")
    ok = False
if not (fine_mv > 0 and coarse_mv / fine_mv >= 2.0):
    print(f"design_spice_check: trapezoidal: halving dt took the difference from {coarse_mv} mV to {fine_mv} mV, "
          "expected at least 2x less")
    ok = False
print(f"design_spice_check: trapezoidal {'ok' if ok else 'FAILED'}: {fine_percent} % of droop at dt 2 ps, "
      f"{coarse_mv / fine_mv if fine_mv else float('inf'):.2f}x less than at 4 ps")
sys.exit(0 if ok else 1)
EOF
exit "$status"
