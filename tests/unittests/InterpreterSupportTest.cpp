// The interpreter's answer to "is this node supported", which it reads from
// the catalogue's element-kind rules and its own overrides, against an
// independent transcription of the interpreter's operator-support rules:
// every graph node kind, over the operand kinds that its rules name, their
// neighbours one operand away, and a random sample.

#include "tarq/Backends/Interpreter/Interpreter.h"

#include "tarq/Backend/NodeSupport.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"

#include "gtest/gtest.h"

#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace tarq {
#include "tarq/AutoGen/NodeSamples.inc"
} // namespace tarq

using namespace tarq;

namespace {

//===----------------------------------------------------------------------===//
// The reference: one case per rule of the interpreter's operator support
//===----------------------------------------------------------------------===//

// The short names of the element kinds only; the rules are written out.
using namespace tarq::elemrules;
using EK = ElemKind;
using Kinds = std::initializer_list<ElemKind>;

// Linear search over a short brace list; an empty list gives false. The element-kind tests below
// that name a set of kinds for one operand go through it.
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
  // Keeps a reference and no copy, so the NodeInfo must outlive this object. referenceSupport
  // builds one on its stack for the length of a single call.
  explicit Operands(const NodeInfo &NI) : NI_(NI) {}

  // The position is passed on without a range check here, so a rule may ask only for operands that
  // its node kind has. referenceSupport ensures this by choosing the case on the node kind before
  // it reads an operand.
  EK in(unsigned i) const { return NI_.getInElemTy(i); }
  EK out(unsigned i) const { return NI_.getOutElemTy(i); }
  bool inIs(unsigned i, Kinds kinds) const { return isOneOf(in(i), kinds); }
  bool outIs(unsigned i, Kinds kinds) const { return isOneOf(out(i), kinds); }

  /// One kind of \p kinds shared by every operand not ignored.
  bool share(Kinds kinds, const std::unordered_set<unsigned> &ignoreIn = {},
             const std::unordered_set<unsigned> &ignoreOut = {}) const {
    // The ArrayRef points into the caller's brace list, which lives until the end of the calling
    // expression, long enough for this call. Operands in the ignore sets are not looked at here at
    // all, so a rule that ignores one has to test it separately or it may have any kind.
    return NI_.allInputsAndOutputsHaveSameElemKind(
        llvm::ArrayRef<EK>(kinds.begin(), kinds.size()), ignoreIn, ignoreOut);
  }

private:
  const NodeInfo &NI_;
};

/// Convolutions, fully-connected layers and batched adds: float, or
/// quantized with a bias (input \p bias) of its own kind or i32.
bool supportsBiasedOp(const Operands &op, unsigned bias, bool floatBiasOk) {
  // Input 0 alone decides between the quantized and the float rules. A quantized kind other than
  // I8 and I16 fails both shares below and is refused.
  if (isQuantizedElemKind(op.in(0))) {
    // The bias is left out of the shared test and checked by itself. With input 0, weights and
    // result I8 and an F32 bias, a fully-connected layer (floatBiasOk) is accepted here; a
    // convolution goes on to the I16 rule, which its I8 input 0 fails, and is refused.
    if (op.share({I8}, {bias}) &&
        (op.inIs(bias, {I8, I32}) || (floatBiasOk && op.in(bias) == F32))) {
      return true;
    }
    // A float bias is accepted with I8 operands at most: floatBiasOk plays no part for I16, where
    // the bias must be I16 or I32.
    return op.share({I16}, {bias}) && op.inIs(bias, {I16, I32});
  }
  // Nothing is ignored for float, so the bias must have the same kind as the rest: F32 operands
  // with an F16 bias are refused.
  return op.share({F32, F16, BF16});
}

