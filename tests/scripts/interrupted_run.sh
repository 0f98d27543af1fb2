#!/usr/bin/env bash
# A run stopped by a signal leaves no partial output behind and keeps the
# file it would have replaced.
set -euo pipefail
binary=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "interrupted_run: $*" >&2; exit 1; }

# Long enough (a million steps) that it is surely still running when stopped.
"$source_dir/tools/make-uniform-grid" 60 60 1e-12 1e-6 2 > grid.txt
echo "precious" > out.tsv

"$binary" --quiet --droop-map droop.tsv grid.txt out.tsv &
pid=$!
for _ in $(seq 100); do
  compgen -G 'out.tsv.partial-*' > /dev/null && break
  sleep 0.1
done
compgen -G 'out.tsv.partial-*' > /dev/null || fail "the run never opened its output"
sleep 0.3
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
[ "$status" -eq 143 ] || fail "exit status $status, expected 143 (terminated)"
[ "$(cat out.tsv)" = precious ] || fail "out.tsv was changed"
[ ! -e droop.tsv ] || fail "droop.tsv was written"
leftovers=$(ls | grep partial || true)
[ -z "$leftovers" ] || fail "temporary files left: $leftovers"
echo "interrupted_run: ok"
