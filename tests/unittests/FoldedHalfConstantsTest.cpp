// Constant float16 subgraphs of a loaded ONNX model are folded in the
// loader by the interpreter, whatever backend then runs the model: the
// folded values must be the ones the operators define, rounded once to
// float16 (a sum of 4096 ones rounded at every step stops at 2048). The
// CPU backend, which takes no float16 node, runs the folded model too.

#include "LLVMTestSupport.h"
#include "ONNXTestModel.h"

#include "tarq/Backends/Backends.h"
#include "tarq/Backends/Interpreter/InterpreterFolding.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"

#include "gtest/gtest.h"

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

} // namespace
