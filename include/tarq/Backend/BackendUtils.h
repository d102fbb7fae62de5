#ifndef TARQ_BACKEND_BACKENDUTILS_H
#define TARQ_BACKEND_BACKENDUTILS_H

#include "tarq/Base/Traits.h"
#include "tarq/Base/Type.h"

#include "llvm/ADT/StringRef.h"

#include <cstdint>
#include <map>
#include <string>

namespace tarq {

class Module;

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

  uint8_t *getConstants() const { return constants_; }
  uint64_t getConstantWeightSize() const { return constantWeightVarsMemSize_; }
  uint64_t getMutableWeightSize() const { return mutableWeightVarsMemSize_; }
  uint64_t getActivationsSize() const { return activationsMemSize_; }
  bool isValid() const { return isValid_; }
  void setConstants(uint8_t *constants) { constants_ = constants; }

  /// Allocates the constant block (when the constant area is not empty) and
  /// copies into it every constant of \p module that has a symbol.
  void collectConstants(const Module *module);
  /// Releases the constant block, if any.
  void freeConstants();

private:
  SymbolTableTy symbolTable_;
  uint8_t *constants_{nullptr};
  uint64_t constantWeightVarsMemSize_{0};
  uint64_t mutableWeightVarsMemSize_{0};
  uint64_t activationsMemSize_{0};
  bool isValid_{false};
};

} // namespace runtime
} // namespace tarq

#endif // TARQ_BACKEND_BACKENDUTILS_H
