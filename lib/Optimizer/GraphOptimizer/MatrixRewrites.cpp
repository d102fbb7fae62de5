// Passes over matrix products and batched additions: merging products that
// share an operand, folding transposes into weights, broadcast batched
// products, products with biases as fully-connected layers, merged batched
// adds, spatial means as average pools and tiled additions.
#include "PassUtils.h"
#include "tarq/Optimizer/GraphOptimizer/GraphOptimizer.h"

#include "llvm/ADT/MapVector.h"
#include "llvm/ADT/SmallPtrSet.h"

namespace tarq {

using namespace passutils;

namespace {

// Shared by both merge passes. Products that read the same operand become one product over the
// concatenation of their other operands, and each old result becomes a slice of it. With
// mergeOnLHS, left operands of 2x4 and 3x4 over a shared 4x5 right operand give a 5x4 concat and a
// 5x5 product, cut into rows [0,2) and [2,5).
bool mergeMatMuls(Function *F, bool mergeOnLHS) {
  // Products grouped by their shared operand, in node-list order.
  llvm::MapVector<NodeValue, std::vector<MatMulNode *>> groups;
  for (Node &N : F->getNodes()) {
    auto *MM = llvm::dyn_cast<MatMulNode>(&N);
    // Quantized products stay apart: each may carry its own scale and offset, while the merged
    // product has a single result type.
    if (!MM || !MM->hasUsers() ||
        isQuantizedElemKind(MM->getResult().getElementType())) {
      continue;
    }
    groups[mergeOnLHS ? MM->getRHS() : MM->getLHS()].push_back(MM);
  }
  bool changed = false;
  const unsigned dim = mergeOnLHS ? 0 : 1;
  for (auto &group : groups) {
    NodeValue shared = group.first;
    std::vector<NodeValue> accepted;
    llvm::SmallPtrSet<MatMulNode *, 8> rejected;
    std::string productName, operandName;
    // An operand computed from another product of the group cannot enter the same concat, as the
    // merged product would then feed its own input. Each operand is compared in both directions
    // with those accepted so far; on a possible dependency the later product keeps its own node
    // and the others still merge.
    for (MatMulNode *P : group.second) {
      NodeValue O = mergeOnLHS ? P->getLHS() : P->getRHS();
      bool dependent = false;
      for (NodeValue A : accepted) {
        if (mayDepend(A.getNode(), O.getNode(), 6) ||
            mayDepend(O.getNode(), A.getNode(), 6)) {
          dependent = true;
          break;
        }
      }
      if (dependent) {
        rejected.insert(P);
        continue;
      }
      accepted.push_back(O);
      if (productName.empty()) {
        productName = P->getName().str();
        operandName = O.getNode()->getName().str();
      }
    }
    if (accepted.size() < 2) {
      continue;
    }
    auto *C = F->createConcat(operandName + "_merge", accepted, dim);
    auto *G = mergeOnLHS
                  ? F->createMatMul(productName + "_bigMatMul", C, shared)
                  : F->createMatMul(productName + "_bigMatMul", shared, C);
    const dim_t across = G->getResult().dims()[mergeOnLHS ? 1 : 0];
    // This loop walks the group in the order in which accepted was filled and skips the same
    // products, so each slice lands on the rows or columns its own operand contributed. The two
    // loops must keep the same order, or products would receive each other's results.
    dim_t start = 0;
    for (MatMulNode *P : group.second) {
      if (rejected.count(P)) {
        continue;
      }
      const dim_t e = P->getResult().dims()[dim];
      SliceNode *S =
          mergeOnLHS
              ? F->createSlice(P->getName().str() + "_extract", G,
                               {start, 0}, {start + e, across})
              : F->createSlice(P->getName().str() + "_extract", G,
                               {0, start}, {across, start + e});
      changed |= replaceUses(P->getResult(), S->getResult());
      start += e;
    }
  }
  return changed;
}

} // namespace

bool MergeMatMulOnLHS::run(Function *F, const CompilationContext &) {
  TARQ_PASS_LOG_SCOPE(F);
  return mergeMatMuls(F, true);
}

bool MergeMatMulOnRHS::run(Function *F, const CompilationContext &) {
  TARQ_PASS_LOG_SCOPE(F);
  return mergeMatMuls(F, false);
}

// For a product or fully-connected layer with constant weights over Reshape(Transpose(X)), drops
// the transpose and reorders the rows of a copy of the weights instead. Every input element still
// meets the same weight and only the order of summation changes, so the bias and the result type
// carry over.
bool MergeTransposeIntoMatMulOrFC::run(Function *F, const CompilationContext &) {
  TARQ_PASS_LOG_SCOPE(F);
  bool changed = false;
  auto &nodes = F->getNodes();
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    Node *N = &*it;
    auto *MM = llvm::dyn_cast<MatMulNode>(N);
    auto *FC = llvm::dyn_cast<FullyConnectedNode>(N);
    if ((!MM && !FC) || !N->hasUsers()) {
      continue;
    }
    auto *W = getAs<Constant>(MM ? MM->getRHS() : FC->getWeights());
    auto *R = getAs<ReshapeNode>(MM ? MM->getLHS() : FC->getInput());
    // Reshape and transpose must both keep dimension 0, so that elements move only within their
    // batch entry and one reordering of the weights serves every entry. The single-user tests
    // ensure that the old pair is not kept alive by another reader.
    if (!W || !R || R->getNumUsers() != 1 ||
        R->getInput().dims().empty() || R->getDims().empty() ||
        R->getInput().dims()[0] != R->getDims()[0]) {
      continue;
    }
    auto *T = getAs<TransposeNode>(R->getInput());
    if (!T || T->getNumUsers() != 1 || T->getShuffle().empty() ||
        T->getShuffle()[0] != 0) {
      continue;
    }
    llvm::ArrayRef<unsigned> s = T->getShuffle();
    const unsigned k = s.size() - 1;
    llvm::ArrayRef<dim_t> b = T->getResult().dims(), a = T->getInput().dims();
    TypeRef wTy = W->getOutput().getType();
    // Fused rows are not transposed.
    if (wTy->getNumDims() != 2 || wTy->isPaddedType() ||
        wTy->isFusedQuantizedType() ||
        product(b.drop_front()) != wTy->dims()[0]) {
      continue;
    }
    const dim_t m = wTy->dims()[1];
    // The weight rows are viewed with several dimensions: viewed follows the transposed shape,
    // target the shape before the transpose, each with the m columns last. For s = {0,2,3,1} and X
    // of {N,2,3,4}, viewed is {3,4,2,m} and target is {2,3,4,m}.
    std::vector<dim_t> viewed(b.begin() + 1, b.end()), target(a.begin() + 1, a.end());
    viewed.push_back(m);
    target.push_back(m);
    std::vector<unsigned> p(k, 0);
    // Dimension i of the transposed value is dimension s[i] of X, so target dimension s[i]-1 is
    // filled from viewed dimension i-1; the ones account for the batch dimension left out. The
    // example above gives p = {2,0,1,3}, whose last entry keeps the columns in place.
    for (unsigned i = 1; i <= k; i++) {
      p[s[i] - 1] = i - 1;
    }
    p.push_back(k);
    // The weights are copied rather than edited, since other nodes may read the same constant. If
    // no new constant can be created, the pass ends and reports the rewrites made so far.
    Constant *NW = F->createConstantOrFail(wTy, W->getName(), W->getLayout());
    if (!NW) {
      return changed;
    }
    Tensor src(W->getPayload().getUnsafePtr(), Type::newShape(*wTy, viewed));
    Tensor dst(NW->getPayloadMutable().getUnsafePtr(),
               Type::newShape(*wTy, target));
    genericTranspose(&src, &dst, p);
    auto *NR = F->createReshape(R->getName(), T->getInput(), R->getDims(), "*");
    Node *repl;
    if (MM) {
      repl = F->createMatMul(MM->getName(), MM->getResult().getType(), NR, NW);
    } else {
      repl = F->createFullyConnected(FC->getName(), NR, NW, FC->getBias(),
                                     FC->getResult().getType(), 1);
    }
    changed |= replaceUses(N->getNthResult(0), repl->getNthResult(0));
  }
  return changed;
}

