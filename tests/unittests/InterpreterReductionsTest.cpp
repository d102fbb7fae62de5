// The interpreter's batched-add, reduction, arg-max, cumulative-sum and
// top-k kernels: one table of (kernel, kinds, inputs, expected outputs or
// error), expected values worked out by hand from each kernel's order of
// operations.

#include "InterpreterKernelTables.h"

using namespace tarq;
using namespace tarq::testing_tables;

namespace {

// Short names for the element kinds keep the rows of the table below readable. I32Q is the
// quantized 32-bit kind and I32 the plain index kind; they are not interchangeable, since the
// first needs a scale and offset.
constexpr ElemKind F = ElemKind::FloatTy;
constexpr ElemKind H = ElemKind::Float16Ty;
constexpr ElemKind B = ElemKind::BFloat16Ty;
constexpr ElemKind I8 = ElemKind::Int8QTy;
constexpr ElemKind I16 = ElemKind::Int16QTy;
constexpr ElemKind I32Q = ElemKind::Int32QTy;
constexpr ElemKind I32 = ElemKind::Int32ITy;
constexpr ElemKind I64 = ElemKind::Int64ITy;

using Ops = const std::vector<Value *> &;
// Table values travel as doubles, which hold integers exactly up to 2^53 and beyond that just some
// of them. -2^63 is one of those, whereas 2^63 - 1 is not, so the 64-bit extreme used in the table
// is the minimum.
const double kMin32 = -2147483648.0;
const double kMax32 = 2147483647.0;
const double kMin64 = -9223372036854775808.0;

// One row of the table. The builder callback sees the tensors as one operand list, outputs first
// and inputs after them, so with a single output o[0] is the result and o[1] the first input.
struct ReduceCase {
  const char *why;
  std::vector<TensorSpec> outs, ins;
  BuildFn build;
  // One list per output, in the order of the outputs and without entries for padding. Error rows
  // leave it empty.
  std::vector<std::vector<double>> want;
  // Null means the run must succeed. Otherwise the run must fail with a message that contains this
  // text.
  const char *error{nullptr};
};

// Parentheses choose the constructor of n copies; braces would make a list of the two numbers.
std::vector<double> repeat(size_t n, double v) {
  return std::vector<double>(n, v);
}

std::vector<ReduceCase> reduceCases() {
  std::vector<ReduceCase> c;
  // The builders name their instruction "k", and the test looks for that name in error messages,
  // so a new builder for an error row has to use it as well.
  auto batchedAdd = [](IRBuilder &b, Ops o) {
    b.createBatchedAddInst("k", o[0], o[1], o[2]);
  };
  c.push_back({"slice added to every row",
               {V(F, {2, 3}, {})},
               {V(F, {2, 3}, {1, 2, 3, 4, 5, 6}), V(F, {3}, {10, 20, 30})},
               batchedAdd,
               {{11, 22, 33, 14, 25, 36}}});
  // Rows are stored four elements apart but hold three, so walking the batch as one flat run would
  // pair slice entries with the wrong columns. The expected list has six numbers because the
  // padding does not count.
  c.push_back({"padded rows",
               {padded(V(F, {2, 3}, {}), 4)},
               {padded(V(F, {2, 3}, {1, 2, 3, 4, 5, 6}), 4),
                V(F, {3}, {10, 20, 30})},
               batchedAdd,
               {{11, 22, 33, 14, 25, 36}}});
  // A batch of rank 1 is taken as rows of a single element, so the slice has one element that is
  // added to all three.
  c.push_back({"one-dimensional batch",
               {V(F, {3}, {})},
               {V(F, {3}, {1, 2, 3}), V(F, {1}, {0.5})},
               batchedAdd,
               {{1.5, 2.5, 3.5}}});
  c.push_back({"empty batch",
               {V(F, {0, 3}, {})},
               {V(F, {0, 3}, {}), V(F, {3}, {1, 2, 3})},
               batchedAdd,
               {{}}});
  // Near 60000 float16 values are 32 apart, so a tiny addend vanishes. At 1 the addend 2^-11 is
  // half a step: 1 + 2^-11 ties back to 1, and 1 + 2^-10 + 2^-11 ties up to 1 + 2^-9, the even
  // neighbour in both cases.
  c.push_back({"float16 overflow and ties",
               {V(H, {3, 1}, {})},
               {V(H, {3, 1}, {60000, 1.0, 1.0009765625}), V(H, {1}, {0.00048828125})},
               batchedAdd,
               {{60000, 1.0, 1.001953125}}});
  c.push_back({"float16 overflow to infinity",
               {V(H, {1, 1}, {})},
               {V(H, {1, 1}, {60000}), V(H, {1}, {10000})},
               batchedAdd,
               {{kInf}}});
  // The step of bfloat16 at 1 is 2^-7 = 0.0078125. The addend is three quarters of it, so rounding
  // goes up where truncation would leave 1.
  c.push_back({"bfloat16 rounds to nearest",
               {V(B, {1, 1}, {})},
               {V(B, {1, 1}, {1.0}), V(B, {1}, {0.005859375})},
               batchedAdd,
               {{1.0078125}}});
  // In real terms the batch is (20 - 3) * 0.5 = 8.5 and the slice (7 + 2) * 0.25 = 2.25. Their sum
  // over 0.75 is 14.33, and with the offset 1 it comes to 15.33, stored as 15.
  c.push_back({"i8 fixed point",
               {Q(I8, {1, 1}, {}, 0.75, 1)},
               {Q(I8, {1, 1}, {20}, 0.5, 3), Q(I8, {1}, {7}, 0.25, -2)},
               batchedAdd,
               {{15}}});
  // The sums are 2.5 and -1.5. The first tells the rounding rule: 3 is away from zero, while ties
  // to even would give 2.
  c.push_back({"i8 halves away from zero",
               {Q(I8, {2, 1}, {}, 1, 0)},
               {Q(I8, {2, 1}, {2, -2}, 1, 0), Q(I8, {1}, {1}, 0.5, 0)},
               batchedAdd,
               {{3, -2}}});
  c.push_back({"i8 negative halves",
               {Q(I8, {1, 1}, {}, 1, 0)},
               {Q(I8, {1, 1}, {-2}, 1, 0), Q(I8, {1}, {-1}, 0.5, 0)},
               batchedAdd,
               {{-3}}});
  c.push_back({"i8 clips",
               {Q(I8, {2, 1}, {}, 1, 0)},
               {Q(I8, {2, 1}, {100, -100}, 1, 0), Q(I8, {1}, {100}, 1, 0)},
               batchedAdd,
               {{127, 0}}});
  // The slice's stored 5 equals its offset and so adds zero. The result is the batch's own 1,
  // which must survive although the slice's scale is ten times that of the batch and the result.
  c.push_back({"i8 rounds the batch in 2^-15 units",
               {Q(I8, {1, 1}, {}, 0.1, 0)},
               {Q(I8, {1, 1}, {1}, 0.1, 0), Q(I8, {1}, {5}, 1, 5)},
               batchedAdd,
               {{1}}});
  // The wider slice reaches values an i8 could not store: 1000 * 0.01 is 10, plus the batch's 1
  // gives 11.
  c.push_back({"i8 batch with an i32 slice",
               {Q(I8, {1, 1}, {}, 1, 0)},
               {Q(I8, {1, 1}, {1}, 1, 0), Q(I32Q, {1}, {1000}, 0.01, 0)},
               batchedAdd,
               {{11}}});
  c.push_back({"i16 clips",
               {Q(I16, {1, 1}, {}, 1, 0)},
               {Q(I16, {1, 1}, {30000}, 1, 0), Q(I16, {1}, {30000}, 1, 0)},
               batchedAdd,
               {{32767}}});
  // A row has three elements and the slice two. The kernel must refuse before it reads past the
  // slice.
  c.push_back({"slice of the wrong size",
               {V(F, {2, 3}, {})},
               {V(F, {2, 3}, {1, 2, 3, 4, 5, 6}), V(F, {2}, {1, 2})},
               batchedAdd,
               {},
               "matching layouts"});

  // Captures the axis and returns a builder of the table's callback type, so a row can be written
  // as reduceAdd(1). The axis is captured by value because the callback runs after this lambda has
  // returned.
  auto reduceAdd = [](unsigned axis) {
    return [axis](IRBuilder &b, Ops o) {
      b.createBatchedReduceAddInst("k", o[0], o[1], axis);
    };
  };
  c.push_back({"sum over axis 0", {V(F, {3}, {})},
               {V(F, {2, 3}, {1, 2, 3, 4, 5, 6})}, reduceAdd(0), {{5, 7, 9}}});
  // The result may keep the reduced dimension as 1, as here, or drop it, as in the row for axis 0;
  // both shapes are accepted for the same sums.
  c.push_back({"sum over axis 1, dims kept", {V(F, {2, 1}, {})},
               {V(F, {2, 3}, {1, 2, 3, 4, 5, 6})}, reduceAdd(1), {{6, 15}}});
  c.push_back({"sum of a padded batch", {V(F, {2}, {})},
               {padded(V(F, {2, 3}, {1, 2, 3, 4, 5, 6}), 4)}, reduceAdd(1),
               {{6, 15}}});
  c.push_back({"sum of rank 1", {V(I32, {}, {})}, {V(I32, {4}, {1, 2, 3, 4})},
               reduceAdd(0), {{10}}});
  // Adding ones in float16 itself would stick at 2048, as 2049 is a tie that goes back to 2048.
  // The sum must therefore be kept in a wider type and narrowed at the end.
  c.push_back({"float16 sum rounds once", {V(H, {1}, {})},
               {V(H, {4096, 1}, repeat(4096, 1))}, reduceAdd(0), {{4096}}});
  // Float16 steps by 4 from 4096 up, so 4097 is nearest to 4096.
  c.push_back({"float16 sum of 4097 ones rounds once to 4096", {V(H, {1}, {})},
               {V(H, {4097, 1}, repeat(4097, 1))}, reduceAdd(0), {{4096}}});
  // Bfloat16 has 8 significant bits and would stick at 256 if it were the running type; 300 is a
  // multiple of 2 and exact.
  c.push_back({"bfloat16 sum rounds once", {V(B, {1}, {})},
               {V(B, {1, 300}, repeat(300, 1))}, reduceAdd(1), {{300}}});
  // In float, 1e8 + 1 is 1e8 again, so the sum in axis order ends at 0. Adding the two large
  // values first would give 1, and the row would fail.
  c.push_back({"float sum in axis order", {V(F, {1}, {})},
               {V(F, {3, 1}, {1e8, 1, -1e8})}, reduceAdd(0), {{0}}});
  c.push_back({"index32 sum wraps", {V(I32, {1}, {})},
               {V(I32, {2, 1}, {kMax32, 1})}, reduceAdd(0), {{kMin32}}});
  // The codes are summed as integers and scaled once: 3 + 4 = 7, times 0.5 is 3.5, stored as 4,
  // and the second row mirrors it.
  c.push_back({"i8 sum requantized once", {Q(I8, {2}, {}, 1, 0)},
               {Q(I8, {2, 2}, {3, 4, -3, -4}, 0.5, 0)}, reduceAdd(1),
               {{4, -4}}});
  // The offset is taken off each element before summing, (12 - 10) + (14 - 10) = 6. Taking it off
  // the total once would give 16.
  c.push_back({"i8 offsets subtract first", {Q(I8, {1}, {}, 1, 0)},
               {Q(I8, {2}, {12, 14}, 1, 10)}, reduceAdd(0), {{6}}});
  c.push_back({"i8 sum clips", {Q(I8, {1}, {}, 1, 0)},
               {Q(I8, {100}, repeat(100, 100), 1, 0)}, reduceAdd(0), {{127}}});
  // The result starts at 9 so that a kernel which skips the empty axis without writing is caught.
  // The next row does the same for i8, where a real zero is stored as the offset, 5.
  c.push_back({"empty axis gives zero", {V(F, {3}, {9, 9, 9})},
               {V(F, {0, 3}, {})}, reduceAdd(0), {{0, 0, 0}}});
  c.push_back({"i8 empty axis gives the offset", {Q(I8, {2}, {}, 1, 5)},
               {Q(I8, {0, 2}, {}, 1, 0)}, reduceAdd(0), {{5, 5}}});
  c.push_back({"axis at the rank", {V(F, {2}, {})}, {V(F, {2}, {1, 2})},
               reduceAdd(1), {}, "axis 1 is not below the input's rank 1"});
  // Reducing axis 0 of a 2 by 3 input leaves three elements, so a result of two must be refused.
  c.push_back({"result of the wrong shape", {V(F, {2}, {})},
               {V(F, {2, 3}, {1, 2, 3, 4, 5, 6})}, reduceAdd(0), {},
               "reduced shape"});

  auto reduceProd = [](unsigned axis) {
    return [axis](IRBuilder &b, Ops o) {
      b.createBatchedReduceProdInst("k", o[0], o[1], axis);
    };
  };
  c.push_back({"product over axis 1", {V(F, {2}, {})},
               {V(F, {2, 3}, {1, 2, 3, 4, 5, 6})}, reduceProd(1), {{6, 120}}});
  c.push_back({"product over axis 0", {V(F, {3}, {})},
               {V(F, {2, 3}, {1, 2, 3, 4, 5, 6})}, reduceProd(0),
               {{4, 10, 18}}});
  // A product over no elements is 1, the value multiplication starts from, as a sum over none is
  // 0.
  c.push_back({"empty product is one", {V(I64, {2}, {})}, {V(I64, {2, 0}, {})},
               reduceProd(1), {{1, 1}}});
  // The product 65536 * 65536 is 2^32, whose low 32 bits are 0, and 2147483647 * 2 is 4294967294,
  // which reads as -2 in two's complement. The index64 row below does the same with 2^32 squared.
  c.push_back({"index32 products wrap", {V(I32, {2}, {})},
               {V(I32, {2, 2}, {65536, 65536, kMax32, 2})}, reduceProd(1),
               {{0, -2}}});
  c.push_back({"index64 products wrap", {V(I64, {1}, {})},
               {V(I64, {2}, {4294967296.0, 4294967296.0})}, reduceProd(0),
               {{0}}});
  // The exact cube of 1 + 2^-10 lies just above 1 + 3 * 2^-10, and the excess is far below half a
  // float16 step, so the result is 1.0029296875.
  c.push_back({"float16 product rounds once", {V(H, {1}, {})},
               {V(H, {3}, {1.0009765625, 1.0009765625, 1.0009765625})},
               reduceProd(0), {{1.0029296875}}});
  // Zero times infinity is NaN by IEEE rules, and 2 times -0 keeps the sign of the zero.
  c.push_back({"zero times infinity", {V(F, {2}, {})},
               {V(F, {2, 2}, {0, kInf, 2, -0.0})}, reduceProd(1),
               {{kNaN, -0.0}}});

  // These two take a list of axes where sum and product take one. The list is copied into the
  // returned callback, which outlives the argument.
  auto reduceMin = [](std::vector<unsigned> axes) {
    return [axes](IRBuilder &b, Ops o) {
      b.createBatchedReduceMinInst("k", o[0], o[1], axes);
    };
  };
  auto reduceMax = [](std::vector<unsigned> axes) {
    return [axes](IRBuilder &b, Ops o) {
      b.createBatchedReduceMaxInst("k", o[0], o[1], axes);
    };
  };
  c.push_back({"row minima", {V(F, {2}, {})}, {V(F, {2, 3}, {3, 1, 2, 6, 5, 4})},
               reduceMin({1}), {{1, 4}}});
  c.push_back({"maximum of all, axes in any order", {V(F, {}, {})},
               {V(F, {2, 3}, {3, 1, 2, 6, 5, 4})}, reduceMax({1, 0}), {{6}}});
  // With no axes each element is a group of its own, so NaN comes through unchanged.
  c.push_back({"no axes copies, NaN too", {V(F, {3}, {})},
               {V(F, {3}, {1, kNaN, -2})}, reduceMin({}), {{1, kNaN, -2}}});
  // NaN is passed over when the group has a number: NaN and 3 give 3. A group of nothing but NaN
  // gives NaN, so the start value of the search must not leak out as an infinity.
  c.push_back({"NaN groups", {V(F, {2}, {})},
               {V(F, {2, 2}, {kNaN, kNaN, kNaN, 3})}, reduceMax({1}),
               {{kNaN, 3}}});
  c.push_back({"float16 groups of NaN alone give NaN", {V(H, {3}, {})},
               {V(H, {3, 2}, {kNaN, kNaN, kNaN, -1, -kInf, kNaN})},
               reduceMin({1}), {{kNaN, -1, -kInf}}});
  c.push_back({"bfloat16 groups of NaN alone give NaN", {V(B, {2}, {})},
               {V(B, {2, 2}, {kNaN, kNaN, 4, kNaN})}, reduceMax({1}),
               {{kNaN, 4}}});
  c.push_back({"a group of NaN over every axis", {V(F, {}, {})},
               {V(F, {2, 2}, {kNaN, kNaN, kNaN, kNaN})}, reduceMax({0, 1}),
               {{kNaN}}});
  c.push_back({"float16 max reaches infinity", {V(H, {1}, {})},
               {V(H, {2}, {65504, kInf})}, reduceMax({0}), {{kInf}}});
  // The two zeros compare equal, so replacing on a strict comparison keeps whichever came first,
  // sign included.
  c.push_back({"first of equal zeros stays", {V(F, {2}, {})},
               {V(F, {2, 2}, {0.0, -0.0, -0.0, 0.0})}, reduceMin({1}),
               {{0.0, -0.0}}});
  c.push_back({"bfloat16 minimum", {V(B, {1}, {})},
               {V(B, {3}, {2, -1.5, 7})}, reduceMin({0}), {{-1.5}}});
  // The extremes rescaled to the result's parameters, ties to even:
  // 65 / 9 + 9 and -62.5 / 9 + 9.
  c.push_back({"i8 extremes in the result's parameters",
               {Q(I8, {2}, {}, 9, 9)},
               {Q(I8, {2, 2}, {127, 127, -128, -128}, 0.5, -3)},
               reduceMin({1}),
               {{16, 2}}});
  // When input and result share scale and offset, the extreme is stored as it is, so 127 and -128
  // come back exactly.
  c.push_back({"i8 stored values in the input's parameters",
               {Q(I8, {2}, {}, 0.5, -3)},
               {Q(I8, {2, 2}, {127, 127, -128, -128}, 0.5, -3)},
               reduceMin({1}),
               {{127, -128}}});
  // The search must start at or below -128, or a row that holds nothing else would yield the start
  // value.
  c.push_back({"i8 max of the lowest", {Q(I8, {1}, {}, 1, 0)},
               {Q(I8, {2}, {-128, -128}, 1, 0)}, reduceMax({0}), {{-128}}});
  c.push_back({"index64 extremes", {V(I64, {1}, {})},
               {V(I64, {3}, {5, kMin64, -1})}, reduceMin({0}), {{kMin64}}});
  // Each of the two rows has no elements, so the minimum stays at its starting value, positive
  // infinity.
  c.push_back({"an empty reduced axis leaves the start", {V(F, {2}, {})},
               {V(F, {2, 0}, {})}, reduceMin({1}), {{kInf, kInf}}});
  c.push_back({"an axis past the rank", {V(F, {2}, {})}, {V(F, {2}, {1, 2})},
               reduceMax({1}), {}, "axis 1 is not below"});

  // The keep flag concerns the shape: with it the result has a dimension of 1 where the axis was.
  // The position found is the same either way.
  auto argMax = [](unsigned axis, bool keep) {
    return [axis, keep](IRBuilder &b, Ops o) {
      b.createArgMaxInst("k", o[0], o[1], axis, keep);
    };
  };
  auto argMin = [](unsigned axis, bool keep) {
    return [axis, keep](IRBuilder &b, Ops o) {
      b.createArgMinInst("k", o[0], o[1], axis, keep);
    };
  };
  c.push_back({"arg-max takes the first of ties", {V(I64, {}, {})},
               {V(F, {4}, {3, 7, 7, 1})}, argMax(0, false), {{1}}});
  c.push_back({"arg-min takes the first of ties", {V(I32, {1}, {})},
               {V(F, {4}, {3, 1, 5, 1})}, argMin(0, true), {{1}}});
  c.push_back({"arg-max of a flat row", {V(I64, {1}, {9})},
               {V(F, {3}, {2, 2, 2})}, argMax(0, true), {{0}}});
  // NaN at position 0 must not become the first candidate, since a later comparison against it
  // would be false and the answer would stay 0 instead of 3.
  c.push_back({"arg-max passes over NaN", {V(I64, {}, {})},
               {V(F, {4}, {kNaN, 2, kNaN, 5})}, argMax(0, false), {{3}}});
  c.push_back({"arg-min passes over NaN", {V(I64, {}, {})},
               {V(F, {4}, {kNaN, 2, kNaN, 5})}, argMin(0, false), {{1}}});
  // No element is greater than the start of the search here, yet a position is still owed, and it
  // is 0.
  c.push_back({"arg-max of only negative infinities", {V(I32, {}, {})},
               {V(F, {2}, {-kInf, -kInf})}, argMax(0, false), {{0}}});
  c.push_back({"arg-min beyond the largest float", {V(I32, {}, {})},
               {V(F, {3}, {kInf, 3.4028234663852886e+38, 5})}, argMin(0, false),
               {{2}}});
  c.push_back({"float16 arg-max of negatives", {V(I32, {}, {})},
               {V(H, {3}, {-3, -1, -2})}, argMax(0, false), {{1}}});
  // The search works on stored codes, whose order matches the real values, and takes the first
  // -128.
  c.push_back({"i8 arg-min of stored values", {V(I64, {}, {})},
               {Q(I8, {3}, {5, -128, -128}, 0.5, 100)}, argMin(0, false),
               {{1}}});
  {
    // Positions along axis 1 of the extreme of (a, 0..2, c).
    std::vector<double> src(24), want(8);
    // Element (a, j, k) of the 2 by 3 by 4 input lies at a * 12 + j * 4 + k. The pattern moves the
    // largest j as a and k change, so mixing up the strides gives wrong positions.
    for (int a = 0; a < 2; ++a)
      for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 4; ++k)
          src[a * 12 + j * 4 + k] = double((j + k + a) % 3) * (k + 1);
    for (int a = 0; a < 2; ++a)
      for (int k = 0; k < 4; ++k) {
        // The strict comparison leaves the earliest position in place on a tie, which is the rule
        // the kernel is held to.
        int best = 0;
        for (int j = 1; j < 3; ++j)
          if (src[a * 12 + j * 4 + k] > src[a * 12 + best * 4 + k])
            best = j;
        want[a * 4 + k] = best;
      }
    c.push_back({"arg-max along a middle axis", {V(I64, {2, 4}, {})},
                 {V(F, {2, 3, 4}, src)}, argMax(1, false), {want}});
    // The same expected positions serve for a result of shape 2 by 1 by 4, as keeping the
    // dimension does not alter their order.
    c.push_back({"arg-max along a middle axis, dims kept",
                 {V(I32, {2, 1, 4}, {})}, {V(F, {2, 3, 4}, src)},
                 argMax(1, true), {want}});
  }
  // The search starts beyond every value: the extreme finite value is
  // found beside infinities (NumPy and ONNX Runtime give these positions).
  c.push_back({"arg-max finds the lowest float among -inf", {V(I64, {}, {})},
               {V(F, {4}, {-kInf, -3.4028234663852886e+38, -kInf, -kInf})},
               argMax(0, false), {{1}}});
  c.push_back({"arg-min finds the largest float among +inf", {V(I32, {}, {})},
               {V(F, {3}, {kInf, 3.4028234663852886e+38, kInf})},
               argMin(0, false), {{1}}});
  {
    // A long row with the answer near its end, at position 30 of 37, so that looking at the first
    // few elements is not enough to find it.
    std::vector<double> row(37, -kInf);
    row[30] = -3.4028234663852886e+38;
    c.push_back({"arg-max of a long row of -inf", {V(I64, {}, {})},
                 {V(F, {37}, row)}, argMax(0, false), {{30}}});
  }
  // -65504 is the lowest finite float16. A search that started from it would find nothing greater
  // and report position 0.
  c.push_back({"float16 arg-max finds -65504 among -inf", {V(I32, {}, {})},
               {V(H, {3}, {-kInf, -65504, -kInf})}, argMax(0, false), {{1}}});
  c.push_back({"float16 arg-min finds 65504 among +inf", {V(I64, {}, {})},
               {V(H, {3}, {kInf, kInf, 65504})}, argMin(0, false), {{2}}});
  // With no number to choose, the position is 0, as in the row for an empty axis below, which also
  // overwrites the 9s in the result.
  c.push_back({"float16 arg-max of NaN only", {V(I64, {}, {})},
               {V(H, {2}, {kNaN, kNaN})}, argMax(0, false), {{0}}});
  c.push_back({"arg-max of an empty axis", {V(I64, {2}, {9, 9})},
               {V(F, {2, 0}, {})}, argMax(1, false), {{0, 0}}});
  c.push_back({"arg-max into float positions", {V(F, {}, {})},
               {V(F, {2}, {1, 2})}, argMax(0, false), {},
               "index32 or index64 positions"});

