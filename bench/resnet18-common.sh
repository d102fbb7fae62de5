# Shared by the ResNet-18 scripts that put tarq beside ONNX Runtime: sourced
# after `repo` is set. Sets `shared` (the folder of ort-bench) and `model`
# (the exported ResNet-18, made on first use), and defines the helpers.

# ort-bench sits beside the checkout, in ../shared/bench, unless
# TARQ_SHARED_BENCH names another folder.
shared="${TARQ_SHARED_BENCH:-$repo/../shared/bench}"
[ -x "$shared/ort-bench" ] || { echo "ERROR: no ort-bench in $shared; set TARQ_SHARED_BENCH" >&2; exit 1; }

models="${TARQ_BENCH_MODELS:-/tmp/tarq-bench-models}"
model="$models/resnet18/model.onnx"
if [ ! -f "$model" ]; then
  if ! /usr/bin/python3 -c 'import torch, torchvision' 2>/dev/null; then
    echo "ERROR: exporting the model needs Debian's python3-torch and python3-torchvision:" >&2
    echo "  apt-get install -y --no-install-recommends python3-torch python3-torchvision" >&2
    exit 1
  fi
  /usr/bin/python3 "$shared/export_models.py" "$models" --models resnet18 >&2
fi

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# ONNX Runtime's median time of the whole network, one thread, in ms.
ort_median_ms() {
  "$shared/ort-bench" "$model" 20 --threads 1 --json 2>/dev/null |
    /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["results"][0]["median_ms"])'
}

# Prints the round times' medians and their ratio; $1 names tarq's side.
print_ratio() {
  local tm om
  tm=$(printf '%s\n' "${tarq_times[@]}" | median)
  om=$(printf '%s\n' "${ort_times[@]}" | median)
  printf 'ResNet-18, one thread: tarq %s %.2f ms, ONNX Runtime %.2f ms, ratio %.2f\n' \
    "$1" "$tm" "$om" "$(awk -v a="$tm" -v b="$om" 'BEGIN {print a / b}')"
}
