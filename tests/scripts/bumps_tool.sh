#!/usr/bin/env bash
# tools/meshvolt-bumps: a perimeter keeps its bumps at most a pitch apart and
# never puts one next to a corner; an array whose pitch is wider than the
# mesh gets one bump in the middle instead of a complaint about an offset
# nobody gave; a bad --offset is named.
set -euo pipefail
source_dir=$(realpath -- "$2")
bumps="$source_dir/tools/meshvolt-bumps"
fail() { echo "bumps_tool: $*" >&2; exit 1; }

# Every perimeter: the four corners, bumps only on the edge, no two
# neighbours, and no gap along a side wider than the pitch.
for shape in "10 10 3" "10 10 5" "11 7 4" "64 64 8" "9 30 5" "2 2 1"; do
  set -- $shape
  "$bumps" "$1" "$2" perimeter --pitch "$3" | python3 -c '
import sys
nx, ny, pitch = map(int, sys.argv[1:])
nodes = {tuple(map(int, l.split())) for l in sys.stdin if not l.startswith("#")}
assert {(0, 0), (nx - 1, 0), (0, ny - 1), (nx - 1, ny - 1)} <= nodes, "a corner is missing"
assert all(i in (0, nx - 1) or j in (0, ny - 1) for i, j in nodes), "a bump inside the mesh"
for side in ([i for i, j in nodes if j == 0], [j for i, j in nodes if i == 0]):
    side.sort()
    gaps = [b - a for a, b in zip(side, side[1:])]
    assert max(gaps) <= pitch, f"a gap of {max(gaps)} with pitch {pitch}"
    assert pitch == 1 or min(gaps) >= 2, f"two neighbouring bumps on a side: {side}"
' "$1" "$2" "$3" || fail "perimeter $shape"
done

out=$("$bumps" 10 10 array --pitch 100) || fail "array --pitch 100 was refused"
[ "$(grep -v '^#' <<<"$out")" = "4 4" ] || fail "array --pitch 100 on 10 x 10: expected one bump at (4,4), got: $out"
grep -q '^# 1 bump: i j$' <<<"$out" || fail "one bump is not counted as one: $out"

set +e
err=$("$bumps" 10 10 array --offset 20 0 2>&1 >/dev/null)
status=$?
set -e
[ "$status" -eq 2 ] || fail "an offset outside the mesh exited with $status"
grep -q -- '--offset must be a node of the mesh' <<<"$err" || fail "the bad offset is not named: $err"
echo "bumps_tool: ok"