  // An exclusive sum leaves out the element at its own position, and a reverse one runs from the
  // end of the line to its start. The flags are passed as 0 or 1 and combine freely: for 1, 2, 3
  // both together give 5, 3, 0.
  auto cumSum = [](int64_t dim, unsigned exclusive, unsigned reverse) {
    return [=](IRBuilder &b, Ops o) {
      b.createCumSumInst("k", o[0], o[1], dim, exclusive, reverse);
    };
  };
  const TensorSpec line = V(F, {3}, {1, 2, 3});
  c.push_back({"running sums", {V(F, {3}, {})}, {line}, cumSum(0, 0, 0),
               {{1, 3, 6}}});
  c.push_back({"exclusive", {V(F, {3}, {})}, {line}, cumSum(0, 1, 0),
               {{0, 1, 3}}});
  c.push_back({"reverse", {V(F, {3}, {})}, {line}, cumSum(0, 0, 1),
               {{6, 5, 3}}});
  c.push_back({"exclusive reverse", {V(F, {3}, {})}, {line}, cumSum(0, 1, 1),
               {{5, 3, 0}}});
  // For the rows (1, 2) and (3, 4), dim 1 sums along a row and restarts at the next, while dim 0
  // sums down the columns. A negative dim counts from the last, so at rank 2, -1 means 1 and -2
  // means 0.
  const TensorSpec square = V(I64, {2, 2}, {1, 2, 3, 4});
  c.push_back({"along dim 1", {V(I64, {2, 2}, {})}, {square}, cumSum(1, 0, 0),
               {{1, 3, 3, 7}}});
  c.push_back({"along dim -1", {V(I64, {2, 2}, {})}, {square},
               cumSum(-1, 0, 0), {{1, 3, 3, 7}}});
  c.push_back({"along dim -2", {V(I64, {2, 2}, {})}, {square},
               cumSum(-2, 0, 0), {{1, 2, 4, 6}}});
  // An inclusive sum has to begin with the first element itself. Beginning with +0 would lose the
  // sign, as +0 + -0 is +0.
  c.push_back({"negative zero stays", {V(F, {1}, {})},
               {V(F, {1}, {-0.0})}, cumSum(0, 0, 0), {{-0.0}}});
  // IEEE sums of -0 are -0; the empty sum that an exclusive line starts
  // with is +0 (NumPy and ONNX Runtime give -0 for the inclusive forms).
  const TensorSpec zeros = V(F, {3}, {-0.0, -0.0, -0.0});
  c.push_back({"negative zeros sum to negative zero", {V(F, {3}, {})},
               {zeros}, cumSum(0, 0, 0), {{-0.0, -0.0, -0.0}}});
  c.push_back({"negative zeros reversed", {V(F, {3}, {})}, {zeros},
               cumSum(0, 0, 1), {{-0.0, -0.0, -0.0}}});
  c.push_back({"negative zeros, exclusive", {V(F, {3}, {})}, {zeros},
               cumSum(0, 1, 0), {{0.0, -0.0, -0.0}}});
  c.push_back({"negative zeros, exclusive reverse", {V(F, {3}, {})}, {zeros},
               cumSum(0, 1, 1), {{-0.0, -0.0, 0.0}}});
  // Once a +0 has entered, the sum stays +0, because adding -0 to it does not bring the sign back.
  c.push_back({"a positive zero after negative ones", {V(F, {3}, {})},
               {V(F, {3}, {-0.0, 0.0, -0.0})}, cumSum(0, 0, 0),
               {{-0.0, 0.0, 0.0}}});
  c.push_back({"float16 negative zeros", {V(H, {2}, {})},
               {V(H, {2}, {-0.0, -0.0})}, cumSum(0, 0, 0), {{-0.0, -0.0}}});
  {
    // Each running sum rounded once: above 2048 float16 holds even
    // integers, and odd sums are ties that go to a multiple of 4.
    std::vector<double> want(3000);
    // For 2049, half is 1024.5, which goes to the even 1024 and gives 2048; for 2051, 1025.5 goes
    // to 1026 and gives 2052. This relies on the default rounding mode, under which nearbyint
    // sends ties to even.
    for (size_t i = 0; i < want.size(); ++i) {
      const double s = double(i + 1);
      want[i] = s <= 2048 ? s : 2 * std::nearbyint(s / 2);
    }
    c.push_back({"float16 running sums round once", {V(H, {3000}, {})},
                 {V(H, {3000}, repeat(3000, 1))}, cumSum(0, 0, 0), {want}});
  }
  c.push_back({"float sums in walk order", {V(F, {3}, {})},
               {V(F, {3}, {1e8, 1, -1e8})}, cumSum(0, 0, 0),
               {{1e8, 1e8, 0}}});
  // Walking from the end, -1e8 + 1 rounds back to -1e8 in float, and adding 1e8 then gives 0 at
  // the first position.
  c.push_back({"float sums reversed", {V(F, {3}, {})},
               {V(F, {3}, {1e8, 1, -1e8})}, cumSum(0, 0, 1),
               {{0, -1e8, -1e8}}});
  c.push_back({"index32 sums wrap", {V(I32, {2}, {})},
               {V(I32, {2}, {kMax32, 1})}, cumSum(0, 0, 0), {{kMax32, kMin32}}});
  c.push_back({"dimension out of range", {V(F, {3}, {})}, {line},
               cumSum(1, 0, 0), {}, "dimension 1 is outside"});

