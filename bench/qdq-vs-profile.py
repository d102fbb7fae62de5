#!/usr/bin/python3
"""ResNet-18, MobileNetV2, SqueezeNet 1.1 and EfficientNet-B0 quantized two
ways on the CPU backend, beside ONNX Runtime: the float network quantized by
tarq with a profile (kestrel -load-profile) and the same network written as
ONNX Runtime's quantizer writes it, float operators between QuantizeLinear
and DequantizeLinear nodes (QDQ), with the profile's ranges; the float
network for reference. One thread, one pinned core, the forms and the builds
in an order that turns from round to round; prints the median ms per image
of each form over the rounds, at the default target and, where the host has
AVX-512, at the 512-bit one (-target=x86_64-pc-linux-gnu
-mcpu=icelake-server); then the load, compile and run ms of the float and
QDQ models (bench/LLVMCompileBench on one compile thread, kestrel's run).
--best takes each run's best time instead (kestrel's best wall time, ONNX
Runtime's fastest run), which a loaded host disturbs least.
--phases-only times the load and compile alone, with the QDQ model's load
plus compile against the float model's.

    bench/qdq-vs-profile.py [--rounds N] [--core C] [--iterations N]
        [--networks a,b] [--tensorwise] [--phases-only] [--best]
        [LABEL=BUILD_DIR ...]

The builds default to now=build. The networks come from
bench/export-networks.py ($TARQ_BENCH_MODELS, default
/tmp/tarq-bench-models); each profile is recorded once by the first build's
kestrel (-dump-profile over four images made here). The QDQ models are
written to $TARQ_QDQ_MODELS (default /tmp/tarq-qdq-models)/NAME/model.onnx
with the network's test input for ONNX Runtime.

How the QDQ models are written: every activation (the graph input, each
operator's result and the graph output) gets one QuantizeLinear and one
DequantizeLinear, which every reader of it reads, uint8 with the scale and
zero point of the profile's range; a Conv or Gemm that only a Relu or a
Clip reads quantizes the activation's result only; MaxPool and Flatten
results keep their input's parameters; weights are int8 of a scale per
output channel (max |w| / 127 of the channel; one per tensor with
--tensorwise) and biases int32 of the input's scale times the weights'.
"""

import argparse
import json
import os
import re
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import zlib

import numpy as np
import onnx
from onnx import helper, numpy_helper

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NETWORKS = ["resnet18", "mobilenet_v2", "squeezenet1_1", "efficientnet_b0"]
# Results that keep the parameters of their input, as the quantizer gives
# them.
KEEPS_INPUT_PARAMS = {"MaxPool", "Flatten", "Reshape", "Transpose",
                      "Squeeze", "Unsqueeze"}
TARGET_512 = ["-target=x86_64-pc-linux-gnu", "-mcpu=icelake-server"]


def read_profile(path):
    """NodeOutputName -> (min, max) of a tarq profile."""
    ranges, name, lo = {}, None, None
    with open(path) as f:
        for line in f:
            m = re.match(r"\s*- NodeOutputName:\s*'([^']*)'", line)
            if m:
                name = m.group(1)
                continue
            m = re.match(r"\s*Min:\s*(\S+)", line)
            if m:
                lo = float(m.group(1))
                continue
            m = re.match(r"\s*Max:\s*(\S+)", line)
            if m and name is not None:
                ranges[name] = (lo, float(m.group(1)))
                name = None
    return ranges


def legal(name):
    return re.sub(r"[^A-Za-z0-9_]", "_", name)


def range_of(ranges, node, tensor):
    """The profile's range of the ONNX tensor \p tensor, the output of
    \p node (None for a graph input): tarq names a node's values after the
    node, with suffixes for the nodes the importer makes of it (a Conv's
    result is the transpose back to NCHW, a Clip's the Min of its lowered
    form)."""
    if node is None:
        return ranges.get(legal(tensor) + ":0")
    base = legal(node.name)
    suffixes = {"Conv": ["__2"], "Gemm": ["", "__1"], "Clip": ["__2"],
                "Concat": ["__2", "__1"],
                "Relu": ["__1", "__1_max"]}.get(node.op_type, ["__1", ""])
    for s in suffixes:
        r = ranges.get(base + s + ":0")
        if r:
            return r
    return None


