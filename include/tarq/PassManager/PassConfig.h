#ifndef TARQ_PASSMANAGER_PASSCONFIG_H
#define TARQ_PASSMANAGER_PASSCONFIG_H

#include "llvm/ADT/StringRef.h"
#include "llvm/Support/raw_ostream.h"

#include <cstdint>
#include <set>
#include <type_traits>

namespace tarq {

/// How often a pipeline entry runs its pass.
enum class ConvergenceMode : uint32_t {
  /// Once.
  OnePass,
  /// Again and again until it reports no change.
  UntilFixedPoint,
};

/// Whether the graph pass manager runs DCE before a pass.
enum class DCERequiredMode : uint32_t {
  BeforePass,
  None,
};

template <typename EnumTy> constexpr unsigned convertEnumToUnsigned(EnumTy e) {
  return static_cast<std::underlying_type_t<EnumTy>>(e);
}

/// Whether a function is compiled for training or for inference. The
/// compilation context names it CompilationContext::CompilationMode.
enum class CompilationMode : uint32_t {
  Train,
  Infer,
  /// The number of modes.
  NumCompilationModes,
};

/// The bit set of compilation modes: bit m is set for mode m.
unsigned compilationModesToMask(const std::set<CompilationMode> &modes);

/// Both compilation modes.
inline const std::set<CompilationMode> &allCompilationModes() {
  static const std::set<CompilationMode> modes = {CompilationMode::Infer,
                                                  CompilationMode::Train};
  return modes;
}

/// One entry of a pass pipeline: which pass, how often, in which modes.
class PassConfigBase {
public:
  /// Stops the program when \p enabledCompModes names an unknown mode.
  PassConfigBase(unsigned passID, ConvergenceMode convergenceMode,
                 unsigned enabledCompModes);
  virtual ~PassConfigBase() = default;

  /// Writes the entry's fields, one per line, each indented by two spaces.
  virtual void dump(llvm::raw_ostream &os, llvm::StringRef passName) const;
  virtual llvm::StringRef getNameOfPass() const = 0;
  /// \p other is taken to be of the same kind.
  virtual bool equals(const PassConfigBase &other) const;

  ConvergenceMode getConvergenceMode() const { return convergenceMode_; }
  unsigned getEnabledCompilationModes() const { return enabledCompModes_; }
  bool isEnabledForCompilationMode(CompilationMode mode) const {
    return enabledCompModes_ & (1u << convertEnumToUnsigned(mode));
  }
  unsigned getPassID() const { return passID_; }

protected:
  ConvergenceMode convergenceMode_;
  unsigned enabledCompModes_;
  unsigned passID_;
};

/// A pipeline entry over one kind of pass identifier.
template <typename PassIDTy> class PassConfig : public PassConfigBase {
public:
  using PassIDType = PassIDTy;

  PassConfig(PassIDTy passID, ConvergenceMode convergenceMode,
             const std::set<CompilationMode> &enabledCompModes)
      : PassConfigBase(convertEnumToUnsigned(passID), convergenceMode,
                       compilationModesToMask(enabledCompModes)) {}
  PassConfig(unsigned passID, ConvergenceMode convergenceMode,
             unsigned enabledCompModes)
      : PassConfigBase(passID, convergenceMode, enabledCompModes) {}

  using PassConfigBase::dump;
  virtual void dump(llvm::raw_ostream &os) const { dump(os, getNameOfPass()); }

  PassIDTy getPassID() const { return static_cast<PassIDTy>(passID_); }
};

} // namespace tarq

#endif // TARQ_PASSMANAGER_PASSCONFIG_H
