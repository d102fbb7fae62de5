// The interpreter's data-movement kernels: one table of (kernel, kinds,
// inputs, expected outputs or error), expected values worked out by hand.

#include "InterpreterKernelTables.h"

using namespace tarq;
using namespace tarq::testing_tables;

namespace {

constexpr ElemKind F = ElemKind::FloatTy;
constexpr ElemKind H = ElemKind::Float16Ty;
constexpr ElemKind B = ElemKind::BFloat16Ty;
constexpr ElemKind I8 = ElemKind::Int8QTy;
constexpr ElemKind I16 = ElemKind::Int16QTy;
constexpr ElemKind I32 = ElemKind::Int32ITy;
constexpr ElemKind I64 = ElemKind::Int64ITy;
constexpr ElemKind BOOL = ElemKind::BoolTy;

using Ops = const std::vector<Value *> &;

/// One run of one kernel: outputs (prefilled with their values, replaced by
/// the expected ones in \p want), inputs, the instruction, and either the
/// expected outputs or a piece of the expected error.
struct MoveCase {
  const char *why;
  // The build function receives these as one operand list, outputs first: with one output, o[0] is
  // that output and o[1] the first input.
  std::vector<TensorSpec> outs, ins;
  BuildFn build;
  // One vector for each output, in row-major order. Padding is left out, so a padded [2,3] tensor
  // still lists six values.
  std::vector<std::vector<double>> want;
  // When set, the run must fail with a message containing this text, and want is not looked at.
  const char *error{nullptr};
};

// Returns n consecutive values, so iota(8, 10) is 10 to 17. Starting from 0, an element's value
// equals its flat position, which makes expected results easy to derive.
std::vector<double> iota(size_t n, double from = 0) {
  std::vector<double> v(n);
  for (size_t i = 0; i < n; ++i) {
    v[i] = from + double(i);
  }
  return v;
}

// Builds the whole table. Each case names its instruction "k", because the test looks for
// "Instruction k" in error messages.
std::vector<MoveCase> moveCases() {
  std::vector<MoveCase> c;
  // Copy, transpose, views.
  c.push_back({"copy of a padded layout",
               {padded(V(F, {2, 3}, {}), 4)},
               {padded(V(F, {2, 3}, {1, 2, 3, 4, 5, 6}), 4)},
               [](IRBuilder &b, Ops o) { b.createCopyInst("k", o[0], o[1]); },
               {{1, 2, 3, 4, 5, 6}}});
  // A tensor of no dims still holds one element, so the copy must move exactly one value.
  c.push_back({"copy of no dims",
               {V(I64, {}, {})},
               {V(I64, {}, {-9})},
               [](IRBuilder &b, Ops o) { b.createCopyInst("k", o[0], o[1]); },
               {{-9}}});
  c.push_back({"transpose [2,3] by [1,0]",
               {V(F, {3, 2}, {})},
               {V(F, {2, 3}, {1, 2, 3, 4, 5, 6})},
               [](IRBuilder &b, Ops o) {
                 b.createTransposeInst("k", o[0], o[1], {1, 0});
               },
               {{1, 4, 2, 5, 3, 6}}});
  {
    // Dest[a, b, c] = Src[b, c, a] for Src [2, 3, 4] and shuffle [2, 0, 1].
    std::vector<double> want;
    // Src has strides 12, 4 and 1 and holds its own flat positions, so Dest[1, 1, 2] is 12 + 8 + 1
    // = 21. Dest is walked in row-major order, with a outermost.
    for (int a = 0; a < 4; ++a)
      for (int bb = 0; bb < 2; ++bb)
        for (int cc = 0; cc < 3; ++cc)
          want.push_back(bb * 12 + cc * 4 + a);
    c.push_back({"transpose [2,3,4] by [2,0,1]",
                 {Q(I8, {4, 2, 3}, {}, 0.5, 3)},
                 {Q(I8, {2, 3, 4}, iota(24), 0.5, 3)},
                 [](IRBuilder &b, Ops o) {
                   b.createTransposeInst("k", o[0], o[1], {2, 0, 1});
                 },
                 {want}});
  }
  // Splat converts once into Dest's kind.
  auto splat = [](float v) {
    return [v](IRBuilder &b, Ops o) { b.createSplatInst("k", o[0], v); };
  };
  c.push_back({"float splat", {V(F, {2, 3}, {})}, {}, splat(1.5f),
               {std::vector<double>(6, 1.5)}});
  // Float16 ends at 65504, and the halfway point to the next step is 65520. 65519 lies below it
  // and rounds down; 65520 itself is a tie that goes to infinity in the next case.
  c.push_back({"float16 splat rounds", {V(H, {1}, {})}, {}, splat(65519.0f),
               {{65504}}});
  c.push_back({"float16 splat overflows", {V(H, {1}, {})}, {}, splat(65520.0f),
               {{kInf}}});
  // A tie between 1.0078125 and 1.015625 goes to the even one.
  c.push_back({"bfloat16 splat rounds to nearest even", {V(B, {2}, {})}, {},
               splat(1.01171875f), {{1.015625, 1.015625}}});
  // The quotient is rounded (ties to even), then the offset added.
  c.push_back({"i8 splat ties to even", {Q(I8, {1}, {}, 0.5, -3)}, {},
               splat(2.25f), {{1}}});
  // 1.75 / 0.5 = 3.5 goes up to 4, while 4.5 in the case before goes down to 4; less 3, both give
  // 1. Rounding halves away from zero would have given 2 for the earlier one.
  c.push_back({"i8 splat tie up to even", {Q(I8, {2}, {}, 0.5, -3)}, {},
               splat(1.75f), {{1, 1}}});
  // 1.25 / 0.5 = 2.5 goes down to 2, and 2 - 3 = -1.
  c.push_back({"i8 splat tie down to even", {Q(I8, {1}, {}, 0.5, -3)}, {},
               splat(1.25f), {{-1}}});
  c.push_back({"i8 splat saturates", {Q(I8, {1}, {}, 1, 0)}, {}, splat(-300),
               {{-128}}});
  // The value is clamped to the 16-bit range, not the 8-bit one; the next case stores 300
  // unchanged to confirm it.
  c.push_back({"i16 splat", {Q(I16, {2}, {}, 1, 0)}, {}, splat(40000),
               {{32767, 32767}}});
  c.push_back({"i16 splat in range", {Q(I16, {1}, {}, 1, 0)}, {}, splat(300),
               {{300}}});
  // Index kinds drop the fraction toward zero: flooring would give -3 here, and rounding would
  // give 4 for the 3.9 below.
  c.push_back({"index32 splat truncates", {V(I32, {1}, {})}, {}, splat(-2.7f),
               {{-2}}});
  c.push_back({"index64 splat truncates", {V(I64, {1}, {})}, {}, splat(3.9f),
               {{3}}});
  // Bool asks whether the value differs from zero. Negative zero equals zero, so the prefilled 7
  // must be overwritten with 0; NaN differs from everything, so the next case gives 1.
  c.push_back({"bool splat of -0", {V(BOOL, {1}, {7})}, {}, splat(-0.0f), {{0}}});
  c.push_back({"bool splat of NaN", {V(BOOL, {1}, {})}, {}, splat(NAN), {{1}}});
  c.push_back({"splat into padded rows", {padded(V(F, {2, 2}, {}), 4)}, {},
               splat(2), {{2, 2, 2, 2}}});
  // Insert and extract.
  c.push_back({"insert twice along axis 1",
               {V(F, {2, 6}, std::vector<double>(12, 0))},
               {V(F, {2, 2}, {1, 2, 3, 4})},
               [](IRBuilder &b, Ops o) {
                 // The arguments after the operands are offsets, count and axis. The two-column
                 // block lands at columns 1 and 3, and columns 0 and 5 keep their zeros.
                 b.createInsertTensorInst("k", o[0], o[1], {0, 1}, 2, 1);
               },
               {{0, 1, 2, 1, 2, 0, 0, 3, 4, 3, 4, 0}}});
  c.push_back({"insert three times along axis 0",
               {V(I64, {8}, iota(8, 10))},
               {V(I64, {2}, {-1, -2})},
               [](IRBuilder &b, Ops o) {
                 // Copies start at 1, 3 and 5, each a block length after the last, so only the
                 // first and last elements survive.
                 b.createInsertTensorInst("k", o[0], o[1], {1}, 3, 0);
               },
               {{10, -1, -2, -1, -2, -1, -2, 17}}});
  c.push_back({"insert zero times",
               {V(F, {3}, {5, 6, 7})},
               {V(F, {1}, {1})},
               [](IRBuilder &b, Ops o) {
                 // A count of zero writes nothing, so Dest keeps its prefilled values.
                 b.createInsertTensorInst("k", o[0], o[1], {1}, 0, 0);
               },
               {{5, 6, 7}}});
  c.push_back({"an axis past the rank inserts once",
               {V(H, {3}, {5, 6, 7})},
               {V(H, {1}, {1})},
               [](IRBuilder &b, Ops o) {
                 // Axis 3 does not exist in a tensor of one dimension, so the count of 5 has no
                 // direction to step in. Five copies along axis 0 would have run past the end.
                 b.createInsertTensorInst("k", o[0], o[1], {2}, 5, 3);
               },
               {{5, 6, 1}}});
  c.push_back({"insert into padded rows",
               {padded(V(I16, {2, 3}, iota(6)), 8)},
               {V(I16, {1, 2}, {-5, -6})},
               [](IRBuilder &b, Ops o) {
                 // The offset is row 1, column 1. Row 1 starts at its padded stride, so using the
                 // unpadded width of 3 would hit the wrong elements.
                 b.createInsertTensorInst("k", o[0], o[1], {1, 1}, 1, 0);
               },
               {{0, 1, 2, 3, -5, -6}}});
  c.push_back({"extract a box",
               {V(F, {2, 2}, {})},
               {V(F, {3, 4}, iota(12))},
               [](IRBuilder &b, Ops o) {
                 // The box starts at row 1, column 2, which is flat position 1 * 4 + 2 = 6; its
                 // second row starts one source row later, at 10.
                 b.createExtractTensorInst("k", o[0], o[1], {1, 2});
               },
               {{6, 7, 10, 11}}});
  // These values do not fit in one byte, so a mover that handled only one byte per element would
  // show.
  c.push_back({"extract 2-byte elements whole",
               {Q(I16, {2}, {}, 1, 0)},
               {Q(I16, {4}, {1000, -2000, 3000, 4000}, 1, 0)},
               [](IRBuilder &b, Ops o) {
                 b.createExtractTensorInst("k", o[0], o[1], {1});
               },
               {{-2000, 3000}}});
  c.push_back({"insert past the end",
               {V(F, {3}, {})},
               {V(F, {2}, {1, 2})},
               [](IRBuilder &b, Ops o) {
                 // Offset 2 plus a length of 2 makes 4, beyond the 3 elements of the output.
                 b.createInsertTensorInst("k", o[0], o[1], {2}, 1, 0);
               },
               {},
               "reaches past dimension 0"});
  // Gather family.
  auto gather = [](unsigned batchDims) {
    // Captured by value, because the returned builder runs long after this helper's parameter is
    // gone. The other helpers do the same.
    return [batchDims](IRBuilder &b, Ops o) {
      b.createGatherInst("k", o[0], o[1], o[2], batchDims);
    };
  };
  c.push_back({"gather rows",
               {V(F, {2, 3}, {})},
               {V(F, {5, 3}, iota(15)), V(I64, {2}, {4, 0})},
               gather(0),
               {{12, 13, 14, 0, 1, 2}}});
  // The same two indices apply inside each batch. A batch holds 4 * 3 = 12 elements, so row 3 of
  // the second starts at 12 + 9 = 21.
  c.push_back({"gather in batches",
               {V(F, {2, 2, 3}, {})},
               {V(F, {2, 4, 3}, iota(24)), V(I32, {2}, {3, 1})},
               gather(1),
               {{9, 10, 11, 3, 4, 5, 21, 22, 23, 15, 16, 17}}});
  // Indices without dims remove the gathered axis: [2, 3] becomes [2], with element 2 of each row.
  c.push_back({"gather with indices of no dims",
               {V(I8, {2}, {})},
               {V(I8, {2, 3}, iota(6)), V(I32, {}, {2})},
               gather(1),
               {{2, 5}}});
  c.push_back({"gather repeats",
               {V(I64, {3}, {})},
               {V(I64, {2}, {7, 8}), V(I64, {3}, {1, 1, 0})},
               gather(0),
               {{8, 8, 7}}});
  c.push_back({"gather index past the end",
               {V(F, {1, 3}, {})},
               {V(F, {5, 3}, iota(15)), V(I64, {1}, {5})},
               gather(0),
               {},
               "index 5 is out of range [-5, 5)"});
  // A negative index counts from the end, once.
  c.push_back({"gather negative indices",
               {V(F, {3, 3}, {})},
               {V(F, {5, 3}, iota(15)), V(I32, {3}, {-1, -5, 1})},
               gather(0),
               {{12, 13, 14, 0, 1, 2, 3, 4, 5}}});
  // The wrap uses the size of the gathered axis, not of the batch: with 3 elements, -1 is 2 and -3
  // is 0 in both rows.
  c.push_back({"gather negative indices in batches",
               {V(F, {2, 2}, {})},
               {V(F, {2, 3}, iota(6)), V(I64, {2}, {-1, -3})},
               gather(1),
               {{2, 0, 5, 3}}});
  // -6 + 5 is still negative, and a second wrap is not made. The message gives the index as
  // supplied.
  c.push_back({"gather index before the start",
               {V(F, {1, 3}, {})},
               {V(F, {5, 3}, iota(15)), V(I32, {1}, {-6})},
               gather(0),
               {},
               "index -6 is out of range [-5, 5)"});
  auto gatherElements = [](unsigned dim) {
    return [dim](IRBuilder &b, Ops o) {
      b.createGatherElementsInst("k", o[0], o[1], o[2], dim);
    };
  };
  // Only the coordinate along dim is replaced: Dest[i, j] = Src[i, Indices[i, j]], so the second
  // row reads elements 1 and 0, giving 4 and 3.
  c.push_back({"gather elements along dim 1",
               {V(F, {2, 2}, {})},
               {V(F, {2, 2}, {1, 2, 3, 4}), V(I64, {2, 2}, {0, 0, 1, 0})},
               gatherElements(1),
               {{1, 1, 4, 3}}});
  // Here the index picks the row and the column stays: Dest[0, 0] = Src[1, 0] = 3 and Dest[0, 1] =
  // Src[0, 1] = 2.
  c.push_back({"gather elements along dim 0",
               {V(F, {1, 2}, {})},
               {V(F, {2, 2}, {1, 2, 3, 4}), V(I32, {1, 2}, {1, 0})},
               gatherElements(0),
               {{3, 2}}});
  c.push_back({"gather elements wraps negative indices once",
               {V(F, {1, 2}, {})},
               {V(F, {1, 2}, {1, 2}), V(I32, {1, 2}, {-1, -2})},
               gatherElements(1),
               {{2, 1}}});
  // The first index is valid, so the error must come from checking each index rather than just the
  // first.
  c.push_back({"gather elements index out of range",
               {V(F, {1, 2}, {})},
               {V(F, {1, 2}, {1, 2}), V(I32, {1, 2}, {0, -3})},
               gatherElements(1),
               {},
               "index -3 is out of range [-2, 2)"});
  auto gatherND = [](unsigned batchDims) {
    return [batchDims](IRBuilder &b, Ops o) {
      b.createGatherNDInst("k", o[0], o[1], o[2], batchDims);
    };
  };
  // Each pair selects a block of the last dimension: (1, 2) starts at (1 * 3 + 2) * 4 = 20 and (0,
  // 2) at 8.
  c.push_back({"gather by tuples",
               {V(F, {2, 4}, {})},
               {V(F, {2, 3, 4}, iota(24)), V(I64, {2, 2}, {1, 2, 0, 2})},
               gatherND(0),
               {{20, 21, 22, 23, 8, 9, 10, 11}}});
  // With one batch dimension the tuple covers only the second one: index 2 in batch 0 starts at 8,
  // index 0 in batch 1 at 12.
  c.push_back({"gather by tuples in batches",
               {V(F, {2, 1, 4}, {})},
               {V(F, {2, 3, 4}, iota(24)), V(I32, {2, 1, 1}, {2, 0})},
               gatherND(1),
               {{8, 9, 10, 11, 12, 13, 14, 15}}});
  // A tuple as long as the rank leaves a block of one element: 2 * 4 + 1 = 9.
  c.push_back({"gather single elements by tuples",
               {V(F, {1}, {})},
               {V(F, {3, 4}, iota(12)), V(I64, {1, 2}, {2, 1})},
               gatherND(0),
               {{9}}});
  // The indices tensor holds no elements, yet its first dimension still asks for two results. Each
  // empty tuple selects the whole data tensor.
  c.push_back({"gather by empty tuples copies the block",
               {V(F, {2, 3}, {})},
               {V(F, {3}, {1, 2, 3}), V(I64, {2, 0}, {})},
               gatherND(0),
               {{1, 2, 3, 1, 2, 3}}});
  // A negative coordinate counts from the end of its dimension.
  c.push_back({"gather by tuples of negative coordinates",
               {V(F, {2, 4}, {})},
               {V(F, {2, 3, 4}, iota(24)), V(I64, {2, 2}, {-1, -3, 0, -1})},
               gatherND(0),
               {{12, 13, 14, 15, 8, 9, 10, 11}}});
  // Each coordinate is checked against its own dimension: 1 fits the first, of size 2, but 3 does
  // not fit the second, of size 3. A check of the flat position alone would miss this, as it lies
  // at 24 - 0 only by chance of the last batch.
  c.push_back({"gather by tuples out of range",
               {V(F, {1, 4}, {})},
               {V(F, {2, 3, 4}, iota(24)), V(I64, {1, 2}, {1, 3})},
               gatherND(0),
               {},
               "index 3 is out of range [-3, 3)"});
  c.push_back({"gather by tuples before the start",
               {V(F, {1, 4}, {})},
               {V(F, {2, 3, 4}, iota(24)), V(I64, {1, 2}, {-3, 0})},
               gatherND(0),
               {},
               "index -3 is out of range [-2, 2)"});
  auto gatherRanges = [](IRBuilder &b, Ops o) {
    b.createGatherRangesInst("k", o[0], o[1], o[2], o[3]);
  };
  // Ranges are (start, length) pairs. The first row takes 10, 11 and 13; the second takes nothing
  // from its empty range, then 12, 13 and 14. Six of seven output elements are written, so the
  // last keeps -1, and the lengths are summed by row.
  c.push_back({"gather ranges",
               {V(F, {7}, std::vector<double>(7, -1)), V(I64, {2}, {})},
               {V(F, {5}, {10, 11, 12, 13, 14}),
                V(I64, {2, 2, 2}, {0, 2, 3, 1, 1, 0, 2, 3})},
               gatherRanges,
               {{10, 11, 13, 12, 13, 14, -1}, {3, 3}}});
  // Rows without ranges must still write their length, so the prefilled 9s become 0 while the data
  // output stays as it was.
  c.push_back({"gather no ranges",
               {V(F, {2}, {5, 6}), V(I32, {2}, {9, 9})},
               {V(F, {3}, {1, 2, 3}), V(I32, {2, 0, 2}, {})},
               gatherRanges,
               {{5, 6}, {0, 0}}});
  // A start inside the data is not enough: 2 + 2 = 4 passes the 3 elements.
  c.push_back({"a range past the data",
               {V(F, {4}, {}), V(I32, {1}, {})},
               {V(F, {3}, {1, 2, 3}), V(I32, {1, 1, 2}, {2, 2})},
               gatherRanges,
               {},
               "range (2, 2) is outside the 3 data elements"});
  // Both ranges are valid by themselves, but their total of 3 does not fit the output.
  c.push_back({"ranges longer than the output",
               {V(F, {2}, {}), V(I32, {1}, {})},
               {V(F, {3}, {1, 2, 3}), V(I32, {1, 2, 2}, {0, 2, 0, 1})},
               gatherRanges,
               {},
               "more than the 2 elements of the output"});
  // Scatter.
  auto scatter = [](bool cumulative) {
    // The output is also read: rows that no index names must keep their prefilled values.
    return [cumulative](IRBuilder &b, Ops o) {
      b.createScatterDataInst("k", o[0], o[1], o[2], cumulative);
    };
  };
  c.push_back({"scatter rows",
               {V(F, {4, 3}, iota(12))},
               {V(I64, {2, 1}, {1, 3}), V(F, {2, 3}, {-1, -2, -3, -4, -5, -6})},
               scatter(false),
               {{0, 1, 2, -1, -2, -3, 6, 7, 8, -4, -5, -6}}});
  {
    std::vector<double> want = iota(24);
    // The tuple (1, 2) names the block at (1 * 3 + 2) * 4 = 20, four elements long.
    for (int i = 20; i < 24; ++i) {
      want[i] = -1;
    }
    c.push_back({"scatter by a tuple",
                 {V(I16, {2, 3, 4}, iota(24))},
                 {V(I32, {1, 2}, {1, 2}), V(I16, {1, 4}, {-1, -1, -1, -1})},
                 scatter(false),
                 {want}});
  }
  // Slices are applied in order, so 3 replaces 2 at index 1. The bool bytes are stored as given
  // and not turned into 1.
  c.push_back({"scatter keeps the later duplicate",
               {V(BOOL, {3}, {0, 0, 0})},
               {V(I64, {2, 1}, {1, 1}), V(BOOL, {2}, {2, 3})},
               scatter(false),
               {{0, 3, 0}}});
  // Both slices add to the same element: 1 + 0.5 + 0.25 = 1.75.
  c.push_back({"cumulative scatter adds duplicates in row order",
               {V(F, {3}, {1, 1, 1})},
               {V(I32, {2, 1}, {2, 2}), V(F, {2}, {0.5, 0.25})},
               scatter(true),
               {{1, 1, 1.75}}});
  // The sum is made on real values and then scaled for Dest. 10 * 0.5 + 10 * 0.25 = 7.5 becomes
  // 15; 60 + 25 = 85 would be 170 and saturates at 127. Adding the raw numbers would give 20 for
  // the first.
  c.push_back({"quantized cumulative scatter",
               {Q(I8, {2}, {10, 120}, 0.5, 0)},
               {V(I64, {2, 1}, {0, 1}), Q(I8, {2}, {10, 100}, 0.25, 0)},
               scatter(true),
               {{15, 127}}});
  // 2 + 0.5: halves away from zero, as every int8 result.
  c.push_back({"quantized cumulative scatter rounds halves away from zero",
               {Q(I8, {1}, {2}, 1, 0)},
               {V(I64, {1, 1}, {0}), Q(I8, {1}, {1}, 0.5, 0)},
               scatter(true),
               {{3}}});
  // With four rows, -1 is row 3 and -4 is row 0, so the slices land in reverse order.
  c.push_back(
      {"scatter negative indices count from the end",
       {V(F, {4, 3}, iota(12))},
       {V(I32, {2, 1}, {-1, -4}), V(F, {2, 3}, {-1, -2, -3, -4, -5, -6})},
       scatter(false),
       {{-4, -5, -6, 3, 4, 5, 6, 7, 8, -1, -2, -3}}});
  {
    std::vector<double> want = iota(24);
    // (-1, -1) resolves to (1, 2), the block at 20, and each of its elements grows by 0.5.
    for (int i = 20; i < 24; ++i) {
      want[i] += 0.5;
    }
    c.push_back({"cumulative scatter by a negative tuple",
                 {V(F, {2, 3, 4}, iota(24))},
                 {V(I64, {1, 2}, {-1, -1}), V(F, {1, 4}, {0.5, 0.5, 0.5, 0.5})},
                 scatter(true),
                 {want}});
  }
  c.push_back({"scatter index out of range",
               {V(F, {2}, {0, 0})},
               {V(I64, {1, 1}, {2}), V(F, {1}, {1})},
               scatter(false),
               {},
               "index 2 is out of range [-2, 2)"});
  c.push_back({"scatter index before the first from the end",
               {V(F, {2}, {0, 0})},
               {V(I32, {1, 1}, {-3}), V(F, {1}, {1})},
               scatter(false),
               {},
               "index -3 is out of range [-2, 2)"});
  // One-hot.
  auto oneHot = [](IRBuilder &b, Ops o) {
    b.createBatchOneHotInst("k", o[0], o[1], o[2], o[3]);
  };
  // The lengths split the candidate columns: 5 and 6 belong to the first feature, 7, 8 and 7 to
  // the second. The row {5, 7} therefore gives 1, 0 and then 1, 0, 1, as a repeated candidate
  // matches in both places.
  c.push_back({"one-hot of two features",
               {V(I32, {2, 5}, {})},
               {V(I32, {2, 2}, {5, 7, 6, 7}), V(I32, {2}, {2, 3}),
                V(I32, {5}, {5, 6, 7, 8, 7})},
               oneHot,
               {{1, 0, 1, 0, 1, 0, 1, 1, 0, 1}}});
  // NaN does not equal itself, so the first column is 0, while -0 equals 0. The lengths cover two
  // of the three columns, so the last keeps its 9.
  c.push_back({"one-hot of float NaN and zeros",
               {V(F, {1, 3}, {9, 9, 9})},
               {V(F, {1, 2}, {kNaN, -0.0}), V(I32, {2}, {1, 1}),
                V(F, {3}, {kNaN, 0.0, 4})},
               oneHot,
               {{0, 1, 9}}});
  c.push_back({"one-hot of float16",
               {V(H, {1, 2}, {})},
               {V(H, {1, 1}, {2}), V(I32, {1}, {2}), V(H, {2}, {2, 3})},
               oneHot,
               {{1, 0}}});
  // Matching compares stored bytes and writes plain 1 and 0. Quantizing those with scale 0.5 and
  // offset 4 would give 6 and 4 instead.
  c.push_back({"one-hot of raw i8 bytes",
               {Q(I8, {1, 2}, {}, 0.5, 4)},
               {Q(I8, {1, 1}, {3}, 0.5, 4), V(I32, {1}, {2}),
                Q(I8, {2}, {3, 4}, 0.5, 4)},
               oneHot,
               {{1, 0}}});
  // The first feature takes one column, leaving one for the second, which asks for two.
  c.push_back({"one-hot lengths past the candidates",
               {V(F, {1, 2}, {})},
               {V(F, {1, 2}, {1, 2}), V(I32, {2}, {1, 2}), V(F, {2}, {1, 2})},
               oneHot,
               {},
               "length 2 of feature 1 passes the 2 candidate columns"});
  c.push_back({"one-hot negative length",
               {V(F, {1, 2}, {})},
               {V(F, {1, 1}, {1}), V(I32, {1}, {-1}), V(F, {2}, {1, 2})},
               oneHot,
               {},
               "length -1"});
  // Space to depth, by element width.
  auto s2d = [](unsigned b) {
    return [b](IRBuilder &bb, Ops o) {
      bb.createSpaceToDepthInst("k", o[0], o[1], b);
    };
  };
  c.push_back({"space to depth, one channel",
               {V(F, {1, 1, 1, 4}, {})},
               {V(F, {1, 2, 2, 1}, {1, 2, 3, 4})},
               s2d(2),
               {{1, 2, 3, 4}}});
  // Each 2x2 block becomes one pixel, read row by row: 0 to 3 from the upper row, then 8 to 11
  // from the lower.
  c.push_back({"space to depth of 2-byte elements",
               {V(H, {1, 1, 2, 8}, {})},
               {V(H, {1, 2, 4, 2}, iota(16))},
               s2d(2),
               {{0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 12, 13, 14, 15}}});
  // 1099511627776 is 2 to the 40th, so moving only four bytes of an element would lose it.
  c.push_back({"space to depth of 8-byte elements",
               {V(I64, {1, 1, 1, 4}, {})},
               {V(I64, {1, 2, 2, 1}, {-1, 1099511627776.0, 3, -4})},
               s2d(2),
               {{-1, 1099511627776.0, 3, -4}}});
  // Resize.
  auto nearest = [](std::vector<float> s) {
    return [s](IRBuilder &b, Ops o) {
      b.createResizeNearestInst("k", o[0], o[1], s);
    };
  };
  c.push_back({"nearest doubles a 2x2 image",
               {V(F, {1, 4, 4, 1}, {})},
               {V(F, {1, 2, 2, 1}, {1, 2, 3, 4})},
               nearest({1, 2, 2, 1}),
               {{1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4}}});
  // Output i reads input i / 1.5 rounded down: 0, 0.67, 1.33, 2, 2.67 and 3.33 give positions 0,
  // 0, 1, 2, 2 and 3.
  c.push_back({"nearest by 1.5",
               {V(I8, {1, 6, 1}, {})},
               {V(I8, {1, 4, 1}, {10, 11, 12, 13})},
               nearest({1, 1.5, 1}),
               {{10, 10, 11, 12, 12, 13}}});
  // The float 0.1 is slightly above one tenth, so the exact quotient 1 / 0.1f lies just below 10
  // and would truncate to 9. Rounding the quotient to float first gives 10, 20 and 30.
  c.push_back({"nearest by 0.1 rounds each quotient",
               {V(I64, {1, 4, 1}, {})},
               {V(I64, {1, 40, 1}, iota(40))},
               nearest({1, 0.1f, 1}),
               {{0, 10, 20, 30}}});
  // At scale 1 the output is longer than the input, so positions 2 and 3 fall back to the last
  // element. The byte 2 is moved as it is.
  c.push_back({"nearest clamps to the last position",
               {V(BOOL, {1, 4, 1}, {})},
               {V(BOOL, {1, 2, 1}, {2, 1})},
               nearest({1, 1, 1}),
               {{2, 1, 1, 1}}});
  auto bilinear = [](std::vector<float> s) {
    return [s](IRBuilder &b, Ops o) {
      b.createResizeBilinearInst("k", o[0], o[1], s);
    };
  };
  // Output i samples at i / 2. Position 0.5 averages to 15; at 1.5 the right neighbour is clamped
  // to the last element, so the result stays 20.
  c.push_back({"bilinear row",
               {V(F, {1, 1, 4, 1}, {})},
               {V(F, {1, 1, 2, 1}, {10, 20})},
               bilinear({1, 1, 2, 1}),
               {{10, 15, 20, 20}}});
  c.push_back({"bilinear 2x2 image",
               {V(F, {1, 4, 4, 1}, {})},
               {V(F, {1, 2, 2, 1}, {0, 10, 20, 30})},
               bilinear({1, 2, 2, 1}),
               {{0, 5, 10, 10, 10, 15, 20, 20, 20, 25, 30, 30, 20, 25, 30, 30}}});
  // The midpoint of -10 and -21 is -15.5, which becomes -15; flooring or rounding to even would
  // give -16.
  c.push_back({"bilinear i8 truncates toward zero",
               {Q(I8, {1, 1, 4, 1}, {}, 1, 0)},
               {Q(I8, {1, 1, 2, 1}, {-10, -21}, 1, 0)},
               bilinear({1, 1, 2, 1}),
               {{-10, -15, -21, -21}}});
  // Output rows sample at 0 and 2 exactly, so rows 1 and 3 have no weight and nothing is averaged.
  c.push_back({"bilinear downscale skips rows",
               {V(F, {1, 2, 1, 1}, {})},
               {V(F, {1, 4, 1, 1}, {1, 2, 3, 4})},
               bilinear({1, 0.5, 1, 1}),
               {{1, 3}}});
  // The weighted neighbours are summed in float and the result narrowed
  // once: no difference is narrowed on the way.
  c.push_back({"bilinear float16 narrows the result once",
               {V(H, {1, 4, 1, 1}, {})},
               {V(H, {1, 2, 1, 1}, {1024, -0.5})},
               bilinear({1, 2, 1, 1}),
               {{1024, 511.75, -0.5, -0.5}}});
  // 128 - 0.5 = 127.5 fits the kind. Narrowing the difference -257 first would give -256, and the
  // result would be 128.
  c.push_back({"bilinear bfloat16 narrows the result once",
               {V(B, {1, 4, 1, 1}, {})},
               {V(B, {1, 2, 1, 1}, {256, -1})},
               bilinear({1, 2, 1, 1}),
               {{256, 127.5, -1, -1}}});
  // The halfway value 0.5 becomes 1 because it is not zero; truncation would have made it 0.
  c.push_back({"bilinear bool",
               {V(BOOL, {1, 1, 4, 1}, {})},
               {V(BOOL, {1, 1, 2, 1}, {0, 1})},
               bilinear({1, 1, 2, 1}),
               {{0, 1, 1, 1}}});
  // 16777217 is the first whole number a float cannot hold, so it changes even though the scale is
  // 1.
  c.push_back({"bilinear int32 through float",
               {V(I32, {1, 1, 1, 1}, {})},
               {V(I32, {1, 1, 1, 1}, {16777217})},
               bilinear({1, 1, 1, 1}),
               {{16777216}}});
  c.push_back({"bilinear batch scale",
               {V(F, {2, 1, 1, 1}, {})},
               {V(F, {1, 1, 1, 1}, {1})},
               bilinear({2, 1, 1, 1}),
               {},
               "Scaling batch not supported."});
  // Only the two middle dimensions may be scaled, so a changed batch or channel scale is an error.
  c.push_back({"bilinear channel scale",
               {V(F, {1, 1, 1, 1}, {})},
               {V(F, {1, 1, 1, 2}, {1, 2})},
               bilinear({1, 1, 1, 0.5}),
               {},
               "Scaling channel not supported."});
  // Flip.
  auto flip = [](unsigned axis) {
    return [axis](IRBuilder &b, Ops o) { b.createFlipInst("k", o[0], o[1], axis); };
  };
  c.push_back({"flip along axis 1",
               {V(F, {2, 3}, {})},
               {V(F, {2, 3}, {1, 2, 3, 4, 5, 6})},
               flip(1),
               {{3, 2, 1, 6, 5, 4}}});
  // Flipping the outer axis reverses whole rows and leaves the order inside each row alone.
  c.push_back({"flip along axis 0",
               {V(H, {2, 3}, {})},
               {V(H, {2, 3}, {1, 2, 3, 4, 5, 6})},
               flip(0),
               {{4, 5, 6, 1, 2, 3}}});
  c.push_back({"flip of one dimension",
               {V(I64, {5}, {})},
               {V(I64, {5}, iota(5))},
               flip(0),
               {{4, 3, 2, 1, 0}}});
  // A tensor of one dimension has only axis 0, so axis 1 is refused rather than ignored, unlike
  // the insert case above.
  c.push_back({"flip past the rank",
               {V(F, {2}, {})},
               {V(F, {2}, {1, 2})},
               flip(1),
               {},
               "axis below the rank"});
  return c;
}

class DataMovementTest : public ::testing::TestWithParam<MoveCase> {};

TEST_P(DataMovementTest, MatchesTheWorkedOutValues) {
  const MoveCase &c = GetParam();
  KernelRun r = runKernel(c.outs, c.ins, c.build);
  // After an error the outputs are not compared, since the kernel may have stopped partway.
  if (c.error) {
    EXPECT_NE(r.error.find("Instruction k"), std::string::npos) << r.error;
    EXPECT_NE(r.error.find(c.error), std::string::npos) << c.why << ": "
                                                         << r.error;
    return;
  }
  ASSERT_EQ(r.error, "") << c.why;
  // Stops here on a mismatch, because the loop below indexes the outputs by the size of want.
  ASSERT_EQ(r.outputs.size(), c.want.size());
  for (size_t i = 0; i < c.want.size(); ++i) {
    expectValues(r.outputs[i], c.want[i], c.why);
  }
}

// The default test names end in the position in the table, so a case added in the middle renumbers
// those after it.
INSTANTIATE_TEST_SUITE_P(Table, DataMovementTest,
                         ::testing::ValuesIn(moveCases()));

TEST(DataMovementKernels, ViewThenCopyReadsTheWindow) {
  IRProgram P;
  auto *S = P.var("s", F, {3, 4});
  auto *D = P.var("d", F, {2, 4});
  for (unsigned i = 0; i < 12; ++i) {
    P.handle<float>(S).raw(i) = float(i);
  }
  Type viewTy(F, {2, 4});
  // The offsets {1, 0} start the view at flat position 4, so the copy must read 4 to 11 from the
  // source's own memory.
  auto *view = P.builder().createTensorViewInst(
      "v", S, P.module().uniqueType(viewTy), {1, 0});
  P.builder().createCopyInst("c", D, view);
  ASSERT_EQ(P.runError(), "");
  for (unsigned i = 0; i < 8; ++i) {
    EXPECT_EQ(P.handle<float>(D).raw(i), float(i + 4));
  }
}

TEST(DataMovementKernels, OverlappingCopyIsABlockMove) {
  IRProgram P;
  auto *S = P.var("s", I32, {4});
  for (unsigned i = 0; i < 4; ++i) {
    P.handle<int32_t>(S).raw(i) = int32_t(i + 1);
  }
  TypeRef three = P.module().uniqueType(Type(I32, {3}));
  // The two views share elements 1 and 2. Copying forward one element at a time would read values
  // already overwritten and leave 1, 1, 1, 1.
  auto *from = P.builder().createTensorViewInst("from", S, three, {0});
  auto *to = P.builder().createTensorViewInst("to", S, three, {1});
  P.builder().createCopyInst("c", to, from);
  ASSERT_EQ(P.runError(), "");
  const int32_t want[4] = {1, 1, 2, 3};
  for (unsigned i = 0; i < 4; ++i) {
    EXPECT_EQ(P.handle<int32_t>(S).raw(i), want[i]) << i;
  }
}

TEST(DataMovementKernels, MovedElementsKeepTheirBits) {
  // NaN payloads and bool bytes travel unchanged through the movers.
  IRProgram P;
  auto *S = P.var("s", F, {2, 2});
  auto *T1 = P.var("t", F, {2, 2});
  auto *Fl = P.var("f", F, {2, 2});
  // The set has NaNs with payloads, a negative zero and an ordinary number. Bits are written and
  // read with memcpy, since NaN never compares equal as a float.
  const uint32_t bits[4] = {0x7FA00001, 0x80000000, 0xFFC12345, 0x3F800000};
  std::memcpy(P.tensor(S).getUnsafePtr(), bits, sizeof(bits));
  P.builder().createTransposeInst("t", T1, S, {1, 0});
  P.builder().createFlipInst("f", Fl, T1, 0);
  ASSERT_EQ(P.runError(), "");
  uint32_t got[4];
  std::memcpy(got, P.tensor(Fl).getUnsafePtr(), sizeof(got));
  // Transposed: {b0, b2, b1, b3}; flipped along rows: {b1, b3, b0, b2}.
  EXPECT_EQ(got[0], bits[1]);
  EXPECT_EQ(got[1], bits[3]);
  EXPECT_EQ(got[2], bits[0]);
  EXPECT_EQ(got[3], bits[2]);
}

TEST(DataMovementKernels, BadIndicesLeaveTheNextRunClean) {
  IRProgram P;
  auto *D = P.var("d", F, {2, 3});
  auto *data = P.var("data", F, {4, 3});
  auto *idx = P.var("idx", I64, {2});
  for (unsigned i = 0; i < 12; ++i) {
    P.handle<float>(data).raw(i) = float(i);
  }
  P.builder().createGatherInst("g", D, data, idx, 0);
  P.handle<int64_t>(idx).raw(0) = 1;
  // Valid indices for four rows end at 3, so the second one fails after a valid first.
  P.handle<int64_t>(idx).raw(1) = 4;
  const std::string e = P.runError();
  EXPECT_NE(e.find("Instruction g (gather): index 4 is out of range [-4, 4)"),
            std::string::npos)
      << e;
  // Only the index changes; the same program runs again and must not carry over the earlier error.
  P.handle<int64_t>(idx).raw(1) = 3;
  ASSERT_EQ(P.runError(), "");
  const float want[6] = {3, 4, 5, 9, 10, 11};
  for (unsigned i = 0; i < 6; ++i) {
    EXPECT_EQ(P.handle<float>(D).raw(i), want[i]);
  }
}

} // namespace

namespace {
TEST(KernelTables, PaddedSpecsArePadded) {
  // The padded cases above only mean something if their rows have gaps.
  EXPECT_TRUE(padded(V(F, {2, 3}, {}), 4).type().isPaddedType());
  // Three elements in a row with a stride of 4 leave a gap of one.
  EXPECT_EQ(padded(V(F, {2, 3}, {}), 4).type().strides()[0], 4u);
  EXPECT_FALSE(V(F, {2, 3}, {}).type().isPaddedType());
}
} // namespace
