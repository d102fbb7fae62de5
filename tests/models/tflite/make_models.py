#!/usr/bin/python3
"""Writes the small TFLite models that the importer tests load.

Each model is written as flatc JSON against lib/Importer/tflite/schema.fbs
and turned into a .tflite file by `flatc -b`; its inputs are written as raw
little-endian files, and models.json lists every model with its inputs and
outputs. make_reference.js then runs every model in the reference runtime
and writes the expected outputs. Needs Debian's flatbuffers-compiler,
python3-flatbuffers (custom options), python3-numpy, and for the digit
classifiers python3-torch and python3-sklearn:
    /usr/bin/python3 tests/models/tflite/make_models.py
CI does not run this script; the committed files are what the tests read.
"""

import json
import os
import subprocess
import tempfile

import numpy as np
from flatbuffers import flexbuffers

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
SCHEMA = os.path.join(ROOT, "lib", "Importer", "tflite", "schema.fbs")

NP_TYPES = {"FLOAT32": np.float32, "INT32": np.int32, "INT64": np.int64,
            "INT8": np.int8, "UINT8": np.uint8, "BOOL": np.bool_,
            "INT16": np.int16, "FLOAT16": np.float16}
MANIFEST_TYPES = {"FLOAT32": "float32", "INT32": "int32", "INT64": "int64",
                  "INT8": "int8", "UINT8": "uint8", "BOOL": "bool",
                  "INT16": "int16"}


class Model:
    """One subgraph of tensors and operators, written as flatc JSON."""

    def __init__(self, name):
        self.name = name
        self.tensors = []
        self.buffers = [{}]
        self.codes = []
        self.operators = []
        self.inputs = []
        self.outputs = []
        self.input_data = {}

    def tensor(self, name, shape, type="FLOAT32", data=None, quant=None):
        t = {"name": name, "shape": list(shape), "type": type}
        if data is not None:
            raw = np.asarray(data, NP_TYPES[type]).reshape(shape).tobytes()
            self.buffers.append({"data": list(raw)})
            t["buffer"] = len(self.buffers) - 1
        if quant is not None:
            t["quantization"] = quant
        self.tensors.append(t)
        return len(self.tensors) - 1

    def input(self, name, shape, data, type="FLOAT32", quant=None):
        idx = self.tensor(name, shape, type, quant=quant)
        self.inputs.append(idx)
        self.input_data[idx] = np.asarray(data, NP_TYPES[type]).reshape(shape)
        return idx

    def output(self, idx):
        self.outputs.append(idx)
        return idx

    def op(self, code, inputs, outputs, options=None, version=1, custom=None,
           custom_options=None):
        key = (code, custom, version)
        if key not in self.codes:
            self.codes.append(key)
        o = {"opcode_index": self.codes.index(key), "inputs": list(inputs),
             "outputs": list(outputs)}
        if options is not None:
            o["builtin_options_type"] = options[0]
            o["builtin_options"] = options[1]
        if custom_options is not None:
            o["custom_options"] = list(flexbuffers.Dumps(custom_options))
        self.operators.append(o)

    def to_json(self):
        codes = []
        for code, custom, version in self.codes:
            c = {"builtin_code": code, "version": version}
            if custom:
                c["custom_code"] = custom
            codes.append(c)
        return {"version": 3, "operator_codes": codes,
                "subgraphs": [{"tensors": self.tensors, "inputs": self.inputs,
                               "outputs": self.outputs,
                               "operators": self.operators,
                               "name": "main"}],
                "description": "tarq test model " + self.name,
                "buffers": self.buffers}


MODELS = []


# Element types that the reference runtime cannot take or give at a model's
# boundary; its copy of such a model converts them from and to float.
WRAPPED = ("INT8", "UINT8", "INT16", "BOOL", "INT64")


def real_values(t, data):
    """What an input holds, as the float the reference copy reads."""
    data = np.asarray(data, NP_TYPES[t["type"]]).astype(np.float64)
    if "quantization" in t:
        qp = t["quantization"]
        data = (data - qp["zero_point"][0]) * qp["scale"][0]
    return data.astype(np.float32)


def reference_copy(model):
    """The model with float inputs and outputs where its own cannot be read
    by the reference runtime: QUANTIZE or CAST after each such input,
    DEQUANTIZE or CAST before each such output."""
    ref = Model(model.name + ".ref")
    ref.tensors = [dict(t) for t in model.tensors]
    ref.buffers = model.buffers
    ref.codes = list(model.codes)
    ref.operators = list(model.operators)
    front = []
    for k, idx in enumerate(model.inputs):
        t = model.tensors[idx]
        if t["type"] not in WRAPPED:
            ref.inputs.append(idx)
            continue
        f = ref.tensor(t["name"] + ".float", t["shape"])
        ref.inputs.append(f)
        code = "QUANTIZE" if "quantization" in t else "CAST"
        saved = ref.operators
        ref.operators = []
        ref.op(code, [f], [idx])
        front += ref.operators
        ref.operators = saved
    ref.operators = front + ref.operators
    for idx in model.outputs:
        t = model.tensors[idx]
        if t["type"] not in WRAPPED:
            ref.outputs.append(idx)
            continue
        f = ref.tensor(t["name"] + ".float", t["shape"])
        ref.outputs.append(f)
        ref.op("DEQUANTIZE" if "quantization" in t else "CAST", [idx], [f])
    return ref


def flatc(model, out=HERE):
    """Writes \p model as OUT/NAME.tflite."""
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, model.name + ".json")
        with open(src, "w") as f:
            json.dump(model.to_json(), f)
        subprocess.run(["flatc", "-b", "-o", out, SCHEMA, src], check=True)


