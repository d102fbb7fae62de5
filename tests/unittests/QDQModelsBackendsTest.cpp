// QDQ operator models (tests/models/operators, make_operator_models.py) run
// on the interpreter and on the CPU backend at both vector widths: the
// codes of each output against a reference computed here from the model's
// own constants or against ONNX Runtime's committed outputs, and the two
// backends against each other.

#include "HostFeatures.h"
#include "LLVMTestSupport.h"
#include "NetworkLoaders.h"

#include "gtest/gtest.h"

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace tarq;
using namespace tarq::test_networks;

namespace {

enum class Width { Host256, Named512 };

/// The outputs of \p load's network compiled for \p backend; for the CPU
/// backend at \p width, a 512-bit target named explicitly.
std::vector<Tensor> runOn(const Loader &load, const std::string &backend,
                          Width width, const std::vector<float> *input) {
  std::unique_ptr<llvm_test::ScopedOption> target, cpu;
  if (width == Width::Named512) {
    target = std::make_unique<llvm_test::ScopedOption>("target",
                                                       "x86_64-pc-linux-gnu");
    cpu = std::make_unique<llvm_test::ScopedOption>("mcpu", "x86-64-v4");
  }
  LoadedNetwork net;
  Error err = load(net);
  EXPECT_FALSE(bool(err)) << ERR_TO_STRING(std::move(err), false);
  if (input) {
    Placeholder *x = net.M.getPlaceholderByNameSlow("x");
    EXPECT_NE(x, nullptr);
    if (!x) {
      return {};
    }
    auto H = net.bindings.get(x)->getHandle<float>();
    EXPECT_EQ(H.size(), input->size());
    for (size_t i = 0; i < H.size() && i < input->size(); ++i) {
      H.raw(i) = (*input)[i];
    }
  }
  std::unique_ptr<Backend> B(createBackend(backend));
  CompilationContext cctx(&net.bindings, nullptr);
  auto out = compileAndRun(*B, net, cctx);
  if (!out) {
    ADD_FAILURE() << backend << ": " << ERR_TO_STRING(out.takeError(), false);
    return {};
  }
  return std::move(*out);
}

/// The initializers of the ONNX model \p name, by name.
std::map<std::string, Tensor> initializersOf(const std::string &name) {
  onnx::ModelProto m;
  EXPECT_TRUE(m.ParseFromString(
      readBytes(modelsDir + "/operators/" + name + ".onnx")));
  std::map<std::string, Tensor> out;
  for (const onnx::TensorProto &t : m.graph().initializer()) {
    Tensor T;
    Error err = loadTensor(t, &T);
    EXPECT_FALSE(bool(err)) << ERR_TO_STRING(std::move(err), false);
    out.emplace(t.name(), std::move(T));
  }
  return out;
}

/// Element \p i of the int8, uint8 or float tensor \p T as a double.
double at(const Tensor &T, size_t i) {
  switch (T.getElementType()) {
  case ElemKind::Int8QTy:
    return T.getHandle<int8_t>().raw(i);
  case ElemKind::UInt8QTy:
    return T.getHandle<uint8_t>().raw(i);
  default:
    return T.getHandle<float>().raw(i);
  }
}

/// The codes of the dequantized output \p y of scale \p scale and zero
/// point \p zero: y is (q - zero) * scale, one float rounding away from it.
std::vector<int> codesOf(const Tensor &y, double scale, int zero) {
  std::vector<int> codes;
  auto H = y.getHandle<float>();
  for (size_t i = 0; i < H.size(); ++i) {
    codes.push_back(int(std::nearbyint(double(H.raw(i)) / scale)) + zero);
  }
  return codes;
}

/// The backends and widths a model runs on here.
struct Target {
  const char *backend;
  Width width;
};

std::vector<Target> targets() {
  std::vector<Target> r = {{"Interpreter", Width::Host256},
                        {"CPU", Width::Host256}};
  if (tarq::test::hostRunsX86_64V4()) {
    r.push_back({"CPU", Width::Named512});
  }
  return r;
}

// The MatMul of int8 weights of a scale per column, with the input that
// the backends fuzzer draws from the model's own bytes: y[0][4] is 26.474
// steps below the zero point 4, 0.026 from a half. The interpreter
// requantizes the exact integer sum through a float multiplier, the CPU
// backend through a fixed-point multiplier of nine bits (278 / 2^17 in
// place of 0.00211726 for that column), which moves it 0.047 steps, past
// the half: each backend lies within one step of the correctly rounded
// code, computed here from the model's constants, and of the other.
TEST(QDQModelsBackends, ChannelwiseMatMulNearAHalfIsWithinAStep) {
  const std::string name = "qdq_matmul_int8_channelwise";
  // Multiples of 1/8, as the fuzzer draws its floats, in eighths.
  const int eighths[3][20] = {
      {-8, -9, 2, 4, -6, 15, -8, -14, 13, -4, -3, -14, -1, 15, 1, -4, -1, 13,
       -6, -4},
      {-15, -14, -7, 0, 9, 3, -12, -6, -12, -6, -15, 5, -6, -12, 5, -1, 13, 0,
       -6, -12},
      {5, -1, 13, 7, 2, -12, 5, -1, 13, -2, -15, -2, -1, 2, 15, -5, 1, -10, 7,
       -14}};
  std::vector<float> x;
  for (const auto &row : eighths) {
    for (int e : row) {
      x.push_back(float(e) / 8.0f);
    }
  }
  std::map<std::string, Tensor> c = initializersOf(name);
  for (const char *k : {"x0_s", "x0_z", "w", "w_s", "w_z", "y1_s", "y1_z"}) {
    ASSERT_TRUE(c.count(k)) << k;
  }
  const float sx = float(at(c["x0_s"], 0)), sy = float(at(c["y1_s"], 0));
  const int zx = int(at(c["x0_z"], 0)), zy = int(at(c["y1_z"], 0));
  const Tensor &w = c["w"];
  ASSERT_EQ(w.dims().size(), 2u);
  const size_t M = 3, K = w.dims()[0], N = w.dims()[1];
  ASSERT_EQ(K * M, x.size());
  // ONNX: codes rounded half to even, exact integer sums, one rounding of
  // the real result.
  std::vector<int> want;
  for (size_t i = 0; i < M; ++i) {
    for (size_t j = 0; j < N; ++j) {
      int64_t sum = 0;
      for (size_t k = 0; k < K; ++k) {
        const double q = std::nearbyint(double(x[i * K + k] / sx)) + zx;
        const int qx = int(std::min(127.0, std::max(-128.0, q)));
        sum += int64_t(qx - zx) * int64_t(at(w, k * N + j) - at(c["w_z"], j));
      }
      const double real =
          double(sum) * double(sx) * double(float(at(c["w_s"], j))) / sy;
      want.push_back(
          int(std::min(127.0, std::max(-128.0, std::nearbyint(real) + zy))));
    }
  }
  std::vector<int> interpreter;
  for (const Target &r : targets()) {
    SCOPED_TRACE(std::string(r.backend) +
                 (r.width == Width::Named512 ? " at 512 bits" : ""));
    std::vector<Tensor> out =
        runOn(operatorModel(name, false), r.backend, r.width, &x);
    ASSERT_EQ(out.size(), 1u);
    const std::vector<int> got = codesOf(out[0], sy, zy);
    ASSERT_EQ(got.size(), want.size());
    if (interpreter.empty()) {
      interpreter = got;
    }
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_LE(std::abs(got[i] - want[i]), 1) << i;
      EXPECT_LE(std::abs(got[i] - interpreter[i]), 1) << i;
    }
  }
}

