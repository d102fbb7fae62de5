#!/usr/bin/env bash
# ResNet-18, MobileNetV2, SqueezeNet 1.1, EfficientNet-B0, ShuffleNetV2 x1.0
# and ConvNeXt-T on the CPU backend beside ONNX Runtime, one thread each,
# alternating network by network in one run; prints the medians of the
# times and of the ratios of the rounds.
#   bench/libjit-networks-vs-ort.sh [BUILD_DIR] [ROUNDS] [CORE] [-- OPTIONS]
# OPTIONS go to the compiler, for example the target that gets 512-bit
# vectors: -- -target=x86_64-pc-linux-gnu -mcpu=x86-64-v4
# The models are exported once to $TARQ_BENCH_MODELS (/tmp/tarq-bench-models)
# with bench/export-networks.py (Debian's python3-torch and
# python3-torchvision); ShuffleNetV2's shape arithmetic is folded into
# constants (bench/fold-shapes.py) in a copy under BUILD_DIR/bench-models,
# which both systems run.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
args=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do args+=("$1"); shift; done
[ $# -gt 0 ] && shift
build="${args[0]:-$repo/build}"
rounds="${args[1]:-3}"
core="${args[2]:-13}"
source "$repo/bench/ort/common.sh"
exported="$bench_models"
names=(resnet18 mobilenet_v2 squeezenet1_1 efficientnet_b0 shufflenet_v2_x1_0
  convnext_tiny)
export_networks "${names[@]}"
models="$build/bench-models"
mkdir -p "$models"
for name in "${names[@]}"; do
  [ "$name" = shufflenet_v2_x1_0 ] || ln -sfn "$exported/$name" "$models/$name"
done
shuffle="$models/shufflenet_v2_x1_0"
if [ ! -f "$shuffle/model.onnx" ]; then
  mkdir -p "$shuffle"
  ln -sfn "$exported/shufflenet_v2_x1_0/test_data_set_0" "$shuffle/test_data_set_0"
  /usr/bin/python3 "$repo/bench/fold-shapes.py" \
    "$exported/shufflenet_v2_x1_0/model.onnx" "$shuffle/model.onnx"
fi
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
# Each round times one network on both systems back to back, so that the
# ratio of a round compares the two under the same load.
declare -A ours theirs ratios
for ((r = 1; r <= rounds; ++r)); do
  for name in "${names[@]}"; do
    t=$(TARQ_BENCH_MODELS="$models" taskset -c "$core" \
      "$build/bench/LibjitNetworksBench" --benchmark_min_time=1 \
      --benchmark_filter="^$name/" --benchmark_format=json "$@" 2>/dev/null |
      /usr/bin/python3 -c '
import json, sys
print(json.load(sys.stdin)["benchmarks"][0]["real_time"])')
    o=$(taskset -c "$core" "$ort" time "$models/$name/model.onnx" 30 \
      --threads 1 | json_field median_ms)
    ours[$name]+="$t "
    theirs[$name]+="$o "
    ratios[$name]+="$(echo "$t / $o" | bc -l) "
  done
done
for name in "${names[@]}"; do
  t=$(printf '%s\n' ${ours[$name]} | median)
  o=$(printf '%s\n' ${theirs[$name]} | median)
  q=$(printf '%s\n' ${ratios[$name]} | median)
  printf '%-20s tarq CPU %7.2f ms   ONNX Runtime %7.2f ms   ratio %.2f\n' \
    "$name" "$t" "$o" "$q"
done
