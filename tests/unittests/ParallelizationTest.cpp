// Operator parallelization by kind and the vertical split of wide
// fully-connected layers.

#include "CompilePipelineTestUtils.h"

#include "tarq/Graph/Nodes.h"
#include "tarq/Flags/Flags.h"
#include "tarq/Optimizer/GraphOptimizer/Parallelization.h"
#include "tarq/Quantization/Base/Base.h"

#include "gtest/gtest.h"

#include <functional>

using namespace tarq;

namespace {

using PTK = ParallelTransformKind;

// Consumes the error and turns it into text for comparison. A success value becomes "success", so
// a test that expects a failure message shows a readable mismatch instead of trying to take an
// error that is not there.
std::string messageOf(Error err) {
  if (!err) {
    return "success";
  }
  return takeErrorValue(std::move(err))->getMessage();
}

// GoogleTest builds a new fixture for each test, so a graph rewritten by one test is not seen by
// the next. Tests build their nodes in F, call run and then inspect the returned map from the
// original node to the Concat that replaced it.
class ParallelizationTest : public ::testing::Test {
protected:
  Placeholder *input(llvm::StringRef name, llvm::ArrayRef<dim_t> dims,
                     ElemKind kind = ElemKind::FloatTy) {
    return M.createPlaceholder(kind, dims, name, false);
  }

  /// Parallelizes \p N alone into \p chunks with \p kind.
  Expected<llvm::DenseMap<Node *, ConcatNode *>>
  run(Node *N, PTK kind, uint64_t chunks, uint64_t alignment = 1) {
    // The map holds a single entry and noCounts is empty, so the chunk count passed here is the
    // one that applies to N.
    llvm::DenseMap<Node *, PTK> opts;
    opts[N] = kind;
    return parallelizeOps(F, noCounts, opts, chunks, alignment);
  }

  /// The extents along \p dim of the inputs of the Concat of \p N.
  static std::vector<dim_t> chunkExtents(ConcatNode *C, unsigned dim) {
    // The extents come back in Concat input order, so comparing the vector checks the number of
    // chunks and their order as well as their lengths.
    std::vector<dim_t> extents;
    for (NodeValue v : C->getInputs()) {
      extents.push_back(v.dims()[dim]);
    }
    return extents;
  }

