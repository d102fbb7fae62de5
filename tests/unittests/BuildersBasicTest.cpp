/*
 * Checks the graph builders by creating nodes and reading back their kind, name, inputs,
 * attributes and result type; no graph is ever run. Many tests walk a table of cases: each row
 * goes through one builder, and the node that comes back is compared with the shape or structure
 * written in the row. A recurring question is where the result type comes from: an operand, a
 * given type stored as the same pointer, or an equal copy owned by the module. The fixture
 * supplies a module, a function F, input helpers and a type named foreign. Tables that expect
 * exact node counts or unsuffixed names use a fresh module or function. Invalid arguments are
 * covered by death tests that match the failure message.
 */
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"

#include "TestHelpers.h"

#include "gtest/gtest.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace tarq;

namespace {

using namespace tarq::test;

using BuildersBasicTest = GraphBuilderTest;
using BuildersBasicDeathTest = GraphBuilderTest;

// Scale is compared exactly, with no tolerance, because the builders are expected to copy the
// parameters and not to recompute them. The comparison test also uses this with scale 0 and offset
// 0 to show that a Bool result carries no parameters over.
void expectQuantized(TypeRef T, ElemKind kind, float scale, int32_t offset) {
  EXPECT_EQ(T->getElementType(), kind);
  EXPECT_EQ(T->getScale(), scale);
  EXPECT_EQ(T->getOffset(), offset);
}

//===----------------------------------------------------------------------===//
// Broadcasting
//===----------------------------------------------------------------------===//

TEST(BuildersBasicBroadcast, RightAlignedCasesGiveTheCommonShape) {
  // axis -1: the input is returned as it is.
  struct {
    // One entry per input in each of the outer lists; an empty Dims is a scalar.
    std::vector<Dims> inputs;
    Dims target;
    // For an input that must be broadcast, this is the target rank minus the input rank, because
    // shapes are aligned at their last dimension. {3} into {2, 3} gives 2 - 1 = 1, and a scalar
    // gives 2 - 0 = 2, one past the last dimension.
    std::vector<int> axis;
  } cases[] = {
      {{{2, 3}, {3}}, {2, 3}, {-1, 1}},
      {{{4, 1}, {1, 5}}, {4, 5}, {0, 0}},
      {{{2, 3}, {2, 3}}, {2, 3}, {-1, -1}},
      {{{2, 3}, {}}, {2, 3}, {-1, 2}}, // a scalar
      {{{1}, {1}}, {1}, {-1, -1}},
      {{{2, 1, 4}, {3, 1}}, {2, 3, 4}, {0, 1}}, // rank extension
      {{{5}, {2, 1, 5}, {3, 1}}, {2, 3, 5}, {2, 0, 1}},
      {{{1, 3}, {2, 1}, {2, 3}}, {2, 3}, {0, 0, -1}},
  };
  // Each case gets its own module, so that the names x0, x1 and so on are free again and the
  // function starts with no nodes. In a shared module a repeated name would get a suffix such as
  // __1 and the name check below would fail.
  for (const auto &c : cases) {
    Module m;
    Function *f = m.createFunction("f");
    std::vector<NodeValue> in;
    for (size_t i = 0; i < c.inputs.size(); ++i) {
      in.push_back(m.createPlaceholder(ElemKind::FloatTy, c.inputs[i],
                                       "x" + std::to_string(i), false)
                       ->getOutput());
    }
    std::vector<NodeValue> out = f->broadcastInputs(-1, in);
    ASSERT_EQ(out.size(), in.size());
    // Counts the inputs that need a node, to be compared with the function's node list after the
    // loop.
    size_t created = 0;
    for (size_t i = 0; i < in.size(); ++i) {
      SCOPED_TRACE("input " + std::to_string(i) + " of " +
                   std::to_string(c.inputs.size()));
      EXPECT_EQ(dimsOf(out[i]), c.target);
      if (c.axis[i] < 0) {
        // The same value has to come back, not merely one of the same shape: an input that already
        // fits gets no node in front of it.
        EXPECT_EQ(out[i], in[i]);
        continue;
      }
      ++created;
      auto *B = llvm::dyn_cast<BroadcastNode>(out[i].getNode());
      // dyn_cast gives null for another kind of node, so the test has to stop here before B is
      // read.
      ASSERT_NE(B, nullptr);
      EXPECT_EQ(B->getName(), "broadcast_x" + std::to_string(i));
      EXPECT_EQ(B->getInput(), in[i]);
      EXPECT_EQ(B->getTargetDim().vec(), c.target);
      // The cast is fine here because negative entries have already left the loop body through the
      // continue above.
      EXPECT_EQ(B->getAxis(), unsigned(c.axis[i]));
    }
    // Catches surplus nodes that no output refers to. The placeholders belong to the module and do
    // not add to this count.
    EXPECT_EQ(f->getNodes().size(), created);
  }
}

// With a non-negative axis there is no search for a common shape: the first input sets the target
// and the second is placed at the axis. Even two equal shapes get a broadcast node, unlike with
// axis -1.
TEST_F(BuildersBasicTest, ExplicitAxisAlwaysBroadcastsTheSecondInput) {
  NodeValue a = input({2, 3}, "a");
  NodeValue b = input({2, 3}, "b");
  std::vector<NodeValue> out = F->broadcastInputs(0, {a, b});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], a);
  auto *B = llvm::cast<BroadcastNode>(out[1].getNode());
  EXPECT_EQ(B->getName(), "broadcast_b");
  EXPECT_EQ(B->getInput(), b);
  EXPECT_EQ(B->getTargetDim().vec(), (Dims{2, 3}));
  EXPECT_EQ(B->getAxis(), 0u);

  // Only the first two inputs count.
  NodeValue c = input({3}, "c");
  NodeValue big = input({2, 3, 4}, "big");
  // {3} at axis 1 of {2, 3, 4} lies over the dimension of size 3. The third input has dims {2, 3}
  // and would not fit at axis 1, but it is neither checked nor returned, so the result has two
  // entries.
  out = F->broadcastInputs(1, {big, c, a});
  ASSERT_EQ(out.size(), 2u);
  B = llvm::cast<BroadcastNode>(out[1].getNode());
  EXPECT_EQ(B->getInput(), c);
  EXPECT_EQ(B->getTargetDim().vec(), (Dims{2, 3, 4}));
  EXPECT_EQ(B->getAxis(), 1u);
}

TEST_F(BuildersBasicTest, BroadcastKeepsQuantizationAndUsesNodeName) {
  NodeValue q = qinput({3}, 0.5f, 3);
  // The slice covers the whole input and changes no data. It is there to give the broadcast a
  // producer with the known name "cut" in place of a placeholder.
  auto *S = F->createSlice("cut", q, {0}, {3});
  BroadcastNode *B = F->createBroadcast("b", S->getResult(), {4, 3}, 1);
  EXPECT_EQ(dimsOf(B->getResult()), (Dims{4, 3}));
  // Only the dims change from {3} to {4, 3}; scale and offset are those of the input.
  expectQuantized(B->getResult().getType(), ElemKind::Int8QTy, 0.5f, 3);

  // The name is the producer's, without a result number.
  std::vector<NodeValue> out =
      F->broadcastInputs(-1, {input({2, 3}, "big"), S->getResult()});
  EXPECT_EQ(out[1].getNode()->getName(), "broadcast_cut");
  expectQuantized(out[1].getType(), ElemKind::Int8QTy, 0.5f, 3);
}

// Googletest runs suites whose name ends in DeathTest before the others, which is why these tests
// use the second alias of the same fixture. Each EXPECT_DEATH statement runs in a child process,
// so a refused call leaves F as it was. The patterns are regular expressions, where a dot stands
// for any character: ".4." matches the printed "[4]".
TEST_F(BuildersBasicDeathTest, IncompatibleShapesAreRefused) {
  NodeValue a = input({2, 3}, "a");
  // Aligned at the back, the 4 of input 1 meets the 3 of {2, 3}. The message counts dimensions in
  // the input itself, hence dimension 0 and not 1.
  EXPECT_DEATH(F->broadcastInputs(-1, {a, input({4}, "b")}),
               "broadcastInputs: incompatible shapes: dimension 0 of input 1 "
               ".4. is 4 where an earlier input has 3");
  // The last dimensions, 1 and 5, are compatible. The clash is 3 against 4 in the first, so a 1
  // elsewhere in the shape does not hide it.
  EXPECT_DEATH(F->broadcastInputs(-1, {input({3, 1}), input({4, 5})}),
               "is 4 where an earlier input has 3");
  EXPECT_DEATH(F->broadcastInputs(-1, {a}), "needs at least two inputs");
  // An explicit axis that puts the second input over other sizes.
  EXPECT_DEATH(F->broadcastInputs(0, {a, input({3}, "c")}),
               "createBroadcast: input .3. does not broadcast to .2, 3. at "
               "axis 0: dimension 0 is 3, not 1 or 2");
  // Equal dims at axis 1 would run past the target's last dimension.
  EXPECT_DEATH(F->broadcastInputs(1, {a, input({2, 3}, "d")}),
               "createBroadcast: input .2, 3. placed at axis 1 does not fit "
               "the shape .2, 3.");
  // One dimension placed at axis 2 would end at 2 + 1 = 3, past the target's rank of 2. The size 3
  // matches the last dimension, but that does not help at this axis.
  EXPECT_DEATH(F->createBroadcast("b", input({3}), {2, 3}, 2),
               "placed at axis 2 does not fit the shape");
}

