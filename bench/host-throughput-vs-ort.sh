#!/usr/bin/env bash
# Throughput of ResNet-18, MobileNetV2 and SqueezeNet 1.1 with 8 CPU devices
# and 8 requests in flight through the host manager, beside 8 ONNX Runtime
# sessions of one thread each running side by side (one process per core:
# the sum of 1000 / each session's median latency), both on the same 8
# cores, in alternating rounds of one run; prints the medians and their
# ratios. Each device's thread is pinned to its own core as each session is
# (TARQ_THROUGHPUT_PIN=0 leaves them unpinned). The machine's other load shares those cores: only the ratio of one
# run means something.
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
declare -A ours theirs
for ((r = 1; r <= rounds; ++r)); do
  for name in "${names[@]}"; do
    # shellcheck disable=SC2086
    line=$(TARQ_BENCH_MODELS="$models" taskset -c "$cores" \
      "$build/bench/HostThroughputBench" "$name" "$sessions" "$sessions" \
      "$seconds" ${TARQ_THROUGHPUT_OPTIONS:-} 2>/dev/null)
    ours[$name]+="$(echo "$line" | awk '{for (i = 1; i < NF; ++i) if ($i == "per_second") print $(i + 1)}') "
    runs=$(( seconds * 30 ))
    for core in "${core_ids[@]}"; do
      taskset -c "$core" "$shared/ort-bench" "$models/$name/model.onnx" "$runs" \
        --threads 1 --json > "$out/$core.json" 2>/dev/null &
    done
    wait
    theirs[$name]+="$(cat "$out"/*.json | /usr/bin/python3 -c '
import json, sys
print(sum(1000 / json.loads(l)["results"][0]["median_ms"] for l in sys.stdin if l.strip()))') "
  done
done
for name in "${names[@]}"; do
  t=$(printf '%s\n' ${ours[$name]} | median)
  o=$(printf '%s\n' ${theirs[$name]} | median)
  printf '%-14s tarq %d devices %8.1f/s   ONNX Runtime %d sessions %8.1f/s   ratio %.2f\n' \
    "$name" "$sessions" "$t" "$sessions" "$o" "$(echo "$t / $o" | bc -l)"
done
