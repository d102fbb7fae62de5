"""Instruction kinds of debugging, tracing, instrumentation, quantization
profiling, quantization and conversion, and lookup tables."""

from Records import IN, INOUT, OUT
from InstrsElementwise import SAME_SHAPE

DEST = ("Dest", OUT)
# One shape, but for fused row-wise tables, which convert row by row.
CONVERSION = "verifyConversionOperands"


def debugging_and_quantization(c):
    # Debugging, tracing and profiling are observed from outside: they have
    # side effects.
    c.instr("DebugPrint", operands=[("Src", IN)],
            members=[("Format", "string"), ("FileName", "string")],
            side_effects=True, family="Core",
            doc="Hands Src to a debug output of format Format, into "
                "FileName.")
    c.instr("TraceEvent", operands=[("Data", INOUT)],
            members=[("Index", "unsigned")], side_effects=True, family="Core",
            doc="Writes the time stamp of event Index into Data.")
    c.instr("Instrument", operands=[("OperandsInfo", OUT)],
            members=[("InstrRef", "instruction"), ("ID", "unsigned"),
                     ("InstrumentKind", "InstrumentKind")],
            side_effects=True, family="Core",
            doc="Instruments InstrRef before or after it runs; InstrRef is "
                "no operand.")
    c.instr("QuantizationProfile",
            operands=[("InputTensor", IN), ("Histogram", INOUT),
                      ("ComputationInfo", INOUT)],
            side_effects=True, family="Quantization")
    c.instr("IntLookupTable",
            operands=[DEST, ("Src", IN), ("Mapping", IN)],
            data_parallel=True, inplace=[("Dest", "Src")],
            node="IntLookupTable", family="Quantization")
    for name, rule in [("Quantize", SAME_SHAPE), ("Dequantize", CONVERSION),
                       ("RescaleQuantized", SAME_SHAPE)]:
        c.instr(name, operands=[DEST, ("Src", IN)], data_parallel=True,
                verify=rule, node=name, family="Quantization")


def conversion(c):
    c.instr("ConvertTo", operands=[("Result", OUT), ("Input", IN)],
            verify=CONVERSION, node="ConvertTo", family="Quantization")


def lookup_table(c):
    c.instr("LookupTable",
            operands=[DEST, ("Src", IN), ("Table", IN), ("TableIdx", IN)],
            members=[("Operator", "LUTOperator"),
                     ("OperatorArgs", "float list")],
            data_parallel=True, node="LookupTable", family="Quantization")
