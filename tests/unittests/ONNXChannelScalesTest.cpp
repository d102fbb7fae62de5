// Quantized convolutions of a scale per output channel, as ONNX quantization
// tools write them (DequantizeLinear with an axis between QuantizeLinear
// nodes), where a channel's scale is 0 or its product with the input's
// scale is: that channel computes the output zero point, as ONNX Runtime
// computes it, on the interpreter and on the CPU backend at both vector
// widths.

#include "HostFeatures.h"
#include "LLVMTestSupport.h"
#include "ONNXTestModel.h"

#include "tarq/Graph/Nodes.h"

#include "gtest/gtest.h"

#include <cmath>
#include <iterator>
#include <memory>
#include <vector>

using namespace tarq;
using namespace tarq::onnx_test;
using namespace tarq::llvm_test;

namespace {

using TP = onnx::TensorProto;

/// The scales of one convolution of two output channels.
struct ChannelScales {
  const char *why;
  float input;
  float filter[2];
};

constexpr dim_t C = 2, HW = 2;
const int filterValues[2][C] = {{3, -2}, {5, 7}};
const int32_t biasValues[2] = {9, -11};
constexpr float outScale = 0.125f;
constexpr int32_t outZeroPoint = 5;

/// x {1, 2, 2, 2} -> QuantizeLinear -> DequantizeLinear -> Conv 1x1 over
/// int8 weights and an int32 bias dequantized per output channel ->
/// QuantizeLinear -> DequantizeLinear -> y.
void buildModel(TestModel &m, const ChannelScales &s) {
  m.input("x", {1, C, HW, HW});
  m.weight("xs", {}, {s.input});
  m.tensor(tensorOf(TP::INT8, {}, {0}, "xz"));
  m.node(makeOp("QuantizeLinear", {"x", "xs", "xz"}, {"xq"}, "qx"));
  m.node(makeOp("DequantizeLinear", {"xq", "xs", "xz"}, {"xd"}, "dqx"));
  std::vector<double> w;
  for (const auto &row : filterValues) {
    w.insert(w.end(), std::begin(row), std::end(row));
  }
  m.tensor(tensorOf(TP::INT8, {2, C, 1, 1}, w, "w"));
  m.weight("ws", {2}, {s.filter[0], s.filter[1]});
  m.tensor(tensorOf(TP::INT8, {2}, {0, 0}, "wz"));
  m.node(makeOp("DequantizeLinear", {"w", "ws", "wz"}, {"wd"}, "dqw",
                {importer_test::intAttr("axis", 0)}));
  // The bias of each channel has the scale of its sums, as the tools write
  // it: 0 where the channel's scale or the product is 0.
  m.ints("b", {2}, {biasValues[0], biasValues[1]}, TP::INT32);
  m.weight("bs", {2}, {s.input * s.filter[0], s.input * s.filter[1]});
  m.node(makeOp("DequantizeLinear", {"b", "bs"}, {"bd"}, "dqb",
                {importer_test::intAttr("axis", 0)}));
  m.node(makeOp("Conv", {"xd", "wd", "bd"}, {"c"}, "conv"));
  m.weight("ys", {}, {outScale});
  m.tensor(tensorOf(TP::INT8, {}, {outZeroPoint}, "yz"));
  m.node(makeOp("QuantizeLinear", {"c", "ys", "yz"}, {"yq"}, "qy"));
  m.node(makeOp("DequantizeLinear", {"yq", "ys", "yz"}, {"y"}, "dqy"));
  m.output("y");
}

/// The stored input values, x / scale: integers, so that its quantization
/// is exact.
int storedInput(size_t i) { return int(i * 5 % 11) - 5; }

/// y as ONNX defines it: the real sums of the dequantized values (exact
/// here), quantized to the output and dequantized.
std::vector<float> expectedOutput(const ChannelScales &s) {
  std::vector<float> y(C * HW * HW);
  for (dim_t oc = 0; oc < 2; ++oc) {
    const double product = double(s.input * s.filter[oc]);
    for (dim_t p = 0; p < HW * HW; ++p) {
      int64_t sum = biasValues[oc];
      for (dim_t ic = 0; ic < C; ++ic) {
        sum += int64_t(storedInput(ic * HW * HW + p)) * filterValues[oc][ic];
      }
      const double q = std::nearbyint(double(sum) * product / outScale) +
                       outZeroPoint;
      const double clipped = std::min(127.0, std::max(-128.0, q));
      y[oc * HW * HW + p] = float(clipped - outZeroPoint) * outScale;
    }
  }
  return y;
}

void PrintTo(const ChannelScales &s, std::ostream *os) { *os << s.why; }

class ONNXChannelScalesTest : public ::testing::TestWithParam<ChannelScales> {
};

TEST_P(ONNXChannelScalesTest, EveryBackendComputesWhatONNXDefines) {
  const ChannelScales &s = GetParam();
  TestModel m;
  buildModel(m, s);
  ASSERT_EQ(importer_test::messageOf(m.load()), "success");
  // The chain is the quantized operator, whose rescale by 0 is at stake.
  ASSERT_EQ(m.count<ChannelwiseQuantizedConvolutionNode>(), 1u);
  Placeholder *x = m.mod.getPlaceholderByNameSlow("x");
  Placeholder *y = m.mod.getPlaceholderByNameSlow("y");
  ASSERT_TRUE(x && y);
  PlaceholderBindings inputs;
  auto X = inputs.allocate(x)->getHandle<float>();
  for (size_t i = 0; i < X.size(); ++i) {
    X.raw(i) = float(storedInput(i)) * s.input;
  }
  const std::vector<float> expected = expectedOutput(s);

  struct Run {
    const char *backend;
    bool wide;
  };
  std::vector<Run> runs = {{"Interpreter", false}, {"CPU", false}};
  if (tarq::test::hostRunsX86_64V4()) {
    runs.push_back({"CPU", true});
  }
  for (const Run &r : runs) {
    SCOPED_TRACE(std::string(r.backend) + (r.wide ? " (512-bit)" : ""));
    std::unique_ptr<ScopedOption> target, cpu;
    if (r.wide) {
      target = std::make_unique<ScopedOption>("target", "x86_64-pc-linux-gnu");
      cpu = std::make_unique<ScopedOption>("mcpu", "x86-64-v4");
    }
    BackendOutcome run = runOnBackend(r.backend, m.F, inputs, {y});
    ASSERT_EQ(run.error, "");
    auto Y = run.outputs[0].getHandle<float>();
    ASSERT_EQ(Y.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(Y.raw(i), expected[i]) << "element " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scales, ONNXChannelScalesTest,
    ::testing::Values(
        ChannelScales{"every channel of its own scale", 0.5f, {0.25f, 0.5f}},
        ChannelScales{"a channel of scale 0", 0.5f, {0.25f, 0.0f}},
        // 1e-23 * 1e-23 is below half the smallest subnormal float.
        ChannelScales{"a channel whose product with the input scale is 0",
                      1e-23f,
                      {1.25e22f, 1e-23f}}));

} // namespace
