#include "tarq/Graph/Nodes.h"
#include "tarq/Runtime/Executor/ThreadPoolExecutor.h"
#include "tarq/ExecutionContext/ExecutionContext.h"
#include "tarq/ExecutionContext/TraceEvents.h"
#include "tarq/Support/ObserverRegistries.h"

#include "tarq/Support/Support.h"

#include "glog/logging.h"

#include <new>
#include <queue>

namespace tarq {
namespace runtime {

void InflightBarrier::increment(uint32_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_ += n;
}

void InflightBarrier::decrement(uint32_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  CHECK_GE(pending_, n) << "More executions finished than started";
  pending_ -= n;
  if (pending_ == 0) {
    cv_.notify_all();
  }
}

uint32_t InflightBarrier::count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_;
}

void InflightBarrier::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return pending_ == 0; });
}

Expected<std::unique_ptr<ThreadPoolExecutor>>
ThreadPoolExecutor::create(const DeviceManagerMapTy &deviceManagers,
                           unsigned numWorkers, const std::string &name) {
  std::unique_ptr<ThreadPool> pool;
  ASSIGN_VALUE_OR_RETURN_ERR(
      pool, ThreadPool::create(std::max(numWorkers, 1u), name));
  return Expected<std::unique_ptr<ThreadPoolExecutor>>(
      std::unique_ptr<ThreadPoolExecutor>(
          new ThreadPoolExecutor(deviceManagers, std::move(pool))));
}

ThreadPoolExecutor::ThreadPoolExecutor(const DeviceManagerMapTy &deviceManagers,
                                       std::unique_ptr<ThreadPool> threadPool)
    : threadPool_(std::move(threadPool)), deviceManagers_(deviceManagers) {}

ThreadPoolExecutor::~ThreadPoolExecutor() { shutdown(); }

void ThreadPoolExecutor::shutdown() {
  shuttingDown_ = true;
  inflightBarrier_.wait();
  threadPool_->stop(/*block=*/true);
}

Error ThreadPoolExecutor::createPool(DAGNode *root, unsigned poolSize,
                                     bool enableP2P, bool enableDRT) {
  // Per partition, its devices and the rotation that pins state i to the
  // device at position (i + 1) modulo their number.
  struct Rotation {
    std::vector<DeviceIDTy> devices;
    size_t counter{0};
  };
  std::unordered_map<const DAGNode *, Rotation> rotations;
  if (enableP2P || enableDRT) {
    std::queue<const DAGNode *> queue;
    for (const DAGNode *child : root->children) {
      queue.push(child);
    }
    while (!queue.empty()) {
      const DAGNode *node = queue.front();
      queue.pop();
      for (const DAGNode *child : node->children) {
        if (!rotations.count(child)) {
          queue.push(child);
        }
      }
      Rotation &rotation = rotations[node];
      rotation.devices.clear();
      rotation.counter = 0;
      for (const auto &entry : node->deviceRuntimeInfos) {
        rotation.devices.push_back(entry.first);
      }
    }
  }

  auto pool = std::make_unique<NetworkExecutionStatePool>();
  for (unsigned i = 0; i < poolSize; i++) {
    auto state =
        std::make_unique<NetworkExecutionState>(root, enableDRT, enableP2P, i);
    std::unordered_map<const DAGNode *, DeviceIDTy> nodeDevices;
    for (auto &entry : rotations) {
      Rotation &rotation = entry.second;
      if (rotation.devices.empty()) {
        continue;
      }
      rotation.counter = (rotation.counter + 1) % rotation.devices.size();
      nodeDevices[entry.first] = rotation.devices[rotation.counter];
    }
    // A state that fails frees its buffers, and the pool those of the
    // states before it.
    RETURN_IF_ERR(state->init(deviceManagers_, nodeDevices));
    pool->addNewState(std::move(state));
  }

  std::unique_lock<std::shared_mutex> lock(poolsLock_);
  // A network that has a pool keeps it.
  statePools_.emplace(root, std::move(pool));
  return Error::success();
}

void ThreadPoolExecutor::freePool(const DAGNode *root) {
  std::unique_ptr<NetworkExecutionStatePool> pool;
  {
    std::unique_lock<std::shared_mutex> lock(poolsLock_);
    auto it = statePools_.find(root);
    if (it == statePools_.end()) {
      return;
    }
    pool = std::move(it->second);
    statePools_.erase(it);
  }
  // The states free their buffers outside the lock.
}

