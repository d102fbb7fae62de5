/*
 * Checks the graph builders of a function by calling them on small inputs and inspecting what
 * comes back: the result type, the operands, and in many tests the exact list of nodes created.
 * The shared fixture owns one module, one function and one set of placeholder bindings. Tests that
 * compare the node list for several cases clear the function between them, while storage stays in
 * the module, so repeated names there gain suffixes such as "__1". Builders that quantize or
 * tabulate also have their constants read back and compared with values computed independently
 * here. The death tests near the end run bad arguments in a child process and match the message
 * printed before it aborts.
 */
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PlaceholderBindings.h"

#include "llvm/Support/Casting.h"

#include "TestHelpers.h"

#include "gtest/gtest.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using namespace tarq;

namespace {

using namespace tarq::test;

/// One created node as the tests see it.
struct Created {
  Kinded::Kind kind;
  std::string name;
  Dims dims; // of result 0; empty when there is none
};

// GoogleTest constructs a new fixture for every test, so each one starts with an empty module and
// unused names. Assertions on exact names such as "weights_rwqfc" or "data__1" depend on that.
class BuildersTensorTest : public ::testing::Test {
protected:
  // M has to be declared before F: members are initialized in declaration order, and the
  // initializer of F calls into M.
  Module M;
  Function *F = M.createFunction("main");
  PlaceholderBindings bindings;

  // The default name "in" may be requested many times within one module, because the module makes
  // names unique. Tests that care about a placeholder's name pass their own.
  Placeholder *ph(ElemKind kind, Dims dims, llvm::StringRef name = "in") {
    return M.createPlaceholder(kind, dims, name, false);
  }
  Placeholder *fph(Dims dims, llvm::StringRef name = "in") {
    return ph(ElemKind::FloatTy, dims, name);
  }
  // The element type, scale and offset are chosen by the caller so that a test can see whether a
  // builder carries them over to its result. The name is fixed because no test looks at it.
  Placeholder *qph(ElemKind kind, Dims dims, float scale, int32_t offset) {
    return M.createPlaceholder(kind, dims, scale, offset, "q", false);
  }
  // Values are given in row-major order, one for each element of dims. The size check is an EXPECT
  // because GoogleTest's ASSERT macros need a function returning void. The fill therefore goes on
  // after a mismatch, and callers must pass exactly as many values as dims holds.
  Constant *fconst(Dims dims, std::vector<float> values,
                   llvm::StringRef name = "c") {
    Constant *C = M.createConstant(ElemKind::FloatTy, dims, name);
    auto H = C->getPayloadMutable().getHandle<float>();
    EXPECT_EQ(H.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
      H.raw(i) = values[i];
    }
    return C;
  }

  /// The nodes of the function in creation order.
  std::vector<Created> created() const {
    // The snapshot copies names and dims into plain values, so it does not depend on the nodes
    // staying alive after a later F->clear().
    std::vector<Created> out;
    for (const Node &N : F->getNodes()) {
      Dims d;
      // A node without results, such as a quantization profile, has no type 0 to ask for, so its
      // dims stay empty.
      if (N.getNumResults()) {
        d = dimsOf(N.getType(0));
      }
      out.push_back({N.getKind(), N.getName().str(), d});
    }
    return out;
  }

  // Compares the whole function, helper nodes included, in creation order. A test that builds more
  // than once must call F->clear() first, or the nodes of earlier builds are counted too.
  void expectCreated(const std::vector<Created> &expected) const {
    std::vector<Created> got = created();
    // A length mismatch has to stop here, since the loop indexes both vectors with one counter.
    // ASSERT leaves this helper alone; the calling test carries on.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].kind, expected[i].kind)
          << "node " << i << ": " << got[i].name;
      EXPECT_EQ(got[i].name, expected[i].name) << "node " << i;
      EXPECT_EQ(got[i].dims, expected[i].dims) << "node " << i;
    }
  }
};

using K = Kinded::Kind;

//===----------------------------------------------------------------------===//
// Fully-connected, Gemm and matrix multiplication
//===----------------------------------------------------------------------===//

TEST_F(BuildersTensorTest, MatMulShapeIsLhsRowsByRhsColumns) {
  // The result takes dimension 0 of the left operand and dimension 1 of the right one: {4, 3} by
  // {3, 5} gives {4, 5}. The {7, 5} operand has the same column count, so it gives {4, 5} as well.
  auto *lhs = fph({4, 3}), *rhs = fph({3, 5}), *bad = fph({7, 5});
  EXPECT_EQ(dimsOf(F->createMatMul("mm", lhs, rhs)->getResult()), Dims({4, 5}));
  // Nothing is checked: the inner dimensions may disagree.
  EXPECT_EQ(dimsOf(F->createMatMul("mm", lhs, bad)->getResult()), Dims({4, 5}));
  // With a quantized left and a float right operand, the result's element type, scale and offset
  // can have come only from the left one.
  auto *q = qph(ElemKind::Int8QTy, {4, 3}, 0.2f, 1);
  TypeRef t = F->createMatMul("mm", q, rhs)->getResult().getType();
  EXPECT_EQ(t->getElementType(), ElemKind::Int8QTy);
  EXPECT_EQ(t->getScale(), 0.2f);
  EXPECT_EQ(t->getOffset(), 1);
  // The typed form uniques a type the module does not own yet.
  Type own(ElemKind::FloatTy, {4, 5});
  // This compares pointers, not contents. The module keeps one object for equal types, so the
  // result must point at that object and not at the local variable, which dies with the test.
  EXPECT_EQ(F->createMatMul("mm", &own, lhs, rhs)->getResult().getType(),
            M.uniqueType(own));
}

TEST_F(BuildersTensorTest, GemmShapeFollowsTransposes) {
  // A set transpose flag swaps which dimension is read. A of {3, 4} with ta gives 4 rows from its
  // dimension 1, and B of {5, 3} with tb gives 5 columns from its dimension 0, so all four cases
  // end at {4, 5}.
  struct {
    Dims a, b;
    bool ta, tb;
    Dims expected;
  } cases[] = {
      {{4, 3}, {3, 5}, false, false, {4, 5}},
      {{3, 4}, {5, 3}, true, true, {4, 5}},
      {{3, 4}, {3, 5}, true, false, {4, 5}},
      {{4, 3}, {5, 3}, false, true, {4, 5}},
  };
  // One value per result column is the form the node wants, so C must come back from getC()
  // unchanged.
  auto *C = fph({5}, "bias");
  for (const auto &c : cases) {
    GemmNode *G = F->createGemm("gemm", fph(c.a, "a"), fph(c.b, "b"), C, 1.0f,
                                1.0f, c.ta, c.tb);
    EXPECT_EQ(dimsOf(G->getResult()), c.expected);
    EXPECT_EQ(G->getTransposeA(), c.ta);
    EXPECT_EQ(G->getTransposeB(), c.tb);
    EXPECT_EQ(G->getC(), NodeValue(C));
  }
}

TEST_F(BuildersTensorTest, GemmWithoutCAddsAZeroSplatFirst) {
  auto *q = qph(ElemKind::Int8QTy, {4, 3}, 0.2f, 1);
  GemmNode *G = F->createGemm("gemm", q, fph({3, 5}), NodeValue(), 2.0f, 0.5f,
                              false, false);
  // The splat has one value per result column, 5, and is created before the Gemm that uses it. An
  // omitted C thus still leaves the node with a real operand.
  expectCreated({{K::SplatNodeKind, "gemm_SplatC", {5}},
                 {K::GemmNodeKind, "gemm", {4, 5}}});
  auto *splat = llvm::cast<SplatNode>(G->getC().getNode());
  EXPECT_EQ(splat->getValue(), 0.0f);
  // The splat and the result share the quantization of A.
  for (TypeRef t : {splat->getResult().getType(), G->getResult().getType()}) {
    EXPECT_EQ(t->getElementType(), ElemKind::Int8QTy);
    EXPECT_EQ(t->getScale(), 0.2f);
    EXPECT_EQ(t->getOffset(), 1);
  }
  EXPECT_EQ(G->getAlpha(), 2.0f);
  EXPECT_EQ(G->getBeta(), 0.5f);
}

TEST_F(BuildersTensorTest, GemmTakesOneRowOfAConstantWithEqualRows) {
  auto *A = fph({4, 3}), *B = fph({3, 5});
  // Every row of equal is 0, 1, 2, 3, 4. In unequal, row 2 is 1, 2, 3, 4, 5, so a comparison that
  // looked only at the first two rows would wrongly take the tensor as uniform.
  std::vector<float> equal, unequal;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 5; ++c) {
      equal.push_back(float(c));
      unequal.push_back(float(c + (r == 2)));
    }
  }
  GemmNode *G =
      F->createGemm("gemm", A, B, fconst({4, 5}, equal), 1, 1, false, false);
  // The slice cuts out the first row as {1, 5} and the reshape drops the leading 1, leaving the
  // one-dimensional {5}. Both come before the Gemm because it consumes them.
  expectCreated({{K::SliceNodeKind, "gemm_SliceC", {1, 5}},
                 {K::ReshapeNodeKind, "gemm_ReshapeC", {5}},
                 {K::GemmNodeKind, "gemm", {4, 5}}});
  auto *slice = llvm::cast<SliceNode>(
      llvm::cast<ReshapeNode>(G->getC().getNode())->getInput().getNode());
  EXPECT_EQ(slice->getStart(), llvm::ArrayRef<unsigned>({0, 0}));

  // Clearing drops the nodes of the first build, so that the count below covers the second one
  // alone.
  F->clear();
  Constant *C = fconst({4, 5}, unequal);
  G = F->createGemm("gemm2", A, B, C, 1, 1, false, false);
  EXPECT_EQ(G->getC(), NodeValue(C));
  // One node means neither a slice nor a reshape was added: a C whose rows differ is passed
  // through with its two dimensions.
  EXPECT_EQ(F->getNodes().size(), 1u);
}

TEST_F(BuildersTensorTest, FullyConnectedFlattensAtTheAxis) {
  // Dimensions before the axis multiply into rows and the rest into columns. For {2, 3, 4}, axis 1
  // gives 2 x 12, axis 2 gives 6 x 4, and an axis equal to the rank gives 24 x 1. An input that
  // already has two dimensions is left as it is, even with axis 0.
  struct {
    Dims input;
    unsigned axis;
    Dims flat; // empty: no reshape
  } cases[] = {
      {{2, 3, 4}, 1, {2, 12}}, {{2, 3, 4}, 0, {1, 24}}, {{2, 3, 4}, 2, {6, 4}},
      {{2, 3, 4}, 3, {24, 1}}, {{5}, 1, {5, 1}},        {{2, 12}, 0, {}},
  };
  // The same 12-row weights serve every case, although the flattened inputs have 12, 24, 4 or 1
  // columns. The builder takes only the 7 result columns from them and does not compare the inner
  // dimensions.
  auto *W = fph({12, 7}, "w"), *B = fph({7}, "b");
  for (const auto &c : cases) {
    F->clear();
    FullyConnectedNode *FC =
        F->createFullyConnected("fc", fph(c.input), W, B, c.axis);
    // The inferred rows are the input's dimension 0, before flattening.
    EXPECT_EQ(dimsOf(FC->getResult()), Dims({c.input[0], 7}));
    // The one case without a reshape has 2 input rows, which is why {2, 7} can be written out
    // here.
    if (c.flat.empty()) {
      expectCreated({{K::FullyConnectedNodeKind, "fc", {2, 7}}});
    } else {
      expectCreated({{K::ReshapeNodeKind, "fc_reshape2D", c.flat},
                     {K::FullyConnectedNodeKind, "fc", {c.input[0], 7}}});
    }
  }
}

TEST_F(BuildersTensorTest, FullyConnectedStorageAndTypedForms) {
  auto *in = fph({2, 3});
  Constant *W = fconst({3, 4}, std::vector<float>(12, 1.0f), "w");
  Placeholder *B = fph({4}, "b");
  // Without an axis argument the {2, 3} input is used as it stands. The result takes its 2 rows
  // from the input and its 4 columns from the weights.
  FullyConnectedNode *FC = F->createFullyConnected("fc", in, W, B);
  EXPECT_EQ(FC->getWeights(), NodeValue(W));
  EXPECT_EQ(FC->getBias(), NodeValue(B));
  EXPECT_EQ(dimsOf(FC->getResult()), Dims({2, 4}));
  // The operands are float, so a Float16 result shows that the typed form uses the given type and
  // derives nothing.
  Type own(ElemKind::Float16Ty, {2, 4});
  FC = F->createFullyConnected("fc", in, W->getOutput(), B->getOutput(), &own);
  EXPECT_EQ(FC->getResult().getType(), M.uniqueType(own));
}

