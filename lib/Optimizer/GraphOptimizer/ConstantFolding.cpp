#include "tarq/Optimizer/GraphOptimizer/ConstantFolding.h"

#include "tarq/Backend/Backend.h"
#include "tarq/ExecutionContext/ExecutionContext.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/Log.h"
#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/Graph/TensorLayout.h"
#include "tarq/Optimizer/GraphOptimizer/FunctionPassManager.h"
#include "tarq/Optimizer/GraphOptimizer/FunctionPasses.h"
#include "tarq/Optimizer/GraphOptimizer/Optimizer.h"
#include "tarq/Support/Register.h"

#include "glog/logging.h"
#include "llvm/ADT/DenseSet.h"
#include "llvm/ADT/SetVector.h"
#include "llvm/ADT/StringSet.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace tarq {

namespace {

/// Numbers the evaluation functions of the process.
std::atomic<uint64_t> numFolds{0};

std::unique_ptr<Backend> createFoldingBackend() {
  return std::unique_ptr<Backend>(
      FactoryRegistry<std::string, Backend>::get(constantFoldingBackendName));
}

Error foldingBackendMissing() {
  return MAKE_ERR("constant folding needs the Interpreter backend");
}

/// Says once in the process why a fold failed: every folding pass of every
/// compile meets the same node again, and the node is left as it is, so the
/// run that reaches it (if any) reports the fault itself.
void reportFailedFold(const Node &N, Error err) {
  static std::mutex mutex;
  static llvm::StringSet<> said;
  const std::string message = takeErrorValue(std::move(err))->getMessage();
  std::lock_guard<std::mutex> lock(mutex);
  if (said.insert(message).second) {
    LOG(WARNING) << "Could not fold " << N.getName().str()
                 << " into a constant: " << message;
  }
}

/// Whether nodes compute from constants only, remembered per node for one
/// walk (a subgraph is asked about once per user otherwise). Without a
/// backend the backend's support is not asked.
class ConstantOperations {
public:
  ConstantOperations(const Backend *B, bool foldQuantizeNodes)
      : backend_(B), foldQuantizeNodes_(foldQuantizeNodes) {}

  bool operator()(const Node *N) {
    auto it = known_.find(N);
    if (it != known_.end()) {
      return it->second;
    }
    // Until its inputs are known a node counts as not constant, so that a
    // node met again through a cycle ends the walk there.
    known_[N] = false;
    const bool result = compute(N);
    known_[N] = result;
    return result;
  }

private:
  bool compute(const Node *N) {
    if (N->hasSideEffects()) {
      return false;
    }
    if (!foldQuantizeNodes_ && llvm::isa<QuantizeNode>(N)) {
      return false;
    }
    if (llvm::isa<Constant>(N) || llvm::isa<SplatNode>(N)) {
      return true;
    }
    if (!N->isCanonical()) {
      return false;
    }
    if (backend_ && !backend_->shouldLower(N) &&
        !backend_->isOpSupported(NodeInfo(*N))) {
      return false;
    }
    if (llvm::isa<Placeholder>(N)) {
      return false;
    }
    for (unsigned i = 0, e = N->getNumInputs(); i < e; ++i) {
      const Node *in = N->getNthInput(i).getNode();
      if (in && !(*this)(in)) {
        return false;
      }
    }
    return true;
  }

