#!/usr/bin/python3
"""Folds the shape arithmetic of an exported ONNX model into constants.

PyTorch exports torch.chunk and view(batch, ...) as Shape, Gather and
arithmetic nodes on the input's shape; with the input's shape fixed they are
constants. This evaluates every node whose inputs are all known (Shape of a
tensor whose shape inference gives static dimensions, and a few integer ops
on constants) and writes the model with those nodes replaced by initializers,
for the benchmarks of networks whose Slice bounds come from such arithmetic.
usage: fold-shapes.py IN.onnx OUT.onnx
"""
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper, shape_inference


def attr(node, name, default=None):
    for a in node.attribute:
        if a.name == name:
            return helper.get_attribute_value(a)
    return default


def evaluate(node, args):
    op = node.op_type
    if op == "Constant":
        return numpy_helper.to_array(attr(node, "value"))
    if op == "Gather":
        return np.take(args[0], args[1], axis=attr(node, "axis", 0))
    if op in ("Add", "Sub", "Mul"):
        f = {"Add": np.add, "Sub": np.subtract, "Mul": np.multiply}[op]
        return f(args[0], args[1]).astype(args[0].dtype)
    if op == "Div":
        if np.issubdtype(args[0].dtype, np.integer):
            return (args[0] // args[1]).astype(args[0].dtype)
        return (args[0] / args[1]).astype(args[0].dtype)
    if op == "Unsqueeze":
        out = args[0]
        for axis in sorted(int(a) for a in args[1]):
            out = np.expand_dims(out, axis)
        return out
    if op == "Concat":
        return np.concatenate(args, axis=attr(node, "axis"))
    if op == "Cast":
        return args[0].astype(helper.tensor_dtype_to_np_dtype(attr(node, "to")))
    return None


def main():
    model = shape_inference.infer_shapes(onnx.load(sys.argv[1]))
    g = model.graph
    shapes = {}
    for v in list(g.value_info) + list(g.input) + list(g.output):
        dims = [d.dim_value if d.HasField("dim_value") else None
                for d in v.type.tensor_type.shape.dim]
        if dims and None not in dims:
            shapes[v.name] = dims
    known = {t.name: numpy_helper.to_array(t) for t in g.initializer}
    kept = []
    for node in g.node:
        value = None
        if node.op_type == "Shape" and node.input[0] in shapes:
            value = np.array(shapes[node.input[0]], dtype=np.int64)
        elif all(i in known for i in node.input if i):
            value = evaluate(node, [known[i] for i in node.input if i])
        if value is None or len(node.output) != 1:
            kept.append(node)
            continue
        known[node.output[0]] = value
    used = {i for n in kept for i in n.input} | {o.name for o in g.output}
    initial = {t.name for t in g.initializer}
    del g.node[:]
    g.node.extend(kept)
    for name, value in known.items():
        if name in used and name not in initial:
            g.initializer.append(numpy_helper.from_array(value, name))
    onnx.checker.check_model(model)
    onnx.save(model, sys.argv[2])


if __name__ == "__main__":
    main()
