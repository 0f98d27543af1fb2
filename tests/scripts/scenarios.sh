#!/usr/bin/env bash
# --scenarios against single runs at 17 digits: one scenario's envelope is
# its run's table; three scenarios' envelopes and droop statistics are the
# min, max, mean (in seed order) and lowest of the three runs, with either
# integrator and with a design's loads; the bytes do not change with the
# thread count; the npz holds the same numbers; bad inputs are refused with
# one line and nothing written.
set -euo pipefail
binary=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "scenarios: $*" >&2; exit 1; }
py=/usr/bin/python3

$py "$source_dir/tools/make-uniform-grid" 6 5 1e-12 2e-9 3 > grid.txt
printf 'period 1000\nnode 2 3  0 0  100 0.002  400 0\nrect 0 0 2 2  0 0  300 0.001  600 0\n' > d.loads

compare() {  # scenario outputs (prefix s) against single runs r9 r10 r11 ...
  $py - "$@" <<'PY'
import json, sys
import numpy as np
prefix, seeds = sys.argv[1], [int(s) for s in sys.argv[2:]]
def rows(name):
    lines = open(name).read().splitlines()
    return lines[0].rstrip("\t").split("\t"), np.array([[float(x) for x in l.split("\t")[:-1]] for l in lines[1:]])
def same(a, b, what):
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    if a.shape != b.shape or not np.array_equal(a.view(np.uint64), b.view(np.uint64)):
        sys.exit(f"{prefix}: {what} differs")
head, env = rows(prefix + ".txt")
runs = [rows(f"r{s}.txt")[1] for s in seeds]
maps = [rows(f"r{s}.map")[1] for s in seeds]
probes = (env.shape[1] - 1) // 3
same(env[:, 0], runs[0][:, 0], "time")
mean = runs[0][:, 1:]
for r in runs[1:]: mean = mean + r[:, 1:]   # in seed order
mean = mean / len(runs)
for p in range(probes):
    column = np.array([r[:, 1 + p] for r in runs])
    same(env[:, 1 + 3 * p], column.min(axis=0), f"min of probe {p}")
    same(env[:, 2 + 3 * p], column.max(axis=0), f"max of probe {p}")
    same(env[:, 3 + 3 * p], mean[:, p], f"mean of probe {p}")
    assert head[1 + 3 * p].startswith("min V[") and head[3 + 3 * p].startswith("mean V["), head
_, m = rows(prefix + ".map")
lows = np.array([r[:, 2] for r in maps])       # scenario x node
worst = lows.argmin(axis=0)                    # the first scenario on a tie
same(m[:, 2], lows.min(axis=0), "vMinWorst")
same(m[:, 3], np.array(seeds)[worst], "seedOfWorst")
same(m[:, 4], np.array([maps[w][k, 3] for k, w in enumerate(worst)]), "timeOfWorst")
lmean = lows[0]
for l in lows[1:]: lmean = lmean + l
same(m[:, 5], lmean / len(seeds), "vMinMean")
n = len(seeds); rank = n - (95 * n + 99) // 100 + 1   # nearest rank of the drop, counted from the lowest
same(m[:, 6], np.sort(lows, axis=0)[rank - 1], "vMinP95")
same(m[:, 7], np.array([r[:, 4] for r in maps]).max(axis=0), "vMax")
d = np.load(prefix + ".npz")
list(d["seeds"]) == seeds or sys.exit("seeds")
for k, name in enumerate(["envelope_min", "envelope_max", "envelope_mean"]):
    same(d[name], env[:, 1 + k::3], name)
nx, ny = d["vmin_worst"].shape
for k, name in [(2, "vmin_worst"), (3, "vmin_worst_seed"), (5, "vmin_mean"), (6, "vmin_p95")]:
    same(d[name].ravel(), m[:, k], name)
same(d["vmin"], d["vmin_worst"], "vmin")
drops = [1.0 - l.min() for l in lows]
same(d["scenario_worst_drop"], drops, "scenario_worst_drop")
nodes = [divmod(int(l.argmin()), ny) for l in lows]
(d["scenario_worst_node"] == np.array(nodes)).all() or sys.exit("scenario_worst_node")
report = json.load(open(prefix + ".json"))["scenarios"]
[s["seed"] for s in report["scenarios"]] == seeds or sys.exit("report seeds")
report["worst"]["seed"] == seeds[int(np.argmax(drops))] or sys.exit("report worst")
PY
}