/// Embedding tables of fused rows with float or float16 weights and
/// results, by the kind of the table (input 0).
bool supportsFusedTable(const Operands &op, bool fp16WeightsOnly) {
  // The kind of the table fixes which weights and results may go with it. Inputs 2 and 3 are not
  // read here; the two callers test them.
  switch (op.in(0)) {
  case UI8F16:
  case UI4F16:
    // The result must be F16 for these two tables even when the weights are F32, which is possible
    // only with fp16WeightsOnly unset.
    return op.inIs(1, fp16WeightsOnly ? Kinds{F16} : Kinds{F32, F16}) &&
           op.out(0) == F16;
  case UI4F:
    // The flag removes UI4F tables altogether. Without it they follow the same rule as UI8F, hence
    // the fallthrough.
    if (fp16WeightsOnly) {
      return false;
    }
    [[fallthrough]];
  case UI8F:
    // Weights and result have to agree: F16 with F16 or F32 with F32, never a mix. The flag is not
    // consulted here, so a UI8F table with F32 weights and an F32 result is accepted under either
    // setting.
    return (op.in(1) == F16 && op.out(0) == F16) ||
           (op.in(1) == F32 && op.out(0) == F32);
  default:
    return false;
  }
}

// Inputs 6 and 7 must agree on I32I or I64I, while input 3 chooses between the two independently.
// So input 3 as I64I with 6 and 7 as I32I is accepted, but 6 as I32I with 7 as I64I is not. The
// result kinds are not constrained.
bool supportsSplitEmbeddingBags(const Operands &op) {
  return ((op.in(6) == I32I && op.in(7) == I32I) ||
          (op.in(6) == I64I && op.in(7) == I64I)) &&
         op.in(0) == U8I && op.in(1) == U8I && op.in(4) == U8I &&
         op.in(2) == I32I && op.inIs(3, {I32I, I64I}) && op.in(5) == I32I;
}

