#!/usr/bin/env bash
# Puts the interpreter's time for a whole ResNet-18 inference (224x224,
# batch 1, one thread, through the execution engine) beside ONNX Runtime's,
# in the same run, alternating a few times, and prints the ratio.
#
# Usage: bench/interpreter-resnet18.sh [build-dir] [rounds]
# Needs: the built InterpreterBench; Debian's python3-torch and
# python3-torchvision for the one-time export (the model, 47 MB, goes to
# $TARQ_BENCH_MODELS, /tmp/tarq-bench-models by default, and is never
# committed); Node.js and npm for bench/ort/ort.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$repo/build}"
rounds="${2:-3}"
source "$repo/bench/resnet18-common.sh"
bench="$build/bench/InterpreterBench"
[ -x "$bench" ] || { echo "ERROR: build $bench first" >&2; exit 1; }

tarq_times=()
ort_times=()
for ((r = 1; r <= rounds; ++r)); do
  # Median of repeated inferences, in ms, and the largest difference from
  # PyTorch's output.
  read -r t err < <(TARQ_BENCH_MODEL_DIR="$(dirname "$model")" "$bench" \
        --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
        --benchmark_format=json 2>/dev/null |
      /usr/bin/python3 -c 'import json, sys
for b in json.load(sys.stdin)["benchmarks"]:
    if b.get("aggregate_name") == "median":
        print(b["real_time"], b.get("max_abs_error", float("nan")))')
  o=$(ort_median_ms)
  printf 'round %d: tarq %.2f ms (max |error| %s), ONNX Runtime %.2f ms\n' "$r" "$t" "$err" "$o"
  tarq_times+=("$t")
  ort_times+=("$o")
done
print_ratio "interpreter"
