#ifndef TARQ_OPTIMIZER_IROPTIMIZER_IROPTIMIZER_H
#define TARQ_OPTIMIZER_IROPTIMIZER_IROPTIMIZER_H

// The IR optimizer's entry points: a backend's IR pipeline, or the default
// one, over an instruction program.

namespace tarq {

class Backend;
class IRFunction;

/// Runs \p B's IR pipeline over \p M, for inference.
void optimize(IRFunction &M, const Backend &B, bool shouldShareBuffers);
/// Runs the default IR pipeline over \p M, for inference.
void optimize(IRFunction &M, bool shouldShareBuffers);

} // namespace tarq

#endif // TARQ_OPTIMIZER_IROPTIMIZER_IROPTIMIZER_H
