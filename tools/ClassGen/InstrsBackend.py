"""Instruction kinds of one backend: the CPU kinds, the memory transfers of
constant prefetching, the Arm Cortex-M and CMSIS kinds and the HiFi kinds.
None is canonical. The convolution and pooling kernels of Cortex-M and HiFi
carry a Scratch buffer of ScratchSize bytes that their builder allocates."""

from Records import IN, INOUT, OUT, Scratch
from BackendNodes import ACTIVATION, CLAMP, KERNEL, QCONV_MEMBERS, WINDOW
from NodesConvPool import FUSED

DEST = ("Dest", OUT)
UNARY = [DEST, ("Src", IN)]
BINARY = [DEST, ("LHS", IN), ("RHS", IN)]
SCRATCH = Scratch("Scratch", ".scratch", "getScratchSize")


def kernel(c, name, operands, members=(), **kw):
    """A kind of one backend, from the graph kind of the same name."""
    c.instr(name, operands=operands, members=members, canonical=False,
            node=name, **kw)


def with_scratch(c, name, operands, members):
    kernel(c, name, operands + [("Scratch", OUT)], members, scratch=[SCRATCH])


def define(c):
    kernel(c, "CPUMaxSplat", UNARY, [("SplatValue", "float")],
           data_parallel=True, inplace=[("Dest", "Src")],
           verify="verifyOperandsOfOneShape")
    kernel(c, "CPUConvDKKC8",
           [DEST, ("Src", IN), ("Filter", IN), ("Bias", IN)],
           WINDOW + [("Group", "unsigned")] + FUSED)
    kernel(c, "CPUQConv",
           [DEST, ("Src", IN), ("Filter", IN), ("Bias", IN)], QCONV_MEMBERS)
    kernel(c, "CPUQConvLookup",
           [DEST, ("Src", IN), ("Filter", IN), ("Bias", IN), ("Mapping", IN)],
           QCONV_MEMBERS)
    # Made by constant prefetching, not from graph kinds. An init and its
    # sync carry one ID.
    c.instr("MemTransferInit", operands=UNARY, members=[("ID", "unsigned")],
            canonical=False)
    c.instr("MemTransferSync", operands=[("Dest", INOUT)],
            members=[("ID", "unsigned")], canonical=False)

    conv = [DEST, ("Src", IN), ("Filter", IN), ("Bias", IN)]
    with_scratch(c, "ARMCMConvolution", conv,
                 [("Kernels", "unsigned list"), ("Strides", "unsigned list"),
                  ("Dilations", "unsigned list"), ("Pads", "unsigned list"),
                  ("Group", "unsigned"), ("ScratchSize", "unsigned"),
                  ("KernelName", "string")] + ACTIVATION)
    with_scratch(c, "ARMCMCWQConvolution", conv,
                 [("FilterScales", "float list"),
                  ("Kernels", "unsigned list"), ("Strides", "unsigned list"),
                  ("Dilations", "unsigned list"), ("Pads", "unsigned list"),
                  ("Group", "unsigned"), ("ScratchSize", "unsigned"),
                  ("KernelName", "string")])
    kernel(c, "ARMCMFullyConnected",
           [DEST, ("Src", IN), ("Weights", IN), ("Bias", IN)], ACTIVATION)
    with_scratch(c, "ARMCMMaxPool", UNARY,
                 WINDOW + [("ScratchSize", "unsigned"),
                           ("KernelName", "string")])
    kernel(c, "ARMCMAdd", BINARY)
    kernel(c, "ARMCMSub", BINARY)
    for name, members in [("CMSISRelu", KERNEL), ("CMSISClip", CLAMP + KERNEL),
                          ("CMSISRescale", KERNEL)]:
        kernel(c, name, UNARY, members, inplace=[("Dest", "Src")])

    with_scratch(c, "HIFIConvolution", conv,
                 WINDOW + [("Group", "unsigned"), ("FilterPadded", "bool"),
                           ("ScratchSize", "unsigned")] + KERNEL)
    with_scratch(c, "HIFICWQConvolution", conv,
                 [("FilterScales", "float list")] + WINDOW +
                 [("Group", "unsigned"), ("FilterPadded", "bool"),
                  ("ScratchSize", "unsigned")] + KERNEL)
    with_scratch(c, "HIFIFullyConnected",
                 [DEST, ("Src", IN), ("Weights", IN), ("Bias", IN)],
                 [("WeightsTransposed", "bool"),
                  ("ScratchSize", "unsigned")] + KERNEL)
    for name in ["HIFIMaxPool", "HIFIAvgPool"]:
        with_scratch(c, name, UNARY,
                     WINDOW + [("ScratchSize", "unsigned")] + KERNEL)
    for name, members in [("HIFISigmoid", KERNEL), ("HIFITanh", KERNEL),
                          ("HIFIRelu", KERNEL), ("HIFIClip", CLAMP + KERNEL)]:
        kernel(c, name, UNARY, members, inplace=[("Dest", "Src")])
    kernel(c, "HIFISoftMax", UNARY, KERNEL)
    for name in ["HIFIAdd", "HIFIMul", "HIFISub", "HIFIDiv"]:
        kernel(c, name, BINARY, KERNEL)
    kernel(c, "HIFIInt8toUInt8", UNARY)
    kernel(c, "HIFIUInt8toInt8", UNARY)
    kernel(c, "HIFIResizeNearest", UNARY, [("Scale", "float list")])