  const llvm::DenseMap<Node *, uint64_t> noCounts;
  // M must stay declared before F, because the initializer of F calls into M and members are
  // initialized in declaration order.
  Module M;
  Function *F = M.createFunction("f");
};

// One split of a RELU over an input of the given dims. The size of extents is the number of chunks
// expected, which with an alignment can differ from the number requested.
struct ChunkCase {
  const char *name;
  PTK kind;
  std::vector<dim_t> dims;
  // With alignment 1 the remainder is spread over the first chunks: 10 in 3 gives 4, 3, 3. With a
  // larger alignment the expected lengths fit extent / chunks rounded down, then up to a multiple
  // of the alignment, with the rest in the last chunk: 100 in 3 at 64 gives 33, then 64, leaving
  // 36.
  uint64_t chunks, alignment;
  unsigned dim;
  std::vector<dim_t> extents;
};

class ParallelChunks : public ParallelizationTest,
                       public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(ParallelChunks, ChunkLengthsFollowCountAndAlignment) {
  const ChunkCase &c = GetParam();
  auto *relu = F->createRELU("relu", input("x", c.dims));
  // The Save gives the RELU a user, without which the later check that its users were moved to the
  // Concat would hold even if nothing had been rewritten.
  F->createSave("out", relu);
  auto map = run(relu, c.kind, c.chunks, c.alignment);
  ASSERT_TRUE(bool(map)) << messageOf(map.takeError());
  ASSERT_EQ(map->size(), 1u);
  // The size check above has to come first: operator[] on a DenseMap inserts a null pointer for a
  // missing key, and the lines below dereference the result.
  ConcatNode *concat = (*map)[relu];
  EXPECT_EQ(chunkExtents(concat, c.dim), c.extents);
  EXPECT_EQ(concat->getDim(), c.dim);
  // The node stays, without users, for dead-code removal.
  EXPECT_EQ(relu->getParent(), F);
  EXPECT_FALSE(relu->hasUsers());
}

// Alignment can change the chunk count in both directions. 100 columns in 3 chunks at 64 give only
// two chunks, while 10 columns in 4 chunks at 2 give five, since 10 / 4 rounds down to 2 and five
// twos are needed to cover the width.
INSTANTIATE_TEST_SUITE_P(
    Chunks, ParallelChunks,
    ::testing::Values(
        ChunkCase{"EvenSplit", PTK::DataParallel, {10, 4}, 3, 1, 0, {4, 3, 3}},
        ChunkCase{"OneElementEach", PTK::DataParallel, {3, 4}, 3, 1, 0,
                  {1, 1, 1}},
        // Alignment applies to model-parallel splits only.
        ChunkCase{"DataIgnoresAlignment", PTK::DataParallel, {10, 4}, 3, 4, 0,
                  {4, 3, 3}},
        ChunkCase{"AlignedToFour", PTK::ModelParallel, {2, 10}, 3, 4, 1,
                  {4, 4, 2}},
        ChunkCase{"AlignedToSixtyFour", PTK::ModelParallelAxis1, {2, 100}, 3,
                  64, 1, {64, 36}},
        ChunkCase{"AlignedToTwo", PTK::ModelParallel, {2, 10}, 4, 2, 1,
                  {2, 2, 2, 2, 2}},
        ChunkCase{"Axis2", PTK::ModelParallelAxis2, {2, 3, 6}, 2, 1, 2,
                  {3, 3}}),
    [](const ::testing::TestParamInfo<ChunkCase> &info) {
      return std::string(info.param.name);
    });

TEST_F(ParallelizationTest, DataParallelClonesReadSlicesOfTheirInputs) {
  // Ten rows in three chunks split as 4, 3 and 3. The weights and bias have no batch dimension, so
  // only x can be sliced.
  auto *fc = F->createFullyConnected("fc", input("x", {10, 3}),
                                     input("w", {3, 4}), input("b", {4}));
  F->createSave("out", fc);
  auto map = run(fc, PTK::DataParallel, 3);
  ASSERT_TRUE(bool(map));
  ConcatNode *concat = (*map)[fc];
  EXPECT_EQ(concat->getName(), "concat_fc");
  ASSERT_EQ(concat->getInputs().size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // Both casts check the node kind, so they also assert that each chunk feeds the Concat
    // directly and reads its input through exactly one Slice.
    auto *clone = llvm::cast<FullyConnectedNode>(concat->getInputs()[i].getNode());
    auto *slice = llvm::cast<SliceNode>(clone->getInput().getNode());
    // The slice name is built from the name of the input that is cut, not of the node being split,
    // followed by the chunk index.
    EXPECT_EQ(slice->getName(), "dp_slice_x_" + std::to_string(i));
    // Weights and bias are read whole by every chunk.
    EXPECT_EQ(clone->getWeights().getNode()->getName(), "w");
    EXPECT_EQ(clone->getBias().getNode()->getName(), "b");
  }
  EXPECT_TRUE(F->verify());
}

TEST_F(ParallelizationTest, ModelParallelFullyConnectedSlicesItsWeights) {
  auto *fc = F->createFullyConnected("fc", input("x", {2, 64}),
                                     input("w", {64, 100}), input("b", {100}));
  F->createSave("out", fc);
  auto map = run(fc, PTK::ModelParallel, 3);
  ASSERT_TRUE(bool(map));
  ConcatNode *concat = (*map)[fc];
  // The result is cut along its columns: 100 in 3 chunks is 34 + 33 + 33.
  EXPECT_EQ(chunkExtents(concat, 1), (std::vector<dim_t>{34, 33, 33}));
  for (NodeValue v : concat->getInputs()) {
    auto *clone = llvm::cast<FullyConnectedNode>(v.getNode());
    EXPECT_EQ(clone->getInput().getNode()->getName(), "x");
    // A column of the result needs its column of the weights and its element of the bias, so the
    // two must be cut at the same places. A 34-column weight slice with a 33-element bias would
    // not be a valid layer.
    EXPECT_EQ(clone->getWeights().dims()[1], clone->getBias().dims()[0]);
  }
}

// One node kind with the slicing expected of it. An empty sliced list means that the node is
// passed over without an error, which differs from the ErrorCase rows, where the call fails.
struct RuleCase {
  const char *name;
  // The node is built through a callback because the parameter tables are made before a fixture
  // exists. The test passes in its own Function and Module.
  std::function<Node *(Function &F, Module &M)> build;
  PTK kind;
  uint64_t chunks;
  /// The sliced dimension of each input (-1: read whole), or empty when the
  /// node is declined.
  std::vector<int> sliced;
  /// The extents of the chunk results along the concat dimension.
  unsigned concatDim;
  std::vector<dim_t> extents;
};

class ParallelRules : public ParallelizationTest,
                      public ::testing::WithParamInterface<RuleCase> {};

TEST_P(ParallelRules, SliceTheInputsTheRuleNames) {
  const RuleCase &c = GetParam();
  Node *N = c.build(*F, M);
  // Only result 0 is saved, which is enough to give the node a user to be moved, or to be kept
  // when the node is declined.
  F->createSave("out", N->getNthResult(0));
  auto map = run(N, c.kind, c.chunks);
  ASSERT_TRUE(bool(map)) << messageOf(map.takeError());
  // A declined node must be left as it was: no map entry, and the Save still reads it.
  if (c.sliced.empty()) {
    EXPECT_TRUE(map->empty());
    EXPECT_TRUE(N->hasUsers());
    return;
  }
  ASSERT_EQ(map->size(), 1u);
  ConcatNode *concat = (*map)[N];
  EXPECT_EQ(concat->getDim(), c.concatDim);
  EXPECT_EQ(chunkExtents(concat, c.concatDim), c.extents);
  // Only the first chunk is checked input by input. The extents compared above cover the others
  // along the concat dimension.
  Node *clone = concat->getInputs()[0].getNode();
  for (unsigned j = 0; j < c.sliced.size(); ++j) {
    SCOPED_TRACE(j);
    NodeValue in = clone->getNthInput(j);
    if (c.sliced[j] < 0) {
      // An input that is read whole must be the very same value as on the original node, not a
      // Slice that happens to span the full extent.
      EXPECT_EQ(in, N->getNthInput(j));
      continue;
    }
    auto *slice = llvm::dyn_cast<SliceNode>(in.getNode());
    // The ASSERT ends the test here if the input is not a Slice, before the checks that index into
    // its dimensions.
    ASSERT_TRUE(slice);
    // Only the named dimension is cut.
    for (size_t d = 0; d < in.dims().size(); ++d) {
      // The cast keeps the comparison signed, as sliced uses -1 as a marker.
      if (int(d) != c.sliced[j]) {
        EXPECT_EQ(in.dims()[d], N->getNthInput(j).dims()[d]);
      }
    }
    // Strictly smaller, so a Slice that covers the whole dimension does not pass as a cut.
    EXPECT_LT(in.dims()[c.sliced[j]], N->getNthInput(j).dims()[c.sliced[j]]);
  }
  EXPECT_TRUE(F->verify());
}

// A free function, because the builder lambdas capture nothing and so cannot reach the fixture's
// input method.
Placeholder *ph(Module &M, const char *name, llvm::ArrayRef<dim_t> dims,
                ElemKind kind = ElemKind::FloatTy) {
  return M.createPlaceholder(kind, dims, name, false);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ParallelRules,
    ::testing::Values(
        RuleCase{"ReduceAddOverAxisZeroSlicesColumns",
                 [](Function &F, Module &M) -> Node * {
                   // Summing {8, 6} over axis 0 leaves {6}, so dimension 0 of the result is
                   // dimension 1 of the input. Each chunk sums 3 of the 6 columns over the full 8
                   // rows.
                   return F.createBatchedReduceAdd("sum", ph(M, "x", {8, 6}),
                                                   {0});
                 },
                 PTK::DataParallel, 2, {1}, 0, {3, 3}},
        RuleCase{"TransposeSlicesTheDimensionThatBecomesTheBatch",
                 [](Function &F, Module &M) -> Node * {
                   // The shuffle {2, 0, 1} turns {2, 3, 4} into {4, 2, 3}. The batch of the result
                   // has extent 4 and comes from input dimension 2, which is therefore the one to
                   // cut.
                   return F.createTranspose("t", ph(M, "x", {2, 3, 4}),
                                            {2, 0, 1});
                 },
                 PTK::DataParallel, 2, {2}, 0, {2, 2}},
        RuleCase{"SelectSlicesAllThree",
                 [](Function &F, Module &M) -> Node * {
                   // The condition and both value operands are matched element by element, so they
                   // must be cut at the same rows.
                   return F.createSelect("sel",
                                         ph(M, "c", {4, 2}, ElemKind::BoolTy),
                                         ph(M, "l", {4, 2}), ph(M, "r", {4, 2}));
                 },
                 PTK::DataParallel, 2, {0, 0, 0}, 0, {2, 2}},
        RuleCase{"MeanOverTheBatchStays",
                 [](Function &F, Module &M) -> Node * {
                   // The shape and axis follow the same pattern as the sum over axis 0 above, yet
                   // the mean is declined when its axes include the batch.
                   return F.createBatchedReduceMean("mean", ph(M, "x", {4, 6}),
                                                    {0});
                 },
                 PTK::DataParallel, 2, {}, 0, {}},
        RuleCase{"MeanOverColumnsSplitsRows",
                 [](Function &F, Module &M) -> Node * {
                   // With the mean taken over columns, each row yields its own result element, so
                   // 4 rows can go 2 and 2.
                   return F.createBatchedReduceMean("mean", ph(M, "x", {4, 6}),
                                                    {1});
                 },
                 PTK::DataParallel, 2, {0}, 0, {2, 2}},
        RuleCase{"ReshapeKeepingTheBatch",
                 [](Function &F, Module &M) -> Node * {
                   // Dimension 0 is 8 before and after, so a chunk of 4 input rows reshapes to {4,
                   // 2, 2} without touching elements of the other chunk.
                   return F.createReshape("r", ph(M, "x", {8, 4}), {8, 2, 2});
                 },
                 PTK::DataParallel, 2, {0}, 0, {4, 4}},
        RuleCase{"ReshapeInThreeUnequalChunksStays",
                 [](Function &F, Module &M) -> Node * {
                   // The batch changes from 8 to 4, and neither divides evenly by 3. The reshape
                   // is then declined, not reported as an error.
                   // ReshapeChangingTheBatchIsCutAndClipped runs the same shapes with 2 chunks,
                   // which do fit.
                   return F.createReshape("r", ph(M, "x", {8, 4}), {4, 8});
                 },
                 PTK::DataParallel, 3, {}, 0, {}},
        RuleCase{"ModelParallelConvolutionOnAxisOneStays",
                 [](Function &F, Module &M) -> Node * {
                   // Plain ModelParallel works on axis 1, which in NHWC is the height and not the
                   // channels, so the convolution is declined.
                   return F.createConv(
                       "conv", ph(M, "x", {1, 3, 3, 2}), ph(M, "w", {4, 1, 1, 2}),
                       ph(M, "b", {4}),
                       M.uniqueType(ElemKind::FloatTy, {1, 3, 3, 4}), {1, 1},
                       {1, 1}, {0, 0, 0, 0}, 1, {1, 1}, NHWC);
                 },
                 PTK::ModelParallel, 2, {}, 0, {}},
        RuleCase{"ModelParallelConvolutionSlicesOutputChannels",
                 [](Function &F, Module &M) -> Node * {
                   // Axis 3 holds the output channels in NHWC. Each of the 4 filters along
                   // dimension 0 of w produces one channel, so w and b are cut 2 and 2, while x is
                   // needed whole by both chunks.
                   return F.createConv(
                       "conv", ph(M, "x", {1, 3, 3, 2}), ph(M, "w", {4, 1, 1, 2}),
                       ph(M, "b", {4}),
                       M.uniqueType(ElemKind::FloatTy, {1, 3, 3, 4}), {1, 1},
                       {1, 1}, {0, 0, 0, 0}, 1, {1, 1}, NHWC);
                 },
                 PTK::ModelParallelAxis3, 2, {-1, 0, 0}, 3, {2, 2}},
        RuleCase{"ModelParallelTileAlongItsOtherAxis",
                 [](Function &F, Module &M) -> Node * {
                   // Tiling repeats axis 0 and gives {6, 4}. Axis 1 is not repeated, so its 4
                   // columns can be cut in the input and joined again after the tile.
                   return F.createTile("tile", ph(M, "x", {2, 4}), 3, 0);
                 },
                 PTK::ModelParallel, 2, {1}, 1, {2, 2}},
        RuleCase{"ModelParallelBatchNormalizationOnAnotherAxisStays",
                 [](Function &F, Module &M) -> Node * {
                   // The channel index is 2 while the split is along axis 1. The four parameter
                   // vectors have 3 elements, one for each channel, and do not match the extent of
                   // 4 that would be cut.
                   return F.createBatchNormalization(
                       "bn", M.uniqueType(ElemKind::FloatTy, {2, 4, 3}),
                       ph(M, "x", {2, 4, 3}), ph(M, "b", {3}), ph(M, "s", {3}),
                       ph(M, "m", {3}), ph(M, "v", {3}), 2, 1e-5f, 0.9f);
                 },
                 PTK::ModelParallel, 2, {}, 0, {}},
        RuleCase{"ModelParallelBatchNormalizationOnItsChannels",
                 [](Function &F, Module &M) -> Node * {
                   // Here the channel index equals the split axis, so the four parameter vectors
                   // are cut together with x, each along its only dimension.
                   return F.createBatchNormalization(
                       "bn", M.uniqueType(ElemKind::FloatTy, {2, 4, 3}),
                       ph(M, "x", {2, 4, 3}), ph(M, "b", {4}), ph(M, "s", {4}),
                       ph(M, "m", {4}), ph(M, "v", {4}), 1, 1e-5f, 0.9f);
                 },
                 PTK::ModelParallel, 2, {1, 0, 0, 0, 0}, 1, {2, 2}},
        RuleCase{"ModelParallelMatMulSlicesColumns",
                 [](Function &F, Module &M) -> Node * {
                   // The product is {2, 4}. Its columns depend on the columns of the right operand
                   // and on the whole left operand, so only the right one is sliced.
                   return F.createMatMul("mm", ph(M, "l", {2, 3}),
                                         ph(M, "r", {3, 4}));
                 },
                 PTK::ModelParallel, 2, {-1, 1}, 1, {2, 2}},
        // The rule would concatenate along a dimension the result lacks.
        RuleCase{"ReduceAddOfAVectorStays",
                 [](Function &F, Module &M) -> Node * {
                   return F.createBatchedReduceAdd("sum", ph(M, "x", {8}), {0});
                 },
                 PTK::DataParallel, 2, {}, 0, {}},
        RuleCase{"KindWithoutRuleStays",
                 [](Function &F, Module &M) -> Node * {
                   // Four elements divide evenly by two, so the shape is no obstacle: it is the
                   // kind that has no rule, and that is not an error.
                   return F.createSqrt("sqrt", ph(M, "x", {4}));
                 },
                 PTK::DataParallel, 2, {}, 0, {}}),
    [](const ::testing::TestParamInfo<RuleCase> &info) {
      return std::string(info.param.name);
    });

// Each chunk becomes the chain Slice, Reshape, Clip, and the Clips feed the Concat. The input is
// cut in proportion to the result: 4 of its 8 rows hold 16 elements, which fill 2 of the 4 result
// rows of width 8.
TEST_F(ParallelizationTest, ReshapeChangingTheBatchIsCutAndClipped) {
  auto *r = F->createReshape("r", input("x", {8, 4}), {4, 8});
  F->createSave("out", r);
  auto map = run(r, PTK::DataParallel, 2);
  ASSERT_TRUE(bool(map));
  ConcatNode *concat = (*map)[r];
  ASSERT_EQ(concat->getInputs().size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    auto *clip = llvm::cast<ClipNode>(concat->getInputs()[i].getNode());
    EXPECT_EQ(clip->getMin(), -65504.0f);
    EXPECT_EQ(clip->getMax(), 65504.0f);
    auto *clone = llvm::cast<ReshapeNode>(clip->getInput().getNode());
    EXPECT_EQ(clone->getResult().dims(), llvm::ArrayRef<dim_t>({2, 8}));
    auto *slice = llvm::cast<SliceNode>(clone->getInput().getNode());
    // Chunk 0 starts at input row 0 and chunk 1 at row 4, although the result rows they produce
    // start at 0 and 2.
    EXPECT_EQ(slice->getStart(), llvm::ArrayRef<unsigned>({dim_t(4 * i), 0}));
  }
  EXPECT_EQ(concat->getResult().dims(), llvm::ArrayRef<dim_t>({4, 8}));
  EXPECT_TRUE(F->verify());
}

TEST_F(ParallelizationTest, ReshapeChangingTheBatchStaysWithoutTheFlag) {
  auto *r = F->createReshape("r", input("x", {8, 4}), {4, 8});
  F->createSave("out", r);
  const bool saved = flags::SparseNNParallelizeReshapeOnBatchDim;
  flags::SparseNNParallelizeReshapeOnBatchDim = false;
  auto map = run(r, PTK::DataParallel, 2);
  // The flag is global, so it is put back before the ASSERT. A failing ASSERT returns from the
  // test at once and would otherwise leave the changed flag to the tests that follow.
  flags::SparseNNParallelizeReshapeOnBatchDim = saved;
  ASSERT_TRUE(bool(map));
  EXPECT_TRUE(map->empty());
}

TEST_F(ParallelizationTest, DataParallelPoolKeepsItsArgmaxUsers) {
  auto *pool = F->createMaxPool("pool", input("x", {4, 4, 4, 2}), {2, 2},
                                {2, 2}, {0, 0, 0, 0}, ElemKind::Int64ITy, NHWC);
  F->createSave("out", pool->getResult());
  auto *argmax = F->createSave("argmax", pool->getNthResult(1));
  auto map = run(pool, PTK::DataParallel, 2);
  ASSERT_TRUE(bool(map));
  // Only the users of result 0 move to the Concat. The argmax result has no merged counterpart, so
  // its Save keeps reading the original pool, which therefore stays in use, unlike the RELU in
  // ParallelChunks.
  EXPECT_EQ(argmax->getInput().getNode(), pool);
  EXPECT_EQ(chunkExtents((*map)[pool], 0), (std::vector<dim_t>{2, 2}));
  EXPECT_TRUE(F->verify());
}

// A Concat is split by dividing its list of inputs, not by slicing them. Seven inputs in three
// chunks form smaller Concats of 3, 2 and 2, and a merging Concat joins those.
TEST_F(ParallelizationTest, ConcatInputsAreRegroupedIntoChunks) {
  std::vector<NodeValue> parts;
  for (int i = 0; i < 7; ++i) {
    parts.push_back(input("p" + std::to_string(i), {1, 2}));
  }
  auto *concat = F->createConcat("cat", parts, 0);
  F->createSave("out", concat);
  auto map = run(concat, PTK::DataParallel, 3);
  ASSERT_TRUE(bool(map));
  ConcatNode *merge = (*map)[concat];
  EXPECT_EQ(merge->getName(), "cat_merge");
  std::vector<size_t> sizes;
  for (NodeValue v : merge->getInputs()) {
    sizes.push_back(llvm::cast<ConcatNode>(v.getNode())->getInputs().size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{3, 2, 2}));
  EXPECT_TRUE(F->verify());
}

// A request that must fail. The message is compared in full, so a change of wording in the pass
// has to be repeated here.
struct ErrorCase {
  const char *name;
  std::function<Node *(Function &F, Module &M)> build;
  PTK kind;
  uint64_t chunks;
  const char *message;
};

class ParallelErrors : public ParallelizationTest,
                       public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ParallelErrors, AreReported) {
  const ErrorCase &c = GetParam();
  Node *N = c.build(*F, M);
  F->createSave("out", N->getNthResult(0));
  // Taken before the call, so that comparing it afterwards shows that these failures leave the
  // graph as it was.
  const std::string before = describeFunction(*F);
  EXPECT_EQ(messageOf(run(N, c.kind, c.chunks).takeError()), c.message);
  EXPECT_EQ(describeFunction(*F), before);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ParallelErrors,
    ::testing::Values(
        ErrorCase{"BatchShorterThanTheChunks",
                  [](Function &F, Module &M) -> Node * {
                    return F.createRELU("relu", ph(M, "x", {2, 4}));
                  },
                  PTK::DataParallel, 3,
                  "Invalid parallelization; batchSize 2 must be >= "
                  "numOfChunksNode 3 for node relu with kind Relu"},
        ErrorCase{"ConcatOfFewerInputsThanChunks",
                  [](Function &F, Module &M) -> Node * {
                    return F.createConcat("cat",
                                          {ph(M, "a", {1}), ph(M, "b", {1})},
                                          0);
                  },
                  PTK::DataParallel, 3,
                  "When parallelizing a Concat, inputSize must be larger than "
                  "numOfChunks"},
        ErrorCase{"DataParallelConcatAlongColumns",
                  [](Function &F, Module &M) -> Node * {
                    // There are as many inputs as chunks, so the count is not the reason for the
                    // failure: the kind asks for dimension 0 and the Concat joins along 1.
                    return F.createConcat(
                        "cat", {ph(M, "a", {2, 1}), ph(M, "b", {2, 1})}, 1);
                  },
                  PTK::DataParallel, 2,
                  "Expected to Data parallelize for concat on dim 0"},
        ErrorCase{"ModelParallelConcatAlongRows",
                  [](Function &F, Module &M) -> Node * {
                    return F.createConcat(
                        "cat", {ph(M, "a", {2, 1}), ph(M, "b", {2, 1})}, 0);
                  },
                  PTK::ModelParallel, 2,
                  "Expected to Model parallelize for concat on dim 1"},
        ErrorCase{"DataParallelTileOfTheBatch",
                  [](Function &F, Module &M) -> Node * {
                    // Half of the input rows tiled twice would not give half of the result rows:
                    // rows a, b become a, b, a, b, while the chunks would yield a, a and b, b.
                    return F.createTile("tile", ph(M, "x", {2, 4}), 2, 0);
                  },
                  PTK::DataParallel, 2,
                  "Tile node cannot be split on axis 0 which is being "
                  "replicated"},
        ErrorCase{"ModelParallelTileOfItsAxis",
                  [](Function &F, Module &M) -> Node * {
                    return F.createTile("tile", ph(M, "x", {2, 4}), 2, 1);
                  },
                  PTK::ModelParallel, 2,
                  "Tile node cannot be split on axis 1 which is being "
                  "replicated"},
        ErrorCase{"NoChunks",
                  [](Function &F, Module &M) -> Node * {
                    return F.createRELU("relu", ph(M, "x", {2, 4}));
                  },
                  PTK::DataParallel, 0,
                  "Invalid parallelization; numOfChunksNode must be at least "
                  "1 for node relu"}),
    [](const ::testing::TestParamInfo<ErrorCase> &info) {
      return std::string(info.param.name);
    });

