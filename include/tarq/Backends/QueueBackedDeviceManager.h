#ifndef TARQ_BACKENDS_QUEUEBACKEDDEVICEMANAGER_H
#define TARQ_BACKENDS_QUEUEBACKEDDEVICEMANAGER_H

#include "tarq/Backends/DeviceManager.h"
#include "tarq/Support/ThreadPool.h"

#include <atomic>
#include <exception>
#include <functional>

namespace tarq {
namespace runtime {

/// The base of devices that own one worker thread: adding, evicting and
/// running become tasks that the worker carries out one at a time, in the
/// order the calls were made. A subclass supplies the work; each of its
/// three operations runs on the worker and calls its callback exactly once.
/// An exception that escapes the work, or the queuing, before the callback
/// was called becomes the error the callback receives (a run gets its
/// context back with it). Owners stop the device (blocking) before
/// destroying it, since a subclass's members go before this class stops the
/// worker.
class QueueBackedDeviceManager : public DeviceManager {
public:
  /// What a caller asks of the device.
  enum class RequestKind { Init, AddNetwork, EvictNetwork, RunFunction };
  /// Where a request is: being queued on the caller's thread, or starting
  /// its work (init runs on the caller's thread).
  enum class RequestStage { Queuing, Working };
  /// Makes requests fail in tests: called with each request of every
  /// queue-backed device at each stage; an exception it throws is thrown
  /// by the request there.
  using FaultHookTy =
      std::function<void(RequestKind, RequestStage, const DeviceConfig &)>;
  /// Installs \p hook for the whole process; an empty one removes it.
  static void setFaultHookForTesting(FaultHookTy hook);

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
  /// unrun, their callbacks uncalled. Requests made afterwards are dropped
  /// at once: their callbacks are destroyed without being called.
  Error stop(bool block = true) override;

protected:
  virtual void addNetworkImpl(const Module *module, FunctionMapTy functions,
                              ReadyCBTy readyCB) = 0;
  virtual void evictNetworkImpl(std::string functionName,
                                EvictFunctionCBTy evictCB) = 0;
  /// \p context stays the caller's until the work moves it into the
  /// callback, so that a run that throws still hands it back.
  virtual void runFunctionImpl(RunIdentifierTy id, std::string functionName,
                               std::unique_ptr<ExecutionContext> &&context,
                               ResultCBTy resultCB) = 0;

  /// Why the worker could not be started; empty when it runs.
  Error workerMissing() const;
  /// Calls the fault hook, if one is installed, for this device.
  void runFaultHook(RequestKind kind, RequestStage stage) const;

  /// The one worker; null when it could not be started.
  std::unique_ptr<ThreadPool> workerThread_;
  /// The system's refusal of the worker, when it could not be started.
  std::string workerFailure_;
  std::atomic<RunIdentifierTy> nextIdentifier_{1};
  std::atomic<bool> stopped_{false};

private:
  /// Queues \p work, which answers its request through the callback.
  /// \p fail answers it with the error of an exception instead, when the
  /// queuing or the work throws before the request was answered.
  template <typename Work, typename Fail>
  void queueRequest(RequestKind kind, Work work, Fail fail);
};

} // namespace runtime
} // namespace tarq

#endif // TARQ_BACKENDS_QUEUEBACKEDDEVICEMANAGER_H