TEST_F(BuildersTensorTest, TrainableFullyConnectedCreatesItsWeights) {
  // The input depth is the product of the dimensions from the axis on: {8, 4, 4} gives 4 * 4 = 16
  // at axis 1 and 4 at axis 2.
  struct {
    Dims input;
    unsigned axis;
    dim_t inDepth;
  } cases[] = {{{8, 16}, 1, 16}, {{8, 4, 4}, 1, 16}, {{8, 4, 4}, 2, 4}};
  for (const auto &c : cases) {
    // A new module per case keeps the names exactly "weights" and "bias". In a shared module the
    // later cases would get suffixed names.
    Module mod;
    Function *G = mod.createFunction("g");
    PlaceholderBindings bb;
    auto *in = mod.createPlaceholder(ElemKind::FloatTy, c.input, "in", false);
    FullyConnectedNode *FC = G->createFullyConnected(bb, "fc", in, 10, c.axis);
    auto *W = llvm::cast<Placeholder>(FC->getWeights().getNode());
    auto *B = llvm::cast<Placeholder>(FC->getBias().getNode());
    EXPECT_EQ(W->getName(), "weights");
    EXPECT_EQ(B->getName(), "bias");
    EXPECT_TRUE(W->isTrainable());
    EXPECT_TRUE(B->isTrainable());
    EXPECT_EQ(W->getLayout(), "*");
    EXPECT_EQ(dimsOf(W->getOutput()), Dims({c.inDepth, 10}));
    EXPECT_EQ(dimsOf(B->getOutput()), Dims({10}));
    // Every input holds 8 * 16 = 128 elements, so the flattened rows are 128 / 16 = 8 or 128 / 4 =
    // 32.
    EXPECT_EQ(dimsOf(FC->getInput()),
              Dims({dim_t(8 * 16 / c.inDepth), c.inDepth}));
    EXPECT_EQ(dimsOf(FC->getResult()), Dims({FC->getInput().dims()[0], 10}));
    EXPECT_EQ(FC->getResult().getType()->getElementType(), ElemKind::FloatTy);

    // Xavier: uniform in [-sqrt(3 / inDepth), sqrt(3 / inDepth)).
    const float bound = std::sqrt(3.0f / float(c.inDepth));
    auto WH = bb.get(W)->getHandle<float>();
    // The two start at the opposite ends of the range, so the first draw replaces both.
    float lo = bound, hi = -bound;
    for (float v : WH) {
      EXPECT_GE(v, -bound);
      EXPECT_LT(v, bound);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    // The smallest case makes 4 * 10 = 40 draws. A uniform draw misses the lowest quarter of the
    // range with probability 0.75, so all 40 miss it about once in 100000 seeds, which keeps this
    // check stable.
    EXPECT_LT(lo, -bound / 2) << "the draws should spread over the range";
    EXPECT_GT(hi, bound / 2);
    for (float v : bb.get(B)->getHandle<float>()) {
      EXPECT_EQ(v, 0.1f);
    }
  }
}

TEST_F(BuildersTensorTest, DynamicQuantizedFullyConnectedKeepsItsFlags) {
  auto *in = fph({3, 8}), *W = fph({8, 5}, "w"), *B = fph({5}, "b");
  // The two flags are passed with opposite values here and the other way round below, so swapping
  // them inside either builder would be noticed.
  auto *D = F->createDynamicQuantizedFullyConnected("d", in, W, B, true, false);
  EXPECT_EQ(dimsOf(D->getResult()), Dims({3, 5}));
  EXPECT_TRUE(D->getIsSymmetric());
  EXPECT_FALSE(D->getIsPerBatchElement());
  auto *S = fph({5}, "s"), *O = fph({5}, "o");
  auto *R = F->createDynamicRowwiseQuantizedFullyConnected("r", in, W, B, S, O,
                                                           false, true);
  EXPECT_EQ(dimsOf(R->getResult()), Dims({3, 5}));
  EXPECT_EQ(R->getScales(), NodeValue(S));
  EXPECT_EQ(R->getOffsets(), NodeValue(O));
  EXPECT_FALSE(R->getIsSymmetric());
  EXPECT_TRUE(R->getIsPerBatchElement());
}

TEST_F(BuildersTensorTest, RowwiseQuantizedFullyConnectedWithGivenScales) {
  // These weights are laid out with one row per output: {3, 4} weights and a {2, 4} input give a
  // {2, 3} result. Scales, offsets and bias accordingly hold 3 values, one per row.
  auto *in = qph(ElemKind::Int8QTy, {2, 4}, 0.5f, 0);
  Constant *S = M.createConstant(ElemKind::FloatTy, {3}, "s");
  Constant *O = M.createConstant(ElemKind::Int32ITy, {3}, "o");
  auto *W = qph(ElemKind::Int8QTy, {3, 4}, 1.0f, 0);
  auto *B = fph({3}, "b");
  TypeRef out = M.uniqueType(ElemKind::Int8QTy, {2, 3}, 0.25f, 1);
  // This form stores what it is given: the operands and the result type are checked for identity,
  // and nothing is quantized while building.
  auto *R = F->createRowwiseQuantizedFullyConnected("r", in, W, S, O, B, out);
  EXPECT_EQ(R->getResult().getType(), out);
  EXPECT_EQ(R->getScales(), NodeValue(S));
  EXPECT_EQ(R->getOffsets(), NodeValue(O));
  EXPECT_EQ(R->getWeights(), NodeValue(W));
  EXPECT_EQ(R->getBias(), NodeValue(B));
}

TEST_F(BuildersTensorTest, RowwiseQuantizedFullyConnectedQuantizesTheRows) {
  // The weights hold the rows below as columns: the builder transposes.
  const std::vector<std::vector<float>> rows = {
      {-1, 3, 0, 1, 2, -0.5f},    // [-1, 3]
      {-1, 1, 0, 0.5f, -0.5f, 1}, // [-1, 1]: bounds summing to 0
      {2, 5, 3, 4, 2.5f, 5},      // [2, 5] widened to [0, 5]
      {0, 0, 0, 0, 0, 0},         // collapsed range
  };
  // Asymmetric i8 parameters worked out by hand.
  const float scales[] = {4.0f / 255, 2.0f / 255, 5.0f / 255, 0.1f};
  // An offset puts the low end of its row at code -128. For [-1, 3] that is -128 + 1 / (4 / 255) =
  // -64.25, rounded to -64; for [0, 5] it is -128 exactly. A range symmetric about 0 gets offset
  // 0, and the all-zero row falls back to scale 0.1 and offset 0.
  const int32_t offsets[] = {-64, 0, -128, 0};
  std::vector<float> weights(6 * 4);
  for (size_t r = 0; r < 4; ++r) {
    for (size_t k = 0; k < 6; ++k) {
      // Element k of row r goes to row k, column r of the {6, 4} constant, which is the transposed
      // layout the builder is asked to undo.
      weights[k * 4 + r] = rows[r][k];
    }
  }
  Constant *W = fconst({6, 4}, weights, "w");
  auto *in = fph({2, 6});
  auto *B = fph({4}, "b");
  TypeRef out = M.uniqueType(ElemKind::FloatTy, {2, 4});
  // Building twice from the same weights shows that each call makes three constants of its own,
  // told apart by the suffix, and that the first call left the float weights intact for the
  // second.
  for (const char *suffix : {"", "__1"}) {
    // The closing true asks for the weights to be transposed before their rows are quantized,
    // turning {6, 4} into {4, 6}.
    auto *R = F->createRowwiseQuantizedFullyConnected(
        "r", in, W, B, out, quantization::Schema(0), true);
    auto *QW = llvm::cast<Constant>(R->getWeights().getNode());
    auto *QS = llvm::cast<Constant>(R->getScales().getNode());
    auto *QO = llvm::cast<Constant>(R->getOffsets().getNode());
    EXPECT_EQ(QW->getName(), std::string("weights_rwqfc") + suffix);
    EXPECT_EQ(QS->getName(), std::string("scales_rwqfc") + suffix);
    EXPECT_EQ(QO->getName(), std::string("offsets_rwqfc") + suffix);
    // The scale 1 and offset 0 in this type are placeholders. The parameters that decode a row are
    // its entries in the scales and offsets constants.
    EXPECT_EQ(*QW->getType(0), Type(ElemKind::Int8QTy, {4, 6}, 1.0f, 0));
    EXPECT_EQ(*QS->getType(0), Type(ElemKind::FloatTy, {4}));
    EXPECT_EQ(*QO->getType(0), Type(ElemKind::Int32ITy, {4}));
    EXPECT_EQ(R->getResult().getType(), out);
    auto WH = QW->getPayload().getHandle<int8_t>();
    for (size_t r = 0; r < 4; ++r) {
      EXPECT_FLOAT_EQ(QS->getPayload().getHandle<float>().raw(r), scales[r]);
      EXPECT_EQ(QO->getPayload().getHandle<int32_t>().raw(r), offsets[r]);
      for (size_t k = 0; k < 6; ++k) {
        // Recomputes each code as value / scale + offset, rounded and then clamped. In row 0, 3
        // becomes 191.25 - 64 = 127.25 and so 127. In row 1, 1 becomes about 127.5, which can
        // round to 128 and needs the clamp to stay in range.
        float q = std::nearbyint(rows[r][k] / scales[r] + float(offsets[r]));
        EXPECT_EQ(WH.raw(r * 6 + k),
                  int8_t(std::max(-128.f, std::min(127.f, q))))
            << "row " << r << " column " << k;
      }
    }
  }
  // The float weights stay in the module.
  EXPECT_EQ(M.getConstantByName("w"), W);
}

TEST_F(BuildersTensorTest, RowwiseQuantizedFullyConnectedFollowsTheSchema) {
  // The symmetric scale is the largest magnitude over 127: 3 / 127 = 0.0236 and 4 / 127 = 0.0315.
  // The asymmetric row [0.5, 4] is first widened to [0, 4], giving 4 / 255 and offset -128. Schema
  // 3 starts from 3 / 127 and goes up to the next power of two, 0.03125.
  struct {
    int schema;
    std::vector<float> row;
    float scale;
    int32_t offset;
  } cases[] = {
      {1, {-1, 3}, 0.023622047f, 0},    // symmetric
      {2, {0.5f, 4}, 4.0f / 255, -128}, // non-negative: asymmetric
      {2, {-0.5f, 4}, 0.031496063f, 0}, // negative: symmetric
      {3, {-1, 3}, 0.03125f, 0},        // scale rounded up to 2^-5
  };
  auto *in = fph({1, 2});
  TypeRef out = M.uniqueType(ElemKind::FloatTy, {1, 1});
  for (const auto &c : cases) {
    Constant *W = fconst({1, 2}, c.row, "w");
    // The last argument is false here, so the {1, 2} weights keep their shape, which the last
    // check in the loop confirms.
    auto *R = F->createRowwiseQuantizedFullyConnected(
        "r", in, W, fph({1}, "b"), out, quantization::Schema(c.schema), false);
    auto *QS = llvm::cast<Constant>(R->getScales().getNode());
    auto *QO = llvm::cast<Constant>(R->getOffsets().getNode());
    EXPECT_FLOAT_EQ(QS->getPayload().getHandle<float>().raw(0), c.scale)
        << "schema " << c.schema;
    EXPECT_EQ(QO->getPayload().getHandle<int32_t>().raw(0), c.offset)
        << "schema " << c.schema;
    EXPECT_EQ(dimsOf(R->getWeights()), Dims({1, 2}));
  }
}

//===----------------------------------------------------------------------===//
// Batched matrix multiplication, dot products, trainable normalization
//===----------------------------------------------------------------------===//

TEST_F(BuildersTensorTest, BatchMatMulBringsOperandsToThreeDims) {
  // The batch dimensions of a rank 4 operand are folded into one, 2 * 2 = 4, and a two-dimensional
  // right operand gets a leading 1. A tile is added only when the batch counts then differ, so a
  // left batch of 1 needs none. The result stays three-dimensional.
  struct {
    Dims lhs, rhs;
    std::vector<Created> nodes;
  } cases[] = {
      {{2, 3, 4},
       {4, 5},
       {{K::ReshapeNodeKind, "bmm_reshapeRHS", {1, 4, 5}},
        {K::TileNodeKind, "bmm_tileRHS", {2, 4, 5}},
        {K::BatchMatMulNodeKind, "bmm", {2, 3, 5}}}},
      {{1, 3, 4},
       {4, 5},
       {{K::ReshapeNodeKind, "bmm_reshapeRHS", {1, 4, 5}},
        {K::BatchMatMulNodeKind, "bmm", {1, 3, 5}}}},
      {{2, 2, 3, 4},
       {2, 2, 4, 5},
       {{K::ReshapeNodeKind, "bmm_reshapeLHS3D", {4, 3, 4}},
        {K::ReshapeNodeKind, "bmm_reshapeRHS3D", {4, 4, 5}},
        {K::BatchMatMulNodeKind, "bmm", {4, 3, 5}}}},
      {{2, 2, 3, 4},
       {4, 5},
       {{K::ReshapeNodeKind, "bmm_reshapeLHS3D", {4, 3, 4}},
        {K::ReshapeNodeKind, "bmm_reshapeRHS3D", {1, 4, 5}},
        {K::TileNodeKind, "bmm_tileRHS", {4, 4, 5}},
        {K::BatchMatMulNodeKind, "bmm", {4, 3, 5}}}},
      {{2, 3, 4}, {2, 4, 5}, {{K::BatchMatMulNodeKind, "bmm", {2, 3, 5}}}},
  };
  for (const auto &c : cases) {
    // Each case lists its complete set of nodes, so the previous case must be cleared away.
    F->clear();
    F->createBatchMatMul("bmm", fph(c.lhs, "l"), fph(c.rhs, "r"));
    // The expand-dims reshape carries that builder's own naming.
    std::vector<Created> got = created();
    ASSERT_EQ(got.size(), c.nodes.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].kind, c.nodes[i].kind) << i;
      EXPECT_EQ(got[i].dims, c.nodes[i].dims) << i;
      // rfind with position 0 can match only at the very start, which makes it a prefix test. The
      // rest of the name is left open.
      EXPECT_EQ(got[i].name.rfind(c.nodes[i].name, 0), 0u)
          << got[i].name << " should start with " << c.nodes[i].name;
    }
  }
  // As with the plain matrix multiplication, the element type, scale and offset follow the left
  // operand, here with a float right one.
  auto *q = qph(ElemKind::Int8QTy, {2, 3, 4}, 0.5f, 2);
  TypeRef t =
      F->createBatchMatMul("bmm", q, fph({2, 4, 5}))->getResult().getType();
  EXPECT_EQ(*t, Type(ElemKind::Int8QTy, {2, 3, 5}, 0.5f, 2));
}

