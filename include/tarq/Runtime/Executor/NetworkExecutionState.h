#ifndef TARQ_RUNTIME_EXECUTOR_NETWORKEXECUTIONSTATE_H
#define TARQ_RUNTIME_EXECUTOR_NETWORKEXECUTIONSTATE_H

#include "tarq/Backends/DeviceManager.h"
#include "tarq/ExecutionContext/ExecutionContext.h"
#include "tarq/Runtime/RuntimeTypes.h"
#include "tarq/Support/Error.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace tarq {

class Module;
class Placeholder;
class TraceContext;

namespace runtime {

/// Everything one run of a partitioned network needs besides the caller's
/// context: a context per partition whose bindings cover every placeholder
/// the partition uses, one device buffer per placeholder shared by all
/// partitions that name it, the counters that start partitions and end the
/// run, and the run's first error. Built once per state when the network is
/// added and reused run after run. A run binds the caller's tensors into the
/// partition contexts as views, copying no data; the views end with the run.
class NetworkExecutionState final {
public:
  NetworkExecutionState(DAGNode *root, bool enableDRT, bool enableP2P,
                        int64_t stateIndex);
  ~NetworkExecutionState();

  NetworkExecutionState(const NetworkExecutionState &) = delete;
  NetworkExecutionState &operator=(const NetworkExecutionState &) = delete;

  /// Builds the partition contexts, buffers and binding slots. Buffers come
  /// from the lowest-numbered device of \p devices. \p nodeDevices pins
  /// partitions to devices (empty: no partition is pinned). An error when a
  /// buffer cannot be allocated; the state then holds what it got, which
  /// its destruction frees.
  Error init(const DeviceManagerMapTy &devices,
             const std::unordered_map<const DAGNode *, DeviceIDTy> &nodeDevices);

  /// Binds a run: the caller's tensors of placeholders that partitions use
  /// become the partitions' tensors. The run fails with an error instead
  /// when a caller tensor's type differs from its placeholder's, when its
  /// memory is too small, or when the caller binds no tensor for an input
  /// of the network (a placeholder that is read and that no partition
  /// writes), whose state buffer nothing would ever fill.
  void bind(std::unique_ptr<ExecutionContext> resultCtx, ResultCBTy cb,
            RunIdentifierTy runId);
  /// Points every binding made by bind back at the state's own buffers, so
  /// that no partition keeps a view of a finished run's memory.
  void unbind();

  /// Takes the partition's context out for one execution.
  std::unique_ptr<ExecutionContext> getUniqueNodeContextPtr(const DAGNode *node);
  void returnUniqueNodeContextPtr(const DAGNode *node,
                                  std::unique_ptr<ExecutionContext> ctx);
  /// The device \p node is pinned to in this state, or null.
  DeviceManager *getBoundDevice(const DAGNode *node) const;

  void incrementInflightNodes(unsigned n) { inflightNodes_ += n; }
  /// True when the run has nothing left in flight afterwards.
  bool decrementInflightNodes(unsigned n) {
    return inflightNodes_.fetch_sub(n) == n;
  }
  /// True when \p node's parents are all done afterwards.
  bool incrementNodeParentsDone(const DAGNode *node, unsigned n = 1);

  /// Moves \p traceContext's events into the run's trace context, if any.
  void insertIntoTraceContext(TraceContext *traceContext);

  std::unique_ptr<ExecutionContext> getUniqueResultContextPtr() {
    return std::move(resultContext_);
  }
  ExecutionContext *getRawResultContextPtr() const {
    return resultContext_.get();
  }

  RunIdentifierTy getRunId() const { return runId_; }
  /// Moves the run's callback out of the state.
  ResultCBTy takeCallback() { return std::move(resultCallback_); }
  /// Notes that a partition's context never came back (its device dropped
  /// the request): the state cannot serve another run.
  void noteLostContext() { lostContext_ = true; }
  bool lostContext() const { return lostContext_; }
  DAGNode *getRoot() const { return root_; }
  OneErrOnly &getErrorContainer() { return errorContainer_; }

private:
  /// A placeholder that partitions of the network use, and where.
  struct Slot {
    Placeholder *placeholder;
    void *buffer;
    /// The partitions whose contexts bind the placeholder.
    std::vector<const DAGNode *> users;
    /// Whether a partition reads it before writing it, and whether one
    /// writes it.
    bool read{false};
    bool written{false};
    bool isNetworkInput() const { return read && !written; }
  };

  /// Why the caller's \p tensor cannot stand for \p PH, or success.
  static Error checkCallerTensor(const Placeholder &PH, const Tensor &tensor);
  /// The error of a run whose caller leaves an input of the network
  /// unbound.
  Error missingInputError() const;

  /// Points the binding of \p slot in every user's context at a view of
  /// \p source's memory with \p source's type.
  void rebindSlot(const Slot &slot, const Tensor &source);

  RunIdentifierTy runId_{0};
  const int64_t stateIndex_;
  ResultCBTy resultCallback_;
  const bool enableDRT_;
  const bool enableP2P_;
  std::unique_ptr<ExecutionContext> resultContext_;
  std::unordered_map<const DAGNode *, std::atomic<uint32_t>> nodeParentsDone_;
  std::atomic<uint32_t> inflightNodes_{0};
  OneErrOnly errorContainer_;
  Module *module_;
  DAGNode *root_;
  std::unordered_map<const Placeholder *, void *> ioBuffers_;
  std::unordered_map<void *, DeviceManager *> ioBufferDevices_;
  std::vector<Slot> placeholderSlots_;
  std::unordered_map<const Placeholder *, int32_t> slotOfPlaceholder_;
  /// Slots that the bound run points at caller memory.
  std::vector<int32_t> reboundSlots_;
  /// How many slots are inputs of the network.
  size_t numInputSlots_{0};
  std::unordered_map<const DAGNode *, std::unique_ptr<ExecutionContext>>
      nodeContexts_;
  std::unordered_map<const DAGNode *, DeviceManager *> boundDevices_;
  std::atomic<bool> lostContext_{false};
};

/// The states of one network, handed out in turn.
class NetworkExecutionStatePool final {
public:
  void addNewState(std::unique_ptr<NetworkExecutionState> state);
  /// The next free state, or null when every state serves a run.
  NetworkExecutionState *takeNetworkExecutionState();
  void returnNetworkExecutionState(NetworkExecutionState *state);

private:
  std::vector<std::unique_ptr<NetworkExecutionState>> states_;
  std::deque<NetworkExecutionState *> freeStates_;
  std::mutex stateLock_;
};

} // namespace runtime
} // namespace tarq

#endif // TARQ_RUNTIME_EXECUTOR_NETWORKEXECUTIONSTATE_H
