#!/usr/bin/python3
"""Writes the Caffe2 test networks of this folder and their reference outputs.

Each case is a pair of NetDefs in protobuf text form, <case>.predict.pbtxt and
<case>.init.pbtxt, and <case>.io.pbtxt, a TensorProtos whose entries named
"in:<name>" are the network inputs and "out:<name>" the outputs PyTorch (or
NumPy, for the sparse and int8 operators) computes for them. The digit
classifier of examples/digits is exported as digits_{predict,init}_net.pbtxt
in both channel orders. Run with /usr/bin/python3 (python3-torch, -onnx,
-numpy); the tests read only the files written here.
"""

import os

import numpy as np
import onnx
import torch
import torch.nn.functional as F
from onnx import numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
rng = np.random.RandomState(20261219)

# protobuf text form ---------------------------------------------------------


def esc(b):
    return "".join("\\%03o" % c for c in b)


def arg(name, v):
    s = 'arg { name: "%s"' % name
    if isinstance(v, bytes):
        s += ' s: "%s"' % esc(v)
    elif isinstance(v, str):
        s += ' s: "%s"' % v
    elif isinstance(v, bool) or isinstance(v, (int, np.integer)):
        s += " i: %d" % int(v)
    elif isinstance(v, float):
        s += " f: %r" % float(np.float32(v))
    elif isinstance(v, tuple) and v and v[0] == "floats":
        s += "".join(" floats: %r" % float(np.float32(x)) for x in v[1])
    elif isinstance(v, tuple) and v and v[0] == "strings":
        s += "".join(' strings: "%s"' % esc(x) for x in v[1])
    else:
        s += "".join(" ints: %d" % int(x) for x in v)
    return s + " }"


def op(type_, ins, outs, name="", **args):
    s = "op {\n"
    if name:
        s += '  name: "%s"\n' % name
    s += '  type: "%s"\n' % type_
    s += "".join('  input: "%s"\n' % i for i in ins)
    s += "".join('  output: "%s"\n' % o for o in outs)
    s += "".join("  %s\n" % arg(k, v) for k, v in args.items())
    return s + "}\n"


def fill(name, a):
    a = np.asarray(a)
    if a.dtype == np.float32:
        return op("GivenTensorFill", [], [name], shape=list(a.shape),
                  values=("floats", a.ravel()))
    if a.dtype == np.int64:
        return op("GivenTensorInt64Fill", [], [name], shape=list(a.shape),
                  values=list(a.ravel()))
    if a.dtype == np.int32:
        return op("GivenTensorIntFill", [], [name], shape=list(a.shape),
                  values=list(a.ravel()))
    raise ValueError(a.dtype)


def int8_fill(name, q, scale, zero_point):
    """An Int8GivenTensorFill of the unsigned bytes q."""
    q = np.asarray(q, np.uint8)
    return op("Int8GivenTensorFill", [], [name], shape=list(q.shape),
              values=q.tobytes(), Y_scale=float(scale),
              Y_zero_point=int(zero_point))


def tensor(name, a):
    a = np.asarray(a)
    kind = {np.dtype(np.float32): (1, "float_data"),
            np.dtype(np.int32): (2, "int32_data"),
            np.dtype(np.int64): (10, "int64_data")}[a.dtype]
    s = 'protos { name: "%s" data_type: %d' % (name, kind[0])
    s += "".join(" dims: %d" % d for d in a.shape)
    for x in a.ravel():
        s += " %s: %s" % (kind[1], repr(float(x)) if kind[0] == 1 else int(x))
    return s + " }\n"


def write_case(case, predict_ops, init_ops, inputs, outputs):
    """inputs and outputs: lists of (name, array)."""
    net = "".join(predict_ops)
    net += "".join('external_input: "%s"\n' % n for n, _ in inputs)
    net += "".join('external_output: "%s"\n' % n for n, _ in outputs)
    with open(os.path.join(HERE, case + ".predict.pbtxt"), "w") as f:
        f.write('name: "%s"\n' % case + net)
    with open(os.path.join(HERE, case + ".init.pbtxt"), "w") as f:
        f.write('name: "%s_init"\n' % case + "".join(init_ops))
    with open(os.path.join(HERE, case + ".io.pbtxt"), "w") as f:
        for n, a in inputs:
            f.write(tensor("in:" + n, a))
        for n, a in outputs:
            f.write(tensor("out:" + n, a))


