#ifndef TARQ_LIB_IR_INSTRRULES_H
#define TARQ_LIB_IR_INSTRRULES_H

// Helpers of the verification rules of instructions.

#include "tarq/IR/IR.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/Twine.h"
#include "llvm/Support/raw_ostream.h"

#include <string>

namespace tarq {

/// Writes "%name (kind): message" and a line break to \p os, when there is
/// one; returns false, for rules that end with it.
bool reportBroken(const Instruction &I, llvm::raw_ostream *os,
                  const llvm::Twine &message);

/// "operand 2 (Filter)".
std::string operandText(const Instruction &I, unsigned idx);

/// "[2, 3]": every dimension.
std::string dimsText(llvm::ArrayRef<dim_t> dims);

} // namespace tarq

#endif // TARQ_LIB_IR_INSTRRULES_H
