/*
 * Holds everything one run of a partitioned network needs, so that a run can start without
 * allocating input/output buffers. A state is built once by init, which gives each partition a
 * context and each non-static placeholder a buffer shared by the partitions using it. A run takes
 * a state from the pool, bind points the contexts at the caller's tensors, partitions take their
 * contexts out and hand them back, and unbind restores the state's own buffers before the state
 * returns to the pool. Dependency counters, updated as parents finish, decide when a partition may
 * start.
 */
#include "tarq/Runtime/Executor/NetworkExecutionState.h"
#include "tarq/Backends/Backends.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Support/Support.h"

#include "llvm/ADT/StringMap.h"

#include "glog/logging.h"

#include <algorithm>
#include <cstring>
#include <queue>

namespace tarq {
namespace runtime {

NetworkExecutionState::NetworkExecutionState(DAGNode *root, bool enableDRT,
                                             bool enableP2P, int64_t stateIndex)
    : stateIndex_(stateIndex), enableDRT_(enableDRT), enableP2P_(enableP2P),
      module_(root->module), root_(root) {}

NetworkExecutionState::~NetworkExecutionState() {
  // The contexts go first: their tensors view the buffers freed below.
  nodeContexts_.clear();
  // Filled only for buffers that were really allocated, so a state whose init failed halfway frees
  // exactly what it got.
  for (auto &entry : ioBufferDevices_) {
    entry.second->freeAllocatedDeviceIOBuffer(entry.first);
  }
}

// Must succeed before the first bind. An error returns at once and leaves the buffers allocated so
// far to the destructor.
Error NetworkExecutionState::init(
    const DeviceManagerMapTy &devices,
    const std::unordered_map<const DAGNode *, DeviceIDTy> &nodeDevices) {
  // Each partition once, in breadth-first order from the root's children.
  std::vector<const DAGNode *> order;
  {
    std::unordered_map<const DAGNode *, bool> seen;
    std::queue<const DAGNode *> queue;
    for (const DAGNode *child : root_->children) {
      // Nodes are marked when queued, not when visited: if A and B both have child C, C is queued
      // through A and passed over through B.
      if (seen.emplace(child, true).second) {
        queue.push(child);
      }
    }
    while (!queue.empty()) {
      const DAGNode *node = queue.front();
      queue.pop();
      order.push_back(node);
      for (const DAGNode *child : node->children) {
        if (seen.emplace(child, true).second) {
          queue.push(child);
        }
      }
    }
  }

  // One walk over the module's placeholders instead of a search per symbol.
  llvm::StringMap<Placeholder *> placeholdersByName;
  // Without a module the map stays empty, and the placeholder symbols below are warned about and
  // skipped.
  if (module_) {
    for (Placeholder *PH : module_->getPlaceholders()) {
      placeholdersByName.try_emplace(PH->getName(), PH);
    }
  }
  // One device allocates all buffers of the state, whichever devices the partitions are pinned to.
  DeviceManager *bufferDevice =
      devices.empty() ? nullptr : devices.begin()->second.get();

  for (const DAGNode *node : order) {
    // Creates the counter entry here, so that later lookups from several threads never change the
    // map's structure.
    nodeParentsDone_[node] = 0;
    auto ctx = std::make_unique<ExecutionContext>();
    auto pinned = nodeDevices.find(node);
    if (pinned != nodeDevices.end()) {
      auto dev = devices.find(pinned->second);
      // A pinned identifier without a device manager leaves the partition unbound, and
      // getBoundDevice then returns null.
      if (dev != devices.end()) {
        boundDevices_[node] = dev->second.get();
      }
    }
    if (node->runtimeBundle) {
      PlaceholderBindings *bindings = ctx->getPlaceholderBindings();
      for (const auto &symbol : node->runtimeBundle->getSymbolTable()) {
        if (symbol.second.symbolCategory != SymbolCategory::Placeholder) {
          continue;
        }
        auto found = placeholdersByName.find(symbol.first);
        if (found == placeholdersByName.end()) {
          LOG(WARNING) << "Partition " << node->name
                       << " names a placeholder the module lacks: "
                       << symbol.first;
          continue;
        }
        Placeholder *PH = found->second;
        // Static placeholders live on the device, loaded once.
        if (PH->isStatic() || bindings->count(PH)) {
          continue;
        }
        // The lookup adds a null entry for a new placeholder, which is why a failed allocation
        // erases it again. A later partition naming the same placeholder finds the buffer of the
        // first, and so sees what the other one wrote.
        void *buffer = ioBuffers_[PH];
        if (!buffer) {
          RETURN_ERR_IF_NOT(bufferDevice,
                            ErrorValue::ErrorCode::RUNTIME_DEVICE_NOT_FOUND,
                            "A network state without devices");
          const size_t bytes = PH->getType(0)->getSizeInBytes();
          buffer = bufferDevice->allocateDeviceIOBuffer(bytes);
          if (!buffer) {
            ioBuffers_.erase(PH);
            return MAKE_ERR(
                ErrorValue::ErrorCode::RUNTIME_OUT_OF_DEVICE_MEMORY,
                strFormat("Cannot allocate the %zu bytes of the input/output "
                          "buffer of placeholder %s (%s) of the network %s "
                          "on %s: out of memory",
                          bytes, PH->getName().str().c_str(),
                          PH->getType(0)->toString().c_str(),
                          root_->name.c_str(),
                          bufferDevice->getDeviceConfig().name.c_str()));
          }
          ioBuffers_[PH] = buffer;
          // What a partition reads before any write (state kept from run
          // to run) starts from zeros, not from whatever memory held.
          std::memset(buffer, 0, bytes);
          ioBufferDevices_[buffer] = bufferDevice;
        }
        bindings->insert(PH, Tensor(buffer, *PH->getType(0)));
        auto slot = slotOfPlaceholder_.find(PH);
        if (slot == slotOfPlaceholder_.end()) {
          // The index is the vector's size before the push below: the first placeholder gets 0,
          // the next 1. Both steps must stay together for the map to match the vector.
          slot = slotOfPlaceholder_
                     .emplace(PH, int32_t(placeholderSlots_.size()))
                     .first;
          placeholderSlots_.push_back({PH, buffer, {}});
        }
        Slot &entry = placeholderSlots_[slot->second];
        entry.users.push_back(node);
        // The flags add up over the partitions: a placeholder written by one and read by another
        // ends with both set.
        entry.read |= symbol.second.input;
        entry.written |= symbol.second.output;
      }
    }
    nodeContexts_[node] = std::move(ctx);
  }
  // Counted only after the whole walk, since a later partition can still change a slot's flags.
  numInputSlots_ = size_t(std::count_if(
      placeholderSlots_.begin(), placeholderSlots_.end(),
      [](const Slot &slot) { return slot.isNetworkInput(); }));

  // createPool passes pinned devices only with P2P or DRT enabled; otherwise the contexts need no
  // backend binding.
  if (nodeDevices.empty() || devices.empty()) {
    return Error::success();
  }
  std::vector<ContextBinding> contextBindings;
  for (auto &entry : nodeContexts_) {
    // Runs move the owning pointers in and out of the state, which does not change the address of
    // a context.
    contextBindings.push_back(
        {entry.second.get(), getBoundDevice(entry.first), entry.first->name});
  }
  std::unique_ptr<Backend> backend =
      createBackend(devices.begin()->second->getBackendName());
  EXIT_ON_ERR(backend->bindContexts(contextBindings, root_, enableP2P_,
                                    enableDRT_, stateIndex_));
  return Error::success();
}

// Points the slot's tensor in the context of each partition using it at the memory of source,
// without copying. That memory must outlive the binding; for a caller's tensor, the result context
// held by the state keeps it.
void NetworkExecutionState::rebindSlot(const Slot &slot, const Tensor &source) {
  // No partition runs while a run is bound or unbound: every context is in
  // the state.
  for (const DAGNode *node : slot.users) {
    auto it = nodeContexts_.find(node);
    CHECK(it != nodeContexts_.end() && it->second)
        << "The context of partition " << node->name << " is out";
    Tensor *bound =
        it->second->getPlaceholderBindings()->get(slot.placeholder);
    *bound = source.getUnowned();
  }
}

// Has no error to return: failures go into the error container, which the executor checks before
// each partition, so the partitions are skipped and the run still ends through its callback.
void NetworkExecutionState::bind(std::unique_ptr<ExecutionContext> resultCtx,
                                 ResultCBTy cb, RunIdentifierTy runId) {
  resultContext_ = std::move(resultCtx);
  resultCallback_ = std::move(cb);
  runId_ = runId;
  // Left from the last run, a partition with two parents would start at 2, count to 3 and 4, never
  // equal 2 and never start.
  for (auto &entry : nodeParentsDone_) {
    entry.second = 0;
  }
  inflightNodes_ = 0;

  TraceContext *traceContext = resultContext_->getTraceContext();
  // Partitions may run at the same time, so each logs into a trace of its own, merged into the
  // run's trace later. Without tracing, null removes the trace of the previous run.
  for (auto &entry : nodeContexts_) {
    entry.second->setTraceContext(
        traceContext
            ? std::make_unique<TraceContext>(traceContext->getTraceLevel())
            : nullptr);
  }

  size_t boundInputs = 0;
  for (const auto &pair : resultContext_->getPlaceholderBindings()->pairs()) {
    auto slot = slotOfPlaceholder_.find(pair.first);
    // A placeholder no partition uses has no slot, and its tensor is left alone.
    if (slot == slotOfPlaceholder_.end()) {
      continue;
    }
    if (Error err = checkCallerTensor(*pair.first, pair.second)) {
      errorContainer_.set(std::move(err));
      continue;
    }
    const Slot &bound = placeholderSlots_[slot->second];
    rebindSlot(bound, pair.second);
    reboundSlots_.push_back(slot->second);
    boundInputs += bound.isNetworkInput();
  }
  // A rejected tensor also lowers the count, so an earlier error must not be followed by a report
  // of a missing input. With two inputs and one bound, 1 < 2 leads to the search for the other.
  if (boundInputs < numInputSlots_ && !errorContainer_.containsErr()) {
    errorContainer_.set(missingInputError());
  }
}

// Size comes first for a message in bytes; the type check then catches tensors that are large
// enough but differ, such as four 32-bit integers where four floats are expected, 16 bytes each.
Error NetworkExecutionState::checkCallerTensor(const Placeholder &PH,
                                               const Tensor &tensor) {
  const Type &compiled = *PH.getType(0);
  const size_t needed = compiled.getSizeInBytes();
  if (tensor.getUnpaddedSizeInBytes() < needed) {
    // The partitions would read or write past the caller's memory.
    return MAKE_ERR(
        ErrorValue::ErrorCode::RUNTIME_ERROR,
        strFormat("Placeholder %s is bound to a tensor of %zu bytes but the "
                  "network uses %zu bytes of it",
                  PH.getName().str().c_str(), tensor.getUnpaddedSizeInBytes(),
                  needed));
  }
  // The compiled code addresses the memory by the placeholder's type.
  if (!tensor.getType().isEqual(compiled)) {
    return MAKE_ERR(
        ErrorValue::ErrorCode::RUNTIME_ERROR,
        strFormat("Placeholder %s is bound to a tensor of type %s but the "
                  "network was compiled for %s",
                  PH.getName().str().c_str(),
                  tensor.getType().toString().c_str(),
                  compiled.toString().c_str()));
  }
  return Error::success();
}

// Names only the first missing input in slot order. The search per slot is linear, but bind calls
// it only when the count falls short.
Error NetworkExecutionState::missingInputError() const {
  for (size_t i = 0; i < placeholderSlots_.size(); i++) {
    if (placeholderSlots_[i].isNetworkInput() &&
        std::find(reboundSlots_.begin(), reboundSlots_.end(), int32_t(i)) ==
            reboundSlots_.end()) {
      return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_ERROR,
                      "Placeholder " +
                          placeholderSlots_[i].placeholder->getName().str() +
                          " is an input of the network " + root_->name +
                          " but the run binds no tensor for it");
    }
  }
  return Error::success();
}

// Needs every context back in the state, as rebindSlot checks, so completeRun skips it for a state
// that lost one. It runs before the state returns to the pool, so that no context still points at
// the caller's memory in the next run.
void NetworkExecutionState::unbind() {
  for (int32_t index : reboundSlots_) {
    const Slot &slot = placeholderSlots_[index];
    rebindSlot(slot, Tensor(slot.buffer, *slot.placeholder->getType(0)));
  }
  reboundSlots_.clear();
}

// The map entry stays, holding null until the context is returned, so other threads can look up
// their partitions meanwhile.
std::unique_ptr<ExecutionContext>
NetworkExecutionState::getUniqueNodeContextPtr(const DAGNode *node) {
  auto it = nodeContexts_.find(node);
  CHECK(it != nodeContexts_.end()) << "No context for partition " << node->name;
  return std::move(it->second);
}

void NetworkExecutionState::returnUniqueNodeContextPtr(
    const DAGNode *node, std::unique_ptr<ExecutionContext> ctx) {
  // Every partition has its entry from init on, so this never inserts while
  // other threads look entries up.
  auto it = nodeContexts_.find(node);
  CHECK(it != nodeContexts_.end()) << "No context for partition " << node->name;
  it->second = std::move(ctx);
}

DeviceManager *NetworkExecutionState::getBoundDevice(const DAGNode *node) const {
  auto it = boundDevices_.find(node);
  return it == boundDevices_.end() ? nullptr : it->second;
}

// Returns true for exactly the parent that completes the count, so a partition starts once. With
// two parents adding 1 each, the first gets 0 + 1 = 1 and false, the second 1 + 1 = 2 and true,
// whichever order they finish in.
bool NetworkExecutionState::incrementNodeParentsDone(const DAGNode *node,
                                                     unsigned n) {
  auto it = nodeParentsDone_.find(node);
  CHECK(it != nodeParentsDone_.end()) << "Partition " << node->name
                                      << " is not part of the network";
  return it->second.fetch_add(n) + n == node->parents.size();
}

void NetworkExecutionState::insertIntoTraceContext(TraceContext *traceContext) {
  // Nothing to merge into when the run is not traced.
  if (!traceContext || !resultContext_ ||
      !resultContext_->getTraceContext()) {
    return;
  }
  resultContext_->getTraceContext()->merge(*traceContext);
}

void NetworkExecutionStatePool::addNewState(
    std::unique_ptr<NetworkExecutionState> state) {
  std::lock_guard<std::mutex> lock(stateLock_);
  // The raw pointer must be read before the move below empties the owner. The pool owns its states
  // in states_ throughout; the free list only says which ones are idle.
  freeStates_.push_back(state.get());
  states_.push_back(std::move(state));
}

// Does not wait for a state: null means all are in use, and the executor answers the run with an
// error. Taking from the front while returns go to the back rotates through the states.
NetworkExecutionState *NetworkExecutionStatePool::takeNetworkExecutionState() {
  std::lock_guard<std::mutex> lock(stateLock_);
  if (freeStates_.empty()) {
    return nullptr;
  }
  NetworkExecutionState *state = freeStates_.front();
  freeStates_.pop_front();
  return state;
}

// The state must be unbound and returned once per take; a second return would let two runs share
// its contexts and buffers.
void NetworkExecutionStatePool::returnNetworkExecutionState(
    NetworkExecutionState *state) {
  std::lock_guard<std::mutex> lock(stateLock_);
  freeStates_.push_back(state);
}

} // namespace runtime
} // namespace tarq
