#!/usr/bin/env bash
# ResNet-18, MobileNetV2 and SqueezeNet 1.1 on the CPU backend beside ONNX
# Runtime, one thread each, alternating rounds in one run; prints the
# medians and their ratios.
#   bench/libjit-networks-vs-ort.sh [BUILD_DIR] [ROUNDS] [CORE]
# The models are exported once to $TARQ_BENCH_MODELS (/tmp/tarq-bench-models)
# with ../shared/bench/export_models.py (Debian's python3-torch and
# python3-torchvision).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$repo/build}"
rounds="${2:-3}"
core="${3:-2}"
shared="${TARQ_SHARED_BENCH:-$repo/../shared/bench}"
models="${TARQ_BENCH_MODELS:-/tmp/tarq-bench-models}"
[ -f "$models/resnet18/model.onnx" ] ||
  /usr/bin/python3 "$shared/export_models.py" "$models" >&2
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
declare -A ours theirs
for ((r = 1; r <= rounds; ++r)); do
  while IFS=' ' read -r name ms; do
    ours[$name]+="$ms "
  done < <(TARQ_BENCH_MODELS="$models" taskset -c "$core" \
    "$build/bench/LibjitNetworksBench" --benchmark_min_time=1 \
    --benchmark_format=json 2>/dev/null | /usr/bin/python3 -c '
import json, sys
for b in json.load(sys.stdin)["benchmarks"]:
    print(b["name"].split("/")[0], b["real_time"])')
  for name in resnet18 mobilenet_v2 squeezenet1_1; do
    ms=$(taskset -c "$core" "$shared/ort-bench" "$models/$name/model.onnx" 30 \
      --threads 1 --json 2>/dev/null | /usr/bin/python3 -c \
      'import json, sys; print(json.load(sys.stdin)["results"][0]["median_ms"])')
    theirs[$name]+="$ms "
  done
done
for name in resnet18 mobilenet_v2 squeezenet1_1; do
  t=$(printf '%s\n' ${ours[$name]} | median)
  o=$(printf '%s\n' ${theirs[$name]} | median)
  printf '%-14s tarq CPU %7.2f ms   ONNX Runtime %7.2f ms   ratio %.2f\n' \
    "$name" "$t" "$o" "$(echo "$t / $o" | bc -l)"
done
