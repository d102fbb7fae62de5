/*
 * Pins the exact text a tensor yields when it is dumped as numbers or drawn as ASCII shades.
 * Builders at the top make tensors with full, partial or row-padded storage, and two tables pair a
 * tensor factory with its golden text for a loop to compare. The factories run inside the tests,
 * not while the tables are being initialized. Further tests check that the dump entry points
 * agree, where the default limit cuts, and which outputs are flushed, using a stream that shows
 * only flushed text.
 */
#include "tarq/Base/Tensor.h"

#include "gtest/gtest.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

using namespace tarq;

namespace {

// Writes the values in raw storage order, so T must be the element type of kind and there must be
// no more values than stored elements. With fewer values, the remaining elements keep what the
// constructor left there.
template <class T>
Tensor make(ElemKind kind, std::vector<dim_t> dims, std::vector<T> values,
            float scale = 0, int32_t offset = 0) {
  Tensor t(kind, dims, scale, offset);
  auto h = t.getHandle<T>();
  for (size_t i = 0; i < values.size(); ++i) {
    h.raw(i) = values[i];
  }
  return t;
}

Tensor floats(std::vector<dim_t> dims, std::vector<float> values) {
  return make<float>(ElemKind::FloatTy, dims, values);
}

/// A tensor of \p dims holding the first \p values.size() of its elements.
template <class T>
Tensor partial(ElemKind kind, std::vector<dim_t> dims, std::vector<T> values) {
  Tensor t;
  // The explicit byte size is what makes the tensor partial: two int32 values in a shape of {4}
  // reserve 8 bytes where the full type needs 16.
  t.reset(Type(kind, dims), int64_t(values.size() * sizeof(T)));
  auto h = t.getHandle<T>();
  for (size_t i = 0; i < values.size(); ++i) {
    h.raw(i) = values[i];
  }
  return t;
}

/// A float tensor of \p dims whose rows are aligned to \p rowAlign bytes;
/// logical elements hold \p values, gaps hold \p gap.
Tensor paddedFloats(std::vector<dim_t> dims, dim_t rowAlign,
                    std::vector<float> values, float gap) {
  // Only the outermost dimension gets an alignment. For dims {2, 3} and rowAlign 16, a row holds
  // 12 bytes of floats and is padded to 16, which leaves one gap float per row.
  std::vector<dim_t> align(dims.size(), 1);
  align[0] = rowAlign;
  Tensor t(Type::newShape(Type(ElemKind::FloatTy, {1}), dims, align));
  auto h = t.getHandle<float>();
  // The raw loop covers gaps and elements alike, so it has to run before the logical values are
  // written; afterwards it would wipe them out.
  for (size_t i = 0; i < t.getSizeInBytes() / sizeof(float); ++i) {
    h.raw(i) = gap;
  }
  size_t i = 0;
  // The iterator visits logical elements only and steps over the gaps. It takes one value per
  // element, so the list must be at least as long as the product of the dims.
  for (auto it = h.begin(); it != h.end(); ++it) {
    *it = values[i++];
  }
  return t;
}

// Ordered comparisons with NaN are false, which is what the NaN cases of both tables rest on.
const float nan = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();

// One golden text. The limit is the number of elements that may be listed, and expected is the
// whole output, including the trailing newline.
struct DumpCase {
  const char *why;
  std::function<Tensor()> make;
  unsigned limit;
  const char *expected;
};

const DumpCase dumpCases[] = {
    {"matrix",
     [] {
       return floats({2, 3}, {1, 2, 3, 4, 5, 6});
     },
     100,
     "shape: ( 2 3 )\nelemkind: float\nmax: 6.00000  min: 1.00000  avg: "
     "3.50000\n[[1.00000, 2.00000, 3.00000], \n[4.00000, 5.00000, 6.00000], "
     "\n]\n"},
    {"limit cuts a row",
     [] {
       // The limit counts elements, not rows. After two of them the list ends with an ellipsis and
       // a single bracket, although two were opened. The statistics still cover all six elements:
       // 21 / 6 = 3.5.
       return floats({2, 3}, {1, 2, 3, 4, 5, 6});
     },
     2,
     "shape: ( 2 3 )\nelemkind: float\nmax: 6.00000  min: 1.00000  avg: "
     "3.50000\n[[1.00000, 2.00000, ...]\n"},
    {"limit zero",
     [] {
       // Even with nothing listed, the header and the statistics are printed.
       return floats({2, 3}, {1, 2, 3, 4, 5, 6});
     },
     0,
     "shape: ( 2 3 )\nelemkind: float\nmax: 6.00000  min: 1.00000  avg: "
     "3.50000\n[...]\n"},
    {"integers print without decimals",
     [] {
       // The average keeps its five decimals for integer kinds: (1 - 2 + 3 + 0) / 4 = 0.5.
       return make<int32_t>(ElemKind::Int32QTy, {4}, {1, -2, 3, 0}, 1, 0);
     },
     100,
     "shape: ( 4 )\nelemkind: i32\nmax: 3  min: -2  avg: 0.50000\n"
     "[1, -2, 3, 0, ]\n"},
    {"one dimension cut",
     [] {
       return make<int32_t>(ElemKind::Int32QTy, {4}, {1, -2, 3, 0}, 1, 0);
     },
     2,
     "shape: ( 4 )\nelemkind: i32\nmax: 3  min: -2  avg: 0.50000\n"
     "[1, -2, ...]\n"},
    {"three dimensions: an empty line between slices",
     [] {
       return make<int64_t>(ElemKind::Int64QTy, {2, 2, 2},
                            {0, 1, 2, 3, 4, 5, 6, 7}, 1, 0);
     },
     100,
     "shape: ( 2 2 2 )\nelemkind: i64\nmax: 7  min: 0  avg: 3.50000\n"
     "[[[0, 1], \n[2, 3]], \n\n[[4, 5], \n[6, 7]], \n\n]\n"},
    {"float scalar", [] { return floats({}, {2.5f}); }, 100,
     "[ Scalar containing: 2.50000 ]\n"},
    {"integer scalar",
     [] { return make<int32_t>(ElemKind::Int32ITy, {}, {7}); }, 100,
     "[ Scalar containing: 7 ]\n"},
    {"scalar without a buffer", [] { return Tensor(); }, 100,
     "shape: ( ) ; partial num elements: 0\nelemkind: index64\n"
     "[ tensor has no elements ]\n"},
    {"zero-sized dimension",
     [] {
       // The shape is complete, so there is no partial note, but with no element to start from the
       // statistics line is left out.
       return floats({0, 3}, {});
     },
     100, "shape: ( 0 3 )\nelemkind: float\n[ tensor has no elements ]\n"},
    {"partial with no bytes",
     [] { return partial<float>(ElemKind::FloatTy, {4}, {}); }, 100,
     "shape: ( 4 ) ; partial num elements: 0\nelemkind: float\n"
     "[ tensor has no elements ]\n"},
    {"zeros and negative zeros",
     [] {
       // Negative zero compares equal to zero, so this counts as a zero tensor, and one fixed line
       // replaces both statistics and elements.
       return floats({2, 2}, {0, -0.f, 0, -0.f});
     },
     100, "shape: ( 2 2 )\nelemkind: float\n[ Zero tensor ]\n"},
    {"bool",
     [] {
       // Bools are counted as 0 and 1, giving 2 / 3 for the average.
       return make<bool>(ElemKind::BoolTy, {3}, {true, false, true});
     },
     100,
     "shape: ( 3 )\nelemkind: bool\nmax: 1  min: 0  avg: 0.66667\n"
     "[1, 0, 1, ]\n"},
    {"partial tensor",
     [] {
       // Statistics and list stop at the two elements that have storage: (5 + 6) / 2 = 5.5.
       return partial<int32_t>(ElemKind::Int32QTy, {4}, {5, 6});
     },
     100,
     "shape: ( 4 ) ; partial num elements: 2\nelemkind: i32\n"
     "max: 6  min: 5  avg: 5.50000\n[5, 6, ]\n"},
    {"partial tensor cut",
     [] {
       // The ellipsis stands for the second stored element; the limit applies to what is present,
       // not to the four elements of the shape.
       return partial<int32_t>(ElemKind::Int32QTy, {4}, {5, 6});
     },
     1,
     "shape: ( 4 ) ; partial num elements: 2\nelemkind: i32\n"
     "max: 6  min: 5  avg: 5.50000\n[5, ...]\n"},
    {"i64 beyond 2^53 rounds to a double",
     [] {
       // 2^53 + 1 has no exact double and rounds to the even neighbour 9007199254740992. The list
       // shows the rounded number too, not only the statistics.
       return make<int64_t>(ElemKind::Int64ITy, {1}, {(int64_t(1) << 53) + 1});
     },
     100,
     "shape: ( 1 )\nelemkind: index64\nmax: 9007199254740992  "
     "min: 9007199254740992  avg: 9007199254740992.00000\n"
     "[9007199254740992, ]\n"},
    {"NaN first stays max and min",
     [] {
       // Max and min start from the first element. No later value compares greater or less than
       // NaN, so both stay NaN.
       return floats({3}, {nan, 1, 2});
     },
     100,
     "shape: ( 3 )\nelemkind: float\nmax: nan  min: nan  avg: nan\n"
     "[nan, 1.00000, 2.00000, ]\n"},
    {"NaN later never wins, and zeros beside a NaN are no zero tensor",
     [] {
       // Here max and min are both 0, so these two alone cannot decide that a tensor is zero; the
       // NaN still has to be noticed.
       return floats({3}, {0, nan, 0});
     },
     100,
     "shape: ( 3 )\nelemkind: float\nmax: 0.00000  min: 0.00000  avg: nan\n"
     "[0.00000, nan, 0.00000, ]\n"},
    {"nor in the 16-bit kinds",
     [] {
       // The first element also keeps its sign: negative zero is printed as max and min.
       return make<float16>(ElemKind::Float16Ty, {2}, {-0.0f, nan});
     },
     100,
     "shape: ( 2 )\nelemkind: float16\nmax: -0.00000  min: -0.00000  avg: "
     "nan\n[-0.00000, nan, ]\n"},
    {"large values are not cut and infinities keep their sign",
     [] {
       // The digits are the exact value of the double nearest to 1e30. The average is a finite
       // number plus minus infinity, hence -INF.
       return make<double>(ElemKind::Float64Ty, {2}, {1e30, -double(inf)});
     },
     100,
     "shape: ( 2 )\nelemkind: float64\n"
     "max: 1000000000000000019884624838656.00000  min: -INF  avg: -INF\n"
     "[1000000000000000019884624838656.00000, -INF, ]\n"},
    {"float16",
     [] {
       return make<float16>(ElemKind::Float16Ty, {2}, {0.5f, -1.25f});
     },
     100,
     "shape: ( 2 )\nelemkind: float16\nmax: 0.50000  min: -1.25000  avg: "
     "-0.37500\n[0.50000, -1.25000, ]\n"},
    {"bfloat16",
     [] {
       return make<bfloat16>(ElemKind::BFloat16Ty, {2}, {3.0f, inf});
     },
     100,
     "shape: ( 2 )\nelemkind: bfloat16\nmax: INF  min: 3.00000  avg: INF\n"
     "[3.00000, INF, ]\n"},
    {"quantized kinds print their stored integers",
     [] {
       // Scale 0.1 and offset 2 play no part: the average is (-3 + 4) / 2 = 0.5 over the stored
       // integers.
       return make<int8_t>(ElemKind::Int8QTy, {2}, {-3, 4}, 0.1f, 2);
     },
     100,
     "shape: ( 2 )\nelemkind: i8\nmax: 4  min: -3  avg: 0.50000\n[-3, 4, ]\n"},
    {"fused rows print every byte, scale and offset included",
     [] {
       // All nine bytes of the row enter the statistics: 7 + 128 + 63 = 198, and 198 / 9 = 22.
       return make<uint8_t>(ElemKind::UInt8FusedQTy, {1, 9},
                            {7, 0, 0, 128, 63, 0, 0, 0, 0}, 1.0f, 0);
     },
     100,
     "shape: ( 1 9 )\nelemkind: ui8fused\nmax: 128  min: 0  avg: 22.00000\n"
     "[[7, 0, 0, 128, 63, 0, 0, 0, 0], \n]\n"},
    {"padded storage shows the logical elements, not the gaps",
     [] {
       // The gap value 99 is larger than all elements, so reading a gap would show up in the max
       // as well as in the list.
       return paddedFloats({2, 3}, 16, {1, 2, 3, 4, 5, 6}, 99);
     },
     100,
     "shape: ( 2 3 )\nelemkind: float\nmax: 6.00000  min: 1.00000  avg: "
     "3.50000\n[[1.00000, 2.00000, 3.00000], \n[4.00000, 5.00000, 6.00000], "
     "\n]\n"},
};

TEST(TensorDump, GoldenTexts) {
  for (const DumpCase &c : dumpCases) {
    Tensor t = c.make();
    EXPECT_EQ(t.toString(c.limit), c.expected) << c.why;
  }
}

TEST(TensorDump, EntryPointsAgree) {
  Tensor t = floats({2, 3}, {1, 2, 3, 4, 5, 6});
  // Six elements stay below the limit, so this test compares the routes to the text and says
  // nothing about their default limits.
  const std::string full = t.toString(100);
  std::string viaDump, viaImpl, viaRef, viaPtr;
  {
    // The inner block ends the stream's life before the string is compared, so no text can still
    // sit in a buffer.
    llvm::raw_string_ostream os(viaDump);
    t.dump(os);
  }
  {
    llvm::raw_string_ostream os(viaImpl);
    dumpImpl(&t, os, 100);
  }
  {
    llvm::raw_string_ostream os(viaRef);
    os << t;
  }
  {
    llvm::raw_string_ostream os(viaPtr);
    os << &t;
  }
  EXPECT_EQ(t.toString(), full);
  EXPECT_EQ(viaDump, full);
  EXPECT_EQ(viaImpl, full);
  EXPECT_EQ(viaRef, full);
  EXPECT_EQ(viaPtr, full);

  testing::internal::CaptureStdout();
  t.dump();
  dumpImpl(&t);
  // llvm::outs() has its own buffer. Without this flush, the captured text could miss the end of
  // the two dumps.
  llvm::outs().flush();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), full + full);
}