def relu_range(ranges, producer, node):
    """The range of the Relu \p node whose record the optimizer merged
    away: that of its input, from 0."""
    src = producer.get(node.input[0])
    r = range_of(ranges, src, node.input[0]) if src else None
    return (max(r[0], 0.0), max(r[1], 0.0)) if r else None


def uint8_params(lo, hi):
    """Scale and uint8 zero point of a range that holds 0."""
    lo, hi = min(lo, 0.0), max(hi, 0.0)
    scale = np.float32(max(hi - lo, 1e-8) / 255.0)
    zp = int(np.clip(np.rint(-lo / scale), 0, 255))
    return scale, np.uint8(zp)


def write_qdq(float_model, ranges, out_path, per_channel=True):
    """The QDQ form of \p float_model (see the header)."""
    m = onnx.load(float_model)
    g = m.graph
    inits = {t.name: t for t in g.initializer}
    producer = {o: n for n in g.node for o in n.output}
    consumers = {}
    for n in g.node:
        for i in n.input:
            consumers.setdefault(i, []).append(n)
    outputs = {o.name for o in g.output}
    nodes, new_inits = [], []
    # Float tensor -> the name of its dequantized value, and its (scale,
    # zero point).
    dequantized, params = {}, {}
    missing = []

    def qdq(tensor, s, z, result=None):
        """A Q/DQ pair after \p tensor, the DequantizeLinear's result named
        \p result (default TENSOR_dq)."""
        base = legal(tensor)
        new_inits.extend([numpy_helper.from_array(np.array(s), base + "_s"),
                          numpy_helper.from_array(np.array(z), base + "_z")])
        nodes.append(helper.make_node("QuantizeLinear",
                                      [tensor, base + "_s", base + "_z"],
                                      [base + "_q"]))
        result = result or base + "_dq"
        nodes.append(helper.make_node("DequantizeLinear",
                                      [base + "_q", base + "_s", base + "_z"],
                                      [result]))
        params[result] = (s, z)
        return result

    def weights(name, in_scale, bias, transposed):
        w = numpy_helper.to_array(inits[name]).astype(np.float32)
        # A scale per output channel: axis 0 of the weights, but of a Gemm
        # that reads them untransposed.
        axis = 0 if transposed else 1
        if per_channel:
            peak = np.abs(np.moveaxis(w, axis, 0)).reshape(w.shape[axis],
                                                           -1).max(axis=1)
            s = (np.maximum(peak, 1e-8) / 127.0).astype(np.float32)
            shape = [1] * w.ndim
            shape[axis] = -1
            sw = s.reshape(shape)
            z = np.zeros(s.shape, np.int8)
            attrs = {"axis": axis}
        else:
            s = np.float32(max(np.abs(w).max(), 1e-8) / 127.0)
            sw, z, attrs = s, np.int8(0), {}
        q = np.clip(np.rint(w / sw), -127, 127).astype(np.int8)
        base = legal(name)
        new_inits.extend([numpy_helper.from_array(q, base + "_i8"),
                          numpy_helper.from_array(np.array(s), base + "_s"),
                          numpy_helper.from_array(np.array(z), base + "_z")])
        nodes.append(helper.make_node("DequantizeLinear",
                                      [base + "_i8", base + "_s",
                                       base + "_z"], [base + "_dq"], **attrs))
        outs = [base + "_dq"]
        if bias:
            b = numpy_helper.to_array(inits[bias]).astype(np.float32)
            bs = (np.float32(in_scale) * s).astype(np.float32)
            bq = np.rint(b / bs).astype(np.int32)
            bb = legal(bias)
            new_inits.extend([
                numpy_helper.from_array(bq, bb + "_i32"),
                numpy_helper.from_array(np.array(bs), bb + "_s"),
                numpy_helper.from_array(np.zeros(bs.shape, np.int32),
                                        bb + "_z")])
            nodes.append(helper.make_node("DequantizeLinear",
                                          [bb + "_i32", bb + "_s", bb + "_z"],
                                          [bb + "_dq"],
                                          **({"axis": 0} if per_channel
                                             else {})))
            outs.append(bb + "_dq")
        return outs

    for inp in g.input:
        if inp.name in inits:
            continue
        r = range_of(ranges, None, inp.name)
        if r is None:
            missing.append(inp.name)
            continue
        dequantized[inp.name] = qdq(inp.name, *uint8_params(*r))
    for n in g.node:
        if n.op_type == "Constant":
            nodes.append(n)
            continue
        ins = [dequantized.get(i, i) for i in n.input]
        if n.op_type in ("Conv", "Gemm") and n.input[1] in inits:
            in_scale = params.get(ins[0], (None,))[0]
            if in_scale is not None:
                bias = n.input[2] if len(n.input) > 2 else None
                transposed = n.op_type == "Conv" or any(
                    a.name == "transB" and a.i for a in n.attribute)
                ins = [ins[0]] + weights(n.input[1], in_scale, bias,
                                         transposed)
        # A graph output is the DequantizeLinear of the operator's result.
        outs = [o + "_f" if o in outputs else o for o in n.output]
        nodes.append(helper.make_node(n.op_type, ins, outs, name=n.name))
        nodes[-1].attribute.extend(n.attribute)
        for o, out in zip(n.output, outs):
            users = consumers.get(o, [])
            if (n.op_type in ("Conv", "Gemm") and len(users) == 1 and
                    users[0].op_type in ("Relu", "Clip") and
                    o not in outputs):
                continue
            if n.op_type in KEEPS_INPUT_PARAMS and ins[0] in params:
                p = params[ins[0]]
            else:
                r = range_of(ranges, n, o)
                if r is None and n.op_type == "Relu":
                    r = relu_range(ranges, producer, n)
                if r is None:
                    missing.append(o)
                    continue
                p = uint8_params(*r)
            dequantized[o] = qdq(out, *p, result=o if o in outputs else None)
    if missing:
        sys.exit("%s: the profile has no range for %s" %
                 (float_model, ", ".join(missing)))
    kept = [t for t in g.initializer
            if any(t.name == i for n in nodes for i in n.input)]
    graph = helper.make_graph(nodes, g.name + "_qdq", list(g.input),
                              list(g.output), kept + new_inits)
    qm = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    qm.ir_version = m.ir_version
    onnx.checker.check_model(qm)
    onnx.save(qm, out_path)


