/*
 * Builds small graphs through the Function builder calls for reductions, losses, normalizations,
 * convolutions and pooling, then reads back the types, operands, names and order of the resulting
 * nodes. The fixture owns a Module and one Function; builder calls append nodes to that function,
 * so a test that counts or names nodes starts from the empty function or clears it first. Expected
 * shapes and numbers sit in tables and are compared with what the builder stored. Sums of squares
 * are also evaluated numerically by walking the graph back to its placeholder. Bad arguments are
 * checked by death tests that match the message text. A derived fixture adds float constants whose
 * channelwise scales are mostly powers of two, so the comparisons can be exact.
 */
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PlaceholderBindings.h"

#include "LogCapture.h"

#include "llvm/Support/Casting.h"

#include "TestHelpers.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace tarq;

namespace {

using namespace tarq::test;

using List = std::vector<unsigned>;

/// The kinds and names of the nodes of \p F in list order.
std::vector<std::string> nodeNames(const Function *F) {
  std::vector<std::string> names;
  for (const Node &N : F->getNodes()) {
    names.push_back(N.getName().str());
  }
  return names;
}

// Comparing the whole vector with an expected list checks the node count, the kinds and the
// creation order in one assertion. The names come from each node's own getKindName, such as
// "Splat" or "Mul".
std::vector<std::string> nodeKinds(const Function *F) {
  std::vector<std::string> kinds;
  for (const Node &N : F->getNodes()) {
    kinds.push_back(N.getKindName());
  }
  return kinds;
}

// googletest constructs a new fixture object for each test, so M has no placeholders or constants
// and F has no nodes when a test body starts. Placeholders made by the helpers belong to M, not F,
// and stay usable after F->clear().
class BuildersNNTest : public ::testing::Test {
protected:
  // M must stay declared before F: members are initialized in declaration order, and F's
  // initializer calls into M.
  Module M;
  Function *F = M.createFunction("main");

  Placeholder *input(ElemKind kind, llvm::ArrayRef<dim_t> dims,
                     llvm::StringRef name = "in") {
    return M.createPlaceholder(kind, dims, name, false);
  }
  // Several calls in one test may use the same default name, because the tests hold on to the
  // returned pointer and do not look these placeholders up by name.
  Placeholder *input(llvm::ArrayRef<dim_t> dims, llvm::StringRef name = "in") {
    return input(ElemKind::FloatTy, dims, name);
  }
  // The scale and offset become part of the placeholder's type, so a test can tell whether a
  // builder carried them over to its result, dropped them or replaced them.
  Placeholder *quantized(ElemKind kind, llvm::ArrayRef<dim_t> dims,
                         float scale, int32_t offset,
                         llvm::StringRef name = "q") {
    return M.createPlaceholder(kind, dims, scale, offset, name, false);
  }
};

//===----------------------------------------------------------------------===//
// Reductions
//===----------------------------------------------------------------------===//

TEST_F(BuildersNNTest, ReduceMeanRemovesEveryListedAxis) {
  struct {
    Dims batch;
    List axes;
    Dims expected;
  } cases[] = {
      // [2,3,4,5] without dims 0 and 2 leaves [3,5], in either order.
      {{2, 3, 4, 5}, {0, 2}, {3, 5}},
      {{2, 3, 4, 5}, {2, 0}, {3, 5}},
      // One axis: [4,6] over 1 is [4], over 0 is [6].
      {{4, 6}, {1}, {4}},
      {{4, 6}, {0}, {6}},
      // Every axis: no dims at all.
      {{2, 3}, {0, 1}, {}},
      // The last axis of a rank-3 batch.
      {{7, 1, 9}, {2}, {7, 1}},
  };
  for (const auto &c : cases) {
    // Nodes of earlier rounds stay in F. That does no harm here, since the checks read the
    // returned node and not the node list.
    Placeholder *batch = input(c.batch);
    auto *mean = F->createBatchedReduceMean("mean", batch, c.axes);
    EXPECT_EQ(dimsOf(mean->getResult()), c.expected);
    // The axes are expected back in the order given: {2, 0} is stored as {2, 0}, not sorted, even
    // though the result shape is the same as for {0, 2}.
    EXPECT_EQ(List(mean->getAxes().begin(), mean->getAxes().end()), c.axes);
    EXPECT_EQ(mean->getResult().getElementType(), ElemKind::FloatTy);
  }
}

// With a single axis the builder's node reads the placeholder directly, with no intermediate node.
// Axis 0 of [4,6] disappears and leaves [6]; axis 1 leaves [4]. The two different sizes make a
// mix-up of the axes visible.
TEST_F(BuildersNNTest, SingleAxisReductionOverOneAxis) {
  Placeholder *batch = input({4, 6});
  auto *r0 = F->createBatchedReduceAdd("sum", batch, {0});
  EXPECT_EQ(r0->getAxis(), 0u);
  EXPECT_EQ(dimsOf(r0->getResult()), Dims({6}));
  auto *r1 = F->createBatchedReduceAdd("sum", batch, {1});
  EXPECT_EQ(r1->getAxis(), 1u);
  EXPECT_EQ(dimsOf(r1->getResult()), Dims({4}));
  EXPECT_EQ(r1->getBatch(), batch->getOutput());
}

/// Sum and product reduce several axes as a chain of one node per axis, the
/// highest axis first, each with its own shape.
template <class NodeTy, class Build>
void checkReductionChain(Module &M, Function *F, Build build) {
  Placeholder *batch = M.createPlaceholder(ElemKind::FloatTy, {2, 3, 4, 5},
                                           "batch", false);
  // The helper runs twice on the same function. Clearing it drops the nodes of the first run and
  // frees their names, so that both runs can expect exactly two nodes called "r" and "r__1".
  F->clear();
  // The axes are passed in ascending order on purpose, since the chain must still start with axis
  // 2. Reducing the highest axis first keeps the lower indices valid: if axis 0 of [2,3,4,5] went
  // first, leaving [3,4,5], the old axis 2 would have moved to index 1.
  NodeTy *last = build(F, batch->getOutput(), List{0, 2});
  // A fatal assertion, because the next line takes the front of the list, which must not be empty.
  ASSERT_EQ(F->getNodes().size(), 2u);
  auto *first = llvm::dyn_cast<NodeTy>(&F->getNodes().front());
  ASSERT_NE(first, nullptr);
  // First axis 2 of [2,3,4,5] -> [2,3,5]; then axis 0 of that -> [3,5].
  EXPECT_EQ(first->getAxis(), 2u);
  EXPECT_EQ(first->getBatch(), batch->getOutput());
  EXPECT_EQ(dimsOf(first->getResult()), Dims({2, 3, 5}));
  EXPECT_EQ(last->getAxis(), 0u);
  EXPECT_EQ(last->getBatch(), first->getResult());
  EXPECT_EQ(dimsOf(last->getResult()), Dims({3, 5}));
  // Both nodes are requested under the name "r", and the second gets a suffix to stay unique
  // within the function.
  EXPECT_EQ(nodeNames(F), std::vector<std::string>({"r", "r__1"}));
}

// The lambdas are needed because the builder methods are overloaded, so a bare member pointer
// would be ambiguous. The node type is given explicitly, which lets the helper check that the
// first link of the chain has the same kind as the last.
TEST_F(BuildersNNTest, SingleAxisReductionsChainOverSeveralAxes) {
  checkReductionChain<BatchedReduceAddNode>(
      M, F, [](Function *G, NodeValue b, List axes) {
        return G->createBatchedReduceAdd("r", b, axes);
      });
  checkReductionChain<BatchedReduceProdNode>(
      M, F, [](Function *G, NodeValue b, List axes) {
        return G->createBatchedReduceProd("r", b, axes);
      });
}

namespace {

/// A row-major tensor of doubles, as the naive evaluator below computes.
struct Values {
  // Invariant: data holds countOf(dims) entries with the last dimension varying fastest. Empty
  // dims stand for a single scalar entry, not for an empty tensor.
  Dims dims;
  std::vector<double> data;
};

/// The row-major offsets of \p dims's positions.
std::vector<size_t> stridesOf(const Dims &dims) {
  std::vector<size_t> strides(dims.size(), 1);
  // Works from the last dimension, whose stride stays 1, towards the first. For [2,3,4] it sets
  // strides[1] = 1 * 4 = 4, then strides[0] = 4 * 3 = 12, giving {12,4,1}. For rank 0 or 1 the
  // loop body does not run.
  for (size_t i = dims.size(); i-- > 1;) {
    strides[i - 1] = strides[i] * dims[i];
  }
  return strides;
}

/// The position of flat index \p flat in \p dims.
std::vector<size_t> positionOf(size_t flat, const Dims &dims) {
  // The inverse of summing position times stride. Flat index 17 in [2,3,4] gives 17 % 4 = 1 with 4
  // left, 4 % 3 = 1 with 1 left, and 1 % 2 = 1, so {1,1,1}; and 12 + 4 + 1 is 17 again. Every
  // dimension must be non-zero because it is used as a divisor.
  std::vector<size_t> pos(dims.size());
  for (size_t i = dims.size(); i-- > 0;) {
    pos[i] = flat % dims[i];
    flat /= dims[i];
  }
  return pos;
}

// The product starts at 1, so empty dims count one element. A reduction over every axis relies on
// this to have one slot to add into.
size_t countOf(const Dims &dims) {
  size_t n = 1;
  for (dim_t d : dims) {
    n *= d;
  }
  return n;
}

/// \p v computed element by element from \p input (the one placeholder's
/// values), for the nodes a reduction builder makes.
Values evaluate(NodeValue v, const Values &input) {
  // Recurses from the result towards the placeholder, evaluating the operand of each node before
  // the node itself. The output starts as zeros in the shape the graph declares for v, so a wrong
  // declared shape also shows up in the computed data.
  const Node *N = v.getNode();
  Values out;
  out.dims = dimsOf(v);
  out.data.assign(countOf(out.dims), 0.0);
  if (llvm::isa<Placeholder>(N)) {
    return input;
  }
  // A reshape keeps the row-major order, so the operand's data is taken over unchanged and just
  // the dims differ.
  if (auto *R = llvm::dyn_cast<ReshapeNode>(N)) {
    out.data = evaluate(R->getInput(), input).data;
    return out;
  }
  if (auto *T = llvm::dyn_cast<TransposeNode>(N)) {
    Values in = evaluate(T->getInput(), input);
    const std::vector<size_t> inStrides = stridesOf(in.dims);
    // Output dimension d runs over input dimension getShuffle()[d], so each coordinate is
    // multiplied by the stride of that input dimension. With input [2,3] and shuffle {1,0}, output
    // position {2,1} reads 2 * 1 + 1 * 3 = 5, which is input element {1,2}.
    for (size_t i = 0; i < out.data.size(); ++i) {
      std::vector<size_t> pos = positionOf(i, out.dims);
      size_t src = 0;
      for (size_t d = 0; d < pos.size(); ++d) {
        src += pos[d] * inStrides[T->getShuffle()[d]];
      }
      out.data[i] = in.data[src];
    }
    return out;
  }
  const bool square = llvm::isa<BatchedReduceSumSquareNode>(N);
  // Both reduction branches below assign axis and batch, and the remaining branch returns before
  // either is read.
  unsigned axis;
  NodeValue batch;
  if (auto *S = llvm::dyn_cast<BatchedReduceSumSquareNode>(N)) {
    axis = S->getAxis();
    batch = S->getBatch();
  } else if (auto *A = llvm::dyn_cast<BatchedReduceAddNode>(N)) {
    axis = A->getAxis();
    batch = A->getBatch();
  } else {
    // A non-fatal failure is used because this function returns a value, and the ASSERT macros can
    // only return from void functions. The zeros returned have the declared shape, so the caller
    // can carry on to its own comparison.
    ADD_FAILURE() << "no evaluation of " << N->getKindName();
    return out;
  }
  Values in = evaluate(batch, input);
  // Whether the reduced axis stays as a 1 is read off the ranks, not from a flag: [2,3] to [1,3]
  // keeps it, [2,3] to [3] does not.
  const bool keep = out.dims.size() == in.dims.size();
  for (size_t i = 0; i < in.data.size(); ++i) {
    // Each input element is added into the output slot that it maps to. In the kept form the
    // reduced coordinate becomes 0; otherwise it is erased and later coordinates move down one
    // place to line up with the output dims. If nothing is left, dst stays 0, the scalar's slot.
    std::vector<size_t> pos = positionOf(i, in.dims);
    if (keep) {
      pos[axis] = 0;
    } else {
      pos.erase(pos.begin() + axis);
    }
    size_t dst = 0;
    const std::vector<size_t> strides = stridesOf(out.dims);
    for (size_t d = 0; d < pos.size(); ++d) {
      dst += pos[d] * strides[d];
    }
    // Just the sum-of-squares node squares its input; a plain add passes values through. Squaring
    // over axis 1 of [[1,2,3],[4,5,6]] gives 14 and 77, and an add over the remaining axis gives
    // 91.
    out.data[dst] += square ? in.data[i] * in.data[i] : in.data[i];
  }
  return out;
}

} // namespace

// Every element is squared once, whatever the axes: [[1,2,3],[4,5,6]] over
// both axes is 91 (a chain squared the row sums: 6125). The results are
// checked against sums of squares written out over the input positions;
// the inputs are small integers, so the sums are exact.
TEST_F(BuildersNNTest, SumOfSquaresSquaresEachElementOnce) {
  struct Case {
    Dims dims;
    List axes;
    bool keepDims;
  } cases[] = {
      {{2, 3}, {0, 1}, false},       {{2, 3}, {0, 1}, true},
      {{2, 3}, {1}, false},          {{2, 3, 4}, {0, 2}, false},
      {{2, 3, 4}, {0, 2}, true},     {{2, 3, 4}, {2, 0}, false},
      {{2, 3, 4, 5}, {1, 2}, false}, {{2, 3, 4, 5}, {0, 1, 3}, true},
      {{2, 3, 4, 5}, {0, 1, 2, 3}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.dims) + " over " +
                 ::testing::PrintToString(c.axes) +
                 (c.keepDims ? " kept" : ""));
    F->clear();
    // The loop variable is a reference into the array, so the pointer difference is the case's
    // index, and each placeholder gets a name of its own.
    Placeholder *x = input(c.dims, "x" + std::to_string(&c - cases));
    Values in{c.dims, {}};
    for (size_t i = 0, e = countOf(c.dims); i < e; ++i) {
      // Gives small integers that start negative: the six values for [2,3] are -3, -2, -1, 0, 1,
      // 2, whose squares sum to 19 while the values sum to -3. The largest table shape has 120
      // elements and stays within -3 to 19, so doubles hold the sums exactly.
      in.data.push_back(double(int(i % 7) - 3 + int(i / 7)));
    }
    Dims outDims;
    // The expected shape is worked out here independently of the builder. For [2,3,4] over {0,2}
    // it is [3], or [1,3,1] when the dimensions are kept.
    for (size_t d = 0; d < c.dims.size(); ++d) {
      const bool r = std::count(c.axes.begin(), c.axes.end(), unsigned(d));
      if (!r || c.keepDims) {
        outDims.push_back(r ? 1 : c.dims[d]);
      }
    }
    TypeRef outTy = M.uniqueType(ElemKind::FloatTy, outDims);
    auto *ss = F->createBatchedReduceSumSquare("ss", outTy, x, c.axes);
    EXPECT_TRUE(F->verify());
    // Types are compared by pointer throughout. This works because the module hands out one
    // pointer per distinct type, so equal pointers mean equal kind, dims, scale and offset.
    EXPECT_EQ(ss->getResult().getType(), outTy);
    // Position p of the result sums the squares of the inputs that agree
    // with it on every kept axis.
    Dims kept = c.dims;
    // Size-1 dimensions do not change row-major order, so one set of strides serves both result
    // forms. With kept = [1,3,1] the strides are {3,1,1}, and input position {1,2,3} lands in slot
    // 0 + 2 * 1 + 0 = 2.
    for (unsigned a : c.axes) {
      kept[a] = 1;
    }
    std::vector<double> want(countOf(outDims), 0.0);
    const std::vector<size_t> keptStrides = stridesOf(kept);
    for (size_t i = 0; i < in.data.size(); ++i) {
      std::vector<size_t> pos = positionOf(i, c.dims);
      size_t dst = 0;
      for (size_t d = 0; d < pos.size(); ++d) {
        dst += (kept[d] == 1 ? 0 : pos[d]) * keptStrides[d];
      }
      want[dst] += in.data[i] * in.data[i];
    }
    // Exact comparison of doubles is possible because both sides add the same integers, possibly
    // in a different order.
    EXPECT_EQ(evaluate(ss->getResult(), in).data, want);
  }
  // The example of the fault, written out.
  F->clear();
  Placeholder *x = input({2, 3}, "x");
  auto *ss = F->createBatchedReduceSumSquare("ss", x, {0, 1});
  EXPECT_EQ(evaluate(ss->getResult(), Values{{2, 3}, {1, 2, 3, 4, 5, 6}}).data,
            std::vector<double>({91.0}));
}

