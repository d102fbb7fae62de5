// Quantized functions against the values their float forms or definitions
// give, on the interpreter and on the CPU backend at both vector widths:
// the int8 logarithm of 0 is the lowest code.

#include "EveryTarget.h"
#include "TFLiteTestModels.h"

#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

using namespace tarq;
using tarq::test::everyTarget;
using tarq::test::Target;

namespace {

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
