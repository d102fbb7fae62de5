"""The catalogue of kinds, in kind-number order.

Numbers follow from the order of the entries: 0 the weight variable, 1-180
the low-level instructions, 181-183 the storage kinds, then the graph node
kinds. A kind declared with grad=True is followed by its gradient kind. A
pending entry reserves the number and the name of a graph node kind whose
class is not described yet.
"""

import BackendNodes
import NodesI
import NodesII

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

    NodesI.define(c)
    NodesII.define(c)
    BackendNodes.define(c)

    c.check(388)
    return c
