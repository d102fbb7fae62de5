#!/usr/bin/python3
"""ResNet-18 quantized two ways on the CPU backend, beside ONNX Runtime:
the float network quantized by tarq with a profile (kestrel -load-profile,
with and without -enable-channelwise) and the same network written as ONNX
quantization tools write it, float operators between QuantizeLinear and
DequantizeLinear nodes (QDQ), with the profile's ranges, its weights of one
scale per tensor or of one per output channel; the float network for
reference. One thread each; prints the median time per image of each form
over the rounds.

    bench/qdq-vs-profile.py [BUILD_DIR] [ROUNDS] [--profile FILE]
        [--image FILE] [--iterations N]

The profile comes from kestrel -dump-profile (default
/tmp/i8/resnet18.yaml); the network from bench/export-networks.py
($TARQ_BENCH_MODELS, default /tmp/tarq-bench-models). The QDQ models are
written beside the build, in BUILD_DIR/bench-models/resnet18_qdq and
resnet18_qdq_channelwise, with the network's test input for ONNX Runtime.
Their activations are uint8 of zero point 128 where the profile's range
allows (so the importer holds them as int8), their weights int8 of one
scale per tensor or per output channel (max |w| / 127 of the tensor or the
channel) and their biases int32 of the input's scale times the weights' (of
the channel). A Conv followed by a Relu quantizes the Relu's result only, as
the tools do.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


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
    node, with suffixes for the nodes the importer makes of it."""
    if node is None:
        return ranges.get(legal(tensor) + ":0")
    base = legal(node.name)
    suffixes = {"Conv": ["__2"], "Gemm": [""],
                "Relu": ["__1", "__1_max"]}.get(node.op_type, ["__1", ""])
    for s in suffixes:
        r = ranges.get(base + s + ":0")
        if r:
            return r
    return None


def uint8_params(lo, hi):
    """Scale and uint8 zero point of a range that holds 0."""
    lo, hi = min(lo, 0.0), max(hi, 0.0)
    scale = np.float32(max(hi - lo, 1e-8) / 255.0)
    zp = int(np.clip(np.rint(-lo / scale), 0, 255))
    return scale, np.uint8(zp)


def write_qdq(float_model, ranges, out_path, per_channel=False):
    """The QDQ form of \p float_model; \p per_channel gives the weights of
    the Conv and Gemm nodes a scale per output channel (axis 0 of a Conv's
    weights and of a Gemm's transposed ones)."""
    m = onnx.load(float_model)
    g = m.graph
    inits = {t.name: t for t in g.initializer}
    producer = {o: n for n in g.node for o in n.output}
    consumers = {}
    for n in g.node:
        for i in n.input:
            consumers.setdefault(i, []).append(n)
    nodes, new_inits, scale_of = [], [], {}

    def qdq(tensor):
        """A Q/DQ pair after \p tensor; returns the dequantized name."""
        r = range_of(ranges, producer.get(tensor), tensor)
        if r is None:
            return tensor
        s, z = uint8_params(*r)
        base = legal(tensor)
        new_inits.extend([numpy_helper.from_array(np.array(s), base + "_s"),
                          numpy_helper.from_array(np.array(z), base + "_z")])
        nodes.append(helper.make_node("QuantizeLinear",
                                      [tensor, base + "_s", base + "_z"],
                                      [base + "_q"]))
        nodes.append(helper.make_node("DequantizeLinear",
                                      [base + "_q", base + "_s", base + "_z"],
                                      [base + "_dq"]))
        scale_of[base + "_dq"] = float(s)
        return base + "_dq"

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

    # Tensors that get a Q/DQ pair: the graph input and every activation,
    # but the result of a Conv that only a Relu reads.
    rename = {}
    for inp in g.input:
        if inp.name not in inits:
            rename[inp.name] = qdq(inp.name)
    for n in g.node:
        ins = [rename.get(i, i) for i in n.input]
        if n.op_type in ("Conv", "Gemm"):
            in_scale = scale_of.get(ins[0])
            if in_scale is not None and n.input[1] in inits:
                bias = n.input[2] if len(n.input) > 2 else None
                transposed = n.op_type == "Conv" or any(
                    a.name == "transB" and a.i for a in n.attribute)
                ins = [ins[0]] + weights(n.input[1], in_scale, bias,
                                         transposed)
        nodes.append(helper.make_node(n.op_type, ins, list(n.output),
                                      name=n.name))
        nodes[-1].attribute.extend(n.attribute)
        for o in n.output:
            users = consumers.get(o, [])
            if (n.op_type == "Conv" and len(users) == 1 and
                    users[0].op_type == "Relu"):
                continue
            if any(o == go.name for go in g.output):
                continue
            rename[o] = qdq(o)
    kept = [t for t in g.initializer
            if any(t.name == i for n in nodes for i in n.input)]
    graph = helper.make_graph(nodes, g.name + "_qdq", list(g.input),
                              list(g.output), kept + new_inits)
    qm = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    qm.ir_version = m.ir_version
    onnx.checker.check_model(qm)
    onnx.save(qm, out_path)