// A 3-D batched product whose right operand repeats one matrix over the batch is a plain product
// with the batch folded into the rows. With a left operand of {8,2,3} and a repeated {1,3,5}, the
// reshaped operands are {16,3} and {3,5}, and the {16,5} product is viewed as {8,2,5}.
bool ConvertBroadcastedBatchMatMul::run(Function *F,
                                        const CompilationContext &) {
  TARQ_PASS_LOG_SCOPE(F);
  bool changed = false;
  auto &nodes = F->getNodes();
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    auto *B = llvm::dyn_cast<BatchMatMulNode>(&*it);
    if (!B || !B->hasUsers()) {
      continue;
    }
    NodeValue L = B->getLHS(), Rv = B->getRHS();
    if (L.dims().size() != 3 || Rv.dims().size() != 3) {
      continue;
    }
    NodeValue V;
    if (auto *T = getAs<TileNode>(Rv)) {
      if (T->getAxis() != 0 || T->getInput().dims().empty() ||
          T->getInput().dims()[0] != 1) {
        continue;
      }
      V = T->getInput();
    } else if (auto *BC = getAs<BroadcastNode>(Rv)) {
      if (BC->getAxis() != 0 || BC->getInput().dims().empty() ||
          BC->getInput().dims()[0] != 1) {
        continue;
      }
      // A broadcast may stretch other dimensions besides the batch. Only the batch stretch can go,
      // so D is the result shape with a leading 1, and a smaller broadcast is made when the input
      // does not have that shape already.
      std::vector<dim_t> D = toDims(BC->getResult().dims());
      D[0] = 1;
      V = BC->getInput().dims() == llvm::ArrayRef<dim_t>(D)
              ? BC->getInput()
              : F->createBroadcast(BC->getName(), BC->getInput(), D, 0)
                    ->getResult();
    } else {
      continue;
    }
    if (V.dims().size() != 3) {
      continue;
    }
    const dim_t n = L.dims()[0], r = L.dims()[1], c = L.dims()[2];
    const dim_t q = Rv.dims()[2];
    const std::string stem = B->getName().str();
    auto *lhs = F->createReshape(stem + ".reshapeLHS", L, {n * r, c}, "*");
    auto *rhs = F->createSqueeze(stem + ".squeezedRHS", V, {0});
    auto *MM = F->createMatMul(stem, lhs, rhs);
    auto *res = F->createReshape(stem + ".reshapeResult", MM, {n, r, q}, "*");
    changed |= replaceUses(B->getResult(), res->getResult());
  }
  return changed;
}