//===----------------------------------------------------------------------===//
// Shape and data movement
//===----------------------------------------------------------------------===//

enum class ReshapeOp { Flatten, FlattenV1, Squeeze, ExpandDims };

/// Builds \p op of \p v with \p arg as its axis or its list of axes.
ReshapeNode *buildReshape(Function *f, ReshapeOp op, NodeValue v,
                          const Dims &arg) {
  // There is no default label, so a compiler that checks enum switches can point out an enumerator
  // added without a case.
  switch (op) {
  case ReshapeOp::Flatten:
    // The flatten builders take a single axis, so their rows must hold at least one entry in arg.
    // The other two take the whole list, which may be empty.
    return f->createFlatten("fl", v, arg[0]);
  case ReshapeOp::FlattenV1:
    return f->createFlattenV1("v1", v, arg[0]);
  case ReshapeOp::Squeeze:
    return f->createSqueeze("sq", v, arg);
  case ReshapeOp::ExpandDims:
    return f->createExpandDims("ed", v, arg);
  }
  // Reached only with a value that is none of the enumerators; it keeps the function from ending
  // without a return value.
  return nullptr;
}

// Flatten multiplies the dims before the axis and those from the axis on: {2, 3, 4} at 1 gives {2,
// 12}. FlattenV1 keeps the dimension at the axis as the second size and multiplies all the others:
// at 1 it gives {2 * 4, 3} = {8, 3}. At an axis equal to the rank both give {24, 1}, since an
// empty product is 1.
TEST_F(BuildersBasicTest, ReshapingBuildersComputeTheirShapes) {
  using Op = ReshapeOp;
  struct {
    Op op;
    // For ExpandDims the entries in arg are positions in the result, not in the input, and
    // duplicates count once. {3, 5} with {3, 1} has result rank 4, with a 1 at positions 1 and 3:
    // {3, 1, 5, 1}. Squeeze also takes its axes in any order and ignores repeats.
    Dims in, arg, expected;
    // The expected node name. Squeeze and ExpandDims append a suffix to the name they are given,
    // while the flatten builders use it unchanged.
    const char *name;
  } cases[] = {
      {Op::Flatten, {2, 3, 4}, {0}, {1, 24}, "fl"},
      {Op::Flatten, {2, 3, 4}, {1}, {2, 12}, "fl"},
      {Op::Flatten, {2, 3, 4}, {2}, {6, 4}, "fl"},
      {Op::Flatten, {2, 3, 4}, {3}, {24, 1}, "fl"},
      {Op::Flatten, {}, {0}, {1, 1}, "fl"},
      {Op::FlattenV1, {2, 3, 4}, {0}, {12, 2}, "v1"},
      {Op::FlattenV1, {2, 3, 4}, {1}, {8, 3}, "v1"},
      {Op::FlattenV1, {2, 3, 4}, {2}, {6, 4}, "v1"},
      {Op::FlattenV1, {2, 3, 4}, {3}, {24, 1}, "v1"},
      // A zero-sized dimension makes the product 0 whatever the others are.
      {Op::FlattenV1, {65536, 65536, 0}, {1}, {0, 65536}, "v1"},
      {Op::Squeeze, {1, 3, 1, 5}, {2, 0, 2}, {3, 5}, "sq_reshape"},
      {Op::Squeeze, {1, 3, 1, 5}, {3}, {1, 3, 1}, "sq_reshape"},
      {Op::Squeeze, {1, 3, 1, 5}, {}, {1, 3, 1, 5}, "sq_reshape"},
      // Axes at or beyond the rank drop nothing.
      {Op::Squeeze, {4, 6}, {0, 2}, {6}, "sq_reshape"},
      {Op::Squeeze, {1, 3, 1, 5}, {4, 9, 2}, {1, 3, 5}, "sq_reshape"},
      // The sizes of the dropped dimensions are not checked.
      {Op::Squeeze, {4, 6}, {1}, {4}, "sq_reshape"},
      {Op::ExpandDims, {3, 5}, {2, 0}, {1, 3, 1, 5}, "ed_expanddims"},
      {Op::ExpandDims, {3, 5}, {0, 0}, {1, 3, 5}, "ed_expanddims"},
      {Op::ExpandDims, {3, 5}, {2}, {3, 5, 1}, "ed_expanddims"},
      {Op::ExpandDims, {3, 5}, {3, 1}, {3, 1, 5, 1}, "ed_expanddims"},
      {Op::ExpandDims, {}, {0}, {1}, "ed_expanddims"},
  };
  // A new module per row keeps the node names free of uniquing suffixes, as several rows use the
  // same name.
  for (const auto &c : cases) {
    Module m;
    Function *f = m.createFunction("f");
    NodeValue in =
        m.createPlaceholder(ElemKind::FloatTy, c.in, "in", false)->getOutput();
    ReshapeNode *R = buildReshape(f, c.op, in, c.arg);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dimsOf(R->getResult()), c.expected);
    // The shape is held twice, as the result type and as the node's own list of dims, and the two
    // have to agree.
    EXPECT_EQ(R->getDims().vec(), c.expected);
    EXPECT_EQ(R->getLayout(), "*");
    EXPECT_EQ(R->getName(), c.name);
    EXPECT_EQ(R->getInput(), in);
    // All four builders end in a single Reshape node; no helper nodes are left in the function.
    EXPECT_EQ(f->getNodes().size(), 1u);
  }
}

TEST_F(BuildersBasicTest, ReshapeStoresItsLayout) {
  NodeValue in = input({2, 6});
  ReshapeNode *R = F->createReshape("r", in, {3, 4}, "NC");
  EXPECT_EQ(R->getLayout(), "NC");
  EXPECT_EQ(dimsOf(R->getResult()), (Dims{3, 4}));
  // Without a layout argument the node gets "*". The second use of the name "r" does not matter,
  // as the name is not checked.
  EXPECT_EQ(F->createReshape("r", in, {12})->getLayout(), "*");
}

// A layout is derived only when "*" is passed and the shuffle is one the builder knows; {0, 1, 3,
// 2} and the rank 3 shuffle stay "*". A layout named by the caller wins: the row with "NCHW" keeps
// it although the same shuffle with "*" gives "NHWC".
TEST_F(BuildersBasicTest, TransposeDerivesNamedLayouts) {
  struct {
    Dims in;
    std::vector<unsigned> shuffle;
    const char *layout;
    const char *expected;
  } cases[] = {
      {{2, 3, 4, 5}, {0, 2, 3, 1}, "*", "NHWC"},
      {{2, 3, 4, 5}, {3, 0, 1, 2}, "*", "NHWC"},
      {{2, 3, 4, 5}, {1, 2, 3, 0}, "*", "NHWC"},
      {{2, 3, 4, 5}, {0, 3, 1, 2}, "*", "NCHW"},
      {{2, 3, 4, 5}, {1, 2, 0, 3}, "*", "HWNC"},
      {{2, 3, 4, 5}, {0, 1, 3, 2}, "*", "*"},
      {{2, 3, 4, 5}, {0, 2, 3, 1}, "NCHW", "NCHW"},
      {{2, 3, 4, 5, 6}, {0, 2, 3, 4, 1}, "*", "NTHWC"},
      {{2, 3, 4, 5, 6}, {0, 4, 1, 2, 3}, "*", "NCTHW"},
      {{2, 3, 4}, {1, 2, 0}, "*", "*"},
  };
  for (const auto &c : cases) {
    NodeValue in = input(c.in);
    TransposeNode *T = F->createTranspose("t", in, c.shuffle, c.layout);
    Dims expected;
    for (unsigned s : c.shuffle) {
      // Entry i of the shuffle names the input dimension that becomes result dimension i. {2, 3,
      // 4, 5} with {3, 0, 1, 2} gives {5, 2, 3, 4}.
      expected.push_back(c.in[s]);
    }
    EXPECT_EQ(T->getLayout(), c.expected) << c.layout;
    EXPECT_EQ(T->getShuffle().vec(), c.shuffle);
    EXPECT_EQ(dimsOf(T->getResult()), expected);
  }
  // The call without a layout argument. Its shuffle moves dimension 1 to the end, turning {2, 3,
  // 4, 5} into {2, 4, 5, 3}.
  TransposeNode *T = F->createTranspose("t", input({2, 3, 4, 5}), {0, 2, 3, 1});
  EXPECT_EQ(dimsOf(T->getResult()), (Dims{2, 4, 5, 3}));
}

TEST_F(BuildersBasicTest, SliceTakesTheRankFirstEntries) {
  NodeValue in = input({4, 6});
  // The end is exclusive, so each result size is end minus start: 3 - 1 = 2 and 6 - 2 = 4.
  SliceNode *S = F->createSlice("s", in, {1, 2}, {3, 6});
  EXPECT_EQ(dimsOf(S->getResult()), (Dims{2, 4}));
  EXPECT_EQ(S->getStart().vec(), (Dims{1, 2}));
  // Entries beyond the rank are not read.
  S = F->createSlice("s", in, {0, 1, 7}, {4, 3, 9});
  // The sizes are 4 - 0 and 3 - 1. The third pair, 7 and 9, adds no dimension and is also missing
  // from the stored start.
  EXPECT_EQ(dimsOf(S->getResult()), (Dims{4, 2}));
  EXPECT_EQ(S->getStart().vec(), (Dims{0, 1}));
  // The typed form keeps the whole start list and uniques the type.
  S = F->createSlice("s", in, {1, 1}, &foreign);
  EXPECT_EQ(S->getStart().vec(), (Dims{1, 1}));
  // A different pointer with an equal value means that the node refers to the module's own copy of
  // the type. The caller's object is not kept by this builder.
  EXPECT_NE(S->getResult().getType(), &foreign);
  EXPECT_EQ(*S->getResult().getType(), foreign);
}

