/*
 * Exercises `Tensor` and its handles through their public calls, checking who owns a buffer, how
 * many bytes it really holds and where its data lives. Two ideas recur: a tensor's type may
 * describe more elements than its buffer holds, and a view borrows both the buffer and the
 * residency record of its source. Tests build small tensors, write known values through a handle
 * or by raw address, then compare pointers, sizes and iterated elements. `RecordingDevice` stands
 * in for hardware: it logs each request and fails both kinds of transfer, so the residency tests
 * can observe the calls and the state left after an error.
 */
#include "tarq/Base/Tensor.h"

#include "LogCapture.h"

#include "gtest/gtest.h"

#include <cstring>
#include <malloc.h>
#include <vector>

using namespace tarq;

namespace {

bool isAligned64(const void *p) {
  return reinterpret_cast<uintptr_t>(p) % 64 == 0;
}

TEST(Tensor, ConstructionOwnsAnAlignedHostBuffer) {
  Tensor t(ElemKind::FloatTy, {2, 3});
  EXPECT_TRUE(isAligned64(t.getUnsafePtr()));
  EXPECT_EQ(t.getUnpaddedSizeInBytes(), 24u);
  EXPECT_FALSE(t.isUnowned());
  ASSERT_NE(t.getResidency(), nullptr);
  EXPECT_EQ(t.getResidency()->state,
            DeviceResidencyRecord::ResidencyState::OnHost);
  EXPECT_FALSE(t.isDeviceResident());

  Tensor empty;
  EXPECT_EQ(empty.getUnsafePtr(), nullptr);
  EXPECT_EQ(empty.getElementType(), ElemKind::Int64ITy);
  EXPECT_EQ(empty.getUnpaddedSizeInBytes(), 0u);
  EXPECT_EQ(empty.getResidency(), nullptr);
}

TEST(Tensor, ResetKeepsTheBufferOnlyForTheSameTypeAndSize) {
  Tensor t(ElemKind::FloatTy, {2, 3});
  t.getHandle<float>().raw(0) = 42;
  char *buf = t.getUnsafePtr();

  // Equal type and size make `reset` keep the contents too: the 42 survives, so a caller must not
  // count on `reset` to clear old data.
  t.reset(Type(ElemKind::FloatTy, {2, 3}));
  EXPECT_EQ(t.getUnsafePtr(), buf);
  EXPECT_EQ(t.getHandle<float>().raw(0), 42);

  Tensor q(ElemKind::Int8QTy, {4}, 1.0f, 0);
  // The two addresses are never compared, because an allocator may hand a freed address out again
  // and equality would prove nothing.
  char *qbuf = q.getUnsafePtr();
  q.reset(Type(ElemKind::Int8QTy, {4}, 1.0f, 1));
  EXPECT_EQ(q.getType().getOffset(), 1);
  (void)qbuf; // reallocated: the offset is part of the type

  Tensor fused(ElemKind::UInt8FusedQTy, {2, 16}, 1.0f, 0);
  char *fbuf = fused.getUnsafePtr();
  // Scales 1.0 and 9.0 do not make two fused types differ here, so `reset` finds nothing to change
  // and the new scale is dropped.
  fused.reset(Type(ElemKind::UInt8FusedQTy, {2, 16}, 9.0f, 0));
  EXPECT_EQ(fused.getUnsafePtr(), fbuf);
  EXPECT_EQ(fused.getType().getScale(), 1.0f); // the old type stays
}

TEST(Tensor, ResetOfEmptyAndZeroSizedTensors) {
  Tensor t;
  // The type matches what the default tensor already reports, but the held size is 0 and the
  // wanted size 8, so a buffer must still be allocated.
  t.reset(Type());
  EXPECT_NE(t.getUnsafePtr(), nullptr); // index64 scalar: 8 bytes

  Tensor zero(ElemKind::FloatTy, {2});
  // The second argument is a size in bytes and overrides the size of the type: 0 leaves a {2}
  // float tensor with no buffer.
  zero.reset(Type(ElemKind::FloatTy, {2}), 0);
  EXPECT_EQ(zero.getUnsafePtr(), nullptr);
  EXPECT_EQ(zero.getUnpaddedSizeInBytes(), 0u);
  zero.reset(Type(ElemKind::FloatTy, {0, 4}));
  EXPECT_EQ(zero.getUnsafePtr(), nullptr);
  EXPECT_EQ(zero.getRealNumElements(), 0u);
}

TEST(Tensor, PartialTensorsHoldFewerElements) {
  Tensor t;
  Type ty(ElemKind::FloatTy, {2, 3});
  // 12 bytes / 4 per float = 3 real elements out of the 6 in the shape. Handles must stop at the
  // 3, or iteration would run off the buffer.
  t.reset(ty, 12);
  EXPECT_EQ(t.getUnpaddedSizeInBytes(), 12u);
  EXPECT_EQ(t.getRealNumElements(), 3u);
  auto H = t.getHandle<float>();
  EXPECT_EQ(H.end() - H.begin(), 3);

  // Same type, but 24 bytes are wanted and 12 held. Comparing types alone would wrongly keep the
  // short buffer.
  t.reset(ty);
  EXPECT_EQ(t.getUnpaddedSizeInBytes(), 24u);
  EXPECT_EQ(t.getRealNumElements(), 6u);
}

TEST(Tensor, ResetOfAViewReallocatesOrKeepsBorrowing) {
  Tensor src(ElemKind::FloatTy, {2, 3});
  std::vector<char> before(src.getUnsafePtr(), src.getUnsafePtr() + 24);
  {
    Tensor view = src.getUnowned({3, 2});
    // Seven floats need 28 bytes, more than the 24 borrowed, so the view gets its own buffer and
    // becomes an owner.
    view.reset(Type(ElemKind::FloatTy, {7}));
    EXPECT_FALSE(view.isUnowned());
    EXPECT_NE(view.getUnsafePtr(), src.getUnsafePtr());
  }
  {
    Tensor view = src.getUnowned();
    // A matching type and size keep the borrowed pointer, yet the view receives a residency record
    // of its own. Before such a reset the two share one record.
    view.reset(src.getType());
    EXPECT_TRUE(view.isUnowned());
    EXPECT_EQ(view.getUnsafePtr(), src.getUnsafePtr());
    ASSERT_NE(view.getResidency(), nullptr);
    EXPECT_NE(view.getResidency(), src.getResidency());
  }
  // Destroying the views left the source whole.
  EXPECT_NE(src.getResidency(), nullptr);
  EXPECT_EQ(std::memcmp(before.data(), src.getUnsafePtr(), 24), 0);
}

TEST(Tensor, ViewsShareTheBufferAtTheirOffset) {
  Tensor t(ElemKind::FloatTy, {2, 3});
  auto H = t.getHandle<float>();
  for (unsigned i = 0; i < 6; ++i) {
    H.raw(i) = float(i);
  }
  // The offsets give the first element in the source: 1 * 3 + 0 = 3, which is 12 bytes in.
  Tensor row = t.getUnowned({3}, {1, 0});
  EXPECT_EQ(row.getUnsafePtr(), t.getUnsafePtr() + 12);
  EXPECT_EQ(row.getUnpaddedSizeInBytes(), 12u);
  EXPECT_EQ(row.getHandle<float>().at({0}), 3.0f);
  EXPECT_EQ(row.getResidency(), t.getResidency());

  Tensor reshaped = t.getUnowned({3, 2});
  EXPECT_EQ(reshaped.getUnsafePtr(), t.getUnsafePtr());
  EXPECT_EQ(reshaped.getUnpaddedSizeInBytes(), 24u);
  // Index {2, 1} in the (3, 2) shape is element 2 * 2 + 1 = 5 of the same flat data.
  EXPECT_EQ(reshaped.getHandle<float>().at({2, 1}), 5.0f);

  // A smaller view without offsets iterates over its own elements only.
  Tensor prefix = t.getUnowned({4});
  EXPECT_EQ(prefix.getRealNumElements(), 4u);
  std::vector<float> seen(prefix.getHandle<float>().begin(),
                          prefix.getHandle<float>().end());
  EXPECT_EQ(seen, (std::vector<float>{0, 1, 2, 3}));

  Tensor q(ElemKind::Int8QTy, {4}, 0.25f, -3);
  Tensor qv = q.getUnowned({2, 2});
  EXPECT_EQ(qv.getType().getScale(), 0.25f);
  EXPECT_EQ(qv.getType().getOffset(), -3);
}

TEST(Tensor, ViewsOfAPartialTensorKeepItsSize) {
  // Three of the six elements of a (2, 3) float tensor hold data.
  Tensor partial;
  partial.reset(Type(ElemKind::FloatTy, {2, 3}), 12);
  auto H = partial.getHandle<float>();
  for (unsigned i = 0; i < 3; ++i) {
    H.raw(i) = float(10 + i);
  }
  // `bytes` is the smaller of what the dimensions need and the 12 bytes held: {6} needs 24 and is
  // cut to 12, while {2} needs just 8.
  const struct {
    const char *why;
    std::vector<dim_t> dims;
    size_t bytes;
    std::vector<float> seen;
  } cases[] = {
      {"own dimensions", {2, 3}, 12, {10, 11, 12}},
      {"flattened", {6}, 12, {10, 11, 12}},
      {"reshaped", {3, 2}, 12, {10, 11, 12}},
      {"exactly the held elements", {3}, 12, {10, 11, 12}},
      {"fewer than the held elements", {2}, 8, {10, 11}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    Tensor view = partial.getUnowned(c.dims);
    EXPECT_TRUE(view.isUnowned());
    EXPECT_EQ(view.getUnsafePtr(), partial.getUnsafePtr());
    // The type keeps the full requested shape even when the buffer is shorter, so element counts
    // must come from `getRealNumElements`, not from the dimensions.
    EXPECT_EQ(view.getType().dims(), llvm::ArrayRef<dim_t>(c.dims));
    EXPECT_EQ(view.getUnpaddedSizeInBytes(), c.bytes);
    EXPECT_EQ(view.getRealNumElements(), c.seen.size());
    std::vector<float> seen(view.getHandle<float>().begin(),
                            view.getHandle<float>().end());
    EXPECT_EQ(seen, c.seen);
  }
  // The view of the whole partial tensor is as partial as its source.
  EXPECT_EQ(partial.getUnowned().getUnpaddedSizeInBytes(), 12u);
}

TEST(TensorDeathTest, ViewsMayNotReachPastTheirOwner) {
  Tensor t(ElemKind::FloatTy, {2, 3});
  EXPECT_DEATH(t.getUnowned({7}), "reaches past");
  // The start is element 1 * 3 + 1 = 4, and 4 + 3 = 7 exceeds the 6 elements. Each offset is in
  // range alone; it is the sum that fails.
  EXPECT_DEATH(t.getUnowned({3}, {1, 1}), "reaches past");
  EXPECT_DEATH(t.getUnowned({1}, {2, 0}), "reaches past");
  EXPECT_DEATH(t.getUnowned({1}, {1}), "one offset per dimension");
  Tensor padded(Type::newShape(Type(ElemKind::FloatTy, {1}), {2, 3}, {32, 1}));
  EXPECT_DEATH(padded.getUnowned({1}, {1, 0}), "unpadded");
  Tensor partial;
  partial.reset(Type(ElemKind::FloatTy, {2, 3}), 12);
  // The range covers bytes 12 to 24, which the type would allow but the 12-byte buffer does not.
  // The limit is the held size.
  EXPECT_DEATH(partial.getUnowned({3}, {1, 0}), "reaches past");
}

TEST(Tensor, PaddedTensorsIterateOverRealElementsOnly) {
  // Alignments are in bytes: a row of 3 floats takes 12 bytes and is padded to 32, so rows start 8
  // floats apart and two rows take 64 bytes.
  Tensor t(Type::newShape(Type(ElemKind::FloatTy, {1}), {2, 3}, {32, 1}));
  EXPECT_EQ(t.getSizeInBytes(), 64u);
  EXPECT_EQ(t.getRealNumElements(), 6u);
  auto H = t.getHandle<float>();
  // `raw` counts padding slots as well, hence 64 / 4 = 16 writes. The iterator then has to skip
  // slots 3 to 7 and 11 to 15.
  for (unsigned i = 0; i < 16; ++i) {
    H.raw(i) = float(i);
  }
  std::vector<float> seen(H.begin(), H.end());
  EXPECT_EQ(seen, (std::vector<float>{0, 1, 2, 8, 9, 10}));
  EXPECT_EQ(H.at({1, 2}), 10.0f);
}

TEST(Tensor, NewPaddedBuffersHoldZerosBetweenRows) {
  struct Case {
    const char *why;
    ElemKind kind;
    std::vector<dim_t> dims;
    std::vector<dim_t> alignments;
  };
  const Case cases[] = {
      {"float rows of 3 in 32 bytes", ElemKind::FloatTy, {2, 3}, {32, 1}},
      {"byte rows of 5 in 16 bytes", ElemKind::UInt8ITy, {3, 5}, {16, 1}},
      {"inner rows padded too", ElemKind::Float16Ty, {2, 2, 3}, {64, 8, 1}},
  };
  // The C library fills fresh memory with a non-zero byte meanwhile, so
  // that padding nothing wrote cannot read as zeros by chance (the address
  // sanitizer's allocator fills it too).
  struct Perturb {
    Perturb() { mallopt(M_PERTURB, 0x5A); }
    // The setting affects the whole process, so it is undone in a destructor, which also runs when
    // a failed ASSERT returns early.
    ~Perturb() { mallopt(M_PERTURB, 0); }
  } perturb;
  for (const Case &c : cases) {
    const Type ty = Type::newShape(Type(c.kind, {1}), c.dims, c.alignments);
    ASSERT_TRUE(ty.isPaddedType()) << c.why;
    const size_t bytes = ty.getSizeInBytes();
    const size_t elemSize = ty.getElementSize();
    Tensor t(ty);
    // Every element 0x11: what remains must be the padding, all zeros.
    std::vector<uint8_t> expected(bytes, 0);
    std::vector<dim_t> at(c.dims.size(), 0);
    // The count leaves padding out: 6, 15 and 12 elements for the three cases.
    for (size_t n = 0; n < t.getRealNumElements(); ++n) {
      // Strides are in elements, hence the factor `elemSize`. In the third case they are 32, 4 and
      // 1, so element {1, 1, 2} lies at (32 + 4 + 2) * 2 = byte 76.
      size_t offset = 0;
      for (size_t d = 0; d < at.size(); ++d) {
        offset += at[d] * ty.strides()[d] * elemSize;
      }
      std::memset(t.getUnsafePtr() + offset, 0x11, elemSize);
      std::memset(&expected[offset], 0x11, elemSize);
      // Steps `at` like an odometer, last dimension first: with dimensions {2, 2, 3}, {0, 0, 2}
      // wraps to 0 and carries into {0, 1, 0}. `d` is unsigned, so it is tested before being
      // decremented.
      for (size_t d = at.size(); d-- > 0;) {
        if (++at[d] < c.dims[d]) {
          break;
        }
        at[d] = 0;
      }
    }
    const auto *raw = reinterpret_cast<const uint8_t *>(t.getUnsafePtr());
    EXPECT_EQ(std::vector<uint8_t>(raw, raw + bytes), expected) << c.why;
  }
}

TEST(Handle, IteratorEdgeCases) {
  // No dimensions means one element, whereas a zero among the dimensions means none.
  Tensor scalar(ElemKind::FloatTy, {});
  auto S = scalar.getHandle<float>();
  S.raw(0) = 7;
  EXPECT_EQ(*S.begin(), 7.0f);
  EXPECT_EQ(S.end().getIndex(), 1u);

  Tensor none(ElemKind::FloatTy, {0, 3});
  auto N = none.getHandle<float>();
  EXPECT_TRUE(N.begin() == N.end());

  Tensor t(ElemKind::Int32ITy, {2, 3});
  auto H = t.getHandle<int32_t>();
  // Iterator arithmetic is clamped to the range 0 to 6, the element count, in both directions.
  EXPECT_EQ((H.begin() + 100).getIndex(), 6u);
  EXPECT_EQ((H.begin() + -5).getIndex(), 0u);
  auto end = H.end();
  ++end;
  EXPECT_TRUE(end == H.end());
  // A backward distance reads as 0, not -6, so the sign cannot be used to order two iterators.
  EXPECT_EQ(H.begin() - H.end(), 0);

  // The read-only iterator sees the same elements.
  const Tensor &ct = t;
  auto CH = ct.getHandle<int32_t>();
  // Written after `CH` was made: both handles look at the same buffer, with no copy in between.
  H.raw(4) = 11;
  EXPECT_EQ(*(CH.begin() + 4), 11);
}

TEST(Tensor, MoveTransfersEverything) {
  Tensor a(ElemKind::FloatTy, {4});
  char *buf = a.getUnsafePtr();
  const DeviceResidencyRecord *rec = a.getResidency();
  Tensor b = std::move(a);
  EXPECT_EQ(b.getUnsafePtr(), buf);
  EXPECT_EQ(b.getResidency(), rec);
  EXPECT_EQ(a.getUnsafePtr(), nullptr);
  // The moved-from tensor counts as unowned, as the buffer now belongs to `b`.
  EXPECT_TRUE(a.isUnowned());
  EXPECT_EQ(a.getResidency(), nullptr);
  EXPECT_EQ(a.getUnpaddedSizeInBytes(), 16u); // the old size stays

  Tensor c(ElemKind::Int8QTy, {8}, 1.0f, 0);
  // The target already owns an 8-byte buffer and has another type; the move replaces both pointer
  // and type.
  c = std::move(b);
  EXPECT_EQ(c.getUnsafePtr(), buf);
  EXPECT_EQ(c.getElementType(), ElemKind::FloatTy);
}

TEST(Tensor, ZeroUsesTheStoredFormOfZero) {
  Tensor f(ElemKind::FloatTy, {3});
  f.getHandle<float>().raw(1) = 5;
  f.zero();
  for (float v : f.getHandle<float>()) {
    EXPECT_EQ(v, 0.0f);
  }

  // A quantized value stands for scale * (stored - offset), so real zero is stored as the offset,
  // -3, not as 0.
  Tensor q(ElemKind::Int8QTy, {4}, 0.5f, -3);
  q.zero();
  for (int8_t v : q.getHandle<int8_t>()) {
    EXPECT_EQ(v, -3);
  }
  Tensor q32(ElemKind::Int32QTy, {2}, 0.5f, 77);
  q32.zero();
  EXPECT_EQ(q32.getHandle<int32_t>().raw(1), 77);

  // Each fused row: data bytes dequantize to 0 under that row's scale and
  // offset, which stay as they were.
  Tensor fused(ElemKind::UInt8FusedQTy, {2, 12}, 1.0f, 0);
  auto FH = fused.getHandle<uint8_t>();
  float params[2][2] = {{0.5f, -10.0f}, {2.0f, -6.0f}};
  for (unsigned r = 0; r < 2; ++r) {
    std::memcpy(&FH.at({r, 4}), params[r], 8);
  }
  fused.zero();
  for (unsigned c = 0; c < 4; ++c) {
    EXPECT_EQ(FH.at({0, c}), 20) << c; // -(-10) / 0.5
    EXPECT_EQ(FH.at({1, c}), 3) << c;  // -(-6) / 2
  }
  float kept[2];
  std::memcpy(kept, &FH.at({1, 4}), 8);
  EXPECT_EQ(kept[0], 2.0f);
  EXPECT_EQ(kept[1], -6.0f);

  // With the flag set, scale and offset become 1 and 0, so zero is stored as byte 0.
  fused.zero(/*resetFusedScalesOffsets=*/true);
  std::memcpy(kept, &FH.at({0, 4}), 8);
  EXPECT_EQ(kept[0], 1.0f);
  EXPECT_EQ(kept[1], 0.0f);
  EXPECT_EQ(FH.at({0, 0}), 0);
}

TEST(Tensor, ZeroOfAPartialTensorStaysInsideItsBuffer) {
  Tensor t;
  // The type describes 1000 bytes and the buffer holds 10; a fill sized by the type would write
  // 990 bytes past the end.
  t.reset(Type(ElemKind::Int8QTy, {1000}, 1.0f, 9), 10);
  t.zero();
  for (int8_t v : t.getHandle<int8_t>()) {
    EXPECT_EQ(v, 9);
  }
}

TEST(Tensor, CloneCopiesTypeAndBytes) {
  Tensor t;
  // Two of four elements are held, so the clone must copy 8 bytes, not the 16 of the type.
  t.reset(Type(ElemKind::Int32ITy, {4}), 8);
  t.getHandle<int32_t>().raw(0) = 1;
  t.getHandle<int32_t>().raw(1) = 2;
  Tensor c = t.clone();
  EXPECT_NE(c.getUnsafePtr(), t.getUnsafePtr());
  EXPECT_EQ(c.getType(), t.getType());
  EXPECT_EQ(c.getUnpaddedSizeInBytes(), 8u);
  EXPECT_EQ(c.getHandle<int32_t>().raw(1), 2);
  EXPECT_FALSE(c.isUnowned());
}

/// A device that records what it is asked, and supports no transfer.
class RecordingDevice : public DeviceTensorTransferManager {
public:
  // The callback runs before the method returns, so a caller waiting for the result gets its error
  // at once.
  void transferToDevice(Tensor &, void *location,
                        TransferResultCB resultCB) override {
    toDevice.push_back(location);
    resultCB(MAKE_ERR(ErrorValue::ErrorCode::DEVICE_FEATURE_NOT_SUPPORTED,
                      "Direct transfer not supported on this device"));
  }
  void transferFromDevice(Tensor &, bool release,
                          TransferResultCB resultCB) override {
    fromDevice.push_back(release);
    resultCB(MAKE_ERR(ErrorValue::ErrorCode::DEVICE_FEATURE_NOT_SUPPORTED,
                      "Direct transfer not supported on this device"));
  }
  bool releaseDeviceTensor(void *location) override {
    released.push_back(location);
    return false;
  }
  std::vector<void *> toDevice, released;
  std::vector<bool> fromDevice;
};

TEST(Tensor, DeviceResidency) {
  // Declared outside the inner scope so that it outlives `t`, whose destructor calls it, and can
  // be inspected afterwards.
  RecordingDevice device;
  int loc1, loc2;
  {
    Tensor t;
    t.ensureOnHost(); // no record: nothing is called
    t.moveToDevice(&device, &loc1);
    EXPECT_TRUE(t.isDeviceResident());
    {
      // `t` has no buffer, so a view of zero elements is one that fits.
      Tensor view = t.getUnowned({0});
      EXPECT_TRUE(view.isDeviceResident());
      view.moveToDevice(&device, &loc2); // changes the shared record
    }
    EXPECT_TRUE(device.released.empty()); // the view released nothing
    EXPECT_EQ(t.getResidency()->location, &loc2);
  }
  // The owner releases once, at the location the record holds when it dies: `loc2`, set through
  // the view. `loc1` is never released.
  ASSERT_EQ(device.released.size(), 1u);
  EXPECT_EQ(device.released[0], &loc2);
  EXPECT_TRUE(device.fromDevice.empty());
}

TEST(Tensor, FailedTransfersAreLoggedAndKeepTheState) {
  RecordingDevice device;
  int loc;
  LogCapture logs;
  Tensor t(ElemKind::FloatTy, {2});
  t.ensureOnHost();
  EXPECT_TRUE(device.fromDevice.empty());

  // Just updates the record; the sole `transferToDevice` call counted below comes from
  // `copyRawToDevice`.
  t.moveToDevice(&device, &loc);
  // Asks for the data back with `release` set. The transfer fails, so the tensor must still count
  // as resident on the device.
  t.ensureOnHost();
  ASSERT_EQ(device.fromDevice.size(), 1u);
  EXPECT_TRUE(device.fromDevice[0]);
  EXPECT_TRUE(t.isDeviceResident());

  Tensor src(ElemKind::FloatTy, {2});
  src.getHandle<float>().raw(0) = 3;
  src.getHandle<float>().raw(1) = 4;
  // The bytes of `src` reach the host buffer of `t` although the transfer to `loc` fails, and `t`
  // ends up on the host with valid data.
  t.copyRawToDevice(&src);
  EXPECT_FALSE(t.isDeviceResident());
  EXPECT_EQ(t.getHandle<float>().raw(1), 4.0f);
  ASSERT_EQ(device.toDevice.size(), 1u);
  EXPECT_EQ(device.toDevice[0], &loc);

  auto texts = logs.texts();
  // One message for each failed transfer: the one back to the host and the one to the device.
  ASSERT_EQ(texts.size(), 2u);
  for (const auto &text : texts) {
    // `rfind` with position 0 can match just at the start, which makes it a prefix test.
    EXPECT_EQ(text.rfind("Converting Error to bool: ", 0), 0u);
    EXPECT_NE(text.find("Direct transfer not supported on this device"),
              std::string::npos);
    EXPECT_NE(text.find("include/tarq/Base/DeviceTensorTransferManager.h"),
              std::string::npos);
  }
}

} // namespace
