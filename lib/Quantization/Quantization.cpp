// Profiling of functions and their rewriting into quantized arithmetic.

#include "tarq/Quantization/Quantization.h"

#include "tarq/Backend/Backend.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/Optimizer/GraphOptimizer/FunctionConverter.h"

#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/DenseSet.h"
#include "llvm/ADT/Optional.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/StringMap.h"
#include "llvm/ADT/StringSet.h"
#include "llvm/Support/raw_ostream.h"
#include "llvm/Support/xxhash.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

namespace tarq {

using Kind = Kinded::Kind;

//===----------------------------------------------------------------------===//
// Profiling
//===----------------------------------------------------------------------===//

void profileQuantization(PlaceholderBindings &bindings, Function *F,
                         const quantization::ProfilingConfiguration &config) {
  std::vector<NodeValue> values;
  llvm::DenseSet<std::pair<Node *, unsigned>> seen;
  auto collect = [&](Node *N, unsigned resNo) {
    if (N->getElementType(resNo) == ElemKind::FloatTy &&
        seen.insert({N, resNo}).second) {
      values.emplace_back(N, resNo);
    }
  };
  for (Node &N : F->getNodes()) {
    // What a Touch holds is undefined until its user writes it: a profile
    // of it would record whatever the memory held.
    if (N.getKind() == Kind::TouchNodeKind) {
      continue;
    }
    for (unsigned i = 0, e = N.getNumResults(); i < e; ++i) {
      collect(&N, i);
    }
  }
  Module *M = F->getParent();
  for (Constant *C : M->getConstants()) {
    collect(C, 0);
  }
  for (Placeholder *PH : M->getPlaceholders()) {
    // A placeholder that a function writes is an output, not an input.
    const auto &users = PH->getUsers();
    if (!users.empty() && llvm::isa<SaveNode>(users.front().getUser())) {
      continue;
    }
    collect(PH, 0);
  }
  for (const NodeValue &v : values) {
    F->createQuantizationProfile(bindings, "QP_" + v.getNode()->getName().str(),
                                 v, config.numHistogramBins);
  }
}

namespace quantization {

namespace {

/// Appends the records of the values that \p name replaced, following
/// chains of replacements depth first.
void findAndInsertLoweredInfos(llvm::StringRef name, const LoweredInfoMap &map,
                               std::vector<NodeProfilingInfo> &infos,
                               const TensorProfilingParams &profile,
                               llvm::StringSet<> &visited) {
  auto it = map.find(name);
  if (it == map.end() || !visited.insert(name).second) {
    return;
  }
  for (const NodeNameAndKind &replaced : it->second) {
    const std::string replacedName = NodeValue::generateNodeOutputName(
        replaced.getName(), unsigned(replaced.getResNo()));
    infos.emplace_back(replacedName, profile);
    findAndInsertLoweredInfos(replacedName, map, infos, profile, visited);
  }
}

} // namespace

std::vector<NodeProfilingInfo>
generateNodeProfilingInfos(PlaceholderBindings &bindings, const Function *F,
                           const LoweredInfoMap &loweredMap) {
  std::vector<NodeProfilingInfo> infos;
  for (const Node &N : F->getNodes()) {
    const auto *QP = llvm::dyn_cast<QuantizationProfileNode>(&N);
    if (!QP) {
      continue;
    }
    const Tensor *info = bindings.get(QP->getComputationInfoPlaceholder());
    const Tensor *histogram = bindings.get(QP->getHistogramPlaceholder());
    if (!info || !histogram || info->size() < 2 ||
        info->getElementType() != ElemKind::FloatTy ||
        histogram->getElementType() != ElemKind::FloatTy) {
      continue;
    }
    const auto infoH = info->getHandle<float>();
    const TensorProfilingParams profile(infoH.raw(0), infoH.raw(1), *histogram);
    const std::string name = NodeValue::generateNodeOutputName(
        QP->getProfiledNodeName(), QP->getProfiledOutputNumber());
    infos.emplace_back(name, profile);
    llvm::StringSet<> visited;
    findAndInsertLoweredInfos(name, loweredMap, infos, profile, visited);
  }
  return infos;
}

namespace {

bool isBiasUser(const Node &user, unsigned idx) {
  switch (user.getKind()) {
  case Kind::ConvolutionNodeKind:
  case Kind::Convolution3DNodeKind:
  case Kind::ConvTransposeNodeKind:
  case Kind::FullyConnectedNodeKind:
    return idx == 2;
  default:
    return false;
  }
}

bool isBAFromLoweredFC(const Node &N, const LoweredInfoMap &loweredMap) {
  if (N.getKind() != Kind::BatchedAddNodeKind) {
    return false;
  }
  auto it = loweredMap.find(N.getNthResult(0).generateNodeOutputName());
  if (it == loweredMap.end()) {
    return false;
  }
  for (const NodeNameAndKind &replaced : it->second) {
    if (replaced.getKind() == Kind::FullyConnectedNodeKind) {
      return true;
    }
  }
  return false;
}

/// Whether input \p idx of \p user is the bias it adds to a product.
bool isBiasOperand(const Node &user, unsigned idx,
                   const LoweredInfoMap &loweredMap) {
  return isBiasUser(user, idx) ||
         (idx == 1 && isBAFromLoweredFC(user, loweredMap));
}

/// The MatMul whose product a lowered fully-connected addition adds its
/// bias to: the producer of the addition's input 0, or that node's input
/// 0's producer.
const Node *findLoweredMatMul(const Node &add) {
  const Node *N = add.getNthInput(0).getNode();
  if (N && N->getKind() == Kind::MatMulNodeKind) {
    return N;
  }
  if (N && N->getNumInputs() > 0) {
    const Node *M = N->getNthInput(0).getNode();
    if (M && M->getKind() == Kind::MatMulNodeKind) {
      return M;
    }
  }
  return nullptr;
}

/// The value that the profile record \p name stands for: an empty value
/// when no node, constant or placeholder has that name, an error when the
/// node has no such result.
Expected<NodeValue> findProfiledValue(Function *F, llvm::StringRef name) {
  const auto parts = name.split(':');
  Module *M = F->getParent();
  Node *N = F->getNodeByName(parts.first);
  if (!N) {
    N = M->getConstantByName(parts.first);
  }
  if (!N) {
    N = M->getPlaceholderByNameSlow(parts.first);
  }
  if (!N || N->getNumResults() == 0) {
    return NodeValue();
  }
  if (N->getNumResults() == 1) {
    return N->getNthResult(0);
  }
  unsigned resNo = 0;
  RETURN_ERR_IF_NOT(
      !parts.second.getAsInteger(10, resNo) && resNo < N->getNumResults(),
      strFormat("The profile record '%s' names result '%s' of node '%s', "
                "which has %u results",
                name.str().c_str(), parts.second.str().c_str(),
                parts.first.str().c_str(), N->getNumResults()));
  return N->getNthResult(resNo);
}

/// The kinds whose result keeps its first input's parameters and is then
/// rescaled to its own. A reduce-min or -max picks one of its input's
/// codes, which stand for the same values in the input's parameters only.
bool keepsInputParams(Kind kind) {
  switch (kind) {
  case Kind::MaxPoolNodeKind:
  case Kind::AvgPoolNodeKind:
  case Kind::LocalResponseNormalizationNodeKind:
  case Kind::ReluNodeKind:
  case Kind::BatchedReduceMinNodeKind:
  case Kind::BatchedReduceMaxNodeKind:
  case Kind::ReshapeNodeKind:
  case Kind::TransposeNodeKind:
  case Kind::SliceNodeKind:
  case Kind::GatherNodeKind:
  case Kind::SpaceToDepthNodeKind:
  case Kind::ResizeNearestNodeKind:
  case Kind::ResizeBilinearNodeKind:
  case Kind::TopKNodeKind:
    return true;
  default:
    return false;
  }
}

/// The splat operand of the Max or Min \p N, with the other operand in
/// \p x; null where neither is a splat.
const SplatNode *splatOperand(const Node &N, NodeValue &x) {
  for (unsigned i = 0; i < 2; ++i) {
    if (auto *S = llvm::dyn_cast<SplatNode>(N.getNthInput(i).getNode())) {
      x = N.getNthInput(1 - i);
      return S;
    }
  }
  return nullptr;
}

/// The Min of a splat that is the only user of \p N, a Max of a splat:
/// Min(hi, Max(lo, x)), a Clip as lowering makes one; null otherwise.
const Node *clampingMin(const Node &N) {
  NodeValue x, y;
  if (N.getKind() != Kind::MaxNodeKind || N.getNumResults() != 1 ||
      N.getNthResult(0).getNumUsers() != 1 || !splatOperand(N, x)) {
    return nullptr;
  }
  const Node *M = N.getNthResult(0).getUsers().begin()->getUser();
  if (M->getKind() != Kind::MinNodeKind || !splatOperand(*M, y) ||
      y != N.getNthResult(0)) {
    return nullptr;
  }
  return M;
}

/// The nodes of \p F that are Clips or parts of one, each with the result
/// whose parameters it computes in: a Clip's own; a lowered one's Min's,
/// for the Max under it as well. A Clip clamps in its own type, where its
/// bounds lie on the grid of its result: its inputs are rescaled to it. (In
/// its input's coarser grid a bound moves by up to half a step, and a range
/// between two codes collapses to one of them; a Max in its own type, over
/// the whole range above the lower bound, may be as coarse.) Found before
/// the conversion puts conversions between the Max and the Min.
std::unordered_map<const Node *, NodeValue> clipsOf(Function &F) {
  std::unordered_map<const Node *, NodeValue> clips;
  for (const Node &N : F.getNodes()) {
    if (N.getKind() == Kind::ClipNodeKind) {
      clips[&N] = N.getNthResult(0);
    } else if (const Node *M = clampingMin(N)) {
      clips[&N] = clips[M] = M->getNthResult(0);
    }
  }
  return clips;
}

bool mayUseLookupTable(Kind kind) {
  return kind == Kind::LogNodeKind || kind == Kind::SigmoidNodeKind ||
         kind == Kind::TanhNodeKind;
}

/// The converter that turns the supported nodes of a function into
/// quantized ones.
class FunctionQuantizer : public FunctionConverter {
  Module &mod_;
  const Backend &backend_;
  const Schema schema_;
  const ElemKind precision_;
  const KindSet &doNotQuantizeKinds_;
  std::unordered_map<std::string, TensorQuantizationParams> params_;
  const LoweredInfoMap &loweredMap_;
  /// The Clips and the parts of lowered ones (clipsOf).
  const std::unordered_map<const Node *, NodeValue> clips_;
  const bool assertAllNodesQuantized_;
  const ElemKind precisionBias_;
  const bool keepFCBiasFloat_;
  /// The first reason the conversion cannot go on; canConvert is const,
  /// so it notes the reason and the caller reports it.
  mutable std::string failure_;
  /// The nodes the quantizer offered to the backend, and those it kept in
  /// float because the backend has no kernel for them quantized, by kind.
  mutable unsigned consideredNodes_ = 0;
  mutable std::map<std::string, unsigned> keptFloat_;