TEST_F(BuildersNNTest, TypedReductionChainTakesTheGivenTypeLast) {
  // A result type of fewer dims: intermediate [2,3] (axis 2 of [2,3,4]
  // removed) with the result's kind and parameters, then [3].
  Placeholder *batch = quantized(ElemKind::Int8QTy, {2, 3, 4}, 0.5f, 1);
  // outTy is a local object that the module does not own. The result is expected to carry the
  // module's own pointer for that type, which is why it is compared with M.uniqueType(outTy) and
  // not with &outTy.
  Type outTy(ElemKind::Int32QTy, {3}, 0.25f, 0);
  // The kinds and scales of batch and result differ, so the check on the intermediate node shows
  // which of the two it follows.
  auto *last = F->createBatchedReduceAdd("sum", &outTy, batch, {2, 0});
  ASSERT_EQ(F->getNodes().size(), 2u);
  auto *first = llvm::cast<BatchedReduceAddNode>(&F->getNodes().front());
  EXPECT_EQ(first->getAxis(), 2u);
  TypeRef mid = first->getResult().getType();
  EXPECT_EQ(dimsOf(mid), Dims({2, 3}));
  EXPECT_EQ(mid->getElementType(), ElemKind::Int32QTy);
  EXPECT_EQ(mid->getScale(), 0.25f);
  EXPECT_EQ(last->getAxis(), 0u);
  EXPECT_EQ(last->getResult().getType(), M.uniqueType(outTy));

  // A result type of the batch's rank keeps reduced axes as 1: axis 2 of
  // [2,3,4] gives [2,3,1], then axis 0 gives [1,3,1].
  F->clear();
  Placeholder *fb = input({2, 3, 4});
  TypeRef keptTy = M.uniqueType(ElemKind::FloatTy, {1, 3, 1});
  // The axes are listed in ascending order this time, and the first node must still reduce axis 2.
  // The given type has the same rank as the batch, and that alone selects the form that keeps
  // size-1 dimensions.
  auto *kept = F->createBatchedReduceAdd("sum", keptTy, fb, {0, 2});
  auto *keptFirst = llvm::cast<BatchedReduceAddNode>(&F->getNodes().front());
  EXPECT_EQ(dimsOf(keptFirst->getResult()), Dims({2, 3, 1}));
  EXPECT_EQ(kept->getResult().getType(), keptTy);
}

TEST_F(BuildersNNTest, QuantizedReductionsKeepScaleAndOffset) {
  Placeholder *batch = quantized(ElemKind::Int8QTy, {2, 3}, 0.5f, 2);
  // Collecting the results as NodeValues lets one loop check five different node kinds. Each call
  // reduces axis 1 of [2,3], so all leave [2]. Scale 0.5 and offset 2 are not neutral values, so a
  // result that lost the batch's parameters would stand out.
  NodeValue results[] = {
      F->createBatchedReduceMean("mean", batch, {1})->getResult(),
      F->createBatchedReduceMin("min", batch, {1})->getResult(),
      F->createBatchedReduceMax("max", batch, {1})->getResult(),
      F->createBatchedReduceAdd("add", batch, {1})->getResult(),
      F->createVectorNorm("norm", batch, 1, 2)->getResult(),
  };
  for (NodeValue r : results) {
    EXPECT_EQ(r.getElementType(), ElemKind::Int8QTy) << r->getName().str();
    EXPECT_EQ(dimsOf(r), Dims({2})) << r->getName().str();
    EXPECT_EQ(r.getScale(), 0.5f) << r->getName().str();
    EXPECT_EQ(r.getOffset(), 2) << r->getName().str();
  }
}

// The caller's type lives on the stack and ends with the test, while nodes live as long as the
// function. Each builder must therefore store the module's pointer, which uniqueType returns, and
// not the address it was given.
TEST_F(BuildersNNTest, TypedReductionsUniqueTheirType) {
  Placeholder *batch = input({2, 3});
  Type outTy(ElemKind::FloatTy, {3});
  TypeRef owned = M.uniqueType(outTy);
  EXPECT_EQ(F->createBatchedReduceMean("m", &outTy, batch, {0})
                ->getResult()
                .getType(),
            owned);
  EXPECT_EQ(
      F->createBatchedReduceMin("m", &outTy, batch, {0})->getResult().getType(),
      owned);
  EXPECT_EQ(
      F->createBatchedReduceMax("m", &outTy, batch, {0})->getResult().getType(),
      owned);
}

//===----------------------------------------------------------------------===//
// Batched operations, cumulative sum, top-k, arg-max, norm
//===----------------------------------------------------------------------===//

TEST_F(BuildersNNTest, BatchedOperationsTypes) {
  // The slice is shaped like one row of the batch, and the result follows the batch. The typed
  // overload further down shows that an explicit type wins even where its element kind, Float16Ty,
  // differs from the float operands.
  Placeholder *batch = input({4, 3});
  Placeholder *slice = input({3}, "slice");
  EXPECT_EQ(F->createBatchedAdd("a", batch, slice)->getResult().getType(),
            batch->getType(0));
  EXPECT_EQ(F->createBatchedMul("m", batch, slice)->getResult().getType(),
            batch->getType(0));
  Type other(ElemKind::Float16Ty, {4, 3});
  auto *typed = F->createBatchedAdd("a", &other, batch, slice);
  EXPECT_EQ(typed->getResult().getType(), M.uniqueType(other));
  EXPECT_EQ(typed->getSlice(), slice->getOutput());
}

// A negative dimension is stored as given: -1 stays -1 and is not turned into index 0, the last
// axis of this rank-1 input. The two bools differ, so swapping exclusive and reverse would fail.
TEST_F(BuildersNNTest, CumSumStoresFlagsAsNumbers) {
  Placeholder *x = input({5});
  auto *c = F->createCumSum("cs", x, -1, true, false);
  EXPECT_EQ(c->getDim(), -1);
  EXPECT_EQ(c->getExclusive(), 1u);
  EXPECT_EQ(c->getReverse(), 0u);
  EXPECT_EQ(c->getResult().getType(), x->getType(0));
}

