#!/usr/bin/python3
"""Writes MobileNetV2's depthwise 3x3 layers as ONNX models of one Conv
(NCHW, group = channels, pad 1), alone and followed by a Clip to [0, 6], for
bench/libjit-depthwise-vs-ort.sh: OUT/<name>/model.onnx with a random input
in test_data_set_0/input_0.pb. Names are dw_<C>_<H>_s<S> and
dw_<C>_<H>_s<S>_clip. Needs Debian's python3-onnx and python3-numpy.

    /usr/bin/python3 bench/export-depthwise-layers.py OUT
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

# (channels, input height and width, stride)
LAYERS = [(32, 112, 1), (96, 112, 2), (144, 56, 1), (144, 56, 2),
          (192, 28, 1), (192, 28, 2), (384, 14, 1), (576, 14, 1),
          (576, 14, 2), (960, 7, 1)]


def layer(c, h, s, clip):
    rng = np.random.default_rng(c * 1000 + h * 10 + s)
    oh = (h + 2 - 3) // s + 1
    w = (rng.standard_normal((c, 1, 3, 3)) * 0.3).astype(np.float32)
    b = (rng.standard_normal(c) * 0.1).astype(np.float32)
    inits = [numpy_helper.from_array(w, "w"), numpy_helper.from_array(b, "b")]
    conv_out = "conv" if clip else "output"
    nodes = [helper.make_node("Conv", ["input", "w", "b"], [conv_out],
                              group=c, kernel_shape=[3, 3], strides=[s, s],
                              pads=[1, 1, 1, 1])]
    if clip:
        inits += [numpy_helper.from_array(np.array(0, np.float32), "lo"),
                  numpy_helper.from_array(np.array(6, np.float32), "hi")]
        nodes.append(helper.make_node("Clip", ["conv", "lo", "hi"],
                                      ["output"]))
    graph = helper.make_graph(
        nodes, "depthwise",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT,
                                       [1, c, h, h])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT,
                                       [1, c, oh, oh])],
        inits)
    model = helper.make_model(graph,
                              opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    x = rng.standard_normal((1, c, h, h)).astype(np.float32)
    return model, x


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: export-depthwise-layers.py OUT")
    out = sys.argv[1]
    for c, h, s in LAYERS:
        for clip in (False, True):
            name = "dw_%d_%d_s%d%s" % (c, h, s, "_clip" if clip else "")
            folder = os.path.join(out, name)
            if os.path.exists(os.path.join(folder, "model.onnx")):
                continue
            model, x = layer(c, h, s, clip)
            os.makedirs(os.path.join(folder, "test_data_set_0"), exist_ok=True)
            with open(os.path.join(folder, "test_data_set_0", "input_0.pb"),
                      "wb") as f:
                f.write(numpy_helper.from_array(x, "input").SerializeToString())
            onnx.save(model, os.path.join(folder, "model.onnx"))
            print(name)


if __name__ == "__main__":
    main()