def write_images(folder):
    """Four 224 x 224 RGB images: smooth gradients with a pattern of their
    own (those of bench/libjit-int8-vs-float.sh)."""
    paths = []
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
               chunk(b"IHDR", struct.pack(">IIBBBBB", 224, 224, 8, 2, 0, 0,
                                          0)) +
               chunk(b"IDAT", zlib.compress(b"".join(rows))) +
               chunk(b"IEND", b""))
        path = os.path.join(folder, "img%d.png" % k)
        with open(path, "wb") as f:
            f.write(png)
        paths.append(path)
    return paths


def has_avx512():
    with open("/proc/cpuinfo") as f:
        return any("avx512f" in line.split() for line in f
                   if line.startswith("flags"))


class Bench:
    def __init__(self, core, iterations, best=False):
        self.core = str(core)
        self.iterations = iterations
        self.best = best

    def pinned(self, argv):
        return ["taskset", "-c", self.core] + argv

    def kestrel_ms(self, build, model, image, extra):
        """kestrel's average wall time per image over the iterations, after
        five warm-ups."""
        argv = [os.path.join(build, "tools", "loader", "kestrel"), "-m", model,
                "-model-input-name=input", "-backend=CPU", image,
                "-iterations=%d" % self.iterations, "-warmup=5",
                "-pool-size=1", "-time"] + extra
        out = subprocess.run(self.pinned(argv), capture_output=True,
                             text=True)
        m = re.search(r"Best wall time \(s\):\s*(\S+)" if self.best else
                      r"Average wall time per item \(s\):\s*(\S+)",
                      out.stdout + out.stderr)
        if not m:
            sys.exit("kestrel failed on %s:\n%s" % (model,
                                                    out.stderr[-2000:]))
        return 1000.0 * float(m.group(1))

    def ort_ms(self, model):
        out = subprocess.run(
            self.pinned([os.path.join(REPO, "bench", "ort", "ort"), "time",
                         model, str(self.iterations), "--threads", "1"]),
            capture_output=True, text=True, check=True)
        return float(json.loads(out.stdout)["min_ms" if self.best else
                                            "median_ms"])

    def phases_ms(self, build, models_dir, name):
        """load_ms and the compile phases' sum of LLVMCompileBench's
        compile/NAME, one compile thread."""
        env = dict(os.environ, TARQ_BENCH_MODELS=models_dir)
        out = subprocess.run(
            self.pinned([os.path.join(build, "bench", "LLVMCompileBench"),
                         "--benchmark_filter=^compile/%s/" % name,
                         "--benchmark_format=json",
                         "-jit-compile-threads=1"]),
            capture_output=True, text=True, env=env)
        try:
            runs = json.loads(out.stdout)["benchmarks"]
        except ValueError:
            sys.exit("LLVMCompileBench failed on %s:\n%s" %
                     (name, out.stderr[-2000:]))
        if not runs or "load_ms" not in runs[0]:
            sys.exit("LLVMCompileBench did not time %s:\n%s" %
                     (name, out.stderr[-2000:]))
        r = runs[0]
        compile_ms = sum(r[k] for k in ("graph_ms", "ir_ms", "codegen_ms",
                                        "pipeline_ms", "machine_ms"))
        return r["load_ms"], compile_ms