// The last dimension is replaced by k, so [2,10] with k = 3 gives [2,3] for both results. Values
// take over the input's kind and quantization parameters; indices are plain integers, 64-bit
// unless a kind is passed, and must not inherit the scale 0.25.
TEST_F(BuildersNNTest, TopKResultTypes) {
  Placeholder *x = input({2, 10});
  auto *t = F->createTopK("topk", x, 3);
  EXPECT_EQ(t->getK(), 3u);
  EXPECT_EQ(t->getValues().getType(),
            M.uniqueType(ElemKind::FloatTy, {2, 3}));
  EXPECT_EQ(t->getIndices().getType(),
            M.uniqueType(ElemKind::Int64ITy, {2, 3}));

  Placeholder *q = quantized(ElemKind::Int8QTy, {4}, 0.25f, -1);
  auto *tq = F->createTopK("topk", q, 2, ElemKind::Int32ITy);
  EXPECT_EQ(tq->getValues().getType(),
            M.uniqueType(ElemKind::Int8QTy, {2}, 0.25f, -1));
  EXPECT_EQ(tq->getIndices().getType(),
            M.uniqueType(ElemKind::Int32ITy, {2}));
  EXPECT_EQ(tq->getIndices().getScale(), 0.0f);
}

TEST_F(BuildersNNTest, ArgReductionTypes) {
  // The input is quantized so that parameters leaking into the integer index type would be seen:
  // the scale of each result must be 0. For axis 1 of [2,3,4] the shape is [2,1,4] with keepDims
  // and [2,4] without.
  Placeholder *x = quantized(ElemKind::Int8QTy, {2, 3, 4}, 0.5f, 3);
  struct {
    unsigned axis;
    bool keepDims;
    ElemKind kind;
    Dims expected;
  } cases[] = {
      {1, true, ElemKind::Int64ITy, {2, 1, 4}},
      {1, false, ElemKind::Int64ITy, {2, 4}},
      {0, false, ElemKind::Int32ITy, {3, 4}},
      {2, true, ElemKind::Int32ITy, {2, 3, 1}},
  };
  for (const auto &c : cases) {
    NodeValue results[] = {
        F->createArgMax("amax", x, c.axis, c.keepDims, c.kind)->getResult(),
        F->createArgMin("amin", x, c.axis, c.keepDims, c.kind)->getResult(),
    };
    for (NodeValue r : results) {
      EXPECT_EQ(r.getType(), M.uniqueType(c.kind, c.expected))
          << c.axis << " " << c.keepDims;
      EXPECT_EQ(r.getScale(), 0.0f);
    }
  }
  auto *am = F->createArgMax("amax", x, 1, true, ElemKind::Int64ITy);
  EXPECT_EQ(am->getAxis(), 1u);
  EXPECT_TRUE(am->getKeepDims());
}

// The third and fourth arguments are the axis and p. Axis 0 of [3,4] goes and leaves [4], and both
// numbers are read back separately so that a swap would be noticed.
TEST_F(BuildersNNTest, VectorNormRemovesTheAxis) {
  auto *n = F->createVectorNorm("norm", input({3, 4}), 0, 2);
  EXPECT_EQ(dimsOf(n->getResult()), Dims({4}));
  EXPECT_EQ(n->getAxis(), 0u);
  EXPECT_EQ(n->getP(), 2u);
}

using BuildersNNDeathTest = BuildersNNTest;

// EXPECT_DEATH runs its statement in a child process, so the aborted builds leave F and M in this
// process untouched and one test can hold many of them. The second argument is matched as a
// regular expression against the child's stderr, so a fragment of the message is enough.
TEST_F(BuildersNNDeathTest, InvalidAxesAreFatal) {
  // Rank 2 makes 0 and 1 the valid axes, so axis 2 is the first one out of range. A listed axis
  // must also be unique, and the list must not be empty.
  Placeholder *x = input({2, 3});
  EXPECT_DEATH(F->createBatchedReduceAdd("r", x, {}),
               "createBatchedReduceAdd: no axis to reduce");
  EXPECT_DEATH(F->createBatchedReduceProd("r", x, {2}),
               "createBatchedReduceProd: axis 2 is out of range");
  EXPECT_DEATH(F->createBatchedReduceMean("r", x, {1, 1}),
               "createBatchedReduceMean: axis 1 is listed twice");
  EXPECT_DEATH(F->createBatchedReduceMin("r", x, {5}),
               "createBatchedReduceMin: axis 5 is out of range");
  EXPECT_DEATH(F->createArgMax("a", x, 2, false, ElemKind::Int64ITy),
               "createArgMax: axis 2 is out of range");
  EXPECT_DEATH(F->createVectorNorm("n", x, 3, 2),
               "createVectorNorm: axis 3 is out of range");
  // Top-k replaces the last dimension, and a rank-0 input has none to replace.
  Placeholder *scalar = input({}, "scalar");
  EXPECT_DEATH(F->createTopK("t", scalar, 1), "createTopK: the input has no");
}

//===----------------------------------------------------------------------===//
// Softmax, losses, normalizations
//===----------------------------------------------------------------------===//

TEST_F(BuildersNNTest, UnscaledSoftMaxIsOneNode) {
  // With no beta given, the input must reach the softmax directly. A single node in F shows that
  // no Splat or Mul was put in front.
  Placeholder *x = input({2, 5});
  Placeholder *sel = input(ElemKind::Int64ITy, {2, 1}, "sel");
  auto *sm = F->createSoftMax("sm", x, sel);
  EXPECT_EQ(nodeNames(F), std::vector<std::string>({"sm"}));
  EXPECT_EQ(sm->getInput(), x->getOutput());
  EXPECT_EQ(sm->getSelected(), sel->getOutput());
  EXPECT_EQ(sm->getResult().getType(), x->getType(0));

  // A given type is stored as it is.
  TypeRef given = M.uniqueType(ElemKind::Float16Ty, {2, 5});
  auto *lsm = F->createLogSoftMax("lsm", x, sel, given, 1.0f);
  EXPECT_EQ(lsm->getResult().getType(), given);
}

TEST_F(BuildersNNTest, ScaledSoftMaxMultipliesBySplatFirst) {
  Placeholder *x = input({2, 5});
  Placeholder *sel = input(ElemKind::Int64ITy, {2, 1}, "sel");
  // NaN is included because it is unequal to every number, 1 included, so it must take the scaling
  // path like 2.0 does. It is also unequal to itself, hence the separate isnan check in the loop.
  for (float beta : {2.0f, NAN}) {
    // Without this, the second round would find six nodes, and the names would no longer start at
    // "sm".
    F->clear();
    auto *sm = F->createSoftMax("sm", x, sel, nullptr, beta);
    EXPECT_EQ(nodeKinds(F),
              std::vector<std::string>({"Splat", "Mul", "SoftMax"}));
    auto *splat = llvm::cast<SplatNode>(&F->getNodes().front());
    // The dereference followed by an address-of turns the list iterator into the node pointer that
    // llvm::cast expects.
    auto *mul = llvm::cast<MulNode>(&*std::next(F->getNodes().begin()));
    EXPECT_EQ(&F->getNodes().back(), sm);
    if (std::isnan(beta)) {
      EXPECT_TRUE(std::isnan(splat->getValue()));
    } else {
      EXPECT_EQ(splat->getValue(), beta);
    }
    EXPECT_EQ(splat->getResult().getType(), x->getType(0));
    EXPECT_EQ(mul->getLHS(), x->getOutput());
    EXPECT_EQ(mul->getRHS(), splat->getResult());
    EXPECT_EQ(sm->getInput(), mul->getResult());
    EXPECT_EQ(sm->getResult().getType(), x->getType(0));
  }
  // All three are requested under one name, in creation order.
  EXPECT_EQ(nodeNames(F), std::vector<std::string>({"sm", "sm__1", "sm__2"}));

  // A separate function starts its node names afresh, so the first name has no suffix although F
  // still holds nodes. The same three steps are expected for the log form with beta 0.5.
  Function *G = M.createFunction("other");
  G->createLogSoftMax("lsm", x, sel, nullptr, 0.5f);
  EXPECT_EQ(nodeNames(G),
            std::vector<std::string>({"lsm", "lsm__1", "lsm__2"}));
  EXPECT_EQ(nodeKinds(G),
            std::vector<std::string>({"Splat", "Mul", "LogSoftMax"}));
}

// Cross entropy yields a single element in the kind and parameters of P. Sigmoid cross entropy
// drops the last dimension, so [4,7] becomes [4] and the vector [7] becomes a rank-0 result.
// Regression returns its input's type unchanged.
TEST_F(BuildersNNTest, LossResultTypes) {
  Placeholder *P = quantized(ElemKind::Int8QTy, {8, 10}, 0.5f, 1, "P");
  Placeholder *labels = input(ElemKind::Int64ITy, {8, 1}, "labels");
  auto *ce = F->createCrossEntropyLoss("ce", P, labels);
  EXPECT_EQ(ce->getCE().getType(),
            M.uniqueType(ElemKind::Int8QTy, {1}, 0.5f, 1));
  EXPECT_EQ(ce->getP(), P->getOutput());
  EXPECT_EQ(ce->getLabels(), labels->getOutput());

  Placeholder *logits = input({4, 7}, "logits");
  auto *sce = F->createSigmoidCrossEntropyWithLogits("sce", logits, logits);
  EXPECT_EQ(dimsOf(sce->getResult()), Dims({4}));
  Placeholder *vec = input({7}, "vec");
  auto *sce1 = F->createSigmoidCrossEntropyWithLogits("sce", vec, vec);
  EXPECT_EQ(dimsOf(sce1->getResult()), Dims({}));

  Placeholder *expected = input({4, 7}, "expected");
  auto *reg = F->createRegression("reg", logits, expected);
  EXPECT_EQ(reg->getResult().getType(), logits->getType(0));
  EXPECT_EQ(reg->getExpected(), expected->getOutput());
}

// Batch and instance normalization are called with bias before scale, layer normalization with
// scale before bias, while the nodes expose both by name. Each operand is its own placeholder of
// the same shape [3]; the types could not reveal a swap, so the operands are compared by identity.
TEST_F(BuildersNNTest, NormalizationsStoreScaleBeforeBias) {
  Placeholder *x = input({2, 4, 4, 3});
  Placeholder *b = input({3}, "b");
  Placeholder *s = input({3}, "s");
  Placeholder *m = input({3}, "m");
  Placeholder *v = input({3}, "v");
  TypeRef T = x->getType(0);

  auto *bn = F->createBatchNormalization("bn", T, x, b, s, m, v, 3, 1e-5f,
                                         0.9f);
  EXPECT_EQ(bn->getScale(), s->getOutput());
  EXPECT_EQ(bn->getBias(), b->getOutput());
  EXPECT_EQ(bn->getMean(), m->getOutput());
  EXPECT_EQ(bn->getVar(), v->getOutput());
  EXPECT_EQ(bn->getChannelIdx(), 3u);
  EXPECT_EQ(bn->getEpsilon(), 1e-5f);
  EXPECT_EQ(bn->getMomentum(), 0.9f);
  EXPECT_EQ(bn->getResult().getType(), T);

  auto *in = F->createInstanceNormalization("in", x, b, s, 3, 1e-3f);
  EXPECT_EQ(in->getScale(), s->getOutput());
  EXPECT_EQ(in->getBias(), b->getOutput());
  EXPECT_EQ(in->getResult().getType(), T);

  TypeRef lnTy = M.uniqueType(ElemKind::FloatTy, {2, 4, 4, 3});
  auto *ln = F->createLayerNormalization("ln", lnTy, x, s, b, 1e-4f);
  EXPECT_EQ(ln->getScale(), s->getOutput());
  EXPECT_EQ(ln->getBias(), b->getOutput());
  EXPECT_EQ(ln->getEpsilon(), 1e-4f);

  // The four numbers after the input are the half window size, alpha, beta and k. They all differ,
  // so each getter shows that its argument went to the right member.
  auto *lrn = F->createLocalResponseNormalization("lrn", x, 2, 1e-4f, 0.75f,
                                                  2.0f);
  EXPECT_EQ(lrn->getHalfWindowSize(), 2u);
  EXPECT_EQ(lrn->getAlpha(), 1e-4f);
  EXPECT_EQ(lrn->getBeta(), 0.75f);
  EXPECT_EQ(lrn->getK(), 2.0f);
  EXPECT_EQ(lrn->getResult().getType(), T);
}

