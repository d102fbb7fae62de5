// The pipelines over the committed models. The importer's headers and the
// compilation context's are kept in separate sources.
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Importer/ONNXModelLoader.h"

#include "gtest/gtest.h"

using namespace tarq;

namespace tarq {
namespace graphopt_test {
void runAllPipelines(Function *F);
void compareBeforeAndAfterPipelines(Function *F);
} // namespace graphopt_test
} // namespace tarq

namespace {

size_t countSaves(const Function &F) {
  size_t n = 0;
  for (const Node &N : F.getNodes()) {
    n += llvm::isa<SaveNode>(&N);
  }
  return n;
}

TEST(GraphPipelines, CommittedModelsConvergeAndVerify) {
  for (const char *net : {"small_cnn", "mlp"}) {
    SCOPED_TRACE(net);
    Module mod;
    Function *F = mod.createFunction(net);
    Error err = Error::empty();
    ONNXModelLoader loader(std::string(TARQ_TEST_MODELS_DIR) + "/" + net +
                               ".onnx",
                           {}, {}, *F, &err);
    ASSERT_FALSE(ERR_TO_BOOL(std::move(err)));
    const size_t saves = countSaves(*F);
    graphopt_test::compareBeforeAndAfterPipelines(F);
    graphopt_test::runAllPipelines(F);
    EXPECT_EQ(countSaves(*F), saves);
  }
}

} // namespace
