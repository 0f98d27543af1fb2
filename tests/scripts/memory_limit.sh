#!/usr/bin/env bash
# A mesh too large for the memory this process may use is refused from its
# header, with its estimate, before anything large is allocated; a small mesh
# still runs under the same limit. The limit is an address-space limit
# (ulimit -v), which AddressSanitizer's shadow memory can never meet.
set -euo pipefail
binary=$1
source_dir=$2
if [ -n "${MESHVOLT_SANITIZED:-}" ]; then
  echo "memory_limit: skipped under the sanitizers"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "memory_limit: $*" >&2; exit 1; }

printf '2000 2000 1e-12 1e-9 4\n' > big.grid
echo precious > out.tsv
status=0
(ulimit -v 400000 && exec /usr/bin/time -f '%M' -o peak.txt "$binary" big.grid out.tsv) 2> err.txt || status=$?
[ "$status" -eq 1 ] || fail "exit status $status, expected 1: $(cat err.txt)"
grep -Eq '^meshvolt: error: big.grid: header: a 2000 x 2000 mesh with 4 probes over 1000 steps needs about [0-9.]+ GB of memory, more than the 0.41 GB available$' err.txt ||
  fail "unexpected message: $(cat err.txt)"
peak_kb=$(tail -n 1 peak.txt)
[ "$peak_kb" -lt 50000 ] || fail "peak memory $peak_kb KB before the refusal"
[ "$(cat out.tsv)" = precious ] || fail "out.tsv was changed"

"$source_dir/tools/make-uniform-grid" 20 20 1e-12 1e-9 2 > small.grid
(ulimit -v 400000 && exec "$binary" --quiet small.grid out.tsv) || fail "a small mesh did not run under the same limit"
[ "$(wc -l < out.tsv)" -eq 1001 ] || fail "small run wrote $(wc -l < out.tsv) lines"
echo "memory_limit: ok (refused with a peak of $peak_kb KB)"
