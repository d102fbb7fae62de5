#include "tarq/Backends/Interpreter/Interpreter.h"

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
Interpreter::compile(Function *F, const BackendOptions &) const {
  return MAKE_ERR(ErrorValue::ErrorCode::COMPILE_UNSUPPORTED_IR_AFTER_OPTIMIZE,
                  "The interpreter cannot compile function " +
                      F->getName().str() +
                      ": instruction programs are not generated from graphs "
                      "yet");
}

Expected<std::unique_ptr<CompiledFunction>>
Interpreter::compileIR(std::unique_ptr<IRFunction> IR) const {
  const Module *M = IR->getGraph() ? IR->getGraph()->getParent() : nullptr;
  std::unique_ptr<CompiledFunction> compiled =
      compileIRWithoutConstants(std::move(IR));
  if (M) {
    compiled->collectConstants(M);
  }
  return Expected<std::unique_ptr<CompiledFunction>>(std::move(compiled));
}

std::unique_ptr<CompiledFunction>
Interpreter::compileIRWithoutConstants(std::unique_ptr<IRFunction> IR) const {
  auto compiled = std::make_unique<InterpreterFunction>(
      std::move(IR), runtime::RuntimeBundle());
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

/// Convolutions of the interpreter apply no activation of their own.
template <class ConvT> bool checkNoFusion(const ConvT &conv) {
  if (conv.getFusedActivation() == FusedActivation::NONE) {
    return true;
  }
  report("Tarq backend does not support fused Activations for: " +
         std::string(conv.getKindName()));
  return false;
}

bool checkNoFusionForNode(const Node &N) {
  if (auto *conv = llvm::dyn_cast<ConvolutionNode>(&N)) {
    return checkNoFusion(*conv);
  }
  if (auto *grad = llvm::dyn_cast<ConvolutionGradNode>(&N)) {
    return checkNoFusion(*grad);
  }
  if (auto *cw = llvm::dyn_cast<ChannelwiseQuantizedConvolutionNode>(&N)) {
    return checkNoFusion(*cw);
  }
  return true;
}

bool checkNoFusionForInstr(const Instruction &I) {
  if (auto *conv = llvm::dyn_cast<ConvolutionInst>(&I)) {
    return checkNoFusion(*conv);
  }
  if (auto *grad = llvm::dyn_cast<ConvolutionGradInst>(&I)) {
    return checkNoFusion(*grad);
  }
  if (auto *cw = llvm::dyn_cast<ChannelwiseQuantizedConvolutionInst>(&I)) {
    return checkNoFusion(*cw);
  }
  return true;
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

} // namespace

bool Interpreter::verify(const Function &F, bool verbose) const {
  if (!F.verify(this)) {
    return false;
  }
  if (!checkAllNodesSupported(F, verbose)) {
    return false;
  }
  for (const Node &N : F.getNodes()) {
    if (!isChannelsLast(
            convolutionLayout<ConvolutionNode, ConvolutionGradNode>(N))) {
      report(layoutMessage);
      return false;
    }
    if (!checkNoFusionForNode(N)) {
      return false;
    }
  }
  return true;
}

bool Interpreter::verify(const IRFunction &IR) const {
  for (const Instruction &I : IR.getInstrs()) {
    if (!checkNoFusionForInstr(I)) {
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
