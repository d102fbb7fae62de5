#!/usr/bin/python3
"""Writes the table of the attributes that ONNX defines for every operator
type the ONNX importer loads, which tests/unittests/ONNXAttributeTable.def
holds and ONNXOperatorsAttributesTest.cpp reads.

Run with Debian's Python and ONNX:
    /usr/bin/python3 tests/models/make_attribute_table.py
The operator types come from the importer's dispatch tables, the attributes
from onnx.defs (every operator-set version from 1 to the newest one this
ONNX knows). Each attribute is a row: the first and the last version that
define it, its type, a value other than its default, and what the importer
does with such a value:
    HANDLED   the loader reads it and builds what it asks for
    REFUSED   the loader refuses it with MODEL_LOADER_UNSUPPORTED_ATTRIBUTE
              naming the attribute
    OPERATOR  the loader refuses the operator at every version that defines
              the attribute
The last column is this script's judgement of the importer, kept below in
REFUSED and OPERATOR; every other attribute must be handled. CI does not run
this script; its output is committed.
"""

import os
import re

import onnx
import onnx.defs
from onnx import helper

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
OUT = os.path.join(ROOT, "tests", "unittests", "ONNXAttributeTable.def")
SOURCES = [os.path.join(ROOT, "lib", "Importer", name)
           for name in ("ONNXOperatorDispatch.cpp", "CommonOperatorLoader.cpp")]

# Attributes whose non-default values no node kind expresses.
REFUSED = {
    ("ArgMax", "select_last_index"), ("ArgMin", "select_last_index"),
    ("BatchNormalization", "spatial"), ("BatchNormalization", "training_mode"),
    ("Constant", "sparse_value"), ("Constant", "value_string"),
    ("Constant", "value_strings"),
    ("GRU", "activation_alpha"), ("GRU", "activation_beta"), ("GRU", "clip"),
    ("LSTM", "activation_alpha"), ("LSTM", "activation_beta"),
    ("LSTM", "clip"),
    ("RNN", "activation_alpha"), ("RNN", "activation_beta"), ("RNN", "clip"),
    ("ConvTranspose", "output_padding"),
    ("MaxPool", "dilations"),
    ("Pad", "mode"),
    ("Upsample", "mode"),
    ("Resize", "exclude_outside"), ("Resize", "extrapolation_value"),
    ("TopK", "axis"), ("TopK", "largest"),
    ("LayerNormalization", "stash_type"),
}

# Attributes of versions at which the importer refuses the whole operator.
OPERATOR = {
    ("Upsample", "height_scale"), ("Upsample", "width_scale"),
}

# Values other than the default for attributes the rules below cannot
# pick; None leaves the value to the test's operator fixture.
VALUES = {
    ("AveragePool", "auto_pad"): "SAME_UPPER",
    ("Conv", "auto_pad"): "SAME_UPPER",
    ("ConvTranspose", "auto_pad"): "SAME_UPPER",
    ("MaxPool", "auto_pad"): "SAME_UPPER",
    ("DepthToSpace", "mode"): "CRD",
    ("GRU", "direction"): "reverse",
    ("LSTM", "direction"): "reverse",
    ("RNN", "direction"): "reverse",
    ("GRU", "activations"): ["Sigmoid", "Relu"],
    ("LSTM", "activations"): ["Sigmoid", "Tanh", "Relu"],
    ("RNN", "activations"): ["Relu"],
    ("Pad", "mode"): "reflect",
    ("Resize", "mode"): "linear",
    ("Resize", "coordinate_transformation_mode"): "asymmetric",
    ("Resize", "nearest_mode"): "floor",
    ("RoiAlign", "mode"): "max",
    ("RoiAlign", "coordinate_transformation_mode"): "output_half_pixel",
    ("ScatterND", "reduction"): "add",
    ("Upsample", "mode"): "linear",
    ("RoiAlign", "output_height"): 2,
    ("RoiAlign", "output_width"): 3,
    ("Cast", "to"): 6,
    ("Clip", "max"): 1.0,
    ("Clip", "min"): -1.0,
    ("Constant", "value_string"): "text",
    ("Constant", "value_strings"): ["text"],
    ("Softmax", "axis"): 0,
    ("LogSoftmax", "axis"): 0,
    ("TopK", "axis"): 0,
    ("Flatten", "axis"): 2,
}

