#!/usr/bin/env bash
# When tools/meshvolt-spicecheck fails, the log its message points to still
# exists: the check's folder is kept and named (it used to be removed with
# the message still pointing into it).
set -euo pipefail
binary=$(realpath -- "$1")
source_dir=$(realpath -- "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "spicecheck_failure: $*" >&2; exit 1; }

"$source_dir/tools/make-uniform-grid" 3 3 1e-12 1e-9 2 0.05 1e-10 1e-11 > grid.txt
# An ngspice that never finishes: the check gives up after its timeout.
printf '#!/bin/sh\nsleep 30\n' > slow-ngspice
chmod +x slow-ngspice
status=0
"$source_dir/tools/meshvolt-spicecheck" grid.txt --meshvolt "$binary" --ngspice "$work/slow-ngspice" --timeout 1 \
  2> err.txt > out.txt || status=$?
[ "$status" -eq 1 ] || fail "exit status $status, expected 1: $(cat err.txt)"
log=$(sed -n 's/.*see \([^ ;]*ngspice\.log\).*/\1/p' err.txt)
[ -n "$log" ] || fail "the error names no log: $(cat err.txt)"
[ -f "$log" ] || fail "the log $log it names does not exist"
kept=$(sed -n 's/.*files of the check kept in \([^)]*\)).*/\1/p' err.txt)
[ -d "$kept" ] || fail "the folder it names does not exist: $(cat err.txt)"
rm -rf -- "$kept"
echo "spicecheck_failure: ok"
