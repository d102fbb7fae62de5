#!/usr/bin/python3
"""Writes the layout sweep: every ONNX operator of the operator table that
takes a 3-D to 5-D tensor, fed in turn by a Conv, a MaxPool, a Transpose
pair and a Reshape round trip, and read by a Conv wherever its result is a
float tensor of 3 to 5 dimensions; and the chains that detection and
segmentation networks are made of. ONNX Runtime's outputs are the expected
values; ONNXOperatorTableTest.cpp runs every case on every backend.

Run with Debian's Python and ONNX, and ONNX Runtime for node installed in
$TARQ_ORT_DIR (see make_operator_table.py):
    /usr/bin/python3 tests/models/make_layout_sweep.py
It rewrites tests/models/layout_sweep/GROUP.pb, in the operator table's
form (a GraphProto of "Case" nodes, see make_operator_table.py), one group
per operator type and one of chains. A case may also carry
    refusal          a text that a refusal of the case must hold, on every
                     backend
    refusal_BACKEND  the same on the backend of that name
A case that runs must give ONNX Runtime's outputs; one that is refused must
be allowed a refusal that the message holds. The refusals allowed here are
the importer's and the CPU backend's own limits, none of layouts.
CI does not run this script; its files are committed.
"""

import os
import sys

import numpy as np
import onnx
import onnx.shape_inference
from onnx import TensorProto, helper

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "layout_sweep")
sys.path.insert(0, HERE)
import make_operator_table as table  # noqa: E402
from make_operator_table import In, K, F32, I64  # noqa: E402

RNG = np.random.default_rng(211)
# Products of a few terms and their sums: the order of the terms is the
# kernel's own.
TOL = (1e-4, 1e-5)

# The value an operator reads, by rank: channels 4, no two extents alike,
# so that a value read in another order has another shape or other values.
SHAPES = {3: (2, 4, 6), 4: (2, 4, 5, 6), 5: (2, 4, 3, 5, 6)}


def rand(shape, lo, hi):
    return RNG.uniform(lo, hi, shape).astype(F32)


#===------------------------------------------------------------------===#
# Feeders: each makes a value of the given shape from a graph input
#===------------------------------------------------------------------===#

def feed_conv(c, shape, pos):
    r, ch = len(shape), shape[1]
    lo, hi, wlo, whi = (0.1, 1.0, 0.02, 0.2) if pos else (-2, 2, -0.5, 0.5)
    return c.node("Conv", [In(rand(shape, lo, hi)),
                           K(rand((ch, ch) + (1,) * (r - 2), wlo, whi)),
                           K(rand((ch,), wlo / 2, whi / 2))])[0]


def feed_pool(c, shape, pos):
    r = len(shape)
    lo, hi = (0.1, 1.0) if pos else (-2, 2)
    bigger = tuple(shape[:2]) + tuple(d + 1 for d in shape[2:])
    return c.node("MaxPool", [In(rand(bigger, lo, hi))],
                  kernel_shape=[2] * (r - 2), strides=[1] * (r - 2))[0]


def feed_transposes(c, shape, pos):
    r = len(shape)
    lo, hi = (0.1, 1.0) if pos else (-2, 2)
    last = [0] + list(range(2, r)) + [1]
    first = [0, r - 1] + list(range(1, r - 1))
    t = c.node("Transpose", [In(rand(shape, lo, hi))], perm=last)[0]
    return c.node("Transpose", [t], perm=first)[0]


def feed_reshapes(c, shape, pos):
    lo, hi = (0.1, 1.0) if pos else (-2, 2)
    flat = c.node("Reshape", [In(rand(shape, lo, hi)),
                              K(np.array([shape[0], -1], I64))])[0]
    return c.node("Reshape", [flat, K(np.array(shape, I64))])[0]


# Pooling takes 1-D and 2-D windows only: no 5-D value comes from a pool.
FEEDERS = [("conv", feed_conv, (3, 4, 5)), ("pool", feed_pool, (3, 4)),
           ("transposes", feed_transposes, (3, 4, 5)),
           ("reshapes", feed_reshapes, (3, 4, 5))]


#===------------------------------------------------------------------===#
# The operators, each over a value x of its shape
#===------------------------------------------------------------------===#

