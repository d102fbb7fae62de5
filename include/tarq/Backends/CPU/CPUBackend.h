#ifndef TARQ_BACKENDS_CPU_CPUBACKEND_H
#define TARQ_BACKENDS_CPU_CPUBACKEND_H

#include "tarq/LLVMIRCodeGen/LLVMBackend.h"
#include "tarq/Support/Register.h"

#include "llvm/Support/CommandLine.h"

#include <memory>
#include <string>
#include <vector>

namespace tarq {

struct PrebuiltKernelLevel;

/// "use-hifi", "use-fusion", "tcm-size", "use-cmsis": fixed once the
/// command line is parsed.
extern llvm::cl::opt<bool> useHIFI;
extern llvm::cl::opt<bool> useFUSION;
extern llvm::cl::list<unsigned> tcmSizes;
extern llvm::cl::opt<bool> useCMSIS;

/// The backend registered as "CPU": compiles a function into native code
/// for the host through the LLVM code generator and runs it in process on
/// CPU devices. Without a target option it targets the host's triple, CPU
/// and features. Construction has no effect outside the object (the
/// runtime creates throw-away instances).
class CPUBackend : public LLVMBackend {
public:
  CPUBackend();
  ~CPUBackend() override = default;

  std::string getBackendName() const override;

  Expected<bool>
  transformPostLowering(Function *F, CompilationContext &cctx,
                        const runtime::DeviceInfo *devInfo) const override;
  bool isOpSupported(const NodeInfo &NI) const override;
  bool shouldLower(const Node *N) const override;
  std::unique_ptr<FunctionPassPipeline> getOptimizationPipeline() const override;
  /// A float convolution takes its Relu or Clip, on the general kernel or
  /// on the DKKC8 kernel alike.
  bool supportsFusedActivation(Node *parent, Node *activation) const override;
  /// Whether the post-lowering rewrite turns \p CN into a DKKC8
  /// convolution with blocks of \p blockWidth output channels.
  static bool isDKKC8Candidate(const ConvolutionNode &CN,
                               unsigned blockWidth = 8);
  /// Tap (h, w) of the 3x3 filter g whose Winograd form G g G^T has its
  /// tap 4 * i + j at \p U[(4 * i + j) * stride]: (L U L^T)[h][w] for the
  /// left inverse L = [1 0 0 0; 0 1 -1 0; 0 0 0 1] of G, in the order the
  /// kernel library computes it. Exact for the corners, within rounding of
  /// the largest tap otherwise.
  static float winogradTap(const float *U, size_t stride, unsigned h,
                           unsigned w);
  runtime::DeviceManager *
  createDeviceManager(const runtime::DeviceConfig &deviceConfig) override;
  bool canDoIndexTypeDemotion(ElemKind fromTy, ElemKind toTy,
                              PrecisionConfiguration &precConfig) const override;

  std::unique_ptr<LLVMIRGen> createIRGen(const IRFunction *IR,
                                         AllocationsInfo &info) const override;
  std::unique_ptr<CompiledFunction>
  createCompiledFunction(std::unique_ptr<llvm::orc::TarqJIT> JIT,
                         runtime::RuntimeBundle &&bundle) const override;
  /// The host's kernel library, or the Cortex-M one for an Arm target.
  llvm::StringRef getLibjitBitcode() const override;
  /// The prebuilt Cortex-M kernel objects, "arm_cm7.o", "arm_cm4.o" and
  /// "arm_cm33.o", that bundles for those processors link.
  llvm::ArrayRef<llvm::MemoryBufferRef> getObjectBuffers() const override;
  /// Whether the target triple is a 32-bit Arm one.
  bool isArmTarget() const;
  /// HiFi code calls the HiFi NN library, which only the DSP has: with
  /// "use-hifi" or "use-fusion" the JIT refuses it unless this process
  /// supplies the library's functions (as tests do).
  Error checkRunsInProcess(const llvm::TargetMachine &TM) const override;
  /// With "use-hifi" or "use-fusion", first tells the user that the bundle
  /// is built for the target (LLVM has none for the HiFi DSP), not for the
  /// DSP.
  Expected<std::unique_ptr<BundleSaver>>
  createBundleSaver(llvm::StringRef outputDir,
                    llvm::StringRef bundleName) const override;
  /// The width of the vectors the kernels use: 512 for an x86 target whose
  /// CPU and features (read as LLVM reads them, in order) include avx512f,
  /// 256 for any other. The host default leaves AVX-512 out, so 512 is
  /// what a user gets who names such a target.
  unsigned getVectorBits() const;
  /// Whether an x86 target has the 16-bit multiply-add (vpmaddwd) at that
  /// width: AVX2 for 256 bits, AVX-512BW for 512.
  bool hasInt8MultiplyAdd() const;
  /// Whether the target also has that multiply-add summed in one
  /// instruction (vpdpwssd) and the byte products summed so (vpdpbusd):
  /// AVX-VNNI for 256 bits, AVX512-VNNI for 512. Its kernels then come from
  /// the VNNI build of the library, whose tiles and fully-connected strips
  /// take the byte form where the input offset is a code, over filters and
  /// weights packed for it.
  bool hasInt8VNNI() const;
  /// "256-bit vpmaddwd", "512-bit vpdpbusd", ..., or "straight loops"
  /// where the target lacks the multiply-add.
  std::string getInt8KernelForm() const override;
  /// The prebuilt shared kernels right for the target: of its vector width
  /// and VNNI, for an x86 level whose every feature the target has; none
  /// for any other target.
  const PrebuiltKernelLevel *getPrebuiltKernelLevel() const;
  /// The JIT calls the prebuilt copies of the shared kernels that the
  /// module defines, where getPrebuiltKernelLevel() has them.
  std::vector<PrebuiltBinding> bindPrebuiltCode(llvm::Module &M) const override;
  /// Output channels per block of a DKKC8 filter: one vector of floats.
  unsigned getDKKC8BlockWidth() const;

  /// One device per hardware thread (0 when the platform cannot tell).
  static unsigned numDevices();
  static std::vector<unsigned> scanDeviceIDs();
};

/// Makes CPU backends for the registry under "CPU".
class CPUFactory : public BaseFactory<std::string, Backend> {
public:
  Backend *create() override { return new CPUBackend(); }
  std::string getRegistrationKey() const override { return "CPU"; }
  unsigned numDevices() const override { return CPUBackend::numDevices(); }
  std::vector<unsigned> scanDeviceIDs() const override {
    return CPUBackend::scanDeviceIDs();
  }
};

} // namespace tarq

#endif // TARQ_BACKENDS_CPU_CPUBACKEND_H