// The sizes along the axis are added, 3 + 5 = 8, and the rest of the type comes from the first
// input. The inputs differ in scale and offset to make it visible that the second one's parameters
// are dropped.
TEST_F(BuildersBasicTest, ConcatTakesTypeFromTheFirstInput) {
  NodeValue a = qinput({2, 3}, 0.5f, 3, "a");
  NodeValue b = qinput({2, 5}, 0.25f, -1, "b");
  ConcatNode *C = F->createConcat("c", {a, b}, 1);
  EXPECT_EQ(dimsOf(C->getResult()), (Dims{2, 8}));
  expectQuantized(C->getResult().getType(), ElemKind::Int8QTy, 0.5f, 3);
  EXPECT_EQ(C->getDim(), 1u);
  ASSERT_EQ(C->getInputs().size(), 2u);
  EXPECT_EQ(C->getInputs()[0], a);
  EXPECT_EQ(C->getInputs()[1], b);

  std::vector<NodeValue> three = {input({1, 4}), input({2, 4}), input({3, 4})};
  // All inputs contribute to the sum: 1 + 2 + 3 = 6 along dimension 0.
  C = F->createConcat("c", three, 0);
  EXPECT_EQ(dimsOf(C->getResult()), (Dims{6, 4}));

  C = F->createConcat("c", three, 0, &foreign);
  // As with the typed slice, a given type is replaced by the module's equal copy.
  EXPECT_NE(C->getResult().getType(), &foreign);
  EXPECT_EQ(*C->getResult().getType(), foreign);
}

TEST_F(BuildersBasicTest, TileSingleAndChained) {
  NodeValue in = input({4, 5});
  TileNode *T = F->createTile("t", in, 3, 1);
  // Only the tiled dimension grows: 5 * 3 = 15.
  EXPECT_EQ(dimsOf(T->getResult()), (Dims{4, 15}));
  EXPECT_EQ(T->getCount(), 3u);
  EXPECT_EQ(T->getAxis(), 1u);
  // A given type is used as it is.
  EXPECT_EQ(F->createTile("t", in, 3, 1, &foreign)->getResult().getType(),
            &foreign);

  // A second function, so that the two nodes of the chain are the only ones in its list.
  Function *G = M.createFunction("g");
  // The list form builds one Tile per count, each fed by the one before, and returns the last. {4,
  // 5} becomes {8, 5} with count 2 on axis 0, then {8, 15} with count 3 on axis 1. The names get
  // the position in the list as suffix.
  TileNode *last = G->createTile("chain", in, {2, 3}, {0, 1});
  ASSERT_EQ(G->getNodes().size(), 2u);
  auto *first = llvm::cast<TileNode>(&G->getNodes().front());
  EXPECT_EQ(first->getName(), "chain_0");
  EXPECT_EQ(first->getInput(), in);
  EXPECT_EQ(dimsOf(first->getResult()), (Dims{8, 5}));
  EXPECT_EQ(last->getName(), "chain_1");
  EXPECT_EQ(last->getInput(), first->getResult());
  EXPECT_EQ(dimsOf(last->getResult()), (Dims{8, 15}));

  // With nothing to tile there is no node to return, so callers of the list form have to expect
  // null. The count of 2 checked below shows that the function was left unchanged.
  EXPECT_EQ(G->createTile("none", in, llvm::ArrayRef<unsigned>(),
                          llvm::ArrayRef<unsigned>()),
            nullptr);
  EXPECT_EQ(G->getNodes().size(), 2u);

  // Axes beyond the counts are not read; no counts give no tile.
  Function *H = M.createFunction("h");
  // One count with two axes gives one node, on the first axis listed: axis 1 grows to 5 * 2 = 10
  // and axis 0 is left alone. The opposite case, more counts than axes, is refused.
  TileNode *one = H->createTile("one", in, {2}, {1, 0});
  ASSERT_EQ(H->getNodes().size(), 1u);
  EXPECT_EQ(one->getAxis(), 1u);
  EXPECT_EQ(dimsOf(one->getResult()), (Dims{4, 10}));
  EXPECT_EQ(H->createTile("none", in, llvm::ArrayRef<unsigned>(), {0u}),
            nullptr);
  EXPECT_EQ(H->getNodes().size(), 1u);
  // A count of 0 empties the axis.
  EXPECT_EQ(dimsOf(H->createTile("zero", in, 0, 0)->getResult()),
            (Dims{0, 5}));
}

// Output i starts where the sizes before it end. With sizes {2, 8} on a dimension of 10 the starts
// are 0 and 2; sizes of 0 give empty outputs, several of which may share a start.
TEST_F(BuildersBasicTest, SplitCutsTheWholeDimension) {
  struct {
    Dims in;
    unsigned n, axis;
    // Left empty, it asks for equal parts of the dimension divided by n, rounded down. 10 in 3
    // parts gives 3 each, so entry 9 is in no output, and 3 in 4 parts gives four outputs of size
    // 0.
    Dims sizes;
    // Expected start list and result shape of each output; both lists need n entries, as the loop
    // below indexes them up to n.
    std::vector<Dims> starts, shapes;
  } cases[] = {
      {{10}, 5, 0, {}, {{0}, {2}, {4}, {6}, {8}}, {{2}, {2}, {2}, {2}, {2}}},
      {{4, 10}, 2, 1, {2, 8}, {{0, 0}, {0, 2}}, {{4, 2}, {4, 8}}},
      {{6, 4}, 3, 0, {}, {{0, 0}, {2, 0}, {4, 0}}, {{2, 4}, {2, 4}, {2, 4}}},
      {{3, 4},
       3,
       1,
       {0, 4, 0},
       {{0, 0}, {0, 0}, {0, 4}},
       {{3, 0}, {3, 4}, {3, 0}}},
      {{7}, 1, 0, {}, {{0}}, {{7}}},
      // Equal parts leave the remainder in no output.
      {{10}, 3, 0, {}, {{0}, {3}, {6}}, {{3}, {3}, {3}}},
      {{2, 5}, 2, 1, {}, {{0, 0}, {0, 2}}, {{2, 2}, {2, 2}}},
      {{3}, 4, 0, {}, {{0}, {0}, {0}, {0}}, {{0}, {0}, {0}, {0}}},
      // Sizes beyond the outputs are not read, and sizes are not compared
      // with the dimension (the slices' verification judges them).
      {{10}, 2, 0, {2, 8, 5}, {{0}, {2}}, {{2}, {8}}},
      {{10}, 2, 0, {2, 3}, {{0}, {2}}, {{2}, {3}}},
      {{10}, 2, 0, {6, 6}, {{0}, {6}}, {{6}, {6}}},
      // No outputs: an empty list.
      {{10}, 0, 0, {}, {}, {}},
  };
  for (const auto &c : cases) {
    Module m;
    Function *f = m.createFunction("f");
    NodeValue in =
        m.createPlaceholder(ElemKind::FloatTy, c.in, "in", false)->getOutput();
    // The vector goes in with nine null entries, more than any row asks for. The builder has to
    // set its size to n, so entries left by an earlier use do not survive; the row with n = 0 ends
    // with an empty vector.
    std::vector<SliceNode *> out(9, nullptr);
    f->createSplit("s", in, c.n, c.axis, c.sizes, out);
    ASSERT_EQ(out.size(), c.n);
    for (unsigned i = 0; i < c.n; ++i) {
      SCOPED_TRACE(i);
      // The outputs are plain slices of the original input, named with their position, and not
      // slices of one another.
      EXPECT_EQ(out[i]->getName(), "s_out" + std::to_string(i));
      EXPECT_EQ(out[i]->getInput(), in);
      EXPECT_EQ(out[i]->getStart().vec(), c.starts[i]);
      EXPECT_EQ(dimsOf(out[i]->getResult()), c.shapes[i]);
    }
  }
}

TEST_F(BuildersBasicTest, InsertTensorAndChannelShuffleKeepTypes) {
  NodeValue big = qinput({4, 6}, 0.5f, 1, "big");
  NodeValue small = qinput({2, 3}, 0.5f, 1, "small");
  // Two copies of the {2, 3} tensor along axis 1 fill 2 * 3 = 6 columns, and from row 1 on they
  // take rows 1 and 2, so the insertion fits inside {4, 6}. The result has the type of the big
  // tensor, whatever the size of the small one.
  InsertTensorNode *I = F->createInsertTensor("i", big, small, {1, 0}, 2, 1);
  EXPECT_EQ(I->getResult().getType(), big.getType());
  EXPECT_EQ(I->getBig(), big);
  EXPECT_EQ(I->getSmall(), small);
  EXPECT_EQ(I->getStart().vec(), (Dims{1, 0}));
  EXPECT_EQ(I->getCount(), 2u);
  EXPECT_EQ(I->getAxis(), 1u);

  NodeValue in = input({1, 6, 2, 2});
  // The kernel argument is the index of the dimension to shuffle: here dimension 1 with 6
  // channels, which 3 groups divide into 2 each.
  ChannelShuffleNode *C = F->createChannelShuffle("cs", in, 3, 1);
  EXPECT_EQ(C->getResult().getType(), in.getType());
  EXPECT_EQ(C->getGroup(), 3u);
  EXPECT_EQ(C->getKernel(), 1u);
}