class Op:
    """An operator's use: core(c, x) adds its nodes over x and returns the
    values the case gives; shape is the value it reads (by default the
    rank's), pos asks for positive values in (0, 1), read=False leaves
    its results unread (a reading Conv would mix infinities into NaN);
    refusal and cpu name the refusals allowed on every backend and on the
    CPU backend (a kind it does not run)."""

    def __init__(self, group, tag, opset, core, rank=4, shape=None,
                 pos=False, read=True, feeders=None, refusal=None, cpu=None):
        self.group, self.tag, self.opset, self.core = group, tag, opset, core
        self.shape = shape or SHAPES[rank]
        self.pos, self.read = pos, read
        self.feeders = feeders
        self.refusals = refusals(refusal, cpu)


OPS = []


def refusals(refusal=None, cpu=None):
    """The attributes of the refusals allowed: refusal on every backend,
    and on the CPU backend that it does not run the kind cpu."""
    out = {}
    if refusal:
        out["refusal"] = refusal
    if cpu:
        out["refusal_CPU"] = "for backend CPU: %s node" % cpu
    return out


def op(group, tag, opset, core, **kw):
    OPS.append(Op(group, tag, opset, core, **kw))


def per_channel(ch, rank, lo=-2.0, hi=2.0):
    return K(rand((1, ch) + (1,) * (rank - 2), lo, hi))


def bools(c, x):
    return c.node("Greater", [x, K(np.array(0.0, F32))])[0]


def as_float(c, v):
    return c.node("Cast", [v], to=TensorProto.FLOAT)[0]


def unary_ops():
    op("HardSwish", "", 14, lambda c, x: c.node("HardSwish", [x]))
    for name in ("Abs", "Ceil", "Cos", "Erf", "Exp", "Floor", "Identity",
                 "Neg", "Relu", "Round", "Sigmoid", "Sin", "Tanh"):
        op(name, "", 13, lambda c, x, n=name: c.node(n, [x]))
    for name, kind in (("Sign", "Sign"), ("Softplus", "SoftPlus"),
                       ("Atan", "Atan")):
        op(name, "", 13, lambda c, x, n=name: c.node(n, [x]), cpu=kind)
    for name in ("Log", "Reciprocal", "Sqrt"):
        op(name, "", 13, lambda c, x, n=name: c.node(n, [x]), pos=True)
    for name in ("Acos", "Asin"):
        op(name, "", 13, lambda c, x, n=name: c.node(n, [x]), pos=True,
           cpu=name)
    op("HardSigmoid", "", 13,
       lambda c, x: c.node("HardSigmoid", [x], alpha=0.3, beta=0.4))
    op("LeakyRelu", "", 13,
       lambda c, x: c.node("LeakyRelu", [x], alpha=0.2))
    op("IsNaN", "", 13, lambda c, x: [as_float(c, c.node("IsNaN", [x])[0])])
    op("Not", "", 13,
       lambda c, x: [as_float(c, c.node("Not", [bools(c, x)])[0])])
    op("Cast", "int32", 13, lambda c, x: c.node("Cast", [x],
                                                to=TensorProto.INT32))
    op("Clip", "", 13, lambda c, x: c.node(
        "Clip", [x, K(np.array(-0.5, F32)), K(np.array(0.75, F32))]))
    op("Dropout", "", 13, lambda c, x: c.node("Dropout", [x]))
    for r in (3, 5):
        op("Relu", "%dd" % r, 13, lambda c, x: c.node("Relu", [x]), rank=r)


