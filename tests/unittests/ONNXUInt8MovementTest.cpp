// Operators that move uint8 codes, each in a model of its own
// (tests/models/uint8_movement, make_uint8_movement_models.py): uint8 codes
// of a graph input or of a QuantizeLinear, the operator, and the codes it
// moved or their DequantizeLinear, on the interpreter and on the CPU backend
// at both vector widths, against ONNX Runtime's outputs exactly. Each
// model's operator reaches the backend as the uint8 nodes of the table, so
// that the backend moves the codes themselves.

#include "BackendTargets.h"
#include "NetworkLoaders.h"

#include "tarq/Graph/Nodes.h"

#include "gtest/gtest.h"

#include <string>
#include <vector>

using namespace tarq;
using namespace tarq::test;
using namespace tarq::test_networks;

namespace {

using K = Kinded::Kind;

struct Mover {
  const char *model;
  /// The node kinds that move uint8 codes in the function the backend
  /// compiles.
  std::vector<K> moves;
};

const Mover movers[] = {
    {"transpose", {K::TransposeNodeKind}},
    {"transpose_nhwc", {K::TransposeNodeKind}},
    {"slice", {K::SliceNodeKind}},
    {"slice_reversed", {K::SliceNodeKind, K::FlipNodeKind}},
    {"split", {K::SliceNodeKind}},
    {"tile", {K::InsertTensorNodeKind, K::TouchNodeKind}},
    {"expand", {K::InsertTensorNodeKind}},
    {"space_to_depth", {K::SpaceToDepthNodeKind}},
    {"depth_to_space", {K::TransposeNodeKind}},
    {"depth_to_space_crd", {K::TransposeNodeKind}},
    {"resize_nearest", {K::ResizeNearestNodeKind}},
    {"flatten", {K::ReshapeNodeKind}},
    {"concat", {K::ConcatNodeKind}},
    {"gather", {K::GatherNodeKind}},
    {"gather_nd", {K::GatherNDNodeKind}},
    {"pad", {K::InsertTensorNodeKind}},
    {"max_pool_transpose", {K::TransposeNodeKind}},
};

/// Whether \p F holds a node of \p kind whose first result is uint8.
bool movesUInt8(const Function &F, K kind) {
  for (const Node &N : F.getNodes()) {
    if (N.getKind() == kind && N.getNumResults() &&
        N.getNthResult(0).getElementType() == ElemKind::UInt8QTy) {
      return true;
    }
  }
  return false;
}

class ONNXUInt8Movement : public OnTargets {};

TEST_P(ONNXUInt8Movement, GivesONNXRuntimesOutputs) {
  for (const Mover &m : movers) {
    SCOPED_TRACE(m.model);
    onnx_test::FunctionRunner runner =
        [&](Function &F, PlaceholderBindings &bindings) -> Error {
      std::unique_ptr<Backend> B = backend();
      CompilationContext cctx;
      RETURN_IF_ERR(optimizeFunction(&F, *B, cctx));
      for (K kind : m.moves) {
        EXPECT_TRUE(movesUInt8(F, kind))
            << "no uint8 " << Kinded::getKindName(kind) << " reaches "
            << B->getBackendName();
      }
      std::unique_ptr<CompiledFunction> compiled;
      ASSIGN_VALUE_OR_RETURN_ERR(compiled, B->compile(&F, cctx.backendOptions));
      return llvm_test::runOnce(*compiled, bindings);
    };
    const std::string base = modelsDir + "/uint8_movement/" + m.model;
    onnx_test::Tolerance exact;
    exact.rtol = 0;
    exact.atol = 0;
    EXPECT_EQ(ERR_TO_STRING(onnx_test::runAndCompare(
                                runner, base + ".onnx", base + ".inputs.pb",
                                base + ".outputs.pb", exact),
                            false),
              "success");
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, ONNXUInt8Movement,
                         ::testing::Values(Target::Interpreter, Target::CPU,
                                           Target::CPU512),
                         [](const ::testing::TestParamInfo<Target> &info) {
                           return std::string(nameOf(info.param));
                         });

} // namespace