// A Splat has no input to take a type from, so the type has to be given, and the module's equal
// copy is stored. Flip takes its input's type, quantization included.
TEST_F(BuildersBasicTest, SplatFlipAndSave) {
  SplatNode *S = F->createSplat("s", &foreign, 1.5f);
  EXPECT_EQ(S->getValue(), 1.5f);
  EXPECT_NE(S->getResult().getType(), &foreign);
  EXPECT_EQ(*S->getResult().getType(), foreign);
  EXPECT_EQ(S->getNumInputs(), 0u);

  NodeValue q = qinput({2, 3}, 0.5f, 3);
  FlipNode *Fl = F->createFlip("f", q, 1);
  EXPECT_EQ(Fl->getResult().getType(), q.getType());
  EXPECT_EQ(Fl->getAxis(), 1u);

  NodeValue v = S->getResult();
  // Takes the name "out" before createSave does, to force the suffix that is checked below.
  M.createPlaceholder(ElemKind::FloatTy, {1}, "out", false);
  SaveNode *save = F->createSave("out", v);
  // The target of a Save is one of its inputs, a placeholder, and not a result; that is why the
  // node itself has no results. When no placeholder is passed, the builder creates one with the
  // type of the saved value.
  auto *PH = llvm::cast<Placeholder>(save->getOutput().getNode());
  EXPECT_EQ(PH->getName(), "out__1"); // "out" is taken
  EXPECT_EQ(PH->getType(0), v.getType());
  EXPECT_FALSE(PH->isTrainable());
  EXPECT_EQ(PH->getLayout(), "*");
  EXPECT_EQ(save->getName(), "out_save");
  EXPECT_EQ(save->getInput(), v);
  EXPECT_EQ(save->getNumResults(), 0u);
  // The last argument set to true makes the builder use the name as given; by default it appends
  // "_save".
  EXPECT_EQ(F->createSave("keep", v, PH, true)->getName(), "keep");
  EXPECT_EQ(F->createSave("keep", v, PH)->getName(), "keep_save");
}

TEST_F(BuildersBasicTest, ShapeBuildersKeepQuantizationParameters) {
  NodeValue q = qinput({2, 3, 4}, 0.5f, 3);
  // Every entry reads the same quantized input, so one check of scale and offset serves for all of
  // them. In the Select both values are q, while the condition is Bool and has no parameters to
  // pass on.
  std::vector<NodeValue> results = {
      F->createSlice("s", q, {0, 0, 0}, {1, 2, 3})->getResult(),
      F->createReshape("r", q, {6, 4})->getResult(),
      F->createTranspose("t", q, {2, 0, 1})->getResult(),
      F->createTile("ti", q, 2, 0)->getResult(),
      F->createConcat("c", {q, q}, 2)->getResult(),
      F->createFlatten("f", q, 1)->getResult(),
      F->createFlattenV1("f1", q, 1)->getResult(),
      F->createSqueeze("sq", q, {})->getResult(),
      F->createExpandDims("e", q, {0})->getResult(),
      F->createBroadcast("b", q, {5, 2, 3, 4}, 1)->getResult(),
      F->createSelect("sel", input({2, 3, 4}, "c", ElemKind::BoolTy), q, q)
          ->getResult(),
  };
  std::vector<SliceNode *> parts;
  // Split returns its nodes through a vector and not as a value, so it cannot stand in the list
  // above. Its second part stands for both.
  F->createSplit("sp", q, 2, 2, {}, parts);
  results.push_back(parts[1]->getResult());
  for (NodeValue v : results) {
    SCOPED_TRACE(v.getNode()->getName().str());
    expectQuantized(v.getType(), ElemKind::Int8QTy, 0.5f, 3);
  }
}

// The input has rank 2, so most index arguments here are the first value past the permitted range
// or close to it. Where the limit lies differs between builders, which is what makes these cases
// worth keeping apart.
TEST_F(BuildersBasicDeathTest, ShapeBuildersRefuseInvalidArguments) {
  NodeValue in = input({4, 6});
  EXPECT_DEATH(F->createSlice("s", in, {0}, {4, 6}),
               "createSlice: start .0. and end .4, 6. need an entry per");
  // An end before the start is refused. An end equal to the start is accepted, as the empty
  // outputs of the split test show.
  EXPECT_DEATH(F->createSlice("s", in, {0, 3}, {4, 2}),
               "createSlice: dimension 1 ends at 2 before its start 3");
  EXPECT_DEATH(F->createTranspose("t", in, {0}), "createTranspose: the shuffle "
                                                 "needs one entry per");
  // The first shuffle repeats an entry, the second names dimension 2 of a rank 2 input. Both have
  // the right number of entries, so only the permutation check can catch them.
  EXPECT_DEATH(F->createTranspose("t", in, {1, 1}), "is not a permutation");
  EXPECT_DEATH(F->createTranspose("t", in, {0, 2}), "is not a permutation");
  // For both flatten builders an axis equal to the rank is valid, so the first refused value for
  // rank 2 is 3. For Flip, Tile and Split it is already 2.
  EXPECT_DEATH(F->createFlatten("f", in, 3),
               "createFlatten: axis 3 is beyond the rank");
  EXPECT_DEATH(F->createFlattenV1("f", in, 3),
               "createFlattenV1: axis 3 is beyond the rank");
  EXPECT_DEATH(F->createFlip("f", in, 2), "createFlip: axis 2 is beyond");
  EXPECT_DEATH(F->createConcat("c", std::vector<NodeValue>(), 0),
               "createConcat: no inputs");
  EXPECT_DEATH(F->createConcat("c", {in, input({4})}, 1),
               "createConcat: dimension 1 is beyond the rank of input .4.");
  EXPECT_DEATH(F->createTile("t", in, 2, 2), "createTile: axis 2 is beyond");
  EXPECT_DEATH(F->createTile("t", in, {2, 2}, {0}),
               "createTile: 2 counts but 1 axes");
  std::vector<SliceNode *> parts;
  EXPECT_DEATH(F->createSplit("s", in, 3, 0, {2, 2}, parts),
               "createSplit: 2 sizes for 3 outputs");
  EXPECT_DEATH(F->createSplit("s", in, 2, 2, {}, parts),
               "createSplit: axis 2 is beyond the rank");
  // The limit is the rank of the result and not of the input: 2 + 1 added axis = 3, so 0 to 2
  // would be accepted.
  EXPECT_DEATH(F->createExpandDims("e", in, {4}),
               "createExpandDims: axis 4 is beyond the result rank 3");
  EXPECT_DEATH(F->createSave("s", in, nullptr), "no output placeholder");
  EXPECT_DEATH(F->createNonZero("n", input({})), "createNonZero");
}

// The group count has to divide the size of the shuffled dimension, here 6, and the kernel has to
// name an existing dimension.
TEST_F(BuildersBasicDeathTest, ChannelShuffleRefusesBadGroups) {
  NodeValue in = input({1, 6, 2, 2});
  EXPECT_DEATH(F->createChannelShuffle("c", in, 4, 1),
               "createChannelShuffle: group 4 does not divide the channels 6 "
               "of dimension 1");
  // Zero needs its own check: a remainder by 0 is undefined in C++, so the divisibility test alone
  // could not refuse it.
  EXPECT_DEATH(F->createChannelShuffle("c", in, 0, 1), "group 0 does not");
  EXPECT_DEATH(F->createChannelShuffle("c", in, 3, 4),
               "createChannelShuffle: kernel 4 is beyond the rank");
  // The low 32 bits, 3, would divide 6: the value is refused, not cut.
  EXPECT_DEATH(F->createChannelShuffle("c", in, (uint64_t(1) << 32) + 3, 1),
               "group 4294967299 does not fit 32 bits");
}

// Fewer sizes than outputs are refused, while surplus sizes are ignored, as the split table shows.
// The axis is checked even when no sizes are given.
TEST_F(BuildersBasicDeathTest, SplitRefusesMissingSizesAndAxes) {
  NodeValue in = input({10, 4});
  std::vector<SliceNode *> out;
  EXPECT_DEATH(F->createSplit("s", in, 3, 0, {2, 8}, out),
               "createSplit: 2 sizes for 3 outputs");
  EXPECT_DEATH(F->createSplit("s", in, 2, 2, {}, out),
               "createSplit: axis 2 is beyond the rank");
}

TEST_F(BuildersBasicDeathTest, DimensionsBeyond32BitsAreRefused) {
  // Each type is valid, but the result would need a dimension of 2^32.
  NodeValue wide = input({65536, 65536, 2});
  // The dimensions before axis 2 multiply to 65536 * 65536 = 4294967296, one more than 32 bits can
  // hold. Cut to 32 bits the product would be 0, which is a valid size and would go unnoticed.
  EXPECT_DEATH(F->createFlatten("f", wide, 2),
               "createFlatten: dimension size 4294967296 does not fit 32 bits");
  // Two halves of 2147483648 add up to the same 4294967296, this time through a sum and not a
  // product.
  NodeValue half = input({2147483648u, 1});
  EXPECT_DEATH(F->createConcat("c", {half, half}, 0),
               "createConcat: dimension size 4294967296 does not fit");
  EXPECT_DEATH(F->createTile("t", input({65536}), 65536, 0),
               "createTile: dimension size 4294967296 does not fit");
  // Summed in 32 bits these sizes would wrap to 4.
  std::vector<SliceNode *> out;
  // 4294967295 + 5 = 4294967300. The wrapped value 4 is exactly the size of the input dimension,
  // so a check made after a 32-bit sum would find nothing wrong.
  EXPECT_DEATH(F->createSplit("s", input({4}), 2, 0, {4294967295u, 5}, out),
               "createSplit: dimension size 4294967300 does not fit");
}