  /// The parameters of \p v. A Touch, which has no profile, takes those
  /// of the InsertTensor that writes it.
  const TensorQuantizationParams *findParams(const NodeValue &v) const {
    auto it = params_.find(v.generateNodeOutputName());
    if (it != params_.end()) {
      return &it->second;
    }
    if (v.getNode()->getKind() == Kind::TouchNodeKind) {
      for (const NodeUse &use : v.getUsers()) {
        const Node *U = use.getUser();
        if (U->getKind() == Kind::InsertTensorNodeKind &&
            U->getNthInput(0) == v) {
          return findParams(U->getNthResult(0));
        }
      }
    }
    return nullptr;
  }

  /// The parameters of \p v, or those of the Clip \p N is a part of.
  const TensorQuantizationParams *paramsFor(const Node &N,
                                            const NodeValue &v) const {
    auto it = clips_.find(&N);
    return findParams(it != clips_.end() ? it->second : v);
  }

  TypeRef quantizedType(ElemKind kind, llvm::ArrayRef<dim_t> dims,
                        const TensorQuantizationParams &p) const {
    return mod_.uniqueType(kind, dims, p.scale, p.offset);
  }

  static TensorQuantizationParams paramsOf(TypeRef T) {
    return {T->getScale(), T->getOffset()};
  }

  /// The bias type of \p bias added to a product of \p inputTy and
  /// \p weightsTy, or null when any of them is missing.
  TypeRef biasType(const NodeValue &bias, TypeRef inputTy,
                   TypeRef weightsTy) const {
    const TensorQuantizationParams *pb = findParams(bias);
    if (!pb || !inputTy || !weightsTy) {
      return nullptr;
    }
    TensorQuantizationParams p = specializeBiasQuantizationParams(
        *pb, paramsOf(inputTy), paramsOf(weightsTy), schema_, precisionBias_,
        /*biasIsZero=*/false);
    return quantizedType(precisionBias_, bias.dims(), p);
  }

  void fail(std::string why) const {
    if (failure_.empty()) {
      failure_ = std::move(why);
    }
  }

protected:
  TypeRef getTargetTypeForOutput(const NodeValue &out) const override {
    if (out.getElementType() != ElemKind::FloatTy) {
      return out.getType();
    }
    const TensorQuantizationParams *p = paramsFor(*out.getNode(), out);
    return p ? quantizedType(precision_, out.dims(), *p) : nullptr;
  }

  TypeRef getTargetTypeForInput(const Node &use, unsigned idx) const override {
    const NodeValue v = use.getNthInput(idx);
    if (v.getElementType() != ElemKind::FloatTy) {
      return v.getType();
    }
    const Kind kind = use.getKind();
    if (idx == 2 && (kind == Kind::ConvolutionNodeKind ||
                     kind == Kind::Convolution3DNodeKind ||
                     kind == Kind::ConvTransposeNodeKind ||
                     kind == Kind::FullyConnectedNodeKind)) {
      if (kind == Kind::FullyConnectedNodeKind && keepFCBiasFloat_) {
        return v.getType();
      }
      if (TypeRef T = biasType(v, getTargetTypeForInput(use, 0),
                               getTargetTypeForInput(use, 1))) {
        return T;
      }
    }
    if (idx == 1 && isBAFromLoweredFC(use, loweredMap_)) {
      if (const Node *MM = findLoweredMatMul(use)) {
        if (TypeRef T = biasType(v, getTargetTypeForOutput(MM->getNthInput(0)),
                                 getTargetTypeForOutput(MM->getNthInput(1)))) {
          return T;
        }
      }
    }
    const TensorQuantizationParams *p = paramsFor(use, v);
    return p ? quantizedType(precision_, v.dims(), *p) : nullptr;
  }

