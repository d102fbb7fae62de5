// Passes around concatenations and slices: nested and reassembled
// concatenations, concatenations cut back into their pieces, and runs of
// adjacent slices that are concatenated again.
#include "PassUtils.h"
#include "tarq/Graph/TensorLayout.h"
#include "tarq/Optimizer/GraphOptimizer/GraphOptimizer.h"

#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/SmallPtrSet.h"

namespace tarq {

using namespace passutils;

namespace {

// Compares the sliced values themselves, so two slices of different nodes do not match even if
// those nodes hold equal data.
bool ofOneValue(const SliceNode *A, const SliceNode *B) {
  return A->getInput() == B->getInput();
}

/// True when B starts along \p dim where A ends and at A's start elsewhere.
bool follows(const SliceNode *A, const SliceNode *B, unsigned dim) {
  // With dim 1, A starting at {0,2} with sizes {4,3} is followed by a B that starts at {0,5}. Only
  // starts are checked; B's sizes may still differ from A's, so callers that need equal sizes
  // compare them separately.
  llvm::ArrayRef<unsigned> a = A->getStart(), b = B->getStart();
  if (a.size() != b.size() || dim >= a.size()) {
    return false;
  }
  for (unsigned i = 0; i < a.size(); i++) {
    unsigned expected = a[i];
    if (i == dim) {
      expected += A->getResult().dims()[i];
    }
    if (b[i] != expected) {
      return false;
    }
  }
  return true;
}

// Sizes are left to the caller. Plain quantized types must also share scale and offset, since
// equal stored integers would otherwise mean different numbers; fused kinds pass without that
// comparison.
bool sameElemTypeAndRank(TypeRef a, TypeRef b) {
  if (a->getElementType() != b->getElementType() ||
      a->getNumDims() != b->getNumDims()) {
    return false;
  }
  if (isQuantizedElemKind(a->getElementType()) &&
      !isFusedQuantizedElemKind(a->getElementType())) {
    return a->getScale() == b->getScale() && a->getOffset() == b->getOffset();
  }
  return true;
}

bool sameSizesExcept(llvm::ArrayRef<dim_t> a, llvm::ArrayRef<dim_t> b,
                     unsigned dim) {
  if (a.size() != b.size()) {
    return false;
  }
  for (unsigned i = 0; i < a.size(); i++) {
    if (i != dim && a[i] != b[i]) {
      return false;
    }
  }
  return true;
}

} // namespace

// Grows a chain from the first slice that starts at 0 along `dim`, in whatever order the slices
// are listed. `order` is appended to, so it must come in empty, and it may hold a partial chain
// when the result is false. Starts in the other dimensions are not required to be 0 here;
// slicesCoverInput checks that.
bool findSlicesThatSpanInput(llvm::ArrayRef<SliceNode *> slices, unsigned dim,
                             std::vector<SliceNode *> &order) {
  if (slices.empty()) {
    return false;
  }
  SliceNode *last = nullptr;
  for (SliceNode *S : slices) {
    if (S->getStart().size() <= dim) {
      return false;
    }
    if (S->getStart()[dim] == 0) {
      last = S;
      break;
    }
  }
  if (!last) {
    return false;
  }
  order.push_back(last);
  // A slice enters the chain once: a slice of extent 0 would otherwise
  // follow itself for ever.
  llvm::SmallPtrSet<SliceNode *, 8> inOrder;
  inOrder.insert(last);
  bool appended = true;
  // One sweep can miss a slice listed too early. For ranges [0,2), [5,8), [2,5) the first sweep
  // appends [2,5), the second [5,8), and the third finds nothing and ends the loop.
  while (appended) {
    appended = false;
    for (SliceNode *S : slices) {
      if (inOrder.count(S) ||
          !sameElemTypeAndRank(last->getResult().getType(),
                               S->getResult().getType()) ||
          !sameSizesExcept(last->getResult().dims(), S->getResult().dims(),
                           dim) ||
          !ofOneValue(last, S) || !follows(last, S, dim)) {
        continue;
      }
      order.push_back(S);
      inOrder.insert(S);
      last = S;
      appended = true;
    }
  }
  llvm::ArrayRef<unsigned> start = last->getStart();
  llvm::ArrayRef<dim_t> ext = last->getResult().dims();
  llvm::ArrayRef<dim_t> full = last->getInput().dims();
  // The last slice has to end where the input ends in every dimension, not just along `dim`.
  for (unsigned i = 0; i < start.size(); i++) {
    if (i >= ext.size() || i >= full.size() || start[i] + ext[i] != full[i]) {
      return false;
    }
  }
  return order.size() >= 2;
}

// Stricter than the chain search: for an input of {4,8} and dim 1, a chain starting at {1,0} with
// 3 rows reaches the end but is rejected here. `dim` must be below the input's rank, which a
// successful findSlicesThatSpanInput has established for both callers.
bool slicesCoverInput(llvm::ArrayRef<SliceNode *> order, unsigned dim) {
  if (order.empty()) {
    return false;
  }
  llvm::ArrayRef<dim_t> full = order.front()->getInput().dims();
  // Running offset where the next slice must begin: widths 3 and 5 over a size of 8 take it from 0
  // to 3 to 8, leaving neither gap nor overlap.
  uint64_t along = 0;
  for (SliceNode *S : order) {
    llvm::ArrayRef<unsigned> start = S->getStart();
    llvm::ArrayRef<dim_t> ext = S->getResult().dims();
    if (start.size() != full.size() || ext.size() != full.size()) {
      return false;
    }
    for (unsigned i = 0; i < full.size(); i++) {
      if (i == dim) {
        if (start[i] != along) {
          return false;
        }
      } else if (start[i] != 0 || ext[i] != full[i]) {
        return false;
      }
    }
    along += ext[dim];
  }
  return along == full[dim];
}

namespace {

// Tries the rewrites in order and returns the value of the first that applies, or an empty
// NodeValue. It only builds nodes; the caller redirects the uses of C.
NodeValue simplifyConcatNode(Function *F, ConcatNode *C,
                             const CompilationContext &cctx) {
  NodeValueArrayRef inputs = C->getInputs();
  const unsigned dim = C->getDim();
  if (!cctx.optimizationOptions.keepNestedConcats) {
    std::vector<NodeValue> flat;
    bool replaced = false;
    for (NodeValue X : inputs) {
      auto *N = getAs<ConcatNode>(X);
      // An inner concatenation with another user would still have to be computed, so it is not
      // absorbed. One level is opened at a time: its own inputs are copied over unchanged.
      if (N && N->getDim() == dim && N->getResult().getNumUsers() <= 1) {
        for (NodeValue in : N->getInputs()) {
          flat.push_back(in);
        }
        replaced = true;
      } else {
        flat.push_back(X);
      }
    }
    if (replaced) {
      return F->createConcat(C->getName(), flat, dim)->getResult();
    }
  }

  std::vector<SliceNode *> slices;
  for (NodeValue X : inputs) {
    if (auto *S = getAs<SliceNode>(X)) {
      slices.push_back(S);
    }
  }
  std::vector<SliceNode *> chain;
  // `slices` skips inputs that are not slices, and the type comparison makes up for that: pieces
  // of 3 and 5 from a {4,8} value plus an unrelated {4,2} input give {4,10}, which differs from
  // {4,8}. Comparing `chain` with `slices` demands that the pieces already stand in order.
  if (!slices.empty() && findSlicesThatSpanInput(slices, dim, chain) &&
      chain == slices && slicesCoverInput(chain, dim) &&
      C->getResult().getType() == chain.front()->getInput().getType()) {
    return chain.front()->getInput();
  }

  std::vector<NodeValue> xs;
  for (NodeValue X : inputs) {
    auto *R = getAs<ReshapeNode>(X);
    if (!R) {
      break;
    }
    xs.push_back(R->getInput());
  }
  // A single input that is not a Reshape ends the loop above early, leaves `xs` short and rules
  // this rewrite out.
  if (xs.size() == inputs.size() && !xs.empty()) {
    llvm::ArrayRef<dim_t> first = inputs[0].dims();
    llvm::ArrayRef<dim_t> x1 = xs[0].dims();
    bool sameRank = true;
    for (NodeValue x : xs) {
      sameRank &= x.dims().size() == x1.size();
    }
    if (sameRank && dim < first.size()) {
      // Joining before the reshape keeps the element order only if the same number of elements
      // lies outside and inside the joined dimension. For inputs {2,3,2,2} reshaped to {2,3,4} and
      // dim 1, `pre` is 2 and `post` is 4, so k becomes 1; two of them join to {2,6,2,2}, reshaped
      // to {2,6,4}.
      const uint64_t pre = product(first.take_front(dim));
      const uint64_t post = product(first.drop_front(dim + 1));
      int k = -1;
      for (int cand = int(x1.size()) - 1; cand >= 0; cand--) {
        if (product(x1.drop_front(cand + 1)) == post &&
            product(x1.take_front(cand)) == pre) {
          k = cand;
          break;
        }
      }
      bool fits = k >= 0;
      for (NodeValue x : xs) {
        // Testing `fits` first keeps a k of -1 from being passed as an unsigned dimension.
        fits = fits && sameSizesExcept(x.dims(), x1, k);
      }
      if (fits) {
        auto *NC = F->createConcat(C->getName(), xs, unsigned(k));
        // The Reshape takes the place of C, so it is given the layout that C's result has.
        const std::string layout =
            CanonicalTensorLayout::getInstance().getNthResultLayoutRequirements(
                C, 0);
        return F
            ->createReshape(inputs[0].getNode()->getName(), NC,
                            C->getResult().dims(), layout)
            ->getResult();
      }
    }
  }

  if (inputs.size() == 1) {
    return inputs[0];
  }
  return NodeValue();
}

} // namespace

bool OptimizeConcatNodes::run(Function *F, const CompilationContext &cctx) {
  TARQ_PASS_LOG_SCOPE(F);
  bool changed = false;
  auto &nodes = F->getNodes();
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    auto *C = llvm::dyn_cast<ConcatNode>(&*it);
    // A concatenation that nothing reads is passed over, or new nodes would be built for a dead
    // one.
    if (!C || !C->hasUsers()) {
      continue;
    }
    NodeValue V;
    {
      ScopedLogBlock scope(F->getLogContext(), "simplifyConcatNode");
      V = simplifyConcatNode(F, C, cctx);
    }
    if (V.getNode()) {
      changed |= replaceUses(C->getResult(), V);
    }
  }
  return changed;
}

