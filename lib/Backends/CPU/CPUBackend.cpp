#include "tarq/Backends/CPU/CPUBackend.h"

#include "tarq/Backend/NodeSupport.h"
#include "tarq/Backends/CPU/CPUDeviceManager.h"
#include "tarq/Backends/CPU/CPUFunction.h"
#include "tarq/Backends/CPU/CPULLVMIRGen.h"
#include "tarq/Backends/CPU/LibjitBitcode.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/LLVMIRCodeGen/BundleSaver.h"
#include "tarq/LLVMIRCodeGen/CommandLine.h"
#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"

#include "llvm/ADT/StringMap.h"
#include "llvm/ADT/Triple.h"
#include "llvm/IR/Module.h"
#include "llvm/Support/DynamicLibrary.h"
#include "llvm/Support/X86TargetParser.h"
#include "llvm/Support/raw_ostream.h"

#include <mutex>
#include <thread>

namespace tarq {

namespace {

/// Without a target the code is built for this machine, whatever processor
/// and features the options name: the user is told once.
void warnThatHostIgnoresCPUAndFeatures() {
  static std::once_flag once;
  std::call_once(once, [] {
    llvm::errs() << "WARNING: without -target the code is built for this "
                    "machine ("
                 << LLVMBackend::getHostTarget() << ", CPU \""
                 << LLVMBackend::getHostCPU()
                 << "\"): -mcpu and -mattr are ignored\n";
  });
}

} // namespace

CPUBackend::CPUBackend() {
  if (options_.getTarget().empty()) {
    if (!options_.getCPU().empty() || !options_.getTargetFeatures().empty()) {
      warnThatHostIgnoresCPUAndFeatures();
    }
    options_.setTarget(LLVMBackend::getHostTarget());
    options_.setCPU(LLVMBackend::getHostCPU());
    options_.getTargetFeatures() = LLVMBackend::getHostFeatures();
  }
}

std::string CPUBackend::getBackendName() const {
  llvm::StringRef own = getName();
  return own.empty() ? "CPU" : own.str();
}

namespace {

using namespace elemrules;
using K = Kinded::Kind;

/// The CPU backend's own kinds over the LLVM code generator's table. The
/// Cortex-M, CMSIS and HiFi kinds are made by rewrites that check their
/// operands.
const NodeSupportOverride cpuOverrides[] = {
    {K::CPUConvDKKC8NodeKind, when({same({F32})})},
    {K::CPUQConvNodeKind, always()},
    {K::CPUQConvLookupNodeKind, always()},
    {K::CPUMaxSplatNodeKind, when({same({F32, I8})})},
    {K::ARMCMConvolutionNodeKind, always()},
    {K::ARMCMCWQConvolutionNodeKind, always()},
    {K::ARMCMFullyConnectedNodeKind, always()},
    {K::ARMCMMaxPoolNodeKind, always()},
    {K::ARMCMAddNodeKind, always()},
    {K::ARMCMSubNodeKind, always()},
    {K::CMSISReluNodeKind, always()},
    {K::CMSISClipNodeKind, always()},
    {K::CMSISRescaleNodeKind, always()},
    {K::HIFIConvolutionNodeKind, always()},
    {K::HIFICWQConvolutionNodeKind, always()},
    {K::HIFIFullyConnectedNodeKind, always()},
    {K::HIFIMaxPoolNodeKind, always()},
    {K::HIFIAvgPoolNodeKind, always()},
    {K::HIFISigmoidNodeKind, always()},
    {K::HIFITanhNodeKind, always()},
    {K::HIFIReluNodeKind, always()},
    {K::HIFIClipNodeKind, always()},
    {K::HIFISoftMaxNodeKind, always()},
    {K::HIFIAddNodeKind, always()},
    {K::HIFIMulNodeKind, always()},
    {K::HIFISubNodeKind, always()},
    {K::HIFIDivNodeKind, always()},
    {K::HIFIInt8toUInt8NodeKind, always()},
    {K::HIFIUInt8toInt8NodeKind, always()},
    {K::HIFIResizeNearestNodeKind, always()},
};

} // namespace

bool CPUBackend::isOpSupported(const NodeInfo &NI) const {
  static const NodeSupportTable table(LLVMBackend::getSupportTable(),
                                      cpuOverrides);
  if (!LLVMBackend::kernelsTakeShapes(NI) || !table.isSupported(NI)) {
    return false;
  }
  // The kernel library reads DKKC8 filters in blocks of its own vector
  // width.
  if (NI.getKind() == Kinded::Kind::CPUConvDKKC8NodeKind) {
    auto dims = NI.getInElemTy(CPUConvDKKC8Node::FilterIdx) ==
                        ElemKind::FloatTy
                    ? NI.getInTy(CPUConvDKKC8Node::FilterIdx)->dims()
                    : llvm::ArrayRef<dim_t>();
    return dims.size() == 5 && dims[4] == getDKKC8BlockWidth();
  }
  // And int8 filters packed in blocks of two such vectors, for the target's
  // multiply-add kernels.
  // The convolution whose codes go through a table takes its filter so
  // packed or as a Convolution's.
  const bool lookup = NI.getKind() == Kinded::Kind::CPUQConvLookupNodeKind;
  if (NI.getKind() == Kinded::Kind::CPUQConvNodeKind || lookup) {
    static_assert(unsigned(CPUQConvNode::FilterIdx) ==
                          unsigned(CPUQConvLookupNode::FilterIdx) &&
                      unsigned(CPUQConvNode::BiasIdx) ==
                          unsigned(CPUQConvLookupNode::BiasIdx),
                  "the two kinds share their first inputs");
    const auto dims = NI.getInTy(CPUQConvNode::FilterIdx)->dims();
    const ElemKind bias = NI.getInElemTy(CPUQConvNode::BiasIdx);
    return hasInt8MultiplyAdd() &&
           NI.allInputsAndOutputsHaveSameElemKind(
               {ElemKind::Int8QTy}, {CPUQConvNode::BiasIdx}) &&
           (bias == ElemKind::Int8QTy || bias == ElemKind::Int32QTy) &&
           ((dims.size() == 6 && dims[4] == 2 * getDKKC8BlockWidth()) ||
            (lookup && dims.size() == 4));
  }
  return true;
}

namespace {

/// The features of a 64-bit x86 target of \p cpu and the feature list
/// \p list in order, each with what it implies or disables (as LLVM's
/// target machine reads them: every CPU, "generic" too, has the x87 unit
/// and cmpxchg8b).
llvm::StringMap<bool> readX86Features(llvm::StringRef cpu,
                                      llvm::ArrayRef<std::string> list) {
  llvm::StringMap<bool> features;
  for (const char *f : {"64bit", "x87", "cx8"}) {
    features[f] = true;
  }
  if (!cpu.empty() && llvm::X86::parseArchX86(cpu, /*Only64Bit=*/true) !=
                          llvm::X86::CK_None) {
    llvm::SmallVector<llvm::StringRef, 64> implied;
    llvm::X86::getFeaturesForCPU(cpu, implied);
    for (llvm::StringRef f : implied) {
      llvm::X86::updateImpliedFeatures(f, true, features);
      features[f] = true;
    }
  }
  for (const std::string &entry : list) {
    llvm::StringRef f(entry);
    const bool enable = !f.startswith("-");
    if (f.startswith("+") || f.startswith("-")) {
      f = f.drop_front();
    }
    llvm::X86::updateImpliedFeatures(f, enable, features);
    features[f] = enable;
  }
  return features;
}

} // namespace

unsigned CPUBackend::getVectorBits() const {
  const LLVMBackendOptions &opts = getOptions();
  if (!llvm::Triple(opts.getTarget()).isX86()) {
    return 256;
  }
  return readX86Features(opts.getCPU(), opts.getTargetFeatures())
                 .lookup("avx512f")
             ? 512
             : 256;
}

bool CPUBackend::hasInt8MultiplyAdd() const {
  const LLVMBackendOptions &opts = getOptions();
  // An external compiler of a bundle's bitcode compiles it for the CPU its
  // own options name, which may lack the instruction.
  if (!llvm::Triple(opts.getTarget()).isX86() || !llvmCompiler.empty()) {
    return false;
  }
  const llvm::StringMap<bool> features =
      readX86Features(opts.getCPU(), opts.getTargetFeatures());
  return features.lookup(getVectorBits() == 512 ? "avx512bw" : "avx2");
}

bool CPUBackend::hasInt8VNNI() const {
  if (!hasInt8MultiplyAdd()) {
    return false;
  }
  const LLVMBackendOptions &opts = getOptions();
  return readX86Features(opts.getCPU(), opts.getTargetFeatures())
      .lookup(getVectorBits() == 512 ? "avx512vnni" : "avxvnni");
}

std::string CPUBackend::getInt8KernelForm() const {
  if (!hasInt8MultiplyAdd()) {
    return "straight loops";
  }
  return std::to_string(getVectorBits()) + "-bit " +
         (hasInt8VNNI() ? "vpdpbusd" : "vpmaddwd");
}

const PrebuiltKernelLevel *CPUBackend::getPrebuiltKernelLevel() const {
  const LLVMBackendOptions &opts = getOptions();
  if (!llvm::Triple(opts.getTarget()).isX86()) {
    return nullptr;
  }
  const llvm::StringMap<bool> target =
      readX86Features(opts.getCPU(), opts.getTargetFeatures());
  const unsigned bits = target.lookup("avx512f") ? 512 : 256;
  const bool vnni = hasInt8VNNI();
  for (const PrebuiltKernelLevel &level : getPrebuiltKernelLevels()) {
    if (level.vectorBits != bits) {
      continue;
    }
    // A level's copies come from the library of its VNNI: only the module
    // of the same library may call them.
    const llvm::StringMap<bool> features = readX86Features(
        level.cpu, level.features.empty()
                       ? std::vector<std::string>()
                       : std::vector<std::string>{level.features.str()});
    if (features.lookup(bits == 512 ? "avx512vnni" : "avxvnni") != vnni) {
      continue;
    }
    bool covered = true;
    for (const auto &feature : features) {
      covered &= !feature.getValue() || target.lookup(feature.getKey());
    }
    if (covered) {
      return &level;
    }
  }
  return nullptr;
}

std::vector<LLVMBackend::PrebuiltBinding>
CPUBackend::bindPrebuiltCode(llvm::Module &M) const {
  std::vector<PrebuiltBinding> bindings;
  const PrebuiltKernelLevel *level = getPrebuiltKernelLevel();
  if (!level) {
    return bindings;
  }
  for (const PrebuiltKernel &kernel : level->kernels) {
    llvm::Function *F = M.getFunction(kernel.name);
    if (!F || F->isDeclaration()) {
      continue;
    }
    F->deleteBody();
    F->setComdat(nullptr);
    bindings.emplace_back(
        kernel.name.str(),
        uint64_t(reinterpret_cast<uintptr_t>(kernel.address)));
  }
  return bindings;
}

unsigned CPUBackend::getDKKC8BlockWidth() const {
  return getVectorBits() / 32;
}

bool CPUBackend::supportsFusedActivation(Node *parent,
                                         Node *activation) const {
  // The HiFi and Cortex-M rules take float convolutions only without an
  // activation (the Cortex-M kernels fold it into their clamp).
  auto *CN = llvm::dyn_cast<ConvolutionNode>(parent);
  if (!CN || CN->getResult().getElementType() != ElemKind::FloatTy ||
      useHIFI || useFUSION || useCMSIS) {
    return false;
  }
  return llvm::isa<ReluNode>(activation) || llvm::isa<ClipNode>(activation);
}

bool CPUBackend::shouldLower(const Node *N) const {
  switch (N->getKind()) {
  // The kernel library computes these whole.
  case Kinded::Kind::ConvolutionNodeKind:
  case Kinded::Kind::FullyConnectedNodeKind:
  case Kinded::Kind::SparseLengthsSumNodeKind:
  case Kinded::Kind::ReluNodeKind:
  case Kinded::Kind::HardSwishNodeKind:
  case Kinded::Kind::LeakyReluNodeKind:
    return false;
  // A clip of a kind the clip kernel does not take but Max and Min do (of
  // indices, which a rewrite makes of a Max and a Min) runs as those two;
  // any other is kept whole, to be refused under its own name.
  case Kinded::Kind::ClipNodeKind: {
    TypeRef T = N->getNthResult(0).getType();
    return !isOpSupported(NodeInfo(*N)) &&
           isOpSupported(NodeInfo(Kinded::Kind::MaxNodeKind, {T, T}, {T})) &&
           isOpSupported(NodeInfo(Kinded::Kind::MinNodeKind, {T, T}, {T}));
  }
  // An int8 normalization over constant float statistics is one kernel,
  // which rounds once by the rule of the model's format; lowered, it would
  // end in a Quantize, which rounds ties to even whatever the format. A
  // float one is lowered into arithmetic; one of another kind is kept whole,
  // to be refused under its own name.
  case Kinded::Kind::BatchNormalizationNodeKind: {
    auto *BN = llvm::cast<BatchNormalizationNode>(N);
    const ElemKind kind = BN->getInput().getElementType();
    if (kind == ElemKind::FloatTy) {
      return true;
    }
    if (kind != ElemKind::Int8QTy) {
      return false;
    }
    for (NodeValue stat :
         {BN->getScale(), BN->getBias(), BN->getMean(), BN->getVar()}) {
      if (!llvm::isa<Constant>(stat.getNode()) ||
          stat.getElementType() != ElemKind::FloatTy) {
        return true;
      }
    }
    return false;
  }
  // A 3-D convolution lowers to 2-D convolutions of its own kinds, which the
  // kernel library computes for float and 8-bit data only; any other is
  // kept whole, so that it is refused under its own name rather than as
  // the pieces of its lowered form.
  case Kinded::Kind::Convolution3DNodeKind: {
    const ElemKind kind =
        llvm::cast<Convolution3DNode>(N)->getInput().getElementType();
    return kind == ElemKind::FloatTy || kind == ElemKind::Int8QTy;
  }
  default:
    return true;
  }
}

std::unique_ptr<FunctionPassPipeline>
CPUBackend::getOptimizationPipeline() const {
  std::unique_ptr<FunctionPassPipeline> pipeline =
      Backend::getOptimizationPipeline();
  pipeline->pushFront(FunctionPassConfig(
      FunctionPassID::ReplaceQuantizedHardSwishWithLookupTable,
      ConvergenceMode::OnePass, allCompilationModes(),
      DCERequiredMode::BeforePass));
  return pipeline;
}

bool CPUBackend::canDoIndexTypeDemotion(
    ElemKind fromTy, ElemKind toTy, PrecisionConfiguration &precConfig) const {
  for (Kinded::Kind kind :
       {Kinded::Kind::EmbeddingBagNodeKind,
        Kinded::Kind::EmbeddingBagByteRowwiseOffsetsNodeKind,
        Kinded::Kind::FusedRowwiseQuantizedSparseLengthsSumNodeKind,
        Kinded::Kind::FusedRowwiseQuantizedSparseLengthsWeightedSumNodeKind,
        Kinded::Kind::SparseToDenseMaskNodeKind,
        // Its kernel reads 64-bit indices only.
        Kinded::Kind::EmbeddingNodeKind}) {
    precConfig.precisionModeKindSet.insert(kind);
  }
  return fromTy == ElemKind::Int64ITy && toTy == ElemKind::Int32ITy;
}

runtime::DeviceManager *
CPUBackend::createDeviceManager(const runtime::DeviceConfig &deviceConfig) {
  return runtime::createCPUDeviceManager(deviceConfig);
}

std::unique_ptr<LLVMIRGen> CPUBackend::createIRGen(const IRFunction *IR,
                                                   AllocationsInfo &info) const {
  auto gen = std::make_unique<CPULLVMIRGen>(IR, info, "", getLibjitBitcode(),
                                            getObjectBuffers());
  gen->setVectorBits(getVectorBits());
  gen->setInt8MultiplyAdd(hasInt8MultiplyAdd());
  gen->setInt8VNNI(hasInt8VNNI());
  return gen;
}

std::unique_ptr<CompiledFunction>
CPUBackend::createCompiledFunction(std::unique_ptr<llvm::orc::TarqJIT> JIT,
                                   runtime::RuntimeBundle &&bundle) const {
  return std::make_unique<CPUFunction>(std::move(JIT), std::move(bundle));
}

Error CPUBackend::checkRunsInProcess(const llvm::TargetMachine &TM) const {
  if ((useHIFI || useFUSION) &&
      !llvm::sys::DynamicLibrary::SearchForAddressOfSymbol(
          "xa_nn_get_version")) {
    return MAKE_ERR(ErrorValue::ErrorCode::COMPILE_CONTEXT_MALFORMED,
                    "HiFi code runs only in a bundle for the HiFi DSP: "
                    "-use-hifi and -use-fusion need -emit-bundle");
  }
  return LLVMBackend::checkRunsInProcess(TM);
}

Expected<std::unique_ptr<BundleSaver>>
CPUBackend::createBundleSaver(llvm::StringRef outputDir,
                              llvm::StringRef bundleName) const {
  if (useHIFI || useFUSION) {
    llvm::errs() << "WARNING: LLVM has no target for the HiFi DSP: the "
                 << (useHIFI ? "-use-hifi" : "-use-fusion")
                 << " bundle is built for " << options_.getTarget()
                 << " and links only with a HiFi NN library built for it\n";
  }
  return LLVMBackend::createBundleSaver(outputDir, bundleName);
}

bool CPUBackend::isArmTarget() const {
  llvm::StringRef triple = getOptions().getTarget();
  return triple.startswith("thumb") || triple.startswith("arm");
}

llvm::StringRef CPUBackend::getLibjitBitcode() const {
  // A 32-bit Arm target gets the library built for it: the host's has a
  // 64-bit size_t.
  if (isArmTarget()) {
    return tarq::getLibjitArmBitcode();
  }
  if (getVectorBits() == 512) {
    return hasInt8VNNI() ? tarq::getLibjitAVX512VNNIBitcode()
                         : tarq::getLibjitAVX512Bitcode();
  }
  return hasInt8VNNI() ? tarq::getLibjitVNNIBitcode()
                       : tarq::getLibjitBitcode();
}

llvm::ArrayRef<llvm::MemoryBufferRef> CPUBackend::getObjectBuffers() const {
  static const llvm::MemoryBufferRef objects[] = {
      llvm::MemoryBufferRef(getArmCM7Object(), "arm_cm7.o"),
      llvm::MemoryBufferRef(getArmCM4Object(), "arm_cm4.o"),
      llvm::MemoryBufferRef(getArmCM33Object(), "arm_cm33.o")};
  return objects;
}

unsigned CPUBackend::numDevices() {
  return std::thread::hardware_concurrency();
}

std::vector<unsigned> CPUBackend::scanDeviceIDs() {
  std::vector<unsigned> ids(numDevices());
  for (unsigned i = 0; i < ids.size(); ++i) {
    ids[i] = i;
  }
  return ids;
}

static RegisterFactory<std::string, CPUFactory, Backend> CPUFactory_REGISTERED;

} // namespace tarq
