#ifndef TARQ_OPTIMIZER_GRAPHOPTIMIZER_CONSTANTFOLDING_H
#define TARQ_OPTIMIZER_GRAPHOPTIMIZER_CONSTANTFOLDING_H

#include "tarq/Graph/Graph.h"
#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Support/Error.h"

#include "llvm/ADT/DenseMap.h"

#include <vector>

namespace tarq {

class Backend;
class PlaceholderBindings;

/// The name of the backend that constant folding evaluates subgraphs on,
/// looked up in the backend registry.
constexpr const char *constantFoldingBackendName = "Interpreter";

/// For every constant made while folding in record mode, the save of the
/// evaluation function that computed it.
using ConstantFoldingRecordMap = llvm::DenseMap<Constant *, SaveNode *>;

/// Replaces the roots of the maximal constant subgraphs of \p F by
/// constants computed on the interpreter, and keeps the evaluation functions
/// (with their saves and placeholders) in the module until
/// cleanupConstantFolding. Quantize nodes of constants are folded too. An
/// error when something is to be folded and no interpreter is registered.
Expected<ConstantFoldingRecordMap>
constantFoldAndRecord(Function *F, const CompilationContext &cctx);

/// The constants that hold the results of \p N, one per result, when \p N
/// computes from constants only; an empty list when it does not or its
/// evaluation failed. \p N itself is left in place. An error when no
/// interpreter is registered to evaluate it.
Expected<std::vector<Constant *>> constantFold(Node *N,
                                               bool alwaysFoldSplats = false);

/// Removes the evaluation functions of \p record and their placeholders
/// (and their tensors from \p bindings, if given); the constants stay.
void cleanupConstantFolding(Module &M, const ConstantFoldingRecordMap &record,
                            PlaceholderBindings *bindings = nullptr);

/// Optimizes \p F for \p B, compiles it and runs it once over \p bindings,
/// which receive what it saves. The last flag has no effect.
Error executeConstantFunction(Backend &B, Function &F,
                              PlaceholderBindings &bindings,
                              CompilationContext &cctx,
                              bool enableQuantizeConstFolding = false);

} // namespace tarq

#endif // TARQ_OPTIMIZER_GRAPHOPTIMIZER_CONSTANTFOLDING_H
