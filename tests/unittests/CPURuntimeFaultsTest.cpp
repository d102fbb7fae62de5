// Requests of CPU devices whose work throws: each is answered with an error
// at once, and the device goes on.

#include "RuntimeFaultTestSupport.h"

#include "gtest/gtest.h"

using namespace tarq;
using namespace tarq::runtime_faults;

namespace {

class CPUThrowingDeviceRequests
    : public ::testing::TestWithParam<ThrowingDeviceRequest> {};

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