def randn(*shape):
    return rng.randn(*shape).astype(np.float32)


def t(a):
    return torch.from_numpy(np.ascontiguousarray(a))


def nhwc(a):
    return np.ascontiguousarray(np.transpose(a, (0, 2, 3, 1)))


def nchw(a):
    return np.ascontiguousarray(np.transpose(a, (0, 3, 1, 2)))


# The digit classifier -------------------------------------------------------


def digits():
    m = onnx.load(os.path.join(ROOT, "examples/digits/digits.onnx"))
    w = {i.name: numpy_helper.to_array(i).astype(np.float32)
         for i in m.graph.initializer}
    c1w, c1b = w["net.features.0.weight"], w["net.features.0.bias"]
    c2w, c2b = w["net.features.3.weight"], w["net.features.3.bias"]
    f1w, f1b = w["net.classifier.1.weight"], w["net.classifier.1.bias"]
    f2w, f2b = w["net.classifier.3.weight"], w["net.classifier.3.bias"]
    x = rng.rand(2, 1, 8, 8).astype(np.float32)
    with torch.no_grad():
        h = F.max_pool2d(F.relu(F.conv2d(t(x), t(c1w), t(c1b), padding=1)), 2)
        h = F.max_pool2d(F.relu(F.conv2d(h, t(c2w), t(c2b), padding=1)), 2)
        h = F.relu(F.linear(h.flatten(1), t(f1w), t(f1b)))
        y = F.softmax(F.linear(h, t(f2w), t(f2b)), 1).numpy()
    for order in ("NCHW", "NHWC"):
        if order == "NCHW":
            fw1, fw2, fc = c1w, c2w, f1w
        else:
            # NHWC filters are {M, kH, kW, C}; the flattened features are
            # H, W, C ordered, so the first FC's columns follow.
            fw1, fw2 = nhwc(c1w), nhwc(c2w)
            fc = f1w.reshape(32, 16, 2, 2).transpose(0, 2, 3, 1).reshape(32, 64)
        ops = [
            op("Conv", ["data", "c1w", "c1b"], ["c1"], kernel=3, pad=1,
               order=order),
            op("Relu", ["c1"], ["c1"]),
            op("MaxPool", ["c1"], ["p1"], kernel=2, stride=2, order=order),
            op("Conv", ["p1", "c2w", "c2b"], ["c2"], kernel=3, pad=1,
               order=order),
            op("Relu", ["c2"], ["c2"]),
            op("MaxPool", ["c2"], ["p2"], kernel=2, stride=2, order=order),
            op("FC", ["p2", "f1w", "f1b"], ["f1"]),
            op("Relu", ["f1"], ["f1"]),
            op("FC", ["f1", "f2w", "f2b"], ["f2"]),
            op("Softmax", ["f2"], ["softmax"]),
        ]
        init = [fill("c1w", fw1), fill("c1b", c1b), fill("c2w", fw2),
                fill("c2b", c2b), fill("f1w", fc), fill("f1b", f1b),
                fill("f2w", f2w), fill("f2b", f2b)]
        case = "cnn_" + order.lower()
        xin = x if order == "NCHW" else nhwc(x)
        write_case(case, ops, init, [("data", xin)], [("softmax", y)])
        if order == "NCHW":
            net = "".join(ops) + 'external_input: "data"\n' \
                'external_output: "softmax"\n'
            with open(os.path.join(HERE, "digits_predict_net.pbtxt"), "w") as f:
                f.write('name: "digits"\n' + net)
            with open(os.path.join(HERE, "digits_init_net.pbtxt"), "w") as f:
                f.write('name: "digits_init"\n' + "".join(init))


# Quantized network ----------------------------------------------------------


def quantize(x, scale, zp):
    return np.clip(np.round(x / scale) + zp, 0, 255).astype(np.uint8)


