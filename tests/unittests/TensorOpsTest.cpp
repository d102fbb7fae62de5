/*
 * Checks the tarq Tensor and its typed handles: box insertion and extraction, slices, release,
 * initialisation, random fill, min/max search and tiling. Expected results come from literal
 * tables or from small independent reference loops, compared with the tensor's raw buffer so that
 * padding and fused row parameters count too. Buffers are often filled with a known pattern first,
 * which makes a skipped or stray write visible. Random tests copy the generator before the call
 * and replay the copy, so the order and number of draws are part of what is checked. Misuse is
 * covered by death tests that match a fragment of the fatal message.
 */
#include "tarq/Base/Tensor.h"

#include "gtest/gtest.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <set>
#include <vector>

using namespace tarq;

namespace {

const float inf = std::numeric_limits<float>::infinity();
const float nan = std::numeric_limits<float>::quiet_NaN();

// The {1} shape of the base is a placeholder. newShape swaps in the wanted dims and keeps the
// kind, scale 0.5 and offset 3. Empty alignments select the overload that adds no padding.
Type makeType(ElemKind kind, llvm::ArrayRef<dim_t> dims,
              llvm::ArrayRef<dim_t> alignments = {}) {
  Type base(kind, {1}, 0.5f, 3);
  return alignments.empty() ? Type::newShape(base, dims)
                            : Type::newShape(base, dims, alignments);
}

/// A tensor whose every byte, padding included, holds a distinct pattern
/// (not a valid bool, rarely a tame float), so that any conversion or any
/// write to padding shows.
Tensor makePatterned(const Type &ty, unsigned seed) {
  Tensor t(ty);
  for (size_t i = 0; i < t.getUnpaddedSizeInBytes(); ++i) {
    // 37 is odd, so the pattern repeats only after 256 bytes. With seed 1 the first two bytes are
    // 112 and 149. Different seeds shift the whole pattern, which tells source bytes from
    // destination bytes.
    t.getUnsafePtr()[i] = char(i * 37 + seed * 101 + 11);
  }
  return t;
}

// Returns a copy of the buffer, padding included, so a snapshot taken before an operation is
// unaffected by it.
std::vector<char> bytesOf(const Tensor &t) {
  return std::vector<char>(t.getUnsafePtr(),
                           t.getUnsafePtr() + t.getUnpaddedSizeInBytes());
}

// Strides count elements, not bytes, hence the final multiplication. For float {3, 5} aligned to
// 32 bytes, a row of 20 bytes takes 32, so the strides are {8, 1} and (1, 2) is slot 10, byte 40.
// With no coordinates the result is 0.
size_t byteOffset(const Type &ty, llvm::ArrayRef<size_t> coords) {
  size_t slot = 0;
  for (size_t i = 0; i < coords.size(); ++i) {
    slot += coords[i] * ty.strides()[i];
  }
  return slot * ty.getElementSize();
}

/// Calls \p fn with every coordinate of \p dims in row-major order.
template <class Fn> void forEachCoord(llvm::ArrayRef<dim_t> dims, Fn fn) {
  // The product of no dimensions is 1, so a zero-dimensional shape gets one call with an empty
  // coordinate. A zero dimension makes n 0, so the loop body, and its division by that dimension,
  // never runs.
  const size_t n = std::accumulate(dims.begin(), dims.end(), size_t(1),
                                   std::multiplies<size_t>());
  std::vector<size_t> c(dims.size());
  for (size_t l = 0; l < n; ++l) {
    size_t rest = l;
    // Peels off the last dimension first, which makes it vary fastest. For dims {2, 3} and l = 4:
    // 4 % 3 = 1, then 4 / 3 = 1, giving (1, 1).
    for (size_t i = dims.size(); i-- > 0;) {
      c[i] = rest % dims[i];
      rest /= dims[i];
    }
    fn(llvm::ArrayRef<size_t>(c));
  }
}

// One copy between a big tensor and a smaller box at offset. Insertion lays count copies side by
// side, each moved along axis by the slice's own extent. Extraction uses the offset alone and
// ignores count and axis. Empty alignments mean no padding.
struct BoxCase {
  std::vector<dim_t> bigDims, bigAlign, sliceDims, sliceAlign, offset;
  size_t count, axis;
  const char *why;
};

// Each case must fit: offset plus slice extent may not pass the big dimension, and along the axis
// the extent counts count times. In the first case 1 + 3 * 1 = 4 rows, exactly the end. The count
// 0 case still extracts its 2 by 2 box.
const BoxCase boxCases[] = {
    {{4, 3}, {}, {1, 3}, {}, {1, 0}, 3, 0, "rows 1 to 3 along axis 0"},
    {{4, 6}, {}, {1, 3}, {}, {0, 0}, 2, 1, "columns 0-2 and 3-5 of row 0"},
    {{4, 4}, {}, {2, 2}, {}, {2, 1}, 1, 0, "an inner box"},
    {{4, 4}, {}, {2, 2}, {}, {2, 1}, 0, 1, "count 0 copies nothing"},
    {{3, 5}, {32, 1}, {2, 3}, {16, 1}, {1, 2}, 1, 0, "both sides padded"},
    {{2, 3, 4}, {1, 32, 1}, {1, 2, 2}, {}, {1, 1, 0}, 2, 2,
     "padded destination, repeated along the last axis"},
    {{2, 2, 2, 2, 3, 2}, {}, {1, 2, 1, 2, 1, 2}, {}, {1, 0, 1, 0, 1, 0}, 1, 0,
     "six dimensions"},
    {{}, {}, {}, {}, {}, 1, 0, "no dimensions: the single element"},
};

/// Checks insertion and extraction of every box case against index loops,
/// byte for byte over the whole buffers.
template <class T> void checkBoxCopies(ElemKind kind) {
  for (const BoxCase &c : boxCases) {
    SCOPED_TRACE(std::string(c.why) + " / " + Type::getElementName(kind).str());
    const Type bigTy = makeType(kind, c.bigDims, c.bigAlign);
    const Type sliceTy = makeType(kind, c.sliceDims, c.sliceAlign);
    const size_t es = bigTy.getElementSize();

    // Insertion.
    Tensor big = makePatterned(bigTy, 1);
    // Seeds 1 and 2 differ so that an element that was not copied, or was taken from the wrong
    // place, shows up in the comparison.
    Tensor slice = makePatterned(sliceTy, 2);
    std::vector<char> expected = bytesOf(big);
    const std::vector<char> sliceBytes = bytesOf(slice);
    for (size_t x = 0; x < c.count; ++x) {
      forEachCoord(c.sliceDims, [&](llvm::ArrayRef<size_t> s) {
        std::vector<size_t> d(s.begin(), s.end());
        for (size_t i = 0; i < d.size(); ++i) {
          // Copy x is shifted by x slice extents along the axis only. In the columns case, x = 1
          // and s = (0, 1) give d = (0, 0 + 1 + 3) = (0, 4). With no dimensions the loop is
          // skipped and axis 0 is never used as an index.
          d[i] += c.offset[i] + (i == c.axis ? x * c.sliceDims[i] : 0);
        }
        // Moves raw bytes rather than values of T, because the pattern holds bytes that are not
        // valid bools and floats that may be NaN, which would not survive or compare reliably as
        // values.
        std::memcpy(&expected[byteOffset(bigTy, d)],
                    &sliceBytes[byteOffset(sliceTy, s)], es);
      });
    }
    big.getHandle<T>().insertTensors(slice.getHandle<T>(), c.offset, c.count,
                                     c.axis);
    EXPECT_EQ(bytesOf(big), expected) << "insertion";
    EXPECT_EQ(bytesOf(slice), sliceBytes) << "the inserted slice is unchanged";

    // Extraction.
    Tensor source = makePatterned(bigTy, 3);
    Tensor box = makePatterned(sliceTy, 4);
    const std::vector<char> sourceBytes = bytesOf(source);
    std::vector<char> expectedBox = bytesOf(box);
    // The reverse mapping: each box coordinate s reads the source at s + offset. Padding of the
    // box is not visited, so the expected bytes there stay those of seed 4.
    forEachCoord(c.sliceDims, [&](llvm::ArrayRef<size_t> s) {
      std::vector<size_t> d(s.begin(), s.end());
      for (size_t i = 0; i < d.size(); ++i) {
        d[i] += c.offset[i];
      }
      std::memcpy(&expectedBox[byteOffset(sliceTy, s)],
                  &sourceBytes[byteOffset(bigTy, d)], es);
    });
    auto boxH = box.getHandle<T>();
    source.getHandle<T>().extractTensors(boxH, c.offset);
    EXPECT_EQ(bytesOf(box), expectedBox) << "extraction";
    EXPECT_EQ(bytesOf(source), sourceBytes) << "the source is unchanged";
  }
}

// The handle type must match the element kind of the tensor. The pairs cover elements of 1, 2, 4
// and 8 bytes, both quantized and plain.
TEST(TensorSlices, InsertAndExtractMatchIndexLoops) {
  checkBoxCopies<float>(ElemKind::FloatTy);
  checkBoxCopies<float16>(ElemKind::Float16Ty);
  checkBoxCopies<bfloat16>(ElemKind::BFloat16Ty);
  checkBoxCopies<double>(ElemKind::Float64Ty);
  checkBoxCopies<int8_t>(ElemKind::Int8QTy);
  checkBoxCopies<uint8_t>(ElemKind::UInt8QTy);
  checkBoxCopies<int16_t>(ElemKind::Int16QTy);
  checkBoxCopies<int32_t>(ElemKind::Int32ITy);
  checkBoxCopies<int64_t>(ElemKind::Int64ITy);
  checkBoxCopies<bool>(ElemKind::BoolTy);
}

// The same operation with readable numbers and without the index helpers: row 0 keeps its zeros,
// and three copies of (1, 2, 3) fill rows 1 to 3.
TEST(TensorSlices, InsertRepeatsRowsAlongTheAxis) {
  Tensor big(ElemKind::FloatTy, {4, 3});
  big.zero();
  Tensor row(ElemKind::FloatTy, {1, 3});
  auto r = row.getHandle<float>();
  r.at({0, 0}) = 1;
  r.at({0, 1}) = 2;
  r.at({0, 2}) = 3;
  big.getHandle<float>().insertTensors(r, {1, 0}, 3, 0);
  const std::vector<float> expected = {0, 0, 0, 1, 2, 3, 1, 2, 3, 1, 2, 3};
  auto h = big.getHandle<float>();
  EXPECT_EQ(std::vector<float>(h.begin(), h.end()), expected);
}

TEST(TensorSlicesDeathTest, CopiesOutsideTheTensorAreFatal) {
  Tensor big(ElemKind::FloatTy, {4, 3});
  Tensor slice(ElemKind::FloatTy, {2, 3});
  Tensor flat(ElemKind::FloatTy, {6});
  auto b = big.getHandle<float>();
  auto s = slice.getHandle<float>();
  auto f = flat.getHandle<float>();
  // A slice of 2 rows at row 3 would end at 5, past the 4 rows of the tensor. EXPECT_DEATH runs
  // the call in a child process, so the tensors here are unchanged for the checks that follow.
  EXPECT_DEATH(b.insertTensors(s, {3, 0}), "reaches past dimension 0");
  EXPECT_DEATH(b.insertTensors(s, {0, 0}, 3, 0), "reaches past dimension 0");
  EXPECT_DEATH(b.insertTensors(s, {0, 0}, 2, 1), "reaches past dimension 1");
  // Axes of a two-dimensional tensor are 0 and 1, so 2 is rejected even though a single copy would
  // not be shifted.
  EXPECT_DEATH(b.insertTensors(s, {0, 0}, 1, 2), "axis");
  EXPECT_DEATH(b.insertTensors(f, {0, 0}), "rank");
  EXPECT_DEATH(b.insertTensors(s, {0}), "one offset per dimension");
  EXPECT_DEATH(b.extractTensors(s, {3, 0}), "reaches past dimension 0");
  Tensor partial;
  // Twelve floats take 48 bytes, so a size of 8 leaves a tensor whose type promises more elements
  // than its buffer holds. The box itself would fit at {0, 0}; the short buffer alone makes the
  // insertion fatal.
  partial.reset(Type(ElemKind::FloatTy, {4, 3}), 8);
  auto p = partial.getHandle<float>();
  EXPECT_DEATH(p.insertTensors(s, {0, 0}), "hold all their elements");
}

TEST(TensorSlices, OwnedSliceCopiesTheRun) {
  Tensor t(ElemKind::Int32ITy, {3, 4});
  auto h = t.getHandle<int32_t>();
  for (size_t i = 0; i < 12; ++i) {
    h.raw(i) = int32_t(i);
  }
  Tensor row = t.getOwnedSlice({1, 4}, {2, 0});
  EXPECT_FALSE(row.isUnowned());
  // Row 2 starts at 2 rows * 4 elements * 4 bytes = 32 bytes. A view would point exactly there; an
  // owned slice must not.
  EXPECT_NE(row.getUnsafePtr(), t.getUnsafePtr() + 32);
  EXPECT_EQ(row.getType(), Type(ElemKind::Int32ITy, {1, 4}));
  auto r = row.getHandle<int32_t>();
  EXPECT_EQ(std::vector<int32_t>(r.begin(), r.end()),
            (std::vector<int32_t>{8, 9, 10, 11}));
  // Slot 8 is element (2, 0), the first one of the sliced row. The value 100 stays in the source
  // and turns up again in the run checked below.
  h.raw(8) = 100; // the slice is a copy
  EXPECT_EQ(r.raw(0), 8);

  // A box that is not contiguous gives the run of bytes at its start.
  Tensor run = t.getOwnedSlice({2, 2}, {1, 1});
  auto u = run.getHandle<int32_t>();
  // The start (1, 1) is slot 1 * 4 + 1 = 5, and four consecutive slots follow: 5, 6, 7 and slot 8,
  // now 100. The true 2 by 2 box would have been 5, 6, 9, 10.
  EXPECT_EQ(std::vector<int32_t>(u.begin(), u.end()),
            (std::vector<int32_t>{5, 6, 7, 100}));

  // A quantized slice keeps its scale and offset.
  Tensor q(ElemKind::Int8QTy, {4}, 0.25f, -2);
  q.zero();
  Tensor qs = q.getOwnedSlice({2}, {1});
  EXPECT_EQ(qs.getType(), Type(ElemKind::Int8QTy, {2}, 0.25f, -2));
}

TEST(TensorSlices, ConsecutiveSlicesWrapAround) {
  Tensor source(ElemKind::Int64ITy, {4, 2});
  auto s = source.getHandle<int64_t>();
  for (size_t i = 0; i < 8; ++i) {
    // Gives each slice its own pair of values, (0, 1), (12, 13), (24, 25) and (36, 37), so a wrong
    // slice or column cannot match by chance.
    s.raw(i) = int64_t(i) + 10 * int64_t(i / 2);
  }
  // Destination slice j takes source slice (start + j) modulo 4. A start past the end wraps as
  // well: 5 gives 1, 2, 3.
  struct {
    size_t start;
    std::vector<size_t> slices;
  } cases[] = {{2, {2, 3, 0}}, {0, {0, 1, 2}}, {5, {1, 2, 3}}, {3, {3, 0, 1}}};
  for (const auto &c : cases) {
    Tensor dest(ElemKind::Int64ITy, {3, 2});
    dest.copyConsecutiveSlices(&source, c.start);
    auto d = dest.getHandle<int64_t>();
    for (size_t j = 0; j < 3; ++j) {
      EXPECT_EQ(d.at({dim_t(j), 0}), s.at({dim_t(c.slices[j]), 0}))
          << c.start;
      EXPECT_EQ(d.at({dim_t(j), 1}), s.at({dim_t(c.slices[j]), 1}))
          << c.start;
    }
  }
  Tensor empty(ElemKind::Int64ITy, {0, 2});
  empty.copyConsecutiveSlices(&source, 1); // nothing to copy
}

// A slice is one step along the first dimension, so its size is the product of the others: 3
// floats in the source against 2 in the destination.
TEST(TensorSlicesDeathTest, ConsecutiveSlicesOfAnotherSizeAreFatal) {
  Tensor source(ElemKind::FloatTy, {4, 3});
  Tensor dest(ElemKind::FloatTy, {2, 2});
  EXPECT_DEATH(dest.copyConsecutiveSlices(&source, 0), "differ in size");
  // Here the slice sizes agree at 2, so it is the lack of any source slice to wrap around to that
  // is fatal.
  Tensor none(ElemKind::FloatTy, {0, 2});
  EXPECT_DEATH(dest.copyConsecutiveSlices(&none, 0), "has none");
}

TEST(Tensor, ReleaseDropsTheDataButKeepsTheType) {
  Tensor t(ElemKind::FloatTy, {2, 3});
  t.release();
  EXPECT_EQ(t.getUnsafePtr(), nullptr);
  EXPECT_TRUE(t.isUnowned());
  EXPECT_EQ(t.getResidency(), nullptr);
  EXPECT_EQ(t.getType(), Type(ElemKind::FloatTy, {2, 3}));
  // The size follows from the type, 2 * 3 * 4 = 24 bytes, and is still reported although the
  // pointer is null. After a release, a nonzero size therefore does not mean there is data to
  // read.
  EXPECT_EQ(t.getUnpaddedSizeInBytes(), 24u);

  // Releasing a view leaves its source's buffer and record alone.
  Tensor src(ElemKind::FloatTy, {4});
  src.getHandle<float>().clear(2.0f);
  const DeviceResidencyRecord *rec = src.getResidency();
  {
    // The inner scope ends the view's life before the checks, so both its release and its
    // destructor must leave the source alone.
    Tensor view = src.getUnowned();
    view.release();
  }
  EXPECT_EQ(src.getResidency(), rec);
  EXPECT_EQ(src.getHandle<float>().raw(3), 2.0f);
}

//===----------------------------------------------------------------------===//
// Initialisation
//===----------------------------------------------------------------------===//

template <class T> std::vector<T> slotsOf(const Tensor &t) {
  // T is the storage type and need not be the element type: float16 is read as uint16_t to compare
  // bits. Bools are read as uint8_t, since std::vector<bool> has no data(). Padding slots are
  // included.
  std::vector<T> out(t.getUnpaddedSizeInBytes() / sizeof(T));
  // A tensor without elements may have a null buffer, and memcpy must not be given a null pointer
  // even for zero bytes.
  if (!out.empty()) {
    std::memcpy(out.data(), t.getUnsafePtr(), out.size() * sizeof(T));
  }
  return out;
}

TEST(TensorInit, ZeroWritesTheStoredZeroEverywhere) {
  // A quantized value is scale * (stored - offset), so real zero is stored as the offset itself:
  // -2 in 16 bits is 0xFFFE, low byte first FE FF. The Int8QTy case has two rows of one byte, each
  // padded to two, hence four bytes of 0x80.
  struct {
    Type type;
    std::vector<uint8_t> bytes;
    const char *why;
  } cases[] = {
      {Type(ElemKind::FloatTy, {}), {0, 0, 0, 0}, "no dimensions: one element"},
      {Type::newShape(Type(ElemKind::Int8QTy, {1}, 1.0f, -128), {2, 1}, {2, 1}),
       {0x80, 0x80, 0x80, 0x80},
       "i8 offset -128, padding included"},
      {Type(ElemKind::Int16QTy, {2}, 1.0f, -2), {0xFE, 0xFF, 0xFE, 0xFF},
       "i16 offset -2"},
      {Type(ElemKind::Int32QTy, {1}, 1.0f, 7), {7, 0, 0, 0}, "i32 offset 7"},
      {Type(ElemKind::Int64QTy, {1}, 1.0f, 7),
       {0, 0, 0, 0, 0, 0, 0, 0},
       "i64 ignores its offset"},
      {Type(ElemKind::UInt4FusedQTy, {1, 9}, 1.0f, 0),
       {0, 0, 0, 0, 0, 0, 0, 0, 0},
       "ui4fused clears scale and offset too"},
      {Type(ElemKind::UInt4FusedFP16QTy, {1, 5}, 1.0f, 0),
       {0, 0, 0, 0, 0},
       "ui4fusedfp16 clears scale and offset too"},
      {Type(ElemKind::BoolTy, {3}), {0, 0, 0}, "bool"},
  };
  for (const auto &c : cases) {
    Tensor t(c.type);
    // A nonzero fill makes a byte that zero() skips stand out against the expected zeros.
    std::memset(t.getUnsafePtr(), 0x5A, t.getUnpaddedSizeInBytes());
    t.zero();
    EXPECT_EQ(slotsOf<uint8_t>(t), c.bytes) << c.why;
  }
  Tensor none(ElemKind::Int8QTy, {0, 3}, 1.0f, 9);
  none.zero(); // no buffer, nothing written
}

/// A "ui8fused" or "ui8fusedfp16" row of 2 data bytes with \p scale and
/// \p offset, zeroed; returns its bytes.
template <class P>
std::vector<uint8_t> zeroFusedRow(ElemKind kind, float scale, float offset,
                                  bool reset) {
  // The row is 2 data bytes followed by scale and offset, 10 bytes for float and 6 for float16.
  // The type's own scale 1 and offset 0 differ from most of the row's parameters, so using them
  // instead would give the wrong byte.
  Tensor t(kind, {1, 2 + 2 * sizeof(P)}, 1.0f, 0);
  const P params[2] = {P(scale), P(offset)};
  std::memset(t.getUnsafePtr(), 0x77, 2);
  std::memcpy(t.getUnsafePtr() + 2, params, sizeof(params));
  t.zero(reset);
  return slotsOf<uint8_t>(t);
}

// Appends scale and then offset as raw float bytes, the order in which a fused row stores them.
// Since it extends the given bytes, nested calls build several rows.
std::vector<uint8_t> withParams(std::vector<uint8_t> data, float scale,
                                float offset) {
  uint8_t p[8];
  std::memcpy(p, &scale, 4);
  std::memcpy(p + 4, &offset, 4);
  data.insert(data.end(), p, p + 8);
  return data;
}

// Takes the float16 parameters as bit patterns and stores the low byte first, so 0x3801 becomes 01
// 38.
std::vector<uint8_t> withHalfParams(std::vector<uint8_t> data, uint16_t scale,
                                    uint16_t offset) {
  data.push_back(uint8_t(scale));
  data.push_back(uint8_t(scale >> 8));
  data.push_back(uint8_t(offset));
  data.push_back(uint8_t(offset >> 8));
  return data;
}

TEST(TensorInit, ZeroOfFusedRowsUsesEachRowsParameters) {
  const ElemKind u8 = ElemKind::UInt8FusedQTy;
  // Without reset, the data byte is -offset / scale rounded to the nearest integer, ties to even,
  // and limited to 0 to 255: 10 / 0.5 = 20, while 300 ends at 255. With reset, the parameters are
  // replaced and the old ones have no influence on the data.
  struct {
    float scale, offset;
    bool reset;
    std::vector<uint8_t> expected;
    const char *why;
  } cases[] = {
      {0.5f, -10.0f, false, withParams({20, 20}, 0.5f, -10.0f),
       "-offset / scale, parameters kept"},
      {0.5f, -10.0f, true, withParams({0, 0}, 1.0f, 0.0f),
       "reset: scale 1, offset 0, data 0"},
      {1.0f, -2.5f, false, withParams({2, 2}, 1.0f, -2.5f), "2.5 rounds to 2"},
      {1.0f, -3.5f, false, withParams({4, 4}, 1.0f, -3.5f), "3.5 rounds to 4"},
      {1.0f, 5.0f, false, withParams({0, 0}, 1.0f, 5.0f),
       "a negative zero byte becomes 0"},
      {1.0f, -300.0f, false, withParams({255, 255}, 1.0f, -300.0f),
       "a zero beyond the byte becomes 255"},
      {0.0f, 0.0f, false, withParams({0, 0}, 0.0f, 0.0f), "0 / 0 gives 0"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(zeroFusedRow<float>(u8, c.scale, c.offset, c.reset), c.expected)
        << c.why;
  }
  const ElemKind f16 = ElemKind::UInt8FusedFP16QTy;
  // float16 0.50048828125 (0x3801) and -3.25390625 (0xC282): the float
  // quotient 6.5015 would round to 7, the float16 quotient is 6.5 and gives
  // the even 6.
  EXPECT_EQ(zeroFusedRow<float16>(f16, 0.50048828125f, -3.25390625f, false),
            withHalfParams({6, 6}, 0x3801, 0xC282));
  // 0x3C00 is 1.0 in float16, so a reset writes the same scale and offset as for float rows, in
  // half the bytes.
  EXPECT_EQ(zeroFusedRow<float16>(f16, 0.5f, -10.0f, true),
            withHalfParams({0, 0}, 0x3C00, 0x0000));
  // A row with no data bytes only has its parameters reset.
  Tensor narrow(u8, {2, 8}, 1.0f, 0);
  // Two rows of 8 bytes are all parameters, so these 16 bytes are the whole buffer.
  std::memset(narrow.getUnsafePtr(), 0x11, 16);
  narrow.zero(true);
  EXPECT_EQ(slotsOf<uint8_t>(narrow),
            withParams(withParams({}, 1.0f, 0.0f), 1.0f, 0.0f));
}

TEST(TensorInit, ZeroVisitsPaddedFusedRowsByTheirStride) {
  // Rows of 10 bytes padded to 16: row 1 starts at byte 16.
  Type ty = Type::newShape(Type(ElemKind::UInt8FusedQTy, {1}, 1.0f, 0),
                           {2, 10}, {16, 1});
  Tensor t(ty);
  std::memset(t.getUnsafePtr(), 0x33, 32);
  t.zero(true);
  auto bytes = slotsOf<uint8_t>(t);
  for (size_t row = 0; row < 2; ++row) {
    std::vector<uint8_t> got(bytes.begin() + row * 16,
                             bytes.begin() + row * 16 + 10);
    EXPECT_EQ(got, withParams({0, 0}, 1.0f, 0.0f)) << row;
    // Zeroing fused rows leaves padding alone, unlike the padded Int8QTy case above, where the
    // stored zero is written into the padding too.
    for (size_t pad = 10; pad < 16; ++pad) {
      EXPECT_EQ(bytes[row * 16 + pad], 0x33) << row; // padding untouched
    }
  }
}

TEST(TensorInitDeathTest, FusedTensorsNeedRowsWithParameters) {
  // Twelve bytes would have room for two float parameters, but with one dimension there are no
  // rows to hold them.
  Tensor flat(ElemKind::UInt8FusedQTy, {12}, 1.0f, 0);
  EXPECT_DEATH(flat.zero(), "needs two dimensions");
  Tensor narrow(ElemKind::UInt8FusedQTy, {2, 6}, 1.0f, 0);
  // Two float parameters take 8 bytes, so a row of 6 cannot hold them. Broadcast makes the same
  // check, as it too has to find where the data bytes end.
  EXPECT_DEATH(narrow.zero(), "rows of at least 8 bytes");
  PseudoRNG rng;
  EXPECT_DEATH(narrow.init(Tensor::InitKind::Broadcast, 1.0f, rng),
               "rows of at least 8 bytes");
}

template <class T>
std::vector<T> broadcast(ElemKind kind, llvm::ArrayRef<dim_t> dims, float v,
                         float scale = 1.0f, int32_t offset = 0) {
  PseudoRNG rng;
  Tensor t(kind, dims, scale, offset);
  // Known bytes from before the call let the fused cases show which positions broadcast leaves
  // alone. T selects how the result is read back, not how it is written.
  std::memset(t.getUnsafePtr(), 0x5A, t.getUnpaddedSizeInBytes());
  t.init(Tensor::InitKind::Broadcast, v, rng);
  return slotsOf<T>(t);
}

TEST(TensorInit, BroadcastStoresTheValueAsTheElementType) {
  using V32 = std::vector<int32_t>;
  // Fractions are cut toward zero, not rounded: 2.7 gives 2 and -2.7 gives -2.
  EXPECT_EQ(broadcast<int32_t>(ElemKind::Int32ITy, {2}, 2.7f), V32({2, 2}));
  EXPECT_EQ(broadcast<int32_t>(ElemKind::Int32QTy, {2}, -2.7f), V32({-2, -2}));
  EXPECT_EQ(broadcast<uint8_t>(ElemKind::UInt8QTy, {2}, 2.7f, 0.5f, 128),
            std::vector<uint8_t>({2, 2}))
      << "the offset is not applied";
  // Kinds narrower than 32 bits keep the low bits of the integer: 300 - 256 = 44, -129 is 0x7F in
  // its low byte, which is 127, and 70000 - 65536 = 4464. The 32-bit cases further down saturate
  // instead.
  EXPECT_EQ(broadcast<uint8_t>(ElemKind::UInt8QTy, {1}, 300.0f),
            std::vector<uint8_t>({44}))
      << "the low 8 bits of 300";
  EXPECT_EQ(broadcast<uint8_t>(ElemKind::UInt8ITy, {1}, 255.9f),
            std::vector<uint8_t>({255}));
  EXPECT_EQ(broadcast<int8_t>(ElemKind::Int8QTy, {1}, -129.0f),
            std::vector<int8_t>({127}))
      << "the low 8 bits of -129";
  EXPECT_EQ(broadcast<int16_t>(ElemKind::Int16QTy, {1}, 70000.0f),
            std::vector<int16_t>({4464}));
  EXPECT_EQ(broadcast<int64_t>(ElemKind::Int64ITy, {1}, -3.9f),
            std::vector<int64_t>({-3}));
  // Floats near 1e12 are 65536 apart, and the nearest one is 999999995904. The expected value is
  // that float, not the decimal literal.
  EXPECT_EQ(broadcast<int64_t>(ElemKind::Int64QTy, {1}, 1e12f),
            std::vector<int64_t>({999999995904}));
  EXPECT_EQ(broadcast<float>(ElemKind::FloatTy, {2}, 0.1f),
            std::vector<float>({0.1f, 0.1f}));
  // The value arrives as a float, so a double element holds 0.1f widened, not the closer double
  // 0.1.
  EXPECT_EQ(broadcast<double>(ElemKind::Float64Ty, {1}, 0.1f),
            std::vector<double>({double(0.1f)}));
  EXPECT_EQ(broadcast<uint16_t>(ElemKind::Float16Ty, {1}, 0.1f),
            std::vector<uint16_t>({0x2E66}));
  EXPECT_EQ(broadcast<uint16_t>(ElemKind::BFloat16Ty, {1}, 0.1f),
            std::vector<uint16_t>({0x3DCD}));
  // A bool is "value != 0", without cutting to an integer first: -0.0 equals 0 and gives 0, NaN
  // differs from everything and gives 1, and 0.5 gives 1 although it would be cut to 0.
  EXPECT_EQ(broadcast<uint8_t>(ElemKind::BoolTy, {3}, -0.0f),
            std::vector<uint8_t>({0, 0, 0}));
  EXPECT_EQ(broadcast<uint8_t>(ElemKind::BoolTy, {1}, nan),
            std::vector<uint8_t>({1}));
  EXPECT_EQ(broadcast<uint8_t>(ElemKind::BoolTy, {1}, 0.5f),
            std::vector<uint8_t>({1}));
  // Values beyond the integer range saturate instead of being undefined.
  EXPECT_EQ(broadcast<int32_t>(ElemKind::Int32ITy, {1}, 1e20f),
            V32({std::numeric_limits<int32_t>::max()}));
  EXPECT_EQ(broadcast<int32_t>(ElemKind::Int32ITy, {1}, -inf),
            V32({std::numeric_limits<int32_t>::min()}));
  EXPECT_EQ(broadcast<int32_t>(ElemKind::Int32ITy, {1}, nan), V32({0}));
}

TEST(TensorInit, BroadcastIntoFusedRowsWritesDataBytesOnly) {
  const uint8_t k = 0x5A; // the bytes before the broadcast
  // The parameters take the last 8 bytes of a row, or the last 4 for the FP16 kinds, so width 10
  // leaves 2 data bytes and width 8 none. 7.9 is cut to 7 and fills a whole byte, for the UInt4
  // kinds too, not one value per half byte.
  struct {
    ElemKind kind;
    dim_t width;
    std::vector<uint8_t> row;
  } cases[] = {
      {ElemKind::UInt8FusedQTy, 8, std::vector<uint8_t>(8, k)},
      {ElemKind::UInt8FusedQTy, 10, {7, 7, k, k, k, k, k, k, k, k}},
      {ElemKind::UInt4FusedQTy, 10, {7, 7, k, k, k, k, k, k, k, k}},
      {ElemKind::UInt8FusedFP16QTy, 6, {7, 7, k, k, k, k}},
      {ElemKind::UInt4FusedFP16QTy, 5, {7, k, k, k, k}},
  };
  for (const auto &c : cases) {
    // Two identical rows are expected, so that the parameters in the middle of the buffer are
    // checked as well as those at its end.
    std::vector<uint8_t> expected = c.row;
    expected.insert(expected.end(), c.row.begin(), c.row.end());
    EXPECT_EQ(broadcast<uint8_t>(c.kind, {2, c.width}, 7.9f), expected)
        << Type::getElementName(c.kind).str() << " " << c.width;
  }
}

TEST(TensorInit, BroadcastLeavesPaddingAlone) {
  PseudoRNG rng;
  Tensor t(Type::newShape(Type(ElemKind::Int16QTy, {1}, 1.0f, 0), {2, 3},
                          {8, 1}));
  // Three int16 elements take 6 bytes and are padded to 8, so slots 3 and 7 are padding. Filled
  // with 0xFF they read as -1 and must still do so afterwards.
  std::memset(t.getUnsafePtr(), 0xFF, t.getUnpaddedSizeInBytes());
  t.init(Tensor::InitKind::Broadcast, 9.0f, rng);
  EXPECT_EQ(slotsOf<int16_t>(t),
            std::vector<int16_t>({9, 9, 9, -1, 9, 9, 9, -1}));
}

TEST(TensorInit, UnknownInitKindChangesNothing) {
  PseudoRNG rng;
  Tensor t(ElemKind::FloatTy, {2});
  t.getHandle<float>().clear(3.0f);
  t.init(Tensor::InitKind(7), 1.0f, rng);
  t.init(Tensor::InitKind(-1), 1.0f, rng);
  EXPECT_EQ(slotsOf<float>(t), std::vector<float>({3.0f, 3.0f}));
  // Zero ignores the value and the generator.
  PseudoRNG copy = rng;
  t.init(Tensor::InitKind::Zero, 5.0f, rng);
  EXPECT_EQ(slotsOf<float>(t), std::vector<float>({0.0f, 0.0f}));
  // Equal next outputs show that the generator has not advanced. The comparison itself draws one
  // value from each.
  EXPECT_EQ(rng(), copy());
}

/// The Xavier value of one element drawn independently: two outputs x1, x2
/// give u = (x1 + x2 * 2^32) / 2^64 in [0, 1), then u * 2s - s.
double referenceXavier(PseudoRNG &ref, double s) {
  // The two draws are separate statements because their order matters: the first is the low half,
  // the second the high half, and operands of one expression have no fixed order.
  const double x1 = double(ref());
  const double x2 = double(ref());
  double u = (x1 + x2 * 4294967296.0) / 18446744073709551616.0;
  // If both draws are at or near their maximum, the sum rounds up to 2^64 in double and u becomes
  // 1. Stepping down to the next lower double keeps the half-open range.
  if (u >= 1.0) {
    u = std::nextafter(1.0, 0.0);
  }
  return u * (2 * s) - s;
}

TEST(TensorInit, XavierIsReproducibleAndWithinItsBounds) {
  // The bound is sqrt(3 / n) for filter size n: 3 gives 1, 12 gives sqrt(0.25) = 0.5, and 300.9 is
  // cut to 300 and gives sqrt(0.01) = 0.1.
  struct {
    float value;
    double bound;
  } cases[] = {{3.0f, 1.0}, {12.0f, 0.5}, {300.9f, 0.1}};
  for (const auto &c : cases) {
    // The filter size is the value cut to an integer.
    const double s = std::sqrt(3.0 / std::trunc(c.value));
    ASSERT_NEAR(s, c.bound, 1e-15);
    PseudoRNG rng;
    // The copy must be taken before init so that it replays the same outputs. The loop below then
    // uses two per element, in storage order.
    PseudoRNG ref = rng;
    Tensor t(ElemKind::FloatTy, {50, 20});
    t.init(Tensor::InitKind::Xavier, c.value, rng);
    auto h = t.getHandle<float>();
    for (float v : h) {
      // [-s, s) before the value is rounded to float.
      ASSERT_GE(v, -float(s));
      ASSERT_LE(v, float(s));
      ASSERT_EQ(v, float(referenceXavier(ref, s))) << c.value;
    }
    // Exactly two outputs per element.
    EXPECT_EQ(rng(), ref());

    // A default-constructed generator starts from the same state each time, so this one repeats
    // the first run.
    PseudoRNG again;
    Tensor u(ElemKind::FloatTy, {50, 20});
    u.init(Tensor::InitKind::Xavier, c.value, again);
    EXPECT_EQ(bytesOf(u), bytesOf(t)) << "same state, same contents";
  }
}

TEST(TensorInit, XavierOfHalfPrecisionRoundsTheFloat) {
  PseudoRNG rng;
  PseudoRNG ref = rng;
  Tensor h(ElemKind::Float16Ty, {64});
  h.init(Tensor::InitKind::Xavier, 3.0f, rng);
  for (float16 v : h.getHandle<float16>()) {
    // The draw is rounded twice, from double to float and then to 16 bits, and the reference must
    // do the same to match bit for bit. A filter size of 3 gives the bound 1.0.
    ASSERT_EQ(v.getBits(), float16(float(referenceXavier(ref, 1.0))).getBits());
  }
  // rng and ref have both advanced by 128 outputs here, so the second half starts in step without
  // a new copy.
  Tensor b(ElemKind::BFloat16Ty, {64});
  b.init(Tensor::InitKind::Xavier, 3.0f, rng);
  for (bfloat16 v : b.getHandle<bfloat16>()) {
    ASSERT_EQ(v.getBits(),
              bfloat16(float(referenceXavier(ref, 1.0))).getBits());
  }
}

TEST(TensorInit, XavierEdgeCases) {
  PseudoRNG rng;
  Tensor t(ElemKind::FloatTy, {4});
  // 3 / 0 is infinity, so the bound is infinite too, and u * inf - inf is NaN for any u.
  t.init(Tensor::InitKind::Xavier, 0.0f, rng);
  for (float v : t.getHandle<float>()) {
    EXPECT_TRUE(std::isnan(v)) << "a filter size of 0";
  }
  // Nothing is drawn for a tensor without elements.
  PseudoRNG copy = rng;
  Tensor empty(ElemKind::FloatTy, {0, 4});
  empty.init(Tensor::InitKind::Xavier, 3.0f, rng);
  EXPECT_EQ(rng(), copy());

  // A padded tensor draws for its real elements only, padding untouched.
  Tensor padded(Type::newShape(Type(ElemKind::FloatTy, {1}), {2, 3}, {16, 1}));
  std::memset(padded.getUnsafePtr(), 0, padded.getUnpaddedSizeInBytes());
  copy = rng;
  padded.init(Tensor::InitKind::Xavier, 3.0f, rng);
  // A row of 3 floats is 12 bytes padded to 16, or 4 slots, which makes slots 3 and 7 padding.
  auto slots = slotsOf<float>(padded);
  EXPECT_EQ(slots[3], 0.0f);
  EXPECT_EQ(slots[7], 0.0f);
  // Six real elements at two outputs each are 12 draws. Drawing for the 8 slots would take 16 and
  // leave the generators out of step.
  for (size_t i = 0; i < 12; ++i) {
    copy();
  }
  EXPECT_EQ(rng(), copy());
}

TEST(TensorInitDeathTest, XavierNeedsAFloatKind) {
  PseudoRNG rng;
  Tensor t(ElemKind::Int32ITy, {4});
  EXPECT_DEATH(t.init(Tensor::InitKind::Xavier, 3.0f, rng),
               "Xavier initialisation needs a float");
}

//===----------------------------------------------------------------------===//
// Randomization
//===----------------------------------------------------------------------===//

TEST(HandleRandomize, FloatsAreDrawnFromTheHalfOpenRange) {
  PseudoRNG rng;
  PseudoRNG ref = rng;
  Tensor t(ElemKind::FloatTy, {1000});
  t.getHandle<float>().randomize(-0.5f, 2.0f, rng);
  for (float v : t.getHandle<float>()) {
    ASSERT_GE(v, -0.5f);
    ASSERT_LT(v, 2.0f);
    // One output g per element: g / 2^32 in float, scaled onto the range.
    const float u = float(ref()) / 4294967296.0f;
    // Outputs close to 2^32 round up to it as floats, which would make u exactly 1 and v the
    // excluded bound 2.0. The minimum pulls u just below 1. 2.5 is the width of the range, 2.0 -
    // (-0.5).
    ASSERT_EQ(v, std::min(u, std::nextafter(1.0f, 0.0f)) * 2.5f - 0.5f);
  }
  // Equal bounds give that value everywhere.
  t.getHandle<float>().randomize(3.0f, 3.0f, rng);
  for (float v : t.getHandle<float>()) {
    ASSERT_EQ(v, 3.0f);
  }
  Tensor h(ElemKind::Float16Ty, {100});
  h.getHandle<float16>().randomize(-1.0f, 1.0f, rng);
  for (float16 v : h.getHandle<float16>()) {
    ASSERT_GE(float(v), -1.0f);
    // The upper bound is allowed here, since rounding a float just below 1 to float16 can give
    // 1.0.
    ASSERT_LE(float(v), 1.0f);
  }
}

/// The integer draw worked out independently: downscaling with rejection.
int64_t referenceInt(PseudoRNG &ref, int64_t low, int64_t high) {
  // The range -3 to 7 has r = 11 values, and scaling is 4294967295 / 11 = 390451572. r may be at
  // most 0xFFFFFFFF: at 2^32 scaling would be 0 and the loop below would never end.
  const uint64_t r = uint64_t(high - low) + 1;
  const uint64_t scaling = 0xFFFFFFFFull / r;
  uint64_t g;
  // Outputs from r * scaling upward are drawn again, so that each value has the same number of
  // outputs behind it. For r = 11 the limit is 4294967292, which rejects just the last four.
  do {
    g = ref();
  } while (g >= r * scaling);
  return low + int64_t(g / scaling);
}

TEST(HandleRandomize, IntegersCoverBothEndsOfTheRange) {
  PseudoRNG rng;
  PseudoRNG ref = rng;
  Tensor t(ElemKind::Int8QTy, {2000}, 0.5f, 1);
  t.getHandle<int8_t>().randomize(-3, 7, rng);
  std::set<int> seen;
  for (int8_t v : t.getHandle<int8_t>()) {
    ASSERT_EQ(v, referenceInt(ref, -3, 7));
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 11u) << "every value from -3 to 7, ends included";
  EXPECT_EQ(*seen.begin(), -3);
  EXPECT_EQ(*seen.rbegin(), 7);
  // The bounds are stored integers; scale 0.5 and offset 1 play no part in the draw and stay as
  // they were.
  EXPECT_EQ(t.getType().getScale(), 0.5f);

  Tensor b(ElemKind::BoolTy, {200});
  b.getHandle<bool>().randomize(0, 1, rng);
  // Read as bytes so that any stored value other than 0 and 1 would appear in the set. Comparing
  // whole sets also requires both values to occur.
  const std::vector<uint8_t> boolBytes = slotsOf<uint8_t>(b);
  EXPECT_EQ(std::set<uint8_t>(boolBytes.begin(), boolBytes.end()),
            (std::set<uint8_t>{0, 1}));

  // The widest range takes each output as it is.
  ref = rng;
  Tensor wide(ElemKind::Int64ITy, {8});
  wide.getHandle<int64_t>().randomize(std::numeric_limits<int32_t>::min(),
                                      std::numeric_limits<int32_t>::max(), rng);
  // This range has 2^32 values, which referenceInt cannot handle, so the expected value is the
  // lower bound plus the raw output.
  for (int64_t v : wide.getHandle<int64_t>()) {
    ASSERT_EQ(v, int64_t(std::numeric_limits<int32_t>::min()) +
                     int64_t(ref()));
  }
}

TEST(HandleRandomize, FusedRowsKeepTheirParametersWhereTheyAreBytes) {
  // kept is the number of bytes at the end of each row that randomize must leave alone. It is 0
  // for the UInt4 kinds, whose parameter bytes are drawn over like data.
  struct {
    ElemKind kind;
    size_t kept;
  } cases[] = {{ElemKind::UInt8FusedQTy, 8},
               {ElemKind::UInt8FusedFP16QTy, 4},
               {ElemKind::UInt4FusedQTy, 0},
               {ElemKind::UInt4FusedFP16QTy, 0}};
  for (const auto &c : cases) {
    PseudoRNG rng;
    Tensor t(c.kind, {20, 12}, 1.0f, 0);
    // 0xAB is 171, outside 0 to 10, so a data byte that was never drawn cannot be counted as in
    // range.
    std::memset(t.getUnsafePtr(), 0xAB, 240);
    t.getHandle<uint8_t>().randomize(0, 10, rng);
    auto bytes = slotsOf<uint8_t>(t);
    size_t keptUnchanged = 0, drawnInRange = 0;
    for (size_t r = 0; r < 20; ++r) {
      for (size_t col = 0; col < 12; ++col) {
        const uint8_t v = bytes[r * 12 + col];
        // Selects the last kept columns without subtracting: for kept = 8 these are columns 4 to
        // 11, and for kept = 0 there are none.
        if (col + c.kept >= 12) {
          keptUnchanged += v == 0xAB;
        } else {
          drawnInRange += v <= 10;
        }
      }
    }
    EXPECT_EQ(keptUnchanged, 20 * c.kept) << Type::getElementName(c.kind).str();
    EXPECT_EQ(drawnInRange, 20 * (12 - c.kept))
        << Type::getElementName(c.kind).str();
  }
}

TEST(HandleRandomizeDeathTest, ReversedBoundsAreFatal) {
  PseudoRNG rng;
  Tensor t(ElemKind::Int32ITy, {4});
  EXPECT_DEATH(t.getHandle<int32_t>().randomize(5, 4, rng), "reversed");
}

TEST(HandleMinMaxArg, FirstSmallestAndFirstLargest) {
  auto run = [](std::vector<float> values) {
    Tensor t(ElemKind::FloatTy, {dim_t(values.size())});
    std::memcpy(t.getUnsafePtr(), values.data(), values.size() * 4);
    return t.getHandle<float>().minMaxArg();
  };
  using P = std::pair<size_t, size_t>;
  // Ties go to the lowest index: 1 stands at 1 and 3, and 9 at 5 and 7, so the result is (1, 5),
  // smallest first.
  EXPECT_EQ(run({3, 1, 4, 1, 5, 9, 2, 9}), P(1, 5));
  EXPECT_EQ(run({7}), P(0, 0));
  EXPECT_EQ(run({5, 7}), P(0, 1));
  EXPECT_EQ(run({5, 3}), P(1, 0));
  EXPECT_EQ(run({2, 2, 2}), P(0, 0));
  // Comparisons with NaN are false, so nothing replaces a NaN taken as the starting value, and a
  // later NaN replaces nothing.
  EXPECT_EQ(run({nan, 1, 2}), P(0, 0)) << "a first NaN stays";
  EXPECT_EQ(run({1, nan, -inf, inf}), P(2, 3)) << "later NaNs never win";

  Tensor h(ElemKind::Float16Ty, {3});
  auto hh = h.getHandle<float16>();
  hh.raw(0) = -1.0f;
  hh.raw(1) = 2.0f;
  hh.raw(2) = -3.0f;
  EXPECT_EQ(hh.minMaxArg(), P(2, 1)) << "float16 compares as float";

  Tensor u(ElemKind::UInt8QTy, {3}, 1.0f, 0);
  auto uh = u.getHandle<uint8_t>();
  uh.raw(0) = 200;
  uh.raw(1) = 100;
  uh.raw(2) = 250;
  // As signed bytes these would be -56, 100 and -6, and the answer would be (0, 1).
  EXPECT_EQ(uh.minMaxArg(), P(1, 2)) << "unsigned bytes compare unsigned";

  Tensor empty(ElemKind::Int32ITy, {0});
  // An empty tensor also answers (0, 0), though it has no element 0, so a caller has to check for
  // emptiness before using the indices.
  EXPECT_EQ(empty.getHandle<int32_t>().minMaxArg(), P(0, 0));
}

TEST(HandleMinMaxArg, PaddingIsNeverExamined) {
  Tensor t(Type::newShape(Type(ElemKind::Int16QTy, {1}, 1.0f, 0), {2, 3},
                          {8, 1}));
  // The extremes 30000 and -30000 sit in the padding slots 3 and 7. The result counts slots,
  // padding included: 8 is the fifth real element, at index 4, but lies in slot 5.
  const int16_t slots[] = {5, -2, 7, 30000, 1, 8, 0, -30000};
  std::memcpy(t.getUnsafePtr(), slots, sizeof(slots));
  // Slot indices of the real elements -2 and 8.
  EXPECT_EQ(t.getHandle<int16_t>().minMaxArg(), std::make_pair(size_t(1),
                                                               size_t(5)));
}

//===----------------------------------------------------------------------===//
// Tiling and contiguity
//===----------------------------------------------------------------------===//

Tensor floatTensor(llvm::ArrayRef<dim_t> dims, std::vector<float> values) {
  // values must hold exactly as many floats as dims describe, since the copy length comes from
  // values and not from the tensor.
  Tensor t(ElemKind::FloatTy, dims);
  std::memcpy(t.getUnsafePtr(), values.data(), values.size() * 4);
  return t;
}

TEST(TensorTiling, PeriodsAlongAnAxis) {
  const std::vector<float> rowsEqual = {1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3};
  std::vector<float> lastRowDiffers = rowsEqual;
  // Index 10 is row 3, column 1, so rows 0 to 2 still agree and the mismatch is found only by
  // reading to the end.
  lastRowDiffers[10] = 9;
  const std::vector<float> period2 = {1, 2, 1, 2, 1, 2};
  const std::vector<float> period4 = {1, 2, 3, 4, 1, 2};
  std::vector<float> withNaN = rowsEqual;
  // Column 1 is NaN in all four rows, so the rows are identical bit for bit and still must not
  // count as equal.
  withNaN[1] = nan;
  withNaN[4] = nan;
  withNaN[7] = nan;
  withNaN[10] = nan;
  std::vector<float> withInf = rowsEqual;
  withInf[0] = withInf[3] = withInf[6] = withInf[9] = inf;
  // size is the tile length along axis; an axis that is not a multiple of it can be tiled only
  // when fractional is set. With size equal to the axis length there is no second tile to compare,
  // so even NaN passes. Infinity fails because inf - inf is NaN, not 0.
  struct {
    std::vector<dim_t> dims;
    std::vector<float> values;
    unsigned axis;
    dim_t size;
    bool fractional, tiled;
    const char *why;
  } cases[] = {
      {{4, 3}, rowsEqual, 0, 1, false, true, "every row equals the first"},
      {{4, 3}, lastRowDiffers, 0, 1, false, false, "one element of row 3"},
      {{4, 3}, lastRowDiffers, 0, 4, false, true, "the whole axis is a tile"},
      {{4, 3}, lastRowDiffers, 0, 2, false, false, "period 2 broken"},
      {{4, 3}, rowsEqual, 1, 1, false, false, "columns differ"},
      {{6}, period2, 0, 2, false, true, "period 2"},
      {{6}, period2, 0, 4, false, false, "6 is not a multiple of 4"},
      {{6}, period2, 0, 3, false, false, "1 2 1 is not 2 1 2"},
      {{6}, period4, 0, 4, true, true, "a last tile cut short"},
      {{6}, period4, 0, 4, false, false, "not fractional"},
      {{4, 3}, withNaN, 0, 1, false, false, "NaN never matches"},
      {{4, 3}, withNaN, 0, 4, false, true, "unless the axis is one tile"},
      {{4, 3}, withInf, 0, 1, false, false, "infinity never matches"},
      {{2, 3, 2}, {1, 2, 1, 2, 1, 2, 3, 4, 3, 4, 3, 4}, 1, 1, false, true,
       "a middle axis"},
  };
  for (const auto &c : cases) {
    Tensor t = floatTensor(c.dims, c.values);
    EXPECT_EQ(t.isTiled(c.axis, c.size, c.fractional), c.tiled) << c.why;
  }
}

TEST(TensorTiling, EveryKindComparesItsStoredValues) {
  struct {
    ElemKind kind;
    std::vector<uint8_t> bytes; // two rows of two elements
    bool tiled;
  } cases[] = {
      {ElemKind::Int8QTy, {1, 0xFF, 1, 0xFF}, true},
      {ElemKind::Int8QTy, {1, 0xFF, 1, 0xFE}, false},
      {ElemKind::UInt8QTy, {9, 9, 9, 8}, false},
      {ElemKind::BoolTy, {1, 0, 1, 0}, true},
      {ElemKind::BoolTy, {1, 0, 2, 0}, false},
      {ElemKind::Int16QTy, {1, 2, 3, 4, 1, 2, 3, 4}, true},
      {ElemKind::Int32ITy, {1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8},
       true},
      {ElemKind::Int64ITy,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 1, 2, 3, 4, 5, 6, 7,
        1, 2, 3, 4, 5, 6, 7, 8, 9, 1, 2, 3, 4, 5, 6, 8},
       false},
      // float16 0x7C00 is infinity: it never matches.
      {ElemKind::Float16Ty, {0, 0x3C, 0, 0x40, 0, 0x3C, 0, 0x40}, true},
      {ElemKind::Float16Ty, {0, 0x7C, 0, 0x40, 0, 0x7C, 0, 0x40}, false},
      // 0.0 and -0.0 differ by 0.
      {ElemKind::FloatTy, {0, 0, 0, 0, 0, 0, 0x80, 0x3F,
                           0, 0, 0, 0x80, 0, 0, 0x80, 0x3F},
       true},
  };
  for (const auto &c : cases) {
    Tensor t(c.kind, {2, 2}, 1.0f, 0);
    // The byte lists are typed by hand for each kind; this stops a list of the wrong length before
    // it is copied over the buffer.
    ASSERT_EQ(t.getUnpaddedSizeInBytes(), c.bytes.size());
    std::memcpy(t.getUnsafePtr(), c.bytes.data(), c.bytes.size());
    // Axis 0 with size 1 compares row 1 with row 0. Integers are compared at full width: the two
    // Int64ITy rows differ in the last byte alone, the highest one of their second element.
    EXPECT_EQ(t.isTiled(0, 1), c.tiled) << Type::getElementName(c.kind).str();
  }
}

TEST(TensorTiling, PaddedTensorsAreReadThroughTheirStrides) {
  Tensor t(Type::newShape(Type(ElemKind::FloatTy, {1}), {3, 2}, {16, 1}));
  // Rows (1, 2) with different garbage in the padding.
  const float slots[] = {1, 2, 100, 200, 1, 2, 300, 400, 1, 2, 500, 600};
  // Each row is 2 floats padded to 16 bytes, or 4 slots. A comparison over consecutive slots would
  // meet the differing garbage and fail.
  std::memcpy(t.getUnsafePtr(), slots, sizeof(slots));
  EXPECT_TRUE(t.isTiled(0, 1));
}

TEST(TensorTiling, ListsOfAxes) {
  using Axes = llvm::ArrayRef<unsigned>;
  using Sizes = llvm::ArrayRef<dim_t>;
  Tensor t = floatTensor({2, 4}, {1, 2, 1, 2, 1, 2, 1, 2});
  // Axes and sizes are paired by position, and all pairs must hold: the rows are equal, and each
  // row has period 2. The next line fails on its second pair alone.
  EXPECT_TRUE(t.isTiled(Axes({0, 1}), Sizes({1, 2})));
  EXPECT_FALSE(t.isTiled(Axes({0, 1}), Sizes({1, 1})));
  // With no axes there is nothing that could fail, so the answer is true.
  EXPECT_TRUE(t.isTiled(Axes(), Sizes()));
  // The first tile is 1 2 1, and the cut-off second one starts with 2 where 1 is needed. Allowing
  // a fraction lifts the multiple rule, not the match of what remains.
  EXPECT_FALSE(t.isTiled(Axes({1}), Sizes({3}), /*fractional=*/true));
  EXPECT_TRUE(t.isTiled(Axes({1}), Sizes({2}), /*fractional=*/true));
}

TEST(TensorTiling, SliceContiguity) {
  // After leading ones, a single dimension may be shorter than the tensor's; those behind it must
  // be complete. {1, 1, 5, 8} is cut at 5 and has all 8 of the last, but {1, 2, 5, 8} is cut at 2
  // and again at 5, which leaves gaps. A single element is contiguous anywhere.
  struct {
    std::vector<dim_t> slice, tensor;
    bool contiguous;
  } cases[] = {
      {{1, 1, 5, 8}, {4, 3, 10, 8}, true},
      {{1, 2, 5, 8}, {4, 3, 10, 8}, false},
      {{3, 10, 8}, {4, 10, 8}, true},
      {{3, 10, 7}, {4, 10, 8}, false},
      {{1, 1, 1}, {4, 10, 8}, true},
      {{}, {}, true},
      {{4, 10, 8}, {4, 10, 8}, true},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(isSliceContiguous(c.slice, c.tensor), c.contiguous);
  }
}

} // namespace
