#include "tarq/Optimizer/GraphOptimizer/Optimizer.h"

#include "tarq/Backend/Backend.h"
#include "tarq/Backend/NodeInfo.h"
#include "tarq/Backend/NodeSupport.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Log.h"
#include "tarq/Optimizer/GraphOptimizer/FunctionPassManager.h"
#include "tarq/Optimizer/GraphOptimizer/GraphOptimizer.h"
#include "tarq/Optimizer/GraphOptimizer/TypeAToTypeBFunctionConverter.h"
#include "tarq/Optimizer/GraphOptimizerPipeline/FunctionPassPipeline.h"
#include "tarq/Optimizer/Lower/Lower.h"
#include "tarq/Quantization/Quantization.h"
#include "tarq/Support/Support.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>

namespace tarq {

namespace {

using QuantizationMode = PrecisionConfiguration::QuantizationMode;

/// Runs \p pipeline on \p F under a manager named \p name; true when it
/// changed \p F.
bool runPipeline(Function *F, const CompilationContext &cctx,
                 llvm::StringRef name,
                 std::unique_ptr<FunctionPassPipeline> pipeline,
                 const Backend *B = nullptr) {
  FunctionPassManager FPM(name, std::move(pipeline), B);
  return FPM.run(F, cctx);
}

/// Fuses, in list order, the activation that follows a convolution into it
/// where \p B can run the pair as one node.
void fuseActivations(Function *F, const Backend *B) {
  for (Node &N : F->getNodes()) {
    if (!fuseActivation(llvm::dyn_cast<ConvolutionNode>(&N), F, B)) {
      fuseActivation(llvm::dyn_cast<ChannelwiseQuantizedConvolutionNode>(&N),
                     F, B);
    }
  }
}

/// The elements a value of type \p T spans in memory: the largest extent
/// times stride, 0 for an empty type and 1 for one without dimensions.
uint64_t spannedElements(TypeRef T) {
  llvm::ArrayRef<dim_t> dims = T->dims();
  llvm::ArrayRef<dim_t> strides = T->strides();
  uint64_t span = dims.empty() ? 1 : 0;
  for (size_t i = 0; i < dims.size(); ++i) {
    if (dims[i] == 0) {
      return 0;
    }
    span = std::max(span, uint64_t(dims[i]) * uint64_t(strides[i]));
  }
  return span;
}

/// The inputs of \p N that hold indices, lengths or offsets, one bit each:
/// those that the catalogue's element-kind rule of its kind lets be of the
/// index kinds only, in tests of no result. They address the node's other
/// operands, so the sizes of the tensors bound them. Every other index64
/// value is one an operator computes with.
uint32_t indexInputsOf(const Node &N) {
  const NodeSupportRule &rule =
      NodeSupportTable::catalogue().getRule(N.getKind());
  const unsigned numInputs = std::min(N.getNumInputs(), 32u);
  const uint32_t allInputs =
      numInputs == 32 ? ~uint32_t(0) : (uint32_t(1) << numInputs) - 1;
  uint32_t examined = 0, values = 0;
  for (const OperandTest &t : rule.getTests()) {
    if (t.form == OperandTest::Form::OrElse) {
      continue;
    }
    const uint32_t inputs =
        t.allBut ? allInputs & ~t.operands.inputs : t.operands.inputs;
    const bool results = t.allBut ? N.getNumResults() > 0
                                  : t.operands.results != 0;
    bool indexKindsOnly = false;
    for (unsigned k = 0; k < numElemKinds; ++k) {
      const ElemKind kind = ElemKind(k);
      if (t.kinds.contains(kind)) {
        indexKindsOnly =
            kind == ElemKind::Int32ITy || kind == ElemKind::Int64ITy;
        if (!indexKindsOnly) {
          break;
        }
      }
    }
    examined |= inputs;
    if (!indexKindsOnly || results) {
      values |= inputs;
    }
  }
  return examined & ~values;
}

/// Whether \p B runs the index64 Max and Min that clamp the inputs
/// \p narrowed of \p inTypes before their narrowing.
bool canClampIndices(const Backend &B, llvm::ArrayRef<TypeRef> inTypes,
                     llvm::ArrayRef<unsigned> narrowed) {
  for (unsigned i : narrowed) {
    const TypeRef T = inTypes[i];
    for (Kinded::Kind kind :
         {Kinded::Kind::MaxNodeKind, Kinded::Kind::MinNodeKind}) {
      if (!B.isOpSupported(NodeInfo(kind, {T, T}, {T}, ""))) {
        return false;
      }
    }
  }
  return true;
}

/// The limits of the clamp in front of a narrowed index: [-2^31, 2^31].
constexpr float indexClampLow = -2147483648.0f;
constexpr float indexClampHigh = 2147483648.0f;

/// Clamps the index64 \p in to [-2^31, 2^31] with a Max and a Min, each
/// named after \p name.
NodeValue clampIndices(Function *F, const std::string &name, NodeValue in) {
  TypeRef wide = in.getType();
  auto *lo = F->createSplat(name + "_lo", wide, indexClampLow);
  auto *hi = F->createSplat(name + "_hi", wide, indexClampHigh);
  return F->createMin(name + "_min", F->createMax(name + "_max", in, lo), hi)
      ->getResult();
}

/// A function optimized once holds the clamps of its narrowed indices, and
/// optimizing it again folds each Max and Min into an index64 Clip. Where
/// \p B runs the Max and Min but not that Clip, the clamp is made of them
/// again.
void restoreIndexClamps(Function *F, const Backend &B) {
  std::vector<ClipNode *> clamps;
  for (Node &N : F->getNodes()) {
    auto *C = llvm::dyn_cast<ClipNode>(&N);
    if (!C || C->getResult().getElementType() != ElemKind::Int64ITy ||
        C->getMin() != indexClampLow || C->getMax() != indexClampHigh ||
        !C->hasUsers()) {
      continue;
    }
    bool narrows = true;
    for (const NodeUse &use : C->getResult().getUsers()) {
      auto *convert = llvm::dyn_cast<ConvertToNode>(use.getUser());
      narrows &= convert && convert->getResult().getElementType() ==
                                ElemKind::Int32ITy;
    }
    const TypeRef T = C->getResult().getType();
    if (narrows && !B.isOpSupported(NodeInfo(*C)) &&
        canClampIndices(B, {T}, {0})) {
      clamps.push_back(C);
    }
  }
  for (ClipNode *C : clamps) {
    C->getResult().replaceAllUsesOfWith(
        clampIndices(F, C->getName().str(), C->getInput()));
  }
}

/// Narrows the index64 indices, lengths and offsets that the nodes of \p F
/// read to index32, through a conversion in front of each node that \p B
/// then runs, when every result spans fewer elements than index32 counts
/// and \p B agrees. The values the function computes keep their kind.
void demoteIndexTypes(Function *F, const Backend &B,
                      const CompilationContext &cctx) {
  restoreIndexClamps(F, B);
  constexpr uint64_t limit = std::numeric_limits<int32_t>::max();
  for (const Node &N : F->getNodes()) {
    for (unsigned r = 0, e = N.getNumResults(); r < e; ++r) {
      if (spannedElements(N.getType(r)) >= limit) {
        return;
      }
    }
  }
  PrecisionConfiguration demotion;
  if (!B.canDoIndexTypeDemotion(ElemKind::Int64ITy, ElemKind::Int32ITy,
                                demotion) ||
      !cctx.optimizationOptions.enableIndexTypeDemotion) {
    return;
  }
  // Trace events write 64-bit time stamps.
  demotion.precisionModeKindSet.insert(Kinded::Kind::TraceEventNodeKind);
  Module &M = *F->getParent();
  std::vector<Node *> readers;
  for (Node &N : F->getNodes()) {
    readers.push_back(&N);
  }
  for (Node *N : readers) {
    if (!isConvertedKind(demotion, N->getKind())) {
      continue;
    }
    const uint32_t indexInputs = indexInputsOf(*N);
    if (!indexInputs) {
      continue;
    }
    const NodeInfo old(*N);
    llvm::SmallVector<TypeRef, 6> inTypes(old.getInTypes().begin(),
                                          old.getInTypes().end());
    llvm::SmallVector<unsigned, 4> narrowed;
    for (unsigned i = 0; i < inTypes.size() && i < 32; ++i) {
      if (((indexInputs >> i) & 1) && inTypes[i] &&
          inTypes[i]->getElementType() == ElemKind::Int64ITy) {
        inTypes[i] = M.uniqueType(ElemKind::Int32ITy, inTypes[i]->dims());
        narrowed.push_back(i);
      }
    }
    if (narrowed.empty() ||
        !B.isOpSupported(NodeInfo(N->getKind(), inTypes, old.getOutTypes(),
                                  N->getName())) ||
        !canClampIndices(B, old.getInTypes(), narrowed)) {
      continue;
    }
    for (unsigned i : narrowed) {
      NodeValue in = N->getNthInput(i);
      const std::string name = in.getNode()->getName().str() + "_index32";
      // Clamped to [-2^31, 2^31] first: the conversion keeps index32's
      // values and turns every other one into -2^31, which no tensor
      // admits, so a bad index is still caught at run time instead of
      // wrapping onto one that exists.
      auto *narrow =
          F->createConvertTo(name, clampIndices(F, name, in), inTypes[i]);
      N->setNthInput(i, narrow->getResult());
    }
  }
}

/// Folds element-kind conversions into the function's input placeholders
/// and, when asked, into its output saves.
void foldConversionsIntoIO(Function *F, const CompilationContext &cctx) {
  const OptimizationOptions &O = cctx.optimizationOptions;
  if (!O.foldConversionsIntoStaticPlaceholders &&
      !O.foldElemKindConversionIntoIO) {
    return;
  }
  auto pipeline = std::make_unique<FunctionPassPipeline>();
  pipeline->pushBack(FunctionPassConfig(
      FunctionPassID::FoldElemKindConversionIntoInputs,
      ConvergenceMode::OnePass, allCompilationModes(),
      DCERequiredMode::BeforePass));
  if (O.foldElemKindConversionIntoIO) {
    pipeline->pushBack(FunctionPassConfig(
        FunctionPassID::FoldElemKindConversionIntoOutputs,
        ConvergenceMode::OnePass, allCompilationModes(),
        DCERequiredMode::BeforePass));
  }
  if (runPipeline(F, cctx, "FoldElemKindConversionIntoIO",
                  std::move(pipeline))) {
    optimize(F, cctx);
  }
}

std::string hashText(const char *format, uint64_t hash) {
  return strFormat(format, (unsigned long)hash);
}

/// An error when \p F's graph has a cycle: the pass manager runs no pass on
/// it, and the steps between passes would walk it without end.
Error checkAcyclic(const Function &F) {
  const Node *N = findNodeOnCycle(F);
  RETURN_ERR_IF_NOT(!N, "The graph of function " + F.getName().str() +
                            " has a cycle through node '" +
                            (N ? N->getName().str() : "") + "'");
  return Error::success();
}

/// The failure a step recorded in \p F (a constant it could not make), or
/// else checkAcyclic's error.
Error checkGraph(Function &F) {
  RETURN_IF_ERR(F.takeFailure());
  return checkAcyclic(F);
}

} // namespace

void optimize(Function *F, const CompilationContext &cctx) {
  ScopedLogBlock scope(F->getLogContext(), "tarq::optimize");
  runPipeline(F, cctx, "TargetIndependentGraphOptzFPM",
              createDefaultGraphOptimizationPassPipeline());
}

void optimize(Function *F, const CompilationContext &cctx, const Backend &B) {
  ScopedLogBlock scope(F->getLogContext(), "tarq::optimize");
  runPipeline(F, cctx, "TargetDependentGraphOptzFPM",
              B.getOptimizationPipeline(), &B);
}

void optimize(Function *F, CompilationMode mode) {
  CompilationContext cctx;
  cctx.compilationMode = mode;
  optimize(F, cctx);
}

void fold(Function *F, const CompilationContext &cctx, const Backend *B) {
  ScopedLogBlock scope(F->getLogContext(), "tarq::fold");
  runPipeline(F, cctx, "FoldFPM", createDefaultFoldPassPipeline());
  fuseActivations(F, B);
}

Error optimizeFunctionBeforeLowering(Function *F, CompilationContext &cctx) {
  ScopedLogBlock scope(F->getLogContext(),
                       "tarq::optimizeFunctionBeforeLowering");
  if (cctx.optimizationOptions.onlyLowerFunctions.count(F)) {
    return Error::success();
  }
  RETURN_IF_ERR(cctx.verify());
  RETURN_IF_ERR(checkAcyclic(*F));
  fold(F, cctx);
  optimize(F, cctx);
  return checkGraph(*F);
}

Error transformForPrecisionMode(const Backend &B, Function *F,
                                CompilationContext &cctx) {
  ScopedLogBlock scope(F->getLogContext(), "transformForPrecisionMode");
  const PrecisionConfiguration &P = cctx.precisionConfiguration;
  switch (P.quantizationMode) {
  case QuantizationMode::Profile: {
    RETURN_ERR_IF_NOT(cctx.bindings,
                      ErrorValue::ErrorCode::COMPILE_CONTEXT_MALFORMED,
                      "In Profiling mode, but bindings was not set.\n");
    ScopedLogBlock step(F->getLogContext(), "tarq::profileQuantization");
    profileQuantization(*cctx.bindings, F, P.profilingConfiguration);
    break;
  }
  case QuantizationMode::Quantize: {
    RETURN_ERR_IF_NOT(cctx.loweredInfoMap,
                      ErrorValue::ErrorCode::COMPILE_CONTEXT_MALFORMED,
                      "In Quantization mode, but loweredInfoMap was not "
                      "set.\n");
    ScopedLogBlock step(F->getLogContext(), "quantization::quantizeFunction");
    RETURN_IF_ERR(quantization::quantizeFunction(
        F, P.quantizationConfiguration, B, *cctx.loweredInfoMap,
        P.precisionModeKindSet));
    break;
  }
  case QuantizationMode::None:
    break;
  }

  if (P.convertToFP16) {
    ScopedLogBlock step(F->getLogContext(), "tarq::convertFunctionToFloat16");
    convertFunctionToFloat16(F, P);
    runPipeline(F, cctx, "FP16GraphOptzFPM",
                createFP16GraphOptimizationPassPipeline());
  }

  // Sparse sums with half-precision results accumulate in half precision.
  if (P.forceFP16AccumSLS) {
    for (Node &N : F->getNodes()) {
      if (!isConvertedKind(P, N.getKind()) || N.getNumResults() == 0 ||
          N.getElementType(0) != ElemKind::Float16Ty) {
        continue;
      }
      if (auto *E = llvm::dyn_cast<EmbeddingBagByteRowwiseOffsetsNode>(&N)) {
        E->setUseFP16Accumulation(true);
      } else if (auto *R = llvm::dyn_cast<
                     RowwiseQuantizedSparseLengthsWeightedSumNode>(&N)) {
        R->setUseFP16Accumulation(true);
      } else if (auto *W = llvm::dyn_cast<
                     FusedRowwiseQuantizedSparseLengthsWeightedSumNode>(&N)) {
        W->setUseFP16Accumulation(true);
      } else if (auto *S = llvm::dyn_cast<
                     FusedRowwiseQuantizedSparseLengthsSumNode>(&N)) {
        S->setUseFP16Accumulation(true);
      }
    }
  }

  if (P.convert4BitFusedToFP32 || P.convert8BitFusedToFP32) {
    ScopedLogBlock step(F->getLogContext(),
                        "tarq::convertFunctionToFP32ScaleOffset");
    convertFunctionToFP32ScaleOffset(F, P);
  }
  if (P.convertIndicesToInt64) {
    ScopedLogBlock step(F->getLogContext(),
                        "tarq::convertFunctionIndicesToInt64");
    convertFunctionIndicesToInt64(F, P);
  }
  return Error::success();
}

namespace {

/// Whether optimizeFunction checks its results without a backend too.
std::atomic<bool> verifyOptimizedFunctions{false};

/// The nodes of \p F that \p B does not support, by kind, name and result
/// type, for the error that refuses \p F: the verbose report goes to the
/// log, and a caller of the library sees only the error.
std::string unsupportedNodesOf(const Function &F, const Backend &B) {
  constexpr unsigned shown = 3;
  std::string text;
  unsigned count = 0;
  for (const Node &N : F.getNodes()) {
    if (B.isOpSupported(NodeInfo(N))) {
      continue;
    }
    if (count++ < shown) {
      text += std::string(count == 1 ? ": " : "; ") + N.getKindName() +
              " node " + N.getName().str();
      if (N.getNumResults()) {
        text += " of type " + N.getType(0)->toString();
      }
    }
  }
  if (count > shown) {
    text += strFormat(" and %u more", count - shown);
  }
  return text;
}

} // namespace

Error refuseForBackend(const Function &F, const Backend &B,
                       llvm::StringRef when) {
  // A function that breaks a rule of its own (an insertion whose parameters
  // differ, a tensor without elements) is refused with the failures, which
  // name the nodes; only a valid one is refused for the nodes the backend
  // does not support.
  RETURN_IF_ERR(F.verifyOrError(&B.getTensorLayoutRequirements()));
  std::string nodes = unsupportedNodesOf(F, B);
  if (nodes.empty()) {
    nodes = ": every node is of a kind and types it supports; a rule of the "
            "backend's own (a fused activation, a layout) refuses the "
            "function";
  }
  return MAKE_ERR(ErrorValue::ErrorCode::COMPILE_UNSUPPORTED_NODE_AFTER_OPTIMIZE,
                  "Unsupported node(s) found after " + when.str() +
                      " Function " + F.getName().str() + " for backend " +
                      B.getBackendName() + nodes);
}

namespace {

/// The steps of optimizeFunction.
Error runOptimizeFunction(Function *F, const Backend &B,
                          CompilationContext &cctx,
                          const runtime::DeviceInfo *devInfo) {
  ScopedLogBlock scope(F->getLogContext(), "tarq::optimizeFunction");
  const OptimizationOptions &O = cctx.optimizationOptions;
  PrecisionConfiguration &P = cctx.precisionConfiguration;

  if (O.onlyLowerFunctions.count(F)) {
    lower(F, cctx, &B);
    runDCEPass(F, cctx);
    RETURN_IF_ERR(F->takeFailure());
    if (!B.verify(*F, cctx.verboseCompilation)) {
      return refuseForBackend(*F, B, "only-lowering path for");
    }
    return Error::success();
  }

  RETURN_IF_ERR(optimizeFunctionBeforeLowering(F, cctx));

  // The profile belongs to the graph as it is now, before lowering.
  if (P.quantizationMode == QuantizationMode::Quantize &&
      P.quantizationConfiguration.checkGraphPreLowerHash) {
    const uint64_t profileHash = P.quantizationConfiguration.graphPreLowerHash;
    const uint64_t currentHash = quantization::getStableFunctionHash(*F);
    if (profileHash != currentHash) {
      const std::string profile =
          hashText("Profile graph hash: 0x%lX", profileHash);
      const std::string current =
          hashText("Current graph hash: 0x%lX", currentHash);
      return MAKE_ERR(strFormat(
          "Graph hash mismatch!\n%s\n%s\nPotential causes:\n1. The profile "
          "YAML file was produced with an older version of the Tarq tools\n"
          "   while the quantization of the model is performed with a newer "
          "version.\n2. The profile YAML file was produced for a different "
          "model than the model used\n   for quantization.\n3. The profile "
          "YAML file was produced for the same model but for a different\n"
          "   batch size. If the profile was generated using the 'kestrel' "
          "Tarq\n   tool you can select the batch size of the model during "
          "profiling using the\n   'minibatch' option. During quantization "
          "you can choose the batch size of the\n   model by choosing for "
          "each input placeholder the tensor size using the\n   "
          "'model-input' option.\n",
          profile.c_str(), current.c_str()));
    }
  }

  // While profiling, the kinds of the set are never lowered: their profile
  // is to be recorded under their own names.
  const bool profiling = P.quantizationMode == QuantizationMode::Profile;
  const KindSet keptKinds = profiling ? P.precisionModeKindSet : KindSet();
  if (profiling) {
    P.profiledGraphHash = quantization::getStableFunctionHash(*F);
    lower(F, cctx, nullptr, keptKinds);
  } else {
    lower(F, cctx, &B);
  }

  demoteIndexTypes(F, B, cctx);

  RETURN_IF_ERR(F->takeFailure());
  RETURN_IF_ERR(transformForPrecisionMode(B, F, cctx));

  optimize(F, cctx);
  RETURN_IF_ERR(checkGraph(*F));
  fuseActivations(F, &B);
  lower(F, cctx, &B, keptKinds);
  optimize(F, cctx);
  RETURN_IF_ERR(checkGraph(*F));

  foldConversionsIntoIO(F, cctx);

  if (B.shouldPreQuantizeConstants()) {
    convertQuantizedConstants(F, cctx);
  }
  auto changed = B.transformPostLowering(F, cctx, devInfo);
  RETURN_IF_ERR(changed.takeError());
  if (!B.shouldPreQuantizeConstants()) {
    convertQuantizedConstants(F, cctx);
  }

  optimize(F, cctx, B);
  RETURN_IF_ERR(checkGraph(*F));

  if (O.delayAndRecordConstantModification || O.skipBackendSupportCheck) {
    RETURN_ERR_IF_NOT(verifyForBackend(*F, B),
                      "Verification after optimization failed for Function " +
                          F->getName().str() + " and Backend " +
                          B.getBackendName());
  } else if (!B.verify(*F, cctx.verboseCompilation)) {
    return refuseForBackend(*F, B, "optimizing");
  }
  return Error::success();
}

} // namespace

void setVerifyOptimizedFunctions(bool on) { verifyOptimizedFunctions = on; }

Error optimizeFunction(Function *F, const Backend &B, CompilationContext &cctx,
                       const runtime::DeviceInfo *devInfo) {
  RETURN_IF_ERR(runOptimizeFunction(F, B, cctx, devInfo));
  // The backend's check leaves out the layouts when its rules are off; a
  // reader of the function's written record checks them.
  RETURN_ERR_IF_NOT(!verifyOptimizedFunctions || F->verify(),
                    "Function " + F->getName().str() +
                        " does not verify after optimization for backend " +
                        B.getBackendName());
  return Error::success();
}

} // namespace tarq