def int8_cnn():
    """Int8Quantize, Int8Conv (NCHW) with Int8Relu, Int8FC, Int8Dequantize.
    The reference runs the same arithmetic in float on the dequantized
    weights; the test allows a few output steps."""
    x = rng.rand(1, 2, 5, 5).astype(np.float32)
    xs, xz = 1.0 / 255, 0
    wq = rng.randint(100, 156, (4, 2, 3, 3)).astype(np.uint8)
    ws, wz = 0.01, 128
    b = rng.randn(4).astype(np.float32) * 0.1
    ys, yz = 0.02, 128
    fq = rng.randint(100, 156, (3, 36)).astype(np.uint8)
    fs, fz = 0.01, 128
    fb = (rng.randn(3) * 0.05).astype(np.float32)
    zs, zz = 0.05, 128
    xq = (quantize(x, xs, xz).astype(np.float32) - xz) * xs
    wf = (wq.astype(np.float32) - wz) * ws
    bq = np.round(b / (xs * ws)).astype(np.int32)
    with torch.no_grad():
        h = F.relu(F.conv2d(t(xq), t(wf), t(bq.astype(np.float32) * xs * ws)))
    h = np.clip(np.round(h.numpy() / ys) + yz, 0, 255)
    hf = (h - yz) * ys
    ff = (fq.astype(np.float32) - fz) * fs
    fbq = np.round(fb / (ys * fs)).astype(np.int32)
    z = hf.reshape(1, 36) @ ff.T + fbq.astype(np.float32) * ys * fs
    z = (np.clip(np.round(z / zs) + zz, 0, 255) - zz) * zs
    ops = [
        op("Int8Quantize", ["data"], ["xq"], Y_scale=xs, Y_zero_point=xz),
        op("Int8ConvRelu", ["xq", "w", "b"], ["h"], kernel=3, Y_scale=ys,
           Y_zero_point=yz),
        op("Int8FC", ["h", "fw", "fb"], ["z"], Y_scale=zs, Y_zero_point=zz),
        op("Int8Dequantize", ["z"], ["out"]),
    ]
    init = [int8_fill("w", wq, ws, wz),
            op("Int8GivenIntTensorFill", [], ["b"], shape=[4],
               values=list(bq), Y_scale=xs * ws, Y_zero_point=0),
            int8_fill("fw", fq, fs, fz),
            op("Int8GivenIntTensorFill", [], ["fb"], shape=[3],
               values=list(fbq), Y_scale=ys * fs, Y_zero_point=0)]
    write_case("int8_cnn", ops, init, [("data", x)],
               [("out", z.astype(np.float32))])



# Operator families ----------------------------------------------------------


def conv_cases():
    # NCHW, groups, bias, strides and pads.
    x = randn(1, 4, 6, 6)
    w = randn(6, 2, 3, 3)
    b = randn(6)
    with torch.no_grad():
        y = F.conv2d(t(x), t(w), t(b), stride=2, padding=1, groups=2).numpy()
    write_case("conv_nchw_group",
               [op("Conv", ["x", "w", "b"], ["y"], kernel=3, stride=2, pad=1,
                   group=2)],
               [fill("w", w), fill("b", b)], [("x", x)], [("y", y)])
    # NHWC: the filter is stored {M, kH, kW, C/G}; the bias is an input.
    x = randn(1, 5, 5, 4)
    w = randn(3, 2, 2, 4)
    b = randn(3)
    with torch.no_grad():
        y = F.conv2d(t(nchw(x)), t(nchw(w)), t(b), dilation=2).numpy()
    write_case("conv_nhwc_bias_input",
               [op("Conv", ["x", "w", "b"], ["y"], kernel=2, dilation=2,
                   order="NHWC")],
               [fill("w", w)], [("x", x), ("b", b)], [("y", nhwc(y))])
    # ConvRelu with separate pads.
    x = randn(1, 2, 4, 5)
    w = randn(3, 2, 2, 3)
    with torch.no_grad():
        y = F.relu(F.conv2d(F.pad(t(x), (2, 0, 1, 0)), t(w))).numpy()
    write_case("conv_relu_pads",
               [op("ConvRelu", ["x", "w"], ["y"], kernel_h=2, kernel_w=3,
                   pad_t=1, pad_l=2, pad_b=0, pad_r=0)],
               [fill("w", w)], [("x", x)], [("y", y)])
    # Transposed convolutions: NCHW with groups, NHWC.
    x = randn(1, 4, 3, 3)
    w = randn(4, 3, 3, 3)  # {C, M/G, kH, kW}
    b = randn(6)
    with torch.no_grad():
        y = F.conv_transpose2d(t(x), t(w), t(b), stride=2, padding=1,
                               groups=2).numpy()
    write_case("convtranspose_nchw_group",
               [op("ConvTranspose", ["x", "w", "b"], ["y"], kernel=3,
                   stride=2, pad=1, group=2)],
               [fill("w", w), fill("b", b)], [("x", x)], [("y", y)])
    x = randn(1, 3, 3, 2)
    w = randn(2, 3, 3, 5)  # {C, kH, kW, M}
    with torch.no_grad():
        y = F.conv_transpose2d(t(nchw(x)), t(np.transpose(w, (0, 3, 1, 2))),
                               stride=2).numpy()
    write_case("convtranspose_nhwc",
               [op("ConvTranspose", ["x", "w"], ["y"], kernel=3, stride=2,
                   order="NHWC")],
               [fill("w", w)], [("x", x)], [("y", nhwc(y))])


