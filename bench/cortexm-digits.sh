#!/usr/bin/env bash
# The int8 digit classifier as a Cortex-M7 bundle on the emulated board:
# records a profile with harrier over the example tensors, writes the
# bundle with kestrel (-use-cmsis), links tests/cortexm/bundle_main.c with
# newlib, runs it under qemu-system-arm -icount shift=0 (one instruction
# per virtual nanosecond, 40 per tick of the 25 MHz SysTick) and prints the
# code and weights sizes, the instructions per image, and the labels of the
# ten example images beside those of the same quantized network on the host
# (CPU backend):
#   bench/cortexm-digits.sh BUILD_DIR [TCM_BYTES]
# It first builds kestrel and harrier in BUILD_DIR (scripts/build.sh).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:?usage: cortexm-digits.sh BUILD_DIR [TCM_BYTES]}"
tcm="${2:-0}"
bash "$root/scripts/build.sh" "$build" kestrel harrier >/dev/null
work="$(mktemp -d)"
[ -n "${KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
echo "work folder: $work" >&2
digits="$root/examples/digits"
cm="$root/tests/cortexm"
images=()
for i in 0 1 2 3 4 5 6 7 8 9; do
  images+=("$digits/images/img_0$i.png")
done

"$build/tools/loader/harrier" -m "$digits/digits.onnx" \
  -dump-profile="$work/digits.yaml" \
  -input-dataset="input,rawbin,file,$digits/tensors/rawbin.lst,$digits/tensors/rawbin" \
  >/dev/null
tcmopt=()
[ "$tcm" = 0 ] || tcmopt=(-tcm-size="$tcm")
"$build/tools/loader/kestrel" -m "$digits/digits.onnx" -model-input=input \
  -image-mode=0to1 -backend=CPU -load-profile="$work/digits.yaml" \
  -target=thumbv7em-none-eabihf -mcpu=cortex-m7 -use-cmsis "${tcmopt[@]}" \
  -bundle-api=static -network-name=net -main-entry-name=net \
  -emit-bundle="$work" "$digits/images/img_00.png" >/dev/null

# The same quantized network on the host, for its labels.
"$build/tools/loader/kestrel" -m "$digits/digits.onnx" -model-input=input \
  -image-mode=0to1 -backend=CPU -load-profile="$work/digits.yaml" -topk=1 \
  "${images[@]}" >"$work/host.txt" || true
sed -n 's/.*Label-K1: \([0-9]*\).*/\1/p' "$work/host.txt" >"$work/host-labels.txt"

# The ten example inputs as float bits.
python3 - "$digits/tensors/rawbin" "$work/inputs.h" <<'PY'
import struct, sys
rows = []
for i in range(10):
    data = open("%s/img_%02d.bin" % (sys.argv[1], i), "rb").read()
    rows.append(", ".join("0x%08xu" % w for w in struct.unpack("<64I", data)))
with open(sys.argv[2], "w") as f:
    f.write("#define NUM_INPUTS 10\n#define NUM_OUTPUTS 10\n")
    f.write("static const uint32_t inputBits[10][64] = {\n")
    f.write("".join("  {%s},\n" % r for r in rows))
    f.write("};\n")
PY

arm-none-eabi-gcc -mcpu=cortex-m7 -mthumb -mfloat-abi=hard -mfpu=fpv5-d16 -O2 \
  --specs=rdimon.specs -T "$cm/cortexm.ld" -I"$work" \
  -DTEST_TCM_BYTES=$(( tcm > 0 ? tcm : 8 )) "$cm/startup.c" "$cm/bundle_main.c" \
  "$work/net.o" -lm -Wl,--gc-sections -Wl,--no-enum-size-warning -Wl,--no-warn-execstack \
  -o "$work/net.elf"

# The bundle is an archive of its own object and the Cortex-M kernels.
mkdir "$work/members"
(cd "$work/members" && arm-none-eabi-ar x ../net.o)
echo "bundle code and read-only data (text bytes):"
arm-none-eabi-size "$work"/members/*.o |
  awk 'NR > 1 { n = split($6, p, "/"); printf "  %-12s %8d\n", p[n], $1 }'
echo "Cortex-M kernels the program keeps (-Wl,--gc-sections):"
n=0 s=0
while read -r _ size _ name; do
  case "$name" in arm_cm_*) n=$((n + 1)) s=$((s + 16#$size)) ;; esac
done < <(arm-none-eabi-nm -S "$work/net.elf")
echo "  $n functions, $s bytes"
weights=$(stat -c %s "$work/net.weights.bin")
echo "constant weights: $weights bytes"
echo "linked program:"
arm-none-eabi-size "$work/net.elf" | awk 'NR > 1 { printf "  text %d, data %d, bss %d\n", $1, $2, $3 }'
qemu-system-arm -M mps2-an500 -nographic -semihosting -icount shift=0 \
  -kernel "$work/net.elf" >"$work/run.txt"
awk '/^ticks/ { n++; t += $2 } END {
  printf "instructions per image: %d (mean of %d)\n", t * 40 / n, n }' "$work/run.txt"

# Each output row is ten float bit patterns; its label is the largest.
python3 - "$work/run.txt" "$work/host-labels.txt" "$digits/labels.txt" <<'PY'
import struct, sys
got = []
for line in open(sys.argv[1]):
    if line.startswith("out"):
        v = [struct.unpack("<f", struct.pack("<I", int(w, 16)))[0]
             for w in line.split()[1:]]
        got.append(max(range(len(v)), key=v.__getitem__))
host = [int(l) for l in open(sys.argv[2]) if l.strip()]
expected = [int(l) for l in open(sys.argv[3]).read().strip().split(",")]
print("labels on the Cortex-M7:", " ".join(map(str, got)))
print("labels on the host (CPU): ", " ".join(map(str, host)))
same = sum(a == b for a, b in zip(got, host))
print("agreement with the host: %d of %d" % (same, max(len(got), len(host))))
print("expected labels matched: %d of %d" % (
    sum(a == b for a, b in zip(got, expected)), len(expected)))
sys.exit(0 if got and same == len(got) == len(host) else 1)
PY