  // Two outputs come before the input here, so the values are o[0], the indices o[1] and the input
  // o[2].
  auto topK = [](unsigned k) {
    return [k](IRBuilder &b, Ops o) {
      b.createTopKInst("k", o[0], o[1], o[2], k);
    };
  };
  // Equal values are listed by ascending position, so the two 7s come from positions 1 and 2 in
  // that order. Without that rule the indices would not be determined.
  c.push_back({"top 3 with ties", {V(F, {3}, {}), V(I64, {3}, {})},
               {V(F, {4}, {3, 7, 7, 1})}, topK(3), {{7, 7, 3}, {1, 2, 0}}});
  c.push_back({"zeros by position", {V(F, {2, 2}, {}), V(I32, {2, 2}, {})},
               {V(F, {2, 2}, {0.0, -0.0, -0.0, 0.0})}, topK(2),
               {{0.0, -0.0, -0.0, 0.0}, {0, 1, 0, 1}}});
  // Each row is ranked by itself and its indices count from the start of that row: 3 and 2 sit at
  // positions 2 and 1, 6 and 5 at 0 and 1.
  c.push_back({"rows restart positions", {V(F, {2, 2}, {}), V(I64, {2, 2}, {})},
               {V(F, {2, 3}, {1, 2, 3, 6, 5, 4})}, topK(2),
               {{3, 2, 6, 5}, {2, 1, 0, 1}}});
  c.push_back({"K equal to the row sorts it", {V(H, {4}, {}), V(I64, {4}, {})},
               {V(H, {4}, {2, -1, 2, 5})}, topK(4),
               {{5, 2, 2, -1}, {3, 0, 2, 1}}});
  c.push_back({"K of 0 writes nothing", {V(F, {2, 0}, {}), V(I64, {2, 0}, {})},
               {V(F, {2, 3}, {1, 2, 3, 4, 5, 6})}, topK(0), {{}, {}}});
  c.push_back({"i8 stored integers", {Q(I8, {3}, {}, 0.1, 7), V(I32, {3}, {})},
               {Q(I8, {4}, {-128, 127, 0, 127}, 0.1, 7)}, topK(3),
               {{127, 127, 0}, {1, 3, 2}}});
  c.push_back({"bfloat16 values", {V(B, {2}, {}), V(I64, {2}, {})},
               {V(B, {3}, {1.5, -2, 3})}, topK(2), {{3, 1.5}, {2, 0}}});
  // A plain descending sort with NaN in it has no consistent order, so NaN is placed after all
  // numbers and still reported with its own position.
  c.push_back({"NaN ranks last", {V(F, {3}, {}), V(I64, {3}, {})},
               {V(F, {3}, {1, kNaN, 3})}, topK(3), {{3, 1, kNaN}, {2, 0, 1}}});
  // K may equal the row length, as an earlier row shows, but not exceed it, as there would be no
  // element to fill the last place.
  c.push_back({"K past the row", {V(F, {4}, {}), V(I64, {4}, {})},
               {V(F, {3}, {1, 2, 3})}, topK(4), {},
               "K 4 is larger than the row of 3 elements"});
  c.push_back({"float indices", {V(F, {1}, {}), V(F, {1}, {})},
               {V(F, {3}, {1, 2, 3})}, topK(1), {}, "index32 or index64 indices"});
  return c;
}