TYPE_NAMES = {
    onnx.defs.OpSchema.AttrType.FLOAT: "FLOAT",
    onnx.defs.OpSchema.AttrType.INT: "INT",
    onnx.defs.OpSchema.AttrType.STRING: "STRING",
    onnx.defs.OpSchema.AttrType.TENSOR: "TENSOR",
    onnx.defs.OpSchema.AttrType.GRAPH: "GRAPH",
    onnx.defs.OpSchema.AttrType.FLOATS: "FLOATS",
    onnx.defs.OpSchema.AttrType.INTS: "INTS",
    onnx.defs.OpSchema.AttrType.STRINGS: "STRINGS",
    onnx.defs.OpSchema.AttrType.SPARSE_TENSOR: "SPARSE_TENSOR",
}


def loaded_types():
    text = "".join(open(p).read() for p in SOURCES)
    names = set(re.findall(r'TARQ_(?:ONNX|COMMON)_OP\(\s*"(\w+)"', text))
    names |= set(re.findall(r'\{"(\w+)",\s*(?:loadAnyPool|\[)', text))
    return sorted(names)


def schema(op, version):
    try:
        s = onnx.defs.get_schema(op, version, "")
    except Exception:
        return None
    # A deprecated version defines no operator to load.
    return s if s.since_version <= version and not s.deprecated else None


def non_default(op, name, kind, default):
    if (op, name) in VALUES:
        return VALUES[(op, name)]
    if kind == "INT":
        if default in (0, 1):
            return 1 - default
        return 1 if default is None else default + 1
    if kind == "FLOAT":
        return 0.5 if default is None else default * 2 + 0.25
    if kind == "FLOATS" and default is None:
        return [0.5]
    if name == "consumed_inputs":
        return [0]
    return None


def text_of(kind, value):
    if value is None:
        return "fixture"
    if isinstance(value, list):
        return ",".join(str(v) for v in value)
    if isinstance(value, float):
        return repr(value)
    return str(value)


def main():
    newest = onnx.defs.onnx_opset_version()
    rows = []
    for op in loaded_types():
        attrs = {}
        for version in range(1, newest + 1):
            s = schema(op, version)
            if s is None:
                continue
            for name, a in s.attributes.items():
                d = attrs.setdefault(name, {"first": version})
                d["last"] = version
                d["type"] = TYPE_NAMES[a.type]
                d["default"] = None
                if a.default_value is not None and a.default_value.name:
                    d["default"] = helper.get_attribute_value(
                        a.default_value)
        if schema(op, newest) is None and not attrs:
            rows.append("ONNX_OPERATOR_WITHOUT_SCHEMA(%s)" % op)
            continue
        if not attrs:
            rows.append("ONNX_OPERATOR_WITHOUT_ATTRIBUTES(%s)" % op)
            continue
        for name in sorted(attrs):
            d = attrs[name]
            status = ("OPERATOR" if (op, name) in OPERATOR else
                      "REFUSED" if (op, name) in REFUSED else "HANDLED")
            value = non_default(op, name, d["type"], d["default"])
            rows.append('ONNX_ATTRIBUTE(%s, %s, %s, %d, %d, %s, "%s")' % (
                op, name, status, d["first"], d["last"], d["type"],
                text_of(d["type"], value)))
    with open(OUT, "w") as f:
        f.write("// The attributes ONNX %s defines (operator sets 1 to %d) "
                "for every\n// operator type the importer loads. Written by "
                "tests/models/make_attribute_table.py;\n// edit the script, "
                "not this file.\n" % (onnx.__version__, newest))
        f.write("//\n// ONNX_ATTRIBUTE(operator, attribute, status, first "
                "version, last version,\n//                type, value other "
                "than the default)\n")
        f.write("// ONNX_OPERATOR_WITHOUT_ATTRIBUTES(operator)\n")
        f.write("// ONNX_OPERATOR_WITHOUT_SCHEMA(operator): a type of the "
                "system's own\n\n")
        for macro in ("ONNX_ATTRIBUTE", "ONNX_OPERATOR_WITHOUT_ATTRIBUTES",
                      "ONNX_OPERATOR_WITHOUT_SCHEMA"):
            f.write("#ifndef %s\n#define %s(...)\n#endif\n" % (macro, macro))
        f.write("\n")
        for row in rows:
            f.write(row + "\n")
        f.write("\n#undef ONNX_ATTRIBUTE\n#undef "
                "ONNX_OPERATOR_WITHOUT_ATTRIBUTES\n#undef "
                "ONNX_OPERATOR_WITHOUT_SCHEMA\n")


if __name__ == "__main__":
    main()
