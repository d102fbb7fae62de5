#!/usr/bin/python3
"""Writes small ONNX models of operators whose ONNX definition tarq must
follow to the last element (Range, ScatterND with negative indices, MaxPool
with its Indices, ConstantOfShape and Pad of integers that float does not
hold), with ONNX Runtime's outputs as the expected values, which
ONNXDefinitionsTest.cpp compares on the Interpreter and the CPU backend.

Run with Debian's Python, NumPy and ONNX, and ONNX Runtime for node
installed once (bench/ort/ort install puts it into /tmp/tarq-ort-node):
    TARQ_ORT_DIR=/tmp/tarq-ort-node /usr/bin/python3 \
        tests/models/make_onnx_definitions.py
It rewrites, in tests/models/onnx_definitions/:
    NAME.onnx          the model
    NAME.inputs.pb     a GraphProto whose initializers are the inputs,
                       named as the model's graph inputs
    NAME.outputs.pb    the same for ONNX Runtime's outputs
Every output is also computed here with NumPy from the operator's
definition, and the script stops if ONNX Runtime disagrees. CI does not run
this script; its files are committed.
"""

import os
import subprocess
import sys
import tempfile

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "onnx_definitions")

ELEM = {np.dtype(np.float32): TensorProto.FLOAT,
        np.dtype(np.float64): TensorProto.DOUBLE,
        np.dtype(np.int64): TensorProto.INT64,
        np.dtype(np.int32): TensorProto.INT32,
        np.dtype(np.int16): TensorProto.INT16}


class Case:
    def __init__(self, name, opset=13):
        self.name = name
        self.opset = opset
        self.nodes = []
        self.inits = []
        self.inputs = {}
        # name -> the NumPy reference ONNX Runtime's output must equal.
        self.checks = {}

    def const(self, name, array):
        self.inits.append(numpy_helper.from_array(np.asarray(array), name))
        return name

    def input(self, name, array):
        self.inputs[name] = np.asarray(array)
        return name

    def node(self, op, inputs, outputs, **attrs):
        self.nodes.append(helper.make_node(op, inputs, outputs, **attrs))

    def output(self, name, reference):
        self.checks[name] = np.asarray(reference)

    def model(self):
        ins = [helper.make_tensor_value_info(n, ELEM[a.dtype], a.shape)
               for n, a in self.inputs.items()]
        outs = [helper.make_tensor_value_info(n, ELEM[a.dtype], a.shape)
                for n, a in self.checks.items()]
        g = helper.make_graph(self.nodes, self.name, ins, outs, self.inits)
        m = helper.make_model(
            g, opset_imports=[helper.make_opsetid("", self.opset)],
            producer_name="make_onnx_definitions")
        m.ir_version = 7
        onnx.checker.check_model(m)
        return m

    def write(self):
        m = self.model()
        results = onnx_runtime(m, self.inputs)
        for n, want in self.checks.items():
            got = results[n]
            if got.dtype != want.dtype or got.shape != want.shape or \
                    got.tobytes() != want.tobytes():
                sys.exit("%s: ONNX Runtime gives %s %r for %s, the "
                         "definition %s %r" % (self.name, got.dtype, got, n,
                                               want.dtype, want))
        onnx.save(m, os.path.join(OUT, self.name + ".onnx"))
        for suffix, arrays in (("inputs", self.inputs), ("outputs", results)):
            g = helper.make_graph(
                [], self.name, [], [],
                [numpy_helper.from_array(a, n) for n, a in arrays.items()])
            with open(os.path.join(OUT, "%s.%s.pb" % (self.name, suffix)),
                      "wb") as f:
                f.write(g.SerializeToString())


def onnx_runtime(model, inputs):
    """The outputs ONNX Runtime computes for \\p model over \\p inputs."""
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "model.onnx")
        onnx.save(model, path)
        for n, a in inputs.items():
            np.save(os.path.join(d, "in.%s.npy" % n), a)
        subprocess.run(["node", os.path.join(HERE, "ort_outputs.js"), path, d],
                       check=True)
        error = os.path.join(d, "error.txt")
        if os.path.exists(error):
            with open(error) as f:
                sys.exit(model.graph.name + ": " + f.read())
        return {o.name: np.load(os.path.join(d, "out.%s.npy" % o.name))
                for o in model.graph.output}


#===------------------------------------------------------------------===#
# References from the ONNX definitions
#===------------------------------------------------------------------===#