// Answers from the node kind and the operand kinds alone; shapes, scales and offsets play no part.
// It must stay written out by hand: deriving a case from the catalogue would make the comparison
// below check the catalogue against itself.
bool referenceSupport(const NodeInfo &NI) {
  const Operands op(NI);
  using K = Kinded::Kind;
  switch (NI.getKind()) {
  // Any element kind.
  case K::SaveNodeKind:
  // These cases return without reading an operand, so even an input and a result of different
  // kinds are accepted.
  case K::ReshapeNodeKind:
  case K::TransposeNodeKind:
  case K::FlipNodeKind:
    return true;

  // One kind shared by every operand.
  case K::AddNodeKind:
  case K::MulNodeKind:
  case K::SubNodeKind:
  case K::DivNodeKind:
  case K::MaxNodeKind:
  case K::MinNodeKind:
  case K::BatchedReduceMinNodeKind:
  case K::BatchedReduceMaxNodeKind:
  case K::ClipNodeKind:
    // Results count as operands too: an Add of two F32 inputs with an F16 result is refused,
    // although both kinds are in the list.
    return op.share({F32, F16, BF16, I8, I32I, I64I});
  case K::FmodNodeKind:
  case K::BatchedReduceProdNodeKind:
  case K::CumSumNodeKind:
    return op.share({F32, F16, BF16, I32I, I64I});
  case K::AvgPoolNodeKind:
  case K::AdaptiveAvgPoolNodeKind:
  case K::BatchedReduceAddNodeKind:
    return op.share({F32, F16, BF16, I8, I32I});
  case K::MatMulNodeKind:
    return op.share({F32, F16, BF16, I8, I16});
  case K::PowNodeKind:
  case K::LeakyReluNodeKind:
    return op.share({F32, F16, BF16, I8});
  case K::LocalResponseNormalizationNodeKind:
  case K::LayerNormalizationNodeKind:
  case K::LogNodeKind:
  case K::ExpNodeKind:
  case K::SigmoidNodeKind:
  case K::TanhNodeKind:
  case K::SoftPlusNodeKind:
  case K::BatchMatMulNodeKind:
  case K::CollectRpnProposalsNodeKind:
    return op.share({F32, F16, BF16});
  case K::BBoxTransformNodeKind:
    return op.share({F32, F16});
  case K::ConvTransposeNodeKind:
  case K::AvgPoolGradNodeKind:
  case K::AdaptiveAvgPoolGradNodeKind:
  case K::LocalResponseNormalizationGradNodeKind:
  case K::QuantizationProfileNodeKind:
  case K::BatchedPairwiseDotProductNodeKind:
  case K::BatchedPairwiseDotProductGradNodeKind:
    return op.share({F32});
  case K::AbsNodeKind:
  case K::FloorNodeKind:
  case K::TruncateNodeKind:
  case K::SinNodeKind:
  case K::CosNodeKind:
  case K::ErfNodeKind:
  case K::AcosNodeKind:
  case K::AsinNodeKind:
  case K::AtanNodeKind:
    return op.share({F32, F16, I8});
  case K::SignNodeKind:
  case K::CeilNodeKind:
  case K::RoundNodeKind:
  case K::SqrtNodeKind:
  case K::RsqrtNodeKind:
  case K::ReciprocalNodeKind:
    return op.share({F32, I8});
  case K::NegNodeKind:
    return op.share({F32, I32I, I8});
  case K::AndNodeKind:
  case K::OrNodeKind:
  case K::XorNodeKind:
  case K::NotNodeKind:
    return op.share({BOOL});
  case K::BitwiseAndNodeKind:
  case K::BitwiseOrNodeKind:
  case K::BitwiseXorNodeKind:
    return op.share({BOOL, I32I, I64I});
  case K::BitwiseNotNodeKind:
  case K::ModuloNodeKind:
    return op.share({I32I, I64I});
  case K::LengthsToRangesNodeKind:
  case K::LengthsRangeFillNodeKind:
    return op.share({I32I});
  case K::ConcatNodeKind:
  case K::InsertTensorNodeKind:
  case K::SplatNodeKind:
  case K::TouchNodeKind:
    return op.share({F32, F16, BF16, I8, UI8, I16, I32I, I64I, BOOL});
  case K::SliceNodeKind:
    // Differs from the Concat group above by one kind: I32 is accepted here and I16 is not, while
    // the group above has it the other way round.
    return op.share({F32, F16, BF16, I8, UI8, I32, I32I, I64I, BOOL});
  case K::SpaceToDepthNodeKind:
    return op.share({F32, F16, BF16, I8, UI8, I32I, I64I});
  case K::ResizeNearestNodeKind:
    return op.share({F32, F16, BF16, I8, UI8, I16, I32, I32I, I64I});
  case K::ResizeBilinearNodeKind:
    // Not the same set as for ResizeNearest: BOOL is accepted and UI8 is not.
    return op.share({F32, F16, BF16, I8, I16, I32, I32I, I64I, BOOL});
  case K::IntLookupTableNodeKind:
    return op.share({I8, I16});
  case K::RescaleQuantizedNodeKind:
    return op.share({I8, I16, I32});

  // One shared kind but for the named operands.
  case K::MaxPoolNodeKind:
    // Result 1 is taken out of the shared test because its required I64I is not in the list; left
    // in, it would make the rule refuse every assignment.
    return op.share({F32, F16, BF16, I8}, {}, {1}) && op.out(1) == I64I;
  case K::TopKNodeKind:
    return op.share({F32, F16, BF16, I8}, {}, {1}) && op.outIs(1, {I32I, I64I});
  case K::ArgMaxNodeKind:
  case K::ArgMinNodeKind:
    // With result 0 ignored, the shared test covers the input, and the index result picks I32I or
    // I64I on its own.
    return op.share({F32, F16, I8}, {}, {0}) && op.outIs(0, {I32I, I64I});
  case K::CmpEQNodeKind:
  case K::CmpNEQNodeKind:
  case K::CmpLTNodeKind:
  case K::CmpLTENodeKind:
    // BOOL is missing from the shared list, so comparing two BOOL inputs is refused even though
    // the result has to be BOOL.
    return op.share({F32, F16, BF16, I8, I16, I32I, I64I}, {}, {0}) &&
           op.out(0) == BOOL;
  case K::IsNaNNodeKind:
    return op.share({F32, F16, BF16}, {}, {0}) && op.out(0) == BOOL;
  case K::SoftMaxNodeKind:
  case K::LogSoftMaxNodeKind:
    return op.share({F32, F16, BF16}, {1}) && op.inIs(1, {I32I, I64I});
  case K::CrossEntropyLossNodeKind:
    return op.share({F32, F16, BF16}, {1}) && op.in(1) == I64I;
  case K::SelectNodeKind:
    return op.share({F32, F16, BF16, I8}, {0}) && op.in(0) == BOOL;
  case K::LengthsSumNodeKind:
    return op.share({F32, F16, BF16}, {1}) && op.in(1) == I32I;
  case K::EmbeddingNodeKind:
    return op.share({F32, F16, BF16}, {1}) && op.inIs(1, {I32I, I64I});
  case K::BatchOneHotNodeKind:
    return op.share({F32, F16, BF16, I8, I32I, I64I}, {1}) && op.in(1) == I32I;
  case K::SparseLengthsSumNodeKind:
    return op.share({F32, F16, BF16, I8}, {1, 2}) && op.inIs(1, {I32I, I64I}) &&
           op.in(2) == I32I;
  case K::SparseLengthsWeightedSumNodeKind:
    return op.share({F32, F16, BF16, I8}, {2, 3}) && op.inIs(2, {I32I, I64I}) &&
           op.in(3) == I32I;
  case K::EmbeddingBagNodeKind:
    // Inputs 2 and 3 must agree with each other, which two separate inIs tests would not enforce:
    // I32I with I64I has to be refused.
    return op.share({F32, F16, BF16}, {2, 3}) &&
           ((op.in(2) == I32I && op.in(3) == I32I) ||
            (op.in(2) == I64I && op.in(3) == I64I));
  case K::BatchedUnaryEmbeddingsBagsNodeKind:
    return op.share({F32, F16, BF16}, {1, 2, 3}) &&
           ((op.in(1) == I32I && op.in(2) == I32I && op.in(3) == I32I) ||
            (op.in(1) == I64I && op.in(2) == I64I && op.in(3) == I64I));
  case K::RowwiseQuantizedSparseLengthsWeightedSumNodeKind:
    // The table (input 0) is plain UI8, and inputs 4 and 5 are integers. What remains, the other
    // inputs and the result, must share one float kind.
    return op.share({F32, F16, BF16}, {0, 4, 5}) && op.in(0) == UI8 &&
           op.inIs(4, {I32I, I64I}) && op.in(5) == I32I;
  case K::BatchSparseToDenseNodeKind:
    // Inputs 0 and 1 are tested separately, so one may be I32I while the other is I64I, unlike the
    // embedding bags above.
    return op.share({F32, F16, BF16}, {0, 1}) && op.inIs(0, {I32I, I64I}) &&
           op.inIs(1, {I32I, I64I});
  case K::GatherRangesNodeKind:
    // The data (input 0) may have any kind as long as result 0 repeats it. The shared test covers
    // just the operands left over, which must agree on I32I or I64I.
    return op.share({I32I, I64I}, {0}, {0}) && op.out(0) == op.in(0);
  case K::ROIAlignNodeKind:
    return op.inIs(2, {I32I, I64I}) && op.share({F32, F16}, {2});
  case K::ConvolutionGradNodeKind:
    // Result 0 is ignored and not tested afterwards, so it may have any kind.
    return op.share({F32}, {}, {0});
  case K::MaxPoolGradNodeKind:
    return op.share({F32}, {3, 4}) && op.in(3) == I64I && op.in(4) == I64I;
  case K::SoftMaxGradNodeKind:
    // Result 1 is left free here, while CrossEntropyLossGrad below insists on I64I for it.
    return op.share({F32}, {1}, {1}) && op.in(1) == I64I;
  case K::CrossEntropyLossGradNodeKind:
    return op.share({F32}, {1}, {1}) && op.in(1) == I64I && op.out(1) == I64I;
  case K::SparseLengthsWeightedSumGradNodeKind:
    // Results 2 and 3 are left free; only the inputs at the same positions have fixed kinds.
    return op.share({F32}, {2, 3}, {2, 3}) && op.in(2) == I64I &&
           op.in(3) == I32I;

  // Float, or quantized with a bias.
  case K::ConvolutionNodeKind:
  case K::Convolution3DNodeKind:
    return supportsBiasedOp(op, 2, /*floatBiasOk=*/false);
  case K::FullyConnectedNodeKind:
    return supportsBiasedOp(op, 2, /*floatBiasOk=*/true);
  case K::BatchedAddNodeKind:
    return supportsBiasedOp(op, 1, /*floatBiasOk=*/false);

  // Fixed kinds per operand.
  case K::ChannelwiseQuantizedConvolutionNodeKind:
    // The I8 and the I16 form are written as whole alternatives so that they cannot mix: I8 data
    // with I16 filters matches neither. Inputs 3 to 6 have the same kinds in both forms.
    return ((op.in(0) == I8 && op.in(1) == I8 && op.inIs(2, {I8, I32}) &&
             op.out(0) == I8) ||
            (op.in(0) == I16 && op.in(1) == I16 && op.inIs(2, {I16, I32}) &&
             op.out(0) == I16)) &&
           op.in(3) == F32 && op.in(4) == I32I && op.in(5) == F32 &&
           op.in(6) == I32I;
  case K::RowwiseQuantizedFullyConnectedNodeKind:
    return op.in(0) == I8 && op.in(1) == I8 && op.in(2) == F32 &&
           op.in(3) == I32I && op.inIs(4, {I8, I32}) && op.out(0) == I8;
  case K::DynamicQuantizedFullyConnectedNodeKind:
    return op.inIs(0, {F32, F16}) && op.in(1) == I8 && op.in(2) == F32;
  case K::DynamicRowwiseQuantizedFullyConnectedNodeKind:
    return op.inIs(0, {F32, F16}) && op.in(1) == I8 && op.in(2) == F32 &&
           op.in(3) == F32 && op.in(4) == I32I;
  case K::BatchNormalizationNodeKind:
    // The data kind and the kind of inputs 1 to 4 are chosen independently, so I8 or F16 data with
    // four F32 inputs is accepted. Those four must agree among themselves.
    return op.inIs(0, {F32, F16, I8}) &&
           ((op.in(1) == F32 && op.in(2) == F32 && op.in(3) == F32 &&
             op.in(4) == F32) ||
            (op.in(1) == F16 && op.in(2) == F16 && op.in(3) == F16 &&
             op.in(4) == F16)) &&
           op.out(0) == op.in(0);
  case K::BucketizeNodeKind:
    return op.in(0) == F32 && op.out(0) == I32I;
  case K::NonZeroNodeKind:
    return op.in(0) == BOOL && op.out(0) == I32I;
  case K::QuantizeNodeKind:
    // Source and target are independent: 3 float kinds times 4 quantized kinds give 12 accepted
    // pairs.
    return op.inIs(0, {F32, F16, BF16}) && op.outIs(0, {I8, UI8, I16, I32});
  case K::DequantizeNodeKind:
    return op.inIs(0, {I8, UI8, I16, I32, UI8F}) &&
           op.outIs(0, {F32, F16, BF16});
  case K::ConvertToNodeKind: {
    // The named list keeps its backing array alive for as long as it is in scope, so it can serve
    // both tests. The 6 kinds give 36 pairs, a kind to itself included; UI8F to UI8F16 is the one
    // pair outside them.
    const Kinds plain = {F32, F16, BF16, I32I, I64I, BOOL};
    return (op.inIs(0, plain) && op.outIs(0, plain)) ||
           (op.in(0) == UI8F && op.out(0) == UI8F16);
  }
  case K::EmbeddingBagByteRowwiseOffsetsNodeKind:
    return ((op.in(2) == I32I && op.in(3) == I32I) ||
            (op.in(2) == I64I && op.in(3) == I64I)) &&
           supportsFusedTable(op, /*fp16WeightsOnly=*/true);
  case K::FusedRowwiseQuantizedSparseLengthsWeightedSumNodeKind:
    return op.inIs(2, {I32I, I64I}) && op.in(3) == I32I &&
           supportsFusedTable(op, /*fp16WeightsOnly=*/false);
  case K::IntNBitSplitEmbeddingBagsNodeKind:
    return supportsSplitEmbeddingBags(op);
  case K::IntNBitSplitEmbeddingWeightedBagsNodeKind:
    return supportsSplitEmbeddingBags(op) && op.inIs(8, {F32, F16});
  case K::FillExamplesWithIndicatorNodeKind:
    return op.out(0) == op.in(0) && op.inIs(1, {I32I, I64I, BOOL});
  case K::SparseToDenseMaskNodeKind:
    return op.in(0) == I64I && op.in(3) == I32I && op.in(2) == op.in(1) &&
           op.out(0) == op.in(1);
  case K::GatherNodeKind:
  case K::GatherElementsNodeKind:
    return op.out(0) == op.in(0) && op.inIs(1, {I32I, I64I});
  case K::GatherNDNodeKind:
    // Unlike Gather above, the result is not compared with the data; the indices are the whole
    // rule.
    return op.inIs(1, {I32I, I64I});
  case K::ScatterDataNodeKind:
    return op.inIs(1, {I32I, I64I}) && op.in(2) == op.in(0) &&
           op.out(0) == op.in(0);
  case K::SparseLabelSplitNodeKind:
    return op.in(0) == I32I && op.in(1) == I64I && op.out(0) == op.in(2) &&
           op.out(1) == I32I && op.out(2) == I32I;
  case K::TraceEventNodeKind:
    return op.in(0) == I64I;
  case K::GaussianFillNodeKind:
    return op.out(0) == F16;
  case K::AudioSpectrogramNodeKind:
    return op.in(0) == F32 && op.out(0) == F32;
  case K::MFCCNodeKind:
    return op.in(0) == F32 && op.out(0) == F32;
  case K::NonMaxSuppressionNodeKind:
    return op.in(0) == F32 && op.in(1) == F32 &&
           ((op.out(0) == I32I && op.out(1) == I32I) ||
            (op.out(0) == I64I && op.out(1) == I64I));
  case K::TFLiteDetectionPostProcessNodeKind:
    return op.in(0) == F32 && op.in(1) == F32 && op.in(2) == F32 &&
           op.out(0) == F32 && op.out(1) == I32I && op.out(2) == F32 &&
           op.out(3) == I32I;

  // Everything else, the kinds that must be lowered away among them (Pad,
  // Relu, Gemm, ...), is refused.
  default:
    // A node kind without a case above never adds to SupportComparison's accepted count, so it
    // stays out of the total that the test checks at its end.
    return false;
  }
}

