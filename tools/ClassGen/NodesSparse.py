"""Graph node kinds of sparse data and embeddings: lengths sums, sparse
lengths sums, embedding bags over plain and quantized rows, lengths
utilities, sparse-to-dense conversions, pairwise dot products, split
embedding bags and the Gaussian fill."""

from ElemRules import (BOOL, F16, F32, FLOATS, I32I, I64I, I8, INDICES, U8I,
                       UI4F, UI4F16, UI8, UI8F, UI8F16, each, same, tied)
from Records import INPUT_LIST

# The members that every sparse-lengths sum carries after its own.
LENGTHS = [("LengthsMode", "LengthsMode"), ("AvgLength", "float")]
FP16_ACC = [("UseFP16Accumulation", "bool")]


def simple(c, name, inputs, doc, members=(), **kw):
    """One result, "Result", of a given type."""
    c.node(name, inputs=inputs, members=members, results=["Result"], doc=doc,
           **kw)


def lengths_sums_and_embeddings(c):
    picked = each("Indices", *INDICES) & each("Lengths", I32I)
    simple(c, "LengthsSum", ["Data", "Lengths"],
           "Sums consecutive rows of Data, as many per sum as Lengths says.",
           elem=same(*FLOATS, but=["Lengths"]) & each("Lengths", I32I))
    simple(c, "SparseLengthsSum", ["Data", "Indices", "Lengths"],
           "Sums the rows of Data that Indices picks, in segments of Lengths.",
           members=LENGTHS, grad=True,
           elem=same(*FLOATS, I8, but=["Indices", "Lengths"]) & picked)
    simple(c, "SparseLengthsWeightedSum",
           ["Data", "Weights", "Indices", "Lengths"],
           "SparseLengthsSum with each picked row scaled by its weight.",
           members=LENGTHS, grad=True,
           elem=same(*FLOATS, I8, but=["Indices", "Lengths"]) & picked,
           grad_elem=(same(F32, but=["Indices", "Lengths",
                                     "GradOfInputNamedIndices",
                                     "GradOfInputNamedLengths"]) & picked))
    simple(c, "Embedding", ["Weights", "Indices"],
           "The rows of Weights that Indices picks; PadIdx rows stay zero.",
           members=[("PadIdx", "int64"), ("Scale", "bool"),
                    ("Sparse", "bool")],
           elem=same(*FLOATS, but=["Indices"]) & each("Indices", *INDICES))
    bags = tied(["Indices", "Offsets"], *INDICES)
    simple(c, "EmbeddingBag", ["Data", "Weights", "Indices", "Offsets"],
           "Weighted sums of picked rows of Data in bags starting at Offsets.",
           members=[("HasEndOffset", "bool")] + LENGTHS,
           elem=same(*FLOATS, but=["Indices", "Offsets"]) & bags)
    # Fused rows with float16 scales give float16 sums.
    half_rows = each("Data", UI8F16, UI4F16) & each("Result", F16)
    simple(c, "EmbeddingBagByteRowwiseOffsets",
           ["Data", "Weights", "Indices", "Offsets"],
           "EmbeddingBag over fused row-wise quantized byte rows.",
           members=FP16_ACC + [("HasEndOffset", "bool")] + LENGTHS,
           elem=bags & (half_rows & each("Weights", F16) |
                        each("Data", UI8F) &
                        tied(["Weights", "Result"], F16, F32)))
    simple(c, "RowwiseQuantizedSparseLengthsWeightedSum",
           ["Data", "Scales", "Offsets", "Weights", "Indices", "Lengths"],
           "SparseLengthsWeightedSum over a row-wise quantized Data.",
           members=FP16_ACC + LENGTHS,
           elem=(same(*FLOATS, but=["Data", "Indices", "Lengths"]) &
                 each("Data", UI8) & picked))
    simple(c, "FusedRowwiseQuantizedSparseLengthsWeightedSum",
           ["Data", "Weights", "Indices", "Lengths"],
           "SparseLengthsWeightedSum over fused row-wise quantized rows.",
           members=FP16_ACC + LENGTHS,
           elem=picked & (half_rows & each("Weights", F32, F16) |
                          each("Data", UI8F, UI4F) &
                          tied(["Weights", "Result"], F16, F32)))
    simple(c, "FusedRowwiseQuantizedSparseLengthsSum",
           ["Data", "Indices", "Lengths"],
           "SparseLengthsSum over fused row-wise quantized rows.",
           members=FP16_ACC + LENGTHS)

    # Lengths utilities and sparse to dense.
    simple(c, "LengthsToRanges", ["Lengths"],
           "One (offset, length) pair per entry of Lengths.",
           elem=same(I32I))
    simple(c, "LengthsRangeFill", ["Lengths"],
           "The ranges 0 to L - 1 for every length L, one after another.",
           elem=same(I32I))
    simple(c, "BatchSparseToDense", ["Lengths", "Indices", "Values"],
           "Dense rows of DefaultValue with Values at the Indices positions.",
           members=[("DefaultValue", "float"), ("DenseLastDim", "unsigned")],
           elem=(same(*FLOATS, but=["Lengths", "Indices"]) &
                 each(["Lengths", "Indices"], *INDICES)))
    simple(c, "FillExamplesWithIndicator", ["Data", "Indicator"],
           "The rows of Data where Indicator is non-zero, zero elsewhere.",
           elem=(tied(["Data", "Result"]) &
                 each("Indicator", *INDICES, BOOL)))
    simple(c, "SparseToDenseMask",
           ["Indices", "Values", "DefaultValue", "Lengths"],
           "One slot per Mask entry and run of Lengths, filled from Values.",
           members=[("Mask", "unsigned list")],
           elem=(each("Indices", I64I) & each("Lengths", I32I) &
                 tied(["Values", "DefaultValue", "Result"])))