  const Backend *backend_;
  bool foldQuantizeNodes_;
  llvm::DenseMap<const Node *, bool> known_;
};

/// The nodes of \p F with every node after its inputs, from the nodes that
/// nothing reads, without recursion.
std::vector<Node *> postOrder(Function &F) {
  std::vector<Node *> order;
  llvm::DenseSet<Node *> visited;
  std::vector<std::pair<Node *, unsigned>> stack;
  for (Node &root : F.getNodes()) {
    if (root.hasUsers() || visited.count(&root)) {
      continue;
    }
    stack.emplace_back(&root, 0);
    visited.insert(&root);
    while (!stack.empty()) {
      Node *N = stack.back().first;
      unsigned &next = stack.back().second;
      if (next < N->getNumInputs()) {
        Node *in = N->getNthInput(next++).getNode();
        if (in && in->getParent() == &F && visited.insert(in).second) {
          stack.emplace_back(in, 0);
        }
        continue;
      }
      order.push_back(N);
      stack.pop_back();
    }
  }
  return order;
}

/// A Splat becomes a constant only for a user of a kind that wants one.
bool splatWantsFolding(const SplatNode &splat, const CompilationContext &cctx) {
  for (const NodeUse &use : splat.getUsers()) {
    if (cctx.optimizationOptions.foldSplatUserKinds.count(
            use.getUser()->getKind())) {
      return true;
    }
  }
  return false;
}

/// The roots of maximal constant subgraphs: constant operations that some
/// user in the same function does not compute from constants.
bool isFoldRoot(Node *N, Function &F, const CompilationContext &cctx,
                ConstantOperations &isConstantOperation) {
  if (llvm::isa<Storage>(N) || llvm::isa<TouchNode>(N)) {
    return false;
  }
  if (auto *splat = llvm::dyn_cast<SplatNode>(N)) {
    if (!splat->hasUsers() || !splatWantsFolding(*splat, cctx)) {
      return false;
    }
  }
  if (!isConstantOperation(N)) {
    return false;
  }
  for (const NodeUse &use : N->getUsers()) {
    Node *user = use.getUser();
    if (user->getParent() == &F && !isConstantOperation(user)) {
      return true;
    }
  }
  return false;
}

/// Whether \p err tells of memory that was not there.
bool isOutOfMemory(const Error &err) {
  const detail::TarqErrorValue *value = err.peekErrorValue();
  return value && value->getErrorCode() ==
                      ErrorValue::ErrorCode::RUNTIME_OUT_OF_DEVICE_MEMORY;
}

/// Evaluates \p N on \p B and returns one constant per result, or an empty
/// list when it could not be evaluated; the evaluation function and its
/// placeholders are removed on every path, unless \p record keeps them.
/// Memory that the evaluation cannot have is an error naming \p N: the
/// node's value would need it at run time too.
Expected<std::vector<Constant *>>
constantFoldNodeImpl(Backend &B, Node *N, ConstantFoldingRecordMap *record,
                     const CompilationContext &cctx, bool alwaysFoldSplats) {
  CompilationContext evalCtx;
  evalCtx.optimizationOptions.enableConstantFolding = false;
  evalCtx.optimizationOptions.enableConstantDeduplication = false;
  evalCtx.backendOptions.collectConstants = true;
  evalCtx.verboseCompilation = false;
  evalCtx.optimizationOptions.delayAndRecordConstantModification = true;
  evalCtx.optimizationOptions.foldSplatUserKinds =
      cctx.optimizationOptions.foldSplatUserKinds;

  if (llvm::isa<Constant>(N)) {
    return std::vector<Constant *>();
  }
  if (auto *splat = llvm::dyn_cast<SplatNode>(N)) {
    if (!alwaysFoldSplats && !splatWantsFolding(*splat, cctx)) {
      return std::vector<Constant *>();
    }
  }

  Module &M = *N->getParent()->getParent();
  Function *evalF = M.createFunction(
      "__constEvaluationFunction__" + std::to_string(numFolds++) + "__" +
      N->getName().str());
  evalF->setQuantizedRounding(N->getParent()->getQuantizedRounding());
  llvm::DenseMap<Node *, Node *> cloned;
  Node *clone = recursiveClone(evalF, N, cloned);
  if (record) {
    evalCtx.optimizationOptions.onlyLowerFunctions.insert(evalF);
  }

  // Optimizing the evaluation function may make constants of its own; they
  // go with it.
  const llvm::DenseSet<Constant *> constantsBefore(M.getConstants().begin(),
                                                   M.getConstants().end());
  auto eraseEvaluation = [&] {
    M.eraseFunction(evalF);
    std::vector<Constant *> unused;
    for (Constant *C : M.getConstants()) {
      if (!constantsBefore.count(C) && !C->hasUsers()) {
        unused.push_back(C);
      }
    }
    for (Constant *C : unused) {
      M.eraseConstant(C);
    }
  };
  std::vector<SaveNode *> saves;
  std::vector<Placeholder *> outputs;
  auto giveUp = [&] {
    for (Placeholder *PH : outputs) {
      M.erasePlaceholder(PH);
    }
    eraseEvaluation();
    return std::vector<Constant *>();
  };
  const std::string nodeName = N->getName().str();
  auto noMemory = [&](Error err) -> Error {
    giveUp();
    return err;
  };

  PlaceholderBindings bindings;
  TensorLayoutCommon &layouts = B.getTensorLayoutRequirements();
  CanonicalTensorLayout &canonical = CanonicalTensorLayout::getInstance();
  const TensorLayoutDescription canonical4D(canonical.getDefaultNDLayout(4));
  for (unsigned i = 0, e = clone->getNumResults(); i < e; ++i) {
    SaveNode *save =
        evalF->createSave(clone->getName(), clone->getNthResult(i));
    saves.push_back(save);
    outputs.push_back(save->getPlaceholder());
    // A result the backend keeps in another layout than the canonical one
    // would be read wrongly as a constant.
    const TensorLayoutDescription required(
        layouts.getNthResultLayoutRequirements(clone, i));
    if (required.getNumDims() == 4 &&
        !canonical.isSatisfiedBy(clone->getType(i), canonical4D, &required)) {
      return giveUp();
    }
    // The size may come from a model (a fill of its own shape).
    Tensor result;
    if (Error err = result.tryReset(*save->getPlaceholder()->getType(0),
                                    "the folded value of " + nodeName)) {
      return noMemory(std::move(err));
    }
    bindings.insert(save->getPlaceholder(), std::move(result));
  }

  // The evaluation's buffers and kernels' scratch are sized by the model.
  Error err = errorWhenOutOfMemory(
      "out of memory",
      [&] { return executeConstantFunction(B, *evalF, bindings, evalCtx); });
  if (isOutOfMemory(err)) {
    const std::string why = err.peekErrorValue()->getMessage();
    ERR_TO_VOID(std::move(err), /*log=*/false);
    return noMemory(
        MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_OUT_OF_DEVICE_MEMORY,
                 "Cannot fold the constant node " + nodeName + ": " + why));
  }
  if (err) {
    reportFailedFold(*N, std::move(err));
    return giveUp();
  }

