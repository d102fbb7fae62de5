// The graph pass catalogue's shared core: the option of constant
// deduplication, dead-code elimination, common subexpression elimination,
// the pass that does nothing, and the helpers several pass families use.
#include "tarq/Optimizer/GraphOptimizer/GraphOptimizer.h"
#include "PassUtils.h"

#include "tarq/Base/Tensor.h"
#include "tarq/Graph/Log.h"
#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"

#include "llvm/ADT/DenseSet.h"

#include "glog/logging.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

namespace tarq {

using namespace passutils;

llvm::cl::OptionCategory graphOptCat("Graph Optimizations Options");
llvm::cl::opt<unsigned> constDedupSizeOpt(
    "const-dedup-size",
    llvm::cl::desc("Max number of elements allowed for deduplicating "
                   "Constants. A value equal to 0 means no limit. Default is "
                   "0."),
    llvm::cl::Optional, llvm::cl::init(0), llvm::cl::cat(graphOptCat));

namespace {

/// The node kinds CSE never merges: two Touch nodes stand for two buffers.
const Kinded::Kind CSENodeExceptions[] = {Kinded::Kind::TouchNodeKind};

bool isCSEException(const Node *N) {
  for (Kinded::Kind k : CSENodeExceptions) {
    if (N->getKind() == k) {
      return true;
    }
  }
  return false;
}

/// The operand of \p N at position \p i of a walk: the predicate first,
/// then the inputs in order.
Node *walkChild(Node *N, unsigned i) {
  if (i == 0) {
    return N->getPredicate().getNode();
  }
  return N->getNthInput(i - 1).getNode();
}

unsigned numWalkChildren(const Node *N) {
  return N->isStorage() ? 1 : 1 + N->getNumInputs();
}

/// Visits, without recursion, \p root and everything it reads that is not
/// in \p visited yet: \p pre when a node is first reached, \p post after its
/// operands, in the order a recursive walk would.
template <typename PreFn, typename PostFn>
void walkOperands(Node *root, llvm::DenseSet<Node *> &visited, PreFn pre,
                  PostFn post) {
  if (!visited.insert(root).second) {
    return;
  }
  pre(root);
  std::vector<std::pair<Node *, unsigned>> stack;
  stack.emplace_back(root, 0);
  while (!stack.empty()) {
    Node *N = stack.back().first;
    unsigned i = stack.back().second;
    if (i < numWalkChildren(N)) {
      stack.back().second++;
      Node *child = walkChild(N, i);
      if (child && visited.insert(child).second) {
        pre(child);
        stack.emplace_back(child, 0);
      }
      continue;
    }
    stack.pop_back();
    post(N);
  }
}

bool isDead(const Node *N) { return !N->hasUsers() && !N->hasSideEffects(); }

} // namespace

//===----------------------------------------------------------------------===//
// Dead code elimination.
//===----------------------------------------------------------------------===//

void deleteUnusedConstants(Module &M) {
  auto &consts = M.getConstants();
  std::vector<Module::ConstList::iterator> erase;
  for (auto it = consts.begin(), e = consts.end(); it != e; ++it) {
    if (!(*it)->hasUsers()) {
      erase.push_back(it);
    }
  }
  for (auto it = erase.rbegin(), e = erase.rend(); it != e; ++it) {
    M.eraseConstant(*it);
  }
}

bool DCE::run(Function *F, const CompilationContext &cctx) {
  TARQ_PASS_LOG_SCOPE(F);
  // Nodes die in rounds: the first collects every dead node in list order,
  // each further one the producers that the previous round left unused.
  // Work is linear in the function however long the dying chains are.
  std::vector<Node *> dead;
  for (Node &N : F->getNodes()) {
    if (isDead(&N)) {
      dead.push_back(&N);
    }
  }
  bool changed = !dead.empty();
  while (!dead.empty()) {
    llvm::DenseSet<Node *> erasing(dead.begin(), dead.end());
    std::vector<Node *> producers;
    for (auto it = dead.rbegin(), e = dead.rend(); it != e; ++it) {
      Node *N = *it;
      for (unsigned i = 0, n = numWalkChildren(N); i < n; i++) {
        Node *P = walkChild(N, i);
        if (P && !P->isStorage() && P->getParent() == F && !erasing.count(P)) {
          producers.push_back(P);
        }
      }
      F->eraseNode(N);
    }
    dead.clear();
    llvm::DenseSet<Node *> seen;
    for (Node *P : producers) {
      if (seen.insert(P).second && isDead(P)) {
        dead.push_back(P);
      }
    }
  }

  if (cctx.optimizationOptions.delayAndRecordConstantModification) {
    return changed;
  }
  Module *M = F->getParent();
  for (const Function *G : M->getFunctions()) {
    if (G->getState() == 0) {
      return changed;
    }
  }
  deleteUnusedConstants(*M);
  return changed;
}

//===----------------------------------------------------------------------===//
// Common subexpression elimination.
//===----------------------------------------------------------------------===//

namespace {

struct NodeHasher {
  size_t operator()(const Node *N) const { return N->getHash(); }
};
struct NodeEq {
  bool operator()(const Node *a, const Node *b) const { return a->isEqual(*b); }
};

/// Hashes a constant by its type and at most its first eight elements, so
/// that large payloads hash in constant time.
struct ConstsHasherDedup {
  size_t operator()(const Constant *C) const {
    const Tensor &T = C->getPayload();
    size_t count = std::max<size_t>(1, T.size());
    size_t bytes = T.getType().getElementSize() * std::min<size_t>(8, count);
    if (T.size() == 0) {
      bytes = 0;
    }
    return llvm::hash_combine(
        C->getOutput().getType(),
        llvm::hash_combine_range(T.getUnsafePtr(), T.getUnsafePtr() + bytes));
  }
};
struct ConstsEqDedup {
  bool operator()(const Constant *a, const Constant *b) const {
    if (a->getOutput().getType() != b->getOutput().getType()) {
      return false;
    }
    const Tensor &ta = a->getPayload(), &tb = b->getPayload();
    if (ta.dims() != tb.dims()) {
      return false;
    }
    size_t bytes = ta.getSizeInBytes();
    return bytes == tb.getSizeInBytes() &&
           (bytes == 0 ||
            std::memcmp(ta.getUnsafePtr(), tb.getUnsafePtr(), bytes) == 0);
  }
};

/// Merges equal constants of \p M into the first of each class; true when a
/// use moved.
bool deduplicateConstants(Module &M) {
  std::unordered_set<Constant *, ConstsHasherDedup, ConstsEqDedup> reps;
  const unsigned limit = constDedupSizeOpt;
  bool changed = false;
  for (Constant *C : M.getConstants()) {
    if (limit != 0 && product(C->getOutput().dims()) > limit) {
      continue;
    }
    auto inserted = reps.insert(C);
    if (!inserted.second) {
      changed |= replaceUses(C->getOutput(), (*inserted.first)->getOutput());
    }
  }
  return changed;
}

} // namespace

bool CSE::run(Function *F, const CompilationContext &cctx) {
  TARQ_PASS_LOG_SCOPE(F);
  bool changed = false;
  if (cctx.optimizationOptions.enableConstantDeduplication) {
    changed |= deduplicateConstants(*F->getParent());
  }
  // Operands are merged before their users, so a user whose operands were
  // just redirected meets its twin in the table.
  std::unordered_set<Node *, NodeHasher, NodeEq> reps;
  llvm::DenseSet<Node *> visited;
  auto post = [&](Node *N) {
    if (N->isStorage()) {
      return;
    }
    auto inserted = reps.insert(N);
    if (inserted.second || isCSEException(N)) {
      return;
    }
    Node *R = *inserted.first;
    for (unsigned i = 0, e = N->getNumResults(); i < e; i++) {
      changed |= replaceUses(N->getNthResult(i), R->getNthResult(i));
    }
  };
  std::vector<Node *> nodes;
  for (Node &N : F->getNodes()) {
    nodes.push_back(&N);
  }
  for (Node *N : nodes) {
    walkOperands(N, visited, [](Node *) {}, post);
  }
  return changed;
}

bool EmptyPass::run(Function *, const CompilationContext &) { return false; }

//===----------------------------------------------------------------------===//
// Pre-order walk.
//===----------------------------------------------------------------------===//

void PreOrderVisitor::pre(Node *, Node *N) {
  visited_.insert(N);
  order_.push_back(N);
}

bool PreOrderVisitor::shouldVisit(Node *, Node *N) {
  return !visited_.count(N);
}

bool PreOrderVisitor::shouldVisit(const Node *, const Node *N) {
  return !visited_.count(const_cast<Node *>(N));
}

llvm::ArrayRef<Node *> GraphPreOrderVisitor::nodesInPreOrder() {
  if (!order_.empty()) {
    return order_;
  }
  std::vector<Node *> roots;
  for (Node &N : F_.getNodes()) {
    if (!N.hasUsers()) {
      roots.push_back(&N);
    }
  }
  for (Node *root : roots) {
    if (!shouldVisit(nullptr, root)) {
      continue;
    }
    walkOperands(
        root, visited_, [&](Node *N) { order_.push_back(N); },
        [](Node *) {});
  }
  return order_;
}

//===----------------------------------------------------------------------===//
// Shared helpers.
//===----------------------------------------------------------------------===//

Constant *getUniquelyUsedConstant(Function *F, Node &N) {
  Module *M = F->getParent();
  auto *C = llvm::dyn_cast<Constant>(&N);
  if (!C) {
    return nullptr;
  }
  bool allStarted = true;
  for (const Function *F : M->getFunctions()) {
    allStarted &= F->getState() > 0;
  }
  if (C->getNumUsers() == 1 && allStarted) {
    return C;
  }
  Constant *copy = F->createConstantOrFail(C->getOutput().getType(),
                                           C->getName(), C->getLayout());
  if (!copy) {
    return nullptr;
  }
  if (Error err = copy->getPayloadMutable().tryReset(
          C->getPayload().getType(), "constant " + C->getName().str())) {
    F->recordFailure(std::move(err));
    M->eraseConstant(copy);
    return nullptr;
  }
  std::memcpy(copy->getPayloadMutable().getUnsafePtr(),
              C->getPayload().getUnsafePtr(),
              C->getPayload().getSizeInBytes());
  return copy;
}

bool isConstBroadcasted(std::vector<float> &values, const Constant &C,
                        unsigned axis) {
  TypeRef ty = C.getOutput().getType();
  if (ty->getNumDims() != 4 || ty->getElementType() != ElemKind::FloatTy ||
      axis > 3) {
    return false;
  }
  llvm::ArrayRef<dim_t> d = ty->dims();
  if (d[axis] == 0) {
    return true;
  }
  auto H = const_cast<Constant &>(C).getHandle<float>();
  const unsigned a1 = (axis + 1) % 4, a2 = (axis + 2) % 4, a3 = (axis + 3) % 4;
  dim_t idx[4] = {0, 0, 0, 0};
  for (dim_t c = 0; c < d[axis]; c++) {
    idx[axis] = c;
    idx[a1] = idx[a2] = idx[a3] = 0;
    float ref = H.at(llvm::ArrayRef<dim_t>(idx, 4));
    for (dim_t j = 0; j < d[a1]; j++) {
      for (dim_t k = 0; k < d[a2]; k++) {
        for (dim_t l = 0; l < d[a3]; l++) {
          idx[a1] = j;
          idx[a2] = k;
          idx[a3] = l;
          if (!(H.at(llvm::ArrayRef<dim_t>(idx, 4)) == ref)) {
            return false;
          }
        }
      }
    }
    values[c] = ref;
  }
  return true;
}

bool mayDepend(const Node *base, const Node *target, unsigned depth) {
  if (base == target) {
    return true;
  }
  if (base->isStorage() || base->getNumInputs() == 0 ||
      target->getNumResults() == 0) {
    return false;
  }
  if (depth == 0) {
    return true;
  }
  for (unsigned i = 0, e = base->getNumInputs(); i < e; i++) {
    if (mayDepend(base->getNthInput(i).getNode(), target, depth - 1)) {
      return true;
    }
  }
  return false;
}

bool isSplatOfVal(const Node *N, float val) {
  const auto *S = llvm::dyn_cast_or_null<SplatNode>(N);
  return S && S->getValue() == val;
}

bool isConstant(const Node *N) { return llvm::isa<SplatNode>(N); }

bool getFloatScalar(const Node *N, float *val) {
  while (const auto *T = llvm::dyn_cast<TileNode>(N)) {
    N = T->getInput().getNode();
  }
  if (const auto *S = llvm::dyn_cast<SplatNode>(N)) {
    *val = S->getValue();
    return true;
  }
  const auto *C = llvm::dyn_cast<Constant>(N);
  if (!C || C->getOutput().getElementType() != ElemKind::FloatTy ||
      product(C->getOutput().dims()) != 1) {
    return false;
  }
  *val = reinterpret_cast<const float *>(C->getPayload().getUnsafePtr())[0];
  return true;
}


} // namespace tarq