def pairwise_products_and_split_bags(c):
    simple(c, "BatchedPairwiseDotProduct", [],
           "The dot product of every pair of Inputs, per batch entry.",
           members=[("Inputs", INPUT_LIST)], elem=same(F32))
    c.node("BatchedPairwiseDotProductGrad", inputs=["OutputGrad"],
           members=[("OriginalInputs", INPUT_LIST)],
           added_results="GradOfInputNamedOriginalInputs", elem=same(F32),
           doc="The gradients of the inputs of a BatchedPairwiseDotProduct, "
               "one result per OriginalInputs entry, added by its creator.")
    unary_offsets = ["TableOffsets", "Offsets", "Indices"]
    simple(c, "BatchedUnaryEmbeddingsBags",
           ["Weights", "TableOffsets", "Offsets", "Indices"],
           "Sums of scalar embeddings per table, bag and weight row.",
           elem=(same(*FLOATS, but=unary_offsets) &
                 tied(unary_offsets, *INDICES)))
    split = ["DevWeights", "UvmWeights", "WeightsPlacements", "WeightsOffsets",
             "WeightsTys", "DimOffsets", "Indices", "Offsets"]
    split_members = [("TotalDims", "int64"),
                     ("PoolingMode", "SplitEmbeddingPoolingMode"),
                     ("OutputDType", "SplitEmbeddingSparseType")]
    split_kinds = (tied(["Indices", "Offsets"], *INDICES) &
                   each(["DevWeights", "UvmWeights", "WeightsTys"], U8I) &
                   each("WeightsPlacements", I32I) &
                   each("WeightsOffsets", *INDICES) &
                   each("DimOffsets", I32I))
    simple(c, "IntNBitSplitEmbeddingBags", split,
           "Pooled embedding-bag lookups over several packed tables.",
           members=split_members, elem=split_kinds)
    simple(c, "IntNBitSplitEmbeddingWeightedBags", split + ["IndiceWeight"],
           "IntNBitSplitEmbeddingBags with every row scaled by its weight.",
           members=split_members,
           elem=split_kinds & each("IndiceWeight", F32, F16))
    simple(c, "GaussianFill", ["Input"],
           "Normally distributed values in the shape of Input.",
           members=[("Mean", "float"), ("Scale", "float"), ("Seed", "float")],
           elem=each("Result", F16))