TEST_F(BuildersTensorTest, DotProductOfVectorsIsTheMul) {
  // The node returned depends on the rank, so the builder's return type is the base class. Two
  // vectors of 5 give the elementwise product itself, with no reduction after it, while {3, 5}
  // operands are also summed along each row, leaving {3}.
  Node *N = F->createDotProduct("dot", fph({5}, "x"), fph({5}, "y"));
  EXPECT_TRUE(llvm::isa<MulNode>(N));
  expectCreated({{K::MulNodeKind, "dot_mul", {5}}});
  F->clear();
  N = F->createDotProduct("dot", fph({3, 5}, "x"), fph({3, 5}, "y"));
  EXPECT_TRUE(llvm::isa<BatchedReduceAddNode>(N));
  expectCreated({{K::MulNodeKind, "dot_mul", {3, 5}},
                 {K::BatchedReduceAddNodeKind, "dot_bra", {3}}});
}

TEST_F(BuildersTensorTest, PairwiseDotProductCountsThePairs) {
  // Four inputs form 4 * 3 / 2 = 6 pairs, one result column each. A single input forms no pair,
  // and the result is then {8, 0} and not an error.
  std::vector<NodeValue> four;
  for (int i = 0; i < 4; ++i) {
    four.push_back(fph({8, 16}));
  }
  EXPECT_EQ(dimsOf(F->createBatchedPairwiseDotProduct("p", four)->getResult()),
            Dims({8, 6}));
  auto *one = F->createBatchedPairwiseDotProduct("p", {four[0]});
  EXPECT_EQ(dimsOf(one->getResult()), Dims({8, 0}));
  EXPECT_EQ(one->getInputs().size(), 1u);
}

TEST_F(BuildersTensorTest, ElementwiseLinearBroadcastsWeightAndBias) {
  // Axis 1 says which dimension of X the weight and bias line up with: their 6 values match the 6
  // columns and are repeated over the 4 rows.
  auto *X = fph({4, 6}, "x");
  AddNode *A =
      F->createElementwiseLinear("el", X, fph({6}, "w"), fph({6}, "b"), 1);
  expectCreated({{K::BroadcastNodeKind, "el_broadcastW", {4, 6}},
                 {K::BroadcastNodeKind, "el_broadcastB", {4, 6}},
                 {K::MulNodeKind, "el_mul", {4, 6}},
                 {K::AddNodeKind, "el_add", {4, 6}}});
  // The broadcast weight is the left operand of the product and X the right one. Checking both
  // sides pins an order that the shapes alone cannot show, since every operand is {4, 6}.
  auto *mul = llvm::cast<MulNode>(A->getLHS().getNode());
  EXPECT_EQ(mul->getRHS(), NodeValue(X));
  EXPECT_EQ(llvm::cast<BroadcastNode>(mul->getLHS().getNode())->getAxis(), 1u);
  EXPECT_TRUE(llvm::isa<BroadcastNode>(A->getRHS().getNode()));
}

TEST_F(BuildersTensorTest, TrainableBatchNormalizationCreatesItsParameters) {
  auto *in = fph({2, 8, 8, 16});
  BatchNormalizationNode *BN =
      F->createBatchNormalization(bindings, "bn", in, 3, 1e-5f, 0.9f);
  // Each of the four parameters has one value per channel, 16 for channel index 3. Bias and scale
  // are trainable; mean and variance are not. Their starting values are written to the bindings
  // while the node is built.
  struct {
    NodeValue input;
    const char *name;
    bool trainable;
    float value;
  } expected[] = {
      {BN->getBias(), "beta", true, 0.1f},
      {BN->getScale(), "scale", true, 0.001f},
      {BN->getMean(), "mean", false, 0.0f},
      {BN->getVar(), "variance", false, 1.0f},
  };
  for (const auto &e : expected) {
    auto *P = llvm::cast<Placeholder>(e.input.getNode());
    EXPECT_EQ(P->getName(), e.name);
    EXPECT_EQ(P->isTrainable(), e.trainable) << e.name;
    EXPECT_EQ(dimsOf(P->getOutput()), Dims({16})) << e.name;
    for (float v : bindings.get(P)->getHandle<float>()) {
      EXPECT_EQ(v, e.value) << e.name;
    }
  }
  EXPECT_EQ(BN->getChannelIdx(), 3u);
  EXPECT_EQ(BN->getEpsilon(), 1e-5f);
  EXPECT_EQ(BN->getMomentum(), 0.9f);
  // Pointer equality again: the result shares the input's type object.
  EXPECT_EQ(BN->getResult().getType(), in->getType(0));
}

//===----------------------------------------------------------------------===//
// Gather, scatter and resampling
//===----------------------------------------------------------------------===//

TEST_F(BuildersTensorTest, GatherShapes) {
  // A plain gather replaces the data dimension after the batch dimensions with the index shape:
  // {2, 5, 4} and {2, 3} at batch 1 give {2}, {2, 3}, {4}. In the ND form the last index dimension
  // is a tuple length that consumes that many data dimensions: {5, 2} into {2, 3, 4} leaves {5,
  // 4}, and a full tuple of 3 leaves only the index rows.
  struct {
    bool nd;
    Dims data, indices;
    unsigned batchDims;
    Dims expected;
  } cases[] = {
      {false, {5, 4}, {2, 3}, 0, {2, 3, 4}},
      {false, {2, 5, 4}, {2, 3}, 1, {2, 2, 3, 4}},
      {false, {5}, {3}, 0, {3}},
      {true, {2, 3, 4}, {5, 2}, 0, {5, 4}},
      {true, {2, 3, 4}, {2, 5, 1}, 1, {2, 5, 4}},
      {true, {2, 3, 4}, {3, 3}, 0, {3}},
      {true, {2, 3, 4}, {4, 1}, 0, {4, 3, 4}},
  };
  for (const auto &c : cases) {
    auto *data = fph(c.data, "d");
    auto *idx = ph(ElemKind::Int64ITy, c.indices, "i");
    NodeValue res =
        c.nd ? F->createGatherND("g", data, idx, c.batchDims)->getResult()
             : F->createGather("g", data, idx, c.batchDims)->getResult();
    EXPECT_EQ(dimsOf(res), c.expected);
  }
}

TEST_F(BuildersTensorTest, GatherElementsKeepsTheQuantization) {
  // The result has the shape of the indices, {3, 2}, combined with the element type, scale and
  // offset of the data.
  auto *data = qph(ElemKind::Int8QTy, {3, 4}, 0.25f, -1);
  auto *G =
      F->createGatherElements("ge", data, ph(ElemKind::Int32ITy, {3, 2}), 1);
  EXPECT_EQ(*G->getResult().getType(),
            Type(ElemKind::Int8QTy, {3, 2}, 0.25f, -1));
  EXPECT_EQ(G->getDim(), 1u);
}

TEST_F(BuildersTensorTest, GatherRangesScatterAndOneHot) {
  // Each of the 4 examples gets one length, in the element type of the ranges, while the gathered
  // output has the given size 7. The two results therefore have different types.
  auto *GR = F->createGatherRanges("gr", fph({20}),
                                   ph(ElemKind::Int64ITy, {4, 3, 2}), 7);
  EXPECT_EQ(*GR->getOutput().getType(), Type(ElemKind::FloatTy, {7}));
  EXPECT_EQ(*GR->getLengths().getType(), Type(ElemKind::Int64ITy, {4}));

  auto *data = fph({6, 3});
  // The slices are Float16 while the data is float, so the equality below shows that the result
  // type is taken from the data.
  auto *S = F->createScatterData("s", data, ph(ElemKind::Int64ITy, {2, 1}),
                                 ph(ElemKind::Float16Ty, {2, 3}), true);
  EXPECT_EQ(S->getResult().getType(), data->getType(0));
  EXPECT_TRUE(S->getCumulative());

  // Rows come from the data and columns from the 5 values. The lengths play no part in the shape.
  auto *OH = F->createBatchOneHot("oh", fph({3, 2}),
                                  ph(ElemKind::Int32ITy, {2}), fph({5}));
  EXPECT_EQ(dimsOf(OH->getResult()), Dims({3, 5}));
}

TEST_F(BuildersTensorTest, SpaceToDepthShapes) {
  // Height and width are divided by the block size and the channels multiplied by its square: with
  // block 2, {4, 6, 3} becomes {2, 3, 12}. A height of 5 gives 5 / 2 = 2.
  struct {
    Dims input;
    unsigned block;
    Dims expected;
  } cases[] = {
      {{1, 4, 6, 3}, 2, {1, 2, 3, 12}},
      {{1, 5, 6, 3}, 2, {1, 2, 3, 12}}, // the remainder is dropped
      {{2, 9, 9, 1}, 3, {2, 3, 3, 9}},
  };
  for (const auto &c : cases) {
    auto *S = F->createSpaceToDepth("s2d", fph(c.input), c.block);
    EXPECT_EQ(dimsOf(S->getResult()), c.expected);
    EXPECT_EQ(S->getBlockSize(), c.block);
  }
}

TEST_F(BuildersTensorTest, DepthToSpaceIsReshapeTransposeReshape) {
  // The 12 channels split into 3 x 2 x 2 when crd is set and into 2 x 2 x 3 otherwise. Each
  // shuffle moves one block factor behind the height and the other behind the width, so both cases
  // reach {1, 2, 2, 3, 2, 3}.
  struct {
    bool crd;
    Dims inner;
    std::vector<unsigned> shuffle;
  } cases[] = {
      {true, {1, 2, 3, 3, 2, 2}, {0, 1, 4, 2, 5, 3}},
      {false, {1, 2, 3, 2, 2, 3}, {0, 1, 3, 2, 4, 5}},
  };
  for (const auto &c : cases) {
    F->clear();
    ReshapeNode *out =
        F->createDepthToSpace("d2s", fph({1, 2, 3, 12}), 2, c.crd);
    // The last reshape merges 2 * 2 into height 4 and 3 * 2 into width 6. Since the transposed
    // shape is the same in both cases, the shuffle has to be compared separately below.
    expectCreated({{K::ReshapeNodeKind, "d2s_reshape_in", c.inner},
                   {K::TransposeNodeKind, "d2s_transpose", {1, 2, 2, 3, 2, 3}},
                   {K::ReshapeNodeKind, "d2s_reshape_out", {1, 4, 6, 3}}});
    auto *tr = llvm::cast<TransposeNode>(out->getInput().getNode());
    EXPECT_EQ(tr->getShuffle(), llvm::ArrayRef<unsigned>(c.shuffle));
  }
}

