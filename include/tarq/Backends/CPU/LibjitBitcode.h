#ifndef TARQ_BACKENDS_CPU_LIBJITBITCODE_H
#define TARQ_BACKENDS_CPU_LIBJITBITCODE_H

#include "llvm/ADT/StringRef.h"

namespace tarq {

/// The host's kernel library as one LLVM bitcode module (the bytes of
/// `libjit_bc`), built into the program by the target TarqLibjit. Code
/// generation parses it for every module it compiles.
llvm::StringRef getLibjitBitcode();

} // namespace tarq

#endif // TARQ_BACKENDS_CPU_LIBJITBITCODE_H
