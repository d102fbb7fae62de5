// What the tests of the ONNX writer and of the custom-operator reader share:
// writing a function into a string and loading it back, comparing two
// functions node by node, and running functions on the interpreter.

#ifndef TARQ_TESTS_UNITTESTS_ONNXWRITERTESTSUPPORT_H
#define TARQ_TESTS_UNITTESTS_ONNXWRITERTESTSUPPORT_H

#include "tarq/Exporter/ONNXModelWriter.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/Importer/ONNXModelLoader.h"
#include "tarq/Support/Error.h"

#include <onnx/onnx_pb.h>

#include <memory>
#include <string>
#include <vector>

namespace tarq {
namespace writer_test {

/// A module holding the function that loading a written model made.
struct Loaded {
  std::unique_ptr<Module> M = std::make_unique<Module>();
  Function *F = nullptr;
};

/// \p F written in custom-operator mode (binary protobuf) into a string.
Expected<std::string> writeCustom(Function &F);

/// \p F written in standard-operator mode at \p opset into a string; a
/// model that the ONNX checker refuses (checkModelFully), or that a runtime
/// would refuse to load (runtimeLoadComplaint), is an error.
Expected<std::string> writeStandard(Function &F, uint64_t opset = 13);

/// The model in \p bytes, a binary ModelProto, loaded into a new module's
/// function "f"; \p foldWhileLoading folds constant operators while
/// loading, as the loader does by default.
Expected<Loaded> loadFromString(const std::string &bytes,
                                bool foldWhileLoading = false);

/// The parsed model of \p bytes.
onnx::ModelProto parseModel(const std::string &bytes);

/// The attribute \p name of \p node, or null.
const onnx::AttributeProto *attr(const onnx::NodeProto &node,
                                 const std::string &name);

/// The nodes of \p m's graph of operator type \p opType, in order.
std::vector<const onnx::NodeProto *> nodesOfType(const onnx::ModelProto &m,
                                                 const std::string &opType);

/// What differs between \p A and \p B, compared node by node by name: kind,
/// description (members and types), the producers and result numbers of
/// the inputs, the predicate, and each storage node's type, layout and
/// payload. Empty when they are equal.
std::string structuralDifference(const Function &A, const Function &B);

/// Tensors for every placeholder of \p M; those that no node of \p F
/// writes get values drawn with \p seed (small integers for index and
/// integer kinds, so that indices stay in range).
void bindInputs(Module &M, const Function &F, PlaceholderBindings &bindings,
                unsigned seed);

/// Runs \p F on the interpreter over \p bindings.
Error runOnInterpreter(Function &F, PlaceholderBindings &bindings);

/// Where the tensors bound to the saved placeholders of \p A and \p B (by
/// name) differ bit for bit; empty when none does.
std::string outputDifference(const Function &A, PlaceholderBindings &a,
                             const Function &B, PlaceholderBindings &b);

/// Where the outputs of \p A and \p B differ: float outputs beyond a
/// relative 1e-5, others at all; empty when none does.
std::string closeOutputs(const Function &A, PlaceholderBindings &a,
                         const Function &B, PlaceholderBindings &b);

/// What the ONNX checker says of \p model with its full check: the model
/// check, then shape inference that checks types and fails on any node's
/// inference error (what onnx.checker.check_model(full_check=True) runs).
/// Empty when it accepts the model, else the checker's reason.
std::string checkModelFully(const onnx::ModelProto &model);

/// What ONNX Runtime refuses when it loads \p model and the checker does
/// not check: two nodes of one name, an operand whose stated type the
/// operator's schema at the model's opset does not take, and a graph output
/// that no node produces and that is no graph input or initializer. Empty
/// when there is nothing.
std::string runtimeLoadComplaint(const onnx::ModelProto &model);

/// The message of \p err with the messages of its stack entries; "" for
/// success.
std::string errorText(Error err);

} // namespace writer_test
} // namespace tarq

#endif // TARQ_TESTS_UNITTESTS_ONNXWRITERTESTSUPPORT_H
