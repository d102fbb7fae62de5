/*
 * Drives a network from an editable module to blocking runs on the devices of a HostManager.
 * setBackendName creates an empty module and the host manager, the caller fills the module, and
 * compile moves it to the host and remembers the names that can be run. The run overloads then
 * execute one of these names, and the free functions below copy input data into bound tensors and
 * step through batches. Failures are not returned: EXIT_ON_ERR and CHECK end the process.
 * Compiling again requires another setBackendName, which discards what was compiled.
 */
#include "tarq/ExecutionEngine/ExecutionEngine.h"
#include "tarq/Backend/Backend.h"
#include "tarq/Backends/Interpreter/InterpreterFolding.h"
#include "tarq/Support/Support.h"

#include "glog/logging.h"

#include <cstring>
#include <future>

namespace tarq {

ExecutionEngine::ExecutionEngine(llvm::StringRef backendName,
                                 uint64_t deviceMemory,
                                 bool ignoreUserDeviceConfig,
                                 unsigned numDevices)
    : deviceMemory_(deviceMemory),
      ignoreUserDeviceConfig_(ignoreUserDeviceConfig) {
  // Models are loaded into the engine's module: operators over constants
  // are folded while they load, as in the tools.
  registerFoldingRunner();
  // Must come after the initializers, since it reads deviceMemory_ and ignoreUserDeviceConfig_ to
  // build the device configurations.
  setBackendName(backendName, numDevices);
}

ExecutionEngine::~ExecutionEngine() { clear(); }

// Unloads the networks from the host but keeps the host manager. On the first call, from the
// constructor, there is no manager yet, hence the test.
void ExecutionEngine::clear() {
  if (hostManager_) {
    EXIT_ON_ERR(hostManager_->clearHost());
  }
  compiledFunctions_.clear();
  module_.reset();
}

void ExecutionEngine::setBackendName(llvm::StringRef backendName,
                                     unsigned numDevices) {
  clear();
  module_ = std::make_unique<Module>();
  // This pointer stays set when compile moves module_ away, so getSingleFunctionFromModule reads
  // through it rather than through module_.
  rawModule_ = module_.get();
  backendName_ = backendName.str();
  if (hostManager_) {
    EXIT_ON_ERR(hostManager_->clearHost());
    hostManager_.reset();
  }

  std::vector<std::unique_ptr<runtime::DeviceConfig>> configs;
  bool fromFile = false;
  if (!ignoreUserDeviceConfig_) {
    fromFile = EXIT_ON_ERR(
        runtime::loadDeviceConfigsFromFile(configs, deviceMemory_));
  }
  // A configuration file takes precedence over numDevices. Several devices only cause a warning,
  // and only the first one's backend name is compared. The check for an empty list must precede
  // that access to configs[0].
  if (fromFile) {
    if (configs.size() != 1) {
      LOG(WARNING) << "Found " << configs.size()
                   << " devices configured for the ExecutionEngine";
    }
    CHECK(!configs.empty()) << "The device configuration file configures no "
                               "device for the ExecutionEngine";
    CHECK(backendName_ == configs[0]->backendName)
        << "Expected backend name to match the ExecutionEngine";
  } else {
    // Each device gets its own configuration with the full deviceMemory_: two devices with 1000
    // bytes configured get 1000 each, not 500.
    for (unsigned i = 0; i < numDevices; i++) {
      auto config = std::make_unique<runtime::DeviceConfig>(backendName_);
      config->deviceMemory = deviceMemory_;
      configs.push_back(std::move(config));
    }
  }
  hostManager_ = std::make_unique<runtime::HostManager>(std::move(configs));
}

// Returns the first function of the module. It does not check that there are no others, so the
// result is unambiguous only when the module holds one.
Function *ExecutionEngine::getSingleFunctionFromModule() const {
  const auto &functions = rawModule_->getFunctions();
  CHECK(!functions.empty()) << "The module holds no function";
  return functions.front();
}

void ExecutionEngine::compile(CompilationMode mode) {
  CompilationContext cctx;
  cctx.compilationMode = mode;
  compile(cctx);
}

void ExecutionEngine::compile(CompilationContext &cctx) {
  // module_ is null once a compile has moved it out, so a second call stops here.
  CHECK(module_) << "The module was compiled already; setBackendName starts "
                    "over";
  if (skipModuleStrip_) {
    // Writes into the caller's context, so the setting is still there after the call.
    cctx.keepModuleAfterCompile = true;
  }
  // Functions that are partitions of a pre-partitioned network are not run by themselves; the
  // network runs under the name in its configuration. With funcName "net", partitions "p0" and
  // "p1" and a separate function "aux", the recorded names are "net" and "aux".
  std::set<const Function *> partitions;
  if (cctx.prePartitionedConfig) {
    compiledFunctions_.insert(cctx.prePartitionedConfig->funcName);
    partitions.insert(cctx.prePartitionedConfig->funcs.begin(),
                      cctx.prePartitionedConfig->funcs.end());
  }
  // The names have to be collected before addNetwork, because the module is given up there.
  for (const Function *F : module_->getFunctions()) {
    if (!partitions.count(F)) {
      compiledFunctions_.insert(F->getName().str());
    }
  }
  EXIT_ON_ERR(hostManager_->addNetwork(std::move(module_), cctx));
}

// Picks the first recorded name, so callers with several compiled functions should pass a name to
// run. The reference points into compiledFunctions_ and ends with clear.
const std::string &ExecutionEngine::defaultNetwork() const {
  CHECK(!compiledFunctions_.empty())
      << "Nothing was compiled, so there is no network to run";
  return *compiledFunctions_.begin();
}

// Turns the asynchronous runNetwork into a blocking call. The callback refers to result and done
// on this stack frame, which is valid because the function waits for the promise before it goes
// on.
void ExecutionEngine::run(ExecutionContext &context, llvm::StringRef name) {
  std::promise<void> done;
  auto future = done.get_future();
  Error result = Error::empty();
  // The context is lent: the callback hands it back and nothing frees it.
  std::unique_ptr<ExecutionContext> lent(&context);
  hostManager_->runNetwork(name, std::move(lent),
                           [&result, &done](runtime::RunIdentifierTy, Error err,
                                            std::unique_ptr<ExecutionContext>
                                                ctx) {
                             // Without the release, the unique_ptr would delete a context that
                             // belongs to the caller.
                             ctx.release();
                             result = std::move(err);
                             // Has to come last: it wakes the waiting thread, which then reads
                             // result.
                             done.set_value();
                           });
  future.wait();
  if (ensureOutputsOnHost_) {
    // Covers every bound tensor, inputs as well as outputs, and happens before the error is
    // examined.
    PlaceholderBindings *bindings = context.getPlaceholderBindings();
    for (const auto &pair : bindings->pairs()) {
      bindings->get(pair.first)->ensureOnHost();
    }
  }
  EXIT_ON_ERR(std::move(result));
}

void ExecutionEngine::run(ExecutionContext &context) {
  run(context, defaultNetwork());
}

// Same contract as the overload for a context, but the host manager does the waiting, so no
// promise is needed.
void ExecutionEngine::run(PlaceholderBindings &bindings, llvm::StringRef name) {
  Error result = hostManager_->runNetworkBlocking(name, bindings);
  if (ensureOutputsOnHost_) {
    for (const auto &pair : bindings.pairs()) {
      bindings.get(pair.first)->ensureOnHost();
    }
  }
  EXIT_ON_ERR(std::move(result));
}

void ExecutionEngine::run(PlaceholderBindings &bindings) {
  run(bindings, defaultNetwork());
}

Backend &ExecutionEngine::getBackend(llvm::StringRef backendName) const {
  Backend *backend = hostManager_->getBackend(backendName);
  CHECK(backend) << "The engine has no device of backend "
                 << backendName.str();
  return *backend;
}

Backend &ExecutionEngine::getBackend() const {
  return getBackend(backendName_);
}

// Pairs placeholders and inputs by position and copies the data, so the inputs can change
// afterwards without affecting the bindings.
void updateInputPlaceholders(PlaceholderBindings &bindings,
                             llvm::ArrayRef<Placeholder *> placeholders,
                             llvm::ArrayRef<Tensor *> inputs) {
  CHECK_EQ(placeholders.size(), inputs.size())
      << "Every input placeholder needs one tensor";
  for (size_t i = 0; i < placeholders.size(); i++) {
    Tensor *bound = bindings.get(placeholders[i]);
    CHECK(bound) << "Placeholder " << placeholders[i]->getName().str()
                 << " is not bound";
    const Tensor *input = inputs[i];
    const size_t bytes = input->getUnpaddedSizeInBytes();
    // The bound tensor takes over the input's type and only as many bytes as the input really
    // holds. If 48 bytes of a 400-byte tensor are present, 48 are reserved and copied; reading the
    // full size would run past the input.
    bound->reset(input->getType(), int64_t(bytes));
    std::memcpy(bound->getUnsafePtr(), input->getUnsafePtr(), bytes);
  }
}

void updateInputPlaceholdersByName(PlaceholderBindings &bindings, Module *mod,
                                   llvm::ArrayRef<llvm::StringRef> names,
                                   llvm::ArrayRef<Tensor *> inputs) {
  CHECK_EQ(names.size(), inputs.size())
      << "Every input placeholder needs one tensor";
  std::vector<Placeholder *> placeholders;
  for (llvm::StringRef name : names) {
    // The name is legalized first, so callers can pass it as it was before the module adapted it.
    Placeholder *PH = mod->getPlaceholderByNameSlow(legalizeName(name));
    CHECK(PH) << "No placeholder is named " << name.str();
    placeholders.push_back(PH);
  }
  updateInputPlaceholders(bindings, placeholders, inputs);
}

// Runs the network for several batches, taking inputs from where sampleCounter points. The counter
// belongs to the caller and keeps growing, so the next call continues where this one stopped. An
// empty name selects the default network.
void runBatch(ExecutionEngine &EE, PlaceholderBindings &bindings,
              size_t iterations, size_t &sampleCounter,
              llvm::ArrayRef<Placeholder *> placeholders,
              llvm::ArrayRef<Tensor *> inputs, llvm::StringRef name) {
  CHECK(!placeholders.empty()) << "A batch needs at least one placeholder";
  CHECK_EQ(placeholders.size(), inputs.size())
      << "Every input placeholder needs one tensor";
  // The first placeholder alone sets the step, so the others should have the same outermost
  // dimension.
  const size_t batchSize = placeholders[0]->getType(0)->dims()[0];
  for (size_t iter = 0; iter < iterations; iter++) {
    for (size_t k = 0; k < placeholders.size(); k++) {
      Tensor *bound = bindings.get(placeholders[k]);
      CHECK(bound) << "Placeholder " << placeholders[k]->getName().str()
                   << " is not bound";
      const size_t samples = inputs[k]->dims()[0];
      CHECK_GT(samples, 0u) << "An input without samples";
      // Each input wraps at its own sample count. With 10 samples and a batch size of 4,
      // successive batches start at 0, 4, 8 and 2, the last from 12 % 10.
      bound->copyConsecutiveSlices(inputs[k], sampleCounter % samples);
    }
    if (name.empty()) {
      EE.run(bindings);
    } else {
      EE.run(bindings, name);
    }
    sampleCounter += batchSize;
  }
}

namespace {

/// Slice \p index of \p T's outermost dimension as a new tensor of kind
/// \p kind.
Tensor sliceOf(const Tensor &T, size_t index, ElemKind kind) {
  // The slice is built from kind and the dimensions alone, so a different element kind would give
  // a wrong byte count.
  CHECK(T.getElementType() == kind)
      << "A batch slice of kind " << Type::getElementName(kind).str()
      << " was asked of a tensor of kind "
      << T.getType().getElementName().str();
  auto dims = T.dims();
  CHECK(!dims.empty() && index < dims[0]) << "Batch slice out of range";
  Tensor slice(kind, dims.drop_front());
  const size_t bytes = slice.getSizeInBytes();
  // The outermost dimension is stored as consecutive blocks. For a float tensor of 8 x 3, a slice
  // has 12 bytes and slice 2 starts at byte 24.
  std::memcpy(slice.getUnsafePtr(), T.getUnsafePtr() + index * bytes, bytes);
  return slice;
}

} // namespace

// Runs batches as runBatch does, then calls cb once per sample with copies of its input, output
// and label. Inputs and outputs must be FloatTy, labels Int64ITy.
void evalBatch(ExecutionEngine &EE, PlaceholderBindings &bindings,
               size_t numMinibatchRuns, size_t &sampleCounter,
               Placeholder *inputPH, Placeholder *outputPH,
               const Tensor &samples, const Tensor &labels,
               llvm::StringRef name, const EvalBatchCallback &cb) {
  const size_t batchSize = inputPH->getType(0)->dims()[0];
  const size_t numSamples = samples.dims()[0];
  CHECK_GT(numSamples, 0u) << "No samples to evaluate";
  Tensor *boundIn = bindings.get(inputPH);
  Tensor *boundOut = bindings.get(outputPH);
  CHECK(boundIn && boundOut) << "The input and output placeholders must be "
                                "bound";
  for (size_t run = 0; run < numMinibatchRuns; run++) {
    boundIn->copyConsecutiveSlices(&samples, sampleCounter % numSamples);
    if (name.empty()) {
      EE.run(bindings);
    } else {
      EE.run(bindings, name);
    }
    for (size_t i = 0; i < batchSize; i++) {
      Tensor sampleIn = sliceOf(*boundIn, i, ElemKind::FloatTy);
      Tensor sampleOut = sliceOf(*boundOut, i, ElemKind::FloatTy);
      // Labels wrap at the number of samples, so there must be at least that many. With 10
      // samples, a batch size of 4 and a counter of 8, labels 8, 9, 0 and 1 are used, while cb
      // receives the unwrapped indices 8 to 11.
      Tensor label = sliceOf(labels, (sampleCounter + i) % numSamples,
                             ElemKind::Int64ITy);
      cb(sampleIn, sampleOut, label, sampleCounter + i);
    }
    // Advanced only after the callbacks, which compute their indices from the batch's starting
    // value.
    sampleCounter += batchSize;
  }
}

} // namespace tarq