  // The constants made here come after those of the evaluation function,
  // which are erased with it.
  if (!record) {
    eraseEvaluation();
  }
  std::vector<Constant *> constants;
  for (size_t i = 0; i < outputs.size(); ++i) {
    Placeholder *PH = outputs[i];
    Tensor computed = std::move(*bindings.get(PH));
    bindings.erase(PH);
    Constant *C = M.createConstant(N->getName().str() + ".constfold",
                                   std::move(computed), "*");
    constants.push_back(C);
    if (record) {
      (*record)[C] = saves[i];
    } else {
      M.erasePlaceholder(PH);
    }
  }
  return constants;
}

/// Folds every root of a maximal constant subgraph of \p F; true when
/// anything was folded. Without a registered interpreter, finding something
/// to fold is an error.
Expected<bool> constantFoldFun(Function *F, const CompilationContext &cctx,
                               ConstantFoldingRecordMap *record) {
  if (!cctx.optimizationOptions.enableConstantFolding) {
    return false;
  }
  ScopedLogBlock scope(F->getLogContext(), "tarq::constantFold");
  std::unique_ptr<Backend> interpreter = createFoldingBackend();
  const bool foldQuantizeNodes = record != nullptr;

  bool changed = false;
  std::vector<Node *> order = postOrder(*F);
  llvm::DenseSet<Node *> live(order.begin(), order.end());
  auto isConstantOperation = std::make_unique<ConstantOperations>(
      interpreter.get(), foldQuantizeNodes);
  for (Node *N : order) {
    // The dead-code removal after a fold erases what the constant replaced.
    if (!live.count(N)) {
      continue;
    }
    if (!isFoldRoot(N, *F, cctx, *isConstantOperation)) {
      continue;
    }
    if (!interpreter) {
      return foldingBackendMissing();
    }
    Expected<std::vector<Constant *>> folded =
        constantFoldNodeImpl(*interpreter, N, record, cctx,
                             /*alwaysFoldSplats=*/false);
    if (!folded) {
      // The graph stays as it was; the compile ends with the failure.
      F->recordFailure(folded.takeError());
      return changed;
    }
    std::vector<Constant *> &constants = *folded;
    if (constants.empty()) {
      continue;
    }
    for (unsigned i = 0; i < constants.size(); ++i) {
      N->getNthResult(i).replaceAllUsesOfWith(constants[i]->getOutput());
    }
    runDCEPass(F, cctx);
    changed = true;
    live.clear();
    for (Node &alive : F->getNodes()) {
      live.insert(&alive);
    }
    // What was known of erased nodes must not be read for new ones.
    isConstantOperation = std::make_unique<ConstantOperations>(
        interpreter.get(), foldQuantizeNodes);
  }
  return changed;
}

} // namespace

