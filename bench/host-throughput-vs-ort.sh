#!/usr/bin/env bash
# Throughput of ResNet-18, MobileNetV2 and SqueezeNet 1.1 with 8 CPU devices
# and 8 requests in flight through the host manager, beside 8 ONNX Runtime
# sessions of one thread each running side by side (one process per core),
# both on the same 8 cores, in alternating rounds; prints the medians over
# the rounds of two figures and their ratios:
# - completed: inferences per second; ONNX Runtime's from the time its
#   sessions take for twice the runs less the time for the runs (which
#   leaves out starting and warming up), the runs as many as each of tarq's
#   devices did in its window
# - medians: the sum of 1000 / each session's median time per run, and for
#   tarq of each client's median time per request.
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
shared="${TARQ_SHARED_BENCH:-$repo/../shared/bench}"
models="${TARQ_BENCH_MODELS:-/tmp/tarq-bench-models}"
[ -f "$models/resnet18/model.onnx" ] ||
  /usr/bin/python3 "$shared/export_models.py" "$models" >&2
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
# Runs N runs of $name in a session on each core; each session's wall time
# in seconds goes to $out/N.CORE.time, its report to $out/N.CORE.json.
ort_sessions() {
  local n=$1 core
  for core in "${core_ids[@]}"; do
    (
      start=$(date +%s.%N)
      taskset -c "$core" "$shared/ort-bench" "$models/$name/model.onnx" "$n" \
        --threads 1 --json > "$out/$n.$core.json" 2>/dev/null
      echo "$(date +%s.%N) - $start" | bc -l > "$out/$n.$core.time"
    ) &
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
    # As many runs per session as tarq's devices did in the window (its time
    # per request under the same load), so that each of ONNX Runtime's two
    # timings lasts about as long as tarq's window: with a fixed count a
    # fast network's sessions ran about a second, a good part of it while
    # others were still starting or had finished, under less contention.
    runs=$(echo "$(field ms_per_request)" | awk -v s="$seconds" \
      '{n = ($1 > 0) ? int(s * 1000 / $1 + 0.5) : 0; print (n < 30) ? 30 : n}')
    ort_sessions "$runs"
    ort_sessions $(( 2 * runs ))
    theirsMedian[$name]+="$(cat "$out"/$(( 2 * runs )).*.json | /usr/bin/python3 -c '
import json, sys
print(sum(1000 / json.loads(l)["results"][0]["median_ms"] for l in sys.stdin if l.strip()))') "
    completed=0
    for core in "${core_ids[@]}"; do
      completed=$(echo "$completed + $runs / ($(cat "$out/$(( 2 * runs )).$core.time") - $(cat "$out/$runs.$core.time"))" | bc -l)
    done
    theirs[$name]+="$completed "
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
