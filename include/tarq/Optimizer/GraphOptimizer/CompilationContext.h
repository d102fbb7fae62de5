#ifndef TARQ_OPTIMIZER_GRAPHOPTIMIZER_COMPILATIONCONTEXT_H
#define TARQ_OPTIMIZER_GRAPHOPTIMIZER_COMPILATIONCONTEXT_H

#include <cstdint>

namespace tarq {

/// The settings of one compilation, handed unchanged to every pass.
struct CompilationContext {
  /// Whether a function is compiled for training or for inference.
  enum class CompilationMode : uint32_t {
    Train,
    Infer,
    /// The number of modes.
    NumCompilationModes,
  };

  CompilationMode compMode{CompilationMode::Infer};
};

} // namespace tarq

#endif // TARQ_OPTIMIZER_GRAPHOPTIMIZER_COMPILATIONCONTEXT_H
