/*
 * Compiles graphs of elementwise float nodes into lists of steps and runs them on queue-backed
 * devices that tests can stall, restrict and inspect. Compiling sorts a function's nodes, turns
 * each into a step and hands the steps, copies of the constants and a table of placeholder symbols
 * to the compiled function. A device keeps pointers to such functions by name; a run waits at the
 * gate, is logged, gets static weights bound and then executes its steps. One process-wide lock
 * covers the switches and the log, while each device has its own lock for its function and weight
 * tables. Factories registered at static initialization offer the backend under two names, which
 * differ in whether they have a cost model.
 */
#include "RuntimeTestBackend.h"

#include "tarq/Graph/Nodes.h"
#include "tarq/Backend/CompiledFunction.h"
#include "tarq/ExecutionContext/ExecutionContext.h"
#include "tarq/Partitioner/PipelineHooks.h"
#include "tarq/Support/Register.h"

#include "llvm/Support/FormatVariadic.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace tarq {
namespace testing {

namespace {

// Switches and log shared by both backends and their devices. Test threads write here while device
// threads read, so each access to the fields below takes lock first.
struct ControlState {
  std::mutex lock;
  std::condition_variable gateOpened;
  // The condition itself; gateOpened merely wakes waiters, which then test this flag again.
  bool gateClosed{false};
  // Keyed by backend name. A backend without an entry refuses nothing.
  std::map<std::string, std::set<Kinded::Kind>> unsupported;
  std::vector<std::pair<std::string, std::string>> executions;
};

// A function-local static is built on first use, and its initialization is thread-safe, so it is
// ready whichever thread asks first.
ControlState &control() {
  static ControlState state;
  return state;
}

/// One step of a compiled function: computes the buffer of one node.
struct Step {
  Kinded::Kind kind;
  std::string name;
  /// Producers of the inputs; storage reads come through the bindings or
  /// the function's copies of its constants.
  std::vector<const Node *> inputs;
  // Element count of the node's result or, for a Save, of the tensor it saves.
  size_t elements;
  /// Bytes a Save copies; Saves copy any element kind.
  size_t bytes{0};
  float splatValue{0};
  /// The placeholder a Save writes.
  const Placeholder *output{nullptr};
};

/// Runs a function of elementwise float nodes over the bindings of a run.
class TestCompiledFunction final : public CompiledFunction {
public:
  // setNodes must follow before execute, because nodeOf looks up the node of each computing step.
  TestCompiledFunction(runtime::RuntimeBundle &&bundle,
                       std::vector<Step> steps,
                       std::unordered_map<const Node *, std::vector<float>>
                           constants)
      : CompiledFunction(std::move(bundle)), steps_(std::move(steps)),
        constants_(std::move(constants)) {}

  std::string getCompileBackendName() const override { return "Test"; }

