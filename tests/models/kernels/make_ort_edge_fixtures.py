#!/usr/bin/python3
"""ONNX Runtime's outputs for the edge values of a few kernels: bilinear
resizing of far-apart and infinite neighbours, QuantizeLinear ties under
odd zero points, Sign of NaN, Abs and Neg of the lowest int8, and RoiAlign
of regions without area.

Run with Debian's python3-onnx and python3-numpy, and Node.js:
    /usr/bin/python3 tests/models/kernels/make_ort_edge_fixtures.py
It builds one small model per case in a temporary folder, runs them in
onnxruntime-node 1.31.1 (installed once into $TARQ_ORT_DIR, default
/tmp/tarq-ort, as ../shared/bench/ort-bench installs it) and rewrites
ort_edges.json beside itself. Floats that JSON has no number for are
written as the strings "nan", "inf" and "-inf". CI does not run this
script.
"""

import json
import math
import os
import subprocess
import tempfile

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
ORT_DIR = os.environ.get("TARQ_ORT_DIR", "/tmp/tarq-ort")
F32 = np.float32
FMAX = float(np.finfo(np.float32).max)
INF = math.inf
NAN = math.nan

RUNNER = r"""
const ort = require(process.argv[2] + '/node_modules/onnxruntime-node');
const fs = require('fs');
const cases = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));
const arrays = {float32: Float32Array, int8: Int8Array, uint8: Uint8Array,
                int64: BigInt64Array};
const decode = v => v === 'nan' ? NaN : v === 'inf' ? Infinity
                  : v === '-inf' ? -Infinity : v;
(async () => {
  const out = [];
  for (const c of cases) {
    const s = await ort.InferenceSession.create(c.model);
    const feeds = {};
    for (const i of c.feeds) {
      const A = arrays[i.type];
      const data = i.type === 'int64' ? A.from(i.data.map(BigInt))
                                      : A.from(i.data.map(decode));
      feeds[i.name] = new ort.Tensor(i.type, data, i.dims);
    }
    const r = await s.run(feeds);
    out.push(Array.from(r.y.data).map(Number).map(
        v => Number.isNaN(v) ? 'nan' : v === Infinity ? 'inf'
           : v === -Infinity ? '-inf' : Object.is(v, -0) ? '-0' : v));
  }
  process.stdout.write(JSON.stringify(out));
})();
"""


def code(v):
    """A float as JSON holds it."""
    if v == "-0":
        return -0.0
    v = float(v)
    if math.isnan(v):
        return "nan"
    if math.isinf(v):
        return "inf" if v > 0 else "-inf"
    return v


def save(folder, name, node, inputs, output, initializers=(), opset=13):
    graph = helper.make_graph(
        [node], name,
        [helper.make_tensor_value_info(n, t, d) for n, t, d in inputs],
        [helper.make_tensor_value_info("y", output[0], output[1])],
        initializer=list(initializers))
    model = helper.make_model(
        graph, producer_name="tarq-tests",
        opset_imports=[helper.make_opsetid("", opset)])
    onnx.checker.check_model(model)
    path = os.path.join(folder, name + ".onnx")
    onnx.save(model, path)
    return path


def resize_cases(folder):
    """NCHW with N = C = 1, which is also the NHWC layout of the kernel."""
    rng = np.random.default_rng(20240917)
    cases = [
        ("far apart", [1, 2], [1, 2], [3e38, -3e38]),
        ("infinite right neighbour", [1, 2], [1, 2], [1, INF]),
        ("infinite left neighbour", [1, 2], [1, 2], [INF, 1]),
        ("opposite infinities", [1, 2], [1, 2], [-INF, INF]),
        ("NaN neighbour", [1, 2], [1, 2], [1, NAN]),
        ("largest floats by 3", [1, 2], [1, 3], [FMAX, FMAX]),
        ("opposite largest floats by 4", [1, 2], [1, 4], [FMAX, -FMAX]),
        ("image with an infinity", [2, 2], [2, 2], [1, INF, 2, 3]),
        ("image far apart", [2, 2], [2, 2], [3e38, -3e38, -3e38, 3e38]),
        ("finite image by 5/2 and 5/4", [3, 4], [2.5, 1.25],
         rng.uniform(-10, 10, 12).astype(F32).tolist()),
    ]
    out = []
    for i, (why, hw, scale, values) in enumerate(cases):
        h, w = hw
        oh, ow = int(math.floor(h * scale[0])), int(math.floor(w * scale[1]))
        scales = numpy_helper.from_array(
            np.array([1, 1, scale[0], scale[1]], F32), "scales")
        roi = numpy_helper.from_array(np.zeros([0], F32), "roi")
        node = helper.make_node("Resize", ["x", "roi", "scales"], ["y"],
                                mode="linear",
                                coordinate_transformation_mode="asymmetric")
        model = save(folder, "resize%d" % i, node,
                     [("x", TensorProto.FLOAT, [1, 1, h, w])],
                     (TensorProto.FLOAT, [1, 1, oh, ow]), [scales, roi])
        out.append({"why": why, "model": model,
                    "in": [1, h, w, 1], "out": [1, oh, ow, 1],
                    "scale": [1.0, float(F32(scale[0])), float(F32(scale[1])),
                              1.0],
                    "feeds": [{"name": "x", "type": "float32",
                               "dims": [1, 1, h, w],
                               "data": [code(v) for v in values]}]})
    return out