// Turns the sum of a product and a bias, in either operand order, into one fully-connected layer.
// The layer adds one bias vector to every row, so a 2-D bias fits only when it has a single row or
// when all its rows are equal. The left operand is tried first as the product.
bool FoldMatMulAddIntoFullyConnected::run(Function *F,
                                          const CompilationContext &) {
  TARQ_PASS_LOG_SCOPE(F);
  bool changed = false;
  auto &nodes = F->getNodes();
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    auto *A = llvm::dyn_cast<AddNode>(&*it);
    if (!A || !A->hasUsers()) {
      continue;
    }
    MatMulNode *M = getAs<MatMulNode>(A->getLHS());
    NodeValue bias = A->getRHS();
    if (!M) {
      M = getAs<MatMulNode>(A->getRHS());
      bias = A->getLHS();
    }
    // A product with another user would still have to be computed next to the new layer, so it is
    // left as it is.
    if (!M || M->getResult().getNumUsers() != 1 || bias.dims().size() != 2) {
      continue;
    }
    const dim_t rows = bias.dims()[0], len = bias.dims()[1];
    const std::string biasName = bias.getNode()->getName().str();
    NodeValue newBias;
    if (rows == 1) {
      newBias = F->createReshape(biasName + ".reshape", bias, {rows * len}, "*")
                    ->getResult();
    } else {
      // With several rows the values must be known, which limits this case to constants. A period
      // of one along dimension 0 means that row 0 stands for all: {{1,2},{1,2}} yields the bias
      // {1,2}.
      auto *C = getAs<Constant>(bias);
      if (!C || !C->getPayload().isTiled(0, 1, false)) {
        continue;
      }
      auto *S = F->createSlice(biasName + ".slice", bias, {0, 0}, {1, len});
      newBias = F->createReshape(S->getName().str() + ".reshape", S, {len}, "*")
                    ->getResult();
    }
    auto *FC = F->createFullyConnected(M->getName(), M->getLHS(), M->getRHS(),
                                       newBias, A->getResult().getType(), 1);
    changed |= replaceUses(A->getResult(), FC->getResult());
  }
  return changed;
}

