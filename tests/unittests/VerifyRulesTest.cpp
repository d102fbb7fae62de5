// Verification rules over every kind: valid nodes verify silently, alone,
// made by the builders and together in one function.
//
// Each case breaks one thing of a valid node and compares the whole report
// its rule prints.

#include "VerifyRulesTestSupport.h"

#include "llvm/ADT/STLFunctionalExtras.h"

#include "gtest/gtest.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace tarq;

namespace {

using namespace tarq::test;

using VerifyRules = VerifyRulesFixture;

// ---------------------------------------------------------------------------
// A whole function of these kinds verifies silently.

TEST_F(VerifyRules, ValidGraphVerifies) {
  Placeholder *in = M.createPlaceholder(T(f32, {1, 5, 5, 3}), "in", false);
  auto *conv = F->addNode(new ConvolutionNode(
      "conv", T(f32, {1, 3, 3, 4}), in,
      M.createConstant(T(f32, {4, 3, 3, 3}), "filter"),
      M.createConstant(T(f32, {4}), "bias"), {3, 3}, {2, 2}, {1, 1, 1, 1}, 1,
      {1, 1}, NHWC, FusedActivation::NONE, {}));
  auto *pool = F->addNode(new MaxPoolNode("pool", T(f32, {1, 1, 1, 4}),
                                          T(idx64, {1, 1, 1, 4}), conv,
                                          {3, 3}, {3, 3}, {0, 0, 0, 0}, NHWC));
  auto *flat = F->addNode(new BatchedReduceAddNode(
      "flat", T(f32, {1, 4}), F->addNode(new BatchedReduceAddNode(
                                  "sum", T(f32, {1, 1, 4}), pool, 1)),
      1));
  auto *fc = F->addNode(new FullyConnectedNode(
      "fc", T(f32, {1, 2}), flat, M.createConstant(T(f32, {4, 2}), "w"),
      M.createConstant(T(f32, {2}), "b")));
  auto *sum = F->addNode(new AddNode("add", T(f32, {1, 2}), fc, fc));
  auto *sm = F->addNode(new SoftMaxNode(
      "sm", T(f32, {1, 2}), sum,
      M.createPlaceholder(T(idx64, {1, 1}), "selected", false)));
  F->addNode(new SaveNode("save", sm,
                          M.createPlaceholder(T(f32, {1, 2}), "out", false)));
  for (Constant *C : M.getConstants()) {
    C->getPayloadMutable().zero();
  }
  auto [ok, printed] = verifyCapturing(F);
  EXPECT_TRUE(ok);
  EXPECT_EQ(printed, "");
}

// Arguments of valid nodes beyond the defaults: edge cases that pass.
TEST_F(VerifyRules, EdgeCasesThatPass) {
  runPassingRecipeCases({
      // Lengths of a lengths sum may be of any kind.
      {"LengthsSum", {{"Lengths", "i64[S:1 O:0]<4>"}}},
      // The byte row-wise bag takes 32-bit offsets too.
      {"EmbeddingBagByteRowwiseOffsets", {{"Offsets", "index32<4>"}}},
      // 4-bit rows pack two values per byte: 10 values need 5 + 8 bytes.
      {"FusedRowwiseQuantizedSparseLengthsWeightedSum",
       {{"Data", "ui4fused[S:1 O:0]<10 x 13>"}, {"Result", "float<4 x 10>"}}},
      {"FusedRowwiseQuantizedSparseLengthsWeightedSum",
       {{"Data", "ui8fusedfp16[S:1 O:0]<10 x 14>"},
        {"Result", "float16<4 x 10>"}}},
      // Scalar lengths put no dimension in front of the mask.
      {"SparseToDenseMask",
       {{"Lengths", "index32<>"}, {"Result", "float<4 x 2>"}}},
      // The sigmoid's quantized path compares kinds and shapes only.
      {"Sigmoid",
       {{"Input", "i8[S:0.5 O:0]<2 x 3>"}, {"Result", "i8[S:0.25 O:3]<2 x 3>"}}},
      // Gather with batch dims keeps Data's leading dims and all of
      // Indices'.
      {"Gather",
       {{"Data", "float<2 x 5 x 4>"},
        {"BatchDims", "1"},
        {"Result", "float<2 x 2 x 3 x 4>"}}},
      {"GatherND",
       {{"Indices", "index64<2 x 2 x 1>"},
        {"BatchDims", "1"},
        {"Result", "float<2 x 2 x 4>"}}},
      // A cumulative scatter does not compare quantization parameters.
      {"ScatterData",
       {{"Data", "i8[S:0.5 O:1]<4 x 5 x 6>"},
        {"Slices", "i8[S:0.25 O:2]<2 x 5 x 6>"},
        {"Cumulative", "1"}}},
      {"ConvertTo",
       {{"Input", "ui8fused[S:1 O:0]<4 x 12>"},
        {"Result", "ui8fusedfp16[S:1 O:0]<4 x 8>"}}},
      // Scale 1.5 on a dimension of 3 gives 4.
      {"ResizeNearest",
       {{"Input", "float<1 x 3 x 4 x 3>"},
        {"Scale", "1,1.5,2,1"},
        {"Result", "float<1 x 4 x 8 x 3>"}}},
      {"NonMaxSuppression",
       {{"IsTFVersion4", "1"}, {"Boxes", "float<10 x 4>"}, {"Scores", "float<10>"}}},
      // Without regular suppression, no more detections than anchors.
      {"TFLiteDetectionPostProcess",
       {{"MaxDetections", "12"},
        {"DetectionBoxes", "float<10 x 4>"},
        {"DetectionClasses", "index32<10>"},
        {"DetectionScores", "float<10>"}}},
      // An input of exactly one window.
      {"AudioSpectrogram",
       {{"Input", "float<480>"}, {"Spectrogram", "float<1 x 257>"}}},
      // Boxes with a batch column need no BatchIndices of their own.
      {"ROIAlign", {{"Boxes", "float<4 x 5>"}, {"BatchIndices", "index64<3>"}}},
      {"BBoxTransform",
       {{"Rois", "float<3 x 6>"},
        {"Deltas", "float<3 x 10>"},
        {"BoxOut", "float<3 x 10>"},
        {"Rotated", "1"},
        {"AngleBoundOn", "1"}}},
  });
}

TEST_F(VerifyRules, BuilderMadeNodesVerify) {
  // The shapes the builders give agree with the shapes the rules check.
  Ctx c;
  c.args = {{"f23", "float<2 x 3>"},
            {"f24", "float<2 x 4>"},
            {"f31", "float<3 x 1>"},
            {"f54", "float<5 x 4>"},
            {"f234", "float<2 x 3 x 4>"},
            {"i23", "index64<2 x 3>"},
            {"i52", "index64<5 x 2>"},
            {"i6", "index64<6>"},
            {"i4", "index64<4>"},
            {"l4", "index32<4>"},
            {"w6", "float<6>"},
            {"nhwc", "float<1 x 4 x 6 x 3>"},
            {"table", "float<10 x 3>"},
            {"fused", "ui8fused[S:1 O:0]<10 x 11>"},
            {"q8", "i8[S:0.5 O:0]<2 x 3>"},
            {"q8out", "i8[S:0.25 O:0]<2 x 3>"},
            {"ui8f", "ui8fused[S:1 O:0]<2 x 12>"}};
  Function &F = *c.F;
  std::vector<Node *> nodes = {
      F.createBroadcast("bc", c.v("f31"), {2, 3, 4}, 1),
      F.createConcat("concat", {c.v("f23"), c.v("f24")}, 1),
      F.createTile("tile", c.v("f23"), 3, 1),
      F.createInsertTensor("insert", c.v("f24"), c.v("f23"), {0, 1}, 1, 1),
      F.createTopK("topk", c.v("f234"), 2),
      F.createGather("gather", c.v("f54"), c.v("i23"), 0),
      F.createGatherND("gathernd", c.v("f234"), c.v("i52"), 0),
      F.createGatherElements("gatherel", c.v("f54"), c.v("i23"), 1),
      F.createSpaceToDepth("s2d", c.v("nhwc"), 2),
      F.createTranspose("tr", c.v("f234"), {2, 0, 1}),
      F.createResizeNearest("resize", c.v("nhwc"), {1, 2, 1.5, 1}),
      F.createLengthsSum("ls", c.v("table"), c.v("l4")),
      F.createSparseLengthsSum("sls", c.v("table"), c.v("i6"), c.v("l4"),
                               LengthsMode::Variable, 1.0f),
      F.createEmbedding("emb", c.v("table"), c.v("i23"), -1, false, false),
      F.createEmbeddingBag("bag", c.v("table"), c.v("w6"), c.v("i6"),
                           c.v("i4"), true, LengthsMode::Variable, 1.0f),
      F.createEmbeddingBagByteRowwiseOffsets(
          "bytebag", c.v("fused"), c.v("w6"), c.v("i6"), c.v("i4"), false,
          true, LengthsMode::Variable, 1.0f, false),
      F.createIntLog("intlog", c.v("q8"), c.ty("q8out")),
      F.createDequantize("deq", c.v("ui8f"), ElemKind::FloatTy),
  };
  for (Node *N : nodes) {
    SCOPED_TRACE(N->getName().str());
    auto [valid, printed] = verifyCapturing(N);
    EXPECT_EQ(printed, "");
    EXPECT_TRUE(valid);
  }
}

TEST_F(VerifyRules, ValidNodesVerifySilently) {
  for (const auto &kv : recipes()) {
    SCOPED_TRACE(kv.first);
    Ctx ctx;
    ctx.args = kv.second.defaults;
    Node *N = kv.second.make(ctx);
    auto [valid, printed] = verifyCapturing(N);
    EXPECT_EQ(printed, "");
    EXPECT_TRUE(valid);
  }
}

TEST_F(VerifyRules, AGraphOfValidNodesVerifies) {
  // Every kind's valid node in one function, which the function's own
  // checks (types, uses, layouts) accept too.
  Ctx ctx;
  for (const auto &kv : recipes()) {
    ctx.args = kv.second.defaults;
    kv.second.make(ctx);
  }
  auto [valid, printed] = verifyCapturing(ctx.F);
  EXPECT_EQ(printed, "");
  EXPECT_TRUE(valid);
}

} // namespace