def binary_ops():
    for name in ("Add", "Sub", "Mul", "Max", "Min", "Mean", "Sum"):
        op(name, "channels", 13,
           lambda c, x, n=name: c.node(n, [x, per_channel(4, 4)]))
    op("Add", "rows", 13, lambda c, x: c.node("Add", [x, K(rand((6,), -1, 1))]))
    op("Add", "5d", 13, lambda c, x: c.node("Add", [x, per_channel(4, 5)]),
       rank=5)
    op("Div", "channels", 13,
       lambda c, x: c.node("Div", [x, per_channel(4, 4, 0.5, 2.0)]))
    op("Pow", "channels", 13,
       lambda c, x: c.node("Pow", [x, per_channel(4, 4, 0.5, 2.0)]), pos=True)
    op("Mod", "fmod", 13, lambda c, x: c.node(
        "Mod", [x, per_channel(4, 4, 0.3, 0.9)], fmod=1), cpu="Fmod")
    op("PRelu", "channels", 13, lambda c, x: c.node(
        "PRelu", [x, K(rand((4, 1, 1), 0.1, 0.5))]))
    for name in ("Equal", "Greater", "GreaterOrEqual", "Less", "LessOrEqual"):
        op(name, "", 13, lambda c, x, n=name: [as_float(c, c.node(
            n, [c.node("Round", [x])[0], K(np.array([0, 1, -1, 0, 1, 2],
                                                    F32))])[0])])
    for name in ("And", "Or", "Xor"):
        op(name, "", 13, lambda c, x, n=name: [as_float(c, c.node(
            n, [bools(c, x), c.node("Less", [x, per_channel(4, 4)])[0]])[0])])
    op("Where", "", 13, lambda c, x: c.node(
        "Where", [bools(c, x), x, K(np.array(0.5, F32))]))
    # A convolution's result divided by zeros and multiplied by infinities
    # is infinite or NaN where ONNX says so, not NaN everywhere.
    zeros = np.array([0.0, -0.0, 0.0, -0.0], F32).reshape(1, 4, 1, 1)
    infs = np.array([np.inf, -np.inf, np.inf, 2.0], F32).reshape(1, 4, 1, 1)
    op("Div", "signed_zeros", 13, lambda c, x: c.node("Div", [x, K(zeros)]),
       read=False)
    op("Div", "zero_scalar", 13,
       lambda c, x: c.node("Div", [x, K(np.zeros((1, 4, 1, 1), F32))]),
       read=False)
    op("Mul", "infinities", 13, lambda c, x: c.node("Mul", [x, K(infs)]),
       read=False)
    op("Mul", "then_div_tiny", 13, lambda c, x: c.node("Div", [c.node(
        "Mul", [x, K(np.full((1, 4, 1, 1), 3.0, F32))])[0],
        K(np.full((1, 4, 1, 1), 1e-40, F32))]), read=False)


def shape_ops():
    op("Concat", "channels", 13, lambda c, x: c.node(
        "Concat", [x, K(rand((2, 3, 5, 6), -1, 1))], axis=1))
    op("Concat", "width", 13, lambda c, x: c.node("Concat", [x, x], axis=3))
    op("Concat", "5d", 13, lambda c, x: c.node("Concat", [x, x], axis=1),
       rank=5)
    op("Split", "channels", 13, lambda c, x: c.node(
        "Split", [x], nout=2, axis=1))
    op("Split", "height", 11, lambda c, x: c.node(
        "Split", [x], nout=2, axis=2, split=[2, 3]))
    op("Split", "sizes_input", 13, lambda c, x: c.node(
        "Split", [x, K(np.array([1, 3], I64))], nout=2, axis=1),
       refusal="Split sizes given as an input are not supported.")
    op("Slice", "", 13, lambda c, x: c.node("Slice", [
        x, K(np.array([1, 1], I64)), K(np.array([3, 5], I64)),
        K(np.array([1, 3], I64))]))
    op("Slice", "steps", 13, lambda c, x: c.node("Slice", [
        x, K(np.array([4, 0], I64)), K(np.array([-100, 6], I64)),
        K(np.array([2, 3], I64)), K(np.array([-2, 2], I64))]),
       refusal="step!=1 is currently not supported")
    op("Pad", "", 13, lambda c, x: c.node("Pad", [
        x, K(np.array([0, 0, 1, 2, 0, 1, 0, 1], I64)),
        K(np.array(0.25, F32))]))
    op("Pad", "reflect", 13, lambda c, x: c.node("Pad", [
        x, K(np.array([0, 0, 1, 1, 0, 0, 1, 1], I64))], mode="reflect"),
       refusal="Pad mode 'reflect' is not supported")
    op("Tile", "", 13, lambda c, x: c.node(
        "Tile", [x, K(np.array([1, 2, 1, 2], I64))]))
    op("Expand", "", 13, lambda c, x: c.node(
        "Expand", [x, K(np.array([3, 2, 4, 5, 6], I64))]))
    op("Transpose", "swap", 13,
       lambda c, x: c.node("Transpose", [x], perm=[0, 1, 3, 2]))
    op("Transpose", "to_last", 13,
       lambda c, x: c.node("Transpose", [x], perm=[0, 2, 3, 1]))
    op("Transpose", "5d", 13,
       lambda c, x: c.node("Transpose", [x], perm=[0, 1, 4, 2, 3]), rank=5)
    op("Reshape", "4d", 13, lambda c, x: c.node(
        "Reshape", [x, K(np.array([2, 4, 6, 5], I64))]))
    op("Reshape", "3d", 13, lambda c, x: c.node(
        "Reshape", [x, K(np.array([2, 8, 15], I64))]))
    op("Flatten", "", 13, lambda c, x: c.node("Flatten", [x], axis=2))
    op("Squeeze", "", 13, lambda c, x: c.node(
        "Squeeze", [x, K(np.array([2], I64))]), shape=(2, 4, 1, 6))
    op("Unsqueeze", "", 13, lambda c, x: c.node(
        "Unsqueeze", [x, K(np.array([2], I64))]))
    op("Shape", "", 13, lambda c, x: c.node("Shape", [x]))
    op("DepthToSpace", "dcr", 13, lambda c, x: c.node(
        "DepthToSpace", [x], blocksize=2))
    op("DepthToSpace", "crd", 13, lambda c, x: c.node(
        "DepthToSpace", [x], blocksize=2, mode="CRD"))
    op("SpaceToDepth", "", 13, lambda c, x: c.node(
        "SpaceToDepth", [x], blocksize=2), shape=(2, 4, 4, 6))