// Gives every used MatMul a zero bias and makes it a fully-connected layer with the same operands
// and result type, so the values do not change.
bool ConvertMatMulToFullyConnected::run(Function *F,
                                        const CompilationContext &cctx) {
  Module *M = F->getParent();
  bool changed = false;
  auto &nodes = F->getNodes();
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    auto *MM = llvm::dyn_cast<MatMulNode>(&*it);
    if (!MM || !MM->hasUsers()) {
      continue;
    }
    const dim_t len = MM->getResult().dims().back();
    const std::string name = MM->getName().str() + "bias";
    TypeRef biasTy;
    // An integer input times an integer weight has the product of both scales, so the bias takes
    // that scale and offset 0 to be added without rescaling. Scales 0.5 and 0.25 give 0.125. The
    // integer width comes from the compilation context.
    if (isQuantizedElemKind(MM->getResult().getElementType())) {
      float scale = MM->getLHS().getType()->getScale() *
                    MM->getRHS().getType()->getScale();
      biasTy = M->uniqueType(
          cctx.precisionConfiguration.quantizationConfiguration.precisionBias,
          {len}, scale, 0);
    } else {
      biasTy = M->uniqueType(MM->getResult().getElementType(), {len});
    }
    Constant *bias = F->createConstantOrFail(biasTy, name, "*");
    if (!bias) {
      return changed;
    }
    bias->getPayloadMutable().zero(false);
    auto *FC = F->createFullyConnected(MM->getName(), MM->getLHS(),
                                       MM->getRHS(), bias->getOutput(),
                                       MM->getResult().getType(), 1);
    changed |= replaceUses(MM->getResult(), FC->getResult());
  }
  return changed;
}

//===----------------------------------------------------------------------===//
// Batched adds and means.
//===----------------------------------------------------------------------===//

bool MergeBatchedAdd::run(Function *F, const CompilationContext &) {
  TARQ_PASS_LOG_SCOPE(F);
  // Batched adds are grouped by the value they add. When the batches of a group are slices that
  // make up one whole value, a single add on that value replaces them and its result is sliced the
  // same way.
  llvm::MapVector<NodeValue, std::vector<BatchedAddNode *>> groups;
  for (Node &N : F->getNodes()) {
    if (auto *BA = llvm::dyn_cast<BatchedAddNode>(&N)) {
      if (BA->hasUsers()) {
        groups[BA->getSlice()].push_back(BA);
      }
    }
  }
  bool changed = false;
  for (auto &group : groups) {
    std::vector<SliceNode *> slices;
    for (BatchedAddNode *BA : group.second) {
      if (auto *S = getAs<SliceNode>(BA->getBatch())) {
        slices.push_back(S);
      }
    }
    std::vector<SliceNode *> chain;
    // The merged add covers the whole value: the pieces must too, or its
    // slice operand would not fit.
    if (!findSlicesThatSpanInput(slices, 0, chain) ||
        !slicesCoverInput(chain, 0)) {
      continue;
    }
    // The merged add computes into the pieces' result type: they must
    // share one.
    TypeRef resTy = group.second.front()->getResult().getType();
    bool oneType = true;
    for (BatchedAddNode *BA : group.second) {
      TypeRef t = BA->getResult().getType();
      oneType &= t->getElementType() == resTy->getElementType() &&
                 t->getScale() == resTy->getScale() &&
                 t->getOffset() == resTy->getOffset();
    }
    if (!oneType) {
      continue;
    }
    NodeValue whole = chain.front()->getInput();
    auto *M = F->createBatchedAdd(
        "mergedBA", F->getParent()->uniqueTypeWithNewShape(resTy, whole.dims()),
        whole, group.first);
    // The lookup goes by slice node, so two adds that read the same slice share one replacement,
    // and an add whose batch is not in the chain finds none and stays in place.
    llvm::DenseMap<SliceNode *, SliceNode *> replacement;
    for (SliceNode *C : chain) {
      replacement.try_emplace(
          C, F->createSlice(C->getName(), M, C->getStart(),
                            F->getParent()->uniqueTypeWithNewShape(
                                resTy, C->getResult().dims())));
    }
    for (BatchedAddNode *BA : group.second) {
      auto *S = getAs<SliceNode>(BA->getBatch());
      auto found = S ? replacement.find(S) : replacement.end();
      if (found != replacement.end()) {
        changed |= replaceUses(BA->getResult(), found->second->getResult());
      }
    }
  }
  return changed;
}

