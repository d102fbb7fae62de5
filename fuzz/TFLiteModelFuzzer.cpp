// TFLite models, read from memory as the tools read a file: every input
// either loads and verifies or ends in an Error. What loads, and is small
// enough, is compiled and run once on the interpreter as kestrel runs it.

#include "FuzzCommon.h"

#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/Importer/TFLiteModelLoader.h"
#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Runtime/HostManager/HostManager.h"

#include <memory>

namespace {

using namespace tarq;

/// The bytes that the tensors of one run may take; larger models are only
/// loaded.
constexpr uint64_t maxTensorBytes = uint64_t(32) << 20;

runtime::HostManager &interpreter() {
  static runtime::HostManager *manager = [] {
    std::vector<std::unique_ptr<runtime::DeviceConfig>> configs;
    configs.push_back(std::make_unique<runtime::DeviceConfig>("Interpreter"));
    return new runtime::HostManager(std::move(configs));
  }();
  return *manager;
}

/// The most classes times detections a detection post-process may keep
/// when it is run: the interpreter's regular NMS re-sorts its growing list
/// of detections once per class, which for thousands of each takes the
/// better part of a minute; such models are only loaded.
constexpr uint64_t maxDetectionWork = uint64_t(1) << 16;

/// The multiply-adds one run of a windowed node may take: a pool over a
/// window of thousands at every one of millions of outputs is a run of
/// minutes on the interpreter, not a fault; such models are only loaded.
constexpr uint64_t maxWindowWork = uint64_t(1) << 27;

/// Each output element of a pool reads its window; of a convolution, the
/// filter of its output channel.
uint64_t windowWork(const Node &N) {
  auto elements = [](llvm::ArrayRef<dim_t> dims) {
    uint64_t n = 1;
    for (dim_t d : dims) {
      n *= d;
    }
    return n;
  };
  uint64_t outputs = 0, perOutput = 0;
  if (const auto *P = llvm::dyn_cast<AvgPoolNode>(&N)) {
    outputs = elements(P->getResult().dims());
    perOutput = elements(llvm::SmallVector<dim_t, 3>(P->getKernels().begin(),
                                                     P->getKernels().end()));
  } else if (const auto *P = llvm::dyn_cast<MaxPoolNode>(&N)) {
    outputs = elements(P->getResult().dims());
    perOutput = elements(llvm::SmallVector<dim_t, 3>(P->getKernels().begin(),
                                                     P->getKernels().end()));
  } else if (const auto *C = llvm::dyn_cast<ConvolutionNode>(&N)) {
    outputs = elements(C->getResult().dims());
    const auto filter = C->getFilter().dims();
    perOutput = filter.empty() ? 0 : elements(filter.drop_front());
  } else if (const auto *C =
                 llvm::dyn_cast<ChannelwiseQuantizedConvolutionNode>(&N)) {
    outputs = elements(C->getResult().dims());
    const auto filter = C->getFilter().dims();
    perOutput = filter.empty() ? 0 : elements(filter.drop_front());
  }
  // Saturates where the product overflows.
  return perOutput && outputs > UINT64_MAX / perOutput ? UINT64_MAX
                                                         : outputs * perOutput;
}

/// Whether every placeholder and node result of \p M fits the budget.
bool smallEnough(const Module &M) {
  uint64_t bytes = 0;
  for (const Placeholder *PH : M.getPlaceholders()) {
    bytes += PH->getType(0)->getSizeInBytes();
  }
  for (const Function *F : M.getFunctions()) {
    for (const Node &N : F->getNodes()) {
      for (unsigned i = 0; i < N.getNumResults(); ++i) {
        bytes += N.getType(i)->getSizeInBytes();
      }
      if (windowWork(N) > maxWindowWork) {
        return false;
      }
      if (const auto *D = llvm::dyn_cast<TFLiteDetectionPostProcessNode>(&N)) {
        if (uint64_t(D->getNumClasses()) * D->getMaxDetections() >
            maxDetectionWork) {
          return false;
        }
      }
    }
  }
  return bytes <= maxTensorBytes;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  tarq::fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  auto M = std::make_unique<Module>();
  Function *F = M->createFunction("main");
  Error err = Error::empty();
  TFLiteModelLoader loader(llvm::ArrayRef<uint8_t>(data, size),
                           "model.tflite", F, &err);
  if (ERR_TO_BOOL(std::move(err), /* log */ false) || !smallEnough(*M)) {
    return 0;
  }
#ifdef TARQ_FUZZ_LOAD_ONLY
  // The reader alone, a hundred times faster than a compile and run.
  return 0;
#endif
  // Inputs made of the model's own bytes: indices of every kind, in range
  // or not.
  PlaceholderBindings bindings;
  for (Placeholder *PH : M->getPlaceholders()) {
    Tensor *T = bindings.allocate(PH);
    char *p = T->getUnsafePtr();
    for (size_t i = 0, n = T->getSizeInBytes(); i < n && size; ++i) {
      p[i] = char(data[(i * 7) % size]);
    }
  }
  CompilationContext cctx;
  if (ERR_TO_BOOL(interpreter().addNetwork(std::move(M), cctx),
                  /* log */ false)) {
    return 0;
  }
  ERR_TO_VOID(interpreter().runNetworkBlocking("main", bindings),
              /* log */ false);
  ERR_TO_VOID(interpreter().removeNetwork("main"), /* log */ false);
  return 0;
}
