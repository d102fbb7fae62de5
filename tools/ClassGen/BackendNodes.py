"""Graph node kinds 362-391, specific to a backend: the CPU kinds, the Arm
Cortex-M and CMSIS kinds, and the HiFi kinds. None of them is canonical; the
rewrites of the CPU backend create them and its code generator reads their
members."""

from NodesConvPool import FUSED

# Shared member lists of the kernel families.
KERNEL = [("KernelKind", "unsigned"), ("KernelName", "string")]
WINDOW = [("Kernels", "unsigned list"), ("Strides", "unsigned list"),
          ("Pads", "unsigned list")]
CLAMP = [("Min", "float"), ("Max", "float")]
ACTIVATION = [("ActivationMin", "float"), ("ActivationMax", "float")]
QCONV_MEMBERS = (WINDOW + [("Group", "unsigned"), ("Dilation", "unsigned list")]
                 + FUSED + [("FilterScales", "float list"),
                            ("FilterOffsets", "int list"),
                            ("BiasScales", "float list"),
                            ("BiasOffsets", "int list")])


def backend_node(c, name, inputs, members=(), doc="", verify=False):
    """A backend-specific kind with one result of a given type. The kernel
    kinds have no rule of their own unless they say so: the backend's
    rewrites chose their shapes for the kernel they name."""
    c.node(name, inputs=inputs, members=list(members), results=["Result"],
           doc=doc, backend=True, verify=verify)