  bool canConvert(const Node &node) const override {
    if (!failure_.empty() || !FunctionConverter::canConvert(node) ||
        doNotQuantizeKinds_.count(node.getKind())) {
      return false;
    }
    bool hasFloat = false;
    std::vector<TypeRef> inTypes, outTypes;
    for (unsigned i = 0, e = node.getNumInputs(); i < e; ++i) {
      const NodeValue v = node.getNthInput(i);
      if (v.getElementType() == ElemKind::FloatTy) {
        hasFloat = true;
        if (!findParams(v)) {
          if (assertAllNodesQuantized_) {
            fail("Quantization parameters did not exist for an input "
                 "NodeValue that should have been quantized; input number " +
                 std::to_string(i) + " of node:\n" + node.getDebugDesc());
          }
          return false;
        }
      }
      inTypes.push_back(getTargetTypeForInput(node, i));
    }
    for (unsigned i = 0, e = node.getNumResults(); i < e; ++i) {
      const NodeValue v = node.getNthResult(i);
      if (v.getElementType() == ElemKind::FloatTy) {
        hasFloat = true;
        if (!findParams(v)) {
          if (assertAllNodesQuantized_) {
            fail("Quantization parameters did not exist for a result of a "
                 "Node that should have been quantized; result number " +
                 std::to_string(i) + " of node:\n" + node.getDebugDesc());
          }
          return false;
        }
      }
      outTypes.push_back(getTargetTypeForOutput(v));
    }
    if (!hasFloat) {
      return false;
    }
    for (TypeRef T : inTypes) {
      if (!T) {
        return false;
      }
    }
    bool supported =
        backend_.isOpSupported(NodeInfo(node.getKind(), inTypes, outTypes));
    if (!supported && mayUseLookupTable(node.getKind())) {
      supported = backend_.isOpSupported(
          NodeInfo(Kind::IntLookupTableNodeKind, inTypes, outTypes));
    }
    ++consideredNodes_;
    if (!supported) {
      ++keptFloat_[node.getKindName()];
    }
    if (!supported && assertAllNodesQuantized_) {
      fail(backend_.getBackendName() +
           " Backend does not support node as quantized in " +
           Type::getElementName(precision_).str() + ":\n" +
           node.getDebugDesc());
    }
    return supported;
  }

  Node *createConversion(Function &F, const Node &node, NodeValue &val,
                         TypeRef destTy, bool isInput) override {
    if (destTy->isQuantizedType()) {
      const NodeValue in = isInput ? constantForSplatBias(node, val) : val;
      return F.createQuantize(node.getName().str() + "_quantize", in, destTy);
    }
    return F.createDequantize(node.getName().str() + "_dequantize", val,
                              destTy);
  }

  /// A Splat that \p node takes as its bias, as a float Constant of its
  /// value: the Quantize of it then folds into a bias constant, as that of a
  /// given bias does, where a quantized Splat of the bias kind is a node no
  /// backend runs. Any other value is returned as it is.
  NodeValue constantForSplatBias(const Node &node, const NodeValue &val) {
    const auto *S = llvm::dyn_cast<SplatNode>(val.getNode());
    if (!S) {
      return val;
    }
    bool bias = false;
    for (unsigned i = 0, e = node.getNumInputs(); i < e; ++i) {
      bias |= node.getNthInput(i) == val && isBiasOperand(node, i, loweredMap_);
    }
    if (!bias) {
      return val;
    }
    auto C = mod_.tryCreateConstant(val.getType(), S->getName());
    if (!C) {
      fail(ERR_TO_STRING(C.takeError(), false));
      return val;
    }
    (*C)->getPayloadMutable().getHandle<float>().clear(S->getValue());
    return (*C)->getOutput();
  }

  void convertTensor(Tensor &tensor, TypeRef destTy) override {
    Expected<Tensor> quantized =
        tryQuantizeTensor(tensor, paramsOf(destTy), destTy->getElementType(),
                          "the quantized tensor of " + destTy->toString());
    if (!quantized) {
      function_.recordFailure(quantized.takeError());
      return;
    }
    tensor = std::move(*quantized);
  }

  Node &morphNode(Node &node) override {
    if (keepsInputParams(node.getKind()) && node.getNumInputs() > 0) {
      TypeRef inTy = node.getNthInput(0).getType();
      if (inTy->isQuantizedType() && node.getType(0)->isQuantizedType()) {
        node.setType(0,
                     quantizedType(precision_, node.dims(0), paramsOf(inTy)));
      }
    }
    return node;
  }

  void postProcessing(Node &node) override {
    Node *N = &node;
    const Kind kind = node.getKind();
    if (keepsInputParams(kind)) {
      N = rescaleOutput(node);
    } else if (mayUseLookupTable(kind)) {
      N = lookupTableIfUnsupported(node);
    } else if (kind == Kind::ConcatNodeKind ||
               kind == Kind::InsertTensorNodeKind) {
      rescaleInputs(node);
    }
    if (!N) {
      return;
    }
    // A node converted later that reads a dequantized result is quantized
    // with the same parameters, so the pair between them cancels.
    for (unsigned i = 0, e = N->getNumResults(); i < e; ++i) {
      const NodeValue result = N->getNthResult(i);
      if (!result.getType()->isQuantizedType() || !N->hasUsers()) {
        continue;
      }
      auto users = result.getUsers();
      if (users.begin() == users.end()) {
        continue;
      }
      Node *first = users.begin()->getUser();
      if (first->getKind() == Kind::DequantizeNodeKind) {
        params_[first->getNthResult(0).generateNodeOutputName()] =
            paramsOf(result.getType());
      }
    }
  }

  /// Puts a RescaleQuantized to the node's own profiled parameters between
  /// its result and the Dequantize behind it; returns the new node.
  Node *rescaleOutput(Node &node) {
    const NodeValue result = node.getNthResult(0);
    const TensorQuantizationParams *p = findParams(result);
    if (!p || !result.getType()->isQuantizedType()) {
      return &node;
    }
    std::vector<NodeHandle *> dequantizes;
    for (const NodeUse &use : result.getUsers()) {
      if (use.getUser()->getKind() == Kind::DequantizeNodeKind) {
        dequantizes.push_back(use.getSite());
      }
    }
    if (dequantizes.empty()) {
      return &node;
    }
    Function *F = node.getParent();
    Node *RQ = F->createRescaleQuantized(
        node.getName(), result, quantizedType(precision_, result.dims(), *p));
    for (NodeHandle *site : dequantizes) {
      site->setOperand(RQ, 0);
    }
    return RQ;
  }

