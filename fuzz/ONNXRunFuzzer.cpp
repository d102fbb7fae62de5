// Binary ONNX models loaded, compiled and run once on the interpreter, as
// kestrel runs them: whatever loads must compile and run, or end in an
// Error.

#include "FuzzCommon.h"

#include "tarq/Backends/Interpreter/InterpreterFolding.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/Importer/ONNXModelLoader.h"
#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Runtime/HostManager/HostManager.h"

#include <cstring>
#include <memory>

namespace {

using namespace tarq;

/// What one run may hold in its tensors, so that a model that asks for
/// gigabytes is passed over rather than reported as running out of memory.
constexpr uint64_t maxRunBytes = uint64_t(64) << 20;

runtime::HostManager &host() {
  static runtime::HostManager *manager = [] {
    std::vector<std::unique_ptr<runtime::DeviceConfig>> configs;
    configs.push_back(std::make_unique<runtime::DeviceConfig>("Interpreter"));
    return new runtime::HostManager(std::move(configs));
  }();
  return *manager;
}

uint64_t runBytes(const Module &M) {
  uint64_t bytes = 0;
  for (const Placeholder *PH : M.getPlaceholders()) {
    bytes += PH->getType(0)->getSizeInBytes();
  }
  for (const Function *F : M.getFunctions()) {
    for (const Node &N : F->getNodes()) {
      for (unsigned i = 0, e = N.getNumResults(); i < e; ++i) {
        bytes += N.getType(i)->getSizeInBytes();
      }
    }
  }
  return bytes;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  tarq::fuzz::quietLogs();
  tarq::registerFoldingRunner();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string bytes(reinterpret_cast<const char *>(data), size);
  auto M = std::make_unique<Module>();
  Function *F = M->createFunction("main");
  Error err = Error::empty();
  {
    ONNXModelLoader loader("model.onnx", {}, {}, *F, &err, /* zipMode */ false,
                           /* perNodeOpts */ nullptr,
                           /* disableConstFoldInLoader */ false,
                           /* loadIntoExistingModule */ false,
                           /* layouts */ nullptr, &bytes);
  }
  if (ERR_TO_BOOL(std::move(err), /* log */ false) ||
      runBytes(*M) > maxRunBytes) {
    return 0;
  }
  // The inputs repeat the model's own bytes: indices and lengths then take
  // every kind of value, in range or not.
  PlaceholderBindings bindings;
  for (Placeholder *PH : M->getPlaceholders()) {
    Tensor *T = bindings.allocate(PH);
    char *p = T->getUnsafePtr();
    for (size_t i = 0, n = T->getSizeInBytes(); i < n && size; ++i) {
      p[i] = char(data[i % size]);
    }
  }
  CompilationContext cctx;
  if (ERR_TO_BOOL(host().addNetwork(std::move(M), cctx), /* log */ false)) {
    return 0;
  }
  ERR_TO_VOID(host().runNetworkBlocking("main", bindings), /* log */ false);
  ERR_TO_VOID(host().removeNetwork("main"), /* log */ false);
  return 0;
}
