#!/usr/bin/python3
"""Makes the small ONNX models that run the interpreter's element-wise,
data-movement and reduction kernels end to end, with NumPy reference
outputs.

Run with Debian's Python, python3-onnx and python3-numpy:
    /usr/bin/python3 tests/models/make_kernel_models.py
It rewrites, next to this script, for each model NAME:
    NAME.onnx              the model (opset 13, the reductions 11), built with onnx.helper
    NAME.in.<i>.bin        input i, little-endian, row-major
    NAME.out.<i>.bin       NumPy's value of output i, same encoding
    NAME.json              names, element types and shapes of both
CI does not run this script; the files it writes are committed.
"""

import json
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
OPSET = 13
F32 = np.float32

ONNX_TYPES = {np.dtype(np.float32): TensorProto.FLOAT,
              np.dtype(np.int64): TensorProto.INT64,
              np.dtype(np.int32): TensorProto.INT32}
TYPE_NAMES = {np.dtype(np.float32): "float32",
              np.dtype(np.int64): "int64",
              np.dtype(np.int32): "int32"}


def value_info(name, array):
    return helper.make_tensor_value_info(name, ONNX_TYPES[array.dtype],
                                         list(array.shape))


def write(name, nodes, inputs, outputs, initializers=(), opset=OPSET):
    """inputs and outputs: lists of (name, array)."""
    graph = helper.make_graph(
        nodes, name,
        [value_info(n, a) for n, a in inputs],
        [value_info(n, a) for n, a in outputs],
        initializer=[numpy_helper.from_array(a, n) for n, a in initializers])
    model = helper.make_model(
        graph, producer_name="tarq-tests",
        opset_imports=[helper.make_opsetid("", opset)])
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(HERE, name + ".onnx"))
    meta = {"inputs": [], "outputs": []}
    for kind, pairs in (("in", inputs), ("out", outputs)):
        for i, (n, a) in enumerate(pairs):
            a = np.ascontiguousarray(a)
            a.astype(a.dtype.newbyteorder("<")).tofile(
                os.path.join(HERE, "%s.%s.%d.bin" % (name, kind, i)))
            meta[kind + "puts"].append({"name": n,
                                        "type": TYPE_NAMES[a.dtype],
                                        "shape": list(a.shape)})
    with open(os.path.join(HERE, name + ".json"), "w") as f:
        json.dump(meta, f, indent=1, sort_keys=True)
        f.write("\n")


def elementwise_mix(rng):
    a = rng.uniform(-3, 3, (2, 3, 4)).astype(F32)
    b = rng.uniform(0.5, 2, (2, 3, 4)).astype(F32)
    one = np.array([1.0], F32)
    two = np.array([2.0], F32)
    nodes = [
        helper.make_node("Mul", ["a", "b"], ["ab"]),
        helper.make_node("Abs", ["a"], ["abs_a"]),
        helper.make_node("Sqrt", ["abs_a"], ["sqrt_a"]),
        helper.make_node("Add", ["ab", "sqrt_a"], ["s1"]),
        helper.make_node("Neg", ["b"], ["neg_b"]),
        helper.make_node("Exp", ["neg_b"], ["e"]),
        helper.make_node("Add", ["e", "one"], ["e1"]),
        helper.make_node("Max", ["a", "b"], ["mx"]),
        helper.make_node("Div", ["mx", "e1"], ["s2"]),
        helper.make_node("Min", ["s1", "s2"], ["mn"]),
        helper.make_node("Log", ["b"], ["lb"]),
        helper.make_node("Pow", ["lb", "two"], ["p"]),
        helper.make_node("Sub", ["mn", "p"], ["d"]),
        helper.make_node("Floor", ["a"], ["fl"]),
        helper.make_node("Ceil", ["b"], ["ce"]),
        helper.make_node("Mul", ["fl", "ce"], ["fc"]),
        helper.make_node("Add", ["d", "fc"], ["y"]),
    ]
    ab = a * b
    s1 = ab + np.sqrt(np.abs(a))
    s2 = np.maximum(a, b) / (np.exp(-b) + one)
    p = np.power(np.log(b), two)
    y = (np.minimum(s1, s2) - p) + np.floor(a) * np.ceil(b)
    write("kernels_elementwise", nodes, [("a", a), ("b", b)],
          [("y", y.astype(F32))], [("one", one), ("two", two)])


def select_compare(rng):
    a = rng.uniform(-2, 2, (3, 5)).astype(F32)
    b = rng.uniform(-2, 2, (3, 5)).astype(F32)
    nodes = [
        helper.make_node("Less", ["a", "b"], ["lt"]),
        helper.make_node("Less", ["zero", "a"], ["pos"]),
        helper.make_node("And", ["lt", "pos"], ["both"]),
        helper.make_node("Not", ["both"], ["neither"]),
        helper.make_node("Where", ["neither", "a", "b"], ["y"]),
    ]
    zero = np.array([0.0], F32)
    both = np.logical_and(a < b, a > zero)
    y = np.where(np.logical_not(both), a, b)
    write("kernels_select", nodes, [("a", a), ("b", b)], [("y", y)],
          [("zero", zero)])