def gather_ops():
    op("Gather", "channels", 13, lambda c, x: c.node(
        "Gather", [x, K(np.array([2, 0, 3], I64))], axis=1))
    op("Gather", "width", 13, lambda c, x: c.node(
        "Gather", [x, K(np.array([5, -1, 0, 2], I64))], axis=3))
    op("Gather", "scalar", 13, lambda c, x: c.node(
        "Gather", [x, K(np.array(1, I64))], axis=2))
    op("Gather", "5d", 13, lambda c, x: c.node(
        "Gather", [x, K(np.array([1, 0], I64))], axis=2), rank=5)
    op("GatherElements", "", 13, lambda c, x: c.node("GatherElements", [
        x, K(RNG.integers(-6, 6, (2, 4, 5, 3)).astype(I64))], axis=3),
       cpu="GatherElements")
    op("GatherElements", "channels", 13, lambda c, x: c.node(
        "GatherElements", [x, K(RNG.integers(0, 4, (2, 2, 5, 6))
                                .astype(I64))], axis=1),
       cpu="GatherElements")
    op("GatherND", "", 13, lambda c, x: c.node("GatherND", [
        x, K(np.array([[0, 1], [1, 3], [1, 0]], I64))]))
    op("GatherND", "batch", 13, lambda c, x: c.node("GatherND", [
        x, K(np.array([[[1, 4], [3, 0]], [[0, 0], [2, 2]]], I64))],
        batch_dims=1))
    op("ScatterND", "", 13, lambda c, x: c.node("ScatterND", [
        x, K(np.array([[0, 1], [1, 3]], I64)), K(rand((2, 5, 6), -1, 1))]))
    op("NonZero", "", 13,
       lambda c, x: c.node("NonZero", [bools(c, x)]),
       refusal="NonZero Only constant shape is supported!")
    op("TopK", "", 13, lambda c, x: c.node(
        "TopK", [x, K(np.array([3], I64))], nout=2, axis=-1))
    op("TopK", "3d", 13, lambda c, x: c.node(
        "TopK", [x, K(np.array([2], I64))], nout=2), rank=3)
    op("CumSum", "", 13, lambda c, x: c.node(
        "CumSum", [x, K(np.array(2, I64))]), cpu="CumSum")
    op("CumSum", "reverse_exclusive", 13, lambda c, x: c.node(
        "CumSum", [x, K(np.array(-1, I64))], exclusive=1, reverse=1),
       cpu="CumSum")
    op("CumSum", "3d", 13, lambda c, x: c.node(
        "CumSum", [x, K(np.array(1, I64))]), rank=3, cpu="CumSum")
    for name in ("ArgMax", "ArgMin"):
        op(name, "channels", 13, lambda c, x, n=name: c.node(
            n, [x], axis=1, keepdims=1))
        op(name, "width", 13, lambda c, x, n=name: c.node(
            n, [x], axis=3, keepdims=0))
        op(name, "5d", 13, lambda c, x, n=name: c.node(n, [x], axis=2),
           rank=5)


def reduce_ops():
    for name in ("ReduceL2", "ReduceMax", "ReduceMean", "ReduceMin",
                 "ReduceProd", "ReduceSum", "ReduceSumSquare"):
        for tag, axes, keep, rank in (("spatial", [2, 3], 1, 4),
                                      ("channels", [1], 0, 4),
                                      ("all", None, 1, 4),
                                      ("5d", [1, 4], 1, 5)):
            attrs = {"keepdims": keep}
            if name == "ReduceSum":
                core = (lambda c, x, a=axes, kw=attrs: c.node(
                    "ReduceSum", [x] + ([] if a is None else
                                        [K(np.array(a, I64))]), **kw))
            else:
                if axes is not None:
                    attrs = dict(attrs, axes=axes)
                core = (lambda c, x, n=name, kw=attrs: c.node(n, [x], **kw))
            op(name, tag, 13, core, rank=rank,
               pos=name == "ReduceProd")


