#!/usr/bin/python3
"""Makes the small ONNX classifiers the tests load, with reference inputs
and outputs computed by PyTorch.

Run with Debian's Python and PyTorch (python3-torch, python3-onnx):
    /usr/bin/python3 tests/models/make_models.py
It rewrites, next to this script, for each model NAME:
    NAME.onnx          the model (opset 13)
    NAME.input.bin     one input, float32, little-endian, row-major
    NAME.output.bin    PyTorch's output for that input, same encoding
    NAME.json          input/output names and shapes, and each node's
                       output shape as ONNX shape inference gives it
and, for the same networks at another batch size B,
    NAME.batchB.input.bin, NAME.batchB.output.bin
CI does not run this script; the files it writes are committed.
"""

import json
import os

import numpy as np
import onnx
import onnx.shape_inference
import torch
import torch.nn as nn

HERE = os.path.dirname(os.path.abspath(__file__))
OPSET = 13


class SmallCNN(nn.Module):
    """Conv, BatchNormalization, Relu, MaxPool, Add, Concat,
    GlobalAveragePool, Flatten, Gemm and Softmax."""

    def __init__(self):
        super().__init__()
        self.stem = nn.Sequential(
            nn.Conv2d(3, 8, 3, padding=1), nn.BatchNorm2d(8), nn.ReLU(),
            nn.MaxPool2d(2))
        self.branch_a = nn.Conv2d(8, 8, 3, padding=1)
        self.branch_b = nn.Conv2d(8, 8, 1)
        self.mix = nn.Conv2d(16, 16, 3, stride=2, padding=1, bias=False)
        self.pool = nn.AdaptiveAvgPool2d(1)
        self.fc = nn.Linear(16, 10)

    def forward(self, x):
        x = self.stem(x)
        a = torch.relu(self.branch_a(x)) + x
        b = self.branch_b(x)
        x = torch.cat([a, b], dim=1)
        x = torch.relu(self.mix(x))
        x = torch.flatten(self.pool(x), 1)
        return torch.softmax(self.fc(x), dim=1)


class MLP(nn.Module):
    def __init__(self):
        super().__init__()
        self.net = nn.Sequential(nn.Flatten(), nn.Linear(784, 64), nn.ReLU(),
                                 nn.Linear(64, 10))

    def forward(self, x):
        return torch.softmax(self.net(x), dim=1)


def export_folding():
    """A model that loads only with loader-side folding: the shape of its
    Reshape is a Concat of constants, and its weights are computed from
    two initializers. Its reference output is computed with numpy."""
    from onnx import TensorProto, helper, numpy_helper
    rng = np.random.default_rng(0)
    x = rng.random((2, 3, 2), dtype=np.float32)
    w1 = (rng.random((6, 4), dtype=np.float32) - 0.5).astype(np.float32)
    w2 = (rng.random((6, 4), dtype=np.float32) - 0.5).astype(np.float32)
    two = np.array(2.0, dtype=np.float32)
    nodes = [
        helper.make_node("Constant", [], ["rows"],
                         value=numpy_helper.from_array(
                             np.array([2], dtype=np.int64))),
        helper.make_node("Constant", [], ["cols"],
                         value=numpy_helper.from_array(
                             np.array([-1], dtype=np.int64))),
        helper.make_node("Concat", ["rows", "cols"], ["shape"], axis=0),
        helper.make_node("Reshape", ["input", "shape"], ["flat"]),
        helper.make_node("Mul", ["w1", "two"], ["w1x2"]),
        helper.make_node("Add", ["w1x2", "w2"], ["w"]),
        helper.make_node("MatMul", ["flat", "w"], ["product"]),
        helper.make_node("Relu", ["product"], ["output"]),
    ]
    graph = helper.make_graph(
        nodes, "folding",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [2, 3, 2])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, [2, 4])],
        initializer=[numpy_helper.from_array(w1, "w1"),
                     numpy_helper.from_array(w2, "w2"),
                     numpy_helper.from_array(two, "two")])
    model = helper.make_model(graph,
                              opset_imports=[helper.make_opsetid("", OPSET)])
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(HERE, "folding.onnx"))
    w = (w1 * two + w2).astype(np.float32)
    y = np.maximum(x.reshape(2, 6).astype(np.float64) @ w.astype(np.float64),
                   0.0)
    x.astype("<f4").tofile(os.path.join(HERE, "folding.input.bin"))
    y.astype("<f4").tofile(os.path.join(HERE, "folding.output.bin"))


def node_shapes(model):
    inferred = onnx.shape_inference.infer_shapes(model)
    shapes = {}
    for vi in list(inferred.graph.value_info) + list(inferred.graph.output):
        dims = [d.dim_value for d in vi.type.tensor_type.shape.dim]
        shapes[vi.name] = dims
    return shapes


def prepare(module, input_shape):
    """Puts the module in inference mode with the statistics every file of
    it is made with, and returns its input."""
    torch.manual_seed(0)
    module.eval()
    # Non-trivial statistics, so that batch normalization does something.
    for m in module.modules():
        if isinstance(m, nn.BatchNorm2d):
            m.running_mean.uniform_(-0.5, 0.5)
            m.running_var.uniform_(0.5, 1.5)
    return torch.rand(*input_shape)


def export(name, module, input_shape):
    x = prepare(module, input_shape)
    path = os.path.join(HERE, name + ".onnx")
    torch.onnx.export(module, x, path, opset_version=OPSET,
                      input_names=["input"], output_names=["output"],
                      do_constant_folding=False,
                      # Keeps BatchNormalization instead of folding it
                      # into the convolution before it.
                      training=torch.onnx.TrainingMode.PRESERVE)
    with torch.no_grad():
        y = module(x)
    x.numpy().astype("<f4").tofile(os.path.join(HERE, name + ".input.bin"))
    y.numpy().astype("<f4").tofile(os.path.join(HERE, name + ".output.bin"))
    model = onnx.load(path)
    info = {
        "input": {"name": "input", "shape": list(x.shape)},
        "output": {"name": "output", "shape": list(y.shape)},
        "opset": OPSET,
        "operators": sorted({n.op_type for n in model.graph.node}),
        "shapes": node_shapes(model),
    }
    with open(os.path.join(HERE, name + ".json"), "w") as f:
        json.dump(info, f, indent=1, sort_keys=True)
        f.write("\n")


def reference(name, module, input_shape):
    """Writes NAME.input.bin and NAME.output.bin for another batch size of
    an exported model (same weights), without exporting it again."""
    x = prepare(module, input_shape)
    with torch.no_grad():
        y = module(x)
    x.numpy().astype("<f4").tofile(os.path.join(HERE, name + ".input.bin"))
    y.numpy().astype("<f4").tofile(os.path.join(HERE, name + ".output.bin"))


def main():
    torch.manual_seed(0)
    export("small_cnn", SmallCNN(), (1, 3, 32, 32))
    torch.manual_seed(0)
    export("mlp", MLP(), (2, 1, 28, 28))
    export_folding()
    # The same networks at other batch sizes.
    torch.manual_seed(0)
    reference("small_cnn.batch4", SmallCNN(), (4, 3, 32, 32))
    torch.manual_seed(0)
    reference("mlp.batch1", MLP(), (1, 1, 28, 28))


if __name__ == "__main__":
    main()