TEST_F(BuildersNNTest, BucketizeKeepsItsOwnBoundaries) {
  Placeholder *x = input({2, 5});
  std::vector<float> boundaries{0.5f, 1.5f};
  auto *bk = F->createBucketizeNode("bk", x, boundaries);
  // Changing the caller's vector after the build proves that the node holds its own copy: the
  // first boundary must still read 0.5.
  boundaries[0] = 9.0f;
  EXPECT_EQ(bk->getResult().getType(), M.uniqueType(ElemKind::Int32ITy, {2, 5}));
  ASSERT_EQ(bk->getBoundaries().size(), 2u);
  EXPECT_EQ(bk->getBoundaries()[0], 0.5f);
}

// The builder returns a pair: the normalized output and the reciprocal root-mean-square factor.
// For X of [3,4] the factor has one value per row, shape [3]; it is reshaped and broadcast back to
// [3,4], multiplied with X, scaled by gamma and shifted by beta.
TEST_F(BuildersNNTest, RMSNormNodeStructure) {
  Placeholder *X = input({3, 4}, "X");
  Placeholder *gamma = input({4}, "gamma");
  Placeholder *beta = input({4}, "beta");
  auto result = F->createRMSNorm("rms", X, gamma, beta, 1e-6f);

  // The list fixes the creation order. "rms_sqrt" is the Splat that the Pow step adds for itself,
  // and the Pow node, asked for under the same name, becomes "rms_sqrt__1". Changing the order of
  // steps in the builder changes these suffixes.
  EXPECT_EQ(nodeNames(F),
            std::vector<std::string>(
                {"rms_square", "rms_mean", "rms_bcastEps", "rms_addEps",
                 "rms_sqrt", "rms_sqrt__1", "rms_bcastOne", "rms_rrms",
                 "rms_expandD", "rms_bcastReshape", "rmsmul",
                 "rms_bcastGamma", "rms_mulGamma", "rms_bcastBeta",
                 "rms_Y"}));
  EXPECT_EQ(nodeKinds(F),
            std::vector<std::string>(
                {"Mul", "BatchedReduceMean", "Broadcast", "Add", "Splat",
                 "Pow", "Broadcast", "Div", "Reshape", "Broadcast", "Mul",
                 "Broadcast", "Mul", "Broadcast", "Add"}));
  // Fourteen steps make a node each and the Pow step a Splat besides.
  EXPECT_EQ(F->getNodes().size(), 15u);

  // llvm::cast asserts the kind, so this also checks that the pair holds the Add first and the Div
  // second.
  auto *Y = llvm::cast<AddNode>(result.first);
  auto *rrms = llvm::cast<DivNode>(result.second);
  EXPECT_EQ(Y, &F->getNodes().back());
  EXPECT_EQ(dimsOf(rrms->getResult()), Dims({3}));
  EXPECT_EQ(dimsOf(Y->getResult()), Dims({3, 4}));

  // The constants hold epsilon and 1 as float [1].
  Constant *eps = M.getConstantByName("eps");
  Constant *one = M.getConstantByName("one");
  // These are fatal because the constants are dereferenced next, and a failed lookup by name shows
  // up as null.
  ASSERT_NE(eps, nullptr);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(eps->getType(0), M.uniqueType(ElemKind::FloatTy, {1}));
  EXPECT_EQ(eps->getPayload().getHandle<float>().raw(0), 1e-6f);
  EXPECT_EQ(one->getPayload().getHandle<float>().raw(0), 1.0f);
  EXPECT_EQ(eps->getLayout(), "*");

  // The mean reduces axis 1 of the square; gamma and beta broadcast at 1.
  auto *mean = llvm::cast<BatchedReduceMeanNode>(
      F->getNodeByName("rms_mean"));
  // For X of [3,4], reducing axis 1 gives one mean per row. gamma and beta have 4 elements, so
  // they line up with dimension 1 of X.
  EXPECT_EQ(mean->getAxes().vec(), List({1}));
  auto *bcastGamma =
      llvm::cast<BroadcastNode>(F->getNodeByName("rms_bcastGamma"));
  EXPECT_EQ(bcastGamma->getAxis(), 1u);
  EXPECT_EQ(bcastGamma->getInput(), gamma->getOutput());
  auto *bcastEps = llvm::cast<BroadcastNode>(F->getNodeByName("rms_bcastEps"));
  EXPECT_EQ(bcastEps->getInput(), eps->getOutput());
  // The divisor must be the Pow node. The unsuffixed name belongs to its Splat operand, so looking
  // that one up would find the wrong node.
  EXPECT_EQ(rrms->getRHS().getNode(), F->getNodeByName("rms_sqrt__1"));

  // A second normalization gets fresh constant names.
  F->createRMSNorm("rms2", X, gamma, beta, 1e-6f);
  EXPECT_NE(M.getConstantByName("eps__1"), nullptr);
  EXPECT_NE(M.getConstantByName("one__1"), nullptr);
  EXPECT_EQ(F->getNodes().size(), 30u);
}

//===----------------------------------------------------------------------===//
// Convolutions with explicit operands
//===----------------------------------------------------------------------===//

TEST_F(BuildersNNTest, QuantizedConvQuantizesAFloatBias) {
  // Input and filter are quantized while the bias is float, the combination in which the builder
  // inserts a Quantize node. That node must come before the convolution in the list, as the
  // convolution uses its result.
  Placeholder *x = quantized(ElemKind::Int8QTy, {1, 4, 4, 2}, 0.5f, 0, "x");
  Placeholder *w = quantized(ElemKind::Int8QTy, {8, 1, 1, 2}, 0.25f, 0, "w");
  Placeholder *b = input({8}, "b");
  TypeRef outTy = M.uniqueType(ElemKind::Int8QTy, {1, 4, 4, 8}, 1.0f, 0);
  auto *conv = F->createConv("conv", x, w, b, outTy, {1, 1}, {1, 1},
                             {0, 0, 0, 0}, 1, {1, 1}, NHWC);
  ASSERT_EQ(F->getNodes().size(), 2u);
  auto *q = llvm::cast<QuantizeNode>(&F->getNodes().front());
  EXPECT_EQ(q->getName(), "quantized_bias");
  EXPECT_EQ(q->getInput(), b->getOutput());
  // 0.5 * 0.25 = 0.125.
  EXPECT_EQ(q->getResult().getType(),
            M.uniqueType(ElemKind::Int32QTy, {8}, 0.125f, 0));
  EXPECT_EQ(conv->getBias(), q->getResult());
  EXPECT_EQ(conv->getFusedActivation(), FusedActivation::NONE);
  EXPECT_TRUE(conv->getFusedActivationArgs().empty());

  // The rank-4 operands are reused for the 3-D form, since the result type is passed in and only
  // the bias scale is checked. The Quantize node is reached through the bias operand because the
  // front of F is still the one made for the first convolution.
  auto *conv3 = F->createConv3D("conv3", x, w, b, outTy, {1, 1, 1},
                                {1, 1, 1}, {0, 0, 0, 0, 0, 0}, 1);
  EXPECT_EQ(llvm::cast<QuantizeNode>(conv3->getBias().getNode())
                ->getResult()
                .getScale(),
            0.125f);
}

// A bias that is already quantized is passed through as it is. The i32 bias has scale 0.1, not the
// product 0.5 * 0.25 = 0.125, and is still neither requantized nor reported. For an i16 bias the
// 2-D form logs an error but builds the node anyway, and the 3-D form logs nothing.
TEST_F(BuildersNNTest, QuantizedConvBiasKinds) {
  Placeholder *x = quantized(ElemKind::Int8QTy, {1, 4, 4, 2}, 0.5f, 0, "x");
  Placeholder *w = quantized(ElemKind::Int8QTy, {8, 1, 1, 2}, 0.25f, 0, "w");
  Placeholder *b16 = quantized(ElemKind::Int16QTy, {8}, 0.1f, 0, "b16");
  Placeholder *b32 = quantized(ElemKind::Int32QTy, {8}, 0.1f, 0, "b32");
  TypeRef outTy = M.uniqueType(ElemKind::Int8QTy, {1, 4, 4, 8}, 1.0f, 0);
  // Keeps just the error-level texts, so unrelated messages of lower severity cannot make the
  // comparisons fail.
  auto errors = [](LogCapture &log) {
    std::vector<std::string> out;
    for (auto &m : log.messages()) {
      if (m.first == google::GLOG_ERROR) {
        out.push_back(m.second);
      }
    }
    return out;
  };
  {
    // Each block has its own capture, so the error provoked here is not counted against the block
    // that expects none.
    LogCapture log;
    auto *conv = F->createConv("conv", x, w, b16, outTy, 1, 1, 0, 1, {1, 1},
                               NHWC);
    EXPECT_EQ(conv->getBias(), b16->getOutput());
    EXPECT_EQ(errors(log),
              std::vector<std::string>(
                  {"Unsupported element type for bias of quantized "
                   "convolution: i16"}));
  }
  {
    LogCapture log;
    auto *conv3 = F->createConv3D("conv3", x, w, b16, outTy, 1, 1, 0, 1);
    auto *conv = F->createConv("conv", x, w, b32, outTy, 1, 1, 0, 1, {1, 1},
                               NHWC);
    EXPECT_EQ(conv3->getBias(), b16->getOutput());
    EXPECT_EQ(conv->getBias(), b32->getOutput());
    EXPECT_TRUE(errors(log).empty());
  }
  // A float input leaves a float bias alone.
  F->clear();
  Placeholder *fx = input({1, 4, 4, 2}, "fx");
  Placeholder *fw = input({8, 1, 1, 2}, "fw");
  Placeholder *fb = input({8}, "fb");
  TypeRef fOut = M.uniqueType(ElemKind::FloatTy, {1, 4, 4, 8});
  auto *conv = F->createConv("conv", fx, fw, fb, fOut, 1, 1, 0, 1, {1, 1},
                             NHWC);
  // One node means that no Quantize was inserted, which matters just for quantized inputs.
  EXPECT_EQ(F->getNodes().size(), 1u);
  EXPECT_EQ(conv->getBias(), fb->getOutput());
}