void ThreadPoolExecutor::run(DAGNode *root,
                             std::unique_ptr<ExecutionContext> context,
                             RunIdentifierTy runId, ResultCBTy cb) {
  // The callback and the context stay here until bind moves them into the
  // state: a run that ends before answers from here, once, after the trace
  // block; a failure after bind ends the run through the state.
  bool answerNow = false;
  Error answer = Error::empty();
  NetworkExecutionState *state = nullptr;
  bool bound = false;
  uint32_t numChildren = 0;
  try {
    TraceContext *traceContext = context->getTraceContext();
    ScopedTraceBlock runBlock(traceContext, TraceEvent::RUNTIME,
                              "ThreadPoolExecutor::run");
    if (traceContext && !traceContext->getThreadNames().count(
                            int32_t(threads::getThreadId()))) {
      traceContext->setThreadName("ThreadPoolExecutor");
    }
    if (shuttingDown_) {
      answerNow = true;
      answer = MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_REQUEST_REFUSED,
                        "ThreadPoolExecutor is shutting down");
    } else if (!root || root->children.empty()) {
      // A network without partitions has nothing to run.
      answerNow = true;
    } else {
      std::shared_lock<std::shared_mutex> lock(poolsLock_);
      auto it = statePools_.find(root);
      if (it != statePools_.end()) {
        state = it->second->takeNetworkExecutionState();
      }
    }
    if (!answerNow && !state) {
      // The host manager never dispatches more runs than a pool has states.
      answerNow = true;
      answer =
          MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_ERROR,
                   "No free execution state for the network " + root->name);
    }
    if (!answerNow) {
      if (traceContext) {
        traceContext->logTraceEvent("bind network execution state",
                                    TraceEvent::RUNTIME, 'B');
      }
      numChildren = uint32_t(root->children.size());
      inflightBarrier_.increment(numChildren);
      bound = true;
      state->bind(std::move(context), std::move(cb), runId);
      if (traceContext) {
        traceContext->logTraceEvent("bind network execution state",
                                    TraceEvent::RUNTIME, 'E');
      }
    }
    runBlock.end();
  } catch (...) {
    Error err = errorOfException(std::current_exception(),
                                 "Cannot start run " + std::to_string(runId) +
                                     " of the network " +
                                     (root ? root->name : std::string()));
    if (bound) {
      // No partition has started: the run ends here, with the error.
      state->getErrorContainer().set(std::move(err));
      completeRun(state);
      inflightBarrier_.decrement(numChildren);
      return;
    }
    if (state) {
      std::shared_lock<std::shared_mutex> lock(poolsLock_);
      statePools_.at(root)->returnNetworkExecutionState(state);
    }
    answerNow = true;
    answer = std::move(err);
  }
  if (answerNow) {
    cb(runId, std::move(answer), std::move(context));
    return;
  }
  // Every child counts before the first one starts, so that a fast one
  // cannot end the run while its siblings wait to start.
  state->incrementInflightNodes(numChildren);
  for (DAGNode *child : root->children) {
    executeDAGNode(state, child);
  }
}

struct ThreadPoolExecutor::PendingPartition {
  PendingPartition(ThreadPoolExecutor *executor, NetworkExecutionState *state,
                   DAGNode *node, DeviceIDTy device)
      : executor(executor), state(state), node(node), device(device) {}

  /// The device's answer; a second one is ignored.
  void answer(RunIdentifierTy deviceRunId, Error err,
              std::unique_ptr<ExecutionContext> ctx) {
    if (answered.exchange(true)) {
      return;
    }
    executor->postDeviceResult(state, node, device, deviceRunId, std::move(err),
                               std::move(ctx));
  }

  /// The last copy of the device's callback is gone: without an answer,
  /// the device dropped the request, and the partition fails.
  ~PendingPartition() {
    if (answered) {
      return;
    }
    try {
      const DeviceManager &manager = *executor->deviceManagers_.at(device);
      executor->postDeviceResult(
          state, node, device, 0,
          MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_ERROR,
                   "Cannot run the partition " + node->name + " on " +
                       describeDevice(manager.getDeviceConfig()) +
                       ": the device dropped the request unanswered"),
          nullptr);
    } catch (...) {
      LOG(ERROR) << "A run of the partition " << node->name
                 << " was dropped and cannot end: "
                 << describeException(std::current_exception());
    }
  }

  ThreadPoolExecutor *executor;
  NetworkExecutionState *state;
  DAGNode *node;
  DeviceIDTy device;
  /// Set once the device answered, or when the request never reached it.
  std::atomic<bool> answered{false};
};