def pool_cases():
    x = randn(1, 3, 6, 6)
    with torch.no_grad():
        avg = F.avg_pool2d(t(x), 3, 2, 1, count_include_pad=False).numpy()
        avg_in = F.avg_pool2d(t(x), 3, 2, 1, count_include_pad=True).numpy()
        mx = F.max_pool2d(t(x), 2, 2).numpy()
        glob = x.mean(axis=(2, 3), keepdims=True)
    # Without count_include_pad the padded positions count.
    write_case("pool_nchw",
               [op("AveragePool", ["x"], ["avg"], kernel=3, stride=2, pad=1,
                   count_include_pad=0),
                op("AveragePool", ["x"], ["avg_in"], kernel=3, stride=2, pad=1,
                   count_include_pad=1),
                op("AveragePool", ["x"], ["avg_default"], kernel=3, stride=2,
                   pad=1),
                op("MaxPool", ["x"], ["max"], kernel=2, stride=2)],
               [], [("x", x)],
               [("avg", avg), ("avg_in", avg_in), ("avg_default", avg_in),
                ("max", mx)])
    xh = randn(1, 5, 4, 3)
    write_case("pool_global_nhwc",
               [op("AveragePool", ["x"], ["y"], global_pooling=1,
                   order="NHWC")],
               [], [("x", xh)], [("y", xh.mean(axis=(1, 2), keepdims=True))])
    del glob


def dense_cases():
    x = randn(2, 3, 4)
    w = randn(5, 4)
    b = randn(5)
    write_case("fc_axis2", [op("FC", ["x", "w", "b"], ["y"], axis=2)],
               [fill("w", w), fill("b", b)], [("x", x)],
               [("y", (x @ w.T + b).astype(np.float32))])
    x = randn(2, 12)
    w = randn(12, 5)
    write_case("fc_transposed", [op("FCTransposed", ["x", "w", "b"], ["y"])],
               [fill("w", w), fill("b", b)], [("x", x)],
               [("y", (x @ w + b).astype(np.float32))])
    x = randn(2, 3, 4)
    with torch.no_grad():
        sm = F.softmax(t(x).reshape(6, 4), 1).reshape(2, 3, 4).numpy()
        ln = F.layer_norm(t(x), (4,), eps=1e-3).numpy()
    write_case("softmax_layernorm",
               [op("Softmax", ["x"], ["sm"], axis=-1),
                op("LayerNorm", ["x"], ["ln"], axis=2)],
               [], [("x", x)], [("sm", sm), ("ln", ln)])


