#include "tarq/Backends/Interpreter/Interpreter.h"

#include "tarq/Backend/BackendUtils.h"
#include "tarq/Backend/MemoryAllocator.h"
#include "tarq/Backends/IRGeneration.h"
#include "tarq/Backends/Interpreter/InterpreterDeviceManager.h"
#include "tarq/Flags/Flags.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/IR/IR.h"
#include "tarq/IR/Instrs.h"
#include "tarq/Support/Support.h"

#include <thread>

namespace tarq {

std::string Interpreter::getBackendName() const {
  llvm::StringRef own = getName();
  return own.empty() ? "Interpreter" : own.str();
}

//===----------------------------------------------------------------------===//
// Compilation
//===----------------------------------------------------------------------===//

Expected<std::unique_ptr<CompiledFunction>>
Interpreter::compile(Function *F, const BackendOptions &opts) const {
  TraceInfo traceInfo = buildManualTraceInfo(F);
  std::unique_ptr<IRFunction> IR;
  ASSIGN_VALUE_OR_RETURN_ERR(
      IR, tryGenerateAndOptimizeIR(F, *this, /*shouldShareBuffers=*/true));
  if (opts.autoInstrument) {
    autoInstrument(traceInfo, IR.get());
  }
  // Without collectConstants the device collects them when it adds the
  // function.
  const Module *M = F->getParent();
  std::unique_ptr<CompiledFunction> compiled =
      compileIRWithoutConstants(std::move(IR));
  if (opts.collectConstants) {
    compiled->collectConstants(M);
    RETURN_IF_ERR(
        compiled->getRuntimeBundle().constantsHeldOrError(F->getName()));
  }
  compiled->setTraceInfo(std::move(traceInfo));
  return Expected<std::unique_ptr<CompiledFunction>>(std::move(compiled));
}

Expected<std::unique_ptr<CompiledFunction>>
Interpreter::compileIR(std::unique_ptr<IRFunction> IR) const {
  const Module *M = IR->getGraph() ? IR->getGraph()->getParent() : nullptr;
  const std::string name = IR->getName().str();
  std::unique_ptr<CompiledFunction> compiled =
      compileIRWithoutConstants(std::move(IR));
  if (M) {
    compiled->collectConstants(M);
    RETURN_IF_ERR(compiled->getRuntimeBundle().constantsHeldOrError(name));
  }
  return Expected<std::unique_ptr<CompiledFunction>>(std::move(compiled));
}

std::unique_ptr<CompiledFunction>
Interpreter::compileIRWithoutConstants(std::unique_ptr<IRFunction> IR) const {
  // Only the layout survives: activations get their own buffers at run
  // time and placeholders use the bindings' tensors.
  MemoryAllocator constantWeights("ConstantWeights", 0, 64);
  MemoryAllocator placeholderWeights("PlaceholderWeights", 0, 64);
  MemoryAllocator activations("Activations", 0, 64);
  runtime::RuntimeBundle bundle = runtime::RuntimeBundle::create(
      *IR, constantWeights, placeholderWeights, activations);
  auto compiled =
      std::make_unique<InterpreterFunction>(std::move(IR), std::move(bundle));
  compiled->setIRInstructionProcessingHandler(
      getIRInstructionProcessingHandler());
  return compiled;
}

//===----------------------------------------------------------------------===//
// Verification and lowering
//===----------------------------------------------------------------------===//

namespace {

constexpr const char *layoutMessage =
    "Tarq Interpreter supports only NHWC and NTHWC";

bool isChannelsLast(ConvolutionLayout layout) {
  return layout == NHWC || layout == NTHWC;
}

/// The layout of a 2-D convolution or its gradient; NHWC for anything else.
template <class ConvT, class GradT, class T>
ConvolutionLayout convolutionLayout(const T &X) {
  if (auto *conv = llvm::dyn_cast<ConvT>(&X)) {
    return conv->getLayout();
  }
  if (auto *grad = llvm::dyn_cast<GradT>(&X)) {
    return grad->getLayout();
  }
  return NHWC;
}

/// A float convolution with a fused clip, which the post-lowering rewrite
/// makes and the kernel runs; any other fusion is refused.
bool isFusedFloatClip(const Kinded &K) {
  auto check = [](const auto &conv, ElemKind kind) {
    return conv.getFusedActivation() == FusedActivation::CLIP &&
           conv.getFusedActivationArgs().size() == 2 &&
           kind == ElemKind::FloatTy;
  };
  if (auto *N = llvm::dyn_cast<ConvolutionNode>(&K)) {
    return check(*N, N->getResult().getElementType());
  }
  if (auto *I = llvm::dyn_cast<ConvolutionInst>(&K)) {
    return check(*I, I->getDest()->getElementType());
  }
  return false;
}

/// Whether \p N is a SoftMax over quantized values, which the interpreter
/// has no kernel for.
bool isQuantizedSoftMax(const Node &N) {
  auto *SM = llvm::dyn_cast<SoftMaxNode>(&N);
  return SM && (SM->getInput().getType()->isQuantizedType() ||
                SM->getResult().getType()->isQuantizedType());
}

} // namespace

bool Interpreter::verify(const Function &F, bool verbose) const {
  if (!verifyForBackend(F, *this)) {
    return false;
  }
  if (!checkAllNodesSupported(F, verbose)) {
    if (verbose && llvm::any_of(F.getNodes(), [](const Node &N) {
          return isQuantizedSoftMax(N);
        })) {
      report("The interpreter has no quantized SoftMax: run the model with "
             "-backend=CPU, or load a TFLite model with -tflite-float-softmax "
             "to compute its SoftMax in float.\n");
    }
    return false;
  }
  for (const Node &N : F.getNodes()) {
    if (!isChannelsLast(
            convolutionLayout<ConvolutionNode, ConvolutionGradNode>(N))) {
      report(layoutMessage);
      return false;
    }
    if (!isFusedFloatClip(N) && !checkNoFusionForNode(N)) {
      return false;
    }
  }
  return true;
}

bool Interpreter::verify(const IRFunction &IR) const {
  for (const Instruction &I : IR.getInstrs()) {
    if (!isFusedFloatClip(I) && !checkNoFusionForInstr(I)) {
      return false;
    }
    if (!isChannelsLast(
            convolutionLayout<ConvolutionInst, ConvolutionGradInst>(I))) {
      report(layoutMessage);
      return false;
    }
  }
  return true;
}

bool Interpreter::shouldLower(const Node *N) const {
  switch (N->getKind()) {
  case Kinded::Kind::ConvolutionNodeKind:
  case Kinded::Kind::Convolution3DNodeKind:
  case Kinded::Kind::FullyConnectedNodeKind:
  case Kinded::Kind::BatchNormalizationNodeKind:
  case Kinded::Kind::BucketizeNodeKind:
  case Kinded::Kind::SparseLengthsSumNodeKind:
    return false;
  case Kinded::Kind::ClipNodeKind:
  case Kinded::Kind::LeakyReluNodeKind:
    // The kernels clip the real values and multiply by the slope as it
    // stands. Lowered, the bounds and the slope become splats quantized on
    // grids of their own (a graph quantized from a profile too, whose
    // float Clip is lowered before it is quantized), and a bound between
    // two codes moves, a product rounds twice.
    return false;
  case Kinded::Kind::LayerNormalizationNodeKind:
    return interpreter::flags::LowerLayerNormalization;
  case Kinded::Kind::BatchMatMulNodeKind:
    return interpreter::flags::LowerBatchMatMul;
  default:
    return true;
  }
}

//===----------------------------------------------------------------------===//
// Devices and the registry
//===----------------------------------------------------------------------===//

runtime::DeviceManager *
Interpreter::createDeviceManager(const runtime::DeviceConfig &deviceConfig) {
  return runtime::createInterpreterDeviceManager(deviceConfig);
}

unsigned InterpreterFactory::numDevices() const {
  return std::thread::hardware_concurrency();
}

std::vector<unsigned> InterpreterFactory::scanDeviceIDs() const {
  std::vector<unsigned> ids(numDevices());
  for (unsigned i = 0; i < ids.size(); ++i) {
    ids[i] = i;
  }
  return ids;
}

static RegisterFactory<std::string, InterpreterFactory, Backend>
    InterpreterFactory_REGISTERED;

} // namespace tarq
