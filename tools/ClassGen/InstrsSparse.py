"""Instruction kinds of sparse data and embeddings: lengths sums, sparse
lengths sums and their gradients, embedding bags, lengths utilities,
sparse-to-dense conversions, pairwise dot products, split embedding bags
and the Gaussian fill."""

from Records import IN, OUT
from NodesSparse import FP16_ACC, LENGTHS

DEST = ("Dest", OUT)
SPLIT = [("DevWeights", IN), ("UvmWeights", IN), ("WeightsPlacements", IN),
         ("WeightsOffsets", IN), ("WeightsTys", IN), ("DimOffsets", IN),
         ("Indices", IN), ("Offsets", IN)]
SPLIT_MEMBERS = [("TotalDims", "int64"),
                 ("PoolingMode", "SplitEmbeddingPoolingMode"),
                 ("OutputDType", "SplitEmbeddingSparseType")]
PAIRWISE = [("NumInputs", "unsigned"), ("VectorSize", "unsigned")]


def ins(*names):
    return [(n, IN) for n in names]


def lengths_sums_and_embeddings(c):
    c.instr("LengthsSum", operands=[DEST] + ins("Data", "Lengths"),
            node="LengthsSum", family="Sparse")
    c.instr("SparseLengthsSum",
            operands=[DEST] + ins("Data", "Indices", "Lengths"),
            members=LENGTHS, node="SparseLengthsSum", family="Sparse")
    c.instr("SparseLengthsSumGrad",
            operands=ins("Data", "Indices", "Lengths", "DestGrad") +
            [("DataGrad", OUT)],
            members=LENGTHS, grad_of="SparseLengthsSum", family="Sparse")
    c.instr("SparseLengthsWeightedSum",
            operands=[DEST] + ins("Data", "Weights", "Indices", "Lengths"),
            members=LENGTHS, node="SparseLengthsWeightedSum",
            family="Sparse")
    c.instr("SparseLengthsWeightedSumGrad",
            operands=ins("Data", "Weights", "Indices", "Lengths",
                         "DestGrad") +
            [("DataGrad", OUT), ("WeightsGrad", OUT)],
            members=LENGTHS, grad_of="SparseLengthsWeightedSum",
            family="Sparse")
    c.instr("Embedding", operands=[DEST] + ins("Weights", "Indices"),
            members=[("PadIdx", "int64"), ("Scale", "bool"),
                     ("Sparse", "bool")],
            node="Embedding", family="Sparse")
    c.instr("EmbeddingBag",
            operands=[DEST] + ins("Data", "Weights", "Indices", "Offsets"),
            members=[("HasEndOffset", "bool")] + LENGTHS, node="EmbeddingBag",
            family="Sparse")
    c.instr("RowwiseQuantizedSparseLengthsWeightedSum",
            operands=[DEST] + ins("Data", "Scales", "Offsets", "Weights",
                                  "Indices", "Lengths"),
            members=FP16_ACC + LENGTHS,
            node="RowwiseQuantizedSparseLengthsWeightedSum", family="Sparse")
    c.instr("FusedRowwiseQuantizedSparseLengthsWeightedSum",
            operands=[DEST] + ins("Data", "Weights", "Indices", "Lengths"),
            members=FP16_ACC + LENGTHS,
            node="FusedRowwiseQuantizedSparseLengthsWeightedSum",
            family="Sparse")
    c.instr("FusedRowwiseQuantizedSparseLengthsSum",
            operands=[DEST] + ins("Data", "Indices", "Lengths"),
            members=FP16_ACC + LENGTHS,
            node="FusedRowwiseQuantizedSparseLengthsSum", family="Sparse")
    c.instr("EmbeddingBagByteRowwiseOffsets",
            operands=[DEST] + ins("Data", "Weights", "Indices", "Offsets"),
            members=FP16_ACC + [("HasEndOffset", "bool")] + LENGTHS,
            node="EmbeddingBagByteRowwiseOffsets", family="Sparse")
    for name in ["LengthsToRanges", "LengthsRangeFill"]:
        c.instr(name, operands=[DEST] + ins("Lengths"), node=name,
                family="DetectionAudio")
    c.instr("BatchSparseToDense",
            operands=[DEST] + ins("Lengths", "Indices", "Values"),
            members=[("DefaultValue", "float"), ("DenseLastDim", "unsigned")],
            node="BatchSparseToDense", family="DetectionAudio")
    c.instr("FillExamplesWithIndicator",
            operands=[DEST] + ins("Data", "Indicator"),
            node="FillExamplesWithIndicator", family="DetectionAudio")
    c.instr("SparseToDenseMask",
            operands=[DEST] + ins("Indices", "Values", "DefaultValue",
                                  "Lengths"),
            members=[("Mask", "unsigned list")], node="SparseToDenseMask",
            family="DetectionAudio")


def pairwise_products_and_split_bags(c):
    # The creator appends one in operand per input.
    c.instr("BatchedPairwiseDotProduct", operands=[DEST], members=PAIRWISE,
            variadic="in", family="Matrix")
    # The creator appends one out operand per input gradient, then one in
    # operand per input.
    c.instr("BatchedPairwiseDotProductGrad", operands=[("DestGrad", IN)],
            members=PAIRWISE, variadic="out+in",
            grad_of="BatchedPairwiseDotProduct", family="Matrix")
    c.instr("BatchedUnaryEmbeddingsBags",
            operands=[DEST] + ins("Weights", "TableOffsets", "Offsets",
                                  "Indices"),
            node="BatchedUnaryEmbeddingsBags", family="Sparse")
    c.instr("IntNBitSplitEmbeddingBags", operands=[DEST] + SPLIT,
            members=SPLIT_MEMBERS, node="IntNBitSplitEmbeddingBags",
            family="Sparse")
    c.instr("IntNBitSplitEmbeddingWeightedBags",
            operands=[DEST] + SPLIT + [("IndiceWeight", IN)],
            members=SPLIT_MEMBERS, node="IntNBitSplitEmbeddingWeightedBags",
            family="Sparse")
    c.instr("GaussianFill", operands=[DEST, ("Input", IN)],
            members=[("Mean", "float"), ("Scale", "float"), ("Seed", "float")],
            node="GaussianFill", family="DetectionAudio")
