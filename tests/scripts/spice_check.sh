#!/usr/bin/env bash
# Cross-checks meshvolt against ngspice on a small mesh whose LC time
# (sqrt(10 pH * 1 pF) = 3.2 ps) is well above dt: the ADI error must stay
# under 1 % of the droop, and halving dt must cut it by at least 2.5x, as a
# second-order scheme does (4x in the limit). A wrong sign, orientation,
# load staircase or initial condition in the exported netlist shows up as an
# error of the size of the droop itself. ngspice is required: CI installs it
# (tools/install-deps), and a missing one fails the test rather than skip it.
#
# Usage: spice_check.sh MESHVOLT-BINARY SOURCE-DIR
set -euo pipefail
source "$(dirname "$0")/../support/spice_summary.sh"
spice_check_start spice_check "$@"

# 6 x 6, 1 ns, R 0.05 ohm, L 10 pH, C 1 pF; probes on the pad, the middle and the far corner.
"$source_dir/tools/make-uniform-grid" 6 6 5e-13 1e-9 3 0.05 1e-11 1e-12 > mesh6.grid

check() { spicecheck_summary "$1" mesh6.grid --dt "$1" --seed 20261213; }

second_order_check spice_check 5e-13 2.5e-13