def define(c):
    # CPU host kernels.
    c.node("CPUMaxSplat", inputs=["Input"],
           members=[("SplatValue", "float")],
           results=[("Result", "Input")],
           doc="The element-wise maximum of Input and the constant "
               "SplatValue.",
           backend=True)
    backend_node(c, "CPUConvDKKC8", ["Input", "Filter", "Bias"],
                 WINDOW + [("Group", "unsigned")] + FUSED,
                 doc="A float NHWC convolution whose filter is stored in "
                     "blocks of eight output channels, followed by its "
                     "fused activation. A 3x3 kernel of stride 1 and one "
                     "group may hold its filter in the Winograd form "
                     "F(2x2, 3x3), 4x4 taps.",
                 verify=True)
    backend_node(c, "CPUQConv", ["Input", "Filter", "Bias"],
                 QCONV_MEMBERS,
                 doc="An int8 NHWC convolution whose filter is stored as the "
                     "int8 multiply-add kernel reads it: [G * blocks][Kh][Kw]"
                     "[pairs][B][2], blocks of B output channels of a group, "
                     "each tap's input channels in pairs side by side, zero "
                     "past the channels; for a VNNI target whose input "
                     "offset is a code, [G * blocks][Kh * quads + 1][1][1]"
                     "[B][4], the quads of each block's window and then its "
                     "B int32 corrections. Tensor-wide when the four lists are "
                     "empty (the scales and offsets of the types, rounded as "
                     "Convolution), channelwise otherwise (an entry per output "
                     "channel in each, rounded as "
                     "ChannelwiseQuantizedConvolution).",
                 verify=True)
    backend_node(c, "CPUQConvLookup", ["Input", "Filter", "Bias", "Mapping"],
                 QCONV_MEMBERS,
                 doc="An int8 NHWC convolution whose codes go through the "
                     "256 codes of Mapping as they are stored: Result's code "
                     "is Mapping[c + 128] for the convolution's code c, of "
                     "Mapping's scale and offset. The filter is packed as "
                     "CPUQConv's (six dimensions) or as Convolution's "
                     "[OC][Kh][Kw][C / G]; the four lists as CPUQConv's.",
                 verify=True)

    # Arm Cortex-M kernels (functions "arm_cm_...") and CMSIS-NN q7 kernels.
    backend_node(c, "ARMCMConvolution", ["Input", "Filter", "Bias"],
                 [("Kernels", "unsigned list"), ("Strides", "unsigned list"),
                  ("Dilations", "unsigned list"), ("Pads", "unsigned list"),
                  ("Group", "unsigned"), ("ScratchSize", "unsigned"),
                  ("KernelName", "string")] + ACTIVATION,
                 doc="A batch-1 NHWC convolution by the Cortex-M kernel "
                     "KernelName, clamped to [ActivationMin, ActivationMax].")
    backend_node(c, "ARMCMCWQConvolution", ["Input", "Filter", "Bias"],
                 [("FilterScales", "float list"),
                  ("Kernels", "unsigned list"), ("Strides", "unsigned list"),
                  ("Dilations", "unsigned list"), ("Pads", "unsigned list"),
                  ("Group", "unsigned"), ("ScratchSize", "unsigned"),
                  ("KernelName", "string")],
                 doc="A channelwise-quantized convolution by a Cortex-M "
                     "kernel, with one filter scale per output channel.")
    backend_node(c, "ARMCMFullyConnected", ["Input", "Weights", "Bias"],
                 ACTIVATION,
                 doc="A fully-connected layer by a Cortex-M 1x1 convolution "
                     "kernel; Weights are transposed.")
    backend_node(c, "ARMCMMaxPool", ["Input"],
                 WINDOW + [("ScratchSize", "unsigned"),
                           ("KernelName", "string")],
                 doc="Max pooling of a batch-1 quantized NHWC tensor by a "
                     "Cortex-M kernel.")
    backend_node(c, "ARMCMAdd", ["LHS", "RHS"],
                 doc="Element-wise LHS + RHS of i8 tensors.")
    backend_node(c, "ARMCMSub", ["LHS", "RHS"],
                 doc="Element-wise LHS - RHS of i8 tensors.")
    backend_node(c, "CMSISRelu", ["Input"], KERNEL,
                 doc="max(x, 0) on i8 data by a CMSIS-NN q7 kernel.")
    backend_node(c, "CMSISClip", ["Input"], CLAMP + KERNEL,
                 doc="Clamping of i8 data to [Min, Max] (real values) by a "
                     "CMSIS-NN q7 kernel.")
    backend_node(c, "CMSISRescale", ["Input"], KERNEL,
                 doc="Re-scaling of i8 data between power-of-two scales.")

    # HiFi DSP kernels of the HiFi NN library.
    backend_node(c, "HIFIConvolution", ["Input", "Filter", "Bias"],
                 WINDOW + [("Group", "unsigned"), ("FilterPadded", "bool"),
                           ("ScratchSize", "unsigned")] + KERNEL,
                 doc="A batch-1 NHWC convolution by a HiFi NN kernel.")
    backend_node(c, "HIFICWQConvolution", ["Input", "Filter", "Bias"],
                 [("FilterScales", "float list")] + WINDOW +
                 [("Group", "unsigned"), ("FilterPadded", "bool"),
                  ("ScratchSize", "unsigned")] + KERNEL,
                 doc="A channelwise-quantized convolution by a HiFi NN "
                     "per-channel kernel.")
    backend_node(c, "HIFIFullyConnected", ["Input", "Weights", "Bias"],
                 [("WeightsTransposed", "bool"),
                  ("ScratchSize", "unsigned")] + KERNEL,
                 doc="A fully-connected layer by a HiFi NN kernel.")
    pool = WINDOW + [("ScratchSize", "unsigned")] + KERNEL
    backend_node(c, "HIFIMaxPool", ["Input"], pool,
                 doc="Max pooling of a batch-1 NHWC tensor by a HiFi NN "
                     "kernel.")
    backend_node(c, "HIFIAvgPool", ["Input"], pool,
                 doc="Average pooling of a batch-1 NHWC tensor by a HiFi NN "
                     "kernel.")
    for name, what in [("HIFISigmoid", "The logistic sigmoid"),
                       ("HIFITanh", "The hyperbolic tangent"),
                       ("HIFIRelu", "max(x, 0)")]:
        backend_node(c, name, ["Input"], KERNEL,
                     doc=what + " by a HiFi NN kernel.")
    backend_node(c, "HIFIClip", ["Input"], CLAMP + KERNEL,
                 doc="Clamping to [Min, Max] by a HiFi NN kernel.")
    backend_node(c, "HIFISoftMax", ["Input"], KERNEL,
                 doc="Softmax of a float vector by a HiFi NN kernel.")
    for name, op in [("HIFIAdd", "+"), ("HIFIMul", "*"), ("HIFISub", "-"),
                     ("HIFIDiv", "/")]:
        backend_node(c, name, ["LHS", "RHS"], KERNEL,
                     doc="Element-wise LHS %s RHS by a HiFi NN kernel." % op)
    backend_node(c, "HIFIInt8toUInt8", ["Input"],
                 doc="Re-encodes signed 8-bit data as unsigned 8-bit data.")
    backend_node(c, "HIFIUInt8toInt8", ["Input"],
                 doc="Re-encodes unsigned 8-bit data as signed 8-bit data.")
    backend_node(c, "HIFIResizeNearest", ["Input"], [("Scale", "float list")],
                 doc="Nearest-neighbour resizing of an NHWC tensor by whole "
                     "height and width factors.",
                 verify=True)