  // Runs the steps in order, keeping each computed buffer in values, which is local to the call,
  // so runs share no intermediate results. Inputs are found through read, which casts the node
  // pointers first; the graph's nodes must therefore still exist when the function runs, even the
  // constants whose data was copied.
  Error execute(ExecutionContext *context) override {
    PlaceholderBindings *bindings = context->getPlaceholderBindings();
    std::unordered_map<const Node *, std::vector<float>> values;
    auto read = [&](const Node *N, size_t bytes, const void *&data) -> Error {
      if (auto *PH = llvm::dyn_cast<Placeholder>(N)) {
        Tensor *T = bindings->get(const_cast<Placeholder *>(PH));
        if (!T) {
          return MAKE_ERR("Test backend: input placeholder " +
                          PH->getName().str() + " is not bound");
        }
        // A larger tensor is accepted: six floats need 24 bytes, and whatever lies beyond them is
        // ignored.
        if (T->getUnpaddedSizeInBytes() < bytes) {
          return MAKE_ERR("Test backend: placeholder " + PH->getName().str() +
                          " is too small");
        }
        data = T->getUnsafePtr();
        return Error::success();
      }
      auto constant = constants_.find(N);
      if (constant != constants_.end()) {
        data = constant->second.data();
        return Error::success();
      }
      // Neither placeholder nor constant, so an earlier step computed it. This relies on compile
      // placing producers before users; at() would throw if the entry were absent.
      data = values.at(N).data();
      return Error::success();
    };

    for (const Step &step : steps_) {
      // Arithmetic steps leave bytes at 0 and get their size from the float count, so 6 elements
      // give 24 bytes. A Save carries the byte size of its own element kind.
      const size_t bytes =
          step.bytes ? step.bytes : step.elements * sizeof(float);
      std::vector<const float *> in(step.inputs.size());
      std::vector<const void *> raw(step.inputs.size());
      for (size_t i = 0; i < step.inputs.size(); i++) {
        RETURN_IF_ERR(read(step.inputs[i], bytes, raw[i]));
        in[i] = static_cast<const float *>(raw[i]);
      }
      if (step.kind == Kinded::Kind::SaveNodeKind) {
        Tensor *T = bindings->get(const_cast<Placeholder *>(step.output));
        if (!T) {
          return MAKE_ERR("Test backend: output placeholder " +
                          step.output->getName().str() + " is not bound");
        }
        if (T->getUnpaddedSizeInBytes() < bytes) {
          return MAKE_ERR("Test backend: placeholder " +
                          step.output->getName().str() + " is too small");
        }
        std::memcpy(T->getUnsafePtr(), raw[0], bytes);
        continue;
      }
      // Adding an entry to an unordered_map may rehash it but does not move existing elements, so
      // the pointers in "in" to earlier buffers stay valid.
      std::vector<float> &out = values[nodeOf(step)];
      out.resize(step.elements);
      for (size_t e = 0; e < step.elements; e++) {
        switch (step.kind) {
        case Kinded::Kind::AddNodeKind:
          out[e] = in[0][e] + in[1][e];
          break;
        case Kinded::Kind::SubNodeKind:
          out[e] = in[0][e] - in[1][e];
          break;
        case Kinded::Kind::MulNodeKind:
          out[e] = in[0][e] * in[1][e];
          break;
        case Kinded::Kind::DivNodeKind:
          // Stops the run at the first zero divisor; -0.0 compares equal to 0 and is caught too.
          // Placeholders written by earlier Save steps keep their new contents.
          if (in[1][e] == 0.0f) {
            return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_ERROR,
                            "Test backend: division by zero in " + step.name);
          }
          out[e] = in[0][e] / in[1][e];
          break;
        case Kinded::Kind::MaxNodeKind:
          // A comparison with NaN is false, so std::max then returns its first operand: max(NaN,
          // 1) is NaN, while max(1, NaN) is 1. Min behaves the same way.
          out[e] = std::max(in[0][e], in[1][e]);
          break;
        case Kinded::Kind::MinNodeKind:
          out[e] = std::min(in[0][e], in[1][e]);
          break;
        case Kinded::Kind::ReluNodeKind:
          out[e] = std::max(in[0][e], 0.0f);
          break;
        case Kinded::Kind::SplatNodeKind:
          out[e] = step.splatValue;
          break;
        default:
          return MAKE_ERR("Test backend: cannot run " + step.name);
        }
      }
    }
    return Error::success();
  }

  /// Steps key their buffers by the node they compute.
  void setNodes(std::vector<const Node *> nodes) { nodes_ = std::move(nodes); }

private:
  // Gets the step's index from its address, so the argument must be a reference into steps_
  // itself; a copy of a Step would give a meaningless index.
  const Node *nodeOf(const Step &step) const {
    return nodes_[&step - steps_.data()];
  }

  std::vector<Step> steps_;
  // Parallel to steps_: entry i is the node that step i computes.
  std::vector<const Node *> nodes_;
  std::unordered_map<const Node *, std::vector<float>> constants_;
};

// Kinds that compile accepts. Keep it in agreement with execute: Save is handled ahead of the
// switch there, and a kind listed here without a case would compile and then fail at run time.
bool canRun(Kinded::Kind kind) {
  switch (kind) {
  case Kinded::Kind::AddNodeKind:
  case Kinded::Kind::SubNodeKind:
  case Kinded::Kind::MulNodeKind:
  case Kinded::Kind::DivNodeKind:
  case Kinded::Kind::MaxNodeKind:
  case Kinded::Kind::MinNodeKind:
  case Kinded::Kind::ReluNodeKind:
  case Kinded::Kind::SplatNodeKind:
  case Kinded::Kind::SaveNodeKind:
    return true;
  default:
    return false;
  }
}

class TestBackend : public Backend {
public:
  explicit TestBackend(std::string name, bool hasCostModel)
      : name_(std::move(name)), hasCostModel_(hasCostModel) {}

