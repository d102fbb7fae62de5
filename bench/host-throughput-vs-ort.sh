#!/usr/bin/env bash
# Throughput of ResNet-18, MobileNetV2 and SqueezeNet 1.1 with 8 CPU devices
# and 8 requests in flight through the host manager, beside 8 ONNX Runtime
# sessions of one thread each running side by side (one process per core),
# both on the same 8 cores, in alternating rounds; prints the medians over
# the rounds of two figures and their ratios:
# - completed: inferences per second, counted over a window of SECONDS in
#   which every device and every session is busy throughout (the sessions
#   load and warm up before it opens and run on after it closes:
#   bench/ort/ort-window.js)
# - medians: the sum over the sessions of 1000 / their median time per run
#   in the window, and for tarq over the clients of their median time per
#   request. A client's requests run on any device, so where the cores run
#   at unequal speeds tarq's figure comes out higher than the sessions',
#   each of one core: completed is the figure to compare.
# Each device's thread is pinned to its own core as each session is
# (TARQ_THROUGHPUT_PIN=0 leaves them unpinned). The machine's other load
# shares those cores: only the ratios of one run mean something.
#   bench/host-throughput-vs-ort.sh [BUILD_DIR] [ROUNDS] [SECONDS] [NAMES...]
# Environment: CORES (default 5-12, eight cores), and for the CPU backend
# TARQ_THROUGHPUT_OPTIONS, compiler options such as a named target, and
# TARQ_THROUGHPUT_PIN.
# Models as for bench/libjit-networks-vs-ort.sh.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$repo/build}"
rounds="${2:-3}"
seconds="${3:-10}"
shift $(($# < 3 ? $# : 3))
names=("$@")
[ ${#names[@]} -gt 0 ] || names=(resnet18 mobilenet_v2 squeezenet1_1)
cores="${CORES:-5-12}"
source "$repo/bench/ort/common.sh"
models="$bench_models"
export_networks "${names[@]}"
# The cores of $cores, one a line.
core_list() {
  local part lo hi
  for part in ${1//,/ }; do
    lo=${part%-*}
    hi=${part#*-}
    seq "$lo" "$hi"
  done
}
mapfile -t core_ids < <(core_list "$cores")
sessions=${#core_ids[@]}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
# Runs a session of $name on each core, all counting the runs they complete
# in one window that opens when all of them have loaded; each session's
# report goes to $out/CORE.json.
ort_sessions() {
  local core start
  start=$(( $(date +%s%3N) + 4000 ))
  for core in "${core_ids[@]}"; do
    taskset -c "$core" "$ort" window "$models/$name/model.onnx" "$start" \
      "$seconds" > "$out/$core.json" &
  done
  wait
}
declare -A ours oursMedian theirs theirsMedian
for ((r = 1; r <= rounds; ++r)); do
  for name in "${names[@]}"; do
    # shellcheck disable=SC2086
    line=$(TARQ_BENCH_MODELS="$models" taskset -c "$cores" \
      "$build/bench/HostThroughputBench" "$name" "$sessions" "$sessions" \
      "$seconds" ${TARQ_THROUGHPUT_OPTIONS:-} 2>/dev/null)
    field() { echo "$line" | awk -v k="$1" '{for (i = 1; i < NF; ++i) if ($i == k) print $(i + 1)}'; }
    ours[$name]+="$(field per_second) "
    oursMedian[$name]+="$(field median_per_second) "
    ort_sessions
    report=$(cat "$out"/*.json | /usr/bin/python3 -c '
import json, sys
r = [json.loads(l) for l in sys.stdin if l.strip()]
if any(s["late"] for s in r):
    print("an ONNX Runtime session was ready after its window opened",
          file=sys.stderr)
print(sum(s["completed"] for s in r) / float(sys.argv[1]),
      sum(1000 / s["median_ms"] for s in r if s["median_ms"] > 0))' "$seconds")
    theirs[$name]+="${report% *} "
    theirsMedian[$name]+="${report#* } "
  done
done
for name in "${names[@]}"; do
  t=$(printf '%s\n' ${ours[$name]} | median)
  o=$(printf '%s\n' ${theirs[$name]} | median)
  tm=$(printf '%s\n' ${oursMedian[$name]} | median)
  om=$(printf '%s\n' ${theirsMedian[$name]} | median)
  printf '%-14s completed  tarq %d devices %8.1f/s   ONNX Runtime %d sessions %8.1f/s   ratio %.2f\n' \
    "$name" "$sessions" "$t" "$sessions" "$o" "$(echo "$t / $o" | bc -l)"
  printf '%-14s medians    tarq %d devices %8.1f/s   ONNX Runtime %d sessions %8.1f/s   ratio %.2f\n' \
    "" "$sessions" "$tm" "$sessions" "$om" "$(echo "$tm / $om" | bc -l)"
done
