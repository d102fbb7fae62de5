#!/usr/bin/env bash
# The kernel library's convolution and fully-connected kernels beside ONNX
# Runtime on single-layer models of the same shapes, one thread, in one run:
#   bench/libjit-vs-ort.sh BUILD_DIR [CORE]
# Prints, per layer, the kernel's and ONNX Runtime's median time in
# microseconds and their ratio. Models are written to a temporary folder.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:?usage: libjit-vs-ort.sh BUILD_DIR [CORE]}"
core="${2:-2}"
source "$repo/bench/ort/common.sh"
models="$(mktemp -d)"
trap 'rm -rf "$models"' EXIT
/usr/bin/python3 "$repo/bench/LibjitOrtModels.py" "$models" > "$models/list"
printf "%-36s %10s %10s %7s\n" layer libjit_us ort_us ratio
while read -r layer; do
  net="${layer%%_*}"
  name="${layer#*_}"
  ours=$(taskset -c "$core" "$build/bench/LibjitBench" \
    --benchmark_filter="^$net/$name/" --benchmark_repetitions=5 \
    --benchmark_min_time=0.1 --benchmark_format=csv 2>/dev/null |
    grep '_median' | head -1 | awk -F, '{print $3}')
  theirs=$(taskset -c "$core" "$ort" time "$models/$layer/model.onnx" 50 \
    --threads 1 < /dev/null | json_field median_ms)
  theirs=$(echo "$theirs * 1000" | bc -l)
  printf "%-36s %10.1f %10.1f %7.2f\n" "$layer" "$ours" "$theirs" \
    "$(echo "$ours / $theirs" | bc -l)"
done < "$models/list"