def channel_cases():
    x = randn(1, 2, 3, 4)  # NHWC, 4 channels
    s = randn(4)
    with torch.no_grad():
        y = F.prelu(t(nchw(x)), t(s)).numpy()
    write_case("prelu_nhwc", [op("PRelu", ["x", "s"], ["y"], order="NHWC")],
               [fill("s", s)], [("x", x)], [("y", nhwc(y))])
    x = randn(1, 6, 2, 2)
    sc, bi, mean = randn(6), randn(6), randn(6)
    var = (rng.rand(6) + 0.5).astype(np.float32)
    with torch.no_grad():
        bn = F.batch_norm(t(x), t(mean), t(var), t(sc), t(bi), False, 0.0,
                          1e-5).numpy()
    xs = randn(1, 2, 2, 6)  # NHWC, 6 channels in 3 groups
    shuffled = xs.reshape(1, 2, 2, 3, 2).transpose(0, 1, 2, 4, 3).reshape(
        1, 2, 2, 6)
    write_case("bn_shuffle",
               [op("SpatialBN", ["x", "sc", "bi", "mean", "var"], ["bn"],
                   is_test=1),
                op("ChannelShuffle", ["xs"], ["shuffled"], group=3,
                   order="NHWC")],
               [fill("sc", sc), fill("bi", bi), fill("mean", mean),
                fill("var", var)],
               [("x", x), ("xs", xs)], [("bn", bn), ("shuffled", shuffled)])
    a, b2 = randn(2, 3), randn(2, 3)
    write_case("concat_add_axis",
               [op("Concat", ["a", "b"], ["stacked"], axis=1, add_axis=1),
                op("Concat", ["a", "b"], ["joined"], axis=0)],
               [], [("a", a), ("b", b2)],
               [("stacked", np.stack([a, b2], 1)),
                ("joined", np.concatenate([a, b2], 0))])


def elementwise_cases():
    x = randn(4, 3)
    w, b = randn(3), randn(3)
    write_case("elementwise",
               [op("AveragedLoss", ["x"], ["loss"]),
                op("ElementwiseLinear", ["x", "w", "b"], ["lin"]),
                op("Clip", ["x"], ["clip"], max=0.5),
                op("Scale", ["x"], ["scaled"], scale=3.0),
                op("Swish", ["x"], ["swish"])],
               [fill("w", w), fill("b", b)], [("x", x)],
               [("loss", np.array(x.mean(), np.float32)),
                ("lin", (x * w + b).astype(np.float32)),
                ("clip", np.minimum(x, 0.5).astype(np.float32)),
                ("scaled", (x * 3).astype(np.float32)),
                ("swish", (x / (1 + np.exp(-x))).astype(np.float32))])


def reduction_cases():
    x = randn(2, 3, 4)
    write_case("reductions",
               [op("ArgMin", ["x"], ["argmin"]),
                op("ArgMin", ["x"], ["argmin0"], axis=-3, keepdims=0),
                op("ReduceBackSum", ["x"], ["backsum"]),
                op("ReduceBackMean", ["x"], ["backmean"]),
                op("LpNorm", ["x"], ["l1"], p=1)],
               [], [("x", x)],
               [("argmin", np.argmin(x, -1)[..., None].astype(np.int64)),
                ("argmin0", np.argmin(x, 0).astype(np.int64)),
                ("backsum", x.sum(-1)), ("backmean", x.mean(-1)),
                ("l1", np.array([np.abs(x).sum()], np.float32))])
    x = randn(2, 4)
    write_case("unary",
               [op("Sign", ["x"], ["sign"]),
                op("Log1p", ["e"], ["log1p"]),
                op("Softplus", ["x"], ["softplus"])],
               [], [("x", x), ("e", np.abs(x))],
               [("sign", np.sign(x).astype(np.float32)),
                ("log1p", np.log1p(np.abs(x)).astype(np.float32)),
                ("softplus", np.log1p(np.exp(x)).astype(np.float32))])


