// What the interpreter's kernel families share. Private to the interpreter.

#ifndef TARQ_LIB_BACKENDS_INTERPRETER_INTERPRETERKERNELSUPPORT_H
#define TARQ_LIB_BACKENDS_INTERPRETER_INTERPRETERKERNELSUPPORT_H

#include "tarq/Backends/Interpreter/InterpreterFunction.h"
#include "tarq/IR/Instrs.h"

/// A kernel not written yet: the run ends with an error naming the kind.
#define TARQ_PENDING_INTERPRETER_KERNEL(CLASS)                                 \
  void BoundInterpreterFunction::fwd##CLASS(const CLASS *I) {                  \
    reportError(I, "the interpreter has no kernel for this kind yet");         \
  }

#endif // TARQ_LIB_BACKENDS_INTERPRETER_INTERPRETERKERNELSUPPORT_H
