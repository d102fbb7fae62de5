"""Instruction kinds of dense layers, normalization, bucketizing, softmax,
losses, matrix products, reductions and cumulative sums."""

from Records import IN, OUT
from NodesDense import DYNAMIC_QUANT

DEST = ("Dest", OUT)
FC = [DEST, ("Src", IN), ("Weights", IN), ("Bias", IN)]
LRN = [("HalfWindowSize", "unsigned"), ("Alpha", "float"), ("Beta", "float"),
       ("K", "float")]


def define(c):
    c.instr("FullyConnected", operands=FC, node="FullyConnected")
    # The graph kind takes its scales before the bias.
    c.instr("RowwiseQuantizedFullyConnected",
            operands=FC + [("Scales", IN), ("Offsets", IN)])
    c.instr("DynamicQuantizedFullyConnected", operands=FC,
            members=DYNAMIC_QUANT, node="DynamicQuantizedFullyConnected")
    c.instr("DynamicRowwiseQuantizedFullyConnected",
            operands=FC + [("Scales", IN), ("Offsets", IN)],
            members=DYNAMIC_QUANT,
            node="DynamicRowwiseQuantizedFullyConnected")
    c.instr("LocalResponseNormalization",
            operands=[DEST, ("Src", IN), ("Scale", OUT)], members=LRN,
            typed="Src")
    c.instr("LocalResponseNormalizationGrad",
            operands=[("Dest", IN), ("Src", IN), ("Scale", IN),
                      ("DestGrad", IN), ("SrcGrad", OUT)],
            members=LRN, typed="Src", grad_of="LocalResponseNormalization")
    c.instr("Bucketize", operands=[DEST, ("Src", IN)],
            members=[("Boundaries", "float list")], node="Bucketize")
    c.instr("LayerNormalization",
            operands=[DEST, ("Src", IN), ("Scale", IN), ("Bias", IN)],
            members=[("Epsilon", "float")], typed="Dest",
            node="LayerNormalization")
    c.instr("SoftMax", operands=[DEST, ("Src", IN)])
    c.instr("SoftMaxGrad",
            operands=[("OrigDest", IN), ("OrigSrc", IN), ("Selected", IN),
                      ("SrcGrad", OUT)], grad_of="SoftMax")
    c.instr("LogSoftMax", operands=[DEST, ("Src", IN)])
    c.instr("CrossEntropyLoss",
            operands=[("P", IN), ("Labels", IN), ("CE", OUT)],
            node="CrossEntropyLoss")
    c.instr("CrossEntropyLossGrad",
            operands=[("CEGrad", IN), ("P", IN), ("Labels", IN),
                      ("Pgrad", OUT), ("Labelsgrad", OUT)],
            grad_of="CrossEntropyLoss")
    for name in ["MatMul", "BatchMatMul"]:
        c.instr(name, operands=[DEST, ("LHS", IN), ("RHS", IN)], node=name)
    for name, member in [("BatchedReduceAdd", ("Axis", "unsigned")),
                         ("BatchedReduceMin", ("Axes", "unsigned list")),
                         ("BatchedReduceMax", ("Axes", "unsigned list")),
                         ("BatchedReduceProd", ("Axis", "unsigned"))]:
        c.instr(name, operands=[DEST, ("Batch", IN)], members=[member],
                node=name)
    c.instr("CumSum", operands=[DEST, ("Input", IN)],
            members=[("Dim", "int64"), ("Exclusive", "unsigned"),
                     ("Reverse", "unsigned")],
            inplace=[("Dest", "Input")], node="CumSum")
