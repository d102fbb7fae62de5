#!/usr/bin/python3
"""Writes one-operator ONNX models of network layers for ONNX Runtime.

Usage: /usr/bin/python3 bench/LibjitOrtModels.py OUT

Each layer of the table becomes OUT/<network>_<layer>/model.onnx (one Conv,
or one Gemm for a classifier) with a random input in test_data_set_0, the
layout bench/ort/ort reads. The names match LibjitBench's benchmarks
(<network>/<layer>/...), so that libjit-vs-ort.sh can pair them.
"""
import os
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper, TensorProto

# name, input size, in channels, out channels, kernel, stride, pad, group
# (kernel 0: fully connected).
LAYERS = [
    ("resnet18", "conv1_7x7s2_3to64", 224, 3, 64, 7, 2, 3, 1),
    ("resnet18", "layer1_3x3_56_64", 56, 64, 64, 3, 1, 1, 1),
    ("resnet18", "layer2_3x3_28_128", 28, 128, 128, 3, 1, 1, 1),
    ("resnet18", "layer3_3x3_14_256", 14, 256, 256, 3, 1, 1, 1),
    ("resnet18", "layer4_3x3_7_512", 7, 512, 512, 3, 1, 1, 1),
    ("resnet18", "fc_512to1000", 1, 512, 1000, 0, 0, 0, 1),
    ("mobilenetv2", "conv_3x3s2_3to32", 224, 3, 32, 3, 2, 1, 1),
    ("mobilenetv2", "dw_112_32", 112, 32, 32, 3, 1, 1, 32),
    ("mobilenetv2", "pw_112_16to96", 112, 16, 96, 1, 1, 0, 1),
    ("mobilenetv2", "dw_56_144", 56, 144, 144, 3, 1, 1, 144),
    ("mobilenetv2", "pw_56_24to144", 56, 24, 144, 1, 1, 0, 1),
    ("mobilenetv2", "pw_56_144to24", 56, 144, 24, 1, 1, 0, 1),
    ("mobilenetv2", "pw_14_96to576", 14, 96, 576, 1, 1, 0, 1),
    ("mobilenetv2", "pw_7_960to160", 7, 960, 160, 1, 1, 0, 1),
    ("mobilenetv2", "pw_7_320to1280", 7, 320, 1280, 1, 1, 0, 1),
    ("squeezenet11", "expand1x1_55_16to64", 55, 16, 64, 1, 1, 0, 1),
    ("squeezenet11", "expand3x3_55_16to64", 55, 16, 64, 3, 1, 1, 1),
    ("squeezenet11", "squeeze_27_256to32", 27, 256, 32, 1, 1, 0, 1),
    ("squeezenet11", "conv10_13_512to1000", 13, 512, 1000, 1, 1, 0, 1),
]


def write_layer(out_dir, net, name, size, cin, cout, k, s, p, group):
    rng = np.random.default_rng(7)
    folder = os.path.join(out_dir, "%s_%s" % (net, name))
    os.makedirs(os.path.join(folder, "test_data_set_0"), exist_ok=True)
    if k == 0:
        x = rng.standard_normal((1, cin), dtype=np.float32)
        w = rng.standard_normal((cin, cout), dtype=np.float32) * 0.05
        b = rng.standard_normal((cout,), dtype=np.float32)
        node = helper.make_node("Gemm", ["x", "w", "b"], ["y"])
        out_shape = [1, cout]
    else:
        x = rng.standard_normal((1, cin, size, size), dtype=np.float32)
        w = rng.standard_normal((cout, cin // group, k, k),
                                dtype=np.float32) * 0.05
        b = rng.standard_normal((cout,), dtype=np.float32)
        node = helper.make_node("Conv", ["x", "w", "b"], ["y"],
                                kernel_shape=[k, k], strides=[s, s],
                                pads=[p, p, p, p], group=group)
        osz = (size + 2 * p - k) // s + 1
        out_shape = [1, cout, osz, osz]
    graph = helper.make_graph(
        [node], name,
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, list(x.shape))],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, out_shape)],
        [numpy_helper.from_array(w, "w"), numpy_helper.from_array(b, "b")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.save(model, os.path.join(folder, "model.onnx"))
    with open(os.path.join(folder, "test_data_set_0", "input_0.pb"), "wb") as f:
        f.write(numpy_helper.from_array(x, "x").SerializeToString())


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: LibjitOrtModels.py OUT")
    for layer in LAYERS:
        write_layer(sys.argv[1], *layer)
        print("%s_%s" % (layer[0], layer[1]))


if __name__ == "__main__":
    main()
