// Which nodes the LLVM code generator compiles: a function of the node
// kind and of the element kinds of its inputs and results, matching the
// kernels the generator calls (an admitted combination always names a
// kernel of the library's tables).

#include "tarq/LLVMIRCodeGen/LLVMBackend.h"

#include "tarq/Graph/Nodes.h"

#include <initializer_list>

namespace tarq {

namespace {

using EK = ElemKind;
using Kinds = std::initializer_list<ElemKind>;

constexpr EK F32 = EK::FloatTy;
constexpr EK I8 = EK::Int8QTy;
constexpr EK UI8 = EK::UInt8QTy;
constexpr EK I16 = EK::Int16QTy;
constexpr EK I32 = EK::Int32QTy;
constexpr EK I32I = EK::Int32ITy;
constexpr EK I64I = EK::Int64ITy;
constexpr EK BOOL = EK::BoolTy;
constexpr EK UI8F = EK::UInt8FusedQTy;

bool isOneOf(EK kind, Kinds kinds) {
  for (EK k : kinds) {
    if (k == kind) {
      return true;
    }
  }
  return false;
}

/// The operand rules of one NodeInfo: inputs and results by position.
class Operands {
public:
  explicit Operands(const NodeInfo &NI) : NI_(NI) {}

  EK in(unsigned i) const { return NI_.getInElemTy(i); }
  EK out(unsigned i) const { return NI_.getOutElemTy(i); }
  bool inIs(unsigned i, Kinds kinds) const {
    return i < NI_.getNumInputs() && isOneOf(in(i), kinds);
  }
  bool outIs(unsigned i, Kinds kinds) const {
    return i < NI_.getNumResults() && isOneOf(out(i), kinds);
  }
  /// The explicit kinds of every input and result, by position.
  bool are(std::initializer_list<Kinds> ins,
           std::initializer_list<Kinds> outs) const {
    if (NI_.getNumInputs() < ins.size() || NI_.getNumResults() < outs.size()) {
      return false;
    }
    unsigned i = 0;
    for (Kinds k : ins) {
      if (!inIs(i++, k)) {
        return false;
      }
    }
    i = 0;
    for (Kinds k : outs) {
      if (!outIs(i++, k)) {
        return false;
      }
    }
    return true;
  }
  /// One kind of \p kinds shared by every operand not ignored.
  bool share(Kinds kinds, const std::unordered_set<unsigned> &ignoreIn = {},
             const std::unordered_set<unsigned> &ignoreOut = {}) const {
    return NI_.allInputsAndOutputsHaveSameElemKind(
        llvm::ArrayRef<EK>(kinds.begin(), kinds.size()), ignoreIn, ignoreOut);
  }

private:
  const NodeInfo &NI_;
};

constexpr Kinds indexKinds = {I32I, I64I};

} // namespace

bool LLVMBackend::isOpSupported(const NodeInfo &NI) const {
  const Operands op(NI);
  using K = Kinded::Kind;
  switch (NI.getKind()) {
  case K::SaveNodeKind:
  case K::ReshapeNodeKind:
  case K::FlipNodeKind:
    return op.share({F32, I8, I16, I32, I32I, I64I, BOOL});
  case K::ConcatNodeKind:
  case K::InsertTensorNodeKind:
  case K::SplatNodeKind:
  case K::TouchNodeKind:
    return op.share({F32, I8, I64I, I32I, BOOL});
  case K::SliceNodeKind:
  case K::ResizeNearestNodeKind:
  case K::ResizeBilinearNodeKind:
    return op.share({F32, I8, I32, I32I, I64I});
  case K::TransposeNodeKind:
    return op.share({F32, I8, I64I, BOOL});
  case K::AddNodeKind:
  case K::MulNodeKind:
  case K::DivNodeKind:
    return op.share({F32, I8, I32I, I64I});
  // The space-to-depth kernels are float and i8 only.
  case K::SpaceToDepthNodeKind:
    return op.share({F32, I8});
  case K::CmpEQNodeKind:
  case K::CmpNEQNodeKind:
  case K::CmpLTNodeKind:
  case K::CmpLTENodeKind:
    return op.share({F32, I8, I32I, I64I}, {}, {0}) && op.outIs(0, {BOOL});
  case K::BatchedReduceMinNodeKind:
  case K::BatchedReduceMaxNodeKind:
    return op.share({F32, I32I, I64I});
  case K::ModuloNodeKind:
    return op.share({I32I, I64I});
  case K::AvgPoolNodeKind:
  case K::SubNodeKind:
  case K::MaxNodeKind:
  case K::MinNodeKind:
  case K::MatMulNodeKind:
  case K::BatchedReduceAddNodeKind:
  case K::ReluNodeKind:
  case K::ClipNodeKind:
  case K::LeakyReluNodeKind:
    return op.share({F32, I8});
  case K::MaxPoolNodeKind:
    return op.share({F32, I8}, {}, {1}) && op.outIs(1, indexKinds);
  case K::ArgMaxNodeKind:
  case K::ArgMinNodeKind:
    return op.share({F32, I8}, {}, {0}) && op.outIs(0, indexKinds);
  case K::TopKNodeKind:
    return op.share({F32, I8}, {}, {1}) && op.outIs(1, indexKinds);
  case K::SoftMaxNodeKind:
    return op.share({F32, I8}, {1}) && op.inIs(1, indexKinds);
  // The float scatter kernel takes 32-bit indices only.
  case K::ScatterDataNodeKind:
    return (op.share({F32}, {1}) && op.inIs(1, {I32I})) ||
           (op.share({I8}, {1}) && op.inIs(1, indexKinds));
  // The 64-bit-index gathers have no index32 data.
  case K::GatherNodeKind:
    return op.share({F32, I8, I64I, I32I}, {1}) &&
           (op.inIs(1, {I32I}) || (op.inIs(1, {I64I}) && op.in(0) != I32I));
  case K::GatherNDNodeKind:
    return op.share({F32, I8, I64I, I32I}, {1}) && op.inIs(1, indexKinds);
  case K::GatherRangesNodeKind:
    return op.share({F32, I8, I64I, I32I}, {1}, {1}) &&
           op.inIs(1, indexKinds) && op.outIs(1, {op.in(1)}) &&
           !(op.in(1) == I64I && op.in(0) == I32I);
  // The select kernels are float and i8 only.
  case K::SelectNodeKind:
    return op.share({F32, I8}, {0}) && op.inIs(0, {BOOL});
  case K::AndNodeKind:
  case K::OrNodeKind:
  case K::XorNodeKind:
  case K::NotNodeKind:
    return op.share({BOOL});
  case K::IsNaNNodeKind:
    return op.share({F32}, {}, {0}) && op.outIs(0, {BOOL});
  case K::NegNodeKind:
  case K::AbsNodeKind:
  case K::FloorNodeKind:
  case K::CeilNodeKind:
  case K::RoundNodeKind:
  case K::SqrtNodeKind:
  case K::RsqrtNodeKind:
  case K::ReciprocalNodeKind:
  case K::SinNodeKind:
  case K::CosNodeKind:
  case K::ErfNodeKind:
  case K::AvgPoolGradNodeKind:
  case K::LocalResponseNormalizationNodeKind:
  case K::LocalResponseNormalizationGradNodeKind:
  case K::PowNodeKind:
  case K::LogNodeKind:
  case K::ExpNodeKind:
  case K::SigmoidNodeKind:
  case K::TanhNodeKind:
  case K::QuantizationProfileNodeKind:
  case K::AdaptiveAvgPoolNodeKind:
  case K::HardSwishNodeKind:
  case K::ConvTransposeNodeKind:
  case K::BatchedReduceProdNodeKind:
    return op.share({F32});
  case K::ConvolutionGradNodeKind:
    return op.share({F32}, {}, {0});
  case K::MaxPoolGradNodeKind:
    return op.share({F32}, {3, 4}) && op.inIs(3, indexKinds) &&
           op.inIs(4, indexKinds);
  case K::SoftMaxGradNodeKind:
    return op.share({F32}, {1}, {1}) && op.inIs(1, indexKinds);
  case K::CrossEntropyLossNodeKind:
    return op.share({F32}, {1}) && op.inIs(1, indexKinds);
  case K::LengthsSumNodeKind:
    return op.share({F32}, {1}) && op.inIs(1, {I32I});
  // The embedding kernel reads 64-bit indices.
  case K::EmbeddingNodeKind:
    return op.share({F32}, {1}) && op.inIs(1, {I64I});
  case K::SparseLengthsSumNodeKind:
    return op.share({F32}, {1, 2}) && op.inIs(1, indexKinds) &&
           op.inIs(2, {I32I});
  case K::SparseLengthsWeightedSumNodeKind:
    return op.share({F32}, {2, 3}) && op.inIs(2, indexKinds) &&
           op.inIs(3, {I32I});
  case K::EmbeddingBagNodeKind:
    return op.share({F32}, {2, 3}) && op.inIs(2, {I32I}) && op.inIs(3, {I32I});
  case K::SparseLengthsWeightedSumGradNodeKind:
    return op.share({F32}, {2, 3}, {2, 3}) && op.inIs(2, {I32I}) &&
           op.inIs(3, {I32I});
  case K::LengthsToRangesNodeKind:
  case K::LengthsRangeFillNodeKind:
    return op.share({I32I});
  case K::IntLookupTableNodeKind:
    return op.share({I8, I16});
  case K::RescaleQuantizedNodeKind:
    return op.share({I8, I16, I32});

  case K::ConvolutionNodeKind:
  case K::FullyConnectedNodeKind:
    if (isQuantizedElemKind(op.in(0))) {
      return op.share({I8}, {2}) && op.inIs(2, {I8, I32});
    }
    return op.share({F32});
  case K::BatchedAddNodeKind:
    if (isQuantizedElemKind(op.in(0))) {
      return op.share({I8}, {1}) && op.inIs(1, {I8, I32});
    }
    return op.share({F32});

  case K::ChannelwiseQuantizedConvolutionNodeKind:
    return op.are({{I8}, {I8}, {I32, I8}, {F32}, {I32I}, {F32}, {I32I}}, {{I8}});
  case K::RowwiseQuantizedFullyConnectedNodeKind:
    return op.are({{I8}, {I8}, {F32}, {I32I}, {I32, I8}}, {{I8}});
  case K::RowwiseQuantizedSparseLengthsWeightedSumNodeKind:
    return op.are({{UI8}, {F32}, {F32}, {F32}, indexKinds, {I32I}}, {{F32}});
  case K::FusedRowwiseQuantizedSparseLengthsWeightedSumNodeKind:
    return op.are({{UI8F}, {F32}, indexKinds, {I32I}}, {{F32}});
  case K::EmbeddingBagByteRowwiseOffsetsNodeKind:
    return op.are({{UI8F}, {F32}, {I32I}, {I32I}}, {{F32}});
  case K::QuantizeNodeKind:
    return op.are({{F32}}, {{I8, I16, I32}});
  case K::DequantizeNodeKind:
    return op.are({{I8, I16, I32}}, {{F32}});
  case K::TraceEventNodeKind:
    return op.inIs(0, {I64I});
  case K::AudioSpectrogramNodeKind:
  case K::MFCCNodeKind:
    return op.are({{F32}}, {{F32}});
  case K::NonMaxSuppressionNodeKind:
    return op.are({{F32}, {F32}}, {indexKinds, indexKinds});
  case K::TFLiteDetectionPostProcessNodeKind:
    return op.are({{F32}, {F32}, {F32}}, {{F32}, {I32I}, {F32}, {I32I}});

  case K::ConvertToNodeKind:
    switch (op.in(0)) {
    case F32:
      return op.outIs(0, {BOOL, I32I});
    case I32I:
      return op.outIs(0, {F32, I64I});
    case I64I:
      return op.outIs(0, {I32I});
    case BOOL:
      return op.outIs(0, {F32, I32I});
    default:
      return false;
    }

  default:
    return false;
  }
}

} // namespace tarq