def write(model, tolerance, note="", cases=None, numpy_outputs=None):
    """Writes the model and one manifest entry per case of input data (by
    default the model's own inputs). Tolerances are absolute, in quantization
    steps for quantized outputs."""
    flatc(model)
    wrapped = any(model.tensors[i]["type"] in WRAPPED
                  for i in model.inputs + model.outputs)
    if wrapped:
        flatc(reference_copy(model))
    if cases is None:
        cases = [("", model.input_data)]
    for suffix, data in cases:
        name = model.name + suffix
        entry = {"name": name, "model": model.name + ".tflite",
                 "tolerance": tolerance, "inputs": [], "outputs": []}
        if wrapped:
            entry["reference_model"] = model.name + ".ref.tflite"
        if numpy_outputs is not None:
            # The reference runtime cannot run this model: the expected
            # outputs are computed here, as real values.
            entry["reference"] = "numpy"
            for i, values in enumerate(numpy_outputs):
                np.asarray(values, np.float32).tofile(
                    os.path.join(HERE, "%s.out.%d.bin" % (name, i)))
        if note:
            entry["note"] = note
        for i, idx in enumerate(model.inputs):
            t = model.tensors[idx]
            fname = "%s.in.%d.bin" % (name, i)
            np.asarray(data[idx], NP_TYPES[t["type"]]).tofile(
                os.path.join(HERE, fname))
            spec = {"name": t["name"], "type": MANIFEST_TYPES[t["type"]],
                    "shape": t["shape"], "file": fname}
            if t["type"] in WRAPPED:
                spec["reference_file"] = "%s.refin.%d.bin" % (name, i)
                real_values(t, data[idx]).tofile(
                    os.path.join(HERE, spec["reference_file"]))
            entry["inputs"].append(spec)
        for i, idx in enumerate(model.outputs):
            t = model.tensors[idx]
            spec = {"name": t["name"], "type": MANIFEST_TYPES[t["type"]],
                    "shape": t["shape"], "file": "%s.out.%d.bin" % (name, i)}
            if t["type"] in WRAPPED:
                spec["reference_type"] = "float32"
            entry["outputs"].append(spec)
        MODELS.append(entry)


rng = np.random.default_rng(20261219)


def rand(*shape, lo=-1.0, hi=1.0):
    return rng.uniform(lo, hi, size=shape).astype(np.float32)


def q(scale, zero_point, dim=None):
    d = {"scale": list(np.atleast_1d(scale).astype(float)),
         "zero_point": [int(z) for z in np.atleast_1d(zero_point)]}
    if dim is not None:
        d["quantized_dimension"] = dim
    return d


#===-------------------------------------------------------------------===#
# Elementwise arithmetic
#===-------------------------------------------------------------------===#

def elementwise():
    m = Model("elementwise")
    x = m.input("x", [2, 3, 4], rand(2, 3, 4, lo=0.1, hi=2.0))
    y = m.input("y", [4], rand(4, lo=0.5, hi=1.5))
    r = m.input("r", [3, 1], rand(3, 1, lo=-2, hi=2))
    binary = [("ADD", "AddOptions", "RELU6", [x, y]),
              ("MUL", "MulOptions", "RELU_N1_TO_1", [x, r]),
              ("SUB", "SubOptions", "RELU", [x, y]),
              ("DIV", "DivOptions", "NONE", [x, y]),
              ("MAXIMUM", None, None, [x, y]),
              ("MINIMUM", None, None, [x, r]),
              ("POW", None, None, [x, y])]
    for code, opts, act, ins in binary:
        o = m.output(m.tensor(code.lower(), [2, 3, 4]))
        options = (opts, {"fused_activation_function": act}) if opts else None
        m.op(code, ins, [o], options)
    for code in ["LESS", "GREATER", "GREATER_EQUAL", "LESS_EQUAL", "EQUAL",
                 "NOT_EQUAL"]:
        o = m.output(m.tensor(code.lower(), [2, 3, 4], "BOOL"))
        m.op(code, [x, y], [o])
    unary = ["FLOOR", "LOGISTIC", "RELU", "RELU_N1_TO_1", "RELU6", "TANH",
             "EXP", "NEG", "SIN", "LOG", "SQRT", "RSQRT", "SQUARE", "ABS",
             "CEIL", "COS", "ROUND", "HARD_SWISH"]
    shifted = m.tensor("shifted", [2, 3, 4])
    m.op("SUB", [x, m.tensor("one", [1], data=[1.0])], [shifted],
         ("SubOptions", {}))
    for code in unary:
        o = m.output(m.tensor(code.lower(), [2, 3, 4]))
        src = x if code in ("LOG", "SQRT", "RSQRT") else shifted
        m.op(code, [src], [o])
    o = m.output(m.tensor("leaky_relu", [2, 3, 4]))
    m.op("LEAKY_RELU", [shifted], [o], ("LeakyReluOptions", {"alpha": 0.2}))
    slope = m.tensor("slope", [1, 4], data=[0.1, -0.2, 0.3, 0.5])
    o = m.output(m.tensor("prelu", [2, 3, 4]))
    m.op("PRELU", [shifted, slope], [o])
    write(m, 1e-5)


def logical():
    m = Model("logical")
    a = m.input("a", [2, 3], [1, 0, 1, 0, 1, 1], "BOOL")
    b = m.input("b", [2, 3], [1, 1, 0, 0, 0, 1], "BOOL")
    for code in ["LOGICAL_OR", "LOGICAL_AND"]:
        o = m.output(m.tensor(code.lower(), [2, 3], "BOOL"))
        m.op(code, [a, b], [o])
    o = m.output(m.tensor("logical_not", [2, 3], "BOOL"))
    m.op("LOGICAL_NOT", [a], [o])
    write(m, 0)


