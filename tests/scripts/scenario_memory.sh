#!/usr/bin/env bash
# Scenarios side by side on two threads hold two scenarios' memory however
# many run: the peak of ten is that of two, give or take a finished
# scenario waiting for its turn in the reduction. (glibc's growing mmap
# threshold once let the threads' heaps keep every scenario's high-water
# mark, the peak climbing with the count.)
set -euo pipefail
binary=$1
source_dir=$2
if [ -n "${MESHVOLT_SANITIZED:-}" ]; then
  echo "scenario_memory: skipped under the sanitizers"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "scenario_memory: $*" >&2; exit 1; }

"$source_dir/tools/make-uniform-grid" 256 256 1e-12 5e-10 2 > grid.txt
peak() {  # peak resident KB of N scenarios on two threads
  /usr/bin/time -f '%M' -o peak.txt "$binary" --quiet --seed 3 --no-error-estimate --threads 2 --scenarios "$1" \
    grid.txt out.txt 2>/dev/null || fail "$1 scenarios failed"
  tail -n 1 peak.txt
}
two=$(peak 2)
ten=$(peak 10)
# A 256 x 256 scenario is about 45 MB, one waiting outcome 1.6 MB; the
# heaps kept some 35 MB more.
[ "$ten" -lt $((two + 15000)) ] || fail "peak of 10 scenarios $ten KB, of 2 scenarios $two KB"
echo "scenario_memory: ok (2 scenarios $two KB, 10 scenarios $ten KB)"
