#!/usr/bin/python3
"""Times the same benchmark cases on several builds (and ONNX Runtime, for
models) on one core: every system runs back to back for each case, and the
order of the builds rotates from round to round, so that a drift of the
machine reaches every build alike. Each measurement is the least of REPS
(default 10) short repetitions. Raw results go to OUT.jsonl, one line per
measurement; the medians, and the medians of the per-round ratios to the
first build, to standard output.

  compare-builds.py libjit OUT ROUNDS CORE CASE_REGEX BUILD...
      (BENCH=LibjitBench or another google-benchmark binary of bench/)
  compare-builds.py models OUT ROUNDS CORE MODELS_DIR BUILD...
      (LibjitNetworksBench over MODELS_DIR/<network>/model.onnx, and ONNX
      Runtime; REPS=1 for whole networks, whose repetitions compile again)
  compare-builds.py dwlayers OUT ROUNDS CORE MODELS_DIR BUILD...
      (LibjitDepthwiseLayersBench and the depthwise kernel alone)

A BUILD is a build folder; its parent folder's name tags it.
"""
import json, os, re, statistics, subprocess, sys, time

mode, out, rounds, core = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
arg, builds = sys.argv[5], sys.argv[6:]
tags = [os.path.basename(os.path.dirname(os.path.abspath(b))) for b in builds]
ORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ort", "ort")


REPS = int(os.environ.get("REPS", "10"))


def gbench(binary, name, min_time, env=None):
    """The least real and CPU time of REPS repetitions of MIN_TIME/REPS
    seconds each (contention only adds time), and the first repetition's
    max_abs_error or conv_us counter."""
    p = subprocess.run(["taskset", "-c", core, binary,
                        "--benchmark_filter=^%s$" % re.escape(name),
                        "--benchmark_min_time=%g" % (min_time / REPS),
                        "--benchmark_repetitions=%d" % REPS,
                        "--benchmark_report_aggregates_only=false",
                        "--benchmark_format=json"],
                       capture_output=True, text=True, env=env, check=True)
    reps = [b for b in json.loads(p.stdout)["benchmarks"]
            if b.get("run_type", "iteration") == "iteration"]
    for b in reps:
        if b.get("error_occurred"):
            raise SystemExit("%s %s: %s" % (binary, name, b.get("error_message")))
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[reps[0]["time_unit"]]
    real = min(b["real_time"] for b in reps) * scale
    cpu = min(b["cpu_time"] for b in reps) * scale
    counter = reps[0].get("max_abs_error", reps[0].get("conv_us"))
    if "conv_us" in reps[0]:
        counter = min(b["conv_us"] for b in reps)
    return real, cpu, counter


def ort_time(model):
    p = subprocess.run(["taskset", "-c", core, ORT, "time", model, "50",
                        "--threads", "1"], capture_output=True, text=True,
                       stdin=subprocess.DEVNULL, check=True)
    j = json.loads(p.stdout.strip().splitlines()[-1])
    return j["median_ms"] * 1000, j["min_ms"] * 1000


if mode == "dwlayers":
    binaries = [os.path.join(b, "bench", "LibjitDepthwiseLayersBench") for b in builds]
    kernels = [os.path.join(b, "bench", "LibjitDepthwiseBench") for b in builds]
    cases = sorted(d for d in os.listdir(arg)
                   if os.path.isfile(os.path.join(arg, d, "model.onnx")))
    env = dict(os.environ, TARQ_BENCH_MODELS=os.path.abspath(arg))
    labels = {}
elif mode == "libjit":
    binaries = [os.path.join(b, "bench", os.environ.get("BENCH", "LibjitBench")) for b in builds]
    listing = subprocess.run([binaries[0], "--benchmark_list_tests"],
                             capture_output=True, text=True, check=True).stdout
    cases = [c for c in listing.split() if re.search(arg, c)]
else:
    binaries = [os.path.join(b, "bench", "LibjitNetworksBench") for b in builds]
    cases = sorted(d for d in os.listdir(arg)
                   if os.path.isfile(os.path.join(arg, d, "model.onnx")))
    labels = {c: open(os.path.join(arg, c, "label")).read().strip()
              for c in cases if os.path.exists(os.path.join(arg, c, "label"))}
    env = dict(os.environ, TARQ_BENCH_MODELS=os.path.abspath(arg))

times = {}  # (case, system) -> [us per round]
with open(out + ".jsonl", "a") as raw:
    for r in range(rounds):
        load = open("/proc/loadavg").read().split()[:3]
        print("round %d %s load %s" % (r + 1, time.strftime("%H:%M:%S"),
                                       " ".join(load)), file=sys.stderr, flush=True)
        for case in cases:
            order = [(i + r) % len(builds) for i in range(len(builds))]
            for i in order:
                if mode == "dwlayers":
                    t, cpu, conv = gbench(binaries[i], case + "/CPU/real_time", 0.5, env)
                    kt, kcpu, _ = gbench(kernels[i], "v3/" + case, 0.3)
                    times.setdefault(("kern/" + case, tags[i]), []).append(kcpu)
                    raw.write(json.dumps({"round": r + 1, "case": case,
                                          "system": tags[i], "us": t,
                                          "conv_us": conv}) + "\n")
                    raw.write(json.dumps({"round": r + 1, "case": "kern/" + case,
                                          "system": tags[i], "us": kt,
                                          "cpu_us": kcpu}) + "\n")
                    times.setdefault((case, tags[i]), []).append(t)
                    continue
                if mode == "libjit":
                    t, cpu, err = gbench(binaries[i], case, 0.3)
                else:
                    t, cpu, err = gbench(binaries[i], case + "/real_time", 1, env)
                times.setdefault((case, tags[i]), []).append(t)
                raw.write(json.dumps({"round": r + 1, "case": case,
                                      "system": tags[i], "us": t, "cpu_us": cpu,
                                      "max_abs_error": err}) + "\n")
            if mode in ("models", "dwlayers"):
                t, tmin = ort_time(os.path.join(arg, case, "model.onnx"))
                times.setdefault((case, "ort"), []).append(t)
                raw.write(json.dumps({"round": r + 1, "case": case,
                                      "system": "ort", "us": t,
                                      "min_us": tmin}) + "\n")
            raw.flush()

systems = tags + (["ort"] if mode != "libjit" else [])
if mode == "dwlayers":
    cases = cases + ["kern/" + c for c in cases]
med = statistics.median
head = "%-40s" % "case" + "".join("%11s" % (s + " us") for s in systems)
head += "".join("%12s" % ("%s/%s" % (tags[0], s)) for s in systems[1:])
head += "  spread(%s/%s)" % (tags[0], systems[1])
print(head)
for case in cases:
    name = labels.get(case, case) if mode == "models" else case
    line = "%-40s" % name
    line += "".join("%11.1f" % med(times[(case, s)]) for s in systems if (case, s) in times)
    ratios = {}
    for s in systems[1:]:
        if (case, s) not in times:
            continue
        ratios[s] = [a / b for a, b in zip(times[(case, tags[0])], times[(case, s)])]
        line += "%12.3f" % med(ratios[s])
    rs = ratios[systems[1]]
    line += "  %.3f-%.3f" % (min(rs), max(rs))
    print(line)
