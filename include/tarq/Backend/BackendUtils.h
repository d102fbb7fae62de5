#ifndef TARQ_BACKEND_BACKENDUTILS_H
#define TARQ_BACKEND_BACKENDUTILS_H

#include "tarq/Base/Traits.h"
#include "tarq/Base/Type.h"
#include "tarq/Support/Error.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/StringRef.h"
#include "llvm/Support/CommandLine.h"

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

namespace tarq {

class ChannelwiseQuantizedConvolutionInst;
class ChannelwiseQuantizedConvolutionNode;
class Constant;
class ConvolutionGradInst;
class ConvolutionGradNode;
class ConvolutionInst;
class ConvolutionNode;
class Function;
class Instruction;
class InstructionList;
class IRFunction;
class MemoryAllocator;
class Module;
class Node;
class Placeholder;
class Value;

/// "Tarq Backend Utils Options".
extern llvm::cl::OptionCategory BackendUtilsCat;
/// "reuse-activation-memory-allocations": activation buffers whose lifetimes
/// do not overlap may share memory.
extern llvm::cl::opt<bool> reuseActivationsMemory;

namespace runtime {

/// What a symbol of a compiled function is, and so which memory area its
/// offset is relative to.
enum class SymbolCategory : uint32_t {
  Activation = 0,
  Placeholder = 1,
  Constant = 2,
  PlaceholderTensorView = 3,
  ConstantTensorView = 4,
};

/// One named buffer of a compiled function.
struct RuntimeSymbolInfo {
  uint64_t size{0};
  /// Byte offset from the start of the buffer's area.
  uint64_t offset{0};
  Type type;
  /// The function reads the buffer before writing it (placeholders only).
  bool input{true};
  /// The function writes the buffer (placeholders only).
  bool output{true};
  SymbolCategory symbolCategory{SymbolCategory::Activation};
  int32_t index{-1};
};

using SymbolTableTy = std::map<std::string, RuntimeSymbolInfo>;

/// A placeholder in layout order, with whether the function reads it before
/// writing it and whether it writes it.
struct PlaceholderInputOutputInfo {
  const Placeholder *placeholder;
  bool input;
  bool output;
};
using ContiguousPlaceholders = std::vector<PlaceholderInputOutputInfo>;

/// The memory of a compiled function: a symbol table that places every named
/// buffer in the constant, mutable or activation area, the size of each area
/// and, once collected, the 64-byte-aligned block of the constant area. The
/// constant block is released by freeConstants, never by the destructor.
class RuntimeBundle {
public:
  RuntimeBundle() = default;
  RuntimeBundle(SymbolTableTy symbols, uint64_t constWeight,
                uint64_t mutableWeight, uint64_t activations)
      : symbolTable_(std::move(symbols)), constantWeightVarsMemSize_(constWeight),
        mutableWeightVarsMemSize_(mutableWeight),
        activationsMemSize_(activations), isValid_(true) {}

  RuntimeBundle(RuntimeBundle &&rhs) { *this = std::move(rhs); }
  RuntimeBundle &operator=(RuntimeBundle &&rhs);
  RuntimeBundle(const RuntimeBundle &) = delete;
  RuntimeBundle &operator=(const RuntimeBundle &) = delete;

  const SymbolTableTy &getSymbolTable() const { return symbolTable_; }
  /// The record of \p name, or null when the bundle has no such symbol.
  const RuntimeSymbolInfo *findSymbol(llvm::StringRef name) const;
  /// The record of the buffer named as \p v is; a name without a symbol is
  /// an error.
  Expected<const RuntimeSymbolInfo *> getSymbolInfo(const Named *v) const;
  /// The offset of that record within its area.
  Expected<uint64_t> getValueOffset(const Named *v) const;

  uint8_t *getConstants() const { return constants_; }
  uint64_t getConstantWeightSize() const { return constantWeightVarsMemSize_; }
  uint64_t getMutableWeightSize() const { return mutableWeightVarsMemSize_; }
  uint64_t getActivationsSize() const { return activationsMemSize_; }
  bool isValid() const { return isValid_; }
  void setConstants(uint8_t *constants) { constants_ = constants; }

  /// Allocates the constant block (when the constant area is not empty) and
  /// copies into it every constant of \p module that has a symbol. Without
  /// memory for the block, getConstants stays null and
  /// constantsFoundNoMemory says so.
  void collectConstants(const Module *module);
  /// Whether the last collectConstants found no memory for the block.
  bool constantsFoundNoMemory() const { return constantsFoundNoMemory_; }
  /// An error naming the function \p functionName when the last
  /// collectConstants found no memory for the block, for a compile that
  /// collects its constants itself.
  Error constantsHeldOrError(llvm::StringRef functionName) const;
  /// The same with the module of \p F's graph function.
  void collectConstants(const IRFunction *F);
  /// Releases the constant block, if any.
  void freeConstants();