def gathers(rng):
    data = rng.uniform(-1, 1, (5, 4)).astype(F32)
    cube = rng.uniform(-1, 1, (2, 3, 4)).astype(F32)
    idx = np.array([4, 0, 2, 0], np.int64)
    nd_idx = np.array([[1, 2], [0, 1], [1, 0]], np.int64)
    nodes = [
        helper.make_node("Gather", ["data", "idx"], ["rows"], axis=0),
        helper.make_node("GatherND", ["cube", "nd_idx"], ["tuples"]),
        helper.make_node("Gather", ["data", "col_idx"], ["cols"], axis=1),
        helper.make_node("Transpose", ["rows"], ["rows_t"], perm=[1, 0]),
    ]
    rows = data[idx]
    tuples = cube[nd_idx[:, 0], nd_idx[:, 1]]
    col_idx = np.array([[3, 0], [1, 1], [2, 0]], np.int32)
    cols = data[:, col_idx]
    write("kernels_gather", nodes, [("data", data), ("cube", cube)],
          [("rows_t", rows.T.copy()), ("tuples", tuples), ("cols", cols)],
          [("idx", idx), ("nd_idx", nd_idx), ("col_idx", col_idx)])


def resizes(rng):
    x = rng.uniform(-4, 4, (1, 2, 3, 3)).astype(F32)
    scales_n = np.array([1, 1, 2, 1.5], F32)
    scales_l = np.array([1, 1, 2, 2], F32)
    empty = np.array([], F32)
    nodes = [
        helper.make_node("Resize", ["x", "roi", "scales_n"], ["nearest"],
                         mode="nearest",
                         coordinate_transformation_mode="asymmetric",
                         nearest_mode="floor"),
        helper.make_node("Resize", ["x", "roi", "scales_l"], ["linear"],
                         mode="linear",
                         coordinate_transformation_mode="asymmetric"),
    ]

    def nearest_ref(x, s):
        out_shape = [int(np.floor(d * k)) for d, k in zip(x.shape, s)]
        idx = [np.minimum(np.floor(np.arange(n, dtype=F32) / F32(k)),
                          d - 1).astype(int)
               for n, k, d in zip(out_shape, s, x.shape)]
        return x[np.ix_(*idx)]

    def linear_ref(x, s):
        # Asymmetric bilinear over the two innermost axes, the far
        # neighbour clamped to the last row and column.
        n, c, h, w = x.shape
        oh, ow = int(h * s[2]), int(w * s[3])
        y = np.empty((n, c, oh, ow), F32)
        for i in range(oh):
            fy = F32(i) / F32(s[2])
            y0 = int(fy)
            dy = fy - F32(y0)
            y1 = min(y0 + 1, h - 1)
            y0 = min(y0, h - 1)
            for j in range(ow):
                fx = F32(j) / F32(s[3])
                x0 = int(fx)
                dx = fx - F32(x0)
                x1 = min(x0 + 1, w - 1)
                x0 = min(x0, w - 1)
                top = x[:, :, y0, x0] * (1 - dx) + x[:, :, y0, x1] * dx
                bot = x[:, :, y1, x0] * (1 - dx) + x[:, :, y1, x1] * dx
                y[:, :, i, j] = top * (1 - dy) + bot * dy
        return y

    write("kernels_resize", nodes, [("x", x)],
          [("nearest", nearest_ref(x, scales_n)),
           ("linear", linear_ref(x, scales_l))],
          [("roi", empty), ("scales_n", scales_n), ("scales_l", scales_l)])


def reductions(rng):
    x = rng.uniform(-2, 2, (2, 3, 4)).astype(F32)
    nodes = [
        helper.make_node("ReduceSum", ["x"], ["sum1"], axes=[1], keepdims=0),
        helper.make_node("ReduceMax", ["x"], ["max02"], axes=[0, 2],
                         keepdims=1),
        helper.make_node("ReduceMin", ["x"], ["min2"], axes=[2], keepdims=0),
        helper.make_node("ReduceProd", ["x"], ["prod0"], axes=[0],
                         keepdims=0),
        helper.make_node("ReduceMean", ["x"], ["mean2"], axes=[2],
                         keepdims=0),
        helper.make_node("ArgMax", ["x"], ["argmax2"], axis=2, keepdims=0),
        helper.make_node("ArgMin", ["x"], ["argmin1"], axis=1, keepdims=1),
        helper.make_node("CumSum", ["x", "dim0"], ["cumsum0"]),
    ]
    dim0 = np.array(0, np.int64)
    # Sums in order along the axis, as a sequential loop makes them.
    sum1 = np.zeros((2, 4), F32)
    for j in range(3):
        sum1 += x[:, j, :]
    outputs = [
        ("sum1", sum1),
        ("max02", x.max(axis=(0, 2), keepdims=True)),
        ("min2", x.min(axis=2)),
        ("prod0", x[0] * x[1]),
        ("mean2", x.mean(axis=2, dtype=F32)),
        ("argmax2", np.argmax(x, axis=2).astype(np.int64)),
        ("argmin1", np.argmin(x, axis=1)[:, None, :].astype(np.int64)),
        ("cumsum0", np.cumsum(x, axis=0, dtype=F32)),
    ]
    # Operator set 11: the reduction axes are an attribute there, the form
    # the importer reads.
    write("kernels_reduce", nodes, [("x", x)], outputs, [("dim0", dim0)],
          opset=11)


def topk(rng):
    x = rng.permutation(15).astype(F32).reshape(3, 5) - 7
    k = np.array([3], np.int64)
    nodes = [helper.make_node("TopK", ["x", "k"], ["values", "indices"],
                              axis=-1, largest=1, sorted=1)]
    order = np.argsort(-x, axis=1, kind="stable")[:, :3]
    values = np.take_along_axis(x, order, axis=1)
    write("kernels_topk", nodes, [("x", x)],
          [("values", values), ("indices", order.astype(np.int64))],
          [("k", k)])


def main():
    rng = np.random.default_rng(20261219)
    elementwise_mix(rng)
    select_compare(rng)
    gathers(rng)
    resizes(rng)
    reductions(rng)
    topk(rng)


if __name__ == "__main__":
    main()