void ThreadPoolExecutor::executeDAGNode(NetworkExecutionState *state,
                                        DAGNode *node) {
  bool skipped = false;
  std::unique_ptr<ExecutionContext> nodeCtx;
  bool deviceChosen = false;
  DeviceIDTy id = 0;
  DeviceManager *device = nullptr;
  std::string name;
  std::shared_ptr<PendingPartition> pending;
  ResultCBTy onResult;
  Error failure = Error::empty();
  try {
    ExecutionContext *resultCtx = state->getRawResultContextPtr();
    TraceContext *runTrace = resultCtx ? resultCtx->getTraceContext() : nullptr;
    const std::string blockName =
        runTrace ? strFormat("ThreadPoolExecutor::executeDAGNode %lx",
                             (unsigned long)uintptr_t(resultCtx))
                 : std::string();
    ScopedTraceBlock nodeBlock(runTrace, TraceEvent::RUNTIME, blockName);
    // After an earlier partition failed, this one and its children are
    // skipped.
    skipped = state->getErrorContainer().containsErr();
    if (!skipped) {
      nodeCtx = state->getUniqueNodeContextPtr(node);
      std::string childName;
      if (runTrace) {
        childName =
            strFormat("ThreadPoolExecutor::executeDAGNode child node %lx",
                      (unsigned long)uintptr_t(nodeCtx.get()));
        if (TraceContext *nodeTrace = nodeCtx->getTraceContext()) {
          nodeTrace->logTraceEvent(childName, TraceEvent::RUNTIME, 'B');
        }
      }

      id = node->getNextDevice();
      deviceChosen = true;
      auto deviceIt = deviceManagers_.find(id);
      if (deviceIt == deviceManagers_.end()) {
        failure = MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_DEVICE_NOT_FOUND,
                           "Cannot find the DeviceManager specified.");
      } else {
        device = state->getBoundDevice(node);
        if (!device) {
          device = deviceIt->second.get();
        }
        if (runTrace && nodeCtx->getTraceContext()) {
          nodeCtx->getTraceContext()->logTraceEvent(childName,
                                                    TraceEvent::RUNTIME, 'E');
        }
        name = node->getNextName(id);
        pending = std::make_shared<PendingPartition>(this, state, node, id);
        onResult = [pending](RunIdentifierTy deviceRunId, Error err,
                             std::unique_ptr<ExecutionContext> ctx) {
          pending->answer(deviceRunId, std::move(err), std::move(ctx));
        };
      }
    }
    nodeBlock.end();
  } catch (...) {
    failure = errorOfException(std::current_exception(),
                               "Cannot start the partition " + node->name);
  }
  if (skipped || failure) {
    if (pending) {
      // The request never reached the device.
      pending->answered = true;
    }
    if (deviceChosen) {
      std::lock_guard<std::mutex> lock(node->devicesLock);
      node->deviceRuntimeInfos[id].useCount--;
    }
    finishPartition(state, node, std::move(nodeCtx), std::move(failure));
    return;
  }
  // Devices answer every request through the callback, failures included.
  device->runFunction(name, std::move(nodeCtx), std::move(onResult));
}

void ThreadPoolExecutor::postDeviceResult(
    NetworkExecutionState *state, DAGNode *node, DeviceIDTy device,
    RunIdentifierTy deviceRunId, Error err,
    std::unique_ptr<ExecutionContext> ctx) {
  auto takeUp = [this, state, node,
                 device](Error err, std::unique_ptr<ExecutionContext> ctx) {
    {
      std::lock_guard<std::mutex> lock(node->devicesLock);
      node->deviceRuntimeInfos[device].useCount--;
    }
    handleDeviceManagerResult(state, std::move(err), std::move(ctx), node);
  };
  struct Result {
    Result(Error err, std::unique_ptr<ExecutionContext> ctx)
        : err(std::move(err)), ctx(std::move(ctx)) {}
    Error err;
    std::unique_ptr<ExecutionContext> ctx;
  };
  // Only the allocation can fail, and before anything moves.
  std::shared_ptr<Result> result;
  try {
    result = std::make_shared<Result>(std::move(err), std::move(ctx));
  } catch (...) {
    takeUp(std::move(err), std::move(ctx));
    return;
  }
  try {
    if (TraceContext *trace =
            result->ctx ? result->ctx->getTraceContext() : nullptr) {
      trace->logTraceEvent("handle result queuing", TraceEvent::REQUEST, 'b',
                           TraceEvent::now(), {}, threads::getThreadId(),
                           int32_t(deviceRunId));
    }
    // Device threads only post the result; taking it up may start further
    // partitions, which must not run on the device's thread.
    threadPool_->submit([takeUp, result, deviceRunId]() {
      if (TraceContext *trace =
              result->ctx ? result->ctx->getTraceContext() : nullptr) {
        trace->logTraceEvent("handle result queuing", TraceEvent::REQUEST, 'e',
                             TraceEvent::now(), {}, threads::getThreadId(),
                             int32_t(deviceRunId));
      }
      takeUp(std::move(result->err), std::move(result->ctx));
    });
  } catch (...) {
    // The pool did not take the task, so it never runs: better the
    // device's thread than a run that never ends.
    takeUp(std::move(result->err), std::move(result->ctx));
  }
}

