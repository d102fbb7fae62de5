#ifndef TARQ_EXECUTIONCONTEXT_EXECUTIONCONTEXT_H
#define TARQ_EXECUTIONCONTEXT_EXECUTIONCONTEXT_H

#include "tarq/ExecutionContext/TraceEvents.h"

#include <memory>
#include <utility>

namespace tarq {

/// The state of one run that travels with it through the runtime and comes
/// back to the caller when the run ends. Traced runs carry a trace context.
class ExecutionContext {
public:
  ExecutionContext() = default;

  ExecutionContext(const ExecutionContext &) = delete;
  ExecutionContext &operator=(const ExecutionContext &) = delete;

  /// The run's trace context, or null when the run is not traced.
  TraceContext *getTraceContext() const { return traceContext_.get(); }

  /// Replaces the trace context; null removes it.
  void setTraceContext(std::unique_ptr<TraceContext> traceContext) {
    traceContext_ = std::move(traceContext);
  }

private:
  std::unique_ptr<TraceContext> traceContext_;
};

} // namespace tarq

#endif // TARQ_EXECUTIONCONTEXT_EXECUTIONCONTEXT_H