void PrintTo(const ReduceCase &c, std::ostream *os) { *os << c.why; }

class ReductionsTest : public ::testing::TestWithParam<ReduceCase> {};

TEST_P(ReductionsTest, MatchesTheWorkedOutValues) {
  const ReduceCase &c = GetParam();
  // Creates the tensors of one table row, lets its callback add the instruction, runs it and hands
  // back the error text and the outputs as doubles.
  KernelRun r = runKernel(c.outs, c.ins, c.build);
  if (c.error) {
    // The message must name the failing instruction as well as the reason, so that a failure in a
    // larger program can be located.
    EXPECT_NE(r.error.find("Instruction k"), std::string::npos) << r.error;
    EXPECT_NE(r.error.find(c.error), std::string::npos) << c.why << ": "
                                                         << r.error;
    return;
  }
  // A failed run ends the test here, before its outputs are compared.
  ASSERT_EQ(r.error, "") << c.why;
  for (size_t i = 0; i < c.want.size(); ++i) {
    expectValues(r.outputs[i], c.want[i], c.why);
  }
}

// No name function is given: the descriptions contain spaces and commas, which test names do not
// allow, so cases are numbered and the description appears as the printed parameter.
INSTANTIATE_TEST_SUITE_P(Table, ReductionsTest,
                         ::testing::ValuesIn(reduceCases()));