// The entry for a node of another Function cannot be reached while F is walked. Unlike the
// ParallelErrors cases, this failure is returned with F already changed, so a caller cannot take
// an error to mean an untouched graph.
TEST_F(ParallelizationTest, EntriesThatAreNotMetAreAnError) {
  auto *relu = F->createRELU("relu", input("x", {4, 2}));
  F->createSave("out", relu);
  Function *other = M.createFunction("other");
  auto *elsewhere = other->createRELU("elsewhere", input("y", {4, 2}));
  llvm::DenseMap<Node *, PTK> opts;
  opts[relu] = PTK::DataParallel;
  opts[elsewhere] = PTK::DataParallel;
  EXPECT_EQ(messageOf(parallelizeOps(F, noCounts, opts, 2, 1).takeError()),
            "Not all Nodes specified in parOpts were processed.");
  // The nodes that were met are rewritten all the same.
  EXPECT_FALSE(relu->hasUsers());
}

// Both entries count as processed although nothing is done for them, so the call succeeds. The
// explicit count of 2 for a does not cause a split either, since its kind is None.
TEST_F(ParallelizationTest, NoneAndUnknownTransformsLeaveTheNode) {
  auto *a = F->createRELU("a", input("x", {4, 2}));
  auto *b = F->createTanh("b", a);
  F->createSave("out", b);
  llvm::DenseMap<Node *, PTK> opts;
  opts[a] = PTK::None;
  opts[b] = PTK(9);
  llvm::DenseMap<Node *, uint64_t> counts;
  counts[a] = 2;
  auto map = parallelizeOps(F, counts, opts, 2, 1);
  ASSERT_TRUE(bool(map));
  EXPECT_TRUE(map->empty());
  EXPECT_EQ(kindsOf(*F), (std::vector<std::string>{"Relu", "Tanh", "Save"}));
}

