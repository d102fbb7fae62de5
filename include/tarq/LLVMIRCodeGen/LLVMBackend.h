#ifndef TARQ_LLVMIRCODEGEN_LLVMBACKEND_H
#define TARQ_LLVMIRCODEGEN_LLVMBACKEND_H

#include "tarq/Backend/Backend.h"
#include "tarq/LLVMIRCodeGen/CommandLine.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/StringRef.h"
#include "llvm/Support/MemoryBufferRef.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace llvm {
class Module;
class TargetMachine;
namespace orc {
class TarqJIT;
} // namespace orc
} // namespace llvm

namespace tarq {

class AllocationsInfo;
class BundleSaver;
class IRFunction;
class LLVMIRGen;
class NodeSupportTable;

/// The base of backends that compile through LLVM: a graph function becomes
/// an instruction program, LLVM IR that calls the kernel library, and
/// machine code in this process or in a bundle. A concrete backend
/// supplies its name, its IR generator, its compiled function and its
/// kernel bitcode.
class LLVMBackend : public BackendUsingTarqIR {
public:
  LLVMBackend();
  ~LLVMBackend() override = default;

  using Backend::compile;
  /// An unsupported node, a kernel the library lacks or a module the JIT
  /// cannot link is an error; nothing is aborted.
  Expected<std::unique_ptr<CompiledFunction>>
  compile(Function *F, const BackendOptions &opts) const override;
  Expected<std::unique_ptr<CompiledFunction>>
  compileIR(std::unique_ptr<IRFunction> IR) const override;
  virtual Expected<std::unique_ptr<CompiledFunction>>
  compileIRWithoutConstants(IRFunction *IR) const;

  /// Writes the bundle \p bundleName of \p F into \p outputDir with the
  /// entry function \p mainEntryName.
  Error save(Function *F, llvm::StringRef outputDir,
             llvm::StringRef bundleName,
             llvm::StringRef mainEntryName) const override;
  /// Writes one bundle with an entry function per entry; the functions
  /// share one memory layout (and so the constants they share).
  Error saveFunctions(llvm::ArrayRef<BundleEntry> entries,
                      llvm::StringRef outputDir,
                      llvm::StringRef bundleName) const override;
  /// A bundle writer for this backend, ready to save functions.
  virtual Expected<std::unique_ptr<BundleSaver>>
  createBundleSaver(llvm::StringRef outputDir,
                    llvm::StringRef bundleName) const;

  /// The catalogue's rules with the code generator's differences: what
  /// its kernels compute. Backends built on it add theirs.
  static const NodeSupportTable &getSupportTable();
  /// Whether the kernels take the shapes of \p NI's operands; the element
  /// kinds are the support table's to answer.
  static bool kernelsTakeShapes(const NodeInfo &NI);
  bool isOpSupported(const NodeInfo &NI) const override;

  /// Every trace record is one 64-bit time stamp.
  size_t getTraceEventDataSize() const override { return sizeof(uint64_t); }

  /// A new IR generator for \p IR over the layout \p info.
  virtual std::unique_ptr<LLVMIRGen>
  createIRGen(const IRFunction *IR, AllocationsInfo &info) const = 0;
  virtual std::unique_ptr<CompiledFunction>
  createCompiledFunction(std::unique_ptr<llvm::orc::TarqJIT> JIT,
                         runtime::RuntimeBundle &&bundle) const = 0;
  virtual llvm::StringRef getLibjitBitcode() const = 0;
  /// Prebuilt objects that bundles may archive.
  virtual llvm::ArrayRef<llvm::MemoryBufferRef> getObjectBuffers() const {
    return {};
  }

  /// Adds "jitmain" (constant, mutable and activation bases) calling the
  /// entry function with the offsets table.
  virtual void emitJitMain(LLVMIRGen &irgen) const;

  /// An error unless code made by \p TM runs in this process: the same
  /// architecture, object format, system and pointer width as the process,
  /// and no CPU feature that this machine lacks. The JIT compiles only
  /// such code; other targets are for bundles.
  virtual Error checkRunsInProcess(const llvm::TargetMachine &TM) const;

  /// A name of the JIT's module and the address in this process that it
  /// binds to.
  using PrebuiltBinding = std::pair<std::string, uint64_t>;
  /// The definitions of the JIT's module \p M (before its pipeline) that
  /// the running program has compiled already for the backend's target:
  /// their bodies are deleted here and the JIT binds each name to its
  /// address. Bundles never call it. None by default.
  virtual std::vector<PrebuiltBinding> bindPrebuiltCode(llvm::Module &M) const {
    (void)M;
    return {};
  }

  const LLVMBackendOptions &getOptions() const { return options_; }
  LLVMBackendOptions &getOptions() { return options_; }

  /// The running process's triple.
  static std::string getHostTarget();
  /// The host CPU without a trailing "-avx512".
  static std::string getHostCPU();
  /// Every feature of the host as "+f" or "-f"; the avx512 features always
  /// as "-f", so that no AVX-512 code is made for a CPU model that implies
  /// it on a machine that masks it.
  static std::vector<std::string> getHostFeatures();

protected:
  LLVMBackendOptions options_;

private:
  /// compileIRWithoutConstants within its compile slot.
  Expected<std::unique_ptr<CompiledFunction>>
  compileInSlot(IRFunction *IR) const;
};

} // namespace tarq

#endif // TARQ_LLVMIRCODEGEN_LLVMBACKEND_H