def normalization_ops():
    for axis in (1, -1):
        for name in ("Softmax", "LogSoftmax"):
            op(name, "axis%d" % axis if axis > 0 else "last", 13,
               lambda c, x, n=name, a=axis: c.node(n, [x], axis=a))
    op("Softmax", "5d", 13, lambda c, x: c.node("Softmax", [x], axis=1),
       rank=5)
    op("Softmax", "3d", 13, lambda c, x: c.node("Softmax", [x], axis=1),
       rank=3)
    op("LayerNormalization", "last", 17, lambda c, x: c.node(
        "LayerNormalization", [x, K(rand((6,), 0.5, 1.5)),
                               K(rand((6,), -1, 1))], axis=-1))
    op("LayerNormalization", "channels", 17, lambda c, x: c.node(
        "LayerNormalization", [x, K(rand((4, 5, 6), 0.5, 1.5))], axis=1))
    op("LayerNormalization", "3d", 17, lambda c, x: c.node(
        "LayerNormalization", [x, K(rand((6,), 0.5, 1.5)),
                               K(rand((6,), -1, 1))], axis=-1), rank=3)
    op("InstanceNormalization", "", 13, lambda c, x: c.node(
        "InstanceNormalization", [x, K(rand((4,), 0.5, 1.5)),
                                  K(rand((4,), -1, 1))]))
    op("BatchNormalization", "", 13, lambda c, x: c.node(
        "BatchNormalization", [x, K(rand((4,), 0.5, 1.5)),
                               K(rand((4,), -1, 1)), K(rand((4,), -1, 1)),
                               K(rand((4,), 0.5, 2))]))
    op("BatchNormalization", "5d", 13, lambda c, x: c.node(
        "BatchNormalization", [x, K(rand((4,), 0.5, 1.5)),
                               K(rand((4,), -1, 1)), K(rand((4,), -1, 1)),
                               K(rand((4,), 0.5, 2))]), rank=5)
    op("LRN", "", 13, lambda c, x: c.node("LRN", [x], size=3))


def conv_pool_ops():
    op("Conv", "3x3", 13, lambda c, x: c.node("Conv", [
        x, K(rand((3, 4, 3, 3), -0.5, 0.5)), K(rand((3,), -1, 1))],
        pads=[1, 1, 1, 1]))
    op("Conv", "1d", 13, lambda c, x: c.node("Conv", [
        x, K(rand((3, 4, 3), -0.5, 0.5))]), rank=3)
    op("Conv", "3d", 13, lambda c, x: c.node("Conv", [
        x, K(rand((3, 4, 2, 2, 1), -0.5, 0.5))]), rank=5)
    op("ConvTranspose", "", 13, lambda c, x: c.node("ConvTranspose", [
        x, K(rand((4, 3, 2, 2), -0.5, 0.5))], strides=[2, 2]))
    op("MaxPool", "", 13, lambda c, x: c.node(
        "MaxPool", [x], kernel_shape=[2, 2], strides=[2, 2]))
    op("MaxPool", "1d", 13, lambda c, x: c.node(
        "MaxPool", [x], kernel_shape=[3], pads=[1, 1]), rank=3)
    op("AveragePool", "", 13, lambda c, x: c.node(
        "AveragePool", [x], kernel_shape=[3, 3], pads=[1, 1, 1, 1]))
    op("AveragePool", "1d", 13, lambda c, x: c.node(
        "AveragePool", [x], kernel_shape=[2]), rank=3)
    op("GlobalAveragePool", "", 13,
       lambda c, x: c.node("GlobalAveragePool", [x]))
    op("GlobalAveragePool", "3d", 13,
       lambda c, x: c.node("GlobalAveragePool", [x]), rank=3,
       refusal="GlobalAveragePool takes an N x C x H x W input")
    op("MatMul", "", 13,
       lambda c, x: c.node("MatMul", [x, K(rand((6, 3), -1, 1))]))
    op("RoiAlign", "", 13, lambda c, x: c.node("RoiAlign", [
        x, K(np.array([[0, 0, 3, 2], [1, 1, 5, 4], [0.5, 0, 2, 4]], F32)),
        K(np.array([0, 1, 1], I64))], output_height=2, output_width=3,
        sampling_ratio=2), cpu="ROIAlign")
    # Resize and Upsample in the forms they load.
    scales = K(np.array([1, 1, 2, 2], F32))
    near = {"mode": "nearest", "nearest_mode": "floor",
            "coordinate_transformation_mode": "asymmetric"}
    op("Resize", "nearest_scales_10", 10, lambda c, x: c.node(
        "Resize", [x, scales], mode="nearest"))
    op("Resize", "nearest_scales_11", 11, lambda c, x: c.node(
        "Resize", [x, K(np.array([], F32)), scales], **near))
    op("Resize", "nearest_sizes_11", 11, lambda c, x: c.node(
        "Resize", [x, K(np.array([], F32)), K(np.array([], F32)),
                   K(np.array([2, 4, 10, 9], I64))], **near))
    op("Resize", "nearest_scales_13", 13, lambda c, x: c.node(
        "Resize", [x, None, scales], **near))
    op("Resize", "nearest_sizes_13", 13, lambda c, x: c.node(
        "Resize", [x, None, None, K(np.array([2, 4, 10, 12], I64))], **near))
    op("Resize", "nearest_5d_13", 13, lambda c, x: c.node(
        "Resize", [x, None, K(np.array([1, 1, 2, 1, 2], F32))], **near),
       rank=5, cpu="ResizeNearest")
    op("Resize", "nearest_3d_13", 13, lambda c, x: c.node(
        "Resize", [x, None, K(np.array([1, 1, 2], F32))], **near), rank=3,
       cpu="ResizeNearest")
    # Shrinking and growing axes at once, the shrunk ones rounded up.
    op("Resize", "nearest_down_10", 10, lambda c, x: c.node(
        "Resize", [x, K(np.array([1, 1, 0.6, 1.5], F32))], mode="nearest"))
    op("Resize", "linear_13", 13, lambda c, x: c.node(
        "Resize", [x, None, scales], mode="linear",
        coordinate_transformation_mode="asymmetric"))
    op("Upsample", "", 9, lambda c, x: c.node("Upsample", [x, scales]))
    op("Upsample", "5d", 9, lambda c, x: c.node(
        "Upsample", [x, K(np.array([1, 1, 2, 1, 2], F32))]), rank=5,
       cpu="ResizeNearest")


