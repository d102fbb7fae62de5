#!/usr/bin/python3
"""Writes the table of small TFLite models over the builtin operators the
importer loads, with the reference runtime's outputs as the expected values,
which TFLiteOperatorTableTest.cpp runs on the Interpreter and the CPU
backend.

Run with Debian's Python, NumPy, flatbuffers-compiler and
python3-flatbuffers, and the reference runtime installed once outside the
repository into $TARQ_LITERT_DIR (default /tmp/tarq-litert):
    mkdir -p /tmp/tarq-litert && cp tests/models/tflite/package.json \\
        /tmp/tarq-litert && (cd /tmp/tarq-litert && npm install \\
        --ignore-scripts --no-audit --no-fund)
    /usr/bin/python3 tests/models/make_tflite_operator_models.py
The models are written the way tflite/make_models.py writes them (flatc JSON
against lib/Importer/tflite/schema.fbs); tflite/make_reference.js runs them,
through copies with float inputs and outputs where the runtime cannot take
the model's own types. For each operator the cases cover its options (fused
activations, padding, strides, dilations, depth multipliers, axes,
keep_dims and the others), its tensor types (float32, int8 and uint8 per
tensor, int8 per axis, and the index and bool types it takes) and edge
values. A case the runtime refuses is dropped, unless its expected values
are computed here from the operator's definition ("reference" says so).

It rewrites tests/models/tflite_operators/: one CASE.tflite per case and
one OPERATOR.json per operator, the list of its cases
    {"name", "operator" (the builtin operator's schema name), "model",
     "reference", "tolerance": {"steps", "rtol", "atol"},
     "inputs": [{"name", "type", "shape", "data"}],
     "outputs": [{"name", "type", "shape", "scale", "zero_point", "data"}]}
where data is the hexadecimal of the little-endian values in the tensor's
type as the model declares it (quantized outputs as their codes). Quantized
outputs may differ by "steps" codes; float outputs by atol + rtol |expected|
(NaN matches NaN). CI does not run this script; its files are committed.
"""

import copy
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "tflite_operators")
LITERT_DIR = os.environ.get("TARQ_LITERT_DIR", "/tmp/tarq-litert")
sys.path.insert(0, os.path.join(HERE, "tflite"))
import make_models as mm  # noqa: E402
from make_models import Model, per_axis, q, quantize_bias  # noqa: E402

RUNNER = os.path.join(HERE, "tflite", "make_reference.js")
rng = np.random.default_rng(7802)

F32 = "FLOAT32"
# Quantized element types: schema name, code range.
QTYPES = {"i8": ("INT8", -128, 127), "u8": ("UINT8", 0, 255)}
FLOAT_TOL = {"steps": 0, "rtol": 1e-5, "atol": 1e-6}
# Transcendental functions: the runtime's approximations differ by a few
# units in the last place.
FUNC_TOL = {"steps": 0, "rtol": 1e-4, "atol": 1e-5}
EXACT = {"steps": 0, "rtol": 0, "atol": 0}
ONE_STEP = {"steps": 1, "rtol": 1e-5, "atol": 1e-6}
INF, NAN = float("inf"), float("nan")


class Case:
    def __init__(self, op, tag, tol=FLOAT_TOL, note=""):
        self.op = op
        self.name = "%s_%s" % (op.lower(), tag)
        self.m = Model(self.name)
        self.tol = tol
        self.note = note
        self.expected = None     # outputs computed here, as real values
        # A model that the reference runtime runs in this one's place, with
        # the same inputs and outputs.
        self.twin = None

    # Shorthands over the model.
    def finput(self, name, shape, data=None, lo=-2.0, hi=2.0, edges=()):
        return self.m.input(name, shape, fvalues(shape, lo, hi, edges)
                            if data is None else data)

    def qinput(self, name, shape, kind, scale, zp, codes=None):
        t, lo, hi = QTYPES[kind]
        return self.m.input(name, shape, qcodes(shape, kind, zp)
                            if codes is None else codes, t, q(scale, zp))

    def iinput(self, name, shape, data, type="INT32"):
        return self.m.input(name, shape, data, type)

    def out(self, name, shape, type=F32, quant=None):
        return self.m.output(self.m.tensor(name, shape, type, quant=quant))

    def qout(self, name, shape, kind, scale, zp):
        return self.out(name, shape, QTYPES[kind][0], q(scale, zp))

    def const(self, name, shape, data, type=F32, quant=None):
        return self.m.tensor(name, shape, type, data, quant)

    def op_(self, code, ins, outs, options=None, version=1):
        self.m.op(code, ins, outs, options, version)


CASES = []


def without_bias(c, bias_type, bias_quant=None):
    """The last operator of \p c leaves its bias out by the index -1; a
    second case leaves it out by giving the operator two inputs. In the
    place of both the reference runtime runs DEPTHWISE_CONV_2D of two
    inputs, and CONV_2D, which it refuses without a bias, with a bias of
    zeros (\p bias_type, \p bias_quant)."""
    twin = copy.deepcopy(c.m)
    twin.name = c.name + "_twin"
    op = twin.operators[-1]
    if c.op == "CONV_2D":
        oc = twin.tensors[op["inputs"][1]]["shape"][0]
        op["inputs"][2] = twin.tensor("zero_bias", [oc], bias_type,
                                      np.zeros(oc), bias_quant)
    else:
        op["inputs"] = op["inputs"][:2]
    c.twin = twin
    two = add(Case(c.op, c.name[len(c.op) + 1:].replace("_nobias",
                                                         "_two_inputs"),
                   c.tol))
    two.m = copy.deepcopy(c.m)
    two.m.name = two.name
    two.m.operators[-1]["inputs"] = two.m.operators[-1]["inputs"][:2]
    if c.op == "CONV_2D":
        two.twin = twin


def add(case):
    assert all(c.name != case.name for c in CASES), case.name
    CASES.append(case)
    return case


def fvalues(shape, lo, hi, edges=()):
    """Floats in [lo, hi), the edge values first."""
    n = int(np.prod(shape))
    v = rng.uniform(lo, hi, n).astype(np.float32)
    e = np.array(edges, np.float32)[:n]
    v[:e.size] = e
    return v.reshape(shape)


def qcodes(shape, kind, zp):
    """Codes of a quantized type: its ends and the zero point first."""
    t, lo, hi = QTYPES[kind]
    n = int(np.prod(shape))
    v = rng.integers(lo, hi + 1, n)
    e = [lo, hi, zp, min(hi, zp + 1), max(lo, zp - 1), lo + 1, hi - 1][:n]
    v[:len(e)] = e
    return v.reshape(shape)


def opts(table, **fields):
    return (table, fields)


ACTIVATIONS = ["NONE", "RELU", "RELU_N1_TO_1", "RELU6"]


def activation(real, act):
    lo, hi = {"NONE": (-INF, INF), "RELU": (0, INF),
              "RELU_N1_TO_1": (-1, 1), "RELU6": (0, 6)}[act]
    return np.clip(real, lo, hi)


def requantized(real, scale, zp, kind):
    """\p real on the grid of a quantized type, as real values."""
    t, lo, hi = QTYPES[kind]
    return (np.clip(np.round(real / scale) + zp, lo, hi) - zp) * scale


#===-------------------------------------------------------------------===#
# Elementwise binary operators
#===-------------------------------------------------------------------===#

ARITHMETIC = [("ADD", "AddOptions"), ("SUB", "SubOptions"),
              ("MUL", "MulOptions"), ("DIV", "DivOptions")]
BROADCASTS = [("same", [2, 3, 4], [2, 3, 4]), ("rows", [2, 3, 4], [4]),
              ("both", [1, 4], [3, 1]), ("lhs", [3], [2, 3])]


