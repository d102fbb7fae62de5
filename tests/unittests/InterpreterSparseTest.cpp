// The interpreter's lengths sums, sparse lengths sums, embeddings and
// embedding bags, in float, float16, bfloat16, int8, row-wise, fused
// row-wise and split n-bit forms. Expected values are worked out by hand
// from the documented arithmetic, or by a naive loop over values that the
// quantization library decodes on its own.

#include "SparseTestHelpers.h"

#include "tarq/Flags/Flags.h"
#include "tarq/Quantization/Base/Base.h"

#include "gtest/gtest.h"

#include <cmath>
#include <functional>
#include <limits>

using namespace tarq;
using namespace tarq::sparsetest;

namespace {

/// One operand: its kind, shape, contents and, for quantized kinds, its
/// scale and offset.
struct Arg {
  ElemKind kind;
  std::vector<dim_t> dims;
  // For quantized kinds these are the stored codes, not the real numbers: arg() writes them
  // unchanged, so code 4 with scale 0.5 and offset -2 stands for (4 + 2) * 0.5 = 3. Integers also
  // travel as doubles, which hold whole numbers exactly up to 2^53.
  std::vector<double> values;
  // Scale and offset reach the tensor type only when isQuantizedElemKind() accepts the kind; for
  // float and index kinds arg() ignores both.
  float scale{1.0f};
  int32_t offset{0};
};

// Builds a rank-one operand whose single dimension is the number of values, so an empty list gives
// shape {0} rather than a scalar. The cases without segments depend on this.
Arg vec(ElemKind kind, std::vector<double> values) {
  return {kind, {dim_t(values.size())}, values};
}
// Same as vec() for integers. The list passes through double, so an index such as 4294967296 still
// arrives exactly.
Arg idx(ElemKind kind, std::vector<int64_t> values) {
  return vec(kind, toDoubles(values));
}

// Declares a variable in P and fills it at once, so the contents are in place before the program
// runs. Quantized kinds need the overload of var() that takes scale and offset. The returned
// pointer is used later with the same P, to reach the tensor or to rewrite an input between runs.
WeightVar *arg(IRProgram &P, llvm::StringRef name, const Arg &a) {
  WeightVar *w = isQuantizedElemKind(a.kind)
                     ? P.var(name, a.kind, a.dims, a.scale, a.offset)
                     : P.var(name, a.kind, a.dims);
  put(P.tensor(w), a.values);
  return w;
}

/// A tensor's values match \p expected exactly (NaN matches NaN).
void expectValues(const Tensor &T, llvm::ArrayRef<double> expected,
                  const std::string &what) {
  std::vector<double> got = get(T);
  // ASSERT_EQ returns from this helper alone, which keeps the loop from indexing past the shorter
  // list; the calling test carries on after it.
  ASSERT_EQ(got.size(), expected.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    // NaN compares unequal to itself, so EXPECT_EQ would fail even on a correct NaN result.
    if (std::isnan(expected[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << what << " element " << i;
    } else {
      // Plain equality treats -0.0 and 0.0 as the same value. Tests that care about the sign of a
      // zero compare bitsAt() instead.
      EXPECT_EQ(got[i], expected[i]) << what << " element " << i;
    }
  }
}

// Copies the table shape and replaces the outer dimension, so {3, 2, 2} with two rows becomes {2,
// 2, 2}. The shape must have at least one dimension. Zero rows are allowed and give an empty
// result tensor.
std::vector<dim_t> withRows(llvm::ArrayRef<dim_t> dims, dim_t rows) {
  std::vector<dim_t> out(dims.begin(), dims.end());
  out[0] = rows;
  return out;
}

// The two index widths; tests that loop over this array build a fresh program for each kind and
// expect the same values from both.
const ElemKind kIndexKinds[] = {ElemKind::Int32ITy, ElemKind::Int64ITy};

//===----------------------------------------------------------------------===//
// Sparse lengths sums over float, float16 and bfloat16 tables
//===----------------------------------------------------------------------===//

struct SumCase {
  // Becomes the suffix of the test name, so it must be unique within its table and use letters,
  // digits or underscores, as GoogleTest requires.
  const char *name;
  // Shared by the table, the weights and the result; indices and lengths have their own integer
  // kinds.
  ElemKind kind;
  // Chooses between the weighted and the plain instruction. When false, the weights list is left
  // empty and no operand is made from it.
  bool weighted;
  std::vector<dim_t> dataDims;
  std::vector<double> data;
  // A weight belongs to a position in the indices list, not to a table row: a row named twice can
  // be scaled differently each time.
  std::vector<double> weights;
  std::vector<int64_t> indices;
  // How many entries of indices each segment consumes, in order. Their sum may be smaller than the
  // number of indices; the rest must stay unread.
  std::vector<int64_t> lengths;
  // One row per length, already rounded to the result kind. In HalfKeepsTheProductUnrounded, 1 +
  // 1.25 * 1.0009765625 = 2.251220703125, and the nearest half (step 1/512) is 2.251953125.
  // Rounding the product first gives 1.2509765625, a sum of 2.2509765625 and, by ties to even,
  // 2.25.
  std::vector<double> expected;
};

// Used in the case with a zero weight: infinity times 0 is NaN, so an implementation that skipped
// rows of weight 0 would give 0 there and fail.
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// First case traced: the table rows are [0, 0], [1, 2], [0, 0], [4, 8]. Segment 0 takes entries 0
// and 1: 0.5 * [4, 8] + 2 * [1, 2] = [4, 8]. Segment 1 is empty and gives zeros. Segment 2 takes
// entry 2: -1 * [4, 8]. In EntriesPastTheLengthsAreNotRead the lengths add up to 4, so the fifth
// index, 9, lies outside the 3-row table yet must cause no error.
const SumCase kSumCases[] = {
    {"WeightedSegmentsAroundAnEmptyOne", ElemKind::FloatTy, true, {4, 2},
     {0, 0, 1, 2, 0, 0, 4, 8}, {0.5, 2, -1}, {3, 1, 3}, {2, 0, 1},
     {4, 8, 0, 0, -4, -8}},
    {"ZeroLengthsAreEmptyAndKeepTheCursor", ElemKind::FloatTy, true,
     {4, 2}, {0, 0, 1, 2, 0, 0, 4, 8}, {0.5, 2, -1}, {3, 1, 3}, {2, 0, 0, 1},
     {4, 8, 0, 0, 0, 0, -4, -8}},
    {"EntriesPastTheLengthsAreNotRead", ElemKind::FloatTy, false, {3, 2},
     {1, 2, 10, 20, 100, 200}, {}, {2, 2, 0, 1, 9}, {3, 0, 1},
     {201, 402, 0, 0, 10, 20}},
    {"TheCursorRunsAcrossSegments", ElemKind::FloatTy, true, {4, 1},
     {1, 2, 3, 4}, {1, 1, 1, 1}, {0, 1, 2, 3}, {1, 2}, {1, 5}},
    // The 16-bit kinds sum in float and round each segment once (rounded
    // after every row, 2048 + 1 + 1 gave 2048, and a rounded product lost
    // its low bits).
    {"HalfSumsPast2048", ElemKind::Float16Ty, false, {3, 1},
     {2048, 1, 1}, {}, {0, 1, 2}, {3}, {2050}},
    {"HalfWeightedSumsPast2048", ElemKind::Float16Ty, true, {3, 1},
     {2048, 1, 1}, {1, 1, 1}, {0, 1, 2}, {3}, {2050}},
    {"HalfKeepsTheProductUnrounded", ElemKind::Float16Ty, true, {2, 1},
     {1, 1.25}, {1, 1.0009765625}, {0, 1}, {2}, {2.251953125}},
    {"BFloatRoundsTheSum", ElemKind::BFloat16Ty, false, {2, 1},
     {256, 1.5}, {}, {0, 1}, {2}, {258}},
    {"BFloatSumsOnesAddedToLargeValues", ElemKind::BFloat16Ty, true, {3, 1},
     {256, 1, 1}, {1, 1, 1}, {0, 1, 2}, {3}, {258}},
    {"BFloatRoundsTheProduct", ElemKind::BFloat16Ty, true, {1, 1}, {1.5},
     {1.0078125}, {0}, {1}, {1.515625}},
    {"RowsOfThreeDimensionalTables", ElemKind::FloatTy, false, {3, 2, 2},
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {}, {2, 0, 1}, {2, 1},
     {8, 10, 12, 14, 4, 5, 6, 7}},
    {"OneDimensionalTables", ElemKind::FloatTy, false, {4}, {1, 2, 3, 4}, {},
     {3, 0}, {1, 1}, {4, 1}},
    {"NoSegments", ElemKind::FloatTy, false, {2, 2}, {1, 2, 3, 4}, {}, {0}, {},
     {}},
    {"ZeroLengthsLeaveZeros", ElemKind::FloatTy, true, {2, 2}, {1, 2, 3, 4},
     {5}, {1}, {0, 0}, {0, 0, 0, 0}},
    {"TheLastRowOfTheTable", ElemKind::Float16Ty, true, {3, 2},
     {1, 2, 3, 4, 5, 6}, {0.5}, {2}, {1}, {2.5, 3}},
    {"AZeroWeightStillMultiplies", ElemKind::FloatTy, true, {1, 2},
     {kInf, 1}, {0}, {0}, {1}, {kNaN, 0}},
};

class SparseLengthsSumTest : public ::testing::TestWithParam<SumCase> {};

// Runs one case per index width through a one-instruction program and compares the whole result.
// The same expected list serves both widths.
TEST_P(SparseLengthsSumTest, SumsTheSegmentsWithEitherIndexWidth) {
  const SumCase &c = GetParam();
  for (ElemKind indexKind : kIndexKinds) {
    IRProgram P;
    WeightVar *data = arg(P, "data", {c.kind, c.dataDims, c.data});
    WeightVar *indices = arg(P, "indices", idx(indexKind, c.indices));
    WeightVar *lengths =
        arg(P, "lengths", idx(ElemKind::Int32ITy, c.lengths));
    // The number of result rows comes from the lengths, the remaining dimensions from the table.
    // NoSegments therefore produces a {0, 2} result with nothing to compare.
    WeightVar *dest =
        P.var("dest", c.kind, withRows(c.dataDims, dim_t(c.lengths.size())));
    // Fills the result with a value that no case expects, so zeros for empty segments must be
    // written by the instruction and cannot be left over from the allocation.
    put(P.tensor(dest), std::vector<double>(P.tensor(dest).size(), 7.0));
    if (c.weighted) {
      WeightVar *weights = arg(P, "weights", vec(c.kind, c.weights));
      // The AllOne mode and the 1.0 average are passed although the cases have lengths such as 2,
      // 0 and 3. The expected values hold only if the sums follow the lengths operand and not this
      // hint.
      P.builder().createSparseLengthsWeightedSumInst(
          "sum", dest, data, weights, indices, lengths, LengthsMode::AllOne,
          1.0f);
    } else {
      P.builder().createSparseLengthsSumInst("sum", dest, data, indices,
                                             lengths, LengthsMode::AllOne,
                                             1.0f);
    }
    // ERR_TO_BOOL gives true for an error. ASSERT ends the test here, so a failed run is not
    // followed by a confusing value mismatch.
    ASSERT_FALSE(ERR_TO_BOOL(P.run()));
    expectValues(P.tensor(dest), c.expected,
                 std::string(c.name) + " with " +
                     Type::getElementName(indexKind).str());
  }
}

// Registers one test per table entry under the prefix Cases/. The lambda names the tests after the
// entries, so a failure names its case instead of a number.
INSTANTIATE_TEST_SUITE_P(Cases, SparseLengthsSumTest,
                         ::testing::ValuesIn(kSumCases),
                         [](const auto &info) { return info.param.name; });

//===----------------------------------------------------------------------===//
// Sparse lengths sums over int8 tables
//===----------------------------------------------------------------------===//

struct I8Case {
  const char *name;
  bool weighted;
  // Holds int8 codes with the table's own scale and offset; the trailing dimensions also shape the
  // result.
  Arg data;
  // Left as an empty Arg in the unweighted cases, where it is not read. Its scale and offset may
  // differ from the table's.
  Arg weights;
  std::vector<int64_t> indices;
  std::vector<int64_t> lengths;
  // Kept apart from the number of lengths because the result may have more rows than there are
  // segments. The extra rows are expected to hold the result's offset, which is the code for 0.
  dim_t destRows;
  float destScale;
  int32_t destOffset;
  // Codes under destScale and destOffset, not real values.
  std::vector<double> expected;
};

// Shorthand for an int8 operand; the values are codes in the range -128 to 127.
Arg i8(std::vector<dim_t> dims, std::vector<double> values, float scale,
       int32_t offset) {
  return {ElemKind::Int8QTy, dims, values, scale, offset};
}

// First case traced: entries 1 and 0 sum to [3, 5, -61]. Requantized with scale 0.25 and offset 3
// that is 3 / 0.25 + 3 = 15, 5 / 0.25 + 3 = 23 and -241, which saturates to -128. The empty
// segment gives code 3, the real value 0. In HalvesRoundAwayFromZero, ties to even would give 2,
// 4, -2 instead of 3, 4, -3. In AWeightAtItsOffsetAddsNothing the weight codes 4 and 6 mean 0 and
// 2, so the sum is 3 * 0 + 5 * 2 = 10.
const I8Case kI8Cases[] = {
    // Rows dequantize to [0, 1, 2] and [3, 4, -63].
    {"DequantizeSumRequantize", false,
     i8({2, 3}, {-2, 0, 2, 4, 6, -128}, 0.5f, -2), {}, {1, 0, 1}, {2, 0, 1}, 3,
     0.25f, 3, {15, 23, -128, 3, 3, 3, 15, 19, -128}},
    // 2.5, 3.5 and -2.5: halves away from zero, as every int8 result.
    {"HalvesRoundAwayFromZero", false, i8({1, 3}, {5, 7, -5}, 1.0f, 0), {},
     {0}, {1}, 1, 2.0f, 0, {3, 4, -3}},
    {"TheResultKeepsItsOwnScale", false, i8({1, 1}, {3}, 1.0f, 0), {}, {0},
     {1}, 1, 0.5f, 0, {6}},
    {"WeightsAreDequantized", true, i8({1, 1}, {3}, 1.0f, 0),
     i8({1}, {4}, 0.5f, 0), {0}, {1}, 1, 1.0f, 0, {6}},
    {"AWeightAtItsOffsetAddsNothing", true, i8({2, 1}, {3, 5}, 1.0f, 0),
     i8({2}, {4, 6}, 1.0f, 4), {0, 1}, {2}, 1, 1.0f, 0, {10}},
    {"ZeroLengthsAreEmpty", false, i8({1, 2}, {1, 2}, 1.0f, 0), {}, {0},
     {0, 1}, 2, 1.0f, -5, {-5, -5, -4, -3}},
    {"SumsSaturate", false, i8({2, 2}, {127, -128, 127, -128}, 1.0f, 0), {},
     {0, 1}, {2}, 1, 1.0f, 0, {127, -128}},
    {"RowsPastTheSegmentsHoldTheZeroCode", false, i8({1, 1}, {4}, 1.0f, 0),
     {}, {0}, {1}, 3, 1.0f, 7, {11, 7, 7}},
    {"NoSegments", false, i8({1, 1}, {4}, 1.0f, 0), {}, {0}, {}, 2, 1.0f, -3,
     {-3, -3}},
};

class SparseLengthsSumI8Test : public ::testing::TestWithParam<I8Case> {};

// Same flow as the float test, but the comparison is on codes, so it covers dequantizing, summing,
// rounding, offset and saturation together.
TEST_P(SparseLengthsSumI8Test, RequantizesEachSegment) {
  const I8Case &c = GetParam();
  for (ElemKind indexKind : kIndexKinds) {
    IRProgram P;
    WeightVar *data = arg(P, "data", c.data);
    WeightVar *indices = arg(P, "indices", idx(indexKind, c.indices));
    WeightVar *lengths =
        arg(P, "lengths", idx(ElemKind::Int32ITy, c.lengths));
    // Takes the row count from the case, not from the lengths, so that results longer than the
    // list of segments can be built.
    WeightVar *dest =
        P.var("dest", ElemKind::Int8QTy, withRows(c.data.dims, c.destRows),
              c.destScale, c.destOffset);
    if (c.weighted) {
      WeightVar *weights = arg(P, "weights", c.weights);
      P.builder().createSparseLengthsWeightedSumInst(
          "sum", dest, data, weights, indices, lengths, LengthsMode::Variable,
          0.0f);
    } else {
      P.builder().createSparseLengthsSumInst("sum", dest, data, indices,
                                             lengths, LengthsMode::Variable,
                                             0.0f);
    }
    ASSERT_FALSE(ERR_TO_BOOL(P.run()));
    expectValues(P.tensor(dest), c.expected, c.name);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SparseLengthsSumI8Test,
                         ::testing::ValuesIn(kI8Cases),
                         [](const auto &info) { return info.param.name; });

//===----------------------------------------------------------------------===//
// Embedding bags
//===----------------------------------------------------------------------===//

struct BagCase {
  const char *name;
  ElemKind kind;
  // When set, the last offset is the end of the last bag and opens no bag of its own, so there is
  // one result row fewer than there are offsets.
  bool hasEndOffset;
  std::vector<dim_t> dataDims;
  std::vector<double> data;
  std::vector<double> weights;
  std::vector<int64_t> indices;
  // Bag boundaries rather than lengths: a bag's length is the next offset minus its own, and
  // without an end offset the last bag runs to the end of the indices. Equal neighbours make an
  // empty bag.
  std::vector<int64_t> offsets;
  std::vector<double> expected;
};

// Powers of two make a sum show which rows went into it: 3 can only be rows 0 and 1, and 28 only
// rows 2, 3 and 4, as long as no row repeats.
const std::vector<double> kPowers = {1, 2, 4, 8, 16};
const std::vector<double> kOnes = {1, 1, 1, 1, 1};
// Names the five rows in order, so an entry's position equals its row and expected sums can be
// read straight off the offsets.
const std::vector<int64_t> kFive = {0, 1, 2, 3, 4};

// BagsTakeTheNextEntries fixes a detail that is easy to change by accident: offsets {3, 5} give a
// first bag of length 2 that takes entries 0 and 1, hence 3, not entries 3 and 4. The byte
// row-wise bags below expect the opposite. HalfProductsTieToEven: 0.1 as a half is 1638 / 16384,
// three times that is 1228.5 steps of 1/4096, and the tie goes to 1228, or 0.2998046875.
const BagCase kBagCases[] = {
    {"TheLastBagRunsToTheEnd", ElemKind::FloatTy, false, {5, 1}, kPowers,
     kOnes, kFive, {0, 2}, {3, 28}},
    {"AnEndOffsetClosesTheLastBag", ElemKind::FloatTy, true, {5, 1}, kPowers,
     kOnes, kFive, {0, 2, 5}, {3, 28}},
    {"OneEndOffsetIsNoBag", ElemKind::FloatTy, true, {5, 1}, kPowers, kOnes,
     kFive, {0}, {}},
    {"EqualOffsetsAreAnEmptyBag", ElemKind::FloatTy, false, {5, 1}, kPowers,
     kOnes, kFive, {0, 2, 2}, {3, 0, 28}},
    {"BagsTakeTheNextEntries", ElemKind::FloatTy, false, {5, 1}, kPowers,
     kOnes, kFive, {3, 5}, {3, 0}},
    {"ARepeatedIndexKeepsItsWeight", ElemKind::FloatTy, false, {5, 1},
     kPowers, {2, 3}, {1, 1}, {0}, {10}},
    {"RowsOfSix", ElemKind::FloatTy, false, {2, 2, 3},
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {1, 2}, {1, 0}, {0},
     {6, 9, 12, 15, 18, 21}},
    // Summed in float and rounded once (each partial sum rounded gave 2048).
    {"HalfSumsPast2048", ElemKind::Float16Ty, false, {3, 1},
     {2048, 1, 1}, {1, 1, 1}, {0, 1, 2}, {0}, {2050}},
    {"HalfKeepsTheProductUnrounded", ElemKind::Float16Ty, false, {2, 1},
     {1, 1.25}, {1, 1.0009765625}, {0, 1}, {0}, {2.251953125}},
    {"HalfProductsTieToEven", ElemKind::Float16Ty, false, {1, 1}, {3}, {0.1},
     {0}, {0}, {0.2998046875}},
    {"BFloatRoundsSums", ElemKind::BFloat16Ty, false, {2, 1}, {256, 1.5},
     {1, 1}, {0, 1}, {0}, {258}},
    {"BFloatRoundsProducts", ElemKind::BFloat16Ty, false, {1, 1}, {1.5},
     {1.0078125}, {0}, {0}, {1.515625}},
};

class EmbeddingBagTest : public ::testing::TestWithParam<BagCase> {};

TEST_P(EmbeddingBagTest, SumsWeightedBags) {
  const BagCase &c = GetParam();
  for (ElemKind indexKind : kIndexKinds) {
    IRProgram P;
    WeightVar *data = arg(P, "data", {c.kind, c.dataDims, c.data});
    WeightVar *weights = arg(P, "weights", vec(c.kind, c.weights));
    WeightVar *indices = arg(P, "indices", idx(indexKind, c.indices));
    WeightVar *offsets = arg(P, "offsets", idx(indexKind, c.offsets));
    // Mirrors the meaning of hasEndOffset. With the single offset {0} and the flag set this gives
    // no bags. A case that sets the flag needs at least one offset, since the subtraction is
    // unsigned.
    const dim_t bags = c.offsets.size() - (c.hasEndOffset ? 1 : 0);
    WeightVar *dest = P.var("dest", c.kind, withRows(c.dataDims, bags));
    // The length hint again says that bags hold one entry while most cases here do not, so the
    // result must come from the offsets.
    P.builder().createEmbeddingBagInst("bag", dest, data, weights, indices,
                                       offsets, c.hasEndOffset,
                                       LengthsMode::AllOne, 1.0f);
    ASSERT_FALSE(ERR_TO_BOOL(P.run()));
    expectValues(P.tensor(dest), c.expected, c.name);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, EmbeddingBagTest,
                         ::testing::ValuesIn(kBagCases),
                         [](const auto &info) { return info.param.name; });

//===----------------------------------------------------------------------===//
// Lengths sums, embeddings and the weighted-sum gradient
//===----------------------------------------------------------------------===//

struct LengthsSumCase {
  const char *name;
  ElemKind kind;
  std::vector<dim_t> dataDims;
  std::vector<double> data;
  // There is no indices operand: segments take the table's rows one after another. Rows beyond the
  // sum of the lengths do not contribute.
  std::vector<int64_t> lengths;
  std::vector<double> expected;
};

// In the first case the segments take rows 0-1, nothing, nothing and row 2, so [7, 8] appears in
// no sum. BFloatRounds: 1.005859375 is 128.75 steps of 1/128, which rounds to 129 steps, or
// 1.0078125.
const LengthsSumCase kLengthsSumCases[] = {
    {"ZeroLengthsTakeNoRows", ElemKind::FloatTy, {4, 2},
     {1, 2, 3, 4, 5, 6, 7, 8}, {2, 0, 0, 1}, {4, 6, 0, 0, 0, 0, 5, 6}},
    // Summed in float and rounded once (rounded after every row: 2048).
    {"HalfSumsPast2048", ElemKind::Float16Ty, {3, 1}, {2048, 1, 1},
     {3}, {2050}},
    {"BFloatSumsPast256", ElemKind::BFloat16Ty, {3, 1}, {256, 1, 1},
     {3}, {258}},
    {"BFloatRounds", ElemKind::BFloat16Ty, {2, 1}, {1.0, 0.005859375}, {2},
     {1.0078125}},
    {"NoSegments", ElemKind::FloatTy, {2, 1}, {1, 2}, {}, {}},
};

class LengthsSumTest : public ::testing::TestWithParam<LengthsSumCase> {};

// Needs no loop over index kinds, because the lengths are the instruction's sole integer operand.
TEST_P(LengthsSumTest, SumsConsecutiveRows) {
  const LengthsSumCase &c = GetParam();
  IRProgram P;
  WeightVar *data = arg(P, "data", {c.kind, c.dataDims, c.data});
  WeightVar *lengths = arg(P, "lengths", idx(ElemKind::Int32ITy, c.lengths));
  WeightVar *dest =
      P.var("dest", c.kind, withRows(c.dataDims, dim_t(c.lengths.size())));
  P.builder().createLengthsSumInst("sum", dest, data, lengths);
  ASSERT_FALSE(ERR_TO_BOOL(P.run()));
  expectValues(P.tensor(dest), c.expected, c.name);
}

INSTANTIATE_TEST_SUITE_P(Cases, LengthsSumTest,
                         ::testing::ValuesIn(kLengthsSumCases),
                         [](const auto &info) { return info.param.name; });

// A sum that starts from +0 turns -0 into +0, since 0.0 + -0.0 is 0.0. Copying the row of a
// one-row segment as a shortcut would keep the sign bit and break this. The parameterized cases
// register under Cases/, so the plain test can share their suite name.
TEST(LengthsSumTest, ASegmentOfOneTurnsNegativeZeroPositive) {
  IRProgram P;
  WeightVar *data = arg(P, "data", {ElemKind::FloatTy, {1, 1}, {-0.0}});
  WeightVar *lengths = arg(P, "lengths", idx(ElemKind::Int32ITy, {1}));
  WeightVar *dest = P.var("dest", ElemKind::FloatTy, {1, 1});
  P.builder().createLengthsSumInst("sum", dest, data, lengths);
  ASSERT_FALSE(ERR_TO_BOOL(P.run()));
  // Compares bits because -0.0 == 0.0 would let the wrong sign through.
  EXPECT_EQ(bitsAt(P.tensor(dest), 0), 0u);
}

struct EmbeddingCase {
  const char *name;
  // The shape of the indices; the result has these dimensions followed by the row width 3. An
  // empty list makes a scalar index, whose result is a single row of shape {3}.
  std::vector<dim_t> indexDims;
  std::vector<int64_t> indices;
  // Entries that name this row give zeros instead of the row's contents. In PaddingRowsAreZero the
  // indices 1, 3, 0, 1 with padding row 0 give rows 1 and 3, a zero row, then row 1 again. The
  // table's row 0 holds 0, 1, 2, so a plain copy would be noticed.
  int64_t padIdx;
  std::vector<double> expected;
};

// A table of four rows of three: row r holds 3r, 3r + 1, 3r + 2.
const EmbeddingCase kEmbeddingCases[] = {
    {"PaddingRowsAreZero", {2, 2}, {1, 3, 0, 1}, 0,
     {3, 4, 5, 9, 10, 11, 0, 0, 0, 3, 4, 5}},
    {"MinusOneMeansNoPadding", {2}, {0, 0}, -1, {0, 1, 2, 0, 1, 2}},
    {"AScalarIndexGivesOneRow", {}, {2}, -1, {6, 7, 8}},
    {"NoIndices", {0}, {}, -1, {}},
};

class EmbeddingTest : public ::testing::TestWithParam<EmbeddingCase> {};

// Tries each case with three value kinds and both index widths. The table holds whole numbers up
// to 11, which are exact in float, float16 and bfloat16, so one expected list fits them all.
TEST_P(EmbeddingTest, CopiesTheNamedRows) {
  const EmbeddingCase &c = GetParam();
  for (ElemKind kind :
       {ElemKind::FloatTy, ElemKind::Float16Ty, ElemKind::BFloat16Ty}) {
    for (ElemKind indexKind : kIndexKinds) {
      IRProgram P;
      WeightVar *weights = arg(
          P, "weights", {kind, {4, 3}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}});
      WeightVar *indices =
          arg(P, "indices", {indexKind, c.indexDims, toDoubles(c.indices)});
      // Appends the row width to the index shape; this also covers the scalar index and the empty
      // index list.
      std::vector<dim_t> destDims = c.indexDims;
      destDims.push_back(3);
      WeightVar *dest = P.var("dest", kind, destDims);
      // The two trailing flags are true here and false in the bit-for-bit test below; both tests
      // expect plain copies of the rows.
      P.builder().createEmbeddingInst("embed", dest, weights, indices,
                                      c.padIdx, true, true);
      ASSERT_FALSE(ERR_TO_BOOL(P.run()));
      expectValues(P.tensor(dest), c.expected, c.name);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, EmbeddingTest,
                         ::testing::ValuesIn(kEmbeddingCases),
                         [](const auto &info) { return info.param.name; });

// An embedding moves rows, it does not calculate with them. Passing the values through arithmetic
// or a conversion could change a NaN's bits, which a comparison by value cannot show.
TEST(EmbeddingTest, CopiesNaNPayloadsBitForBit) {
  for (ElemKind kind : {ElemKind::FloatTy, ElemKind::Float16Ty}) {
    IRProgram P;
    WeightVar *weights = P.var("weights", kind, {1, 2});
    // Both patterns are signalling NaNs: the exponent is all ones and the top fraction bit is
    // clear. Arithmetic commonly sets that bit, which would turn 0x7D01 into 0x7F01.
    const uint32_t payload = kind == ElemKind::FloatTy ? 0x7FA00001u : 0x7D01u;
    // The second element is -0, whose sign would be lost if the row were added to a zeroed result.
    const uint32_t negZero = kind == ElemKind::FloatTy ? 0x80000000u : 0x8000u;
    const size_t size = Type::getElementSize(kind);
    // Writes the raw bytes, since storing through a float could already alter the NaN. Copying the
    // first size bytes of a 32-bit variable yields its low half for float16 on a little-endian
    // host.
    std::memcpy(P.tensor(weights).getUnsafePtr(), &payload, size);
    std::memcpy(P.tensor(weights).getUnsafePtr() + size, &negZero, size);
    WeightVar *indices = arg(P, "indices", idx(ElemKind::Int64ITy, {0}));
    WeightVar *dest = P.var("dest", kind, {1, 2});
    P.builder().createEmbeddingInst("embed", dest, weights, indices, -1,
                                    false, false);
    ASSERT_FALSE(ERR_TO_BOOL(P.run()));
    EXPECT_EQ(bitsAt(P.tensor(dest), 0), payload);
    EXPECT_EQ(bitsAt(P.tensor(dest), 1), negZero);
  }
}

struct GradCase {
  const char *name;
  std::vector<dim_t> dataDims;
  std::vector<double> data;
  std::vector<double> weights;
  std::vector<int64_t> indices;
  std::vector<int64_t> lengths;
  // The gradient that arrives at the forward result: an input here, with one row per segment.
  std::vector<double> destGrad;
  // Expected table gradient, shaped like the table. Rows that no index names must be 0.
  std::vector<double> dataGrad;
  // Expected weight gradient: for each entry, the dot product of its table row with its segment's
  // gradient row.
  std::vector<double> weightsGrad;
};

// First case: row 1 is [3, 4], its weight 2 and the incoming gradient [1, 2]. The table gradient
// of row 1 is 2 * [1, 2] = [2, 4] and the weight gradient 1 * 3 + 2 * 4 = 11. Second case: row 0
// collects 2 * 10 + 3 * 10 = 50 and row 1 gets 4 * 100 = 400. The 1000 belongs to the empty
// segment and must reach nothing.
const GradCase kGradCases[] = {
    {"GradientOfOneRow", {2, 2}, {0, 0, 3, 4}, {2}, {1}, {1}, {1, 2},
     {0, 0, 2, 4}, {11}},
    // Row 0 feeds segment 0 twice (weights 2 and 3), row 1 segment 2.
    {"RepeatedRowsAccumulate", {2, 1}, {5, 7}, {2, 3, 4}, {0, 0, 1}, {2, 0, 1},
     {10, 1000, 100}, {50, 400}, {50, 50, 700}},
};

class SparseLengthsWeightedSumGradTest
    : public ::testing::TestWithParam<GradCase> {};

// Takes the forward operands plus the incoming gradient, and checks both outputs of one
// instruction.
TEST_P(SparseLengthsWeightedSumGradTest, GivesTheTableAndWeightGradients) {
  const GradCase &c = GetParam();
  IRProgram P;
  WeightVar *data = arg(P, "data", {ElemKind::FloatTy, c.dataDims, c.data});
  WeightVar *weights = arg(P, "weights", vec(ElemKind::FloatTy, c.weights));
  WeightVar *indices = arg(P, "indices", idx(ElemKind::Int64ITy, c.indices));
  WeightVar *lengths = arg(P, "lengths", idx(ElemKind::Int32ITy, c.lengths));
  WeightVar *destGrad =
      arg(P, "destGrad",
          {ElemKind::FloatTy, withRows(c.dataDims, dim_t(c.lengths.size())),
           c.destGrad});
  WeightVar *dataGrad = P.var("dataGrad", ElemKind::FloatTy, c.dataDims);
  // Preloads the gradient with 9 so that the run must clear it before accumulating. Repeated rows
  // need accumulation, which would otherwise add to stale contents; the zeros expected for row 0
  // in the first case reveal that.
  put(P.tensor(dataGrad), std::vector<double>(c.dataGrad.size(), 9.0));
  WeightVar *weightsGrad =
      P.var("weightsGrad", ElemKind::FloatTy, {dim_t(c.weights.size())});
  P.builder().createSparseLengthsWeightedSumGradInst(
      "grad", data, weights, indices, lengths, destGrad, dataGrad, weightsGrad,
      LengthsMode::Variable, 0.0f);
  ASSERT_FALSE(ERR_TO_BOOL(P.run()));
  expectValues(P.tensor(dataGrad), c.dataGrad, c.name);
  expectValues(P.tensor(weightsGrad), c.weightsGrad, c.name);
}

INSTANTIATE_TEST_SUITE_P(Cases, SparseLengthsWeightedSumGradTest,
                         ::testing::ValuesIn(kGradCases),
                         [](const auto &info) { return info.param.name; });

//===----------------------------------------------------------------------===//
// Row-wise quantized sums
//===----------------------------------------------------------------------===//

struct RowwiseCase {
  const char *name;
  // Also the kind of the scales, offsets and weights operands, so for a half result these are
  // stored as halves too.
  ElemKind destKind;
  // Asks for rounding to half after each added term. The cases expect it to matter for a Float16
  // result and to have no effect on a Float one.
  bool fp16Accumulation;
  // One code per table row. Row r has its own scales[r] and offsets[r], while weights follow the
  // entries of indices.
  std::vector<double> codes;
  std::vector<double> scales;
  std::vector<double> offsets;
  std::vector<double> weights;
  std::vector<int64_t> indices;
  std::vector<int64_t> lengths;
  // A term is (code * scale + offset) * weight with a float offset added, not a subtracted zero
  // point: (0 * 2 + 3) * 4 = 12 and (1 * 2 + 3) * 4 = 20. With half accumulation 1024 + 0.5 is a
  // tie that goes back to 1024, twice, so the sum stays 1024. Starting with 0.5 + 0.5 gives 1 and
  // then 1025, so the order of the entries matters.
  std::vector<double> expected;
};

// Rows of one code each: code 0 with offset 1024 contributes 1024, code 0
// with offset 0.5 contributes 0.5.
const RowwiseCase kRowwiseCases[] = {
    {"OffsetAfterTheScaleBeforeTheWeight", ElemKind::FloatTy, false, {0, 1},
     {2, 2}, {3, 3}, {4, 4}, {0, 1}, {1, 1}, {12, 20}},
    {"HalfAccumulationRoundsEachTerm", ElemKind::Float16Ty, true, {0, 0},
     {1, 1}, {1024, 0.5}, {1, 1, 1}, {0, 1, 1}, {3}, {1024}},
    {"FloatAccumulationRoundsOnce", ElemKind::Float16Ty, false, {0, 0}, {1, 1},
     {1024, 0.5}, {1, 1, 1}, {0, 1, 1}, {3}, {1025}},
    {"SmallTermsFirstSurviveHalfAccumulation", ElemKind::Float16Ty, true,
     {0, 0}, {1, 1}, {1024, 0.5}, {1, 1, 1}, {1, 1, 0}, {3}, {1025}},
    {"AFloatResultIgnoresHalfAccumulation", ElemKind::FloatTy, true, {0, 0},
     {1, 1}, {1024, 0.5}, {1, 1, 1}, {0, 1, 1}, {3}, {1025}},
    // In bfloat16 256 + 1 + 1 would stay 256.
    {"BFloatResultsAccumulateInFloat", ElemKind::BFloat16Ty, false, {0, 0},
     {1, 1}, {256, 1}, {1, 1, 1}, {0, 1, 1}, {3}, {258}},
    {"EmptySegmentsAreZero", ElemKind::FloatTy, false, {5, 7}, {1, 1}, {0, 0},
     {1, 1}, {1}, {0, 1, 0}, {0, 7, 0}},
};

class RowwiseQuantizedSumTest : public ::testing::TestWithParam<RowwiseCase> {
};

// Builds a table of one-value rows with separate scale and offset operands and runs it with both
// index widths.
TEST_P(RowwiseQuantizedSumTest, DequantizesWeightsAndSums) {
  const RowwiseCase &c = GetParam();
  for (ElemKind indexKind : kIndexKinds) {
    IRProgram P;
    // The table type's own scale and offset play no part.
    WeightVar *data = arg(P, "data",
                          {ElemKind::UInt8QTy,
                           {dim_t(c.codes.size()), 1},
                           c.codes,
                           9.0f,
                           3});
    WeightVar *scales = arg(P, "scales", vec(c.destKind, c.scales));
    WeightVar *offsets = arg(P, "offsets", vec(c.destKind, c.offsets));
    WeightVar *weights = arg(P, "weights", vec(c.destKind, c.weights));
    WeightVar *indices = arg(P, "indices", idx(indexKind, c.indices));
    WeightVar *lengths =
        arg(P, "lengths", idx(ElemKind::Int32ITy, c.lengths));
    WeightVar *dest =
        P.var("dest", c.destKind, {dim_t(c.lengths.size()), 1});
    // The accumulation flag goes in as the case gives it, even where the result kind should make
    // it irrelevant.
    P.builder().createRowwiseQuantizedSparseLengthsWeightedSumInst(
        "sum", dest, data, scales, offsets, weights, indices, lengths,
        c.fp16Accumulation, LengthsMode::Variable, 0.0f);
    ASSERT_FALSE(ERR_TO_BOOL(P.run()));
    expectValues(P.tensor(dest), c.expected, c.name);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RowwiseQuantizedSumTest,
                         ::testing::ValuesIn(kRowwiseCases),
                         [](const auto &info) { return info.param.name; });

//===----------------------------------------------------------------------===//
// Fused row-wise quantized sums and byte row-wise embedding bags
//===----------------------------------------------------------------------===//

/// One fused row: its codes (one per value) and its scale and offset.
struct FusedRow {
  // One element per value even for 4-bit kinds, where a code must be below 16; a larger one would
  // spill into its neighbour's bits when fusedTable() packs it.
  std::vector<uint8_t> codes;
  float scale;
  float offset;
};

/// The bytes of a fused table of \p kind: codes from byte 0 (two 4-bit
/// codes a byte, the even one low), then the scale and the offset.
Arg fusedTable(ElemKind kind, const std::vector<FusedRow> &rows) {
  // Two independent choices decide the layout: how many codes go in a byte, and whether the pair
  // is two floats (8 bytes) or two halves (4 bytes).
  const bool four = kind == ElemKind::UInt4FusedQTy ||
                    kind == ElemKind::UInt4FusedFP16QTy;
  const bool fp32 =
      kind == ElemKind::UInt8FusedQTy || kind == ElemKind::UInt4FusedQTy;
  // The first row sets the width of the table, so there must be at least one row and all rows need
  // the same number of codes.
  const size_t values = rows[0].codes.size();
  // Rounds the code bytes up so that an odd count of 4-bit codes still gets its byte. Two 4-bit
  // codes take 1 byte, giving rows of 9 bytes with a float pair and 5 with a half pair.
  const size_t width = (four ? (values + 1) / 2 : values) + (fp32 ? 8 : 4);
  std::vector<double> bytes;
  for (const FusedRow &r : rows) {
    // Starts from zeros because the 4-bit codes are merged with OR; the unused high half of a last
    // odd byte stays 0.
    std::vector<uint8_t> row(width, 0);
    for (size_t k = 0; k < values; ++k) {
      if (four) {
        // Even positions are shifted by 0 and odd ones by 4, so codes 11 and 2 become 0x0B | 0x20
        // = 0x2B.
        row[k / 2] |= uint8_t(r.codes[k] << ((k % 2) * 4));
      } else {
        row[k] = r.codes[k];
      }
    }
    // The pair sits in the last bytes of the row, behind the codes. The split tables further down
    // put it in front.
    uint8_t *pair = &row[width - (fp32 ? 8 : 4)];
    if (fp32) {
      std::memcpy(pair, &r.scale, 4);
      std::memcpy(pair + 4, &r.offset, 4);
    } else {
      // Converting to half rounds, so a scale such as 0.1 would differ between the two pair forms.
      // Tests that compare the forms use values both can hold exactly.
      const uint16_t bits[2] = {float16(r.scale).getBits(),
                                float16(r.offset).getBits()};
      std::memcpy(pair, bits, 4);
    }
    bytes.insert(bytes.end(), row.begin(), row.end());
  }
  // The tensor type gets the neutral scale 1 and offset 0, because the factors that count are
  // inside the row bytes.
  return {kind, {dim_t(rows.size()), dim_t(width)}, bytes, 1.0f, 0};
}

/// Runs a fused weighted sum over \p table and returns Dest.
std::vector<double> runFusedSum(const Arg &table, ElemKind destKind,
                                ElemKind weightKind, bool fp16Accumulation,
                                std::vector<double> weights,
                                std::vector<int64_t> indices,
                                std::vector<int64_t> lengths, dim_t width) {
  // The program is local, so the result is handed back as a list of doubles and not as a tensor
  // that would die with it.
  IRProgram P;
  WeightVar *data = arg(P, "data", table);
  WeightVar *w = arg(P, "weights", vec(weightKind, weights));
  WeightVar *ind = arg(P, "indices", idx(ElemKind::Int64ITy, indices));
  WeightVar *len = arg(P, "lengths", idx(ElemKind::Int32ITy, lengths));
  // The caller passes the number of values per row, since the bytes of a 4-bit row do not tell an
  // odd count from the next even one.
  WeightVar *dest = P.var("dest", destKind, {dim_t(lengths.size()), width});
  P.builder().createFusedRowwiseQuantizedSparseLengthsWeightedSumInst(
      "sum", dest, data, w, ind, len, fp16Accumulation, LengthsMode::Variable,
      0.0f);
  // EXPECT is needed here because the ASSERT macros return without a value and so do not compile
  // in a function that returns a list.
  EXPECT_FALSE(ERR_TO_BOOL(P.run()));
  return get(P.tensor(dest));
}

TEST(FusedRowwiseQuantizedSumTest, FourBitCodesTakeTheLowNibbleFirst) {
  // Byte 0x2B: value 0 is 11, value 1 is 2.
  for (ElemKind kind : {ElemKind::UInt4FusedQTy, ElemKind::UInt4FusedFP16QTy}) {
    Arg table = fusedTable(kind, {{{11, 2}, 1.0f, 0.0f}});
    // Checks the helper's own packing first. If both the helper and the decoder swapped the two
    // halves of a byte, the sum below would still come out right.
    EXPECT_EQ(table.values[0], 0x2B);
    EXPECT_EQ(runFusedSum(table, ElemKind::FloatTy, ElemKind::FloatTy, false,
                          {1}, {0}, {1}, 2),
              (std::vector<double>{11, 2}));
  }
}

TEST(FusedRowwiseQuantizedSumTest, HalfAndFloatPairsOfOneValueAgree) {
  const std::vector<FusedRow> rows = {{{3, 10}, 0.5f, -1.0f}};
  for (ElemKind kind : {ElemKind::UInt8FusedQTy, ElemKind::UInt8FusedFP16QTy}) {
    EXPECT_EQ(runFusedSum(fusedTable(kind, rows), ElemKind::FloatTy,
                          ElemKind::FloatTy, false, {2}, {0}, {1}, 2),
              (std::vector<double>{1, 8}));
  }
}

TEST(FusedRowwiseQuantizedSumTest, TheScaleAppliesBeforeTheWeight) {
  // ((7 * 0.1) + 0.3) * 3 is exactly 3 in float; scaling the weight first
  // would give the float above 3.
  Arg table = fusedTable(ElemKind::UInt8FusedQTy, {{{7}, 0.1f, 0.3f}});
  EXPECT_EQ(runFusedSum(table, ElemKind::FloatTy, ElemKind::FloatTy, false,
                        {3}, {0}, {1}, 1),
            (std::vector<double>{3}));
}

TEST(FusedRowwiseQuantizedSumTest, HalfAccumulationNeedsHalfPairs) {
  // Rows decode to 2048, 1 and 1.
  const std::vector<FusedRow> rows = {
      {{0}, 1.0f, 2048.0f}, {{0}, 1.0f, 1.0f}, {{1}, 1.0f, 0.0f}};
  // Runs the same three rows under a chosen table kind and accumulation flag, always with a half
  // result and half weights, and returns the single sum.
  const auto sum = [&](ElemKind kind, bool fp16) {
    return runFusedSum(fusedTable(kind, rows), ElemKind::Float16Ty,
                       ElemKind::Float16Ty, fp16, {1, 1, 1}, {0, 1, 2}, {3},
                       1)[0];
  };
  // Halves near 2048 are 2 apart. 2048 + 1 is a tie that rounds back to 2048, and the next row
  // repeats it. Accumulated in float, the sum 2050 is exact and survives the final rounding.
  EXPECT_EQ(sum(ElemKind::UInt8FusedFP16QTy, true), 2048);
  EXPECT_EQ(sum(ElemKind::UInt8FusedFP16QTy, false), 2050);
  EXPECT_EQ(sum(ElemKind::UInt4FusedFP16QTy, true), 2048);
  // Float pairs always accumulate in float.
  EXPECT_EQ(sum(ElemKind::UInt8FusedQTy, true), 2050);
  // The flag is set, yet 2050 is expected: rows with float pairs ignore it even when the result is
  // half.
  EXPECT_EQ(sum(ElemKind::UInt4FusedQTy, true), 2050);
}

// Weights may be float while the result is half: (3 * 0.5 + 1) * 4 = 10. The second entry with
// weight 9 lies past the lengths 1, 0, 0, so it must not be added.
TEST(FusedRowwiseQuantizedSumTest, FloatWeightsServeHalfResults) {
  Arg table = fusedTable(ElemKind::UInt8FusedFP16QTy, {{{3}, 0.5f, 1.0f}});
  EXPECT_EQ(runFusedSum(table, ElemKind::Float16Ty, ElemKind::FloatTy, false,
                        {4, 9}, {0, 0}, {1, 0, 0}, 1),
            (std::vector<double>{10, 0, 0}));
}

/// A float matrix quantized by the quantization library into \p kind.
Tensor builderTable(ElemKind kind, dim_t rows, dim_t cols) {
  Tensor input(ElemKind::FloatTy, {rows, cols});
  auto H = input.getHandle<float>();
  for (dim_t i = 0; i < rows * cols; ++i) {
    // A fixed formula keeps the test repeatable. The first part spreads over -11 to 11 times 0.37,
    // and the small second part keeps the values off a regular grid, so rows get different ranges.
    H.raw(i) = float(int(i * 37 % 23) - 11) * 0.37f + float(i % 3) * 0.01f;
  }
  // The library states the row width in bytes for the kind, pair included, so nothing about the
  // layout is assumed here.
  Tensor out(kind, {rows, quantization::getFusedRowWidth(kind, cols)}, 1.0f,
             0);
  const bool fp16 = kind == ElemKind::UInt8FusedFP16QTy ||
                    kind == ElemKind::UInt4FusedFP16QTy;
  // The template argument is the type of the stored scale and offset and has to match the table
  // kind.
  if (fp16) {
    EXPECT_FALSE(ERR_TO_BOOL(
        quantization::tensorFusedRowwiseQuantization<float16>(input, out)));
  } else {
    EXPECT_FALSE(ERR_TO_BOOL(
        quantization::tensorFusedRowwiseQuantization<float>(input, out)));
  }
  return out;
}

/// The library's own decoding of a fused table, row by row.
std::vector<float> libraryValues(const Tensor &table) {
  // The library decodes 4-bit tables through a separate function; the 8-bit kinds go through the
  // general one.
  const ElemKind kind = table.getElementType();
  Expected<Tensor> values =
      (kind == ElemKind::UInt4FusedQTy || kind == ElemKind::UInt4FusedFP16QTy)
          ? quantization::tensor4BitsFusedRowwiseDequantization(table)
          : quantization::dequantizeTensor(table, ElemKind::FloatTy);
  EXPECT_TRUE(bool(values));
  const Tensor &T = *values;
  const float *p = reinterpret_cast<const float *>(T.getUnsafePtr());
  // Copies the numbers out, because the tensor is owned by the local result and goes away on
  // return.
  return std::vector<float>(p, p + T.size());
}

// Compares the sum's decoding with the library's own for tables that the quantizer produced, first
// row by row, then for weighted segments computed by a plain loop.
TEST(FusedRowwiseQuantizedSumTest, DecodesTheQuantizersTables) {
  const dim_t rows = 4, cols = 6;
  for (ElemKind kind :
       {ElemKind::UInt8FusedQTy, ElemKind::UInt8FusedFP16QTy,
        ElemKind::UInt4FusedQTy, ElemKind::UInt4FusedFP16QTy}) {
    Tensor table = builderTable(kind, rows, cols);
    const std::vector<float> values = libraryValues(table);
    std::vector<double> bytes(table.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
      // The cast keeps a byte in the range 0 to 255. Taken as a signed char, byte 200 would become
      // -56 before the conversion to double.
      bytes[i] = uint8_t(table.getUnsafePtr()[i]);
    }
    // Inside this loop the name arg is this variable and hides the helper function arg().
    Arg arg{kind, table.dims().vec(), bytes, 1.0f, 0};
    // One row per segment with weight 1 gives the decoded rows themselves.
    std::vector<double> got = runFusedSum(arg, ElemKind::FloatTy,
                                          ElemKind::FloatTy, false,
                                          {1, 1, 1, 1}, {0, 1, 2, 3},
                                          {1, 1, 1, 1}, cols);
    for (size_t i = 0; i < got.size(); ++i) {
      // Exact equality is meant: with weight 1 and one row per segment nothing is left to round
      // beyond the decoding itself.
      EXPECT_EQ(float(got[i]), values[i])
          << Type::getElementName(kind).str() << " element " << i;
    }
    // Weighted segments: each product and each sum rounded to float.
    const std::vector<double> weights = {0.5, -2, 3, 0.25, 1.5};
    const std::vector<int64_t> indices = {3, 0, 3, 1, 2};
    // Segment 0 is 0.5 * row 3 - 2 * row 0, segment 1 is empty, and segment 2 is 3 * row 3 + 0.25
    // * row 1 + 1.5 * row 2. Row 3 occurs twice with different weights.
    const std::vector<int64_t> lengths = {2, 0, 3};
    std::vector<float> expected(lengths.size() * cols, 0.0f);
    // Runs on across segments and is not reset, so an empty segment leaves the next one starting
    // at the same entry.
    size_t entry = 0;
    for (size_t s = 0; s < lengths.size(); ++s) {
      for (int64_t n = 0; n < lengths[s]; ++n, ++entry) {
        for (dim_t k = 0; k < cols; ++k) {
          // Storing the product in a float before adding fixes where rounding happens. Float
          // addition is not associative, so the terms are also added in entry order.
          const float term =
              values[indices[entry] * cols + k] * float(weights[entry]);
          expected[s * cols + k] = expected[s * cols + k] + term;
        }
      }
    }
    got = runFusedSum(arg, ElemKind::FloatTy, ElemKind::FloatTy, false,
                      weights, indices, lengths, cols);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(float(got[i]), expected[i])
          << Type::getElementName(kind).str() << " weighted element " << i;
    }
  }
}

struct ByteBagCase {
  const char *name;
  ElemKind dataKind;
  // The weights operand is built with this kind as well, so a half result comes with half weights.
  ElemKind destKind;
  bool fp16Accumulation;
  // Has the same meaning as for the plain embedding bags: the last offset then closes a bag
  // instead of opening one.
  bool hasEndOffset;
  std::vector<FusedRow> rows;
  std::vector<double> weights;
  std::vector<int64_t> indices;
  std::vector<int64_t> offsets;
  std::vector<double> expected;
};

// The powers of two again, as codes with scale 1 and offset 0, so a sum shows which rows it took.
const std::vector<FusedRow> kPowerRows = {{{1}, 1.0f, 0.0f},
                                          {{2}, 1.0f, 0.0f},
                                          {{4}, 1.0f, 0.0f},
                                          {{8}, 1.0f, 0.0f},
                                          {{16}, 1.0f, 0.0f}};
// One large term followed by eight of 2^-12. Halves just above 1 are 2^-10 apart, so 1 + 2^-12
// rounds back to 1 each time under half accumulation. A float sum reaches 1 + 8 * 2^-12 = 1 +
// 2^-9, which a half can hold.
const std::vector<double> kNineWeights = {1,       0x1p-12, 0x1p-12,
                                          0x1p-12, 0x1p-12, 0x1p-12,
                                          0x1p-12, 0x1p-12, 0x1p-12};
// All nine entries name row 0, so the weights alone decide the terms.
const std::vector<int64_t> kNineZeros = {0, 0, 0, 0, 0, 0, 0, 0, 0};

// With offsets {0, 2, 2} and no end offset the bags are entries 0-1, none, and 2-4: 3, 0, 28. With
// the flag set the last 2 is an end, leaving two bags and entries 2-4 unread. In
// BagsStartAtTheirOffsets the offset 3 skips three entries, so the bag is 8 + 16 = 24.
// HalfResultsOverflowToInfinity adds 60000 twice, and 120000 is beyond the largest half, 65504.
const ByteBagCase kByteBagCases[] = {
    {"TheLastBagRunsToTheEnd", ElemKind::UInt8FusedQTy, ElemKind::FloatTy,
     false, false, kPowerRows, kOnes, kFive, {0, 2, 2}, {3, 0, 28}},
    {"AnEndOffsetClosesTheLastBag", ElemKind::UInt8FusedQTy,
     ElemKind::FloatTy, false, true, kPowerRows, kOnes, kFive, {0, 2, 2},
     {3, 0}},
    {"OneEndOffsetIsNoBag", ElemKind::UInt8FusedQTy, ElemKind::FloatTy, false,
     true, kPowerRows, kOnes, kFive, {0}, {}},
    {"BagsStartAtTheirOffsets", ElemKind::UInt8FusedFP16QTy,
     ElemKind::Float16Ty, false, false, kPowerRows, kOnes, kFive, {3}, {24}},
    {"CodeTimesScalePlusOffsetTimesWeight", ElemKind::UInt8FusedQTy,
     ElemKind::FloatTy, false, false, {{{3}, 0.5f, -1.0f}}, {2}, {0}, {0},
     {1}},
    {"HalfPairFourBitCodes", ElemKind::UInt4FusedFP16QTy, ElemKind::Float16Ty,
     false, false, {{{10, 5}, 1.0f, 0.0f}}, {1}, {0}, {0}, {10, 5}},
    {"FloatPairFourBitCodes", ElemKind::UInt4FusedQTy, ElemKind::FloatTy,
     false, false, {{{10, 5}, 0.5f, 0.25f}}, {1}, {0}, {0}, {5.25, 2.75}},
    {"HalfAccumulationLosesSmallTerms", ElemKind::UInt8FusedFP16QTy,
     ElemKind::Float16Ty, true, false, {{{1}, 1.0f, 0.0f}}, kNineWeights,
     kNineZeros, {0}, {1}},
    {"FloatAccumulationKeepsThem", ElemKind::UInt8FusedFP16QTy,
     ElemKind::Float16Ty, false, false, {{{1}, 1.0f, 0.0f}}, kNineWeights,
     kNineZeros, {0}, {1 + 0x1p-9}},
    {"FloatPairsIgnoreHalfAccumulation", ElemKind::UInt8FusedQTy,
     ElemKind::Float16Ty, true, false, {{{1}, 1.0f, 0.0f}}, kNineWeights,
     kNineZeros, {0}, {1 + 0x1p-9}},
    {"AFloatResultIgnoresHalfAccumulation", ElemKind::UInt8FusedFP16QTy,
     ElemKind::FloatTy, true, false, {{{1}, 1.0f, 0.0f}}, kNineWeights,
     kNineZeros, {0}, {1 + 0x1p-9}},
    {"HalfResultsOverflowToInfinity", ElemKind::UInt8FusedQTy,
     ElemKind::Float16Ty, false, false, {{{0}, 1.0f, 60000.0f}}, {1, 1},
     {0, 0}, {0}, {kInf}},
};

class EmbeddingBagByteRowwiseOffsetsTest
    : public ::testing::TestWithParam<ByteBagCase> {};

// Feeds fused rows to the bag instruction with both index widths; the offsets operand uses the
// same kind as the indices.
TEST_P(EmbeddingBagByteRowwiseOffsetsTest, SumsFusedBags) {
  const ByteBagCase &c = GetParam();
  for (ElemKind indexKind : kIndexKinds) {
    IRProgram P;
    WeightVar *data = arg(P, "data", fusedTable(c.dataKind, c.rows));
    WeightVar *weights = arg(P, "weights", vec(c.destKind, c.weights));
    WeightVar *indices = arg(P, "indices", idx(indexKind, c.indices));
    WeightVar *offsets = arg(P, "offsets", idx(indexKind, c.offsets));
    const dim_t bags = c.offsets.size() - (c.hasEndOffset ? 1 : 0);
    // The result's width is the number of codes in a row, not the number of bytes, which also
    // counts the pair.
    WeightVar *dest =
        P.var("dest", c.destKind, {bags, dim_t(c.rows[0].codes.size())});
    P.builder().createEmbeddingBagByteRowwiseOffsetsInst(
        "bag", dest, data, weights, indices, offsets, c.fp16Accumulation,
        c.hasEndOffset, LengthsMode::Variable, 0.0f);
    ASSERT_FALSE(ERR_TO_BOOL(P.run()));
    expectValues(P.tensor(dest), c.expected, c.name);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, EmbeddingBagByteRowwiseOffsetsTest,
                         ::testing::ValuesIn(kByteBagCases),
                         [](const auto &info) { return info.param.name; });

//===----------------------------------------------------------------------===//
// Batched unary embedding bags
//===----------------------------------------------------------------------===//

struct UnaryCase {
  const char *name;
  ElemKind kind;
  // How many complete copies of all tables the weights hold, one behind the other.
  dim_t tasks;
  std::vector<double> weights;
  // Start row of each table within one task's copy, plus a final end, so there is one entry more
  // than there are tables.
  std::vector<int64_t> tableOffsets;
  // Bag boundaries, table by table and bag by bag within a table, plus a final end. All tasks
  // share them.
  std::vector<int64_t> offsets;
  // Row numbers counted from the start of the bag's table, not from the start of the weights.
  std::vector<int64_t> indices;
  std::vector<double> expected;
};

// First case traced: each task has 5 rows, and table 0 starts at row 0, table 1 at row 2. Index 1
// in table 0 reads row 1 for task 0 and row 5 + 1 = 6 for task 1, giving 1 and 11. Index 0 in
// table 1 reads rows 2 and 7, giving 2 and 12. AnEndBeforeItsStartIsEmpty expects bounds 2 to 1 to
// give 0 without an error, whereas the embedding bags report decreasing offsets.
const UnaryCase kUnaryCases[] = {
    // Task 1's copy of table 1 starts at row 7.
    {"TasksReadTheirOwnCopies", ElemKind::FloatTy, 2,
     {0, 1, 2, 3, 4, 10, 11, 12, 13, 14}, {0, 2, 5}, {0, 1, 2}, {1, 0},
     {1, 2, 11, 12}},
    {"ARepeatedIndexAddsTwice", ElemKind::FloatTy, 1, {5, 7}, {0, 2}, {0, 3},
     {1, 0, 1}, {19}},
    {"AnEndBeforeItsStartIsEmpty", ElemKind::FloatTy, 1, {5, 7, 9}, {0, 1, 3},
     {0, 2, 1}, {0, 0}, {10, 0}},
    // Summed in float and rounded once (rounded after every row: 2048).
    {"HalfSumsPast2048", ElemKind::Float16Ty, 1, {2048, 1, 1}, {0, 3},
     {0, 3}, {0, 1, 2}, {2050}},
    {"BFloatRoundsEverySum", ElemKind::BFloat16Ty, 1, {1, 0.005859375},
     {0, 2}, {0, 2}, {0, 1}, {1.0078125}},
    {"FewerOffsetsThanTablesMeanNoBags", ElemKind::FloatTy, 1, {1, 2},
     {0, 1, 2}, {0, 1}, {0}, {}},
};

class BatchedUnaryEmbeddingsBagsTest
    : public ::testing::TestWithParam<UnaryCase> {};

TEST_P(BatchedUnaryEmbeddingsBagsTest, SumsOneValuePerBag) {
  const UnaryCase &c = GetParam();
  for (ElemKind indexKind : kIndexKinds) {
    IRProgram P;
    // The flat list is split evenly among the tasks, so its length must be a multiple of the task
    // count.
    const dim_t rows = c.weights.size() / c.tasks;
    WeightVar *weights = arg(P, "weights", {c.kind, {c.tasks, rows, 1},
                                            c.weights});
    WeightVar *tableOffsets =
        arg(P, "tableOffsets", idx(indexKind, c.tableOffsets));
    WeightVar *offsets = arg(P, "offsets", idx(indexKind, c.offsets));
    WeightVar *indices = arg(P, "indices", idx(indexKind, c.indices));
    const dim_t tables = c.tableOffsets.size() - 1;
    // Whole-number division: two offsets for two tables leave (2 - 1) / 2 = 0 bags and an empty
    // result.
    const dim_t bags = (c.offsets.size() - 1) / tables;
    // The result is ordered by task, then bag, then table, which is the order of the expected
    // list.
    WeightVar *dest = P.var("dest", c.kind, {c.tasks, bags, tables});
    P.builder().createBatchedUnaryEmbeddingsBagsInst(
        "bags", dest, weights, tableOffsets, offsets, indices);
    ASSERT_FALSE(ERR_TO_BOOL(P.run()));
    expectValues(P.tensor(dest), c.expected, c.name);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BatchedUnaryEmbeddingsBagsTest,
                         ::testing::ValuesIn(kUnaryCases),
                         [](const auto &info) { return info.param.name; });

//===----------------------------------------------------------------------===//
// Split embedding bags
//===----------------------------------------------------------------------===//

/// Restores the two process-wide settings of the split tables.
class SplitSettings {
public:
  // The initializer list saves both flags before the body overwrites them. The object must be
  // alive while the program runs, because the row layout built by the test has to agree with the
  // flags.
  SplitSettings(bool fp32Pair, int32_t alignment)
      : fp32_(flags::ConvertFusedScaleOffsetToFP32),
        alignment_(interpreter::flags::RowAlignmentBytes) {
    flags::ConvertFusedScaleOffsetToFP32 = fp32Pair;
    interpreter::flags::RowAlignmentBytes = alignment;
  }
  // Puts the saved values back on each way out of the scope, including the early return of a
  // failed ASSERT, so later tests start from the settings they expect.
  ~SplitSettings() {
    flags::ConvertFusedScaleOffsetToFP32 = fp32_;
    interpreter::flags::RowAlignmentBytes = alignment_;
  }

private:
  bool fp32_;
  int32_t alignment_;
};

/// One split table: its form, its values per row and where it lies.
struct SplitTable {
  // 0 stores floats, 1 halves, 2 one 8-bit code per byte, 3 two 4-bit codes per byte and 4 four
  // 2-bit codes per byte.
  uint8_t form;
  // Values per row. A negative width occurs in one test for a table that owns no columns; such a
  // table must have no rows, because splitRowBytes() turns the width into an unsigned size.
  int32_t dim;
  // 3 places the table in the first buffer, called dev; other values place it in the second,
  // called uvm.
  int32_t placement;
  /// Forms 0 and 1: the values; coded forms: the codes.
  std::vector<std::vector<double>> rows;
  // Scale and bias are used by the coded forms alone: a value is code * scale + bias.
  float scale{1.0f};
  float bias{0.0f};
};

/// The bytes of one row of \p t before alignment, laid out as the storage
/// form says: values, or the scale and bias pair followed by packed codes.
std::vector<uint8_t> splitRowBytes(const SplitTable &t,
                                   const std::vector<double> &row,
                                   bool fp32Pair) {
  const size_t D = size_t(t.dim);
  // Size of the leading pair: two floats or two halves. The choice has to match the flag that is
  // set during the run.
  const size_t pair = fp32Pair ? 8 : 4;
  std::vector<uint8_t> bytes;
  if (t.form == 0) {
    bytes.resize(4 * D);
    for (size_t d = 0; d < D; ++d) {
      const float v = float(row[d]);
      std::memcpy(&bytes[4 * d], &v, 4);
    }
    return bytes;
  }
  if (t.form == 1) {
    bytes.resize(2 * D);
    for (size_t d = 0; d < D; ++d) {
      const uint16_t b = float16(float(row[d])).getBits();
      std::memcpy(&bytes[2 * d], &b, 2);
    }
    return bytes;
  }
  // Codes per byte: 1 for form 2, 2 for form 3 and 4 for form 4.
  const size_t perByte = t.form == 2 ? 1 : t.form == 3 ? 2 : 4;
  // Rounds up to whole bytes and zeroes them, because the codes are merged with OR. Form 3 with 24
  // values and a half pair takes 4 + 12 = 16 bytes.
  bytes.assign(pair + (D + perByte - 1) / perByte, 0);
  if (fp32Pair) {
    std::memcpy(&bytes[0], &t.scale, 4);
    std::memcpy(&bytes[4], &t.bias, 4);
  } else {
    const uint16_t b[2] = {float16(t.scale).getBits(),
                           float16(t.bias).getBits()};
    std::memcpy(&bytes[0], b, 4);
  }
  const unsigned bits = 8 / unsigned(perByte);
  for (size_t d = 0; d < D; ++d) {
    // Places the codes from the lowest bits upwards. With four per byte, codes 0, 1, 2, 3 are
    // shifted by 0, 2, 4 and 6 bits, giving 0x04 | 0x20 | 0xC0 = 0xE4. A code must fit its 8, 4 or
    // 2 bits.
    bytes[pair + d / perByte] |=
        uint8_t(unsigned(row[d]) << ((d % perByte) * bits));
  }
  return bytes;
}

struct SplitProgram {
  std::vector<SplitTable> tables;
  std::vector<int64_t> indices;
  // Tables times bags, plus one: bag b of table t spans offsets[t * bags + b] to the offset after
  // it.
  std::vector<int64_t> offsets;
  // An empty list selects the instruction without weights; otherwise there is one weight per entry
  // of indices.
  std::vector<double> weights;
  // Width of a result row. It may exceed the columns the tables cover, and the surplus columns are
  // expected to be 0.
  int64_t totalDims{0};
  // 0 sums a bag, 1 divides the sum by the bag's length.
  int32_t poolingMode{0};
  ElemKind outKind{ElemKind::FloatTy};
  ElemKind indexKind{ElemKind::Int64ITy};
  ElemKind weightsOffsetsKind{ElemKind::Int32ITy};
  ElemKind weightKind{ElemKind::FloatTy};
  // -1 derives the type argument from outKind. A value of 0 or more is passed on unchanged, which
  // lets a test ask for a type that has no kernel.
  int32_t outputDType{-1};
  bool fp32Pair{false};
  // Row strides are rounded up to a multiple of this many bytes.
  int32_t alignment{16};
  /// Bytes of padding in front of the first table of each buffer.
  size_t lead{0};
  /// When not empty, the DimOffsets operand instead of the running sum of
  /// the tables' widths (which cannot make column ranges overlap).
  std::vector<int64_t> dimOffsets;
};

struct SplitVars {
  // Handles into the program, kept so that a test can read the result or replace indices and
  // offsets between two runs of the same IRProgram.
  WeightVar *dest;
  WeightVar *indices;
  WeightVar *offsets;
};

/// Lays the tables out in their buffers, rows one aligned stride apart
/// (under the settings of \p s), and builds the split bags over them.
SplitVars buildSplit(IRProgram &P, const SplitProgram &s) {
  // Buffer 0 becomes the dev operand and buffer 1 the uvm operand.
  std::vector<double> buffers[2];
  std::vector<int64_t> weightsOffsets, dimOffsets = {0};
  std::vector<double> forms, placements;
  for (auto &b : buffers) {
    // Padding is 0xEE rather than 0, so reading from a wrong offset or stride produces visibly
    // wrong numbers.
    b.assign(s.lead, 0xEE);
  }
  for (const SplitTable &t : s.tables) {
    std::vector<double> &buffer = buffers[t.placement == 3 ? 0 : 1];
    // Taken before the table's rows are appended, so it is the byte where the table begins. With a
    // lead of 8, a first table starts at byte 8; three 16-byte rows later the next table in that
    // buffer starts at 56.
    weightsOffsets.push_back(int64_t(buffer.size()));
    for (const auto &row : t.rows) {
      std::vector<uint8_t> bytes = splitRowBytes(t, row, s.fp32Pair);
      // Rounds the row up to the alignment: 14 bytes become 16, 20 become 32 and 36 become 48.
      const size_t stride =
          (bytes.size() + size_t(s.alignment) - 1) / size_t(s.alignment) *
          size_t(s.alignment);
      bytes.resize(stride, 0xEE);
      buffer.insert(buffer.end(), bytes.begin(), bytes.end());
    }
    // A running sum of the widths, one entry more than there are tables. A non-empty dimOffsets in
    // the program replaces the whole list further down.
    dimOffsets.push_back(dimOffsets.back() + t.dim);
    forms.push_back(t.form);
    placements.push_back(t.placement);
  }
  for (auto &b : buffers) {
    // Adds one byte so that a buffer without tables is still not empty.
    b.resize(b.size() + 1, 0xEE);
  }
  WeightVar *dev = arg(P, "dev", vec(ElemKind::UInt8ITy, buffers[0]));
  WeightVar *uvm = arg(P, "uvm", vec(ElemKind::UInt8ITy, buffers[1]));
  WeightVar *place = arg(P, "placements", vec(ElemKind::Int32ITy, placements));
  WeightVar *wOffsets =
      arg(P, "weightsOffsets", idx(s.weightsOffsetsKind, weightsOffsets));
  WeightVar *tys = arg(P, "tys", vec(ElemKind::UInt8ITy, forms));
  WeightVar *dims =
      arg(P, "dimOffsets",
          idx(ElemKind::Int32ITy, s.dimOffsets.empty() ? dimOffsets
                                                       : s.dimOffsets));
  WeightVar *indices = arg(P, "indices", idx(s.indexKind, s.indices));
  WeightVar *offsets = arg(P, "offsets", idx(s.indexKind, s.offsets));
  // The inverse of the offsets layout. There must be at least one table, and the offsets need
  // their closing entry.
  const dim_t bags = (s.offsets.size() - 1) / s.tables.size();
  WeightVar *dest = P.var("dest", s.outKind, {bags, dim_t(s.totalDims)});
  // Type argument 0 goes with a float result and 1 with the half result, unless the program names
  // its own number.
  const int32_t dtype = s.outputDType >= 0
                            ? s.outputDType
                            : (s.outKind == ElemKind::FloatTy ? 0 : 1);
  // The two instructions share their operands apart from the weight per entry, so one builder
  // serves both.
  if (s.weights.empty()) {
    P.builder().createIntNBitSplitEmbeddingBagsInst(
        "split", dest, dev, uvm, place, wOffsets, tys, dims, indices, offsets,
        s.totalDims, SplitEmbeddingPoolingMode(s.poolingMode),
        SplitEmbeddingSparseType(dtype));
  } else {
    WeightVar *w = arg(P, "indiceWeight", vec(s.weightKind, s.weights));
    P.builder().createIntNBitSplitEmbeddingWeightedBagsInst(
        "split", dest, dev, uvm, place, wOffsets, tys, dims, indices, offsets,
        w, s.totalDims, SplitEmbeddingPoolingMode(s.poolingMode),
        SplitEmbeddingSparseType(dtype));
  }
  return {dest, indices, offsets};
}

/// Runs the split bags of \p s and returns Dest; the run must succeed
/// unless \p error takes its text.
std::vector<double> runSplit(const SplitProgram &s,
                             std::string *error = nullptr) {
  // The flags are set before the program is built and run, and restored when this function
  // returns.
  SplitSettings settings(s.fp32Pair, s.alignment);
  IRProgram P;
  const SplitVars v = buildSplit(P, s);
  // An empty text means success. Tests that expect a failure take the text through error; in the
  // others a non-empty text fails the test.
  const std::string text = P.runError();
  if (error) {
    *error = text;
  } else {
    EXPECT_EQ(text, "");
  }
  return get(P.tensor(v.dest));
}

/// One bag of one index over a one-table program.
SplitProgram oneRow(SplitTable t, double weight = 1.0) {
  // One entry, one bag, one table. A weight is stored even when it is 1, so the weighted
  // instruction runs unless the caller clears the list.
  SplitProgram s;
  s.totalDims = t.dim;
  s.tables = {t};
  s.indices = {0};
  s.offsets = {0, 1};
  s.weights = {weight};
  return s;
}

TEST(SplitEmbeddingBagsTest, DecodesEachStorageForm) {
  // Half pair 0.5, -1: code 255 gives 126.5.
  EXPECT_EQ(runSplit(oneRow({2, 1, 0, {{255}}, 0.5f, -1.0f})),
            (std::vector<double>{126.5}));
  // Byte 0xA3: the even value is code 3, the odd one code 10.
  SplitProgram four = oneRow({3, 2, 0, {{3, 10}}, 0.5f, -1.0f});
  // 3 * 0.5 - 1 = 0.5 and 10 * 0.5 - 1 = 4. Swapping the two halves of the byte would swap the
  // results.
  EXPECT_EQ(runSplit(four), (std::vector<double>{0.5, 4.0}));
  // Codes four to a byte, the lowest two bits first: byte 0xE4.
  EXPECT_EQ(runSplit(oneRow({4, 4, 0, {{0, 1, 2, 3}}, 2.0f, 1.0f})),
            (std::vector<double>{1, 3, 5, 7}));
  // Float32 pairs under the setting: (7 * 0.25 + 2) * 2.
  SplitProgram fp32 = oneRow({2, 1, 0, {{7}}, 0.25f, 2.0f}, 2.0);
  // Has two effects: the rows are laid out with 8-byte pairs, and runSplit() sets the matching
  // flag for the run.
  fp32.fp32Pair = true;
  EXPECT_EQ(runSplit(fp32), (std::vector<double>{7.5}));
  // A subnormal half value keeps its value.
  EXPECT_EQ(runSplit(oneRow({1, 1, 0, {{0x1p-24}}})),
            (std::vector<double>{0x1p-24}));
  EXPECT_EQ(runSplit(oneRow({0, 5, 0, {{1.5, -2, 3, 0.25, 7}}}, 2.0)),
            (std::vector<double>{3, -4, 6, 0.5, 14}));
}

TEST(SplitEmbeddingBagsTest, TwoBitBytesHoldTheirValuesLowBitsFirst) {
  // The packing of the test helper is the order stated for the kernel; pin
  // it against a byte written out by hand.
  SplitTable t{4, 4, 0, {{0, 1, 2, 3}}, 1.0f, 0.0f};
  // Byte 4 is the first code byte, right behind the 4-byte half pair.
  EXPECT_EQ(splitRowBytes(t, t.rows[0], false)[4], 0xE4);
}

TEST(SplitEmbeddingBagsTest, DecodesTheQuantizersFourBitRows) {
  // The library's 4-bit rows carry their pair at the end; moved to the
  // front they are split rows of form 3.
  Tensor table = builderTable(ElemKind::UInt4FusedFP16QTy, 3, 8);
  const std::vector<float> values = libraryValues(table);
  const uint8_t *bytes =
      reinterpret_cast<const uint8_t *>(table.getUnsafePtr());
  // The width in bytes includes the 4-byte half pair at the end of the row.
  const size_t width = table.dims()[1];
  std::vector<double> buffer;
  for (size_t r = 0; r < 3; ++r) {
    const uint8_t *row = bytes + r * width;
    // Moves the pair from the end to the front and leaves the code bytes as they are; both layouts
    // put the even value in the low half of a byte.
    buffer.insert(buffer.end(), row + width - 4, row + width);
    buffer.insert(buffer.end(), row, row + width - 4);
  }
  // Alignment 1 means that the rows follow each other without padding, just as the loop above
  // appended them.
  SplitSettings settings(false, 1);
  IRProgram P;
  // A one-byte placeholder: placement 0 sends the single table to the other buffer.
  WeightVar *dev = arg(P, "dev", vec(ElemKind::UInt8ITy, {0}));
  WeightVar *uvm = arg(P, "uvm", vec(ElemKind::UInt8ITy, buffer));
  WeightVar *place = arg(P, "placements", vec(ElemKind::Int32ITy, {0}));
  WeightVar *wOffsets = arg(P, "weightsOffsets", idx(ElemKind::Int64ITy, {0}));
  WeightVar *tys = arg(P, "tys", vec(ElemKind::UInt8ITy, {3}));
  WeightVar *dims = arg(P, "dimOffsets", idx(ElemKind::Int32ITy, {0, 8}));
  WeightVar *indices = arg(P, "indices", idx(ElemKind::Int32ITy, {0, 1, 2}));
  // One entry per bag, so the result is the decoded table itself, row by row.
  WeightVar *offsets =
      arg(P, "offsets", idx(ElemKind::Int32ITy, {0, 1, 2, 3}));
  WeightVar *dest = P.var("dest", ElemKind::FloatTy, {3, 8});
  P.builder().createIntNBitSplitEmbeddingBagsInst(
      "split", dest, dev, uvm, place, wOffsets, tys, dims, indices, offsets, 8,
      SplitEmbeddingPoolingMode(0), SplitEmbeddingSparseType(0));
  ASSERT_FALSE(ERR_TO_BOOL(P.run()));
  const std::vector<double> got = get(P.tensor(dest));
  ASSERT_EQ(got.size(), values.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(float(got[i]), values[i]) << "element " << i;
  }
}

// A half result is the float sum rounded once: 2048 + 1 + 1 gave 2048
// when every addition was rounded.
TEST(SplitEmbeddingBagsTest, HalfResultsRoundTheSumOnce) {
  // Puts each number in its own one-value float row and adds them as a single bag with a half
  // result, so the additions happen in list order.
  const auto sum = [](std::vector<double> rows) {
    SplitProgram s;
    s.outKind = ElemKind::Float16Ty;
    s.totalDims = 1;
    s.tables = {{0, 1, 0, {}}};
    for (size_t i = 0; i < rows.size(); ++i) {
      s.tables[0].rows.push_back({rows[i]});
      s.indices.push_back(int64_t(i));
    }
    s.offsets = {0, int64_t(rows.size())};
    return runSplit(s)[0];
  };
  // 2049 lies halfway between the halves 2048 and 2050 and goes to the even one.
  EXPECT_EQ(sum({2048, 1}), 2048);
  // 2051 is halfway between 2050 and 2052; the even choice is 2052, so this tie rounds up.
  EXPECT_EQ(sum({2048, 3}), 2052);
  EXPECT_EQ(sum({2048, 1, 1}), 2050);
  EXPECT_EQ(sum({2048, 1, 1, 1, 1, 1, 1}), 2054);
  // 65520 is halfway between 65504 and the step after it, which a half cannot hold, so it becomes
  // infinity. The next line stays just below that point and rounds down to 65504.
  EXPECT_EQ(sum({65504, 16}), kInf);
  EXPECT_EQ(sum({65504, 15.9}), 65504);
  // The partial sum 131008 is beyond the half range. Rounding it early would give infinity, which
  // the last term could not bring back.
  EXPECT_EQ(sum({65504, 65504, -65504}), 65504);
}

TEST(SplitEmbeddingBagsTest, MeanPoolingDividesByTheBagLength) {
  SplitProgram s;
  s.totalDims = 1;
  s.poolingMode = 1;
  s.tables = {{0, 1, 0, {{1}, {2}, {6}}}};
  s.indices = {0, 1, 2};
  s.offsets = {0, 3};
  EXPECT_EQ(runSplit(s), (std::vector<double>{3}));
  // An empty bag stays 0 under mean pooling too.
  s.offsets = {0, 0};
  EXPECT_EQ(runSplit(s), (std::vector<double>{0}));
  // A half result divides the float sum by the length and rounds once
  // (the length rounded to half, 2049 became 2048 and the mean 1).
  s.tables = {{0, 1, 0, {{2048}, {0}}}};
  // One entry names the row holding 2048 and 2048 entries name the row holding 0, so the sum is
  // 2048 over a length of 2049.
  s.indices.assign(2049, 1);
  s.indices[0] = 0;
  s.offsets = {0, 2049};
  s.outKind = ElemKind::Float16Ty;
  // 2048 / 2049 is about 0.999512. Halves just below 1 are 2^-11 apart, so the nearest is 1 -
  // 2^-11 = 0.99951171875.
  EXPECT_EQ(runSplit(s), (std::vector<double>{0.99951171875}));
  s.outKind = ElemKind::FloatTy;
  EXPECT_EQ(runSplit(s), (std::vector<double>{2048.0f / 2049.0f}));
}

TEST(SplitEmbeddingBagsTest, TablesFindTheirRowsAndColumns) {
  SplitProgram s;
  // Table 0 on the device buffer, tables 1 and 2 sharing the other one.
  s.tables = {{2, 2, 3, {{1, 2}, {3, 4}}},
              {0, 1, 0, {{10}, {20}, {30}}},
              {1, 2, 1, {{0.5, 0.25}}}};
  // Padding in front of both buffers puts tables 0 and 1 at the same non-zero byte offset, so
  // picking the wrong buffer or ignoring the offset changes the result.
  s.lead = 8;
  // Two columns more than the widths 2 + 1 + 2, to check the columns that no table owns.
  s.totalDims = 7;
  s.indices = {1, 2, 0, 0, 0, 0};
  // Table 1's first bag is entries 1 and 2: 30 * 1 + 10 * 2 = 50. Table 0's second bag is empty
  // and leaves 0, 0 in the second row.
  s.weights = {1, 1, 2, 1, 1, 1};
  // Two batch entries per table: bag (t, b) is entries offsets[2t + b] to
  // offsets[2t + b + 1].
  s.offsets = {0, 1, 1, 3, 4, 5, 6};
  // Row b: table 0 in columns 0-1, table 1 in 2, table 2 in 3-4; columns
  // 5-6 beyond the tables stay 0. Table 1 reads the shared buffer although
  // the device buffer holds table 0 at the same offset.
  EXPECT_EQ(runSplit(s), (std::vector<double>{3, 4, 50, 0.5, 0.25, 0, 0, //
                                              0, 0, 10, 0.5, 0.25, 0, 0}));
}

/// Dest of float tables (form 0) computed straight from the definition:
/// every bag (t, b) stores its weighted sum, or mean, into its columns.
std::vector<double> naiveSplitBags(const SplitProgram &s) {
  // Counts the tables by dimOffsets and not by the running sum of widths, so the program must have
  // that list filled in.
  const size_t T = s.dimOffsets.size() - 1;
  const size_t B = (s.offsets.size() - 1) / T;
  std::vector<double> dest(B * size_t(s.totalDims), 0.0);
  for (size_t t = 0; t < T; ++t) {
    const int64_t D = s.dimOffsets[t + 1] - s.dimOffsets[t];
    // A table whose column range is empty or negative writes nothing, and its entries are passed
    // over.
    for (size_t b = 0; b < B && D > 0; ++b) {
      const int64_t start = s.offsets[t * B + b], end = s.offsets[t * B + b + 1];
      for (int64_t d = 0; d < D; ++d) {
        // Sums in float and in entry order, so the rounding can be compared exactly with the
        // result under test.
        float sum = 0;
        for (int64_t j = start; j < end; ++j) {
          const float w = s.weights.empty() ? 1.0f : float(s.weights[j]);
          sum += float(s.tables[t].rows[s.indices[j]][d]) * w;
        }
        // The length check avoids 0 / 0 for an empty bag, which must stay 0.
        if (s.poolingMode == 1 && end > start) {
          sum /= float(end - start);
        }
        // Assigns instead of adding. Where column ranges overlap, the later table replaces the
        // earlier one's values, and an empty bag stores zeros.
        dest[b * size_t(s.totalDims) + size_t(s.dimOffsets[t] + d)] = sum;
      }
    }
  }
  return dest;
}

/// Three float tables over DimOffsets 0, 3, 1, 4: table 0 owns columns
/// 0-2, table 1 none (its entries fall), table 2 columns 1-3, over table
/// 0's columns 1 and 2.
SplitProgram overlappingColumns(std::vector<int64_t> indices,
                                std::vector<int64_t> offsets) {
  SplitProgram s;
  // Table 1's width of -2 is 1 - 3 from the DimOffsets, and it has no rows since none may be read.
  // Table 2 uses the dev buffer, so the overlapping tables also lie in different buffers.
  s.tables = {{0, 3, 0, {{1, 2, 3}, {10, 20, 30}}},
              {0, -2, 0, {}},
              {0, 3, 3, {{100, 200, 300}, {-1, -2, -4}}}};
  s.dimOffsets = {0, 3, 1, 4};
  s.totalDims = 4;
  s.indices = std::move(indices);
  s.offsets = std::move(offsets);
  return s;
}

TEST(SplitEmbeddingBagsTest, TablesWithOverlappingColumnsStoreTheirBags) {
  struct Case {
    const char *why;
    int32_t poolingMode;
    std::vector<int64_t> offsets;
    std::vector<double> weights;
  };
  // Offsets {0, 2, 3, 3, 3, 5, 6} describe two bags per table: table 0 has entries 0-1 and 2,
  // table 1 two empty bags, and table 2 entries 3-4 and 5.
  const Case cases[] = {
      {"sums", 0, {0, 2, 3, 3, 3, 5, 6}, {}},
      {"weighted sums", 0, {0, 2, 3, 3, 3, 5, 6}, {1, 2, 1, 3, 0.5, 4}},
      {"means", 1, {0, 2, 3, 3, 3, 5, 6}, {}},
      // Table 2's second bag is empty: it stores zeros over table 0's
      // values.
      {"empty later bag", 0, {0, 2, 3, 3, 3, 5, 5}, {}},
  };
  for (const Case &c : cases) {
    SplitProgram s = overlappingColumns({0, 1, 1, 0, 1, 0}, c.offsets);
    // Trims the indices to the last offset, so the case that ends at 5 has exactly five entries.
    s.indices.resize(size_t(c.offsets.back()));
    s.weights = c.weights;
    s.poolingMode = c.poolingMode;
    EXPECT_EQ(runSplit(s), naiveSplitBags(s)) << c.why;
  }
  // One case by hand: row 0 is table 0's bag (1 + 10, 2 + 20, 3 + 30) with
  // columns 1-3 replaced by table 2's bag (100 - 1, 200 - 2, 300 - 4).
  EXPECT_EQ(runSplit(overlappingColumns({0, 1, 0, 1}, {0, 2, 2, 4})),
            (std::vector<double>{11, 99, 198, 296}));
}

TEST(SplitEmbeddingBagsTest, RowStridesFollowTheAlignment) {
  struct Stride {
    uint8_t form;
    int32_t dim;
    bool fp32;
    int32_t alignment;
    size_t stride;
  };
  // Worked out from the row sizes: pair + codes, rounded up.
  const Stride strides[] = {{2, 10, false, 16, 16}, {3, 24, false, 16, 16},
                            {0, 5, false, 16, 32},  {1, 8, false, 16, 16},
                            {2, 28, true, 16, 48},  {2, 10, false, 1, 14}};
  for (const Stride &st : strides) {
    SplitTable t{st.form, st.dim, 0, {}, 1.0f, 0.0f};
    // Row 0 holds code or value 0 and row 1 holds 1, which decodes to 1 with scale 1 and bias 0.
    // Reading row 1 correctly therefore shows that the stride was right; a stride of 0 would give
    // zeros.
    std::vector<double> zero(st.dim, 0), marked(st.dim, 1);
    t.rows = {zero, marked};
    // Checks the expected stride against the helper's own row size before the kernel is involved.
    EXPECT_EQ((splitRowBytes(t, zero, st.fp32).size() + st.alignment - 1) /
                  st.alignment * st.alignment,
              st.stride);
    SplitProgram s = oneRow(t);
    s.indices = {1};
    s.fp32Pair = st.fp32;
    s.alignment = st.alignment;
    EXPECT_EQ(runSplit(s), marked) << int(st.form) << " " << st.dim;
  }
}

// Goes through the sixteen combinations of index, weights-offset, weight and result kinds. 1.5 *
// 0.5 and -3 * 0.5 are exact as halves, so the result is the same for each.
TEST(SplitEmbeddingBagsTest, ChoosesItsInstanceFromTheOperands) {
  SplitProgram s = oneRow({0, 2, 0, {{1.5, -3}}}, 0.5);
  for (ElemKind indexKind : kIndexKinds) {
    for (ElemKind offsetsKind : kIndexKinds) {
      for (ElemKind weightKind : {ElemKind::FloatTy, ElemKind::Float16Ty}) {
        for (ElemKind outKind : {ElemKind::FloatTy, ElemKind::Float16Ty}) {
          s.indexKind = indexKind;
          s.weightsOffsetsKind = offsetsKind;
          s.weightKind = weightKind;
          s.outKind = outKind;
          EXPECT_EQ(runSplit(s), (std::vector<double>{0.75, -1.5}));
        }
      }
    }
  }
  // Clearing the weights switches to the unweighted instruction, which must return the row
  // unscaled.
  s.weights.clear();
  EXPECT_EQ(runSplit(s), (std::vector<double>{1.5, -3}));
}

TEST(SplitEmbeddingBagsTest, KindsWithoutAnInstanceAreErrors) {
  std::string error;
  SplitProgram s = oneRow({0, 1, 0, {{1}}});
  // The result stays a float tensor and just the type argument is 2, so the error must come from
  // that argument.
  s.outputDType = 2;
  runSplit(s, &error);
  EXPECT_NE(error.find("no kernel instance for the output type 2"),
            std::string::npos)
      << error;
  s = oneRow({0, 1, 0, {{1}}});
  // A 32-bit integer kind, but a quantized one. The width alone must not be enough to accept it as
  // an offset.
  s.weightsOffsetsKind = ElemKind::Int32QTy;
  runSplit(s, &error);
  EXPECT_NE(error.find("weights offsets of kind i32"), std::string::npos)
      << error;
  s = oneRow({0, 1, 0, {{1}}});
  // bfloat16 has the size of a half but another format, so it has to be refused rather than read
  // as float16.
  s.weightKind = ElemKind::BFloat16Ty;
  runSplit(s, &error);
  EXPECT_NE(error.find("indice weights of kind bfloat16"), std::string::npos)
      << error;
  // Four-bit rows of an odd dimension do not fill whole bytes.
  s = oneRow({3, 3, 0, {{1, 2, 3}}});
  runSplit(s, &error);
  EXPECT_NE(error.find("packs 3 values"), std::string::npos) << error;
}

//===----------------------------------------------------------------------===//
// Bad run-time inputs
//===----------------------------------------------------------------------===//

/// A program whose inputs are bad, the text its run must report, and how
/// to mend the inputs so that the next run of the same program succeeds.
struct BadInput {
  const char *name;
  // Builds the program with its bad inputs and returns the function that mends them. That function
  // holds a reference to the IRProgram, so it must be called while the program is alive.
  std::function<std::function<void()>(IRProgram &)> build;
  // A part of the expected error text, searched for and not compared whole.
  const char *message;
};

/// A float sparse lengths (weighted) sum over a 3-row table.
std::function<void()> badSum(IRProgram &P, std::vector<int64_t> indices,
                             std::vector<int64_t> lengths, bool weighted,
                             std::vector<int64_t> goodIndices,
                             std::vector<int64_t> goodLengths) {
  WeightVar *data =
      arg(P, "data", {ElemKind::FloatTy, {3, 2}, {1, 2, 3, 4, 5, 6}});
  WeightVar *ind = arg(P, "indices", idx(ElemKind::Int64ITy, indices));
  WeightVar *len = arg(P, "lengths", idx(ElemKind::Int32ITy, lengths));
  // The result is sized by the bad lengths, and tensor shapes do not change later, so the good
  // lists need the same number of elements as the bad ones.
  WeightVar *dest = P.var("dest", ElemKind::FloatTy, {dim_t(lengths.size()), 2});
  if (weighted) {
    // Two weights, whatever the number of indices. This lets a case run past the weights while the
    // indices would still suffice.
    WeightVar *w = arg(P, "weights", vec(ElemKind::FloatTy, {1, 1}));
    P.builder().createSparseLengthsWeightedSumInst(
        "sum", dest, data, w, ind, len, LengthsMode::Variable, 0.0f);
  } else {
    P.builder().createSparseLengthsSumInst("sum", dest, data, ind, len,
                                           LengthsMode::Variable, 0.0f);
  }
  // Captures P by reference and the variables and good values by copy; nothing is written until
  // the test calls it.
  return [&P, ind, len, goodIndices, goodLengths] {
    put(P.tensor(ind), toDoubles(goodIndices));
    put(P.tensor(len), toDoubles(goodLengths));
  };
}

std::function<void()> badBag(IRProgram &P, bool fused,
                             std::vector<int64_t> indices,
                             std::vector<int64_t> offsets, bool hasEnd,
                             std::vector<int64_t> goodIndices,
                             std::vector<int64_t> goodOffsets) {
  WeightVar *data =
      fused ? arg(P, "data", fusedTable(ElemKind::UInt8FusedQTy, kPowerRows))
            : arg(P, "data", {ElemKind::FloatTy, {5, 1}, kPowers});
  // Four weights to match the four indices that the cases pass.
  WeightVar *w = arg(P, "weights", vec(ElemKind::FloatTy, {1, 1, 1, 1}));
  WeightVar *ind = arg(P, "indices", idx(ElemKind::Int32ITy, indices));
  WeightVar *off = arg(P, "offsets", idx(ElemKind::Int32ITy, offsets));
  // Sized like the result of the bag tests: an end offset adds no row.
  WeightVar *dest = P.var("dest", ElemKind::FloatTy,
                          {dim_t(offsets.size() - (hasEnd ? 1 : 0)), 1});
  if (fused) {
    P.builder().createEmbeddingBagByteRowwiseOffsetsInst(
        "bag", dest, data, w, ind, off, false, hasEnd, LengthsMode::Variable,
        0.0f);
  } else {
    P.builder().createEmbeddingBagInst("bag", dest, data, w, ind, off, hasEnd,
                                       LengthsMode::Variable, 0.0f);
  }
  return [&P, ind, off, goodIndices, goodOffsets] {
    put(P.tensor(ind), toDoubles(goodIndices));
    put(P.tensor(off), toDoubles(goodOffsets));
  };
}

const BadInput kBadInputs[] = {
    // A negative length is no empty segment: it was taken as one, leaving
    // the cursor where it was.
    {"ANegativeLength",
     [](IRProgram &P) {
       // Taken as 0, the -1 would give a plausible result, so the negative value itself must be
       // reported. The mended lengths put a true 0 there.
       return badSum(P, {0, 1}, {1, -1, 1}, false, {0, 1}, {1, 0, 1});
     },
     "length -1 of segment 1 is negative"},
    {"ANegativeWeightedLength",
     [](IRProgram &P) {
       return badSum(P, {0, 1}, {-2, 2}, true, {0, 1}, {0, 2});
     },
     "length -2 of segment 0 is negative"},
    {"Int8NegativeLength",
     [](IRProgram &P) {
       WeightVar *data = arg(P, "data", i8({2, 1}, {1, 2}, 1.0f, 0));
       WeightVar *ind = arg(P, "indices", idx(ElemKind::Int32ITy, {1}));
       WeightVar *len = arg(P, "lengths", idx(ElemKind::Int32ITy, {-1, 1}));
       WeightVar *dest = P.var("dest", ElemKind::Int8QTy, {2, 1}, 1.0f, 0);
       P.builder().createSparseLengthsSumInst("sum", dest, data, ind, len,
                                              LengthsMode::Variable, 0.0f);
       return std::function<void()>(
           [&P, len] { put(P.tensor(len), {0, 1}); });
     },
     "length -1 of segment 0 is negative"},
    {"RowwiseNegativeLength",
     [](IRProgram &P) {
       WeightVar *data = arg(P, "data", {ElemKind::UInt8QTy, {2, 1}, {1, 2}});
       WeightVar *sc = arg(P, "scales", vec(ElemKind::FloatTy, {1, 1}));
       WeightVar *of = arg(P, "offsets", vec(ElemKind::FloatTy, {0, 0}));
       WeightVar *w = arg(P, "weights", vec(ElemKind::FloatTy, {1}));
       WeightVar *ind = arg(P, "indices", idx(ElemKind::Int64ITy, {1}));
       WeightVar *len = arg(P, "lengths", idx(ElemKind::Int32ITy, {1, -3}));
       WeightVar *dest = P.var("dest", ElemKind::FloatTy, {2, 1});
       P.builder().createRowwiseQuantizedSparseLengthsWeightedSumInst(
           "sum", dest, data, sc, of, w, ind, len, false,
           LengthsMode::Variable, 0.0f);
       return std::function<void()>(
           [&P, len] { put(P.tensor(len), {1, 0}); });
     },
     "length -3 of segment 1 is negative"},
    {"LengthsSumNegativeLength",
     [](IRProgram &P) {
       WeightVar *data = arg(P, "data", {ElemKind::FloatTy, {3, 1}, {1, 2, 3}});
       WeightVar *len = arg(P, "lengths", idx(ElemKind::Int32ITy, {2, -1}));
       WeightVar *dest = P.var("dest", ElemKind::FloatTy, {2, 1});
       P.builder().createLengthsSumInst("sum", dest, data, len);
       return std::function<void()>(
           [&P, len] { put(P.tensor(len), {2, 0}); });
     },
     "length -1 of segment 1 is negative"},
    {"LengthsPastTheIndices",
     [](IRProgram &P) {
       // Segment 1 starts at entry 1 and wants two entries where one is left.
       return badSum(P, {0, 1}, {1, 2}, false, {0, 1}, {1, 1});
     },
     "runs past the 2 entries"},
    {"AnIndexPastTheTable",
     [](IRProgram &P) { return badSum(P, {0, 3}, {2}, false, {0, 2}, {2}); },
     "index 3 at entry 1 is outside the 3 rows"},
    {"ANegativeIndex",
     [](IRProgram &P) { return badSum(P, {-1, 0}, {2}, true, {2, 0}, {2}); },
     "index -1 at entry 0"},
    {"LengthsPastTheWeights",
     [](IRProgram &P) {
       // Three indices but two weights: the limit reported is the shorter list. The mended length
       // 2 then leaves the third index unread.
       return badSum(P, {0, 1, 2}, {3}, true, {0, 1, 2}, {2});
     },
     "runs past the 2 entries"},
    {"Int8IndexPastTheTable",
     [](IRProgram &P) {
       WeightVar *data = arg(P, "data", i8({2, 1}, {1, 2}, 1.0f, 0));
       // Index 2 is the first one outside a two-row table, so it catches a comparison that is off
       // by one.
       WeightVar *ind = arg(P, "indices", idx(ElemKind::Int32ITy, {2}));
       WeightVar *len = arg(P, "lengths", idx(ElemKind::Int32ITy, {1}));
       WeightVar *dest = P.var("dest", ElemKind::Int8QTy, {1, 1}, 1.0f, 0);
       P.builder().createSparseLengthsSumInst("sum", dest, data, ind, len,
                                              LengthsMode::Variable, 0.0f);
       return std::function<void()>(
           [&P, ind] { put(P.tensor(ind), {1}); });
     },
     "index 2 at entry 0 is outside the 2 rows"},
    {"DecreasingOffsets",
     [](IRProgram &P) {
       // Bag 1 would run from 3 back to 1. The mended offsets make it an empty bag at 3.
       return badBag(P, false, {0, 1, 2, 3}, {0, 3, 1, 4}, true, {0, 1, 2, 3},
                     {0, 3, 3, 4});
     },
     "the offsets decrease: bag 1 ends at 1 before its start 3"},
    {"OffsetsPastTheIndices",
     [](IRProgram &P) {
       return badBag(P, false, {0, 1, 2, 3}, {0, 5}, true, {0, 1, 2, 3},
                     {0, 4});
     },
     "runs past the 4 entries"},
    {"ANegativeOffset",
     [](IRProgram &P) {
       // The first offset is negative while the bag's end is valid, so the start has to be checked
       // too.
       return badBag(P, false, {0, 1, 2, 3}, {-1, 2}, false, {0, 1, 2, 3},
                     {0, 2});
     },
     "negative bound -1"},
    {"ABagIndexPastTheTable",
     [](IRProgram &P) {
       return badBag(P, false, {0, 5, 2, 3}, {0, 2}, false, {0, 4, 2, 3},
                     {0, 2});
     },
     "index 5 at entry 1 is outside the 5 rows"},
    {"FusedDecreasingOffsets",
     [](IRProgram &P) {
       return badBag(P, true, {0, 1, 2, 3}, {0, 3, 1}, false, {0, 1, 2, 3},
                     {0, 1, 3});
     },
     "the offsets decrease"},
    {"FusedNegativeFirstOffset",
     [](IRProgram &P) {
       return badBag(P, true, {0, 1, 2, 3}, {-2, 1}, false, {0, 1, 2, 3},
                     {0, 1});
     },
     "negative bound -2"},
    {"FusedEndPastTheIndices",
     [](IRProgram &P) {
       return badBag(P, true, {0, 1, 2, 3}, {0, 9}, true, {0, 1, 2, 3},
                     {0, 4});
     },
     "ends at 9, past the 4 entries"},
    {"FusedIndexPastTheTable",
     [](IRProgram &P) {
       return badBag(P, true, {0, 1, 7, 3}, {0}, false, {0, 1, 4, 3}, {0});
     },
     "index 7 at entry 2 is outside the 5 rows"},
    {"FusedSumIndexPastTheTable",
     [](IRProgram &P) {
       WeightVar *data =
           arg(P, "data", fusedTable(ElemKind::UInt4FusedFP16QTy,
                                     {{{1, 2}, 1.0f, 0.0f}}));
       WeightVar *w = arg(P, "weights", vec(ElemKind::Float16Ty, {1}));
       // This index is 2^32. Cut to 32 bits it would be 0, a valid row, so the check must look at
       // the full 64-bit value.
       WeightVar *ind = arg(P, "indices", idx(ElemKind::Int64ITy, {4294967296}));
       WeightVar *len = arg(P, "lengths", idx(ElemKind::Int32ITy, {1}));
       WeightVar *dest = P.var("dest", ElemKind::Float16Ty, {1, 2});
       P.builder().createFusedRowwiseQuantizedSparseLengthsWeightedSumInst(
           "sum", dest, data, w, ind, len, true, LengthsMode::Variable, 0.0f);
       return std::function<void()>([&P, ind] { put(P.tensor(ind), {0}); });
     },
     "index 4294967296 at entry 0 is outside the 1 rows"},
    {"RowwiseLengthsPastTheIndices",
     [](IRProgram &P) {
       WeightVar *data = arg(P, "data", {ElemKind::UInt8QTy, {2, 1}, {1, 2}});
       WeightVar *sc = arg(P, "scales", vec(ElemKind::FloatTy, {1, 1}));
       WeightVar *of = arg(P, "offsets", vec(ElemKind::FloatTy, {0, 0}));
       WeightVar *w = arg(P, "weights", vec(ElemKind::FloatTy, {1}));
       WeightVar *ind = arg(P, "indices", idx(ElemKind::Int64ITy, {1}));
       WeightVar *len = arg(P, "lengths", idx(ElemKind::Int32ITy, {2}));
       WeightVar *dest = P.var("dest", ElemKind::FloatTy, {1, 1});
       P.builder().createRowwiseQuantizedSparseLengthsWeightedSumInst(
           "sum", dest, data, sc, of, w, ind, len, false,
           LengthsMode::Variable, 0.0f);
       return std::function<void()>([&P, len] { put(P.tensor(len), {1}); });
     },
     "runs past the 1 entries"},
    {"LengthsSumPastTheRows",
     [](IRProgram &P) {
       WeightVar *data = arg(P, "data", {ElemKind::FloatTy, {3, 1}, {1, 2, 3}});
       // The segments would need four rows. Segment 0 is fine and segment 1 starts at row 2 with a
       // single row left.
       WeightVar *len = arg(P, "lengths", idx(ElemKind::Int32ITy, {2, 2}));
       WeightVar *dest = P.var("dest", ElemKind::FloatTy, {2, 1});
       P.builder().createLengthsSumInst("sum", dest, data, len);
       return std::function<void()>(
           [&P, len] { put(P.tensor(len), {2, 1}); });
     },
     "starts at row 2 and runs past the 3 rows"},
    {"EmbeddingIndexPastTheTable",
     [](IRProgram &P) {
       WeightVar *w = arg(P, "weights", {ElemKind::FloatTy, {2, 2}, {1, 2, 3, 4}});
       // Entry 0 names the padding row 0 and is valid; the error must name entry 1.
       WeightVar *ind = arg(P, "indices", idx(ElemKind::Int32ITy, {0, 2}));
       WeightVar *dest = P.var("dest", ElemKind::FloatTy, {2, 2});
       P.builder().createEmbeddingInst("embed", dest, w, ind, 0, false, false);
       return std::function<void()>(
           [&P, ind] { put(P.tensor(ind), {0, 1}); });
     },
     "index 2 at entry 1 is outside the 2 rows"},
    {"GradientIndexPastTheTable",
     [](IRProgram &P) {
       WeightVar *data = arg(P, "data", {ElemKind::FloatTy, {2, 1}, {1, 2}});
       WeightVar *w = arg(P, "weights", vec(ElemKind::FloatTy, {1}));
       // The gradient instruction also writes to the table gradient at this index, so a bad row
       // has to be stopped before it is used.
       WeightVar *ind = arg(P, "indices", idx(ElemKind::Int64ITy, {2}));
       WeightVar *len = arg(P, "lengths", idx(ElemKind::Int32ITy, {1}));
       WeightVar *dg = arg(P, "destGrad", {ElemKind::FloatTy, {1, 1}, {1}});
       WeightVar *dataGrad = P.var("dataGrad", ElemKind::FloatTy, {2, 1});
       WeightVar *wGrad = P.var("weightsGrad", ElemKind::FloatTy, {1});
       P.builder().createSparseLengthsWeightedSumGradInst(
           "grad", data, w, ind, len, dg, dataGrad, wGrad,
           LengthsMode::Variable, 0.0f);
       return std::function<void()>([&P, ind] { put(P.tensor(ind), {1}); });
     },
     "index 2 at entry 0 is outside the 2 rows"},
    {"UnaryIndexOutsideItsTask",
     [](IRProgram &P) {
       WeightVar *w = arg(P, "weights", {ElemKind::FloatTy, {1, 2, 1}, {1, 2}});
       WeightVar *to = arg(P, "tableOffsets", idx(ElemKind::Int32ITy, {0, 2}));
       WeightVar *off = arg(P, "offsets", idx(ElemKind::Int32ITy, {0, 1}));
       WeightVar *ind = arg(P, "indices", idx(ElemKind::Int32ITy, {2}));
       WeightVar *dest = P.var("dest", ElemKind::FloatTy, {1, 1, 1});
       P.builder().createBatchedUnaryEmbeddingsBagsInst("bags", dest, w, to,
                                                        off, ind);
       return std::function<void()>([&P, ind] { put(P.tensor(ind), {1}); });
     },
     "index 2 at entry 0 is outside the 2 rows of a task"},
    {"UnaryOffsetsPastTheIndices",
     [](IRProgram &P) {
       WeightVar *w = arg(P, "weights", {ElemKind::FloatTy, {1, 2, 1}, {1, 2}});
       WeightVar *to = arg(P, "tableOffsets", idx(ElemKind::Int32ITy, {0, 2}));
       // The indices hold one entry and the bag claims three, so the first entry out of reach is
       // 1.
       WeightVar *off = arg(P, "offsets", idx(ElemKind::Int32ITy, {0, 3}));
       WeightVar *ind = arg(P, "indices", idx(ElemKind::Int32ITy, {0}));
       WeightVar *dest = P.var("dest", ElemKind::FloatTy, {1, 1, 1});
       P.builder().createBatchedUnaryEmbeddingsBagsInst("bags", dest, w, to,
                                                        off, ind);
       return std::function<void()>(
           [&P, off] { put(P.tensor(off), {0, 1}); });
     },
     "reads entry 1 of 1"},
};

class SparseBadInputTest : public ::testing::TestWithParam<BadInput> {};

// Checks two things per case: the run ends with the expected message, and the same program works
// after its inputs are mended, so an error leaves no state behind that spoils the next run.
TEST_P(SparseBadInputTest, EndsTheRunAndTheNextRunSucceeds) {
  const BadInput &c = GetParam();
  IRProgram P;
  // Kept until after the failing run; calling it earlier would remove the bad input.
  std::function<void()> mend = c.build(P);
  const std::string text = mustFail(P);
  EXPECT_NE(text.find(c.message), std::string::npos) << text;
  mend();
  EXPECT_EQ(P.runError(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, SparseBadInputTest,
                         ::testing::ValuesIn(kBadInputs),
                         [](const auto &info) { return info.param.name; });

TEST(SparseBadInputTest, SplitBagsCheckTheirRowsAndBounds) {
  struct SplitBad {
    std::vector<int64_t> indices, offsets;
    const char *message;
  };
  // Covers an index past the table, a negative index, an end past the entries and a negative
  // start. The messages give the table or the span so that the faulty operand can be found.
  const SplitBad cases[] = {
      {{2}, {0, 1}, "index 2 at entry 0 is outside the 2 rows of table 0"},
      {{-1}, {0, 1}, "index -1 at entry 0"},
      {{0}, {0, 3}, "spans entries 0 to 3 of 1"},
      {{0}, {-1, 1}, "spans entries -1 to 1 of 1"},
  };
  for (const SplitBad &c : cases) {
    SplitProgram s = oneRow({2, 2, 0, {{1, 2}, {3, 4}}});
    s.indices = c.indices;
    s.offsets = c.offsets;
    IRProgram P;
    // No SplitSettings is created here, so the layout defaults of SplitProgram, half pairs and
    // alignment 16, have to match the process-wide flags.
    const SplitVars v = buildSplit(P, s);
    const std::string text = mustFail(P);
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    // Index 1 with the bounds 0 to 1 selects the second row, so a result of {3, 4} shows that the
    // rerun really read the table.
    put(P.tensor(v.indices), {1});
    put(P.tensor(v.offsets), {0, 1});
    EXPECT_EQ(P.runError(), "");
    EXPECT_EQ(get(P.tensor(v.dest)), (std::vector<double>{3, 4}));
  }
}

TEST(SparseBadInputTest, KindsWithoutAnInstanceAreErrors) {
  // An index kind that is neither index32 nor index64 is no longer passed
  // off as an untouched result.
  IRProgram P;
  WeightVar *w = arg(P, "weights", {ElemKind::FloatTy, {1, 1, 1}, {1}});
  WeightVar *to = arg(P, "tableOffsets", idx(ElemKind::Int32ITy, {0, 1}));
  WeightVar *off = arg(P, "offsets", idx(ElemKind::Int32ITy, {0, 1}));
  // A 64-bit integer kind that is quantized: it has the width of a valid index but must still be
  // refused.
  WeightVar *ind = arg(P, "indices", idx(ElemKind::Int64QTy, {0}));
  WeightVar *dest = P.var("dest", ElemKind::FloatTy, {1, 1, 1});
  P.builder().createBatchedUnaryEmbeddingsBagsInst("bags", dest, w, to, off,
                                                   ind);
  EXPECT_NE(mustFail(P).find("indices of kind i64 are not index32 or index64"),
            std::string::npos);
}

TEST(SparseBadInputTest, FourBitRowsMustHoldWholeValues) {
  // Three 4-bit values do not fit the code byte of a row of two.
  IRProgram P;
  // Two 4-bit codes fill one byte and the float pair adds 8, which makes the 9 bytes named in the
  // message.
  WeightVar *data = arg(P, "data", fusedTable(ElemKind::UInt4FusedQTy,
                                              {{{1, 2}, 1.0f, 0.0f}}));
  WeightVar *w = arg(P, "weights", vec(ElemKind::FloatTy, {1}));
  WeightVar *ind = arg(P, "indices", idx(ElemKind::Int64ITy, {0}));
  WeightVar *len = arg(P, "lengths", idx(ElemKind::Int32ITy, {1}));
  // Asks for three values per row. They would need two code bytes, and a decoder that went ahead
  // would take its third value from the scale.
  WeightVar *dest = P.var("dest", ElemKind::FloatTy, {1, 3});
  P.builder().createFusedRowwiseQuantizedSparseLengthsWeightedSumInst(
      "sum", dest, data, w, ind, len, false, LengthsMode::Variable, 0.0f);
  EXPECT_NE(mustFail(P).find("fused rows of 9 bytes cannot hold 3 values"),
            std::string::npos);
}

TEST(SparseBadInputTest, TheUnweightedGradientIsNotComputed) {
  IRProgram P;
  WeightVar *data = arg(P, "data", {ElemKind::FloatTy, {1, 1}, {1}});
  WeightVar *ind = arg(P, "indices", idx(ElemKind::Int64ITy, {0}));
  WeightVar *len = arg(P, "lengths", idx(ElemKind::Int32ITy, {1}));
  WeightVar *dg = arg(P, "destGrad", {ElemKind::FloatTy, {1, 1}, {1}});
  WeightVar *grad = P.var("dataGrad", ElemKind::FloatTy, {1, 1});
  P.builder().createSparseLengthsSumGradInst("grad", data, ind, len, dg, grad,
                                             LengthsMode::Variable, 0.0f);
  // The run must end with an error, so a caller cannot mistake an unwritten gradient for a
  // computed one.
  EXPECT_NE(mustFail(P).find("does not compute the gradient"),
            std::string::npos);
}

} // namespace
