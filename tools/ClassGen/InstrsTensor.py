"""Instruction kinds of activations and data movement: the activation
functions and the ReLU gradient, transposes, concatenation, splats and
touches, insertion and extraction of sub-tensors, gathers, scatters,
one-hot encoding, space-to-depth, resizing, label splits and flips."""

from Records import IN, INOUT, OUT
from InstrsElementwise import SAME_SHAPE

DEST = ("Dest", OUT)
UNARY = [DEST, ("Src", IN)]


def activation(c, name, members=()):
    c.instr(name, operands=UNARY, members=members, data_parallel=True,
            inplace=[("Dest", "Src")], verify=SAME_SHAPE, node=name,
            family="Normalization")


def activations(c):
    activation(c, "Relu")
    c.instr("ReluGrad",
            operands=[("Dest", IN), ("DestGrad", IN), ("SrcGrad", OUT)],
            verify=SAME_SHAPE, grad_of="Relu", family="Normalization")
    activation(c, "Clip", [("Min", "float"), ("Max", "float")])
    activation(c, "Sigmoid")
    activation(c, "Tanh")
    activation(c, "LeakyRelu", [("Alpha", "float")])
    activation(c, "HardSwish")
    activation(c, "SoftPlus")


def data_movement(c):
    c.instr("Transpose", operands=UNARY,
            members=[("Shuffle", "unsigned list")],
            family="DataMovement")
    # The inputs are inserted into Dest by the creator, not read here.
    c.instr("Concat", operands=[DEST], members=[("Axis", "unsigned")])
    c.instr("Splat", operands=[DEST], members=[("Value", "float")],
            data_parallel=True, node="Splat", family="DataMovement")
    c.instr("Touch", operands=[DEST], data_parallel=True, node="Touch",
            family="DataMovement")
    c.instr("InsertTensor", operands=[("Dest", INOUT), ("Src", IN)],
            members=[("Offsets", "unsigned list"), ("Count", "unsigned"),
                     ("Axis", "unsigned")],
            verify=True, family="DataMovement")
    c.instr("ExtractTensor", operands=UNARY,
            members=[("Offsets", "unsigned list")], verify=True,
            family="DataMovement")
    for name, dim in [("Gather", "BatchDims"), ("GatherND", "BatchDims"),
                      ("GatherElements", "Dim")]:
        c.instr(name, operands=[DEST, ("Data", IN), ("Indices", IN)],
                members=[(dim, "unsigned")], node=name, family="DataMovement")
    c.instr("GatherRanges",
            operands=[("Output", OUT), ("Lengths", OUT), ("Data", IN),
                      ("Ranges", IN)],
            node="GatherRanges", family="DataMovement")
    c.instr("ScatterData",
            operands=[("Data", INOUT), ("Indices", IN), ("Slices", IN)],
            members=[("Cumulative", "bool")], node="ScatterData",
            family="DataMovement")
    c.instr("BatchOneHot",
            operands=[DEST, ("Data", IN), ("Lengths", IN), ("Values", IN)],
            node="BatchOneHot", family="DataMovement")
    c.instr("SpaceToDepth", operands=UNARY,
            members=[("BlockSize", "unsigned")], node="SpaceToDepth",
            family="DataMovement")
    for name in ["ResizeNearest", "ResizeBilinear"]:
        c.instr(name, operands=UNARY, members=[("Scale", "float list")],
                node=name, family="DataMovement")
    c.instr("SparseLabelSplit",
            operands=[("LabelValues", OUT), ("ExampleIds", OUT),
                      ("GradientOffsetMap", OUT), ("Lengths", IN),
                      ("Indices", IN), ("Values", IN)],
            members=[("NumLabels", "unsigned")], node="SparseLabelSplit",
            family="DetectionAudio")
    c.instr("Flip", operands=UNARY, members=[("Axis", "unsigned")],
            node="Flip", family="DataMovement")
