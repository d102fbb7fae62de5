#ifndef TARQ_BACKENDS_IRGENERATION_H
#define TARQ_BACKENDS_IRGENERATION_H

// The road of a backend's compile from a graph function to an optimized,
// verified instruction program: IR generation, then the IR optimizer, then
// the backend's own check.

#include "tarq/Support/Error.h"

#include <memory>

namespace tarq {

class Backend;
class IRContainer;
class IRFunction;

/// The IR program of the graph function \p F for \p B: generated, run
/// through \p B's IR pipeline (without buffer sharing unless
/// \p shouldShareBuffers) and checked by \p B. A program that \p B refuses
/// is an error with code COMPILE_UNSUPPORTED_IR_AFTER_GENERATE or
/// COMPILE_UNSUPPORTED_IR_AFTER_OPTIMIZE.
Expected<std::unique_ptr<IRFunction>>
tryGenerateAndOptimizeIR(IRContainer *F, const Backend &B,
                         bool shouldShareBuffers);

/// tryGenerateAndOptimizeIR for callers whose backend accepts every
/// program it is given: a refused program stops the process.
std::unique_ptr<IRFunction> generateAndOptimizeIR(IRContainer *F,
                                                  const Backend &B,
                                                  bool shouldShareBuffers);

} // namespace tarq

#endif // TARQ_BACKENDS_IRGENERATION_H
