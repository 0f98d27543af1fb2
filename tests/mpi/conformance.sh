#!/usr/bin/env bash
# meshvolt-mpi on 1 to 4 ranks against meshvolt: the --digits 17 table, the
# droop map (its rows written by the ranks that hold them) and the report's
# extremes must be the same bytes, on meshes cut
# into slabs every which way (more ranks than rows, one row per rank, the
# supply pad's neighbours on another rank, a mesh above 32768 nodes that also
# runs on threads), with probes on every rank, on slab boundaries and on the
# pad, both supplies and generator mode, with the ADI scheme and with the
# trapezoidal integrator, and with the step measured by --accuracy on rank 0;
# a bad grid file must give meshvolt's error line and status and leave no
# output.
#
# usage: conformance.sh MESHVOLT MESHVOLT_MPI SOURCE_DIR
set -euo pipefail
serial=$(realpath "$1")
distributed=$(realpath "$2")
source_dir=$(realpath "$3")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "mpi conformance: $*" >&2; exit 1; }

# Open MPI refuses root unless told; ranks may outnumber the cores here.
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
export OMPI_MCA_rmaps_base_oversubscribe=1
mpi() {
  local ranks=$1
  shift
  timeout 300 mpirun --oversubscribe -np "$ranks" "$distributed" "$@"
}

# A grid file with every element value spread, so that a value taken from
# the wrong row shows: nx ny dt tEnd, then probes as i,j pairs.
write_grid() {
  python3 - "$@" <<'EOF'
import random, sys
nx, ny, dt, t_end = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
probes = [tuple(map(int, p.split(","))) for p in sys.argv[5:]]
rng = random.Random(nx * 1000 + ny)
spread = lambda base: repr(base * (0.5 + rng.random()))
out = [f"{nx} {ny} {dt} {t_end} {len(probes)}"]
out += [f"{i} {j}" for i, j in probes]
out += [f"{spread(0.05)} {spread(1e-12)}" for _ in range((nx - 1) * ny)]
out += [f"{spread(0.05)} {spread(1e-12)}" for _ in range(nx * (ny - 1))]
out += [spread(1e-13) for _ in range(nx * ny)]
sys.stdout.write("\n".join(out) + "\n")
EOF
}

# The report's figures that must agree: probes' extremes and the worst node.
extremes() {
  python3 -c '
import json, sys
r = json.load(open(sys.argv[1]))
print(json.dumps({"probes": r["probes"], "worstNode": r.get("worstNode"), "seeds": r["seeds"]}, sort_keys=True))' "$1"
}

