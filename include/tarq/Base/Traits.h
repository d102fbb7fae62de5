#ifndef TARQ_BASE_TRAITS_H
#define TARQ_BASE_TRAITS_H

#include "llvm/ADT/StringRef.h"

#include <string>

namespace tarq {

/// The base of everything that carries a name: nodes, passes, pass
/// managers and the IR containers.
class Named {
public:
  explicit Named(llvm::StringRef name) : name_(name.str()) {}
  Named() = default;

  llvm::StringRef getName() const { return name_; }
  bool hasName() const { return !name_.empty(); }
  void setName(llvm::StringRef name) { name_ = name.str(); }

private:
  std::string name_;
};

/// The common base of a graph Function and a low-level IRFunction, so that
/// the pass framework can run over either.
class IRContainer : public Named {
public:
  enum class IRKind { GraphFunctionKind, IRFunctionKind };

  explicit IRContainer(llvm::StringRef name) : Named(name) {}
  virtual ~IRContainer() = default;

  virtual IRKind getIRKind() const = 0;
};

} // namespace tarq

#endif // TARQ_BASE_TRAITS_H