def onnx_range(start, limit, delta, dtype):
    """max(ceil((limit - start) / delta), 0) elements: the count exact for
    integers, and for floats the difference in the type and the quotient in
    double, as ONNX Runtime takes it; each element the previous one plus
    delta in the type (the Loop of the operator's function body)."""
    s, l, d = dtype(start), dtype(limit), dtype(delta)
    if np.issubdtype(dtype, np.integer):
        span, step = int(l) - int(s), int(d)
        n = max(-(-span // step), 0)
    else:
        n = max(int(np.ceil(np.float64(dtype(l - s)) / np.float64(d))), 0)
    out = np.zeros(n, dtype)
    if n:
        out[0] = s
    for i in range(1, n):
        out[i] = dtype(out[i - 1] + d)
    return out


def onnx_scatter_nd(data, indices, updates):
    """Each index tuple, a negative coordinate counting from the end of its
    dimension, replaces the slice it names, in order."""
    out = data.copy()
    k = indices.shape[-1]
    tuples = indices.reshape(-1, k)
    slices = updates.reshape((tuples.shape[0],) + data.shape[k:])
    for t, s in zip(tuples, slices):
        where = tuple(int(c) + (data.shape[j] if c < 0 else 0)
                      for j, c in enumerate(t))
        out[where] = s
    return out


def onnx_max_pool(x, kernel, strides, pads, column_major):
    """ONNX MaxPool of N x C x spatial x with its Indices: the flat position
    in x of each window's first maximum, the spatial positions row-major or
    (column_major, 2-D) column-major. Pads are begin values, then end
    values."""
    spatial = x.shape[2:]
    r = len(spatial)
    outs = [(spatial[i] + pads[i] + pads[r + i] - kernel[i]) // strides[i] + 1
            for i in range(r)]
    N, C = x.shape[:2]
    y = np.zeros((N, C) + tuple(outs), x.dtype)
    idx = np.zeros((N, C) + tuple(outs), np.int64)
    plane = int(np.prod(spatial))
    for n in range(N):
        for c in range(C):
            for o in np.ndindex(*outs):
                best, where = None, 0
                for k in np.ndindex(*kernel):
                    p = [o[i] * strides[i] - pads[i] + k[i] for i in range(r)]
                    if any(not 0 <= p[i] < spatial[i] for i in range(r)):
                        continue
                    v = x[(n, c) + tuple(p)]
                    if best is None or v > best:
                        best = v
                        if column_major and r == 2:
                            where = p[0] + p[1] * spatial[0]
                        else:
                            where = int(np.ravel_multi_index(p, spatial))
                y[(n, c) + o] = best
                idx[(n, c) + o] = (n * C + c) * plane + where
    return y, idx


def onnx_pad(x, pads, value):
    """Constant Pad: negative amounts crop."""
    r = x.ndim
    crop = tuple(slice(max(-pads[i], 0), x.shape[i] - max(-pads[r + i], 0))
                 for i in range(r))
    widths = [(max(pads[i], 0), max(pads[r + i], 0)) for i in range(r)]
    return np.pad(x[crop], widths, mode="constant", constant_values=value)


#===------------------------------------------------------------------===#
# Cases
#===------------------------------------------------------------------===#

def range_cases():
    cases = []
    # Float bounds: the count of ONNX Runtime, the running sum.
    c = Case("range_float", opset=11)
    for out, s, l, d in (("tenths", 0, 0.3, 0.1),
                         ("six_tenths", 0, 0.6, 0.1),
                         ("beyond_the_ulp", 1e7, 1e7 + 4, 0.5),
                         ("falling", 1, -1, -0.25)):
        names = [c.const(out + "_" + k, np.array(v, np.float32))
                 for k, v in (("s", s), ("l", l), ("d", d))]
        c.node("Range", names, [out])
        c.output(out, onnx_range(s, l, d, np.float32))
    cases.append(c)

    c = Case("range_integers", opset=11)
    for out, dtype, s, l, d in (
            ("int16_falling", np.int16, 10, -7, -3),
            ("int16_span_beyond_int16", np.int16, -30000, 30000, 20000),
            ("int32_rising", np.int32, -5, 7, 4),
            ("int64_span_beyond_int64", np.int64, -9 * 10**18, 9 * 10**18,
             2**62)):
        names = [c.const(out + "_" + k, np.array(v, dtype))
                 for k, v in (("s", s), ("l", l), ("d", d))]
        c.node("Range", names, [out])
        c.output(out, onnx_range(s, l, d, dtype))
    cases.append(c)

    c = Case("range_double", opset=11)
    for out, s, l, d in (("tenths", 0, 0.3, 0.1), ("falling", 2, -1, -0.7)):
        names = [c.const(out + "_" + k, np.array(v, np.float64))
                 for k, v in (("s", s), ("l", l), ("d", d))]
        c.node("Range", names, [out])
        c.output(out, onnx_range(s, l, d, np.float64))
    cases.append(c)
    return cases


def scatter_cases():
    cases = []
    # The indices are graph inputs: the kernels meet them while they run.
    c = Case("scatter_nd_negative_indices")
    rows = np.arange(12, dtype=np.float32).reshape(4, 3)
    ri = np.array([[-1], [0], [-3]], np.int64)
    ru = -np.arange(1, 10, dtype=np.float32).reshape(3, 3)
    c.node("ScatterND", [c.input("rows", rows), c.input("rows_i", ri),
                         c.input("rows_u", ru)], ["rows_y"])
    c.output("rows_y", onnx_scatter_nd(rows, ri, ru))
    cube = np.arange(24, dtype=np.float32).reshape(2, 3, 4)
    ci = np.array([[-1, -3], [0, 2], [-2, -1]], np.int64)
    cu = -np.arange(1, 13, dtype=np.float32).reshape(3, 4)
    c.node("ScatterND", [c.input("cube", cube), c.input("cube_i", ci),
                         c.input("cube_u", cu)], ["cube_y"])
    c.output("cube_y", onnx_scatter_nd(cube, ci, cu))
    # Whole coordinates: single elements; the most negative one of each
    # dimension.
    ei = np.array([[-2, -3, -4], [1, 2, 3]], np.int64)
    eu = np.array([100, 200], np.float32)
    c.node("ScatterND", ["cube", c.input("elem_i", ei),
                         c.input("elem_u", eu)], ["elem_y"])
    c.output("elem_y", onnx_scatter_nd(cube, ei, eu))
    cases.append(c)
    return cases


def max_pool_cases():
    rng = np.random.default_rng(5)

    def distinct(*shape):
        n = int(np.prod(shape))
        return (rng.permutation(n).astype(np.float32) / n - 0.5).reshape(
            shape)

    cases = []
    c = Case("max_pool_indices_1d", opset=12)
    x = distinct(2, 3, 9)
    c.input("x", x)
    for out, order, kernel, strides, pads in (
            ("rows", 0, [3], [2], [0, 0]),
            ("columns", 1, [2], [1], [0, 0]),
            ("padded", 0, [3], [2], [1, 2])):
        c.node("MaxPool", ["x"], [out, out + "_i"], kernel_shape=kernel,
               strides=strides, pads=pads, storage_order=order)
        y, idx = onnx_max_pool(x, kernel, strides, pads, order == 1)
        c.output(out, y)
        c.output(out + "_i", idx)
    cases.append(c)

    c = Case("max_pool_indices_2d", opset=12)
    x = distinct(2, 3, 5, 4)
    c.input("x", x)
    for out, order, kernel, strides, pads in (
            ("rows", 0, [2, 3], [2, 1], [0, 0, 0, 0]),
            ("columns", 1, [3, 2], [1, 2], [0, 0, 0, 0]),
            ("padded", 1, [3, 3], [2, 2], [1, 0, 1, 2])):
        c.node("MaxPool", ["x"], [out, out + "_i"], kernel_shape=kernel,
               strides=strides, pads=pads, storage_order=order)
        y, idx = onnx_max_pool(x, kernel, strides, pads, order == 1)
        c.output(out, y)
        c.output(out + "_i", idx)
    cases.append(c)
    return cases


def integer_fill_cases():
    cases = []
    # Values that float rounds (2^24 + 1 and beyond), the int64 extremes,
    # and ones that float holds, small and large.
    c = Case("constant_of_shape_integers")
    shape = c.const("shape", np.array([2, 3], np.int64))
    for out, value in (("int64_above_2_24", np.int64(16777217)),
                       ("int64_max", np.int64(2**63 - 1)),
                       ("int64_min", np.int64(-2**63)),
                       ("int32_above_2_24", np.int32(16777219)),
                       ("int32_min_plus_1", np.int32(-2**31 + 1)),
                       ("int64_held", np.int64(-7)),
                       ("int64_held_large", np.int64(2**62)),
                       ("int32_held_min", np.int32(-2**31))):
        c.node("ConstantOfShape", [shape], [out],
               value=numpy_helper.from_array(np.array([value])))
        c.output(out, np.full((2, 3), value))
    cases.append(c)

    c = Case("pad_integers")
    x32 = (np.arange(12, dtype=np.int32) * 1000003).reshape(3, 4)
    x64 = (np.arange(12, dtype=np.int64) * 10**15).reshape(3, 4)
    c.input("x32", x32)
    c.input("x64", x64)
    for out, x, pads, value in (
            ("int32_grown", "x32", [1, 2, 0, 1], np.int32(16777219)),
            ("int32_cropped", "x32", [-1, 1, 2, -2], np.int32(-16777219)),
            ("int32_column_cropped_away", "x32", [0, -4, 0, 2],
             np.int32(2**31 - 1)),
            ("int64_grown", "x64", [2, 0, 1, 3], np.int64(2**53 + 1)),
            ("int64_cropped", "x64", [0, -1, -2, 1], np.int64(-2**63)),
            ("int64_held", "x64", [1, 1, 1, 1], np.int64(-2**40))):
        c.node("Pad", [x, c.const(out + "_pads", np.array(pads, np.int64)),
                       c.const(out + "_value", np.array(value))], [out])
        c.output(out, onnx_pad(c.inputs[x], pads, value))
    cases.append(c)
    return cases


def main():
    os.makedirs(OUT, exist_ok=True)
    for group in (range_cases, scatter_cases, max_pool_cases,
                  integer_fill_cases):
        for case in group():
            case.write()


if __name__ == "__main__":
    main()