def arithmetic():
    for code, table in ARITHMETIC:
        lo = 0.25 if code == "DIV" else -2.0
        for (tag, sa, sb), act in zip(BROADCASTS, ACTIVATIONS):
            c = add(Case(code, "f32_%s_%s" % (tag, act.lower())))
            a = c.finput("a", sa)
            b = c.finput("b", sb, lo=lo, hi=2.0)
            o = c.out("o", np.broadcast_shapes(tuple(sa), tuple(sb)))
            c.op_(code, [a, b], [o], opts(table,
                                          fused_activation_function=act))
        # IEEE edge values, every pair of them.
        edges = np.array([0.0, -0.0, 1.0, -3.5, 3e38, -3e38, INF, -INF, NAN],
                         np.float32)
        c = add(Case(code, "f32_edges"))
        a = c.finput("a", [81], np.repeat(edges, 9))
        b = c.finput("b", [81], np.tile(edges, 9))
        c.op_(code, [a, b], [c.out("o", [81])], opts(table))
        for kind in ("i8", "u8"):
            zp = {"i8": (-3, 10, 5), "u8": (120, 128, 135)}[kind]
            for tag, sa, sb, act in [("same", [2, 8], [2, 8], "NONE"),
                                     ("rows_relu", [2, 8], [8], "RELU"),
                                     ("both_relu6", [1, 6], [4, 1], "RELU6")]:
                c = add(Case(code, "%s_%s" % (kind, tag), ONE_STEP))
                a = c.qinput("a", sa, kind, 0.05, zp[0])
                b = c.qinput("b", sb, kind, 0.03 if code != "DIV" else 0.02,
                             zp[1])
                if code == "DIV":
                    # Divisors away from zero.
                    t, lo, hi = QTYPES[kind]
                    codes = rng.integers(zp[1] + 5, hi + 1, int(np.prod(sb)))
                    c.m.input_data[b] = codes.reshape(sb)
                oscale = {"ADD": 0.08, "SUB": 0.08, "MUL": 0.06,
                          "DIV": 0.5}[code]
                o = c.qout("o", np.broadcast_shapes(tuple(sa), tuple(sb)),
                           kind, oscale, zp[2])
                c.op_(code, [a, b], [o], opts(table,
                                              fused_activation_function=act))
                if code == "DIV":
                    real = (mm.real_values(c.m.tensors[a], c.m.input_data[a])
                            .astype(np.float64) /
                            mm.real_values(c.m.tensors[b], c.m.input_data[b]))
                    c.expected = [activation(requantized(real, oscale, zp[2],
                                                         kind), act)]
                    c.note = ("the reference runtime's quantized DIV "
                              "saturates where the dividend is one step "
                              "from its zero point")
    # Integer arithmetic of the index type.
    for code, table in ARITHMETIC:
        c = add(Case(code, "i32", EXACT))
        a = c.iinput("a", [2, 4], rng.integers(-50, 50, (2, 4)))
        b = c.iinput("b", [4], [3, -7, 1, 5])
        c.op_(code, [a, b], [c.out("o", [2, 4], "INT32")], opts(table))


def max_min():
    for code in ("MAXIMUM", "MINIMUM"):
        for tag, sa, sb in BROADCASTS:
            c = add(Case(code, "f32_" + tag))
            a = c.finput("a", sa)
            b = c.finput("b", sb)
            c.op_(code, [a, b],
                  [c.out("o", np.broadcast_shapes(tuple(sa), tuple(sb)))])
        c = add(Case(code, "f32_edges", EXACT))
        e = np.array([0.0, -0.0, 1.0, -1.0, 3e38, -INF, INF], np.float32)
        a = c.finput("a", [49], np.repeat(e, 7))
        b = c.finput("b", [49], np.tile(e, 7))
        c.op_(code, [a, b], [c.out("o", [49])])
        for kind, zp in (("i8", -5), ("u8", 130)):
            c = add(Case(code, kind, EXACT))
            a = c.qinput("a", [2, 6], kind, 0.1, zp)
            b = c.qinput("b", [6], kind, 0.1, zp)
            c.op_(code, [a, b], [c.qout("o", [2, 6], kind, 0.1, zp)])
        c = add(Case(code, "i32", EXACT))
        a = c.iinput("a", [2, 3], rng.integers(-9, 9, (2, 3)))
        b = c.iinput("b", [2, 3], rng.integers(-9, 9, (2, 3)))
        c.op_(code, [a, b], [c.out("o", [2, 3], "INT32")])


def prelu():
    c = add(Case("PRELU", "f32_channel"))
    x = c.finput("x", [1, 2, 3, 4], edges=[0.0, -0.0, -1.0, 1.0])
    s = c.const("slope", [1, 1, 4], [0.1, -0.2, 0.3, 2.0])
    c.op_("PRELU", [x, s], [c.out("o", [1, 2, 3, 4])])
    c = add(Case("PRELU", "f32_full"))
    x = c.finput("x", [2, 3])
    s = c.const("slope", [2, 3], fvalues([2, 3], -1, 1))
    c.op_("PRELU", [x, s], [c.out("o", [2, 3])])
    for kind, zp, szp in (("i8", 3, 0), ("u8", 128, 128)):
        c = add(Case("PRELU", kind, ONE_STEP))
        x = c.qinput("x", [1, 2, 2, 4], kind, 0.05, zp)
        s = c.const("slope", [1, 1, 4], np.array([10, -20, 64, 127]) + szp,
                    QTYPES[kind][0], q(0.01, szp))
        c.op_("PRELU", [x, s], [c.qout("o", [1, 2, 2, 4], kind, 0.04, zp)])


def pow_():
    c = add(Case("POW", "f32", FUNC_TOL))
    a = c.finput("a", [2, 4], lo=0.1, hi=3.0)
    b = c.finput("b", [4], [0.0, 0.5, 2.0, -1.5])
    c.op_("POW", [a, b], [c.out("o", [2, 4])])
    c = add(Case("POW", "i32", EXACT))
    a = c.iinput("a", [2, 3], [2, -3, 0, 1, 5, -1])
    b = c.iinput("b", [2, 3], [3, 3, 4, 0, 2, 7])
    c.op_("POW", [a, b], [c.out("o", [2, 3], "INT32")])


COMPARISONS = ["LESS", "GREATER", "GREATER_EQUAL", "LESS_EQUAL", "EQUAL",
               "NOT_EQUAL"]


def comparisons():
    for code in COMPARISONS:
        for tag, sa, sb in BROADCASTS:
            c = add(Case(code, "f32_" + tag, EXACT))
            # Few distinct values, so that equal pairs occur.
            a = c.finput("a", sa, np.round(fvalues(sa, -2, 2)))
            b = c.finput("b", sb, np.round(fvalues(sb, -2, 2)))
            c.op_(code, [a, b], [c.out("o", np.broadcast_shapes(
                tuple(sa), tuple(sb)), "BOOL")])
        c = add(Case(code, "f32_edges", EXACT))
        e = np.array([0.0, -0.0, 1.0, -INF, INF, NAN], np.float32)
        a = c.finput("a", [36], np.repeat(e, 6))
        b = c.finput("b", [36], np.tile(e, 6))
        c.op_(code, [a, b], [c.out("o", [36], "BOOL")])
        for kind, za, zb in (("i8", 0, 0), ("u8", 128, 128)):
            c = add(Case(code, kind + "_same_params", EXACT))
            a = c.qinput("a", [16], kind, 0.1, za)
            b = c.qinput("b", [16], kind, 0.1, zb)
            c.m.input_data[b][:8] = c.m.input_data[a][:8]
            c.op_(code, [a, b], [c.out("o", [16], "BOOL")])
        # Quantized operands of different scales compare their real values.
        c = add(Case(code, "i8_other_params", EXACT))
        a = c.qinput("a", [16], "i8", 0.1, 0, list(range(-40, 40, 5)))
        b = c.qinput("b", [16], "i8", 0.2, 4, [v // 2 + 4 for v in
                                               range(-40, 40, 5)])
        c.op_(code, [a, b], [c.out("o", [16], "BOOL")])
        c = add(Case(code, "i32", EXACT))
        a = c.iinput("a", [6], [1, -2, 3, 7, 0, -9])
        b = c.iinput("b", [6], [1, 2, -3, 7, 1, -9])
        c.op_(code, [a, b], [c.out("o", [6], "BOOL")])


def logical():
    for code in ("LOGICAL_OR", "LOGICAL_AND"):
        for tag, sa, sb in [("same", [2, 3], [2, 3]), ("rows", [2, 3], [3]),
                            ("both", [2, 1], [1, 3])]:
            c = add(Case(code, tag, EXACT))
            a = c.iinput("a", sa, rng.integers(0, 2, sa), "BOOL")
            b = c.iinput("b", sb, rng.integers(0, 2, sb), "BOOL")
            c.op_(code, [a, b], [c.out("o", np.broadcast_shapes(
                tuple(sa), tuple(sb)), "BOOL")])
    c = add(Case("LOGICAL_NOT", "bool", EXACT))
    a = c.iinput("a", [2, 3], [1, 0, 0, 1, 1, 0], "BOOL")
    c.op_("LOGICAL_NOT", [a], [c.out("o", [2, 3], "BOOL")])


#===-------------------------------------------------------------------===#
# Elementwise unary operators
#===-------------------------------------------------------------------===#

