// The kernel library's vector types and unaligned helpers, as the kernels
// include them: float8 and its load, store and add at any float address,
// touching exactly the 8 floats there, and floatv of the build's width.

#include "libjit_defs.h"

#include "gtest/gtest.h"

#include <vector>

namespace {

static_assert(sizeof(float8) == 32, "float8 is 8 floats");
static_assert(sizeof(floatv) == 4 * LIBJIT_VL, "floatv is LIBJIT_VL floats");

/// A buffer of floats 0, 1, 2, ... with room on both sides of every offset
/// of 8 floats the test uses.
std::vector<float> ramp() {
  std::vector<float> b(24);
  for (size_t i = 0; i < b.size(); ++i) {
    b[i] = float(i);
  }
  return b;
}

// Every offset from aligned to 7 floats past it: the helpers require no
// alignment beyond that of float.
TEST(LibjitVectors, Float8HelpersTouchTheEightFloatsAtAnyAddress) {
  for (size_t at = 0; at < 8; ++at) {
    SCOPED_TRACE(at);
    std::vector<float> b = ramp();
    const float8 v = LoaduFloat8(b.data() + at + 1);
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(v[i], float(at + 1 + i));
    }

    const float8 tens = {10, 20, 30, 40, 50, 60, 70, 80};
    std::vector<float> stored = ramp(), added = ramp();
    StoreuFloat8(stored.data() + at, tens);
    AdduFloat8(added.data() + at, tens);
    for (size_t i = 0; i < stored.size(); ++i) {
      const bool inside = i >= at && i < at + 8;
      EXPECT_EQ(stored[i], inside ? tens[i - at] : float(i)) << i;
      EXPECT_EQ(added[i], inside ? float(i) + tens[i - at] : float(i)) << i;
    }
  }
}

// floatv's helpers are float8's in the 256-bit build.
TEST(LibjitVectors, TheLibrarysVectorHelpersAgreeWithFloat8) {
  std::vector<float> b = ramp(), out(24, -1.0f);
  const floatv v = LoaduFloatV(b.data() + 3);
  StoreuFloatV(out.data() + 5, v + BroadcastFloatV(0.5f));
  for (size_t i = 0; i < out.size(); ++i) {
    const bool inside = i >= 5 && i < 5 + LIBJIT_VL;
    EXPECT_EQ(out[i], inside ? float(i - 2) + 0.5f : -1.0f) << i;
  }
}

} // namespace
