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
/// and completes runs; device threads only post the result.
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

  /// Starts one partition execution of \p state's run.
  void executeDAGNode(NetworkExecutionState *state, DAGNode *node);
  /// Takes up the result of one partition execution.
  void handleDeviceManagerResult(NetworkExecutionState *state, Error err,
                                 std::unique_ptr<ExecutionContext> ctx,
                                 DAGNode *node);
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
