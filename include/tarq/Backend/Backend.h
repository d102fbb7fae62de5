#ifndef TARQ_BACKEND_BACKEND_H
#define TARQ_BACKEND_BACKEND_H

#include "tarq/Backend/CompiledFunction.h"
#include "tarq/Backend/NodeInfo.h"
#include "tarq/Base/Traits.h"
#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Optimizer/GraphOptimizerPipeline/FunctionPassPipeline.h"
#include "tarq/Optimizer/IROptimizerPipeline/IRFunctionPassPipeline.h"
#include "tarq/Support/Error.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/StringMap.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tarq {

class Function;
class IRFunction;
class IRGenVisitor;
class Node;
class TensorLayoutCommon;

namespace runtime {
struct ContextBinding;
struct DAGNode;
struct DeviceConfig;
struct DeviceInfo;
class DeviceManager;
} // namespace runtime

/// One function of a bundle with several entry points.
struct BundleEntry {
  std::string name;
  Function *func;
};

/// Compiled functions by function name.
using FunctionMapTy = llvm::StringMap<std::unique_ptr<CompiledFunction>>;

/// What every backend implements: the answers to the compiler's questions
/// about a target, the compilation of graph functions into CompiledFunctions
/// and the device manager that runs them. The base answers are the
/// conservative defaults that a backend overrides where it knows better.
class Backend : public Named {
public:
  Backend() : Named("") {}
  virtual ~Backend() = default;

  virtual std::string getBackendName() const = 0;

  /// The form of the backend's int8 kernels for its target, for timing
  /// reports (as "512-bit vpdpwssd"); empty where it has one form only.
  virtual std::string getInt8KernelForm() const { return ""; }

  /// Compiles every function of \p functions with the options stored under
  /// its name in \p optsMap, on up to the process-wide compilation thread
  /// count of threads. The first error (in function order) wins.
  virtual Expected<FunctionMapTy>
  compileFunctions(std::vector<Function *> &functions,
                   llvm::StringMap<BackendOptions> &optsMap) const;

  /// Compiles \p F with default options.
  virtual Expected<std::unique_ptr<CompiledFunction>>
  compile(Function *F) const;
  virtual Expected<std::unique_ptr<CompiledFunction>>
  compile(Function *F, const BackendOptions &opts) const = 0;

  /// Writes a bundle; only backends with bundle support override these
  /// (the others answer with an error).
  virtual Error save(Function *F, llvm::StringRef outputDir,
                     llvm::StringRef bundleName,
                     llvm::StringRef mainEntryName) const;
  virtual Error saveFunctions(llvm::ArrayRef<BundleEntry> entries,
                              llvm::StringRef outputDir,
                              llvm::StringRef bundleName) const;

  /// Rewrites \p F after lowering for this backend; true when it changed.
  virtual Expected<bool>
  transformPostLowering(Function *F, CompilationContext &cctx,
                        const runtime::DeviceInfo *devInfo = nullptr) const;

  virtual bool shouldPreQuantizeConstants() const { return true; }
  virtual bool shouldStripModule() const { return true; }

  virtual bool isOpSupported(const NodeInfo &NI) const = 0;
  /// Whether the runtime may run the node here; the backend's own support
  /// answer by default.
  virtual bool acceptForExecution(const NodeInfo &NI) const {
    return isOpSupported(NI);
  }

  /// The function verifies and every node is supported (reported to the
  /// error stream when \p verbose).
  virtual bool verify(const Function &F, bool verbose = true) const;
  virtual bool verify(const IRFunction &IR) const;

  virtual TensorLayoutCommon &getTensorLayoutRequirements() const;

  virtual bool shouldLower(const Node * /*N*/) const { return true; }
  virtual bool shouldShareBuffers() const { return true; }

  /// The default graph pipeline with FoldTileAddIntoBatchedAdd in front.
  virtual std::unique_ptr<FunctionPassPipeline> getOptimizationPipeline() const;
  virtual std::unique_ptr<IRFunctionPassPipeline>
  getIROptimizationPipeline() const;

  virtual bool supportsPartialTensors() const { return false; }
  virtual bool supportsStaticPlaceholders() const { return false; }
  virtual bool supportsFusedActivation(Node * /*parent*/,
                                       Node * /*activation*/) const {
    return false;
  }

  /// Offered every node first by IR generation; true when the backend
  /// translated it itself.
  virtual bool generateInst(Node * /*N*/, IRGenVisitor & /*irgen*/) const {
    return false;
  }

  /// Bytes of one trace record; 0 without trace support.
  virtual size_t getTraceEventDataSize() const { return 0; }

  virtual Expected<bool> transformPostOptPipeline(Function *F,
                                                  CompilationContext &cctx) const;

  virtual Expected<double> estimateNodeCost(const Node *node) const;

  virtual runtime::DeviceManager *
  createDeviceManager(const runtime::DeviceConfig &deviceConfig);

  virtual Error
  bindContexts(llvm::ArrayRef<runtime::ContextBinding> /*bindings*/,
               const runtime::DAGNode * /*root*/, bool /*enableP2P*/,
               bool /*enableDRT*/, int64_t /*traceLevel*/) {
    return Error::success();
  }

  virtual unsigned getContextCount(CompilationContext & /*cctx*/) const {
    return 1;
  }

  virtual std::map<std::string, std::string>
  getSupportedCompiledFunctionOptions() const {
    return {};
  }
  virtual std::map<std::string, std::string>
  getSupportedDeviceManagerOptions() const {
    return {};
  }

  virtual bool
  canDoIndexTypeDemotion(ElemKind /*fromTy*/, ElemKind /*toTy*/,
                         PrecisionConfiguration & /*precConfig*/) const {
    return false;
  }

  /// Prebuilt object files the backend can add to bundles.
  virtual std::vector<std::string> getObjectRegistry() const { return {}; }

  /// True when every node of \p F is supported; reports each refused node
  /// to the error stream when \p verbose.
  bool checkAllNodesSupported(const Function &F, bool verbose = true) const;

  /// The trace layout of the TraceEvent nodes of \p F: each event under the
  /// placeholder its data input is (null when it is none), at the node's
  /// row, with the first letter of its event type as phase ('I' when it has
  /// none).
  TraceInfo buildManualTraceInfo(const Function *F) const;

  /// Brackets every instruction of \p IR with time-stamp instructions into
  /// the rows of a placeholder named after the graph function followed by
  /// "_instrumentation", and records one complete event per instruction in
  /// \p info. Backends without trace records leave both alone.
  void autoInstrument(TraceInfo &info, IRFunction *IR) const;
};

/// A backend that compiles the low-level IR.
class BackendUsingTarqIR : public Backend {
public:
  virtual Expected<std::unique_ptr<CompiledFunction>>
  compileIR(std::unique_ptr<IRFunction> IR) const = 0;
};

/// Function::verify of \p F with \p B's layout requirements in place of
/// the canonical layouts (they count once \p B enables them).
bool verifyForBackend(const Function &F, const Backend &B);

} // namespace tarq

#endif // TARQ_BACKEND_BACKEND_H
