#!/usr/bin/env bash
# Builds the libFuzzer harnesses (build type Fuzz, clang) and runs each for a
# while on a seed corpus made here from the committed models.
# Usage: scripts/fuzz.sh [seconds-per-harness] [harness...]
#   harnesses: FuzzONNXModel FuzzONNXTextModel FuzzONNXZipModel FuzzTensorFile
#              FuzzZipArchive FuzzTypeText FuzzYamlFiles (default: all)
# Environment: FUZZ_BUILD_DIR (default build-fuzz), FUZZ_JOBS (harnesses run
# side by side, default 1), FUZZ_WORK (corpora and findings, default
# $FUZZ_BUILD_DIR/fuzz-work). Crashing inputs are left as crash-* files in
# the harness's work folder.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
all=(FuzzONNXModel FuzzONNXTextModel FuzzONNXZipModel FuzzTensorFile
     FuzzZipArchive FuzzTypeText FuzzYamlFiles)
harnesses=("$@")
[ ${#harnesses[@]} -eq 0 ] && harnesses=("${all[@]}")
build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
work=${FUZZ_WORK:-$build_dir/fuzz-work}
jobs=${FUZZ_JOBS:-1}

unset CCACHE_BASEDIR
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Fuzz >/dev/null
cmake --build "$build_dir" -j "${FUZZ_BUILD_JOBS:-6}" --target "${harnesses[@]}"
bin=$(cd "$build_dir" && pwd)/fuzz

py=/usr/bin/python3
models=tests/models

# Seeds: tiny inputs of each reader's form, made afresh on every run.
seed() { # seed <harness> <name> <printf-format> [args...]
  local dir=$work/$1/seeds
  mkdir -p "$dir"
  shift
  local name=$1
  shift
  # shellcheck disable=SC2059
  printf "$@" >"$dir/$name"
}

make_seeds() {
  local h
  for h in "${harnesses[@]}"; do mkdir -p "$work/$h/seeds" "$work/$h/corpus"; done
  cp $models/*.onnx "$work/FuzzONNXModel/seeds/" 2>/dev/null || true
  seed FuzzONNXModel empty ''
  seed FuzzONNXTextModel gemm 'ir_version: 7\nopset_import { domain: "" version: 13 }\ngraph {\n  node { input: "x" input: "w" output: "y" op_type: "Gemm" }\n  initializer { dims: 2 dims: 2 data_type: 1 float_data: 1 float_data: 2 float_data: 3 float_data: 4 name: "w" }\n  input { name: "x" type { tensor_type { elem_type: 1 shape { dim { dim_value: 1 } dim { dim_value: 2 } } } } }\n  output { name: "y" }\n}\n'
  seed FuzzONNXTextModel conv 'ir_version: 7\nopset_import { version: 11 }\ngraph {\n  node { input: "x" input: "w" output: "y" op_type: "Conv" attribute { name: "pads" ints: 1 ints: 1 ints: 1 ints: 1 type: INTS } }\n  initializer { dims: 1 dims: 1 dims: 3 dims: 3 data_type: 1 raw_data: "\\000\\000\\200?\\000\\000\\200?\\000\\000\\200?\\000\\000\\200?\\000\\000\\200?\\000\\000\\200?\\000\\000\\200?\\000\\000\\200?\\000\\000\\200?" name: "w" doc_string: "float" }\n  input { name: "x" type { tensor_type { elem_type: 2 shape { dim { dim_value: 1 } dim { dim_value: 1 } dim { dim_value: 4 } dim { dim_value: 4 } } } } }\n  output { name: "y" }\n}\n'
  seed FuzzTypeText float 'float<2 x 3>'
  seed FuzzTypeText quant 'i8[S:0.5 O:3][-65.500,62.000]<2 x 3>'
  seed FuzzTypeText compact 'ui8:0.25:10'
  seed FuzzTypeText items '$elemKind:i8$qScale:0.5$qOffset:-3$strides:12,4,1'
  seed FuzzYamlFiles devices '\000- name: dev0\n  backendName: Interpreter\n  parameters: |\n    a=1\n'
  seed FuzzYamlFiles strmap '\001a: b\nc: "d e"\n'
  seed FuzzYamlFiles graph '\002- passName: DCE\n  convergenceMode: OnePass\n  enabledCompModes: [Infer, Train]\n  dceMode: None\n'
  seed FuzzYamlFiles ir '\003- passName: DSE\n  convergenceMode: OnePass\n  enabledCompModes: [Infer]\n'
  if [ -x "$py" ] && "$py" -c 'import onnx' 2>/dev/null; then
    "$py" - "$work" <<'PYEOF'
import os, sys, zipfile
from onnx import helper, TensorProto, numpy_helper
import numpy as np
work = sys.argv[1]
g = helper.make_graph(
    [helper.make_node("Relu", ["x"], ["y"])], "g",
    [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 2])],
    [helper.make_tensor_value_info("y", TensorProto.FLOAT, [2, 2])],
    [numpy_helper.from_array(np.ones((2,), np.float32), "w")])
m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])
m.ir_version = 7
model = m.SerializeToString()
open(os.path.join(work, "FuzzONNXModel/seeds/relu.onnx"), "wb").write(model)
w = numpy_helper.from_array(np.arange(6, dtype=np.float32).reshape(2, 3), "a")
t = helper.make_graph([], "t", [], [], [w, numpy_helper.from_array(
    np.arange(3, dtype=np.int64), "b")])
open(os.path.join(work, "FuzzTensorFile/seeds/ab.onnx"), "wb").write(
    t.SerializeToString() + b"\x01")
for h in ("FuzzONNXZipModel", "FuzzZipArchive"):
    with zipfile.ZipFile(os.path.join(work, h, "seeds/model.zip"), "w") as z:
        z.writestr("model", model)
        z.writestr("weights", "1")
        z.writestr("weight_0", w.SerializeToString())
PYEOF
  fi
}

make_seeds

run_one() { # run_one <harness>
  local h=$1 dir=$work/$1
  local log=$dir/run.log
  (cd "$dir" && "$bin/$h" corpus seeds \
      -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=4096 \
      -close_fd_mask=1 -print_final_stats=1 >"$log" 2>&1) || true
  local execs cov
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
  cov=$(grep -Eo 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1 || true)
  local found
  found=$(find "$dir" -maxdepth 1 -name 'crash-*' -o -maxdepth 1 -name 'leak-*' -o -maxdepth 1 -name 'timeout-*' -o -maxdepth 1 -name 'oom-*' | wc -l)
  printf '%-18s %5ss  executions %-10s %-22s findings %s\n' "$h" "$seconds" "$execs" "$cov" "$found"
}

running=0
for h in "${harnesses[@]}"; do
  run_one "$h" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait
