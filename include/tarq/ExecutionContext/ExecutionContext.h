#ifndef TARQ_EXECUTIONCONTEXT_EXECUTIONCONTEXT_H
#define TARQ_EXECUTIONCONTEXT_EXECUTIONCONTEXT_H

#include "tarq/Base/Tensor.h"
#include "tarq/ExecutionContext/TraceEvents.h"
#include "tarq/Graph/PlaceholderBindings.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarq {
namespace runtime {

/// State that one kind of device keeps for a run (its own bindings of the
/// run's buffers). Device managers derive from it.
class DeviceBindings {
public:
  explicit DeviceBindings(llvm::StringRef backend) : backend_(backend.str()) {}
  virtual ~DeviceBindings() = default;

  /// A copy for another run on the same kind of device.
  virtual std::unique_ptr<DeviceBindings> clone() {
    return std::make_unique<DeviceBindings>(backend_);
  }
  const std::string &getBackendName() const { return backend_; }

private:
  std::string backend_;
};

} // namespace runtime

/// The state of one run that travels with it through the runtime and comes
/// back to the caller when the run ends: the bindings of its inputs and
/// outputs, the state a device keeps for it and, for traced runs, its trace
/// context.
class ExecutionContext {
public:
  ExecutionContext()
      : placeholderBindings_(std::make_unique<PlaceholderBindings>()) {}
  /// Takes over \p bindings (fresh empty bindings when null).
  explicit ExecutionContext(std::unique_ptr<PlaceholderBindings> bindings)
      : placeholderBindings_(bindings ? std::move(bindings)
                                      : std::make_unique<PlaceholderBindings>()) {
  }

  ExecutionContext(const ExecutionContext &) = delete;
  ExecutionContext &operator=(const ExecutionContext &) = delete;

  /// Releases the owned tensors, the trace context, the device state and the
  /// bindings, in that order.
  ~ExecutionContext() {
    ownedTensors_.clear();
    traceContext_.reset();
    deviceBindings_.reset();
    placeholderBindings_.reset();
  }

  PlaceholderBindings *getPlaceholderBindings() {
    return placeholderBindings_.get();
  }
  const PlaceholderBindings *getPlaceholderBindings() const {
    return placeholderBindings_.get();
  }
  /// Hands the bindings to the caller; the context keeps fresh empty ones.
  std::unique_ptr<PlaceholderBindings> movePlaceholderBindings() {
    auto bindings = std::move(placeholderBindings_);
    placeholderBindings_ = std::make_unique<PlaceholderBindings>();
    return bindings;
  }

  runtime::DeviceBindings *getDeviceBindings() const {
    return deviceBindings_.get();
  }
  void setDeviceBindings(std::unique_ptr<runtime::DeviceBindings> bindings) {
    deviceBindings_ = std::move(bindings);
  }

  /// The run's trace context, or null when the run is not traced.
  TraceContext *getTraceContext() const { return traceContext_.get(); }

  /// Replaces the trace context; null removes it.
  void setTraceContext(std::unique_ptr<TraceContext> traceContext) {
    traceContext_ = std::move(traceContext);
  }

  /// Keeps \p tensor alive as long as the run, under \p key.
  void addOwnedTensor(uint64_t key, std::unique_ptr<Tensor> tensor) {
    ownedTensors_.emplace_back(key, std::move(tensor));
  }
  const std::vector<std::pair<uint64_t, std::unique_ptr<Tensor>>> &
  getOwnedTensors() const {
    return ownedTensors_;
  }

private:
  std::unique_ptr<PlaceholderBindings> placeholderBindings_;
  std::unique_ptr<runtime::DeviceBindings> deviceBindings_;
  std::unique_ptr<TraceContext> traceContext_;
  std::vector<std::pair<uint64_t, std::unique_ptr<Tensor>>> ownedTensors_;
};

} // namespace tarq

#endif // TARQ_EXECUTIONCONTEXT_EXECUTIONCONTEXT_H
