#ifndef TARQ_LLVMIRCODEGEN_COMMANDLINE_H
#define TARQ_LLVMIRCODEGEN_COMMANDLINE_H

// The command-line options of LLVM code generation and bundle writing, and
// the record an LLVM backend fills from them when it is built.

#include "llvm/ADT/Optional.h"
#include "llvm/ADT/StringRef.h"
#include "llvm/Support/CodeGen.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Target/TargetOptions.h"

#include <string>
#include <vector>

namespace tarq {

/// How a bundle tells its application the memory layout: a configuration
/// record in the object (dynamic) or macros in the header (static).
enum class BundleApiType {
  Dynamic = 0,
  Static = 1,
};

/// "Tarq CPU Backend Options", shared by the options of code generation,
/// the JIT, specialization and instrumentation.
llvm::cl::OptionCategory &getLLVMBackendCat();

/// "Target Options": the machine that code is generated for (triple, CPU,
/// architecture, features, ABI) and the CPU backend's target libraries and
/// memories. The tools list it in their help with the categories above.
llvm::cl::OptionCategory &getLLVMTargetCat();

extern llvm::cl::opt<std::string> llvmTarget;
extern llvm::cl::opt<std::string> llvmArch;
extern llvm::cl::opt<std::string> llvmCPU;
extern llvm::cl::opt<std::string> llvmABI;
extern llvm::cl::opt<llvm::CodeModel::Model> llvmCodeModel;
extern llvm::cl::opt<llvm::CodeModel::Model> llvmBundleCodeModel;
extern llvm::cl::opt<llvm::Reloc::Model> llvmRelocModel;
extern llvm::cl::list<std::string> llvmTargetFeatures;
extern llvm::cl::opt<std::string> llvmCompiler;
extern llvm::cl::opt<std::string> llvmOpt;
extern llvm::cl::list<std::string> llvmCompilerOptions;
extern llvm::cl::opt<bool> llvmSaveAsm;
extern llvm::cl::opt<llvm::FloatABI::ABIType> floatABI;
extern llvm::cl::opt<BundleApiType> bundleAPI;
extern llvm::cl::opt<bool> bundleAPIVerbose;
extern llvm::cl::list<std::string> bundleObjectsOpt;

/// The target settings of one LLVM backend, copied from the options when it
/// is constructed (so a backend built after parsing sees the parsed values).
class LLVMBackendOptions {
public:
  LLVMBackendOptions();

  const std::string &getTarget() const { return target_; }
  void setTarget(llvm::StringRef target) { target_ = target.str(); }
  const std::string &getArch() const { return arch_; }
  const std::string &getCPU() const { return cpu_; }
  void setCPU(llvm::StringRef cpu) { cpu_ = cpu.str(); }
  const std::string &getABIName() const { return abi_; }
  const llvm::Optional<llvm::FloatABI::ABIType> &getFloatABI() const {
    return floatABI_;
  }
  llvm::CodeModel::Model getCodeModel() const { return codeModel_; }
  void setCodeModel(llvm::CodeModel::Model model) { codeModel_ = model; }
  llvm::CodeModel::Model getBundleCodeModel() const {
    return bundleCodeModel_;
  }
  llvm::Reloc::Model getRelocModel() const { return relocModel_; }
  /// The "+f" / "-f" feature list; callers may replace it.
  std::vector<std::string> &getTargetFeatures() { return targetFeatures_; }
  const std::vector<std::string> &getTargetFeatures() const {
    return targetFeatures_;
  }
  BundleApiType getBundleAPI() const { return bundleAPI_; }

private:
  std::string target_;
  std::string arch_;
  std::string cpu_;
  std::string abi_;
  llvm::Optional<llvm::FloatABI::ABIType> floatABI_;
  llvm::CodeModel::Model codeModel_;
  llvm::CodeModel::Model bundleCodeModel_;
  llvm::Reloc::Model relocModel_;
  std::vector<std::string> targetFeatures_;
  BundleApiType bundleAPI_;
};

} // namespace tarq

#endif // TARQ_LLVMIRCODEGEN_COMMANDLINE_H
