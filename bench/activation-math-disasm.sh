#!/usr/bin/env bash
# The vector loops of Sigmoid, SiLU (x * Sigmoid(x)), Tanh, Exp and Erf as
# libjit_math.h of each given revision makes them: each function in an
# element loop compiled by clang 14 with the kernel library's float flags
# for Zen 3 (256-bit vectors), vectorized but not unrolled or interleaved,
# as the CPU backend's element loops are; prints per revision and function
# the vector instructions of the function and, among them, compares,
# blends, min/max and divisions. No build folder is needed.
#   bench/activation-math-disasm.sh [REV...]   (default: a0daf15 HEAD and
#   the working tree, named "work")
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
libjit="$repo/lib/LLVMIRCodeGen/libjit"
[ $# -gt 0 ] || set -- a0daf15 HEAD work
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cat >"$work/loops.cpp" <<'EOF'
#include "libjit_math.h"
#define LOOP(name, e)                                                          \
  extern "C" void name(const float *__restrict x, float *__restrict y,       \
                       int n) {                                                \
    for (int i = 0; i < n; ++i) {                                              \
      const float v = x[i];                                                    \
      y[i] = e;                                                                \
    }                                                                          \
  }
LOOP(loop_sigmoid, libjit_sigmoidf(v))
LOOP(loop_silu, v * libjit_sigmoidf(v))
LOOP(loop_tanh, libjit_tanhf(v))
LOOP(loop_exp, libjit_expf(v))
LOOP(loop_erf, libjit_erff(v))
EOF
clangxx=$(command -v clang++-14 || command -v clang++)
for rev in "$@"; do
  dir="$work/$rev"
  mkdir -p "$dir"
  if [ "$rev" = work ]; then
    cp "$libjit/libjit_math.h" "$dir/"
  else
    git -C "$repo" show "$rev:lib/LLVMIRCodeGen/libjit/libjit_math.h" >"$dir/libjit_math.h"
  fi
  "$clangxx" -O2 -march=znver3 -std=c++17 -fno-math-errno -fno-trapping-math \
    -fno-signed-zeros -fassociative-math -freciprocal-math -ffp-contract=fast \
    -fno-unroll-loops -mllvm -interleave-loops=false \
    -I"$dir" -I"$libjit" -c "$work/loops.cpp" -o "$dir/loops.o"
  objdump -d --no-show-raw-insn "$dir/loops.o" | /usr/bin/python3 -c '
import re, sys
rev, funcs, cur = sys.argv[1], {}, None
for line in sys.stdin:
    m = re.match(r"^[0-9a-f]+ <(\w+)>:", line)
    if m:
        cur = m.group(1)
        funcs[cur] = []
        continue
    m = re.match(r"^\s+[0-9a-f]+:\s+(\S+)\s*(.*)", line)
    if m and cur and "%ymm" in m.group(2):
        funcs[cur].append(m.group(1))
for name in ("sigmoid", "silu", "tanh", "exp", "erf"):
    ins = funcs["loop_" + name]
    count = lambda p: sum(1 for i in ins if re.match(p, i))
    print("%-10s %-8s vector insns %3d  cmp %d  blend %d  min/max %d  div %d" % (
        rev, name, len(ins), count("vcmp"), count("vblendv|vpblendv"),
        count("vm(in|ax)p"), count("vdivp")))
' "$rev"
done
