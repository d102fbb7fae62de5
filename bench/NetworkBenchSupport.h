#ifndef TARQ_BENCH_NETWORKBENCHSUPPORT_H
#define TARQ_BENCH_NETWORKBENCHSUPPORT_H

// Shared by the whole-network benchmarks: the exported models' tensor files
// and their loading into an execution engine's module.

#include "tarq/Backends/Interpreter/InterpreterFolding.h"
#include "tarq/ExecutionEngine/ExecutionEngine.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Importer/ONNXModelLoader.h"

#include <onnx/onnx_pb.h>

#include <fstream>
#include <string>

namespace tarq {
namespace bench {

/// The tensor stored in the ONNX tensor file \p path.
inline bool readTensorFile(const std::string &path, Tensor &T,
                           std::string &why) {
  std::ifstream in(path, std::ios::binary);
  onnx::TensorProto proto;
  if (!in || !proto.ParseFromIstream(&in)) {
    why = "cannot read " + path;
    return false;
  }
  if (Error err = loadTensor(proto, &T)) {
    why = ERR_TO_STRING(std::move(err));
    return false;
  }
  return true;
}

/// Loads \p dir/model.onnx into \p F with one input named "input" of
/// \p input's type; returns its single output, or null with \p why set.
/// Shape operators are folded on the interpreter while loading, as the
/// tools do.
inline Placeholder *loadNetworkInto(Function &F, const std::string &dir,
                                    const Tensor &input, std::string &why) {
  registerFoldingRunner();
  Error err = Error::empty();
  const char *names[] = {"input"};
  TypeRef types[] = {&input.getType()};
  ONNXModelLoader loader(dir + "/model.onnx", names, types, F, &err);
  if (err) {
    why = ERR_TO_STRING(std::move(err));
    return nullptr;
  }
  auto out = loader.getSingleOutput();
  if (!out) {
    why = ERR_TO_STRING(out.takeError());
    return nullptr;
  }
  return *out;
}

/// Loads \p dir/model.onnx into a new function of \p EE's module, as
/// loadNetworkInto does.
inline Placeholder *loadNetwork(ExecutionEngine &EE, const std::string &dir,
                                const Tensor &input, std::string &why) {
  return loadNetworkInto(*EE.getModule().createFunction("network"), dir, input,
                         why);
}

} // namespace bench
} // namespace tarq

#endif // TARQ_BENCH_NETWORKBENCHSUPPORT_H