//===----------------------------------------------------------------------===//
// Elementwise arithmetic, logic and comparison
//===----------------------------------------------------------------------===//

struct BinaryCase {
  const char *what;
  Kinded::Kind kind;
  // Calls the overload without a result type. The return value is the base class pointer, so
  // builders with different node types fit into one table.
  std::function<Node *(Function *, NodeValue, NodeValue)> inferred;
  // Calls the overload that takes the result type right after the name.
  std::function<Node *(Function *, TypeRef, NodeValue, NodeValue)> typed;
};

// clang-format off
#define BINARY_CASE(NAME)                                                      \
  BinaryCase{#NAME, Kinded::Kind::NAME##NodeKind,                              \
             [](Function *f, NodeValue l, NodeValue r) -> Node * {             \
               return f->create##NAME("op", l, r);                             \
             },                                                                \
             [](Function *f, TypeRef t, NodeValue l, NodeValue r) -> Node * {  \
               return f->create##NAME("op", t, l, r);                          \
             }}
// clang-format on

TEST_F(BuildersBasicTest, BinaryBuildersTakeLHSTypeOrUniqueTheGivenOne) {
  // FloorDiv is written out because it takes one more argument than the macro passes. It also has
  // to stay the last row, since the checks after the loop look for its nodes at the end of the
  // function.
  const BinaryCase cases[] = {
      BINARY_CASE(Add),
      BINARY_CASE(Mul),
      BINARY_CASE(Sub),
      BINARY_CASE(Div),
      BINARY_CASE(Max),
      BINARY_CASE(Min),
      BINARY_CASE(Pow),
      BINARY_CASE(Fmod),
      BINARY_CASE(And),
      BINARY_CASE(Or),
      BINARY_CASE(Xor),
      BINARY_CASE(BitwiseAnd),
      BINARY_CASE(BitwiseOr),
      BINARY_CASE(BitwiseXor),
      {"FloorDiv", Kinded::Kind::FloorDivNodeKind,
       [](Function *f, NodeValue l, NodeValue r) -> Node * {
         return f->createFloorDiv("op", l, r, true);
       },
       [](Function *f, TypeRef t, NodeValue l, NodeValue r) -> Node * {
         return f->createFloorDiv("op", t, l, r, false);
       }},
  };
  // The operands have the same shape but different parameters; with equal types the test could not
  // tell whose type the result takes.
  NodeValue a = qinput({2, 3}, 0.25f, 1, "a");
  NodeValue b = qinput({2, 3}, 0.75f, -4, "b");
  for (const BinaryCase &c : cases) {
    SCOPED_TRACE(c.what);
    Node *N = c.inferred(F, a, b);
    EXPECT_EQ(N->getKind(), c.kind);
    EXPECT_EQ(N->getNthInput(0), a);
    EXPECT_EQ(N->getNthInput(1), b);
    // Compared as pointers: the result shares the type object of the left operand.
    EXPECT_EQ(N->getType(0), a.getType());
    N = c.typed(F, &foreign, a, b);
    EXPECT_EQ(N->getKind(), c.kind);
    EXPECT_NE(N->getType(0), &foreign);
    EXPECT_EQ(*N->getType(0), foreign);
  }
  // The last row adds two nodes, first the inferred one with truncate set to true and then the
  // typed one with false. So the last node holds false and the one before it true.
  auto *FD = llvm::cast<FloorDivNode>(&F->getNodes().back());
  EXPECT_FALSE(FD->getTruncate());
  EXPECT_TRUE(llvm::cast<FloorDivNode>(&*std::prev(F->getNodes().end(), 2))
                  ->getTruncate());
}

TEST_F(BuildersBasicTest, ComparisonsGiveBoolWithoutQuantization) {
  // Different dims show whose dims the result takes.
  NodeValue a = qinput({2, 3}, 0.5f, 7, "a");
  NodeValue b = qinput({6}, 0.25f, 2, "b");
  struct {
    // The nodes are built while the table is filled, so a failure inside a builder shows up before
    // the loop starts.
    Node *node;
    Kinded::Kind kind;
    // Greater-than has no node kind of its own here: a > b is built as b < a, and a >= b as b <=
    // a.
    bool swapped;
  } cases[] = {
      {F->createCmpEQ("c", a, b), Kinded::Kind::CmpEQNodeKind, false},
      {F->createCmpNEQ("c", a, b), Kinded::Kind::CmpNEQNodeKind, false},
      {F->createCmpLT("c", a, b), Kinded::Kind::CmpLTNodeKind, false},
      {F->createCmpLTE("c", a, b), Kinded::Kind::CmpLTENodeKind, false},
      {F->createCmpGT("c", a, b), Kinded::Kind::CmpLTNodeKind, true},
      {F->createCmpGTE("c", a, b), Kinded::Kind::CmpLTENodeKind, true},
  };
  for (const auto &c : cases) {
    Node *N = c.node;
    SCOPED_TRACE(N->getName().str());
    EXPECT_EQ(N->getKind(), c.kind);
    EXPECT_EQ(N->getNthInput(0), c.swapped ? b : a);
    EXPECT_EQ(N->getNthInput(1), c.swapped ? a : b);
    // The dims are those of the caller's first operand even in the swapped rows, where it is the
    // node's second input. For createCmpGT the node reads b of {6} first, yet the result is {2,
    // 3}.
    EXPECT_EQ(N->getType(0), M.uniqueType(ElemKind::BoolTy, {2, 3}));
    expectQuantized(N->getType(0), ElemKind::BoolTy, 0.0f, 0);
  }
  NotNode *Not = F->createNot("n", input({4, 1}));
  EXPECT_EQ(Not->getResult().getType(), M.uniqueType(ElemKind::BoolTy, {4, 1}));
  // The result kind does not follow the input's: a Float16 input still gives Bool.
  IsNaNNode *nan = F->createIsNaN("nan", input({3}, "h", ElemKind::Float16Ty));
  EXPECT_EQ(nan->getResult().getType(), M.uniqueType(ElemKind::BoolTy, {3}));
}

TEST_F(BuildersBasicTest, OtherElementwiseBuilders) {
  NodeValue q = qinput({2, 3}, 0.1f, -3);
  BitwiseNotNode *BN = F->createBitwiseNot("bn", q);
  EXPECT_EQ(BN->getResult().getType(), q.getType());
  ModuloNode *Mo = F->createModulo("m", q, -7, true);
  EXPECT_EQ(Mo->getResult().getType(), q.getType());
  EXPECT_EQ(Mo->getDivisor(), -7);
  EXPECT_TRUE(Mo->getSignFollowDivisor());

  NodeValue cond = input({2, 3}, "c", ElemKind::BoolTy);
  // Its scale and offset differ from those of q, to show that the result takes the type of the
  // first value and not of the second or the condition.
  NodeValue other = qinput({2, 3}, 0.5f, 0, "o");
  SelectNode *S = F->createSelect("s", cond, q, other);
  EXPECT_EQ(S->getResult().getType(), q.getType());
  EXPECT_EQ(S->getCond(), cond);
  EXPECT_EQ(S->getLHS(), q);
  EXPECT_EQ(S->getRHS(), other);
  S = F->createSelect("s", &foreign, cond, q, other);
  EXPECT_EQ(*S->getResult().getType(), foreign);
  EXPECT_NE(S->getResult().getType(), &foreign);

  // There is no separate square node: the builder makes a Mul that reads the same value on both
  // sides.
  MulNode *sq = F->createSquare("sq", q);
  EXPECT_EQ(sq->getLHS(), q);
  EXPECT_EQ(sq->getRHS(), q);
  EXPECT_EQ(sq->getResult().getType(), q.getType());
  EXPECT_EQ(*F->createSquare("sq", &foreign, q)->getResult().getType(),
            foreign);
}

// The exponent becomes a Splat of the base's type, created first. Both nodes ask for the name "p":
// the Splat gets it and the Pow ends up as "p__1".
TEST_F(BuildersBasicTest, PowWithNumberMakesSplatThenPow) {
  NodeValue x = input({2, 2}, "x");
  PowNode *P = F->createPow("p", x, 2.0f);
  std::vector<Node *> list = nodes();
  ASSERT_EQ(list.size(), 2u);
  auto *S = llvm::cast<SplatNode>(list[0]);
  EXPECT_EQ(S->getName(), "p");
  EXPECT_EQ(S->getValue(), 2.0f);
  EXPECT_EQ(S->getResult().getType(), x.getType());
  EXPECT_EQ(list[1], P);
  EXPECT_EQ(P->getName(), "p__1");
  EXPECT_EQ(P->getLHS(), x);
  EXPECT_EQ(P->getRHS(), S->getResult());
  EXPECT_EQ(P->getResult().getType(), x.getType());
}

