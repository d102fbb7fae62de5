/*
 * Builds graph nodes through the Function builders for box selection, region pooling and audio
 * features, then checks the result types, members and constant tables that come back. Most tests
 * work on the fixture's shared function F, while those that count nodes or constants create a
 * fresh Module for each case. The audio half first checks the tables one by one against closed
 * formulas, then together as a working transform, and last as the constants wired into the
 * spectrogram and MFCC nodes. The helpers floats, ints, expectNear and melBank copy table contents
 * into vectors for comparison. Death tests match the text a builder prints when it refuses its
 * arguments.
 */
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Support/Support.h"

#include "TestHelpers.h"

#include "llvm/Support/Casting.h"

#include "gtest/gtest.h"

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace tarq;

namespace {

using namespace tarq::test;

using BuildersDetectionAudioTest = GraphBuilderTest;
using BuildersDetectionAudioDeathTest = GraphBuilderTest;

//===----------------------------------------------------------------------===//
// Detection and regions
//===----------------------------------------------------------------------===//

TEST_F(BuildersDetectionAudioTest, NonMaxSuppressionResultShapes) {
  // The V4 cases use plain lists of 100 boxes with one score each. The ONNX cases use [batch,
  // boxes, 4] with scores [batch, classes, boxes], so the class count is read from the middle
  // dimension.
  NodeValue boxes100 = input({100, 4}, "boxes100");
  NodeValue scores100 = input({100}, "scores100");
  NodeValue boxes = input({1, 1000, 4}, "boxes");
  NodeValue scores = input({1, 80, 1000}, "scores");
  NodeValue boxes2 = input({2, 10, 4}, "boxes2");
  NodeValue scores2 = input({2, 3, 10}, "scores2");
  // Shapes that no formula below would produce from these operands, so a typed-form case passes
  // only if the given types are used as they stand.
  TypeRef idx64x7 = M.uniqueType(ElemKind::Int64ITy, {7, 3});
  TypeRef idx32x9 = M.uniqueType(ElemKind::Int32ITy, {9});
  const ElemKind i32 = ElemKind::Int32ITy, i64 = ElemKind::Int64ITy;
  using Make = std::function<NonMaxSuppressionNode *()>;
  // Each case holds a callable instead of a node, so that the builder runs inside the loop. The
  // fields after it are the expected result types and members, and `why` labels a failure.
  const struct {
    Make make;
    Type indices, count;
    unsigned max;
    bool tf4;
    const char *why;
  } cases[] = {
      {[&] {
         // The count of 100 boxes replaces the maximum of 0, both in the result shapes and in the
         // stored member. The typed form further down stores the 0 unchanged.
         return F->createNonMaxSuppressionV4("n", boxes100, scores100, 0, 0,
                                             0.5f, 0.1f, i32);
       },
       Type(i32, {100}), Type(i32, {100}), 100, true,
       "V4: maximum 0 means every box"},
      {[&] {
         return F->createNonMaxSuppressionV4("n", boxes100, scores100, 0, 10,
                                             0.5f, 0.1f, i32);
       },
       Type(i32, {10}), Type(i32, {10}), 10, true, "V4 with a maximum"},
      {[&] {
         return F->createNonMaxSuppressionV4("n", boxes100, scores100, 0, 10,
                                             0.5f, 0.1f);
       },
       Type(i64, {10}), Type(i64, {10}), 10, true, "V4 short form: index64"},
      {[&] {
         return F->createNonMaxSuppressionV4("n", boxes100, scores100, 0, 0,
                                             0.5f, 0.1f, idx64x7, idx32x9);
       },
       Type(i64, {7, 3}), Type(i32, {9}), 0, true,
       "V4 typed form: types and maximum as given"},
      {[&] {
         // The indices have one row of 3 for each possible selection, 1 x 5 x 80 = 400. The counts
         // have batches x maximum entries, 1 x 5 = 5, without the class factor.
         return F->createNonMaxSuppressionONNX("n", boxes, scores, 0, 5, 0.5f,
                                               0.1f);
       },
       Type(i64, {400, 3}), Type(i64, {5}), 5, false,
       "ONNX: 1 batch x 5 x 80 classes"},
      {[&] {
         // The maximum becomes 1000, the box count, before the shapes are worked out: 1 x 1000 x
         // 80 = 80000 rows and 1 x 1000 counts.
         return F->createNonMaxSuppressionONNX("n", boxes, scores, 0, 0, 0.5f,
                                               0.1f, i32);
       },
       Type(i32, {80000, 3}), Type(i32, {1000}), 1000, false,
       "ONNX: maximum 0 means every box"},
      {[&] {
         // Two batches tell the batch factor apart from the maximum: 2 x 4 x 3 = 24 rows and 2 x 4
         // = 8 counts, while the member stays at 4 per class.
         return F->createNonMaxSuppressionONNX("n", boxes2, scores2, 0, 4,
                                               0.5f, 0.1f, i32);
       },
       Type(i32, {24, 3}), Type(i32, {8}), 4, false,
       "ONNX: 2 batches x 4 x 3 classes"},
      {[&] {
         // Only the indices type is given here. The counts type is derived as 1000 boxes x 5 =
         // 5000 and is index32 even though the indices are index64.
         return F->createNonMaxSuppressionONNX("n", boxes, scores, 0, 5, 0.5f,
                                               0.1f, idx64x7);
       },
       Type(i64, {7, 3}), Type(i32, {1, 1, 1, 5000}), 5, false,
       "ONNX typed form: counts index32 [1, 1, 1, boxes x max]"},
      {[&] {
         // Since the 0 is not replaced in this form, the last counts dimension is 1000 x 0 = 0.
         return F->createNonMaxSuppressionONNX("n", boxes, scores, 0, 0, 0.5f,
                                               0.1f, idx64x7);
       },
       Type(i64, {7, 3}), Type(i32, {1, 1, 1, 0}), 0, false,
       "ONNX typed form keeps a maximum of 0"},
  };
  for (const auto &c : cases) {
    NonMaxSuppressionNode *N = c.make();
    EXPECT_EQ(*N->getIndices().getType(), c.indices) << c.why;
    EXPECT_EQ(*N->getNumberOfSelectedIndices().getType(), c.count) << c.why;
    EXPECT_EQ(N->getMaxOutputBoxesPerClass(), c.max) << c.why;
    EXPECT_EQ(N->getIsTFVersion4(), c.tf4) << c.why;
  }
}

// The two thresholds differ, so exchanging them on the way into the node would be noticed. The
// centre-point argument has bit 32 and bit 0 set, and only bit 0 survives the narrowing, which
// leaves 1.
TEST_F(BuildersDetectionAudioTest, NonMaxSuppressionPassesItsMembersInOrder) {
  NodeValue boxes = input({1, 6, 4}, "boxes");
  NodeValue scores = input({1, 2, 6}, "scores");
  // A 64-bit centre-point flag is truncated to 32 bits.
  NonMaxSuppressionNode *N = F->createNonMaxSuppressionONNX(
      "nms", boxes, scores, (int64_t(1) << 32) + 1, 3, 0.25f, 0.75f);
  EXPECT_EQ(N->getBoxes(), boxes);
  EXPECT_EQ(N->getScores(), scores);
  EXPECT_EQ(N->getCenterPointBox(), 1u);
  EXPECT_EQ(N->getIouThreshold(), 0.25f);
  EXPECT_EQ(N->getScoreThreshold(), 0.75f);
  EXPECT_EQ(N->getName(), "nms");
  EXPECT_TRUE(F->verify());
}

// Without regular NMS the number of detections is the smaller of the anchor count and the maximum:
// 1917 and 10 give 10, 5 and 10 give 5. With regular NMS the maximum is taken as it is, so 5
// anchors still give 10.
TEST_F(BuildersDetectionAudioTest, TFLiteDetectionCountFollowsAnchorsAndRegularNMS) {
  const struct {
    dim_t anchors;
    int32_t maxDetections;
    bool regular;
    dim_t N;
  } cases[] = {
      {1917, 10, false, 10},
      {5, 10, false, 5},
      {5, 10, true, 10},
  };
  for (const auto &c : cases) {
    // A fresh module per case keeps the node count at the end of the loop down to what this one
    // builder call added.
    Module m;
    Function *f = m.createFunction("f");
    auto *boxes = m.createPlaceholder(ElemKind::FloatTy, {1, c.anchors, 4},
                                      "boxes", false);
    auto *scores = m.createPlaceholder(ElemKind::FloatTy, {1, c.anchors, 3},
                                       "scores", false);
    auto *anchors = m.createPlaceholder(ElemKind::FloatTy, {c.anchors, 4},
                                        "anchors", false);
    // Neighbouring arguments have different values, such as 10 and 11 for the x and y scales and 5
    // and 6 for h and w, so a swapped pair shows up in the getters below.
    auto *N = f->createTFLiteDetectionPostProcess(
        "det", boxes, scores, anchors, 2, c.maxDetections, 1, 100, 0.6f, 0.3f,
        10.f, 11.f, 5.f, 6.f, c.regular);
    SCOPED_TRACE(c.anchors);
    EXPECT_EQ(*N->getDetectionBoxes().getType(),
              Type(ElemKind::FloatTy, {c.N, 4}));
    EXPECT_EQ(*N->getDetectionClasses().getType(),
              Type(ElemKind::Int32ITy, {c.N}));
    EXPECT_EQ(*N->getDetectionScores().getType(),
              Type(ElemKind::FloatTy, {c.N}));
    EXPECT_EQ(*N->getNumDetections().getType(), Type(ElemKind::Int32ITy, {1}));
    EXPECT_EQ(N->getBoxes().getNode(), boxes);
    EXPECT_EQ(N->getScores().getNode(), scores);
    EXPECT_EQ(N->getAnchors().getNode(), anchors);
    // Members in the order of the arguments.
    EXPECT_EQ(N->getNumClasses(), 2u);
    EXPECT_EQ(N->getMaxDetections(), unsigned(c.maxDetections));
    EXPECT_EQ(N->getMaxClassesPerDetection(), 1u);
    EXPECT_EQ(N->getMaxDetectionsPerClass(), 100u);
    EXPECT_EQ(N->getIouThreshold(), 0.6f);
    EXPECT_EQ(N->getScoreThreshold(), 0.3f);
    EXPECT_EQ(N->getXScale(), 10.f);
    EXPECT_EQ(N->getYScale(), 11.f);
    EXPECT_EQ(N->getHScale(), 5.f);
    EXPECT_EQ(N->getWScale(), 6.f);
    EXPECT_EQ(N->getRegularNMS(), c.regular);
    // The operands are float already, so no conversion nodes appear beside the detection node.
    EXPECT_EQ(f->getNodes().size(), 1u);
  }
}

TEST_F(BuildersDetectionAudioTest, TFLiteDetectionDequantizesQuantizedOperandsOnly) {
  // Boxes and scores are quantized while the anchors are float. Each quantized operand must gain a
  // Dequantize node named after the detection node, and the anchors must be wired in directly.
  NodeValue boxes = qinput({1, 5, 4}, 0.1f, 0, "boxes", ElemKind::UInt8QTy);
  NodeValue scores = qinput({1, 5, 3}, 0.01f, 0, "scores", ElemKind::UInt8QTy);
  NodeValue anchors = input({5, 4}, "anchors");
  auto *N = F->createTFLiteDetectionPostProcess("det", boxes, scores, anchors,
                                                2, 3, 1, 3, 0.5f, 0.5f, 10.f,
                                                10.f, 5.f, 5.f, false);
  // The first result is [3, 4] because the maximum of 3 is below the 5 anchors.
  EXPECT_EQ(structure(),
            Lines({"Dequantize det_dequant_boxes [1, 5, 4] <- boxes",
                   "Dequantize det_dequant_scores [1, 5, 3] <- scores",
                   "TFLiteDetectionPostProcess det [3, 4] <- "
                   "det_dequant_boxes, det_dequant_scores, anchors"}));
  EXPECT_EQ(N->getBoxes().getElementType(), ElemKind::FloatTy);
  EXPECT_EQ(N->getScores().getElementType(), ElemKind::FloatTy);
  EXPECT_EQ(N->getAnchors(), anchors);
}

TEST_F(BuildersDetectionAudioTest, ROIAlignKeepsTheFeatureMapsKindAndParameters) {
  NodeValue map = qinput({2, 16, 16, 8}, 0.5f, 3, "map");
  NodeValue boxes = input({6, 4}, "boxes");
  NodeValue batch = input({6}, "batch", ElemKind::Int64ITy);
  // Height 7 and width 5 differ so that an exchange would be seen, both in the result shape and in
  // the members.
  ROIAlignNode *N = F->createROIAlign("roi", map, boxes, batch, 7, 5, 2,
                                      0.25f, true, false, PoolingMode::MAX);
  // The shape is boxes x height x width x channels: 6 from the boxes, 7 and 5 from the arguments,
  // 8 from the last dimension of the map. The map's scale 0.5 and offset 3 carry over.
  EXPECT_EQ(*N->getResult().getType(),
            Type(ElemKind::Int8QTy, {6, 7, 5, 8}, 0.5f, 3));
  EXPECT_EQ(N->getFeatureMap(), map);
  EXPECT_EQ(N->getBoxes(), boxes);
  EXPECT_EQ(N->getBatchIndices(), batch);
  EXPECT_EQ(N->getMode(), 1u);
  EXPECT_EQ(N->getOutputHeight(), 7u);
  EXPECT_EQ(N->getOutputWidth(), 5u);
  EXPECT_EQ(N->getSamplingRatio(), 2u);
  EXPECT_EQ(N->getSpatialScale(), 0.25f);
  EXPECT_TRUE(N->getAligned());
  EXPECT_FALSE(N->getRotated());
}

TEST_F(BuildersDetectionAudioTest, BBoxTransformResultsFollowDeltasAndImages) {
  // The rois are quantized while the deltas are float, which shows which operand decides the
  // element kind of the results.
  NodeValue rois = qinput({12, 5}, 0.25f, 1, "rois");
  NodeValue deltas = input({12, 4 * 3}, "deltas");
  NodeValue imInfo = input({2, 3}, "imInfo");
  const std::vector<float> weights = {10.f, 10.f, 5.f, 5.f};
  BBoxTransformNode *N = F->createBBoxTransform(
      "bbox", rois, deltas, imInfo, weights, true, false, true, -90, 90, 1.5f,
      true);
  // BoxOut keeps the rois' scale and offset; the splits do not.
  EXPECT_EQ(*N->getBoxOut().getType(),
            Type(ElemKind::Int8QTy, {12, 12}, 0.25f, 1));
  // One entry for each of the 2 image rows, in the same kind as the rois.
  EXPECT_EQ(*N->getRoiBatchSplits().getType(), Type(ElemKind::Int8QTy, {2}));
  EXPECT_EQ(N->getWeights(), llvm::ArrayRef<float>(weights));
  EXPECT_TRUE(N->getApplyScale());
  EXPECT_FALSE(N->getRotated());
  EXPECT_TRUE(N->getAngleBoundOn());
  EXPECT_EQ(N->getAngleBoundLo(), -90);
  EXPECT_EQ(N->getAngleBoundHi(), 90);
  EXPECT_EQ(N->getClipAngleThresh(), 1.5f);
  EXPECT_TRUE(N->getLegacyPlusOne());
}

TEST_F(BuildersDetectionAudioDeathTest, DetectionBuildersRefuseMeaninglessShapes) {
  // EXPECT_DEATH runs its statement in a child process and matches the printed text as a regular
  // expression. F in this process is therefore unchanged after each refusal, and the same operands
  // can serve the next one.
  NodeValue boxes = input({1, 10, 4}, "boxes");
  NodeValue scores2D = input({4, 10}, "scores2D");
  NodeValue scores = input({1, 4, 10}, "scores");
  NodeValue anchors = input({10, 4}, "anchors");
  NodeValue map3D = input({1, 8, 8}, "map3D");
  NodeValue roiBoxes = input({3, 4}, "roiBoxes");
  EXPECT_DEATH(F->createNonMaxSuppressionONNX("n", boxes, scores2D, 0, 5,
                                              0.5f, 0.1f),
               "createNonMaxSuppressionONNX: scores has 2 dimensions, at "
               "least 3 are needed");
  EXPECT_DEATH(F->createNonMaxSuppressionV4("n", boxes, scores, 0, -1, 0.5f,
                                            0.1f),
               "createNonMaxSuppressionV4: maximum output boxes per class -1 "
               "is not a count");
  // The full 64-bit value must be checked before it is narrowed: the low 32 bits of 2^32 are 0,
  // which would otherwise read as "every box".
  EXPECT_DEATH(F->createNonMaxSuppressionONNX("n", boxes, scores, 0,
                                              int64_t(1) << 32, 0.5f, 0.1f),
               "maximum output boxes per class 4294967296 is not a count");
  EXPECT_DEATH(F->createTFLiteDetectionPostProcess(
                   "d", boxes, scores, anchors, 4, -3, 1, 1, 0.5f, 0.5f, 1.f,
                   1.f, 1.f, 1.f, false),
               "createTFLiteDetectionPostProcess: maximum detections -3 is "
               "not a count");
  // The box tensor also fills the batch-indices operand. The expected message concerns the rank of
  // the feature map, so that check has to come before any complaint about the indices.
  EXPECT_DEATH(F->createROIAlign("r", map3D, roiBoxes, roiBoxes, 2, 2, 1, 1.f,
                                 false, false, PoolingMode::AVG),
               "createROIAlign: feature map has 3 dimensions, at least 4 are "
               "needed");
}

//===----------------------------------------------------------------------===//
// Audio tables
//===----------------------------------------------------------------------===//

std::vector<float> floats(const Constant *C) {
  // Copies the payload in flat order, so a two-dimensional table comes out row after row. The
  // const_cast is there to obtain a handle, through which the loop only reads.
  std::vector<float> values;
  auto H = const_cast<Constant *>(C)->getHandle<float>();
  for (size_t i = 0, e = H.size(); i < e; ++i) {
    values.push_back(H.raw(i));
  }
  return values;
}

std::vector<int32_t> ints(const Constant *C) {
  std::vector<int32_t> values;
  auto H = const_cast<Constant *>(C)->getHandle<int32_t>();
  for (size_t i = 0, e = H.size(); i < e; ++i) {
    values.push_back(H.raw(i));
  }
  return values;
}

void expectNear(const std::vector<float> &actual,
                const std::vector<double> &expected, double tolerance,
                const std::string &what) {
  // A fatal assertion returns from this helper at once, which keeps the loop from indexing past
  // the shorter vector. The calling test still runs on, because only the helper is left.
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (size_t i = 0; i < actual.size(); ++i) {
    EXPECT_NEAR(actual[i], expected[i], tolerance) << what << " element " << i;
  }
}

TEST_F(BuildersDetectionAudioTest, AudioTablesHoldTheWorkedValues) {
  // With 0.5 - 0.5 cos(2 pi k / 4) the entries for k = 0 to 3 are 0, 0.5, 1, 0.5. The closing zero
  // at k = 4 is not part of the table.
  Constant *window = F->createCosineWindow("w", 4);
  EXPECT_EQ(*window->getType(0), Type(ElemKind::FloatTy, {4}));
  EXPECT_EQ(window->getName(), "w");
  EXPECT_EQ(window->getLayout(), "*");
  expectNear(floats(window), {0, 0.5, 1, 0.5}, 1e-7, "window of 4");

  // Length 4 gives 4 pairs (cos, -sin) of the angle 2 pi k / 4, stored as 8 floats. For k = 1 the
  // pair is (0, -1) up to rounding.
  Constant *twiddles = F->createFFTTwiddleFactors("t", 4);
  EXPECT_EQ(*twiddles->getType(0), Type(ElemKind::FloatTy, {8}));
  expectNear(floats(twiddles),
             {1, -0.0, 6.123234e-17, -1, -1, -1.2246469e-16, -1.8369701e-16,
              1},
             1e-7, "twiddles of 4");
  // Element 1 is the negation of sin(0): a negative zero.
  EXPECT_TRUE(std::signbit(floats(twiddles)[1]));

  // Eight entries use 3 bits: 1 is 001 and becomes 100 = 4, 3 is 011 and becomes 110 = 6. With a
  // single entry there are no bits to reverse, which leaves index 0.
  Constant *bitReverse = F->createFFTBitReverseIndices("b", 8);
  EXPECT_EQ(*bitReverse->getType(0), Type(ElemKind::Int32ITy, {8}));
  EXPECT_EQ(ints(bitReverse), std::vector<int32_t>({0, 4, 2, 6, 1, 5, 3, 7}));
  EXPECT_EQ(ints(F->createFFTBitReverseIndices("b1", 1)),
            std::vector<int32_t>({0}));

  // Each of the 2 pairs is (0.5 (1 - sin a), -0.5 cos a) with a = 2 pi k / 8. For k = 1, sin and
  // cos are both 0.70710678, giving 0.14644661 and -0.35355339.
  Constant *complexToReal = F->createFFTComplexToRealWeights("c", 8, 2);
  EXPECT_EQ(*complexToReal->getType(0), Type(ElemKind::FloatTy, {4}));
  expectNear(floats(complexToReal), {0.5, -0.5, 0.14644662, -0.35355338},
             1e-7, "complex-to-real weights");

  Constant *dct = F->createDCTMat("d", 2, 2);
  EXPECT_EQ(*dct->getType(0), Type(ElemKind::FloatTy, {2, 2}));
  expectNear(floats(dct), {1, 1, 0.70710677, -0.70710677}, 1e-7, "DCT 2x2");
  // For N = 2 the factor sqrt(2 / N) is 1 and would not show. For N = 4 it is 0.7071, and row 0
  // carries the same factor as the other rows rather than a smaller one of its own.
  std::vector<float> dct4 = floats(F->createDCTMat("d4", 4, 3));
  expectNear({dct4.begin(), dct4.begin() + 4},
             {0.70710677, 0.70710677, 0.70710677, 0.70710677}, 1e-7,
             "DCT row 0 with N = 4");

  // Empty sizes give empty tables.
  EXPECT_EQ(*F->createCosineWindow("e1", 0)->getType(0),
            Type(ElemKind::FloatTy, {0}));
  EXPECT_EQ(*F->createFFTBitReverseIndices("e2", 0)->getType(0),
            Type(ElemKind::Int32ITy, {0}));
  // The arguments are the N columns, then the K rows, while the type lists rows first. The two
  // calls with 0 and 5 exchanged pin down that order for empty tables too.
  EXPECT_EQ(*F->createDCTMat("e3", 0, 5)->getType(0),
            Type(ElemKind::FloatTy, {5, 0}));
  EXPECT_EQ(*F->createDCTMat("e4", 5, 0)->getType(0),
            Type(ElemKind::FloatTy, {0, 5}));
  // The tables are module constants, not nodes.
  EXPECT_TRUE(F->getNodes().empty());
}

TEST_F(BuildersDetectionAudioTest, CosineWindowIsTheSquaredSineWindow) {
  // 0.5 - 0.5 cos(2 pi k / L) = sin^2(pi k / L).
  for (dim_t L : {1u, 7u, 400u, 480u}) {
    std::vector<double> expected;
    for (dim_t k = 0; k < L; ++k) {
      double s = std::sin(M_PI * k / L);
      expected.push_back(s * s);
    }
    expectNear(floats(F->createCosineWindow("w", L)), expected, 1e-7,
               "window of " + std::to_string(L));
  }
}

TEST_F(BuildersDetectionAudioTest, BitReverseIndicesReverseTheLowBits) {
  for (dim_t L : {2u, 16u, 256u, 12u}) {
    // Ends at floor(log2 L): for L = 12 the values 2, 4 and 8 pass and 16 does not, so bits is 3.
    unsigned bits = 0;
    while ((2u << bits) <= L) {
      ++bits;
    }
    // Reversal by reading the bit string backwards; bits of i at or above
    // floor(log2 L) play no part (12 has 3 of them).
    std::vector<int32_t> expected;
    for (dim_t i = 0; i < L; ++i) {
      std::string s;
      for (unsigned b = 0; b < bits; ++b) {
        // The lowest bit is appended first and so becomes the highest digit when the string is
        // parsed. For L = 12, i = 11 is 1011, its low three bits read backwards are 110, and the
        // entry is 6, the same as for i = 3.
        s += (i >> b) & 1 ? '1' : '0';
      }
      // std::stoi throws on a string without digits, so a length with no bits needs the explicit
      // 0.
      expected.push_back(s.empty() ? 0 : std::stoi(s, nullptr, 2));
    }
    EXPECT_EQ(ints(F->createFFTBitReverseIndices("b", L)), expected)
        << "L = " << L;
  }
}

TEST_F(BuildersDetectionAudioTest, SpectrogramTablesComputeTheRealDFT) {
  // A real signal of length P, its even and odd samples packed as one
  // complex signal of length P/2, transformed by radix-2 FFT through the
  // bit-reverse and twiddle tables, then unpacked with the complex-to-real
  // weights, must equal the naive DFT at every bin the weights cover.
  std::mt19937 gen(7);
  // The generator has a fixed seed, so with a given standard library the signal is the same on
  // each run.
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  for (dim_t P : {8u, 64u, 512u}) {
    // The packed complex signal has P / 2 points, which sets the length of the twiddle and
    // bit-reverse tables. The unpacking weights cover P / 4 bins, so for P = 8 the sizes are 4 and
    // 2.
    const dim_t half = P / 2, quarter = P / 4;
    std::vector<float> tw = floats(F->createFFTTwiddleFactors("t", half));
    std::vector<int32_t> rev = ints(F->createFFTBitReverseIndices("b", half));
    std::vector<float> c2r =
        floats(F->createFFTComplexToRealWeights("c", P, quarter));
    std::vector<double> x(P);
    for (double &v : x) {
      v = dist(gen);
    }
    using C = std::complex<double>;
    std::vector<C> z(half);
    for (dim_t m = 0; m < half; ++m) {
      // Samples are placed in bit-reversed order up front so that the butterflies can work in
      // place and leave the result in natural order. Reversing bits twice restores the index, so
      // writing to z[rev[m]] equals reading from it for these power-of-two lengths.
      z[rev[m]] = C(x[2 * m], x[2 * m + 1]);
    }
    for (dim_t len = 2; len <= half; len *= 2) {
      // The table holds powers of the root for length `half`, but a stage of length len needs
      // exp(-2 pi i j / len), which is entry j * half / len. With half = 4 the stage of 2 steps by
      // 2 and the stage of 4 steps by 1.
      const dim_t stride = half / len;
      for (dim_t start = 0; start < half; start += len) {
        for (dim_t j = 0; j < len / 2; ++j) {
          C w(tw[2 * j * stride], tw[2 * j * stride + 1]);
          // Both values must be taken before either slot is written, because the next two lines
          // overwrite the inputs of this butterfly.
          C u = z[start + j], t = w * z[start + j + len / 2];
          z[start + j] = u + t;
          z[start + j + len / 2] = u - t;
        }
      }
    }
    // The arithmetic is in double but the tables are float, so their rounding dominates the error.
    // The bound grows with sqrt(P), as the typical size of a bin does for a random signal: about
    // 2.8e-5 for P = 8.
    const double tolerance = 1e-5 * std::sqrt(double(P));
    for (dim_t k = 0; k < quarter; ++k) {
      C A(c2r[2 * k], c2r[2 * k + 1]);
      // Bin k of the real signal mixes bin k and the conjugate of bin half - k, weighted A and 1 -
      // A. For k = 0 the modulo maps half back to 0; without it the index would be one past the
      // end of z.
      C X = z[k] * A + std::conj(z[(half - k) % half]) * (1.0 - A);
      C naive = 0;
      for (dim_t t = 0; t < P; ++t) {
        // Converting k to double keeps the angle in floating point throughout, so the negative
        // factor never meets an unsigned integer.
        naive += x[t] * std::polar(1.0, -2 * M_PI * double(k) * t / P);
      }
      EXPECT_NEAR(X.real(), naive.real(), tolerance) << "P " << P << " k " << k;
      EXPECT_NEAR(X.imag(), naive.imag(), tolerance) << "P " << P << " k " << k;
    }
  }
}

TEST_F(BuildersDetectionAudioTest, DCTMatrixIsTheScaledCosineBasis) {
  // The pair 5, 8 asks for more rows than columns, and the cosine formula simply continues: row k
  // = 5 with N = 5 is zero up to rounding. The pair 1, 1 leaves just sqrt(2) = 1.41421.
  const struct {
    dim_t N, K;
  } cases[] = {{40, 13}, {23, 23}, {1, 1}, {5, 8}};
  for (const auto &c : cases) {
    std::vector<double> expected;
    for (dim_t k = 0; k < c.K; ++k) {
      for (dim_t n = 0; n < c.N; ++n) {
        expected.push_back(std::sqrt(2.0 / c.N) *
                           std::cos(M_PI * k * (2 * n + 1) / (2.0 * c.N)));
      }
    }
    Constant *dct = F->createDCTMat("dct", c.N, c.K);
    EXPECT_EQ(*dct->getType(0), Type(ElemKind::FloatTy, {c.K, c.N}));
    expectNear(floats(dct), expected, 1e-6,
               "DCT " + std::to_string(c.K) + "x" + std::to_string(c.N));
  }
}

TEST_F(BuildersDetectionAudioTest, SpectrogramShapesAndTables) {
  // With P the smallest power of two not below the window, the expected columns are (samples -
  // window) / stride + 1 windows, rounded down in the division, then P / 2 + 1 bins, P twiddle
  // floats, P / 2 indices and P / 2 weight floats. For 16000, 480 and 160 that is 97 + 1 = 98
  // windows and P = 512. The last two rows have P / 4 below 1 and still get one weight pair.
  const struct {
    dim_t samples;
    int64_t window, stride;
    dim_t windows, bins, twiddles, bitReverse, complexToReal;
  } cases[] = {
      {16000, 480, 160, 98, 257, 512, 256, 256},
      {16000, 512, 160, 97, 257, 512, 256, 256},  // a power of two stays
      {16000, 513, 160, 97, 513, 1024, 512, 512}, // the next one above
      {10, 10, 3, 1, 9, 16, 8, 8},                // exactly one window
      {6, 4, 4, 1, 3, 4, 2, 2},                   // P/4 = 1
      {7, 2, 2, 3, 2, 2, 1, 2},                   // P = 2: one pair
      // An FFT of length 1 takes the one-entry tables of length 2: empty
      // ones were refused as inputs of no volume.
      {5, 1, 1, 5, 1, 2, 1, 2},
  };
  for (const auto &c : cases) {
    Module m;
    Function *f = m.createFunction("f");
    auto *in = m.createPlaceholder(ElemKind::FloatTy, {1, c.samples}, "audio",
                                   false);
    AudioSpectrogramNode *N =
        f->createAudioSpectrogram("spec", in, c.window, c.stride, true);
    SCOPED_TRACE(c.window);
    EXPECT_EQ(*N->getSpectrogram().getType(),
              Type(ElemKind::FloatTy, {c.windows, c.bins}));
    // Input 0 is the audio itself, so the tables start at 1. The order matters: two of them can
    // have equal sizes, and then the name tells them apart.
    const struct {
      unsigned input;
      const char *name;
      Type type;
    } tables[] = {
        {1, "spec_Window", Type(ElemKind::FloatTy, {dim_t(c.window)})},
        {2, "spec_TwiddleFactors", Type(ElemKind::FloatTy, {c.twiddles})},
        {3, "spec_BitReverseIndices",
         Type(ElemKind::Int32ITy, {c.bitReverse})},
        {4, "spec_ComplexToRealWeights",
         Type(ElemKind::FloatTy, {c.complexToReal})},
    };
    for (const auto &t : tables) {
      Constant *C = constantOf(N, t.input);
      EXPECT_EQ(C->getName(), t.name);
      EXPECT_EQ(*C->getType(0), t.type) << t.name;
    }
    EXPECT_EQ(N->getInput().getNode(), in);
    EXPECT_EQ(N->getWindowSize(), unsigned(c.window));
    EXPECT_EQ(N->getWindowStride(), unsigned(c.stride));
    EXPECT_TRUE(N->getMagnitudeSquared());
    // Exactly the four tables are added to the fresh module, with no spare constant left behind.
    EXPECT_EQ(m.getConstants().size(), 4u);
    EXPECT_TRUE(f->verify());
  }
}

TEST_F(BuildersDetectionAudioDeathTest, SpectrogramRefusesWindowsThatDoNotFit) {
  NodeValue audio = input({100}, "audio");
  // One sample window is the least the input must hold; 100 samples cannot fill 480. The next two
  // calls use windows that would fit or a valid stride, so that just the other argument is
  // refused.
  EXPECT_DEATH(F->createAudioSpectrogram("s", audio, 480, 160, false),
               "createAudioSpectrogram: an input of 100 samples is shorter "
               "than one window of 480");
  EXPECT_DEATH(F->createAudioSpectrogram("s", audio, 10, 0, false),
               "createAudioSpectrogram: window stride 0 is not between 1");
  // The caret is escaped because the expected text is a regular expression, in which a bare one
  // would be an anchor.
  EXPECT_DEATH(F->createAudioSpectrogram("s", audio, 0, 1, false),
               "createAudioSpectrogram: window size 0 is not between 1 and "
               "2\\^31");
}

//===----------------------------------------------------------------------===//
// Mel filter bank and MFCC
//===----------------------------------------------------------------------===//

struct MelBank {
  // Two entries per filter, its first and last bin, both inclusive. A filter without bins is
  // stored as -1, -2, so that last - first + 1 is 0.
  std::vector<int32_t> ranges;
  // The weights of the filters one after another without padding. A filter's start is found only
  // by adding up the bin counts of those before it.
  std::vector<float> weights;
};

MelBank melBank(Function *F, dim_t length, float rate, float lower,
                float upper, dim_t filters) {
  // The builder hands both constants back through these pointers, weights before ranges. The
  // checks after the call are non-fatal because a fatal one cannot be used in a function that
  // returns a value.
  Constant *weights = nullptr;
  Constant *ranges = nullptr;
  F->createMelWeights("mel", length, rate, lower, upper, filters, weights,
                      ranges);
  EXPECT_EQ(ranges->getType(0)->getElementType(), ElemKind::Int32ITy);
  EXPECT_EQ(weights->getType(0)->getElementType(), ElemKind::FloatTy);
  return {ints(ranges), floats(weights)};
}

TEST_F(BuildersDetectionAudioTest, MelWeightsOfTheWorkedTwoFilterBank) {
  // Bins of 1000 Hz; mel(1000) is about 1000 and the filters' steps are
  // 715.36 mel: filter 0 spans (0, 1430.7), filter 1 (715.4, 2146.1).
  Constant *weights = nullptr;
  Constant *ranges = nullptr;
  // Length 5 corresponds to a transform of 2 x 5 - 2 = 8 points, hence bins of 8000 / 8 = 1000 Hz.
  F->createMelWeights("mel", 5, 8000, 0, 4000, 2, weights, ranges);
  EXPECT_EQ(ranges->getName(), "mel_MelRanges");
  EXPECT_EQ(weights->getName(), "mel_MelWeights");
  // Filter 0 keeps bin 1 alone, since bin 2 at about 1521 mel lies beyond its end. Filter 1 keeps
  // bins 1 to 3, which makes 1 + 3 = 4 weights.
  EXPECT_EQ(ints(ranges), std::vector<int32_t>({1, 1, 1, 3}));
  // Bin 1 is about 284.6 mel from the centre of filter 0, so its weight is 1 - 284.6 / 715.36 =
  // 0.602. The overlapping filter 1 gets the remaining 0.398.
  expectNear(floats(weights), {0.60211265, 0.39788735, 0.8732799, 0.37689072},
             1e-6, "weights");
}

TEST_F(BuildersDetectionAudioTest, MelWeightsWithoutFiltersOrBinsAreEmpty) {
  MelBank none = melBank(F, 257, 16000, 20, 4000, 0);
  EXPECT_TRUE(none.ranges.empty());
  EXPECT_TRUE(none.weights.empty());
  // A lower frequency above the upper one leaves every filter without bins.
  MelBank inverted = melBank(F, 257, 16000, 3000, 1000, 3);
  EXPECT_EQ(inverted.ranges, std::vector<int32_t>({-1, -2, -1, -2, -1, -2}));
  EXPECT_TRUE(inverted.weights.empty());
}

TEST_F(BuildersDetectionAudioTest, MelWeightsMatchTheTriangularFilterBank) {
  // A reference in double precision over every bin: the weight of bin i in
  // filter m is 1 - |mel(i * delta) - centre_m| / step where positive.
  const struct {
    dim_t length;
    float rate, lower, upper;
    dim_t filters;
  } cases[] = {{257, 16000, 20, 4000, 40}, {129, 8000, 300, 3800, 23},
               {513, 44100, 0, 22050, 64}};
  const double tolerance = 1e-4;
  for (const auto &c : cases) {
    MelBank bank = melBank(F, c.length, c.rate, c.lower, c.upper, c.filters);
    ASSERT_EQ(bank.ranges.size(), 2 * size_t(c.filters));
    // Q is the transform length belonging to this number of bins, and delta is the width of a bin:
    // 257 bins at 16000 Hz give 512 and 31.25 Hz.
    const double Q = 2.0 * c.length - 2, delta = c.rate / Q;
    auto mel = [](double f) { return 1127.0 * std::log1p(f / 700.0); };
    // The filters need filters + 2 evenly spaced points including both ends, which makes filters +
    // 1 steps. Filter m is centred m + 1 steps above the low end.
    const double low = mel(c.lower), step = (mel(c.upper) - low) / (c.filters + 1);
    // The offset of 1.5 means bin 0 is never used: a lower frequency of 0 gives bin 1, and 20 Hz
    // with 31.25 Hz bins gives int(2.14) = 2.
    const int firstBin = int(c.lower / delta + 1.5);
    const int lastBin = std::min(int(Q / 2), int(c.upper / delta));
    // Position in the packed weights. It moves on only for bins inside a filter's range, so it
    // must persist across filters.
    size_t next = 0;
    for (dim_t m = 0; m < c.filters; ++m) {
      const int first = bank.ranges[2 * m], last = bank.ranges[2 * m + 1];
      // An empty filter's -1 would fail here, so these cases also require every filter to have at
      // least one bin.
      ASSERT_GE(first, firstBin) << "filter " << m;
      ASSERT_LE(last, lastBin) << "filter " << m;
      for (int i = firstBin; i <= lastBin; ++i) {
        double ref = 1 - std::fabs(mel(i * delta) - (low + (m + 1) * step)) / step;
        if (i < first || i > last) {
          // A bin just outside the range may still have a tiny positive reference weight through
          // rounding, so the limit is the tolerance and not 0.
          EXPECT_LT(ref, tolerance) << "filter " << m << " misses bin " << i;
          continue;
        }
        ASSERT_LT(next, bank.weights.size());
        EXPECT_NEAR(bank.weights[next++], ref, tolerance)
            << "filter " << m << " bin " << i;
      }
    }
    // Catches surplus weights at the end, which the bounds check inside the loop cannot see.
    EXPECT_EQ(next, bank.weights.size()) << "every weight belongs to a filter";
  }
}

TEST_F(BuildersDetectionAudioTest, MFCCBuildsItsTablesAndResult) {
  NodeValue spectrogram = input({98, 257}, "spectrogram");
  // The filter bank's length comes from the spectrogram's 257 columns, and the 98 rows pass
  // through to the result. Of the last two arguments, 40 filters give 2 x 40 = 80 range entries
  // and the DCT's columns, and 13 coefficients give its rows.
  MFCCNode *N =
      F->createMFCC("mfcc", spectrogram, 16000, 20, 4000, 40, 13);
  EXPECT_EQ(*N->getCoefficients().getType(), Type(ElemKind::FloatTy, {98, 13}));
  EXPECT_EQ(N->getSpectrogram(), spectrogram);
  Constant *weights = constantOf(N, MFCCNode::MelWeightsIdx);
  Constant *ranges = constantOf(N, MFCCNode::MelRangesIdx);
  Constant *dct = constantOf(N, MFCCNode::DctMatIdx);
  EXPECT_EQ(weights->getName(), "mfcc_MelWeights");
  EXPECT_EQ(ranges->getName(), "mfcc_MelRanges");
  EXPECT_EQ(dct->getName(), "mfcc_DCTMat");
  EXPECT_EQ(*ranges->getType(0), Type(ElemKind::Int32ITy, {80}));
  EXPECT_EQ(*dct->getType(0), Type(ElemKind::FloatTy, {13, 40}));
  // The same bank as built alone.
  MelBank bank = melBank(F, 257, 16000, 20, 4000, 40);
  // Equal arguments must give identical tables, so the floats are compared exactly here and not
  // within a tolerance.
  EXPECT_EQ(ints(ranges), bank.ranges);
  EXPECT_EQ(floats(weights), bank.weights);
  EXPECT_EQ(N->getSampleRate(), 16000.f);
  EXPECT_EQ(N->getLowerFrequency(), 20.f);
  EXPECT_EQ(N->getUpperFrequency(), 4000.f);
  EXPECT_EQ(N->getFilterBankCount(), 40u);
  EXPECT_EQ(N->getNumCoefficients(), 13u);
  EXPECT_TRUE(F->verify());
}

TEST_F(BuildersDetectionAudioDeathTest, MelBuildersRefuseMeaninglessArguments) {
  Constant *weights = nullptr;
  Constant *ranges = nullptr;
  // One bin would mean a transform of 2 x 1 - 2 = 0 points and so no bin width. The two pointers
  // stay null in this process, because the refused calls run in a child.
  EXPECT_DEATH(F->createMelWeights("m", 1, 16000, 20, 4000, 4, weights,
                                   ranges),
               "createMelWeights: spectrogram length 1 is not between 2");
  EXPECT_DEATH(F->createMelWeights("m", 257, 16000, -20, 4000, 4, weights,
                                   ranges),
               "createMelWeights: frequencies -20 and 4000 are not both "
               "finite and at least 0");
  EXPECT_DEATH(F->createMelWeights("m", 257, 0, 20, 4000, 4, weights, ranges),
               "createMelWeights: sample rate 0 is not positive");
  NodeValue flat = input({257}, "flat");
  // The square brackets are escaped so that the regular expression matches them literally and does
  // not take them as a character set.
  EXPECT_DEATH(F->createMFCC("mfcc", flat, 16000, 20, 4000, 40, 13),
               "createMFCC: the spectrogram must be \\[windows, bins\\]");
  NodeValue spectrogram = input({98, 257}, "spectrogram");
  EXPECT_DEATH(F->createMFCC("mfcc", spectrogram, 16000, 20, 4000, 40, -1),
               "createMFCC: coefficient count -1 is not a count");
}

} // namespace