TEST_F(ParallelizationTest, UserSplitBeforeItsProducer) {
  // The walk runs backwards: the Tanh's chunks slice the Relu's result, and
  // the Relu's concat then feeds those slices.
  auto *a = F->createRELU("a", input("x", {4, 2}));
  auto *b = F->createTanh("b", a);
  F->createSave("out", b);
  llvm::DenseMap<Node *, PTK> opts;
  opts[a] = PTK::DataParallel;
  opts[b] = PTK::DataParallel;
  auto map = parallelizeOps(F, noCounts, opts, 2, 1);
  ASSERT_TRUE(bool(map));
  // After both rewrites the result of the first Concat is sliced again for the Tanh chunks. The
  // pass leaves this Concat and Slice pair in place even though the cuts coincide.
  ConcatNode *relus = (*map)[a];
  for (NodeValue v : (*map)[b]->getInputs()) {
    auto *slice = llvm::cast<SliceNode>(v.getNode()->getNthInput(0).getNode());
    EXPECT_EQ(slice->getInput().getNode(), relus);
  }
  EXPECT_TRUE(F->verify());
}

//===----------------------------------------------------------------------===//
// Vertical split of fully-connected layers
//===----------------------------------------------------------------------===//

struct VerticalCase {
  const char *name;
  dim_t width;
  // A layer is cut when its width reaches minOutputs, the limit itself included, so 1024 with a
  // limit of 512 gives two bands of 512 and each of those is cut once more into 256.
  unsigned chunks, minOutputs;
  /// The widths of the fully-connected layers that compute the result.
  std::vector<dim_t> widths;
};

