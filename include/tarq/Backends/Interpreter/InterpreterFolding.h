#ifndef TARQ_BACKENDS_INTERPRETER_INTERPRETERFOLDING_H
#define TARQ_BACKENDS_INTERPRETER_INTERPRETERFOLDING_H

namespace tarq {

/// Makes the model loaders fold the operators whose inputs are constants by
/// running them once on a fresh interpreter. The loaders cannot name the
/// interpreter, so a program that loads models calls this before the first
/// load: the tools at start-up, an ExecutionEngine when it is made. Without
/// it such operators are loaded as nodes, and an operator that needs one of
/// their results as a constant fails, naming the cause "constant folding
/// needs the Interpreter backend". Calling it again changes nothing.
void registerFoldingRunner();

} // namespace tarq

#endif // TARQ_BACKENDS_INTERPRETER_INTERPRETERFOLDING_H