TEST_F(BuildersBasicTest, FloorDivWithBroadcastBroadcastsFirst) {
  NodeValue l = input({3}, "l");
  NodeValue r = input({2, 3}, "r");
  // The left operand is the smaller one, so with axis -1 it is the one that gets the broadcast.
  // The result type must then come from the broadcast value of {2, 3} and not from l, whose shape
  // is {3}.
  FloorDivNode *D = F->createFloorDivWithBroadcast("d", -1, l, r, true);
  std::vector<Node *> list = nodes();
  ASSERT_EQ(list.size(), 2u);
  auto *B = llvm::cast<BroadcastNode>(list[0]);
  EXPECT_EQ(B->getName(), "broadcast_l");
  EXPECT_EQ(B->getTargetDim().vec(), (Dims{2, 3}));
  EXPECT_EQ(D->getLHS(), B->getResult());
  EXPECT_EQ(D->getRHS(), r);
  EXPECT_EQ(D->getResult().getType(), B->getResult().getType());
  EXPECT_TRUE(D->getTruncate());

  // A non-negative axis broadcasts the second operand to the first's dims.
  D = F->createFloorDivWithBroadcast("d", 1, &foreign, r, l, false);
  // The operands are swapped in this call, so the larger r sets the target and l is placed at axis
  // 1, over the dimension of size 3.
  auto *B2 = llvm::cast<BroadcastNode>(D->getRHS().getNode());
  EXPECT_EQ(B2->getAxis(), 1u);
  EXPECT_EQ(B2->getInput(), l);
  EXPECT_EQ(*D->getResult().getType(), foreign);
}

//===----------------------------------------------------------------------===//
// Unary math and activations
//===----------------------------------------------------------------------===//

struct UnaryCase {
  const char *what;
  Kinded::Kind kind;
  std::function<Node *(Function *, NodeValue)> inferred;
  // Like the typed form of the binary table, this has the type before the operand. That order is
  // what lets the macro cover a builder; those with extra arguments or the type last are tested on
  // their own below.
  std::function<Node *(Function *, TypeRef, NodeValue)> typed;
};

// clang-format off
#define UNARY_CASE(NAME)                                                       \
  UnaryCase{#NAME, Kinded::Kind::NAME##NodeKind,                               \
            [](Function *f, NodeValue v) -> Node * {                           \
              return f->create##NAME("u", v);                                  \
            },                                                                 \
            [](Function *f, TypeRef t, NodeValue v) -> Node * {                \
              return f->create##NAME("u", t, v);                               \
            }}
// clang-format on

TEST_F(BuildersBasicTest, UniformUnaryBuilders) {
  // All rows follow one rule: without a type the result shares the input's type object, and with
  // one it refers to the module's copy of it.
  const UnaryCase cases[] = {
      UNARY_CASE(Abs),      UNARY_CASE(Neg),       UNARY_CASE(Floor),
      UNARY_CASE(Sign),     UNARY_CASE(Ceil),      UNARY_CASE(Round),
      UNARY_CASE(Sqrt),     UNARY_CASE(Rsqrt),     UNARY_CASE(Reciprocal),
      UNARY_CASE(Sin),      UNARY_CASE(Cos),       UNARY_CASE(Erf),
      UNARY_CASE(Truncate), UNARY_CASE(HardSwish), UNARY_CASE(Acos),
      UNARY_CASE(Asin),     UNARY_CASE(Atan),
  };
  NodeValue q = qinput({3, 2}, 0.5f, 2);
  for (const UnaryCase &c : cases) {
    SCOPED_TRACE(c.what);
    Node *N = c.inferred(F, q);
    EXPECT_EQ(N->getKind(), c.kind);
    EXPECT_EQ(N->getNthInput(0), q);
    EXPECT_EQ(N->getType(0), q.getType());
    N = c.typed(F, &foreign, q);
    EXPECT_EQ(N->getKind(), c.kind);
    EXPECT_NE(N->getType(0), &foreign);
    EXPECT_EQ(*N->getType(0), foreign);
  }
}

TEST_F(BuildersBasicTest, ActivationsStoreTheGivenTypeAsItIs) {
  NodeValue x = input({2, 3}, "x");
  NodeValue slope = input({2, 3}, "slope");
  // The loop below compares this pointer itself. Unlike the builders tested above, these store it
  // without making a copy in the module, so the type object has to live as long as the nodes do.
  TypeRef T = &foreign;
  // Some builders appear twice because they accept the type before or after the input. For the
  // hard sigmoid, which builds several nodes, the entry is the final Clip.
  std::vector<Node *> built = {
      F->createRelu("a", T, x),
      F->createRELU("a", x, T),
      F->createPRELU("a", x, slope, T),
      F->createSigmoid("a", T, x),
      F->createSwish("a", T, x),
      F->createSwish("a", x, T),
      F->createTanh("a", T, x),
      F->createSoftPlus("a", x, T),
      F->createLeakyRELU("a", T, x, 0.1f),
      F->createLog("a", T, x),
      F->createLog("a", x, T),
      F->createExp("a", T, x),
      F->createClip("a", x, T, -1.0f, 1.0f),
      F->createHardSigmoid("a", T, x, 0.2f, 0.5f),
  };
  for (Node *N : built) {
    SCOPED_TRACE(N->getName().str());
    EXPECT_EQ(N->getType(0), T);
  }
}

TEST_F(BuildersBasicTest, ActivationsWithoutTypeUseTheInputs) {
  NodeValue x = qinput({4}, 0.5f, 1, "x");
  // The checks after the loop address entries by position, such as 12 for Logit and 13 for
  // ReplaceNaN, so a new builder belongs at the end.
  std::vector<Node *> built = {
      F->createRelu("a", x),
      F->createRELU("a", x),
      F->createGelu("a", x),
      F->createGELU("a", x),
      F->createPRELU("a", x, x),
      F->createSigmoid("a", x),
      F->createSwish("a", x),
      F->createTanh("a", x),
      F->createSoftPlus("a", x),
      F->createLeakyRELU("a", x, 0.1f),
      F->createLog("a", x),
      F->createExp("a", x),
      F->createLogit("a", x, 1e-3f),
      F->createReplaceNaN("a", x, 0.5f),
      F->createClip("a", x, 0.0f, 6.0f),
      F->createHardSigmoid("a", x, 0.2f, 0.5f),
  };
  for (Node *N : built) {
    SCOPED_TRACE(N->getName().str());
    EXPECT_EQ(N->getType(0), x.getType());
  }
  // The second names build the same nodes.
  EXPECT_TRUE(built[0]->isEqual(*built[1]));
  EXPECT_TRUE(built[2]->isEqual(*built[3]));
  EXPECT_EQ(llvm::cast<LogitNode>(built[12])->getEpsilon(), 1e-3f);
  EXPECT_EQ(llvm::cast<ReplaceNaNNode>(built[13])->getValue(), 0.5f);
  EXPECT_EQ(llvm::cast<LeakyReluNode>(built[9])->getAlpha(), 0.1f);
  EXPECT_EQ(llvm::cast<PReluNode>(built[4])->getSlope(), x);
}

// The chain computes alpha * x + beta and clips it to the range 0 to 1. For x = 1 that is 0.2 +
// 0.5 = 0.7, and for x = 4 the sum 1.3 is clipped to 1. The operand sides are checked as well:
// alpha is on the left of the Mul and beta on the right of the Add.
TEST_F(BuildersBasicTest, HardSigmoidBuildsFiveNodesInOrder) {
  NodeValue x = input({4}, "x");
  ClipNode *C = F->createHardSigmoid("hs", x, 0.2f, 0.5f);
  std::vector<Node *> list = nodes();
  ASSERT_EQ(list.size(), 5u);
  auto *alpha = llvm::cast<SplatNode>(list[0]);
  auto *beta = llvm::cast<SplatNode>(list[1]);
  auto *mul = llvm::cast<MulNode>(list[2]);
  auto *add = llvm::cast<AddNode>(list[3]);
  EXPECT_EQ(list[4], C);
  EXPECT_EQ(alpha->getName(), "hs_alpha");
  EXPECT_EQ(beta->getName(), "hs_beta");
  EXPECT_EQ(mul->getName(), "hs_mul");
  EXPECT_EQ(add->getName(), "hs_add");
  EXPECT_EQ(C->getName(), "hs_clip");
  EXPECT_EQ(alpha->getValue(), 0.2f);
  EXPECT_EQ(beta->getValue(), 0.5f);
  EXPECT_EQ(alpha->getResult().getType(), x.getType());
  EXPECT_EQ(mul->getLHS(), alpha->getResult());
  EXPECT_EQ(mul->getRHS(), x);
  EXPECT_EQ(add->getLHS(), mul->getResult());
  EXPECT_EQ(add->getRHS(), beta->getResult());
  EXPECT_EQ(C->getInput(), add->getResult());
  EXPECT_EQ(C->getMin(), 0.0f);
  EXPECT_EQ(C->getMax(), 1.0f);
}

// A 16-bit input is multiplied and shifted in float and rounded once, before
// the clip.
TEST_F(BuildersBasicTest, HardSigmoidOfAHalfKindComputesInFloat) {
  for (ElemKind kind : {ElemKind::Float16Ty, ElemKind::BFloat16Ty}) {
    NodeValue x = input({4}, "x", kind);
    ClipNode *C = F->createHardSigmoid("hs", x, 0.2f, 0.5f);
    // The graph is followed backwards from the Clip: conversion to the narrow kind, Add, Mul,
    // conversion to float, x. Each cast is checked before the next step, as a missing conversion
    // would give null.
    auto *narrow = llvm::dyn_cast<ConvertToNode>(C->getInput().getNode());
    ASSERT_TRUE(narrow);
    EXPECT_EQ(narrow->getResult().getType(), x.getType());
    auto *add = llvm::dyn_cast<AddNode>(narrow->getInput().getNode());
    ASSERT_TRUE(add);
    EXPECT_EQ(add->getResult().getElementType(), ElemKind::FloatTy);
    auto *mul = llvm::dyn_cast<MulNode>(add->getLHS().getNode());
    ASSERT_TRUE(mul);
    // The Mul has the alpha splat on its left, so the widened input is on its right.
    auto *wide = llvm::dyn_cast<ConvertToNode>(mul->getRHS().getNode());
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->getInput(), x);
    EXPECT_EQ(wide->getResult().getElementType(), ElemKind::FloatTy);
    EXPECT_EQ(C->getResult().getType(), x.getType());
  }
}