  /// Replaces a Log, Sigmoid or Tanh that the backend cannot run quantized
  /// by a lookup table.
  Node *lookupTableIfUnsupported(Node &node) {
    if (!node.getNthInput(0).getType()->isQuantizedType() ||
        !node.getType(0)->isQuantizedType() ||
        backend_.isOpSupported(NodeInfo(node))) {
      return &node;
    }
    Function &F = function_;
    Expected<Node *> replaced = Expected<Node *>(&node);
    switch (node.getKind()) {
    case Kind::LogNodeKind:
      replaced = replaceQuantizedLogWithLookupTable(
          F, *llvm::cast<LogNode>(&node), schema_);
      break;
    case Kind::SigmoidNodeKind:
      replaced = replaceQuantizedSigmoidWithLookupTable(
          F, *llvm::cast<SigmoidNode>(&node), schema_);
      break;
    default:
      replaced = replaceQuantizedTanhWithLookupTable(
          F, *llvm::cast<TanhNode>(&node), schema_);
      break;
    }
    if (!replaced) {
      fail(ERR_TO_STRING(replaced.takeError(), false));
      return nullptr;
    }
    return *replaced;
  }

  /// Requantizes every input of a Concat or InsertTensor to the node's own
  /// parameters.
  void rescaleInputs(Node &node) {
    TypeRef outTy = node.getType(0);
    if (!outTy->isQuantizedType()) {
      return;
    }
    Function *F = node.getParent();
    for (unsigned i = 0, e = node.getNumInputs(); i < e; ++i) {
      const NodeValue in = node.getNthInput(i);
      if (!in.getType()->isQuantizedType()) {
        continue;
      }
      Node *RQ = F->createRescaleQuantized(
          in.getNode()->getName(), in,
          quantizedType(precision_, in.dims(), paramsOf(outTy)));
      node.setNthInput(i, RQ->getNthResult(0));
    }
  }

public:
  FunctionQuantizer(Function &F, const Backend &B,
                    const QuantizationConfiguration &config,
                    const KindSet &doNotQuantizeKinds,
                    const LoweredInfoMap &loweredMap)
      : FunctionConverter(F), mod_(*F.getParent()), backend_(B),
        schema_(config.schema), precision_(config.precision),
        doNotQuantizeKinds_(doNotQuantizeKinds), loweredMap_(loweredMap),
        clips_(clipsOf(F)),
        assertAllNodesQuantized_(config.assertAllNodesQuantized),
        precisionBias_(config.precisionBias),
        keepFCBiasFloat_(config.keepFullyConnectedBiasFloat) {}

  void addParams(const std::vector<NodeQuantizationInfo> &infos) {
    for (const NodeQuantizationInfo &info : infos) {
      // The first record of a name counts.
      params_.emplace(info.nodeOutputName, info.tensorQuantizationParams);
    }
  }

  Error takeFailure() {
    if (failure_.empty()) {
      return Error::success();
    }
    return MAKE_ERR(failure_);
  }

  /// One line on the nodes that the backend runs only in float at the
  /// precision asked for, kind by kind (the most frequent first), or
  /// nothing when it runs them all.
  void warnAboutNodesKeptInFloat() const {
    unsigned kept = 0;
    std::vector<std::pair<unsigned, llvm::StringRef>> kinds;
    for (const auto &entry : keptFloat_) {
      kept += entry.second;
      kinds.push_back({entry.second, entry.first});
    }
    if (kept == 0) {
      return;
    }
    std::stable_sort(
        kinds.begin(), kinds.end(),
        [](const auto &a, const auto &b) { return a.first > b.first; });
    std::string line = "WARNING: quantization to " +
                       Type::getElementName(precision_).str() + " keeps " +
                       std::to_string(kept) + " of " +
                       std::to_string(consideredNodes_) + " nodes of '" +
                       function_.getName().str() + "' in float: the " +
                       backend_.getBackendName() + " backend has no " +
                       Type::getElementName(precision_).str() +
                       " kernels for them (";
    for (size_t i = 0; i < kinds.size(); ++i) {
      line += (i ? ", " : "") + kinds[i].second.str() + " " +
              std::to_string(kinds[i].first);
    }
    llvm::errs() << line << ")\n";
  }

  /// Row-wise fully-connected nodes and fused row-wise weighted sums
  /// where the weights and data are constants.
  void enableRowwise() {
    for (Node *N : reversedNodes()) {
      auto *D = llvm::dyn_cast<DequantizeNode>(N);
      if (!D) {
        continue;
      }
      rowwiseFullyConnected(*D);
      if (function_.hasFailure()) {
        return;
      }
      rowwiseSparseLengthsSum(*D);
    }
  }

  /// Channelwise convolutions where the filter and bias are constants.
  void enableChannelwise() {
    for (Node *N : reversedNodes()) {
      auto *D = llvm::dyn_cast<DequantizeNode>(N);
      if (!D) {
        continue;
      }
      auto *C = llvm::dyn_cast<ConvolutionNode>(D->getInput().getNode());
      // The channelwise node reads channels last: a channels-first
      // convolution would have its channels taken from the wrong dimension.
      if (!C || C->getLayout() != NHWC ||
          !C->getInput().getType()->isQuantizedType() ||
          !C->getResult().getType()->isQuantizedType()) {
        continue;
      }
      Constant *filter = constantBehindQuantize(C->getFilter());
      Constant *bias = constantBehindQuantize(C->getBias());
      if (!filter || !bias || !channelwiseSupported(*C)) {
        continue;
      }
      const Schema schema = schema_ == Asymmetric ? Symmetric : schema_;
      auto *CQC = function_.createChannelwiseQuantizedConv(
          "ChannelwiseQuantizedConv", C->getInput(), filter->getOutput(),
          bias->getOutput(), NodeValue(), NodeValue(), NodeValue(), NodeValue(),
          C->getResult().getType(), C->getKernels(), C->getStrides(),
          C->getPads(), C->getGroup(), C->getDilation(),
          /*quantizeFilter=*/true, /*quantizeBias=*/true, schema, precision_,
          precisionBias_);
      if (!CQC) {
        return;
      }
      CQC->setFusedActivation(C->getFusedActivation());
      CQC->setFusedActivationArgs(C->getFusedActivationArgs());
      C->getResult().replaceAllUsesOfWith(CQC->getResult());
    }
  }

private:
  std::vector<Node *> reversedNodes() {
    std::vector<Node *> nodes;
    for (Node &N : function_.getNodes()) {
      nodes.push_back(&N);
    }
    return std::vector<Node *>(nodes.rbegin(), nodes.rend());
  }

  /// The type of a tensor quantized per row or per channel, whose own
  /// parameters stand for nothing.
  TypeRef perChannelType(ElemKind kind, llvm::ArrayRef<dim_t> dims) const {
    return mod_.uniqueType(kind, dims, 1.0f, 0);
  }

  /// Whether the backend runs the channelwise form of \p C with the filter
  /// in the precision and the bias in the bias kind.
  bool channelwiseSupported(const ConvolutionNode &C) const {
    const dim_t channels = C.getResult().dims().back();
    TypeRef scales = mod_.uniqueType(ElemKind::FloatTy, {channels});
    TypeRef offsets = mod_.uniqueType(ElemKind::Int32ITy, {channels});
    return backend_.isOpSupported(
        NodeInfo(Kind::ChannelwiseQuantizedConvolutionNodeKind,
                 {C.getInput().getType(),
                  perChannelType(precision_, C.getFilter().dims()),
                  perChannelType(precisionBias_, C.getBias().dims()), scales,
                  offsets, scales, offsets},
                 {C.getResult().getType()}));
  }

