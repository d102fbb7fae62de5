#include "tarq/LLVMIRCodeGen/CommandLine.h"

namespace tarq {

namespace cl = llvm::cl;

cl::OptionCategory &getLLVMBackendCat() {
  static cl::OptionCategory cpuBackendCat("Tarq CPU Backend Options");
  return cpuBackendCat;
}

cl::OptionCategory &getLLVMTargetCat() {
  static cl::OptionCategory targetCat("Target Options");
  return targetCat;
}

namespace {
cl::OptionCategory bundleSaverCat("Bundle Options");

cl::ValuesClass codeModelValues() {
  return cl::values(
      clEnumValN(llvm::CodeModel::Model::Small, "small", "Small code model"),
      clEnumValN(llvm::CodeModel::Model::Medium, "medium",
                 "Medium code model"),
      clEnumValN(llvm::CodeModel::Model::Large, "large", "Large code model"));
}
} // namespace

cl::opt<std::string> llvmTarget("target",
                                cl::desc("LLVM target triple to be used"),
                                cl::init(""), cl::cat(getLLVMTargetCat()));
cl::opt<std::string> llvmArch("march",
                              cl::desc("LLVM architecture to be used"),
                              cl::init(""), cl::cat(getLLVMTargetCat()));
cl::opt<std::string> llvmCPU("mcpu", cl::desc("LLVM CPU to be used"),
                             cl::init(""), cl::cat(getLLVMTargetCat()));
cl::opt<std::string> llvmABI("mabi", cl::desc("Machine ABI to be used"),
                             cl::init(""), cl::cat(getLLVMTargetCat()));

cl::opt<llvm::CodeModel::Model> llvmCodeModel(
    "code-model",
    cl::desc("Specify which code model to use on the target machine"),
    codeModelValues(), cl::init(llvm::CodeModel::Model::Large),
    cl::cat(getLLVMBackendCat()));

cl::opt<llvm::CodeModel::Model> llvmBundleCodeModel(
    "bundle-code-model",
    cl::desc("Specify which code model to use for a bundle"),
    codeModelValues(), cl::init(llvm::CodeModel::Model::Small),
    cl::cat(getLLVMBackendCat()));

cl::opt<llvm::Reloc::Model> llvmRelocModel(
    "relocation-model",
    cl::desc("Specify which relocation model to use on the target machine"),
    cl::values(clEnumValN(llvm::Reloc::Static, "static",
                          "Non-relocatable code"),
               clEnumValN(llvm::Reloc::PIC_, "pic",
                          "Position independent code")),
    cl::init(llvm::Reloc::Static), cl::cat(getLLVMBackendCat()));

// The alias takes the category of the option it stands for; aliases are
// hidden unless they say otherwise.
cl::list<std::string> llvmTargetFeatures(
    "target-feature", cl::desc("LLVM target/CPU features to be used"),
    cl::CommaSeparated, cl::ZeroOrMore, cl::cat(getLLVMTargetCat()));

cl::alias llvmMAttr("mattr", cl::desc("Alias for -target-feature"),
                    cl::aliasopt(llvmTargetFeatures), cl::NotHidden);

cl::opt<std::string> llvmCompiler(
    "llvm-compiler",
    cl::desc("External LLVM compiler (e.g. llc) to use for compiling LLVM "
             "bitcode into machine code"),
    cl::init(""), cl::cat(bundleSaverCat));

cl::opt<std::string> llvmOpt(
    "llvm-opt",
    cl::desc("External LLVM-Opt compiler (opt) to use for optimizing LLVM "
             "bitcode."),
    cl::init(""), cl::cat(bundleSaverCat));

cl::list<std::string> llvmCompilerOptions(
    "llvm-compiler-opt",
    cl::desc("Options to pass to the external LLVM compiler"),
    cl::ZeroOrMore, cl::cat(bundleSaverCat));

cl::opt<bool>
    llvmSaveAsm("llvm-save-asm",
                cl::desc("Create and save asm file along with Bundle object "
                         "file."),
                cl::init(false), cl::cat(getLLVMBackendCat()));

cl::opt<llvm::FloatABI::ABIType> floatABI(
    "float-abi", cl::desc("Option to set float ABI type"),
    cl::values(clEnumValN(llvm::FloatABI::Default, "default",
                          "Default float ABI type"),
               clEnumValN(llvm::FloatABI::Soft, "soft",
                          "Soft float ABI (softfp)"),
               clEnumValN(llvm::FloatABI::Hard, "hard",
                          "Hard float ABI (hardfp)")),
    cl::init(llvm::FloatABI::Default), cl::cat(getLLVMTargetCat()));

cl::opt<BundleApiType>
    bundleAPI("bundle-api", cl::desc("Specify which bundle API to use."),
              cl::Optional,
              cl::values(clEnumValN(BundleApiType::Dynamic, "dynamic",
                                    "Dynamic API"),
                         clEnumValN(BundleApiType::Static, "static",
                                    "Static API")),
              cl::init(BundleApiType::Static), cl::cat(bundleSaverCat));

cl::opt<bool> bundleAPIVerbose(
    "bundle-api-verbose",
    cl::desc("Print more details in the bundle API header file"),
    cl::init(false), cl::cat(bundleSaverCat));

cl::list<std::string> bundleObjectsOpt(
    "bundle-objects",
    cl::desc("Comma separated list of names of other object files which "
             "should be archived into the bundle. The object files are pre "
             "registered during Tarq build. "),
    cl::CommaSeparated, cl::ZeroOrMore, cl::cat(bundleSaverCat));

LLVMBackendOptions::LLVMBackendOptions()
    : target_(llvmTarget), arch_(llvmArch), cpu_(llvmCPU), abi_(llvmABI),
      floatABI_(floatABI.getValue()), codeModel_(llvmCodeModel),
      bundleCodeModel_(llvmBundleCodeModel), relocModel_(llvmRelocModel),
      targetFeatures_(llvmTargetFeatures.begin(), llvmTargetFeatures.end()),
      bundleAPI_(bundleAPI) {}

} // namespace tarq