class VerticalSplit : public ParallelizationTest,
                      public ::testing::WithParamInterface<VerticalCase> {};

TEST_P(VerticalSplit, CutsWideLayersIntoColumnBands) {
  const VerticalCase &c = GetParam();
  auto *fc = F->createFullyConnected("fc", input("x", {2, 3}),
                                     input("w", {3, c.width}),
                                     input("b", {c.width}));
  // The Save is kept as the way into the rewritten graph, because fc may no longer be what
  // computes the output.
  auto *save = F->createSave("out", fc);
  const bool split = executeVerticalFCWeightsSplit(F, c.chunks, c.minOutputs);
  // The return value tells whether a layer was cut, which is the case exactly when more than one
  // width is expected.
  EXPECT_EQ(split, c.widths.size() > 1);
  // The leaves of the concat tree, in column order.
  std::vector<dim_t> widths;
  // The lambda calls itself, so it needs a named std::function that it can capture by reference.
  // The recursion is required because a band that was cut again is itself a Concat.
  std::function<void(NodeValue)> leaves = [&](NodeValue v) {
    if (auto *concat = llvm::dyn_cast<ConcatNode>(v.getNode())) {
      for (NodeValue in : concat->getInputs()) {
        leaves(in);
      }
      return;
    }
    // A failing ASSERT leaves only this lambda call, not the test, but it does so before the cast
    // below would abort the run.
    ASSERT_EQ(v.getNode()->getKind(), Kinded::Kind::FullyConnectedNodeKind);
    auto *leaf = llvm::cast<FullyConnectedNode>(v.getNode());
    EXPECT_EQ(leaf->getInput().getNode()->getName(), "x");
    widths.push_back(v.dims()[1]);
  };
  leaves(save->getInput());
  EXPECT_EQ(widths, c.widths);
  EXPECT_TRUE(F->verify());
}

