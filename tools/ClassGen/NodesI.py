"""Graph node kinds 184-282: storage and padding, convolution, pooling,
fully-connected, normalization, softmax, losses, element-wise arithmetic,
comparison, logic, unary math, matrix multiplication and reductions."""

# Members shared by the families below.
WINDOW = [("Kernels", "unsigned list"), ("Strides", "unsigned list"),
          ("Pads", "unsigned list")]
CONV_2D = WINDOW + [("Group", "unsigned"), ("Dilation", "unsigned list")]
FUSED = [("FusedActivation", "FusedActivation"),
         ("FusedActivationArgs", "float list")]
DYNAMIC_QUANT = [("IsSymmetric", "bool"), ("IsPerBatchElement", "bool")]

HAS_FUSED_ACTIVATION = """/// True when an activation other than NONE is fused into the node.
bool hasFusedActivation() const;"""


def binary(c, name, doc, **flags):
    c.node(name, verify=True, inputs=["LHS", "RHS"], results=["Result"],
           doc=doc, **flags)


def unary(c, name, doc, **flags):
    c.node(name, verify=True, inputs=["Input"], results=["Result"], doc=doc,
           **flags)


def define(c):
    c.node("Save", verify=True, inputs=["Input", "Output"],
           doc="Stores Input into the placeholder Output.",
           side_effects=True, data_parallel=True, overwritten=[1],
           extra="""/// The placeholder that receives the value.
Placeholder *getPlaceholder() const;""")
    c.node("Pad", verify=True, inputs=["Input"],
           members=[("Mode", "unsigned"), ("Pads", "int list"),
                    ("Value", "float")],
           results=["Result"],
           doc="Pads Input; Mode 0 fills with Value, 1 reflects, 2 repeats "
               "the edge.")

    # Convolutions.
    c.node("Convolution", verify=True, inputs=["Input", "Filter", "Bias"],
           members=CONV_2D + [("Layout", "ConvolutionLayout")] + FUSED,
           results=["Result"], grad=True, grad_verify=True,
           extra=HAS_FUSED_ACTIVATION,
           doc="2-D convolution of Input with Filter plus Bias.")
    c.node("ChannelwiseQuantizedConvolution", verify=True,
           inputs=["Input", "Filter", "Bias", "FilterScales", "FilterOffsets",
                   "BiasScales", "BiasOffsets"],
           members=CONV_2D + FUSED, results=["Result"],
           extra=HAS_FUSED_ACTIVATION,
           doc="2-D convolution with per-output-channel quantized Filter "
               "and Bias.")
    c.node("ConvTranspose", verify=True, inputs=["Input", "Filter", "Bias"],
           members=CONV_2D, results=["Result"],
           doc="Transposed 2-D convolution.")
    c.node("Convolution3D", verify=True, inputs=["Input", "Filter", "Bias"],
           members=WINDOW + [("Group", "unsigned")], results=["Result"],
           grad=True, grad_verify=True,
           doc="3-D convolution of Input with Filter plus Bias.")

    # Pooling and arg-max/min. "Layout" holds a ConvolutionLayout number.
    c.node("MaxPool", verify=True, inputs=["Input"],
           members=WINDOW + [("Layout", "unsigned")],
           results=["Result", "Argmax"], grad=True, grad_verify=True,
           doc="Max pooling; Argmax records where each maximum was found.")
    c.node("ArgMax", verify=True, inputs=["Input"],
           members=[("Axis", "unsigned"), ("KeepDims", "bool")],
           results=["Result"],
           doc="Position of the largest element of Input along Axis.")
    c.node("ArgMin", verify=True, inputs=["Input"],
           members=[("Axis", "unsigned"), ("KeepDims", "bool")],
           results=["Result"],
           doc="Position of the smallest element of Input along Axis.")
    c.node("AvgPool", verify=True, inputs=["Input"],
           members=WINDOW + [("Layout", "unsigned"),
                             ("CountIncludePads", "bool")],
           results=["Result"], grad=True, grad_verify=True,
           doc="Average pooling.")
    c.node("AdaptiveAvgPool", verify=True, inputs=["Input"],
           results=["Result"], grad=True, grad_verify=True,
           doc="Average pooling to the output size of the result type.")

    # Dense matrix products. The addend C of Gemm may be absent.
    c.node("Gemm", verify=True, inputs=["A", "B", "C"],
           members=[("Alpha", "float"), ("Beta", "float"),
                    ("TransposeA", "bool"), ("TransposeB", "bool")],
           results=["Result"], optional_inputs=["C"],
           doc="Alpha * A * B + Beta * C, A and B optionally transposed.")
    c.node("FullyConnected", verify=True, inputs=["Input", "Weights", "Bias"],
           results=["Result"], grad=True, grad_verify=True,
           doc="Fully-connected layer: Input * Weights + Bias.")
    c.node("RowwiseQuantizedFullyConnected", verify=True,
           inputs=["Input", "Weights", "Scales", "Offsets", "Bias"],
           results=["Result"],
           doc="Fully-connected layer with row-wise quantized Weights.")
    c.node("DynamicQuantizedFullyConnected", verify=True,
           inputs=["Input", "Weights", "Bias"], members=DYNAMIC_QUANT,
           results=["Result"],
           doc="Fully-connected layer whose Input is quantized at run time.")
    c.node("DynamicRowwiseQuantizedFullyConnected", verify=True,
           inputs=["Input", "Weights", "Bias", "Scales", "Offsets"],
           members=DYNAMIC_QUANT, results=["Result"],
           doc="Dynamically quantized fully-connected layer with row-wise "
               "quantized Weights.")

    # Normalizations and feature transforms.
    c.node("BatchNormalization", verify=True,
           inputs=["Input", "Scale", "Bias", "Mean", "Var"],
           members=[("ChannelIdx", "unsigned"), ("Epsilon", "float"),
                    ("Momentum", "float")],
           results=["Result"], grad=True, grad_verify=True,
           doc="Batch normalization over dimension ChannelIdx.")
    c.node("InstanceNormalization", verify=True, inputs=["Input", "Scale",
           "Bias"],
           members=[("ChannelIdx", "unsigned"), ("Epsilon", "float")],
           results=[("Result", "Input")],
           doc="Instance normalization over dimension ChannelIdx.")
    c.node("MeanVarNormalization", verify=True, inputs=["Input", "Mean",
           "Var"],
           members=[("ChannelIdx", "unsigned"), ("Momentum", "float")],
           results=[("NewMean", "Mean"), ("NewVar", "Var")],
           doc="The running mean and variance update of batch "
               "normalization in training.")
    c.node("LocalResponseNormalization", verify=True, inputs=["Input"],
           members=[("HalfWindowSize", "unsigned"), ("Alpha", "float"),
                    ("Beta", "float"), ("K", "float")],
           results=[("Result", "Input")], grad=True, grad_verify=True,
           doc="Local response normalization across channels.")
    c.node("LayerNormalization", verify=True, inputs=["Input", "Scale",
           "Bias"],
           members=[("Epsilon", "float")], results=["Result"],
           doc="Layer normalization.")
    c.node("BatchBoxCox", verify=True, inputs=["Input", "Lambda1", "Lambda2"],
           members=[("Epsilon", "float")],
           results=[("Result", "Input")],
           doc="Box-Cox transform with per-column Lambda1 and Lambda2.")
    c.node("VectorNorm", verify=True, inputs=["Input"],
           members=[("Axis", "unsigned"), ("P", "unsigned")],
           results=["Result"], doc="The P-norm of Input along Axis.")
    c.node("Bucketize", verify=True, inputs=["Input"],
           members=[("Boundaries", "float list")], results=["Result"],
           doc="The bucket of Boundaries that each element falls into.")

    # Softmax; Selected is carried for the gradient.
    c.node("SoftMax", verify=True, inputs=["Input", "Selected"],
           results=["Result"],
           grad=True, grad_verify=True, doc="Softmax of each row of Input.")
    c.node("LogSoftMax", verify=True, inputs=["Input", "Selected"],
           results=["Result"],
           grad=True, grad_verify=True,
           doc="Log-softmax of each row of Input.")

    # Losses.
    c.node("CrossEntropyLoss", verify=True, inputs=["P", "Labels"],
           results=["CE"],
           grad=True, grad_verify=True,
           doc="Cross-entropy loss of P against Labels.")
    c.node("Regression", verify=True, inputs=["Input", "Expected"],
           results=[("Result", "Input")], grad=True, grad_verify=True,
           doc="Regression of Input against Expected.")
    c.node("SigmoidCrossEntropyWithLogits", verify=True, inputs=["Logits",
           "Targets"],
           results=["Result"],
           doc="Sigmoid cross-entropy of Logits against Targets.")

    # Element-wise binary kinds.
    binary(c, "Add", "Element-wise sum of LHS and RHS.",
           data_parallel=True, arithmetic=True, grad=True, grad_verify=True)
    binary(c, "Mul", "Element-wise product of LHS and RHS.",
           data_parallel=True, arithmetic=True, grad=True, grad_verify=True)
    binary(c, "Sub", "Element-wise difference of LHS and RHS.",
           data_parallel=True, arithmetic=True, grad=True, grad_verify=True)
    binary(c, "Div", "Element-wise quotient of LHS and RHS.",
           data_parallel=True, arithmetic=True, grad=True, grad_verify=True)
    c.node("FloorDiv", verify=True, inputs=["LHS", "RHS"],
           members=[("Truncate", "bool")],
           results=["Result"], data_parallel=True, arithmetic=True,
           doc="Element-wise quotient rounded toward zero (Truncate) or "
               "toward negative infinity.")
    for name, doc, arith in [
            ("Fmod", "Element-wise remainder of LHS / RHS.", True),
            ("Max", "Element-wise maximum.", True),
            ("Min", "Element-wise minimum.", True),
            ("CmpEQ", "Element-wise LHS == RHS.", True),
            ("CmpNEQ", "Element-wise LHS != RHS.", False),
            ("CmpLT", "Element-wise LHS < RHS.", True),
            ("CmpLTE", "Element-wise LHS <= RHS.", True),
            ("Pow", "Element-wise LHS raised to RHS.", True),
            ("And", "Element-wise logical and.", False),
            ("BitwiseAnd", "Element-wise bitwise and.", False),
            ("Or", "Element-wise logical or.", False),
            ("BitwiseOr", "Element-wise bitwise or.", False),
            ("Xor", "Element-wise logical exclusive or.", False),
            ("BitwiseXor", "Element-wise bitwise exclusive or.", False)]:
        binary(c, name, doc, data_parallel=True, arithmetic=arith)

    # Element-wise unary kinds.
    for name, doc in [
            ("Not", "Element-wise logical not."),
            ("BitwiseNot", "Element-wise bitwise not."),
            ("Neg", "Element-wise negation."),
            ("Abs", "Element-wise absolute value."),
            ("Floor", "Element-wise floor."),
            ("Sign", "Element-wise sign."),
            ("Ceil", "Element-wise ceiling."),
            ("Round", "Element-wise rounding."),
            ("Truncate", "Element-wise rounding toward zero."),
            ("Sqrt", "Element-wise square root."),
            ("Rsqrt", "Element-wise reciprocal square root."),
            ("Reciprocal", "Element-wise reciprocal."),
            ("Sin", "Element-wise sine."),
            ("Cos", "Element-wise cosine."),
            ("Log", "Element-wise natural logarithm."),
            ("Acos", "Element-wise arc cosine."),
            ("Asin", "Element-wise arc sine."),
            ("Atan", "Element-wise arc tangent."),
            ("Erf", "Element-wise error function."),
            ("Exp", "Element-wise exponential.")]:
        unary(c, name, doc, data_parallel=True)
    c.node("Logit", verify=True, inputs=["Input"], members=[("Epsilon",
           "float")],
           results=["Result"], data_parallel=True,
           doc="Element-wise logit of Input clamped by Epsilon.")

    # NonZero is not element-wise: its result is a list of positions.
    c.node("NonZero", verify=True, inputs=["Cond"], results=["Result"],
           doc="The positions of the non-zero elements of Cond.")
    c.node("Select", verify=True, inputs=["Cond", "LHS", "RHS"],
           results=["Result"],
           data_parallel=True,
           doc="Element-wise LHS where Cond holds, else RHS.")

    # Batched and matrix products.
    c.node("BatchedAdd", verify=True, inputs=["Batch", "Slice"],
           results=["Result"],
           doc="Adds Slice to every slice of Batch.")
    c.node("BatchedMul", verify=True, inputs=["Batch", "Slice"],
           results=["Result"],
           doc="Multiplies every slice of Batch by Slice.")
    c.node("MatMul", verify=True, inputs=["LHS", "RHS"], results=["Result"],
           doc="Matrix product of LHS and RHS.")
    c.node("BatchMatMul", verify=True, inputs=["LHS", "RHS"],
           results=["Result"],
           doc="Matrix products of two batches of matrices.")

    # Reductions.
    axis, axes = ("Axis", "unsigned"), ("Axes", "unsigned list")
    for name, member, doc in [
            ("BatchedReduceAdd", axis, "Sum of Batch along Axis."),
            ("BatchedReduceSumSquare", axis,
             "Sum of the squares of Batch along Axis."),
            ("BatchedReduceMean", axes, "Mean of Batch over Axes."),
            ("BatchedReduceMin", axes, "Minimum of Batch over Axes."),
            ("BatchedReduceMax", axes, "Maximum of Batch over Axes."),
            ("BatchedReduceProd", axis, "Product of Batch along Axis.")]:
        c.node(name, verify=True, inputs=["Batch"], members=[member],
               results=["Result"],
               doc=doc)
    c.node("ChannelShuffle", verify=True, inputs=["Input"],
           members=[("Group", "unsigned"), ("Kernel", "unsigned")],
           results=["Result"],
           doc="Shuffles dimension Kernel of Input in Group groups.")
    # CumSum is not element-wise: each element depends on its predecessors.
    c.node("CumSum", verify=True, inputs=["Input"],
           members=[("Dim", "int64"), ("Exclusive", "unsigned"),
                    ("Reverse", "unsigned")],
           results=["Result"],
           doc="Cumulative sum of Input along Dim.")