  /// Whether the backend runs a row-wise fully-connected node of \p data,
  /// \p bias and \p out with \p rows weight rows of \p columns int8 values.
  bool rowwiseSupported(const NodeValue &data, const NodeValue &bias,
                        const NodeValue &out, dim_t rows, dim_t columns) const {
    return backend_.isOpSupported(NodeInfo(
        Kind::RowwiseQuantizedFullyConnectedNodeKind,
        {data.getType(), perChannelType(ElemKind::Int8QTy, {rows, columns}),
         mod_.uniqueType(ElemKind::FloatTy, {rows}),
         mod_.uniqueType(ElemKind::Int32ITy, {rows}), bias.getType()},
        {out.getType()}));
  }

  /// The float Constant that \p v quantizes, if \p v is a Quantize of one.
  static Constant *constantBehindQuantize(NodeValue v) {
    auto *Q = llvm::dyn_cast_or_null<QuantizeNode>(v.getNode());
    if (!Q) {
      return nullptr;
    }
    auto *C = llvm::dyn_cast<Constant>(Q->getInput().getNode());
    return C && C->getOutput().getElementType() == ElemKind::FloatTy ? C
                                                                     : nullptr;
  }

  /// The float Constant whose values \p weights carries, through the
  /// conversions that quantization put on the way and the 2-D transposes
  /// that a Gemm with transB leaves after lowering, or null. \p transposed
  /// tells whether an odd number of transposes lies between.
  static Constant *weightsConstant(NodeValue weights, bool &transposed) {
    transposed = false;
    for (;;) {
      Node *N = weights.getNode();
      if (auto *C = llvm::dyn_cast_or_null<Constant>(N)) {
        return C->getOutput().getElementType() == ElemKind::FloatTy &&
                       C->getOutput().dims().size() == 2
                   ? C
                   : nullptr;
      }
      if (auto *T = llvm::dyn_cast_or_null<TransposeNode>(N)) {
        if (T->getShuffle().size() != 2 || T->getShuffle()[0] != 1) {
          return nullptr;
        }
        transposed = !transposed;
      } else if (!llvm::isa_and_nonnull<QuantizeNode>(N) &&
                 !llvm::isa_and_nonnull<DequantizeNode>(N) &&
                 !llvm::isa_and_nonnull<RescaleQuantizedNode>(N)) {
        return nullptr;
      }
      weights = N->getNthInput(0);
    }
  }

  void rowwiseFullyConnected(DequantizeNode &D) {
    Node *P = D.getInput().getNode();
    NodeValue data, weights, bias, out;
    if (auto *FC = llvm::dyn_cast<FullyConnectedNode>(P)) {
      data = FC->getInput();
      weights = FC->getWeights();
      bias = FC->getBias();
      out = FC->getResult();
    } else if (isBAFromLoweredFC(*P, loweredMap_)) {
      // The product reaches the addition through the Quantize and
      // Dequantize that the conversion put between them.
      auto *Q = llvm::dyn_cast<QuantizeNode>(P->getNthInput(0).getNode());
      auto *DQ =
          Q ? llvm::dyn_cast<DequantizeNode>(Q->getInput().getNode()) : nullptr;
      auto *MM =
          DQ ? llvm::dyn_cast<MatMulNode>(DQ->getInput().getNode()) : nullptr;
      if (!MM) {
        return;
      }
      data = MM->getLHS();
      weights = MM->getRHS();
      bias = P->getNthInput(1);
      out = P->getNthResult(0);
    } else {
      return;
    }
    bool transposed;
    Constant *W = llvm::isa<QuantizeNode>(weights.getNode())
                      ? weightsConstant(weights, transposed)
                      : nullptr;
    if (!W || !data.getType()->isQuantizedType() ||
        !out.getType()->isQuantizedType()) {
      return;
    }
    const dim_t rows = W->getOutput().dims()[transposed ? 0 : 1];
    const dim_t columns = W->getOutput().dims()[transposed ? 1 : 0];
    if (!rowwiseSupported(data, bias, out, rows, columns)) {
      return;
    }
    // The node takes the weights one row per output: the fully-connected
    // weights' transpose, which a transposed constant already is.
    auto *RWQFC = function_.createRowwiseQuantizedFullyConnected(
        "rowwiseqfc", data, W->getOutput(), bias, out.getType(), schema_,
        /*transposeWeight=*/!transposed);
    if (!RWQFC) {
      return;
    }
    out.replaceAllUsesOfWith(RWQFC->getResult());
  }

  void rowwiseSparseLengthsSum(DequantizeNode &D) {
    auto *S =
        llvm::dyn_cast<SparseLengthsWeightedSumNode>(D.getInput().getNode());
    if (!S) {
      return;
    }
    Constant *data = constantBehindQuantize(S->getData());
    auto *weightsQ = llvm::dyn_cast<QuantizeNode>(S->getWeights().getNode());
    if (!data || !weightsQ) {
      return;
    }
    auto *FRWQSLWS =
        function_.createFusedRowwiseQuantizedSparseLengthsWeightedSum(
            S->getName(), data->getPayload(), weightsQ->getInput(),
            S->getIndices(), S->getLengths(), ElemKind::UInt8FusedQTy,
            /*useFP16Accumulation=*/false, S->getLengthsMode(),
            S->getAvgLength());
    if (!FRWQSLWS) {
      return;
    }
    auto *R = function_.createReshape("reshape", FRWQSLWS->getResult(),
                                      S->getResult().dims(), "*");
    D.getResult().replaceAllUsesOfWith(R->getResult());
  }
};

} // namespace

namespace {

/// What the quantizer makes of one profile record: the value it names
/// (none when it names nothing of the function), the kind that value is
/// quantized to and its parameters.
struct RecordQuantization {
  const NodeProfilingInfo *record;
  NodeValue value;
  /// Whether the value is the bias of some user, quantized to the bias kind.
  bool bias;
  ElemKind kind;
  TensorQuantizationParams params;
};

/// The records of \p config quantized as the quantizer does: biases in the
/// bias kind and never calibrated, like single-element values and (unless
/// asked) constants. A record that names nothing of \p F is left out, or
/// with \p unmatched quantized as a value of the precision.
Expected<std::vector<RecordQuantization>>
quantizeRecords(Function *F, const QuantizationConfiguration &config,
                const LoweredInfoMap &loweredMap, bool unmatched) {
  std::vector<RecordQuantization> out;
  out.reserve(config.infos.size());
  for (const NodeProfilingInfo &record : config.infos) {
    NodeValue v;
    ASSIGN_VALUE_OR_RETURN_ERR(v, findProfiledValue(F, record.nodeOutputName));
    if (!v.getNode() && !unmatched) {
      continue;
    }
    bool bias = false;
    Calibration calibration = config.calibration;
    if (v.getNode()) {
      for (const NodeUse &use : v.getUsers()) {
        const Node *user = use.getUser();
        for (unsigned i = 0, e = user->getNumInputs(); i < e; ++i) {
          if (user->getNthInput(i) == *use.getSite() &&
              isBiasOperand(*user, i, loweredMap)) {
            bias = true;
            calibration = Calibration::None;
          }
        }
      }
      size_t elements = 1;
      for (dim_t d : v.dims()) {
        elements *= d;
      }
      if (v.dims().empty() || elements == 1) {
        calibration = Calibration::None;
      }
      if (!config.calibrateConstants && llvm::isa<Constant>(v.getNode())) {
        calibration = Calibration::None;
      }
    }
    const ElemKind kind = bias ? config.precisionBias : config.precision;
    out.push_back({&record, v, bias, kind,
                   chooseQuantizationParams(record.tensorProfilingParams,
                                            config.schema, kind,
                                            calibration)});
  }
  return Expected<std::vector<RecordQuantization>>(std::move(out));
}

const char *schemaName(Schema schema) {
  switch (schema) {
  case Asymmetric:
    return "asymmetric";
  case Symmetric:
    return "symmetric";
  case SymmetricWithUint8:
    return "symmetric_with_uint8";
  case SymmetricWithPower2Scale:
    return "symmetric_with_power2_scale";
  }
  return "unknown";
}

/// A scale a quantized tensor can carry: positive and finite, with a finite
/// reciprocal (backends quantize by multiplying with it).
bool isUsableScale(float scale) {
  return scale > 0.0f && std::isfinite(scale) && std::isfinite(1.0f / scale);
}

/// A rescaling factor the backends can turn into integer arithmetic.
bool isUsableFactor(float factor) {
  return factor > 0.0f && std::isfinite(factor);
}

/// Refuses the profile records and node operands of one function that the
/// quantizer would give unusable scales or rescaling factors. Each factor is
/// computed in single precision, in the order the quantized kernels compute
/// it: a product of two operand scales, then the quotient by the result's.
///
/// The optimizer moves rescaling between values: a node that keeps its
/// input's parameters (Relu, MaxPool, Reshape, ...) hands its rescaling to
/// its input's producer or takes its input in another scale, and a Max,
/// Min, Concat or InsertTensor has its inputs rescaled to its result. Such
/// values form groups, and a node may meet any scale of the group of each
/// operand: every factor is checked with the finest and the coarsest of
/// them (each factor is monotonic in every scale).
class ProfileScaleChecker {
  const QuantizationConfiguration &config_;
  const LoweredInfoMap &loweredMap_;
  /// " in 'file'", or nothing when the profile has no file.
  std::string where_;
  /// The parameters of each output name; the first record of a name counts.
  llvm::StringMap<TensorQuantizationParams> params_;