TEST_F(BuildersBasicTest, ClipRangesNonZeroAndTouch) {
  NodeValue x = input({5}, "x");
  ClipNode *h = F->createClipMinMaxFP16("h", x);
  // 65504 is the largest finite value of a 16-bit IEEE float.
  EXPECT_EQ(h->getMin(), -65504.0f);
  EXPECT_EQ(h->getMax(), 65504.0f);
  ClipNode *b = F->createClipMinMaxBFloat16("b", x);
  // The largest finite bfloat16, 0x7F7F: the largest float is none.
  EXPECT_EQ(b->getMin(), -3.3895313892515355e38f);
  EXPECT_EQ(b->getMax(), 3.3895313892515355e38f);
  // The limit goes to bfloat16 and back unchanged, so it is exactly representable there and the
  // clip bound itself is not rounded.
  EXPECT_EQ(float(bfloat16(b->getMax())), b->getMax());

  struct {
    // The first dimension is kept and the second is 1, whatever the rank of the input: {2, 3}
    // gives {2, 1}. An empty input gives {0, 1} and is not refused, unlike a scalar.
    Dims in, expected;
  } cases[] = {{{5}, {5, 1}}, {{2, 3}, {2, 1}}, {{0}, {0, 1}}};
  for (const auto &c : cases) {
    NonZeroNode *N = F->createNonZero("nz", input(c.in, "c", ElemKind::BoolTy));
    EXPECT_EQ(N->getResult().getType(),
              M.uniqueType(ElemKind::Int32ITy, c.expected));
  }

  // Two nodes made from one given type share a single type object in the module, although neither
  // refers to the caller's. Their names are kept apart by a suffix.
  TouchNode *t1 = F->createTouch("t", &foreign);
  TouchNode *t2 = F->createTouch("t", &foreign);
  EXPECT_EQ(t1->getNumInputs(), 0u);
  EXPECT_EQ(t1->getNumResults(), 1u);
  EXPECT_NE(t1->getResult().getType(), &foreign);
  EXPECT_EQ(t1->getResult().getType(), t2->getResult().getType());
  EXPECT_EQ(t2->getName(), "t__1");
}

//===----------------------------------------------------------------------===//
// Broadcasting elementwise nodes
//===----------------------------------------------------------------------===//

TEST(BuildersBasicBroadcast, BroadcastNodesAreInsertedWhereShapesDiffer) {
  struct {
    Dims a, b;
    int axis;
    // The text of each expected node in creation order: kind, name, result dims, for a broadcast
    // its axis, and the inputs by name.
    Lines expected;
    const char *why;
  } cases[] = {
      {{2, 3}, {2, 3}, -1, {"Add op [2, 3] <- a, b"}, "equal shapes"},
      {{2, 3},
       {3},
       -1,
       {"Broadcast broadcast_b [2, 3] axis 1 <- b",
        "Add op [2, 3] <- a, broadcast_b"},
       "second operand of lower rank"},
      {{3},
       {2, 3},
       -1,
       {"Broadcast broadcast_a [2, 3] axis 1 <- a",
        "Add op [2, 3] <- broadcast_a, b"},
       "first operand of lower rank: the result takes its broadcast shape"},
      {{2, 1},
       {1, 3},
       -1,
       {"Broadcast broadcast_a [2, 3] axis 0 <- a",
        "Broadcast broadcast_b [2, 3] axis 0 <- b",
        "Add op [2, 3] <- broadcast_a, broadcast_b"},
       "both operands stretched"},
      {{},
       {2, 3},
       -1,
       {"Broadcast broadcast_a [2, 3] axis 2 <- a",
        "Add op [2, 3] <- broadcast_a, b"},
       "a scalar is placed at the target rank"},
      {{4, 1, 5},
       {3, 1},
       -1,
       {"Broadcast broadcast_a [4, 3, 5] axis 0 <- a",
        "Broadcast broadcast_b [4, 3, 5] axis 1 <- b",
        "Add op [4, 3, 5] <- broadcast_a, broadcast_b"},
       "rank extension and stretching together"},
      {{2, 3, 4},
       {3},
       1,
       {"Broadcast broadcast_b [2, 3, 4] axis 1 <- b",
        "Add op [2, 3, 4] <- a, broadcast_b"},
       "an explicit axis places the second operand"},
      {{2, 3, 4},
       {2, 3},
       0,
       {"Broadcast broadcast_b [2, 3, 4] axis 0 <- b",
        "Add op [2, 3, 4] <- a, broadcast_b"},
       "axis 0 aligns at the front, not at the back"},
      {{2, 3},
       {2, 3},
       0,
       {"Broadcast broadcast_b [2, 3] axis 0 <- b",
        "Add op [2, 3] <- a, broadcast_b"},
       "a non-negative axis broadcasts even equal shapes"},
  };
  for (const auto &c : cases) {
    Module m;
    Function *f = m.createFunction("f");
    NodeValue a = m.createPlaceholder(ElemKind::FloatTy, c.a, "a", false);
    NodeValue b = m.createPlaceholder(ElemKind::FloatTy, c.b, "b", false);
    // The template creates the broadcasts it needs first and the operation last, so every node
    // stands after the nodes it reads.
    AddNode *N = f->createNodeWithBroadcast<AddNode>("op", c.axis, a, b);
    Lines lines;
    for (const Node &node : f->getNodes()) {
      lines.push_back(describe(node));
    }
    EXPECT_EQ(lines, c.expected) << c.why;
    EXPECT_EQ(N, &f->getNodes().back()) << c.why;
    // The left operand as seen by the node, after any broadcast, gives the result type. For {3}
    // and {2, 3} that is the {2, 3} of broadcast_a.
    EXPECT_EQ(N->getResult().getType(), N->getLHS().getType()) << c.why;
    EXPECT_TRUE(f->verify()) << c.why;
  }
}

TEST_F(BuildersBasicTest, EveryBroadcastKindTakesItsResultTypeFromTheRule) {
  NodeValue x = input({2, 3}, "x");
  NodeValue y = input({3}, "y");
  // The logical kinds get Bool operands of the same shapes, so that the function passes the
  // verification at the end.
  NodeValue p = input({2, 3}, "p", ElemKind::BoolTy);
  NodeValue q = input({3}, "q", ElemKind::BoolTy);
  using Make = std::function<Node *()>;
  const struct {
    // A function and not a finished node, so each node is built in its turn in the loop. The
    // lambdas capture by reference and may only be called while this test is running.
    Make make;
    Kinded::Kind kind;
    ElemKind result;
  } cases[] = {
      {[&] { return F->createNodeWithBroadcast<MinNode>("n", -1, x, y); },
       Kinded::Kind::MinNodeKind, ElemKind::FloatTy},
      {[&] { return F->createNodeWithBroadcast<MaxNode>("n", -1, x, y); },
       Kinded::Kind::MaxNodeKind, ElemKind::FloatTy},
      {[&] { return F->createNodeWithBroadcast<AddNode>("n", -1, x, y); },
       Kinded::Kind::AddNodeKind, ElemKind::FloatTy},
      {[&] { return F->createNodeWithBroadcast<SubNode>("n", -1, x, y); },
       Kinded::Kind::SubNodeKind, ElemKind::FloatTy},
      {[&] { return F->createNodeWithBroadcast<MulNode>("n", -1, x, y); },
       Kinded::Kind::MulNodeKind, ElemKind::FloatTy},
      {[&] { return F->createNodeWithBroadcast<DivNode>("n", -1, x, y); },
       Kinded::Kind::DivNodeKind, ElemKind::FloatTy},
      {[&] { return F->createNodeWithBroadcast<PowNode>("n", -1, x, y); },
       Kinded::Kind::PowNodeKind, ElemKind::FloatTy},
      {[&] { return F->createNodeWithBroadcast<AndNode>("n", -1, p, q); },
       Kinded::Kind::AndNodeKind, ElemKind::BoolTy},
      {[&] { return F->createNodeWithBroadcast<OrNode>("n", -1, p, q); },
       Kinded::Kind::OrNodeKind, ElemKind::BoolTy},
      {[&] { return F->createNodeWithBroadcast<XorNode>("n", -1, p, q); },
       Kinded::Kind::XorNodeKind, ElemKind::BoolTy},
      {[&] { return F->createNodeWithBroadcast<CmpLTNode>("n", -1, x, y); },
       Kinded::Kind::CmpLTNodeKind, ElemKind::BoolTy},
      {[&] { return F->createNodeWithBroadcast<CmpEQNode>("n", -1, x, y); },
       Kinded::Kind::CmpEQNodeKind, ElemKind::BoolTy},
      {[&] { return F->createNodeWithBroadcast<CmpLTENode>("n", -1, x, y); },
       Kinded::Kind::CmpLTENodeKind, ElemKind::BoolTy},
  };
  for (const auto &c : cases) {
    Node *N = c.make();
    SCOPED_TRACE(N->getKindName());
    EXPECT_EQ(N->getKind(), c.kind);
    // Arithmetic kinds keep the operand kind and comparisons give Bool, both with the broadcast
    // dims. The type is compared by value here, and the next line checks that the module knows it.
    EXPECT_EQ(*N->getType(0), Type(c.result, {2, 3}));
    EXPECT_TRUE(M.hasType(*N->getType(0)));
    // The second operand was broadcast to the first one's shape.
    auto *B = llvm::dyn_cast<BroadcastNode>(N->getNthInput(1).getNode());
    ASSERT_NE(B, nullptr);
    EXPECT_EQ(B->getResult().dims(), llvm::ArrayRef<dim_t>({2, 3}));
  }
  EXPECT_TRUE(F->verify());
}

