"""Graph node kinds of quantization and conversion: profiling, integer
lookup tables, quantize, dequantize and rescale, element-kind conversion and
the backend lookup tables."""

from ElemRules import (BOOL, F32, FLOATS, I16, I32, I32I, I64I, I8, UI8,
                       UI8F, UI8F16, each, same)


def unary(c, name, doc, inputs=("Input",), members=(), **kw):
    """An element-wise conversion of Input with one "Result"."""
    c.node(name, inputs=list(inputs), members=members, results=["Result"],
           doc=doc, data_parallel=True, **kw)


def profiling_and_quantization(c):
    c.node("QuantizationProfile",
           inputs=["Input", "Histogram", "ComputationInfo"],
           members=[("ProfiledNodeName", "string"),
                    ("ProfiledOutputNumber", "unsigned")],
           side_effects=True, overwritten=[1, 2], elem=same(F32),
           doc="Gathers the histogram and the range of the values of Input.",
           extra="""/// The placeholder that receives the histogram.
Placeholder *getHistogramPlaceholder() const;
/// The placeholder that receives the minimum and the maximum.
Placeholder *getComputationInfoPlaceholder() const;""")
    unary(c, "IntLookupTable", "Each element of Input mapped through Mapping.",
          inputs=("Input", "Mapping"), elem=same(I8, I16))
    unary(c, "Quantize", "Input quantized with the result's parameters.",
          elem=each("Input", *FLOATS) & each("Result", I8, UI8, I16, I32))
    unary(c, "Dequantize", "The quantized Input as floating point.",
          elem=each("Input", I8, UI8, I16, I32, UI8F) &
          each("Result", *FLOATS))
    unary(c, "RescaleQuantized",
          "Input re-expressed with the result's scale and offset.",
          elem=same(I8, I16, I32))


def conversion(c):
    plain = FLOATS + (I32I, I64I, BOOL)
    unary(c, "ConvertTo", "Input converted to the result's element kind.",
          elem=(each(["Input", "Result"], *plain) |
                each("Input", UI8F) & each("Result", UI8F16)))


def lookup_table(c):
    # No rule: the backend that made the table knows its layout.
    unary(c, "LookupTable",
          "Operator with OperatorArgs applied through Table and TableIdx.",
          inputs=("Input", "Table", "TableIdx"),
          members=[("Operator", "LUTOperator"),
                   ("OperatorArgs", "float list")], verify=False)
