#ifndef TARQ_OPTIMIZER_IROPTIMIZER_COMMANDLINE_H
#define TARQ_OPTIMIZER_IROPTIMIZER_COMMANDLINE_H

#include "llvm/Support/CommandLine.h"

namespace tarq {

/// "IR Optimizer Options".
extern llvm::cl::OptionCategory IROptimizerCat;

/// "optimize-ir": run the IR optimizations.
extern llvm::cl::opt<bool> optimizeIROpt;
/// "dump-ir": print the IR after optimization.
extern llvm::cl::opt<bool> dumpIROpt;
/// "instrument-debug": instrument the IR for debugging.
extern llvm::cl::opt<bool> instrumentDebugOpt;
/// "instrument-ir": instrument the IR instructions.
extern llvm::cl::opt<bool> instrumentIROpt;

} // namespace tarq

#endif // TARQ_OPTIMIZER_IROPTIMIZER_COMMANDLINE_H