  std::string getBackendName() const override { return name_; }

  // Consults just the kinds a test has refused for this backend's name. What can really be
  // computed is decided separately, by canRun during compile.
  bool isOpSupported(const NodeInfo &NI) const override {
    std::lock_guard<std::mutex> lock(control().lock);
    auto it = control().unsupported.find(name_);
    return it == control().unsupported.end() || !it->second.count(NI.getKind());
  }
  bool shouldLower(const Node *) const override { return false; }
  bool shouldStripModule() const override { return false; }

  // With the cost model each node costs the same 1.0, so five nodes add up to 5; without it the
  // base class answers.
  Expected<double> estimateNodeCost(const Node *node) const override {
    if (!hasCostModel_) {
      return Backend::estimateNodeCost(node);
    }
    return 1.0;
  }

  // Works in three passes: sort the nodes topologically, turn each into a Step while collecting
  // constants and placeholder symbols, then bundle the result. An error in any pass returns before
  // a compiled function exists.
  Expected<std::unique_ptr<CompiledFunction>>
  compile(Function *F, const BackendOptions &) const override {
    // Producers before users: a partition's nodes need not be in order.
    std::vector<Node *> order;
    // Counts the input edges from computed nodes that are still unvisited. Storage is available
    // from the start and is not counted. A node that takes the same producer twice starts at 2 and
    // is released when the second use is visited.
    std::unordered_map<const Node *, unsigned> pending;
    for (Node &N : F->getNodes()) {
      unsigned count = 0;
      for (unsigned i = 0, e = N.getNumInputs(); i < e; i++) {
        Node *in = N.getNthInput(i).getNode();
        if (in && !in->isStorage()) {
          count++;
        }
      }
      pending[&N] = count;
      if (count == 0) {
        order.push_back(&N);
      }
    }
    // The list grows while it is walked, hence the index instead of iterators, which push_back
    // could invalidate.
    for (size_t i = 0; i < order.size(); i++) {
      for (const NodeUse &use : order[i]->getUsers()) {
        Node *user = use.getUser();
        auto it = pending.find(user);
        // Users that are not nodes of this function have no entry and are skipped.
        if (it != pending.end() && --it->second == 0) {
          order.push_back(user);
        }
      }
    }
    // Nodes on a cycle, or fed by one, never drop to zero and so never enter the list, which
    // leaves it shorter than the function.
    if (order.size() != F->getNodes().size()) {
      return MAKE_ERR("Test backend: " + F->getName().str() +
                      " is not a DAG");
    }

    std::vector<Step> steps;
    std::vector<const Node *> nodes;
    std::unordered_map<const Node *, std::vector<float>> constants;
    runtime::SymbolTableTy symbols;
    uint64_t constantBytes = 0;
    // Steps run in order and a Save writes whole placeholders, so a
    // placeholder is read before written when a step reads it first.
    auto addPlaceholder = [&](const Placeholder *PH, bool reads) {
      // One symbol per placeholder name; the first access decides input. Read then written gives
      // input and output both true. Written then read leaves input false, since the run itself
      // produces the value that is read.
      auto [it, added] = symbols.try_emplace(PH->getName().str());
      runtime::RuntimeSymbolInfo &info = it->second;
      if (added) {
        info.type = *PH->getType(0);
        info.size = info.type.getSizeInBytes();
        info.symbolCategory = runtime::SymbolCategory::Placeholder;
        info.input = reads;
        info.output = !reads;
      } else {
        info.output |= !reads;
      }
    };
    for (Node *N : order) {
      if (!canRun(N->getKind())) {
        return MAKE_ERR("Test backend cannot run " + N->getName().str() +
                        " of kind " + N->getKindName());
      }
      Step step;
      step.kind = N->getKind();
      step.name = N->getName().str();
      // A Save is measured by the tensor it stores, other nodes by their first result.
      const NodeValue shaped =
          llvm::isa<SaveNode>(N) ? N->getNthInput(0) : N->getNthResult(0);
      step.elements = shaped.getType()->size();
      if (llvm::isa<SaveNode>(N)) {
        step.bytes = shaped.getType()->getSizeInBytes();
      }
      // A Save moves bytes without computing, so saving storage directly is exempt from the float
      // check below.
      const bool copiesStorage =
          llvm::isa<SaveNode>(N) && N->getNthInput(0).getNode()->isStorage();
      if (shaped.getElementType() != ElemKind::FloatTy && !copiesStorage) {
        return MAKE_ERR("Test backend computes float only: " + step.name);
      }
      if (auto *splat = llvm::dyn_cast<SplatNode>(N)) {
        step.splatValue = splat->getValue();
      }
      // For a Save, just the saved value is an input. Its destination is recorded through
      // step.output instead, so that it is not marked as read.
      const unsigned numInputs =
          llvm::isa<SaveNode>(N) ? 1 : N->getNumInputs();
      for (unsigned i = 0; i < numInputs; i++) {
        const Node *in = N->getNthInput(i).getNode();
        // There is no broadcasting: execute indexes all operands with the same e and no bounds
        // check, so an operand of 1 element beside a result of 6 must be refused here.
        if (in->getNthResult(0).getType()->size() != step.elements) {
          return MAKE_ERR("Test backend runs same-shaped operands only: " +
                          step.name);
        }
        if (auto *C = llvm::dyn_cast<Constant>(in)) {
          // A constant read by several nodes is copied and counted once. The byte total goes into
          // the bundle, where devices look it up for their memory accounting.
          if (!constants.count(C)) {
            const Tensor &payload = C->getPayload();
            const float *data =
                reinterpret_cast<const float *>(payload.getUnsafePtr());
            constants[C].assign(data, data + step.elements);
            constantBytes += payload.getSizeInBytes();
          }
        } else if (auto *PH = llvm::dyn_cast<Placeholder>(in)) {
          addPlaceholder(PH, /*reads=*/true);
        }
        step.inputs.push_back(in);
      }
      if (auto *save = llvm::dyn_cast<SaveNode>(N)) {
        step.output = save->getPlaceholder();
        addPlaceholder(step.output, /*reads=*/false);
      }
      steps.push_back(std::move(step));
      nodes.push_back(N);
    }
    runtime::RuntimeBundle bundle(std::move(symbols), constantBytes, 0, 0);
    auto compiled = std::make_unique<TestCompiledFunction>(
        std::move(bundle), std::move(steps), std::move(constants));
    // nodes was filled in the same loop as steps, so the indexes match as nodeOf requires.
    compiled->setNodes(std::move(nodes));
    return std::unique_ptr<CompiledFunction>(std::move(compiled));
  }

