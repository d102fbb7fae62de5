#!/usr/bin/env bash
# The CPU backend's compile time on several builds in the same rounds: the
# digit classifier and ResNet-18 written as bundles by `kestrel
# -emit-bundle` (the README's command), and LLVMCompileBench's compiles to
# a runnable function on one thread (-jit-compile-threads=1): the examples'
# digit classifier, the exported networks present and the one-layer cases.
# Then the size of the kernels in each build's bundles.
#   bench/compile-time-compare.sh ROUNDS CORE LABEL=BUILD_DIR...
# for example, with worktrees of two older commits built beside this one:
#   bench/compile-time-compare.sh 3 13 now=build \
#       b78452f=../old-b78452f/build d9bd53d=../old-d9bd53d/build
# Each build needs kestrel and LLVMCompileBench. One core; within each round
# every case runs on the builds back to back, in an order that turns from
# round to round. Prints the medians of the times (ms) and of each round's
# ratio to the first build. The networks are those of $TARQ_BENCH_MODELS
# (/tmp/tarq-bench-models, see bench/export-networks.py); ShuffleNetV2 is
# compiled as LLVMCompileBench finds it there.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
rounds="${1:?rounds}"
core="${2:?core}"
shift 2
labels=()
builds=()
for spec in "$@"; do
  labels+=("${spec%%=*}")
  builds+=("$(cd "${spec#*=}" && pwd)")
done
[ ${#builds[@]} -gt 0 ] || { echo "no builds given" >&2; exit 1; }
models="${TARQ_BENCH_MODELS:-/tmp/tarq-bench-models}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
now_ms() { date +%s%N | awk '{printf "%.1f", $1 / 1e6}'; }

# kestrel writing the bundle of model $2 with input $3 into $work/$4, for
# build $1; prints the milliseconds.
bundle_time() {
  local out="$work/$4" start end
  rm -rf "$out"
  start=$(now_ms)
  taskset -c "$core" "$1/tools/loader/kestrel" -backend=CPU -m "$2" \
    -model-input="$3" -image-mode=0to1 -emit-bundle="$out" >/dev/null 2>&1
  end=$(now_ms)
  echo "$end - $start" | bc -l
}

# LLVMCompileBench's case $2 on build $1, on one thread: its time in ms.
compile_time() {
  taskset -c "$core" "$1/bench/LLVMCompileBench" --benchmark_filter="^$2\$" \
    --benchmark_format=json -jit-compile-threads=1 2>/dev/null |
    /usr/bin/python3 -c '
import json, sys
print(json.load(sys.stdin)["benchmarks"][0]["real_time"])'
}

cases=(bundle/digits)
[ -f "$models/resnet18/model.onnx" ] && cases+=(bundle/resnet18)
mapfile -t benches < <("${builds[0]}/bench/LLVMCompileBench" \
  --benchmark_list_tests | grep -E '^(compile|layer)/')
cases+=("${benches[@]}")

# One case on build $1 (index $2 for the bundle's folder).
run_case() {
  case "$3" in
  bundle/digits)
    bundle_time "$1" "$repo/examples/digits/digits.onnx" input "digits$2" ;;
  bundle/resnet18)
    bundle_time "$1" "$models/resnet18/model.onnx" input "resnet18$2" ;;
  *) compile_time "$1" "$3" ;;
  esac
}

declare -A times ratios
n=${#builds[@]}
for ((r = 0; r < rounds; ++r)); do
  for c in "${cases[@]}"; do
    declare -A t=()
    for ((j = 0; j < n; ++j)); do
      b=$(((j + r) % n))
      t[$b]=$(run_case "${builds[$b]}" "$b" "$c")
    done
    for ((b = 0; b < n; ++b)); do
      times[$c,$b]+="${t[$b]} "
      ratios[$c,$b]+="$(echo "${t[$b]} / ${t[0]}" | bc -l) "
    done
    unset t
  done
done

printf '%-28s' case
for ((b = 0; b < n; ++b)); do printf ' %12s' "${labels[$b]} ms"; done
for ((b = 1; b < n; ++b)); do printf ' %12s' "${labels[$b]}/${labels[0]}"; done
printf '\n'
for c in "${cases[@]}"; do
  printf '%-28s' "$c"
  for ((b = 0; b < n; ++b)); do
    printf ' %12.1f' "$(printf '%s\n' ${times[$c,$b]} | median)"
  done
  for ((b = 1; b < n; ++b)); do
    printf ' %12.3f' "$(printf '%s\n' ${ratios[$c,$b]} | median)"
  done
  printf '\n'
done

# The kernels' code in the bundles of the last round: the DKKC8 kernel with
# the helpers it keeps out of line, and the whole text.
printf '\n%-28s' "bundle code (bytes)"
for ((b = 0; b < n; ++b)); do printf ' %12s' "${labels[$b]}"; done
printf '\n'
for name in digits resnet18; do
  [ -d "$work/${name}0" ] || continue
  for what in dkkc8 text; do
    printf '%-28s' "$name $what"
    for ((b = 0; b < n; ++b)); do
      obj=$(ls "$work/$name$b"/*.o | head -n1)
      if [ $what = text ]; then
        size -A "$obj" | awk '$1 ~ /^\.text/ {s += $2} END {printf " %12d", s}'
      else
        # The kernel and the local helpers of its file (their names hold
        # dkkc8 or inograd).
        nm -S "$obj" | /usr/bin/python3 -c '
import re, sys
print(" %12d" % sum(int(f[1], 16) for f in (l.split() for l in sys.stdin)
                    if len(f) == 4 and re.search("DKKC8|dkkc8|inograd", f[3])),
      end="")'
      fi
    done
    printf '\n'
  done
done
