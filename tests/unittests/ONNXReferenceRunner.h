#ifndef TARQ_TESTS_UNITTESTS_ONNXREFERENCERUNNER_H
#define TARQ_TESTS_UNITTESTS_ONNXREFERENCERUNNER_H

// Running loaded models against the reference outputs that the fixture
// script tests/models/make_operator_models.py computed with NumPy and
// PyTorch or took from ONNX Runtime, and a stand-in evaluator of data movement and shape arithmetic
// for loader-side folding and for the models built only of such nodes.

#include "tarq/Base/Tensor.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/Support/Error.h"

#include <functional>
#include <string>

namespace tarq {
namespace onnx_test {

/// Runs \p F once; \p bindings hold a tensor for every placeholder of the
/// function's module, the inputs filled.
using FunctionRunner =
    std::function<Error(Function &F, PlaceholderBindings &bindings)>;

/// The runner of the numeric model tests: empty until the interpreter
/// backend can run functions. Once it can, a runner that compiles \p F for
/// the "Interpreter" backend and runs it once over the bindings (such as
/// executeConstantFunction of the compile pipeline with a backend from
/// createBackend("Interpreter")) is installed here, in a static
/// initializer of the test binary, and the tests that skip as pending run.
FunctionRunner &referenceRunner();

/// Why a numeric test is pending while no runner is installed.
constexpr const char *pendingReason =
    "pending: running a model needs the Interpreter backend, which is not "
    "built yet; install a runner in onnx_test::referenceRunner() to enable";

/// How close a result must be to its reference: |a - b| <= atol + rtol |b|
/// for floating-point kinds, exact for integers and bools, and within
/// \p intTolerance stored units for quantized kinds.
struct Tolerance {
  double rtol = 1e-5;
  double atol = 1e-6;
  int intTolerance = 0;
};

/// Loads the ONNX model file \p model, binds the tensors of the tensor file
/// \p inputs (a GraphProto of initializers named after the graph inputs),
/// runs it with referenceRunner() and compares every output named in the
/// tensor file \p expected. An error names the first output and element
/// that differ.
Error runOnInterpreterAndCompare(const std::string &model,
                                 const std::string &inputs,
                                 const std::string &expected,
                                 const Tolerance &tolerance);

/// Like runOnInterpreterAndCompare, with \p runner running the function.
Error runAndCompare(const FunctionRunner &runner, const std::string &model,
                    const std::string &inputs, const std::string &expected,
                    const Tolerance &tolerance);

/// Compares \p actual with \p expected under \p tolerance; \p name names the
/// output in the error.
Error compareTensors(const std::string &name, const Tensor &actual,
                     const Tensor &expected, const Tolerance &tolerance);

/// A runner that stands in for the interpreter over data movement and the
/// integer shape arithmetic of exported networks: Splat, Reshape,
/// ConvertTo, Concat, Gather (batch dims 0), Slice, Flip, Transpose,
/// Broadcast, Tile, InsertTensor, Pad with a constant, Neg and elementwise
/// Add, Sub, Mul and Div of constants and
/// bound placeholders, in float, float16, int32, int64 and bool. Anything
/// else is an error; as the constant-function runner of loader-side
/// folding, the operator is then loaded as a node.
Error standInEvaluate(Function &F, PlaceholderBindings &bindings);

} // namespace onnx_test
} // namespace tarq

#endif // TARQ_TESTS_UNITTESTS_ONNXREFERENCERUNNER_H
