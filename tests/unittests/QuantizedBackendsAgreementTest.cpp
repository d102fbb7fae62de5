// Quantized nodes built directly, with ordinary and extreme scales and
// offsets, run on the interpreter and on the CPU backend: each stored
// integer is compared with the arithmetic written out in the test, and the
// two backends with each other.

#include "LLVMTestSupport.h"

#include "tarq/Backends/Backends.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PlaceholderBindings.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace tarq;

namespace {

using llvm_test::runOnce;

const char *const backends[] = {"Interpreter", "CPU"};

/// Optimizes a copy of \p F for \p backend, runs it once over \p inputs and
/// returns the tensors of \p outputs.
std::vector<Tensor> runOn(const char *backend, Function *F,
                          const PlaceholderBindings &inputs,
                          const std::vector<Placeholder *> &outputs) {
  std::unique_ptr<Backend> B(createBackend(backend));
  EXPECT_TRUE(B);
  Function *copy = F->clone(F->getName().str() + "_" + backend);
  CompilationContext cctx;
  Error err = optimizeFunction(copy, *B, cctx);
  EXPECT_FALSE(bool(err)) << ERR_TO_STRING(std::move(err), false);
  auto compiled = B->compile(copy, cctx.backendOptions);
  if (!compiled) {
    ADD_FAILURE() << ERR_TO_STRING(compiled.takeError(), false);
    return {};
  }
  PlaceholderBindings bindings = inputs.clone();
  for (Placeholder *PH : outputs) {
    if (!bindings.get(PH)) {
      bindings.allocate(PH);
    }
  }
  Error ran = runOnce(**compiled, bindings);
  EXPECT_FALSE(bool(ran)) << ERR_TO_STRING(std::move(ran), false);
  std::vector<Tensor> results;
  for (Placeholder *PH : outputs) {
    results.push_back(bindings.get(PH)->clone());
  }
  return results;
}

template <class E>
void bindValues(PlaceholderBindings &bindings, Placeholder *PH,
                const std::vector<int> &values) {
  auto H = bindings.allocate(PH)->getHandle<E>();
  ASSERT_EQ(H.size(), values.size()) << PH->getName().str();
  for (size_t i = 0; i < values.size(); ++i) {
    H.raw(i) = E(values[i]);
  }
}

template <class E> std::vector<int> storedValues(const Tensor &T) {
  auto H = T.getHandle<E>();
  std::vector<int> v;
  for (size_t i = 0, e = H.size(); i < e; ++i) {
    v.push_back(int(H.raw(i)));
  }
  return v;
}

/// \p x quantized as a Quantize node does it: nearbyint(x / scale + offset)
/// in float, saturated to [lo, hi].
int quantized(float x, float scale, int32_t offset, int lo, int hi) {
  const float y = std::nearbyint(x / scale + float(offset));
  return y <= float(lo) ? lo : y >= float(hi) ? hi : int(y);
}

//===----------------------------------------------------------------------===//
// Floor division of quantized values
//===----------------------------------------------------------------------===//

struct QParams {
  float scale;
  int32_t offset;
};

struct FloorDivCase {
  const char *why;
  QParams lhs, rhs, out;
  std::vector<int> a, b;
};

const FloorDivCase floorDivCases[] = {
    {"quotients half way between integers floor, not round",
     {1, 0},
     {1, 0},
     {1, 0},
     {7, -7, 100, -128, -7, 5, 127, -127, 9, -9},
     {2, -2, -7, 127, 2, 5, -1, 3, 4, 4}},
    {"offsets and scales of their own on each side",
     {0.5f, 3},
     {0.25f, -2},
     {0.125f, -10},
     {10, -20, 60, -128, 127, 0, 3, 50, -50, 90},
     {6, 6, -30, 2, 2, -10, 14, 22, -22, 7}},
    {"a coarse result grid sees the floor before it rounds",
     {0.1f, 0},
     {0.1f, 0},
     {2.0f, 1},
     {99, -99, 127, -128, 45, 31, -31, 64, 80, 120},
     {10, 10, 3, 3, -10, 1, 1, -2, 9, 11}},
};

TEST(QuantizedFloorDivision, FloorsTheRealQuotientOnBothBackends) {
  for (const FloorDivCase &c : floorDivCases) {
    for (bool truncate : {false, true}) {
      SCOPED_TRACE(std::string(c.why) +
                   (truncate ? ", cut toward zero" : ", floored"));
      Module M;
      Function *F = M.createFunction("f");
      const dim_t n = dim_t(c.a.size());
      auto *a = M.createPlaceholder(ElemKind::Int8QTy, {n}, c.lhs.scale,
                                    c.lhs.offset, "a", false);
      auto *b = M.createPlaceholder(ElemKind::Int8QTy, {n}, c.rhs.scale,
                                    c.rhs.offset, "b", false);
      TypeRef outTy =
          M.uniqueType(ElemKind::Int8QTy, {n}, c.out.scale, c.out.offset);
      auto *save =
          F->createSave("out", F->createFloorDiv("fd", outTy, a, b, truncate));
      PlaceholderBindings inputs;
      bindValues<int8_t>(inputs, a, c.a);
      bindValues<int8_t>(inputs, b, c.b);
      std::vector<int> want;
      for (size_t i = 0; i < n; ++i) {
        // Dequantized and divided in float, as the values are: -31 * 0.1f
        // over 0.1f is a little below -31 there.
        const float x = float(c.a[i] - c.lhs.offset) * c.lhs.scale;
        const float y = float(c.b[i] - c.rhs.offset) * c.rhs.scale;
        const float q = truncate ? std::trunc(x / y) : std::floor(x / y);
        want.push_back(
            quantized(q, c.out.scale, c.out.offset, -128, 127));
      }
      for (const char *backend : backends) {
        if (truncate && std::string(backend) == "CPU") {
          continue; // The CPU backend has no Truncate kernel.
        }
        SCOPED_TRACE(backend);
        auto out = runOn(backend, F, inputs, {save->getPlaceholder()});
        ASSERT_EQ(out.size(), 1u);
        const std::vector<int> got = storedValues<int8_t>(out[0]);
        for (size_t i = 0; i < n; ++i) {
          EXPECT_EQ(got[i], want[i]) << c.a[i] << " / " << c.b[i];
        }
      }
    }
  }
}

} // namespace