  runtime::DeviceManager *
  createDeviceManager(const runtime::DeviceConfig &config) override {
    return new TestDeviceManager(config);
  }

private:
  std::string name_;
  bool hasCostModel_;
};

template <const char *Name, bool HasCostModel>
class TestFactory : public BaseFactory<std::string, Backend> {
public:
  Backend *create() override { return new TestBackend(Name, HasCostModel); }
  std::string getRegistrationKey() const override { return Name; }
  unsigned numDevices() const override { return 2; }
  std::vector<unsigned> scanDeviceIDs() const override { return {7, 8, 9}; }
};

// Named arrays are needed because a template argument cannot point to a string literal.
constexpr char TestName[] = "Test";
constexpr char TestAltName[] = "TestAlt";

// The constructors of these namespace-scope objects do the registering, so no explicit call is
// needed.
RegisterFactory<std::string, TestFactory<TestName, true>, Backend>
    TestFactory_REGISTERED;
RegisterFactory<std::string, TestFactory<TestAltName, false>, Backend>
    TestAltFactory_REGISTERED;

} // namespace

// Replaces the backend's earlier set instead of adding to it; an empty set lifts all refusals.
void TestBackendControl::setUnsupportedKinds(const std::string &backend,
                                             std::set<Kinded::Kind> kinds) {
  std::lock_guard<std::mutex> lock(control().lock);
  control().unsupported[backend] = std::move(kinds);
}

