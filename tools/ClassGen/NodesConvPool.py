"""Graph node kinds of convolution and pooling: 2-D, channelwise-quantized,
transposed and 3-D convolutions, max, average and adaptive pooling, and the
positions of extremes along an axis."""

# Members shared by the families below.
WINDOW = [("Kernels", "unsigned list"), ("Strides", "unsigned list"),
          ("Pads", "unsigned list")]
CONV_2D = WINDOW + [("Group", "unsigned"), ("Dilation", "unsigned list")]
FUSED = [("FusedActivation", "FusedActivation"),
         ("FusedActivationArgs", "float list")]

HAS_FUSED_ACTIVATION = """/// True when an activation other than NONE is fused into the node.
bool hasFusedActivation() const;"""


def define(c):
    c.node("Convolution", inputs=["Input", "Filter", "Bias"],
           members=CONV_2D + [("Layout", "ConvolutionLayout")] + FUSED,
           results=["Result"], grad=True, extra=HAS_FUSED_ACTIVATION,
           doc="2-D convolution of Input with Filter plus Bias.")
    c.node("ChannelwiseQuantizedConvolution",
           inputs=["Input", "Filter", "Bias", "FilterScales", "FilterOffsets",
                   "BiasScales", "BiasOffsets"],
           members=CONV_2D + FUSED, results=["Result"],
           extra=HAS_FUSED_ACTIVATION,
           doc="2-D convolution with per-output-channel quantized Filter "
               "and Bias.")
    c.node("ConvTranspose", inputs=["Input", "Filter", "Bias"],
           members=CONV_2D, results=["Result"],
           doc="Transposed 2-D convolution.")
    c.node("Convolution3D", inputs=["Input", "Filter", "Bias"],
           members=WINDOW + [("Group", "unsigned")], results=["Result"],
           grad=True, doc="3-D convolution of Input with Filter plus Bias.")

    # Pooling and arg-max/min. "Layout" holds a ConvolutionLayout number.
    c.node("MaxPool", inputs=["Input"],
           members=WINDOW + [("Layout", "unsigned")],
           results=["Result", "Argmax"], grad=True,
           doc="Max pooling; Argmax records where each maximum was found.")
    c.node("ArgMax", inputs=["Input"],
           members=[("Axis", "unsigned"), ("KeepDims", "bool")],
           results=["Result"],
           doc="Position of the largest element of Input along Axis.")
    c.node("ArgMin", inputs=["Input"],
           members=[("Axis", "unsigned"), ("KeepDims", "bool")],
           results=["Result"],
           doc="Position of the smallest element of Input along Axis.")
    c.node("AvgPool", inputs=["Input"],
           members=WINDOW + [("Layout", "unsigned"),
                             ("CountIncludePads", "bool")],
           results=["Result"], grad=True, doc="Average pooling.")
    c.node("AdaptiveAvgPool", inputs=["Input"], results=["Result"], grad=True,
           doc="Average pooling to the output size of the result type.")