//===----------------------------------------------------------------------===//
// The comparison
//===----------------------------------------------------------------------===//

/// Element kinds of every input and result of one question.
struct Assignment {
  // Positions match the node's own inputs and results, so the sizes have to equal the numIn and
  // numOut of the comparison that checks it.
  std::vector<ElemKind> in, out;
};

/// Asks the interpreter and the reference about every element-kind
/// assignment it is given for one node kind.
class SupportComparison {
public:
  SupportComparison(Kinded::Kind kind, unsigned numIn, unsigned numOut)
      : kind_(kind), numIn_(numIn), numOut_(numOut) {
    // Builds one type per element kind in rising order, so that check can index types_ by the
    // kind's number. Quantized kinds that are not fused get scale 0.5 and offset 1. The shape is
    // {4} throughout, so two questions differ in element kinds alone.
    for (unsigned k = 0; k < numElemKinds; ++k) {
      const ElemKind ek = ElemKind(k);
      types_.push_back(isQuantizedElemKind(ek) && !isFusedQuantizedElemKind(ek)
                           ? M_.uniqueType(ek, {4}, 0.5f, 1)
                           : M_.uniqueType(ek, {4}));
    }
  }

  /// Compares the answers for \p ops; false (with the case reported) when
  /// they differ.
  bool check(const Assignment &ops) {
    std::vector<TypeRef> in, out;
    for (ElemKind k : ops.in) {
      in.push_back(types_[unsigned(k)]);
    }
    for (ElemKind k : ops.out) {
      out.push_back(types_[unsigned(k)]);
    }
    const NodeInfo NI(kind_, in, out);
    const bool expected = referenceSupport(NI);
    // Counts what the reference accepts, before and regardless of the interpreter's answer. The
    // bool adds 0 or 1.
    accepted_ += expected;
    if (B_.isOpSupported(NI) == expected) {
      return true;
    }
    // ADD_FAILURE records the failure without leaving the function. The false return is what lets
    // the callers stop.
    ADD_FAILURE() << Kinded::getKindName(kind_) << " with " << text(ops)
                  << ": the reference answers " << expected;
    return false;
  }

