#!/usr/bin/env bash
# Writes every committed model and operator model back in standard-operator
# mode (the writer's model test leaves them in a folder) and runs the written
# models in ONNX Runtime (CPU) against the committed reference outputs; the
# graphs of the writer's standard-operator cases run against the results the
# interpreter computes for them.
#   tests/models/writer/check-ort.sh [BUILD_DIR]   (default: build)
# Installs onnxruntime-node 1.31.1 once into $TARQ_WRITER_ORT_DIR (default
# /tmp/tarq-writer-ort). CI does not run this script.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
dir="${TARQ_WRITER_ORT_DIR:-/tmp/tarq-writer-ort}"

if ! node -e 'require(process.argv[1])' "$dir/node_modules/onnxruntime-node" 2>/dev/null; then
  mkdir -p "$dir"
  echo '{"name": "tarq-writer-ort", "private": true, "version": "0.0.0"}' >"$dir/package.json"
  # The install script would fetch GPU binaries; the CPU ones ship in the package.
  (cd "$dir" && ONNXRUNTIME_NODE_INSTALL=skip npm install --no-audit --no-fund \
    --loglevel=error onnxruntime-node@1.31.1) >&2
fi
cp "$here/ort_compare.js" "$dir/"

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
TARQ_WRITER_MODELS_OUT="$out" "$build/tests/unittests/ONNXWriterTests" \
  --gtest_filter='CommittedModels.StandardOperatorsPassTheOnnxChecker:Cases/StandardOperators.*' >&2
node "$dir/ort_compare.js" "$out" "$root/tests/models"