TEST(TensorDump, StreamOperatorListsAtMostOneHundredElements) {
  Tensor t(ElemKind::Int32ITy, {1000});
  auto h = t.getHandle<int32_t>();
  for (size_t i = 0; i < 1000; ++i) {
    h.raw(i) = int32_t(i);
  }
  std::string text;
  llvm::raw_string_ostream os(text);
  os << t;
  os.flush();
  // The search starts at size - 2 to step over the final newline, so it finds the one before the
  // last line. The block is that last line, the element list.
  const std::string block = text.substr(text.rfind('\n', text.size() - 2) + 1);
  std::string expected = "[";
  for (int i = 0; i < 100; ++i) {
    expected += std::to_string(i) + ", ";
  }
  EXPECT_EQ(block, expected + "...]\n");
}

TEST(TensorDump, ShapeText) {
  // Only the shape is read, so the elements are left unset.
  EXPECT_EQ(floats({2, 3}, {}).getShapeToString(), "shape: ( 2 3 )");
  EXPECT_EQ(floats({}, {}).getShapeToString(), "shape: ( )");
}

/// A buffered stream: what reaches \c out has been flushed.
class CollectingStream : public llvm::raw_ostream {
public:
  // The buffer is larger than the dumps tested here, so text reaches out by a flush and not
  // because the buffer ran full.
  CollectingStream() { SetBufferSize(4096); }
  // The flush must happen in this class: once the base destructor runs, write_impl can no longer
  // be reached and out is gone.
  ~CollectingStream() override { flush(); }
  std::string out;

private:
  void write_impl(const char *ptr, size_t size) override {
    out.append(ptr, size);
  }
  // Counts the bytes already handed over; raw_ostream adds the buffered ones itself when asked for
  // its position.
  uint64_t current_pos() const override { return out.size(); }
};

