#ifndef TARQ_BACKENDS_QUEUEBACKEDDEVICEMANAGER_H
#define TARQ_BACKENDS_QUEUEBACKEDDEVICEMANAGER_H

#include "tarq/Backends/DeviceManager.h"
#include "tarq/Support/ThreadPool.h"

#include <atomic>

namespace tarq {
namespace runtime {

/// The base of devices that own one worker thread: adding, evicting and
/// running become tasks that the worker carries out one at a time, in the
/// order the calls were made. A subclass supplies the work; each of its
/// three operations runs on the worker and calls its callback exactly once.
/// Owners stop the device (blocking) before destroying it, since a
/// subclass's members go before this class stops the worker.
class QueueBackedDeviceManager : public DeviceManager {
public:
  /// The worker is named after the backend ("CPU device"), so that tools
  /// (top, taskset) and benchmarks can find a device's thread. A worker the
  /// system cannot start is reported by init, and every request is then
  /// answered at once with that error.
  explicit QueueBackedDeviceManager(const DeviceConfig &config);
  ~QueueBackedDeviceManager() override;

  /// The failure to start the worker, if any.
  Error init() override;

  void addNetwork(const Module *module, FunctionMapTy functions,
                  ReadyCBTy readyCB) override;
  void evictNetwork(std::string functionName,
                    EvictFunctionCBTy evictCB) override;
  /// Returns the run's identifier (1, 2, ... per device) before it starts.
  RunIdentifierTy runFunction(std::string functionName,
                              std::unique_ptr<ExecutionContext> context,
                              ResultCBTy resultCB) override;

  /// The worker finishes its current task and leaves the queued ones
  /// unrun, their callbacks uncalled.
  Error stop(bool block = true) override;

protected:
  virtual void addNetworkImpl(const Module *module, FunctionMapTy functions,
                              ReadyCBTy readyCB) = 0;
  virtual void evictNetworkImpl(std::string functionName,
                                EvictFunctionCBTy evictCB) = 0;
  virtual void runFunctionImpl(RunIdentifierTy id, std::string functionName,
                               std::unique_ptr<ExecutionContext> context,
                               ResultCBTy resultCB) = 0;

  /// Why the worker could not be started; empty when it runs.
  Error workerMissing() const;

  /// The one worker; null when it could not be started.
  std::unique_ptr<ThreadPool> workerThread_;
  /// The system's refusal of the worker, when it could not be started.
  std::string workerFailure_;
  std::atomic<RunIdentifierTy> nextIdentifier_{1};
};

} // namespace runtime
} // namespace tarq

#endif // TARQ_BACKENDS_QUEUEBACKEDDEVICEMANAGER_H
