// Every way a float becomes a bfloat16 rounds it to nearest, ties to even,
// as PyTorch's conversion and ONNX Runtime's Cast do (the expected bits are
// theirs): the type's own conversion, tensor conversion, the interpreter's
// conversion kernel, the conversion of a constant folded at compile time
// and dequantization. A NaN stays a NaN.

#include "tarq/Backends/Backends.h"
#include "tarq/Base/BFloat16.h"
#include "tarq/Base/Tensor.h"
#include "tarq/ExecutionContext/ExecutionContext.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Optimizer/GraphOptimizer/Optimizer.h"
#include "tarq/Quantization/Base/Base.h"

#include "gtest/gtest.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace tarq;

namespace {

struct Rounding {
  const char *what;
  uint32_t floatBits;
  uint16_t bits;
};

const Rounding roundings[] = {
    {"-2.0146484375 (ONNX Runtime: -2.015625)", 0xC000F000u, 0xC001},
    {"just below 1 + 2^-7", 0x3F80FFFFu, 0x3F81},
    {"a tie below an even value", 0x3F808000u, 0x3F80},
    {"a tie below an odd value", 0x3F818000u, 0x3F82},
    {"just below a tie", 0x3F807FFFu, 0x3F80},
    {"-pi", 0xC0490FDBu, 0xC049},
    {"65504", 0x477FE000u, 0x4780},
    {"the largest float rounds to infinity", 0x7F7FFFFFu, 0x7F80},
    {"below the last tie before infinity", 0x7F7F7FFFu, 0x7F7F},
    {"a subnormal tie", 0x00018000u, 0x0002},
    {"a negative subnormal", 0x80018001u, 0x8002},
    {"infinity", 0x7F800000u, 0x7F80},
    {"a quiet NaN", 0x7FC00000u, 0x7FC0},
};

float floatOf(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof(f));
  return f;
}

std::vector<float> inputs() {
  std::vector<float> v;
  for (const Rounding &r : roundings) {
    v.push_back(floatOf(r.floatBits));
  }
  return v;
}

Tensor floats(const std::vector<float> &v) {
  Tensor T(ElemKind::FloatTy, {dim_t(v.size())});
  for (size_t i = 0; i < v.size(); ++i) {
    T.getHandle<float>().raw(i) = v[i];
  }
  return T;
}

void expectRounded(const Tensor &T) {
  ASSERT_EQ(T.getElementType(), ElemKind::BFloat16Ty);
  auto H = T.getHandle<bfloat16>();
  for (size_t i = 0; i < H.size(); ++i) {
    const Rounding &r = roundings[i];
    if (r.bits == 0x7FC0) {
      EXPECT_TRUE(std::isnan(float(H.raw(i)))) << r.what;
      continue;
    }
    EXPECT_EQ(H.raw(i).getBits(), r.bits) << r.what;
  }
}

TEST(BFloat16Rounding, TheTypesConversion) {
  for (const Rounding &r : roundings) {
    EXPECT_EQ(bfloat16(floatOf(r.floatBits)).getBits(), r.bits) << r.what;
  }
}

TEST(BFloat16Rounding, TensorConversion) {
  expectRounded(floats(inputs()).getCopyConvertedToType(ElemKind::BFloat16Ty));
}

/// Runs ConvertTo(x) to bfloat16 on the interpreter, x a placeholder or,
/// with \p constant, a constant that the compilation folds.
Tensor convertOnInterpreter(const std::vector<float> &values, bool constant) {
  Module M;
  Function *F = M.createFunction("f");
  const dim_t n = dim_t(values.size());
  NodeValue x;
  Placeholder *in = nullptr;
  if (constant) {
    Constant *C = M.createConstant(ElemKind::FloatTy, {n}, "c");
    C->getPayloadMutable() = floats(values);
    x = C->getOutput();
  } else {
    in = M.createPlaceholder(ElemKind::FloatTy, {n}, "x", false);
    x = in->getOutput();
  }
  auto *save =
      F->createSave("out", F->createConvertTo("cast", x, ElemKind::BFloat16Ty));
  std::unique_ptr<Backend> B(createBackend("Interpreter"));
  CompilationContext cctx;
  EXPECT_FALSE(ERR_TO_BOOL(optimizeFunction(F, *B, cctx)));
  if (constant) {
    // Folded: nothing is left to convert at run time.
    for (const Node &N : F->getNodes()) {
      EXPECT_FALSE(llvm::isa<ConvertToNode>(&N));
    }
  }
  auto compiled = B->compile(F, cctx.backendOptions);
  EXPECT_TRUE(bool(compiled));
  if (!compiled) {
    ERR_TO_VOID(compiled.takeError(), false);
    return Tensor();
  }
  auto bindings = std::make_unique<PlaceholderBindings>();
  if (in) {
    bindings->insert(in, floats(values));
  }
  bindings->allocate(save->getPlaceholder());
  ExecutionContext context(std::move(bindings));
  EXPECT_FALSE(ERR_TO_BOOL((*compiled)->execute(&context)));
  return context.getPlaceholderBindings()->get(save->getPlaceholder())->clone();
}

TEST(BFloat16Rounding, TheInterpretersConversionKernel) {
  expectRounded(convertOnInterpreter(inputs(), false));
}

TEST(BFloat16Rounding, AConstantFoldedAtCompileTime) {
  expectRounded(convertOnInterpreter(inputs(), true));
}

TEST(BFloat16Rounding, Dequantization) {
  // q = 1 (or -1) at a scale of the value's magnitude: the real value is
  // the value itself.
  for (const Rounding &r : roundings) {
    const float v = floatOf(r.floatBits);
    if (!std::isfinite(v)) {
      continue;
    }
    SCOPED_TRACE(r.what);
    Tensor q(ElemKind::Int8QTy, {1}, std::fabs(v), 0);
    q.getHandle<int8_t>().raw(0) = v < 0 ? -1 : 1;
    auto d = quantization::dequantizeTensor(q, ElemKind::BFloat16Ty);
    ASSERT_TRUE(bool(d));
    EXPECT_EQ(d->getHandle<bfloat16>().raw(0).getBits(), r.bits);
  }
}

} // namespace
