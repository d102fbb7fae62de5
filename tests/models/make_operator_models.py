#!/usr/bin/python3
"""Makes one small ONNX model per operator the importer loads, with inputs
and the outputs NumPy (or PyTorch, for the convolutions and pooling)
computes for them, and three real networks exported by PyTorch.

Run with Debian's Python, NumPy, ONNX and PyTorch:
    /usr/bin/python3 tests/models/make_operator_models.py
It rewrites, in tests/models/operators/:
    NAME.onnx          the model
    NAME.inputs.pb     a GraphProto whose initializers are the inputs, named
                       as the model's graph inputs
    NAME.outputs.pb    the same for the expected outputs
    manifest.json      per model: the file, the operator types it holds,
                       the inputs and outputs with their shapes and element
                       types, the tolerance of the comparison, and whether
                       loading it folds shape arithmetic
Every reference is computed here from the operator's definition, never by
the system under test; the cases of onnx_runtime_cases take ONNX Runtime's
outputs (through ort_outputs.js beside this script, with onnxruntime-node
1.31 installed as ../shared/bench/ort-bench installs it) and, where a NumPy
reference is written here too, check that the two agree. CI does not run
this script; its files are committed.
"""

import json
import math
import os
import subprocess
import tempfile

import numpy as np
import onnx
import torch
import torch.nn as nn
import torch.nn.functional as TF
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "operators")
RNG = np.random.default_rng(7)

F32 = np.float32


def rand(*shape, lo=-1.0, hi=1.0):
    return RNG.uniform(lo, hi, size=shape).astype(F32)


def distinct(*shape):
    """Floats without ties, so that orders (top-k, arg-max) are defined."""
    n = int(np.prod(shape))
    return (RNG.permutation(n).astype(F32) / n - 0.5).reshape(shape)


ELEM = {np.dtype(np.float32): TensorProto.FLOAT,
        np.dtype(np.float16): TensorProto.FLOAT16,
        np.dtype(np.int64): TensorProto.INT64,
        np.dtype(np.int32): TensorProto.INT32,
        np.dtype(np.int16): TensorProto.INT16,
        np.dtype(np.uint8): TensorProto.UINT8,
        np.dtype(np.int8): TensorProto.INT8,
        np.dtype(np.bool_): TensorProto.BOOL}


class Case:
    def __init__(self, name, opset=13):
        self.name = name
        self.opset = opset
        self.nodes = []
        self.inits = []
        self.inputs = {}
        self.outputs = {}
        self.input_docs = {}
        self.rtol = 1e-5
        self.atol = 1e-6
        # Stored integers of quantized results may differ by this much.
        self.int_tolerance = 0
        self.note = ""
        # (name, element type, NumPy check) of the outputs ONNX Runtime
        # gives.
        self.ort_outputs = []
        # ONNX Runtime's graph optimization level, when not its default.
        self.ort_level = None
        # How far two backends' float results may lie apart, where the
        # outputs dequantize quantized operators' (whose requantizations
        # round differently); None for the usual bound.
        self.backends_atol = None

    def const(self, name, array, doc=""):
        t = numpy_helper.from_array(np.asarray(array), name)
        if doc:
            t.doc_string = doc
        self.inits.append(t)
        return name

    def input(self, name, array, doc=""):
        self.inputs[name] = np.asarray(array)
        if doc:
            self.input_docs[name] = doc
        return name

    def node(self, op, inputs, outputs, **attrs):
        self.nodes.append(helper.make_node(op, inputs, outputs, **attrs))

    def output(self, name, array):
        self.outputs[name] = np.asarray(array)

    def ort_output(self, name, elem=TensorProto.FLOAT, check=None):
        """An output whose expected value ONNX Runtime gives; \p check, when
        given, is a NumPy reference it must agree with."""
        self.ort_outputs.append((name, elem, check))

    def run_onnx_runtime(self):
        outs = [helper.make_tensor_value_info(n, elem, None)
                for n, elem, _ in self.ort_outputs]
        ins = [helper.make_tensor_value_info(n, ELEM[a.dtype], a.shape)
               for n, a in self.inputs.items()]
        g = helper.make_graph(self.nodes, self.name, ins, outs, self.inits)
        m = helper.make_model(
            g, opset_imports=[helper.make_opsetid("", self.opset)])
        m.ir_version = 7
        results = onnx_runtime(m, self.inputs, self.ort_level)
        for n, _, check in self.ort_outputs:
            if check is not None:
                np.testing.assert_allclose(results[n], check, rtol=1e-4,
                                           atol=1e-5, err_msg=self.name)
            self.output(n, results[n])
        self.note = "expected values from ONNX Runtime 1.31"
        if self.ort_level:
            self.note += ", graph optimizations " + self.ort_level

    def write(self, manifest):
        if self.ort_outputs:
            self.run_onnx_runtime()
        ins = []
        for n, a in self.inputs.items():
            vi = helper.make_tensor_value_info(n, ELEM[a.dtype], a.shape)
            if n in self.input_docs:
                vi.doc_string = self.input_docs[n]
            ins.append(vi)
        outs = [helper.make_tensor_value_info(n, ELEM[a.dtype], a.shape)
                for n, a in self.outputs.items()]
        g = helper.make_graph(self.nodes, self.name, ins, outs, self.inits)
        m = helper.make_model(
            g, opset_imports=[helper.make_opsetid("", self.opset)],
            producer_name="make_operator_models")
        m.ir_version = 7
        save(self.name, m, self.inputs, self.outputs, manifest, self.rtol,
             self.atol, self.int_tolerance, self.note)
        if self.backends_atol is not None:
            manifest[-1]["backends_atol"] = self.backends_atol


def onnx_runtime(model, inputs, level=None):
    """The outputs ONNX Runtime computes for \p model over \p inputs, by
    name; \p level, when given, is its graph optimization level."""
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "model.onnx")
        onnx.save(model, path)
        for n, a in inputs.items():
            np.save(os.path.join(d, "in.%s.npy" % n), a)
        subprocess.run(["node", os.path.join(HERE, "ort_outputs.js"), path, d]
                       + ([level] if level else []), check=True)
        error = os.path.join(d, "error.txt")
        if os.path.exists(error):
            with open(error) as f:
                raise RuntimeError(model.graph.name + ": " + f.read())
        return {o.name: np.load(os.path.join(d, "out.%s.npy" % o.name))
                for o in model.graph.output}


def tensors_graph(name, arrays):
    return helper.make_graph(
        [], name, [], [],
        [numpy_helper.from_array(np.asarray(a), n) for n, a in arrays.items()])


def save(name, model, inputs, outputs, manifest, rtol, atol, int_tol, note,
         folding=False):
    onnx.save(model, os.path.join(OUT, name + ".onnx"))
    for suffix, arrays in (("inputs", inputs), ("outputs", outputs)):
        with open(os.path.join(OUT, "%s.%s.pb" % (name, suffix)), "wb") as f:
            f.write(tensors_graph(name, arrays).SerializeToString())
    manifest.append({
        "name": name,
        "model": name + ".onnx",
        "operators": sorted({n.op_type for n in model.graph.node}),
        "inputs": [{"name": n, "dims": list(a.shape), "dtype": str(a.dtype)}
                   for n, a in inputs.items()],
        "outputs": [{"name": n, "dims": list(a.shape), "dtype": str(a.dtype)}
                    for n, a in outputs.items()],
        "rtol": rtol,
        "atol": atol,
        "int_tolerance": int_tol,
        "note": note,
        # Whether loading needs loader-side folding of shape arithmetic.
        "folding": folding,
    })


#===------------------------------------------------------------------===#
# References
#===------------------------------------------------------------------===#

def quantize(x, scale, zero_point, lo, hi):
    # Round half to even, as ONNX QuantizeLinear does.
    return np.clip(np.rint(x.astype(np.float64) / scale) + zero_point, lo,
                   hi)


def tie_free_quantize(x, scale, zero_point, lo, hi, margin=1e-3):
    """quantize(), and whether every quotient lies further than \p margin
    of a step from a tie, where float roundings could tip it."""
    t = x.astype(np.float64) / np.float64(scale)
    clear = np.all(np.abs(np.abs(t - np.floor(t)) - 0.5) > margin)
    return quantize(x, scale, zero_point, lo, hi), bool(clear)


def conv2d_int(x, w, bias, pad):
    """The exact integer convolution (stride 1, no groups) of NCHW \p x and
    OIHW \p w, plus \p bias per output channel."""
    n, ci, h, wd = x.shape
    co, _, kh, kw = w.shape
    xp = np.pad(x.astype(np.int64), ((0, 0), (0, 0), (pad, pad), (pad, pad)))
    oh, ow = h + 2 * pad - kh + 1, wd + 2 * pad - kw + 1
    out = np.zeros((n, co, oh, ow), np.int64)
    for o in range(co):
        for i in range(oh):
            for j in range(ow):
                out[:, o, i, j] = np.sum(
                    xp[:, :, i:i + kh, j:j + kw] * w[o].astype(np.int64),
                    axis=(1, 2, 3)) + int(bias[o])
    return out


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def onnx_rnn(kind, X, W, R, B, H0, C0=None, directions=("forward",),
             lbr=False, lens=None, P=None):
    """The ONNX recurrences in float64: returns Y [T, D, N, H], Y_h and,
    for LSTM, Y_c. With \p lens, entry n runs its first lens[n] steps (a
    reverse pass starts at its last one); Y is 0 past them, and an entry of
    no step has the states 0, as ONNX Runtime gives them. \p P holds the
    LSTM's peepholes."""
    T, N, _ = X.shape
    D = len(directions)
    H = R.shape[-1]
    lens = np.full(N, T) if lens is None else np.asarray(lens)
    Y = np.zeros((T, D, N, H))
    Yh = np.zeros((D, N, H))
    Yc = np.zeros((D, N, H))
    for d, direction in enumerate(directions):
        w, r = W[d].astype(np.float64), R[d].astype(np.float64)
        k = w.shape[0] // H
        wb = B[d, :k * H] if B is not None else np.zeros(k * H)
        rb = B[d, k * H:] if B is not None else np.zeros(k * H)
        p = P[d].astype(np.float64) if P is not None else np.zeros(3 * H)
        h = H0[d].astype(np.float64) if H0 is not None else np.zeros((N, H))
        c = C0[d].astype(np.float64) if C0 is not None else np.zeros((N, H))
        steps = range(T) if direction == "forward" else range(T - 1, -1, -1)
        for t in steps:
            x = X[t].astype(np.float64)
            g = x @ w.T + wb
            h_prev, c_prev = h, c
            if kind == "RNN":
                h = np.tanh(g + h @ r.T + rb)
            elif kind == "GRU":
                hr = h @ r.T
                z = sigmoid(g[:, :H] + hr[:, :H] + rb[:H])
                rr = sigmoid(g[:, H:2 * H] + hr[:, H:2 * H] + rb[H:2 * H])
                if lbr:
                    n = np.tanh(g[:, 2 * H:] + rr * (hr[:, 2 * H:] +
                                                     rb[2 * H:]))
                else:
                    n = np.tanh(g[:, 2 * H:] + (rr * h) @ r[2 * H:].T +
                                rb[2 * H:])
                h = (1 - z) * n + z * h
            else:
                a = g + h @ r.T + rb
                i = sigmoid(a[:, :H] + p[:H] * c)
                f = sigmoid(a[:, 2 * H:3 * H] + p[2 * H:] * c)
                cc = np.tanh(a[:, 3 * H:])
                c = f * c + i * cc
                o = sigmoid(a[:, H:2 * H] + p[H:2 * H] * c)
                h = o * np.tanh(c)
            live = (t < lens)[:, None]
            h = np.where(live, h, h_prev)
            c = np.where(live, c, c_prev)
            Y[t, d] = np.where(live, h, 0)
        Yh[d] = np.where((lens > 0)[:, None], h, 0)
        Yc[d] = np.where((lens > 0)[:, None], c, 0)
    return Y.astype(F32), Yh.astype(F32), Yc.astype(F32)


def nms(boxes, scores, max_out, iou, score_threshold, center=False):
    """Selected (batch, class, box) rows of the ONNX form, padded as the
    interpreter pads them: each batch has classes x max_out rows, the kept
    boxes first, then copies of the lowest-scoring kept box (or of box 0 of
    class 0 when that scores lower)."""
    B, C, N = scores.shape
    rows, counts = [], []

    def spans(b):
        c0, c1, c2, c3 = b
        if center:
            return (c0 - c2 / 2, c0 + c2 / 2), (c1 - c3 / 2, c1 + c3 / 2)
        return (min(c0, c2), max(c0, c2)), (min(c1, c3), max(c1, c3))

    def suppresses(a, b):
        (a0, a1), (b0, b1) = spans(a), spans(b)
        o0 = max(min(a0[1], b0[1]) - max(a0[0], b0[0]), 0)
        o1 = max(min(a1[1], b1[1]) - max(a1[0], b1[0]), 0)
        inter = o0 * o1
        if inter == 0:
            return False
        area = lambda s: (s[0][1] - s[0][0]) * (s[1][1] - s[1][0])
        return inter > iou * (area((a0, a1)) + area((b0, b1)) - inter)

    for b in range(B):
        kept_rows = []
        lowest = scores[b, 0, 0]
        pad = (0, 0)
        for c in range(C):
            order = sorted(range(N), key=lambda i: -scores[b, c, i])
            kept = []
            for i in order:
                if not scores[b, c, i] > score_threshold:
                    continue
                if any(suppresses(boxes[b, k], boxes[b, i]) for k in kept):
                    continue
                kept.append(i)
                kept_rows.append((b, c, i))
                if len(kept) == max_out:
                    break
            if kept and lowest > scores[b, c, kept[-1]]:
                lowest = scores[b, c, kept[-1]]
                pad = (c, kept[-1])
        count = len(kept_rows)
        while len(kept_rows) < C * max_out:
            kept_rows.append((b, pad[0], pad[1]))
        rows += kept_rows
        counts += [count] * max_out
    return np.array(rows, np.int64), np.array(counts, np.int64)