// One number stands for every spatial dimension, and one pad for both sides of each. Kernel 3 and
// pad 1 thus become two kernels and four pads in 2-D, three kernels and six pads in 3-D. The
// result type is passed in, so these calls store outTy and the sizes need not fit together.
TEST_F(BuildersNNTest, ScalarConvolutionFormsExpandTheirLists) {
  Placeholder *x = input({1, 8, 8, 4}, "x");
  Placeholder *w = input({4, 3, 3, 4}, "w");
  Placeholder *b = input({4}, "b");
  TypeRef outTy = M.uniqueType(ElemKind::FloatTy, {1, 4, 4, 4});
  auto *conv = F->createConv("c", x, w, b, outTy, 3, 2, 1, 1, {1, 1}, NCHW);
  EXPECT_EQ(conv->getKernels().vec(), List({3, 3}));
  EXPECT_EQ(conv->getStrides().vec(), List({2, 2}));
  EXPECT_EQ(conv->getPads().vec(), List({1, 1, 1, 1}));
  EXPECT_EQ(conv->getLayout(), NCHW);
  EXPECT_EQ(conv->getResult().getType(), outTy);

  auto *c3 = F->createConv3D("c3", x, w, b, outTy, 3, 2, 1, 2);
  EXPECT_EQ(c3->getKernels().vec(), List({3, 3, 3}));
  EXPECT_EQ(c3->getStrides().vec(), List({2, 2, 2}));
  EXPECT_EQ(c3->getPads().vec(), List({1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(c3->getGroup(), 2u);

  auto *ct = F->createConvTranspose("ct", x, w, b, outTy, 3, 2, 1, 1, {2, 2});
  EXPECT_EQ(ct->getKernels().vec(), List({3, 3}));
  EXPECT_EQ(ct->getPads().vec(), List({1, 1, 1, 1}));
  EXPECT_EQ(ct->getDilation().vec(), List({2, 2}));
  EXPECT_EQ(ct->getBias(), b->getOutput());

  // The first four pads go before the dimensions and the last four after them: {0,1,1,0} at each
  // end turns [1,8,8,4] into [1,10,10,4], as 8 + 1 + 1 = 10. The type is a local again and must be
  // replaced by the module's own.
  Type padTy(ElemKind::FloatTy, {1, 10, 10, 4});
  auto *pad = F->createPad("pad", x, &padTy, 0, {0, 1, 1, 0, 0, 1, 1, 0},
                           2.5f);
  EXPECT_EQ(pad->getResult().getType(), M.uniqueType(padTy));
  EXPECT_EQ(pad->getPads().vec(), std::vector<int>({0, 1, 1, 0, 0, 1, 1, 0}));
  EXPECT_EQ(pad->getValue(), 2.5f);
}

//===----------------------------------------------------------------------===//
// Convolutions that infer their shape
//===----------------------------------------------------------------------===//

/// The tensor bound to the placeholder named \p name.
const Tensor *bound(PlaceholderBindings &bindings, llvm::StringRef name) {
  // A missing name comes back as null instead of failing here. The helpers that receive the result
  // assert that it is not null before they use it.
  Placeholder *PH = bindings.getPlaceholderByNameSlow(name);
  return PH ? bindings.get(PH) : nullptr;
}

/// \p filter equals a tensor of its type drawn Xavier \p n from a generator
/// in the state a fresh module's generator starts in.
void expectXavier(const Tensor *filter, float n) {
  // ASSERT in a helper leaves only the helper; the calling test goes on with its next check.
  ASSERT_NE(filter, nullptr);
  PseudoRNG fresh;
  Tensor expected(filter->getType());
  // Repeats the draw with a generator in its starting state and compares with tolerance 0. It
  // therefore holds only if the filter is the first tensor drawn from its module's generator, and
  // if type and n both match.
  expected.init(Tensor::InitKind::Xavier, n, fresh);
  EXPECT_TRUE(filter->isEqual(expected, 0.0f)) << "Xavier " << n;
}

void expectAll(const Tensor *T, float value) {
  ASSERT_NE(T, nullptr);
  for (float v : T->getHandle<float>()) {
    EXPECT_EQ(v, value);
  }
}

// Pads are {top, left, bottom, right} for 2-D cases but {front, back, top, bottom, left, right}
// for 3-D ones. The filter shape is output channels, kernel sizes, then input channels divided by
// the group. dilation stays empty in the 3-D table, whose builder call takes none. xavier is input
// channels times the kernel sizes, not divided by the group.
struct ConvCase {
  const char *what;
  Dims input;
  dim_t outChannels;
  List kernels, strides, pads, dilation;
  unsigned group;
  Dims output, filter;
  float xavier;
};

TEST(BuildersNNConvShapes, TwoDimensionalConvolution) {
  const ConvCase cases[] = {
      // H' = (5 + 0 + 0 - 3 - 2*0) / 1 + 1 = 3, likewise W'; Xavier 3*3*3.
      {"plain", {1, 5, 5, 3}, 4, {3, 3}, {1, 1}, {0, 0, 0, 0}, {1, 1}, 1,
       {1, 3, 3, 4}, {4, 3, 3, 3}, 27},
      // Dilation 2: (5 - 3 - 2*1) / 1 + 1 = 1.
      {"dilated", {1, 5, 5, 3}, 4, {3, 3}, {1, 1}, {0, 0, 0, 0}, {2, 2}, 1,
       {1, 1, 1, 4}, {4, 3, 3, 3}, 27},
      // Group 3: filter channels 3/3 = 1, Xavier still over C = 3: 27.
      {"grouped", {1, 5, 5, 3}, 6, {3, 3}, {1, 1}, {0, 0, 0, 0}, {1, 1}, 3,
       {1, 3, 3, 6}, {6, 3, 3, 1}, 27},
      // H' = (7 + 1 + 1 - 3) / 2 + 1 = 4; W' = (6 + 1 + 1 - 3) / 2 + 1 = 3
      // (5/2 rounds down); Xavier 2*3*3 = 18.
      {"strided padded", {1, 7, 6, 2}, 5, {3, 3}, {2, 2}, {1, 1, 1, 1},
       {1, 1}, 1, {1, 4, 3, 5}, {5, 3, 3, 2}, 18},
      // Pads {top 1, left 0, bottom 0, right 2}, kernels [2,3], strides
      // [1,2]: H' = (4 + 1 + 0 - 2) / 1 + 1 = 4; W' = (4 + 0 + 2 - 3) / 2 + 1
      // = 2; Xavier 1*2*3 = 6.
      {"asymmetric", {2, 4, 4, 1}, 2, {2, 3}, {1, 2}, {1, 0, 0, 2}, {1, 1}, 1,
       {2, 4, 2, 2}, {2, 2, 3, 1}, 6},
      // Dilation [1,3] with kernel 2: W' = (7 - 2 - 1*2) / 1 + 1 = 4;
      // H' = (3 - 2) / 1 + 1 = 2; Xavier 4*2*2 = 16.
      {"dilated width", {1, 3, 7, 4}, 2, {2, 2}, {1, 1}, {0, 0, 0, 0},
       {1, 3}, 2, {1, 2, 4, 2}, {2, 2, 2, 2}, 16},
      // A kernel exactly as large as the padded input: (2 + 1 + 0 - 3) + 1.
      {"tight", {1, 2, 2, 1}, 1, {3, 3}, {5, 5}, {1, 1, 0, 0}, {1, 1}, 1,
       {1, 1, 1, 1}, {1, 3, 3, 1}, 9},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Both layouts expect the same shapes: the input is read with channels last either way, and
    // the layout is just stored on the node.
    for (ConvolutionLayout layout : {NHWC, NCHW}) {
      // A new module for every combination is required. It restarts the random generator, which
      // expectXavier depends on, and lets the placeholders be called "filter" and "bias" without a
      // suffix.
      Module M;
      Function *F = M.createFunction("main");
      PlaceholderBindings bindings;
      Placeholder *in =
          M.createPlaceholder(ElemKind::FloatTy, c.input, "input", false);
      auto *conv =
          F->createConv(bindings, "conv", in, c.outChannels, c.kernels,
                        c.strides, c.pads, c.group, c.dilation, layout);
      EXPECT_EQ(dimsOf(conv->getResult()), c.output);
      EXPECT_EQ(conv->getLayout(), layout);
      EXPECT_EQ(conv->getGroup(), c.group);
      EXPECT_EQ(conv->getDilation().vec(), c.dilation);
      auto *filter = llvm::cast<Placeholder>(conv->getFilter().getNode());
      auto *bias = llvm::cast<Placeholder>(conv->getBias().getNode());
      EXPECT_TRUE(filter->isTrainable());
      EXPECT_EQ(filter->getName(), "filter");
      EXPECT_EQ(bias->getName(), "bias");
      EXPECT_EQ(dimsOf(filter->getType(0)), c.filter);
      EXPECT_EQ(dimsOf(bias->getType(0)), Dims({c.outChannels}));
      expectXavier(bindings.get(filter), c.xavier);
      expectAll(bindings.get(bias), 0.1f);
      // Two bindings mean that the builder binds the filter and the bias it created and leaves the
      // caller's input for the caller to bind.
      EXPECT_EQ(bindings.size(), 2u);
      // The filter placeholder is made before the bias.
      EXPECT_EQ(M.getPlaceholders().back(), bias);
    }
  }
}

// The numbers after the input are output channels 4, kernel 3, stride 2, pad 1 and group 1. Shape
// inference has to work on the expanded lists, so both the shape and the four pads are checked.
TEST(BuildersNNConvShapes, ScalarBindingsConvolution) {
  Module M;
  Function *F = M.createFunction("main");
  PlaceholderBindings bindings;
  Placeholder *in =
      M.createPlaceholder(ElemKind::FloatTy, {1, 6, 6, 2}, "input", false);
  // (6 + 1 + 1 - 3) / 2 + 1 = 3.
  auto *conv = F->createConv(bindings, "conv", in, 4, 3, 2, 1, 1, {1, 1},
                             NHWC);
  EXPECT_EQ(dimsOf(conv->getResult()), Dims({1, 3, 3, 4}));
  EXPECT_EQ(conv->getPads().vec(), List({1, 1, 1, 1}));
  EXPECT_NE(bound(bindings, "filter"), nullptr);
}

// The pads come in pairs per dimension here, unlike in the 2-D form. The first case uses {1,0,
// 1,1, 0,0} with different totals 1, 2 and 0, so reading them in the 2-D order would give another
// output shape.
TEST(BuildersNNConvShapes, ThreeDimensionalConvolution) {
  const ConvCase cases[] = {
      // Pads pairwise: T' = (4 + 1 + 0 - 2) / 1 + 1 = 4; H' = (5 + 1 + 1 -
      // 3) / 1 + 1 = 5; W' = (5 + 0 + 0 - 3) / 1 + 1 = 3; Xavier 2*2*3*3.
      {"pairwise pads", {1, 4, 5, 5, 2}, 8, {2, 3, 3}, {1, 1, 1},
       {1, 0, 1, 1, 0, 0}, {}, 1, {1, 4, 5, 3, 8}, {8, 2, 3, 3, 2}, 36},
      // T' = H' = W' = (6 + 1 + 1 - 3) / 2 + 1 = 3; group 2 halves the filter
      // channels; Xavier 3*4*3*3 = 108.
      {"strided grouped", {2, 6, 6, 6, 4}, 6, {3, 3, 3}, {2, 2, 2},
       {1, 1, 1, 1, 1, 1}, {}, 2, {2, 3, 3, 3, 6}, {6, 3, 3, 3, 2}, 108},
      // T' = (3 - 1) / 1 + 1 = 3; H' = (4 - 2) / 2 + 1 = 2; W' = (9 - 3) / 3
      // + 1 = 3; Xavier 1*1*2*3 = 6.
      {"mixed", {1, 3, 4, 9, 1}, 1, {1, 2, 3}, {1, 2, 3}, {0, 0, 0, 0, 0, 0},
       {}, 1, {1, 3, 2, 3, 1}, {1, 1, 2, 3, 1}, 6},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Module M;
    Function *F = M.createFunction("main");
    PlaceholderBindings bindings;
    Placeholder *in =
        M.createPlaceholder(ElemKind::FloatTy, c.input, "input", false);
    auto *conv = F->createConv3D(bindings, "conv", in, c.outChannels,
                                 c.kernels, c.strides, c.pads, c.group);
    EXPECT_EQ(dimsOf(conv->getResult()), c.output);
    EXPECT_EQ(dimsOf(conv->getFilter()), c.filter);
    EXPECT_EQ(dimsOf(conv->getBias()), Dims({c.outChannels}));
    expectXavier(bound(bindings, "filter"), c.xavier);
    expectAll(bound(bindings, "bias"), 0.1f);
  }
  Module M;
  Function *F = M.createFunction("main");
  PlaceholderBindings bindings;
  Placeholder *in =
      M.createPlaceholder(ElemKind::FloatTy, {1, 4, 4, 4, 2}, "input", false);
  // Scalar form: (4 + 0 + 0 - 2) / 2 + 1 = 2 in every spatial dimension.
  auto *conv = F->createConv3D(bindings, "conv", in, uint64_t(3), 2, 2, 0, 1);
  EXPECT_EQ(dimsOf(conv->getResult()), Dims({1, 2, 2, 2, 3}));
  EXPECT_EQ(conv->getPads().vec(), List({0, 0, 0, 0, 0, 0}));
}

// The size formula runs the other way round from a convolution: (in - 1) * stride + (kernel - 1) *
// dilation - both pads + 1. Stride enlarges the output and pads shrink it. The filter shape and
// the Xavier number follow the same rules as for the ordinary convolution, grouping included.
TEST(BuildersNNConvShapes, TransposedConvolution) {
  const ConvCase cases[] = {
      // H' = (3 - 1)*2 + (2 - 1)*1 - 0 - 0 + 1 = 6; Xavier 2*2*2 = 8.
      {"upsampling", {1, 3, 3, 2}, 5, {2, 2}, {2, 2}, {0, 0, 0, 0}, {1, 1}, 1,
       {1, 6, 6, 5}, {5, 2, 2, 2}, 8},
      // H' = (4 - 1)*2 + (3 - 1)*1 - 1 - 1 + 1 = 7; group 2: filter channels
      // 1; Xavier 3*2*3 = 18.
      {"padded grouped", {1, 4, 4, 2}, 2, {3, 3}, {2, 2}, {1, 1, 1, 1},
       {1, 1}, 2, {1, 7, 7, 2}, {2, 3, 3, 1}, 18},
      // H' = (2 - 1)*1 + (3 - 1)*2 - 0 - 0 + 1 = 6; W' = (3 - 1)*1 + (3 -
      // 1)*1 - 1 - 0 + 1 = 4; Xavier 3*1*3 = 9.
      {"dilated", {1, 2, 3, 1}, 1, {3, 3}, {1, 1}, {0, 1, 0, 0}, {2, 1}, 1,
       {1, 6, 4, 1}, {1, 3, 3, 1}, 9},
      // Pads that leave exactly one row: (1 - 1)*1 + (3 - 1)*1 - 1 - 1 + 1.
      {"one row", {1, 1, 1, 1}, 1, {3, 3}, {1, 1}, {1, 1, 1, 1}, {1, 1}, 1,
       {1, 1, 1, 1}, {1, 3, 3, 1}, 9},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Module M;
    Function *F = M.createFunction("main");
    PlaceholderBindings bindings;
    Placeholder *in =
        M.createPlaceholder(ElemKind::FloatTy, c.input, "input", false);
    auto *ct = F->createConvTranspose(bindings, "ct", in, c.outChannels,
                                      c.kernels, c.strides, c.pads, c.group,
                                      c.dilation);
    EXPECT_EQ(dimsOf(ct->getResult()), c.output);
    EXPECT_EQ(dimsOf(ct->getFilter()), c.filter);
    expectXavier(bound(bindings, "filter"), c.xavier);
    expectAll(bound(bindings, "bias"), 0.1f);
  }
}

TEST(BuildersNNConvShapesDeathTest, InvalidWindowArgumentsAreFatal) {
  Module M;
  Function *F = M.createFunction("main");
  PlaceholderBindings bindings;
  Placeholder *in =
      M.createPlaceholder(ElemKind::FloatTy, {1, 5, 5, 6}, "input", false);
  Placeholder *in3 =
      M.createPlaceholder(ElemKind::FloatTy, {1, 4, 4, 4, 2}, "in3", false);
  // Only the arguments under test vary; the output channels default to 4. The input has 6 channels
  // and 5 rows and columns, which the group and extent messages below refer to.
  auto conv = [&](List k, List s, List p, unsigned g, List d, dim_t m = 4) {
    F->createConv(bindings, "conv", in, m, k, s, p, g, d, NHWC);
  };
  EXPECT_DEATH(conv({3, 3}, {1, 0}, {0, 0, 0, 0}, 1, {1, 1}),
               "createConv: stride 0 in spatial dimension 1");
  EXPECT_DEATH(conv({3, 3}, {1, 1}, {0, 0, 0, 0}, 1, {0, 1}),
               "createConv: dilation 0 in spatial dimension 0");
  EXPECT_DEATH(conv({3, 0}, {1, 1}, {0, 0, 0, 0}, 1, {1, 1}),
               "createConv: kernel 0 in spatial dimension 1");
  // The kernel 6 exceeds 5 + 0 + 0.
  EXPECT_DEATH(conv({6, 3}, {1, 1}, {0, 0, 0, 0}, 1, {1, 1}),
               "createConv: kernel extent 6 exceeds the padded input 5");
  // Dilation 3 spreads a kernel of 3 over 7 > 5 + 1 + 0.
  EXPECT_DEATH(conv({3, 3}, {1, 1}, {1, 0, 0, 0}, 1, {3, 1}),
               "kernel extent 7 exceeds the padded input 6");
  // 4 divides the 4 output channels but not the 6 input channels, while 3 in the next call divides
  // 6 but not 4. Each call therefore isolates one of the two divisibility checks.
  EXPECT_DEATH(conv({3, 3}, {1, 1}, {0, 0, 0, 0}, 4, {1, 1}),
               "createConv: group 4 does not divide the input channels 6");
  EXPECT_DEATH(conv({3, 3}, {1, 1}, {0, 0, 0, 0}, 3, {1, 1}, 4),
               "createConv: group 3 does not divide the output channels 4");
  // Group 0 needs its own message, because the divisibility checks would otherwise take a
  // remainder by zero.
  EXPECT_DEATH(conv({3, 3}, {1, 1}, {0, 0, 0, 0}, 0, {1, 1}),
               "createConv: group 0");
  // The list lengths are checked too: two spatial dimensions need four pads and two dilations.
  EXPECT_DEATH(conv({3, 3}, {1, 1}, {0, 0}, 1, {1, 1}), "createConv: 2 pads");
  EXPECT_DEATH(conv({3, 3}, {1, 1}, {0, 0, 0, 0}, 1, {1}),
               "createConv: 1 dilations");
  EXPECT_DEATH(F->createConv(bindings, "conv", in3, 4, {1, 1}, {1, 1},
                             {0, 0, 0, 0}, 1, {1, 1}, NHWC),
               "createConv: input of rank 5, expected 4");

  EXPECT_DEATH(F->createConv3D(bindings, "c3", in3, 4, {2, 2, 2}, {1, 0, 1},
                               {0, 0, 0, 0, 0, 0}, 1),
               "createConv3D: stride 0 in spatial dimension 1");
  // Kernel 5 exceeds the depth 4 only in the last spatial dimension, so the message must name
  // index 2, counted without the batch dimension.
  EXPECT_DEATH(F->createConv3D(bindings, "c3", in3, 4, {2, 2, 5}, {1, 1, 1},
                               {0, 0, 0, 0, 0, 0}, 1),
               "createConv3D: kernel extent 5 exceeds the padded input 4 in "
               "spatial dimension 2");
  EXPECT_DEATH(F->createConv3D(bindings, "c3", in3, 3, {2, 2, 2}, {1, 1, 1},
                               {0, 0, 0, 0, 0, 0}, 2),
               "createConv3D: group 2 does not divide the output channels 3");

  // (5 - 1)*1 + (3 - 1)*1 + 1 = 7 rows before padding; pads 4 + 3 leave 0.
  EXPECT_DEATH(F->createConvTranspose(bindings, "ct", in, 4, {3, 3}, {1, 1},
                                      {4, 0, 3, 0}, 1, {1, 1}),
               "createConvTranspose: pads 7 leave no output in spatial "
               "dimension 0");
  EXPECT_DEATH(F->createConvTranspose(bindings, "ct", in, 4, {3, 3}, {0, 1},
                                      {0, 0, 0, 0}, 1, {1, 1}),
               "createConvTranspose: stride 0 in spatial dimension 0");
  EXPECT_DEATH(F->createConvTranspose(bindings, "ct", in, 4, {3, 3}, {1, 1},
                                      {0, 0, 0, 0}, 1, {1, 0}),
               "createConvTranspose: dilation 0 in spatial dimension 1");
  EXPECT_DEATH(F->createConvTranspose(bindings, "ct", in, 4, {3, 3}, {1, 1},
                                      {0, 0, 0, 0}, 5, {1, 1}),
               "createConvTranspose: group 5 does not divide the input");
}

//===----------------------------------------------------------------------===//
// Pooling
//===----------------------------------------------------------------------===//

TEST_F(BuildersNNTest, MaxPoolShapes) {
  struct {
    Dims input;
    List kernels, strides, pads;
    Dims expected;
  } cases[] = {
      // (4 + 0 + 0 - 2) / 2 + 1 = 2 both ways.
      {{1, 4, 4, 3}, {2, 2}, {2, 2}, {0, 0, 0, 0}, {1, 2, 2, 3}},
      // p[0] and p[2] pad the height: (4 + 1 + 1 - 2) / 1 + 1 = 5; width
      // (4 - 2) / 1 + 1 = 3.
      {{1, 4, 4, 3}, {2, 2}, {1, 1}, {1, 0, 1, 0}, {1, 5, 3, 3}},
      // (7 + 0 + 1 - 3) / 2 + 1 = 3; (5 + 2 + 0 - 2) / 3 + 1 = 2.
      {{2, 7, 5, 1}, {3, 2}, {2, 3}, {0, 2, 1, 0}, {2, 3, 2, 1}},
      // A window as large as the input: 1 x 1.
      {{1, 3, 3, 8}, {3, 3}, {1, 1}, {0, 0, 0, 0}, {1, 1, 1, 8}},
  };
  // The argmax result has the shape of the pooled result but the integer kind passed in, so the
  // two types are built from the same expected dims.
  for (const auto &c : cases) {
    Placeholder *x = input(c.input);
    auto *mp = F->createMaxPool("mp", x, c.kernels, c.strides, c.pads,
                                ElemKind::Int64ITy, NHWC);
    EXPECT_EQ(mp->getResult().getType(),
              M.uniqueType(ElemKind::FloatTy, c.expected));
    EXPECT_EQ(mp->getArgmax().getType(),
              M.uniqueType(ElemKind::Int64ITy, c.expected));
    EXPECT_EQ(mp->getPads().vec(), c.pads);
  }
}

// The pooled values keep scale 0.1 and offset -3, whereas the argmax positions are plain integers
// with scale 0. NCHW is passed, yet the channels stay last: [1,4,4,3] gives [1,2,2,3].
TEST_F(BuildersNNTest, QuantizedMaxPoolKeepsParametersArgmaxHasNone) {
  Placeholder *x = quantized(ElemKind::Int8QTy, {1, 4, 4, 3}, 0.1f, -3);
  auto *mp = F->createMaxPool("mp", x, 2, 2, 0, ElemKind::Int32ITy, NCHW);
  EXPECT_EQ(mp->getResult().getType(),
            M.uniqueType(ElemKind::Int8QTy, {1, 2, 2, 3}, 0.1f, -3));
  EXPECT_EQ(mp->getArgmax().getType(),
            M.uniqueType(ElemKind::Int32ITy, {1, 2, 2, 3}));
  EXPECT_EQ(mp->getArgmax().getScale(), 0.0f);
  EXPECT_EQ(mp->getKernels().vec(), List({2, 2}));
  EXPECT_EQ(mp->getPads().vec(), List({0, 0, 0, 0}));
  // The node returns its layout as an unsigned number, so the enumerator is converted for the
  // comparison.
  EXPECT_EQ(mp->getLayout(), unsigned(NCHW));
}

// The length of the kernel list follows the layout: three entries for NTHWC and NCTHW, two for
// NHWC and NCHW. In each case the input is read with channels last. The quantized pool at the end
// must keep scale 0.2 and offset 7.
TEST_F(BuildersNNTest, AvgPoolShapes) {
  struct {
    Dims input;
    List kernels, strides, pads;
    ConvolutionLayout layout;
    Dims expected;
  } cases[] = {
      // 3-D: T' = (4 + 0 + 0 - 2) / 2 + 1 = 2; H' = W' = (6 + 1 + 1 - 3) / 1
      // + 1 = 6.
      {{2, 4, 6, 6, 8}, {2, 3, 3}, {2, 1, 1}, {0, 0, 1, 1, 1, 1}, NTHWC,
       {2, 2, 6, 6, 8}},
      // NCTHW reads the input as NTHWC too: T' = (3 - 1) / 1 + 1 = 3, H' =
      // (4 + 2 + 0 - 2) / 2 + 1 = 3, W' = (5 - 5) / 1 + 1 = 1.
      {{1, 3, 4, 5, 2}, {1, 2, 5}, {1, 2, 1}, {0, 0, 2, 0, 0, 0}, NCTHW,
       {1, 3, 3, 1, 2}},
      // NCHW [1,3,8,8] read as H 3, W 8, C 8: (3 - 2) / 2 + 1 = 1, (8 - 2) /
      // 2 + 1 = 4.
      {{1, 3, 8, 8}, {2, 2}, {2, 2}, {0, 0, 0, 0}, NCHW, {1, 1, 4, 8}},
      // NHWC with pads: (5 + 1 + 1 - 3) / 2 + 1 = 3, likewise W.
      {{1, 5, 5, 2}, {3, 3}, {2, 2}, {1, 1, 1, 1}, NHWC, {1, 3, 3, 2}},
  };
  for (const auto &c : cases) {
    Placeholder *x = input(c.input);
    auto *ap = F->createAvgPool("ap", x, c.kernels, c.strides, c.pads,
                                c.layout, true);
    EXPECT_EQ(dimsOf(ap->getResult()), c.expected);
    EXPECT_EQ(ap->getLayout(), unsigned(c.layout));
    EXPECT_TRUE(ap->getCountIncludePads());
  }
  Placeholder *q = quantized(ElemKind::UInt8QTy, {1, 4, 4, 1}, 0.2f, 7);
  auto *apq = F->createAvgPool("ap", q, {2, 2}, {2, 2}, {0, 0, 0, 0}, NHWC,
                               false);
  EXPECT_EQ(apq->getResult().getType(),
            M.uniqueType(ElemKind::UInt8QTy, {1, 2, 2, 1}, 0.2f, 7));
}

// A single number does not say how many spatial dimensions it covers, so the layout decides: NCTHW
// expands 2 to three kernels and pad 1 to six pads, NCHW to two and four.
TEST_F(BuildersNNTest, ScalarAvgPoolFollowsTheLayoutRank) {
  Placeholder *x5 = input({1, 4, 4, 4, 2});
  auto *ap3 = F->createAvgPool("ap", x5, 2, 2, 1, NCTHW, false);
  EXPECT_EQ(ap3->getKernels().vec(), List({2, 2, 2}));
  EXPECT_EQ(ap3->getStrides().vec(), List({2, 2, 2}));
  EXPECT_EQ(ap3->getPads().vec(), List({1, 1, 1, 1, 1, 1}));
  // (4 + 1 + 1 - 2) / 2 + 1 = 3.
  EXPECT_EQ(dimsOf(ap3->getResult()), Dims({1, 3, 3, 3, 2}));

  Placeholder *x4 = input({1, 4, 4, 2}, "x4");
  auto *ap2 = F->createAvgPool("ap", x4, 2, 2, 1, NCHW, false);
  EXPECT_EQ(ap2->getKernels().vec(), List({2, 2}));
  EXPECT_EQ(ap2->getPads().vec(), List({1, 1, 1, 1}));
  EXPECT_EQ(dimsOf(ap2->getResult()), Dims({1, 3, 3, 2}));
}

// A typed pool must store the very pointer it was given. Building each node twice shows that a
// second request for the same type does not lead to a different one. The adaptive form takes no
// kernels, just the wanted output type.
TEST_F(BuildersNNTest, TypedPoolsStoreTheTypePointer) {
  Placeholder *x = input({1, 4, 4, 2});
  TypeRef T = M.uniqueType(ElemKind::FloatTy, {1, 1, 1, 2});
  auto *a1 = F->createAvgPool("ap", x, T, {4, 4}, {1, 1}, {0, 0, 0, 0}, NHWC,
                              false);
  auto *a2 = F->createAvgPool("ap", x, T, {4, 4}, {1, 1}, {0, 0, 0, 0}, NHWC,
                              false);
  auto *ad1 = F->createAdaptiveAvgPool("aap", x, T);
  auto *ad2 = F->createAdaptiveAvgPool("aap", x, T);
  EXPECT_EQ(a1->getResult().getType(), T);
  EXPECT_EQ(a2->getResult().getType(), T);
  EXPECT_EQ(ad1->getResult().getType(), T);
  EXPECT_EQ(ad2->getResult().getType(), T);
  EXPECT_EQ(ad2->getInput(), x->getOutput());
}

// The lists must match the layout, not just each other: one kernel, one stride and two pads agree
// among themselves but are still refused for two spatial dimensions. In the width case 4 + 1 + 1 =
// 6 is just short of the kernel 7.
TEST_F(BuildersNNDeathTest, InvalidPoolArgumentsAreFatal) {
  Placeholder *x = input({1, 4, 4, 3});
  Placeholder *x5 = input({1, 4, 4, 4, 3}, "x5");
  EXPECT_DEATH(F->createMaxPool("mp", x, {2, 2}, {0, 1}, {0, 0, 0, 0},
                                ElemKind::Int64ITy, NHWC),
               "createMaxPool: stride 0 in spatial dimension 0");
  EXPECT_DEATH(F->createMaxPool("mp", x, {2, 7}, {1, 1}, {0, 1, 0, 1},
                                ElemKind::Int64ITy, NHWC),
               "createMaxPool: kernel extent 7 exceeds the padded input 6 in "
               "spatial dimension 1");
  EXPECT_DEATH(F->createMaxPool("mp", x, {2}, {1}, {0, 0},
                                ElemKind::Int64ITy, NHWC),
               "createMaxPool: 1 kernel sizes");
  EXPECT_DEATH(F->createAvgPool("ap", x, {2, 2, 2}, {1, 1, 1},
                                {0, 0, 0, 0, 0, 0}, NTHWC, false),
               "createAvgPool: input of rank 4, expected 5");
  EXPECT_DEATH(F->createAvgPool("ap", x5, {2, 2, 5}, {1, 1, 1},
                                {0, 0, 0, 0, 0, 0}, NTHWC, false),
               "createAvgPool: kernel extent 5 exceeds the padded input 4");
  EXPECT_DEATH(F->createAvgPool("ap", x, 2, 0, 0, NHWC, false),
               "createAvgPool: stride 0");
  EXPECT_DEATH(F->createAvgPool("ap", x, {0, 2}, {1, 1}, {0, 0, 0, 0}, NHWC,
                                false),
               "createAvgPool: kernel 0 in spatial dimension 0");
}

//===----------------------------------------------------------------------===//
// Channelwise-quantized convolution
//===----------------------------------------------------------------------===//

constexpr quantization::Schema asymmetric = quantization::Schema(0);
constexpr quantization::Schema symmetric = quantization::Schema(1);

// The base class is constructed first, so M and F exist when these members are initialized. The
// 1x1 filter has two output and three input channels, which makes six weights, three per output
// channel.
class ChannelwiseConvTest : public BuildersNNTest {
protected:
  Placeholder *in = quantized(ElemKind::Int8QTy, {1, 4, 4, 3}, 0.5f, 0, "in");
  TypeRef outTy = M.uniqueType(ElemKind::Int8QTy, {1, 4, 4, 2}, 1.0f, 0);
  // The filter is created before the bias. Tests that list the module's constants by creation
  // order expect "w" and then "b" at the front.
  Constant *filter = M.createConstant(ElemKind::FloatTy, {2, 1, 1, 3}, "w");
  Constant *bias = M.createConstant(ElemKind::FloatTy, {2}, "b");

  // Runs before every test body, so a test may overwrite the bias without affecting the others.
  void SetUp() override {
    // Channel 0 spans [-2, 127/64], channel 1 [0, 255/64]: both 255/64 wide,
    // so i8 asymmetric gives each scale 1/64.
    auto FH = filter->getPayloadMutable().getHandle<float>();
    // The first three values belong to channel 0 and the last three to channel 1. Both ranges are
    // chosen to give power-of-two scales under the asymmetric schema, which floats hold exactly.
    const float values[] = {-2.0f, 0.5f, 1.984375f, 0.0f, 1.0f, 3.984375f};
    for (size_t i = 0; i < 6; ++i) {
      FH.raw(i) = values[i];
    }
    // Bias 0 on channel 0; 2^25 on channel 1.
    auto BH = bias->getPayloadMutable().getHandle<float>();
    BH.raw(0) = 0.0f;
    BH.raw(1) = 33554432.0f;
  }

  // An empty NodeValue, written {} by the callers, asks the builder to derive that scale or offset
  // itself. For w and b an empty value selects the fixture's float constants. Kernel 1, stride 1
  // and no pads keep the 4x4 input size, in line with outTy.
  ChannelwiseQuantizedConvolutionNode *
  build(NodeValue filterScales, NodeValue filterOffsets,
        NodeValue biasScales, NodeValue biasOffsets,
        quantization::Schema schema = asymmetric, NodeValue w = NodeValue(),
        NodeValue b = NodeValue()) {
    return F->createChannelwiseQuantizedConv(
        "cwq", in, w.getNode() ? w : filter->getOutput(),
        b.getNode() ? b : bias->getOutput(), filterScales, filterOffsets,
        biasScales, biasOffsets, outTy, {1, 1}, {1, 1}, {0, 0, 0, 0}, 1,
        {1, 1}, true, true, schema, ElemKind::Int8QTy, ElemKind::Int32QTy);
  }

  // The operand must be a Constant, as the values are read from its payload; llvm::cast asserts
  // that.
  static std::vector<float> floats(NodeValue v) {
    auto H = llvm::cast<Constant>(v.getNode())->getPayload().getHandle<float>();
    return std::vector<float>(H.begin(), H.end());
  }
  // T must match the stored element type of the payload. Widening to int32_t lets 8-bit and 32-bit
  // tensors be compared with the same kind of vector, and failures print numbers instead of
  // characters.
  template <class T> static std::vector<int32_t> ints(NodeValue v) {
    auto H = llvm::cast<Constant>(v.getNode())->getPayload().getHandle<T>();
    return std::vector<int32_t>(H.begin(), H.end());
  }
  std::vector<std::string> constantNames() const {
    std::vector<std::string> names;
    for (const Constant *C : M.getConstants()) {
      names.push_back(C->getName().str());
    }
    return names;
  }
};

// The constant list also pins the creation order: the four parameter tensors come first, then the
// quantized filter and bias, which need the final parameters. Those new constants have the type
// parameters 1.0 and 0, because the real ones are held per channel in the scale and offset
// tensors.
TEST_F(ChannelwiseConvTest, DerivesAndQuantizesEverything) {
  auto *conv = build({}, {}, {}, {});
  EXPECT_EQ(constantNames(),
            std::vector<std::string>({"w", "b", "filterScales",
                                      "filterOffsets", "biasScales",
                                      "biasOffsets", "filter", "bias"}));
  // Filter, channel 0: [-2, 1.984375], scale 1/64; zero point from either
  // end is -128 + 128 = 127 - 127 = 0. Channel 1: [0, 3.984375], scale
  // 1/64, zero point -128 - 0 = -128 (the error from the minimum, 128, is
  // the smaller).
  // Bias, channel 0: 0 -> the zero flag gives s_in * w = 0.5 / 64 = 1/128.
  // Channel 1: [0, 2^25] over the i32 range 2^30 - 1 gives 2^-5 (as float),
  // coarser than 1/128, so the filter gives way: w = 2^-5 / 0.5 = 1/16 and
  // the bias scale becomes 0.5 * 1/16 = 1/32; i32 bias offsets are 0.
  EXPECT_EQ(floats(conv->getFilterScales()),
            std::vector<float>({1.0f / 64, 1.0f / 16}));
  EXPECT_EQ(ints<int32_t>(conv->getFilterOffsets()),
            std::vector<int32_t>({0, -128}));
  EXPECT_EQ(floats(conv->getBiasScales()),
            std::vector<float>({1.0f / 128, 1.0f / 32}));
  EXPECT_EQ(ints<int32_t>(conv->getBiasOffsets()),
            std::vector<int32_t>({0, 0}));

  // Filter quantized with the final parameters: channel 0 x * 64 gives
  // {-128, 32, 127}; channel 1 x * 16 - 128 gives {-128, -112, -64.25 -> -64}.
  auto *qFilter = llvm::cast<Constant>(conv->getFilter().getNode());
  EXPECT_EQ(qFilter->getName(), "filter");
  EXPECT_EQ(qFilter->getType(0),
            M.uniqueType(ElemKind::Int8QTy, {2, 1, 1, 3}, 1.0f, 0));
  EXPECT_EQ(ints<int8_t>(conv->getFilter()),
            std::vector<int32_t>({-128, 32, 127, -128, -112, -64}));
  // Bias: 0 * 128 = 0; 2^25 * 32 = 2^30.
  auto *qBias = llvm::cast<Constant>(conv->getBias().getNode());
  EXPECT_EQ(qBias->getType(0), M.uniqueType(ElemKind::Int32QTy, {2}, 1.0f, 0));
  EXPECT_EQ(ints<int32_t>(conv->getBias()),
            std::vector<int32_t>({0, 1 << 30}));

  // The float operands stay in the module; the node is the only node.
  EXPECT_EQ(filter->getPayload().getHandle<float>().raw(0), -2.0f);
  EXPECT_EQ(F->getNodes().size(), 1u);
  EXPECT_EQ(conv->getResult().getType(), outTy);
  EXPECT_EQ(conv->getFusedActivation(), FusedActivation::NONE);
  EXPECT_EQ(conv->getKernels().vec(), List({1, 1}));
  EXPECT_EQ(conv->getDilation().vec(), List({1, 1}));
}

TEST_F(ChannelwiseConvTest, SymmetricSchemaCentresOnZero) {
  // A zero bias leaves the filter parameters as chosen.
  bias->getPayloadMutable().getHandle<float>().raw(1) = 0.0f;
  // With both biases zero, each bias scale is simply 0.5 times the filter scale, and nothing makes
  // the filter scales change.
  auto *conv = build({}, {}, {}, {}, symmetric);
  // Channel 0: -2 / -128 = 1.984375 / 127 = 1/64, already proportional.
  // Channel 1: min becomes (3.984375 / 127) * -128, so the scale is
  // 3.984375 / 127; both offsets are 0.
  std::vector<float> scales = floats(conv->getFilterScales());
  EXPECT_EQ(scales[0], 1.0f / 64);
  // 3.984375 / 127 is not a power of two, so this scale is compared with a tolerance, unlike that
  // of channel 0.
  EXPECT_FLOAT_EQ(scales[1], 3.984375f / 127);
  EXPECT_EQ(ints<int32_t>(conv->getFilterOffsets()),
            std::vector<int32_t>({0, 0}));
  std::vector<float> biasScales = floats(conv->getBiasScales());
  EXPECT_EQ(biasScales[0], 0.5f / 64);
  EXPECT_EQ(biasScales[1], 0.5f * scales[1]);

  // A bias of 2^25 is symmetric over [-2^25, 2^25]: 2^26 / (2^30 - 1), 1/16
  // as float, so the filter scale of channel 1 becomes (1/16) / 0.5 = 1/8.
  bias->getPayloadMutable().getHandle<float>().raw(1) = 33554432.0f;
  // A second node is built in the same module after the bias was changed. Its constants are read
  // through its own operands and not by name, since the first node's constants are still there.
  auto *conv2 = build({}, {}, {}, {}, symmetric);
  EXPECT_EQ(floats(conv2->getFilterScales()),
            std::vector<float>({1.0f / 64, 1.0f / 8}));
  EXPECT_EQ(floats(conv2->getBiasScales()),
            std::vector<float>({1.0f / 128, 1.0f / 16}));
  // Channel 1 of the filter: x * 8 gives {0, 8, 31.875 -> 32}.
  EXPECT_EQ(ints<int8_t>(conv2->getFilter()),
            std::vector<int32_t>({-128, 32, 127, 0, 8, 32}));
}

// When derived, the filter scale of channel 1 is raised from 1/64 to 1/16 to suit the large bias.
// Given parameters are fixed, so it stays at 1/64 and the bias scale 1/32 no longer equals 0.5 /
// 64 = 1/128. The node must also refer to the given constants themselves, not to copies.
TEST_F(ChannelwiseConvTest, GivenFilterParametersAreNotChanged) {
  Constant *fs = M.createConstant(ElemKind::FloatTy, {2}, "fs");
  Constant *fo = M.createConstant(ElemKind::Int32ITy, {2}, "fo");
  fs->getPayloadMutable().getHandle<float>().raw(0) = 1.0f / 64;
  fs->getPayloadMutable().getHandle<float>().raw(1) = 1.0f / 64;
  fo->getPayloadMutable().getHandle<int32_t>().raw(0) = 0;
  fo->getPayloadMutable().getHandle<int32_t>().raw(1) = -128;
  auto *conv = build(fs->getOutput(), fo->getOutput(), {}, {});
  EXPECT_EQ(conv->getFilterScales(), fs->getOutput());
  EXPECT_EQ(floats(fs->getOutput()),
            std::vector<float>({1.0f / 64, 1.0f / 64}));
  // Channel 1 keeps its own coarser bias scale 2^-5; channel 0 is zero and
  // takes 0.5 / 64.
  EXPECT_EQ(floats(conv->getBiasScales()),
            std::vector<float>({1.0f / 128, 1.0f / 32}));
  // With the given scales channel 1 is x * 64 - 128: {-128, -64, 127}.
  EXPECT_EQ(ints<int8_t>(conv->getFilter()),
            std::vector<int32_t>({-128, 32, 127, -128, -64, 127}));
}

// A bias that is already quantized does not influence the filter scales: channel 1 stays at 1/64
// where the float bias pushed it to 1/16. The bias is used as it is, so the constant list ends
// with "filter" and has no new "bias".
TEST_F(ChannelwiseConvTest, QuantizedBiasTakesFilterTimesInputScale) {
  Constant *qb = M.createConstant(ElemKind::Int32QTy, {2}, 1.0f, 0, "qb");
  auto *conv = build({}, {}, {}, {}, asymmetric, NodeValue(), qb->getOutput());
  // s_in 0.5 times the filter scales 1/64.
  EXPECT_EQ(floats(conv->getBiasScales()),
            std::vector<float>({1.0f / 128, 1.0f / 128}));
  EXPECT_EQ(ints<int32_t>(conv->getBiasOffsets()),
            std::vector<int32_t>({0, 0}));
  EXPECT_EQ(conv->getBias(), qb->getOutput());
  EXPECT_EQ(constantNames(),
            std::vector<std::string>({"w", "b", "qb", "filterScales",
                                      "filterOffsets", "biasScales",
                                      "biasOffsets", "filter"}));
}

// All operands are placeholders, which have no values while the graph is built. That the call
// succeeds shows that the builder reads no payload when there is nothing left to derive or
// quantize.
TEST_F(ChannelwiseConvTest, EverythingGivenCreatesOnlyTheNode) {
  Placeholder *w = quantized(ElemKind::Int8QTy, {2, 1, 1, 3}, 1.0f, 0, "qw");
  Placeholder *b = quantized(ElemKind::Int32QTy, {2}, 1.0f, 0, "qb");
  Placeholder *fs = input({2}, "fs");
  Placeholder *fo = input(ElemKind::Int32ITy, {2}, "fo");
  Placeholder *bs = input({2}, "bs");
  Placeholder *bo = input(ElemKind::Int32ITy, {2}, "bo");
  // Counted just before the call, so the fixture's own "w" and "b" are already included.
  const size_t constants = M.getConstants().size();
  auto *conv = build(fs, fo, bs, bo, asymmetric, w, b);
  EXPECT_EQ(M.getConstants().size(), constants);
  EXPECT_EQ(F->getNodes().size(), 1u);
  EXPECT_EQ(conv->getFilter(), w->getOutput());
  EXPECT_EQ(conv->getBiasOffsets(), bo->getOutput());
}

using ChannelwiseConvDeathTest = ChannelwiseConvTest;

// Deriving parameters needs actual values, which a placeholder does not have at build time. The
// same placeholder scales that are accepted when everything is given are refused in the last call,
// because the bias parameters have to be computed from them.
TEST_F(ChannelwiseConvDeathTest, UnreadableOperandsAreFatal) {
  Placeholder *w = input({2, 1, 1, 3}, "pw");
  EXPECT_DEATH(build({}, {}, {}, {}, asymmetric, w),
               "createChannelwiseQuantizedConv: the filter must be a "
               "Constant");
  // Three channels along dimension 0 contradict the two output channels of outTy.
  Constant *wide = M.createConstant(ElemKind::FloatTy, {3, 1, 1, 3}, "wide");
  EXPECT_DEATH(build({}, {}, {}, {}, asymmetric, wide->getOutput()),
               "the filter must have 2 channels along dimension 0");
  Placeholder *fs = input({2}, "fs");
  Placeholder *fo = input(ElemKind::Int32ITy, {2}, "fo");
  EXPECT_DEATH(build(fs, fo, {}, {}),
               "createChannelwiseQuantizedConv: the filter scales must be a "
               "Constant");
}

} // namespace
