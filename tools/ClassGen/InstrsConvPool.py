"""Instruction kinds of convolution and pooling, their gradients, and the
positions of extremes along an axis."""

from Records import IN, OUT
from NodesConvPool import CONV_2D, FUSED, WINDOW

DEST = ("Dest", OUT)
CONV = [DEST, ("Src", IN), ("Filter", IN), ("Bias", IN)]
CONV_GRAD = [("Src", IN), ("Filter", IN), ("DestGrad", IN), ("SrcGrad", OUT),
             ("FilterGrad", OUT), ("BiasGrad", OUT)]
# The pooling kinds keep their layout as a plain number.
POOL = WINDOW + [("Layout", "unsigned")]


def define(c):
    c.instr("Convolution", operands=CONV,
            members=CONV_2D + [("Layout", "ConvolutionLayout")] + FUSED,
            node="Convolution", family="Convolution")
    c.instr("ConvolutionGrad", operands=CONV_GRAD,
            members=CONV_2D + [("Layout", "ConvolutionLayout")] + FUSED,
            grad_of="Convolution", family="Convolution")
    c.instr("ChannelwiseQuantizedConvolution",
            operands=CONV + [("FilterScales", IN), ("FilterOffsets", IN),
                             ("BiasScales", IN), ("BiasOffsets", IN)],
            members=CONV_2D + FUSED, node="ChannelwiseQuantizedConvolution",
            family="Convolution")
    c.instr("ConvTranspose", operands=CONV, members=CONV_2D,
            node="ConvTranspose", family="Convolution")
    c.instr("Convolution3D", operands=CONV,
            members=WINDOW + [("Group", "unsigned")], node="Convolution3D",
            family="Convolution")
    c.instr("Convolution3DGrad", operands=CONV_GRAD,
            members=WINDOW + [("Group", "unsigned")], grad_of="Convolution3D",
            family="Convolution")
    c.instr("BatchNormalization",
            operands=[DEST, ("Src", IN), ("Scale", IN), ("Bias", IN),
                      ("Mean", IN), ("Var", IN)],
            members=[("ChannelIdx", "unsigned"), ("Epsilon", "float"),
                     ("Momentum", "float")],
            typed="Dest", node="BatchNormalization", family="Normalization")
    c.instr("MaxPoolWithArgmax",
            operands=[DEST, ("Src", IN), ("Argmax", OUT)], members=POOL,
            node="MaxPool", family="Pooling")
    c.instr("MaxPoolWithArgmaxGrad",
            operands=[("Dest", IN), ("Src", IN), ("Argmax", IN),
                      ("DestGrad", IN), ("SrcGrad", OUT)],
            members=POOL, grad_of="MaxPoolWithArgmax", family="Pooling")
    c.instr("MaxPool", operands=[DEST, ("Src", IN)], members=POOL,
            family="Pooling")
    c.instr("AvgPool", operands=[DEST, ("Src", IN)],
            members=POOL + [("CountIncludePads", "bool")], node="AvgPool",
            family="Pooling")
    c.instr("AvgPoolGrad",
            operands=[("Dest", IN), ("Src", IN), ("DestGrad", IN),
                      ("SrcGrad", OUT)],
            members=POOL + [("CountIncludePads", "bool")], grad_of="AvgPool",
            family="Pooling")
    for name in ["ArgMax", "ArgMin"]:
        c.instr(name, operands=[DEST, ("Src", IN)],
                members=[("Axis", "unsigned"), ("KeepDims", "bool")],
                node=name, family="Reductions")
    c.instr("AdaptiveAvgPool", operands=[DEST, ("Src", IN)],
            node="AdaptiveAvgPool", family="Pooling")
    c.instr("AdaptiveAvgPoolGrad",
            operands=[("Dest", IN), ("DestGrad", IN), ("SrcGrad", OUT)],
            grad_of="AdaptiveAvgPool", family="Pooling")
