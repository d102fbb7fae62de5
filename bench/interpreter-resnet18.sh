#!/usr/bin/env bash
# Puts the interpreter's time for a whole ResNet-18 inference (224x224,
# batch 1, one thread, through the execution engine) beside ONNX Runtime's,
# in the same run, alternating a few times, and prints the ratio.
#
# Usage: bench/interpreter-resnet18.sh [build-dir] [rounds]
# Needs: the built InterpreterBench; Debian's python3-torch and
# python3-torchvision for the one-time export (the model, 47 MB, goes to
# $TARQ_BENCH_MODELS, /tmp/tarq-bench-models by default, and is never
# committed); node/npm for ort-bench.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$repo/build}"
rounds="${2:-3}"
shared="${TARQ_SHARED_BENCH:-}"
if [ -z "$shared" ]; then
  for candidate in "$repo/../shared/bench" /work/shared/bench; do
    if [ -x "$candidate/ort-bench" ]; then
      shared="$candidate"
      break
    fi
  done
fi
[ -x "$shared/ort-bench" ] || { echo "ERROR: no ort-bench; set TARQ_SHARED_BENCH" >&2; exit 1; }
bench="$build/bench/InterpreterBench"
[ -x "$bench" ] || { echo "ERROR: build $bench first" >&2; exit 1; }

models="${TARQ_BENCH_MODELS:-/tmp/tarq-bench-models}"
model_dir="$models/resnet18"
if [ ! -f "$model_dir/model.onnx" ]; then
  if ! /usr/bin/python3 -c 'import torch, torchvision' 2>/dev/null; then
    echo "ERROR: exporting the model needs Debian's python3-torch and python3-torchvision:" >&2
    echo "  apt-get install -y --no-install-recommends python3-torch python3-torchvision" >&2
    exit 1
  fi
  /usr/bin/python3 "$shared/export_models.py" "$models" --models resnet18 >&2
fi

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

tarq_times=()
ort_times=()
for ((r = 1; r <= rounds; ++r)); do
  # Median of repeated inferences, in ms, and the largest difference from
  # PyTorch's output.
  read -r t err < <(TARQ_BENCH_MODEL_DIR="$model_dir" "$bench" \
        --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
        --benchmark_format=json 2>/dev/null |
      /usr/bin/python3 -c 'import json, sys
for b in json.load(sys.stdin)["benchmarks"]:
    if b.get("aggregate_name") == "median":
        print(b["real_time"], b.get("max_abs_error", float("nan")))')
  o=$("$shared/ort-bench" "$model_dir/model.onnx" 20 --threads 1 --json 2>/dev/null |
      /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["results"][0]["median_ms"])')
  printf 'round %d: tarq %.2f ms (max |error| %s), ONNX Runtime %.2f ms\n' "$r" "$t" "$err" "$o"
  tarq_times+=("$t")
  ort_times+=("$o")
done
tm=$(printf '%s\n' "${tarq_times[@]}" | median)
om=$(printf '%s\n' "${ort_times[@]}" | median)
printf 'ResNet-18, one thread: tarq interpreter %.2f ms, ONNX Runtime %.2f ms, ratio %.2f\n' \
  "$tm" "$om" "$(awk -v a="$tm" -v b="$om" 'BEGIN {print a / b}')"
