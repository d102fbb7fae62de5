#ifndef TARQ_FUZZ_ONNXMODELLOAD_H
#define TARQ_FUZZ_ONNXMODELLOAD_H

#include "FuzzCommon.h"

#include "tarq/Backends/Interpreter/InterpreterFolding.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Importer/ONNXModelLoader.h"

#include <string>

namespace tarq {
namespace fuzz {

/// Loads one model through the tools' constructor with an error pointer:
/// whatever the model holds must end in a loaded function or an Error.
/// Models of the system's own writer load a second time into a module, as
/// a serialized partitioned network is read back, with the nodes' options.
inline void loadONNXModel(const std::string &fileName, bool zipMode,
                          const std::string *bytes) {
  {
    Module mod;
    Function *F = mod.createFunction("main");
    Error err = Error::empty();
    ONNXModelLoader loader(fileName, {}, {}, *F, &err, zipMode,
                           /* perNodeOpts */ nullptr,
                           /* disableConstFoldInLoader */ false,
                           /* loadIntoExistingModule */ false,
                           /* layouts */ nullptr, bytes);
    ERR_TO_VOID(std::move(err), /* log */ false);
  }
  const bool ownWriter =
      bytes ? bytes->find(tarqONNXWriterProducerName) != std::string::npos
            : true;
  if (!ownWriter) {
    return;
  }
  Module mod;
  runtime::PrePartitionedConfig PPC;
  BackendSpecificNodeInfo nodeOpts;
  Error err = Error::empty();
  ONNXModelLoader loader(fileName, {}, {}, mod, "main", &PPC, &err, zipMode,
                         &nodeOpts, /* loadIntoExistingModule */ false,
                         /* disableConstFoldInLoader */ false,
                         /* layouts */ nullptr, bytes);
  ERR_TO_VOID(std::move(err), /* log */ false);
}

} // namespace fuzz
} // namespace tarq

#endif // TARQ_FUZZ_ONNXMODELLOAD_H
