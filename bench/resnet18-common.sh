# Shared by the ResNet-18 scripts that put tarq beside ONNX Runtime: sourced
# after `repo` is set. Sets `model` (the exported ResNet-18, made on first
# use) and what bench/ort/common.sh sets, and defines the helpers.
source "$repo/bench/ort/common.sh"
export_networks resnet18
model="$bench_models/resnet18/model.onnx"

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# ONNX Runtime's median time of the whole network, one thread, in ms.
ort_median_ms() {
  "$ort" time "$model" 20 --threads 1 | json_field median_ms
}

# Prints the round times' medians and their ratio; $1 names tarq's side.
print_ratio() {
  local tm om
  tm=$(printf '%s\n' "${tarq_times[@]}" | median)
  om=$(printf '%s\n' "${ort_times[@]}" | median)
  printf 'ResNet-18, one thread: tarq %s %.2f ms, ONNX Runtime %.2f ms, ratio %.2f\n' \
    "$1" "$tm" "$om" "$(awk -v a="$tm" -v b="$om" 'BEGIN {print a / b}')"
}