def kestrel_ms(kestrel, model, image, iterations, extra):
    out = subprocess.run(
        ["taskset", "-c", "2", kestrel, "-m", model, "-model-input-name=input",
         "-backend=CPU", "-image-layout=NCHW", image,
         "-iterations=%d" % iterations, "-time"] + extra,
        capture_output=True, text=True)
    m = re.search(r"Average wall time per item \(s\):\s*(\S+)",
                  out.stdout + out.stderr)
    if not m:
        sys.exit("kestrel failed on %s:\n%s" % (model, out.stderr[-2000:]))
    return 1000.0 * float(m.group(1))


def ort_ms(model, runs):
    out = subprocess.run(
        ["taskset", "-c", "2", os.path.join(REPO, "bench", "ort", "ort"),
         "time", model, str(runs), "--threads", "1"],
        capture_output=True, text=True, check=True)
    import json
    return float(json.loads(out.stdout)["median_ms"])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build", nargs="?", default=os.path.join(REPO, "build"))
    p.add_argument("rounds", nargs="?", type=int, default=3)
    p.add_argument("--profile", default="/tmp/i8/resnet18.yaml")
    p.add_argument("--image", default="/tmp/i8/img0.png")
    p.add_argument("--iterations", type=int, default=30)
    a = p.parse_args()
    models = os.environ.get("TARQ_BENCH_MODELS", "/tmp/tarq-bench-models")
    src = os.path.join(models, "resnet18")
    if not os.path.exists(os.path.join(src, "model.onnx")):
        subprocess.run([sys.executable,
                        os.path.join(REPO, "bench", "export-networks.py"),
                        models, "resnet18"], check=True)
    ranges = read_profile(a.profile)
    qdq_models = {}
    for per_channel, suffix in ((False, ""), (True, "_channelwise")):
        dst = os.path.join(a.build, "bench-models", "resnet18_qdq" + suffix)
        os.makedirs(dst, exist_ok=True)
        qdq_models[per_channel] = os.path.join(dst, "model.onnx")
        write_qdq(os.path.join(src, "model.onnx"), ranges,
                  qdq_models[per_channel], per_channel)
        shutil.copytree(os.path.join(src, "test_data_set_0"),
                        os.path.join(dst, "test_data_set_0"),
                        dirs_exist_ok=True)
    kestrel = os.path.join(a.build, "tools", "loader", "kestrel")
    float_model = os.path.join(src, "model.onnx")
    forms = [
        ("float", lambda: kestrel_ms(kestrel, float_model, a.image,
                                     a.iterations, [])),
        ("-load-profile", lambda: kestrel_ms(
            kestrel, float_model, a.image, a.iterations,
            ["-load-profile=" + a.profile])),
        ("-load-profile -enable-channelwise", lambda: kestrel_ms(
            kestrel, float_model, a.image, a.iterations,
            ["-load-profile=" + a.profile, "-enable-channelwise"])),
        ("QDQ", lambda: kestrel_ms(kestrel, qdq_models[False], a.image,
                                   a.iterations, [])),
        ("QDQ channelwise", lambda: kestrel_ms(
            kestrel, qdq_models[True], a.image, a.iterations, [])),
        ("ORT float", lambda: ort_ms(float_model, a.iterations)),
        ("ORT QDQ", lambda: ort_ms(qdq_models[False], a.iterations)),
        ("ORT QDQ channelwise", lambda: ort_ms(qdq_models[True],
                                               a.iterations)),
    ]
    times = {name: [] for name, _ in forms}
    for r in range(a.rounds):
        for name, run in forms:
            times[name].append(run())
        print("round %d: " % (r + 1) + ", ".join(
            "%s %.2f ms" % (n, times[n][-1]) for n, _ in forms), flush=True)
    print("ResNet-18, one thread, median ms per image: " + ", ".join(
        "%s %.2f" % (n, statistics.median(times[n])) for n, _ in forms))


if __name__ == "__main__":
    main()