TEST(ReductionKernels, CumSumInPlace) {
  for (unsigned exclusive : {0u, 1u}) {
    for (unsigned reverse : {0u, 1u}) {
      IRProgram P;
      auto *X = P.var("x", F, {4});
      const float in[4] = {1, 2, 3, 4};
      for (unsigned i = 0; i < 4; ++i) {
        P.handle<float>(X).raw(i) = in[i];
      }
      // Input and result are one variable, so each element has to be read before its place is
      // written. The exclusive forms are the demanding ones, as they store the sum so far and
      // still need the old value afterwards.
      P.builder().createCumSumInst("c", X, X, 0, exclusive, reverse);
      ASSERT_EQ(P.runError(), "");
      // The four forms, worked out from the definition.
      const float want[2][2][4] = {{{1, 3, 6, 10}, {10, 9, 7, 4}},
                                   {{0, 1, 3, 6}, {9, 7, 4, 0}}};
      for (unsigned i = 0; i < 4; ++i) {
        EXPECT_EQ(P.handle<float>(X).raw(i), want[exclusive][reverse][i])
            << exclusive << reverse << i;
      }
    }
  }
}

/// Batch and slice scales far from Dest's: the fixed point of either side
/// leaves 32 bits from 2^15 up (the larger cases), and near-cancelling
/// sides must not lose their difference to a clamp.
struct BatchedAddRatioCase {
  const char *why;
  // Each ratio is an input's scale divided by the result's scale, that is, how many result steps
  // one input step is worth.
  double batchRatio, sliceRatio;
};
// With ratios near 2^15, batch code 4 and slice code -6 stand for one step up and one step down.
// They leave 32768 - 32800 = -32 result steps, so the answer is -30 with the offset 2. Clamping
// either side on its own before adding would lose that difference.
const BatchedAddRatioCase kBatchedAddRatios[] = {
    {"tiny", 1e-30, 1e-30},
    {"2^-20 and 1", 0x1p-20, 1},
    {"1", 1, 1},
    {"2^15, sides nearly cancelling", 0x1p15, 0x1p15 * (1 + 0x1p-10)},
    {"2^20", 0x1p20, 0x1p20},
    {"1 and 2^20", 1, 0x1p20},
};