// Widths round up here, unlike in parallelizeOps: 10 in 3 gives 4, 4, 2, not 4, 3, 3. The last
// band takes what is left, and the split is refused if nothing can be left: 5 in 4 rounds up to 2,
// and three bands of 2 already exceed 5.
INSTANTIATE_TEST_SUITE_P(
    Widths, VerticalSplit,
    ::testing::Values(
        VerticalCase{"NarrowerThanTheThreshold", 500, 2, 512, {500}},
        VerticalCase{"ChunksAreCutAgain", 1024, 2, 512, {256, 256, 256, 256}},
        VerticalCase{"ThreeUnequalChunks", 10, 3, 10, {4, 4, 2}},
        VerticalCase{"FourChunksWithAShortLast", 10, 4, 10, {3, 3, 3, 1}},
        VerticalCase{"FourEqualChunks", 12, 4, 12, {3, 3, 3, 3}},
        // Four chunks of two would leave the last one negative.
        VerticalCase{"ChunksThatDoNotFit", 5, 4, 5, {5}},
        VerticalCase{"OneChunkIsNoSplit", 8, 1, 2, {8}}),
    [](const ::testing::TestParamInfo<VerticalCase> &info) {
      return std::string(info.param.name);
    });

TEST_F(ParallelizationTest, QuantizedChunksKeepTheirParameters) {
  // The result's scale and offset differ from those of x, w and b, so a chunk that took its
  // parameters from an input would be noticed.
  auto *x = M.createPlaceholder(ElemKind::Int8QTy, {2, 3}, 0.5f, 1, "x", false);
  auto *w = M.createPlaceholder(ElemKind::Int8QTy, {3, 8}, 0.25f, 0, "w", false);
  auto *b = M.createPlaceholder(ElemKind::Int32QTy, {8}, 0.125f, 0, "b", false);
  auto *fc = F->createFullyConnected(
      "fc", x, w, b, M.uniqueType(ElemKind::Int8QTy, {2, 8}, 0.75f, 3));
  F->createSave("out", fc);
  // The loop below passes without checking a thing if no new layer exists, so the split itself has
  // to be asserted first. With 8 columns and a limit of 8, two bands of 4 result and are not cut
  // again.
  ASSERT_TRUE(executeVerticalFCWeightsSplit(F, 2, 8));
  for (const Node &N : F->getNodes()) {
    // The original layer can still be in the node list, and its type proves nothing about the
    // chunks.
    if (N.getKind() == Kinded::Kind::FullyConnectedNodeKind && &N != fc) {
      EXPECT_EQ(N.getType(0)->getScale(), 0.75f);
      EXPECT_EQ(N.getType(0)->getOffset(), 3);
    }
  }
}

} // namespace