// The scalar, empty and zero-tensor texts leave the stream unflushed; only the dump with
// statistics and elements flushes.
TEST(TensorDump, OnlyTheFullDumpFlushes) {
  struct Case {
    std::function<Tensor()> make;
    bool flushed;
  } cases[] = {
      {[] {
         return floats({2}, {1, 2});
       },
       true},
      {[] { return floats({}, {1}); }, false},
      {[] { return floats({0}, {}); }, false},
      {[] {
         return floats({2}, {0, 0});
       },
       false},
  };
  for (const Case &c : cases) {
    Tensor t = c.make();
    CollectingStream os;
    dumpImpl(&t, os, 100);
    // The check reads out while the stream is alive, since its destructor would flush in all
    // cases.
    EXPECT_EQ(!os.out.empty(), c.flushed) << t.toString();
  }
}

struct AsciiCase {
  const char *why;
  std::function<Tensor()> make;
  const char *expected;
};

// Rising values draw as . , : o O 0 @ and falling ones as - ~ = #, with a blank around zero. Small
// o, capital O and the digit 0 are three different shades: 0.9, 1.2 and 1.7 in the channel case.
const AsciiCase asciiCases[] = {
    {"two rows of shades",
     [] {
       // The first dimension gives the lines and the second the columns.
       return floats({2, 3}, {0, 0.5f, 1.2f, -0.3f, 2.5f, -2});
     },
     " ,O\n~@#\n"},
    {"three channels, each after an empty line",
     [] {
       // Element (x, y, z) at (x * 2 + y) * 3 + z.
       return floats({2, 2, 3}, {0.3f, 1.2f, -0.3f, 0.5f, 1.7f, -0.5f, 0.7f,
                                 2.5f, -2, 0.9f, -0.15f, 0});
     },
     "\n.,\n:o\n\nO0\n@-\n\n~=\n# \n"},
    {"a last dimension of 1 draws as two dimensions",
     [] {
       return floats({2, 3, 1}, {0, 0.5f, 1.2f, -0.3f, 2.5f, -2});
     },
     " ,O\n~@#\n"},
    {"scalar", [] { return floats({}, {3}); }, ""},
    {"one dimension",
     [] {
       return floats({3}, {3, 3, 3});
     },
     ""},
    {"no lines",
     [] {
       return floats({0, 3}, {});
     },
     ""},
    {"empty lines",
     [] {
       // Four lines of no columns still end in four newlines.
       return floats({4, 0}, {});
     },
     "\n\n\n\n"},
    {"channels of no lines",
     [] {
       // The three newlines are the empty lines that precede the channels.
       return floats({0, 2, 3}, {});
     },
     "\n\n\n"},
    {"no channels",
     [] {
       return floats({2, 2, 0}, {});
     },
     ""},
    {"thresholds fall to the band nearer zero",
     [] {
       // A value equal to a threshold does not pass it: 2.0 draws as 0 and not @, -1.0 as = and
       // not #, and 0.2 stays blank.
       return make<double>(ElemKind::Float64Ty, {1, 5},
                           {1.0, 2.0, -1.0, -0.1, 0.2});
     },
     "o0=  \n"},
    {"float is widened exactly before comparing",
     [] {
       // As doubles, 0.2f is slightly above 0.2 and -0.1f slightly below -0.1, so both pass
       // thresholds that the double literals above only meet.
       return floats({1, 2}, {0.2f, -0.1f});
     },
     ".-\n"},
    {"float16 nearest 0.2 lies below it",
     [] {
       return make<float16>(ElemKind::Float16Ty, {1, 1}, {0.2f});
     },
     " \n"},
    {"float NaN and infinities",
     [] {
       // NaN passes no threshold and so ends up blank like zero.
       return floats({1, 3}, {nan, inf, -inf});
     },
     " @#\n"},
    {"float16 NaN and infinities",
     [] {
       return make<float16>(ElemKind::Float16Ty, {1, 3}, {nan, inf, -inf});
     },
     " @#\n"},
    {"bfloat16 NaN and infinities",
     [] {
       return make<bfloat16>(ElemKind::BFloat16Ty, {1, 3}, {nan, inf, -inf});
     },
     " @#\n"},
    {"float64 NaN and infinities",
     [] {
       return make<double>(ElemKind::Float64Ty, {1, 3},
                           {double(nan), double(inf), -double(inf)});
     },
     " @#\n"},
    {"quantized values shade by the stored integer",
     [] {
       // Scaled by 0.1, the values would be 1.0 and -0.1 and draw as o and a blank.
       return make<int8_t>(ElemKind::Int8QTy, {1, 2}, {10, -1}, 0.1f, 0);
     },
     "@=\n"},
    {"signed integers",
     [] {
       return make<int32_t>(ElemKind::Int32ITy, {1, 6}, {-2, -1, 0, 1, 2, 3});
     },
     "#= o0@\n"},
    {"64-bit integers",
     [] {
       return make<int64_t>(ElemKind::Int64QTy, {1, 3},
                            {INT64_MIN, 1, INT64_MAX}, 1, 0);
     },
     "#o@\n"},
    {"unsigned bytes",
     [] {
       return make<uint8_t>(ElemKind::UInt8QTy, {1, 3}, {255, 0, 1}, 1, 0);
     },
     "@ o\n"},
    {"bool",
     [] {
       return make<bool>(ElemKind::BoolTy, {1, 2}, {true, false});
     },
     "o \n"},
    {"fused rows draw every byte",
     [] {
       return make<uint8_t>(ElemKind::UInt8FusedQTy, {1, 9},
                            {7, 0, 0, 128, 63, 0, 0, 1, 2}, 1.0f, 0);
     },
     "@  @@  o0\n"},
    {"padded rows draw only their real elements",
     [] {
       // A gap of 5 would draw as @ and lengthen the lines.
       return paddedFloats({2, 3}, 32, {0, 1, 3, -3, -1, 0}, 5);
     },
     " o@\n#= \n"},
    {"four dimensions draw index 0 of the fourth",
     [] {
       // Elements with w above 0 hold 3 and would draw as @. At w = 0 the value is z % 2, so the
       // four channels alternate between blank and o.
       Tensor t(ElemKind::FloatTy, {2, 3, 4, 5});
       auto h = t.getHandle<float>();
       for (dim_t x = 0; x < 2; ++x)
         for (dim_t y = 0; y < 3; ++y)
           for (dim_t z = 0; z < 4; ++z)
             for (dim_t w = 0; w < 5; ++w)
               h.at({x, y, z, w}) = w ? 3.0f : float(z % 2);
       return t;
     },
     "\n   \n   \n\nooo\nooo\n\n   \n   \n\nooo\nooo\n"},
    {"four dimensions with no elements read nothing",
     [] {
       // The first three dimensions still set the size of the picture, which is filled with
       // blanks.
       return floats({2, 2, 2, 0}, {});
     },
     "\n  \n  \n\n  \n  \n"},
};

TEST(TensorAsciiDump, GoldenPictures) {
  for (const AsciiCase &c : asciiCases) {
    Tensor t = c.make();
    CollectingStream os;
    dumpAsciiImpl(&t, os);
    // The picture reached the stream's sink: it was flushed.
    EXPECT_EQ(os.out, c.expected) << c.why;
  }
}

TEST(TensorAsciiDump, StandardOutputForm) {
  Tensor t = floats({1, 2}, {1, -1});
  testing::internal::CaptureStdout();
  dumpAsciiImpl(&t);
  // No llvm::outs() flush is needed here, because the drawing flushes its own output.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "o=\n");
}

} // namespace