// A mean over the last two dimensions of a 4-D value is an average pool whose window covers the
// whole plane. An input of {2,16,7,7} is transposed to {2,7,7,16}, pooled to {2,1,1,16},
// transposed back to {2,16,1,1} and reshaped to {2,16}.
bool OptimizeReduceMean::run(Function *F, const CompilationContext &) {
  TARQ_PASS_LOG_SCOPE(F);
  Module *M = F->getParent();
  bool changed = false;
  auto &nodes = F->getNodes();
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    auto *R = llvm::dyn_cast<BatchedReduceMeanNode>(&*it);
    if (!R || !R->hasUsers()) {
      continue;
    }
    NodeValue X = R->getBatch();
    llvm::ArrayRef<unsigned> axes = R->getAxes();
    // An average pool of integers rounds its mean; the mean truncates.
    if (X.dims().size() != 4 || axes.size() != 2 ||
        !((axes[0] == 2 && axes[1] == 3) || (axes[0] == 3 && axes[1] == 2)) ||
        isNonQuantizedIntElemKind(X.getElementType())) {
      continue;
    }
    const dim_t h = X.dims()[2], w = X.dims()[3];
    const std::string name = R->getName().str();
    auto *T1 = F->createTranspose(name + ".transposeNCHW2NHWC", X,
                                  {0, 2, 3, 1}, "NHWC");
    auto *P = F->createAvgPool(name + ".avgPool", T1, {h, w}, {1, 1},
                               {0, 0, 0, 0}, NHWC, true);
    // The pool has to yield the scale and offset of the mean it replaces. They are set before the
    // second transpose is created, because that node is built on the pool's result.
    if (isQuantizedElemKind(P->getResult().getElementType())) {
      P->getResult().setType(M->uniqueTypeWithNewQuantParams(
          P->getResult().getType(), R->getResult().getType()));
    }
    auto *T2 = F->createTranspose(name + ".transposeNHWC2NCHW", P,
                                  {0, 3, 1, 2}, "NCHW");
    std::vector<dim_t> dims = toDims(T2->getResult().dims());
    std::vector<unsigned> sorted(axes.begin(), axes.end());
    // The larger axis is erased first; removing axis 2 first would move axis 3 to another
    // position.
    std::sort(sorted.rbegin(), sorted.rend());
    for (unsigned a : sorted) {
      dims.erase(dims.begin() + a);
    }
    auto *RS = F->createReshape(name + ".reshape", T2, dims, "*");
    changed |= replaceUses(R->getResult(), RS->getResult());
  }
  return changed;
}

// A tile that only repeats its input along dimension 0 can be dropped from an addition, since a
// batched add repeats its slice operand by itself. An input of {1,4} tiled to {8,4} is reshaped to
// {4} and added to each of the eight rows.
bool FoldTileAddIntoBatchedAdd::run(Function *F, const CompilationContext &) {
  TARQ_PASS_LOG_SCOPE(F);
  bool changed = false;
  auto &nodes = F->getNodes();
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    auto *A = llvm::dyn_cast<AddNode>(&*it);
    if (!A || !A->hasUsers()) {
      continue;
    }
    TileNode *T = getAs<TileNode>(A->getLHS());
    NodeValue other = A->getRHS();
    if (!T) {
      T = getAs<TileNode>(A->getRHS());
      other = A->getLHS();
    }
    if (!T || T->getAxis() != 0 || T->getInput().dims().empty() ||
        T->getInput().dims()[0] != 1) {
      continue;
    }
    Module *M = F->getParent();
    // The backends are asked with the types the batched add would have before any node is created.
    // On a refusal the tile and the add stay and no unused reshape is left behind.
    TypeRef sliceTy = M->uniqueTypeWithNewShape(
        T->getInput().getType(), T->getInput().dims().drop_front());
    if (!someBackendRuns(Kinded::Kind::BatchedAddNodeKind,
                         {other.getType(), sliceTy},
                         {A->getResult().getType()})) {
      continue;
    }
    auto *R = F->createReshape(T->getName().str() + "_reshape", T->getInput(),
                               T->getInput().dims().drop_front(), "*");
    auto *BA = F->createBatchedAdd(A->getName().str() + "_batched_add",
                                   A->getResult().getType(), other, R);
    changed |= replaceUses(A->getResult(), BA->getResult());
  }
  return changed;
}

} // namespace tarq
