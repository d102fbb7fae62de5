#!/usr/bin/python3
"""Where the CPU backend's time goes in the int8 and float networks: each
network quantized with a profile (kestrel -load-profile) or in float, run
with the operators timed (-auto-instrument, -trace-level=8), and the time
summed by instruction kind, each kind's share of the sum. One thread, one
pinned core; the instructions' times are the medians over the timed
iterations.

    bench/int8-profile.py [--core C] [--iterations N] [--networks a,b]
        [--float] [--top N] [--by-layer] [BUILD_DIR] [-- KESTREL_FLAGS...]

The build defaults to build. KESTREL_FLAGS go to every kestrel run (for
example -target=x86_64-pc-linux-gnu -mcpu=znver3 for the 256-bit form
without VNNI). The networks come from bench/export-networks.py
($TARQ_BENCH_MODELS, default /tmp/tarq-bench-models); each profile is
recorded once (-dump-profile over four images made here). --by-layer
prints the slowest instructions too.
"""

import argparse
import collections
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

import importlib.util

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NETWORKS = ["resnet18", "mobilenet_v2", "squeezenet1_1", "efficientnet_b0"]


def load_qdq_helpers():
    """The helpers of bench/qdq-vs-profile.py (no bytecode left beside
    it)."""
    sys.dont_write_bytecode = True
    spec = importlib.util.spec_from_file_location(
        "qdq_vs_profile", os.path.join(REPO, "bench", "qdq-vs-profile.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def trace(kestrel, core, model, image, iterations, extra, work):
    path = os.path.join(work, "trace.json")
    argv = ["taskset", "-c", str(core), kestrel, "-m", model,
            "-model-input-name=input", "-backend=CPU", image,
            "-iterations=%d" % iterations, "-warmup=3", "-pool-size=1",
            "-auto-instrument", "-trace-level=8", "-trace-path=" + path,
            "-time"] + extra
    out = subprocess.run(argv, capture_output=True, text=True)
    if out.returncode != 0 or not os.path.exists(path):
        sys.exit("kestrel failed on %s:\n%s" % (model, out.stderr[-2000:]))
    with open(path) as f:
        events = json.load(f)
    os.remove(path)
    per = collections.defaultdict(list)
    kinds = {}
    for e in events:
        if e.get("ph") != "X" or "args" not in e or "kind" not in e["args"]:
            continue
        per[e["name"]].append(float(e["dur"]))
        kinds[e["name"]] = e["args"]["kind"]
    return {name: (kinds[name], statistics.median(durs))
            for name, durs in per.items()}


def main():
    qdq = load_qdq_helpers()
    argv, extra = qdq.split_kestrel_flags(sys.argv[1:])
    p = argparse.ArgumentParser()
    p.add_argument("build", nargs="?", default="build")
    p.add_argument("--core", type=int, default=13)
    p.add_argument("--iterations", type=int, default=20)
    p.add_argument("--networks", default=",".join(NETWORKS))
    p.add_argument("--float", action="store_true",
                   help="the float networks too")
    p.add_argument("--top", type=int, default=12)
    p.add_argument("--by-layer", action="store_true")
    a = p.parse_args(argv)
    build = os.path.abspath(a.build)
    kestrel = os.path.join(build, "tools", "loader", "kestrel")
    names = a.networks.split(",")
    models = qdq.exported_networks(names)
    work = tempfile.mkdtemp()
    try:
        images = qdq.write_images(work)
        for name in names:
            model = os.path.join(models, name, "model.onnx")
            profile = qdq.record_profile(kestrel, model, images, work, name)
            forms = [("int8", ["-load-profile=" + profile])]
            if a.float:
                forms.append(("float", []))
            for form, flags in forms:
                t = trace(kestrel, a.core, model, images[0], a.iterations,
                          flags + extra, work)
                total = sum(d for _, d in t.values())
                by_kind = collections.Counter()
                count = collections.Counter()
                for kind, d in t.values():
                    by_kind[kind] += d
                    count[kind] += 1
                print("\n%s %s: %.2f ms in %d instructions" %
                      (name, form, total / 1000.0, len(t)))
                for kind, d in by_kind.most_common(a.top):
                    print("  %-28s %4d %8.3f ms %5.1f%%" %
                          (kind, count[kind], d / 1000.0,
                           100.0 * d / total))
                if a.by_layer:
                    ranked = sorted(t.items(), key=lambda kv: -kv[1][1])
                    for inst, (kind, d) in ranked[:a.top]:
                        print("    %-40s %-20s %7.3f ms" %
                              (inst[:40], kind, d / 1000.0))
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
