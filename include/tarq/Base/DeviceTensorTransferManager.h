#ifndef TARQ_BASE_DEVICETENSORTRANSFERMANAGER_H
#define TARQ_BASE_DEVICETENSORTRANSFERMANAGER_H

#include "tarq/Support/Error.h"

#include <functional>

namespace tarq {

class Tensor;

/// Receives the result of a transfer between host and device.
using TransferResultCB = std::function<void(Error)>;

/// The default result callback: a failed transfer is logged and dropped.
inline TransferResultCB defaultTransferResultCB() {
  return [](Error err) { ERR_TO_VOID(std::move(err)); };
}

/// How tensor data moves between host and device memory. Every device
/// manager implements it; a tensor calls it through its residency record.
class DeviceTensorTransferManager {
public:
  virtual ~DeviceTensorTransferManager() = default;

  /// Copies \p tensor's host data to the device at \p locationContext.
  virtual void
  transferToDevice(Tensor &tensor, void *locationContext,
                   TransferResultCB resultCB = defaultTransferResultCB()) = 0;

  /// Brings \p tensor's data back to the host; with \p release set the device
  /// copy is freed afterwards.
  virtual void
  transferFromDevice(Tensor &tensor, bool release = true,
                     TransferResultCB resultCB = defaultTransferResultCB()) = 0;

  /// Frees the device copy at \p locationContext; true when one was freed.
  virtual bool releaseDeviceTensor(void *locationContext) = 0;
};

} // namespace tarq

#endif // TARQ_BASE_DEVICETENSORTRANSFERMANAGER_H
