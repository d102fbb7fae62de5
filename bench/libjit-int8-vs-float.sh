#!/usr/bin/env bash
# The CPU backend at int8 beside float, and both beside ONNX Runtime's
# float time: ResNet-18, MobileNetV2, SqueezeNet 1.1 and EfficientNet-B0,
# batch 1, one thread, one pinned core, on one or more builds.
#   bench/libjit-int8-vs-float.sh ROUNDS CORE LABEL=BUILD_DIR...
# for example this build beside a build of an older commit:
#   bench/libjit-int8-vs-float.sh 3 13 now=build old=../old/build
# Each network is quantized with a profile that the first build's kestrel
# records once (-dump-profile over four images made here, the default
# schema). Then every round times, network by network and build by build
# back to back (the builds in an order that turns from round to round):
#   run    kestrel's best wall time of 40 iterations after 5 warm-ups
#          (-pool-size=1 -time) at int8 (-load-profile) and in float;
#   whole  the whole kestrel run of one image (load, compile, one
#          inference) at int8 and in float;
#   bundle kestrel writing the bundle (-emit-bundle) at int8 and in float;
# and ONNX Runtime's median time of the float model. Prints the medians
# (ms) and the medians of each round's int8 / float ratios. The models are
# exported to $TARQ_BENCH_MODELS (/tmp/tarq-bench-models) with
# bench/export-networks.py where they are missing.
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
source "$repo/bench/ort/common.sh"
names=(resnet18 mobilenet_v2 squeezenet1_1 efficientnet_b0)
export_networks "${names[@]}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Four 224 x 224 RGB images: smooth gradients with a pattern of their own.
/usr/bin/python3 - "$work" <<'EOF'
import struct, sys, zlib
for k in range(4):
    rows = []
    for y in range(224):
        row = bytearray([0])
        for x in range(224):
            row += bytes(((x * (k + 1) + y) % 256, (y * 2 + x * k) % 256,
                          (x * y // 64 + 40 * k) % 256))
        rows.append(bytes(row))
    def chunk(tag, data):
        return (struct.pack(">I", len(data)) + tag + data +
                struct.pack(">I", zlib.crc32(tag + data) & 0xffffffff))
    png = (b"\x89PNG\r\n\x1a\n" +
           chunk(b"IHDR", struct.pack(">IIBBBBB", 224, 224, 8, 2, 0, 0, 0)) +
           chunk(b"IDAT", zlib.compress(b"".join(rows))) + chunk(b"IEND", b""))
    open("%s/img%d.png" % (sys.argv[1], k), "wb").write(png)
EOF
images=("$work"/img0.png "$work"/img1.png "$work"/img2.png "$work"/img3.png)

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
now_ms() { date +%s%N | awk '{printf "%.1f", $1 / 1e6}'; }

# kestrel of build $1 on network $2, at int8 when $3 is "int8"; the other
# arguments follow.
kestrel() {
  local build="$1" name="$2" precision="$3"
  shift 3
  local profile=()
  [ "$precision" = int8 ] && profile=(-load-profile="$work/$name.yaml")
  taskset -c "$core" "$build/tools/loader/kestrel" -backend=CPU \
    -m "$bench_models/$name/model.onnx" -model-input-name=input \
    "${profile[@]}" "$@"
}

for name in "${names[@]}"; do
  kestrel "${builds[0]}" "$name" float -dump-profile="$work/$name.yaml" \
    "${images[@]}" >/dev/null 2>&1
done

declare -A times
for ((r = 0; r < rounds; ++r)); do
  for name in "${names[@]}"; do
    o=$(taskset -c "$core" "$ort" time "$bench_models/$name/model.onnx" 30 \
      --threads 1 | json_field median_ms)
    times[$name/ort]+="$o "
    for ((i = 0; i < ${#builds[@]}; ++i)); do
      b=$(((i + r) % ${#builds[@]}))
      build="${builds[$b]}"
      label="${labels[$b]}"
      for precision in int8 float; do
        best=$(kestrel "$build" "$name" "$precision" -iterations=40 \
          -warmup=5 -pool-size=1 -time "${images[0]}" 2>&1 |
          awk '/Best wall time/ {print $NF * 1000}')
        times[$name/$label/run/$precision]+="$best "
        start=$(now_ms)
        kestrel "$build" "$name" "$precision" "${images[0]}" >/dev/null 2>&1
        end=$(now_ms)
        times[$name/$label/whole/$precision]+="$(echo "$end - $start" | bc -l) "
        rm -rf "$work/bundle"
        start=$(now_ms)
        kestrel "$build" "$name" "$precision" -emit-bundle="$work/bundle" \
          >/dev/null 2>&1
        end=$(now_ms)
        times[$name/$label/bundle/$precision]+="$(echo "$end - $start" | bc -l) "
      done
    done
  done
done

med() { echo "${times[$1]}" | tr ' ' '\n' | grep -v '^$' | median; }
ratio() {
  paste -d/ <(echo "${times[$1]}" | tr ' ' '\n' | grep -v '^$') \
    <(echo "${times[$2]}" | tr ' ' '\n' | grep -v '^$') | bc -l | median
}
printf "%-16s %-8s %-7s %10s %10s %8s\n" network build measure int8_ms \
  float_ms int8/fp
for name in "${names[@]}"; do
  printf "%-16s %-8s %-7s %10s %10.2f\n" "$name" ORT run - "$(med "$name/ort")"
  for label in "${labels[@]}"; do
    for what in run whole bundle; do
      k="$name/$label/$what"
      printf "%-16s %-8s %-7s %10.2f %10.2f %8.2f\n" "$name" "$label" "$what" \
        "$(med "$k/int8")" "$(med "$k/float")" "$(ratio "$k/int8" "$k/float")"
    done
  done
done