TEST_F(BuildersTensorTest, ResizeDimsFromScales) {
  // A result dimension is the input dimension times its scale, with the fraction cut off: 4 * 1.5
  // = 6, while 5 * 0.3 and 3 * 0.5 both come to 1.5 and give 1.
  struct {
    Dims input;
    std::vector<float> scale;
    Dims expected;
  } cases[] = {
      {{1, 4, 4, 3}, {1, 2, 2, 1}, {1, 8, 8, 3}},
      {{1, 4, 4, 3}, {1, 1.5f, 1.5f, 1}, {1, 6, 6, 3}},
      {{5}, {0.3f}, {1}},
      {{3, 7}, {0.5f}, {1}}, // fewer scales than dims: fewer result dims
  };
  for (const auto &c : cases) {
    for (bool bilinear : {false, true}) {
      auto *in = fph(c.input);
      NodeValue res =
          bilinear ? F->createResizeBilinear("r", in, c.scale)->getResult()
                   : F->createResizeNearest("r", in, c.scale)->getResult();
      EXPECT_EQ(dimsOf(res), c.expected);
    }
  }
}

TEST_F(BuildersTensorTest, ResizeToATypeDerivesTheScales) {
  auto *in = fph({1, 4, 4, 3});
  // Here the scales are derived from the sizes, 8 / 4 = 2 and 6 / 4 = 1.5. Both are exact in
  // binary, so they can be compared without a tolerance.
  TypeRef T = M.uniqueType(ElemKind::FloatTy, {1, 8, 6, 3});
  auto *B = F->createResizeBilinear("rb", in, T);
  EXPECT_EQ(B->getResult().getType(), T);
  EXPECT_EQ(B->getScale(), llvm::ArrayRef<float>({1, 2, 1.5f, 1}));
  auto *N = F->createResizeNearest("rn", in, T);
  EXPECT_EQ(N->getScale(), llvm::ArrayRef<float>({1, 2, 1.5f, 1}));
}

//===----------------------------------------------------------------------===//
// Sparse lengths, embeddings and sparse utilities
//===----------------------------------------------------------------------===//

TEST_F(BuildersTensorTest, SparseLengthsShapes) {
  // In these sums each entry of the lengths yields one result row, so 8 lengths over a table 16
  // wide give {8, 16}, however many indices there are.
  auto *data = fph({100, 16}, "data");
  auto *qdata = qph(ElemKind::Int8QTy, {100, 16}, 0.1f, 5);
  auto *idx = ph(ElemKind::Int64ITy, {20}, "idx");
  auto *w = fph({20}, "w");
  auto *len = ph(ElemKind::Int32ITy, {8}, "len");
  auto *SLS = F->createSparseLengthsSum("sls", data, idx, len,
                                        LengthsMode::AllOne, 1.0f);
  EXPECT_EQ(dimsOf(SLS->getResult()), Dims({8, 16}));
  EXPECT_EQ(SLS->getLengthsMode(), LengthsMode::AllOne);
  EXPECT_EQ(SLS->getAvgLength(), 1.0f);
  // A quantized table passes its scale and offset on to the sum.
  EXPECT_EQ(*F->createSparseLengthsSum("sls", qdata, idx, len,
                                       LengthsMode::Variable, NAN)
                 ->getResult()
                 .getType(),
            Type(ElemKind::Int8QTy, {8, 16}, 0.1f, 5));
  EXPECT_EQ(dimsOf(F->createSparseLengthsWeightedSum(
                        "slws", data, w, idx, len, LengthsMode::Variable, 2.0f)
                       ->getResult()),
            Dims({8, 16}));
  // This form has no indices: the lengths cut up the rows of the data directly, and the shape rule
  // is the same.
  EXPECT_EQ(dimsOf(F->createLengthsSum("ls", data, len)->getResult()),
            Dims({8, 16}));
  Type own(ElemKind::FloatTy, {8, 16});
  // The type is handed to the module first, so the node must return this very pointer.
  TypeRef given = M.uniqueType(own);
  EXPECT_EQ(F->createSparseLengthsWeightedSum("slws", given, data, w, idx, len,
                                              LengthsMode::Variable, 2.0f)
                ->getResult()
                .getType(),
            given);
}

TEST_F(BuildersTensorTest, EmbeddingShapes) {
  // The index shape is kept and the width of the table is appended: {4, 7} with a table 64 wide
  // gives {4, 7, 64}.
  auto *E = F->createEmbedding("e", fph({1000, 64}),
                               ph(ElemKind::Int64ITy, {4, 7}), -1, true, false);
  EXPECT_EQ(dimsOf(E->getResult()), Dims({4, 7, 64}));
  EXPECT_EQ(E->getPadIdx(), -1);
  EXPECT_TRUE(E->getScale());

  auto *data = fph({100, 16});
  auto *offsets = ph(ElemKind::Int32ITy, {9});
  // With an end offset the last of the 9 offsets only closes the last bag, which leaves 8 bags.
  // Without one, every offset opens a bag.
  for (bool end : {true, false}) {
    auto *EB = F->createEmbeddingBag("eb", data, fph({30}),
                                     ph(ElemKind::Int32ITy, {30}), offsets, end,
                                     LengthsMode::Variable, NAN);
    EXPECT_EQ(dimsOf(EB->getResult()), Dims({end ? 8u : 9u, 16}));
    EXPECT_EQ(EB->getHasEndOffset(), end);
  }
}

TEST_F(BuildersTensorTest, SparseUtilityShapes) {
  // Lengths become pairs, hence {5, 2} in the same element type. The range fill has as many
  // elements as the given 11, whatever the lengths hold.
  auto *lengths = ph(ElemKind::Int32ITy, {5}, "len");
  EXPECT_EQ(*F->createLengthsToRanges("l2r", lengths)->getResult().getType(),
            Type(ElemKind::Int32ITy, {5, 2}));
  EXPECT_EQ(
      *F->createLengthsRangeFill("lrf", lengths, 11)->getResult().getType(),
      Type(ElemKind::Int32ITy, {11}));
  // The result is Float16 although the input is float: only the shape is taken from the input.
  EXPECT_EQ(
      *F->createGaussianFill("gf", fph({3, 4}), 0, 1, 0)->getResult().getType(),
      Type(ElemKind::Float16Ty, {3, 4}));
  // The rows are the 4 lengths and the columns the given 7. The 9 indices and 9 values do not
  // enter the shape.
  EXPECT_EQ(dimsOf(F->createBatchSparseToDense(
                        "bsd", ph(ElemKind::Int32ITy, {4}),
                        ph(ElemKind::Int64ITy, {9}), fph({9}), 0.5f, 7)
                       ->getResult()),
            Dims({4, 7}));
  // The first dimension comes from the 7 indicators and replaces the 3 examples of the data; the
  // inner dimensions stay.
  EXPECT_EQ(dimsOf(F->createFillExamplesWithIndicator("fe", fph({3, 5, 2}),
                                                      ph(ElemKind::BoolTy, {7}))
                       ->getResult()),
            Dims({7, 5, 2}));
}

TEST_F(BuildersTensorTest, SparseToDenseMaskShapes) {
  // The shape is one entry per length, then one per mask index, then the shape of a single value:
  // 2, 3 and 4. With lengths of rank 0 and scalar values, the outer and inner parts vanish and
  // only the 3 mask entries remain.
  auto *idx = ph(ElemKind::Int64ITy, {6}, "i");
  auto *vals = fph({6, 4}, "v");
  auto *S = F->createSparseToDenseMask("s", idx, vals, fph({4}, "dv"),
                                       ph(ElemKind::Int32ITy, {2}), {7, 8, 9});
  EXPECT_EQ(dimsOf(S->getResult()), Dims({2, 3, 4}));
  EXPECT_EQ(S->getMask(), llvm::ArrayRef<unsigned>({7, 8, 9}));
  auto *scalar =
      F->createSparseToDenseMask("s", idx, fph({6}, "v"), fph({}, "dv"),
                                 ph(ElemKind::Int32ITy, {}), {7, 8, 9});
  EXPECT_EQ(dimsOf(scalar->getResult()), Dims({3}));
}

TEST_F(BuildersTensorTest, SparseLabelSplitShapes) {
  // Both counts give 12 / 3 = 13 / 3 = 4 examples per label, since the division drops the
  // remainder. The gradient offset map still has one entry for each incoming value, so it alone
  // differs.
  for (dim_t count : {12u, 13u}) {
    auto *S = F->createSparseLabelSplit("sls", ph(ElemKind::Int32ITy, {4}),
                                        ph(ElemKind::Int64ITy, {count}),
                                        ph(ElemKind::Float16Ty, {count}), 3);
    EXPECT_EQ(*S->getLabelValues().getType(),
              Type(ElemKind::Float16Ty, {3, 4}));
    EXPECT_EQ(*S->getExampleIds().getType(), Type(ElemKind::Int32ITy, {3, 4}));
    EXPECT_EQ(*S->getGradientOffsetMap().getType(),
              Type(ElemKind::Int32ITy, {count}));
  }
}

TEST_F(BuildersTensorTest, EmbeddingBagsOfSeveralTables) {
  // Offsets bound things on both sides, so their count is one more than what they delimit: 4 table
  // offsets mean 3 tables, and 31 bag offsets mean 30 bags, 10 per table. The leading 2 comes from
  // the weights.
  auto *U = F->createBatchedUnaryEmbeddingsBags(
      "u", fph({2, 50, 1}), ph(ElemKind::Int32ITy, {4}),
      ph(ElemKind::Int32ITy, {40}), ph(ElemKind::Int32ITy, {31}));
  EXPECT_EQ(dimsOf(U->getResult()), Dims({2, 10, 3}));
  // The offsets and indices have the same element type and rank. Their differing lengths, 31 and
  // 40, are what reveals whether the two were exchanged.
  EXPECT_EQ(U->getOffsets().dims()[0], 31u);
  EXPECT_EQ(U->getIndices().dims()[0], 40u);

  // Only a float sparse type gives a float result; the float16 and int8 types both give Float16.
  struct {
    SplitEmbeddingSparseType type;
    ElemKind kind;
  } cases[] = {{SplitEmbeddingSparseType::EST_FLOAT, ElemKind::FloatTy},
               {SplitEmbeddingSparseType::EST_FLOAT16, ElemKind::Float16Ty},
               {SplitEmbeddingSparseType::EST_INT8, ElemKind::Float16Ty}};
  auto *u8 = ph(ElemKind::UInt8ITy, {100});
  auto *i32 = ph(ElemKind::Int32ITy, {3});
  for (const auto &c : cases) {
    // The row count is (41 - 1) / (5 - 1) = 10 bags per table and the width is the given total of
    // 96. The operands that share u8 or i32 do not affect the result type.
    auto *B = F->createIntNBitSplitEmbeddingBags(
        "nb", u8, u8, i32, i32, u8, ph(ElemKind::Int32ITy, {5}), 96, i32,
        ph(ElemKind::Int32ITy, {41}), SplitEmbeddingPoolingMode::EP_SUM,
        c.type);
    EXPECT_EQ(*B->getResult().getType(), Type(c.kind, {10, 96}));
    auto *W = F->createIntNBitSplitEmbeddingWeightedBags(
        "nw", u8, u8, i32, i32, u8, ph(ElemKind::Int32ITy, {5}), 96, i32,
        ph(ElemKind::Int32ITy, {41}), SplitEmbeddingPoolingMode::EP_MEAN,
        c.type, fph({3}));
    EXPECT_EQ(*W->getResult().getType(), Type(c.kind, {10, 96}));
    EXPECT_EQ(W->getTotalDims(), 96);
  }
}

//===----------------------------------------------------------------------===//
// Row-wise and fused quantized sparse lengths
//===----------------------------------------------------------------------===//

TEST_F(BuildersTensorTest, FusedSumsDropTheScaleAndOffsetColumns) {
  // A row ends in a scale and an offset, 8 bytes together as float and 4 as float16, and 4-bit
  // rows hold two values per byte. All four widths therefore decode to 64 columns: 72 - 8, 68 - 4,
  // (36 - 4) * 2 and (40 - 8) * 2. The float16 kinds also make the result Float16.
  struct {
    ElemKind kind;
    dim_t width;
    ElemKind result;
  } cases[] = {
      {ElemKind::UInt8FusedQTy, 72, ElemKind::FloatTy},
      {ElemKind::UInt8FusedFP16QTy, 68, ElemKind::Float16Ty},
      {ElemKind::UInt4FusedFP16QTy, 36, ElemKind::Float16Ty},
      {ElemKind::UInt4FusedQTy, 40, ElemKind::FloatTy},
  };
  auto *idx = ph(ElemKind::Int64ITy, {30}, "idx");
  auto *w = fph({30}, "w");
  auto *len = ph(ElemKind::Int32ITy, {16}, "len");
  for (const auto &c : cases) {
    Constant *data = M.createConstant(c.kind, {1000, c.width}, 1.0f, 0, "t");
    // The accumulation flag is stored on the node but must not change the result type, so both
    // settings expect the same one.
    for (bool fp16Acc : {false, true}) {
      auto *WS = F->createFusedRowwiseQuantizedSparseLengthsWeightedSum(
          "fws", data->getOutput(), w, idx, len, fp16Acc, LengthsMode::Variable,
          NAN);
      EXPECT_EQ(*WS->getResult().getType(), Type(c.result, {16, 64}));
      EXPECT_EQ(WS->getUseFP16Accumulation(), fp16Acc);
      auto *S = F->createFusedRowwiseQuantizedSparseLengthsSum(
          "fs", data, idx, len, fp16Acc, LengthsMode::Variable, NAN);
      EXPECT_EQ(*S->getResult().getType(), Type(c.result, {16, 64}));
    }
  }
}

