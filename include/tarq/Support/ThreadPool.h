#ifndef TARQ_SUPPORT_THREADPOOL_H
#define TARQ_SUPPORT_THREADPOOL_H

#include "tarq/Support/Error.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <queue>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarq {
namespace threads {

/// The calling thread's small integer id: 0, 1, 2, ... in the order in which
/// threads first ask, never reused. Trace events record it.
size_t getThreadId();

/// Takes the next value of the process-wide id counter.
size_t createThreadId();

} // namespace threads

/// One worker thread that runs the tasks given to it one at a time, first in
/// first out. Once stopped it accepts tasks but never runs them; tasks still
/// queued when it is destroyed are dropped, which breaks their promises.
class ThreadExecutor final {
public:
  /// Starts the worker. A non-empty \p name becomes the thread's name, cut to
  /// the 15 bytes the system allows. A thread the system cannot start is an
  /// error.
  static Expected<std::unique_ptr<ThreadExecutor>>
  create(const std::string &name = "");
  /// As create, for callers that cannot go on without the thread: one the
  /// system cannot start ends the program.
  explicit ThreadExecutor(const std::string &name = "");
  ~ThreadExecutor();

  ThreadExecutor(const ThreadExecutor &) = delete;
  ThreadExecutor &operator=(const ThreadExecutor &) = delete;
  ThreadExecutor(ThreadExecutor &&) = delete;
  ThreadExecutor &operator=(ThreadExecutor &&) = delete;

  /// Queues \p task and returns its future. A task without shared state, or
  /// whose future was already taken, throws std::future_error and is not
  /// queued.
  std::future<void> submit(std::packaged_task<void()> &&task);

  /// Asks the worker to stop after its current task; with \p block, waits
  /// for the worker thread to end. Must not block from the worker itself.
  void stop(bool block = false);

private:
  friend class ThreadPool;
  struct Unstarted {};
  explicit ThreadExecutor(Unstarted) {}
  /// Starts the worker thread; the system's reason when it cannot, else
  /// empty.
  std::string start(const std::string &name);
  /// The worker thread's loop.
  void threadPoolWorkerMain();

  std::atomic<bool> stopRequested_{false};
  std::queue<std::packaged_task<void()>> taskQueue_;
  /// Guards taskQueue_ and every change of stopRequested_.
  std::mutex queueLock_;
  std::condition_variable queueSignal_;
  std::thread workerThread_;
};

/// A fixed set of executors; submitted tasks go to them in strict rotation,
/// so the tasks of one executor run in submission order. The runtime queues
/// its device and executor work on these pools.
class ThreadPool final {
public:
  /// Starts \p numThreads workers named \p threadName and returns once each
  /// of them runs and holds its thread id. When the system cannot start
  /// them all, the error says how many it could not start, and the workers
  /// that did start are stopped again.
  static Expected<std::unique_ptr<ThreadPool>>
  create(unsigned numThreads, const std::string &threadName = "");
  /// As create, for callers that cannot go on without the threads: threads
  /// the system cannot start end the program.
  explicit ThreadPool(unsigned numThreads, const std::string &threadName = "");
  /// Stops and joins every worker; queued tasks are dropped unrun.
  ~ThreadPool();

  ThreadPool(const ThreadPool &) = delete;
  ThreadPool &operator=(const ThreadPool &) = delete;

  /// Hands \p task to the next executor in rotation and returns its future.
  /// Fatal on a pool without threads.
  std::future<void> submit(std::packaged_task<void()> &&task);

  /// Wraps a callable without arguments in a task and submits it; its
  /// result, if any, is discarded, an exception it throws reaches the future.
  template <typename F> std::future<void> submit(F &&f) {
    return submit(std::packaged_task<void()>(std::forward<F>(f)));
  }

  /// Stops every executor in order; with \p block, each is joined before
  /// the next one is asked.
  void stop(bool block = false);

  /// The thread ids of the pool's workers.
  const std::set<size_t> &getWorkerThreadIds() const {
    return workerThreadIds_;
  }

private:
  ThreadPool() = default;
  /// Starts the workers (see create).
  Error start(unsigned numThreads, const std::string &threadName);

  std::vector<std::unique_ptr<ThreadExecutor>> executors_;
  std::atomic<uint64_t> nextExecutor_{0};
  std::set<size_t> workerThreadIds_;
};

} // namespace tarq

#endif // TARQ_SUPPORT_THREADPOOL_H
