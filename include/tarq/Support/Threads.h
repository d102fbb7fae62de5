#ifndef TARQ_SUPPORT_THREADS_H
#define TARQ_SUPPORT_THREADS_H

#include "tarq/Support/Error.h"

#include <functional>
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

} // namespace tarq

#endif // TARQ_SUPPORT_THREADS_H
