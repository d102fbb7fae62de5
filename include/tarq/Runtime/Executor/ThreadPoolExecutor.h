#ifndef TARQ_RUNTIME_EXECUTOR_THREADPOOLEXECUTOR_H
#define TARQ_RUNTIME_EXECUTOR_THREADPOOLEXECUTOR_H

#include "tarq/Runtime/Executor/Executor.h"
#include "tarq/Runtime/Executor/NetworkExecutionState.h"
#include "tarq/Support/ThreadPool.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace tarq {
namespace runtime {

/// Counts the partition executions in flight over all runs, so that
/// shutdown can wait until there are none.
class InflightBarrier final {
public:
  void increment(uint32_t n);
  void decrement(uint32_t n);
  uint32_t count();
  /// Returns once the count is 0.
  void wait();

private:
  uint32_t pending_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
};

/// The executor of the host manager. Device results are taken up on its own
/// pool of threads, which starts the partitions whose parents are all done
/// and completes runs; device threads only post the result. An exception in
/// its own work fails the partition it was for, and so does a device that
/// drops a partition's request unanswered, so that every run still ends
/// through its callback.
class ThreadPoolExecutor final : public Executor {
public:
  /// An executor over \p deviceManagers with \p numWorkers threads (at
  /// least one) named \p name; threads the system cannot start are an
  /// error.
  static Expected<std::unique_ptr<ThreadPoolExecutor>>
  create(const DeviceManagerMapTy &deviceManagers, unsigned numWorkers,
         const std::string &name = "");
  ~ThreadPoolExecutor() override;

  void run(DAGNode *root, std::unique_ptr<ExecutionContext> context,
           RunIdentifierTy runId, ResultCBTy cb) override;
  void shutdown() override;
  Error createPool(DAGNode *root, unsigned poolSize, bool enableP2P,
                   bool enableDRT) override;
  void freePool(const DAGNode *root) override;

private:
  ThreadPoolExecutor(const DeviceManagerMapTy &deviceManagers,
                     std::unique_ptr<ThreadPool> threadPool);

  /// One partition execution handed to a device (defined with the
  /// executor's operations).
  struct PendingPartition;

  /// Starts one partition execution of \p state's run.
  void executeDAGNode(NetworkExecutionState *state, DAGNode *node);
  /// Hands the result of a partition execution on \p device to the pool,
  /// or takes it up on the calling thread when the pool cannot take it.
  void postDeviceResult(NetworkExecutionState *state, DAGNode *node,
                        DeviceIDTy device, RunIdentifierTy deviceRunId,
                        Error err, std::unique_ptr<ExecutionContext> ctx);
  /// Takes up the result of one partition execution.
  void handleDeviceManagerResult(NetworkExecutionState *state, Error err,
                                 std::unique_ptr<ExecutionContext> ctx,
                                 DAGNode *node);
  /// Ends a partition execution: records \p err, if any, gives \p ctx (the
  /// partition's context, when it was taken) back to the state and
  /// completes the run when it was the last one in flight.
  void finishPartition(NetworkExecutionState *state, DAGNode *node,
                       std::unique_ptr<ExecutionContext> ctx, Error err);
  /// Returns \p state to its pool and calls the run's callback.
  void completeRun(NetworkExecutionState *state);

  std::unique_ptr<ThreadPool> threadPool_;
  /// Guards statePools_: shared while runs use the pools, exclusive while
  /// pools come and go. Taken before a pool's own lock, never after.
  std::shared_mutex poolsLock_;
  std::unordered_map<const DAGNode *,
                     std::unique_ptr<NetworkExecutionStatePool>>
      statePools_;
  InflightBarrier inflightBarrier_;
  std::atomic<bool> shuttingDown_{false};
  const DeviceManagerMapTy &deviceManagers_;
};

} // namespace runtime
} // namespace tarq

#endif // TARQ_RUNTIME_EXECUTOR_THREADPOOLEXECUTOR_H