  using ValueKey = std::pair<const Node *, unsigned>;
  /// The group of each value that a group holds, as a union-find forest.
  llvm::DenseMap<ValueKey, unsigned> groupOf_;
  mutable std::vector<unsigned> parent_;

  /// One scale of a group, and the value that has it.
  struct Extreme {
    float scale;
    NodeValue value;
  };
  /// The finest and the coarsest scale of each group root.
  llvm::DenseMap<unsigned, std::pair<Extreme, Extreme>> extremes_;

  std::string tag(bool bias) const {
    std::string text = Type::getElementName(config_.precision).str();
    if (bias) {
      text += ", " + Type::getElementName(config_.precisionBias).str() +
              " biases";
    }
    return text + ", " + schemaName(config_.schema) + " schema";
  }

  Error refuse(llvm::StringRef name, const std::string &why) const {
    return MAKE_ERR(strFormat("Bad profile for node %s%s: %s",
                              name.str().c_str(), where_.c_str(),
                              why.c_str()));
  }

  /// The parameters of operand \p v, or null when it is not quantized.
  const TensorQuantizationParams *find(const NodeValue &v) const {
    if (!v.getNode() || v.getElementType() != ElemKind::FloatTy) {
      return nullptr;
    }
    auto it = params_.find(v.generateNodeOutputName());
    return it == params_.end() ? nullptr : &it->second;
  }

  /// "the scale 0.5 of its Input".
  static std::string operand(float scale, llvm::StringRef name) {
    return strFormat("the scale %g of its %s", double(scale),
                     name.str().c_str());
  }

  unsigned groupId(const NodeValue &v) {
    auto inserted = groupOf_.try_emplace(
        ValueKey(v.getNode(), v.getResNo()), unsigned(parent_.size()));
    if (inserted.second) {
      parent_.push_back(unsigned(parent_.size()));
    }
    return inserted.first->second;
  }

  /// The root of \p id's group, halving the path on the way.
  unsigned root(unsigned id) const {
    while (parent_[id] != id) {
      parent_[id] = parent_[parent_[id]];
      id = parent_[id];
    }
    return id;
  }

  void unite(const NodeValue &a, const NodeValue &b) {
    const unsigned ra = root(groupId(a)), rb = root(groupId(b));
    if (ra != rb) {
      parent_[std::max(ra, rb)] = std::min(ra, rb);
    }
  }

  /// Groups the values whose rescaling the optimizer or the quantizer may
  /// move onto one another, then finds each group's extremes.
  void groupValues(const Function &F) {
    for (const Node &N : F.getNodes()) {
      if (N.getNumInputs() == 0 || N.getNumResults() == 0) {
        continue;
      }
      switch (N.getKind()) {
      case Kind::MaxNodeKind:
      case Kind::MinNodeKind:
      case Kind::ConcatNodeKind:
      case Kind::InsertTensorNodeKind:
        for (unsigned i = 0, e = N.getNumInputs(); i < e; ++i) {
          unite(N.getNthInput(i), N.getNthResult(0));
        }
        break;
      default:
        if (keepsInputParams(N.getKind())) {
          unite(N.getNthInput(0), N.getNthResult(0));
        }
        break;
      }
    }
    for (const auto &entry : groupOf_) {
      const NodeValue v(const_cast<Node *>(entry.first.first),
                        entry.first.second);
      const TensorQuantizationParams *p = find(v);
      if (!p) {
        continue;
      }
      const Extreme here{p->scale, v};
      auto inserted =
          extremes_.try_emplace(root(entry.second), std::make_pair(here, here));
      auto &ends = inserted.first->second;
      if (p->scale < ends.first.scale) {
        ends.first = here;
      }
      if (p->scale > ends.second.scale) {
        ends.second = here;
      }
    }
  }

  /// The finest and the coarsest scale operand \p v may be met in, or
  /// nothing when it is not quantized.
  llvm::Optional<std::pair<Extreme, Extreme>> span(const NodeValue &v) const {
    const TensorQuantizationParams *own = find(v);
    if (!own) {
      return llvm::None;
    }
    auto it = groupOf_.find(ValueKey(v.getNode(), v.getResNo()));
    if (it == groupOf_.end()) {
      const Extreme here{own->scale, v};
      return std::make_pair(here, here);
    }
    // Of equal scales, the operand's own is named.
    std::pair<Extreme, Extreme> ends = extremes_.lookup(root(it->second));
    for (Extreme *end : {&ends.first, &ends.second}) {
      if (end->scale == own->scale) {
        end->value = v;
      }
    }
    return ends;
  }

  /// "the scale 0.5 of its Input", with the value whose scale it is when
  /// that is another one of its group.
  static std::string operand(const Extreme &e, const NodeValue &v,
                             llvm::StringRef name) {
    std::string text = operand(e.scale, name);
    if (e.value != v) {
      text += " (that of " + e.value.generateNodeOutputName() + ")";
    }
    return text;
  }

  Error checkFactor(const Node &N, float factor, const std::string &how,
                    bool bias) const {
    if (isUsableFactor(factor)) {
      return Error::success();
    }
    return refuse(N.getName(),
                  strFormat("%s is %g, not a finite positive rescaling "
                            "factor (%s)",
                            how.c_str(), double(factor), tag(bias).c_str()));
  }

