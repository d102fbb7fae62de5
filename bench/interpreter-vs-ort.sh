#!/usr/bin/env bash
# Puts the interpreter's time for whole-network inferences (224x224, batch
# 1, one thread, through the execution engine) beside ONNX Runtime's, in the
# same run: for each round and network, tarq then ONNX Runtime for about
# the same time, and at the end, per network, the median over the rounds of
# each round's ratio of medians (a shared machine's load changes from round
# to round, less within one) and the ratio of the fastest runs.
#
# Usage: bench/interpreter-vs-ort.sh [build-dir] [rounds] [networks]
#   networks: torchvision names, comma-separated (default
#   resnet18,mobilenet_v2,squeezenet1_1; mobilenet_v3_small,
#   efficientnet_b0 and shufflenet_v2_x1_0 export too).
# Needs: the built InterpreterBench; Debian's python3-torch and
# python3-torchvision for the one-time export (bench/export-networks.py;
# the models go to $TARQ_BENCH_MODELS, /tmp/tarq-bench-models by default,
# and are never committed); Node.js and npm for bench/ort/ort.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$repo/build}"
rounds="${2:-3}"
IFS=, read -r -a networks <<< "${3:-resnet18,mobilenet_v2,squeezenet1_1}"

bench="$build/bench/InterpreterBench"
[ -x "$bench" ] || { echo "ERROR: build $bench first" >&2; exit 1; }
source "$repo/bench/ort/common.sh"
models="$bench_models"
export_networks "${networks[@]}"

# Both run on one core ($TARQ_BENCH_CORE, 2 by default): the execution
# engine hands each request to its device's thread, and left free to
# migrate, the two threads' hand-overs cost tarq up to half its time.
pin=()
if command -v taskset > /dev/null; then
  pin=(taskset -c "${TARQ_BENCH_CORE:-2}")
fi

# Median and fastest of tarq's repetitions (each the mean of its
# iterations), in ms, and the largest difference from PyTorch's output.
tarq_ms() {
  TARQ_BENCH_MODEL_DIR="$models/$1" "${pin[@]}" "$bench" --benchmark_repetitions=5 \
      --benchmark_min_time=0.1 --benchmark_format=json 2>/dev/null |
    /usr/bin/python3 -c 'import json, statistics, sys
runs = [b for b in json.load(sys.stdin)["benchmarks"] if b.get("run_type") == "iteration"]
if not runs:
    sys.exit("InterpreterBench ran nothing")
t = [b["real_time"] for b in runs]
print(statistics.median(t), min(t), runs[0].get("max_abs_error", float("nan")))'
}

# ONNX Runtime's median and fastest of 20 runs, one thread, in ms.
ort_ms() {
  "${pin[@]}" "$ort" time "$models/$1/model.onnx" 20 --threads 1 |
    /usr/bin/python3 -c 'import json, sys
r = json.load(sys.stdin)
print(r["median_ms"], r["min_ms"])'
}

declare -A tmed tmin omed omin
for ((r = 1; r <= rounds; ++r)); do
  for net in "${networks[@]}"; do
    read -r tm tn err < <(tarq_ms "$net")
    read -r om on < <(ort_ms "$net")
    printf 'round %d %-20s tarq %8.2f ms (min %8.2f, max |error| %s), ONNX Runtime %8.2f ms (min %8.2f)\n' \
      "$r" "$net" "$tm" "$tn" "$err" "$om" "$on"
    tmed[$net]+="$tm "
    tmin[$net]+="$tn "
    omed[$net]+="$om "
    omin[$net]+="$on "
  done
done

echo
printf '%-20s %12s %12s %8s %12s\n' network "tarq ms" "ORT ms" ratio "min ratio"
for net in "${networks[@]}"; do
  /usr/bin/python3 - "$net" "${tmed[$net]}" "${omed[$net]}" "${tmin[$net]}" "${omin[$net]}" <<'EOF'
import statistics, sys
net, tm, om, tn, on = sys.argv[1], *[[float(x) for x in a.split()] for a in sys.argv[2:]]
ratio = statistics.median(t / o for t, o in zip(tm, om))
print(f"{net:<20} {statistics.median(tm):12.2f} {statistics.median(om):12.2f} "
      f"{ratio:8.2f} {min(tn) / min(on):12.2f}")
EOF
done
