#ifndef TARQ_PASSMANAGER_PASSCONFIGUTILS_H
#define TARQ_PASSMANAGER_PASSCONFIGUTILS_H

#include "tarq/PassManager/PassConfig.h"

#include "llvm/Support/YAMLTraits.h"

namespace tarq {

/// The compilation modes of a pipeline entry as a YAML bit set: the words
/// "infer" and "train" in a flow sequence.
struct CompilationModesMask {
  unsigned bits{0};

  CompilationModesMask operator|(CompilationModesMask o) const {
    return {bits | o.bits};
  }
  CompilationModesMask operator&(CompilationModesMask o) const {
    return {bits & o.bits};
  }
  bool operator==(CompilationModesMask o) const { return bits == o.bits; }
};

} // namespace tarq

namespace llvm {
namespace yaml {

template <> struct ScalarEnumerationTraits<tarq::ConvergenceMode> {
  static void enumeration(IO &io, tarq::ConvergenceMode &mode) {
    io.enumCase(mode, "one_pass", tarq::ConvergenceMode::OnePass);
    io.enumCase(mode, "until_fixed_point",
                tarq::ConvergenceMode::UntilFixedPoint);
  }
};

template <> struct ScalarEnumerationTraits<tarq::DCERequiredMode> {
  static void enumeration(IO &io, tarq::DCERequiredMode &mode) {
    io.enumCase(mode, "none", tarq::DCERequiredMode::None);
    io.enumCase(mode, "before_pass", tarq::DCERequiredMode::BeforePass);
  }
};

template <> struct ScalarBitSetTraits<tarq::CompilationModesMask> {
  static void bitset(IO &io, tarq::CompilationModesMask &mask) {
    using tarq::CompilationMode;
    using tarq::convertEnumToUnsigned;
    io.bitSetCase(mask, "infer",
                  tarq::CompilationModesMask{
                      1u << convertEnumToUnsigned(CompilationMode::Infer)});
    io.bitSetCase(mask, "train",
                  tarq::CompilationModesMask{
                      1u << convertEnumToUnsigned(CompilationMode::Train)});
  }
};

} // namespace yaml
} // namespace llvm

#endif // TARQ_PASSMANAGER_PASSCONFIGUTILS_H