def quantize():
    m = Model("quantize")
    x = m.input("x", [2, 5], rand(2, 5, lo=-3, hi=3))
    a = m.input("a", [2, 5], rng.integers(-128, 128, (2, 5)), "INT8",
                q(0.25, -7))
    qx = m.output(m.tensor("qx", [2, 5], "INT8", quant=q(0.05, -3)))
    m.op("QUANTIZE", [x], [qx])
    rq = m.output(m.tensor("rq", [2, 5], "INT8", quant=q(0.1, 7)))
    m.op("QUANTIZE", [qx], [rq])
    o = m.output(m.tensor("dequantized", [2, 5]))
    m.op("DEQUANTIZE", [a], [o])
    write(m, 1, "int8: within one quantization step")


#===-------------------------------------------------------------------===#
# Convolutions
#===-------------------------------------------------------------------===#

def conv_float():
    m = Model("conv_float")
    x = m.input("x", [1, 5, 5, 2], rand(1, 5, 5, 2))
    cases = [("same_s2_relu", [4, 3, 3, 2], "SAME", 2, 1, "RELU", [1, 3, 3, 4]),
             ("valid_dil2", [3, 3, 3, 2], "VALID", 1, 2, "NONE", [1, 1, 1, 3]),
             ("same_k4", [2, 4, 4, 2], "SAME", 1, 1, "RELU6", [1, 5, 5, 2])]
    for name, fshape, pad, s, d, act, oshape in cases:
        w = m.tensor(name + ".w", fshape, data=rand(*fshape))
        b = m.tensor(name + ".b", [fshape[0]], data=rand(fshape[0]))
        o = m.output(m.tensor(name, oshape))
        m.op("CONV_2D", [x, w, b], [o],
             ("Conv2DOptions", {"padding": pad, "stride_w": s, "stride_h": s,
                                "dilation_w_factor": d,
                                "dilation_h_factor": d,
                                "fused_activation_function": act}))
    write(m, 1e-5)


def depthwise_float():
    m = Model("depthwise_float")
    x = m.input("x", [1, 6, 6, 3], rand(1, 6, 6, 3))
    cases = [("mult2_dil2", 2, "SAME", 1, 2, "RELU6", [1, 6, 6, 6], 2),
             ("valid_s2", 1, "VALID", 2, 1, "NONE", [1, 2, 2, 3], 1)]
    for name, mult, pad, s, d, act, oshape, version in cases:
        c = 3 * mult
        w = m.tensor(name + ".w", [1, 3, 3, c], data=rand(1, 3, 3, c))
        b = m.tensor(name + ".b", [c], data=rand(c))
        o = m.output(m.tensor(name, oshape))
        m.op("DEPTHWISE_CONV_2D", [x, w, b], [o],
             ("DepthwiseConv2DOptions",
              {"padding": pad, "stride_w": s, "stride_h": s,
               "depth_multiplier": mult, "dilation_w_factor": d,
               "dilation_h_factor": d, "fused_activation_function": act}),
             version=version)
    write(m, 1e-5)


def per_axis(w, axis):
    """Symmetric int8 weights with one scale per index of \\p axis."""
    other = tuple(i for i in range(w.ndim) if i != axis)
    scales = np.abs(w).max(axis=other) / 127.0
    shape = [1] * w.ndim
    shape[axis] = -1
    qw = np.clip(np.round(w / scales.reshape(shape)), -127, 127)
    return qw.astype(np.int8), scales.astype(np.float32)


def quantize_bias(b, scales):
    return np.round(b / scales).astype(np.int32)


def conv_int8():
    m = Model("conv_int8")
    in_s, in_zp = 0.02, 3
    xf = rand(1, 5, 5, 2)
    x = m.input("x", [1, 5, 5, 2],
                np.clip(np.round(xf / in_s) + in_zp, -128, 127), "INT8",
                q(in_s, in_zp))
    wf = rand(4, 3, 3, 2)
    qw, ws = per_axis(wf, 0)
    bs = ws * in_s
    w = m.tensor("conv.w", [4, 3, 3, 2], "INT8", qw, q(ws, [0] * 4, 0))
    b = m.tensor("conv.b", [4], "INT32", quantize_bias(rand(4), bs),
                 q(bs, [0] * 4, 0))
    o = m.output(m.tensor("conv", [1, 3, 3, 4], "INT8", quant=q(0.03, -5)))
    m.op("CONV_2D", [x, w, b], [o],
         ("Conv2DOptions", {"padding": "SAME", "stride_w": 2, "stride_h": 2,
                            "fused_activation_function": "RELU"}), version=3)
    dwf = rand(1, 3, 3, 4)
    qdw, dws = per_axis(dwf, 3)
    dbs = dws * in_s
    dw = m.tensor("dw.w", [1, 3, 3, 4], "INT8", qdw, q(dws, [0] * 4, 3))
    db = m.tensor("dw.b", [4], "INT32", quantize_bias(rand(4), dbs),
                  q(dbs, [0] * 4, 0))
    o = m.output(m.tensor("dw", [1, 5, 5, 4], "INT8", quant=q(0.025, 2)))
    m.op("DEPTHWISE_CONV_2D", [x, dw, db], [o],
         ("DepthwiseConv2DOptions",
          {"padding": "SAME", "stride_w": 1, "stride_h": 1,
           "depth_multiplier": 2}), version=3)
    # Per-tensor weights take the plain quantized convolution.
    pw = m.tensor("pt.w", [2, 1, 1, 2], "INT8", [10, -20, 30, 127],
                  q(0.01, 0))
    pb = m.tensor("pt.b", [2], "INT32", [100, -50], q(in_s * 0.01, 0))
    o = m.output(m.tensor("pt", [1, 5, 5, 2], "INT8", quant=q(0.01, 0)))
    m.op("CONV_2D", [x, pw, pb], [o],
         ("Conv2DOptions", {"padding": "VALID", "stride_w": 1,
                            "stride_h": 1}), version=3)
    write(m, 1, "int8: within one quantization step")


