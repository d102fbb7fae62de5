#!/usr/bin/python3
"""Where the inference time of the CPU backend's int8 networks goes inside
the kernels: kestrel run under `perf record` (the cpu-clock event, which
needs no hardware counters), each sample put in the function of kestrel's
symbol table that holds it, and the samples of inference summed by part:

  tile loops      the innermost loops of the int8 tiles, depthwise runs and
                  fully-connected strips that multiply-add (their broadcasts,
                  widened filter loads and sums included)
  tile rest       the tiles outside those loops: the sums' starts, the
                  requantization in registers and the stores of codes
  conv driver     the convolution entry points around the tiles: the
                  widening (or byte copy) of the activations into the row
                  buffer, the pixel and window sums, the requantization of
                  sums that leave the tiles, the lookups of fused activations
  fully connected the fully-connected entry points around their strips
  generated code  the code compiled for the graph (element-wise adds, pools,
                  lookup tables, quantize and dequantize)
  other kernels   the other library kernels (transposes, ...)

Samples outside these (loading, compiling, the loader) are left out of the
shares and counted apart. One pinned core; many iterations, so that the
inference dominates the run.

    bench/int8-kernel-shares.py [--core C] [--iterations N]
        [--networks a,b] [--by-function N] [BUILD_DIR]
        [-- KESTREL_FLAGS...]

The networks come from bench/export-networks.py ($TARQ_BENCH_MODELS,
default /tmp/tarq-bench-models); each profile is recorded once
(-dump-profile over four images made here). Needs perf (Debian's
linux-perf) and objdump.
"""

import argparse
import bisect
import collections
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NETWORKS = ["resnet18", "mobilenet_v2"]
MADDS = re.compile(r"\b(vpmaddwd|vpdpwssd|vpdpbusd)\b")
BRANCH = re.compile(r"^\s*([0-9a-f]+):\s+j[a-z]+\s+([0-9a-f]+)\s")
INSN = re.compile(r"^\s*([0-9a-f]+):")
TILES = re.compile(r"tileI8|depthwisePixels|depthwiseSums|fcStrip")