def exported_networks(names):
    """The folder of the float networks ($TARQ_BENCH_MODELS, default
    /tmp/tarq-bench-models), each of names exported there once."""
    models = os.environ.get("TARQ_BENCH_MODELS", "/tmp/tarq-bench-models")
    missing = [n for n in names
               if not os.path.exists(os.path.join(models, n, "model.onnx"))]
    if missing:
        subprocess.run(["/usr/bin/python3",
                        os.path.join(REPO, "bench", "export-networks.py"),
                        models, ",".join(missing)], check=True)
    return models


def record_profile(kestrel, model, images, work, name):
    """The quantization profile of model over images that kestrel records
    (-dump-profile), written to work/NAME.yaml."""
    profile = os.path.join(work, name + ".yaml")
    subprocess.run([kestrel, "-m", model, "-model-input-name=input",
                    "-backend=CPU", "-dump-profile=" + profile] + images,
                   check=True, capture_output=True)
    return profile


def split_kestrel_flags(argv):
    """(the script's own arguments, the kestrel flags after "--")."""
    if "--" not in argv:
        return argv, []
    i = argv.index("--")
    return argv[:i], argv[i + 1:]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("builds", nargs="*", default=["now=build"])
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--core", type=int, default=2)
    p.add_argument("--iterations", type=int, default=30)
    p.add_argument("--networks", default=",".join(NETWORKS))
    p.add_argument("--tensorwise", action="store_true")
    p.add_argument("--phases-only", action="store_true")
    p.add_argument("--best", action="store_true")
    a = p.parse_args()
    labels, builds = [], []
    for spec in a.builds:
        label, _, path = spec.partition("=")
        labels.append(label)
        builds.append(os.path.abspath(os.path.join(REPO, path)
                                      if not os.path.isabs(path) else path))
    names = a.networks.split(",")
    models = exported_networks(names)
    qdq_dir = os.environ.get("TARQ_QDQ_MODELS", "/tmp/tarq-qdq-models")
    if not a.phases_only:
        subprocess.run([os.path.join(REPO, "bench", "ort", "ort"), "install"],
                       check=True)
    work = tempfile.mkdtemp()
    try:
        run(a, labels, builds, names, models, qdq_dir, work)
    finally:
        shutil.rmtree(work)


