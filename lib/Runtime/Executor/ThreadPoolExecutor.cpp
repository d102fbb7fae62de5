#include "tarq/Graph/Nodes.h"
#include "tarq/Runtime/Executor/ThreadPoolExecutor.h"
#include "tarq/ExecutionContext/ExecutionContext.h"
#include "tarq/ExecutionContext/TraceEvents.h"
#include "tarq/Support/ObserverRegistries.h"

#include "tarq/Support/Support.h"

#include "glog/logging.h"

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
  TraceContext *traceContext = context->getTraceContext();
  ScopedTraceBlock runBlock(traceContext, TraceEvent::RUNTIME,
                            "ThreadPoolExecutor::run");
  if (traceContext &&
      !traceContext->getThreadNames().count(int32_t(threads::getThreadId()))) {
    traceContext->setThreadName("ThreadPoolExecutor");
  }

  if (shuttingDown_) {
    runBlock.end();
    cb(runId,
       MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_REQUEST_REFUSED,
                "ThreadPoolExecutor is shutting down"),
       std::move(context));
    return;
  }
  // A network without partitions has nothing to run.
  if (!root || root->children.empty()) {
    runBlock.end();
    cb(runId, Error::success(), std::move(context));
    return;
  }

  const uint32_t numChildren = uint32_t(root->children.size());
  inflightBarrier_.increment(numChildren);

  NetworkExecutionState *state = nullptr;
  {
    std::shared_lock<std::shared_mutex> lock(poolsLock_);
    auto it = statePools_.find(root);
    if (it != statePools_.end()) {
      state = it->second->takeNetworkExecutionState();
    }
  }
  if (!state) {
    // The host manager never dispatches more runs than a pool has states.
    inflightBarrier_.decrement(numChildren);
    runBlock.end();
    cb(runId,
       MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_ERROR,
                "No free execution state for the network " + root->name),
       std::move(context));
    return;
  }

  if (traceContext) {
    traceContext->logTraceEvent("bind network execution state",
                                TraceEvent::RUNTIME, 'B');
  }
  state->bind(std::move(context), std::move(cb), runId);
  if (traceContext) {
    traceContext->logTraceEvent("bind network execution state",
                                TraceEvent::RUNTIME, 'E');
  }
  // Every child counts before the first one starts, so that a fast one
  // cannot end the run while its siblings wait to start.
  state->incrementInflightNodes(numChildren);
  runBlock.end();

  for (DAGNode *child : root->children) {
    executeDAGNode(state, child);
  }
}

