// The kernel library's HiFi helpers as native code: the byte re-encodings,
// the version check and the hooks that forward to the library and the
// application (the stand-in records what reaches them).

#include "HiFiStandIn.h"

#include "gtest/gtest.h"

#include <cstdint>
#include <vector>

extern "C" {
void libjit_xa_nn_int8_to_uint8(uint8_t *dst, int8_t *src, int32_t count);
void libjit_xa_nn_uint8_to_int8(int8_t *dst, uint8_t *src, int32_t count);
int32_t libjit_check_hifi_nnlib_version(void);
int32_t libjit_get_softmax_scratch_size(int32_t a, int32_t b, int32_t c);
void libjit_mem_transfer_init(void *dest, void *src, int32_t size, int32_t id);
void libjit_mem_transfer_sync(int32_t id);
void libjit_hifi_resizenearest_f(float *dst, float *src, float scaleH,
                                 float scaleW, int32_t *srcDims,
                                 int32_t *dstDims);
}

namespace {

// Adding 128 modulo 256 maps the signed range onto the unsigned one in order, and subtracting it
// maps back. -1 is stored as 0xFF and becomes 127, while 255 comes back as 127. The inputs include
// both ends of each range.
TEST(HiFiKernels, SignedAndUnsignedBytesShiftBy128) {
  int8_t s[] = {-128, -1, 0, 127};
  uint8_t u[4] = {};
  libjit_xa_nn_int8_to_uint8(u, s, 4);
  EXPECT_EQ(std::vector<uint8_t>(u, u + 4),
            std::vector<uint8_t>({0, 127, 128, 255}));

  uint8_t v[] = {0, 128, 255};
  int8_t t[3] = {};
  libjit_xa_nn_uint8_to_int8(t, v, 3);
  EXPECT_EQ(std::vector<int8_t>(t, t + 3), std::vector<int8_t>({-128, 0, 127}));
}

TEST(HiFiKernels, ByteReencodingsRunInPlaceAndCountNothingBelowOne) {
  uint8_t buf[] = {1, 2, 250};
  // The buffer is both source and destination, so an element must be read before its own slot is
  // written. 1 becomes 1 - 128 = -127 and 250 becomes 122; the second call has to restore the
  // starting bytes.
  libjit_xa_nn_uint8_to_int8(reinterpret_cast<int8_t *>(buf), buf, 3);
  EXPECT_EQ(std::vector<int>({int8_t(buf[0]), int8_t(buf[1]), int8_t(buf[2])}),
            std::vector<int>({-127, -126, 122}));
  libjit_xa_nn_int8_to_uint8(buf, reinterpret_cast<int8_t *>(buf), 3);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 3),
            std::vector<uint8_t>({1, 2, 250}));

  // Counts below one must leave the buffers as they were. 9 and 5 differ from what a conversion
  // would write: the 5 would arrive in dst as 133.
  for (int32_t count : {0, -1, -1000}) {
    int8_t src[] = {5, 6};
    uint8_t dst[] = {9, 9};
    libjit_xa_nn_int8_to_uint8(dst, src, count);
    libjit_xa_nn_uint8_to_int8(src, dst, count);
    EXPECT_EQ(dst[0], 9) << count;
    EXPECT_EQ(src[0], 5) << count;
  }
}

TEST(HiFiKernels, TheVersionCheckAcceptsOnlyTheExpectedVersion) {
  struct Case {
    int32_t version, result;
  };
  for (const Case &c : {Case{66562, 0}, Case{66561, -2}, Case{66563, -2},
                        Case{0, -2}, Case{-66562, -2}}) {
    // reset() puts the version back to 66562 and empties the call list, so it has to run before
    // setVersion(). In the other order the chosen version would be lost.
    hifi_test::reset();
    hifi_test::setVersion(c.version);
    EXPECT_EQ(libjit_check_hifi_nnlib_version(), c.result) << c.version;
    EXPECT_EQ(hifi_test::callNames(),
              std::vector<std::string>({"xa_nn_get_version"}));
  }
}

TEST(HiFiKernels, HooksForwardTheirArgumentsUnchanged) {
  hifi_test::reset();
  hifi_test::setStatus("get_softmax_scratch_size", -5);
  EXPECT_EQ(libjit_get_softmax_scratch_size(1, 2, 3), -5);
  int a = 0, b = 0;
  libjit_mem_transfer_init(&a, &b, 64, 7);
  libjit_mem_transfer_sync(7);
  // The resize drops the library's status.
  hifi_test::setStatus("hifi_resizenearest_f", -1);
  // Doubling the height of a 1x2 image repeats its row: output rows 0 and 1 both read source row
  // 0, as 1 / 2 truncates to 0, which gives 1, 2, 1, 2.
  float src[2] = {1, 2}, dst[4] = {};
  int32_t srcDims[] = {1, 1, 2, 1}, dstDims[] = {1, 2, 2, 1};
  libjit_hifi_resizenearest_f(dst, src, 2.0f, 1.0f, srcDims, dstDims);
  const auto &calls = hifi_test::calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].name, "get_softmax_scratch_size");
  EXPECT_EQ(calls[0].args, "1,2,3");
  EXPECT_EQ(calls[1].name, "tarq_mem_transfer_init");
  EXPECT_EQ(calls[1].args, "p,p,64,7");
  // The text form shows just "p" for a pointer that is not null, so swapped pointers would pass
  // it. The recorded values tell &a from &b.
  EXPECT_EQ(calls[1].values[0].pointer, &a);
  EXPECT_EQ(calls[1].values[1].pointer, &b);
  EXPECT_EQ(calls[2].name, "tarq_mem_transfer_sync");
  EXPECT_EQ(calls[2].args, "7");
  EXPECT_EQ(calls[3].name, "hifi_resizenearest_f");
  EXPECT_EQ(calls[3].args, "p,p,2f,1f,p,p");
  EXPECT_EQ(std::vector<float>(dst, dst + 4),
            std::vector<float>({1, 2, 1, 2}));
}

} // namespace