  /// The layout of \p F: its constants through \p constantAllocator, its
  /// placeholders in contiguous order through \p placeholderAllocator and
  /// its activations, planned by lifetime, through \p activationsAllocator.
  /// When the three are one allocator the offsets share one address space
  /// (constants, then placeholders, then activations) and the sizes are the
  /// parts of it.
  static RuntimeBundle create(const IRFunction &F,
                              MemoryAllocator &constantAllocator,
                              MemoryAllocator &placeholderAllocator,
                              MemoryAllocator &activationsAllocator);
  /// The layout of \p F in one address space of \p allocator.
  static RuntimeBundle create(const IRFunction &F, MemoryAllocator &allocator);
  /// The constants and placeholders of the graph function \p F, each area
  /// from 0 with 64-byte alignment; no activations.
  static RuntimeBundle create(const Function &F);
  /// Every constant and placeholder of \p F's module, then the activations
  /// of each of \p funcs, in one address space.
  static RuntimeBundle create(const Function &F,
                              llvm::ArrayRef<const IRFunction *> funcs);

private:
  SymbolTableTy symbolTable_;
  uint8_t *constants_{nullptr};
  uint64_t constantWeightVarsMemSize_{0};
  uint64_t mutableWeightVarsMemSize_{0};
  uint64_t activationsMemSize_{0};
  bool isValid_{false};
  bool constantsFoundNoMemory_{false};
};

// Layout steps, each filling a symbol table; backends may use them alone.

/// Places each constant that has no record yet.
void allocateConstants(llvm::ArrayRef<const Constant *> constants,
                       MemoryAllocator &allocator, SymbolTableTy &symbolTable);
void allocateConstants(const std::list<Constant *> &constants,
                       MemoryAllocator &allocator, SymbolTableTy &symbolTable);
/// Places every placeholder in the given order; an existing record stays.
void allocatePlaceholders(const ContiguousPlaceholders &placeholders,
                          MemoryAllocator &allocator,
                          SymbolTableTy &symbolTable);
/// Plans the activations of \p instrs in one block taken from
/// \p allocator, then places every allocation and tensor view in it.
void allocateActivations(const InstructionList &instrs,
                         MemoryAllocator &allocator,
                         SymbolTableTy &symbolTable);

/// \p placeholders ordered for a contiguous layout: the inputs only, the
/// inputs that are also outputs, the outputs only, then the rest, each
/// group in the given order.
ContiguousPlaceholders
getContiguousPlaceHolder(llvm::ArrayRef<const Placeholder *> placeholders,
                         const Function &F);
ContiguousPlaceholders
getContiguousPlaceHolder(llvm::ArrayRef<const Placeholder *> placeholders,
                         llvm::ArrayRef<const Function *> funcs);
ContiguousPlaceholders
getContiguousPlaceHolder(llvm::ArrayRef<const Placeholder *> placeholders,
                         const IRFunction &F);

} // namespace runtime

/// True when the program reads the weight \p V before it writes it: the
/// first instruction that touches it (through views too) reads it.
bool isInput(const Value *V);
/// True when some instruction writes the weight \p V.
bool isOutput(const Value *V);
/// The same for the weight that \p F holds for \p PH.
bool isInput(const Placeholder *PH, const IRFunction &F);
bool isOutput(const Placeholder *PH, const IRFunction &F);

// Support queries of backends and the partitioner.

/// False, with a report on standard error, for a convolution that carries
/// a fused activation; true for every other node or instruction.
bool checkNoFusionForNode(const Node &N);
bool checkNoFusionForInstr(const Instruction &I);
bool checkNoFusion(const ConvolutionNode &N);
bool checkNoFusion(const ConvolutionGradNode &N);
bool checkNoFusion(const ChannelwiseQuantizedConvolutionNode &N);
bool checkNoFusion(const ConvolutionInst &I);
bool checkNoFusion(const ConvolutionGradInst &I);
bool checkNoFusion(const ChannelwiseQuantizedConvolutionInst &I);

/// True when every use of \p PH in \p F is an input that a partial tensor
/// may fill: indices or weights of the sparse lengths sums and embedding
/// bags.
bool allowsPartialInput(const Placeholder *PH, const Function *F);
/// True when every use of \p PH in \p F is the offsets of an embedding bag.
bool requiresPadding(const Placeholder *PH, const Function *F);
/// True when a node of \p F uses \p PH.
bool usedInFunction(const Placeholder *PH, const Function *F);
/// True when \p PH is an input (respectively output) of one of \p funcs.
bool isInput(const Placeholder *PH,
             const std::vector<const Function *> &funcs);
bool isOutput(const Placeholder *PH,
              const std::vector<const Function *> &funcs);

} // namespace tarq

#endif // TARQ_BACKEND_BACKENDUTILS_H
