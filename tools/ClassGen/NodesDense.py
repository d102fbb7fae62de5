"""Graph node kinds of dense layers, normalization, softmax and losses,
matrix products, reductions and cumulative sums."""

from ElemRules import (F16, F32, FLOATS, I16, I32, I32I, I64I, I8, INDICES,
                       each, same, tied)
from NodesConvPool import biased

DYNAMIC_QUANT = [("IsSymmetric", "bool"), ("IsPerBatchElement", "bool")]
DYNAMIC_FC = each("Input", F32, F16) & each("Weights", I8) & each("Bias", F32)


def layers_normalization_and_losses(c):
    # Dense matrix products. The addend C of Gemm may be absent.
    c.node("Gemm", inputs=["A", "B", "C"],
           members=[("Alpha", "float"), ("Beta", "float"),
                    ("TransposeA", "bool"), ("TransposeB", "bool")],
           results=["Result"], optional_inputs=["C"],
           doc="Alpha * A * B + Beta * C, A and B optionally transposed.")
    c.node("FullyConnected", inputs=["Input", "Weights", "Bias"],
           results=["Result"], grad=True,
           elem=biased("Bias", float_bias=True),
           doc="Fully-connected layer: Input * Weights + Bias.")
    c.node("RowwiseQuantizedFullyConnected",
           inputs=["Input", "Weights", "Scales", "Offsets", "Bias"],
           results=["Result"],
           elem=(each(["Input", "Weights", "Result"], I8) &
                 each("Scales", F32) & each("Offsets", I32I) &
                 each("Bias", I8, I32)),
           doc="Fully-connected layer with row-wise quantized Weights.")
    c.node("DynamicQuantizedFullyConnected",
           inputs=["Input", "Weights", "Bias"], members=DYNAMIC_QUANT,
           results=["Result"], elem=DYNAMIC_FC,
           doc="Fully-connected layer whose Input is quantized at run time.")
    c.node("DynamicRowwiseQuantizedFullyConnected",
           inputs=["Input", "Weights", "Bias", "Scales", "Offsets"],
           members=DYNAMIC_QUANT, results=["Result"],
           elem=DYNAMIC_FC & each("Scales", F32) & each("Offsets", I32I),
           doc="Dynamically quantized fully-connected layer with row-wise "
               "quantized Weights.")

    # Normalizations and feature transforms.
    c.node("BatchNormalization",
           inputs=["Input", "Scale", "Bias", "Mean", "Var"],
           members=[("ChannelIdx", "unsigned"), ("Epsilon", "float"),
                    ("Momentum", "float")],
           results=["Result"], grad=True,
           elem=(tied(["Input", "Result"], F32, F16, I8) &
                 tied(["Scale", "Bias", "Mean", "Var"], F32, F16)),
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
           results=[("Result", "Input")], grad=True, elem=same(*FLOATS),
           grad_elem=same(F32),
           doc="Local response normalization across channels.")
    c.node("LayerNormalization", inputs=["Input", "Scale", "Bias"],
           members=[("Epsilon", "float")], results=["Result"],
           elem=same(*FLOATS), doc="Layer normalization.")
    c.node("BatchBoxCox", inputs=["Input", "Lambda1", "Lambda2"],
           members=[("Epsilon", "float")], results=[("Result", "Input")],
           doc="Box-Cox transform with per-column Lambda1 and Lambda2.")
    c.node("VectorNorm", inputs=["Input"],
           members=[("Axis", "unsigned"), ("P", "unsigned")],
           results=["Result"], doc="The P-norm of Input along Axis.")
    c.node("Bucketize", inputs=["Input"],
           members=[("Boundaries", "float list")], results=["Result"],
           elem=each("Input", F32) & each("Result", I32I),
           doc="The bucket of Boundaries that each element falls into.")

    # Softmax; Selected is carried for the gradient.
    selected = each("Selected", *INDICES)
    c.node("SoftMax", inputs=["Input", "Selected"], results=["Result"],
           grad=True, elem=same(*FLOATS, I8, but=["Selected"]) & selected,
           grad_elem=(same(F32, but=["Selected", "GradOfInputNamedSelected"]) &
                      selected),
           doc="Softmax of each row of Input.")
    c.node("LogSoftMax", inputs=["Input", "Selected"], results=["Result"],
           grad=True, elem=same(*FLOATS, but=["Selected"]) & selected,
           doc="Log-softmax of each row of Input.")

    # Losses.
    c.node("CrossEntropyLoss", inputs=["P", "Labels"], results=["CE"],
           grad=True,
           # 32-bit labels are the CPU backend's, of float only.
           elem=((same(*FLOATS, but=["Labels"]) & each("Labels", I64I)) |
                 (same(F32, but=["Labels"]) & each("Labels", I32I))),
           grad_elem=(same(F32, but=["Labels", "GradOfInputNamedLabels"]) &
                      each(["Labels", "GradOfInputNamedLabels"], I64I)),
           doc="Cross-entropy loss of P against Labels.")
    c.node("Regression", inputs=["Input", "Expected"],
           results=[("Result", "Input")], grad=True,
           doc="Regression of Input against Expected.")
    c.node("SigmoidCrossEntropyWithLogits", inputs=["Logits", "Targets"],
           results=["Result"],
           doc="Sigmoid cross-entropy of Logits against Targets.")


def matrix_products_and_reductions(c):
    c.node("BatchedAdd", inputs=["Batch", "Slice"], results=["Result"],
           elem=biased("Slice"), doc="Adds Slice to every slice of Batch.")
    c.node("BatchedMul", inputs=["Batch", "Slice"], results=["Result"],
           doc="Multiplies every slice of Batch by Slice.")
    c.node("MatMul", inputs=["LHS", "RHS"], results=["Result"],
           elem=same(*FLOATS, I8, I16), doc="Matrix product of LHS and RHS.")
    c.node("BatchMatMul", inputs=["LHS", "RHS"], results=["Result"],
           elem=same(*FLOATS),
           doc="Matrix products of two batches of matrices.")

    axis, axes = ("Axis", "unsigned"), ("Axes", "unsigned list")
    for name, member, kinds, doc in [
            ("BatchedReduceAdd", axis, FLOATS + (I8, I32I),
             "Sum of Batch along Axis."),
            ("BatchedReduceSumSquare", axis, None,
             "Sum of the squares of Batch along Axis."),
            ("BatchedReduceMean", axes, None, "Mean of Batch over Axes."),
            ("BatchedReduceMin", axes, FLOATS + (I8,) + INDICES,
             "Minimum of Batch over Axes."),
            ("BatchedReduceMax", axes, FLOATS + (I8,) + INDICES,
             "Maximum of Batch over Axes."),
            ("BatchedReduceProd", axis, FLOATS + INDICES,
             "Product of Batch along Axis.")]:
        c.node(name, inputs=["Batch"], members=[member], results=["Result"],
               elem=same(*kinds) if kinds else None, doc=doc)


def cumulative_sum(c):
    # CumSum is not element-wise: each element depends on its predecessors.
    c.node("CumSum", inputs=["Input"],
           members=[("Dim", "int64"), ("Exclusive", "unsigned"),
                    ("Reverse", "unsigned")],
           results=["Result"], elem=same(*FLOATS, *INDICES),
           doc="Cumulative sum of Input along Dim.")
