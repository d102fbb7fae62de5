#ifndef TARQ_RUNTIME_EXECUTOR_EXECUTOR_H
#define TARQ_RUNTIME_EXECUTOR_EXECUTOR_H

#include "tarq/Runtime/RuntimeTypes.h"
#include "tarq/Support/Error.h"

#include <memory>

namespace tarq {

class ExecutionContext;

namespace runtime {

/// Runs requests of partitioned networks: every partition after its
/// parents, each on one of its devices, with one callback per request.
class Executor {
public:
  virtual ~Executor() = default;

  /// Starts a run of the network of \p root over \p context's bindings. The
  /// callback is called exactly once, possibly before run returns.
  virtual void run(DAGNode *root, std::unique_ptr<ExecutionContext> context,
                   RunIdentifierTy runId, ResultCBTy cb) = 0;

  /// Refuses new runs and waits for the ones in flight.
  virtual void shutdown() = 0;

  /// Builds \p poolSize reusable run states for the network of \p root; an
  /// error, and no pool, when their buffers cannot be allocated.
  virtual Error createPool(DAGNode *root, unsigned poolSize, bool enableP2P,
                           bool enableDRT) = 0;
  /// Destroys the run states of the network of \p root, if any.
  virtual void freePool(const DAGNode *root) = 0;
};

} // namespace runtime
} // namespace tarq

#endif // TARQ_RUNTIME_EXECUTOR_EXECUTOR_H
