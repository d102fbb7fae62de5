/*
 * Creates backends and device managers by registered name and answers queries about what is
 * registered. An unknown name is fatal when a backend is requested, but a device manager falls
 * back to a dummy, and the device queries return zero or an empty list. Device counts and IDs come
 * from the registered factory, so no backend has to be created to learn them.
 */
#include "tarq/Graph/Nodes.h"
#include "tarq/Backends/Backends.h"
#include "tarq/Backends/DeviceManager.h"
#include "tarq/Backends/DummyDeviceManager.h"

#include "glog/logging.h"

namespace tarq {

std::unique_ptr<Backend> createBackend(llvm::StringRef backendName) {
  if (Backend *backend = BackendRegistry::get(backendName.str())) {
    // The registry hands back a raw pointer, which the caller owns from here on.
    return std::unique_ptr<Backend>(backend);
  }
  LOG(INFO) << "List of all registered backends:";
  for (const std::string &name : getAvailableBackends()) {
    LOG(INFO) << name;
  }
  LOG(FATAL) << "Check failed: backend "
             << "Cannot find registered backend: " << backendName.str();
  // LOG(FATAL) ends the process, so callers do not get this null.
  return nullptr;
}

bool isBackendRegistered(llvm::StringRef backendName) {
  return BackendRegistry::factories().count(backendName.str()) != 0;
}

std::vector<std::string> getAvailableBackends() {
  std::vector<std::string> names;
  for (const auto &entry : BackendRegistry::factories()) {
    names.push_back(entry.first);
  }
  return names;
}

namespace runtime {

std::unique_ptr<DeviceManager>
DeviceManager::createDeviceManager(const DeviceConfig &config) {
  std::unique_ptr<Backend> backend(BackendRegistry::get(config.backendName));
  if (backend) {
    // The device keeps no reference to the backend that made it.
    return std::unique_ptr<DeviceManager>(backend->createDeviceManager(config));
  }
  LOG(ERROR) << "There is no registered backend by name: "
             << config.backendName;
  LOG(ERROR) << "List of all registered backends: ";
  for (const std::string &name : getAvailableBackends()) {
    LOG(ERROR) << name;
  }
  LOG(ERROR) << "Warning: Creating a DummyDeviceManager.\n";
  // The result is non-null even for an unknown name, so a null check does not reveal that the
  // backend was missing; the log does.
  return std::make_unique<DummyDeviceManager>(config);
}

unsigned DeviceManager::numDevices(llvm::StringRef backendName) {
  auto &factories = BackendRegistry::factories();
  auto it = factories.find(backendName.str());
  return it == factories.end() ? 0 : it->second->numDevices();
}

std::vector<std::unique_ptr<DeviceConfig>>
DeviceManager::generateDeviceConfigs(llvm::StringRef backendName,
                                     bool scanDevices) {
  std::vector<std::unique_ptr<DeviceConfig>> configs;
  auto &factories = BackendRegistry::factories();
  auto it = factories.find(backendName.str());
  if (it == factories.end()) {
    return configs;
  }
  // Scanned IDs are taken as the factory reports them and need not be consecutive. Without a scan
  // they count up from 0, so three devices get 0, 1 and 2.
  if (scanDevices) {
    for (unsigned id : it->second->scanDeviceIDs()) {
      auto config = std::make_unique<DeviceConfig>(backendName);
      config->deviceID = id;
      configs.push_back(std::move(config));
    }
    return configs;
  }
  for (unsigned i = 0, e = it->second->numDevices(); i < e; i++) {
    auto config = std::make_unique<DeviceConfig>(backendName);
    config->deviceID = i;
    configs.push_back(std::move(config));
  }
  return configs;
}

} // namespace runtime
} // namespace tarq
