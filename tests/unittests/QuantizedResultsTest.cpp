// Quantized functions against the values their float forms or definitions
// give, on the interpreter and on the CPU backend at both vector widths: a
// Clip quantized from a profile stays within its bounds, a quantized
// reduce-min or reduce-max gives the extreme of its input, and the int8
// logarithm of 0 is the lowest code.

#include "EveryTarget.h"
#include "NetworkLoaders.h"
#include "TFLiteTestModels.h"

#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Quantization/Quantization.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace tarq;
using namespace tarq::test_networks;
using tarq::test::everyTarget;
using tarq::test::Target;
using tarq::test::TargetScope;

namespace {

/// The network \p load builds, quantized with \p profile, compiled and run
/// once on \p t: its first output as floats. \p optimized, where given,
/// sees the function as it was compiled.
Expected<std::vector<float>>
quantizedRun(const Target &t, const Loader &load,
             const std::vector<NodeProfilingInfo> &profile,
             const std::function<void(const Function &)> &optimized = {}) {
  TargetScope scope(t);
  LoadedNetwork net;
  RETURN_IF_ERR(load(net));
  std::unique_ptr<Backend> B(createBackend(t.backend));
  LoweredInfoMap lowered;
  CompilationContext cctx(&net.bindings, &lowered);
  PrecisionConfiguration &prec = cctx.precisionConfiguration;
  prec.quantizationMode = PrecisionConfiguration::QuantizationMode::Quantize;
  prec.quantizationConfiguration.infos = profile;
  std::vector<Tensor> out;
  ASSIGN_VALUE_OR_RETURN_ERR(out, compileAndRun(*B, net, cctx));
  if (optimized) {
    optimized(*net.F);
  }
  auto H = out[0].getHandle<float>();
  return std::vector<float>(H.begin(), H.end());
}

/// How many nodes of kind \p kind \p F holds.
size_t countKind(const Function &F, Kinded::Kind kind) {
  size_t n = 0;
  for (const Node &N : F.getNodes()) {
    n += N.getKind() == kind;
  }
  return n;
}

/// Binds \p values to the float placeholder \p PH of \p net.
void bindFloats(LoadedNetwork &net, Placeholder *PH,
                const std::vector<float> &values) {
  auto H = net.bindings.allocate(PH)->getHandle<float>();
  ASSERT_EQ(H.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    H.raw(i) = values[i];
  }
}

//===----------------------------------------------------------------------===//
// Clip
//===----------------------------------------------------------------------===//

constexpr dim_t kChannels = 64;

/// Rows of 64 channels over [-40, 40], with a row of each end: the profile
/// gives the layer before the Clip a range of +-256 (a step of 2).
std::vector<float> profileRows() {
  std::vector<float> x;
  for (dim_t r = 0; r < 8; ++r) {
    for (dim_t c = 0; c < kChannels; ++c) {
      x.push_back(r == 0 ? 40.0f
                  : r == 1
                      ? -40.0f
                      : -40.0f + 80.0f * float((r * kChannels + c) % 81) / 80);
    }
  }
  return x;
}

/// Rows whose one non-zero channel sweeps [-25, 10.5]: the layer gives a
/// tenth of it, below, inside and above the Clip's bounds.
std::vector<float> runRows(std::vector<float> &layer) {
  std::vector<float> x;
  layer.clear();
  for (dim_t r = 0; r < 96; ++r) {
    const float v = -25.0f + 0.37f * float(r);
    for (dim_t c = 0; c < kChannels; ++c) {
      x.push_back(c == r % kChannels ? v : 0.0f);
    }
    layer.push_back(0.1f * v);
  }
  return x;
}

/// Clip(layer(x), lo, hi) where the layer (a fully-connected one, or a 1x1
/// convolution) sums a tenth of each channel.
Loader clippedLayer(bool conv, float lo, float hi, std::vector<float> x) {
  return [=](LoadedNetwork &net) -> Error {
    net.F = net.M.createFunction("main");
    Function *F = net.F;
    const dim_t rows = dim_t(x.size()) / kChannels;
    Placeholder *in;
    NodeValue v;
    if (conv) {
      in = net.M.createPlaceholder(ElemKind::FloatTy, {1, 1, rows, kChannels},
                                   "x", false);
      auto *w =
          net.M.createConstant(ElemKind::FloatTy, {1, 1, 1, kChannels}, "w");
      auto *b = net.M.createConstant(ElemKind::FloatTy, {1}, "b");
      w->getPayloadMutable().getHandle<float>().clear(0.1f);
      b->getPayloadMutable().zero();
      v = F->createConv("layer", in, w, b,
                        net.M.uniqueType(ElemKind::FloatTy, {1, 1, rows, 1}),
                        {1, 1}, {1, 1}, {0, 0, 0, 0}, 1, {1, 1}, NHWC)
              ->getResult();
    } else {
      in = net.M.createPlaceholder(ElemKind::FloatTy, {rows, kChannels}, "x",
                                   false);
      auto *w = net.M.createConstant(ElemKind::FloatTy, {kChannels, 1}, "w");
      auto *b = net.M.createConstant(ElemKind::FloatTy, {1}, "b");
      w->getPayloadMutable().getHandle<float>().clear(0.1f);
      b->getPayloadMutable().zero();
      v = F->createFullyConnected("layer", in, w, b)->getResult();
    }
    v = F->createClip("clip", v, lo, hi)->getResult();
    net.outputs.push_back(F->createSave("y", v)->getPlaceholder());
    allocateAll(net);
    bindFloats(net, in, x);
    return Error::success();
  };
}

// A quantized Clip clamps in its own type, where its bounds lie on the
// grid, whatever the type of the layer it reads: the CPU backend clamped
// in the layer's type, a step of 2, and then rescaled, so that a Clip to
// [-1.72, -0.89] gave only -1.72 and 0 (above its bound), and one to
// [-0.03, 0.5] 0 for every value above 0. The interpreter, which lowered
// the float Clip to a Max and a Min before quantizing them, gave the Max a
// type of its own over the whole range above the lower bound, a step of 1
// and more: -1.72 for every value below -0.98, and 0 above 0. On the CPU
// backend the convolution computes into the Clip's type and stores its
// codes through the clamp (no Clip of its own is left).
TEST(QuantizedClip, StaysWithinItsBoundsOnEveryTarget) {
  struct Case {
    const char *name;
    bool conv;
    float lo, hi;
  } cases[] = {
      {"fully-connected, bounds between two of its codes", false, -1.72f,
       -0.89f},
      {"1x1 convolution, bounds a fraction of its step", true, -0.03f, 0.5f},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LoadedNetwork profiled;
    ASSERT_FALSE(
        ERR_TO_BOOL(clippedLayer(c.conv, c.lo, c.hi, profileRows())(profiled)));
    const std::vector<NodeProfilingInfo> profile =
        recordProfile("Interpreter", profiled);
    std::vector<float> layer;
    const std::vector<float> x = runRows(layer);
    for (const Target &t : everyTarget) {
      SCOPED_TRACE(t.name);
      if (!t.runsHere()) {
        continue;
      }
      size_t clips = 0;
      auto y = quantizedRun(t, clippedLayer(c.conv, c.lo, c.hi, x), profile,
                            [&](const Function &F) {
                              clips = countKind(F, Kinded::Kind::ClipNodeKind);
                            });
      ASSERT_TRUE(bool(y)) << ERR_TO_STRING(y.takeError(), false);
      ASSERT_EQ(y->size(), layer.size());
      // The input's step (80 / 255) a tenth of it, and half a step of the
      // Clip's own type (at most 1.72 / 255).
      const float tolerance = 0.03f;
      for (size_t i = 0; i < layer.size(); ++i) {
        const float want = std::min(std::max(layer[i], c.lo), c.hi);
        EXPECT_NEAR((*y)[i], want, tolerance) << "layer " << layer[i];
      }
      if (c.conv && std::string(t.backend) == "CPU" &&
          tarq::test::hostRunsAVX2()) {
        EXPECT_EQ(clips, 0u);
      }
    }
  }
}

//===----------------------------------------------------------------------===//
// Reduce-min and reduce-max
//===----------------------------------------------------------------------===//

/// The minimum and the maximum of each row of \p x (rows of 3).
Loader rowExtremes(std::vector<float> x) {
  return [=](LoadedNetwork &net) -> Error {
    net.F = net.M.createFunction("main");
    Function *F = net.F;
    auto *in = net.M.createPlaceholder(ElemKind::FloatTy,
                                       {dim_t(x.size()) / 3, 3}, "x", false);
    auto *lo = F->createBatchedReduceMin("min", in, {1});
    auto *hi = F->createBatchedReduceMax("max", in, {1});
    net.outputs.push_back(F->createSave("lo", lo)->getPlaceholder());
    net.outputs.push_back(F->createSave("hi", hi)->getPlaceholder());
    allocateAll(net);
    bindFloats(net, in, x);
    return Error::success();
  };
}

// A reduce-min or reduce-max picks one of its input's codes, which stand
// for its value only in the input's parameters: quantized from a profile,
// the result keeps them and is then rescaled. The interpreter copied the
// codes into a result of its own parameters: 1.41 for the minimum 10 of
// (10, 20, 30), 14.47 for the maximum 12 of (-5, 7, 12); the CPU backend
// keeps both in float.
TEST(QuantizedReduceMinMax, GivesTheExtremesOnEveryTarget) {
  const std::vector<float> x = {10, 20, 30, -5, 7, 12, 3, -2, 25};
  LoadedNetwork profiled;
  ASSERT_FALSE(ERR_TO_BOOL(rowExtremes(x)(profiled)));
  const std::vector<NodeProfilingInfo> profile =
      recordProfile("Interpreter", profiled);
  for (const Target &t : everyTarget) {
    SCOPED_TRACE(t.name);
    if (!t.runsHere()) {
      continue;
    }
    for (unsigned output : {0u, 1u}) {
      SCOPED_TRACE(output ? "max" : "min");
      Loader load = [&](LoadedNetwork &net) -> Error {
        RETURN_IF_ERR(rowExtremes(x)(net));
        std::swap(net.outputs[0], net.outputs[output]);
        return Error::success();
      };
      auto y = quantizedRun(t, load, profile);
      ASSERT_TRUE(bool(y)) << ERR_TO_STRING(y.takeError(), false);
      ASSERT_EQ(y->size(), x.size() / 3);
      for (size_t r = 0; r < y->size(); ++r) {
        const auto row = x.begin() + 3 * r;
        const float want = output ? *std::max_element(row, row + 3)
                                  : *std::min_element(row, row + 3);
        // A step of the input's range of 35 and half a step of the
        // result's own.
        EXPECT_NEAR((*y)[r], want, 35.0f / 255) << "row " << r;
      }
    }
  }
}

//===----------------------------------------------------------------------===//
// Logarithm of 0
//===----------------------------------------------------------------------===//

/// An int8 logarithm of input scale 1 and offset -128 (the codes below
/// stand for 0, 1, 3, 7 and 148) into scale 1 and offset \p offset: its
/// input and output placeholders in \p F.
using LogBuilder = std::function<Error(Function *F, int32_t offset,
                                       Placeholder *&in, Placeholder *&out)>;

const std::vector<int8_t> logInputs = {-128, -127, -125, -121, 20};

// log(0) is -inf, whose code is the lowest: the table of an int8 logarithm
// held -87.33655 for it, which at an output scale of 1 is the code -87.
// TFLite LOG of (0, 1, 3, 7, 148) at scale 1 gave -87 0 1 2 5 where the
// reference runtime gives -128 0 1 2 5, and a quantized Log node the same.
TEST(QuantizedLog, OfZeroIsTheLowestCodeOnEveryTarget) {
  const struct {
    const char *name;
    LogBuilder build;
  } forms[] = {
      {"TFLite LOG",
       [](Function *F, int32_t offset, Placeholder *&in,
          Placeholder *&out) -> Error {
         tflite_test::ModelBuilder b;
         const tflite_test::Quant inQ{{1.0f}, {-128}};
         const tflite_test::Quant outQ{{1.0f}, {offset}};
         const int x = b.input("x", {5}, tflite::TensorType_INT8, &inQ);
         const int y = b.tensor("y", {5}, tflite::TensorType_INT8, &outQ);
         b.output(y);
         b.op(tflite::BuiltinOperator_LOG, {x}, {y});
         Error err = Error::empty();
         TFLiteModelLoader loader(b.finish(), "log.tflite", F, &err);
         RETURN_IF_ERR(std::move(err));
         in = loader.getInputPlaceholderMap().lookup("x");
         out = loader.getOutputPlaceholderMap().lookup("y");
         RETURN_ERR_IF_NOT(in && out, "the model's tensors are not loaded");
         return Error::success();
       }},
      {"Log node",
       [](Function *F, int32_t offset, Placeholder *&in,
          Placeholder *&out) -> Error {
         Module &M = *F->getParent();
         in = M.createPlaceholder(
             M.uniqueType(ElemKind::Int8QTy, {5}, 1.0f, -128), "x", false);
         TypeRef outTy = M.uniqueType(ElemKind::Int8QTy, {5}, 1.0f, offset);
         out = F->createSave("y", F->createLog("log", in, outTy))
                   ->getPlaceholder();
         return Error::success();
       }},
  };
  for (const auto &form : forms) {
    for (int32_t offset : {0, 10, -100}) {
      SCOPED_TRACE(std::string(form.name) + ", offset " +
                   std::to_string(offset));
      // round(log(x)) + offset, saturated; log(0) saturates to -128.
      std::vector<int> want;
      for (int8_t q : logInputs) {
        const double v =
            std::nearbyint(std::log(double(int(q) + 128))) + offset;
        want.push_back(int(std::min(127.0, std::max(-128.0, v))));
      }
      Module M;
      Function *F = M.createFunction("main");
      Placeholder *in = nullptr, *out = nullptr;
      ASSERT_FALSE(ERR_TO_BOOL(form.build(F, offset, in, out)));
      PlaceholderBindings inputs;
      auto X = inputs.allocate(in)->getHandle<int8_t>();
      for (size_t i = 0; i < logInputs.size(); ++i) {
        X.raw(i) = logInputs[i];
      }
      for (const Target &t : everyTarget) {
        SCOPED_TRACE(t.name);
        if (!t.runsHere()) {
          continue;
        }
        llvm_test::BackendOutcome run =
            tarq::test::runOnTarget(t, F, inputs, {out});
        ASSERT_EQ(run.error, "");
        auto Y = run.outputs[0].getHandle<int8_t>();
        std::vector<int> got(Y.begin(), Y.end());
        EXPECT_EQ(got, want);
      }
    }
  }
}

} // namespace
