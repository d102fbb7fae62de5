#!/usr/bin/python3
"""One-layer NCHW ONNX models of the CPU backend's grouped convolutions
that no network benchmark times alone: 4 channels a group (ResNeXt-50
32x4d's stage 1: 56x56x128, 32 groups, 3x3) with no activation, Relu, Clip,
and stride 2, and the depthwise 5x5 stride-2 layers of EfficientNet-B0.
Each is written under a folder name LibjitNetworksBench knows (it runs any
model of that name; the folder's file "label" names the layer), with
input_0.pb and output_0.pb (a naive grouped convolution in float64, then
the activation) in test_data_set_0, so that the benchmark's max_abs_error
checks the result.
    bench/export-grouped-layers.py OUT
    bench/compare-builds.py models RESULTS 8 14 OUT BUILD...
"""
import os, sys
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

# slot: (label, channels, height, group, kernel, stride, activation)
LAYERS = {
    "resnext50_32x4d": ("g32x4_3x3_56_128_relu", 128, 56, 32, 3, 1, "relu"),
    "alexnet": ("g32x4_3x3_56_128_none", 128, 56, 32, 3, 1, None),
    "squeezenet1_0": ("g32x4_3x3_56_128_clip", 128, 56, 32, 3, 1, "clip"),
    "regnet_y_400mf": ("g32x4_3x3s2_56_128_relu", 128, 56, 32, 3, 2, "relu"),
    "efficientnet_b0": ("dw5_s2_56_144_relu", 144, 56, 144, 5, 2, "relu"),
    "densenet121": ("dw5_s2_14_672_clip", 672, 14, 672, 5, 2, "clip"),
}


def conv(x, w, b, group, s, p):
    n, c, h, _ = x.shape
    oc, cg, k, _ = w.shape
    oh = (h + 2 * p - k) // s + 1
    xp = np.pad(x.astype(np.float64), ((0, 0), (0, 0), (p, p), (p, p)))
    out = np.zeros((n, oc, oh, oh))
    per = oc // group
    for o in range(oc):
        g = o // per
        for ky in range(k):
            for kx in range(k):
                patch = xp[:, g * cg:(g + 1) * cg,
                           ky:ky + s * oh:s, kx:kx + s * oh:s]
                out[:, o] += np.tensordot(patch, w[o, :, ky, kx].astype(np.float64),
                                          axes=([1], [0]))
        out[:, o] += b[o]
    return out


def main():
    out = sys.argv[1]
    for slot, (label, c, h, g, k, s, act) in LAYERS.items():
        rng = np.random.default_rng(c * 1000 + h * 10 + s + k)
        p = k // 2
        oh = (h + 2 * p - k) // s + 1
        w = (rng.standard_normal((c, c // g, k, k)) * 0.3).astype(np.float32)
        b = (rng.standard_normal(c) * 0.1).astype(np.float32)
        inits = [numpy_helper.from_array(w, "w"), numpy_helper.from_array(b, "b")]
        last = "conv" if act else "output"
        nodes = [helper.make_node("Conv", ["input", "w", "b"], [last], group=g,
                                  kernel_shape=[k, k], strides=[s, s],
                                  pads=[p, p, p, p])]
        if act == "relu":
            nodes.append(helper.make_node("Relu", ["conv"], ["output"]))
        elif act == "clip":
            inits += [numpy_helper.from_array(np.array(0, np.float32), "lo"),
                      numpy_helper.from_array(np.array(6, np.float32), "hi")]
            nodes.append(helper.make_node("Clip", ["conv", "lo", "hi"], ["output"]))
        graph = helper.make_graph(
            nodes, label,
            [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, c, h, h])],
            [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, c, oh, oh])],
            inits)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
        model.ir_version = 7
        onnx.checker.check_model(model)
        x = rng.standard_normal((1, c, h, h)).astype(np.float32)
        y = conv(x, w, b, g, s, p)
        if act == "relu":
            y = np.maximum(y, 0)
        elif act == "clip":
            y = np.clip(y, 0, 6)
        d = os.path.join(out, slot, "test_data_set_0")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "input_0.pb"), "wb") as f:
            f.write(numpy_helper.from_array(x, "input").SerializeToString())
        with open(os.path.join(d, "output_0.pb"), "wb") as f:
            f.write(numpy_helper.from_array(y.astype(np.float32), "output").SerializeToString())
        onnx.save(model, os.path.join(out, slot, "model.onnx"))
        with open(os.path.join(out, slot, "label"), "w") as f:
            f.write(label + "\n")
        print(slot, label)


main()
