#ifndef TARQ_BACKENDS_INTERPRETER_INTERPRETERFOLDING_H
#define TARQ_BACKENDS_INTERPRETER_INTERPRETERFOLDING_H

namespace tarq {

/// Makes the model loaders fold the operators whose inputs are constants by
/// running them once on a fresh interpreter. The loaders cannot name the
/// interpreter, so a program that loads models calls this once at start-up,
/// before the first load; without it, such operators fail to load with
/// "constant folding needs the Interpreter backend".
void registerFoldingRunner();

} // namespace tarq

#endif // TARQ_BACKENDS_INTERPRETER_INTERPRETERFOLDING_H
