// Loads the committed test models. Kept apart because the importer's header
// and the compilation context's do not meet in one translation unit yet.

#include "tarq/Graph/Graph.h"
#include "tarq/Importer/ONNXModelLoader.h"

#include <string>

namespace tarq {

Error loadONNXModel(const std::string &path, Function &F) {
  Error err = Error::empty();
  ONNXModelLoader loader(path, {}, {}, F, &err);
  return err;
}

} // namespace tarq