  /// Every float operand over every float result, as the kinds that
  /// requantize their inputs to their results do: the coarsest over the
  /// finest and the finest over the coarsest.
  Error checkRatios(const Node &N) const {
    for (unsigned i = 0, e = N.getNumInputs(); i < e; ++i) {
      const NodeValue in = N.getNthInput(i);
      const auto a = span(in);
      if (!a) {
        continue;
      }
      for (unsigned r = 0, re = N.getNumResults(); r < re; ++r) {
        const NodeValue out = N.getNthResult(r);
        const auto c = span(out);
        if (!c) {
          continue;
        }
        for (const auto &pair : {std::make_pair(a->second, c->first),
                                 std::make_pair(a->first, c->second)}) {
          RETURN_IF_ERR(checkFactor(
              N, pair.first.scale / pair.second.scale,
              operand(pair.first, in, N.getInputName(i)) + " over " +
                  operand(pair.second, out, N.getOutputName(r)),
              false));
        }
      }
    }
    return Error::success();
  }

  /// The bias \p biasIdx of \p N, added to the product \p product of the
  /// scales \p lhs and \p rhs: its scale must be usable and its factor
  /// towards the product too.
  Error checkBias(const Node &N, unsigned biasIdx,
                  const TensorQuantizationParams &lhs,
                  const TensorQuantizationParams &rhs,
                  const std::string &productText, float product) const {
    const TensorQuantizationParams *pb = find(N.getNthInput(biasIdx));
    if (!pb) {
      return Error::success();
    }
    const float bias =
        specializeBiasQuantizationParams(*pb, lhs, rhs, config_.schema,
                                         config_.precisionBias,
                                         /*biasIsZero=*/false)
            .scale;
    const std::string name = N.getInputName(biasIdx);
    if (!isUsableScale(bias)) {
      return refuse(N.getName(),
                    strFormat("%s, made of %s, is no usable quantization "
                              "scale (%s)",
                              operand(bias, name).c_str(),
                              productText.c_str(), tag(true).c_str()));
    }
    return checkFactor(N, bias / product,
                       operand(bias, name) + " over " + productText, true);
  }

  /// Kinds that multiply operands 0 and 1 and rescale the product to the
  /// result; \p biasIdx names the bias they add, if any.
  Error checkProduct(const Node &N, llvm::Optional<unsigned> biasIdx) const {
    const NodeValue lv = N.getNthInput(0), rv = N.getNthInput(1);
    const auto l = span(lv), r = span(rv);
    if (!l || !r) {
      return Error::success();
    }
    // The coarsest product over the finest result, and the finest product
    // over the coarsest result.
    for (bool coarse : {true, false}) {
      const Extreme &a = coarse ? l->second : l->first;
      const Extreme &b = coarse ? r->second : r->first;
      const std::string productText = operand(a, lv, N.getInputName(0)) +
                                      " times " +
                                      operand(b, rv, N.getInputName(1));
      const float product = a.scale * b.scale;
      RETURN_IF_ERR(checkFactor(N, product, productText, false));
      for (unsigned res = 0, e = N.getNumResults(); res < e; ++res) {
        const NodeValue out = N.getNthResult(res);
        if (const auto c = span(out)) {
          const Extreme &o = coarse ? c->first : c->second;
          RETURN_IF_ERR(checkFactor(
              N, product / o.scale,
              productText + ", over " +
                  operand(o, out, N.getOutputName(res)) + ",",
              false));
        }
      }
    }
    if (biasIdx && *biasIdx < N.getNumInputs()) {
      const TensorQuantizationParams &lhs = *find(lv), &rhs = *find(rv);
      RETURN_IF_ERR(checkBias(
          N, *biasIdx, lhs, rhs,
          operand(lhs.scale, N.getInputName(0)) + " times " +
              operand(rhs.scale, N.getInputName(1)),
          lhs.scale * rhs.scale));
    }
    return Error::success();
  }

  /// Div divides operand 0 by the product of operand 1 and the result.
  Error checkQuotient(const Node &N) const {
    const NodeValue lv = N.getNthInput(0), rv = N.getNthInput(1);
    const NodeValue out = N.getNthResult(0);
    const auto l = span(lv), r = span(rv), c = span(out);
    if (!l || !r || !c) {
      return Error::success();
    }
    // The coarsest dividend over the finest divisor, and the finest over the
    // coarsest.
    for (bool coarse : {true, false}) {
      const Extreme &a = coarse ? l->second : l->first;
      const Extreme &b = coarse ? r->first : r->second;
      const Extreme &o = coarse ? c->first : c->second;
      const std::string productText = operand(b, rv, N.getInputName(1)) +
                                      " times " +
                                      operand(o, out, N.getOutputName(0));
      const float product = b.scale * o.scale;
      RETURN_IF_ERR(checkFactor(N, product, productText, false));
      RETURN_IF_ERR(checkFactor(N, a.scale / product,
                                operand(a, lv, N.getInputName(0)) + " over " +
                                    productText,
                                false));
    }
    return Error::success();
  }

  /// The addition of a lowered fully-connected node: its bias takes the
  /// product of the MatMul's scales, and both operands are rescaled to the
  /// result.
  Error checkLoweredBias(const Node &N) const {
    RETURN_IF_ERR(checkRatios(N));
    const Node *MM = findLoweredMatMul(N);
    if (!MM) {
      return Error::success();
    }
    const TensorQuantizationParams *lhs = find(MM->getNthInput(0));
    const TensorQuantizationParams *rhs = find(MM->getNthInput(1));
    if (!lhs || !rhs) {
      return Error::success();
    }
    const std::string productText =
        operand(lhs->scale, MM->getInputName(0)) + " times " +
        operand(rhs->scale, MM->getInputName(1)) + " of " +
        MM->getName().str();
    return checkBias(N, 1, *lhs, *rhs, productText,
                     lhs->scale * rhs->scale);
  }

  Error checkNode(const Node &N) const {
    switch (N.getKind()) {
    case Kind::SaveNodeKind:
      return Error::success();
    case Kind::ConvolutionNodeKind:
    case Kind::Convolution3DNodeKind:
    case Kind::ConvTransposeNodeKind:
    case Kind::FullyConnectedNodeKind:
      return checkProduct(N, 2u);
    case Kind::MatMulNodeKind:
    case Kind::BatchMatMulNodeKind:
    case Kind::MulNodeKind:
    case Kind::BatchedMulNodeKind:
      return checkProduct(N, llvm::None);
    case Kind::DivNodeKind:
      return checkQuotient(N);
    default:
      if (isBAFromLoweredFC(N, loweredMap_)) {
        return checkLoweredBias(N);
      }
      return checkRatios(N);
    }
  }

  /// A value quantized from its own range: a usable scale that spans the
  /// integer range of its kind without overflowing a float. Biases are
  /// checked with the product their scale takes.
  Error checkRecord(const RecordQuantization &q) const {
    if (q.bias) {
      return Error::success();
    }
    const auto range = getQuantizedRange(q.kind);
    const float steps = float(range.second - range.first);
    const float scale = q.params.scale;
    if (isUsableScale(scale) && std::isfinite(scale * steps)) {
      return Error::success();
    }
    return refuse(q.record->nodeOutputName,
                  strFormat("the range [%g, %g] gives no usable "
                            "quantization scale (%s, %s schema: scale %g)",
                            double(q.record->min()), double(q.record->max()),
                            Type::getElementName(q.kind).str().c_str(),
                            schemaName(config_.schema), double(scale)));
  }

public:
  ProfileScaleChecker(const QuantizationConfiguration &config,
                      const LoweredInfoMap &loweredMap)
      : config_(config), loweredMap_(loweredMap),
        where_(config.profileFileName.empty()
                   ? std::string()
                   : " in '" + config.profileFileName + "'") {}