def other_ops():
    op("QuantizeLinear", "", 13, lambda c, x: c.node("DequantizeLinear", [
        c.node("QuantizeLinear", [x, K(np.array(0.02, F32)),
                                  K(np.array(128, np.uint8))])[0],
        K(np.array(0.02, F32)), K(np.array(128, np.uint8))]),
       cpu="Quantize")
    op("DequantizeLinear", "channels", 13, lambda c, x: c.node(
        "DequantizeLinear", [c.node("QuantizeLinear", [
            x, K(np.array([0.01, 0.02, 0.03, 0.04], F32)),
            K(np.array([0, 10, -10, 5], np.int8))], axis=1)[0],
            K(np.array([0.01, 0.02, 0.03, 0.04], F32)),
            K(np.array([0, 10, -10, 5], np.int8))], axis=1),
       refusal="QuantizeLinear: y_scale scalar value is only supported.")
    # The recurrent operators read (sequence, batch, input).
    for name, gates in (("RNN", 1), ("GRU", 3), ("LSTM", 4)):
        op(name, "", 13, lambda c, x, n=name, g=gates: c.node(n, [
            x, K(rand((1, g * 3, 6), -0.5, 0.5)),
            K(rand((1, g * 3, 3), -0.5, 0.5))], nout=2, hidden_size=3),
           rank=3)
    # Boxes (batch, boxes, 4) and scores (batch, classes, boxes).
    op("NonMaxSuppression", "", 13, lambda c, x: c.node(
        "NonMaxSuppression", [
            c.node("Reshape", [x, K(np.array([2, 6, 4], I64))])[0],
            K(rand((2, 2, 6), 0, 1)), K(np.array([2], I64)),
            K(np.array([0.5], F32))]), rank=3, pos=True,
       feeders=("conv", "transposes"))


#===------------------------------------------------------------------===#
# Chains of detection and segmentation networks
#===------------------------------------------------------------------===#

