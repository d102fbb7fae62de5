/*
 * Checks the instruction kinds of the low-level IR against expectations written down here, so that
 * a renumbered, renamed or reshaped kind fails a test. Kinds are numbered from 1 and the table
 * holds kind k at index k - 1, so row order is part of what is checked. The first test builds one
 * sample per kind, compares its operands and printed text with the row, then clones it. The second
 * compares further answers with number ranges kept in helper functions, which do not read the
 * table. Adding or moving a kind therefore means changing rows, ranges and counts together.
 */
#include "tarq/IR/IR.h"
#include "tarq/IR/IRBuilder.h"
#include "tarq/IR/Instrs.h"

#include "llvm/ADT/StringExtras.h"

#include "gtest/gtest.h"

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tarq {
#include "tarq/AutoGen/InstrSamples.inc"
} // namespace tarq

using namespace tarq;

namespace {

/// Every instruction kind in number order: its printed name, its class, its
/// operands with their directions and its members, as the catalogue of the
/// low-level IR lists them.
struct KindRow {
  // Must equal what getKindName returns for the row's number, and is also the word printed after
  // the equals sign, as in "%i = copy ".
  const char *name;
  const char *cls;
  // Blank-separated name:direction words in operand order, such as "Dest:out Src:in". The position
  // of a word is the operand index, and the number of words must equal the fixed operand count of
  // the kind. A row with no words means no fixed operands.
  const char *operands;
  // Blank-separated member names in the order they must be printed. Values are left out, because
  // the test looks just for each name followed by a colon.
  const char *members;
};

// Position carries meaning: allocactivation is kind 1 at index 0, fusiongroup is kind 150 at index
// 149 and hifiresizenearest is kind 182 at index 181. A row inserted in the middle shifts all rows
// after it, and then the number ranges in declaredOperands, inplacePairs and the second test have
// to shift as well.
const KindRow kindRows[] = {
    {"allocactivation", "AllocActivationInst", "", "Ty"},
    {"tensorview", "TensorViewInst", "Src:in", "Ty Offsets"},
    {"deallocactivation", "DeallocActivationInst", "Src:out", ""},
    {"copy", "CopyInst", "Dest:out Src:in", ""},
    {"convolution", "ConvolutionInst", "Dest:out Src:in Filter:in Bias:in", "Kernels Strides Pads Group Dilation Layout FusedActivation FusedActivationArgs"},
    {"convolutiongrad", "ConvolutionGradInst", "Src:in Filter:in DestGrad:in SrcGrad:out FilterGrad:out BiasGrad:out", "Kernels Strides Pads Group Dilation Layout FusedActivation FusedActivationArgs"},
    {"channelwisequantizedconvolution", "ChannelwiseQuantizedConvolutionInst", "Dest:out Src:in Filter:in Bias:in FilterScales:in FilterOffsets:in BiasScales:in BiasOffsets:in", "Kernels Strides Pads Group Dilation FusedActivation FusedActivationArgs"},
    {"convtranspose", "ConvTransposeInst", "Dest:out Src:in Filter:in Bias:in", "Kernels Strides Pads Group Dilation"},
    {"convolution3d", "Convolution3DInst", "Dest:out Src:in Filter:in Bias:in", "Kernels Strides Pads Group"},
    {"convolution3dgrad", "Convolution3DGradInst", "Src:in Filter:in DestGrad:in SrcGrad:out FilterGrad:out BiasGrad:out", "Kernels Strides Pads Group"},
    {"batchnormalization", "BatchNormalizationInst", "Dest:out Src:in Scale:in Bias:in Mean:in Var:in", "ChannelIdx Epsilon Momentum"},
    {"maxpoolwithargmax", "MaxPoolWithArgmaxInst", "Dest:out Src:in Argmax:out", "Kernels Strides Pads Layout"},
    {"maxpoolwithargmaxgrad", "MaxPoolWithArgmaxGradInst", "Dest:in Src:in Argmax:in DestGrad:in SrcGrad:out", "Kernels Strides Pads Layout"},
    {"maxpool", "MaxPoolInst", "Dest:out Src:in", "Kernels Strides Pads Layout"},
    {"avgpool", "AvgPoolInst", "Dest:out Src:in", "Kernels Strides Pads Layout CountIncludePads"},
    {"avgpoolgrad", "AvgPoolGradInst", "Dest:in Src:in DestGrad:in SrcGrad:out", "Kernels Strides Pads Layout CountIncludePads"},
    {"argmax", "ArgMaxInst", "Dest:out Src:in", "Axis KeepDims"},
    {"argmin", "ArgMinInst", "Dest:out Src:in", "Axis KeepDims"},
    {"adaptiveavgpool", "AdaptiveAvgPoolInst", "Dest:out Src:in", ""},
    {"adaptiveavgpoolgrad", "AdaptiveAvgPoolGradInst", "Dest:in DestGrad:in SrcGrad:out", ""},
    {"fullyconnected", "FullyConnectedInst", "Dest:out Src:in Weights:in Bias:in", ""},
    {"rowwisequantizedfullyconnected", "RowwiseQuantizedFullyConnectedInst", "Dest:out Src:in Weights:in Bias:in Scales:in Offsets:in", ""},
    {"dynamicquantizedfullyconnected", "DynamicQuantizedFullyConnectedInst", "Dest:out Src:in Weights:in Bias:in", "IsSymmetric IsPerBatchElement"},
    {"dynamicrowwisequantizedfullyconnected", "DynamicRowwiseQuantizedFullyConnectedInst", "Dest:out Src:in Weights:in Bias:in Scales:in Offsets:in", "IsSymmetric IsPerBatchElement"},
    {"localresponsenormalization", "LocalResponseNormalizationInst", "Dest:out Src:in Scale:out", "HalfWindowSize Alpha Beta K"},
    {"localresponsenormalizationgrad", "LocalResponseNormalizationGradInst", "Dest:in Src:in Scale:in DestGrad:in SrcGrad:out", "HalfWindowSize Alpha Beta K"},
    {"bucketize", "BucketizeInst", "Dest:out Src:in", "Boundaries"},
    {"layernormalization", "LayerNormalizationInst", "Dest:out Src:in Scale:in Bias:in", "Epsilon"},
    {"softmax", "SoftMaxInst", "Dest:out Src:in", ""},
    {"softmaxgrad", "SoftMaxGradInst", "OrigDest:in OrigSrc:in Selected:in SrcGrad:out", ""},
    {"logsoftmax", "LogSoftMaxInst", "Dest:out Src:in", ""},
    {"crossentropyloss", "CrossEntropyLossInst", "P:in Labels:in CE:out", ""},
    {"crossentropylossgrad", "CrossEntropyLossGradInst", "CEGrad:in P:in Labels:in Pgrad:out Labelsgrad:out", ""},
    {"matmul", "MatMulInst", "Dest:out LHS:in RHS:in", ""},
    {"batchmatmul", "BatchMatMulInst", "Dest:out LHS:in RHS:in", ""},
    {"batchedreduceadd", "BatchedReduceAddInst", "Dest:out Batch:in", "Axis"},
    {"batchedreducemin", "BatchedReduceMinInst", "Dest:out Batch:in", "Axes"},
    {"batchedreducemax", "BatchedReduceMaxInst", "Dest:out Batch:in", "Axes"},
    {"batchedreduceprod", "BatchedReduceProdInst", "Dest:out Batch:in", "Axis"},
    {"cumsum", "CumSumInst", "Dest:out Input:in", "Dim Exclusive Reverse"},
    {"lengthssum", "LengthsSumInst", "Dest:out Data:in Lengths:in", ""},
    {"sparselengthssum", "SparseLengthsSumInst", "Dest:out Data:in Indices:in Lengths:in", "LengthsMode AvgLength"},
    {"sparselengthssumgrad", "SparseLengthsSumGradInst", "Data:in Indices:in Lengths:in DestGrad:in DataGrad:out", "LengthsMode AvgLength"},
    {"sparselengthsweightedsum", "SparseLengthsWeightedSumInst", "Dest:out Data:in Weights:in Indices:in Lengths:in", "LengthsMode AvgLength"},
    {"sparselengthsweightedsumgrad", "SparseLengthsWeightedSumGradInst", "Data:in Weights:in Indices:in Lengths:in DestGrad:in DataGrad:out WeightsGrad:out", "LengthsMode AvgLength"},
    {"embedding", "EmbeddingInst", "Dest:out Weights:in Indices:in", "PadIdx Scale Sparse"},
    {"embeddingbag", "EmbeddingBagInst", "Dest:out Data:in Weights:in Indices:in Offsets:in", "HasEndOffset LengthsMode AvgLength"},
    {"rowwisequantizedsparselengthsweightedsum", "RowwiseQuantizedSparseLengthsWeightedSumInst", "Dest:out Data:in Scales:in Offsets:in Weights:in Indices:in Lengths:in", "UseFP16Accumulation LengthsMode AvgLength"},
    {"fusedrowwisequantizedsparselengthsweightedsum", "FusedRowwiseQuantizedSparseLengthsWeightedSumInst", "Dest:out Data:in Weights:in Indices:in Lengths:in", "UseFP16Accumulation LengthsMode AvgLength"},
    {"fusedrowwisequantizedsparselengthssum", "FusedRowwiseQuantizedSparseLengthsSumInst", "Dest:out Data:in Indices:in Lengths:in", "UseFP16Accumulation LengthsMode AvgLength"},
    {"embeddingbagbyterowwiseoffsets", "EmbeddingBagByteRowwiseOffsetsInst", "Dest:out Data:in Weights:in Indices:in Offsets:in", "UseFP16Accumulation HasEndOffset LengthsMode AvgLength"},
    {"lengthstoranges", "LengthsToRangesInst", "Dest:out Lengths:in", ""},
    {"lengthsrangefill", "LengthsRangeFillInst", "Dest:out Lengths:in", ""},
    {"batchsparsetodense", "BatchSparseToDenseInst", "Dest:out Lengths:in Indices:in Values:in", "DefaultValue DenseLastDim"},
    {"fillexampleswithindicator", "FillExamplesWithIndicatorInst", "Dest:out Data:in Indicator:in", ""},
    {"sparsetodensemask", "SparseToDenseMaskInst", "Dest:out Indices:in Values:in DefaultValue:in Lengths:in", "Mask"},
    {"batchedadd", "BatchedAddInst", "Dest:out Batch:in Slice:in", ""},
    {"elementadd", "ElementAddInst", "Dest:out LHS:in RHS:in", ""},
    {"elementsub", "ElementSubInst", "Dest:out LHS:in RHS:in", ""},
    {"elementmul", "ElementMulInst", "Dest:out LHS:in RHS:in", ""},
    {"elementdiv", "ElementDivInst", "Dest:out LHS:in RHS:in", ""},
    {"elementfmod", "ElementFmodInst", "Dest:out LHS:in RHS:in", ""},
    {"elementmax", "ElementMaxInst", "Dest:out LHS:in RHS:in", ""},
    {"elementmin", "ElementMinInst", "Dest:out LHS:in RHS:in", ""},
    {"elementcmpeq", "ElementCmpEQInst", "Dest:out LHS:in RHS:in", ""},
    {"elementcmpneq", "ElementCmpNEQInst", "Dest:out LHS:in RHS:in", ""},
    {"elementcmplt", "ElementCmpLTInst", "Dest:out LHS:in RHS:in", ""},
    {"elementcmplte", "ElementCmpLTEInst", "Dest:out LHS:in RHS:in", ""},
    {"elementisnan", "ElementIsNaNInst", "Dest:out Src:in", ""},
    {"elementpow", "ElementPowInst", "Dest:out LHS:in RHS:in", ""},
    {"elementand", "ElementAndInst", "Dest:out LHS:in RHS:in", ""},
    {"elementbitwiseand", "ElementBitwiseAndInst", "Dest:out LHS:in RHS:in", ""},
    {"elementor", "ElementOrInst", "Dest:out LHS:in RHS:in", ""},
    {"elementbitwiseor", "ElementBitwiseOrInst", "Dest:out LHS:in RHS:in", ""},
    {"elementxor", "ElementXorInst", "Dest:out LHS:in RHS:in", ""},
    {"elementbitwisexor", "ElementBitwiseXorInst", "Dest:out LHS:in RHS:in", ""},
    {"elementnot", "ElementNotInst", "Dest:out Src:in", ""},
    {"elementbitwisenot", "ElementBitwiseNotInst", "Dest:out Src:in", ""},
    {"elementneg", "ElementNegInst", "Dest:out Src:in", ""},
    {"elementabs", "ElementAbsInst", "Dest:out Src:in", ""},
    {"elementfloor", "ElementFloorInst", "Dest:out Src:in", ""},
    {"elementsign", "ElementSignInst", "Dest:out Src:in", ""},
    {"elementceil", "ElementCeilInst", "Dest:out Src:in", ""},
    {"elementtruncate", "ElementTruncateInst", "Dest:out Src:in", ""},
    {"elementround", "ElementRoundInst", "Dest:out Src:in", ""},
    {"elementsqrt", "ElementSqrtInst", "Dest:out Src:in", ""},
    {"elementrsqrt", "ElementRsqrtInst", "Dest:out Src:in", ""},
    {"elementreciprocal", "ElementReciprocalInst", "Dest:out Src:in", ""},
    {"elementsin", "ElementSinInst", "Dest:out Src:in", ""},
    {"elementcos", "ElementCosInst", "Dest:out Src:in", ""},
    {"elementlog", "ElementLogInst", "Dest:out Src:in", ""},
    {"elementexp", "ElementExpInst", "Dest:out Src:in", ""},
    {"elementacos", "ElementAcosInst", "Dest:out Src:in", ""},
    {"elementasin", "ElementAsinInst", "Dest:out Src:in", ""},
    {"elementatan", "ElementAtanInst", "Dest:out Src:in", ""},
    {"elementerf", "ElementErfInst", "Dest:out Src:in", ""},
    {"nonzero", "NonZeroInst", "Dest:out Cond:in", ""},
    {"elementselect", "ElementSelectInst", "Dest:out Cond:in LHS:in RHS:in", ""},
    {"modulo", "ModuloInst", "Dest:out Src:in", "Divisor SignFollowDivisor"},
    {"batchedpairwisedotproduct", "BatchedPairwiseDotProductInst", "Dest:out", "NumInputs VectorSize"},
    {"batchedpairwisedotproductgrad", "BatchedPairwiseDotProductGradInst", "DestGrad:in", "NumInputs VectorSize"},
    {"batchedunaryembeddingsbags", "BatchedUnaryEmbeddingsBagsInst", "Dest:out Weights:in TableOffsets:in Offsets:in Indices:in", ""},
    {"intnbitsplitembeddingbags", "IntNBitSplitEmbeddingBagsInst", "Dest:out DevWeights:in UvmWeights:in WeightsPlacements:in WeightsOffsets:in WeightsTys:in DimOffsets:in Indices:in Offsets:in", "TotalDims PoolingMode OutputDType"},
    {"intnbitsplitembeddingweightedbags", "IntNBitSplitEmbeddingWeightedBagsInst", "Dest:out DevWeights:in UvmWeights:in WeightsPlacements:in WeightsOffsets:in WeightsTys:in DimOffsets:in Indices:in Offsets:in IndiceWeight:in", "TotalDims PoolingMode OutputDType"},
    {"gaussianfill", "GaussianFillInst", "Dest:out Input:in", "Mean Scale Seed"},
    {"relu", "ReluInst", "Dest:out Src:in", ""},
    {"relugrad", "ReluGradInst", "Dest:in DestGrad:in SrcGrad:out", ""},
    {"clip", "ClipInst", "Dest:out Src:in", "Min Max"},
    {"sigmoid", "SigmoidInst", "Dest:out Src:in", ""},
    {"tanh", "TanhInst", "Dest:out Src:in", ""},
    {"leakyrelu", "LeakyReluInst", "Dest:out Src:in", "Alpha"},
    {"hardswish", "HardSwishInst", "Dest:out Src:in", ""},
    {"softplus", "SoftPlusInst", "Dest:out Src:in", ""},
    {"transpose", "TransposeInst", "Dest:out Src:in", "Shuffle"},
    {"concat", "ConcatInst", "Dest:out", "Axis"},
    {"splat", "SplatInst", "Dest:out", "Value"},
    {"touch", "TouchInst", "Dest:out", ""},
    {"inserttensor", "InsertTensorInst", "Dest:inout Src:in", "Offsets Count Axis"},
    {"extracttensor", "ExtractTensorInst", "Dest:out Src:in", "Offsets"},
    {"gather", "GatherInst", "Dest:out Data:in Indices:in", "BatchDims"},
    {"gathernd", "GatherNDInst", "Dest:out Data:in Indices:in", "BatchDims"},
    {"gatherelements", "GatherElementsInst", "Dest:out Data:in Indices:in", "Dim"},
    {"gatherranges", "GatherRangesInst", "Output:out Lengths:out Data:in Ranges:in", ""},
    {"scatterdata", "ScatterDataInst", "Data:inout Indices:in Slices:in", "Cumulative"},
    {"batchonehot", "BatchOneHotInst", "Dest:out Data:in Lengths:in Values:in", ""},
    {"spacetodepth", "SpaceToDepthInst", "Dest:out Src:in", "BlockSize"},
    {"resizenearest", "ResizeNearestInst", "Dest:out Src:in", "Scale"},
    {"resizebilinear", "ResizeBilinearInst", "Dest:out Src:in", "Scale"},
    {"sparselabelsplit", "SparseLabelSplitInst", "LabelValues:out ExampleIds:out GradientOffsetMap:out Lengths:in Indices:in Values:in", "NumLabels"},
    {"flip", "FlipInst", "Dest:out Src:in", "Axis"},
    {"debugprint", "DebugPrintInst", "Src:in", "Format FileName"},
    {"traceevent", "TraceEventInst", "Data:inout", "Index"},
    {"instrument", "InstrumentInst", "OperandsInfo:out", "InstrRef ID InstrumentKind"},
    {"quantizationprofile", "QuantizationProfileInst", "InputTensor:in Histogram:inout ComputationInfo:inout", ""},
    {"intlookuptable", "IntLookupTableInst", "Dest:out Src:in Mapping:in", ""},
    {"quantize", "QuantizeInst", "Dest:out Src:in", ""},
    {"dequantize", "DequantizeInst", "Dest:out Src:in", ""},
    {"rescalequantized", "RescaleQuantizedInst", "Dest:out Src:in", ""},
    {"topk", "TopKInst", "Values:out Indices:out Input:in Scratch:out", "K"},
    {"convertto", "ConvertToInst", "Result:out Input:in", ""},
    {"externalfunctioncall", "ExternalFunctionCallInst", "Dest:out", "FunctionName FunctionImpl FunctionKind"},
    {"audiospectrogram", "AudioSpectrogramInst", "Spectrogram:out Input:in Window:in TwiddleFactors:in BitReverseIndices:in ComplexToRealWeights:in WinOutScratch:out FftOutScratch:out", "WindowSize WindowStride MagnitudeSquared"},
    {"mfcc", "MFCCInst", "Coefficients:out Spectrogram:in MelWeights:in MelRanges:in DctMat:in Scratch:out", "SampleRate LowerFrequency UpperFrequency FilterBankCount NumCoefficients"},
    {"nonmaxsuppression", "NonMaxSuppressionInst", "Indices:out NumberOfSelectedIndices:out Boxes:in Scores:in Scratch:out", "CenterPointBox MaxOutputBoxesPerClass IouThreshold ScoreThreshold IsTFVersion4"},
    {"tflitedetectionpostprocess", "TFLiteDetectionPostProcessInst", "DetectionBoxes:out DetectionClasses:out DetectionScores:out NumDetections:out Boxes:in Scores:in Anchors:in Scratch:out", "NumClasses MaxDetections MaxClassesPerDetection MaxDetectionsPerClass IouThreshold ScoreThreshold XScale YScale HScale WScale RegularNMS"},
    {"roialign", "ROIAlignInst", "Result:out FeatureMap:in Boxes:in BatchIndices:in", "Mode OutputHeight OutputWidth SamplingRatio SpatialScale Aligned Rotated"},
    {"bboxtransform", "BBoxTransformInst", "BoxOut:out RoiBatchSplits:out Rois:in Deltas:in ImInfo:in", "Weights ApplyScale Rotated AngleBoundOn AngleBoundLo AngleBoundHi ClipAngleThresh LegacyPlusOne"},
    {"collectrpnproposals", "CollectRpnProposalsInst", "Result:out", "RpnMaxLevel RpnMinLevel RpnPostNmsTopN"},
    {"lookuptable", "LookupTableInst", "Dest:out Src:in Table:in TableIdx:in", "Operator OperatorArgs"},
    {"fusiongroup", "FusionGroupInst", "", ""},
    {"cpumaxsplat", "CPUMaxSplatInst", "Dest:out Src:in", "SplatValue"},
    {"cpuconvdkkc8", "CPUConvDKKC8Inst", "Dest:out Src:in Filter:in Bias:in", "Kernels Strides Pads Group FusedActivation FusedActivationArgs"},
    {"cpuqconv", "CPUQConvInst", "Dest:out Src:in Filter:in Bias:in", "Kernels Strides Pads Group Dilation FusedActivation FusedActivationArgs FilterScales FilterOffsets BiasScales BiasOffsets"},
    {"cpuqconvlookup", "CPUQConvLookupInst", "Dest:out Src:in Filter:in Bias:in Mapping:in", "Kernels Strides Pads Group Dilation FusedActivation FusedActivationArgs FilterScales FilterOffsets BiasScales BiasOffsets"},
    {"memtransferinit", "MemTransferInitInst", "Dest:out Src:in", "ID"},
    {"memtransfersync", "MemTransferSyncInst", "Dest:inout", "ID"},
    {"armcmconvolution", "ARMCMConvolutionInst", "Dest:out Src:in Filter:in Bias:in Scratch:out", "Kernels Strides Dilations Pads Group ScratchSize KernelName ActivationMin ActivationMax"},
    {"armcmcwqconvolution", "ARMCMCWQConvolutionInst", "Dest:out Src:in Filter:in Bias:in Scratch:out", "FilterScales Kernels Strides Dilations Pads Group ScratchSize KernelName"},
    {"armcmfullyconnected", "ARMCMFullyConnectedInst", "Dest:out Src:in Weights:in Bias:in", "ActivationMin ActivationMax"},
    {"armcmmaxpool", "ARMCMMaxPoolInst", "Dest:out Src:in Scratch:out", "Kernels Strides Pads ScratchSize KernelName"},
    {"armcmadd", "ARMCMAddInst", "Dest:out LHS:in RHS:in", ""},
    {"armcmsub", "ARMCMSubInst", "Dest:out LHS:in RHS:in", ""},
    {"cmsisrelu", "CMSISReluInst", "Dest:out Src:in", "KernelKind KernelName"},
    {"cmsisclip", "CMSISClipInst", "Dest:out Src:in", "Min Max KernelKind KernelName"},
    {"cmsisrescale", "CMSISRescaleInst", "Dest:out Src:in", "KernelKind KernelName"},
    {"hificonvolution", "HIFIConvolutionInst", "Dest:out Src:in Filter:in Bias:in Scratch:out", "Kernels Strides Pads Group FilterPadded ScratchSize KernelKind KernelName"},
    {"hificwqconvolution", "HIFICWQConvolutionInst", "Dest:out Src:in Filter:in Bias:in Scratch:out", "FilterScales Kernels Strides Pads Group FilterPadded ScratchSize KernelKind KernelName"},
    {"hififullyconnected", "HIFIFullyConnectedInst", "Dest:out Src:in Weights:in Bias:in Scratch:out", "WeightsTransposed ScratchSize KernelKind KernelName"},
    {"hifimaxpool", "HIFIMaxPoolInst", "Dest:out Src:in Scratch:out", "Kernels Strides Pads ScratchSize KernelKind KernelName"},
    {"hifiavgpool", "HIFIAvgPoolInst", "Dest:out Src:in Scratch:out", "Kernels Strides Pads ScratchSize KernelKind KernelName"},
    {"hifisigmoid", "HIFISigmoidInst", "Dest:out Src:in", "KernelKind KernelName"},
    {"hifitanh", "HIFITanhInst", "Dest:out Src:in", "KernelKind KernelName"},
    {"hifirelu", "HIFIReluInst", "Dest:out Src:in", "KernelKind KernelName"},
    {"hificlip", "HIFIClipInst", "Dest:out Src:in", "Min Max KernelKind KernelName"},
    {"hifisoftmax", "HIFISoftMaxInst", "Dest:out Src:in", "KernelKind KernelName"},
    {"hifiadd", "HIFIAddInst", "Dest:out LHS:in RHS:in", "KernelKind KernelName"},
    {"hifimul", "HIFIMulInst", "Dest:out LHS:in RHS:in", "KernelKind KernelName"},
    {"hifisub", "HIFISubInst", "Dest:out LHS:in RHS:in", "KernelKind KernelName"},
    {"hifidiv", "HIFIDivInst", "Dest:out LHS:in RHS:in", "KernelKind KernelName"},
    {"hifiint8touint8", "HIFIInt8toUInt8Inst", "Dest:out Src:in", ""},
    {"hifiuint8toint8", "HIFIUInt8toInt8Inst", "Dest:out Src:in", ""},
    {"hifiresizenearest", "HIFIResizeNearestInst", "Dest:out Src:in", "Scale"},
};

// Splits a row's text at whitespace, keeping the order: "Dest:out Src:in" gives two words. Text
// without words gives an empty vector, which the first test relies on for kinds that have no
// operands or no members.
std::vector<std::string> words(const char *text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string w;
  // Extraction skips runs of blanks and fails once nothing is left, so the loop never pushes an
  // empty word.
  while (in >> w) {
    out.push_back(w);
  }
  return out;
}

/// A module, a function and two weights of one type to feed the samples.
class IRAllKinds : public ::testing::Test {
protected:
  // The fields below are initialised in declaration order and each builds on earlier ones: the
  // function needs the module, the IR function needs G, and the builder needs F. Reordering them
  // would use objects before they exist. Destruction runs the other way round, so the module goes
  // last.
  Module M;
  Function *G = M.createFunction("main");
  IRFunction F{G};
  // A single 2 x 2 float type serves the weights, the activation and the samples, even for
  // operands that are called indices or lengths. The tests look at structure and text, not at
  // whether the types suit the kind.
  TypeRef ty = M.uniqueType(ElemKind::FloatTy, {2, 2});
  IRBuilder B{&F};
  // The two weights alternate as sample operands, a at even positions and b at odd ones, so a swap
  // of neighbouring operands shows up in the comparison.
  WeightVar *a = B.createWeightVar(ty, "a");
  WeightVar *b = B.createWeightVar(ty, "b");
  // Handed to makeSampleInstr with the weights. It is not expected as an operand of a sample;
  // those are compared with a and b alone.
  AllocActivationInst *ref = B.createAllocActivationInst("ref", ty);
};

// Every kind has its class, with the operands, directions and members of
// the catalogue; a sample prints its kind name, operands and members in
// order, and its clone prints the same.
TEST_F(IRAllKinds, EveryKindHasItsClassOperandsAndMembers) {
  // These two checks guard the indexing in the loop. With 182 rows and a last kind of 182, the
  // largest index used is 181, so the table is not read past its end. They are assertions because
  // going on after a mismatch would make the later comparisons meaningless.
  ASSERT_EQ(std::size(kindRows), 182u);
  ASSERT_EQ(unsigned(Kinded::LastInstructionKind), 182u);
  // Counts the samples really built, so that the end of the test can prove the loop did not skip
  // kinds quietly.
  unsigned sampled = 0;
  for (unsigned k = unsigned(Kinded::FirstInstructionKind);
       k <= unsigned(Kinded::LastInstructionKind); ++k) {
    // Kind numbers start at 1 and array indices at 0: kind 5 reads index 4, the convolution row.
    const KindRow &row = kindRows[k - 1];
    // Adds the kind's name to failures reported in this pass; without it a message would not tell
    // which of the kinds it concerns.
    SCOPED_TRACE(row.name);
    auto kind = Kinded::Kind(k);
    // Ties the row to the number before anything else is compared. If the enumeration and the
    // table are out of step, the test stops here at the first kind affected instead of reporting a
    // long run of operand mismatches.
    ASSERT_STREQ(Kinded::getKindName(kind), row.name);
    // The name "i" appears in the printed text as "%i" and must survive cloning. The test owns the
    // result and destroys it at the end of the pass.
    Instruction *I = makeSampleInstr(kind, "i", ty, a, b, ref);
    if (kind == Kinded::Kind::FusionGroupInstKind) {
      // Written by hand; its own tests build it.
      EXPECT_EQ(I, nullptr);
      continue;
    }
    // The lines below dereference the sample, so a kind without one has to end the test here.
    ASSERT_NE(I, nullptr);
    ++sampled;
    EXPECT_EQ(I->getKind(), kind);
    EXPECT_TRUE(llvm::isa<Instruction>(I));

    // From here on the number of words decides how many operands are visited.
    std::vector<std::string> ops = words(row.operands);
    // Both counts must match the row: the sample carries its fixed operands and no extra ones.
    // Equality also keeps the indices in the loops below within range.
    ASSERT_EQ(I->getNumFixedOperands(), ops.size());
    ASSERT_EQ(I->getNumOperands(), ops.size());
    // Builds the printed form up to the last operand. For copy, kind 4, it becomes "%i = copy @out
    // %a, @in %b". A kind without operands keeps just the name and its trailing space.
    std::string expected = "%i = " + std::string(row.name) + " ";
    for (unsigned j = 0; j < ops.size(); ++j) {
      // Splits a word such as "Src:in" into the name "Src" and the direction "@in", the spelling
      // that getOperandKindStr and the printed text share.
      auto colon = ops[j].find(':');
      std::string name = ops[j].substr(0, colon);
      std::string dir = "@" + ops[j].substr(colon + 1);
      EXPECT_EQ(I->getOperandName(j).str(), name) << j;
      EXPECT_EQ(getOperandKindStr(I->getOperand(j).second).str(), dir) << j;
      // Identity of the value is compared, not just its type, since a and b have the same type and
      // a mix-up would otherwise go unnoticed.
      EXPECT_EQ(I->getOperand(j).first, j % 2 ? b : a) << j;
      // The separator is put in front of every operand but the first, so no trailing comma has to
      // be removed.
      expected += (j ? ", " : "") + dir + " %" + (j % 2 ? "b" : "a");
    }
    // Without this guard, ops.back() would be called on an empty vector for allocactivation, which
    // has no operands.
    if (!ops.empty()) {
      // Past the last operand, the last operand's name.
      EXPECT_EQ(I->getOperandName(ops.size() + 3).str(),
                ops.back().substr(0, ops.back().find(':')));
    }

    // Kept for two uses: the comparison with the row here and the comparison with the clone's text
    // further down.
    const std::string text = I->toString();
    // This has to be an assertion. If the text were shorter than the expected prefix, the substr
    // call below would start past its end and throw; equality of the prefixes rules that out.
    ASSERT_EQ(text.substr(0, expected.size()), expected);
    std::string rest = text.substr(expected.size());
    std::vector<std::string> members = words(row.members);
    // A kind without members must print nothing after its operands, not even empty braces.
    if (members.empty()) {
      EXPECT_EQ(rest, "");
    } else {
      // " { A: .., B: ..}" with the members in order.
      EXPECT_EQ(rest.substr(0, 3), " { ");
      EXPECT_EQ(rest.back(), '}');
      // Search position, and also the flag for the first member: zero means that none has been
      // found yet.
      size_t at = 0;
      for (const std::string &m : members) {
        // The first member is sought after the opening brace and later ones after a comma,
        // starting behind the previous hit, so names that appear in the wrong order are not found.
        // For maxpool the searches are " { Kernels: ", ", Strides: ", ", Pads: " and ", Layout: ".
        size_t found = rest.find((at ? ", " : " { ") + m + ": ", at);
        ASSERT_NE(found, std::string::npos) << m << " in " << rest;
        // The added one matters twice. A first match at position 0 gives 1, which switches the
        // prefix from brace to comma, and the next search cannot find the same match again.
        at = found + 1;
      }
    }

    // The clone: same kind and name, operands and text; in no list.
    Instruction *copy = I->clone();
    EXPECT_EQ(copy->getKind(), kind);
    EXPECT_EQ(copy->getName(), "i");
    // A clone stays outside any instruction list, so nothing else would free it and the test has
    // to destroy it itself.
    EXPECT_EQ(copy->getParent(), nullptr);
    EXPECT_EQ(copy->getType(), I->getType());
    // Asserted before the loop so that the clone is not asked for an operand it lacks.
    ASSERT_EQ(copy->getNumOperands(), I->getNumOperands());
    for (unsigned j = 0; j < ops.size(); ++j) {
      EXPECT_EQ(copy->getOperand(j), I->getOperand(j));
    }
    // Equal text also covers the members and their printed values, which are not compared one by
    // one on the clone.
    EXPECT_EQ(copy->toString(), text);
    // The rule of the kind runs on any operands without harm.
    I->verify();
    // Both objects refer to the weights, so both must be destroyed for the user counts after the
    // loop to reach zero.
    Instruction::destroyInstruction(copy);
    Instruction::destroyInstruction(I);
  }
  // Kinds 1 to 182 are visited and fusiongroup alone is passed over, which leaves 181. A new
  // sampled kind raises this number and both counts at the top of the test.
  EXPECT_EQ(sampled, 181u);
  // Every use the samples made is gone with them.
  EXPECT_EQ(a->getNumUsers(), 0u);
  // Samples with a single operand use just a; b gets its users from kinds with two or more, so
  // both weights are checked.
  EXPECT_EQ(b->getNumUsers(), 0u);
}

// The questions every kind answers, against the tables of the catalogue.
struct KindRange {
  // Both ends belong to the range, so a single kind is written with the same number twice, as in
  // {4, 4}.
  unsigned first, last;
};

// Tells whether k lies in at least one of the ranges. Their order does not matter, and an empty
// list gives false.
bool inRanges(unsigned k, std::initializer_list<KindRange> ranges) {
  for (const KindRange &r : ranges) {
    if (k >= r.first && k <= r.last) {
      return true;
    }
  }
  return false;
}

// Gives the number of fixed operands expected for kind k, written as ranges and independent of the
// operand words in the table. The second test compares it with the instruction itself, so a change
// to a kind's operands must be made in both places.
unsigned declaredOperands(unsigned k) {
  if (k == 1) {
    return 0;
  }
  // Kinds 115 to 117 are concat, splat and touch, which have Dest as their one fixed operand.
  if (inRanges(k, {{2, 3}, {100, 101}, {115, 117}, {131, 133}, {141, 141},
                   {148, 148}, {156, 156}})) {
    return 1;
  }
  // The long run 77 to 97 holds the one-input element operations and nonzero. It stops before
  // elementselect, kind 98, which has four operands, and modulo follows separately as 99.
  if (inRanges(k, {{4, 4}, {14, 15}, {17, 19}, {27, 27}, {29, 29}, {31, 31},
                   {36, 40}, {52, 53}, {69, 69}, {77, 97}, {99, 99},
                   {105, 106}, {108, 114}, {118, 119}, {126, 128}, {130, 130},
                   {136, 138}, {140, 140}, {151, 151}, {155, 155}, {163, 165},
                   {171, 175}, {180, 182}})) {
    return 2;
  }
  // The gap between 68 and 70 is elementisnan, kind 69, which has one input and so belongs with
  // the two-operand kinds above.
  if (inRanges(k, {{12, 12}, {20, 20}, {25, 25}, {32, 32}, {34, 35}, {41, 41},
                   {46, 46}, {55, 55}, {57, 68}, {70, 76}, {107, 107},
                   {120, 122}, {124, 124}, {134, 135}, {160, 162},
                   {169, 170}, {176, 179}})) {
    return 3;
  }
  if (inRanges(k, {{5, 5}, {8, 9}, {16, 16}, {21, 21}, {23, 23}, {28, 28},
                   {30, 30}, {42, 42}, {50, 50}, {54, 54}, {98, 98},
                   {123, 123}, {125, 125}, {139, 139}, {146, 146},
                   {149, 149}, {152, 153}, {159, 159}})) {
    return 4;
  }
  if (inRanges(k, {{13, 13}, {26, 26}, {33, 33}, {43, 44}, {47, 47}, {49, 49},
                   {51, 51}, {56, 56}, {102, 102}, {144, 144}, {147, 147},
                   {154, 154}, {157, 158}, {166, 168}})) {
    return 5;
  }
  if (inRanges(k, {{6, 6}, {10, 11}, {22, 22}, {24, 24}, {129, 129},
                   {143, 143}})) {
    return 6;
  }
  if (inRanges(k, {{45, 45}, {48, 48}})) {
    return 7;
  }
  // Kind 7, for example, has Dest, Src, Filter and Bias plus scales and offsets for both filter
  // and bias, which makes eight.
  if (inRanges(k, {{7, 7}, {142, 142}, {145, 145}})) {
    return 8;
  }
  // Kinds 103 and 104 differ by one operand: the weighted form adds IndiceWeight at the end, hence
  // nine and ten.
  if (k == 103) {
    return 9;
  }
  // A kind that no branch covers gets the largest unsigned value. No real operand count equals it,
  // so a forgotten kind fails the comparison instead of passing by chance. Kind 150 ends up here,
  // but the test skips it.
  return k == 104 ? 10 : ~0u;
}

/// The (destination, source) pairs that may share a buffer.
std::set<std::pair<unsigned, unsigned>> inplacePairs(unsigned k) {
  // Two-input element operations may reuse either input: operand 0 is Dest, 1 is LHS and 2 is RHS.
  // The comparisons, kinds 65 to 68, are left out on purpose of the ranges and allow no sharing.
  // Kinds 161, 162 and 176 to 179 also have LHS and RHS, yet are expected to allow none.
  if (inRanges(k, {{58, 64}, {70, 76}})) {
    return {{0, 1}, {0, 2}};
  }
  // For elementselect, operand 1 is Cond, so Dest may share with the condition as well as with LHS
  // and RHS.
  if (k == 98) {
    return {{0, 1}, {0, 2}, {0, 3}};
  }
  // Here just the first input may share with Dest. For batchedadd, kind 57, that is Batch and not
  // Slice; for intlookuptable, kind 135, it is Src and not Mapping.
  if (inRanges(k, {{4, 4}, {40, 40}, {57, 57}, {77, 97}, {99, 99},
                   {106, 106}, {108, 113}, {135, 135}, {151, 151},
                   {163, 165}, {171, 174}})) {
    return {{0, 1}};
  }
  // For the remaining kinds the empty set makes the test demand a negative answer for each pair it
  // tries.
  return {};
}

TEST_F(IRAllKinds, KindsAnswerTheCatalogueQuestions) {
  for (unsigned k = unsigned(Kinded::FirstInstructionKind);
       k <= unsigned(Kinded::LastInstructionKind); ++k) {
    // Kind 150 is fusiongroup, for which makeSampleInstr returns null, as the first test expects.
    // The calls below would dereference that null pointer.
    if (k == 150) {
      continue;
    }
    SCOPED_TRACE(kindRows[k - 1].name);
    Instruction *I = makeSampleInstr(Kinded::Kind(k), "i", ty, a, b, ref);
    EXPECT_EQ(I->getNumFixedOperands(), declaredOperands(k));
    // Being data parallel and allowing shared buffers are separate answers. Comparisons are in 58
    // to 99 yet share nothing, while cumsum, kind 40, may share but is not listed here.
    EXPECT_EQ(I->isDataParallel(),
              inRanges(k, {{4, 4}, {58, 99}, {106, 106}, {108, 113},
                           {116, 117}, {135, 138}, {149, 149}, {151, 151}}));
    // The dividing line is the number itself: lookuptable, kind 149, is the last canonical one,
    // and kinds 151 to 182 must say no. A new canonical kind therefore has to be numbered below
    // that line, and the limit moved with it.
    EXPECT_EQ(I->isCanonical(), k <= 149);
    std::set<std::pair<unsigned, unsigned>> pairs = inplacePairs(k);
    // Tries all 25 pairs of positions 0 to 4, so wrong positive answers are caught as well as
    // missing ones. For copy just (0, 1) may be true. Positions beyond the kind's operands and
    // pairs of equal positions are asked too and must give false. The largest position in
    // inplacePairs is 3, so its pairs all fall inside this square.
    for (unsigned d = 0; d < 5; ++d) {
      for (unsigned s = 0; s < 5; ++s) {
        EXPECT_EQ(Instruction::isInplaceOp(I, d, s), pairs.count({d, s}) != 0)
            << d << ", " << s;
      }
    }
    // The sample is used for questions alone and freed in the same pass, before the fixture's
    // weights go away.
    Instruction::destroyInstruction(I);
  }
}

} // namespace
