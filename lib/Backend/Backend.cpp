/*
 * Provides default steps for a backend: compiling many functions at once, verifying graphs,
 * choosing pass pipelines, setting up traces and refusing optional features. compileFunctions cuts
 * the function list into contiguous chunks, runs compileChunk on each and merges the results only
 * after every thread has been joined, so a worker writes to nothing but its own state. Tracing
 * fills one TraceInfo by two routes: buildManualTraceInfo gathers the events already in the graph,
 * while autoInstrument inserts events into the IR. autoInstrument reads info.eventDataSize, so
 * that must be set before the call, as buildManualTraceInfo does.
 */
#include "tarq/Backend/Backend.h"
#include "tarq/Backends/DummyDeviceManager.h"
#include "tarq/Flags/Flags.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/TensorLayout.h"
#include "tarq/IR/IR.h"
#include "tarq/IR/Instrs.h"
#include "tarq/Support/Support.h"
#include "tarq/Support/Threads.h"

#include "glog/logging.h"

#include <thread>

namespace tarq {

namespace {

/// The work of one compilation thread.
struct PerCompilationThreadState {
  std::vector<Function *> functions;
  FunctionMapTy compiledFunctions;
  // Set by the one thread that compiles this chunk and read by compileFunctions after the joins,
  // so it needs no lock.
  Error error = Error::empty();
};

// Compiles one chunk in order and stops at its first failure; the chunk's later functions are then
// not compiled. A thread body cannot return a value, so the outcome is left in the state for
// compileFunctions to collect.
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
    // If two functions of a chunk share a name, the first result stays, since try_emplace leaves
    // an existing entry alone.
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
  // Rounds up so that no function is left over: 10 functions on 4 threads give a chunk of 3, hence
  // chunks of 3, 3, 3 and 1.
  const size_t chunk = (n + numThreads - 1) / numThreads;

  std::vector<PerCompilationThreadState> states;
  // The second condition stops before an empty chunk: 5 functions on 4 threads give a chunk of 2
  // and only three states (2, 2, 1). Without functions the chunk is 0 and no state is made at all.
  for (size_t i = 0; i < numThreads && i * chunk < n; i++) {
    PerCompilationThreadState state;
    const size_t end = std::min((i + 1) * chunk, n);
    state.functions.assign(functions.begin() + i * chunk,
                           functions.begin() + end);
    states.push_back(std::move(state));
  }

  // The first chunk is compiled on this thread, each other one on a thread
  // of its own; a chunk whose thread the system refuses is compiled here
  // too.
  std::vector<std::thread> threads;
  std::vector<size_t> here;
  for (size_t i = 0; i < states.size(); i++) {
    if (i > 0) {
      // The lambda refers to states by reference and picks its element by index, so the vector
      // must be complete before the first thread starts; growing it later would move the elements
      // under running threads.
      Expected<std::thread> thread = startThread([this, &states, &optsMap, i] {
        compileChunk(*this, states[i], optsMap);
      });
      if (thread) {
        threads.push_back(std::move(*thread));
        continue;
      }
      ERR_TO_VOID(thread.takeError(), false);
    }
    here.push_back(i);
  }
  // Runs after the other threads have been started, so the chunks compiled here overlap with
  // theirs in time.
  for (size_t i : here) {
    compileChunk(*this, states[i], optsMap);
  }
  // The threads use locals of this call, so each must end before the results are read and before
  // the function returns.
  for (std::thread &thread : threads) {
    thread.join();
  }