def run(a, labels, builds, names, models, qdq_dir, work):
    images = write_images(work)
    bench = Bench(a.core, a.iterations, a.best)
    float_model, qdq_model, profile = {}, {}, {}
    for name in names:
        float_model[name] = os.path.join(models, name, "model.onnx")
        profile[name] = record_profile(
            os.path.join(builds[0], "tools", "loader", "kestrel"),
            float_model[name], images, work, name)
        dst = os.path.join(qdq_dir, name)
        os.makedirs(dst, exist_ok=True)
        qdq_model[name] = os.path.join(dst, "model.onnx")
        write_qdq(float_model[name], read_profile(profile[name]),
                  qdq_model[name], per_channel=not a.tensorwise)
        shutil.copytree(os.path.join(models, name, "test_data_set_0"),
                        os.path.join(dst, "test_data_set_0"),
                        dirs_exist_ok=True)
    targets = [("default", [])]
    if a.phases_only:
        targets = []
    elif has_avx512():
        targets.append(("512-bit", TARGET_512))
    else:
        print("This host has no AVX-512: no 512-bit columns.")
    forms = []
    for target, flags in targets:
        for label, build in zip(labels, builds):
            for form in ("float", "QDQ", "-load-profile"):
                forms.append((target, label, build, form, flags))
    times = {}
    for r in range(a.rounds):
        for name in names:
            image = images[0]
            turn = r % len(forms) if forms else 0
            order = forms[turn:] + forms[:turn]
            for target, label, build, form, flags in order:
                model = qdq_model[name] if form == "QDQ" else float_model[name]
                extra = list(flags)
                if form == "-load-profile":
                    extra.append("-load-profile=" + profile[name])
                times.setdefault((name, target, label, form), []).append(
                    bench.kestrel_ms(build, model, image, extra))
            for form, model in (() if a.phases_only else
                                (("ORT float", float_model[name]),
                                 ("ORT int8", qdq_model[name]))):
                times.setdefault((name, "default", "", form), []).append(
                    bench.ort_ms(model))
            for label, build in (zip(labels, builds) if r % 2 == 0 else
                                 reversed(list(zip(labels, builds)))):
                for form, folder in (("float", models), ("QDQ", qdq_dir)):
                    load, comp = bench.phases_ms(build, folder, name)
                    times.setdefault((name, "phases", label, form + " load"),
                                     []).append(load)
                    times.setdefault((name, "phases", label,
                                      form + " compile"), []).append(comp)
        print("round %d of %d done" % (r + 1, a.rounds), flush=True)

    def med(key):
        return statistics.median(times[key])

    if a.phases_only:
        print("\nLoad / compile ms, one thread (LLVMCompileBench "
              "-jit-compile-threads=1)")
        print("network | build | float load/compile | QDQ load/compile | "
              "QDQ / float")
        for name in names:
            for label in labels:
                ms = {}
                for form in ("float", "QDQ"):
                    ms[form] = (med((name, "phases", label, form + " load")),
                                med((name, "phases", label,
                                     form + " compile")))
                print(" | ".join([name, label] + [
                    "%.0f / %.0f" % ms[f] for f in ("float", "QDQ")] +
                    ["%.2f" % (sum(ms["QDQ"]) / sum(ms["float"]))]))
        return

    print("\nMedian over the rounds of the %s ms per image, one thread, "
          "core %s, %d rounds" % ("best" if a.best else "average"
                                  " (ONNX Runtime: median)", a.core,
                                  a.rounds))
    for target, _ in targets:
        header = ["network"]
        for label in labels:
            header += ["%s %s" % (label, f)
                       for f in ("float", "QDQ", "-load-profile")]
        if target == "default":
            header += ["ORT float", "ORT int8"]
        print("\n[%s target]" % target)
        print(" | ".join(header))
        for name in names:
            row = [name]
            for label in labels:
                row += ["%.2f" % med((name, target, label, f))
                        for f in ("float", "QDQ", "-load-profile")]
            if target == "default":
                row += ["%.2f" % med((name, "default", "", f))
                        for f in ("ORT float", "ORT int8")]
            print(" | ".join(row))
    print("\nLoad / compile / run ms, one thread (LLVMCompileBench "
          "-jit-compile-threads=1; run: kestrel at the default target)")
    print("network | build | float load/compile/run | QDQ load/compile/run")
    for name in names:
        for label in labels:
            cells = []
            for form in ("float", "QDQ"):
                cells.append("%.0f / %.0f / %.1f" % (
                    med((name, "phases", label, form + " load")),
                    med((name, "phases", label, form + " compile")),
                    med((name, "default", label, form))))
            print(" | ".join([name, label] + cells))


if __name__ == "__main__":
    main()