def load_qdq_helpers():
    """The helpers of bench/qdq-vs-profile.py (no bytecode left beside
    it)."""
    sys.dont_write_bytecode = True
    spec = importlib.util.spec_from_file_location(
        "qdq_vs_profile", os.path.join(REPO, "bench", "qdq-vs-profile.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def symbols(binary):
    """The sorted (start, name) of the binary's functions."""
    out = subprocess.run(["nm", "-n", "-C", binary], capture_output=True,
                         text=True, check=True).stdout
    syms = []
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[0] and parts[1] in "tTwW":
            name = re.sub(r"\(anonymous namespace\)::", "", parts[2])
            syms.append((int(parts[0], 16), name))
    return syms


def segments(binary):
    """The (file offset, address, size) of the binary's loaded segments."""
    out = subprocess.run(["readelf", "-lW", binary], capture_output=True,
                         text=True, check=True).stdout
    segs = []
    for line in out.splitlines():
        f = line.split()
        if f and f[0] == "LOAD":
            segs.append((int(f[1], 16), int(f[2], 16), int(f[4], 16)))
    return segs


def address(segs, offset):
    """The address of a file offset of the binary."""
    for off, vaddr, size in segs:
        if off <= offset < off + size:
            return offset - off + vaddr
    return None


def madd_loops(binary, start, end):
    """The [first, last] address spans of the function's innermost loops
    that multiply-add: backward branches whose span holds a multiply-add
    and no other backward branch."""
    out = subprocess.run(
        ["objdump", "-d", "--no-show-raw-insn", "--start-address=%#x" % start,
         "--stop-address=%#x" % end, binary],
        capture_output=True, text=True, check=True).stdout
    insns, backs = [], []
    for line in out.splitlines():
        m = INSN.match(line)
        if not m:
            continue
        addr = int(m.group(1), 16)
        insns.append((addr, line))
        b = BRANCH.match(line)
        if b and int(b.group(2), 16) <= addr:
            backs.append((int(b.group(2), 16), addr))
    spans = []
    for lo, hi in backs:
        if any(lo <= a < b_hi <= hi and (a, b_hi) != (lo, hi)
               for a, b_hi in backs if lo <= a):
            continue
        if any(lo <= a <= hi and MADDS.search(l) for a, l in insns):
            spans.append((lo, hi))
    return spans


def record(kestrel, core, argv, data):
    """Runs kestrel under perf record; returns its text mapping (start,
    size, file offset)."""
    out = subprocess.run(
        ["taskset", "-c", str(core), "perf", "record", "-q", "-e",
         "cpu-clock", "-F", "4000", "-o", data, kestrel] + argv,
        capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit("perf record of kestrel failed:\n" + out.stderr[-2000:])
    mm = subprocess.run(["perf", "script", "-i", data, "--show-mmap-events"],
                        capture_output=True, text=True).stdout
    for line in mm.splitlines():
        m = re.search(r"\[0x([0-9a-f]+)\(0x([0-9a-f]+)\) @ 0x([0-9a-f]+) "
                      r".*r-xp (\S+)$", line)
        if m and os.path.realpath(m.group(4)) == os.path.realpath(kestrel):
            return tuple(int(m.group(i), 16) for i in (1, 2, 3))
    sys.exit("no text mapping of %s in the record" % kestrel)


def part_of(name):
    if re.search(r"libjit_\w*(conv|dkkc8)", name):
        return "conv driver"
    if re.search(r"libjit_\w*(fc|fully)", name):
        return "fully connected"
    if re.search(r"libjit_", name):
        return "other kernels"
    return None


def shares(kestrel, syms, data, text, by_function):
    starts = [s for s, _ in syms]
    segs = segments(kestrel)
    out = subprocess.run(["perf", "script", "-i", data, "-F", "ip,dso"],
                         capture_output=True, text=True).stdout
    loops = {}
    parts = collections.Counter()
    functions = collections.Counter()
    left_out = 0
    for line in out.splitlines():
        f = line.split(None, 1)
        if len(f) < 2:
            continue
        ip, dso = int(f[0], 16), f[1]
        if re.search(r"perf-\d+\.map", dso):
            parts["generated code"] += 1
            continue
        if not text[0] <= ip < text[0] + text[1]:
            left_out += 1
            continue
        addr = address(segs, ip - text[0] + text[2])
        i = bisect.bisect_right(starts, addr) - 1 if addr is not None else -1
        if i < 0:
            left_out += 1
            continue
        name = syms[i][1]
        if TILES.search(name):
            if i not in loops:
                end = syms[i + 1][0] if i + 1 < len(syms) else addr + 1
                loops[i] = madd_loops(kestrel, syms[i][0], end)
            inside = any(lo <= addr <= hi for lo, hi in loops[i])
            part = "tile loops" if inside else "tile rest"
        else:
            part = part_of(name)
        if part is None:
            left_out += 1
            continue
        parts[part] += 1
        functions[re.sub(r"\((?:[^()]|\([^()]*\))*\)$", "", name)[:90]] += 1
    total = sum(parts.values())
    for part in ("tile loops", "tile rest", "conv driver", "fully connected",
                 "generated code", "other kernels"):
        print("  %-16s %5.1f%%" % (part, 100.0 * parts[part] / max(total, 1)))
    print("  (%d samples of inference; %d of loading, compiling and the "
          "rest left out)" % (total, left_out))
    for name, n in functions.most_common(by_function):
        print("    %5.1f%%  %s" % (100.0 * n / max(total, 1), name))


def main():
    qdq = load_qdq_helpers()
    argv, extra = qdq.split_kestrel_flags(sys.argv[1:])
    p = argparse.ArgumentParser()
    p.add_argument("build", nargs="?", default="build")
    p.add_argument("--core", type=int, default=13)
    p.add_argument("--iterations", type=int, default=100)
    p.add_argument("--networks", default=",".join(NETWORKS))
    p.add_argument("--by-function", type=int, default=0)
    a = p.parse_args(argv)
    kestrel = os.path.join(os.path.abspath(a.build), "tools", "loader",
                           "kestrel")
    names = a.networks.split(",")
    models = qdq.exported_networks(names)
    syms = symbols(kestrel)
    work = tempfile.mkdtemp()
    try:
        images = qdq.write_images(work)
        for name in names:
            model = os.path.join(models, name, "model.onnx")
            profile = qdq.record_profile(kestrel, model, images, work, name)
            data = os.path.join(work, "perf.data")
            text = record(kestrel, a.core,
                          ["-m", model, "-model-input-name=input",
                           "-backend=CPU", images[0],
                           "-iterations=%d" % a.iterations, "-warmup=3",
                           "-pool-size=1", "-time",
                           "-load-profile=" + profile] + extra, data)
            print("\n%s int8" % name)
            shares(kestrel, syms, data, text, a.by_function)
            os.remove(data)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
