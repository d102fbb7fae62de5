/*
 * Spreads a partition's runs over its devices and replicas, and turns exceptions into text or
 * Error values. getNextDevice picks a device by use count, while getNextName rotates through the
 * names of the device it is given; each keeps its state under its own lock.
 */
#include "tarq/Graph/Nodes.h"
#include "tarq/Runtime/RuntimeTypes.h"
#include "tarq/Support/Support.h"

#include <cassert>
#include <new>

namespace tarq {
namespace runtime {

DeviceIDTy DAGNode::getNextDevice() {
  std::lock_guard<std::mutex> lock(devicesLock);
  assert(!deviceRuntimeInfos.empty() && "A partition without devices runs");
  auto best = deviceRuntimeInfos.begin();
  for (auto it = std::next(best), e = deviceRuntimeInfos.end(); it != e; ++it) {
    const DeviceRuntimeInfo &cand = it->second;
    const DeviceRuntimeInfo &cur = best->second;
    if (cand.useCount < cur.useCount ||
        (cand.useCount == cur.useCount && cand.lastUseTime > cur.lastUseTime)) {
      best = it;
    }
  }
  // Counted before the lock is released, so a concurrent caller already sees this pick. With
  // counts 2, 1 and 3, the device at 1 is returned and goes to 2.
  best->second.useCount++;
  best->second.lastUseTime = std::chrono::steady_clock::now();
  return best->first;
}

std::string DAGNode::getNextName(DeviceIDTy device) {
  uint32_t current;
  {
    std::lock_guard<std::mutex> lock(alternateLock);
    uint32_t &index = alternateIndex[device];
    current = index;
    // With a count of 3, a device gets name, name_replicated1, name_replicated2, then name again.
    // A count of 0 skips the modulo, which would divide by zero, and keeps the plain name.
    index = replicationCount ? (index + 1) % replicationCount : 0;
  }
  if (current == 0) {
    return name;
  }
  return getReplicatedName(name, current);
}

void DAGNode::initAlternateState() {
  std::lock_guard<std::mutex> lock(alternateLock);
  for (const auto &entry : deviceRuntimeInfos) {
    alternateIndex[entry.first] = 0;
  }
}

std::string getReplicatedName(llvm::StringRef name, uint32_t index) {
  return name.str() + "_replicated" + strFormat("%u", index);
}

std::string describeDevice(const DeviceConfig &config) {
  if (config.name.empty()) {
    return "the " + config.backendName + " device";
  }
  return config.name + " (" + config.backendName + ")";
}

// The exception must not be null, as rethrow_exception requires one. bad_alloc derives from
// std::exception, so its handler has to come first.
std::string describeException(std::exception_ptr exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const std::bad_alloc &) {
    return "out of memory";
  } catch (const std::exception &e) {
    return e.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

Error errorOfException(std::exception_ptr exception,
                       const std::string &failed) {
  const ErrorValue::ErrorCode code = [&] {
    try {
      std::rethrow_exception(exception);
    } catch (const std::bad_alloc &) {
      return ErrorValue::ErrorCode::RUNTIME_OUT_OF_DEVICE_MEMORY;
    } catch (...) {
      return ErrorValue::ErrorCode::RUNTIME_ERROR;
    }
  }();
  return MAKE_ERR(code, failed + ": " + describeException(exception));
}

} // namespace runtime
} // namespace tarq
