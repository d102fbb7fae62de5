// What the interpreter's kernel families share. Private to the interpreter.

#ifndef TARQ_LIB_BACKENDS_INTERPRETER_INTERPRETERKERNELSUPPORT_H
#define TARQ_LIB_BACKENDS_INTERPRETER_INTERPRETERKERNELSUPPORT_H

#include "BitExact.h"

#include "tarq/Backends/Interpreter/InterpreterFunction.h"
#include "tarq/IR/Instrs.h"

#include <cstddef>
#include <cstdint>

namespace tarq {
namespace interp {

/// Elements of a dense element-wise loop computed side by side.
constexpr size_t kElementBlock = 16;

/// Whether the \p n elements at \p d and at \p s overlap without being the
/// same elements: then an element's result may be an input of another.
template <class D, class S>
inline bool partlyOverlaps(const D *d, const S *s, size_t n) {
  const auto a = reinterpret_cast<uintptr_t>(d);
  const auto b = reinterpret_cast<uintptr_t>(s);
  return a != b && a < b + n * sizeof(S) && b < a + n * sizeof(D);
}

/// d[i] = f(s[i]) for i below \p n, in blocks whose inputs are all read
/// before their results are written: each result depends on its own input
/// only, so \p d may be \p s, and the loops over a block vectorize.
template <class D, class S, class F>
inline void mapDense(D *d, const S *s, size_t n, F &&f) {
  size_t i = 0;
  if (!partlyOverlaps(d, s, n)) {
    for (; i + kElementBlock <= n; i += kElementBlock) {
      S x[kElementBlock];
      for (size_t k = 0; k < kElementBlock; ++k) {
        x[k] = s[i + k];
      }
      for (size_t k = 0; k < kElementBlock; ++k) {
        d[i + k] = f(x[k]);
      }
    }
  }
  for (; i < n; ++i) {
    d[i] = f(s[i]);
  }
}

/// d[i] = f(a[i], b[i]) for i below \p n, in blocks as mapDense does; \p d
/// may be either input.
template <class D, class A, class B, class F>
inline void zipDense(D *d, const A *a, const B *b, size_t n, F &&f) {
  size_t i = 0;
  if (!partlyOverlaps(d, a, n) && !partlyOverlaps(d, b, n)) {
    for (; i + kElementBlock <= n; i += kElementBlock) {
      A x[kElementBlock];
      B y[kElementBlock];
      for (size_t k = 0; k < kElementBlock; ++k) {
        x[k] = a[i + k];
        y[k] = b[i + k];
      }
      for (size_t k = 0; k < kElementBlock; ++k) {
        d[i + k] = f(x[k], y[k]);
      }
    }
  }
  for (; i < n; ++i) {
    d[i] = f(a[i], b[i]);
  }
}

} // namespace interp
} // namespace tarq

#endif // TARQ_LIB_BACKENDS_INTERPRETER_INTERPRETERKERNELSUPPORT_H
