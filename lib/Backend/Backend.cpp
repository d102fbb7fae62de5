#include "tarq/Backend/Backend.h"
#include "tarq/Backends/DummyDeviceManager.h"
#include "tarq/Flags/Flags.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/TensorLayout.h"
#include "tarq/Support/Support.h"

#include "glog/logging.h"

#include <thread>

namespace tarq {

namespace {

/// The work of one compilation thread.
struct PerCompilationThreadState {
  std::vector<Function *> functions;
  FunctionMapTy compiledFunctions;
  Error error = Error::empty();
};

void compileChunk(const Backend &backend, PerCompilationThreadState &state,
                  const llvm::StringMap<BackendOptions> &optsMap) {
  for (Function *F : state.functions) {
    auto optsIt = optsMap.find(F->getName());
    if (optsIt == optsMap.end()) {
      state.error = MAKE_ERR(
          strFormat("Can't find corresponding option for compiling function "
                    "with name %s",
                    F->getName().str().c_str()));
      return;
    }
    // The backend compiles with its own copy of the options.
    BackendOptions opts = optsIt->second;
    auto compiled = backend.compile(F, opts);
    if (!compiled) {
      Error err = compiled.takeError();
      err.appendToReturnStack(__FILE__, __LINE__);
      state.error = std::move(err);
      return;
    }
    state.compiledFunctions.try_emplace(F->getName(), std::move(*compiled));
  }
}

} // namespace

Expected<FunctionMapTy>
Backend::compileFunctions(std::vector<Function *> &functions,
                          llvm::StringMap<BackendOptions> &optsMap) const {
  // A count below 1 compiles on one thread.
  const size_t numThreads =
      std::max<int64_t>(1, runtime::flags::NumCompilationThreads);
  const size_t n = functions.size();
  const size_t chunk = (n + numThreads - 1) / numThreads;

  std::vector<PerCompilationThreadState> states;
  for (size_t i = 0; i < numThreads && i * chunk < n; i++) {
    PerCompilationThreadState state;
    const size_t end = std::min((i + 1) * chunk, n);
    state.functions.assign(functions.begin() + i * chunk,
                           functions.begin() + end);
    states.push_back(std::move(state));
  }

  std::vector<std::thread> threads;
  threads.reserve(states.size());
  for (PerCompilationThreadState &state : states) {
    threads.emplace_back(
        [this, &state, &optsMap] { compileChunk(*this, state, optsMap); });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }

  FunctionMapTy result;
  for (PerCompilationThreadState &state : states) {
    if (state.error) {
      Error err = std::move(state.error);
      err.appendToReturnStack(__FILE__, __LINE__);
      // The other states' errors are dropped with them.
      for (PerCompilationThreadState &other : states) {
        if (other.error) {
          ERR_TO_VOID(std::move(other.error));
        }
      }
      return Expected<FunctionMapTy>(std::move(err));
    }
    for (auto &entry : state.compiledFunctions) {
      result.try_emplace(entry.getKey(), std::move(entry.getValue()));
    }
  }
  return Expected<FunctionMapTy>(std::move(result));
}

Expected<std::unique_ptr<CompiledFunction>>
Backend::compile(Function *F) const {
  BackendOptions opts;
  return compile(F, opts);
}

void Backend::save(Function *, llvm::StringRef, llvm::StringRef,
                   llvm::StringRef) const {
  LOG(FATAL) << "Saving a bundle is not supported by the backend";
}

void Backend::saveFunctions(llvm::ArrayRef<BundleEntry>, llvm::StringRef,
                            llvm::StringRef) const {
  LOG(FATAL) << "Saving a bundle is not supported by the backend";
}

Expected<bool> Backend::transformPostLowering(Function *, CompilationContext &,
                                              const runtime::DeviceInfo *) const {
  return false;
}

bool Backend::verify(const Function &F, bool verbose) const {
  return F.verify(this) && checkAllNodesSupported(F, verbose);
}

bool Backend::verify(const IRFunction &) const { return true; }

TensorLayoutCommon &Backend::getTensorLayoutRequirements() const {
  return CanonicalTensorLayout::getInstance();
}

std::unique_ptr<FunctionPassPipeline> Backend::getOptimizationPipeline() const {
  auto pipeline = createDefaultGraphOptimizationPassPipeline();
  pipeline->pushFront(FunctionPassConfig(FunctionPassID::FoldTileAddIntoBatchedAdd,
                                         ConvergenceMode::OnePass,
                                         allCompilationModes(),
                                         DCERequiredMode::BeforePass));
  return pipeline;
}

std::unique_ptr<IRFunctionPassPipeline>
Backend::getIROptimizationPipeline() const {
  return createDefaultIRFunctionOptimizationPipeline();
}

Expected<bool> Backend::transformPostOptPipeline(Function *,
                                                 CompilationContext &) const {
  return false;
}

Expected<double> Backend::estimateNodeCost(const Node *) const {
  return MAKE_ERR("Backend does not support estimateNodeCost");
}

runtime::DeviceManager *
Backend::createDeviceManager(const runtime::DeviceConfig &deviceConfig) {
  LOG(ERROR) << "Warning: Creating a DummyDeviceManager.\n";
  return new runtime::DummyDeviceManager(deviceConfig);
}

bool Backend::checkAllNodesSupported(const Function &F, bool verbose) const {
  bool allSupported = true;
  for (const Node &N : F.getNodes()) {
    if (isOpSupported(NodeInfo(N))) {
      continue;
    }
    allSupported = false;
    if (verbose) {
      report("Unsupported node found while compiling Function " +
             F.getName().str() + " for backend " + getBackendName() + ": " +
             N.getDebugDesc());
    }
  }
  return allSupported;
}

} // namespace tarq