bool ConstantFold::run(Function *F, const CompilationContext &cctx) {
  Expected<bool> changed = constantFoldFun(F, cctx, nullptr);
  if (!changed) {
    // The graph stays as it was; that constants were not folded is told.
    ERR_TO_BOOL(changed.takeError(), /*log=*/true);
    return false;
  }
  return *changed;
}

Expected<ConstantFoldingRecordMap>
constantFoldAndRecord(Function *F, const CompilationContext &cctx) {
  ConstantFoldingRecordMap record;
  RETURN_IF_ERR(constantFoldFun(F, cctx, &record));
  RETURN_IF_ERR(F->takeFailure());
  return record;
}

Expected<std::vector<Constant *>> constantFold(Node *N, bool alwaysFoldSplats) {
  Function *F = N->getParent();
  RETURN_ERR_IF_NOT(F, "Cannot fold a node without a parent Function!");
  ScopedLogBlock scope(F->getLogContext(), "tarq::constantFold");
  std::unique_ptr<Backend> interpreter = createFoldingBackend();
  ConstantOperations isConstantOperation(interpreter.get(),
                                         /*foldQuantizeNodes=*/false);
  if (!isConstantOperation(N)) {
    return std::vector<Constant *>();
  }
  if (!interpreter) {
    return foldingBackendMissing();
  }
  return constantFoldNodeImpl(*interpreter, N, nullptr, CompilationContext(),
                              alwaysFoldSplats);
}

void cleanupConstantFolding(Module &M, const ConstantFoldingRecordMap &record,
                            PlaceholderBindings *bindings) {
  llvm::SetVector<Function *> functions;
  for (const auto &entry : record) {
    SaveNode *save = entry.second;
    Placeholder *PH = save->getPlaceholder();
    functions.insert(save->getParent());
    if (bindings && bindings->count(PH)) {
      bindings->erase(PH);
    }
    M.erasePlaceholder(PH);
  }
  for (Function *F : functions) {
    M.eraseFunction(F);
  }
}

Error executeConstantFunction(Backend &B, Function &F,
                              PlaceholderBindings &bindings,
                              CompilationContext &cctx, bool) {
  // A loader folds operators straight from a model, before the model's own
  // verification: lowering and the kernels trust what verifies, so nothing
  // else may reach them.
  RETURN_IF_ERR(F.verifyOrError());
  RETURN_IF_ERR(optimizeFunction(&F, B, cctx));
  std::unique_ptr<CompiledFunction> compiled;
  ASSIGN_VALUE_OR_RETURN_ERR(compiled, B.compile(&F, cctx.backendOptions));
  // The context borrows the bindings for the run and hands them back.
  ExecutionContext context(
      std::make_unique<PlaceholderBindings>(std::move(bindings)));
  Error err = compiled->execute(&context);
  bindings = std::move(*context.movePlaceholderBindings());
  RETURN_IF_ERR(std::move(err));
  return Error::success();
}

} // namespace tarq