  /// \p seed and every assignment that differs from it in one operand.
  bool checkNeighbours(const Assignment &seed) {
    // With 3 operands and N element kinds this asks 1 + 3 * N questions. The seed's own assignment
    // comes up again once per operand, which is harmless but raises the accepted count, so that
    // count is a sign of reach and no number of distinct cases.
    if (!check(seed)) {
      return false;
    }
    // Pointers to members let one loop body serve both the inputs and the results.
    for (auto side : {&Assignment::in, &Assignment::out}) {
      for (size_t i = 0; i < (seed.*side).size(); ++i) {
        // A fresh copy per position puts the previously varied operand back to the seed's kind.
        // Sharing one copy would let the changes pile up, and the cases would no longer be one
        // operand away.
        Assignment ops = seed;
        for (unsigned k = 0; k < numElemKinds; ++k) {
          (ops.*side)[i] = ElemKind(k);
          // Stops at the first difference; one wrong rule could otherwise report a failure for a
          // large share of the assignments.
          if (!check(ops)) {
            return false;
          }
        }
      }
    }
    return true;
  }

  Assignment uniform(ElemKind k) const {
    return {std::vector<ElemKind>(numIn_, k),
            std::vector<ElemKind>(numOut_, k)};
  }

  unsigned numIn() const { return numIn_; }
  unsigned numOut() const { return numOut_; }
  size_t accepted() const { return accepted_; }

private:
  static std::string text(const Assignment &ops) {
    std::string s = "inputs";
    for (ElemKind k : ops.in) {
      s += " " + Type::getElementName(k).str();
    }
    s += ", results";
    for (ElemKind k : ops.out) {
      s += " " + Type::getElementName(k).str();
    }
    return s;
  }

