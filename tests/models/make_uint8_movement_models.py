#!/usr/bin/python3
"""Makes one small ONNX model per operator that moves uint8 codes, with ONNX
Runtime's outputs: uint8 codes, the operator, and the DequantizeLinear of
what it moved. The codes of an operator of one input are a uint8 graph
input (an image's bytes), since the importer holds the codes of a
QuantizeLinear that only such operators and dequantizations read as int8;
those of operators that join or pick codes come from QuantizeLinear; and
two models quantize, move and output the codes themselves, which the
optimizer moves past the quantization.

Run with Debian's python3-onnx and python3-numpy, and Node.js:
    /usr/bin/python3 tests/models/make_uint8_movement_models.py
with the onnxruntime-node that bench/ort/ort installs (bench/ort/ort
install) in $TARQ_ORT_DIR, default /tmp/tarq-ort-node. It rewrites, in
tests/models/uint8_movement/, for each case NAME:
    NAME.onnx          the model
    NAME.inputs.pb     a GraphProto whose initializers are the inputs, named
                       as the model's graph inputs
    NAME.outputs.pb    the same for ONNX Runtime's outputs
Quantized inputs lie a fifth of a step or more from a tie, so that every
code is the same whatever rounds the quotient; some lie beyond the codes,
which saturate. CI does not run this script; its files are committed.
"""

import os
import subprocess
import sys
import tempfile

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "uint8_movement")
F32 = np.float32
SCALE = F32(0.05)
ZERO = 120
ELEM = {np.dtype(np.float32): TensorProto.FLOAT,
        np.dtype(np.uint8): TensorProto.UINT8,
        np.dtype(np.int64): TensorProto.INT64}


def codes_input(rng, shape):
    """Floats whose uint8 codes are spread over 0 to 255 and a little
    beyond, each at least 0.2 of a step from a tie."""
    n = int(np.prod(shape))
    codes = rng.integers(-8, 264, size=n)
    codes[:2] = [0, 255]
    off = rng.uniform(-0.3, 0.3, size=n)
    return ((codes - ZERO + off) * np.float64(SCALE)).astype(F32).reshape(
        shape)


class Model:
    """A graph under construction: float inputs quantized to uint8, nodes,
    and the dequantized outputs."""

    def __init__(self, name, rng, opset=13):
        self.name = name
        self.rng = rng
        self.opset = opset
        self.nodes = []
        self.inits = [numpy_helper.from_array(np.array(SCALE, F32), "s"),
                      numpy_helper.from_array(np.array(ZERO, np.uint8), "z")]
        self.inputs = {}
        self.outputs = []

    def codes(self, name, shape):
        """A uint8 graph input of \p shape, codes 0 to 255."""
        self.inputs[name] = self.rng.integers(0, 256, size=shape).astype(
            np.uint8)
        return name

    def quantized(self, name, shape):
        """A graph input of \\p shape quantized to uint8: the codes' name."""
        self.inputs[name] = codes_input(self.rng, shape)
        self.node("QuantizeLinear", [name, "s", "z"], [name + "_q"])
        return name + "_q"

    def const(self, name, array):
        self.inits.append(numpy_helper.from_array(np.asarray(array), name))
        return name

    def node(self, op, inputs, outputs, **attrs):
        self.nodes.append(helper.make_node(op, inputs, outputs, **attrs))

    def dequantized(self, codes, name):
        """\\p codes dequantized, the graph output \\p name."""
        self.node("DequantizeLinear", [codes, "s", "z"], [name])
        self.outputs.append(name)

    def model(self):
        ins = [helper.make_tensor_value_info(n, ELEM[a.dtype], a.shape)
               for n, a in self.inputs.items()]
        g = helper.make_graph(self.nodes, self.name, ins, [], self.inits)
        m = helper.make_model(
            g, opset_imports=[helper.make_opsetid("", self.opset)],
            producer_name="make_uint8_movement_models")
        m.ir_version = 7
        # The outputs with the shapes that inference gives them.
        shapes = {v.name: v for v in
                  onnx.shape_inference.infer_shapes(m).graph.value_info}
        m.graph.output.extend(shapes[n] for n in self.outputs)
        onnx.checker.check_model(m, full_check=True)
        return m


def one_input(op, shape, constants=(), **attrs):
    """A case of \p op over a uint8 graph input and the constant inputs
    \p constants, in order."""
    def build(m):
        names = [m.const(n, a) for n, a in constants]
        m.node(op, [m.codes("x", shape)] + names, ["moved"], **attrs)
        m.dequantized("moved", "y")
    return build


def picked(op, shape, constants, **attrs):
    """\p op over a quantized input and the constant inputs \p constants."""
    def build(m):
        names = [m.const(n, a) for n, a in constants]
        m.node(op, [m.quantized("x", shape)] + names, ["moved"], **attrs)
        m.dequantized("moved", "y")
    return build


def moved_codes(op, shape, **attrs):
    """\p op over a quantized input, its uint8 result the graph output."""
    def build(m):
        m.node(op, [m.quantized("x", shape)], ["codes"], **attrs)
        m.outputs.append("codes")
    return build


