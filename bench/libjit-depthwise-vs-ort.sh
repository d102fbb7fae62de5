#!/usr/bin/env bash
# MobileNetV2's depthwise 3x3 layers (32@112 s1, 96@112 s2, 144@56 s1 and
# s2, 192@28 s1 and s2, 384@14 s1, 576@14 s1 and s2, 960@7 s1), each alone
# and followed by a Clip to [0, 6], as one-layer NCHW ONNX models on tarq's
# CPU backend, on its interpreter and on ONNX Runtime, one thread each,
# pinned to one core and alternating system by system and layer by layer in
# each round; prints the medians of the times and of the ratios of the
# rounds.
#   bench/libjit-depthwise-vs-ort.sh [BUILD_DIR] [ROUNDS] [CORE] [BASE_REV]
# Columns: the whole layer on the CPU backend, the interpreter and ONNX
# Runtime (ms) and the CPU backend's ratios to them; the CPU backend's
# convolution instruction alone (conv, us: an NCHW model also pays for the
# two layout transposes around it) and its ratio to ONNX Runtime's whole
# layer; the depthwise kernel alone as the JIT calls it (256-bit vectors,
# bench/LibjitDepthwiseBench.cpp, us).
# With BASE_REV (a revision, for example the base of a branch), the kernel
# is also timed, in the same rounds, as the kernel library's convolution
# source of that revision builds it: a copy of this checkout's HEAD with
# lib/LLVMIRCodeGen/libjit/libjit_conv.{cpp,h} of BASE_REV, built under
# BUILD_DIR/depthwise-base (the benchmark target only), and the last
# column is the ratio of this tree's kernel to that one.
# The models are written once to BUILD_DIR/depthwise-models by
# bench/export-depthwise-layers.py (Debian's python3-onnx and
# python3-numpy).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$repo/build}"
rounds="${2:-5}"
core="${3:-13}"
base_rev="${4:-}"
source "$repo/bench/ort/common.sh"
models="$build/depthwise-models"
if ! /usr/bin/python3 -c 'import onnx, numpy' 2>/dev/null; then
  echo "ERROR: exporting the layers needs Debian's python3-onnx and python3-numpy:" >&2
  echo "  apt-get install -y --no-install-recommends python3-onnx python3-numpy" >&2
  exit 1
fi
mkdir -p "$models"
/usr/bin/python3 "$repo/bench/export-depthwise-layers.py" "$models" >&2

base_bench=
if [ -n "$base_rev" ]; then
  base="$build/depthwise-base"
  want="$(git -C "$repo" rev-parse HEAD "$base_rev" | tr '\n' ' ')"
  if [ "$(cat "$base/stamp" 2>/dev/null)" != "$want" ]; then
    rm -rf "$base/src"
    mkdir -p "$base/src"
    git -C "$repo" archive HEAD | tar -x -C "$base/src"
    for f in libjit_conv.cpp libjit_conv.h; do
      git -C "$repo" show "$base_rev:lib/LLVMIRCodeGen/libjit/$f" \
        > "$base/src/lib/LLVMIRCodeGen/libjit/$f"
    done
    echo "$want" > "$base/stamp"
  fi
  cmake -S "$base/src" -B "$base/src/build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release > /dev/null
  nice cmake --build "$base/src/build" -j 6 --target LibjitDepthwiseBench >&2
  base_bench="$base/src/build/bench/LibjitDepthwiseBench"
fi

names=()
for shape in 32_112_s1 96_112_s2 144_56_s1 144_56_s2 192_28_s1 192_28_s2 \
    384_14_s1 576_14_s1 576_14_s2 960_7_s1; do
  names+=("dw_$shape" "dw_${shape}_clip")
done
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
ratio() { echo "$1 / $2" | bc -l; }
# The real time of each benchmark of a JSON report (in its own unit), and
# the counter conv_us of the CPU backend's run: "cpu interpreter conv" for
# the layers, "time" for a kernel.
layer_times() {
  /usr/bin/python3 -c '
import json, sys
b = {x["name"].split("/")[1]: x for x in json.load(sys.stdin)["benchmarks"]}
print(b["CPU"]["real_time"] / 1000, b["Interpreter"]["real_time"] / 1000,
      b["CPU"]["conv_us"])'
}
kernel_time() {
  /usr/bin/python3 -c '
import json, sys
print(json.load(sys.stdin)["benchmarks"][0]["real_time"])'
}
# Each round times one layer on every system back to back, so that the
# ratios of a round compare them under the same load.
declare -A cpu interp conv ortt kern basek r_ort r_interp r_conv r_base
for ((r = 1; r <= rounds; ++r)); do
  for name in "${names[@]}"; do
    read -r c i v < <(TARQ_BENCH_MODELS="$models" taskset -c "$core" \
      "$build/bench/LibjitDepthwiseLayersBench" --benchmark_min_time=0.5 \
      --benchmark_filter="^$name/" --benchmark_format=json 2>/dev/null |
      layer_times)
    o=$(taskset -c "$core" "$ort" time "$models/$name/model.onnx" 50 \
      --threads 1 < /dev/null | json_field median_ms)
    k=$(taskset -c "$core" "$build/bench/LibjitDepthwiseBench" \
      --benchmark_min_time=0.3 --benchmark_filter="^v3/$name\$" \
      --benchmark_format=json 2>/dev/null | kernel_time)
    cpu[$name]+="$c "
    interp[$name]+="$i "
    conv[$name]+="$v "
    ortt[$name]+="$o "
    kern[$name]+="$k "
    r_ort[$name]+="$(ratio "$c" "$o") "
    r_interp[$name]+="$(ratio "$c" "$i") "
    r_conv[$name]+="$(ratio "$v" "$(echo "$o * 1000" | bc -l)") "
    if [ -n "$base_bench" ]; then
      b=$(taskset -c "$core" "$base_bench" \
        --benchmark_min_time=0.3 --benchmark_filter="^v3/$name\$" \
        --benchmark_format=json 2>/dev/null | kernel_time)
      basek[$name]+="$b "
      r_base[$name]+="$(ratio "$k" "$b") "
    fi
  done
done
med() { printf '%s\n' $1 | median; }
printf '%-18s %8s %8s %8s %7s %7s %8s %7s %8s' layer cpu_ms interp_ms ort_ms \
  cpu/ort cpu/int conv_us conv/ort kern_us
[ -n "$base_bench" ] && printf ' %8s %8s' base_us kern/base
printf '\n'
for name in "${names[@]}"; do
  printf '%-18s %8.3f %8.3f %8.3f %7.2f %7.2f %8.1f %7.2f %8.1f' "$name" \
    "$(med "${cpu[$name]}")" "$(med "${interp[$name]}")" \
    "$(med "${ortt[$name]}")" "$(med "${r_ort[$name]}")" \
    "$(med "${r_interp[$name]}")" "$(med "${conv[$name]}")" \
    "$(med "${r_conv[$name]}")" "$(med "${kern[$name]}")"
  [ -n "$base_bench" ] && printf ' %8.1f %8.2f' "$(med "${basek[$name]}")" \
    "$(med "${r_base[$name]}")"
  printf '\n'
done