// Stops runs that have yet to pass the wait in runFunctionImpl; those already past it carry on.
void TestBackendControl::closeGate() {
  std::lock_guard<std::mutex> lock(control().lock);
  control().gateClosed = true;
}

// The flag changes under the lock so that a run between testing it and going to sleep cannot miss
// the wake-up. Notifying after the unlock lets woken threads take the lock at once.
void TestBackendControl::openGate() {
  {
    std::lock_guard<std::mutex> lock(control().lock);
    control().gateClosed = false;
  }
  control().gateOpened.notify_all();
}

// Returns a copy, so the caller can examine it while devices go on logging.
std::vector<std::pair<std::string, std::string>>
TestBackendControl::executions() {
  std::lock_guard<std::mutex> lock(control().lock);
  return control().executions;
}

void TestBackendControl::clearExecutions() {
  std::lock_guard<std::mutex> lock(control().lock);
  control().executions.clear();
}

void TestBackendControl::reset() {
  // Must come before the lock below, because openGate takes the same non-recursive mutex. Runs
  // released here may log themselves before or after the log is cleared.
  openGate();
  std::lock_guard<std::mutex> lock(control().lock);
  control().unsupported.clear();
  control().executions.clear();
}

// Assigns into the hooks object obtained by reference, so the change lasts beyond this call.
void installNoOpPipeline() {
  PipelineHooks &hooks = getPipelineHooks();
  hooks.optimizeFunction = [](Function *, const Backend &, CompilationContext &,
                              const runtime::DeviceInfo *) {
    return Error::success();
  };
  hooks.optimizeFunctionBeforeLowering = [](Function *, CompilationContext &) {
    return Error::success();
  };
}

// The number in the name equals the device ID: a count of 2 gives dev0 with ID 0 and dev1 with ID
// 1.
std::vector<std::unique_ptr<runtime::DeviceConfig>>
testDeviceConfigs(unsigned count, uint64_t memory, const std::string &backend) {
  std::vector<std::unique_ptr<runtime::DeviceConfig>> configs;
  for (unsigned i = 0; i < count; i++) {
    auto config = std::make_unique<runtime::DeviceConfig>(
        backend, "dev" + std::to_string(i));
    config->deviceID = i;
    config->deviceMemory = memory;
    configs.push_back(std::move(config));
  }
  return configs;
}

void fillFloats(Tensor &T, float base, float step) {
  auto H = T.getHandle<float>();
  for (size_t i = 0, e = H.size(); i < e; i++) {
    // Computed from the index instead of by repeated addition, so rounding does not build up. Base
    // 1 and step 0.5 give 1, 1.5, 2 and so on.
    H.raw(i) = base + float(i) * step;
  }
}

TestDeviceManager::TestDeviceManager(const runtime::DeviceConfig &config)
    : QueueBackedDeviceManager(config) {
  exportMemoryCounters();
}

Error TestDeviceManager::init() {
  auto delay = config_.parameters.find("initDelayMs");
  if (delay != config_.parameters.end()) {
    // The parameter must start with a decimal number, as std::stoi throws otherwise; "50" waits 50
    // milliseconds.
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::stoi(delay->second)));
  }
  return Error::success();
}

TestDeviceManager::~TestDeviceManager() {
  // The worker must not touch this class's members once they go.
  ERR_TO_VOID(stop(/*block=*/true));
}

// Takes a snapshot under the lock; the names come out sorted because functions_ is a std::map.
std::vector<std::string> TestDeviceManager::functionNames() {
  std::lock_guard<std::mutex> lock(lock_);
  std::vector<std::string> names;
  for (const auto &entry : functions_) {
    names.push_back(entry.first);
  }
  return names;
}

// The pointer refers to the device's own entry. Later transfers of other placeholders do not move
// it, but a new transfer for the same one replaces the tensor behind it.
const Tensor *TestDeviceManager::staticWeight(const Placeholder *PH) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = staticWeights_.find(PH);
  return it == staticWeights_.end() ? nullptr : &it->second;
}

// Clones the tensor, so the device's weight does not follow later changes to the caller's. The
// callback runs on the calling thread before this returns, and after the unlock, so it may call
// staticWeight.
void TestDeviceManager::transferStaticPlaceholderToDevice(
    Placeholder *PH, Tensor *T, std::function<void(Error)> cb) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    staticWeights_[PH] = T->clone();
  }
  cb(Error::success());
}

