#!/usr/bin/env bash
# Throughput of ResNet-18, MobileNetV2 and SqueezeNet 1.1 with 8 CPU devices
# and 8 requests in flight through the host manager, beside ONNX Runtime
# with 8 threads (one request at a time: 1000 / its median latency), in
# alternating rounds of one run; prints the medians and their ratios.
#   bench/host-throughput-vs-ort.sh [BUILD_DIR] [ROUNDS] [SECONDS] [NAMES...]
# Models as for bench/libjit-networks-vs-ort.sh.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$repo/build}"
rounds="${2:-3}"
seconds="${3:-10}"
shift $(($# < 3 ? $# : 3))
names=("$@")
[ ${#names[@]} -gt 0 ] || names=(resnet18 mobilenet_v2 squeezenet1_1)
shared="${TARQ_SHARED_BENCH:-$repo/../shared/bench}"
models="${TARQ_BENCH_MODELS:-/tmp/tarq-bench-models}"
[ -f "$models/resnet18/model.onnx" ] ||
  /usr/bin/python3 "$shared/export_models.py" "$models" >&2
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
declare -A ours theirs
for ((r = 1; r <= rounds; ++r)); do
  for name in "${names[@]}"; do
    line=$(TARQ_BENCH_MODELS="$models" "$build/bench/HostThroughputBench" \
      "$name" 8 8 "$seconds" 2>/dev/null)
    ours[$name]+="$(echo "$line" | awk '{for (i = 1; i < NF; ++i) if ($i == "per_second") print $(i + 1)}') "
    ms=$("$shared/ort-bench" "$models/$name/model.onnx" 100 --threads 8 \
      --json 2>/dev/null | /usr/bin/python3 -c \
      'import json, sys; print(json.load(sys.stdin)["results"][0]["median_ms"])')
    theirs[$name]+="$(echo "1000 / $ms" | bc -l) "
  done
done
for name in "${names[@]}"; do
  t=$(printf '%s\n' ${ours[$name]} | median)
  o=$(printf '%s\n' ${theirs[$name]} | median)
  printf '%-14s tarq 8 devices %8.1f/s   ONNX Runtime 8 threads %8.1f/s   ratio %.2f\n' \
    "$name" "$t" "$o" "$(echo "$t / $o" | bc -l)"
done