#===-------------------------------------------------------------------===#
# Pooling, concatenation and fully connected
#===-------------------------------------------------------------------===#

def pool_concat():
    m = Model("pool_concat")
    x = m.input("x", [1, 5, 5, 2], rand(1, 5, 5, 2))
    y = m.input("y", [1, 5, 5, 3], rand(1, 5, 5, 3))
    cases = [("MAX_POOL_2D", "max_same", "SAME", 2, 2, "NONE", [1, 3, 3, 2]),
             ("AVERAGE_POOL_2D", "avg_same", "SAME", 3, 2, "RELU",
              [1, 3, 3, 2]),
             ("AVERAGE_POOL_2D", "avg_valid", "VALID", 2, 1, "NONE",
              [1, 4, 4, 2])]
    for code, name, pad, k, s, act, oshape in cases:
        o = m.output(m.tensor(name, oshape))
        m.op(code, [x], [o],
             ("Pool2DOptions", {"padding": pad, "stride_w": s, "stride_h": s,
                                "filter_width": k, "filter_height": k,
                                "fused_activation_function": act}))
    o = m.output(m.tensor("concat", [1, 5, 5, 5]))
    m.op("CONCATENATION", [x, y], [o],
         ("ConcatenationOptions", {"axis": -1}))
    write(m, 1e-5)


def concat_int8():
    m = Model("concat_int8")
    a = m.input("a", [2, 3], rng.integers(-128, 128, (2, 3)), "INT8",
                q(0.1, 0))
    b = m.input("b", [2, 2], rng.integers(-128, 128, (2, 2)), "INT8",
                q(0.05, 10))
    o = m.output(m.tensor("concat", [2, 5], "INT8", quant=q(0.1, 0)))
    m.op("CONCATENATION", [a, b], [o], ("ConcatenationOptions", {"axis": 1}))
    # The reference runtime's int8 concatenation fails to prepare when the
    # inputs' scales differ.
    real = np.concatenate([real_values(m.tensors[a], m.input_data[a]),
                           real_values(m.tensors[b], m.input_data[b])], 1)
    expected = np.clip(np.round(real / 0.1), -128, 127) * 0.1
    write(m, 1, "int8: within one quantization step; NumPy reference",
          numpy_outputs=[expected])


def pool_int8():
    m = Model("pool_int8")
    a = m.input("a", [1, 3, 4, 2], rng.integers(-128, 128, (1, 3, 4, 2)),
                "INT8", q(0.1, 3))
    o = m.output(m.tensor("maxpool", [1, 2, 2, 2], "INT8", quant=q(0.1, 3)))
    m.op("MAX_POOL_2D", [a], [o],
         ("Pool2DOptions", {"padding": "SAME", "stride_w": 2, "stride_h": 2,
                            "filter_width": 2, "filter_height": 2}))
    o = m.output(m.tensor("avgpool", [1, 2, 3, 2], "INT8", quant=q(0.1, 3)))
    m.op("AVERAGE_POOL_2D", [a], [o],
         ("Pool2DOptions", {"padding": "VALID", "stride_w": 1, "stride_h": 1,
                            "filter_width": 2, "filter_height": 2}))
    write(m, 1, "int8: within one quantization step")


def fully_connected():
    m = Model("fully_connected")
    x = m.input("x", [2, 3, 4], rand(2, 3, 4))
    w = m.tensor("w", [5, 4], data=rand(5, 4))
    b = m.tensor("b", [5], data=rand(5))
    # TFLite reads [2, 3, 4] as six rows of four.
    o = m.output(m.tensor("rows", [6, 5]))
    m.op("FULLY_CONNECTED", [x, w, b], [o],
         ("FullyConnectedOptions", {"fused_activation_function": "RELU"}))
    o = m.output(m.tensor("keep", [2, 3, 5]))
    m.op("FULLY_CONNECTED", [x, w, b], [o],
         ("FullyConnectedOptions", {"keep_num_dims": True}), version=5)
    w2 = m.tensor("w2", [3, 12], data=rand(3, 12))
    o = m.output(m.tensor("nobias", [2, 3]))
    m.op("FULLY_CONNECTED", [x, w2, -1], [o], ("FullyConnectedOptions", {}))
    write(m, 1e-5)


def fully_connected_int8():
    m = Model("fully_connected_int8")
    x = m.input("x", [2, 8], rng.integers(-128, 128, (2, 8)), "INT8",
                q(0.05, -2))
    w = m.tensor("w", [3, 8], "INT8", rng.integers(-127, 128, (3, 8)),
                 q(0.01, 0))
    b = m.tensor("b", [3], "INT32", [50, -100, 7], q(0.05 * 0.01, 0))
    o = m.output(m.tensor("fc", [2, 3], "INT8", quant=q(0.04, 1)))
    m.op("FULLY_CONNECTED", [x, w, b], [o], ("FullyConnectedOptions", {}))
    write(m, 1, "int8: within one quantization step")


#===-------------------------------------------------------------------===#
# Softmax, reductions, pad, cast, select
#===-------------------------------------------------------------------===#

