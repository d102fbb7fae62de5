#!/usr/bin/env bash
# Shows, for each prebuilt level of the shared kernels, that the int8 tiles'
# innermost loops keep their sums in registers (no rsp-relative vector
# operand and no vector store inside them) and that the VNNI levels' tiles
# and fully-connected strips sum bytes in vpdpbusd (their 16-bit form in
# vpdpwssd), with llvm-mca's cycles per iteration and int8 multiply-adds
# per cycle (icelake-server for the 512-bit levels, znver3 and alderlake for
# the 256-bit ones) and each level's best tile and strip. It fails where a
# 512-bit level's loop, or a VNNI level's tile or strip, touches the stack
# with a vector, or a VNNI level has no tile or strip in vpdpbusd.
# Usage: bench/int8-forms-disasm.sh BUILD_DIR [BEFORE_BUILD_DIR]
#   BEFORE_BUILD_DIR: a build of another commit, whose loops of the same
#   tiles are printed beside (its prebuilt objects of the same names).
set -euo pipefail
build=${1:?usage: int8-forms-disasm.sh BUILD_DIR [BEFORE_BUILD_DIR]}
before=${2:-}
dir=$build/lib/Backends/CPU/libjit_cpu/prebuilt
objdump=$(command -v objdump)
mca=$(command -v llvm-mca-14 || command -v llvm-mca)
args=("$objdump" "$mca")
for o in "$dir"/*.o; do
  args+=("$o")
done
if [ -n "$before" ]; then
  args+=("--before=$before/lib/Backends/CPU/libjit_cpu/prebuilt")
fi
exec python3 "$(dirname "$0")/int8-forms-disasm.py" "${args[@]}"
