#ifndef TARQ_PASSMANAGER_PASS_H
#define TARQ_PASSMANAGER_PASS_H

#include "tarq/Base/Traits.h"

namespace tarq {

/// Defined by the compile pipeline; passes only read it.
struct CompilationContext;

/// A transformation of an IR container. Its name is the name of its pass
/// identifier. The pass manager makes a fresh object for every run of a
/// pipeline entry, so no state survives from one entry to the next.
class PassBase : public Named {
public:
  explicit PassBase(llvm::StringRef name) : Named(name) {}
  virtual ~PassBase() = default;
};

/// A pass over containers of type ContainerTy configured by ConfigTy.
template <typename ContainerTy, typename ConfigTy>
class Pass : public PassBase {
public:
  using IRContainerTy = ContainerTy;
  using IRPassConfigTy = ConfigTy;
  using PassIDTy = typename ConfigTy::PassIDType;

  explicit Pass(llvm::StringRef name) : PassBase(name) {}

  /// Transforms \p C; true when anything changed.
  virtual bool run(IRContainerTy *C, const CompilationContext &cctx) = 0;
  virtual PassIDTy getID() const = 0;
};

} // namespace tarq

#endif // TARQ_PASSMANAGER_PASS_H