def softmax_mean_arg():
    m = Model("softmax_mean_arg")
    x = m.input("x", [2, 3, 5], rand(2, 3, 5, lo=-3, hi=3))
    img = m.input("img", [1, 3, 3, 4], rand(1, 3, 3, 4))
    o = m.output(m.tensor("softmax", [2, 3, 5]))
    m.op("SOFTMAX", [x], [o], ("SoftmaxOptions", {"beta": 0.5}))
    o = m.output(m.tensor("log_softmax", [2, 3, 5]))
    m.op("LOG_SOFTMAX", [x], [o], ("LogSoftmaxOptions", {}))
    axes = m.tensor("axes12", [2], "INT32", [1, 2])
    o = m.output(m.tensor("mean_pool", [1, 4]))
    m.op("MEAN", [img, axes], [o], ("ReducerOptions", {"keep_dims": False}))
    last = m.tensor("axis_last", [1], "INT32", [-1])
    o = m.output(m.tensor("mean_keep", [2, 3, 1]))
    m.op("MEAN", [x, last], [o], ("ReducerOptions", {"keep_dims": True}))
    both = m.tensor("axes02", [2], "INT32", [2, 0])
    o = m.output(m.tensor("mean_two", [3]))
    m.op("MEAN", [x, both], [o], ("ReducerOptions", {"keep_dims": False}))
    one = m.tensor("axis1", [], "INT32", [1])
    o = m.output(m.tensor("argmax", [2, 5], "INT64"))
    m.op("ARG_MAX", [x, one], [o], ("ArgMaxOptions", {"output_type": "INT64"}))
    o = m.output(m.tensor("argmin", [2, 3], "INT32"))
    m.op("ARG_MIN", [x, last], [o], ("ArgMinOptions", {"output_type": "INT32"}))
    write(m, 1e-5)


def pad_cast_select():
    m = Model("pad_cast_select")
    x = m.input("x", [1, 2, 3, 2], rand(1, 2, 3, 2))
    i = m.input("i", [2, 3], rng.integers(-5, 5, (2, 3)), "INT32")
    c = m.input("c", [2, 3], rng.integers(0, 2, (2, 3)), "BOOL")
    y = m.input("y", [2, 3], rand(2, 3))
    pads = m.tensor("pads", [4, 2], "INT32", [0, 0, 1, 2, 2, 1, 0, 0])
    o = m.output(m.tensor("pad", [1, 5, 6, 2]))
    m.op("PAD", [x, pads], [o], ("PadOptions", {}))
    f = m.tensor("cast", [2, 3])
    m.op("CAST", [i], [f], ("CastOptions", {"in_data_type": "INT32",
                                            "out_data_type": "FLOAT32"}))
    m.output(f)
    o = m.output(m.tensor("select", [2, 3]))
    m.op("SELECT", [c, f, y], [o], ("SelectOptions", {}))
    write(m, 1e-6)


#===-------------------------------------------------------------------===#
# Shapes and data movement
#===-------------------------------------------------------------------===#

def reshape_slicing():
    m = Model("reshape_slicing")
    x = m.input("x", [4, 6], rand(4, 6))
    t = m.input("t", [1, 3, 1], rand(1, 3, 1))
    o = m.output(m.tensor("reshape", [2, 12]))
    m.op("RESHAPE", [x, m.tensor("shape", [2], "INT32", [2, -1])], [o],
         ("ReshapeOptions", {"new_shape": [2, -1]}))
    o = m.output(m.tensor("squeeze", [3]))
    m.op("SQUEEZE", [t], [o], ("SqueezeOptions", {"squeeze_dims": [0, 2]}))
    o = m.output(m.tensor("expand", [4, 1, 6]))
    m.op("EXPAND_DIMS", [x, m.tensor("ax", [1], "INT32", [1])], [o])

    def ss(name, begin, end, oshape, **masks):
        bt = m.tensor(name + ".begin", [len(begin)], "INT32", begin)
        et = m.tensor(name + ".end", [len(end)], "INT32", end)
        st = m.tensor(name + ".strides", [len(begin)], "INT32",
                      [1] * len(begin))
        o = m.output(m.tensor(name, oshape))
        m.op("STRIDED_SLICE", [x, bt, et, st], [o],
             ("StridedSliceOptions", masks))

    ss("ss_plain", [1, 0], [3, 6], [2, 6])
    ss("ss_masks", [1, 3], [2, 5], [4, 2], begin_mask=1, end_mask=1)
    ss("ss_negative", [-3, -4], [-1, 6], [2, 4])
    ss("ss_shrink", [2, 0], [0, 6], [6], shrink_axis_mask=1)
    ss("ss_ellipsis", [0, 2], [0, 4], [4, 2], ellipsis_mask=1)
    o = m.output(m.tensor("slice", [2, 3]))
    m.op("SLICE", [x, m.tensor("sl.begin", [2], "INT32", [1, 2]),
                   m.tensor("sl.size", [2], "INT32", [2, -1 + 4])], [o])
    outs = [m.output(m.tensor("split%d" % k, [4, 2])) for k in range(3)]
    m.op("SPLIT", [m.tensor("split_axis", [], "INT32", [-1]), x], outs,
         ("SplitOptions", {"num_splits": 3}))
    write(m, 0)


def transpose_resize_depth():
    m = Model("transpose_resize_depth")
    x = m.input("x", [1, 2, 3, 4], rand(1, 2, 3, 4))
    img = m.input("img", [1, 4, 4, 2], rand(1, 4, 4, 2))
    o = m.output(m.tensor("transpose", [1, 4, 2, 3]))
    m.op("TRANSPOSE", [x, m.tensor("perm", [4], "INT32", [0, 3, 1, 2])], [o])
    size = m.tensor("size", [2], "INT32", [4, 6])
    o = m.output(m.tensor("bilinear", [1, 4, 6, 4]))
    m.op("RESIZE_BILINEAR", [x, size], [o], ("ResizeBilinearOptions", {}))
    o = m.output(m.tensor("nearest", [1, 4, 6, 4]))
    m.op("RESIZE_NEAREST_NEIGHBOR", [x, size], [o],
         ("ResizeNearestNeighborOptions", {}))
    o = m.output(m.tensor("s2d", [1, 2, 2, 8]))
    m.op("SPACE_TO_DEPTH", [img], [o], ("SpaceToDepthOptions",
                                        {"block_size": 2}))
    o = m.output(m.tensor("d2s", [1, 4, 6, 1]))
    m.op("DEPTH_TO_SPACE", [x], [o], ("DepthToSpaceOptions",
                                      {"block_size": 2}))
    write(m, 1e-5)