  /// Checks \p records, the profile quantized for \p F, record by record
  /// and then node by node.
  Error check(const Function &F,
              const std::vector<RecordQuantization> &records) {
    for (const RecordQuantization &q : records) {
      RETURN_IF_ERR(checkRecord(q));
      params_.try_emplace(q.record->nodeOutputName, q.params);
    }
    groupValues(F);
    for (const Node &N : F.getNodes()) {
      RETURN_IF_ERR(checkNode(N));
    }
    return Error::success();
  }
};

/// The parameters of the records that name values of the function.
std::vector<NodeQuantizationInfo>
matchedInfos(const std::vector<RecordQuantization> &records) {
  std::vector<NodeQuantizationInfo> infos;
  infos.reserve(records.size());
  for (const RecordQuantization &q : records) {
    if (q.value.getNode()) {
      infos.emplace_back(q.record->nodeOutputName, q.params);
    }
  }
  return infos;
}

} // namespace

Error checkProfileScales(Function *F, const QuantizationConfiguration &config,
                         const LoweredInfoMap &loweredMap) {
  std::vector<RecordQuantization> records;
  ASSIGN_VALUE_OR_RETURN_ERR(
      records, quantizeRecords(F, config, loweredMap, /*unmatched=*/true));
  return ProfileScaleChecker(config, loweredMap).check(*F, records);
}

Expected<std::vector<NodeQuantizationInfo>>
generateNodeQuantizationInfos(Function *F,
                              const QuantizationConfiguration &config,
                              const LoweredInfoMap &loweredMap) {
  std::vector<RecordQuantization> records;
  ASSIGN_VALUE_OR_RETURN_ERR(
      records, quantizeRecords(F, config, loweredMap, /*unmatched=*/false));
  return Expected<std::vector<NodeQuantizationInfo>>(matchedInfos(records));
}

Error quantizeFunction(Function *F, const QuantizationConfiguration &config,
                       const Backend &B, const LoweredInfoMap &loweredMap,
                       const KindSet &doNotQuantizeKinds) {
  std::vector<RecordQuantization> records;
  ASSIGN_VALUE_OR_RETURN_ERR(
      records, quantizeRecords(F, config, loweredMap, /*unmatched=*/true));
  // Checked here, on the function the profile was recorded for (lowered
  // and folded as then), with the precision and schema it is quantized to.
  RETURN_IF_ERR(ProfileScaleChecker(config, loweredMap).check(*F, records));
  FunctionQuantizer quantizer(*F, B, config, doNotQuantizeKinds, loweredMap);
  quantizer.addParams(matchedInfos(records));
  quantizer.convert();
  RETURN_IF_ERR(quantizer.takeFailure());
  // Backends with few 16-bit kernels (the CPU backend's are data movement
  // and conversions) run most of an int16 network in float.
  if (config.precision == ElemKind::Int16QTy) {
    quantizer.warnAboutNodesKeptInFloat();
  }
  if (config.enableRowwise) {
    quantizer.enableRowwise();
  }
  if (config.enableChannelwise) {
    quantizer.enableChannelwise();
  }
  // A rewrite whose weights cannot be had leaves its node and records why.
  return F->takeFailure();
}

//===----------------------------------------------------------------------===//
// Lookup tables
//===----------------------------------------------------------------------===//

namespace {

Error checkTableInput(const Node &N) {
  const ElemKind kind = N.getNthInput(0).getElementType();
  RETURN_ERR_IF_NOT(kind == ElemKind::Int8QTy || kind == ElemKind::UInt8QTy ||
                        kind == ElemKind::Int16QTy,
                    strFormat("A lookup table for %s would need 2^%u entries "
                              "for its %s input; inputs of at most 16 bits "
                              "are supported",
                              N.getName().str().c_str(),
                              8 * Type::getElementSize(kind),
                              Type::getElementName(kind).str().c_str()));
  RETURN_ERR_IF_NOT(N.getType(0)->isQuantizedType() &&
                        !N.getType(0)->isFusedQuantizedType(),
                    strFormat("A lookup table for %s needs a quantized result",
                              N.getName().str().c_str()));
  // The backends look up i8 values in i8 tables and i16 in i16 ones.
  const ElemKind result = N.getType(0)->getElementType();
  RETURN_ERR_IF_NOT(
      (kind == ElemKind::Int8QTy || kind == ElemKind::Int16QTy) &&
          result == kind,
      strFormat("No lookup table maps the %s input of %s to its %s result: "
                "the tables map i8 to i8 and i16 to i16",
                Type::getElementName(kind).str().c_str(),
                N.getName().str().c_str(),
                Type::getElementName(result).str().c_str()));
  return Error::success();
}

/// Tabulates \p N from its input's codes straight to its result's, each
/// entry rounded once. A table over fixed ranges between two rescales would
/// round the argument onto its input grid and the value onto its output
/// grid before the result's: up to two steps from the exact value.
Expected<Node *> replaceWithDirectTable(Function &F, const Node &N,
                                        bool sigmoid) {
  RETURN_IF_ERR(checkTableInput(N));
  const NodeValue input = N.getNthInput(0);
  TypeRef resTy = N.getType(0);
  Node *table = sigmoid ? F.createIntSigmoid(N.getName(), input, resTy)
                        : F.createIntTanh(N.getName(), input, resTy);
  N.getNthResult(0).replaceAllUsesOfWith(table->getNthResult(0));
  return table;
}

} // namespace

Expected<Node *> replaceQuantizedLogWithLookupTable(Function &F,
                                                    const LogNode &LN, Schema) {
  RETURN_IF_ERR(checkTableInput(LN));
  Node *table = F.createIntLog(LN.getName().str() + ".log", LN.getInput(),
                               LN.getResult().getType());
  LN.getResult().replaceAllUsesOfWith(table->getNthResult(0));
  return table;
}

Expected<Node *> replaceQuantizedExpWithLookupTable(Function &F,
                                                    const ExpNode &EN, Schema) {
  RETURN_IF_ERR(checkTableInput(EN));
  Node *table = F.createIntExp(EN.getName().str() + ".exp", EN.getInput(),
                               EN.getResult().getType());
  EN.getResult().replaceAllUsesOfWith(table->getNthResult(0));
  return table;
}

Expected<Node *> replaceQuantizedTanhWithLookupTable(Function &F,
                                                     const TanhNode &TN,
                                                     Schema schema) {
  (void)schema;
  return replaceWithDirectTable(F, TN, /*sigmoid=*/false);
}

Expected<Node *> replaceQuantizedSigmoidWithLookupTable(Function &F,
                                                        const SigmoidNode &SN,
                                                        Schema schema) {
  (void)schema;
  return replaceWithDirectTable(F, SN, /*sigmoid=*/true);
}

uint64_t getStableFunctionHash(const Function &F) {
  return llvm::xxHash64(F.toString(/*skipUsersForStorage=*/false,
                                   /*skipName=*/true));
}

} // namespace quantization
} // namespace tarq
