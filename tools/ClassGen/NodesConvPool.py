"""Graph node kinds of convolution and pooling: 2-D, channelwise-quantized,
transposed and 3-D convolutions, max, average and adaptive pooling, and the
positions of extremes along an axis."""

from ElemRules import (F16, F32, FLOATS, I16, I32, I32I, I64I, I8, INDICES,
                       each, same)

# Members shared by the families below.
WINDOW = [("Kernels", "unsigned list"), ("Strides", "unsigned list"),
          ("Pads", "unsigned list")]
CONV_2D = WINDOW + [("Group", "unsigned"), ("Dilation", "unsigned list")]
FUSED = [("FusedActivation", "FusedActivation"),
         ("FusedActivationArgs", "float list")]


def biased(bias, float_bias=False):
    """Float throughout, or quantized (i8 or i16) with a bias of the data's
    kind or i32 (or float, where \p float_bias)."""
    i8_bias = (I8, I32, F32) if float_bias else (I8, I32)
    return (same(I8, but=[bias]) & each(bias, *i8_bias) |
            same(I16, but=[bias]) & each(bias, I16, I32) | same(*FLOATS))


POOLED = FLOATS + (I8, I32I)

HAS_FUSED_ACTIVATION = """/// True when an activation other than NONE is fused into the node.
bool hasFusedActivation() const;"""


def define(c):
    c.node("Convolution", inputs=["Input", "Filter", "Bias"],
           members=CONV_2D + [("Layout", "ConvolutionLayout")] + FUSED,
           results=["Result"], grad=True, extra=HAS_FUSED_ACTIVATION,
           elem=biased("Bias"),
           grad_elem=same(F32, but=["GradOfInputNamedInput"]),
           doc="2-D convolution of Input with Filter plus Bias.")
    c.node("ChannelwiseQuantizedConvolution",
           inputs=["Input", "Filter", "Bias", "FilterScales", "FilterOffsets",
                   "BiasScales", "BiasOffsets"],
           members=CONV_2D + FUSED, results=["Result"],
           extra=HAS_FUSED_ACTIVATION,
           elem=(each(["Input", "Filter", "Result"], I8) &
                 each("Bias", I8, I32) &
                 each(["FilterScales", "BiasScales"], F32) &
                 each(["FilterOffsets", "BiasOffsets"], I32I)),
           doc="2-D convolution with per-output-channel quantized Filter "
               "and Bias.")
    c.node("ConvTranspose", inputs=["Input", "Filter", "Bias"],
           members=CONV_2D, results=["Result"], elem=same(F32),
           doc="Transposed 2-D convolution.")
    c.node("Convolution3D", inputs=["Input", "Filter", "Bias"],
           members=WINDOW + [("Group", "unsigned")], results=["Result"],
           grad=True, elem=biased("Bias"),
           doc="3-D convolution of Input with Filter plus Bias.")

    # Pooling and arg-max/min. "Layout" holds a ConvolutionLayout number.
    c.node("MaxPool", inputs=["Input"],
           members=WINDOW + [("Layout", "unsigned")],
           results=["Result", "Argmax"], grad=True,
           # A 32-bit argmax is the CPU backend's, of float and int8 only.
           elem=((same(*FLOATS, I8, but=["Argmax"]) & each("Argmax", I64I)) |
                 (same(F32, I8, but=["Argmax"]) & each("Argmax", I32I))),
           grad_elem=(same(F32, but=["OriginalOutputForArgmax",
                                     "GradOfOriginalOutputNamedArgmax"]) &
                      each(["OriginalOutputForArgmax",
                            "GradOfOriginalOutputNamedArgmax"], *INDICES)),
           doc="Max pooling; Argmax records where each maximum was found.")
    arg_extreme = same(F32, F16, I8, but=["Result"]) & each("Result", *INDICES)
    c.node("ArgMax", inputs=["Input"],
           members=[("Axis", "unsigned"), ("KeepDims", "bool")],
           results=["Result"], elem=arg_extreme,
           doc="Position of the largest element of Input along Axis.")
    c.node("ArgMin", inputs=["Input"],
           members=[("Axis", "unsigned"), ("KeepDims", "bool")],
           results=["Result"], elem=arg_extreme,
           doc="Position of the smallest element of Input along Axis.")
    c.node("AvgPool", inputs=["Input"],
           members=WINDOW + [("Layout", "unsigned"),
                             ("CountIncludePads", "bool")],
           results=["Result"], grad=True, elem=same(*POOLED),
           grad_elem=same(F32), doc="Average pooling.")
    c.node("AdaptiveAvgPool", inputs=["Input"], results=["Result"], grad=True,
           elem=same(*POOLED), grad_elem=same(F32),
           doc="Average pooling to the output size of the result type.")
