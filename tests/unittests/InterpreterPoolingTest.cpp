// The interpreter's pooling kernels against naive loops over the pooled
// tensors' coordinates, bit for bit.

#include "NNKernelTestSupport.h"

#include "tarq/Graph/Nodes.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <cmath>

using namespace tarq;
using namespace tarq::nntest;

namespace {

//===----------------------------------------------------------------------===//
// Coordinates of pooled tensors
//===----------------------------------------------------------------------===//

/// The shape of a pooled tensor: batch, channels and up to three spatial
/// sizes (t is unused in 2-D), channels last or right after the batch.
struct PoolShape {
  // In 2-D use t is still stored but enters neither dims() nor size(), so callers set it to 1 and
  // loops over it run once.
  dim_t n, c, t, h, w;
  bool threeD, channelFirst;

  // The order of sizes here and the order of coordinates in at() have to match branch by branch.
  // pos() pairs the two lists index by index, so a swap in only one of them would send expected
  // values to wrong places.
  std::vector<dim_t> dims() const {
    if (threeD) {
      return channelFirst ? std::vector<dim_t>{n, c, t, h, w}
                          : std::vector<dim_t>{n, t, h, w, c};
    }
    return channelFirst ? std::vector<dim_t>{n, c, h, w}
                        : std::vector<dim_t>{n, h, w, c};
  }
  // In 2-D the it argument is dropped; callers pass 0 for it.
  std::vector<dim_t> at(dim_t in, dim_t ic, dim_t it, dim_t ih,
                        dim_t iw) const {
    if (threeD) {
      return channelFirst ? std::vector<dim_t>{in, ic, it, ih, iw}
                          : std::vector<dim_t>{in, it, ih, iw, ic};
    }
    return channelFirst ? std::vector<dim_t>{in, ic, ih, iw}
                        : std::vector<dim_t>{in, ih, iw, ic};
  }
  /// Row-major position of a coordinate, for expected arrays.
  size_t pos(dim_t in, dim_t ic, dim_t it, dim_t ih, dim_t iw) const {
    // The result counts elements of a dense tensor, which suits the std::vector arrays of expected
    // values. Argmax positions are computed from the tensor type's strides instead, since a tensor
    // may have padded rows.
    std::vector<dim_t> d = dims(), i = at(in, ic, it, ih, iw);
    std::vector<size_t> idx(i.begin(), i.end());
    return flat(d, idx);
  }
  size_t size() const { return count(dims()); }
};

/// Output extent of a window of size k, step s and pads a, b over n.
dim_t outExtent(dim_t n, unsigned k, unsigned s, unsigned a, unsigned b) {
  // The division rounds down, so a trailing part shorter than a step yields no window: n = 7, k =
  // 2, s = 3 without pads gives 5 / 3 + 1 = 2 windows, at 0 and 3. Pads can make the output larger
  // than the input: n = 2, k = 2, s = 2, pads 3 and 3 give 6 / 2 + 1 = 4. The window must fit in
  // the padded extent (k <= n + a + b), as the subtraction has no guard.
  return (n + a + b - k) / s + 1;
}

// Has to agree with PoolShape::dims(), which builds the shapes for the same two flags; otherwise
// the instruction would read its axes in another order than the reference loops.
unsigned layoutOf(bool threeD, bool channelFirst) {
  if (threeD) {
    return channelFirst ? NCTHW : NTHWC;
  }
  return channelFirst ? NCHW : NHWC;
}

// Scale and offset are dropped for kinds that are not quantized, so the case tables can fill them
// with placeholders such as 1 and 0 for float rows.
Type typeOf(ElemKind kind, const std::vector<dim_t> &dims, float scale,
            int32_t offset) {
  if (isQuantizedElemKind(kind)) {
    return Type(kind, dims, scale, offset);
  }
  return Type(kind, dims);
}

/// Fills a tensor of test type T: small integers for the integer kinds
/// (many ties), floats otherwise.
template <class T>
void fillPoolInput(Handle<T> H, std::mt19937 &gen, bool ties) {
  // A plain if, so all three branches are compiled for every T and the choice is made by value.
  // Integer kinds take the first branch whatever ties says; int8 draws from its full range, the
  // wider ones from -300 to 300. With ties, float kinds get whole numbers from -3 to 3, so equal
  // maxima within a window are common.
  if (std::is_integral<T>::value) {
    fill(H, uniformInt(gen, std::is_same<T, int8_t>::value ? -128 : -300,
                       std::is_same<T, int8_t>::value ? 127 : 300));
  } else if (ties) {
    fill(H, uniformInt(gen, -3, 3));
  } else {
    fill(H, uniformFloat(gen, -4.0f, 4.0f));
  }
}

//===----------------------------------------------------------------------===//
// Max pooling
//===----------------------------------------------------------------------===//

/// Whether v, read after the window's first element, replaces the running
/// maximum cur: when v >= cur, or when cur is a NaN.
template <class T> bool maxReplaces(T v, T cur) {
  // The comparison has to be >= and not >, since the argmax of equal elements is the last one
  // scanned. A NaN as v compares false, so it replaces only another NaN: cur = 5, v = NaN keeps 5,
  // while cur = NaN takes whatever comes next. Integers have no NaN and skip that test.
  if constexpr (std::is_integral<T>::value) {
    return v >= cur;
  } else {
    return float(v) >= float(cur) || std::isnan(float(cur));
  }
}

// One max pooling set-up. Kernel k and step s are given as height, width; the pads p as top, left,
// bottom, right, which is how runMaxPool indexes them. destOffset is used for the source as well
// as both results, and matters only for quantized kinds.
struct MaxPoolCase {
  const char *name;
  ElemKind kind;
  dim_t n, c, h, w;
  std::vector<unsigned> k, s, p;
  bool channelFirst;
  int32_t destOffset;
  bool ties;
  /// Every seventh input element a NaN (float kinds).
  bool nans{false};
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of the case
// type. Failure messages then show the case name instead of a dump of the struct's bytes.
void PrintTo(const MaxPoolCase &c, std::ostream *os) { *os << c.name; }

// The names become test name suffixes, so gtest needs them unique and made of letters, digits and
// underscores. In f32_all_pad_windows each axis has (2 + 3 + 3 - 2) / 2 + 1 = 4 windows starting
// at -3, -1, 1 and 3; the first and last cover no input element, so only the middle 2 x 2 outputs
// hold a maximum and the other twelve show the empty-window value.
const MaxPoolCase maxPoolCases[] = {
    {"f32_odd_3x3_pad1", ElemKind::FloatTy, 2, 3, 5, 7, {3, 3}, {1, 1},
     {1, 1, 1, 1}, false, 0, true},
    {"f32_stride_beyond_kernel", ElemKind::FloatTy, 1, 2, 7, 8, {2, 2},
     {3, 4}, {0, 0, 0, 0}, false, 0, false},
    {"f32_all_pad_windows", ElemKind::FloatTy, 1, 1, 2, 2, {2, 2}, {2, 2},
     {3, 3, 3, 3}, false, 0, false},
    {"f32_bottom_right_pads", ElemKind::FloatTy, 1, 2, 4, 5, {3, 2}, {2, 2},
     {0, 1, 2, 3}, false, 0, true},
    {"f16_ties", ElemKind::Float16Ty, 2, 2, 5, 5, {2, 3}, {1, 2},
     {1, 0, 1, 2}, false, 0, true},
    {"bf16", ElemKind::BFloat16Ty, 1, 3, 6, 4, {3, 3}, {2, 1},
     {1, 1, 1, 1}, false, 0, false},
    {"i8_offset_all_pads", ElemKind::Int8QTy, 1, 2, 3, 3, {2, 2}, {2, 2},
     {2, 2, 2, 2}, false, -10, true},
    // Offsets beyond the range: real 0 saturates to the nearest code.
    {"i8_offset_above_range", ElemKind::Int8QTy, 1, 2, 3, 3, {2, 2}, {2, 2},
     {2, 2, 2, 2}, false, 200, true},
    {"i8_offset_below_range", ElemKind::Int8QTy, 1, 3, 2, 3, {1, 2}, {2, 2},
     {2, 2, 2, 2}, false, -300, true},
    {"i16_offset_above_range", ElemKind::Int16QTy, 1, 2, 3, 3, {2, 2},
     {2, 2}, {2, 2, 2, 2}, false, 40000, true},
    {"i16", ElemKind::Int16QTy, 1, 2, 5, 4, {2, 2}, {1, 1}, {1, 1, 0, 0},
     false, 7, true},
    {"i32", ElemKind::Int32QTy, 2, 1, 4, 4, {3, 1}, {1, 2}, {1, 0, 1, 0},
     false, -3, true},
    {"f32_nchw", ElemKind::FloatTy, 2, 3, 5, 6, {3, 2}, {2, 1},
     {1, 0, 1, 1}, true, 0, true},
    {"i8_nchw", ElemKind::Int8QTy, 1, 4, 4, 5, {2, 2}, {2, 2}, {1, 1, 1, 1},
     true, 5, true},
    // Channel counts past a vector, odd ones included: the channels of a
    // pixel are compared side by side.
    {"f32_wide_3x3_s2", ElemKind::FloatTy, 1, 67, 9, 9, {3, 3}, {2, 2},
     {0, 0, 0, 0}, false, 0, false},
    {"f32_wide_ties_pads", ElemKind::FloatTy, 2, 33, 6, 5, {3, 3}, {2, 2},
     {1, 1, 1, 1}, false, 0, true},
    {"f32_wide_nans", ElemKind::FloatTy, 1, 29, 5, 6, {2, 3}, {1, 2},
     {1, 0, 0, 1}, false, 0, false, true},
    {"f16_wide_nans", ElemKind::Float16Ty, 1, 21, 7, 7, {2, 2}, {2, 2},
     {0, 0, 1, 1}, false, 0, true, true},
    // NaNs at the first element of windows, in both layouts.
    {"bf16_nans_pads", ElemKind::BFloat16Ty, 1, 5, 6, 6, {3, 3}, {1, 1},
     {1, 1, 1, 1}, false, 0, true, true},
    {"f32_nchw_nans", ElemKind::FloatTy, 2, 3, 7, 5, {2, 2}, {1, 1},
     {0, 0, 0, 0}, true, 0, false, true},
    // Windows wholly in the pads give 0, as the int8 form does.
    {"f16_all_pad_windows_nans", ElemKind::Float16Ty, 1, 3, 2, 2, {2, 2},
     {2, 2}, {3, 3, 3, 3}, false, 0, false, true},
    {"bf16_all_pad_windows", ElemKind::BFloat16Ty, 1, 2, 2, 3, {2, 2},
     {2, 2}, {2, 2, 2, 2}, false, 0, true},
    {"i8_wide", ElemKind::Int8QTy, 1, 40, 6, 6, {3, 3}, {2, 2}, {1, 1, 1, 1},
     false, -4, true},
};

class MaxPoolTest : public ::testing::TestWithParam<MaxPoolCase> {};

// Runs both max pooling instructions on one source in one program, then compares values and
// positions with a direct scan. T must be the element type of tc.kind, which the withKind call in
// the test takes care of.
template <class T> void runMaxPool(const MaxPoolCase &tc) {
  // The third size is the unused t; the initializer is positional, so it cannot be left out.
  const PoolShape in{tc.n, tc.c, 1, tc.h, tc.w, false, tc.channelFirst};
  const PoolShape out{tc.n,
                      tc.c,
                      1,
                      outExtent(tc.h, tc.k[0], tc.s[0], tc.p[0], tc.p[2]),
                      outExtent(tc.w, tc.k[1], tc.s[1], tc.p[1], tc.p[3]),
                      false,
                      tc.channelFirst};
  IRProgram P;
  // Source and results share scale and offset, so a maximum of real values is also a maximum of
  // the stored codes. That is why the scan below can compare raw codes and expect them back
  // unchanged.
  auto *src = P.var("src", typeOf(tc.kind, in.dims(), 0.5f, tc.destOffset));
  auto *dest =
      P.var("dest", typeOf(tc.kind, out.dims(), 0.5f, tc.destOffset));
  auto *plain =
      P.var("plain", typeOf(tc.kind, out.dims(), 0.5f, tc.destOffset));
  // The argmax tensor has the full output shape, channels included: one position per output
  // element.
  auto *argmax = P.var("argmax", ElemKind::Int64ITy, out.dims());
  const unsigned layout = layoutOf(false, tc.channelFirst);
  P.builder().createMaxPoolWithArgmaxInst("pool", dest, src, argmax, tc.k,
                                          tc.s, tc.p, layout);
  P.builder().createMaxPoolInst("plainpool", plain, src, tc.k, tc.s, tc.p,
                                layout);
  // A fixed seed gives the same input on every run, so a failing case can be repeated.
  std::mt19937 gen(7);
  fillPoolInput(P.handle<T>(src), gen, tc.ties);
  // if constexpr keeps the NaN conversion from being compiled for integer types, which cannot hold
  // one. Index 0 is among the replaced elements, so without leading pads the first window of the
  // first channel begins with a NaN.
  if constexpr (!std::is_integral<T>::value) {
    if (tc.nans) {
      Handle<T> S = P.handle<T>(src);
      for (size_t i = 0; i < S.size(); i += 7) {
        S.raw(i) = T(std::nanf(""));
      }
    }
  }

  // The window scan of the documented order.
  Handle<T> S = P.handle<T>(src);
  // Positions are expected in the strides of the source tensor's type, the same unit in which the
  // kernel is to report them.
  llvm::ArrayRef<dim_t> strides = P.tensor(src).getType().strides();
  // A window wholly in the pads gives 0, or the code of real 0.
  T initial = T(0.0f);
  // Clamping is done in int64_t, wide enough for the int32 offset and the limits of T alike.
  // Offset 200 becomes 127 for int8, -300 becomes -128, and 40000 becomes 32767 for int16; a bare
  // cast would instead wrap to an unrelated code.
  if constexpr (std::is_integral<T>::value) {
    initial = T(std::min<int64_t>(
        std::numeric_limits<T>::max(),
        std::max<int64_t>(std::numeric_limits<T>::min(), tc.destOffset)));
  }
  std::vector<T> expected(out.size()), expectedPlain(out.size());
  std::vector<int64_t> positions(out.size());
  for (dim_t n = 0; n < out.n; ++n) {
    for (dim_t c = 0; c < in.c; ++c) {
      for (dim_t oh = 0; oh < out.h; ++oh) {
        for (dim_t ow = 0; ow < out.w; ++ow) {
          // The cast to int comes before the pad is subtracted, because a window may start left of
          // or above the input: oh = 0 with a pad of 3 gives -3.
          const int x0 = int(oh * tc.s[0]) - int(tc.p[0]);
          const int y0 = int(ow * tc.s[1]) - int(tc.p[1]);
          // The starting value must not compete with the elements. If 0 took part as a running
          // maximum, a window holding -3 and -2 would give 0 instead of -2. The flag makes the
          // first element inside the input replace it unconditionally, NaN included.
          bool first = true;
          T cur = initial, plainCur = initial;
          // Stays 0 for a window wholly in the pads, so the reported position of such a window is
          // 0.
          int64_t pos = 0;
          for (unsigned fx = 0; fx < tc.k[0]; ++fx) {
            for (unsigned fy = 0; fy < tc.k[1]; ++fy) {
              const int x = x0 + int(fx), y = y0 + int(fy);
              // Pad cells are skipped, not read as zeros, so they cannot win against negative
              // elements.
              if (x < 0 || y < 0 || x >= int(in.h) || y >= int(in.w)) {
                continue;
              }
              std::vector<dim_t> at = in.at(n, c, 0, dim_t(x), dim_t(y));
              const T v = S.at(at);
              int64_t here = 0;
              for (size_t d = 0; d < at.size(); ++d) {
                // The position covers batch and channel too, not just the place within the window.
                // With dense channels-last strides of 105, 21, 3, 1 (batch of 5 x 7 x 3), element
                // (1, 2, 3, 1) is at 105 + 42 + 9 + 1 = 157.
                here += int64_t(at[d]) * strides[d];
              }
              // The window's first element starts both scans.
              if (first || maxReplaces(v, cur)) {
                cur = v;
                pos = here;
              }
              if (first || maxReplaces(v, plainCur)) {
                plainCur = v;
              }
              // Reached only for cells inside the input, since pad cells leave the loop body
              // earlier. A window that starts in the pads thus still has its first real element
              // treated as first.
              first = false;
            }
          }
          expected[out.pos(n, c, 0, oh, ow)] = cur;
          expectedPlain[out.pos(n, c, 0, oh, ow)] = plainCur;
          positions[out.pos(n, c, 0, oh, ow)] = pos;
        }
      }
    }
  }
  // The source was filled and the expected arrays were computed before this point; the results
  // hold meaningful values only after the run.
  TARQ_EXPECT_RUNS(P);
  // Comparing bits instead of values tells -0 from +0 and lets an expected NaN match, which ==
  // would not do.
  EXPECT_TRUE(sameBits(P.handle<T>(dest), expected));
  EXPECT_TRUE(sameBits(P.handle<T>(plain), expectedPlain));
  EXPECT_TRUE(sameBits(P.handle<int64_t>(argmax), positions));
}

TEST_P(MaxPoolTest, MatchesTheWindowScan) {
  // The element kind is known only at run time. withKind calls the generic lambda with a tag whose
  // type member is the matching C++ type, which selects the runMaxPool instantiation.
  withKind(GetParam().kind,
           [&](auto tag) { runMaxPool<typename decltype(tag)::type>(GetParam()); });
}

// The last argument names each instance after its case, so a single set-up can be picked with a
// test filter.
INSTANTIATE_TEST_SUITE_P(Cases, MaxPoolTest,
                         ::testing::ValuesIn(maxPoolCases),
                         [](const auto &info) { return info.param.name; });

/// The pools of one window over a 1 x 1 x W x 1 input holding \p values in
/// scan order: the maximum without argmax, and with it.
struct WindowMax {
  // Results of all float kinds are widened to float, which holds every float16 and bfloat16 value
  // exactly, so one comparison serves the three kinds.
  float plain, withArgmax;
  int64_t position;
};

// The kernel is as wide as the input and there are no pads, so exactly one window exists and the
// scan order is the order of the values. With one row and one channel the reported position is
// also the index into values. The list must not be empty, as the width is taken from it.
template <class T>
WindowMax maxOfWindow(ElemKind kind, const std::vector<float> &values) {
  IRProgram P;
  const dim_t w = dim_t(values.size());
  auto *src = P.var("src", kind, {1, 1, w, 1});
  auto *plain = P.var("plain", kind, {1, 1, 1, 1});
  auto *dest = P.var("dest", kind, {1, 1, 1, 1});
  auto *argmax = P.var("argmax", ElemKind::Int64ITy, {1, 1, 1, 1});
  P.builder().createMaxPoolInst("plainpool", plain, src, {1, unsigned(w)},
                                {1, 1}, {0, 0, 0, 0}, NHWC);
  P.builder().createMaxPoolWithArgmaxInst("pool", dest, src, argmax,
                                          {1, unsigned(w)}, {1, 1},
                                          {0, 0, 0, 0}, NHWC);
  Handle<T> S = P.handle<T>(src);
  for (dim_t i = 0; i < w; ++i) {
    S.raw(i) = T(values[i]);
  }
  // EXPECT and not ASSERT: gtest's fatal assertions return without a value and so cannot be used
  // in a function that returns a result.
  EXPECT_EQ(P.runError(), "");
  return {float(P.handle<T>(plain).raw(0)), float(P.handle<T>(dest).raw(0)),
          P.handle<int64_t>(argmax).raw(0)};
}

/// Same value, NaN for NaN, and the same sign of zero.
::testing::AssertionResult sameFloat(float got, float want) {
  // Plain equality fails twice here: NaN is unequal to itself, and -0 equals +0. The first is
  // handled by isnan, the second by comparing sign bits. Infinities need nothing special. Any NaN
  // matches any other, whatever its payload.
  if (std::isnan(want) ? std::isnan(got)
                       : got == want && std::signbit(got) == std::signbit(want)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << got << " for " << want;
}

// A window takes a later element that compares greater or equal, so the
// last of equal maxima wins (+0 after -0 too), and any element while its
// maximum is a NaN: a NaN is passed over wherever the window holds a number,
// and a window of NaN alone gives its last NaN. A NaN first in its window
// used to stay (NaN, 5 gave NaN, where ONNX Runtime gives 5; float16 once
// took every later NaN and then the next number: 5, NaN, 3 gave 3).
TEST(MaxPoolNaN, NaNIsPassedOverWhereTheWindowHoldsANumber) {
  const float nan = std::nanf(""), inf = INFINITY;
  struct Result {
    float max;
    int64_t position;
  };
  // Each case lists a window and the expected maximum with its index. Traced for {nan, 2, nan, 2}:
  // the NaN is taken as the first element, 2 replaces it at index 1, the next NaN compares false
  // and is passed over, and the last 2 is >= 2 and wins, giving 2 at index 3.
  struct Case {
    std::vector<float> window;
    Result want;
  } cases[] = {
      {{nan, 5}, {5, 1}},
      {{nan, 5, 3}, {5, 1}},
      {{nan, 1, 4, 2}, {4, 2}},
      {{nan, nan, -3}, {-3, 2}},
      {{nan, -inf}, {-inf, 1}},
      {{nan, 2, nan, 2}, {2, 3}},
      {{5, nan}, {5, 0}},
      {{5, nan, 3}, {5, 0}},
      {{2, nan, 7, 1}, {7, 2}},
      {{-inf, -inf}, {-inf, 1}},
      {{nan}, {nan, 0}},
      {{nan, nan}, {nan, 1}},
      {{nan, nan, nan}, {nan, 2}},
      {{-inf, nan, -2}, {-2, 2}},
      {{-inf, 3, -inf, 3, 1}, {3, 3}},
      {{-0.0f, 0.0f, -0.0f}, {-0.0f, 2}},
      {{-0.0f, 0.0f}, {0.0f, 1}},
      {{nan, -0.0f, 0.0f}, {0.0f, 2}},
      {{nan, 0.0f, -0.0f, nan}, {-0.0f, 2}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.window));
    // The finite values in the table are small whole numbers, exact in float16 and bfloat16 too,
    // so the same expected result holds for all three kinds without rounding.
    const std::pair<WindowMax, Result> got[] = {
        {maxOfWindow<float>(ElemKind::FloatTy, c.window), c.want},
        {maxOfWindow<bfloat16>(ElemKind::BFloat16Ty, c.window), c.want},
        {maxOfWindow<float16>(ElemKind::Float16Ty, c.window), c.want}};
    for (const auto &g : got) {
      EXPECT_TRUE(sameFloat(g.first.plain, g.second.max));
      EXPECT_TRUE(sameFloat(g.first.withArgmax, g.second.max));
      EXPECT_EQ(g.first.position, g.second.position);
    }
  }
}

TEST(MaxPoolArgmax, TiesGoToTheLastAndAlignedRowsGiveStridedIndices) {
  IRProgram P;
  // The innermost rows are padded to 8 floats: slots are not dense indices.
  const Type padded = Type::newShape(Type(ElemKind::FloatTy, {1, 2, 2, 3}),
                                     {1, 2, 2, 3}, {1, 1, 32, 1});
  // With a dense type, strided and dense indices would agree and the test could not tell them
  // apart, so it stops here if the padding is absent.
  ASSERT_TRUE(padded.isPaddedType());
  auto *src = P.var("src", padded);
  auto *dest = P.var("dest", ElemKind::FloatTy, {1, 1, 1, 3});
  auto *argmax = P.var("argmax", ElemKind::Int64ITy, {1, 1, 1, 3});
  P.builder().createMaxPoolWithArgmaxInst("pool", dest, src, argmax, {2, 2},
                                          {1, 1}, {0, 0, 0, 0}, NHWC);
  Handle<float> S = P.handle<float>(src);
  // Channel 0: all equal, the last position wins. Channel 1: maximum at
  // (1, 0). Channel 2: maximum at (0, 1).
  const float values[2][2][3] = {{{1, 0, 0}, {1, 0, 9}}, {{1, 8, 0}, {1, 0, 0}}};
  // Elements are written by coordinate, which leaves the padding after the third channel of each
  // pixel out of account.
  for (dim_t h = 0; h < 2; ++h) {
    for (dim_t w = 0; w < 2; ++w) {
      for (dim_t c = 0; c < 3; ++c) {
        S.at({0, h, w, c}) = values[h][w][c];
      }
    }
  }
  TARQ_EXPECT_RUNS(P);
  const auto strides = padded.strides();
  // With pixels padded to 8 floats the strides are 16 for a row, 8 for a pixel and 1 for a
  // channel. The expected positions are therefore 16 + 8 = 24, 16 + 1 = 17 and 8 + 2 = 10; dense
  // indices would be 9, 7 and 5.
  auto slot = [&](dim_t h, dim_t w, dim_t c) {
    return int64_t(h * strides[1] + w * strides[2] + c * strides[3]);
  };
  EXPECT_TRUE(sameBits(P.handle<float>(dest), {1.0f, 8.0f, 9.0f}));
  EXPECT_TRUE(sameBits(P.handle<int64_t>(argmax),
                       {slot(1, 1, 0), slot(1, 0, 1), slot(0, 1, 2)}));
}

//===----------------------------------------------------------------------===//
// Average pooling
//===----------------------------------------------------------------------===//

struct AvgPoolCase {
  const char *name;
  ElemKind kind;
  bool threeD, channelFirst;
  dim_t n, c, t, h, w;
  // Kernel and steps follow the spatial axes in order. The pads depend on the rank: in 2-D top,
  // left, bottom, right; in 3-D a leading and trailing pair per axis. {1, 0, 1, 1, 0, 1} thus pads
  // T by 1 and 0, H by 1 and 1, W by 0 and 1.
  std::vector<unsigned> k, s, p;
  // Whether pad cells count towards the divisor; they add nothing to the sum either way.
  bool include;
  // The scales and offsets below matter only to the int8 cases; the float rows hold 1, 0, 1, 0.
  float srcScale;
  int32_t srcOffset;
  float destScale;
  int32_t destOffset;
};

void PrintTo(const AvgPoolCase &c, std::ostream *os) { *os << c.name; }

// f32_zero_kernel has a window of height 0: its output is (3 - 0) / 1 + 1 = 4 rows by 2 columns,
// the divisor is 0 from the start, and all eight outputs are expected to be 0.
const AvgPoolCase avgPoolCases[] = {
    {"f32_3x3_pad1_excluded", ElemKind::FloatTy, false, false, 2, 3, 1, 5,
     5, {3, 3}, {1, 1}, {1, 1, 1, 1}, false, 1, 0, 1, 0},
    {"f32_3x3_pad1_included", ElemKind::FloatTy, false, false, 2, 3, 1, 5,
     5, {3, 3}, {1, 1}, {1, 1, 1, 1}, true, 1, 0, 1, 0},
    {"f32_stride_beyond_kernel", ElemKind::FloatTy, false, false, 1, 2, 1, 7,
     9, {2, 3}, {3, 4}, {0, 1, 0, 0}, false, 1, 0, 1, 0},
    {"f32_all_pad_windows", ElemKind::FloatTy, false, false, 1, 2, 1, 2, 2,
     {2, 2}, {2, 2}, {3, 3, 3, 3}, false, 1, 0, 1, 0},
    {"f32_zero_kernel", ElemKind::FloatTy, false, false, 1, 1, 1, 3, 3,
     {0, 2}, {1, 1}, {0, 0, 0, 0}, false, 1, 0, 1, 0},
    {"f32_nchw", ElemKind::FloatTy, false, true, 2, 3, 1, 5, 4, {2, 3},
     {2, 1}, {1, 1, 0, 1}, false, 1, 0, 1, 0},
    {"f16_excluded", ElemKind::Float16Ty, false, false, 1, 2, 1, 6, 5,
     {3, 2}, {2, 2}, {1, 1, 1, 1}, false, 1, 0, 1, 0},
    {"f16_all_pads", ElemKind::Float16Ty, false, false, 1, 1, 1, 2, 2,
     {2, 2}, {2, 2}, {2, 2, 2, 2}, false, 1, 0, 1, 0},
    {"bf16_included", ElemKind::BFloat16Ty, false, false, 2, 2, 1, 5, 5,
     {3, 3}, {2, 2}, {1, 1, 1, 1}, true, 1, 0, 1, 0},
    {"i8_excluded_scales", ElemKind::Int8QTy, false, false, 2, 3, 1, 5, 6,
     {3, 3}, {1, 2}, {1, 1, 1, 1}, false, 0.5f, 3, 0.25f, -7},
    {"i8_included_scales", ElemKind::Int8QTy, false, false, 1, 2, 1, 6, 6,
     {2, 3}, {2, 1}, {1, 1, 1, 1}, true, 0.3f, -2, 0.7f, 10},
    {"i8_all_pads", ElemKind::Int8QTy, false, false, 1, 1, 1, 2, 2, {2, 2},
     {2, 2}, {2, 2, 2, 2}, false, 1, 0, 1, -5},
    {"i8_nchw", ElemKind::Int8QTy, false, true, 1, 3, 1, 4, 5, {2, 2},
     {1, 2}, {0, 1, 1, 0}, false, 0.5f, 0, 0.5f, 1},
    {"f32_3d_excluded", ElemKind::FloatTy, true, false, 1, 2, 4, 5, 3,
     {2, 3, 2}, {1, 2, 1}, {1, 0, 1, 1, 0, 1}, false, 1, 0, 1, 0},
    {"f32_3d_included", ElemKind::FloatTy, true, false, 2, 1, 3, 3, 4,
     {3, 2, 2}, {2, 1, 2}, {1, 1, 0, 0, 1, 1}, true, 1, 0, 1, 0},
    {"f32_3d_ncthw", ElemKind::FloatTy, true, true, 1, 3, 3, 4, 4,
     {2, 2, 3}, {1, 2, 1}, {0, 0, 1, 1, 1, 1}, false, 1, 0, 1, 0},
    {"f16_3d", ElemKind::Float16Ty, true, false, 1, 2, 3, 4, 3, {2, 2, 2},
     {1, 1, 1}, {1, 1, 1, 1, 1, 1}, false, 1, 0, 1, 0},
    {"bf16_3d", ElemKind::BFloat16Ty, true, false, 1, 1, 2, 3, 5, {1, 3, 3},
     {1, 2, 2}, {0, 0, 1, 1, 1, 1}, true, 1, 0, 1, 0},
    {"i8_3d_scales", ElemKind::Int8QTy, true, false, 1, 2, 3, 4, 4,
     {2, 2, 2}, {1, 2, 1}, {1, 0, 0, 1, 1, 0}, false, 0.4f, -1, 0.15f, 4},
};

class AvgPoolTest : public ::testing::TestWithParam<AvgPoolCase> {};

/// The int8 output of both forms: halves rounded away from zero after
/// (r / D) * S + offset; the clipped offset without a divisor.
int8_t avgI8(int32_t sum, float divisor, float r, int32_t destOffset) {
  // An exact test is fine for this float, as it only counts cells down from a whole number in
  // steps of one.
  if (divisor == 0.0f) {
    return int8_t(std::min(127, std::max(-128, destOffset)));
  }
  // r / divisor is formed first and multiplied by the sum afterwards; another grouping could round
  // differently and move a result across a half. The offset is added before rounding: sum 5,
  // divisor 2, r 1 and offset -5 give -2.5 and so -3, while rounding 2.5 first would give 3 - 5 =
  // -2.
  const float v = (r / divisor) * float(sum) + float(destOffset);
  // The clamp precedes the cast, because converting a float outside the range of int8_t is
  // undefined in C++.
  return int8_t(std::min(127.0f, std::max(-128.0f, std::round(v))));
}

// Computes the average directly for each output in float or integer arithmetic, depending on the
// kind, and compares it with the instruction's result bit for bit. 2-D cases run through the same
// three-axis loops with a T axis of one cell.
template <class T> void runAvgPool(const AvgPoolCase &tc) {
  const unsigned sp = tc.threeD ? 3 : 2;
  // Window extents, steps and leading pads along T, H, W.
  unsigned k[3] = {1, 0, 0}, s[3] = {1, 1, 1}, lead[3] = {0, 0, 0},
           trail[3] = {0, 0, 0};
  // Right-aligns the case's axes in the T, H, W arrays. In 2-D, sp is 2 and a takes 1 and 2, so
  // slot 0 keeps extent 1, step 1 and no pads; in 3-D a takes 0, 1 and 2. The two pad orders are
  // sorted out here as well.
  for (unsigned i = 0; i < sp; ++i) {
    const unsigned a = 3 - sp + i;
    k[a] = tc.k[i];
    s[a] = tc.s[i];
    lead[a] = tc.threeD ? tc.p[2 * i] : tc.p[i];
    trail[a] = tc.threeD ? tc.p[2 * i + 1] : tc.p[i + 2];
  }
  const PoolShape in{tc.n, tc.c, tc.t, tc.h, tc.w, tc.threeD,
                     tc.channelFirst};
  const PoolShape out{
      tc.n,
      tc.c,
      tc.threeD ? outExtent(tc.t, k[0], s[0], lead[0], trail[0]) : 1,
      outExtent(tc.h, k[1], s[1], lead[1], trail[1]),
      outExtent(tc.w, k[2], s[2], lead[2], trail[2]),
      tc.threeD,
      tc.channelFirst};
  IRProgram P;
  auto *src =
      P.var("src", typeOf(tc.kind, in.dims(), tc.srcScale, tc.srcOffset));
  auto *dest =
      P.var("dest", typeOf(tc.kind, out.dims(), tc.destScale, tc.destOffset));
  P.builder().createAvgPoolInst("pool", dest, src, tc.k, tc.s, tc.p,
                                layoutOf(tc.threeD, tc.channelFirst),
                                tc.include);
  std::mt19937 gen(11);
  fillPoolInput(P.handle<T>(src), gen, false);

  Handle<T> S = P.handle<T>(src);
  // Kept as one single-precision value, since the int8 result depends on how this ratio rounds.
  // The float kinds do not use it.
  const float r = tc.srcScale / tc.destScale;
  std::vector<T> expected(out.size());
  for (dim_t n = 0; n < out.n; ++n) {
    for (dim_t c = 0; c < in.c; ++c) {
      for (dim_t ot = 0; ot < out.t; ++ot) {
        for (dim_t ax = 0; ax < out.h; ++ax) {
          for (dim_t ay = 0; ay < out.w; ++ay) {
            const int t0 = int(ot * s[0]) - int(lead[0]);
            const int x0 = int(ax * s[1]) - int(lead[1]);
            const int y0 = int(ay * s[2]) - int(lead[2]);
            float fsum = 0.0f;
            int32_t isum = 0;
            // Starts as the full window and, if pads are not counted, loses one per pad cell met.
            // For a 3 x 3 window at the corner with pad 1, five cells fall outside and 9 - 5 = 4
            // remains.
            float divisor = float(k[0] * k[1] * k[2]);
            for (unsigned ft = 0; ft < k[0]; ++ft) {
              for (unsigned fx = 0; fx < k[1]; ++fx) {
                for (unsigned fy = 0; fy < k[2]; ++fy) {
                  const int t = t0 + int(ft), x = x0 + int(fx),
                            y = y0 + int(fy);
                  if (t < 0 || t >= int(in.t) || x < 0 || x >= int(in.h) ||
                      y < 0 || y >= int(in.w)) {
                    if (!tc.include) {
                      divisor -= 1.0f;
                    }
                    continue;
                  }
                  const T v = S.at(in.at(n, c, dim_t(t), dim_t(x), dim_t(y)));
                  // The order of the three loops is part of the expectation, because float
                  // addition is not associative and the comparison is exact. Narrow float kinds
                  // are summed in float too and are rounded to T only once, after the division.
                  fsum += float(v);
                  // The offset is taken off per element read, not per window cell. Pad cells
                  // therefore count as real 0 and not as code 0, which would stand for a nonzero
                  // value whenever the offset is nonzero.
                  isum += int32_t(v) - tc.srcOffset;
                }
              }
            }
            T result;
            if (tc.kind == ElemKind::Int8QTy) {
              // The choice is made by kind at run time, so this line is compiled for the float
              // types too; the outer conversion to T makes that possible.
              result = T(avgI8(isum, divisor, r, tc.destOffset));
            } else if (divisor == 0.0f) {
              // Without this branch an empty window would compute 0 / 0 and give a NaN.
              result = T(0.0f);
            } else {
              result = T(fsum / divisor);
            }
            expected[out.pos(n, c, ot, ax, ay)] = result;
          }
        }
      }
    }
  }
  TARQ_EXPECT_RUNS(P);
  EXPECT_TRUE(sameBits(P.handle<T>(dest), expected));
}

TEST_P(AvgPoolTest, MatchesTheWindowWalk) {
  withKind(GetParam().kind,
           [&](auto tag) { runAvgPool<typename decltype(tag)::type>(GetParam()); });
}

INSTANTIATE_TEST_SUITE_P(Cases, AvgPoolTest,
                         ::testing::ValuesIn(avgPoolCases),
                         [](const auto &info) { return info.param.name; });

/// One 2-D average pool over a 1 x H x W x 1 input of \p values.
template <class T>
std::vector<float> avgPool2D(ElemKind kind, dim_t h, dim_t w,
                             const std::vector<float> &values,
                             std::vector<unsigned> k, std::vector<unsigned> s,
                             std::vector<unsigned> p, bool include,
                             bool threeD = false) {
  // The vectors are taken by value because the 3-D form edits them. That form adds a T axis of
  // size 1 with kernel 1, step 1 and no pads, so both forms see the same windows and must give the
  // same list of results.
  IRProgram P;
  // Both extents are computed before the T axis is put in front; afterwards k[0] and s[0] would
  // belong to T and the pads would be in another order.
  const dim_t oh = outExtent(h, k[0], s[0], p[0], p[2]);
  const dim_t ow = outExtent(w, k[1], s[1], p[1], p[3]);
  std::vector<dim_t> inDims = {1, h, w, 1}, outDims = {1, oh, ow, 1};
  if (threeD) {
    inDims.insert(inDims.begin() + 1, 1);
    outDims.insert(outDims.begin() + 1, 1);
    k.insert(k.begin(), 1);
    s.insert(s.begin(), 1);
    // Turns top, left, bottom, right into pairs per axis: none for T, then top and bottom, then
    // left and right. The braces read the old values before p is assigned.
    p = {0, 0, p[0], p[2], p[1], p[3]};
  }
  // Scale 1 and offset 0 make the stored codes of quantized kinds equal to the values they stand
  // for.
  auto *src = P.var("src", typeOf(kind, inDims, 1.0f, 0));
  auto *dest = P.var("dest", typeOf(kind, outDims, 1.0f, 0));
  P.builder().createAvgPoolInst("pool", dest, src, k, s, p,
                                threeD ? NTHWC : NHWC, include);
  Handle<T> S = P.handle<T>(src);
  // values is in row-major order, which matches the tensor as there is one batch and one channel.
  // Its length has to be h * w.
  for (size_t i = 0; i < values.size(); ++i) {
    S.raw(i) = T(values[i]);
  }
  EXPECT_EQ(P.runError(), "");
  return valuesOf(P.handle<T>(dest));
}

TEST(AvgPoolValues, BlockMeansAndPadsCountedBothWays) {
  // The first block holds 1, 2, 5 and 6, which average 14 / 4 = 3.5; the others follow the same
  // way.
  EXPECT_EQ(avgPool2D<float>(ElemKind::FloatTy, 4, 4,
                             {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14,
                              15, 16},
                             {2, 2}, {2, 2}, {0, 0, 0, 0}, false),
            (std::vector<float>{3.5f, 5.5f, 11.5f, 13.5f}));
  const std::vector<float> ones(9, 1.0f);
  auto included = avgPool2D<float>(ElemKind::FloatTy, 3, 3, ones, {3, 3},
                                   {1, 1}, {1, 1, 1, 1}, true);
  // With ones as input the sum equals the number of cells inside the input: 4 at a corner, 6 at an
  // edge, 9 in the centre. Counting pads divides all three by 9, while leaving them out divides
  // each sum by itself and gives 1 throughout.
  EXPECT_EQ(included[0], 4.0f / 9.0f);
  EXPECT_EQ(included[1], 6.0f / 9.0f);
  EXPECT_EQ(included[4], 1.0f);
  auto excluded = avgPool2D<float>(ElemKind::FloatTy, 3, 3, ones, {3, 3},
                                   {1, 1}, {1, 1, 1, 1}, false);
  EXPECT_EQ(excluded, std::vector<float>(9, 1.0f));
}

TEST(AvgPoolValues, Int8HalvesRoundAwayFromZeroIn2DAnd3D) {
  // Windows of two elements summing to 5, -5 and 7: means 2.5, -2.5, 3.5.
  const std::vector<float> pairs = {2, 3, -2, -3, 3, 4};
  // Both ranks are run because the rounding rule has to hold for the 2-D and the 3-D form alike.
  for (bool threeD : {false, true}) {
    auto v = avgPool2D<int8_t>(ElemKind::Int8QTy, 1, 6, pairs, {1, 2}, {1, 2},
                               {0, 0, 0, 0}, false, threeD);
    EXPECT_EQ(v, (std::vector<float>{3, -3, 4}));
  }
  for (bool threeD : {false, true}) {
    // A single 2 x 2 window: 10 / 4 = 2.5, which has to become 3. Rounding ties to even would give
    // 2.
    auto v = avgPool2D<int8_t>(ElemKind::Int8QTy, 2, 2, {1, 2, 3, 4}, {2, 2},
                               {1, 1}, {0, 0, 0, 0}, false, threeD);
    EXPECT_EQ(v, std::vector<float>{3.0f});
  }
}

TEST(AvgPoolValues, Int8Saturates) {
  IRProgram P;
  // The scales make the ratio 10, so the codes 100 and -100 map to 1000 and -1000, far beyond int8
  // on both sides. The 1 x 1 window leaves averaging out of the test.
  auto *src = P.var("src", ElemKind::Int8QTy, {1, 1, 2, 1}, 10.0f, 0);
  auto *dest = P.var("dest", ElemKind::Int8QTy, {1, 1, 2, 1}, 1.0f, 0);
  P.builder().createAvgPoolInst("pool", dest, src, {1, 1}, {1, 1},
                                {0, 0, 0, 0}, NHWC, false);
  P.handle<int8_t>(src).raw(0) = 100;
  P.handle<int8_t>(src).raw(1) = -100;
  TARQ_EXPECT_RUNS(P);
  EXPECT_TRUE(sameBits(P.handle<int8_t>(dest), {int8_t(127), int8_t(-128)}));
}

TEST(AvgPoolValues, EmptyThreeDWindowsGiveZero) {
  // A window wholly in the pads without counting them has no divisor.
  auto f = avgPool2D<float16>(ElemKind::Float16Ty, 1, 1, {3}, {1, 1}, {1, 1},
                              {1, 0, 0, 0}, false, true);
  // The top pad of 1 gives two output rows: the first window lies in the pad, the second holds the
  // 3.
  EXPECT_EQ(f[0], 0.0f);
  // The comparison with 0 would accept -0 as well, so the sign is checked separately.
  EXPECT_FALSE(std::signbit(f[0]));
  EXPECT_EQ(f[1], 3.0f);
  IRProgram P;
  auto *src = P.var("src", ElemKind::Int8QTy, {1, 1, 1, 1, 1}, 1.0f, 0);
  // The second spatial size is 2 because the pads below put one row before the single input row.
  auto *dest = P.var("dest", ElemKind::Int8QTy, {1, 1, 2, 1, 1}, 1.0f, -9);
  P.builder().createAvgPoolInst("pool", dest, src, {1, 1, 1}, {1, 1, 1},
                                {0, 0, 1, 0, 0, 0}, NTHWC, false);
  P.handle<int8_t>(src).raw(0) = 20;
  TARQ_EXPECT_RUNS(P);
  // The empty window stores the code of real 0; the other one 20 - 9.
  EXPECT_TRUE(sameBits(P.handle<int8_t>(dest), {int8_t(-9), int8_t(11)}));
}

TEST(AvgPoolValues, Index32AveragesTheIntegers) {
  // Means 1.5, -1.5, 2.5 and 7: rounded to nearest, ties to even.
  auto v = avgPool2D<int32_t>(ElemKind::Int32ITy, 1, 8,
                              {1, 2, -1, -2, 2, 3, 7, 7}, {1, 2}, {1, 2},
                              {0, 0, 0, 0}, false);
  // Unlike the int8 kernel, halves go to the even neighbour here: 2.5 becomes 2, not 3. The pairs
  // with means 1.5 and -1.5 come out as 2 and -2 under either rule; only the third one tells them
  // apart.
  EXPECT_EQ(v, (std::vector<float>{2, -2, 2, 7}));
}

//===----------------------------------------------------------------------===//
// Adaptive average pooling
//===----------------------------------------------------------------------===//

struct AdaptiveCase {
  const char *name;
  ElemKind kind;
  // oh and ow are the wanted output sizes. There is no kernel, step or pad in this case type, as
  // the windows follow from the input and output sizes alone.
  dim_t n, c, h, w, oh, ow;
  float srcScale;
  int32_t srcOffset;
  float destScale;
  int32_t destOffset;
};

void PrintTo(const AdaptiveCase &c, std::ostream *os) { *os << c.name; }

// Same-size cases have windows of one element, so the float one must copy its input, while the
// int8 one still has to rescale by 0.3 / 0.1. The global case has one window over the whole image.
const AdaptiveCase adaptiveCases[] = {
    {"f32_5_to_3_by_7_to_4", ElemKind::FloatTy, 2, 3, 5, 7, 3, 4, 1, 0, 1, 0},
    {"f32_6_to_3", ElemKind::FloatTy, 1, 2, 6, 6, 3, 2, 1, 0, 1, 0},
    {"f32_same_size", ElemKind::FloatTy, 1, 2, 3, 4, 3, 4, 1, 0, 1, 0},
    {"f32_global", ElemKind::FloatTy, 2, 2, 5, 3, 1, 1, 1, 0, 1, 0},
    {"f16_5_to_2", ElemKind::Float16Ty, 1, 3, 5, 5, 2, 3, 1, 0, 1, 0},
    {"bf16_7_to_3", ElemKind::BFloat16Ty, 1, 2, 7, 4, 3, 3, 1, 0, 1, 0},
    {"i8_scales", ElemKind::Int8QTy, 2, 2, 5, 6, 3, 4, 0.5f, 2, 0.2f, -3},
    {"i8_same_size_requantizes", ElemKind::Int8QTy, 1, 1, 3, 3, 3, 3, 0.3f,
     0, 0.1f, 0},
};

class AdaptiveAvgPoolTest : public ::testing::TestWithParam<AdaptiveCase> {};

/// Window bounds as documented: the 32-bit products converted to float,
/// divided in single precision, then floored or ceiled.
std::pair<dim_t, dim_t> adaptiveWindow(dim_t o, dim_t in, dim_t out) {
  // The bounds are half-open. For in = 5, out = 3, o = 1 they are floor(5 / 3) = 1 and ceil(10 /
  // 3) = 4, so the window is [1, 4). Rounding the start down and the end up makes neighbours
  // overlap when the sizes do not divide. out must not be 0.
  const float b = std::floor(float(uint32_t(in * o)) / float(out));
  const float e = std::ceil(float(uint32_t(in * (o + 1))) / float(out));
  return {dim_t(b), dim_t(e)};
}

// Averages the ratio windows by hand in channels-last layout, the only one these cases use. The
// windows lie inside the input and are not empty, so no zero divisor needs handling, unlike in
// runAvgPool.
template <class T> void runAdaptive(const AdaptiveCase &tc) {
  const PoolShape in{tc.n, tc.c, 1, tc.h, tc.w, false, false};
  const PoolShape out{tc.n, tc.c, 1, tc.oh, tc.ow, false, false};
  IRProgram P;
  auto *src =
      P.var("src", typeOf(tc.kind, in.dims(), tc.srcScale, tc.srcOffset));
  auto *dest =
      P.var("dest", typeOf(tc.kind, out.dims(), tc.destScale, tc.destOffset));
  P.builder().createAdaptiveAvgPoolInst("pool", dest, src);
  std::mt19937 gen(5);
  fillPoolInput(P.handle<T>(src), gen, false);
  Handle<T> S = P.handle<T>(src);
  const float r = tc.srcScale / tc.destScale;
  std::vector<T> expected(out.size());
  for (dim_t n = 0; n < tc.n; ++n) {
    for (dim_t c = 0; c < tc.c; ++c) {
      for (dim_t ax = 0; ax < tc.oh; ++ax) {
        const auto rows = adaptiveWindow(ax, tc.h, tc.oh);
        for (dim_t ay = 0; ay < tc.ow; ++ay) {
          const auto cols = adaptiveWindow(ay, tc.w, tc.ow);
          const dim_t kh = rows.second - rows.first;
          const dim_t kw = cols.second - cols.first;
          float fsum = 0.0f;
          int32_t isum = 0;
          for (dim_t i = 0; i < kh; ++i) {
            for (dim_t j = 0; j < kw; ++j) {
              const T v = S.at({n, rows.first + i, cols.first + j, c});
              fsum += float(v);
              isum += int32_t(v) - tc.srcOffset;
            }
          }
          T result;
          if (tc.kind == ElemKind::Int8QTy) {
            // Dividing by the width and then by the height is deliberate in this reference: one
            // division by kw * kh rounds once instead of twice and can differ in the last bit,
            // which the exact comparison would report.
            const float v = ((r / float(kw)) / float(kh)) * float(isum) +
                            float(tc.destOffset);
            result = T(std::min(127.0f, std::max(-128.0f, std::round(v))));
          } else {
            // Same order of divisions as in the int8 branch, but applied to the sum itself; the
            // narrow kinds are rounded to T at the end.
            result = T((fsum / float(kw)) / float(kh));
          }
          expected[out.pos(n, c, 0, ax, ay)] = result;
        }
      }
    }
  }
  TARQ_EXPECT_RUNS(P);
  EXPECT_TRUE(sameBits(P.handle<T>(dest), expected));
}

TEST_P(AdaptiveAvgPoolTest, MatchesTheRatioWindows) {
  withKind(GetParam().kind, [&](auto tag) {
    runAdaptive<typename decltype(tag)::type>(GetParam());
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, AdaptiveAvgPoolTest,
                         ::testing::ValuesIn(adaptiveCases),
                         [](const auto &info) { return info.param.name; });

TEST(AdaptiveAvgPoolValues, OverlappingRowWindowsAndInt8Halves) {
  // H = 5 to 3: rows [0, 2), [1, 4), [3, 5).
  IRProgram P;
  auto *src = P.var("src", ElemKind::FloatTy, {1, 5, 1, 1});
  auto *dest = P.var("dest", ElemKind::FloatTy, {1, 3, 1, 1});
  P.builder().createAdaptiveAvgPoolInst("pool", dest, src);
  Handle<float> S = P.handle<float>(src);
  // The rows hold 0, 1, 4, 9 and 16. The windows then average (0 + 1) / 2 = 0.5, 14 / 3 and (9 +
  // 16) / 2 = 12.5; rows 1 and 3 each count in two windows.
  for (dim_t i = 0; i < 5; ++i) {
    S.raw(i) = float(i * i);
  }
  TARQ_EXPECT_RUNS(P);
  EXPECT_TRUE(sameBits(P.handle<float>(dest),
                       {0.5f, (1.0f + 4.0f + 9.0f) / 3.0f, 12.5f}));

  IRProgram Q;
  auto *qsrc = Q.var("src", ElemKind::Int8QTy, {1, 2, 2, 1}, 1.0f, 0);
  auto *qdest = Q.var("dest", ElemKind::Int8QTy, {1, 1, 1, 1}, 1.0f, 0);
  Q.builder().createAdaptiveAvgPoolInst("pool", qdest, qsrc);
  // The codes 1 to 4 average 2.5, so the expected 3 shows that halves go away from zero here too.
  for (dim_t i = 0; i < 4; ++i) {
    Q.handle<int8_t>(qsrc).raw(i) = int8_t(i + 1);
  }
  TARQ_EXPECT_RUNS(Q);
  EXPECT_EQ(Q.handle<int8_t>(qdest).raw(0), 3);
}

//===----------------------------------------------------------------------===//
// Gradients
//===----------------------------------------------------------------------===//

TEST(MaxPoolGrad, GradientsGoToTheArgmaxPositionsAndAddUp) {
  IRProgram P;
  auto *dest = P.var("dest", ElemKind::FloatTy, {1, 2, 2, 1});
  auto *src = P.var("src", ElemKind::FloatTy, {1, 3, 3, 1});
  auto *argmax = P.var("argmax", ElemKind::Int64ITy, {1, 2, 2, 1});
  auto *destGrad = P.var("destGrad", ElemKind::FloatTy, {1, 2, 2, 1});
  auto *srcGrad = P.var("srcGrad", ElemKind::FloatTy, {1, 3, 3, 1});
  // No maximum is searched for in this test: argmax is written by hand, and the expected gradient
  // depends only on it and on destGrad.
  P.builder().createMaxPoolWithArgmaxGradInst(
      "grad", dest, src, argmax, destGrad, srcGrad, {2, 2}, {1, 1},
      {0, 0, 0, 0}, NHWC);
  // Three windows share their maximum at the centre.
  const int64_t positions[] = {4, 4, 8, 4};
  // Position 4 collects 0.5 + 0.25 + 1e-8, where the last term is too small to change 0.75 in
  // single precision. Position 8 gets 3. It is not among the cells of the third window (3, 4, 6,
  // 7), so the positions are followed as given.
  const float grads[] = {0.5f, 0.25f, 3.0f, 1e-8f};
  for (dim_t i = 0; i < 4; ++i) {
    P.handle<int64_t>(argmax).raw(i) = positions[i];
    P.handle<float>(destGrad).raw(i) = grads[i];
  }
  // The old content must be overwritten, not added to: with 99 left in place, even the elements
  // that receive no gradient would fail the comparison with 0.
  fill(P.handle<float>(srcGrad), [] { return 99.0f; });
  TARQ_EXPECT_RUNS(P);
  std::vector<float> expected(9, 0.0f);
  for (size_t i = 0; i < 4; ++i) {
    expected[positions[i]] += grads[i];
  }
  EXPECT_TRUE(sameBits(P.handle<float>(srcGrad), expected));
}

// The geometry of AvgPoolCase, with the same rank-dependent pad order, but without kind and
// quantization, as the gradient is tested on float only.
struct AvgGradCase {
  const char *name;
  bool threeD, channelFirst;
  dim_t n, c, t, h, w;
  std::vector<unsigned> k, s, p;
  bool include;
};

void PrintTo(const AvgGradCase &c, std::ostream *os) { *os << c.name; }

const AvgGradCase avgGradCases[] = {
    {"3x3_pad1_excluded", false, false, 1, 2, 1, 3, 3, {3, 3}, {1, 1},
     {1, 1, 1, 1}, false},
    {"3x3_pad1_included", false, false, 1, 2, 1, 3, 3, {3, 3}, {1, 1},
     {1, 1, 1, 1}, true},
    {"odd_overlapping", false, false, 2, 3, 1, 5, 7, {3, 2}, {2, 1},
     {1, 0, 1, 1}, false},
    {"all_pad_windows", false, false, 1, 1, 1, 2, 2, {2, 2}, {2, 2},
     {3, 3, 3, 3}, false},
    {"nchw", false, true, 2, 3, 1, 4, 5, {2, 3}, {1, 2}, {1, 1, 0, 1},
     false},
    {"3d_excluded", true, false, 1, 2, 3, 4, 3, {2, 2, 2}, {1, 1, 2},
     {1, 0, 1, 1, 0, 1}, false},
    {"3d_ncthw_included", true, true, 1, 2, 3, 3, 4, {2, 3, 2}, {1, 1, 1},
     {1, 1, 1, 1, 0, 0}, true},
};

class AvgPoolGradTest : public ::testing::TestWithParam<AvgGradCase> {};

TEST_P(AvgPoolGradTest, SharesFollowTheWindows) {
  const AvgGradCase &tc = GetParam();
  const unsigned sp = tc.threeD ? 3 : 2;
  int64_t k[3] = {1, 0, 0}, s[3] = {1, 1, 1}, lead[3] = {0, 0, 0},
          trail[3] = {0, 0, 0};
  // The same right-aligned mapping to T, H, W as in runAvgPool, here into signed 64-bit arrays so
  // that window starts and counts of outside cells can be computed without wrapping.
  for (unsigned i = 0; i < sp; ++i) {
    const unsigned a = 3 - sp + i;
    k[a] = tc.k[i];
    s[a] = tc.s[i];
    lead[a] = tc.threeD ? tc.p[2 * i] : tc.p[i];
    trail[a] = tc.threeD ? tc.p[2 * i + 1] : tc.p[i + 2];
  }
  const PoolShape in{tc.n, tc.c, tc.t, tc.h, tc.w, tc.threeD,
                     tc.channelFirst};
  const PoolShape out{
      tc.n,
      tc.c,
      tc.threeD ? outExtent(tc.t, k[0], s[0], lead[0], trail[0]) : 1,
      outExtent(tc.h, k[1], s[1], lead[1], trail[1]),
      outExtent(tc.w, k[2], s[2], lead[2], trail[2]),
      tc.threeD,
      tc.channelFirst};
  IRProgram P;
  auto *dest = P.var("dest", ElemKind::FloatTy, out.dims());
  auto *src = P.var("src", ElemKind::FloatTy, in.dims());
  auto *destGrad = P.var("destGrad", ElemKind::FloatTy, out.dims());
  auto *srcGrad = P.var("srcGrad", ElemKind::FloatTy, in.dims());
  P.builder().createAvgPoolGradInst("grad", dest, src, destGrad, srcGrad,
                                    tc.k, tc.s, tc.p,
                                    layoutOf(tc.threeD, tc.channelFirst),
                                    tc.include);
  std::mt19937 gen(3);
  fill(P.handle<float>(destGrad), uniformFloat(gen, -2.0f, 2.0f));
  // A nonzero fill shows whether the instruction clears the source gradient before it accumulates.
  fill(P.handle<float>(srcGrad), [] { return 7.0f; });
  Handle<float> G = P.handle<float>(destGrad);
  std::vector<float> expected(in.size(), 0.0f);
  const float area = float(k[0] * k[1] * k[2]);
  for (dim_t n = 0; n < out.n; ++n) {
    for (dim_t c = 0; c < out.c; ++c) {
      for (dim_t ot = 0; ot < out.t; ++ot) {
        for (dim_t oh = 0; oh < out.h; ++oh) {
          for (dim_t ow = 0; ow < out.w; ++ow) {
            const int64_t t0 = ot * s[0] - lead[0], x0 = oh * s[1] - lead[1],
                          y0 = ow * s[2] - lead[2];
            // Counts the cells of one axis beyond either end of the input: o = -1, kk = 3, size =
            // 3 gives 1. For a window wholly outside the count can exceed kk, as o = -3, kk = 2,
            // size = 2 gives 3. D is then no cell count, but such a window adds its share to no
            // element.
            auto outside = [](int64_t o, int64_t kk, int64_t size) {
              return std::max<int64_t>(0, -o) +
                     std::max<int64_t>(0, o + kk - size);
            };
            const int64_t It = outside(t0, k[0], in.t);
            const int64_t J = outside(x0, k[1], in.h);
            const int64_t L = outside(y0, k[2], in.w);
            float D = area;
            // Both forms count the cells inside the input. The 2-D one subtracts the outside rows
            // and columns from the area and adds back the corner taken off twice: a 3 x 3 window
            // with J = L = 1 gives 1 + ((9 - 3) - 3) = 4, the same as (3 - 1) * (3 - 1).
            if (!tc.include) {
              D = tc.threeD ? float((k[0] - It) * (k[1] - J) * (k[2] - L))
                            : float(L * J) +
                                  ((area - float(J * k[2])) - float(L * k[1]));
            }
            // The share is computed once per window and then added to each inside cell. Dividing
            // after the summation would round differently.
            const float g = G.at(out.at(n, c, ot, oh, ow)) / D;
            for (int64_t ft = 0; ft < k[0]; ++ft) {
              for (int64_t fx = 0; fx < k[1]; ++fx) {
                for (int64_t fy = 0; fy < k[2]; ++fy) {
                  const int64_t t = t0 + ft, x = x0 + fx, y = y0 + fy;
                  if (t >= 0 && t < in.t && x >= 0 && x < in.h && y >= 0 &&
                      y < in.w) {
                    // An element covered by several windows receives one share from each, added in
                    // output order; the exact comparison depends on that order.
                    expected[in.pos(n, c, dim_t(t), dim_t(x), dim_t(y))] += g;
                  }
                }
              }
            }
          }
        }
      }
    }
  }
  TARQ_EXPECT_RUNS(P);
  EXPECT_TRUE(sameBits(P.handle<float>(srcGrad), expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, AvgPoolGradTest,
                         ::testing::ValuesIn(avgGradCases),
                         [](const auto &info) { return info.param.name; });

TEST(AvgPoolGradValues, CornerEdgeAndCentreSharesOfA3x3Window) {
  for (bool include : {false, true}) {
    IRProgram P;
    auto *dest = P.var("dest", ElemKind::FloatTy, {1, 3, 3, 1});
    auto *src = P.var("src", ElemKind::FloatTy, {1, 3, 3, 1});
    auto *destGrad = P.var("destGrad", ElemKind::FloatTy, {1, 3, 3, 1});
    auto *srcGrad = P.var("srcGrad", ElemKind::FloatTy, {1, 3, 3, 1});
    P.builder().createAvgPoolGradInst("grad", dest, src, destGrad, srcGrad,
                                      {3, 3}, {1, 1}, {1, 1, 1, 1}, NHWC,
                                      include);
    // Only the corner, an edge and the centre output carry a gradient:
    // each input element of their windows gets 36 / divisor.
    Handle<float> G = P.handle<float>(destGrad);
    // 36 divides evenly by 4, 6 and 9, the possible divisors, so the shares 9, 6 and 4 are exact
    // and can be compared with ==.
    G.at({0, 0, 0, 0}) = 36.0f;
    TARQ_EXPECT_RUNS(P);
    Handle<float> S = P.handle<float>(srcGrad);
    EXPECT_EQ(S.at({0, 0, 0, 0}), include ? 4.0f : 9.0f);
    EXPECT_EQ(S.at({0, 1, 1, 0}), include ? 4.0f : 9.0f);
    // The far corner lies outside the window of output (0, 0), which reaches only rows and columns
    // 0 and 1.
    EXPECT_EQ(S.at({0, 2, 2, 0}), 0.0f);
    // The previous output gradient is reset so that only one window contributes in the next run.
    // Running the same program again also shows that nothing is carried over: leftovers from the
    // first run would be added to the 6 or 4 expected below.
    G.at({0, 0, 0, 0}) = 0.0f;
    G.at({0, 0, 1, 0}) = 36.0f;
    TARQ_EXPECT_RUNS(P);
    EXPECT_EQ(S.at({0, 0, 0, 0}), include ? 4.0f : 6.0f);
    G.at({0, 0, 1, 0}) = 0.0f;
    G.at({0, 1, 1, 0}) = 36.0f;
    TARQ_EXPECT_RUNS(P);
    // The centre window has no pad cells, so the divisor is 9 and the share 4 whether pads count
    // or not.
    EXPECT_EQ(S.at({0, 2, 2, 0}), 4.0f);
  }
}

struct AdaptiveGradCase {
  const char *name;
  dim_t n, c, h, w, oh, ow;
};

void PrintTo(const AdaptiveGradCase &c, std::ostream *os) { *os << c.name; }

// In 4_to_2 the windows are disjoint 2 x 2 blocks; in 5_to_3_overlapping some elements lie in
// several windows of different sizes and must collect a share from each.
const AdaptiveGradCase adaptiveGradCases[] = {
    {"4_to_2", 1, 2, 4, 4, 2, 2},
    {"5_to_3_overlapping", 2, 1, 5, 6, 3, 4},
    {"global", 1, 3, 3, 5, 1, 1},
};

class AdaptiveAvgPoolGradTest
    : public ::testing::TestWithParam<AdaptiveGradCase> {};

TEST_P(AdaptiveAvgPoolGradTest, EachWindowSharesByItsOwnSize) {
  const AdaptiveGradCase &tc = GetParam();
  IRProgram P;
  auto *dest = P.var("dest", ElemKind::FloatTy, {tc.n, tc.oh, tc.ow, tc.c});
  auto *destGrad =
      P.var("destGrad", ElemKind::FloatTy, {tc.n, tc.oh, tc.ow, tc.c});
  auto *srcGrad = P.var("srcGrad", ElemKind::FloatTy, {tc.n, tc.h, tc.w, tc.c});
  // The source itself is not an operand: the gradient of a mean does not depend on the averaged
  // values, and the input height and width are those of srcGrad.
  P.builder().createAdaptiveAvgPoolGradInst("grad", dest, destGrad, srcGrad);
  std::mt19937 gen(9);
  fill(P.handle<float>(destGrad), uniformFloat(gen, -3.0f, 3.0f));
  Handle<float> G = P.handle<float>(destGrad);
  // The mean of a window weighs each of its elements by 1 / its size.
  std::vector<float> expected(size_t(tc.n) * tc.h * tc.w * tc.c, 0.0f);
  for (dim_t n = 0; n < tc.n; ++n) {
    for (dim_t c = 0; c < tc.c; ++c) {
      for (dim_t oh = 0; oh < tc.oh; ++oh) {
        const auto rows = adaptiveWindow(oh, tc.h, tc.oh);
        for (dim_t ow = 0; ow < tc.ow; ++ow) {
          const auto cols = adaptiveWindow(ow, tc.w, tc.ow);
          // Divided by the width first and the height second, matching the order of the forward
          // reference in runAdaptive. The window size varies from output to output, so the share
          // cannot be computed outside these loops.
          const float g = (G.at({n, oh, ow, c}) /
                           float(cols.second - cols.first)) /
                          float(rows.second - rows.first);
          for (dim_t x = rows.first; x < rows.second; ++x) {
            for (dim_t y = cols.first; y < cols.second; ++y) {
              // srcGrad is channels last, so the channel is the last coordinate; += gathers the
              // shares of overlapping windows.
              expected[flat({tc.n, tc.h, tc.w, tc.c}, {n, x, y, c})] += g;
            }
          }
        }
      }
    }
  }
  TARQ_EXPECT_RUNS(P);
  EXPECT_TRUE(sameBits(P.handle<float>(srcGrad), expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, AdaptiveAvgPoolGradTest,
                         ::testing::ValuesIn(adaptiveGradCases),
                         [](const auto &info) { return info.param.name; });

TEST(AdaptiveAvgPoolGradValues, GlobalPoolingSpreadsTheMeanGradient) {
  IRProgram P;
  auto *dest = P.var("dest", ElemKind::FloatTy, {1, 1, 1, 1});
  auto *destGrad = P.var("destGrad", ElemKind::FloatTy, {1, 1, 1, 1});
  auto *srcGrad = P.var("srcGrad", ElemKind::FloatTy, {1, 2, 4, 1});
  P.builder().createAdaptiveAvgPoolGradInst("grad", dest, destGrad, srcGrad);
  // One window covers all 2 x 4 elements, so each gets 8 / 8 = 1.
  P.handle<float>(destGrad).raw(0) = 8.0f;
  TARQ_EXPECT_RUNS(P);
  EXPECT_TRUE(sameBits(P.handle<float>(srcGrad), std::vector<float>(8, 1.0f)));
}

//===----------------------------------------------------------------------===//
// Bad run-time inputs
//===----------------------------------------------------------------------===//

TEST(PoolingErrors, ArgmaxPositionsOutsideTheInputEndTheRun) {
  IRProgram P;
  auto *dest = P.var("dest", ElemKind::FloatTy, {1, 1, 2, 1});
  auto *src = P.var("src", ElemKind::FloatTy, {1, 2, 2, 1});
  auto *argmax = P.var("argmax", ElemKind::Int64ITy, {1, 1, 2, 1});
  auto *destGrad = P.var("destGrad", ElemKind::FloatTy, {1, 1, 2, 1});
  auto *srcGrad = P.var("srcGrad", ElemKind::FloatTy, {1, 2, 2, 1});
  P.builder().createMaxPoolWithArgmaxGradInst(
      "grad", dest, src, argmax, destGrad, srcGrad, {2, 1}, {1, 1},
      {0, 0, 0, 0}, NHWC);
  Handle<int64_t> A = P.handle<int64_t>(argmax);
  // The input has four elements, so 4 is the first position past the end and -1 the last before
  // the start. 1 << 40 has zeros in its low 32 bits: cut to 32 bits it would become the valid
  // position 0 and go unnoticed.
  for (int64_t bad : {int64_t(4), int64_t(-1), int64_t(1) << 40}) {
    // The first position is valid, so the check has to look beyond the first element to find the
    // bad one.
    A.raw(0) = 1;
    A.raw(1) = bad;
    const std::string err = P.runError();
    EXPECT_NE(err.find("argmax position " + std::to_string(bad)),
              std::string::npos)
        << err;
    // The message must also contain the name given to the instruction, so that a failing one can
    // be found in a larger program.
    EXPECT_NE(err.find("grad"), std::string::npos) << err;
  }
  // Position 3 is the last valid one. The same program has to run normally after the failed runs,
  // and the gradient of 2 must arrive at that last element.
  A.raw(1) = 3;
  P.handle<float>(destGrad).raw(1) = 2.0f;
  TARQ_EXPECT_RUNS(P);
  EXPECT_EQ(P.handle<float>(srcGrad).raw(3), 2.0f);
}

TEST(PoolingErrors, KindsWithoutAKernelEndTheRun) {
  IRProgram P;
  // The instruction can be built for this kind; it is the run that has to refuse it, with an error
  // naming the operation and the element kind.
  auto *src = P.var("src", ElemKind::UInt8QTy, {1, 2, 2, 1}, 1.0f, 0);
  auto *dest = P.var("dest", ElemKind::UInt8QTy, {1, 1, 1, 1}, 1.0f, 0);
  P.builder().createMaxPoolInst("pool", dest, src, {2, 2}, {1, 1},
                                {0, 0, 0, 0}, NHWC);
  EXPECT_NE(P.runError().find("max pooling of ui8 elements is not supported"),
            std::string::npos);
}

} // namespace