def conv(c, x, cin, cout, k=1):
    pads = [k // 2] * 4
    return c.node("Conv", [x, K(rand((cout, cin, k, k), -0.5, 0.5)),
                           K(rand((cout,), -0.2, 0.2))], pads=pads)[0]


def chain_ops():
    near = {"mode": "nearest", "nearest_mode": "floor",
            "coordinate_transformation_mode": "asymmetric"}

    # The neck of a feature pyramid: the coarse level doubled and added to
    # the lateral convolution of the fine one, and a head over the sum.
    def fpn(opset):
        def core(c, x):
            coarse = conv(c, c.node("MaxPool", [x], kernel_shape=[2, 2],
                                    strides=[2, 2])[0], 4, 4)
            scales = K(np.array([1, 1, 2, 2], F32))
            ins = [coarse, scales] if opset == 10 else (
                [coarse, K(np.array([], F32)), scales] if opset == 11 else
                [coarse, None, scales])
            up = c.node("Resize", ins, **({"mode": "nearest"} if opset == 10
                                          else near))[0]
            lateral = conv(c, x, 4, 4)
            top = c.node("Add", [up, lateral])[0]
            return [conv(c, top, 4, 3, 3)]
        return core
    for v in (10, 11, 13):
        op("chains", "fpn_add_%d" % v, v, fpn(v), shape=(2, 4, 6, 8),
           feeders=("conv",))

    def resize_concat(c, x):
        up = c.node("Resize", [conv(c, x, 4, 2), None, None,
                               K(np.array([2, 2, 10, 12], I64))], **near)[0]
        skip = conv(c, c.node("Resize", [x, None, K(np.array(
            [1, 1, 2, 2], F32))], **near)[0], 4, 3)
        return [conv(c, c.node("Concat", [up, skip], axis=1)[0], 5, 2, 3)]
    op("chains", "resize_concat_skip", 13, resize_concat, feeders=("conv",))

    def split_convs(c, x):
        a, b = c.node("Split", [x], nout=2, axis=1)
        return [conv(c, a, 2, 3), conv(c, b, 2, 1, 3)]
    op("chains", "split_conv", 13, split_convs, feeders=("conv",))

    def slice_conv(c, x):
        s = c.node("Slice", [x, K(np.array([1, 0], I64)),
                             K(np.array([5, 4], I64)),
                             K(np.array([2, 3], I64))])[0]
        return [conv(c, s, 4, 2, 3)]
    op("chains", "slice_conv", 13, slice_conv, feeders=("conv",))

    def pad_conv(c, x):
        p = c.node("Pad", [x, K(np.array([0, 0, 1, 1, 0, 0, 1, 1], I64)),
                           K(np.array(-0.5, F32))])[0]
        return [conv(c, p, 4, 2, 3)]
    op("chains", "pad_conv", 13, pad_conv, feeders=("conv",))

    def depth_to_space_conv(c, x):
        d = c.node("DepthToSpace", [conv(c, x, 4, 8)], blocksize=2,
                   mode="CRD")[0]
        return [conv(c, d, 2, 3, 3)]
    op("chains", "depth_to_space_conv", 13, depth_to_space_conv,
       feeders=("conv",))

    # Squeeze and excitation: channel means scale the channels.
    def squeeze_excite(c, x):
        m = c.node("ReduceMean", [x], axes=[2, 3], keepdims=1)[0]
        gate = c.node("Sigmoid", [conv(c, c.node("Relu", [
            conv(c, m, 4, 2)])[0], 2, 4)])[0]
        return [conv(c, c.node("Mul", [x, gate])[0], 4, 2)]
    op("chains", "reduce_mean_mul", 13, squeeze_excite, feeders=("conv",))

    def softmax_channels(c, x):
        return [conv(c, c.node("Softmax", [conv(c, x, 4, 3)], axis=1)[0],
                     3, 2)]
    op("chains", "softmax_channels", 13, softmax_channels,
       feeders=("conv",))


#===------------------------------------------------------------------===#
# Cases that read a graph input
#===------------------------------------------------------------------===#

DIRECT = []


def direct(group, tag, opset, make, cpu=None):
    DIRECT.append((group, tag, opset, make, refusals(cpu=cpu)))


def direct_cases():
    # A unit pool over a 1-D input whose channels equal its length.
    for name in ("MaxPool", "AveragePool"):
        for shape, kernel in (((1, 4, 4), 1), ((1, 3, 5), 1),
                              ((1, 4, 4), 2)):
            direct(name, "unit_1d_%dx%d_k%d" % (shape[1], shape[2], kernel),
                   13, lambda c, s=shape, k=kernel, n=name: c.node(
                       n, [In(rand(s, -2, 2))], kernel_shape=[k]))
    # A reshape, a transpose and a reshape back: a channel shuffle where the
    # transpose exchanges the halves of the split dimension, and another
    # permutation where it moves more.
    for tag, x, split, perm in (
            ("shuffle", (1, 8, 3, 2), [1, 2, 4, 3, 2], [0, 2, 1, 3, 4]),
            ("not_shuffle", (1, 4, 4), [1, 4, 1, 4], [0, 2, 3, 1]),
            ("not_shuffle_tail", (1, 8, 3, 3), [1, 2, 4, 3, 3],
             [0, 1, 2, 4, 3])):
        direct("Transpose", "reshaped_%s" % tag, 13,
               lambda c, x=x, split=split, perm=perm: c.node("Reshape", [
                   c.node("Transpose", [c.node("Reshape", [
                       In(rand(x, -2, 2)), K(np.array(split, I64))])[0]],
                       perm=perm)[0], K(np.array(x, I64))]))
    # Nearest downsampling of opset 10 rounds the source position up.
    for sc in ([1, 1, 0.5, 0.75], [1, 1, 0.6, 0.4], [1, 1, 1.7, 0.3],
               [1, 1, 2, 1.5]):
        direct("Resize", "nearest_10_%s" % "_".join(
            ("%g" % s).replace(".", "p") for s in sc[2:]), 10,
            lambda c, s=sc: c.node("Resize", [In(rand((1, 2, 5, 7), -2, 2)),
                                              K(np.array(s, F32))],
                                   mode="nearest"))
    direct("Resize", "nearest_10_5d_down", 10, lambda c: c.node(
        "Resize", [In(rand((1, 2, 3, 5, 7), -2, 2)),
                   K(np.array([1, 1, 0.7, 2, 0.45], F32))], mode="nearest"),
           cpu="ResizeNearest")



#===------------------------------------------------------------------===#
# Writing
#===------------------------------------------------------------------===#

def reader(c, out, info):
    """A Conv reading out, when it is a float tensor of 3 to 5 known
    dimensions."""
    t = info.get(out)
    if t is None or t.elem_type != TensorProto.FLOAT:
        return out
    dims = [d.dim_value if d.HasField("dim_value") else 0
            for d in t.shape.dim]
    if not 3 <= len(dims) <= 5 or 0 in dims:
        return out
    return c.node("Conv", [out, K(rand((2, dims[1]) + (1,) * (len(dims) - 2),
                                       -0.5, 0.5))])[0]


def value_types(c):
    m = onnx.shape_inference.infer_shapes(c.model())
    info = {}
    for v in list(m.graph.value_info) + list(m.graph.output):
        info[v.name] = v.type.tensor_type
    return info


def make_cases():
    cases = []
    for o in OPS:
        ranks = len(o.shape)
        for fname, feeder, fed_ranks in FEEDERS:
            if ranks not in fed_ranks or (o.feeders and
                                          fname not in o.feeders):
                continue
            tag = "_".join(p for p in (o.tag, "from", fname) if p)
            c = table.Case(o.group, tag, o.opset, TOL)
            x = feeder(c, o.shape, o.pos)
            c.outputs = list(o.core(c, x))
            if o.read:
                info = value_types(c)
                c.outputs = [reader(c, out, info) for out in c.outputs]
            c.group, c.refusals = o.group, o.refusals
            cases.append(c)
    for group, tag, opset, make, allowed in DIRECT:
        c = table.Case(group, tag, opset, table.EXACT)
        c.outputs = list(make(c))
        c.group, c.refusals = group, allowed
        cases.append(c)
    return cases


def main():
    for make in (unary_ops, binary_ops, shape_ops, gather_ops, reduce_ops,
                 normalization_ops, conv_pool_ops, other_ops, chain_ops,
                 direct_cases):
        make()
    cases = make_cases()
    names = [c.name for c in cases]
    dup = {n for n in names if names.count(n) > 1}
    assert not dup, sorted(dup)
    work = os.environ.get("TARQ_SWEEP_WORK", "/tmp/tarq-layout-sweep")
    os.makedirs(work, exist_ok=True)
    by_group, dropped = {}, []
    for c, (outs, why) in zip(cases, table.run_ort(cases, work)):
        if outs is None:
            dropped.append("%s: %s" % (c.name, why))
            continue
        node = table.case_node(c, outs)
        for name, text in sorted(c.refusals.items()):
            node.attribute.append(helper.make_attribute(name, text))
        by_group.setdefault(c.group, []).append(node)
    assert not dropped, dropped
    table.write_groups(OUT, by_group)
    print("%d cases in %d groups" % (sum(len(n) for n in by_group.values()),
                                     len(by_group)))


if __name__ == "__main__":
    main()