def concat(m):
    a = m.quantized("a", (1, 2, 3, 4))
    b = m.quantized("b", (1, 3, 3, 4))
    m.node("Concat", [a, b], ["moved"], axis=1)
    m.dequantized("moved", "y")


def split(m):
    m.node("Split", [m.codes("x", (2, 6, 3))], ["first", "second"], axis=1)
    m.dequantized("first", "y0")
    m.dequantized("second", "y1")


def max_pool_transpose_codes(m):
    m.node("MaxPool", [m.quantized("x", (1, 3, 5, 6))], ["pooled"],
           kernel_shape=[2, 2], strides=[1, 2], pads=[1, 0, 0, 1])
    m.node("Transpose", ["pooled"], ["codes"], perm=[3, 2, 1, 0])
    m.outputs.append("codes")


I64 = np.int64

CASES = [
    ("transpose", moved_codes("Transpose", (1, 3, 4, 5), perm=[3, 2, 1, 0])),
    ("transpose_nhwc", moved_codes("Transpose", (2, 3, 4, 5),
                                   perm=[0, 2, 3, 1])),
    ("slice", one_input("Slice", (2, 5, 6),
                        [("starts", np.array([1, 1, 0], I64)),
                         ("ends", np.array([2, 4, 5], I64))])),
    ("slice_reversed", one_input("Slice", (3, 6),
                                 [("starts", np.array([-1], I64)),
                                  ("ends", np.array([-6], I64)),
                                  ("axes", np.array([1], I64)),
                                  ("steps", np.array([-1], I64))])),
    ("split", split),
    ("tile", one_input("Tile", (2, 3, 4),
                       [("repeats", np.array([2, 1, 3], I64))])),
    ("expand", one_input("Expand", (3, 1, 4),
                         [("shape", np.array([2, 3, 5, 4], I64))])),
    ("space_to_depth", one_input("SpaceToDepth", (1, 3, 4, 6), blocksize=2)),
    ("depth_to_space", moved_codes("DepthToSpace", (1, 8, 2, 3), blocksize=2,
                                   mode="DCR")),
    ("depth_to_space_crd", moved_codes("DepthToSpace", (1, 8, 2, 3),
                                       blocksize=2, mode="CRD")),
    ("resize_nearest", one_input(
        "Resize", (1, 2, 3, 4),
        [("roi", np.zeros([0], F32)), ("scales", np.array([1, 1, 2, 3], F32))],
        mode="nearest", nearest_mode="floor",
        coordinate_transformation_mode="asymmetric")),
    ("flatten", moved_codes("Flatten", (2, 3, 4), axis=2)),
    ("concat", concat),
    ("gather", picked("Gather", (3, 4, 5),
                      [("indices", np.array([[2, 0], [3, 3]], I64))],
                      axis=1)),
    ("gather_nd", picked("GatherND", (3, 4, 2),
                         [("indices", np.array([[2, 1], [0, 3], [1, 0]],
                                               I64))])),
    ("pad", picked("Pad", (1, 2, 3, 4),
                   [("pads", np.array([0, 0, 1, 2, 0, 1, 2, 0], I64)),
                    ("value", np.array(7, np.uint8))])),
    ("max_pool_transpose", max_pool_transpose_codes),
]


def onnx_runtime(model, inputs):
    """ONNX Runtime's outputs of \\p model over \\p inputs, by name, its
    graph optimizations off."""
    ort_dir = os.environ.get("TARQ_ORT_DIR", "/tmp/tarq-ort-node")
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "model.onnx")
        onnx.save(model, path)
        for n, a in inputs.items():
            np.save(os.path.join(d, "in.%s.npy" % n), a)
        subprocess.run(["node", os.path.join(HERE, "ort_outputs.js"), path, d,
                        "disabled"], check=True,
                       env=dict(os.environ, TARQ_ORT_DIR=ort_dir))
        error = os.path.join(d, "error.txt")
        if os.path.exists(error):
            with open(error) as f:
                raise RuntimeError(model.graph.name + ": " + f.read())
        return {o.name: np.load(os.path.join(d, "out.%s.npy" % o.name))
                for o in model.graph.output}


def tensors(name, arrays):
    return helper.make_graph(
        [], name, [], [],
        [numpy_helper.from_array(np.asarray(a), n)
         for n, a in arrays.items()]).SerializeToString()


def main():
    os.makedirs(OUT, exist_ok=True)
    rng = np.random.default_rng(8)
    for name, build in CASES:
        m = Model(name, rng)
        build(m)
        model = m.model()
        outputs = onnx_runtime(model, m.inputs)
        onnx.save(model, os.path.join(OUT, name + ".onnx"))
        for suffix, arrays in (("inputs", m.inputs), ("outputs", outputs)):
            with open(os.path.join(OUT, "%s.%s.pb" % (name, suffix)),
                      "wb") as f:
                f.write(tensors(name, arrays))
        print(name, {n: a.shape for n, a in outputs.items()}, file=sys.stderr)


if __name__ == "__main__":
    main()