TEST_F(BuildersTensorTest, EmbeddingBagByteRowwiseOffsetsShapes) {
  Constant *data =
      M.createConstant(ElemKind::UInt8FusedQTy, {1000, 72}, 1.0f, 0, "t");
  auto *offsets = ph(ElemKind::Int32ITy, {17});
  // Two choices are independent here: whether the 17th offset closes the last bag, leaving 16
  // rows, and whether the result is forced to Float16 although the table keeps float scales.
  struct {
    bool end, fp16Result;
    Type expected;
  } cases[] = {
      {true, false, Type(ElemKind::FloatTy, {16, 64})},
      {true, true, Type(ElemKind::Float16Ty, {16, 64})},
      {false, false, Type(ElemKind::FloatTy, {17, 64})},
  };
  for (const auto &c : cases) {
    auto *E = F->createEmbeddingBagByteRowwiseOffsets(
        "eb", data->getOutput(), fph({30}), ph(ElemKind::Int32ITy, {30}),
        offsets, false, c.end, LengthsMode::Variable, NAN, c.fp16Result);
    EXPECT_EQ(*E->getResult().getType(), c.expected);
    EXPECT_EQ(E->getHasEndOffset(), c.end);
  }
}

TEST_F(BuildersTensorTest, FusedQuantizationOfAFloatTable) {
  // A row of 64 floats takes 64 + 8 = 72 bytes in 8-bit codes and 32 + 8 = 40 in 4-bit ones. An
  // odd 63 rounds up to 32 bytes as well. Inner dimensions are flattened, so {10, 4, 2} gives 8 +
  // 8 = 16. A request for plain float falls back to the 8-bit kind with float scales.
  struct {
    Dims table;
    ElemKind requested;
    ElemKind kind;
    Dims data;
  } cases[] = {
      {{1000, 64},
       ElemKind::UInt4FusedQTy,
       ElemKind::UInt4FusedQTy,
       {1000, 40}},
      {{1000, 63},
       ElemKind::UInt4FusedQTy,
       ElemKind::UInt4FusedQTy,
       {1000, 40}},
      {{1000, 63},
       ElemKind::UInt4FusedFP16QTy,
       ElemKind::UInt4FusedFP16QTy,
       {1000, 36}},
      {{1000, 64},
       ElemKind::UInt8FusedFP16QTy,
       ElemKind::UInt8FusedFP16QTy,
       {1000, 68}},
      {{1000, 64}, ElemKind::FloatTy, ElemKind::UInt8FusedQTy, {1000, 72}},
      {{10, 4, 2}, ElemKind::UInt8FusedQTy, ElemKind::UInt8FusedQTy, {10, 16}},
  };
  auto *idx = ph(ElemKind::Int64ITy, {30}, "idx");
  auto *len = ph(ElemKind::Int32ITy, {16}, "len");
  for (const auto &c : cases) {
    Tensor table(ElemKind::FloatTy, c.table);
    // Only kinds and shapes are compared below. Zeros are a content that each of these kinds can
    // store, whereas a NaN, for one, would be refused.
    table.zero();
    auto *S = F->createFusedRowwiseQuantizedSparseLengthsSum(
        "fs", table, idx, len, c.requested, false, LengthsMode::Variable, NAN);
    auto *data = llvm::cast<Constant>(S->getData().getNode());
    EXPECT_EQ(data->getType(0)->getElementType(), c.kind);
    EXPECT_EQ(dimsOf(data->getOutput()), c.data);
    EXPECT_EQ(data->getLayout(), "*");
  }
  // Every quantizing call makes its own "data".
  std::vector<std::string> names;
  for (const Constant *C : M.getConstants()) {
    names.push_back(C->getName().str());
  }
  // The constants are listed in creation order, so the first two cases account for these names.
  EXPECT_EQ(names[0], "data");
  EXPECT_EQ(names[1], "data__1");
}

