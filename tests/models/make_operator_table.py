#!/usr/bin/python3
"""Writes the table of small ONNX models over every ONNX operator type the
importer loads, with ONNX Runtime's outputs as the expected values, which
ONNXOperatorTableTest.cpp runs on every backend.

Run with Debian's Python and ONNX, and ONNX Runtime for node installed
once (/work/shared/bench/ort-bench or tests/models/writer/check-ort.sh do
it) into $TARQ_ORT_DIR (default /tmp/tarq-ort):
    /usr/bin/python3 tests/models/make_operator_table.py
The operator types and their attributes come from make_attribute_table.py
(the importer's dispatch tables and onnx.defs). For each type the cases
cover its attributes (defaults, other values, the ends of their ranges),
its optional inputs present and absent, the operator sets at which its
definition changes, the element types ONNX allows that the system has, and
edge values (NaN, infinities, signed zeros, subnormals, large magnitudes,
integer extremes, negative indices). A case ONNX Runtime refuses is
dropped; where ONNX leaves the result open the expected values follow the
system's rule, computed here (the case's "reference" says so).

It rewrites tests/models/operator_table/OPERATOR.pb, one per operator
type: a GraphProto whose nodes are the cases, each of op type "Case",
named after the case, with the attributes
    model      the serialized ModelProto
    inputs     the tensors of its graph inputs
    outputs    the expected tensors of its graph outputs, in order
    rtol, atol the tolerance of float outputs: |a - b| <= atol + rtol |b|;
               both 0 asks for the same bits (any NaN matches any NaN)
    reference  "onnxruntime" or the rule the expected values follow
CI does not run this script; its files are committed.
"""

import glob
import hashlib
import math
import os
import re
import subprocess
import sys

import numpy as np
import onnx
import onnx.defs
from onnx import TensorProto, helper, mapping, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "operator_table")
ORT_DIR = os.environ.get("TARQ_ORT_DIR", "/tmp/tarq-ort")
sys.path.insert(0, HERE)
import make_attribute_table  # noqa: E402
import make_operator_models  # noqa: E402

RNG = np.random.default_rng(73)
F32, F16, F64 = np.float32, np.float16, np.float64
I8, U8, I16, I32, I64 = np.int8, np.uint8, np.int16, np.int32, np.int64
BOOL = np.bool_
TENSOR_TYPE = mapping.NP_TYPE_TO_TENSOR_TYPE

NP_OF = {"tensor(float)": F32, "tensor(float16)": F16,
         "tensor(double)": F64, "tensor(int8)": I8, "tensor(uint8)": U8,
         "tensor(int16)": I16, "tensor(int32)": I32, "tensor(int64)": I64,
         "tensor(bool)": BOOL}
FLOATS = (F32, F16, F64)
TYPE_TAG = {F32: "f32", F16: "f16", F64: "f64", I8: "i8", U8: "u8",
            I16: "i16", I32: "i32", I64: "i64", BOOL: "bool"}

EXACT = (0.0, 0.0)
CLOSE = (1e-5, 1e-6)
LOOSE = (1e-4, 1e-5)
HALF = (2e-3, 1e-3)
# Sums in float16: the order and the width of the accumulator are the
# kernel's own.
HALF_SUM = (1e-2, 5e-3)

INF, NAN = float("inf"), float("nan")
# Float edge values: signed zeros, a subnormal, ties of rounding, large
# magnitudes, infinities and NaN.
FLOAT_EDGES = [0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 1.5, -2.5, 2.5, 3.0, -3.0,
               1e-40, -1e-45, 3e38, -3e38, INF, -INF, NAN, 100.0, -7.25,
               1e-7, 0.75]


def int_edges(t):
    info = np.iinfo(t)
    vals = [0, 1, 2, 7, 100, info.max, info.max - 1, info.min, info.min + 1]
    if info.min < 0:
        vals += [-1, -2, -7, -100]
    return np.array(sorted(set(v for v in vals if info.min <= v <= info.max)),
                    t)


def edges(t):
    if t == BOOL:
        return np.array([False, True], BOOL)
    if t in FLOATS:
        with np.errstate(over="ignore"):
            return np.array(FLOAT_EDGES, t)
    return int_edges(t)


def values(t, *shape, lo=-3.0, hi=3.0):
    """Ordinary values of type t, distinct enough for orders and ties."""
    n = int(np.prod(shape)) if shape else 1
    if t == BOOL:
        return (RNG.integers(0, 2, n) == 1).reshape(shape)
    if t in FLOATS:
        v = RNG.uniform(lo, hi, n)
        return v.astype(t).reshape(shape)
    info = np.iinfo(t)
    return RNG.integers(max(info.min, -50), min(info.max, 50) + 1,
                        n).astype(t).reshape(shape)


def pairs(a):
    """Every value of a against every value of a, as two flat arrays."""
    return np.repeat(a, a.size), np.tile(a, a.size)


class In:
    """A graph input."""
    def __init__(self, array):
        self.array = np.asarray(array)


class K:
    """An initializer (a constant input)."""
    def __init__(self, array):
        self.array = np.asarray(array)


class Case:
    def __init__(self, op, tag, opset, tol, reference="onnxruntime"):
        self.op = op
        # The system makes names of its nodes C identifiers.
        self.name = re.sub(r"[^0-9A-Za-z_]", lambda m: {"-": "m", ".": "p"}
                           .get(m.group(0), "_"), "%s_%s" % (op.lower(), tag))
        self.opset = opset
        self.tol = tol
        self.reference = reference
        self.nodes = []
        self.inputs = []     # (name, array)
        self.inits = []
        self.outputs = []
        self.expected = None  # set for rule references
        # A case ONNX Runtime runs in this one's place, and the function
        # that makes this case's expected outputs of the twin's.
        self.twin = None
        self.count = 0

    def value(self, v):
        if v is None:
            return ""
        if isinstance(v, str):
            return v
        name = "v%d" % self.count
        self.count += 1
        if isinstance(v, In):
            self.inputs.append((name, v.array))
        else:
            self.inits.append(numpy_helper.from_array(v.array, name))
        return name

    def node(self, op, ins, nout=1, outs=None, **attrs):
        names = [self.value(v) for v in ins]
        while names and names[-1] == "":
            names.pop()
        if outs is None:
            outs = ["%s_y%d" % (self.name, len(self.nodes) * 8 + i)
                    for i in range(nout)]
        self.nodes.append(helper.make_node(
            op, names, outs, name="%s_n%d" % (self.name, len(self.nodes)),
            **attrs))
        return outs

    def model(self, out_types=None):
        ins = [helper.make_tensor_value_info(
            n, TENSOR_TYPE[np.dtype(a.dtype)], a.shape)
            for n, a in self.inputs]
        outs = []
        for i, n in enumerate(self.outputs):
            if out_types:
                t, shape = out_types[i]
                outs.append(helper.make_tensor_value_info(n, t, shape))
            else:
                outs.append(helper.make_empty_tensor_value_info(n))
        g = helper.make_graph(self.nodes, self.name, ins, outs, self.inits)
        m = helper.make_model(
            g, opset_imports=[helper.make_opsetid("", self.opset)],
            producer_name="make_operator_table")
        m.ir_version = 7 if self.opset < 16 else 8
        return m


CASES = []


def add(op, tag, opset, ins, attrs=None, nout=1, tol=EXACT, reference=None,
        expected=None):
    """One case of a single node of op over ins."""
    c = Case(op, tag, opset, tol, reference or "onnxruntime")
    c.outputs = c.node(op, ins, nout, **(attrs or {}))
    c.expected = expected
    CASES.append(c)
    return c


def add_twin(c, twin, fn, reference):
    """Makes ONNX Runtime's outputs of twin, through fn, c's expected
    values."""
    c.twin = (twin, fn)
    c.reference = reference
    return c


def versions(op, first=1, last=17):
    """The operator sets in [first, last] at which op's definition
    changes."""
    out = []
    for v in range(first, last + 1):
        s = make_attribute_table.schema(op, v)
        if s is not None and s.since_version not in out:
            out.append(s.since_version)
    return out


def types_of(op, opset, param=None):
    """The element types of op's type parameter (by default, that of its
    first input) at opset that the system has."""
    s = make_attribute_table.schema(op, opset)
    if param is None:
        param = s.inputs[0].typeStr
    for tc in s.type_constraints:
        if tc.type_param_str == param:
            return [NP_OF[t] for t in tc.allowed_type_strs if t in NP_OF]
    return []


def types_at(op, opset):
    """The element types a case set of op covers at opset: all at the
    newest operator set, one (float if allowed) at the older ones."""
    ts = types_of(op, opset)
    if opset == versions(op)[-1]:
        return ts
    return [F32] if F32 in ts else ts[:1]


def tagged(t, *parts):
    return "_".join([TYPE_TAG[t]] + [str(p) for p in parts if p != ""])


#===------------------------------------------------------------------===#
# Elementwise operators
#===------------------------------------------------------------------===#

UNARY = {
    "Abs": EXACT, "Neg": EXACT, "Ceil": EXACT, "Floor": EXACT,
    "Round": EXACT, "Relu": EXACT, "Sign": EXACT, "IsNaN": EXACT,
    "Not": EXACT, "Identity": EXACT, "Reciprocal": CLOSE, "Sqrt": CLOSE,
    "Exp": CLOSE, "Log": CLOSE, "Sin": CLOSE, "Cos": CLOSE, "Tanh": CLOSE,
    "Sigmoid": CLOSE, "Erf": CLOSE, "Asin": CLOSE, "Acos": CLOSE,
    "Atan": CLOSE, "Softplus": CLOSE, "HardSwish": CLOSE,
}


def unary_cases():
    for op, tol in UNARY.items():
        for v in versions(op):
            for t in types_at(op, v):
                tl = HALF if t == F16 and tol != EXACT else tol
                add(op, tagged(t, "edges", v), v, [In(edges(t))], tol=tl)
        v = versions(op)[-1]
        for t in types_of(op, v):
            if t in FLOATS:
                tl = HALF if t == F16 and tol != EXACT else tol
                add(op, tagged(t, "values"), v, [In(values(t, 2, 3, 4))],
                    tol=tl)
        if op in ("Abs", "Neg", "Ceil", "Floor", "Relu", "Sigmoid", "Sqrt",
                  "Exp", "Log", "Reciprocal", "Tanh"):
            # The consumed_inputs attribute of the first operator sets.
            if make_attribute_table.schema(op, 1) is not None:
                add(op, "f32_consumed_inputs", 1,
                    [In(values(F32, 2, 3, lo=0.1))], tol=tol,
                    attrs={"consumed_inputs": [0]})
    # Attributes of the activations.
    for alpha in (0.01, 0.0, -1.0, 2.0, 1e30):
        for v in versions("LeakyRelu"):
            add("LeakyRelu", "alpha_%g_%d" % (alpha, v), v,
                [In(edges(F32))], attrs={"alpha": alpha}, tol=CLOSE)
    add("LeakyRelu", "default", 16, [In(edges(F32))], tol=CLOSE)
    add("LeakyRelu", "f16", 16, [In(edges(F16))], tol=HALF)
    for alpha, beta in ((0.2, 0.5), (1.0, 0.0), (0.0, 0.25), (-0.5, 0.5),
                        (1e10, 0.5)):
        for v in versions("HardSigmoid"):
            add("HardSigmoid", "a%g_b%g_%d" % (alpha, beta, v), v,
                [In(edges(F32))], attrs={"alpha": alpha, "beta": beta},
                tol=CLOSE)
    add("HardSigmoid", "default", 6, [In(edges(F32))], tol=CLOSE)
    add("HardSwish", "values_wide", 14,
        [In(np.linspace(-5, 5, 41).astype(F32))], tol=CLOSE)
    add("Softplus", "wide", 1, [In(np.array(
        [-100, -20, -1, 0, 1, 20, 50, 88, 89, 100], F32))], tol=CLOSE)
    for v in versions("Round"):
        add("Round", "ties_%d" % v, v, [In(np.array(
            [-2.5, -1.5, -0.5, 0.5, 1.5, 2.5, 3.5, 4.5, 8388609.0,
             -0.49999997, 0.49999997, -0.0], F32))])