// Every pair of a batch value and a slice value (i8, or i32 spanning its
// whole range) at each scale ratio lands within one quantum of the real
// sum, requantized in double, rounded to nearest and clamped.
TEST(ReductionKernels, QuantizedBatchedAddFollowsTheRealSumAtEveryScaleRatio) {
  // Three different offsets, so that mixing up any two of them shifts the results.
  const float sD = 0.04f;
  const int32_t ob = 3, os = -5, od = 2;
  for (ElemKind sliceKind : {I8, ElemKind::Int32QTy}) {
    // Batch row n holds n - 128 everywhere; slice entry i is i - 128, or
    // for i32 spread over the whole range.
    std::vector<double> batch, slice;
    // With the batch constant along a row and the slice running along the columns, the 256 by 256
    // result covers all 65536 pairs in one run.
    for (int n = 0; n < 256; ++n) {
      for (int i = 0; i < 256; ++i) {
        batch.push_back(n - 128);
      }
    }
    for (int i = 0; i < 256; ++i) {
      // The i32 entries start at -2^31 and step by 2^24. The added 0 to 7 fills in low bits, so
      // that the slice is not made of round multiples alone.
      slice.push_back(sliceKind == I8 ? i - 128
                                      : (i - 128) * 16777216.0 + (i & 7));
    }
    // Puts the largest i32 in the last place. For i8 that entry is 255 - 128 = 127 already, so the
    // assignment changes nothing.
    slice.back() = sliceKind == I8 ? 127 : 2147483647.0;
    for (const BatchedAddRatioCase &c : kBatchedAddRatios) {
      // An i32 slice stands for values 2^24 times finer.
      const double sliceUnit = sliceKind == I8 ? 1 : 0x1p-24;
      // The scales are rounded to float first, and the real sum below uses these rounded values,
      // so both sides start from the same numbers.
      const float sb = float(c.batchRatio * sD);
      const float ss = float(c.sliceRatio * sD * sliceUnit);
      KernelRun run = runKernel(
          {Q(I8, {256, 256}, std::vector<double>(65536, 0), sD, od)},
          {Q(I8, {256, 256}, batch, sb, ob),
           Q(sliceKind, {256}, slice, ss, os)},
          [](IRBuilder &b, Ops o) {
            b.createBatchedAddInst("k", o[0], o[1], o[2]);
          });
      ASSERT_EQ(run.error, "") << c.why;
      size_t bad = 0;
      for (size_t k = 0; k < 65536; ++k) {
        // The result is in row-major order, so k / 256 is the batch row and k % 256 the slice
        // entry.
        const double x = batch[k], y = slice[k % 256];
        const double real = (x - ob) * double(sb) + (y - os) * double(ss);
        const double want =
            std::min(127.0, std::max(-128.0, std::round(real / sD + od)));
        // A difference of one step is allowed, for the fixed-point rounding. The counter goes up
        // for each result that is further off, but the first three alone are reported in detail,
        // as one fault could otherwise print thousands of lines.
        if (std::fabs(run.outputs[0][k] - want) > 1 && bad++ < 3) {
          ADD_FAILURE() << c.why << ", slice " << int(sliceKind) << ": " << x
                        << " + " << y << " gives " << run.outputs[0][k]
                        << ", the real sum " << want;
        }
      }
      EXPECT_EQ(bad, 0u) << c.why << ", slice " << int(sliceKind);
    }
  }
}

