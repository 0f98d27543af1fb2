# Shared by the ngspice cross-check scripts (sourced first thing): their
# start, one run of tools/meshvolt-spicecheck and the figures of its summary
# line
#   "summary: largest difference X mV (...), Y % of droop (...); ..."

# spice_check_start NAME MESHVOLT-BINARY SOURCE-DIR: sets `binary` and
# `source_dir`, works in a temporary directory removed at exit, defines
# `fail`, and fails when ngspice is missing (CI installs it through
# tools/install-deps; a missing one fails the check rather than skip it).
spice_check_start() {
  check_name=$1
  binary=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
  source_dir=$(cd "$3" && pwd)
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  cd "$work"
  command -v ngspice > /dev/null || fail "ngspice is not installed (tools/install-deps installs it)"
}
fail() { echo "$check_name: $*" >&2; exit 1; }

# spicecheck_summary TAG ARGS... -> the check's output in check-TAG.txt and on
# standard error, its summary line on standard output.
spicecheck_summary() {
  local tag=$1
  shift
  "$source_dir/tools/meshvolt-spicecheck" "$@" --meshvolt "$binary" --timeout 300 > "check-$tag.txt" ||
    fail "dt $tag: the check failed"
  cat "check-$tag.txt" >&2
  grep '^summary: ' "check-$tag.txt"
}
millivolts() { sed -n 's/^summary: largest difference \([^ ]*\) mV.*/\1/p'; }
percent() { sed -n 's/^summary: .*), \([^ ]*\) % of droop.*/\1/p'; }

# second_order_check NAME JUDGED_DT OTHER_DT: runs `check DT` (defined by the
# caller: one spicecheck_summary at step DT) at both steps. The difference at
# JUDGED_DT must be at most 1 % of the droop, and the larger step's
# difference at least 2.5x the smaller's, as a second-order scheme gives (4x
# in the limit). A wrong sign, coupling or load time in the netlist or the
# run shows up as an error of the size of the droop itself, at any step.
second_order_check() {
  local name=$1 judged_dt=$2 other_dt=$3 judged other
  judged=$(check "$judged_dt" | tail -n 1)
  other=$(check "$other_dt" | tail -n 1)
  local judged_mv judged_percent other_mv
  judged_mv=$(millivolts <<< "$judged")
  judged_percent=$(percent <<< "$judged")
  other_mv=$(millivolts <<< "$other")
  [ -n "$judged_mv" ] && [ -n "$judged_percent" ] && [ -n "$other_mv" ] ||
    fail "unreadable summary: $judged / $other"
  python3 - "$name" "$judged_dt" "$judged_mv" "$judged_percent" "$other_dt" "$other_mv" <<'PY'
import sys
name = sys.argv[1]
judged_dt, judged_mv, judged_percent, other_dt, other_mv = map(float, sys.argv[2:])
ps = lambda dt: f"{dt * 1e12:g} ps"
(small_dt, small_mv), (large_dt, large_mv) = sorted([(judged_dt, judged_mv), (other_dt, other_mv)])
ok = True
if not judged_percent <= 1.0:
    print(f"{name}: dt {ps(judged_dt)}: largest difference {judged_percent} % of droop, expected at most 1 %")
    ok = False
if small_mv == 0 or large_mv == 0:
    print(f"{name}: zero difference: the comparison compared nothing")
    ok = False
elif large_mv / small_mv < 2.5:
    print(f"{name}: dt {ps(small_dt)} -> {ps(large_dt)} took the difference from {small_mv} mV to {large_mv} mV, "
          "expected at least 2.5x more")
    ok = False
ratio = large_mv / small_mv if small_mv else float("inf")
print(f"{name}: {'ok' if ok else 'FAILED'}: {judged_percent} % of droop at dt {ps(judged_dt)}, "
      f"{ratio:.2f}x more at {ps(large_dt)} than at {ps(small_dt)}")
sys.exit(0 if ok else 1)
PY
}
