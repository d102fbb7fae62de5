#!/usr/bin/env bash
# Puts the interpreter's ResNet-18 convolution and fully-connected time (the
# sum of its kernels over every layer of the network, one thread) beside
# ONNX Runtime's time for the whole network, one thread, in the same run,
# alternating a few times, and prints the ratio.
#
# Usage: bench/resnet18-vs-ort.sh [build-dir] [rounds]
# Needs: the built InterpreterKernelsBench; Debian's python3-torch and
# python3-torchvision for the one-time export (the model, 47 MB, goes to
# $TARQ_BENCH_MODELS, /tmp/tarq-bench-models by default, and is never
# committed); Node.js and npm for bench/ort/ort (which installs ONNX Runtime
# once).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$repo/build}"
rounds="${2:-3}"
source "$repo/bench/resnet18-common.sh"
bench="$build/bench/InterpreterKernelsBench"
[ -x "$bench" ] || { echo "ERROR: build $bench first" >&2; exit 1; }

tarq_times=()
ort_times=()
for ((r = 1; r <= rounds; ++r)); do
  # Median of repeated runs of the whole conv + FC sequence, in ms.
  t=$("$bench" --benchmark_filter='^ResNet18ConvFC/best$' --benchmark_repetitions=5 \
        --benchmark_report_aggregates_only=true --benchmark_format=json 2>/dev/null |
      /usr/bin/python3 -c 'import json, sys
for b in json.load(sys.stdin)["benchmarks"]:
    if b.get("aggregate_name") == "median":
        print(b["real_time"])')
  o=$(ort_median_ms)
  printf 'round %d: tarq conv+FC %.2f ms, ONNX Runtime network %.2f ms\n' "$r" "$t" "$o"
  tarq_times+=("$t")
  ort_times+=("$o")
done
print_ratio "conv+FC"
