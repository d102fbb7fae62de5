#include "tarq/Backend/BackendUtils.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Storage.h"
#include "tarq/Support/Memory.h"

#include <cstring>

namespace tarq {
namespace runtime {

void RuntimeBundle::collectConstants(const Module *module) {
  freeConstants();
  if (constantWeightVarsMemSize_ == 0) {
    return;
  }
  constants_ = static_cast<uint8_t *>(
      alignedAlloc(constantWeightVarsMemSize_, 64));
  for (const auto &symbol : symbolTable_) {
    if (symbol.second.symbolCategory != SymbolCategory::Constant) {
      continue;
    }
    const Constant *C = module->getConstantByName(symbol.first);
    if (!C) {
      continue;
    }
    const Tensor &payload = C->getPayload();
    const uint64_t size =
        std::min<uint64_t>(symbol.second.size, payload.getSizeInBytes());
    std::memcpy(constants_ + symbol.second.offset, payload.getUnsafePtr(),
                size);
  }
}

} // namespace runtime
} // namespace tarq