def sparse_cases():
    # BatchSparseToDense assigns each value over the default; rows beyond
    # 2048 keep their exact numbers.
    B = 2100
    lengths = np.zeros(B, np.int32)
    rows = [0, 2, 2049, 2099]
    lengths[rows] = 1
    values = randn(len(rows))
    dense = np.full((B, 1), 0.5, np.float32)
    dense[rows, 0] = values
    # FillExamplesWithIndicator places data rows where the indicator is set.
    data = randn(2, 3)
    ind = np.array([0, 1, 0, 1], np.int64)
    filled = np.zeros((4, 3), np.float32)
    filled[[1, 3]] = data
    write_case("scatters",
               [op("BatchSparseToDense", ["lengths", "indices", "values"],
                   ["dense"], default_value=0.5),
                op("FillExamplesWithIndicator", ["data", "ind"], ["filled"])],
               [], [("lengths", lengths),
                    ("indices", np.zeros(len(rows), np.int64)),
                    ("values", values), ("data", data), ("ind", ind)],
               [("dense", dense), ("filled", filled)])
    # Row-wise quantized sums: an 8-bit table with its scale and bias, and
    # the same rows fused with their parameters.
    table = rng.randint(0, 256, (5, 3)).astype(np.uint8)
    scale = (rng.rand(5) * 0.1 + 0.01).astype(np.float32)
    bias = randn(5)
    idx = np.array([0, 2, 4, 1], np.int64)
    lens = np.array([1, 3], np.int32)
    wts = randn(4)
    deq = table.astype(np.float32) * scale[:, None] + bias[:, None]
    seg = [[0], [1, 2, 3]]
    slw = np.stack([sum(deq[idx[i]] * wts[i] for i in s) for s in seg])
    sls = np.stack([sum(deq[idx[i]] for i in s) for s in seg])
    fused = np.concatenate(
        [table, scale.view(np.uint8).reshape(5, 4),
         bias.view(np.uint8).reshape(5, 4)], 1)
    sb = np.stack([scale, bias], 1).astype(np.float32)
    write_case("rowwise_sls",
               [op("SparseLengthsWeightedSum8BitsRowwise",
                   ["table", "wts", "idx", "lens", "sb"], ["weighted"]),
                op("SparseLengthsSumFused8BitRowwise",
                   ["fused", "idx", "lens"], ["fusedsum"])],
               [op("GivenTensorByteStringToUInt8Fill", [], ["table"],
                   shape=[5, 3], values=("strings", [table.tobytes()])),
                op("GivenTensorByteStringToUInt8Fill", [], ["fused"],
                   shape=[5, 11], values=("strings", [fused.tobytes()])),
                fill("sb", sb)],
               [("wts", wts), ("idx", idx), ("lens", lens)],
               [("weighted", slw.astype(np.float32)),
                ("fusedsum", sls.astype(np.float32))])


def shape_cases():
    x = randn(4, 5)
    sq = randn(1, 5, 1)
    data = randn(4, 2)
    slices = randn(2, 2)
    sidx = np.array([3, 1], np.int64)
    scattered = data.copy()
    scattered[sidx] = slices
    a, b2 = randn(2, 3), randn(4, 3)
    img = randn(1, 2, 3, 3)
    write_case("shape",
               [op("Squeeze", ["sq"], ["squeezed"], dims=[2, 0, 2]),
                op("Tile", ["x"], ["tiled"], tiles=3, axis=1),
                op("Slice", ["x"], ["sliced"], starts=[0, 1], ends=[-1, 3]),
                op("Transpose", ["x"], ["transposed"]),
                op("NCHW2NHWC", ["img"], ["img_nhwc"]),
                op("Copy", ["x"], ["copied"]),
                op("StopGradient", ["x"], ["stopped"]),
                op("Cast", ["x"], ["cast"], to=1),
                op("ScatterAssign", ["data", "sidx", "slices"], ["assigned"]),
                op("MatMul", ["a", "b"], ["product"], trans_b=1),
                op("ResizeNearest", ["img"], ["resized"], height_scale=2.0,
                   width_scale=2.0)],
               [], [("x", x), ("sq", sq), ("data", data), ("sidx", sidx),
                    ("slices", slices), ("a", a), ("b", b2), ("img", img)],
               [("squeezed", sq.reshape(5)), ("tiled", np.tile(x, (1, 3))),
                ("sliced", x[:, 1:3]), ("transposed", x.T),
                ("img_nhwc", nhwc(img)), ("copied", x), ("stopped", x),
                ("cast", x), ("assigned", scattered),
                ("product", (a @ b2.T).astype(np.float32)),
                ("resized", img.repeat(2, 2).repeat(2, 3))])


