// What the sparse, embedding, detection and audio kernels share beside
// KindDispatch.h: arithmetic that rounds to the element type after every
// step, readers of index operands of either width, and the error path of a
// kernel. Private to the interpreter.

#ifndef TARQ_LIB_BACKENDS_INTERPRETER_SPARSEKERNELSUPPORT_H
#define TARQ_LIB_BACKENDS_INTERPRETER_SPARSEKERNELSUPPORT_H

#include "KindDispatch.h"

#include "tarq/Backends/Interpreter/InterpreterFunction.h"
#include "tarq/Base/BFloat16.h"
#include "tarq/Base/Float16.h"
#include "tarq/Base/Tensor.h"
#include "tarq/IR/Instrs.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

namespace tarq {
namespace sparsekernels {

using interp::dataOf;
using interp::dispatchKind;
using interp::FloatKinds;
using interp::TypeTag;

// One arithmetic step on element values: the operands are widened to
// float, the step is done once in single precision and the result is
// converted back to T before anything else uses it.
template <class T> inline T addT(T a, T b) { return T(float(a) + float(b)); }
template <class T> inline T subT(T a, T b) { return T(float(a) - float(b)); }
template <class T> inline T mulT(T a, T b) { return T(float(a) * float(b)); }
template <class T> inline T divT(T a, T b) { return T(float(a) / float(b)); }

/// Whether \p kind holds signed 32- or 64-bit indices.
inline bool isIndexKind(ElemKind kind) {
  return kind == ElemKind::Int32ITy || kind == ElemKind::Int64ITy;
}

/// The elements of an index32, index64 or bool tensor, read as int64 by
/// flat position. The width test per element is a predictable branch,
/// cheap beside the row of values each index usually selects.
class IndexView {
public:
  explicit IndexView(const Tensor *T)
      : data_(T->getUnsafePtr()), kind_(T->getElementType()),
        size_(T->size()) {}

  int64_t operator[](size_t i) const {
    switch (kind_) {
    case ElemKind::Int32ITy:
      return reinterpret_cast<const int32_t *>(data_)[i];
    case ElemKind::BoolTy:
      return reinterpret_cast<const uint8_t *>(data_)[i] != 0;
    default:
      return reinterpret_cast<const int64_t *>(data_)[i];
    }
  }
  size_t size() const { return size_; }

private:
  const char *data_;
  ElemKind kind_;
  size_t size_;
};

/// Stores int64 values into an index32 or index64 tensor by flat position;
/// an index32 element keeps the low 32 bits.
class IndexWriter {
public:
  explicit IndexWriter(Tensor *T)
      : data_(T->getUnsafePtr()), wide_(T->getElementType() ==
                                        ElemKind::Int64ITy),
        size_(T->size()) {}

  void set(size_t i, int64_t v) const {
    if (wide_) {
      reinterpret_cast<int64_t *>(data_)[i] = v;
    } else {
      reinterpret_cast<int32_t *>(data_)[i] = int32_t(v);
    }
  }
  size_t size() const { return size_; }

private:
  char *data_;
  bool wide_;
  size_t size_;
};

/// The product of the dimensions of \p T after the first: the width of one
/// row (1 for a one-dimensional tensor, 0 for a tensor without dimensions).
inline uint64_t rowWidth(const Tensor *T) {
  auto dims = T->dims();
  if (dims.empty()) {
    return 0;
  }
  uint64_t w = 1;
  for (size_t d = 1; d < dims.size(); ++d) {
    w *= dims[d];
  }
  return w;
}

/// The first dimension of \p T (1 for a tensor without dimensions).
inline uint64_t rowsOf(const Tensor *T) {
  return T->dims().empty() ? 1 : T->dims()[0];
}

/// The error of a negative length: a segment cannot hold fewer than no
/// entries, so the run ends instead of taking it as empty.
inline std::string negativeLength(int64_t length, uint64_t segment) {
  return "length " + std::to_string(length) + " of segment " +
         std::to_string(segment) + " is negative";
}

/// One kernel call: the tensors of its operands and its error path. A
/// check that fails reports the reason once and answers false; the kernel
/// then returns and the run ends with that error.
class KernelCall {
public:
  KernelCall(BoundInterpreterFunction &bound, const Instruction *I)
      : bound_(bound), I_(I) {}

  Tensor *tensor(unsigned slot) const {
    return bound_.getTensor(I_->getOperand(slot).first);
  }
  /// The element kind of the tensor bound to \p slot.
  ElemKind kind(unsigned slot) const { return tensor(slot)->getElementType(); }
  const Instruction *instr() const { return I_; }

  bool fail(const std::string &reason) const {
    bound_.reportError(I_, reason);
    return false;
  }
  /// Fails with \p reason unless \p ok.
  bool check(bool ok, const std::string &reason) const {
    return ok || fail(reason);
  }
  /// The same with the reason made only on failure, for checks in loops.
  template <class Why> bool require(bool ok, Why &&why) const {
    return ok || fail(why());
  }
  /// Fails unless \p T holds at least \p count elements.
  bool holds(const Tensor *T, uint64_t count, const char *what) const {
    return check(T->size() >= count,
                 std::string(what) + " holds " + std::to_string(T->size()) +
                     " elements where " + std::to_string(count) +
                     " are needed");
  }
  /// Fails unless \p kind is index32 or index64.
  bool isIndex(ElemKind kind, const char *what) const {
    return check(isIndexKind(kind),
                 std::string(what) + " of kind " +
                     Type::getElementName(kind).str() +
                     " are not index32 or index64");
  }
  /// Fails for an element kind the kernel has no instance for.
  bool unsupported(ElemKind kind, const char *what) const {
    return fail(std::string("no kernel instance for ") + what + " of kind " +
                Type::getElementName(kind).str());
  }

private:
  BoundInterpreterFunction &bound_;
  const Instruction *I_;
};

} // namespace sparsekernels
} // namespace tarq

#endif // TARQ_LIB_BACKENDS_INTERPRETER_SPARSEKERNELSUPPORT_H