// Adds all the functions or none: names and memory are checked in full before anything is changed.
// The device stores plain pointers, so the compiled functions must outlive their stay here.
void TestDeviceManager::addNetworkImpl(const Module *module,
                                       runtime::FunctionMapTy functions,
                                       runtime::ReadyCBTy readyCB) {
  std::lock_guard<std::mutex> lock(lock_);
  // Memory is charged per compiled function, not per name. Starting from the functions already
  // held, two new names for one new function with 100 bytes of constants need 100, and another
  // name for a held function needs 0.
  std::set<CompiledFunction *> held;
  for (const auto &entry : functions_) {
    held.insert(entry.second);
  }
  uint64_t needed = 0;
  for (const auto &entry : functions) {
    if (functions_.count(entry.first)) {
      readyCB(module, MAKE_ERR("Failed to add network: already have a "
                               "function called " +
                               entry.first));
      return;
    }
    if (held.insert(entry.second).second) {
      needed += entry.second->getRuntimeBundle().getConstantWeightSize();
    }
  }
  // An exact fit is accepted: 100 bytes needed with 100 available passes.
  if (needed > getAvailableMemory()) {
    readyCB(module,
            MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_OUT_OF_DEVICE_MEMORY,
                     "Test device " + config_.name + " is out of memory"));
    return;
  }
  usedMemoryBytes_ += needed;
  for (const auto &entry : functions) {
    functions_[entry.first] = entry.second;
  }
  exportMemoryCounters();
  readyCB(module, Error::success());
}

// Undoes the accounting of addNetworkImpl. Evicting a name that is not held changes nothing and
// still reports success.
void TestDeviceManager::evictNetworkImpl(std::string functionName,
                                         runtime::EvictFunctionCBTy evictCB) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = functions_.find(functionName);
    if (it != functions_.end()) {
      CompiledFunction *function = it->second;
      functions_.erase(it);
      // Other names may share the function, so its bytes are given back when the last of them
      // goes. With names a and b on one function of 100 bytes, evicting a frees 0 and evicting b
      // frees 100.
      bool stillHeld = false;
      for (const auto &entry : functions_) {
        stillHeld |= entry.second == function;
      }
      if (!stillHeld) {
        usedMemoryBytes_ -= function->getRuntimeBundle().getConstantWeightSize();
      }
      exportMemoryCounters();
    }
  }
  evictCB(functionName, Error::success());
}

// Passes the gate, looks the function up, binds static weights and executes. Both outcomes hand
// the context back through resultCB.
void TestDeviceManager::runFunctionImpl(
    runtime::RunIdentifierTy id, std::string functionName,
    std::unique_ptr<ExecutionContext> &&context, runtime::ResultCBTy resultCB) {
  {
    std::unique_lock<std::mutex> lock(control().lock);
    // Waiting gives up the control lock, so openGate can still get in. The predicate makes a
    // spurious wake-up go back to sleep.
    control().gateOpened.wait(lock, [] { return !control().gateClosed; });
    // Logged under the same lock as the gate check and before the lookup, so a run of an unknown
    // function also appears in the log.
    control().executions.emplace_back(config_.name, functionName);
  }
  CompiledFunction *function = nullptr;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = functions_.find(functionName);
    if (it != functions_.end()) {
      function = it->second;
    }
    // Static weights live on the device; the run reads them from here.
    PlaceholderBindings *bindings = context->getPlaceholderBindings();
    for (auto &entry : staticWeights_) {
      auto *PH = const_cast<Placeholder *>(entry.first);
      // A tensor the caller has already bound takes precedence over the device's weight.
      if (!bindings->count(PH)) {
        bindings->insert(PH, entry.second.getUnowned());
      }
    }
  }
  if (!function) {
    resultCB(id,
             MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_NET_NOT_FOUND,
                      llvm::formatv("Function {0} not found", functionName)
                          .str()),
             std::move(context));
    return;
  }
  // Neither lock is held while computing, so other devices can pass the gate and this device's
  // tables can be queried during a long run.
  Error err = function->execute(context.get());
  resultCB(id, std::move(err), std::move(context));
}

} // namespace testing
} // namespace tarq