BINARY = {
    "Add": CLOSE, "Sub": CLOSE, "Mul": CLOSE, "Div": CLOSE, "Pow": CLOSE,
    "And": EXACT, "Or": EXACT, "Xor": EXACT, "Equal": EXACT,
    "Greater": EXACT, "GreaterOrEqual": EXACT, "Less": EXACT,
    "LessOrEqual": EXACT, "PRelu": CLOSE, "Mod": EXACT,
}
# ONNX leaves the sign of Max(0, -0) open: Max and Min compare zeros
# without their sign.
VARIADIC = {"Max": CLOSE, "Min": CLOSE, "Sum": CLOSE, "Mean": CLOSE}


def int_power(xs, ys):
    """x ** y of integers, None where it is not an integer or is far out
    of any type's range."""
    out = []
    for x, y in zip(xs, ys):
        if y < 0 or (abs(x) > 1 and y > 64):
            out.append(None if y < 0 or abs(x) > 1 else x ** y)
        else:
            out.append(x ** y)
    return out


def binary_inputs(t, op):
    e = edges(t)
    if op in ("Div", "Mod") and t not in FLOATS:
        # Without zero divisors (cases of their own) and the quotient that
        # overflows, which ONNX leaves undefined.
        a, b = pairs(e[e != 0])
        keep = ~((a == np.iinfo(t).min) & (b == -1))
        return a[keep], b[keep]
    a, b = pairs(e)
    if t not in FLOATS and t != BOOL and op in ("Add", "Sub", "Mul", "Sum",
                                                "Mean", "Pow"):
        # ONNX leaves results outside the type's range undefined.
        exact = {"Add": np.add, "Sub": np.subtract, "Mul": np.multiply,
                 "Sum": np.add, "Mean": np.add,
                 "Pow": int_power}[op](a.astype(object), b.astype(object))
        info = np.iinfo(t)
        keep = np.array([v is not None and info.min <= int(v) <= info.max
                         for v in exact])
        return a[keep], b[keep]
    return pairs(e)


def binary_cases():
    for op, tol in list(BINARY.items()) + list(VARIADIC.items()):
        for v in versions(op):
            if v < 6 and op not in VARIADIC:
                # Broadcasting by attribute.
                for t in types_of(op, v)[:1]:
                    a, b = values(t, 2, 3, 4), values(t, 3)
                    add(op, tagged(t, "broadcast_axis1", v), v,
                        [In(a), In(b)], attrs={"broadcast": 1, "axis": 1},
                        tol=tol)
                    add(op, tagged(t, "broadcast_trailing", v), v,
                        [In(a), In(values(t, 4))], attrs={"broadcast": 1},
                        tol=tol)
                continue
            if v == 6 and op not in VARIADIC:
                for t in types_of(op, v)[:1]:
                    add(op, tagged(t, "broadcast_axis0", v), v,
                        [In(values(t, 2, 3)), In(values(t, 2))],
                        attrs={"broadcast": 1, "axis": 0}, tol=tol)
            for t in types_at(op, v):
                tl = HALF if t == F16 and tol != EXACT else tol
                if op == "Mod":
                    for fmod in (0, 1):
                        if t in FLOATS and fmod == 0:
                            continue
                        a, b = binary_inputs(t, op)
                        rule = {}
                        if fmod and t not in FLOATS:
                            # ONNX Runtime takes integers through double,
                            # which rounds 64-bit extremes.
                            rule = dict(
                                reference="rule: the integer remainder, with "
                                "the dividend's sign",
                                expected=[np.fmod(a, b)])
                        add(op, tagged(t, "edges_fmod%d" % fmod, v), v,
                            [In(a), In(b)], attrs={"fmod": fmod}, tol=tl,
                            **rule)
                    continue
                if op == "Pow" and v >= 12:
                    # The exponent's own type.
                    for t2 in types_of(op, v, "T1"):
                        if t2 == t:
                            continue
                        base = edges(t)
                        ex = np.array([0, 1, 2, 3, -1], t2) if t2 not in (
                            U8,) else np.array([0, 1, 2, 3], t2)
                        if t2 in FLOATS:
                            ex = np.array([0, 1, 2, 0.5, -1, 3], t2)
                        a, b = np.repeat(base, ex.size), np.tile(ex, base.size)
                        add(op, tagged(t, TYPE_TAG[t2], v), v, [In(a), In(b)],
                            tol=tl)
                a, b = binary_inputs(t, op)
                ins = [In(a), In(b)]
                add(op, tagged(t, "edges", v), v, ins, tol=tl)
            if op in VARIADIC:
                t = F32
                add(op, "one_input_%d" % v, v, [In(values(t, 2, 3))], tol=tol)
                add(op, "three_inputs_%d" % v, v,
                    [In(values(t, 2, 3)), In(values(t, 3)),
                     In(values(t, 2, 1))] if v >= 8 else
                    [In(values(t, 2, 3)), In(values(t, 2, 3)),
                     In(values(t, 2, 3))], tol=tol)
        v = versions(op)[-1]
        t = types_of(op, v)[0]
        if op not in ("PRelu",):
            add(op, tagged(t, "broadcast_rows"), v,
                [In(values(t, 2, 3)), In(values(t, 3))], tol=tol)
            add(op, tagged(t, "broadcast_both"), v,
                [In(values(t, 2, 1, 4)), In(values(t, 3, 1))], tol=tol)
            add(op, tagged(t, "scalar"), v,
                [In(values(t, 2, 3)), K(values(t)[()] if values(t).shape == ()
                                        else np.array(values(t, 1)[0], t))],
                tol=tol)
    # Integer division by zero.
    for t in (I32, I64):
        add("Div", tagged(t, "by_zero"), 14,
            [In(np.array([7, -7, 0], t)), In(np.array([0, 2, 0], t))])
        add("Mod", tagged(t, "by_zero"), 13,
            [In(np.array([7, -7], t)), In(np.array([0, 0], t))],
            attrs={"fmod": 1})
    for t in (I32, I64):
        add("Mod", tagged(t, "fmod_large"), 13,
            [In(np.array([16777217, 2147483647, -2147483647], t)),
             In(np.array([2, 10, 10], t))], attrs={"fmod": 1})
    # PRelu with slopes of one per channel, unidirectional broadcast.
    for v in versions("PRelu"):
        x = np.tile(edges(F32), 2).reshape(2, 1, -1)[:, :, :20].copy()
        x = x.reshape(2, 2, 10)
        add("PRelu", "per_channel_%d" % v, v,
            [In(x), K(np.array([[0.25], [-2.0]], F32))] if v >= 7 else
            [In(x), K(np.array([0.25, -2.0], F32).reshape(2, 1))], tol=CLOSE)
        add("PRelu", "slope_zero_%d" % v, v,
            [In(edges(F32)), K(np.array([0.0], F32))], tol=CLOSE)
    # Where: a condition against two branches.
    for v in versions("Where"):
        for t in types_of("Where", v):
            e = edges(t)
            cond = (np.arange(e.size) % 3 == 0)
            add("Where", tagged(t, "edges", v), v,
                [In(cond), In(e), In(e[::-1].copy())])
        add("Where", "broadcast_%d" % v, v,
            [In(np.array([[True], [False]])), In(values(F32, 2, 3)),
             In(values(F32, 3))])


#===------------------------------------------------------------------===#
# Clip, Softmax, normalization
#===------------------------------------------------------------------===#

def clip_cases():
    x = edges(F32)
    for v in versions("Clip", last=10):
        add("Clip", "attrs_default_%d" % v, v, [In(x)], tol=EXACT)
        for lo, hi in ((-1.0, 1.0), (0.0, 6.0), (2.0, -2.0), (-INF, 0.0),
                       (0.5, 0.5)):
            add("Clip", "attrs_%g_%g_%d" % (lo, hi, v), v, [In(x)],
                attrs={"min": lo, "max": hi})
        add("Clip", "attr_min_only_%d" % v, v, [In(x)], attrs={"min": 0.0})
        add("Clip", "attr_max_only_%d" % v, v, [In(x)], attrs={"max": 0.0})
    for v in versions("Clip", first=11):
        for t in types_of("Clip", v):
            e = edges(t)
            lo = np.array(-1 if t != U8 else 1, t)
            hi = np.array(2, t)
            add("Clip", tagged(t, "both", v), v, [In(e), K(lo), K(hi)])
            add("Clip", tagged(t, "min_only", v), v, [In(e), K(lo)])
            add("Clip", tagged(t, "max_only", v), v, [In(e), None, K(hi)])
            add("Clip", tagged(t, "none", v), v, [In(e)])
        add("Clip", "min_above_max_%d" % v, v,
            [In(x), K(np.array(2.0, F32)), K(np.array(-2.0, F32))])
        add("Clip", "min_nan_%d" % v, v,
            [In(x), K(np.array(NAN, F32)), K(np.array(1.0, F32))])
        add("Clip", "bounds_infinite_%d" % v, v,
            [In(x), K(np.array(-INF, F32)), K(np.array(INF, F32))])
        add("Clip", "bounds_computed_%d" % v, v,
            [In(x), In(np.array(-0.5, F32)), In(np.array(0.5, F32))])


def softmax_cases():
    for op in ("Softmax", "LogSoftmax"):
        for v in versions(op):
            for axis in (None, 0, 1, 2, -1, -3):
                attrs = {} if axis is None else {"axis": axis}
                add(op, "axis_%s_%d" % ("default" if axis is None else axis,
                                        v), v,
                    [In(values(F32, 2, 3, 4, lo=-10, hi=10))], attrs=attrs,
                    tol=CLOSE)
            x = np.array([[0, 0, 0], [1e30, 0, -1e30], [INF, 0, 1],
                          [NAN, 1, 2], [-INF, -INF, 0], [88, 89, 90]], F32)
            add(op, "edges_%d" % v, v, [In(x)], attrs={"axis": 1}
                if v < 13 else {}, tol=CLOSE)
            add(op, "f16_%d" % v, v, [In(values(F16, 2, 5))], tol=HALF)


