#!/usr/bin/env bash
# Cross-checks the trapezoidal integrator against ngspice on a small mesh at
# steps of several ps, where the ADI scheme is off by several % of the
# droop: the netlist carries the continuous loads as fine PWL and the
# straight ramp, so both simulate one circuit. At dt 2 ps the difference
# must stay under 1 % of the droop, and doubling dt must raise it at least
# 2.5x, as a second-order method does (4x in the limit). The mesh is damped
# (R 1 ohm against L 10 pH, C 1 pF), as a real grid's package is, so its
# LC ringing (sqrt(LC) = 3.2 ps) dies out within a clock period. ngspice is
# required: CI installs it (tools/install-deps).
#
# Usage: spice_check_trapezoidal.sh MESHVOLT-BINARY SOURCE-DIR
set -euo pipefail
source "$(dirname "$0")/../support/spice_summary.sh"
spice_check_start spice_check_trapezoidal "$@"

# 6 x 6, 1 ns, R 1 ohm, L 10 pH, C 1 pF; probes on the pad, the middle and the far corner.
"$source_dir/tools/make-uniform-grid" 6 6 5e-13 1e-9 3 1 1e-11 1e-12 > mesh6.grid

check() { spicecheck_summary "$1" mesh6.grid --integrator trapezoidal --dt "$1" --seed 20261213; }

second_order_check spice_check_trapezoidal 2e-12 4e-12
