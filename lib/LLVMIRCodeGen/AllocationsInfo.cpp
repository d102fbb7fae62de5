#include "tarq/LLVMIRCodeGen/AllocationsInfo.h"

#include "tarq/Graph/Graph.h"
#include "tarq/IR/IR.h"
#include "tarq/IR/IRUtils.h"
#include "tarq/IR/Instrs.h"

#include "llvm/Support/Casting.h"

#include <glog/logging.h>

#include <limits>
#include <vector>

namespace tarq {

AllocationsInfo::AllocationsInfo()
    : constantWeightVarsAllocator_("ConstantWeights", 0, 64),
      mutableWeightVarsAllocator_("MutableWeights", 0, 64),
      activationsAllocator_("Activations", 0, 64) {}

namespace {

const WeightVar *weightOf(const IRFunction *F, const Storage *S) {
  const Value *W = F->getWeightForNode(S);
  CHECK(W && llvm::isa<WeightVar>(W)) << "Expected a weight variable";
  return llvm::cast<WeightVar>(W);
}

runtime::RuntimeSymbolInfo &symbolOf(runtime::SymbolTableTy &table,
                                     llvm::StringRef name) {
  auto it = table.find(name.str());
  CHECK(it != table.end()) << "Expected to find " << name.str()
                           << " in symbol table";
  return it->second;
}

} // namespace

void AllocationsInfo::numberValues(const IRFunction *F) {
  using Kind = ValueKind;
  for (const Constant *C : F->findConstants()) {
    const WeightVar *W = weightOf(F, C);
    auto it = valueNumbers_.find(C);
    if (it != valueNumbers_.end()) {
      valueNumbers_[W] = it->second;
      continue;
    }
    const uint64_t n = valueIdx_++;
    valueNumbers_[C] = {Kind::ConstantWeight, n};
    valueNumbers_[W] = {Kind::ConstantWeight, n};
  }
  for (const Placeholder *PH : F->findPlaceholders()) {
    const WeightVar *W = weightOf(F, PH);
    if (!valueNumbers_.count(W)) {
      valueNumbers_[W] = {Kind::MutableWeight, valueIdx_++};
    }
  }
  for (const Instruction &I : F->getInstrs()) {
    if (llvm::isa<AllocActivationInst>(&I)) {
      CHECK(!valueNumbers_.count(&I)) << "Activation should be defined only once";
      valueNumbers_[&I] = {Kind::Activation, valueIdx_++};
      continue;
    }
    if (const auto *view = llvm::dyn_cast<TensorViewInst>(&I)) {
      CHECK(!valueNumbers_.count(view))
          << "TensorView should be defined only once";
      Kind kind = Kind::Activation;
      if (const auto *W = llvm::dyn_cast<WeightVar>(getOrigin(view))) {
        kind = W->getMutability() == WeightVar::MutabilityKind::Constant
                   ? Kind::ConstantWeight
                   : Kind::MutableWeight;
      }
      valueNumbers_[view] = {kind, valueIdx_++};
    }
  }
}

void AllocationsInfo::allocateWeightVars(const IRFunction *F) {
  std::vector<Constant *> constants = F->findConstants();
  std::vector<const Constant *> constConstants(constants.begin(),
                                               constants.end());
  runtime::allocateConstants(constConstants, constantWeightVarsAllocator_,
                             symbolTable_);
  for (const Constant *C : constants) {
    runtime::RuntimeSymbolInfo &symbol = symbolOf(symbolTable_, C->getName());
    const WeightVar *W = weightOf(F, C);
    auto known = allocatedAddress_.find(C);
    if (known != allocatedAddress_.end()) {
      allocatedAddress_[W] = known->second;
      continue;
    }
    auto number = valueNumbers_.find(C);
    CHECK(number != valueNumbers_.end()) << "Unexpected uncounted constant";
    symbol.index = int32_t(number->second.second);
    allocatedAddress_[C] = symbol.offset;
    allocatedAddress_[W] = symbol.offset;
  }

  std::vector<Placeholder *> placeholders = F->findPlaceholders();
  std::vector<const Placeholder *> constPlaceholders(placeholders.begin(),
                                                     placeholders.end());
  runtime::ContiguousPlaceholders ordered =
      runtime::getContiguousPlaceHolder(constPlaceholders, *F);
  runtime::allocatePlaceholders(ordered, mutableWeightVarsAllocator_,
                                symbolTable_);
  for (const runtime::PlaceholderInputOutputInfo &info : ordered) {
    runtime::RuntimeSymbolInfo &symbol =
        symbolOf(symbolTable_, info.placeholder->getName());
    const WeightVar *W = weightOf(F, info.placeholder);
    if (allocatedAddress_.count(W)) {
      continue;
    }
    auto number = valueNumbers_.find(W);
    CHECK(number != valueNumbers_.end()) << "Unexpected uncounted placeholder";
    symbol.index = int32_t(number->second.second);
    allocatedAddress_[W] = symbol.offset;
  }
  constantWeightVarsMemSize_ = constantWeightVarsAllocator_.getMaxMemoryUsage();
  mutableWeightVarsMemSize_ = mutableWeightVarsAllocator_.getMaxMemoryUsage();
}

void AllocationsInfo::allocateActivations(const IRFunction *F) {
  runtime::allocateActivations(F->getInstrs(), activationsAllocator_,
                               symbolTable_);
  llvm::DenseMap<const Kinded *, uint64_t> activationAddr;
  for (const Instruction &I : F->getInstrs()) {
    if (!llvm::isa<AllocActivationInst>(&I)) {
      continue;
    }
    runtime::RuntimeSymbolInfo &symbol = symbolOf(symbolTable_, I.getName());
    auto number = valueNumbers_.find(&I);
    CHECK(number != valueNumbers_.end()) << "Unexpected uncounted activation";
    symbol.index = int32_t(number->second.second);
    CHECK(!activationAddr.count(&I)) << "Allocation already made!";
    activationAddr[&I] = symbol.offset;
  }
  activationsMemSize_ = activationsAllocator_.getMaxMemoryUsage();
  for (const auto &entry : activationAddr) {
    allocatedAddress_[entry.first] = entry.second;
  }
}

void AllocationsInfo::allocateTensorViews(const IRFunction *F) {
  for (const Instruction &I : F->getInstrs()) {
    const auto *view = llvm::dyn_cast<TensorViewInst>(&I);
    if (!view) {
      continue;
    }
    const Value *origin = getOrigin(view);
    auto originAddr = allocatedAddress_.find(origin);
    CHECK(originAddr != allocatedAddress_.end())
        << "Did not find original WeightVar or AllocActivation for a "
        << "TensorView.";
    CHECK(!allocatedAddress_.count(view)) << "Allocation already made!";
    const uint64_t offset =
        originAddr->second + calculateTensorViewOffset(view);
    allocatedAddress_[view] = offset;
    runtime::RuntimeSymbolInfo &symbol = symbolOf(symbolTable_, view->getName());
    auto number = valueNumbers_.find(view);
    CHECK(number != valueNumbers_.end()) << "Unexpected uncounted tensorview";
    symbol.index = int32_t(number->second.second);
  }
}

Error AllocationsInfo::checkOffsetsFit() const {
  constexpr uint64_t limit = std::numeric_limits<uint32_t>::max();
  const std::pair<const char *, uint64_t> areas[] = {
      {"constant weights", constantWeightVarsMemSize_},
      {"mutable weights", mutableWeightVarsMemSize_},
      {"activations", activationsMemSize_},
  };
  for (const auto &area : areas) {
    if (area.second > limit) {
      return MAKE_ERR(ErrorValue::ErrorCode::COMPILE_UNSUPPORTED_IR_AFTER_GENERATE,
                      "The " + std::string(area.first) + " area needs " +
                          std::to_string(area.second) +
                          " bytes; generated code addresses at most 2^32 - 1 "
                          "bytes per area");
    }
  }
  return Error::success();
}

} // namespace tarq
