#ifndef TARQ_OPTIMIZER_IROPTIMIZER_IROPTIMIZER_H
#define TARQ_OPTIMIZER_IROPTIMIZER_IROPTIMIZER_H

// The road of a backend's compile from a graph function to an optimized,
// verified instruction program.

#include <memory>

namespace tarq {

class Backend;
class IRContainer;
class IRFunction;

/// The IR program of the graph function \p F for \p B: generated, run
/// through \p B's IR pipeline (without buffer sharing unless
/// \p shouldShareBuffers) and checked by \p B. A program that \p B refuses
/// stops the compile with code COMPILE_UNSUPPORTED_IR_AFTER_OPTIMIZE.
std::unique_ptr<IRFunction> generateAndOptimizeIR(IRContainer *F,
                                                  const Backend &B,
                                                  bool shouldShareBuffers);

/// Runs \p B's IR pipeline over \p M, for inference.
void optimize(IRFunction &M, const Backend &B, bool shouldShareBuffers);
/// Runs the default IR pipeline over \p M, for inference.
void optimize(IRFunction &M, bool shouldShareBuffers);

} // namespace tarq

#endif // TARQ_OPTIMIZER_IROPTIMIZER_IROPTIMIZER_H