// Lets the readers of a concatenation's slices read its inputs directly. Users that are not slices
// are ignored and go on reading the concatenation.
bool EliminateConcatSlice::run(Function *F, const CompilationContext &) {
  TARQ_PASS_LOG_SCOPE(F);
  bool changed = false;
  auto &nodes = F->getNodes();
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    auto *C = llvm::dyn_cast<ConcatNode>(&*it);
    if (!C) {
      continue;
    }
    std::vector<SliceNode *> slices;
    for (const NodeUse &use : C->getResult().getUsers()) {
      if (auto *S = llvm::dyn_cast<SliceNode>(use.getUser())) {
        slices.push_back(S);
      }
    }
    std::vector<SliceNode *> chain;
    NodeValueArrayRef inputs = C->getInputs();
    // The size comparisons reject a slice left outside the chain, such as a duplicate or an
    // overlapping one, and a cut into more or fewer pieces than there are inputs.
    if (slices.empty() || !findSlicesThatSpanInput(slices, C->getDim(), chain) ||
        chain.size() != slices.size() || chain.size() != inputs.size() ||
        !slicesCoverInput(chain, C->getDim())) {
      continue;
    }
    bool match = true;
    for (size_t i = 0; i < chain.size(); i++) {
      // Covering the same range is not enough: inputs of 3 and 5 cut back as 4 and 4 span the same
      // 8 but are different pieces.
      match &= chain[i]->getResult().dims() == inputs[i].dims();
    }
    if (!match) {
      continue;
    }
    for (size_t i = 0; i < chain.size(); i++) {
      changed |= replaceUses(chain[i]->getResult(), inputs[i]);
    }
  }
  return changed;
}

