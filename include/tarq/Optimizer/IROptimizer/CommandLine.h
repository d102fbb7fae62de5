#ifndef TARQ_OPTIMIZER_IROPTIMIZER_COMMANDLINE_H
#define TARQ_OPTIMIZER_IROPTIMIZER_COMMANDLINE_H

#include "llvm/Support/CommandLine.h"

#include <string>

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

/// "instrument-debug-dir": where the debug instrumentation writes its dumps.
extern llvm::cl::opt<std::string> instrumentDebugDirOpt;
/// "instrument-debug-format": "console", "bin", "txt", "rawbin" or "rawtxt".
extern llvm::cl::opt<std::string> instrumentDebugFormatOpt;
/// "instrument-debug-only": the names of the only instructions to
/// instrument for debugging, when given.
extern llvm::cl::list<std::string> instrumentDebugOnlyOpt;
/// "instrument-ir-only": the names of the only instructions to instrument,
/// when given.
extern llvm::cl::list<std::string> instrumentIROnlyOpt;

/// "const-prefetch": read every constant weight through a buffer filled by
/// an asynchronous transfer.
extern llvm::cl::opt<bool> constPrefetchOpt;
/// "const-prefetch-max-adv": how many instructions a transfer may start
/// before its wait.
extern llvm::cl::opt<unsigned> constPrefetchMaxAdvOpt;
/// "const-prefetch-max-mem": the activation bytes that starting transfers
/// early may use.
extern llvm::cl::opt<unsigned> constPrefetchMaxMemOpt;
/// "const-prefetch-max-num": the most transfers under way at once.
extern llvm::cl::opt<unsigned> constPrefetchMaxNumOpt;

} // namespace tarq

#endif // TARQ_OPTIMIZER_IROPTIMIZER_COMMANDLINE_H
