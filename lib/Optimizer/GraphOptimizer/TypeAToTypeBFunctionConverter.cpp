/*
 * Rewrites a graph's precision in place by inserting ConvertTo nodes, and optional clips, on the
 * edges between nodes. The converter class supplies hooks to its FunctionConverter base: whether a
 * node may change, which type each input or result gets, and how the bridging nodes are built.
 * Storage is handled apart from that, after the node conversion, by a round trip through the
 * target kind. The free functions at the end drive the converter or walk the node list themselves
 * to change fused-row formats and index width. All of them take their choices from a
 * PrecisionConfiguration, apart from the index pass, which ignores it.
 */
#include "tarq/Optimizer/GraphOptimizer/TypeAToTypeBFunctionConverter.h"

#include "tarq/Base/Tensor.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"

#include <vector>

namespace tarq {

using Kind = Kinded::Kind;

// One set serves as either an allow list or a deny list. With an empty set, allow-list mode
// converts no kind at all, while deny-list mode converts every kind.
bool isConvertedKind(const PrecisionConfiguration &precConfig, Kind kind) {
  const bool listed = precConfig.precisionModeKindSet.count(kind);
  return precConfig.useSetAsWhitelist ? listed : !listed;
}

namespace {

bool isHalfKind(ElemKind kind) {
  return kind == ElemKind::Float16Ty || kind == ElemKind::BFloat16Ty;
}

/// Input \p idx of \p node is float and input \p dataIdx is quantized (or,
/// with \p orHalf, half precision).
bool floatBiasOverQuantizedData(const Node &node, unsigned biasIdx,
                                unsigned dataIdx, bool orHalf = false) {
  const NodeValue bias = node.getNthInput(biasIdx);
  const ElemKind data = node.getNthInput(dataIdx).getElementType();
  return bias.getElementType() == ElemKind::FloatTy &&
         (isQuantizedElemKind(data) ||
          (orHalf && data == ElemKind::Float16Ty));
}

} // namespace

// The parent module is kept because new types are uniqued there. Both F and the module are used by
// later calls.
TypeAToTypeBFunctionConverter::TypeAToTypeBFunctionConverter(
    Function &F, ElemKind fromKind, ElemKind toKind,
    const PrecisionConfiguration &precConfig)
    : FunctionConverter(F), mod_(*F.getParent()), dstKind_(toKind),
      srcKind_(fromKind), precConfig_(precConfig) {}

// A null result means "leave this value alone". Values of any kind other than srcKind_, such as
// quantized data or integer indices, therefore pass through; the rest keep their shape and change
// only the element kind.
TypeRef
TypeAToTypeBFunctionConverter::getTargetTypeForOutput(const NodeValue &out) const {
  if (out.getElementType() != srcKind_) {
    return nullptr;
  }
  return mod_.uniqueType(dstKind_, out.dims());
}

// Exempts particular operands of a node that is otherwise converted, then falls back to the rule
// for results, applied to the value this input reads. An exempt operand gets null even when its
// kind is srcKind_.
TypeRef TypeAToTypeBFunctionConverter::getTargetTypeForInput(const Node &use,
                                                             unsigned idx) const {
  switch (use.getKind()) {
  case Kind::DynamicQuantizedFullyConnectedNodeKind:
    if (idx == DynamicQuantizedFullyConnectedNode::BiasIdx) {
      return nullptr;
    }
    break;
  // Here the scales stay in their own kind as well as the bias.
  case Kind::DynamicRowwiseQuantizedFullyConnectedNodeKind:
    if (idx == DynamicRowwiseQuantizedFullyConnectedNode::BiasIdx ||
        idx == DynamicRowwiseQuantizedFullyConnectedNode::ScalesIdx) {
      return nullptr;
    }
    break;
  // Unlike the dynamic quantized cases above, this exemption depends on the configuration. With
  // the flag off, a float bias is converted like the other inputs.
  case Kind::FullyConnectedNodeKind:
    // The bias keeps reading its producer, whichever of its results it is.
    if (precConfig_.skipBiasFP32ToFP16Convert &&
        idx == FullyConnectedNode::BiasIdx) {
      return nullptr;
    }
    break;
  default:
    break;
  }
  return getTargetTypeForOutput(use.getNthInput(idx));
}

// Vetoes come first and the base class has the last word. The operand checks run before the
// configured kind set, so listing a kind there cannot force through a node that mixes a float bias
// with quantized data.
bool TypeAToTypeBFunctionConverter::canConvert(const Node &node) const {
  // The bias checks matter only when going from float to a 16-bit kind, since that is when
  // converting the node would turn its float bias into half beside quantized data. The whole node
  // is refused, not just the bias.
  if (srcKind_ == ElemKind::FloatTy && isHalfKind(dstKind_)) {
    switch (node.getKind()) {
    case Kind::ConvolutionNodeKind:
    case Kind::ChannelwiseQuantizedConvolutionNodeKind:
    case Kind::ConvTransposeNodeKind:
    case Kind::Convolution3DNodeKind:
    case Kind::FullyConnectedNodeKind:
      // For these five kinds input 0 is the data and input 2 the bias. A convolution with Int8
      // data and a float bias is refused; one whose data is float passes this check.
      if (floatBiasOverQuantizedData(node, 2, 0)) {
        return false;
      }
      break;
    case Kind::RowwiseQuantizedFullyConnectedNodeKind:
      if (floatBiasOverQuantizedData(
              node, RowwiseQuantizedFullyConnectedNode::BiasIdx, 0)) {
        return false;
      }
      break;
    // Stricter than the cases above: Float16 data with a float bias is also left as it is, so this
    // mixed form survives the conversion.
    case Kind::BatchNormalizationNodeKind:
      if (floatBiasOverQuantizedData(node, BatchNormalizationNode::BiasIdx, 0,
                                     /*orHalf=*/true)) {
        return false;
      }
      break;
    default:
      break;
    }
  }
  if (!isConvertedKind(precConfig_, node.getKind())) {
    return false;
  }
  return FunctionConverter::canConvert(node);
}

// Builds the bridge for one edge and returns its last node, the one whose result stands in for
// val. isInput tells a value entering the node from a result being carried back to its old kind;
// destTy gives the direction.
Node *TypeAToTypeBFunctionConverter::createConversion(Function &function,
                                                      const Node &node,
                                                      NodeValue &val,
                                                      TypeRef destTy,
                                                      bool isInput) {
  // Results are clipped whenever clipFP16 is set; clipFP16SkipInputs lifts the clip from inputs
  // only. With both flags set, an input gets a bare ConvertTo, while a result still goes through
  // the switch below.
  bool clip = isHalfKind(dstKind_) && precConfig_.clipFP16 &&
              (!isInput || !precConfig_.clipFP16SkipInputs);
  if (clip) {
    switch (node.getKind()) {
    case Kind::ReshapeNodeKind:
    case Kind::TransposeNodeKind:
    case Kind::ConcatNodeKind:
    case Kind::SliceNodeKind:
    case Kind::GatherNodeKind:
    case Kind::TileNodeKind:
      // Data movement cannot leave the range its input is in.
      clip = false;
      break;
    case Kind::SigmoidNodeKind:
    case Kind::TanhNodeKind:
      // Their results lie in [-1, 1] already.
      clip = isInput;
      break;
    case Kind::ConvertToNodeKind:
      clip = !isHalfKind(node.getNthInput(0).getElementType());
      break;
    default:
      break;
    }
  }
  const std::string name = val.getNode()->getName().str();
  if (!clip) {
    return function.createConvertTo(name + "_converted", val, destTy);
  }
  const ElemKind from = val.getElementType();
  const ElemKind to = destTy->getElementType();
  // The clip nodes work on 16-bit values, so on the way down the conversion comes first and the
  // clip is the node returned. A float of 1e6 overflows Float16 in the conversion, and the clip
  // then acts on that result.
  if (from == ElemKind::FloatTy && to == ElemKind::Float16Ty) {
    auto *convert = function.createConvertTo(name + "_converted", val, destTy);
    return function.createClipMinMaxFP16(name + "_clipped", convert);
  }
  if (from == ElemKind::FloatTy && to == ElemKind::BFloat16Ty) {
    auto *convert = function.createConvertTo(name + "_converted", val, destTy);
    return function.createClipMinMaxBFloat16(name + "_clipped", convert);
  }
  // A 16-bit result carried back to its old kind, clipped to the range of
  // its own kind.
  auto *clipped =
      from == ElemKind::BFloat16Ty
          ? function.createClipMinMaxBFloat16(name + "_clipped", val)
          : function.createClipMinMaxFP16(name + "_clipped", val);
  // The order is reversed on the way back: the clip must see the value while it is still 16-bit,
  // so the conversion to destTy comes last.
  return function.createConvertTo(name + "_converted", clipped, destTy);
}

// Converts a tensor's payload in place. The kind comes from dstKind_, not from the type argument,
// which is unused.
void TypeAToTypeBFunctionConverter::convertTensor(Tensor &tensor, TypeRef) {
  // The tensor keeps its kind when the copy cannot be had; the function
  // carries the error to its compile.
  Expected<Tensor> converted = tensor.tryGetCopyConvertedToType(
      dstKind_, "the " + Type::getElementName(dstKind_).str() + " copy of a " +
                    tensor.getType().toString() + " tensor");
  if (!converted) {
    // Taking the error out hands it to the function. Returning here leaves the tensor untouched,
    // so callers cannot assume its kind changed.
    function_.recordFailure(converted.takeError());
    return;
  }
  tensor = std::move(*converted);
}

// Sends a storage node's value through the target kind and back, so its users see the reduced
// precision while the storage and their input types stay as they were. The chain is storage,
// ConvertTo, optional clip, ConvertTo back. Storage of another kind is skipped.
void TypeAToTypeBFunctionConverter::convertAndClipStorageNode(Storage &storage,
                                                              bool clip) {
  if (storage.getElementType(0) != srcKind_) {
    return;
  }
  Function &F = function_;
  auto *to = F.createConvertTo(storage.getName().str() + "convert_to",
                               storage.getOutput(), dstKind_);
  NodeValue last = to->getResult();
  if (clip) {
    const std::string name = storage.getName().str() + "_clipped";
    // The clip has to match the 16-bit kind just produced, so this relies on float16Format
    // agreeing with dstKind_, as it does when convertFunctionToFloat16 builds the converter.
    last = precConfig_.float16Format ==
                   PrecisionConfiguration::Float16Format::FP16
               ? F.createClipMinMaxFP16(name, last)->getResult()
               : F.createClipMinMaxBFloat16(name, last)->getResult();
  }
  auto *back = F.createConvertTo(last.getNode()->getName().str() +
                                     "convert_back",
                                 last, srcKind_);
  // The first conversion is excluded from the replacement. Otherwise it would read the end of its
  // own chain, leaving a cycle cut off from the storage.
  storage.getOutput().replaceAllUsesOfWith(back->getResult(), &F, to);
}

// Meant to run after convert(), so that the round-trip nodes added here are not themselves offered
// for conversion.
void TypeAToTypeBFunctionConverter::convertAndClipStorage() {
  Function &F = function_;
  if (precConfig_.convertPlaceholdersToFP16) {
    // Placeholders count as inputs, so clipFP16SkipInputs applies to them; constants below follow
    // clipFP16 alone.
    const bool clip = precConfig_.clipFP16 && !precConfig_.clipFP16SkipInputs;
    for (Placeholder *PH : F.findPlaceholders()) {
      if (isInput(PH, F)) {
        convertAndClipStorageNode(*PH, clip);
      }
    }
  }
  if (precConfig_.convertConstantsToFP16) {
    for (Constant *C : F.findConstants()) {
      // A constant used solely as a fully connected bias must stay in full precision when the bias
      // is exempt. A round trip would lose the digits that getTargetTypeForInput preserved by
      // returning null.
      if (precConfig_.skipBiasFP32ToFP16Convert && C->getNumUsers() == 1) {
        const Node *user = C->getUsers().front().getUser();
        auto *FC = llvm::dyn_cast<FullyConnectedNode>(user);
        if (FC && FC->getBias().getNode() == C) {
          continue;
        }
      }
      convertAndClipStorageNode(*C, precConfig_.clipFP16);
    }
  }
}

// Runs two independent steps: the float to half conversion, and the change of fused rows to half
// scale and offset. Either flag may be set without the other.
void convertFunctionToFloat16(Function *F,
                              const PrecisionConfiguration &precConfig) {
  const ElemKind half =
      precConfig.float16Format == PrecisionConfiguration::Float16Format::FP16
          ? ElemKind::Float16Ty
          : ElemKind::BFloat16Ty;
  TypeAToTypeBFunctionConverter converter(*F, ElemKind::FloatTy, half,
                                          precConfig);
  if (precConfig.convertToFP16) {
    converter.convert();
    converter.convertAndClipStorage();
  }
  if (!precConfig.convertFusedToFP16) {
    return;
  }
  // Each fused row ends in a float scale and offset (8 bytes); the
  // half-precision form takes 4. The nodes appended are never visited.
  Module &M = *F->getParent();
  NodesList &nodes = F->getNodes();
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    Node &N = *it;
    if (!isConvertedKind(precConfig, N.getKind())) {
      continue;
    }
    for (unsigned i = 0, e = N.getNumInputs(); i < e; ++i) {
      NodeValue in = N.getNthInput(i);
      if (in.getElementType() != ElemKind::UInt8FusedQTy) {
        continue;
      }
      // A 10 x 72 tensor holds 64 data bytes and 8 trailing bytes per row, so it becomes 10 x 68.
      // The 1.0 and 0 passed here are not the real parameters, which sit in each row.
      TypeRef T = M.uniqueType(ElemKind::UInt8FusedFP16QTy,
                               {in.dims()[0], in.dims()[1] - 4}, 1.0f, 0);
      auto *convert = F->createConvertTo(
          in.getNode()->getName().str() + ".FP16", in, T);
      N.setNthInput(i, convert->getResult());
    }
  }
}

