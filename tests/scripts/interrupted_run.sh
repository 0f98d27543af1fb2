#!/usr/bin/env bash
# A run stopped by a signal ends within a time step with one line on standard
# error and status 128 + signal, leaves no partial output behind and keeps
# every file it would have replaced, in generator mode the grid file and
# cur.txt included.
set -euo pipefail
set -m  # background jobs keep SIGINT, as they do from an interactive shell
binary=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "interrupted_run: $*" >&2; exit 1; }

# Starts meshvolt with the given arguments, waits until it is in its time
# loop (its table's temporary file exists, plus a moment), sends the signal
# and checks the status and the one line.
stop_run() {
  local signal=$1 status_expected=$2
  shift 2
  "$binary" "$@" 2> err.txt &
  local pid=$!
  for _ in $(seq 200); do
    compgen -G 'out.tsv.partial-*' > /dev/null && break
    sleep 0.05
  done
  compgen -G 'out.tsv.partial-*' > /dev/null || fail "the run never opened its output"
  sleep 0.5
  kill "-$signal" "$pid"
  local status=0
  wait "$pid" || status=$?
  [ "$status" -eq "$status_expected" ] || fail "SIG$signal: exit status $status, expected $status_expected: $(cat err.txt)"
  # The accuracy advisory may come first; the stop itself is one line.
  grep -v '^meshvolt: warning: ' err.txt > stop.txt || true
  [ "$(wc -l < stop.txt)" -eq 1 ] || fail "SIG$signal: expected one line on stderr, got: $(cat err.txt)"
  grep -Eq "^meshvolt: interrupted by SIG$signal( after [0-9]+ of [0-9]+ time steps)?; unfinished output files were removed$" stop.txt ||
    fail "SIG$signal: unexpected message: $(cat err.txt)"
  local leftovers
  leftovers=$(ls | grep partial || true)
  rm -f err.txt stop.txt
  [ -z "$leftovers" ] || fail "SIG$signal: temporary files left: $leftovers"
}

# Long enough (a million steps) that it is surely still running when stopped.
"$source_dir/tools/make-uniform-grid" 60 60 1e-12 1e-6 2 > grid.txt
echo "precious" > out.tsv
echo "old map" > droop.tsv
cp grid.txt grid.before

stop_run TERM 143 --quiet --droop-map droop.tsv grid.txt out.tsv
stop_run INT 130 --quiet --droop-map droop.tsv grid.txt out.tsv
[ "$(cat out.tsv)" = precious ] || fail "out.tsv was changed"
[ "$(cat droop.tsv)" = "old map" ] || fail "droop.tsv was changed"
cmp -s grid.txt grid.before || fail "grid.txt was changed"

# Generator mode: the new grid file and cur.txt stay temporary until the end.
echo "60 60 0.05 1e-13 2e-15 10 1e-12 1e-6 2" > par.txt
echo "old pulse" > cur.txt
stop_run TERM 143 --generate --quiet grid.txt out.tsv
cmp -s grid.txt grid.before || fail "generator mode: grid.txt was replaced"
[ "$(cat cur.txt)" = "old pulse" ] || fail "generator mode: cur.txt was replaced"
[ "$(cat out.tsv)" = precious ] || fail "generator mode: out.tsv was changed"
echo "interrupted_run: ok"
