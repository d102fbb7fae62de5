#!/usr/bin/env bash
# Builds LibjitBench over the kernel library as the JIT compiles it: every
# source to unoptimized bitcode (as the embedded library), linked, the
# functions made inlinable, then LLVM's level-2 pipeline without SLP
# vectorization and code generation for this host. Runs it beside the
# natively compiled build's benchmark on the same core:
#   bench/libjit-jitlike.sh BUILD_DIR [FILTER] [CORE]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:?usage: libjit-jitlike.sh BUILD_DIR [FILTER] [CORE]}"
filter="${2:-all_layers}"
core="${3:-2}"
work="${JITLIKE_DIR:-$(mktemp -d)}"
[ -n "${JITLIKE_DIR:-}" ] || trap 'rm -rf "$work"' EXIT
rm -rf "$work/units" && mkdir -p "$work/units"
k="$root/lib/LLVMIRCodeGen/libjit"
c="$root/lib/Backends/CPU/libjit_cpu"
for src in "$k/libjit.cpp" "$k/libjit_conv.cpp" "$k/libjit_matmul.cpp" \
           "$c/libjit_cpu.cpp" "$c/libjit_cpu_conv.cpp" \
           "$root/lib/Backends/CPU/arm_cm/Source/arm_cm.cpp"; do
  clang++-14 -target x86_64-pc-linux-gnu -march=x86-64 -O0 -emit-llvm -c \
    -std=c++17 -fno-exceptions -fno-rtti -fno-math-errno -fno-trapping-math \
    -fno-signed-zeros -fassociative-math -freciprocal-math -ffp-contract=fast \
    -fomit-frame-pointer -Wno-psabi -I"$k" "$src" \
    -o "$work/units/$(basename "$src" .cpp).bc"
done
llvm-link-14 "$work"/units/*.bc -o "$work/all.bc"
llvm-dis-14 "$work/all.bc" -o "$work/all.ll"
# What code generation does to the library's attributes: no optnone, no
# noinline, no target CPU of its own.
sed -i -E '/^attributes #/ { s/ noinline / alwaysinline /; s/ optnone//;
  s/"target-cpu"="[^"]*"//; s/"target-features"="[^"]*"// }' "$work/all.ll"
opt-14 -enable-new-pm=0 -O2 -vectorize-slp=false -mcpu=native \
  "$work/all.ll" -o "$work/opt.bc"
llc-14 -O2 -mcpu=native -relocation-model=pic -filetype=obj "$work/opt.bc" \
  -o "$work/kernels.o"
g++ -O2 -std=c++17 "$root/bench/LibjitBench.cpp" "$work/kernels.o" \
  -lbenchmark -lpthread -o "$work/jitlike"
for bin in "$build/bench/LibjitBench" "$work/jitlike"; do
  echo "== $bin"
  taskset -c "$core" "$bin" --benchmark_filter="$filter" \
    --benchmark_repetitions=3 --benchmark_report_aggregates_only=true 2>&1 |
    grep -E "_median"
done