// The reverse step for embedding lookups: widens the half scale and offset of the table at input
// 0. The kind set is not consulted, and the 8-bit and 4-bit tables have separate flags.
void convertFunctionToFP32ScaleOffset(Function *F,
                                      const PrecisionConfiguration &precConfig) {
  Module &M = *F->getParent();
  NodesList &nodes = F->getNodes();
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    Node &N = *it;
    if (N.getKind() != Kind::EmbeddingBagByteRowwiseOffsetsNodeKind &&
        N.getKind() != Kind::FusedRowwiseQuantizedSparseLengthsWeightedSumNodeKind &&
        N.getKind() != Kind::FusedRowwiseQuantizedSparseLengthsSumNodeKind) {
      continue;
    }
    NodeValue data = N.getNthInput(0);
    ElemKind target;
    if (data.getElementType() == ElemKind::UInt8FusedFP16QTy &&
        precConfig.convert8BitFusedToFP32) {
      target = ElemKind::UInt8FusedQTy;
    } else if (data.getElementType() == ElemKind::UInt4FusedFP16QTy &&
               precConfig.convert4BitFusedToFP32) {
      target = ElemKind::UInt4FusedQTy;
    } else {
      continue;
    }
    // Only the trailing parameters grow, from 4 to 8 bytes, whatever the data width. A 4-bit row
    // of 64 entries takes 32 + 4 = 36 bytes and becomes 40.
    TypeRef T =
        M.uniqueType(target, {data.dims()[0], data.dims()[1] + 4}, 1.0f, 0);
    auto *convert =
        F->createConvertTo(data.getNode()->getName().str() + ".FP32", data, T);
    N.setNthInput(0, convert->getResult());
  }
}

// Gives the weighted fused lookup Int64 indices by placing a ConvertTo on that one input. The
// producer is not changed, so its other users still read the old kind.
void convertFunctionIndicesToInt64(Function *F,
                                   const PrecisionConfiguration &) {
  NodesList &nodes = F->getNodes();
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    auto *SLS =
        llvm::dyn_cast<FusedRowwiseQuantizedSparseLengthsWeightedSumNode>(&*it);
    // Indices that are already Int64 need no node, which also makes repeated runs harmless.
    if (!SLS || SLS->getIndices().getElementType() == ElemKind::Int64ITy) {
      continue;
    }
    NodeValue indices = SLS->getIndices();
    auto *convert = F->createConvertTo(
        indices.getNode()->getName().str() + ".Int64", indices,
        ElemKind::Int64ITy);
    SLS->setNthInput(FusedRowwiseQuantizedSparseLengthsWeightedSumNode::IndicesIdx,
                     convert->getResult());
  }
}

} // namespace tarq
