#!/usr/bin/env bash
# Cross-checks the impedance analysis against ngspice's AC analysis of the
# netlist it exports: |Z| within 1 % and the phase within 1 degree at every
# frequency from 1 MHz to 50 GHz, self and transfer impedances (these within
# 1 % of the geometric mean of the two self-impedances), on small
# generated meshes (perturbed element values) fed by the one pad (0,0), by
# package bumps at the corners, and by an array of bumps whose inductance
# resonates with the mesh's capacitance inside the band. A wrong element,
# orientation or pad coupling in the model or the netlist shows up as tens
# of percent; a model that stopped short of the band's edges as several.
# ngspice is required (CI installs it through tools/install-deps).
#
# Usage: impedance_spice_check.sh MESHVOLT-BINARY SOURCE-DIR
set -euo pipefail
source "$(dirname "$0")/../support/spice_summary.sh"
spice_check_start impedance_spice_check "$@"

# compare TAG ARGS...: the run and ngspice on its netlist, then the check.
compare() {
  local tag=$1
  shift
  "$binary" --quiet --transfer --frequencies 1e6:5e10:40 --export-spice "$tag.cir" "$@" "$tag.txt" ||
    fail "$tag: meshvolt failed"
  ngspice -b "$tag.cir" > "$tag.log" 2>&1 || fail "$tag: ngspice failed (see $tag.log)"
  python3 - "$tag" "$tag.txt" "$tag.cir.data" <<'PY' || fail "$tag: differs from ngspice"
import cmath, math, sys
tag, table, data = sys.argv[1:]
lines = open(table).read().splitlines()
header = lines[0].rstrip("\t").split("\t")
rows = [[float(x) for x in l.rstrip("\t").split("\t")] for l in lines[1:]]
ports = [h[2:-6] for h in header[1:] if h.startswith("|Z") and ">" not in h]
# ngspice: port by port driven, each line: f, then re, im of every port's voltage.
points = [l.split() for l in open(data) if l.split() and l.split()[0][0].isdigit()]
n, count = len(ports), len(rows)
if len(points) != n * count:
    sys.exit(f"{tag}: ngspice wrote {len(points)} points, expected {n * count}")
def spice(p, q, k):  # voltage at port p, 1 A at port q
    row = points[q * count + k]
    return complex(float(row[1 + 2 * p]), float(row[2 + 2 * p]))
columns = [(p, p) for p in range(n)] + [(p, q) for p in range(n) for q in range(p + 1, n)]
worst_mag = worst_phase = 0.0
for k, row in enumerate(rows):
    for c, (p, q) in enumerate(columns):
        z = spice(p, q, k)
        if abs(float(points[q * count + k][0]) / row[0] - 1) > 1e-5:  # the table has six digits
            sys.exit(f"{tag}: frequency {row[0]} against ngspice's {points[q * count + k][0]}")
        mag, phase = row[1 + 2 * c], row[2 + 2 * c]
        # A transfer impedance is judged against the size of the two self-impedances: far apart at 50 GHz
        # it is many orders below them, and its phase then means nothing.
        scale = abs(z) if p == q else math.sqrt(abs(spice(p, p, k)) * abs(spice(q, q, k)))
        worst_mag = max(worst_mag, abs(mag - abs(z)) / scale * 100)
        if abs(z) >= 0.01 * scale:
            dphase = (phase - math.degrees(cmath.phase(z)) + 180) % 360 - 180
            worst_phase = max(worst_phase, abs(dphase))
ok = worst_mag <= 1.0 and worst_phase <= 1.0
print(f"{tag}: {'ok' if ok else 'FAILED'}: largest |Z| difference {worst_mag:.3g} %, phase {worst_phase:.3g} deg "
      f"({n} ports, {count} frequencies, self and transfer)")
sys.exit(0 if ok else 1)
PY
}

cp "$source_dir/examples/small.grid" small.grid
compare one-pad small.grid --impedance 4,4 --impedance 7,7 --impedance 1,6
"$source_dir/tools/meshvolt-bumps" 8 8 corners --r 0.1 --l 2e-11 > corners.pads
compare corner-bumps small.grid --pads corners.pads --impedance 4,4 --impedance 7,7 --impedance 0,3
"$source_dir/tools/make-uniform-grid" 16 16 1e-12 1e-9 0 0.05 1e-12 2e-13 > mesh16.grid
"$source_dir/tools/meshvolt-bumps" 16 16 array --pitch 8 --r 0.05 --l 5e-11 > array.pads
compare bump-array mesh16.grid --pads array.pads --impedance 8,8 --impedance 1,14 --impedance 15,0