void ThreadPoolExecutor::executeDAGNode(NetworkExecutionState *state,
                                        DAGNode *node) {
  ExecutionContext *resultCtx = state->getRawResultContextPtr();
  TraceContext *runTrace = resultCtx ? resultCtx->getTraceContext() : nullptr;
  const std::string blockName =
      runTrace ? strFormat("ThreadPoolExecutor::executeDAGNode %lx",
                           (unsigned long)uintptr_t(resultCtx))
               : std::string();
  ScopedTraceBlock nodeBlock(runTrace, TraceEvent::RUNTIME, blockName);

  if (state->getErrorContainer().containsErr()) {
    // An earlier partition failed: this one and its children are skipped.
    nodeBlock.end();
    if (state->decrementInflightNodes(1)) {
      completeRun(state);
    }
    inflightBarrier_.decrement(1);
    return;
  }

  std::unique_ptr<ExecutionContext> nodeCtx =
      state->getUniqueNodeContextPtr(node);
  std::string childName;
  if (runTrace) {
    childName = strFormat("ThreadPoolExecutor::executeDAGNode child node %lx",
                          (unsigned long)uintptr_t(nodeCtx.get()));
    if (TraceContext *nodeTrace = nodeCtx->getTraceContext()) {
      nodeTrace->logTraceEvent(childName, TraceEvent::RUNTIME, 'B');
    }
  }

  const DeviceIDTy id = node->getNextDevice();
  auto deviceIt = deviceManagers_.find(id);
  if (deviceIt == deviceManagers_.end()) {
    {
      std::lock_guard<std::mutex> lock(node->devicesLock);
      node->deviceRuntimeInfos[id].useCount--;
    }
    state->getErrorContainer().set(
        MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_DEVICE_NOT_FOUND,
                 "Cannot find the DeviceManager specified."));
    state->returnUniqueNodeContextPtr(node, std::move(nodeCtx));
    nodeBlock.end();
    if (state->decrementInflightNodes(1)) {
      completeRun(state);
    }
    inflightBarrier_.decrement(1);
    return;
  }
  DeviceManager *device = state->getBoundDevice(node);
  if (!device) {
    device = deviceIt->second.get();
  }
  if (runTrace && nodeCtx->getTraceContext()) {
    nodeCtx->getTraceContext()->logTraceEvent(childName, TraceEvent::RUNTIME,
                                              'E');
  }
  nodeBlock.end();

  const std::string name = node->getNextName(id);
  device->runFunction(
      name, std::move(nodeCtx),
      [this, state, node, id](RunIdentifierTy deviceRunId, Error err,
                              std::unique_ptr<ExecutionContext> ctx) {
        if (TraceContext *trace = ctx ? ctx->getTraceContext() : nullptr) {
          trace->logTraceEvent("handle result queuing", TraceEvent::REQUEST,
                               'b', TraceEvent::now(), {},
                               threads::getThreadId(), int32_t(deviceRunId));
        }
        // Device threads only post the result; taking it up may start
        // further partitions, which must not run on the device's thread.
        threadPool_->submit([this, state, node, id, deviceRunId,
                             err = std::move(err),
                             ctx = std::move(ctx)]() mutable {
          if (TraceContext *trace = ctx ? ctx->getTraceContext() : nullptr) {
            trace->logTraceEvent("handle result queuing", TraceEvent::REQUEST,
                                 'e', TraceEvent::now(), {},
                                 threads::getThreadId(), int32_t(deviceRunId));
          }
          {
            std::lock_guard<std::mutex> lock(node->devicesLock);
            node->deviceRuntimeInfos[id].useCount--;
          }
          handleDeviceManagerResult(state, std::move(err), std::move(ctx),
                                    node);
        });
      });
}

void ThreadPoolExecutor::handleDeviceManagerResult(
    NetworkExecutionState *state, Error err,
    std::unique_ptr<ExecutionContext> ctx, DAGNode *node) {
  TraceContext *nodeTrace = ctx ? ctx->getTraceContext() : nullptr;
  if (nodeTrace) {
    nodeTrace->logTraceEvent("ThreadPoolExecutor::handleResult",
                             TraceEvent::RUNTIME, 'B');
  }

  if (const ErrorValue *value = err.peekErrorValue()) {
    if (value->getErrorCode() ==
        ErrorValue::ErrorCode::RUNTIME_DEVICE_NONRECOVERABLE) {
      const std::string text = value->logToString();
      ErrorReporterRegistry::ErrorReporters()->report(text);
      LOG(FATAL) << "Non-recoverable device error: " << text;
    }
    state->getErrorContainer().set(std::move(err));
  } else {
    for (DAGNode *child : node->children) {
      if (state->incrementNodeParentsDone(child, 1)) {
        state->incrementInflightNodes(1);
        inflightBarrier_.increment(1);
        executeDAGNode(state, child);
      }
    }
  }

  state->returnUniqueNodeContextPtr(node, std::move(ctx));
  if (nodeTrace) {
    nodeTrace->logTraceEvent("ThreadPoolExecutor::handleResult",
                             TraceEvent::RUNTIME, 'E');
    state->insertIntoTraceContext(nodeTrace);
  }

  if (state->decrementInflightNodes(1)) {
    completeRun(state);
  }
  inflightBarrier_.decrement(1);
}

void ThreadPoolExecutor::completeRun(NetworkExecutionState *state) {
  ResultCBTy cb = state->getCallback();
  const RunIdentifierTy runId = state->getRunId();
  Error err = state->getErrorContainer().get();
  std::unique_ptr<ExecutionContext> resultCtx =
      state->getUniqueResultContextPtr();
  state->unbind();
  {
    std::shared_lock<std::shared_mutex> lock(poolsLock_);
    auto it = statePools_.find(state->getRoot());
    CHECK(it != statePools_.end()) << "A run ended after its pool was freed";
    it->second->returnNetworkExecutionState(state);
  }
  cb(runId, std::move(err), std::move(resultCtx));
}

} // namespace runtime
} // namespace tarq
