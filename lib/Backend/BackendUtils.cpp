/*
 * Lays out the memory of compiled functions and answers questions about how their buffers are
 * used. Each RuntimeBundle::create places constants, then placeholders, then any activations,
 * recording every buffer in one symbol table by name and reading the allocator's high-water mark
 * after each step to size the areas. The order matters: views among the activations look up
 * origins that the earlier steps recorded. isInput and isOutput supply the flags by which
 * placeholders are grouped before they are placed. collectConstants later copies the constants'
 * bytes to the offsets chosen here. The remaining queries inspect fused activations and the way
 * nodes use a placeholder.
 */
#include "tarq/Backend/BackendUtils.h"
#include "tarq/Backend/MemoryAllocator.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/Storage.h"
#include "tarq/IR/IR.h"
#include "tarq/IR/IRUtils.h"
#include "tarq/IR/Instrs.h"
#include "tarq/Optimizer/IROptimizer/ValueUses.h"
#include "tarq/Support/Memory.h"
#include "tarq/Support/Support.h"
#include "tarq/Support/Support.h"

#include "glog/logging.h"

#include <cstring>

namespace tarq {

llvm::cl::OptionCategory BackendUtilsCat("Tarq Backend Utils Options");

// Read by allocateActivations. When it is off, no two activations of a function share bytes and
// the block they occupy is not handed back to the allocator.
llvm::cl::opt<bool> reuseActivationsMemory(
    "reuse-activation-memory-allocations",
    llvm::cl::desc("Should activation memory allocations be reused"),
    llvm::cl::init(true), llvm::cl::cat(BackendUtilsCat));

namespace runtime {

namespace {

/// The offset \p allocator gives \p size bytes for \p handle. The layouts
/// of this file run on allocators without a pool limit; one with a limit
/// that cannot place a buffer stops the compile here rather than leaving a
/// bundle with a wrapped offset.
uint64_t place(MemoryAllocator &allocator, uint64_t size, const void *handle,
               llvm::StringRef what) {
  const uint64_t offset = allocator.allocate(size, handle);
  CHECK_NE(offset, MemoryAllocator::npos)
      << "The memory area '" << allocator.getName().str() << "' of "
      << allocator.getMemorySize() << " bytes cannot hold " << what.str()
      << " (" << size << " bytes)";
  return offset;
}

// A vector of T* does not convert to a vector of const T*, so the pointers are copied one by one.
std::vector<const Constant *> asConst(llvm::ArrayRef<Constant *> constants) {
  return std::vector<const Constant *>(constants.begin(), constants.end());
}

std::vector<const Placeholder *>
asConst(llvm::ArrayRef<Placeholder *> placeholders) {
  return std::vector<const Placeholder *>(placeholders.begin(),
                                          placeholders.end());
}

// A std::list is not contiguous in memory and cannot be seen as an ArrayRef, hence this separate
// overload.
std::vector<const Placeholder *>
asConst(const std::list<Placeholder *> &placeholders) {
  return std::vector<const Placeholder *>(placeholders.begin(),
                                          placeholders.end());
}

/// Orders \p placeholders into the four groups of a contiguous layout by
/// the flags \p flagsOf gives each.
template <typename FlagsFn>
ContiguousPlaceholders
orderContiguously(llvm::ArrayRef<const Placeholder *> placeholders,
                  FlagsFn flagsOf) {
  // The groups are input only, input and output, output only, and neither. With the second group
  // between the first and third, all inputs form one run and all outputs form another. For A
  // (output), B (input), C (both) and D (neither) the order is B, C, A, D; within a group the
  // given order stays.
  ContiguousPlaceholders groups[4];
  for (const Placeholder *PH : placeholders) {
    auto [input, output] = flagsOf(PH);
    const unsigned group = input && !output   ? 0
                           : input && output  ? 1
                           : !input && output ? 2
                                              : 3;
    groups[group].push_back({PH, input, output});
  }
  ContiguousPlaceholders ordered;
  ordered.reserve(placeholders.size());
  for (const ContiguousPlaceholders &group : groups) {
    ordered.insert(ordered.end(), group.begin(), group.end());
  }
  return ordered;
}

/// The category of a view by the value it looks at: a view of a placeholder
/// lives in the mutable area, of a constant in the constant area and of an
/// activation in the activation area, and says so.
SymbolCategory viewCategory(const Value *origin,
                            const RuntimeSymbolInfo *originRecord) {
  // The record decides when there is one. Without it, a WeightVar is judged by its mutability, and
  // anything else counts as an activation.
  SymbolCategory of =
      originRecord ? originRecord->symbolCategory : SymbolCategory::Activation;
  if (!originRecord) {
    if (const auto *W = llvm::dyn_cast<WeightVar>(origin)) {
      of = W->getMutability() == WeightVar::MutabilityKind::Constant
               ? SymbolCategory::Constant
               : SymbolCategory::Placeholder;
    }
  }
  switch (of) {
  case SymbolCategory::Placeholder:
  case SymbolCategory::PlaceholderTensorView:
    return SymbolCategory::PlaceholderTensorView;
  case SymbolCategory::Constant:
  case SymbolCategory::ConstantTensorView:
    return SymbolCategory::ConstantTensorView;
  case SymbolCategory::Activation:
    return SymbolCategory::Activation;
  }
  return SymbolCategory::Activation;
}

} // namespace

Expected<const RuntimeSymbolInfo *>
RuntimeBundle::getSymbolInfo(const Named *v) const {
  // The lookup goes by name alone, so a node and an IR value of the same name find the same
  // record.
  const RuntimeSymbolInfo *symbol = findSymbol(v->getName());
  if (!symbol) {
    return MAKE_ERR("The runtime bundle has no symbol named '" +
                    v->getName().str() + "'");
  }
  return symbol;
}

Expected<uint64_t> RuntimeBundle::getValueOffset(const Named *v) const {
  const RuntimeSymbolInfo *symbol;
  ASSIGN_VALUE_OR_RETURN_ERR(symbol, getSymbolInfo(v));
  return symbol->offset;
}

void RuntimeBundle::collectConstants(const Module *module) {
  // Dropping the old block first lets this be called again, for instance with another module,
  // without leaking it.
  freeConstants();
  constantsFoundNoMemory_ = false;
  // A function without constants ends here with the out-of-memory flag cleared, so
  // constantsHeldOrError does not mistake the missing block for a failed allocation.
  if (constantWeightVarsMemSize_ == 0) {
    return;
  }
  // Without memory for them the constants stay absent, which the device
  // that adds the function reports.
  constants_ = static_cast<uint8_t *>(
      tryAlignedAlloc(constantWeightVarsMemSize_, TensorAlignment));
  if (!constants_) {
    constantsFoundNoMemory_ = true;
    return;
  }
  for (const auto &symbol : symbolTable_) {
    if (symbol.second.symbolCategory != SymbolCategory::Constant) {
      continue;
    }
    const Constant *C = module->getConstantByName(symbol.first);
    // The module may no longer hold a constant that was laid out; nothing is copied for it and the
    // others keep their offsets.
    if (!C) {
      continue;
    }
    const Tensor &payload = C->getPayload();
    // Taking the smaller size keeps the copy inside both the symbol's space and the payload,
    // should the constant's type have changed since the layout.
    const uint64_t size =
        std::min<uint64_t>(symbol.second.size, payload.getSizeInBytes());
    std::memcpy(constants_ + symbol.second.offset, payload.getUnsafePtr(),
                size);
  }
}

// Turns the failure remembered by collectConstants into an error, since collectConstants itself
// returns nothing. It tests only that flag, not whether constants were collected.
Error RuntimeBundle::constantsHeldOrError(llvm::StringRef functionName) const {
  RETURN_ERR_IF_NOT(!constantsFoundNoMemory_,
                    ErrorValue::ErrorCode::RUNTIME_OUT_OF_DEVICE_MEMORY,
                    strFormat("Cannot allocate the %llu bytes of constants of "
                              "function %s: out of memory",
                              (unsigned long long)constantWeightVarsMemSize_,
                              functionName.str().c_str()));
  return Error::success();
}

void RuntimeBundle::collectConstants(const IRFunction *F) {
  collectConstants(F->getParent());
}

void allocateConstants(llvm::ArrayRef<const Constant *> constants,
                       MemoryAllocator &allocator, SymbolTableTy &symbolTable) {
  for (const Constant *C : constants) {
    const std::string name = C->getName().str();
    // A constant already in the table keeps its place, so functions laid out into the same table
    // share one copy of it.
    if (symbolTable.count(name)) {
      continue;
    }
    TypeRef T = C->getOutput().getType();
    RuntimeSymbolInfo symbol;
    symbol.size = T->getSizeInBytes();
    symbol.offset = place(allocator, symbol.size, C, "constant " + name);
    symbol.type = *T;
    symbol.input = false;
    symbol.output = false;
    symbol.symbolCategory = SymbolCategory::Constant;
    symbolTable.emplace(name, symbol);
  }
}

void allocateConstants(const std::list<Constant *> &constants,
                       MemoryAllocator &allocator, SymbolTableTy &symbolTable) {
  std::vector<const Constant *> list(constants.begin(), constants.end());
  allocateConstants(list, allocator, symbolTable);
}

// Places the buffers in exactly the order given; the grouping made by getContiguousPlaceHolder
// becomes contiguous memory only because this loop keeps it.
void allocatePlaceholders(const ContiguousPlaceholders &placeholders,
                          MemoryAllocator &allocator,
                          SymbolTableTy &symbolTable) {
  for (const PlaceholderInputOutputInfo &info : placeholders) {
    const Placeholder *PH = info.placeholder;
    const std::string name = PH->getName().str();
    TypeRef T = PH->getOutput().getType();
    RuntimeSymbolInfo symbol;
    symbol.size = T->getSizeInBytes();
    symbol.offset = place(allocator, symbol.size, PH, "placeholder " + name);
    symbol.type = *T;
    symbol.input = info.input;
    symbol.output = info.output;
    symbol.symbolCategory = SymbolCategory::Placeholder;
    symbolTable.emplace(name, symbol);
  }
}

// Works in two stages: a private plan lays the activations out from address 0, then the whole plan
// is placed as a single block in the caller's allocator. Views get no memory of their own, only a
// record pointing into their origin. Constants and placeholders must already be in the table, or
// views of them find no origin.
void allocateActivations(const InstructionList &instrs,
                         MemoryAllocator &allocator,
                         SymbolTableTy &symbolTable) {
  // The events of the plan: with reuse, in program order; without it, every
  // buffer lives through the whole function.
  std::vector<Allocation> events;
  // Stays empty when memory is reused, because the releases then go straight into events.
  std::vector<Allocation> releases;
  for (const Instruction &I : instrs) {
    if (const auto *A = llvm::dyn_cast<AllocActivationInst>(&I)) {
      events.emplace_back(A, true, A->getType()->getSizeInBytes());
    } else if (const auto *D = llvm::dyn_cast<DeallocActivationInst>(&I)) {
      (reuseActivationsMemory ? events : releases)
          .emplace_back(D->getAlloc(), false, 0);
    }
  }
  // Without reuse, every release comes after the last allocation, so the plan never sees a free
  // gap that it could give to another buffer.
  events.insert(events.end(), releases.begin(), releases.end());

  // Uses the caller's alignment so that base plus a planned address is still aligned: with an
  // alignment of 64, a base of 256 and a planned address of 128 give 384.
  MemoryAllocator plan("mem", 0, allocator.getAlignment());
  const uint64_t total = plan.allocateAll(events, /*placeFromZero=*/true);
  uint64_t base = 0;
  if (total != 0) {
    // No single value stands for the whole block, so the address of the instruction list serves as
    // its handle, and the release below must use the same one.
    base = place(allocator, total, &instrs, "the activations");
    if (reuseActivationsMemory) {
      // The high-water mark keeps the block; later layouts may reuse it.
      allocator.deallocate(&instrs);
    }
  }

  // Addresses are final only once the whole plan is made, so the records are written in a second
  // walk. Program order puts an allocation's record in the table before any view of it is reached.
  for (const Instruction &I : instrs) {
    if (const auto *A = llvm::dyn_cast<AllocActivationInst>(&I)) {
      RuntimeSymbolInfo symbol;
      symbol.size = A->getType()->getSizeInBytes();
      symbol.offset = base + plan.getAddress(A);
      symbol.type = *A->getType();
      symbol.input = false;
      symbol.output = false;
      symbol.symbolCategory = SymbolCategory::Activation;
      symbolTable.emplace(A->getName().str(), symbol);
      continue;
    }
    const auto *view = llvm::dyn_cast<TensorViewInst>(&I);
    if (!view) {
      continue;
    }
    // Views are resolved to the buffer underneath rather than to the view they were taken from.
    const Value *origin = getOrigin(view);
    auto originIt = symbolTable.find(origin->getName().str());
    const RuntimeSymbolInfo *originRecord =
        originIt == symbolTable.end() ? nullptr : &originIt->second;
    RuntimeSymbolInfo symbol;
    symbol.size = view->getType()->getSizeInBytes();
    // An origin at offset 256 and a view that begins 64 bytes into it give 320.
    symbol.offset = (originRecord ? originRecord->offset : 0) +
                    calculateTensorViewOffset(view);
    symbol.type = *view->getType();
    symbol.input = false;
    symbol.output = false;
    symbol.symbolCategory = viewCategory(origin, originRecord);
    if (!originRecord) {
      // A view of a value laid out nowhere: the origin is recorded at 0 of
      // the area its kind lives in.
      RuntimeSymbolInfo originSymbol;
      originSymbol.type = *origin->getType();
      originSymbol.size = origin->getType()->getSizeInBytes();
      symbolTable.emplace(origin->getName().str(), originSymbol);
    }
    // Recorded like any other symbol, though its bytes belong to the origin and are not counted
    // again in the area's size.
    symbolTable.emplace(view->getName().str(), symbol);
  }
}

ContiguousPlaceholders
getContiguousPlaceHolder(llvm::ArrayRef<const Placeholder *> placeholders,
                         const Function &F) {
  // The flags come from the graph here; the IRFunction overload below takes them from the
  // instructions that use the placeholder's weight.
  return orderContiguously(placeholders, [&](const Placeholder *PH) {
    return std::make_pair(isInput(PH, F), isOutput(PH, F));
  });
}

ContiguousPlaceholders
getContiguousPlaceHolder(llvm::ArrayRef<const Placeholder *> placeholders,
                         llvm::ArrayRef<const Function *> funcs) {
  std::vector<const Function *> list(funcs.begin(), funcs.end());
  return orderContiguously(placeholders, [&](const Placeholder *PH) {
    // A placeholder counts as input or output when it is so for at least one of the functions, so
    // it can be both by way of two different ones.
    return std::make_pair(isInput(PH, list), isOutput(PH, list));
  });
}

ContiguousPlaceholders
getContiguousPlaceHolder(llvm::ArrayRef<const Placeholder *> placeholders,
                         const IRFunction &F) {
  return orderContiguously(placeholders, [&](const Placeholder *PH) {
    return std::make_pair(isInput(PH, F), isOutput(PH, F));
  });
}

RuntimeBundle RuntimeBundle::create(const IRFunction &F,
                                    MemoryAllocator &constantAllocator,
                                    MemoryAllocator &placeholderAllocator,
                                    MemoryAllocator &activationsAllocator) {
  SymbolTableTy symbolTable;
  allocateConstants(asConst(F.findConstants()), constantAllocator, symbolTable);
  // Must be read before the placeholders are placed: with a shared allocator the mark keeps
  // rising, and this is the only moment at which it shows the constants alone.
  const uint64_t constantsEnd = constantAllocator.getMaxMemoryUsage();

  allocatePlaceholders(
      getContiguousPlaceHolder(asConst(F.findPlaceholders()), F),
      placeholderAllocator, symbolTable);
  const uint64_t placeholdersEnd = placeholderAllocator.getMaxMemoryUsage();

  allocateActivations(F.getInstrs(), activationsAllocator, symbolTable);
  const uint64_t activationsEnd = activationsAllocator.getMaxMemoryUsage();

  // When one allocator serves all three, its marks are cumulative and the sizes are their
  // differences: marks of 1024, 1536 and 4096 mean 1024 bytes of constants, 512 of placeholders
  // and 2560 of activations. Otherwise each mark is already a size.
  const bool oneSpace = &constantAllocator == &placeholderAllocator &&
                        &placeholderAllocator == &activationsAllocator;
  return RuntimeBundle(
      std::move(symbolTable), constantsEnd,
      oneSpace ? placeholdersEnd - constantsEnd : placeholdersEnd,
      oneSpace ? activationsEnd - placeholdersEnd : activationsEnd);
}

RuntimeBundle RuntimeBundle::create(const IRFunction &F,
                                    MemoryAllocator &allocator) {
  return create(F, allocator, allocator, allocator);
}

// Lays out a graph that has not been lowered to instructions: there are no activations to place,
// so their size is 0. Constants and placeholders have separate allocators, so both areas count
// their offsets from their own start.
RuntimeBundle RuntimeBundle::create(const Function &F) {
  MemoryAllocator constants("constants", 0, 64);
  MemoryAllocator placeholders("placeholders", 0, 64);
  SymbolTableTy symbolTable;
  allocateConstants(F.findConstants(), constants, symbolTable);
  allocatePlaceholders(getContiguousPlaceHolder(F.findPlaceholders(), F),
                       placeholders, symbolTable);
  return RuntimeBundle(std::move(symbolTable), constants.getMaxMemoryUsage(),
                       placeholders.getMaxMemoryUsage(), 0);
}

RuntimeBundle RuntimeBundle::create(const Function &F,
                                    llvm::ArrayRef<const IRFunction *> funcs) {
  MemoryAllocator allocator("allocator", 0, 64);
  SymbolTableTy symbolTable;
  const Module &M = *F.getParent();
  // Takes the constants of the whole module, and below its placeholders too, not just those the
  // given functions use, so that all functions work with one common layout.
  allocateConstants(M.getConstants(), allocator, symbolTable);
  const uint64_t constantsEnd = allocator.getMaxMemoryUsage();

  std::vector<const Function *> graphs;
  for (const IRFunction *IR : funcs) {
    graphs.push_back(IR->getGraph());
  }
  allocatePlaceholders(
      getContiguousPlaceHolder(asConst(M.getPlaceholders()), graphs), allocator,
      symbolTable);
  const uint64_t placeholdersEnd = allocator.getMaxMemoryUsage();

  // With reuse, each function's block is released before the next is placed, so the functions'
  // activations may overlap: blocks of 1024 and 512 bytes need 1024 bytes, not 1536. Such
  // functions must not run at the same time on the same activation memory.
  for (const IRFunction *IR : funcs) {
    allocateActivations(IR->getInstrs(), allocator, symbolTable);
  }
  const uint64_t activationsEnd = allocator.getMaxMemoryUsage();
  return RuntimeBundle(std::move(symbolTable), constantsEnd,
                       placeholdersEnd - constantsEnd,
                       activationsEnd - placeholdersEnd);
}

} // namespace runtime

// True when something writes the value. An operand that is both read and written counts as a
// write, and a deallocation is passed over because it produces no data.
bool isOutput(const Value *V) {
  for (const Use &U : ValueUses(V)) {
    if (llvm::isa<DeallocActivationInst>(U.getUser())) {
      continue;
    }
    if (U.getOperand().second != OperandKind::In) {
      return true;
    }
  }
  return false;
}

// True when the value must hold data before the function starts. It takes two things: some
// instruction reads it, and the earliest instruction to use it has it as a pure input. A buffer
// written at order tag 3 and read at tag 7 is therefore no input.
bool isInput(const Value *V) {
  const Instruction *first = nullptr;
  bool read = false;
  for (const Use &U : ValueUses(V)) {
    const Instruction *user = U.getUser();
    // Making a view moves no data, so it must not pass for the first use.
    if (isTensorView(user)) {
      continue;
    }
    // The order tags are compared instead of relying on the use list being in program order.
    if (!first || user->getOrderTag() < first->getOrderTag()) {
      first = user;
    }
    if (!llvm::isa<DeallocActivationInst>(user) &&
        U.getOperand().second != OperandKind::Out) {
      read = true;
    }
  }
  // Past this check first is not null, since the step that sets read has already set first.
  if (!read) {
    return false;
  }
  // A buffer written before it is read, or whose first user only updates
  // it, brings in no data.
  for (const Operand &op : first->getOperands()) {
    // Comparing origins lets a read through a view of the value count as a read of the value
    // itself.
    if (op.second == OperandKind::In && getOrigin(op.first) == V) {
      return true;
    }
  }
  return false;
}

bool isInput(const Placeholder *PH, const IRFunction &F) {
  const Value *W = F.getWeightForNode(PH);
  // A placeholder without a weight in this IR is not used by it, so it is neither input nor
  // output.
  return W && isInput(W);
}

bool isOutput(const Placeholder *PH, const IRFunction &F) {
  const Value *W = F.getWeightForNode(PH);
  return W && isOutput(W);
}

// Support queries.

namespace {

// Serves nodes and instructions alike, as both offer getFusedActivation and getKindName. A fused
// activation is reported as well as refused.
template <typename T> bool checkNoFusionOf(const T &x) {
  if (x.getFusedActivation() == FusedActivation::NONE) {
    return true;
  }
  report(std::string("Tarq backend does not support fused Activations for: ") +
         x.getKindName());
  return false;
}

/// True when every use of \p PH by \p user is one of the inputs named in
/// \p allowed (the predicate never is).
bool usesOnlyInputs(const Placeholder *PH, const Node *user,
                    std::initializer_list<llvm::StringRef> allowed) {
  // Compares two counts instead of looking for forbidden inputs by name. If a placeholder feeds
  // both Indices and Weights while only Indices is allowed, there are 2 uses but 1 allowed use, so
  // the answer is false. A use that is not among the numbered inputs, such as the predicate, also
  // raises only the first count.
  size_t uses = 0;
  for (const NodeUse &U : PH->getUsers()) {
    uses += U.getUser() == user;
  }
  size_t allowedUses = 0;
  for (unsigned i = 0, e = user->getNumInputs(); i < e; ++i) {
    if (user->getNthInput(i).getNode() != PH) {
      continue;
    }
    const std::string name = user->getInputName(i);
    for (llvm::StringRef a : allowed) {
      if (name == a) {
        ++allowedUses;
        break;
      }
    }
  }
  return uses == allowedUses;
}

/// True when every user of \p PH in \p F passes \p accepts.
template <typename AcceptFn>
bool everyUseIn(const Placeholder *PH, const Function *F, AcceptFn accepts) {
  // Placeholders belong to the module, so their user list spans functions; users outside F are
  // ignored. With no user in F the result is true, which the callers below inherit.
  for (const NodeUse &U : PH->getUsers()) {
    const Node *user = U.getUser();
    if (user->getParent() == F && !accepts(user)) {
      return false;
    }
  }
  return true;
}

} // namespace

bool checkNoFusion(const ConvolutionNode &N) { return checkNoFusionOf(N); }
bool checkNoFusion(const ConvolutionGradNode &N) { return checkNoFusionOf(N); }
bool checkNoFusion(const ChannelwiseQuantizedConvolutionNode &N) {
  return checkNoFusionOf(N);
}
bool checkNoFusion(const ConvolutionInst &I) { return checkNoFusionOf(I); }
bool checkNoFusion(const ConvolutionGradInst &I) { return checkNoFusionOf(I); }
bool checkNoFusion(const ChannelwiseQuantizedConvolutionInst &I) {
  return checkNoFusionOf(I);
}

// Only the three convolution kinds are examined; every other node passes without a check.
bool checkNoFusionForNode(const Node &N) {
  if (const auto *C = llvm::dyn_cast<ConvolutionNode>(&N)) {
    return checkNoFusion(*C);
  }
  if (const auto *C = llvm::dyn_cast<ConvolutionGradNode>(&N)) {
    return checkNoFusion(*C);
  }
  if (const auto *C = llvm::dyn_cast<ChannelwiseQuantizedConvolutionNode>(&N)) {
    return checkNoFusion(*C);
  }
  return true;
}

bool checkNoFusionForInstr(const Instruction &I) {
  if (const auto *C = llvm::dyn_cast<ConvolutionInst>(&I)) {
    return checkNoFusion(*C);
  }
  if (const auto *C = llvm::dyn_cast<ConvolutionGradInst>(&I)) {
    return checkNoFusion(*C);
  }
  if (const auto *C = llvm::dyn_cast<ChannelwiseQuantizedConvolutionInst>(&I)) {
    return checkNoFusion(*C);
  }
  return true;
}

// True when every user in F takes the placeholder only where a shorter buffer can do.
// SparseLengthsSum, for example, reads as many indices as its lengths add up to: lengths of 2 and
// 1 use just 3 entries, however large the tensor is. One use elsewhere makes the answer false, and
// a placeholder unused in F gives true.
bool allowsPartialInput(const Placeholder *PH, const Function *F) {
  return everyUseIn(PH, F, [&](const Node *user) {
    switch (user->getKind()) {
    case Kinded::Kind::SparseLengthsSumNodeKind:
    case Kinded::Kind::FusedRowwiseQuantizedSparseLengthsSumNodeKind:
      return usesOnlyInputs(PH, user, {"Indices"});
    case Kinded::Kind::SparseLengthsWeightedSumNodeKind:
    case Kinded::Kind::EmbeddingBagNodeKind:
    case Kinded::Kind::EmbeddingBagByteRowwiseOffsetsNodeKind:
    case Kinded::Kind::FusedRowwiseQuantizedSparseLengthsWeightedSumNodeKind:
      return usesOnlyInputs(PH, user, {"Weights", "Indices"});
    default:
      return false;
    }
  });
}

// True when the placeholder serves F solely as the Offsets of embedding bags. As with
// allowsPartialInput, having no user in F also gives true, so usedInFunction is the query that
// tells the two cases apart.
bool requiresPadding(const Placeholder *PH, const Function *F) {
  return everyUseIn(PH, F, [&](const Node *user) {
    switch (user->getKind()) {
    case Kinded::Kind::EmbeddingBagNodeKind:
    case Kinded::Kind::EmbeddingBagByteRowwiseOffsetsNodeKind:
      return usesOnlyInputs(PH, user, {"Offsets"});
    default:
      return false;
    }
  });
}

bool usedInFunction(const Placeholder *PH, const Function *F) {
  // The callback refuses every user, so everyUseIn returns true only when F has none; negating
  // that gives the answer.
  return !everyUseIn(PH, F, [](const Node *) { return false; });
}

// One function that takes the placeholder as input is enough, and an empty list gives false. The
// isOutput overload below follows the same rule.
bool isInput(const Placeholder *PH,
             const std::vector<const Function *> &funcs) {
  for (const Function *F : funcs) {
    if (isInput(PH, *F)) {
      return true;
    }
  }
  return false;
}

bool isOutput(const Placeholder *PH,
              const std::vector<const Function *> &funcs) {
  for (const Function *F : funcs) {
    if (isOutput(PH, *F)) {
      return true;
    }
  }
  return false;
}

} // namespace tarq
