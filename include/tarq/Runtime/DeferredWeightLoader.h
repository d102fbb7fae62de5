#ifndef TARQ_RUNTIME_DEFERREDWEIGHTLOADER_H
#define TARQ_RUNTIME_DEFERREDWEIGHTLOADER_H

#include "tarq/Base/Type.h"
#include "tarq/Support/Error.h"

#include <map>
#include <string>

namespace tarq {

class Tensor;

/// The source of the weights of static placeholders, which the provisioner
/// streams to the devices one at a time after compiling. An embedding
/// application implements it and hands it over in the compilation context.
class DeferredWeightLoader {
public:
  virtual ~DeferredWeightLoader() = default;

  /// Advances to the next weight.
  virtual Error loadNextWeight() = 0;
  /// Points the loader at where its weights come from.
  virtual Error setSrc(void *loaderObject) = 0;
  /// The expected types of the weights, by name.
  virtual void setTypeInfo(std::map<std::string, Type> info) = 0;
  /// The current weight's placeholder name; empty when none is left.
  virtual std::string getName() = 0;
  /// The current weight, which the caller may convert in place.
  virtual Tensor *getTensor() = 0;
};

} // namespace tarq

#endif // TARQ_RUNTIME_DEFERREDWEIGHTLOADER_H
