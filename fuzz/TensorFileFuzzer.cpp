// ONNX tensor files filling the tensors bound to placeholders, with and
// without a list for partial tensors.

#include "FuzzCommon.h"

#include "tarq/Graph/Graph.h"
#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/Importer/ONNXModelLoader.h"

#include <vector>

using namespace tarq;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static fuzz::ScratchFile file(".onnx");
  if (!file.write(data, size)) {
    return 0;
  }
  Module mod;
  // Placeholders of several kinds and shapes for the file's tensors to name.
  PlaceholderBindings bindings;
  bindings.allocate(mod.createPlaceholder(ElemKind::FloatTy, {4, 3}, "a", false));
  bindings.allocate(mod.createPlaceholder(ElemKind::Int64ITy, {8}, "b", false));
  bindings.allocate(
      mod.createPlaceholder(ElemKind::Int8QTy, {2, 2}, 0.5f, 1, "c", false));
  bindings.allocate(mod.createPlaceholder(ElemKind::BoolTy, {}, "d", false));
  std::vector<Tensor> partial;
  const bool keepPartial = size > 0 && (data[size - 1] & 1);
  ERR_TO_VOID(fillPlaceholders(file.path(), &bindings,
                               keepPartial ? &partial : nullptr,
                               /* usingTarqCustomOps */ size > 1 &&
                                   (data[size - 2] & 1)),
              /* log */ false);
  // Read every filled tensor whole, so a bound tensor that claims more
  // bytes than it has shows up.
  volatile unsigned sum = 0;
  for (const auto &entry : bindings.pairs()) {
    const Tensor *T = &entry.second;
    const char *bytes = T->getUnsafePtr();
    for (size_t i = 0, e = T->getUnpaddedSizeInBytes(); i < e; ++i) {
      sum += uint8_t(bytes[i]);
    }
  }
  return 0;
}
