"""Graph node kinds of sparse data and embeddings: lengths sums, sparse
lengths sums, embedding bags over plain and quantized rows, lengths
utilities, sparse-to-dense conversions, pairwise dot products, split
embedding bags and the Gaussian fill."""

from Records import INPUT_LIST

# The members that every sparse-lengths sum carries after its own.
LENGTHS = [("LengthsMode", "LengthsMode"), ("AvgLength", "float")]
FP16_ACC = [("UseFP16Accumulation", "bool")]


def simple(c, name, inputs, doc, members=(), **kw):
    """One result, "Result", of a given type."""
    c.node(name, inputs=inputs, members=members, results=["Result"], doc=doc,
           **kw)


def lengths_sums_and_embeddings(c):
    simple(c, "LengthsSum", ["Data", "Lengths"],
           "Sums consecutive rows of Data, as many per sum as Lengths says.")
    simple(c, "SparseLengthsSum", ["Data", "Indices", "Lengths"],
           "Sums the rows of Data that Indices picks, in segments of Lengths.",
           members=LENGTHS, grad=True)
    simple(c, "SparseLengthsWeightedSum",
           ["Data", "Weights", "Indices", "Lengths"],
           "SparseLengthsSum with each picked row scaled by its weight.",
           members=LENGTHS, grad=True)
    simple(c, "Embedding", ["Weights", "Indices"],
           "The rows of Weights that Indices picks; PadIdx rows stay zero.",
           members=[("PadIdx", "int64"), ("Scale", "bool"),
                    ("Sparse", "bool")])
    simple(c, "EmbeddingBag", ["Data", "Weights", "Indices", "Offsets"],
           "Weighted sums of picked rows of Data in bags starting at Offsets.",
           members=[("HasEndOffset", "bool")] + LENGTHS)
    simple(c, "EmbeddingBagByteRowwiseOffsets",
           ["Data", "Weights", "Indices", "Offsets"],
           "EmbeddingBag over fused row-wise quantized byte rows.",
           members=FP16_ACC + [("HasEndOffset", "bool")] + LENGTHS)
    simple(c, "RowwiseQuantizedSparseLengthsWeightedSum",
           ["Data", "Scales", "Offsets", "Weights", "Indices", "Lengths"],
           "SparseLengthsWeightedSum over a row-wise quantized Data.",
           members=FP16_ACC + LENGTHS)
    simple(c, "FusedRowwiseQuantizedSparseLengthsWeightedSum",
           ["Data", "Weights", "Indices", "Lengths"],
           "SparseLengthsWeightedSum over fused row-wise quantized rows.",
           members=FP16_ACC + LENGTHS)
    simple(c, "FusedRowwiseQuantizedSparseLengthsSum",
           ["Data", "Indices", "Lengths"],
           "SparseLengthsSum over fused row-wise quantized rows.",
           members=FP16_ACC + LENGTHS)

    # Lengths utilities and sparse to dense.
    simple(c, "LengthsToRanges", ["Lengths"],
           "One (offset, length) pair per entry of Lengths.")
    simple(c, "LengthsRangeFill", ["Lengths"],
           "The ranges 0 to L - 1 for every length L, one after another.")
    simple(c, "BatchSparseToDense", ["Lengths", "Indices", "Values"],
           "Dense rows of DefaultValue with Values at the Indices positions.",
           members=[("DefaultValue", "float"), ("DenseLastDim", "unsigned")])
    simple(c, "FillExamplesWithIndicator", ["Data", "Indicator"],
           "The rows of Data where Indicator is non-zero, zero elsewhere.")
    simple(c, "SparseToDenseMask",
           ["Indices", "Values", "DefaultValue", "Lengths"],
           "One slot per Mask entry and run of Lengths, filled from Values.",
           members=[("Mask", "unsigned list")])


def pairwise_products_and_split_bags(c):
    simple(c, "BatchedPairwiseDotProduct", [],
           "The dot product of every pair of Inputs, per batch entry.",
           members=[("Inputs", INPUT_LIST)])
    c.node("BatchedPairwiseDotProductGrad", inputs=["OutputGrad"],
           members=[("OriginalInputs", INPUT_LIST)],
           added_results="GradOfInputNamedOriginalInputs",
           doc="The gradients of the inputs of a BatchedPairwiseDotProduct, "
               "one result per OriginalInputs entry, added by its creator.")
    simple(c, "BatchedUnaryEmbeddingsBags",
           ["Weights", "TableOffsets", "Offsets", "Indices"],
           "Sums of scalar embeddings per table, bag and weight row.")
    split = ["DevWeights", "UvmWeights", "WeightsPlacements", "WeightsOffsets",
             "WeightsTys", "DimOffsets", "Indices", "Offsets"]
    split_members = [("TotalDims", "int64"),
                     ("PoolingMode", "SplitEmbeddingPoolingMode"),
                     ("OutputDType", "SplitEmbeddingSparseType")]
    simple(c, "IntNBitSplitEmbeddingBags", split,
           "Pooled embedding-bag lookups over several packed tables.",
           members=split_members)
    simple(c, "IntNBitSplitEmbeddingWeightedBags", split + ["IndiceWeight"],
           "IntNBitSplitEmbeddingBags with every row scaled by its weight.",
           members=split_members)
    simple(c, "GaussianFill", ["Input"],
           "Normally distributed values in the shape of Input.",
           members=[("Mean", "float"), ("Scale", "float"), ("Seed", "float")])
