"""The catalogue of kinds, in kind-number order.

Numbers follow from the order of the entries: the weight variable, the
low-level instructions, the storage kinds, then the graph node kinds; each
family's first and last kinds are generated as markers. A kind declared
with grad=True is followed by its gradient kind. The family files describe
the kinds; this file calls their sections in number order.
"""

import BackendNodes
import Enums  # noqa: F401 (registers the member enumerations)
import NodesConvPool
import NodesDense
import NodesDetection
import NodesElementwise
import NodesQuantization
import NodesSparse
import NodesTensor
import NodesTraining

# Class-name stems of the low-level instructions ("ElementAdd" is the class
# ElementAddInst, printed "elementadd").
INSTRUCTIONS = [
    "AllocActivation", "TensorView", "DeallocActivation", "Copy", "Convolution",
    "ConvolutionGrad", "ChannelwiseQuantizedConvolution", "ConvTranspose", "Convolution3D", "Convolution3DGrad",
    "BatchNormalization", "MaxPoolWithArgmax", "MaxPoolWithArgmaxGrad", "MaxPool", "AvgPool",
    "AvgPoolGrad", "ArgMax", "ArgMin", "AdaptiveAvgPool", "AdaptiveAvgPoolGrad",
    "FullyConnected", "RowwiseQuantizedFullyConnected", "DynamicQuantizedFullyConnected", "DynamicRowwiseQuantizedFullyConnected", "LocalResponseNormalization",
    "LocalResponseNormalizationGrad", "Bucketize", "LayerNormalization", "SoftMax", "SoftMaxGrad",
    "LogSoftMax", "CrossEntropyLoss", "CrossEntropyLossGrad", "MatMul", "BatchMatMul",
    "BatchedReduceAdd", "BatchedReduceMin", "BatchedReduceMax", "BatchedReduceProd", "CumSum",
    "LengthsSum", "SparseLengthsSum", "SparseLengthsSumGrad", "SparseLengthsWeightedSum", "SparseLengthsWeightedSumGrad",
    "Embedding", "EmbeddingBag", "RowwiseQuantizedSparseLengthsWeightedSum", "FusedRowwiseQuantizedSparseLengthsWeightedSum", "FusedRowwiseQuantizedSparseLengthsSum",
    "EmbeddingBagByteRowwiseOffsets", "LengthsToRanges", "LengthsRangeFill", "BatchSparseToDense", "FillExamplesWithIndicator",
    "SparseToDenseMask", "BatchedAdd", "ElementAdd", "ElementSub", "ElementMul",
    "ElementDiv", "ElementFmod", "ElementMax", "ElementMin", "ElementCmpEQ",
    "ElementCmpNEQ", "ElementCmpLT", "ElementCmpLTE", "ElementIsNaN", "ElementPow",
    "ElementAnd", "ElementBitwiseAnd", "ElementOr", "ElementBitwiseOr", "ElementXor",
    "ElementBitwiseXor", "ElementNot", "ElementBitwiseNot", "ElementNeg", "ElementAbs",
    "ElementFloor", "ElementSign", "ElementCeil", "ElementTruncate", "ElementRound",
    "ElementSqrt", "ElementRsqrt", "ElementReciprocal", "ElementSin", "ElementCos",
    "ElementLog", "ElementExp", "ElementAcos", "ElementAsin", "ElementAtan",
    "ElementErf", "NonZero", "ElementSelect", "Modulo", "BatchedPairwiseDotProduct",
    "BatchedPairwiseDotProductGrad", "BatchedUnaryEmbeddingsBags", "IntNBitSplitEmbeddingBags", "IntNBitSplitEmbeddingWeightedBags", "GaussianFill",
    "Relu", "ReluGrad", "Clip", "Sigmoid", "Tanh",
    "LeakyRelu", "HardSwish", "SoftPlus", "Transpose", "Concat",
    "Splat", "Touch", "InsertTensor", "ExtractTensor", "Gather",
    "GatherND", "GatherElements", "GatherRanges", "ScatterData", "BatchOneHot",
    "SpaceToDepth", "ResizeNearest", "ResizeBilinear", "SparseLabelSplit", "Flip",
    "DebugPrint", "TraceEvent", "Instrument", "QuantizationProfile", "IntLookupTable",
    "Quantize", "Dequantize", "RescaleQuantized", "TopK", "ConvertTo",
    "ExternalFunctionCall", "AudioSpectrogram", "MFCC", "NonMaxSuppression", "TFLiteDetectionPostProcess",
    "ROIAlign", "BBoxTransform", "CollectRpnProposals", "LookupTable", "FusionGroup",
    "CPUMaxSplat", "CPUConvDKKC8", "MemTransferInit", "MemTransferSync", "ARMCMConvolution",
    "ARMCMCWQConvolution", "ARMCMFullyConnected", "ARMCMMaxPool", "ARMCMAdd", "ARMCMSub",
    "CMSISRelu", "CMSISClip", "CMSISRescale", "HIFIConvolution", "HIFICWQConvolution",
    "HIFIFullyConnected", "HIFIMaxPool", "HIFIAvgPool", "HIFISigmoid", "HIFITanh",
    "HIFIRelu", "HIFIClip", "HIFISoftMax", "HIFIAdd", "HIFIMul",
    "HIFISub", "HIFIDiv", "HIFIInt8toUInt8", "HIFIUInt8toInt8", "HIFIResizeNearest",
]


def build(c):
    c.value("weightvar", "WeightVarKind", "WeightVar")
    for stem in INSTRUCTIONS:
        c.inst(stem)
    for name in ["Storage", "Constant", "Placeholder"]:
        c.storage(name)

    # The graph node kinds, family by family where the numbers allow.
    NodesTensor.save_and_pad(c)
    NodesConvPool.define(c)
    NodesDense.layers_normalization_and_losses(c)
    NodesElementwise.arithmetic_logic_and_math(c)
    NodesDense.matrix_products_and_reductions(c)
    NodesTensor.channel_shuffle(c)
    NodesDense.cumulative_sum(c)
    NodesSparse.lengths_sums_and_embeddings(c)
    NodesElementwise.nan_and_modulo(c)
    NodesSparse.pairwise_products_and_split_bags(c)
    NodesElementwise.activations(c)
    NodesTensor.shapes_and_data_movement(c)
    NodesTraining.sgd_and_trace_events(c)
    NodesQuantization.profiling_and_quantization(c)
    NodesDetection.top_k(c)
    NodesTraining.lstm_unit(c)
    NodesQuantization.conversion(c)
    NodesTraining.external_call(c)
    NodesDetection.audio_and_detection(c)
    NodesQuantization.lookup_table(c)
    BackendNodes.define(c)

    c.check(388)
    return c
