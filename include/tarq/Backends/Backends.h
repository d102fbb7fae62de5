#ifndef TARQ_BACKENDS_BACKENDS_H
#define TARQ_BACKENDS_BACKENDS_H

#include "tarq/Backend/Backend.h"
#include "tarq/Support/Register.h"

#include "llvm/ADT/StringRef.h"

#include <memory>
#include <string>
#include <vector>

namespace tarq {

/// The process-wide table of backend factories, keyed by backend name
/// ("Interpreter", "CPU", ...). Backends register at start-up; the runtime
/// only ever looks them up by name.
using BackendRegistry = FactoryRegistry<std::string, Backend>;

/// A new backend of the factory registered as \p backendName. A name that
/// no factory has lists the registered ones and stops the program.
std::unique_ptr<Backend> createBackend(llvm::StringRef backendName);

/// Whether a factory is registered as \p backendName.
bool isBackendRegistered(llvm::StringRef backendName);

/// The registered backend names in ascending order.
std::vector<std::string> getAvailableBackends();

} // namespace tarq

#endif // TARQ_BACKENDS_BACKENDS_H