def space_batch():
    m = Model("space_batch")
    x = m.input("x", [1, 4, 4, 1], np.arange(1, 17, dtype=np.float32))
    p = m.input("p", [1, 2, 2, 1], rand(1, 2, 2, 1))
    z = m.input("z", [4, 2, 3, 2], rand(4, 2, 3, 2))
    block = m.tensor("block", [2], "INT32", [2, 2])
    zero = m.tensor("zero", [2, 2], "INT32", [0, 0, 0, 0])
    o = m.output(m.tensor("s2b", [4, 2, 2, 1]))
    m.op("SPACE_TO_BATCH_ND", [x, block, zero], [o],
         ("SpaceToBatchNDOptions", {}))
    one = m.tensor("one", [2, 2], "INT32", [1, 1, 1, 1])
    o = m.output(m.tensor("s2b_pad", [4, 2, 2, 1]))
    m.op("SPACE_TO_BATCH_ND", [p, block, one], [o],
         ("SpaceToBatchNDOptions", {}))
    crops = m.tensor("crops", [2, 2], "INT32", [1, 1, 0, 0])
    o = m.output(m.tensor("b2s", [1, 2, 6, 2]))
    m.op("BATCH_TO_SPACE_ND", [z, block, crops], [o],
         ("BatchToSpaceNDOptions", {}))
    write(m, 0)


def gather_tile_pack():
    m = Model("gather_tile_pack")
    x = m.input("x", [4, 5, 6], rand(4, 5, 6))
    a = m.input("a", [2, 3], rand(2, 3))
    b = m.input("b", [2, 3], rand(2, 3))
    c = m.input("c", [2, 3], rand(2, 3))
    idx = m.tensor("idx", [2, 3], "INT32", [4, 0, 2, 1, 1, 3])
    o = m.output(m.tensor("gather", [4, 2, 3, 6]))
    m.op("GATHER", [x, idx], [o], ("GatherOptions", {"axis": 1}))
    o = m.output(m.tensor("gather_last", [4, 5, 2, 3]))
    m.op("GATHER", [x, idx], [o], ("GatherOptions", {"axis": -1}))
    nd = m.tensor("nd", [2, 2], "INT32", [3, 4, 0, 1])
    o = m.output(m.tensor("gather_nd", [2, 6]))
    m.op("GATHER_ND", [x, nd], [o])
    o = m.output(m.tensor("tile", [4, 9]))
    m.op("TILE", [a, m.tensor("mult", [2], "INT32", [2, 3])], [o])
    # The reference runtime computes SHAPE when it prepares the model and
    # gives no values for it as an output: a CAST carries them out.
    sh = m.tensor("shape", [3], "INT32")
    m.op("SHAPE", [x], [sh], ("ShapeOptions", {"out_type": "INT32"}))
    o = m.output(m.tensor("shape_float", [3]))
    m.op("CAST", [sh], [o])
    o = m.output(m.tensor("pack", [2, 3, 3]))
    m.op("PACK", [a, b, c], [o], ("PackOptions", {"values_count": 3,
                                                  "axis": -1}))
    outs = [m.output(m.tensor("unpack%d" % k, [3])) for k in range(2)]
    m.op("UNPACK", [a], outs, ("UnpackOptions", {"num": 2, "axis": 0}))
    write(m, 0)


#===-------------------------------------------------------------------===#
# Custom operators
#===-------------------------------------------------------------------===#

def detection():
    m = Model("detection")
    n = 6
    boxes = m.input("boxes", [1, n, 4], rand(1, n, 4, lo=-0.5, hi=0.5))
    scores = m.input("scores", [1, n, 3], rand(1, n, 3, lo=0, hi=1))
    centres = rng.uniform(0.2, 0.8, (n, 2))
    sizes = rng.uniform(0.1, 0.3, (n, 2))
    anchors = m.tensor("anchors", [n, 4], data=np.concatenate(
        [centres, sizes], axis=1))
    outs = [m.output(m.tensor("det_boxes", [1, 3, 4])),
            m.output(m.tensor("det_classes", [1, 3])),
            m.output(m.tensor("det_scores", [1, 3])),
            m.output(m.tensor("det_count", [1]))]
    m.op("CUSTOM", [boxes, scores, anchors], outs,
         custom="TFLite_Detection_PostProcess",
         custom_options={"num_classes": 2, "max_detections": 3,
                         "max_classes_per_detection": 1,
                         "nms_iou_threshold": 0.5,
                         "nms_score_threshold": 0.3, "x_scale": 10.0,
                         "y_scale": 10.0, "h_scale": 5.0, "w_scale": 5.0,
                         "use_regular_nms": False})
    write(m, 1e-5)


#===-------------------------------------------------------------------===#
# The digit classifiers
#===-------------------------------------------------------------------===#