//===----------------------------------------------------------------------===//
// Quantized ReLU types
//===----------------------------------------------------------------------===//

namespace {

class QuantReluTypes : public ::testing::Test {
protected:
  /// An i8 value of range [-1, 2.984375].
  Placeholder *input(llvm::StringRef name, llvm::ArrayRef<dim_t> dims) {
    // The lowest code gives (-128 + 64) / 64 = -1 and the highest (127 + 64) / 64 = 2.984375. The
    // 64 codes from -128 to -65 stand for negative values, which a RELU does not produce.
    return M.createPlaceholder(ElemKind::Int8QTy, dims, 1.0f / 64, -64, name,
                               false);
  }
  /// The type of \p dims whose range is [0, max] of \p T.
  TypeRef fromZero(TypeRef T) {
    // Only the upper end of the old range is kept. The lower end is replaced by zero, and the
    // parameters are chosen anew for that range.
    const float max =
        getQuantizedValueRange(T->getScale(), T->getOffset(), T->getElementType())
            .second;
    TensorQuantizationParams p = quantization::chooseQuantizationParams(
        {0.0f, max}, quantization::Asymmetric, ElemKind::Int8QTy);
    // The tests compare TypeRef pointers, so the expected type has to come from the same Module
    // that owns the nodes' types.
    return M.uniqueType(ElemKind::Int8QTy, T->dims(), p.scale, p.offset);
  }