namespace {

/// Logs \p name on \p trace, if any; a trace that cannot take the event
/// does without it.
void logTraceEventIfAny(TraceContext *trace, llvm::StringRef name, char type) {
  if (!trace) {
    return;
  }
  try {
    trace->logTraceEvent(name.str(), TraceEvent::RUNTIME, type);
  } catch (...) {
    LOG(WARNING) << "Trace event " << name.str()
                 << " lost: " << describeException(std::current_exception());
  }
}

} // namespace

void ThreadPoolExecutor::handleDeviceManagerResult(
    NetworkExecutionState *state, Error err,
    std::unique_ptr<ExecutionContext> ctx, DAGNode *node) {
  if (!ctx) {
    state->noteLostContext();
  }
  TraceContext *nodeTrace = ctx ? ctx->getTraceContext() : nullptr;
  logTraceEventIfAny(nodeTrace, "ThreadPoolExecutor::handleResult", 'B');

  if (const ErrorValue *value = err.peekErrorValue()) {
    if (value->getErrorCode() ==
        ErrorValue::ErrorCode::RUNTIME_DEVICE_NONRECOVERABLE) {
      const std::string text = value->logToString();
      ErrorReporterRegistry::ErrorReporters()->report(text);
      LOG(FATAL) << "Non-recoverable device error: " << text;
    }
  } else {
    // Children start while this partition still counts, so that the run
    // cannot end under them.
    for (DAGNode *child : node->children) {
      if (state->incrementNodeParentsDone(child, 1)) {
        state->incrementInflightNodes(1);
        inflightBarrier_.increment(1);
        executeDAGNode(state, child);
      }
    }
  }

  logTraceEventIfAny(nodeTrace, "ThreadPoolExecutor::handleResult", 'E');
  if (nodeTrace) {
    try {
      state->insertIntoTraceContext(nodeTrace);
    } catch (...) {
      LOG(WARNING) << "Trace events of partition " << node->name
                   << " lost: " << describeException(std::current_exception());
    }
  }
  finishPartition(state, node, std::move(ctx), std::move(err));
}

void ThreadPoolExecutor::finishPartition(NetworkExecutionState *state,
                                         DAGNode *node,
                                         std::unique_ptr<ExecutionContext> ctx,
                                         Error err) {
  state->getErrorContainer().set(std::move(err));
  if (ctx) {
    state->returnUniqueNodeContextPtr(node, std::move(ctx));
  }
  if (state->decrementInflightNodes(1)) {
    completeRun(state);
  }
  inflightBarrier_.decrement(1);
}

void ThreadPoolExecutor::completeRun(NetworkExecutionState *state) {
  ResultCBTy cb = state->takeCallback();
  const RunIdentifierTy runId = state->getRunId();
  Error err = state->getErrorContainer().get();
  std::unique_ptr<ExecutionContext> resultCtx =
      state->getUniqueResultContextPtr();
  if (state->lostContext()) {
    // Binding a later run would need the lost context: the state retires,
    // and later runs of the network have one state less.
    LOG(ERROR) << "A run state of the network " << state->getRoot()->name
               << " lost a partition's context and serves no more runs";
  } else {
    state->unbind();
    try {
      std::shared_lock<std::shared_mutex> lock(poolsLock_);
      auto it = statePools_.find(state->getRoot());
      CHECK(it != statePools_.end()) << "A run ended after its pool was freed";
      it->second->returnNetworkExecutionState(state);
    } catch (const std::bad_alloc &) {
      LOG(ERROR) << "A run state of the network " << state->getRoot()->name
                 << " is lost: out of memory";
    }
  }
  // The callback runs on a pool thread, where what it throws would vanish.
  try {
    cb(runId, std::move(err), std::move(resultCtx));
  } catch (...) {
    // The state may serve another run by now: only the identifier is safe.
    LOG(ERROR) << "The callback of run " << runId
               << " failed: " << describeException(std::current_exception());
  }
}

} // namespace runtime
} // namespace tarq