# Operator, input range, float edge values, tolerance.
UNARY = [
    ("FLOOR", -4, 4, [0.0, -0.0, 0.5, -0.5, 2.0, -2.0, 1e30, INF, -INF, NAN],
     EXACT),
    ("CEIL", -4, 4, [0.0, -0.0, 0.5, -0.5, 2.0, -2.0, 1e30, INF, -INF, NAN],
     EXACT),
    ("ROUND", -4, 4, [0.5, 1.5, 2.5, -0.5, -1.5, -2.5, 0.49999997, -0.0,
                      INF, NAN], EXACT),
    ("LOGISTIC", -8, 8, [0.0, -0.0, 20.0, -20.0, 100.0, -100.0, INF, -INF],
     FUNC_TOL),
    ("TANH", -4, 4, [0.0, -0.0, 10.0, -10.0, 100.0, -100.0, INF, -INF],
     FUNC_TOL),
    ("RELU", -3, 3, [0.0, -0.0, 1e-30, -1e-30, 3e38, -3e38, INF, -INF],
     EXACT),
    ("RELU_N1_TO_1", -3, 3, [1.0, -1.0, 1.0000001, -1.0000001, 0.0, -0.0,
                             INF, -INF], EXACT),
    ("RELU6", -3, 9, [0.0, 6.0, 6.0000005, -0.0, 5.9999995, INF, -INF],
     EXACT),
    ("EXP", -10, 10, [0.0, -0.0, 88.0, 89.0, -104.0, -87.0, INF, -INF, NAN],
     FUNC_TOL),
    ("NEG", -3, 3, [0.0, -0.0, 3e38, INF, -INF, NAN], EXACT),
    ("SIN", -7, 7, [0.0, -0.0, 3.1415927, -1.5707964, 100.0], FUNC_TOL),
    ("COS", -7, 7, [0.0, -0.0, 3.1415927, -1.5707964, 100.0], FUNC_TOL),
    # The reference runtime's logarithm is 88.38 from 2e38 on, infinity
    # included, and 88.78 of NaN.
    ("LOG", 0.01, 100, [1.0, 0.0, -0.0, 1e-30, 1e10, 1e30, -1.0],
     FUNC_TOL),
    ("SQRT", 0, 100, [0.0, -0.0, 1.0, 4.0, 1e-30, 3e38, INF, -1.0, NAN],
     FUNC_TOL),
    ("RSQRT", 0.01, 100, [1.0, 4.0, 0.25, 0.0, 1e-30, 3e38, INF, -1.0],
     FUNC_TOL),
    ("SQUARE", -5, 5, [0.0, -0.0, 2e19, -2e19, INF, -INF, NAN], FLOAT_TOL),
    ("ABS", -5, 5, [0.0, -0.0, -3e38, INF, -INF, NAN], EXACT),
    ("HARD_SWISH", -5, 5, [-3.0, 3.0, 0.0, -0.0, -3.0000002, 3.0000002,
                           100.0, -100.0], FLOAT_TOL),
]


def unary():
    for code, lo, hi, edges, tol in UNARY:
        c = add(Case(code, "f32", tol))
        x = c.finput("x", [4, 6], lo=lo, hi=hi, edges=edges)
        c.op_(code, [x], [c.out("o", [4, 6])])
    for alpha in (0.2, -0.5, 1.5):
        c = add(Case("LEAKY_RELU", "f32_alpha%g" % alpha))
        x = c.finput("x", [3, 4], edges=[0.0, -0.0, -1.0, 1.0, -3e38])
        c.op_("LEAKY_RELU", [x], [c.out("o", [3, 4])],
              opts("LeakyReluOptions", alpha=alpha))


# Quantized unary operators: operator, (input scale, zero point by kind),
# output parameters by kind (None: those of the input), options.
QUNARY = [
    ("LOGISTIC", 0.05, {"i8": (1 / 256, -128), "u8": (1 / 256, 0)}, None),
    ("TANH", 0.03, {"i8": (1 / 128, 0), "u8": (1 / 128, 128)}, None),
    ("RELU", 0.05, {"i8": (0.03, -128), "u8": (0.03, 0)}, None),
    ("RELU6", 0.05, {"i8": (6 / 255, -128), "u8": (6 / 255, 0)}, None),
    ("RELU_N1_TO_1", 0.02, {"i8": (2 / 255, 0), "u8": (2 / 255, 128)}, None),
    ("HARD_SWISH", 0.04, {"i8": (0.03, -90), "u8": (0.03, 38)}, None),
    ("LEAKY_RELU", 0.04, {"i8": (0.05, 20), "u8": (0.05, 148)},
     opts("LeakyReluOptions", alpha=0.1)),
    ("ABS", 0.05, {"i8": (0.05, -128), "u8": (0.05, 0)}, None),
    ("EXP", 0.02, {"i8": (0.05, -128), "u8": (0.05, 0)}, None),
    ("LOG", 0.05, {"i8": (0.04, 0), "u8": (0.04, 128)}, None),
    ("SQRT", 0.05, {"i8": (0.015, -128), "u8": (0.015, 0)}, None),
    ("RSQRT", 0.05, {"i8": (0.05, -128), "u8": (0.05, 0)}, None),
    ("SQUARE", 0.03, {"i8": (0.06, -128), "u8": (0.06, 0)}, None),
]


def quantized_unary():
    for code, scale, outs, options in QUNARY:
        for kind in ("i8", "u8"):
            zp = {"i8": -10, "u8": 118}[kind]
            if code in ("LOG", "SQRT", "RSQRT"):
                # Positive inputs.
                zp = QTYPES[kind][1]
            c = add(Case(code, kind, ONE_STEP))
            x = c.qinput("x", [32], kind, scale, zp)
            os_, oz = outs[kind] if outs else (scale, zp)
            c.op_(code, [x], [c.qout("o", [32], kind, os_, oz)], options)
    # The reference runtime negates int8 codes: a zero point of 0 and no
    # code -128, whose negation int8 cannot hold.
    c = add(Case("NEG", "i8", EXACT))
    x = c.qinput("x", [32], "i8", 0.05, 0, np.arange(-127, 128, 8))
    c.op_("NEG", [x], [c.qout("o", [32], "i8", 0.05, 0)])
    # sigma(0.3) is 0.57444, code 147 of 256.
    for kind, zp, ozp in (("i8", -128, -128), ("u8", 0, 0)):
        c = add(Case("LOGISTIC", kind + "_every_code", ONE_STEP))
        t, lo, hi = QTYPES[kind]
        x = c.qinput("x", [256], kind, 0.1, zp + 128 if kind == "i8" else 128,
                     np.arange(lo, hi + 1))
        c.op_("LOGISTIC", [x], [c.qout("o", [256], kind, 1 / 256, ozp)])


def quantize():
    for kind, zp in (("i8", -3), ("u8", 125)):
        c = add(Case("QUANTIZE", "f32_to_" + kind, ONE_STEP))
        x = c.finput("x", [24], lo=-8, hi=8,
                     edges=[0.0, -0.0, 0.025, -0.025, 0.075, 100.0, -100.0])
        c.op_("QUANTIZE", [x], [c.qout("o", [24], kind, 0.05, zp)])
    for src, dst, sp, dp in [("i8", "i8", (0.05, 4), (0.03, -7)),
                             ("u8", "u8", (0.05, 130), (0.1, 120)),
                             ("u8", "i8", (0.05, 130), (0.05, 2)),
                             ("i8", "u8", (0.05, 4), (0.05, 132))]:
        c = add(Case("QUANTIZE", "%s_to_%s" % (src, dst), ONE_STEP))
        x = c.qinput("x", [24], src, *sp)
        c.op_("QUANTIZE", [x], [c.qout("o", [24], dst, *dp)])
    for kind, zp in (("i8", -128), ("u8", 255)):
        c = add(Case("DEQUANTIZE", kind))
        x = c.qinput("x", [24], kind, 0.05, zp)
        c.op_("DEQUANTIZE", [x], [c.out("o", [24])])
    c = add(Case("DEQUANTIZE", "f16_constant", EXACT))
    x = c.finput("x", [6])
    h = c.const("h", [6], np.array([0.0, -0.0, 1.5, -2.25, 65504.0,
                                    6.1e-5], np.float16), "FLOAT16")
    hf = c.m.tensor("hf", [6])
    c.op_("DEQUANTIZE", [h], [hf])
    c.op_("ADD", [x, hf], [c.out("o", [6])], opts("AddOptions"))


#===-------------------------------------------------------------------===#
# Convolutions
#===-------------------------------------------------------------------===#

