#!/usr/bin/env bash
# Installs what tarq needs, builds it and runs the main job: kestrel
# classifies the example digits (examples/digits) with the committed model
# and prints each image's label and probability. Its exit code is the
# number of images whose label is not the expected one.
# Usage: scripts/run.sh [kestrel options and inputs]
#   With arguments, kestrel runs with those instead of the example.
# Environment: BUILD_TYPE as for scripts/build.sh; BUILD_DIR (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
bash scripts/install-deps.sh
# The tests are not needed to classify: build kestrel only.
bash scripts/build.sh "$build_dir" kestrel
kestrel=$build_dir/tools/loader/kestrel
if [ $# -gt 0 ]; then
  exec "$kestrel" "$@"
fi
digits=examples/digits
images=()
for i in 0 1 2 3 4 5 6 7 8 9; do
  images+=("$digits/images/img_0$i.png")
done
exec "$kestrel" -m "$digits/digits.onnx" -model-input=input \
  -image-mode=0to1 -topk=1 -expected-labels="$(cat "$digits/labels.txt")" \
  "${images[@]}"
