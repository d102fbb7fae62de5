#!/usr/bin/env bash
# Runs the 512-bit kernel test program on an emulated x86-64 without
# AVX-512 and passes only if it ran to the end with every test skipped: a
# test that runs its kernels there dies on an illegal instruction.
# Usage: check-512-skips.sh QEMU PROGRAM
set -uo pipefail
qemu=$1
program=$2
out=$("$qemu" -cpu max "$program" 2>&1)
rc=$?
printf '%s\n' "$out" | grep -v '^\[ *\(RUN\|SKIPPED\) *\] [A-Za-z]' | tail -n 8
if [ "$rc" -ne 0 ]; then
  echo "check-512-skips: the program ended with status $rc without AVX-512"
  exit 1
fi
total=$(sed -n 's/^\[==========\] \([0-9]*\) tests\{0,1\} from .* ran\..*/\1/p' <<<"$out")
passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\..*/\1/p' <<<"$out")
skipped=$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) tests\{0,1\}, listed below:.*/\1/p' <<<"$out")
if [ -z "$total" ] || [ "$total" -eq 0 ] || [ "${passed:-0}" -ne 0 ] ||
  [ "${skipped:-0}" -ne "$total" ]; then
  echo "check-512-skips: ${skipped:-0} of ${total:-0} tests skipped," \
    "${passed:-0} ran: every test must skip without AVX-512"
  exit 1
fi
echo "check-512-skips: all $total tests skipped without AVX-512"