  Module M;
  Function *F = M.createFunction("f");
};

TEST_F(QuantReluTypes, ReluAndWhatCarriesItOnStartAtZero) {
  Placeholder *x = input("x", {2, 3});
  TypeRef old = x->getType(0);
  auto *relu = F->createRELU("relu", x, old);
  auto *reshape = F->createReshape("reshape", relu, {3, 2});
  auto *concat = F->createConcat("concat", {reshape, input("y", {3, 2})}, 0);
  // The Tanh stands between the Concat and the Save, because a value that is saved directly keeps
  // its type, as SavedReluKeepsItsTypeAndItsUsers shows for a RELU.
  F->createSave("out", F->createTanh("tanh", concat));
  // The old types are read before the pass runs, since getType returns the new ones afterwards.
  TypeRef oldReshape = reshape->getType(0);
  TypeRef oldConcat = concat->getType(0);
  updateQuantReluTypes(F);
  EXPECT_EQ(relu->getType(0), fromZero(old));
  // Checks the lower bound directly, without relying on fromZero, which repeats the calculation
  // expected of the pass.
  EXPECT_GE(getQuantizedValueRange(relu->getType(0)->getScale(),
                                   relu->getType(0)->getOffset(),
                                   ElemKind::Int8QTy)
                .first,
            0.0f);
  // Each carrier is retyped from its own range.
  EXPECT_EQ(reshape->getType(0), fromZero(oldReshape));
  EXPECT_EQ(concat->getType(0), fromZero(oldConcat));
}

TEST_F(QuantReluTypes, SavedReluKeepsItsTypeAndItsUsers) {
  Placeholder *x = input("x", {4});
  auto *relu = F->createRELU("relu", x, x->getType(0));
  auto *reshape = F->createReshape("reshape", relu, {2, 2});
  // Saving the RELU directly fixes its type. The Reshape reaches its own Save only through a Tanh,
  // so it could be retyped on its own account, but it stays because the RELU it carries on did.
  F->createSave("out", relu);
  F->createSave("shaped", F->createTanh("tanh", reshape));
  TypeRef before = reshape->getType(0);
  updateQuantReluTypes(F);
  EXPECT_EQ(relu->getType(0), x->getType(0));
  EXPECT_EQ(reshape->getType(0), before);
}

TEST_F(QuantReluTypes, ReluThatStartsAtZeroAndFloatReluStay) {
  // Scale 0.5 with offset -128 maps the lowest code to 0 and the highest to 127.5, so the range
  // has no negative part to give up.
  auto *positive = M.createPlaceholder(ElemKind::Int8QTy, {4}, 0.5f, -128, "p",
                                       false);
  auto *r1 = F->createRELU("r1", positive, positive->getType(0));
  auto *f = M.createPlaceholder(ElemKind::FloatTy, {4}, "f", false);
  auto *r2 = F->createRELU("r2", f);
  // Both RELUs feed a Tanh, not a Save, so it is their types and not the rule for saved values
  // that leave them unchanged.
  F->createSave("o1", F->createTanh("t1", r1));
  F->createSave("o2", F->createTanh("t2", r2));
  updateQuantReluTypes(F);
  EXPECT_EQ(r1->getType(0), positive->getType(0));
  EXPECT_EQ(r2->getType(0), f->getType(0));
}

} // namespace
