# Shared by the ngspice cross-check scripts (sourced, with `binary`,
# `source_dir` and `fail` set): one run of tools/meshvolt-spicecheck and the
# figures of its summary line
#   "summary: largest difference X mV (...), Y % of droop (...); ..."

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
