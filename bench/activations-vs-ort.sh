#!/usr/bin/env bash
# The exponential-based activations of the CPU backend on two builds: first
# EfficientNet-B0 (65 sigmoids, 49 of them SiLUs over whole feature maps)
# on both builds and on ONNX Runtime, one thread on one core, the three
# back to back in each round and the builds' order turning from round to
# round (bench/compare-builds.py); each time is the best of REPS (default 3)
# repetitions, and the medians of the rounds' bests are printed. Then the
# compile time of EfficientNet-B0 on one thread (LLVMCompileBench's
# compile/efficientnet_b0) on both builds in the same rounds. Last, the
# code of the element-wise kernel of one Sigmoid, SiLU (x * Sigmoid(x)),
# Tanh, Exp and Erf over a feature map, from bundles that `kestrel
# -emit-bundle` writes with each build: its bytes, its instructions, and the
# vector compares, blends and min/max of its vector loop; and the sigmoid
# kernels of EfficientNet-B0's bundle (those with a vector division).
#   bench/activations-vs-ort.sh BUILD_DIR OTHER_BUILD_DIR [ROUNDS] [CORE]
# for example, beside a worktree of an older commit with LibjitNetworksBench,
# LLVMCompileBench and kestrel built:
#   bench/activations-vs-ort.sh build ../old-a0daf15/build 7 12
# EfficientNet-B0 is exported once to $TARQ_BENCH_MODELS
# (/tmp/tarq-bench-models) with bench/export-networks.py.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:?build}" && pwd)"
other="$(cd "${2:?other build}" && pwd)"
rounds="${3:-7}"
core="${4:-12}"
source "$repo/bench/ort/common.sh"
export_networks efficientnet_b0
work="$build/bench-activations"
rm -rf "$work"
mkdir -p "$work/models"
ln -sfn "$bench_models/efficientnet_b0" "$work/models/efficientnet_b0"

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

echo "== EfficientNet-B0 float, one thread on core $core, $rounds rounds"
REPS="${REPS:-3}" /usr/bin/python3 "$repo/bench/compare-builds.py" models \
  "$work/efficientnet" "$rounds" "$core" "$work/models" "$build" "$other"
# ONNX Runtime's best of each round's 50 runs, beside the median above.
/usr/bin/python3 - "$work/efficientnet.jsonl" <<'EOF'
import json, statistics, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
best = {}
for r in rows:
    best.setdefault(r["system"], []).append(r.get("min_us", r["us"]))
print("median of the rounds' bests (ms):",
      "  ".join("%s %.2f" % (s, statistics.median(v) / 1000)
                for s, v in best.items()))
EOF

echo
echo "== compile/efficientnet_b0 on one thread (ms)"
compile_time() {
  TARQ_BENCH_MODELS="$work/models" taskset -c "$core" \
    "$1/bench/LLVMCompileBench" --benchmark_filter='^compile/efficientnet_b0/' \
    --benchmark_format=json -jit-compile-threads=1 2>/dev/null |
    /usr/bin/python3 -c '
import json, sys
print(json.load(sys.stdin)["benchmarks"][0]["real_time"])'
}
mine="" theirs=""
for ((r = 0; r < rounds; ++r)); do
  if ((r % 2)); then
    t=$(compile_time "$other"); theirs+="$t "; t=$(compile_time "$build"); mine+="$t "
  else
    t=$(compile_time "$build"); mine+="$t "; t=$(compile_time "$other"); theirs+="$t "
  fi
done
printf '%s %.1f   %s %.1f\n' "$(basename "$(dirname "$build")")" \
  "$(printf '%s\n' $mine | median)" "$(basename "$(dirname "$other")")" \
  "$(printf '%s\n' $theirs | median)"

echo
echo "== element-wise kernels in the bundles"
/usr/bin/python3 - "$work/tiny" <<'EOF'
import os, sys
import onnx
from onnx import TensorProto, helper
out = sys.argv[1]
shape = [1, 64, 56, 56]
graphs = {
    "sigmoid": [helper.make_node("Sigmoid", ["x"], ["y"])],
    "silu": [helper.make_node("Sigmoid", ["x"], ["s"]),
             helper.make_node("Mul", ["x", "s"], ["y"])],
    "tanh": [helper.make_node("Tanh", ["x"], ["y"])],
    "exp": [helper.make_node("Exp", ["x"], ["y"])],
    "erf": [helper.make_node("Erf", ["x"], ["y"])],
}
for name, nodes in graphs.items():
    g = helper.make_graph(
        nodes, name,
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, shape)])
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])
    os.makedirs(os.path.join(out, name), exist_ok=True)
    onnx.save(m, os.path.join(out, name, "model.onnx"))
EOF
# The bundle of model $2 by build $1 into folder $3.
bundle() {
  rm -rf "$3"
  mkdir -p "$3"
  taskset -c "$core" "$1/tools/loader/kestrel" -backend=CPU -m "$2" \
    -emit-bundle="$3" >/dev/null 2>&1
}
# Per function named libjit_stacked_kernel* of the object $1 holding a
# vector division when $2 is "div" (else every such function): its bytes,
# instructions, and the vector compares, blends and min/max of its loops.
kernels() {
  objdump -d --no-show-raw-insn "$1" | /usr/bin/python3 -c '
import re, sys
need_div = sys.argv[1] == "div"
funcs, cur = {}, None
for line in sys.stdin:
    m = re.match(r"^([0-9a-f]+) <([^>]+)>:", line)
    if m:
        cur = m.group(2) if m.group(2).startswith("libjit_stacked_kernel") else None
        if cur: funcs[cur] = []
        continue
    m = re.match(r"^\s+([0-9a-f]+):\s+(\S+)\s*(.*)", line)
    if m and cur:
        funcs[cur].append((int(m.group(1), 16), m.group(2), m.group(3)))
for name, ins in sorted(funcs.items()):
    vec = [i for i in ins if re.search(r"%[yz]mm", i[2])]
    if need_div and not any(i[1].startswith("vdiv") for i in vec):
        continue
    count = lambda p: sum(1 for i in vec if re.match(p, i[1]))
    size = ins[-1][0] - ins[0][0] + 1 if ins else 0
    print("%-28s %5d bytes %4d insns  vector: cmp %d blend %d min/max %d div %d" % (
        name, size, len(ins), count("vcmp"), count("vblendv|vpblendv"),
        count("vm(in|ax)p"), count("vdivp")))
' "$2"
}
for name in sigmoid silu tanh exp erf; do
  for b in "$build" "$other"; do
    tag=$(basename "$(dirname "$b")")
    dir="$work/bundles/$tag-$name"
    bundle "$b" "$work/tiny/$name/model.onnx" "$dir"
    kernels "$(ls "$dir"/*.o | head -n1)" all |
      awk -v p="$(printf '%-8s %-14s' "$name" "$tag")" '{print p, $0}'
  done
done
echo
echo "== EfficientNet-B0's kernels with a vector division"
for b in "$build" "$other"; do
  tag=$(basename "$(dirname "$b")")
  dir="$work/bundles/$tag-efficientnet"
  bundle "$b" "$bench_models/efficientnet_b0/model.onnx" "$dir"
  kernels "$(ls "$dir"/*.o | head -n1)" div | awk -v tag="$tag" '
    {n++; bytes += $2; cmp += $8; blend += $10}
    END {printf "%-14s %d kernels, %.0f bytes each on average, %.1f compares and %.1f blends each\n",
         tag, n, bytes / n, cmp / n, blend / n}'
done