def normalization_cases():
    # BatchNormalization in inference form: scale, bias, mean, variance.
    C = 3
    for v in versions("BatchNormalization"):
        x = values(F32, 2, C, 2, 2)
        ins = [In(x), K(values(F32, C)), K(values(F32, C)),
               K(values(F32, C)), K(np.abs(values(F32, C)) + 0.1)]
        attrs = {}
        if v < 6:
            attrs["consumed_inputs"] = [0, 0, 0, 1, 1]
        if v < 7:
            attrs["is_test"] = 1
        if v in (14, 15):
            pass
        add("BatchNormalization", "default_%d" % v, v, ins, attrs=attrs,
            tol=CLOSE)
        for eps in (0.0, 1e-3, 10.0):
            a = dict(attrs)
            a["epsilon"] = eps
            add("BatchNormalization", "eps_%g_%d" % (eps, v), v, ins,
                attrs=a, tol=CLOSE)
        a = dict(attrs)
        a["momentum"] = 0.5
        add("BatchNormalization", "momentum_%d" % v, v, ins, attrs=a,
            tol=CLOSE)
    for spatial in (0, 1):
        add("BatchNormalization", "spatial%d" % spatial, 7,
            [In(values(F32, 2, C, 2, 2)), K(values(F32, C)),
             K(values(F32, C)), K(values(F32, C)),
             K(np.abs(values(F32, C)) + 0.1)], attrs={"spatial": spatial},
            tol=CLOSE)
    v = 15
    add("BatchNormalization", "rank2", v,
        [In(values(F32, 4, C)), K(values(F32, C)), K(values(F32, C)),
         K(values(F32, C)), K(np.abs(values(F32, C)) + 0.1)], tol=CLOSE)
    add("BatchNormalization", "rank3", v,
        [In(values(F32, 2, C, 5)), K(values(F32, C)), K(values(F32, C)),
         K(values(F32, C)), K(np.abs(values(F32, C)) + 0.1)], tol=CLOSE)
    add("BatchNormalization", "zero_variance", v,
        [In(values(F32, 1, C, 2, 2)), K(values(F32, C)), K(values(F32, C)),
         K(values(F32, C)), K(np.zeros(C, F32))], tol=CLOSE)
    add("BatchNormalization", "edges", v,
        [In(np.resize(edges(F32), (1, C, 2, 4))), K(values(F32, C)),
         K(values(F32, C)), K(values(F32, C)), K(np.ones(C, F32))],
        tol=CLOSE)
    add("BatchNormalization", "f16", v,
        [In(values(F16, 1, C, 2, 2)), K(values(F16, C)), K(values(F16, C)),
         K(values(F16, C)), K(np.ones(C, F16))], tol=HALF)
    add("BatchNormalization", "training_mode", 15,
        [In(values(F32, 1, C, 2, 2)), K(values(F32, C)), K(values(F32, C)),
         K(values(F32, C)), K(np.ones(C, F32))],
        attrs={"training_mode": 1}, nout=3, tol=CLOSE)
    for v in versions("InstanceNormalization"):
        for eps in (None, 0.0, 1.0):
            attrs = {} if eps is None else {"epsilon": eps}
            if v < 6:
                attrs["consumed_inputs"] = [0, 0, 0]
            for shape in ((2, 3, 4), (1, 3, 2, 3), (2, 3, 1, 1)):
                add("InstanceNormalization", "eps_%s_%s_%d" % (
                    eps, "x".join(map(str, shape)), v), v,
                    [In(values(F32, *shape)), K(values(F32, 3)),
                     K(values(F32, 3))], attrs=attrs, tol=LOOSE)
    for v in versions("LRN"):
        for size, alpha, beta, bias in ((3, 1e-4, 0.75, 1.0),
                                        (5, 0.5, 0.5, 2.0),
                                        (1, 1.0, 1.0, 1.0),
                                        (4, 0.1, 0.75, 1.0)):
            add("LRN", "s%d_a%g_b%g_k%g_%d" % (size, alpha, beta, bias, v),
                v, [In(values(F32, 1, 6, 2, 3))],
                attrs={"size": size, "alpha": alpha, "beta": beta,
                       "bias": bias}, tol=CLOSE)
        add("LRN", "defaults_%d" % v, v, [In(values(F32, 1, 6, 2, 2))],
            attrs={"size": 3}, tol=CLOSE)
    for v in versions("LayerNormalization"):
        for axis in (None, 0, 1, -1, 2):
            attrs = {} if axis is None else {"axis": axis}
            x = values(F32, 2, 3, 4)
            add("LayerNormalization", "axis_%s" % axis, v,
                [In(x), K(values(F32, *x.shape[(axis or -1) if (axis or -1)
                                                 >= 0 else 3 + (axis or -1):])),
                 K(values(F32, *x.shape[(axis or -1) if (axis or -1) >= 0
                                         else 3 + (axis or -1):]))],
                attrs=attrs, tol=LOOSE)
        add("LayerNormalization", "no_bias", v,
            [In(values(F32, 2, 5)), K(values(F32, 5))], tol=LOOSE)
        add("LayerNormalization", "epsilon", v,
            [In(values(F32, 2, 5)), K(values(F32, 5)), K(values(F32, 5))],
            attrs={"epsilon": 0.5}, tol=LOOSE)
        add("LayerNormalization", "constant_rows", v,
            [In(np.ones((2, 5), F32)), K(values(F32, 5))], tol=LOOSE)
        add("LayerNormalization", "stash_type_f16", v,
            [In(values(F32, 2, 5)), K(values(F32, 5))],
            attrs={"stash_type": 10}, tol=LOOSE)
        add("LayerNormalization", "three_outputs", v,
            [In(values(F32, 2, 5)), K(values(F32, 5))], nout=3, tol=LOOSE)


#===------------------------------------------------------------------===#
# Reductions, arg-max, cumulative sums, top-k
#===------------------------------------------------------------------===#

REDUCE = {"ReduceSum": CLOSE, "ReduceMean": CLOSE, "ReduceMax": EXACT,
          "ReduceMin": EXACT, "ReduceProd": CLOSE, "ReduceL2": CLOSE,
          "ReduceSumSquare": CLOSE}


