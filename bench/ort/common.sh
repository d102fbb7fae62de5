# Sourced by the benchmark scripts that put tarq beside ONNX Runtime, after
# `repo` is set. Sets `ort` (the launcher of this folder's ONNX Runtime
# scripts) and `bench_models` (where the exported networks live), and
# installs ONNX Runtime once, before any timing.
ort="$repo/bench/ort/ort"
bench_models="${TARQ_BENCH_MODELS:-/tmp/tarq-bench-models}"
"$ort" install

# Exports, with bench/export-networks.py, those of the torchvision networks
# named in the arguments that $bench_models lacks.
export_networks() {
  local name missing=()
  for name in "$@"; do
    [ -f "$bench_models/$name/model.onnx" ] || missing+=("$name")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  if ! /usr/bin/python3 -c 'import onnx, torch, torchvision' 2>/dev/null; then
    echo "ERROR: exporting the networks needs Debian's python3-torch, python3-torchvision and python3-onnx:" >&2
    echo "  apt-get install -y --no-install-recommends python3-torch python3-torchvision python3-onnx" >&2
    exit 1
  fi
  (IFS=,; /usr/bin/python3 "$repo/bench/export-networks.py" "$bench_models" \
    "${missing[*]}") >&2
}

# Reads the field $1 of the JSON line on standard input.
json_field() {
  /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"
}