def quantize_cases(folder):
    cases = [
        ("int8, zero point -3", TensorProto.INT8, 0.5, -3,
         [0.25, 0.5, 0.75, -0.25, -0.75, 1.25, 1.75, 2.25, -2.25, 63.25,
          63.75, 64.75, -62.25, -62.75, -63.75, 100, -100, 0, -0.0]),
        ("uint8, zero point 3", TensorProto.UINT8, 0.5, 3,
         [0.25, 0.75, -0.25, -0.75, -1.25, -1.75, 125.75, 126.25, 126.75,
          300, -300]),
        ("int8, zero point 1 at scale 1", TensorProto.INT8, 1.0, 1,
         [0.5, 1.5, 2.5, -0.5, -1.5, 125.5, 126.5, -128.5, -129.5]),
        ("int8, zero point 0 at scale 0.1", TensorProto.INT8, 0.1, 0,
         [0.05, 0.15, -0.25, 0.35, 12.7, -12.85]),
    ]
    out = []
    for i, (why, kind, scale, zp, values) in enumerate(cases):
        s = numpy_helper.from_array(np.array(scale, F32), "scale")
        z = helper.make_tensor("zp", kind, [], [zp])
        node = helper.make_node("QuantizeLinear", ["x", "scale", "zp"], ["y"])
        n = len(values)
        model = save(folder, "quantize%d" % i, node,
                     [("x", TensorProto.FLOAT, [n])], (kind, [n]), [s, z])
        out.append({"why": why, "model": model,
                    "kind": "int8" if kind == TensorProto.INT8 else "uint8",
                    "scale": scale, "offset": zp,
                    "feeds": [{"name": "x", "type": "float32", "dims": [n],
                               "data": [code(v) for v in values]}]})
    return out


def unary_cases(folder):
    cases = [
        ("Sign", TensorProto.FLOAT, "float32",
         [NAN, -0.0, 0.0, 1e-40, -1e-40, INF, -INF, 2.5, -3]),
        ("Abs", TensorProto.INT8, "int8", [-128, -127, -1, 0, 1, 127]),
        ("Neg", TensorProto.INT8, "int8", [-128, -127, -1, 0, 1, 127]),
    ]
    out = []
    for op, kind, name, values in cases:
        n = len(values)
        node = helper.make_node(op, ["x"], ["y"])
        model = save(folder, op.lower(), node, [("x", kind, [n])], (kind, [n]))
        out.append({"op": op, "model": model,
                    "feeds": [{"name": "x", "type": name, "dims": [n],
                               "data": [code(v) for v in values]}]})
    return out


def roi_align_cases(folder):
    """One 4 x 4 map; each box x1, y1, x2, y2; output 2 x 2, spatial scale
    1, half-pixel coordinates (the kernel's Aligned), sampling ratio 0."""
    boxes = [[1, 1, 1, 1], [0.5, 1, 2.5, 1], [1, 0.5, 1, 2.5],
             [0.5, 0.5, 2.5, 3]]
    out = []
    for mode in ["avg", "max"]:
        node = helper.make_node("RoiAlign", ["x", "rois", "batch"], ["y"],
                                mode=mode, output_height=2, output_width=2,
                                sampling_ratio=0, spatial_scale=1.0,
                                coordinate_transformation_mode="half_pixel")
        model = save(folder, "roialign_" + mode, node,
                     [("x", TensorProto.FLOAT, [1, 1, 4, 4]),
                      ("rois", TensorProto.FLOAT, [len(boxes), 4]),
                      ("batch", TensorProto.INT64, [len(boxes)])],
                     (TensorProto.FLOAT, [len(boxes), 1, 2, 2]), opset=16)
        out.append({"mode": mode, "model": model, "boxes": boxes,
                    "feeds": [
                        {"name": "x", "type": "float32", "dims": [1, 1, 4, 4],
                         "data": [float(v) for v in range(1, 17)]},
                        {"name": "rois", "type": "float32",
                         "dims": [len(boxes), 4],
                         "data": [float(v) for b in boxes for v in b]},
                        {"name": "batch", "type": "int64",
                         "dims": [len(boxes)], "data": [0] * len(boxes)}]})
    return out


def main():
    with tempfile.TemporaryDirectory() as folder:
        groups = {"resize": resize_cases(folder),
                  "quantize": quantize_cases(folder),
                  "unary": unary_cases(folder),
                  "roialign": roi_align_cases(folder)}
        every = [c for g in groups.values() for c in g]
        listing = os.path.join(folder, "cases.json")
        with open(listing, "w") as f:
            json.dump(every, f)
        runner = os.path.join(folder, "run.js")
        with open(runner, "w") as f:
            f.write(RUNNER)
        outputs = json.loads(subprocess.run(
            ["node", runner, ORT_DIR, listing], check=True,
            stdout=subprocess.PIPE).stdout)
        for c, y in zip(every, outputs):
            c["ort"] = [code(v) for v in y]
            c.pop("model")
        with open(os.path.join(HERE, "ort_edges.json"), "w") as f:
            json.dump(groups, f, indent=1, sort_keys=True)
            f.write("\n")


if __name__ == "__main__":
    main()
