#include "tarq/Backend/CompiledFunction.h"
#include "tarq/Support/Memory.h"
#include "tarq/Support/OutputFile.h"

#include "llvm/Support/FileSystem.h"
#include "llvm/Support/raw_ostream.h"

#include "glog/logging.h"

namespace tarq {
namespace runtime {

RuntimeBundle &RuntimeBundle::operator=(RuntimeBundle &&rhs) {
  if (this == &rhs) {
    return *this;
  }
  std::swap(symbolTable_, rhs.symbolTable_);
  std::swap(constants_, rhs.constants_);
  std::swap(constantWeightVarsMemSize_, rhs.constantWeightVarsMemSize_);
  std::swap(mutableWeightVarsMemSize_, rhs.mutableWeightVarsMemSize_);
  std::swap(activationsMemSize_, rhs.activationsMemSize_);
  std::swap(constantsFoundNoMemory_, rhs.constantsFoundNoMemory_);
  isValid_ = rhs.isValid_;
  rhs.isValid_ = false;
  return *this;
}

const RuntimeSymbolInfo *RuntimeBundle::findSymbol(llvm::StringRef name) const {
  auto it = symbolTable_.find(name.str());
  return it == symbolTable_.end() ? nullptr : &it->second;
}

void RuntimeBundle::freeConstants() {
  alignedFree(constants_);
  constants_ = nullptr;
}

} // namespace runtime

CompiledFunction::~CompiledFunction() { runtimeBundle_.freeConstants(); }

Error CompiledFunction::deserialize(const std::vector<char> &serializedData) {
  if (serializedData.empty()) {
    return MAKE_ERR("Cannot deserialize a compiled function of backend " +
                    getCompileBackendName() + " from empty data");
  }
  return MAKE_ERR("Compiled functions of backend " + getCompileBackendName() +
                  " cannot be deserialized");
}

void CompiledFunction::dumpJSON(llvm::StringRef fname) const {
  LOG(INFO) << "Dumping CompiledFunction JSON to " << fname.str();
  const std::string name = fname.str();
  auto file = OutputFile::create(
      fname, [name](bool writing, llvm::StringRef reason) {
        return std::string(writing ? "Unable to write " : "Unable to open ") +
               name + ", reason: " + reason.str();
      });
  if (!file) {
    LOG(ERROR) << takeErrorValue(file.takeError())->getMessage();
    return;
  }
  (*file)->os() << toJSON();
  if (Error err = (*file)->commit()) {
    LOG(ERROR) << takeErrorValue(std::move(err))->getMessage();
  }
}

} // namespace tarq
