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
# droop at dt 2 ps, and at least 2.5x closer than at 4 ps (2.7x measured).
#
# Usage: design_spice_check.sh MESHVOLT-BINARY SOURCE-DIR
set -euo pipefail
source "$(dirname "$0")/../support/spice_summary.sh"
spice_check_start design_spice_check "$@"

"$source_dir/tools/make-uniform-grid" 6 6 5e-13 1e-9 3 0.05 1e-11 1e-12 > mesh6.grid
"$source_dir/tools/meshvolt-bumps" 6 6 corners --r 0.1 --l 2e-11 > bumps.pads
cat > block.loads <<'LOADS'
# a block in the middle: 20 mA at its peak, every 300 ps
rect 2 2 3 3  0 0  40 20e-3  100 0
period 300
LOADS

check() { spicecheck_summary "$1" mesh6.grid --dt "$1" --pads bumps.pads --loads block.loads; }

second_order_check design_spice_check 2.5e-13 5e-13

"$source_dir/tools/make-uniform-grid" 6 6 2e-12 1e-9 3 1 1e-11 1e-12 > damped6.grid
"$source_dir/tools/meshvolt-bumps" 6 6 corners --r 0.1 --l 2e-10 > slow.pads
cat > smooth.loads <<'LOADS'
# a block in the middle: a 20 mA triangle 250 ps long, every 400 ps
rect 2 2 3 3  0 0  100 20e-3  250 0
period 400
LOADS
check() {
  spicecheck_summary "trapezoidal-$1" damped6.grid --dt "$1" --integrator trapezoidal --pads slow.pads \
    --loads smooth.loads --loads-mode add
}
second_order_check "design_spice_check (trapezoidal)" 2e-12 4e-12