TEST_F(BuildersTensorTest, FusedRowsTheKindCannotHoldAreRefusedByName) {
  // 65504 is the largest float16: a row of 8-bit codes spans at most
  // 65504 * 255 under it, one of 4-bit codes 65504 * 15, and its minimum,
  // the offset, lies within +-65504. No row holds an infinity or a NaN,
  // and a float row spans at most the largest float, so that its top code
  // decodes to its maximum.
  struct {
    // The scale is the span divided by the number of steps, 255 or 15. A span of 2 * 65504 * 255
    // would need the scale 131008, twice the largest float16, while half that span needs exactly
    // 65504 and still fits. Likewise -3e38 to 3e38 spans 6e38, beyond the largest float, but 2e38
    // does not.
    const char *why;
    ElemKind kind;
    std::vector<float> row; // the second row; the first is 0 and 1
    bool refused;
  } cases[] = {
      {"a span of 2 * 65504 * 255",
       ElemKind::UInt8FusedFP16QTy,
       {0.0f, 2.0f * 65504.0f * 255.0f},
       true},
      {"a span of 65504 * 255",
       ElemKind::UInt8FusedFP16QTy,
       {0.0f, 65504.0f * 255.0f},
       false},
      {"4-bit codes over a span of 2 * 65504 * 15",
       ElemKind::UInt4FusedFP16QTy,
       {0.0f, 2.0f * 65504.0f * 15.0f},
       true},
      {"4-bit codes over a span of 65504 * 15",
       ElemKind::UInt4FusedFP16QTy,
       {0.0f, 65504.0f * 15.0f},
       false},
      {"a minimum of -70000",
       ElemKind::UInt8FusedFP16QTy,
       {-70000.0f, -69999.0f},
       true},
      {"float scales and offsets",
       ElemKind::UInt8FusedQTy,
       {-70000.0f, 2.0f * 65504.0f * 255.0f},
       false},
      {"an infinity", ElemKind::UInt8FusedQTy, {0.0f, INFINITY}, true},
      {"a negative infinity", ElemKind::UInt4FusedQTy, {-INFINITY, 2.0f},
       true},
      {"a NaN", ElemKind::UInt8FusedQTy, {NAN, 2.0f}, true},
      {"a NaN in float16 rows", ElemKind::UInt8FusedFP16QTy, {0.0f, NAN},
       true},
      {"a span past the largest float", ElemKind::UInt8FusedQTy,
       {-3e38f, 3e38f}, true},
      {"a span of 2e38", ElemKind::UInt8FusedQTy, {-1e38f, 1e38f}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    Tensor table(ElemKind::FloatTy, {2, 2});
    auto H = table.getHandle<float>();
    // The first row fits every kind, so a refusal has to name row 1, counted from zero. That shows
    // the check goes beyond the first row and reports the right one.
    H.raw(0) = 0.0f;
    H.raw(1) = 1.0f;
    H.raw(2) = c.row[0];
    H.raw(3) = c.row[1];
    auto *S = F->createFusedRowwiseQuantizedSparseLengthsWeightedSum(
        "sums", table, fph({4}), ph(ElemKind::Int64ITy, {4}),
        ph(ElemKind::Int32ITy, {2}), c.kind, false, LengthsMode::Variable, NAN);
    // A refusal is not an abort here: the builder returns null and leaves an error on the
    // function. The message is taken before branching, so that the accepted cases can also show
    // that there was none.
    const std::string message = messageOf(F->takeFailure());
    if (!c.refused) {
      ASSERT_TRUE(S);
      EXPECT_EQ(message, "");
      continue;
    }
    EXPECT_FALSE(S);
    EXPECT_NE(message.find("The fused row-wise table of sums cannot be "
                           "stored as " +
                           Type::getElementName(c.kind).str() + ": row 1 "),
              std::string::npos)
        << message;
  }
}

/// The two rows quantized in the golden test: a ramp and a flat row.
const std::vector<float> goldenRows = {0, 1, 2, 3, 5, 5, 5, 5};

TEST_F(BuildersTensorTest, FusedRowsHoldCodesThenScaleAndOffset) {
  struct {
    // Comparing whole payloads pins the order of the parts and the rounding as well as the codes.
    // The two rows of 4 values need 2 * (4 + 8) = 24 bytes, 2 * (4 + 4) = 16, 2 * (2 + 8) = 20 and
    // 2 * (2 + 4) = 12, in the order of the cases.
    ElemKind kind;
    std::vector<uint8_t> bytes; // both rows
  } cases[] = {
      {ElemKind::UInt8FusedQTy,
       {0x00, 0x55, 0xAA, 0xFF, 0xC1, 0xC0, 0x40, 0x3C, 0,    0,    0,   0, 0,
        0,    0,    0,    0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0xA0, 0x40}},
      {ElemKind::UInt8FusedFP16QTy,
       {0x00, 0x55, 0xAA, 0xFF, 0x06, 0x22, 0x00, 0x00, 0, 0, 0, 0, 0x00, 0x3C,
        0x00, 0x45}},
      {ElemKind::UInt4FusedQTy,
       {0x50, 0xFA, 0xCD, 0xCC, 0x4C, 0x3E, 0,    0,    0,    0,
        0x00, 0x00, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0xA0, 0x40}},
      {ElemKind::UInt4FusedFP16QTy,
       {0x50, 0xFA, 0x66, 0x32, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3C, 0x00,
        0x45}},
  };
  Tensor table(ElemKind::FloatTy, {2, 4});
  // The table is filled in one copy because its {2, 4} floats lie contiguously, row after row,
  // like the vector.
  std::memcpy(table.getUnsafePtr(), goldenRows.data(), 8 * sizeof(float));
  for (const auto &c : cases) {
    // Three offsets with the end offset flag set make 2 bags, hence the 2 rows expected at the
    // bottom.
    auto *E = F->createEmbeddingBagByteRowwiseOffsets(
        "eb", table, fph({4}), ph(ElemKind::Int32ITy, {4}),
        ph(ElemKind::Int32ITy, {3}), c.kind, false, true, LengthsMode::Variable,
        NAN, false);
    auto *data = llvm::cast<Constant>(E->getData().getNode());
    const Tensor &payload = data->getPayload();
    // The sizes must agree before the payload is copied. For the fused kinds the element count is
    // also the byte count, so it can size the buffer directly.
    ASSERT_EQ(payload.size(), c.bytes.size());
    std::vector<uint8_t> got(payload.size());
    std::memcpy(got.data(), payload.getUnsafePtr(), got.size());
    EXPECT_EQ(got, c.bytes) << Type::getElementName(c.kind).str();
    EXPECT_EQ(dimsOf(E->getResult()), Dims({2, 4}));
  }
}

TEST_F(BuildersTensorTest, FusedCodesDecodeToTheTable) {
  // Every value decodes to within half a step of itself.
  Tensor table(ElemKind::FloatTy, {5, 3, 7});
  auto TH = table.getHandle<float>();
  for (size_t i = 0; i < TH.size(); ++i) {
    // The amplitude runs through 1 to 5, so rows hold both signs and the offset, the row's
    // minimum, is really exercised.
    TH.raw(i) = std::sin(float(i) * 0.7f) * float(1 + i % 5);
  }
  // The inner 3 * 7 dimensions flatten to 21 columns. An odd count is used on purpose: the last
  // 4-bit byte then holds one value and one unused half.
  const size_t rows = 5, cols = 21;
  for (ElemKind kind : {ElemKind::UInt8FusedQTy, ElemKind::UInt4FusedQTy}) {
    auto *S = F->createFusedRowwiseQuantizedSparseLengthsWeightedSum(
        "f", table, fph({4}), ph(ElemKind::Int64ITy, {4}),
        ph(ElemKind::Int32ITy, {2}), kind, false, LengthsMode::Variable, NAN);
    auto *data = llvm::cast<Constant>(S->getData().getNode());
    const bool fourBit = kind == ElemKind::UInt4FusedQTy;
    const size_t width = data->getOutput().dims()[1];
    EXPECT_EQ(width, (fourBit ? (cols + 1) / 2 : cols) + 8);
    // The padded half byte cannot be told from a value by the table's width, (19 - 8) * 2 = 22, so
    // the 4-bit result is one column wider than the source.
    EXPECT_EQ(dimsOf(S->getResult()),
              Dims({2, dim_t(fourBit ? cols + 1 : cols)}));
    const auto *bytes =
        reinterpret_cast<const uint8_t *>(data->getPayload().getUnsafePtr());
    for (size_t r = 0; r < rows; ++r) {
      const uint8_t *row = bytes + r * width;
      float scale, offset;
      // The trailer starts wherever the codes end, for instance at byte 21, so it is copied out
      // and not read through a float pointer, which would need alignment. Four bytes each are
      // right only for the kinds with float scales, the two used here.
      std::memcpy(&scale, row + width - 8, 4);
      std::memcpy(&offset, row + width - 4, 4);
      for (size_t j = 0; j < cols; ++j) {
        // Two 4-bit codes share a byte, the even column in the low half. Column 5 is in byte 2,
        // shifted down by 4.
        unsigned code = fourBit ? (row[j / 2] >> (4 * (j % 2))) & 0xF : row[j];
        float x = TH.raw(r * cols + j);
        // Rounding to the nearest code errs by at most half a step; the extra 1e-5 covers the
        // float arithmetic of encoding and decoding.
        EXPECT_NEAR(float(code) * scale + offset, x, scale * 0.5f + 1e-5f)
            << "row " << r << " column " << j;
      }
    }
  }
}

TEST_F(BuildersTensorTest, RowwiseQuantizedSumsOverAFloatTable) {
  Tensor table(ElemKind::FloatTy, {1000, 64});
  auto TH = table.getHandle<float>();
  for (size_t i = 0; i < TH.size(); ++i) {
    TH.raw(i) = std::cos(float(i)) * float(i % 7);
  }
  auto *idx = ph(ElemKind::Int64ITy, {30}, "idx");
  auto *len = ph(ElemKind::Int32ITy, {16}, "len");
  // The precision argument, Float16 here, decides the element type of the scales, the offsets, the
  // generated weights and the result together.
  auto *S = F->createRowwiseQuantizedSparseLengthsSum(
      "rs", table, idx, len, quantization::Schema(0), ElemKind::Float16Ty, true,
      LengthsMode::Variable, NAN);
  EXPECT_EQ(*S->getResult().getType(), Type(ElemKind::Float16Ty, {16, 64}));
  // There is no separate unweighted node: the plain sum becomes a weighted one with a splat of
  // ones, one weight for each of the 30 indices.
  expectCreated(
      {{K::SplatNodeKind, "rs_ones", {30}},
       {K::RowwiseQuantizedSparseLengthsWeightedSumNodeKind, "rs", {16, 64}}});
  auto *ones = llvm::cast<SplatNode>(S->getWeights().getNode());
  EXPECT_EQ(ones->getValue(), 1.0f);
  EXPECT_EQ(ones->getResult().getElementType(), ElemKind::Float16Ty);
  auto *data = llvm::cast<Constant>(S->getData().getNode());
  auto *scales = llvm::cast<Constant>(S->getScales().getNode());
  auto *offsets = llvm::cast<Constant>(S->getOffsets().getNode());
  EXPECT_EQ(data->getName(), "data");
  EXPECT_EQ(scales->getName(), "dataScales");
  EXPECT_EQ(offsets->getName(), "dataOffsets");
  // Scale 0 and offset 0 in the data type carry no meaning. Each row is decoded with its own
  // entries of the two constants beside it.
  EXPECT_EQ(*data->getType(0), Type(ElemKind::UInt8QTy, {1000, 64}, 0, 0));
  EXPECT_EQ(*scales->getType(0), Type(ElemKind::Float16Ty, {1000}));
  EXPECT_EQ(*offsets->getType(0), Type(ElemKind::Float16Ty, {1000}));
  EXPECT_TRUE(S->getUseFP16Accumulation());

  // Float scales, to decode exactly: within half a step (the minimum is
  // the row's offset).
  auto *W = F->createRowwiseQuantizedSparseLengthsWeightedSum(
      "rws", table, fph({30}), idx, len, quantization::Schema(0),
      ElemKind::FloatTy, false, LengthsMode::Variable, NAN);
  data = llvm::cast<Constant>(W->getData().getNode());
  EXPECT_EQ(data->getName(), "data__1");
  // The data, scales and offsets variables still mix both builds at this point: only data was
  // reassigned, so the scales and offsets are read from W directly.
  auto DH = data->getPayload().getHandle<uint8_t>();
  auto SH = llvm::cast<Constant>(W->getScales().getNode())
                ->getPayload()
                .getHandle<float>();
  auto OH = llvm::cast<Constant>(W->getOffsets().getNode())
                ->getPayload()
                .getHandle<float>();
  // A stride of 37 samples 28 rows from 0 to 999, the last row included, without checking all
  // 64000 values.
  for (size_t r = 0; r < 1000; r += 37) {
    for (size_t j = 0; j < 64; ++j) {
      float x = TH.raw(r * 64 + j);
      // The stored offset is a real number added after scaling, not an integer code subtracted
      // before it.
      EXPECT_NEAR(float(DH.raw(r * 64 + j)) * SH.raw(r) + OH.raw(r), x,
                  SH.raw(r) * 0.5f + 1e-5f);
    }
  }
}

TEST_F(BuildersTensorTest, RowwiseQuantizedSumOverStorage) {
  Constant *data = M.createConstant(ElemKind::UInt8QTy, {50, 8}, 0, 0, "d");
  auto *scales = fph({50}, "s"), *offsets = fph({50}, "o");
  // The table is already quantized here, so the splat and the sum are the only nodes, and the 12
  // ones again follow the index count.
  auto *S = F->createRowwiseQuantizedSparseLengthsSum(
      "rs", data, scales, offsets, ph(ElemKind::Int64ITy, {12}),
      ph(ElemKind::Int32ITy, {3}), ElemKind::FloatTy, false,
      LengthsMode::AllOne, 1.0f);
  expectCreated(
      {{K::SplatNodeKind, "rs_ones", {12}},
       {K::RowwiseQuantizedSparseLengthsWeightedSumNodeKind, "rs", {3, 8}}});
  EXPECT_EQ(S->getResult().getElementType(), ElemKind::FloatTy);
  EXPECT_EQ(S->getLengthsMode(), LengthsMode::AllOne);
}

//===----------------------------------------------------------------------===//
// Quantization, conversion and lookup tables
//===----------------------------------------------------------------------===//

TEST_F(BuildersTensorTest, QuantizationProfileStartsWithAnEmptyRange) {
  auto *in = fph({4, 4}, "x");
  // A node with two results is profiled through its second one, so that the recorded output number
  // has to be 1 and cannot pass by being a default.
  auto *GR = F->createGatherRanges("gr", fph({20}),
                                   ph(ElemKind::Int32ITy, {4, 3, 2}), 7);
  QuantizationProfileNode *P =
      F->createQuantizationProfile(bindings, "x", GR->getLengths(), 12);
  EXPECT_EQ(P->getName(), "QI_x");
  EXPECT_EQ(P->getNumResults(), 0u);
  EXPECT_EQ(P->getProfiledNodeName(), "gr");
  EXPECT_EQ(P->getProfiledOutputNumber(), 1u);
  auto *hist = llvm::cast<Placeholder>(P->getHistogram().getNode());
  auto *info = llvm::cast<Placeholder>(P->getComputationInfo().getNode());
  EXPECT_EQ(hist->getName(), "histogram_x");
  EXPECT_EQ(info->getName(), "CI_x");
  EXPECT_FALSE(hist->isTrainable());
  EXPECT_FALSE(info->isTrainable());
  EXPECT_EQ(*hist->getType(0), Type(ElemKind::FloatTy, {12}));
  EXPECT_EQ(*info->getType(0), Type(ElemKind::FloatTy, {2}));
  for (float v : bindings.get(hist)->getHandle<float>()) {
    EXPECT_EQ(v, 0.0f);
  }
  uint32_t bits[2];
  // The two floats are compared as bits, which leaves no room for rounding. The minimum starts at
  // the largest float and the maximum at its negative, so the first finite value seen replaces
  // both.
  std::memcpy(bits, bindings.get(info)->getUnsafePtr(), sizeof(bits));
  EXPECT_EQ(bits[0], 0x7F7FFFFFu);
  EXPECT_EQ(bits[1], 0xFF7FFFFFu);

  // A second profile of the same name gets storage of its own.
  QuantizationProfileNode *P2 =
      F->createQuantizationProfile(bindings, "x", in, 4);
  EXPECT_NE(P2->getHistogram().getNode(), hist);
  EXPECT_EQ(P2->getHistogram().getNode()->getName(), "histogram_x__1");
  // A placeholder can be profiled as well: the recorded name is then its own, with output 0.
  EXPECT_EQ(P2->getProfiledNodeName(), "x");
  EXPECT_EQ(P2->getProfiledOutputNumber(), 0u);
}

/// The reference functions of the fixed tables: log(0) is -inf.
float refLog(float x) { return float(std::log(double(x))); }
// For large arguments this returns infinity, and the sigmoid below divides by it to get 0. Both
// outcomes are defined, and expectTable turns an infinity into the highest or lowest code.
float refExp(float x) { return std::exp(x); }
float refTanh(float x) { return std::tanh(x); }
float refSigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// Recomputes a table entry by entry and compares it with the constant. T must match the element
// type of the mapping. The ASSERT inside the loop stops at the first wrong entry, so a bad
// 65536-entry table gives one message.
template <class T>
void expectTable(const Constant *mapping, TypeRef in, TypeRef out,
                 float (*f)(float), const char *what) {
  // Entry 0 belongs to the lowest code of the input type, so entry k stands for the code qmin + k.
  // The last branch serves the 16-bit inputs.
  const int64_t qmin = in->getElementType() == ElemKind::UInt8QTy  ? 0
                       : in->getElementType() == ElemKind::Int8QTy ? -128
                                                                   : -32768;
  // One entry for every code of the input type: 256 for 8 bits and 65536 for 16.
  const size_t entries = size_t(1) << (8 * in->getElementSize());
  ASSERT_EQ(mapping->getPayload().size(), entries) << what;
  auto H = mapping->getPayload().getHandle<T>();
  for (size_t k = 0; k < entries; ++k) {
    // With scale 0.5 and offset 3, entry 0 of an i8 table stands for 0.5 * (-128 - 3) = -65.5.
    double x =
        double(in->getScale()) * double(qmin + int64_t(k) - in->getOffset());
    float v = f(float(x)) / out->getScale() + float(out->getOffset());
    // The logarithm of a negative input ends up here, and comparing such entries would have no
    // meaning.
    if (std::isnan(v)) {
      continue; // no table value stands for it
    }
    // Rounding and clamping are done in double because a float cannot represent the largest int32
    // exactly. Infinities pass through the rounding and are caught by the clamp.
    double q = std::nearbyint(double(v));
    q = std::max(double(std::numeric_limits<T>::min()),
                 std::min(double(std::numeric_limits<T>::max()), q));
    ASSERT_EQ(int64_t(H.raw(k)), int64_t(q)) << what << " entry " << k;
  }
}

TEST_F(BuildersTensorTest, IntLookupTablesCoverEveryInputValue) {
  struct {
    const char *what;
    float (*ref)(float);
  } fns[] = {{"log", refLog},
             {"exp", refExp},
             {"tanh", refTanh},
             {"sigmoid", refSigmoid}};
  // The input type sets how many entries there are, and the output type their width, scale and
  // offset. In the last case exp(1) / 0.01 is about 272, which has to end at 127.
  struct {
    ElemKind in;
    float inScale;
    int32_t inOffset;
    ElemKind out;
    float outScale;
    int32_t outOffset;
  } types[] = {
      {ElemKind::Int8QTy, 0.5f, 3, ElemKind::Int8QTy, 0.05f, -2},
      {ElemKind::UInt8QTy, 0.25f, 10, ElemKind::Int16QTy, 0.001f, 7},
      // A uint8 result has a uint8 table, as its type says.
      {ElemKind::UInt8QTy, 0.1f, 128, ElemKind::UInt8QTy, 0.004f, 3},
      {ElemKind::Int16QTy, 0.25f, 0, ElemKind::Int32QTy, 1e-6f, 0},
      {ElemKind::Int8QTy, 1.0f, 0, ElemKind::Int8QTy, 0.01f, 0}, // clamps
  };
  for (const auto &t : types) {
    auto *in =
        M.createPlaceholder(t.in, {3, 3}, t.inScale, t.inOffset, "in", false);
    TypeRef out = M.uniqueType(t.out, {3, 3}, t.outScale, t.outOffset);
    for (const auto &fn : fns) {
      IntLookupTableNode *N;
      // The reference function also selects the builder, by comparing pointers, so the two cannot
      // drift apart within a pass.
      if (fn.ref == refLog) {
        N = F->createIntLog("t", in, out);
      } else if (fn.ref == refExp) {
        N = F->createIntExp("t", in, out);
      } else if (fn.ref == refTanh) {
        N = F->createIntTanh("t", in, out);
      } else {
        N = F->createIntSigmoid("t", in, out);
      }
      EXPECT_EQ(N->getResult().getType(), out);
      EXPECT_EQ(N->getInput(), NodeValue(in));
      auto *mapping = llvm::cast<Constant>(N->getMapping().getNode());
      // Each pass adds another mapping to the same module, so later ones are suffixed and only the
      // prefix is fixed.
      EXPECT_TRUE(mapping->getName().startswith("mapping"));
      TypeRef mt = mapping->getType(0);
      EXPECT_EQ(mt->getElementType(), t.out);
      EXPECT_EQ(mt->getScale(), t.outScale);
      EXPECT_EQ(mt->getOffset(), t.outOffset);
      // The handle type has to match the element type of the table, which is only known at run
      // time. Int32 takes the default branch.
      switch (t.out) {
      case ElemKind::Int8QTy:
        expectTable<int8_t>(mapping, in->getType(0), out, fn.ref, fn.what);
        break;
      case ElemKind::UInt8QTy:
        expectTable<uint8_t>(mapping, in->getType(0), out, fn.ref, fn.what);
        EXPECT_TRUE(N->verify());
        break;
      case ElemKind::Int16QTy:
        expectTable<int16_t>(mapping, in->getType(0), out, fn.ref, fn.what);
        break;
      default:
        expectTable<int32_t>(mapping, in->getType(0), out, fn.ref, fn.what);
        break;
      }
    }
  }
}

TEST_F(BuildersTensorTest, IntLogOfZeroIsTheLowestCode) {
  // i8 with offset 3: the stored 3 is the real 0, entry 3 + 128. log(0) is
  // -inf, the lowest code of every result type; a finite stand-in for it
  // (-87.33655) was the code -87 at scale 1, and -77 with offset 10.
  struct {
    ElemKind kind;
    float scale;
    int32_t offset;
    int64_t lowest;
  } results[] = {
      {ElemKind::Int8QTy, 1.0f, 0, -128},
      {ElemKind::Int8QTy, 1.0f, 10, -128},
      {ElemKind::Int8QTy, 0.5f, 0, -128},
      {ElemKind::Int16QTy, 0.001f, 0, -32768},
      {ElemKind::Int32QTy, 1e-6f, 0, std::numeric_limits<int32_t>::min()},
  };
  // Dividing -inf by a scale and adding an offset leaves -inf, so the lowest code is expected
  // whatever the result's scale and offset are.
  auto *in = qph(ElemKind::Int8QTy, {4}, 0.5f, 3);
  for (const auto &r : results) {
    TypeRef out = M.uniqueType(r.kind, {4}, r.scale, r.offset);
    auto *N = F->createIntLog("log", in, out);
    const Tensor &table =
        llvm::cast<Constant>(N->getMapping().getNode())->getPayload();
    const int64_t entry =
        r.kind == ElemKind::Int8QTy    ? table.getHandle<int8_t>().raw(131)
        : r.kind == ElemKind::Int16QTy ? table.getHandle<int16_t>().raw(131)
                                       : table.getHandle<int32_t>().raw(131);
    EXPECT_EQ(entry, r.lowest) << out->toString();
  }
  TypeRef out = M.uniqueType(ElemKind::Int8QTy, {4}, 1.0f, 0);
  // Saturation, not wrapping: exp(62) is far beyond the i8 range.
  auto *E = F->createIntExp("exp", in, out);
  // Entry 255 is the code 127, which stands for 0.5 * (127 - 3) = 62.
  EXPECT_EQ(llvm::cast<Constant>(E->getMapping().getNode())
                ->getPayload()
                .getHandle<int8_t>()
                .raw(255),
            127);
}

TEST_F(BuildersTensorTest, IntLookupTableFromValues) {
  auto *in = qph(ElemKind::Int8QTy, {4}, 0.5f, 0);
  TypeRef out = M.uniqueType(ElemKind::Int16QTy, {4}, 0.25f, 2);
  std::vector<int16_t> values = {1, -2, 3, 32767};
  // The mapping has as many entries as values were given, 4, although an i8 input has 256 codes.
  // The builder copies the table without judging its length.
  auto *N = F->createIntLookupTable<int16_t>("lut", in, values, out);
  auto *mapping = llvm::cast<Constant>(N->getMapping().getNode());
  EXPECT_EQ(mapping->getName(), "mapping");
  EXPECT_EQ(*mapping->getType(0), Type(ElemKind::Int16QTy, {4}, 0.25f, 2));
  EXPECT_EQ(mapping->getLayout(), "*");
  auto H = mapping->getPayload().getHandle<int16_t>();
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(H.raw(i), values[i]);
  }
  EXPECT_EQ(N->getResult().getType(), out);
}

