#include "tarq/Support/ThreadPool.h"
#include "tarq/Support/Threads.h"

#include "glog/logging.h"

#include <pthread.h>

namespace tarq {
namespace threads {
namespace {

std::atomic<uint64_t> thread_idx{0};

thread_local bool threadIdAssigned = false;
thread_local size_t threadId = 0;

} // namespace

size_t createThreadId() { return thread_idx.fetch_add(1); }

size_t getThreadId() {
  if (!threadIdAssigned) {
    threadId = createThreadId();
    threadIdAssigned = true;
  }
  return threadId;
}

} // namespace threads

namespace {

/// Linux thread names hold at most 15 bytes plus the NUL.
constexpr size_t MaxThreadNameLength = 15;

/// Names the calling thread, cutting a longer name at a character boundary
/// (never inside a UTF-8 sequence).
void setCurrentThreadName(const std::string &name) {
  size_t length = name.size();
  if (length > MaxThreadNameLength) {
    length = MaxThreadNameLength;
    while (length > 0 && (name[length] & 0xC0) == 0x80) {
      --length;
    }
  }
  std::string cut = name.substr(0, length);
  int rc = pthread_setname_np(pthread_self(), cut.c_str());
  LOG_IF(WARNING, rc != 0) << "Unable to name thread \"" << cut << "\"";
}

} // namespace

Expected<std::unique_ptr<ThreadExecutor>>
ThreadExecutor::create(const std::string &name) {
  std::unique_ptr<ThreadExecutor> executor(new ThreadExecutor(Unstarted()));
  const std::string failure = executor->start(name);
  if (!failure.empty()) {
    return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_ERROR,
                    "Cannot start a thread: " + failure);
  }
  return Expected<std::unique_ptr<ThreadExecutor>>(std::move(executor));
}

ThreadExecutor::ThreadExecutor(const std::string &name) {
  const std::string failure = start(name);
  LOG_IF(FATAL, !failure.empty()) << "Cannot start a thread: " << failure;
}

std::string ThreadExecutor::start(const std::string &name) {
  Expected<std::thread> worker = startThread([this, name]() {
    if (!name.empty()) {
      setCurrentThreadName(name);
    }
    threadPoolWorkerMain();
  });
  if (!worker) {
    return takeErrorValue(worker.takeError())->getMessage();
  }
  workerThread_ = std::move(*worker);
  return "";
}

ThreadExecutor::~ThreadExecutor() {
  stop(/* block */ true);
  // Tasks still queued are destroyed unrun here, with the queue: their
  // futures report a broken promise.
}

std::future<void> ThreadExecutor::submit(std::packaged_task<void()> &&task) {
  std::future<void> future;
  {
    std::lock_guard<std::mutex> lock(queueLock_);
    // Taking the future first makes a task without shared state fail before
    // anything is queued.
    future = task.get_future();
    taskQueue_.push(std::move(task));
  }
  queueSignal_.notify_one();
  return future;
}

void ThreadExecutor::stop(bool block) {
  {
    // Under the lock, so that a worker between its predicate test and its
    // wait cannot miss the change.
    std::lock_guard<std::mutex> lock(queueLock_);
    stopRequested_.exchange(true);
  }
  queueSignal_.notify_all();
  if (block && workerThread_.joinable()) {
    CHECK(workerThread_.get_id() != std::this_thread::get_id())
        << "A thread executor cannot wait for its own worker thread to end";
    workerThread_.join();
  }
}

void ThreadExecutor::threadPoolWorkerMain() {
  while (!stopRequested_) {
    std::packaged_task<void()> task;
    {
      std::unique_lock<std::mutex> lock(queueLock_);
      queueSignal_.wait(
          lock, [this]() { return !taskQueue_.empty() || stopRequested_; });
      // Stopping wins over pending work.
      if (stopRequested_) {
        return;
      }
      task = std::move(taskQueue_.front());
      taskQueue_.pop();
    }
    // The task keeps its result or exception in its own shared state.
    task();
  }
}

Expected<std::unique_ptr<ThreadPool>>
ThreadPool::create(unsigned numThreads, const std::string &threadName) {
  std::unique_ptr<ThreadPool> pool(new ThreadPool());
  RETURN_IF_ERR(pool->start(numThreads, threadName));
  return Expected<std::unique_ptr<ThreadPool>>(std::move(pool));
}

ThreadPool::ThreadPool(unsigned numThreads, const std::string &threadName) {
  EXIT_ON_ERR(start(numThreads, threadName));
}

Error ThreadPool::start(unsigned numThreads, const std::string &threadName) {
  executors_.reserve(10);
  unsigned failed = 0;
  std::string reason;
  // Every thread is tried, so that the error can say how many are missing.
  for (unsigned i = 0; i < numThreads; ++i) {
    std::unique_ptr<ThreadExecutor> executor(
        new ThreadExecutor(ThreadExecutor::Unstarted()));
    const std::string failure = executor->start(threadName);
    if (!failure.empty()) {
      if (failed++ == 0) {
        reason = failure;
      }
      continue;
    }
    executors_.push_back(std::move(executor));
    size_t workerId = 0;
    // Straight to the new executor: the rotation starts at executor 0 with
    // the first task a user submits.
    executors_.back()
        ->submit(std::packaged_task<void()>(
            [&workerId]() { workerId = threads::getThreadId(); }))
        .get();
    workerThreadIds_.insert(workerId);
  }
  if (failed == 0) {
    return Error::success();
  }
  stop(/* block */ true);
  executors_.clear();
  workerThreadIds_.clear();
  const std::string pool = threadName.empty()
                               ? std::string("a thread pool")
                               : "the thread pool \"" + threadName + "\"";
  return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_ERROR,
                  "Cannot start " + std::to_string(failed) + " of the " +
                      std::to_string(numThreads) + " threads of " + pool +
                      ": " + reason);
}

ThreadPool::~ThreadPool() {
  // Every worker ends before any executor drops its queue.
  stop(/* block */ true);
  for (auto &executor : executors_) {
    executor.reset();
  }
}

std::future<void> ThreadPool::submit(std::packaged_task<void()> &&task) {
  CHECK(!executors_.empty()) << "Task submitted to a thread pool without "
                                "threads";
  uint64_t index = nextExecutor_.fetch_add(1) % executors_.size();
  return executors_[index]->submit(std::move(task));
}

void ThreadPool::stop(bool block) {
  for (auto &executor : executors_) {
    executor->stop(block);
  }
}

} // namespace tarq