  FunctionMapTy result;
  // States are visited in the order of the functions, so when several chunks fail, the error
  // returned is that of the earliest chunk, whichever thread failed first. Results of chunks that
  // succeeded are discarded in that case.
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

Error Backend::save(Function *, llvm::StringRef, llvm::StringRef,
                    llvm::StringRef) const {
  return MAKE_ERR(ErrorValue::ErrorCode::DEVICE_FEATURE_NOT_SUPPORTED,
                  "Saving a bundle is not supported by the " +
                      getBackendName() + " backend");
}

Error Backend::saveFunctions(llvm::ArrayRef<BundleEntry>, llvm::StringRef,
                             llvm::StringRef) const {
  return MAKE_ERR(ErrorValue::ErrorCode::DEVICE_FEATURE_NOT_SUPPORTED,
                  "Saving a bundle is not supported by the " +
                      getBackendName() + " backend");
}

Expected<bool> Backend::transformPostLowering(Function *, CompilationContext &,
                                              const runtime::DeviceInfo *) const {
  return false;
}

bool Backend::verify(const Function &F, bool verbose) const {
  // The node support check runs only on a graph that has passed verification, because && stops at
  // the first false.
  return verifyForBackend(F, *this) && checkAllNodesSupported(F, verbose);
}

bool Backend::verify(const IRFunction &) const { return true; }

TensorLayoutCommon &Backend::getTensorLayoutRequirements() const {
  return CanonicalTensorLayout::getInstance();
}

std::unique_ptr<FunctionPassPipeline> Backend::getOptimizationPipeline() const {
  auto pipeline = createDefaultGraphOptimizationPassPipeline();
  // Pushed to the front so that it runs ahead of the default passes, once, with dead code
  // elimination before it.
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
  // No pointer is kept here, so the caller takes over the new object.
  return new runtime::DummyDeviceManager(deviceConfig);
}

bool Backend::checkAllNodesSupported(const Function &F, bool verbose) const {
  // The walk goes on after the first unsupported node so that a verbose run reports all of them at
  // once.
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

TraceInfo Backend::buildManualTraceInfo(const Function *F) const {
  TraceInfo info;
  info.eventDataSize = getTraceEventDataSize();
  for (const Node &N : F->getNodes()) {
    const auto *TE = llvm::dyn_cast<TraceEventNode>(&N);
    if (!TE) {
      continue;
    }
    auto *PH = llvm::dyn_cast<Placeholder>(TE->getData().getNode());
    llvm::StringRef type = TE->getEventType();
    // Only the first character of the event type is recorded, and an event without a type is
    // recorded as 'I'.
    info.add(PH, TE->getIndex(), TE->getEventName(),
             type.empty() ? 'I' : type.front());
    info.enabled = true;
  }
  return info;
}

void Backend::autoInstrument(TraceInfo &info, IRFunction *IR) const {
  if (getTraceEventDataSize() == 0) {
    LOG(ERROR) << "Auto instrumentation not supported on this backend";
    return;
  }
  uint64_t numInstrs = 0;
  for (const Instruction &I : IR->getInstrs()) {
    numInstrs += !llvm::isa<TraceEventInst>(&I);
  }

  // One row per instruction and one for the end of the run.
  Function *F = IR->getGraph();
  Module *M = F->getParent();
  const std::string name = F->getName().str() + "_instrumentation";
  // With 5 untraced instructions and events of 16 bytes this is a 6 x 2 tensor of 64-bit integers.
  TypeRef T = M->uniqueType(
      ElemKind::Int64ITy,
      {dim_t(numInstrs + 1), dim_t(info.eventDataSize / 8)});
  Placeholder *PH = M->getPlaceholderByNameSlow(name);
  Value *W = PH ? IR->getWeightForNode(PH) : nullptr;
  // An existing placeholder is used again only when this IR already has a weight for it and its
  // type matches; a different instruction count changes the number of rows and so forces a new
  // one.
  if (!PH || !W || !PH->getOutput().getType()->isEqual(*T)) {
    PH = M->createPlaceholder(T, name, /*isTrainable=*/false, "*");
    W = nullptr;
  }
  F->getExtraPlaceholders().push_back(PH);
  if (!W) {
    llvm::StringRef weightName =
        Module::uniqueName(PH->getName(), IR->getTakenNames(),
                           IR->getTakenNames(), M->getOriginalNames());
    auto *var = new WeightVar(weightName, PH->getOutput().getType(),
                              WeightVar::MutabilityKind::Mutable);
    // Both registrations are needed: the weight list makes the variable part of the IR, and the
    // map lets getWeightForNode find it from the placeholder.
    IR->getWeights().push_back(var);
    IR->getVariableMap()[PH] = var;
    W = var;
  }
  info.enabled = true;
  info.automatic = true;

  // The instructions inserted here are passed over: the walk moves to what
  // followed each instruction before anything was inserted.
  auto &instrs = IR->getInstrs();
  unsigned row = 0;
  for (auto it = instrs.begin(); it != instrs.end();) {
    Instruction &I = *it++;
    if (llvm::isa<TraceEventInst>(&I)) {
      continue;
    }
    // The event runs from its own row to the next one, which is written just before the following
    // instruction. For the last of 5 instructions that is row 4 to row 5, the row of end_trace.
    info.add(PH, row, row + 1, I.getName(), "", I.getKindName());
    IR->insertInstruction(
        IRFunction::InstrIterator(&I),
        new TraceEventInst((I.getName() + "_trace").str(), W, row));
    ++row;
  }
  IR->insertInstruction(new TraceEventInst("end_trace", W, row));
}

bool verifyForBackend(const Function &F, const Backend &B) {
  return F.verify(&B.getTensorLayoutRequirements());
}

} // namespace tarq