TEST_F(BuildersTensorTest, ConversionResultTypes) {
  auto *in = qph(ElemKind::Int8QTy, {2, 3}, 0.5f, 1);
  QuantizeNode *Q =
      F->createQuantize("q", fph({2, 3}), ElemKind::Int16QTy, 0.125f, -4);
  EXPECT_EQ(Q->getResult().getType(),
            M.uniqueType(ElemKind::Int16QTy, {2, 3}, 0.125f, -4));

  DequantizeNode *D = F->createDequantize("d", in, ElemKind::Float16Ty);
  EXPECT_EQ(D->getResult().getType(),
            M.uniqueType(ElemKind::Float16Ty, {2, 3}));
  // The shape {6} differs from the input's {2, 3}, which shows that a given result type is used as
  // it is.
  TypeRef given = M.uniqueType(ElemKind::FloatTy, {6});
  EXPECT_EQ(F->createDequantize("d", in, given)->getResult().getType(), given);

  Type rescale(ElemKind::Int8QTy, {2, 3}, 0.25f, 0);
  EXPECT_EQ(F->createRescaleQuantized("r", in, &rescale)->getResult().getType(),
            M.uniqueType(rescale));

  EXPECT_EQ(F->createConvertTo("c", in, given)->getResult().getType(), given);
  // Converting to a plain element type keeps the shape but must not inherit the input's scale of
  // 0.5, hence the check for 0.
  TypeRef converted =
      F->createConvertTo("c", in, ElemKind::Int32ITy)->getResult().getType();
  EXPECT_EQ(converted, M.uniqueType(ElemKind::Int32ITy, {2, 3}));
  EXPECT_EQ(converted->getScale(), 0.0f);

  auto *L = F->createLookupTable("lut", in, LUTOperator::TANH, {0.5f, 2.0f},
                                 fph({256}, "table"),
                                 ph(ElemKind::Int32ITy, {256}, "idx"), given);
  EXPECT_EQ(L->getResult().getType(), given);
  EXPECT_EQ(L->getOperator(), LUTOperator::TANH);
  EXPECT_EQ(L->getOperatorArgs(), llvm::ArrayRef<float>({0.5f, 2.0f}));
}

TEST_F(BuildersTensorTest, DequantizingFusedRowsDropsTheirScaleAndOffset) {
  // Dequantizing gives one float column for each stored value: the width less the trailer, doubled
  // for 4-bit codes. A row of just 8 bytes is all trailer and leaves 0 columns, which is accepted.
  struct {
    ElemKind kind;
    dim_t width;
    dim_t values;
  } cases[] = {
      {ElemKind::UInt8FusedQTy, 72, 64},     // 8 bytes of float
      {ElemKind::UInt8FusedFP16QTy, 68, 64}, // 4 bytes of float16
      {ElemKind::UInt4FusedQTy, 40, 64},     // two values a byte
      {ElemKind::UInt4FusedFP16QTy, 36, 64}, {ElemKind::UInt8FusedQTy, 8, 0},
  };
  for (const auto &c : cases) {
    auto *in = M.createPlaceholder(c.kind, {5, c.width}, 1.0f, 0, "f", false);
    DequantizeNode *D = F->createDequantize("d", in, ElemKind::FloatTy);
    EXPECT_EQ(*D->getResult().getType(), Type(ElemKind::FloatTy, {5, c.values}))
        << Type::getElementName(c.kind).str();
  }
}

TEST_F(BuildersTensorTest, BoxCoxAndRpnProposals) {
  auto *data = fph({4, 3});
  auto *B =
      F->createBatchBoxCox("bc", data, fph({3}, "l1"), fph({3}, "l2"), 1e-6f);
  EXPECT_EQ(B->getResult().getType(), data->getType(0));
  EXPECT_EQ(B->getEpsilon(), 1e-6f);

  auto *r0 = qph(ElemKind::Int8QTy, {10, 5}, 0.5f, 1);
  auto *r1 = fph({20, 5});
  auto *p0 = fph({10}), *p1 = fph({20});
  // The result takes its element type, scale, offset and 5 columns from the first input, since the
  // second is plain float. Its row count is the given limit of 7.
  auto *C = F->createCollectRpnProposals("rpn", {r0, r1}, {p0, p1}, 5, 2, 7);
  EXPECT_EQ(*C->getResult().getType(),
            Type(ElemKind::Int8QTy, {7, 5}, 0.5f, 1));
  EXPECT_EQ(C->getRoisIn().size(), 2u);
  EXPECT_EQ(C->getRoisProbsIn().size(), 2u);
  EXPECT_EQ(C->getRpnMaxLevel(), 5);
  EXPECT_EQ(C->getRpnMinLevel(), 2);
  EXPECT_EQ(C->getRpnPostNmsTopN(), 7u);
}

TEST_F(BuildersTensorTest, WeightedSumChainsMulsAndAdds) {
  auto *d0 = fph({2, 3}, "d0"), *d1 = fph({2, 3}, "d1");
  auto *w0 = fph({1}, "w0"), *w1 = fph({1}, "w1");
  Node *last = F->createWeightedSum("ws", {d0, d1}, {w0, w1});
  // A splat starts the running sum, and each data value then adds a broadcast, a product and an
  // addition. The number in a name is the position of the data value.
  expectCreated({{K::SplatNodeKind, "ws_splat", {2, 3}},
                 {K::BroadcastNodeKind, "ws_bcastWeight0", {2, 3}},
                 {K::MulNodeKind, "ws_mul0", {2, 3}},
                 {K::AddNodeKind, "ws_add0", {2, 3}},
                 {K::BroadcastNodeKind, "ws_bcastWeight1", {2, 3}},
                 {K::MulNodeKind, "ws_mul1", {2, 3}},
                 {K::AddNodeKind, "ws_add1", {2, 3}}});
  // Each addition has the new product on the left and the running sum on the right, so following
  // the right operands from the last node leads back to the splat.
  auto *add1 = llvm::cast<AddNode>(last);
  auto *add0 = llvm::cast<AddNode>(add1->getRHS().getNode());
  EXPECT_TRUE(llvm::isa<SplatNode>(add0->getRHS().getNode()));
  auto *mul0 = llvm::cast<MulNode>(add0->getLHS().getNode());
  EXPECT_EQ(mul0->getRHS(), NodeValue(d0));
  EXPECT_EQ(llvm::cast<BroadcastNode>(mul0->getLHS().getNode())->getAxis(), 0u);
}

//===----------------------------------------------------------------------===//
// Refused arguments
//===----------------------------------------------------------------------===//

using BuildersTensorDeathTest = BuildersTensorTest;

// EXPECT_DEATH runs its statement in a child process and matches the text as a regular expression,
// which is why the caret is escaped. GoogleTest runs suites whose names end in DeathTest before
// the others.
TEST_F(BuildersTensorDeathTest, IntLookupTableRefusesWideInputs) {
  TypeRef out = M.uniqueType(ElemKind::Int32QTy, {4}, 1.0f, 0);
  auto *i32 = qph(ElemKind::Int32QTy, {4}, 1.0f, 0);
  EXPECT_DEATH(F->createIntTanh("t", i32, out),
               "createIntLookupTable: a table over the i32 input would need "
               "2\\^32 entries");
  auto *f = fph({4});
  // A float input has no integer codes to enumerate, so it is turned away by the same limit as a
  // wide integer.
  EXPECT_DEATH(F->createIntLookupTable(
                   "t", f, [](float x) { return x; }, out),
               "inputs of at most 16 bits");
}

TEST_F(BuildersTensorDeathTest, FusedBuildersNeedAFusedTable) {
  // The element type is an ordinary 8-bit quantized one, whose rows have no scale and offset of
  // their own at the end.
  auto *data = qph(ElemKind::UInt8QTy, {10, 16}, 1.0f, 0);
  EXPECT_DEATH(F->createFusedRowwiseQuantizedSparseLengthsWeightedSum(
                   "f", data, fph({4}), ph(ElemKind::Int64ITy, {4}),
                   ph(ElemKind::Int32ITy, {2}), false, LengthsMode::Variable,
                   NAN),
               "Check failed: isFusedQuantizedElemKind\\(data.getElementType\\("
               "\\)\\) Must use a fused ElemKind for data.");
  // The aborted build happened in the child process, so the function in this process still has no
  // nodes.
  EXPECT_TRUE(F->getNodes().empty());
}

