// What the interpreter's kernel families share. Private to the interpreter.

#ifndef TARQ_LIB_BACKENDS_INTERPRETER_INTERPRETERKERNELSUPPORT_H
#define TARQ_LIB_BACKENDS_INTERPRETER_INTERPRETERKERNELSUPPORT_H

#include "BitExact.h"

#include "tarq/Backends/Interpreter/InterpreterFunction.h"
#include "tarq/IR/Instrs.h"

#endif // TARQ_LIB_BACKENDS_INTERPRETER_INTERPRETERKERNELSUPPORT_H