// All three operands share scale 0.5 and offset 0, so the codes simply add: 1 + 10 = 11 and 2 - 10
// = -8. The slice is a separate variable and has to stay unchanged while the second row is
// computed.
TEST(ReductionKernels, BatchedAddInPlace) {
  IRProgram P;
  auto *X = P.var("x", I8, {2, 2}, 0.5, 0);
  auto *S = P.var("s", I8, {2}, 0.5, 0);
  const int8_t xs[4] = {1, 2, 3, 4};
  for (unsigned i = 0; i < 4; ++i) {
    P.handle<int8_t>(X).raw(i) = xs[i];
  }
  P.handle<int8_t>(S).raw(0) = 10;
  P.handle<int8_t>(S).raw(1) = -10;
  P.builder().createBatchedAddInst("a", X, X, S);
  ASSERT_EQ(P.runError(), "");
  const int8_t want[4] = {11, -8, 13, -6};
  for (unsigned i = 0; i < 4; ++i) {
    EXPECT_EQ(P.handle<int8_t>(X).raw(i), want[i]);
  }
}

TEST(ReductionKernels, TopKTooLargeLeavesTheNextRunClean) {
  IRProgram P;
  auto *V1 = P.var("v1", F, {2});
  auto *I1 = P.var("i1", I64, {2});
  auto *In = P.var("in", F, {2});
  auto *V2 = P.var("v2", F, {3});
  auto *I2 = P.var("i2", I64, {3});
  P.handle<float>(In).raw(0) = 1;
  P.handle<float>(In).raw(1) = 2;
  // The valid instruction precedes the failing one, so its outputs show that work done before an
  // error is kept.
  P.builder().createTopKInst("good", V1, I1, In, 2);
  P.builder().createTopKInst("bad", V2, I2, In, 3);
  // The second pass checks that a failed run leaves nothing behind: the same error comes back, and
  // the first instruction still gives value 2 at position 1.
  for (int run = 0; run < 2; ++run) {
    const std::string e = P.runError();
    EXPECT_NE(e.find("Instruction bad (topk): K 3 is larger"), std::string::npos)
        << e;
    EXPECT_EQ(P.handle<float>(V1).raw(0), 2);
    EXPECT_EQ(P.handle<int64_t>(I1).raw(0), 1);
  }
}

} // namespace

