#ifndef TARQ_LIB_IR_INSTRDESC_H
#define TARQ_LIB_IR_INSTRDESC_H

// The descriptor of every instruction kind, generated from the catalogue
// (InstrDescs.cpp): what Instruction answers without switching into the
// kind's class.

#include "tarq/IR/IR.h"

#include <cstdint>

namespace tarq {
namespace instr_desc {

enum Flags : uint8_t {
  DataParallel = 1,
  Canonical = 2,
  SideEffects = 4,
};

/// The operands a creator appends after construction.
enum class Variadic : uint8_t {
  None,
  /// In operands.
  In,
  /// As many out operands as in operands, the out ones first.
  OutThenIn,
};

struct InstrDesc {
  /// The declared operands: names and directions from this index of
  /// operandNames and operandKinds.
  uint16_t firstOperand;
  uint8_t numOperands;
  /// The (destination, source) pairs that may share a buffer, from this
  /// index of inplacePairs.
  uint8_t firstInplace;
  uint8_t numInplace;
  uint8_t flags;
  Variadic variadic;
};

extern const char *const operandNames[];
extern const OperandKind operandKinds[];
extern const uint8_t inplacePairs[][2];
/// Indexed by kind minus the first instruction kind.
extern const InstrDesc descs[];

inline const InstrDesc &getDesc(Kinded::Kind kind) {
  return descs[unsigned(kind) - unsigned(Kinded::FirstInstructionKind)];
}

} // namespace instr_desc
} // namespace tarq

#endif // TARQ_LIB_IR_INSTRDESC_H