def roi_align(X, rois, batch, out_h, out_w, ratio, scale, mode="avg",
              half_pixel=False):
    """ONNX RoiAlign, NCHW: "output_half_pixel" boxes, or with half_pixel
    the boxes shifted by half a pixel and not widened to one pixel."""
    n_rois = rois.shape[0]
    C, H, W = X.shape[1:]
    out = np.zeros((n_rois, C, out_h, out_w))
    for r in range(n_rois):
        x1, y1, x2, y2 = (rois[r] * scale).astype(np.float64)
        if half_pixel:
            x1, y1, x2, y2 = x1 - 0.5, y1 - 0.5, x2 - 0.5, y2 - 0.5
            rw, rh = x2 - x1, y2 - y1
        else:
            rw, rh = max(x2 - x1, 1.0), max(y2 - y1, 1.0)
        bh, bw = rh / out_h, rw / out_w
        gh = ratio if ratio > 0 else int(math.ceil(rh / out_h))
        gw = ratio if ratio > 0 else int(math.ceil(rw / out_w))
        img = X[batch[r]].astype(np.float64)
        for ph in range(out_h):
            for pw in range(out_w):
                vals = []
                for iy in range(gh):
                    y = y1 + ph * bh + (iy + 0.5) * bh / gh
                    for ix in range(gw):
                        x = x1 + pw * bw + (ix + 0.5) * bw / gw
                        if y < -1.0 or y > H or x < -1.0 or x > W:
                            vals.append(np.zeros(C))
                            continue
                        y, x = max(y, 0.0), max(x, 0.0)
                        y0, x0 = int(y), int(x)
                        if y0 >= H - 1:
                            y0 = y1i = H - 1
                            y = float(y0)
                        else:
                            y1i = y0 + 1
                        if x0 >= W - 1:
                            x0 = x1i = W - 1
                            x = float(x0)
                        else:
                            x1i = x0 + 1
                        ly, lx = y - y0, x - x0
                        hy, hx = 1 - ly, 1 - lx
                        v = (hy * hx * img[:, y0, x0] +
                             hy * lx * img[:, y0, x1i] +
                             ly * hx * img[:, y1i, x0] +
                             ly * lx * img[:, y1i, x1i])
                        vals.append(v)
                vals = np.array(vals)
                out[r, :, ph, pw] = (vals.mean(0) if mode == "avg"
                                     else vals.max(0))
    return out.astype(F32)


def spectrogram(signal, window, stride, squared):
    samples = signal.reshape(-1).astype(np.float64)
    L = 1 << int(math.ceil(math.log2(window)))
    hann = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(window) / window)
    count = (samples.size - window) // stride + 1
    rows = []
    for w in range(count):
        frame = samples[w * stride:w * stride + window] * hann
        spec = np.fft.rfft(frame, n=L)
        power = np.abs(spec) ** 2
        rows.append(power if squared else np.sqrt(power))
    return np.array(rows).astype(F32)


def mel(f):
    return 1127.0 * np.log(1.0 + f / 700.0)