def train_digits():
    """A small CNN on the 8x8 digits of scikit-learn, NHWC in [0, 1]."""
    import torch
    import torch.nn as nn
    from sklearn.datasets import load_digits
    from sklearn.model_selection import train_test_split

    torch.manual_seed(7)
    digits = load_digits()
    images = (digits.images / 16.0).astype(np.float32)
    x_train, x_test, y_train, y_test = train_test_split(
        images, digits.target, test_size=0.25, random_state=0)

    class Net(nn.Module):
        def __init__(self):
            super().__init__()
            self.conv = nn.Conv2d(1, 8, 3, padding=1)
            self.dw = nn.Conv2d(8, 16, 3, padding=1, groups=8)
            self.fc = nn.Linear(64, 10)

        def forward(self, x):
            x = nn.functional.max_pool2d(torch.relu(self.conv(x)), 2)
            x = torch.clamp(self.dw(x), 0.0, 6.0)
            x = nn.functional.avg_pool2d(x, 2)
            # NHWC flattening, as the TFLite reshape does.
            return self.fc(x.permute(0, 2, 3, 1).reshape(x.shape[0], -1))

    net = Net()
    opt = torch.optim.Adam(net.parameters(), lr=0.01)
    xt = torch.tensor(x_train[:, None])
    yt = torch.tensor(y_train)
    for epoch in range(60):
        perm = torch.randperm(len(xt))
        for i in range(0, len(xt), 64):
            sel = perm[i:i + 64]
            opt.zero_grad()
            loss = nn.functional.cross_entropy(net(xt[sel]), yt[sel])
            loss.backward()
            opt.step()
    with torch.no_grad():
        acc = (net(torch.tensor(x_test[:, None])).argmax(1).numpy() ==
               y_test).mean()
    print("digits: held-out accuracy %.4f" % acc)
    p = {k: v.detach().numpy() for k, v in net.state_dict().items()}
    return p, x_train


def digits_layers(p):
    """The weights in TFLite's layouts."""
    conv_w = p["conv.weight"].transpose(0, 2, 3, 1)           # [8, 3, 3, 1]
    dw_w = p["dw.weight"][:, 0].transpose(1, 2, 0)[None]      # [1, 3, 3, 16]
    return conv_w, p["conv.bias"], dw_w, p["dw.bias"], p["fc.weight"], \
        p["fc.bias"]


def reference_activations(p, x):
    """Float activations of the network, NHWC, for calibration."""
    import torch
    import torch.nn.functional as F
    t = torch.tensor(x[:, None])
    c = F.relu(F.conv2d(t, torch.tensor(p["conv.weight"]),
                        torch.tensor(p["conv.bias"]), padding=1))
    mp = F.max_pool2d(c, 2)
    d = torch.clamp(F.conv2d(mp, torch.tensor(p["dw.weight"]),
                             torch.tensor(p["dw.bias"]), padding=1,
                             groups=8), 0, 6)
    ap = F.avg_pool2d(d, 2)
    logits = torch.tensor(p["fc.bias"]) + \
        ap.permute(0, 2, 3, 1).reshape(len(x), -1) @ \
        torch.tensor(p["fc.weight"]).T
    return {"conv": c.numpy(), "dw": d.numpy(), "logits": logits.numpy()}


def load_example_images():
    """The ten example digits of examples/digits as [10, 8, 8, 1] in [0, 1]."""
    import zlib
    out = []
    for i in range(10):
        path = os.path.join(ROOT, "examples", "digits", "images",
                            "img_%02d.png" % i)
        data = open(path, "rb").read()
        # Our own PNGs: one IDAT chunk of 8 rows of filter byte + 8 pixels.
        pos = data.index(b"IDAT")
        length = int.from_bytes(data[pos - 4:pos], "big")
        raw = zlib.decompress(data[pos + 4:pos + 4 + length])
        rows = [raw[r * 9 + 1:r * 9 + 9] for r in range(8)]
        out.append(np.frombuffer(b"".join(rows), np.uint8).reshape(8, 8))
    return (np.stack(out).astype(np.float32) / 255.0)[..., None]


def image_cases(m, images):
    """One case per example image, fed to the model's only input."""
    return [(".img%d" % i, {m.inputs[0]: images[i:i + 1]})
            for i in range(len(images))]


def digits_float(p, images):
    conv_w, conv_b, dw_w, dw_b, fc_w, fc_b = digits_layers(p)
    m = Model("digits_float")
    x = m.input("input", [1, 8, 8, 1], images[:1])
    build_digits(m, x, conv_w, conv_b, dw_w, dw_b, fc_w, fc_b)
    write(m, 1e-5, cases=image_cases(m, images))


