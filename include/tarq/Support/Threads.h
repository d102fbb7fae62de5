#ifndef TARQ_SUPPORT_THREADS_H
#define TARQ_SUPPORT_THREADS_H

#include "tarq/Support/Error.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tarq {

/// Starts a thread that runs \p body. A thread the system cannot start (the
/// user may run no more processes, or there is no address space left for
/// its stack) is an error whose message is the system's reason. Every thread
/// of the system starts here.
Expected<std::thread> startThread(std::function<void()> body);

/// Runs \p work on up to \p count threads at once, the calling thread being
/// one of them, and returns when every run has returned. Each run takes its
/// share of the work from a source common to all, such as an atomic
/// counter, until none is left: a thread the system cannot start leaves its
/// share to the others, and at worst the calling thread does it all. Returns
/// how many threads ran \p work.
unsigned runOnThreads(unsigned count, const std::function<void()> &work);

/// A counting semaphore: at most count() holders at once. The JIT bounds
/// with one how much compiling the process does at once.
class Semaphore {
public:
  explicit Semaphore(unsigned count) : count_(count), free_(count) {}
  Semaphore(const Semaphore &) = delete;
  Semaphore &operator=(const Semaphore &) = delete;

  unsigned count() const { return count_; }
  /// Waits for a free place and takes it.
  void acquire();
  /// Takes up to \p wanted free places without waiting; how many it took.
  unsigned tryAcquire(unsigned wanted);
  /// Gives back \p n places.
  void release(unsigned n = 1);

private:
  const unsigned count_;
  unsigned free_;
  std::mutex mutex_;
  std::condition_variable freed_;
};

/// Holds places of a Semaphore and gives them back when it goes.
class SemaphoreHold {
public:
  /// Waits for one place of \p semaphore.
  explicit SemaphoreHold(Semaphore &semaphore)
      : semaphore_(semaphore), held_(1) {
    semaphore_.acquire();
  }
  /// Takes up to \p wanted places that are free, without waiting.
  SemaphoreHold(Semaphore &semaphore, unsigned wanted)
      : semaphore_(semaphore), held_(semaphore.tryAcquire(wanted)) {}
  ~SemaphoreHold() { semaphore_.release(held_); }
  SemaphoreHold(const SemaphoreHold &) = delete;
  SemaphoreHold &operator=(const SemaphoreHold &) = delete;

  unsigned held() const { return held_; }

private:
  Semaphore &semaphore_;
  const unsigned held_;
};

} // namespace tarq

#endif // TARQ_SUPPORT_THREADS_H