namespace {

/// Every reduction in every kind it serves, on small whole numbers each
/// kind holds exactly (i8 with scale 1 and offset 0), against loops
/// written out here. Input [2, 3], reduced over axis 1.
TEST(ReductionKernels, EveryAdmittedKindOfEveryReduction) {
  // Two rows, (3, -1, 2) and (-4, 5, 1). They contain negative numbers, and the extremes lie at
  // different positions in each row, so swapped rows or a wrong axis show in the results.
  const std::vector<double> x = {3, -1, 2, -4, 5, 1};
  const std::vector<ElemKind> all = {F, H, B, I8, I32, I64};
  struct Family {
    const char *name;
    // Lists differ per reduction: the sum runs without I64 and the product without I8, while
    // minimum and maximum take all six kinds. Extend a list when a kernel gains a kind.
    std::vector<ElemKind> kinds;
    std::function<void(IRBuilder &, Ops)> build;
    std::vector<double> want;
  };
  const Family families[] = {
      {"reduce-add", {F, H, B, I8, I32},
       [](IRBuilder &b, Ops o) { b.createBatchedReduceAddInst("k", o[0], o[1], 1); },
       {3 - 1 + 2, -4 + 5 + 1}},
      {"reduce-product", {F, H, B, I32, I64},
       [](IRBuilder &b, Ops o) { b.createBatchedReduceProdInst("k", o[0], o[1], 1); },
       {3 * -1 * 2, -4 * 5 * 1}},
      {"reduce-min", all,
       [](IRBuilder &b, Ops o) { b.createBatchedReduceMinInst("k", o[0], o[1], {1}); },
       {-1, -4}},
      {"reduce-max", all,
       [](IRBuilder &b, Ops o) { b.createBatchedReduceMaxInst("k", o[0], o[1], {1}); },
       {3, 5}},
  };
  for (const Family &fam : families) {
    for (ElemKind k : fam.kinds) {
      // The result drops axis 1 and holds one number per row, so the same expected pair serves for
      // all kinds of a family.
      KernelRun run = runKernel({V(k, {2}, {})}, {V(k, {2, 3}, x)}, fam.build);
      const std::string what = std::string(fam.name) + " " +
                               Type::getElementName(k).str();
      ASSERT_EQ(run.error, "") << what;
      expectValues(run.outputs[0], fam.want, what);
    }
  }
  // The sums restart at the second row: 3, 2, 4 and then -4, 1, 2. I8 is not among the kinds run
  // here.
  for (ElemKind k : {F, H, B, I32, I64}) {
    KernelRun run = runKernel({V(k, {2, 3}, {})}, {V(k, {2, 3}, x)},
                              [](IRBuilder &b, Ops o) {
                                b.createCumSumInst("k", o[0], o[1], 1, 0, 0);
                              });
    ASSERT_EQ(run.error, "");
    expectValues(run.outputs[0], {3, 2, 4, -4, 1, 2},
                 "cumsum " + Type::getElementName(k).str());
  }
  for (ElemKind k : {F, H, I8}) {
    for (ElemKind ik : {I32, I64}) {
      // Both searches go into one program with two outputs and a shared input, which is therefore
      // o[2]. The index kind is varied separately from the value kind, so all six pairs are run.
      KernelRun run = runKernel({V(ik, {2}, {}), V(ik, {2}, {})},
                                {V(k, {2, 3}, x)}, [](IRBuilder &b, Ops o) {
                                  b.createArgMaxInst("a", o[0], o[2], 1, false);
                                  b.createArgMinInst("b", o[1], o[2], 1, false);
                                });
      ASSERT_EQ(run.error, "");
      expectValues(run.outputs[0], {0, 1}, "argmax");
      expectValues(run.outputs[1], {1, 0}, "argmin");
    }
  }
  for (ElemKind k : {F, H, B, I8}) {
    for (ElemKind ik : {I32, I64}) {
      // The values keep the input's kind while the indices have their own, giving eight
      // combinations. The second row's 5 and 1 come from positions 1 and 2.
      KernelRun run = runKernel({V(k, {2, 2}, {}), V(ik, {2, 2}, {})},
                                {V(k, {2, 3}, x)}, [](IRBuilder &b, Ops o) {
                                  b.createTopKInst("k", o[0], o[1], o[2], 2);
                                });
      ASSERT_EQ(run.error, "");
      expectValues(run.outputs[0], {3, 2, 5, 1}, "top-k values");
      expectValues(run.outputs[1], {0, 2, 1, 2}, "top-k indices");
    }
  }
  for (ElemKind k : {F, H, B}) {
    // The slice 1, 2, 3 is added to both rows. The sums are small whole numbers that all three
    // float kinds hold exactly, so no rounding is involved.
    KernelRun run = runKernel({V(k, {2, 3}, {})},
                              {V(k, {2, 3}, x), V(k, {3}, {1, 2, 3})},
                              [](IRBuilder &b, Ops o) {
                                b.createBatchedAddInst("k", o[0], o[1], o[2]);
                              });
    ASSERT_EQ(run.error, "");
    expectValues(run.outputs[0], {4, 1, 5, -3, 7, 4},
                 "batched add " + Type::getElementName(k).str());
  }
}

} // namespace
