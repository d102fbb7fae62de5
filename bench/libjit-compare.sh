#!/usr/bin/env bash
# The DKKC8 layer kinds (LibjitBench's dkkc8/ cases: bench/DKKC8Layers.h,
# each with no fused activation, a Relu and a Clip) with this checkout's
# kernel library beside a second build whose only difference is the CPU
# backend's convolution kernel file of another commit, and the
# interpreter's convolution of the same shapes (InterpreterKernelsBench's
# DKKC8Layers/ cases). One core; within each round every case runs on the
# binaries back to back, in an order that alternates from round to round.
# Prints the medians of the times and of the rounds' ratios.
#   bench/libjit-compare.sh [BUILD_DIR] [ROUNDS] [CORE] [OLD_COMMIT]
# The second tree is a detached worktree at this checkout's HEAD, with its
# uncommitted changes, in $TARQ_OLD_TREE (default: conv-old beside this
# checkout), where that one file is taken from OLD_COMMIT (default 8ca01b1)
# and only LibjitBench is built (OLD_TREE/build); OLD_COMMIT may be another
# checkout's build folder instead, whose LibjitBench is taken as it is.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$repo/build}"
rounds="${2:-5}"
core="${3:-13}"
old="${4:-8ca01b1}"
source "$repo/bench/old-kernel-tree.sh"
old_kernel_tree "$old" LibjitBench
[ -d "$old/bench" ] && old=$(basename "$(dirname "$old_build")")
nice cmake --build "$build" -j6 --target LibjitBench InterpreterKernelsBench >/dev/null

new_bin="$build/bench/LibjitBench"
old_bin="$old_build/bench/LibjitBench"
interp_bin="$build/bench/InterpreterKernelsBench"
mapfile -t cases < <("$new_bin" --benchmark_list_tests --benchmark_filter='^dkkc8/')

# The real time of one benchmark, in microseconds.
time_of() {
  taskset -c "$core" "$1" --benchmark_filter="^$2\$" --benchmark_min_time=0.3 \
    --benchmark_format=json 2>/dev/null | /usr/bin/python3 -c '
import json, sys
b = json.load(sys.stdin)["benchmarks"][0]
scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b["time_unit"]]
print(b["real_time"] * scale)'
}
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

declare -A tnew told tint rold rint
for ((r = 1; r <= rounds; ++r)); do
  for c in "${cases[@]}"; do
    layer=${c#dkkc8/}
    layer=${layer%/*}
    if ((r % 2)); then
      n=$(time_of "$new_bin" "$c")
      o=$(time_of "$old_bin" "$c")
    else
      o=$(time_of "$old_bin" "$c")
      n=$(time_of "$new_bin" "$c")
    fi
    # The interpreter has no fused activation: its time of the layer is
    # taken once a round, beside the layer's first case.
    if [ "${c##*/}" = none ]; then
      i=$(time_of "$interp_bin" "DKKC8Layers/$layer")
      tint[$layer]+="$i "
    fi
    i=$(printf '%s\n' ${tint[$layer]} | tail -n1)
    tnew[$c]+="$n "
    told[$c]+="$o "
    rold[$c]+="$(echo "$n / $o" | bc -l) "
    rint[$c]+="$(echo "$n / $i" | bc -l) "
  done
done
printf '%-36s %10s %10s %8s %12s %9s\n' case "now us" "$old us" now/old \
  "interp us" now/interp
for c in "${cases[@]}"; do
  layer=${c#dkkc8/}
  layer=${layer%/*}
  printf '%-36s %10.1f %10.1f %8.3f %12.1f %9.3f\n' "${c#dkkc8/}" \
    "$(printf '%s\n' ${tnew[$c]} | median)" \
    "$(printf '%s\n' ${told[$c]} | median)" \
    "$(printf '%s\n' ${rold[$c]} | median)" \
    "$(printf '%s\n' ${tint[$layer]} | median)" \
    "$(printf '%s\n' ${rint[$c]} | median)"
done