namespace {

/// Adjacent inputs of one concatenation cut from one value, each following
/// the previous along `dim` (-1 for a run of one).
struct SliceRun {
  int dim{-1};
  std::vector<SliceNode *> slices;
};

// Splits the inputs, in order, into runs that are as long as possible. Runs of one are returned
// too, and the caller drops them.
std::vector<SliceRun> findRuns(ConcatNode *C) {
  std::vector<SliceRun> runs;
  SliceRun cur;
  auto close = [&]() {
    if (!cur.slices.empty()) {
      runs.push_back(cur);
    }
    cur = SliceRun();
  };
  for (NodeValue in : C->getInputs()) {
    auto *S = getAs<SliceNode>(in);
    // A slice with a second user would survive the merge, so it ends the current run and joins
    // none.
    if (!S || S->getResult().getNumUsers() >= 2) {
      close();
      continue;
    }
    if (cur.slices.empty()) {
      cur.slices.push_back(S);
      continue;
    }
    SliceNode *L = cur.slices.back();
    int along = -1;
    if (ofOneValue(L, S) && !L->getStart().empty()) {
      // A run keeps one direction: a piece that follows along another
      // dimension starts a run of its own.
      if (cur.dim >= 0) {
        along = follows(L, S, cur.dim) ? cur.dim : -1;
      } else {
        for (unsigned p = 0; p < L->getStart().size(); p++) {
          if (follows(L, S, p)) {
            along = p;
            break;
          }
        }
      }
    }
    // Unlike the break above, this slice can still be merged with later ones, so it opens the next
    // run: [0,2), [2,5), [7,8) give a run of two and a run of one.
    if (along < 0) {
      close();
      cur.slices.push_back(S);
      continue;
    }
    cur.dim = along;
    cur.slices.push_back(S);
  }
  close();
  return runs;
}

bool shouldMergeRun(const SliceRun &run, unsigned concatDim) {
  const int d = run.dim;
  const int cd = int(concatDim);
  const SliceNode *first = run.slices.front();
  // The covering slice can stand in directly here, as a concatenation's inputs already agree in
  // size in the other dimensions.
  if (d == cd) {
    return true;
  }
  if (d != cd + 1 && d != cd - 1) {
    return false;
  }
  // The limits make the merge pay off: with d == cd + 1 at least four slices give way to a slice,
  // a transpose and a reshape, otherwise at least three to a slice and a reshape. The extent of 1
  // is what the reshaped result has along d.
  if (first->getResult().dims()[d] != 1 ||
      run.slices.size() < (d == cd + 1 ? 4u : 3u)) {
    return false;
  }
  // Across the concatenation's dimension the pieces must be alike for one
  // covering slice to stand for them.
  for (const SliceNode *S : run.slices) {
    if (S->getResult().dims() != first->getResult().dims()) {
      return false;
    }
  }
  return true;
}

} // namespace

