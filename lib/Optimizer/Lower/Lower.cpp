#include "tarq/Optimizer/Lower/Lower.h"

#include "Lowering.h"

#include "tarq/Backend/Backend.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Log.h"
#include "tarq/Optimizer/GraphOptimizer/FunctionPassManager.h"

#include "llvm/Support/Casting.h"

namespace tarq {

namespace {

/// True when some input or result of \p N has a dimension of size 0. The
/// rewrites count elements per channel, group or batch and cut the input
/// into per-element slices; with an empty dimension those counts divide by
/// zero or the slices are empty, so such nodes stay as they are.
bool hasEmptyDimension(const Node &N) {
  auto isEmpty = [](TypeRef T) {
    for (dim_t d : T->dims()) {
      if (d == 0) {
        return true;
      }
    }
    return false;
  };
  for (unsigned i = 0, e = N.getNumResults(); i < e; ++i) {
    if (isEmpty(N.getType(i))) {
      return true;
    }
  }
  for (unsigned i = 0, e = N.getNumInputs(); i < e; ++i) {
    NodeValue in = N.getNthInput(i);
    if (in.getNode() && isEmpty(in.getType())) {
      return true;
    }
  }
  return false;
}

} // namespace

namespace lowering {

bool replaceAllUsesOfWith(LoweredInfoMap *map, NodeValue oldValue,
                          NodeValue newValue) {
  if (oldValue.getType() != newValue.getType()) {
    // Retyping a value that others read already would change what they
    // compute.
    if (newValue.getNumUsers() != 0) {
      return false;
    }
    newValue.setType(oldValue.getType());
  }
  oldValue.typeUnsafeReplaceAllUsesOfWith(newValue);
  if (!map) {
    return true;
  }
  std::set<NodeNameAndKind> &records =
      (*map)[newValue.generateNodeOutputName()];
  const Node *oldNode = oldValue.getNode();
  for (const NodeNameAndKind &record : records) {
    if (record.getName() == oldNode->getName() &&
        record.getResNo() == oldValue.getResNo()) {
      return true;
    }
  }
  records.insert(NodeNameAndKind(oldNode->getName(), oldValue.getResNo(),
                                 oldNode->getKind()));
  return true;
}

namespace {
bool isHalfKind(ElemKind kind) {
  return kind == ElemKind::Float16Ty || kind == ElemKind::BFloat16Ty;
}
} // namespace

bool computeInFloat(Function &F, CompilationContext &cctx, Node &node) {
  bool half = false;
  for (unsigned r = 0, e = node.getNumResults(); r < e; ++r) {
    half |= isHalfKind(node.getNthResult(r).getElementType());
  }
  if (!half) {
    return false;
  }
  Module &M = *F.getParent();
  Node *wide = F.addNode(node.clone());
  for (unsigned i = 0, e = node.getNumInputs(); i < e; ++i) {
    NodeValue in = node.getNthInput(i);
    if (in.getNode() && isHalfKind(in.getElementType())) {
      wide->setNthInput(
          i, F.createConvertTo(underscored(node, "float" + std::to_string(i)),
                               in, ElemKind::FloatTy));
    }
  }
  for (unsigned r = 0, e = node.getNumResults(); r < e; ++r) {
    NodeValue result = node.getNthResult(r);
    if (!isHalfKind(result.getElementType())) {
      replaceAllUsesOfWith(cctx.loweredInfoMap, result,
                           wide->getNthResult(r));
      continue;
    }
    wide->setType(r, M.uniqueType(ElemKind::FloatTy, result.dims()));
    auto *narrow = F.createConvertTo(
        underscored(node, "narrow" + std::to_string(r)),
        wide->getNthResult(r), result.getType());
    replaceAllUsesOfWith(cctx.loweredInfoMap, result, narrow->getResult());
  }
  return true;
}

} // namespace lowering

bool lowerNode(Function *F, Node *node, CompilationContext &cctx) {
  using namespace lowering;
  switch (node->getKind()) {
  case Kinded::Kind::ConvolutionNodeKind:
    return !hasEmptyDimension(*node) &&
           lowerConvolutionNode(*F, cctx,
                                *llvm::cast<ConvolutionNode>(node));
  case Kinded::Kind::RegressionNodeKind: {
    auto *RN = llvm::cast<RegressionNode>(node);
    replaceAllUsesOfWith(cctx.loweredInfoMap, RN->getResult(),
                         RN->getInput());
    return true;
  }
#define TARQ_LOWERING(KIND, SCOPE)                                             \
  case Kinded::Kind::KIND##NodeKind: {                                         \
    ScopedLogBlock block(F->getLogContext(), SCOPE);                           \
    if (!hasEmptyDimension(*node)) {                                           \
      lower##KIND##Node(*F, cctx, *llvm::cast<KIND##Node>(node));              \
    }                                                                          \
    return true;                                                               \
  }
#include "LoweredKinds.def"
  default:
    return false;
  }
}

void lower(Function *F, CompilationContext &cctx, const Backend *B,
           const KindSet &doNotLowerKinds) {
  ScopedLogBlock scope(F->getLogContext(), "tarq::lower");
  F->setState(1);

  // The rewrites append their nodes at the end of the list, so the walk
  // reaches them too and lowers what they are made of.
  NodesList &nodes = F->getNodes();
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    Node *N = &*it;
    if (B && !B->shouldLower(N)) {
      continue;
    }
    if (doNotLowerKinds.count(N->getKind())) {
      continue;
    }
    lowerNode(F, N, cctx);
  }

  // SGD has side effects, so dead-code removal keeps it; a lowered one is
  // left without users and goes here. One that was kept and is read stays.
  for (auto it = nodes.begin(); it != nodes.end();) {
    Node *N = &*it++;
    if (llvm::isa<SGDNode>(N) && !N->hasUsers()) {
      F->eraseNode(N);
    }
  }

  runDCEPass(F, cctx);
}

} // namespace tarq
