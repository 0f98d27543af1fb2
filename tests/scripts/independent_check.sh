#!/usr/bin/env bash
# Runs meshvolt on small hand-made meshes and compares its table, printed
# with 17 significant digits, byte for byte with the independent Python model
# (independent_model.py). Any difference in the operation order of the
# schedule, the generator draws, the pulse templates, the switching, the line
# systems, the half-steps, the supply pad or the output shows up here.
#
# Usage: independent_check.sh MESHVOLT-BINARY SOURCE-DIR
set -euo pipefail
binary=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
source_dir=$(cd "$2" && pwd)
model="$source_dir/tests/scripts/independent_model.py"
python=$(command -v python3 || echo /usr/bin/python3)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "independent_check: $*" >&2; exit 1; }

# 3 x 4 mesh, dt 1 ps, 1 ns: 2 half periods of 500 steps, 1000 rows.
# Probes: an inner node, a far corner and the supply pad.
{
  printf '3\n4\n1e-12\n1e-9\n3\n'
  printf '1\n2\n2\n3\n0\n0\n'
  # x-branches, j outer, i inner: rX TAB lX
  printf '0.52\t1.1e-11\n0.47\t0.93e-11\n'
  printf '0.61\t1.25e-11\n0.39\t0.88e-11\n'
  printf '0.55\t1.02e-11\n0.44\t1.17e-11\n'
  printf '0.5\t1e-11\n0.58\t0.97e-11\n'
  # y-branches, i outer, j inner
  printf '0.41\t0.9e-11\n0.6\t1.2e-11\n0.53\t1.05e-11\n'
  printf '0.48\t1.15e-11\n0.57\t0.95e-11\n0.45\t1.08e-11\n'
  printf '0.62\t1.3e-11\n0.43\t0.86e-11\n0.51\t1.01e-11\n'
  # capacitances, one row per j
  printf '2.1e-13\t3.05e-13\t1.95e-13\t\n'
  printf '2.9e-13\t4.2e-13\t3.1e-13\t\n'
  printf '3.2e-13\t3.95e-13\t2.85e-13\t\n'
  printf '1.9e-13\t3.3e-13\t2.05e-13\t\n'
} > mesh3x4.txt

# 2 x 2 mesh, dt 3 ps (332 half-steps per half period, 166 steps each),
# 2 ns: 4 half periods, 664 rows. Tokens laid out on few lines on purpose.
printf '2 2 3e-12 2e-9 3  1 1 0 1 1 0\n' > mesh2x2.txt
printf '0.35 7.5e-12 0.72 1.4e-11\n0.5 9e-12 0.64 1.1e-11\n' >> mesh2x2.txt
printf '1.5e-13 2.6e-13 3.4e-13 2.2e-13\n' >> mesh2x2.txt

# 4 x 2 mesh, dt 0.5 ps: delays of four half-steps per picosecond, 2000 rows.
{
  printf '4\n2\n5e-13\n1e-9\n2\n3\n1\n0\n1\n'
  printf '0.3\t8e-12\n0.45\t1.1e-11\n0.38\t9.5e-12\n'
  printf '0.52\t1.2e-11\n0.33\t8.5e-12\n0.41\t1.05e-11\n'
  printf '0.6\t1.3e-11\n0.49\t1e-11\n0.36\t9e-12\n0.55\t1.15e-11\n'
  printf '2.5e-13\t3.5e-13\t3e-13\t2e-13\t\n'
  printf '2.2e-13\t3.8e-13\t2.7e-13\t2.4e-13\t\n'
} > mesh4x2.txt

# Seeds picked so that most half periods switch several nodes, the supply pad
# among them, and picks that hit an already switched node are redrawn.
checked=0
for case in mesh3x4.txt:42 mesh2x2.txt:42 mesh4x2.txt:123; do
  grid=${case%:*}
  seed=${case#*:}
  for supply in flat ramp; do
    name="${grid%.txt}-$supply"
    "$python" "$model" "$grid" "$seed" --supply "$supply" --digits 17 > "$name.model.tsv" \
      || fail "$name: the model failed"
    [ "$(wc -l < "$name.model.tsv")" -gt 1 ] || fail "$name: the model wrote no rows"
    # The production kernel, the literal reference half-steps and a threaded
    # run must all agree with the model to the last bit.
    for variant in default reference threads; do
      case $variant in
        default) extra=() ;;
        reference) extra=(--reference) ;;
        threads) extra=(--threads 2) ;;
      esac
      out="$name-$variant.program.tsv"
      "$binary" --seed "$seed" --quiet --supply "$supply" --digits 17 "${extra[@]}" "$grid" "$out" \
        > "$name-$variant.stdout" 2> "$name-$variant.stderr" \
        || fail "$name ($variant): meshvolt failed: $(cat "$name-$variant.stderr")"
      if ! cmp -s "$out" "$name.model.tsv"; then
        echo "independent_check: $name ($variant): meshvolt (<) and the model (>) differ" >&2
        diff "$out" "$name.model.tsv" | head -n 12 >&2 || true
        exit 1
      fi
      checked=$((checked + 1))
    done
  done
done
# The table as written by default: six significant digits, three-digit
# exponents (the ramp's first rows go below 1e-4).
"$python" "$model" mesh3x4.txt 42 --supply ramp > default-digits.model.tsv || fail "the model failed"
"$binary" --seed 42 --quiet --supply ramp mesh3x4.txt default-digits.program.tsv 2> default-digits.stderr \
  || fail "default digits: meshvolt failed: $(cat default-digits.stderr)"
grep -q 'e-00' default-digits.model.tsv || fail "default digits: no exponent notation exercised"
if ! cmp -s default-digits.program.tsv default-digits.model.tsv; then
  echo "independent_check: default digits: meshvolt (<) and the model (>) differ" >&2
  diff default-digits.program.tsv default-digits.model.tsv | head -n 12 >&2 || true
  exit 1
fi
checked=$((checked + 1))
echo "independent_check: ok ($checked runs identical to the model)"