def mfcc(spec, sample_rate, lower, upper, filters, coefficients):
    """Mel filter bank of triangles spread evenly on the mel scale between
    the limits over the bins from lower/width + 1.5 on, square roots of the
    bins, natural logarithms and a DCT-II of sqrt(2/filters)."""
    bins = spec.shape[1]
    fft = 2 * bins - 2
    width = sample_rate / fft
    first = int(lower / width + 1.5)
    last = min(int(upper / width), fft // 2)
    step = (mel(upper) - mel(lower)) / (filters + 1)
    energies = np.zeros((spec.shape[0], filters))
    for m in range(filters):
        left = mel(lower) + m * step
        centre = left + step
        right = centre + step
        for j in range(first, last + 1):
            x = mel(j * width)
            if left < x < right:
                weight = 1.0 - abs(x - centre) / step
                energies[:, m] += np.sqrt(spec[:, j]) * weight
    logs = np.where(energies == 0, -87.33654785, np.log(np.where(
        energies == 0, 1, energies)))
    k = np.arange(coefficients)[:, None]
    i = np.arange(filters)[None, :]
    dct = math.sqrt(2.0 / filters) * np.cos(np.pi / filters * (i + 0.5) * k)
    return (logs @ dct.T).astype(F32)


#===------------------------------------------------------------------===#
# The operator models
#===------------------------------------------------------------------===#

def neural_network_cases():
    cases = []
    c = Case("conv_transpose")
    x, w, b = rand(1, 2, 3, 3), rand(2, 3, 3, 3), rand(3)
    c.input("x", x)
    c.node("ConvTranspose", ["x", c.const("w", w), c.const("b", b)], ["y"],
           strides=[2, 2], pads=[1, 0, 1, 1])
    y = TF.conv_transpose2d(torch.tensor(x), torch.tensor(w), torch.tensor(b),
                            stride=2).numpy()
    c.output("y", y[:, :, 1:-1, 0:-1])
    cases.append(c)

    c = Case("conv_transpose_group")
    x, w = rand(1, 4, 4, 3), rand(4, 2, 2, 3)
    c.input("x", x)
    c.node("ConvTranspose", ["x", c.const("w", w)], ["y"], group=2,
           dilations=[2, 1])
    c.output("y", TF.conv_transpose2d(torch.tensor(x), torch.tensor(w),
                                      groups=2, dilation=(2, 1)).numpy())
    cases.append(c)

    # Channel-last quantized convolutions: the data is quantized in the
    # model to i8 with scale 0.05 and offset 0, the reference convolves the
    # dequantized values and quantizes the result; the stored integers may
    # differ by one.
    q = RNG.integers(-60, 60, size=(1, 5, 5, 2)).astype(np.int8)
    xf = q.astype(F32) * F32(0.05)

    def quantized_input(c):
        c.input("xf", xf)
        c.node("QuantizeLinear", ["xf", c.const("xs", np.array(0.05, F32)),
                                  c.const("xz", np.array(0, np.int8))], ["x"])
    wq = RNG.integers(-60, 60, size=(3, 3, 3, 2)).astype(np.int8)
    bias = rand(3)
    ref = TF.conv2d(torch.tensor(q.astype(F32) * 0.05).permute(0, 3, 1, 2),
                    torch.tensor(wq.astype(F32) * 0.02).permute(0, 3, 1, 2),
                    torch.tensor(bias), padding=1).permute(0, 2, 3, 1).numpy()
    c = Case("conv_tensorwise_quantized")
    quantized_input(c)
    c.node("Conv", ["x", c.const("w", wq, doc="i8:0.02:0"), c.const(
        "b", bias)], ["y"], kernel_shape=[3, 3], strides=[1, 1],
           pads=[1, 1, 1, 1], group=1, out_scale=0.1, out_offset=2)
    c.output("y", quantize(ref, 0.1, 2, -128, 127).astype(np.int8))
    c.int_tolerance = 1
    cases.append(c)

    wf = rand(3, 3, 3, 2)
    scales = np.array([0.01, 0.008, 0.012], F32)
    offsets = np.array([0, 1, -2], np.int32)
    wq = np.stack([quantize(wf[i], scales[i], offsets[i], -128, 127)
                   for i in range(3)])
    wdq = np.stack([(wq[i] - offsets[i]) * scales[i] for i in range(3)])
    ref = TF.conv2d(torch.tensor(q.astype(F32) * 0.05).permute(0, 3, 1, 2),
                    torch.tensor(wdq.astype(F32)).permute(0, 3, 1, 2),
                    torch.tensor(bias), stride=2).permute(0, 2, 3, 1).numpy()
    c = Case("conv_channelwise_quantized")
    quantized_input(c)
    c.node("ChannelwiseQuantizedConvolution",
           ["x", c.const("w", wf), c.const("b", bias),
            c.const("scales", scales), c.const("offsets", offsets)], ["y"],
           kernel_shape=[3, 3], strides=[2, 2], pads=[0, 0, 0, 0], group=1,
           out_scale=0.1, out_offset=-1)
    c.output("y", quantize(ref, 0.1, -1, -128, 127).astype(np.int8))
    c.int_tolerance = 1
    cases.append(c)

    c = Case("upsample", opset=9)
    x = rand(1, 2, 3, 2)
    c.input("x", x)
    c.node("Upsample", ["x", c.const("scales", np.array([1, 1, 2, 3], F32))],
           ["y"], mode="nearest")
    c.output("y", x.repeat(2, axis=2).repeat(3, axis=3))
    cases.append(c)

    c = Case("resize_nearest")
    x = rand(1, 2, 3, 4)
    c.input("x", x)
    c.node("Resize", ["x", "", c.const("scales", np.array([1, 1, 2, 1.5],
                                                         F32))], ["y"],
           mode="nearest", nearest_mode="floor",
           coordinate_transformation_mode="asymmetric")
    rows = np.floor(np.arange(6) / 2.0).astype(int)
    cols = np.floor(np.arange(6) / 1.5).astype(int)
    c.output("y", x[:, :, rows][:, :, :, cols])
    cases.append(c)

    c = Case("resize_linear_sizes", opset=11)
    x = rand(1, 2, 3, 4)
    c.input("x", x)
    c.node("Resize", ["x", c.const("roi", np.zeros(0, F32)),
                      c.const("scales", np.zeros(0, F32)),
                      c.const("sizes", np.array([1, 2, 6, 6], np.int64))],
           ["y"], mode="linear", coordinate_transformation_mode="asymmetric")

    def linear(a, n, axis):
        pos = np.arange(n) * (a.shape[axis] / n)
        lo = np.floor(pos).astype(int)
        hi = np.minimum(lo + 1, a.shape[axis] - 1)
        t = (pos - lo).reshape([-1 if i == axis else 1
                                for i in range(a.ndim)])
        return (np.take(a, lo, axis) * (1 - t) + np.take(a, hi, axis) * t)
    c.output("y", linear(linear(x.astype(np.float64), 6, 2), 6, 3)
             .astype(F32))
    cases.append(c)

    # Recurrent operators of the ONNX layouts.
    T, N, I, H = 4, 2, 3, 5
    X = rand(T, N, I)
    for kind, gates, extra in (("RNN", 1, {}),
                               ("GRU", 3, {"linear_before_reset": 0}),
                               ("GRU", 3, {"linear_before_reset": 1}),
                               ("LSTM", 4, {})):
        name = kind.lower() + ("_lbr" if extra.get("linear_before_reset")
                               else "")
        directions = (("forward", "reverse") if kind == "LSTM"
                      else ("forward",))
        D = len(directions)
        W, R, B = rand(D, gates * H, I), rand(D, gates * H, H), rand(
            D, 2 * gates * H)
        H0 = rand(D, N, H)
        C0 = rand(D, N, H) if kind == "LSTM" else None
        c = Case(name)
        c.input("x", X)
        ins = ["x", c.const("W", W), c.const("R", R), c.const("B", B), "",
               c.const("h0", H0)]
        outs = ["y", "y_h"]
        if kind == "LSTM":
            ins.append(c.const("c0", C0))
            outs.append("y_c")
            extra = {"direction": "bidirectional"}
        c.node(kind, ins, outs, hidden_size=H, **extra)
        Y, Yh, Yc = onnx_rnn(kind, X, W, R, B, H0, C0, directions,
                             lbr=bool(extra.get("linear_before_reset")))
        c.output("y", Y)
        c.output("y_h", Yh)
        if kind == "LSTM":
            c.output("y_c", Yc)
        c.rtol, c.atol = 1e-5, 1e-5
        cases.append(c)
    return cases


def control_flow_cases():
    cases = []
    # Three iterations: acc += x * i, with the running sum as scan output.
    c = Case("loop")
    x = rand(2, 3)
    c.input("x", x)
    body = helper.make_graph(
        [helper.make_node("Cast", ["i"], ["fi"], to=TensorProto.FLOAT),
         helper.make_node("Mul", ["x", "fi"], ["xi"]),
         helper.make_node("Add", ["acc_in", "xi"], ["acc_out"]),
         helper.make_node("Identity", ["cond_in"], ["cond_out"]),
         helper.make_node("Identity", ["acc_out"], ["scan"])],
        "body",
        [helper.make_tensor_value_info("i", TensorProto.INT64, []),
         helper.make_tensor_value_info("cond_in", TensorProto.BOOL, []),
         helper.make_tensor_value_info("acc_in", TensorProto.FLOAT, [2, 3])],
        [helper.make_tensor_value_info("cond_out", TensorProto.BOOL, []),
         helper.make_tensor_value_info("acc_out", TensorProto.FLOAT, [2, 3]),
         helper.make_tensor_value_info("scan", TensorProto.FLOAT, [2, 3])])
    c.node("Loop", [c.const("M", np.array(3, np.int64)),
                    c.const("cond", np.array(True)),
                    c.const("acc0", np.zeros((2, 3), F32))],
           ["acc", "scans"], body=body)
    acc, scans = np.zeros((2, 3), F32), []
    for i in range(3):
        acc = acc + x * F32(i)
        scans.append(acc)
    c.output("acc", acc)
    c.output("scans", np.stack(scans))
    cases.append(c)

    c = Case("if")
    x = rand(2, 3)
    c.input("x", x)
    then_branch = helper.make_graph(
        [helper.make_node("Add", ["x", "x"], ["t0"]),
         helper.make_node("Neg", ["x"], ["t1"])], "then", [],
        [helper.make_tensor_value_info("t0", TensorProto.FLOAT, [2, 3]),
         helper.make_tensor_value_info("t1", TensorProto.FLOAT, [2, 3])])
    else_branch = helper.make_graph(
        [helper.make_node("Mul", ["x", "x"], ["e0"]),
         helper.make_node("Abs", ["x"], ["e1"])], "else", [],
        [helper.make_tensor_value_info("e0", TensorProto.FLOAT, [2, 3]),
         helper.make_tensor_value_info("e1", TensorProto.FLOAT, [2, 3])])
    c.node("If", [c.const("c", np.array([True]))], ["y0", "y1"],
           then_branch=then_branch, else_branch=else_branch)
    c.output("y0", x + x)
    c.output("y1", -x)
    cases.append(c)
    return cases


def shape_cases():
    cases = []
    c = Case("range")
    c.node("Range", [c.const("s", np.array(1.0, F32)),
                     c.const("l", np.array(2.0, F32)),
                     c.const("d", np.array(0.25, F32))], ["r"])
    c.node("Range", [c.const("si", np.array(10, np.int64)),
                     c.const("li", np.array(1, np.int64)),
                     c.const("di", np.array(-3, np.int64))], ["ri"])
    x = rand(4)
    c.input("x", x)
    c.node("Add", ["x", "r"], ["y"])
    c.output("y", x + np.arange(1.0, 2.0, 0.25, dtype=F32))
    c.output("ri", np.arange(10, 1, -3, dtype=np.int64))
    cases.append(c)

    c = Case("slice")
    x = rand(3, 10, 4)
    c.input("x", x)
    c.node("Slice", ["x", c.const("starts", np.array([1, -3], np.int64)),
                     c.const("ends", np.array([2**63 - 1, -1], np.int64)),
                     c.const("axes", np.array([1, -1], np.int64))], ["y"])
    c.node("Slice", ["x", c.const("s2", np.array([-9, 0, 1], np.int64)),
                     c.const("e2", np.array([2, 4, 99], np.int64))], ["z"])
    c.output("y", x[:, 1:, 1:3])
    c.output("z", x[0:2, 0:4, 1:4])
    cases.append(c)

    c = Case("slice_attributes", opset=9)
    x = rand(5, 6)
    c.input("x", x)
    c.node("Slice", ["x"], ["y"], starts=[1, 0], ends=[4, -2], axes=[0, -1])
    c.output("y", x[1:4, 0:-2])
    cases.append(c)

    c = Case("insert_tensor")
    big, small = rand(4, 6), rand(1, 6)
    c.input("big", big)
    c.input("small", small)
    c.node("InsertTensor", ["big", "small"], ["y"], start=[1, 0], count=2,
           axis=0)
    y = big.copy()
    y[1:3] = small
    c.output("y", y)
    cases.append(c)

    c = Case("flip")
    x = rand(2, 3, 4)
    c.input("x", x)
    c.node("Flip", ["x"], ["y"], axis=-1)
    c.output("y", np.flip(x, -1).copy())
    cases.append(c)

    c = Case("pad", opset=11)
    x = rand(1, 2, 3, 3)
    c.input("x", x)
    c.node("Pad", ["x", c.const("pads", np.array([0, 0, 1, 2, 0, 0, 2, -1],
                                                 np.int64)),
                   c.const("v", np.array(1.5, F32))], ["y"])
    y = np.pad(x, ((0, 0), (0, 0), (1, 2), (2, 0)), constant_values=1.5)
    c.output("y", y[:, :, :, :-1])
    cases.append(c)

    c = Case("pad_attributes", opset=10)
    x = np.arange(12, dtype=np.int64).reshape(3, 4)
    c.input("x", x)
    c.node("Pad", ["x"], ["y"], pads=[1, 0, 0, 2])
    c.output("y", np.pad(x, ((1, 0), (0, 2))))
    cases.append(c)

    c = Case("tile")
    x = rand(2, 3)
    c.input("x", x)
    c.node("Tile", ["x", c.const("r", np.array([3, 2], np.int64))], ["y"])
    c.output("y", np.tile(x, (3, 2)))
    cases.append(c)

    c = Case("expand")
    x = rand(3, 1)
    c.input("x", x)
    c.node("Expand", ["x", c.const("s", np.array([2, 1, 6], np.int64))],
           ["y"])
    c.output("y", np.broadcast_to(x, (2, 3, 6)).copy())
    cases.append(c)

    for mode in ("DCR", "CRD"):
        c = Case("depth_to_space_" + mode.lower())
        x = rand(1, 8, 2, 3)
        c.input("x", x)
        c.node("DepthToSpace", ["x"], ["y"], blocksize=2, mode=mode)
        b, (n, ch, h, w) = 2, x.shape
        if mode == "DCR":
            t = x.reshape(n, b, b, ch // 4, h, w).transpose(0, 3, 4, 1, 5, 2)
        else:
            t = x.reshape(n, ch // 4, b, b, h, w).transpose(0, 1, 4, 2, 5, 3)
        c.output("y", t.reshape(n, ch // 4, h * b, w * b))
        cases.append(c)

    c = Case("space_to_depth")
    x = rand(1, 3, 4, 6)
    c.input("x", x)
    c.node("SpaceToDepth", ["x"], ["y"], blocksize=2)
    n, ch, h, w = x.shape
    t = x.reshape(n, ch, h // 2, 2, w // 2, 2).transpose(0, 3, 5, 1, 2, 4)
    c.output("y", t.reshape(n, ch * 4, h // 2, w // 2))
    cases.append(c)

    c = Case("arg_min_max")
    x = distinct(3, 4, 5)
    c.input("x", x)
    c.node("ArgMax", ["x"], ["amax"], axis=1)
    c.node("ArgMin", ["x"], ["amin"], axis=-1, keepdims=0)
    c.output("amax", np.argmax(x, 1)[:, None, :].astype(np.int64))
    c.output("amin", np.argmin(x, -1).astype(np.int64))
    cases.append(c)

    c = Case("reduce_l2")
    x = rand(2, 3, 4)
    c.input("x", x)
    c.node("ReduceL2", ["x"], ["y"], axes=[2, 0])
    c.node("ReduceL2", ["x"], ["z"], keepdims=0)
    c.output("y", np.sqrt((x.astype(np.float64) ** 2).sum((0, 2),
                                                          keepdims=True))
             .astype(F32))
    c.output("z", np.array(np.sqrt((x.astype(np.float64) ** 2).sum()), F32))
    cases.append(c)

    c = Case("nonzero")
    values = np.array([[0, 5, 0], [7, 0, 9]], F32)
    c.node("NonZero", [c.const("c", values)], ["nz"])
    x = rand(2, 3)
    c.input("x", x)
    c.node("Cast", ["nz"], ["nzf"], to=TensorProto.FLOAT)
    c.node("Add", ["nzf", "x"], ["y"])
    c.output("y", np.array(np.nonzero(values), F32) + x)
    cases.append(c)

    c = Case("cumsum")
    x = rand(4, 3)
    c.input("x", x)
    c.node("CumSum", ["x", c.const("axis", np.array(0, np.int64))], ["y"],
           exclusive=1, reverse=1)
    rev = np.flip(x, 0)
    excl = np.concatenate([np.zeros((1, 3), F32), np.cumsum(rev, 0)[:-1]])
    c.output("y", np.flip(excl, 0).copy())
    c.node("CumSum", ["x"], ["z"])
    c.output("z", np.cumsum(x, 0))
    cases.append(c)

    c = Case("topk")
    x = distinct(2, 7)
    c.input("x", x)
    c.node("TopK", ["x", c.const("k", np.array([3], np.int64))],
           ["values", "indices"], axis=-1)
    idx = np.argsort(-x, axis=-1)[:, :3]
    c.output("values", np.take_along_axis(x, idx, -1))
    c.output("indices", idx.astype(np.int64))
    cases.append(c)
    return cases


def quantization_cases():
    cases = []
    x = rand(2, 5, lo=-3, hi=3)
    c = Case("quantize_linear")
    c.input("x", x)
    c.node("QuantizeLinear", ["x", c.const("s", np.array(0.05, F32)),
                              c.const("zp", np.array(128, np.uint8))], ["q"])
    c.node("DequantizeLinear", ["q", c.const("s2", np.array(0.05, F32)),
                                c.const("zp2", np.array(128, np.uint8))],
           ["y"])
    q = quantize(x, 0.05, 128, 0, 255)
    c.output("q", q.astype(np.uint8))
    c.output("y", ((q - 128) * F32(0.05)).astype(F32))
    # The graph optimizer drops a dequantization of a quantization and reads
    # the float input directly, so y may differ by up to half a step.
    c.atol = 0.025
    c.note = "y may keep x where a quantize-dequantize pair is removed"
    cases.append(c)

    c = Case("dequantize_linear_constant")
    stored = np.array([[0, 17, 255], [128, 3, 90]], np.uint8)
    x = rand(2, 3)
    c.input("x", x)
    c.node("DequantizeLinear", [c.const("w", stored),
                                c.const("s", np.array(0.25, F32)),
                                c.const("zp", np.array(100, np.uint8))],
           ["w_f"])
    c.node("Add", ["w_f", "x"], ["y"])
    c.output("y", ((stored.astype(F32) - 100) * F32(0.25)) + x)
    cases.append(c)

    c = Case("quantize_rescale_dequantize")
    c.input("x", x)
    c.node("Quantize", ["x"], ["q"], scale=0.04, offset=3, elem_kind="i8")
    c.node("RescaleQuantized", ["q"], ["r"], scale=0.08, offset=-2)
    c.node("Dequantize", ["r"], ["y"])
    q = quantize(x, 0.04, 3, -128, 127)
    r = quantize((q - 3) * 0.04, 0.08, -2, -128, 127)
    c.output("q", q.astype(np.int8))
    c.output("y", ((r - (-2)) * 0.08).astype(F32))
    c.int_tolerance = 1
    c.atol = 0.08
    c.note = "rescaling may round a stored value differently by one"
    cases.append(c)

    c = Case("cast")
    xf = np.array([[1.7, -2.3, 0.0], [100.9, -0.5, 3.0]], F32)
    c.input("x", xf)
    c.node("Cast", ["x"], ["i"], to=TensorProto.INT32)
    c.node("Cast", ["x"], ["h"], to=TensorProto.FLOAT16)
    c.output("i", np.trunc(xf).astype(np.int32))
    c.output("h", xf.astype(np.float16))
    cases.append(c)

    c = Case("convert_to")
    c.input("x", xf)
    # Only the dims and the data type of "shape" count; it holds no data.
    shape = TensorProto()
    shape.name = "shape"
    shape.data_type = TensorProto.FLOAT16
    shape.dims.extend([2, 3])
    c.node("ConvertTo", ["x"], ["h"], shape=shape)
    c.output("h", xf.astype(np.float16))
    cases.append(c)
    return cases


def elementwise_cases():
    cases = []
    c = Case("prelu")
    x, slope = rand(2, 3, 4, 4), rand(3, 1, 1)
    c.input("x", x)
    c.node("PRelu", ["x", c.const("slope", slope)], ["y"])
    c.output("y", np.where(x < 0, x * slope, x))
    cases.append(c)

    c = Case("unary_math")
    x = rand(2, 7, lo=-0.95, hi=0.95)
    c.input("x", x)
    refs = {"Sin": np.sin, "Cos": np.cos, "Asin": np.arcsin,
            "Acos": np.arccos, "Atan": np.arctan, "Sign": np.sign,
            "Erf": np.vectorize(math.erf)}
    for op, fn in refs.items():
        c.node(op, ["x"], [op.lower()])
        c.output(op.lower(), fn(x.astype(np.float64)).astype(F32))
    cases.append(c)

    c = Case("activations", opset=11)
    x = rand(3, 5, lo=-4, hi=4)
    c.input("x", x)
    c.node("HardSigmoid", ["x"], ["hs"], alpha=0.3, beta=0.4)
    c.node("LeakyRelu", ["x"], ["lr"])
    c.node("Clip", ["x", c.const("lo", np.array(-1.0, F32)),
                    c.const("hi", np.array(2.5, F32))], ["clip"])
    c.node("Clip", ["x", "", c.const("hi2", np.array(0.5, F32))], ["clip2"])
    c.output("hs", np.clip(F32(0.3) * x + F32(0.4), 0, 1))
    c.output("lr", np.where(x < 0, x * F32(0.01), x))
    c.output("clip", np.clip(x, -1.0, 2.5))
    c.output("clip2", np.minimum(x, 0.5))
    cases.append(c)

    c = Case("clip_attributes", opset=6)
    x = rand(4, lo=-3, hi=3)
    c.input("x", x)
    c.node("Clip", ["x"], ["y"], min=-0.5, max=1.0)
    c.output("y", np.clip(x, -0.5, 1.0))
    cases.append(c)

    c = Case("compare_select")
    a = RNG.integers(0, 3, size=(3, 1)).astype(F32)
    b = RNG.integers(0, 3, size=(4,)).astype(F32)
    c.input("a", a)
    c.input("b", b)
    c.node("Equal", ["a", "b"], ["eq"])
    c.node("CmpLTE", ["a", "b"], ["lte"])
    c.node("Where", ["lte", "a", "b"], ["where"])
    c.node("Select", ["eq", "where", "where"], ["select"], shape=[3, 4])
    c.output("eq", a == b)
    c.output("lte", a <= b)
    c.output("where", np.where(a <= b, a, b))
    c.output("select", np.where(a <= b, a, b))
    cases.append(c)

    c = Case("mean")
    p, q, r = rand(2, 3), rand(3), rand(1, 3)
    c.input("p", p)
    c.input("q", q)
    c.input("r", r)
    c.node("Mean", ["p", "q", "r"], ["y"])
    c.output("y", ((p.astype(np.float64) + q + r) / 3).astype(F32))
    cases.append(c)
    return cases


def data_cases():
    cases = []
    c = Case("fully_connected")
    x, w, b = rand(2, 3, 4), rand(12, 5), rand(5)
    c.input("x", x)
    c.node("FullyConnected", ["x", c.const("w", w), c.const("b", b)], ["y"])
    c.output("y", x.reshape(2, 12) @ w + b)
    cases.append(c)

    # Row-wise quantized weights: one scale and offset per output row; the
    # reference computes in real numbers, so a stored result may differ by
    # one.
    xq = RNG.integers(-50, 50, size=(2, 4)).astype(np.int8)
    wq = RNG.integers(-100, 100, size=(3, 4)).astype(np.int8)
    w_scales = np.array([0.02, 0.05, 0.01], F32)
    w_offsets = np.array([0, 3, -5], np.int32)
    b32 = RNG.integers(-500, 500, size=(3,)).astype(np.int32)
    real = (xq.astype(np.float64) * 0.1) @ (
        (wq.astype(np.float64) - w_offsets[:, None]) *
        w_scales[:, None]).T + b32 * 0.01
    c = Case("rowwise_quantized_fc")
    c.input("xf", xq.astype(F32) * F32(0.1))
    c.node("QuantizeLinear", ["xf", c.const("xs", np.array(0.1, F32)),
                              c.const("xz", np.array(0, np.int8))], ["x"])
    c.node("RowwiseQuantizedFullyConnected",
           ["x", c.const("w", wq, doc="i8:1:0"), c.const("scales", w_scales),
            c.const("offsets", w_offsets), c.const("b", b32,
                                                     doc="i32:0.01:0")],
           ["y"], out_scale=0.2, out_offset=1)
    out = np.clip(np.sign(real / 0.2) * np.floor(np.abs(real / 0.2) + 0.5) +
                  1, -128, 127)
    c.output("y", out.astype(np.int8))
    c.int_tolerance = 1
    cases.append(c)

    # Row-wise quantized embedding tables.
    rows, cols = 5, 3
    data = RNG.integers(0, 256, size=(rows, cols)).astype(np.uint8)
    scales, offsets = rand(rows, lo=0.01, hi=0.1), rand(rows)
    indices = np.array([4, 0, 2, 2, 1], np.int64)
    lengths = np.array([2, 0, 3], np.int32)
    weights = rand(5)
    deq = data.astype(F32) * scales[:, None] + offsets[:, None]

    def segment_sums(table, w):
        out, pos = np.zeros((len(lengths), table.shape[1]), F32), 0
        for s, n in enumerate(lengths):
            for j in range(pos, pos + n):
                out[s] += table[indices[j]] * w[j]
            pos += n
        return out

    c = Case("rowwise_quantized_sls")
    c.input("weights", weights)
    c.node("RowwiseQuantizedSparseLengthsWeightedSum",
           [c.const("data", data, doc="ui8:1:0"), c.const("scales", scales),
            c.const("offsets", offsets), "weights",
            c.const("indices", indices), c.const("lengths", lengths)], ["y"])
    c.output("y", segment_sums(deq, weights))
    cases.append(c)

    fused = np.concatenate(
        [data, scales[:, None].view(np.uint8), offsets[:, None].view(
            np.uint8)], axis=1)
    c = Case("fused_rowwise_quantized_sls")
    c.input("weights", weights)
    c.node("FusedRowwiseQuantizedSparseLengthsWeightedSum",
           [c.const("data", fused, doc="ui8fused"), "weights",
            c.const("indices", indices), c.const("lengths", lengths)],
           ["weighted"])
    c.node("FusedRowwiseQuantizedSparseLengthsSum",
           [c.const("data2", fused, doc="ui8fused"),
            c.const("indices2", indices), c.const("lengths2", lengths)],
           ["plain"])
    c.output("weighted", segment_sums(deq, weights))
    c.output("plain", segment_sums(deq, np.ones(5, F32)))
    cases.append(c)

    c = Case("regression_batched_add")
    x, e, s = rand(3, 2, 4), rand(3, 2, 4), rand(2, 4)
    c.input("x", x)
    c.input("e", e)
    c.input("s", s)
    c.node("Regression", ["x", "e"], ["r"])
    c.node("BatchedAdd", ["x", "s"], ["y"])
    c.output("r", x)
    c.output("y", x + s)
    cases.append(c)

    c = Case("scatter")
    d, slices = rand(5, 3), rand(2, 3)
    c.input("d", d)
    c.input("u", slices)
    idx = np.array([[1], [3]], np.int64)
    c.node("ScatterND", ["d", c.const("i", idx), "u"], ["nd"])
    c.node("ScatterAssign", ["d", c.const("i2", idx), "u"], ["assign"])
    c.node("ScatterData", ["d", c.const("i3", np.array([[2], [2]], np.int64)),
                           "u"], ["acc"], cumulative=1)
    nd = d.copy()
    nd[[1, 3]] = slices
    acc = d.copy()
    acc[2] += slices[0] + slices[1]
    c.output("nd", nd)
    c.output("assign", nd)
    c.output("acc", acc)
    cases.append(c)

    c = Case("int_lookup_table")
    x = rand(2, 4, lo=-2, hi=2)
    table = RNG.integers(-128, 128, size=256)
    c.input("x", x)
    c.node("Quantize", ["x"], ["q"], scale=0.02, offset=0, elem_kind="i8")
    c.node("IntLookupTable", ["q"], ["y"], values=[int(v) for v in table],
           shape=[2, 4])
    q = quantize(x, 0.02, 0, -128, 127).astype(int)
    c.output("y", table[q + 128].astype(np.int8))
    cases.append(c)

    c = Case("lengths_range_fill")
    c.input("l", np.array([2, 3], np.int32))
    c.node("LengthsRangeFill", ["l"], ["y"], size=5)
    c.output("y", np.array([0, 1, 0, 1, 2], np.int32))
    cases.append(c)
    return cases


def detection_audio_cases():
    cases = []
    boxes = np.array([[[0, 0, 1, 1], [0, 0.1, 1, 1.1], [0, -0.1, 1, 0.9],
                       [0, 10, 1, 11], [0, 10.1, 1, 11.1],
                       [0, 100, 1, 101]]], F32)
    scores = np.array([[[0.9, 0.75, 0.6, 0.95, 0.5, 0.3]]], F32)
    c = Case("non_max_suppression")
    c.input("boxes", boxes)
    c.input("scores", scores)
    c.node("NonMaxSuppression",
           ["boxes", "scores", c.const("max", np.array([4], np.int64)),
            c.const("iou", np.array([0.5], F32)),
            c.const("score", np.array([0.4], F32))], ["sel", "count"])
    sel, count = nms(boxes, scores, 4, 0.5, 0.4)
    c.output("sel", sel)
    c.output("count", count)
    cases.append(c)

    c = Case("non_max_suppression_v4")
    c.input("boxes", boxes[0])
    c.input("scores", scores[0, 0])
    c.node("NonMaxSuppressionV4",
           ["boxes", "scores", c.const("max", np.array([3], np.int64)),
            c.const("iou", np.array([0.5], F32))], ["sel", "count"],
           pad_to_max_output_size=1)
    sel, count = nms(boxes, scores, 3, 0.5, 0.0)
    c.output("sel", sel[:, 2].copy())
    c.output("count", count)
    cases.append(c)

    c = Case("roi_align")
    x = rand(1, 2, 8, 8)
    rois = np.array([[0, 0, 4, 4], [2, 1.5, 7, 6.5]], F32)
    c.input("x", x)
    c.input("rois", rois)
    c.node("RoiAlign", ["x", "rois", c.const("b", np.array([0, 0],
                                                          np.int64))],
           ["y"], output_height=2, output_width=3, sampling_ratio=2,
           spatial_scale=1.0)
    c.output("y", roi_align(x, rois, [0, 0], 2, 3, 2, 1.0))
    c.rtol, c.atol = 1e-5, 1e-5
    cases.append(c)

    c = Case("adaptive_avg_pool")
    x = rand(2, 5, 7, 3)
    c.input("x", x)
    c.node("AdaptiveAvgPool", ["x"], ["y"], output_size=[2, 3])
    c.output("y", TF.adaptive_avg_pool2d(torch.tensor(x).permute(0, 3, 1, 2),
                                         (2, 3)).permute(0, 2, 3, 1).numpy())
    cases.append(c)

    c = Case("audio_spectrogram")
    signal = rand(1, 64)
    c.input("signal", signal)
    c.node("AudioSpectrogram", ["signal"], ["power"], window_size=12, stride=8)
    c.node("AudioSpectrogram", ["signal"], ["magnitude"], window_size=16,
           stride=16, magnitude_squared=0)
    c.output("power", spectrogram(signal, 12, 8, True))
    c.output("magnitude", spectrogram(signal, 16, 16, False))
    c.rtol, c.atol = 1e-5, 1e-5
    cases.append(c)

    c = Case("mfcc")
    spec = rand(3, 33, lo=0.0, hi=2.0)
    c.input("spec", spec)
    c.node("MFCC", ["spec"], ["y"], sample_rate=16000.0,
           lower_frequency_limit=20.0, upper_frequency_limit=4000.0,
           filterbank_channel_count=10, dct_coefficient_count=6)
    c.output("y", mfcc(spec.astype(np.float64), 16000.0, 20.0, 4000.0, 10, 6))
    c.rtol, c.atol = 1e-5, 1e-5
    cases.append(c)
    return cases


#===------------------------------------------------------------------===#
# Attributes that change what an operator computes
#===------------------------------------------------------------------===#

def onnx_max_pool(x, kernel, strides, pads, column_major):
    """ONNX MaxPool of NCHW x with its indices: positions in x, the
    spatial plane row-major or (column_major) column-major."""
    N, C, H, W = x.shape
    kh, kw = kernel
    sh, sw = strides
    pt, pl, pb, pr = pads
    oh = (H + pt + pb - kh) // sh + 1
    ow = (W + pl + pr - kw) // sw + 1
    y = np.zeros((N, C, oh, ow), x.dtype)
    idx = np.zeros((N, C, oh, ow), np.int64)
    for n in range(N):
        for c in range(C):
            for i in range(oh):
                for j in range(ow):
                    best, where = None, 0
                    for a in range(kh):
                        for b in range(kw):
                            h, w = i * sh - pt + a, j * sw - pl + b
                            if not (0 <= h < H and 0 <= w < W):
                                continue
                            v = x[n, c, h, w]
                            if best is None or v > best:
                                best = v
                                where = h + w * H if column_major else \
                                    h * W + w
                    y[n, c, i, j] = best
                    idx[n, c, i, j] = (n * C + c) * H * W + where
    return y, idx


def attribute_cases():
    cases = []
    c = Case("reduce_sum_square_axes")
    x = rand(2, 3, 4)
    c.input("x", x)
    c.node("ReduceSumSquare", ["x"], ["kept"], axes=[0, 2], keepdims=1)
    c.node("ReduceSumSquare", ["x"], ["dropped"], axes=[-1, 1], keepdims=0)
    c.output("kept", (x.astype(np.float64) ** 2).sum(axis=(0, 2),
                                                      keepdims=True)
             .astype(F32))
    c.output("dropped", (x.astype(np.float64) ** 2).sum(axis=(1, 2))
             .astype(F32))
    cases.append(c)

    c = Case("scatter_nd_add", opset=16)
    d, u = rand(4, 3), rand(3, 3)
    c.input("d", d)
    c.input("u", u)
    rows = np.array([[1], [3], [1]], np.int64)
    c.node("ScatterND", ["d", c.const("i", rows), "u"], ["added"],
           reduction="add")
    # Index tuples in a batch of 2 x 1, one coordinate each.
    u2 = rand(2, 1, 3)
    c.input("u2", u2)
    c.node("ScatterND", ["d", c.const("i2", np.array([[[2]], [[0]]],
                                                    np.int64)), "u2"],
           ["batched"])
    added = d.astype(np.float64).copy()
    for k, r in enumerate(rows[:, 0]):
        added[r] += u[k]
    batched = d.copy()
    batched[2] = u2[0, 0]
    batched[0] = u2[1, 0]
    c.output("added", added.astype(F32))
    c.output("batched", batched)
    cases.append(c)

    # Batch-major recurrences: X [N, T, I], states [N, D, H], Y [N, T, D, H].
    for kind, gates in (("RNN", 1), ("GRU", 3), ("LSTM", 4)):
        directions = ("forward", "reverse") if kind == "GRU" else \
            ("forward",)
        D, N, T, I, H = len(directions), 2, 3, 4, 3
        c = Case(kind.lower() + "_batch_major", opset=14)
        x = rand(N, T, I)
        W, R, B = rand(D, gates * H, I), rand(D, gates * H, H), \
            rand(D, 2 * gates * H)
        h0 = rand(N, D, H)
        c.input("x", x)
        c.input("h0", h0)
        inputs = ["x", c.const("W", W), c.const("R", R), c.const("B", B), "",
                  "h0"]
        outputs = ["Y", "Y_h"]
        c0 = None
        if kind == "LSTM":
            c0 = rand(N, D, H)
            c.input("c0", c0)
            inputs.append("c0")
            outputs.append("Y_c")
        attrs = dict(hidden_size=H, layout=1)
        if D == 2:
            attrs["direction"] = "bidirectional"
        c.node(kind, inputs, outputs, **attrs)
        Y, Yh, Yc = onnx_rnn(kind, x.transpose(1, 0, 2), W, R, B,
                             h0.transpose(1, 0, 2),
                             None if c0 is None else c0.transpose(1, 0, 2),
                             directions)
        c.output("Y", Y.transpose(2, 0, 1, 3).copy())
        c.output("Y_h", Yh.transpose(1, 0, 2).copy())
        if kind == "LSTM":
            c.output("Y_c", Yc.transpose(1, 0, 2).copy())
        c.rtol, c.atol = 1e-5, 1e-5
        cases.append(c)

    c = Case("roi_align_half_pixel", opset=16)
    x = rand(1, 2, 8, 8)
    rois = np.array([[0, 0, 4, 4], [2, 1.5, 7, 6.5], [1, 1, 1.5, 1.25]],
                    F32)
    c.input("x", x)
    c.input("rois", rois)
    b = c.const("b", np.array([0, 0, 0], np.int64))
    c.node("RoiAlign", ["x", "rois", b], ["half"], output_height=2,
           output_width=3, sampling_ratio=2, spatial_scale=1.0)
    c.node("RoiAlign", ["x", "rois", b], ["output_half"], output_height=2,
           output_width=3, sampling_ratio=2, spatial_scale=1.0,
           coordinate_transformation_mode="output_half_pixel")
    c.output("half", roi_align(x, rois, [0, 0, 0], 2, 3, 2, 1.0,
                               half_pixel=True))
    c.output("output_half", roi_align(x, rois, [0, 0, 0], 2, 3, 2, 1.0))
    c.rtol, c.atol = 1e-5, 1e-5
    cases.append(c)

    c = Case("max_pool_indices", opset=12)
    x = distinct(2, 3, 5, 4)
    c.input("x", x)
    for name, order, kernel, strides, pads in (
            ("rows", 0, [2, 2], [2, 2], [0, 0, 0, 0]),
            ("columns", 1, [2, 2], [2, 2], [0, 0, 0, 0]),
            ("padded", 1, [3, 3], [2, 2], [1, 1, 1, 1])):
        c.node("MaxPool", ["x"], [name, name + "_i"], kernel_shape=kernel,
               strides=strides, pads=pads, storage_order=order)
        y, idx = onnx_max_pool(x, kernel, strides, pads, order == 1)
        c.output(name, y)
        c.output(name + "_i", idx)
    cases.append(c)

    c = Case("dropout_inference")
    x = rand(2, 5)
    c.input("x", x)
    c.node("Dropout", ["x", c.const("ratio", np.array(0.3, F32)),
                       c.const("train", np.array(False))], ["y", "mask"])
    c.node("Dropout", ["x", c.const("ratio0", np.array(0.0, F32)),
                       c.const("train0", np.array(True))], ["kept"])
    c.output("y", x)
    c.output("mask", np.ones((2, 5), np.bool_))
    c.output("kept", x)
    cases.append(c)

    c = Case("gather_nd_batch_dims")
    d = rand(2, 3, 4)
    idx = np.array([[[2], [0]], [[1], [1]]], np.int64)
    c.input("d", d)
    c.node("GatherND", ["d", c.const("i", idx)], ["y"], batch_dims=1)
    c.output("y", np.stack([d[b][idx[b, :, 0]] for b in range(2)]))
    cases.append(c)

    c = Case("shape_start_end", opset=15)
    x = rand(2, 3, 4, 5)
    c.input("x", x)
    c.node("Shape", ["x"], ["middle"], start=1, end=-1)
    c.node("Shape", ["x"], ["tail"], start=-2)
    c.node("Add", ["x", "x"], ["twice"])
    c.output("middle", np.array([3, 4], np.int64))
    c.output("tail", np.array([4, 5], np.int64))
    c.output("twice", x + x)
    cases.append(c)
    return cases


#===------------------------------------------------------------------===#
# Pooling and reductions as PyTorch exports them
#===------------------------------------------------------------------===#

class PadThenPool(nn.Module):
    """Explicit zero pads before pools behind a convolution, as in
    Inception-v3, so that the layout transposes cancel and each Pad meets
    its pool: an average that excludes pads and one that counts them, a
    maximum of signed values and one behind a Relu."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(2, 3, 1)

    def forward(self, x):
        y = self.conv(x)
        # Each pool has a Pad of its own (pads differ, or the exporter
        # would share one), which a fold may take.
        return (TF.avg_pool2d(TF.pad(y, (1, 1, 1, 1)), 3, stride=1,
                              count_include_pad=False),
                TF.avg_pool2d(TF.pad(y, (1, 0, 1, 0)), 3, stride=1,
                              padding=1, count_include_pad=True),
                TF.max_pool2d(TF.pad(y, (0, 1, 1, 1)), 3, stride=1),
                TF.max_pool2d(TF.pad(torch.relu(y), (1, 1, 1, 1)), 3,
                              stride=1))


class CeilModePools(nn.Module):
    """Pools whose last window is partial in ceil mode, as in GoogLeNet and
    SqueezeNet 1.0, and one whose windows tile the input."""

    def forward(self, x):
        return (TF.max_pool2d(x, 3, stride=2, ceil_mode=True),
                TF.avg_pool2d(x, 3, stride=2, padding=1, ceil_mode=True,
                              count_include_pad=False),
                TF.max_pool2d(x, 2, stride=2, padding=1, ceil_mode=True),
                TF.avg_pool2d(x[:, :, :7, :7], 3, stride=2, ceil_mode=True,
                              count_include_pad=True))


class ReduceOverAxes(nn.Module):
    """Sums over several axes, which opset 13 passes as an input."""

    def forward(self, x):
        return (torch.sum(x, dim=(1, 3), keepdim=True),
                torch.sum(x, dim=(0, 2)), torch.sum(x, dim=-1))


def onnx_runtime_cases():
    """Operators whose expected values ONNX Runtime gives, with their own
    random numbers so that the other cases' files stay."""
    rng = np.random.default_rng(73)

    def uniform(*shape):
        return rng.uniform(-1.0, 1.0, size=shape).astype(F32)

    cases = []
    # Sequence lengths of the recurrent operators: every direction, entries
    # that stop early, run every step or run none.
    T, I, H = 3, 2, 2

    def recurrent(c, kind, lens, direction, out, extra=None, initial=True,
                  peepholes=False):
        extra = extra or {}
        directions = {"forward": ("forward",), "reverse": ("reverse",),
                      "bidirectional": ("forward", "reverse")}[direction]
        D, N = len(directions), len(lens)
        gates = {"RNN": 1, "GRU": 3, "LSTM": 4}[kind]
        W, R = uniform(D, gates * H, I), uniform(D, gates * H, H)
        B = uniform(D, 2 * gates * H)
        H0 = uniform(D, N, H) if initial else None
        C0 = uniform(D, N, H) if initial and kind == "LSTM" else None
        P = uniform(D, 3 * H) if peepholes else None
        X = uniform(T, N, I)
        ins = [c.input(out + "_x", X), c.const(out + "_W", W),
               c.const(out + "_R", R),
               c.const(out + "_B", B),
               c.const(out + "_lens", np.array(lens, np.int32))]
        if initial:
            ins.append(c.const(out + "_h0", H0))
        if kind == "LSTM":
            ins += [c.const(out + "_c0", C0) if initial else "",
                    c.const(out + "_P", P) if peepholes else ""]
        names = [out + "_y", out + "_y_h"] + (
            [out + "_y_c"] if kind == "LSTM" else [])
        c.node(kind, ins, names, hidden_size=H, direction=direction, **extra)
        Y, Yh, Yc = onnx_rnn(kind, X, W, R, B, H0, C0, directions,
                             lbr=bool(extra.get("linear_before_reset")),
                             lens=lens, P=P)
        for n, ref in zip(names, (Y, Yh, Yc)):
            c.ort_output(n, check=ref)

    c = Case("rnn_sequence_lens")
    recurrent(c, "RNN", [3, 1, 0], "forward", "fw")
    recurrent(c, "RNN", [1, 3, 2], "reverse", "bw", initial=False)
    recurrent(c, "RNN", [2, 0, 3], "bidirectional", "bi")
    cases.append(c)

    c = Case("gru_sequence_lens")
    recurrent(c, "GRU", [2, 3, 1], "forward", "fw")
    recurrent(c, "GRU", [1, 0, 3], "reverse", "bw",
              extra={"linear_before_reset": 1})
    recurrent(c, "GRU", [3, 1, 2], "bidirectional", "bi", initial=False)
    cases.append(c)

    c = Case("lstm_sequence_lens")
    recurrent(c, "LSTM", [3, 1], "forward", "fw")
    recurrent(c, "LSTM", [2, 0], "reverse", "bw", peepholes=True)
    recurrent(c, "LSTM", [1, 3, 2], "bidirectional", "bi", initial=False)
    cases.append(c)

    # The square root, not a power of 0.5: NaN for -inf, -0 for -0.
    c = Case("sqrt_edge_values")
    c.input("x", np.array([-np.inf, -1, -0.0, 0, 1e-45, 0.25, 2, np.inf,
                           np.nan, 3.4e38], F32))
    c.node("Sqrt", ["x"], ["y"])
    c.ort_output("y")
    cases.append(c)

    # Negative indices count from the end: computed ones of Gather and
    # GatherND, constant ones of GatherND and ScatterND.
    c = Case("negative_indices")
    d = uniform(4, 3)
    c.input("d", d)
    c.input("rows", np.array([-1, 0, -4, 2], np.int64))
    c.input("cols", np.array([[-3, 2], [-1, 1]], np.int32))
    c.input("pairs", np.array([[-1, 0], [2, -2], [-4, -3]], np.int64))
    c.node("Gather", ["d", "rows"], ["by_rows"], axis=0)
    c.node("Gather", ["d", "cols"], ["by_cols"], axis=-1)
    c.node("GatherND", ["d", "pairs"], ["picked_at_run"])
    c.node("GatherND", ["d", c.const("tuples", np.array(
        [[-1, -3], [0, 2], [-4, -1]], np.int64))], ["picked"])
    c.node("GatherND", ["d", c.const("whole", np.array([[-2]], np.int64))],
           ["row"])
    c.node("ScatterND", ["d", c.const("at", np.array([[-1], [1]], np.int64)),
                         c.const("u", uniform(2, 3))], ["scattered"])
    c.node("ScatterND", ["d", c.const("at2", np.array([[-4, -1], [2, 0]],
                                                      np.int64)),
                         c.const("u2", uniform(2))], ["scattered2"])
    for n in ("by_rows", "by_cols", "picked_at_run", "picked", "row",
              "scattered", "scattered2"):
        c.ort_output(n)
    cases.append(c)

    # A transposed convolution whose 1x1 kernel, strided, leaves rows and
    # columns of zeros (and its bias) between the input's.
    c = Case("conv_transpose_1x1_stride2")
    c.input("x", uniform(1, 2, 3, 2))
    c.node("ConvTranspose", ["x", c.const("w", uniform(2, 3, 1, 1)),
                             c.const("b", uniform(3))], ["y"],
           strides=[2, 2])
    c.node("ConvTranspose", ["x", c.const("w2", uniform(2, 2, 1, 1))],
           ["y2"], strides=[2, 3])
    c.ort_output("y")
    c.ort_output("y2")
    cases.append(c)

    # int8 graph inputs read under the scale and zero point that their
    # DequantizeLinear states.
    c = Case("dequantize_linear_input")
    c.input("q", rng.integers(-128, 128, size=(2, 5)).astype(np.int8))
    c.input("p", rng.integers(-128, 128, size=(3,)).astype(np.int8))
    c.node("DequantizeLinear", ["q", c.const("qs", np.array(0.5, F32)),
                                c.const("qz", np.array(-3, np.int8))], ["y"])
    c.node("DequantizeLinear", ["p", c.const("ps", np.array(0.125, F32))],
           ["z"])
    c.ort_output("y")
    c.ort_output("z")
    cases.append(c)
    return cases


def integer_data_cases():
    """ONNX integer tensors (graph inputs, initializers and computed values)
    as the stored integers they are: Cast to float and to their own type,
    DequantizeLinear under other parameters than their QuantizeLinear's and a
    uint8 graph output; Clip whose bounds leave one value; and QDQ Concat
    whose inputs were rounded at other scales than its result. Expected
    values from ONNX Runtime, its graph optimizations off for the quantized
    chains, with random numbers of their own."""
    rng = np.random.default_rng(97)
    cases = []

    def qdq(c, x, y, scale, zp, **attrs):
        s = c.const(y + "_s", np.array(scale, F32))
        z = c.const(y + "_z", zp)
        c.node("QuantizeLinear", [x, s, z], [y + "_q"])
        c.node("DequantizeLinear", [y + "_q", s, z], [y], **attrs)

    # Every integer kind cast to float gives its values, the edges of its
    # range included; a cast to its own type is the identity (PyTorch
    # writes one after each QuantizeLinear).
    c = Case("cast_integer_data")
    u = np.concatenate([[0, 255], rng.integers(0, 256, size=10)])
    c.input("u", u.astype(np.uint8).reshape(1, 3, 2, 2))
    c.input("i", np.array([[-128, 127, 0], [-1, 5, -77]], np.int8))
    c.input("h", np.array([[-32768, 32767, 0], [-1, 300, -9999]], np.int16))
    c.input("x", rng.uniform(-3, 3, size=(2, 4)).astype(F32))
    c.node("Cast", ["u"], ["uf"], to=TensorProto.FLOAT)
    c.node("Mul", ["uf", c.const("k", np.array(1 / 255, F32))], ["pixels"])
    c.node("Cast", ["i"], ["int8s"], to=TensorProto.FLOAT)
    c.node("Cast", ["h"], ["int16s"], to=TensorProto.FLOAT)
    c.node("Cast", ["u"], ["int32s"], to=TensorProto.INT32)
    c.node("Cast", [c.const("table", np.array([0, 7, 200, 255], np.uint8))],
           ["initializer"], to=TensorProto.FLOAT)
    c.node("QuantizeLinear", ["x", c.const("xs", np.array(0.05, F32)),
                              c.const("xz", np.array(-3, np.int8))], ["xq"])
    c.node("Cast", ["xq"], ["xq_own"], to=TensorProto.INT8)
    c.node("Cast", ["xq_own"], ["codes"], to=TensorProto.FLOAT)
    c.node("Cast", ["u"], ["same"], to=TensorProto.UINT8)
    for n in ("pixels", "int8s", "int16s", "initializer", "codes"):
        c.ort_output(n)
    c.ort_output("int32s", TensorProto.INT32)
    c.ort_output("same", TensorProto.UINT8)
    cases.append(c)

    # Bounds that leave one value: every number becomes it, a NaN stays;
    # from opset 11 on as inputs, before as attributes.
    x = np.array([[np.nan, -np.inf, np.inf, 0.5], [0, 1, -1, 3.25]], F32)
    c = Case("clip_single_value")
    c.input("x", x)
    c.node("Clip", ["x", c.const("half", np.array(0.5, F32)), "half"],
           ["y"])
    c.ort_output("y")
    cases.append(c)
    c = Case("clip_single_value_attributes", opset=10)
    c.input("x", x)
    c.node("Clip", ["x"], ["y"], min=-2.0, max=-2.0)
    c.ort_output("y")
    cases.append(c)

    # DequantizeLinear of computed values and of a graph input under other
    # parameters than those they were stored with.
    c = Case("dequantize_linear_other_parameters")
    c.input("x", rng.uniform(-3, 3, size=(2, 3, 4)).astype(F32))
    c.input("q", rng.integers(-128, 128, size=(3, 4)).astype(np.int8))
    c.node("QuantizeLinear", ["x", c.const("s1", np.array(0.05, F32)),
                              c.const("z1", np.array(100, np.uint8))], ["u"])
    c.node("DequantizeLinear", ["u", c.const("s2", np.array(0.02, F32)),
                                c.const("z2", np.array(90, np.uint8))],
           ["other_scale"])
    c.node("QuantizeLinear", ["x", c.const("s3", np.array(0.1, F32)),
                              c.const("z3", np.array(-3, np.int8))], ["i"])
    c.node("DequantizeLinear", ["i", "s3", c.const("z4", np.array(5,
                                                                  np.int8))],
           ["other_zero_point"])
    c.node("DequantizeLinear", ["q", c.const("s5", np.array(0.5, F32))],
           ["input_first"])
    c.node("DequantizeLinear", ["q", c.const("s6", np.array(0.25, F32)),
                                c.const("z6", np.array(-7, np.int8))],
           ["input_second"])
    # A uint8 graph input, and an int8 one whose type text states other
    # parameters: both hold their stored values.
    more = np.random.default_rng(98)
    c.input("u8", more.integers(0, 256, size=(2, 5)).astype(np.uint8))
    c.node("DequantizeLinear", ["u8", "s5", c.const("z7", np.array(
        7, np.uint8))], ["uint8_input"])
    c.input("qs", more.integers(-128, 128, size=(2, 5)).astype(np.int8),
            doc="i8:0.25:1")
    c.node("DequantizeLinear", ["qs", "s5"], ["stated_input"])
    outputs = {
        "other_scale": (quantize(c.inputs["x"], F32(0.05), 100, 0, 255)
                        - 90) * np.float64(F32(0.02)),
        "other_zero_point": (quantize(c.inputs["x"], F32(0.1), -3, -128, 127)
                             - 5) * np.float64(F32(0.1)),
        "input_first": c.inputs["q"] * 0.5,
        "input_second": (c.inputs["q"].astype(np.float64) + 7) * 0.25,
        "uint8_input": (c.inputs["u8"].astype(np.float64) - 7) * 0.5,
        "stated_input": c.inputs["qs"] * 0.5,
    }
    for n, check in outputs.items():
        c.ort_output(n, check=check)
    c.ort_level = "disabled"
    # No input lies near a tie of the Quantizes, so every value is exact.
    assert tie_free_quantize(c.inputs["x"], F32(0.05), 100, 0, 255)[1]
    assert tie_free_quantize(c.inputs["x"], F32(0.1), -3, -128, 127)[1]
    c.atol = 1e-6
    c.rtol = 1e-6
    cases.append(c)

    # A uint8 graph output through a Flatten.
    c = Case("qdq_uint8_flatten_output")
    c.input("x", rng.uniform(-3, 3, size=(2, 3, 2, 2)).astype(F32))
    c.node("QuantizeLinear", ["x", c.const("s", np.array(0.03, F32)),
                              c.const("z", np.array(120, np.uint8))], ["q"])
    c.node("Flatten", ["q"], ["y"], axis=1)
    c.ort_output("y", TensorProto.UINT8)
    c.ort_level = "disabled"
    c.int_tolerance = 1
    cases.append(c)

    # Concat of values rounded at scales four and three times its own: the
    # model's rounding at the inputs' scales moves a value up to two steps
    # of the result from where rounding once at its scale puts it.
    # No input lies near a tie of its own grid, where float roundings could
    # tip it by a step of that grid.
    c = Case("qdq_concat_input_scales")
    c.input("x", rng.uniform(-3, 3, size=(1, 4, 4, 6)).astype(F32))
    c.input("b", rng.uniform(-2, 2, size=(1, 2, 4, 6)).astype(F32))
    assert tie_free_quantize(c.inputs["x"], F32(0.06), 0, -128, 127)[1]
    assert tie_free_quantize(c.inputs["b"], F32(0.045), 128, 0, 255)[1]
    qdq(c, "x", "x0", F32(0.06), np.array(0, np.int8))
    qdq(c, "b", "b0", F32(0.045), np.array(128, np.uint8))
    c.node("Concat", ["x0", "b0"], ["cat"], axis=1)
    sy = F32(0.015)
    qdq(c, "cat", "y", sy, np.array(0, np.int8))
    c.ort_output("y")
    c.ort_level = "disabled"
    c.atol = float(sy) * 1.01
    c.rtol = 0
    c.backends_atol = c.atol
    cases.append(c)

    # Two convolutions into a Concat of a finer scale than theirs. The
    # scales are powers of two and three times one, so that the model's
    # values are exact in float and each convolution's requantization is by
    # a power of two, which a fixed-point rescale gives exactly; and the data
    # keep every rounding of the model off a tie. The model's result is then
    # defined to the step, and rounding once at the Concat's scale instead
    # puts outputs two steps off.
    c = Case("qdq_concat_conv_branches")
    sx, sy = F32(2.0**-6), F32(2.0**-6)
    # (name, output channels, weight scale, output scale): requantizations
    # by 2^-10 and 2^-9.
    branches = (("a", 4, F32(2.0**-8), F32(4 * 2.0**-6)),
                ("b", 3, F32(3 * 2.0**-9), F32(3 * 2.0**-6)))
    while True:
        x = rng.uniform(-1.9, 1.9, size=(1, 3, 6, 6)).astype(F32)
        params = [(rng.integers(-60, 61, size=(depth, 3, 3, 3)),
                   rng.integers(-2000, 2000, size=depth))
                  for _, depth, _, _ in branches]
        qx, clear = tie_free_quantize(x, sx, 0, -128, 127)
        model, once = [], []
        for (w, bias), (_, _, ws, sb) in zip(params, branches):
            acc = conv2d_int(qx, w, bias, pad=1)
            real = acc * (np.float64(sx) * np.float64(ws))
            qb, ok = tie_free_quantize(real, sb, 0, -128, 127, margin=1e-4)
            clear = clear and ok
            model.append(qb * np.float64(sb))
            once.append(real)
        qy, ok = tie_free_quantize(np.concatenate(model, axis=1), sy, 0,
                                   -128, 127, margin=1e-4)
        single = quantize(np.concatenate(once, axis=1), sy, 0, -128, 127)
        if clear and ok and np.count_nonzero(np.abs(qy - single) >= 2) >= 10:
            break
    c.input("x", x)
    qdq(c, "x", "x0", sx, np.array(0, np.int8))
    outs = []
    for (w, bias), (name, _, ws, sb) in zip(params, branches):
        c.node("DequantizeLinear", [c.const(name + "_w", w.astype(np.int8)),
                                    c.const(name + "_ws", np.array(ws)),
                                    c.const(name + "_wz",
                                            np.array(0, np.int8))],
               [name + "_wf"])
        c.node("DequantizeLinear", [c.const(name + "_b",
                                            bias.astype(np.int32)),
                                    c.const(name + "_bs",
                                            np.array(sx * ws, F32))],
               [name + "_bf"])
        c.node("Conv", ["x0", name + "_wf", name + "_bf"], [name + "_y"],
               kernel_shape=[3, 3], pads=[1, 1, 1, 1])
        qdq(c, name + "_y", name + "_out", sb, np.array(0, np.int8))
        outs.append(name + "_out")
    c.node("Concat", outs, ["cat"], axis=1)
    qdq(c, "cat", "y", sy, np.array(0, np.int8))
    c.ort_output("y", check=qy * np.float64(sy))
    c.ort_level = "disabled"
    c.atol = float(sy) * 1.01
    c.rtol = 0
    c.backends_atol = c.atol
    cases.append(c)
    return cases


def qdq_rounding_cases():
    """QDQ models whose every requantization is by a power of two, so that
    the chain's results are exact in float and each Quantize meets exact
    halves: ONNX Runtime rounds them to even on the real value, then adds
    the zero point, and the model's codes are defined to the bit. Odd zero
    points, where adding the zero point before rounding would tip a half
    the other way. Expected values from ONNX Runtime, its graph
    optimizations off; a last case, a Conv whose Relu feeds a Concat, holds
    to the step because its scales are not powers of two."""
    rng = np.random.default_rng(4099)
    cases = []

    def qdq(c, x, y, scale, zp):
        s = c.const(y + "_s", np.array(scale, F32))
        z = c.const(y + "_z", zp)
        c.node("QuantizeLinear", [x, s, z], [y + "_q"])
        c.node("DequantizeLinear", [y + "_q", s, z], [y])

    def on_grid(c, name, shape, scale, zp, lo=-128, hi=127):
        """An input whose values are codes of (scale, zp): Quantize keeps
        them exactly."""
        codes = rng.integers(lo, hi + 1, size=shape)
        c.input(name, ((codes - int(zp)) * np.float64(scale)).astype(F32))

    def finish(c, outputs):
        for o in outputs:
            c.node("Identity", [o], [o + "_y"])
            c.ort_output(o + "_y")
        c.ort_level = "disabled"
        c.atol = 0
        c.rtol = 0
        c.backends_atol = 0
        cases.append(c)

    i8 = lambda v: np.array(v, np.int8)  # noqa: E731
    u8 = lambda v: np.array(v, np.uint8)  # noqa: E731

    # Add, Sub and Mul of inputs at 2^-2 into 2^-1 (Mul into 2^-3): a sum
    # that is an odd number of quarters is a half of the result's grid.
    c = Case("qdq_rounding_elementwise")
    on_grid(c, "a", (2, 16), 0.25, 1, -60, 60)
    on_grid(c, "b", (2, 16), 0.25, -1, -60, 60)
    qdq(c, "a", "a0", 0.25, i8(1))
    qdq(c, "b", "b0", 0.25, i8(-1))
    c.node("Add", ["a0", "b0"], ["add_f"])
    c.node("Sub", ["a0", "b0"], ["sub_f"])
    c.node("Mul", ["a0", "b0"], ["mul_f"])
    qdq(c, "add_f", "add", 0.5, i8(-3))
    qdq(c, "sub_f", "sub", 0.5, i8(3))
    qdq(c, "mul_f", "mul", 2.0, i8(-5))
    finish(c, ["add", "sub", "mul"])

    # Window means of codes at 2^-2 onto the same grid: a window of four
    # whose sum is 2 mod 4 is a half.
    c = Case("qdq_rounding_pooling")
    on_grid(c, "x", (1, 3, 6, 6), 0.25, 3)
    on_grid(c, "g", (1, 8, 4, 4), 0.25, 3, -60, 60)
    qdq(c, "x", "x0", 0.25, i8(3))
    qdq(c, "g", "g0", 0.25, i8(3))
    c.node("AveragePool", ["x0"], ["avg_f"], kernel_shape=[2, 2],
           strides=[2, 2])
    c.node("GlobalAveragePool", ["g0"], ["gap_f"])
    qdq(c, "avg_f", "avg", 0.25, i8(-7))
    # The mean of 16 codes onto a grid four times finer: a half where the
    # sum is 2 mod 4.
    qdq(c, "gap_f", "gap", 2.0**-4, i8(1))
    finish(c, ["avg", "gap"])

    # Products of codes at 2^-2 and weights at 2^-1 onto 2^-1: an exact
    # quarter of a step, so one sum in four is a half.
    for op, u in (("MatMul", False), ("Gemm", True)):
        c = Case("qdq_rounding_" + op.lower() + ("_uint8" if u else ""))
        zx = u8(128 + 3) if u else i8(-3)
        on_grid(c, "x", (5, 12), 0.25, zx, int(zx) - 40, int(zx) + 40)
        qdq(c, "x", "x0", 0.25, zx)
        w = rng.integers(-4, 5, size=(7, 12) if op == "Gemm" else (12, 7))
        c.node("DequantizeLinear", [c.const("w", w.astype(np.int8)),
                                    c.const("w_s", np.array(0.5, F32)),
                                    c.const("w_z", i8(0))], ["w_f"])
        ins = ["x0", "w_f"]
        attrs = {}
        if op == "Gemm":
            b = rng.integers(-300, 300, size=7).astype(np.int32)
            c.node("DequantizeLinear", [c.const("b", b),
                                        c.const("b_s", np.array(0.125, F32)),
                                        c.const("b_z", np.array(0, np.int32))],
                   ["b_f"])
            ins.append("b_f")
            attrs["transB"] = 1
        c.node(op, ins, ["y_f"], **attrs)
        qdq(c, "y_f", "y", 0.5, u8(128 - 5) if u else i8(5))
        finish(c, ["y"])

    # 3x3 (padded), 1x1 and depthwise convolutions, int8 and uint8.
    for name, k, group, u in (("conv3x3", 3, 1, False),
                              ("conv1x1", 1, 1, False),
                              ("conv_depthwise", 3, 4, False),
                              ("conv3x3_uint8", 3, 1, True)):
        c = Case("qdq_rounding_" + name)
        zx = u8(128 + 3) if u else i8(3)
        on_grid(c, "x", (1, 4, 6, 6), 0.25, zx, int(zx) - 40, int(zx) + 40)
        qdq(c, "x", "x0", 0.25, zx)
        depth = 4 if group > 1 else 6
        w = rng.integers(-3, 4, size=(depth, 4 // group, k, k))
        c.node("DequantizeLinear", [c.const("w", w.astype(np.int8)),
                                    c.const("w_s", np.array(0.5, F32)),
                                    c.const("w_z", i8(0))], ["w_f"])
        b = rng.integers(-200, 200, size=depth).astype(np.int32)
        c.node("DequantizeLinear", [c.const("b", b),
                                    c.const("b_s", np.array(0.125, F32)),
                                    c.const("b_z", np.array(0, np.int32))],
               ["b_f"])
        attrs = {"kernel_shape": [k, k]}
        if k == 3:
            attrs["pads"] = [1, 1, 1, 1]
        if group > 1:
            attrs["group"] = group
        c.node("Conv", ["x0", "w_f", "b_f"], ["y_f"], **attrs)
        qdq(c, "y_f", "y", 1.0, u8(128 - 5) if u else i8(-5))
        finish(c, ["y"])

    # Element-wise functions onto grids where their results meet halves:
    # Relu and LeakyRelu of quarters onto halves, Clip whose bounds lie at
    # halves, Sigmoid(0) = 1/2 and Exp(0) = 1 onto grids of 1 and 2.
    c = Case("qdq_rounding_tables")
    on_grid(c, "x", (4, 16), 0.25, 0, -40, 40)
    c.inputs["x"][0, :4] = 0
    qdq(c, "x", "x0", 0.25, i8(0))
    c.node("Relu", ["x0"], ["relu_f"])
    c.node("LeakyRelu", ["x0"], ["leaky_f"], alpha=0.5)
    c.node("Clip", ["x0", c.const("lo", np.array(-1.25, F32)),
                    c.const("hi", np.array(2.75, F32))], ["clip_f"])
    c.node("Sigmoid", ["x0"], ["sigmoid_f"])
    c.node("Exp", ["x0"], ["exp_f"])
    qdq(c, "relu_f", "relu", 0.5, i8(-3))
    qdq(c, "leaky_f", "leaky", 0.25, i8(-3))
    qdq(c, "clip_f", "clip", 0.5, i8(1))
    qdq(c, "sigmoid_f", "sigmoid", 1.0, i8(1))
    qdq(c, "exp_f", "exp", 2.0, i8(1))
    finish(c, ["relu", "leaky", "clip", "sigmoid", "exp"])

    # A convolution's Relu into a Concat with the model's input, onto a
    # third grid: the convolution's rounding at 0.25 belongs to the model
    # and no rewrite may choose its grid again.
    c = Case("qdq_relu_concat_keeps_grids")
    c.input("x", rng.uniform(-3, 3, size=(1, 2, 4, 5)).astype(F32))
    qdq(c, "x", "x0", 0.05, i8(1))
    w = rng.integers(-100, 101, size=(2, 2, 3, 3))
    c.node("DequantizeLinear", [c.const("w", w.astype(np.int8)),
                                c.const("w_s", np.array(0.01, F32)),
                                c.const("w_z", i8(0))], ["w_f"])
    c.node("Conv", ["x0", "w_f"], ["conv_f"], kernel_shape=[3, 3],
           pads=[1, 1, 1, 1])
    qdq(c, "conv_f", "conv", 0.25, i8(0))
    c.node("Relu", ["conv"], ["relu"])
    c.node("Concat", ["relu", "x0"], ["cat"], axis=1)
    qdq(c, "cat", "y", 0.07, i8(-19))
    c.node("Identity", ["y"], ["y_y"])
    c.ort_output("y_y")
    c.ort_level = "disabled"
    c.atol = 0.07 * 1.01
    c.rtol = 0
    c.backends_atol = c.atol
    cases.append(c)
    return cases


class QuantizableNet(nn.Module):
    """The blocks of torchvision's quantizable ResNet and MobileNetV2 in
    small: a convolution with batch normalization and Relu, a maximum pool,
    a depthwise and a pointwise convolution, a residual add with Relu, the
    global average and a linear classifier, between QuantStub and
    DeQuantStub."""

    def __init__(self):
        super().__init__()
        self.quant = torch.ao.quantization.QuantStub()
        self.conv1 = nn.Conv2d(3, 8, 3, stride=2, padding=1, bias=False)
        self.bn1 = nn.BatchNorm2d(8)
        self.relu1 = nn.ReLU()
        self.pool = nn.MaxPool2d(3, 2, 1)
        self.depthwise = nn.Conv2d(8, 8, 3, padding=1, groups=8)
        self.relu2 = nn.ReLU()
        self.pointwise = nn.Conv2d(8, 8, 1)
        self.add = nn.quantized.FloatFunctional()
        self.avg = nn.AdaptiveAvgPool2d(1)
        self.fc = nn.Linear(8, 10)
        self.dequant = torch.ao.quantization.DeQuantStub()

    def forward(self, x):
        x = self.quant(x)
        x = self.pool(self.relu1(self.bn1(self.conv1(x))))
        y = self.pointwise(self.relu2(self.depthwise(x)))
        x = self.add.add_relu(x, y)
        x = torch.flatten(self.avg(x), 1)
        return self.dequant(self.fc(x))


def export_quantized_pytorch_cases(manifest):
    """A network quantized by PyTorch (prepare, calibrate, convert, with the
    fbgemm configuration) and exported as torchvision's quantizable models
    are: QuantizeLinear -> Cast to UINT8 -> DequantizeLinear around float
    operators, weights of a scale per output channel. Expected values are
    PyTorch's own quantized run, within one step of the output."""
    torch.manual_seed(0)
    net = QuantizableNet().eval()
    with torch.no_grad():
        for p in net.bn1.parameters():
            p.uniform_(0.5, 1.5)
        net.bn1.running_mean.uniform_(-0.2, 0.2)
        net.bn1.running_var.uniform_(0.5, 1.5)
    torch.ao.quantization.fuse_modules(
        net, [["conv1", "bn1", "relu1"], ["depthwise", "relu2"]],
        inplace=True)
    net.qconfig = torch.ao.quantization.get_default_qconfig("fbgemm")
    torch.ao.quantization.prepare(net, inplace=True)
    with torch.no_grad():
        for _ in range(8):
            net(torch.rand(4, 3, 16, 16) * 2 - 1)
    torch.ao.quantization.convert(net, inplace=True)
    x = torch.rand(4, 3, 16, 16) * 2 - 1
    with torch.no_grad():
        y = net(x)
    step = float(net.fc.scale)
    for opset in (13, 17):
        name = "pytorch_quantized_net_opset%d" % opset
        path = os.path.join(OUT, name + ".onnx")
        torch.onnx.export(net, x, path, opset_version=opset,
                          input_names=["input"], output_names=["output0"])
        model = onnx.load(path)
        save(name, model, {"input": x.numpy()}, {"output0": y.numpy()},
             manifest, 0, step * 1.01, 0,
             "exported by PyTorch %s, quantized" % torch.__version__,
             folding=True)
        manifest[-1]["backends_atol"] = step * 1.01


def export_pytorch_cases(manifest):
    torch.manual_seed(0)
    # Negative inputs, which zero pads and ignored pads tell apart.
    export_network("pytorch_pad_then_pool", PadThenPool(),
                   torch.rand(1, 2, 5, 6) * 2 - 1.5, manifest)
    torch.manual_seed(0)
    export_network("pytorch_ceil_mode_pools", CeilModePools(),
                   torch.rand(2, 3, 8, 10) * 2 - 1, manifest)
    torch.manual_seed(0)
    export_network("pytorch_reduce_sum_axes", ReduceOverAxes(),
                   torch.rand(2, 3, 4, 5), manifest)


#===------------------------------------------------------------------===#
# Real networks
#===------------------------------------------------------------------===#

class SequenceModel(nn.Module):
    """An LSTM over a sequence with a classifier on its last state."""

    def __init__(self):
        super().__init__()
        self.lstm = nn.LSTM(6, 16, num_layers=2, batch_first=False)
        self.head = nn.Linear(16, 4)

    def forward(self, x):
        y, (h, _) = self.lstm(x)
        return torch.softmax(self.head(h[-1]), dim=1), y


class ResizePadModel(nn.Module):
    """Convolutions with explicit padding and a nearest upsampling."""

    def __init__(self):
        super().__init__()
        self.down = nn.Conv2d(3, 8, 3, stride=2)
        self.up = nn.Conv2d(8, 4, 3)

    def forward(self, x):
        x = torch.relu(self.down(TF.pad(x, (1, 2, 1, 0), value=0.5)))
        x = TF.interpolate(x, scale_factor=2.0, mode="nearest")
        return self.up(TF.pad(x, (1, 1, 1, 1)))


class ShapeArithmeticModel(nn.Module):
    """Slices, gathers and concatenations whose sizes PyTorch computes
    from shapes."""

    def __init__(self):
        super().__init__()
        self.fc = nn.Linear(8, 3)

    def forward(self, x):
        n = x.shape[0]
        half = x.shape[2] // 2
        a = x[:, 1:, :half]
        b = x[:, :2, half:]
        y = torch.cat([a, b], dim=2)
        z = y.reshape(n, -1)
        picked = z[:, [0, 3, 5, 2, 7, 1, 6, 4]]
        return self.fc(picked), x[:, -1]


def export_network(name, module, x, manifest):
    torch.manual_seed(0)
    module.eval()
    path = os.path.join(OUT, name + ".onnx")
    with torch.no_grad():
        ys = module(x)
    ys = ys if isinstance(ys, tuple) else (ys,)
    names = ["output%d" % i for i in range(len(ys))]
    torch.onnx.export(module, x, path, opset_version=13, input_names=["input"],
                      output_names=names, do_constant_folding=True)
    model = onnx.load(path)
    save(name, model, {"input": x.numpy()},
         {n: y.numpy() for n, y in zip(names, ys)}, manifest, 1e-5, 1e-5, 0,
         "exported by PyTorch " + torch.__version__, folding=True)


def qdq_cases():
    """Quantized operators as ONNX quantization tools write them, float
    operators between QuantizeLinear and DequantizeLinear: uint8 activations
    of zero point 128 or int8 ones, int8 weights of one scale or of a scale
    (and zero point) per output channel, in plain, grouped and depthwise
    convolutions and in matrix products, an int32 bias of the input's scale
    times the weights', with and without a Relu. A result may lie one output step
    from the chain's. ONNX Runtime runs them with its graph optimizations
    off, as the float operators they are: optimized, it runs them on its
    own int8 operators, which give other values (by up to 51 steps) at the
    borders of a padded convolution and in a MatMul whose int8 input's zero
    point is not 0."""
    rng = np.random.default_rng(29)
    cases = []

    def zero_point(u8, value):
        return np.array(value + 128, np.uint8) if u8 else np.array(value,
                                                                    np.int8)

    def weights(c, name, w, per_channel, axis, zero_points=False):
        """DequantizeLinear of int8 weights \p w: one scale, or one per
        slice along \p axis; zero points 0, or drawn where \p zero_points
        (per slice)."""
        n = w.shape[axis]
        scale = (rng.uniform(0.002, 0.01, size=n) if per_channel
                 else np.array(0.005)).astype(F32)
        zp = (rng.integers(-9, 10, size=n).astype(np.int8) if zero_points
              else np.zeros(scale.shape, np.int8))
        attrs = {"axis": axis} if per_channel else {}
        c.node("DequantizeLinear", [c.const(name, w), c.const(name + "_s",
                                                              scale),
                                    c.const(name + "_z", zp)],
               [name + "_f"], **attrs)
        return scale

    def bias(c, name, n, accScale, per_channel):
        b = rng.integers(-3000, 3000, size=n).astype(np.int32)
        attrs = {"axis": 0} if per_channel else {}
        c.node("DequantizeLinear", [c.const(name, b),
                                    c.const(name + "_s", accScale),
                                    c.const(name + "_z",
                                            np.zeros(accScale.shape,
                                                     np.int32))],
               [name + "_f"], **attrs)

    def qdq(c, x, y, scale, zp):
        s = c.const(y + "_s", np.array(scale, F32))
        z = c.const(y + "_z", zp)
        c.node("QuantizeLinear", [x, s, z], [y + "_q"])
        c.node("DequantizeLinear", [y + "_q", s, z], [y])

    def conv_case(name, u8, per_channel, with_bias, relu, layers=1,
                  bias_scale=1.0, float_output=False, group=1, depth=6,
                  weight_zero_points=False):
        """\p bias_scale scales the bias's scale away from the input's
        times the weights'; \p float_output makes the convolution's float
        result an output too. Either leaves the chain in float. \p group
        and \p depth are the convolution's group and output channels."""
        c = Case(name)
        C, H = 4, 6
        c.input("x", rng.uniform(-2, 2, size=(1, C, H, H)).astype(F32))
        sx = F32(4 / 255)
        qdq(c, "x", "x0", sx, zero_point(u8, 0 if u8 else 3))
        prev, sprev = "x0", sx
        for layer in range(layers):
            D = depth
            w = rng.integers(-127, 128,
                             size=(D, C // group, 3, 3)).astype(np.int8)
            l = "l%d" % layer
            ws = weights(c, l + "_w", w, per_channel, 0, weight_zero_points)
            ins = [prev, l + "_w_f"]
            if with_bias:
                bias(c, l + "_b", D, (sprev * ws * bias_scale).astype(F32),
                     per_channel)
                ins.append(l + "_b_f")
            c.node("Conv", ins, [l + "_y"], pads=[1, 1, 1, 1],
                   kernel_shape=[3, 3], **({"group": group} if group > 1
                                           else {}))
            out = l + "_y"
            if float_output:
                c.node("Identity", [out], ["conv"])
                c.ort_output("conv")
            if relu:
                c.node("Relu", [out], [l + "_r"])
                out = l + "_r"
            sy = F32(10 / 255)
            qdq(c, out, l + "_out", sy, zero_point(u8, 0 if u8 else -5))
            prev, sprev, C = l + "_out", sy, D
        c.node("Identity", [prev], ["y"])
        c.ort_output("y")
        c.ort_level = "disabled"
        # Each layer's stored result may lie one step from ONNX Runtime's,
        # and a step in one layer moves the next by a little more.
        c.atol = float(sprev) * (1.01 if layers == 1 else 2.01)
        c.rtol = 0
        c.backends_atol = c.atol
        cases.append(c)

    conv_case("qdq_conv_uint8", True, False, True, True, layers=2)
    conv_case("qdq_conv_int8", False, False, False, False)
    conv_case("qdq_conv_uint8_channelwise", True, True, True, True)
    conv_case("qdq_conv_int8_channelwise", False, True, False, False)
    conv_case("qdq_conv_other_bias_scale", True, False, True, False,
              bias_scale=1.5)
    conv_case("qdq_conv_float_output", True, False, True, True,
              float_output=True)

    def matrix_case(name, op, u8, with_bias, relu, per_channel=False,
                    axis=None):
        """Weights of one scale, or of one per output column (per slice
        along \p axis where given)."""
        c = Case(name)
        M, K, N = 3, 20, 7
        c.input("x", rng.uniform(-2, 2, size=(M, K)).astype(F32))
        sx = F32(4 / 255)
        qdq(c, "x", "x0", sx, zero_point(u8, 0 if u8 else -2))
        transB = op == "Gemm"
        w = rng.integers(-127, 128, size=(N, K) if transB else (K, N))
        if axis is None:
            axis = 0 if transB else 1
        ws = weights(c, "w", w.astype(np.int8), per_channel, axis)
        ins = ["x0", "w_f"]
        if with_bias:
            bias(c, "b", N, (sx * ws).astype(F32), per_channel)
            ins.append("b_f")
        attrs = {"transB": 1} if transB else {}
        c.node(op, ins, ["y0"], **attrs)
        out = "y0"
        if relu:
            c.node("Relu", [out], ["r"])
            out = "r"
        sy = F32(12 / 255)
        qdq(c, out, "y1", sy, zero_point(u8, 0 if u8 else 4))
        c.node("Identity", ["y1"], ["y"])
        c.ort_output("y")
        c.ort_level = "disabled"
        c.atol = float(sy) * 1.01
        c.rtol = 0
        c.backends_atol = c.atol
        cases.append(c)

    matrix_case("qdq_gemm_uint8", "Gemm", True, True, True)
    matrix_case("qdq_matmul_int8", "MatMul", False, False, False)
    # Cases added later draw after the earlier ones, whose files stay.
    conv_case("qdq_conv_depthwise_channelwise", True, True, True, True,
              group=4, depth=4)
    conv_case("qdq_conv_grouped_channelwise", False, True, True, False,
              group=2, weight_zero_points=True)
    conv_case("qdq_conv_int8_channelwise_relu", False, True, False, True,
              layers=2)
    matrix_case("qdq_gemm_uint8_channelwise", "Gemm", True, True, True,
                per_channel=True)
    matrix_case("qdq_matmul_int8_channelwise", "MatMul", False, False, False,
                per_channel=True)
    # A scale per input row of the weights: no quantized operator.
    matrix_case("qdq_matmul_scale_per_input", "MatMul", False, False, False,
                per_channel=True, axis=0)
    cases.extend(qdq_chain_cases(rng, qdq, zero_point))
    return cases


def qdq_chain_cases(rng, qdq, zero_point):
    """Chains of other operators between DequantizeLinear and
    QuantizeLinear that load as quantized operators: element-wise functions
    of one value (Sigmoid, x * Sigmoid(x) through a Q/DQ pair, Clip), Add
    and Mul of two values (one broadcast, as in a squeeze-excite block),
    pooling, Concat of inputs of other scales and data movement; and uint8
    values that MaxPool, SpaceToDepth, Transpose and Flatten read before
    their DequantizeLinear. A result may lie one output step from the
    chain's; ONNX Runtime runs the chains as the float operators they are
    (graph optimizations off)."""
    cases = []

    def case(name, shape, lo=-3.0, hi=3.0):
        c = Case(name)
        c.input("x", rng.uniform(lo, hi, size=shape).astype(F32))
        return c

    def finish(c, out, sy, steps=1):
        c.node("Identity", [out], ["y"])
        c.ort_output("y")
        c.ort_level = "disabled"
        c.atol = float(sy) * (steps + 0.01)
        c.rtol = 0
        c.backends_atol = c.atol
        cases.append(c)

    def unary_case(name, op, sy, zy, u8=True, **attrs):
        c = case(name, (1, 3, 5, 7))
        qdq(c, "x", "x0", F32(6 / 255), zero_point(u8, 0 if u8 else 1))
        c.node(op, ["x0"], ["u"], **attrs)
        qdq(c, "u", "y0", sy, zero_point(u8, zy))
        finish(c, "y0", sy)

    unary_case("qdq_chain_sigmoid", "Sigmoid", F32(1 / 255), -128)
    unary_case("qdq_chain_tanh_int8", "Tanh", F32(2 / 255), 0, u8=False)
    unary_case("qdq_chain_leaky_relu", "LeakyRelu", F32(4 / 255), -60,
               alpha=0.1)

    # x * Sigmoid(x), the Sigmoid's result quantized on the way: one table
    # of x's stored values.
    c = case("qdq_chain_silu", (1, 4, 6, 6))
    sx = F32(6 / 255)
    qdq(c, "x", "x0", sx, zero_point(True, 0))
    c.node("Sigmoid", ["x0"], ["s"])
    qdq(c, "s", "s0", F32(1 / 255), zero_point(True, -128))
    c.node("Mul", ["x0", "s0"], ["m"])
    sy = F32(4 / 255)
    qdq(c, "m", "y0", sy, zero_point(True, -100))
    finish(c, "y0", sy)

    # Clip between the Q/DQ pairs, then a Relu of its own scale.
    c = case("qdq_chain_clip_relu", (2, 3, 4, 4))
    qdq(c, "x", "x0", sx, zero_point(False, 3))
    lo = c.const("clip_lo", np.array(-1.0, F32))
    hi = c.const("clip_hi", np.array(2.0, F32))
    c.node("Clip", ["x0", lo, hi], ["k"])
    qdq(c, "k", "k0", F32(3 / 255), zero_point(False, -43))
    c.node("Relu", ["k0"], ["r"])
    sy = F32(2 / 255)
    qdq(c, "r", "y0", sy, zero_point(False, -128))
    finish(c, "y0", sy)

    # A squeeze-excite block: the global average of x, its Sigmoid, and x
    # times it, broadcast over the pixels; then a residual Add.
    c = case("qdq_chain_squeeze_excite", (1, 6, 5, 5))
    qdq(c, "x", "x0", sx, zero_point(True, 0))
    c.node("GlobalAveragePool", ["x0"], ["g"])
    qdq(c, "g", "g0", F32(2 / 255), zero_point(True, 0))
    c.node("Sigmoid", ["g0"], ["gs"])
    qdq(c, "gs", "gs0", F32(1 / 255), zero_point(True, -128))
    c.node("Mul", ["x0", "gs0"], ["m"])
    qdq(c, "m", "m0", F32(5 / 255), zero_point(True, 0))
    c.node("Add", ["m0", "x0"], ["a"])
    sy = F32(10 / 255)
    qdq(c, "a", "y0", sy, zero_point(True, 0))
    # The Add reads the Mul's result one step off.
    finish(c, "y0", sy, steps=2)

    # Add and Mul of two inputs of their own scales.
    c = case("qdq_chain_add_mul", (1, 3, 4, 5))
    c.input("b", rng.uniform(-1, 1, size=(1, 3, 4, 5)).astype(F32))
    qdq(c, "x", "x0", sx, zero_point(False, -7))
    qdq(c, "b", "b0", F32(2 / 255), zero_point(False, 5))
    c.node("Add", ["x0", "b0"], ["a"])
    qdq(c, "a", "a0", F32(8 / 255), zero_point(False, 2))
    c.node("Mul", ["a0", "b0"], ["m"])
    sy = F32(4 / 255)
    qdq(c, "m", "y0", sy, zero_point(False, 0))
    finish(c, "y0", sy, steps=2)

    # Pooling: a padded average without the pads, a padded maximum, and the
    # global average, each to a scale of its own.
    c = case("qdq_chain_pooling", (1, 3, 7, 7))
    qdq(c, "x", "x0", sx, zero_point(True, 0))
    c.node("AveragePool", ["x0"], ["ap"], kernel_shape=[3, 3],
           strides=[2, 2], pads=[1, 1, 1, 1])
    qdq(c, "ap", "ap0", F32(3 / 255), zero_point(True, 0))
    c.node("MaxPool", ["ap0"], ["mp"], kernel_shape=[2, 2], pads=[0, 0, 1, 1])
    qdq(c, "mp", "mp0", F32(4 / 255), zero_point(True, -20))
    c.node("GlobalAveragePool", ["mp0"], ["g"])
    sy = F32(2 / 255)
    qdq(c, "g", "y0", sy, zero_point(True, -30))
    finish(c, "y0", sy, steps=3)

    # Concat of two inputs of other scales, then data movement: a
    # Transpose, a Reshape and a Flatten, each between Q/DQ pairs.
    c = case("qdq_chain_concat_movement", (1, 2, 3, 4))
    c.input("b", rng.uniform(-1, 1, size=(1, 3, 3, 4)).astype(F32))
    qdq(c, "x", "x0", sx, zero_point(True, 0))
    qdq(c, "b", "b0", F32(2 / 255), zero_point(True, 0))
    c.node("Concat", ["x0", "b0"], ["cat"], axis=1)
    sc = F32(5 / 255)
    qdq(c, "cat", "cat0", sc, zero_point(True, 0))
    c.node("Transpose", ["cat0"], ["t"], perm=[0, 2, 3, 1])
    qdq(c, "t", "t0", sc, zero_point(True, 0))
    shape = c.const("shape", np.array([1, 12, 5], np.int64))
    c.node("Reshape", ["t0", shape], ["rs"])
    qdq(c, "rs", "rs0", sc, zero_point(True, 0))
    c.node("Flatten", ["rs0"], ["f"], axis=1)
    qdq(c, "f", "y0", sc, zero_point(True, 0))
    finish(c, "y0", sc)

    # uint8 values that data movement reads before their DequantizeLinear.
    c = case("qdq_chain_uint8_movement", (1, 4, 6, 6))
    s8 = c.const("x_s", np.array(sx, F32))
    z8 = c.const("x_z", zero_point(True, 10))
    c.node("QuantizeLinear", ["x", s8, z8], ["xq"])
    c.node("MaxPool", ["xq"], ["mq"], kernel_shape=[3, 3], strides=[1, 1],
           pads=[1, 1, 1, 1])
    c.node("SpaceToDepth", ["mq"], ["sq"], blocksize=2)
    c.node("Transpose", ["sq"], ["tq"], perm=[0, 2, 3, 1])
    c.node("Flatten", ["tq"], ["fq"], axis=1)
    c.node("DequantizeLinear", ["fq", s8, z8], ["f"])
    c.node("Sigmoid", ["f"], ["s"])
    sy = F32(1 / 255)
    qdq(c, "s", "y0", sy, zero_point(True, -128))
    finish(c, "y0", sy)

    # Float nodes that stay float: a Softmax, and an Add of a float value.
    c = case("qdq_chain_stays_float", (2, 10))
    qdq(c, "x", "x0", sx, zero_point(True, 0))
    c.node("Softmax", ["x0"], ["sm"], axis=1)
    qdq(c, "sm", "sm0", F32(1 / 255), zero_point(True, -128))
    c.node("Add", ["sm0", "x"], ["a"])
    sy = F32(8 / 255)
    qdq(c, "a", "y0", sy, zero_point(True, 0))
    finish(c, "y0", sy)

    # A Relu after an Add, as in a residual block: straight after it, to a
    # zero point above the lowest code (the int8 Add's result clamped at it);
    # and between a Q/DQ pair and a Quantize of the pair's own uint8
    # parameters of zero point 0 (the Add's own range then starts at 0).
    c = case("qdq_chain_add_relu", (1, 3, 4, 5))
    c.input("b", rng.uniform(-2, 2, size=(1, 3, 4, 5)).astype(F32))
    qdq(c, "x", "x0", sx, zero_point(False, 3))
    qdq(c, "b", "b0", F32(3 / 255), zero_point(False, -4))
    c.node("Add", ["x0", "b0"], ["a"])
    c.node("Relu", ["a"], ["r"])
    sy = F32(6 / 255)
    qdq(c, "r", "y0", sy, zero_point(False, -40))
    finish(c, "y0", sy)

    c = case("qdq_chain_add_pair_relu", (1, 3, 4, 5))
    c.input("b", rng.uniform(-2, 2, size=(1, 3, 4, 5)).astype(F32))
    qdq(c, "x", "x0", sx, zero_point(True, 0))
    qdq(c, "b", "b0", F32(3 / 255), zero_point(True, -10))
    c.node("Add", ["x0", "b0"], ["a"])
    sy = F32(5 / 255)
    qdq(c, "a", "a0", sy, zero_point(True, -128))
    c.node("Relu", ["a0"], ["r"])
    qdq(c, "r", "y0", sy, zero_point(True, -128))
    finish(c, "y0", sy)
    return cases


def main():
    os.makedirs(OUT, exist_ok=True)
    manifest = []
    for group in (neural_network_cases, control_flow_cases, shape_cases,
                  quantization_cases, elementwise_cases, data_cases,
                  detection_audio_cases):
        for case in group():
            case.write(manifest)
    torch.manual_seed(0)
    export_network("lstm_sequence", SequenceModel(), torch.rand(5, 2, 6),
                   manifest)
    torch.manual_seed(0)
    export_network("resize_pad", ResizePadModel(), torch.rand(1, 3, 9, 8),
                   manifest)
    torch.manual_seed(0)
    export_network("shape_arithmetic", ShapeArithmeticModel(),
                   torch.rand(2, 3, 4), manifest)
    # Cases added later draw after the earlier ones, whose files stay.
    for case in attribute_cases():
        case.write(manifest)
    export_pytorch_cases(manifest)
    for case in onnx_runtime_cases():
        case.write(manifest)
    for case in qdq_cases():
        case.write(manifest)
    for case in integer_data_cases():
        case.write(manifest)
    export_quantized_pytorch_cases(manifest)
    for case in qdq_rounding_cases():
        case.write(manifest)
    with open(os.path.join(OUT, "manifest.json"), "w") as f:
        json.dump(manifest, f, indent=1, sort_keys=True)
        f.write("\n")


if __name__ == "__main__":
    main()