for case in "adi" "trapezoidal" "adi-loads"; do
  opts=(--quiet --digits 17)
  [ "$case" = trapezoidal ] && opts+=(--integrator trapezoidal)
  [ "$case" = adi-loads ] && opts+=(--loads d.loads --loads-mode add)
  for seed in 9 10 11; do
    "$binary" "${opts[@]}" --seed $seed --droop-map r$seed.map grid.txt r$seed.txt 2>/dev/null || fail "$case: run $seed"
  done
  for threads in 1 2; do  # the same names in two directories: the npz's settings name them
    mkdir -p t$threads && (cd t$threads && "$binary" "${opts[@]/d.loads/../d.loads}" --seed 9 --scenarios 3 \
      --threads $threads --droop-map s.map --report s.json --npz s.npz ../grid.txt s.txt 2>/dev/null) \
      || fail "$case: scenarios on $threads threads"
  done
  for f in txt map npz; do cmp -s t1/s.$f t2/s.$f || fail "$case: the .$f differs between 1 and 2 threads"; done
  cp t1/s.txt t1/s.map t1/s.npz t1/s.json .
  compare s 9 10 11 || fail "$case: three scenarios"
  "$binary" "${opts[@]}" --seed 10 --scenarios 1 --droop-map one.map --report one.json --npz one.npz grid.txt one.txt \
    2>/dev/null || fail "$case: one scenario"
  compare one 10 || fail "$case: one scenario"
done

# The summary names the worst scenario and the run that replays it.
"$binary" --seed 9 --scenarios 3 grid.txt s.txt 2>err.txt
grep -q '^meshvolt: worst scenario: seed \(9\|10\|11\), ' err.txt || fail "summary: $(cat err.txt)"
grep -q '^meshvolt: replay it: meshvolt --seed [0-9]* grid.txt s.txt.seed[0-9]*$' err.txt || fail "replay: $(cat err.txt)"

# --accuracy: the search measures one step on the first seed and every
# scenario runs at it; each is then the run its replay command makes.
"$binary" --digits 17 --seed 9 --scenarios 2 --accuracy 2 --droop-map a.map --report a.json --npz a.npz \
  grid.txt a.txt 2>err.txt || fail "--accuracy with scenarios: $(cat err.txt)"
grep -q '^meshvolt: every scenario at the step measured on seed 9: dt ' err.txt || fail "accuracy line: $(cat err.txt)"
replay=$(sed -n 's/^meshvolt: replay it: meshvolt //p' err.txt)
case "$replay" in *"--dt "*) ;; *) fail "the replay gives no --dt: $replay" ;; esac
read -r -a words <<< "$(echo "$replay" | sed 's/--seed [0-9]* //; s/ grid.txt .*//')"
for seed in 9 10; do
  "$binary" --quiet --seed $seed "${words[@]}" --droop-map r$seed.map grid.txt r$seed.txt 2>/dev/null \
    || fail "--accuracy: the replay of seed $seed"
done
compare a 9 10 || fail "--accuracy: two scenarios against their replays"
$py -c 'import json,sys; a=json.load(open("a.json"))["accuracy"]; sys.exit(0 if a["measuredOnSeed"]==9 and a["dt"]>0 else 1)' \
  || fail "the report's accuracy block"

# Bad inputs: one line, the option's status, nothing written.
while IFS='|' read -r status expected args; do
  read -r -a words <<< "$args"
  rm -f new.*
  code=0
  "$binary" "${words[@]}" grid.txt new.txt 2>err.txt || code=$?
  [ "$code" -eq "$status" ] || fail "$args: status $code, expected $status"
  [ "$(wc -l < err.txt)" -eq 1 ] && grep -q -- "$expected" err.txt || fail "$args: $(cat err.txt)"
  [ -z "$(ls new.* 2>/dev/null)" ] || fail "$args: wrote $(ls new.*)"
done <<'CASES'
2|--scenarios: expected a whole number from 1 to|--scenarios 0
2|past the last seed 4294967295|--seed 4294967290 --scenarios 7
2|cannot be combined with --export-spice|--scenarios 2 --export-spice new.cir
1|npz file would overwrite the grid file|--scenarios 2 --npz grid.txt
CASES
"$binary" --quiet --seed 4294967289 --scenarios 7 grid.txt new.txt 2>/dev/null || fail "the last seeds refused"
echo "scenarios: ok"