TEST_F(BuildersBasicTest, QuantizedBroadcastKeepsTheFirstOperandsParameters) {
  // The first operand is the one of lower rank. Its parameters pass through the broadcast to {2,
  // 4} and from there to the result, so scale 0.5 and offset 3 win although b already had the full
  // shape.
  NodeValue a = qinput({4}, 0.5f, 3, "a");
  NodeValue b = qinput({2, 4}, 0.25f, -7, "b");
  AddNode *N = F->createNodeWithBroadcast<AddNode>("add", -1, a, b);
  EXPECT_EQ(*N->getResult().getType(),
            Type(ElemKind::Int8QTy, {2, 4}, 0.5f, 3));
  EXPECT_EQ(structure(), Lines({"Broadcast broadcast_a [2, 4] axis 1 <- a",
                                "Add add [2, 4] <- broadcast_a, b"}));
}

TEST_F(BuildersBasicTest, BroadcastOutTyUsesTheGivenTypeExactly) {
  NodeValue a = qinput({2, 3}, 0.5f, 3, "a");
  NodeValue b = qinput({3}, 0.25f, -7, "b");
  // Scale and offset differ from those of both operands, so a result type taken from either would
  // be noticed. The type already belongs to the module, which is why the pointer can be compared
  // directly.
  TypeRef outTy = M.uniqueType(ElemKind::Int8QTy, {2, 3}, 0.125f, 11);
  using Make = std::function<Node *()>;
  const Make makers[] = {
      [&] { return F->createNodeWithBroadcastOutTy<AddNode>("n", -1, outTy, a, b); },
      [&] { return F->createNodeWithBroadcastOutTy<SubNode>("n", -1, outTy, a, b); },
      [&] { return F->createNodeWithBroadcastOutTy<MulNode>("n", -1, outTy, a, b); },
      [&] { return F->createNodeWithBroadcastOutTy<DivNode>("n", -1, outTy, a, b); },
      [&] { return F->createNodeWithBroadcastOutTy<MaxNode>("n", -1, outTy, a, b); },
      [&] { return F->createNodeWithBroadcastOutTy<MinNode>("n", -1, outTy, a, b); },
  };
  for (const Make &make : makers) {
    Node *N = make();
    SCOPED_TRACE(N->getKindName());
    EXPECT_EQ(N->getType(0), outTy);
    EXPECT_EQ(N->getNthInput(0), a);
    EXPECT_TRUE(llvm::isa<BroadcastNode>(N->getNthInput(1).getNode()));
  }
}

TEST_F(BuildersBasicTest, SelectBroadcastsConditionAndBothValues) {
  NodeValue cond = input({2, 1}, "c", ElemKind::BoolTy);
  NodeValue a = qinput({2, 3}, 0.5f, 3, "a");
  NodeValue b = qinput({3}, 0.25f, -7, "b");
  // All three operands take part in finding the common shape {2, 3}: the condition is stretched, a
  // already fits and gets no node, and b is extended in rank. The result type is that of the first
  // value and not of the condition.
  SelectNode *S = F->createNodeWithBroadcast<SelectNode>("sel", -1, cond, a, b);
  EXPECT_EQ(structure(), Lines({"Broadcast broadcast_c [2, 3] axis 0 <- c",
                                "Broadcast broadcast_b [2, 3] axis 1 <- b",
                                "Select sel [2, 3] <- broadcast_c, a, "
                                "broadcast_b"}));
  EXPECT_EQ(S->getResult().getType(), a.getType());
}

TEST_F(BuildersBasicTest, BroadcastingOneNodeTwiceNamesTheSecondUniquely) {
  NodeValue a = input({2, 3}, "a");
  NodeValue b = input({3}, "b");
  F->createNodeWithBroadcast<MulNode>("m", -1, a, b);
  // The second call does not reuse the broadcast made by the first. It builds its own, and both
  // new nodes get the suffix __1.
  F->createNodeWithBroadcast<MulNode>("m", -1, a, b);
  EXPECT_EQ(structure(), Lines({"Broadcast broadcast_b [2, 3] axis 1 <- b",
                                "Mul m [2, 3] <- a, broadcast_b",
                                "Broadcast broadcast_b__1 [2, 3] axis 1 <- b",
                                "Mul m__1 [2, 3] <- a, broadcast_b__1"}));
}

TEST_F(BuildersBasicDeathTest, BroadcastRefusesShapesThatDoNotBroadcast) {
  NodeValue a = input({2, 3}, "a");
  NodeValue b = input({4}, "b");
  NodeValue c = input({3}, "c");
  NodeValue cond = input({2, 3}, "cond", ElemKind::BoolTy);
  EXPECT_DEATH(F->createNodeWithBroadcast<AddNode>("add", -1, a, b),
               "broadcastInputs: incompatible shapes");
  // The smaller operand now comes first, and the comparison is refused in the same way: neither
  // the order nor the node kind matters to the shape check.
  EXPECT_DEATH(F->createNodeWithBroadcast<CmpLTNode>("lt", -1, b, a),
               "broadcastInputs: incompatible shapes");
  // The second operand placed at axis 2 would stand beyond the first's rank.
  EXPECT_DEATH(F->createNodeWithBroadcast<AddNode>("add", 2, a, c),
               "createBroadcast: input \\[3\\] placed at axis 2 does not fit "
               "the shape \\[2, 3\\]");
  // Placed at axis 0, the 3 of c lies over the 2 of {2, 3}. With axis 1 or -1 the same pair would
  // fit.
  EXPECT_DEATH(F->createNodeWithBroadcastOutTy<AddNode>("add", 0, a.getType(),
                                                        a, c),
               "createBroadcast: input \\[3\\] does not broadcast to \\[2, 3\\]");
  // All shapes are equal here, so it is the axis alone that is refused. An explicit axis describes
  // where one second operand goes and says nothing about a third.
  EXPECT_DEATH(F->createNodeWithBroadcast<SelectNode>("sel", 0, cond, a, a),
               "createNodeWithBroadcast: a Select broadcasts its three "
               "operands with a negative axis only, not 0");
}

//===----------------------------------------------------------------------===//
// Trace events and external calls
//===----------------------------------------------------------------------===//

TEST_F(BuildersBasicTest, TraceEventsAreNamedAfterFunctionAndEvent) {
  NodeValue data = input({4}, "data", ElemKind::Int64ITy);
  NodeValue values = input({2, 5}, "values");
  // TopK serves as a node with more than one result, for the check of which result is traced.
  TopKNode *topK = F->createTopK("topk", values, 2);
  TraceEventNode *first =
      F->createTraceEvent("ev", "B", data.getNode(), 3);
  TraceEventNode *second = F->createTraceEvent("ev", "E", topK, 0);
  EXPECT_EQ(first->getName(), "main_ev_instrumentation");
  // Both events are called "ev" and differ only in type, which is not part of the node name, so
  // the second one needs a suffix.
  EXPECT_EQ(second->getName(), "main_ev_instrumentation__1");
  EXPECT_EQ(first->getEventName(), "ev");
  EXPECT_EQ(first->getEventType(), "B");
  EXPECT_EQ(first->getIndex(), 3u);
  EXPECT_EQ(first->getData(), data);
  EXPECT_EQ(first->getNumResults(), 0u);
  // A node of several results is traced through its result 0.
  EXPECT_EQ(second->getData(), NodeValue(topK, 0));
  // The node has no results and so can have no users; this flag is what tells that it still does
  // something.
  EXPECT_TRUE(first->hasSideEffects());
}

TEST_F(BuildersBasicTest, ExternalCallsCarryTheirInputsAndStrings) {
  NodeValue a = input({3}, "a");
  NodeValue b = input({2, 2}, "b");
  // Kind and shape match neither input: the type of an external call is whatever the caller
  // states.
  TypeRef outTy = M.uniqueType(ElemKind::Int32ITy, {7});
  // The inputs are passed as b, a to show that their order is kept.
  ExternalFunctionCallNode *call = F->createExternalFunctionCall(
      "call", outTy, {b, a}, "fn", "int fn() { return 0; }", "C");
  EXPECT_EQ(call->getResult().getType(), outTy);
  ASSERT_EQ(call->getInputs().size(), 2u);
  EXPECT_EQ(call->getInputs()[0], b);
  EXPECT_EQ(call->getInputs()[1], a);
  EXPECT_EQ(call->getFunctionName(), "fn");
  EXPECT_EQ(call->getFunctionImpl(), "int fn() { return 0; }");
  EXPECT_EQ(call->getFunctionKind(), "C");
  EXPECT_TRUE(call->hasSideEffects());

  // No inputs and empty strings are accepted and stored as they are; the node still has its one
  // result.
  ExternalFunctionCallNode *empty =
      F->createExternalFunctionCall("none", outTy, {}, "", "", "");
  EXPECT_TRUE(empty->getInputs().empty());
  EXPECT_EQ(empty->getNumResults(), 1u);
  EXPECT_EQ(empty->getFunctionName(), "");
  EXPECT_EQ(empty->getFunctionImpl(), "");
  EXPECT_EQ(empty->getFunctionKind(), "");
}

} // namespace
