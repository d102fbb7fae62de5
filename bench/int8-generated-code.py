#!/usr/bin/python3
"""The time of each function the CPU backend compiles for an int8 network
(the element-wise loops, pools and quantizations that bench/int8-kernel-
shares.py counts as "generated code"), in ms per image, for one or more
builds: kestrel prints the module's assembly (-dump-llvm-asm), which `as`
assembles to give each function's offset and instruction addresses; kestrel
then runs under `perf record` (cpu-clock), and each sample outside kestrel's
own text is placed in the compiled code by the page-aligned start at which
every such sample falls on an instruction. The builds turn from round to
round; the median of the rounds is printed.

    bench/int8-generated-code.py [--core C] [--iterations N] [--rounds N]
        [--networks a,b] [--qdq] [LABEL=BUILD_DIR ...]

The builds default to now=build. The networks come from
bench/export-networks.py; the profile is recorded once by the first build's
kestrel. --qdq runs the QDQ models of bench/qdq-vs-profile.py instead
(written there first). Needs perf, as and objdump.
"""

import argparse
import collections
import importlib.util
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SAMPLE_HZ = 4000


def load_qdq_helpers():
    sys.dont_write_bytecode = True
    spec = importlib.util.spec_from_file_location(
        "qdq_vs_profile", os.path.join(REPO, "bench", "qdq-vs-profile.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def compiled_code(kestrel, argv, work):
    """The functions (offset, name) and instruction offsets of the module
    kestrel compiles for argv."""
    out = subprocess.run([kestrel] + argv + ["-dump-llvm-asm"],
                         capture_output=True, text=True, check=True).stdout
    start = out.find("\t.text")
    # The assembly ends where kestrel's own report begins.
    lines = [l for l in out[start:].splitlines()
             if l.startswith(("\t", ".", " .")) or re.match(r"^[\w.$]+:", l)]
    src = os.path.join(work, "module.s")
    obj = os.path.join(work, "module.o")
    with open(src, "w") as f:
        f.write("\n".join(lines) + "\n")
    subprocess.run(["as", src, "-o", obj], check=True, capture_output=True)
    nm = subprocess.run(["nm", "-n", obj], capture_output=True, text=True,
                        check=True).stdout
    funcs = [(int(a, 16), n) for a, t, n in
             (l.split() for l in nm.splitlines() if len(l.split()) == 3)
             if t in "tT"]
    dis = subprocess.run(["objdump", "-d", "--no-show-raw-insn", obj],
                         capture_output=True, text=True, check=True).stdout
    insns = {int(m.group(1), 16) for m in
             re.finditer(r"^\s*([0-9a-f]+):", dis, re.M)}
    return funcs, insns


def jit_samples(kestrel, core, argv, data):
    """The addresses of the samples outside every file mapping (the JIT's
    code) of a run of kestrel."""
    subprocess.run(["taskset", "-c", str(core), "perf", "record", "-q", "-e",
                    "cpu-clock", "-F", str(SAMPLE_HZ), "-o", data, kestrel] +
                   argv, check=True, capture_output=True)
    out = subprocess.run(["perf", "script", "-i", data, "-F", "ip,dso"],
                         capture_output=True, text=True).stdout
    ips = []
    for line in out.splitlines():
        f = line.split(None, 1)
        if len(f) == 2 and re.search(r"perf-\d+\.map|\[unknown\]", f[1]):
            ips.append(int(f[0], 16))
    return ips


def per_function(funcs, insns, ips):
    """Samples per function, for the page-aligned start of the code that
    puts the most samples on instructions."""
    if not ips:
        return collections.Counter()
    size = max(insns) + 16
    lowest = min(ips) & ~0xfff
    best, best_hits = None, -1
    for k in range(size // 0x1000 + 2):
        base = lowest - k * 0x1000
        hits = sum(1 for ip in ips if ip - base in insns)
        if hits > best_hits:
            best, best_hits = base, hits
    counts = collections.Counter()
    starts = [a for a, _ in funcs]
    for ip in ips:
        off = ip - best
        i = max((j for j, a in enumerate(starts) if a <= off), default=None)
        counts[funcs[i][1] if i is not None else "?"] += 1
    return counts


def main():
    qdq = load_qdq_helpers()
    p = argparse.ArgumentParser()
    p.add_argument("builds", nargs="*", default=["now=build"])
    p.add_argument("--core", type=int, default=13)
    p.add_argument("--iterations", type=int, default=200)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--networks", default="resnet18,mobilenet_v2")
    p.add_argument("--qdq", action="store_true")
    a = p.parse_args()
    labels = [b.split("=", 1)[0] for b in a.builds]
    kestrels = [os.path.join(os.path.abspath(b.split("=", 1)[-1]), "tools",
                             "loader", "kestrel") for b in a.builds]
    names = a.networks.split(",")
    models = qdq.exported_networks(names)
    work = tempfile.mkdtemp()
    try:
        images = qdq.write_images(work)
        for name in names:
            float_model = os.path.join(models, name, "model.onnx")
            profile = qdq.record_profile(kestrels[0], float_model, images,
                                         work, name)
            if a.qdq:
                qdq_dir = os.environ.get("TARQ_QDQ_MODELS",
                                         "/tmp/tarq-qdq-models")
                model = os.path.join(qdq_dir, name, "model.onnx")
                os.makedirs(os.path.dirname(model), exist_ok=True)
                qdq.write_qdq(float_model, qdq.read_profile(profile), model)
                extra = []
            else:
                model, extra = float_model, ["-load-profile=" + profile]
            base = ["-m", model, "-model-input-name=input", "-backend=CPU",
                    images[0]] + extra
            code = [compiled_code(k, base, work) for k in kestrels]
            run = base + ["-iterations=%d" % a.iterations, "-warmup=3",
                          "-pool-size=1", "-time"]
            ms = collections.defaultdict(list)
            for r in range(a.rounds):
                order = list(range(len(kestrels)))
                order = order[r % len(order):] + order[:r % len(order)]
                for b in order:
                    data = os.path.join(work, "perf.data")
                    ips = jit_samples(kestrels[b], a.core, run, data)
                    os.remove(data)
                    counts = per_function(*code[b], ips)
                    scale = 1000.0 / SAMPLE_HZ / (a.iterations + 3)
                    for _, fn in code[b][0]:
                        ms[(b, fn)].append(counts[fn] * scale)
                    ms[(b, "total")].append(len(ips) * scale)
            print("\n%s %s: ms per image of each compiled function, median "
                  "of %d rounds, core %d" % (name, "QDQ" if a.qdq else
                                             "int8", a.rounds, a.core))
            for b, label in enumerate(labels):
                print("  %s" % label)
                for fn in [f for _, f in code[b][0]] + ["total"]:
                    print("    %7.3f  %s" % (statistics.median(ms[(b, fn)]),
                                             fn))
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