def misc_cases():
    x = randn(3, 4)
    p = (rng.rand(3, 4) * 0.98 + 0.01).astype(np.float32)
    tg = rng.rand(3, 4).astype(np.float32)
    ints = rng.randint(-20, 20, (6,)).astype(np.int64)
    m1, m2, m3 = randn(2, 3), randn(2, 3), randn(2, 3)
    top = randn(2, 6)
    order = np.argsort(-top, 1)[:, :2]
    gamma, beta = randn(4), randn(4)
    rms = 1 / np.sqrt((x * x).mean(1) + 1e-5)
    with torch.no_grad():
        gelu = F.gelu(t(x)).numpy()
    sce = (np.maximum(x, 0) - x * tg + np.log1p(np.exp(-np.abs(x)))).mean(-1)
    write_case("misc",
               [op("Gelu", ["x"], ["gelu"]),
                op("Logit", ["p"], ["logit"], eps=0.05),
                op("EQ", ["ints", "ints2"], ["eq"]),
                op("Mod", ["ints"], ["mod"], divisor=7),
                op("SigmoidCrossEntropyWithLogits", ["x", "tg"], ["sce"]),
                op("Mean", ["m1", "m2", "m3"], ["mean"]),
                op("TopK", ["top"], ["topv", "topi"], k=2),
                op("RMSNorm", ["x", "gamma", "beta"], ["rmsnorm", "rrms"],
                   eps=1e-5),
                op("Negative", ["x"], ["neg"])],
               [fill("gamma", gamma), fill("beta", beta)],
               [("x", x), ("p", p), ("tg", tg), ("ints", ints),
                ("ints2", np.where(ints > 0, ints, 0).astype(np.int64)),
                ("m1", m1), ("m2", m2), ("m3", m3), ("top", top)],
               [("gelu", gelu),
                ("logit", np.log(np.clip(p, 0.05, 0.95) /
                                 (1 - np.clip(p, 0.05, 0.95)))
                 .astype(np.float32)),
                ("eq", (ints == np.where(ints > 0, ints, 0)).astype(np.int64)),
                ("mod", np.fmod(ints, 7).astype(np.int64)),
                ("sce", sce.astype(np.float32)),
                ("mean", ((m1 + m2 + m3) / 3).astype(np.float32)),
                ("topv", np.take_along_axis(top, order, 1)),
                ("topi", order.astype(np.int32)),
                ("rmsnorm", (x * rms[:, None] * gamma + beta)
                 .astype(np.float32)),
                ("rrms", rms.astype(np.float32)),
                ("neg", -x)])
    lengths = np.array([2, 2, 2], np.int32)
    labels = np.array([0, 1, 1, 0, 0, 1], np.int64)
    vals = randn(6)
    write_case("sparse_labels",
               [op("SparseLabelSplit", ["lengths", "labels", "vals"],
                   ["v0", "v1", "e0", "e1"], num_labels=2),
                op("LengthsRangeFill", ["rl"], ["ranges"], maxOutputSize=5)],
               [], [("lengths", lengths), ("labels", labels), ("vals", vals),
                    ("rl", np.array([2, 3], np.int32))],
               [("v0", vals[[0, 3, 4]]), ("v1", vals[[1, 2, 5]]),
                ("e0", np.array([0, 1, 2], np.int32)),
                ("e1", np.array([0, 1, 2], np.int32)),
                ("ranges", np.array([0, 1, 0, 1, 2], np.int32))])


def lrn_cases():
    """LRN across the channels of either order."""
    x = randn(1, 5, 3, 3)
    with torch.no_grad():
        y = F.local_response_norm(t(x), 3, alpha=0.5, beta=0.75, k=2.0).numpy()
    lrn = dict(size=3, alpha=0.5, beta=0.75, bias=2.0)
    write_case("lrn_orders",
               [op("LRN", ["x"], ["y"], **lrn),
                op("LRN", ["xh"], ["yh"], order="NHWC", **lrn)],
               [], [("x", x), ("xh", nhwc(x))],
               [("y", y), ("yh", nhwc(y))])


def main():
    digits()
    int8_cnn()
    conv_cases()
    pool_cases()
    dense_cases()
    channel_cases()
    elementwise_cases()
    reduction_cases()
    sparse_cases()
    shape_cases()
    misc_cases()
    lrn_cases()


if __name__ == "__main__":
    main()