TEST_F(BuildersTensorDeathTest,
       RowwiseQuantizingNeedsAFloatOrFloat16Precision) {
  Tensor table(ElemKind::FloatTy, {4, 4});
  table.zero();
  // The precision argument is the type in which scales and offsets are stored, so an integer kind
  // is refused. The table itself is valid, which leaves the precision as the reason.
  EXPECT_DEATH(F->createRowwiseQuantizedSparseLengthsWeightedSum(
                   "r", table, fph({4}), ph(ElemKind::Int64ITy, {4}),
                   ph(ElemKind::Int32ITy, {2}), quantization::Schema(0),
                   ElemKind::Int8QTy, false, LengthsMode::Variable, NAN),
               "Unsupported precision for RWQ-SLWS.");
}

TEST_F(BuildersTensorDeathTest, RowwiseQuantizedFullyConnectedNeedsAConstant) {
  // The row ranges are read from the weights while the node is built, and a placeholder has no
  // payload at that time.
  EXPECT_DEATH(F->createRowwiseQuantizedFullyConnected(
                   "r", fph({2, 4}), fph({3, 4}, "w"), fph({3}, "b"),
                   M.uniqueType(ElemKind::FloatTy, {2, 3}),
                   quantization::Schema(0), false),
               "Expected RowwiseQuantizedFullyConnected weights to be a "
               "Constant");
}

TEST_F(BuildersTensorDeathTest, MeaninglessArgumentsAreRefused) {
  struct {
    const char *what;
    // The lambdas run only inside EXPECT_DEATH, each in its own child process, so a case cannot
    // disturb the module for the next one.
    std::function<void()> build;
    const char *message;
  } cases[] = {
      {"fc axis",
       [&] {
         // Axis 3 would still be valid for this rank and give a single column; 4 is the first
         // value out of range.
         F->createFullyConnected("fc", fph({2, 3, 4}), fph({12, 2}, "w"),
                                 fph({2}, "b"), 4);
       },
       "createFullyConnected: axis 4 for an input of rank 3"},
      {"gather batch dims",
       [&] {
         // Two batch dimensions use up both dimensions of the data and leave none to gather from.
         F->createGather("g", fph({2, 3}), ph(ElemKind::Int64ITy, {4}), 2);
       },
       "createGather: batch dims 2"},
      {"gather-nd tuple",
       [&] {
         F->createGatherND("g", fph({2, 3}), ph(ElemKind::Int64ITy, {4, 3}), 0);
       },
       "createGatherND: index tuples of 3"},
      {"space-to-depth block",
       [&] {
         // The height and width are divided by the block size, so 0 has to be caught before that.
         F->createSpaceToDepth("s", fph({1, 4, 4, 1}), 0);
       },
       "createSpaceToDepth: block size 0"},
      {"depth-to-space channels",
       [&] {
         // A block of 2 takes 2 * 2 = 4 channels for each output channel, and 6 cannot be divided
         // that way.
         F->createDepthToSpace("d", fph({1, 2, 2, 6}), 2, true);
       },
       "createDepthToSpace: 6 channels are not a multiple of 4"},
      {"resize scales",
       [&] {
         // Fewer scales than dimensions are accepted by the resize builders, more are not.
         F->createResizeNearest("r", fph({4, 4}), {1, 2, 3});
       },
       "createResizeNearest: 3 scales for an input of rank 2"},
      {"negative resize scale",
       [&] {
         F->createResizeBilinear("r", fph({4, 4}), {1, -2});
       },
       "createResizeBilinear: dimension 1 of 4 scaled by -2"},
      {"label count",
       [&] {
         F->createSparseLabelSplit("s", ph(ElemKind::Int32ITy, {2}),
                                   ph(ElemKind::Int64ITy, {6}), fph({6}), 0);
       },
       "createSparseLabelSplit: no labels"},
      {"bag end offset",
       [&] {
         // With the end flag the bag count is the number of offsets less one, so at least one
         // offset is required.
         F->createEmbeddingBag(
             "e", fph({10, 4}), fph({3}), ph(ElemKind::Int32ITy, {3}),
             ph(ElemKind::Int32ITy, {0}), true, LengthsMode::Variable, NAN);
       },
       "createEmbeddingBag: dimension 0 of the offsets is 0, less than 1"},
      {"one table offset",
       [&] {
         // A single table offset delimits 1 - 1 = 0 tables, and the bags could not be divided
         // among them.
         F->createBatchedUnaryEmbeddingsBags(
             "u", fph({2, 5, 1}), ph(ElemKind::Int32ITy, {1}),
             ph(ElemKind::Int32ITy, {4}), ph(ElemKind::Int32ITy, {5}));
       },
       "createBatchedUnaryEmbeddingsBags: the table offsets name no table"},
      {"pairwise without inputs",
       [&] { F->createBatchedPairwiseDotProduct("p", {}); },
       "createBatchedPairwiseDotProduct: no inputs"},
      {"normalization channel",
       [&] {
         F->createBatchNormalization(bindings, "bn", fph({2, 3}), 2, 1e-5f,
                                     0.9f);
       },
       "createBatchNormalization: dimension 2 of the input is read"},
      {"narrow fused table",
       [&] {
         // Six bytes cannot hold the 8-byte trailer of this kind, while a width of exactly 8 is
         // valid and means no values.
         F->createDequantize("d",
                             M.createPlaceholder(ElemKind::UInt8FusedQTy,
                                                 {3, 6}, 1.0f, 0, "f", false),
                             ElemKind::FloatTy);
       },
       "createDequantize: dimension 1 of the fused table is 6, less than 8"},
      {"weighted sum weights",
       [&] {
         F->createWeightedSum("w", {fph({2}), fph({2})}, {fph({1})});
       },
       "createWeightedSum: 1 weights for 2 data values"},
  };
  for (const auto &c : cases) {
    EXPECT_DEATH(c.build(), c.message) << c.what;
  }
}

TEST_F(BuildersTensorDeathTest, ShapesBeyondThirtyTwoBitsAreRefused) {
  struct {
    const char *what;
    std::function<void()> build;
    const char *message;
  } cases[] = {
      {"flattened columns",
       [&] {
         // Axis 0 multiplies everything into the columns: 65536 * 65536 * 2 = 8589934592.
         // Placeholders allow such shapes to be described without storage for them.
         F->createFullyConnected("fc", fph({65536, 65536, 2}), fph({2, 2}, "w"),
                                 fph({2}, "b"), 0);
       },
       "createFullyConnected: columns 8589934592 does not fit a dimension"},
      {"flattened rows",
       [&] {
         // Here the rows overflow by the smallest possible amount: 65536 * 65536 is 2^32, one more
         // than 32 bits can hold.
         F->createFullyConnected("fc", fph({65536, 65536, 1}), fph({1, 2}, "w"),
                                 fph({2}, "b"), 2);
       },
       "createFullyConnected: rows 4294967296 does not fit a dimension"},
      {"space-to-depth channels",
       [&] {
         // The channels grow by the square of the block: 2^30 * 16 = 2^34.
         F->createSpaceToDepth("s", fph({1, 1, 1, 1u << 30}), 4);
       },
       "createSpaceToDepth: channels 17179869184 does not fit a dimension"},
      {"depth-to-space height",
       [&] {
         // Zero channels are a multiple of any block, so this input gets past the channel check
         // and reaches the height, 65536 * 65536.
         F->createDepthToSpace("d", fph({1, 65536, 1, 0}), 65536, true);
       },
       "createDepthToSpace: height 4294967296 does not fit a dimension"},
      {"resize",
       [&] {
         // The product is 4 * 2e9 = 8e9. The expected text stops before the scale, so the way that
         // number is printed is not tied down.
         F->createResizeNearest("r", fph({4, 4}), {1, 2e9f});
       },
       "createResizeNearest: dimension 1 of 4 scaled by"},
      {"total dims",
       [&] {
         auto *i32 = ph(ElemKind::Int32ITy, {3});
         F->createIntNBitSplitEmbeddingBags(
             "nb", i32, i32, i32, i32, i32, ph(ElemKind::Int32ITy, {5}),
             int64_t(1) << 32, i32, ph(ElemKind::Int32ITy, {41}),
             SplitEmbeddingPoolingMode::EP_SUM,
             SplitEmbeddingSparseType::EST_FLOAT);
       },
       "createIntNBitSplitEmbeddingBags: total dims 4294967296 does not fit"},
  };
  for (const auto &c : cases) {
    EXPECT_DEATH(c.build(), c.message) << c.what;
  }
}

TEST(BuildersTensorVerify, DequantizedFusedRowsVerify) {
  // The builder drops the scale and offset columns; verification agrees.
  for (ElemKind kind : {ElemKind::UInt8FusedQTy, ElemKind::UInt8FusedFP16QTy,
                        ElemKind::UInt4FusedQTy,
                        ElemKind::UInt4FusedFP16QTy}) {
    Module M;
    Function *F = M.createFunction("f");
    // A width of 16 gives a different column count for each kind, in loop order 16 - 8 = 8, 16 - 4
    // = 12, (16 - 8) * 2 = 16 and (16 - 4) * 2 = 24, so builder and verifier must agree on each
    // layout.
    Placeholder *in =
        M.createPlaceholder(M.uniqueType(kind, {3, 16}, 1.0f, 0), "in", false);
    auto *dq = F->createDequantize("dq", in, ElemKind::FloatTy);
    F->createSave("save", dq);
    // Capturing has to begin before verify() and end after it. The empty text shows that nothing
    // was reported, beyond the return value being true.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(F->verify()) << Type::getElementName(kind).str();
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors, "") << Type::getElementName(kind).str();
  }
}

using BuildersLookupTableTest = GraphBuilderTest;

//===----------------------------------------------------------------------===//
// Integer lookup tables from given values
//===----------------------------------------------------------------------===//

TEST_F(BuildersLookupTableTest, IntLookupTableConstantsHoldTheTableAsGiven) {
  NodeValue in = qinput({6}, 0.5f, 2, "in");
  TypeRef out8 = M.uniqueType(ElemKind::Int8QTy, {6}, 0.25f, -3);
  std::vector<int8_t> table8(256);
  for (size_t i = 0; i < table8.size(); ++i) {
    // Because 37 is odd, i * 37 runs through all 256 byte values once, in a scrambled order: -128,
    // -91, -54 and so on, wrapping past 127. A shifted, sorted or truncated copy would differ.
    table8[i] = int8_t(int(i * 37) - 128);
  }
  IntLookupTableNode *N8 =
      F->createIntLookupTable<int8_t>("lut8", in, table8, out8);
  Constant *mapping8 = constantOf(N8, IntLookupTableNode::MappingIdx);
  EXPECT_EQ(mapping8->getName(), "mapping");
  EXPECT_EQ(*mapping8->getType(0), Type(ElemKind::Int8QTy, {256}, 0.25f, -3));
  // Elements are one byte wide, so the element count is also the number of bytes to compare.
  EXPECT_EQ(0, std::memcmp(mapping8->getPayload().getUnsafePtr(),
                           table8.data(), table8.size()));
  EXPECT_EQ(N8->getResult().getType(), out8);
  EXPECT_EQ(N8->getInput(), in);

  // A second table gets its own, uniquely named constant.
  TypeRef out32 = M.uniqueType(ElemKind::Int32QTy, {6}, 2.0f, 5);
  // Values of 70000 in either direction do not fit 16 bits, so a copy through a narrower type
  // would show.
  const std::vector<int32_t> table32 = {-70000, 0, 70000};
  IntLookupTableNode *N32 =
      F->createIntLookupTable<int32_t>("lut32", in, table32, out32);
  Constant *mapping32 = constantOf(N32, IntLookupTableNode::MappingIdx);
  EXPECT_EQ(mapping32->getName(), "mapping__1");
  EXPECT_EQ(*mapping32->getType(0), Type(ElemKind::Int32QTy, {3}, 2.0f, 5));
  auto H32 = mapping32->getPayload().getHandle<int32_t>();
  EXPECT_EQ(std::vector<int32_t>(H32.begin(), H32.end()), table32);

  // An empty table is built and refused by verification.
  IntLookupTableNode *empty = F->createIntLookupTable<int8_t>(
      "lut0", in, llvm::ArrayRef<int8_t>(), out8);
  EXPECT_EQ(*constantOf(empty, IntLookupTableNode::MappingIdx)->getType(0),
            Type(ElemKind::Int8QTy, {0}, 0.25f, -3));
  // The builder accepts any table length, and the node's own verification is where an unusable one
  // is rejected. The 256-entry table built first still passes.
  EXPECT_FALSE(empty->verify());
  EXPECT_TRUE(N8->verify());
}

} // namespace
