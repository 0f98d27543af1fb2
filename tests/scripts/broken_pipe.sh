#!/usr/bin/env bash
# An output written to a pipe whose reader goes away (`meshvolt ... /dev/stdout
# | head -1`) stops the run like any other signal: status 141, one line on
# standard error, every other output's temporary file removed and every
# existing file kept.
set -euo pipefail
binary=$(realpath -- "$1")
source_dir=$(realpath -- "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "broken_pipe: $*" >&2; exit 1; }

# 40000 rows of three probes, about 1.5 MB: far more than a pipe holds, so
# the table is still being written when head has gone.
"$source_dir/tools/make-uniform-grid" 6 6 1e-12 4e-8 3 0.05 1e-10 1e-11 > grid.txt
echo "old map" > d.tsv
set +e
"$binary" --quiet --droop-map d.tsv grid.txt /dev/stdout 2> err.txt | head -n 1 > first.txt
status=${PIPESTATUS[0]}
set -e
[ "$status" -eq 141 ] || fail "exit status $status, expected 141: $(cat err.txt)"
[ "$(cat first.txt)" = "$(printf 'time(ps)\tV[0][0]\tV[2][2]\tV[5][5]\t')" ] || fail "first line: $(cat first.txt)"
[ "$(wc -l < err.txt)" -eq 1 ] || fail "expected one line on stderr, got: $(cat err.txt)"
grep -Eq '^meshvolt: interrupted by SIGPIPE( after [0-9]+ of [0-9]+ time steps)?; unfinished output files were removed$' err.txt ||
  fail "unexpected message: $(cat err.txt)"
[ "$(cat d.tsv)" = "old map" ] || fail "d.tsv was changed"
leftovers=$(ls | grep partial || true)
[ -z "$leftovers" ] || fail "temporary files left: $leftovers"
echo "broken_pipe: ok"
