#!/usr/bin/env bash
# ResNet-18, MobileNetV2, SqueezeNet 1.1, EfficientNet-B0, ShuffleNetV2 x1.0,
# ConvNeXt-T, RegNet-Y-400MF, ResNeXt-50 32x4d, SqueezeNet 1.0, AlexNet,
# MobileNetV3-small and DenseNet-121 on the CPU backend beside the CPU
# backend of a second build whose only difference is the DKKC8 convolution
# kernel file of OLD_COMMIT (default 8ca01b1; "none" leaves it out; another
# checkout's build folder is taken as it is, see bench/old-kernel-tree.sh)
# and beside ONNX Runtime, one thread each,
# alternating network by network in one run; prints the medians of the
# times and of the ratios of the rounds.
#   bench/libjit-networks-vs-ort.sh [BUILD_DIR] [ROUNDS] [CORE] [OLD_COMMIT]
#     [-- OPTIONS]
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
old="${args[3]:-8ca01b1}"
source "$repo/bench/ort/common.sh"
exported="$bench_models"
names=(resnet18 mobilenet_v2 squeezenet1_1 efficientnet_b0 shufflenet_v2_x1_0
  convnext_tiny regnet_y_400mf resnext50_32x4d squeezenet1_0 alexnet
  mobilenet_v3_small densenet121)
nice cmake --build "$build" -j6 --target LibjitNetworksBench >/dev/null
binaries=("$build/bench/LibjitNetworksBench")
if [ "$old" != none ]; then
  source "$repo/bench/old-kernel-tree.sh"
  old_kernel_tree "$old" LibjitNetworksBench
  [ -d "$old/bench" ] && old=$(basename "$(dirname "$old_build")")
  binaries+=("$old_build/bench/LibjitNetworksBench")
fi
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
# Each round times one network on every system back to back, so that the
# ratios of a round compare them under the same load; the two tarq builds
# take turns going first.
tarq_time() {
  TARQ_BENCH_MODELS="$models" taskset -c "$core" "$1" --benchmark_min_time=1 \
    --benchmark_filter="^$2/" --benchmark_format=json "${@:3}" 2>/dev/null |
    /usr/bin/python3 -c '
import json, sys
print(json.load(sys.stdin)["benchmarks"][0]["real_time"])'
}
declare -A ours older theirs ratios oldratios
for ((r = 1; r <= rounds; ++r)); do
  for name in "${names[@]}"; do
    if [ ${#binaries[@]} -gt 1 ] && ((r % 2 == 0)); then
      p=$(tarq_time "${binaries[1]}" "$name" "$@")
      t=$(tarq_time "${binaries[0]}" "$name" "$@")
    else
      t=$(tarq_time "${binaries[0]}" "$name" "$@")
      [ ${#binaries[@]} -gt 1 ] && p=$(tarq_time "${binaries[1]}" "$name" "$@")
    fi
    o=$(taskset -c "$core" "$ort" time "$models/$name/model.onnx" 30 \
      --threads 1 | json_field median_ms)
    ours[$name]+="$t "
    theirs[$name]+="$o "
    ratios[$name]+="$(echo "$t / $o" | bc -l) "
    if [ ${#binaries[@]} -gt 1 ]; then
      older[$name]+="$p "
      oldratios[$name]+="$(echo "$t / $p" | bc -l) "
    fi
  done
done
for name in "${names[@]}"; do
  t=$(printf '%s\n' ${ours[$name]} | median)
  o=$(printf '%s\n' ${theirs[$name]} | median)
  q=$(printf '%s\n' ${ratios[$name]} | median)
  line=$(printf '%-20s tarq CPU %7.2f ms' "$name" "$t")
  if [ ${#binaries[@]} -gt 1 ]; then
    p=$(printf '%s\n' ${older[$name]} | median)
    v=$(printf '%s\n' ${oldratios[$name]} | median)
    line+=$(printf '   %s kernel %7.2f ms ratio %.3f' "$old" "$p" "$v")
  fi
  printf '%s   ONNX Runtime %7.2f ms   ratio %.2f\n' "$line" "$o" "$q"
done
