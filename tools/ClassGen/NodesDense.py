"""Graph node kinds of dense layers, normalization, softmax and losses,
matrix products, reductions and cumulative sums."""

DYNAMIC_QUANT = [("IsSymmetric", "bool"), ("IsPerBatchElement", "bool")]


def layers_normalization_and_losses(c):
    # Dense matrix products. The addend C of Gemm may be absent.
    c.node("Gemm", inputs=["A", "B", "C"],
           members=[("Alpha", "float"), ("Beta", "float"),
                    ("TransposeA", "bool"), ("TransposeB", "bool")],
           results=["Result"], optional_inputs=["C"],
           doc="Alpha * A * B + Beta * C, A and B optionally transposed.")
    c.node("FullyConnected", inputs=["Input", "Weights", "Bias"],
           results=["Result"], grad=True,
           doc="Fully-connected layer: Input * Weights + Bias.")
    c.node("RowwiseQuantizedFullyConnected",
           inputs=["Input", "Weights", "Scales", "Offsets", "Bias"],
           results=["Result"],
           doc="Fully-connected layer with row-wise quantized Weights.")
    c.node("DynamicQuantizedFullyConnected",
           inputs=["Input", "Weights", "Bias"], members=DYNAMIC_QUANT,
           results=["Result"],
           doc="Fully-connected layer whose Input is quantized at run time.")
    c.node("DynamicRowwiseQuantizedFullyConnected",
           inputs=["Input", "Weights", "Bias", "Scales", "Offsets"],
           members=DYNAMIC_QUANT, results=["Result"],
           doc="Dynamically quantized fully-connected layer with row-wise "
               "quantized Weights.")

    # Normalizations and feature transforms.
    c.node("BatchNormalization",
           inputs=["Input", "Scale", "Bias", "Mean", "Var"],
           members=[("ChannelIdx", "unsigned"), ("Epsilon", "float"),
                    ("Momentum", "float")],
           results=["Result"], grad=True,
           doc="Batch normalization over dimension ChannelIdx.")
    c.node("InstanceNormalization", inputs=["Input", "Scale", "Bias"],
           members=[("ChannelIdx", "unsigned"), ("Epsilon", "float")],
           results=[("Result", "Input")],
           doc="Instance normalization over dimension ChannelIdx.")
    c.node("MeanVarNormalization", inputs=["Input", "Mean", "Var"],
           members=[("ChannelIdx", "unsigned"), ("Momentum", "float")],
           results=[("NewMean", "Mean"), ("NewVar", "Var")],
           doc="The running mean and variance update of batch "
               "normalization in training.")
    c.node("LocalResponseNormalization", inputs=["Input"],
           members=[("HalfWindowSize", "unsigned"), ("Alpha", "float"),
                    ("Beta", "float"), ("K", "float")],
           results=[("Result", "Input")], grad=True,
           doc="Local response normalization across channels.")
    c.node("LayerNormalization", inputs=["Input", "Scale", "Bias"],
           members=[("Epsilon", "float")], results=["Result"],
           doc="Layer normalization.")
    c.node("BatchBoxCox", inputs=["Input", "Lambda1", "Lambda2"],
           members=[("Epsilon", "float")], results=[("Result", "Input")],
           doc="Box-Cox transform with per-column Lambda1 and Lambda2.")
    c.node("VectorNorm", inputs=["Input"],
           members=[("Axis", "unsigned"), ("P", "unsigned")],
           results=["Result"], doc="The P-norm of Input along Axis.")
    c.node("Bucketize", inputs=["Input"],
           members=[("Boundaries", "float list")], results=["Result"],
           doc="The bucket of Boundaries that each element falls into.")

    # Softmax; Selected is carried for the gradient.
    c.node("SoftMax", inputs=["Input", "Selected"], results=["Result"],
           grad=True, doc="Softmax of each row of Input.")
    c.node("LogSoftMax", inputs=["Input", "Selected"], results=["Result"],
           grad=True, doc="Log-softmax of each row of Input.")

    # Losses.
    c.node("CrossEntropyLoss", inputs=["P", "Labels"], results=["CE"],
           grad=True, doc="Cross-entropy loss of P against Labels.")
    c.node("Regression", inputs=["Input", "Expected"],
           results=[("Result", "Input")], grad=True,
           doc="Regression of Input against Expected.")
    c.node("SigmoidCrossEntropyWithLogits", inputs=["Logits", "Targets"],
           results=["Result"],
           doc="Sigmoid cross-entropy of Logits against Targets.")


def matrix_products_and_reductions(c):
    c.node("BatchedAdd", inputs=["Batch", "Slice"], results=["Result"],
           doc="Adds Slice to every slice of Batch.")
    c.node("BatchedMul", inputs=["Batch", "Slice"], results=["Result"],
           doc="Multiplies every slice of Batch by Slice.")
    c.node("MatMul", inputs=["LHS", "RHS"], results=["Result"],
           doc="Matrix product of LHS and RHS.")
    c.node("BatchMatMul", inputs=["LHS", "RHS"], results=["Result"],
           doc="Matrix products of two batches of matrices.")

    axis, axes = ("Axis", "unsigned"), ("Axes", "unsigned list")
    for name, member, doc in [
            ("BatchedReduceAdd", axis, "Sum of Batch along Axis."),
            ("BatchedReduceSumSquare", axis,
             "Sum of the squares of Batch along Axis."),
            ("BatchedReduceMean", axes, "Mean of Batch over Axes."),
            ("BatchedReduceMin", axes, "Minimum of Batch over Axes."),
            ("BatchedReduceMax", axes, "Maximum of Batch over Axes."),
            ("BatchedReduceProd", axis, "Product of Batch along Axis.")]:
        c.node(name, inputs=["Batch"], members=[member], results=["Result"],
               doc=doc)


def cumulative_sum(c):
    # CumSum is not element-wise: each element depends on its predecessors.
    c.node("CumSum", inputs=["Input"],
           members=[("Dim", "int64"), ("Exclusive", "unsigned"),
                    ("Reverse", "unsigned")],
           results=["Result"], doc="Cumulative sum of Input along Dim.")