def reduce_edges(op, t):
    """Rows of two edge values of t for op: for integers, only rows whose
    result lies in the type's range, which ONNX leaves open otherwise."""
    e = edges(t)
    if t in FLOATS:
        return np.resize(e, (len(e) // 2, 2))
    info = np.iinfo(t)
    small = e[np.abs(e.astype(F64)) <= 100]
    rows = [list(r) for r in np.resize(small, (len(small) // 2, 2))]
    if op in ("ReduceMax", "ReduceMin", "ReduceSum", "ReduceMean"):
        rows += [[info.max, 0], [info.min, 0], [info.max, info.max]][
            :3 if op in ("ReduceMax", "ReduceMin") else 2]
    if op == "ReduceProd":
        rows += [[info.max, 1], [info.min, 1]]
    return np.array(rows, t)


def reduce_cases():
    for op, tol in REDUCE.items():
        for v in versions(op):
            axes_input = op == "ReduceSum" and v >= 13
            for axes in (None, [0], [1], [-1], [0, 2], [-3, -1], [1, 2]):
                for keep in (None, 0, 1):
                    attrs = {} if keep is None else {"keepdims": keep}
                    ins = [In(values(F32, 2, 3, 4))]
                    if axes is not None:
                        if axes_input:
                            ins.append(K(np.array(axes, I64)))
                        else:
                            attrs["axes"] = axes
                    add(op, "axes_%s_keep_%s_%d" % (
                        "all" if axes is None else
                        "_".join(str(a).replace("-", "m") for a in axes),
                        keep, v), v, ins, attrs=attrs, tol=tol)
            for t in types_at(op, v):
                ins = [In(reduce_edges(op, t))]
                attrs = {"keepdims": 0}
                if axes_input:
                    ins.append(K(np.array([1], I64)))
                else:
                    attrs["axes"] = [1]
                add(op, tagged(t, "edges", v), v, ins, attrs=attrs, tol=tol
                    if t != F16 or tol == EXACT else HALF)
            if axes_input:
                add(op, "empty_axes_noop_%d" % v, v,
                    [In(values(F32, 2, 3)), K(np.array([], I64))],
                    attrs={"noop_with_empty_axes": 1}, tol=tol)
                add(op, "empty_axes_%d" % v, v,
                    [In(values(F32, 2, 3)), K(np.array([], I64))], tol=tol)
                add(op, "axes_computed_%d" % v, v,
                    [In(values(F32, 2, 3)), In(np.array([1], I64))], tol=tol)
        v = versions(op)[-1]
        ins = [In(values(F32, 2, 4))]
        attrs = {}
        if op == "ReduceSum" and v >= 13:
            ins.append(K(np.array([1], I64)))
        else:
            attrs["axes"] = [1]
        add(op, "large_magnitudes", v,
            [In(np.array([[1.5e38, 1.5e38, -1e38, 1], [1e-40, 1e-40, 0, -0.0]],
                         F32))] + ins[1:], attrs=attrs, tol=tol)


def argmax_cases():
    for op in ("ArgMax", "ArgMin"):
        for v in versions(op):
            for t in types_of(op, v):
                x = values(t, 3, 4)
                add(op, tagged(t, "default", v), v, [In(x)])
            for axis in (0, 1, -1, -2, 2):
                for keep in (0, 1):
                    add(op, "axis_%s_keep%d_%d" % (str(axis).replace("-", "m"),
                                                   keep, v), v,
                        [In(values(F32, 2, 3, 4))],
                        attrs={"axis": axis, "keepdims": keep})
            # Ties: the first index wins unless select_last_index.
            x = np.array([[1, 3, 3, 0], [2, 2, 2, 2], [-0.0, 0.0, 0, -1]],
                         F32)
            add(op, "ties_%d" % v, v, [In(x)], attrs={"axis": 1})
            if v >= 12:
                add(op, "select_last_index_%d" % v, v, [In(x)],
                    attrs={"axis": 1, "select_last_index": 1})
            # NaN never wins; ONNX leaves its place open.
            x = np.array([[NAN, 1, 2, NAN, 0], [1, INF, -INF, 0, NAN],
                          [NAN, NAN, NAN, 3, NAN]], F32)
            finite = np.where(np.isnan(x), -INF if op == "ArgMax" else INF, x)
            pick = np.argmax if op == "ArgMax" else np.argmin
            add(op, "nan_%d" % v, v, [In(x)], attrs={"axis": 1},
                reference="rule: NaN never wins",
                expected=[pick(finite, axis=1).reshape(3, 1).astype(I64)])


def cumsum_cases():
    for v in versions("CumSum"):
        for t in types_of("CumSum", v):
            add("CumSum", tagged(t, "axis0", v), v,
                [In(values(t, 3, 4)), K(np.array(0, I32))],
                tol=HALF_SUM if t == F16 else CLOSE)
        for axis in (0, 1, -1, -2):
            for ex in (0, 1):
                for rev in (0, 1):
                    add("CumSum", "axis%s_ex%d_rev%d" % (
                        str(axis).replace("-", "m"), ex, rev), v,
                        [In(values(F32, 3, 4)), K(np.array(axis, I64))],
                        attrs={"exclusive": ex, "reverse": rev}, tol=CLOSE)
        add("CumSum", "edges", v, [In(edges(F32)), K(np.array(0, I32))],
            tol=CLOSE)
        add("CumSum", "axis_computed", v,
            [In(values(F32, 3, 4)), In(np.array(1, I64))], tol=CLOSE)


def topk_cases():
    for v in versions("TopK"):
        x = np.stack([RNG.permutation(6).astype(F32) for _ in range(3)])
        kin = lambda k: ([In(x)], {"k": k}) if v < 10 else (
            [In(x), K(np.array([k], I64))], {})
        for k in (1, 3, 6):
            ins, attrs = kin(k)
            add("TopK", "k%d_%d" % (k, v), v, ins, attrs=attrs, nout=2)
            for axis in (0, -1, 1):
                if axis == 0 and k > 3:
                    continue
                a = dict(attrs)
                a["axis"] = axis
                add("TopK", "k%d_axis%s_%d" % (k, str(axis).replace("-", "m"),
                                               v), v, ins, attrs=a, nout=2)
            if v >= 11:
                for largest in (0, 1):
                    for srt in (0, 1):
                        if srt == 0 and k != 1:
                            continue
                        a = dict(attrs)
                        a["largest"] = largest
                        a["sorted"] = srt
                        add("TopK", "k%d_largest%d_sorted%d" % (k, largest,
                                                               srt), v, ins,
                            attrs=a, nout=2)
        for t in types_of("TopK", v):
            if t in (F32,):
                continue
            e = np.unique(edges(t)) if t not in FLOATS else \
                np.array([3, 1, 2, -5, 0.5, 100], t)
            ins, attrs = ([In(e)], {"k": 2}) if v < 10 else (
                [In(e), K(np.array([2], I64))], {})
            add("TopK", tagged(t, "k2", v), v, ins, attrs=attrs, nout=2)
        # NaN never wins; ONNX Runtime puts it first.
        row = np.array([[NAN, 1, 2, NAN, 0]], F32)
        for k in (1, 2, 3):
            ins, attrs = ([In(row)], {"k": k}) if v < 10 else (
                [In(row), K(np.array([k], I64))], {})
            order = [2, 1, 4][:k]
            add("TopK", "nan_k%d_%d" % (k, v), v, ins, attrs=attrs, nout=2,
                reference="rule: NaN never wins",
                expected=[row[:, order], np.array([order], I64)])
        e = np.array([[INF, -INF, 3e38, -0.0, 0.0, 1e-40]], F32)
        ins, attrs = ([In(e)], {"k": 4}) if v < 10 else (
            [In(e), K(np.array([4], I64))], {})
        add("TopK", "infinities_%d" % v, v, ins, attrs=attrs, nout=2)
    add("TopK", "k_computed", 11,
        [In(values(F32, 2, 5)), In(np.array([2], I64))], nout=2)
    add("TopK", "k_zero", 11,
        [In(values(F32, 2, 5)), K(np.array([0], I64))], nout=2)
    add("TopK", "k_too_large", 11,
        [In(values(F32, 2, 5)), K(np.array([6], I64))], nout=2)


#===------------------------------------------------------------------===#
# Data movement and shapes
#===------------------------------------------------------------------===#

def shape_cases():
    x = values(F32, 2, 3, 4)
    for v in versions("Reshape"):
        for shape in ([4, 6], [-1], [0, -1], [2, 0, 2, 2], [-1, 4], [24],
                      [1, 1, 24], [0, 0, 0]):
            if v < 5:
                add("Reshape", "shape_%s_%d" % (
                    "_".join(str(s).replace("-", "m") for s in shape), v), v,
                    [In(x)], attrs={"shape": shape})
            else:
                add("Reshape", "shape_%s_%d" % (
                    "_".join(str(s).replace("-", "m") for s in shape), v), v,
                    [In(x), K(np.array(shape, I64))])
        if v >= 14:
            add("Reshape", "allowzero_%d" % v, v,
                [In(x), K(np.array([2, 3, 4], I64))], attrs={"allowzero": 1})
        if v >= 5:
            for t in types_of("Reshape", v):
                add("Reshape", tagged(t, v), v,
                    [In(values(t, 2, 3)), K(np.array([3, 2], I64))])
    add("Reshape", "shape_computed", 13,
        [In(x), In(np.array([4, 6], I64))])
    for v in versions("Flatten"):
        for axis in (None, 0, 1, 2, 3, -1, -3):
            if axis is not None and axis < 0 and v < 11:
                continue
            add("Flatten", "axis_%s_%d" % (str(axis).replace("-", "m"), v),
                v, [In(x)], attrs={} if axis is None else {"axis": axis})
        for t in types_of("Flatten", v):
            add("Flatten", tagged(t, v), v, [In(values(t, 2, 3))])
    for op in ("Squeeze", "Unsqueeze"):
        for v in versions(op):
            src = values(F32, 1, 3, 1, 2) if op == "Squeeze" else \
                values(F32, 3, 2)
            choices = ([None, [0], [2], [0, 2], [-2], [-4, 2]] if
                       op == "Squeeze" else
                       [[0], [1], [2], [-1], [0, 3], [-1, 0], [1, 2]])
            for axes in choices:
                if axes is None and op == "Unsqueeze":
                    continue
                if axes is not None and min(axes) < 0 and v < 11:
                    continue
                tag = "all" if axes is None else "_".join(
                    str(a).replace("-", "m") for a in axes)
                if v >= 13:
                    ins = [In(src)] + ([] if axes is None else
                                       [K(np.array(axes, I64))])
                    add(op, "axes_%s_%d" % (tag, v), v, ins)
                else:
                    add(op, "axes_%s_%d" % (tag, v), v, [In(src)],
                        attrs={} if axes is None else {"axes": axes})
            for t in types_of(op, v)[:9]:
                if t == F32:
                    continue
                ins = [In(values(t, 1, 3))]
                if v >= 13:
                    ins.append(K(np.array([0], I64)))
                    add(op, tagged(t, v), v, ins)
                else:
                    add(op, tagged(t, v), v, ins, attrs={"axes": [0]})
    for v in versions("Transpose"):
        for perm in (None, [0, 1, 2], [2, 1, 0], [1, 0, 2], [0, 2, 1],
                     [2, 0, 1]):
            add("Transpose", "perm_%s_%d" % (
                "default" if perm is None else "".join(map(str, perm)), v),
                v, [In(x)], attrs={} if perm is None else {"perm": perm})
        for t in types_of("Transpose", v):
            add("Transpose", tagged(t, v), v, [In(values(t, 2, 3))])
        add("Transpose", "rank6_%d" % v, v, [In(values(F32, 2, 1, 3, 1, 2, 2))],
            attrs={"perm": [5, 3, 1, 0, 2, 4]})
    for v in versions("Concat"):
        for axis in (0, 1, 2, -1, -3):
            if axis < 0 and v < 11:
                continue
            parts = []
            for n in (1, 2, 3):
                s = [2, 3, 4]
                s[axis] = n
                parts.append(In(values(F32, *s)))
            add("Concat", "axis%s_%d" % (str(axis).replace("-", "m"), v), v,
                parts, attrs={"axis": axis} if v >= 4 or axis != 1 else {})
        for t in types_of("Concat", v):
            add("Concat", tagged(t, v), v, [In(values(t, 2, 1)),
                                            In(values(t, 2, 2))],
                attrs={"axis": 1})
        if v >= 4:
            add("Concat", "single_%d" % v, v, [In(values(F32, 2, 2))],
                attrs={"axis": 0})
            add("Concat", "constant_part_%d" % v, v,
                [In(values(F32, 2, 2)), K(values(F32, 1, 2))],
                attrs={"axis": 0})
            add("Concat", "empty_part_%d" % v, v,
                [In(values(F32, 2, 2)), K(np.zeros((0, 2), F32))],
                attrs={"axis": 0})
    for v in versions("Split"):
        for axis in (None, 0, 1, -1, 2):
            if axis is not None and axis < 0 and v < 11:
                continue
            attrs = {} if axis is None else {"axis": axis}
            n = x.shape[0 if axis is None else axis]
            add("Split", "equal_axis%s_%d" % (str(axis).replace("-", "m"), v),
                v, [In(x)], attrs=attrs, nout=n)
        sizes = [1, 3]
        if v >= 13:
            add("Split", "sizes_%d" % v, v, [In(x), K(np.array(sizes, I64))],
                attrs={"axis": 2}, nout=2)
            add("Split", "sizes_zero_%d" % v, v,
                [In(x), K(np.array([0, 4], I64))], attrs={"axis": 2}, nout=2)
        elif v >= 2:
            add("Split", "sizes_%d" % v, v, [In(x)],
                attrs={"axis": 2, "split": sizes}, nout=2)
        else:
            add("Split", "sizes_input_%d" % v, v,
                [In(x), K(np.array(sizes, I64))], attrs={"axis": 2}, nout=2)
            add("Split", "sizes_attr_%d" % v, v, [In(x)],
                attrs={"axis": 2, "split": sizes}, nout=2)
        for t in types_of("Split", v):
            add("Split", tagged(t, v), v, [In(values(t, 2, 4))],
                attrs={"axis": 1}, nout=2)
    for v in versions("Shape"):
        for t in types_of("Shape", v)[:9]:
            add("Shape", tagged(t, v), v, [In(values(t, 2, 3, 4))])
        if v >= 15:
            for start, end in ((1, None), (None, -1), (-2, None), (0, 10),
                               (-10, 1), (2, 1)):
                attrs = {}
                if start is not None:
                    attrs["start"] = start
                if end is not None:
                    attrs["end"] = end
                add("Shape", "start_%s_end_%s" % (
                    str(start).replace("-", "m"), str(end).replace("-", "m")),
                    v, [In(x)], attrs=attrs)
    for v in versions("ConstantOfShape"):
        for val in (None, np.array([1.5], F32), np.array([-7], I32),
                    np.array([2**40], I64), np.array([True]),
                    np.array([NAN], F32), np.array([-0.0], F32),
                    np.array([3], I8), np.array([1], F16)):
            attrs = {} if val is None else {
                "value": numpy_helper.from_array(val, "value")}
            add("ConstantOfShape", "value_%s_%d" % (
                "default" if val is None else
                TYPE_TAG[val.dtype.type] + "_" + str(val[0]).replace("-", "m")
                .replace(".", "p"), v), v,
                [K(np.array([2, 3], I64))], attrs=attrs)
        add("ConstantOfShape", "shape_computed_%d" % v, v,
            [In(np.array([2, 3], I64))])
        add("ConstantOfShape", "scalar_%d" % v, v, [K(np.array([], I64))])
    for v in versions("Constant"):
        vals = [("value", numpy_helper.from_array(values(F32, 2, 3), "c"))]
        vals.append(("value_int", helper.make_tensor("c", TensorProto.INT32,
                                                     [2], [3, -4])))
        if v >= 12:
            vals += [("value_float", 2.5), ("value_floats", [1.0, -2.0]),
                     ("value_int", 7), ("value_ints", [1, -2, 3])]
        for key, val in vals:
            attr = "value" if isinstance(val, TensorProto) else key
            c = Case("Constant", "%s_%s_%d" % (key, len(CASES), v), v, EXACT)
            c.outputs = c.node("Constant", [], **{attr: val})
            CASES.append(c)
    for v in versions("Expand"):
        for shape in ([2, 3], [3], [2, 1, 3], [1, 1], [3, 1, 1]):
            add("Expand", "to_%s_%d" % ("x".join(map(str, shape)), v), v,
                [In(values(F32, 1, 3) if shape[-1] != 1 else values(F32, 3, 1)),
                 K(np.array(shape, I64))])
        for t in types_of("Expand", v):
            add("Expand", tagged(t, v), v,
                [In(values(t, 3)), K(np.array([2, 3], I64))])
    for v in versions("Tile"):
        for reps in ([1, 1], [2, 1], [1, 3], [2, 2], [1, 0]):
            add("Tile", "reps_%s_%d" % ("x".join(map(str, reps)), v), v,
                [In(values(F32, 2, 3)), K(np.array(reps, I64))])
        for t in types_of("Tile", v):
            add("Tile", tagged(t, v), v,
                [In(values(t, 2, 2)), K(np.array([2, 1], I64))])
    for v in versions("DepthToSpace"):
        for mode in (None, "DCR", "CRD"):
            if mode is not None and v < 11:
                continue
            for b in (1, 2):
                add("DepthToSpace", "mode_%s_b%d_%d" % (mode, b, v), v,
                    [In(values(F32, 1, 8, 2, 3))],
                    attrs=dict({"blocksize": b},
                               **({"mode": mode} if mode else {})))
        for t in types_of("DepthToSpace", v):
            add("DepthToSpace", tagged(t, v), v, [In(values(t, 1, 4, 1, 2))],
                attrs={"blocksize": 2})
    for v in versions("SpaceToDepth"):
        for b in (1, 2, 3):
            add("SpaceToDepth", "b%d_%d" % (b, v), v,
                [In(values(F32, 1, 2, 6, 6))], attrs={"blocksize": b})
        for t in types_of("SpaceToDepth", v):
            add("SpaceToDepth", tagged(t, v), v, [In(values(t, 1, 1, 2, 4))],
                attrs={"blocksize": 2})
    for v in versions("Range"):
        for t in types_of("Range", v):
            for s, l, d in ((0, 5, 1), (5, 0, -2), (1, 10, 3), (0, 0, 1),
                            (3, 1, 1)):
                add("Range", tagged(t, "%d_%d_%d" % (s, l, d)).replace("-",
                                                                       "m"),
                    v, [K(np.array(s, t)), K(np.array(l, t)),
                        K(np.array(d, t))])
        add("Range", "f32_fraction", v,
            [K(np.array(0.5, F32)), K(np.array(2.0, F32)),
             K(np.array(0.3, F32))], tol=CLOSE)
        add("Range", "computed", v,
            [In(np.array(1, I64)), In(np.array(7, I64)), K(np.array(2, I64))])
    for v in versions("NonZero"):
        for t in types_of("NonZero", v):
            add("NonZero", tagged(t, v), v, [In(np.resize(edges(t), (3, 4)))])
        add("NonZero", "none_%d" % v, v, [In(np.zeros((2, 3), F32))])
        add("NonZero", "constant_%d" % v, v,
            [K(np.array([[1, 0], [0, 2]], F32))])
    for v in versions("Dropout"):
        attrs = {}
        if v < 6:
            attrs["consumed_inputs"] = [0]
        if v < 7:
            attrs["is_test"] = 1
        # The mask of the sets before 12 is left out: ONNX Runtime gives
        # zeros for it at set 10.
        for nout in (1, 2) if v >= 12 else (1,):
            add("Dropout", "outputs%d_%d" % (nout, v), v,
                [In(values(F32, 2, 3))], attrs=attrs, nout=nout)
        if v >= 12:
            add("Dropout", "seed_%d" % v, v, [In(values(F32, 2, 3))],
                attrs={"seed": 3})
            add("Dropout", "ratio_%d" % v, v,
                [In(values(F32, 2, 3)), K(np.array(0.3, F32))])
            add("Dropout", "training_false_%d" % v, v,
                [In(values(F32, 2, 3)), K(np.array(0.3, F32)),
                 K(np.array(False))], nout=2)
        elif v >= 7:
            add("Dropout", "ratio_attr_%d" % v, v, [In(values(F32, 2, 3))],
                attrs={"ratio": 0.3})
    for v in versions("Cast"):
        srcs = [F32, F16, F64, I8, U8, I16, I32, I64, BOOL]
        for s in srcs:
            for d in srcs:
                if v < 6:
                    to = {F32: "FLOAT", F16: "FLOAT16", F64: "DOUBLE",
                          I8: "INT8", U8: "UINT8", I16: "INT16", I32: "INT32",
                          I64: "INT64", BOOL: "BOOL"}[d]
                else:
                    to = TENSOR_TYPE[np.dtype(d)]
                x = edges(s)
                if s in FLOATS and d not in FLOATS and d != BOOL:
                    # Out-of-range float to integer is undefined in ONNX.
                    info = np.iinfo(d)
                    x = x[np.isfinite(x) & (x > info.min - 1) &
                          (x < info.max + 1)]
                    x = x[(np.abs(x) < 2**24) | (d == I64)]
                    x = x[np.abs(x) < 2**62]
                add("Cast", "%s_to_%s_%d" % (TYPE_TAG[s], TYPE_TAG[d], v), v,
                    [In(x)], attrs={"to": to})


def slice_cases():
    x = values(F32, 4, 5, 3)
    specs = [
        ([1], [3], [0], None), ([0, 1], [-1, 4], [0, 1], None),
        ([-3], [-1], [1], None), ([0], [100], [2], None),
        ([3], [0], [0], [-1]), ([-1], [-100], [1], [-2]),
        ([0, 0], [4, 5], [0, 1], [2, 2]), ([2], [2], [0], None),
        ([1], [2**62], [None], None), ([0, 0, 0], [1, 1, 1], None, None),
        ([4], [-2**62], [0], [-1]), ([-100], [100], [2], [1]),
    ]
    for v in versions("Slice"):
        for i, (starts, ends, axes, steps) in enumerate(specs):
            if axes == [None]:
                axes = None
            if v < 10:
                if steps is not None:
                    continue
                attrs = {"starts": starts, "ends": ends}
                if axes is not None:
                    attrs["axes"] = axes
                add("Slice", "spec%d_%d" % (i, v), v, [In(x)], attrs=attrs)
            else:
                ins = [In(x), K(np.array(starts, I64)), K(np.array(ends, I64))]
                ins.append(None if axes is None else K(np.array(axes, I64)))
                ins.append(None if steps is None else K(np.array(steps, I64)))
                add("Slice", "spec%d_%d" % (i, v), v, ins)
        if v >= 10:
            for t in types_of("Slice", v):
                add("Slice", tagged(t, v), v,
                    [In(values(t, 3, 4)), K(np.array([1], I32)),
                     K(np.array([3], I32)), K(np.array([1], I32))])
            add("Slice", "starts_computed_%d" % v, v,
                [In(x), In(np.array([1], I64)), K(np.array([3], I64))])


def pad_cases():
    x = values(F32, 2, 3)
    for v in versions("Pad"):
        for mode in (None, "constant", "reflect", "edge"):
            for pads in ([1, 2, 0, 1], [0, 0, 0, 0], [2, 0, 0, 2],
                         [-1, 0, 0, -1], [1, 1, 1, 1]):
                if mode == "reflect" and max(pads) > 1:
                    continue
                tag = "%s_%s_%d" % (mode, "_".join(
                    str(p).replace("-", "m") for p in pads), v)
                attrs = {} if mode is None else {"mode": mode}
                if v < 2:
                    attrs["paddings"] = pads
                    add("Pad", tag, v, [In(x)], attrs=attrs)
                elif v < 11:
                    attrs["pads"] = pads
                    add("Pad", tag, v, [In(x)], attrs=attrs)
                else:
                    add("Pad", tag, v, [In(x), K(np.array(pads, I64))],
                        attrs=attrs)
        if v < 11:
            add("Pad", "value_%d" % v, v, [In(x)],
                attrs={"pads": [1, 1, 1, 1], "value": -2.5} if v >= 2 else
                {"paddings": [1, 1, 1, 1], "value": -2.5})
        else:
            add("Pad", "value_%d" % v, v,
                [In(x), K(np.array([1, 1, 1, 1], I64)),
                 K(np.array(-2.5, F32))])
            add("Pad", "value_nan_%d" % v, v,
                [In(x), K(np.array([1, 0, 0, 1], I64)),
                 K(np.array(NAN, F32))])
            add("Pad", "pads_computed_%d" % v, v,
                [In(x), In(np.array([1, 0, 0, 1], I64))])
            for t in types_of("Pad", v):
                add("Pad", tagged(t, v), v,
                    [In(values(t, 2, 2)), K(np.array([0, 1, 1, 0], I64))])


def gather_cases():
    data = values(F32, 3, 4)
    for v in versions("Gather"):
        for axis in (None, 0, 1, -1):
            if axis is not None and axis < 0 and v < 11:
                continue
            for idx in (np.array([0, 2], I64), np.array([[1], [0]], I32),
                        np.array(1, I64), np.array([-1, 0], I64)):
                if idx.min() < 0 and v < 11:
                    continue
                add("Gather", "axis%s_idx%s_%s_%d" % (
                    str(axis).replace("-", "m"), "x".join(map(str, idx.shape))
                    or "scalar", "neg" if idx.min() < 0 else "pos", v), v,
                    [In(data), K(idx)],
                    attrs={} if axis is None else {"axis": axis})
        for t in types_of("Gather", v):
            add("Gather", tagged(t, v), v,
                [In(values(t, 3, 2)), K(np.array([2, 0], I64))])
        add("Gather", "computed_%d" % v, v,
            [In(data), In(np.array([2, 1], I64))])
        add("Gather", "computed_negative_%d" % v, v,
            [In(data), In(np.array([-1, 1], I64))])
        add("Gather", "computed_out_of_range_%d" % v, v,
            [In(data), In(np.array([3, 1], I64))])
    for v in versions("GatherElements"):
        for axis in (0, 1, -1):
            idx = np.array([[0, 1, 2, 0], [2, 2, 1, 0]], I64) if axis == 0 \
                else np.array([[3, 0], [1, 1], [0, 2]], I64)
            add("GatherElements", "axis%s_%d" % (
                str(axis).replace("-", "m"), v), v,
                [In(data), K(idx)], attrs={"axis": axis})
        add("GatherElements", "negative_%d" % v, v,
            [In(data), K(np.array([[-1, 0], [1, -4], [0, 0]], I64))],
            attrs={"axis": 1})
        add("GatherElements", "computed_%d" % v, v,
            [In(data), In(np.array([[1, 0], [3, 2], [0, 0]], I64))],
            attrs={"axis": 1})
    for v in versions("GatherND"):
        d3 = values(F32, 2, 3, 4)
        for idx in (np.array([[0, 1], [1, 2]], I64), np.array([[1]], I64),
                    np.array([[0, 1, 2]], I64), np.array([[-1, 0]], I64)):
            add("GatherND", "idx%s_%s_%d" % ("x".join(map(str, idx.shape)),
                                             "neg" if idx.min() < 0 else "pos",
                                             v), v, [In(d3), K(idx)])
        if v >= 12:
            add("GatherND", "batch_dims1_%d" % v, v,
                [In(d3), K(np.array([[1], [2]], I64))],
                attrs={"batch_dims": 1})
        add("GatherND", "computed_%d" % v, v,
            [In(d3), In(np.array([[1, 2]], I64))])
    for v in versions("ScatterND"):
        d = values(F32, 4, 3)
        for idx in (np.array([[1], [3]], I64), np.array([[0, 1], [2, 2]], I64),
                    np.array([[-1]], I64)):
            upd = values(F32, *(idx.shape[:-1] + d.shape[idx.shape[-1]:]))
            add("ScatterND", "idx%s_%s_%d" % ("x".join(map(str, idx.shape)),
                                              "neg" if idx.min() < 0 else
                                              "pos", v), v,
                [In(d), K(idx), In(upd)])
        if v >= 16:
            for red in ("none", "add", "mul"):
                add("ScatterND", "reduction_%s" % red, v,
                    [In(d), K(np.array([[1], [1]], I64)),
                     In(values(F32, 2, 3))], attrs={"reduction": red},
                    tol=CLOSE)
        add("ScatterND", "computed_%d" % v, v,
            [In(d), In(np.array([[2]], I64)), In(values(F32, 1, 3))])


#===------------------------------------------------------------------===#
# Neural-network layers
#===------------------------------------------------------------------===#

def conv_cases():
    for v in versions("Conv"):
        x = values(F32, 1, 2, 5, 6)
        w = values(F32, 3, 2, 3, 3)
        b = values(F32, 3)
        specs = [
            ("default", {}, True),
            ("no_bias", {}, False),
            ("pads", {"pads": [1, 1, 1, 1]}, True),
            ("pads_asym", {"pads": [0, 1, 2, 0]}, True),
            ("strides", {"strides": [2, 3]}, True),
            ("dilations", {"dilations": [2, 2]}, True),
            ("same_upper", {"auto_pad": "SAME_UPPER", "strides": [2, 2]},
             True),
            ("same_lower", {"auto_pad": "SAME_LOWER", "strides": [2, 2]},
             True),
            ("valid", {"auto_pad": "VALID"}, True),
            ("kernel_shape", {"kernel_shape": [3, 3]}, True),
        ]
        for tag, attrs, bias in specs:
            add("Conv", "%s_%d" % (tag, v), v,
                [In(x), K(w)] + ([K(b)] if bias else []), attrs=attrs,
                tol=CLOSE)
        add("Conv", "group2_%d" % v, v,
            [In(values(F32, 1, 4, 4, 4)), K(values(F32, 6, 2, 2, 2)),
             K(values(F32, 6))], attrs={"group": 2}, tol=CLOSE)
        add("Conv", "depthwise_%d" % v, v,
            [In(values(F32, 1, 3, 5, 5)), K(values(F32, 3, 1, 3, 3))],
            attrs={"group": 3, "pads": [1, 1, 1, 1]}, tol=CLOSE)
        add("Conv", "conv1d_%d" % v, v,
            [In(values(F32, 1, 2, 7)), K(values(F32, 3, 2, 3)),
             K(values(F32, 3))], attrs={"strides": [2], "pads": [1, 0]},
            tol=CLOSE)
        add("Conv", "conv3d_%d" % v, v,
            [In(values(F32, 1, 2, 3, 4, 4)), K(values(F32, 2, 2, 2, 2, 2))],
            tol=CLOSE)
        add("Conv", "weights_computed_%d" % v, v,
            [In(x), In(w), In(b)], tol=CLOSE)
        add("Conv", "edges_%d" % v, v,
            [In(np.resize(edges(F32), (1, 1, 4, 5))),
             K(np.ones((1, 1, 2, 2), F32))], tol=CLOSE)
        add("Conv", "f16_%d" % v, v,
            [In(values(F16, 1, 2, 4, 4)), K(values(F16, 2, 2, 3, 3))],
            tol=HALF_SUM)
        add("Conv", "batch2_%d" % v, v,
            [In(values(F32, 2, 2, 4, 4)), K(values(F32, 2, 2, 1, 1))],
            tol=CLOSE)
    for v in versions("ConvTranspose"):
        x = values(F32, 1, 2, 3, 3)
        w = values(F32, 2, 3, 3, 3)
        b = values(F32, 3)
        specs = [
            ("default", {}, True), ("no_bias", {}, False),
            ("strides", {"strides": [2, 2]}, True),
            ("pads", {"pads": [1, 0, 1, 1], "strides": [2, 2]}, True),
            ("dilations", {"dilations": [2, 1]}, True),
            ("output_padding", {"strides": [2, 2],
                                "output_padding": [1, 0]}, True),
            ("output_shape", {"strides": [2, 2], "output_shape": [8, 7]},
             True),
            ("same_upper", {"strides": [2, 2], "auto_pad": "SAME_UPPER"},
             True),
            ("same_lower", {"strides": [2, 2], "auto_pad": "SAME_LOWER"},
             True),
            ("kernel_shape", {"kernel_shape": [3, 3]}, True),
        ]
        for tag, attrs, bias in specs:
            add("ConvTranspose", "%s_%d" % (tag, v), v,
                [In(x), K(w)] + ([K(b)] if bias else []), attrs=attrs,
                tol=CLOSE)
        add("ConvTranspose", "group2_%d" % v, v,
            [In(values(F32, 1, 4, 3, 3)), K(values(F32, 4, 2, 2, 2))],
            attrs={"group": 2}, tol=CLOSE)
        add("ConvTranspose", "kernel1_stride2_%d" % v, v,
            [In(values(F32, 1, 2, 3, 3)), K(values(F32, 2, 2, 1, 1))],
            attrs={"strides": [2, 2]}, tol=CLOSE)
        add("ConvTranspose", "conv1d_%d" % v, v,
            [In(values(F32, 1, 2, 4)), K(values(F32, 2, 3, 3))],
            attrs={"strides": [2]}, tol=CLOSE)


def max_pool_rule(x, k, s):
    """2-D max pooling of NCHW x by k x k windows, s apart, without pads:
    each window's first element in scan order, replaced by every later one
    that compares greater or equal, or by any while it is a NaN: the last of
    the largest numbers, NaN for a window without a number."""
    n, c, h, w = x.shape
    out = np.empty((n, c, (h - k) // s + 1, (w - k) // s + 1), x.dtype)
    for i in np.ndindex(*out.shape):
        window = x[i[0], i[1], i[2] * s:i[2] * s + k,
                   i[3] * s:i[3] * s + k].ravel()
        best = window[0]
        for e in window[1:]:
            if e >= best or np.isnan(best):
                best = e
        out[i] = best
    return out


def pool_cases():
    x = values(F32, 1, 2, 5, 6)
    specs = [
        ("k2", {"kernel_shape": [2, 2]}),
        ("k3_s2", {"kernel_shape": [3, 3], "strides": [2, 2]}),
        ("k3_pads", {"kernel_shape": [3, 3], "pads": [1, 1, 1, 1]}),
        ("k3_pads_asym", {"kernel_shape": [3, 2], "pads": [0, 1, 1, 0]}),
        ("same_upper", {"kernel_shape": [3, 3], "auto_pad": "SAME_UPPER",
                        "strides": [2, 2]}),
        ("same_lower", {"kernel_shape": [2, 2], "auto_pad": "SAME_LOWER"}),
        ("valid", {"kernel_shape": [2, 3], "auto_pad": "VALID"}),
        ("ceil", {"kernel_shape": [2, 2], "strides": [2, 2],
                  "ceil_mode": 1}),
        ("ceil_pads", {"kernel_shape": [3, 3], "strides": [2, 2],
                       "pads": [1, 1, 1, 1], "ceil_mode": 1}),
        ("k1", {"kernel_shape": [1, 1], "strides": [2, 2]}),
    ]
    for op in ("AveragePool", "MaxPool"):
        for v in versions(op):
            for tag, attrs in specs:
                if "ceil_mode" in attrs and v < 10:
                    continue
                add(op, "%s_%d" % (tag, v), v, [In(x)], attrs=attrs,
                    tol=CLOSE if op == "AveragePool" else EXACT)
                if op == "AveragePool" and "pads" in attrs and v >= 7:
                    a = dict(attrs)
                    a["count_include_pad"] = 1
                    add(op, "%s_include_pad_%d" % (tag, v), v, [In(x)],
                        attrs=a, tol=CLOSE)
            add(op, "pool1d_%d" % v, v, [In(values(F32, 1, 2, 7))],
                attrs={"kernel_shape": [3], "strides": [2]}, tol=CLOSE)
            add(op, "pool3d_%d" % v, v, [In(values(F32, 1, 1, 3, 4, 4))],
                attrs={"kernel_shape": [2, 2, 2]}, tol=CLOSE)
            # A NaN first in its window. ONNX leaves NaN open: the maximum
            # is that of the window's numbers, NaN where it holds none (ONNX
            # Runtime starts from the lowest float).
            x_edges = np.resize(edges(F32), (1, 1, 4, 6))
            x_edges[0, 0, 2, 4:6] = x_edges[0, 0, 2, 5:3:-1].copy()
            rule = {}
            if op == "MaxPool":
                rule = dict(reference="rule: a later element replaces the "
                            "maximum when it compares greater or equal or "
                            "the maximum is NaN",
                            expected=[max_pool_rule(x_edges, 2, 2)])
            add(op, "edges_%d" % v, v, [In(x_edges)],
                attrs={"kernel_shape": [2, 2], "strides": [2, 2]}, tol=CLOSE,
                **rule)
            add(op, "large_%d" % v, v,
                [In(np.full((1, 1, 2, 2), 3e38, F32))],
                attrs={"kernel_shape": [2, 2]}, tol=CLOSE)
            for t in types_of(op, v):
                if t == F32:
                    continue
                add(op, tagged(t, v), v, [In(values(t, 1, 1, 4, 4))],
                    attrs={"kernel_shape": [2, 2]},
                    tol=HALF if t == F16 else CLOSE)
            if op == "MaxPool" and v >= 8:
                add(op, "indices_%d" % v, v, [In(values(F32, 2, 2, 4, 5))],
                    attrs={"kernel_shape": [2, 2]}, nout=2)
                add(op, "indices_column_major_%d" % v, v,
                    [In(values(F32, 1, 2, 4, 5))],
                    attrs={"kernel_shape": [2, 2], "storage_order": 1},
                    nout=2)
            if op == "MaxPool" and v >= 10:
                add(op, "dilations_%d" % v, v, [In(x)],
                    attrs={"kernel_shape": [2, 2], "dilations": [2, 2]})
    for v in versions("GlobalAveragePool"):
        for shape in ((1, 3, 4, 5), (2, 2, 3), (1, 2, 2, 2, 2), (1, 2, 1, 1)):
            add("GlobalAveragePool", "x".join(map(str, shape)) + "_%d" % v,
                v, [In(values(F32, *shape))], tol=CLOSE)
        add("GlobalAveragePool", "edges_%d" % v, v,
            [In(np.resize(edges(F32), (1, 2, 11)))], tol=CLOSE)


def matmul_cases():
    for v in versions("MatMul"):
        for a, b in (((2, 3), (3, 4)), ((3,), (3, 2)), ((2, 3), (3,)),
                     ((2, 2, 3), (3, 4)), ((2, 2, 3), (2, 3, 4)),
                     ((1, 2, 3), (4, 3, 2)), ((3,), (3,))):
            add("MatMul", "%s_by_%s_%d" % ("x".join(map(str, a)),
                                           "x".join(map(str, b)), v), v,
                [In(values(F32, *a)), In(values(F32, *b))], tol=CLOSE)
        for t in types_of("MatMul", v):
            if t == F32:
                continue
            add("MatMul", tagged(t, v), v,
                [In(values(t, 2, 3)), In(values(t, 3, 2))],
                tol=HALF if t == F16 else CLOSE)
        add("MatMul", "edges_%d" % v, v,
            [In(np.resize(edges(F32), (11, 2))),
             K(np.array([[1, 0], [0, 1]], F32))], tol=CLOSE)
    for v in versions("Gemm"):
        for ta in (0, 1):
            for tb in (0, 1):
                a = values(F32, *((3, 2) if ta else (2, 3)))
                b = values(F32, *((4, 3) if tb else (3, 4)))
                attrs = {"transA": ta, "transB": tb}
                if v < 7:
                    attrs["broadcast"] = 1
                add("Gemm", "ta%d_tb%d_%d" % (ta, tb, v), v,
                    [In(a), K(b), K(values(F32, 4))], attrs=attrs, tol=CLOSE)
        for alpha, beta in ((1.0, 1.0), (0.5, 2.0), (0.0, 1.0), (1.0, 0.0),
                            (-1.0, -1.0)):
            attrs = {"alpha": alpha, "beta": beta}
            if v < 7:
                attrs["broadcast"] = 1
            add("Gemm", "alpha%g_beta%g_%d" % (alpha, beta, v), v,
                [In(values(F32, 2, 3)), K(values(F32, 3, 4)),
                 K(values(F32, 4))], attrs=attrs, tol=CLOSE)
        attrs = {"broadcast": 1} if v < 7 else {}
        for cshape in ((2, 4), (1, 4), (2, 1), ()):
            add("Gemm", "c_%s_%d" % ("x".join(map(str, cshape)) or "scalar",
                                     v), v,
                [In(values(F32, 2, 3)), K(values(F32, 3, 4)),
                 K(values(F32, *cshape))], attrs=attrs, tol=CLOSE)
        if v >= 11:
            add("Gemm", "no_c_%d" % v, v,
                [In(values(F32, 2, 3)), K(values(F32, 3, 4))], tol=CLOSE)
        add("Gemm", "alpha0_edges_%d" % v, v,
            [In(np.array([[NAN, 1, INF], [1, 2, 3]], F32)),
             K(values(F32, 3, 2)), K(values(F32, 2))],
            attrs=dict(attrs, alpha=0.0), tol=CLOSE)
        add("Gemm", "b_computed_%d" % v, v,
            [In(values(F32, 2, 3)), In(values(F32, 3, 4)),
             K(values(F32, 4))], attrs=attrs, tol=CLOSE)


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def coupled_lstm(X, W, R, B):
    """A forward LSTM of zero initial states in float64 whose input gate is
    1 - f: Y [T, 1, N, H], Y_h and Y_c [1, N, H]."""
    T, N, _ = X.shape
    H = R.shape[-1]
    w, r = W[0].astype(F64), R[0].astype(F64)
    b = B[0, :4 * H].astype(F64) + B[0, 4 * H:].astype(F64)
    h, c = np.zeros((N, H)), np.zeros((N, H))
    Y = np.zeros((T, 1, N, H))
    for t in range(T):
        a = X[t].astype(F64) @ w.T + h @ r.T + b
        o = sigmoid(a[:, H:2 * H])
        f = sigmoid(a[:, 2 * H:3 * H])
        c = f * c + (1 - f) * np.tanh(a[:, 3 * H:])
        h = o * np.tanh(c)
        Y[t, 0] = h
    return [Y.astype(F32), h[None].astype(F32), c[None].astype(F32)]


def recurrent_cases():
    T, N, I, H = 3, 2, 3, 2
    for op, gates in (("RNN", 1), ("GRU", 3), ("LSTM", 4)):
        for v in versions(op):
            for direction in ("forward", "reverse", "bidirectional"):
                D = 2 if direction == "bidirectional" else 1
                x = values(F32, T, N, I, lo=-1, hi=1)
                W = values(F32, D, gates * H, I, lo=-1, hi=1)
                R = values(F32, D, gates * H, H, lo=-1, hi=1)
                B = values(F32, D, 2 * gates * H, lo=-1, hi=1)
                h0 = values(F32, D, N, H, lo=-1, hi=1)
                base = {"hidden_size": H, "direction": direction}
                nout = 3 if op == "LSTM" else 2
                add(op, "%s_full_%d" % (direction, v), v,
                    [In(x), K(W), K(R), K(B), None, K(h0)] +
                    ([K(values(F32, D, N, H))] if op == "LSTM" else []),
                    attrs=base, nout=nout, tol=CLOSE)
                add(op, "%s_minimal_%d" % (direction, v), v,
                    [In(x), K(W), K(R)], attrs=base, nout=nout, tol=CLOSE)
            x = values(F32, T, N, I, lo=-1, hi=1)
            W = values(F32, 1, gates * H, I, lo=-1, hi=1)
            R = values(F32, 1, gates * H, H, lo=-1, hi=1)
            B = values(F32, 1, 2 * gates * H, lo=-1, hi=1)
            base = {"hidden_size": H}
            nout = 3 if op == "LSTM" else 2
            add(op, "y_only_%d" % v, v, [In(x), K(W), K(R), K(B)],
                attrs=base, nout=1, tol=CLOSE)
            add(op, "sequence_lens_%d" % v, v,
                [In(x), K(W), K(R), K(B), K(np.array([3, 1], I32))],
                attrs=base, nout=nout, tol=CLOSE)
            add(op, "sequence_lens_full_%d" % v, v,
                [In(x), K(W), K(R), K(B), K(np.array([3, 3], I32))],
                attrs=base, nout=nout, tol=CLOSE)
            add(op, "weights_computed_%d" % v, v,
                [In(x), In(W), In(R), In(B)], attrs=base, nout=nout,
                tol=CLOSE)
            acts = {"RNN": [["Relu"], ["Sigmoid"], ["Tanh"]],
                    "GRU": [["Sigmoid", "Relu"], ["Tanh", "Tanh"]],
                    "LSTM": [["Sigmoid", "Tanh", "Relu"],
                             ["Tanh", "Sigmoid", "Tanh"]]}[op]
            for a in acts:
                add(op, "act_%s_%d" % ("_".join(a).lower(), v), v,
                    [In(x), K(W), K(R), K(B)],
                    attrs=dict(base, activations=a), nout=nout, tol=CLOSE)
            alphas = {"RNN": (["HardSigmoid"], [0.3], [0.4]),
                      "GRU": (["HardSigmoid", "Tanh"], [0.3], [0.4]),
                      "LSTM": (["HardSigmoid", "Tanh", "Tanh"], [0.3],
                               [0.4])}[op]
            extra = {"activations": alphas[0], "activation_alpha": alphas[1]}
            if alphas[2]:
                extra["activation_beta"] = alphas[2]
            add(op, "activation_alpha_%d" % v, v, [In(x), K(W), K(R), K(B)],
                attrs=dict(base, **extra), nout=nout, tol=CLOSE)
            add(op, "clip_%d" % v, v, [In(x), K(W), K(R), K(B)],
                attrs=dict(base, clip=0.5), nout=nout, tol=CLOSE)
            if op == "GRU" and v >= 3:
                add(op, "linear_before_reset_%d" % v, v,
                    [In(x), K(W), K(R), K(B)],
                    attrs=dict(base, linear_before_reset=1), nout=nout,
                    tol=CLOSE)
            if op == "LSTM":
                add(op, "peepholes_%d" % v, v,
                    [In(x), K(W), K(R), K(B), None, None, None,
                     K(values(F32, 1, 3 * H))], attrs=base, nout=nout,
                    tol=CLOSE)
                # ONNX leaves open which gate is coupled; ours: i = 1 - f.
                add(op, "input_forget_%d" % v, v, [In(x), K(W), K(R), K(B)],
                    attrs=dict(base, input_forget=1), nout=nout, tol=CLOSE,
                    reference="rule: the input gate is 1 - f",
                    expected=coupled_lstm(x, W, R, B))
            if v >= 14:
                # ONNX Runtime runs only layout 0: the batch-major case's
                # expected values are those of its time-major twin.
                xb = values(F32, N, T, I)
                h0 = values(F32, N, 1, H)
                c0 = values(F32, N, 1, H)
                states = lambda a: [K(a)] if op == "LSTM" else []
                c = add(op, "layout1_%d" % v, v,
                        [In(xb), K(W), K(R), K(B), None, K(h0)] + states(c0),
                        attrs=dict(base, layout=1), nout=nout, tol=CLOSE)
                twin = Case(op, "layout0_twin_%d" % v, v, CLOSE)
                twin.outputs = twin.node(
                    op, [In(xb.transpose(1, 0, 2).copy()), K(W), K(R), K(B),
                         None, K(h0.transpose(1, 0, 2).copy())] +
                    states(c0.transpose(1, 0, 2).copy()), nout=nout,
                    **base)
                add_twin(c, twin, lambda outs: [
                    outs[0].transpose(2, 0, 1, 3)] + [
                    o.transpose(1, 0, 2) for o in outs[1:]],
                    "onnxruntime, of the same case in layout 0")
            # Finite edges: ONNX Runtime's activations clamp their
            # arguments, which turns NaN into numbers.
            finite = np.array([0, -0.0, 1e-40, 1e4, -1e4, 30, -30, 1], F32)
            add(op, "edges_%d" % v, v,
                [In(np.resize(finite, (T, N, I))), K(W), K(R), K(B)],
                attrs=base, nout=nout, tol=CLOSE)


def quantization_cases():
    for v in versions("QuantizeLinear"):
        x = np.array([0.25, 0.5, 0.75, -0.25, -0.75, 1.25, 100, -100, 0, -0.0,
                      INF, -INF, 63.75, -64.25, 1e-40], F32)
        for t, zp in ((U8, 0), (U8, 128), (U8, 3), (I8, 0), (I8, -3), (I8, 1)):
            for scale in (0.5, 0.1, 1.0):
                add("QuantizeLinear", "%s_zp%d_s%g_%d" % (
                    TYPE_TAG[t], zp, scale, v), v,
                    [In(x), K(np.array(scale, F32)), K(np.array(zp, t))])
        add("QuantizeLinear", "no_zero_point_%d" % v, v,
            [In(x), K(np.array(0.5, F32))])
        if v >= 13:
            for axis in (0, 1, -1):
                xs = values(F32, 2, 3)
                n = xs.shape[axis]
                add("QuantizeLinear", "axis%s_%d" % (
                    str(axis).replace("-", "m"), v), v,
                    [In(xs), K(np.linspace(0.05, 0.2, n).astype(F32)),
                     K(np.arange(n).astype(U8))], attrs={"axis": axis})
        add("QuantizeLinear", "scale_computed_%d" % v, v,
            [In(x), In(np.array(0.5, F32)), K(np.array(3, U8))])
    for v in versions("DequantizeLinear"):
        for t, zp in ((U8, 0), (U8, 128), (I8, 0), (I8, -3)):
            for scale in (0.5, 0.1):
                x = edges(t)
                add("DequantizeLinear", "%s_zp%d_s%g_%d" % (
                    TYPE_TAG[t], zp, scale, v), v,
                    [K(x), K(np.array(scale, F32)), K(np.array(zp, t))])
                add("DequantizeLinear", "input_%s_zp%d_s%g_%d" % (
                    TYPE_TAG[t], zp, scale, v), v,
                    [In(x), K(np.array(scale, F32)), K(np.array(zp, t))])
        add("DequantizeLinear", "int32_%d" % v, v,
            [K(np.array([0, 7, -7, 2**31 - 1], I32)), K(np.array(0.5, F32))],
            tol=CLOSE)
        add("DequantizeLinear", "no_zero_point_%d" % v, v,
            [K(edges(I8)), K(np.array(0.25, F32))])
        if v >= 13:
            add("DequantizeLinear", "axis1_%d" % v, v,
                [K(values(I8, 2, 3)), K(np.array([0.1, 0.2, 0.3], F32)),
                 K(np.array([0, 1, -1], I8))], attrs={"axis": 1}, tol=CLOSE)
    # A pair of the model, whose rounding and clipping stay.
    for v in versions("QuantizeLinear"):
        c = Case("QuantizeLinear", "dequantize_pair_%d" % v, v, CLOSE)
        q = c.node("QuantizeLinear", [In(np.array(
            [-1.0, -0.3, 0.0, 0.26, 0.74, 3.0, 200.0], F32)),
            K(np.array(0.5, F32)), K(np.array(1, U8))])
        c.outputs = c.node("DequantizeLinear",
                           [q[0], K(np.array(0.5, F32)), K(np.array(1, U8))])
        CASES.append(c)


def resize_cases():
    x = np.array([[[[1, 2, 4], [8, 16, 32]]]], F32)
    modes = ["nearest", "linear", "cubic"]
    ctms = ["half_pixel", "asymmetric", "align_corners", "pytorch_half_pixel",
            "tf_crop_and_resize", "tf_half_pixel_for_nearest"]
    for v in versions("Resize"):
        for mode in modes:
            for ctm in ([None] if v < 11 else ctms):
                if v < 11 and mode == "cubic":
                    continue
                attrs = {"mode": mode}
                if ctm:
                    attrs["coordinate_transformation_mode"] = ctm
                scales = np.array([1, 1, 2, 1.5], F32)
                if v < 11:
                    ins = [In(x), K(scales)]
                else:
                    ins = [In(x), K(np.array([0, 0, 0, 0, 1, 1, 1, 1], F32)
                                    if ctm == "tf_crop_and_resize" else
                                    np.array([], F32)), K(scales)]
                add("Resize", "%s_%s_%d" % (mode, ctm, v), v, ins,
                    attrs=attrs, tol=CLOSE)
            if v >= 11:
                add("Resize", "%s_sizes_%d" % (mode, v), v,
                    [In(x), None if v >= 13 else K(np.array([], F32)),
                     K(np.array([], F32)) if v < 13 else None,
                     K(np.array([1, 1, 3, 5], I64))], attrs={"mode": mode},
                    tol=CLOSE)
                add("Resize", "%s_downscale_%d" % (mode, v), v,
                    [In(values(F32, 1, 1, 4, 6)), None if v >= 13 else
                     K(np.array([], F32)),
                     K(np.array([1, 1, 0.5, 0.5], F32))],
                    attrs={"mode": mode}, tol=CLOSE)
        if v >= 11:
            for nm in ("round_prefer_floor", "round_prefer_ceil", "floor",
                       "ceil"):
                add("Resize", "nearest_mode_%s_%d" % (nm, v), v,
                    [In(values(F32, 1, 1, 3, 3)), None if v >= 13 else
                     K(np.array([], F32)),
                     K(np.array([1, 1, 2.5, 1.5], F32))],
                    attrs={"mode": "nearest", "nearest_mode": nm,
                           "coordinate_transformation_mode": "asymmetric"})
            add("Resize", "cubic_coeff_%d" % v, v,
                [In(values(F32, 1, 1, 3, 3)), None if v >= 13 else
                 K(np.array([], F32)), K(np.array([1, 1, 2, 2], F32))],
                attrs={"mode": "cubic", "cubic_coeff_a": -0.5}, tol=CLOSE)
            add("Resize", "exclude_outside_%d" % v, v,
                [In(values(F32, 1, 1, 3, 3)), None if v >= 13 else
                 K(np.array([], F32)), K(np.array([1, 1, 2, 2], F32))],
                attrs={"mode": "cubic", "exclude_outside": 1}, tol=CLOSE)
            add("Resize", "extrapolation_%d" % v, v,
                [In(values(F32, 1, 1, 3, 3)),
                 K(np.array([0, 0, -0.5, 0, 1, 1, 1, 1.5], F32)),
                 K(np.array([1, 1, 2, 2], F32))],
                attrs={"mode": "linear",
                       "coordinate_transformation_mode": "tf_crop_and_resize",
                       "extrapolation_value": 7.0}, tol=CLOSE)
            for t in types_of("Resize", v, "T1"):
                if t == F32:
                    continue
                add("Resize", tagged(t, "nearest", v), v,
                    [In(values(t, 1, 1, 2, 2)), None if v >= 13 else
                     K(np.array([], F32)), K(np.array([1, 1, 2, 2], F32))],
                    attrs={"mode": "nearest"})
        wide = np.array([[[[3e38, -3e38]]]], F32)
        inf = np.array([[[[1, INF]]]], F32)
        for tag, data in (("far_apart", wide), ("infinite", inf)):
            ins = [In(data), K(np.array([1, 1, 1, 2], F32))] if v < 11 else [
                In(data), None if v >= 13 else K(np.array([], F32)),
                K(np.array([1, 1, 1, 2], F32))]
            add("Resize", "linear_%s_%d" % (tag, v), v, ins,
                attrs={"mode": "linear"}, tol=CLOSE)
    for v in versions("Upsample", last=9):
        for mode in (None, "nearest", "linear"):
            attrs = {} if mode is None else {"mode": mode}
            scales = [1.0, 1.0, 2.0, 3.0]
            if v < 9:
                attrs["scales"] = scales
                add("Upsample", "%s_%d" % (mode, v), v, [In(x)], attrs=attrs,
                    tol=CLOSE)
            else:
                add("Upsample", "%s_%d" % (mode, v), v,
                    [In(x), K(np.array(scales, F32))], attrs=attrs, tol=CLOSE)
        for t in types_of("Upsample", v):
            if t == F32:
                continue
            attrs = {"mode": "nearest"}
            if v < 9:
                attrs["scales"] = [1.0, 2.0]
                add("Upsample", tagged(t, v), v, [In(values(t, 2, 2))],
                    attrs=attrs)
            else:
                add("Upsample", tagged(t, v), v,
                    [In(values(t, 2, 2)), K(np.array([1.0, 2.0], F32))],
                    attrs=attrs)


def detection_cases():
    boxes = np.array([[[0, 0, 1, 1], [0, 0.1, 1, 1.1], [0, -0.1, 1, 0.9],
                       [0, 10, 1, 11], [0, 10.1, 1, 11.1],
                       [0, 100, 1, 101]]], F32)
    scores = np.array([[[0.9, 0.75, 0.6, 0.95, 0.5, 0.3]]], F32)
    center = np.array([[[0.5, 0.5, 1, 1], [0.5, 0.6, 1, 1],
                        [0.5, 0.4, 1, 1], [0.5, 10.5, 1, 1],
                        [0.5, 10.6, 1, 1], [0.5, 100.5, 1, 1]]], F32)
    # The system's result has a fixed shape: per batch, classes x
    # max_output_boxes_per_class rows, ONNX Runtime's rows first, then
    # padding (make_operator_models.nms computes it).
    padded = lambda b, sc, mo, iou, st, center=False: (
        lambda ours: lambda outs: [check_prefix(outs[0], ours)])(
        make_operator_models.nms(b, sc, mo, iou, st, center)[0])
    rule = "onnxruntime, padded to classes x max_output_boxes_per_class rows"
    for v in versions("NonMaxSuppression"):
        for mo, iou, st in ((3, 0.5, 0.0), (10, 0.5, 0.0), (2, 0.0, 0.0),
                            (10, 1.0, 0.0), (10, 0.5, 0.55), (1, 0.5, 0.0)):
            c = add("NonMaxSuppression", "max%d_iou%g_st%g_%d" % (mo, iou, st,
                                                                 v),
                    v, [In(boxes), In(scores), K(np.array([mo], I64)),
                        K(np.array([iou], F32)), K(np.array([st], F32))])
            c.pad = (padded(boxes, scores, mo, iou, st), rule)
        c = add("NonMaxSuppression", "center_%d" % v, v,
                [In(center), In(scores), K(np.array([3], I64)),
                 K(np.array([0.5], F32)), K(np.array([0.0], F32))],
                attrs={"center_point_box": 1})
        c.pad = (padded(center, scores, 3, 0.5, 0.0, True), rule)
        add("NonMaxSuppression", "max_zero_%d" % v, v,
            [In(boxes), In(scores), K(np.array([0], I64))])
        add("NonMaxSuppression", "max_absent_%d" % v, v,
            [In(boxes), In(scores)])
        two_boxes = np.concatenate([boxes, boxes])
        two_scores = np.concatenate([scores, scores[:, :, ::-1]]).reshape(
            2, 1, 6).repeat(2, axis=1).copy()
        c = add("NonMaxSuppression", "two_classes_%d" % v, v,
                [In(two_boxes), In(two_scores), K(np.array([2], I64)),
                 K(np.array([0.5], F32))])
        c.pad = (padded(two_boxes, two_scores, 2, 0.5, 0.0), rule)
    for v in versions("RoiAlign"):
        X = values(F32, 2, 2, 5, 5)
        rois = np.array([[0, 0, 3, 3], [1, 1, 4, 3.5], [0.5, 0.5, 0.5, 0.5]],
                        F32)
        bi = np.array([0, 1, 0], I64)
        for ratio in (0, 1, 2):
            for oh, ow in ((1, 1), (2, 3)):
                for scale in (1.0, 0.5):
                    attrs = {"output_height": oh, "output_width": ow,
                             "sampling_ratio": ratio,
                             "spatial_scale": scale}
                    add("RoiAlign", "r%d_%dx%d_s%g_%d" % (ratio, oh, ow,
                                                          scale, v), v,
                        [In(X), In(rois), K(bi)], attrs=attrs, tol=LOOSE)
        if v >= 16:
            add("RoiAlign", "half_pixel", v, [In(X), In(rois), K(bi)],
                attrs={"coordinate_transformation_mode": "half_pixel",
                       "sampling_ratio": 2}, tol=LOOSE)
        add("RoiAlign", "default_%d" % v, v, [In(X), In(rois), K(bi)],
            tol=LOOSE)
        # ONNX leaves the max mode open: ours is the largest of the
        # bilinearly interpolated samples.
        for ratio in (1, 2):
            attrs = {"mode": "max", "output_height": 2, "output_width": 2,
                     "sampling_ratio": ratio}
            if v >= 16:
                attrs["coordinate_transformation_mode"] = "output_half_pixel"
            add("RoiAlign", "max_r%d_%d" % (ratio, v), v,
                [In(X), In(rois[:2]), K(bi[:2])], attrs=attrs, tol=LOOSE,
                reference="rule: the largest interpolated sample",
                expected=[make_operator_models.roi_align(
                    X, rois[:2], bi[:2], 2, 2, ratio, 1.0, mode="max")])


def check_prefix(ort, ours):
    """ours, once its rows that ONNX Runtime selected are checked to be
    ONNX Runtime's rows, in order."""
    assert ours.shape[0] >= ort.shape[0] and (ours[:ort.shape[0]] ==
                                               ort).all(), (ort, ours)
    return ours


def control_flow_cases():
    for v in versions("If"):
        then_g = helper.make_graph(
            [helper.make_node("Add", ["x", "x"], ["t"], name="then_add")],
            "then", [], [helper.make_tensor_value_info("t", TensorProto.FLOAT,
                                                       [2])])
        else_g = helper.make_graph(
            [helper.make_node("Neg", ["x"], ["e"], name="else_neg")],
            "else", [], [helper.make_tensor_value_info("e", TensorProto.FLOAT,
                                                       [2])])
        for cond, where in ((True, K), (False, K), (True, In), (False, In)):
            c = Case("If", "%s_%s_%d" % ("then" if cond else "else",
                                         "constant" if where is K else
                                         "input", v), v, EXACT)
            c.inputs.append(("x", values(F32, 2)))
            c.outputs = c.node("If", [where(np.array(cond))],
                               then_branch=then_g, else_branch=else_g)
            CASES.append(c)
    for v in versions("Loop"):
        # acc += x each trip, with the running sum as scan output.
        body = helper.make_graph(
            [helper.make_node("Identity", ["cond_in"], ["cond_out"],
                              name="body_cond"),
             helper.make_node("Add", ["acc_in", "x"], ["acc_out"],
                              name="body_add"),
             helper.make_node("Identity", ["acc_out"], ["scan"],
                              name="body_scan")],
            "body",
            [helper.make_tensor_value_info("i", TensorProto.INT64, []),
             helper.make_tensor_value_info("cond_in", TensorProto.BOOL, []),
             helper.make_tensor_value_info("acc_in", TensorProto.FLOAT, [2])],
            [helper.make_tensor_value_info("cond_out", TensorProto.BOOL, []),
             helper.make_tensor_value_info("acc_out", TensorProto.FLOAT, [2]),
             helper.make_tensor_value_info("scan", TensorProto.FLOAT, [2])])
        for trips, cond in ((3, True), (1, True), (0, True), (3, False),
                            (None, True)):
            if trips is None:
                continue
            c = Case("Loop", "trips%d_%s_%d" % (trips, cond, v), v, CLOSE)
            c.inputs.append(("x", values(F32, 2)))
            c.outputs = c.node("Loop", [K(np.array(trips, I64)),
                                        K(np.array(cond)),
                                        In(values(F32, 2))], nout=2,
                               body=body)
            CASES.append(c)


ALL = [unary_cases, binary_cases, clip_cases, softmax_cases,
       normalization_cases, reduce_cases, argmax_cases, cumsum_cases,
       topk_cases, shape_cases, slice_cases, pad_cases, gather_cases,
       conv_cases, pool_cases, matmul_cases, recurrent_cases,
       quantization_cases, resize_cases, detection_cases, control_flow_cases]


#===------------------------------------------------------------------===#
# Running ONNX Runtime and writing the table
#===------------------------------------------------------------------===#

def tensors_graph(arrays):
    return helper.make_graph([], "tensors", [], [], [
        numpy_helper.from_array(np.asarray(a), n) for n, a in arrays])


def run_ort(cases, work):
    """ONNX Runtime's outputs of each case, or why it refuses the case. The
    results stay in work, named by a digest of the model and its inputs,
    so that a run again asks only about the cases that changed."""
    files = []
    for c in cases:
        model = c.model().SerializeToString()
        inputs = tensors_graph(c.inputs).SerializeToString()
        base = os.path.join(work, hashlib.sha1(model + b"/" + inputs)
                            .hexdigest())
        if not os.path.exists(base + ".onnx"):
            with open(base + ".inputs.pb", "wb") as f:
                f.write(inputs)
            with open(base + ".onnx", "wb") as f:
                f.write(model)
        files.append(base)
    env = dict(os.environ, NODE_PATH=os.path.join(ORT_DIR, "node_modules"))
    done = lambda b: (os.path.exists(b + ".outputs.pb") or
                      os.path.exists(b + ".refused"))
    # ONNX Runtime crashes on some cases (an integer division by zero):
    # the first case without a result is then left out and the run goes on.
    while subprocess.run(["node", os.path.join(HERE, "ort_run.js"), work],
                         env=env).returncode != 0:
        for base in sorted(files):
            if not done(base):
                with open(base + ".refused", "w") as f:
                    f.write("ONNX Runtime crashes")
                break
    results = []
    for base in files:
        if os.path.exists(base + ".refused"):
            results.append((None, open(base + ".refused").read()))
            continue
        g = onnx.GraphProto()
        with open(base + ".outputs.pb", "rb") as f:
            g.ParseFromString(f.read())
        results.append(([numpy_helper.to_array(t) for t in g.initializer],
                        None))
    return results


def rename(c, name):
    """Renames case c with its nodes and outputs."""
    old = c.name
    c.name = name
    for n in c.nodes:
        n.name = n.name.replace(old, name, 1)
        for i, o in enumerate(n.output):
            if o.startswith(old + "_y"):
                n.output[i] = name + o[len(old):]
        for i, x in enumerate(n.input):
            if x.startswith(old + "_y"):
                n.input[i] = name + x[len(old):]
    c.outputs = [name + o[len(old):] if o.startswith(old + "_y") else o
                 for o in c.outputs]


def case_node(c, outs):
    """The "Case" node of case c, with outs as its expected outputs."""
    types = [(TENSOR_TYPE[np.dtype(o.dtype)], list(o.shape)) for o in outs]
    m = c.model(types)
    onnx.checker.check_model(m)
    node = helper.make_node(
        "Case", [], [], name=c.name, model=m.SerializeToString(),
        rtol=c.tol[0], atol=c.tol[1], reference=c.reference)
    node.attribute.append(helper.make_attribute(
        "outputs", [numpy_helper.from_array(o, n)
                    for n, o in zip(c.outputs, outs)]))
    if c.inputs:
        node.attribute.append(helper.make_attribute(
            "inputs", [numpy_helper.from_array(a, n) for n, a in c.inputs]))
    return node


def write_groups(out, groups):
    """Rewrites out/GROUP.pb, a GraphProto of its case nodes, for every
    group of groups (a map of group names to lists of nodes)."""
    os.makedirs(out, exist_ok=True)
    for f in glob.glob(os.path.join(out, "*.pb")):
        os.remove(f)
    for name, nodes in sorted(groups.items()):
        g = helper.make_graph(nodes, name, [], [])
        with open(os.path.join(out, name + ".pb"), "wb") as f:
            f.write(g.SerializeToString())


def main():
    for make in ALL:
        make()
    # Cases made at several operator sets without the set in their tag.
    seen = {}
    for c in CASES:
        seen[c.name] = seen.get(c.name, 0) + 1
    for c in CASES:
        if seen[c.name] > 1 and not c.name.endswith("_%d" % c.opset):
            rename(c, "%s_%d" % (c.name, c.opset))
    names = [c.name for c in CASES]
    dup = {n for n in names if names.count(n) > 1}
    assert not dup, sorted(dup)
    loaded = {op for op in make_attribute_table.loaded_types()
              if any(make_attribute_table.schema(op, v) is not None
                     for v in range(1, 18))}
    missing = loaded - {c.op for c in CASES}
    assert not missing, sorted(missing)
    work = os.environ.get("TARQ_TABLE_WORK", "/tmp/tarq-operator-table")
    os.makedirs(work, exist_ok=True)
    twins = [c.twin[0] for c in CASES if c.twin]
    results = run_ort(CASES + twins, work)
    twin_results = results[len(CASES):]
    results = results[:len(CASES)]
    k = 0
    for i, c in enumerate(CASES):
        if c.twin:
            outs, why = twin_results[k]
            k += 1
            results[i] = (None, why) if outs is None else (c.twin[1](outs),
                                                           None)
        elif getattr(c, "pad", None) and results[i][0] is not None:
            results[i] = (c.pad[0](results[i][0]), None)
            c.reference = c.pad[1]
    by_op = {}
    dropped = []
    for c, (outs, why) in zip(CASES, results):
        if outs is None:
            dropped.append("%s: %s" % (c.name, why))
            continue
        if c.expected is not None:
            outs = [np.asarray(e) for e in c.expected]
        by_op.setdefault(c.op, []).append(case_node(c, outs))
    write_groups(OUT, by_op)
    kept = sum(len(n) for n in by_op.values())
    print("%d cases over %d operators; %d that ONNX Runtime refuses are "
          "left out" % (kept, len(by_op), len(dropped)))
    with open(os.path.join(OUT, "refused-by-onnxruntime.txt"), "w") as f:
        f.write("\n".join(sorted(dropped)) + "\n")


if __name__ == "__main__":
    main()
