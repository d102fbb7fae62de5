// Requests of CPU devices whose work throws, on the device and through the
// host manager: each is answered with an error at once, and the device and
// the host go on.

#include "RuntimeFaultTestSupport.h"

#include "gtest/gtest.h"

using namespace tarq;
using namespace tarq::runtime_faults;

namespace {

class CPUThrowingDeviceRequests
    : public ::testing::TestWithParam<ThrowingDeviceRequest> {};

class CPUThrowingHostRequests
    : public ::testing::TestWithParam<ThrowingHostRequest> {};

} // namespace

TEST_P(CPUThrowingDeviceRequests, AreAnsweredWithAnErrorAndTheDeviceGoesOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(checkThrowingDeviceRequest(GetParam()),
              ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    CPU, CPUThrowingDeviceRequests,
    ::testing::ValuesIn(deviceRequestCases("CPU")),
    [](const ::testing::TestParamInfo<ThrowingDeviceRequest> &info) {
      return std::string(info.param.what);
    });

TEST_P(CPUThrowingHostRequests, EndTheOperationWithAnError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(checkThrowingHostRequest(GetParam()),
              ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    CPU, CPUThrowingHostRequests, ::testing::ValuesIn(hostRequestCases("CPU")),
    [](const ::testing::TestParamInfo<ThrowingHostRequest> &info) {
      return std::string(info.param.what);
    });
