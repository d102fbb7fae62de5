/*
 * Starts threads, turning a std::system_error into an error value, and runs one piece of work on
 * the caller's thread plus as many helpers as could be started. Also counts free slots under a
 * mutex, where a caller can sleep until one is free or take what is there at once.
 */
#include "tarq/Support/Threads.h"

#include <algorithm>
#include <system_error>
#include <vector>

namespace tarq {

Expected<std::thread> startThread(std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error &e) {
    return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_ERROR,
                    std::string(e.what()));
  }
}

unsigned runOnThreads(unsigned count, const std::function<void()> &work) {
  std::vector<std::thread> helpers;
  for (unsigned i = 1; i < count; ++i) {
    Expected<std::thread> helper = startThread(work);
    if (!helper) {
      // The work does not depend on how many run it.
      ERR_TO_VOID(helper.takeError(), false);
      break;
    }
    helpers.push_back(std::move(*helper));
  }
  // The caller takes part, so a count of 0 or 1 still runs the work once. With count 4 and the
  // third helper failing to start, three run it.
  work();
  for (std::thread &helper : helpers) {
    helper.join();
  }
  return unsigned(helpers.size()) + 1;
}

void Semaphore::acquire() {
  std::unique_lock<std::mutex> lock(mutex_);
  freed_.wait(lock, [this] { return free_ > 0; });
  --free_;
}

unsigned Semaphore::tryAcquire(unsigned wanted) {
  std::lock_guard<std::mutex> lock(mutex_);
  const unsigned taken = std::min(wanted, free_);
  free_ -= taken;
  return taken;
}

void Semaphore::release(unsigned n) {
  if (n == 0) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    free_ += n;
  }
  // Several slots may have come free, enough for more than one waiter.
  freed_.notify_all();
}

} // namespace tarq