def build_digits(m, x, conv_w, conv_b, dw_w, dw_b, fc_w, fc_b, quant=None):
    n = 1
    qt = quant or {}
    int8 = "INT8" if quant else "FLOAT32"
    wt = lambda k: qt.get(k)  # noqa: E731
    c = m.tensor("conv", [n, 8, 8, 8], int8, quant=wt("conv"))
    w = m.tensor("conv.w", [8, 3, 3, 1], int8, conv_w, wt("conv.w"))
    b = m.tensor("conv.b", [8], "INT32" if quant else "FLOAT32", conv_b,
                 wt("conv.b"))
    m.op("CONV_2D", [x, w, b], [c],
         ("Conv2DOptions", {"padding": "SAME", "stride_w": 1, "stride_h": 1,
                            "fused_activation_function": "RELU"}),
         version=3 if quant else 1)
    mp = m.tensor("maxpool", [n, 4, 4, 8], int8, quant=wt("conv"))
    m.op("MAX_POOL_2D", [c], [mp],
         ("Pool2DOptions", {"padding": "VALID", "stride_w": 2, "stride_h": 2,
                            "filter_width": 2, "filter_height": 2}))
    d = m.tensor("dw", [n, 4, 4, 16], int8, quant=wt("dw"))
    w = m.tensor("dw.w", [1, 3, 3, 16], int8, dw_w, wt("dw.w"))
    b = m.tensor("dw.b", [16], "INT32" if quant else "FLOAT32", dw_b,
                 wt("dw.b"))
    m.op("DEPTHWISE_CONV_2D", [mp, w, b], [d],
         ("DepthwiseConv2DOptions",
          {"padding": "SAME", "stride_w": 1, "stride_h": 1,
           "depth_multiplier": 2, "fused_activation_function": "RELU6"}),
         version=3 if quant else 1)
    ap = m.tensor("avgpool", [n, 2, 2, 16], int8, quant=wt("dw"))
    m.op("AVERAGE_POOL_2D", [d], [ap],
         ("Pool2DOptions", {"padding": "VALID", "stride_w": 2, "stride_h": 2,
                            "filter_width": 2, "filter_height": 2}))
    flat = m.tensor("flat", [n, 64], int8, quant=wt("dw"))
    m.op("RESHAPE", [ap, m.tensor("flat.shape", [2], "INT32", [-1, 64])],
         [flat], ("ReshapeOptions", {"new_shape": [-1, 64]}))
    logits = m.tensor("logits", [n, 10], int8, quant=wt("logits"))
    w = m.tensor("fc.w", [10, 64], int8, fc_w, wt("fc.w"))
    b = m.tensor("fc.b", [10], "INT32" if quant else "FLOAT32", fc_b,
                 wt("fc.b"))
    m.op("FULLY_CONNECTED", [flat, w, b], [logits],
         ("FullyConnectedOptions", {}))
    if quant:
        fl = m.tensor("logits_float", [n, 10])
        m.op("DEQUANTIZE", [logits], [fl])
        logits = fl
    probs = m.output(m.tensor("probabilities", [n, 10]))
    m.op("SOFTMAX", [logits], [probs], ("SoftmaxOptions", {"beta": 1.0}))
    return probs


def asymmetric(lo, hi):
    lo, hi = min(lo, 0.0), max(hi, 0.0)
    scale = (hi - lo) / 255.0
    zp = int(np.clip(np.round(-128 - lo / scale), -128, 127))
    return float(np.float32(scale)), zp


def digits_int8(p, images, calibration):
    conv_w, conv_b, dw_w, dw_b, fc_w, fc_b = digits_layers(p)
    acts = reference_activations(p, calibration)
    in_s, in_zp = 1.0 / 255.0, -128
    conv_s, conv_zp = asymmetric(0.0, float(acts["conv"].max()))
    dw_s, dw_zp = asymmetric(0.0, float(acts["dw"].max()))
    lg_s, lg_zp = asymmetric(float(acts["logits"].min()),
                             float(acts["logits"].max()))
    qconv_w, conv_ws = per_axis(conv_w, 0)
    qdw_w, dw_ws = per_axis(dw_w, 3)
    fc_ws = float(np.float32(np.abs(fc_w).max() / 127.0))
    qfc_w = np.clip(np.round(fc_w / fc_ws), -127, 127).astype(np.int8)
    # Bias scales are computed in single precision, as the importer checks.
    conv_bs = (np.float32(in_s) * conv_ws).astype(np.float32)
    dw_bs = (np.float32(conv_s) * dw_ws).astype(np.float32)
    fc_bs = np.float32(np.float32(dw_s) * np.float32(fc_ws))
    quant = {"conv": q(conv_s, conv_zp), "conv.w": q(conv_ws, [0] * 8, 0),
             "conv.b": q(conv_bs, [0] * 8, 0),
             "dw": q(dw_s, dw_zp), "dw.w": q(dw_ws, [0] * 16, 3),
             "dw.b": q(dw_bs, [0] * 16, 0),
             "logits": q(lg_s, lg_zp), "fc.w": q(fc_ws, 0),
             "fc.b": q(fc_bs, 0)}
    for name, with_softmax in (("digits_int8", True),
                               ("digits_int8_logits", False)):
        m = Model(name)
        x = m.input("input", [1, 8, 8, 1], images[:1])
        qx = m.tensor("input_int8", [1, 8, 8, 1], "INT8",
                      quant=q(in_s, in_zp))
        m.op("QUANTIZE", [x], [qx])
        probs = build_digits(m, qx, qconv_w, quantize_bias(conv_b, conv_bs),
                             qdw_w, quantize_bias(dw_b, dw_bs), qfc_w,
                             quantize_bias(fc_b, fc_bs), quant)
        if not with_softmax:
            # The int8 logits themselves, to compare step by step.
            m.outputs = [next(i for i, t in enumerate(m.tensors)
                              if t["name"] == "logits")]
            m.operators = m.operators[:-2]
            del probs
        # One step of the int8 logits moves the probabilities by a few
        # hundredths at most.
        write(m, 0.05 if with_softmax else 1,
              "probabilities of int8 logits" if with_softmax else
              "int8: within one quantization step",
              cases=image_cases(m, images))


def main():
    elementwise()
    logical()
    quantize()
    conv_float()
    depthwise_float()
    conv_int8()
    pool_concat()
    concat_int8()
    pool_int8()
    fully_connected()
    fully_connected_int8()
    softmax_mean_arg()
    pad_cast_select()
    reshape_slicing()
    transpose_resize_depth()
    space_batch()
    gather_tile_pack()
    detection()
    # DIGITS_PARAMS names an .npz file that keeps the trained weights between
    # runs (training takes a couple of minutes).
    cache = os.environ.get("DIGITS_PARAMS")
    if cache and os.path.exists(cache):
        saved = np.load(cache)
        p = {k: saved[k] for k in saved.files if k != "calibration"}
        calibration = saved["calibration"]
    else:
        p, calibration = train_digits()
        if cache:
            np.savez(cache, calibration=calibration, **p)
    images = load_example_images()
    digits_float(p, images)
    digits_int8(p, images, calibration)
    with open(os.path.join(HERE, "models.json"), "w") as f:
        json.dump(MODELS, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