def conv_out(size, k, s, d, pad):
    if pad == "SAME":
        return -(-size // s)
    return (size - (k - 1) * d - 1) // s + 1


# Tag, input [N, H, W, C], filter size, output channels (CONV_2D) or depth
# multiplier (DEPTHWISE_CONV_2D), padding, stride, dilation, activation,
# operator version.
CONVS = [("same_s1_relu", [1, 5, 5, 2], 3, 3, "SAME", 1, 1, "RELU", 1),
         ("same_s2_odd", [1, 6, 7, 3], 3, 2, "SAME", 2, 1, "NONE", 1),
         ("same_k2_relu6", [2, 4, 4, 2], 2, 4, "SAME", 1, 1, "RELU6", 1),
         ("valid_s2", [1, 7, 6, 2], 3, 3, "VALID", 2, 1, "RELU_N1_TO_1", 1),
         ("valid_dil2", [1, 7, 7, 2], 3, 2, "VALID", 1, 2, "NONE", 1),
         ("same_dil2_s1", [1, 5, 6, 1], 3, 2, "SAME", 1, 2, "RELU", 1),
         ("pointwise", [1, 3, 3, 4], 1, 5, "VALID", 1, 1, "NONE", 1)]
DEPTHWISE = [("m1_same_relu6", [1, 5, 5, 3], 3, 1, "SAME", 1, 1, "RELU6", 1),
             ("m2_valid_s2", [1, 7, 6, 2], 3, 2, "VALID", 2, 1, "NONE", 1),
             ("m3_same_s2", [2, 4, 5, 1], 2, 3, "SAME", 2, 1, "RELU", 1),
             ("m1_dil2_same", [1, 6, 6, 2], 3, 1, "SAME", 1, 2, "NONE", 2),
             ("m2_dil2_valid", [1, 7, 7, 2], 3, 2, "VALID", 1, 2,
              "RELU_N1_TO_1", 2)]
# The configurations that are also cases without a bias.
WITHOUT_BIAS = ("same_s1_relu", "valid_s2", "m1_same_relu6", "m2_valid_s2")


def convolutions():
    for code, table, rows in (
            ("CONV_2D", "Conv2DOptions", CONVS),
            ("DEPTHWISE_CONV_2D", "DepthwiseConv2DOptions", DEPTHWISE)):
        depthwise = code == "DEPTHWISE_CONV_2D"
        for tag, xs, k, n, pad, s, d, act, version in rows:
            oc = xs[3] * n if depthwise else n
            oshape = [xs[0], conv_out(xs[1], k, s, d, pad),
                      conv_out(xs[2], k, s, d, pad), oc]
            fields = {"padding": pad, "stride_w": s, "stride_h": s,
                      "dilation_w_factor": d, "dilation_h_factor": d,
                      "fused_activation_function": act}
            if depthwise:
                fields["depth_multiplier"] = n
            options = (table, fields)
            for bias in (True, False) if tag in WITHOUT_BIAS else (True,):
                btag = "" if bias else "_nobias"
                c = add(Case(code, "f32_" + tag + btag))
                x = c.finput("x", xs)
                wshape = [1, k, k, oc] if depthwise else [oc, k, k, xs[3]]
                w = c.const("w", wshape, fvalues(wshape, -1, 1))
                b = c.const("b", [oc], fvalues([oc], -1, 1)) if bias else -1
                c.op_(code, [x, w, b], [c.out("o", oshape)], options,
                      version)
                if not bias:
                    without_bias(c, F32)
                for qtag, kind, per_axis_w in (("i8_per_axis", "i8", True),
                                               ("i8_per_tensor", "i8", False),
                                               ("u8_per_tensor", "u8", False)):
                    c = add(Case(code, "%s_%s%s" % (qtag, tag, btag),
                                 ONE_STEP))
                    bq = quantized_conv(c, xs, k, oc, kind, per_axis_w, bias,
                                        oshape, options, depthwise)
                    if not bias:
                        without_bias(c, "INT32", bq)


def quantized_conv(c, xs, k, oc, kind, per_axis_w, bias, oshape, options,
                   depthwise):
    t = QTYPES[kind][0]
    in_s, in_zp = 0.02, {"i8": 3, "u8": 131}[kind]
    x = c.qinput("x", xs, kind, in_s, in_zp)
    wshape = [1, k, k, oc] if depthwise else [oc, k, k, xs[3]]
    wf = fvalues(wshape, -1, 1)
    axis = 3 if depthwise else 0
    if per_axis_w:
        qw, ws = per_axis(wf, axis)
        # One channel at the ends of the code range.
        qw[(slice(None),) * axis + (0,)] = 127
        w = c.const("w", wshape, qw, t, q(ws, [0] * oc, axis))
        bs = (np.float32(in_s) * ws).astype(np.float32)
        bq = q(bs, [0] * oc, 0)
    else:
        ws = np.float32(np.abs(wf).max() / 127.0)
        wzp = 0 if kind == "i8" else 128
        qw = np.clip(np.round(wf / ws), -127, 127) + wzp
        w = c.const("w", wshape, qw, t, q(ws, wzp))
        bs = np.float32(np.float32(in_s) * ws)
        bq = q(bs, 0)
    b = (c.const("b", [oc], quantize_bias(fvalues([oc], -1, 1), bs),
                 "INT32", bq) if bias else -1)
    o = c.qout("o", oshape, kind, 0.03, {"i8": -5, "u8": 123}[kind])
    c.op_("DEPTHWISE_CONV_2D" if depthwise else "CONV_2D", [x, w, b], [o],
          options, version=3)
    return bq


#===-------------------------------------------------------------------===#
# Pooling, concatenation, fully connected
#===-------------------------------------------------------------------===#

POOLS = [("same_k2_s2", [1, 5, 5, 2], 2, 2, 2, "SAME", "NONE"),
         ("same_k3_s1_relu6", [1, 4, 5, 3], 3, 3, 1, "SAME", "RELU6"),
         ("valid_k3x2_s2", [2, 7, 6, 1], 3, 2, 2, "VALID", "RELU"),
         ("valid_global", [1, 3, 4, 2], 3, 4, 1, "VALID", "NONE"),
         ("same_k3_s2_n1to1", [1, 6, 6, 2], 3, 3, 2, "SAME",
          "RELU_N1_TO_1")]


def pools():
    for code in ("AVERAGE_POOL_2D", "MAX_POOL_2D"):
        for tag, xs, kh, kw, s, pad, act in POOLS:
            oh = conv_out(xs[1], kh, s, 1, pad)
            ow = conv_out(xs[2], kw, s, 1, pad)
            oshape = [xs[0], oh, ow, xs[3]]
            options = opts("Pool2DOptions", padding=pad, stride_w=s,
                           stride_h=s, filter_width=kw, filter_height=kh,
                           fused_activation_function=act)
            c = add(Case(code, "f32_" + tag))
            x = c.finput("x", xs, lo=-3, hi=3)
            c.op_(code, [x], [c.out("o", oshape)], options)
            for kind, zp in (("i8", -20), ("u8", 110)):
                if act not in ("NONE", "RELU"):
                    continue
                c = add(Case(code, "%s_%s" % (kind, tag), ONE_STEP))
                x = c.qinput("x", xs, kind, 0.03, zp)
                c.op_(code, [x], [c.qout("o", oshape, kind, 0.03, zp)],
                      options)


def concatenation():
    for tag, shapes, axis, act in [
            ("axis0", [[1, 3], [2, 3], [1, 3]], 0, "NONE"),
            ("axis_last_relu", [[2, 2, 1], [2, 2, 3]], -1, "RELU"),
            ("axis1_relu6", [[1, 2, 2, 2], [1, 1, 2, 2]], 1, "RELU6"),
            ("axis_neg3", [[2, 1, 2], [2, 1, 2]], -3, "NONE")]:
        c = add(Case("CONCATENATION", "f32_" + tag))
        ins = [c.finput("x%d" % i, s, lo=-8, hi=8) for i, s in
               enumerate(shapes)]
        oshape = list(shapes[0])
        oshape[axis] = sum(s[axis] for s in shapes)
        c.op_("CONCATENATION", ins, [c.out("o", oshape)],
              opts("ConcatenationOptions", axis=axis,
                   fused_activation_function=act))
        if act != "NONE":
            c.expected = [activation(np.concatenate(
                [c.m.input_data[i] for i in ins], axis), act)]
            c.note = ("the reference runtime leaves out the fused "
                      "activation of CONCATENATION")
    for kind, zp in (("i8", 7), ("u8", 140)):
        c = add(Case("CONCATENATION", kind + "_same_params", EXACT))
        a = c.qinput("a", [2, 3], kind, 0.1, zp)
        b = c.qinput("b", [2, 2], kind, 0.1, zp)
        c.op_("CONCATENATION", [a, b], [c.qout("o", [2, 5], kind, 0.1, zp)],
              opts("ConcatenationOptions", axis=1))
        # Inputs of other parameters than the output's are rescaled.
        c = add(Case("CONCATENATION", kind + "_other_params", ONE_STEP))
        a = c.qinput("a", [2, 3], kind, 0.1, zp)
        b = c.qinput("b", [2, 2], kind, 0.05, zp + 3)
        c.op_("CONCATENATION", [a, b], [c.qout("o", [2, 5], kind, 0.1, zp)],
              opts("ConcatenationOptions", axis=1))
        real = np.concatenate([mm.real_values(c.m.tensors[a],
                                              c.m.input_data[a]),
                               mm.real_values(c.m.tensors[b],
                                              c.m.input_data[b])], 1)
        c.expected = [requantized(real, 0.1, zp, kind)]
        c.note = "the reference runtime refuses inputs of other parameters"


def fully_connected():
    for tag, xs, n, act, bias, version, keep in [
            ("2d_relu", [2, 5], 3, "RELU", True, 1, False),
            ("3d_rows", [2, 3, 4], 5, "NONE", True, 1, False),
            ("keep_num_dims", [2, 3, 4], 5, "RELU6", True, 5, True),
            ("nobias", [3, 4], 2, "RELU_N1_TO_1", False, 1, False),
            ("nobias_keep", [1, 2, 6], 3, "NONE", False, 5, True)]:
        rows = int(np.prod(xs)) // xs[-1]
        oshape = xs[:-1] + [n] if keep else [rows, n]
        options = opts("FullyConnectedOptions", fused_activation_function=act,
                       keep_num_dims=keep)
        c = add(Case("FULLY_CONNECTED", "f32_" + tag))
        x = c.finput("x", xs)
        w = c.const("w", [n, xs[-1]], fvalues([n, xs[-1]], -1, 1))
        b = c.const("b", [n], fvalues([n], -1, 1)) if bias else -1
        c.op_("FULLY_CONNECTED", [x, w, b], [c.out("o", oshape)], options,
              version)
        for kind in ("i8", "u8"):
            c = add(Case("FULLY_CONNECTED", "%s_%s" % (kind, tag), ONE_STEP))
            t = QTYPES[kind][0]
            in_s, in_zp = 0.04, {"i8": -2, "u8": 126}[kind]
            x = c.qinput("x", xs, kind, in_s, in_zp)
            ws, wzp = 0.01, {"i8": 0, "u8": 128}[kind]
            qw = rng.integers(-127, 128, (n, xs[-1]))
            qw[0, 0] = 127
            w = c.const("w", [n, xs[-1]], qw + wzp, t, q(ws, wzp))
            bs = float(np.float32(np.float32(in_s) * np.float32(ws)))
            b = (c.const("b", [n], rng.integers(-200, 200, n), "INT32",
                         q(bs, 0)) if bias else -1)
            o = c.qout("o", oshape, kind, 0.05, {"i8": 1, "u8": 129}[kind])
            c.op_("FULLY_CONNECTED", [x, w, b], [o], options, version)
    c = add(Case("FULLY_CONNECTED", "f32_two_inputs"))
    x = c.finput("x", [2, 3])
    w = c.const("w", [4, 3], fvalues([4, 3], -1, 1))
    c.op_("FULLY_CONNECTED", [x, w], [c.out("o", [2, 4])],
          opts("FullyConnectedOptions"))
    # Weights quantized per output channel.
    c = add(Case("FULLY_CONNECTED", "i8_per_axis", ONE_STEP))
    x = c.qinput("x", [2, 4], "i8", 0.04, -2)
    qw, ws = per_axis(fvalues([3, 4], -1, 1), 0)
    w = c.const("w", [3, 4], qw, "INT8", q(ws, [0] * 3, 0))
    bs = (np.float32(0.04) * ws).astype(np.float32)
    b = c.const("b", [3], [10, -20, 30], "INT32", q(bs, [0] * 3, 0))
    c.op_("FULLY_CONNECTED", [x, w, b], [c.qout("o", [2, 3], "i8", 0.02, 0)],
          opts("FullyConnectedOptions"), 7)


#===-------------------------------------------------------------------===#
# Softmax, log-softmax, mean, arg-max
#===-------------------------------------------------------------------===#

def softmax():
    for tag, xs, beta in [("2d_beta1", [3, 6], 1.0), ("3d_beta2", [2, 3, 5],
                                                      2.0),
                          ("4d_beta_half", [1, 2, 2, 4], 0.5),
                          ("beta0", [2, 3], 0.0),
                          ("beta_negative", [2, 5], -1.5)]:
        c = add(Case("SOFTMAX", "f32_" + tag))
        # The reference runtime subtracts the largest input: beyond 80 steps
        # of a negative beta its exponentials overflow.
        x = c.finput("x", xs, lo=-5, hi=5,
                     edges=[0.0, 80.0, -80.0] if beta >= 0 else [0.0])
        c.op_("SOFTMAX", [x], [c.out("o", xs)],
              opts("SoftmaxOptions", beta=beta))
    for kind, ozp in (("i8", -128), ("u8", 0)):
        for beta in (1.0, 2.0, 0.5, 1.7, -1.5):
            c = add(Case("SOFTMAX", "%s_beta%g" % (kind, beta), ONE_STEP))
            zp = {"i8": -4, "u8": 124}[kind]
            x = c.qinput("x", [3, 6], kind, 0.1, zp)
            c.op_("SOFTMAX", [x], [c.qout("o", [3, 6], kind, 1 / 256, ozp)],
                  opts("SoftmaxOptions", beta=beta))
    for tag, xs in [("2d", [3, 5]), ("3d", [2, 2, 4])]:
        c = add(Case("LOG_SOFTMAX", "f32_" + tag, FUNC_TOL))
        x = c.finput("x", xs, lo=-5, hi=5, edges=[0.0, 50.0, -50.0])
        c.op_("LOG_SOFTMAX", [x], [c.out("o", xs)], opts("LogSoftmaxOptions"))
    for kind, ozp in (("i8", 127), ("u8", 255)):
        c = add(Case("LOG_SOFTMAX", kind, ONE_STEP))
        x = c.qinput("x", [3, 6], kind, 0.1, {"i8": 2, "u8": 130}[kind])
        c.op_("LOG_SOFTMAX", [x], [c.qout("o", [3, 6], kind, 16 / 256, ozp)],
              opts("LogSoftmaxOptions"))


# Tag, input shape, axes, keep_dims.
MEANS = [("hw", [1, 3, 4, 2], [1, 2], False),
         ("hw_keep", [2, 3, 3, 2], [1, 2], True),
         ("last_keep", [2, 3, 4], [-1], True),
         ("first_last", [2, 3, 4], [2, 0], False),
         ("negative_pair", [2, 3, 4], [-3, -2], True),
         ("all", [2, 3, 4], [0, 1, 2], False),
         ("all_keep", [2, 3, 2], [0, 1, 2], True),
         ("all_4d", [1, 2, 2, 3], [0, 1, 2, 3], False),
         ("repeated", [3, 4], [1, 1], False)]


def mean():
    for tag, xs, axes, keep in MEANS:
        oshape = [1 if i in [a % len(xs) for a in axes] else d
                  for i, d in enumerate(xs)] if keep else \
            [d for i, d in enumerate(xs) if i not in
             [a % len(xs) for a in axes]]
        options = opts("ReducerOptions", keep_dims=keep)
        c = add(Case("MEAN", "f32_" + tag))
        x = c.finput("x", xs, lo=-4, hi=4)
        ax = c.const("axes", [len(axes)], axes, "INT32")
        c.op_("MEAN", [x, ax], [c.out("o", oshape)], options)
        for kind in ("i8", "u8"):
            zp = {"i8": -6, "u8": 122}[kind]
            for ptag, op_ in (("", (0.05, zp)), ("_rescaled",
                                                 (0.02, zp + 9))):
                if ptag and tag not in ("hw", "all", "last_keep", "all_4d"):
                    continue
                c = add(Case("MEAN", "%s_%s%s" % (kind, tag, ptag),
                             ONE_STEP))
                x = c.qinput("x", xs, kind, 0.05, zp)
                ax = c.const("axes", [len(axes)], axes, "INT32")
                c.op_("MEAN", [x, ax], [c.qout("o", oshape, kind, *op_)],
                      options)


def mean_dequantized():
    # A quantized mean over every axis read by a DEQUANTIZE.
    for kind, zp in (("i8", -6), ("u8", 122)):
        c = add(Case("MEAN", kind + "_all_dequantized",
                     {"steps": 0, "rtol": 0, "atol": 0.05 * 1.0001}))
        x = c.qinput("x", [2, 3, 4], kind, 0.05, zp)
        ax = c.const("axes", [3], [0, 1, 2], "INT32")
        m = c.m.tensor("m", [], QTYPES[kind][0], quant=q(0.05, zp))
        c.op_("MEAN", [x, ax], [m], opts("ReducerOptions", keep_dims=False))
        c.op_("DEQUANTIZE", [m], [c.out("o", [])])


def arg():
    for code in ("ARG_MAX", "ARG_MIN"):
        table = "ArgMaxOptions" if code == "ARG_MAX" else "ArgMinOptions"
        for tag, xs, axis, otype in [("axis1_i32", [2, 4, 3], 1, "INT32"),
                                     ("last_i64", [3, 5], -1, "INT64"),
                                     ("axis0_i32", [4, 2], 0, "INT32"),
                                     ("vector_i32", [6], 0, "INT32")]:
            oshape = [d for i, d in enumerate(xs) if i != axis % len(xs)]
            c = add(Case(code, "f32_" + tag, EXACT))
            # Ties: the first of equal values counts.
            x = c.finput("x", xs, np.round(fvalues(xs, -2, 2)))
            ax = c.const("axis", [], [axis], "INT32")
            c.op_(code, [x, ax], [c.out("o", oshape, otype)],
                  opts(table, output_type=otype))
        for kind in ("i8", "u8"):
            c = add(Case(code, kind, EXACT))
            x = c.qinput("x", [3, 5], kind, 0.1, {"i8": 0, "u8": 128}[kind])
            ax = c.const("axis", [1], [1], "INT32")
            c.op_(code, [x, ax], [c.out("o", [3], "INT32")],
                  opts(table, output_type="INT32"))
        c = add(Case(code, "i32", EXACT))
        x = c.iinput("x", [2, 5], rng.integers(-9, 9, (2, 5)))
        ax = c.const("axis", [], [1], "INT32")
        c.op_(code, [x, ax], [c.out("o", [2], "INT64")],
              opts(table, output_type="INT64"))


#===-------------------------------------------------------------------===#
# Pad, cast, select
#===-------------------------------------------------------------------===#

def pad():
    for tag, xs, pads in [("4d", [1, 2, 3, 2], [0, 0, 1, 2, 2, 1, 0, 0]),
                          ("2d", [2, 3], [1, 0, 0, 3]),
                          ("none", [2, 2], [0, 0, 0, 0])]:
        oshape = [d + pads[2 * i] + pads[2 * i + 1] for i, d in
                  enumerate(xs)]
        c = add(Case("PAD", "f32_" + tag, EXACT))
        x = c.finput("x", xs)
        p = c.const("pads", [len(xs), 2], pads, "INT32")
        c.op_("PAD", [x, p], [c.out("o", oshape)], opts("PadOptions"))
        for kind, zp in (("i8", -7), ("u8", 99)):
            c = add(Case("PAD", "%s_%s" % (kind, tag), EXACT))
            x = c.qinput("x", xs, kind, 0.1, zp)
            p = c.const("pads", [len(xs), 2], pads, "INT32")
            c.op_("PAD", [x, p], [c.qout("o", oshape, kind, 0.1, zp)],
                  opts("PadOptions"))
    c = add(Case("PAD", "i32", EXACT))
    x = c.iinput("x", [2, 2], [1, -2, 3, -4])
    p = c.const("pads", [2, 2], [1, 1, 0, 2], "INT32")
    c.op_("PAD", [x, p], [c.out("o", [4, 4], "INT32")], opts("PadOptions"))


def cast():
    for tag, src, dst, data in [
            ("f32_to_i32", F32, "INT32", [0.0, -0.0, 2.7, -2.7, 0.5, -0.5,
                                          1e9, -1e9]),
            ("i32_to_f32", "INT32", F32, [0, 1, -1, 16777217, -16777217,
                                          2147483647, -2147483648, 7]),
            ("bool_to_f32", "BOOL", F32, [1, 0, 1, 1, 0, 0, 1, 0]),
            ("f32_to_bool", F32, "BOOL", [0.0, -0.0, 0.5, -2.0, 1e-30, 3e38,
                                          INF, 1.0]),
            ("i32_to_bool", "INT32", "BOOL", [0, 1, -1, 5, 0, 2, 0, -7]),
            ("bool_to_i32", "BOOL", "INT32", [1, 0, 0, 1, 1, 0, 1, 1]),
            # The reference copy reads INT64 through float: values of at
            # most 24 bits.
            ("i32_to_i64", "INT32", "INT64", [0, 1, -1, 16777215,
                                              -16777215, 3, 4, 5])]:
        c = add(Case("CAST", tag, EXACT))
        x = c.m.input("x", [8], data, src)
        c.op_("CAST", [x], [c.out("o", [8], dst)],
              opts("CastOptions", in_data_type=src, out_data_type=dst))


def select():
    c = add(Case("SELECT", "f32", EXACT))
    cond = c.iinput("c", [2, 3], [1, 0, 1, 0, 0, 1], "BOOL")
    a = c.finput("a", [2, 3])
    b = c.finput("b", [2, 3])
    c.op_("SELECT", [cond, a, b], [c.out("o", [2, 3])], opts("SelectOptions"))
    for kind, zp in (("i8", 4), ("u8", 132)):
        c = add(Case("SELECT", kind, EXACT))
        cond = c.iinput("c", [8], [1, 0, 1, 1, 0, 0, 1, 0], "BOOL")
        a = c.qinput("a", [8], kind, 0.1, zp)
        b = c.qinput("b", [8], kind, 0.1, zp)
        c.op_("SELECT", [cond, a, b], [c.qout("o", [8], kind, 0.1, zp)],
              opts("SelectOptions"))
    c = add(Case("SELECT", "i32", EXACT))
    cond = c.iinput("c", [4], [0, 1, 1, 0], "BOOL")
    a = c.iinput("a", [4], [1, 2, 3, 4])
    b = c.iinput("b", [4], [-1, -2, -3, -4])
    c.op_("SELECT", [cond, a, b], [c.out("o", [4], "INT32")],
          opts("SelectOptions"))


#===-------------------------------------------------------------------===#
# Shapes and data movement
#===-------------------------------------------------------------------===#

def kinds_of(c, xs, kind):
    """An input of \\p kind ("f32", "i8", "u8", "i32") and its output
    tensor maker."""
    if kind == "f32":
        return c.finput("x", xs), lambda n, s: c.out(n, s)
    if kind == "i32":
        return (c.iinput("x", xs, rng.integers(-100, 100, xs)),
                lambda n, s: c.out(n, s, "INT32"))
    zp = {"i8": 5, "u8": 133}[kind]
    return (c.qinput("x", xs, kind, 0.1, zp),
            lambda n, s: c.qout(n, s, kind, 0.1, zp))


def reshapes():
    for kind in ("f32", "i8", "u8"):
        c = add(Case("RESHAPE", kind + "_shape_tensor", EXACT))
        x, out = kinds_of(c, [2, 3, 4], kind)
        shape = c.const("shape", [2], [4, -1], "INT32")
        c.op_("RESHAPE", [x, shape], [out("o", [4, 6])],
              opts("ReshapeOptions", new_shape=[4, -1]))
        c = add(Case("SQUEEZE", kind + "_dims", EXACT))
        x, out = kinds_of(c, [1, 3, 1, 2], kind)
        c.op_("SQUEEZE", [x], [out("o", [3, 1, 2])],
              opts("SqueezeOptions", squeeze_dims=[0]))
        c = add(Case("EXPAND_DIMS", kind + "_last", EXACT))
        x, out = kinds_of(c, [2, 3], kind)
        ax = c.const("axis", [1], [-1], "INT32")
        c.op_("EXPAND_DIMS", [x, ax], [out("o", [2, 3, 1])])
    c = add(Case("RESHAPE", "f32_options_only", EXACT))
    x = c.finput("x", [2, 6])
    c.op_("RESHAPE", [x], [c.out("o", [3, 2, 2])],
          opts("ReshapeOptions", new_shape=[3, 2, 2]))
    c = add(Case("SQUEEZE", "f32_all", EXACT))
    x = c.finput("x", [1, 2, 1, 3, 1])
    c.op_("SQUEEZE", [x], [c.out("o", [2, 3])], opts("SqueezeOptions"))
    c = add(Case("SQUEEZE", "f32_negative", EXACT))
    x = c.finput("x", [2, 1, 3, 1])
    c.op_("SQUEEZE", [x], [c.out("o", [2, 1, 3])],
          opts("SqueezeOptions", squeeze_dims=[-1]))
    c = add(Case("EXPAND_DIMS", "f32_front", EXACT))
    x = c.finput("x", [3])
    ax = c.const("axis", [], [0], "INT32")
    c.op_("EXPAND_DIMS", [x, ax], [c.out("o", [1, 3])])


def slicing():
    def ss(tag, xs, begin, end, strides, oshape, kind="f32", **masks):
        c = add(Case("STRIDED_SLICE", "%s_%s" % (kind, tag), EXACT))
        x, out = kinds_of(c, xs, kind)
        n = len(begin)
        bt = c.const("begin", [n], begin, "INT32")
        et = c.const("end", [n], end, "INT32")
        st = c.const("strides", [n], strides, "INT32")
        c.op_("STRIDED_SLICE", [x, bt, et, st], [out("o", oshape)],
              opts("StridedSliceOptions", **masks))

    ss("plain", [4, 6], [1, 0], [3, 6], [1, 1], [2, 6])
    ss("stride2", [5, 6], [0, 1], [5, 6], [2, 2], [3, 3])
    ss("masks", [4, 6], [1, 3], [2, 5], [1, 1], [4, 2], begin_mask=1,
       end_mask=1)
    ss("negative_bounds", [4, 6], [-3, -4], [-1, 6], [1, 1], [2, 4])
    ss("negative_stride", [4, 6], [3, 5], [0, 0], [-1, -2], [3, 3])
    ss("reverse_all", [3, 4], [-1, -1], [0, 0], [-1, -1], [3, 4],
       begin_mask=0, end_mask=3)
    ss("shrink", [4, 6], [2, 0], [3, 6], [1, 1], [6], shrink_axis_mask=1)
    ss("shrink_last", [4, 6], [0, -1], [4, 0], [1, 1], [4],
       shrink_axis_mask=2)
    ss("ellipsis", [2, 3, 4], [0, 1], [0, 3], [1, 1], [2, 3, 2],
       ellipsis_mask=1)
    ss("out_of_range", [4, 6], [-10, 2], [10, 100], [1, 1], [4, 4])
    ss("new_axis", [4, 6], [0, 0, 0], [0, 4, 6], [1, 1, 1], [1, 4, 6],
       new_axis_mask=1)
    for kind in ("i8", "u8", "i32"):
        ss("stride2", [5, 6], [0, 1], [5, 6], [2, 2], [3, 3], kind)

    for kind in ("f32", "i8", "u8"):
        c = add(Case("SLICE", kind, EXACT))
        x, out = kinds_of(c, [3, 4, 5], kind)
        b = c.const("begin", [3], [1, 0, 2], "INT32")
        s = c.const("size", [3], [2, -1, 3], "INT32")
        c.op_("SLICE", [x, b, s], [out("o", [2, 4, 3])])
        for tag, axis, n, xs in [("last", -1, 3, [2, 6]),
                                 ("axis0", 0, 2, [4, 3])]:
            c = add(Case("SPLIT", "%s_%s" % (kind, tag), EXACT))
            x, out = kinds_of(c, xs, kind)
            ax = c.const("axis", [], [axis], "INT32")
            oshape = list(xs)
            oshape[axis] //= n
            c.op_("SPLIT", [ax, x], [out("o%d" % i, oshape) for i in
                                     range(n)],
                  opts("SplitOptions", num_splits=n))


def transpose():
    for kind in ("f32", "i8", "u8", "i32"):
        for tag, xs, perm in [("4d", [1, 2, 3, 4], [0, 3, 1, 2]),
                              ("3d", [2, 3, 4], [2, 0, 1]),
                              ("2d", [3, 5], [1, 0])]:
            if kind != "f32" and tag != "4d":
                continue
            c = add(Case("TRANSPOSE", "%s_%s" % (kind, tag), EXACT))
            x, out = kinds_of(c, xs, kind)
            p = c.const("perm", [len(perm)], perm, "INT32")
            c.op_("TRANSPOSE", [x, p], [out("o", [xs[i] for i in perm])],
                  opts("TransposeOptions"))


def resize():
    for code, table in (("RESIZE_BILINEAR", "ResizeBilinearOptions"),
                        ("RESIZE_NEAREST_NEIGHBOR",
                         "ResizeNearestNeighborOptions")):
        for tag, xs, size, fields in [
                ("up", [1, 2, 3, 2], [4, 6], {}),
                ("up_odd", [1, 3, 2, 1], [5, 7], {}),
                ("down", [2, 4, 6, 1], [2, 3], {}),
                ("align_corners", [1, 3, 3, 1], [5, 4],
                 {"align_corners": True}),
                ("half_pixel", [1, 3, 3, 1], [5, 4],
                 {"half_pixel_centers": True})]:
            for kind in ("f32", "i8", "u8"):
                if kind != "f32" and tag not in ("up", "half_pixel"):
                    continue
                c = add(Case(code, "%s_%s" % (kind, tag),
                             EXACT if code.endswith("NEIGHBOR") else
                             (FLOAT_TOL if kind == "f32" else ONE_STEP)))
                x, out = kinds_of(c, xs, kind)
                s = c.const("size", [2], size, "INT32")
                c.op_(code, [x, s], [out("o", [xs[0]] + size + [xs[3]])],
                      opts(table, **fields))


def depth_space():
    for kind in ("f32", "i8", "u8"):
        c = add(Case("SPACE_TO_DEPTH", kind, EXACT))
        x, out = kinds_of(c, [1, 4, 6, 2], kind)
        c.op_("SPACE_TO_DEPTH", [x], [out("o", [1, 2, 3, 8])],
              opts("SpaceToDepthOptions", block_size=2))
        c = add(Case("DEPTH_TO_SPACE", kind, EXACT))
        x, out = kinds_of(c, [1, 2, 3, 8], kind)
        c.op_("DEPTH_TO_SPACE", [x], [out("o", [1, 4, 6, 2])],
              opts("DepthToSpaceOptions", block_size=2))
    c = add(Case("SPACE_TO_DEPTH", "f32_block3", EXACT))
    x = c.finput("x", [2, 3, 6, 1])
    c.op_("SPACE_TO_DEPTH", [x], [c.out("o", [2, 1, 2, 9])],
          opts("SpaceToDepthOptions", block_size=3))
    c = add(Case("DEPTH_TO_SPACE", "f32_block3", EXACT))
    x = c.finput("x", [1, 1, 2, 18])
    c.op_("DEPTH_TO_SPACE", [x], [c.out("o", [1, 3, 6, 2])],
          opts("DepthToSpaceOptions", block_size=3))


# Operator, options table, name of the third operand, tag, input, block
# shape, paddings or crops, output; the second of each is also quantized.
SPACE_BATCH = [
    ("SPACE_TO_BATCH_ND", "SpaceToBatchNDOptions", "pads", "plain",
     [1, 4, 4, 1], [2, 2], [0, 0, 0, 0], [4, 2, 2, 1]),
    ("SPACE_TO_BATCH_ND", "SpaceToBatchNDOptions", "pads", "padded",
     [2, 3, 2, 2], [2, 2], [1, 0, 0, 2], [8, 2, 2, 2]),
    ("BATCH_TO_SPACE_ND", "BatchToSpaceNDOptions", "crops", "plain",
     [4, 2, 2, 1], [2, 2], [0, 0, 0, 0], [1, 4, 4, 1]),
    ("BATCH_TO_SPACE_ND", "BatchToSpaceNDOptions", "crops", "cropped",
     [8, 2, 3, 2], [2, 2], [1, 0, 2, 1], [2, 3, 3, 2])]


def space_batch():
    for kind in ("f32", "i8", "u8"):
        for code, table, third, tag, xs, block, pads, oshape in SPACE_BATCH:
            if kind != "f32" and tag == "plain":
                continue
            c = add(Case(code, "%s_%s" % (kind, tag), EXACT))
            x, out = kinds_of(c, xs, kind)
            b = c.const("block", [2], block, "INT32")
            p = c.const(third, [2, 2], pads, "INT32")
            c.op_(code, [x, b, p], [out("o", oshape)], opts(table))


def gathers():
    for kind in ("f32", "i8", "u8", "i32"):
        for tag, xs, axis, idx, ishape in [
                ("axis0", [4, 3], 0, [3, 0, 0, 2], [4]),
                ("axis1_2d", [2, 5, 3], 1, [4, 0, 1, 3, 2, 2], [2, 3]),
                ("last", [2, 3, 4], -1, [3, 1], [2]),
                ("scalar_index", [4, 3], 0, [2], [])]:
            if kind != "f32" and tag not in ("axis1_2d",):
                continue
            a = axis % len(xs)
            oshape = xs[:a] + ishape + xs[a + 1:]
            c = add(Case("GATHER", "%s_%s" % (kind, tag), EXACT))
            x, out = kinds_of(c, xs, kind)
            i = c.const("indices", ishape, idx, "INT32")
            c.op_("GATHER", [x, i], [out("o", oshape)],
                  opts("GatherOptions", axis=axis))
        c = add(Case("GATHER_ND", kind, EXACT))
        x, out = kinds_of(c, [3, 4, 2], kind)
        i = c.const("indices", [2, 2], [2, 3, 0, 1], "INT32")
        c.op_("GATHER_ND", [x, i], [out("o", [2, 2])])
        c = add(Case("TILE", kind, EXACT))
        x, out = kinds_of(c, [2, 3], kind)
        mul = c.const("multiples", [2], [2, 3], "INT32")
        c.op_("TILE", [x, mul], [out("o", [4, 9])])
    c = add(Case("GATHER_ND", "f32_full_index", EXACT))
    x = c.finput("x", [3, 4])
    i = c.const("indices", [3, 2], [2, 3, 0, 0, 1, 2], "INT32")
    c.op_("GATHER_ND", [x, i], [c.out("o", [3])])
    c = add(Case("TILE", "f32_3d_ones", EXACT))
    x = c.finput("x", [1, 2, 2])
    mul = c.const("multiples", [3], [3, 1, 2], "INT32")
    c.op_("TILE", [x, mul], [c.out("o", [3, 2, 4])])


def shape_pack():
    for kind in ("f32", "i8"):
        c = add(Case("SHAPE", kind + "_i32", EXACT))
        x, _ = kinds_of(c, [2, 3, 4], kind)
        # The runtime computes SHAPE when it prepares the model and gives no
        # values for it as an output: an ADD carries them out.
        sh = c.m.tensor("shape", [3], "INT32")
        c.op_("SHAPE", [x], [sh], opts("ShapeOptions", out_type="INT32"))
        zero = c.const("zero", [3], [0, 0, 0], "INT32")
        c.op_("ADD", [sh, zero], [c.out("o", [3], "INT32")],
              opts("AddOptions"))
    for kind in ("f32", "i8", "u8", "i32"):
        for tag, axis in (("axis0", 0), ("last", -1)):
            if kind != "f32" and tag != "last":
                continue
            c = add(Case("PACK", "%s_%s" % (kind, tag), EXACT))
            ins, out = [], None
            for i in range(3):
                if kind == "f32":
                    ins.append(c.finput("x%d" % i, [2, 3]))
                    out = lambda n, s: c.out(n, s)  # noqa: E731
                elif kind == "i32":
                    ins.append(c.iinput("x%d" % i, [2, 3],
                                        rng.integers(-9, 9, (2, 3))))
                    out = lambda n, s: c.out(n, s, "INT32")  # noqa: E731
                else:
                    ins.append(c.qinput("x%d" % i, [2, 3], kind, 0.1,
                                        {"i8": 5, "u8": 133}[kind]))
                    out = lambda n, s: c.qout(  # noqa: E731
                        n, s, kind, 0.1, {"i8": 5, "u8": 133}[kind])
            oshape = [3, 2, 3] if axis == 0 else [2, 3, 3]
            c.op_("PACK", ins, [out("o", oshape)],
                  opts("PackOptions", values_count=3, axis=axis))
        c = add(Case("UNPACK", kind + "_axis1", EXACT))
        x, out = kinds_of(c, [2, 3, 2], kind)
        c.op_("UNPACK", [x], [out("o%d" % i, [2, 2]) for i in range(3)],
              opts("UnpackOptions", num=3, axis=1))
    c = add(Case("UNPACK", "f32_axis0_vector", EXACT))
    x = c.finput("x", [2, 3])
    c.op_("UNPACK", [x], [c.out("o%d" % i, [3]) for i in range(2)],
          opts("UnpackOptions", num=2, axis=0))


#===-------------------------------------------------------------------===#
# Writing
#===-------------------------------------------------------------------===#

def is_wrapped(m):
    return any(m.tensors[i]["type"] in mm.WRAPPED
               for i in m.inputs + m.outputs)


def runner_entry(c, work):
    """Writes the case's models and inputs into \\p work; its entry of the
    runner's models.json."""
    m = c.m
    mm.flatc(m, work)
    entry = {"name": c.name, "model": c.name + ".tflite", "inputs": [],
             "outputs": []}
    if is_wrapped(m):
        mm.flatc(mm.reference_copy(m), work)
        entry["reference_model"] = c.name + ".ref.tflite"
    if c.twin is not None:
        mm.flatc(c.twin, work)
        entry["reference_model"] = c.twin.name + ".tflite"
        if is_wrapped(c.twin):
            mm.flatc(mm.reference_copy(c.twin), work)
            entry["reference_model"] = c.twin.name + ".ref.tflite"
    if c.expected is not None:
        entry["reference"] = "numpy"
    for i, idx in enumerate(m.inputs):
        t = m.tensors[idx]
        spec = {"name": t["name"], "type": mm.MANIFEST_TYPES[t["type"]],
                "shape": t["shape"], "file": "%s.in.%d.bin" % (c.name, i)}
        data = np.asarray(m.input_data[idx], mm.NP_TYPES[t["type"]])
        data.tofile(os.path.join(work, spec["file"]))
        if t["type"] in mm.WRAPPED:
            spec["reference_file"] = "%s.refin.%d.bin" % (c.name, i)
            mm.real_values(t, data).tofile(
                os.path.join(work, spec["reference_file"]))
        entry["inputs"].append(spec)
    for i, idx in enumerate(m.outputs):
        t = m.tensors[idx]
        spec = {"name": t["name"], "type": mm.MANIFEST_TYPES[t["type"]],
                "shape": t["shape"], "file": "%s.out.%d.bin" % (c.name, i)}
        if t["type"] in mm.WRAPPED:
            spec["reference_type"] = "float32"
        entry["outputs"].append(spec)
    return entry


def expected_values(t, real):
    """The values of output tensor \\p t from what the reference gave (its
    own type, or float for a wrapped type)."""
    np_type = mm.NP_TYPES[t["type"]]
    if "quantization" in t:
        qp = t["quantization"]
        scale, zp = qp["scale"][0], qp["zero_point"][0]
        info = np.iinfo(np_type)
        codes = np.round(np.asarray(real, np.float64) / scale) + zp
        return np.clip(codes, info.min, info.max).astype(np_type)
    if t["type"] == "BOOL":
        return (np.asarray(real) != 0).astype(np.bool_)
    return np.asarray(real).astype(np_type)


def manifest_entry(c, work):
    m = c.m
    entry = {"name": c.name, "operator": c.op, "model": c.name + ".tflite",
             "reference": "numpy" if c.expected is not None else "litert",
             "tolerance": c.tol, "inputs": [], "outputs": []}
    if c.twin is not None:
        entry["reference"] = "litert, running the operator without its " \
            "absent inputs"
    if c.note:
        entry["note"] = c.note
    for idx in m.inputs:
        t = m.tensors[idx]
        data = np.asarray(m.input_data[idx], mm.NP_TYPES[t["type"]])
        entry["inputs"].append({"name": t["name"],
                                "type": mm.MANIFEST_TYPES[t["type"]],
                                "shape": t["shape"],
                                "data": data.tobytes().hex()})
    for i, idx in enumerate(m.outputs):
        t = m.tensors[idx]
        if c.expected is not None:
            real = np.asarray(c.expected[i], np.float64)
        else:
            f = os.path.join(work, "%s.out.%d.bin" % (c.name, i))
            if not os.path.exists(f):
                return None
            read = (np.float32 if t["type"] in mm.WRAPPED
                    else mm.NP_TYPES[t["type"]])
            real = np.fromfile(f, read)
        values = expected_values(t, real)
        if values.size != int(np.prod(t["shape"])):
            print("%s: the reference gave %d values for %s" %
                  (c.name, values.size, t["shape"]))
            return None
        spec = {"name": t["name"], "type": mm.MANIFEST_TYPES[t["type"]],
                "shape": t["shape"], "data": values.tobytes().hex()}
        if "quantization" in t:
            spec["scale"] = t["quantization"]["scale"][0]
            spec["zero_point"] = t["quantization"]["zero_point"][0]
        entry["outputs"].append(spec)
    return entry


def rounding_ties():
    """Quantized results that lie exactly between two codes, where each of
    the reference runtime's kernels keeps its own rule: the average pool
    rounds the mean of its window's codes (zero point included) half away
    from zero, the mean and LeakyRelu their own way. Exact: the inputs'
    codes make many windows and means land on halves."""
    for kind, zp in (("i8", 5), ("u8", 133)):
        # 3x3 SAME windows of a 4x4 map: 4 codes at the corners, 6 at the
        # edges, 9 inside.
        c = add(Case("AVERAGE_POOL_2D", kind + "_same_k3_ties", EXACT))
        codes = zp + rng.integers(-9, 10, size=(1, 4, 4, 3))
        x = c.qinput("x", [1, 4, 4, 3], kind, 0.25, zp, codes)
        c.op_("AVERAGE_POOL_2D", [x],
              [c.qout("o", [1, 4, 4, 3], kind, 0.25, zp)],
              opts("Pool2DOptions", padding="SAME", stride_w=1, stride_h=1,
                   filter_width=3, filter_height=3,
                   fused_activation_function="NONE"))
        # Means of 2 and 4 codes onto the input's grid and onto one twice
        # as coarse.
        for tag, xs, axes, ozp in (("pairs", [3, 2, 8], [1], zp),
                                   ("quads", [2, 2, 2, 6], [1, 2], zp - 3)):
            c = add(Case("MEAN", "%s_%s_ties" % (kind, tag), EXACT))
            codes = zp + rng.integers(-9, 10, size=xs)
            x = c.qinput("x", xs, kind, 0.25, zp, codes)
            ax = c.const("axes", [len(axes)], axes, "INT32")
            oshape = [d for i, d in enumerate(xs) if i not in axes]
            c.op_("MEAN", [x, ax], [c.qout("o", oshape, kind, 0.25, ozp)],
                  opts("ReducerOptions", keep_dims=False))
        # A slope of one half: every odd negative code is a half.
        c = add(Case("LEAKY_RELU", kind + "_ties", EXACT))
        x = c.qinput("x", [32], kind, 0.25, zp,
                     zp + np.arange(-16, 16))
        c.op_("LEAKY_RELU", [x], [c.qout("o", [32], kind, 0.25, zp - 2)],
              opts("LeakyReluOptions", alpha=0.5))


def main():
    for build in (arithmetic, max_min, prelu, pow_, comparisons, logical,
                  unary, quantized_unary, quantize, convolutions, pools,
                  concatenation, fully_connected, softmax, mean,
                  mean_dequantized, arg, pad,
                  cast, select, reshapes, slicing, transpose, resize,
                  depth_space, space_batch, gathers, shape_pack, rounding_ties):
        build()
    os.makedirs(OUT, exist_ok=True)
    for f in glob.glob(os.path.join(OUT, "*.tflite")) + \
            glob.glob(os.path.join(OUT, "*.json")):
        os.remove(f)
    with tempfile.TemporaryDirectory() as work:
        entries = [runner_entry(c, work) for c in CASES]
        with open(os.path.join(work, "models.json"), "w") as f:
            json.dump(entries, f)
        run = subprocess.run(["node", RUNNER, LITERT_DIR, work],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True)
        for line in run.stdout.splitlines():
            if "failed" in line and not line.startswith("INFO"):
                print(line)
        manifest, dropped = [], []
        for c in CASES:
            e = manifest_entry(c, work)
            if e is None:
                dropped.append(c.name)
                continue
            shutil.copy(os.path.join(work, c.name + ".tflite"), OUT)
            manifest.append(e)
    for op in sorted(set(e["operator"] for e in manifest)):
        with open(os.path.join(OUT, op + ".json"), "w") as f:
            json.dump([e for e in manifest if e["operator"] == op], f,
                      indent=0)
            f.write("\n")
    print("%d cases written, %d dropped: %s" % (len(manifest), len(dropped),
                                                " ".join(dropped)))


if __name__ == "__main__":
    main()