  Kinded::Kind kind_;
  unsigned numIn_, numOut_;
  // Makes the types that types_ refers to, so it has to live as long as they are used.
  Module M_;
  std::vector<TypeRef> types_;
  Interpreter B_;
  size_t accepted_ = 0;
};

/// The first kind of \p kinds at or after position \p choice (cyclic).
ElemKind pick(ElemKindSet kinds, unsigned choice) {
  // For a set holding the kinds numbered 0 and 3, choice 1 gives 3 and choice 4 wraps round to 0.
  // Running choice through all the kinds therefore returns each member of the set at least once.
  for (unsigned step = 0; step < numElemKinds; ++step) {
    const ElemKind k = ElemKind((choice + step) % numElemKinds);
    if (kinds.contains(k)) {
      return k;
    }
  }
  // Reached for an empty set alone, since the loop above visits every kind once.
  return ElemKind::FloatTy;
}

/// Assignments that satisfy each alternative of \p rule, one per choice of
/// kinds: the operands a test names take a kind of its set, the others the
/// kind of the rule's all-but test.
std::vector<Assignment> seedsOf(const NodeSupportRule &rule,
                                const SupportComparison &cmp) {
  std::vector<Assignment> seeds;
  llvm::ArrayRef<OperandTest> tests = rule.getTests();
  size_t begin = 0;
  // Each round handles the tests between two OrElse marks. For the tests A, OrElse, B the ranges
  // are [0, 1) and [2, 3), and begin then becomes 4 and ends the loop. The <= lets a rule without
  // tests through once, which yields plain FloatTy seeds.
  while (begin <= tests.size()) {
    size_t end = begin;
    while (end < tests.size() && tests[end].form != OperandTest::Form::OrElse) {
      ++end;
    }
    for (unsigned choice = 0; choice < numElemKinds; ++choice) {
      Assignment ops = cmp.uniform(ElemKind::FloatTy);
      for (size_t t = begin; t < end; ++t) {
        // The all-but tests go first since they fill every operand they do not name. The second
        // pass then overwrites the named ones; in the reverse order a named operand could lose its
        // kind again.
        if (tests[t].allBut) {
          const ElemKind k = pick(tests[t].kinds, choice);
          for (unsigned i = 0; i < cmp.numIn(); ++i) {
            // The operands are a bit mask: inputs = 0b110 names inputs 1 and 2. The i < 32 test
            // keeps the shift in range, and positions from 32 on count as not named.
            if (!(i < 32 && (tests[t].operands.inputs >> i & 1))) {
              ops.in[i] = k;
            }
          }
          for (unsigned i = 0; i < cmp.numOut(); ++i) {
            if (!(i < 32 && (tests[t].operands.results >> i & 1))) {
              ops.out[i] = k;
            }
          }
        }
      }
      for (size_t t = begin; t < end; ++t) {
        if (tests[t].allBut) {
          continue;
        }
        // All tests of an alternative use the same choice, so two operands with the same set get
        // the same kind. Rules that want two index operands to agree are met by such seeds.
        const ElemKind k = pick(tests[t].kinds, choice);
        for (unsigned i = 0; i < cmp.numIn(); ++i) {
          if (i < 32 && (tests[t].operands.inputs >> i & 1)) {
            ops.in[i] = k;
          }
        }
        for (unsigned i = 0; i < cmp.numOut(); ++i) {
          if (i < 32 && (tests[t].operands.results >> i & 1)) {
            ops.out[i] = k;
          }
        }
      }
      seeds.push_back(ops);
    }
    // Steps over the OrElse mark itself.
    begin = end + 1;
  }
  return seeds;
}

