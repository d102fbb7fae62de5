"""Instruction kinds of dense layers, normalization, bucketizing, softmax,
losses, matrix products, reductions and cumulative sums."""

from Records import IN, OUT
from NodesDense import DYNAMIC_QUANT

DEST = ("Dest", OUT)
FC = [DEST, ("Src", IN), ("Weights", IN), ("Bias", IN)]
LRN = [("HalfWindowSize", "unsigned"), ("Alpha", "float"), ("Beta", "float"),
       ("K", "float")]


def define(c):
    c.instr("FullyConnected", operands=FC, node="FullyConnected",
            family="Matrix")
    # The graph kind takes its scales before the bias.
    c.instr("RowwiseQuantizedFullyConnected",
            operands=FC + [("Scales", IN), ("Offsets", IN)], family="Matrix")
    c.instr("DynamicQuantizedFullyConnected", operands=FC,
            members=DYNAMIC_QUANT, node="DynamicQuantizedFullyConnected",
            family="Matrix")
    c.instr("DynamicRowwiseQuantizedFullyConnected",
            operands=FC + [("Scales", IN), ("Offsets", IN)],
            members=DYNAMIC_QUANT,
            node="DynamicRowwiseQuantizedFullyConnected", family="Matrix")
    c.instr("LocalResponseNormalization",
            operands=[DEST, ("Src", IN), ("Scale", OUT)], members=LRN,
            typed="Src", family="Normalization")
    c.instr("LocalResponseNormalizationGrad",
            operands=[("Dest", IN), ("Src", IN), ("Scale", IN),
                      ("DestGrad", IN), ("SrcGrad", OUT)],
            members=LRN, typed="Src", grad_of="LocalResponseNormalization",
            family="Normalization")
    c.instr("Bucketize", operands=[DEST, ("Src", IN)],
            members=[("Boundaries", "float list")], node="Bucketize",
            family="DetectionAudio")
    c.instr("LayerNormalization",
            operands=[DEST, ("Src", IN), ("Scale", IN), ("Bias", IN)],
            members=[("Epsilon", "float")], typed="Dest",
            node="LayerNormalization", family="Normalization")
    c.instr("SoftMax", operands=[DEST, ("Src", IN)], family="Normalization")
    c.instr("SoftMaxGrad",
            operands=[("OrigDest", IN), ("OrigSrc", IN), ("Selected", IN),
                      ("SrcGrad", OUT)], grad_of="SoftMax",
            family="Normalization")
    c.instr("LogSoftMax", operands=[DEST, ("Src", IN)],
            family="Normalization")
    c.instr("CrossEntropyLoss",
            operands=[("P", IN), ("Labels", IN), ("CE", OUT)],
            node="CrossEntropyLoss", family="Normalization")
    c.instr("CrossEntropyLossGrad",
            operands=[("CEGrad", IN), ("P", IN), ("Labels", IN),
                      ("Pgrad", OUT), ("Labelsgrad", OUT)],
            grad_of="CrossEntropyLoss", family="Normalization")
    for name in ["MatMul", "BatchMatMul"]:
        c.instr(name, operands=[DEST, ("LHS", IN), ("RHS", IN)], node=name,
                family="Matrix")
    for name, member in [("BatchedReduceAdd", ("Axis", "unsigned")),
                         ("BatchedReduceMin", ("Axes", "unsigned list")),
                         ("BatchedReduceMax", ("Axes", "unsigned list")),
                         ("BatchedReduceProd", ("Axis", "unsigned"))]:
        c.instr(name, operands=[DEST, ("Batch", IN)], members=[member],
                node=name, family="Reductions")
    c.instr("CumSum", operands=[DEST, ("Input", IN)],
            members=[("Dim", "int64"), ("Exclusive", "unsigned"),
                     ("Reverse", "unsigned")],
            inplace=[("Dest", "Input")], node="CumSum", family="Reductions")
