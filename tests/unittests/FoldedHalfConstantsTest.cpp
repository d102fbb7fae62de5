// Constant float16 subgraphs of a loaded ONNX model are folded in the
// loader by the interpreter, whatever backend then runs the model: the
// folded values must be the ones the operators define, rounded once to
// float16 (a sum of 4096 ones rounded at every step stops at 2048). The
// CPU backend, which takes no float16 node, runs the folded model too.
// The loader's ReduceL2 of a 16-bit input, folded or not, squares and sums
// in float.

#include "LLVMTestSupport.h"
#include "ONNXTestModel.h"

#include "tarq/Backends/Backends.h"
#include "tarq/Backends/Interpreter/InterpreterFolding.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"

#include "gtest/gtest.h"

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace tarq;
using namespace tarq::llvm_test;
using TP = onnx::TensorProto;

namespace {

struct FoldCase {
  const char *name;
  /// Adds the operator reading "w" and writing "r".
  std::function<void(onnx_test::TestModel &)> op;
  float want;
};

TEST(FoldedHalfConstants, ReductionsOfFloat16ConstantsRoundOnce) {
  const FoldCase cases[] = {
      {"ReduceSum",
       [](onnx_test::TestModel &m) {
         m.ints("axes", {1}, {0});
         m.node(onnx_test::makeOp("ReduceSum", {"w", "axes"}, {"r"}, "op",
                                  {importer_test::intAttr("keepdims", 0)}));
       },
       4096},
      {"ReduceMean",
       [](onnx_test::TestModel &m) {
         m.node(onnx_test::makeOp("ReduceMean", {"w"}, {"r"}, "op",
                                  {importer_test::intsAttr("axes", {0}),
                                   importer_test::intAttr("keepdims", 0)}));
       },
       1},
      {"ReduceSumSquare",
       [](onnx_test::TestModel &m) {
         m.node(onnx_test::makeOp("ReduceSumSquare", {"w"}, {"r"}, "op",
                                  {importer_test::intsAttr("axes", {0}),
                                   importer_test::intAttr("keepdims", 0)}));
       },
       4096},
  };
  registerFoldingRunner();
  for (const FoldCase &c : cases) {
    for (const char *backend : {"Interpreter", "CPU"}) {
      SCOPED_TRACE(std::string(c.name) + " on " + backend);
      onnx_test::TestModel m;
      m.fold = true;
      m.tensor(onnx_test::tensorOf(TP::FLOAT16, {4096},
                                   std::vector<double>(4096, 1.0), "w"));
      c.op(m);
      m.node(onnx_test::makeOp("Cast", {"r"}, {"y"}, "cast",
                               {importer_test::intAttr("to", TP::FLOAT)}));
      m.output("y");
      ASSERT_FALSE(ERR_TO_BOOL(m.load()));
      // Folded whole: a constant saved.
      for (const Node &N : m.F->getNodes()) {
        EXPECT_TRUE(llvm::isa<SaveNode>(&N)) << N.getKindName();
      }
      Placeholder *out = nullptr;
      for (Placeholder *PH : m.mod.getPlaceholders()) {
        out = PH;
      }
      ASSERT_TRUE(out);
      PlaceholderBindings bindings;
      bindings.allocate(out)->zero();
      std::unique_ptr<Backend> B = createBackend(backend);
      ASSERT_TRUE(B);
      auto compiled = compileFunction(*B, m.F);
      ASSERT_TRUE(bool(compiled)) << ERR_TO_STRING(compiled.takeError(), false);
      ASSERT_FALSE(ERR_TO_BOOL(runOnce(**compiled, bindings)));
      const Tensor *T = bindings.get(out);
      ASSERT_EQ(T->getElementType(), ElemKind::FloatTy);
      ASSERT_EQ(T->size(), 1u);
      EXPECT_EQ(T->getHandle<float>().raw(0), c.want);
    }
  }
}

// ReduceL2 of four equal 16-bit values v: 2|v|, as sqrt(sum(v * v)) in
// float64 gives it, rounded once to the kind. Squares rounded to float16
// overflowed from 256 on (300 gave inf) and vanished below 1.7e-4 (1e-4
// gave 0). The input is a graph input, run where the kind is taken (the
// interpreter), and a constant, which the loader folds and either backend
// then runs.
TEST(FoldedHalfConstants, ReduceL2SquaresAndSumsInFloat) {
  const struct {
    int32_t type;
    double v;
  } cases[] = {
      {TP::FLOAT16, 300},     {TP::FLOAT16, -300},  {TP::FLOAT16, 1e-4},
      {TP::FLOAT16, 20000},   {TP::FLOAT16, 0},     {TP::BFLOAT16, 300},
      {TP::BFLOAT16, 3e-10}, {TP::BFLOAT16, 1e18},
  };
  registerFoldingRunner();
  for (const auto &c : cases) {
    const bool f16 = c.type == TP::FLOAT16;
    // The value as the kind stores it, and the norm rounded once.
    const double stored = f16 ? double(float(float16(float(c.v))))
                              : double(float(bfloat16(float(c.v))));
    const double norm = std::sqrt(4 * stored * stored);
    const float want = f16 ? float(float16(float(norm)))
                           : float(bfloat16(float(norm)));
    for (bool constant : {false, true}) {
      for (const char *backend : {"Interpreter", "CPU"}) {
        if (!constant && std::string(backend) == "CPU") {
          continue;
        }
        SCOPED_TRACE(std::string(f16 ? "float16 " : "bfloat16 ") +
                     std::to_string(c.v) + (constant ? " constant" : " input") +
                     " on " + backend);
        onnx_test::TestModel m;
        m.fold = constant;
        if (constant) {
          m.tensor(onnx_test::tensorOf(c.type, {4}, std::vector<double>(4, c.v),
                                       "w"));
        } else {
          m.input("w", {4}, c.type);
        }
        m.node(onnx_test::makeOp("ReduceL2", {"w"}, {"r"}, "l2",
                                 {importer_test::intAttr("keepdims", 0)}));
        m.node(onnx_test::makeOp("Cast", {"r"}, {"y"}, "cast",
                                 {importer_test::intAttr("to", TP::FLOAT)}));
        m.output("y");
        ASSERT_FALSE(ERR_TO_BOOL(m.load()));
        Placeholder *in = nullptr, *out = nullptr;
        for (Placeholder *PH : m.mod.getPlaceholders()) {
          (PH->getName() == "w" ? in : out) = PH;
        }
        ASSERT_TRUE(out);
        ASSERT_EQ(in != nullptr, !constant);
        PlaceholderBindings bindings;
        bindings.allocate(out)->zero();
        if (in) {
          Tensor *T = bindings.allocate(in);
          for (dim_t i = 0; i < 4; ++i) {
            if (f16) {
              T->getHandle<float16>().raw(i) = float16(float(c.v));
            } else {
              T->getHandle<bfloat16>().raw(i) = bfloat16(float(c.v));
            }
          }
        }
        std::unique_ptr<Backend> B = createBackend(backend);
        ASSERT_TRUE(B);
        auto compiled = compileFunction(*B, m.F);
        ASSERT_TRUE(bool(compiled))
            << ERR_TO_STRING(compiled.takeError(), false);
        ASSERT_FALSE(ERR_TO_BOOL(runOnce(**compiled, bindings)));
        const Tensor *T = bindings.get(out);
        ASSERT_EQ(T->size(), 1u);
        EXPECT_EQ(T->getHandle<float>().raw(0), want);
      }
    }
  }
}

} // namespace