# compare NAME RANKS GRID [options...]: meshvolt once, then meshvolt-mpi on
# each of RANKS (comma-separated), every output compared.
compare() {
  local name=$1 ranks=$2 grid=$3
  shift 3
  "$serial" --seed 20261213 --digits 17 --quiet --droop-map "$name.droop" --report "$name.json" "$@" "$grid" \
    "$name.tsv" 2>"$name.err" || fail "$name: meshvolt failed: $(cat "$name.err")"
  local p
  for p in ${ranks//,/ }; do
    mpi "$p" --seed 20261213 --digits 17 --quiet --droop-map "$name-$p.droop" --report "$name-$p.json" "$@" \
      "$grid" "$name-$p.tsv" 2>"$name-$p.err" || fail "$name on $p ranks failed: $(cat "$name-$p.err")"
    cmp -s "$name.tsv" "$name-$p.tsv" || fail "$name on $p ranks: the table differs"
    cmp -s "$name.droop" "$name-$p.droop" || fail "$name on $p ranks: the droop map differs"
    [ "$(extremes "$name.json")" = "$(extremes "$name-$p.json")" ] || fail "$name on $p ranks: report extremes differ"
    # The warnings about the mesh, the accuracy advisory's fastest branch
    # among them (not the one about cores, which mpirun may bind).
    [ "$(grep '^meshvolt: warning: [^-]' "$name.err" || true)" = "$(grep '^meshvolt: warning: [^-]' "$name-$p.err" || true)" ] ||
      fail "$name on $p ranks: warnings differ: $(cat "$name-$p.err")"
  done
  echo "mpi conformance: $name: identical on ranks $ranks"
}

# 97 rows split 49/48, 33/32/32 and 25/24/24/24: probes on the pad, its
# neighbours, both sides of every slab boundary and the last row.
boundaries="0,0 1,0 0,1 24,3 25,3 32,60 33,0 48,17 49,17 64,30 65,30 72,5 73,5 96,60"
write_grid 97 61 2e-12 1e-9 $boundaries > mesh97.grid
compare flat97 1,2,3,4 mesh97.grid --supply flat
compare ramp97 2,3,4 mesh97.grid --supply ramp
# Batches of one column and of all of them: the results must not change.
MESHVOLT_MPI_BATCH_COLUMNS=1 compare narrow97 3 mesh97.grid
MESHVOLT_MPI_BATCH_COLUMNS=61 compare wide97 4 mesh97.grid

# 7 rows on 4 ranks (2/2/2/1), a probe on every row.
write_grid 7 5 1e-12 1e-9 0,0 1,4 2,2 3,1 4,0 5,3 6,4 > mesh7.grid
compare mesh7x5 4 mesh7.grid --supply ramp
# The netlist: rank 0 records the switching it replays, as meshvolt does.
"$serial" --seed 5 --quiet --export-spice serial.cir --droop-map net.droop mesh7.grid net.tsv 2>/dev/null
mpi 4 --seed 5 --quiet --export-spice mpi.cir --droop-map net-mpi.droop mesh7.grid net-mpi.tsv 2>/dev/null
cmp -s serial.cir mpi.cir || fail "mesh7x5 on 4 ranks: the netlist differs"
cmp -s net.droop net-mpi.droop || fail "mesh7x5 on 4 ranks with a netlist: the droop map differs"
echo "mpi conformance: netlist (and droop map) identical on 4 ranks"

# Two rows: ranks 2 and 3 hold none and idle. Two columns: the pad line and one more.
write_grid 2 9 1e-12 1e-9 0,0 1,0 1,8 0,8 > strip2.grid
compare nx2 1,2,3,4 strip2.grid
write_grid 9 2 1e-12 1e-9 0,0 0,1 4,1 8,0 > strip9.grid
compare ny2 2,3,4 strip9.grid

# 42000 nodes: switching picks take two draws (above 32768 nodes) and slabs
# this large share their rows and columns among threads.
write_grid 210 200 5e-12 5e-10 0,0 52,100 53,100 104,7 105,7 157,199 158,0 209,199 > mesh210.grid
compare big 2,4 mesh210.grid --threads 2

# The trapezoidal integrator: each step's solve shared among the ranks, which
# meet between its passes; the slabs of every multigrid level nest, and the
# levels below 65536 nodes are solved whole by every rank. 97 rows: slabs of
# 48/49 rows and the like, the probes on their edges as above, with the
# levels shared down to 4096 nodes so that these small meshes share some.
MESHVOLT_MPI_WHOLE_LEVEL_NODES=4096 compare trap97 1,2,3,4 mesh97.grid --integrator trapezoidal
MESHVOLT_MPI_WHOLE_LEVEL_NODES=4096 compare trapramp97 2,3 mesh97.grid --integrator trapezoidal --supply ramp
# 7 rows on 4 ranks (fewer rows than twice the ranks): slabs of 2/2/2/1 rows
# on the finest level, of one row on the next, which every rank does whole.
write_grid 7 700 2e-12 6e-10 0,0 1,350 2,0 3,699 4,1 5,698 6,350 > strip7.grid
MESHVOLT_MPI_WHOLE_LEVEL_NODES=4096 compare trapstrip7 2,3,4 strip7.grid --integrator trapezoidal --supply ramp
# Above 65536 nodes with the default levels: the finest shared, 151 rows
# split 76/75 and 51/50/50, probes on the slab edges.
write_grid 151 521 5e-12 2e-10 0,0 50,3 51,520 75,260 76,0 100,7 101,9 150,520 > mesh151.grid
compare trap151 2,3 mesh151.grid --integrator trapezoidal
# A mesh smaller than one shared level: every rank solves it whole.
compare trap7x5 3 mesh7.grid --integrator trapezoidal
# Designs with the trapezoidal integrator: every rank reads the pads and
# loads files. Ideal pads on slab edges and file loads on either side of
# them (the solve shared, each rank charging its own rows), the file loads
# alone or added to the random ones; package bumps, whose branches every
# rank solves whole with the mesh.
printf '# ideal pads on the slab edges\n0 0\n48 30\n49 30\n24 0\n96 60\n' > ideal97.pads
printf 'period 1000\nrect 10 5 60 40  0 0  30 0.02  400 0.01  1000 0\nnode 49 10  0 0  100 0.002  900 0.002  1000 0\nnode 48 11  0 0  50 0.003  1000 0\n' > blocks97.loads
MESHVOLT_MPI_WHOLE_LEVEL_NODES=4096 compare trapdesign97 1,2,3,4 mesh97.grid --integrator trapezoidal --pads ideal97.pads --loads blocks97.loads
MESHVOLT_MPI_WHOLE_LEVEL_NODES=4096 compare trapadd97 2,3 mesh97.grid --integrator trapezoidal --pads ideal97.pads --loads blocks97.loads --loads-mode add --supply ramp
compare trapbumps64 1,2,3,4 "$source_dir/examples/design64.grid" --integrator trapezoidal --pads "$source_dir/examples/design64-bumps.pads" --loads "$source_dir/examples/design64-blocks.loads"
# The ADI slabs take no design: refused, one line.
set +e
mpi 2 --quiet --pads ideal97.pads mesh97.grid adipads.tsv 2>adipads.err
status=$?
set -e
[ "$status" -ne 0 ] && grep -q -- '^meshvolt: error: --pads: meshvolt-mpi runs a design with --integrator trapezoidal only' adipads.err &&
  [ ! -e adipads.tsv ] || fail "a design with the ADI scheme: status $status, $(cat adipads.err)"
echo "mpi conformance: a design with the ADI scheme refused"
# A grid file read through a pipe is rank 0's alone: refused, one line, no output.
set +e
mpi 2 --integrator trapezoidal --quiet /dev/stdin trappipe.tsv <mesh7.grid 2>trappipe.err
status=$?
set -e
[ "$status" -ne 0 ] && [ "$(grep -c '^meshvolt:' trappipe.err)" -eq 1 ] &&
  grep -q '^meshvolt: error: /dev/stdin: meshvolt-mpi --integrator trapezoidal reads a grid file every rank can open' trappipe.err &&
  [ ! -e trappipe.tsv ] || fail "trapezoidal from a pipe: status $status, $(cat trappipe.err)"
echo "mpi conformance: trapezoidal from a pipe refused"

# --scenarios and --npz: every output the same bytes as meshvolt's, the
# archive included (its settings name the outputs, so each run writes the
# same names in a directory of its own). Five scenarios on 1-4 ranks (one
# rank per scenario, in rounds; a round with ranks to spare), two on 3 and 4
# ranks (fewer scenarios than ranks), and both integrators.
# same_outputs NAME RANKS [options...]: meshvolt once, meshvolt-mpi on each of RANKS.
same_outputs() {
  local name=$1 ranks=$2
  shift 2
  mkdir "$name-serial"
  (cd "$name-serial" && "$serial" --digits 17 --quiet --droop-map droop.tsv --report report.json --npz out.npz "$@" \
    ../mesh97.grid out.tsv 2>err) || fail "$name: meshvolt failed: $(cat "$name-serial/err")"
  local p
  for p in ${ranks//,/ }; do
    mkdir "$name-$p"
    (cd "$name-$p" && mpi "$p" --digits 17 --quiet --droop-map droop.tsv --report report.json --npz out.npz "$@" \
      ../mesh97.grid out.tsv 2>err) || fail "$name on $p ranks failed: $(cat "$name-$p/err")"
    local file
    for file in out.tsv droop.tsv out.npz; do
      cmp -s "$name-serial/$file" "$name-$p/$file" || fail "$name on $p ranks: $file differs"
    done
    python3 - "$name-serial/report.json" "$name-$p/report.json" <<'EOF2' || fail "$name on $p ranks: the reports differ"
import json, sys
a, b = (json.load(open(f)) for f in sys.argv[1:])
for key in ("wallSeconds", "concurrentScenarios", "performance", "kernel", "threads", "errorEstimate"):
    a.pop(key, None)
    b.pop(key, None)
if "probes" in a:  # a single run: the figures the runs share
    a, b = ({k: r.get(k) for k in ("probes", "worstNode", "seeds")} for r in (a, b))
sys.exit(a != b)
EOF2
  done
  echo "mpi conformance: $name: table, droop map, archive and report identical on ranks $ranks"
}
same_outputs scen5 1,2,3,4 --scenarios 5 --seed 4294967290
same_outputs scen2 3,4 --scenarios 2 --seed 77 --supply ramp
same_outputs scentrap 2,3 --scenarios 3 --seed 5 --integrator trapezoidal
same_outputs npz 1,2,3 --seed 12
same_outputs npztrap 2 --seed 12 --integrator trapezoidal
# The archive alone: the droop map is still tracked for it.
mkdir npzonly-serial npzonly-mpi
(cd npzonly-serial && "$serial" --seed 3 --quiet --npz a.npz ../mesh97.grid out.tsv 2>/dev/null)
(cd npzonly-mpi && mpi 3 --seed 3 --quiet --npz a.npz ../mesh97.grid out.tsv 2>/dev/null)
cmp -s npzonly-serial/a.npz npzonly-mpi/a.npz || fail "npz without a droop map on 3 ranks differs"
# Refused before any work, one line, old outputs kept: a bad grid file, and
# an archive onto an input.
write_grid 9 7 1e-12 1e-9 0,0 4,4 > scenbad.grid
sed -i '40s/.*/0.05 1e-12x/' scenbad.grid
echo old > kept.tsv
for p in 1 3; do
  set +e
  mpi "$p" --scenarios 4 --seed 1 --quiet --npz kept.npz scenbad.grid kept.tsv 2>scenbad.err
  status=$?
  mpi "$p" --quiet --npz mesh7.grid mesh7.grid kept.tsv 2>npzinput.err
  status2=$?
  set -e
  [ "$status" -eq 1 ] && [ "$(grep -c '^meshvolt:' scenbad.err)" -eq 1 ] &&
    [ "$(grep '^meshvolt:' scenbad.err)" = "$("$serial" --scenarios 4 --seed 1 --quiet --npz kept.npz scenbad.grid kept.tsv 2>&1)" ] ||
    fail "scenarios of a bad grid on $p ranks: status $status, $(cat scenbad.err)"
  [ "$status2" -eq 1 ] && [ "$(grep -c '^meshvolt:' npzinput.err)" -eq 1 ] ||
    fail "--npz onto an input on $p ranks: status $status2, $(cat npzinput.err)"
  [ "$(cat kept.tsv)" = old ] && [ ! -e kept.npz ] && ! ls -A | grep -q partial ||
    fail "a refused run on $p ranks touched its outputs: $(ls -A)"
done
echo "mpi conformance: scenarios of a bad grid file, an archive onto an input: one line, outputs kept"

# --accuracy: rank 0 alone runs meshvolt's step search, then every rank runs
# at the step it measured. With the integrator named, the table, the droop
# map and the whole report (its timings aside) are meshvolt's bytes, the
# accuracy block and the search's error estimate among them, and so are the
# summary's lines of the choice and the estimate. A small mesh over 1 ns, so
# that the pilots are quick.
write_grid 12 10 2e-12 1e-9 0,0 3,4 4,4 6,9 11,9 > acc12.grid
printf '0 0\n11 9\n6 0\n' > acc12.pads
printf 'period 1000\nrect 2 2 7 6  0 0  30 0.02  400 0.01  1000 0\n' > acc12.loads
# same_accuracy NAME RANKS [options...]: meshvolt once, meshvolt-mpi on each of RANKS.
same_accuracy() {
  local name=$1 ranks=$2
  shift 2
  "$serial" --seed 31 --digits 17 --droop-map "$name.droop" --report "$name.json" "$@" acc12.grid "$name.tsv" \
    2>"$name.err" || fail "$name: meshvolt failed: $(cat "$name.err")"
  grep -q 'chosen for --accuracy' "$name.err" || fail "$name: meshvolt chose no step: $(cat "$name.err")"
  local p
  for p in ${ranks//,/ }; do
    mpi "$p" --seed 31 --digits 17 --droop-map "$name-$p.droop" --report "$name-$p.json" "$@" acc12.grid \
      "$name-$p.tsv" 2>"$name-$p.err" || fail "$name on $p ranks failed: $(cat "$name-$p.err")"
    cmp -s "$name.tsv" "$name-$p.tsv" || fail "$name on $p ranks: the table differs"
    cmp -s "$name.droop" "$name-$p.droop" || fail "$name on $p ranks: the droop map differs"
    python3 - "$name.json" "$name-$p.json" <<'EOF2' || fail "$name on $p ranks: the reports differ"
import json, sys
timing = {"pilotSeconds", "predictedSeconds", "secondsPerNodeStep", "wallSeconds", "steppingSeconds",
          "readSeconds", "writeSeconds", "nodeStepsPerSecond", "nsPerNodeStep", "kernel", "threads"}
def strip(o):
    if isinstance(o, dict):
        return {k: strip(v) for k, v in o.items() if k not in timing}
    if isinstance(o, list):
        return [strip(v) for v in o]
    return o
a, b = (strip(json.load(open(f))) for f in sys.argv[1:])
if "accuracy" not in a or not a.get("errorEstimate", {}).get("made"):
    sys.exit("meshvolt's report has no accuracy block or no estimate")
if a != b:
    for k in sorted(set(a) | set(b)):
        if a.get(k) != b.get(k):
            print(k, a.get(k), b.get(k), file=sys.stderr)
    sys.exit(1)
EOF2
    local lines='^meshvolt: (dt .* chosen for --accuracy|estimated error|warning: [^-])'
    [ "$(grep -E "$lines" "$name.err")" = "$(grep -E "$lines" "$name-$p.err")" ] ||
      fail "$name on $p ranks: the summary's accuracy lines or warnings differ: $(cat "$name-$p.err")"
  done
  echo "mpi conformance: $name: table, droop map, report and accuracy lines identical on ranks $ranks"
}
same_accuracy acctrap 1,2,3 --integrator trapezoidal --accuracy 1
same_accuracy accadi 1,2,3 --integrator adi --accuracy 1
same_accuracy accramp 2 --integrator trapezoidal --accuracy 2 --supply ramp
same_accuracy accdesign 2,3 --integrator trapezoidal --accuracy 1 --pads acc12.pads --loads acc12.loads
# Without --integrator the choice rests on measured timing: the run only has
# to finish and say which integrator it took, in the summary and the report.
mpi 2 --seed 31 --report accchoose.json --accuracy 1 acc12.grid accchoose.tsv 2>accchoose.err ||
  fail "accchoose on 2 ranks failed: $(cat accchoose.err)"
grep -qE '^meshvolt: the (trapezoidal rule|ADI scheme) chosen for --accuracy 1 %' accchoose.err &&
  python3 -c '
import json, sys
a = json.load(open(sys.argv[1]))["accuracy"]
sys.exit(a["integratorChosen"] not in ("trapezoidal", "adi") or a["model"] != a["integratorChosen"])' accchoose.json &&
  [ "$(tail -n +2 accchoose.tsv | wc -l)" -gt 0 ] || fail "accchoose on 2 ranks: $(cat accchoose.err)"
echo "mpi conformance: --accuracy without --integrator: ran on 2 ranks and said which it chose"
# A search that fails on rank 0 (a bad grid file), a bad percentage, a grid
# from a pipe (read twice): one line, meshvolt's where meshvolt refuses too,
# its status, the old output kept and nothing left behind.
write_grid 9 7 1e-12 1e-9 0,0 4,4 > accbad.grid
sed -i '40s/.*/0.05 1e-12x/' accbad.grid
echo old > acckept.tsv
while IFS='|' read -r name want args; do
  set +e
  # shellcheck disable=SC2086
  mpi 2 --quiet --report acckept.json $args acckept.tsv 2>"$name.err" <acc12.grid
  status=$?
  set -e
  [ "$status" -eq "$want" ] && [ "$(grep -c '^meshvolt:' "$name.err")" -eq 1 ] ||
    fail "$name on 2 ranks: status $status, $(cat "$name.err")"
  if [ "$name" != accpipe ]; then
    set +e
    # shellcheck disable=SC2086
    expected=$("$serial" --quiet --report acckept.json $args acckept.tsv 2>&1)
    set -e
    [ "$(grep '^meshvolt:' "$name.err")" = "$expected" ] || fail "$name on 2 ranks: expected '$expected', got: $(cat "$name.err")"
  else
    grep -q '^meshvolt: error: /dev/stdin: meshvolt-mpi --accuracy reads the grid file once for the search and again' \
      "$name.err" || fail "$name on 2 ranks: $(cat "$name.err")"
  fi
  [ "$(cat acckept.tsv)" = old ] && [ ! -e acckept.json ] && ! ls -A | grep -q partial ||
    fail "$name on 2 ranks touched its outputs: $(ls -A)"
done <<'CASES'
accbadgrid|1|--accuracy 1 accbad.grid
accbadpercent|2|--accuracy 0 acc12.grid
accpipe|1|--accuracy 1 /dev/stdin
CASES
echo "mpi conformance: --accuracy on a bad grid file, a bad percentage, a pipe: one line, outputs kept"

# Generator mode: the grid file, cur.txt and the table as meshvolt writes them.
mkdir serial-gen mpi-gen
printf '23 17 0.05 1e-12 2e-14 10\n1e-12 1e-9 6\n' | tee serial-gen/par.txt > mpi-gen/par.txt
(cd serial-gen && "$serial" --generate --seed 99 --digits 17 --quiet --droop-map droop.tsv grid.txt out.tsv 2>/dev/null) ||
  fail "generate: meshvolt failed"
(cd mpi-gen && mpi 3 --generate --seed 99 --digits 17 --quiet --droop-map droop.tsv grid.txt out.tsv 2>/dev/null) ||
  fail "generate: meshvolt-mpi failed"
for file in grid.txt cur.txt out.tsv droop.tsv; do
  cmp -s "serial-gen/$file" "mpi-gen/$file" || fail "generate: $file differs"
done
echo "mpi conformance: generator mode: grid file, cur.txt, table and droop map identical on 3 ranks"

# A bad grid file: meshvolt's error line, status 1, no output, on every
# rank count. Each rank reads its own byte range of the body, so the cases
# put the fault where the ranges meet.
expect_same_error() {
  local name=$1 grid=$2 ranks=$3
  set +e
  "$serial" --quiet "$grid" "$name-serial.tsv" 2>"$name-serial.err"
  local serial_status=$?
  mpi "$ranks" --quiet "$grid" "$name-mpi.tsv" 2>"$name-mpi.err"
  local mpi_status=$?
  set -e
  [ "$serial_status" -eq 1 ] || fail "$name: meshvolt exited with $serial_status"
  [ "$mpi_status" -ne 0 ] || fail "$name on $ranks ranks: meshvolt-mpi succeeded"
  local expected
  expected=$(cat "$name-serial.err")
  grep -qxF "$expected" "$name-mpi.err" || fail "$name on $ranks ranks: expected '$expected', got: $(cat "$name-mpi.err")"
  [ "$(grep -c '^meshvolt:' "$name-mpi.err")" -eq 1 ] ||
    fail "$name on $ranks ranks: more than one line from meshvolt-mpi: $(cat "$name-mpi.err")"
  [ ! -e "$name-mpi.tsv" ] || fail "$name on $ranks ranks: an output table was left"
  ! ls -A | grep -q 'partial' || fail "$name on $ranks ranks: temporary files left: $(ls -A)"
}
write_grid 9 7 1e-12 1e-9 0,0 4,4 > bad.grid
sed -i '40s/.*/0.05 1e-12x/' bad.grid
for p in 1 3; do expect_same_error bad bad.grid $p; done
# The fault placed where the last rank's byte range starts (the body is cut
# into equal ranges after the header line), so that the message comes from a
# rank other than 0, with the line and token numbers of the whole file: a
# malformed token across the cut, a branch whose R (0) the rank before reads
# and whose L (0) the last rank does, and a file that ends early.
place_fault() {
  python3 - "$@" <<'EOF2'
import sys
kind, ranks, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
text = open(path).read()
header_end = text.index("\n") + 1
for pad in range(200):
    body = text + " " * pad
    size = len(body) - header_end
    q = ranks - 1  # the last rank's range starts here
    cut = header_end + size // ranks * q + size % ranks * q // ranks
    starts = [k for k in range(header_end, len(body)) if not body[k].isspace() and body[k - 1].isspace()]
    index = {s: n for n, s in enumerate(starts)}
    inside = [s for s in starts if s < cut < s + len(body[s:].split(None, 1)[0])]
    after = [s for s in starts if s >= cut]
    if kind == "straddle" and inside:
        s = inside[0]
        n = len(body[s:].split(None, 1)[0])
        body = body[:s + n - 1] + "x" + body[s + n:]
        break
    # Tokens after the header: 2 probes (4 tokens), then R L pairs.
    if kind == "pair" and after and index[after[0]] >= 4 and (index[after[0]] - 4) % 2 == 1:
        l = after[0]
        r = starts[index[l] - 1]
        def zero(at):
            n = len(body[at:].split(None, 1)[0])
            return "0." + "0" * (n - 2)
        body = body[:r] + zero(r) + body[r + len(zero(r)):l] + zero(l) + body[l + len(zero(l)):]
        break
else:
    sys.exit("no place for the fault")
sys.stdout.write(body)
EOF2
}
write_grid 13 11 1e-12 1e-9 0,0 6,6 > fault.grid
for p in 2 3 4; do
  place_fault straddle $p fault.grid > straddle-$p.grid
  expect_same_error straddle straddle-$p.grid $p
  place_fault pair $p fault.grid > pair-$p.grid
  grep -q 'both 0' <("$serial" --quiet pair-$p.grid pair.tsv 2>&1) || fail "pair on $p ranks: the case does not test the pair"
  expect_same_error pair pair-$p.grid $p
done
head -n -3 fault.grid > short.grid
for p in 2 4; do expect_same_error short short.grid $p; done
echo "mpi conformance: bad grid files (a token across two ranks' byte ranges, a branch read by two ranks, a short file): meshvolt's error line, no output"

# The header's checks in meshvolt's order: the memory a mesh needs before
# whether its body fits the file. Each rank checks its own slab's need.
printf '40000 40000 1e-12 1e-9 0\n0.05 1e-12\n' > huge.grid
# The free memory in the message changes from run to run: the words are compared.
expect_memory_error() {
  local name=$1 ranks=$2 words=$3
  set +e
  if [ "$ranks" = serial ]; then "$serial" --quiet huge.grid "$name.tsv" 2>"$name.err"; else mpi "$ranks" --quiet huge.grid "$name.tsv" 2>"$name.err"; fi
  local status=$?
  set -e
  [ "$status" -ne 0 ] && [ "$(grep -c '^meshvolt:' "$name.err")" -eq 1 ] && [ ! -e "$name.tsv" ] &&
    grep -qE "^meshvolt: error: huge.grid: header: a 40000 x 40000 mesh with 0 probes over 1000 steps needs about .+ of memory$words\$" "$name.err" ||
    fail "$name: status $status, $(cat "$name.err")"
}
expect_memory_error huge-serial serial ', more than the .+ available'
expect_memory_error huge-1 1 ', more than the .+ available'
expect_memory_error huge-2 2 ' on each of 2 ranks, more than the .+ available to each of the 2 ranks on this machine'
printf '1000 1000 1e-12 1e-9 0\n0.05 1e-12\n' > unfit.grid
for p in 2 3; do expect_same_error unfit unfit.grid $p; done
echo "mpi conformance: a mesh too large for memory, a body too short for its header: refused in meshvolt's order"

# A mesh that blows up (capacitances of 1e-300 F), its only probe on the pad:
# the warning names the first node left non-finite, found on whichever rank.
"$source_dir/tools/make-uniform-grid" 6 5 1e-12 1e-9 1 0.05 1e-12 1e-300 > blown.grid
"$serial" --seed 3 --quiet blown.grid blown.tsv 2>blown.err || fail "blown-up mesh: meshvolt failed"
mpi 3 --seed 3 --quiet blown.grid blown-mpi.tsv 2>blown-mpi.err || fail "blown-up mesh: meshvolt-mpi failed"
grep -q 'non-finite' blown.err || fail "blown-up mesh: meshvolt gave no warning: $(cat blown.err)"
[ "$(grep '^meshvolt:' blown-mpi.err)" = "$(cat blown.err)" ] || fail "blown-up mesh: warnings differ: $(cat blown-mpi.err)"
cmp -s blown.tsv blown-mpi.tsv || fail "blown-up mesh: the table differs"
echo "mpi conformance: blown-up mesh: meshvolt's warning and table on 3 ranks"
# With a droop map the ranks hold its rows only: the report's worst node and
# the warning name the node that went non-finite first, found by a reduction.
compare blown 2,3 blown.grid

# A droop map written in place (a pipe here) has no offsets: the ranks' rows
# reach it through rank 0, in order.
"$serial" --seed 7 --digits 17 --quiet --droop-map /dev/stdout mesh97.grid piped.tsv 2>/dev/null >piped.droop
mpi 3 --seed 7 --digits 17 --quiet --droop-map /dev/stdout mesh97.grid piped-mpi.tsv 2>/dev/null >piped-mpi.droop
cmp -s piped.droop piped-mpi.droop || fail "droop map to a pipe on 3 ranks differs"
echo "mpi conformance: droop map to a pipe identical on 3 ranks"

# The literal half-steps are meshvolt's alone: a bad option, status 2.
set +e
mpi 2 --reference mesh7.grid ref.tsv 2>ref.err
status=$?
set -e
[ "$status" -ne 0 ] && grep -q '^meshvolt: error: --reference: ' ref.err && [ ! -e ref.tsv ] ||
  fail "--reference: status $status, $(cat ref.err)"
echo "mpi conformance: --reference refused"

# Ranks launched with different command lines (mpirun A : B): a rank whose
# options fail stops every rank (it used to leave the others waiting
# forever), and ranks whose options differ are refused (a table that matches
# neither run); either way one line from rank 0, status 2, no output.
mpmd() {
  local left=$1 right=$2 out=$3
  # shellcheck disable=SC2086
  timeout 120 mpirun --oversubscribe -np 1 "$distributed" $left mesh7.grid "$out" : \
    -np 1 "$distributed" $right mesh7.grid "$out"
}
while IFS='|' read -r name left right expected; do
  set +e
  mpmd "$left" "$right" "$name.tsv" 2>"$name.err"
  status=$?
  set -e
  [ "$status" -eq 2 ] && [ "$(grep -c '^meshvolt:' "$name.err")" -eq 1 ] &&
    grep -qxF "meshvolt: error: $expected" "$name.err" && [ ! -e "$name.tsv" ] ||
    fail "$name: status $status, $(cat "$name.err")"
done <<'CASES'
bogus|--quiet|--quiet --bogus|rank 1: The following argument was not expected: --bogus
help|--quiet|--help|--help: given on rank 1, not given on rank 0; every rank must be given the same options
supply|--quiet|--quiet --supply ramp|--supply: ramp on rank 1, flat on rank 0; every rank must be given the same options
seed|--seed 1|--seed 2|--seed: 2 on rank 1, 1 on rank 0; every rank must be given the same options
reference|--quiet|--quiet --reference|rank 1: --reference: meshvolt-mpi has no literal half-steps; run meshvolt --reference for them
CASES
# The same options written differently are the same options.
mpmd "--seed 7 --quiet" "--quiet --seed 07" same.tsv 2>same.err || fail "same options: $(cat same.err)"
echo "mpi conformance: ranks with failing or different options stop together"
