// Where the LLVM code generator differs from the catalogue of kinds: the
// node kinds whose element kinds it takes otherwise than the catalogue's
// rules say. Its answer matches the kernels the generator calls: an admitted
// combination always names a kernel of the library's tables (the kernels are
// float, int8 and, for data movement and indices, the integer kinds, whose
// int8 kernels move uint8 codes too; there are no half-precision kernels at
// all).

#include "tarq/LLVMIRCodeGen/LLVMBackend.h"

#include "tarq/Backend/NodeSupport.h"

namespace tarq {

namespace {

using namespace elemrules;
using K = Kinded::Kind;

constexpr ElemKindSet indices = {I32I, I64I};

const NodeSupportOverride llvmOverrides[] = {
    // Data movement over the kinds its copy, splat and transpose kernels
    // have; uint8 codes move as the bytes of the int8 kernels.
    {K::SaveNodeKind, when({same({F32, I8, UI8, I16, I32, I32I, I64I, BOOL})})},
    {K::ReshapeNodeKind,
     when({same({F32, I8, UI8, I16, I32, I32I, I64I, BOOL})})},
    {K::FlipNodeKind, when({same({F32, I8, UI8, I16, I32, I32I, I64I, BOOL})})},
    {K::ConcatNodeKind, when({same({F32, I8, UI8, I32I, I64I, BOOL})})},
    {K::InsertTensorNodeKind, when({same({F32, I8, UI8, I32I, I64I, BOOL})})},
    {K::SplatNodeKind, when({same({F32, I8, UI8, I16, I32I, I64I, BOOL})})},
    {K::TouchNodeKind, when({same({F32, I8, UI8, I32I, I64I, BOOL})})},
    {K::SliceNodeKind, when({same({F32, I8, UI8, I32, I32I, I64I})})},
    {K::ResizeNearestNodeKind, when({same({F32, I8, UI8, I32, I32I, I64I})})},
    {K::ResizeBilinearNodeKind, when({same({F32, I8, I32, I32I, I64I, BOOL})})},
    {K::TransposeNodeKind, when({same({F32, I8, UI8, I64I, BOOL})})},
    {K::SpaceToDepthNodeKind, when({same({F32, I8, UI8, I32I, I64I})})},

    // Element-wise arithmetic and comparisons.
    {K::AddNodeKind, when({same({F32, I8, I32I, I64I})})},
    {K::MulNodeKind, when({same({F32, I8, I32I, I64I})})},
    {K::DivNodeKind, when({same({F32, I8, I32I, I64I})})},
    {K::SubNodeKind, when({same({F32, I8, I32I, I64I})})},
    {K::MaxNodeKind, when({same({F32, I8, I32I, I64I})})},
    {K::MinNodeKind, when({same({F32, I8, I32I, I64I})})},
    {K::ClipNodeKind, when({same({F32, I8})})},
    {K::CmpEQNodeKind,
     when({same({F32, I8, I32I, I64I}, outs({0})), each(outs({0}), {BOOL})})},
    {K::CmpNEQNodeKind,
     when({same({F32, I8, I32I, I64I}, outs({0})), each(outs({0}), {BOOL})})},
    {K::CmpLTNodeKind,
     when({same({F32, I8, I32I, I64I}, outs({0})), each(outs({0}), {BOOL})})},
    {K::CmpLTENodeKind,
     when({same({F32, I8, I32I, I64I}, outs({0})), each(outs({0}), {BOOL})})},
    {K::IsNaNNodeKind, when({same({F32}, outs({0})), each(outs({0}), {BOOL})})},
    // The select kernels are float and i8 only.
    {K::SelectNodeKind, when({same({F32, I8}, ins({0})), each(ins({0}), {BOOL})})},
    {K::NegNodeKind, when({same({F32})})},
    {K::AbsNodeKind, when({same({F32})})},
    {K::FloorNodeKind, when({same({F32})})},
    {K::CeilNodeKind, when({same({F32})})},
    {K::TruncateNodeKind, when({same({F32})})},
    {K::RoundNodeKind, when({same({F32})})},
    {K::SqrtNodeKind, when({same({F32})})},
    {K::RsqrtNodeKind, when({same({F32})})},
    {K::ReciprocalNodeKind, when({same({F32})})},
    {K::SinNodeKind, when({same({F32})})},
    {K::CosNodeKind, when({same({F32})})},
    {K::ErfNodeKind, when({same({F32})})},
    {K::PowNodeKind, when({same({F32})})},
    {K::LogNodeKind, when({same({F32})})},
    {K::ExpNodeKind, when({same({F32})})},
    {K::SigmoidNodeKind, when({same({F32})})},
    {K::TanhNodeKind, when({same({F32})})},

    // Reductions, orderings, pooling and normalization.
    {K::BatchedReduceAddNodeKind, when({same({F32, I8})})},
    {K::BatchedReduceProdNodeKind, when({same({F32})})},
    {K::BatchedReduceMinNodeKind, when({same({F32, I32I, I64I})})},
    {K::BatchedReduceMaxNodeKind, when({same({F32, I32I, I64I})})},
    {K::ArgMaxNodeKind, when({same({F32, I8}, outs({0})), each(outs({0}), indices)})},
    {K::ArgMinNodeKind, when({same({F32, I8}, outs({0})), each(outs({0}), indices)})},
    {K::TopKNodeKind, when({same({F32, I8}, outs({1})), each(outs({1}), indices)})},
    {K::AvgPoolNodeKind, when({same({F32, I8})})},
    {K::MaxPoolNodeKind, when({same({F32, I8}, outs({1})), each(outs({1}), indices)})},
    {K::AdaptiveAvgPoolNodeKind, when({same({F32})})},
    {K::LocalResponseNormalizationNodeKind, when({same({F32})})},
    // int8 over float statistics (the CPU backend lowers the others).
    {K::BatchNormalizationNodeKind,
     when({same({I8}, ins({1, 2, 3, 4})), each(ins({1, 2, 3, 4}), {F32})})},
    {K::SoftMaxNodeKind, when({same({F32, I8}, ins({1})), each(ins({1}), indices)})},
    {K::CrossEntropyLossNodeKind,
     when({same({F32}, ins({1})), each(ins({1}), indices)})},

    // Matrices and convolutions: float, or int8 with an int8 or int32 bias.
    {K::MatMulNodeKind, when({same({F32, I8})})},
    {K::ConvolutionNodeKind, when({same({F32}), orElse(), same({I8}, ins({2})),
                                   each(ins({2}), {I8, I32})})},
    {K::FullyConnectedNodeKind,
     when({same({F32}), orElse(), same({I8}, ins({2})),
           each(ins({2}), {I8, I32})})},
    {K::BatchedAddNodeKind, when({same({F32}), orElse(), same({I8}, ins({1})),
                                  each(ins({1}), {I8, I32})})},

    // Gathers and scatters. The 64-bit-index gathers have no index32 data;
    // the float scatter kernel takes 32-bit indices only.
    {K::GatherNodeKind,
     when({same({F32, I8, UI8, I32I, I64I}, ins({1})), each(ins({1}), {I32I}),
           orElse(), same({F32, I8, UI8, I64I}, ins({1})),
           each(ins({1}), {I64I})})},
    {K::GatherNDNodeKind, when({same({F32, I8, UI8, I32I, I64I}, ins({1})),
                                each(ins({1}), indices)})},
    {K::GatherRangesNodeKind,
     when({same({F32, I8, UI8, I32I, I64I}, ins({1}) + outs({1})),
           tied(ins({1}) + outs({1}), {I32I}), orElse(),
           same({F32, I8, UI8, I64I}, ins({1}) + outs({1})),
           tied(ins({1}) + outs({1}), {I64I})})},
    // A cumulative scatter adds, which the int8 kernel does in int8 codes:
    // no uint8 scatter.
    {K::ScatterDataNodeKind,
     when({same({F32}, ins({1})), each(ins({1}), {I32I}), orElse(),
           same({I8}, ins({1})), each(ins({1}), indices)})},

    // Lengths, sparse sums and embeddings: float data; the embedding kernel
    // reads 64-bit indices.
    {K::LengthsSumNodeKind, when({same({F32}, ins({1})), each(ins({1}), {I32I})})},
    {K::EmbeddingNodeKind, when({same({F32}, ins({1})), each(ins({1}), {I64I})})},
    {K::SparseLengthsSumNodeKind,
     when({same({F32}, ins({1, 2})), each(ins({1}), indices),
           each(ins({2}), {I32I})})},
    {K::SparseLengthsWeightedSumNodeKind,
     when({same({F32}, ins({2, 3})), each(ins({2}), indices),
           each(ins({3}), {I32I})})},
    {K::EmbeddingBagNodeKind,
     when({same({F32}, ins({2, 3})), each(ins({2, 3}), {I32I})})},
    {K::RowwiseQuantizedSparseLengthsWeightedSumNodeKind,
     when({each(ins({0}), {UI8}), each(ins({1, 2, 3}) + outs({0}), {F32}),
           each(ins({4}), indices), each(ins({5}), {I32I})})},
    {K::FusedRowwiseQuantizedSparseLengthsWeightedSumNodeKind,
     when({each(ins({0}), {UI8F}), each(ins({1}) + outs({0}), {F32}),
           each(ins({2}), indices), each(ins({3}), {I32I})})},
    {K::EmbeddingBagByteRowwiseOffsetsNodeKind,
     when({each(ins({0}), {UI8F}), each(ins({1}) + outs({0}), {F32}),
           each(ins({2, 3}), {I32I})})},

    // Quantization and conversion.
    // uint8 only enters and leaves a function: its values are computed in
    // int8 in between.
    {K::QuantizeNodeKind,
     when({each(ins({0}), {F32}), each(outs({0}), {I8, UI8, I16, I32})})},
    {K::DequantizeNodeKind,
     when({each(ins({0}), {I8, UI8, I16, I32}), each(outs({0}), {F32})})},
    {K::ConvertToNodeKind,
     when({each(ins({0}), {F32}), each(outs({0}), {BOOL, I32I}), orElse(),
           each(ins({0}), {I32I}), each(outs({0}), {F32, I64I}), orElse(),
           each(ins({0}), {I64I}), each(outs({0}), {I32I}), orElse(),
           each(ins({0}), {BOOL}), each(outs({0}), {F32, I32I, I64I})})},

    // Kinds with kernels in no library of this generator: lowered before
    // code generation, or computed by other backends only.
    {K::Convolution3DNodeKind, never()},
    {K::AdaptiveAvgPoolGradNodeKind, never()},
    {K::DynamicQuantizedFullyConnectedNodeKind, never()},
    {K::DynamicRowwiseQuantizedFullyConnectedNodeKind, never()},
    {K::LayerNormalizationNodeKind, never()},
    {K::BucketizeNodeKind, never()},
    {K::LogSoftMaxNodeKind, never()},
    {K::CrossEntropyLossGradNodeKind, never()},
    {K::FmodNodeKind, never()},
    {K::BitwiseAndNodeKind, never()},
    {K::BitwiseOrNodeKind, never()},
    {K::BitwiseXorNodeKind, never()},
    {K::BitwiseNotNodeKind, never()},
    {K::SignNodeKind, never()},
    {K::AcosNodeKind, never()},
    {K::AsinNodeKind, never()},
    {K::AtanNodeKind, never()},
    {K::NonZeroNodeKind, never()},
    {K::BatchMatMulNodeKind, never()},
    {K::CumSumNodeKind, never()},
    {K::BatchSparseToDenseNodeKind, never()},
    {K::FillExamplesWithIndicatorNodeKind, never()},
    {K::SparseToDenseMaskNodeKind, never()},
    {K::BatchedPairwiseDotProductNodeKind, never()},
    {K::BatchedPairwiseDotProductGradNodeKind, never()},
    {K::BatchedUnaryEmbeddingsBagsNodeKind, never()},
    {K::IntNBitSplitEmbeddingBagsNodeKind, never()},
    {K::IntNBitSplitEmbeddingWeightedBagsNodeKind, never()},
    {K::GaussianFillNodeKind, never()},
    {K::SoftPlusNodeKind, never()},
    {K::GatherElementsNodeKind, never()},
    {K::BatchOneHotNodeKind, never()},
    {K::SparseLabelSplitNodeKind, never()},
    {K::ROIAlignNodeKind, never()},
    {K::BBoxTransformNodeKind, never()},
    {K::CollectRpnProposalsNodeKind, never()},
};

} // namespace

const NodeSupportTable &LLVMBackend::getSupportTable() {
  static const NodeSupportTable table(NodeSupportTable::catalogue(),
                                      llvmOverrides);
  return table;
}

bool LLVMBackend::kernelsTakeShapes(const NodeInfo &NI) {
  switch (NI.getKind()) {
  // The resize and pooling kernels read four NHWC dimensions: a 3-D
  // (NTHWC) pool would be pooled over two of its axes only.
  case Kinded::Kind::ResizeNearestNodeKind:
  case Kinded::Kind::ResizeBilinearNodeKind:
  case Kinded::Kind::AvgPoolNodeKind:
  case Kinded::Kind::MaxPoolNodeKind:
  case Kinded::Kind::AvgPoolGradNodeKind:
  case Kinded::Kind::MaxPoolGradNodeKind:
    return NI.getNumInputs() > 0 && NI.getInTy(0)->dims().size() == 4;
  default:
    return true;
  }
}

bool LLVMBackend::isOpSupported(const NodeInfo &NI) const {
  return kernelsTakeShapes(NI) && getSupportTable().isSupported(NI);
}

} // namespace tarq