TEST(InterpreterSupport, EveryNodeKindAnswersAsItsOperatorSupportRules) {
  Module M;
  Function *F = M.createFunction("F");
  auto *a = M.createPlaceholder(ElemKind::FloatTy, {4}, "a", false);
  auto *b = M.createPlaceholder(ElemKind::FloatTy, {4}, "b", false);
  TypeRef ty = M.uniqueType(ElemKind::FloatTy, {4});
  // A fixed seed makes the random sample the same on every run, so a reported case can be
  // reproduced.
  std::mt19937 rng(7);
  const NodeSupportTable &catalogue = NodeSupportTable::catalogue();
  size_t kinds = 0;
  for (unsigned k = unsigned(Kinded::FirstGraphNodeKind);
       k <= unsigned(Kinded::LastGraphNodeKind); ++k) {
    const Kinded::Kind kind = Kinded::Kind(k);
    // The sample node serves to learn how many inputs and results the kind has. Its FloatTy
    // operands are not what gets compared.
    Node *N = makeSampleNode(kind, "n", ty, a, b);
    ASSERT_NE(N, nullptr) << Kinded::getKindName(kind);
    F->addNode(N);
    SupportComparison cmp(kind, N->getNumInputs(), N->getNumResults());
    // These seeds do not depend on the catalogue, so they are tried whatever its rule for the kind
    // says. The ASSERT ends the whole test at the first difference, and later node kinds are then
    // not looked at.
    for (unsigned e = 0; e < numElemKinds; ++e) {
      ASSERT_TRUE(cmp.checkNeighbours(cmp.uniform(ElemKind(e))));
    }
    // Rules that fix several operands at different kinds are out of reach of the uniform seeds and
    // unlikely to be hit by chance. Seeds built from the catalogue's rule start at such
    // combinations.
    for (const Assignment &seed : seedsOf(catalogue.getRule(kind), cmp)) {
      ASSERT_TRUE(cmp.checkNeighbours(seed));
    }
    // 200 assignments with every operand drawn independently, to look away from the rules' edges
    // as well. They are checked without their neighbours.
    for (int i = 0; i < 200; ++i) {
      Assignment ops = cmp.uniform(ElemKind::FloatTy);
      for (auto *side : {&ops.in, &ops.out}) {
        for (ElemKind &e : *side) {
          e = ElemKind(rng() % numElemKinds);
        }
      }
      ASSERT_TRUE(cmp.check(ops));
    }
    // Adds 1 for a node kind with at least one accepted assignment. A rule that no seed could
    // satisfy would pass all comparisons with two refusals, and this count would reveal it.
    kinds += cmp.accepted() > 0;
  }
  // The search reached accepted combinations of each of the 136 kinds that
  // the reference names.
  EXPECT_EQ(kinds, 136u);
}

} // namespace