// Chains of int8 arithmetic with a Relu after the Add, which clamps the
// Add's codes at the Relu's zero point: no code below it on either backend,
// each within one step of ONNX Runtime's (which rounds the float chain),
// and the two backends within the one unit their rescales may differ by
// (the interpreter's float multipliers, the CPU backend's fixed-point
// ones).
TEST(QDQModelsBackends, AddThenReluIsClampedAtTheZeroPointOnBothBackends) {
  const struct {
    const char *model;
    float scale;
    int zero;
    const char *why;
  } cases[] = {
      {"qdq_chain_add_relu", 6.0f / 255, -40, "the Relu straight after"},
      {"qdq_chain_add_pair_relu", 5.0f / 255, -128,
       "the Relu after a pair of its own parameters"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.model) + ": " + c.why);
    onnx::GraphProto expected;
    ASSERT_TRUE(expected.ParseFromString(
        readBytes(modelsDir + "/operators/" + c.model + ".outputs.pb")));
    ASSERT_EQ(expected.initializer_size(), 1);
    Tensor ort;
    ASSERT_FALSE(bool(loadTensor(expected.initializer(0), &ort)));
    const std::vector<int> want = codesOf(ort, c.scale, c.zero);
    std::vector<int> interpreter;
    for (const Target &r : targets()) {
      SCOPED_TRACE(std::string(r.backend) +
                   (r.width == Width::Named512 ? " at 512 bits" : ""));
      std::vector<Tensor> out =
          runOn(operatorModel(c.model, false), r.backend, r.width, nullptr);
      ASSERT_EQ(out.size(), 1u);
      const std::vector<int> got = codesOf(out[0], c.scale, c.zero);
      ASSERT_EQ(got.size(), want.size());
      if (interpreter.empty()) {
        interpreter = got;
      }
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_GE(got[i], c.zero) << i;
        EXPECT_LE(std::abs(got[i] - want[i]), 1) << i;
        EXPECT_LE(std::abs(got[i] - interpreter[i]), 1) << i;
      }
    }
  }
}

} // namespace