bool EliminateSliceConcat::run(Function *F, const CompilationContext &) {
  TARQ_PASS_LOG_SCOPE(F);
  // Collected up front because the loop below adds nodes to the function; concatenations made
  // there are not visited.
  std::vector<ConcatNode *> concats;
  for (Node &N : F->getNodes()) {
    if (auto *C = llvm::dyn_cast<ConcatNode>(&N)) {
      concats.push_back(C);
    }
  }
  bool changed = false;
  for (auto it = concats.rbegin(), e = concats.rend(); it != e; ++it) {
    ConcatNode *C = *it;
    if (!C->hasUsers()) {
      continue;
    }
    const unsigned dim = C->getDim();
    llvm::DenseMap<SliceNode *, Node *> replacement;
    for (const SliceRun &run : findRuns(C)) {
      // The size test must come first: a run of one has dim -1, which for a concatenation along 0
      // equals cd - 1 and would be used as an index.
      if (run.slices.size() < 2 || !shouldMergeRun(run, dim)) {
        continue;
      }
      SliceNode *first = run.slices.front(), *last = run.slices.back();
      std::vector<dim_t> start(first->getStart().begin(),
                               first->getStart().end());
      std::vector<dim_t> end(last->getStart().begin(), last->getStart().end());
      // Ends are exclusive: slices at 2 and 5, both 3 long, are covered by [2,8).
      for (unsigned i = 0; i < end.size(); i++) {
        end[i] += last->getResult().dims()[i];
      }
      auto *cover =
          F->createSlice(first->getName(), first->getInput(), start, end);
      Node *repl = cover;
      // Four {2,5,1} slices joined along 1 have a {2,5,4} cover and must become {2,20,1}. The
      // concatenation lays out one slice's 5 elements before the next slice's, hence the swap to
      // {2,4,5} first. Three {1,5} slices joined along 1 have a {3,5} cover, already in the right
      // order for {1,15}.
      if (run.dim != int(dim)) {
        std::vector<dim_t> dims = toDims(cover->getResult().dims());
        dims[dim] *= dims[run.dim];
        dims[run.dim] = 1;
        NodeValue in = cover->getResult();
        if (run.dim == int(dim) + 1) {
          std::vector<unsigned> shuffle(dims.size());
          for (unsigned i = 0; i < shuffle.size(); i++) {
            shuffle[i] = i;
          }
          std::swap(shuffle[dim], shuffle[run.dim]);
          in = F->createTranspose(cover->getName().str() + "_Transpose", in,
                                  shuffle, "*")
                   ->getResult();
        }
        repl = F->createReshape(cover->getName().str() + "_Reshape", in, dims,
                                "*");
      }
      for (SliceNode *S : run.slices) {
        replacement[S] = repl;
      }
    }
    if (replacement.empty()) {
      continue;
    }
    std::vector<NodeValue> inputs;
    Node *prev = nullptr;
    for (NodeValue in : C->getInputs()) {
      auto *S = getAs<SliceNode>(in);
      auto found = S ? replacement.find(S) : replacement.end();
      if (found == replacement.end()) {
        inputs.push_back(in);
        prev = nullptr;
        continue;
      }
      // Neighbours from one run share a replacement, which is added once: x, s0, s1, y becomes x,
      // cover, y.
      if (found->second != prev) {
        inputs.push_back(found->second->getNthResult(0));
        prev = found->second;
      }
    }
    if (inputs.size() < C->getInputs().size()) {
      auto *NC = F->createConcat(C->getName(), inputs, dim);
      changed |= replaceUses(C->getResult(), NC->getResult());
    }
  }
  return changed;
}

} // namespace tarq
